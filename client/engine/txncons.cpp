/*
 * Carries a transaction entry through one or more passes until each of its objects is committed or
 * failed, or a result ends the run. txnConSend makes an entry current and calls PrivFlush2Retry,
 * which repeats PrivFlush2 after a session restart. A pass sends objects through objectLoop,
 * exchanges votes at EndTxn, and turns the vote into new object states that the next pass reads.
 * The consumer context carries what outlasts a pass: the open-transaction flag, media-wait
 * answers, storage retries and size totals. txnRelease is a separate last step, which counts
 * entries down on their shared function spec and finishes that spec once.
 */
#include "txncons.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "bxmem.h"
#include "dcobj.h"
#include "errlog.h"
#include "fifoq.h"
#include "fioattr.h"
#include "fsreg.h"
#include "fsverbs.h"
#include "fspec.h"
#include "linklist.h"
#include "mempool.h"
#include "nlcat.h"
#include "objsend.h"
#include "optblock.h"
#include "sess.h"
#include "sessctl.h"
#include "trace.h"
#include "verbs_archive.h"
#include "verbs_backup.h"
#include "verbs_txn.h"

namespace {

// The flag is tested before the arguments are evaluated, so a disabled trace costs only the test.
// The do/while form keeps the macro one statement, which the unbraced if in objectLoop relies on.
#define TMSG(flag, ...)                                              \
  do {                                                               \
    if (TRACE_ON(flag)) traceMsg(ORVA_FILE, __LINE__, __VA_ARGS__);  \
  } while (0)

int defaultRestart(sess* s, int (*cb)(sess*, int, void*, const char*), void* ud) { return restartSession(s, cb, ud); }
int defaultFsUpdate(sess* s, uint32_t fsID, const char* fsName, uint16_t kind) {
  return fsUpdateFilespace(s, fsID, fsName, kind, nullptr);
}
int defaultImage(txnConsumer*, txnEntry*, txnObject*) { return RC_TXN_IMAGE_NOT_BUILT; }
int defaultReadLine(char* buffer, int size) { return std::fgets(buffer, size, stdin) ? 0 : -1; }
int defaultSysObjFiles(txnEntry*, uint32_t, txnSysObjVisitFn, void*) { return RC_TXN_SYSOBJ_NOT_BUILT; }
void defaultSysObjCleanup(txnEntry*, int) {}

txnConsOps defaults() {
  txnConsOps o{};
  o.restartSession = defaultRestart;
  o.checkSession = checkSession;
  o.fsUpdate = defaultFsUpdate;
  o.imageBackup = defaultImage;
  o.readLine = defaultReadLine;
  o.sysObjFiles = defaultSysObjFiles;
  o.sysObjCleanup = defaultSysObjCleanup;
  return o;
}
// One table shared by all consumers and read without a lock, so replace it only while no consumer
// is running.
txnConsOps gOps = defaults();

// The error log with a catalogue message.
#define logMsg(...) traceLogErrorMsg(ORVA_FILE, __LINE__, TR_TXN, __VA_ARGS__)

int report(txnConsumer* c, int code, txnObject* o, int32_t rc) {
  return txnReportObject(c->statusCallback, c->userData, code, o, rc);
}

// Committed objects of these kinds feed the size totals that storage() averages. A commit of
// another kind lowers storageRetries instead.
bool statsKind(uint32_t kind) {
  switch (kind) {
    case 1: case 2: case 6: case 23: case 24: case 25: case 28: case 29: return true;
    default: return false;
  }
}

void cacheFlag(txnConsumer* c, txnObject* o, bool committed) {
  if (!(o->value & TXN_VALUE_CACHE_ENTRY)) return;
  // The bit is dropped before the cache is looked at, so a second call for the same object does
  // nothing.
  o->value &= ~TXN_VALUE_CACHE_ENTRY;
  if (!c->dcObject || !o->fileSpec) return;
  const int32_t key = o->fileSpec->deltaCacheKey;
  c->dcObject->ccSetEntryFlag(c->dcObject, key, committed ? CC_FLAG_CLEAN : CC_FLAG_DIRTY);
  c->dcObject->ccSetEntryFlag(c->dcObject, key, CC_FLAG_NOT_IN_USE);
}

// An object's action from the result table.
struct pass {
  int action = 0;        // what the object at lastIndex is to do after an abort with reason 3
  int actionRc = 0;
  // Null until a send in the pass fails with a result that makes the client vote abort.
  txnObject* actionObj = nullptr;
};

}  // namespace

void txnInstallConsOps(const txnConsOps* ops) {
  // Starting from the defaults means hooks of an earlier install do not linger: a table holding
  // only readLine puts the other entries back to their defaults.
  gOps = defaults();
  if (!ops) return;
  if (ops->restartSession) gOps.restartSession = ops->restartSession;
  if (ops->checkSession) gOps.checkSession = ops->checkSession;
  if (ops->fsUpdate) gOps.fsUpdate = ops->fsUpdate;
  if (ops->imageBackup) gOps.imageBackup = ops->imageBackup;
  if (ops->readLine) gOps.readLine = ops->readLine;
  if (ops->sysObjFiles) gOps.sysObjFiles = ops->sysObjFiles;
  if (ops->sysObjCleanup) gOps.sysObjCleanup = ops->sysObjCleanup;
}

int txnResultAction(int result, int* rcOut) {
  *rcOut = result;
  if (result < 0) return TXN_ACT_FATAL;
  switch (result) {
    case 101: case 102: case 113: case 114: case 115: case 131: case 136: case 154: case 156: case 500:
      return TXN_ACT_FATAL;
    case 104: case 106: case 118: case 159: case 192: case 280: case 800: case 802: case 803:
      return TXN_ACT_FAIL;
    case 155:
      return TXN_ACT_LATER;
    case 157:
      return TXN_ACT_SEND_AGAIN;
    // An unlisted positive result is retried rather than failed. The retry limit in objectLoop is
    // what stops it from going round forever.
    default:
      return TXN_ACT_LATER;
  }
}

