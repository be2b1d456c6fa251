/*
 * Drives the TCP method through the comm calls over real loopback sockets, mostly against a peer
 * running in the same process. A typical test configures a commObj, opens or accepts with it, then
 * checks the return codes, the fields of the tcpConn behind it and the numbered messages and log
 * lines captured since the last clearCapture. Written bytes gather in the send buffer until it
 * overflows or until a flush, a read or a close sends them, and many checks depend on that moment.
 * Socket errors are injected by call name with hostFaultSet, and these faults, the test and trace
 * flags and the console script are state outside the objects, so they must be in place before the
 * call they influence. Waits that the method counts in seconds run here at 20 ms a second.
 */
#include "tcpip.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "commtest.h"
#include "sess.h"

namespace {

using namespace commtest;
using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 59.9 ms reads as 59. The lower bounds in the tests compare these
// whole milliseconds.
long msSince(Clock::time_point t) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The letters repeat every 26 bytes, and 1024 is not a multiple of 26 (1024 % 26 is 10, so byte
// 1024 is 'k'). A 1024-byte chunk that is lost, doubled or swapped with different data therefore
// shows up in a plain string comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + i % 26);
  return s;
}

class Tcp : public CommFixture {};

// Walks one object through a complete life and then a second one. A Peer built without a handler
// echoes what it receives, so the read gets back the bytes just written, and it is also the read
// that pushes them out of the send buffer.
TEST_F(Tcp, ConnectWriteReadOverLoopback) {
  Peer peer;
  commObj* c = tcpObj(peer.port());
  ASSERT_EQ(commOpen(c), 0);
  // The pointer is kept across commClose: the checks after the close read the same tcpConn, which
  // has to survive with its socket, buffer and lock reset so that the object can be opened again.
  tcpConn* t = tcpConnOf(c);
  EXPECT_TRUE(t->created);
  EXPECT_TRUE(t->connected);
  EXPECT_NE(t->socket, INVALID_SOCKET);
  EXPECT_EQ(countMsgs(20593), 1) << "connected trace";
  ASSERT_EQ(commWrite(c, "hello", 5), 0);
  // Three bytes more than the read asks for stay zero, which terminates the text for the string
  // comparison.
  char buf[8] = {0};
  ASSERT_EQ(commRead(c, buf, 5), 0);
  EXPECT_STREQ(buf, "hello");
  char peerText[65];
  EXPECT_EQ(commGetAddress(c, COMM_ADDR_PEER, peerText), 1);
  EXPECT_STREQ(peerText, "127.0.0.1");
  EXPECT_EQ(commClose(c), 0);
  EXPECT_EQ(t->socket, INVALID_SOCKET);
  EXPECT_EQ(t->sendBuffer, nullptr);
  EXPECT_EQ(t->lock, nullptr);
  // The same object opens again.
  ASSERT_EQ(commOpen(c), 0);
  ASSERT_EQ(commWrite(c, "again", 5), 0);
  ASSERT_EQ(commRead(c, buf, 5), 0);
  EXPECT_EQ(std::string(buf, 5), "again");
  commClose(c);
  EXPECT_EQ(peer.accepts(), 2);
}

// Takes the settings along the route a client uses: setCommInfo copies them from the option block
// into the object, commLoad binds the method, and commOpen applies them to the socket. The checks
// then ask the socket itself through getsockopt, not the stored settings.
TEST_F(Tcp, ServerAddressAndPortComeFromTheOptionBlock) {
  Peer peer;
  auto ob = std::make_unique<optionBlock>();
  memset(ob.get(), 0, sizeof *ob);
  ob->tcpPortNum = peer.port();
  strcpy(ob->tcpServerAddr, "localhost");
  ob->tcpBuffSize = 2048;
  ob->tcpWindowSize = 16384;
  ob->tcpDelay = 1;
  commObj* c = newObj();
  ASSERT_EQ(setCommInfo(c, ob.get(), COMM_TCPIP), 0);
  ASSERT_EQ(commLoad(c, COMM_TCPIP), 0);
  ASSERT_EQ(commOpen(c), 0);
  tcpConn* t = tcpConnOf(c);
  EXPECT_EQ(t->sendBufferSize, 2048u);
  // getsockopt takes len as the size of v and writes back the size it used, so the same variable
  // serves the three queries.
  int v = 0, len = sizeof v;
  ASSERT_EQ(getsockopt(t->socket, IPPROTO_TCP, TCP_NODELAY, (char*)&v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(getsockopt(t->socket, SOL_SOCKET, SO_RCVBUF, (char*)&v, &len), 0);
  EXPECT_EQ(v, 16384);
  ASSERT_EQ(getsockopt(t->socket, SOL_SOCKET, SO_SNDBUF, (char*)&v, &len), 0);
  EXPECT_EQ(v, 16384);
  auto port = msgsOf(20590);
  ASSERT_EQ(port.size(), 1u);
  EXPECT_EQ(port[0].ints[0], peer.port());
  auto addr = msgsOf(20589);
  ASSERT_EQ(addr.size(), 1u);
  // The configured name is "localhost", but the message carries the numeric address, so it is
  // issued with the result of the lookup.
  EXPECT_EQ(addr[0].texts[0], "127.0.0.1");
  auto win = msgsOf(20586);
  ASSERT_EQ(win.size(), 1u);
  EXPECT_EQ(win[0].ints[0], 16384);
  commClose(c);
}

// The debug value 5 must come back as 5, which shows that it is handed to the socket as it stands
// and not reduced to 0 or 1.
TEST_F(Tcp, DebugAndNoDelayAreSetOnlyWhenAsked) {
  Peer peer;
  struct Case {
    uint32_t debug, delay;
  } cases[] = {{0, 0}, {5, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.debug);
    commObj* c = tcpObj(peer.port());
    // The settings are changed after tcpObj and before commOpen, because the open is what turns
    // them into socket options.
    c->commMethodInfo.tcp.tcpDebug = k.debug;
    c->commMethodInfo.tcp.tcpDelay = k.delay;
    ASSERT_EQ(commOpen(c), 0);
    SOCKET s = tcpConnOf(c)->socket;
    // Starts at -1 so that a query which stores nothing cannot pass for an option that is off.
    int v = -1, len = sizeof v;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_DEBUG, (char*)&v, &len), 0);
    EXPECT_EQ(v, (int)k.debug);
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, (char*)&v, &len), 0);
    EXPECT_EQ(v, (int)k.delay);
    commClose(c);
  }
}

// Three writes of 4, 4 and 5 bytes fit in the send buffer, so they stay there until the read
// flushes them as one send of 13 bytes.
TEST_F(Tcp, WritesAreCoalescedAndFlushedBeforeARead) {
  Peer peer;
  commObj* c = tcpObj(peer.port());
  ASSERT_EQ(commOpen(c), 0);
  // Clearing after the open leaves the message counts below to the writes and the read alone.
  clearCapture();
  ASSERT_EQ(commWrite(c, "one,", 4), 0);
  ASSERT_EQ(commWrite(c, "two,", 4), 0);
  ASSERT_EQ(commWrite(c, "three", 5), 0);
  // Nothing has gone out yet.
  EXPECT_FALSE(peer.waitFor(1, 200));
  EXPECT_EQ(countMsgs(20603), 0);
  // The read sends the request first, in one send, then waits for the echo.
  char buf[16] = {0};
  ASSERT_EQ(commRead(c, buf, 13), 0);
  EXPECT_STREQ(buf, "one,two,three");
  EXPECT_EQ(peer.received(), "one,two,three");
  auto sent = msgsOf(20603);
  ASSERT_EQ(sent.size(), 1u) << "one send for the three writes";
  EXPECT_EQ(sent[0].ints[0], 13);
  // An empty send buffer is recognised by its write pointer standing at the start again.
  EXPECT_EQ(tcpConnOf(c)->writePtr, tcpConnOf(c)->sendBuffer);
  commClose(c);
}

// With a 1024-byte buffer, 3000 bytes go out as two full sends during the write, and 3000 - 2048 =
// 952 bytes remain buffered. The peer's handler is empty, so it collects bytes without answering.
TEST_F(Tcp, AFullBufferIsSentBeforeMoreIsCopied) {
  Peer peer([](Peer&, SOCKET, const std::string&) {});
  commObj* c = tcpObj(peer.port(), 1024);
  ASSERT_EQ(commOpen(c), 0);
  clearCapture();
  std::string data = pattern(3000);
  ASSERT_EQ(commWrite(c, data.data(), (int)data.size()), 0);
  ASSERT_TRUE(peer.waitFor(2048));
  // Waiting for one byte more than expected and running into the time limit is how the test proves
  // that nothing further was sent.
  EXPECT_FALSE(peer.waitFor(2049, 150)) << "the last 952 bytes wait for a flush";
  auto sent = msgsOf(20603);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].ints[0], 1024);
  EXPECT_EQ(sent[1].ints[0], 1024);
  ASSERT_EQ(commFlush(c), 0);
  ASSERT_TRUE(peer.waitFor(3000));
  EXPECT_EQ(peer.received(), data);
  EXPECT_EQ(commFlush(c), 0) << "nothing buffered";
  // Two sends from the write and one from the first flush make three. The flush of the empty
  // buffer adds none, since it returns success without a send.
  EXPECT_EQ(msgsOf(20603).size(), 3u);
  commClose(c);
}

