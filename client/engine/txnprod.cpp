/*
 * Gathers the objects of a backup or archive into transactions and puts each finished one on a
 * queue for the consumer. An add first sees to the parent directories, queues the open transaction
 * if the object would overfill it, then fills a record, settles encryption and binding, and counts
 * the object last. Queueing hands over the pool with everything in it, so the producer starts
 * again with an empty transaction. The function spec counts queued transactions under its mutex
 * and outlives the producer's interest while any are outstanding. Queue and function spec must be
 * set before objects are added.
 */
#include "txnprod.h"
#include <cstring>
#include <string>
#include "bindrec.h"
#include "bxmem.h"
#include "datetime.h"
#include "encrypt.h"
#include "fifoq.h"
#include "fioattr.h"
#include "fspec.h"
#include "inclexcl.h"
#include "linklist.h"
#include "mempool.h"
#include "objsend.h"
#include "optblock.h"
#include "psq.h"
#include "sess.h"
#include "sessctl.h"
#include "srvquery.h"
#include "txncons.h"
#include "verbs_backup.h"
#include "trace.h"
#include "verbs_query.h"
#include "verbs_signon.h"

namespace {

// Tests the flag before the message arguments are evaluated, so a trace that is off costs one
// check.
#define TMSG(flag, ...)                                                  \
  do {                                                                   \
    if (TRACE_ON(flag)) traceMsg(ORVA_FILE, __LINE__, __VA_ARGS__);      \
  } while (0)

// One table for all producers in the process. A member left null means the real function, so a
// test can replace one operation and keep the others.
txnProdOps gOps{};

int queryNewest(sess* s, int kind, fileSpec* spec, uint8_t queryClass, const char* node, const char* owner,
                uint8_t queryType, sAttr* serverAttr, fioAttrib* attr, const char* description) {
  if (gOps.queryNewest)
    return gOps.queryNewest(s, kind, spec, queryClass, node, owner, queryType, serverAttr, attr, description);
  return QueryNewestVersion(s, kind, spec, queryClass, node, owner, queryType, serverAttr, attr, description);
}
int archUpdate(sess* s, uint16_t action, uint32_t c, uint32_t a, uint32_t b, const char* description, uint32_t e,
               uint32_t f, const void* buffer) {
  if (gOps.archUpdate) return gOps.archUpdate(s, action, c, a, b, description, e, f, buffer);
  return ArchUpdateTxn(s, action, c, a, b, description, e, f, buffer);
}
int getAttrib(fileSpec* spec, fioAttrib* attr) {
  if (gOps.getAttrib) return gOps.getAttrib(spec, attr);
  return fioGetAttrib(spec, attr, 0);
}

// The kinds whose data counts against the byte limit in a backup. overLimits and
// txnAddBackupObject must both ask here, or the sum checked would differ from the sum kept.
bool isBackupDataKind(uint32_t kind) {
  return kind == 1 || kind == 2 || kind == 4 || kind == 23 || kind == 30;
}
// Objects with these name modes take two places in a transaction; extraCount holds the second one.
bool nameModeTwice(const fileSpec* spec) { return spec && (spec->nameMode == 2 || spec->nameMode == 4); }
bool bindingBitsZero(const dirAttrRecord* a) { return (a->attrib.flags & 7) == 0; }

// The trees are separate allocations and are destroyed one by one; the list nodes lie in
// pendingPool, which therefore goes after the walk. Losing the trees is harmless to the result:
// the directories are asked for again.
void freePendingTrees(txnProducer* p) {
  for (txnPendingTree* t = p->pendingTrees; t; t = t->next) dirtreeDestroy(t->tree);
  p->pendingTrees = nullptr;
  if (p->pendingPool != -1) mpDestroy(p->pendingPool);
  p->pendingPool = -1;
}

void resetCounts(txnProducer* p) {
  p->count = 0;
  p->extraCount = 0;
  p->byteSum = 0;
}

// For a spec that no queued transaction refers to any more. The magic is cleared before the memory
// goes, so a stale pointer does not look like a live spec.
void funcSpecFree(txnFuncSpec* f) {
  if (!f) return;
  fmDeleteFileSpec(f->fileSpec);
  psMutexDestroy(&f->mutex);
  f->magic = 0;
  BXM_FREE(f);
}

// The object's copy-group destination, or null.
const char* destinationOf(txnProducer* p, const dirAttrRecord* a, bool archive) {
  return sdDestination(p->session, &a->attrib, archive ? 1 : 0);
}

// Whether the object must start a new transaction.
bool overLimits(txnProducer* p, uint32_t kind, const fileSpec* spec, const dirAttrRecord* a, bool archive,
                bool counted) {
  const uint64_t size = a ? a->attrib.size : 0;
  // A grouped system object travels in one transaction.
  if (!p->sysObjGroupCount && !p->sysObjGroup) {
    uint64_t est = 0;
    if (a && (archive || isBackupDataKind(kind))) est = fioEstimateStreamSize(&a->attrib);
    // Added in 64 bits, so a sum past 32 bits is seen rather than wrapped. With a limit of 1000,
    // 900 bytes already in and an estimate of 200, the sum of 1100 starts a new transaction.
    const uint64_t sum = p->byteSum + est;
    if (sum > p->byteLimit || sum > 0xFFFFFFFFull) return true;
    if (counted) {
      if (nameModeTwice(spec)) {
        // Asks for two free places. With groupMax 10 and 8 places taken, 8 + 1 is below 10 and
        // both fit; with 9 taken, 9 + 1 reaches 10 and the object starts a new transaction.
        if ((uint32_t)p->count + p->extraCount + 1 >= p->groupMax) return true;
      } else if (p->count >= p->groupMax) {
        return true;
      }
    }
  }
  // One transaction goes to one destination. Objects without data neither set it nor are held to
  // it, so they can travel with any others.
  if (a && size > 0 && p->destination) {
    const char* d = destinationOf(p, a, archive);
    if (d && std::strcmp(d, p->destination) != 0) return true;
  }
  return false;
}

// A record at the transaction's next position (one left there is reused).
txnObject* newObject(txnProducer* p) {
  if (p->pool == -1 || !p->objects) {
    if (txnNew(p) != 0) return nullptr;
  }
  txnObject* o = nullptr;
  // An object refused after its record was made is not counted, which leaves its record at the
  // next position. With count 3 and records 4, the record at index 3 is used again instead of a
  // fifth being added.
  if (p->count < p->records) {
    LinkedNode* n = lnkGetAt(p->objects, p->count);
    o = n ? static_cast<txnObject*>(n->data) : nullptr;
  }
  if (!o) {
    o = static_cast<txnObject*>(mpAlloc(p->pool, sizeof(txnObject)));
    if (!o) return nullptr;
    if (!lnkAddTail(p->objects, o)) return nullptr;
    ++p->records;
  }
  // A reused record still holds the pointers and the status of the refused object.
  std::memset(o, 0, sizeof *o);
  return o;
}

int fillObject(txnProducer* p, txnObject* o, uint32_t kind, const fileSpec* spec, const dirAttrRecord* a,
               const char* description) {
  o->kind = kind;
  // Spec and description are copied into the transaction's pool, so the caller may free its own at
  // once and the copies travel with the entry.
  o->fileSpec = fmCopyFileSpecToPool(p->pool, spec);
  if (!o->fileSpec) return RC_NO_MEMORY;
  if (a) o->attributes = *a;
  if (description) {
    o->description = mpStrdup(p->pool, description);
    if (!o->description) return RC_NO_MEMORY;
  }
  // Read from the copy, so a call without attributes works with size 0 and ends up uncompressed.
  const uint64_t size = o->attributes.attrib.size;
  o->compressObject = p->compress;
  if (size <= TXN_SMALL_OBJECT || kind == 7 || kind == 8 || kind == 22) o->compressObject = 0;
  o->state = 1;
  optionBlock* ob = optGetCurrentOptionBlock();
  // 1 allows a wait for a mount and 2 does not. Kinds 21 and 26 follow the tape prompt option,
  // kind 22 does not wait, and the rest follow the producer's message mode.
  if (kind == 21 || kind == 26)
    o->mountWait = ob && ob->tapePrompt ? 1 : 2;
  else if (kind == 22)
    o->mountWait = 2;
  else
    o->mountWait = p->msgMode != 0 ? 1 : 2;
  switch (kind) {
    case 1: case 2: case 4: case 23:
      o->serialization = sdSerialization(p->session, &o->attributes.attrib, 1);
      break;
    case 6: case 24: case 25: case 28: case 29:
      o->serialization = sdSerialization(p->session, &o->attributes.attrib, 6);
      break;
    default:
      o->serialization = 0;
  }
  // Shared static would fail a directory that keeps changing while it is sent; as shared dynamic,
  // its last copy is kept.
  if (kind == 2 && o->serialization == 2) o->serialization = 3;
  return 0;
}

int fail71(txnProducer* p, int rc) { return txnReportFailure(p->statusCallback, p->userData, p->failStatus, rc); }

bool isZero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

}  // namespace

