// Linked list, FIFO queue and hash table.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "fifoq.h"
#include "hashtbl.h"
#include "hostfixture.h"
#include "linklist.h"
#include "mempool.h"
#include "nlseam.h"
#include "orva/host.h"
#include "rc.h"
#include "thrdmgr.h"
#include "trace.h"

namespace {

// Small integers travel as the data pointers of the containers and are never dereferenced. w(0) is
// the null pointer, which the queue refuses.
void* w(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t v(void* p) { return reinterpret_cast<intptr_t>(p); }

long long msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Polls every 2 ms and tests the condition before the time, so one that already holds succeeds at
// once. Tests wait this way for other threads instead of trusting a fixed sleep.
bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
  auto t = std::chrono::steady_clock::now();
  while (!pred()) {
    if (msSince(t) > ms) return false;
    Sleep(2);
  }
  return true;
}

// Brings up the host, then the heap, then the memory pools, and takes them down in the opposite
// order. Tests must destroy their lists, tables and pools before TearDown.
class HeapTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
  }
  void TearDown() override {
    mpTerm();
    bxmemTerm();
    HostTest::TearDown();
  }
};

// ---- LinkedList ----

std::vector<intptr_t> gFreed;
// The list's free callback gets only the data, so the record is global; a test that reads it
// clears it first.
void recordFree(void* data) { gFreed.push_back(v(data)); }
// 0 means a match, as lnkFind expects.
int cmpKey(void* data, void* key) { return v(data) == v(key) ? 0 : 1; }
// Counts its calls through ud, which shows that lnkSort hands the user data on.
int ascending(void* a, void* b, void* ud) {
  ++*static_cast<int*>(ud);
  return v(a) > v(b) ? 1 : (v(a) < v(b) ? -1 : 0);
}
// Orders by the tens digit only, to see which equal keys keep their order.
int byTens(void* a, void* b, void*) { return v(a) / 10 - v(b) / 10; }

// Walks by lnkNext, where a null node asks for the first one. It follows the links alone, so the
// tests check tail and count separately.
std::vector<intptr_t> contents(LinkedList* l) {
  std::vector<intptr_t> out;
  for (LinkedNode* n = lnkNext(l, nullptr); n; n = lnkNext(l, n)) out.push_back(v(lnkGetData(l, n)));
  return out;
}

using LinkedListTest = HeapTest;

TEST_F(LinkedListTest, EndsAndCountFollowAddsAndRemoves) {
  gFreed.clear();
  LinkedList* l = lnkCreate(recordFree);
  ASSERT_NE(l, nullptr);
  // The list carries its functions as members too; both ways of calling must reach the same code.
  EXPECT_EQ(l->lnkAddHead, &lnkAddHead);
  EXPECT_EQ(l->lnkSort, &lnkSort);
  EXPECT_EQ(lnkIsEmpty(l), 1);
  EXPECT_EQ(lnkGetAt(l, 0), nullptr);
  LinkedNode* two = lnkAddTail(l, w(2));
  EXPECT_EQ(lnkGetAt(l, 0), two);
  EXPECT_EQ(lnkGetAt(l, 1), nullptr);
  LinkedNode* one = l->lnkAddHead(l, w(1));
  LinkedNode* three = lnkAddTail(l, w(3));
  EXPECT_EQ(contents(l), (std::vector<intptr_t>{1, 2, 3}));
  EXPECT_EQ(lnkCount(l), 3);
  EXPECT_EQ(l->head, one);
  EXPECT_EQ(l->tail, three);
  EXPECT_EQ(lnkFind(l, w(2), cmpKey), two);
  EXPECT_EQ(lnkFind(l, w(9), cmpKey), nullptr);

  EXPECT_EQ(lnkRemove(l, three), 1);
  EXPECT_EQ(l->tail, two) << "the predecessor of a removed tail is the tail";
  // A node that was never linked is refused with 0, and its data is not freed: 5 does not appear
  // in gFreed below.
  LinkedNode stranger{nullptr, w(5)};
  EXPECT_EQ(lnkRemove(l, &stranger), 0);
  EXPECT_EQ(lnkRemove(l, one), 1);
  EXPECT_EQ(l->head, two);
  EXPECT_EQ(lnkRemove(l, two), 1);
  EXPECT_EQ(l->head, nullptr);
  EXPECT_EQ(l->tail, nullptr);
  // Data is freed at each removal, in the order of the removals and not of the list.
  EXPECT_EQ(gFreed, (std::vector<intptr_t>{3, 1, 2}));
  // Adding to an emptied list works from both ends again.
  lnkAddTail(l, w(8));
  lnkAddHead(l, w(7));
  EXPECT_EQ(contents(l), (std::vector<intptr_t>{7, 8}));
  lnkClear(l);
  EXPECT_EQ(lnkCount(l), 0);
  EXPECT_EQ(l->tail, nullptr);
  // Three removals and the two entries cleared. lnkClear leaves the list usable, and lnkDestroy
  // frees what is added after it.
  EXPECT_EQ(gFreed.size(), 5u);
  lnkAddTail(l, w(4));
  lnkDestroy(l);
  EXPECT_EQ(gFreed.back(), 4);
  lnkDestroy(nullptr);
}

