// Hands the file subsystem to the layers below that call up into it: the
// engine start, the operand parsers, the system-object check and the
// operating-system layer's cluster questions.
#include <cstring>
#include "ctobj.h"
#include "fioattr.h"
#include "engseams.h"
#include "fiosubsys.h"
#include "fsinfo.h"
#include "fsparse.h"
#include "fspec.h"
#include "fspecseam.h"
#include "optvalues.h"
#include "osinfo.h"
#include "srvattr.h"
#include "sess.h"
#include "sysobjseam.h"

namespace {

// GetCurrentDirectoryA returns the length without the terminator on success, but the size it
// needs, terminator included, when the buffer is too short. So n >= size means failure: for
// C:\work (7 characters) a size of 8 gives n = 7 and passes, while a size of 7 gives n = 8, and
// the caller gets an empty buffer and -1.
int currentDir(char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  DWORD n = GetCurrentDirectoryA((DWORD)size, buf);
  if (n == 0 || n >= size) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

nameParseRecord* newRecord(const char* text) { return fmNewParseRecord(text); }
void deleteRecord(nameParseRecord* rec) { fmDeleteParseRecord(rec); }
int parseFileSpec(const char* path, char* fsOut, size_t fsSize, char* restOut, size_t restSize,
                  nameParseRecord* rec) {
  return psParseFileSpec(path, fsOut, fsSize, restOut, restSize, rec);
}
// Without a record the answer is a backslash, so callers get a usable separator before anything is
// parsed.
char recordDelimiter(const nameParseRecord* rec) { return rec ? rec->delimiter : '\\'; }
// Every record of this platform holds local Windows names.
int recordForm(const nameParseRecord*) { return FM_NAME_WINDOWS; }
int recordNeedsTypedCase(const nameParseRecord*) { return 0; }

// Gives 109 for a missing argument and 102 when one of the text setters fails. The texts go first,
// so after a 102 the delimiters, the drive letter and the flags of the spec are still the old
// ones, though the volume may already be replaced.
int specTakeRecord(fileSpec* spec, const nameParseRecord* rec) {
  if (!spec || !rec) return 109;
  // The share stands in when the record has no volume or an empty one: volume "" with share "c$"
  // stores "c$" as the volume.
  const char* volume = rec->volume && *rec->volume ? rec->volume : rec->share;
  if (fmSetVolume(spec, volume) || fmSetServerName(spec, rec->server)) return 102;
  fmSetDelimiter(spec, rec->delimiter);
  fmSetDriveDelimiter(spec, rec->driveDelimiter);
  fmSetDriveLetter(spec, rec->driveLetter);
  spec->isUNC = rec->isUNC;
  spec->isLocal = rec->isLocal;
  spec->isVolMount = rec->isVolMount;
  spec->parseFlag = rec->parseFlag;
  spec->tsaType = rec->tsaType;
  spec->nameType = FM_NAME_WINDOWS;
  return 0;
}

// The record is optional: without one only the three names change. The setters run left to right
// and stop at the first failure, so a 102 can leave the file space replaced beside an old hl or
// ll.
int specStoreNames(fileSpec* spec, const char* fs, const char* hl, const char* ll, const nameParseRecord* rec) {
  if (!spec) return 109;
  if (fmSetFs(spec, fs) || fmSetHl(spec, hl) || fmSetLl(spec, ll)) return 102;
  if (rec) {
    fmSetDriveLetter(spec, rec->driveLetter);
    spec->isUNC = rec->isUNC;
    spec->isLocal = rec->isLocal;
    spec->isVolMount = rec->isVolMount;
  }
  return 0;
}

char specDelimiter(const fileSpec* spec) { return spec ? spec->delimiter : '\\'; }
char specEscape(const fileSpec* spec) { return spec ? spec->escapeChar : 0; }
int specForm(const fileSpec* spec) { return spec ? spec->nameType : 0; }

// Copies only how names are written (delimiters, name type, escape character and the like). The
// names and the drive letter of dst stay as they are.
int specTakeSourceForm(fileSpec* dst, const fileSpec* src) {
  if (!dst || !src) return 109;
  fmSetDelimiter(dst, src->delimiter);
  fmSetServerDelimiter(dst, src->serverDelimiter);
  fmSetDriveDelimiter(dst, src->driveDelimiter);
  dst->nameType = src->nameType;
  dst->tsaType = src->tsaType;
  dst->dottedNames = src->dottedNames;
  dst->escapeChar = src->escapeChar;
  return 0;
}

int specMarkDestination(fileSpec* dst, const fileSpec* src) {
  if (!dst || !src) return 109;
  dst->restoreMode = src->restoreMode;
  dst->objectFlags = src->objectFlags;
  dst->destFlag = 1;
  return 0;
}

void specSetFsId(fileSpec* spec, uint32_t fsId) { fmSetFsID(spec, fsId); }
void dumpFileSpec(const fileSpec* spec) { fmDumpFileSpec(spec); }

// 0 stands for both a missing argument and a file space the server table does not hold, so a
// caller can't tell them apart.
uint32_t serverFsId(ctObject* t, const char* fsName) {
  if (!t || !t->srv || !fsName) return 0;
  serverFsEntry* e = t->srv->ctSrvFind(t, 0, fsName);
  return e ? e->fsID : 0;
}

// Returns 1 for a cluster member, 0 otherwise. The name is emptied first, so a machine outside a
// cluster leaves "" and not old text. A null name or a zero size is allowed when only the
// membership matters.
int clusterInfo(char* name, size_t size) {
  if (name && size) name[0] = '\0';
  if (!fioIsClusterMember()) return 0;
  fioGetClusterName(name, size);
  return 1;
}

// CLUSTERNODE: 0 when the cluster mode could be switched as asked.
int setClusterNodeMode(int value) {
  // The option is stored even when the switch is refused: value 1 outside a cluster leaves the
  // option at 1, the mode at 0 and returns 1. Inside a cluster any nonzero value sets the mode to
  // 1.
  fioSetClusterNodeOpt(value);
  if (value && !fioIsClusterMember()) {
    fioSetClusterNodeMode(0);
    return 1;
  }
  fioSetClusterNodeMode(value ? 1 : 0);
  return 0;
}

int osClusterName(char* name, size_t size) { return clusterInfo(name, size); }
int osClusterDisk(char letter) { return fioIsClusterDisk(letter); }

// A missing session, or one without the query function, counts as supporting nothing.
int serverSupports(sess* s, int bit) {
  return s && s->sessServerSupports ? s->sessServerSupports(s, bit) : 0;
}

// The entries are matched to the members of fspecSeamOps by position, so their order must follow
// that structure. Two neighbours of the same signature could be swapped without an error from the
// compiler.
constexpr fspecSeamOps kFspecOps = {
    currentDir,     newRecord,      deleteRecord,   parseFileSpec,       psParseRestOperand,
    recordDelimiter, recordForm,    recordNeedsTypedCase, fmNewFileSpec, fmDeleteFileSpec,
    specTakeRecord, specStoreNames, specDelimiter,  specEscape,          specForm,
    specTakeSourceForm, specMarkDestination, specSetFsId, dumpFileSpec, serverFsId,
};

// DOMAIN ALL-LOCAL: the file spaces the local table's load finds, by the
// filter of the backup drivers (local fixed disks).
int forEachLocalFs(optionObject* obj, int (*add)(optionObject* obj, const char* fsName)) {
  // The walk uses a client object of its own, destroyed after a failed load as well as after a
  // full walk.
  ctObject* t = ctCliCreate();
  if (!t) return RC_NO_MEMORY;
  int rc = t->cli->ctCliLoad(t, FS_FILTER_FIXED);
  // A failed load starts the loop with a null entry, so add is not called. A nonzero result from
  // add ends the walk and is returned; the step to the next entry still runs once before the
  // condition sees it.
  for (localFsEntry* e = rc == 0 ? t->cli->ctCliNext(t, nullptr, FS_FILTER_FIXED) : nullptr; e && rc == 0;
       e = t->cli->ctCliNext(t, e, FS_FILTER_FIXED))
    rc = add(obj, t->cli->ctCliGetFsName(t, e));
  ctCliDestroy(t);
  return rc;
}

// This and the three text accessors below accept a null spec. The texts come back as "" and not
// null, so the verb code can use them without a check.
uint32_t verbFsId(const fileSpec* spec) { return spec ? spec->fsID : 0; }
const char* verbFs(const fileSpec* spec) { return spec && spec->fs ? spec->fs : ""; }
const char* verbHl(const fileSpec* spec) { return spec && spec->hl ? spec->hl : ""; }
const char* verbLl(const fileSpec* spec) { return spec && spec->ll ? spec->ll : ""; }

constexpr fspecVerbOps kVerbOps = {
    verbFsId, verbFs, verbHl, verbLl, fmIsDirTypeName, fmApplyCaseMask, transSrvAttribDep, buildSrvAttribDep,
};

}  // namespace

// Must run before the engine start, which checks for these entries. The two operation tables are
// handed over by address, which works because they have static storage.
void fioInstallSeams() {
  engSeams* s = engGetSeams();
  s->fioLockCreate = fioLockCreate;
  s->fioLockDestroy = fioLockDestroy;
  s->fioSubSysInit = fioSubSysInit;
  s->fioSubSysPostOptions = fioSubSysPostOptions;
  s->fioSubSysFreeLibs = fioSubSysFreeLibs;
  s->fioClusterInfo = clusterInfo;
  s->fioSetClusterNodeMode = setClusterNodeMode;
  fspecSeamInstall(&kFspecOps);
  fspecVerbSeamInstall(&kVerbOps);
  sysObjSeamInstall(serverSupports, fioIsSysObjAvailable, fioIsClusterNodeMode);
  psSetClusterHooks(osClusterName, osClusterDisk);
  optGetValueSeams()->forEachLocalFs = forEachLocalFs;
}
