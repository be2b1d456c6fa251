/*
 * Exercises the memory pools through their public calls, checking results, chunk layout and the
 * numbered messages they print. The fixture replaces the message formatter and the error log sink,
 * so each message lands in shared vectors that the tests compare with expected numbers. Chunk
 * layout is read from the live chain as pairs of used and free bytes. Injected host faults drive
 * the failure paths, and a second thread probes whether the pool lock is held while a message is
 * formatted. Death tests cover the checks that abort the process.
 */
#include "mempool.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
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
#include "nlseam.h"
#include "orva/host.h"
#include "psthread.h"
#include "trace.h"

namespace {

// ---- capture of numbered messages ----

struct Msg {
  unsigned num;
  std::vector<long long> ints;
  std::string text;
  // Memberwise equality lets a test compare a whole message list in one expectation.
  bool operator==(const Msg&) const = default;
};

// Guards the recorded messages, the log lines and the probe's thread list and counters, as
// formatting can happen on several threads.
std::mutex gM;
std::vector<Msg> gMsgs;
std::vector<std::string> gLog;

// The inserts each message carries: d an int, s a text.
const char* insertsOf(unsigned num) {
  // These must agree with the types the pool passes, because va_arg reads blindly. The pool passes
  // four ints for most messages, so "dd" reads the first two and leaves the padding zeros alone.
  switch (num) {
    case 21151: case 21154: case 21157: case 21158: case 21161: return "dd";
    case 21153: case 21155: case 21156: return "d";
    case 21159: return "sd";
    case 21162: return "ddd";
    case 21163: return "dddd";
    default: return "";
  }
}

// The pool probe: asked while a message is formatted, another thread
// allocates from a pool of its own.  Were the pool lock held during the
// print, the probe would wait out its deadline and count a failure (its
// thread ends once the lock is free again).
std::atomic<bool> gProbeArmed{false};
std::atomic<int> gProbePool{0};
// Marks the probe thread, whose own allocation may also format a message and would otherwise start
// a further probe.
thread_local bool tlInProbe = false;
std::vector<std::thread> gProbeThreads;
int gProbeRuns = 0, gProbeTimeouts = 0;

void probePool() {
  // The exchange disarms the probe in the same step, so each arming gives one run. The thread test
  // comes first, so a probe thread does not use up the arming.
  if (tlInProbe || !gProbeArmed.exchange(false)) return;
  // Shared ownership keeps the promise alive if the wait below times out and this function returns
  // before the thread has finished.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  std::thread t([done] {
    tlInProbe = true;
    mpAlloc(gProbePool.load(), 8);
    done->set_value();
  });
  bool ok = f.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  std::lock_guard<std::mutex> g(gM);
  // The thread is handed to the test to join later. Joining here could hang: if the caller held
  // the pool lock, the thread could not finish until this call returned.
  gProbeThreads.push_back(std::move(t));
  ++gProbeRuns;
  if (!ok) ++gProbeTimeouts;
}

// Stands in for the catalogue: records each message and formats it as
// "MSG<num> <inserts>".
int recordFormat(char* buf, int size, unsigned num, va_list ap) {
  Msg m{num, {}, {}};
  std::string out = "MSG" + std::to_string(num);
  for (const char* k = insertsOf(num); *k; ++k) {
    if (*k == 'd') {
      m.ints.push_back(va_arg(ap, int));
      out += " " + std::to_string(m.ints.back());
    } else {
      m.text = va_arg(ap, const char*);
      out += " " + m.text;
    }
  }
  {
    // The lock is dropped before the probe runs, because the probe thread may record a message of
    // its own and needs the same mutex.
    std::lock_guard<std::mutex> g(gM);
    gMsgs.push_back(m);
  }
  probePool();
  snprintf(buf, size, "%s\n", out.c_str());
  return (int)strlen(buf);
}

int captureLog(const char* text) {
  std::lock_guard<std::mutex> g(gM);
  gLog.emplace_back(text);
  return 0;
}

