/*
 * Carries out the backup and archive commands. BxcBackupCmd picks a driver from the subcommand;
 * the incremental, selective, archive and image-by-date drivers check the session and the policy,
 * set up a BxcBackupWork and walk the operands or a domain list. Each operand becomes a file spec,
 * is described in a baSpec and is handed to the controller, which owns the file spec once the
 * request is accepted. finish() then closes the input, pumps the status and reduces the outcome to
 * 0 or 4. The global bxcCommand supplies the options and points to the current controller and
 * status output until the work is released.
 */
#include "badrivers.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include "anchor.h"
#include "bacontrol.h"
#include "bastatus.h"
#include "bxcparse.h"
#include "clcutil.h"
#include "ctobj.h"
#include "fioattr.h"
#include "fmt.h"
#include "fsinfo.h"
#include "fspec.h"
#include "inclexcl.h"
#include "mempool.h"
#include "nlcat.h"
#include "optblock.h"
#include "optvalues.h"
#include "osinfo.h"
#include "parse.h"
#include "psq.h"
#include "rc.h"
#include "sess.h"
#include "sessctl.h"
#include "sysobj.h"

namespace {

constexpr int kPoolKB = 5;
constexpr int kWholeFsTsaType = 7;

// Without an option block the drivers stay quiet.
bool verbose(const optionBlock* ob) { return ob && ob->msgMode == 4; }

// A null session falls back to the process's current option block; either way the result may be
// null, and callers test it.
optionBlock* optionsOf(sess* s) { return s ? s->sessGetOptionBlock(s) : optGetCurrentOptionBlock(); }

bool hasWildcard(const char* path) { return path && (strchr(path, '*') || strchr(path, '?')); }

// The low-level name is exactly the delimiter followed by "*".
bool isDirContents(const fileSpec* fs) {
  // With a backslash as delimiter, "\*" qualifies but "\*.txt" and an empty name do not. The test
  // for a zero first character keeps ll + 1 inside the string even if the delimiter itself is
  // zero.
  const char* ll = fs->ll ? fs->ll : "";
  return ll[0] == fs->delimiter && ll[0] != '\0' && strcmp(ll + 1, "*") == 0;
}

bool empty(const char* s) { return !s || !*s; }

// One management class with the wanted copy group is enough. A session without a policy object or
// policy set counts as having none, so the drivers refuse to start.
bool policyHas(sess* s, bool archive) {
  auto* psq = static_cast<psqObj*>(s->sessGetPolicySet(s));
  policySet* ps = psq ? psq->psqGetPolicySet(psq, 0) : nullptr;
  if (!ps) return false;
  for (mgmtClass* c = ps->classes; c; c = c->next)
    if (archive ? c->archiveCG != nullptr : c->backupCG != nullptr) return true;
  return false;
}

using Work = BxcBackupWork;

// Hands the code back unchanged, so a caller can report and return in one statement.
int report(int rc, sess* s) {
  PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
  return rc;
}

// The set-up every driver shares: 0, or the code already reported.
int commonSetUp(Work& w, sess* s, int32_t statsKind, bool withPool) {
  optionBlock* ob = optionsOf(s);
  // From here on each failure releases what exists so far, so a caller that gets a nonzero code
  // has nothing to clean up.
  w.controller = new (std::nothrow) DccBackupController();
  bxcCommand.curController = w.controller;
  if (!w.controller) {
    w.release();
    return report(RC_NO_MEMORY, s);
  }
  auto* tm = static_cast<ThreadManager*>(anchorGetSlot(anchorGetProcessAnchor(), ANCHOR_THREAD_MANAGER));
  int rc = w.controller->bacInit(tm, &w.finished, s, s, 1, ob ? ob->resourceUtilization : 0, statsKind);
  if (rc != 0) {
    w.release();
    return report(rc, s);
  }
  w.output = new (std::nothrow) DclBStatusOutput();
  bxcCommand.curStatusOutput = w.output;
  if (!w.output) {
    w.release();
    return report(RC_NO_MEMORY, s);
  }
  // The output is only lent to the controller; the work record owns both, and the cleanup deletes
  // the controller first.
  w.controller->bacSetStatusOutput(w.output, 1, verbose(ob) ? 0 : 1, bxcCommand.schedLogBracket);
  w.local = ctCliCreate();
  w.server = ctSrvCreate(s->sessGetStr(s, SA_NODENAME));
  if (!w.local || !w.server) {
    w.release();
    return report(RC_NO_MEMORY, s);
  }
  if (withPool) {
    w.pool = mpCreate(kPoolKB);
    if (w.pool == MEMPOOL_INVALID) {
      w.release();
      return report(RC_NO_MEMORY, s);
    }
  }
  // The local file space table is filled before any operand is seen, because the image driver
  // looks its operands up in it.
  rc = w.local->cli->ctCliLoad(w.local, 1);
  if (rc != 0) {
    w.release();
    return report(rc, s);
  }
  return 0;
}

// End of input: 0, or 4 after a failure; everything released.
int finish(Work& w, bool failed, int requestRc, const baSpec* spec, bool countFailedObjects) {
  int rc = requestRc;
  // Input is closed and the status pumped only if the last request was accepted. After a refused
  // request its code goes straight to the message below.
  if (rc == 0) {
    w.controller->bacFlag(8);
    rc = w.controller->bacPumpStatus();
  }
  if (rc != 0) {
    // Must come before the release, as the failed file spec is obtained from the controller that
    // the release deletes.
    BxcBackupErrorMsg(rc, w.controller->bacGetFailedFileSpec(), (void*)spec);
    failed = true;
  }
  // An operand whose file space could not be prepared was not backed up.
  if (w.controller->failedSpecs.load() > 0) failed = true;
  // Selective and archive pass true, so a single failed object turns their result into 4.
  // Incremental and image-by-date pass false and do not look at that count.
  if (countFailedObjects) {
    DccTaskStatus* ts = w.controller->bacGetTaskStatus();
    if (ts && ts->accumulator && ts->accumulator->objectsFailed > 0) failed = true;
  }
  w.release();
  return failed ? 4 : 0;
}

// Call it after the set-up, since it copies the table pointers out of the work record; they are
// good only until the release. A missing option block counts as no subdirectories and no slow
// incremental.
bxcSpecInputs inputsOf(const optionBlock* ob, const Work& w) {
  bxcSpecInputs in{};
  in.dirsOnly = bxcCommand.dirsOnly;
  in.filesOnly = bxcCommand.filesOnly;
  in.incrByDate = bxcCommand.incrByDate;
  in.volInformation = bxcCommand.volInformation;
  in.deleteFiles = bxcCommand.deleteFiles;
  in.v2Archive = bxcCommand.v2Archive;
  in.subdirYes = ob && ob->subdir == 1;
  in.slowIncr = ob && ob->slowIncr;
  in.description = bxcCommand.description;
  in.serverFsTable = w.server;
  in.localFsTable = w.local;
  return in;
}

// INCREMENTAL's path check: 0 when the operand may go on.
bool pathReachable(const fileSpec* fs) {
  // An operand without a high-level name is let through without an access test.
  if (empty(fs->hl)) return true;
  fileSpec* copy = fmDupFileSpec(fs);
  // The test works on a copy because the pattern is cut off for it: for C:\data\*.txt it is
  // C:\data that must be accessible. The caller's spec keeps its pattern for the backup. If no
  // copy can be made, the operand goes on untested.
  if (!copy) return true;
  if (hasWildcard(fmGetFullPath(copy))) fmSetLl(copy, "");
  int rc = fioAccess(copy, 0);
  fmDeleteFileSpec(copy);
  if (rc == 0) return true;
  // The message shows the path from the original spec, pattern included. Code 106 has a text of
  // its own, and the other codes share 1076.
  nlFPrintMsg(stderr, rc == 106 ? 1087 : 1076, fmGetFullPath(const_cast<fileSpec*>(fs)));
  return false;
}

// Returns -1 for missing operands or policy, 1 for a bad session, the set-up's code if that fails,
// and otherwise the 0 or 4 of finish().
int selOrArchive(sess* s, bool archive) {
  optionBlock* ob = optionsOf(s);
  if (verbose(ob)) nlPrintMsg(archive ? 11147 : 11149);
  BxcOperandIterator it;
  // No domain list is offered here, so these commands need at least one operand; only the
  // incremental and image drivers can fall back on a list.
  if (opIterInit(&it, bxcCommand.operandCount, bxcCommand.operands, nullptr) != 0) {
    nlFPrintMsg(stderr, 1079);
    return -1;
  }
  int rc = checkSession(s, 1);
  if (rc != 0) {
    report(rc, s);
    return 1;
  }
  if (!policyHas(s, archive)) {
    nlFPrintMsg(stderr, archive ? 1264 : 1263);
    return -1;
  }
  // An archive without a description gets the dated default. At most one byte less than the field
  // is copied, which leaves room for the terminator; a longer text is cut.
  if (archive && bxcCommand.description[0] == '\0') {
    char today[FMT_TODAY_MSG_SIZE];
    fmtTodayMsg(today);
    const size_t n = strnlen(today, sizeof bxcCommand.description - 1);
    memcpy(bxcCommand.description, today, n);
    bxcCommand.description[n] = '\0';
  }
  Work w;
  rc = commonSetUp(w, s, archive ? BAC_STATS_ARCHIVE : BAC_STATS_SELECTIVE, true);
  if (rc != 0) return rc;
  void* extra = nullptr;
  psInitFsList(&extra);
  const bxcSpecInputs in = inputsOf(ob, w);
  bool failed = false;
  int requestRc = 0;
  // One spec serves all operands. It is initialised again for each, and it lives outside the loop
  // because finish() may need it for an error message.
  baSpec spec{};
  while (opIterNext(&it) == 0) {
    fileSpec* fs = ParseBackOperand(it.current);
    if (!fs) {
      nlFPrintMsg(stderr, 1081, it.current);
      failed = true;
      continue;
    }
    // A bare file space has nothing to select. For a UNC name, or one that is just the delimiter,
    // it is taken as the contents of the root, with the delimiter and "*" as the low-level name.
    // Other bare names are refused with 1081 and counted as a failure, but the remaining operands
    // are still tried.
    if (empty(fs->hl) && empty(fs->ll)) {
      if (fs->isUNC == 1 || strcmp(fs->fs ? fs->fs : "", fs->delimiterText) == 0) {
        char ll[3] = {fs->delimiter, '*', '\0'};
        fmSetLl(fs, ll);
      } else {
        nlFPrintMsg(stderr, 1081, it.current);
        fmDeleteFileSpec(fs);
        failed = true;
        continue;
      }
    }
    fmSetObjFlagWord(fs, (int32_t)(intptr_t)extra);
    baInitBackupSpec(&spec, fs, archive ? BA_ARCHIVE : BA_SELECTIVE);
    bxcFillBackupSpec(&spec, fs, archive ? BXC_DRV_ARCHIVE : BXC_DRV_SELECTIVE, &in);
    // On success the file spec belongs to the controller and must not be freed here. A refused
    // request ends the loop, so later operands are not tried.
    requestRc = w.controller->bacRequestHandler(s, &spec);
    if (requestRc != 0) {
      // Not queued: still the driver's.
      fmDeleteFileSpec(fs);
      break;
    }
  }
  return finish(w, failed, requestRc, &spec, true);
}

// The type name of a system-object code: the name of its subcommand's row.
std::string sysObjTypeName(uint32_t code) {
  static const struct {
    uint32_t code, sub;
  } kSubOf[] = {{0x8000, 23}, {0x10000, 24}, {0x40, 25},  {0x1000, 26}, {0x100, 27},
                {0x4000, 28}, {0x2000, 29},  {0x200, 30}, {0x20, 31},   {0x80, 32}};
  // Stays 0 for a code that is not in the table, and the lookup below is then made with 0. Code
  // 0x40, for example, gives subcommand 25.
  uint32_t sub = 0;
  for (const auto& k : kSubOf)
    if (k.code == code) sub = k.sub;
  char name[NL_OUTBUF_SIZE] = "";
  BxcSysObjTypeName(name, sizeof name, sub);
  return name;
}

}  // namespace