// Full buffers with more behind them go out from the caller's data: the sends
// are the buffered ones, and what waits for a flush is a copy (the caller
// may reuse its buffer at once).
TEST_F(Tcp, LargeWritesSendTheSameChunksAndKeepACopyOfTheTail) {
  struct Case {
    size_t total;   // written, in two writes
    size_t before;  // sent before the flush
  };
  // A full buffer goes out when another byte follows it, not when it becomes full. So 1024 bytes
  // send nothing, 1025 send one chunk and keep 1 byte, 2048 send one chunk and keep a full one,
  // and 3073 send three chunks and keep 1 byte.
  const Case cases[] = {{1024, 0}, {1025, 1024}, {2048, 1024}, {3000, 2048}, {3073, 3072}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.total);
    Peer peer([](Peer&, SOCKET, const std::string&) {});
    commObj* c = tcpObj(peer.port(), 1024);
    ASSERT_EQ(commOpen(c), 0);
    clearCapture();
    // These two bytes make the large write begin in the middle of a buffer: its first 1022 bytes
    // have to complete the chunk before whole chunks can follow. Both the order of the bytes and
    // the chunk limits depend on that step.
    ASSERT_EQ(commWrite(c, "ab", 2), 0);  // a partly filled buffer first
    std::string data = pattern(k.total - 2);
    const std::string want = "ab" + data;
    ASSERT_EQ(commWrite(c, data.data(), (int)data.size()), 0);
    // Overwrites the caller's data while the tail is still unsent. If the method had kept a
    // pointer instead of a copy, the peer would receive '#' characters after the flush.
    data.assign(data.size(), '#');
    const size_t before = k.before;
    if (before) {
      ASSERT_TRUE(peer.waitFor(before));
    }
    EXPECT_FALSE(peer.waitFor(before + 1, 150)) << "the rest waits for a flush";
    auto sent = msgsOf(20603);
    // The expected number of sends follows from the bytes already out, for example 3072 / 1024 =
    // 3.
    ASSERT_EQ(sent.size(), before / 1024);
    for (const auto& m : sent) EXPECT_EQ(m.ints[0], 1024);
    ASSERT_EQ(commFlush(c), 0);
    ASSERT_TRUE(peer.waitFor(want.size()));
    EXPECT_EQ(peer.received(), want);
    commClose(c);
  }
}

// Both ways of ending a connection release the socket, but they differ in the three buffered
// bytes: the close delivers "bye", and the abort drops it. They also report themselves with
// different messages.
TEST_F(Tcp, CloseFlushesWhatIsBufferedAndAbortDoesNot) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort);
    Peer peer([](Peer&, SOCKET, const std::string&) {});
    commObj* c = tcpObj(peer.port());
    ASSERT_EQ(commOpen(c), 0);
    ASSERT_EQ(commWrite(c, "bye", 3), 0);
    // Cleared after the write, so that the counts below belong to the close or the abort.
    clearCapture();
    if (abort) {
      EXPECT_EQ(commAbort(c), 0);
      EXPECT_EQ(countMsgs(22010), 1);
      EXPECT_EQ(countMsgs(22006), 0) << "quiet";
      EXPECT_FALSE(peer.waitFor(1, 150));
    } else {
      EXPECT_EQ(commClose(c), 0);
      EXPECT_EQ(countMsgs(22006), 1);
      EXPECT_EQ(countMsgs(22008), 1);
      EXPECT_TRUE(peer.waitFor(3));
      EXPECT_EQ(peer.received(), "bye");
    }
    EXPECT_EQ(tcpConnOf(c)->socket, INVALID_SOCKET);
  }
}

// A refused connect is repeated up to five attempts in total, and a new socket is made for each of
// them. The retry lines carry the number of the attempt about to start, so they run from 2 to 5,
// and the fifth refusal produces the closing line instead.
TEST_F(Tcp, ARefusedConnectIsTriedFiveTimesWithAFreshSocketEach) {
  RefusingPort port;
  commObj* c = tcpObj(port.port());
  clearCapture();
  EXPECT_EQ(commOpen(c), TCP_RC_FAILED);
  std::string t = traced();
  EXPECT_EQ(countMsgs(20585), 5) << "a socket per attempt";
  for (int n = 2; n <= 5; ++n)
    EXPECT_EQ(countIn(t, "TcpOpen(): connect(): errno = 10061. Re-trying connect " + std::to_string(n) + "\n"), 1);
  EXPECT_EQ(countIn(t, "Re-trying connect"), 4);
  EXPECT_EQ(countIn(t, "TcpOpen(): connect(): errno = 10061 after 5 attempts\n"), 1);
  EXPECT_EQ(countMsgs(20613), 1);
  EXPECT_EQ(countMsgs(20591), 1);
  auto text = msgsOf(20592);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_NE(text[0].texts[0].find("refused"), std::string::npos) << text[0].texts[0];
  // The socket error stays available to the caller even though the failed open has already closed
  // the socket and released the send buffer.
  EXPECT_EQ(commGetLastError(c), WSAECONNREFUSED);
  EXPECT_EQ(tcpConnOf(c)->socket, INVALID_SOCKET);
  EXPECT_EQ(tcpConnOf(c)->sendBuffer, nullptr);
}

// A fault set with a count fails that many calls and then lets calls through, so the faults left
// over tell how many connects the open made.
TEST_F(Tcp, TheFifthAttemptIsTheLast) {
  // Refusals made by the socket layer count the connect calls exactly: four
  // leave the fifth attempt to connect; five use them all and leave a sixth
  // for the next caller.
  Peer peer;
  commObj* c = tcpObj(peer.port());
  hostFaultSet("connect", WSAECONNREFUSED, 4);
  EXPECT_EQ(commOpen(c), 0);
  commClose(c);
  // One fault more than the open may use. The five attempts take five of the six, and the first
  // hostFaultHit below takes the last one itself and returns its error. The second finds none left
  // and returns 0.
  hostFaultSet("connect", WSAECONNREFUSED, 6);
  EXPECT_EQ(commOpen(c), TCP_RC_FAILED);
  EXPECT_EQ(hostFaultHit("connect"), (DWORD)WSAECONNREFUSED) << "exactly five were used";
  EXPECT_EQ(hostFaultHit("connect"), 0u);
}

// Each row injects one error and lists the result and the number of sockets made. A count of -1
// keeps the fault going until it is cleared. A timed-out connect is retried on the same socket
// (one socket even when it finally fails), while a refused one costs a new socket per attempt
// (five).
TEST_F(Tcp, ConnectAndLookupErrorsBecomeTheMethodsResults) {
  Peer peer;
  struct Case {
    const char* call;
    int err;
    int times;
    const char* server;
    int expect;
    int sockets;  // attempts made
  } cases[] = {
      {"connect", WSAETIMEDOUT, 1, "127.0.0.1", 0, 1},               // tried again inside the timer
      {"connect", WSAETIMEDOUT, -1, "127.0.0.1", TCP_RC_FAILED, 1},  // the 30 seconds run out
      {"connect", WSAECONNREFUSED, -1, "127.0.0.1", TCP_RC_FAILED, 5},
      {"connect", WSAEHOSTUNREACH, 1, "127.0.0.1", TCP_RC_FAILED, 1},
      {"gethostbyname", WSATRY_AGAIN, 2, "localhost", 0, 1},          // looked up again each second
      {"gethostbyname", WSATRY_AGAIN, -1, "localhost", TCP_RC_NO_SERVER, 1},
      {"gethostbyname", WSAHOST_NOT_FOUND, 1, "localhost", TCP_RC_NO_SERVER, 1},
      {"socket", WSAEMFILE, 1, "127.0.0.1", TCP_RC_FAILED, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.call) + " " + std::to_string(k.err) + " x" + std::to_string(k.times));
    commObj* c = tcpObj(peer.port());
    strcpy(c->commMethodInfo.tcp.tcpServerAddr, k.server);
    clearCapture();
    hostFaultSet(k.call, (DWORD)k.err, k.times);
    EXPECT_EQ(commOpen(c), k.expect);
    // Faults that are still pending are removed before the close and before the next row, which
    // must meet only its own error.
    hostFaultClear();
    // The rows with a failed lookup also expect one socket, so the socket is made before the
    // server name is resolved. Where making the socket itself fails, the count is 0.
    EXPECT_EQ(countMsgs(20585), k.sockets);
    if (k.expect == TCP_RC_NO_SERVER) {
      EXPECT_EQ(countMsgs(20587), 1);
      EXPECT_NE(logged().find("GetHostnameOrNumber(): gethostbyname(): errno = " + std::to_string(k.err) + ".\n"),
                std::string::npos);
    }
    if (!strcmp(k.call, "socket")) {
      EXPECT_NE(logged().find("TcpOpen(): socket(): errno = 10024\n"), std::string::npos);
      EXPECT_EQ(countMsgs(20584), 1);
    }
    if (k.expect == TCP_RC_FAILED && strcmp(k.call, "socket") != 0) {
      EXPECT_EQ(commGetLastError(c), k.err);
    }
    commClose(c);
  }
}

