// The restore context, its requests and their run, the restartable-restore
// list and the SET ACCESS check.
#include "rcontext.h"
#include <algorithm>
#include <cstring>
#include "bxmem.h"
#include "byteorder.h"
#include "ctobj.h"
#include "dirtree.h"
#include "encrypt.h"
#include "fioattr.h"
#include "fsreg.h"
#include "fspec.h"
#include "hashtbl.h"
#include "linklist.h"
#include "lzw.h"
#include "mempool.h"
#include "nqrestore.h"
#include "optblock.h"
#include "parse.h"
#include "rc.h"
#include "rlink.h"
#include "rquery.h"
#include "rtransfer.h"
#include "sess.h"
#include "trace.h"
#include "verbs_archive.h"
#include "verbs_backup.h"
#include "verbs_query.h"
#include "verbs_restore.h"
#include "verbs_rtrv.h"
#include "verbs_txn.h"

namespace {

// Tables of replaceable operations, null until installed. Only the pointer is kept, so an
// installed table must outlive its use.
const rpDataPath* g_data = nullptr;
const rpSubfileOps* g_subfile = nullptr;
const rpSysObjOps* g_sysobj = nullptr;
const rpImageOps* g_image = nullptr;

// Falls back to the current option block when the session, its getter or its block is missing. The
// result can still be null, so callers test it.
optionBlock* sessOptions(sess* s) {
  optionBlock* b = s && s->sessGetOptionBlock ? s->sessGetOptionBlock(s) : nullptr;
  return b ? b : optGetCurrentOptionBlock();
}

// Copies at most size - 1 bytes and terminates the field. Null input gives an empty string, and
// longer text is cut without notice.
void copyText(char* out, size_t size, const char* in) {
  if (!size) return;
  size_t n = in ? strnlen(in, size - 1) : 0;
  if (n) memcpy(out, in, n);
  out[n] = 0;
}

// ---- request lists ----
int listAdd(rmRequestLists* lists, rmRestoreSpec* request, int n) {
  if (n < 0 || n > 3) return 131;
  return lnkAddTail(lists->list[n], request) ? 0 : RC_NO_MEMORY;
}
// Null for an index without a node, which runImageList uses as its end of list.
rmRestoreSpec* listGet(rmRequestLists* lists, int i, int n) {
  if (n < 0 || n > 3) return nullptr;
  LinkedNode* node = lnkGetAt(lists->list[n], i);
  return node ? static_cast<rmRestoreSpec*>(lnkGetData(lists->list[n], node)) : nullptr;
}
int listCount(rmRequestLists* lists, int n) {
  if (n < 0 || n > 3) return 131;
  return lnkCount(lists->list[n]);
}

rmRequestLists* newRequestLists() {
  auto* l = static_cast<rmRequestLists*>(bxmemAlloc(sizeof(rmRequestLists), ORVA_FILE, __LINE__));
  if (!l) return nullptr;
  // The zero fill lets the failure path below tell the lists already created from those not yet
  // tried.
  memset(l, 0, sizeof *l);
  l->addRequest = listAdd;
  l->getRequest = listGet;
  l->countRequests = listCount;
  for (auto& x : l->list) {
    x = lnkCreate(nullptr);
    if (!x) {
      for (auto& y : l->list)
        if (y) lnkDestroy(y);
      bxmemFree(l, ORVA_FILE, __LINE__);
      return nullptr;
    }
  }
  return l;
}
void freeRequestLists(rmRequestLists* l) {
  if (!l) return;
  for (auto& x : l->list)
    if (x) lnkDestroy(x);
  bxmemFree(l, ORVA_FILE, __LINE__);
}

}  // namespace

void rpInstallDataPath(const rpDataPath* ops) { g_data = ops; }
void rpInstallSubfileOps(const rpSubfileOps* ops) { g_subfile = ops; }
void rpInstallSysObjOps(const rpSysObjOps* ops) { g_sysobj = ops; }
void rpInstallImageOps(const rpImageOps* ops) { g_image = ops; }
const rpDataPath* rpGetDataPath() { return g_data ? g_data : rpDefaultDataPath(); }
const rpSubfileOps* rpGetSubfileOps() { return g_subfile ? g_subfile : rpDefaultSubfileOps(); }
// Unlike the other three there is no default table, so null is a normal answer and callers must
// test for it.
const rpSysObjOps* rpGetSysObjOps() { return g_sysobj; }
const rpImageOps* rpGetImageOps() { return g_image ? g_image : rpDefaultImageOps(); }

// Without a callback the answer is RC_DATA_PRESENT, the same one by which a callback lets the work
// go on.
int rmStatus(rmRestoreCtx* ctx, int type, int rc, uint64_t value) {
  if (!ctx || !ctx->statusCallback) return RC_DATA_PRESENT;
  // A zero value leaves the count of the previous report in the record.
  if (value) ctx->statusRecord->count = value;
  return ctx->statusCallback(type, ctx->statusRecord, ctx->userData, rc, nullptr, nullptr, value, 0);
}

