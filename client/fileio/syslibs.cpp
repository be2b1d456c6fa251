// The Windows libraries the file subsystem finds at run time, the entry
// points it keeps of them and the capability vector of the system objects.
#include <cstring>
#include <string>
#include "bxmem.h"
#include "clusinfo.h"
#include "fiosubsys.h"
#include "osinfo.h"
#include "trace.h"
#include "ucwrap.h"
#include "win32rc.h"

namespace {

// Process-wide table behind the record's entryPoints pointer. psFileSubSystemTerm zeroes it but
// leaves that pointer in place, so a reader after the release finds null slots rather than a
// dangling table.
fioEntryPoints gEntryPoints;
// One slot for each bit of the capability vector, indexed by object number. Neither the start nor
// the release touches it, so an installed test stays until fioSetSysObjTest replaces it.
fioSysObjTestFn gTests[FIO_SYSOBJ_VECTOR_SIZE * 8] = {};

// The library's full name in the system directory.
std::string systemPath(const char* name) {
  char dir[MAX_PATH + 1] = {};
  UINT n = GetSystemDirectoryA(dir, sizeof dir);
  if (n == 0 || n >= sizeof dir) return name;
  std::string p = dir;
  // Only a root directory comes back with its own trailing backslash, so the separator is added
  // just when it is missing.
  if (!p.empty() && p.back() != '\\') p += '\\';
  return p + name;
}

// Loaded from the system directory only; null when it is not there.
HMODULE loadSystemLibrary(const char* name) {
  HMODULE h = nullptr;
  std::string path = systemPath(name);
  if (DynaLoadLibrary(path.c_str(), &h) != 0) return nullptr;
  return h;
}

// Takes the handle by reference and nulls it, so a second release, or one after a start that never
// loaded the library, does nothing.
void freeLibrary(HMODULE& h) {
  if (h) FreeLibrary(h);
  h = nullptr;
}

// An export name and the place its address goes. The two need not match: on Windows 9x the export
// NetShareEnum lands in the slot NetShareEnum95.
struct Fn {
  const char* name;
  FARPROC* slot;
};

// One library group: -303 without the library, -304 when any function is
// missing (the others are still resolved), else 0.
int loadGroup(const char* library, HMODULE* handle, std::initializer_list<Fn> fns) {
  *handle = loadSystemLibrary(library);
  // The slots are not written on this path; they read null because psFileSubSystemInit clears the
  // whole table first.
  if (!*handle) return FIO_RC_LIB_MISSING;
  int rc = 0;
  // No early exit on a failure: psGetProcAddress nulls the slot that failed and the loop goes on,
  // so a caller must check the slot it needs and not only the group's result.
  for (const Fn& f : fns)
    if (psGetProcAddress(*handle, f.name, f.slot) != 0) rc = FIO_RC_FUNC_MISSING;
  return rc;
}

// The volume-mount-point and encryption functions, straight from the
// system libraries (their ANSI forms where they have one).
int initW2KEnv(fioGlobalRec* g) {
  // This takes a counted reference of its own on kernel32, which psFileSubSystemTerm gives back
  // through the same field.
  g->w2k = loadSystemLibrary("kernel32.dll");
  if (!g->w2k) return FIO_RC_LIB_MISSING;
  int rc = 0;
  // Tries the name with an "A" added, then the bare name. GetVolumePathName is found as
  // GetVolumePathNameA, while FindVolumeMountPointClose takes no string, has no ANSI form and is
  // found on the second try. The second try overwrites the null left by the first.
  auto take = [&](HMODULE lib, const char* name, FARPROC* slot) {
    std::string a = std::string(name) + "A";
    if (psGetProcAddress(lib, a.c_str(), slot) != 0 && psGetProcAddress(lib, name, slot) != 0)
      rc = FIO_RC_FUNC_MISSING;
  };
  take(g->w2k, "FindFirstVolumeMountPoint", &g->FindFirstVolumeMountPoint);
  take(g->w2k, "FindNextVolumeMountPoint", &g->FindNextVolumeMountPoint);
  take(g->w2k, "FindVolumeMountPointClose", &g->FindVolumeMountPointClose);
  take(g->w2k, "GetVolumePathName", &g->GetVolumePathName);
  take(g->w2k, "GetVolumeNameForVolumeMountPoint", &g->GetVolumeNameForVolumeMountPoint);
  // Relies on the security group having run already; its handle is borrowed here and stays owned
  // by the entry-point table.
  HMODULE advapi = g->entryPoints->advapiHandle;
  bool own = false;
  if (!advapi) {
    advapi = loadSystemLibrary("advapi32.dll");
    own = advapi != nullptr;
  }
  if (advapi) {
    take(advapi, "DecryptFile", &g->DecryptFile);
    take(advapi, "EncryptFile", &g->EncryptFile);
    // The security group loads it again; one reference is enough.
    if (own) FreeLibrary(advapi);
  } else {
    rc = FIO_RC_FUNC_MISSING;
  }
  return rc;
}

}  // namespace

