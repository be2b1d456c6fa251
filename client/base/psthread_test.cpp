/*
 * Exercises the platform mutexes, threads, recursive locks, conditions, thread-specific data and
 * console control on a host layer that can make chosen Win32 calls fail, raise console events and
 * change the reported system. The base fixture sets multi-threaded mode and captures error-log
 * lines; the two derived from it add an empty thread-specific table or a counting shutdown hook.
 * Threads come from spawn and are awaited with join, or are driven one step at a time by Worker.
 * Mode, table, hook and log sink are process-wide, so the fixtures reset them around a test, while
 * the death tests use a fresh process.
 */
#include "psthread.h"
#include <gtest/gtest.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "errlog.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "osinfo.h"
#include "rc.h"
#include "trace.h"

namespace {

// ---- helpers ----

std::mutex gLogM;
// Guarded by gLogM, because a line can come from whichever thread reports an error. SetUp empties
// it, so counts start at zero in a fixture's test.
std::vector<std::string> gLog;

int captureLog(const char* text) {
  std::lock_guard<std::mutex> g(gLogM);
  gLog.emplace_back(text);
  return 0;
}

// Error-log lines that end with the text (the error print puts the source
// position in front).
int loggedCount(const std::string& text) {
  std::lock_guard<std::mutex> g(gLogM);
  int n = 0;
  // The size test has to come first: for a line shorter than the text the unsigned subtraction
  // would wrap and compare would throw.
  for (const auto& l : gLog)
    if (l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0) ++n;
  return n;
}

// Carries a callable with captures through the single void* argument of a thread routine.
struct Task {
  std::function<void()> fn;
};

// Owned by the thread's stack so that a killed or exiting thread frees it
// while unwinding.
unsigned runTask(void* p) {
  std::unique_ptr<Task> t(static_cast<Task*>(p));
  t->fn();
  return 0;
}

// Starts fn on a new thread and returns the handle, which the caller must close, usually through
// join. The start block may point at locals because psThreadCreate fills them before it returns.
HANDLE spawn(std::function<void()> fn, DWORD* tid = nullptr) {
  DWORD id = 0;
  HANDLE h = nullptr;
  // Starts at -1 so that the check below proves psThreadCreate stored the 0.
  int joinable = -1;
  psThreadStartBlock sb{&id, nullptr, runTask, &joinable, &h, new Task{std::move(fn)}};
  int rc = psThreadCreate(&sb);
  EXPECT_EQ(rc, 0);
  // Ownership of the Task passes to runTask only when a thread was started; otherwise it has to be
  // freed here.
  if (rc != 0) delete static_cast<Task*>(sb.arg);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(joinable, 0);
  if (tid) *tid = id;
  return h;
}

// The 20 second limit turns a deadlock into a test failure. In that case the assertion returns
// early and the handle stays open.
void join(HANDLE h) {
  ASSERT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
  CloseHandle(h);
}

// Manual-reset: once set it stays set, so one SetEvent releases any number of waiting threads,
// including those that arrive late.
HANDLE manualEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }

// A thread that runs what it is given, one call at a time, and waits for
// the next: "another thread" for tests that interleave two threads.
class Worker {
 public:
  // Both events are auto-reset, so one SetEvent lets exactly one step through. The thread is
  // started in the constructor body, after the members it uses have been initialised.
  Worker() : go_(CreateEventA(nullptr, FALSE, FALSE, nullptr)), done_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
    h_ = spawn([this] {
      for (;;) {
        WaitForSingleObject(go_, INFINITE);
        // Tested before task_ is called, so the destructor's wake-up does not run the last task a
        // second time.
        if (quit_) return;
        task_();
        SetEvent(done_);
      }
    }, &tid_);
  }
  ~Worker() {
    quit_ = true;
    SetEvent(go_);
    // The thread must have ended before the events it waits on are closed and the members it reads
    // go away.
    join(h_);
    CloseHandle(go_);
    CloseHandle(done_);
  }
  // Returns once f has finished, so f may capture the caller's locals by reference and plain
  // variables are enough for its results. The two events order the accesses to task_ between the
  // threads.
  void run(std::function<void()> f) {
    task_ = std::move(f);
    SetEvent(go_);
    ASSERT_EQ(WaitForSingleObject(done_, 20000), WAIT_OBJECT_0);
  }
  DWORD tid() const { return tid_; }

 private:
  HANDLE go_, done_, h_ = nullptr;
  DWORD tid_ = 0;
  std::atomic<bool> quit_{false};
  std::function<void()> task_;
};

class PlatformLocks : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Set here and again in TearDown, because a test may switch to single-threaded mode and the
    // mode outlives the test.
    psThreadInit(1);
    {
      std::lock_guard<std::mutex> g(gLogM);
      gLog.clear();
    }
    logMsgSetSink(captureLog);
  }
  void TearDown() override {
    logMsgSetSink(nullptr);
    psThreadInit(1);
    HostTest::TearDown();
  }
};

// ---- psMutex ----