// The callback has no 64-bit byte parameter, so the count travels as two halves in pointer
// arguments, which fits 32-bit pointers too: 0x100000005 goes as 5 and 1.
int rmWakeup(restStatusCallback cb, restStatusRecord* record, void* userData, uint64_t bytes, double usec, int mode) {
  if (!cb) return RC_DATA_PRESENT;
  uint64_t time = 0;
  static_assert(sizeof time == sizeof usec, "a double in 64 bits");
  // The bits of the double are copied, not converted, so the receiver must copy them back into a
  // double.
  std::memcpy(&time, &usec, sizeof time);
  return cb(cgMsgWakeup, record, userData, 0, reinterpret_cast<void*>((uintptr_t)(uint32_t)bytes),
            reinterpret_cast<void*>((uintptr_t)(uint32_t)(bytes >> 32)), time, mode);
}

// ---- context ----
rmRestoreCtx* rmNewRestoreCtx(sess* s, uint32_t copyType, restStatusCallback cb, void* userData) {
  auto* ctx = static_cast<rmRestoreCtx*>(bxmemAlloc(sizeof(rmRestoreCtx), ORVA_FILE, __LINE__));
  if (!ctx) return nullptr;
  // Every later failure jumps to rmFreeRestoreCtx, which frees what is not null; the zero fill is
  // what makes a half-built context fit for it.
  memset(ctx, 0, sizeof *ctx);
  ctx->session = s;
  ctx->copyType = copyType;
  ctx->queryClass = 1;
  ctx->statusCallback = cb;
  ctx->userData = userData;
  // The free path compares with MEMPOOL_INVALID rather than zero, so this must be set before the
  // first failure exit.
  ctx->requestPool = MEMPOOL_INVALID;
  optionBlock* opts = sessOptions(s);
  int rc = 0;
  ctx->statusRecord = static_cast<restStatusRecord*>(bxmemAlloc(sizeof(restStatusRecord), ORVA_FILE, __LINE__));
  if (!ctx->statusRecord) goto fail;
  memset(ctx->statusRecord, 0, sizeof *ctx->statusRecord);
  ctx->statusRecord->session = s;
  {
    // The braces around this block are needed: the earlier goto may not jump over an initialised
    // variable that is still in scope at the label.
    const char* node = s && s->sessGetStr ? s->sessGetStr(s, SA_NODENAME) : nullptr;
    ctx->keyObj = new_KeyObj(node ? node : "", opts ? opts->encryptKey : 0, opts ? opts->bRunAsService : 0, &rc);
  }
  if (!ctx->keyObj) goto fail;
  ctx->expander = new_cmLzwExpander();
  if (!ctx->expander) goto fail;
  // Without a newList operation the context simply has no subfile list; only a failed creation is
  // an error.
  if (const rpSubfileOps* sf = rpGetSubfileOps(); sf && sf->newList) {
    ctx->subfileList = sf->newList();
    if (!ctx->subfileList) goto fail;
  }
  ctx->dataBufferSize = s && s->sessGetULong && s->sessGetULong(s, SA_LARGEBUFFERS) ? RST_DATA_BUFFER_LARGE
                                                                                     : RST_DATA_BUFFER_SMALL;
  ctx->dataBuffer = static_cast<unsigned char*>(bxmemAlloc(ctx->dataBufferSize, ORVA_FILE, __LINE__));
  if (!ctx->dataBuffer) goto fail;
  // Asking about media needs both tapePrompt and msgMode; with no option block the answer is not
  // to ask.
  ctx->mediaWaitMode = opts && opts->tapePrompt && opts->msgMode ? RST_WAIT_ASK : RST_WAIT_NOASK;
  ctx->requestLists = newRequestLists();
  if (!ctx->requestLists) goto fail;
  return ctx;
fail:
  rmFreeRestoreCtx(ctx);
  return nullptr;
}

// Both fields go back to their empty values, so the state can be reset repeatedly and also from
// rmFreeRestoreCtx.
void rmResetRequestState(rmRestoreCtx* ctx) {
  if (!ctx) return;
  if (ctx->nameHash) htDestroy(ctx->nameHash);
  ctx->nameHash = nullptr;
  if (ctx->requestPool != MEMPOOL_INVALID) mpDestroy(ctx->requestPool);
  ctx->requestPool = MEMPOOL_INVALID;
}

// Takes finished and half-built contexts alike, as each part is tested before it is freed.
void rmFreeRestoreCtx(rmRestoreCtx* ctx) {
  if (!ctx) return;
  if (ctx->requestBuffer) bxmemFree(ctx->requestBuffer, ORVA_FILE, __LINE__);
  rmResetRequestState(ctx);
  if (ctx->statusRecord) bxmemFree(ctx->statusRecord, ORVA_FILE, __LINE__);
  if (ctx->keyObj) delete_KeyObj(ctx->keyObj);
  if (ctx->expander) delete_cmLzwObject(ctx->expander);
  if (ctx->dataBuffer) bxmemFree(ctx->dataBuffer, ORVA_FILE, __LINE__);
  if (ctx->tree) dirtreeDestroy(ctx->tree);
  // The operations are looked up again here, so the table that made the list must still be the
  // installed one.
  if (const rpSubfileOps* sf = rpGetSubfileOps(); ctx->subfileList && sf && sf->freeList) sf->freeList(ctx->subfileList);
  if (const rpImageOps* im = rpGetImageOps(); ctx->imageObject && im && im->freeImage) im->freeImage(ctx);
  freeRequestLists(ctx->requestLists);
  bxmemFree(ctx, ORVA_FILE, __LINE__);
}

