/*
 * Exercises the bxmem heap with GoogleTest, judging it by the results of the calls and by the raw
 * block headers read from in front of the returned pointers. The fixture starts a fresh heap for
 * each test with its trace flags off and gathers the error log in gLog; a test then allocates,
 * frees and resizes, and checks through stats() and expectIntact() that validation is silent and
 * the totals add up. Most layout checks rest on blocks being cut from the end of free space, so a
 * block allocated later lies lower in memory, and small guard blocks keep freed neighbours from
 * merging. Derived fixtures add a trace file or switch on the thread cache, by setting cache_
 * before the base SetUp reads it. Helper threads probe whether the heap is unlocked during a
 * print, hold blocks in their own cache, or hammer the heap together.
 */
#include "bxmem.h"
#include <gtest/gtest.h>
#include <cctype>
#include <climits>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "errlog.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"
#include "trace.h"

namespace {

// The layout callers never see but these tests pin down (8-byte pointers):
// 8-byte block header, 24-byte smallest block, 65,392-byte segment block
// space, 32-byte direct-block header.
constexpr long kSegBlock = 65392;
// The largest request a segment can serve: its block space less one block header, 65,392 - 8. One
// byte more makes a direct block.
constexpr long kBlockLimit = 65384;
// The last 8 of these 32 bytes have the ordinary header layout, so hdrAt() works on a direct block
// too; its size field reads 0 there.
constexpr long kDirectHdr = 32;
// Magic of a block in use, in a segment or direct. A block parked in a thread cache carries
// neither this value nor kFree.
constexpr uint16_t kBusy = 0x3917;
constexpr uint16_t kFree = 0x5386;

// Mirror of the 8 bytes in front of a payload. The tests read and damage headers through these
// offsets (magic at -8, prevFree at -6, size at -4), so the struct has to follow the heap's own
// layout.
struct Hdr {
  uint16_t magic;
  // Size of the free block directly below this one, 0 when that neighbour is not free. Sixteen
  // bits are enough because the largest segment block is 65,392 bytes.
  uint16_t prevFree;
  // Whole block size with the header: negative in use, positive when free, 0 for a direct block. A
  // request of 100 gives -112, and 112 once it is freed into the heap.
  int32_t size;
};
// Copies the header out, so a later change in the heap does not alter the result. The memory must
// still belong to the heap: after a free this holds only while the segment has not been given
// back.
Hdr hdrAt(const void* p) {
  Hdr h;
  memcpy(&h, static_cast<const char*>(p) - 8, sizeof h);
  return h;
}
// Overwrites the two magic bytes and leaves prevFree and size as they are, so the damage can be
// undone by writing the old magic back.
void setMagic(void* p, uint16_t magic) { memcpy(static_cast<char*>(p) - 8, &magic, 2); }
// Reads the 32-bit total kept 4 bytes into the direct header. It includes the header itself: a
// request of 70,000 gives 70,032.
int32_t directTotal(const void* p) {
  int32_t t;
  memcpy(&t, static_cast<const char*>(p) - kDirectHdr + 4, 4);
  return t;
}
char* at(void* p, long off) { return static_cast<char*>(p) + off; }

// The heap probe: asked from inside a print, another thread allocates and
// frees, as the catalogue does under its own lock while it formats a
// message.  With the heap locked during the print the two would wait on
// each other; the probe gives up after its deadline instead and counts a
// failure (its thread ends once the heap is free again).
std::atomic<bool> gProbeArmed{false};
// Set in the probe's own thread, so that a print caused by its alloc or free does not start a
// further probe.
thread_local bool tlInProbe = false;
// Guards the thread list and both counters below, since a print, and with it a probe, can come
// from more than one thread.
std::mutex gProbeM;
std::vector<std::thread> gProbeThreads;
int gProbeRuns = 0, gProbeTimeouts = 0;

// Does one allocate-and-free round in a second thread and waits for it inside the caller's print.
// The exchange disarms the probe as it is taken, so a report of many lines still runs it once per
// arming.
void probeHeap() {
  if (tlInProbe || !gProbeArmed.exchange(false)) return;
  // Shared with the thread because after a timeout this function returns while the thread is still
  // waiting for the heap; a promise on this stack would be gone by the time it is fulfilled.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread t([done] {
    tlInProbe = true;
    void* p = bxmemAlloc(1000, "probe.cpp", 1);
    bxmemFree(p, "probe.cpp", 2);
    done->set_value();
  });
  // On a timeout the caller simply goes on, which lets it release the heap and the probe thread
  // finish. Waiting without a limit would hang the test instead of failing it.
  bool ok = f.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  std::lock_guard<std::mutex> g(gProbeM);
  // The thread is kept, not joined: it may be waiting for a lock this very caller holds. Letting a
  // joinable std::thread be destroyed would end the process.
  gProbeThreads.push_back(std::move(t));
  ++gProbeRuns;
  if (!ok) ++gProbeTimeouts;
}

// Joins the probe threads (the heap is free by now) and gives (runs,
// timeouts) since the last call.
std::pair<int, int> probeResults() {
  std::vector<std::thread> ts;
  std::pair<int, int> r;
  {
    // The list and the counts are taken in one locked step, so they belong together; the joins
    // follow without the lock.
    std::lock_guard<std::mutex> g(gProbeM);
    ts.swap(gProbeThreads);
    r = {gProbeRuns, gProbeTimeouts};
    gProbeRuns = gProbeTimeouts = 0;
  }
  for (auto& t : ts) t.join();
  return r;
}

// Console sink that throws the text away; all it has to establish is whether the heap could be
// used while the trace was printing.
int traceProbeSink(int phase, const char*, void*) {
  if (phase == 1) probeHeap();
  return 0;
}

std::mutex gLogM;
std::vector<std::string> gLog;
// Error-log sink. The probe runs before gLogM is taken, because a probe thread that logged
// something would need the same mutex and would look like a locked heap.
int captureLog(const char* text) {
  probeHeap();
  std::lock_guard<std::mutex> g(gLogM);
  gLog.emplace_back(text);
  return 0;
}

// Gives each test a newly started heap and puts the process-wide settings (flags, cache, log sink)
// back afterwards, so that tests do not depend on the order they run in.
class BxmemTest : public orva::test::HostTest {
 protected:
  // The sink goes in before the heap starts, so whatever the start itself reports is captured and
  // shows up in a test that expects an empty log.
  void SetUp() override {
    HostTest::SetUp();
    flags(0, 0, 0);
    clearLog();
    logMsgSetSink(&captureLog);
    ASSERT_EQ(bxmemInit(), 0);
    // These tests pin the heap's own placement and merging; the thread
    // cache in front of it has tests of its own.
    bxmemSetThreadCache(cache_);
  }
  // A failed ASSERT leaves a test early, perhaps with flags set and blocks in use, so both are
  // dealt with here. The heap ends while the sink is still installed, and the host fixture goes
  // down last.
  void TearDown() override {
    flags(0, 0, 0);
    bxmemSetThreadCache(1);
    bxmemTerm();
    logMsgSetSink(nullptr);
    HostTest::TearDown();
  }
  // Writes the flag bytes directly, which lets tests set them without having started the trace
  // facility. All three are set on each call, so flags(0, 0, 0) is the quiet state.
  static void flags(int memory, int error, int detail) {
    traceFlags[TR_MEMORY] = (unsigned char)memory;
    traceFlags[TR_ERROR] = (unsigned char)error;
    traceFlags[TR_MEMDETAIL] = (unsigned char)detail;
  }
  static void clearLog() {
    std::lock_guard<std::mutex> g(gLogM);
    gLog.clear();
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // logging.
  static std::vector<std::string> log() {
    std::lock_guard<std::mutex> g(gLogM);
    return gLog;
  }
  // The error-log lines so far, each ending in the manager's own text (the
  // error print may put a prefix in front).
  static void expectLog(const std::vector<std::string>& texts) {
    auto got = log();
    // A wrong count ends this helper only, not the calling test; it also keeps the loop below from
    // reading past the shorter list. An empty list asks that nothing was logged.
    ASSERT_EQ(got.size(), texts.size()) << (got.empty() ? std::string("(none)") : got.front());
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string& g = got[i];
      // The length is tested first because the subtraction is unsigned: a line shorter than the
      // wanted text would otherwise give a huge start position.
      EXPECT_TRUE(g.size() >= texts[i].size() && g.compare(g.size() - texts[i].size(), texts[i].size(), texts[i]) == 0)
          << "got: " << g << "want: " << texts[i];
    }
  }
  // Expected messages are built with this, so the manager's texts have to show an address exactly
  // as %p does.
  static std::string addr(const void* p) {
    char b[64];
    snprintf(b, sizeof b, "%p", p);
    return b;
  }
  // Validates before reading because the byte totals are those of the last validation;
  // bxmemGetStats() alone would return old ones. Tests about that very difference call
  // bxmemGetStats() themselves.
  static bxmemStats stats() {
    bxmemValidate();
    bxmemStats s{};
    bxmemGetStats(&s);
    return s;
  }
  // Validation reports nothing and the totals cover exactly the segments'
  // block space plus the direct blocks.
  static void expectIntact(long directBytes = 0) {
    // Compares log lengths, so lines a test has logged earlier do not count against the
    // validation.
    size_t before = log().size();
    bxmemStats s = stats();
    // The text after << is evaluated only when the check fails, and then the log has grown, so
    // back() has an element to return.
    EXPECT_EQ(log().size(), before) << "validation reported a problem: " << log().back();
    // Headers count in both totals, so nothing may be missing: with one segment and one 24-byte
    // block, 24 allocated plus 65,368 free gives 65,392.
    EXPECT_EQ(s.totalAllocated + s.totalFree, s.segments * kSegBlock + directBytes);
  }
  // Thread cache setting handed to the heap in SetUp(); a derived fixture has to change it before
  // that runs.
  int cache_ = 0;
};

