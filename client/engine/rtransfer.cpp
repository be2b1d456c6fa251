// The restore transfer and DELETE ARCHIVE.
#include "rtransfer.h"
#include <algorithm>
#include <cstring>
#include <vector>
#include "bxmem.h"
#include "byteorder.h"
#include "fioattr.h"
#include "fspec.h"
#include "hashtbl.h"
#include "nlcat.h"
#include "optblock.h"
#include "rc.h"
#include "rcdata.h"
#include "rlink.h"
#include "rquery.h"
#include "sess.h"
#include "sessctl.h"
#include "trace.h"
#include "verbs.h"
#include "verbs_archive.h"
#include "verbs_objdata.h"
#include "verbs_rtrv.h"
#include "verbs_txn.h"

namespace {

// A begin and end pair that carries no object id: the data between them belongs to the entry that
// was current before.
constexpr uint32_t kMigrBeginData = 56;
constexpr uint32_t kMigrEndData = 57;
constexpr int kDataUnavailable = 14;
constexpr int kMediaNeeded = 9;
// The id both zero words stand for.
constexpr uint64_t kPlaceholderId = 0xFFFFFFFFFFFFFFFFull;

// A null session, one without the getter and one that returns no block all fall back to the
// current option block. The result may still be null, which the caller checks.
optionBlock* options(sess* s) {
  optionBlock* b = s && s->sessGetOptionBlock ? s->sessGetOptionBlock(s) : nullptr;
  return b ? b : optGetCurrentOptionBlock();
}

int objClass(const rpListEntry* e) { return e->attrib.objType & FIO_SCAN_STATE_MASK; }

// All ones in 32 or in 64 bits mean "unknown" only in version 2 attributes; in another version
// 0xFFFFFFFF is a real size of one byte under 4 GB. Batching counts an unknown size as 0 and skips
// the size check for it.
bool sizeUnknown(const fioAttrib& a) {
  return a.version == 2 && (a.size == 0xFFFFFFFFull || a.size == 0xFFFFFFFFFFFFFFFFull);
}

// Any failure to read the attributes counts as "not there", so no replace question is asked then.
bool fileExists(fileSpec* spec) {
  fioAttrib local;
  return fioGetAttrib(spec, &local, 0) == 0;
}

// The context has one status record for all objects, so it is filled for this entry right before
// the message goes out.
int statusFor(rmRestoreCtx* ctx, rpListEntry* e, int type, int rc) {
  rpFillStatusRecord(ctx, e);
  return rmStatus(ctx, type, rc);
}

// The per-transaction receive bookkeeping.
struct Recv {
  // Owned by receiveTxn, which creates and frees it; endObject leaves it alone.
  void* dp = nullptr;
  // Stays set after the object has ended, because an abort with reason 5 or a result of 159 still
  // has to mark that entry done.
  rpListEntry* cur = nullptr;
  // Owned here and freed by endObject.
  fileSpec* dest = nullptr;
  bool inObject = false;
  bool firstData = false;
  // Set by the first data verb; without it the data path gets no closing write call.
  bool dataCame = false;
  void* sfRecord = nullptr;
  int sfWhich = 2;
};

void endObject(rmRestoreCtx* ctx, Recv& r, bool drop) {
  const rpDataPath* dp = rpGetDataPath();
  // Only a destination this object opened is removed: one that failed
  // before its file was opened is someone's existing file.
  if (r.inObject && drop && dp && dp->dropDestination && (!dp->isOpen || dp->isOpen(r.dp)))
    dp->dropDestination(ctx, r.dp);
  // The status record may point at the same spec, and would be left pointing at freed memory.
  if (r.dest && ctx->statusRecord->destSpec == r.dest) ctx->statusRecord->destSpec = nullptr;
  if (r.dest) fmDeleteFileSpec(r.dest);
  r.dest = nullptr;
  r.inObject = r.firstData = r.dataCame = false;
  r.sfRecord = nullptr;
  r.sfWhich = 2;
}

void markRequests(rpListEntry** batch, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (batch[i]->request) rmMarkProcessed(batch[i]->request);
}

// Returns RST_TRY_AGAIN when the session is back. A restart result of 500 gives way to the error
// that caused the restart: first -50 and restart 500 return -50, while any other restart error is
// returned itself.
int restartAfterLoss(rmRestoreCtx* ctx, int first) {
  int rc = restartSession(ctx->session, rpSessionRestartCallback, ctx);
  if (rc == 0) return RST_TRY_AGAIN;
  return rc == 500 ? first : rc;
}

}  // namespace