void BxcBackupWork::release() {
  BxcBackupCleanup(controller, output, pool, local, server);
  // The fields are reset so that a second release finds nothing left to free.
  controller = nullptr;
  output = nullptr;
  pool = MEMPOOL_INVALID;
  local = server = nullptr;
}

int bxcBackupSetUp(BxcBackupWork& w, sess* s, int32_t statsKind, bool withPool) {
  return commonSetUp(w, s, statsKind, withPool);
}

bool bxcPolicyHasBackup(sess* s) { return policyHas(s, false); }

// ---- the spec table ----

void bxcFillBackupSpec(baSpec* spec, fileSpec* fs, int driver, const bxcSpecInputs* in) {
  // The image driver calls this with a null fs and fills in the file spec for each operand later.
  // That works because this branch stores the pointer without reading through it and returns
  // before the path is examined.
  const bool image = driver == BXC_DRV_IMAGE_BY_DATE;
  spec->fileSpec = fs;
  spec->serverFsTable = in->serverFsTable;
  spec->localFsTable = in->localFsTable;
  spec->treeMode = 2;
  if (image) {
    spec->backupType = BA_IMAGE_INCR_BY_DATE;
    spec->objectType = 16;
    spec->dirsOnly = 0;
    spec->filesOnly = 0;
    spec->ensureParents = 0;
    spec->wildcard = 1;
    spec->dirContents = 1;
    spec->subdir = 1;
    spec->fsRoot = 1;
    spec->noHl = 1;
    spec->wholeFs = 1;
    return;
  }
  switch (driver) {
    case BXC_DRV_INCREMENTAL: spec->backupType = in->incrByDate ? BA_INCR_BY_DATE : BA_INCREMENTAL; break;
    case BXC_DRV_SELECTIVE: spec->backupType = BA_SELECTIVE; break;
    default: spec->backupType = BA_ARCHIVE; break;
  }
  spec->objectType = BA_OBJTYPE_FS;
  // For C:\docs\* both wildcard and dirContents are set. For C:\docs\*.txt only wildcard is, and
  // filesOnly follows from it unless directories alone were asked for.
  const bool wild = hasWildcard(fmGetFullPath(fs));
  const bool contents = wild && isDirContents(fs);
  spec->wildcard = wild ? 1 : 0;
  spec->dirContents = contents ? 1 : 0;
  spec->dirsOnly = in->dirsOnly ? 1 : 0;
  // A pattern other than "everything in the directory" names files only.
  spec->filesOnly = (in->filesOnly || (wild && !contents && !in->dirsOnly)) ? 1 : 0;
  // An archive takes the parent directories along in every case; the other drivers do so only when
  // files alone are selected.
  spec->ensureParents = driver == BXC_DRV_ARCHIVE ? 1 : spec->filesOnly;
  spec->subdir = in->subdirYes ? 1 : 0;
  const bool noHl = empty(fs->hl);
  spec->noHl = noHl ? 1 : 0;
  if (driver == BXC_DRV_INCREMENTAL) {
    spec->fsRoot = in->volInformation ? 1 : 0;
    spec->wholeFs = fs->tsaType == kWholeFsTsaType ? 1 : 0;
    // A bare file space, such as C:, means all of it, so the values set above are overridden:
    // subdirectories are included whatever the option says, and noHl goes back to 0 although the
    // high-level name is empty. Tree mode drops to 1 unless slow incremental keeps it at 2.
    if (noHl && empty(fs->ll)) {
      spec->subdir = 1;
      spec->fsRoot = 1;
      spec->wholeFs = 1;
      spec->dirContents = 1;
      spec->wildcard = 1;
      spec->noHl = 0;
      spec->treeMode = in->slowIncr ? 2 : 1;
    }
  } else {
    // Outside incremental, an operand directly under the root, such as C:\*, also brings in the
    // file space root.
    spec->fsRoot = (in->volInformation || noHl) ? 1 : 0;
    spec->wholeFs = 0;
  }
  // Set for archives only; for the other drivers these fields keep what baInitBackupSpec left in
  // them.
  if (driver == BXC_DRV_ARCHIVE) {
    spec->description = in->description;
    spec->deleteFiles = in->deleteFiles ? 1 : 0;
    spec->v2Archive = in->v2Archive ? 1 : 0;
  }
}

