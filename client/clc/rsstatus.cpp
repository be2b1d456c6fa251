/*
 * Shows the course of a restore, retrieve or archive deletion on the console and turns the user's
 * answers into codes for the engine, where 140 carries on and 101 stops. cgInitRestoreStatus must
 * prepare a DcgRestoreStats before it is passed as user data to cgRestoreStatus, which looks for
 * the quit key and then hands each event to its handler. The start event makes the timers, each
 * object's event sets the size that wakeups count towards, and the finish event frees the timers.
 * Options and totals live in the global bxcCommand and bxcRestStats.
 */
#include "rsstatus.h"
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include "bxcmain.h"
#include "bxcparse.h"
#include "clcutil.h"
#include "ctobj.h"
#include "datetime.h"
#include "engstart.h"
#include "fileprim.h"
#include "fioattr.h"
#include "fmt.h"
#include "nlcat.h"
#include "optblock.h"
#include "orvawin.h"
#include "parse.h"
#include "regutil.h"
#include "trace.h"
#include "verbs_opt.h"

// The dash moves right and back, so frames 1 and 3 are alike. With a two-digit percentage each
// frame prints as 11 characters, so a new one fully covers the last.
const char* const cgIndicatorFrames[4] = {"<%02d%%> [-  ]", "<%02d%%> [ - ]", "<%02d%%> [  -]", "<%02d%%> [ - ]"};

