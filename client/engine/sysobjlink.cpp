/*
 * Connects the engine to the system-state layer by translating between the two sides' request
 * structures. A restore or staging call builds a view of the engine's spec, passes it to the layer
 * and, where the layer may change the request, copies selected fields back. Status reports from
 * staging steps pass through a bridge that rebuilds them in the engine's form. For grouped
 * objects, the file walk hands files to a visitor, and a separate hook reports the outcome for
 * clean-up. The install function registers these hooks, so it has to run before system objects are
 * backed up or restored through them.
 */
#include "sysobjlink.h"
#include <cstdio>
#include <cstring>
#include "badriver.h"
#include "fspec.h"
#include "optblock.h"
#include "rcontext.h"
#include "rlink.h"
#include "sysstate.h"
#include "taskstat.h"
#include "txncons.h"
#include "txnprod.h"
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
  // An empty node array goes over as a null pointer, not as an empty string.
  v.nodeName = r->node[0] ? r->node : nullptr;
  v.privRecord = r->sysObjRecord;
  // This points into the request itself, so r must outlive the view, and what the layer writes
  // through it lands in r without takeBack.
  v.objectAttrib = &r->singleAttrib;
  (void)ctx;
  return v;
}
// Copies back just the fields listed here; a change the layer makes to the object code or the
// masks in its view is dropped.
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
// Runs after the layer's call, whether it succeeded or not. The object type, the masks and
// sysObjFileSpec are inputs and do not come back.
void backInto(baSpec* s, const psBackupSpec& v) {
  s->fileSpec = v.fileSpec;
  s->backupType = v.backupType;
  s->sysObjGroupCount = v.sysObjGroupCount;
  std::memcpy(s->sysObjKinds, v.sysObjKinds, sizeof v.sysObjKinds);
  // The first kind the layer filled in becomes the kind to scan.
  s->sysObjScanKind = v.sysObjKinds[0];
  s->sysObjGroup = v.sysObjGroup;
}

// The layer's {1, 0, phase, code} record as the engine's status record.
struct statusBridge {
  engStatusCallback cb;
  void* userData;
  baSpec* spec;
};
// Codes other than PS_STATUS_SYSOBJ, and reports without data, pass through unchanged but with the
// engine's own user data. A system-object report must hold at least four 32-bit words, because
// words 2 and 3 are read.
int bridge(int code, void* data, void* userData) {
  auto* b = static_cast<statusBridge*>(userData);
  if (!b->cb) return PS_GO_ON;
  if (code != PS_STATUS_SYSOBJ || !data) return b->cb(code, data, b->userData);
  const uint32_t* w = static_cast<const uint32_t*>(data);
  fileSpec* fs = b->spec ? b->spec->fileSpec : nullptr;
  // The record lives on this stack frame, so the callback must finish with it before returning.
  // Without a spec the three name pointers are null.
  engSysObjStatus st{(int32_t)w[2], w[3], fs ? fs->fs : nullptr, fs ? fs->hl : nullptr, fs ? fs->ll : nullptr, 0, 0};
  return b->cb(ENG_STATUS_SYSOBJ, &st, b->userData);
}

int stagingStep(int which, sess* s, engStatusCallback cb, void* userData, baSpec* spec) {
  statusBridge b{cb, userData, spec};
  switch (which) {
    case BA_SYSOBJ_PREPARE:
    case BA_SYSOBJ_BACKUP: {
      // The prepare and backup steps need a spec to build the view from; the system drive step
      // below works without one.
      if (!spec) return 109;
      psBackupSpec v = viewOf(spec);
      int rc = which == BA_SYSOBJ_PREPARE ? psPrepareObjectForBackup(s, bridge, &b, &v)
                                          : psPrepareRsmForBackup(s, bridge, &b, &v);
      backInto(spec, v);
      return rc;
    }
    case BA_SYSOBJ_SYSDRIVE: return psPrepareSystemDriveForBackup(bridge, &b);
    default: return PS_RC_NOT_BUILT;
  }
}

// ---- the file lists ----

// Kinds whose entries are names (the driver lists them) and kinds whose
// entries are the object's own files (the consumer lists them per pass).
bool namedKind(uint32_t kind) { return (kind >= 1 && kind <= 5) || kind == 8; }

// Null for a kind that is not named tells the driver there is nothing to list here: kind 8 opens a
// scan, kind 6 does not and is left to groupFiles.
void* scanBegin(int kind) { return namedKind((uint32_t)kind) ? BeginSysObjFileScan(kind) : nullptr; }
int scanNext(void* scan, char* path, unsigned size, int kind) {
  if (!path || size == 0) return 0;
  psSysObjScanEntry e{};
  if (GetNextSysObjFile(scan, &e, kind) != 1) return 0;
  // After the marker byte (which may be 0); a name too long for the buffer
  // is cut off, which the reading of the file then reports.
  std::snprintf(path, size, "%s", e.objName + 1);
  return 1;
}
void scanEnd(void* scan, int kind) { EndSysObjFileScan(scan, kind); }