// The connection asks for a window of 32768. A cap of 0 leaves the system unlimited, and a cap of
// 8192 gives it less than it asked for. The shortfall leads to a warning and not to an error, and
// the byte echoed afterwards shows that the connection still works.
TEST_F(Tcp, AWindowTheSystemCannotGrantIsReportedAndTheConnectionProceeds) {
  Peer peer;
  struct Case {
    long cap;
    bool warned;
  } cases[] = {{0, false}, {8192, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cap);
    hostSetSocketBufferCap(k.cap);
    clearCapture();
    commObj* c = tcpObj(peer.port(), 4096, 32768);
    ASSERT_EQ(commOpen(c), 0);
    const std::string warning =
        "TcpOpen(): Warning. The TCP window size defined to ORVA is not supported by your system.\n It will be to "
        "set default size - 8192 \n";
    EXPECT_EQ(logged().find(warning) != std::string::npos, k.warned) << logged();
    // A smaller window than requested is a different matter from a setsockopt call that fails, so
    // this summary line must stay absent in both cases.
    EXPECT_EQ(logged().find("setsockopt failed"), std::string::npos);
    ASSERT_EQ(commWrite(c, "x", 1), 0);
    char b;
    EXPECT_EQ(commRead(c, &b, 1), 0);
    commClose(c);
  }
}

TEST_F(Tcp, AFailedOptionIsReportedAndTheConnectionProceeds) {
  Peer peer;
  commObj* c = tcpObj(peer.port());
  // The option has to be requested, or the open would not set it. The single fault below then
  // falls on this option, as the logged name shows, and a second line sums up that some option
  // failed.
  c->commMethodInfo.tcp.tcpDelay = 1;
  hostFaultSet("setsockopt", WSAENOPROTOOPT, 1);
  ASSERT_EQ(commOpen(c), 0);
  EXPECT_NE(logged().find("TcpOpen(): setsockopt(SO_TCP_NODELAY): errno = 10042 \n"), std::string::npos);
  EXPECT_NE(logged().find("TcpOpen(): setsockopt failed on one or more options\n"), std::string::npos);
  commClose(c);
}

// Once the peer has closed, a receive returns 0 bytes. The method does not give up at the first
// one: it tries again once a second, and after three seconds without data it reports the failure.
TEST_F(Tcp, AZeroByteReadIsRetriedForThreeSeconds) {
  Peer peer;
  commObj* c = tcpObj(peer.port());
  ASSERT_EQ(commOpen(c), 0);
  ASSERT_TRUE(peer.waitFor(0));
  // A connect can complete before the other side has accepted it, so the peer gets a moment before
  // it is told to close.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  peer.closeConnection();
  clearCapture();
  char buf[4];
  auto t0 = Clock::now();
  EXPECT_EQ(commRead(c, buf, 4), TCP_RC_FAILED);
  // A second of the method lasts 20 ms here, so three waits take at least 60 ms. No upper bound is
  // checked, because a busy machine may take longer.
  EXPECT_GE(msSince(t0), 3 * 20) << "three of the method's seconds";
  std::string t = traced();
  EXPECT_EQ(countIn(t, "Attempting to recover from 0 byte read...\n"), 1);
  EXPECT_EQ(countIn(t, "Unable to recover from 0 byte read; Waited 3 seconds for data.\n"), 1);
  EXPECT_EQ(countMsgs(20596), 1);
  commClose(c);
}

// A receive that finds nothing once and then the data (the socket layer
// cannot make a live connection read 0 bytes).
std::atomic<int> gZeroReads{0};
// fetch_sub returns the value before the subtraction. With the counter at 2, the first two calls
// see 2 and 1 and report 0 bytes, and the third sees 0 and does the real receive. The counter then
// goes below zero, which keeps later calls on the real path.
int zeroThenRecv(tcpConn* t, char* b, int n) {
  if (gZeroReads.fetch_sub(1) > 0) return 0;
  return recv(t->socket, b, n, 0);
}

TEST_F(Tcp, AZeroByteReadRecoversWhenDataFollows) {
  Peer peer;
  commObj* c = tcpObj(peer.port());
  ASSERT_EQ(commOpen(c), 0);
  // The connection receives through a function pointer, so one connection can be given a different
  // receive without touching the socket layer.
  tcpConnOf(c)->funcs.Recv = zeroThenRecv;
  // Two empty receives cost two waits, which is where the "Waited 2 seconds" in the expected trace
  // line comes from.
  gZeroReads = 2;
  ASSERT_EQ(commWrite(c, "data", 4), 0);
  clearCapture();
  char buf[5] = {0};
  ASSERT_EQ(commRead(c, buf, 4), 0);
  EXPECT_STREQ(buf, "data");
  std::string t = traced();
  EXPECT_EQ(countIn(t, "Attempting to recover from 0 byte read...\n"), 1);
  EXPECT_EQ(countIn(t, "Successfully recovered from 0 byte read; Waited 2 seconds for data.\n"), 1);
  EXPECT_EQ(countMsgs(20596), 0);
  commClose(c);
}

std::atomic<int> gRecvCalls{0};
// Does the normal receive and counts it, so that a test can tell reads served from bytes already
// held from those that went to the socket.
int countingRecv(tcpConn* t, char* b, int n) {
  ++gRecvCalls;
  return recv(t->socket, b, n, 0);
}

// A read for a few bytes takes in whatever has arrived and keeps the surplus for the reads that
// follow. The pieces of 4, 4990 and 6 bytes add up to the 5000 sent, and they must join to the
// same data with one receive in total.
TEST_F(Tcp, ASmallReadReceivesAheadAndLaterReadsAreServedInOrder) {
  Peer peer;
  commObj* c = tcpObj(peer.port());
  ASSERT_EQ(commOpen(c), 0);
  tcpConnOf(c)->funcs.Recv = countingRecv;
  std::string data = pattern(5000);
  ASSERT_EQ(commWrite(c, data.data(), (int)data.size()), 0);
  ASSERT_EQ(commFlush(c), 0);
  ASSERT_TRUE(peer.waitFor(5000));
  // waitFor shows that the peer has the bytes, not that its echo is back. The pause lets the whole
  // echo arrive, since otherwise the first receive could find a part of it and the count would
  // exceed one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gRecvCalls = 0;
  // A verb's header, then its body, then the rest byte by byte.
  char head[4], body[4990], tail[6];
  ASSERT_EQ(commRead(c, head, 4), 0);
  ASSERT_EQ(commRead(c, body, 4990), 0);
  for (char& b : tail) ASSERT_EQ(commRead(c, &b, 1), 0);
  EXPECT_EQ(std::string(head, 4) + std::string(body, 4990) + std::string(tail, 6), data);
  EXPECT_EQ(gRecvCalls.load(), 1) << "all of it came in one receive";
  // Bytes received ahead never outlive their connection.
  ASSERT_EQ(commWrite(c, "abcdef", 6), 0);
  ASSERT_EQ(commFlush(c), 0);
  ASSERT_TRUE(peer.waitFor(5006));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Takes two of the six echoed bytes and leaves "cdef" held by the connection. After the close
  // and the new open the next read must yield "xy", so the close or the open has to discard what
  // was left.
  ASSERT_EQ(commRead(c, head, 2), 0);
  EXPECT_EQ(std::string(head, 2), "ab");
  commClose(c);
  ASSERT_EQ(commOpen(c), 0);
  ASSERT_EQ(commWrite(c, "xy", 2), 0);
  ASSERT_EQ(commRead(c, head, 2), 0);
  EXPECT_EQ(std::string(head, 2), "xy");
  commClose(c);
}