// Copies the request's destination, or its source if it has none, to keep the fields the entry
// does not carry, then puts the entry's names over it. The caller owns the result, which is null
// when the spec could not be made.
fileSpec* rpEntryDestSpec(const rpListEntry* e) {
  const rmRestoreSpec* r = e->request;
  const fileSpec* base = r ? (r->destSpec ? r->destSpec : r->srcSpec) : nullptr;
  fileSpec* d = base ? fmDupFileSpec(base) : fmNewFileSpec(e->destFs, e->destHl, e->destLl);
  if (!d) return nullptr;
  if (base) {
    fmSetFs(d, e->destFs);
    fmSetHl(d, e->destHl);
    fmSetLl(d, e->destLl);
    // The entry's file space id fits only when the copy came from the source; a destination given
    // by the request keeps its own.
    if (!r->destSpec) fmSetFsID(d, e->fsID);
  }
  fmSetTsaType(d, e->tsaType);
  fmSetNameType(d, (int32_t)e->nameType);
  return d;
}

int rpSessionRestartCallback(sess*, int phase, void* context, const char* value) {
  auto* ctx = static_cast<rmRestoreCtx*>(context);
  // Phases 1 to 5 map to five messages in a row: phase 1 sends cgMsgReopen, phase 5 cgMsgReopen +
  // 4. Other phases are passed over in silence, and the answer to the message is not used.
  if (ctx && phase >= 1 && phase <= 5) {
    ctx->statusRecord->notice = value;
    rmStatus(ctx, cgMsgReopen + phase - 1, 0);
  }
  return RC_DATA_PRESENT;
}

// Turns the remembered choice, or a fresh answer, into go on, skip or stop. Only RST_WAIT_ASK and
// RST_SKIP_OBJECT lead to a new question; the other choices kept in the context hold for the
// following objects as well.
int rpMediaWait(rmRestoreCtx* ctx, const char* media) {
  int value = ctx->mediaWaitMode;
  if (value == RST_WAIT_ASK || value == RST_SKIP_OBJECT) {
    ctx->statusRecord->notice = media;
    value = rmStatus(ctx, cgMsgWait, 0);
  }
  switch (value) {
    case RC_ABORT_BY_USER:
      ctx->mediaWaitMode = RC_ABORT_BY_USER;
      return RC_ABORT_BY_USER;
    case RST_WAIT_ASK:
    case RST_WAIT_NOASK: {
      ctx->mediaWaitMode = value;
      int a = rmStatus(ctx, cgMsgWaitMsg, 0);
      // The second message can still overrule the choice: an answer other than RC_DATA_PRESENT
      // goes back to the caller as it is. The skip branch works alike.
      return a == RC_DATA_PRESENT ? RST_MOUNT_GO_ON : a;
    }
    case RST_SKIP_OBJECT:
    case RST_SKIP_MOUNT: {
      ctx->mediaWaitMode = value;
      int a = rmStatus(ctx, cgMsgFailed, 159);
      return a == RC_DATA_PRESENT ? RST_SKIP : a;
    }
    default:
      // An answer outside the known ones counts as waiting for this mount, and the question is put
      // again at the next one.
      ctx->mediaWaitMode = RST_WAIT_ASK;
      return RST_MOUNT_GO_ON;
  }
}

