/*
 * Makes four Win32 library calls, RSM export and import and COM+ backup and restore, and turns
 * their outcomes into this module's return codes. The resolved function pointers sit in two tables
 * behind one mutex; rsm() and com() refill a table and hand out a copy, so the database calls run
 * without the lock. RSM calls go through inSession, COM+ calls through regDb. For a COM+ backup
 * mkCOMPDBDirPath must come first, because NT5BackupCOMPDB takes its path from the specification
 * filled there; the restore builds the same path again from the system drive letter.
 */
#include "rsmdb.h"
#include <mutex>
#include <string>
#include <vector>
#include "fiosubsys.h"
#include "fspec.h"
#include "osinfo.h"
#include "parse.h"
#include "sdb.h"
#include "sysstate.h"
#include "trace.h"
#include "ucwrap.h"

namespace {

// The staging directory is made only when it is missing.
bool isDirectory(const char* path) {
  DWORD err = 0;
  DWORD a = path ? uc_GetFileAttributes(path, &err) : INVALID_FILE_ATTRIBUTES;
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

typedef HANDLE (*OpenNtmsSessionAFn)(LPCSTR server, LPCSTR application, DWORD options);
typedef DWORD (*CloseNtmsSessionFn)(HANDLE session);
typedef DWORD (*NtmsDatabaseFn)(HANDLE session);
typedef HRESULT (*RegDBFn)(LPCWSTR path);

struct RsmFunctions {
  OpenNtmsSessionAFn open = nullptr;
  CloseNtmsSessionFn close = nullptr;
  NtmsDatabaseFn exportDb = nullptr;
  NtmsDatabaseFn importDb = nullptr;
};
struct ComFunctions {
  RegDBFn restore = nullptr;
  RegDBFn backup = nullptr;
};
std::mutex gM;
RsmFunctions gRsm;
ComFunctions gCom;

template <class F>
// 1 or 0, so the results combine with & and every slot is tried.
int bind(HMODULE library, const char* name, F& slot) {
  // A null library clears the slot, so no pointer from an earlier load stays in it.
  slot = library ? reinterpret_cast<F>(GetProcAddress(library, name)) : nullptr;
  return slot != nullptr ? 1 : 0;
}

RsmFunctions rsm() {
  // The loader takes gM itself and std::mutex is not recursive, so the lock below may only be
  // taken after it returns.
  rsmLoadFunctions(fioGetSubSysGlobal()->ntmsapi);
  std::lock_guard<std::mutex> g(gM);
  return gRsm;
}

ComFunctions com() {
  compdbLoadFunctions(fioGetSubSysGlobal()->catsrvut);
  std::lock_guard<std::mutex> g(gM);
  return gCom;
}

// Runs one database call in a session of its own: 0 or the Win32 error.
int inSession(NtmsDatabaseFn call) {
  RsmFunctions f = rsm();
  if (!f.open || !f.close || !call) return ERROR_PROC_NOT_FOUND;
  HANDLE s = f.open(nullptr, RSM_APPLICATION_NAME, 0);
  // Null counts as a failed open too, and a missing last error becomes ERROR_INVALID_HANDLE, so a
  // failure cannot come back as 0.
  if (s == INVALID_HANDLE_VALUE || !s) {
    DWORD e = GetLastError();
    return (int)(e ? e : ERROR_INVALID_HANDLE);
  }
  int rc = (int)call(s);
  f.close(s);
  return rc;
}

std::string compdbPath() {
  std::string root = PS_STAGING_ROOT_NT;
  // Only the first character is replaced: on drive C the result is
  // "C:\orva.sys\COMPDB\COMPDBFILE".
  root[0] = psSystemDriveLetter();
  return root + "\\COMPDB\\" + COMPDB_FILE_NAME;
}

// Wide text of at most 255 characters; 102 when no memory.
int widePath(const char* path, std::vector<WCHAR>& out) {
  // The count includes the terminating zero: 255 characters give 256 and pass, 256 give 257 and
  // are refused. A null path counts as 0 and ends as ERROR_INVALID_PARAMETER.
  int n = path ? MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0) : 0;
  if (n <= 0) return ERROR_INVALID_PARAMETER;
  if (n - 1 > 255) return ERROR_FILENAME_EXCED_RANGE;
  try {
    out.assign((size_t)n, 0);
  } catch (...) {
    return 102;
  }
  MultiByteToWideChar(CP_ACP, 0, path, -1, out.data(), n);
  return 0;
}

// The call's answer: 0, or the last error of a failure (never 0).
int regDb(RegDBFn fn, const char* path) {
  if (!fn) return ERROR_PROC_NOT_FOUND;
  std::vector<WCHAR> wide;
  if (int rc = widePath(path, wide)) return rc;
  // Cleared first, so that an error left by earlier work is not taken for this call's; if the call
  // sets none, the HRESULT itself is returned.
  SetLastError(0);
  HRESULT hr = fn(wide.data());
  if (hr == 0) return 0;
  DWORD e = GetLastError();
  return (int)(e ? e : (DWORD)hr);
}

}  // namespace

int rsmLoadFunctions(HMODULE library) {
  RsmFunctions f;
  bool ok = bind(library, "OpenNtmsSessionA", f.open) & bind(library, "CloseNtmsSession", f.close) &
            bind(library, "ExportNtmsDatabase", f.exportDb) & bind(library, "ImportNtmsDatabase", f.importDb);
  std::lock_guard<std::mutex> g(gM);
  // Stored even when a function is missing. Without ImportNtmsDatabase the result is -1, yet an
  // export still finds the three pointers it needs.
  gRsm = f;
  return ok ? 0 : -1;
}

