/*
 * Runs the IPX/SPX method against a listener that the test opens in its own process. listenOn puts
 * up the listener, ipxObj makes a comm object aimed at the fixture's address, and connect opens
 * that object and accepts its connection into peer_, from which peerReceives reads. So listenOn
 * has to run before connect. Errors that a real network seldom gives are injected by naming a
 * Winsock call to hostFaultSet, and the tests then check the return code, the log text and the
 * fields of the connection record.
 */
#include "ipxspx.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <thread>
#include "orva/host.h"
#include "commtest.h"

namespace {

using namespace commtest;

// The bytes are kept in wire order and copied with memcpy, both into the listener's address and
// into the comm information, so the host's byte order plays no part.
const unsigned char kNet[4] = {0x00, 0x00, 0x12, 0x34};
const unsigned char kNode[6] = {0x02, 0x60, 0x8c, 0x01, 0x02, 0x03};

// A server of the test on network 00001234, node 02608C010203, socket
// 0x8522 (or another socket number).
class IpxTest : public CommFixture {
 protected:
  // The tests call socket functions themselves, often before any comm object exists, so the
  // fixture needs its own start of Winsock. Winsock counts its starts, and the WSACleanup in
  // TearDown balances this one.
  void SetUp() override {
    CommFixture::SetUp();
    WSADATA d;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
  }
  // The sockets go before WSACleanup, because closesocket needs the library started. A test that
  // closes one itself must set it back to INVALID_SOCKET, or it would be closed twice here.
  void TearDown() override {
    if (peer_ != INVALID_SOCKET) closesocket(peer_);
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    WSACleanup();
    CommFixture::TearDown();
  }
  static sockaddr_ipx address(unsigned char s0, unsigned char s1) {
    sockaddr_ipx a;
    memset(&a, 0, sizeof a);
    a.sa_family = AF_IPX;
    memcpy(a.sa_netnum, kNet, 4);
    memcpy(a.sa_nodenum, kNode, 6);
    // The high byte comes first: 0x85 and 0x22 lie in memory as 85 22. Assigning the integer
    // 0x8522 on a little-endian machine would store 22 85.
    unsigned char s[2] = {s0, s1};
    memcpy(&a.sa_socket, s, 2);
    return a;
  }
  // The default socket number is the one ipxObj aims at. Another number gives a listener on the
  // same network that the object's connect does not reach.
  void listenOn(unsigned char s0 = 0x85, unsigned char s1 = 0x22) {
    listener_ = socket(AF_IPX, SOCK_STREAM, NSPROTO_SPXII);
    ASSERT_NE(listener_, INVALID_SOCKET);
    sockaddr_ipx a = address(s0, s1);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
  }
  commObj* ipxObj(uint32_t buffSize = 1000) {
    commObj* c = newObj();
    EXPECT_EQ(commLoad(c, COMM_IPXSPX), 0);
    commIpxInfo& x = c->commMethodInfo.ipx;
    memcpy(&x.ipxServerNet, kNet, 4);
    memcpy(x.ipxServerNode, kNode, 6);
    x.ipxServerSock0 = 0x85;
    x.ipxServerSock1 = 0x22;
    x.ipxBuffSize = buffSize;
    return c;
  }
  // Opens c and takes its connection on the test's side.
  void connect(commObj* c) {
    ASSERT_EQ(commOpen(c), 0);
    // No second thread is needed: the listener's backlog holds the finished connection until
    // accept takes it.
    peer_ = accept(listener_, nullptr, nullptr);
    ASSERT_NE(peer_, INVALID_SOCKET);
  }
  // What the peer receives within ms.
  std::string peerReceives(int ms) {
    std::string got;
    // Each piece received starts the wait afresh, so the function returns after ms of silence, not
    // ms after the call. A closed connection or an error ends it at once with what was gathered.
    for (;;) {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(peer_, &r);
      // The whole wait goes into the microseconds field, so ms should stay below 1000; the tests
      // here pass 300 at most.
      timeval tv{0, ms * 1000};
      int sr = select(0, &r, nullptr, nullptr, &tv);
      if (sr < 0) ADD_FAILURE() << "select " << WSAGetLastError();
      if (sr <= 0) return got;
      char b[8192];
      int n = recv(peer_, b, sizeof b, 0);
      if (n <= 0) return got;
      got.append(b, (size_t)n);
    }
  }
  SOCKET listener_ = INVALID_SOCKET, peer_ = INVALID_SOCKET;
};

// The fourteen bytes are 2 of family (AF_IPX is 6, low byte first), 4 of network, 6 of node and 2
// of socket. The size is checked as well, since padding in the structure would shift the fields.
TEST_F(IpxTest, TheServerAddressHasTheFamilyNetworkNodeAndSocketInFourteenBytes) {
  commObj* c = ipxObj();
  sockaddr_ipx a;
  ipxServerSockaddr(c, &a);
  const unsigned char expect[14] = {0x06, 0x00, 0x00, 0x00, 0x12, 0x34, 0x02, 0x60, 0x8c, 0x01, 0x02, 0x03, 0x85, 0x22};
  ASSERT_EQ(sizeof a, 14u);
  EXPECT_EQ(memcmp(&a, expect, 14), 0);
}

TEST_F(IpxTest, ConnectFailuresGiveTheirResultsAndFreeTheBuffer) {
  struct Case {
    const char* what;
    bool listener;
    DWORD fault;
    int expect;
    int winsock;
  } cases[] = {
      {"no listener at the socket", true, 0, IPX_RC_REFUSED, WSAECONNREFUSED},
      {"a network nobody is on", false, 0, IPX_RC_UNREACHABLE, WSAENETUNREACH},
      {"timed out", true, WSAETIMEDOUT, IPX_RC_TIMEDOUT, WSAETIMEDOUT},
      {"another error", true, WSAENOBUFS, IPX_RC_FAILED, WSAENOBUFS},
  };
  // The order of the cases matters. The first puts a listener on 0x9001, the second takes it away,
  // and the third has to open it again.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    clearCapture();
    // The listener is on another socket of the network: the network exists.
    if (k.listener && listener_ == INVALID_SOCKET) listenOn(0x90, 0x01);
    if (!k.listener && listener_ != INVALID_SOCKET) {
      closesocket(listener_);
      listener_ = INVALID_SOCKET;
      // The host's ipx tree goes as well as the listener, so that the open finds no such network
      // and gives WSAENETUNREACH, not a refusal.
      orva::test::removeTree(hostPath("ipx"));
    }
    if (k.fault) hostFaultSet("connect", k.fault, 1);
    commObj* c = ipxObj();
    EXPECT_EQ(commOpen(c), k.expect);
    EXPECT_NE(logged().find("IpxOpen(): connect(): Winsock RC=" + std::to_string(k.winsock) + "\n"), std::string::npos)
        << logged();
    // These are checked without a commClose: a failed open has to clean up after itself.
    EXPECT_EQ(ipxConnOf(c)->sendBuffer, nullptr);
    EXPECT_EQ(ipxConnOf(c)->socket, INVALID_SOCKET);
    hostFaultClear();
  }
}

