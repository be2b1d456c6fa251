/*
 * Runs the virtual server end to end over the in-process shared-memory channel, then calls the
 * object-set handler directly on a scripted channel. The first fixture installs the channel hooks,
 * so loading a client connection starts the server and ending the method table stops it. Tests
 * connect to a listener by name, write raw verb bytes and read whole verbs back with a time limit.
 * Delays, hooks and the LAN-free protocol are process-wide, so the tear-down puts them back after
 * the server has gone.
 */
#include "vserver.h"
#include <future>
#include "mempool.h"
#include "shmchan.h"
#include "vstest.h"

using namespace vstest;
using namespace std::chrono_literals;
using commtest::logged;

namespace {

class VsTest : public commtest::CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    // Shortens the channel's second from its usual 1000 to 20, so the wait for the accept threads
    // in TearDown stays brief.
    qvtSetSecondLength(20);
    vsSetStopDelay(0);
    vsInstallQvtHooks();
  }
  void TearDown() override {
    // Clients are aborted before they are closed and before the method table goes, so no session
    // is left waiting for input while the server stops.
    for (commObj* c : clients_) {
      commAbortConnection(c);
      commClose(c);
    }
    // Ending the method table runs the channel's clean-up, whose hook stops the server. The hooks
    // must therefore still be installed here and are removed further down.
    commTermMethodTable();
    // The accept threads end within the channel's second of the stop.
    for (int i = 0; i < 500 && vsAcceptThreadsRunning() > 0; ++i) Sleep(10);
    EXPECT_EQ(vsAcceptThreadsRunning(), 0);  // stops the server through the channel's clean-up
    EXPECT_EQ(vsGetVirtualServer(), nullptr);
    qvtSetVirtualServerHooks(nullptr);
    vsSetLanFreeProtocol(nullptr);
    qvtSetSecondLength(1000);
    vsSetStopDelay(3);
    CommFixture::TearDown();
  }
  // A client connection to a listener (the first one loads the channel,
  // which starts the server).
  commObj* connect(const char* listener, int* rc) {
    commObj* c = new_CommObj(pool_);
    EXPECT_NE(c, nullptr);
    strcpy(c->commMethodInfo.qvtem.listenerName, listener);
    *rc = commLoad(c, COMM_QVTEM);
    if (*rc == 0) *rc = commOpen(c);
    // Recorded even when the load or open failed, so TearDown closes the object either way.
    clients_.push_back(c);
    return c;
  }
  // A failed ASSERT leaves this helper but not the calling test, which then goes on to its next
  // step.
  void send(commObj* c, const std::string& bytes) {
    ASSERT_EQ(commWrite(c, bytes.data(), (int)bytes.size()), 0);
    ASSERT_EQ(commFlush(c), 0);
  }
  // The next verb from the server within two seconds ("" on a timeout or
  // an ended stream).
  std::string receive(commObj* c) {
    // The read can block, so it runs on its own thread. On a timeout the connection is aborted
    // first to release that read; waiting for the thread without the abort could hang the test.
    auto f = std::async(std::launch::async, [c]() -> std::string {
      unsigned char h[12];
      if (commRead(c, h, 4) != 0) return "";
      // The length is big-endian and counts the header: bytes 00 1A mean 26 in total, so 22 more
      // are read after the first 4. A third byte of 8 marks the 12-byte header, whose length is in
      // bytes 8 to 11.
      size_t len = (size_t)h[0] << 8 | h[1], head = 4;
      if (h[2] == 8) {
        if (commRead(c, h + 4, 8) != 0) return "";
        len = (size_t)h[8] << 24 | (size_t)h[9] << 16 | (size_t)h[10] << 8 | h[11];
        head = 12;
      }
      if (len < head) return "";
      std::string v((const char*)h, head);
      v.resize(len);
      if (len > head && commRead(c, &v[head], (int)(len - head)) != 0) return "";
      return v;
    });
    if (f.wait_for(2s) != std::future_status::ready) {
      commAbortConnection(c);
      f.wait();
      ADD_FAILURE() << "no verb from the server";
      return "";
    }
    return f.get();
  }
  std::vector<commObj*> clients_;
};

// The first half of a sign-on. The server answers after it has also read the enhanced verb, so
// tests send both together.
std::string signOn(const std::string& node) {
  VerbBuilder b(42);
  b.put8(10, 2);
  b.str(5, 7, "WinNT");
  b.str(11, 13, node);
  b.str(15, 17, "");
  b.str(20, 22, "en");
  return b.shortv(26);
}
std::string signOnEnhanced(const std::string& name2) {
  VerbBuilder b(33);
  b.str(12, 14, "");
  b.str(17, 19, name2);
  return b.shortv(27);
}

TEST_F(VsTest, StartsOnceWithTheChannelAndServesAnObjectSetSession) {
  int rc;
  commObj* c = connect(VS_OBJECTSET_LISTENER, &rc);
  ASSERT_EQ(rc, 0);
  VirtualServer* vs = vsGetVirtualServer();
  ASSERT_NE(vs, nullptr);
  EXPECT_EQ(vsStart(), vs) << "a second start returns the running server";
  EXPECT_NE(vsGetSessionManager(vs), nullptr);

  send(c, shortVerb(29, ""));
  std::string resp = receive(c);
  // 45 fixed bytes, then the 14 and 16 characters of the two names: 45 + 30 = 75.
  ASSERT_EQ(resp.size(), 75u);
  EXPECT_EQ(resp.substr(45), "Virtual ServerVirtual Platform");
  send(c, signOn("NODE1") + signOnEnhanced("NODE1"));
  // The enhanced answer (31) comes before the plain one (28). The last verb depends on the two
  // names being equal, as they are here.
  EXPECT_EQ(codeOf(receive(c)), 31u);
  EXPECT_EQ(codeOf(receive(c)), 28u);
  EXPECT_EQ(codeOf(receive(c)), 59u);
  send(c, shortVerb(20, ""));
  // The session ends: the server closes its end of the channel.
  unsigned char b;
  auto end = std::async(std::launch::async, [c, &b] { return commRead(c, &b, 1); });
  ASSERT_EQ(end.wait_for(2s), std::future_status::ready);
  EXPECT_NE(end.get(), 0);
}