// Copies the table, so the caller's may go out of scope. Null brings back the real functions.
void txnInstallProdOps(const txnProdOps* ops) { gOps = ops ? *ops : txnProdOps{}; }

// ---- shared helpers ----
int txnReportObject(engStatusCallback cb, void* userData, int code, txnObject* obj, int32_t rc,
                    unsigned char* keyBuffer) {
  // Without a callback nobody can object, so the answer is to go on. The strings in the report are
  // borrowed from the object's spec and hold for the duration of the call.
  if (!cb) return ENG_GO_ON;
  engStatusObject o{};
  o.actionCode = obj ? (int32_t)obj->kind : 0;
  if (obj) {
    fileSpec* s = obj->fileSpec;
    o.fileSpec = s;
    o.fsPart = s ? s->fs : "";
    o.pathPart = s ? s->hl : "";
    o.namePart = s ? s->ll : "";
    o.size = obj->attributes.attrib.size;
    o.typeField = obj->attributes.attrib.objType;
    o.bytesBefore = obj->bytesRead;
    o.bytesAfter = obj->bytesSent;
  }
  o.rc = rc;
  o.keyBuffer = keyBuffer;
  return cb(code, &o, userData);
}

int txnReportFailure(engStatusCallback cb, void* userData, int32_t* block, int result) {
  int32_t local[3] = {0, 0, result};
  // The caller's block is filled when there is one, so the failure can be read there afterwards.
  // The callback's answer is ignored and result is returned unchanged, which lets callers report
  // and return in one statement.
  if (!block) block = local;
  block[0] = 0;
  block[1] = 0;
  block[2] = result;
  if (cb) cb(ENG_STATUS_71, block, userData);
  return result;
}

// The keys are wiped first, while the list still leads to them, then the list and the pool go. A
// pool of -1 means there is none.
void txnFreeObjects(LinkedList* objects, int pool) {
  if (objects) {
    for (LinkedNode* n = objects->head; n; n = n->next) {
      auto* o = static_cast<txnObject*>(n->data);
      if (o && o->keyText) {
        // Volatile keeps the compiler from dropping writes to memory that is about to be freed.
        volatile char* k = o->keyText;
        while (*k) *k++ = 0;
        o->keyText = nullptr;
      }
    }
    lnkDestroy(objects);
  }
  if (pool != -1) mpDestroy(pool);
}

txnObject* txnEntryObject(txnEntry* e, unsigned index) {
  // Checked against the count and not the length of the list: the list can hold one more record,
  // left by a refused object.
  if (!e || !e->objects || index >= e->count) return nullptr;
  LinkedNode* n = lnkGetAt(e->objects, (int)index);
  return n ? static_cast<txnObject*>(n->data) : nullptr;
}

