// A real sign-on over the shared-memory channel: a relay in the test
// listens as "VS_LANFreeMode" and passes the bytes to and from the test
// backup server, as the LAN-free proxy would.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include "des.h"
#include "sesstest.h"
#include "shmchan.h"

namespace {

using namespace commtest;
using namespace std::chrono_literals;

class QvtSignOn : public SignedOnSession {};

// The constructor registers the listening name before it returns, so a session opened once ready()
// is true finds the listener; the accept itself waits on the main_ thread. After it, run() copies
// channel to socket while a second thread copies socket to channel.
class Relay {
 public:
  Relay(int pool, u_short port) : port_(port) {
    listening_ = new_CommObj(pool);
    accepted_ = new_CommObj(pool);
    if (!listening_ || !accepted_ || commLoad(listening_, COMM_QVTEM) != 0 ||
        commLoad(accepted_, COMM_QVTEM) != 0)
      return;
    strcpy(listening_->commMethodInfo.qvtem.listenerName, "VS_LANFreeMode");
    if (commInitInbound(listening_) != 0) return;
    ok_ = true;
    main_ = std::async(std::launch::async, [this] { run(); });
  }
  // The socket shutdown ends a blocked recv or send, the abort wakes a channel read or write, and
  // the terminate ends the accept, so whichever call the thread is in gets its wake-up.
  ~Relay() {
    if (!ok_) return;
    if (sock_ != INVALID_SOCKET) shutdown(sock_, 2);
    commAbort(accepted_);
    commTermInbound(listening_);  // ends an accept still waiting
    if (main_.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the relay did not end";
  }
  bool ready() const { return ok_; }
  std::atomic<long> toServer{0}, toClient{0};

 private:
  void run() {
    if (commAcceptInbound(listening_, accepted_, 0) != 0) return;
    sock_ = connectLoopback(port_);
    if (sock_ == INVALID_SOCKET) return;
    auto back = std::async(std::launch::async, [this] {
      char b[65536];
      for (;;) {
        int n = recv(sock_, b, sizeof b, 0);
        if (n <= 0) break;
        // Each piece is flushed at once, because a write alone keeps a part-filled buffer on this
        // side and the client would wait for an answer it cannot see.
        if (commWrite(accepted_, b, n) != 0 || commFlush(accepted_) != 0) break;
        toClient += n;
      }
    });
    // Holds one whole channel buffer; being static, its 256 KB stay off the thread's stack.
    static char b[QVT_BUFFER_SIZE];
    for (;;) {
      int n = 0;
      // The length of the next piece is unknown, so this takes whatever the current buffer holds.
      // The client's close makes the call fail, which ends the loop.
      if (commReadAvailable(accepted_, b, sizeof b, &n) != 0 || n <= 0) break;
      if (send(sock_, b, n, 0) != n) break;
      toServer += n;
    }
    // The shutdown makes the other thread's recv return. Only when that thread has ended are the
    // socket and the channel it writes to closed.
    shutdown(sock_, 2);
    back.wait();
    closesocket(sock_);
    sock_ = INVALID_SOCKET;
    commClose(accepted_);
  }
  u_short port_;
  // Stays false when a load or the listen fails; no thread was started then, and the destructor
  // has nothing to end.
  bool ok_ = false;
  commObj* listening_ = nullptr;
  commObj* accepted_ = nullptr;
  std::atomic<SOCKET> sock_{INVALID_SOCKET};
  std::future<void> main_;
};

TEST_F(QvtSignOn, ALanFreeSessionSignsOnThroughTheChannel) {
  qvtSetSecondLength(20);
  Relay relay(pool_, server_.port());
  ASSERT_TRUE(relay.ready());
  traceFlags[TR_COMM] = 1;
  sess* s = new_SessObj(ob_);
  ASSERT_NE(s, nullptr);
  s->sessSetUChar(s, SA_VSMODE, VS_MODE_LANFREE);
  s->sessSetStr(s, SA_NODENAME, "NODE1");
  s->sessSetPassword(s, "secret");
  ASSERT_EQ(sessEstablish(s), 0) << server_.log();
  EXPECT_TRUE(s->sessIsSignedOn(s));
  // A successful sign-on alone would not show its route; the method and the two byte counts show
  // that both directions went through the relay.
  EXPECT_EQ(s->sessGetUShort(s, SA_COMMMETHOD), COMM_QVTEM) << "not the direct retry";
  EXPECT_GT(relay.toServer.load(), 0);
  EXPECT_GT(relay.toClient.load(), 0);
  EXPECT_NE(traced().find("QvtOpen: Opening session "), std::string::npos);
  delete_SessObj(s);
  EXPECT_NE(traced().find("QvtClose: Closing session "), std::string::npos);
  qvtSetSecondLength(1000);
}

}  // namespace
