// Test support for the communication tests: a fixture with the engine
// pieces a commObj needs, capture of traces, numbered messages and
// error-log lines, and a small loopback TCP peer.
#pragma once
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "bxmem.h"
#include "commobj.h"
#include "errlog.h"
#include "hostfixture.h"
#include "mempool.h"
#include "nlseam.h"
#include "orva/host.h"
#include "orvawin.h"
#include "psthread.h"
#include "scriptcomm.h"
#include "tcpip.h"
#include "trace.h"

namespace commtest {

// A numbered message as the code formatted or printed it.
struct Msg {
  unsigned num;
  std::vector<long long> ints;
  std::vector<std::string> texts;
};

struct Capture {
  std::mutex m;
  std::vector<Msg> msgs;
  std::vector<std::string> log;  // error-log lines
  std::string trace;             // everything traced
};
inline Capture& cap() {
  static Capture c;
  return c;
}

// The inserts of the messages these tests meet: d an int, s a text.
inline const char* insertsOf(unsigned num) {
  switch (num) {
    case 20578: case 20586: case 20590: case 22001: return "d";
    case 20648: case 20653: case 20669: case 20670: case 20671: case 20672: case 20673: case 20676:
    case 20677: case 20678: case 20679: return "d";
    case 20644: return "dd";
    case 20162: case 20173: case 20280: return "d";
    case 20161: return "sd";
    case 20185: return "sss";
    case 20194: return "sdd";
    case 20204: case 20205: return "s";
    case 22247: return "ds";
    case 20646: return "sd";
    case 20674: case 20675: return "s";
    case 20601: case 20603: return "dd";
    case 20589: case 20592: return "s";
    default: return "";
  }
}

inline Msg readMsg(unsigned num, va_list ap) {
  Msg m{num, {}, {}};
  for (const char* k = insertsOf(num); *k; ++k) {
    if (*k == 'd') m.ints.push_back(va_arg(ap, int));
    else m.texts.emplace_back(va_arg(ap, const char*));
  }
  return m;
}

inline int recordFormat(char* buf, int size, unsigned num, va_list ap) {
  Msg m = readMsg(num, ap);
  std::string out = "MSG" + std::to_string(num);
  for (long long v : m.ints) out += " " + std::to_string(v);
  for (const std::string& t : m.texts) out += " " + t;
  {
    std::lock_guard<std::mutex> g(cap().m);
    cap().msgs.push_back(m);
  }
  snprintf(buf, size, "%s\n", out.c_str());
  return (int)strlen(buf);
}

inline int recordPrint(unsigned num, va_list ap) {
  Msg m = readMsg(num, ap);
  std::lock_guard<std::mutex> g(cap().m);
  cap().msgs.push_back(m);
  return 1;
}

inline int captureLog(const char* text) {
  std::lock_guard<std::mutex> g(cap().m);
  cap().log.emplace_back(text);
  return (int)strlen(text);
}

inline int traceSink(int phase, const char* text, void*) {
  if (phase == 1 && text) {
    std::lock_guard<std::mutex> g(cap().m);
    cap().trace += text;
  }
  return 0;
}

inline int countMsgs(unsigned num) {
  std::lock_guard<std::mutex> g(cap().m);
  int n = 0;
  for (const Msg& m : cap().msgs) n += m.num == num;
  return n;
}

inline std::vector<Msg> msgsOf(unsigned num) {
  std::lock_guard<std::mutex> g(cap().m);
  std::vector<Msg> out;
  for (const Msg& m : cap().msgs)
    if (m.num == num) out.push_back(m);
  return out;
}

inline std::string traced() {
  std::lock_guard<std::mutex> g(cap().m);
  return cap().trace;
}

// The bytes as a hex dump shows them ("%02X" each).
inline std::string hexOf(const std::string& bytes) {
  std::string h;
  char b[3];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02X", c);
    h += b;
  }
  return h;
}
// Everything traced without blanks and line ends, so that a dump's hex
// can be searched whatever its grouping.
inline std::string tracedDumps() {
  std::string out;
  for (char c : traced())
    if (c != ' ' && c != '\n') out += c;
  return out;
}