// The reader blocks because the peer never answers. The abort comes from this thread, and the read
// must come back promptly with the abort code rather than with an ordinary receive failure.
TEST_F(Tcp, AnAbortFromAnotherThreadEndsABlockedReadWithMinus58) {
  Peer peer([](Peer&, SOCKET, const std::string&) {});
  commObj* c = tcpObj(peer.port());
  ASSERT_EQ(commOpen(c), 0);
  // A value that differs from the expected result, so a thread that stored nothing cannot be
  // mistaken for one that returned it.
  std::atomic<int> rc{12345};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[16];
    rc = commRead(c, buf, 16);
    done = true;
  });
  // Gives the reader time to get into its receive. An abort that came earlier would test a
  // different path.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load()) << "blocked in the receive";
  auto t0 = Clock::now();
  commAbortConnection(c);
  reader.join();
  EXPECT_LT(msSince(t0), 1000);
  EXPECT_EQ(rc.load(), TCP_RC_ABORTED);
  EXPECT_TRUE(tcpConnOf(c)->aborted);
  EXPECT_EQ(tcpConnOf(c)->socket, INVALID_SOCKET);
  // Whatever comes next on the aborted connection says so too.
  ASSERT_EQ(commWrite(c, "late", 4), 0);
  EXPECT_EQ(commFlush(c), TCP_RC_ABORTED);
  // The abort gave up the socket but left the buffer allocated. The close is still needed to
  // release it.
  EXPECT_EQ(commClose(c), 0);
  EXPECT_EQ(tcpConnOf(c)->sendBuffer, nullptr);
}

TEST_F(Tcp, AnAbortDuringAFlushGivesMinus58) {
  DeafPort deaf;
  commObj* c = tcpObj(deaf.port(), 512 * 1024, 4096);
  ASSERT_EQ(commOpen(c), 0);
  // More than the connection holds while the peer does not read: the
  // flush blocks in its send.
  std::string big = pattern(512 * 1024);
  // The data is exactly as large as the send buffer, so the write fills it and returns without
  // sending. The flush in the other thread therefore makes the blocking send.
  ASSERT_EQ(commWrite(c, big.data(), (int)big.size()), 0);
  std::atomic<int> rc{12345};
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    rc = commFlush(c);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load()) << "blocked in the send";
  psTcpAbortSocket(tcpConnOf(c));
  flusher.join();
  EXPECT_EQ(rc.load(), TCP_RC_ABORTED);
  EXPECT_EQ(countMsgs(20601), 0) << "an abort is not a send failure";
  // Success on an aborted connection is possible here because the interrupted flush left nothing
  // to send. With bytes in the buffer the same call would report the abort.
  EXPECT_EQ(commFlush(c), 0) << "the buffer was emptied";
  commClose(c);
}

// A latch the session's activity callback waits at, so that the test sees
// the connection between the abort and its owner's close.
struct CloseLatch {
  std::mutex m;
  std::condition_variable cv;
  // The three flags are guarded by m. The test sets armed once the session is open, the callback
  // sets reached when it arrives, and the test sets open to let it go on.
  bool armed = false, reached = false, open = false;
};

// Runs on the thread that owns the session. It stops at the first call with phase 0 after arming,
// and reached makes later calls pass straight through. The wait releases the mutex so the test can
// look at the connection meanwhile, and it ends after 5 seconds even if open is never set, so a
// failed test does not hang.
void holdBeforeClose(int phase, void* word) {
  auto* l = static_cast<CloseLatch*>(word);
  std::unique_lock<std::mutex> g(l->m);
  if (phase != 0 || !l->armed || l->reached) return;
  l->reached = true;
  l->cv.notify_all();
  l->cv.wait_for(g, std::chrono::seconds(5), [l] { return l->open; });
}

// An abort from another thread may take the socket away, but the buffer and the lock have to stay
// until the blocked thread has left the receive and closes the connection itself. The latch holds
// that thread just before its close, where both states can be compared.
TEST_F(Tcp, ASessionAbortedFromAnotherThreadLeavesItsConnectionToTheBlockedOwner) {
  Peer peer([](Peer&, SOCKET, const std::string&) {});  // never answers
  auto ob = std::make_unique<optionBlock>();
  memset(ob.get(), 0, sizeof *ob);
  ob->commMethod = COMM_TCPIP;
  strcpy(ob->tcpServerAddr, "127.0.0.1");
  ob->tcpPortNum = peer.port();
  ob->tcpBuffSize = 32768;
  ob->tcpWindowSize = 32768;
  sess* s = new_SessObj(ob.get());
  ASSERT_NE(s, nullptr);
  s->sessSetUShort(s, SA_COMMMETHOD, COMM_TCPIP);
  ASSERT_EQ(s->sessInit(s), 0);
  ASSERT_EQ(s->sessOpen(s), 0);
  // Fetched while the session is open, because the checks look at the same tcpConn before and
  // after its owner closes it.
  tcpConn* t = tcpConnOf(s->sessGetCommObj(s));
  CloseLatch latch;
  s->sessSetActivityCallback(s, holdBeforeClose, &latch);
  {
    std::lock_guard<std::mutex> g(latch.m);
    // Armed after the session is open, so that callbacks made during the opening do not use up the
    // single stop.
    latch.armed = true;
  }
  std::atomic<int> rc{12345};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    rc = s->sessRecvVerb(s, s->sessGetVerbBuffer(s));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load()) << "blocked in the receive";
  EXPECT_EQ(s->sessAbortConnection(s), 0);
  bool woke;
  {
    std::unique_lock<std::mutex> g(latch.m);
    // The predicate also covers the case where the callback arrived before this wait began, when
    // the notification alone would have been lost.
    woke = latch.cv.wait_for(g, std::chrono::seconds(5), [&] { return latch.reached; });
  }
  EXPECT_TRUE(woke) << "the blocked receive returned";
  // Should the abort not wake it, the peer's close ends the receive.
  if (!woke) peer.closeConnection();
  {
    std::unique_lock<std::mutex> g(latch.m);
    // The owner is still inside the session: what it uses is still there.
    EXPECT_NE(t->sendBuffer, nullptr);
    EXPECT_NE(t->lock, nullptr);
    EXPECT_EQ(t->socket, INVALID_SOCKET);
    EXPECT_TRUE(t->aborted);
    // Set under the mutex and after the checks: until then the owner cannot go on and release what
    // they look at.
    latch.open = true;
    latch.cv.notify_all();
  }
  reader.join();
  EXPECT_EQ(rc.load(), TCP_RC_ABORTED);
  EXPECT_EQ(s->sessGetUChar(s, SA_TRANSPORTFAIL), 1);
  EXPECT_TRUE(s->sessIsInit(s));
  // Closed once, by its owner, without a SignOff.
  EXPECT_EQ(t->sendBuffer, nullptr);
  EXPECT_EQ(t->lock, nullptr);
  // The session holds a pointer to the local latch, which is withdrawn before the session is
  // deleted.
  s->sessSetActivityCallback(s, nullptr, nullptr);
  delete_SessObj(s);
  // An empty record at the peer shows that the close after an abort sent nothing, not even a
  // closing verb.
  EXPECT_EQ(peer.received(), "");
}

TEST_F(Tcp, ReadsComeInChunksOfTheMaximumReceiveSize) {
  // A test flag is a switch and a value. It is set before the connection is made, because the
  // receive limit is stored in the tcpConn and then used for its reads.
  testFlags[TF_MAXTCPRECVSIZE] = {1, 10};
  Peer peer;
  commObj* c = tcpObj(peer.port());
  ASSERT_EQ(commOpen(c), 0);
  EXPECT_EQ(tcpConnOf(c)->maxRecvSize, 10);
  std::string data = pattern(35);
  ASSERT_EQ(commWrite(c, data.data(), 35), 0);
  ASSERT_EQ(commFlush(c), 0);
  ASSERT_TRUE(peer.waitFor(35));
  // With the complete echo waiting, each receive can fill its limit. Data arriving in pieces could
  // need more receives than the count below allows.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  clearCapture();
  char buf[35];
  ASSERT_EQ(commRead(c, buf, 35), 0);
  EXPECT_EQ(std::string(buf, 35), data);
  // 35 bytes at no more than 10 a receive make 10 + 10 + 10 + 5, so four messages.
  EXPECT_EQ(countMsgs(20597), 4);
  EXPECT_EQ(commRead(c, buf, 0), 0) << "nothing asked, nothing read";
  commClose(c);
}