int rsmIsAvailable() {
  if (!fioIsSysObjAvailable(SYSOBJ_RSM)) return 0;
  return rsmLoadFunctions(fioGetSubSysGlobal()->ntmsapi) == 0 ? 1 : 0;
}

int NTBackupRsmDB() {
  int rc = inSession(rsm().exportDb);
  if (rc == 0) return 0;
  TRACE_LOG_ERROR(TR_GENERAL, "NTBackupRsmDB(): Error, exporting the RSM database files.  Win32 RC=%d.\n", rc);
  return RSM_RC_EXPORT_FAILED;
}

int NTRestoreRsmDB() {
  int rc = inSession(rsm().importDb);
  if (rc == 0) return 0;
  TRACE_LOG_ERROR(TR_GENERAL, "NTRestoreRsmDB(): Error, importing the RSM database files.  Win32 RC=%d.\n", rc);
  return RSM_RC_IMPORT_FAILED;
}

int compdbLoadFunctions(HMODULE library) {
  ComFunctions f;
  bool ok = bind(library, "RegDBRestore", f.restore) & bind(library, "RegDBBackup", f.backup);
  std::lock_guard<std::mutex> g(gM);
  gCom = f;
  return ok ? 0 : -1;
}

int mkCOMPDBDirPath(fileSpec* spec) {
  if (!spec) return COMPDB_RC_STAGING_FAILED;
  const std::string path = compdbPath();
  fileSpec* parsed = ParseBackOperand(path.c_str());
  if (!parsed) return COMPDB_RC_STAGING_FAILED;
  // The chain stops at the first setter that fails; any failure leaves here as
  // COMPDB_RC_STAGING_FAILED.
  int rc = fmSetFs(spec, parsed->fs) || fmSetHl(spec, parsed->hl) || fmSetLl(spec, parsed->ll) ||
                   fmSetServerName(spec, parsed->serverName) || fmSetVolume(spec, parsed->volume)
               ? 102
               : 0;
  if (rc == 0) {
    spec->nameForm = parsed->nameForm;
    spec->cmdFlagWord = parsed->cmdFlagWord;
    fmSetTsaType(spec, parsed->tsaType);
    fmSetDriveLetter(spec, parsed->driveLetter);
    // Paths built from the specification's former names must not be reused, so both flags are
    // cleared before fmGetDirPath is asked.
    spec->fullPathValid = spec->dirPathValid = 0;
    if (!fmGetDirPath(spec)) rc = 102;
  }
  // Freed on success and failure alike, once the last field has been copied.
  fmDeleteFileSpec(parsed);
  if (rc != 0) return COMPDB_RC_STAGING_FAILED;
  TRACE(TR_CLUSDB, "processComPlusDB(): Creating COMPlusDB directory ...\n");
  if (!isDirectory(fmGetDirPath(spec)) && fioMkDirPath(spec, nullptr) != 0) return COMPDB_RC_STAGING_FAILED;
  // The owner writes into a file that is there already; a failure here
  // shows in its own answer.
  DWORD err = 0;
  HANDLE h = uc_CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           CREATE_ALWAYS, FILE_FLAG_BACKUP_SEMANTICS, nullptr, &err);
  if (h == INVALID_HANDLE_VALUE)
    TRACE(TR_COMPDB, "processComPlusDB(): creating %s: RC = %d\n", path.c_str(), (int)err);
  else
    CloseHandle(h);
  return 0;
}

int NT5BackupCOMPDB(fileSpec* spec) {
  // A null specification gives a null path, which regDb refuses, so the caller gets
  // COMPDB_RC_BACKUP_FAILED.
  const char* path = spec ? fmGetFullPath(spec) : nullptr;
  int rc = regDb(com().backup, path);
  TRACE(TR_COMPDB, "processCOMPlusDB(): %s: RC = %d\n", "backupCOMPlusDB()", rc);
  if (rc == 0) return 0;
  TRACE_LOG_ERROR(TR_COMPDB, "NT5BackupCOMPDB(): Error, backup theCOM+ database files.  Win32 RC=%d.\n", rc);
  return COMPDB_RC_BACKUP_FAILED;
}

int processComPlusDB(fileSpec* spec) {
  if (!psIsNT5()) return COMPDB_RC_STAGING_FAILED;
  if (int rc = mkCOMPDBDirPath(spec)) return rc;
  return NT5BackupCOMPDB(spec);
}

int processRestoreCOMPDB() {
  // Before Windows 2000 there is no database to hand back.
  if (!psIsNT5()) return 0;
  const std::string path = compdbPath();
  int rc = regDb(com().restore, path.c_str());
  TRACE(TR_COMPDB, "processRestoreCOMPDB(): %s: RC = %d\n", "restoreCOMPlusDB()", rc);
  if (rc == 0) return 0;
  // Lack of memory is passed on as it is and without an error-log line; other failures become
  // COMPDB_RC_RESTORE_FAILED.
  if (rc == 102) return 102;
  TRACE_LOG_ERROR(TR_COMPDB, "BackupCOMPDB(): Error, backup theCOM+ database files.  Win32 RC=%d.\n", rc);
  return COMPDB_RC_RESTORE_FAILED;
}
