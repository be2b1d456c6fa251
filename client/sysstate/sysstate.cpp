/*
 * Prepares the Windows system objects for backup and restore, turning an object code into a staged
 * export, a file specification or a list of scan kinds for the engine. The work of each object
 * sits behind a table of function pointers shared under a lock, and an operation runs on its own
 * copy of that table. In a backup, psPrepareObjectForBackup fills the specification, and the scan
 * functions or psPrepareObjectForSend then supply the data. In a restore,
 * psHandleRestoreSystemObjects finds the source, psSetSysObjDestFileSpec names the target of an
 * entry, and psFinishSystemObjectRestore brings staged registry files and databases into use once
 * the files are back.
 */
#include "sysstate.h"
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include "bxmem.h"
#include "clusdb.h"
#include "clusinfo.h"
#include "certsrv.h"
#include "ctobj.h"
#include "errlog.h"
#include "evlog.h"
#include "evtlog.h"
#include "fileprim.h"
#include "fiosubsys.h"
#include "fmt.h"
#include "frs.h"
#include "fsinfo.h"
#include "fspec.h"
#include "nlcat.h"
#include "ntds.h"
#include "mechs.h"
#include "ntreg.h"
#include "osinfo.h"
#include "reg95.h"
#include "parse.h"
#include "regutil.h"
#include "rsmdb.h"
#include "sdb.h"
#include "sysfiles.h"
#include "sysobjseam.h"
#include "trace.h"
#include "win32rc.h"