int traceSink(int, const char*, void*) { return 0; }

class Pools : public orva::test::HostTest {
 protected:
  // The thread mode and the capture hooks are set before mpInit, so the pools' mutex is created in
  // the intended mode and messages from the first call on are caught.
  void SetUp() override {
    HostTest::SetUp();
    psThreadInit(1);
    {
      std::lock_guard<std::mutex> g(gM);
      gMsgs.clear();
      gLog.clear();
    }
    nlSeamInstall(recordFormat, nullptr);
    logMsgSetSink(captureLog);
    mpInit();
  }
  void TearDown() override {
    // The pools stop while the capture and trace are still in place; after that the flags, hooks
    // and faults are reset so nothing leaks into the next test.
    mpTerm();
    if (tracing_) {
      traceClose();
      traceTerm();
    }
    memset(traceFlags, 0, sizeof traceFlags);
    nlSeamInstall(nullptr, nullptr);
    logMsgSetSink(nullptr);
    hostFaultClear();
    HostTest::TearDown();
  }
  // Trace output on (to a sink that drops it; the messages are recorded
  // when formatted) with the given flag.
  void traceWith(int flag) {
    // May be called more than once in a test: the trace is opened the first time, and later calls
    // just add a flag.
    if (!tracing_) {
      ASSERT_EQ(traceInit(), 0);
      traceSetConsoleSink(traceSink, nullptr);
      ASSERT_EQ(traceOpenFile("CONSOLE"), 0);
      tracing_ = true;
    }
    traceFlags[flag] = 1;
    // Drops what was recorded during setup, so a test sees messages from this point on.
    clearMsgs();
  }
  static void clearMsgs() {
    std::lock_guard<std::mutex> g(gM);
    gMsgs.clear();
  }
  // The recorded pool messages (21150 to 21163), in order.
  static std::vector<Msg> poolMsgs() {
    std::lock_guard<std::mutex> g(gM);
    std::vector<Msg> out;
    for (const Msg& m : gMsgs)
      if (m.num >= 21150 && m.num <= 21163) out.push_back(m);
    return out;
  }
  static std::vector<Msg> msgs(unsigned num) {
    std::vector<Msg> out;
    // No lock is taken here because poolMsgs takes it, and std::mutex cannot be locked twice by
    // one thread.
    for (const Msg& m : poolMsgs())
      if (m.num == num) out.push_back(m);
    return out;
  }
  // How many error-log lines carry the text.
  static int logged(const std::string& text) {
    std::lock_guard<std::mutex> g(gM);
    // The newline added to the text anchors the match at the line's end, so a search for handle 5
    // does not count a line for handle 512.
    return (int)std::count_if(gLog.begin(), gLog.end(),
                              [&](const std::string& l) { return l.find(text + "\n") != std::string::npos; });
  }
  bool tracing_ = false;
};

// (used, free) of each chunk, front to back.
std::vector<std::pair<int, int>> chainOf(int h) {
  std::vector<std::pair<int, int>> out;
  // The shared marker at the end of a chain is the one chunk without a successor, so it is left
  // out and a pool without chunks gives an empty list.
  for (PoolChunk* c = mpGetChunkList(h); c->next; c = c->next) out.emplace_back(c->used, c->free);
  return out;
}

using Chain = std::vector<std::pair<int, int>>;

unsigned char* payloadOf(PoolChunk* c) { return reinterpret_cast<unsigned char*>(c + 1); }

TEST_F(Pools, ChunkHeaderIsThreeWordsOnSixtyFourBits) {
  EXPECT_EQ(sizeof(PoolChunk), 24u);
  EXPECT_EQ(MEMPOOL_CHUNK_HEADER, 24);
}

