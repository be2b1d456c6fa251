// The server's NetBIOS, IPX/SPX and CPI-C listeners over the platform
// layer's stand-ins.
#include "sidenet.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>
#include "orvawin.h"

namespace bxms {

namespace {

// Deadlines are built on the steady clock, so a change of the system time neither shortens nor
// stretches a wait.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- NetBIOS ----

constexpr size_t kNbMessage = 65535;

// The caller fills in the other NCB fields first. For a command with ASYNCH the value returned
// here is just the start; the outcome is read later from ncb_cmd_cplt and ncb_retcode.
UCHAR nbCommand(NCB* n, UCHAR command, int lana) {
  n->ncb_command = command;
  n->ncb_lana_num = (UCHAR)lana;
  return Netbios(n);
}

// Turns NetBIOS messages into a byte stream: a received message stays in in_, and pos_ to end_ is
// the part read() has not handed out yet.
class NbConn : public SideConn {
 public:
  NbConn(int lana, UCHAR lsn, std::string peer) : lana_(lana), lsn_(lsn), peer_(std::move(peer)), in_(kNbMessage) {}
  ~NbConn() override { shut(); }
  // Returns the byte count, 0 when the session has ended, -1 on failure and -2 on time-out. A
  // message is handed out in pieces: with 100 bytes received, a read of 12 returns 12 and the next
  // one takes up to 88 more without a new receive. An empty message leaves pos_ equal to end_, so
  // the loop receives again.
  long read(void* buf, size_t n, int timeoutMs) override {
    const int64_t deadline = nowMs() + timeoutMs;
    while (pos_ == end_) {
      NCB r;
      memset(&r, 0, sizeof r);
      r.ncb_lsn = lsn_;
      r.ncb_buffer = in_.data();
      r.ncb_length = (WORD)in_.size();
      UCHAR rc = nbCommand(&r, NCBRECV, lana_);
      // A receive gives up by itself after the time set in the listen's ncb_rto. The deadline is
      // checked just then, so the -2 can come up to about one such interval late.
      if (rc == NRC_CMDTMO) {
        if (nowMs() >= deadline) return -2;
        continue;
      }
      if (rc == NRC_SCLOSED || rc == NRC_SABORT || rc == NRC_SNUMOUT) return 0;
      // NRC_INCOMP means the message was larger than the buffer. The part that arrived is valid,
      // and the next receive brings the rest.
      if (rc != NRC_GOODRET && rc != NRC_INCOMP) return -1;
      pos_ = 0;
      end_ = r.ncb_length;
    }
    const size_t k = std::min(n, end_ - pos_);
    memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return (long)k;
  }
  int write(const void* buf, size_t n) override {
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
      // ncb_length is a 16-bit field, so longer data is split: 70000 bytes go out as 65535 and
      // 4465.
      const size_t k = std::min(n, kNbMessage);
      NCB s;
      memset(&s, 0, sizeof s);
      s.ncb_lsn = lsn_;
      s.ncb_buffer = const_cast<unsigned char*>(p);
      s.ncb_length = (WORD)k;
      if (nbCommand(&s, NCBSEND, lana_) != NRC_GOODRET) return -1;
      p += k;
      n -= k;
    }
    return 0;
  }
  // May be called from another thread and again by the destructor. The flag under the mutex lets
  // one hang-up through, since NetBIOS can give the session number to a later session.
  void shut() override {
    std::lock_guard<std::mutex> g(m_);
    if (hungUp_) return;
    hungUp_ = true;
    NCB h;
    memset(&h, 0, sizeof h);
    h.ncb_lsn = lsn_;
    nbCommand(&h, NCBHANGUP, lana_);
  }
  std::string peer() const override { return peer_; }