// The consumer's files of one sub-object kind of a grouped object, filed
// in the group leader's file space.
int groupFiles(txnEntry* e, uint32_t kind, txnSysObjVisitFn visit, void* ctx) {
  // Returns 0 when the files were visited, 131 without a leader, 102 when the scan cannot begin,
  // or the first nonzero code from the preparation or the visitor.
  txnObject* first = txnEntryObject(e, 0);
  if (!first || !first->fileSpec) return 131;
  fileSpec* object = first->fileSpec;
  if (namedKind(kind)) {
    // The driver listed them already: a second walk (FRS) would find the
    // replica sets' context gone.
    for (unsigned i = 0; i < e->count; ++i) {
      txnObject* o = txnEntryObject(e, i);
      if (!o || o->kind != TXN_OBJ_FILE || !o->fileSpec) continue;
      const int rc = visit(ctx, o->fileSpec, &o->attributes);
      if (rc != 0) return rc;
    }
    return 0;
  }
  const uint32_t code = (uint32_t)object->sysObjType;
  // The low byte is the first kind. With sysObjKinds 0x0706 the pass for kind 6 prepares the
  // object and the pass for kind 7 does not, so the preparation is not repeated.
  if ((e->sysObjKinds & 0xFF) == kind) {
    // The object's backup begins with its first kind.
    fioAttrib* leader = e->sysObjAttributes ? &e->sysObjAttributes->attrib : &first->attributes.attrib;
    const int rc = psPrepareObjectForSend(code, object, leader);
    if (rc != 0) return rc;
  }
  void* scan = BeginSysObjFileScan((int)kind);
  if (!scan) return 102;
  const uint32_t fsID = e->sysObjFileSpec ? e->sysObjFileSpec->fsID : object->fsID;
  int rc = 0;
  for (;;) {
    psSysObjScanEntry entry{};
    fioAttrib a{};
    // The attributes are a fresh local on each turn, so values from one file cannot carry over to
    // the next.
    entry.attrib = &a;
    entry.privRecord = object->systemObjectSpec;
    if (GetNextSysObjFile(scan, &entry, (int)kind) != 1) {
      // The scan may end with a spec still in the entry; it is released here because the loop's
      // normal release is skipped.
      if (entry.fileSpec) fmDeleteFileSpec(entry.fileSpec);
      break;
    }
    if (!entry.fileSpec) continue;
    // Has to precede the visit, so that the visitor sees the file in the group's file space.
    fmSetFsID(entry.fileSpec, fsID);
    dirAttrRecord r{};
    r.attrib = a;
    rc = visit(ctx, entry.fileSpec, &r);
    // The spec belongs to this loop and goes right after the visit, so a visitor must not keep the
    // pointer. In the named branch above the specs stay with their transaction objects.
    fmDeleteFileSpec(entry.fileSpec);
    // Leaves the loop instead of returning, so that the scan is still closed below.
    if (rc != 0) break;
  }
  EndSysObjFileScan(scan, (int)kind);
  return rc;
}

void groupCleanup(txnEntry* e, int committed) {
  txnObject* first = txnEntryObject(e, 0);
  if (!first || !first->fileSpec) return;
  psCleanupObjectForBackup((uint32_t)first->fileSpec->sysObjType, first->fileSpec, committed);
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

// The result comes back through out and attrib; there is no takeBack, so other changes to the view
// are dropped.
int setDestSpec(rmRestoreSpec* r, const char* hl, const char* ll, fileSpec** out, fioAttrib* attrib) {
  psRestoreRequest v = view(nullptr, r);
  return psSetSysObjDestFileSpec(&v, hl, ll, out, attrib, 0);
}

void cleanup(rmRestoreSpec* r) { psCleanupObjectForRestore(r->objectCode, r->srcSpec); }

int finish(rmRestoreCtx* ctx, uint32_t mask, rmRestoreSpec* r) {
  psRestoreRequest v = view(ctx, r);
  return psFinishSystemObjectRestore(ctx->statusCallback, ctx->statusRecord, ctx->userData, mask, &v);
}

// Both tables are filled by position, so the order must match the structures' fields. They have
// static storage, which keeps the installed pointers valid.
const baSysObjSeam kStaging = {stagingStep, scanBegin, scanNext, scanEnd};
const rpSysObjOps kRestore = {handleRestore, prepareObject, setDestSpec, cleanup, finish};

}  // namespace

void engInstallSysState() {
  ntRegInstallStaging();
  sysFilesInstallScanTests(true);
  reg95InstallShareTest();
  psInstallDirectoryObjects();
  baInstallSysObjSeam(&kStaging);
  rpInstallSysObjOps(&kRestore);
  txnConsOps ops{};
  ops.sysObjFiles = groupFiles;
  ops.sysObjCleanup = groupCleanup;
  txnInstallConsOps(&ops);
}

void engRemoveSysState() {
  sysFilesInstallScanTests(false);
  psRemoveDirectoryObjects();
  baInstallSysObjSeam(nullptr);
  rpInstallSysObjOps(nullptr);
  txnInstallConsOps(nullptr);
}
