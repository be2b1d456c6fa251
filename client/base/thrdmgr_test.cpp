// Thread manager, slot list and anchor.
#include "thrdmgr.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "anchor.h"
#include "bxmem.h"
#include "errlog.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "rc.h"
#include "trace.h"

namespace {

// Held for each access to gLog, since managed threads can log while the test thread counts or
// prints the lines.
std::mutex gLogM;
std::vector<std::string> gLog;
// Installed as the log sink in SetUp. It stores a copy, so a line stays readable after the
// caller's buffer is gone.
int captureLog(const char* text) {
  std::lock_guard<std::mutex> g(gLogM);
  gLog.emplace_back(text);
  return 0;
}
// Compares just the end of each line, so whatever the logger puts in front of a message does not
// matter. The size test must come first: for a line shorter than tail the unsigned subtraction
// would wrap to a huge offset.
int loggedEnding(const std::string& tail) {
  std::lock_guard<std::mutex> g(gLogM);
  int n = 0;
  for (auto& s : gLog)
    if (s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0) ++n;
  return n;
}

// Polls pred on the calling thread, with 2 ms between checks, and returns false once ms have
// passed. Anything pred reads may be changing on other threads meanwhile.
bool waitFor(const std::function<bool()>& pred, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    // The deadline is looked at after a failed check, so a condition that already holds succeeds
    // even with ms = 0.
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(2);
  }
  return true;
}

// A manual-reset event the test threads block on (a wait in the layer, so a
// terminated thread ends there).
struct Gate {
  // Manual reset and closed at first: once opened it stays open, so a later wait returns at once
  // and one open() lets through all the waiters, such as the 39 workers of FortyThreadsInAll.
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Gate() { CloseHandle(h); }
  void open() { SetEvent(h); }
  void wait() { WaitForSingleObject(h, INFINITE); }
};

// A test thread's body; `ended` counts bodies whose stack is gone (a normal
// return and termination alike).
struct Job {
  std::function<unsigned()> body;
  // May stay null; EndMark then counts nothing.
  std::atomic<int>* ended = nullptr;
};
// Counts in its destructor, so the count goes up however the enclosing frame is left.
struct EndMark {
  std::atomic<int>* n;
  ~EndMark() {
    if (n) n->fetch_add(1);
  }
};
// Start routine of the test threads. p is borrowed, so the Job has to outlive the thread. The mark
// lives in this frame and counts after body has returned but before the manager releases the
// thread's record, so a full count alone does not mean that the manager is finished with the
// thread.
unsigned runJob(void* p) {
  auto* j = static_cast<Job*>(p);
  EndMark mark{j->ended};
  return j->body();
}

// Null for a free slot, an index outside the list and a claimed slot alike. SLOT_CLAIMED is the
// word -1 and must never be dereferenced as a record. The list's mutex covers the fetch, not what
// the caller does with the record afterwards.
ThreadRecord* recordAt(ThreadManager* m, int i) {
  void* v = slotListGet(&m->registry, i);
  return v == SLOT_CLAIMED ? nullptr : static_cast<ThreadRecord*>(v);
}