TEST_F(Pools, HandlesRunOutAt512AndDestroyedHandlesAreReused) {
  traceWith(TR_MEMORY);
  // The table has 512 entries and entry 0 is held back, which leaves handles 1 to 511, given out
  // in rising order.
  for (int i = 1; i <= 511; ++i) ASSERT_EQ(mpCreate(1), i);
  EXPECT_EQ(msgs(21151).front(), (Msg{21151, {1, 2048}, ""}));
  EXPECT_EQ(mpCreate(1), MEMPOOL_INVALID);
  EXPECT_EQ(msgs(21152).size(), 1u);
  mpDestroy(200);
  EXPECT_EQ(mpCreate(4), 200);
  // The free list works as a stack: 7 is pushed, then 9, so 9 comes off first.
  mpDestroy(7);
  mpDestroy(9);
  EXPECT_EQ(mpCreate(1), 9) << "last destroyed, first reused";
  EXPECT_EQ(mpCreate(1), 7);
  EXPECT_EQ(mpCreate(1), MEMPOOL_INVALID);
}

TEST_F(Pools, IncrementsAndDefaultPayloads) {
  traceWith(TR_MEMORY);
  struct Case {
    int kb, incSize, payload;
  };
  // The payload is the increment less 13, rounded down to a multiple of 4, less 4 per requested
  // kilobyte. For 3 KB: 3072 - 13 = 3059, rounded to 3056, less 12 gives 3044. Requests for 0 and
  // 1 share the 2048-byte increment but differ in that last term.
  const Case cases[] = {{0, 2048, 2032}, {1, 2048, 2028}, {2, 2048, 2024}, {3, 3072, 3044},
                        {4, 4096, 4064}, {64, 65536, 65264}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kb);
    clearMsgs();
    int h = mpCreate(c.kb);
    ASSERT_GT(h, 0);
    EXPECT_EQ(msgs(21151), (std::vector<Msg>{{21151, {h, c.incSize}, ""}}));
    // Creating a pool takes no chunk, so one allocation is needed before there is a payload to
    // see.
    ASSERT_NE(mpAlloc(h, 8), nullptr);
    EXPECT_EQ(chainOf(h), (Chain{{8, c.payload - 8}}));
    mpDestroy(h);
  }
}

TEST_F(Pools, IncrementsOutOfRangeAreRefused) {
  EXPECT_EQ(mpCreate(-1), MEMPOOL_INVALID);
  // INT_MAX / 1024 is 2097151; one more kilobyte makes 2147483648 bytes, just past a signed 32-bit
  // count.
  EXPECT_EQ(mpCreate(INT_MAX / 1024 + 1), MEMPOOL_INVALID);
  EXPECT_EQ(mpCreate(INT_MAX), MEMPOOL_INVALID);
  // This costs no large block, since the heap is not asked for a chunk until the first allocation.
  int h = mpCreate(INT_MAX / 1024);
  EXPECT_EQ(h, 1) << "the largest increment still fits, and no handle was lost";
  mpDestroy(h);
}