int txnRestartStatus(sess*, int code, void* userData, const char* text) {
  auto* a = static_cast<engRestartAdapter*>(userData);
  if (!a || !a->callback) return ENG_GO_ON;
  // Indexed by the restart code, so place 0 is just a filler: code 4 is passed on as
  // ENG_STATUS_REOPENED. Codes outside 1 to 5 are not reported and let the restart go on.
  static const int codes[6] = {0, ENG_STATUS_REOPEN_START, ENG_STATUS_REOPEN_WAITING, ENG_STATUS_REOPEN_RESULT19,
                               ENG_STATUS_REOPENED, ENG_STATUS_REOPEN_FAILED};
  if (code < 1 || code > 5) return ENG_GO_ON;
  engRestartStatus r{text};
  return a->callback(codes[code], &r, a->userData);
}

// ---- creation and settings ----
txnProducer* txnCreate(sess* session, engStatusCallback callback, int spare, void* userData) {
  (void)spare;
  auto* p = static_cast<txnProducer*>(BXM_CALLOC(1, sizeof(txnProducer)));
  if (!p) return nullptr;
  p->session = session;
  p->statusCallback = callback;
  p->userData = userData;
  p->txnKind = TXN_KIND_INCREMENTAL;
  // Both pools need the -1, because the 0 left by the zeroed allocation would be taken for a pool
  // that exists.
  p->pool = -1;
  p->pendingPool = -1;
  p->byteLimit = TXN_DEFAULT_BYTE_LIMIT;
  p->ensureParents = 1;
  p->queueTimer = timerCreate();
  if (!p->queueTimer) {
    BXM_FREE(p);
    return nullptr;
  }
  optionBlock* ob = optGetCurrentOptionBlock();
  // Defaults from the session and the options; txnSetLimits can replace groupMax, msgMode and the
  // byte limit afterwards.
  if (session) p->groupMax = session->sessGetUShort(session, SA_OBJSPERTXN);
  if (ob) {
    p->msgMode = ob->msgMode;
    p->compressAlways = ob->compressal;
  }
  txnSetCompression(p, ob ? ob->compression : 0, p->compressAlways);
  TMSG(TR_TXN, 20220);
  return p;
}

void txnDestroy(txnProducer* p) {
  if (!p) return;
  // Set while txnQueue is inserting and cleared once the insert returns, whatever its outcome.
  if (p->current) {
    // Queued but never taken: its pool is the entry's.
    txnEntry* e = p->current;
    p->current = nullptr;
    // The entry's release frees this pool, and the entry itself lies in it. The producer has to
    // forget pool and list first, or they would be freed a second time below.
    if (e->pool == p->pool) {
      p->pool = -1;
      p->objects = nullptr;
    }
    txnRelease(nullptr, e, RC_TXN_RELEASED);
  }
  freePendingTrees(p);
  txnFreeObjects(p->objects, p->pool);
  p->objects = nullptr;
  p->pool = -1;
  // With transactions still outstanding the spec is left to the release of the last one.
  if (p->funcSpec && p->funcSpec->outstanding == 0) funcSpecFree(p->funcSpec);
  p->funcSpec = nullptr;
  timerDestroy(p->queueTimer);
  BXM_FREE(p);
}

void txnSetLimits(txnProducer* p, uint32_t byteLimit, uint16_t groupMax, int32_t msgMode) {
  p->byteLimit = byteLimit;
  p->groupMax = groupMax;
  p->msgMode = msgMode;
}

void txnSetCompression(txnProducer* p, int specCompression, int specCompressAlways) {
  uint8_t srv = p->session ? p->session->sessGetUChar(p->session, SA_COMPRESSION) : 0;
  // A server value of 1 compresses whatever the client wants, 3 leaves it to the client's option,
  // and others switch it off. So 3 with the option at 0 gives 0, and with it set gives 2.
  p->compress = srv == 1 || (srv == 3 && specCompression) ? 2 : 0;
  p->compressAlways = specCompressAlways;
}

void txnSetKind(txnProducer* p, uint16_t kind) { p->txnKind = kind; }
// Call this with a transaction already open: txnNew clears the flag, also when an add has to open
// the first transaction. Within a spec txnQueue carries it over to the next one.
void txnSetV2Archive(txnProducer* p, uint8_t v2Archive) { p->v2Archive = v2Archive; }
void txnSetEnsureParents(txnProducer* p, int32_t on) { p->ensureParents = on; }
void txnSetQueue(txnProducer* p, FifoQueue* q) { p->txnQueue = q; }
FifoQueue* txnGetQueue(txnProducer* p) { return p->txnQueue; }

int txnLockSession(FifoQueue* q, sess* session) {
  ClockStamp t0, t1;
  clockGetStamp(&t0);
  int rc = session->sessLock(session, SESS_GETLOCK);
  clockGetStamp(&t1);
  // Time spent waiting for the session is taken off the queue's wait time, in milliseconds: a wait
  // of 250000 microseconds adds -250. The result is that of the lock call.
  if (q) fifoQaddWaitTime(q, -(int32_t)(clockDiffUsec(&t1, &t0) / 1000));
  return rc;
}

// Keeps a pool and a list that are still there, together with their records, which newObject then
// fills again from position 0. The destination and system object pointers must be dropped, since
// they point into a pool that may have been handed over.
int txnNew(txnProducer* p) {
  resetCounts(p);
  p->sysObjGroupCount = 0;
  p->sysObjKinds = 0;
  p->sysObjGroup = nullptr;
  p->sysObjFileSpec = nullptr;
  p->sysObjAttributes = nullptr;
  p->v2Archive = 0;
  p->destination = nullptr;
  if (p->pool == -1) {
    p->pool = mpCreate(4);
    if (p->pool == -1) return RC_NO_MEMORY;
    // A list without its pool holds pointers to freed records, so it cannot be kept.
    if (p->objects) lnkDestroy(p->objects);
    p->objects = nullptr;
  }
  if (!p->objects) {
    p->objects = lnkCreate(nullptr);
    p->records = 0;
    if (!p->objects) return RC_NO_MEMORY;
  }
  return 0;
}