// The flag holds milliseconds, and the connection stores them split: 2500 becomes 2 seconds and
// 500 ms, and 1000 becomes 1 second and 0 ms. With the flag off the interval is 500 ms.
TEST_F(Tcp, PollTimeAndReceiveSizeFromTestFlags) {
  struct Case {
    bool on;
    int value;
    int seconds, ms;
  } cases[] = {{false, 0, 0, 500}, {true, 300, 0, 300}, {true, 2500, 2, 500}, {true, 1000, 1, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    testFlags[TF_POLLDELAYTIME] = {(unsigned char)k.on, k.value};
    commObj* c = newObj();
    ASSERT_EQ(commLoad(c, COMM_TCPIP), 0);
    // Port 0 lets the system choose a free port, so the listener does not depend on what else is
    // running.
    c->commMethodInfo.tcp.tcpClientPortNum = 0;
    ASSERT_EQ(commInitInbound(c), 0);
    EXPECT_EQ(tcpConnOf(c)->pollSeconds, k.seconds);
    EXPECT_EQ(tcpConnOf(c)->pollMilliseconds, k.ms);
    EXPECT_EQ(tcpConnOf(c)->maxRecvSize, TCP_MAX_RECV_SIZE);
    commTermInbound(c);
  }
}

// In detail mode 192 bytes (2 * 96) are still dumped whole, and 193 is the first size that is
// split and gets the two headings. Full mode dumps 400 bytes without headings, but with both flags
// on the headings appear, so detail takes precedence.
TEST_F(Tcp, DumpsShowAllOrTheFirstAndLast96Bytes) {
  Peer peer;
  struct Case {
    int detail, full;
    int size;
    int headings;  // 20298 and 20299 each
    int dumps;     // 20600 on write
  } cases[] = {{1, 0, 192, 0, 1}, {1, 0, 193, 1, 1}, {0, 1, 400, 0, 1}, {1, 1, 400, 1, 1}, {0, 0, 400, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    commObj* c = tcpObj(peer.port());
    ASSERT_EQ(commOpen(c), 0);
    traceFlags[TR_COMMDETAIL] = (unsigned char)k.detail;
    traceFlags[TR_COMMFULL] = (unsigned char)k.full;
    clearCapture();
    std::string data = pattern((size_t)k.size);
    ASSERT_EQ(commWrite(c, data.data(), k.size), 0);
    EXPECT_EQ(countMsgs(20600), k.dumps);
    EXPECT_EQ(countMsgs(20298), k.headings);
    EXPECT_EQ(countMsgs(20299), k.headings);
    std::vector<char> back((size_t)k.size);
    // This read first flushes the write, so it accounts for the dump at the send (20604) as well
    // as the one at the receive (20598).
    ASSERT_EQ(commRead(c, back.data(), k.size), 0);
    EXPECT_EQ(countMsgs(20604), k.dumps);
    EXPECT_EQ(countMsgs(20598), k.dumps);
    // The flags are not part of the connection. They are reset before the close so that it and the
    // next open run without dumps.
    traceFlags[TR_COMMDETAIL] = traceFlags[TR_COMMFULL] = 0;
    commClose(c);
  }
}

// The dumps of what goes out show a write's secret spans masked, wherever
// the bytes sit in the send buffer when it is flushed; the wire carries
// them as they are.
TEST_F(Tcp, DumpsMaskTheSecretSpansOfAWrite) {
  struct Piece {
    std::string before, secret, after;
  };
  struct Case {
    const char* what;
    int detail, full;
    uint32_t buffSize;
    std::vector<Piece> writes;
  };
  // Places the split: after 1000 filler bytes and 10 digits the secret begins at offset 1010 and
  // ends at 1029. The 1024-byte buffer therefore ends 14 bytes into it, and the remaining 5 bytes
  // travel in the next send.
  const std::string filler(1000, 'f');
  std::vector<Piece> many;
  // Gives the connection three more secrets than it can keep track of. Even those beyond the limit
  // must not appear in a dump.
  for (int i = 0; i < TCP_MAX_SECRETS + 3; ++i)
    many.push_back({"hdr" + std::to_string(i), "PW" + std::to_string(i) + "SECRET", "end"});
  // In the third row the data is 150 + 12 + 40 = 202 bytes long, so the tail dump starts at offset
  // 106 and the secret at 150 lies inside it.
  const Case cases[] = {
      {"small, detail", 1, 0, 4096, {{"abcd", "SECRETPW", "wxyz"}}},
      {"small, full", 0, 1, 4096, {{"abcd", "SECRETPW", "wxyz"}}},
      {"first and last 96", 1, 0, 4096, {{std::string(150, 'a'), "TAILSECRETPW", std::string(40, 'z')}}},
      {"split by a full buffer", 0, 1, 1024, {{filler, "", ""}, {"0123456789", "SPLITSECRETPASSWORD", "tail"}}},
      {"more secrets than kept", 0, 1, 4096, many},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Peer peer;
    commObj* c = tcpObj(peer.port(), k.buffSize);
    ASSERT_EQ(commOpen(c), 0);
    traceFlags[TR_COMMDETAIL] = (unsigned char)k.detail;
    traceFlags[TR_COMMFULL] = (unsigned char)k.full;
    clearCapture();
    std::string wire;
    for (const Piece& w : k.writes) {
      std::string data = w.before + w.secret + w.after;
      // The offset counts from the start of this write's data. The method has to translate it to
      // wherever the bytes land in the send buffer.
      vbSpan span{(uint32_t)w.before.size(), (uint32_t)w.secret.size()};
      c->secretSpans = w.secret.empty() ? nullptr : &span;
      c->secretCount = w.secret.empty() ? 0 : 1;
      ASSERT_EQ(commWrite(c, data.data(), (int)data.size()), 0);
      // The span is a local of this iteration, so the object must not keep pointing to it, and the
      // next write must not inherit the marking.
      c->secretSpans = nullptr;
      c->secretCount = 0;
      wire += data;
    }
    ASSERT_EQ(commFlush(c), 0);
    ASSERT_TRUE(peer.waitFor(wire.size()));
    EXPECT_EQ(peer.received(), wire) << "the bytes on the wire are untouched";
    const std::string dumps = tracedDumps();
    EXPECT_GE(countMsgs(20600), 1);
    for (const Piece& w : k.writes) {
      if (w.secret.empty()) continue;
      EXPECT_EQ(dumps.find(hexOf(w.secret)), std::string::npos) << w.secret << "\n" << dumps;
      // The mask has the length of the secret, one asterisk for a byte, so offsets in the dump
      // still match the wire.
      EXPECT_NE(dumps.find(hexOf(std::string(w.secret.size(), '*'))), std::string::npos);
    }
    EXPECT_NE(dumps.find(hexOf(k.writes[0].before.substr(0, 4))), std::string::npos) << "the rest is shown";
    traceFlags[TR_COMMDETAIL] = traceFlags[TR_COMMFULL] = 0;
    commClose(c);
  }
}

// ---- inbound ----

class TcpInbound : public CommFixture {
 protected:
  // Prepares an object for listening without starting it, so a test can still set faults first. It
  // uses EXPECT because ASSERT returns without a value and cannot be used in a function that
  // returns one.
  commObj* listener(int port) {
    commObj* l = newObj();
    EXPECT_EQ(commLoad(l, COMM_TCPIP), 0);
    l->commMethodInfo.tcp.tcpClientPortNum = (uint32_t)port;
    l->commMethodInfo.tcp.tcpBuffSize = 4096;
    return l;
  }
  // Asks the system for the port in use, which is the way to learn it when the listener was given
  // port 0. The address holds it in network byte order, hence ntohs.
  u_short boundPort(commObj* l) {
    sockaddr_in a;
    int len = sizeof a;
    EXPECT_EQ(getsockname(tcpConnOf(l)->socket, (sockaddr*)&a, &len), 0);
    return ntohs(a.sin_port);
  }
};

TEST_F(TcpInbound, ListensOnTheClientPortAndAcceptsNonBlocking) {
  // A free port, found and released.
  RefusingPort* probe = new RefusingPort;
  u_short port = probe->port();
  // The probe has to be released before the listener starts. While it held the port, the bind
  // would fall back to another one.
  delete probe;
  commObj* l = listener(port);
  testing::internal::CaptureStderr();
  ASSERT_EQ(commInitInbound(l), 0);
  // The fallback to another port is announced on standard error, so silence means that the first
  // bind succeeded.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(tcpConnOf(l)->port, port);
  EXPECT_EQ(boundPort(l), port);
  EXPECT_NE(traced().find("TCP Driver Ready for connections on Port " + std::to_string(port) + " \n"),
            std::string::npos);
  char text[65];
  EXPECT_EQ(commGetAddress(l, COMM_ADDR_PORT, text), 1);
  EXPECT_EQ(std::string(text), std::to_string(port));

  commObj* out = tcpObj(port);
  std::thread client([&] {
    // The accept starts with no connection waiting and has to poll for this one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(commOpen(out), 0);
    ASSERT_EQ(commWrite(out, "ping", 4), 0);
    char b[5] = {0};
    ASSERT_EQ(commRead(out, b, 4), 0);
    EXPECT_STREQ(b, "pong");
  });
  commObj* in = newObj();
  ASSERT_EQ(commLoad(in, COMM_TCPIP), 0);
  ASSERT_EQ(commAcceptInbound(l, in, 1), 0);
  tcpConn* t = tcpConnOf(in);
  EXPECT_TRUE(t->created);
  EXPECT_TRUE(t->connected);
  EXPECT_EQ(t->sendBufferSize, 4096u) << "the listener's buffer size when the new block has none";
  char b[5] = {0};
  ASSERT_EQ(commRead(in, b, 4), 0) << "a non-blocking accepted socket waits for data";
  EXPECT_STREQ(b, "ping");
  ASSERT_EQ(commWrite(in, "pong", 4), 0);
  // No read follows on this side to push the answer out. Without the flush the client would stay
  // blocked in its read and the join below would not return.
  ASSERT_EQ(commFlush(in), 0);
  // Joined before the client's socket is queried, so that two threads do not use the same object
  // at once.
  client.join();
  sockaddr_in mine;
  int len = sizeof mine;
  ASSERT_EQ(getsockname(tcpConnOf(out)->socket, (sockaddr*)&mine, &len), 0);
  // On a listener the port field holds its own port, but on an accepted connection it holds the
  // remote one, which is the local port of the client's socket.
  EXPECT_EQ(t->port, ntohs(mine.sin_port)) << "the peer's port";
  EXPECT_EQ(commGetAddress(in, COMM_ADDR_PEER, text), 1);
  EXPECT_STREQ(text, "127.0.0.1");
  commClose(out);
  commClose(in);
  EXPECT_EQ(commTermInbound(l), 0);
  EXPECT_EQ(tcpConnOf(l)->socket, INVALID_SOCKET);
}

// The first bind uses the configured port. A second one with any port follows if that port is in
// use or if it is the default port, whatever the error. In the last row two faults cover both
// binds, so the fallback is announced and the start still fails.
TEST_F(TcpInbound, BindFallsBackToAnyPortOnlyForTheDefaultPortOrAPortInUse) {
  Peer busy;  // holds a listening port
  struct Case {
    int port;           // 0: the busy one
    const char* fault;  // bind faults injected, in order
    int faultErr;
    int faultTimes;
    int expect;
    bool fellBack;
  } cases[] = {
      {0, nullptr, 0, 0, 0, true},                                   // in use: any port
      {TCP_DEFAULT_CLIENT_PORT, "bind", WSAEACCES, 1, 0, true},     // the default port: any error
      {TCP_DEFAULT_CLIENT_PORT, "bind", WSAEADDRINUSE, 1, 0, true},
      {20000, "bind", WSAEACCES, 1, TCP_RC_FAILED, false},          // another port: final
      {20000, "bind", WSAEADDRINUSE, 1, 0, true},
      {20000, "bind", WSAEADDRINUSE, 2, TCP_RC_FAILED, true},       // the any-port bind fails too
  };
  for (const Case& k : cases) {
    int port = k.port ? k.port : busy.port();
    SCOPED_TRACE(std::to_string(port) + " " + std::to_string(k.faultErr) + " x" + std::to_string(k.faultTimes));
    commObj* l = listener(port);
    clearCapture();
    if (k.fault) hostFaultSet(k.fault, (DWORD)k.faultErr, k.faultTimes);
    testing::internal::CaptureStderr();
    int rc = commInitInbound(l);
    std::string err = testing::internal::GetCapturedStderr();
    hostFaultClear();
    EXPECT_EQ(rc, k.expect);
    if (k.fellBack) {
      EXPECT_NE(err.find("Re-trying bind with any port after finding default port number in-use.\n"),
                std::string::npos);
    } else {
      // A final failure prints this line and nothing else, so the whole text is compared and a
      // stray fallback message would be noticed.
      EXPECT_EQ(err, "TCP/IP Acceptor was unable to bind port " + std::to_string(port) + " to the master socket.\n");
      EXPECT_NE(logged().find("TcpInitInbound(): bind(): errno = " + std::to_string(k.faultErr) + "\n"),
                std::string::npos);
    }
    if (rc == 0) {
      EXPECT_NE(err.find("Obtained new port number on which to listen.\n"), std::string::npos);
      EXPECT_NE(boundPort(l), port);
      // After a fallback the stored port has to be the one the system gave, because the configured
      // number no longer leads to this listener.
      EXPECT_EQ(tcpConnOf(l)->port, boundPort(l));
    } else {
      if (k.fellBack) {
        EXPECT_NE(err.find("TCP/IP Acceptor was unable to obtain a port \n"), std::string::npos);
      }
      // A failed start cleans up after itself: the socket and the lock are gone before
      // commTermInbound is called.
      EXPECT_EQ(tcpConnOf(l)->socket, INVALID_SOCKET);
      EXPECT_EQ(tcpConnOf(l)->lock, nullptr);
    }
    commTermInbound(l);
  }
}

// These two failures are announced on standard output, unlike the bind failures, which go to
// standard error. The log gets its own text with the error number, 10055 for WSAENOBUFS.
TEST_F(TcpInbound, SocketAndListenFailures) {
  struct Case {
    const char* call;
    const char* out;  // standard output
    const char* log;
  } cases[] = {
      {"socket", "Error creating TCP/IP acceptor socket\n", "Error creating TCP/IP acceptor socket, errno = 10055\n"},
      {"listen", "Error establishing queue length for TCP/IP acceptor socket.\n",
       "TcpInitInbound(): listen(): errno = 10055\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call);
    commObj* l = listener(0);
    clearCapture();
    hostFaultSet(k.call, WSAENOBUFS, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(commInitInbound(l), TCP_RC_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), k.out);
    EXPECT_NE(logged().find(k.log), std::string::npos) << logged();
  }
  // A failed getsockname leaves the port unset but the listener stands.
  commObj* l = listener(0);
  hostFaultSet("getsockname", WSAEINVAL, 1);
  EXPECT_EQ(commInitInbound(l), 0);
  EXPECT_NE(logged().find("TcpInitInbound(): getsockname(): errno=10022"), std::string::npos);
  // The port stays 0 because it is read back from the socket after the bind, and that query was
  // made to fail.
  EXPECT_EQ(tcpConnOf(l)->port, 0);
  commTermInbound(l);
}

// The first Q is answered with a question (20 ms seconds play no part here), message 11350. A
// second q in either case confirms the end, and any other key, as the x shows, withdraws it with
// message 11338.
TEST_F(TcpInbound, QPressedTwiceEndsTheWaitAndQThenAnotherKeyDoesNot) {
  // Q Q: the wait ends with 101 and the listening socket is closed.
  hostConsoleUseScript("Qq");
  commObj* l = listener(0);
  ASSERT_EQ(commInitInbound(l), 0);
  commObj* in = newObj();
  ASSERT_EQ(commLoad(in, COMM_TCPIP), 0);
  clearCapture();
  EXPECT_EQ(commAcceptInbound(l, in, 1), RC_ABORT_BY_USER);
  EXPECT_EQ(countMsgs(11350), 1);
  EXPECT_EQ(countMsgs(11338), 0);
  EXPECT_EQ(tcpConnOf(l)->socket, INVALID_SOCKET);
  EXPECT_EQ(commTermInbound(l), 0);

  // Q x: the wait goes on and takes the connection that comes.
  testFlags[TF_POLLDELAYTIME] = {1, 50};
  hostConsoleUseScript("Qx");
  l = listener(0);
  ASSERT_EQ(commInitInbound(l), 0);
  u_short port = boundPort(l);
  clearCapture();
  commObj* out = tcpObj(port);
  std::thread client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(commOpen(out), 0);
  });
  EXPECT_EQ(commAcceptInbound(l, in, 1), 0);
  client.join();
  EXPECT_EQ(countMsgs(11350), 1);
  EXPECT_EQ(countMsgs(11338), 1);
  commClose(out);
  commClose(in);
  commTermInbound(l);
  hostConsoleUseTerminal();
}

TEST_F(TcpInbound, TheAcceptWaitEndsAfterAnHour) {
  tcpSetSecondLength(1);  // an hour of 3.6 s
  hostConsoleUseScript("");
  commObj* l = listener(0);
  ASSERT_EQ(commInitInbound(l), 0);
  commObj* in = newObj();
  ASSERT_EQ(commLoad(in, COMM_TCPIP), 0);
  auto t0 = Clock::now();
  EXPECT_EQ(commAcceptInbound(l, in, 1), TCP_RC_FAILED);
  EXPECT_GE(msSince(t0), 3600);
  // 10035 is WSAEWOULDBLOCK, the answer of a non-blocking accept when no connection is waiting. It
  // becomes an error to report when the time has run out.
  EXPECT_NE(logged().find("TCP/IP received rc 10035 trying to accept connection from server.\n"), std::string::npos);
  commTermInbound(l);
  hostConsoleUseTerminal();
}

// The client's connection stays queued at the listener while the injected errors last, and it is
// accepted once the thirty are used up. Repeats of the same error must not fill the log.
TEST_F(TcpInbound, AnAcceptErrorIsLoggedOnceAndTheWaitGoesOn) {
  hostConsoleUseScript("");
  commObj* l = listener(0);
  ASSERT_EQ(commInitInbound(l), 0);
  u_short port = boundPort(l);
  commObj* in = newObj();
  ASSERT_EQ(commLoad(in, COMM_TCPIP), 0);
  // Thirty failing accepts: paced a second (20 ms) apart they take about
  // 600 ms; spun they would be gone at once.
  hostFaultSet("accept", WSAENOBUFS, 30);
  commObj* out = tcpObj(port);
  std::thread client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(commOpen(out), 0);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(commAcceptInbound(l, in, 1), 0);
  client.join();
  // Thirty waits of 20 ms would be 600 ms. The bound of 500 ms leaves room for timer inaccuracy
  // but still rules out a loop without waits.
  EXPECT_GE(msSince(t0), 25 * 20) << "the failed tries were paced, not spun";
  EXPECT_EQ(countIn(logged(), "TCP/IP received rc 10055 trying to accept connection from server.\n"), 1);
  commClose(out);
  commClose(in);
  commTermInbound(l);
  hostConsoleUseTerminal();
}

TEST_F(TcpInbound, ANonBlockingSetUpFailureEndsTheAccept) {
  commObj* l = listener(0);
  ASSERT_EQ(commInitInbound(l), 0);
  commObj* in = newObj();
  ASSERT_EQ(commLoad(in, COMM_TCPIP), 0);
  hostFaultSet("ioctlsocket", WSAEINVAL, 1);
  // The result is the raw SOCKET_ERROR and not TCP_RC_FAILED. Unlike an end by the user, this
  // failure leaves the listening socket open.
  EXPECT_EQ(commAcceptInbound(l, in, 1), SOCKET_ERROR);
  EXPECT_NE(logged().find("Error setting socket to be nonblocking: rc -1\n"), std::string::npos);
  EXPECT_NE(tcpConnOf(l)->socket, INVALID_SOCKET) << "the listener stays";
  commTermInbound(l);
}

// ---- addresses, options, small routines ----

TEST_F(Tcp, ClientAddressKinds) {
  commObj* c = newObj();
  ASSERT_EQ(commLoad(c, COMM_TCPIP), 0);
  struct Case {
    const char* configured;
    const char* fault;
    const char* expect;
    bool unresolved;
  } cases[] = {{"", nullptr, "", false},
               {"10.1.2.3", nullptr, "10.1.2.3", false},
               {"localhost", nullptr, "127.0.0.1", false},
               {"localhost", "gethostbyname", "", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.configured);
    strcpy(c->commMethodInfo.tcp.tcpClientAddr, k.configured);
    clearCapture();
    if (k.fault) hostFaultSet(k.fault, WSAHOST_NOT_FOUND, 1);
    char buf[65];
    // The filling proves that the terminator comes from the call and was not there before.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(commGetAddress(c, COMM_ADDR_CLIENT, buf), 1);
    EXPECT_STREQ(buf, k.expect);
    EXPECT_EQ(logged().find("TcpCSPmtGetClientAddress: Unable to resolve client address.\n") != std::string::npos,
              k.unresolved);
  }
  tcpConnOf(c)->port = 1501;
  char buf[65];
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(commGetAddress(c, COMM_ADDR_PORT, buf), 1);
  EXPECT_STREQ(buf, "1501");
  // "1501" and its terminator take bytes 0 to 4, so the check of the remaining cleared bytes
  // starts at 5.
  for (int i = 5; i < 32; ++i) EXPECT_EQ(buf[i], 0) << "32 bytes cleared";
  // Address kinds that the method does not know, such as 4 and 0, give 0.
  EXPECT_EQ(commGetAddress(c, 4, buf), 0);
  EXPECT_EQ(commGetAddress(c, 0, buf), 0);
}

TEST_F(Tcp, OptionsByIdAndTheWholeBlock) {
  commObj* c = newObj();
  ASSERT_EQ(commLoad(c, COMM_TCPIP), 0);
  // Offsets in the 162-byte block.
  struct Case {
    int id;
    uint32_t value;
    size_t offset;
  } cases[] = {{COMM_OPT_SERVER_PORT, 1500, 0},   {COMM_OPT_CLIENT_PORT, 1501, 4},
               {COMM_OPT_WINDOW_SIZE, 64512, 146}, {COMM_OPT_DEBUG, 7, 154},
               {COMM_OPT_NODELAY, 1, 158},        {COMM_OPT_BUFF_SIZE, 31744, 150}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(commSetOption(c, k.id, &k.value), 1);
    // The value is copied out because some offsets, such as 146, are not multiples of 4, and
    // reading an integer through a cast pointer there would be misaligned. The last field starts
    // at 158 and ends exactly at the block's 162 bytes.
    uint32_t stored;
    memcpy(&stored, c->commMethodInfo.bytes + k.offset, 4);
    EXPECT_EQ(stored, k.value);
    uint32_t back = 0;
    EXPECT_EQ(commGetOption(c, k.id, &back), 1);
    EXPECT_EQ(back, k.value);
  }
  // This option is copied as eight raw bytes, with no terminator involved, so it is compared with
  // memcmp and not as text.
  uint32_t two[2] = {0x41424344, 0x45464748};
  EXPECT_EQ(commSetOption(c, COMM_OPT_RBTQ_NAME, two), 1);
  EXPECT_EQ(memcmp(c->commMethodInfo.tcp.rbtqServerName, two, 8), 0);
  EXPECT_EQ(commSetOption(c, COMM_OPT_SERVER_ADDR, "server.example"), 1);
  EXPECT_STREQ(c->commMethodInfo.tcp.tcpServerAddr, "server.example");
  EXPECT_EQ(commSetOption(c, COMM_OPT_CLIENT_ADDR, "10.0.0.9"), 1);
  char text[65];
  EXPECT_EQ(commGetOption(c, COMM_OPT_CLIENT_ADDR, text), 1);
  EXPECT_STREQ(text, "10.0.0.9");
  uint32_t v = 9;
  EXPECT_EQ(commSetOption(c, 9, &v), 0);
  EXPECT_EQ(commGetOption(c, 9, &v), 0);

  commMethodInfo block;
  memset(&block, 0x5a, sizeof block);
  // The filling leaves no zero byte in the block. This one ends the server address after 64
  // characters, so it is a valid string at its greatest length.
  block.tcp.tcpServerAddr[64] = '\0';
  EXPECT_EQ(commApplyOptions(c, &block), 1);
  EXPECT_EQ(memcmp(&c->commMethodInfo, &block, sizeof block), 0);
}

// The result is raised to the minimum and then held at 63 even when the maximum allows more: 0
// becomes 1, 64 and 2048 become 63, and 5 with a minimum of 8 becomes 8.
TEST(TcpRoutines, WindowSizeIsAdjustedToAtMost63) {
  struct Case {
    int value, minimum, maximum, expect;
  } cases[] = {{0, 1, 2048, 1}, {1, 1, 2048, 1}, {32, 1, 2048, 32}, {63, 1, 2048, 63},
               {64, 1, 2048, 63}, {2048, 1, 2048, 63}, {100, 1, 1000, 63}, {5, 8, 63, 8}};
  for (const Case& k : cases) {
    int out = -1;
    psTcpAdjustWindowSize(k.value, k.minimum, k.maximum, &out);
    EXPECT_EQ(out, k.expect) << k.value;
  }
  EXPECT_EQ(psTcpUseNonBlocking(1), 1);
  EXPECT_EQ(psTcpUseNonBlocking(0), 0);
}

TEST_F(Tcp, HostNamesAndNumbers) {
  commObj* c = newObj();
  ASSERT_EQ(commLoad(c, COMM_TCPIP), 0);  // starts the socket library
  tcpConn t;
  memset(&t, 0, sizeof t);
  // A tcpConn made by hand has no socket functions yet. The lookup goes through that table, so it
  // has to be filled before the first call.
  tcpBindSocketFuncs(&t, COMM_TCPIP);
  in_addr a;
  ASSERT_EQ(GetHostnameOrNumber(&t, "192.168.4.5", &a), 0);
  EXPECT_EQ(a.s_addr, inet_addr("192.168.4.5"));
  // From here every lookup fails, so the dotted address below can succeed only if it is converted
  // without one.
  hostFaultSet("gethostbyname", WSAHOST_NOT_FOUND, -1);
  ASSERT_EQ(GetHostnameOrNumber(&t, "10.0.0.1", &a), 0) << "a number needs no lookup";
  hostFaultClear();
  ASSERT_EQ(GetHostnameOrNumber(&t, "localhost", &a), 0);
  EXPECT_EQ(a.s_net, 127);
  EXPECT_EQ(GetHostnameOrNumber(&t, "", &a), 0) << "the local host";
  auto t0 = Clock::now();
  hostFaultSet("gethostbyname", WSATRY_AGAIN, 3);
  ASSERT_EQ(GetHostnameOrNumber(&t, "localhost", &a), 0);
  EXPECT_GE(msSince(t0), 3 * 20) << "a second between tries";
}

// Each start error gives the general message 20575 and one chosen by the error code. WSAEPROCLIM
// has the message that also carries the code as a number. After a failure the global state must
// not count as started, or later calls would skip the start.
TEST_F(Tcp, SocketLibraryStartAndEnd) {
  struct Case {
    int err;
    unsigned msg;
  } cases[] = {{WSAEINVAL, 20610}, {WSASYSNOTREADY, 20576}, {WSAVERNOTSUPPORTED, 20577}, {WSAEPROCLIM, 20578}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.err);
    clearCapture();
    hostFaultSet("WSAStartup", (DWORD)k.err, 1);
    EXPECT_EQ(TcpStartup(nullptr, COMM_TCPIP), TCP_RC_FAILED);
    EXPECT_EQ(countMsgs(20575), 1);
    EXPECT_EQ(countMsgs(k.msg), 1);
    EXPECT_EQ(tcpGetGlobal()->lastStartupError, k.err);
    EXPECT_FALSE(tcpGetGlobal()->started);
  }
  auto other = msgsOf(20578);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].ints[0], WSAEPROCLIM);

  clearCapture();
  hostFaultSet("WSASetBlockingHook", WSAEINPROGRESS, 1);
  EXPECT_EQ(TcpStartup(nullptr, COMM_TCPIP), TCP_RC_FAILED);
  EXPECT_EQ(countMsgs(20580), 1);

  ASSERT_EQ(TcpStartup(nullptr, COMM_TCPIP), 0);
  // The count runs from the clearCapture above, so it includes whatever the attempt stopped at the
  // blocking hook reported. The next start leaves it unchanged, because the library is already
  // running.
  EXPECT_EQ(countMsgs(20579), 2);
  EXPECT_TRUE(tcpGetGlobal()->started);
  ASSERT_EQ(TcpStartup(nullptr, COMM_TCPIP), 0);
  EXPECT_EQ(countMsgs(20579), 2) << "once per process";
  hostFaultSet("WSACleanup", WSAEINPROGRESS, 1);
  EXPECT_EQ(TcpCleanup(nullptr, COMM_TCPIP), TCP_RC_CLEANUP_FAILED);
  EXPECT_EQ(countMsgs(20607), 1);
  EXPECT_FALSE(tcpGetGlobal()->started);
  // Windows counts starts, and each needs its own WSACleanup. The injected failure took the place
  // of the real call, so the test makes that call itself to keep the count even.
  WSACleanup();  // the start the failed clean-up left
  EXPECT_EQ(TcpCleanup(nullptr, COMM_TCPIP), 0) << "nothing started";
}