 private:
  int lana_;
  UCHAR lsn_;
  std::string peer_;
  std::vector<unsigned char> in_;
  size_t pos_ = 0, end_ = 0;
  std::mutex m_;
  bool hungUp_ = false;
};

// Keeps one asynchronous listen going across accept() calls. Its NCB is a member because NetBIOS
// writes to it until the command completes.
class NbListener : public SideListener {
 public:
  NbListener(int lana, const std::string& name) : lana_(lana), text_(name) {
    memset(name_, 0, sizeof name_);
    // At most 15 bytes are copied over a zeroed field, so the 16th byte stays 0. start() and
    // accept() must use this same padded form, or the listen would wait on a name that was not
    // added.
    memcpy(name_, name.data(), std::min<size_t>(name.size(), NCBNAMSZ - 1));
  }
  ~NbListener() override {
    // The reset ends the pending listen; its completion is waited for
    // before the NCB goes.
    NCB r;
    memset(&r, 0, sizeof r);
    nbCommand(&r, NCBRESET, lana_);
    // Waits about 2 s at most, 400 rounds of 5 ms, and not at all if no listen was started.
    for (int i = 0; pending_ && i < 400; ++i) {
      if (__atomic_load_n(&listen_.ncb_cmd_cplt, __ATOMIC_ACQUIRE) != NRC_PENDING) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Reset and add the name: 0 or the return code.
  int start() {
    NCB r;
    memset(&r, 0, sizeof r);
    // The reset has to come before the name is added, because it clears the names and sessions
    // held on the adapter.
    if (UCHAR rc = nbCommand(&r, NCBRESET, lana_)) return rc;
    NCB a;
    memset(&a, 0, sizeof a);
    memcpy(a.ncb_name, name_, NCBNAMSZ);
    return nbCommand(&a, NCBADDNAME, lana_);
  }
  // Null means no caller in time or a failed listen. After a time-out the listen stays pending,
  // and the next call picks up a caller who arrived in between.
  std::unique_ptr<SideConn> accept(int ms) override {
    if (!pending_) {
      memset(&listen_, 0, sizeof listen_);
      memcpy(listen_.ncb_name, name_, NCBNAMSZ);
      // An asterisk as the call name accepts a caller of any name.
      listen_.ncb_callname[0] = '*';
      listen_.ncb_rto = 1;  // receives wake every 500 ms, so reads keep their deadlines
      nbCommand(&listen_, NCBLISTEN | ASYNCH, lana_);
      pending_ = true;
    }
    const int64_t deadline = nowMs() + ms;
    // The completion is set outside this thread. The acquire load keeps the reads of the return
    // code, session number and caller name below from moving ahead of it.
    while (__atomic_load_n(&listen_.ncb_cmd_cplt, __ATOMIC_ACQUIRE) == NRC_PENDING) {
      if (nowMs() >= deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Cleared before the result is looked at, so that after a failure the next call starts a new
    // listen.
    pending_ = false;
    if (listen_.ncb_retcode != NRC_GOODRET) return nullptr;
    // The caller's name can fill all 16 bytes, so the extra zero byte ends the string.
    char caller[NCBNAMSZ + 1] = {};
    memcpy(caller, listen_.ncb_callname, NCBNAMSZ);
    return std::make_unique<NbConn>(lana_, listen_.ncb_lsn, std::string("netbios:") + caller);
  }
  std::string name() const override { return "netbios " + text_; }

 private:
  int lana_;
  std::string text_;
  UCHAR name_[NCBNAMSZ];
  NCB listen_{};
  bool pending_ = false;
};

// ---- IPX/SPX ----

std::once_flag gWsaOnce;
// Written inside the call_once and read after it, so it needs no lock of its own.
int gWsaRc = 0;

// Wants exactly two characters per byte: "4A01" with n = 2 gives 0x4A, 0x01. When it returns
// false, out may already be partly written.
bool hexBytes(const std::string& t, unsigned char* out, size_t n) {
  if (t.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v;
    if (sscanf(t.substr(2 * i, 2).c_str(), "%2x", &v) != 1) return false;
    out[i] = (unsigned char)v;
  }
  return true;
}

bool waitSocket(SOCKET s, int ms) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(s, &r);
  // Splits the milliseconds for select: 1500 becomes 1 s and 500000 microseconds.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return select(0, &r, nullptr, nullptr, &tv) > 0;
}

class IpxConn : public SideConn {
 public:
  IpxConn(SOCKET s, std::string peer) : s_(s), peer_(std::move(peer)) {}
  ~IpxConn() override { closesocket(s_); }
  // Uses the same results as NbConn::read: recv's 0 for a connection the peer closed is passed on
  // as it is. The cap of 1 << 20 keeps the size within an int.
  long read(void* buf, size_t n, int timeoutMs) override {
    if (!waitSocket(s_, timeoutMs)) return -2;
    int k = recv(s_, static_cast<char*>(buf), (int)std::min<size_t>(n, 1 << 20), 0);
    return k < 0 ? -1 : k;
  }
  int write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      // send may take less than it was offered, so the loop goes on from where it stopped.
      int k = send(s_, p, (int)std::min<size_t>(n, 1 << 20), 0);
      if (k <= 0) return -1;
      p += k;
      n -= (size_t)k;
    }
    return 0;
  }
  // Ends the traffic but leaves the handle open until the destructor, so a thread still in read()
  // does not work on a handle that has been reused.
  void shut() override { shutdown(s_, SD_BOTH); }
  std::string peer() const override { return peer_; }

 private:
  SOCKET s_;
  std::string peer_;
};

class IpxListener : public SideListener {
 public:
  IpxListener(SOCKET s, std::string text) : s_(s), text_(std::move(text)) {}
  ~IpxListener() override { closesocket(s_); }
  std::unique_ptr<SideConn> accept(int ms) override {
    if (!waitSocket(s_, ms)) return nullptr;
    SOCKET c = ::accept(s_, nullptr, nullptr);
    if (c == INVALID_SOCKET) return nullptr;
    // The peer's address is not asked for; a running number tells the connections apart.
    return std::make_unique<IpxConn>(c, "ipx:" + std::to_string(++count_));
  }
  std::string name() const override { return "ipx " + text_; }