// Object 12 is in byte 12 / 8 = 1 under the mask 0x80 >> 4 = 0x08. A null vector or a number out
// of range reads as a clear bit.
int fioSysObjBit(const uint8_t* vector, int n) {
  if (!vector || n < 0 || n >= FIO_SYSOBJ_VECTOR_SIZE * 8) return 0;
  return (vector[n / 8] & (0x80 >> (n % 8))) ? 1 : 0;
}

// Can only switch a bit on, so the vector has to be zeroed before it is rebuilt. Numbers out of
// range are ignored.
void fioSetSysObjBit(uint8_t* vector, int n) {
  if (vector && n >= 0 && n < FIO_SYSOBJ_VECTOR_SIZE * 8) vector[n / 8] |= (uint8_t)(0x80 >> (n % 8));
}

// A null function removes the test. Numbers out of range are ignored, and psIsSysObjAvailable
// consults the table for just the FRS, SYSVOL, certificate-server and NTDS objects.
void fioSetSysObjTest(int number, fioSysObjTestFn fn) {
  if (number >= 0 && number < FIO_SYSOBJ_VECTOR_SIZE * 8) gTests[number] = fn;
}

// Returns 0 when found and 1 when not. Any slot given is written in both cases, so a failed lookup
// also wipes an older address; a null library or name counts as not found.
int psGetProcAddress(HMODULE library, const char* name, FARPROC* slot) {
  if (!slot) return 1;
  *slot = library && name ? GetProcAddress(library, name) : nullptr;
  return *slot ? 0 : 1;
}

char psGetDefaultDrive() { return 'C'; }

// The map has one word per drive letter, so 'Q' reads index 16. Lower-case letters are not folded
// and give 0, as does a missing map, so 0 does not tell "not in the map" from "no map".
int fioClusterDiskWord(char letter) {
  fioGlobalRec* g = fioGetSubSysGlobal();
  if (letter < 'A' || letter > 'Z' || !g->clusterDiskMap) return 0;
  return g->clusterDiskMap[letter - 'A'];
}