// Runs one transaction's answer through a loop that reads a verb, acts on its code and stops at
// EndTxn or the first nonzero rc. The caller must set *index before the call; it then follows the
// current object's place in the batch. Finished entries are marked done, which is how callers know
// what is left to request.
int rpReceiveObjects(rmRestoreCtx* ctx, rmRestoreSpec* request, void* recvState, rpListEntry** batch, uint32_t count,
                     uint32_t* index) {
  sess* s = ctx->session;
  const rpDataPath* dp = rpGetDataPath();
  const rpSubfileOps* sf = rpGetSubfileOps();
  // One buffer serves every verb, and each receive overwrites it; what must last longer, such as
  // the current id, is copied out.
  unsigned char* buf = s->sessGetVerbBuffer(s);
  Recv r;
  r.dp = recvState;
  int rc = 0;
  uint64_t curId = 0;
  bool endTxn = false;
  while (rc == 0 && !endTxn) {
    rc = s->sessRecvVerb(s, buf);
    if (rc != 0) break;
    const uint32_t code = vbGetCode(buf);
    const uint32_t len = vbGetLength(buf);
    const uint32_t hdr = vbHeaderSize(buf);
    switch (code) {
      case VB_BeginObjData: {
        vbObjDataId id;
        if (vbReadBeginObjData(buf, len, &id) != 0) {
          rc = 131;
          break;
        }
        // The same mapping is applied at the end verb, so a zero id in both still matches.
        curId = id.idHigh == 0 && id.idLow == 0 ? kPlaceholderId : Make64(id.idHigh, id.idLow);
        // Objects come in the order asked, except the two components of a
        // subfile pair, which the server may send in either order: an id
        // not found ahead is looked for among those not done before.
        uint32_t i = *index;
        while (i < count && (batch[i]->done || batch[i]->objId != curId)) i++;
        // Example with ids 10, 11, 12: if 12 comes right after 10, the index moves to 2. When 11
        // follows, nothing is found from 2 onwards, and the search from the start finds it at 1.
        if (i >= count) {
          i = 0;
          while (i < *index && (batch[i]->done || batch[i]->objId != curId)) i++;
          if (i >= *index) i = count;
        }
        if (i >= count) {
          // An id the batch does not hold: a protocol error, not an abort.
          TRACE_LOG_ERROR(TR_GENERAL, "rpReceiveObjects: object %u.%u not requested\n", id.idHigh, id.idLow);
          rc = 131;
          break;
        }
        *index = i;
        // Frees the destination of an object that was begun but never ended; false means its file
        // is not dropped.
        endObject(ctx, r, false);
        r.cur = batch[i];
        r.dest = rpEntryDestSpec(r.cur);
        if (!r.dest) {
          rc = RC_NO_MEMORY;
          break;
        }
        rpFillStatusRecord(ctx, r.cur);
        // Such an object is asked for alone; asked for alone, it comes.
        if (ctx->copyType == 0 && objClass(r.cur) == 0x10 && count > 1) {
          // The object flag is not set yet, so the cleanup after the loop drops no file. The
          // nonzero result also causes the rest of the transaction to be drained.
          rc = RST_TRY_AGAIN;
          break;
        }
        if (r.cur->isSubfile && ctx->subfileList && sf && sf->findComponent) {
          int which = 2;
          void* rec = sf->findComponent(ctx->subfileList, r.cur->objId, &which);
          // A record already handled gets no subfile treatment: the entry is then received like a
          // plain object.
          if (rec && !(sf->recordHandled && sf->recordHandled(rec))) {
            r.sfRecord = rec;
            r.sfWhich = which;
            ctx->statusRecord->subfile = 1;
          }
        }
        if (dp && dp->beginObject) dp->beginObject(r.dp, r.dest, &r.cur->attrib, r.sfRecord, r.sfWhich);
        r.firstData = r.inObject = true;
        break;
      }
      case VB_Data:
      case VB_ExtendedData:
        // Data outside an object is passed over without an error.
        if (!r.inObject) break;
        if (!dp || !dp->writeData) {
          rc = 131;
          break;
        }
        rc = dp->writeData(ctx, request, r.dp, code, buf, len, hdr, 0);
        r.firstData = false;
        r.dataCame = true;
        break;
      case VB_Confirm:
        rc = cuConfirmResp(s, 1);
        break;
      case kMigrBeginData:
        r.firstData = r.inObject = true;
        break;
      case kMigrEndData:
      case VB_EndObjData: {
        uint8_t status = 0;
        if (code == VB_EndObjData) {
          vbEndObjData e;
          if (vbReadEndObjData(buf, len, &e) != 0) {
            rc = 131;
            break;
          }
          const uint64_t id = e.idHigh == 0 && e.idLow == 0 ? kPlaceholderId : Make64(e.idHigh, e.idLow);
          // An end verb must name the object in progress, otherwise content could be closed under
          // the wrong name.
          if (!r.inObject || id != curId) {
            TRACE_LOG_ERROR(TR_GENERAL, "rpReceiveObjects: EndObjData for %u.%u, not the current object\n",
                            e.idHigh, e.idLow);
            rc = 131;
            break;
          }
          status = e.status;
        } else {
          // This verb keeps its status in the ninth byte, so a shorter one cannot be read.
          if (len < 9) {
            rc = 131;
            break;
          }
          status = buf[8];
        }
        // The begin verb without an id sets the object flag but no entry, so this end can arrive
        // with none to credit.
        if (!r.cur) {
          rc = 131;
          break;
        }
        if (r.dataCame && dp && dp->writeData) {
          // The last argument 1 tells the data path that no more content follows, so it can finish
          // what it holds before the close. RC_FINISHED is a good result here.
          int f = dp->writeData(ctx, request, r.dp, code, buf, len, hdr, 1);
          if (f != 0 && f != RC_FINISHED) {
            rc = f;
            break;
          }
        }
        if (status == OBJDATA_NO_DATA) {
          int c = dp && dp->closeDestination ? dp->closeDestination(ctx, r.dp) : 0;
          // An object estimated at 0 bytes is created as an empty file, and that result replaces
          // the one from the close. With a larger estimate the result of the close decides.
          if (fioEstimateStreamSize(&r.cur->attrib) == 0)
            c = dp && dp->createZeroLength ? dp->createZeroLength(ctx, request, r.dp) : 131;
          if (c == 0 || c == RC_DATA_PRESENT) {
            r.cur->done = 1;
            rpFillStatusRecord(ctx, r.cur);
            rmStatus(ctx, cgMsgRestored, 0);
          } else {
            rc = c;
          }
        } else if (status == OBJDATA_OK) {
          const bool original = rcWritesBesideOriginal(ctx);
          int c = dp && dp->closeDestination ? dp->closeDestination(ctx, r.dp) : 131;
          // Both 0 and RC_DATA_PRESENT mean the file was closed whole.
          if (c != 0 && c != RC_DATA_PRESENT) {
            // What was written is not the object: it is not left behind.
            if (!original && dp && dp->dropDestination) dp->dropDestination(ctx, r.dp);
            if (c == RC_FIO_FILE_TOO_LARGE) {
              // The disk filled at the close: the disk-full question decides.
              const int a = statusFor(ctx, r.cur, cgMsgDiskFull, RC_FIO_DISK_FULL);
              // Abort, disk full and try again pass through. RST_SKIP becomes 159, which marks the
              // entry done after the loop, and every other answer becomes RST_SKIP.
              c = a == RC_ABORT_BY_USER || a == RC_FIO_DISK_FULL || a == RST_TRY_AGAIN ? a
                  : a == RST_SKIP                                                      ? 159
                                                                                       : RST_SKIP;
            }
            rc = c;
            break;
          }
          r.cur->done = 1;
          if (r.sfRecord && sf && sf->componentArrived) {
            // A failure to process the component is reported, but rc stays 0 and the transaction
            // goes on.
            int p = sf->componentArrived(ctx, ctx->subfileList, r.sfRecord, r.sfWhich);
            if (p != 0) statusFor(ctx, r.cur, cgMsgFailed, p);
          }
          rpFillStatusRecord(ctx, r.cur);
          rmStatus(ctx, cgMsgRestored, 0);
        } else if (status == OBJDATA_FAILED) {
          // The server gave up on this object alone: its partial file goes, the failure is
          // reported, and rc stays 0 so the objects behind it are still received.
          if (dp && dp->dropDestination) dp->dropDestination(ctx, r.dp);
          statusFor(ctx, r.cur, cgMsgFailed, OBJDATA_FAILED);
          r.cur->done = 1;
        } else {
          rc = status;
          break;
        }
        endObject(ctx, r, false);
        break;
      }
      case VB_EndTxn: {
        vbEndTxn e;
        // Set before the verb is read, so even an unreadable EndTxn counts as the end. Otherwise
        // the code after the loop would wait for another one.
        endTxn = true;
        if (vbReadEndTxn(buf, len, &e) != 0) {
          rc = 131;
          break;
        }
        if (e.vote == 2) {
          TRACE(TR_GENERAL, "rpReceiveObjects: server aborted the transaction, reason %d\n", e.reason);
          rc = e.reason;
          // With this reason the current object is marked done, so falling back to single objects
          // does not request it again.
          if (e.reason == 5 && r.cur) r.cur->done = 1;
        } else if (r.inObject) {
          // Committed inside an object: what of it came is not the object.
          TRACE_LOG_ERROR(TR_GENERAL, "rpReceiveObjects: the transaction ended inside an object\n");
          rc = 131;
        }
        break;
      }
      default:
        TRACE_LOG_ERROR(TR_GENERAL, "rpReceiveObjects: verb %u not expected\n", code);
        rc = 131;
        break;
    }
  }
  if (rc == 159 && r.cur) r.cur->done = 1;
  endObject(ctx, r, rc != 0);
  // A transaction left open is drained to its end (not after a lost
  // connection; a missing or wrong key is not one).
  if (rc != 0 && !endTxn && (rc > 0 || rc == -1065 || rc == -1066)) {
    int w = cuWaitEndTxn(s);
    if (w != 0) rc = w;
  }
  return rc;
}

