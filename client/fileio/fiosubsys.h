// The file subsystem's process-wide record, the system libraries it loads at
// start-up and the availability of the system-state objects.
//
// Libraries are loaded by their full path in the system directory, never
// through a search of PATH: the engine runs with the backup and restore
// privileges, and a library planted on the search path would run with them.
// The volume-mount-point and file-encryption functions are taken straight
// from the system libraries on Windows 2000 and later and stay null before.
//
// Each library group (network, security, FRS, protected files, certificate
// server) gives -303 when its library is missing and -304 when one of its
// functions is (the others are still resolved).  None of them stops the
// start: only a temporary-directory failure is returned.  A certificate
// server whose library lacks a function is logged and left unavailable.
#pragma once
#include <cstddef>
#include <cstdint>
#include "orvawin.h"

#define FIO_RC_LIB_MISSING -303
#define FIO_RC_FUNC_MISSING -304
#define FIO_TEMP_DIR_SIZE 1025
#define FIO_CLUSTER_NAME_SIZE 256
#define FIO_SYSOBJ_VECTOR_SIZE 16

// System-object numbers (sysObjNumber): bit 0x80 >> (n % 8) of byte n / 8.
enum {
  SYSOBJ_ALWAYS = 0, SYSOBJ_REGISTRY = 2, SYSOBJ_EVENTLOG = 3, SYSOBJ_CLUSTERDB = 4, SYSOBJ_RSM = 5,
  SYSOBJ_FRS = 8, SYSOBJ_SYSVOL = 9, SYSOBJ_SYSFILES = 10, SYSOBJ_COMPLUS = 11, SYSOBJ_CERTSRV = 12,
  SYSOBJ_NTDS = 13,
};

// The 48 entry-point words, cleared at start-up, in their groups.
struct fioEntryPoints {
  // network (handle first): netapi32 on NT, Svrapi on 9x
  HMODULE netHandle;
  FARPROC NetDfsGetInfo, NetDfsAdd, NetDfsEnum, NetApiBufferFree, NetShareGetInfo, NetDfsRemove,
      NetShareEnum, NetShareEnum95, NetShareGetInfo95;
  // security
  HMODULE advapiHandle;
  FARPROC OpenEncryptedFileRawA, ReadEncryptedFileRaw, WriteEncryptedFileRaw, CloseEncryptedFileRaw,
      BuildExplicitAccessWithNameA, SetNamedSecurityInfoA, SetEntriesInAclA;
  // File Replication Service
  HMODULE frsHandle;
  FARPROC NtFrsApiInitializeBackupRestore, NtFrsApiDestroyBackupRestore, NtFrsApiGetBackupRestoreSets,
      NtFrsApiEnumBackupRestoreSets, NtFrsApiIsBackupRestoreSetASysvol, NtFrsApiGetBackupRestoreSetDirectory,
      NtFrsApiRestoringDirectory, NtFrsApiFinishedRestoringDirectory;
  // protected files
  HMODULE sfcHandle;
  FARPROC SfcGetNextProtectedFile, SfcIsFileProtected;
  // certificate server
  HMODULE certHandle;
  FARPROC CertSrvIsServerOnlineW, CertSrvBackupPrepareW, CertSrvRestoreGetDatabaseLocationsW,
      CertSrvBackupGetDatabaseNamesW, CertSrvBackupOpenFileW, CertSrvBackupRead, CertSrvBackupClose,
      CertSrvBackupGetBackupLogsW, CertSrvBackupTruncateLogs, CertSrvBackupGetDynamicFileListW,
      CertSrvBackupEnd, CertSrvBackupFree, CertSrvRestorePrepareW, CertSrvRestoreRegisterW,
      CertSrvRestoreRegisterComplete, CertSrvRestoreEnd, CertSrvServerControlW;
};
static_assert(sizeof(fioEntryPoints) == 48 * sizeof(void*), "48 entry-point words");

struct fioGlobalRec {
  int32_t clusterNodeOpt;                  // the CLUSTERNODE value
  int32_t clusterNodeMode;                 // the client runs as a cluster node
  char clusterName[FIO_CLUSTER_NAME_SIZE];
  int32_t clusterMember;                   // this machine is in a running cluster
  uint8_t sysObjVector[FIO_SYSOBJ_VECTOR_SIZE];
  // the libraries
  HMODULE clusapi, ntmsapi, ntdsbcli, w2k, ntfrsapi, catsrvut, sfc, certadm;
  int32_t clusterRunning;
  int32_t* clusterDiskMap;                 // 26 words, A to Z (bxmem)
  // volume and encryption entry points (Windows 2000 and later)
  FARPROC FindFirstVolumeMountPoint, FindNextVolumeMountPoint, FindVolumeMountPointClose,
      GetVolumePathName, GetVolumeNameForVolumeMountPoint, DecryptFile, EncryptFile;
  char tempDir[FIO_TEMP_DIR_SIZE];
  int32_t initialised;
  int32_t ntBackupFormat;
  int32_t sessCapability;
  uint8_t systemDrive;
  uint8_t bootDrive;                       // always 'C'
  uint8_t defaultDrive;                    // 'C'
  fioEntryPoints* entryPoints;
};

// ---- the record ----
// Zeroes the record, loads the libraries (psFileSubSystemInit) and marks
// the subsystem initialised on success.
int fioSubSysInit();
int fioSubSysPostOptions();
int fioSubSysFreeLibs();
fioGlobalRec* fioGetSubSysGlobal();
// The cluster name, lower-cased, into out (size bytes); 0.
int fioGetClusterName(char* out, size_t size);
int fioIsClusterNodeMode();
void fioSetClusterNodeMode(int value);
int fioGetClusterNodeOpt();
void fioSetClusterNodeOpt(int value);
int fioIsClusterMember();
// Whether the drive (its letter) is a disk of the machine's cluster.
int fioIsClusterDisk(char letter);
// 0 when the object's bit is clear, else the object's own test.
int fioIsSysObjAvailable(int number);
void fioSetSessCapability(int value);
// The shared empty text.
const char* psGetNullString();

// ---- system libraries ----
int psFileSubSystemInit();
int psFileSubSystemPostOptions();
int psFileSubSystemTerm();
// The map's word for an upper-case letter A to Z, 0 for anything else.
int fioClusterDiskWord(char letter);
int psIsSysObjAvailable(int number);
// The function into *slot: 0 found, 1 missing (slot null).
int psGetProcAddress(HMODULE library, const char* name, FARPROC* slot);
char psGetDefaultDrive();
// The bit of object n in the vector.
int fioSysObjBit(const uint8_t* vector, int n);
void fioSetSysObjBit(uint8_t* vector, int n);

// The per-object tests that belong to the system-state code (FRS 8, SYSVOL
// 9, certificate server 12, Active Directory 13): installed there; until
// then those objects are not available.
typedef int (*fioSysObjTestFn)();
void fioSetSysObjTest(int number, fioSysObjTestFn fn);

// The file I/O mutex (fioLockCreate, fioLockDestroy, fioGetLock) is in
// fioattr.h.

// Hands the file subsystem to the engine start, the operand parsers and the
// system-object check.
void fioInstallSeams();