// Gives each test a fresh manager with the test thread registered as main, and takes it down in a
// fixed order. Tests start threads through start() and block them on gates; quiesce() compares
// started_ with ended_ to learn when they have gone.
class ThreadMgrTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    {
      std::lock_guard<std::mutex> g(gLogM);
      gLog.clear();
    }
    logMsgSetSink(&captureLog);
    // The heap comes up before the manager and goes down after it, as slot arrays and key data are
    // allocated from it.
    ASSERT_EQ(bxmemInit(), 0);
    // With the default pause each create could hold the test for 2000 ms; ten creates now cost
    // about 50 ms instead of 20 s.
    thrdSetCreateDelay(5);
    for (auto& f : table_) f = nullptr;
    // One program entry is set and the others are null, so the first test can see both kinds left
    // as they were.
    table_[5] = &programCleanUp;
    m_ = new_ThreadManager(table_);
    ASSERT_NE(m_, nullptr);
  }
  void TearDown() override {
    // A test that deletes the manager itself sets m_ to null, which skips this whole shut-down.
    if (m_) {
      // As the engine's shut-down does it.
      thrdTerminateOthers(m_);
      // The threads must be out of the manager before the key clean-ups and the delete take away
      // what they use.
      quiesce();
      // Runs while the manager still exists: the records of terminated threads are released by
      // this clean-up, and their exit callbacks run here.
      tsdCallCleanUps();
      tsdFinalClean();
      delete_ThreadManager(m_);
    }
    // The pause and the log sink belong to the process, not to one manager, so they would carry
    // over into later tests.
    thrdSetCreateDelay(THRD_CREATE_DELAY_MS);
    bxmemTerm();
    logMsgSetSink(nullptr);
    HostTest::TearDown();
  }
  // Only its address matters: a non-null entry that can be recognised in the table.
  static void programCleanUp(void*) {}

  // The registry, the TSD key-0 values and the error log, for failures.
  std::string describe() {
    // Lists the records twice, by registry slot and by TSD slot. The two numberings are
    // independent, and a name that appears in one list alone shows how far a thread got in
    // leaving.
    std::string s = "live " + std::to_string(m_->liveCount) + " registry:";
    for (int i = 0; i < m_->registry.count; ++i) {
      ThreadRecord* r = recordAt(m_, i);
      if (r) s += " " + std::to_string(i) + "=" + r->name + (r->finished ? "(ended)" : "");
    }
    s += " tsd:";
    for (int i = 0; i < TSD_MAX_THREADS; ++i) {
      auto* r = static_cast<ThreadRecord*>(thrdGetSpecificOf(m_, THRD_KEY_RECORD, i));
      if (r) s += " " + std::to_string(i) + "=" + r->name;
    }
    std::lock_guard<std::mutex> g(gLogM);
    for (auto& l : gLog) s += "\nlog: " + l;
    return s;
  }

  // Every started thread has left: its stack is gone and, unless it was
  // ended from outside, its record was released.
  void quiesce() {
    // Two conditions, because the body's end is counted before the manager has finished with the
    // thread; a record whose handle is still set belongs to a thread not yet closed. Slot 0 is
    // main and is skipped. The result is ignored, so a stuck thread delays the shut-down by 5 s
    // instead of hanging it.
    waitFor([&] {
      // Less-than rather than not-equal: a short body can end during its creator's pause, before
      // start() has counted it.
      if (ended_.load() < started_) return false;
      for (int i = 1; i < m_->registry.count; ++i) {
        ThreadRecord* r = recordAt(m_, i);
        if (r && r->handle) return false;
      }
      return true;
    }, 5000);
    // A margin for the last steps a thread may still take after both conditions hold.
    Sleep(20);
  }

  // Starts body on a managed thread; the job lives as long as the test.
  int start(const char* name, std::function<unsigned()> body) {
    // Each job has its own allocation, because the thread keeps the raw pointer while later calls
    // may make the vector move its elements.
    jobs_.push_back(std::make_unique<Job>());
    jobs_.back()->body = std::move(body);
    jobs_.back()->ended = &ended_;
    int rc = thrdCreate(m_, runJob, jobs_.back().get(), nullptr, name);
    // A refused create runs no body; counting it would make quiesce() wait its full 5 s for an end
    // that never comes.
    if (rc == 0) ++started_;
    return rc;
  }

  // Gates outlive every test thread: a thread may still be inside SetEvent
  // when the waiter goes on.
  Gate& gate() {
    // Allocated one by one, so the returned reference stays valid when the vector grows.
    gates_.push_back(std::make_unique<Gate>());
    return *gates_.back();
  }

  // Declared before jobs_ and therefore destroyed after it, since members go in reverse order.
  std::vector<std::unique_ptr<Gate>> gates_;
  tsdCleanUpFn table_[THRD_KEY_COUNT];
  ThreadManager* m_ = nullptr;
  std::vector<std::unique_ptr<Job>> jobs_;
  // Atomic because the test threads raise it themselves while the test thread polls it.
  std::atomic<int> ended_{0};
  int started_ = 0;
};

TEST_F(ThreadMgrTest, RegistersMainAndFillsTheCleanUpTable) {
  EXPECT_STREQ(thrdGetName(m_), "main");
  EXPECT_EQ(thrdGetIndex(m_), 0);
  EXPECT_EQ(m_->liveCount, 1);
  ThreadRecord* me = recordAt(m_, 0);
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->threadId, GetCurrentThreadId());
  // Main has no creator, hence -1; its direct children carry 0, main's slot.
  EXPECT_EQ(me->parentIndex, -1);
  EXPECT_EQ(me->detached, 1);
  EXPECT_EQ(thrdGetSpecific(m_, THRD_KEY_RECORD), me);
  // Entries 0..2 are the manager's, the program's stay as given.
  EXPECT_NE(table_[0], nullptr);
  EXPECT_NE(table_[1], nullptr);
  EXPECT_NE(table_[2], nullptr);
  EXPECT_EQ(table_[5], &programCleanUp);
  EXPECT_EQ(table_[3], nullptr);
  // Operation table in slot order.
  EXPECT_EQ(m_->thrdCreate, &thrdCreate);
  EXPECT_EQ(m_->thrdTerminateOthers, &thrdTerminateOthers);
  EXPECT_EQ(m_->thrdSetInfo, &thrdSetInfo);
  EXPECT_EQ(thrdHasChildren(m_), 0);
  EXPECT_EQ(thrdGetCreateDelay(), 5);
}

TEST_F(ThreadMgrTest, UnregisteredThreadIsUnknown) {
  std::string name;
  int index = 0;
  // The start values of index and data differ from the expected -1 and null, so a call that left
  // them alone would be noticed.
  void* data = &index;
  // A plain std::thread bypasses thrdCreate and so has no record under key 0; the getters must
  // answer without one.
  std::thread t([&] {
    name = thrdGetName(m_);
    index = thrdGetIndex(m_);
    data = thrdGetUserData(m_);
  });
  t.join();
  EXPECT_EQ(name, "unknown");
  EXPECT_EQ(index, -1);
  EXPECT_EQ(data, nullptr);
}

