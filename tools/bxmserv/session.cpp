// One client session on the server.
#include "session.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include "admin_impl.h"
#include "datafile.h"
#include "seams.h"
#include "srvlog.h"
#include "srvverbs.h"
#include "verbs.h"
#include "verbs_signon.h"
#include "verbs_txn.h"

namespace bxms {

namespace {

constexpr int kMore = -1;                      // the session goes on
constexpr int kOutRoom = 512;                  // every answer of this layer fits
constexpr size_t kInRoom = 256;                // the verb buffer to begin with
// A verb's body is read in steps that at most double what has arrived, so
// a header announcing a megabyte reserves it only as the bytes come.
constexpr size_t kFirstStep = 1024;
constexpr size_t kLargestStep = 65536;
constexpr int64_t kKeepLargeMs = 200;          // a large verb buffer waits this long for the next verb
// Verbs up to this size are read where the transport received them (a
// backup's data verbs): no copy into the verb buffer.
constexpr uint32_t kInPlaceMost = 72 * 1024;
constexpr int kLonger = -2;  // recvInPlace: a longer verb, its header in the verb buffer
// Verbs sent one after another (a restore's inserts, data and ends) are
// written together, up to this much a write; a verb of kWriteAlone or more
// goes from its own buffer.
constexpr size_t kGatherMost = 256 * 1024;
constexpr size_t kWriteAlone = 64 * 1024;
constexpr size_t kGatherKeep = 16 * 1024;     // kept between verbs; more is given back while the session waits

int64_t nowSeconds() { return (int64_t)time(nullptr); }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string upper(std::string s) { return storeNodeName(s); }

// A received text as a local string; false when it is longer than maxLen.
bool textOut(const vbText& t, int cp, size_t maxLen, std::string* out) {
  if (t.len > maxLen) return false;
  char buf[300];
  vbTextCopy(t, cp, buf, sizeof buf);
  out->assign(buf, t.len);
  return std::memchr(buf, 0, t.len) == nullptr;  // no NUL inside a name
}

void wipe(void* p, size_t n) {
  volatile unsigned char* v = (volatile unsigned char*)p;
  while (n--) *v++ = 0;
}

// The server's sealed answer is already out, so a client that ends the
// session instead of proving (closes, resets, lets the time run out) has had
// its guess checked: it counts as a failed sign-on.  Only the server's own
// reasons (stopping, a full server) do not.
bool abandonsHandshake(int end) { return end != END_STOPPING && end != END_DISPLACED && end != END_FAULT; }

// A cipher step that failed for want of a cipher, not for its input.
bool noCipher(int rc) { return rc == RC_NO_MEMORY || rc == RC_SEAM_DES; }

}  // namespace

const char* sessionEndName(int end) {
  switch (end) {
    case END_SIGNOFF: return "signed off";
    case END_CLOSED: return "connection closed by the client";
    case END_TIMEOUT: return "idle time-out";
    case END_PROTOCOL: return "protocol violation";
    case END_FAULT: return "dropped by a fault setting";
    case END_STOPPING: return "server stopping";
    case END_IO: return "connection failure";
    case END_VERB_TIMEOUT: return "verb not complete in time";
    case END_SEND_TIMEOUT: return "answer not taken in time";
    case END_DISPLACED: return "the server was full: a new connection took its place";
  }
  return "?";
}

Session::Session(Store& store, const ServerConfig& cfg, Transport& io, SrvLog* log, int64_t id, std::string peer)
    : store_(store), cfg_(cfg), io_(io), log_(log), id_(id), peer_(std::move(peer)) {
  out_.resize(kOutRoom);
  in_.resize(kInRoom);
}

Session::~Session() {
  wipe(sessionKey_, sizeof sessionKey_);
  wipe(&nodeId_.rec.key, sizeof nodeId_.rec.key);
  wipe(&secondIdentity_.rec.key, sizeof secondIdentity_.rec.key);
  if (!pendingVerb_.empty()) wipe(pendingVerb_.data(), pendingVerb_.size());
  if (!in_.empty()) wipe(in_.data(), in_.size());
}

#define SLOG(...) \
  do { if (log_) log_->line(__VA_ARGS__); } while (0)

int Session::run() {
  // The session's data files are hashed and written beside its thread.
  DataPipe pipe(store_.dataDir());
  int end;
  for (;;) {
    Verb v;
    end = recv(&v);
    if (end != kMore) break;
    faultResult_ = faultResult2_ = -1;
    delayMs_ = 0;
    verbFaults_.clear();
    end = takeFaults(v);
    if (end != kMore) break;
    end = dispatch(v);
    if (end != kMore) break;
  }
  // What was sent goes out whatever ended the session (a fault's cut
  // comes after the bytes before it).
  flushOut();
  if (conv_) conv_->sessionEnded();
  flushVerbLog();
  SLOG("session %lld: ended: %s", (long long)id_, sessionEndName(end));
  return end;
}

// The verb buffer holds at least size bytes.  A buffer that grows keeps
// what it holds and is wiped as it is left.
void Session::growBuffer(size_t size, size_t keep) {
  if (in_.size() >= size) return;
  std::vector<unsigned char> grown(size);
  std::memcpy(grown.data(), in_.data(), std::min(keep, in_.size()));
  wipe(in_.data(), in_.size());
  in_.swap(grown);
}

// Reads n bytes into the verb buffer at `at` by the deadline.
int Session::readPart(size_t at, size_t n, int64_t deadlineMs) {
  growBuffer(at + n, at);
  peakBuffer_ = std::max(peakBuffer_, in_.capacity());
  int64_t left = deadlineMs - nowMs();
  if (left <= 0) return TR_TIMEOUT;
  return io_.readExact(in_.data() + at, n, (int)std::min<int64_t>(left, 1 << 30));
}

// A verb: its first byte may take the idle time-out; once it came, the
// whole verb has the verb time-out.
// A verb that ends early or late: why, in the log, as a SessionEnd.
int Session::cutShort(int r, const char* what, uint32_t have, uint32_t want) {
  if (r == TR_STOPPING) return END_STOPPING;
  if (r == TR_DISPLACED) return END_DISPLACED;
  if (r == TR_TIMEOUT) {
    SLOG("session %lld: %s not complete within %d s (%u of %u bytes)", (long long)id_, what, cfg_.verbTimeout, have,
         want);
    return END_VERB_TIMEOUT;
  }
  SLOG("session %lld: truncated %s (%u of %u bytes)", (long long)id_, what, have, want);
  return r == TR_CLOSED ? END_PROTOCOL : END_IO;
}

namespace {
int firstByteEnd(int rc) {
  if (rc == TR_CLOSED) return END_CLOSED;
  if (rc == TR_TIMEOUT) return END_TIMEOUT;
  if (rc == TR_STOPPING) return END_STOPPING;
  if (rc == TR_DISPLACED) return END_DISPLACED;
  return END_IO;
}
int msUntil(int64_t deadline) {
  int64_t left = deadline - nowMs();
  return left <= 0 ? 0 : (int)std::min<int64_t>(left, 1 << 30);
}
}  // namespace

// recv() over a transport with a buffer of its own: a verb of up to
// kInPlaceMost bytes is taken where it lies.  A longer one has its header
// copied into the verb buffer (kLonger) and is read on from there.
int Session::recvInPlace(Verb* v, int64_t idle) {
  const unsigned char* p = nullptr;
  size_t got = 0;
  int rc = io_.peek(1, &p, &got, msUntil(idle));
  if (rc == TR_NO_PEEK) return rc;
  if (rc != TR_OK) return firstByteEnd(rc);
  const int64_t deadline = nowMs() + (int64_t)cfg_.verbTimeout * 1000;
  uint32_t hdr = 0;
  if ((rc = io_.peek(VERB_HDR_SHORT, &p, &got, msUntil(deadline))) != TR_OK)
    return cutShort(rc, "verb header", (uint32_t)got, VERB_HDR_SHORT);
  if (vbFrameStart(p, &hdr) != 0) {
    SLOG("session %lld: bad verb header %02x %02x %02x %02x (magic not 0xA5)", (long long)id_, p[0], p[1], p[2],
         p[3]);
    return END_PROTOCOL;
  }
  if (hdr > VERB_HDR_SHORT && (rc = io_.peek(hdr, &p, &got, msUntil(deadline))) != TR_OK)
    return cutShort(rc, "extended verb header", (uint32_t)got, hdr);
  verbFrame f;
  if (vbFrameFinish(p, cfg_.maxVerb, &f) != 0) {
    uint32_t len = hdr == VERB_HDR_EXT ? (uint32_t)p[8] << 24 | (uint32_t)p[9] << 16 | p[10] << 8 | p[11]
                                       : (uint32_t)p[0] << 8 | p[1];
    SLOG("session %lld: bad verb length %u for a %u-byte header (largest %u)", (long long)id_, len, hdr,
         cfg_.maxVerb);
    return END_PROTOCOL;
  }
  if (f.length > kInPlaceMost) {
    growBuffer(hdr, 0);
    std::memcpy(in_.data(), p, hdr);
    io_.consume(hdr);
    return kLonger;
  }
  if (f.length > hdr && (rc = io_.peek(f.length, &p, &got, msUntil(deadline))) != TR_OK) {
    char what[64];
    std::snprintf(what, sizeof what, "verb %s", sessVerbName(f.code));
    return cutShort(rc, what, (uint32_t)got, f.length);
  }
  io_.consume(f.length);
  v->code = f.code;
  v->length = f.length;
  v->data = p;
  logVerb('<', f.code, f.length);
  if (capture_) captureVerb('<', v->data, v->length);
  return kMore;
}

int Session::recv(Verb* v) {
  if (int end = flushOut(); end != kMore) return end;
  if (gathered_.capacity() > kGatherKeep) std::vector<unsigned char>().swap(gathered_);
  const int64_t idle = nowMs() + (int64_t)cfg_.idleTimeout * 1000;
  int rc;
  uint32_t have = 1, hdr = 0;
  int64_t deadline = 0;
  // A large verb buffer serves the large verbs of a stream; the rest are
  // read in place where the transport can.
  const int in = in_.size() > kLargestStep ? TR_NO_PEEK : recvInPlace(v, idle);
  if (in != TR_NO_PEEK && in != kLonger) return in;
  if (in == kLonger) {
    deadline = nowMs() + (int64_t)cfg_.verbTimeout * 1000;
    vbFrameStart(in_.data(), &hdr);
    have = hdr;
  } else {
    if (in_.size() > kLargestStep) {
      // A session that pauses gives the large buffer back.
      rc = readPart(0, 1, std::min(idle, nowMs() + kKeepLargeMs));
      if (rc == TR_TIMEOUT) {
        wipe(in_.data(), in_.size());
        in_.assign(kInRoom, 0);
        in_.shrink_to_fit();
        rc = readPart(0, 1, idle);
      }
    } else {
      rc = readPart(0, 1, idle);
    }
    if (rc != TR_OK) return firstByteEnd(rc);
    deadline = nowMs() + (int64_t)cfg_.verbTimeout * 1000;
    if ((rc = readPart(have, VERB_HDR_SHORT - have, deadline)) != TR_OK)
      return cutShort(rc, "verb header", have, VERB_HDR_SHORT);
    have = VERB_HDR_SHORT;
    if (vbFrameStart(in_.data(), &hdr) != 0) {
      SLOG("session %lld: bad verb header %02x %02x %02x %02x (magic not 0xA5)", (long long)id_, in_[0], in_[1],
           in_[2], in_[3]);
      return END_PROTOCOL;
    }
    if (hdr > have) {
      if ((rc = readPart(have, hdr - have, deadline)) != TR_OK) return cutShort(rc, "extended verb header", have, hdr);
      have = hdr;
    }
  }
  verbFrame f;
  if (vbFrameFinish(in_.data(), cfg_.maxVerb, &f) != 0) {
    uint32_t len = hdr == VERB_HDR_EXT ? (uint32_t)in_[8] << 24 | (uint32_t)in_[9] << 16 | in_[10] << 8 | in_[11]
                                       : (uint32_t)in_[0] << 8 | in_[1];
    SLOG("session %lld: bad verb length %u for a %u-byte header (largest %u)", (long long)id_, len, hdr,
         cfg_.maxVerb);
    return END_PROTOCOL;
  }
  char what[64];
  std::snprintf(what, sizeof what, "verb %s", sessVerbName(f.code));
  while (have < f.length) {
    // A buffer that held such a verb before takes it whole; a new one
    // grows only with what arrived.
    size_t step = in_.size() >= f.length
                      ? f.length - have
                      : std::min<size_t>(f.length - have, std::clamp<size_t>(have, kFirstStep, kLargestStep));
    // The buffer grows with what arrived, doubling it at most.
    growBuffer(std::min<size_t>(f.length, std::max<size_t>(have + step, 2 * (size_t)have)), have);
    if ((rc = readPart(have, step, deadline)) != TR_OK) return cutShort(rc, what, have, f.length);
    have += (uint32_t)step;
  }
  v->code = f.code;
  v->length = f.length;
  v->data = in_.data();
  logVerb('<', f.code, f.length);
  if (capture_) captureVerb('<', v->data, v->length);
  return kMore;
}

// Faults of a verb read in the middle of an exchange add to those of the
// verb that began it.
int Session::takeFaults(const Verb& v) {
  // The data verbs of a backup stream take no faults: looking them up for
  // each would cost the store a read per verb.
  if (v.code == VB_Data || v.code == VB_ExtendedData) return kMore;
  std::vector<FaultRecord> faults = store_.takeFaults(v.code);
  if (v.code == VB_EndTxnEnhanced && faults.empty()) faults = store_.takeFaults(VB_EndTxn);
  verbFaults_.insert(verbFaults_.end(), faults.begin(), faults.end());
  for (const FaultRecord& f : faults) {
    if (f.kind == FAULT_DROP) {
      SLOG("session %lld: fault: dropping the connection after %s", (long long)id_, sessVerbName(v.code));
      return END_FAULT;
    }
    if (f.kind == FAULT_DELAY) delayMs_ += f.value;
    if (f.kind == FAULT_RESULT) {
      faultResult_ = f.value;
      faultResult2_ = f.value2 < 0 ? f.value : f.value2;
    }
  }
  return kMore;
}

int Session::send(const unsigned char* buf, uint32_t len) { return sendMany(buf, &len, 1); }

// Verbs laid end to end: each is logged (and captured) as itself, all go
// out in one write.
int Session::sendMany(const unsigned char* buf, const uint32_t* lens, size_t count) {
  if (delayMs_ > 0) {
    if (int end = flushOut(); end != kMore) return end;
    if (!io_.pause(delayMs_)) return END_STOPPING;
    delayMs_ = 0;  // once per received verb
  }
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t len = lens[i];
    const unsigned char* p = buf + total;
    logVerb('>', p[2] == VERB_EXT_MARK ? vbGetCode(p) : p[2], len);
    if (capture_) captureVerb('>', p, len);
    total += len;
  }
  if (total < kWriteAlone) {
    if (gathered_.size() + total > kGatherMost)
      if (int end = flushOut(); end != kMore) return end;
    gathered_.insert(gathered_.end(), buf, buf + total);
    return kMore;
  }
  if (int end = flushOut(); end != kMore) return end;
  return writeOut(buf, total);
}