TEST_F(VsTest, SessionsRunSideBySide) {
  int rc;
  commObj* a = connect(VS_OBJECTSET_LISTENER, &rc);
  ASSERT_EQ(rc, 0);
  commObj* b = connect(VS_OBJECTSET_LISTENER, &rc);
  ASSERT_EQ(rc, 0);
  send(a, shortVerb(24, ""));
  send(b, shortVerb(24, ""));
  // The second connection is answered while the first is still open; a server that took sessions
  // one after another would time out here.
  EXPECT_EQ(receive(b), shortVerb(24, ""));
  EXPECT_EQ(receive(a), shortVerb(24, ""));
}

TEST_F(VsTest, LanFreeSessionsGoToTheProxysProtocol) {
  // Static because a lambda that captures nothing is needed for the plain function pointer; hence
  // also the reset before use.
  static std::atomic<int> ran{0};
  ran = 0;
  vsSetLanFreeProtocol([](vssess* s) {
    ++ran;
    DccVirtualServerCU cu;
    return cu.vscuSendPingResp(s) == 0 ? s->sessFlush() : -1;
  });
  int rc;
  commObj* c = connect(VS_LANFREE_LISTENER, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(receive(c), shortVerb(24, ""));
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(VsTest, StopWithoutAServerDoesNothingAndStopEndsTheListeners) {
  vsStop();
  EXPECT_EQ(vsGetVirtualServer(), nullptr);
  ASSERT_NE(vsStart(), nullptr);
  int rc;
  connect(VS_OBJECTSET_LISTENER, &rc);
  EXPECT_EQ(rc, 0);
  vsStop();
  EXPECT_EQ(vsGetVirtualServer(), nullptr);
  commObj* late = new_CommObj(pool_);
  strcpy(late->commMethodInfo.qvtem.listenerName, VS_OBJECTSET_LISTENER);
  // Loading the method still succeeds after the stop; it is the open that finds no listener.
  ASSERT_EQ(commLoad(late, COMM_QVTEM), 0);
  EXPECT_EQ(commOpen(late), -1) << "no listener after the stop";
  strcpy(late->commMethodInfo.qvtem.listenerName, VS_LANFREE_LISTENER);
  EXPECT_EQ(commOpen(late), -1);
}

TEST_F(VsTest, AcceptorFailureLeavesNoServer) {
  hostFaultSet("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(vsStart(), nullptr) << "a start that cannot run reports it instead of waiting";
  EXPECT_NE(logged().find("Error -1 starting object set accept thread.\n"), std::string::npos);
  EXPECT_EQ(vsGetVirtualServer(), nullptr);
  hostFaultClear();
  // A later start succeeds, so the failed one left nothing behind that blocks it.
  ASSERT_NE(vsStart(), nullptr);
}

TEST_F(VsTest, AClosedConnectionEndsItsSessionAndTheLoopGoesOn) {
  int rc;
  commObj* c = connect(VS_OBJECTSET_LISTENER, &rc);
  ASSERT_EQ(rc, 0);
  commClose(c);
  // The accept loop goes on: a new connection is served.
  commObj* d = connect(VS_OBJECTSET_LISTENER, &rc);
  ASSERT_EQ(rc, 0);
  send(d, shortVerb(24, ""));
  EXPECT_EQ(receive(d), shortVerb(24, ""));
}

class HandlerTest : public VsSessionTest {};

TEST_F(HandlerTest, ConnectionWhoseSessionCannotBeMadeIsClosedAndReleased) {
  int pool = mpCreate(8);
  ASSERT_NE(pool, MEMPOOL_INVALID);
  commObj* c = new_CommObj(pool);
  ASSERT_EQ(commLoad(c, COMM_SCRIPTED), 0);
  scriptCommAttach(c, &sc_);
  ASSERT_EQ(commOpen(c), 0);
  auto* rec = static_cast<acceptStartRecord*>(BXM_ALLOC(sizeof(acceptStartRecord)));
  rec->comm = c;
  rec->poolHandle = pool;
  rec->userWord = nullptr;
  int closes = sc_.closes;
  commtest::clearCapture();
  // Set after the connection is open, so that the failure strikes while the handler makes the
  // session and not during the test's own preparation.
  hostFaultSet("CreateMutex", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(vsObjectSetHandler(rec), 102u);
  EXPECT_NE(logged().find("Error: Insufficient memory\n"), std::string::npos);
  EXPECT_EQ(sc_.closes, closes + 1);
}

// The handler is called with no server started, so there is no session manager to hand the session
// to; the connection must still be closed exactly once.
TEST_F(HandlerTest, WithoutAServerTheSessionIsClosedWith102) {
  int pool = mpCreate(8);
  commObj* c = new_CommObj(pool);
  ASSERT_EQ(commLoad(c, COMM_SCRIPTED), 0);
  scriptCommAttach(c, &sc_);
  ASSERT_EQ(commOpen(c), 0);
  auto* rec = static_cast<acceptStartRecord*>(BXM_ALLOC(sizeof(acceptStartRecord)));
  *rec = {c, pool, nullptr};
  int closes = sc_.closes;
  EXPECT_EQ(vsObjectSetHandler(rec), 102u);
  EXPECT_EQ(sc_.closes, closes + 1);
}

}  // namespace
