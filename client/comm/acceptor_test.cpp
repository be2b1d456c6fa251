// The acceptor over real loopback sockets.  The loop's shutdown and accept
// errors come from the listening object's accept entry, replaced by one
// that is TCP/IP's with two switches (TCP/IP itself never signals
// shutdown).
#include "acceptor.h"
#include <atomic>
#include <chrono>
#include <vector>
#include <thread>
#include "commtest.h"
#include "optblock.h"

using namespace commtest;

namespace {

// One-shot: wrapAccept swaps it back to 0 as it reads it, so a single accept fails and the next
// one is real. The shutdown flag below is not reset on reading and stays set until SetUp clears
// it.
std::atomic<int> gFailNextAccept{0};   // the next accept answers this
std::atomic<bool> gShutdownNext{false};  // the next connection signals shutdown instead

// The injected error is looked at on entry, before the real accept. A loop already blocked in the
// real accept therefore serves the next connection first and meets the error on its following
// call; either way the connection is not lost, because the failing call takes nothing off the
// listen queue.
int wrapAccept(commObj* l, commObj* n, int nb) {
  if (int f = gFailNextAccept.exchange(0)) return f;
  int rc = tcpMethodOps()->commAcceptInbound(l, n, nb);
  if (rc == 0 && gShutdownNext.load()) {
    // The client is already connected at this point, so its side is closed here; otherwise
    // pingPong would wait out its receive timeout.
    commClose(n);
    return RC_FINISHED;
  }
  return rc;
}

// What the session routines saw.
struct Served {
  std::mutex m;
  std::vector<commObj*> comms;
  std::vector<int> pools;      // the record's
  std::vector<int> commPools;  // the pool each commObj lives in
  std::vector<void*> users;
  int count = 0;
};
Served gServed;

// Plays the session routine and so takes over the record. What the tests need is copied to gServed
// first, because the commObj lives in the pool destroyed below. The count rises before the
// clean-up, so a test that saw it cannot assume that the pool is already gone.
unsigned serveOne(void* arg) {
  auto* rec = static_cast<acceptStartRecord*>(arg);
  // Five zeroed bytes for a read of four, which leaves the terminator strcmp needs.
  char b[5] = {0};
  if (commRead(rec->comm, b, 4) == 0 && strcmp(b, "ping") == 0) {
    commWrite(rec->comm, "pong", 4);
    commFlush(rec->comm);
  }
  {
    std::lock_guard<std::mutex> g(gServed.m);
    gServed.comms.push_back(rec->comm);
    gServed.pools.push_back(rec->poolHandle);
    gServed.commPools.push_back(rec->comm->poolHandle);
    gServed.users.push_back(rec->userWord);
    ++gServed.count;
  }
  // The order matters: the commObj must be closed while its pool still exists, and the record goes
  // last because it supplies the pool handle.
  commClose(rec->comm);
  mpDestroy(rec->poolHandle);
  BXM_FREE(rec);
  return 0;
}

// A plain client: connects, sends "ping", returns what came back (until
// the peer closed or 10 s passed).
std::string pingPong(u_short port) {
  SOCKET s = connectLoopback(port);
  if (s == INVALID_SOCKET) return "connect failed";
  send(s, "ping", 4, 0);
  // Winsock takes this timeout as a DWORD of milliseconds.
  DWORD ms = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&ms, sizeof ms);
  std::string got;
  char buf[16];
  for (;;) {
    int n = recv(s, buf, sizeof buf, 0);
    // A close by the peer (0) and an error or timeout (negative) both end the loop, so an empty
    // result means that no answer came, not why.
    if (n <= 0) break;
    got.append(buf, (size_t)n);
    // TCP may deliver the four bytes in several pieces, hence the collecting until all are there.
    if (got.size() >= 4) break;
  }
  closesocket(s);
  return got;
}