TEST_F(ThreadMgrTest, ChildGetsNameIndexParentAndUserData) {
  struct Seen {
    std::string name;
    int index = -2;
    int parent = -2;
    void* user = nullptr;
  } seen;
  Gate& done = gate();
  // Eight characters over THRD_NAME_MAX: the record keeps the first 32,
  // "abcdefghijklmnopqrstuvwxyz012345", plus the terminator.
  const char* forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  ASSERT_EQ(std::strlen(forty), 40u);
  ASSERT_EQ(start(forty, [&] {
              seen.name = thrdGetName(m_);
              seen.index = thrdGetIndex(m_);
              seen.parent = static_cast<ThreadRecord*>(thrdGetSpecific(m_, THRD_KEY_RECORD))->parentIndex;
              thrdSetUserData(m_, &seen);
              seen.user = thrdGetUserData(m_);
              done.open();
              return 7u;
            }),
            0);
  // The child writes all of seen before it opens the gate, so the reads below come after its
  // writes.
  done.wait();
  EXPECT_EQ(seen.name, std::string(forty, 32));
  EXPECT_EQ(seen.index, 1);
  EXPECT_EQ(seen.parent, 0);
  EXPECT_EQ(seen.user, &seen);
  // Its exit gives the slot back and lowers the live count.
  EXPECT_TRUE(waitFor([&] { return m_->liveCount == 1 && recordAt(m_, 1) == nullptr; }));
  EXPECT_EQ(m_->finishedCount, 1);
}

TEST_F(ThreadMgrTest, CreatorPausesAfterEachCreate) {
  // Checks the default itself, as the fixture has replaced the active value with 5.
  EXPECT_EQ(THRD_CREATE_DELAY_MS, 2000);
  thrdSetCreateDelay(300);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(start("pause", [] { return 0u; }), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The body ends at once without calling thrdStarted, yet the pause runs on. The 10 ms below 300
  // allow for timer granularity.
  EXPECT_GE(ms, 290);
}

// A thread that says it has started ends its creator's pause there; one
// that ends without saying so leaves the pause its full length.
TEST_F(ThreadMgrTest, StartedThreadEndsItsCreatorsPause) {
  // Far above the 4000 ms limit checked below, so a pause that was not cut short cannot pass on a
  // slow machine.
  thrdSetCreateDelay(8000);
  Gate& release = gate();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(start("quick", [&] {
              thrdStarted(m_);
              thrdStarted(m_);  // a second call finds no pause
              // Keeps the thread alive, so the pause can only have been ended by thrdStarted and
              // not by the thread's exit.
              release.wait();
              return 0u;
            }),
            0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 4000);
  release.open();

  thrdSetCreateDelay(400);
  t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(start("silent", [] { return 0u; }), 0);
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 390);
  // From a thread nobody waits for, and from one the manager never made.
  thrdStarted(m_);
  std::thread([this] { thrdStarted(m_); }).join();
}

// Main and 39 more make 40: the next create is refused until one ends.
TEST_F(ThreadMgrTest, FortyThreadsInAll) {
  thrdSetCreateDelay(0);
  Gate& release = gate();
  std::atomic<int> running{0};
  for (int i = 1; i < THRD_MAX_THREADS; ++i) {
    // This string dies with each pass of the loop while the thread runs on; the name has to live
    // in the record's own array.
    std::string name = "worker " + std::to_string(i);
    ASSERT_EQ(start(name.c_str(), [&] {
                running++;
                release.wait();
                return 0u;
              }),
              0)
        << i;
  }
  // Wait for the bodies as well as the creates, so the 40 threads counted next are truly running
  // at the same time.
  ASSERT_TRUE(waitFor([&] { return running.load() == THRD_MAX_THREADS - 1; }));
  EXPECT_EQ(m_->liveCount, THRD_MAX_THREADS);
  EXPECT_EQ(start("one too many", [] { return 0u; }), -1);
  EXPECT_EQ(loggedEnding("Maximum number of threads exceeded.\n"), 1);
  // The refused create must not leave its attempt in the count: 40 before, 40 after.
  EXPECT_EQ(m_->liveCount, THRD_MAX_THREADS);

  release.open();
  ASSERT_TRUE(waitFor([&] { return m_->liveCount == 1; })) << describe();
  std::atomic<int> ran{0};
  EXPECT_EQ(start("after", [&] {
              ran = 1;
              return 0u;
            }),
            0);
  EXPECT_TRUE(waitFor([&] { return ran.load() == 1; }));
}