// ---- context ----
txnConsumer* txnConCreate(sess* session, engStatusCallback callback, void* tasklet, int spare, dcObject* dc) {
  (void)spare;
  auto* c = static_cast<txnConsumer*>(BXM_CALLOC(1, sizeof(txnConsumer)));
  if (!c) return nullptr;
  c->session = session;
  c->statusCallback = callback;
  c->userData = tasklet;
  c->dcObject = dc;
  c->statsBlock.subCode = 17;
  // Starts high so that the first committed size below it becomes the minimum.
  c->minSize = 0x7FFFFFFF;
  optionBlock* ob = optGetCurrentOptionBlock();
  c->msgMode = ob ? ob->msgMode : 0;
  c->changingRetries = ob ? ob->maxRetries : 4;
  const bool v3 = session && session->sessServerSupports(session, SRVCAP_VERSION3);
  c->commTimeout = v3 ? session->sessGetLong(session, SA_COMMTIMEOUT) : 0;
  // When set, PrivFlush2 leaves resendAlone off after an abort, so a media wait sends objects
  // again together instead of one by one.
  c->fastSession = v3 && ob && ob->commMethod != 6 ? 1 : 0;
  c->enhancedBegin = v3 ? 1 : 0;
  // Needs the test flag set to exactly 1 as well as the server capability. Otherwise entries end
  // with an ordinary vote and none is deferred.
  c->deferVotes = TEST_FLAG_ON(TF_DEFERTXN) && TEST_FLAG_VALUE(TF_DEFERTXN) == 1 && session &&
                          session->sessServerSupports(session, SRVCAP_VERSION35)
                      ? 1
                      : 0;
  // With 908 the first media wait puts two questions to the callback; with 909 it skips the first
  // and puts only the second.
  c->mountState = ob && ob->tapePrompt ? 908 : 909;
  c->confirm = dsNewTxnConfirms(ob ? ob->compression : 0, c->commTimeout,
                                session ? (int)session->sessGetULong(session, SA_LARGEBUFFERS) : 0);
  // The dcObject is not freed on this path, so it still belongs to the caller. Only a context that
  // was handed out frees it, in txnConDestroy.
  if (!c->confirm) {
    BXM_FREE(c);
    return nullptr;
  }
  dsSetupConfirmThesholds(c->confirm);
  return c;
}

void txnConDestroy(txnConsumer* c) {
  if (!c) return;
  // The context owns the dcObject and the confirm settings. The session and any current entry are
  // left to the caller.
  if (c->dcObject) dc_FreeDcObj(c->dcObject);
  dsDestroyConfirmSettings(c->confirm);
  BXM_FREE(c);
}