// ---- the operand iterator ----

int opIterInit(BxcOperandIterator* it, int count, char** operands, optListNode* domain) {
  memset(it, 0, sizeof *it);
  it->count = count;
  it->operands = operands;
  // One before the first entry, which opIterNext relies on in both modes.
  it->index = -1;
  // Operands win over the domain list; it is used only when there are none. With neither, -1 tells
  // the driver to print its own message.
  if (count > 0) return 0;
  if (!domain) return -1;
  it->fromDomain = true;
  it->domainEntry = domain;
  return 0;
}

int opIterNext(BxcOperandIterator* it) {
  if (!it->fromDomain) {
    if (++it->index >= it->count) return RC_FINISHED;
    it->current = it->operands[it->index];
    return 0;
  }
  // The first call finds index at -1 and so leaves the entry at the head of the list; from the
  // second call on, 0 or more, it moves to the next node first. Past the end the entry stays null
  // and the result stays RC_FINISHED.
  if (it->index++ >= 0 && it->domainEntry) it->domainEntry = it->domainEntry->next;
  if (!it->domainEntry) return RC_FINISHED;
  it->current = it->domainEntry->data;
  return 0;
}

// ---- the drivers ----

int BxcIncrBack(sess* s) {
  optionBlock* ob = optionsOf(s);
  int rc = checkSession(s, 1);
  if (rc != 0) {
    report(rc, s);
    return 1;
  }
  if (!policyHas(s, false)) {
    nlFPrintMsg(stderr, 1263);
    return -1;
  }
  // Without operands the domain list decides what is backed up, so it is expanded before the
  // iterator takes its head.
  if (bxcCommand.operandCount == 0) {
    optionObject* obj = optGetProcessOptionObject();
    if (!obj || optExpandAllLocal(obj) != 0) return -1;
  }
  BxcOperandIterator it;
  if (opIterInit(&it, bxcCommand.operandCount, bxcCommand.operands, ob ? ob->domainList : nullptr) != 0) {
    nlFPrintMsg(stderr, 1149);
    return 1;
  }
  Work w;
  rc = commonSetUp(w, s, BAC_STATS_INCREMENTAL, true);
  if (rc != 0) return rc;
  void* extra = nullptr;
  psInitFsList(&extra);
  const bxcSpecInputs in = inputsOf(ob, w);
  optionObject* obj = optGetProcessOptionObject();
  bool failed = false;
  int requestRc = 0;
  baSpec spec{};
  while (opIterNext(&it) == 0) {
    // Tested before every operand, because the session may have been lost during an earlier one.
    // This way out skips finish(), so it has to release the work itself.
    if (!s->sessIsSignedOn(s)) {
      w.release();
      return 1;
    }
    // The iterator would offer this domain entry as if it were a path, so it is stepped over. The
    // same words typed as an operand are parsed like any other.
    if (it.fromDomain && strcmp(it.current, "SYSTEM OBJECT") == 0) continue;
    fileSpec* fs = ParseBackOperand(it.current);
    if (!fs) {
      nlFPrintMsg(stderr, 1071, it.current);
      failed = true;
      continue;
    }
    const bool whole = empty(fs->hl) && empty(fs->ll);
    // An excluded file space is dropped without a message and is not a failure. The test covers
    // whole file spaces only; an operand that names a path inside one goes on.
    if (whole && obj && optCheckFsIncluded(obj, fs->fs ? fs->fs : "") == 0) {
      fmDeleteFileSpec(fs);
      continue;
    }
    if (empty(fs->fs)) {
      nlFPrintMsg(stderr, 1071, it.current);
      fmDeleteFileSpec(fs);
      failed = true;
      continue;
    }
    if (verbose(ob)) {
      fputs("\n", stdout);
      const unsigned msg = bxcCommand.incrByDate ? 11157 : 11153;
      nlPrintMsg(msg, it.current);
      psLogEventMsg(msg, 4, it.current);
    }
    fmSetObjFlagWord(fs, (int32_t)(intptr_t)extra);
    baInitBackupSpec(&spec, fs, bxcCommand.incrByDate ? BA_INCR_BY_DATE : BA_INCREMENTAL);
    bxcFillBackupSpec(&spec, fs, BXC_DRV_INCREMENTAL, &in);
    // The file spec has not been handed over yet, so it is freed here. The command goes on with
    // the next operand but will end with 4.
    if (!pathReachable(fs)) {
      fmDeleteFileSpec(fs);
      failed = true;
      continue;
    }
    requestRc = w.controller->bacRequestHandler(s, &spec);
    if (requestRc != 0) {
      // Not queued: still the driver's.
      fmDeleteFileSpec(fs);
      break;
    }
  }
  return finish(w, failed, requestRc, &spec, false);
}