void rmSetCopyType(rmRestoreCtx* ctx, uint32_t value) { ctx->copyType = value; }
void rmSetQueryClass(rmRestoreCtx* ctx, uint8_t value) { ctx->queryClass = value; }
void rmSetQueryType(rmRestoreCtx* ctx, uint8_t value) { ctx->queryType = value; }

// ---- requests ----
int rmSetRequestFileSpecs(rmRestoreSpec* request, const fileSpec* src, const fileSpec* dest) {
  // The copy is made before the old spec is deleted, so running out of memory keeps the old one,
  // and passing the request's own spec works. A null argument leaves that side as it is.
  if (src) {
    fileSpec* c = fmDupFileSpec(src);
    if (!c) return RC_NO_MEMORY;
    fmDeleteFileSpec(request->srcSpec);
    request->srcSpec = c;
  }
  if (dest) {
    fileSpec* c = fmDupFileSpec(dest);
    if (!c) return RC_NO_MEMORY;
    fmDeleteFileSpec(request->destSpec);
    request->destSpec = c;
  }
  return 0;
}

int rmInitRestoreSpec(rmRestoreCtx* ctx, rmRestoreSpec* request, const fileSpec* src, const fileSpec* dest,
                      int32_t kind) {
  // Wipes the request without freeing anything: specs from earlier use must first go through
  // rmFreeRestoreSpec or they are lost.
  memset(request, 0, sizeof *request);
  sess* s = ctx ? ctx->session : nullptr;
  if (s && s->sessGetStr) {
    copyText(request->node, sizeof request->node, s->sessGetStr(s, SA_FROMNODE));
    copyText(request->owner, sizeof request->owner, s->sessGetStr(s, SA_FROMOWNER));
  }
  request->kind = kind;
  request->wholeFs = 1;
  return rmSetRequestFileSpecs(request, src, dest);
}

// Frees the two specs only; the request's own memory stays with the caller.
void rmFreeRestoreSpec(rmRestoreSpec* request) {
  if (!request) return;
  fmDeleteFileSpec(request->srcSpec);
  fmDeleteFileSpec(request->destSpec);
  request->srcSpec = request->destSpec = nullptr;
}

void rmMarkProcessed(rmRestoreSpec* request) {
  request->replaceMode = request->replace == 2 ? 1 : request->replace == 4 ? 2 : 0;
}

// Measures how much of the target directory already exists, the destination taking precedence over
// the source. Returns 1 only when the whole path exists; for a shorter prefix it sets the length
// but returns 0.
int rmExistingDirPrefix(const fileSpec* src, const fileSpec* dest, int32_t* length) {
  const fileSpec* base = dest ? dest : src;
  if (!base) return 0;
  fileSpec* work = fmDupFileSpec(base);
  if (!work) return 0;
  // With the last-level name emptied, the access test concerns the directory and not the object in
  // it.
  fmSetLl(work, "");
  int found = 0;
  if (fioAccess(work, 0) == 0) {
    *length = (int32_t)strlen(work->hl);
    found = 1;
  } else {
    std::string hl = work->hl;
    // Cuts one level per round: for \a\b\c with only \a present, \a\b is tried and fails, then \a
    // succeeds and the length is 2. A path that runs out of delimiters leaves the caller's length
    // unchanged.
    for (;;) {
      size_t cut = hl.rfind(work->delimiter);
      if (cut == std::string::npos) break;
      hl.resize(cut);
      fmSetHl(work, hl.c_str());
      if (fioAccess(work, 0) == 0) {
        *length = (int32_t)hl.size();
        break;
      }
      if (hl.empty()) {
        *length = 0;
        break;
      }
    }
  }
  fmDeleteFileSpec(work);
  return found;
}