namespace {

// Requests the entries not yet done and receives them with a data path state made for this
// transaction alone. The done marks are set through the entry pointers, so the caller sees them in
// its own batch.
int receiveTxn(rmRestoreCtx* ctx, rmRestoreSpec* request, rpListEntry** batch, uint32_t count) {
  const rpDataPath* dp = rpGetDataPath();
  void* state = dp && dp->newState ? dp->newState(ctx) : nullptr;
  if (state && dp->reset) dp->reset(ctx, request, state);
  // A batch asked for again (after a lost connection) asks only for what
  // is not done yet.
  std::vector<rpListEntry*> open;
  for (uint32_t i = 0; i < count; i++)
    if (!batch[i]->done) open.push_back(batch[i]);
  // Nothing left to ask for: no transaction is begun, but the state has to be freed on this path
  // too.
  if (open.empty()) {
    if (state && dp->freeState) dp->freeState(state);
    return 0;
  }
  std::vector<cuObjId> ids;
  // The low word comes first in this structure: id 0x100000002 gives {2, 1}.
  for (rpListEntry* e : open) ids.push_back(cuObjId{(uint32_t)e->objId, (uint32_t)(e->objId >> 32)});
  sess* s = ctx->session;
  int rc = cuBeginTxn(s);
  const uint8_t selector = ctx->copyType == 0 ? 11 : 10;
  // The whole request carries one mount value, taken from its first open entry. rpRestoreOne sets
  // mountWait on a single entry, where the two agree.
  const uint8_t mount = open[0]->mountWait ? 2 : 1;
  if (rc == 0) rc = cuObjRtrv(s, ids.data(), (uint32_t)ids.size(), selector, mount);
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "ObjRtrv not sent: %d\n", rc);
  } else {
    uint32_t index = 0;
    // The index counts within the open entries, not within the caller's batch.
    rc = rpReceiveObjects(ctx, request, state, open.data(), (uint32_t)open.size(), &index);
  }
  if (state && dp->freeState) dp->freeState(state);
  return rc;
}

}  // namespace

