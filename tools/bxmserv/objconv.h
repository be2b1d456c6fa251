// The object conversation of a signed-on session: transactions that store
// and change objects and file spaces, the queries and their answer lists,
// restores (ObjRtrv, no-query restores and the restartable ones), the
// option and policy sets, the schedule verbs and the event log.  Every
// layout comes from the client's codec.
//
// A session hands it the verbs it does not serve itself; it answers through
// its host (the session), which also reads the client's answers during a
// restore.  What a node reads and changes is its own only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "config.h"
#include "datafile.h"
#include "objrec.h"
#include "store.h"

struct vbObjAnswer;
struct vbText;

namespace bxms {

class SrvLog;

// A verb as the session received it.
struct InVerb {
  uint32_t code = 0;
  uint32_t length = 0;
  const unsigned char* data = nullptr;
};

constexpr int kConvMore = -1;

class ConvHost {
 public:
  virtual ~ConvHost() = default;
  // Sends a verb: kConvMore, or the session's end code.
  virtual int convSend(const unsigned char* buf, uint32_t len) = 0;
  // Sends verbs laid end to end (lens: each one's length) in as few writes
  // as it can: kConvMore, or the session's end code.
  virtual int convSendMany(const unsigned char* buf, const std::vector<uint32_t>& lens) {
    for (uint32_t len : lens) {
      int end = convSend(buf, len);
      if (end != kConvMore) return end;
      buf += len;
    }
    return kConvMore;
  }
  // Reads the client's next verb (faults applied): kConvMore with *v set
  // (valid until the next read), or the session's end code.
  virtual int convRecv(InVerb* v) = 0;
  // Logs a protocol violation and gives the end code for it.
  virtual int convProtocol(const char* what, const InVerb& v) = 0;
  // The server's answer list ended the client's transaction.
  virtual void convTxnEnded() = 0;
};

class ObjConv {
 public:
  ObjConv(Store& store, const ServerConfig& cfg, SrvLog* log, int64_t sessionId, ConvHost& host);
  ~ObjConv();
  ObjConv(const ObjConv&) = delete;
  ObjConv& operator=(const ObjConv&) = delete;

  void signedOn(const std::string& node, int clientType, const unsigned char clientCaps[16]);

  // Verbs served outside a transaction (EventLog, the schedule verbs,
  // no-query restores, BeginTxnEnhanced, ...).
  static bool servesOutside(uint32_t code);
  int onOutside(const InVerb& v);
  // BeginTxn or BeginTxnEnhanced opened a transaction.
  void beginTxn(uint64_t groupValue);
  uint64_t freshGroupId();
  // Verbs inside a transaction.
  static bool servesInTxn(uint32_t code);
  int onTxnVerb(const InVerb& v);
  // Whether the open transaction holds object-layer work (or a deferred
  // transaction waits to be decided).
  bool hasWork() const { return !ops_.empty() || bad_ || current_ >= 0 || held_; }
  // Verbs whose result fault goes to their own answers rather than
  // aborting the transaction around them.
  static bool answersFault(uint32_t code);
  // The client's EndTxn or EndTxnEnhanced: applies or drops the work and
  // answers.  faultReason > 0 aborts with that reason.
  int onEndTxn(const InVerb& v, int faultReason);
  // The session ends: staged data is dropped, a restore in progress stays
  // restartable.
  void sessionEnded();

  // The faults taken for the verb about to be handed over (restores, the
  // schedule verbs and Confirm read them).
  void setVerbFaults(const std::vector<FaultRecord>& f) { faults_ = f; }
  // The client's address as the connection shows it ("A:P").
  void setPeer(const std::string& peer) { peer_ = peer; }
  // For tests: the time the conversation takes as now (0: the clock).
  void setClock(int64_t fixed) { clock_ = fixed; }

 private:
  int64_t now() const;
  void abortTxn(uint8_t reason, const std::string& why);
  void finishData();
  void dropWork();
  int send(const unsigned char* buf, uint32_t len);
  unsigned char* outBuf(size_t need);
  int sendEndTxn(uint8_t vote, uint8_t reason, bool enhanced = false, uint8_t deferredVote = 0,
                 uint8_t deferredReason = 0);
  void applyHeld(uint8_t* vote, uint8_t* reason);
  void dropHeld();
  const FaultRecord* fault(int kind) const;
  int64_t schedNow() const;
  int endList(bool any, bool inTxn);
  std::string toServer(const std::string& local) const;

  // transaction contents
  int onInsert(const InVerb& v);
  int onData(const InVerb& v);
  int onNameOp(const InVerb& v);
  int onArchOp(const InVerb& v);
  int onFsOp(const InVerb& v);
  bool countObject();