// The block is the request rounded up to 8, at least 16, plus the 8-byte header: 1 becomes 16 + 8
// = 24, 17 becomes 24 + 8 = 32, and 100 becomes 104 + 8 = 112.
TEST_F(BxmemTest, RoundsToMultiplesOfEightWithSixteenMinimum) {
  struct Case {
    long request;
    int32_t block;
  } cases[] = {{1, 24}, {8, 24}, {16, 24}, {17, 32}, {24, 32}, {100, 112}, {kBlockLimit, (int32_t)kSegBlock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    void* p = bxmemAlloc(c.request, "t.cpp", 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    Hdr h = hdrAt(p);
    EXPECT_EQ(h.magic, kBusy);
    EXPECT_EQ(h.size, -c.block);
    memset(p, 0x5A, (size_t)c.block - 8);  // the whole usable size is ours
    bxmemStats s = stats();
    // The total counts whole blocks, not requested bytes. The validation behind stats() also runs
    // after the memset, so a fill that reached the next header would show up here.
    EXPECT_EQ(s.totalAllocated, c.block);
    bxmemFree(p, "t.cpp", 2);
    expectIntact();
  }
  expectLog({});
}

// Walks over the boundary: 65,384 fills a whole segment, while 65,385 rounds to 65,392 and becomes
// a direct block of 65,392 + 32 = 65,424 bytes.
TEST_F(BxmemTest, BlockLimitComesFromASegmentOneMoreIsADirectBlock) {
  void* seg = bxmemAlloc(kBlockLimit, "t.cpp", 1);
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(hdrAt(seg).size, -(int32_t)kSegBlock);
  bxmemStats s = stats();
  EXPECT_EQ(s.segments, 1);
  EXPECT_EQ(s.directBlocks, 0);
  EXPECT_EQ(s.totalAllocated, kSegBlock);
  EXPECT_EQ(s.totalFree, 0);

  void* dir = bxmemAlloc(kBlockLimit + 1, "t.cpp", 2);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(dir) % 8, 0u);
  Hdr h = hdrAt(dir);
  EXPECT_EQ(h.magic, kBusy);
  EXPECT_EQ(h.prevFree, 0);
  // Size 0 is what tells a direct block from a segment block, whose size is negative in use and
  // positive when free.
  EXPECT_EQ(h.size, 0);
  EXPECT_EQ(directTotal(dir), kSegBlock + kDirectHdr);
  s = stats();
  EXPECT_EQ(s.segments, 1);
  EXPECT_EQ(s.directBlocks, 1);
  EXPECT_EQ(s.totalAllocated, kSegBlock + kSegBlock + kDirectHdr);
  expectIntact(kSegBlock + kDirectHdr);

  bxmemFree(dir, "t.cpp", 3);
  bxmemFree(seg, "t.cpp", 4);
  s = stats();
  EXPECT_EQ(s.segments, 0);
  EXPECT_EQ(s.directBlocks, 0);
  EXPECT_EQ(s.totalAllocated, 0);
  // The maxima keep their peak after everything is freed; ending the heap is what resets them.
  EXPECT_EQ(s.maxSegments, 1);
  EXPECT_EQ(s.maxDirectBlocks, 1);
  expectLog({});
}

// Heap from the top of a fresh segment (blocks are cut from the end):
//   [big free][G2 24][Y 72][G1 24][X 208][end]
// then X and Y are freed.  With `consumeY` an exact fit takes Y again, which
// (like every removal) resets the largest-block hint, so the request is
// served by the class scan; otherwise the hint (the big block) serves it.
TEST_F(BxmemTest, SplitRuleHintAndClassScan) {
  // Tells which free block must serve the request: X handed out whole, X cut at its end, or a
  // piece from the end of the big free block.
  enum Where { WholeX, SplitX, Big };
  struct Case {
    long request;
    bool consumeY;
    Where where;
  } cases[] = {
      {176, true, WholeX},  // 208 - 184 = 24 left: handed out whole
      {168, true, SplitX},  // 208 - 176 = 32 left: split
      {176, false, Big},    // the hint is still the big block
      {248, true, Big},     // no class fits up to X's: scan reaches the last word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    void* x = bxmemAlloc(200, "t.cpp", 1);
    void* g1 = bxmemAlloc(16, "t.cpp", 2);
    void* y = bxmemAlloc(64, "t.cpp", 3);
    void* g2 = bxmemAlloc(16, "t.cpp", 4);
    // The difference of two payloads is the size of the lower block, so these three checks prove
    // the drawn layout before any address below relies on it.
    ASSERT_EQ(at(x, 0) - at(g1, 0), 24);
    ASSERT_EQ(at(g1, 0) - at(y, 0), 72);
    ASSERT_EQ(at(y, 0) - at(g2, 0), 24);
    // G1 and G2 stay in use so that X and Y remain separate free blocks; without them the frees
    // would merge and leave one large block.
    bxmemFree(x, "t.cpp", 5);
    bxmemFree(y, "t.cpp", 6);
    EXPECT_EQ(hdrAt(x).magic, kFree);
    EXPECT_EQ(hdrAt(x).size, 208);
    void* y2 = nullptr;
    if (c.consumeY) {
      y2 = bxmemAlloc(64, "t.cpp", 7);
      ASSERT_EQ(y2, y);
    }
    void* p = bxmemAlloc(c.request, "t.cpp", 8);
    ASSERT_NE(p, nullptr);
    // The block size the heap must use for the request, for example 168 + 8 = 176. The 16-byte
    // minimum can be left out here because the requests are far above it.
    int32_t t = (int32_t)((c.request + 7) & ~7L) + 8;
    switch (c.where) {
      case WholeX:
        EXPECT_EQ(p, x);
        EXPECT_EQ(hdrAt(p).size, -208);
        break;
      case SplitX:
        // A split hands out the upper end and leaves the rest free in place: 208 - 176 = 32, so
        // the result starts 32 bytes above X, and X's old header now describes a free block of 32.
        EXPECT_EQ(p, at(x, 32));
        EXPECT_EQ(hdrAt(p).size, -t);
        EXPECT_EQ(hdrAt(p).prevFree, 32);
        EXPECT_EQ(hdrAt(x).magic, kFree);
        EXPECT_EQ(hdrAt(x).size, 32);
        break;
      case Big:
        // The big free block ends where G2 begins, so a piece of t bytes cut from its end has its
        // payload exactly t below G2's.
        EXPECT_EQ(p, at(g2, -t));
        EXPECT_EQ(hdrAt(p).size, -t);
        EXPECT_EQ(hdrAt(x).magic, kFree);
        break;
    }
    expectIntact();
    // y2 stays null in the case that does not take Y again, and freeing null would add a line to
    // the log that must end up empty.
    for (void* q : {p, g1, g2, y2})
      if (q) bxmemFree(q, "t.cpp", 9);
    bxmemStats s = stats();
    EXPECT_EQ(s.totalAllocated, 0);
    EXPECT_EQ(s.segments, 0);
  }
  expectLog({});
}

// Two free blocks in the first 2,048-byte class, X2 (608) below X1 (1008):
//   [big free][G3][Y 72][G2][X2 608][G1][X1 1008][end]
// Y is taken again first so the hint does not serve the request.
TEST_F(BxmemTest, BestFitInAWideClassAndSmallestOfTheNextClass) {
  // With the headers, X1 is 1,000 + 8 = 1,008 and X2 is 608 bytes. The offsets are what a cut from
  // the end leaves below: 1,008 - 616 = 392 and 608 - 200 = 408. A rest of 8 is smaller than the
  // smallest block, so X2 then goes out whole with offset 0.
  struct Case {
    long request;
    bool fromX1;  // else X2
    long offset;  // of the result from the block's payload
  } cases[] = {
      {592, false, 0},     // t 600 in the class: X2 is the best fit, 8 left, whole
      {608, true, 392},    // t 616: only X1 fits, split from its end
      {192, false, 408},   // t 200, a lower class: the scan takes the smallest, X2
      {1000, true, 0},     // t 1008: exactly X1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    void* x1 = bxmemAlloc(1000, "t.cpp", 1);
    void* g1 = bxmemAlloc(16, "t.cpp", 1);
    void* x2 = bxmemAlloc(600, "t.cpp", 1);
    void* g2 = bxmemAlloc(16, "t.cpp", 1);
    void* y = bxmemAlloc(64, "t.cpp", 1);
    void* g3 = bxmemAlloc(16, "t.cpp", 1);
    // The guards between the three keep them apart, so this leaves X1, X2 and Y as three free
    // blocks beside the big one.
    for (void* q : {x1, x2, y}) bxmemFree(q, "t.cpp", 2);
    ASSERT_EQ(bxmemAlloc(64, "t.cpp", 3), y);
    void* p = bxmemAlloc(c.request, "t.cpp", 4);
    EXPECT_EQ(p, at(c.fromX1 ? x1 : x2, c.offset));
    expectIntact();
    for (void* q : {p, g1, g2, y, g3}) bxmemFree(q, "t.cpp", 5);
    EXPECT_EQ(stats().segments, 0);
  }
  expectLog({});
}

// A wholly free segment is given back only if it is the last one left, which spares a program at
// the edge of a segment from taking and returning it over and over.
TEST_F(BxmemTest, OnlyTheLastSegmentIsGivenBack) {
  void* small = bxmemAlloc(100, "t.cpp", 1);
  bxmemFree(small, "t.cpp", 2);
  EXPECT_EQ(stats().segments, 0) << "the only segment goes back";

  void* a = bxmemAlloc(kBlockLimit, "t.cpp", 3);
  void* b = bxmemAlloc(kBlockLimit, "t.cpp", 4);
  ASSERT_EQ(stats().segments, 2);
  bxmemFree(a, "t.cpp", 5);
  bxmemStats s = stats();
  EXPECT_EQ(s.segments, 2) << "a wholly free segment stays while another exists";
  EXPECT_EQ(s.totalFree, kSegBlock);
  // The header can still be read after the free because the second segment, still in use, makes
  // the heap keep this one.
  EXPECT_EQ(hdrAt(a).magic, kFree);
  EXPECT_EQ(hdrAt(a).size, (int32_t)kSegBlock);
  void* c = bxmemAlloc(kBlockLimit, "t.cpp", 6);
  EXPECT_EQ(c, a) << "the kept segment is reused";
  EXPECT_EQ(stats().segments, 2);
  bxmemFree(c, "t.cpp", 7);
  bxmemFree(b, "t.cpp", 8);
  s = stats();
  EXPECT_EQ(s.segments, 2);
  // Freeing b leaves two wholly free segments and both stay, since at that moment neither was the
  // only one.
  EXPECT_EQ(s.totalFree, 2 * kSegBlock);
  EXPECT_EQ(s.totalAllocated, 0);
  EXPECT_EQ(s.maxSegments, 2);
  expectIntact();
  expectLog({});
}

// [big free][G2][A 96][B 64][C 48][G1][end]
struct Trio {
  // Listed in the order of allocation, so the addresses fall from g1 to g2. g1 and g2 keep the
  // three inner blocks from merging with anything outside.
  void *g1, *c, *b, *a, *g2;
};
// Requests of 40, 56 and 88 give blocks of 48, 64 and 96 bytes. The drawn layout needs a heap
// without other free blocks that could serve them.
Trio makeTrio() {
  Trio t;
  t.g1 = bxmemAlloc(16, "t.cpp", 1);
  t.c = bxmemAlloc(40, "t.cpp", 1);
  t.b = bxmemAlloc(56, "t.cpp", 1);
  t.a = bxmemAlloc(88, "t.cpp", 1);
  t.g2 = bxmemAlloc(16, "t.cpp", 1);
  return t;
}

TEST_F(BxmemTest, FreeingBetweenTwoFreeBlocksMergesAllThree) {
  Trio t = makeTrio();
  ASSERT_EQ(at(t.b, 0) - at(t.a, 0), 96);
  ASSERT_EQ(at(t.c, 0) - at(t.b, 0), 64);
  bxmemFree(t.a, "t.cpp", 2);
  bxmemFree(t.c, "t.cpp", 3);
  // Each free block leaves its size in the header of the block above it: A's 96 in B, and C's 48
  // in G1. Freeing B can then find A's header by stepping 96 bytes down.
  EXPECT_EQ(hdrAt(t.b).prevFree, 96);
  EXPECT_EQ(hdrAt(t.g1).prevFree, 48);
  bxmemFree(t.b, "t.cpp", 4);
  Hdr m = hdrAt(t.a);
  EXPECT_EQ(m.magic, kFree);
  // 96 + 64 + 48 = 208, kept in A's header because A is the lowest of the three. G1 above must get
  // the new size as well, or a later merge would step to the wrong place.
  EXPECT_EQ(m.size, 96 + 64 + 48);
  EXPECT_EQ(hdrAt(t.g1).prevFree, 96 + 64 + 48);
  // A stale header that still looked valid would let a second free of B or C pass as a proper one
  // instead of being reported.
  EXPECT_NE(hdrAt(t.b).magic, kBusy) << "an absorbed header must not look busy";
  EXPECT_NE(hdrAt(t.c).magic, kFree) << "an absorbed header must not look free";
  bxmemStats s = stats();
  // What is left in use is G1 and G2, 24 bytes each.
  EXPECT_EQ(s.totalAllocated, 48);
  expectIntact();
  // The merged block serves a request of its whole size.
  void* p = bxmemAlloc(200, "t.cpp", 5);
  EXPECT_EQ(p, t.a);
  expectLog({});
}

// Frees a block twice in three situations. A block that still has its own header is named as free
// when the MEMORY or ERROR flag is on and as unknown otherwise; a block absorbed by a neighbour is
// unknown in each flag setting tried.
TEST_F(BxmemTest, DoubleFreeIsReportedAndLeavesTheHeapIntact) {
  const std::string unknown = "Attempt to free unknown pointer. Addr ";
  const std::string freeBlk = "Attempt to free pointer to a free block. Addr ";
  enum Victim { OwnFreeBlock, MergedIntoPrevious, MergedIntoNext };
  struct Case {
    Victim victim;
    int memory, error;
    const std::string* text;
  } cases[] = {
      {OwnFreeBlock, 0, 0, &unknown},   {OwnFreeBlock, 0, 1, &freeBlk},      {OwnFreeBlock, 1, 0, &freeBlk},
      {MergedIntoPrevious, 0, 0, &unknown}, {MergedIntoPrevious, 0, 1, &unknown}, {MergedIntoPrevious, 1, 0, &unknown},
      {MergedIntoNext, 0, 0, &unknown}, {MergedIntoNext, 1, 0, &unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.victim << " memory " << c.memory << " error " << c.error);
    Trio t = makeTrio();
    void* victim = nullptr;
    if (c.victim == OwnFreeBlock) {
      // With both neighbours in use nothing merges, so B keeps a free header of its own and the
      // second free finds it.
      bxmemFree(t.b, "t.cpp", 2);  // both neighbours busy
      victim = t.b;
    } else if (c.victim == MergedIntoPrevious) {
      bxmemFree(t.a, "t.cpp", 2);
      bxmemFree(t.b, "t.cpp", 2);  // absorbed by A
      victim = t.b;
    } else {
      bxmemFree(t.b, "t.cpp", 2);
      bxmemFree(t.a, "t.cpp", 2);  // absorbs B
      victim = t.b;
    }
    // Taken after the proper frees and before the wrong one, so the comparison below shows the
    // effect of the second free alone.
    bxmemStats before = stats();
    clearLog();
    flags(c.memory, c.error, 0);
    bxmemFree(victim, "dbl.cpp", 77);
    flags(0, 0, 0);
    expectLog({*c.text + addr(victim) + ", File dbl.cpp, Line 77\n"});
    clearLog();
    bxmemStats after = stats();
    EXPECT_EQ(after.totalAllocated, before.totalAllocated);
    EXPECT_EQ(after.totalFree, before.totalFree);
    expectIntact();
    // Still usable: everything goes back and the segment with it.
    for (void* q : {t.g1, t.c, t.a, t.g2})
      if (q != victim && hdrAt(q).magic == kBusy && hdrAt(q).size < 0) bxmemFree(q, "t.cpp", 3);
    // In the loop above G2 comes last and is in use in each case, so the segment still exists
    // while the headers are being read; freeing G2 then gives it back.
    EXPECT_EQ(stats().segments, 0);
    expectLog({});
    // A restart gives the next case an unused heap, so makeTrio() lays its blocks out the same way
    // again.
    bxmemTerm();
    ASSERT_EQ(bxmemInit(), 0);
  }
}

// Makes one wrong call per row with the given flags and checks the exact report, the caller's file
// and line included. The totals and the live block must come through unchanged.
TEST_F(BxmemTest, MisuseIsReportedInTheManagersWords) {
  // Static, so the lambdas below can use it without a capture. The calls pass foreign + 16, which
  // leaves room in front for the header the heap looks at.
  alignas(16) static char foreign[64];  // zero: no header of ours
  void* live = bxmemAlloc(32, "t.cpp", 1);
  // In the row about a 32-bit wrap, 0x10000 * 0x10001 is 4,295,032,832; cut to 32 bits that would
  // be 65,536 and look like a modest request, so the product has to be checked in full width.
  struct Case {
    const char* name;
    int memory, error;
    // A plain function pointer, hence lambdas without captures; the live block reaches them as the
    // argument.
    void (*call)(void* live);
    std::string text;
  } cases[] = {
      {"alloc 0", 0, 0, [](void*) { EXPECT_EQ(bxmemAlloc(0, "m.cpp", 5), nullptr); },
       "Wrong Alloc call: Size 0 File m.cpp Line 5\n"},
      {"alloc -5", 0, 0, [](void*) { EXPECT_EQ(bxmemAlloc(-5, "m.cpp", 6), nullptr); },
       "Wrong Alloc call: Size -5 File m.cpp Line 6\n"},
      {"free null", 0, 0, [](void*) { bxmemFree(nullptr, "m.cpp", 7); },
       "Attempt to free NULL pointer. File m.cpp Line 7\n"},
      {"free foreign", 0, 0, [](void*) { bxmemFree(foreign + 16, "m.cpp", 8); },
       "Attempt to free unknown pointer. Addr " + addr(foreign + 16) + ", File m.cpp, Line 8\n"},
      {"free foreign, checks", 0, 1, [](void*) { bxmemFree(foreign + 16, "m.cpp", 9); },
       "Attempt to free unknown pointer. Addr " + addr(foreign + 16) + ", File m.cpp, Line 9\n"},
      {"free inside a block, checks", 1, 0, [](void* l) { bxmemFree(at(l, 8), "m.cpp", 10); },
       "Attempt to free unknown pointer. Addr " + addr(at(live, 8)) + ", File m.cpp, Line 10\n"},
      {"realloc foreign", 0, 0, [](void*) { EXPECT_EQ(bxmemRealloc(foreign + 16, 10, "m.cpp", 11), nullptr); },
       "Attempt to realloc unknown pointer. Addr " + addr(foreign + 16) + ", File m.cpp, Line 11\n"},
      {"realloc inside, checks", 0, 1, [](void* l) { EXPECT_EQ(bxmemRealloc(at(l, 8), 10, "m.cpp", 12), nullptr); },
       "Attempt to realloc unknown pointer. Addr " + addr(at(live, 8)) + ", File m.cpp, Line 12\n"},
      {"realloc -1", 0, 0, [](void* l) { EXPECT_EQ(bxmemRealloc(l, -1, "m.cpp", 13), nullptr); },
       "Wrong Realloc call: Size -1 File m.cpp Line 13\n"},
      {"calloc count 0", 0, 0, [](void*) { EXPECT_EQ(bxmemCalloc(0, 5, "m.cpp", 14), nullptr); },
       "Wrong Calloc call: Size 5 Count 0 File m.cpp Line 14\n"},
      {"calloc both negative", 0, 0, [](void*) { EXPECT_EQ(bxmemCalloc(-2, -3, "m.cpp", 15), nullptr); },
       "Wrong Calloc call: Size -3 Count -2 File m.cpp Line 15\n"},
      {"calloc overflow", 0, 0, [](void*) { EXPECT_EQ(bxmemCalloc(1L << 20, 1L << 20, "m.cpp", 16), nullptr); },
       "Calloc failed: Size 1048576 File m.cpp Line 16\n"},
      {"calloc 32-bit wrap", 0, 0, [](void*) { EXPECT_EQ(bxmemCalloc(0x10000, 0x10001, "m.cpp", 17), nullptr); },
       "Calloc failed: Size 65537 File m.cpp Line 17\n"},
      {"strdup empty, traced", 1, 0,
       [](void*) {
         // The empty string is reported when traced but copied all the same, as a block holding
         // the terminator. It is freed inside the call so the totals compared below stay equal.
         char* s = bxmemStrdup("", "m.cpp", 18);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s[0], '\0');
         bxmemFree(s, "m.cpp", 18);
       },
       "Wrong Strdup call: String length is 0. File m.cpp Line 18\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bxmemStats before = stats();
    clearLog();
    flags(c.memory, c.error, 0);
    c.call(live);
    flags(0, 0, 0);
    expectLog({c.text});
    clearLog();
    bxmemStats after = stats();
    EXPECT_EQ(after.totalAllocated, before.totalAllocated);
    EXPECT_EQ(after.segments, before.segments);
    EXPECT_EQ(hdrAt(live).magic, kBusy);
    expectIntact();
  }
  // Requests that cannot be a 32-bit size fail without a word, like an
  // exhausted C heap.
  for (long huge : {0x7FFFFFFFL, LONG_MAX, 0x7FFFFFF8L - 31}) {
    // The last size is the edge: 2,147,483,609 rounds up to 2,147,483,616, and with the 32-byte
    // direct header that is 2^31, one more than an int32_t holds. LONG_MAX would overflow even
    // while being rounded.
    EXPECT_EQ(bxmemAlloc(huge, "t.cpp", 20), nullptr);
    // A failed resize leaves the old block in place, which is why the same pointer can be used
    // again in the next round and freed at the end.
    EXPECT_EQ(bxmemRealloc(live, huge, "t.cpp", 21), nullptr);
  }
  EXPECT_EQ(log().size(), 3u);  // the three realloc failures
  for (const std::string& l : log()) EXPECT_NE(l.find("Realloc failed: Old addr " + addr(live)), std::string::npos);
  clearLog();
  expectIntact();
  bxmemFree(live, "t.cpp", 22);
  EXPECT_EQ(stats().segments, 0);
  expectLog({});
}

// Every report of misuse is printed with the heap unlocked: a thread that
// allocates while the message is printed (as the catalogue does) is not
// held up, and the message still arrives.
TEST_F(BxmemTest, MisuseIsPrintedWithTheHeapUnlocked) {
  alignas(16) static char foreign[64];
  // The trace goes to the console sink, so both ways a report can leave the heap, error log and
  // trace, run the probe; whichever is reached first uses it up.
  ASSERT_EQ(traceInit(), 0);
  traceSetConsoleSink(traceProbeSink, nullptr);
  ASSERT_EQ(traceOpenFile("CONSOLE"), 0);
  void* a = bxmemAlloc(16, "t.cpp", 1);
  void* b = bxmemAlloc(16, "t.cpp", 1);
  void* c = bxmemAlloc(16, "t.cpp", 1);
  // A and C stay in use on both sides, so B keeps its own free header for the double-free case.
  bxmemFree(b, "t.cpp", 2);
  struct Case {
    const char* name;
    int memory, error, detail;
    std::function<void()> call;
    std::string text;  // the error-log line, "" for a trace line only
  } cases[] = {
      {"double free", 0, 0, 0, [&] { bxmemFree(b, "dbl.cpp", 7); },
       "Attempt to free unknown pointer. Addr " + addr(b) + ", File dbl.cpp, Line 7\n"},
      {"foreign pointer", 0, 0, 0, [&] { bxmemFree(foreign + 16, "dbl.cpp", 8); },
       "Attempt to free unknown pointer. Addr " + addr(foreign + 16) + ", File dbl.cpp, Line 8\n"},
      {"validation report", 0, 0, 0,
       [&] {
         // The magic is damaged just for this one validation and put back at once, because the
         // later cases and the final frees need A's header sound.
         setMagic(a, 0x1111);
         bxmemValidate();
         setMagic(a, kBusy);
       },
       "(Magic value overwritten)\n"},
      {"detail dump", 0, 0, 1, [] { bxmemValidate(); }, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    clearLog();
    // Called for its side effect: it joins leftover threads and sets the counters to zero, so the
    // numbers read after the call belong to this case.
    probeResults();
    flags(k.memory, k.error, k.detail);
    // Armed as late as possible and disarmed right after, so a print outside the tested call does
    // not count as a run.
    gProbeArmed = true;
    k.call();
    gProbeArmed = false;
    flags(0, 0, 0);
    auto [runs, timeouts] = probeResults();
    // Without a run, zero timeouts would prove nothing, so the test first asks that the print was
    // really reached.
    EXPECT_EQ(runs, 1) << "the print was reached";
    EXPECT_EQ(timeouts, 0) << "the heap was locked while printing";
    if (!k.text.empty()) expectLog({k.text});
  }
  // The trace facility keeps its state in this heap, so it is shut down before the heap is checked
  // and emptied.
  traceClose();
  traceTerm();
  clearLog();
  expectIntact();
  bxmemFree(a, "t.cpp", 3);
  bxmemFree(c, "t.cpp", 3);
}

// Resizing a freed or null pointer is reported but still yields a new block, and size 0 is
// reported but still frees. Callers thus get a usable result along with the log line.
TEST_F(BxmemTest, ReallocOfFreeBlockAllocatesAndOfNullAllocates) {
  void* keep = bxmemAlloc(16, "t.cpp", 1);
  void* gone = bxmemAlloc(48, "t.cpp", 1);
  void* guard = bxmemAlloc(16, "t.cpp", 1);
  bxmemFree(gone, "t.cpp", 2);
  clearLog();
  void* p = bxmemRealloc(gone, 100, "r.cpp", 3);
  expectLog({"Attempt to realloc free pointer. Addr " + addr(gone) + ", File r.cpp, Line 3\n"});
  ASSERT_NE(p, nullptr);
  // A fresh block of 104 + 8 bytes. The freed block's old contents are not checked, as nothing
  // promises them.
  EXPECT_EQ(hdrAt(p).size, -112);
  clearLog();
  void* q = bxmemRealloc(nullptr, 40, "r.cpp", 4);
  expectLog({"Attempt to realloc NULL pointer. File r.cpp Line 4\n"});
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(hdrAt(q).size, -48);
  clearLog();
  // keep and guard with 24 each, p with 112 and q with 48; the freed block does not count.
  EXPECT_EQ(stats().totalAllocated, 24 + 24 + 112 + 48);
  // Size 0 frees the block.
  EXPECT_EQ(bxmemRealloc(q, 0, "r.cpp", 5), nullptr);
  expectLog({"Wrong Realloc call: Size 0 File r.cpp Line 5\n"});
  clearLog();
  EXPECT_EQ(stats().totalAllocated, 24 + 24 + 112);
  // gone is left out here because it was freed before; the resize did not bring it back into use.
  for (void* x : {keep, guard, p}) bxmemFree(x, "t.cpp", 6);
  EXPECT_EQ(stats().segments, 0);
  expectLog({});
}

// Byte i gets seed * 31 + i * 7 cut to 8 bits, so seed 3 starts 93, 100, 107. The value depends on
// the position, so data moved to a wrong offset is noticed, not just lost data.
void fill(void* p, long n, unsigned seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (long i = 0; i < n; ++i) b[i] = (unsigned char)(seed * 31 + i * 7);
}
// Since a byte depends only on seed and position, a shorter n checks the start of a block that was
// filled at a longer size.
bool same(const void* p, long n, unsigned seed) {
  auto* b = static_cast<const unsigned char*>(p);
  for (long i = 0; i < n; ++i)
    if (b[i] != (unsigned char)(seed * 31 + i * 7)) return false;
  return true;
}

// [big free][G0][B 208][F 104 free][G 24][end]
TEST_F(BxmemTest, ReallocInPlaceShrinkAndGrow) {
  // B starts as 208 bytes and F as 104, together 312. Growing to 280 needs 288 and would leave 24,
  // which is absorbed; 272 needs 280 and leaves 32, which is split off; 312 needs 320 and does not
  // fit.
  struct Case {
    long newSize;
    bool freeFollower;
    bool samePtr;
    int32_t block;      // B's block size afterwards (when in place)
    int32_t freeAfter;  // size of the free block right behind B, 0 for none
  } cases[] = {
      {184, false, true, 208, 0},       // 16 less: unchanged
      {180, false, true, 208, 0},       // rounds to 184
      {176, false, true, 184, 24},      // 24 less: a 24-byte free block behind
      {100, true, true, 112, 96 + 104}, // the cut merges with the free follower
      {280, true, true, 312, 0},        // 24 left of the follower: all absorbed
      {304, true, true, 312, 0},        // exactly fits
      {272, true, true, 280, 32},       // 32 left: split
      {312, true, false, 0, 0},         // does not fit: moved
      {280, false, false, 0, 0},        // follower busy: moved
      {70000, true, false, 0, 0},       // above the block limit: direct block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newSize);
    void* g = bxmemAlloc(16, "t.cpp", 1);
    void* f = bxmemAlloc(96, "t.cpp", 1);
    void* b = bxmemAlloc(200, "t.cpp", 1);
    void* g0 = bxmemAlloc(16, "t.cpp", 1);
    // F is allocated before B and so lies directly behind it, where B can grow into it; the check
    // makes sure of that.
    ASSERT_EQ(at(f, 0) - at(b, 0), 208);
    fill(b, 200, 3);
    if (c.freeFollower) bxmemFree(f, "t.cpp", 2);
    void* r = bxmemRealloc(b, c.newSize, "t.cpp", 3);
    ASSERT_NE(r, nullptr);
    // The smaller of the two sizes must survive, whether the block was cut, grown in place or
    // moved.
    EXPECT_TRUE(same(r, std::min(200L, c.newSize), 3));
    if (c.samePtr) {
      EXPECT_EQ(r, b);
      EXPECT_EQ(hdrAt(r).size, -c.block);
      void* behind = at(r, c.block);
      if (c.freeAfter) {
        EXPECT_EQ(hdrAt(behind).magic, kFree);
        EXPECT_EQ(hdrAt(behind).size, c.freeAfter);
        // The block after the free one must know its size too, or a later free there could not
        // find the start of the block to merge with.
        EXPECT_EQ(hdrAt(at(behind, c.freeAfter)).prevFree, c.freeAfter);
      } else {
        EXPECT_EQ(hdrAt(behind).magic, kBusy);
        // The block in front is in use, so its follower must have no free size recorded, even
        // where it had one before F was absorbed.
        EXPECT_EQ(hdrAt(behind).prevFree, 0);
      }
    } else {
      EXPECT_NE(r, b);
      if (c.newSize > kBlockLimit) {
        EXPECT_EQ(hdrAt(r).size, 0);
      }
      // The old block went back and merged with whatever was free next to it.
      EXPECT_EQ(hdrAt(b).magic, kFree);
    }
    // Writes the full new size before the check, so a block that is smaller than promised would
    // damage a neighbouring header and be found.
    fill(r, c.newSize, 4);
    expectIntact(c.newSize > kBlockLimit ? ((c.newSize + 7) & ~7L) + kDirectHdr : 0);
    for (void* q : {g, g0, r}) bxmemFree(q, "t.cpp", 4);
    // Where F was the free follower it has already gone back; a second free would be reported.
    if (!c.freeFollower) bxmemFree(f, "t.cpp", 4);
    bxmemStats s = stats();
    EXPECT_EQ(s.totalAllocated, 0);
    EXPECT_EQ(s.segments, 0);
    EXPECT_EQ(s.directBlocks, 0);
  }
  expectLog({});
}

// Resizes direct blocks. A shrink that would spare less than 1,024 bytes keeps the block as it is
// (70,000 to 69,000 spares 1,000), 68,976 spares exactly 1,024 and is carried out, and a size
// within the block limit moves the data into a segment.
TEST_F(BxmemTest, DirectBlockResize) {
  struct Case {
    long from, newSize;
    bool samePtr;
    long directTotal;  // 0: became a segment block
  } cases[] = {
      {70000, 69000, true, 70000 + kDirectHdr},   // less than 1,024 to spare: unchanged
      {70000, 68976, false, 68976 + kDirectHdr},  // 1,024 to spare: shrunk
      {70000, 80000, false, 80000 + kDirectHdr},  // grown
      {70000, 65400, false, 65400 + kDirectHdr},  // still above the limit after 8 off
      {70000, 65392, false, 65392 + kDirectHdr},  // 8 off is the limit: allocated again, still direct
      {65400, 65392, false, 65392 + kDirectHdr},  // the same, though only 8 bytes would be spare
      {65400, 65400, true, 65400 + kDirectHdr},
      {70000, kBlockLimit, false, 0},             // back into a segment
      {70000, 1000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " to " << c.newSize);
    void* d = bxmemAlloc(c.from, "t.cpp", 1);
    ASSERT_NE(d, nullptr);
    fill(d, c.from, 9);
    void* r = bxmemRealloc(d, c.newSize, "t.cpp", 2);
    ASSERT_NE(r, nullptr);
    // A false samePtr claims nothing about the address; such a case is judged by the size and the
    // counts below.
    if (c.samePtr) {
      EXPECT_EQ(r, d);
    }
    EXPECT_TRUE(same(r, std::min(c.from, c.newSize), 9));
    bxmemStats s = stats();
    if (c.directTotal) {
      EXPECT_EQ(hdrAt(r).size, 0);
      EXPECT_EQ(directTotal(r), c.directTotal);
      EXPECT_EQ(s.directBlocks, 1);
      EXPECT_EQ(s.totalAllocated, c.directTotal);
      expectIntact(c.directTotal);
    } else {
      // A negative size shows that the data now sits in a segment block and no longer behind a
      // direct header.
      EXPECT_LT(hdrAt(r).size, 0);
      EXPECT_EQ(s.directBlocks, 0);
      EXPECT_EQ(s.segments, 1);
      expectIntact();
    }
    bxmemFree(r, "t.cpp", 3);
    s = stats();
    EXPECT_EQ(s.directBlocks, 0);
    EXPECT_EQ(s.segments, 0);
  }
  expectLog({});
}

TEST_F(BxmemTest, CallocZeroesAndStrdupCopies) {
  void* dirty = bxmemAlloc(72, "t.cpp", 1);
  void* guard = bxmemAlloc(16, "t.cpp", 1);
  // Leaves a pattern in the block so that the zeros below must come from calloc and not from fresh
  // memory. The guard keeps the freed block separate, and 9 * 8 = 72 asks for exactly its size
  // again.
  memset(dirty, 0xAB, 72);
  bxmemFree(dirty, "t.cpp", 2);
  auto* z = static_cast<unsigned char*>(bxmemCalloc(9, 8, "t.cpp", 3));
  ASSERT_EQ(static_cast<void*>(z), dirty) << "the same block comes back";
  for (int i = 0; i < 72; ++i) ASSERT_EQ(z[i], 0) << i;
  // 7 * 10,001 = 70,007 bytes, above the block limit, so the clearing is checked on a direct block
  // as well.
  auto* big = static_cast<unsigned char*>(bxmemCalloc(7, 10001, "t.cpp", 4));
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(hdrAt(big).size, 0);
  for (int i = 0; i < 70007; ++i) ASSERT_EQ(big[i], 0) << i;

  const char* text = "copied text";
  char* s = bxmemStrdup(text, "t.cpp", 5);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s, text);
  EXPECT_STREQ(s, text);
  // Eleven characters and the terminator make 12 bytes, rounded up to 16, plus 8 for the header.
  EXPECT_EQ(hdrAt(s).size, -24);
  char* e = bxmemStrdup("", "t.cpp", 6);  // not traced: no word
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, '\0');
  // A null source gives null without a report, as the empty log at the end confirms.
  EXPECT_EQ(bxmemStrdup(nullptr, "t.cpp", 7), nullptr);
  expectIntact(70008 + kDirectHdr);
  for (void* q : {(void*)z, (void*)big, (void*)s, (void*)e, guard}) bxmemFree(q, "t.cpp", 8);
  EXPECT_EQ(stats().segments, 0);
  expectLog({});
}