TEST_F(LinkedListTest, NaturalMergeSort) {
  struct Case {
    const char* name;
    std::vector<intptr_t> in;
  };
  // The inputs differ in their ascending runs: one run, runs of a single node, and several of
  // unequal length.
  const Case cases[] = {
      {"one", {5}},
      {"sorted", {1, 2, 3, 4, 5}},
      {"reversed", {9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"runs", {3, 7, 9, 1, 4, 8, 2, 5, 6, 0}},
      {"duplicates", {4, 1, 4, 1, 4, 2, 2}},
      {"long", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<intptr_t> in = c.in;
    // The empty case stands for 500 generated values. 503 is prime and does not divide 7919, so
    // they are all different.
    if (in.empty())
      for (int i = 0; i < 500; ++i) in.push_back((i * 7919) % 503);
    LinkedList* l = lnkCreate(nullptr);
    for (intptr_t x : in) lnkAddTail(l, w(x));
    int calls = 0;
    lnkSort(l, ascending, &calls);
    std::vector<intptr_t> want = in;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(contents(l), want);
    EXPECT_EQ(lnkCount(l), (int)in.size());
    // Sorting relinks the nodes, so the tail must be set anew and must end the chain. Otherwise
    // the tail add below would lose nodes or land in the middle.
    EXPECT_EQ(v(l->tail->data), want.back());
    EXPECT_EQ(l->tail->next, nullptr);
    // A single node needs no comparison, so no call is demanded for it.
    if (in.size() > 1) {
      EXPECT_GT(calls, 0) << "the user data reaches the comparison";
    }
    // After the sort a tail add comes behind the sorted nodes.
    lnkAddTail(l, w(-1));
    // Appended to the expected list without sorting again: -1 belongs at the end because the list
    // does not stay sorted by itself.
    want.push_back(-1);
    EXPECT_EQ(contents(l), want);
    lnkDestroy(l);
  }
  // Only "> 0" moves a node: equal keys stay in their order.
  LinkedList* l = lnkCreate(nullptr);
  // By tens the keys are 2, 1, 2, 1, 2. So 11 must stay before 12, and 21, 22, 23 must keep their
  // order.
  for (intptr_t x : {21, 11, 22, 12, 23}) lnkAddTail(l, w(x));
  lnkSort(l, byTens, nullptr);
  EXPECT_EQ(contents(l), (std::vector<intptr_t>{11, 12, 21, 22, 23}));
  lnkDestroy(l);
}

// ---- FifoQueue ----

class FifoTest : public HeapTest {
 protected:
  void SetUp() override {
    HeapTest::SetUp();
    q_ = fifoQcreate();
    ASSERT_NE(q_, nullptr);
  }
  void TearDown() override {
    // The threads use q_, so they are joined before it goes. A test must therefore leave each
    // spawned thread able to finish, or the join here never returns.
    for (auto& t : threads_) t.join();
    fifoQdestroy(q_);
    HeapTest::TearDown();
  }
  void spawn(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }
  FifoQueue* q_ = nullptr;
  std::vector<std::thread> threads_;
};

TEST_F(FifoTest, OrderHeadPushFlushAndEndToken) {
  EXPECT_EQ(q_->state->limit, FIFOQ_DEFAULT_LIMIT);
  EXPECT_EQ(q_->fifoQinsert, &fifoQinsert);
  EXPECT_EQ(q_->fifoQpostNext, &fifoQpostNext);
  EXPECT_EQ(fifoQpeek(q_), nullptr);
  // A null entry could not be told from an empty slot, so it is refused and does not count.
  EXPECT_EQ(fifoQinsert(q_, nullptr), -1) << "0 marks a free slot";
  EXPECT_EQ(fifoQinsert(q_, w(1)), 0);
  EXPECT_EQ(q_->fifoQinsert(q_, w(2)), 0);
  EXPECT_EQ(fifoQinsert(q_, FIFOQ_END_TOKEN), 0);
  EXPECT_EQ(fifoQpush(q_, w(9), 1), 0);
  // The end token is an entry like the others: it is counted and keeps its place behind 1 and 2,
  // while the pushed 9 goes to the head.
  EXPECT_EQ(fifoQcount(q_), 4);
  EXPECT_EQ(fifoQpeek(q_), w(9));
  void* e = nullptr;
  std::vector<void*> got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(fifoQgetNextWait(q_, &e), 0);
    got.push_back(e);
  }
  EXPECT_EQ(got, (std::vector<void*>{w(9), w(1), w(2)}));
  // fifoQFlushing does not wait. On an empty queue it still answers 0 and hands out null, so
  // callers must look at the entry and not at the return code.
  EXPECT_EQ(fifoQFlushing(q_, &e), 0);
  EXPECT_EQ(e, FIFOQ_END_TOKEN);
  EXPECT_EQ(v(e), 0xDEADBEEF);
  EXPECT_EQ(fifoQFlushing(q_, &e), 0);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(fifoQcount(q_), 0);
}

// The default limit lets 100,001 entries in; the next one waits for a take.
TEST_F(FifoTest, DefaultLimitHoldsOneHundredThousandAndOne) {
  std::atomic<int> inserted{0};
  spawn([&] {
    // One insert more than the 100,001 that fit, so the producer ends up waiting in its last call.
    for (intptr_t i = 1; i <= FIFOQ_DEFAULT_LIMIT + 2; ++i) {
      fifoQinsert(q_, w(i));
      inserted++;
    }
  });
  EXPECT_TRUE(waitFor([&] { return inserted.load() == 100001; }, 60000)) << inserted.load();
  // Gives an insert that should be waiting the time to slip through, so that the next check means
  // something.
  Sleep(150);
  EXPECT_EQ(inserted.load(), 100001) << "the next insert waits";
  EXPECT_EQ(fifoQcount(q_), 100001);
  EXPECT_EQ(q_->state->space->signalled, 0) << "a full queue clears the space flag";
  void* e = nullptr;
  // One take makes room for exactly one insert, which brings the count back to 100,001.
  ASSERT_EQ(fifoQgetNextWait(q_, &e), 0);
  EXPECT_EQ(e, w(1));
  EXPECT_TRUE(waitFor([&] { return inserted.load() == 100002; }));
  EXPECT_EQ(fifoQcount(q_), 100001);
  for (intptr_t i = 2; i <= 100002; ++i) {
    // Each take is followed by a post of space, so a producer still waiting at this point gets
    // woken.
    fifoQFlushing(q_, &e);
    fifoQpostSpace(q_);
    // Stops at the first wrong entry; otherwise one slip could report a hundred thousand failures.
    if (e != w(i)) {
      ADD_FAILURE() << "entry " << i << " was " << v(e);
      break;
    }
  }
  // Whatever happened above, let the producer finish.
  while (inserted.load() < 100002) {
    fifoQFlushing(q_, &e);
    fifoQpostSpace(q_);
    Sleep(1);
  }
}

TEST_F(FifoTest, LimitTwoTakesThreeAndBlocksTheFourth) {
  // The call adds to the limit, so a negative amount lowers it: 100,000 + (2 - 100,000) = 2. An
  // insert waits while the count is above the limit, so counts 0, 1 and 2 let one in and 3 does
  // not.
  ASSERT_EQ(fifoQraiseLimit(q_, 2 - FIFOQ_DEFAULT_LIMIT), 0);
  EXPECT_EQ(q_->state->limit, 2);
  std::atomic<int> inserted{0};
  spawn([&] {
    for (intptr_t i = 1; i <= 4; ++i) {
      fifoQinsert(q_, w(i));
      inserted++;
    }
  });
  EXPECT_TRUE(waitFor([&] { return inserted.load() == 3; }, 5000));
  Sleep(150);
  EXPECT_EQ(inserted.load(), 3) << "the fourth waits";
  EXPECT_EQ(fifoQcount(q_), 3);
  // Raising the limit alone does not wake the producer; a post of space does.
  fifoQraiseLimit(q_, 1);
  Sleep(100);
  EXPECT_EQ(inserted.load(), 3);
  // The woken producer checks again: the limit is now 3, the count of 3 is no longer above it, and
  // the fourth entry goes in.
  fifoQpostSpace(q_);
  EXPECT_TRUE(waitFor([&] { return inserted.load() == 4; }));
  EXPECT_EQ(fifoQcount(q_), 4);
  // Lowering it below the count blocks the next insert until enough go.
  fifoQraiseLimit(q_, -2);
  EXPECT_EQ(q_->state->limit, 1);
  std::atomic<int> done2{0};
  spawn([&] {
    fifoQinsert(q_, w(5));
    done2 = 1;
  });
  void* e = nullptr;
  // The limit is 1 and four entries are queued. Two takes leave 2, still above the limit; the
  // third leaves 1, and the waiting insert brings the count to 2.
  fifoQgetNextWait(q_, &e);
  fifoQgetNextWait(q_, &e);
  Sleep(100);
  EXPECT_EQ(done2.load(), 0) << "slot 2 is still above the limit";
  fifoQgetNextWait(q_, &e);
  EXPECT_TRUE(waitFor([&] { return done2.load() == 1; }));
  EXPECT_EQ(fifoQcount(q_), 2);
}

TEST_F(FifoTest, ConsumerWokenOnAnEmptyQueueKeepsWaiting) {
  std::atomic<intptr_t> got{0};
  spawn([&] {
    void* e = nullptr;
    fifoQgetNextWait(q_, &e);
    got = v(e);
  });
  Sleep(100);
  // Signals the consumer without an entry. It must look at the queue again and go back to waiting.
  fifoQpostNext(q_);
  Sleep(100);
  EXPECT_EQ(got.load(), 0);
  fifoQinsert(q_, w(42));
  // This is the real proof: a consumer that had returned with null would have left 0 in `got` as
  // well, but could never deliver 42.
  EXPECT_TRUE(waitFor([&] { return got.load() == 42; }));
}

TEST_F(FifoTest, WaitSplitHoldsTheConsumersLock) {
  fifoQinsert(q_, w(1));
  fifoQinsert(q_, w(2));
  // The take is split in two: this call waits for an entry and returns with the lock of `next`
  // held, and fifoQgetNext takes the entry and releases it. Each successful wait must be followed
  // by fifoQgetNext or fifoQunlock, or other consumers stay shut out.
  ASSERT_EQ(fifoQgetNextWaitNoTS(q_), 0);
  pkMutex* next = pkCondMutex(q_->state->next);
  std::atomic<int> tryRc{-2};
  // Tried from another thread, because the lock has to keep others out. The start value -2 differs
  // from both results expected here.
  std::thread([&] { tryRc = pkMutexTry(next); }).join();
  EXPECT_EQ(tryRc.load(), RC_LOCK_BUSY);
  void* e = nullptr;
  ASSERT_EQ(fifoQgetNext(q_, &e), 0);
  EXPECT_EQ(e, w(1));
  std::thread([&] {
    tryRc = pkMutexTry(next);
    if (tryRc == 0) pkMutexRelease(next);
  }).join();
  EXPECT_EQ(tryRc.load(), 0) << "fifoQgetNext released it";
  ASSERT_EQ(fifoQgetNextWaitNoTS(q_), 0);
  // Gives the lock back without taking anything; entry 2 is still there for the last take.
  EXPECT_EQ(fifoQunlock(q_), 0);
  std::thread([&] {
    tryRc = pkMutexTry(next);
    if (tryRc == 0) pkMutexRelease(next);
  }).join();
  EXPECT_EQ(tryRc.load(), 0);
  // The last take clears the entry-available flag.
  ASSERT_EQ(fifoQgetNextWaitNoTS(q_), 0);
  fifoQgetNext(q_, &e);
  EXPECT_EQ(e, w(2));
  EXPECT_EQ(q_->state->next->signalled, 0);
}

TEST_F(FifoTest, LockIfAvailableNeverWaitsAndHoldsOnlyWithAnEntry) {
  pkMutex* next = pkCondMutex(q_->state->next);
  // Asks from a fresh thread whether the lock can be had, and returns it at once so that the probe
  // changes nothing.
  auto lockFree = [&] {
    std::atomic<int> tryRc{-2};
    std::thread([&] {
      tryRc = pkMutexTry(next);
      if (tryRc == 0) pkMutexRelease(next);
    }).join();
    return tryRc.load() == 0;
  };
  // Three answers: 1 for an empty queue with the lock left free, 0 for an entry with the lock
  // held, -1 for a null queue. Only after 0 does the caller owe a fifoQgetNext or fifoQunlock.
  EXPECT_EQ(fifoQlockIfAvailable(q_), 1);
  EXPECT_TRUE(lockFree()) << "an empty queue leaves the lock free";
  fifoQinsert(q_, w(7));
  ASSERT_EQ(fifoQlockIfAvailable(q_), 0);
  EXPECT_FALSE(lockFree());
  void* e = nullptr;
  ASSERT_EQ(fifoQgetNext(q_, &e), 0);
  EXPECT_EQ(e, w(7));
  EXPECT_TRUE(lockFree());
  EXPECT_EQ(fifoQlockIfAvailable(nullptr), -1);
}

// Consumers' waits add to the balance, producers' waits subtract.
TEST_F(FifoTest, WaitBalanceSigns) {
  EXPECT_EQ(fifoQgetWaitTime(q_), 0);
  spawn([&] {
    void* e = nullptr;
    fifoQgetNextWait(q_, &e);
  });
  Sleep(300);
  fifoQinsert(q_, w(1));
  // Joined before the balance is read, so the consumer's wait is fully booked. The thread is then
  // dropped from the list, since TearDown must not join it twice.
  threads_.back().join();
  threads_.pop_back();
  int32_t afterConsumer = fifoQgetWaitTime(q_);
  // The sleep is 300 ms; 50 ms are allowed for the thread to start. The upper bound would show a
  // balance kept in a finer unit.
  EXPECT_GE(afterConsumer, 250);
  EXPECT_LT(afterConsumer, 5000);

  fifoQraiseLimit(q_, -FIFOQ_DEFAULT_LIMIT);  // limit 0: one entry fits
  fifoQinsert(q_, w(2));
  spawn([&] { fifoQinsert(q_, w(3)); });
  Sleep(300);
  void* e = nullptr;
  fifoQgetNextWait(q_, &e);
  threads_.back().join();
  threads_.pop_back();
  int32_t afterProducer = fifoQgetWaitTime(q_);
  // The producer also waited about 300 ms, and its time is taken off the same balance.
  EXPECT_LE(afterProducer, afterConsumer - 250);
  // fifoQaddWaitTime answers with the new balance, so adding the negated value gives 0.
  EXPECT_EQ(fifoQaddWaitTime(q_, -afterProducer), 0);
  EXPECT_EQ(fifoQgetWaitTime(q_), 0);
}

// Many producers and consumers through a small queue: every entry arrives
// exactly once and every consumer sees its end token.
TEST_F(FifoTest, ManyProducersAndConsumers) {
  constexpr int kProducers = 6, kConsumers = 5, kEach = 3000;
  // At most eight entries fit, so 18,000 of them force producers and consumers to wait on each
  // other again and again.
  fifoQraiseLimit(q_, 7 - FIFOQ_DEFAULT_LIMIT);
  std::vector<std::vector<intptr_t>> got(kConsumers);
  std::atomic<int> consumersDone{0};
  for (int c = 0; c < kConsumers; ++c)
    spawn([&, c] {
      for (;;) {
        void* e = nullptr;
        if (fifoQgetNextWait(q_, &e) != 0) break;
        // A consumer leaves after one token and does not put it back, so there must be one token
        // for each.
        if (e == FIFOQ_END_TOKEN) break;
        // Only consumer c writes got[c], so no lock is needed. The main thread reads it after
        // consumersDone has reached the full count.
        got[c].push_back(v(e));
      }
      consumersDone++;
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      // The producer can be read back as value / 100000: producer 2 starts with 200001. The + 1
      // keeps producer 0 from inserting null, which the queue refuses.
      for (int i = 0; i < kEach; ++i) fifoQinsert(q_, w((intptr_t)p * 100000 + i + 1));
    });
  for (auto& t : producers) t.join();
  // Inserted after the producers are joined, so the tokens lie behind every real entry and no
  // consumer leaves too early.
  for (int c = 0; c < kConsumers; ++c) fifoQinsert(q_, FIFOQ_END_TOKEN);
  ASSERT_TRUE(waitFor([&] { return consumersDone.load() == kConsumers; }, 30000));
  std::vector<intptr_t> all;
  for (auto& g : got) {
    // Entries of one producer reach one consumer in the order made.
    std::map<intptr_t, intptr_t> lastOf;
    for (intptr_t x : g) {
      intptr_t p = x / 100000;
      // Entries of different producers may mix freely; only those of the same producer are
      // compared.
      if (lastOf.count(p)) {
        EXPECT_LT(lastOf[p], x);
      }
      lastOf[p] = x;
    }
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), (size_t)kProducers * kEach);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no entry twice";
  EXPECT_EQ(fifoQcount(q_), 0);
}