int Session::flushOut() {
  if (gathered_.empty()) return kMore;
  int end = writeOut(gathered_.data(), gathered_.size());
  gathered_.clear();
  return end;
}

int Session::writeOut(const unsigned char* buf, size_t total) {
  int rc = io_.writeAll(buf, total);
  if (rc == TR_OK) return kMore;
  if (rc == TR_STOPPING) return END_STOPPING;
  if (rc == TR_DISPLACED) return END_DISPLACED;
  if (rc == TR_TIMEOUT) {
    SLOG("session %lld: the client took no answer within %d s", (long long)id_, cfg_.sendTimeout);
    return END_SEND_TIMEOUT;
  }
  return END_IO;
}

int Session::protocol(const char* what, const Verb& v) {
  SLOG("session %lld: %s: %s (code %u, %u bytes)", (long long)id_, what, sessVerbName(v.code), v.code, v.length);
  return END_PROTOCOL;
}

void Session::record(const char* state) {
  int64_t now = nowSeconds();
  store_.sessionUpdate(id_, node_, clientType_, state);
  lastTouch_ = now;
  if (signedOn()) io_.signedOn();
}

int Session::replyPing() {
  uint32_t len;
  vbBuildPing(out_.data(), (uint32_t)out_.size(), &len);
  return send(out_.data(), len);
}