namespace {

// ---- back ends of the other objects ----

// Active Directory, the certificate server, FRS and SYSVOL are built here:
// a table without them gets these.
int sysvolOf(void* record, int restore) {
  char dir[FRS_ANSI_DIR_SIZE] = {};
  // The flag decides what record points to: a psBackupSpec for 0, a psRestoreRequest otherwise. A
  // caller that mixes them up gets a wrong cast, not an error.
  if (!restore) return processSysvol(&static_cast<psBackupSpec*>(record)->fileSpec, dir, 1);
  auto* r = static_cast<psRestoreRequest*>(record);
  frsRecord* attached = nullptr;
  const int rc = processSysvol(&r->srcSpec, dir, 0, &attached);
  // The record is handed over only on success. psSetSysObjDestFileSpec later passes it on to each
  // destination as systemObjectSpec.
  if (rc == 0) r->privRecord = attached;
  return rc;
}
// The table passes untyped pointers, and these adapters give them their type back: a fileSpec for
// the backup entries, a psRestoreRequest for the restore entries.
int ntdsBackupOf(void* object) { return ntdsPrepareForBackup(static_cast<fileSpec*>(object)); }
int ntdsAttribOf(void* object, fioAttrib* a) { return NtdsSetAttrib(static_cast<fileSpec*>(object), a); }
int ntdsRestoreOf(void* request) { return ntdsPrepareForRestore(static_cast<psRestoreRequest*>(request)); }
int ntdsDestOf(psRestoreRequest* r, const char* hl, const char* ll, fileSpec* d, fioAttrib* a) {
  return psSetNtdsDestFileSpec(r, hl, ll, d, a);
}
int certBackupOf(void* object) { return certSrvPrepareForBackup(static_cast<fileSpec*>(object)); }
int certRestoreOf(void* request) { return certSrvPrepareForRestore(static_cast<psRestoreRequest*>(request)); }
int certDestOf(psRestoreRequest* r, const char* hl, const char* ll, fileSpec* d, fioAttrib* a) {
  return certSrvMakeLogicalGroupPath(r, hl, ll, d, a);
}
int sysvolDestOf(psRestoreRequest* r, const char* hl, const char* ll, fileSpec* d, fioAttrib*) {
  return frsSysvolDestFileSpec(r, hl, ll, d);
}
// The scan adapters give all three objects the same signature. FRS has a single kind and drops the
// argument; closing needs the handle alone.
void* ntdsBeginOf(int kind) { return ntdsBeginScan(kind); }
int ntdsNextOf(void* h, void* e, int kind) { return GetNextNTDSFile(h, static_cast<psSysObjScanEntry*>(e), kind); }
void ntdsEndOf(void* h, int) { ntdsEndScan(h); }
void* frsBeginOf(int) { return frsBeginScan(); }
int frsNextOf(void* h, void* e, int) { return GetNextFrsFile(h, static_cast<psSysObjScanEntry*>(e)); }
void frsEndOf(void* h, int) { EndFrsFileScan(h); }
void* certBeginOf(int kind) { return certSrvBeginScan(kind); }
int certNextOf(void* h, void* e, int kind) { return GetNextCertSrvFile(h, static_cast<psSysObjScanEntry*>(e), kind); }
void certEndOf(void* h, int) { certSrvEndScan(h); }

// Works on a copy and fills only the empty fields, so an installed table can replace single
// functions. It also means that leaving one of these fields null does not switch the object off.
psObjectBackends withDirectoryObjects(psObjectBackends b) {
#define DEFAULT(field, fn) \
  if (!b.field) b.field = fn;
  DEFAULT(processFrs, processFrs)
  DEFAULT(processSysvol, sysvolOf)
  DEFAULT(frsDestroy, NtFrsDestroy)
  DEFAULT(sysvolDestFileSpec, sysvolDestOf)
  DEFAULT(ntdsPrepareForBackup, ntdsBackupOf)
  DEFAULT(ntdsSetAttrib, ntdsAttribOf)
  DEFAULT(ntdsCleanup, psNtdsCleanup)
  DEFAULT(ntdsPrepareForRestore, ntdsRestoreOf)
  DEFAULT(ntdsCleanupForRestore, ntdsCleanupForRestore)
  DEFAULT(ntdsDestFileSpec, ntdsDestOf)
  DEFAULT(certSrvPrepareForBackup, certBackupOf)
  DEFAULT(certSrvCleanupForBackup, certSrvCleanupForBackup)
  DEFAULT(certSrvPrepareForRestore, certRestoreOf)
  DEFAULT(certSrvCleanupForRestore, certSrvCleanupForRestore)
  DEFAULT(certSrvDestFileSpec, certDestOf)
  DEFAULT(ntdsBeginScan, ntdsBeginOf)
  DEFAULT(ntdsNextScan, ntdsNextOf)
  DEFAULT(ntdsEndScan, ntdsEndOf)
  DEFAULT(frsBeginScan, frsBeginOf)
  DEFAULT(frsNextScan, frsNextOf)
  DEFAULT(frsEndScan, frsEndOf)
  DEFAULT(certSrvBeginScan, certBeginOf)
  DEFAULT(certSrvNextScan, certNextOf)
  DEFAULT(certSrvEndScan, certEndOf)
#undef DEFAULT
  return b;
}


// The Windows 95/98 registry as the table calls it.
int mk95Dirs(int, const char* stagingRoot, const char* registryRoot, char** computerRoot, char** machineDir,
             char** usersDir, char** curUserDir) {
  // The mode is dropped: backup and restore get the same directories on these systems.
  return mk95RegistryDirPath(stagingRoot, registryRoot, computerRoot, machineDir, usersDir, curUserDir);
}
int backup95Keys(uint32_t mask, const char* machineDir, const char* usersDir, const char* curUserDir) {
  // The list of staged files lives only for this call. Its entries are freed whatever the result,
  // and just the return code goes back.
  ntRegFileList staged;
  staged.reserve(14);
  int rc = Backup95RegistryKey(mask, machineDir, usersDir, curUserDir, &staged, nullptr, nullptr);
  ntRegFreeList(&staged);
  return rc;
}
// Non-zero is success here, the reverse of the table's return codes: psRestoreRegistryKey reports
// 4324 when it gets 0.
int restore95Key(void* root, const char* key, const char* source, const char* save) {
  return reg95::replaceRegistryKey(static_cast<HKEY>(root), key, source, save);
}

// The event logs and the Windows 95/98 registry are built here too: a table
// without them gets these.
psObjectBackends withBuiltIns(psObjectBackends b) {
  if (!b.stageEventLogs) b.stageEventLogs = stageEventLogs;
  if (!b.parseEventLogArgs) b.parseEventLogArgs = parseEventLogRestoreArgs;
  if (!b.mkEventLogDir) b.mkEventLogDir = evLogMkDir;
  if (!b.mk95DirPath) b.mk95DirPath = mk95Dirs;
  if (!b.backup95Key) b.backup95Key = backup95Keys;
  if (!b.backup95Registry) b.backup95Registry = Backup95Registry;
  if (!b.restore95Key) b.restore95Key = restore95Key;
  if (!b.currentUser95FileName) b.currentUser95FileName = getUserFileName;
  return withDirectoryObjects(b);
}

// The scans by kind: 1 to 5 the protected system files.
void* builtBeginScan(int kind) { return kind >= 1 && kind <= 5 ? sysFilesScanBegin(kind) : nullptr; }
// The dispatch's entries are scan entries for every kind; these files
// fill the name.
int builtNextScan(void* handle, void* entry, int kind) {
  // The entry is tested here because taking objName from a null pointer would already be invalid.
  // The name field receives the group byte followed by the path.
  if (kind < 1 || kind > 5 || !entry) return 0;
  return sysFilesScanNext(handle, static_cast<psSysObjScanEntry*>(entry)->objName, kind);
}
void builtEndScan(void* handle, int kind) {
  if (kind >= 1 && kind <= 5) sysFilesScanEnd(handle, kind);
}

// The objects whose work is built in this layer; the other entries stay
// empty until theirs are.
psObjectBackends builtBackends() {
  // Zeroing the table first matters, because withBuiltIns and callOr both tell a missing function
  // by its null pointer.
  psObjectBackends b{};
  b.rsmAvailable = rsmIsAvailable;
  b.backupRsmDb = NTBackupRsmDB;
  b.restoreRsmDb = NTRestoreRsmDB;
  b.processClusterDb = [](psBackupSpec* spec) { return processClusterDB(spec ? spec->fileSpec : nullptr); };
  b.clusterServiceRunning = [] { return clusIsServiceRunning() ? 1 : 0; };
  b.restoreClusterDb = processRestoreClusDB;
  b.showClusterDiskMap = [] {
    clusPrintDiskMap();
    return 0;
  };
  b.processComPlusDb = [](psBackupSpec* spec) { return processComPlusDB(spec ? spec->fileSpec : nullptr); };
  b.restoreComPlusDb = processRestoreCOMPDB;
  b.beginScan = builtBeginScan;
  b.nextScan = builtNextScan;
  b.endScan = builtEndScan;
  return withBuiltIns(b);
}

// Guards gBack while it is copied or replaced. It is not held while a back end runs, so a back end
// may call into this layer again without blocking on it.
std::mutex gBackM;
psObjectBackends gBack = builtBackends();

// Answers PS_RC_NOT_BUILT for an empty entry instead of calling through null. Arguments are taken
// by value, so results can only come back through pointers.
template <class F, class... A>
int callOr(F fn, A... a) {
  return fn ? fn(a...) : PS_RC_NOT_BUILT;
}

// Returns a snapshot, so an operation that calls several entries sees one consistent table even if
// another is installed meanwhile.
psObjectBackends backends() {
  std::lock_guard<std::mutex> g(gBackM);
  return gBack;
}

int sendPhase(psStatusFn cb, void* userData, uint32_t phase, uint32_t code) {
  // The record lives on the stack, so it is valid only during the callback. Without a callback the
  // answer is PS_GO_ON, which lets the operation run unattended.
  uint32_t record[4] = {1, 0, phase, code};
  return cb ? cb(PS_STATUS_SYSOBJ, record, userData) : PS_GO_ON;
}

// The option fields this layer reads, through the OS layer's view.
bool optionOn(int32_t* osOptView::*field) {
  // The view holds pointers to the option values. A failed view, a null field pointer and a zero
  // value all read as off.
  osOptView v{};
  return psGetOsOptView(&v) && v.*field && *(v.*field) != 0;
}

// Both options must be on, running as a service and event logging; otherwise the outcome goes only
// to the caller.
void reportIfService(const char* failed, const char* done, int rc) {
  if (!optionOn(&osOptView::bRunAsService) || !optionOn(&osOptView::bEventLogging)) return;
  if (rc != 0) psReportEvent(failed, PS_EVENT_CLASS_ERROR);
  else psReportEvent(done, PS_EVENT_CLASS_INFO);
}

// Takes the pointer by reference and clears it, so freeing twice does no harm and a path that was
// never filled may be passed.
void freeText(char*& p) {
  if (p) BXM_FREE(p);
  p = nullptr;
}


// The drive is kept apart from the high-level name in a file specification, so "C:\WINNT\system32"
// becomes "\WINNT\system32". Without OS information the result is empty.
std::string systemDirWithoutDrive() {
  psOsInfo* os = psGetOsInfo();
  std::string dir = os ? os->systemDir : "";
  if (dir.size() >= 2 && dir[1] == ':') dir = dir.substr(2);
  return dir;
}

std::string systemDir() {
  psOsInfo* os = psGetOsInfo();
  return os ? os->systemDir : "";
}

void noHook(const char*, const char*, const char*, int, void*) {}

// Sets the three option words that whole sets need.
void wholeSet(psRestoreRequest* r) { r->hasWildcard = r->allInDir = r->subdirs = 1; }

}  // namespace