TEST_F(PlatformLocks, SingleThreadedModeSucceedsWithoutWin32Object) {
  psThreadInit(0);
  EXPECT_EQ(psThreadIsMultiThreaded(), 0);
  // With CreateMutex set to fail, the successful create below shows that this mode does not call
  // it. The handle starts as 1 so that the null found afterwards must have been written by
  // psMutexCreate.
  hostFaultSet("CreateMutex", ERROR_NOT_ENOUGH_MEMORY, -1);
  psMutex m{reinterpret_cast<HANDLE>(uintptr_t{1})};
  EXPECT_EQ(psMutexCreate(&m), 0);
  EXPECT_EQ(m.h, nullptr);
  EXPECT_EQ(psMutexLock(&m), 0);
  EXPECT_EQ(psMutexTryLock(&m), 0);
  EXPECT_EQ(psMutexUnlock(&m), 0);
  EXPECT_EQ(psMutexUnlock(&m), 0) << "no owner to check";
  EXPECT_EQ(psMutexDestroy(&m), 0);
  hostFaultClear();

  // The same record now gets a real object, since psMutexCreate looks at the mode on each call.
  psThreadInit(1);
  EXPECT_EQ(psMutexCreate(&m), 0);
  EXPECT_NE(m.h, nullptr);
  EXPECT_EQ(psMutexDestroy(&m), 0);
}