int txnNewSysObj(txnProducer* p, void* group, fileSpec* leader, dirAttrRecord* leaderAttributes,
                 uint16_t groupCount, uint32_t kinds) {
  // Comes first because txnNew clears the group fields that are set below. Leader and attributes
  // are copied into the pool and travel with the entry.
  int rc = txnNew(p);
  if (rc != 0) return rc;
  p->sysObjGroup = group;
  p->sysObjFileSpec = leader ? fmCopyFileSpecToPool(p->pool, leader) : nullptr;
  if (leaderAttributes) {
    p->sysObjAttributes = static_cast<dirAttrRecord*>(mpAlloc(p->pool, sizeof(dirAttrRecord)));
    if (!p->sysObjAttributes) return RC_NO_MEMORY;
    *p->sysObjAttributes = *leaderAttributes;
  }
  if (leader && !p->sysObjFileSpec) return RC_NO_MEMORY;
  p->sysObjGroupCount = groupCount;
  p->sysObjKinds = kinds;
  return 0;
}

int txnStartFuncSpec(txnProducer* p, const fileSpec* spec, int incremental, int byDate, int image, int imageMode,
                     int wholeFs) {
  // Overwrites p->funcSpec, so an earlier spec must have been dealt with; txnRestartFuncSpec does
  // that. The zeroed allocation starts outstanding at 0, and each failure undoes the steps before
  // it.
  auto* f = static_cast<txnFuncSpec*>(BXM_CALLOC(1, sizeof(txnFuncSpec)));
  if (!f) return RC_NO_MEMORY;
  if (psMutexCreate(&f->mutex) != 0) {
    BXM_FREE(f);
    return RC_NO_MEMORY;
  }
  f->fileSpec = spec ? fmDupFileSpec(spec) : nullptr;
  if (spec && !f->fileSpec) {
    psMutexDestroy(&f->mutex);
    BXM_FREE(f);
    return RC_NO_MEMORY;
  }
  f->magic = TXN_FUNCSPEC_MAGIC;
  f->incremental = incremental;
  f->byDate = byDate;
  f->image = image;
  f->imageMode = imageMode;
  f->wholeFs = wholeFs;
  p->funcSpec = f;
  return 0;
}

int txnRestartFuncSpec(txnProducer* p, const fileSpec* spec, int incremental, int byDate, int image,
                       int imageMode, int wholeFs) {
  if (p->funcSpec) {
    // One still referred to by a queued transaction is left to that
    // transaction's release.
    psMutexLock(&p->funcSpec->mutex);
    // Read under the mutex because releases count it down on the consumer's side. The mutex is
    // unlocked before funcSpecFree, which destroys it.
    const bool idle = p->funcSpec->outstanding == 0;
    psMutexUnlock(&p->funcSpec->mutex);
    if (idle) funcSpecFree(p->funcSpec);
    p->funcSpec = nullptr;
  }
  return txnStartFuncSpec(p, spec, incremental, byDate, image, imageMode, wholeFs);
}

// ---- the encryption decision ----
int tlBackObj(sess* session, keyObject** keyObj, fileSpec* spec, txnProducer* p, txnObject* obj,
              const dirAttrRecord* attributes, int traceFlag) {
  *keyObj = nullptr;
  // Cleared at the start, so an object that is not selected goes on unencrypted without a key. The
  // key object is handed to the caller, who deletes it on failure as well.
  obj->encrypt = 0;
  obj->keyText = nullptr;
  // Backups pass 1 and archives 2, so the lines about the choice are traced for backups alone.
  const bool tr = traceFlag == 1 && TRACE_ON(TR_ENCRYPT);
  optionBlock* ob = optGetCurrentOptionBlock();
  const char* path = fmGetFullPath(spec);
  const bool included = ob && inclExclEncryptCheck(ob->encryptInExList, path) == 3;
  if (!included) {
    if (tr) tracePrintf(ORVA_FILE, __LINE__, "tlBackObj: file %s has been excluded for encryption\n", path);
    return 0;
  }
  if (tr) tracePrintf(ORVA_FILE, __LINE__, "tlBackObj: file %s has been included for encryption\n", path);
  if ((attributes ? attributes->attrib.size : 0) == 0) {
    if (tr)
      tracePrintf(ORVA_FILE, __LINE__, "tlBackObj: file %s has been excluded for encryption: zero byte file.\n",
                  path);
    return 0;
  }
  obj->encrypt = 1;
  int rc = 0;
  const char* node = session ? session->sessGetStr(session, SA_NODENAME) : "";
  keyObject* k = new_KeyObj(node, ob->encryptKey, ob->bRunAsService, &rc);
  if (!k) {
    if (tr) tracePrintf(ORVA_FILE, __LINE__, "tlBackObj: error %d creating key ring object.\n", rc);
    obj->encrypt = 0;
    return rc ? rc : RC_NO_MEMORY;
  }
  *keyObj = k;
  const char* text = k->getKey(k);
  if (!text) {
    // Where asking is not allowed, the missing key is an error at once and the callback is not
    // called.
    if (!k->promptAllowed) {
      obj->encrypt = 0;
      return RC_TXN_NO_KEY;
    }
    // The callback writes the key into keyBuffer, and putKey then takes it from there. A cancel
    // wipes the buffer, so a partly entered key does not stay in memory.
    int answer = txnReportObject(p->statusCallback, p->userData, ENG_STATUS_KEY, obj, 0,
                                 reinterpret_cast<unsigned char*>(k->keyBuffer));
    if (answer == ENG_CANCELLED) {
      if (tr) tracePrintf(ORVA_FILE, __LINE__, "error obtaining encryption key.\n");
      // The object was selected for encryption: it is not sent in clear.
      obj->encrypt = 0;
      if (k->keyBuffer) std::memset(k->keyBuffer, 0, ENC_KEY_SIZE);
      return RC_TXN_KEY_CANCELLED;
    }
    text = k->putKey(k);
    if (!text) {
      obj->encrypt = 0;
      return RC_TXN_NO_KEY;
    }
  }
  // Copied because the add calls delete the key object right after this function. The copy lives
  // as long as the transaction and is wiped by refuse or txnFreeObjects.
  obj->keyText = mpStrdup(p->pool, text);
  if (!obj->keyText) {
    obj->encrypt = 0;
    return RC_NO_MEMORY;
  }
  return 0;
}

