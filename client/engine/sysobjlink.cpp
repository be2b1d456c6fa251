#include "sysobjlink.h"
#include <cstring>
#include "badriver.h"
#include "fspec.h"
#include "optblock.h"
#include "rcontext.h"
#include "rlink.h"
#include "sysstate.h"
#include "taskstat.h"
#include "ntreg.h"
#include "sysfiles.h"
#include "reg95.h"

namespace {

// The request as the system-state layer sees it, and its answers back.
psRestoreRequest view(rmRestoreCtx* ctx, const rmRestoreSpec* r) {
  psRestoreRequest v{};
  v.objectCode = r->objectCode;
  v.srcSpec = r->srcSpec;
  v.sysObjQuery = r->sysObjQuery;
  v.regSelection = r->regSelection;
  v.regKeyMask = r->regKeyMask;
  v.activateKey = r->activateKey;
  v.eventLogMask = r->eventLogMask;
  v.hasWildcard = r->hasWildcard;
  v.allInDir = r->allInDir;
  v.subdirs = r->subdirs;
  v.fsTable = r->fsTable;
  v.nodeName = r->node[0] ? r->node : nullptr;
  v.privRecord = r->sysObjRecord;
  v.objectAttrib = &r->singleAttrib;
  (void)ctx;
  return v;
}
void takeBack(rmRestoreSpec* r, const psRestoreRequest& v) {
  r->srcSpec = v.srcSpec;
  r->sysObjQuery = v.sysObjQuery;
  r->hasWildcard = v.hasWildcard;
  r->allInDir = v.allInDir;
  r->subdirs = v.subdirs;
  // A private record made by the layer (Active Directory, certificate
  // server, SYSVOL) needs the layer's clean-up after the restore.
  if (v.privRecord && v.privRecord != r->sysObjRecord) {
    r->sysObjRecord = v.privRecord;
    r->sysObjCleanup = 1;
  }
}

psBackupSpec viewOf(baSpec* s) {
  psBackupSpec v{};
  v.fileSpec = s->fileSpec;
  v.backupType = s->backupType;
  v.objectType = s->objectType;
  v.sysObjGroupCount = s->sysObjGroupCount;
  std::memcpy(v.sysObjKinds, s->sysObjKinds, sizeof v.sysObjKinds);
  v.sysObjGroup = s->sysObjGroup;
  v.sysObjFileSpec = s->sysObjFileSpec;
  v.registryMask = s->registryMask;
  v.eventLogMask = s->eventLogMask;
  return v;
}
void backInto(baSpec* s, const psBackupSpec& v) {
  s->fileSpec = v.fileSpec;
  s->backupType = v.backupType;
  s->sysObjGroupCount = v.sysObjGroupCount;
  std::memcpy(s->sysObjKinds, v.sysObjKinds, sizeof v.sysObjKinds);
  s->sysObjScanKind = v.sysObjKinds[0];
  s->sysObjGroup = v.sysObjGroup;
}

// The layer's {1, 0, phase, code} record as the engine's status record.
struct statusBridge {
  engStatusCallback cb;
  void* userData;
  baSpec* spec;
};
int bridge(int code, void* data, void* userData) {
  auto* b = static_cast<statusBridge*>(userData);
  if (!b->cb) return PS_GO_ON;
  if (code != PS_STATUS_SYSOBJ || !data) return b->cb(code, data, b->userData);
  const uint32_t* w = static_cast<const uint32_t*>(data);
  fileSpec* fs = b->spec ? b->spec->fileSpec : nullptr;
  engSysObjStatus st{(int32_t)w[2], w[3], fs ? fs->fs : nullptr, fs ? fs->hl : nullptr, fs ? fs->ll : nullptr, 0, 0};
  return b->cb(ENG_STATUS_SYSOBJ, &st, b->userData);
}

int stagingStep(int which, sess* s, engStatusCallback cb, void* userData, baSpec* spec) {
  statusBridge b{cb, userData, spec};
  switch (which) {
    case BA_SYSOBJ_PREPARE:
    case BA_SYSOBJ_BACKUP: {
      if (!spec) return 109;
      psBackupSpec v = viewOf(spec);
      int rc = which == BA_SYSOBJ_PREPARE ? psPrepareObjectForBackup(s, bridge, &b, &v)
                                          : psPrepareRsmForBackup(s, bridge, &b, &v);
      backInto(spec, v);
      return rc;
    }
    case BA_SYSOBJ_SYSDRIVE: return psPrepareSystemDriveForBackup(bridge, &b);
    case BA_SYSOBJ_FILES: {
      // The scans of objects made of many files belong to those objects.
      void* scan = BeginSysObjFileScan(spec ? spec->sysObjScanKind : 0);
      if (!scan) return PS_RC_NOT_BUILT;
      EndSysObjFileScan(scan, spec->sysObjScanKind);
      return PS_RC_NOT_BUILT;
    }
    default: return PS_RC_NOT_BUILT;
  }
}

int handleRestore(rmRestoreCtx* ctx, rmRestoreSpec* r) {
  psRestoreRequest v = view(ctx, r);
  const int rc = psHandleRestoreSystemObjects(ctx->session, ctx->statusCallback, ctx->statusRecord, ctx->userData, &v);
  takeBack(r, v);
  return rc;
}

int prepareObject(rmRestoreSpec* r) {
  psRestoreRequest v = view(nullptr, r);
  const int rc = psPrepareObjectForRestore(&v);
  takeBack(r, v);
  return rc;
}

int setDestSpec(rmRestoreSpec* r, const char* hl, const char* ll, fileSpec** out, fioAttrib* attrib) {
  psRestoreRequest v = view(nullptr, r);
  return psSetSysObjDestFileSpec(&v, hl, ll, out, attrib, 0);
}

void cleanup(rmRestoreSpec* r) { psCleanupObjectForRestore(r->objectCode, r->srcSpec); }

int finish(rmRestoreCtx* ctx, uint32_t mask, rmRestoreSpec* r) {
  psRestoreRequest v = view(ctx, r);
  return psFinishSystemObjectRestore(ctx->statusCallback, ctx->statusRecord, ctx->userData, mask, &v);
}

const baSysObjSeam kStaging = {stagingStep};
const rpSysObjOps kRestore = {handleRestore, prepareObject, setDestSpec, cleanup, finish};

}  // namespace

void engInstallSysState() {
  ntRegInstallStaging();
  sysFilesInstallScanTests(true);
  reg95InstallShareTest();
  psInstallDirectoryObjects();
  baInstallSysObjSeam(&kStaging);
  rpInstallSysObjOps(&kRestore);
}

void engRemoveSysState() {
  sysFilesInstallScanTests(false);
  psRemoveDirectoryObjects();
  baInstallSysObjSeam(nullptr);
  rpInstallSysObjOps(nullptr);
}