TEST_F(ThreadMgrTest, ChildSeesParentsKeyOneUntilItSetsItsOwn) {
  // Only the addresses serve as option values. Static storage keeps them valid in TearDown, which
  // runs the key clean-ups after this function's locals are gone.
  static int mainOpts, childOpts;
  ASSERT_EQ(thrdSetSpecific(m_, &mainOpts, THRD_KEY_OPTIONS), 0);
  void* before = nullptr;
  void* after = nullptr;
  void* grandchild = nullptr;
  Gate& done = gate();
  Gate& inner = gate();
  Job grand{[&] {
              grandchild = thrdGetSpecific(m_, THRD_KEY_OPTIONS);
              inner.open();
              return 0u;
            },
            &ended_};
  ASSERT_EQ(start("child", [&] {
              before = thrdGetSpecific(m_, THRD_KEY_OPTIONS);
              thrdSetSpecific(m_, &childOpts, THRD_KEY_OPTIONS);
              after = thrdGetSpecific(m_, THRD_KEY_OPTIONS);
              if (thrdCreate(m_, runJob, &grand, nullptr, "grandchild") == 0) ++started_;
              // The child has to stay until the grandchild has looked: once it ended, the
              // grandchild would move to main and could find mainOpts instead.
              inner.wait();
              done.open();
              return 0u;
            }),
            0);
  done.wait();
  EXPECT_EQ(before, &mainOpts);
  EXPECT_EQ(after, &childOpts);
  EXPECT_EQ(grandchild, &childOpts);
  // The child's set changed the child's own entry; the value it had inherited is untouched in
  // main.
  EXPECT_EQ(thrdGetSpecific(m_, THRD_KEY_OPTIONS), &mainOpts);
}

// main -> middle -> leaf; when middle ends, leaf's parent is main.
TEST_F(ThreadMgrTest, ChildrenOfAnEndedThreadGoToItsParent) {
  static int mainOpts, middleOpts;
  thrdSetSpecific(m_, &mainOpts, THRD_KEY_OPTIONS);
  // The gates force one order: leaf looks up key 1 under middle, middle ends, leaf looks again
  // under main, and only then may leaf end.
  Gate& middleMayEnd = gate();
  Gate& leafMayAsk = gate();
  Gate& leafAsked = gate();
  Gate& leafMayEnd = gate();
  Gate& middleHasChild = gate();
  Gate& leafReady = gate();
  std::atomic<int> middleChildren{-1}, middleIndex{-1};
  void* leafSawFirst = nullptr;
  void* leafSawLater = nullptr;
  int leafParentLater = -2;
  Job leaf{[&] {
             leafSawFirst = thrdGetSpecific(m_, THRD_KEY_OPTIONS);
             leafReady.open();
             leafMayAsk.wait();
             leafSawLater = thrdGetSpecific(m_, THRD_KEY_OPTIONS);
             leafParentLater = static_cast<ThreadRecord*>(thrdGetSpecific(m_, THRD_KEY_RECORD))->parentIndex;
             leafAsked.open();
             leafMayEnd.wait();
             return 0u;
           },
           &ended_};
  ASSERT_EQ(start("middle", [&] {
              thrdSetSpecific(m_, &middleOpts, THRD_KEY_OPTIONS);
              middleIndex = thrdGetIndex(m_);
              if (thrdCreate(m_, runJob, &leaf, nullptr, "leaf") == 0) ++started_;
              middleChildren = thrdHasChildren(m_);
              middleHasChild.open();
              middleMayEnd.wait();
              return 0u;
            }),
            0);
  middleHasChild.wait();
  leafReady.wait();
  EXPECT_EQ(middleChildren.load(), 1);
  EXPECT_EQ(leafSawFirst, &middleOpts);
  // Main's answer is 1 here because of middle, and still 1 below because of leaf.
  EXPECT_EQ(thrdHasChildren(m_), 1);

  middleMayEnd.open();
  // Leaf may ask only after middle's slot is empty; any earlier it could still find middle as its
  // parent.
  ASSERT_TRUE(waitFor([&] { return recordAt(m_, middleIndex) == nullptr; }));
  leafMayAsk.open();
  leafAsked.wait();
  EXPECT_EQ(leafParentLater, 0);
  // The lookup follows the parent of the moment, not a copy taken at creation: leaf has no value
  // of its own and moved from middleOpts to mainOpts.
  EXPECT_EQ(leafSawLater, &mainOpts);
  EXPECT_EQ(thrdHasChildren(m_), 1) << "the leaf is main's child now";
  leafMayEnd.open();
  ASSERT_TRUE(waitFor([&] { return m_->liveCount == 1; }));
  EXPECT_EQ(thrdHasChildren(m_), 0);
}