// ---- adding objects ----
namespace {

// Reports a refused object; 0 when the callback lets the backup go on.
int refuse(txnProducer* p, txnObject* o, uint32_t status, unsigned abandonMsg) {
  // The record was not counted, so after a 0 the next object takes its place. Another answer drops
  // the whole open transaction, including objects added before this one, and becomes the result of
  // the add.
  o->status = status;
  o->funcSpec = p->funcSpec;
  int answer = txnReportObject(p->statusCallback, p->userData, ENG_STATUS_FAILED, o, (int32_t)status);
  if (o->keyText) {
    // Wiped here because the next use of the record would clear just the pointer and leave the key
    // in the pool.
    std::memset(o->keyText, 0, std::strlen(o->keyText));
    o->keyText = nullptr;
  }
  if (answer == ENG_GO_ON) return 0;
  txnAbandon(p);
  TMSG(TR_TXN, abandonMsg);
  return answer;
}

bool noBackupGroup(txnProducer* p, const dirAttrRecord* a) {
  mgmtClass* c = sdClassOf(p->session, &a->attrib);
  return !c || !c->backupCG;
}

int queueIfOver(txnProducer* p, uint32_t kind, const fileSpec* spec, const dirAttrRecord* a, bool archive,
                bool counted, unsigned failMsg) {
  // Runs before the new object gets its record, so that the record belongs to the transaction the
  // object will travel in. On failure the transaction is abandoned and the error already reported,
  // so callers simply return it.
  if (!overLimits(p, kind, spec, a, archive, counted)) return 0;
  int rc = txnQueue(p, 0);
  if (rc != 0) {
    txnAbandon(p);
    TMSG(TR_TXN, failMsg);
    fail71(p, rc);
  }
  return rc;
}

void setDestination(txnProducer* p, const dirAttrRecord* a, bool archive, int* rc) {
  // The first object with data decides the destination for the transaction; overLimits holds the
  // later ones to it. rc is touched only when memory runs out.
  if (!a || a->attrib.size == 0 || p->destination) return;
  const char* d = destinationOf(p, a, archive);
  if (!d) return;
  p->destination = mpStrdup(p->pool, d);
  if (!p->destination) *rc = fail71(p, RC_NO_MEMORY);
}

}  // namespace

int txnAddBackupObject(txnProducer* p, uint32_t kind, fileSpec* spec, const dirAttrRecord* attributes) {
  TMSG(TR_TXN, 20223);
  int rc = 0;
  if (p->ensureParents && kind != 5) {
    // txnEnsureParents works on a copy, so the caller's spec is unchanged for the add itself. Kind
    // 5 needs no parents.
    fileSpec* copy = fmDupFileSpec(spec);
    if (!copy) {
      txnAbandon(p);
      return fail71(p, RC_NO_MEMORY);
    }
    rc = txnEnsureParents(p, p->session, copy, QRY_KIND_BACKUP, nullptr);
    fmDeleteFileSpec(copy);
    if (rc != 0) {
      txnAbandon(p);
      return fail71(p, rc);
    }
  }
  if ((rc = queueIfOver(p, kind, spec, attributes, false, true, 20224)) != 0) return rc;
  txnObject* o = newObject(p);
  if (!o || fillObject(p, o, kind, spec, attributes, nullptr) != 0) {
    txnAbandon(p);
    return fail71(p, RC_NO_MEMORY);
  }
  keyObject* key = nullptr;
  rc = tlBackObj(p->session, &key, o->fileSpec, p, o, attributes, 1);
  delete_KeyObj(key);
  if (rc == RC_TXN_KEY_CANCELLED) return refuse(p, o, ENG_CANCELLED, 20225);
  if (rc != 0) return rc;
  uint32_t status = 0;
  // A selective backup asks for a verdict and, except for directories, a backup copy group. An
  // incremental one asks for the copy group alone and exempts kind 5.
  if (p->txnKind == TXN_KIND_SELECTIVE) {
    if (kind == 1 || kind == 4 || kind == 23 || kind == 30) {
      if (bindingBitsZero(&o->attributes))
        status = RC_TXN_NOT_INCLUDED;
      else if (noBackupGroup(p, &o->attributes))
        status = RC_TXN_NO_BACKUP_CG;
    } else if (kind == 2 && bindingBitsZero(&o->attributes)) {
      status = RC_TXN_NOT_INCLUDED;
    }
  } else if (p->txnKind == TXN_KIND_INCREMENTAL && kind != 5 && noBackupGroup(p, &o->attributes)) {
    status = RC_TXN_NO_BACKUP_CG;
  }
  if (status) return refuse(p, o, status, 20225);
  // Counted only after every refusal is past: until here the record could still be given to the
  // next object.
  ++p->count;
  // A directory on its way to the server is no parent to ask for again:
  // its files would send it a second time before its transaction commits.
  if (kind == TXN_OBJ_DIR && p->ensureParents && (rc = txnAddPendingDir(p, spec, attributes)) != 0) return rc;
  if (p->txnKind == TXN_KIND_INCREMENTAL && nameModeTwice(spec)) ++p->extraCount;
  if (attributes && (isBackupDataKind(kind))) p->byteSum += fioEstimateStreamSize(&attributes->attrib);
  setDestination(p, attributes, false, &rc);
  return rc;
}