int Session::dispatch(const Verb& v) {
  int64_t now = nowSeconds();
  if (now != lastTouch_) {
    store_.sessionTouch(id_, sessVerbName(v.code), now);
    lastTouch_ = now;
  }
  // The header-only verbs carry nothing after their header.
  const bool bare = v.length == (v.data[2] == VERB_EXT_MARK ? (uint32_t)VERB_HDR_EXT : (uint32_t)VERB_HDR_SHORT);
  if ((v.code == VB_Ping || v.code == VB_SignOff || v.code == VB_Identify || v.code == VB_TimeQry) && !bare)
    return protocol("header-only verb with a body", v);
  if (v.code == VB_Ping) {
    if (vbReadPing(v.data, v.length) != 0) return protocol("malformed", v);
    return replyPing();
  }
  if (v.code == VB_SignOff) {
    if (vbReadSignOff(v.data, v.length) != 0) return protocol("malformed", v);
    return END_SIGNOFF;
  }
  switch (phase_) {
    case PH_CONNECTED:
      if (v.code == VB_Identify) return onIdentify(v);
      return protocol("expected Identify, got", v);
    case PH_IDENTIFIED:
      if (v.code == VB_SignOn) return onSignOn(v);
      return protocol("expected SignOn, got", v);
    case PH_AUTH:
      if (v.code == VB_SignOnAuth && !twoIds_) return onSignOnAuth(v);
      if (v.code == VB_SignOnAuthEx && twoIds_) return onSignOnAuthEx(v);
      return protocol(twoIds_ ? "expected SignOnAuthEx, got" : "expected SignOnAuth, got", v);
    case PH_REFUSED:
      return protocol("verb after a refused sign-on", v);
    case PH_SIGNEDON:
      if (renewOnly_ && v.code != VB_BeginTxn && v.code != VB_TimeQry)
        return protocol("the password has expired: only its update is served, got", v);
      if (v.code == VB_BeginTxn) return onBeginTxn(v);
      if (v.code == VB_TimeQry && clientType_ != 2) return onTimeQry(v);
      if (clientType_ != 2) {
        if (v.code == VB_BeginTxnEnhanced) return onBeginTxnEnhanced(v);
        if (ObjConv::servesOutside(v.code)) {
          conv()->setVerbFaults(verbFaults_);
          return conv()->onOutside(InVerb{v.code, v.length, v.data});
        }
      }
      if (sessVerbName(v.code)[0] == '(') return protocol("unknown verb", v);
      return protocol("verb not served", v);
    case PH_TXN:
      if ((v.code == VB_EndTxn || v.code == VB_EndTxnEnhanced) && conv_ &&
          (conv_->hasWork() || v.code == VB_EndTxnEnhanced)) {
        int fault = faultResult_ >= 0 ? faultResult_ : txnFault_;
        phase_ = PH_SIGNEDON;
        return conv_->onEndTxn(InVerb{v.code, v.length, v.data}, fault);
      }
      if (v.code == VB_EndTxn) return onEndTxn(v);
      if (clientType_ != 2 && !renewOnly_ && pendingVerb_.empty() && ObjConv::servesInTxn(v.code)) {
        conv()->setVerbFaults(verbFaults_);
        // A result fault on a verb the transaction carries aborts the
        // transaction; on a verb with answers of its own it goes to them.
        if (faultResult_ >= 0 && !ObjConv::answersFault(v.code)) txnFault_ = faultResult_;
        return conv()->onTxnVerb(InVerb{v.code, v.length, v.data});
      }
      return onTxnVerb(v);
  }
  return protocol("verb in an unknown state", v);
}

