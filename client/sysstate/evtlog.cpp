/*
 * Saves event logs to files in a staging directory, and turns the operands of an event-log restore
 * into a mask and a destination. Two stagers share backupEventLogFile: NTBackupEventLog writes
 * into a directory it is given and stops at the first failed log, while stageEventLogs makes its
 * directory itself and tries each selected log. Both select by the bits in kLogs but differ in
 * file names and order. NTmkEventLogDirPath makes the directories for staging and for the default
 * restore destination.
 */
#include "evtlog.h"
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "fsparse.h"
#include "fspec.h"
#include "ntreg.h"
#include "orvawin.h"
#include "osinfo.h"
#include "sdb.h"
#include "sysstate.h"
#include "trace.h"

#define EVLOG_TRACE(...) TRACE(TR_EVENTLOG, __VA_ARGS__)

namespace {

struct LogOf {
  uint32_t bit;
  const char* name;     // as the event-log service knows it
  const char* cmdFile;  // the EVENTBACK command's file
};
// The order of the rows is the staging order of NTBackupEventLog, and the first row is also what
// logOf falls back to.
const LogOf kLogs[] = {
    {EVLOG_APPLICATION, "APPLICATION", "Application.Evt"},
    {EVLOG_SECURITY, "SECURITY", "Security.Evt"},
    {EVLOG_SYSTEM, "SYSTEM", "System.Evt"},
};
const LogOf& logOf(uint32_t bit) {
  for (const LogOf& l : kLogs)
    if (l.bit == bit) return l;
  return kLogs[0];
}

// A false result has two meanings: with *err at 0 the file is missing, otherwise the query itself
// failed and nothing is known about the file.
bool exists(const char* path, DWORD* err) {
  *err = 0;
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD e = GetLastError();
  if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) *err = e;
  return false;
}

}  // namespace

// Frees the texts and empties the vector, which itself stays the caller's.
void evLogFreeList(evLogFileList* list) {
  if (!list) return;
  for (char* p : *list)
    if (p) BXM_FREE(p);
  list->clear();
}

// Once path is given, it ends up null on each failure, so the caller has something to free after a
// 0 only.
int NTmkEventLogDirPath(const char* stagingRoot, const char* dir, char** path) {
  if (path) *path = nullptr;
  if (!stagingRoot || !dir || !path) return 109;
  std::string p = std::string(stagingRoot) + dir;
  const char letter = psSystemDriveLetter();
  if (!p.empty()) p[0] = letter;
  if (!(*path = BXM_STRDUP(p.c_str()))) return 102;
  const int rc = psMakeStagingDir(p.c_str());
  if (rc != 0) {
    EVLOG_TRACE("NTmkEventLogDirPath(): fioMkDirPath(%s): rc=%d\n", p.c_str(), rc);
    BXM_FREE(*path);
    *path = nullptr;
  }
  return rc;
}

// Compares the whole mask, not single bits: 0xc000000, two logs at once, matches no row and gives
// null.
char* buildEventLogFilePath(uint32_t mask, const char* dir) {
  if (!dir) return nullptr;
  const char* file = nullptr;
  if (mask == EVLOG_ALL) file = "*.*";
  for (const LogOf& l : kLogs)
    if (l.bit == mask) file = l.cmdFile;
  if (!file) return nullptr;
  return BXM_STRDUP((std::string(dir) + "\\" + file).c_str());
}

int backupEventLogFile(const char* logName, const char* filePath) {
  if (!logName || !filePath) return 0;
  DWORD err = 0;
  // An old file has to go first, because BackupEventLogA refuses to write over an existing one.
  if (exists(filePath, &err)) {
    if (!DeleteFileA(filePath)) {
      EVLOG_TRACE("backupEventLogFile(): DeleteFile: rc=%d\n", (int)GetLastError());
      return 0;
    }
  } else if (err != 0) {
    EVLOG_TRACE("backupEventLogFile(): GetFileAttributes: rc=%d\n", (int)err);
    return 0;
  }
  HANDLE h = OpenEventLogA(nullptr, logName);
  if (!h) {
    EVLOG_TRACE("backupEventLogFile(): OpenEventLog: rc=%d\n", (int)GetLastError());
    return 0;
  }
  int ok = BackupEventLogA(h, filePath) ? 1 : 0;
  if (!ok) EVLOG_TRACE("backupEventLogFile(): BackupEventLog: rc=%d\n", (int)GetLastError());
  // A failed close makes the result 0 even when the log was saved.
  if (!CloseEventLog(h)) {
    EVLOG_TRACE("backupEventLogFile(): CloseEventLog: rc=%d\n", (int)GetLastError());
    return 0;
  }
  return ok;
}

int NTBackupEventLog(uint32_t mask, const char* dir, evLogFileList* staged, evLogHook hook, void* userData) {
  int rc = 0;
  for (const LogOf& l : kLogs) {
    if (rc != 0) break;
    if (!(mask & l.bit)) continue;
    char* path = buildEventLogFilePath(l.bit, dir);
    // Paths staged by earlier passes stay in the list, so the caller has to free the list after a
    // 102 as well.
    if (!path) return 102;
    if (hook) hook(l.name, path, EVLOG_SAVE_BEGIN, userData);
    const int ok = backupEventLogFile(l.name, path);
    if (hook) hook(l.name, path, ok ? EVLOG_SAVED : EVLOG_SAVE_FAILED, userData);
    if (!ok) rc = 131;
    // The path is listed even when its log failed; the loop then ends at the top of the next pass.
    // Without a list nobody else would own the text, so it is freed here.
    if (staged) staged->push_back(path);
    else BXM_FREE(path);
  }
  return rc;
}