int txnAddArchiveObject(txnProducer* p, uint32_t kind, fileSpec* spec, const dirAttrRecord* attributes,
                        const char* description) {
  TMSG(TR_TXN, 20226);
  int rc = 0;
  if (p->ensureParents) {
    // With V2ARCHIVE on and server support present, directories are not sent along, so the search
    // for parents is skipped.
    const bool v2 = p->v2Archive && p->session && p->session->sessServerSupports(p->session, 18);
    if (v2) {
      TRACE(TR_TXN, "Archive using V2ARCHIVE option: sending only files.\n");
    } else {
      fileSpec* copy = fmDupFileSpec(spec);
      if (!copy) {
        txnAbandon(p);
        return fail71(p, RC_NO_MEMORY);
      }
      if (kind == TXN_OBJ_ARCHDIR) {
        // A directory's own path: its name joins the high-level name.
        std::string hl = std::string(copy->hl) + copy->ll;
        // With hl \w and ll \dir this gives hl \w\dir and an empty ll, so the directory itself is
        // among those that txnEnsureParents looks for and sends.
        if (fmSetHl(copy, hl.c_str()) != 0 || fmSetLl(copy, "") != 0) rc = RC_NO_MEMORY;
      }
      if (rc == 0) rc = txnEnsureParents(p, p->session, copy, QRY_KIND_ARCHIVE, description);
      fmDeleteFileSpec(copy);
      if (rc != 0) {
        txnAbandon(p);
        return fail71(p, rc);
      }
      // The call above has then already seen to this directory, and adding it here would send it
      // twice. Class 7 and roots still go on to the add.
      if (kind == TXN_OBJ_ARCHDIR && spec->objClass != 7 && !spec->isRoot) return 0;
    }
  }
  if ((rc = queueIfOver(p, kind, spec, attributes, true, true, 20227)) != 0) return rc;
  if (attributes) p->byteSum += fioEstimateStreamSize(&attributes->attrib);
  txnObject* o = newObject(p);
  if (!o || fillObject(p, o, kind, spec, attributes, description) != 0) {
    txnAbandon(p);
    return fail71(p, RC_NO_MEMORY);
  }
  keyObject* key = nullptr;
  rc = tlBackObj(p->session, &key, o->fileSpec, p, o, attributes, 2);
  delete_KeyObj(key);
  if (rc == RC_TXN_KEY_CANCELLED) return refuse(p, o, ENG_CANCELLED, 20228);
  if (rc != 0) return rc;
  // An archive needs both an archive copy group and a verdict. The refusal below names the missing
  // verdict first when both are absent.
  if (o->attributes.attrib.copyGroupId != 0 && !bindingBitsZero(&o->attributes)) {
    ++p->count;
    setDestination(p, attributes, true, &rc);
    return rc;
  }
  return refuse(p, o, bindingBitsZero(&o->attributes) ? RC_TXN_NOT_INCLUDED : RC_TXN_NO_ARCHIVE_CG, 20228);
}

int txnAddRebind(txnProducer* p, fileSpec* spec, const dirAttrRecord* attributes, uint32_t classId) {
  TMSG(TR_TXN, 20231);
  // The attributes are withheld from the limits check because a rebind moves no data: only the
  // number of objects can fill the transaction.
  int rc = queueIfOver(p, TXN_OBJ_REBIND, spec, nullptr, false, true, 20224);
  if (rc != 0) return rc;
  txnObject* o = newObject(p);
  if (!o || fillObject(p, o, TXN_OBJ_REBIND, spec, attributes, nullptr) != 0) {
    txnAbandon(p);
    return fail71(p, RC_NO_MEMORY);
  }
  o->classId = classId;
  ++p->count;
  if (p->txnKind == TXN_KIND_INCREMENTAL && nameModeTwice(spec)) ++p->extraCount;
  return 0;
}

int tlBackImage(txnProducer* p, uint32_t kind) {
  TRACE(TR_TXN, "=========> Entering tlBackImage()\n");
  if (!p->funcSpec || !p->funcSpec->fileSpec) return fail71(p, 131);
  fileSpec* fs = p->funcSpec->fileSpec;
  // The image object is named after its file space, and the name is set in the function spec
  // itself, so it stays there after this call.
  if (fmSetLl(fs, fs->fs) != 0) return fail71(p, RC_NO_MEMORY);
  txnObject* o = newObject(p);
  dirAttrRecord zero{};
  if (!o || fillObject(p, o, kind, fs, &zero, nullptr) != 0) {
    txnAbandon(p);
    return fail71(p, RC_NO_MEMORY);
  }
  ++p->count;
  // Queued at once, without waiting for a limit; objects already in the open transaction go along.
  return txnQueue(p, 0);
}

// ---- parent directories ----
namespace {
txnPendingTree* pendingTreeOf(txnProducer* p, uint32_t fsID, const char* fsName) {
  for (txnPendingTree* t = p->pendingTrees; t; t = t->next)
    if (t->fsID == fsID) return t;
  if (p->pendingPool == -1) p->pendingPool = mpCreate(4);
  if (p->pendingPool == -1) return nullptr;
  auto* t = static_cast<txnPendingTree*>(mpAlloc(p->pendingPool, sizeof(txnPendingTree)));
  if (!t) return nullptr;
  t->fsID = fsID;
  t->tree = dirtreeCreate(fsID, fsName);
  if (!t->tree) return nullptr;
  // Linked in after the tree exists, so a walk over the list finds no node without one. Null means
  // that memory ran out.
  t->next = p->pendingTrees;
  p->pendingTrees = t;
  return t;
}
}  // namespace

int txnAddPendingDir(txnProducer* p, const fileSpec* spec, const dirAttrRecord* attributes) {
  txnPendingTree* t = pendingTreeOf(p, spec->fsID, spec->fs);
  if (!t) {
    freePendingTrees(p);
    return RC_NO_MEMORY;
  }
  std::string path = std::string(spec->hl) + spec->ll;
  // Only a lack of memory counts as a failure; other answers are let pass. All trees are dropped
  // then, so a directory that was not recorded is asked for again.
  if (dirtreeAddDir(t->tree, path.c_str(), attributes) == RC_NO_MEMORY) {
    freePendingTrees(p);
    return RC_NO_MEMORY;
  }
  return 0;
}