int rmPrepareRestoreSpec(rmRestoreCtx* ctx, rmRestoreSpec* request) {
  optionObject* obj = optGetProcessOptionObject();
  uint32_t priv = 0;
  if (obj) optGetPrivFlags(obj, &priv);
  // Done before the tree is created below, because the tree takes its file space from this spec.
  if ((priv & 0x40) && request->srcSpec && request->srcSpec->isUNC) fmReparseUNC(request->srcSpec);
  if (request->inactive) request->latest = 1;
  // Class and type are stored in the context, not in the request, so the request prepared last
  // decides them.
  ctx->queryClass = request->inactive || request->latest ? 255 : 1;
  optionBlock* opts = sessOptions(ctx->session);
  request->followSymlinks = opts && opts->followsym == 1;
  // Must precede the choice of query type: deleting archives without covering a whole subtree is
  // limited to files, so unless another flag takes precedence the type becomes 1 and directories
  // stay out.
  if (request->kind == RM_KIND_DELARCHIVE && (!request->allInDir || !request->subdirs)) request->filesOnly = 1;
  // The order settles conflicts: a system object query wins over dirsOnly, and dirsOnly over
  // filesOnly.
  ctx->queryType = request->sysObjQuery ? 11 : request->dirsOnly ? 2 : request->filesOnly ? 1 : 255;
  // One tree serves the context: the first request with a source creates it and later ones find it
  // there.
  if (!ctx->tree && request->srcSpec) {
    ctx->tree = dirtreeCreate(request->srcSpec->fsID, request->srcSpec->fs);
    if (!ctx->tree) return RC_NO_MEMORY;
  }
  rmExistingDirPrefix(request->srcSpec, request->destSpec, &request->existingPrefixLength);
  return 0;
}

namespace {

// A tree or a whole file space turns into a wildcard request over all subdirectories, its last
// level replaced by the delimiter and a star, such as \*. Only the whole file space sets wholeFs.
// Any other object code means one single object.
void prepareFileRequest(rmRestoreSpec* r) {
  if (r->objectCode == RM_OBJ_DIRTREE || r->objectCode == RM_OBJ_WHOLEFS) {
    const int all = r->objectCode == RM_OBJ_WHOLEFS;
    r->allInDir = r->hasWildcard = r->subdirs = 1;
    r->wholeFs = r->volInformation = all;
    if (r->srcSpec) {
      char ll[3] = {r->srcSpec->delimiter, '*', 0};
      fmSetLl(r->srcSpec, ll);
    }
  } else {
    r->singleObject = 1;
    r->allInDir = r->hasWildcard = r->subdirs = r->wholeFs = r->volInformation = 0;
  }
}

int prepareSystemObjectRequest(rmRestoreCtx* ctx, rmRestoreSpec* r) {
  switch (r->objectCode) {
    case 0x20: case 0x40: case 0x80: case 0x200: case 0x4000: case 0x10000:
      r->hasWildcard = 0, r->allInDir = 1, r->filesOnly = 1, r->subdirs = 0;
      break;
    case 0x100: case 0x1000: case 0x2000:
      r->hasWildcard = 1, r->allInDir = 1, r->filesOnly = 0, r->subdirs = 1;
      break;
    case 0x8000:
      r->hasWildcard = 0, r->allInDir = 0, r->filesOnly = 1, r->subdirs = 1;
      break;
    default:
      // A code not listed above keeps its flags and never reaches the handler, yet counts as
      // success.
      return 0;
  }
  r->wholeFs = r->volInformation = 0;
  // With no operations installed, the request is queued with just the flags set above.
  return g_sysobj && g_sysobj->handleRestore ? g_sysobj->handleRestore(ctx, r) : 0;
}

}  // namespace

// Gives each known code a bit of its own. The bits do not follow the codes' order (0x20 gives
// 0x8000000 but 0x40 gives 0x4000000), so a shift cannot replace the table. An unknown code gives
// 0, which adds nothing to a mask.
uint32_t rmSysObjMaskBit(uint32_t code) {
  switch (code) {
    case 0x20: return 0x8000000;
    case 0x40: return 0x4000000;
    case 0x80: return 0x1000000;
    case 0x100: return 0x800000;
    case 0x200: return 0x80000;
    case 0x800: return 0x2000000;
    case 0x1000: return 0x200000;
    case 0x2000: return 0x400000;
    case 0x4000: return 0x40000;
    case 0x8000: return 0x100000;
    case 0x10000: return 0x20000;
    default: return 0;
  }
}

// Sets the flags of the kind, resolves the file space, prepares the context and only then lists
// the request. A failure at any step leaves it off the lists.
int rmQueueRequest(rmRestoreCtx* ctx, rmRestoreSpec* request) {
  request->singleObject = 0;
  if (request->kind < 0 || request->kind > 6) return 131;
  int rc = 0;
  switch (request->kind) {
    case RM_KIND_RESTORE: case RM_KIND_RETRIEVE: case RM_KIND_DELARCHIVE:
      prepareFileRequest(request);
      break;
    case RM_KIND_OBJSET:
      request->restoreType = 7;
      break;
    case RM_KIND_SYSOBJ:
      rc = prepareSystemObjectRequest(ctx, request);
      break;
    default:
      break;
  }
  if (rc != 0) return rc;
  // The comparison relies on the three file kinds having the lowest numbers, as do the list choice
  // below and the kinds tested in runFileList.
  if (request->kind <= RM_KIND_DELARCHIVE || request->kind == RM_KIND_SYSOBJ) {
    if (request->fsTable && request->srcSpec) {
      char name[RST_NAME_SIZE] = "";
      rc = fsPrepareFilespaceForRestore(ctx->session, request->fsTable, nullptr, request->srcSpec, name);
      if (rc != 0) return rc;
      // An empty name means the preparation supplied none, and the request keeps the one it had.
      if (name[0]) copyText(request->serverFsName, sizeof request->serverFsName, name);
    }
  }
  // Has to follow the switch, since it reads allInDir, subdirs and filesOnly as set there.
  rc = rmPrepareRestoreSpec(ctx, request);
  if (rc != 0) return rc;
  int n = request->kind <= RM_KIND_DELARCHIVE ? RM_LIST_FILES
          : request->kind == RM_KIND_OBJSET   ? RM_LIST_OBJSETS
          : request->kind == RM_KIND_SYSOBJ   ? RM_LIST_SYSOBJS
                                              : RM_LIST_IMAGES;
  return ctx->requestLists->addRequest(ctx->requestLists, request, n);
}