// Each object's own install runs first; then the tests tell the file layer whether the object is
// present on this machine.
void psInstallDirectoryObjects() {
  ntdsInstall();
  certSrvInstall();
  frsInstall();
  fioSetSysObjTest(SYSOBJ_FRS, isFrsAvailable);
  fioSetSysObjTest(SYSOBJ_SYSVOL, isSysvolAvailable);
  fioSetSysObjTest(SYSOBJ_CERTSRV, isCertSrvAvailable);
  fioSetSysObjTest(SYSOBJ_NTDS, isNtdsAvailable);
}

// Null takes a registration away. Copiers and mechanisms are keyed by the FM_SYSOBJ constants and
// the availability tests by the SYSOBJ ones, so the loops cannot share one list.
void psRemoveDirectoryObjects() {
  for (int32_t type : {FM_SYSOBJ_NTDS, FM_SYSOBJ_SYSVOL, FM_SYSOBJ_FRS, FM_SYSOBJ_CERTSRV})
    fmSetSysObjCopier(type, nullptr);
  fioSetSysObjMechanism(FM_SYSOBJ_NTDS, nullptr);
  fioSetSysObjMechanism(FM_SYSOBJ_CERTSRV, nullptr);
  for (int n : {SYSOBJ_FRS, SYSOBJ_SYSVOL, SYSOBJ_CERTSRV, SYSOBJ_NTDS}) fioSetSysObjTest(n, nullptr);
}

// The given table is copied, so the caller need not keep it. Gaps are filled from withBuiltIns
// only: entries that builtBackends alone sets, such as beginScan or restoreRsmDb, stay empty in a
// given table, and null brings the whole built-in table back.
void psInstallObjectBackends(const psObjectBackends* b) {
  std::lock_guard<std::mutex> g(gBackM);
  gBack = b ? withBuiltIns(*b) : builtBackends();
}

const psObjectBackends* psBackends() {
  // One copy per thread: the pointer stays usable without the lock, but the next call on the same
  // thread overwrites what it points to.
  static thread_local psObjectBackends copy;
  copy = backends();
  return &copy;
}

char psSystemDriveLetter() {
  // Falls back to C when the system drive is unknown, so callers get a usable capital letter in
  // every case.
  char d = psGetSystemDrive();
  return d ? (char)toupper((unsigned char)d) : 'C';
}

void psStagingRoot(char* out, size_t size) {
  const char* root = psIsWinNT() ? PS_STAGING_ROOT_NT : psIsWin98() ? PS_STAGING_ROOT_98 : PS_STAGING_ROOT_95;
  snprintf(out, size, "%s", root);
  // The constant's first character is a placeholder for the drive and is replaced by the real
  // system drive. The size test comes first because with size 0 nothing was written to out.
  if (size > 0 && out[0]) out[0] = psSystemDriveLetter();
}

// Gives the bit that stands for an object in the restored mask of psFinishSystemObjectRestore. The
// two numberings do not run in step (0x20 gives 0x8000000, but 0x200 gives 0x80000), so the values
// must be listed. A code without a bit gives 0, which triggers no final step.
uint32_t psRestoredBit(uint32_t code) {
  switch (code) {
    case 0x20: return 0x8000000;
    case 0x40: return 0x4000000;
    case 0x80: return 0x1000000;
    case 0x100: return 0x800000;
    case 0x200: return 0x80000;
    case 0x1000: return 0x200000;
    case 0x2000: return 0x400000;
    case 0x4000: return 0x40000;
    case 0x8000: return 0x100000;
    case 0x10000: return 0x20000;
    default: return 0;
  }
}

// ---- backup ----

int psPrepareSystemDriveForBackup(psStatusFn, void*) {
  // On a cluster node nothing is staged here, and that counts as success.
  if (optionOn(&osOptView::bClusterNode) || sysObjSeamClusterNode()) return 0;
  const psObjectBackends b = backends();
  char root[32];
  psStagingRoot(root, sizeof root);
  // The two results are kept apart so that a failed registry copy does not stop the RSM export.
  int regRc = 0, rsmRc = 0;
  if (psIsWinNT()) {
    char *computerRoot = nullptr, *machine = nullptr, *users = nullptr, *cur = nullptr;
    if (NTmkRegistryDirPath(NTREG_MODE_BACKUP, root, PS_REGISTRY_ROOT, &computerRoot, &machine, &users, &cur) != 0) {
      regRc = 265;
    } else {
      ntRegFileList staged;
      if (NTBackupRegistryKey(NTREG_ALL, machine, users, cur, &staged, noHook, nullptr) != 0) regRc = 265;
      reportIfService("Registry Backup failed.", "Registry Backup Successful.", regRc);
      ntRegFreeList(&staged);
    }
    // Runs after success and failure alike, since the call may have filled some of the paths
    // before it failed.
    freeText(computerRoot), freeText(machine), freeText(users), freeText(cur);
    if (psIsNT5() && b.rsmAvailable && b.rsmAvailable()) {
      rsmRc = callOr(b.backupRsmDb);
      // A back end may answer PS_GO_ON for success. It is turned into 0 before the report, which
      // takes any other value as a failure.
      if (rsmRc == PS_GO_ON) rsmRc = 0;
      reportIfService("Backup RSM Database failed.", "Exporting RSM Database successful.", rsmRc);
    }
  } else {
    char *computerRoot = nullptr, *machine = nullptr, *users = nullptr, *cur = nullptr;
    // The key mask 510 is 504 plus 6, the values psRestoreRegistryKey reads as the whole machine
    // directory and the whole users directory, so both are staged.
    if (callOr(b.mk95DirPath, NTREG_MODE_BACKUP, (const char*)root, (const char*)PS_REGISTRY_ROOT, &computerRoot,
               &machine, &users, &cur) != 0)
      regRc = 265;
    else if (callOr(b.backup95Key, 510u, (const char*)machine, (const char*)users, (const char*)cur) != 0)
      regRc = 265;
    freeText(computerRoot), freeText(machine), freeText(users), freeText(cur);
  }
  // The registry's error wins; the RSM result shows only when the registry went well.
  return regRc ? regRc : rsmRc;
}