class AcceptorTest : public CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    WSADATA d;
    WSAStartup(MAKEWORD(1, 1), &d);
    // The switches and gServed are globals that outlive a test, so each test starts by resetting
    // them.
    gFailNextAccept = 0;
    gShutdownNext = false;
    std::lock_guard<std::mutex> g(gServed.m);
    gServed.comms.clear();
    gServed.pools.clear();
    gServed.commPools.clear();
    gServed.users.clear();
    gServed.count = 0;
  }
  void TearDown() override {
    WSACleanup();
    CommFixture::TearDown();
  }
  // A TCP/IP block listening on any free port.
  static commMethodInfo anyPort() {
    commMethodInfo b;
    memset(&b, 0, sizeof b);
    // Port 0 lets the system choose a free port, which portOf then asks for, so tests do not
    // collide on a fixed number.
    b.tcp.tcpClientPortNum = 0;
    b.tcp.tcpBuffSize = 8192;
    return b;
  }
  // A TCP/IP acceptor listening on a free port, its accept switchable.
  static AcceptorObj* switchable(void* user, int perConnection, commMethodInfo* b) {
    AcceptorObj* a = new_AcceptorObj(serveOne, user, COMM_TCPIP, 1, perConnection, nullptr);
    EXPECT_NE(a, nullptr);
    *b = anyPort();
    EXPECT_EQ(a->acceptorInit(a, b), 0);
    // commLoad copies the method's table into the object, so this changes the one listener and
    // nothing else. It has to follow acceptorInit, whose load fills that table.
    a->privDataP->listenComm->methodFunc.commAcceptInbound = wrapAccept;
    return a;
  }
  static u_short portOf(AcceptorObj* a) {
    char text[65] = {0};
    EXPECT_EQ(a->acceptorGetAddress(a, COMM_ADDR_PORT, text), 1);
    return (u_short)atoi(text);
  }
  static int servedCount() {
    std::lock_guard<std::mutex> g(gServed.m);
    return gServed.count;
  }
  // Polls for at least 10 seconds (2000 rounds of 5 ms) and then reports whether the count was
  // reached, leaving the failure to the caller's assertion.
  static bool waitServed(int n) {
    for (int i = 0; i < 2000 && servedCount() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return servedCount() >= n;
  }
};

TEST_F(AcceptorTest, AcceptOneTakesAConnectionIntoTheCallersCommObj) {
  AcceptorObj* a = new_AcceptorObj(serveOne, nullptr, COMM_TCPIP, 1, 0, nullptr);
  ASSERT_NE(a, nullptr);
  commMethodInfo b = anyPort();
  ASSERT_EQ(a->acceptorInit(a, &b), 0);
  u_short port = portOf(a);
  ASSERT_NE(port, 0);
  // The marker text shows that a refused kind leaves the buffer alone as well as answering 0.
  char text[65] = "untouched";
  EXPECT_EQ(a->acceptorGetAddress(a, COMM_ADDR_PEER, text), 0) << "only kinds 1 and 2 pass";
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(a->acceptorGetAddress(a, 0, text), 0);

  std::string answer;
  // The client needs its own thread: acceptOne and commRead block this one, while the client waits
  // for the answer sent further down. The string is read only after the join.
  std::thread client([&] { answer = pingPong(port); });
  commObj* target = newObj();
  // The caller loads the target itself; acceptOne only puts the connection into it.
  ASSERT_EQ(commLoad(target, COMM_TCPIP), 0);
  ASSERT_EQ(a->acceptOne(a, target), 0);
  char got[5] = {0};
  ASSERT_EQ(commRead(target, got, 4), 0);
  EXPECT_STREQ(got, "ping");
  ASSERT_EQ(commWrite(target, "pong", 4), 0);
  ASSERT_EQ(commFlush(target), 0);
  client.join();
  EXPECT_EQ(answer, "pong");
  commClose(target);
  EXPECT_EQ(a->acceptorTerm(a), 0);
  delete_AcceptorObj(a);
  EXPECT_EQ(logged(), "");
}