int stageEventLogs(uint32_t mask, char* stagedPath, size_t size) {
  // Emptied before the first step that can fail, so an error does not leave old text behind.
  if (stagedPath && size) stagedPath[0] = '\0';
  char* dir = nullptr;
  if (int rc = NTmkEventLogDirPath(PS_STAGING_ROOT_NT, EVLOG_DIR, &dir)) return rc;
  static const uint32_t kOrder[] = {EVLOG_SYSTEM, EVLOG_APPLICATION, EVLOG_SECURITY};
  int rc = 0;
  const char* last = nullptr;
  for (uint32_t bit : kOrder) {
    if (!(mask & bit)) continue;
    const LogOf& l = logOf(bit);
    const std::string file = std::string(dir) + "\\" + l.name + ".evt";
    // Ends up as the last log saved in kOrder. Mask 0xa000000 saves SYSTEM, then APPLICATION, and
    // so reports "APPLICATION.evt" although two files were staged.
    if (backupEventLogFile(l.name, file.c_str())) last = l.name;
    else rc = 4325;
  }
  if (rc == 0 && stagedPath && size) {
    if (mask == EVLOG_ALL) snprintf(stagedPath, size, "%s\\*.*", dir);
    else if (last) snprintf(stagedPath, size, "%s\\%s.evt", dir, last);
  }
  BXM_FREE(dir);
  return rc;
}

int evLogMkDir(char* out, size_t size) {
  char* dir = nullptr;
  int rc = NTmkEventLogDirPath(PS_STAGING_ROOT_NT, EVLOG_DIR, &dir);
  if (rc != 0) return rc;
  snprintf(out, size, "%s", dir);
  BXM_FREE(dir);
  return 0;
}

int parseEventLogRestoreArgs(char** operands, int count, psRestoreRequest* request) {
  if (!request) return 109;
  if (!psIsWinNT()) return 4314;
  uint32_t mask = EVLOG_ALL;
  const char* dest = nullptr;
  // Too many operands are refused before the request is changed.
  if (count > 2) return 4309;
  if (count > 0) {
    const char* first = operands && operands[0] ? operands[0] : "";
    uint32_t named = 0;
    if (strcasecmp(first, "ENTIRE") == 0) named = EVLOG_ALL;
    else if (strcasecmp(first, "APPLICATION") == 0) named = EVLOG_APPLICATION;
    else if (strcasecmp(first, "SYSTEM") == 0) named = EVLOG_SYSTEM;
    else if (strcasecmp(first, "SECURITY") == 0) named = EVLOG_SECURITY;
    // A single operand that is no log name is taken as the destination for all logs. With two
    // operands the first must be a log name, or the result is 4307.
    if (count == 1) {
      if (named) mask = named;
      else dest = first;
    } else {
      if (!named) return 4307;
      mask = named;
      dest = operands[1] ? operands[1] : "";
    }
  }
  request->eventLogMask = mask;
  std::string path;
  if (!dest) {
    char* dir = nullptr;
    if (int rc = NTmkEventLogDirPath(PS_STAGING_ROOT_NT, EVLOG_RESTORE_DIR, &dir)) return rc;
    path = dir;
    BXM_FREE(dir);
    // Cleared for the default directory alone; with a destination operand the word keeps the
    // caller's value.
    request->defaultDestWord = 0;
  } else {
    path = dest;
  }
  // "C:\logs\" becomes "C:\logs", while a lone backslash is kept.
  if (path.size() > 1 && path.back() == '\\') path.pop_back();
  nameParseRecord* rec = fmNewParseRecord(path.c_str());
  if (!rec) return 102;
  char fs[FS_PARSE_NAME_SIZE] = {};
  char rest[FS_PARSE_NAME_SIZE] = {};
  int rc = psParseFileSpec(path.c_str(), fs, sizeof fs, rest, sizeof rest, rec);
  if (rc == 0) {
    fileSpec* spec = fmNewFileSpec(fs, rest, "");
    if (!spec) rc = 102;
    else {
      if (fmSetServerName(spec, rec->server) || fmSetVolume(spec, rec->volume)) rc = 102;
      fmSetTsaType(spec, rec->tsaType);
      fmSetDriveLetter(spec, rec->driveLetter);
      fmSetIsUNC(spec, rec->isUNC);
      fmSetIsLocal(spec, rec->isLocal);
      fmSetVolMountFlag(spec, rec->isVolMount);
      fmSetParseFlag(spec, rec->parseFlag);
      if (rc == 0) {
        // The old destination is freed once the new one is complete, so a failed parse leaves it
        // in place.
        if (request->destSpec) fmDeleteFileSpec(request->destSpec);
        request->destSpec = spec;
      } else {
        fmDeleteFileSpec(spec);
      }
    }
  }
  fmDeleteParseRecord(rec);
  return rc;
}