int Session::onIdentify(const Verb& v) {
  if (vbReadIdentify(v.data, v.length) != 0) return protocol("malformed", v);
  DateTime now;
  srvDateLocal(nowSeconds(), &now);
  uint32_t len;
  if (srvIdentifyResp(cfg_, now, out_.data(), (uint32_t)out_.size(), &len) != 0) {
    SLOG("session %lld: cannot build IdentifyResp", (long long)id_);
    return END_PROTOCOL;
  }
  phase_ = PH_IDENTIFIED;
  return send(out_.data(), len);
}

bool Session::loadIdentity(Identity* who) {
  who->known = store_.getNode(who->name, &who->rec) == ST_OK;
  return who->known;
}

// The sign-on answer for one identity.
static uint8_t signOnVerdict(bool known, const NodeRecord& rec, int clientType, bool lockedResultIsNode) {
  if (!known) return SO_NOT_REGISTERED;
  if (rec.locked) return lockedResultIsNode ? SO_NODE_REFUSED : SO_SECOND_REFUSED;
  // The update verifiers sign on to replace an expired password.
  if (rec.expiredAt(nowSeconds()) && clientType != 3 && clientType != 8) return SO_PASSWORD_EXPIRED;
  return SO_ACCEPTED;
}

int Session::onSignOn(const Verb& v) {
  vbSignOn so;
  if (vbReadSignOn(v.data, v.length, &so) != 0) return protocol("malformed", v);
  std::string name;
  if (!textOut(so.node, cfg_.codePage, 64, &name)) return protocol("node name too long or not a text in", v);
  node_ = upper(name);
  clientType_ = so.clientType;
  std::memcpy(clientCaps_, so.caps, sizeof clientCaps_);
  int signOnFault = faultResult_;
  const bool enhanced = vbCapTest(cfg_.caps, 6) && so.signOnForm == 2;
  int enhancedFault = -1;
  secondId_.clear();
  if (enhanced) {
    // The client sends SignOnEnhanced right behind SignOn and waits for both answers.
    Verb e;
    int end = recv(&e);
    if (end != kMore) return end;
    faultResult_ = faultResult2_ = -1;
    end = takeFaults(e);
    if (end != kMore) return end;
    if (e.code != VB_SignOnEnhanced) return protocol("expected SignOnEnhanced, got", e);
    vbSignOnEnhanced se;
    if (vbReadSignOnEnhanced(e.data, e.length, &se) != 0) return protocol("malformed", e);
    if (se.hasSecondId) {
      std::string second;
      if (!textOut(se.secondId, cfg_.codePage, 64, &second))
        return protocol("second identity too long or not a text in", e);
      secondId_ = upper(second);
    }
    enhancedFault = faultResult_;
  }
  if (node_.empty() && clientType_ != 2) {
    SLOG("session %lld: sign-on without a node name", (long long)id_);
  }
  nodeId_ = Identity();
  nodeId_.name = node_;
  loadIdentity(&nodeId_);
  uint8_t nodeResult;
  if (clientType_ == 2)
    nodeResult = cfg_.registrationOpen && !node_.empty() ? SO_ACCEPTED : SO_NOT_REGISTERED;
  else
    nodeResult = signOnVerdict(nodeId_.known, nodeId_.rec, clientType_, true);
  renewOnly_ = (clientType_ == 3 || clientType_ == 8) && nodeId_.known && nodeId_.rec.expiredAt(nowSeconds());
  uint8_t secondResult = SO_ACCEPTED;
  secondIdentity_ = Identity();
  if (!secondId_.empty() && clientType_ != 2) {
    secondIdentity_.name = secondId_;
    loadIdentity(&secondIdentity_);
    secondResult = signOnVerdict(secondIdentity_.known, secondIdentity_.rec, clientType_, false);
  }
  if (signOnFault >= 0) nodeResult = (uint8_t)signOnFault;
  if (enhancedFault >= 0) secondResult = (uint8_t)enhancedFault;

  uint32_t len;
  if (enhanced) {
    if (srvSignOnEResp(cfg_, secondResult, out_.data(), (uint32_t)out_.size(), &len) != 0) return END_PROTOCOL;
    int end = send(out_.data(), len);
    if (end != kMore) return end;
  }
  const bool archDel = !nodeId_.known || nodeId_.rec.archiveDelete;
  if (srvSignOnResp(cfg_, nodeResult, out_.data(), (uint32_t)out_.size(), &len, archDel) != 0) return END_PROTOCOL;
  int end = send(out_.data(), len);
  if (end != kMore) return end;

  // A second identity that is the node itself and unknown or refused for the
  // node's reasons as such is dropped by the client, which goes on with the
  // node alone.
  const bool secondIsNode = !secondId_.empty() && secondId_ == node_;
  auto goesOn = [](uint8_t r) { return r == SO_ACCEPTED || r == SO_ACCEPTED_ONCE; };
  bool accepted = goesOn(nodeResult) && (!enhanced || goesOn(secondResult) ||
                                         (secondIsNode && (secondResult == SO_NOT_REGISTERED ||
                                                           secondResult == SO_NODE_REFUSED)));
  if (accepted && !goesOn(secondResult)) secondId_.clear();
  if (!accepted) {
    SLOG("session %lld: sign-on of node '%s' (client type %d) refused: result %d%s", (long long)id_, node_.c_str(),
         clientType_, !goesOn(nodeResult) ? nodeResult : secondResult,
         !goesOn(nodeResult) ? "" : " for the second identity");
    phase_ = PH_REFUSED;
    record("refused");
    return kMore;
  }
  twoIds_ = vbCapTest(cfg_.caps, 10) && (clientType_ == 4 || clientType_ == 5);
  if (clientType_ == 2) {
    SLOG("session %lld: open-registration sign-on for node '%s'", (long long)id_, node_.c_str());
    phase_ = PH_SIGNEDON;
    record("registering");
    return kMore;
  }
  if (!cfg_.authentication) {
    DateTime d1, d2;
    lastAccessDate(nodeId_, &d1);
    lastAccessDate(secondIdentity_.known ? secondIdentity_ : nodeId_, &d2);
    if (twoIds_)
      srvAuthResultEx(AU_ACCEPTED, AU_ACCEPTED, d1, d2, out_.data(), (uint32_t)out_.size(), &len);
    else
      srvAuthResult(AU_ACCEPTED, d1, out_.data(), (uint32_t)out_.size(), &len);
    store_.noteSignOnSuccess(node_, nowSeconds());
    authVariant_ = 0;
    phase_ = PH_SIGNEDON;
    SLOG("session %lld: node '%s' signed on (client type %d, authentication off)", (long long)id_, node_.c_str(),
         clientType_);
    record("signed on");
    return send(out_.data(), len);
  }
  phase_ = PH_AUTH;
  record("authenticating");
  return kMore;
}

