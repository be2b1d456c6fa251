/*
 * Checks the Winsock calls of the platform layer over real loopback connections, with the error
 * numbers and select behaviour of Windows. The fixture starts the library before a test and cleans
 * up until no start is left, while the startup and text tests run without it and manage their own
 * state. Most connection tests take a free port from the listener helper and connect to it within
 * the same thread. Threads come in only where a blocked call has to be ended from outside.
 * Injected faults and the buffer cap are settings of the host, so they are cleared after each
 * fixture test.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include "orva/host.h"
#include "orvawin.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down. The steady clock keeps the time limits below independent of
// changes to the system time.
long msSince(Clock::time_point t) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Takes the port in host order and converts it. Port 0 leaves the choice to the system when the
// address is bound.
sockaddr_in loopback(u_short port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  return a;
}

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA d;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
  }
  void TearDown() override {
    // Comes before the clean-up so that no fault still armed can reach the calls below.
    hostFaultClear();
    hostSetSocketBufferCap(0);
    // Starts are counted, so this runs until WSACleanup fails because none is left. A start left
    // over would break CallsNeedTheLibraryStarted, which expects an unstarted library.
    while (WSACleanup() == 0) {
    }
  }

  // A listening socket on a free loopback port.
  SOCKET listener(u_short* port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    // Bound with port 0; getsockname below reads back the port that was really given out.
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(s, (sockaddr*)&a, sizeof a), 0);
    // The backlog lets a connect complete before accept is called, which is why the tests can do
    // both in one thread.
    EXPECT_EQ(listen(s, 16), 0);
    int len = sizeof a;
    EXPECT_EQ(getsockname(s, (sockaddr*)&a, &len), 0);
    *port = ntohs(a.sin_port);
    return s;
  }

  // A connected pair: client side and accepted side.
  void pair(SOCKET* client, SOCKET* server) {
    u_short port;
    SOCKET l = listener(&port);
    *client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    // A failed ASSERT leaves only this helper and not the calling test.
    ASSERT_EQ(connect(*client, (sockaddr*)&a, sizeof a), 0);
    *server = accept(l, nullptr, nullptr);
    ASSERT_NE(*server, INVALID_SOCKET);
    // The accepted connection does not depend on the listener, so the caller has just two sockets
    // to close.
    closesocket(l);
  }
};

// Uses no fixture, because the point is to call the functions before any WSAStartup.
TEST(WinsockStartup, CallsNeedTheLibraryStarted) {
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  // The conversions need no start.
  EXPECT_EQ(htons(0x1234), 0x3412);
  EXPECT_EQ(inet_addr("1.2.3.4"), 0x04030201u);
}

TEST(WinsockStartup, VersionsAndInjectedFailures) {
  WSADATA d;
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &d), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), nullptr), WSAEFAULT);
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
  // A request for 2.2 is granted as 1.1, the highest version offered, while the request for 1.0
  // below is granted as it is.
  EXPECT_EQ(d.wVersion, MAKEWORD(1, 1));
  EXPECT_EQ(d.wHighVersion, MAKEWORD(1, 1));
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 0), &d), 0);
  EXPECT_EQ(d.wVersion, MAKEWORD(1, 0));
  // WSAStartup returns its error directly. These failed starts must not be counted, or the two
  // clean-ups below would not be enough to reach zero.
  for (int e : {WSASYSNOTREADY, WSAVERNOTSUPPORTED, WSAEINVAL}) {
    hostFaultSet("WSAStartup", (DWORD)e, 1);
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &d), e);
  }
  // Two starts, two clean-ups; the third fails.
  EXPECT_EQ(WSACleanup(), 0);
  // One start is still open after the first clean-up, so creating a socket must still work.
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  // The last clean-up closed the socket.
  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &d), 0);
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST_F(Winsock, BlockingHookIsKeptAndCanFail) {
  // The plus turns the lambda into a plain function pointer, which can then be cast to FARPROC.
  // The result is the previous hook, and it is not null even though the test has set none before.
  FARPROC first = WSASetBlockingHook((FARPROC)+[] {});
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(WSAUnhookBlockingHook(), 0);
  EXPECT_EQ(WSASetBlockingHook(nullptr), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  hostFaultSet("WSASetBlockingHook", WSAEINPROGRESS, 1);
  EXPECT_EQ(WSASetBlockingHook((FARPROC)+[] {}), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEINPROGRESS);
  hostFaultSet("WSAUnhookBlockingHook", WSAEINVAL, 1);
  EXPECT_EQ(WSAUnhookBlockingHook(), SOCKET_ERROR);
}

TEST_F(Winsock, LoopbackConnectSendReceiveAndAddresses) {
  u_short port;
  SOCKET l = listener(&port);
  SOCKET c = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = loopback(port);
  ASSERT_EQ(connect(c, (sockaddr*)&a, sizeof a), 0);
  sockaddr_in peer;
  int plen = sizeof peer;
  SOCKET s = accept(l, (sockaddr*)&peer, &plen);
  ASSERT_NE(s, INVALID_SOCKET);
  // The length comes back as the size of a sockaddr_in.
  EXPECT_EQ(plen, 16);
  EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");

  sockaddr_in mine;
  int mlen = sizeof mine;
  ASSERT_EQ(getsockname(c, (sockaddr*)&mine, &mlen), 0);
  EXPECT_EQ(mine.sin_port, peer.sin_port) << "the accepted peer is the client's own address";
  sockaddr_in other;
  int olen = sizeof other;
  ASSERT_EQ(getpeername(c, (sockaddr*)&other, &olen), 0);
  EXPECT_EQ(ntohs(other.sin_port), port);

  const char msg[] = "hello, server";
  // sizeof counts the terminating zero, so 14 bytes travel and the received text can be compared
  // as a string.
  EXPECT_EQ(send(c, msg, (int)sizeof msg, 0), (int)sizeof msg);
  char buf[64] = {0};
  int got = 0;
  // A stream keeps no message boundaries, so one send may arrive in several pieces. The ASSERT
  // ends the loop if the connection closes or fails.
  while (got < (int)sizeof msg) {
    int n = recv(s, buf + got, sizeof buf - got, 0);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_STREQ(buf, msg);
  // The peer's close reads as 0 bytes.
  EXPECT_EQ(closesocket(c), 0);
  EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
  closesocket(s);
  closesocket(l);
}

TEST_F(Winsock, ErrorsAreWindowsNumbers) {
  // A port bound but not listening refuses.
  SOCKET hold = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(hold, (sockaddr*)&a, sizeof a), 0);
  int len = sizeof a;
  ASSERT_EQ(getsockname(hold, (sockaddr*)&a, &len), 0);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  EXPECT_EQ(connect(c, (sockaddr*)&a, sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  closesocket(c);

  u_short port;
  SOCKET l = listener(&port);
  SOCKET second = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in same = loopback(port);
  EXPECT_EQ(bind(second, (sockaddr*)&same, sizeof same), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  // The address is in use here too, but that the socket already has one is what gets reported.
  EXPECT_EQ(bind(hold, (sockaddr*)&same, sizeof same), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL) << "already bound";
  // The failed bind left this socket without an address or a connection, and the checks that
  // follow rely on that state.
  EXPECT_EQ(listen(second, 5), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL) << "not bound";
  sockaddr_in out;
  int olen = sizeof out;
  EXPECT_EQ(getsockname(second, (sockaddr*)&out, &olen), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_EQ(getpeername(second, (sockaddr*)&out, &olen), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  char b[4];
  EXPECT_EQ(recv(second, b, 4, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  EXPECT_EQ(accept(second, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  sockaddr_in any = loopback(port);
  any.sin_addr.s_addr = INADDR_ANY;
  // INADDR_ANY is good for binding but is no destination to connect to.
  EXPECT_EQ(connect(second, (sockaddr*)&any, sizeof any), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
  // 8 bytes are fewer than a sockaddr_in needs. The length is judged first, since the address
  // itself would give WSAEADDRNOTAVAIL again.
  EXPECT_EQ(connect(second, (sockaddr*)&any, 8), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(socket(AF_UNSPEC, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(socket(AF_INET, 3, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAESOCKTNOSUPPORT);
  // Both values are valid alone, but UDP does not fit a stream socket.
  EXPECT_EQ(socket(AF_INET, SOCK_STREAM, IPPROTO_UDP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEPROTONOSUPPORT);
  EXPECT_EQ(send((SOCKET)12345, b, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  closesocket(second);
  closesocket(l);
  closesocket(hold);
}

TEST_F(Winsock, AClosedListeningPortCanBeBoundAgainWhileItsConnectionsLinger) {
  u_short port;
  SOCKET l = listener(&port);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  ASSERT_EQ(connect(c, (sockaddr*)&a, sizeof a), 0);
  SOCKET s = accept(l, nullptr, nullptr);
  // The server side closes first, so its end lingers in TIME_WAIT.
  closesocket(s);
  closesocket(l);
  closesocket(c);
  SOCKET again = socket(AF_INET, SOCK_STREAM, 0);
  // No SO_REUSEADDR is set before this bind, so the port must be free again without any help from
  // the caller.
  EXPECT_EQ(bind(again, (sockaddr*)&a, sizeof a), 0) << WSAGetLastError();
  closesocket(again);
}

// Arms one fault for a named call, checks that the call fails with that error, and for connect
// also that the next try succeeds on the same socket.
TEST_F(Winsock, InjectedFaultsFailOnceWithTheirError) {
  struct Case {
    const char* call;
    int err;
  } cases[] = {{"connect", WSAETIMEDOUT}, {"connect", WSAECONNREFUSED}, {"send", WSAECONNRESET},
               {"recv", WSAECONNABORTED}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.call) + " " + std::to_string(k.err));
    u_short port;
    SOCKET l = listener(&port);
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    char b[1] = {'x'};
    // Armed after the listener is ready. For send and recv the connect in between still works,
    // because a fault belongs to the call it names.
    hostFaultSet(k.call, (DWORD)k.err, 1);
    if (!strcmp(k.call, "connect")) {
      EXPECT_EQ(connect(c, (sockaddr*)&a, sizeof a), SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), k.err);
      EXPECT_EQ(connect(c, (sockaddr*)&a, sizeof a), 0) << "the fault was for one call only";
    } else {
      ASSERT_EQ(connect(c, (sockaddr*)&a, sizeof a), 0);
      // The connection is never accepted; it waits in the backlog, which is enough here. Nothing
      // has been sent to the client, so recv would block if the fault did not strike first.
      int rc = !strcmp(k.call, "send") ? send(c, b, 1, 0) : recv(c, b, 1, 0);
      EXPECT_EQ(rc, SOCKET_ERROR);
      EXPECT_EQ(WSAGetLastError(), k.err);
    }
    hostFaultClear();
    closesocket(c);
    closesocket(l);
  }
}

TEST_F(Winsock, BufferSizesReadBackAsSetOrAsTheHostCaps) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    SCOPED_TRACE(opt);
    // Linux, for one, reports double the size that was set, so an exact 65536 shows that the
    // Windows behaviour is kept.
    int v = 65536, got = 0, len = sizeof got;
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, opt, (const char*)&v, sizeof v), 0);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, opt, (char*)&got, &len), 0);
    EXPECT_EQ(got, 65536) << "Windows reads back what was set";
    EXPECT_EQ(len, 4);
    // With a cap of 8192 a request for 65536 reads back as 8192, while 4096 stays 4096. The cap is
    // lifted at the end of the round, so the second option starts without one.
    hostSetSocketBufferCap(8192);
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, opt, (const char*)&v, sizeof v), 0);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, opt, (char*)&got, &len), 0);
    EXPECT_EQ(got, 8192);
    v = 4096;
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, opt, (const char*)&v, sizeof v), 0);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, opt, (char*)&got, &len), 0);
    EXPECT_EQ(got, 4096) << "below the cap the size is granted";
    hostSetSocketBufferCap(0);
  }
  // Both calls get a length of 2, less than the int that the option needs, and fail instead of
  // working on half a value.
  int v = 1, len = 2;
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, SO_RCVBUF, (const char*)&v, 2), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, (char*)&v, &len), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  closesocket(s);
}

TEST_F(Winsock, OptionsKeepTheirValues) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  // SO_DEBUG is set to 3 to show that the number is kept and not reduced to 1. The two timeouts
  // are plain integers in milliseconds, as on Windows, and not a timeval.
  struct Case {
    int level, name, value, expect;
  } cases[] = {{SOL_SOCKET, SO_DEBUG, 3, 3},       {IPPROTO_TCP, TCP_NODELAY, 1, 1},
               {SOL_SOCKET, SO_KEEPALIVE, 1, 1},   {SOL_SOCKET, SO_REUSEADDR, 1, 1},
               {SOL_SOCKET, SO_RCVTIMEO, 1500, 1500}, {SOL_SOCKET, SO_SNDTIMEO, 700, 700}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(setsockopt(s, k.level, k.name, (const char*)&k.value, sizeof k.value), 0) << WSAGetLastError();
    int got = -1, len = sizeof got;
    ASSERT_EQ(getsockopt(s, k.level, k.name, (char*)&got, &len), 0);
    EXPECT_EQ(got, k.expect);
  }
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, (const char*)&lg, sizeof lg), 0);
  // Filled with values that differ from the expected ones, so a call that wrote nothing would be
  // noticed.
  linger back{9, 9};
  int len = sizeof back;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_LINGER, (char*)&back, &len), 0);
  EXPECT_EQ(back.l_onoff, 1);
  EXPECT_EQ(back.l_linger, 0);
  int type = 0;
  len = sizeof type;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_TYPE, (char*)&type, &len), 0);
  EXPECT_EQ(type, SOCK_STREAM);
  int v = 1;
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x7777, (const char*)&v, sizeof v), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  closesocket(s);
}

TEST_F(Winsock, AnAbortiveCloseResetsThePeer) {
  SOCKET c, s;
  pair(&c, &s);
  // Lingering switched on with a time of 0 makes closesocket reset the connection instead of
  // ending it in order.
  linger lg{1, 0};
  ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_LINGER, (const char*)&lg, sizeof lg), 0);
  closesocket(s);
  char b[8];
  // An orderly close would give 0 here; the reset has to arrive as an error.
  EXPECT_EQ(recv(c, b, sizeof b, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  closesocket(c);
}

TEST_F(Winsock, ShutdownOfTheSendingSide) {
  SOCKET c, s;
  pair(&c, &s);
  // Only the sending direction ends: the peer reads 0 bytes as at a close, and the socket itself
  // refuses to send from now on.
  ASSERT_EQ(shutdown(c, SD_SEND), 0);
  char b[4];
  EXPECT_EQ(recv(s, b, sizeof b, 0), 0);
  EXPECT_EQ(send(c, "x", 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
  EXPECT_EQ(shutdown(c, 7), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(c);
  closesocket(s);
}

TEST_F(Winsock, NonBlockingSocketsAndSelect) {
  u_short port;
  SOCKET l = listener(&port);
  ULONG on = 1;
  ASSERT_EQ(ioctlsocket(l, FIONBIO, &on), 0);
  EXPECT_EQ(accept(l, nullptr, nullptr), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(ioctlsocket(c, FIONBIO, &on), 0);
  sockaddr_in a = loopback(port);
  // On loopback the connect may finish at once or still be under way, and the test accepts both.
  // In the second case the socket becomes writable when the connection stands.
  int rc = connect(c, (sockaddr*)&a, sizeof a);
  if (rc == SOCKET_ERROR) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    fd_set w;
    FD_ZERO(&w);
    FD_SET(c, &w);
    timeval tv{5, 0};
    // Windows ignores the first argument of select, so 0 is passed throughout.
    EXPECT_EQ(select(0, nullptr, &w, nullptr, &tv), 1);
    EXPECT_TRUE(FD_ISSET(c, &w));
  }
  fd_set r;
  FD_ZERO(&r);
  FD_SET(l, &r);
  timeval tv{5, 0};
  // A listener counts as readable when a connection waits, so the accept below will not answer
  // WSAEWOULDBLOCK.
  ASSERT_EQ(select(0, &r, nullptr, nullptr, &tv), 1);
  SOCKET s = accept(l, nullptr, nullptr);
  ASSERT_NE(s, INVALID_SOCKET);
  char b[16];
  EXPECT_EQ(recv(s, b, sizeof b, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK) << "an accepted socket is non-blocking like its listener";

  // Nothing to read: select times out and empties the set.
  FD_ZERO(&r);
  FD_SET(s, &r);
  // 100000 microseconds are 100 ms; the check for 90 leaves some room for timer rounding.
  tv = {0, 100000};
  auto t0 = Clock::now();
  EXPECT_EQ(select(0, &r, nullptr, nullptr, &tv), 0);
  EXPECT_GE(msSince(t0), 90);
  EXPECT_EQ(r.fd_count, 0u);

  ASSERT_EQ(send(c, "abcde", 5, 0), 5);
  FD_ZERO(&r);
  FD_SET(s, &r);
  tv = {5, 0};
  ASSERT_EQ(select(0, &r, nullptr, nullptr, &tv), 1);
  // Receives the number of bytes ready to be read, here the 5 just sent.
  ULONG waiting = 0;
  ASSERT_EQ(ioctlsocket(s, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 5u);
  EXPECT_EQ(recv(s, b, sizeof b, 0), 5);

  fd_set none;
  FD_ZERO(&none);
  // With no socket in any set the call fails at once; it cannot be used as a way to sleep.
  EXPECT_EQ(select(0, &none, &none, &none, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  FD_SET((SOCKET)999999, &none);
  EXPECT_EQ(select(0, &none, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(ioctlsocket(s, 0x1234, &waiting), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(s);
  closesocket(c);
  closesocket(l);
}

TEST_F(Winsock, AFailedNonBlockingConnectShowsInTheExceptionSet) {
  SOCKET hold = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(hold, (sockaddr*)&a, sizeof a), 0);
  int len = sizeof a;
  ASSERT_EQ(getsockname(hold, (sockaddr*)&a, &len), 0);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  ULONG on = 1;
  ASSERT_EQ(ioctlsocket(c, FIONBIO, &on), 0);
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  int rc = connect(c, (sockaddr*)&a, sizeof a);
  ASSERT_EQ(rc, SOCKET_ERROR);
  int err = WSAGetLastError();
  // The refusal may come straight from connect or only later through select, so both ways are
  // checked.
  if (err == WSAEWOULDBLOCK) {
    fd_set w, e;
    FD_ZERO(&w);
    FD_ZERO(&e);
    FD_SET(c, &w);
    FD_SET(c, &e);
    timeval tv{5, 0};
    EXPECT_EQ(select(0, nullptr, &w, &e, &tv), 1);
    // The failure is reported in the exception set alone, and a caller that watches only for
    // writability would wait until its time runs out.
    EXPECT_FALSE(FD_ISSET(c, &w));
    EXPECT_TRUE(FD_ISSET(c, &e));
    // SO_ERROR holds the reason of the failed connect, already as a Windows number.
    int so = 0;
    len = sizeof so;
    ASSERT_EQ(getsockopt(c, SOL_SOCKET, SO_ERROR, (char*)&so, &len), 0);
    EXPECT_EQ(so, WSAECONNREFUSED);
  } else {
    EXPECT_EQ(err, WSAECONNREFUSED);
  }
  closesocket(c);
  closesocket(hold);
}

TEST_F(Winsock, ReceiveTimeOut) {
  SOCKET c, s;
  pair(&c, &s);
  DWORD ms = 200;
  ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, (const char*)&ms, sizeof ms), 0);
  char b[4];
  auto t0 = Clock::now();
  EXPECT_EQ(recv(c, b, sizeof b, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
  // The lower limit allows 10 ms of rounding below the 200 ms set; the upper one is wide, so a
  // slow machine does not fail the test.
  EXPECT_GE(msSince(t0), 190);
  EXPECT_LT(msSince(t0), 3000);
  closesocket(c);
  closesocket(s);
}

// For recv, accept and select in turn, blocks a thread in the call, closes the socket from the
// test's thread, and expects the call to return promptly with WSAEINTR.
TEST_F(Winsock, ClosingTheSocketEndsBlockedCallsOfOtherThreads) {
  struct Case {
    const char* what;
  } cases[] = {{"recv"}, {"accept"}, {"select"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    u_short port;
    SOCKET l = listener(&port);
    SOCKET c = INVALID_SOCKET, s = INVALID_SOCKET;
    // The socket to be closed: the listener for accept, the connected client for the other two.
    SOCKET target = l;
    if (strcmp(k.what, "accept") != 0) {
      c = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(port);
      ASSERT_EQ(connect(c, (sockaddr*)&a, sizeof a), 0);
      s = accept(l, nullptr, nullptr);
      target = c;
    }
    // 12345 is not a value that the thread stores, so a result that was never written cannot pass
    // for one.
    std::atomic<int> rc{12345}, err{0};
    std::atomic<bool> done{false};
    // The lambda uses the locals by reference, so the join below has to come before the round
    // ends.
    std::thread t([&] {
      char b[8];
      if (!strcmp(k.what, "recv")) {
        rc = recv(target, b, sizeof b, 0);
      } else if (!strcmp(k.what, "accept")) {
        rc = accept(target, nullptr, nullptr) == INVALID_SOCKET ? SOCKET_ERROR : 0;
      } else {
        fd_set r;
        FD_ZERO(&r);
        FD_SET(target, &r);
        // Without a time limit only the close can end this wait.
        rc = select(0, &r, nullptr, nullptr, nullptr);
      }
      // Read inside the thread, because the last socket error is kept separately for each thread.
      err = WSAGetLastError();
      done = true;
    });
    // Gives the thread time to reach the blocking call; done must still be false afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(done.load()) << "blocked until the close";
    auto t0 = Clock::now();
    EXPECT_EQ(closesocket(target), 0);
    t.join();
    EXPECT_LT(msSince(t0), 1000);
    EXPECT_EQ(rc.load(), SOCKET_ERROR);
    EXPECT_EQ(err.load(), WSAEINTR);
    if (s != INVALID_SOCKET) closesocket(s);
    // In the accept round the listener is the target and has been closed already.
    if (target != l) closesocket(l);
  }
}

// Shared by the test and its thread. It lives on the test's stack, so the thread must have ended
// before the test returns.
struct BlockedRecv {
  SOCKET s;
  std::atomic<bool> returned{false};
};

DWORD blockInRecv(LPVOID p) {
  auto* b = static_cast<BlockedRecv*>(p);
  char buf[8];
  recv(b->s, buf, sizeof buf, 0);
  // Reached only if recv comes back, which lets the test tell a thread killed inside the call from
  // one that went on.
  b->returned = true;
  return 0;
}

TEST_F(Winsock, TerminateThreadEndsAThreadBlockedInReceive) {
  SOCKET c, s;
  pair(&c, &s);
  BlockedRecv b{c};
  HANDLE t = CreateThread(nullptr, 0, blockInRecv, &b, 0, nullptr);
  ASSERT_NE(t, nullptr);
  Sleep(150);
  // A wait of 0 only asks for the state: WAIT_TIMEOUT means that the thread is still running.
  ASSERT_EQ(WaitForSingleObject(t, 0), (DWORD)WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateThread(t, 77));
  EXPECT_EQ(WaitForSingleObject(t, 2000), (DWORD)WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  // The code is the one passed to TerminateThread; blockInRecv itself would have returned 0.
  EXPECT_EQ(code, 77u);
  EXPECT_FALSE(b.returned.load()) << "the thread ended inside recv";
  CloseHandle(t);
  // The socket still works for others.
  EXPECT_EQ(send(s, "ok", 2, 0), 2);
  char buf[4];
  EXPECT_EQ(recv(c, buf, sizeof buf, 0), 2);
  closesocket(c);
  closesocket(s);
}

TEST_F(Winsock, NamesAndAddresses) {
  hostent* h = gethostbyname("127.0.0.1");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->h_addrtype, AF_INET);
  EXPECT_EQ(h->h_length, 4);
  in_addr a;
  // The address is stored in network order, just as in_addr holds it, so it is copied without
  // conversion. The hostent belongs to the library and is not freed by the caller.
  memcpy(&a, h->h_addr, 4);
  EXPECT_STREQ(inet_ntoa(a), "127.0.0.1");
  EXPECT_EQ(h->h_addr_list[1], nullptr);

  h = gethostbyname("localhost");
  ASSERT_NE(h, nullptr);
  memcpy(&a, h->h_addr, 4);
  EXPECT_EQ(a.s_net, 127);

  ASSERT_NE(gethostbyname(""), nullptr) << "the local host";
  char name[256];
  EXPECT_EQ(gethostname(name, (int)sizeof name), 0);
  EXPECT_GT(strlen(name), 0u);
  // One byte has room for the terminating zero only, so the name does not fit.
  EXPECT_EQ(gethostname(name, 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

  for (int e : {WSATRY_AGAIN, WSAHOST_NOT_FOUND}) {
    hostFaultSet("gethostbyname", (DWORD)e, 1);
    EXPECT_EQ(gethostbyname("localhost"), nullptr);
    EXPECT_EQ(WSAGetLastError(), e);
  }
  EXPECT_EQ(gethostbyname(nullptr), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  ULONG lo = inet_addr("127.0.0.1");
  // An IPv4 address has 4 bytes, so a length of 2 is refused.
  EXPECT_EQ(gethostbyaddr((const char*)&lo, 2, AF_INET), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST(WinsockText, InetAddrForms) {
  // With fewer than four parts the last one fills the remaining bytes: in "1.2.65535" it becomes
  // 0xffff behind 1 and 2. A leading 0x means hexadecimal and a leading 0 octal, so "010" is 8 and
  // "09" is refused. A trailing space ends the text, but a trailing letter makes it invalid.
  struct Case {
    const char* text;
    ULONG host;  // host order; INADDR_NONE for a refusal
  } cases[] = {
      {"1.2.3.4", 0x01020304},     {"10.0.0.1 ", 0x0a000001}, {"0x7f.1", 0x7f000001},
      {"127.1", 0x7f000001},       {"010.0.0.1", 0x08000001}, {"1.2.65535", 0x0102ffff},
      {"3232235777", 0xc0a80101},  {"1.2.3.256", INADDR_NONE}, {"1.2.3.4.5", INADDR_NONE},
      {"", INADDR_NONE},           {"a.b.c.d", INADDR_NONE},   {"1..2", INADDR_NONE},
      {"09.1.1.1", INADDR_NONE},   {"1.2.3.4x", INADDR_NONE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    ULONG got = inet_addr(k.text);
    EXPECT_EQ(got == INADDR_NONE ? INADDR_NONE : ntohl(got), k.host);
  }
  in_addr a;
  a.s_addr = htonl(0xc0a80a01);
  EXPECT_STREQ(inet_ntoa(a), "192.168.10.1");
  // s_net is the first part of the address and s_impno the last.
  EXPECT_EQ(a.s_net, 192);
  EXPECT_EQ(a.s_impno, 1);
  EXPECT_EQ(ntohs(htons(0xbeef)), 0xbeef);
  EXPECT_EQ(htonl(0x01020304u), 0x04030201u);
}

TEST(WinsockText, FdSetKeepsEachSocketOnce) {
  fd_set s;
  FD_ZERO(&s);
  FD_SET((SOCKET)8, &s);
  FD_SET((SOCKET)12, &s);
  FD_SET((SOCKET)8, &s);
  EXPECT_EQ(s.fd_count, 2u);
  FD_CLR((SOCKET)8, &s);
  EXPECT_EQ(s.fd_count, 1u);
  EXPECT_FALSE(FD_ISSET((SOCKET)8, &s));
  EXPECT_TRUE(FD_ISSET((SOCKET)12, &s));
  // The handles run from 100 to 496 in steps of 4, all different from the 12 still in the set.
  // They are more than the set can hold, and those beyond FD_SETSIZE are dropped without an error.
  for (int i = 0; i < 100; ++i) FD_SET((SOCKET)(100 + 4 * i), &s);
  EXPECT_EQ(s.fd_count, (u_int)FD_SETSIZE);
}

TEST(WinsockText, SystemTextsForSocketErrors) {
  char buf[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           WSAECONNREFUSED, 0, buf, sizeof buf, nullptr);
  // Makes sure that buf + n - 2 below stays inside the buffer.
  ASSERT_GT(n, 2u);
  EXPECT_EQ(strlen(buf), n);
  EXPECT_EQ(std::string(buf + n - 2), "\r\n");
  EXPECT_NE(std::string(buf).find("refused"), std::string::npos);
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 4242424, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);
  // The message exists this time, but 5 bytes are too few for it, so the error differs from that
  // of an unknown number.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, WSAECONNREFUSED, 0, buf, 5, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