int BxcSelBack(sess* s) { return selOrArchive(s, false); }
int BxcArchive(sess* s) { return selOrArchive(s, true); }

// Selective image backup only prints a message and fails; neither the session nor the operands are
// looked at.
int BxcSelImage(sess*) {
  nlPrintMsg(1168);
  return -1;
}

// Unlike the other drivers it returns the session check's own code rather than 1, and it works
// without a memory pool.
int BxcIncrByImageDate(sess* s) {
  optionBlock* ob = optionsOf(s);
  int rc = checkSession(s, 1);
  if (rc != 0) {
    report(rc, s);
    return rc;
  }
  if (verbose(ob)) nlPrintMsg(11386);
  if (!policyHas(s, false)) {
    nlFPrintMsg(stderr, 1263);
    return -1;
  }
  Work w;
  rc = commonSetUp(w, s, BAC_STATS_IMAGE_INCR, false);
  if (rc != 0) return rc;
  const bxcSpecInputs in = inputsOf(ob, w);
  baSpec spec{};
  // Initialised once, since all operands share the same flags; only the fileSpec pointer changes
  // in the loop.
  baInitBackupSpec(&spec, nullptr, BA_IMAGE_INCR_BY_DATE);
  bxcFillBackupSpec(&spec, nullptr, BXC_DRV_IMAGE_BY_DATE, &in);
  BxcOperandIterator it;
  if (opIterInit(&it, bxcCommand.operandCount, bxcCommand.operands, ob ? ob->imageDomainList : nullptr) != 0) {
    nlFPrintMsg(stderr, 1079);
    // The iterator is started after the set-up here, so giving up has to release the work first.
    w.release();
    return -1;
  }
  bool failed = false;
  int requestRc = 0;
  while (opIterNext(&it) == 0) {
    fileSpec* fs = psParseOperand(it.current);
    if (!fs) {
      PROCESS_ERROR(RC_NO_MEMORY, s, it.current, nullptr, nullptr, nullptr);
      requestRc = RC_NO_MEMORY;
      break;
    }
    // An operand whose file space is not in the local table is reported and freed, and the next
    // one is tried.
    if (!w.local->cli->ctCliFind(w.local, nullptr, nullptr, fs->fs)) {
      PROCESS_ERROR(124, s, it.current, nullptr, nullptr, nullptr);
      fmDeleteFileSpec(fs);
      continue;
    }
    // Replaces any low-level name from the operand by the delimiter and "*", so that C: goes out
    // as C:\*.
    fmSetLl(fs, fs->delimiterText);
    fmAppendName(fs, "*", 2);
    spec.fileSpec = fs;
    requestRc = w.controller->bacRequestHandler(s, &spec);
    if (requestRc != 0) {
      // Not queued: still the driver's.
      fmDeleteFileSpec(fs);
      break;
    }
  }
  return finish(w, failed, requestRc, &spec, false);
}