void Session::lastAccessDate(const Identity& who, DateTime* out) {
  int64_t t = who.known && who.rec.lastAccess ? who.rec.lastAccess : nowSeconds();
  srvDateLocal(t, out);
}

void Session::authFailed(Identity& who) {
  if (!who.known) return;
  int count = 0;
  bool locked = false;
  store_.noteSignOnFailure(who.name, cfg_.lockAfter, &count, &locked);
  SLOG("session %lld: authentication of '%s' failed (%d in a row)", (long long)id_, who.name.c_str(), count);
  if (locked && !who.rec.locked) SLOG("node '%s' locked after %d failed sign-ons", who.name.c_str(), count);
}

void Session::authSucceeded(Identity& who) { store_.noteSignOnSuccess(who.name, nowSeconds()); }

// Opens a client block with the identity's key and seals the server's
// answer.  An identity without a usable key gets an answer under a random
// key, so that it fails like a wrong password and tells nothing more.
int Session::sealFor(Identity& id, const unsigned char* block16, unsigned char answer16[16]) {
  unsigned char key[8];
  id.sent = true;
  id.usable = id.known && id.rec.keyCodePage == cfg_.codePage;
  if (id.known && !id.usable)
    SLOG("session %lld: the key of '%s' was made for code page %d, the server uses %d", (long long)id_,
         id.name.c_str(), id.rec.keyCodePage, cfg_.codePage);
  int rc = id.usable ? (std::memcpy(key, id.rec.key, 8), 0) : srvRandom8(key);
  if (rc == 0) rc = srvOpenAuthBlock(key, block16, id.sessionKey, id.challenge);
  if (rc == 0) rc = srvRandom8(id.serverChallenge);
  if (rc == 0) rc = srvSealAuthBlock(key, id.challenge, id.serverChallenge, answer16);
  wipe(key, sizeof key);
  if (rc != 0) {
    SLOG("session %lld: no cipher for the handshake", (long long)id_);
    return END_IO;
  }
  return kMore;
}

// The client's proof for one identity.
bool Session::proofOk(Identity& id, const vbText& proof) {
  if (!id.sent || proof.len != 8) return false;
  unsigned char expect[8];
  bool ok = srvProof(id.sessionKey, id.serverChallenge, expect) == 0 && id.usable &&
            std::memcmp(expect, proof.ptr, 8) == 0;
  wipe(expect, sizeof expect);
  return ok;
}

int Session::onSignOnAuth(const Verb& v) {
  vbText data;
  if (vbReadSignOnAuth(v.data, v.length, &data) != 0 || data.len != 16) return protocol("malformed", v);
  int resultFault = faultResult_;
  Identity& id = nodeId_;
  unsigned char block[16];
  int end = sealFor(id, (const unsigned char*)data.ptr, block);
  if (end != kMore) return end;
  uint32_t len;
  vbBuildSignOnAuth(out_.data(), (uint32_t)out_.size(), block, 16, &len);
  end = send(out_.data(), len);
  if (end != kMore) return end;

  // The client proves that it learnt the server's challenge.
  Verb p;
  end = recv(&p);
  if (end != kMore) {
    if (abandonsHandshake(end)) authFailed(id);
    return end;
  }
  end = takeFaults(p);
  if (end != kMore) return end;
  if (faultResult_ >= 0) resultFault = faultResult_;
  vbText proof;
  if (p.code != VB_SignOnAuth || vbReadSignOnAuth(p.data, p.length, &proof) != 0 || proof.len != 8) {
    authFailed(id);
    return protocol("expected the 8-byte SignOnAuth answer, got", p);
  }
  id.ok = proofOk(id, proof);
  uint8_t result = id.ok ? AU_ACCEPTED : AU_REFUSED;
  if (resultFault >= 0) result = (uint8_t)resultFault;
  DateTime date;
  lastAccessDate(id, &date);
  if (id.ok) authSucceeded(id);
  else authFailed(id);
  srvAuthResult(result, date, out_.data(), (uint32_t)out_.size(), &len);
  if (result == AU_ACCEPTED) {
    phase_ = PH_SIGNEDON;
    authVariant_ = 1;
    std::memcpy(sessionKey_, id.sessionKey, 8);
    SLOG("session %lld: node '%s' signed on (client type %d)", (long long)id_, node_.c_str(), clientType_);
    record("signed on");
  } else {
    phase_ = PH_REFUSED;
    record("refused");
  }
  return send(out_.data(), len);
}

