/*
 * Drives both ends of the channel within one process, mainly through the outer comm calls, and
 * checks data, return codes, queue counts and trace text. The usual path is listen, open, accept,
 * transfer, close both ends and terminate the listener; the fixture's helpers cover the steps up
 * to the accept. Calls expected to block run on threads of their own, where a short wait shows
 * that they block and a long deadline bounds their wake-up. Queue counts are read straight from
 * the shared channel, so they are checked only while the other end is idle or blocked.
 */
#include "shmchan.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include "commtest.h"

namespace {

using namespace commtest;
using namespace std::chrono_literals;

// Bounds how long a woken call may take to finish. It is far longer than the 50 to 150 ms waits
// that show a call blocking, so a slow machine does not fail the test.
constexpr auto kDeadline = 10s;

// A listener and the objects of both ends, through the outer table.
class Qvt : public CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    // Terminating a listener waits for this "second", so 20 ms keeps the many commTermInbound
    // calls short.
    qvtSetSecondLength(20);
  }
  // The second's length and the hooks are process-wide, so both are put back before the next test
  // runs.
  void TearDown() override {
    qvtSetSecondLength(1000);
    qvtSetVirtualServerHooks(nullptr);
    CommFixture::TearDown();
  }
  // Only loads the method and sets the name; the caller opens, listens or accepts. The name field
  // has 64 bytes, so a name passed here may have at most 63 characters.
  commObj* loaded(const char* name = "VS_LANFreeMode") {
    commObj* c = newObj();
    EXPECT_EQ(commLoad(c, COMM_QVTEM), 0);
    strcpy(c->commMethodInfo.qvtem.listenerName, name);
    return c;
  }
  commObj* listen(const char* name = "VS_LANFreeMode") {
    commObj* l = loaded(name);
    EXPECT_EQ(commInitInbound(l), 0);
    return l;
  }
  // Opens a client to the listener and accepts it: {client, server}.
  std::pair<commObj*, commObj*> connect(commObj* l, const char* name = "VS_LANFreeMode") {
    commObj* cl = loaded(name);
    // The open does not wait for an accept: it leaves the channel on the listener's pending queue.
    // That is why one thread can do both, but only in this order, as a blocking accept with
    // nothing pending would never return.
    EXPECT_EQ(commOpen(cl), 0);
    commObj* sv = loaded(name);
    EXPECT_EQ(commAcceptInbound(l, sv, 0), 0);
    return {cl, sv};
  }
  template <class F>
  static auto async(F f) {
    // The launch policy forces a real thread. A deferred call would not start until get(), and
    // wait_for would report neither timeout nor ready. The future's destructor waits for the
    // thread, so the result has to be kept in a variable.
    return std::async(std::launch::async, f);
  }
};

// Each byte is 31 more than the one before, modulo 256: 7, 38, 69 and so on. As 31 is odd, all 256
// values come up before the sequence repeats, so data shifted by a few bytes does not compare
// equal.
std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 31 + seed) & 0xff);
  return s;
}

