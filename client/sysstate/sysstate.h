// The system-state layer: staging Windows system objects to files before a
// backup, the restore source and destination of each object, and handing
// restored objects back to Windows.
//
// The registry (Windows NT) is staged here (ntreg.h), and Active Directory
// (ntds.h), the certificate server (certsrv.h), FRS and SYSVOL (frs.h) have
// their back ends here.  Every object's own work sits behind
// psObjectBackends; a back end that is not installed answers
// PS_RC_NOT_BUILT, so a command reaches its own check and stops there.
// The event logs (evtlog.h) and the Windows 95/98 registry (reg95.h) are
// built in: a table without them gets those.
//
// The engine's types are only named here: the engine calls this layer
// through its own adapter (sysobjlink.h), which copies its records into the
// views below and the answers back.
#pragma once
#include <cstddef>
#include <cstdint>

struct sess;
struct fileSpec;
struct fioAttrib;
struct ctObject;
struct restStatusRecord;

// What a back end that is not there answers.
#define PS_RC_NOT_BUILT 4312

// Staging tree.  The 'x' becomes the system drive's letter.
#define PS_STAGING_ROOT_NT "x:\\orva.sys"
#define PS_STAGING_ROOT_98 "x:\\orva98.sys"
#define PS_STAGING_ROOT_95 "x:\\orva95.sys"
#define PS_REGISTRY_ROOT "\\Registry"
#define PS_REGISTRY_SAVE_ROOT "\\Registry.Sav"

// The engine's progress callback: code 83 carries {1, 0, phase, code}.
#define PS_STATUS_SYSOBJ 83
#define PS_PHASE_PREPARE 7
#define PS_PHASE_BEGIN 4
#define PS_PHASE_DONE 5
#define PS_PHASE_FAILED 6
#define PS_GO_ON 140
typedef int (*psStatusFn)(int code, void* data, void* userData);
typedef int (*psRestStatusFn)(int type, restStatusRecord* status, void* userData, int rc, void* fifth, void* sixth,
                              uint64_t value, int mode);

// Backup types the preparation may set.
#define PS_KIND_PRIVATE_STREAM 7
#define PS_KIND_ENUMERATED 18

// The fields of a backup spec this layer reads and sets.
struct psBackupSpec {
  struct fileSpec* fileSpec;  // the object's file specification
  uint32_t backupType;
  uint32_t objectType;       // sysObjCode
  uint32_t sysObjGroupCount;
  uint8_t sysObjKinds[4];    // scan kinds; slots after the last hold 0
  uint32_t sysObjGroup;      // 1: filed under "SYSTEM OBJECT"
  struct fileSpec* sysObjFileSpec;  // the "SYSTEM OBJECT" name
  uint32_t registryMask;
  uint32_t eventLogMask;
};

// Registry restore selections.
#define PS_REG_SEL_MACHINE 1
#define PS_REG_SEL_USER 2
#define PS_REG_SEL_ENTIRE 3
#define PS_REG_OPERAND_SIZE 64

// The fields of a restore request this layer reads and sets.
struct psRestoreRequest {
  uint32_t objectCode;  // sysObjCode
  fileSpec* srcSpec;    // the restore source
  int32_t sysObjQuery;  // 1: filed under "SYSTEM OBJECT"
  // registry: what the operands selected
  int32_t regSelection;  // PS_REG_SEL_*
  uint32_t regKeyMask;
  char regFirst[PS_REG_OPERAND_SIZE];
  char regSubkey[PS_REG_OPERAND_SIZE];
  int32_t activateKey;  // ACTIVATEKEY
  uint32_t eventLogMask;
  // event logs: the destination the operands gave (the caller's to free),
  // and the request's word cleared when the default destination is taken
  fileSpec* destSpec;
  int32_t defaultDestWord;
  // the three option words set for whole sets
  int32_t hasWildcard, allInDir, subdirs;
  ctObject* fsTable;     // the server's file spaces
  const char* nodeName;  // for parsing the source
  void* privRecord;      // the object's private restore record
  // the object's attributes as the server keeps them (Active Directory:
  // the expiry token), or null
  const fioAttrib* objectAttrib;
};