// Making a queue is no error: nothing reaches the error log.
std::string gErrLog;
TEST_F(FifoTest, CreatingAQueueLogsNothing) {
  gErrLog.clear();
  // The lambda captures nothing and writes to the global gErrLog. It stays installed over both
  // creation and destruction.
  logMsgSetSink([](const char* text) {
    gErrLog += text;
    return 0;
  });
  FifoQueue* q = fifoQcreate();
  ASSERT_NE(q, nullptr);
  fifoQdestroy(q);
  logMsgSetSink(nullptr);
  EXPECT_EQ(gErrLog, "");
}

TEST_F(FifoTest, CreateFailuresLeaveNothing) {
  FifoQueue* q = nullptr;
  const char* calls[] = {"CreateMutex", "CreateEvent"};
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    // Makes the named host call fail, so that each kind of object the queue needs is refused once.
    // Creation must then answer null, not a half-built queue.
    hostFaultSet(call, ERROR_NOT_ENOUGH_MEMORY, 1);
    q = fifoQcreate();
    EXPECT_EQ(q, nullptr);
    hostFaultClear();
  }
  // With the failures switched off, creation must work again.
  q = fifoQcreate();
  ASSERT_NE(q, nullptr);
  fifoQdestroy(q);
}

class FifoTraceTest : public FifoTest {
 protected:
  void SetUp() override {
    FifoTest::SetUp();
    ASSERT_EQ(traceInit(), 0);
    path_ = hostLinuxPath("C:\\trace.out");
    ASSERT_EQ(traceOpenFile("C:\\trace.out"), 0);
    // Without prefix and timestamp the lines depend only on the queue's address and the entry, so
    // they can be matched whole.
    ASSERT_EQ(traceSetFlags("INCR -PREFIX -TIMESTAMP"), 0);
  }
  void TearDown() override {
    traceSetFlags("-INCR");
    traceClose();
    traceTerm();
    FifoTest::TearDown();
  }
  std::string path_;
};