TEST_F(ThreadMgrTest, FreeAndFindBySpecific) {
  Gate& set = gate();
  Gate& done = gate();
  int slot = -1;
  void* afterFree = &slot;
  ASSERT_EQ(start("finder", [&] {
              thrdSetSpecific(m_, BXM_STRDUP("node-x"), 3);
              thrdSetSpecific(m_, BXM_STRDUP("scratch"), THRD_KEY_DATA);
              // Finds the thread's TSD slot by its record's address. This number, not the registry
              // index, is what thrdGetSpecificOf takes and thrdFindBySpecific returns.
              for (int i = 0; i < TSD_MAX_THREADS; ++i)
                if (thrdGetSpecificOf(m_, THRD_KEY_RECORD, i) == thrdGetSpecific(m_, THRD_KEY_RECORD)) slot = i;
              thrdFreeSpecific(m_, THRD_KEY_DATA);
              // Null also because main has no key 2 value yet; one set there earlier would be
              // inherited and seen here.
              afterFree = thrdGetSpecific(m_, THRD_KEY_DATA);
              set.open();
              done.wait();
              // key 3's clean-up is the program's (none): free it here.
              void* v = thrdGetSpecific(m_, 3);
              // Cleared before the free, so the key never holds a pointer to released text that a
              // search from another thread could read.
              thrdSetSpecific(m_, nullptr, 3);
              BXM_FREE(v);
              return 0u;
            }),
            0);
  set.wait();
  EXPECT_EQ(afterFree, nullptr);
  // Must be above 0: slot 0 is main's, and 0 is also what a search without a match returns.
  ASSERT_GT(slot, 0);
  EXPECT_EQ(thrdFindBySpecific(m_, 3, "node-x"), slot);
  EXPECT_STREQ(static_cast<const char*>(thrdGetSpecificOf(m_, 3, slot)), "node-x");
  EXPECT_EQ(thrdFindBySpecific(m_, 3, "node-y"), 0);
  // An inherited value is not the thread's own: freeing leaves the parent's.
  Gate& childDone = gate();
  thrdSetSpecific(m_, BXM_STRDUP("main's"), THRD_KEY_DATA);
  ASSERT_EQ(start("inheritor", [&] {
              thrdFreeSpecific(m_, THRD_KEY_DATA);
              childDone.open();
              return 0u;
            }),
            0);
  childDone.wait();
  EXPECT_STREQ(static_cast<const char*>(thrdGetSpecific(m_, THRD_KEY_DATA)), "main's");
  thrdFreeSpecific(m_, THRD_KEY_DATA);
  EXPECT_EQ(thrdGetSpecific(m_, THRD_KEY_DATA), nullptr);
  // The finder was held until now so that its key 3 value stayed in place for the searches above.
  done.open();
}

std::atomic<int> gExitCallbacks{0};
// Adds one to the counter given as arg. The counter is atomic because the callback can run on
// several ending threads.
void exitCallback(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST_F(ThreadMgrTest, EndedRecordsAreReusedAndEightAreKept) {
  void* first = nullptr;
  void* second = nullptr;
  std::atomic<int> callbacks{0};
  ASSERT_EQ(start("first", [&] {
              first = thrdGetSpecific(m_, THRD_KEY_RECORD);
              thrdSetInfo(m_, exitCallback, &callbacks);
              return 0u;
            }),
            0);
  ASSERT_TRUE(waitFor([&] { return m_->freeCount == 1; }));
  EXPECT_EQ(callbacks.load(), 1) << "the exit callback runs when the record is released";
  ASSERT_EQ(start("second", [&] {
              second = thrdGetSpecific(m_, THRD_KEY_RECORD);
              return 0u;
            }),
            0);
  // Both are awaited because the live count drops before the record reaches the free list.
  ASSERT_TRUE(waitFor([&] { return m_->freeCount == 1 && m_->liveCount == 1; }));
  EXPECT_EQ(first, second);
  // The record is on the free list here: still allocated, with the last name in it, which replaced
  // "first".
  EXPECT_STREQ(static_cast<ThreadRecord*>(second)->name, "second");

  Gate& release = gate();
  // All ten are held at once, so they need ten records: the one on the free list and nine new
  // ones.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(start("batch", [&] {
                release.wait();
                return 0u;
              }),
              0);
  EXPECT_EQ(m_->freeCount, 0);
  release.open();
  ASSERT_TRUE(waitFor([&] { return m_->liveCount == 1; })) << describe();
  ASSERT_TRUE(waitFor([&] { return m_->freeCount == THRD_FREE_RECORDS_MAX; }));
  // Ten records come back and eight are kept. The pause gives the last two time to arrive, so a
  // count above eight would show.
  Sleep(50);
  EXPECT_EQ(m_->freeCount, THRD_FREE_RECORDS_MAX);
}

// A thread already counted as ended still releases its record through the
// manager; deleting the manager meanwhile waits for that, as the engine's
// shut-down deletes it as soon as its workers have ended.
struct SlowExit {
  std::atomic<int> entered{0}, left{0};
};
void slowExitCallback(void* p) {
  auto* s = static_cast<SlowExit*>(p);
  s->entered = 1;
  // Holds the release open for 200 ms, long enough for the test to delete the manager in the
  // middle of it.
  Sleep(200);
  s->left = 1;
}

TEST_F(ThreadMgrTest, DeletingTheManagerWaitsForAThreadStillReleasingItsRecord) {
  SlowExit slow;
  ASSERT_EQ(start("late", [&] {
              thrdSetInfo(m_, slowExitCallback, &slow);
              return 0u;
            }),
            0);
  ASSERT_TRUE(waitFor([&] { return slow.entered.load() == 1; }));
  EXPECT_EQ(m_->liveCount, 1) << "the thread counts as ended before its record is released";
  tsdCallCleanUps();
  tsdFinalClean();
  // Has to block until the callback returns; slow.left is still 0 when this call begins unless the
  // 200 ms are already over.
  delete_ThreadManager(m_);
  m_ = nullptr;
  EXPECT_EQ(slow.left.load(), 1) << "the manager went while the thread was still using it";
  ASSERT_TRUE(waitFor([&] { return ended_.load() == started_; }));
}

