#include "sysobjlink.h"
#include "badriver.h"
#include "rcontext.h"
#include "rlink.h"
#include "sysstate.h"

namespace {

// The request as the system-state layer sees it, and its answers back.
psRestoreRequest view(const rmRestoreSpec* r) { return psRestoreRequest{r->objectCode, r->srcSpec, r->sysObjQuery}; }
void takeBack(rmRestoreSpec* r, const psRestoreRequest& v) {
  r->srcSpec = v.srcSpec;
  r->sysObjQuery = v.sysObjQuery;
}

int stagingStep(int which, sess* s, engStatusCallback cb, void* userData, baSpec* spec) {
  switch (which) {
    case BA_SYSOBJ_PREPARE: return psPrepareObjectForBackup(s, cb, userData, spec);
    case BA_SYSOBJ_BACKUP: return psBackupSystemObject(s, cb, userData, spec);
    case BA_SYSOBJ_SYSDRIVE: return psPrepareSystemDriveForBackup(cb, userData);
    case BA_SYSOBJ_FILES: {
      void* scan = BeginSysObjFileScan(spec ? spec->sysObjScanKind : 0);
      if (!scan) return PS_RC_NOT_BUILT;
      EndSysObjFileScan(scan, spec->sysObjScanKind);
      return PS_RC_NOT_BUILT;
    }
    default: return PS_RC_NOT_BUILT;
  }
}

int handleRestore(rmRestoreCtx* ctx, rmRestoreSpec* r) {
  psRestoreRequest v = view(r);
  const int rc = psHandleRestoreSystemObjects(ctx->session, ctx->statusCallback, ctx->statusRecord, ctx->userData, &v);
  takeBack(r, v);
  return rc;
}

int prepareObject(rmRestoreSpec* r) {
  psRestoreRequest v = view(r);
  const int rc = psPrepareObjectForRestore(&v);
  takeBack(r, v);
  return rc;
}

int setDestSpec(rmRestoreSpec* r, const char* hl, const char* ll, fileSpec** out, fioAttrib* attrib) {
  psRestoreRequest v = view(r);
  return psSetSysObjDestFileSpec(&v, hl, ll, out, attrib);
}

void cleanup(rmRestoreSpec* r) {
  psRestoreRequest v = view(r);
  psCleanupObjectForRestore(&v);
}

int finish(rmRestoreCtx* ctx, uint32_t mask, rmRestoreSpec* r) {
  psRestoreRequest v = view(r);
  return psFinishSystemObjectRestore(nullptr, nullptr, ctx->statusCallback, ctx->session, ctx->statusCallback,
                                     ctx->statusRecord, ctx->userData, mask, &v);
}

const baSysObjSeam kStaging = {stagingStep};
const rpSysObjOps kRestore = {handleRestore, prepareObject, setDestSpec, cleanup, finish};

}  // namespace

void engInstallSysState() {
  baInstallSysObjSeam(&kStaging);
  rpInstallSysObjOps(&kRestore);
}

void engRemoveSysState() {
  baInstallSysObjSeam(nullptr);
  rpInstallSysObjOps(nullptr);
}