namespace {

int runImageList(rmRestoreCtx* ctx) {
  rmRequestLists* l = ctx->requestLists;
  int rc = 0;
  const rpImageOps* im = rpGetImageOps();
  for (int i = 0; rmRestoreSpec* r = l->getRequest(l, i, RM_LIST_IMAGES); i++)
    rc = im && im->restoreImage ? im->restoreImage(ctx, r) : 4004;
  if (ctx->imageObject && im && im->freeImage) im->freeImage(ctx);
  // Cleared so that rmFreeRestoreCtx does not free the image object a second time.
  ctx->imageObject = nullptr;
  return rc;
}

// All requests go out first and one receive collects the answer. The last argument marks the final
// request: for three requests it is 0, 0, 1.
int runObjectSetList(rmRestoreCtx* ctx) {
  rmRequestLists* l = ctx->requestLists;
  const int n = l->countRequests(l, RM_LIST_OBJSETS);
  if (n <= 0) return 0;
  int rc = 0;
  for (int i = 0; i < n; i++) rc = nqrSendObjectSetRequest(ctx, l->getRequest(l, i, RM_LIST_OBJSETS), i == n - 1);
  if (rc != 0) return rc;
  return nqrReceiveObjectSet(ctx, l->getRequest(l, n - 1, RM_LIST_OBJSETS));
}

// Works in two phases: the loop gathers the objects of all requests into the context, then one
// pass processes them together, in the way the kind of the last request calls for.
int runFileList(rmRestoreCtx* ctx, int which) {
  rmRequestLists* l = ctx->requestLists;
  const int n = l->countRequests(l, which);
  if (n <= 0) return 0;
  int running = 0;
  rmRestoreSpec* last = nullptr;
  for (int i = 0; i < n; i++) {
    rmRestoreSpec* r = l->getRequest(l, i, which);
    last = r;
    int kind = r->kind;
    if (kind != 0 && kind != 1 && kind != 2 && kind != 5) {
      running = 131;
      continue;
    }
    running = 0;
    if (kind == 1 || kind == 2) ctx->copyType = 1;
    if (kind == RM_KIND_SYSOBJ && (r->objectCode == 0x100 || r->objectCode == 0x200 || r->objectCode == 0x10000)) {
      int rc = g_sysobj && g_sysobj->prepareObject ? g_sysobj->prepareObject(r) : 0;
      // RC_DATA_PRESENT counts as success here, like 0.
      if (rc != 0 && rc != RC_DATA_PRESENT) {
        restStatusRecord* st = ctx->statusRecord;
        // The record only borrows these strings from the spec, so they are valid for the report
        // below and no longer than the spec.
        st->fsName = r->srcSpec ? r->srcSpec->fs : "";
        st->hl = r->srcSpec ? r->srcSpec->hl : "";
        st->ll = r->srcSpec ? r->srcSpec->ll : "";
        int a = rmStatus(ctx, cgMsgFailed, rc);
        // The failure was reported through the callback. If that answers to go on, or there is
        // none, the list ends here with 0, before the processing phase; any other answer becomes
        // the result.
        return a == RC_DATA_PRESENT ? 0 : a;
      }
    }
    // Such a request needs no gathering; nqrNoQryRestore deals with it after the loop.
    if (r->noQueryChosen) continue;
    int rc;
    if (r->singleObject) {
      rc = rpAddSingleObject(ctx, r, r->singleHl, r->singleLl, &r->singleAttrib, nullptr, 0);
    } else {
      if (r->srcSpec) fmUpperCaseNames(r->srcSpec);
      rc = rpQueryRestoreSpec(ctx, r);
    }
    // A request that gives 2 does not stop the ones after it.
    if (rc == 2) rc = 0;
    if (rc != 0) return rc;
    // Reached only after a successful gathering, so the mask passed to finish names no object that
    // failed.
    if (kind == RM_KIND_SYSOBJ) ctx->restoredSystemObjects |= rmSysObjMaskBit(r->objectCode);
  }
  if (running != 0) return running;
  int rc = 0;
  switch (last->kind) {
    case 0: case 1: case 5:
      rc = last->noQueryChosen ? nqrNoQryRestore(ctx, last) : rpProcessRestoreList(ctx, last);
      // The finishing step runs once for the whole list, with the combined mask, and only after
      // the restore itself succeeded.
      if (rc == 0 && last->kind == RM_KIND_SYSOBJ && ctx->restoredSystemObjects) {
        switch (last->objectCode) {
          case 0x20: case 0x40: case 0x80: case 0x100: case 0x800: case 0x1000: case 0x2000: case 0x4000:
          case 0x8000:
            rc = g_sysobj && g_sysobj->finish ? g_sysobj->finish(ctx, ctx->restoredSystemObjects, last) : 0;
            break;
          default:
            break;
        }
      }
      break;
    case 2:
      rc = rpDeleteArchiveEntries(ctx, last);
      break;
    default:
      break;
  }
  return rc;
}

}  // namespace