// ---- one object by kind ----
namespace {

int privFlush(txnConsumer* c, txnEntry* e, txnObject* o) {
  sess* s = c->session;
  fioAttrib* a = &o->attributes.attrib;
  int rc;
  const uint32_t k = o->kind;
  if (k == 5) {
    const bool dir = (a->objType & 7) == 2;
    // Low bits 2 with 0x10 in bits 3 to 5 give type 1, and low bits 2 with anything else there
    // give type 2. So 0x12 becomes 1 and 0x0A becomes 2, while other values pass their low three
    // bits through.
    const uint8_t type = dir && (a->objType & 0x38) != 0x10 ? 2 : dir ? 1 : (uint8_t)(a->objType & 7);
    rc = cuBackDel(s, o->fileSpec, type, a->copyGroupId);
  } else if (k == 7) {
    // The 64-bit id travels as two halves, low half first: 0x0000000200000005 goes as 5, then 2.
    rc = cuArchDel(s, (uint32_t)o->objectId, (uint32_t)(o->objectId >> 32));
  } else if (k == 8) {
    rc = cuBackRebind(s, o->fileSpec, (uint8_t)(a->objType & 7), a->copyGroupId, o->classId);
  } else if (k == 21 && (a->flags & 0x300) != 0) {
    // Nothing is sent, yet the result counts as success, so the object is still marked sent and
    // takes part in the commit.
    rc = 0;
  } else if (k == 3 || (k >= 10 && k <= 20) || k == 22 || k < 1 || k > 32) {
    // Rejects 0, 3, 10 to 20, 22 and anything above 32. txnResultAction treats 131 as fatal, so
    // one such object ends the whole send.
    TRACE(TR_TXN, "PrivFlush - Invalid kind %d\n", (int)k);
    rc = 131;
  } else {
    rc = sdSendObj(s, o, c->statusCallback, c->userData, c->confirm, e->compressAlways, c->dcObject,
                   c->groupLeader, c->grouped);
  }
  TMSG(TR_TXN, 20265, rc);
  return rc;
}

// The media-wait step: the object's new state, or TXN_ACT_FATAL with *rc.
int mediaWait(txnConsumer* c, txnObject* o, int* rc) {
  // Taken before the first question sets mountAsked, so that the second question below is still
  // put during the same wait. Later objects of the same abort find mountAsked set and are not
  // asked about again.
  const bool askedBefore = c->mountAsked != 0;
  int v = c->mountState;
  if (v == 908) {
    if (askedBefore) goto again;
    v = report(c, ENG_STATUS_WAIT, o, 0);
    c->mountAsked = 1;
  }
  switch (v) {
    case 101:
      // Remembered in the context, so a later media wait on this consumer ends the same way
      // without asking.
      c->mountState = 101;
      *rc = 101;
      return TXN_ACT_FATAL;
    case 908:
    case 909:
      if (!askedBefore) {
        int answer = report(c, ENG_STATUS_WAIT, o, 1);
        c->mountAsked = 1;
        if (answer == 101) {
          *rc = 101;
          return TXN_ACT_FATAL;
        }
        if (answer != ENG_GO_ON) {
          // Not an answer the step knows: the object fails with it.
          o->status = (uint32_t)answer;
          return TXN_ACT_FAIL;
        }
      }
      c->mountState = v;
      goto again;
    case 912:
      // Also remembered: from now on each object that reaches this step fails with 159 and no
      // question is put.
      c->mountState = 912;
      o->status = 159;
      return TXN_ACT_FAIL;
    case 910:
    case 911:
      traceLogError(ORVA_FILE, __LINE__, TR_TXN, "Assertion failed: bFalse\n");
      o->status = (uint32_t)v;
      return TXN_ACT_FAIL;
    default:
      // Any other answer counts as going on, and returns the context to asking at the next abort.
      c->mountState = 908;
      goto again;
  }
again:
  o->mountWait = 2;
  return c->resendAlone ? TXN_ACT_ALONE : TXN_ACT_SEND_AGAIN;
}

// The storage step (reasons 11 and 12).
int storage(txnConsumer* c, txnObject* o, int reason, int* rc) {
  if (c->msgMode == 0) {
    o->status = (uint32_t)reason;
    return TXN_ACT_FAIL;
  }
  // The count spans entries, not just this one. It goes down only when an object outside the
  // statsKind kinds commits, so three storage aborts without such a commit make the next one
  // fatal.
  if (c->storageRetries >= 3) {
    *rc = reason;
    return TXN_ACT_FATAL;
  }
  ++c->storageRetries;
  int act;
  const uint64_t size = o->attributes.attrib.size;
  if (reason == 12) {
    act = TXN_ACT_FAIL;
  } else if (c->committedCount > 2) {
    // Compares the object with the average committed size. With 3 objects and 3,000,000 bytes
    // committed, an object of 1,000,000 bytes or more fails by itself, while a smaller one ends
    // the send.
    act = size >= c->committedBytes / c->committedCount ? TXN_ACT_FAIL : TXN_ACT_FATAL;
  } else {
    // Too few commits for an average, so a fixed size decides: 307200 bytes ends the send, 307201
    // fails just the object.
    act = size < 307201 ? TXN_ACT_FATAL : TXN_ACT_FAIL;
  }
  if (act == TXN_ACT_FAIL) {
    o->status = (uint32_t)reason;
    if (reason == 11) c->storageReason = 11;
  } else {
    *rc = reason;
  }
  return act;
}

// The abort-reason table for one object sent in the pass.
int abortAction(txnConsumer* c, txnEntry* e, txnObject* o, int reason, int* rc) {
  // The server gives one reason for the whole transaction. With several objects sent it does not
  // tell which one caused it, so many cases answer ALONE first and judge an object only once it
  // was the sole one sent.
  const unsigned n = e->sentThisPass;
  *rc = 0;
  switch (reason) {
    case 0: case 15:
      return TXN_ACT_SEND_AGAIN;
    case 4:
      if (n == 1 && (o->attributes.attrib.objType & 7) == 2 && (o->attributes.attrib.objType & 0x38) == 0x10)
        o->attributes.attrib.objType = 10;
      [[fallthrough]];
    case 2: case 8: case 10:
      if (n >= 2) return TXN_ACT_ALONE;
      o->status = (uint32_t)reason;
      return TXN_ACT_FAIL;
    case 9:
      // Reached with a single object, or when objects may not be separated; only then is the
      // callback asked about the wait.
      if (n < 2 || !c->resendAlone) return mediaWait(c, o, rc);
      return TXN_ACT_ALONE;
    case 11: case 12:
      if (n < 2 || c->grouped) return storage(c, o, reason, rc);
      return TXN_ACT_ALONE;
    case 13:
      o->extraEstimate = 1;
      return TXN_ACT_SEND_AGAIN;
    case 24:
      logMsg(20270);
      logMsg(20271);
      *rc = 24;
      return TXN_ACT_FATAL;
    case 25:
      logMsg(20267);
      logMsg(20268);
      logMsg(20269);
      *rc = 25;
      return TXN_ACT_FATAL;
    case RC_TXN_EXCEED_MAX_MP:
      *rc = RC_TXN_EXCEED_MAX_MP;
      // The one case that pairs a resend action with a result. The object stays ready to send, but
      // PrivFlush2 still ends with this code, and txnConSend does not report it as a failure.
      return TXN_ACT_SEND_AGAIN;
    case 44:
      LogMsg("Invalid subfile recognition token encountered in transaction. Resending transaction using full file "
             "backup.\n");
      o->status = 44;
      if (c->dcObject && o->fileSpec) {
        c->dcObject->ccDeleteEntries(c->dcObject, CC_DELETE_KEY, o->fileSpec->deltaCacheKey);
        o->value &= ~TXN_VALUE_CACHE_ENTRY;
      }
      return TXN_ACT_ALONE;
    case 1: case 3: case 5: case 7: case 14: case 16: case 17: case 18: case 29: case 30: case 38:
      *rc = reason;
      return TXN_ACT_FATAL;
    default:
      logMsg(TXN_MSG_UNKNOWN_REASON, reason);
      *rc = reason;
      return TXN_ACT_FATAL;
  }
}

// An action as the object's state.
void applyAction(txnObject* o, int action) {
  switch (action) {
    // States are assigned whole, which also clears TXN_ST_SENT. If that bit stayed, a later commit
    // would mark the object done without its having been sent in that pass.
    case TXN_ACT_SEND_AGAIN: o->state = TXN_ST_SEND; break;
    case TXN_ACT_LATER: o->state = TXN_ST_SEND | TXN_ST_HELD; break;
    case TXN_ACT_ALONE: o->state = TXN_ST_SEND | TXN_ST_ALONE; break;
    case TXN_ACT_FAIL: o->state = TXN_ST_FAILED; break;
    // A fatal action only takes the object out of the sent set; its other bits stay as they were.
    default: o->state &= ~TXN_ST_SENT; break;
  }
}

int beginTxn(txnConsumer* c, txnEntry* e) {
  int rc;
  if (c->enhancedBegin) {
    rc = cuBeginTxnEnhanced(c->session, e->sysObjGroupCount, e->sysObjKinds, e->v2Archive);
    // The peer group opens inside the transaction just begun. If it fails, begun stays 0 and the
    // caller gets the error.
    if (rc == 0 && c->grouped) rc = cuGroupHandler(c->session, GROUP_OPEN, GROUP_TYPE_PEER);
  } else {
    rc = cuBeginTxn(c->session);
  }
  TRACE(TR_TXN, "PrivFlush2(): cuBeginTxn(): rc=%d.\n", rc);
  if (rc == 0) {
    c->begun = 1;
    e->passBytes = 0;
  }
  return rc;
}

// The object loop over objects [start, end) of the list: 0, or a result
// that ends PrivFlush2.
int objectLoop(txnConsumer* c, txnEntry* e, LinkedList* list, unsigned start, unsigned end, pass* p) {
  unsigned i = start;
  for (; i < end; ++i) {
    LinkedNode* node = lnkGetAt(list, (int)i);
    auto* o = node ? static_cast<txnObject*>(node->data) : nullptr;
    if (!o) break;
    // PrivFlush2 uses this index after the vote to find the object whose sent report was held
    // back.
    e->lastIndex = (uint16_t)i;
    TMSG(TR_TXN, 20246);
    TRACE(TR_TXN, "retries: %d rc: %d state: 0%02o\n", (int)o->retries, (int)o->status, (unsigned)o->state);
    if (o->state & TXN_ST_SEND) {
      // An object marked alone does not join a transaction that is already open. Leaving the loop
      // gets the earlier objects voted on first, and a later pass can then open with this one.
      if ((o->state & TXN_ST_ALONE) && c->begun) break;
      if (e->sentThisPass > 0) {
        // A held object may only be the first one sent in a pass, so the pass ends in front of it.
        if (o->state & TXN_ST_HELD) break;
        // After three counted sends the object no longer follows others: it is marked held and
        // skipped, and the loop goes on with the next one.
        if (o->retries > 2) {
          o->state |= TXN_ST_HELD;
          continue;
        }
      }
      // The status is still the one from the previous pass. With changingRetries at 4, a shared
      // static object is failed here once it has changed five times.
      if (o->status == RC_SD_CHANGED) {
        if (o->serialization == SD_SER_STATIC ||
            (o->serialization == SD_SER_SHARED_STATIC && (int)o->changes > c->changingRetries))
          o->state = TXN_ST_FAILED;
      }
      // Allows five counted sends; the sixth is not made. Sends that ended with a change count in
      // changes instead.
      if (!(o->state & TXN_ST_FAILED) && o->retries > 4) o->state = TXN_ST_FAILED;
    }
    // Tested again because the checks above may have replaced the state with FAILED.
    if (o->state & TXN_ST_SEND) {
      // The transaction opens only when there is something to send, so a pass whose objects all
      // fail beforehand never reaches the server.
      if (!c->begun) {
        int rc = beginTxn(c, e);
        if (rc != 0) return rc;
      }
      int answer = report(c, ENG_STATUS_START, o, 0);
      if (answer == ENG_CANCELLED) return ENG_CANCELLED;
      o->status = (uint32_t)privFlush(c, e, o);
      o->state |= TXN_ST_SENT;
      if (o->status == RC_SD_CHANGED) {
        ++o->changes;
        // Dynamic accepts the changed copy at once and goes on as a success. Shared dynamic does
        // so only after more than changingRetries changes; until then the status stands and the
        // pass aborts.
        if (o->serialization == SD_SER_DYNAMIC) o->status = 0;
        else if (o->serialization == SD_SER_STATIC) o->state = TXN_ST_FAILED;
        else if (o->serialization == SD_SER_SHARED_DYNAMIC && (int)o->changes > c->changingRetries) o->status = 0;
      } else {
        ++o->retries;
      }
      ++e->sentThisPass;
      e->passBytes += o->bytesSent;
      const bool alone = (o->state & TXN_ST_ALONE) != 0;
      // A successful send of a lone object is not reported yet, since the vote may still turn it
      // down. PrivFlush2 reports it after EndTxn; failures are reported right away.
      if (o->status != 0 || (e->count > 1 && !alone)) {
        if (report(c, ENG_STATUS_SENT, o, (int32_t)o->status) == ENG_CANCELLED) return ENG_CANCELLED;
      }
      if (o->status != 0) {
        TMSG(TR_TXN, 20251);
        int rrc = 0;
        int action = txnResultAction((int)(int32_t)o->status, &rrc);
        if ((int32_t)o->status < 0) TMSG(TR_TXN, 20266);
        if (o->status == RC_SD_COMPRESS_GREW) o->compressObject = 0;
        if (o->status == RC_CONFIRM_REFUSED) {
          // Sent again, and never taken into this transaction's commit.
          o->state = (o->state & ~TXN_ST_SENT) | TXN_ST_SEND;
          break;
        }
        // The client votes abort itself. The action is only stored here, because object states may
        // change only after the vote exchange, when PrivFlush2 applies it.
        e->workingVote = TXN_VOTE_ABORT_;
        e->workingReason = 3;
        p->action = action;
        p->actionRc = rrc;
        p->actionObj = o;
        if (action == TXN_ACT_FATAL) return rrc;
        break;
      }
      continue;
    }
    if (o->state & TXN_ST_FAILED) {
      o->funcSpec = e->funcSpec;
      if (report(c, ENG_STATUS_FAILED, o, (int32_t)o->status) == ENG_CANCELLED) return ENG_CANCELLED;
      TMSG(TR_TXN, 20254);
      // DONE is set once the failure has been reported, so the object is neither reported nor sent
      // again, even after a session restart.
      o->state = TXN_ST_DONE;
      cacheFlag(c, o, false);
      if (e->remaining) --e->remaining;
      // With a transaction open the loop stops here so that what was already sent is voted on. The
      // increment steps past the finished object.
      if (c->begun) {
        ++i;
        break;
      }
    }
  }
  if (i < end) e->lastIndex = (uint16_t)i;
  return 0;
}

unsigned countUnfinished(LinkedList* list, unsigned n) {
  unsigned r = 0;
  for (unsigned i = 0; i < n; ++i) {
    LinkedNode* node = lnkGetAt(list, (int)i);
    auto* o = node ? static_cast<txnObject*>(node->data) : nullptr;
    if (o && o->state != TXN_ST_DONE) ++r;
  }
  return r;
}

// The records of one sub-object kind of a grouped system object.
struct groupBuild {
  txnEntry* e;
  txnObject* leader;
  LinkedList* list;
  // Kept as well as returned, since groupedSend checks it even when sysObjFiles itself answers 0.
  int rc;
};
int addGroupRecord(void* ctx, fileSpec* spec, const dirAttrRecord* attr) {
  auto* g = static_cast<groupBuild*>(ctx);
  auto* o = static_cast<txnObject*>(mpAlloc(g->e->pool, sizeof(txnObject)));
  if (!o) return g->rc = RC_NO_MEMORY;
  *o = *g->leader;
  o->fileSpec = fmCopyFileSpecToPool(g->e->pool, spec);
  if (!o->fileSpec) return g->rc = RC_NO_MEMORY;
  o->attributes = *attr;
  // The copied attribute record has just overwritten the leader's management class fields, so
  // these three are put back to keep the group under one class.
  o->attributes.attrib.mgmtClass = g->leader->attributes.attrib.mgmtClass;
  o->attributes.attrib.mgmtClassId = g->leader->attributes.attrib.mgmtClassId;
  o->attributes.attrib.copyGroupId = g->leader->attributes.attrib.copyGroupId;
  o->state = TXN_ST_SEND;
  o->retries = o->changes = 0;
  o->status = 0;
  if (!lnkAddTail(g->list, o)) return g->rc = RC_NO_MEMORY;
  return 0;
}

int groupedSend(txnConsumer* c, txnEntry* e, pass* p) {
  txnObject* leader = txnEntryObject(e, 0);
  if (!leader) return 131;
  for (int k = 0; k < 4; ++k) {
    // Up to four kinds are packed one to a byte, lowest byte first: 0x00000502 gives kind 2, then
    // 5, and the two zero bytes are skipped. All kinds share one transaction, as begun stays set
    // between loops.
    const uint32_t kind = (e->sysObjKinds >> (8 * k)) & 0xFF;
    if (!kind) continue;
    LinkedList* list = lnkCreate(nullptr);
    if (!list) return RC_NO_MEMORY;
    groupBuild g{e, leader, list, 0};
    int rc = gOps.sysObjFiles(e, kind, addGroupRecord, &g);
    if (rc == 0) rc = g.rc;
    const unsigned n = (unsigned)lnkCount(list);
    if (rc == 0) {
      // objectLoop lowers this count for each failed record, so it must match the temporary list.
      // It goes back to 1, for the leader, after the last kind.
      e->remaining = (uint16_t)n;
      rc = objectLoop(c, e, list, 0, n, p);
      // The group's records live for this pass only: a file of the group
      // that could not go makes the group fail rather than go round again.
      if (rc == 0 && p->actionObj) rc = p->actionRc ? p->actionRc : 131;
    }
    lnkDestroy(list);
    if (rc != 0 && rc != ENG_GO_ON) {
      p->actionObj = nullptr;
      return rc;
    }
  }
  // The leader did not pass through objectLoop, so it is marked sent by hand; the vote handling in
  // PrivFlush2 then treats it like any other sent object.
  leader->state = TXN_ST_SEND | TXN_ST_SENT;
  e->remaining = 1;
  return 0;
}

// The ENDTXN test hook: the vote forced to abort.
void endTxnHook(txnEntry* e) {
  // Runs after EndTxn, so it changes only how the client acts on the vote, not what the server has
  // done. A nonzero flag value is the forced reason; zero asks on the console.
  if (!TEST_FLAG_ON(TF_ENDTXN)) return;
  const long v = (long)TEST_FLAG_VALUE(TF_ENDTXN);
  if (v != 0) {
    e->vote = TXN_VOTE_ABORT_;
    e->reason = (uint8_t)v;
    return;
  }
  std::printf("\nAbort txn? (y/n):");
  std::fflush(stdout);
  char line[32] = {};
  if (gOps.readLine(line, sizeof line) != 0) return;
  if (line[0] != 'y' && line[0] != 'Y') return;
  e->vote = TXN_VOTE_ABORT_;
  std::printf("\n   abortReasonCode:");
  std::fflush(stdout);
  char r[32] = {};
  if (gOps.readLine(r, sizeof r) == 0) e->reason = (uint8_t)std::atoi(r);
}

}  // namespace

