/*
 * Runs the RESTORE, RETRIEVE, RESTORE BACKUPSET, RESTART RESTORE and DELETE ARCHIVE commands from
 * the parsed command in the global bxcCommand. A driver checks the session, turns the operands
 * into file specs, initializes a restore request with them and has BxcFillRestoreSpec copy the
 * command's options into it. The request then goes to the server as a no-query restore, or is
 * prepared, queried, perhaps narrowed by a pick list, and processed object by object. What a
 * driver allocates hangs on a Work, whose destructor frees it on early returns too. Failures are
 * mostly printed where they occur, and the return value just tells the caller how it ended.
 */
#include "rsdrivers.h"
#include "bxcfs.h"
#include "bxcaccess.h"
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>
#include "bxcmain.h"
#include "bxcparse.h"
#include "clcutil.h"
#include "ctobj.h"
#include "fsinfo.h"
#include "fioattr.h"
#include "fspec.h"
#include "nlcat.h"
#include "nqrestore.h"
#include "optblock.h"
#include "parse.h"
#include "rc.h"
#include "rcontext.h"
#include "rquery.h"
#include "rsimage.h"
#include "rsstatus.h"
#include "query.h"
#include "sysobj.h"
#include "picklist.h"
#include "rtransfer.h"
#include "sdb.h"
#include "sess.h"
#include "sessctl.h"
#include "trace.h"