int BxcBackupCmd(sess* s) {
  const uint32_t sub = bxcCommand.subCode;
  switch (sub) {
    case BXC_SUB_IMAGE: return bxcCommand.imageMode == 1 ? BxcIncrByImageDate(s) : BxcSelImage(s);
    case BXC_SUB_NDS:
    case BXC_SUB_BINDERY:
    case BXC_SUB_SERVERSPECIFICINFO:
      // These subcommands are accepted and end with 0 after the notice; no driver is started.
      fputs("This BACKUP object not yet implemented\n", stdout);
      return 0;
    case BXC_SUB_TSA: return 0;
    default: break;
  }
  // The system object subcommands are tested as a range, so their codes have to stay together
  // between these two.
  if (sub >= BXC_SUB_COMPLUSDB && sub <= BXC_SUB_RSM) return BxcSelSystemObject(s, sub);
  // A plain BACKUP is selective when operands are given and an incremental of the domain when
  // there are none.
  return bxcCommand.operandCount > 0 ? BxcSelBack(s) : BxcIncrBack(s);
}

// Prints the text for a code and returns 0 whatever the code was; finish() keeps track of the
// failure itself.
int BxcBackupErrorMsg(int rc, fileSpec* failed, void* specWord) {
  const baSpec* spec = static_cast<const baSpec*>(specWord);
  // Both the failed file spec and the backup spec may be missing, in which case the texts get an
  // empty name or a zero drive letter.
  const char* fsName = failed && failed->fs ? failed->fs : "";
  const char drive = failed ? failed->driveLetter : '\0';
  switch (rc) {
    case 124: nlFPrintMsg(stderr, 1134, fsName); break;
    case 275: fputs("\nRemovable Storage Manager (RSM) is not supported on this OS level.\n", stderr); break;
    case 600: PROCESS_ERROR(600, nullptr, fsName, nullptr, nullptr, nullptr); break;
    case 601: nlFPrintMsg(stderr, 1072, fsName); break;
    case 3008: nlFPrintMsg(stderr, 1135, fsName, fsName); break;
    // This message and 1153 take the drive letter as a character, while 1152 and 1154 take the
    // file space name as a string.
    case 3018: nlFPrintMsg(stderr, 1151, drive); break;
    case 3019: nlFPrintMsg(stderr, 1152, fsName); break;
    case 3020: nlFPrintMsg(stderr, 1153, drive); break;
    case 3021: nlFPrintMsg(stderr, 1154, fsName); break;
    case 4300: fprintf(stderr, "\nInvalid Registry Hive '%s'.\n\n", spec ? spec->name1 : ""); break;
    case 4301:
      fprintf(stderr, "\nInvalid Subkey '%s' specified for Registry Hive '%s'.\n\n", spec ? spec->name2 : "",
              spec ? spec->name1 : "");
      break;
    case 4303: fputs("\nSubkeys may not be specified with ENTIRE.\n\n", stderr); break;
    case 4305: fputs("\nAt least one registry subkey must be specified.\n\n", stderr); break;
    case 4307: fputs("\nAn invalid eventlog was specified.\n\n", stderr); break;
    case 4308: fputs("\nSpecific logs may not be specified with ENTIRE.\n\n", stderr); break;
    case 4312:
      // The temporary string lives until fprintf has returned, so its pointer is still good while
      // the text is printed.
      fprintf(stderr, "\n'%s' is not a valid system object type.\n\n",
              spec ? sysObjTypeName(spec->objectType).c_str() : "");
      break;
    case 4313: fputs("\nA system object type must be specified.\n\n", stderr); break;
    case 4315: fputs("\nNot enough arguments specified for NT active directory backup.\n\n", stderr); break;
    case 4316: fputs("\nToo many arguments specified for NT active directory backup.\n\n", stderr); break;
    case 4317: fputs("\nNo NTDS server name specified for NT active directory backup.\n\n", stderr); break;
    case 4318: fputs("\nNT Active Directory is not supported in this OS level.\n\n", stderr); break;
    // Codes without a text of their own go to the general error processing, with the file space
    // name as the insert.
    default: PROCESS_ERROR(rc, nullptr, fsName, nullptr, nullptr, nullptr); break;
  }
  fflush(stderr);
  return 0;
}

void BxcBackupCleanup(DccBackupController* controller, DclBStatusOutput* output, int pool, ctObject* local,
                      ctObject* server) {
  // Copes with a set-up that stopped halfway: each part is freed only if it exists, and deleting a
  // null pointer does nothing.
  if (pool != MEMPOOL_INVALID) mpDestroy(pool);
  if (local) ctCliDestroy(local);
  if (server) ctSrvDestroy(server);
  // The global pointers are cleared before their objects are deleted, so bxcCommand does not point
  // to a freed one. The controller goes before the output it was given to report through.
  bxcCommand.curController = nullptr;
  delete controller;
  bxcCommand.curStatusOutput = nullptr;
  delete output;
}