int Session::onSignOnAuthEx(const Verb& v) {
  vbText b1, b2;
  if (vbReadSignOnAuthEx(v.data, v.length, &b1, &b2) != 0 || (b1.len != 0 && b1.len != 16) ||
      (b2.len != 0 && b2.len != 16) || (b1.len == 0 && b2.len == 0))
    return protocol("malformed", v);
  int resultFault = faultResult_, resultFault2 = faultResult2_;
  uint32_t len;
  int end;
  // Keep the blocks: the verb buffer is reused below.
  unsigned char block1[16] = {}, block2[16] = {};
  const bool has1 = b1.len == 16, has2 = b2.len == 16;
  if (has1) std::memcpy(block1, b1.ptr, 16);
  if (has2) std::memcpy(block2, b2.ptr, 16);

  if (cfg_.getClientInfo) {
    vbBuildGetClientInfo(out_.data(), (uint32_t)out_.size(), &len);
    end = send(out_.data(), len);
    if (end != kMore) return end;
    Verb g;
    end = recv(&g);
    if (end != kMore) return end;
    end = takeFaults(g);
    if (end != kMore) return end;
    uint8_t version = 0;
    vbText text;
    if (g.code != VB_GetClientInfoResp || vbReadGetClientInfoResp(g.data, g.length, &version, &text) != 0)
      return protocol("expected GetClientInfoResp, got", g);
    // The text is the client's password in the clear: only whether it is the
    // node's goes to the log.
    char pw[65];
    bool match = false;
    if (text.len >= 1 && text.len <= 64 && nodeId_.known) {
      std::memcpy(pw, text.ptr, text.len);
      pw[text.len] = 0;
      unsigned char key[8];
      match = srvKeyFromPassword(pw, cfg_.codePage, key) == 0 && std::memcmp(key, nodeId_.rec.key, 8) == 0;
      wipe(key, sizeof key);
      wipe(pw, sizeof pw);
    }
    SLOG("session %lld: GetClientInfoResp version %u: the password %s node '%s'", (long long)id_, version,
         match ? "matches" : "does not match", node_.c_str());
  }

  // The second block speaks for the second identity; without one named in
  // SignOnEnhanced it can only be the node itself.
  if (secondId_.empty() || !secondIdentity_.known) {
    secondIdentity_ = nodeId_;
    secondIdentity_.sent = false;
  }
  unsigned char ans1[16] = {}, ans2[16] = {};
  if (has1 && (end = sealFor(nodeId_, block1, ans1)) != kMore) return end;
  if (has2 && (end = sealFor(secondIdentity_, block2, ans2)) != kMore) return end;
  vbBuildSignOnAuthEx(out_.data(), (uint32_t)out_.size(), ans1, has1 ? 16 : 0, ans2, has2 ? 16 : 0, &len);
  end = send(out_.data(), len);
  if (end != kMore) return end;

  Verb p;
  end = recv(&p);
  if (end != kMore) {
    if (abandonsHandshake(end)) {
      if (has1) authFailed(nodeId_);
      if (has2 && secondIdentity_.name != nodeId_.name) authFailed(secondIdentity_);
    }
    return end;
  }
  end = takeFaults(p);
  if (end != kMore) return end;
  if (faultResult_ >= 0) resultFault = faultResult_, resultFault2 = faultResult2_;
  vbText p1, p2;
  if (p.code != VB_SignOnAuthEx || vbReadSignOnAuthEx(p.data, p.length, &p1, &p2) != 0 ||
      p1.len != (has1 ? 8u : 0u) || p2.len != (has2 ? 8u : 0u)) {
    if (has1) authFailed(nodeId_);
    return protocol("expected the SignOnAuthEx answers, got", p);
  }
  nodeId_.ok = has1 && proofOk(nodeId_, p1);
  secondIdentity_.ok = has2 && proofOk(secondIdentity_, p2);
  const bool sameIdentity = secondIdentity_.name == nodeId_.name;
  uint8_t r1 = nodeId_.ok ? AU_ACCEPTED : AU_REFUSED;
  uint8_t r2 = secondIdentity_.ok ? AU_ACCEPTED : AU_REFUSED;
  if (resultFault >= 0) r1 = (uint8_t)resultFault;
  if (resultFault2 >= 0) r2 = (uint8_t)resultFault2;
  DateTime d1, d2;
  lastAccessDate(nodeId_, &d1);
  lastAccessDate(secondIdentity_, &d2);
  if (has1) (nodeId_.ok ? authSucceeded(nodeId_) : authFailed(nodeId_));
  if (has2 && !(sameIdentity && has1)) (secondIdentity_.ok ? authSucceeded(secondIdentity_) : authFailed(secondIdentity_));
  srvAuthResultEx(r1, r2, d1, d2, out_.data(), (uint32_t)out_.size(), &len);
  if (r1 == AU_ACCEPTED || r2 == AU_ACCEPTED) {
    phase_ = PH_SIGNEDON;
    authVariant_ = 1;
    Identity& via = nodeId_.ok || !secondIdentity_.ok ? nodeId_ : secondIdentity_;
    std::memcpy(sessionKey_, via.sessionKey, 8);
    bySecondId_ = !nodeId_.ok && secondIdentity_.ok && !sameIdentity;
    SLOG("session %lld: node '%s' signed on (client type %d%s%s)", (long long)id_, node_.c_str(), clientType_,
         bySecondId_ ? ", through " : "", bySecondId_ ? secondIdentity_.name.c_str() : "");
    record("signed on");
  } else {
    phase_ = PH_REFUSED;
    record("refused");
  }
  return send(out_.data(), len);
}