int txnEnsureParents(txnProducer* p, sess* session, fileSpec* spec, int queryKind, const char* description) {
  if (!p->ensureParents) return 0;
  TMSG(TR_DIROPS, 20274);
  // The tree of the file space, made when missing.
  txnPendingTree* t = pendingTreeOf(p, spec->fsID, spec->fs);
  if (!t) {
    freePendingTrees(p);
    return RC_NO_MEMORY;
  }
  const char d = spec->delimiter ? spec->delimiter : '\\';
  // Each round takes one missing directory of the path and enters it in the tree, so the next
  // round finds the one after it, until none is missing.
  for (;;) {
    int rc = dirtreeFindMissing(t->tree, spec->hl, p->pathBuffer, sizeof p->pathBuffer);
    if (rc == 0) break;
    if (rc != DIRTREE_RC_MISSING) {
      freePendingTrees(p);
      return RC_NO_MEMORY;
    }
    TMSG(TR_DIROPS, 20275);
    // The directory by its parent's path and its own name.
    std::string path = p->pathBuffer;
    // For \w\sub the cut is at 2: parent \w and name \sub, which keeps its delimiter. For \w the
    // cut is at 0 and the parent is empty.
    size_t cut = path.find_last_of(d);
    if (cut == std::string::npos) cut = 0;
    std::string parent = path.substr(0, cut), name = path.substr(cut);
    std::strncpy(p->nameBuffer, name.c_str(), sizeof p->nameBuffer - 1);
    p->nameBuffer[sizeof p->nameBuffer - 1] = '\0';
    fileSpec* dir = fmDupFileSpec(spec);
    if (!dir) {
      freePendingTrees(p);
      return RC_NO_MEMORY;
    }
    auto out = [&](int r) {
      fmDeleteFileSpec(dir);
      return r;
    };
    if (fmSetHl(dir, parent.c_str()) != 0 || fmSetLl(dir, p->nameBuffer) != 0) {
      freePendingTrees(p);
      return out(RC_NO_MEMORY);
    }
    dirAttrRecord rec{};
    // A directory whose attributes cannot be read ends the search with 0, so the object itself is
    // still sent.
    if (getAttrib(dir, &rec.attrib) != 0) {
      TMSG(TR_DIROPS, 20278);
      return out(0);
    }
    auto* psq = session ? static_cast<psqObj*>(session->sessGetPolicySet(session)) : nullptr;
    if (psq) psqBindDefaultMCFile(psq, &rec.attrib, queryKind == QRY_KIND_ARCHIVE ? 3 : 1);
    // Bound as a directory, as the scan binds the ones it lists: without the
    // verdict the add below would refuse it as not included.
    rec.attrib.flags = (rec.attrib.flags & ~7u) | (uint32_t)BIND_VERDICT_DIR;
    if (dirtreeAddDir(t->tree, p->pathBuffer, &rec) == RC_NO_MEMORY) {
      freePendingTrees(p);
      return out(RC_NO_MEMORY);
    }
    // Does the server have it?
    bool missing = true;
    sAttr facts{};
    fioAttrib found{};
    // A backup always asks. An archive asks where the server supports it; otherwise the directory
    // counts as missing and is sent.
    if (session && (queryKind == QRY_KIND_BACKUP || session->sessServerSupports(session, SRVCAP_ARCHIVE_EXPIRATION))) {
      const char* node = session->sessGetStr(session, SA_NODENAME);
      const char* owner = queryKind == QRY_KIND_BACKUP ? "*" : session->sessGetStr(session, SA_OWNER);
      // The session is restarted under its lock: a consumer sharing it must
      // not send while it is closed and opened again.
      txnLockSession(p->txnQueue, session);
      for (;;) {
        rc = queryNewest(session, queryKind, dir, BACKQRY_ACTIVE, node, owner ? owner : "", FIO_KIND_DIR, &facts,
                         &found, description);
        // A negative result leads to a restart and the same query again. If the restart fails, the
        // negative value is returned once the lock is free.
        if (rc >= 0) break;
        engRestartAdapter a{p->statusCallback, p->userData};
        if (restartSession(session, txnRestartStatus, &a) != 0) break;
      }
      session->sessLock(session, SESS_FREELOCK);
      if (rc == RC_NO_MEMORY) {
        freePendingTrees(p);
        return out(RC_NO_MEMORY);
      }
      if (rc != 0 && rc != 2) return out(rc);
      // 2 means not found; an answer of 0 with empty attributes is treated the same way.
      missing = rc == 2 || isZero(&found, sizeof found);
    }
    if (missing) {
      txnObject probe{};
      probe.kind = queryKind == QRY_KIND_BACKUP ? 2 : 29;
      probe.fileSpec = dir;
      probe.attributes = rec;
      txnReportObject(p->statusCallback, p->userData, ENG_STATUS_PROCESSED, &probe, 0);
      // Off during the add, which would otherwise come back here for the parents of this
      // directory. It is set again before the result is looked at, so an error cannot leave it
      // off.
      p->ensureParents = 0;
      if (queryKind == QRY_KIND_BACKUP)
        rc = txnAddBackupObject(p, TXN_OBJ_DIR, dir, &rec);
      else
        rc = txnAddArchiveObject(p, TXN_OBJ_ARCHDIR, dir, &rec, description);
      p->ensureParents = 1;
      TMSG(TR_DIROPS, 20277);
      if (rc != 0) return out(rc);
      // The add may have abandoned the trees (a new transaction began).
      t = p->pendingTrees;
      while (t && t->fsID != spec->fsID) t = t->next;
      if (!t) {
        out(0);
        // Starts again with a new tree. The directory just added is looked up once more, along
        // with the rest of the path.
        return txnEnsureParents(p, session, spec, queryKind, description);
      }
    } else {
      TMSG(TR_DIROPS, 20276);
      if (queryKind == QRY_KIND_ARCHIVE && session->sessServerSupports(session, SRVCAP_ARCHIVE_UPDATE)) {
        txnLockSession(p->txnQueue, session);
        // The object id goes out in two halves, low word first: 0x100000002 is sent as 2 and 1.
        archUpdate(session, 8, 0, (uint32_t)facts.objId, (uint32_t)(facts.objId >> 32), description, 0, 0, nullptr);
        session->sessLock(session, SESS_FREELOCK);
      }
    }
    out(0);
  }
  TMSG(TR_DIROPS, 20278);
  return 0;
}