// ---- backup ----
int psPrepareSystemDriveForBackup(psStatusFn callback, void* userData);
int psPrepareRsmForBackup(sess* session, psStatusFn callback, void* userData, psBackupSpec* spec);
int psPrepareObjectForBackup(sess* session, psStatusFn callback, void* userData, psBackupSpec* spec);
int psPrepareObjectForSend(uint32_t code, void* objectRecord, fioAttrib* attributes);
int psCleanupObjectForBackup(uint32_t code, fileSpec* spec, int flag);
// One entry of a system-object file scan.  Kinds 1 to 5 and 8 fill objName:
// a marker byte, then the full path (an empty path is a sentinel the caller
// skips).  Kinds 6, 7 and 9 to 11 fill the file specification (the caller's;
// a new one, then the caller's to free, when it is null) and the attribute
// record, and attach privRecord to the file specification.  privRecord is
// the object's private record: the Active Directory or certificate-server
// record, or the FRS context of the object.
#define PS_SCAN_NAME_SIZE 1025
struct psSysObjScanEntry {
  struct fileSpec* fileSpec;
  fioAttrib* attrib;
  void* privRecord;
  char objName[PS_SCAN_NAME_SIZE];
};
// Scans of objects made of many files (kinds 1 to 11); null for another kind.
void* BeginSysObjFileScan(int kind);
int GetNextSysObjFile(void* handle, void* entry, int kind);
void EndSysObjFileScan(void* handle, int kind);

// ---- restore ----
int psParseSysObjRestoreArgs(uint32_t code, char** operands, int count, psRestoreRequest* request);
int psHandleRestoreSystemObjects(sess* session, psRestStatusFn callback, restStatusRecord* status, void* userData,
                                 psRestoreRequest* request);
// The source (and save) path of a registry selection; with replace set the
// live keys are replaced at the next restart.  The paths (bxmem texts,
// null: not wanted) are the caller's.
int psRestoreRegistryKey(uint32_t mask, char** sourcePath, char** savePath, int replace);
// A server name that would leave the object's staging tree is refused with
// PS_RC_BAD_NAME (the engine's own code for such names).
#define PS_RC_BAD_NAME 122
int psSetSysObjDestFileSpec(psRestoreRequest* request, const char* hl, const char* ll, fileSpec** dest,
                            fioAttrib* entryAttrib, char entryDrive);
int psPrepareObjectForRestore(psRestoreRequest* request);
int psCleanupObjectForRestore(uint32_t code, fileSpec* spec);
int psFinishSystemObjectRestore(psRestStatusFn callback, restStatusRecord* status, void* userData,
                                uint32_t restoredMask, psRestoreRequest* request);

// ---- others ----
int psShowClusterInfo(uint32_t code);

// ---- the commands of this layer ----
// REGBACK (0) and REGREST (1) on Windows NT and on Windows 95/98, EVENTBACK
// (0) and EVENTREST (1): 0, 4 (the command failed, already reported) or the
// backup or restore driver's result.
int BxcProcessRegistry(sess* session, int restore);
int BxcProcess95Registry(sess* session, int restore);
int BxcProcessEventLog(sess* session, int restore);

// The front end's side of those commands, installed by the command-line
// client: its selective backup and restore drivers, which work on the
// command operand list, and the settings those read.
struct psCommandHooks {
  int (*selBack)(sess* session);
  int (*restore)(sess* session);
  // The command's operands as typed, and how many.
  char** (*operands)(int* count);
  // Empties the list and makes room for `slots` names: the list, or null
  // without memory.  Names put there stay the caller's, who clears their
  // slots again.
  char** (*resetOperands)(int slots);
  void (*setOperandCount)(int count);
  void (*setCommandCode)(uint32_t code);
  void (*setFilesOnly)(int on);
  void (*setPreservePath)(int mode);  // 0 NONE
};
// Copies the table; null removes it (the commands then fail with 4).
void psInstallCommandHooks(const psCommandHooks* hooks);
#define PS_CMD_RESTORE 4  // the front end's code of RESTORE

// sysObjCheckSupported: Active Directory and the certificate server count
// as available while their services answer that they are online.
int psSysObjCheckSupported(uint32_t code, sess* session);

// The restored-object bits the engine gathers.
uint32_t psRestoredBit(uint32_t code);
// Upper-case system drive letter.
char psSystemDriveLetter();
// The staging root of this system with the drive letter in place.
void psStagingRoot(char* out, size_t size);