TEST_F(Qvt, ARequestAndItsAnswerRoundTripWithTheReadFlushingTheRequest) {
  commObj* l = listen();
  auto [cl, sv] = connect(l);
  const std::string req = "IDENTIFY-REQUEST";
  ASSERT_EQ(commWrite(cl, req.data(), (int)req.size()), 0);
  // Not handed over yet: the server's queue is empty until a flush or read.
  EXPECT_EQ(fifoQcount(qvtConnOf(cl)->channel->queueB), 0);
  // Failures come back as text because the ASSERT macros need a function returning void. The
  // captured strings must outlive the thread, which they do as server.get() ends it first.
  auto server = async([&] {
    std::string got(req.size(), '\0');
    if (commRead(sv, got.data(), (int)got.size()) != 0) return std::string("read failed");
    const std::string ans = "ANSWER:" + got;
    if (commWrite(sv, ans.data(), (int)ans.size()) != 0 || commFlush(sv) != 0) return std::string("write failed");
    return got;
  });
  // Zero-filled, so that the 7 + 16 = 23 bytes read are followed by a null and compare as a
  // string.
  char ans[64] = {0};
  // The client's read flushes its request first, then waits for the answer.
  ASSERT_EQ(commRead(cl, ans, 7 + (int)req.size()), 0);
  ASSERT_EQ(server.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(server.get(), req);
  EXPECT_EQ(std::string(ans), "ANSWER:" + req);
  EXPECT_EQ(qvtConnOf(cl)->side, (uint32_t)QVT_SIDE_OPENING);
  EXPECT_EQ(qvtConnOf(sv)->side, (uint32_t)QVT_SIDE_ACCEPTING);
  // Both handles share one QvtChannel; the side decides which of its two data queues an end reads
  // and which it writes.
  EXPECT_EQ(qvtConnOf(cl)->channel, qvtConnOf(sv)->channel);
  const std::string t = traced();
  for (const char* line : {"QvtOpen: Opening session ", "QvtOpen: Allocated buffer 1.\n", "QvtOpen: Allocated buffer 3.\n",
                           "Now using write buffer", "Flushing contents of buffer", "Now using read buffer",
                           "Returning read buffer", "bytes read of 16 requested.\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line;
  EXPECT_EQ(commClose(cl), 0);
  EXPECT_EQ(commClose(sv), 0);
  EXPECT_EQ(commTermInbound(l), 0);
}

TEST_F(Qvt, OpenWithoutAListenerOfThatNameFailsAndLeavesTheHandleClosed) {
  commObj* l = listen("VS_ObjectSetMode");
  commObj* c = loaded("VS_LANFreeMode");
  EXPECT_EQ(commOpen(c), QVT_RC_NOT_OPEN);
  EXPECT_EQ(qvtConnOf(c)->state, (uint32_t)QVT_STATE_CLOSED);
  EXPECT_EQ(qvtConnOf(c)->channel, nullptr) << "the channel of a failed open is freed";
  char b[4] = "abc";
  EXPECT_EQ(commWrite(c, b, 3), QVT_RC_NOT_OPEN);
  EXPECT_EQ(commFlush(c), QVT_RC_NOT_OPEN);
  // Starts at 5, so the -1 checked below can only have been stored by the call. The count is the
  // return value (0 here) and the code comes through rc, which is why the method is called
  // directly.
  int rc = 5;
  EXPECT_EQ(QvtReadAvailable(c, b, 3, &rc), 0);
  EXPECT_EQ(rc, QVT_RC_NOT_OPEN);
  const std::string t = traced();
  EXPECT_NE(t.find("QvtWrite(" + std::to_string(qvtConnOf(c)->session) + "):  Protocol violation, session not open.\n"),
            std::string::npos);
  EXPECT_NE(t.find("Protocol violation, session not open.\n"), std::string::npos);
  EXPECT_NE(t.find("QvtReadAvailable: Protocol violation, session not open.\n"), std::string::npos);
  EXPECT_EQ(commClose(c), 0);
  // The names compare whole: a prefix is no match either.
  commObj* d = loaded("VS_Object");
  EXPECT_EQ(commOpen(d), QVT_RC_NOT_OPEN);
  EXPECT_EQ(commTermInbound(l), 0);
}

TEST_F(Qvt, AWriteOfNothingTakesNoBuffer) {
  commObj* l = listen();
  auto [cl, sv] = connect(l);
  EXPECT_EQ(commWrite(cl, "x", 0), 0);
  // An empty write must not hold one of the three buffers that both directions share.
  EXPECT_EQ(qvtConnOf(cl)->writeBuffer, nullptr);
  EXPECT_EQ(fifoQcount(qvtConnOf(cl)->channel->freeQueue), QVT_BUFFER_COUNT);
  commClose(cl);
  commClose(sv);
  commTermInbound(l);
}

TEST_F(Qvt, AWriterThreeBuffersAheadWaitsUntilTheReaderReturnsOne) {
  commObj* l = listen();
  auto [cl, sv] = connect(l);
  // Three full buffers go to the server's queue; the fourth's take waits.
  const std::string data = pattern(3 * QVT_BUFFER_SIZE + 100);
  std::atomic<bool> done{false};
  auto writer = async([&] {
    int rc = commWrite(cl, data.data(), (int)data.size());
    // Marks the end of the write alone. Full buffers are handed over by the write itself, but the
    // last 100 bytes leave only with the flush after it.
    done = true;
    return rc == 0 ? commFlush(cl) : rc;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done.load()) << "the fourth buffer must wait for the reader";
  EXPECT_EQ(fifoQcount(qvtConnOf(sv)->channel->queueB), 3) << "all three handed over";
  // One read that asks for more than a buffer gets only what the buffer
  // holds, and returns the buffer: the writer goes on.
  std::string got(data.size(), '\0');
  int count = 0;
  ASSERT_EQ(commReadAvailable(sv, got.data(), (int)got.size(), &count), 0);
  EXPECT_EQ(count, QVT_BUFFER_SIZE);
  ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(writer.get(), 0);
  // The remaining 786532 - 262144 = 524388 bytes lie in two full buffers and the 100-byte one, so
  // this read has to go on across buffers.
  ASSERT_EQ(commRead(sv, got.data() + count, (int)data.size() - count), 0);
  EXPECT_TRUE(got == data);
  commClose(cl);
  commClose(sv);
  commTermInbound(l);
}

TEST_F(Qvt, BothDirectionsShareTheThreeBuffers) {
  commObj* l = listen();
  auto [cl, sv] = connect(l);
  // Each side has written and flushed one buffer: one free buffer is left.
  ASSERT_EQ(commWrite(cl, "ab", 2), 0);
  ASSERT_EQ(commFlush(cl), 0);
  ASSERT_EQ(commWrite(sv, "cd", 2), 0);
  ASSERT_EQ(commFlush(sv), 0);
  // 3 - 2 = 1: a flushed buffer stays off the free queue until its reader has emptied it.
  EXPECT_EQ(fifoQcount(qvtConnOf(cl)->channel->freeQueue), 1);
  char b[2];
  ASSERT_EQ(commRead(cl, b, 2), 0);
  EXPECT_EQ(std::string(b, 2), "cd");
  ASSERT_EQ(commRead(sv, b, 2), 0);
  EXPECT_EQ(std::string(b, 2), "ab");
  // Both pieces were read to their last byte, which sends their buffers back: 1 + 2 = 3.
  EXPECT_EQ(fifoQcount(qvtConnOf(cl)->channel->freeQueue), 3);
  commClose(cl);
  commClose(sv);
  commTermInbound(l);
}

TEST_F(Qvt, AReadWaitingWhenThePeerClosesGetsAllFlushedDataThenEnds) {
  commObj* l = listen();
  auto [cl, sv] = connect(l);
  // The end token comes behind the flushed data on the same queue, so the first read is complete
  // and only the second one fails.
  auto reader = async([&] {
    char b[5] = {0};
    int first = commRead(cl, b, 5);
    std::string got(b, 5);
    int second = commRead(cl, b, 1);
    return std::make_tuple(first, got, second);
  });
  // Gives the reader time to be waiting before anything is written.
  std::this_thread::sleep_for(50ms);
  // The server writes and closes without a flush: close flushes first.
  ASSERT_EQ(commWrite(sv, "HELLO", 5), 0);
  ASSERT_EQ(commClose(sv), 0);
  ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
  auto [first, got, second] = reader.get();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(got, "HELLO");
  EXPECT_EQ(second, QVT_RC_TERMINATED);
  EXPECT_EQ(qvtConnOf(cl)->state, (uint32_t)QVT_STATE_BROKEN);
  EXPECT_NE(traced().find("QvtReadAvailable: Communications abnormally terminated.\n"), std::string::npos);
  // A write of the broken end is refused too, and it still closes.
  EXPECT_EQ(commWrite(cl, "x", 1), QVT_RC_NOT_OPEN);
  EXPECT_EQ(commClose(cl), 0);
  EXPECT_EQ(qvtConnOf(cl)->state, (uint32_t)QVT_STATE_CLOSED);
  EXPECT_EQ(commClose(cl), 0) << "a second close does nothing";
  commTermInbound(l);
}

TEST_F(Qvt, AWriterWaitingForABufferIsWokenByTheAbort) {
  commObj* l = listen();
  auto [cl, sv] = connect(l);
  // Four full buffers: three are handed over and the take of the fourth blocks, so without a
  // reader the write can end only by being woken.
  const std::string data = pattern(4 * QVT_BUFFER_SIZE);
  auto writer = async([&] { return commWrite(cl, data.data(), (int)data.size()); });
  EXPECT_EQ(writer.wait_for(150ms), std::future_status::timeout);
  // Called on the handle whose write is blocked, from another thread. It must reach the free queue
  // as well as the peer's data queue, since the writer waits on the former.
  commAbortConnection(cl);
  ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(writer.get(), QVT_RC_NO_BUFFER);
  EXPECT_EQ(qvtConnOf(cl)->state, (uint32_t)QVT_STATE_BROKEN);
  EXPECT_NE(traced().find("QvtWrite: Error obtaining write buffer.\n"), std::string::npos);
  // The peer's reader meets the token after the data handed over.
  std::string got(3 * QVT_BUFFER_SIZE, '\0');
  EXPECT_EQ(commRead(sv, got.data(), (int)got.size()), 0);
  char b;
  EXPECT_EQ(commRead(sv, &b, 1), QVT_RC_TERMINATED);
  commClose(cl);
  commClose(sv);
  commTermInbound(l);
}

TEST_F(Qvt, AWriterWaitingForABufferFailsWhenThePeerCloses) {
  commObj* l = listen();
  auto [cl, sv] = connect(l);
  const std::string data = pattern(4 * QVT_BUFFER_SIZE);
  auto writer = async([&] { return commWrite(cl, data.data(), (int)data.size()); });
  EXPECT_EQ(writer.wait_for(150ms), std::future_status::timeout);
  // The server closes without having read a byte, so no buffer comes back; the writer is freed by
  // the end token on the free queue and returns -71.
  EXPECT_EQ(commClose(sv), 0);
  ASSERT_EQ(writer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(writer.get(), QVT_RC_NO_BUFFER);
  EXPECT_EQ(commClose(cl), 0);
  commTermInbound(l);
}

TEST_F(Qvt, TerminatingTheListenerEndsAWaitingAccept) {
  commObj* l = listen();
  auto accept = async([&] {
    commObj* n = loaded();
    return commAcceptInbound(l, n, 0);
  });
  EXPECT_EQ(accept.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(commTermInbound(l), 0);
  ASSERT_EQ(accept.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(accept.get(), QVT_RC_LISTENER_DOWN);
  EXPECT_EQ(qvtConnOf(l)->state, (uint32_t)QVT_STATE_CLOSED);
  // The name is gone: an open finds no listener, and a second accept ends.
  commObj* c = loaded();
  EXPECT_EQ(commOpen(c), QVT_RC_NOT_OPEN);
  // Runs on the test's own thread, so an accept that waited here would hang the test.
  EXPECT_EQ(commAcceptInbound(l, loaded(), 0), QVT_RC_LISTENER_DOWN);
  EXPECT_EQ(commTermInbound(l), 0) << "a closed listener terminates as a no-op";
}

TEST_F(Qvt, AnOpenerThatClosesBeforeTheAcceptLeavesItsDataForTheAccepter) {
  commObj* l = listen();
  commObj* cl = loaded();
  ASSERT_EQ(commOpen(cl), 0);
  ASSERT_EQ(commWrite(cl, "EARLY", 5), 0);
  // The close flushes the five bytes and ends the stream behind them. The pending queue's share of
  // refCount keeps the channel alive after its opener has gone.
  ASSERT_EQ(commClose(cl), 0);
  // The channel waits on the pending queue; the accept takes it intact.
  commObj* sv = loaded();
  ASSERT_EQ(commAcceptInbound(l, sv, 0), 0);
  char b[5];
  ASSERT_EQ(commRead(sv, b, 5), 0);
  EXPECT_EQ(std::string(b, 5), "EARLY");
  EXPECT_EQ(commRead(sv, b, 1), QVT_RC_TERMINATED);
  EXPECT_EQ(commClose(sv), 0);
  commTermInbound(l);
}

TEST_F(Qvt, AConnectionNeverAcceptedEndsItsOpenerWhenTheListenerGoes) {
  commObj* l = listen();
  commObj* cl = loaded();
  ASSERT_EQ(commOpen(cl), 0);
  auto reader = async([&] {
    char b;
    return commRead(cl, &b, 1);
  });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  // Terminating must end the channels still on the pending queue, not just a waiting accept;
  // otherwise this opener would wait for a peer that can no longer come.
  EXPECT_EQ(commTermInbound(l), 0);
  ASSERT_EQ(reader.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(reader.get(), QVT_RC_TERMINATED);
  EXPECT_EQ(commClose(cl), 0);
}

TEST_F(Qvt, ListenersAreFoundByNameNewestFirst) {
  commObj* a = listen("VS_ObjectSetMode");
  commObj* b = listen("VS_LANFreeMode");
  commObj* c = loaded("VS_ObjectSetMode");
  ASSERT_EQ(commOpen(c), 0);
  // Only the object-set listener has a pending connection.
  EXPECT_EQ(fifoQcount(static_cast<QvtListener*>(qvtConnOf(a)->listenerNode->data)->pending), 1);
  EXPECT_EQ(fifoQcount(static_cast<QvtListener*>(qvtConnOf(b)->listenerNode->data)->pending), 0);
  commObj* sv = loaded();
  ASSERT_EQ(commAcceptInbound(a, sv, 0), 0);
  commClose(c);
  commClose(sv);
  commTermInbound(b);
  commTermInbound(a);
}

TEST_F(Qvt, ALongListenerNameIsCutTo63Characters) {
  std::string name(70, 'N');
  commObj* l = newObj();
  ASSERT_EQ(commLoad(l, COMM_QVTEM), 0);
  // Copied by hand because loaded() would write a terminated string. The field ends up with 63
  // times N and then X, and the listener's own copy must drop the X to make room for its
  // terminator.
  memcpy(l->commMethodInfo.qvtem.listenerName, name.data(), 63);
  l->commMethodInfo.qvtem.listenerName[63] = 'X';  // no terminator within the field
  ASSERT_EQ(commInitInbound(l), 0);
  EXPECT_EQ(std::string(static_cast<QvtListener*>(qvtConnOf(l)->listenerNode->data)->name), name.substr(0, 63));
  commTermInbound(l);
}

// At namespace scope because the hooks are plain function pointers, which a lambda with captures
// cannot become.
int gStarts = 0, gStops = 0;
TEST_F(Qvt, TheFirstLoadCreatesTheRegistryAndStartsTheVirtualServerOnce) {
  gStarts = gStops = 0;
  // The start counts and then returns 5, a non-zero result that the load must not pass on. The
  // object is static, so a pointer to it stays valid after the test.
  static const qvtVirtualServerHooks hooks{[] { return ++gStarts, 5; }, [] { ++gStops; }};
  // Comes before the first load, as that is what runs the start hook. The method must not be
  // loaded yet, or gStarts would stay 0.
  qvtSetVirtualServerHooks(&hooks);
  EXPECT_FALSE(qvtRegistryExists());
  commObj* a = newObj();
  commObj* b = newObj();
  EXPECT_EQ(commLoad(a, COMM_QVTEM), 0) << "the server's start result is not the method's";
  EXPECT_EQ(commLoad(b, COMM_QVTEM), 0);
  EXPECT_TRUE(qvtRegistryExists());
  EXPECT_EQ(gStarts, 1);
  commUnloadAllMethods();
  EXPECT_EQ(gStops, 1);
  EXPECT_FALSE(qvtRegistryExists());
  // The address and the last error are always 0; the option operations
  // copy the 64-byte name.
  char buf[65] = "?";
  EXPECT_EQ(commGetAddress(a, COMM_ADDR_PEER, buf), 0);
  EXPECT_EQ(commGetLastError(a), 0);
  // This array and the one read back need all 64 bytes, however short the string in them.
  char name[64] = "VS_ObjectSetMode";
  EXPECT_EQ(commSetOption(a, 0, name), 0);
  EXPECT_STREQ(a->commMethodInfo.qvtem.listenerName, "VS_ObjectSetMode");
  char out[64] = {0};
  EXPECT_EQ(commGetOption(a, 0, out), 0);
  EXPECT_STREQ(out, "VS_ObjectSetMode");
}

TEST_F(Qvt, DumpsShowLongPiecesByTheirEndsAndMaskSecretBytesOnBothSides) {
  commObj* l = listen();
  auto [cl, sv] = connect(l);
  traceFlags[TR_COMMDETAIL] = 1;
  // 200 bytes with a secret at 10..17: the dump shows the first and last 96.
  std::string data = pattern(200);
  memcpy(&data[10], "PASSWORD", 8);
  vbSpan secret{10, 8};
  cl->secretSpans = &secret;
  cl->secretCount = 1;
  ASSERT_EQ(commWrite(cl, data.data(), (int)data.size()), 0);
  // The span is a local and its offset counts from the start of that one write, so it is taken off
  // the handle before the next call.
  cl->secretSpans = nullptr;
  cl->secretCount = 0;
  ASSERT_EQ(commFlush(cl), 0);
  std::string got(200, '\0');
  ASSERT_EQ(commRead(sv, got.data(), 200), 0);
  EXPECT_TRUE(got == data) << "the bytes themselves are not touched";
  EXPECT_EQ(countMsgs(20600), 1);
  EXPECT_EQ(countMsgs(20598), 1);
  EXPECT_EQ(countMsgs(20298), 2);
  EXPECT_EQ(countMsgs(20299), 2);
  const std::string dumps = tracedDumps();
  EXPECT_EQ(dumps.find(hexOf("PASSWORD")), std::string::npos);
  // The mask keeps the secret's length, so eight asterisks are looked for. The pattern cannot
  // produce them, as its neighbouring bytes always differ.
  EXPECT_EQ(countIn(dumps, hexOf(std::string(8, '*'))), 2) << "masked in the write's and the read's dump";
  commClose(cl);
  commClose(sv);
  commTermInbound(l);
}

}  // namespace

namespace {

TEST_F(Qvt, AListenerOutlivedByTheRegistryIsLeftAlone) {
  commObj* l = listen();
  commObj* cl = loaded();
  ASSERT_EQ(commOpen(cl), 0);
  // The method's clean-up frees the registry with the listener in it (and
  // the pending connection, whose opener learns of it).
  commUnloadAllMethods();
  EXPECT_FALSE(qvtRegistryExists());
  char b;
  EXPECT_EQ(commRead(cl, &b, 1), QVT_RC_TERMINATED);
  EXPECT_EQ(commClose(cl), 0);
  // The handle still counts as listening, but its listener went with the registry. Accept and
  // terminate must find that out without using the old listenerNode, and the terminate still
  // leaves the handle closed.
  EXPECT_EQ(commAcceptInbound(l, newObj(), 0), QVT_RC_LISTENER_DOWN);
  EXPECT_EQ(commTermInbound(l), 0);
  EXPECT_EQ(qvtConnOf(l)->state, (uint32_t)QVT_STATE_CLOSED);
}

}  // namespace