// ---- queueing ----
int txnQueue(txnProducer* p, int last) {
  if (p->pool == -1 || !p->objects) {
    int rc = txnNew(p);
    if (rc != 0) return rc;
  }
  // The entry lies in the same pool as its objects, so one release of the pool frees it all.
  auto* e = static_cast<txnEntry*>(mpAlloc(p->pool, sizeof(txnEntry)));
  if (!e) return RC_NO_MEMORY;
  std::memset(e, 0, sizeof *e);
  e->objects = p->objects;
  e->count = p->count;
  e->pool = p->pool;
  e->byteSum = p->byteSum;
  e->txnKind = p->txnKind;
  e->compressAlways = p->compressAlways;
  e->sysObjGroupCount = p->sysObjGroupCount;
  e->sysObjKinds = p->sysObjKinds;
  e->sysObjGroup = p->sysObjGroup;
  e->sysObjFileSpec = p->sysObjFileSpec;
  e->sysObjAttributes = p->sysObjAttributes;
  e->groupMax = p->groupMax;
  e->vote = 1;
  e->funcSpec = p->funcSpec;
  e->v2Archive = p->v2Archive;
  if (p->funcSpec) {
    // Counted before the insert, because the consumer may release the entry before fifoQinsert
    // returns; counted later, the spec could look finished too early.
    psMutexLock(&p->funcSpec->mutex);
    ++p->funcSpec->outstanding;
    p->funcSpec->lastQueued = last;
    psMutexUnlock(&p->funcSpec->mutex);
  }
  p->current = e;
  // Measures how long the insert takes. A long wait leaves the session idle, and the ping below
  // keeps it in use.
  timerStart(p->queueTimer, TXN_QUEUE_PING_SECONDS);
  int rc = p->txnQueue ? fifoQinsert(p->txnQueue, e) : 131;
  if (rc == 0) {
    // Cleared, not freed: pool, list and records now belong to the entry, and the consumer may
    // already be working on them.
    p->current = nullptr;
    p->pool = -1;
    p->objects = nullptr;
    p->records = 0;
    // Only tries the lock: a session held by someone else is left alone, and the producer does not
    // wait for it.
    if (timerExpired(p->queueTimer) && p->session && p->session->sessLock(p->session, SESS_TRYLOCK) == 0) {
      for (;;) {
        int prc = cuPing(p->session);
        if (prc >= 0) break;
        engRestartAdapter a{p->statusCallback, p->userData};
        if (restartSession(p->session, txnRestartStatus, &a) != 0) break;
      }
      p->session->sessLock(p->session, SESS_FREELOCK);
    }
  } else {
    // Never reached the queue: the spec does not wait for it.
    p->current = nullptr;
    if (p->funcSpec) {
      psMutexLock(&p->funcSpec->mutex);
      --p->funcSpec->outstanding;
      if (last) p->funcSpec->lastQueued = 0;
      psMutexUnlock(&p->funcSpec->mutex);
    }
  }
  // Within a spec the next transaction is of the same archive kind.
  const uint8_t v2Archive = p->v2Archive;
  int nrc = txnNew(p);
  if (!last) p->v2Archive = v2Archive;
  // An error of the insert comes before one of txnNew. After a failed insert the producer still
  // has its pool, and the callers that abandon the transaction free it.
  return rc != 0 ? rc : nrc;
}

int txnFlush(txnProducer* p) {
  TMSG(TR_TXN, 20233);
  // Directories sent so far are forgotten at a flush, so later objects ask the server about their
  // parents again.
  freePendingTrees(p);
  int rc = txnQueue(p, 0);
  if (rc != 0) {
    txnAbandon(p);
    TMSG(TR_TXN, 20234);
    fail71(p, rc);
    return rc;
  }
  resetCounts(p);
  return 0;
}

// Drops the objects not yet queued and leaves the function spec in place, so the next add can open
// a new transaction. It reports nothing; that is left to the caller.
void txnAbandon(txnProducer* p) {
  TMSG(TR_TXN, 20222);
  freePendingTrees(p);
  txnFreeObjects(p->objects, p->pool);
  p->objects = nullptr;
  p->pool = -1;
  p->records = 0;
  p->destination = nullptr;
  p->sysObjGroupCount = 0;
  p->sysObjFileSpec = nullptr;
  p->sysObjAttributes = nullptr;
  resetCounts(p);
}

int txnEndSpec(txnProducer* p, int touched) {
  // Set before the queueing, since the consumer may release the last transaction at once.
  if (p->funcSpec) p->funcSpec->touched = touched;
  if (p->pool == -1 || !p->objects) {
    int rc = txnNew(p);
    if (rc != 0) return rc;
  }
  p->extraCount = 0;
  // Queued even when empty, because the entry marked as last is how the consumer learns that the
  // spec has ended.
  int rc = txnQueue(p, 1);
  // If the insert failed and nothing else is outstanding, no release will come to free the spec.
  // Otherwise the producer just lets go of it, and a new one must be started before the next
  // objects.
  if (rc != 0 && p->funcSpec && p->funcSpec->outstanding == 0) funcSpecFree(p->funcSpec);
  p->funcSpec = nullptr;
  return rc;
}