// Answers 1 when the batch should be tried again object by object, 0 when its result is to be
// returned. So 0 is returned as success, 105 falls back, and 131, found in no list or range, falls
// back only under the TF_CONTINUERESTORE test flag.
int rpBatchResultFallsBack(int rc) {
  switch (rc) {
    case 0: case 1: case 3: case 6: case 7: case 8: case 11: case 12: case 13: case 101: case 126:
      return 0;
    case 2: case 4: case 5: case 9: case 10: case 14: case 15: case 122: case 127: case 128: case 129: case 130:
    case 137: case 143: case 150: case 164: case 165: case 166: case 274: case 645: case -250:
    case 144: case 159: case 167: case -1065:
      return 1;
    default:
      if (rc >= 105 && rc <= 112) return 1;
      if (rc >= 116 && rc <= 119) return 1;
      return TEST_FLAG_ON(TF_CONTINUERESTORE) ? 1 : 0;
  }
}

// Settles the replace question, runs a transaction for the one object and turns its result into
// what the caller should do: 0 to go on with the next object, RST_TRY_AGAIN to call again,
// anything else to stop or, if negative, to restart the session.
int rpRestoreOne(rmRestoreCtx* ctx, rmRestoreSpec* request, rpListEntry* e) {
  rmRestoreSpec* r = e->request ? e->request : request;
  fileSpec* dest = rpEntryDestSpec(e);
  if (!dest) return RC_NO_MEMORY;
  rpFillStatusRecord(ctx, e);
  const rpSubfileOps* sf = rpGetSubfileOps();
  bool decided = false;
  void* rec = nullptr;
  if (e->isSubfile && ctx->subfileList && sf && sf->findComponent) {
    int which = 2;
    rec = sf->findComponent(ctx->subfileList, e->objId, &which);
    if (rec && e->isBase) {
      // The base is of no use once its pair has failed for good or was skipped, so it is passed
      // over with 0 and never requested.
      if (sf->recordFinalFailed && sf->recordFinalFailed(rec)) {
        fmDeleteFileSpec(dest);
        return 0;
      }
      if (sf->recordSkipped && sf->recordSkipped(rec)) {
        fmDeleteFileSpec(dest);
        return 0;
      }
      // The base follows the choice made for its delta: it is written.
      decided = true;
      // A mode already chosen is kept; only an open one is set to replace.
      if (r->replaceMode == 0) r->replaceMode = 1;
    }
  }
  // A delta kept out leaves its pair's base out too.
  auto skipDelta = [&]() {
    if (rec && !e->isBase && sf->noteSkippedByUser) sf->noteSkippedByUser(rec);
  };
  const int type = rpEntryType(e);
  // Entries of other types, and a base already decided on, go ahead without a look at the
  // destination.
  if (!decided && (type == 1 || type == 4) && fileExists(dest)) {
    if (r->replace == 3) {
      // Skip all was answered (or REPLACE is no): skipped without asking.
      skipDelta();
      fmDeleteFileSpec(dest);
      return 0;
    }
    if (r->replaceMode == 0) {
      int a = rmStatus(ctx, cgMsgFileExists, 108);
      switch (a) {
        case RST_REPLACE_THIS:
          r->replaceMode = 1;
          break;
        case RST_REPLACE_ALL:
          // "All" answers go into the status record as well as the request; "this" answers leave
          // both replace fields alone.
          r->replaceMode = 1, r->replace = 2, ctx->statusRecord->replace = 2;
          break;
        case RST_SKIP_THIS:
          skipDelta();
          fmDeleteFileSpec(dest);
          return 0;
        case RST_SKIP_ALL:
          r->replaceMode = 3, r->replace = 3, ctx->statusRecord->replace = 3;
          skipDelta();
          fmDeleteFileSpec(dest);
          return 0;
        default:
          // Any other answer, such as an abort, is handed back before anything was requested.
          fmDeleteFileSpec(dest);
          return a;
      }
    }
  }
  // This spec only served the existence check; the receive loop builds its own for the object.
  fmDeleteFileSpec(dest);
  rpListEntry* one[1] = {e};
  int rc = receiveTxn(ctx, r, one, 1);
  int a;
  auto answer = [&](int type2, int code) { return statusFor(ctx, e, type2, code); };
  switch (rc) {
    // These results count as settled for this object, and the restore goes on with the next one.
    case 0: case 5: case 105: case 106: case 107: case 109: case 110: case 112: case 116: case 117: case 118:
    case 119: case 122: case 128: case 129: case 130: case 137: case 150: case 164: case 165: case 166: case 274:
    case -250:
      rc = 0;
      break;
    case 1: case 3: case 4: case 6: case 7: case 8: case 10: case 11: case 12: case 13: case 15: case 101:
    case 104: case 126: case 143: case 645:
      break;
    case kMediaNeeded:
      a = rpMediaWait(ctx, "");
      if (a == RST_MOUNT_GO_ON) {
        // The repeated request then carries mount value 2 instead of 1.
        e->mountWait = 1;
        TRACE(TR_GENERAL, "rpRestoreOne: object requested again, waiting for the mount\n");
        rc = RST_TRY_AGAIN;
      } else {
        rc = a == RST_SKIP ? 0 : a;
      }
      break;
    case kDataUnavailable:
      a = answer(cgMsgDataUnavailable, kDataUnavailable);
      if (a == RC_DATA_PRESENT) {
        e->mountWait = 0;
        // The counter lives in the context and adds up over objects. Up to RP_MAX_UNAVAILABLE of
        // them are passed over; the next one returns 14 and ends the restore.
        rc = ++ctx->unavailableCount > RP_MAX_UNAVAILABLE ? kDataUnavailable : 0;
      } else {
        rc = a;
      }
      break;
    case 2:
      a = answer(cgMsgFailed, 2);
      // RC_DATA_PRESENT does not clear the error here, unlike for 159: the 2 stands and is
      // returned. The disk-full case below works the same way.
      if (a != RC_DATA_PRESENT) rc = a;
      break;
    case 111: case 127:
      a = answer(cgMsgDiskFull, rc);
      if (a != RC_DATA_PRESENT) rc = a;
      break;
    case 108: case 144: case 159: case 167:
      a = answer(cgMsgFailed, rc);
      rc = a == RC_DATA_PRESENT ? 0 : a;
      break;
    case 180:
      a = answer(cgMsgNullSymlink, 0);
      rc = a == RC_DATA_PRESENT ? 0 : a;
      break;
    case -1066:
      a = answer(cgMsgFailed, -1066);
      rc = a == RC_DATA_PRESENT ? 0 : a;
      break;
    case -1065:
      TRACE_LOG_ERROR(TR_GENERAL, "Wrong encryption key for '%s%s'\n", e->hl, e->ll);
      nlPrintMsg(1469);
      a = answer(cgMsgFailed, 0);
      rc = a == RC_DATA_PRESENT ? 0 : a;
      break;
    default:
      if (rc < 0) break;  // a lost connection: the caller restarts
      if (TEST_FLAG_ON(TF_CONTINUERESTORE)) rc = 0;
      break;
  }
  if (ctx->session->sessFlushEvent) ctx->session->sessFlushEvent(ctx->session);
  // Both answers mean "carry on", and callers treat only 0 that way.
  if (rc == RC_DATA_PRESENT || rc == RST_SKIP) rc = 0;
  return rc;
}