// ---- one entry ----
int PrivFlush2(txnConsumer* c) {
  txnEntry* e = c->current;
  if (!e) return ENG_GO_ON;
  // Objects already done before a session restart are not counted, so a repeated call works only
  // on the rest.
  e->remaining = (uint16_t)countUnfinished(e->objects, e->count);
  TMSG(TR_TXN, 20244, (int)e->count, (unsigned long long)e->byteSum);
  if (e->count == 0) return ENG_GO_ON;
  c->begun = 0;
  // A system object filed under its group's leader: its files (listed by
  // sub-object kind when it has kinds, else the entry's own) travel in
  // the leader's group.
  c->grouped = e->sysObjGroup || e->sysObjGroupCount ? 1 : 0;
  c->groupLeader = c->grouped ? e->sysObjFileSpec : nullptr;
  c->mountAsked = 0;
  int result = ENG_GO_ON;
  bool firstPass = true;
  // A vote-only entry gets one pass even with nothing left to send, because its vote was filled in
  // by txnConSend. The flag is cleared after that pass, so objects the vote turned down are really
  // sent in the next one.
  while (e->remaining > 0 || (e->voteOnly && firstPass)) {
    firstPass = false;
    pass p;
    e->workingVote = TXN_VOTE_COMMIT_;
    e->workingReason = 0;
    e->sentThisPass = 0;
    dsResetTxnConfirms(c->confirm);
    dsRestartConfirmTimer(c->confirm);
    TRACE(TR_CONFIRM, "PrivFlush2(): Starting txn Confirm Timer .\n");
    ClockStamp t0, t1;
    clockGetStamp(&t0);
    if (!e->voteOnly) {
      int rc;
      if (e->endMode == 2) {
        // Closing a group sends no objects: an empty transaction carries just this vote, and begun
        // is set here because beginTxn is bypassed.
        e->workingVote = TXN_VOTE_CLOSE_GROUP;
        rc = cuBeginTxnEnhanced(c->session, 0, 0, 0);
        if (rc == 0) c->begun = 1;
      } else if (c->grouped && e->sysObjGroupCount) {
        rc = groupedSend(c, e, &p);
        if (rc != 0 && rc != ENG_GO_ON) gOps.sysObjCleanup(e, 0);
      } else {
        rc = objectLoop(c, e, e->objects, 0, e->count, &p);
      }
      if (rc != 0 && rc != ENG_GO_ON) return rc;
      if (c->grouped && e->endMode != 2) {
        txnObject* leader = txnEntryObject(e, 0);
        // Goes after the members because it carries their total in passBytes: members that sent
        // 100 and 250 bytes give 350.
        rc = sdSendGroupLeader(c->session, e->sysObjFileSpec ? e->sysObjFileSpec : leader->fileSpec,
                               e->sysObjAttributes ? e->sysObjAttributes : &leader->attributes, e->passBytes);
        if (rc != 0) return rc;
      }
      if (c->begun) {
        if (e->endMode == 1) e->workingVote = TXN_VOTE_DEFER;
        // These fields work in both directions: the client's vote goes in, and the server's answer
        // is read from them afterwards.
        e->vote = e->workingVote;
        e->reason = e->workingReason;
        TRACE(TR_TXN, "PrivFlush2(): Number of CuConfirms issued this txn: %ld\n", (long)dsGetTxnConfirms(c->confirm));
        if (e->deferFlag)
          rc = cuEndTxnEnhanced(c->session, &e->vote, &e->reason, &e->deferredVote, &e->deferredReason);
        else
          rc = cuEndTxn(c->session, &e->vote, &e->reason);
        c->begun = 0;
        TRACE(TR_CONFIRM, "PrivFlush2(): cuEndTxn(): rc=%d .\n", rc);
        TRACE(TR_CONFIRM, "PrivFlush2(): Number of cuConfirms this txn: %d .\n", dsGetTxnConfirms(c->confirm));
        if (rc != 0) {
          if (TRACE_ON(TR_TXN) || TRACE_ON(TR_GENERAL)) traceMsg(ORVA_FILE, __LINE__, 20257);
          return rc;
        }
      } else {
        // No transaction was opened, so there is no server vote. The working vote is still commit,
        // and the commit loop finds no sent objects to finish.
        e->vote = e->workingVote;
        e->reason = e->workingReason;
      }
    }
    endTxnHook(e);
    clockGetStamp(&t1);
    c->statsBlock.bytes = e->passBytes;
    c->statsBlock.usec = clockDiffUsec(&t1, &t0);
    if (c->statusCallback) {
      engTimerRecord r{c->statsBlock.subCode, c->statsBlock.bytes, c->statsBlock.usec, 0};
      if (c->statusCallback(ENG_STATUS_TIMER, &r, c->userData) == ENG_CANCELLED) return ENG_CANCELLED;
    }
    // A deferred entry leaves with its objects still marked sent. txnConSend later runs it as the
    // held entry, with the vote that arrived through its partner.
    if (e->vote == TXN_VOTE_DEFERRED || e->workingVote == TXN_VOTE_CLOSE_GROUP) return ENG_GO_ON;
    txnObject* last = txnEntryObject(e, e->lastIndex);
    if (last && (last->state & TXN_ST_SENT) && (e->count == 1 || (last->state & TXN_ST_ALONE)) &&
        last->status == 0) {
      // The report held back by objectLoop is made now, with success only if the vote was commit.
      last->status = e->vote == TXN_VOTE_COMMIT_ ? 0 : RC_CONFIRM_REFUSED;
      if (report(c, ENG_STATUS_SENT, last, (int32_t)last->status) == ENG_CANCELLED) return ENG_CANCELLED;
    }
    if (e->vote == TXN_VOTE_COMMIT_) {
      if (c->grouped) gOps.sysObjCleanup(e, 1);
      for (unsigned i = 0; i < e->count; ++i) {
        txnObject* o = txnEntryObject(e, i);
        if (!o || !(o->state & TXN_ST_SENT)) continue;
        o->state = TXN_ST_DONE;
        if (e->remaining) --e->remaining;
        TMSG(TR_TXN, 20261);
        cacheFlag(c, o, true);
        if (report(c, ENG_STATUS_COMMITTED, o, 0) == ENG_CANCELLED) return ENG_CANCELLED;
        if (statsKind(o->kind)) {
          const uint64_t size = o->attributes.attrib.size;
          if (size < c->minSize) c->minSize = size;
          if (size > c->maxSize) c->maxSize = size;
          c->committedBytes += size;
          ++c->committedCount;
          c->committedCompressed += o->bytesSent;
        } else if (c->storageRetries > 0) {
          --c->storageRetries;
        }
      }
    } else if (e->vote == TXN_VOTE_ABORT_ && e->reason == 3) {
      if (c->grouped) gOps.sysObjCleanup(e, 0);
      // Only the object that caused the client's own abort gets an action, unless it has already
      // failed. The others lose just their sent bit below and go again as they were.
      if (p.actionObj && !(p.actionObj->state & TXN_ST_FAILED)) applyAction(p.actionObj, p.action);
      for (unsigned i = 0; i < e->count; ++i) {
        txnObject* o = txnEntryObject(e, i);
        if (!o || !(o->state & TXN_ST_SENT)) continue;
        o->state &= ~TXN_ST_SENT;
        cacheFlag(c, o, false);
      }
    } else if (e->vote != TXN_VOTE_ABORT_) {
      // A vote this client does not know.
      logMsg(TXN_MSG_UNKNOWN_REASON, (int)e->vote);
      result = RC_TXN_UNKNOWN_REASON;
      if (c->grouped) gOps.sysObjCleanup(e, 0);
      break;
    } else {
      // Objects are not separated on a fast session or within a group. Clearing mountAsked next
      // lets each abort put the media question afresh.
      c->resendAlone = c->fastSession || c->grouped ? 0 : 1;
      c->mountAsked = 0;
      int fatal = 0;
      for (unsigned i = 0; i < e->count; ++i) {
        txnObject* o = txnEntryObject(e, i);
        if (!o || !(o->state & TXN_ST_SENT)) continue;
        cacheFlag(c, o, false);
        int rc = 0;
        int action = abortAction(c, e, o, e->reason, &rc);
        if (action == TXN_ACT_FATAL) {
          o->state &= ~TXN_ST_SENT;
          // The first fatal result is the one returned, but the loop goes on so that the remaining
          // sent objects also get their state and cache flag settled.
          if (!fatal) fatal = rc;
          continue;
        }
        applyAction(o, action);
        if (rc == RC_TXN_EXCEED_MAX_MP && !fatal) fatal = rc;
      }
      if (c->grouped) gOps.sysObjCleanup(e, 0);
      if (fatal) {
        result = fatal;
        break;
      }
    }
    e->voteOnly = 0;
  }
  TMSG(TR_TXN, 20264);
  return result;
}