// ---- the other objects' back ends ----
struct psObjectBackends {
  int (*rsmAvailable)();
  int (*backupRsmDb)();   // NTBackupRsmDB: 0, 140 or 270
  int (*restoreRsmDb)();  // NTRestoreRsmDB: 0 or 271
  int (*stageEventLogs)(uint32_t mask, char* stagedPath, size_t size);
  int (*parseEventLogArgs)(char** operands, int count, psRestoreRequest* request);
  int (*mkEventLogDir)(char* dir, size_t size);  // NTmkEventLogDirPath
  int (*processClusterDb)(psBackupSpec* spec);
  int (*clusterServiceRunning)();
  int (*restoreClusterDb)();
  int (*showClusterDiskMap)();
  int (*processFrs)(fileSpec* spec);
  // record: the backup spec (restore 0) or the restore request (restore 1)
  int (*processSysvol)(void* record, int restore);
  int (*frsDestroy)(fileSpec* spec);  // NtFrsDestroy
  int (*processComPlusDb)(psBackupSpec* spec);
  int (*restoreComPlusDb)();
  // Active Directory and the certificate server: the object's file
  // specification before sending; the restore request on restore.
  int (*ntdsPrepareForBackup)(void* object);
  int (*ntdsSetAttrib)(void* object, fioAttrib* attributes);
  int (*ntdsCleanup)(fileSpec* spec, int flag);
  int (*ntdsPrepareForRestore)(void* request);
  int (*ntdsCleanupForRestore)(fileSpec* spec);
  // Destinations of restored files: dest already holds the given names.
  int (*ntdsDestFileSpec)(psRestoreRequest* request, const char* hl, const char* ll, fileSpec* dest,
                          fioAttrib* entryAttrib);
  int (*certSrvPrepareForBackup)(void* object);
  int (*certSrvCleanupForBackup)(fileSpec* spec, int flag);
  int (*certSrvPrepareForRestore)(void* request);
  int (*certSrvCleanupForRestore)(fileSpec* spec);
  int (*certSrvDestFileSpec)(psRestoreRequest* request, const char* hl, const char* ll, fileSpec* dest,
                             fioAttrib* entryAttrib);
  int (*sysvolDestFileSpec)(psRestoreRequest* request, const char* hl, const char* ll, fileSpec* dest,
                            fioAttrib* entryAttrib);
  // Scans by kind: beginScan, nextScan and endScan serve the kinds that have
  // no entries of their own (the protected files).
  void* (*beginScan)(int kind);
  int (*nextScan)(void* handle, void* entry, int kind);
  void (*endScan)(void* handle, int kind);
  void* (*ntdsBeginScan)(int kind);  // 6, 7
  int (*ntdsNextScan)(void* handle, void* entry, int kind);
  void (*ntdsEndScan)(void* handle, int kind);
  void* (*frsBeginScan)(int kind);  // 8
  int (*frsNextScan)(void* handle, void* entry, int kind);
  void (*frsEndScan)(void* handle, int kind);
  void* (*certSrvBeginScan)(int kind);  // 9, 10, 11
  int (*certSrvNextScan)(void* handle, void* entry, int kind);
  void (*certSrvEndScan)(void* handle, int kind);
  // Windows 95 and 98 registry (reg95.h)
  int (*mk95DirPath)(int mode, const char* stagingRoot, const char* registryRoot, char** computerRoot,
                     char** machineDir, char** usersDir, char** curUserDir);
  // Backup95RegistryKey without progress; the staged names are freed.
  int (*backup95Key)(uint32_t mask, const char* machineDir, const char* usersDir, const char* curUserDir);
  int (*backup95Registry)(uint32_t mask, const char* machineDir, const char* usersDir, const char* curUserDir,
                          const char* computerRoot, fileSpec* spec);
  // The key's root is HKEY_LOCAL_MACHINE or HKEY_USERS; 1 replaced, 0 not.
  int (*restore95Key)(void* rootKey, const char* key, const char* sourceFile, const char* saveFile);
  int (*currentUser95FileName)(char* out, size_t size);  // 1, or 0 without a user name
};
// Active Directory, the certificate server, FRS and SYSVOL fill their own
// entries of a table that leaves them null.  Installing them also installs
// their block mechanisms, record copiers and availability tests (the
// engine's start does); removing takes those away again.
void psInstallDirectoryObjects();
void psRemoveDirectoryObjects();
// Other null entries fall back to PS_RC_NOT_BUILT; a null table puts back
// the back ends built into this layer (cluster database, RSM and COM+
// databases, the protected files' scans).
void psInstallObjectBackends(const psObjectBackends* backends);
const psObjectBackends* psBackends();