TEST_F(ThreadMgrTest, FailedCreateGivesTheSlotBack) {
  // Makes a single CreateThread call fail with code 8, the rc in the log line below; the create
  // after it succeeds.
  hostFaultSet("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(start("doomed", [] { return 0u; }), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(loggedEnding("Thread creation failed; rc=8.\n"), 1);
  EXPECT_EQ(m_->liveCount, 1);
  EXPECT_EQ(recordAt(m_, 1), nullptr);
  // The record prepared for the failed thread goes to the free list, and its slot 1 is handed to
  // the next thread.
  EXPECT_EQ(m_->freeCount, 1);
  int index = -1;
  Gate& done = gate();
  ASSERT_EQ(start("next", [&] {
              index = thrdGetIndex(m_);
              done.open();
              return 0u;
            }),
            0);
  done.wait();
  EXPECT_EQ(index, 1);
}

// Slots are refilled first-free, so after an exit a live thread can sit at
// or above the live count: it must be ended too, and a new thread works
// afterwards.
TEST_F(ThreadMgrTest, TerminateOthersEndsThreadsInEverySlot) {
  Gate& never = gate();
  Gate& xMayEnd = gate();
  std::atomic<int> survived{0};
  std::atomic<int> callbacks{0}, blocked{0};
  auto blocker = [&] {
    thrdSetInfo(m_, exitCallback, &callbacks);
    blocked++;
    never.wait();
    survived++;
    return 0u;
  };
  ASSERT_EQ(start("X", [&] {
              xMayEnd.wait();
              return 0u;
            }),
            0);                       // slot 1
  ASSERT_EQ(start("C", blocker), 0);  // slot 2
  ASSERT_EQ(start("D", blocker), 0);  // slot 3
  ASSERT_STREQ(recordAt(m_, 3)->name, "D");
  xMayEnd.open();
  // A scan bounded by the live count would visit slots 0 to 2 and miss D, so the whole registry
  // has to be walked.
  ASSERT_TRUE(waitFor([&] { return m_->liveCount == 3 && recordAt(m_, 1) == nullptr && blocked == 2; }));
  // Live count 3, and D sits in slot 3.

  int before = ended_.load();
  EXPECT_EQ(thrdTerminateOthers(m_), 0);
  EXPECT_TRUE(waitFor([&] { return ended_.load() == before + 2; }, 5000)) << "C and D both end";
  EXPECT_EQ(m_->liveCount, 1);
  // Opened after the termination, so a blocker that was still alive would now pass the gate and
  // raise survived.
  never.open();
  Sleep(50);
  EXPECT_EQ(survived.load(), 0);
  EXPECT_EQ(callbacks.load(), 0) << "an ended thread's record is released at the final clean-up";

  std::atomic<int> ran{0};
  ASSERT_EQ(start("fresh", [&] {
              ran = thrdGetIndex(m_);
              return 0u;
            }),
            0);
  // Zero can mean "not run yet" because index 0 is main's and no created thread can get it.
  EXPECT_TRUE(waitFor([&] { return ran.load() != 0; }));
  EXPECT_EQ(ran.load(), 1) << "the first free slot";
  EXPECT_STREQ(thrdGetName(m_), "main") << "the caller is left alone";

  // Done here and not left to TearDown: the exit callbacks write to the local counter callbacks,
  // which must still exist when the clean-up runs them for C and D.
  quiesce();
  tsdCallCleanUps();
  tsdFinalClean();
  EXPECT_EQ(callbacks.load(), 2);
  delete_ThreadManager(m_);
  m_ = nullptr;
}

// A thread that never waits in the layer outlives its termination: the
// wait for it is bounded, it is reported by name and counted as running
// until it is gone; a thread blocked in a wait ends and goes unreported.
TEST_F(ThreadMgrTest, TerminateOthersReportsAThreadThatRunsOn) {
  int before = thrdSetTerminateWait(300);
  Gate& never = gate();
  std::atomic<bool> computing{false}, stop{false};
  ASSERT_EQ(start("sleeper", [&] {
              never.wait();
              return 0u;
            }),
            0);
  ASSERT_EQ(start("cruncher", [&] {
              computing = true;
              while (!stop.load()) {
              }
              Sleep(INFINITE);  // a wait: ends here
              return 0u;
            }),
            0);
  // Without this the cruncher could be ended before it reaches its loop, and nothing would be left
  // running to report.
  ASSERT_TRUE(waitFor([&] { return computing.load(); }));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(thrdTerminateOthers(m_), 1);
  // Ten times the 300 ms wait set above, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "the wait has a limit";
  EXPECT_EQ(loggedEnding("Thread cruncher is still running after it was terminated.\n"), 1) << describe();
  EXPECT_EQ(loggedEnding("Thread sleeper is still running after it was terminated.\n"), 0);
  EXPECT_EQ(thrdStillRunning(), 1);
  EXPECT_EQ(thrdStillRunning(), 1) << "asking again changes nothing";

  // The thread reads stop and computing by reference, so it must be gone before this function
  // returns.
  stop = true;  // its next wait ends it
  EXPECT_TRUE(waitFor([] { return thrdStillRunning() == 0; }, 5000));
  // Puts the process-wide wait back and shows that the setter returns the value it replaces.
  EXPECT_EQ(thrdSetTerminateWait(before), 300);
}

TEST_F(ThreadMgrTest, WaitForShutdownReturnsOnConsoleEvent) {
  // -2 marks a call that has not returned yet.
  std::atomic<int> rc{-2};
  ASSERT_EQ(start("Signal waiting thread", [&] {
              rc = thrdWaitForShutdown(m_);
              return 0u;
            }),
            0);
  // Gives the thread time to reach its wait; the value still being -2 then shows that the call
  // blocks.
  Sleep(50);
  EXPECT_EQ(rc.load(), -2);
  hostRaiseConsoleEvent(CTRL_C_EVENT);
  EXPECT_TRUE(waitFor([&] { return rc.load() != -2; }));
  EXPECT_EQ(rc.load(), 0);
}

// Stop and start again in one process, as the scheduler service does.
TEST_F(ThreadMgrTest, RestartsInTheSameProcess) {
  tsdCallCleanUps();
  tsdFinalClean();
  delete_ThreadManager(m_);
  // The same table goes in again, now with entries 0 to 2 already filled by the first manager.
  m_ = new_ThreadManager(table_);
  ASSERT_NE(m_, nullptr);
  EXPECT_STREQ(thrdGetName(m_), "main");
  std::atomic<int> ran{0};
  ASSERT_EQ(start("again", [&] {
              ran = 1;
              return 0u;
            }),
            0);
  EXPECT_TRUE(waitFor([&] { return ran.load() == 1; }));
}

// The trace's TID banner shows the manager's name and index.
TEST_F(ThreadMgrTest, TraceBannerNamesTheThread) {
  ASSERT_EQ(traceInit(), 0);
  std::string path = hostLinuxPath("C:\\trace.out");
  ASSERT_EQ(traceOpenFile("C:\\trace.out"), 0);
  // The prefix and timestamp are switched off, leaving the banner and the text as the output to
  // compare.
  ASSERT_EQ(traceSetFlags("TID -PREFIX -TIMESTAMP"), 0);
  tracePrintf("x.cpp", 1, "from main\n");
  Gate& done = gate();
  ASSERT_EQ(start("banner child", [&] {
              tracePrintf("x.cpp", 2, "from child\n");
              done.open();
              return 0u;
            }),
            0);
  // The child's line has to be written before the flags change and the file closes.
  done.wait();
  traceSetFlags("-TID");
  traceClose();
  traceTerm();
  std::string t = orva::test::readFile(path);
  char main[80], child[80];
  // Names are right-aligned in 32 columns, the longest name a record holds: "banner child" has 12
  // characters and gets 20 spaces in front.
  std::snprintf(main, sizeof main, "\n%32s thread        0================>\n", "main");
  std::snprintf(child, sizeof child, "\n%32s thread        1================>\n", "banner child");
  EXPECT_NE(t.find(main), std::string::npos) << t;
  EXPECT_NE(t.find(child), std::string::npos) << t;
}

// ---- SlotList ----

class SlotListTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    ASSERT_EQ(slotListInit(&l_), 0);
  }
  void TearDown() override {
    // The list's array came from bxmem, so it is given back before the heap ends.
    slotListDestroy(&l_);
    bxmemTerm();
    HostTest::TearDown();
  }
  // Turns a number into a slot word. Tests must not store 0 or -1, which mean free and claimed.
  static void* w(intptr_t v) { return reinterpret_cast<void*>(v); }
  SlotList l_;
};