int rmRunRequests(rmRestoreCtx* ctx) {
  // A braced list is evaluated from left to right, so the order is images, object sets, system
  // objects, files. Each list runs even when an earlier one failed.
  int results[4] = {runImageList(ctx), runObjectSetList(ctx), runFileList(ctx, RM_LIST_SYSOBJS),
                    runFileList(ctx, RM_LIST_FILES)};
  int best = 0;
  // The highest code wins: results of 0, 0, 131 and 4 give 131.
  for (int r : results) best = std::max(best, r);
  return best;
}

int rmRestoreRequest(rmRestoreCtx* ctx, rmRestoreSpec* request, int run) {
  if (!ctx) return 131;
  // A run ignores the request argument and works on what was queued before.
  return run ? rmRunRequests(ctx) : rmQueueRequest(ctx, request);
}

// ---- restartable restores ----
struct rListPriv {
  // The entries live in the pool and the list only orders them, so they are freed all at once with
  // the pool.
  LinkedList* list;
  int pool;
};

namespace {

int rlCountImpl(rList* l) { return lnkCount(l->priv->list); }
rListEntry* rlGetImpl(rList* l, int i) {
  LinkedNode* n = lnkGetAt(l->priv->list, i);
  return n ? static_cast<rListEntry*>(lnkGetData(l->priv->list, n)) : nullptr;
}

// One u16 big-endian length and its text, within the area and the field.
bool readText(const unsigned char* area, uint16_t areaLen, size_t* at, char* out, size_t outSize) {
  // Tests for the two length bytes before reading them. On any failure the output is untouched,
  // but the position may already have moved.
  if (*at + 2 > areaLen) return false;
  const size_t n = GetTwo(area + *at);
  *at += 2;
  // The position never exceeds the area, so the subtraction cannot wrap. A length equal to the
  // field size passes here, as its last byte may be the terminator.
  if (n > (size_t)areaLen - *at || n > outSize) return false;
  size_t text = n;
  // For 00 03 'C' ':' 00 the length is 3, the text becomes "C:" and the position moves on by 5.
  if (text && area[*at + text - 1] == 0) text--;  // the stored terminator
  // A zero byte inside the text would silently shorten it for every later reader, so the area is
  // refused.
  if (memchr(area + *at, 0, text)) return false;
  if (text >= outSize) return false;
  memcpy(out, area + *at, text);
  out[text] = 0;
  *at += n;
  return true;
}

}  // namespace

int rmParseRestartArea(rListEntry* e, const unsigned char* area, uint16_t areaLen) {
  // The smallest area worth reading has three flag bytes and one two-byte length. The layout is
  // flags, source, destination, the ifNewer byte and an optional working directory; with operands
  // of 3 and 0 bytes, ifNewer sits at 3 + 5 + 2 = 10.
  if (!area || areaLen < 3 + 2) return 131;
  e->preservePath = area[0];
  e->replace = area[1];
  e->subdirs = area[2];
  size_t at = 3;
  if (!readText(area, areaLen, &at, e->srcOperand, sizeof e->srcOperand)) return 131;
  if (!readText(area, areaLen, &at, e->destOperand, sizeof e->destOperand)) return 131;
  if (at + 1 > areaLen) return 131;
  e->ifNewer = area[at++];
  // An area that ends right after ifNewer is complete; the working directory then keeps what the
  // caller put there.
  if (at < areaLen && !readText(area, areaLen, &at, e->workingDirectory, sizeof e->workingDirectory)) return 131;
  // Set last, so an early exit leaves the entry invalid, provided the caller cleared it first. The
  // other fields may then be partly filled.
  e->valid = 1;
  return 0;
}

namespace {

rListEntry* rlAddImpl(rList* l, const restartEntry* a, const unsigned char* area, uint16_t areaLen, const char* node,
                      const char* owner) {
  auto* e = static_cast<rListEntry*>(mpAlloc(l->priv->pool, sizeof(rListEntry)));
  if (!e) return nullptr;
  memset(e, 0, sizeof *e);
  copyText(e->node, sizeof e->node, node);
  copyText(e->owner, sizeof e->owner, owner);
  // Without the server's entry the dates and modes stay zero.
  if (a) {
    e->startDate = a->startDate;
    e->lastDate = a->lastDate;
    e->queryType = a->queryType;
    e->msgMode = a->msgMode;
    e->byte39 = a->byte39, e->byte32 = a->byte32, e->byte31 = a->byte31, e->byte33 = a->byte33;
    e->word41 = a->wordA, e->word45 = a->wordB, e->word53 = a->wordC;
  }
  // A damaged option area gives an entry that cannot be rebuilt (valid 0).
  rmParseRestartArea(e, area, areaLen);
  LinkedNode* n = lnkAddTail(l->priv->list, e);
  // The entry's memory is not given back singly; it remains in the pool until the whole list is
  // deleted.
  if (!n) return nullptr;
  e->node_ = n;
  return e;
}

}  // namespace