int Session::onTimeQry(const Verb& v) {
  if (vbReadTimeQry(v.data, v.length) != 0) return protocol("malformed", v);
  DateTime local, gmt;
  int64_t now = nowSeconds();
  srvDateLocal(now, &local);
  srvDateGmt(now, &gmt);
  uint32_t len;
  srvTimeQryResp(local, gmt, out_.data(), (uint32_t)out_.size(), &len);
  return send(out_.data(), len);
}

int Session::onBeginTxn(const Verb& v) {
  if (srvReadBeginTxn(v.data, v.length) != 0) return protocol("malformed", v);
  phase_ = PH_TXN;
  pendingVerb_.clear();
  txnFault_ = faultResult_;
  txnBad_ = false;
  if (clientType_ != 2 && !renewOnly_) conv()->beginTxn(0);
  return kMore;
}

int Session::onBeginTxnEnhanced(const Verb& v) {
  vbBeginTxnEnhanced b;
  if (vbReadBeginTxnEnhanced(v.data, v.length, &b) != 0) return protocol("malformed", v);
  phase_ = PH_TXN;
  pendingVerb_.clear();
  txnFault_ = faultResult_;
  txnBad_ = false;
  conv()->beginTxn((uint64_t)b.high << 32 | b.low);
  return kMore;
}

// ---- the object layer's host ----

ObjConv* Session::conv() {
  if (!conv_) {
    ConvHost& host = *this;
    conv_ = std::make_unique<ObjConv>(store_, cfg_, log_, id_, host);
    conv_->signedOn(node_, clientType_, clientCaps_);
    conv_->setPeer(peer_);
    if (clock_) conv_->setClock(clock_);
  }
  return conv_.get();
}

int Session::convSend(const unsigned char* buf, uint32_t len) { return send(buf, len); }
int Session::convSendMany(const unsigned char* buf, const std::vector<uint32_t>& lens) {
  return sendMany(buf, lens.data(), lens.size());
}

int Session::convRecv(InVerb* out) {
  Verb v;
  int end = recv(&v);
  if (end != kMore) return end;
  faultResult_ = faultResult2_ = -1;
  verbFaults_.clear();
  end = takeFaults(v);
  if (end != kMore) return end;
  *out = InVerb{v.code, v.length, v.data};
  return kConvMore;
}

int Session::convProtocol(const char* what, const InVerb& v) {
  return protocol(what, Verb{v.code, v.length, v.data});
}

void Session::convTxnEnded() {
  phase_ = PH_SIGNEDON;
  pendingVerb_.clear();
}

namespace {
constexpr size_t kVerbLogBatch = 512;        // rows kept before they go to the store
constexpr size_t kVerbLogMax = 1000000;      // rows a session logs at most
}  // namespace

void Session::logVerb(char dir, uint32_t code, uint32_t size) {
  if (verbsLogged_ >= kVerbLogMax) return;
  ++verbsLogged_;
  verbLog_.push_back(VerbLogRec{id_, node_, dir, code, size});
  if (verbLog_.size() >= kVerbLogBatch) flushVerbLog();
}

void Session::flushVerbLog() {
  if (verbLog_.empty()) return;
  // Verbs before the sign-on belong to the node it named.
  for (VerbLogRec& r : verbLog_)
    if (r.node.empty()) r.node = node_;
  if (store_.appendVerbLog(verbLog_) != ST_OK)
    SLOG("session %lld: verb log not kept: %s", (long long)id_, store_.lastError().c_str());
  verbLog_.clear();
}

// Verbs whose bodies carry a password (in the clear, or enciphered under a
// key the capture would also show) or the handshake's material: only their
// header is kept.
static bool secretBody(uint32_t code) {
  return code == VB_VerUpd || code == VB_OpenReg || code == VB_GetClientInfoResp || code == VB_SignOnAuth ||
         code == VB_SignOnAuthEx;
}

void Session::captureVerb(char dir, const unsigned char* p, uint32_t len) {
  static const char* kHex = "0123456789abcdef";
  std::string line;
  line.reserve(len * 2 + 64);
  char head[48];
  const uint32_t code = p[2] == VERB_EXT_MARK ? vbGetCode(p) : p[2];
  std::snprintf(head, sizeof head, "%c %s ", dir, sessVerbName(code));
  line += head;
  const uint32_t hdr = p[2] == VERB_EXT_MARK ? (uint32_t)VERB_HDR_EXT : (uint32_t)VERB_HDR_SHORT;
  const uint32_t shown = secretBody(code) ? std::min(len, hdr) : len;
  for (uint32_t i = 0; i < shown; ++i) {
    line += kHex[p[i] >> 4];
    line += kHex[p[i] & 15];
  }
  if (shown < len) line += " (" + std::to_string(len - shown) + " bytes not kept)";
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), capture_);
  std::fflush(capture_);
}

int Session::onTxnVerb(const Verb& v) {
  const bool allowed = clientType_ == 2 ? v.code == VB_OpenReg : v.code == VB_VerUpd;
  if (!allowed) {
    if (sessVerbName(v.code)[0] == '(') return protocol("unknown verb", v);
    return protocol("verb not served in a transaction", v);
  }
  if (faultResult_ >= 0) txnFault_ = faultResult_;
  if (!pendingVerb_.empty()) {
    txnBad_ = true;  // one password verb per transaction
    return kMore;
  }
  pendingVerb_.assign(v.data, v.data + v.length);
  return kMore;
}