int PrivFlush2Retry(txnConsumer* c) {
  int first = 0;
  for (;;) {
    int rc = PrivFlush2(c);
    // Negative results are taken as a lost connection; anything else is final. If the restart
    // fails, the first negative result is returned, not the latest.
    if (rc >= 0) return rc;
    if (!first) first = rc;
    c->begun = 0;
    engRestartAdapter a{c->statusCallback, c->userData};
    int r = gOps.restartSession(c->session, txnRestartStatus, &a);
    if (r != 0) return first;
    // What the server committed stays committed, what was reported failed
    // stays reported: only the rest goes again.
    txnEntry* e = c->current;
    for (unsigned i = 0; e && i < e->count; ++i) {
      txnObject* o = txnEntryObject(e, i);
      if (!o || o->state == TXN_ST_DONE) continue;
      cacheFlag(c, o, false);
      // Held and alone marks are dropped, but retries and changes stay, so the limits in
      // objectLoop still count sends made before the restart.
      o->state = TXN_ST_SEND;
      o->status = 0;
    }
  }
}

void txnConSend(txnConsumer* c, txnEntry* entry, txnEntry* held) {
  if (!entry) {
    if (!held) return;
    // The end of the input: the held group is closed alone.
    held->endMode = 2;
    held->voteOnly = 0;
    // Selects the enhanced EndTxn, which can bring back the deferred vote tested below; zero there
    // means none came.
    held->deferFlag = 1;
    c->current = held;
    int rc = PrivFlush2Retry(c);
    held->result = (uint32_t)rc;
    if (rc == ENG_GO_ON) {
      if (held->deferredVote == 0) {
        held->result = RC_TXN_NO_DEFERRED;
        txnReportFailure(c->statusCallback, c->userData, c->failBlock, RC_TXN_NO_DEFERRED);
      } else {
        // Second run of the same entry: the first closed the group, and this one applies the
        // deferred vote to the entry's objects.
        held->voteOnly = 1;
        held->endMode = 0;
        held->vote = held->deferredVote;
        held->reason = held->deferredReason;
        rc = PrivFlush2Retry(c);
        held->result = (uint32_t)rc;
        if (rc != ENG_GO_ON) txnReportFailure(c->statusCallback, c->userData, c->failBlock, rc);
      }
    } else if (rc != RC_TXN_EXCEED_MAX_MP) {
      txnReportFailure(c->statusCallback, c->userData, c->failBlock, rc);
    }
    c->current = nullptr;
    return;
  }
  // With deferral on, this entry asks the server to put off its vote, and its own exchange brings
  // the vote for the held entry.
  entry->endMode = c->deferVotes ? 1 : 0;
  entry->voteOnly = 0;
  entry->deferFlag = (uint8_t)c->deferVotes;
  c->current = entry;
  int rc = PrivFlush2Retry(c);
  entry->result = (uint32_t)rc;
  // A real failure returns before the held entry is looked at, so the result of that one stays
  // unwritten.
  if (rc != ENG_GO_ON && rc != RC_TXN_EXCEED_MAX_MP) {
    txnReportFailure(c->statusCallback, c->userData, c->failBlock, rc);
    c->current = nullptr;
    return;
  }
  // An empty entry never reached the server, so it brings no vote for the
  // held one: that stays held for the next entry or the group's close.
  if (held && entry->count == 0) {
    c->current = nullptr;
    return;
  }
  if (held) {
    if (entry->deferredVote == 0) {
      held->result = RC_TXN_NO_DEFERRED;
      txnReportFailure(c->statusCallback, c->userData, c->failBlock, RC_TXN_NO_DEFERRED);
    } else {
      held->voteOnly = 1;
      held->endMode = 0;
      // The vote that came with the new entry belongs to the held one. Running it vote-only
      // commits its objects or prepares them to be sent again.
      held->vote = entry->deferredVote;
      held->reason = entry->deferredReason;
      c->current = held;
      rc = PrivFlush2Retry(c);
      held->result = (uint32_t)rc;
      if (rc != ENG_GO_ON) txnReportFailure(c->statusCallback, c->userData, c->failBlock, rc);
    }
  }
  c->current = nullptr;
}