TEST_F(PlatformLocks, MutexFailuresAreReported) {
  psMutex m;
  hostFaultSet("CreateMutex", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(psMutexCreate(&m), -1);
  EXPECT_EQ(loggedCount("Create mutex failed; reason 8.\n"), 1);

  ASSERT_EQ(psMutexCreate(&m), 0);
  // The mutex was created but not taken, so the platform refuses the release with error 288,
  // ERROR_NOT_OWNER.
  EXPECT_EQ(psMutexUnlock(&m), -1) << "not the owner";
  EXPECT_EQ(loggedCount("Release mutex failed; reason 288.\n"), 1);
  EXPECT_EQ(psMutexDestroy(&m), 0);

  // A null handle reaches the platform wait in lock and try-lock and fails there with 6,
  // ERROR_INVALID_HANDLE. Destroy returns 0 before it would close anything.
  psMutex bad{nullptr};
  EXPECT_EQ(psMutexLock(&bad), -1);
  EXPECT_EQ(loggedCount("Mutex lock failed: 6.\n"), 1);
  EXPECT_EQ(psMutexTryLock(&bad), -1);
  EXPECT_EQ(loggedCount("Try mutex lock failed: 6.\n"), 1);
  EXPECT_EQ(psMutexDestroy(&bad), 0) << "nothing to destroy";
}

TEST_F(PlatformLocks, TryLockIsBusyForOthersAndRecursiveForHolder) {
  psMutex m;
  ASSERT_EQ(psMutexCreate(&m), 0);
  ASSERT_EQ(psMutexLock(&m), 0);
  ASSERT_EQ(psMutexTryLock(&m), 0) << "the holder takes it again";
  Worker other;
  // Starts at -2, which psMutexTryLock does not return, so a lambda that did not run would be
  // noticed.
  int r = -2;
  // Has to be another thread: the holder's own try would succeed and add a take. The holder has
  // two takes here, so it stays busy through the first unlock and becomes free with the second.
  other.run([&] { r = psMutexTryLock(&m); });
  EXPECT_EQ(r, RC_LOCK_BUSY);
  EXPECT_EQ(psMutexUnlock(&m), 0);
  other.run([&] { r = psMutexTryLock(&m); });
  EXPECT_EQ(r, RC_LOCK_BUSY) << "still held once";
  EXPECT_EQ(psMutexUnlock(&m), 0);
  // The worker gives the mutex back itself, because a Win32 mutex can be released only by the
  // thread that owns it.
  other.run([&] {
    r = psMutexTryLock(&m);
    if (r == 0) psMutexUnlock(&m);
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(psMutexDestroy(&m), 0);
}

// ---- threads ----

TEST_F(PlatformLocks, ThreadCreateStoresIdAndHandle) {
  std::atomic<DWORD> seen{0};
  DWORD tid = 0;
  HANDLE h = spawn([&] { seen = GetCurrentThreadId(); }, &tid);
  ASSERT_NE(h, nullptr);
  // The thread writes to the local seen, so it is joined before the value is read and before the
  // test can return.
  join(h);
  EXPECT_EQ(seen.load(), tid);
  EXPECT_EQ(psThreadEqual(tid, seen.load()), 1);
  EXPECT_EQ(psThreadEqual(tid, GetCurrentThreadId()), 0);
}

TEST_F(PlatformLocks, ThreadCreateFailureGivesWin32Error) {
  hostFaultSet("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1);
  DWORD id = 0;
  HANDLE h = nullptr;
  // No Task is allocated for the argument, since no thread will start to free one. The null
  // joinable pointer is allowed, and h stays null because results are stored only after a
  // successful start.
  psThreadStartBlock sb{&id, nullptr, runTask, nullptr, &h, nullptr};
  EXPECT_EQ(psThreadCreate(&sb), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(loggedCount("Error 8 creating new thread.\n"), 1);
}

// Plain variables suffice: the exiting thread writes them, and the test reads them after waiting
// for that thread to end.
int gExitCleanUps = 0;
void* gExitCleanedValue = nullptr;
void countExitCleanUp(void* v) {
  ++gExitCleanUps;
  gExitCleanedValue = v;
}

TEST_F(PlatformLocks, ThreadExitRunsCleanUpsAndEndsWithResult) {
  // PlatformLocks does not clean the thread-specific table as the Tsd fixture does, so this test
  // empties it at both ends.
  tsdFinalClean();
  int key = -1;
  ASSERT_EQ(tsdKeyCreate(&key, countExitCleanUp), 0);
  gExitCleanUps = 0;
  static int value;
  std::atomic<bool> after{false};
  HANDLE h = spawn([&] {
    tsdSetSpecific(key, &value);
    // A null handle is passed so that h stays open for GetExitCodeThread. The call does not
    // return, so the line after it must not run.
    psThreadExit(7, nullptr);
    after = true;
  });
  // Waits by hand instead of using join, which would close the handle before the exit code could
  // be read.
  ASSERT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(h);
  EXPECT_FALSE(after.load());
  EXPECT_EQ(gExitCleanUps, 1);
  EXPECT_EQ(gExitCleanedValue, &value);
  EXPECT_EQ(tsdAnyThreadLeft(), 0);
  tsdFinalClean();
}

TEST_F(PlatformLocks, KillOfMutexHolderLetsNextWaiterTakeIt) {
  psMutex m;
  ASSERT_EQ(psMutexCreate(&m), 0);
  HANDLE held = manualEvent(), never = manualEvent();
  DWORD tid = 0;
  HANDLE victim = spawn([&] {
    psMutexLock(&m);
    SetEvent(held);
    WaitForSingleObject(never, INFINITE);
  }, &tid);
  // The victim sets the event after taking the mutex, so the kill is sure to hit a thread that
  // holds it.
  ASSERT_EQ(WaitForSingleObject(held, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(psMutexTryLock(&m), RC_LOCK_BUSY);

  std::atomic<int> got{-2};
  // The waiter may reach the lock before or after the kill. Either way it gets the mutex, because
  // psMutexLock treats WAIT_ABANDONED as taken.
  HANDLE waiter = spawn([&] {
    got = psMutexLock(&m);
    if (got == 0) psMutexUnlock(&m);
  });
  // psThreadKill closes the victim's handle, so there is no join for it.
  EXPECT_EQ(psThreadKill(tid, victim), 0);
  join(waiter);
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(psMutexTryLock(&m), 0);
  EXPECT_EQ(psMutexUnlock(&m), 0);
  psMutexDestroy(&m);
  CloseHandle(held);
  CloseHandle(never);
}

TEST_F(PlatformLocks, KillOfBadHandleGivesWin32Error) {
  // The null handle alone decides the result, 6; the id 123 appears just in the message.
  EXPECT_EQ(psThreadKill(123, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(loggedCount("Error 6 killing thread 123.\n"), 1);
}

TEST_F(PlatformLocks, DelaySleepsWholeSeconds) {
  ULONGLONG t0 = GetTickCount64();
  psThreadDelay(1);
  ULONGLONG ms = GetTickCount64() - t0;
  // The lower limit leaves 10 ms for the coarse steps of the tick counter, and the upper one
  // leaves room for a busy machine.
  EXPECT_GE(ms, 990u);
  EXPECT_LT(ms, 5000u);
  t0 = GetTickCount64();
  psThreadYield();
  psThreadDelay(0);
  EXPECT_LT(GetTickCount64() - t0, 500u);
}

// ---- pkMutex ----

TEST_F(PlatformLocks, PkMutexTakenThreeTimesNeedsThreeReleases) {
  pkMutex* m = pkMutexCreate();
  ASSERT_NE(m, nullptr);
  // The repeat takes raise count to 3, but pkMutexAcquire gives each extra platform take back at
  // once, so the platform mutex itself is held once.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pkMutexAcquire(m), 0);
  EXPECT_EQ(m->count, 3);
  Worker other;
  int r = -2;
  auto otherTry = [&] {
    other.run([&] { r = pkMutexTry(m); });
    return r;
  };
  EXPECT_EQ(otherTry(), RC_LOCK_BUSY);
  // A release by a thread that does not own it is a no-op.
  other.run([&] { r = pkMutexRelease(m); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(m->count, 3);
  EXPECT_EQ(m->owner, GetCurrentThreadId());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(pkMutexRelease(m), 0);
    EXPECT_EQ(otherTry(), RC_LOCK_BUSY) << "after release " << i + 1;
  }
  EXPECT_EQ(pkMutexRelease(m), 0);
  EXPECT_EQ(m->owner, 0u);
  // This try succeeds, so the worker is the owner from here on. The test thread's try is then busy
  // and its release does nothing, until the worker gives the mutex back on its own thread.
  EXPECT_EQ(otherTry(), 0);
  EXPECT_EQ(m->owner, other.tid());
  EXPECT_EQ(pkMutexTry(m), RC_LOCK_BUSY);
  EXPECT_EQ(pkMutexRelease(m), 0) << "not ours: nothing happens";
  other.run([&] { r = pkMutexRelease(m); });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(pkMutexTry(m), 0);
  EXPECT_EQ(pkMutexRelease(m), 0);
  EXPECT_EQ(pkMutexDestroy(m), 0);
}

TEST_F(PlatformLocks, PkMutexAcquireWaitsForOwner) {
  pkMutex* m = pkMutexCreate();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(pkMutexAcquire(m), 0);
  std::atomic<int> got{0};
  HANDLE h = spawn([&] {
    if (pkMutexAcquire(m) == 0) got = 1;
    pkMutexRelease(m);
  });
  // Gives the thread time to reach the lock. If it starts late, the check below passes without
  // proving much, but it does not fail wrongly.
  Sleep(100);
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(pkMutexRelease(m), 0);
  join(h);
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(pkMutexDestroy(m), 0);
}

// Owner and count are kept without a guard of their own: under contention
// each thread's takes stay its own and the lock stays exclusive.
TEST_F(PlatformLocks, PkMutexContendedTakesStayExclusiveAndCounted) {
  pkMutex* m = pkMutexCreate();
  ASSERT_NE(m, nullptr);
  constexpr int kThreads = 8, kRounds = 5000;
  // Deliberately not atomic: if two threads were ever inside together, updates could be lost and
  // the total would miss 8 x 5000 = 40000.
  long counter = 0;
  std::atomic<int> inside{0}, faults{0};
  std::vector<HANDLE> hs;
  for (int i = 0; i < kThreads; ++i)
    hs.push_back(spawn([&] {
      const DWORD me = GetCurrentThreadId();
      for (int j = 0; j < kRounds; ++j) {
        // Two acquires and one try make three counted takes, which is the count checked while the
        // lock is held.
        if (pkMutexAcquire(m) != 0 || pkMutexAcquire(m) != 0 || pkMutexTry(m) != 0) {
          ++faults;
          return;
        }
        // fetch_add returns the previous value, so anything but 0 means another thread is inside.
        // Owner and count may be read plainly here because this thread holds the lock.
        if (inside.fetch_add(1) != 0 || m->owner != me || m->count != 3) ++faults;
        ++counter;
        // Lowered before the releases; after them the next holder could already be inside, see a 1
        // and count a false fault.
        inside.fetch_sub(1);
        for (int k = 0; k < 3; ++k) pkMutexRelease(m);
        pkMutexRelease(m);  // one too many: not the owner any more, a no-op
      }
    }));
  for (HANDLE h : hs) join(h);
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(counter, (long)kThreads * kRounds);
  EXPECT_EQ(m->owner, 0u);
  EXPECT_EQ(m->count, 0);
  EXPECT_EQ(pkMutexTry(m), 0);
  EXPECT_EQ(pkMutexRelease(m), 0);
  EXPECT_EQ(pkMutexDestroy(m), 0);
}

TEST_F(PlatformLocks, PkMutexLockInsideCountedTakesKeepsThem) {
  pkMutex* m = pkMutexCreate();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(pkMutexAcquire(m), 0);
  // An uncounted take on top of a counted one. The unlock gives back just that one, so the mutex
  // stays busy until pkMutexRelease returns the counted take.
  EXPECT_EQ(pkMutexLock(m), 0);
  EXPECT_EQ(pkMutexUnlock(m), 0);
  Worker other;
  int r = -2;
  other.run([&] { r = pkMutexTry(m); });
  EXPECT_EQ(r, RC_LOCK_BUSY) << "the counted take still holds it";
  EXPECT_EQ(pkMutexRelease(m), 0);
  // If the try failed, the release that follows would do nothing, so r alone tells the outcome.
  other.run([&] {
    r = pkMutexTry(m);
    pkMutexRelease(m);
  });
  EXPECT_EQ(r, 0);
  // Plain lock and unlock alone.
  EXPECT_EQ(pkMutexLock(m), 0);
  other.run([&] { r = pkMutexUnlock(m); });
  EXPECT_EQ(r, 0) << "an unlock by a non-owner does nothing";
  other.run([&] { r = pkMutexTry(m); });
  EXPECT_EQ(r, RC_LOCK_BUSY);
  EXPECT_EQ(pkMutexUnlock(m), 0);
  other.run([&] {
    r = pkMutexTry(m);
    pkMutexRelease(m);
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(pkMutexDestroy(m), 0);
}

TEST_F(PlatformLocks, PkMutexCreateFailureAndInvalidMutex) {
  hostFaultSet("CreateMutex", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(pkMutexCreate(), nullptr);
  // psMutexCreate words its own message differently (\"Create mutex failed; reason 8.\"), so the
  // suffix match cannot count that one here.
  EXPECT_EQ(loggedCount("Create Mutex failed: 8.\n"), 1);
  // Null is tested before the lock is touched, and pkMutexAcquireFailed then reports it and
  // supplies the -1.
  EXPECT_EQ(pkMutexAcquire(nullptr), -1);
  EXPECT_EQ(loggedCount("Acquire Mutex failed: invalid mutex.\n"), 1);
  EXPECT_EQ(pkMutexTry(nullptr), -1);
  EXPECT_EQ(loggedCount("Try Mutex failed: .\n"), 1);
}

// ---- pkCond ----

TEST_F(PlatformLocks, PkCondWaitReleasesLockAndWakesOnSignal) {
  pkCond* c = pkCondCreate();
  ASSERT_NE(c, nullptr);
  pkMutex* m = pkCondMutex(c);
  std::atomic<bool> ready{false};
  std::atomic<int> waitRc{-2};
  HANDLE started = manualEvent(), oneReleased = manualEvent(), cont = manualEvent();
  HANDLE consumer = spawn([&] {
    // Taken twice so that the wait has to give the lock up entirely and then restore both takes.
    // With a single take a lost count would go unnoticed.
    pkMutexAcquire(m);
    pkMutexAcquire(m);
    SetEvent(started);
    while (!ready) waitRc = pkCondWait(c);
    // Back with both takes.
    pkMutexRelease(m);
    SetEvent(oneReleased);
    WaitForSingleObject(cont, INFINITE);
    pkMutexRelease(m);
  });
  ASSERT_EQ(WaitForSingleObject(started, 20000), WAIT_OBJECT_0);
  // Succeeds only once the consumer waits and so gave the lock up.
  ASSERT_EQ(pkMutexAcquire(m), 0);
  // Changed while the lock is held, so the consumer cannot test ready and then miss the change
  // before it waits.
  ready = true;
  EXPECT_EQ(pkCondSignal(c), 0);
  // The signal alone does not let the consumer go on: pkCondWait has to take the mutex again,
  // which needs this release.
  EXPECT_EQ(pkMutexRelease(m), 0);
  ASSERT_EQ(WaitForSingleObject(oneReleased, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(waitRc.load(), 0);
  // The consumer has returned one of its two takes and is held at cont, so busy here proves the
  // second take survived the wait.
  EXPECT_EQ(pkMutexTry(m), RC_LOCK_BUSY);
  SetEvent(cont);
  join(consumer);
  EXPECT_EQ(pkMutexTry(m), 0);
  EXPECT_EQ(pkMutexRelease(m), 0);
  EXPECT_EQ(pkCondDestroy(c), 0);
  CloseHandle(started);
  CloseHandle(oneReleased);
  CloseHandle(cont);
}

TEST_F(PlatformLocks, PkCondSignalBeforeWaitIsKept) {
  pkCond* c = pkCondCreate();
  ASSERT_NE(c, nullptr);
  // The signalling thread has ended before the wait begins and does not hold the mutex. The
  // auto-reset event stays set until a wait consumes it; were the signal lost, the wait below
  // would not end.
  HANDLE h = spawn([&] { EXPECT_EQ(pkCondSignal(c), 0); });
  join(h);
  ASSERT_EQ(pkMutexAcquire(pkCondMutex(c)), 0);
  EXPECT_EQ(pkCondWait(c), 0);
  EXPECT_EQ(pkCondMutex(c)->owner, GetCurrentThreadId());
  EXPECT_EQ(pkMutexRelease(pkCondMutex(c)), 0);
  EXPECT_EQ(pkCondDestroy(c), 0);
}

TEST_F(PlatformLocks, PkCondWaitWithoutTheMutexFails) {
  pkCond* c = pkCondCreate();
  ASSERT_NE(c, nullptr);
  // The mutex was not taken, so the wait must fail at once. Nobody would signal this condition if
  // it did block.
  EXPECT_EQ(pkCondWait(c), -1);
  EXPECT_EQ(loggedCount("Mutex not held on condition wait.\n"), 1);
  EXPECT_EQ(pkCondDestroy(c), 0);
}

// ---- thread-specific data ----

class Tsd : public PlatformLocks {
 protected:
  void SetUp() override {
    PlatformLocks::SetUp();
    // The lookup and the option object are cleared before the final clean, so leftovers of an
    // earlier test cannot affect which values it cleans. After it key numbers start at 0 again,
    // and some tests use literal keys for that reason.
    tsdSetParentLookup(nullptr);
    tsdSetProcessOptionObject(nullptr);
    tsdFinalClean();
  }
  void TearDown() override {
    tsdSetParentLookup(nullptr);
    tsdSetProcessOptionObject(nullptr);
    tsdFinalClean();
    PlatformLocks::TearDown();
  }
};

// Makes distinct pointer values that the tests compare but do not dereference. Callers in loops
// pass i + 1, because tag(0) would be null and look like an empty value.
void* tag(int i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(i)); }

TEST_F(Tsd, TenKeysThenMinusOne) {
  // A set, so a number handed out twice would leave fewer than ten entries.
  std::set<int> keys;
  for (int i = 0; i < TSD_MAX_KEYS; ++i) {
    int k = -1;
    ASSERT_EQ(tsdKeyCreate(&k, nullptr), 0);
    keys.insert(k);
  }
  EXPECT_EQ(keys, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The 99 must survive the failed create, which shows that the key is written only on success.
  int k = 99;
  EXPECT_EQ(tsdKeyCreate(&k, nullptr), -1);
  EXPECT_EQ(k, 99);
  // The final clean ends the keys with the table: a restart gets them again.
  tsdFinalClean();
  EXPECT_EQ(tsdKeyCreate(&k, nullptr), 0);
  EXPECT_EQ(k, 0);
}

TEST_F(Tsd, OutOfRangeKeysAndSlots) {
  EXPECT_EQ(tsdSetSpecific(-1, tag(1)), -1);
  EXPECT_EQ(tsdSetSpecific(TSD_MAX_KEYS, tag(1)), -1);
  EXPECT_EQ(tsdGetSpecific(TSD_MAX_KEYS), nullptr);
  // Key 3 was not created, yet storing under it works: the range is checked, not the creation. The
  // table was just emptied, so this thread gets slot 0.
  ASSERT_EQ(tsdSetSpecific(3, tag(5)), 0);
  EXPECT_EQ(tsdGetSpecificOf(3, 0), tag(5));
  EXPECT_EQ(tsdGetSpecificOf(3, -1), nullptr);
  EXPECT_EQ(tsdGetSpecificOf(3, TSD_MAX_THREADS), nullptr);
  EXPECT_EQ(tsdGetSpecificOf(TSD_MAX_KEYS, 0), nullptr);
  EXPECT_EQ(tsdGetSpecificOf(-1, 0), nullptr);
}

TEST_F(Tsd, FortyFirstThreadGetsMinusOne) {
  HANDLE hold = manualEvent();
  std::atomic<int> ok{0}, failed{0};
  std::vector<HANDLE> hs;
  HANDLE allSet = manualEvent();
  for (int i = 0; i < TSD_MAX_THREADS; ++i)
    hs.push_back(spawn([&, i] {
      if (tsdSetSpecific(1, tag(i + 1)) == 0) {
        // The last successful store sets the event. If a store fails the count stays below 40, and
        // the wait below runs into its limit.
        if (++ok == TSD_MAX_THREADS) SetEvent(allSet);
      } else {
        ++failed;
      }
      WaitForSingleObject(hold, INFINITE);
      // Returning from runTask does not release the slot, so each thread does it here; without it
      // the later check for no remaining threads would fail.
      tsdCallCleanUps();
    }));
  ASSERT_EQ(WaitForSingleObject(allSet, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(tsdAnyThreadLeft(), 1);
  std::atomic<int> last{-2};
  // The forty threads still sit at hold with their slots, so this one is the forty-first.
  join(spawn([&] { last = tsdSetSpecific(1, tag(99)); }));
  EXPECT_EQ(last.load(), -1);
  EXPECT_EQ(tsdSetSpecific(2, tag(98)), -1) << "the main thread has no slot either";
  SetEvent(hold);
  for (HANDLE h : hs) join(h);
  EXPECT_EQ(tsdAnyThreadLeft(), 0);
  // The released slots serve again.
  join(spawn([&] { last = tsdSetSpecific(1, tag(99)); tsdCallCleanUps(); }));
  EXPECT_EQ(last.load(), 0);
  CloseHandle(hold);
  CloseHandle(allSet);
}

TEST_F(Tsd, RacingClaimsNeverShareASlot) {
  // Whether claims collide depends on timing, so the race is repeated 15 times.
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    HANDLE go = manualEvent(), check = manualEvent(), allSet = manualEvent();
    std::atomic<int> setCount{0}, bad{0};
    std::vector<HANDLE> hs;
    for (int i = 0; i < TSD_MAX_THREADS; ++i)
      hs.push_back(spawn([&, i] {
        // The threads gather here first, so that one SetEvent sends them to claim their slots at
        // nearly the same time.
        WaitForSingleObject(go, INFINITE);
        if (tsdSetSpecific(4, tag(i + 1)) != 0) ++bad;
        if (++setCount == TSD_MAX_THREADS) SetEvent(allSet);
        WaitForSingleObject(check, INFINITE);
        // Read back after all stores are done: a second thread in the same slot would have
        // overwritten the value.
        if (tsdGetSpecific(4) != tag(i + 1)) ++bad;
        tsdCallCleanUps();
      }));
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(allSet, 20000), WAIT_OBJECT_0);
    // Forty different values with no null among them mean one thread per slot. Two threads sharing
    // a slot would leave another slot empty, and null would turn up.
    std::set<void*> seen;
    for (int s = 0; s < TSD_MAX_THREADS; ++s) seen.insert(tsdGetSpecificOf(4, s));
    EXPECT_EQ(seen.size(), (size_t)TSD_MAX_THREADS);
    EXPECT_EQ(seen.count(nullptr), 0u);
    SetEvent(check);
    for (HANDLE h : hs) join(h);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(tsdAnyThreadLeft(), 0);
    for (HANDLE h : {go, check, allSet}) CloseHandle(h);
  }
}

// A key-0 record reduced to the parent link that the lookup needs.
struct Rec {
  Rec* parent;
};
void* parentOfRec(void* v) { return static_cast<Rec*>(v)->parent; }

TEST_F(Tsd, ChildSeesParentValueUntilItSetsItsOwn) {
  // The chain runs grandRec, childRec, mainRec, null. The objects are static, so the lambdas
  // without captures can name them.
  static Rec mainRec{nullptr}, childRec{&mainRec}, grandRec{&childRec};
  static int processOpt, childOpt, grandOpt;
  ASSERT_EQ(tsdSetSpecific(0, &mainRec), 0);
  ASSERT_EQ(tsdGetSpecificOf(0, 0), &mainRec) << "the first thread takes slot 0";
  ASSERT_EQ(tsdSetSpecific(1, &processOpt), 0);
  // Workers keep their threads alive between steps, so their slots and values persist while the
  // test changes the chain around them.
  Worker child, grand;
  child.run([] { tsdSetSpecific(0, &childRec); });
  grand.run([] { tsdSetSpecific(0, &grandRec); });

  void* got = nullptr;
  child.run([&] { got = tsdGetSpecific(1); });
  EXPECT_EQ(got, nullptr) << "no parent lookup installed";

  // With the lookup installed, an empty key 1 in the grandchild leads to the child, also empty,
  // and on to the main thread's value. Once the child stores its own, the climb stops there.
  tsdSetParentLookup(parentOfRec);
  child.run([&] { got = tsdGetSpecific(1); });
  EXPECT_EQ(got, &processOpt);
  grand.run([&] { got = tsdGetSpecific(1); });
  EXPECT_EQ(got, &processOpt) << "through an empty parent to the main thread";
  child.run([] { tsdSetSpecific(1, &childOpt); });
  grand.run([&] { got = tsdGetSpecific(1); });
  EXPECT_EQ(got, &childOpt);
  grand.run([&] {
    tsdSetSpecific(1, &grandOpt);
    got = tsdGetSpecific(1);
  });
  EXPECT_EQ(got, &grandOpt);
  grand.run([&] { got = tsdGetSpecific(2); });
  EXPECT_EQ(got, nullptr) << "nobody up the chain has key 2";
  grand.run([&] { got = tsdGetSpecific(0); });
  EXPECT_EQ(got, &grandRec) << "key 0 is never inherited";
  EXPECT_EQ(tsdGetSpecific(1), &processOpt);
  // tsdCallCleanUps acts on the calling thread, so each worker has to run it itself. The main
  // thread's slot is left to TearDown.
  child.run([] { tsdCallCleanUps(); });
  grand.run([] { tsdCallCleanUps(); });
}

// Records key and value in call order, so a test can check the order of the clean-ups as well as
// which ones ran.
std::vector<std::pair<int, void*>> gCleaned;
void cleanKey0(void* v) { gCleaned.emplace_back(0, v); }
void cleanKey1(void* v) { gCleaned.emplace_back(1, v); }
void cleanKey2(void* v) { gCleaned.emplace_back(2, v); }

TEST_F(Tsd, CleanUpsRunKeysDownwardAndSpareTheProcessOptionObject) {
  int k0, k1, k2, k3;
  ASSERT_EQ(tsdKeyCreate(&k0, cleanKey0), 0);
  ASSERT_EQ(tsdKeyCreate(&k1, cleanKey1), 0);
  ASSERT_EQ(tsdKeyCreate(&k2, cleanKey2), 0);
  ASSERT_EQ(tsdKeyCreate(&k3, nullptr), 0);
  static int record, processOpt, data, plain;
  tsdSetProcessOptionObject(&processOpt);
  gCleaned.clear();
  int slot = -1;
  {
    Worker w;
    w.run([&] {
      tsdSetSpecific(k0, &record);
      tsdSetSpecific(k1, &processOpt);
      tsdSetSpecific(k2, &data);
      tsdSetSpecific(k3, &plain);
      // A thread is not told its slot number, so it looks for the slot that holds its own key-0
      // value.
      for (int s = 0; s < TSD_MAX_THREADS; ++s)
        if (tsdGetSpecificOf(k0, s) == &record) slot = s;
      tsdCallCleanUps();
    });
  }
  ASSERT_GE(slot, 0);
  // Keys go 3, 2, 1, 0: key 3 has no function and key 1 holds the process option object, which
  // leaves keys 2 and 0. The loop below shows that the skipped values were cleared from the table
  // too.
  EXPECT_EQ(gCleaned, (std::vector<std::pair<int, void*>>{{2, &data}, {0, &record}}));
  for (int k : {k0, k1, k2, k3}) EXPECT_EQ(tsdGetSpecificOf(k, slot), nullptr) << "key " << k;
  EXPECT_EQ(tsdAnyThreadLeft(), 0);
  // The next thread in that slot inherits nothing.
  void* seen = tag(1);
  int newSlot = -1;
  {
    Worker w;
    w.run([&] {
      tsdSetSpecific(k2, &data);
      for (int s = 0; s < TSD_MAX_THREADS; ++s)
        if (tsdGetSpecificOf(k2, s) == &data) newSlot = s;
      seen = tsdGetSpecific(k3);
      tsdSetSpecific(k2, nullptr);
      tsdCallCleanUps();
    });
  }
  // Without this the null seen would prove nothing: it must be the same slot, where the earlier
  // thread had stored a value under k3.
  EXPECT_EQ(newSlot, slot);
  EXPECT_EQ(seen, nullptr);
}

TEST_F(Tsd, TraceLinesShowWholePointers) {
  ASSERT_EQ(traceInit(), 0);
  // The same file under two names: the trace opens it by its Windows path, the test reads it by
  // its host path.
  std::string path = hostLinuxPath("C:\\") + "/tsd.trc";
  ASSERT_EQ(traceOpenFile("C:\\tsd.trc"), 0);
  ASSERT_EQ(traceSetFlags("THREAD -PREFIX -TIMESTAMP"), 0);
  int k = -1;
  // No clean-up function, so the wide value below is stored and printed but not dereferenced.
  ASSERT_EQ(tsdKeyCreate(&k, nullptr), 0);
  // Above 32 bits: a value cut to a 32-bit word would read 9abcdef0.
  void* wide = reinterpret_cast<void*>((uintptr_t)0x123456789ABCDEF0ull);
  ASSERT_EQ(tsdSetSpecific(k, wide), 0);
  tsdCallCleanUps();
  traceSetFlags("-THREAD");
  // The trace is closed before the file is read, so the lines looked for have been written out.
  traceClose();
  traceTerm();
  std::string t = orva::test::readFile(path);
  char line[128];
  snprintf(line, sizeof line, "TSD set specific key, data: %d, 123456789abcdef0\n", k);
  EXPECT_NE(t.find(line), std::string::npos) << t;
  snprintf(line, sizeof line, ", %d; ThrdSpecificData[key][i], [0][i]: 123456789abcdef0, ", k);
  EXPECT_NE(t.find(line), std::string::npos) << "the clean-up line\n" << t;
}

TEST_F(Tsd, FinalCleanRunsWhatEndedThreadsLeft) {
  int k0, k1, k2;
  ASSERT_EQ(tsdKeyCreate(&k0, cleanKey0), 0);
  ASSERT_EQ(tsdKeyCreate(&k1, nullptr), 0);
  ASSERT_EQ(tsdKeyCreate(&k2, cleanKey2), 0);
  static int recA, recB, dataB;
  gCleaned.clear();
  // Joined before the next thread starts, and its slot is not released, so recA is in slot 0 and
  // recB in slot 1.
  join(spawn([] { tsdSetSpecific(0, &recA); }));
  join(spawn([] {
    tsdSetSpecific(0, &recB);
    tsdSetSpecific(2, &dataB);
  }));
  EXPECT_EQ(tsdAnyThreadLeft(), 1) << "ended without their clean-ups";
  EXPECT_TRUE(gCleaned.empty());
  tsdFinalClean();
  // The clean goes slot by slot and through the keys downward within a slot: slot 0 gives key 0,
  // then slot 1 gives key 2 before key 0.
  EXPECT_EQ(gCleaned, (std::vector<std::pair<int, void*>>{{0, &recA}, {2, &dataB}, {0, &recB}}));
  EXPECT_EQ(tsdAnyThreadLeft(), 0);
  for (int s = 0; s < TSD_MAX_THREADS; ++s) EXPECT_EQ(tsdGetSpecificOf(0, s), nullptr);
}

// ---- console control ----

std::atomic<int> gHookRuns{0};
void countHook() { ++gHookRuns; }

class Console : public PlatformLocks {
 protected:
  void SetUp() override {
    PlatformLocks::SetUp();
    gHookRuns = 0;
    psSetShutdownHook(countHook);
  }
  void TearDown() override {
    psSetShutdownHook(nullptr);
    PlatformLocks::TearDown();
  }
  // Whether psWaitShutdown returns (0) within the time.
  static bool shutdownSignalled(DWORD ms) {
    std::atomic<int> rc{-2};
    // psWaitShutdown has no time limit, so it runs on a thread of its own that can be given up on.
    // A successful wait consumes the auto-reset event, and the next case starts unsignalled.
    HANDLE h = spawn([&] { rc = psWaitShutdown(); });
    if (WaitForSingleObject(h, ms) != WAIT_OBJECT_0) {
      // Release the waiter so it does not outlive the test.
      hostRaiseConsoleEvent(CTRL_C_EVENT);
      WaitForSingleObject(h, 20000);
      CloseHandle(h);
      return false;
    }
    CloseHandle(h);
    return rc == 0;
  }
};

TEST_F(Console, EventsSetShutdownAndLeaveTheEndToTheDefault) {
  ASSERT_EQ(psConsoleInit(), 0);
  ASSERT_EQ(psConsoleInit(), 0) << "again, as on an engine restart";
  struct Case {
    DWORD event;
    const char* name;
  };
  const Case cases[] = {{CTRL_C_EVENT, "Ctrl-C"},
                        {CTRL_BREAK_EVENT, "Ctrl-Break"},
                        {CTRL_CLOSE_EVENT, "Close"},
                        {CTRL_SHUTDOWN_EVENT, "Shutdown"},
                        {77, "Unknown"}};
  // The event names differ, so each message is expected once although the log is not cleared
  // between cases. 77 matches no known event and takes the default branch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = gHookRuns;
    EXPECT_FALSE(hostRaiseConsoleEvent(c.event)) << "the default handling ends the process";
    EXPECT_EQ(loggedCount(std::string("ConsoleEventHandler(): Caught ") + c.name + " console event .\n"), 1)
        << "one handler, however often installed";
    EXPECT_EQ(gHookRuns, before + 1);
    EXPECT_TRUE(shutdownSignalled(20000));
  }
  EXPECT_EQ(loggedCount("ConsoleEventHandler(): Cleaning up and terminating Process ...\n"), 5);
}

// A logoff ends another user's session on Windows NT; on Windows 9x it ends
// this process like any other event.
TEST_F(Console, LogoffIsIgnoredOnlyOnWindowsNT) {
  ASSERT_EQ(psConsoleInit(), 0);
  struct Case {
    const char* os;
    bool ignored;
  };
  const Case cases[] = {{"nt4", true}, {"2000", true}, {"95", false}, {"98", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    // Both calls come before the event is raised, since the handler asks psIsWinNT while it
    // handles a logoff.
    hostSetOs(c.os, nullptr);
    psOsInfoReset();
    {
      std::lock_guard<std::mutex> g(gLogM);
      // Every case logs the same texts, so the counts have to start again from zero.
      gLog.clear();
    }
    int before = gHookRuns;
    EXPECT_EQ(hostRaiseConsoleEvent(CTRL_LOGOFF_EVENT) != FALSE, c.ignored);
    EXPECT_EQ(loggedCount("ConsoleEventHandler(): Caught Logoff console event .\n"), 1);
    EXPECT_EQ(loggedCount("ConsoleEventHandler(): Process Detached.\n"), c.ignored ? 1 : 0);
    EXPECT_EQ(loggedCount("ConsoleEventHandler(): Cleaning up and terminating Process ...\n"), c.ignored ? 0 : 1);
    EXPECT_EQ(gHookRuns, before + (c.ignored ? 0 : 1));
    // An ignored logoff has to sit out the whole wait, so its limit is a short 300 ms; an expected
    // signal may take up to 20 seconds.
    EXPECT_EQ(shutdownSignalled(c.ignored ? 300 : 20000), !c.ignored);
  }
  hostSetOs("nt4", nullptr);
  psOsInfoReset();
}

// The handler and the event are process-wide and made once: their failures
// are seen in a fresh process.
TEST(ConsoleDeathTest, InitFailuresAreReported) {
  // The threadsafe style runs the statement in a newly started process, where neither handler nor
  // event exists yet. No fixture is used, so the statement installs the log sink itself, and its
  // checks are folded into the exit code because the parent sees only that.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logMsgSetSink(captureLog);
        hostFaultSet("SetConsoleCtrlHandler", ERROR_ACCESS_DENIED, 1);
        hostFaultSet("CreateEvent", ERROR_NOT_ENOUGH_MEMORY, 1);
        int rc = psConsoleInit();
        bool ok = rc == ERROR_NOT_ENOUGH_MEMORY &&
                  loggedCount("SetConsoleCtrlHandler() failed; reason 5.\n") == 1 &&
                  loggedCount("Error creating shutdown semaphore; reason 8.\n") == 1;
        // A later call makes what failed.
        ok = ok && psConsoleInit() == 0 && !hostRaiseConsoleEvent(CTRL_C_EVENT) && psWaitShutdown() == 0;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ConsoleDeathTest, WaitWithoutEventFails) {
  // In the fresh process psConsoleInit has not run, so the event is null and psWaitShutdown
  // returns -1 without blocking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        logMsgSetSink(captureLog);
        bool ok = psWaitShutdown() == -1 && loggedCount("Wait for shutdown failed.\n") == 1;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