namespace {

// Console, error log, Windows event log and the server's event log.
constexpr int kEventFlags = 31;

// The name must be a string literal, since it is joined to the text around it at compile time.
#define ENTER(name) TRACE(TR_ENTER, "Entering --> " name "\n")

const char* orEmpty(const char* s) { return s ? s : ""; }

bool isRestore() { return bxcCommand.cmdCode == BXC_CMD_RESTORE; }

// The percentage is redrawn with backspaces, which would only clutter a file or a pipe.
bool stdoutIsConsole() {
  return !bxcCommand.stdoutRedirected && GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
}

// Holds borrowed pointers, partly into the status record, so it must not outlive the event.
// joined() makes a copy.
struct Name {
  const char* fs;
  const char* path;
  const char* name;
  std::string joined() const { return std::string(fs) + path + name; }
};

Name destName(const restStatusRecord* r) {
  const char* path = orEmpty(r->destHl);
  return {fsNameForDisplay(orEmpty(r->destFs), path), path, orEmpty(r->destLl)};
}

// The record's source file space, or the server table's name for its id.
const char* sourceFs(const restStatusRecord* r) {
  if (r->fsName && *r->fsName) return r->fsName;
  // During an image restore this is the image object's table, put there by BxcRestoreImage.
  ctObject* t = bxcCommand.fsTable;
  if (t && t->srv) {
    serverFsEntry* e = t->srv->ctSrvFind(t, r->fsID, nullptr);
    if (e) return orEmpty(t->srv->ctSrvGetName(t, e));
  }
  return "";
}

Name sourceName(const restStatusRecord* r) {
  const char* path = orEmpty(r->hl);
  return {fsNameForDisplay(sourceFs(r), path), path, orEmpty(r->ll)};
}

// The higher bits do not matter: an objType of 10 is 8 + 2, and 10 & 7 gives 2, a directory. A
// record without attributes counts as a file.
bool isDirectory(const restStatusRecord* r) {
  // The low three bits of the object type hold the kind; 2 is a directory.
  return r->attrib && (r->attrib->objType & 7) == 2;
}

// A single blank for a record of unknown size.
std::string sizeText(const restStatusRecord* r) {
  // The format byte 2 marks an object of unknown size.
  if (!r->attrib || r->attrib->version == 2) return " ";
  char buf[36] = "";
  const uint64_t v = r->attrib->size;
  // The formatter takes the size as two 32-bit halves: 5368709120 bytes go in as low 1073741824
  // and high 1.
  fmtUInt64Sep((uint32_t)v, (uint32_t)(v >> 32), buf, 35);
  const char* t = buf;
  while (*t == ' ') ++t;
  return t;
}

void audit(const char* what, const restStatusRecord* r) {
  // Tested first so that no names are looked up when the audit trace is off.
  if (!TRACE_ON(TR_AUDIT)) return;
  const Name n = destName(r);
  TRACE(TR_AUDIT, "%s ==> %s%s%s\n", what, n.fs, n.path, n.name);
}

void countFailed() { ++bxcRestStats.objectsFailed; }

void logEvent(const restStatusRecord* r, unsigned msg) {
  const Name n = destName(r);
  cuLogEvent(kEventFlags, r->session, msg, n.fs, n.path, n.name);
}

// "Q" pressed twice: 1.
int quitCheck(DcgRestoreStats* d) {
  // The first call only starts the wait, and the keyboard is not read until the timer has run out.
  // msgRestoring starts the timer again for each object it announces.
  if (!d->quitTimer) {
    d->quitTimer = timerCreate();
    if (d->quitTimer) timerStart(d->quitTimer, RS_QUIT_FIRST_SECONDS);
    return 0;
  }
  if (!timerExpired(d->quitTimer)) return 0;
  int key = 0;
  if (!psKbHit(&key) || std::toupper(key) != 'Q') return 0;
  nlPrintMsg(11350);
  fflush(stdout);
  // This waits for a key, so the restore stands still until the user answers. Any key but Q lets
  // it go on.
  const int again = _getch();
  return std::toupper(again) == 'Q';
}

int msgStart(DcgRestoreStats* d, int rc) {
  ENTER("DcgRestoreStats::cgMsgStart");
  char word[NL_OUTBUF_SIZE];
  nlGetMsgBody(word, isRestore() ? 11139 : 11140);
  // The word is kept because the disk-full and finish messages use it again.
  std::snprintf(d->opWord, RS_OPWORD_SIZE, "%s", word);
  if (rc == 0) TRACE(TR_GENERAL, "%s processing starting...\n", d->opWord);
  timerDestroy(d->progressTimer);
  d->progressTimer = timerCreate();
  // quitCheck may already have made and started this timer, and a new one would lose the wait in
  // progress.
  if (!d->quitTimer) d->quitTimer = timerCreate();
  d->frame = 0;
  return 140;
}

int msgRestoring(DcgRestoreStats* d, restStatusRecord* r) {
  ENTER("cgMsgRestoring");
  // Measured on the format, not on the printed text: 14 characters plus 2 gives 16, which leaves
  // room to spare for the 11 that are shown.
  const int indicatorWidth = (int)std::strlen("<%02d%%> [-  ]") + 2;
  const Name src = sourceName(r);
  if (d->msgMode == 0) return 140;
  // Starts the count for this object; msgWakeup adds to curDone and divides by curSize.
  d->curDone = 0;
  d->curSize = r->attrib ? r->attrib->size : 0;
  if (d->progressTimer) timerStart(d->progressTimer, RS_QUIT_SECONDS);
  if (d->quitTimer) timerStart(d->quitTimer, RS_QUIT_SECONDS);
  char note[256] = "";
  if (r->subfile != 0) {
    const unsigned m = r->subfile == 1 ? 13019 : r->subfile == 2 ? 13020 : r->subfile == 3 ? 13021 : 13022;
    nlGetMsgText(note, m);
  }
  char action[64] = "";
  nlGetMsgText(action, isRestore() ? 11141 : 11142);
  const std::string size = sizeText(r);
  int printed;
  if (r->hasDestination == 1) {
    const Name dst = destName(r);
    printed = note[0] ? nlPrintMsg(11102, action, size.c_str(), src.fs, src.path, src.name, dst.fs, dst.path,
                                   dst.name, note)
                      : nlPrintMsg(11172, action, size.c_str(), src.fs, src.path, src.name, dst.fs, dst.path,
                                   dst.name);
  } else {
    printed = note[0] ? nlPrintMsg(11103, action, size.c_str(), src.fs, src.path, src.name, note)
                      : nlPrintMsg(11171, action, size.c_str(), src.fs, src.path, src.name);
  }
  if (stdoutIsConsole()) {
    int rows = 0, cols = 0;
    bxcGetConsoleSize(&rows, &cols);
    const int width = cols;  // already the columns less one
    // Breaks the line when the indicator would not fit behind the text. With a width of 79 the
    // limit is 63: text ending at column 70 gets a new line, text ending at 60 does not.
    if (width > 0 && printed > 0 && printed % width > width - indicatorWidth) std::fputc('\n', stdout);
  }
  fflush(stdout);
  return 140;
}

int msgRestored(DcgRestoreStats* d, restStatusRecord* r) {
  ENTER("cgMsgRestored");
  audit("Restored", r);
  if (d->perfFlag) {
    // Restored bytes and objects: the restore's own total and counter.
    d->perf.total4 += (int64_t)(r->attrib ? r->attrib->size : 0);
    d->perf.counter2 += 1;
    perfCounterUpdate(&d->perf);
  }
  if (d->msgMode != 0) nlPrintMsg(11120);
  const uint32_t n = ++bxcRestStats.objectsRestored;
  // A running total is printed each time the count reaches a multiple of RS_RESTORED_STEP, with
  // its own wording for restore and for retrieve.
  if (n % RS_RESTORED_STEP == 0) {
    if (bxcCommand.cmdCode == BXC_CMD_RESTORE) nlPrintMsg(1896, n);
    else if (bxcCommand.cmdCode == BXC_CMD_RETRIEVE) nlPrintMsg(1897, n);
  }
  return 140;
}

int msgFailed(restStatusRecord* r, int rc) {
  ENTER("cgMsgFailed");
  audit("Failed", r);
  const Name n = destName(r);
  // Code 159 has its own message and returns before the object is counted as failed.
  if (rc == 159) {
    nlPrintMsg(11550, n.fs, n.path, n.name);
    return 140;
  }
  countFailed();
  nlPrintMsg(11122);
  TRACE(TR_GENERAL, "Object %s%s%s failed rc=%d\n", n.fs, n.path, n.name, rc);
  ProcessError2(rc, r->session, n.fs, n.path, n.name, (const char*)1, "bxcrstat", __LINE__);
  return 140;
}

int msgFileExists(restStatusRecord* r) {
  ENTER("cgMsgFileExists");
  audit("File Exists", r);
  const Name n = destName(r);
  const bool dir = isDirectory(r);
  // The user is asked only when replace is 1; otherwise the existing file or directory is named
  // and skipped.
  if (r->replace != 1) {
    nlPrintMsg(dir ? 11136 : 11134, n.fs, n.path, n.name);
    return RST_SKIP_THIS;
  }
  std::fputc('\n', stdout);
  nlPrintMsg(11400);
  nlPrintMsg(dir ? 11503 : 11502, n.fs, n.path, n.name);
  for (unsigned m : {11401u, 11404u, 11405u, 11406u, 11408u, 11410u, 11422u}) nlPrintMsg(m);
  fflush(stdout);
  switch (bxcPromptChoice(11422)) {
    case 1: return RST_REPLACE_THIS;
    case 2: return RST_REPLACE_ALL;
    case 4: return RST_SKIP_ALL;
    case 5: return 101;
    // Covers choice 3 and also the end of input, so without an answer the existing file is left
    // alone.
    default: return RST_SKIP_THIS;
  }
}

int msgDiskFull(DcgRestoreStats* d, restStatusRecord* r) {
  ENTER("cgMsgDiskFull");
  audit("Disk Full", r);
  std::fputc('\n', stdout);
  const Name n = destName(r);
  nlPrintMsg(11400);
  nlPrintMsg(11501, d->opWord, n.fs, n.path, n.name);
  for (unsigned m : {11401u, 11409u, 11406u, 11410u, 11420u}) nlPrintMsg(m);
  fflush(stdout);
  int a = bxcPromptChoice(11420);
  // No more input: stop rather than retry for ever.
  if (a == 101) a = 3;
  // A retry returns before the event is logged, so trying several times leaves no entries behind.
  if (a == 1) return RST_TRY_AGAIN;
  logEvent(r, 14009);
  // Counted once the object is given up, not at every retry.
  if (a == 2 || a == 3) countFailed();
  if (a == 2) return RST_SKIP;
  if (a == 3) return 101;
  return RST_TRY_AGAIN;
}

int msgAccessDenied(restStatusRecord* r) {
  ENTER("cgMsgAccessDenied");
  audit("Access Denied", r);
  std::fputc('\n', stdout);
  // The two situations share one flow and differ only in their message numbers, including the
  // event that is logged.
  const bool reboot = r->reboot != 0;
  const unsigned statement = reboot ? 11504 : 11500, first = reboot ? 11506 : 11402,
                 second = reboot ? 11505 : 11403, fourth = reboot ? 11507 : 11407, event = reboot ? 14987 : 14007;
  const Name n = destName(r);
  // Once the user has chosen to skip all, nothing more is asked, but each object is still logged
  // and counted.
  if (r->skipAll) {
    logEvent(r, event);
    countFailed();
    return RST_SKIP;
  }
  nlPrintMsg(11400);
  nlPrintMsg(statement, n.fs, n.path, n.name);
  for (unsigned m : {11401u, first, second, 11406u, fourth, 11410u, 11422u}) nlPrintMsg(m);
  fflush(stdout);
  int a = bxcPromptChoice(11422);
  if (a == 101) a = 5;  // no more input: stop rather than retry for ever
  if (a == 1) return RST_TRY_AGAIN;
  // Like a retry, this returns before the logging and counting below, since the object has not
  // been given up.
  if (a == 2) return RST_REPLACE_ALL;
  logEvent(r, event);
  countFailed();
  switch (a) {
    case 3: return RST_SKIP;
    case 4: return RST_SKIP_ALL;
    case 5: return 101;
    default: return RST_TRY_AGAIN;
  }
}

int msgFinished(DcgRestoreStats* d, int rc) {
  ENTER("cgMsgFinished");
  if (d->msgMode != 0) nlPrintMsg(rc == 0 ? 11160 : 11161, d->opWord);
  timerDestroy(d->progressTimer);
  timerDestroy(d->quitTimer);
  // Set to null because quitCheck and msgWakeup test these pointers, and the record may be used
  // for another restore.
  d->progressTimer = d->quitTimer = nullptr;
  if (d->perfFlag) perfCounterStop(&d->perf);
  return 140;
}

int msgWakeup(DcgRestoreStats* d, void* fifth, void* sixth, uint64_t value, int mode) {
  ENTER("cgMsgWakeup");
  // The byte count arrives as two 32-bit halves inside pointer arguments, low half first: fifth 0
  // with sixth 1 means 4294967296 bytes.
  const uint64_t bytes = (uint64_t)(uint32_t)(uintptr_t)fifth | ((uint64_t)(uint32_t)(uintptr_t)sixth << 32);
  double usec = 0;
  static_assert(sizeof usec == sizeof value, "a double in 64 bits");
  // The value carries the bits of a double, not a whole number, so it is copied and not converted.
  // The time 1.0 arrives as 0x3FF0000000000000.
  std::memcpy(&usec, &value, sizeof usec);
  if (d->perfFlag) {
    d->perf.total3 += (int64_t)bytes;
    perfCounterUpdate(&d->perf);
  }
  // Mode 2 is left out of the totals but still moves the percentage; mode 3 is the reverse.
  if (mode != 2) {
    bxcRestStats.transferTime += usec;
    bxcRestStats.bytes += bytes;
  }
  // The test for a size of 0 also protects the division below.
  if (d->msgMode == 0 || mode == 3 || !stdoutIsConsole() || d->curSize == 0) return 140;
  d->curDone += bytes;
  // Nothing is drawn until the timer set by msgRestoring runs out, so a short transfer shows no
  // percentage.
  if (d->progressTimer && timerExpired(d->progressTimer)) {
    uint64_t pct = d->curDone * 100 / d->curSize;
    // 150 of 200 bytes gives 75, and 200 of 200 gives 100 and is shown as 99. The cap keeps the
    // number at two digits even if more bytes arrive than the size promised.
    if (pct >= 100) pct = 99;
    char text[32];
    std::snprintf(text, sizeof text, cgIndicatorFrames[d->frame], (int)pct);
    d->frame = (int16_t)((d->frame + 1) % 4);
    bxcPutText(text);
    // Moves the cursor back to the start of the indicator, so the next output is written over it.
    bxcBackspace((int)std::strlen(text), 0);
    fflush(stdout);
  }
  return 140;
}

int msgBackupSetGetVolume(restStatusRecord* r) {
  ENTER("cgMsgBackupSetGetVolume");
  if (bxcCommand.volumeName[0]) {
    std::snprintf(r->volumeName, sizeof r->volumeName, "%s", bxcCommand.volumeName);
    // The name from the command serves one request only; the next volume is asked for.
    bxcCommand.volumeName[0] = '\0';
  } else {
    r->volumeName[0] = '\0';
    std::fputc('\n', stderr);
    int empties = 0;
    for (;;) {
      nlFPrintMsg(stderr, 11356);
      std::fputc(' ', stderr);
      fflush(stderr);
      char line[RST_VOLUME_NAME_SIZE + 2] = "";
      const bool got = pkFgets(line, sizeof line - 1, stdin) != nullptr;
      line[strcspn(line, "\r\n")] = '\0';
      std::fputc('\n', stderr);
      if (!got || !line[0]) {
        // The end of input or a second empty line gives up, which leaves the name empty and
        // returns 101 below.
        if (!got || ++empties >= 2) break;
        continue;
      }
      // For LOCATION FILE the volume must exist as a file. If it does not, the question is
      // repeated, and this does not count as an empty line.
      if (bxcCommand.location == 2 && !fioFileExists(line, nullptr)) continue;
      const size_t n = strnlen(line, sizeof r->volumeName - 1);
      std::memcpy(r->volumeName, line, n);
      r->volumeName[n] = '\0';
      break;
    }
  }
  // LOCATION: SERVER 1, FILE 2, TAPE and 8MM 3, 4MM 4, DLT 5, QL14 6, QL28 7, OTHER 8.
  r->deviceClass = bxcCommand.location >= 3 && bxcCommand.location <= 8 ? bxcCommand.location - 2 : 0;
  return r->volumeName[0] ? 140 : 101;
}

int msgRestartRsm(int type) {
  ENTER("cgMsgRestartRsm");
  switch (type) {
    case 26: return bxcCommand.restartOption ? 272 : 0;
    case 27: nlPrintMsg(1339); break;
    case 28: nlPrintMsg(1338); break;
    default: nlPrintMsg(1430); break;
  }
  return 0;
}

int msgReopen(int type, const restStatusRecord* r) {
  switch (type) {
    case 20: std::fputc('\n', stdout); nlPrintMsg(1809); break;
    case 21: nlPrintMsg(11025, orEmpty(r->notice)); break;
    case 22: std::fputc('\n', stdout); return 140;
    case 23: nlPrintMsg(11551); break;
    default: nlPrintMsg(11552); break;
  }
  fflush(stdout);
  return 140;
}

// Prints the warnings and asks once; any answer but yes gives 101. The branches exist because the
// messages differ in their inserts: 11021 takes none and 24318 takes the size as well.
int askYesNoAfter(std::initializer_list<unsigned> msgs, const char* insert, const std::string* size = nullptr) {
  for (unsigned m : msgs) {
    if (m == 24318 && size) nlPrintMsg(m, insert, size->c_str());
    else if (m == 11021) nlPrintMsg(m);
    else nlPrintMsg(m, insert);
  }
  fflush(stdout);
  return bxcAskYesNo() == 1 ? 140 : 101;
}

}  // namespace

