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

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- NetBIOS ----

constexpr size_t kNbMessage = 65535;

UCHAR nbCommand(NCB* n, UCHAR command, int lana) {
  n->ncb_command = command;
  n->ncb_lana_num = (UCHAR)lana;
  return Netbios(n);
}

class NbConn : public SideConn {
 public:
  NbConn(int lana, UCHAR lsn, std::string peer) : lana_(lana), lsn_(lsn), peer_(std::move(peer)), in_(kNbMessage) {}
  ~NbConn() override { shut(); }
  long read(void* buf, size_t n, int timeoutMs) override {
    const int64_t deadline = nowMs() + timeoutMs;
    while (pos_ == end_) {
      NCB r;
      memset(&r, 0, sizeof r);
      r.ncb_lsn = lsn_;
      r.ncb_buffer = in_.data();
      r.ncb_length = (WORD)in_.size();
      UCHAR rc = nbCommand(&r, NCBRECV, lana_);
      if (rc == NRC_CMDTMO) {
        if (nowMs() >= deadline) return -2;
        continue;
      }
      if (rc == NRC_SCLOSED || rc == NRC_SABORT || rc == NRC_SNUMOUT) return 0;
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

class NbListener : public SideListener {
 public:
  NbListener(int lana, const std::string& name) : lana_(lana), text_(name) {
    memset(name_, 0, sizeof name_);
    memcpy(name_, name.data(), std::min<size_t>(name.size(), NCBNAMSZ - 1));
  }
  ~NbListener() override {
    // The reset ends the pending listen; its completion is waited for
    // before the NCB goes.
    NCB r;
    memset(&r, 0, sizeof r);
    nbCommand(&r, NCBRESET, lana_);
    for (int i = 0; pending_ && i < 400; ++i) {
      if (__atomic_load_n(&listen_.ncb_cmd_cplt, __ATOMIC_ACQUIRE) != NRC_PENDING) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Reset and add the name: 0 or the return code.
  int start() {
    NCB r;
    memset(&r, 0, sizeof r);
    if (UCHAR rc = nbCommand(&r, NCBRESET, lana_)) return rc;
    NCB a;
    memset(&a, 0, sizeof a);
    memcpy(a.ncb_name, name_, NCBNAMSZ);
    return nbCommand(&a, NCBADDNAME, lana_);
  }
  std::unique_ptr<SideConn> accept(int ms) override {
    if (!pending_) {
      memset(&listen_, 0, sizeof listen_);
      memcpy(listen_.ncb_name, name_, NCBNAMSZ);
      listen_.ncb_callname[0] = '*';
      listen_.ncb_rto = 1;  // receives wake every 500 ms, so reads keep their deadlines
      nbCommand(&listen_, NCBLISTEN | ASYNCH, lana_);
      pending_ = true;
    }
    const int64_t deadline = nowMs() + ms;
    while (__atomic_load_n(&listen_.ncb_cmd_cplt, __ATOMIC_ACQUIRE) == NRC_PENDING) {
      if (nowMs() >= deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pending_ = false;
    if (listen_.ncb_retcode != NRC_GOODRET) return nullptr;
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
int gWsaRc = 0;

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
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return select(0, &r, nullptr, nullptr, &tv) > 0;
}

class IpxConn : public SideConn {
 public:
  IpxConn(SOCKET s, std::string peer) : s_(s), peer_(std::move(peer)) {}
  ~IpxConn() override { closesocket(s_); }
  long read(void* buf, size_t n, int timeoutMs) override {
    if (!waitSocket(s_, timeoutMs)) return -2;
    int k = recv(s_, static_cast<char*>(buf), (int)std::min<size_t>(n, 1 << 20), 0);
    return k < 0 ? -1 : k;
  }
  int write(const void* buf, size_t n) override {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
      int k = send(s_, p, (int)std::min<size_t>(n, 1 << 20), 0);
      if (k <= 0) return -1;
      p += k;
      n -= (size_t)k;
    }
    return 0;
  }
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
    return std::make_unique<IpxConn>(c, "ipx:" + std::to_string(++count_));
  }
  std::string name() const override { return "ipx " + text_; }

 private:
  SOCKET s_;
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
  if (int rc = l->start()) {
    *error = "cannot add the NetBIOS name " + name + ": return code " + std::to_string(rc);
    return nullptr;
  }
  return l;
}

std::unique_ptr<SideListener> sideListenIpx(const std::string& address, std::string* error) {
  unsigned char net[4], node[6], sock[2];
  const size_t a = address.find(':'), b = a == std::string::npos ? a : address.find(':', a + 1);
  if (b == std::string::npos || !hexBytes(address.substr(0, a), net, 4) ||
      !hexBytes(address.substr(a + 1, b - a - 1), node, 6) || !hexBytes(address.substr(b + 1), sock, 2)) {
    *error = "an IPX address is NNNNNNNN:HHHHHHHHHHHH:SSSS (hex)";
    return nullptr;
  }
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
  memcpy(&sa.sa_socket, sock, 2);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), (int)sizeof sa) != 0 || listen(s, 16) != 0) {
    *error = "cannot listen on IPX " + address + ": " + std::to_string(WSAGetLastError());
    closesocket(s);
    return nullptr;
  }
  return std::make_unique<IpxListener>(s, address);
}

}  // namespace bxms

namespace bxms {
std::unique_ptr<SideListener> sideListenCpic(const std::string&, const std::string&, std::string* error) {
  *error = "CPI-C conversations are not served";
  return nullptr;
}
}  // namespace bxms