// Reads through bxmemGetStats() on purpose: stats() would validate by itself and hide whether the
// traced call did. The segment count is live, while the byte totals wait for a validation.
TEST_F(BxmemTest, MemoryTraceValidatesAfterEveryCall) {
  bxmemStats s{};
  void* p = bxmemAlloc(100, "t.cpp", 1);
  bxmemGetStats(&s);
  EXPECT_EQ(s.totalAllocated, 0) << "no validation without MEMORY";
  EXPECT_EQ(s.segments, 1) << "the live count";
  flags(1, 0, 0);
  void* q = bxmemAlloc(40, "t.cpp", 2);
  bxmemGetStats(&s);
  EXPECT_EQ(s.totalAllocated, 112 + 48);
  EXPECT_EQ(s.totalFree, kSegBlock - 112 - 48);
  p = bxmemRealloc(p, 300, "t.cpp", 3);
  bxmemGetStats(&s);
  // 300 rounds to 304 and makes a block of 312; the old 112 bytes are no longer counted.
  EXPECT_EQ(s.totalAllocated, 312 + 48);
  void* d = bxmemCalloc(1, 70000, "t.cpp", 4);
  bxmemGetStats(&s);
  EXPECT_EQ(s.directBlocks, 1);
  EXPECT_EQ(s.totalAllocated, 312 + 48 + 70000 + kDirectHdr);
  char* t = bxmemStrdup("abc", "t.cpp", 5);
  bxmemGetStats(&s);
  EXPECT_EQ(s.totalAllocated, 312 + 48 + 70000 + kDirectHdr + 24);
  // Freed with the flag still on, so the last free's own validation has to bring the totals down
  // to zero.
  for (void* x : {p, q, d, (void*)t}) bxmemFree(x, "t.cpp", 6);
  bxmemGetStats(&s);
  EXPECT_EQ(s.totalAllocated, 0);
  EXPECT_EQ(s.segments, 0);
  EXPECT_EQ(s.directBlocks, 0);
  EXPECT_EQ(s.maxDirectBlocks, 1);
  expectLog({});
}

