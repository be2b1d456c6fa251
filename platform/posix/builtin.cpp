// The system libraries of the simulated host that programs load at run time
// and resolve by name (or, for "bxmntapi.dll" and "bxmutil.dll", by ordinal).
#include "builtin.h"
#include <cstring>
#include "orvawin.h"
#include "win/wincluster.h"
#include "win/wincomplus.h"
#include "win/wincertbak.h"
#include "win/winfrsbak.h"
#include "win/winntdsbak.h"
#include "win/winrsm.h"
#include "win/winsfc.h"

namespace orva::fs {
// Gives the address of the function behind an ordinal as a plain void*, so the table below has to
// cast it to a function pointer. Declared by hand: a changed parameter list shows up at link time,
// but a changed return type does not, as it is not part of the mangled name.
void* bxmntapiExport(int ordinal);
}
namespace orva::bxmutil {
// Returns the complete export list of its library, which builtinLibraries places in its result
// unchanged; the CPI-C and SSL kit functions below are used the same way. New exports of these
// three libraries therefore belong in those functions and not in the table here.
std::vector<HostExport> exports();
}
// CPI-C (cpic.cpp).
std::vector<HostExport> cpicExports();
// The SSL kit (treskkit.cpp).
std::vector<HostExport> treskKitExports();

namespace {
// One row ties the name a program asks LoadW2KFunction for to the library and the export that
// answer it. The pointers refer to string literals, so nothing has to be freed.
struct W2kName {
  // Compared with strcmp, so case matters and the "A" suffix must be left out: "DecryptFile"
  // matches, "DecryptFileA" does not.
  const char* name;
  const char* library;
  // The narrow-string version, hence the "A" at the end. FindVolumeMountPointClose takes no string
  // and has a single form, so there both names are equal.
  const char* exportName;
};
// Each exportName here also appears in the list of the same library in builtinLibraries. Renaming
// or removing an entry there makes the matching row fail at run time, with no complaint from the
// compiler.
const W2kName kW2k[] = {
    {"FindFirstVolumeMountPoint", "kernel32.dll", "FindFirstVolumeMountPointA"},
    {"FindNextVolumeMountPoint", "kernel32.dll", "FindNextVolumeMountPointA"},
    {"FindVolumeMountPointClose", "kernel32.dll", "FindVolumeMountPointClose"},
    {"GetVolumePathName", "kernel32.dll", "GetVolumePathNameA"},
    {"GetVolumeNameForVolumeMountPoint", "kernel32.dll", "GetVolumeNameForVolumeMountPointA"},
    {"DecryptFile", "advapi32.dll", "DecryptFileA"},
    {"EncryptFile", "advapi32.dll", "EncryptFileA"},
};

// The maker's Windows 2000 support library: resolves the volume and
// encryption functions by their plain names, only on Windows 2000 and later.
BOOL LoadW2KFunction(LPCSTR name, FARPROC* slot) {
  // Without a slot there is nowhere to put the result. Otherwise the slot is cleared before any
  // other test, so every later failure leaves it null and a caller may check either the slot or
  // the return value.
  if (!slot) return FALSE;
  *slot = nullptr;
  // In GetVersion's result the top bit is set on the Windows 95 family and the low byte is the
  // major version. NT 4.0 has low byte 4 and is turned away; Windows 2000, being 5.0, passes. This
  // path sets no last error, so a caller cannot tell an old system from a null name by it.
  if (!name || (GetVersion() & 0x80000000u) || (GetVersion() & 0xFF) < 5) return FALSE;
  for (const W2kName& w : kW2k) {
    if (strcmp(w.name, name) != 0) continue;
    // Tried first because it finds a library already in the process without adding a reference to
    // it.
    HMODULE m = GetModuleHandleA(w.library);
    // Remembers whether the reference was taken here, as m alone no longer shows that after
    // LoadLibraryA.
    bool loaded = m == nullptr;
    if (loaded) m = LoadLibraryA(w.library);
    // No error is set here, so what GetLastError gives is whatever the failed load left.
    if (!m) return FALSE;
    *slot = GetProcAddress(m, w.exportName);
    // Balances only our own LoadLibraryA. A handle from GetModuleHandleA carries no reference, and
    // freeing it would release one that belongs to other code.
    if (loaded) FreeLibrary(m);
    // The first matching row decides. If its export is missing, the result is FALSE and the search
    // does not go on.
    return *slot != nullptr;
  }
  // Reached only for a name that is in no row.
  SetLastError(ERROR_PROC_NOT_FOUND);
  return FALSE;
}
}  // namespace

