// The system-state layer: staging Windows system objects to files before a
// backup and putting them back after a restore.  The staging itself is not
// built yet; every step answers PS_RC_NOT_BUILT, so that a command reaches
// its own check and stops there with its message.  What is whole already:
// the object's place on the server (psSysObjFsName, in the file layer) and
// pointing a restore request at it.
//
// The engine's types are only named here: the engine calls this layer
// through its own adapter (sysobjlink.h), never the other way round.
#pragma once
#include <cstdint>

struct sess;
struct fileSpec;
struct fioAttrib;
struct baSpec;
struct rmRestoreSpec;
struct restStatusRecord;

// What a step that is not built answers.
#define PS_RC_NOT_BUILT 4312

typedef int (*psStatusFn)(int code, void* data, void* userData);
typedef int (*psRestStatusFn)(int type, restStatusRecord* status, void* userData, int rc, void* fifth, void* sixth,
                              uint64_t value, int mode);

// The fields of a restore request this layer reads and sets (the engine's
// adapter fills them from and back into its request).
struct psRestoreRequest {
  uint32_t objectCode;  // sysObjCode
  fileSpec* srcSpec;    // pointed at the object's place for the codes that have one
  int32_t sysObjQuery;  // set when the source was pointed there
};

// ---- backup ----
int psPrepareObjectForBackup(sess* session, psStatusFn callback, void* userData, baSpec* spec);
int psBackupSystemObject(sess* session, psStatusFn callback, void* userData, baSpec* spec);
int psPrepareSystemDriveForBackup(psStatusFn callback, void* userData);
// The staged files of backup types 7 and 18: null (no scan) until staging
// exists; GetNextSysObjFile then answers 0 (no entry).
void* BeginSysObjFileScan(int kind);
int GetNextSysObjFile(void* handle, char* entry, int kind);
void EndSysObjFileScan(void* handle, int kind);

// ---- restore ----
// For 0x100, 0x200, 0x1000, 0x2000, 0x4000, 0x8000 and 0x10000 the source
// names the object in the "SYSTEM OBJECT" file space and sysObjQuery is set;
// other codes are left as they are.  0, or 102 when a name cannot be set.
int psHandleRestoreSystemObjects(sess* session, psRestStatusFn callback, restStatusRecord* status, void* userData,
                                 psRestoreRequest* request);
int psPrepareObjectForRestore(psRestoreRequest* request);
int psSetSysObjDestFileSpec(psRestoreRequest* request, const char* hl, const char* ll, fileSpec** out,
                            fioAttrib* attrib);
void psCleanupObjectForRestore(psRestoreRequest* request);
int psFinishSystemObjectRestore(void* a, void* b, psRestStatusFn callback, sess* session, psRestStatusFn callback2,
                                restStatusRecord* status, void* userData, uint32_t restoredMask,
                                psRestoreRequest* request);
// The registry's (0x20) and the event logs' (0x40) RESTORE operands;
// other codes give 0.
int psParseSysObjRestoreArgs(uint32_t code, char** operands, int count, psRestoreRequest* request);

// ---- the commands of this layer ----
int BxcProcessRegistry(sess* session, int restore);
int BxcProcess95Registry(sess* session, int restore);
int BxcProcessEventLog(sess* session, int restore);
// 109 for any code but the cluster database's.
int psShowClusterInfo(uint32_t code);

// ---- the support check the drivers make ----
// sysObjCheckSupported, except for Active Directory and the certificate
// server: whether those are live on this machine is asked of their own
// services, which this layer cannot yet, so they count as live (0).
int psSysObjCheckSupported(uint32_t code, sess* session);