namespace {

constexpr unsigned MSG_NO_OPERAND = 1079;
constexpr unsigned MSG_BAD_SOURCE = 1081;
constexpr unsigned MSG_BAD_DEST = 1082;
constexpr unsigned MSG_FS_UNKNOWN_ARCHIVE = 1083;
constexpr unsigned MSG_FS_UNKNOWN_BACKUP = 1084;
constexpr unsigned MSG_MKDIR_DENIED = 1090;
constexpr unsigned MSG_NOTHING_FOUND = 1092;
constexpr unsigned MSG_PIT_NOT_SUPPORTED = 1093;
constexpr unsigned MSG_CANCELLED = 1074;
constexpr unsigned MSG_OTHER_NODE = 1906;
constexpr unsigned MSG_NO_ARCHIVE_DELETE = 1127;
constexpr unsigned MSG_NONE_RESTARTABLE = 11046;
constexpr unsigned MSG_CONFIRM_DELETE = 11316;
constexpr unsigned MSG_SET_NO_OPERAND_SERVER = 11569;
constexpr unsigned MSG_SET_NO_OPERAND = 11589;
constexpr unsigned MSG_SET_NAME_LONG = 11570;
constexpr unsigned MSG_SET_NAME_BAD = 11588;
// Longest set name accepted on the server: 55 characters pass, 56 are refused.
constexpr size_t kSetNameServerMax = 55;
constexpr uint8_t kSetRestoreType = 7;
// Result of a set restore that finds no such set. It is not shown as it is: restoreBackupSet turns
// it into one of the two codes below, by where the set was looked for.
constexpr int kNoSuchSet = 42;
constexpr int kSetUnreadable = 43;
constexpr int kSetUnknownServer = 4213;
constexpr int kSetUnknownVolume = 4212;
constexpr int kLevelTooOld = 58;
constexpr int kCapNoQuery = SRVCAP_VERSION3;
constexpr int kTsaTypeNoNqr = 6;
constexpr int kArchiveDeleteDenied = 2;

// Falls back to the current option block when the session is null, has no getter or returns none.
// The result can still be null, so callers test it.
optionBlock* optionsOf(sess* s) {
  optionBlock* b = s && s->sessGetOptionBlock ? s->sessGetOptionBlock(s) : nullptr;
  return b ? b : optGetCurrentOptionBlock();
}

bool verbose(sess* s) {
  const optionBlock* b = optionsOf(s);
  return b && b->msgMode == 4;
}

bool hasWildcard(const char* t) { return t && (std::strchr(t, '*') || std::strchr(t, '?')); }
bool empty(const char* t) { return !t || !*t; }

// Copies at most room - 1 characters, terminated.
void copyCut(char* out, size_t room, const char* text) {
  // room must be at least 1, as room - 1 would wrap at 0. With room 5, "abcdef" becomes "abcd"; a
  // null text gives an empty string.
  const size_t n = text ? strnlen(text, room - 1) : 0;
  if (n) std::memcpy(out, text, n);
  out[n] = '\0';
}

const char* fsOf(const fileSpec* fs) { return fs && fs->fs ? fs->fs : ""; }

// Hands rc back so that a caller can report and return in one statement. In "return report(...),
// -1" the comma drops rc and the caller returns -1.
int report(int rc, sess* s, const fileSpec* fs) {
  PROCESS_ERROR(rc, s, fs ? fsOf(fs) : nullptr, nullptr, nullptr, nullptr);
  return rc;
}

// What a driver holds, freed in one place.
struct Work {
  rmRestoreCtx* ctx = nullptr;
  rmRestoreSpec* request = nullptr;
  // Set once rmInitRestoreSpec has run on the request, even if it failed. Until then the
  // destructor deletes the block without rmFreeRestoreSpec, which would be working on fields
  // nobody has set up.
  bool requestInit = false;
  fileSpec* src = nullptr;
  fileSpec* dest = nullptr;
  rList* list = nullptr;
  // The restore context is given this member's address for its status callback. A Work must
  // therefore stay where it is while ctx lives, which is why helpers take it by reference.
  DcgRestoreStats display{};
  // The request goes before the file specs it was initialized with, and the context goes last.
  ~Work() {
    if (requestInit) rmFreeRestoreSpec(request);
    delete request;
    if (list) rmDeleteRestartList(list);
    fmDeleteFileSpec(src);
    fmDeleteFileSpec(dest);
    if (ctx) rmFreeRestoreCtx(ctx);
  }
  // Zeroes the request, so that options nobody fills in read as off. Call it once per Work: a
  // second call would overwrite the pointer and leak the first block.
  bool newRequest() {
    request = new (std::nothrow) rmRestoreSpec;
    if (request) std::memset(request, 0, sizeof *request);
    return request != nullptr;
  }
};

// Sets FROMNODE (and FROMOWNER) on the session between the two checks.
int sessionWithNode(sess* s, bool ownerAlways) {
  int rc = checkSession(s, 0);
  if (rc == 0) {
    s->sessSetStr(s, SA_FROMNODE, bxcCommand.fromNode);
    // RETRIEVE sets the owner even when it is empty; RESTORE leaves the session's owner alone
    // unless the command names one.
    if (ownerAlways || bxcCommand.fromOwner[0]) s->sessSetStr(s, SA_FROMOWNER, bxcCommand.fromOwner);
    rc = checkSession(s, 1);
  }
  if (rc != 0) PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
  return rc;
}

// The parser gives no file spec for a file space the server does not hold;
// the name it found tells that apart from an operand it cannot read.
bool serverLacksFs(const char* fsName) {
  ctObject* t = bxcCommand.fsTable;
  // Without a name, a table or its server object the answer is false, and the caller then treats
  // the operand as unreadable instead of blaming the file space.
  return fsName && fsName[0] && t && t->srv && !t->srv->ctSrvFind(t, 0, fsName);
}

// The first operand: a file spec with a name and no wildcard in its path.
fileSpec* parseSource(sess* s, char* fsName, unsigned unknownFsMsg) {
  // The parser writes the file space name it recognized into fsName even when it returns no spec,
  // and serverLacksFs depends on that.
  fileSpec* src = parseRestOperand(bxcCommand.operands[0], bxcCommand.fromNode, fsName, bxcCommand.fsTable, s);
  if (!src && serverLacksFs(fsName)) {
    nlPrintMsg(unknownFsMsg, bxcCommand.operands[0]);
    return nullptr;
  }
  // A wildcard may stand in the last part only: hl "\docs" with ll "\*.txt" passes, hl "\d*" does
  // not. A bare file space without path or name is refused as well.
  if (!src || (empty(src->hl) && empty(src->ll)) || hasWildcard(src->hl)) {
    nlPrintMsg(MSG_BAD_SOURCE, bxcCommand.operands[0]);
    fmDeleteFileSpec(src);
    return nullptr;
  }
  return src;
}

// The destination operand: 0, or -1 after its message.
int parseDestination(Work& w, bool statFs, const char* operand = nullptr) {
  // RESTORE and RETRIEVE have the destination as second operand. A backup set has it as third and
  // passes it in.
  if (!operand) operand = bxcCommand.operands[1];
  w.dest = parseDestOperand(w.src, operand);
  const bool fsOnly = w.dest && empty(w.dest->hl) && empty(w.dest->ll);
  const bool unc = operand[0] == '\\' && operand[1] == '\\';
  // An operand that yields only a file space is refused, except when it is a UNC name or exactly
  // the delimiter.
  if (!w.dest || (fsOnly && !unc && std::strcmp(operand, w.dest->delimiterText) != 0)) {
    nlPrintMsg(MSG_BAD_DEST, operand);
    return -1;
  }
  // A last part that is just the delimiter means a directory. Emptying it keeps the later tests
  // from taking it for a file name.
  if (w.dest->ll && std::strcmp(w.dest->ll, w.dest->delimiterText) == 0) fmSetLl(w.dest, "");
  if (statFs) {
    fsStatInfo info{};
    const int rc = fioStatFS(w.dest, &info);
    if (rc != 0) {
      if (rc == 133) nlPrintMsg(1071, fsOf(w.dest));
      else if (rc == FS_RC_NOT_AVAILABLE) nlPrintMsg(1251);
      else nlPrintMsg(MSG_BAD_DEST, operand);
      return -1;
    }
  }
  // With a wildcard, several objects could match, and they cannot all be written to one file name.
  // The source "\docs\*.txt" therefore needs a destination without a last part.
  if (!empty(w.dest->ll) && hasWildcard(fmGetFullPath(w.src))) {
    nlPrintMsg(MSG_BAD_DEST, operand);
    return -1;
  }
  return 0;
}

// The directory path the restore writes into: 0, or -1 after its message.
int makeDestinationPath(Work& w, sess* s, bool retrieve) {
  // Without a path in either spec there is no directory to make, and the restore goes on.
  fileSpec* target = w.dest && !empty(w.dest->hl) ? w.dest : (!empty(w.src->hl) ? w.src : nullptr);
  if (!target) return 0;
  fileSpec* dir = fmDupFileSpec(target);
  if (!dir) return report(RC_NO_MEMORY, s, target), -1;
  char failed[PARSE_PATH_MAX + 1] = "";
  const int rc = fioMkDirPath(dir, failed);
  fmDeleteFileSpec(dir);
  if (rc == 0) return 0;
  // The restore list will not be processed after this failure, so the query's state in the context
  // is closed here.
  rpFinishRestoreSpec(w.ctx);
  if (rc == 126) nlPrintMsg(MSG_MKDIR_DENIED, failed[0] ? failed : fmGetFullPath(target));
  else report(rc, s, retrieve ? (w.dest ? w.dest : w.src) : target);
  return -1;
}

// Node names compare without regard to case. Without an option block there is nothing to compare
// with, and the answer is false.
bool fromAnotherNode(sess* s) {
  const optionBlock* b = optionsOf(s);
  return b && strcasecmp(bxcCommand.fromNode, b->machineName) != 0;
}

// Continues an interrupted restore that the user picks from the server's list. No operands are
// read: the request starts without file specs and is filled from the chosen entry, then always
// runs as a no-query restore.
int restartPath(Work& w, sess* s) {
  w.list = rmNewRestartList();
  if (!w.list) return RC_NO_MEMORY;
  if (!w.newRequest()) return RC_NO_MEMORY;
  rmInitRestoreSpec(w.ctx, w.request, nullptr, nullptr, RM_KIND_RESTORE);
  w.requestInit = true;
  int rc = rmQueryRestartList(s, s->sessGetStr(s, SA_FROMNODE), s->sessGetStr(s, SA_FROMOWNER), w.list);
  // Leaving the pointer in place would make the destructor of Work free the list a second time.
  if (rc == -1) w.list = nullptr;  // freed by the query
  if (rc == 2) {
    nlPrintMsg(MSG_NONE_RESTARTABLE);
    return BXC_RC_NO_RESTARTABLE;
  }
  if (rc != 0) return rc;
  rListEntry* entry = nullptr;
  rc = BxcChooseRestartEntry(w.list, &entry, 0);
  // Covers the user's cancel, 101, as well as a missing entry; neither gets a further message
  // here.
  if (rc != 0) return rc;
  rc = rmSpecFromRestartEntry(w.ctx, w.request, entry, bxcCommand.fsTable);
  if (rc != 0) return report(rc, s, w.request->srcSpec);
  rc = nqrNoQryRestore(w.ctx, w.request);
  if (rc != 0) report(rc, s, w.request->srcSpec);
  return rc;
}

// The device class of a backup set's volumes by LOCATION.
uint8_t setDeviceClass(int32_t location) {
  // Locations 3 to 8 become classes 2 to 7, so 3 gives 2 and 8 gives 7. Everything else, the
  // server and local files included, is class 1.
  return location >= 3 && location <= 8 ? (uint8_t)(location - 1) : 1;
}

// Restores from a named backup set. The set is read through the main session when it is on the
// server, otherwise through session2 or a session made here, but the file spaces in a source
// operand are still looked up on the main session.
int restoreBackupSet(sess* main) {
  bxcCommandRec* cmd = &bxcCommand;
  // Location 0, when none was given, counts as the server.
  const bool onServer = cmd->location == 1 || cmd->location == 0;
  if (verbose(main)) nlPrintMsg(11151);
  if (cmd->operandCount < 1 || !cmd->operands || !cmd->operands[0]) {
    nlPrintMsg(onServer ? MSG_SET_NO_OPERAND_SERVER : MSG_SET_NO_OPERAND);
    return -1;
  }
  const char* name = cmd->operands[0];
  const size_t len = std::strlen(name);
  const unsigned badName = onServer ? MSG_SET_NAME_LONG : MSG_SET_NAME_BAD;
  // The name fills the 1,281-byte volume name with its terminator.
  if (hasWildcard(name) || len > (onServer ? kSetNameServerMax : (size_t)BXC_VOLUME_SIZE - 1)) {
    nlPrintMsg(badName);
    return -1;
  }
  sess* s = main;
  // Must be declared ahead of the Work below. Destructors run in reverse order, so the restore
  // context made on this session is freed before the session itself.
  struct LocalSession {
    sess* s = nullptr;
    ~LocalSession() {
      if (s) delete_SessObj(s);
    }
  } local;
  if (!onServer) {
    if (cmd->location == 2) {
      DWORD err = 0;
      if (!fioFileExists(name, &err)) {
        // When the lookup fails without an error code, 104 is reported, as a 0 would say that
        // nothing went wrong.
        PROCESS_ERROR(err ? (int)err : 104, main, name, nullptr, nullptr, nullptr);
        return -1;
      }
    }
    if (cmd->session2) {
      // This session belongs to the command record and is not deleted here; one made in the other
      // branch is.
      s = cmd->session2;
    } else {
      local.s = newObjectSetSession(main);
      if (!local.s) {
        PROCESS_ERROR(RC_NO_MEMORY, main, nullptr, nullptr, nullptr, nullptr);
        return -1;
      }
      s = local.s;
    }
  }
  // BxcFillRestoreSpec copies volumeName into the request's secondOption, so the name has to be
  // stored before that call.
  copyCut(cmd->volumeName, sizeof cmd->volumeName, name);
  // SUBDIR is the command's for a whole set: the old value comes back on
  // every path.
  optionBlock* ob = optGetCurrentOptionBlock();
  // Does nothing while ob is null, which is the case unless the whole set is restored; a source
  // operand leaves SUBDIR as the user set it.
  struct SubdirBack {
    optionBlock* ob = nullptr;
    int32_t value = 0;
    ~SubdirBack() {
      if (ob) ob->subdir = value;
    }
  } subdirBack;
  Work w;
  w.ctx = rmNewRestoreCtx(s, 0, cgRestoreStatus, &w.display);
  if (!w.ctx) {
    PROCESS_ERROR(RC_NO_MEMORY, s, nullptr, nullptr, nullptr, nullptr);
    return -1;
  }
  int rc = checkSession(s, 0);
  if (rc != 0) {
    PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
    return -1;
  }
  // The level applies to sets held by the server. Sets on local media are not tested for it.
  if (onServer && !s->sessServerSupports(s, SRVCAP_VERSION35)) {
    PROCESS_ERROR(kLevelTooOld, s, nullptr, nullptr, nullptr, nullptr);
    return -1;
  }
  cgInitRestoreStatus(&w.display);
  char serverFs[PARSE_PATH_MAX + 1] = "";
  const char* source = cmd->operandCount > 1 ? cmd->operands[1] : nullptr;
  const bool wholeSet = !source || std::strcmp(source, "*") == 0;
  if (!wholeSet) {
    // The node's file spaces are the server's: the in-process server of a
    // set on local media answers no file-space query.
    if (!onServer && (rc = checkSession(main, 0)) != 0) {
      PROCESS_ERROR(rc, main, nullptr, nullptr, nullptr, nullptr);
      return -1;
    }
    w.src = parseRestOperand(source, cmd->fromNode, serverFs, cmd->fsTable, main);
    if (!w.src || (empty(w.src->hl) && empty(w.src->ll)) || hasWildcard(w.src->hl)) {
      nlPrintMsg(MSG_BAD_SOURCE, source);
      return -1;
    }
  } else {
    // Empty names stand for everything in the set: BxcFillRestoreSpec answers an empty path and
    // name by setting wholeFs and allInDir.
    w.src = fmNewFileSpec("", "", "");
    if (!w.src) return report(RC_NO_MEMORY, s, nullptr), -1;
    if (ob) {
      subdirBack.ob = ob;
      subdirBack.value = ob->subdir;
      // Has to happen before BxcFillRestoreSpec, which reads this value from the current option
      // block into the request's subdirs.
      ob->subdir = 1;
    }
  }
  if (cmd->operandCount > 2) {
    if (parseDestination(w, true, cmd->operands[2]) != 0) return -1;
    // A whole set can go into a directory but not into one file. parseDestination does not catch
    // this, because the empty source holds no wildcard.
    if (wholeSet && !empty(w.dest->ll)) {
      nlPrintMsg(MSG_BAD_DEST, cmd->operands[2]);
      return -1;
    }
  }
  if (!w.newRequest()) return report(RC_NO_MEMORY, s, w.src), -1;
  rc = rmInitRestoreSpec(w.ctx, w.request, w.src, w.dest, RM_KIND_OBJSET);
  w.requestInit = true;
  if (rc != 0) return report(rc, s, w.src), -1;
  BxcFillRestoreSpec(w.request, serverFs);
  if (onServer && !s->sessServerSupports(s, SRVCAP_VERSION35)) {
    PROCESS_ERROR(kLevelTooOld, s, nullptr, nullptr, nullptr, nullptr);
    return -1;
  }
  w.request->noQueryChosen = 1;
  w.request->restoreType = kSetRestoreType;
  copyCut(w.request->objectSetName, sizeof w.request->objectSetName, name);
  w.request->deviceClass = setDeviceClass(cmd->location);
  rc = rmRestoreRequest(w.ctx, w.request, 0);
  // The request is made in two rounds, and the second runs only if the first returned 0. A result
  // from either round is judged by the same tests below.
  if (rc == 0) rc = rmRestoreRequest(w.ctx, w.request, 1);
  if (rc == 2) {
    nlPrintMsg(MSG_NOTHING_FOUND);
    return 0;
  }
  // 126 and 264 were reported object by object already.
  if (rc == 0 || rc == 126 || rc == 264) return 0;
  // The bare 42 is replaced by a code that fits the place searched: 4213 for the server, 4212 for
  // local media. The caller gets the new code too.
  if (rc == kNoSuchSet) {
    rc = onServer ? kSetUnknownServer : kSetUnknownVolume;
    PROCESS_ERROR(rc, s, name, nullptr, nullptr, nullptr);
  } else if (rc == kSetUnreadable) {
    PROCESS_ERROR(rc, s, name, nullptr, nullptr, nullptr);
  } else {
    report(rc, s, w.src);
  }
  if (s->sessFlushEvent) s->sessFlushEvent(s);
  return rc;
}

// Shared by RESTORE and RETRIEVE. RESTORE may restart an earlier restore, honours a point-in-time
// date and can take the no-query path; RETRIEVE always queries first and then processes the list.
int restoreOrRetrieve(sess* s, bool retrieve) {
  if (retrieve && bxcCommand.operandCount < 1) {
    nlPrintMsg(MSG_NO_OPERAND);
    return -1;
  }
  if (verbose(s)) nlPrintMsg(retrieve ? 11152 : 11151);
  Work w;
  w.ctx = rmNewRestoreCtx(s, retrieve ? 1 : 0, cgRestoreStatus, &w.display);
  if (!w.ctx) {
    PROCESS_ERROR(RC_NO_MEMORY, s, nullptr, nullptr, nullptr, nullptr);
    return -1;
  }
  if (sessionWithNode(s, retrieve) != 0) return -1;
  cgInitRestoreStatus(&w.display);
  // Comes before the operand check because a restart needs no operand.
  if (!retrieve && bxcCommand.restartRestore) return restartPath(w, s);
  if (bxcCommand.operandCount < 1) {
    nlPrintMsg(MSG_NO_OPERAND);
    return -1;
  }
  char serverFs[PARSE_PATH_MAX + 1] = "";
  w.src = parseSource(s, serverFs, retrieve ? MSG_FS_UNKNOWN_ARCHIVE : MSG_FS_UNKNOWN_BACKUP);
  if (!w.src) return -1;
  // Objects of another node need an explicit destination; with the source operand alone the
  // command stops here.
  if (fromAnotherNode(s) && bxcCommand.operandCount == 1) {
    nlPrintMsg(MSG_OTHER_NODE);
    return -1;
  }
  if (bxcCommand.operandCount > 1 && parseDestination(w, !retrieve) != 0) return -1;
  // The operand was readable, but its file space has no ID on the server, so there is nothing to
  // query.
  if (w.src->fsID == 0) {
    nlPrintMsg(retrieve ? MSG_FS_UNKNOWN_ARCHIVE : MSG_FS_UNKNOWN_BACKUP, bxcCommand.operands[0]);
    return -1;
  }
  if (!retrieve && bxcCommand.pitDateGiven && !s->sessServerSupports(s, kCapNoQuery)) {
    nlPrintMsg(MSG_PIT_NOT_SUPPORTED);
    return -1;
  }
  if (!w.newRequest()) return report(RC_NO_MEMORY, s, w.src), -1;
  int rc = rmInitRestoreSpec(w.ctx, w.request, w.src, w.dest, retrieve ? RM_KIND_RETRIEVE : RM_KIND_RESTORE);
  w.requestInit = true;
  if (rc != 0) return report(rc, s, w.src), -1;
  BxcFillRestoreSpec(w.request, serverFs);
  // A retrieve without a description should match any. The request was filled from the command
  // just above, so the pattern goes into both.
  if (retrieve && !bxcCommand.descriptionGiven && !bxcCommand.description[0]) {
    std::strcpy(w.request->description, "*");
    std::strcpy(bxcCommand.description, "*");
  }
  rc = rmPrepareRestoreSpec(w.ctx, w.request);
  if (rc != 0) return report(rc, s, w.src), -1;

  if (!retrieve && bxcNoQueryAllowed(s, w.request)) {
    w.request->noQueryChosen = 1;
    rc = nqrNoQryRestore(w.ctx, w.request);
    // Nothing found is a failure for a plain restore, unlike for a backup set, where the same
    // result returns 0.
    if (rc == 2) {
      nlPrintMsg(MSG_NOTHING_FOUND);
      return -1;
    }
    if (rc == 0 || rc == 264) return 0;
    // A folder that could not be made stopped the restore and was named
    // already: no second report, but no success either.
    if (rc == 126) return -1;
    report(rc, s, w.src);
    if (s->sessFlushEvent) s->sessFlushEvent(s);
    return rc;
  }
  if (!retrieve && w.request->pitDateSet) rmSetQueryClass(w.ctx, 255);
  rc = rpQueryRestoreSpec(w.ctx, w.request);
  // Result 2 is let through: the objectsFound test below reports it as nothing found instead of as
  // an error.
  if (rc != 0 && rc != 2) return report(rc, s, w.src), -1;
  if (w.request->objectsFound != 1) {
    nlPrintMsg(MSG_NOTHING_FOUND);
    // An empty result ends a RETRIEVE with 0 and a RESTORE with -1.
    return retrieve ? 0 : -1;
  }
  if (w.request->pick) {
    // A 0 from the pick list ends the command without error. The query is still open then and has
    // to be finished here.
    if (bxcPickRestoreList(w.ctx, serverFs, retrieve ? 1 : 0) == 0) {
      rpFinishRestoreSpec(w.ctx);
      return 0;
    }
    // The session is checked again after the pick list and before data is asked for; if it is
    // gone, the caller gets a code of its own.
    if (!retrieve && checkSession(s, 0) != 0) return BXC_RC_SESSION_LOST;
  }
  if (!w.request->dirsOnly && makeDestinationPath(w, s, retrieve) != 0) return -1;
  rc = rpProcessRestoreList(w.ctx, w.request);
  if (rc != 0) report(rc, s, w.src);
  if (s->sessFlushEvent) s->sessFlushEvent(s);
  return rc;
}

}  // namespace

