// One client session on the server: reads verbs, answers them, keeps the
// session's sign-on state.  It runs on its own thread over a Transport, so
// the socket server, the unit tests and the fuzz target drive the same code.
//
// A verb the session cannot accept (bad header, wrong lengths, references
// past the end, a verb out of sequence or unknown) ends this session with a
// log line; nothing it receives touches another session or the store's
// other rows.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include "config.h"
#include "objconv.h"
#include "store.h"

struct vbText;
struct DateTime;

namespace bxms {

class SrvLog;

// Transport results.
enum : int {
  TR_OK = 0, TR_CLOSED = -1, TR_TIMEOUT = -2, TR_ERROR = -3, TR_STOPPING = -4, TR_DISPLACED = -5, TR_NO_PEEK = -6
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Exactly n bytes within timeoutMs in all.
  virtual int readExact(void* buf, size_t n, int timeoutMs) = 0;
  // All n bytes, within the transport's send deadline (TR_TIMEOUT past it).
  virtual int writeAll(const void* buf, size_t n) = 0;
  // At least n bytes, in the transport's own buffer, within timeoutMs: *p
  // points at them, in place until the next call.  They stay unread until
  // consume().  TR_NO_PEEK when the transport keeps no buffer.
  // *have: the bytes there (fewer than n on a failure).
  virtual int peek(size_t n, const unsigned char** p, size_t* have, int timeoutMs) {
    (void)n, (void)p, (void)have, (void)timeoutMs;
    return TR_NO_PEEK;
  }
  virtual void consume(size_t n) { (void)n; }
  // Waits ms; false when the server is stopping meanwhile.
  virtual bool pause(int ms) = 0;
  // The session has signed on: it is no longer the first to give way when
  // the server is full.
  virtual void signedOn() {}
};

// Why a session ended.
enum SessionEnd : int {
  END_SIGNOFF = 0,   // the client signed off
  END_CLOSED,        // the client closed the connection
  END_TIMEOUT,       // idle too long
  END_PROTOCOL,      // a malformed or unexpected verb
  END_FAULT,         // a drop-after fault
  END_STOPPING,      // the server stops
  END_IO,            // a read or write failed
  END_VERB_TIMEOUT,  // a verb begun did not arrive whole in time
  END_SEND_TIMEOUT,  // the client did not take an answer in time
  END_DISPLACED,     // the server was full and a new connection took its place
};
const char* sessionEndName(int end);

// Result bytes the server puts in its answers.
enum : uint8_t {
  SO_ACCEPTED = 0,          // SignOnResp / SignOnEResp
  SO_ACCEPTED_ONCE = 19,    // client: accepted on a primary session (a restart gives up with 69)
  SO_PASSWORD_EXPIRED = 2,  // client: 52
  SO_NOT_REGISTERED = 3,    // client: 53
  SO_SECOND_REFUSED = 11,   // client: 61 (the second identity is locked)
  SO_NODE_REFUSED = 21,     // client: 71 (the node is locked)
  AU_ACCEPTED = 1,          // AuthResult / AuthResultEx
  AU_REFUSED = 2,           // client: 137
};
// Reasons of an aborted transaction (EndTxn vote 2).
enum : uint8_t {
  TXR_NOT_REGISTERED = 53,   // VerUpd for a node that is gone, OpenReg while registration is closed
  TXR_EXISTS = 19,           // OpenReg of a registered node
  TXR_PASSWORD_LENGTH = 113, // empty or longer than 64
  TXR_NO_CIPHER = 102,
  TXR_MALFORMED = 136,
  TXR_AUTH = 137,            // the old password does not match, or no right to set one
};

class Session : private ConvHost {
 public:
  Session(Store& store, const ServerConfig& cfg, Transport& io, SrvLog* log, int64_t id, std::string peer);
  ~Session();
  // Serves the session until it ends; returns a SessionEnd.
  int run();

  // What the session knows (for tests).
  const std::string& node() const { return node_; }
  bool signedOn() const { return phase_ == PH_SIGNEDON || phase_ == PH_TXN; }
  // The most the verb buffer ever held.
  size_t peakBuffer() const { return peakBuffer_; }
  // Every verb received and sent goes to this file in hex (not owned).
  void setCapture(FILE* f) { capture_ = f; }
  // For tests: the object layer's clock.
  void setClock(int64_t fixed) { clock_ = fixed; }