TEST_F(IpxTest, AWriteLargerThanTheBufferSendsFullBuffersAndKeepsTheRest) {
  listenOn();
  commObj* c = ipxObj(1000);
  connect(c);
  std::string data(2500, '\0');
  // The pattern repeats every 256 bytes, and 1000 is no multiple of 256, so two buffers sent in
  // the wrong order would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7);
  ASSERT_EQ(commWrite(c, data.data(), (int)data.size()), 0);
  EXPECT_EQ(peerReceives(200), data.substr(0, 2000)) << "two full buffers went during the write";
  // 2500 bytes through a buffer of 1000 make two full sends and leave 500 held.
  EXPECT_EQ(ipxConnOf(c)->fill, 500u);
  ASSERT_EQ(commFlush(c), 0);
  EXPECT_EQ(peerReceives(200), data.substr(2000));
  EXPECT_EQ(commClose(c), 0);
}

TEST_F(IpxTest, AReadSendsWhatIsHeldFirstAndGathersExactlyNBytesFromPieces) {
  listenOn();
  commObj* c = ipxObj();
  connect(c);
  ASSERT_EQ(commWrite(c, "ask", 3), 0);
  EXPECT_EQ(peerReceives(100), "") << "nothing goes before a flush or a read";
  std::string answer;
  // The answer is sent only after the request has come in and 300 ms have passed quietly. The
  // Sleep keeps the two sends apart, so the read has to go on after a short recv of 6 bytes to
  // reach its 12.
  std::thread server([&] {
    answer = peerReceives(300);
    send(peer_, "hello ", 6, 0);
    Sleep(50);
    send(peer_, "world!", 6, 0);
  });
  char buf[12] = {};
  EXPECT_EQ(commRead(c, buf, 12), 0);
  // The thread writes answer, so the join must come before the comparison.
  server.join();
  EXPECT_EQ(answer, "ask");
  EXPECT_EQ(std::string(buf, 12), "hello world!");
  EXPECT_EQ(commClose(c), 0);
}