TEST_F(SlotListTest, ClaimClearAndGrowth) {
  EXPECT_EQ(l_.count, SLOT_LIST_GROWTH);
  for (int i = 0; i < SLOT_LIST_GROWTH; ++i) ASSERT_EQ(slotListClaim(&l_), i);
  EXPECT_EQ(slotListGet(&l_, 3), SLOT_CLAIMED);
  // Slots 0 to 19 are taken, so the 21st claim grows the list to 40 and gets index 20.
  EXPECT_EQ(slotListClaim(&l_), SLOT_LIST_GROWTH);
  EXPECT_EQ(l_.count, 2 * SLOT_LIST_GROWTH);
  EXPECT_EQ(slotListGet(&l_, SLOT_LIST_GROWTH + 1), nullptr) << "new slots are 0";
  // Clearing 5 and then 2 must move the first free slot back to 2. The claims that follow get 2,
  // then 5, then 21, the first slot never used.
  EXPECT_EQ(slotListClear(&l_, 5), 0);
  EXPECT_EQ(slotListClear(&l_, 2), 0);
  EXPECT_EQ(slotListClaim(&l_), 2) << "the first free slot";
  EXPECT_EQ(slotListClaim(&l_), 5);
  EXPECT_EQ(slotListClaim(&l_), SLOT_LIST_GROWTH + 1);
  EXPECT_EQ(slotListClear(&l_, l_.count), -1);
  EXPECT_EQ(slotListGet(&l_, -1), nullptr);
}