  // answers
  int onBackQry(const InVerb& v, bool inTxn);
  int onActiveQry(const InVerb& v, bool inTxn);
  int onArchQry(const InVerb& v, bool inTxn);
  int onPITQry(const InVerb& v, bool inTxn);
  int onFSQry(const InVerb& v, bool inTxn);
  int onObjectSetQuery(const InVerb& v, bool inTxn);
  int onAuthQry(const InVerb& v, bool inTxn);
  // AuthDef and AuthDel, each alone in its transaction: applied as they
  // come; a refusal aborts the transaction with its reason.
  int onAuthOp(const InVerb& v);
  int onOptQry(const InVerb& v, bool inTxn);
  int onPSQry(const InVerb& v, bool inTxn);
  int onCSQryPending(const InVerb& v);
  int onCSStartOp(const InVerb& v, bool results);
  int onCSQrySchedules(const InVerb& v, bool inTxn);
  void noteContact(const std::string& addressText, const std::string& portText);
  int onEventLog(const InVerb& v);
  int onRestoreQry(const InVerb& v, bool inTxn);
  int onCancelRestore(const InVerb& v, bool inTxn);
  int onObjRtrv(const InVerb& v, bool inTxn);
  int endBatch(uint8_t vote, uint8_t reason, bool inTxn);
  int onNoQueryRestore(const InVerb& v, bool inTxn);
  int onObjNoQryRestore(const InVerb& v, bool inTxn);
  // Streams a restore's objects from rows[start]: inserts, data, groups,
  // confirms, mounts and the end verb.  recId 0: not restartable.
  int streamRestore(const std::vector<ObjectRec>& rows, size_t start, int64_t recId, bool mountPrompting,
                    const std::function<int(uint8_t)>& finish);
  // One object of a restore stream: its insert, its data (or a status
  // fault's status), EndObjData.  objType and pair: as the insert says them.
  int streamOne(const ObjectRec& o, uint8_t objType, uint64_t pair, size_t nth);
  // The insert that announces an object of a restore stream (the setting
  // `inserts`) into b (kInsertVerbMax bytes): 0, or the codec's refusal.
  int buildInsert(const ObjectRec& o, uint8_t objType, uint64_t pair, unsigned char* b, uint32_t* len);
  int sendAnswers(uint32_t code, const std::vector<ObjectRec>& rows, uint8_t stateOverride, bool inTxn);
  // The pieces of sendAnswers, for answers made one at a time: addAnswer
  // gives kConvMore or the conversation's end.
  void beginAnswers();
  int addAnswer(uint32_t code, const ObjectRec& o, uint8_t stateOverride);
  int finishAnswers(bool inTxn);
  void fillAnswer(const ObjectRec& o, vbObjAnswer* a) const;
  bool ownNode(const vbText& node) const;
  // Streams one object's stored bytes: OBJDATA_OK, OBJDATA_NO_DATA,
  // OBJDATA_FAILED; *end set when the session ended on the way.
  uint8_t streamData(const ObjectRec& o, int* end);
  int blockList(uint32_t code, const std::string& block, const std::vector<size_t>& starts, bool inTxn);

  Store& store_;
  ServerConfig cfg_;
  SrvLog* log_;
  int64_t id_;
  ConvHost& host_;
  std::string node_;
  int clientType_ = 0;
  bool largeBuffers_ = false;
  int64_t clock_ = 0;
  std::vector<unsigned char> out_;
  // Answers gathered for one write, kept between queries.
  std::vector<unsigned char> batch_;
  std::vector<uint32_t> batchLens_;
  size_t batchUsed_ = 0;
  size_t answersSent_ = 0;
  std::vector<unsigned char> io_;  // data read for a Data verb
  std::string rowBytes_;           // a small object's stream read from its row

  // the open transaction
  bool inTxn_ = false;
  bool backupSet_ = false;         // the stream in hand is a backup-set restore
  uint64_t groupValue_ = 0;
  std::vector<TxnOp> ops_;
  int current_ = -1;               // the insert whose data verbs come
  std::unique_ptr<DataWriter> writer_;
  // Hashes of the transaction's streams still being made, by op index:
  // taken at its end.
  std::vector<std::pair<size_t, DataHash>> hashes_;
  void takeHashes();
  uint64_t inlineHeld_ = 0;        // bytes of small objects the transaction holds in memory
  static constexpr uint64_t kTxnInlineMax = 32u << 20;
  bool bad_ = false;
  uint8_t badReason_ = 0;
  std::string badWhy_;
  int objects_ = 0;
  std::vector<int64_t> busy_;      // file spaces marked busy by this transaction

  int64_t restoreId_ = 0;          // the no-query restore running
  std::vector<FaultRecord> faults_;
  mutable ObjectRec baseScratch_;  // the base of the delta being answered
  int64_t restoreBytes_ = 0;       // data bytes of the restore in hand (a cut fault counts them)
  std::string peer_;
  // A transaction the client asked to defer (vote 3): decided with the next.
  bool held_ = false;
  std::vector<TxnOp> heldOps_;
  std::vector<int64_t> heldBusy_;
  // The node's limits as it signed on; a mount point while storing data.
  NodeRecord nodeRec_;
  bool mountTaken_ = false;
  // Backup-set requests (ObjNoQryRestore) until the last one.
  std::vector<std::string> setRequests_;
};

}  // namespace bxms