// Says whether the server may choose the objects by itself. The request must be filled first,
// since allInDir has to be 1: "\docs\*" qualifies, "\docs\*.txt" does not. Inactive or latest
// versions, a pick list and from or to dates need the query; a point-in-time date does not rule
// this path out.
int bxcNoQueryAllowed(sess* s, const rmRestoreSpec* r) {
  return s->sessServerSupports(s, kCapNoQuery) && !r->inactive && !r->latest && !r->pick && !r->fromDateSet &&
         !r->toDateSet && r->allInDir == 1 && !(r->srcSpec && r->srcSpec->tsaType == kTsaTypeNoNqr) &&
         !testFlags[TF_DISABLENQR].on && r->volInformation == 0;
}

// Copies the command's options into a request. Call it after rmInitRestoreSpec, as it examines
// srcSpec, and before the request is prepared or sent. SUBDIR, REPLACE and the message mode come
// from the current option block, not from the session's.
void BxcFillRestoreSpec(rmRestoreSpec* r, const char* serverFsName) {
  const bxcCommandRec& c = bxcCommand;
  const optionBlock* ob = optGetCurrentOptionBlock();
  r->subdirs = ob && ob->subdir == 1;
  r->volInformation = c.volInformation;
  r->pick = c.pick;
  r->latest = c.latest;
  r->inactive = c.inactive;
  r->detail = c.detail;
  r->filesOnly = c.filesOnly;
  r->dirsOnly = c.dirsOnly;
  r->ifNewer = c.ifNewer;
  r->allOnOff = (uint8_t)c.traceMode;
  r->restarted = c.restartRestore;
  r->fromDateSet = c.fromDateGiven;
  r->fromDate = c.fromDate;
  r->toDateSet = c.toDateGiven;
  r->toDate = c.toDate;
  r->pitDateSet = c.pitDateGiven;
  r->pitDate = c.pitDate;
  r->preservePath = (uint32_t)c.ppMode;
  copyCut(r->serverFsName, sizeof r->serverFsName, serverFsName);
  // Empty command fields are skipped here and for the description, so the request keeps what it
  // had.
  if (c.volumeName[0]) copyCut(r->secondOption, sizeof r->secondOption, c.volumeName);
  if (c.description[0]) copyCut(r->description, 255, c.description);
  fileSpec* src = r->srcSpec;
  if (src) {
    // A source with neither path nor name means the whole file space.
    if (empty(src->hl) && empty(src->ll)) r->wholeFs = r->allInDir = r->hasWildcard = 1;
    const bool wild = hasWildcard(fmGetFullPath(src));
    r->hasWildcard = wild;
    const char* ll = src->ll ? src->ll : "";
    // Only a last part of exactly the delimiter and "*" selects everything in the directory: "\*"
    // sets allInDir, while "\*.txt" counts just as a wildcard.
    if (wild && ll[0] == src->delimiter && std::strcmp(ll + 1, "*") == 0) r->allInDir = 1;
  }
  r->replace = ob ? (uint8_t)ob->replace : 0;
  // REPLACE value 2 becomes mode 1 and 4 becomes mode 2; all others, and a missing option block,
  // give 0.
  r->replaceMode = r->replace == 2 ? 1 : r->replace == 4 ? 2 : 0;
  r->msgMode = ob && ob->msgMode == 4 ? 1 : 2;
}