int psPrepareRsmForBackup(sess*, psStatusFn cb, void* userData, psBackupSpec* spec) {
  const uint32_t code = spec ? spec->objectType : 0;
  const int answer = sendPhase(cb, userData, PS_PHASE_PREPARE, code);
  // For any other object this call only announces the phase and passes on a refusal.
  if (code != 0x80) return answer == PS_GO_ON ? 0 : answer;
  // A cancel stops the export.
  if (answer != PS_GO_ON) return answer;
  const psObjectBackends b = backends();
  // A table without the test counts as a machine without RSM, so both cases give 275.
  if (!b.rsmAvailable || !b.rsmAvailable()) return 275;
  int rc = callOr(b.backupRsmDb);
  return rc == PS_GO_ON ? 0 : rc;
}

int psPrepareObjectForBackup(sess* session, psStatusFn cb, void* userData, psBackupSpec* spec) {
  if (!spec || !spec->fileSpec) return 109;
  fileSpec* fs = spec->fileSpec;
  const uint32_t code = spec->objectType;
  const psObjectBackends b = backends();
  char drive[3] = {psSystemDriveLetter(), ':', 0};
  // A new file space: what an earlier parse found of the old one goes, so
  // the re-parse below names this one.
  if (fmSetFs(fs, drive) != 0 || fmSetVolume(fs, "") != 0) return 102;
  fmSetDriveLetter(fs, drive[0]);
  fmSetSysObjType(fs, (int32_t)code);

  // Asked once and handed to the file layer. The objects that are sent without staging (0x200,
  // 0x1000, 0x2000, 0x4000 and 0x10000) end with 906 when the server lacks it.
  const int capable = sysObjSeamServerSupports(session, SYSOBJ_SERVER_CAPABILITY) ? 1 : 0;
  fioSetSessCapability(capable);
  // Cleared first, because the caller may pass a specification that still carries the group flag
  // of an earlier object.
  spec->sysObjGroup = 0;
  if (capable && spec->sysObjFileSpec) spec->sysObjGroup = psSysObjFsName(spec->sysObjFileSpec, code) ? 1 : 0;

  // Lists the kinds the caller has to hand to BeginSysObjFileScan, one scan each. The old list is
  // wiped first, so a shorter one leaves no kinds behind. The numbers must agree with scanOps: 6
  // and 7, 8, and 9 to 11 each lead to a different back end.
  auto setKinds = [&](std::initializer_list<uint8_t> kinds) {
    std::memset(spec->sysObjKinds, 0, sizeof spec->sysObjKinds);
    int i = 0;
    for (uint8_t k : kinds) spec->sysObjKinds[i++] = k;
    spec->sysObjGroupCount = (uint32_t)kinds.size();
  };
  int rc = 0;
  switch (code) {
    case 0x20: {
      fmReparseUNC(fs);
      int answer = sendPhase(cb, userData, PS_PHASE_BEGIN, code);
      if (answer != PS_GO_ON) return answer;
      rc = processRegistry(session, cb, userData, drive[0], spec->registryMask, fs, nullptr);
      if (rc != 0) {
        answer = sendPhase(cb, userData, PS_PHASE_FAILED, code);
        // A callback that does not say PS_GO_ON replaces the registry error with its own answer;
        // otherwise the error stands.
        if (answer != PS_GO_ON) rc = answer;
      } else {
        answer = sendPhase(cb, userData, PS_PHASE_DONE, code);
        // The answer becomes the result, so a cancel after a good copy is still reported. PS_GO_ON
        // turns into 0 at the end of the function.
        rc = answer;
      }
      break;
    }
    case 0x40: {
      char staged[1025] = {};
      rc = callOr(b.stageEventLogs, spec->eventLogMask, staged, sizeof staged);
      if (rc == 0) {
        // The object's own specification names the staged path (as for
        // the registry): the engine holds it, and it keeps the object's
        // code, drive and the names' case.
        std::string path = staged;
        // Splits the staged path at its last backslash. "C:\stage\logs\*.*" loses its drive, then
        // gives the high-level name "\stage\logs" and the low-level name "\*.*", which becomes
        // "\*".
        std::string noDrive = path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
        size_t cut = noDrive.rfind('\\');
        std::string hl = cut == std::string::npos ? "" : noDrive.substr(0, cut);
        // A path with no backslash still needs the delimiter that begins a low-level name, so one
        // is added and the high-level name stays empty.
        std::string ll = cut == std::string::npos ? "\\" + noDrive : noDrive.substr(cut);
        if (ll == "\\*.*") ll = "\\*";  // every file, as the operand parser writes it
        fmReparseUNC(fs);
        if (fmSetHl(fs, hl.c_str()) != 0 || fmSetLl(fs, ll.c_str()) != 0) return 102;
      }
      break;
    }
    case 0x80: {
      // Only names the export directory; psPrepareRsmForBackup writes the export. For
      // "C:\WINNT\system32" the high-level name is "\WINNT\system32\NtmsData\Export", the drive
      // having been set above.
      std::string hl = systemDirWithoutDrive() + "\\NtmsData\\Export";
      // The delimiter alone names the directory's every entry; the engine
      // takes names in the operand parser's form, which writes that as
      // delimiter and "*" (the bare delimiter matches no name at all).
      if (fmSetHl(fs, hl.c_str()) != 0 || fmSetLl(fs, "\\*") != 0) return 102;
      fmReparseUNC(fs);
      return 0;
    }
    case 0x100: rc = callOr(b.processClusterDb, spec); break;
    case 0x200:
    case 0x10000:
      if (!capable) return 906;
      fmSetSysObjType(fs, (int32_t)code);
      // Nothing is staged for these two. The data comes from their own scans, and
      // psPrepareObjectForSend does the preparation when an item is sent.
      spec->backupType = PS_KIND_PRIVATE_STREAM;
      if (code == 0x200) setKinds({6, 7});
      else setKinds({9, 10, 11});
      spec->sysObjGroup = spec->sysObjFileSpec && psSysObjFsName(spec->sysObjFileSpec, code) ? 1 : 0;
      return 0;
    case 0x1000:
      if (!capable) return 906;
      // Must succeed before the scan kind is handed out, so a failure ends with 4330 and leaves
      // the kinds unset.
      if (callOr(b.processFrs, fs) != 0) return 4330;
      spec->backupType = PS_KIND_ENUMERATED;
      setKinds({8});
      spec->sysObjGroup = spec->sysObjFileSpec && psSysObjFsName(spec->sysObjFileSpec, code) ? 1 : 0;
      return 0;
    case 0x2000:
      if (!capable) return 906;
      if (callOr(b.processSysvol, (void*)spec, 0) != 0) {
        // Releases what the failed call may have attached to the file specification, so the caller
        // only has to handle the error.
        psCleanupObjectForBackup(code, spec->fileSpec, 0);
        return 4332;
      }
      return 0;
    case 0x4000:
      if (!capable) return 906;
      spec->backupType = PS_KIND_ENUMERATED;
      // Kind 1 walks all the groups of protected files in a single scan.
      setKinds({1});
      spec->sysObjGroup = spec->sysObjFileSpec && psSysObjFsName(spec->sysObjFileSpec, code) ? 1 : 0;
      return 0;
    case 0x8000: rc = callOr(b.processComPlusDb, spec); break;
    default: return 0;
  }
  // PS_GO_ON from a callback or back end means success to the caller as well. Other codes,
  // PS_RC_NOT_BUILT among them, pass unchanged.
  return rc == PS_GO_ON ? 0 : rc;
}