TEST_F(AcceptorTest, SettingsComeFromTheOptionBlockWithoutAMethodBlock) {
  optionBlock ob;
  memset(&ob, 0, sizeof ob);
  ob.tcpClientPortNum = 0;
  // Differs from the 8192 of anyPort, so the check below shows that the value came from the option
  // block.
  ob.tcpBuffSize = 4096;
  AcceptorObj* a = new_AcceptorObj(serveOne, nullptr, COMM_TCPIP, 1, 0, &ob);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->acceptorInit(a, nullptr), 0);
  // Copied to a local because the field sits in a packed struct and EXPECT_EQ takes its arguments
  // by reference.
  const uint32_t buffSize = a->privDataP->listenComm->commMethodInfo.tcp.tcpBuffSize;
  EXPECT_EQ(buffSize, 4096u);
  EXPECT_NE(portOf(a), 0);
  EXPECT_EQ(a->acceptorTerm(a), 0);
  delete_AcceptorObj(a);
}

TEST_F(AcceptorTest, InitFailuresAreLoggedAndReturned) {
  struct Case {
    int code;
    bool block;
    int expect;
    const char* log;
  } cases[] = {
      // A method this program does not have: its load error.
      {COMM_KWEN, true, RC_BAD_COMM_METHOD, "acceptorInit: Error 156 loading comm object.\n"},
      {COMM_Z90COMM, false, RC_BAD_COMM_METHOD, "acceptorInit: Error 156 loading comm object.\n"},
      // A method that loads but cannot take a method block.
      {COMM_SCRIPTED, true, RC_BAD_COMM_METHOD, ""},
  };
  for (const Case& k : cases) {
    // Each case compares the whole log, so lines of the case before must be gone.
    clearCapture();
    optionBlock ob;
    memset(&ob, 0, sizeof ob);
    AcceptorObj* a = new_AcceptorObj(serveOne, nullptr, k.code, 1, 0, &ob);
    ASSERT_NE(a, nullptr);
    commMethodInfo b = anyPort();
    EXPECT_EQ(a->acceptorInit(a, k.block ? &b : nullptr), k.expect) << k.code;
    EXPECT_EQ(logged(), k.log) << k.code;
    delete_AcceptorObj(a);
  }
}

TEST_F(AcceptorTest, InitializeFailureOfTheMethodIsLogged) {
  // Two acceptors on one fixed port: the second cannot bind it.
  AcceptorObj* first = new_AcceptorObj(serveOne, nullptr, COMM_TCPIP, 1, 0, nullptr);
  commMethodInfo b = anyPort();
  ASSERT_EQ(first->acceptorInit(first, &b), 0);
  b.tcp.tcpClientPortNum = portOf(first);
  AcceptorObj* second = new_AcceptorObj(serveOne, nullptr, COMM_TCPIP, 1, 0, nullptr);
  // The bind error is injected, so the result does not hang on how the system treats two listeners
  // on one port. The test asks only for a nonzero code and for the same number in the log.
  hostFaultSet("bind", WSAEACCES, 2);
  testing::internal::CaptureStderr();
  int rc = second->acceptorInit(second, &b);
  testing::internal::GetCapturedStderr();
  hostFaultClear();
  EXPECT_NE(rc, 0);
  EXPECT_NE(logged().find("acceptorInit: Error " + std::to_string(rc) + " initializing comm object.\n"),
            std::string::npos);
  first->acceptorTerm(first);
  delete_AcceptorObj(first);
  delete_AcceptorObj(second);
}

TEST_F(AcceptorTest, AcceptOneFailureIsLogged) {
  commMethodInfo b;
  AcceptorObj* a = switchable(nullptr, 0, &b);
  // wrapAccept answers 77 before it touches a socket, so no client is needed here.
  gFailNextAccept = 77;
  commObj* target = newObj();
  ASSERT_EQ(commLoad(target, COMM_TCPIP), 0);
  EXPECT_EQ(a->acceptOne(a, target), 77);
  EXPECT_EQ(logged(), "acceptOne: Error 77 accepting inbound connection\n");
  a->acceptorTerm(a);
  delete_AcceptorObj(a);
}