 private:
  SOCKET s_;
  std::string text_;
  int count_ = 0;
};

// ---- CPI-C ----

constexpr size_t kCpicRecord = 65536;

// Carries a byte stream over a conversation in which one side at a time may send. write() collects
// the answer in out_, and read() passes it on together with the send permission when it needs the
// client's next data. sendState_ tells whether this side holds that permission.
class CpicConn : public SideConn {
 public:
  explicit CpicConn(const unsigned char* id, std::string peer) : peer_(std::move(peer)), in_(kCpicRecord) {
    memcpy(id_, id, sizeof id_);
    CM_INT32 rc = CM_OK, v = CM_NON_BLOCKING;
    // In non-blocking mode a call may return CM_OPERATION_INCOMPLETE; the event then signals its
    // completion and cmwait fetches the result.
    cmspm(id_, &v, &rc);
    event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    WinCPICSetEvent(id_, event_, &rc);
  }
  ~CpicConn() override {
    {
      std::lock_guard<std::mutex> g(m_);
      if (!ended_) {
        ended_ = true;
        CM_INT32 rc = CM_OK;
        // Nobody reads again after the last answer, so turn() will not send it. It goes out here
        // together with the normal end of the conversation; without output or permission the
        // conversation is ended abnormally.
        if (sendState_ && !out_.empty()) {
          CM_INT32 t = CM_SEND_AND_DEALLOCATE, len = (CM_INT32)out_.size(), rts = 0;
          cmsst(id_, &t, &rc);
          cmsend(id_, out_.data(), &len, &rts, &rc);
        } else {
          CM_INT32 t = CM_DEALLOCATE_ABEND;
          cmsdt(id_, &t, &rc);
          cmdeal(id_, &rc);
        }
      }
    }
    // An unfinished receive still holds the addresses of in_, len_ and status_, so it is collected
    // before these members go away.
    if (outstanding_) {
      CM_INT32 convRc = 0, rc = 0;
      cmwait(id_, &convRc, &rc);
    }
    HANDLE ev = nullptr;
    CM_INT32 rc = 0;
    // Detaches the event from the conversation before its handle is closed.
    WinCPICExtractEvent(id_, &ev, &rc);
    if (event_) CloseHandle(event_);
  }
  long read(void* buf, size_t n, int timeoutMs) override {
    const int64_t deadline = nowMs() + timeoutMs;
    while (pos_ == end_) {
      // A receive left over from a read that timed out is waited for again instead of starting a
      // second one. That is why its buffer and result fields are members.
      if (!outstanding_) {
        // The client can send nothing while this side holds the permission, so it is given back
        // before receiving.
        if (sendState_ && turn() != 0) return -1;
        CM_INT32 rc = CM_OK;
        ask_ = (CM_INT32)in_.size();
        cmrcv(id_, in_.data(), &ask_, &dataRecv_, &len_, &status_, &rts_, &rc);
        if (rc == CM_OPERATION_INCOMPLETE) {
          outstanding_ = true;
        } else if (long r = took(rc)) {
          return r;
        } else {
          continue;
        }
      }
      const int64_t left = deadline - nowMs();
      if (left <= 0 || WaitForSingleObject(event_, (DWORD)left) != WAIT_OBJECT_0) return -2;
      CM_INT32 convRc = CM_OK, rc = CM_OK;
      cmwait(id_, &convRc, &rc);
      outstanding_ = false;
      if (long r = took(rc == CM_OK ? convRc : rc)) return r;
    }
    const size_t k = std::min(n, end_ - pos_);
    memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return (long)k;
  }
  // Success may just mean the data was collected. Of 150000 bytes, two records of 65536 are sent
  // and 18928 stay in out_ for turn() or the destructor.
  int write(const void* buf, size_t n) override {
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    out_.insert(out_.end(), p, p + n);
    // A long answer goes out in records as it grows.
    while (out_.size() >= kCpicRecord) {
      if (!sendState_ && takePermission() != 0) return -1;
      // The send type is set for each record because turn() leaves a different one on the
      // conversation.
      CM_INT32 rc = CM_OK, t = CM_BUFFER_DATA, len = (CM_INT32)kCpicRecord, rts = 0;
      cmsst(id_, &t, &rc);
      cmsend(id_, out_.data(), &len, &rts, &rc);
      if (rc != CM_OK) return -1;
      out_.erase(out_.begin(), out_.begin() + kCpicRecord);
    }
    return 0;
  }
  void shut() override {
    std::lock_guard<std::mutex> g(m_);
    if (ended_) return;
    // Keeps the destructor from ending the conversation a second time; output still in out_ is
    // then dropped.
    ended_ = true;
    CM_INT32 rc = CM_OK, t = CM_DEALLOCATE_ABEND;
    cmsdt(id_, &t, &rc);
    cmdeal(id_, &rc);
  }
  std::string peer() const override { return peer_; }