int psPrepareObjectForSend(uint32_t code, void* record, fioAttrib* attributes) {
  const psObjectBackends b = backends();
  if (code == 0x200) {
    // The attributes are set only after the preparation went well. With the built-in functions the
    // record must be a fileSpec, as the adapters cast it to one.
    int rc = callOr(b.ntdsPrepareForBackup, record);
    if (rc != 0) return rc;
    return callOr(b.ntdsSetAttrib, record, attributes);
  }
  if (code == 0x10000) return callOr(b.certSrvPrepareForBackup, record);
  return 0;
}

// SYSVOL is released through the FRS function, which has no use for the flag. FRS itself (0x1000)
// needs no release here and gets 0 like any other code.
int psCleanupObjectForBackup(uint32_t code, fileSpec* spec, int flag) {
  const psObjectBackends b = backends();
  switch (code) {
    case 0x200: return callOr(b.ntdsCleanup, spec, flag);
    case 0x2000: return callOr(b.frsDestroy, spec);
    case 0x10000: return callOr(b.certSrvCleanupForBackup, spec, flag);
    default: return 0;
  }
}

namespace {
// The three functions belong together, because a handle from one begin means nothing to another
// back end's next or end.
struct ScanOps {
  void* (*begin)(int);
  int (*next)(void*, void*, int);
  void (*end)(void*, int);
};
// The handle does not tell its kind, so the caller must pass the same kind to begin, next and end.
// The table is also read again at each call, so it must stay the same while a scan is open.
ScanOps scanOps(int kind) {
  const psObjectBackends b = backends();
  if (kind == 6 || kind == 7) return {b.ntdsBeginScan, b.ntdsNextScan, b.ntdsEndScan};
  if (kind == 8) return {b.frsBeginScan, b.frsNextScan, b.frsEndScan};
  if (kind >= 9 && kind <= 11) return {b.certSrvBeginScan, b.certSrvNextScan, b.certSrvEndScan};
  return {b.beginScan, b.nextScan, b.endScan};
}
}  // namespace

void* BeginSysObjFileScan(int kind) {
  if (kind < 1 || kind > 11) return nullptr;
  const ScanOps o = scanOps(kind);
  return o.begin ? o.begin(kind) : nullptr;
}

int GetNextSysObjFile(void* handle, void* entry, int kind) {
  // A null handle or an unknown kind looks like the end of a scan, so a loop over the result of a
  // failed begin stops at once.
  if (!handle || kind < 1 || kind > 11) return 0;
  const ScanOps o = scanOps(kind);
  return o.next ? o.next(handle, entry, kind) : 0;
}

void EndSysObjFileScan(void* handle, int kind) {
  if (!handle || kind < 1 || kind > 11) return;
  const ScanOps o = scanOps(kind);
  if (o.end) o.end(handle, kind);
}

// ---- restore ----

int psParseSysObjRestoreArgs(uint32_t code, char** operands, int count, psRestoreRequest* request) {
  // Only the registry and the event logs have operands of their own to parse; for the other
  // objects 0 means there was nothing to do.
  if (code == 0x20) return parseRegistryRestoreArgs(operands, count, request);
  if (code == 0x40) {
    const psObjectBackends b = backends();
    if (!b.parseEventLogArgs) {
      // The driver returns this result as it is: the parse tells the user.
      nlFPrintMsg(stderr, 1924, "EVENTLOG", "", "");
      return PS_RC_NOT_BUILT;
    }
    return b.parseEventLogArgs(operands, count, request);
  }
  return 0;
}