// Tries the batch in one transaction and, if the result allows it, goes through the entries still
// open one at a time. Entries finished before the failure keep their done mark and are not
// requested twice.
int rpSendBatch(rmRestoreCtx* ctx, rmRestoreSpec* request, rpListEntry** batch, uint32_t count) {
  int rc = receiveTxn(ctx, request, batch, count);
  if (rc == -1066) {
    // The object without its key fails; the rest of the batch is not
    // given up with it.
    rpListEntry* e = batch[0];
    for (uint32_t i = 0; i < count; i++)
      if (!batch[i]->done) {
        e = batch[i];
        break;
      }
    int a = statusFor(ctx, e, cgMsgFailed, -1066);
    // An answer other than "go on" ends the batch here, with the remaining entries left open.
    if (a != RC_DATA_PRESENT) return a;
    e->done = 1;
  } else if (!rpBatchResultFallsBack(rc)) {
    return rc;
  }
  if (rc == -1065 || rc == 144 || rc == 159 || rc == 167) {
    for (uint32_t i = 0; i < count; i++) {
      if (batch[i]->done) continue;
      batch[i]->done = 1;
      if (rc == -1065) {
        TRACE_LOG_ERROR(TR_GENERAL, "Wrong encryption key for '%s%s'\n", batch[i]->hl, batch[i]->ll);
        nlPrintMsg(1469);
      }
      statusFor(ctx, batch[i], cgMsgFailed, rc == -1065 ? 0 : rc);
      break;
    }
  }
  // Fall back: one object at a time.
  for (uint32_t i = 0; i < count; i++) {
    rpListEntry* e = batch[i];
    if (e->done) continue;
    // Repeats the same object as long as the answer is to try again, for instance after a mount
    // was granted.
    do rc = rpRestoreOne(ctx, request, e);
    while (rc == RST_TRY_AGAIN || rc == RST_MOUNT_GO_ON);
    const uint8_t replace = batch[0]->request ? batch[0]->request->replace : 0;
    for (uint32_t j = 0; j < count; j++)
      if (batch[j]->request) {
        batch[j]->request->replace = replace;
        rmMarkProcessed(batch[j]->request);
      }
    e->done = 1;
    if (rc != 0) return rc;
  }
  return 0;
}

namespace {

// Restores one entry to a final result. A negative result restarts the session and, if that works,
// requests the same entry again; only then is the entry marked done and its request processed.
int restoreAlone(rmRestoreCtx* ctx, rmRestoreSpec* request, rpListEntry* e) {
  int rc;
  for (;;) {
    do rc = rpRestoreOne(ctx, request, e);
    while (rc == RST_TRY_AGAIN || rc == RST_MOUNT_GO_ON);
    if (rc < 0) {
      int again = restartAfterLoss(ctx, rc);
      if (again == RST_TRY_AGAIN) continue;
      rc = again;
    }
    break;
  }
  if (e->request) rmMarkProcessed(e->request);
  e->done = 1;
  return rc;
}

}  // namespace