 private:
  // The answer so far goes with the send permission; with none, the
  // permission alone.
  int turn() {
    CM_INT32 rc = CM_OK;
    if (!out_.empty()) {
      CM_INT32 t = CM_SEND_AND_PREP_TO_RECEIVE, len = (CM_INT32)out_.size(), rts = 0;
      cmsst(id_, &t, &rc);
      cmsend(id_, out_.data(), &len, &rts, &rc);
      out_.clear();
    } else {
      cmptr(id_, &rc);
    }
    sendState_ = false;
    return rc == CM_OK ? 0 : -1;
  }
  // Waits (at most 10 s) for the client's send permission.
  int takePermission() {
    CM_INT32 rc = CM_OK, want = 0, dr = 0, len = 0, st = 0, rts = 0;
    // Asks for zero bytes, so that the status comes back without taking any of the client's data.
    cmrcv(id_, nullptr, &want, &dr, &len, &st, &rts, &rc);
    if (rc == CM_OPERATION_INCOMPLETE) {
      if (WaitForSingleObject(event_, 10000) != WAIT_OBJECT_0) return -1;
      CM_INT32 convRc = CM_OK;
      cmwait(id_, &convRc, &rc);
      // The conversation's own result counts only if the wait itself succeeded.
      if (rc == CM_OK) rc = convRc;
    }
    if (rc != CM_OK || st != CM_SEND_RECEIVED) return -1;
    sendState_ = true;
    return 0;
  }
  // A completed receive: 0 to go on, or what read() returns.
  long took(CM_INT32 rc) {
    if (rc == CM_DEALLOCATED_NORMAL || rc == CM_DEALLOCATED_ABEND || rc == CM_RESOURCE_FAILURE_NO_RETRY) {
      std::lock_guard<std::mutex> g(m_);
      ended_ = true;
      return 0;
    }
    if (rc != CM_OK) return -1;
    // The permission may arrive with data or alone. Alone, len_ is 0 and pos_ equals end_, so
    // read() goes round again and hands the permission back through turn().
    if (status_ == CM_SEND_RECEIVED) sendState_ = true;
    pos_ = 0;
    end_ = len_ > 0 ? (size_t)len_ : 0;
    return 0;
  }