// Prompts until the user cancels, which returns 101, or gives a valid number. On success *entry
// points to an entry obtained from the list, so the list has to outlive its use. With a null list
// the count is 0 and cancelling is the only way out.
int BxcChooseRestartEntry(rList* list, rListEntry** entry, int mode) {
  BxcListRestartable(list);
  const int count = list ? list->rlCount(list) : 0;
  for (;;) {
    nlPrintMsg(mode == 0 ? 11327 : 11328, count);
    fflush(stdout);
    const int a = bxcPromptChoice(mode == 0 ? 11327 : 11328);
    if (a == 1 || a == 101) {
      nlPrintMsg(MSG_CANCELLED);
      return 101;
    }
    // A number n answers -n.
    const int n = -a;
    // With 5 entries, typing 3 arrives as -3, n is 3 and the entry at index 2 is taken. Typing 6
    // fails the range test, prints a message and prompts again.
    if (n >= 1 && n <= count) {
      *entry = list->rlGetEntry(list, n - 1);
      return *entry ? 0 : -1;
    }
    nlPrintMsg(1511);
  }
}

int BxcRestore(sess* session) { return restoreOrRetrieve(session, false); }
int BxcRestoreBackupSet(sess* session) { return restoreBackupSet(session); }
int BxcRetrieve(sess* session) { return restoreOrRetrieve(session, true); }