TEST_F(FifoTraceTest, TracesUnderIncr) {
  // The queue and the entries are printed with every bit of the pointer;
  // the entry's upper half would be lost in a 32-bit word.
  char qx[32];
  std::snprintf(qx, sizeof qx, "%lx", (unsigned long)reinterpret_cast<uintptr_t>(q_));
  void* wide = reinterpret_cast<void*>((uintptr_t)0x12345678DEADBEEFull);
  fifoQinsert(q_, wide);
  void* e = nullptr;
  fifoQgetNextWait(q_, &e);
  EXPECT_EQ(e, wide);
  // Closed before reading, so that the file is complete. The TearDown closes it once more.
  traceClose();
  std::string t = orva::test::readFile(path_);
  // Each line names the function and then the queue's address in hex. The lines are searched one
  // by one, so their order is not checked.
  std::string q = std::string("(") + qx + "): ";
  for (std::string line : {"fifoQinsert" + q + "Posting that next object available.\n",
                           "fifoQinsert" + q + "Queue insert of entry 12345678deadbeef, return rc of 0\n",
                           "fifoQgetNextWaitNoTS" + q + "Next object is available.\n",
                           "fifoQgetNext" + q + "Retrieved entry 12345678deadbeef, but next entry is NULL.\n",
                           "fifoQgetNext" + q + "Returning entry 12345678deadbeef, rc 0.\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line << "in:\n" << t;
}

// ---- HashTable ----

using HashTableTest = HeapTest;

TEST_F(HashTableTest, BucketIsTheSignedByteSum) {
  // Asking for 0 buckets gives the default number, 499.
  HashTable* t = htCreate(0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->bucketCount, HT_DEFAULT_BUCKETS);
  EXPECT_EQ(htBucketOf(t, ""), 0u);
  EXPECT_EQ(htBucketOf(t, "a"), 97u);
  EXPECT_EQ(htBucketOf(t, "ab"), (97u + 98u) % 499u);
  // 0xE9 counts as -23: 'a' + 0xE9 = 74.
  EXPECT_EQ(htBucketOf(t, "a\xE9"), 74u);
  // A lone high byte: 2^32 - 23 modulo 499.
  EXPECT_EQ(htBucketOf(t, "\xE9"), (uint32_t)(4294967296ull - 23) % 499u);
  htDestroy(t);
  HashTable* small = htCreate(7);
  EXPECT_EQ(small->bucketCount, 7);
  // 195 % 7 is 6; with the default of 499 buckets the same sum stays 195.
  EXPECT_EQ(htBucketOf(small, "ab"), 195u % 7u);
  htDestroy(small);
}

TEST_F(HashTableTest, CollisionsChainAndCopiesLiveInTheCallersPool) {
  HashTable* t = htCreate(0);
  int pool = mpCreate(4);
  ASSERT_NE(pool, MEMPOOL_INVALID);
  int added = -1;
  char key[] = "ab";
  char* ab = htFindOrAdd(t, pool, key, &added);
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(added, 1);
  EXPECT_NE(ab, key) << "a copy";
  EXPECT_STREQ(ab, "ab");
  char* ba = htFindOrAdd(t, pool, "ba", &added);
  EXPECT_EQ(added, 1);
  EXPECT_NE(ba, ab);
  uint32_t b = htBucketOf(t, "ab");
  // The sum ignores the order of the bytes, so "ab" and "ba" both give 195 and must share a chain.
  EXPECT_EQ(htBucketOf(t, "ba"), b) << "same bucket";
  // The first text sits in the bucket itself, later ones in nodes linked behind it in the order
  // they were added.
  EXPECT_EQ(t->buckets[b].text, ab);
  ASSERT_NE(t->buckets[b].next, nullptr);
  EXPECT_EQ(t->buckets[b].next->text, ba);
  EXPECT_EQ(t->collisions, 1u) << "ab was passed on the way to add ba";
  key[0] = 'x';  // the caller's text may change; the table keeps its copy
  EXPECT_EQ(htFindOrAdd(t, pool, "ab", &added), ab);
  EXPECT_EQ(added, 0);
  EXPECT_EQ(htFindOrAdd(t, pool, "ba", &added), ba);
  EXPECT_EQ(added, 0);
  // Each entry passed over counts as a collision: adding "ba" passed "ab" once and finding it
  // again passed it a second time. Finding "ab" passes nothing.
  EXPECT_EQ(t->collisions, 2u);
  EXPECT_EQ(t->lookups, 4u);
  // A three-byte text with the same byte sum as "ab" is another entry.
  char c3[] = {'a', 'a', 1, 0};
  EXPECT_EQ(htBucketOf(t, c3), b);
  char* three = htFindOrAdd(t, pool, c3, &added);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(t->buckets[b].next->next->text, three);
  // The table goes first and the pool last: the texts belong to the pool and are read in between.
  htDestroy(t);
  // The texts stay valid in the caller's pool after the table is gone.
  EXPECT_STREQ(ab, "ab");
  EXPECT_STREQ(ba, "ba");
  mpDestroy(pool);
}

// Message texts for the statistics by number, so that the trace output can be predicted.
std::map<unsigned, std::string> gFormats = {
    {21650, "buckets %d lookups %d collisions %d\n"},
    {21651, "bucket %d chain %d\n"},
    {21652, "empty %d longer than %d: %d\n"}};
int testFormat(char* buf, int size, unsigned num, va_list ap) {
  auto it = gFormats.find(num);
  if (it == gFormats.end()) return 0;
  // vsnprintf tells the length the whole text would have had. A text that was cut is reported as
  // size - 1, the characters really in the buffer.
  int n = vsnprintf(buf, size, it->second.c_str(), ap);
  return n < size ? n : size - 1;
}

TEST_F(HashTableTest, DestroyTracesStatisticsUnderMemory) {
  nlSeamInstall(testFormat, nullptr);
  ASSERT_EQ(traceInit(), 0);
  std::string path = hostLinuxPath("C:\\trace.out");
  ASSERT_EQ(traceOpenFile("C:\\trace.out"), 0);
  HashTable* t = htCreate(3);
  int pool = mpCreate(1);
  std::vector<std::string> inBucket1;
  // Collects seven one-letter texts of bucket 1 of 3. 'A' is 65 and falls in bucket 2, 'C' is 67
  // and is the first to fit, then every third letter.
  for (char c = 'A'; inBucket1.size() < 7; ++c)
    if (htBucketOf(t, std::string(1, c).c_str()) == 1) inBucket1.push_back(std::string(1, c));
  int added;
  for (auto& s : inBucket1) htFindOrAdd(t, pool, s.c_str(), &added);
  // The eighth lookup finds the first entry at once and adds no collision. The seven adds passed 0
  // + 1 + ... + 6 = 21 entries.
  htFindOrAdd(t, pool, inBucket1[0].c_str(), &added);
  // Switched on only now, so the trace holds the lines of htDestroy and not those of the calls
  // before it.
  ASSERT_EQ(traceSetFlags("MEMORY -PREFIX -TIMESTAMP"), 0);
  htDestroy(t);
  traceSetFlags("-MEMORY");
  traceClose();
  std::string out = orva::test::readFile(path);
  EXPECT_NE(out.find("buckets 3 lookups 8 collisions 21\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bucket 0 chain 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bucket 1 chain 7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bucket 2 chain 0\n"), std::string::npos) << out;
  // Buckets 0 and 2 are empty, and only bucket 1 with its chain of seven is longer than 5.
  EXPECT_NE(out.find("empty 2 longer than 5: 1\n"), std::string::npos) << out;
  traceTerm();
  nlSeamInstall(nullptr, nullptr);
  mpDestroy(pool);
}

}  // namespace