// Loads the libraries, then finds the directories and drives, then builds the capability vector
// from the handles obtained. Library failures are only traced or logged; the result is non-zero
// only when the temporary directory cannot be had. The initialised mark is read here but not set,
// so that is left to the caller.
int psFileSubSystemInit() {
  fioGlobalRec* g = fioGetSubSysGlobal();
  if (g->initialised) return 0;
  // Groups skipped on this platform never write their slots, so clearing the table is what makes
  // those slots read null.
  std::memset(&gEntryPoints, 0, sizeof gEntryPoints);
  g->entryPoints = &gEntryPoints;
  g->ntBackupFormat = 0;
  fioEntryPoints* e = &gEntryPoints;
  const bool nt = psIsWinNT() != 0;
  const bool w2k = nt && psIsNT5() != 0;
  const bool workstation = psIsWorkstation() != 0;

  // Cluster, removable storage and the directory service: their functions
  // are resolved by the system-state code; a library found sets its bit.
  g->clusapi = loadSystemLibrary("clusapi.dll");
  // The library alone earns the cluster bit in the vector. clusterRunning also needs the service,
  // and clusterMember needs the cluster's name as well, so the three can differ on one machine.
  if (g->clusapi) {
    // A function missing leaves its own slot empty; the rest still serve.
    if (clusLoadFunctions(g->clusapi) != 0) TRACE(TR_FS, "psFileSubSystemInit(): clusapi.dll lacks a function\n");
    g->clusterRunning = clusIsServiceRunning() ? 1 : 0;
    if (g->clusterRunning) {
      int rc = clusGetClusterName(g->clusterName, sizeof g->clusterName);
      if (rc != 0) TRACE(TR_FS, "psFileSubSystemInit(): cluster name: RC=%d\n", rc);
      g->clusterMember = rc == 0 ? 1 : 0;
    }
    // Owned by the record and freed in psFileSubSystemTerm. If the allocation fails the start goes
    // on and fioClusterDiskWord answers 0 for each letter.
    g->clusterDiskMap = (int32_t*)BXM_CALLOC(CLUS_DISK_MAP_WORDS, sizeof(int32_t));
    if (g->clusterDiskMap) clusBuildDiskMap(g->clusterDiskMap);
  }
  g->ntmsapi = loadSystemLibrary("ntmsapi.dll");
  g->ntdsbcli = loadSystemLibrary("ntdsbcli.dll");

  // Security before the Windows 2000 functions: DecryptFile and EncryptFile
  // come from the same library.
  int secRc = 0;
  // NT 4 loads advapi32 with an empty list: the handle is kept but no function is looked up. On
  // Windows 9x the group is skipped and secRc stays 0.
  if (nt) {
    if (w2k)
      secRc = loadGroup("advapi32.dll", &e->advapiHandle,
                        {{"OpenEncryptedFileRawA", &e->OpenEncryptedFileRawA},
                         {"ReadEncryptedFileRaw", &e->ReadEncryptedFileRaw},
                         {"WriteEncryptedFileRaw", &e->WriteEncryptedFileRaw},
                         {"CloseEncryptedFileRaw", &e->CloseEncryptedFileRaw},
                         {"BuildExplicitAccessWithNameA", &e->BuildExplicitAccessWithNameA},
                         {"SetNamedSecurityInfoA", &e->SetNamedSecurityInfoA},
                         {"SetEntriesInAclA", &e->SetEntriesInAclA}});
    else
      secRc = loadGroup("advapi32.dll", &e->advapiHandle, {});
  }
  int w2kRc = 0;
  if (w2k) w2kRc = initW2KEnv(g);
  g->catsrvut = loadSystemLibrary("catsrvut.dll");

  // netapi32 and Svrapi export the same share names with different parameter lists, so each has
  // slots of its own and only one set is filled in a run.
  int netRc = 0;
  if (nt)
    netRc = loadGroup("netapi32.dll", &e->netHandle,
                      {{"NetDfsGetInfo", &e->NetDfsGetInfo},
                       {"NetDfsAdd", &e->NetDfsAdd},
                       {"NetDfsEnum", &e->NetDfsEnum},
                       {"NetApiBufferFree", &e->NetApiBufferFree},
                       {"NetShareGetInfo", &e->NetShareGetInfo},
                       {"NetDfsRemove", &e->NetDfsRemove},
                       {"NetShareEnum", &e->NetShareEnum}});
  else
    netRc = loadGroup("Svrapi.dll", &e->netHandle,
                      {{"NetShareGetInfo", &e->NetShareGetInfo95}, {"NetShareEnum", &e->NetShareEnum95}});

  int frsRc = 0;
  if (nt && !workstation) {
    frsRc = loadGroup("ntfrsapi.dll", &e->frsHandle,
                      {{"NtFrsApiInitializeBackupRestore", &e->NtFrsApiInitializeBackupRestore},
                       {"NtFrsApiDestroyBackupRestore", &e->NtFrsApiDestroyBackupRestore},
                       {"NtFrsApiGetBackupRestoreSets", &e->NtFrsApiGetBackupRestoreSets},
                       {"NtFrsApiEnumBackupRestoreSets", &e->NtFrsApiEnumBackupRestoreSets},
                       {"NtFrsApiIsBackupRestoreSetASysvol", &e->NtFrsApiIsBackupRestoreSetASysvol},
                       {"NtFrsApiGetBackupRestoreSetDirectory", &e->NtFrsApiGetBackupRestoreSetDirectory},
                       {"NtFrsApiRestoringDirectory", &e->NtFrsApiRestoringDirectory},
                       {"NtFrsApiFinishedRestoringDirectory", &e->NtFrsApiFinishedRestoringDirectory}});
    // A borrowed copy of the handle for the vector below; the table's frsHandle is the one that
    // gets freed.
    g->ntfrsapi = e->frsHandle;
  }
  int sfcRc = 0;
  if (w2k) {
    sfcRc = loadGroup("sfc.dll", &e->sfcHandle,
                      {{"SfcGetNextProtectedFile", &e->SfcGetNextProtectedFile},
                       {"SfcIsFileProtected", &e->SfcIsFileProtected}});
    g->sfc = e->sfcHandle;
  }
  int certRc = 0;
  if (w2k && !workstation) {
    certRc = loadGroup("certadm.dll", &e->certHandle,
                       {{"CertSrvIsServerOnlineW", &e->CertSrvIsServerOnlineW},
                        {"CertSrvBackupPrepareW", &e->CertSrvBackupPrepareW},
                        {"CertSrvRestoreGetDatabaseLocationsW", &e->CertSrvRestoreGetDatabaseLocationsW},
                        {"CertSrvBackupGetDatabaseNamesW", &e->CertSrvBackupGetDatabaseNamesW},
                        {"CertSrvBackupOpenFileW", &e->CertSrvBackupOpenFileW},
                        {"CertSrvBackupRead", &e->CertSrvBackupRead},
                        {"CertSrvBackupClose", &e->CertSrvBackupClose},
                        {"CertSrvBackupGetBackupLogsW", &e->CertSrvBackupGetBackupLogsW},
                        {"CertSrvBackupTruncateLogs", &e->CertSrvBackupTruncateLogs},
                        {"CertSrvBackupGetDynamicFileListW", &e->CertSrvBackupGetDynamicFileListW},
                        {"CertSrvBackupEnd", &e->CertSrvBackupEnd},
                        {"CertSrvBackupFree", &e->CertSrvBackupFree},
                        {"CertSrvRestorePrepareW", &e->CertSrvRestorePrepareW},
                        {"CertSrvRestoreRegisterW", &e->CertSrvRestoreRegisterW},
                        {"CertSrvRestoreRegisterComplete", &e->CertSrvRestoreRegisterComplete},
                        {"CertSrvRestoreEnd", &e->CertSrvRestoreEnd},
                        {"CertSrvServerControlW", &e->CertSrvServerControlW}});
    g->certadm = e->certHandle;
    // Not a reason to stop the engine: the object is left unavailable.
    if (certRc != 0)
      TRACE_LOG_ERROR(TR_FS, "psFileSubSystemInit(): certadm.dll: RC=%d, certificate server not available\n",
                      certRc);
  }
  TRACE(TR_FS, "psFileSubSystemInit(): net %d, security %d, w2k %d, frs %d, sfc %d, cert %d\n", netRc, secRc,
        w2kRc, frsRc, sfcRc, certRc);

  int rc = 0;
  DWORD n = GetTempPathA(sizeof g->tempDir, g->tempDir);
  // GetTempPathA returns 0 on failure and the size it needs when the buffer is too small, so a
  // length at or above the buffer size means that no path was stored.
  if (n == 0 || n >= sizeof g->tempDir) {
    g->tempDir[0] = '\0';
    rc = (int)(n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    // A failure must not be returned as 0, even when GetLastError has nothing to report. The start
    // carries on after this, so the drives and the vector are still filled in.
    if (rc == 0) rc = ERROR_INSUFFICIENT_BUFFER;
    TransWin32RC(rc, "psFileSubSystemInit()");
  }
  if (nt && TEST_FLAG_ON(TF_NTBACKUPFORMAT)) g->ntBackupFormat = 1;

  g->defaultDrive = (uint8_t)psGetDefaultDrive();
  g->bootDrive = 'C';
  char sysDir[MAX_PATH + 1] = {};
  // Clearing bit 0x20 turns a lower-case ASCII letter into upper case: 'c' (0x63) becomes 'C'
  // (0x43), and 'C' stays as it is.
  if (GetSystemDirectoryA(sysDir, sizeof sysDir) > 0) g->systemDrive = (uint8_t)(sysDir[0] & ~0x20);
  uint8_t* v = g->sysObjVector;
  std::memset(v, 0, FIO_SYSOBJ_VECTOR_SIZE);
  fioSetSysObjBit(v, SYSOBJ_ALWAYS);
  fioSetSysObjBit(v, SYSOBJ_REGISTRY);
  if (nt) fioSetSysObjBit(v, SYSOBJ_EVENTLOG);
  if (g->clusapi) fioSetSysObjBit(v, SYSOBJ_CLUSTERDB);
  if (g->ntmsapi) fioSetSysObjBit(v, SYSOBJ_RSM);
  if (g->ntdsbcli) fioSetSysObjBit(v, SYSOBJ_NTDS);
  // Stricter than the other libraries: one missing certadm function withholds the bit, whereas
  // sfc.dll or ntfrsapi.dll sets its bits by being loaded.
  if (g->certadm && certRc == 0) fioSetSysObjBit(v, SYSOBJ_CERTSRV);
  if (g->catsrvut) fioSetSysObjBit(v, SYSOBJ_COMPLUS);
  if (g->ntfrsapi) {
    fioSetSysObjBit(v, SYSOBJ_FRS);
    fioSetSysObjBit(v, SYSOBJ_SYSVOL);
  }
  if (g->sfc) fioSetSysObjBit(v, SYSOBJ_SYSFILES);
  return rc;
}

// Repeats the flag check because the options may have switched the flag on since the start. It
// only sets the format, so a flag turned off in between leaves it on.
int psFileSubSystemPostOptions() {
  if (psIsWinNT() && TEST_FLAG_ON(TF_NTBACKUPFORMAT)) fioGetSubSysGlobal()->ntBackupFormat = 1;
  return 0;
}

int psFileSubSystemTerm() {
  fioGlobalRec* g = fioGetSubSysGlobal();
  // The cluster functions are let go while their module is still loaded; the handle is freed after
  // that.
  if (g->clusapi) clusUnloadFunctions();
  freeLibrary(g->clusapi);
  freeLibrary(g->ntmsapi);
  if (g->clusterDiskMap) {
    BXM_FREE(g->clusterDiskMap);
    g->clusterDiskMap = nullptr;
  }
  freeLibrary(g->ntdsbcli);
  freeLibrary(g->w2k);
  freeLibrary(g->catsrvut);
  // The group handles: the record's copies are the same modules.
  g->ntfrsapi = g->sfc = g->certadm = nullptr;
  fioEntryPoints* e = &gEntryPoints;
  for (HMODULE* h : {&e->netHandle, &e->advapiHandle, &e->frsHandle, &e->sfcHandle, &e->certHandle})
    freeLibrary(*h);
  // The addresses pointed into modules released just above and must not outlive them; the same
  // goes for the function pointers kept in the record itself.
  std::memset(e, 0, sizeof *e);
  g->FindFirstVolumeMountPoint = g->FindNextVolumeMountPoint = g->FindVolumeMountPointClose = nullptr;
  g->GetVolumePathName = g->GetVolumeNameForVolumeMountPoint = g->DecryptFile = g->EncryptFile = nullptr;
  return 0;
}

// Answers from the platform, the cluster state and the installed tests, without looking at the
// capability vector. An object can therefore have its bit set and still be unavailable here, such
// as SYSOBJ_RSM on a workstation.
int psIsSysObjAvailable(int number) {
  const bool w2k = psIsWinNT() && psIsNT5();
  switch (number) {
    case SYSOBJ_ALWAYS:
    case SYSOBJ_REGISTRY:
    case SYSOBJ_EVENTLOG: return 1;
    case SYSOBJ_CLUSTERDB: return fioGetSubSysGlobal()->clusterRunning && w2k ? 1 : 0;
    case SYSOBJ_RSM: return w2k && !psIsWorkstation() ? 1 : 0;
    case SYSOBJ_SYSFILES:
    case SYSOBJ_COMPLUS: return w2k ? 1 : 0;
    case SYSOBJ_FRS:
    case SYSOBJ_SYSVOL:
    case SYSOBJ_CERTSRV:
    // No installed test means unavailable, and any non-zero answer is reduced to 1.
    case SYSOBJ_NTDS: return gTests[number] ? (gTests[number]() ? 1 : 0) : 0;
    default: return 0;
  }
}