// ---- code 13 through the SSL hooks ----

struct FakeSsl {
  static std::atomic<int> globals, sockets, deletes, reads, writes;
  static std::atomic<bool> refuseGlobal;
  // Hands out the address of the counter as a context that is not null. It is a mere token:
  // deleteGlobal ignores it and just counts down, so globals is the number of contexts alive.
  static void* newGlobal() { return refuseGlobal ? nullptr : (++globals, (void*)&globals); }
  static void deleteGlobal(void*) { --globals; }
  // Keeps the raw functions that the TCP layer passes in. The fake forwards bytes through them
  // unchanged, which is why a plain TCP client can talk to a connection wrapped by it.
  struct Sock {
    SOCKET s;
    tcpRawReadFn r;
    tcpRawWriteFn w;
  };
  static void* newSocket(SOCKET s, tcpRawReadFn r, tcpRawWriteFn w) {
    ++sockets;
    return new Sock{s, r, w};
  }
  static void deleteSocket(void* p) {
    ++deletes;
    delete static_cast<Sock*>(p);
  }
  // As the SSL layer does: a socket without data yet is waited for (up to
  // 5 s here), so -50 means broken.
  static int read(void* p, char* b, int n) {
    ++reads;
    auto* s = static_cast<Sock*>(p);
    int r = s->r(s->s, b, n);
    for (int i = 0; i < 50 && r < 0 && WSAGetLastError() == WSAEWOULDBLOCK; ++i) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s->s, &set);
      timeval tv{0, 100000};
      select(0, &set, nullptr, nullptr, &tv);
      r = s->r(s->s, b, n);
    }
    return r < 0 ? -50 : r;
  }
  static int write(void* p, const char* b, int n) {
    ++writes;
    auto* s = static_cast<Sock*>(p);
    int r = s->w(s->s, b, n);
    return r < 0 ? -50 : r;
  }
};
std::atomic<int> FakeSsl::globals{0}, FakeSsl::sockets{0}, FakeSsl::deletes{0}, FakeSsl::reads{0},
    FakeSsl::writes{0};