rList* rmNewRestartList() {
  auto* l = static_cast<rList*>(bxmemAlloc(sizeof(rList), ORVA_FILE, __LINE__));
  if (!l) return nullptr;
  memset(l, 0, sizeof *l);
  l->priv = static_cast<rListPriv*>(bxmemAlloc(sizeof(rListPriv), ORVA_FILE, __LINE__));
  if (!l->priv) {
    bxmemFree(l, ORVA_FILE, __LINE__);
    return nullptr;
  }
  l->priv->list = lnkCreate(nullptr);
  l->priv->pool = mpCreate(1);
  // Both parts are tried before the test, so the cleanup has to cope with either one missing.
  if (!l->priv->list || l->priv->pool == MEMPOOL_INVALID) {
    if (l->priv->list) lnkDestroy(l->priv->list);
    if (l->priv->pool != MEMPOOL_INVALID) mpDestroy(l->priv->pool);
    bxmemFree(l->priv, ORVA_FILE, __LINE__);
    bxmemFree(l, ORVA_FILE, __LINE__);
    return nullptr;
  }
  l->rlCount = rlCountImpl;
  l->rlGetEntry = rlGetImpl;
  l->rlAddEntry = rlAddImpl;
  return l;
}

void rmDeleteRestartList(rList* l) {
  if (!l) {
    traceLogError(ORVA_FILE, __LINE__, TR_GENERAL, "Assertion failed: %s\n", "rListP != NULL");
    return;
  }
  if (!l->priv) {
    traceLogError(ORVA_FILE, __LINE__, TR_GENERAL, "Assertion failed: %s\n", "privData != NULL");
    return;
  }
  lnkDestroy(l->priv->list);
  // Ends the life of every entry, so pointers obtained from rlGetEntry must not be used
  // afterwards.
  mpDestroy(l->priv->pool);
  bxmemFree(l->priv, ORVA_FILE, __LINE__);
  bxmemFree(l, ORVA_FILE, __LINE__);
}

int rmQueryRestartList(sess* s, const char* node, const char* owner, rList* list) {
  int rc = cuBeginTxn(s);
  if (rc == 0) rc = cuRestoreQry(s, node, owner);
  if (rc != 0) return rc;
  for (int i = 0;; i++) {
    char n[RST_TEXT_SIZE], o[RST_TEXT_SIZE];
    restartEntry a;
    const unsigned char* area = nullptr;
    uint16_t areaLen = 0;
    rc = cuRestoreQryResp(s, n, sizeof n, o, sizeof o, &a, &area, &areaLen);
    if (rc != 0) {
      // Result 2 tells an empty list from one with at least one entry, which gives 0.
      if (i == 0) return 2;
      return 0;
    }
    // The entry takes its own copy of the texts, so the buffers and the area can be reused by the
    // next response.
    if (!list->rlAddEntry(list, &a, area, areaLen, n, o)) {
      cuWaitEndTxn(s);
      // The list is deleted here: after -1 the caller must neither use nor delete it. With any
      // other result it still belongs to the caller.
      rmDeleteRestartList(list);
      return -1;
    }
  }
}