TEST_F(Pools, SizesRoundToEightAndResultsStayAligned) {
  struct Case {
    int size, step;
  };
  const Case cases[] = {{1, 8}, {7, 8}, {8, 8}, {9, 16}, {13, 16}, {24, 24}, {25, 32}};
  int h = mpCreate(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto* p = static_cast<unsigned char*>(mpAlloc(h, c.size));
    // A one-byte allocation right behind p shows how far the first one moved the chunk's used
    // count. All the cases together take 168 bytes, so they stay in one chunk and the pointer
    // difference is meaningful.
    auto* q = static_cast<unsigned char*>(mpAlloc(h, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(q - p, c.step);
  }
}

TEST_F(Pools, AllocationLargerThanDefaultGetsChunkOfItsRoundedSize) {
  int h = mpCreate(1);  // default payload 2028
  // 3001 rounds up to 3008, more than the default payload, so the chunk is made exactly that big
  // and is full at once.
  ASSERT_NE(mpAlloc(h, 3001), nullptr);
  EXPECT_EQ(chainOf(h), (Chain{{3008, 0}}));
  // The default payload itself rounds past it.
  ASSERT_NE(mpAlloc(h, 2028), nullptr);
  // The new chunk goes in at the front and stays there, because a chunk moves down only when its
  // successor has strictly more free bytes.
  EXPECT_EQ(chainOf(h), (Chain{{2032, 0}, {3008, 0}}));
  // Neither full chunk can serve 16 bytes, so an ordinary chunk is added: 2028 - 16 = 2012 left.
  ASSERT_NE(mpAlloc(h, 10), nullptr);
  EXPECT_EQ(chainOf(h), (Chain{{16, 2012}, {2032, 0}, {3008, 0}}));
}

TEST_F(Pools, TightestFitAndChainSortedLargestFreeFirst) {
  int h = mpCreate(1);  // default payload 2028
  ASSERT_NE(mpAlloc(h, 2000), nullptr);
  EXPECT_EQ(chainOf(h), (Chain{{2000, 28}}));
  // Kept so that the chunk can still be recognised after a newer one takes the front.
  PoolChunk* a = mpGetChunkList(h);
  // 100 rounds to 104, which the 28 free bytes cannot hold, so a second chunk is opened.
  ASSERT_NE(mpAlloc(h, 100), nullptr);
  EXPECT_EQ(chainOf(h), (Chain{{104, 1924}, {2000, 28}}));
  // Both chunks fit 24: the one with fewer free bytes serves.
  EXPECT_EQ(mpAlloc(h, 24), payloadOf(a) + 2000);
  EXPECT_EQ(chainOf(h), (Chain{{104, 1924}, {2024, 4}}));
  // 1900 rounds to 1904 and fits the front chunk alone, leaving 1924 - 1904 = 20. That is still
  // more than 4, so the order holds.
  ASSERT_NE(mpAlloc(h, 1900), nullptr);
  EXPECT_EQ(chainOf(h), (Chain{{2008, 20}, {2024, 4}}));
  ASSERT_NE(mpAlloc(h, 1000), nullptr);
  EXPECT_EQ(chainOf(h), (Chain{{1000, 1028}, {2008, 20}, {2024, 4}}));
  // The front chunk drops behind the one that now has more free bytes.
  ASSERT_NE(mpAlloc(h, 1016), nullptr);
  EXPECT_EQ(chainOf(h), (Chain{{2008, 20}, {2016, 12}, {2024, 4}}));
  // Tightest fit in the middle; equal free bytes do not move.
  ASSERT_NE(mpAlloc(h, 8), nullptr);
  EXPECT_EQ(chainOf(h), (Chain{{2008, 20}, {2024, 4}, {2024, 4}}));
  // Just the front chunk has 16 bytes free; it drops from 20 to 4, ties with the others and stays
  // where it is.
  ASSERT_NE(mpAlloc(h, 16), nullptr);
  EXPECT_EQ(chainOf(h), (Chain{{2024, 4}, {2024, 4}, {2024, 4}}));

  // A chunk in the middle moves down past a later one.
  int h0 = mpCreate(0);  // default payload 2032
  ASSERT_NE(mpAlloc(h0, 2024), nullptr);
  ASSERT_NE(mpAlloc(h0, 2016), nullptr);
  ASSERT_NE(mpAlloc(h0, 1000), nullptr);
  EXPECT_EQ(chainOf(h0), (Chain{{1000, 1032}, {2016, 16}, {2024, 8}}));
  // The middle chunk has exactly 16 free and is the tightest fit. It ends at 0 and must pass the
  // chunk with 8, which exercises unlinking from a predecessor instead of from the pool's head.
  ASSERT_NE(mpAlloc(h0, 16), nullptr);
  EXPECT_EQ(chainOf(h0), (Chain{{1000, 1032}, {2024, 8}, {2032, 0}}));
}

TEST_F(Pools, RandomAllocationsStayDisjointInsideSortedChunks) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> sizeOf(1, 3000);
  int h = mpCreate(1);
  struct Block {
    unsigned char* p;
    int len;
  };
  std::vector<Block> blocks;
  long long roundedTotal = 0;
  for (int i = 0; i < 1500; ++i) {
    // Every tenth size may reach 3000, beyond the default payload of 2028, so oversized chunks mix
    // with ordinary ones; the other sizes stay within 1 to 200.
    int size = i % 10 == 0 ? sizeOf(rng) : sizeOf(rng) % 200 + 1;
    auto* p = static_cast<unsigned char*>(mpAlloc(h, size));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    // Each block is filled with its index's low byte and read back after all the allocations, so
    // an overlap with a later block shows up as a changed byte.
    memset(p, i & 0xFF, size);
    blocks.push_back({p, size});
    roundedTotal += (size + 7) / 8 * 8;
    // The chain is sorted and the block lies in a chunk's used part.
    bool inside = false;
    int lastFree = INT_MAX;
    // Walks the chain after each allocation, since a sorting slip could be hidden again by later
    // moves.
    for (PoolChunk* c = mpGetChunkList(h); c->next; c = c->next) {
      ASSERT_LE(c->free, lastFree) << "allocation " << i;
      lastFree = c->free;
      if (p >= payloadOf(c) && p + size <= payloadOf(c) + c->used) inside = true;
    }
    ASSERT_TRUE(inside) << "allocation " << i;
  }
  long long used = 0;
  for (auto [u, f] : chainOf(h)) used += u;
  // Used bytes match the rounded requests exactly, so the chunks account for no more and no less
  // than was handed out.
  EXPECT_EQ(used, roundedTotal);
  for (size_t i = 0; i < blocks.size(); ++i)
    for (int k = 0; k < blocks[i].len; ++k)
      ASSERT_EQ(blocks[i].p[k], (unsigned char)(i & 0xFF)) << "block " << i << " overwritten";
}

TEST_F(Pools, StrdupOfEmptyTextIsSharedAndTakesNoPoolMemory) {
  int h = mpCreate(1), h2 = mpCreate(2);
  char* e1 = mpStrdup(h, "");
  ASSERT_NE(e1, nullptr);
  EXPECT_EQ(*e1, '\0');
  EXPECT_EQ(mpStrdup(h, ""), e1);
  EXPECT_EQ(mpStrdup(h2, ""), e1);
  EXPECT_TRUE(chainOf(h).empty());
  EXPECT_EQ(mpGetChunkList(h)->free, 0) << "the empty-chain marker";

  static const char hello[] = "hello";
  char* c = mpStrdup(h, hello);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, hello);
  EXPECT_STREQ(c, "hello");
  // Five characters and the terminator make 6 bytes, rounded to 8.
  EXPECT_EQ(chainOf(h), (Chain{{8, 2020}}));
  EXPECT_STREQ(mpStrdup(h, "exactly8"), "exactly8");
  // Eight characters need 9 bytes with the terminator, which round to 16, so the chunk goes from 8
  // to 24 used.
  EXPECT_EQ(chainOf(h), (Chain{{24, 2004}}));
}