// ---- image ----
int tlImageSend(txnConsumer* c, txnEntry* entry) {
  TRACE(TR_TXN, "=========> Entering tlImageSend()\n");
  if (!entry) return ENG_GO_ON;
  txnObject* first = txnEntryObject(entry, 0);
  if (!first) {
    txnRelease(c, entry, 0);
    return ENG_GO_ON;
  }
  int rc = gOps.imageBackup(c, entry, first);
  if (rc != 0 && rc != ENG_GO_ON) txnReportFailure(c->statusCallback, c->userData, c->failBlock, rc);
  txnRelease(c, entry, rc);
  // A failure is not returned: the callback has been told, and txnRelease has recorded it in the
  // function spec. The entry has been released on either path, so the caller must not use it
  // again.
  return 0;
}

// ---- release ----
int txnRelease(txnConsumer* c, txnEntry* entry, int result) {
  // The end token marks the end of a queue and is not an entry, so it must not be dereferenced.
  if (!entry || (void*)entry == FIFOQ_END_TOKEN) return 0;
  txnFuncSpec* f = entry->funcSpec;
  LinkedList* objects = entry->objects;
  const int pool = entry->pool;
  if (!f || f->magic != TXN_FUNCSPEC_MAGIC) {
    char text[64];
    std::snprintf(text, sizeof text, "Invalid func spec structure %p\n", (void*)f);
    LogMsg(text);
    // Without a valid spec there is no counter to lower, so only the objects are freed.
    txnFreeObjects(objects, pool);
    return 0;
  }
  psMutexLock(&f->mutex);
  --f->outstanding;
  // Only the first failure is kept. A later success does not clear it, so one failed entry is
  // enough to hold back the file space update below.
  if (result != 0 && result != ENG_GO_ON && f->firstFailure == 0) f->firstFailure = result;
  TRACE(TR_TXN, "Txn Post Processing %lx, counter is %d, rc is %d.\n", (unsigned long)(uintptr_t)entry,
        f->outstanding, result);
  // Decided under the lock, so that only one releasing thread finishes the spec. The count alone
  // is not enough: it can reach 0 while the producer still has entries to queue, hence lastQueued.
  const bool finished = f->lastQueued && f->outstanding == 0;
  psMutexUnlock(&f->mutex);
  txnFreeObjects(objects, pool);
  if (!finished) return 0;
  // The server's file space dates move only when no entry failed and the session still checks out;
  // a failed check skips the update without an error.
  if (f->firstFailure == 0 && c && c->session && f->fileSpec) {
    int rc = gOps.checkSession(c->session, 0);
    if (rc == 0) {
      if (f->incremental && f->wholeFs)
        gOps.fsUpdate(c->session, f->fileSpec->fsID, f->fileSpec->fs, FS_UPD_DATE2);
      else if (f->image)
        gOps.fsUpdate(c->session, f->fileSpec->fsID, f->fileSpec->fs, FS_UPD_IMAGE_DATE);
    }
  }
  if (c && c->statusCallback) {
    engSysObjStatus st{};
    st.phase = 8;
    // These strings point into the file spec, so the callback has to run before the spec is
    // deleted. It is called after failures too.
    st.fsPart = f->fileSpec ? f->fileSpec->fs : "";
    st.pathPart = f->fileSpec ? f->fileSpec->hl : "";
    st.namePart = f->fileSpec ? f->fileSpec->ll : "";
    st.value = (uint32_t)f->word;
    st.flag = f->touched;
    c->statusCallback(ENG_STATUS_SYSOBJ, &st, c->userData);
  }
  fmDeleteFileSpec(f->fileSpec);
  TRACE(TR_TXN, "Txn Post Processing deleting info Mutex.\n");
  psMutexDestroy(&f->mutex);
  f->magic = 0;
  BXM_FREE(f);
  return 0;
}