// Sends RESTORE to its driver by subcode. The named cases are settled first, then the range of
// system objects, and what is left is an ordinary file restore.
int BxcRestoreCmd(sess* session) {
  const uint32_t sub = bxcCommand.subCode;
  switch (sub) {
    case BXC_SUB_IMAGE:
      return BxcRestoreImage(session);
    case BXC_SUB_BACKUPSET:
      return BxcRestoreBackupSet(session);
    case BXC_SUB_NDS:
    case BXC_SUB_BINDERY:
    case BXC_SUB_SERVERSPECIFICINFO:
      std::fputs("This RESTORE object not yet implemented\n", stdout);
      return 0;
    case BXC_SUB_TSA:
      return 0;
    default:
      break;
  }
  // Relies on the system object subcodes lying in one unbroken range between these two constants.
  if (sub >= BXC_SUB_COMPLUSDB && sub <= BXC_SUB_RSM) return BxcRestoreSystemObject(session, sub);
  // This check answers on stderr with 1, before BxcRestore could reach its restart path. A restart
  // without operands therefore has to call BxcRestore directly, as BxcRestartCmd does.
  if (bxcCommand.operandCount < 1) {
    nlFPrintMsg(stderr, MSG_NO_OPERAND);
    return 1;
  }
  return BxcRestore(session);
}