std::atomic<bool> FakeSsl::refuseGlobal{false};
// The initialisers are matched by position, so their order has to follow the members of
// tcpSslHooks.
const tcpSslHooks kFakeSsl = {FakeSsl::newGlobal, FakeSsl::deleteGlobal, FakeSsl::newSocket,
                              FakeSsl::deleteSocket, FakeSsl::read, FakeSsl::write};

TEST_F(TcpInbound, CodeThirteenWrapsAcceptedSocketsThroughTheSslLayer) {
  commObj* none = newObj();
  // Tried before the hooks are installed, because afterwards the load would reach the fake instead
  // of the real SSL layer.
  EXPECT_EQ(commLoad(none, COMM_TCPIP_SSL), TCP_RC_FAILED) << "the SSL layer finds no keyring";
  tcpSetSslHooks(&kFakeSsl);
  FakeSsl::refuseGlobal = true;
  EXPECT_EQ(commLoad(none, COMM_TCPIP_SSL), TCP_RC_FAILED);
  FakeSsl::refuseGlobal = false;

  commObj* l = newObj();
  ASSERT_EQ(commLoad(l, COMM_TCPIP_SSL), 0);
  EXPECT_EQ(FakeSsl::globals.load(), 1);
  l->commMethodInfo.tcp.tcpClientPortNum = 0;
  ASSERT_EQ(commInitInbound(l), 0);
  u_short port = boundPort(l);
  // The client uses the plain method, so the bytes it sees are those that the fake passes through.
  commObj* out = tcpObj(port);
  std::thread client([&] {
    ASSERT_EQ(commOpen(out), 0);
    ASSERT_EQ(commWrite(out, "hi", 2), 0);
    char b[3] = {0};
    ASSERT_EQ(commRead(out, b, 2), 0);
    EXPECT_STREQ(b, "ok");
  });
  commObj* in = newObj();
  ASSERT_EQ(commLoad(in, COMM_TCPIP_SSL), 0);
  ASSERT_EQ(commAcceptInbound(l, in, 1), 0);
  // One wrapper after the accept: the accepted socket is wrapped, and the listening socket is not.
  EXPECT_EQ(FakeSsl::sockets.load(), 1);
  char b[3] = {0};
  ASSERT_EQ(commRead(in, b, 2), 0);
  EXPECT_STREQ(b, "hi");
  ASSERT_EQ(commWrite(in, "ok", 2), 0);
  ASSERT_EQ(commFlush(in), 0);
  client.join();
  EXPECT_GE(FakeSsl::reads.load(), 1);
  // The two bytes wait in the send buffer until the flush, which passes them to the SSL layer in a
  // single write.
  EXPECT_EQ(FakeSsl::writes.load(), 1);
  commClose(in);
  EXPECT_EQ(FakeSsl::deletes.load(), 1);
  commClose(out);
  commTermInbound(l);
  // Closing the connections frees their wrappers, but the shared context lives until the methods
  // are unloaded.
  commUnloadAllMethods();
  EXPECT_EQ(FakeSsl::globals.load(), 0) << "the clean-up destroyed the SSL context";
}

}  // namespace