TEST_F(Pools, NonPositiveSizeIsReportedAndKeepsPoolUsable) {
  int h = mpCreate(1);
  for (int size : {0, -5}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(mpAlloc(h, size), nullptr);
  }
  // The message carries the handle and not the size, so both refused calls log the same line.
  // Errors reach the log without any trace flag set.
  EXPECT_EQ(logged("MSG21155 " + std::to_string(h)), 2);
  EXPECT_NE(mpAlloc(h, 8), nullptr) << "the pool did not fail";
}

TEST_F(Pools, OutOfMemoryFailsPoolUntilSomePoolIsDestroyed) {
  traceWith(TR_GENERAL);  // either GENERAL or MEMORY traces the failure
  int h1 = mpCreate(1), h2 = mpCreate(1), h3 = mpCreate(1);
  ASSERT_NE(mpAlloc(h1, 8), nullptr);
  hostFaultSet("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
  // 4000 exceeds the 2020 bytes left in the first chunk, which forces a heap request and so meets
  // the fault.
  EXPECT_EQ(mpAlloc(h1, 4000), nullptr);
  EXPECT_EQ(msgs(21157), (std::vector<Msg>{{21157, {h1, 4000}, ""}}));
  EXPECT_EQ(mpAlloc(h1, 8), nullptr) << "fits the chunk, but the pool failed";
  EXPECT_EQ(mpStrdup(h1, "abc"), nullptr);
  // The copy reports its own failure, while the allocation under it returns early on the failed
  // flag without a second 21157.
  EXPECT_EQ(msgs(21159), (std::vector<Msg>{{21159, {h1}, "abc"}}));
  EXPECT_NE(mpAlloc(h2, 8), nullptr) << "other pools go on";
  // h3 owns no chunks and gives back no chunk memory; the flags are cleared all the same.
  mpDestroy(h3);
  EXPECT_NE(mpAlloc(h1, 8), nullptr) << "any destroy clears every failed flag";
  // The refused calls took nothing, so the chunk holds just the two 8-byte blocks.
  EXPECT_EQ(chainOf(h1), (Chain{{16, 2012}}));
}

TEST_F(Pools, TableAllocationFailureIsReported) {
  // The handle table is allocated by the first mpCreate, so that is the call the fault hits. The
  // table pointer stays null on failure, which lets the next create try again.
  hostFaultSet("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(mpCreate(1), MEMPOOL_INVALID);
  EXPECT_EQ(logged("MSG21150"), 1);
  EXPECT_EQ(mpCreate(1), 1);
}

TEST_F(Pools, OversizedRequestIsRefused) {
  int h = mpCreate(1);
  // Rounding this size up to a multiple of 8 would pass INT_MAX, so the pool fails without asking
  // the heap.
  EXPECT_EQ(mpAlloc(h, INT_MAX), nullptr);
  EXPECT_EQ(mpAlloc(h, INT_MAX - 6), nullptr);
  // Destroying a throwaway pool resets the failed flag that the refusals left on h.
  mpDestroy(mpCreate(1));
  void* p = mpAlloc(h, 8);
  EXPECT_NE(p, nullptr);
}

TEST_F(Pools, DestroyOfBadHandleIsReportedAndIgnored) {
  mpDestroy(1);  // no table yet
  EXPECT_EQ(logged("MSG21153 1"), 1);
  int h = mpCreate(1);
  ASSERT_NE(mpAlloc(h, 8), nullptr);
  // These cover the reserved entry, a negative handle, the first index past the table, one further
  // out, and an entry inside the table that was not created.
  for (int bad : {0, -1, 512, 600, 5}) {
    SCOPED_TRACE(bad);
    mpDestroy(bad);
    EXPECT_EQ(logged("MSG21153 " + std::to_string(bad)), 1);
  }
  EXPECT_EQ(chainOf(h), (Chain{{8, 2020}}));
  mpDestroy(h);
  mpDestroy(h);
  // Handle h is 1, so the count includes the line from the call made before the table existed as
  // well as the second destroy here.
  EXPECT_EQ(logged("MSG21153 " + std::to_string(h)), 2);
}

TEST_F(Pools, DestroyWithMemoryTraceDumpsChunks) {
  int h = mpCreate(1);
  ASSERT_NE(mpAlloc(h, 2000), nullptr);
  ASSERT_NE(mpAlloc(h, 100), nullptr);
  // Tracing starts after the allocations, so the list holds the destroy's messages and nothing
  // earlier.
  traceWith(TR_MEMORY);
  mpDestroy(h);
  // The chunks appear in chain order, most free bytes first. The totals follow from them: 2 * 2028
  // = 4056 payload, 1924 + 28 = 1952 free and 2000 + 104 = 2104 used.
  const std::vector<Msg> want = {
      {21154, {h, 32}, ""},
      {21161, {2048, 45}, ""},
      {21162, {1, 2028, 1924}, ""},
      {21162, {2, 2028, 28}, ""},
      // Heap bytes: payloads plus a 24-byte header per chunk.
      {21163, {4104, 4056, 1952, 2104}, ""},
  };
  EXPECT_EQ(poolMsgs(), want);
}

// Every message of a pool call is printed with the pool unlocked.
TEST_F(Pools, MessagesArePrintedWithThePoolUnlocked) {
  int probe = mpCreate(1);
  // The probe allocates from its own pool, so the layout of the pool under test is not disturbed.
  gProbePool = probe;
  int h = mpCreate(1);
  ASSERT_NE(mpAlloc(h, 100), nullptr);
  traceWith(TR_MEMORY);
  // msg is the first message the call should print. The destroy of h comes last because the
  // earlier cases still allocate from it.
  struct Case {
    const char* name;
    std::function<void()> call;
    unsigned msg;
  } cases[] = {
      {"bad size", [&] { mpAlloc(h, 0); }, 21155},
      {"bad destroy", [] { mpDestroy(400); }, 21153},
      {"allocated", [&] { mpAlloc(h, 8); }, 21158},
      {"created", [] { mpCreate(1); }, 21151},
      {"dump on destroy", [&] { mpDestroy(h); }, 21154},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearMsgs();
    gProbeArmed = true;
    c.call();
    // Disarms in case the call printed nothing, so a later message cannot set off a stale probe.
    gProbeArmed = false;
    std::vector<std::thread> ts;
    int runs, timeouts;
    {
      std::lock_guard<std::mutex> g(gM);
      // The threads are moved out under the lock but joined after it is released, because one
      // still formatting a message needs that mutex to finish.
      ts.swap(gProbeThreads);
      runs = gProbeRuns;
      timeouts = gProbeTimeouts;
      gProbeRuns = gProbeTimeouts = 0;
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(runs, 1) << "the message was formatted";
    EXPECT_EQ(timeouts, 0) << "the pool was locked while printing";
    std::vector<Msg> got = poolMsgs();
    ASSERT_FALSE(got.empty());
    // The call's own message is recorded before its probe starts, so it comes first even if the
    // probe's allocation adds another.
    EXPECT_EQ(got.front().num, c.msg);
  }
}

TEST_F(Pools, NoTraceWithoutMemoryFlag) {
  // GENERAL alone brings out allocation failures; creating, allocating and destroying are traced
  // under MEMORY.
  traceWith(TR_GENERAL);
  int h = mpCreate(1);
  ASSERT_NE(mpAlloc(h, 8), nullptr);
  mpDestroy(h);
  EXPECT_TRUE(poolMsgs().empty());
}

TEST_F(Pools, SegmentWordIsZero) {
  int h = mpCreate(1);
  EXPECT_EQ(mpGetSegment(h), 0);
}

// An engine that kept its pools for a thread still running starts again
// over them: the running pools and their memory stay.
TEST_F(Pools, InitWhileRunningKeepsThePools) {
  int h = mpCreate(1);
  char* text = mpStrdup(h, "still here");
  ASSERT_NE(text, nullptr);
  // The second start returns at once, without clearing the table or creating the mutex again.
  mpInit();
  EXPECT_STREQ(text, "still here");
  EXPECT_NE(mpAlloc(h, 8), nullptr) << "the handle is still live";
  EXPECT_EQ(mpCreate(1), h + 1) << "the table was kept";
}

TEST_F(Pools, InitTermInitAgain) {
  // The second round repeats the same handle numbers, which holds only if mpTerm dropped the old
  // table completely.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int a = mpCreate(1), b = mpCreate(8);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    ASSERT_NE(mpAlloc(a, 5000), nullptr);
    ASSERT_NE(mpStrdup(b, "kept until term"), nullptr);
    hostFaultSet("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1);
    // The first 5000-byte chunk is full, so this needs the heap and fails, leaving the failed flag
    // set when the pools stop.
    EXPECT_EQ(mpAlloc(a, 5000), nullptr);
    mpTerm();  // frees every chunk and the table (the leak check sees it)
    mpInit();
  }
  int h = mpCreate(1);
  EXPECT_EQ(h, 1);
  EXPECT_NE(mpAlloc(h, 8), nullptr) << "no failed flag survives the restart";
}

TEST_F(Pools, SingleThreadedModeNeedsNoMutex) {
  // The fixture has already started the pools in threaded mode, so they must stop before the mode
  // can change.
  mpTerm();
  psThreadInit(0);
  hostFaultSet("CreateMutex", ERROR_NOT_ENOUGH_MEMORY, -1);
  mpInit();
  int h = mpCreate(1);
  EXPECT_EQ(h, 1);
  EXPECT_NE(mpAlloc(h, 8), nullptr);
  mpTerm();
  hostFaultClear();
  // Threaded mode and running pools are restored, because TearDown calls mpTerm and expects a
  // matching start.
  psThreadInit(1);
  mpInit();
}

TEST_F(Pools, ConcurrentPoolsKeepTheirData) {
  constexpr int kThreads = 6;
  std::vector<std::thread> ts;
  // One slot per thread, read after the joins, so no lock is needed: 1 means no pool, 2 a failed
  // allocation, 3 a changed byte.
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t, &bad] {
      int h = mpCreate(1 + t);
      if (h <= 0) {
        bad[t] = 1;
        return;
      }
      std::vector<std::pair<unsigned char*, int>> mine;
      for (int i = 0; i < 800; ++i) {
        // Sizes run from 1 to 300 and differ between threads, so chunks fill at different points
        // while the pools share one lock and handle table.
        int size = (i * 37 + t) % 300 + 1;
        auto* p = static_cast<unsigned char*>(mpAlloc(h, size));
        if (!p) {
          bad[t] = 2;
          break;
        }
        // The fill value, 1 to 6, identifies the thread, so a write from another thread's pool
        // would be noticed.
        memset(p, t + 1, size);
        mine.emplace_back(p, size);
      }
      for (auto [p, n] : mine)
        for (int k = 0; k < n; ++k)
          if (p[k] != t + 1) bad[t] = 3;
      mpDestroy(h);
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad, std::vector<int>(kThreads, 0));
}

// ---- invariants that stop the process ----

class PoolsDeathTest : public Pools {};

TEST_F(PoolsDeathTest, BadHandlesStopTheProcess) {
  // This style runs the death test in a freshly started process instead of a bare fork, which
  // suits a binary whose tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without a table the entry count is 0, so even handle 1 trips the upper bound check.
  EXPECT_DEATH(mpAlloc(1, 8), "invariant failed: handle < PoolEntryCount") << "no table yet";
  int h = mpCreate(1);
  int gone = mpCreate(1);
  mpDestroy(gone);
  struct Case {
    int handle;
    const char* check;
  };
  // The range is checked before the entry is read, so handles outside the table fail on a bound; a
  // destroyed entry and one not yet created both fail on an increment of 0.
  const Case cases[] = {{0, "handle >= 1"},
                        {-4, "handle >= 1"},
                        {512, "handle < PoolEntryCount"},
                        {gone, "poolP->incSize > 0"},
                        {7, "poolP->incSize > 0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    std::string re = std::string("invariant failed: ") + c.check;
    EXPECT_DEATH(mpAlloc(c.handle, 8), re);
    EXPECT_DEATH(mpStrdup(c.handle, "x"), re);
    EXPECT_DEATH(mpGetChunkList(c.handle), re);
    EXPECT_DEATH(mpGetSegment(c.handle), re);
  }
  // The aborts happened in child processes, so this process's pool still works.
  EXPECT_NE(mpAlloc(h, 8), nullptr);
}

}  // namespace
