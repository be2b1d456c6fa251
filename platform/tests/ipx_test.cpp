// The IPX/SPX family of the layer's sockets: types, addresses, endpoints.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Exercises SPX stream sockets through the Winsock calls, with one thread playing both client and
// server. Winsock is started after the base fixture and ended before it, and injected faults are
// cleared in between. The addresses come from addr and the listening sockets from listener, so the
// tests differ only in network and socket number.
class IpxSockets : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    WSADATA d;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
  }
  void TearDown() override {
    WSACleanup();
    hostFaultClear();
    HostTest::TearDown();
  }
  // Only the last network byte and the second socket byte vary: addr(7, 9) gives network 00 00 00
  // 07 and socket 40 09. The bytes are copied in high byte first, so no byte-order call is needed.
  // Clearing the structure first matters because the tests compare whole addresses with memcmp.
  static sockaddr_ipx addr(unsigned char net, unsigned char sock) {
    sockaddr_ipx a;
    memset(&a, 0, sizeof a);
    a.sa_family = AF_IPX;
    a.sa_netnum[3] = (char)net;
    const unsigned char node[6] = {1, 2, 3, 4, 5, 6};
    memcpy(a.sa_nodenum, node, 6);
    unsigned char s[2] = {0x40, sock};
    memcpy(&a.sa_socket, s, 2);
    return a;
  }
  static SOCKET listener(const sockaddr_ipx& a) {
    SOCKET s = socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX);
    if (s == INVALID_SOCKET) return s;
    // If either step fails the socket is closed here, so a caller that gets INVALID_SOCKET has
    // nothing to release.
    if (bind(s, (const sockaddr*)&a, sizeof a) != 0 || listen(s, 2) != 0) {
      closesocket(s);
      return INVALID_SOCKET;
    }
    return s;
  }
};

TEST_F(IpxSockets, OnlySpxStreamsAreMade) {
  struct Case {
    int type, protocol, error;
  } cases[] = {{SOCK_DGRAM, NSPROTO_SPX, WSAESOCKTNOSUPPORT},
               {SOCK_STREAM, IPPROTO_TCP, WSAEPROTONOSUPPORT},
               {SOCK_STREAM, NSPROTO_IPX, WSAEPROTONOSUPPORT}};
  for (const Case& k : cases) {
    EXPECT_EQ(socket(AF_IPX, k.type, k.protocol), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), k.error);
  }
  SOCKET s = socket(AF_IPX, SOCK_STREAM, NSPROTO_SPXII);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_ipx a = addr(1, 1);
  // An IPX address takes 14 bytes: 2 for the family, 4 for the network, 6 for the node and 2 for
  // the socket. 13 is one too few.
  EXPECT_EQ(bind(s, (const sockaddr*)&a, 13), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  EXPECT_EQ(bind(s, (const sockaddr*)&in, sizeof in), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  closesocket(s);
}

TEST_F(IpxSockets, AddressesOfBothEndsAndABusyAddress) {
  sockaddr_ipx a = addr(7, 9);
  SOCKET l = listener(a);
  ASSERT_NE(l, INVALID_SOCKET);
  SOCKET other = socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX);
  EXPECT_EQ(bind(other, (const sockaddr*)&a, sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  // The failed bind leaves the socket usable. The connect completes before accept is called, which
  // a single thread depends on.
  ASSERT_EQ(connect(other, (const sockaddr*)&a, sizeof a), 0);
  sockaddr_ipx peer;
  int len = sizeof peer;
  ASSERT_EQ(getpeername(other, (sockaddr*)&peer, &len), 0);
  EXPECT_EQ(len, 14);
  EXPECT_EQ(memcmp(&peer, &a, 14), 0);
  sockaddr_ipx from;
  len = sizeof from;
  SOCKET s = accept(l, (sockaddr*)&from, &len);
  ASSERT_NE(s, INVALID_SOCKET);
  // The client never bound an address of its own, and the server sees it under the address it
  // connected to.
  EXPECT_EQ(memcmp(&from, &a, 14), 0);
  len = sizeof from;
  ASSERT_EQ(getsockname(l, (sockaddr*)&from, &len), 0);
  EXPECT_EQ(memcmp(&from, &a, 14), 0);
  EXPECT_EQ(send(other, "spx", 3, 0), 3);
  char b[3];
  EXPECT_EQ(recv(s, b, 3, 0), 3);
  EXPECT_EQ(std::string(b, 3), "spx");
  for (SOCKET x : {l, other, s}) closesocket(x);
}

TEST_F(IpxSockets, AClosedListenerRefusesAndAnUnknownNetworkIsUnreachable) {
  sockaddr_ipx a = addr(3, 1);
  SOCKET l = listener(a);
  ASSERT_NE(l, INVALID_SOCKET);
  closesocket(l);
  SOCKET c = socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX);
  EXPECT_EQ(connect(c, (const sockaddr*)&a, sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  sockaddr_ipx far = addr(4, 1);
  // Network 3 has had a listener and so refuses; network 4 has had none in this test and cannot be
  // reached.
  EXPECT_EQ(connect(c, (const sockaddr*)&far, sizeof far), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENETUNREACH);
  // The address can be listened on again at once.
  l = listener(a);
  EXPECT_NE(l, INVALID_SOCKET);
  closesocket(l);
  closesocket(c);
}

}  // namespace