int psRestoreRegistryKey(uint32_t mask, char** sourceOut, char** saveOut, int replace) {
  // Cleared before anything can fail, so a caller finds null rather than garbage after an early
  // error.
  if (sourceOut) *sourceOut = nullptr;
  if (saveOut) *saveOut = nullptr;
  const bool nt = psIsWinNT() != 0;
  const psObjectBackends b = backends();
  char root[32];
  psStagingRoot(root, sizeof root);
  char *cr = nullptr, *machine = nullptr, *users = nullptr, *cur = nullptr;
  // The second set mirrors the first below the save root: the staged files are read from one and
  // the save path lies in the other.
  char *scr = nullptr, *smachine = nullptr, *susers = nullptr, *scur = nullptr;
  auto freeAll = [&] {
    freeText(cr), freeText(machine), freeText(users), freeText(cur);
    freeText(scr), freeText(smachine), freeText(susers), freeText(scur);
  };
  int rc;
  if (nt) {
    rc = NTmkRegistryDirPath(NTREG_MODE_RESTORE, root, PS_REGISTRY_ROOT, &cr, &machine, &users, &cur);
    if (rc == 0) rc = NTmkRegistryDirPath(NTREG_MODE_RESTORE, root, PS_REGISTRY_SAVE_ROOT, &scr, &smachine, &susers,
                                          &scur);
  } else {
    rc = callOr(b.mk95DirPath, NTREG_MODE_RESTORE, (const char*)root, (const char*)PS_REGISTRY_ROOT, &cr, &machine,
                &users, &cur);
    if (rc == 0)
      rc = callOr(b.mk95DirPath, NTREG_MODE_RESTORE, (const char*)root, (const char*)PS_REGISTRY_SAVE_ROOT, &scr,
                  &smachine, &susers, &scur);
  }
  if (rc != 0) {
    freeAll();
    return rc;
  }
  HKEY rootKey = HKEY_LOCAL_MACHINE;
  std::string srcDir, saveDir, file, key;
  bool never = false;
  // Each selection has two numbers, one from each of two ranges, and both ranges add up alike: 6
  // is 4 plus 2 as 0xc00000 is 0x800000 plus 0x400000, and 510 is 504 plus 6 as 0xfc00000 is
  // 0xf000000 plus 0xc00000.
  switch (mask) {
    case 4: case 0x800000:
      rootKey = HKEY_USERS, srcDir = users ? users : "", saveDir = susers ? susers : "";
      file = "Default", key = ".DEFAULT";
      break;
    case 6: case 0xc00000:
      rootKey = HKEY_USERS, srcDir = users ? users : "", saveDir = susers ? susers : "", file = "*.*";
      break;
    case 504: case 0xf000000:
      srcDir = machine ? machine : "", saveDir = smachine ? smachine : "", file = "*.*";
      break;
    case 510: case 0xfc00000:
      // The whole registry only yields its paths. It is never replaced in one go;
      // psFinishSystemObjectRestore goes through the single keys instead.
      srcDir = cr ? cr : "", saveDir = scr ? scr : "", file = "*.*", never = true;
      break;
    case 2: case 0x400000: {
      rootKey = HKEY_USERS;
      srcDir = cur ? cur : "", saveDir = scur ? scur : "";
      if (nt) {
        psOsInfo* os = psGetOsInfo();
        // The local system account is refused with 269 before any SID is looked up, since there is
        // no user of its own to restore.
        if (psIsLocalSystem() || (os && os->localSystem)) {
          freeAll();
          return 269;
        }
        char* sid = nullptr;
        if (getCurrentUserSid(&sid) != 0 || !sid) {
          freeAll();
          return 102;
        }
        // On NT the user's key below HKEY_USERS is named by the SID, and so is the staged file.
        // Both strings are copies, so the SID can be freed at once.
        file = key = sid;
        BXM_FREE(sid);
      } else {
        char name[64] = {};
        if (!b.currentUser95FileName || !b.currentUser95FileName(name, sizeof name)) {
          freeAll();
          return 102;
        }
        file = key = name;
        // On Windows 95/98 a request with mask 2 only gives the paths; the same user under
        // 0x400000 may be replaced.
        never = mask == 2;
      }
      break;
    }
    default: {
      const char* name = psRegKeyFileName(mask);
      srcDir = machine ? machine : "", saveDir = smachine ? smachine : "";
      file = key = name ? name : "";
      break;
    }
  }
  // "\Registry.Sav" computer root and a backslash, then the directory's
  // own part below it.
  std::string source = srcDir + "\\" + file;
  std::string save = saveDir + "\\" + file;
  if (!replace && mask != 510 && mask != 0xfc00000) {
    // Only the source matters for the restore; the save path is the same
    // file below "\Registry.Sav".
  }
  rc = 0;
  if (replace && !never) {
    // Both functions return non-zero for success. On Windows 95/98 a missing function counts as a
    // failure too, which gives 4324 rather than PS_RC_NOT_BUILT.
    int ok = nt ? restoreRegistryDir(rootKey, key.c_str(), source.c_str(), save.c_str())
                : b.restore95Key && b.restore95Key(rootKey, key.c_str(), source.c_str(), save.c_str());
    if (!ok) rc = 4324;
  }
  // The copies belong to the caller, which frees them with BXM_FREE. A path is handed out only if
  // the replacement, where one was asked for, went well.
  if (rc == 0 && sourceOut && !(*sourceOut = BXM_STRDUP(source.c_str()))) rc = 102;
  if (rc == 0 && saveOut && !(*saveOut = BXM_STRDUP(save.c_str()))) rc = 102;
  freeAll();
  return rc;
}

int psHandleRestoreSystemObjects(sess* session, psRestStatusFn, restStatusRecord*, void*, psRestoreRequest* r) {
  if (!r) return 109;
  const psObjectBackends b = backends();
  std::string source;
  int rc = 0;
  const uint32_t code = r->objectCode;
  switch (code) {
    case 0x20: {
      const uint32_t m = r->regKeyMask;
      // These are the masks for which psRestoreRegistryKey answers with "*.*", so the request must
      // match a whole directory and not a single file.
      if (m == 6 || m == 504 || m == 510 || m == 0xc00000 || m == 0xf000000 || m == 0xfc00000) wholeSet(r);
      char* path = nullptr;
      // The last argument 0 asks for the staged path alone. The live registry stays untouched
      // until psFinishSystemObjectRestore calls the same function with 1.
      rc = psRestoreRegistryKey(m, &path, nullptr, 0);
      if (rc != 0) return rc;
      source = path ? path : "";
      if (path) BXM_FREE(path);
      break;
    }
    case 0x40: {
      char dir[1025] = {};
      rc = callOr(b.mkEventLogDir, dir, sizeof dir);
      if (rc != 0) return rc;
      const char* name = nullptr;
      switch (r->eventLogMask) {
        case 0x2000000: name = "SYSTEM.evt"; break;
        case 0x4000000: name = "SECURITY.evt"; break;
        case 0x8000000: name = "APPLICATION.evt"; break;
        // The sum of the three single logs: 0x2000000, 0x4000000 and 0x8000000. A pair of logs is
        // no valid selection and ends with 4307.
        case 0xe000000: name = "*.*"; wholeSet(r); break;
        default: return 4307;
      }
      source = std::string(dir) + "\\" + name;
      break;
    }
    case 0x80: source = systemDir() + "\\NtmsData\\Export\\*.*"; break;
    case 0x100: case 0x200: case 0x1000: case 0x8000: case 0x10000: case 0x2000: case 0x4000:
      // These objects have a file space of their own on the server. The request is therefore found
      // by that name, and no local path is parsed for it.
      if (!r->srcSpec || !psSysObjFsName(r->srcSpec, code)) return 102;
      r->sysObjQuery = 1;
      // The flag 1 makes the back end read the pointer as a restore request. If it fails, what it
      // may have attached to the source is released before the error goes back.
      if (code == 0x2000 && callOr(b.processSysvol, (void*)r, 1) != 0) {
        psCleanupObjectForRestore(code, r->srcSpec);
        return 4333;
      }
      // Protected system files in use are replaced by renames at the next start, and Windows
      // applies those to protected files only when this value is 1.
      if (code == 0x4000) {
        fmSetSysObjType(r->srcSpec, (int32_t)code);
        HKEY key = nullptr;
        LONG result = 0;
        const DWORD one = 1;
        int ok = RegOpenPathEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", &key,
                               &result);
        if (ok) {
          ok = setRegValue(key, "AllowProtectedRenames", &one, REG_DWORD, sizeof one, &result);
          RegCloseKey(key);
        }
        if (!ok) {
          TRACE_LOG_ERROR(TR_GENERAL, "psHandleRestoreSystemObjects(): Win32 error %d setting AllowProtectedRename registry value\n",
                      (int)result);
          int mapped = TransWin32RC(result, "psHandleRestoreSystemObjects(): RegOpenPathEx");
          // The restore stops only if the Win32 error maps to a code of its own; otherwise the
          // error stays in the trace and the restore goes on.
          if (mapped != 0) return mapped;
        }
      }
      break;
    default: return PS_RC_NOT_BUILT;
  }
  if (r->sysObjQuery) {
    // Without a table the engine's own look-up that follows decides.
    ctObject* t = r->fsTable;
    if (!t || !t->srv) return 0;
    // Looks the file space up by name and stores its ID in the source. 133 tells the user that the
    // server holds no such backup.
    serverFsEntry* e = t->srv->ctSrvFind(t, 0, r->srcSpec->fs);
    if (!e) return 133;
    fmSetFsID(r->srcSpec, t->srv->ctSrvGetFsID(t, e));
    return 0;
  }
  char fsName[PARSE_PATH_MAX + 1] = {};
  // The staged path is read like an operand typed by the user, which finds its file space and
  // splits the names. fsName comes back filled even on failure, and the branch below relies on
  // that.
  fileSpec* parsed = parseRestOperand(source.c_str(), r->nodeName, fsName, r->fsTable, session);
  if (!parsed) {
    // Nothing of the staged files' file space is on the server (nothing was
    // backed up): that is no shortage of memory.  The request keeps the
    // name for the report.
    ctObject* t = r->fsTable;
    if (fsName[0] && t && t->srv && !t->srv->ctSrvFind(t, 0, fsName)) {
      if (r->srcSpec) fmSetFs(r->srcSpec, fsName);
      return 133;
    }
    return 102;
  }
  // The copy goes into the pool of the existing source when there is one, so it lives as long as
  // the rest of the request. The parsed original is freed either way.
  fileSpec* copy = r->srcSpec ? fmCopyFileSpecToPool(r->srcSpec->poolHandle, parsed) : fmCopyFileSpec(parsed);
  fmDeleteFileSpec(parsed);
  if (!copy) return 102;
  r->srcSpec = copy;
  return 0;
}