inline int countIn(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

inline std::string logged() {
  std::lock_guard<std::mutex> g(cap().m);
  std::string all;
  for (const std::string& l : cap().log) all += l;
  return all;
}

inline void clearCapture() {
  std::lock_guard<std::mutex> g(cap().m);
  cap().msgs.clear();
  cap().log.clear();
  cap().trace.clear();
}

// The engine pieces: memory, a pool, the comm lock and registry, trace to a
// sink, captured messages and error log.  The method's seconds are 20 ms.
class CommFixture : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    psThreadInit(1);
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
    pool_ = mpCreate(8);
    ASSERT_GT(pool_, 0);
    ASSERT_EQ(commInitLock(), 0);
    commInitMethodTable();
    clearCapture();
    nlSeamInstall(recordFormat, recordPrint);
    logMsgSetSink(captureLog);
    ASSERT_EQ(traceInit(), 0);
    traceSetConsoleSink(traceSink, nullptr);
    ASSERT_EQ(traceOpenFile("CONSOLE"), 0);
    traceNoConsoleEcho();
    traceFlags[TR_COMM] = 1;
    tcpSetSecondLength(20);
  }
  void TearDown() override {
    commTermMethodTable();
    commTermLock();
    tcpSetSslHooks(nullptr);
    scriptCommUse(nullptr);
    tcpSetSecondLength(1000);
    hostFaultClear();
    hostSetSocketBufferCap(0);
    memset(traceFlags, 0, sizeof traceFlags);
    memset(testFlags, 0, sizeof testFlags);
    traceClose();
    traceTerm();
    nlSeamInstall(nullptr, nullptr);
    logMsgSetSink(nullptr);
    mpDestroy(pool_);
    mpTerm();
    HostTest::TearDown();
  }
  commObj* newObj() {
    commObj* c = new_CommObj(pool_);
    EXPECT_NE(c, nullptr);
    return c;
  }
  // A TCP/IP object loaded for the loopback server at `port`.
  commObj* tcpObj(u_short port, uint32_t buffSize = 32768, uint32_t window = 32768) {
    commObj* c = newObj();
    EXPECT_EQ(commLoad(c, COMM_TCPIP), 0);
    commTcpInfo& t = c->commMethodInfo.tcp;
    t.tcpPortNum = port;
    strcpy(t.tcpServerAddr, "127.0.0.1");
    t.tcpBuffSize = buffSize;
    t.tcpWindowSize = window;
    return c;
  }
  int pool_ = -1;
};

// A socket connected to the loopback port, or INVALID_SOCKET.
inline SOCKET connectLoopback(u_short port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  a.sin_port = htons(port);
  if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// A loopback TCP peer on a free port: accepts connections one after another
// and hands each chunk received to onData (default: echo it back).
// Everything received is kept.
class Peer {
 public:
  explicit Peer(std::function<void(Peer&, SOCKET, const std::string&)> onData = nullptr)
      : onData_(std::move(onData)) {
    WSADATA d;
    WSAStartup(MAKEWORD(1, 1), &d);
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(listen_, (sockaddr*)&a, sizeof a);
    ::listen(listen_, 16);
    int len = sizeof a;
    getsockname(listen_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Peer() {
    stop_ = true;
    closesocket(listen_);
    {
      std::lock_guard<std::mutex> g(m_);
      if (conn_ != INVALID_SOCKET) closesocket(conn_);
    }
    thread_.join();
    WSACleanup();
  }
  u_short port() const { return port_; }
  std::string received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
  }
  int accepts() const { return accepts_.load(); }
  // Waits until at least n bytes arrived (false after ms).
  bool waitFor(size_t n, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
      if (received().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return received().size() >= n;
  }
  // Sends on the current connection.
  void sendNow(const std::string& bytes) {
    SOCKET s;
    {
      std::lock_guard<std::mutex> g(m_);
      s = conn_;
    }
    send(s, bytes.data(), (int)bytes.size(), 0);
  }
  // Ends the current connection from this side (the client reads 0).
  void closeConnection() {
    std::lock_guard<std::mutex> g(m_);
    if (conn_ != INVALID_SOCKET) shutdown(conn_, SD_SEND);
  }

 private:
  void run() {
    while (!stop_) {
      SOCKET s = accept(listen_, nullptr, nullptr);
      if (s == INVALID_SOCKET) return;
      ++accepts_;
      {
        std::lock_guard<std::mutex> g(m_);
        conn_ = s;
      }
      char buf[65536];
      for (;;) {
        int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::string chunk(buf, (size_t)n);
        {
          std::lock_guard<std::mutex> g(m_);
          received_ += chunk;
        }
        if (onData_) onData_(*this, s, chunk);
        else send(s, chunk.data(), (int)chunk.size(), 0);
      }
      std::lock_guard<std::mutex> g(m_);
      if (conn_ == s) {
        closesocket(s);
        conn_ = INVALID_SOCKET;
      }
    }
  }
  std::function<void(Peer&, SOCKET, const std::string&)> onData_;
  SOCKET listen_ = INVALID_SOCKET;
  SOCKET conn_ = INVALID_SOCKET;
  u_short port_ = 0;
  std::mutex m_;
  std::string received_;
  std::atomic<int> accepts_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port bound by the test: without listening it refuses
// connections; listening but never accepting, its peer is deaf (the backlog
// takes connections, nothing reads them).
class BoundPort {
 public:
  explicit BoundPort(bool listening) {
    WSADATA d;
    WSAStartup(MAKEWORD(1, 1), &d);
    s_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(s_, (sockaddr*)&a, sizeof a);
    if (listening) listen(s_, 4);
    int len = sizeof a;
    getsockname(s_, (sockaddr*)&a, &len);
    port_ = ntohs(a.sin_port);
  }
  ~BoundPort() {
    closesocket(s_);
    WSACleanup();
  }
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;
  u_short port() const { return port_; }

 private:
  SOCKET s_;
  u_short port_;
};

struct RefusingPort : BoundPort {
  RefusingPort() : BoundPort(false) {}
};
struct DeafPort : BoundPort {
  DeafPort() : BoundPort(true) {}
};

}  // namespace commtest