int rmSpecFromRestartEntry(rmRestoreCtx* ctx, rmRestoreSpec* request, const rListEntry* e, ctObject* fsTable) {
  if (!e->valid) return 133;
  // The node must be filled in first, as the operand is parsed against it below.
  copyText(request->node, sizeof request->node, e->node);
  copyText(request->owner, sizeof request->owner, e->owner);
  char fsName[RST_NAME_SIZE] = "";
  fileSpec* src = parseRestOperand(e->srcOperand, request->node, fsName, fsTable, ctx->session);
  // A source whose file space has no ID cannot be restored from; the request still has its old
  // spec at this point.
  if (!src || src->fsID == 0) {
    fmDeleteFileSpec(src);
    return 133;
  }
  fmDeleteFileSpec(request->srcSpec);
  // The request now owns the new spec and frees it in rmFreeRestoreSpec.
  request->srcSpec = src;
  if (e->destOperand[0]) {
    // Without its destination the restore would write over the originals.
    fileSpec* d = parseDestOperand(src, e->destOperand);
    if (!d) return 133;
    fmDeleteFileSpec(request->destSpec);
    request->destSpec = d;
  }
  // The name found by the parser takes precedence over the one in the spec.
  copyText(request->serverFsName, sizeof request->serverFsName, fsName[0] ? fsName : src->fs);
  request->pitDate = e->startDate;
  DateTime zero;
  dateSetMin(&zero);
  // The minimum date stands for no date, so only a later or different one switches the
  // point-in-time selection on.
  request->pitDateSet = dateCompare(&e->startDate, &zero) != 0;
  request->preservePath = e->preservePath;
  // Only a stored 1 turns this flag on; any other byte value counts as off.
  request->subdirs = e->subdirs == 1;
  request->ifNewer = e->ifNewer == 1;
  request->msgMode = e->msgMode;
  request->replace = e->replace;
  request->replaceMode = e->replace == 2 ? 1 : e->replace == 4 ? 2 : 0;
  // Without a preserved path, directories are left out. This comes before the query type is
  // chosen, which therefore becomes 1.
  if (request->preservePath == 0) request->filesOnly = 1, request->dirsOnly = 0;
  ctx->queryType = request->dirsOnly ? 2 : request->filesOnly ? 1 : 255;
  request->restarted = 1;
  sess* s = ctx->session;
  // The saved message mode, not the current options, decides both the no-query setting of the
  // session and whether to ask about media.
  if (request->msgMode == 1) {
    if (s && s->sessSetULong) s->sessSetULong(s, SA_NOQUERYRESTORE, 1);
    ctx->mediaWaitMode = RST_WAIT_ASK;
  } else {
    if (s && s->sessSetULong) s->sessSetULong(s, SA_NOQUERYRESTORE, 0);
    ctx->mediaWaitMode = RST_WAIT_NOASK;
  }
  if (e->workingDirectory[0]) copyText(ctx->workingDirectory, RST_WORKDIR_SIZE + 1, e->workingDirectory);
  return 0;
}

// ---- SET ACCESS ----
int rmVerifyAccessFileSpec(sess* s, int kind, fileSpec** out, ctObject* fsTable, const char* operand) {
  *out = nullptr;
  // A lone star needs no server query. Every client type but ctCLAPI gets a spec matching
  // everything; for ctCLAPI the output stays null with result 0.
  if (operand && strcmp(operand, "*") == 0) {
    int clientType = 0;
    optionObject* obj = optGetProcessOptionObject();
    if (obj) optGetClientType(obj, &clientType);
    if (clientType != ctCLAPI) {
      fileSpec* f = fmNewFileSpec("", "*", "");
      if (f) {
        char ll[3] = {f->delimiter ? f->delimiter : '\\', '*', 0};
        fmSetLl(f, ll);
      }
      *out = f;
    }
    return 0;
  }
  const char* node = s->sessGetStr ? s->sessGetStr(s, SA_FROMNODE) : nullptr;
  char fsName[RST_NAME_SIZE] = "";
  fileSpec* f = parseRestOperand(operand ? operand : "", node ? node : "", fsName, fsTable, s);
  // Result 4 means an operand that cannot be parsed. From here on the output holds the spec even
  // when the result is not 0, so the caller has to free it in those cases too.
  if (!f) return 4;
  *out = f;
  // Result 1 is a file space without an ID, found before any transaction starts.
  if (f->fsID == 0) return 1;
  // An operand without a directory is taken to start at the root.
  if (!f->hl[0]) fmSetHl(f, "\\");
  const char* owner = s->sessGetStr ? s->sessGetStr(s, SA_FROMOWNER) : "";
  int rc = cuBeginTxn(s);
  if (rc != 0) return 3;
  char hl[RST_NAME_SIZE], ll[RST_NAME_SIZE];
  uint32_t fsID;
  fioAttrib attr;
  sAttr facts;
  if (kind == 11) {
    DateTime none;
    dateSetMin(&none);
    // The loop below reads the answers to their end instead of stopping at the first match, so
    // none are left waiting on the session.
    rc = cuBackQry(s, node, f, 2, 0, 0, owner ? owner : "", 255, 2, &none);
    while (rc == 0) rc = cuBackQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, nullptr, &facts);
    const rpImageOps* im = rpGetImageOps();
    // When no backup file matches, images get a second chance. objectsMatch has to answer in the
    // query's codes: RC_FINISHED for a match, since a plain 0 would turn into 3 below.
    if (rc == 2 && im && im->objectsMatch) rc = im->objectsMatch(s, f);
  } else {
    DateTime lo, hi;
    // Both date ranges run from the minimum to the maximum and the description is a star, so
    // neither narrows the archive query.
    dateSetMin(&lo);
    dateSetMax(&hi);
    rc = cuArchQry(s, node, f, 255, 0, 0, owner ? owner : "", 1, &lo, &hi, &lo, &hi, "*");
    while (rc == 0) rc = cuArchQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &facts, nullptr, 0);
  }
  // RC_FINISHED means the answers ended normally and becomes 0; 2 stays as no match, and
  // everything else is reported as 3.
  return rc == RC_FINISHED ? 0 : rc == 2 ? 2 : 3;
}

int rmGetOwnerName(sess* s, char* buffer) {
  // A missing session, getter or owner gives an empty name, not an error.
  const char* o = s && s->sessGetStr ? s->sessGetStr(s, SA_OWNER) : nullptr;
  strcpy(buffer, o ? o : "");
  return 0;
}