int psSetSysObjDestFileSpec(psRestoreRequest* r, const char* hl, const char* ll, fileSpec** destOut,
                            fioAttrib* entryAttrib, char entryDrive) {
  if (!r || !r->srcSpec || !destOut) return 109;
  const psObjectBackends b = backends();
  fileSpec* obj = r->srcSpec;
  // The caller may hand in a specification from an earlier entry to be filled again. A new one is
  // made only when it is null.
  fileSpec* dest = *destOut;
  const uint32_t code = r->objectCode;
  int rc = 0;
  char drive[3] = {psSystemDriveLetter(), ':', 0};
  // Fills the specification at hand or makes a new one, and reports any failure as 102. A new one
  // stays local until the function succeeds.
  auto makeDest = [&](const char* fs, const char* h, const char* l) -> int {
    if (!dest) {
      dest = fmNewFileSpec(fs, h, l);
      return dest ? 0 : 102;
    }
    return fmSetFs(dest, fs) || fmSetHl(dest, h) || fmSetLl(dest, l) ? 102 : 0;
  };
  switch (code) {
    case 0x100:
    case 0x8000: {
      // The server's names must stay inside this object's staging tree.
      std::string h = hl ? hl : "", l = ll ? ll : "";
      std::string path = h + l;
      // Checks the parts between backslashes one by one. "\a\..\b" gives an empty part, then "a",
      // then "..", which ends the call with PS_RC_BAD_NAME. '/' is refused because Windows takes
      // it as a separator too, and ':' because it marks a drive or a stream. Empty parts pass.
      for (size_t at = 0; at <= path.size();) {
        size_t next = path.find('\\', at);
        if (next == std::string::npos) next = path.size();
        std::string part = path.substr(at, next - at);
        if (part == "." || part == ".." || part.find('/') != std::string::npos || part.find(':') != std::string::npos)
          return PS_RC_BAD_NAME;
        at = next + 1;
      }
      char root[32];
      psStagingRoot(root, sizeof root);
      // "x:\" and the high-level name (its leading backslashes are the
      // root's own) must lie in the object's directory below the root.
      size_t lead = h.find_first_not_of('\\');
      std::string rel = lead == std::string::npos ? "" : h.substr(lead);
      // Skips "x:\" at the start of the staging root, so a root "C:\stage" with code 0x100 gives
      // "stage\CLUSTERDB".
      std::string expect = std::string(root + 3) + (code == 0x100 ? "\\CLUSTERDB" : "\\COMPDB");
      auto lower = [](std::string s) {
        for (auto& c : s) c = (char)tolower((unsigned char)c);
        return s;
      };
      // The prefix is compared without regard to case and must end at a backslash or at the end of
      // the name. "stage\clusterdb\x" passes, while "stage\CLUSTERDB2" fails on the character
      // after the prefix.
      if (lower(rel).compare(0, expect.size(), lower(expect)) != 0 ||
          (rel.size() > expect.size() && rel[expect.size()] != '\\'))
        return PS_RC_BAD_NAME;
      fileSpec* parsed = ParseBackOperand((std::string(drive) + "\\" + rel + l).c_str());
      if (!parsed) return 102;
      rc = makeDest(parsed->fs, parsed->hl, parsed->ll);
      if (rc == 0) fmSetDriveLetter(dest, drive[0]), dest->nameForm = obj->nameForm;
      fmDeleteFileSpec(parsed);
      break;
    }
    case 0x200:
      rc = makeDest(drive, hl ? hl : "", ll ? ll : "");
      if (rc == 0) rc = callOr(b.ntdsDestFileSpec, r, hl, ll, dest, entryAttrib);
      // The names are set again after the back end ran, so the destination carries the server's
      // names whatever the back end did to them.
      if (rc == 0) rc = fmSetHl(dest, hl ? hl : "") || fmSetLl(dest, ll ? ll : "") ? 102 : 0;
      if (rc == 0) dest->nameForm = obj->nameForm;
      break;
    case 0x1000:
    case 0x4000: {
      // These files need not lie on the system drive, so the drive recorded with the entry wins; 0
      // means none was recorded.
      char d[3] = {entryDrive ? (char)toupper((unsigned char)entryDrive) : drive[0], ':', 0};
      rc = makeDest(d, hl ? hl : "", ll ? ll : "");
      if (rc == 0) fmSetDriveLetter(dest, d[0]), dest->nameForm = obj->nameForm;
      break;
    }
    case 0x2000:
      rc = makeDest(drive, hl ? hl : "", ll ? ll : "");
      if (rc == 0) rc = callOr(b.sysvolDestFileSpec, r, hl, ll, dest, entryAttrib);
      break;
    case 0x10000:
      rc = makeDest(drive, hl ? hl : "", ll ? ll : "");
      if (rc == 0) rc = callOr(b.certSrvDestFileSpec, r, hl, ll, dest, entryAttrib);
      if (rc == 0) dest->nameForm = obj->nameForm;
      break;
    default: break;
  }
  if (rc != 0) {
    // Frees only a specification made in this call. One that the caller handed in stays the
    // caller's, even if it is half filled by now.
    if (dest && dest != *destOut) fmDeleteFileSpec(dest);
    return rc;
  }
  // Objects without a case above build no destination. If the caller brought none either, the
  // answer is success with nothing set.
  if (!dest) return 0;
  // The cached paths are built again from the new names.
  dest->fullPathValid = 0;
  dest->dirPathValid = 0;
  // The identity on the server comes from the object and not from the new names, so the entry is
  // still tied to the file space it was backed up in.
  fmSetFsID(dest, obj->fsID);
  fmSetServerName(dest, obj->serverName);
  fmSetVolume(dest, obj->volume);
  fmSetTsaType(dest, obj->tsaType);
  dest->deltaFileType = obj->deltaFileType;
  dest->cmdFlagWord = obj->cmdFlagWord;
  dest->isSystemObject = 1;
  dest->sysObjType = (int32_t)code;
  dest->systemObjectSpec = r->privRecord;
  *destOut = dest;
  return 0;
}