// Trace lines go to a plain trace file in the host directory.
class BxmemTraceTest : public BxmemTest {
 protected:
  // The heap must be running before the trace facility starts. Prefix and time stamp are turned
  // off so that lines can be compared whole, and taken() drops what the opening wrote.
  void SetUp() override {
    BxmemTest::SetUp();
    ASSERT_EQ(traceInit(), 0);  // its state comes from this heap
    path_ = hostLinuxPath("C:\\bxmem.trc");
    ASSERT_EQ(traceOpenFile("C:\\bxmem.trc"), 0);
    traceSetFlags("-PREFIX -TIMESTAMP");
    taken();
  }
  // The reverse of the start: the trace gives its blocks back while the heap still exists.
  void TearDown() override {
    traceClose();
    traceTerm();
    BxmemTest::TearDown();
  }
  // What the trace got since the last call.
  std::string taken() {
    // Reads the whole file again and returns the part after seen_. Should the file have become
    // shorter, all of it counts as new.
    std::string all = orva::test::readFile(path_);
    std::string fresh = all.size() >= seen_ ? all.substr(seen_) : all;
    seen_ = all.size();
    return fresh;
  }
  std::string path_;
  size_t seen_ = 0;
};

TEST_F(BxmemTraceTest, MemoryTraceLines) {
  // Stays on for the whole table. The rows build on one another: realloc uses the block from
  // alloc, and the second free repeats the first, so their order matters.
  flags(1, 0, 0);
  static const char kText[] = "xy";
  void* p = nullptr;
  void* c = nullptr;
  char* d = nullptr;
  struct Case {
    const char* name;
    std::function<std::string()> call;  // makes the call, gives the line it must trace
  } cases[] = {
      {"alloc",
       [&] {
         p = bxmemAlloc(100, "c.cpp", 11);
         return "BXMEM(+) Addr " + addr(p) + " Size 100 File c.cpp Line 11\n";
       }},
      {"realloc",
       [&] {
         // Kept before the call overwrites p, because the line has to show both addresses.
         void* old = p;
         p = bxmemRealloc(p, 300, "c.cpp", 12);
         return "BXMEM(r+) naddr " + addr(p) + " oaddr " + addr(old) + " nsize 300 File c.cpp Line 12\n";
       }},
      {"calloc",
       [&] {
         c = bxmemCalloc(3, 10, "c.cpp", 13);
         return "BXMEM(c+) Addr " + addr(c) + " Size 10 Count 3 File c.cpp Line 13\n";
       }},
      {"strdup",
       [&] {
         // The traced size is 3: two characters and the terminator.
         d = bxmemStrdup(kText, "c.cpp", 14);
         return "BXMEM(s+) addr " + addr(d) + " oaddr " + addr(kText) + " Size 3 File c.cpp Line 14\n";
       }},
      {"free",
       [&] {
         bxmemFree(c, "c.cpp", 15);
         return "BXMEM(-) Addr " + addr(c) + " File c.cpp Line 15\n";
       }},
      {"free again",
       [&] {
         bxmemFree(c, "c.cpp", 16);
         return "Attempt to free pointer to a free block. Addr " + addr(c) + ", File c.cpp, Line 16\n";
       }},
      {"too big",
       [&] {
         // With MEMORY on, an oversized request leaves a line in the trace; without the flag the
         // same call fails silently.
         EXPECT_EQ(bxmemAlloc(0x7FFFFFFF, "c.cpp", 17), nullptr);
         return std::string("Alloc failed: Size 2147483647 File c.cpp Line 17\n");
       }},
      {"size 0",
       [&] {
         EXPECT_EQ(bxmemAlloc(0, "c.cpp", 18), nullptr);
         return std::string("Wrong Alloc call: Size 0 File c.cpp Line 18\n");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string want = k.call();
    // Compares everything written since the previous row, so an extra line, for instance from the
    // validation after a call, fails the case too.
    EXPECT_EQ(taken(), want);
  }
  flags(0, 0, 0);
  bxmemFree(p, "c.cpp", 19);
  bxmemFree(d, "c.cpp", 19);
  EXPECT_EQ(taken(), "");
}

// Checks the dump's order: q, allocated after p, lies lower and comes first within the segment,
// and the newer direct block d2 comes before d1, its next.
TEST_F(BxmemTraceTest, DetailDump) {
  void* p = bxmemAlloc(100, "t.cpp", 1);
  void* q = bxmemAlloc(200, "t.cpp", 1);
  void* d1 = bxmemAlloc(70000, "t.cpp", 1);
  void* d2 = bxmemAlloc(80000, "t.cpp", 1);
  bxmemFree(p, "t.cpp", 2);
  flags(0, 0, 1);
  bxmemValidate();
  flags(0, 0, 0);
  bxmemStats s{};
  // Read without stats(), so the numbers are those of the validation that wrote the dump and can
  // be compared with its text.
  bxmemGetStats(&s);
  std::vector<std::string> lines;
  std::string text = taken(), cur;
  for (char ch : text) {
    if (ch == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  // '@' in a wanted line stands for an address this test cannot know.
  auto match = [](const std::string& line, const std::string& want) {
    // i walks the line and j the wanted text; '@' takes in 0x and the hex digits after it. i does
    // not pass the line's end, so compare() has a valid position even when the line is too short.
    size_t i = 0, j = 0;
    while (j < want.size()) {
      if (want[j] == '@') {
        if (line.compare(i, 2, "0x") != 0) return false;
        i += 2;
        size_t k = i;
        while (i < line.size() && isxdigit((unsigned char)line[i])) ++i;
        // At least one digit must follow the 0x.
        if (i == k) return false;
        ++j;
      } else {
        if (i >= line.size() || line[i] != want[j]) return false;
        ++i, ++j;
      }
    }
    // The whole line has to be used up, so extra text at its end counts as a mismatch.
    return i == line.size();
  };
  auto n = [](long v) { return std::to_string(v); };
  std::vector<std::string> want = {
      "BXMEM(v) Pool validation started",
      "****    Memory Dump    ****",
      "\t\t---- Segments dump ----",
      "\tSegment at @",
      "\t\tBusy block at " + addr(at(q, -8)) + "(" + addr(q) + "): size    208 bytes.",
      "\t\tFree block at " + addr(at(p, -8)) + "(" + addr(p) + "): size    112 bytes.",
      "\t\t---- Direct allocated blocks dump ----",
      "Direct block at " + addr(at(d2, -32)) + "(" + addr(d2) + "),prev @,next " + addr(at(d1, -32)) + ",Size 80032",
      "Direct block at " + addr(at(d1, -32)) + "(" + addr(d1) + "),prev " + addr(at(d2, -32)) + ",next @,Size 70032",
      "****    End of memory dump    ****",
      "",
      "BXMEM(v) Pool validation finished. RC = 0",
      "BXMEM(v) Memory statistics",
      "  Total memory allocated: " + n(s.totalAllocated),
      "  Total memory free     : " + n(s.totalFree),
      "  Segments count        : " + n(s.segments),
      "  Direct blocks count   : " + n(s.directBlocks),
      "Max of segments         : " + n(s.maxSegments),
      "Max of direct blocks    : " + n(s.maxDirectBlocks),
  };
  // In this order; only the blocks this test does not know (the trace
  // facility's own) may come between the segment lines.
  size_t at_ = 0;
  for (const std::string& w : want) {
    while (at_ < lines.size() && !match(lines[at_], w)) {
      // Lines in between are accepted if they are indented by two tabs and describe a block; a
      // skipped line of another kind is an error.
      EXPECT_TRUE(lines[at_].rfind("\t\t", 0) == 0 && lines[at_].find(" block at ") != std::string::npos)
          << "unexpected line: " << lines[at_];
      ++at_;
    }
    ASSERT_LT(at_, lines.size()) << "missing: " << w << "\n" << text;
    ++at_;
  }
  // Nothing may follow the last statistics line.
  EXPECT_EQ(at_, lines.size());
  EXPECT_EQ(s.directBlocks, 2);
  EXPECT_EQ(s.totalAllocated + s.totalFree, s.segments * kSegBlock + 70032 + 80032);
  for (void* x : {q, d1, d2}) bxmemFree(x, "t.cpp", 3);
}

TEST_F(BxmemTest, ValidationReportsOverwrittenHeaders) {
  void* busy = bxmemAlloc(40, "t.cpp", 1);
  void* gone = bxmemAlloc(40, "t.cpp", 1);
  void* guard = bxmemAlloc(16, "t.cpp", 1);
  bxmemFree(gone, "t.cpp", 2);
  alignas(16) static char elsewhere[64];
  struct Case {
    const char* name;
    void* block;
    // A free block keeps its next link in the first 8 bytes of its payload.
    bool link;  // corrupt the free block's next link instead of the magic
    std::string text;
  } cases[] = {
      {"busy magic", busy, false, "(Magic value overwritten)\n"},
      {"free magic", gone, false, "(Magic value overwritten)\n"},
      {"free link", gone, true, "  (Bad free list links)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    char saved[16];
    // Saves the 8 header bytes and the 8 payload bytes that may hold the link, which covers both
    // kinds of damage below.
    memcpy(saved, at(c.block, -8), 16);
    if (c.link) {
      // The false link leads to zeroed memory that is mapped but holds no valid header, so
      // validation can look at it and must reject it.
      memset(elsewhere, 0, sizeof elsewhere);
      void* fake = elsewhere;
      memcpy(c.block, &fake, sizeof fake);
    } else {
      setMagic(c.block, 0x1111);
    }
    bxmemValidate();
    // Undone before the log is checked, so the next case and the final frees work on a sound heap.
    memcpy(at(c.block, -8), saved, 16);
    expectLog({c.text});
  }
  clearLog();
  expectIntact();
  for (void* q : {busy, guard}) bxmemFree(q, "t.cpp", 3);
  expectLog({});
}

// Damages a header in three ways and expects the next call that depends on it to end the process
// with the heap check message, not to carry on with wrong sizes.
TEST_F(BxmemTest, CorruptHeapStopsTheProcess) {
  // In this style the child runs the test binary anew up to the death test instead of going on
  // from a plain fork, which matters in a process that has used threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*corrupt)();
  } cases[] = {
      {"previous-free of the follower",
       [] {
         void* a = bxmemAlloc(40, "t.cpp", 1);
         void* b = bxmemAlloc(40, "t.cpp", 1);
         // Keeps B apart from the big free block, so B stays a free block of 48 that the request
         // below fits exactly.
         bxmemAlloc(16, "t.cpp", 1);
         bxmemFree(b, "t.cpp", 2);
         uint16_t bad = 8;
         // Six bytes before the payload is the prevFree field; it held 48, the size of B.
         memcpy(at(a, -6), &bad, 2);  // A's previous-free no longer matches B
         bxmemAlloc(40, "t.cpp", 3);
       }},
      {"busy size beyond the block limit",
       [] {
         void* a = bxmemAlloc(40, "t.cpp", 1);
         int32_t bad = -70000;
         // The size field lies 4 bytes before the payload. 70,000 is more than the 65,392 bytes a
         // segment block can have.
         memcpy(at(a, -4), &bad, 4);
         bxmemFree(a, "t.cpp", 2);
       }},
      {"free block overwritten behind a busy one",
       [] {
         void* a = bxmemAlloc(40, "t.cpp", 1);
         void* b = bxmemAlloc(40, "t.cpp", 1);
         bxmemFree(a, "t.cpp", 2);
         // B has 40 usable bytes, so 56 run over A's 8-byte header and the first 8 bytes of its
         // payload behind it.
         memset(b, 0x77, 48 + 8);  // overruns into A's header
         bxmemFree(b, "t.cpp", 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damage happens in the child process; the heap here stays whole and the cases need not
    // clean up.
    EXPECT_DEATH(c.corrupt(), "BXMEM heap check failed: .*, file bxmem.cpp, line [0-9]+");
  }
}

// Without and with the thread cache in front of the heap.
class BxmemSharedTest : public BxmemTest, public testing::WithParamInterface<int> {
 protected:
  // The parameter has to be stored first, because the base SetUp passes cache_ on to the heap.
  void SetUp() override {
    cache_ = GetParam();
    BxmemTest::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(Cache, BxmemSharedTest, testing::Values(0, 1));

// Eight threads allocate, resize and free at random, each checking the pattern in its own blocks.
// A block handed out twice or copied wrongly shows up as lost content.
TEST_P(BxmemSharedTest, ThreadsShareTheHeap) {
  constexpr int kThreads = 8;
  constexpr int kOps = 4000;
  std::vector<std::thread> th;
  // One entry per thread, written by that thread alone and read after the joins, so no lock is
  // needed.
  std::vector<std::string> faults(kThreads);
  for (int ti = 0; ti < kThreads; ++ti) {
    th.emplace_back([ti, &faults] {
      // A fixed seed per thread repeats the same choices on each run; what varies is how the
      // threads interleave.
      std::mt19937 rng(1234 + ti);
      struct Slot {
        void* p = nullptr;
        long n = 0;
        unsigned seed = 0;
      };
      std::vector<Slot> slots(64);
      auto pickSize = [&rng]() -> long {
        // About 80 in 100 sizes are 1 to 512, 17 are 513 to 4,608, and 3 are 65,000 to 84,999, so
        // small blocks, larger segment blocks and direct blocks all mix.
        unsigned r = rng() % 100;
        if (r < 80) return 1 + rng() % 512;
        if (r < 97) return 513 + rng() % 4096;
        return 65000 + rng() % 20000;  // both sides of the block limit
      };
      for (int op = 0; op < kOps && faults[ti].empty(); ++op) {
        Slot& s = slots[rng() % slots.size()];
        // An empty slot is filled; a used one is freed for 0 and resized for 1 or 2.
        unsigned what = rng() % 3;
        if (!s.p) {
          s.n = pickSize();
          s.p = (rng() & 1) ? bxmemAlloc(s.n, "th.cpp", 1) : bxmemCalloc(1, s.n, "th.cpp", 2);
          if (!s.p) { faults[ti] = "alloc failed"; break; }
          s.seed = rng();
          fill(s.p, s.n, s.seed);
        } else if (what == 0) {
          if (!same(s.p, s.n, s.seed)) { faults[ti] = "content lost before free"; break; }
          bxmemFree(s.p, "th.cpp", 3);
          s.p = nullptr;
        } else {
          long n = pickSize();
          void* r = bxmemRealloc(s.p, n, "th.cpp", 4);
          if (!r) { faults[ti] = "realloc failed"; break; }
          if (!same(r, std::min(n, s.n), s.seed)) { faults[ti] = "content lost in realloc"; break; }
          s.p = r;
          s.n = n;
          // The slot keeps its seed but is filled again at the new length, since bytes gained by
          // growing hold no pattern yet and the next check covers them too.
          fill(s.p, s.n, s.seed);
        }
        // Validation is part of the load: it runs here while other threads are changing the heap.
        if (op % 500 == 0) bxmemValidate();
      }
      for (Slot& s : slots)
        if (s.p) {
          // Keeps the first fault found, which is closest to the cause.
          if (!same(s.p, s.n, s.seed) && faults[ti].empty()) faults[ti] = "content lost at the end";
          bxmemFree(s.p, "th.cpp", 5);
        }
    });
  }
  for (auto& t : th) t.join();
  for (int ti = 0; ti < kThreads; ++ti) EXPECT_EQ(faults[ti], "") << "thread " << ti;
  bxmemStats s = stats();
  EXPECT_EQ(s.totalAllocated, 0);
  EXPECT_EQ(s.directBlocks, 0);
  // Proves that the random sizes really reached the direct blocks.
  EXPECT_GT(s.maxDirectBlocks, 0);
  expectIntact();
  expectLog({});
}

// Ends the heap with blocks still in use and starts it again, three times over, so that state left
// from one run would disturb the next.
TEST_F(BxmemTest, TermGivesEverythingBackAndInitRunsAgain) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    void* a = bxmemAlloc(kBlockLimit, "t.cpp", 1);
    void* b = bxmemAlloc(kBlockLimit, "t.cpp", 1);
    void* d = bxmemAlloc(100000, "t.cpp", 1);
    ASSERT_TRUE(a && b && d);
    bxmemStats s = stats();
    EXPECT_EQ(s.segments, 2);
    EXPECT_EQ(s.directBlocks, 1);
    bxmemTerm();  // busy blocks and all
    // Validation and statistics can be called with the heap ended; they give zeros, the maxima
    // included.
    s = stats();
    EXPECT_EQ(s.totalAllocated, 0);
    EXPECT_EQ(s.totalFree, 0);
    EXPECT_EQ(s.segments, 0);
    EXPECT_EQ(s.directBlocks, 0);
    EXPECT_EQ(s.maxSegments, 0);
    EXPECT_EQ(s.maxDirectBlocks, 0);
    ASSERT_EQ(bxmemInit(), 0);
    void* p = bxmemAlloc(50, "t.cpp", 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(stats().segments, 1);
    // A second start without a stop keeps the running heap.
    ASSERT_EQ(bxmemInit(), 0);
    EXPECT_EQ(hdrAt(p).magic, kBusy);
    // 50 rounds to 56, plus the header. The repeated start has kept the block, so it is still
    // counted.
    EXPECT_EQ(stats().totalAllocated, 64);
    bxmemFree(p, "t.cpp", 3);
    expectIntact();
  }
  expectLog({});
}

// An allocation works before bxmemInit(), and the start takes over what exists: the later block
// lies 112 bytes below the early one in the same segment.
TEST_F(BxmemTest, BlocksTakenBeforeTheStartStayValid) {
  bxmemTerm();
  void* early = bxmemAlloc(100, "t.cpp", 1);
  ASSERT_NE(early, nullptr);
  ASSERT_EQ(bxmemInit(), 0);
  void* late = bxmemAlloc(100, "t.cpp", 2);
  EXPECT_EQ(at(early, 0) - at(late, 0), 112) << "same segment";
  EXPECT_EQ(stats().totalAllocated, 224);
  bxmemFree(early, "t.cpp", 3);
  bxmemFree(late, "t.cpp", 3);
  EXPECT_EQ(stats().segments, 0);
  expectLog({});
}

TEST_F(BxmemTest, InitFailsWith102WithoutAMutex) {
  bxmemTerm();
  // Makes the mutex creation fail, so the first start returns 102; the second must succeed without
  // a bxmemTerm() in between.
  hostFaultSet("CreateMutex", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(bxmemInit(), 102);
  // This test makes no claim about what the failed start logs, so that is dropped before the rest
  // is held to an empty log.
  clearLog();
  ASSERT_EQ(bxmemInit(), 0);
  void* p = bxmemAlloc(10, "t.cpp", 1);
  ASSERT_NE(p, nullptr);
  bxmemFree(p, "t.cpp", 2);
  expectIntact();
  expectLog({});
}

// ---- the thread cache in front of the heap ----

class BxmemCacheTest : public BxmemTest {
 protected:
  // Set in the constructor, which GoogleTest runs before SetUp() reads the value.
  BxmemCacheTest() { cache_ = 1; }
};

// A thread that runs `body`, then waits until ended (or its deadline).
// A thread's first call takes the heap's path and sets its cache up: a
// block the heap cannot cache, freed at once, leaves the layout as it was.
class ParkedThread {
 public:
  // The thread uses members through this, so the futures are set up before it starts, and the
  // object must outlive it.
  explicit ParkedThread(std::function<void()> body) {
    std::shared_future<void> go = release_.get_future().share();
    ready_ = readyP_.get_future();
    t_ = std::thread([this, body, go] {
      bxmemFree(bxmemAlloc(600, "warm.cpp", 1), "warm.cpp", 2);
      body();
      readyP_.set_value();
      // Keeps the thread, and with it its cache, alive until end(). The deadline lets it finish
      // even if nobody releases it.
      go.wait_for(std::chrono::seconds(20));
    });
  }
  ~ParkedThread() {
    // Covers a test that stopped at a failed ASSERT: destroying a joinable std::thread would end
    // the process.
    if (t_.joinable()) end();
  }
  bool waitReady() { return ready_.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
  // May be called once, as a promise cannot be fulfilled twice. When the join returns, the
  // thread's cached blocks are back in the heap.
  void end() {
    release_.set_value();
    t_.join();
  }

 private:
  std::promise<void> readyP_, release_;
  std::future<void> ready_;
  std::thread t_;
};

// A small block is parked on free and serves the next request of the same block size: 33 rounds to
// 40 like the first request, while 48 needs 56 bytes and gets another block.
TEST_F(BxmemCacheTest, FreedSmallBlocksComeBackByExactSize) {
  void* a = bxmemAlloc(40, "t.cpp", 1);
  void* guard = bxmemAlloc(16, "t.cpp", 1);
  bxmemFree(a, "t.cpp", 2);
  Hdr h = hdrAt(a);
  EXPECT_NE(h.magic, kBusy);
  EXPECT_NE(h.magic, kFree) << "parked, not merged into the heap";
  // A parked block keeps its negative size and changes only its magic, so the heap does not merge
  // it with its neighbours.
  EXPECT_EQ(h.size, -48);
  void* other = bxmemAlloc(48, "t.cpp", 3);
  EXPECT_NE(other, a) << "another size";
  void* again = bxmemAlloc(33, "t.cpp", 4);  // rounds to the same 40
  EXPECT_EQ(again, a);
  EXPECT_EQ(hdrAt(a).magic, kBusy);
  // Dirties the block before it is parked, so that calloc has to clear a block that comes from the
  // cache.
  memset(again, 0xAB, 40);
  bxmemFree(again, "t.cpp", 5);
  auto* z = static_cast<unsigned char*>(bxmemCalloc(5, 8, "t.cpp", 6));
  ASSERT_EQ(static_cast<void*>(z), a);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(z[i], 0) << i;
  bxmemFree(z, "t.cpp", 7);
  // 39 characters and the terminator fill the 40 usable bytes exactly.
  const std::string text(39, 'q');
  char* d = bxmemStrdup(text.c_str(), "t.cpp", 8);
  ASSERT_EQ(static_cast<void*>(d), a);
  EXPECT_EQ(std::string(d), text);
  // Larger blocks go straight back to the heap.
  void* big = bxmemAlloc(600, "t.cpp", 9);
  void* guard2 = bxmemAlloc(16, "t.cpp", 9);
  bxmemFree(big, "t.cpp", 10);
  EXPECT_EQ(hdrAt(big).magic, kFree);
  for (void* q : {(void*)d, other, guard, guard2}) bxmemFree(q, "t.cpp", 11);
  // stats() also empties this thread's cache; without that the parked blocks would hold the
  // segment.
  EXPECT_EQ(stats().segments, 0);
  expectLog({});
}

// Frees a parked block again, from the thread that parked it or from another one. The wording
// follows the flags as it does for a free block in the heap.
TEST_F(BxmemCacheTest, SecondFreeOfACachedBlockIsReported) {
  const std::string unknown = "Attempt to free unknown pointer. Addr ";
  const std::string freeBlk = "Attempt to free pointer to a free block. Addr ";
  struct Case {
    bool otherThread;  // the first free was another (still running) thread's
    int memory, error;
    const std::string* text;
  } cases[] = {
      {false, 0, 0, &unknown}, {false, 0, 1, &freeBlk}, {false, 1, 0, &freeBlk},
      {true, 0, 0, &unknown},  {true, 0, 1, &freeBlk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "other thread " << c.otherThread << " memory " << c.memory << " error "
                                    << c.error);
    void* g1 = bxmemAlloc(16, "t.cpp", 1);
    void* p = bxmemAlloc(40, "t.cpp", 1);
    void* g2 = bxmemAlloc(16, "t.cpp", 1);
    std::unique_ptr<ParkedThread> other;
    if (c.otherThread) {
      // The thread stays alive after its free, so the block is still in its cache when this thread
      // frees it again.
      other = std::make_unique<ParkedThread>([p] { bxmemFree(p, "t.cpp", 2); });
      ASSERT_TRUE(other->waitReady());
    } else {
      bxmemFree(p, "t.cpp", 2);
    }
    clearLog();
    flags(c.memory, c.error, 0);
    bxmemFree(p, "dbl.cpp", 77);
    flags(0, 0, 0);
    expectLog({*c.text + addr(p) + ", File dbl.cpp, Line 77\n"});
    clearLog();
    // The block must be back in the heap before the next request, as this thread cannot take it
    // from another thread's cache.
    if (other) other->end();  // its cache goes back to the heap
    // Freed twice, handed out once.
    void* x = bxmemAlloc(40, "t.cpp", 3);
    void* y = bxmemAlloc(40, "t.cpp", 3);
    EXPECT_EQ(x, p);
    // Had the second free been accepted, the block would be listed twice and this request would
    // get it again.
    EXPECT_NE(y, p);
    for (void* q : {g1, g2, x, y}) bxmemFree(q, "t.cpp", 4);
    bxmemStats s = stats();
    EXPECT_EQ(s.totalAllocated, 0);
    EXPECT_EQ(s.segments, 0);
    expectLog({});
    bxmemTerm();
    ASSERT_EQ(bxmemInit(), 0);
  }
}

TEST_F(BxmemCacheTest, StatisticsDoNotCountCachedBlocks) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<void*> v;
    // Requests run from 8 to 476 in steps of 12, which spreads the freed blocks over many cached
    // sizes.
    for (int i = 0; i < 40; ++i) v.push_back(bxmemAlloc(8 + 12 * i, "t.cpp", 1));
    void* keep = bxmemAlloc(100, "t.cpp", 2);
    for (void* p : v) bxmemFree(p, "t.cpp", 3);
    bxmemStats s = stats();
    EXPECT_EQ(s.totalAllocated, 112);
    EXPECT_EQ(s.segments, 1);
    expectIntact();
    bxmemFree(keep, "t.cpp", 4);
    // Cleared, then read without stats(), so that the zero must come from bxmemGetStats() itself
    // and not from a validation.
    s = bxmemStats{};
    bxmemGetStats(&s);
    EXPECT_EQ(s.segments, 0) << "reading the statistics gives this thread's cache back";
    EXPECT_EQ(stats().totalAllocated, 0);
  }
  expectLog({});
}

// Validation must accept blocks parked by a thread that is still running, and count them neither
// as in use nor as damage.
TEST_F(BxmemCacheTest, ValidationWithAnotherThreadsCachedBlocks) {
  void* mine = bxmemAlloc(200, "t.cpp", 1);
  std::vector<void*> theirs;
  ParkedThread t([&theirs] {
    for (int i = 0; i < 20; ++i) theirs.push_back(bxmemAlloc(16 + 8 * i, "t.cpp", 2));
    for (void* p : theirs) bxmemFree(p, "t.cpp", 3);
  });
  // Also what makes it proper to read the vector here: the thread fills it before it signals that
  // it is ready.
  ASSERT_TRUE(t.waitReady());
  for (void* p : theirs) {
    EXPECT_NE(hdrAt(p).magic, kBusy);
    EXPECT_LT(hdrAt(p).size, 0) << "still parked";
  }
  bxmemStats s = stats();
  EXPECT_EQ(s.totalAllocated, 208) << "cached blocks are not in use";
  expectIntact();
  t.end();  // it ends with its blocks cached: they go back to the heap
  s = stats();
  EXPECT_EQ(s.totalAllocated, 208);
  expectIntact();
  // These headers can still be read because mine keeps the segment in place.
  for (void* p : theirs) EXPECT_NE(hdrAt(p).magic, kBusy);
  bxmemFree(mine, "t.cpp", 4);
  s = stats();
  EXPECT_EQ(s.totalAllocated, 0);
  EXPECT_EQ(s.segments, 0) << "nothing was left behind";
  expectLog({});
}

TEST_F(BxmemCacheTest, BlockFreedOnAnotherThreadIsReusedAfterItEnds) {
  void* g = bxmemAlloc(16, "t.cpp", 1);
  void* p = bxmemAlloc(100, "t.cpp", 1);
  ParkedThread t([p] { bxmemFree(p, "t.cpp", 2); });
  ASSERT_TRUE(t.waitReady());
  // The block p would fit exactly, but it is parked elsewhere, so the heap has to serve this from
  // other space.
  void* q = bxmemAlloc(100, "t.cpp", 3);
  EXPECT_NE(q, p) << "parked in the other thread's cache";
  t.end();
  void* r = bxmemAlloc(100, "t.cpp", 4);
  EXPECT_EQ(r, p) << "given back when the thread ended";
  // g takes 24 bytes, q and r take 112 each.
  EXPECT_EQ(stats().totalAllocated, 24 + 112 + 112);
  expectIntact();
  for (void* x : {g, q, r}) bxmemFree(x, "t.cpp", 5);
  EXPECT_EQ(stats().segments, 0);
  expectLog({});
}

// The heap's end frees the segments under every cache: no cached pointer
// may be handed out or given back afterwards (the sanitizer sees any use).
TEST_F(BxmemCacheTest, TermDropsEveryCache) {
  void* p = bxmemAlloc(40, "t.cpp", 1);
  ParkedThread t([] { bxmemFree(bxmemAlloc(64, "t.cpp", 2), "t.cpp", 3); });
  ASSERT_TRUE(t.waitReady());
  // Now both threads have a parked block from the segment that the next call frees: p here and the
  // 64-byte one in the other thread.
  bxmemFree(p, "t.cpp", 4);
  bxmemTerm();
  ASSERT_EQ(bxmemInit(), 0);
  void* q = bxmemAlloc(40, "t.cpp", 5);
  ASSERT_NE(q, nullptr);
  bxmemStats s = stats();
  EXPECT_EQ(s.segments, 1);
  EXPECT_EQ(s.totalAllocated, 48);
  // The thread ends after the restart. Its old pointer must be dropped and not given to the new
  // heap, so the total stays at 48.
  t.end();
  s = stats();
  EXPECT_EQ(s.totalAllocated, 48);
  expectIntact();
  bxmemFree(q, "t.cpp", 6);
  EXPECT_EQ(stats().segments, 0);
  expectLog({});
}

TEST_F(BxmemCacheTest, WriteAfterFreeIsCaughtWhenTheBlockIsTakenAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        void* p = bxmemAlloc(40, "t.cpp", 1);
        bxmemFree(p, "t.cpp", 2);
        memset(p, 0x41, 8);
        bxmemAlloc(40, "uaf.cpp", 9);
      },
      "BXMEM call in progress: File uaf.cpp Line 9");
}

class BxmemCacheTraceTest : public BxmemTraceTest {
 protected:
  BxmemCacheTraceTest() { cache_ = 1; }
};

// Traced calls are never served from or parked in the cache.
TEST_F(BxmemCacheTraceTest, TracedCallsBypassTheCache) {
  // Measured first because the trace facility's own blocks come from this heap; the sums below are
  // counted on top of it.
  const long base = stats().totalAllocated;  // the trace facility's own
  void* a = bxmemAlloc(40, "t.cpp", 1);
  void* guard = bxmemAlloc(16, "t.cpp", 1);
  void* cached = bxmemAlloc(40, "t.cpp", 1);
  void* guard2 = bxmemAlloc(16, "t.cpp", 1);
  // Still untraced, so this one is parked; the traced request for the same size below must go past
  // it.
  bxmemFree(cached, "t.cpp", 2);
  flags(1, 0, 0);
  void* b = bxmemAlloc(40, "c.cpp", 3);
  EXPECT_EQ(taken(), "BXMEM(+) Addr " + addr(b) + " Size 40 File c.cpp Line 3\n");
  bxmemFree(a, "c.cpp", 4);
  EXPECT_EQ(taken(), "BXMEM(-) Addr " + addr(a) + " File c.cpp Line 4\n");
  EXPECT_EQ(hdrAt(a).magic, kFree) << "freed into the heap";
  bxmemStats s{};
  bxmemGetStats(&s);
  // Two guards of 24 and b with 48. The parked block and the freed a are not in the sum.
  EXPECT_EQ(s.totalAllocated, base + 24 + 24 + 48) << "the validation after the call counted it";
  flags(0, 0, 0);
  for (void* q : {b, guard, guard2}) bxmemFree(q, "t.cpp", 5);
  EXPECT_EQ(stats().totalAllocated, base);
  EXPECT_EQ(taken(), "");
}

}  // namespace