// Each element pairs a library's name with its exports. The whole list is built anew on each call,
// which also runs bxmntapiExport three times and the three list functions once each, so a caller
// that needs it often should keep the result. Nothing here loads a library or resolves a name; it
// only supplies the data for that.
std::vector<std::pair<std::string, std::vector<HostExport>>> builtinLibraries() {
  // The same export name may occur in two libraries with different functions: NetShareGetInfo
  // leads to NetShareGetInfo in netapi32.dll but to SvrNetShareGetInfo in svrapi.dll. A lookup
  // must therefore go by library first. Names of the form "#6" stand for ordinals. The text and
  // the address in an entry are not checked against each other, so a slip in either compiles and
  // shows only when a program calls the wrong function. Narrow and wide versions are separate
  // entries, and one does not imply the other.
  return {
      {"kernel32.dll",
       {{"GetDiskFreeSpaceA", &GetDiskFreeSpaceA},
        {"GetDiskFreeSpaceExA", &GetDiskFreeSpaceExA},
        {"GetDiskFreeSpaceExW", &GetDiskFreeSpaceExW},
        {"GetVolumeInformationA", &GetVolumeInformationA},
        {"GetDriveTypeA", &GetDriveTypeA},
        {"QueryDosDeviceA", &QueryDosDeviceA},
        {"FindFirstVolumeMountPointA", &FindFirstVolumeMountPointA},
        {"FindFirstVolumeMountPointW", &FindFirstVolumeMountPointW},
        {"FindNextVolumeMountPointA", &FindNextVolumeMountPointA},
        {"FindNextVolumeMountPointW", &FindNextVolumeMountPointW},
        {"FindVolumeMountPointClose", &FindVolumeMountPointClose},
        {"GetVolumePathNameA", &GetVolumePathNameA},
        {"GetVolumePathNameW", &GetVolumePathNameW},
        {"GetVolumeNameForVolumeMountPointA", &GetVolumeNameForVolumeMountPointA},
        {"GetVolumeNameForVolumeMountPointW", &GetVolumeNameForVolumeMountPointW},
        {"SetVolumeMountPointA", &SetVolumeMountPointA},
        {"DeleteVolumeMountPointA", &DeleteVolumeMountPointA},
        {"FindFirstVolumeA", &FindFirstVolumeA},
        {"FindNextVolumeA", &FindNextVolumeA},
        {"FindVolumeClose", &FindVolumeClose},
        {"CreateHardLinkA", &CreateHardLinkA},
        {"CreateHardLinkW", &CreateHardLinkW},
        {"BackupRead", &BackupRead},
        {"BackupWrite", &BackupWrite},
        {"SearchPathA", &SearchPathA},
        {"GetTempPathA", &GetTempPathA}}},
      {"advapi32.dll",
       {{"OpenEncryptedFileRawA", &OpenEncryptedFileRawA},
        {"OpenEncryptedFileRawW", &OpenEncryptedFileRawW},
        {"ReadEncryptedFileRaw", &ReadEncryptedFileRaw},
        {"WriteEncryptedFileRaw", &WriteEncryptedFileRaw},
        {"CloseEncryptedFileRaw", &CloseEncryptedFileRaw},
        {"EncryptFileA", &EncryptFileA},
        {"EncryptFileW", &EncryptFileW},
        {"DecryptFileA", &DecryptFileA},
        {"DecryptFileW", &DecryptFileW},
        {"BuildExplicitAccessWithNameA", &BuildExplicitAccessWithNameA},
        {"SetNamedSecurityInfoA", &SetNamedSecurityInfoA},
        {"SetEntriesInAclA", &SetEntriesInAclA},
        {"GetFileSecurityA", &GetFileSecurityA},
        {"GetFileSecurityW", &GetFileSecurityW},
        {"SetFileSecurityA", &SetFileSecurityA},
        {"SetFileSecurityW", &SetFileSecurityW}}},
      {"netapi32.dll",
       {{"NetDfsGetInfo", &NetDfsGetInfo},
        {"NetDfsAdd", &NetDfsAdd},
        {"NetDfsEnum", &NetDfsEnum},
        {"NetDfsRemove", &NetDfsRemove},
        {"NetApiBufferFree", &NetApiBufferFree},
        {"NetShareGetInfo", &NetShareGetInfo},
        {"NetShareEnum", &NetShareEnum}}},
      {"svrapi.dll", {{"NetShareGetInfo", &SvrNetShareGetInfo}}},
      {"mpr.dll",
       {{"WNetOpenEnumA", &WNetOpenEnumA},
        {"WNetEnumResourceA", &WNetEnumResourceA},
        {"WNetCloseEnum", &WNetCloseEnum},
        {"WNetGetUniversalNameA", &WNetGetUniversalNameA},
        {"WNetGetConnectionA", &WNetGetConnectionA}}},
      {"bxmntapi.dll",
       {{"#6", reinterpret_cast<void (*)()>(orva::fs::bxmntapiExport(6))},
        {"#7", reinterpret_cast<void (*)()>(orva::fs::bxmntapiExport(7))},
        {"#8", reinterpret_cast<void (*)()>(orva::fs::bxmntapiExport(8))}}},
      {"bxmw2k.dll", {{"LoadW2KFunction", &LoadW2KFunction}}},
      {"bxmutil.dll", orva::bxmutil::exports()},
      {"treskstub.dll", treskKitExports()},
      {"wcpic32.dll", cpicExports()},
      {"ntmsapi.dll",
       {{"OpenNtmsSessionA", &OpenNtmsSessionA},
        {"CloseNtmsSession", &CloseNtmsSession},
        {"CreateNtmsMediaPoolA", &CreateNtmsMediaPoolA},
        {"DeleteNtmsMediaPool", &DeleteNtmsMediaPool},
        {"EnumerateNtmsObject", &EnumerateNtmsObject},
        {"GetNtmsObjectInformationA", &GetNtmsObjectInformationA},
        {"SetNtmsObjectInformationA", &SetNtmsObjectInformationA},
        {"AllocateNtmsMedia", &AllocateNtmsMedia},
        {"DeallocateNtmsMedia", &DeallocateNtmsMedia},
        {"MoveToNtmsMediaPool", &MoveToNtmsMediaPool},
        {"MountNtmsMedia", &MountNtmsMedia},
        {"DismountNtmsMedia", &DismountNtmsMedia},
        {"UpdateNtmsOmidInfo", &UpdateNtmsOmidInfo},
        {"SubmitNtmsOperatorRequestA", &SubmitNtmsOperatorRequestA},
        {"SubmitNtmsOperatorRequestW", &SubmitNtmsOperatorRequestW},
        {"ExportNtmsDatabase", &ExportNtmsDatabase},
        {"ImportNtmsDatabase", &ImportNtmsDatabase}}},
      {"clusapi.dll",
       {{"OpenCluster", &OpenCluster},
        {"CloseCluster", &CloseCluster},
        {"GetClusterInformation", &GetClusterInformation},
        {"ClusterOpenEnum", &ClusterOpenEnum},
        {"ClusterCloseEnum", &ClusterCloseEnum},
        {"ClusterEnum", &ClusterEnum},
        {"OpenClusterResource", &OpenClusterResource},
        {"CloseClusterResource", &CloseClusterResource},
        {"ClusterResourceControl", &ClusterResourceControl},
        {"BackupClusterDatabase", &BackupClusterDatabase},
        {"RestoreClusterDatabase", &RestoreClusterDatabase}}},
      {"sfc.dll", {{"SfcGetNextProtectedFile", &SfcGetNextProtectedFile}, {"SfcIsFileProtected", &SfcIsFileProtected}}},
      {"catsrvut.dll", {{"RegDBBackup", &RegDBBackup}, {"RegDBRestore", &RegDBRestore}}},
      {"ntdsbcli.dll",
       {{"DsBackupFree", &DsBackupFree},
        {"DsBackupClose", &DsBackupClose},
        {"DsBackupEnd", &DsBackupEnd},
        {"DsBackupGetBackupLogsA", &DsBackupGetBackupLogsA},
        {"DsBackupGetDatabaseNamesA", &DsBackupGetDatabaseNamesA},
        {"DsBackupOpenFileA", &DsBackupOpenFileA},
        {"DsBackupPrepareA", &DsBackupPrepareA},
        {"DsBackupRead", &DsBackupRead},
        {"DsBackupTruncateLogs", &DsBackupTruncateLogs},
        {"DsRestoreEnd", &DsRestoreEnd},
        {"DsRestoreGetDatabaseLocationsA", &DsRestoreGetDatabaseLocationsA},
        {"DsRestorePrepareA", &DsRestorePrepareA},
        {"DsRestoreRegisterA", &DsRestoreRegisterA},
        {"DsRestoreRegisterComplete", &DsRestoreRegisterComplete},
        {"DsSetCurrentBackupLogA", &DsSetCurrentBackupLogA},
        {"DsIsNTDSOnlineA", &DsIsNTDSOnlineA},
        {"DsSetAuthIdentityA", &DsSetAuthIdentityA}}},
      {"certadm.dll",
       {{"CertSrvIsServerOnlineW", &CertSrvIsServerOnlineW},
        {"CertSrvBackupPrepareW", &CertSrvBackupPrepareW},
        {"CertSrvRestoreGetDatabaseLocationsW", &CertSrvRestoreGetDatabaseLocationsW},
        {"CertSrvBackupGetDatabaseNamesW", &CertSrvBackupGetDatabaseNamesW},
        {"CertSrvBackupOpenFileW", &CertSrvBackupOpenFileW},
        {"CertSrvBackupRead", &CertSrvBackupRead},
        {"CertSrvBackupClose", &CertSrvBackupClose},
        {"CertSrvBackupGetBackupLogsW", &CertSrvBackupGetBackupLogsW},
        {"CertSrvBackupTruncateLogs", &CertSrvBackupTruncateLogs},
        {"CertSrvBackupGetDynamicFileListW", &CertSrvBackupGetDynamicFileListW},
        {"CertSrvBackupEnd", &CertSrvBackupEnd},
        {"CertSrvBackupFree", &CertSrvBackupFree},
        {"CertSrvRestorePrepareW", &CertSrvRestorePrepareW},
        {"CertSrvRestoreRegisterW", &CertSrvRestoreRegisterW},
        {"CertSrvRestoreRegisterComplete", &CertSrvRestoreRegisterComplete},
        {"CertSrvRestoreEnd", &CertSrvRestoreEnd},
        {"CertSrvServerControlW", &CertSrvServerControlW}}},
      {"ntfrsapi.dll",
       {{"NtFrsApiInitializeBackupRestore", &NtFrsApiInitializeBackupRestore},
        {"NtFrsApiDestroyBackupRestore", &NtFrsApiDestroyBackupRestore},
        {"NtFrsApiGetBackupRestoreSets", &NtFrsApiGetBackupRestoreSets},
        {"NtFrsApiEnumBackupRestoreSets", &NtFrsApiEnumBackupRestoreSets},
        {"NtFrsApiIsBackupRestoreSetASysvol", &NtFrsApiIsBackupRestoreSetASysvol},
        {"NtFrsApiGetBackupRestoreSetDirectory", &NtFrsApiGetBackupRestoreSetDirectory},
        {"NtFrsApiRestoringDirectory", &NtFrsApiRestoringDirectory},
        {"NtFrsApiFinishedRestoringDirectory", &NtFrsApiFinishedRestoringDirectory}}},
  };
}
