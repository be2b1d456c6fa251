#include "sysstate.h"
#include "fmt.h"
#include "fsinfo.h"
#include "nlcat.h"

int psPrepareObjectForBackup(sess*, psStatusFn, void*, baSpec*) { return PS_RC_NOT_BUILT; }
int psBackupSystemObject(sess*, psStatusFn, void*, baSpec*) { return PS_RC_NOT_BUILT; }
int psPrepareSystemDriveForBackup(psStatusFn, void*) { return PS_RC_NOT_BUILT; }

void* BeginSysObjFileScan(int) { return nullptr; }
int GetNextSysObjFile(void*, char*, int) { return 0; }
void EndSysObjFileScan(void*, int) {}

int psHandleRestoreSystemObjects(sess*, psRestStatusFn, restStatusRecord*, void*, psRestoreRequest* request) {
  if (!request) return 109;
  switch (request->objectCode) {
    case SYSOBJ_CODE_CLUSTERDB: case SYSOBJ_CODE_NTDS: case SYSOBJ_CODE_FRS: case SYSOBJ_CODE_SYSVOL:
    case SYSOBJ_CODE_SYSFILES: case SYSOBJ_CODE_COMPDB: case SYSOBJ_CODE_CERTSRV:
      break;
    default:
      return 0;
  }
  if (!request->srcSpec || !psSysObjFsName(request->srcSpec, request->objectCode)) return 102;
  request->sysObjQuery = 1;
  return 0;
}

int psPrepareObjectForRestore(psRestoreRequest*) { return PS_RC_NOT_BUILT; }

int psSetSysObjDestFileSpec(psRestoreRequest*, const char*, const char*, fileSpec** out, fioAttrib*) {
  if (out) *out = nullptr;
  return PS_RC_NOT_BUILT;
}

void psCleanupObjectForRestore(psRestoreRequest*) {}

int psFinishSystemObjectRestore(void*, void*, psRestStatusFn, sess*, psRestStatusFn, restStatusRecord*, void*,
                                uint32_t, psRestoreRequest*) {
  return PS_RC_NOT_BUILT;
}

int psParseSysObjRestoreArgs(uint32_t code, char**, int, psRestoreRequest*) {
  if (code != 0x20 && code != 0x40) return 0;
  // The driver returns this result as it is: the parse tells the user.
  nlFPrintMsg(stderr, 1924, code == 0x20 ? "REGISTRY" : "EVENTLOG", "", "");
  return PS_RC_NOT_BUILT;
}

int BxcProcessRegistry(sess*, int) { return PS_RC_NOT_BUILT; }
int BxcProcess95Registry(sess*, int) { return PS_RC_NOT_BUILT; }
int BxcProcessEventLog(sess*, int) { return PS_RC_NOT_BUILT; }

int psShowClusterInfo(uint32_t code) { return code == SYSOBJ_CODE_CLUSTERDB ? PS_RC_NOT_BUILT : 109; }

int psSysObjCheckSupported(uint32_t code, sess* session) {
  if (code == SYSOBJ_CODE_NTDS || code == SYSOBJ_CODE_CERTSRV) return 0;
  return sysObjCheckSupported(code, session);
}