 private:
  enum Phase { PH_CONNECTED, PH_IDENTIFIED, PH_AUTH, PH_REFUSED, PH_SIGNEDON, PH_TXN };
  struct Verb {
    uint32_t code = 0;
    uint32_t length = 0;
    const unsigned char* data = nullptr;
  };
  struct Identity {
    std::string name;
    bool known = false;
    NodeRecord rec;
    bool sent = false;           // its block came in the handshake
    bool usable = false;         // a key the server can use
    unsigned char sessionKey[8] = {};
    unsigned char challenge[8] = {};
    unsigned char serverChallenge[8] = {};
    bool ok = false;
  };

  int recv(Verb* v);                   // a SessionEnd, or -1 for a verb
  int recvInPlace(Verb* v, int64_t idle);  // the same, read where the transport received it
  int cutShort(int r, const char* what, uint32_t have, uint32_t want);
  int readPart(size_t at, size_t n, int64_t deadlineMs);
  void growBuffer(size_t size, size_t keep);
  int takeFaults(const Verb& v);       // applies drop and delay; keeps a result fault
  int send(const unsigned char* buf, uint32_t len);
  int sendMany(const unsigned char* buf, const uint32_t* lens, size_t count);
  int writeOut(const unsigned char* buf, size_t len);
  int flushOut();  // writes the verbs gathered; kept none after a failure
  int protocol(const char* what, const Verb& v);
  int dispatch(const Verb& v);
  int onIdentify(const Verb& v);
  int onSignOn(const Verb& v);
  int onSignOnAuth(const Verb& v);
  int onSignOnAuthEx(const Verb& v);
  int onTimeQry(const Verb& v);
  int onBeginTxn(const Verb& v);
  int onTxnVerb(const Verb& v);
  int onEndTxn(const Verb& v);
  int replyPing();
  uint8_t applyVerUpd();
  uint8_t applyOpenReg();
  void authFailed(Identity& who);
  void authSucceeded(Identity& who);
  void lastAccessDate(const Identity& who, DateTime* out);
  void record(const char* state);
  bool loadIdentity(Identity* who);
  int sealFor(Identity& who, const unsigned char* block16, unsigned char answer16[16]);
  bool proofOk(Identity& who, const vbText& proof);
  ObjConv* conv();
  int onBeginTxnEnhanced(const Verb& v);
  // ConvHost
  int convSend(const unsigned char* buf, uint32_t len) override;
  int convSendMany(const unsigned char* buf, const std::vector<uint32_t>& lens) override;
  int convRecv(InVerb* v) override;
  int convProtocol(const char* what, const InVerb& v) override;
  void convTxnEnded() override;
  void captureVerb(char dir, const unsigned char* p, uint32_t len);
  void logVerb(char dir, uint32_t code, uint32_t size);
  void flushVerbLog();

  Store& store_;
  ServerConfig cfg_;
  Transport& io_;
  SrvLog* log_;
  int64_t id_;
  std::string peer_;
  Phase phase_ = PH_CONNECTED;
  std::vector<unsigned char> in_;   // the verb received
  std::vector<unsigned char> out_;  // answers are built here
  // Verbs sent but not yet written: they go out together before the session
  // waits for anything (a verb, a delay, its end) or when they grow large.
  std::vector<unsigned char> gathered_;
  // Faults taken for the verb in hand.
  int faultResult_ = -1, faultResult2_ = -1, delayMs_ = 0;
  std::vector<FaultRecord> verbFaults_;  // every fault taken for the verb
  // Sign-on state.
  std::string node_;
  int clientType_ = 0;
  bool twoIds_ = false;
  std::string secondId_;
  Identity nodeId_, secondIdentity_;
  int authVariant_ = 0;
  unsigned char sessionKey_[8] = {};
  bool bySecondId_ = false;         // authenticated through a second identity other than the node
  // An update verifier signed on with an expired password: until it has set
  // a new one, only the password update is served.
  bool renewOnly_ = false;
  // The open transaction.
  std::vector<unsigned char> pendingVerb_;
  int txnFault_ = -1;
  bool txnBad_ = false;
  int64_t lastTouch_ = 0;
  size_t peakBuffer_ = 0;
  // The object layer, made at sign-on.
  unsigned char clientCaps_[16] = {};
  std::unique_ptr<ObjConv> conv_;
  int64_t clock_ = 0;
  FILE* capture_ = nullptr;
  // The verb log, written to the store in batches and at the end.
  std::vector<VerbLogRec> verbLog_;
  size_t verbsLogged_ = 0;
};

}  // namespace bxms