// Thins and sorts the collected list, cuts it into batches within the object and byte limits, and
// sends each in turn until one fails. Cleanup and the finishing calls run after a failure or an
// abort too.
int rpProcessRestoreList(rmRestoreCtx* ctx, rmRestoreSpec* request) {
  // A second call while the list is being worked on, say from a status callback, is turned away
  // with 113.
  if (ctx->listBusy) return 113;
  if (ctx->listCount == 0) return 0;
  ctx->listBusy = 1;
  if (ctx->nameHash) htDestroy(ctx->nameHash);
  ctx->nameHash = nullptr;
  TRACE(TR_GENERAL, "rpProcessRestoreList: %u objects\n", (unsigned)ctx->listCount);
  rpListEntry** list = ctx->requestBuffer;
  rpFillStatusRecord(ctx, list[0]);
  int rc = rmStatus(ctx, cgMsgStart, 0);
  const rpSubfileOps* sf = rpGetSubfileOps();
  if (rc == RC_ABORT_BY_USER) {
    rc = RC_ABORT_BY_USER;
  } else {
    rc = 0;
    if (request && request->latest) {
      // The name sort comes before entries are dropped by name. It does not survive: the sorts
      // below set the order in which objects are requested.
      rpSortEntriesByName(ctx);
      rpKeepFirstPerName(ctx, 0);
      rpPairSubfileEntries(ctx);
    } else if (ctx->copyType == 1) {
      rpSortEntriesByName(ctx);
      rpKeepFirstPerName(ctx, 1);
    }
    // The first entry's type decides the sort for the whole list.
    if (list[0]->tsaType == 6) {
      rpSortDirectoryForm(ctx);
    } else {
      rpSortByRestoreOrder(ctx);
      rpSortLeadingDirs(ctx);
    }
    if (ctx->copyType == 0 && ctx->subfileList && sf && sf->count && sf->count(ctx->subfileList) > 0) {
      if (sf->setMode) sf->setMode(ctx->subfileList, 1);
      if (sf->count(ctx->subfileList) > 1 && sf->sortByOrder) sf->sortByOrder(ctx->subfileList);
    }
    if (TRACE_ON(TR_FILELISTS)) {
      for (uint32_t i = 0; i < ctx->listCount; i++) {
        const restOrder& o = list[i]->order;
        tracePrintf(ORVA_FILE, __LINE__, "%u.%u.%u.%u.%u '%s'\n", o.word[0], o.word[1], o.word[2], o.word[3],
                    o.word[4], list[i]->ll);
      }
    }
    uint16_t limit = ctx->session->sessGetUShort ? ctx->session->sessGetUShort(ctx->session, SA_OBJSPERTXN) : 1;
    // A limit of 0 would be no usable batch size; with 1 every object travels alone.
    if (limit == 0) limit = 1;
    optionBlock* opts = options(ctx->session);
    // Without a configured limit the bytes of a batch stay below 4 GB.
    const uint64_t byteLimit = opts && opts->maxTxnByteLimit ? opts->maxTxnByteLimit : 0xFFFFFFFFull;
    std::vector<rpListEntry*> batch;
    uint32_t start = 0;
    while (rc == 0 && start < ctx->listCount) {
      batch.clear();
      uint64_t total = 0;
      rpListEntry* alone = nullptr;
      uint32_t i = start;
      for (; i < ctx->listCount; i++) {
        rpListEntry* e = list[i];
        if (e->done) continue;
        // Such an object closes the batch being gathered and is restored by itself after that
        // batch has gone out.
        if (objClass(e) == 0x10) {
          alone = e;
          break;
        }
        if (!sizeUnknown(e->attrib) && !fioIsFilesizeSupported(&e->attrib)) {
          e->done = 1;
          int a = statusFor(ctx, e, cgMsgSizeExceeded, 0);
          if (a != RC_DATA_PRESENT) rc = a;
          // Leaves the gathering, not the restore: what was collected so far is sent first, and
          // the next round skips this entry by its done mark.
          break;
        }
        const uint64_t size = sizeUnknown(e->attrib) ? 0 : e->attrib.size;
        // The limits apply only to a batch that has something in it, so an object above the byte
        // limit still goes, by itself. With a limit of 100, sizes 60 and 50 make two batches, and
        // 500 makes one of its own.
        if (!batch.empty() && (total + size >= 0x100000000ull || total + size > byteLimit || batch.size() >= limit))
          break;
        total += size;
        batch.push_back(e);
      }
      if (rc != 0) break;
      // An entry sent alone is used up in this round; otherwise the entry that stopped the
      // gathering starts the next one.
      const uint32_t next = alone ? i + 1 : i;
      if (batch.size() == 1) {
        rc = restoreAlone(ctx, request, batch[0]);
      } else if (!batch.empty()) {
        for (;;) {
          do rc = rpSendBatch(ctx, request, batch.data(), (uint32_t)batch.size());
          while (rc == RST_TRY_AGAIN || rc == RST_MOUNT_GO_ON);
          if (rc < 0) {
            int again = restartAfterLoss(ctx, rc);
            // The same batch is sent again over the new session, and receiveTxn requests only the
            // entries that are still open.
            if (again == RST_TRY_AGAIN) continue;
            rc = again;
          }
          break;
        }
        markRequests(batch.data(), (uint32_t)batch.size());
      }
      if (rc == RST_TRY_AGAIN) rc = 0;
      if (rc == 0 && alone) rc = restoreAlone(ctx, request, alone);
      // Moves on by at least one entry. If the very first entry was refused for its size, next
      // equals start and the loop would make no progress by itself.
      if (rc == 0) start = std::max(next, start + 1);
    }
  }
  const rpSysObjOps* so = rpGetSysObjOps();
  if (list[0]->request && list[0]->request->sysObjCleanup && so && so->cleanup) so->cleanup(list[0]->request);
  if (ctx->subfileList && sf && sf->cleanUp) sf->cleanUp(ctx, ctx->subfileList);
  // After an abort no closing message is sent; every other outcome is reported with its rc.
  if (rc != RC_ABORT_BY_USER) rmStatus(ctx, cgMsgFinished, rc);
  ctx->listBusy = 0;
  rpFinishRestoreSpec(ctx);
  if (rc == RC_DATA_PRESENT) rc = 0;
  if (rc != 0) TRACE(TR_GENERAL, "rpProcessRestoreList: rc %d\n", rc);
  return rc;
}