int psPrepareObjectForRestore(psRestoreRequest* r) {
  if (!r || !r->srcSpec) return 109;
  const psObjectBackends b = backends();
  // The type in the source specification comes first; the request's own code serves only while
  // that type is still 0.
  uint32_t code = r->srcSpec->sysObjType ? (uint32_t)r->srcSpec->sysObjType : r->objectCode;
  switch (code) {
    case 0x100: {
      // -1 keeps a missing function apart from a stopped service: the first gives PS_RC_NOT_BUILT,
      // the second 4334, because the cluster database can only be restored with its service
      // running.
      int running = b.clusterServiceRunning ? b.clusterServiceRunning() : -1;
      if (running < 0) return PS_RC_NOT_BUILT;
      return running ? 0 : 4334;
    }
    case 0x200: return callOr(b.ntdsPrepareForRestore, (void*)r);
    case 0x10000: return callOr(b.certSrvPrepareForRestore, (void*)r);
    default: return 0;
  }
}

int psCleanupObjectForRestore(uint32_t code, fileSpec* spec) {
  const psObjectBackends b = backends();
  switch (code) {
    // The counterpart of psCleanupObjectForBackup for the same three codes, without its flag.
    case 0x200: return callOr(b.ntdsCleanupForRestore, spec);
    case 0x2000: return callOr(b.frsDestroy, spec);
    case 0x10000: return callOr(b.certSrvCleanupForRestore, spec);
    default: return 0;
  }
}

int psFinishSystemObjectRestore(psRestStatusFn cb, restStatusRecord* status, void* userData, uint32_t restored,
                                psRestoreRequest* r) {
  const psObjectBackends b = backends();
  int rc = 0;
  // The first failure stands: a later step's success must not hide it.
  auto keep = [&](int step) {
    if (rc == 0) rc = step;
  };
  // The bit is the one psRestoredBit gives for 0x20. The staged files become live only if the
  // request also asks for activation; otherwise they stay where they were restored.
  if ((restored & 0x8000000) && r && r->objectCode == 0x20 && r->activateKey) {
    // The order of the steps, machine keys before the users' keys in both number ranges. A mask of
    // 510 (0x1fe) selects every step of the first range.
    static const uint32_t kOrder[] = {0x100, 0xc0, 0x80, 0x40, 0x20, 0x10, 0x8, 0x4, 0x2,
                                      0x1000000, 0x2000000, 0x8000000, 0x4000000, 0x800000, 0x400000};
    const uint32_t mask = r->regKeyMask;
    bool failed = false;
    for (uint32_t bit : kOrder) {
      // 0xc0 stands for a pair and is chosen by either of its bits, while the single bits need an
      // exact match. A mask of 0x40 therefore runs the 0xc0 step and the 0x40 step.
      bool selected = bit == 0xc0 ? (mask & 0xc0) != 0 : (mask & bit) == bit;
      if (!selected) continue;
      // A key that fails does not stop the others; the failures together give one 4324 after the
      // loop.
      if (psRestoreRegistryKey(bit, nullptr, nullptr, 1) != 0) failed = true;
    }
    if (failed) keep(4324);
  }
  if (restored & 0x1000000) {
    int step = callOr(b.restoreRsmDb);
    if (step != 0) {
      // The answer to a failure message is not used, because the step's own error already decides
      // the result.
      if (cb) cb(4, status, userData, step, nullptr, nullptr, 0, 0);
      keep(step);
    } else {
      // After a success the callback's answer counts: anything but PS_GO_ON becomes the result,
      // unless an earlier failure stands.
      int answer = cb ? cb(29, status, userData, 0, nullptr, nullptr, 0, 0) : 0;
      keep(answer == PS_GO_ON ? 0 : answer);
    }
  }
  // The databases are still restored when an earlier step failed, so one broken object does not
  // hold back the others.
  if (restored & 0x800000) keep(callOr(b.restoreClusterDb));
  if (restored & 0x100000) keep(callOr(b.restoreComPlusDb));
  return rc;
}

int psShowClusterInfo(uint32_t code) {
  if (code != SYSOBJ_CODE_CLUSTERDB) return 109;
  const psObjectBackends b = backends();
  int rc = callOr(b.showClusterDiskMap);
  // Showing the map has no result of its own, so only a missing function is reported.
  return rc == PS_RC_NOT_BUILT ? rc : 0;
}

int psSysObjCheckSupported(uint32_t code, sess* session) { return sysObjCheckSupported(code, session); }