TEST_F(IpxTest, TheServerClosingMakesTheNextReadFail) {
  listenOn();
  commObj* c = ipxObj();
  connect(c);
  closesocket(peer_);
  peer_ = INVALID_SOCKET;
  char b[4];
  // An orderly close by the peer makes recv return 0, which is no Winsock error; the method has to
  // turn it into a failure itself or it would wait for bytes that cannot come.
  EXPECT_EQ(commRead(c, b, 4), IPX_RC_FAILED);
  EXPECT_NE(logged().find("IpxRead(): recv() returned zero byte buffer.\n"), std::string::npos) << logged();
  EXPECT_EQ(commClose(c), 0);
  EXPECT_EQ(ipxConnOf(c)->socket, INVALID_SOCKET);
}

TEST_F(IpxTest, ReceiveErrorsAreLoggedWithTheirNames) {
  struct Case {
    int error;
    const char* text;
  } cases[] = {{WSAENETDOWN, "IpxRead(): recv(): rc=WSANENETDOWN\n"},
               {WSAECONNRESET, "IpxRead(): recv(): rc=WSAECONNRESET\n"},
               {WSANOTINITIALISED, "IpxRead(): recv(): rc=WSANOTINITIALIZED\n"},
               {WSAEHOSTDOWN, "IpxRead(): recv(): rc=UNKNOWN\n"}};
  listenOn();
  commObj* c = ipxObj();
  connect(c);
  // One connection serves all four cases: the injected error replaces the result of a single recv,
  // and the session stays open for the next read.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    clearCapture();
    hostFaultSet("recv", (DWORD)k.error, 1);
    char b[4];
    EXPECT_EQ(commRead(c, b, 4), IPX_RC_FAILED);
    const std::string log = logged();
    EXPECT_NE(log.find("IpxRead(): recv(): rc=-1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("IpxRead(): recv(): Winsock error=" + std::to_string(k.error) + "\n"), std::string::npos);
    EXPECT_NE(log.find(k.text), std::string::npos) << log;
  }
  EXPECT_EQ(commClose(c), 0);
}

TEST_F(IpxTest, TheTestFlagChoosesSpxInsteadOfSpxII) {
  listenOn();
  for (bool spx : {false, true}) {
    SCOPED_TRACE(spx);
    clearCapture();
    testFlags[TF_USESPX].on = spx ? 1 : 0;
    commObj* c = ipxObj();
    connect(c);
    EXPECT_NE(traced().find(std::string("for the ") + (spx ? "SPX" : "SPXII") + " protocol ...\n"), std::string::npos);
    EXPECT_EQ(commClose(c), 0);
    // connect overwrites peer_, so the accepted socket is closed before the next round; the
    // listener stays up for both.
    closesocket(peer_);
    peer_ = INVALID_SOCKET;
  }
}

TEST_F(IpxTest, ASocketThatCannotBeMadeFailsTheOpenButLeavesTheLibraryStarted) {
  // The injected fault is used up by the first open, so the second open of the same object gets
  // its socket. The expected 10024 is the number of WSAEMFILE.
  listenOn();
  hostFaultSet("socket", WSAEMFILE, 1);
  commObj* c = ipxObj();
  EXPECT_EQ(commOpen(c), IPX_RC_FAILED);
  EXPECT_NE(logged().find("IpxOpen: socket(): rc=10024\n"), std::string::npos);
  connect(c);  // the next open still has the socket library
  EXPECT_EQ(commClose(c), 0);
}

TEST_F(IpxTest, StartUpFailuresAreNamed) {
  struct Case {
    int error;
    const char* text;
  } cases[] = {{WSASYSNOTREADY, "IpxInit(): WSAStartup: rc=WSASYSNOTREADY\n"},
               {WSAVERNOTSUPPORTED, "IpxInit(): WSAStartup: rc=WSAVERNOTSUPPORTED\n"},
               {WSAEINVAL, "IpxInit(): WSAStartup: rc=WSAEINVAL\n"},
               {WSAEPROCLIM, "IpxInit(): WSAStartup: Unknown Error\n"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    clearCapture();
    hostFaultSet("WSAStartup", (DWORD)k.error, 1);
    // A null comm object will do because the start of Winsock fails here; this path must not touch
    // the object.
    EXPECT_EQ(IpxInit(nullptr, COMM_IPXSPX), IPX_RC_FAILED);
    EXPECT_NE(logged().find("IpxInit(): WSAStartup(): rc=" + std::to_string(k.error) + "\n"), std::string::npos);
    EXPECT_NE(logged().find(k.text), std::string::npos) << logged();
  }
}

}  // namespace