namespace {

// Ends the open transaction. If that fails or the vote is not 1, each deletion is sent again in
// its own transaction, so one bad object does not hold back those before it. The first failure
// there is returned and the rest are not tried.
int endGroup(sess* s, const std::vector<rpListEntry*>& group) {
  uint8_t vote = 1, reason = 0;
  int rc = cuEndTxn(s, &vote, &reason);
  if (rc == 0 && vote == 1) return 0;
  // The group failed: each object again in a transaction of its own.
  for (rpListEntry* e : group) {
    rc = cuBeginTxn(s);
    if (rc == 0) rc = cuArchDel(s, (uint32_t)e->objId, (uint32_t)(e->objId >> 32));
    vote = 1, reason = 0;
    if (rc == 0) rc = cuEndTxn(s, &vote, &reason);
    // A refusal without a reason must not look like success, so 0 becomes 131.
    if (rc == 0 && vote != 1) rc = reason ? reason : 131;
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

// Sends the deletions in transactions of at most the session's object limit, with a status message
// ahead of each that can stop the run. With a limit of 2, five objects go as 2, 2 and 1.
int rpDeleteArchiveEntries(rmRestoreCtx* ctx, rmRestoreSpec*) {
  if (ctx->listBusy) return 113;
  if (ctx->listCount == 0) return 0;
  ctx->listBusy = 1;
  if (ctx->nameHash) htDestroy(ctx->nameHash);
  ctx->nameHash = nullptr;
  TRACE(TR_GENERAL, "rpDeleteArchiveEntries: %u objects\n", (unsigned)ctx->listCount);
  sess* s = ctx->session;
  uint16_t limit = s->sessGetUShort ? s->sessGetUShort(s, SA_OBJSPERTXN) : 1;
  if (limit == 0) limit = 1;
  std::vector<rpListEntry*> group;
  group.reserve(limit);
  int rc = cuBeginTxn(s);
  // Tells whether a transaction still has to be ended after the loop, whichever way the loop was
  // left.
  bool open = rc == 0;
  for (uint32_t i = 0; rc == 0 && i < ctx->listCount; i++) {
    rpListEntry* e = ctx->requestBuffer[i];
    if (e->done) continue;
    int a = statusFor(ctx, e, cgMsgDeleteArchive, 0);
    if (a != RC_DATA_PRESENT) {
      rc = a;
      break;
    }
    rc = cuArchDel(s, (uint32_t)e->objId, (uint32_t)(e->objId >> 32));
    if (rc != 0) break;
    group.push_back(e);
    if (group.size() >= limit) {
      // Cleared first, because endGroup ends the transaction even when it returns an error, and a
      // second end must not follow.
      open = false;
      rc = endGroup(s, group);
      group.clear();
      // No new transaction is begun behind the last entry, where it would have nothing to carry.
      if (rc == 0 && i + 1 < ctx->listCount) {
        rc = cuBeginTxn(s);
        open = rc == 0;
      }
    }
  }
  // A stop by the user or an error still ends the transaction with the deletions already sent. The
  // earlier result wins over the one from this last group.
  if (open) {
    int last = endGroup(s, group);
    if (rc == 0) rc = last;
  }
  if (rc != 0) TRACE(TR_GENERAL, "rpDeleteArchiveEntries: rc %d\n", rc);
  ctx->listBusy = 0;
  rpFinishRestoreSpec(ctx);
  return rc;
}