// Finds archived objects as a retrieve would, then deletes them instead of fetching them. The
// order is session, permission, query, optional pick list, confirmation, deletion; nothing is
// deleted before the user has agreed or noPrompt is set.
int BxcDeleteArchive(sess* s) {
  if (bxcCommand.operandCount < 1) {
    nlPrintMsg(MSG_NO_OPERAND);
    return -1;
  }
  int rc = checkSession(s, 1);
  if (rc != 0) {
    PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
    return -1;
  }
  // The server's answer is held in the session, so this can be read only after the session check
  // has succeeded.
  if (s->sessGetUChar(s, SA_RESP13) == kArchiveDeleteDenied) {
    nlPrintMsg(MSG_NO_ARCHIVE_DELETE);
    return -1;
  }
  Work w;
  cgInitRestoreStatus(&w.display);
  w.ctx = rmNewRestoreCtx(s, 1, cgRestoreStatus, &w.display);
  if (!w.ctx) {
    PROCESS_ERROR(RC_NO_MEMORY, s, nullptr, nullptr, nullptr, nullptr);
    return -1;
  }
  char serverFs[PARSE_PATH_MAX + 1] = "";
  w.src = parseRestOperand(bxcCommand.operands[0], bxcCommand.fromNode, serverFs, bxcCommand.fsTable, s);
  if (!w.src) {
    nlPrintMsg(serverLacksFs(serverFs) ? MSG_FS_UNKNOWN_ARCHIVE : MSG_BAD_SOURCE, bxcCommand.operands[0]);
    return -1;
  }
  if (w.src->fsID == 0) {
    nlPrintMsg(MSG_FS_UNKNOWN_ARCHIVE, fmGetFullPath(w.src));
    return -1;
  }
  if (!w.newRequest()) return report(RC_NO_MEMORY, s, w.src), -1;
  rc = rmInitRestoreSpec(w.ctx, w.request, w.src, nullptr, RM_KIND_DELARCHIVE);
  w.requestInit = true;
  if (rc != 0) return report(rc, s, w.src), -1;
  BxcFillRestoreSpec(w.request, serverFs);
  // Without a description the request matches any. Unlike RETRIEVE, this leaves the command record
  // unchanged.
  if (!bxcCommand.descriptionGiven && !bxcCommand.description[0]) std::strcpy(w.request->description, "*");
  rc = rmPrepareRestoreSpec(w.ctx, w.request);
  // The query runs only on a prepared request. A 2 from either step is not reported as an error
  // but left to the objectsFound test.
  if (rc == 0) rc = rpQueryRestoreSpec(w.ctx, w.request);
  if (rc != 0 && rc != 2) return report(rc, s, w.src), -1;
  if (w.request->objectsFound != 1) {
    nlPrintMsg(MSG_NOTHING_FOUND);
    return -1;
  }
  if (w.request->pick && bxcPickRestoreList(w.ctx, serverFs, 2) == 0) {
    rpFinishRestoreSpec(w.ctx);
    return 0;
  }
  if (!bxcCommand.noPrompt) {
    nlPrintMsg(MSG_CONFIRM_DELETE);
    fflush(stdout);
    // Anything but a clear yes cancels. The open query is finished first, and the command returns
    // 0 because the user's refusal is not an error.
    if (bxcAskYesNo() != 1) {
      rpFinishRestoreSpec(w.ctx);
      nlPrintMsg(MSG_CANCELLED);
      return 0;
    }
  }
  rc = rpDeleteArchiveEntries(w.ctx, w.request);
  char what[NL_OUTBUF_SIZE];
  // Message 11154 supplies the text that is inserted into the success or failure message below.
  nlGetMsgBody(what, 11154);
  if (rc == 0) {
    nlPrintMsg(11160, what);
  } else {
    nlPrintMsg(11161, what);
    report(rc, s, w.src);
  }
  return rc;
}

// An unknown subcode returns 1 without a message.
int BxcDeleteCmd(sess* s) {
  if (bxcCommand.subCode == BXC_SUB_ARCHIVE) return BxcDeleteArchive(s);
  if (bxcCommand.subCode == BXC_SUB_FILESPACE) return BxcDeleteFilespace(s);
  if (bxcCommand.subCode == BXC_SUB_ACCESS) return BxcAccessRules(1);
  return 1;
}

int BxcRestartCmd(sess* s) {
  if (bxcCommand.subCode == BXC_SUB_RESTORE) {
    // It runs as a RESTORE, with RESTORE's listings.
    bxcCommand.restartRestore = 1;
    bxcCommand.cmdCode = BXC_CMD_RESTORE;
    // Goes straight to BxcRestore, because BxcRestoreCmd would refuse a command without operands.
    // The restartRestore flag set above makes the driver take the restart path, and it stays set
    // in the record afterwards.
    return BxcRestore(s);
  }
  return 1;
}
