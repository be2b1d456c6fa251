// A real sign-on over the named-pipe method: a relay in the test serves
// "\\.\pipe\lanfree" and passes the bytes to and from the test backup
// server, as a storage agent would.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include "des.h"
#include "namedpipe.h"
#include "sesstest.h"

namespace {

using namespace commtest;
using namespace std::chrono_literals;

class NpSignOn : public SignedOnSession {};

// Serves one client of the pipe, relaying to the server's port.
class Relay {
 public:
  explicit Relay(u_short port) : port_(port) {
    pipe_ = CreateNamedPipeA("\\\\.\\pipe\\lanfree", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 8192, 8192, 0, nullptr);
    main_ = std::async(std::launch::async, [this] { run(); });
  }
  ~Relay() {
    // Whatever state the relay is in, closing both ends lets it finish.
    if (sock_ != INVALID_SOCKET) shutdown(sock_, 2);
    if (main_.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the relay did not end";
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  bool ready() const { return pipe_ != INVALID_HANDLE_VALUE; }
  std::atomic<long> toServer{0}, toClient{0};

 private:
  void run() {
    if (pipe_ == INVALID_HANDLE_VALUE) return;
    ConnectNamedPipe(pipe_, nullptr);
    sock_ = connectLoopback(port_);
    if (sock_ == INVALID_SOCKET) return;
    auto back = std::async(std::launch::async, [this] {
      char b[65536];
      for (;;) {
        int n = recv(sock_, b, sizeof b, 0);
        if (n <= 0) break;
        DWORD put = 0;
        if (!WriteFile(pipe_, b, (DWORD)n, &put, nullptr)) break;
        toClient += n;
      }
      DisconnectNamedPipe(pipe_);
    });
    char b[65536];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(pipe_, b, sizeof b, &n, nullptr) && GetLastError() != ERROR_MORE_DATA) break;
      if (n > 0 && send(sock_, b, (int)n, 0) != (int)n) break;
      toServer += n;
    }
    shutdown(sock_, 2);
    back.wait();
    closesocket(sock_);
    sock_ = INVALID_SOCKET;
  }
  u_short port_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::atomic<SOCKET> sock_{INVALID_SOCKET};
  std::future<void> main_;
};

TEST_F(NpSignOn, ASessionSignsOnAndOffThroughThePipe) {
  Relay relay(server_.port());
  ASSERT_TRUE(relay.ready());
  traceFlags[TR_COMM] = 1;
  ob_->commMethod = COMM_NAMEDPIPES;
  std::strcpy(ob_->pipeName, "\\\\.\\pipe\\lanfree");
  sess* s = new_SessObj(ob_);
  ASSERT_NE(s, nullptr);
  s->sessSetStr(s, SA_NODENAME, "NODE1");
  s->sessSetPassword(s, "secret");
  ASSERT_EQ(sessEstablish(s), 0) << server_.log();
  EXPECT_TRUE(s->sessIsSignedOn(s));
  EXPECT_EQ(s->sessGetUShort(s, SA_COMMMETHOD), COMM_NAMEDPIPES);
  EXPECT_GT(relay.toServer.load(), 0);
  EXPECT_GT(relay.toClient.load(), 0);
  EXPECT_NE(traced().find("NpOpen : Named Pipe \\\\.\\pipe\\lanfree successfully open\n"), std::string::npos);
  delete_SessObj(s);
  EXPECT_NE(traced().find("NpClose: Np session closed.\n"), std::string::npos);
}

}  // namespace