TEST_F(SlotListTest, InsertBoundedRefusesPastTheLimit) {
  // The limit is the highest index allowed, not a number of entries: limit 2 admits slots 0, 1 and
  // 2, and the fourth value would need slot 3.
  for (intptr_t v = 1; v <= 3; ++v) EXPECT_EQ(slotListInsertBounded(&l_, w(v), 2), 0);
  EXPECT_EQ(slotListInsertBounded(&l_, w(4), 2), RC_QUEUE_FULL);
  EXPECT_EQ(slotListLeading(&l_), 3);
  EXPECT_EQ(slotListGet(&l_, 3), nullptr) << "nothing stored";
  // A hole below the limit is filled first.
  slotListClear(&l_, 1);
  EXPECT_EQ(slotListInsertBounded(&l_, w(9), 2), 0);
  EXPECT_EQ(slotListGet(&l_, 1), w(9));
}

TEST_F(SlotListTest, PushAndPopShift) {
  slotListInsertBounded(&l_, w(1), 100);
  slotListInsertBounded(&l_, w(2), 100);
  EXPECT_EQ(slotListPushFront(&l_, w(7)), 0);
  void* v = nullptr;
  std::vector<intptr_t> order;
  // One pop more than there are values: the fourth still returns 0 and hands out null, recorded as
  // 0.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(slotListPopFront(&l_, &v), 0);
    order.push_back(reinterpret_cast<intptr_t>(v));
  }
  EXPECT_EQ(order, (std::vector<intptr_t>{7, 1, 2, 0}));
  EXPECT_EQ(slotListLeading(&l_), 0);
  EXPECT_EQ(l_.count, SLOT_LIST_GROWTH) << "popping keeps the slots";
  // A full list grows for a push; the occupied prefix moves up whole.
  for (intptr_t i = 1; i <= SLOT_LIST_GROWTH; ++i) slotListInsertBounded(&l_, w(i), 1000);
  EXPECT_EQ(slotListPushFront(&l_, w(99)), 0);
  EXPECT_EQ(l_.count, 2 * SLOT_LIST_GROWTH);
  EXPECT_EQ(slotListGet(&l_, 0), w(99));
  // The value 20 went in at index 19 and now sits at 20, so the shift carried the last entry into
  // the newly grown part.
  EXPECT_EQ(slotListGet(&l_, SLOT_LIST_GROWTH), w(SLOT_LIST_GROWTH));
  EXPECT_EQ(slotListLeading(&l_), SLOT_LIST_GROWTH + 1);
}

// Pops interleaved with inserts keep the order over many wrap-arounds of
// the array.
TEST_F(SlotListTest, LongQueueKeepsOrder) {
  // Each round adds 37 and removes 30, so the queue grows by 7. After 200 rounds next is 7401 and
  // expect is 6001, which leaves 1400 entries with 6001 in front.
  intptr_t next = 1, expect = 1;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 37; ++i) ASSERT_EQ(slotListInsertBounded(&l_, w(next++), 100000), 0);
    for (int i = 0; i < 30; ++i) {
      void* v = nullptr;
      slotListPopFront(&l_, &v);
      ASSERT_EQ(v, w(expect++));
    }
  }
  EXPECT_EQ(slotListLeading(&l_), (int)(next - expect));
  EXPECT_EQ(slotListGet(&l_, 0), w(expect));
}

// ---- Anchor ----

TEST_F(SlotListTest, AnchorSlots) {
  Anchor* a = anchorCreate();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(anchorGetProcessAnchor(), a);
  EXPECT_EQ(a->exitCode, 0);
  for (int i = 0; i < ANCHOR_SLOT_COUNT; ++i) ASSERT_EQ(anchorGetSlot(a, i), nullptr);
  // Only the addresses are stored, and they belong to this function, so the anchor must not free
  // what its slots hold.
  int mgr, opt, last;
  EXPECT_EQ(anchorSetSlot(a, &mgr, ANCHOR_THREAD_MANAGER), 0);
  // Goes through the anchor's own function pointer; the reads below mix both ways in and must meet
  // the same slots.
  EXPECT_EQ(a->setSlot(a, &opt, ANCHOR_OPTION_MANAGER), 0);
  EXPECT_EQ(anchorSetSlot(a, &last, 63), 0);
  // With 63 accepted and both 64 and -1 refused, the valid range is exactly 0 to 63.
  EXPECT_EQ(anchorSetSlot(a, &mgr, 64), -1);
  EXPECT_EQ(anchorSetSlot(a, &mgr, -1), -1);
  EXPECT_EQ(a->getSlot(a, 0), &mgr);
  EXPECT_EQ(anchorGetSlot(a, 1), &opt);
  EXPECT_EQ(anchorGetSlot(a, 63), &last);
  EXPECT_EQ(anchorGetSlot(a, 64), nullptr);
  EXPECT_EQ(a->exitCode, 0) << "slot 64 changed nothing";
  anchorDestroy(a);
  // Destroying the anchor also withdraws it as the process's anchor, so nobody finds a dead
  // pointer there.
  EXPECT_EQ(anchorGetProcessAnchor(), nullptr);
  anchorDestroy(nullptr);
}

}  // namespace
