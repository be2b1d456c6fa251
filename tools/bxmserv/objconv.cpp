// The object conversation: dispatch and transactions.
#include <atomic>
#include "objconv.h"
#include <cstring>
#include <ctime>
#include "session.h"
#include "srvlog.h"
#include "verbs_archive.h"
#include "verbs_backup.h"
#include "verbs_auth.h"
#include "verbs_fs.h"
#include "verbs_objset.h"
#include "verbs_objdata.h"
#include "verbs_opt.h"
#include "verbs_query.h"
#include "verbs_restore.h"
#include "verbs_rtrv.h"
#include "verbs_sched.h"
#include "verbs_txn.h"

namespace bxms {

// Turns a session's verbs into staged operations and applies them to the store when the
// transaction ends. onOutside and onTxnVerb dispatch by verb code; the insert, name, archive and
// file space handlers append to ops_, and data verbs fill the stream of the insert before them. A
// failure on the way only marks the transaction through abortTxn, and the client learns of it from
// the answer to its EndTxn. There onEndTxn settles a transaction deferred earlier, then defers,
// applies or aborts the present one. dropWork and dropHeld give back files, busy marks and the
// mount point.
#define CLOG(...) \
  do { if (log_) log_->line(__VA_ARGS__); } while (0)

namespace {
constexpr unsigned kClientCapExtendedData = 7;  // the client takes ExtendedData verbs
constexpr unsigned kServerCapExtendedData = 5;
}  // namespace

ObjConv::ObjConv(Store& store, const ServerConfig& cfg, SrvLog* log, int64_t sessionId, ConvHost& host)
    : store_(store), cfg_(cfg), log_(log), id_(sessionId), host_(host) {}

ObjConv::~ObjConv() { sessionEnded(); }

void ObjConv::signedOn(const std::string& node, int clientType, const unsigned char clientCaps[16]) {
  node_ = node;
  clientType_ = clientType;
  // Both sides must offer it; the same ability is bit 7 in the client's set and bit 5 in the
  // server's.
  largeBuffers_ = vbCapTest(clientCaps, kClientCapExtendedData) && vbCapTest(cfg_.caps, kServerCapExtendedData);
  // A node that cannot be read gets an empty record, not whatever a failed read left behind.
  if (store_.getNode(node, &nodeRec_) != ST_OK) nodeRec_ = NodeRecord{};
  // The record is kept for the node's rights and limits; the key is wiped from this copy.
  std::memset(nodeRec_.key, 0, sizeof nodeRec_.key);
}

// A fixed time wins over the offset. With nowFixed 0 and nowOffset 3600 the result is one hour
// ahead of now(), while transactions are still applied with now() itself.
int64_t ObjConv::schedNow() const {
  if (cfg_.nowFixed) return cfg_.nowFixed;
  return now() + cfg_.nowOffset;
}

// The first record of the kind counts; null means that no such fault is set.
const FaultRecord* ObjConv::fault(int kind) const {
  for (const FaultRecord& f : faults_)
    if (f.kind == kind) return &f;
  return nullptr;
}

bool ObjConv::answersFault(uint32_t code) {
  switch (code) {
    case VB_Confirm:
    case VB_CSStartOp:
    case VB_CSResults:
    case VB_ObjRtrv:
    case VB_NoQueryRestore:
    case VB_ObjNoQryRestore:
      return true;
  }
  return false;
}

// A nonzero clock_ stands in for the system time.
int64_t ObjConv::now() const { return clock_ ? clock_ : (int64_t)time(nullptr); }

// Converts a copy in place, so the text keeps its length in bytes.
std::string ObjConv::toServer(const std::string& local) const {
  std::string s = local;
  cuConvertToServerCP(cfg_.codePage, s.data(), s.size());
  return s;
}

// The buffer is shared and only grows here. The next call may move it, and the next answer
// overwrites it, so an answer must be sent before another one is built.
unsigned char* ObjConv::outBuf(size_t need) {
  if (out_.size() < need) out_.resize(need);
  return out_.data();
}

int ObjConv::send(const unsigned char* buf, uint32_t len) { return host_.convSend(buf, len); }

// The short form has no place for the deferred vote and reason, so they are dropped unless
// enhanced is set. An answer that cannot be built yields END_PROTOCOL.
int ObjConv::sendEndTxn(uint8_t vote, uint8_t reason, bool enhanced, uint8_t deferredVote, uint8_t deferredReason) {
  unsigned char* b = outBuf(64);
  uint32_t len = 0;
  int rc;
  if (enhanced) {
    vbEndTxnEnhanced e{vote, reason, deferredVote, deferredReason};
    rc = vbBuildEndTxnEnhanced(b, 64, &e, &len);
  } else {
    vbEndTxn e{vote, reason};
    rc = vbBuildEndTxn(b, 64, &e, &len);
  }
  if (rc != 0) return END_PROTOCOL;
  return send(b, len);
}

// The end of an answer list: EndTxn 1/0 after answers, 2/2 when nothing
// matched.  It ends the client's transaction.
int ObjConv::endList(bool any, bool inTxn) {
  if (inTxn) {
    // Staged work is discarded here, not committed, even when the answer to the query carries the
    // commit vote.
    if (hasWork()) {
      CLOG("session %lld: work staged before a query is dropped", (long long)id_);
      dropWork();
    }
    inTxn_ = false;
    host_.convTxnEnded();
  }
  return sendEndTxn(any ? TXN_VOTE_COMMIT : TXN_VOTE_ABORT, any ? 0 : RC_ABORT_NO_MATCH);
}

bool ObjConv::servesOutside(uint32_t code) {
  switch (code) {
    case VB_EventLog:
    case VB_CSQryPending:
    case VB_CSStartOp:
    case VB_CSResults:
    case VB_CSQrySchedules:
    case VB_NoQueryRestore:
    case VB_ObjNoQryRestore:
    case VB_ObjRtrv:
    case VB_RestoreQry:
    case VB_Confirm:
    case VB_BackQry:
    case VB_BackQryEnhanced3:
    case VB_BackActiveQry:
    case VB_ArchQry:
    case VB_PITReconQry:
    case VB_FSQry:
    case VB_AuthQry:
    case VB_ObjectSetQuery:
    case VB_OptQry:
    case VB_PSQry:
      return true;
  }
  return false;
}

bool ObjConv::servesInTxn(uint32_t code) {
  switch (code) {
    case VB_BackIns:
    case VB_BackInsEnhanced:
    case VB_ArchIns:
    case VB_Data:
    case VB_ExtendedData:
    case VB_BackUpd:
    case VB_BackDel:
    case VB_BackRename:
    case VB_BackRebind:
    case VB_ArchDel:
    case VB_ArchUpd:
    case VB_GroupHandler:
    case VB_FSAdd:
    case VB_FSUpd:
    case VB_FSDel:
    case VB_CancelRestore:
    case VB_AuthDef:
    case VB_AuthDel:
      return true;
  }
  // What is served outside is served here too, except the three verbs that have a case only in
  // onOutside; onTxnVerb would report them as not served.
  return servesOutside(code) && code != VB_CSQryPending && code != VB_CSStartOp && code != VB_CSResults;
}

// Confirm also arrives here from onTxnVerb. Its case returns on every path, so the two dispatchers
// cannot call each other in a circle.
int ObjConv::onOutside(const InVerb& v) {
  switch (v.code) {
    case VB_EventLog: return onEventLog(v);
    case VB_CSQryPending: return onCSQryPending(v);
    case VB_CSStartOp: return onCSStartOp(v, false);
    case VB_CSResults: return onCSStartOp(v, true);
    case VB_Confirm: {
      if (vbReadConfirm(v.data, v.length) != 0) return host_.convProtocol("malformed", v);
      unsigned char* b = outBuf(16);
      uint32_t len = 0;
      // A result fault is the answer byte (anything but 1 refuses).
      const FaultRecord* f = fault(FAULT_RESULT);
      vbBuildConfirmResp(b, 16, f ? (uint8_t)f->value : CONFIRM_YES, &len);
      return send(b, len);
    }
  }
  return onTxnVerb(v);
}

// A group opened in a transaction marks its objects (the members and the
// leader that closes it) with a value of its own, so that a query for the
// leader's members finds them.
uint64_t ObjConv::freshGroupId() {
  // One counter serves the sessions of the whole process, so groups opened by two of them in the
  // same second differ.
  static std::atomic<uint64_t> counter{0};
  // Bit 63 is set, the seconds start at bit 20 and the counter fills the low 20 bits: at second
  // 1000 with the counter at 5 the value is 2^63 + 1,048,576,005. Within one second the values
  // repeat after 1,048,576 groups.
  return (1ull << 63) | ((uint64_t)now() << 20) | (counter.fetch_add(1) & 0xFFFFF);
}

// Leftovers of an earlier transaction go first; a deferred one stays, since dropWork does not
// touch heldOps_. The group value marks the inserts until a GroupHandler opens a group.
void ObjConv::beginTxn(uint64_t groupValue) {
  dropWork();
  inTxn_ = true;
  groupValue_ = groupValue;
}

int ObjConv::onTxnVerb(const InVerb& v) {
  // Taken before the dispatch, so the query handlers get the state as it was when the verb
  // arrived; endList uses it to close the transaction.
  const bool inTxn = inTxn_;
  switch (v.code) {
    case VB_BackIns:
    case VB_BackInsEnhanced:
    case VB_ArchIns: return onInsert(v);
    case VB_Data:
    case VB_ExtendedData: return onData(v);
    case VB_BackUpd:
    case VB_BackDel:
    case VB_BackRename:
    case VB_BackRebind: return onNameOp(v);
    case VB_ArchDel:
    case VB_ArchUpd: return onArchOp(v);
    case VB_FSAdd:
    case VB_FSUpd:
    case VB_FSDel: return onFsOp(v);
    case VB_GroupHandler: {
      vbGroupHandler g;
      // No answer is sent in either case. A new group value applies to the inserts that follow,
      // not to those already staged.
      if (vbReadGroupHandler(v.data, v.length, &g) != 0) abortTxn(TXR_BAD_CONTENT, "malformed GroupHandler");
      else if (g.action == GROUP_OPEN) groupValue_ = freshGroupId();
      return kConvMore;
    }
    case VB_EventLog: return onEventLog(v);
    case VB_Confirm: return onOutside(v);
    case VB_CancelRestore: return onCancelRestore(v, inTxn);
    case VB_BackQry:
    case VB_BackQryEnhanced3: return onBackQry(v, inTxn);
    case VB_BackActiveQry: return onActiveQry(v, inTxn);
    case VB_ArchQry: return onArchQry(v, inTxn);
    case VB_PITReconQry: return onPITQry(v, inTxn);
    case VB_FSQry: return onFSQry(v, inTxn);
    case VB_ObjectSetQuery: return onObjectSetQuery(v, inTxn);
    case VB_AuthQry: return onAuthQry(v, inTxn);
    case VB_AuthDef:
    case VB_AuthDel: return onAuthOp(v);
    case VB_OptQry: return onOptQry(v, inTxn);
    case VB_PSQry: return onPSQry(v, inTxn);
    case VB_CSQrySchedules: return onCSQrySchedules(v, inTxn);
    case VB_RestoreQry: return onRestoreQry(v, inTxn);
    case VB_ObjRtrv: return onObjRtrv(v, inTxn);
    case VB_NoQueryRestore: return onNoQueryRestore(v, inTxn);
    case VB_ObjNoQryRestore: return onObjNoQryRestore(v, inTxn);
  }
  return host_.convProtocol("verb not served", v);
}

// ---- the transaction's contents ----

void ObjConv::abortTxn(uint8_t reason, const std::string& why) {
  // The first cause is the one logged and answered; later ones change neither the reason nor the
  // text. Operations staged so far stay in ops_, with their files, until dropWork.
  if (!bad_) CLOG("session %lld: transaction aborted: %s", (long long)id_, why.c_str());
  bad_ = true;
  if (!badReason_) badReason_ = reason;
  if (badWhy_.empty()) badWhy_ = why;
  writer_.reset();
  current_ = -1;
}

// Closes the stream of the current insert. The handlers that stage the next operation call it
// first, and onEndTxn calls it for the last one, as only then is it known that no more data
// follows. An insert without data has no writer and is left as it is.
void ObjConv::finishData() {
  if (current_ >= 0 && writer_) {
    TxnOp& op = ops_[(size_t)current_];
    std::string why;
    DataHash later;
    // A stream still in memory has its hash taken here; one in a file leaves it pending in hashes_
    // for takeHashes.
    if (writer_->finishLater(&later, &op.obj.dataSize, &why) != 0 ||
        (writer_->inMemory() && later.take(&op.obj.dataHash, &why) != 0)) {
      writer_.reset();
      current_ = -1;
      abortTxn(TXR_NO_DATA_ROOM, why);
      return;
    }
    // Filed by index, not by pointer, because ops_ may move its elements as it grows.
    if (!writer_->inMemory()) hashes_.emplace_back((size_t)current_, std::move(later));
    // Small streams stay in memory for the store's row, up to a bound per
    // transaction; past it they go to files like large ones.
    if (cfg_.dataRows && writer_->inMemory() && inlineHeld_ + op.obj.dataSize <= kTxnInlineMax) {
      op.dataBytes = writer_->takeBytes();
      op.inlineData = true;
      inlineHeld_ += op.obj.dataSize;
    } else {
      // From here on the operation carries the file's path, by which dropWork or dropHeld removes
      // it if the work is given up.
      op.tempPath = writer_->release();
      if (op.tempPath.empty()) {
        writer_.reset();
        current_ = -1;
        abortTxn(TXR_NO_DATA_ROOM, "cannot write a temporary data file");
        return;
      }
    }
  }
  writer_.reset();
  current_ = -1;
}

// The streams' hashes, wanted from now on.
void ObjConv::takeHashes() {
  // Must run before ops_ is applied or moved to heldOps_, since the indexes refer to ops_. Once
  // the transaction is bad the remaining hashes are discarded without being taken.
  for (auto& [i, h] : hashes_) {
    std::string why;
    if (!bad_ && h.take(&ops_[i].obj.dataHash, &why) != 0) abortTxn(TXR_NO_DATA_ROOM, why);
  }
  hashes_.clear();
}

// Returns to the state of an empty transaction, after a commit as well as after an abort. inTxn_
// and groupValue_ are left to the callers.
void ObjConv::dropWork() {
  writer_.reset();
  current_ = -1;
  hashes_.clear();
  for (TxnOp& op : ops_)
    if (!op.tempPath.empty()) std::remove(op.tempPath.c_str());
  ops_.clear();
  inlineHeld_ = 0;
  // Each entry stands for one fsBusy of +1 made by onInsert, so the counts come out even.
  for (int64_t fs : busy_) store_.fsBusy(fs, -1);
  busy_.clear();
  bad_ = false;
  badReason_ = 0;
  badWhy_.clear();
  objects_ = 0;
  // A deferred transaction still holds on to the mount point; it is then given back once that one
  // is decided or dropped.
  if (mountTaken_ && !held_) {
    store_.mountPointGive(node_);
    mountTaken_ = false;
  }
}

// A deferred transaction is decided: applied as it was kept.
void ObjConv::applyHeld(uint8_t* vote, uint8_t* reason) {
  *vote = TXN_VOTE_COMMIT;
  *reason = 0;
  // An empty deferred transaction counts as committed without asking the store.
  if (!heldOps_.empty()) {
    std::string why;
    uint8_t r = 0;
    // The time passed is that of the decision, not that of the deferral.
    int rc = store_.applyTxn(node_, heldOps_, now(), &r, &why, cfg_.inserts == INSERTS_OBJECT);
    // Only ST_INVALID comes with a reason from the store; other failures are answered with
    // TXR_NO_DATA_ROOM.
    if (rc != ST_OK) {
      *vote = TXN_VOTE_ABORT;
      *reason = rc == ST_INVALID ? r : (uint8_t)TXR_NO_DATA_ROOM;
      CLOG("session %lld: deferred transaction of node '%s' aborted (reason %u): %s", (long long)id_, node_.c_str(),
           *reason, why.c_str());
    }
  }
  heldOps_.clear();
  dropHeld();
}

void ObjConv::dropHeld() {
  for (TxnOp& op : heldOps_)
    if (!op.tempPath.empty()) std::remove(op.tempPath.c_str());
  heldOps_.clear();
  for (int64_t fs : heldBusy_) store_.fsBusy(fs, -1);
  heldBusy_.clear();
  held_ = false;
  // While the present transaction has operations or an open insert, the mount point stays with it,
  // and dropWork gives it back later.
  if (mountTaken_ && ops_.empty() && current_ < 0) {
    store_.mountPointGive(node_);
    mountTaken_ = false;
  }
}

bool ObjConv::countObject() {
  if (bad_) return false;
  // With objsPerTxn at 2 the third object raises objects_ to 3 and aborts the transaction.
  // Inserts, name operations and archive operations count; file space operations do not.
  if (++objects_ > (int)cfg_.objsPerTxn) {
    abortTxn(TXR_TOO_MANY, "more than " + std::to_string(cfg_.objsPerTxn) + " objects in one transaction");
    return false;
  }
  return true;
}

// An archive copy has one answer form to fit. A backup version must fit the query answer together
// with a delta's base attributes and, when objectInserts is set, the ObjectInsNorm as well. A sum
// equal to the limit still fits.
bool answerCarries(const AnswerTexts& t) {
  if (t.copyKind == COPY_ARCHIVE) return VB_ARCHQRYRESPENH2_DATA + t.texts <= VERB_SHORT_MAX;
  if (VB_BACKQRYRESPENH3_DATA + t.texts + t.baseAttrs > VERB_SHORT_MAX) return false;
  // A restore's ObjectInsNorm: a longer fixed part, and the file space's
  // name beside the version's texts (a delta's base travels as an object
  // of its own).
  return !t.objectInserts || VB_OBJECTINSNORM_DATA + t.fsName + t.texts <= kInsertVerbMax;
}

namespace {
// A missing text and an empty one both come out empty, so handlers that must tell them apart also
// ask vbTextGiven.
std::string str(const vbText& t) { return t.ptr ? std::string(t.ptr, t.len) : std::string(); }

// Whether every answer can carry the version: a low-level name (the
// separator rule needs its first byte) and texts the answers have room for.
// Asked before the data comes; the store asks again with what only it
// knows (a delta's base, the file space's name).
bool answerable(const ObjectRec& o, bool objectInserts) {
  if (o.ll.empty()) return false;
  AnswerTexts t;
  t.copyKind = o.copyKind;
  t.texts = o.hl.size() + o.ll.size() + o.owner.size() + o.attrs.size();
  // Counted for archive copies alone, as the backup inserts fill in no description.
  if (o.copyKind == COPY_ARCHIVE) t.texts += o.description.size();
  t.objectInserts = objectInserts;
  return answerCarries(t);
}
}  // namespace

// Stages one object as the target of the data verbs that follow. The content is checked before
// anything is claimed, so a malformed insert takes neither a mount point nor a busy mark.
int ObjConv::onInsert(const InVerb& v) {
  finishData();
  if (!countObject()) return kConvMore;
  TxnOp op;
  op.kind = OP_INSERT;
  ObjectRec& o = op.obj;
  if (v.code == VB_ArchIns) {
    vbArchIns a;
    if (vbReadArchIns(v.data, v.length, &a) != 0) {
      abortTxn(TXR_BAD_CONTENT, "malformed ArchIns");
      return kConvMore;
    }
    o.copyKind = COPY_ARCHIVE;
    o.fsid = a.fsID;
    o.objType = a.objType;
    o.hl = str(a.name.hl);
    o.ll = str(a.name.ll);
    o.copyGroup = a.copyGroup;
    o.mgmtClass = a.mgmtClass;
    o.owner = str(a.owner);
    o.description = str(a.description);
    o.attrs = str(a.attr);
    // The size comes in two halves: high 1 and low 5 give 4,294,967,301. It is the client's
    // estimate; finishData records the size really received.
    o.sizeEstimate = (uint64_t)a.sizeHigh << 32 | a.sizeLow;
    o.insertKind = a.insertKind;
  } else {
    vbBackIns b;
    int rc = v.code == VB_BackIns ? vbReadBackIns(v.data, v.length, &b) : vbReadBackInsEnhanced(v.data, v.length, &b);
    if (rc != 0) {
      abortTxn(TXR_BAD_CONTENT, std::string("malformed ") + sessVerbName(v.code));
      return kConvMore;
    }
    o.copyKind = COPY_BACKUP;
    o.fsid = b.fsID;
    o.objType = b.objType;
    o.hl = str(b.name.hl);
    o.ll = str(b.name.ll);
    o.copyGroup = b.copyGroup;
    o.mgmtClass = b.mgmtClass;
    o.owner = str(b.owner);
    o.attrs = str(b.attr);
    o.sizeEstimate = (uint64_t)b.sizeHigh << 32 | b.sizeLow;
    o.insertKind = b.insertKind;
    // Copied by length, so zero bytes inside the id are kept.
    if (b.groupLeader) o.groupLeader.assign((const char*)b.groupLeader, GROUP_LEADER_ID_SIZE);
  }
  if (!answerable(o, cfg_.inserts == INSERTS_OBJECT)) {
    abortTxn(TXR_BAD_CONTENT, std::string(sessVerbName(v.code)) + " of a version no answer could carry");
    return kConvMore;
  }
  o.groupId = groupValue_;
  // One mount point serves the whole transaction, and one still held for a deferred transaction is
  // used again.
  if (!mountTaken_) {
    if (!store_.mountPointTake(node_, nodeRec_.maxMountPoints)) {
      abortTxn(TXR_MOUNT_POINTS, "node '" + node_ + "' has all its " + std::to_string(nodeRec_.maxMountPoints) +
                                     " mount points in use");
      return kConvMore;
    }
    mountTaken_ = true;
  }
  bool seen = false;
  // A file space is marked once per transaction, however many objects go into it.
  for (int64_t f : busy_) seen |= f == o.fsid;
  if (!seen) {
    store_.fsBusy(o.fsid, 1);
    busy_.push_back(o.fsid);
  }
  // o refers into op, so it must not be used after this move.
  ops_.push_back(std::move(op));
  current_ = (int)ops_.size() - 1;
  return kConvMore;
}

int ObjConv::onData(const InVerb& v) {
  // Data that still arrives after a failure is passed over, so the first cause stands.
  if (bad_) return kConvMore;
  vbText bytes;
  if (vbReadData(v.data, v.length, &bytes) != 0) {
    abortTxn(TXR_BAD_CONTENT, "malformed data verb");
    return kConvMore;
  }
  // An insert followed by a BackDel and then data ends here: finishData has reset current_, and
  // the data must not reach the earlier insert.
  if (current_ < 0) {
    abortTxn(TXR_BAD_CONTENT, "data verb without an insert before it");
    return kConvMore;
  }
  std::string why;
  // Opened at the first data verb, so an insert without data creates no writer.
  if (!writer_) {
    writer_ = std::make_unique<DataWriter>();
    if (writer_->open(store_.dataDir(), &why) != 0) {
      abortTxn(TXR_NO_DATA_ROOM, why);
      return kConvMore;
    }
  }
  if (writer_->write(bytes.ptr, bytes.len, &why) != 0) abortTxn(TXR_NO_DATA_ROOM, why);
  return kConvMore;
}

int ObjConv::onNameOp(const InVerb& v) {
  finishData();
  if (!countObject()) return kConvMore;
  TxnOp op;
  ObjectRec& o = op.obj;
  // Starts false, so a code without a case below is refused like a malformed verb.
  bool ok = false;
  switch (v.code) {
    case VB_BackUpd: {
      vbBackUpd u;
      // The assignment inside the condition is meant: ok keeps the result for the common check
      // after the switch.
      if ((ok = vbReadBackUpd(v.data, v.length, &u) == 0)) {
        op.kind = OP_BACKUPD;
        o.fsid = u.fsID;
        o.objType = u.objType;
        o.hl = str(u.name.hl);
        o.ll = str(u.name.ll);
        o.copyGroup = u.copyGroup;
        op.selector = u.selector;
        // These flags let the store tell a text that was left out from one given as empty, which
        // str alone would lose.
        op.hasOwner = vbTextGiven(u.owner);
        op.hasAttrs = vbTextGiven(u.attr);
        o.owner = str(u.owner);
        o.attrs = str(u.attr);
      }
      break;
    }
    case VB_BackDel: {
      vbBackDel d;
      if ((ok = vbReadBackDel(v.data, v.length, &d) == 0)) {
        op.kind = OP_BACKDEL;
        o.fsid = d.fsID;
        o.objType = d.objType;
        o.hl = str(d.name.hl);
        o.ll = str(d.name.ll);
        o.copyGroup = d.copyGroup;
      }
      break;
    }
    case VB_BackRename: {
      vbBackRename r;
      if ((ok = vbReadBackRename(v.data, v.length, &r) == 0)) {
        op.kind = OP_BACKRENAME;
        o.fsid = r.fsID;
        o.objType = r.objType;
        o.hl = str(r.oldName.hl);
        o.ll = str(r.oldName.ll);
        op.newHl = str(r.newName.hl);
        op.newLl = str(r.newName.ll);
        ok = !op.newLl.empty();  // the versions renamed must stay answerable
      }
      break;
    }
    case VB_BackRebind: {
      vbBackRebind r;
      if ((ok = vbReadBackRebind(v.data, v.length, &r) == 0)) {
        op.kind = OP_BACKREBIND;
        o.fsid = r.fsID;
        o.objType = r.objType;
        o.hl = str(r.name.hl);
        o.ll = str(r.name.ll);
        o.copyGroup = r.copyGroup;
        o.mgmtClass = r.newMgmtClass;
      }
      break;
    }
  }
  if (!ok) {
    abortTxn(TXR_BAD_CONTENT, std::string("malformed ") + sessVerbName(v.code));
    return kConvMore;
  }
  ops_.push_back(std::move(op));
  return kConvMore;
}

int ObjConv::onArchOp(const InVerb& v) {
  finishData();
  if (!countObject()) return kConvMore;
  TxnOp op;
  if (v.code == VB_ArchDel) {
    vbArchDel d;
    if (vbReadArchDel(v.data, v.length, &d) != 0) {
      abortTxn(TXR_BAD_CONTENT, "malformed ArchDel");
      return kConvMore;
    }
    // The right comes from the record read at sign-on; if that read failed, the empty record
    // decides.
    if (!nodeRec_.archiveDelete) {
      abortTxn(TXR_NOT_ALLOWED, "node '" + node_ + "' may not delete archive copies");
      return kConvMore;
    }
    op.kind = OP_ARCHDEL;
    // The halves are joined as unsigned before the cast: high 2 and low 7 give object
    // 8,589,934,599.
    op.obj.objid = (int64_t)((uint64_t)d.idHigh << 32 | d.idLow);
  } else {
    vbArchUpd u;
    if (vbReadArchUpd(v.data, v.length, &u) != 0) {
      abortTxn(TXR_BAD_CONTENT, "malformed ArchUpd");
      return kConvMore;
    }
    op.kind = OP_ARCHUPD;
    op.obj.objid = (int64_t)((uint64_t)u.idHigh << 32 | u.idLow);
    op.selector = u.selector;
    op.hasDesc = vbTextGiven(u.description);
    op.hasAttrs = vbTextGiven(u.attr);
    op.obj.description = str(u.description);
    op.obj.attrs = str(u.attr);
  }
  ops_.push_back(std::move(op));
  return kConvMore;
}

int ObjConv::onFsOp(const InVerb& v) {
  finishData();
  // bad_ is tested directly because this handler does not go through countObject.
  if (bad_) return kConvMore;
  TxnOp op;
  if (v.code == VB_FSAdd) {
    vbFSAdd a;
    // An FSAdd without a name is refused like a malformed one.
    if (vbReadFSAdd(v.data, v.length, &a) != 0 || a.name.len == 0) {
      abortTxn(TXR_BAD_CONTENT, "malformed FSAdd");
      return kConvMore;
    }
    op.kind = OP_FSADD;
    op.fs.name = str(a.name);
    op.fs.type = str(a.type);
    op.fs.info = str(a.info);
    op.fs.delimiter = a.delimiter;
    op.fs.codePage = a.codePage;
    op.fs.occupancy = (uint64_t)a.occupancyHigh << 32 | a.occupancyLow;
    op.fs.capacity = (uint64_t)a.capacityHigh << 32 | a.capacityLow;
  } else if (v.code == VB_FSUpd) {
    vbFSUpd u;
    if (vbReadFSUpd(v.data, v.length, &u) != 0) {
      abortTxn(TXR_BAD_CONTENT, "malformed FSUpd");
      return kConvMore;
    }
    op.kind = OP_FSUPD;
    op.fs.fsid = u.fsID;
    op.selector = u.kind;
    op.fs.name = str(u.text1);
    // Type, information and delimiter are flagged when given, and a delimiter of 0 counts as not
    // given. The sizes have no such test: hasSizes is set for every FSUpd, so zeros are passed on
    // as sizes.
    op.hasType = vbTextGiven(u.text2);
    op.fs.type = str(u.text2);
    op.hasInfo = vbTextGiven(u.info);
    op.fs.info = str(u.info);
    op.hasDelimiter = u.delimiter != 0;
    op.fs.delimiter = u.delimiter;
    op.hasSizes = true;
    op.fs.occupancy = (uint64_t)u.occupancyHigh << 32 | u.occupancyLow;
    op.fs.capacity = (uint64_t)u.capacityHigh << 32 | u.capacityLow;
  } else {
    vbFSDel d;
    if (vbReadFSDel(v.data, v.length, &d) != 0) {
      abortTxn(TXR_BAD_CONTENT, "malformed FSDel");
      return kConvMore;
    }
    if (!nodeRec_.fsDelete) {
      abortTxn(TXR_NOT_ALLOWED, "node '" + node_ + "' may not delete file spaces");
      return kConvMore;
    }
    op.kind = OP_FSDEL;
    op.fs.fsid = d.fsID;
    op.selector = d.kind;
  }
  ops_.push_back(std::move(op));
  return kConvMore;
}

// Decides the present transaction and any deferred one, and answers both in one verb. A
// faultReason above 0 forces an abort with that reason; 0 or less means no fault.
int ObjConv::onEndTxn(const InVerb& v, int faultReason) {
  uint8_t vote = 0, reason = 0;
  const bool enhanced = v.code == VB_EndTxnEnhanced;
  if (enhanced) {
    vbEndTxnEnhanced e;
    // A malformed verb returns before any state changes, so the staged work is still there
    // afterwards.
    if (vbReadEndTxnEnhanced(v.data, v.length, &e) != 0) return host_.convProtocol("malformed", v);
    vote = e.vote;
    reason = e.reason;
  } else {
    vbEndTxn e;
    if (vbReadEndTxn(v.data, v.length, &e) != 0) return host_.convProtocol("malformed", v);
    vote = e.vote;
    reason = e.reason;
  }
  inTxn_ = false;
  // The last stream and the pending hashes come first: either can still fail, and bad_ must be
  // settled before the transaction is deferred or applied.
  finishData();
  takeHashes();
  constexpr uint8_t kVoteDefer = 3, kVoteDeferred = 4, kVoteCloseGroup = 5;
  // A transaction deferred before is decided now, whatever this one's
  // vote; its outcome travels as the deferred vote and reason.
  uint8_t dVote = 0, dReason = 0;
  // Runs before the present operations are applied, so the store gets the two transactions in the
  // order they were sent. With none held, both values stay 0.
  if (held_) applyHeld(&dVote, &dReason);
  // A failed or faulted transaction is not deferred; it goes on to the abort branches below.
  if (vote == kVoteDefer && !bad_ && faultReason <= 0) {
    // This one waits for the next transaction (or the group's close).
    heldOps_ = std::move(ops_);
    // ops_ and busy_ must be empty before dropWork runs, or it would remove the held files and
    // marks. held_ must be set by then too, or the mount point would be given back.
    ops_.clear();
    heldBusy_ = std::move(busy_);
    busy_.clear();
    held_ = true;
    dropWork();
    return sendEndTxn(kVoteDeferred, 0, enhanced, dVote, dReason);
  }
  uint8_t outVote = TXN_VOTE_COMMIT, outReason = 0;
  // The causes are ranked: the client's own abort with its reason, then a fault, then the first
  // failure noted on the way. Vote 5 commits like the plain vote, and vote 3 gets this far only
  // when it could not be deferred. With nothing staged, the commit vote stands without asking the
  // store.
  if (vote != TXN_VOTE_COMMIT && vote != kVoteCloseGroup && vote != kVoteDefer) {
    CLOG("session %lld: the client aborted its transaction (vote %u, reason %u)", (long long)id_, vote, reason);
    outVote = TXN_VOTE_ABORT;
    outReason = reason;
  } else if (faultReason > 0) {
    CLOG("session %lld: fault: transaction aborted with reason %d", (long long)id_, faultReason);
    outVote = TXN_VOTE_ABORT;
    outReason = (uint8_t)faultReason;
  } else if (bad_) {
    outVote = TXN_VOTE_ABORT;
    outReason = badReason_;
  } else if (!ops_.empty()) {
    std::string why;
    uint8_t r = 0;
    int rc = store_.applyTxn(node_, ops_, now(), &r, &why, cfg_.inserts == INSERTS_OBJECT);
    if (rc != ST_OK) {
      outVote = TXN_VOTE_ABORT;
      outReason = rc == ST_INVALID ? r : (uint8_t)TXR_NO_DATA_ROOM;
      CLOG("session %lld: transaction of node '%s' aborted (reason %u): %s", (long long)id_, node_.c_str(), outReason,
           why.c_str());
    }
  }
  dropWork();
  // The deferred outcome goes out even when the present transaction aborted, as the two are
  // decided separately.
  return sendEndTxn(outVote, outReason, enhanced, dVote, dReason);
}

// The destructor runs this too; after an earlier call it finds nothing left to drop and restoreId_
// at 0.
void ObjConv::sessionEnded() {
  // A deferred transaction never decided keeps nothing.
  dropHeld();
  dropWork();
  if (restoreId_) {
    store_.restoreDetach(restoreId_);
    CLOG("session %lld: restore %lld broken off: it stays restartable", (long long)id_, (long long)restoreId_);
    restoreId_ = 0;
  }
}

}  // namespace bxms