int Session::onEndTxn(const Verb& v) {
  uint8_t vote = 0, reason = 0;
  if (srvReadEndTxn(v.data, v.length, &vote, &reason) != 0) return protocol("malformed", v);
  if (faultResult_ >= 0) txnFault_ = faultResult_;
  uint8_t outReason = 0;
  if (vote != TXN_VOTE_COMMIT) {
    // The answer carries the client's own reason, as the object layer's does.
    outReason = reason;
    SLOG("session %lld: the client aborted its transaction (vote %u, reason %u)", (long long)id_, vote, reason);
  } else if (txnFault_ > 0) {
    outReason = (uint8_t)txnFault_;
    SLOG("session %lld: fault: transaction aborted with reason %d", (long long)id_, txnFault_);
  } else if (txnBad_) {
    outReason = TXR_MALFORMED;
  } else if (!pendingVerb_.empty()) {
    outReason = clientType_ == 2 ? applyOpenReg() : applyVerUpd();
  }
  if (!pendingVerb_.empty()) wipe(pendingVerb_.data(), pendingVerb_.size());
  pendingVerb_.clear();
  phase_ = PH_SIGNEDON;
  uint32_t len;
  const bool commit = vote == TXN_VOTE_COMMIT && outReason == 0;
  srvBuildEndTxn(commit ? TXN_VOTE_COMMIT : TXN_VOTE_ABORT, outReason, out_.data(), (uint32_t)out_.size(), &len);
  return send(out_.data(), len);
}

uint8_t Session::applyVerUpd() {
  vbText oldW, newW;
  if (vbReadVerUpd(pendingVerb_.data(), pendingVerb_.size(), &oldW, &newW) != 0) {
    SLOG("session %lld: malformed VerUpd", (long long)id_);
    return TXR_MALFORMED;
  }
  NodeRecord rec;
  if (store_.getNode(node_, &rec) != ST_OK) {
    SLOG("session %lld: password update for node '%s', which is not registered", (long long)id_, node_.c_str());
    return TXR_NOT_REGISTERED;
  }
  char pw[80];
  uint8_t reason = 0;
  unsigned char key[8];
  if (oldW.len != 0) {
    int rc = vbDecodeVerUpdPassword(oldW, cfg_.codePage, authVariant_, sessionKey_, pw, sizeof pw);
    if (rc != 0) reason = noCipher(rc) ? TXR_NO_CIPHER : TXR_PASSWORD_LENGTH;
    else if (srvKeyFromPassword(pw, cfg_.codePage, key) != 0) reason = TXR_NO_CIPHER;
    else if (std::memcmp(key, rec.key, 8) != 0 || rec.keyCodePage != cfg_.codePage) reason = TXR_AUTH;
    wipe(pw, sizeof pw);
    if (reason) {
      SLOG("session %lld: password update for node '%s' refused: %s", (long long)id_, node_.c_str(),
           reason == TXR_AUTH ? "the old password does not match" : "bad old password");
      return reason;
    }
  } else if (!cfg_.authentication && !cfg_.updateWithoutOld) {
    // Nothing proved that this session knows a password of the node: only
    // the old one can.  An authenticated session proved one in its
    // handshake, and the client renews a generated password that way.
    SLOG("session %lld: password update for node '%s' refused: no old password and no authentication",
         (long long)id_, node_.c_str());
    return TXR_AUTH;
  }
  int rc = vbDecodeVerUpdPassword(newW, cfg_.codePage, authVariant_, sessionKey_, pw, sizeof pw);
  if (rc == 0) rc = srvKeyFromPassword(pw, cfg_.codePage, key) == 0 ? 0 : RC_NO_MEMORY;
  wipe(pw, sizeof pw);
  if (rc != 0) {
    SLOG("session %lld: password update for node '%s' refused: bad new password", (long long)id_, node_.c_str());
    return noCipher(rc) ? TXR_NO_CIPHER : TXR_PASSWORD_LENGTH;
  }
  int64_t now = nowSeconds();
  int64_t expires = cfg_.passExpDays > 0 ? now + (int64_t)cfg_.passExpDays * 86400 : 0;
  rc = store_.setNodeKey(node_, key, cfg_.codePage, now, expires);
  wipe(key, sizeof key);
  if (rc != ST_OK) {
    SLOG("session %lld: password update for node '%s' failed in the store: %s", (long long)id_, node_.c_str(),
         store_.lastError().c_str());
    return TXR_NOT_REGISTERED;
  }
  SLOG("session %lld: password of node '%s' updated", (long long)id_, node_.c_str());
  renewOnly_ = false;
  return 0;
}

uint8_t Session::applyOpenReg() {
  vbText pwW, contactW;
  if (srvReadOpenReg(pendingVerb_.data(), pendingVerb_.size(), &pwW, &contactW) != 0) {
    SLOG("session %lld: malformed OpenReg", (long long)id_);
    return TXR_MALFORMED;
  }
  if (!cfg_.registrationOpen) return TXR_NOT_REGISTERED;
  // The administrator's commands take no other names: a node registered
  // with a blank or a control byte could not be locked or removed.
  if (!adm::validNodeName(node_)) {
    SLOG("session %lld: open registration refused: the node name is empty or has a blank or control byte",
         (long long)id_);
    return TXR_MALFORMED;
  }
  if (pwW.len < 1 || pwW.len > 64) return TXR_PASSWORD_LENGTH;
  if (contactW.len > 255) return TXR_MALFORMED;
  if (store_.getNode(node_, nullptr) == ST_OK) {
    SLOG("session %lld: open registration of node '%s' refused: registered already", (long long)id_, node_.c_str());
    return TXR_EXISTS;
  }
  NodeRecord rec;
  rec.name = node_;
  // The password travels upper-cased in the server's code page: exactly
  // what the key is derived from.
  if (srvKeyFromWire(pwW.ptr, pwW.len, rec.key) != 0) return TXR_NO_CIPHER;
  rec.keyCodePage = cfg_.codePage;
  std::string contact;
  textOut(contactW, cfg_.codePage, 255, &contact);
  rec.contact = contact;
  int64_t now = nowSeconds();
  rec.registered = rec.passwordSet = now;
  rec.passwordExpires = cfg_.passExpDays > 0 ? now + (int64_t)cfg_.passExpDays * 86400 : 0;
  int rc = store_.addNode(rec);
  wipe(rec.key, sizeof rec.key);
  if (rc == ST_EXISTS) return TXR_EXISTS;
  if (rc != ST_OK) return TXR_NOT_REGISTERED;
  SLOG("session %lld: node '%s' registered by open registration", (long long)id_, node_.c_str());
  return 0;
}

}  // namespace bxms