  unsigned char id_[8];
  std::string peer_;
  std::vector<unsigned char> in_, out_;
  size_t pos_ = 0, end_ = 0;
  HANDLE event_ = nullptr;
  bool outstanding_ = false;
  bool sendState_ = false;
  CM_INT32 ask_ = 0, dataRecv_ = 0, len_ = 0, status_ = 0, rts_ = 0;
  std::mutex m_;
  bool ended_ = false;
};

class CpicListener : public SideListener {
 public:
  explicit CpicListener(std::string text) : text_(std::move(text)) {}
  std::unique_ptr<SideConn> accept(int ms) override {
    // cmaccp is called once a conversation is reported, so the wait for a client is bounded by ms.
    if (!WinCPICIncoming((DWORD)ms)) return nullptr;
    unsigned char id[8];
    CM_INT32 rc = CM_OK;
    cmaccp(id, &rc);
    if (rc != CM_OK) return nullptr;
    return std::make_unique<CpicConn>(id, "cpic:" + std::to_string(++count_));
  }
  std::string name() const override { return "cpic " + text_; }

 private:
  std::string text_;
  int count_ = 0;
};

}  // namespace

std::unique_ptr<SideListener> sideListenNetbios(const std::string& name, int lana, std::string* error) {
  if (name.empty() || name.size() > NCBNAMSZ - 1) {
    *error = "a NetBIOS name has 1 to 15 characters";
    return nullptr;
  }
  auto l = std::make_unique<NbListener>(lana, name);
  // On failure the listener is destroyed on return, which resets the adapter again; no listen is
  // pending yet, so there is no wait.
  if (int rc = l->start()) {
    *error = "cannot add the NetBIOS name " + name + ": return code " + std::to_string(rc);
    return nullptr;
  }
  return l;
}

std::unique_ptr<SideListener> sideListenIpx(const std::string& address, std::string* error) {
  unsigned char net[4], node[6], sock[2];
  // The second colon is searched for only if there is a first. In a well-formed address they stand
  // at positions 8 and 21, and the substr calls below run only when both were found.
  const size_t a = address.find(':'), b = a == std::string::npos ? a : address.find(':', a + 1);
  if (b == std::string::npos || !hexBytes(address.substr(0, a), net, 4) ||
      !hexBytes(address.substr(a + 1, b - a - 1), node, 6) || !hexBytes(address.substr(b + 1), sock, 2)) {
    *error = "an IPX address is NNNNNNNN:HHHHHHHHHHHH:SSSS (hex)";
    return nullptr;
  }
  // The library is started once per process, and a failure is remembered for later callers too.
  std::call_once(gWsaOnce, [] {
    WSADATA d;
    gWsaRc = WSAStartup(MAKEWORD(1, 1), &d);
  });
  if (gWsaRc != 0) {
    *error = "the socket library did not start: " + std::to_string(gWsaRc);
    return nullptr;
  }
  SOCKET s = socket(AF_IPX, SOCK_STREAM, NSPROTO_SPXII);
  if (s == INVALID_SOCKET) {
    *error = "no IPX socket: " + std::to_string(WSAGetLastError());
    return nullptr;
  }
  sockaddr_ipx sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_family = AF_IPX;
  memcpy(sa.sa_netnum, net, 4);
  memcpy(sa.sa_nodenum, node, 6);
  // The bytes are copied in the order written, which is already network order, so no htons is
  // needed.
  memcpy(&sa.sa_socket, sock, 2);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), (int)sizeof sa) != 0 || listen(s, 16) != 0) {
    *error = "cannot listen on IPX " + address + ": " + std::to_string(WSAGetLastError());
    // Closed after the error text is built, because closesocket could replace the last error code.
    closesocket(s);
    return nullptr;
  }
  return std::make_unique<IpxListener>(s, address);
}

std::unique_ptr<SideListener> sideListenCpic(const std::string& lu, const std::string& tp, std::string* error) {
  if (lu.empty() || lu.size() > 17 || tp.empty() || tp.size() > 64) {
    *error = "a partner LU name has 1 to 17 characters, a TP name 1 to 64";
    return nullptr;
  }
  WCPICDATA d;
  if (int rc = WinCPICStartup(MAKEWORD(1, 0), &d)) {
    *error = "CPI-C did not start: " + std::to_string(rc);
    return nullptr;
  }
  if (!WinCPICServeTP(lu.c_str(), tp.c_str())) {
    *error = "cannot serve the transaction program " + lu + "/" + tp;
    return nullptr;
  }
  return std::make_unique<CpicListener>(lu + "/" + tp);
}

}  // namespace bxms