TEST_F(AcceptorTest, LoopServesEachConnectionOnItsOwnThreadUntilShutdown) {
  int user = 5;
  commMethodInfo b;
  AcceptorObj* a = switchable(&user, 1, &b);
  u_short port = portOf(a);
  // -999 stands for a loop still running, since 0 is its regular result.
  std::atomic<int> loopRc{-999};
  std::thread loop([&] { loopRc = a->acceptLoop(a, nullptr, &b); });

  EXPECT_EQ(pingPong(port), "pong");
  EXPECT_EQ(pingPong(port), "pong");
  ASSERT_TRUE(waitServed(2));
  // An accept error is logged and the loop goes on.
  gFailNextAccept = 9;
  // The error may strike before or after this connection is taken, and the client gets its answer
  // in both cases.
  EXPECT_EQ(pingPong(port), "pong");
  ASSERT_TRUE(waitServed(3));
  {
    std::lock_guard<std::mutex> g(gServed.m);
    // Each connection's commObj lives in a pool of its own, handed over
    // with it (handles and addresses may be reused once a session ends).
    ASSERT_EQ(gServed.comms.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NE(gServed.comms[i], a->privDataP->listenComm);
      EXPECT_NE(gServed.pools[i], MEMPOOL_INVALID);
      EXPECT_NE(gServed.pools[i], a->privDataP->poolHandle);
      EXPECT_EQ(gServed.commPools[i], gServed.pools[i]);
    }
    for (void* u : gServed.users) EXPECT_EQ(u, &user);
  }
  gShutdownNext = true;
  // The loop sits blocked in accept and sees the flag only when a connection arrives, so this one
  // is made just to wake it. Its answer does not matter.
  pingPong(port);
  for (int i = 0; i < 2000 && loopRc == -999; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(loopRc.load(), 0);
  // One more wake-up if the loop has not ended, to give the join below a chance to return.
  if (loopRc == -999) {
    gShutdownNext = true;
    pingPong(port);
  }
  loop.join();
  EXPECT_EQ(logged(), "Error 9 accepting inbound connection\n");
  // Three served connections; neither the injected error nor the connection that signalled
  // shutdown counts as accepted.
  EXPECT_EQ(countIn(traced(), "Incoming connection accepted\n"), 3);
  EXPECT_NE(traced().find("Accept thread ending; Shutdown signaled\n"), std::string::npos);
  a->acceptorTerm(a);
  delete_AcceptorObj(a);
}

TEST_F(AcceptorTest, AConnectionWhoseThreadCannotStartIsClosedAndTheLoopGoesOn) {
  commMethodInfo b;
  AcceptorObj* a = switchable(nullptr, 1, &b);
  u_short port = portOf(a);
  std::atomic<int> loopRc{-999};
  std::thread loop([&] { loopRc = a->acceptLoop(a, nullptr, &b); });

  // ERROR_NOT_ENOUGH_MEMORY is 8, the number expected in the log line below.
  hostFaultSet("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(pingPong(port), "") << "closed without an answer";
  // The line is written after the connection is closed.
  for (int i = 0; i < 2000 && logged().find("starting session thread") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(logged().find("Error 8 starting session thread.\n"), std::string::npos) << logged();
  // Cleared before the next connection, which must get its thread and shows that the loop
  // survived.
  hostFaultClear();
  EXPECT_EQ(pingPong(port), "pong");
  ASSERT_TRUE(waitServed(1));
  // Still 1 after two connections: the first never reached serveOne.
  EXPECT_EQ(servedCount(), 1);

  gShutdownNext = true;
  pingPong(port);
  for (int i = 0; i < 2000 && loopRc == -999; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(loopRc.load(), 0);
  loop.join();
  a->acceptorTerm(a);
  delete_AcceptorObj(a);
}

TEST_F(AcceptorTest, AConnectionObjectThatCannotBeMadeEndsTheLoop) {
  commMethodInfo b;
  AcceptorObj* a = switchable(nullptr, 1, &b);
  // The connections' method cannot be loaded (a method this program does
  // not have).
  a->privDataP->methodCode = COMM_KWEN;
  // Runs on the test's own thread and without a client: the loop makes the connection's commObj
  // before it waits in accept, so the load error ends it at once. The listener, loaded earlier as
  // TCP/IP, is unaffected by the changed code.
  EXPECT_EQ(a->acceptLoop(a, nullptr, &b), RC_BAD_COMM_METHOD);
  EXPECT_EQ(logged(), "createInboundCommObject: Error 156 loading comm object.\n");
  a->acceptorTerm(a);
  delete_AcceptorObj(a);
}

}  // namespace