void cgInitRestoreStatus(DcgRestoreStats* d) {
  TRACE(TR_ENTER, "Entering --> cgInitRestoreStatus\n");
  if (!d) return;
  // This also wipes the timer pointers without freeing the timers, so a record must not be
  // initialised again between the start and the finish of a restore.
  std::memset(d, 0, sizeof *d);
  const optionBlock* ob = optGetCurrentOptionBlock();
  // Without an option block the mode is 0, which silences the progress messages and the quit key.
  d->msgMode = ob ? (uint8_t)ob->msgMode : 0;
  if (testFlags[TF_PERFMON].on) {
    d->perfFlag = 1;
    perfCounterStart(&d->perf);
  }
}

int cgRestoreStatus(int type, restStatusRecord* r, void* userData, int rc, void* fifth, void* sixth,
                    uint64_t value, int mode) {
  auto* d = static_cast<DcgRestoreStats*>(userData);
  // Stands in when no user data is passed. Being static it starts as all zeros, so its message
  // mode is 0.
  static DcgRestoreStats spare;
  if (!d) d = &spare;
  static restStatusRecord none;
  // With an empty record in place of null, the handlers can read its fields without testing the
  // pointer.
  if (!r) r = &none;
  // Comes before the event itself, so when the user quits, the event's handler does not run.
  if (d->msgMode != 0 && quitCheck(d)) return 101;
  switch (type) {
    case cgMsgStart: return msgStart(d, rc);
    case cgMsgRestoring: return msgRestoring(d, r);
    case cgMsgRestored: return msgRestored(d, r);
    case cgMsgFailed: return msgFailed(r, rc);
    case cgMsgFileExists: return msgFileExists(r);
    case cgMsgDiskFull: return msgDiskFull(d, r);
    case cgMsgAccessDenied: return msgAccessDenied(r);
    case cgMsgWait: {
      ENTER("DcgRestoreStats::cgMsgWait");
      audit("Wait for Tape", r);
      const std::string n = destName(r).joined();
      return clcChoiceMenu(n.c_str(), r->media1, r->media2, 1, r->skipAllChoice);
    }
    case cgMsgFinished: return msgFinished(d, rc);
    case cgMsgWakeup: return msgWakeup(d, fifth, sixth, value, mode);
    case cgMsgDataUnavailable:
      ENTER("cgMsgDataUnavailable");
      audit("Data Unavailable", r);
      countFailed();
      logEvent(r, 14035);
      return 140;
    case cgMsgFileReadonly: {
      ENTER("cgMsgFileReadonly");
      audit("File Read Only", r);
      countFailed();
      const Name n = destName(r);
      nlPrintMsg(isDirectory(r) ? 11136 : 11134, n.fs, n.path, n.name);
      // A read-only file is counted as failed and skipped without a question.
      return RST_SKIP_THIS;
    }
    case cgMsgDirRest:
      ENTER("cgMsgDirRest");
      audit("Directory Restored (?]", r);
      if (d->msgMode != 0) {
        // A size of 0 keeps msgWakeup from drawing a percentage for the object announced before
        // this directory.
        d->curSize = d->curDone = 0;
        const Name n = destName(r);
        nlPrintMsg(11146, n.fs, n.path, n.name, '\\');
      }
      return 140;
    case cgMsgSizeExceeded: {
      ENTER("cgMsgSizeExceeded");
      audit("Size Exceeded", r);
      countFailed();
      char size[36] = "";
      const uint64_t v = r->attrib ? r->attrib->size : 0;
      fmtUInt64Sep((uint32_t)v, (uint32_t)(v >> 32), size, 35);
      const char* t = size;
      while (*t == ' ') ++t;
      const Name n = destName(r);
      cuLogEvent(kEventFlags, r->session, 14026, n.fs, n.path, n.name, t);
      return 140;
    }
    case cgMsgWaitMsg:
      ENTER("DcgRestoreStats::cgMsgWaitMsg");
      nlPrintMsg(11121);
      nlPrintMsg(1114);
      return 140;
    case cgMsgWaitForFiles:
      ENTER("cgMsgWaitForFiles");
      nlPrintMsg(1247);
      std::fputc('\n', stdout);
      TRACE(TR_GENERAL, "Waiting for restore files from the server...\n");
      return 140;
    case cgMsgRestartNotPossible:
      ENTER("cgMsgRestartNotPossible");
      nlPrintMsg(1249);
      nlPrintMsg(1250);
      fflush(stdout);
      // Only choice 2 stops; other results, the end of input among them, try again.
      return bxcPromptChoice(1249) == 2 ? 101 : RST_TRY_AGAIN;
    case cgMsgFilesProcessed: {
      ENTER("cgMsgFilesProcessed");
      char n[36] = "";
      fmtScaledNumber((uint32_t)r->count, (uint32_t)(r->count >> 32), n, 35, 0);
      const char* t = n;
      while (*t == ' ') ++t;
      nlPrintMsg(1899, t);
      return 140;
    }
    case cgMsgNullSymlink:
      ENTER("cgMsgNullSymlink");
      nlPrintMsg(1805, destName(r).joined().c_str());
      return 140;
    case 20: case 21: case 22: case 23: case 24: return msgReopen(type, r);
    case 26: case 27: case 28: case 29: return msgRestartRsm(type);
    case cgMsgBackupSetGetVolume: return msgBackupSetGetVolume(r);
    case cgMsgDeleteArchive:
      ENTER("cgMsgDeleteArchive");
      if (d->msgMode != 0) {
        const Name n = destName(r);
        nlPrintMsg(11129);
        nlPrintMsg(11167, sizeText(r).c_str(), n.fs, n.path, n.name);
        nlPrintMsg(11119);
      }
      return 140;
    case cgMsgDataSkipped:
      ENTER("cgMsgDataSkipped");
      audit("Data Skipped", r);
      countFailed();
      logEvent(r, 14988);
      return 140;
    case cgMsgDestLarger: {
      ENTER("cgMsgDestLarger");
      const uint64_t bytes = (uint64_t)(uint32_t)(uintptr_t)fifth | ((uint64_t)(uint32_t)(uintptr_t)sixth << 32);
      char size[40] = "";
      fmtByteSize((uint32_t)bytes, (uint32_t)(bytes >> 32), size, 10);
      std::fputc('\n', stdout);
      std::fputs(size, stdout);
      std::fputc('\n', stdout);
      const std::string s = size;
      return askYesNoAfter({11021, 24318}, orEmpty(r->destFs), &s);
    }
    case cgMsgFBFRestWarning:
      ENTER("cgMsgFBFRestWarning");
      std::fputs("\n\n", stdout);
      return askYesNoAfter({11021, 24320}, orEmpty(r->destFs));
    case cgMsgRebootWarning:
      ENTER("cgMsgRebootWarning");
      std::fputs("\n\n", stdout);
      return askYesNoAfter({11021, 24380}, orEmpty(r->destFs));
    case cgMsgMissingComponent:
      ENTER("cgMsgMissingComponent");
      // Without a component name there is nothing to report, and the event is not counted as a
      // failure.
      if (!r->missingComponent) return 140;
      TRACE(TR_AUDIT, "Failed ==> %s\n", r->missingComponent);
      countFailed();
      nlPrintMsg(11122);
      TRACE(TR_GENERAL, "Object %s failed rc=%d\n", r->missingComponent, rc);
      nlPrintMsg(1300, r->missingComponent);
      return 140;
    case cgMsgKey: {
      ENTER("DcgRestoreStats::cgMsgKey");
      // With no text to show, the restore stops. A result of 0 from the prompt becomes 140, and
      // other codes go back to the engine unchanged.
      const int k = r->keyText ? bxcPromptNewKey(r->keyText) : 101;
      return k != 0 ? k : 140;
    }
    default: {
      // The engine and this display no longer agree: stop in order.
      const Name n = destName(r);
      cuLogEvent(kEventFlags, r->session, 14027, n.fs, n.path, n.name, type);
      engStop();
      // bxcExit must not return, because no result is given to the engine after it.
      bxcExit(-1);
    }
  }
}
