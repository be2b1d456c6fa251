/*
 * Exercises the Win32 threads, handles, mutexes, events, semaphores, critical sections and waits
 * of orvawin.h. A typical test brings a second thread to a known point, by an event or a short
 * sleep, and then checks wait results, last errors and exit codes from the outside. Where a thread
 * has to be terminated, suspended or waited for by handle it comes from CreateThread with one of
 * the small thread functions; elsewhere std::thread is enough. Mutex ownership belongs to a
 * thread, so which thread makes a call matters throughout. Time limits are wide, so that a loaded
 * machine does not fail them.
 */
#include <gtest/gtest.h>
#include <time.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include "orva/host.h"
#include "orvawin.h"

namespace {

// The owner takes the mutex three times and has to release it three times. After two releases
// another thread still times out, and a fourth release fails because nobody owns it any more.
TEST(Mutex, RecursiveForOwnerAndExclusiveForOthers) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
  // 0xFFFF is none of the wait results expected here, so a thread that never stored its result
  // would show.
  std::atomic<DWORD> other{0xFFFF};
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT) << "still held once";
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
  CloseHandle(m);
}

TEST(Mutex, ReleaseByNonOwnerFails) {
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  std::atomic<BOOL> ok{TRUE};
  std::atomic<DWORD> err{0};
  std::thread([&] {
    ok = ReleaseMutex(m);
    // The last error is kept per thread, so it has to be read in the thread whose call failed.
    err = GetLastError();
  }).join();
  EXPECT_FALSE(ok.load());
  EXPECT_EQ(err.load(), (DWORD)ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

// Expects an array of the mutex, an event to announce that it is held, and an event nobody sets.
// It never gets to its return, so the test has to terminate it.
DWORD holdAndWait(LPVOID p) {
  auto** hs = static_cast<HANDLE*>(p);
  WaitForSingleObject(hs[0], INFINITE);  // take the mutex
  SetEvent(hs[1]);
  WaitForSingleObject(hs[2], INFINITE);  // never signalled
  return 0;
}

TEST(Mutex, TerminatedOwnerAbandonsToNextWaiter) {
  HANDLE hs[3] = {CreateMutexA(nullptr, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                  CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  HANDLE t = CreateThread(nullptr, 0, holdAndWait, hs, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // Without this wait the thread might be terminated before it owned the mutex, and nothing would
  // be abandoned.
  ASSERT_EQ(WaitForSingleObject(hs[1], 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(hs[0], 0), WAIT_TIMEOUT);
  EXPECT_TRUE(TerminateThread(t, 77));
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 77u);
  // An abandoned wait still hands over ownership, which is why the release that follows succeeds.
  EXPECT_EQ(WaitForSingleObject(hs[0], 5000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(hs[0]));
  // The second take gives an ordinary result, so the abandoned mark was cleared by the first.
  EXPECT_EQ(WaitForSingleObject(hs[0], 0), WAIT_OBJECT_0) << "abandonment is reported once";
  ReleaseMutex(hs[0]);
  for (HANDLE h : hs) CloseHandle(h);
  CloseHandle(t);
}

// Sleeps without end, so an exit code other than 1 has to come from TerminateThread.
DWORD sleeper(LPVOID) {
  Sleep(INFINITE);
  return 1;
}

TEST(Thread, TerminateEndsSleepingThread) {
  HANDLE t = CreateThread(nullptr, 0, sleeper, nullptr, 0, nullptr);
  // Gives the thread time to fall asleep, so that the termination meets a sleeping thread and not
  // one just starting.
  Sleep(20);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
  TerminateThread(t, 5);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 5u);
  CloseHandle(t);
}

// Covers an event, a thread and the calling thread's pseudo handle, then the arguments that are
// refused. Closing one handle must leave the object usable through the other.
TEST(Handle, DuplicateIsASecondHandleToTheObject) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_TRUE(SetEvent(dup)) << "the object lives while the second handle is open";
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(dup));

  // A thread seen to its end through the second handle alone.
  HANDLE t = CreateThread(nullptr, 0, sleeper, nullptr, 0, nullptr);
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), t, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  // From here on only the duplicate refers to the thread: terminating it, waiting for it and
  // reading its exit code all go through that handle.
  CloseHandle(t);
  EXPECT_TRUE(TerminateThread(dup, 9));
  ASSERT_EQ(WaitForSingleObject(dup, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(dup, &code));
  EXPECT_EQ(code, 9u);
  CloseHandle(dup);

  // The calling thread's pseudo handle becomes a real one.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &dup, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  // The pseudo handle stands for whichever thread uses it. The duplicate has to differ from it and
  // still name this thread.
  EXPECT_NE(dup, GetCurrentThread());
  EXPECT_EQ(GetThreadId(dup), GetCurrentThreadId());
  CloseHandle(dup);

  // A value that was never handed out as a handle. It serves both as a foreign process and as a
  // bad source.
  HANDLE other = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234));
  // Each case spoils a single argument and leaves the others valid, so the error code can be
  // traced to it. The target variable has to stay null after a failure.
  struct Case {
    const char* name;
    HANDLE process, source;
    bool target;
    DWORD error;
  } cases[] = {
      {"another process", other, GetCurrentThread(), true, ERROR_INVALID_PARAMETER},
      {"no target", GetCurrentProcess(), GetCurrentThread(), false, ERROR_INVALID_PARAMETER},
      {"not a handle", GetCurrentProcess(), other, true, ERROR_INVALID_HANDLE},
      {"null", GetCurrentProcess(), nullptr, true, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE out = nullptr;
    EXPECT_FALSE(DuplicateHandle(c.process, c.source, GetCurrentProcess(), c.target ? &out : nullptr, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(out, nullptr);
  }
}

// Writes its thread id through the pointer, so the caller's variable has to live until the thread
// has ended.
DWORD returns42(LPVOID p) {
  *static_cast<DWORD*>(p) = GetCurrentThreadId();
  return 42;
}

// Created suspended, the thread does not run, and the first wait times out. ResumeThread returns
// the suspend count from before the call, which is 1. The id the thread saw must equal the one
// CreateThread gave out.
TEST(Thread, ExitCodeIdAndSuspendedStart) {
  DWORD seen = 0, tid = 0;
  HANDLE t = CreateThread(nullptr, 0, returns42, &seen, CREATE_SUSPENDED, &tid);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(WaitForSingleObject(t, 100), WAIT_TIMEOUT);
  EXPECT_EQ(ResumeThread(t), 1u);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(seen, tid);
  EXPECT_NE(tid, GetCurrentThreadId());
  CloseHandle(t);
}

TEST(Thread, CreateFailureIsInjectable) {
  // Armed for one call: the first CreateThread fails with the chosen error, the second works.
  hostFaultSet("CreateThread", ERROR_NOT_ENOUGH_MEMORY, 1);
  DWORD x;
  EXPECT_EQ(CreateThread(nullptr, 0, returns42, &x, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  HANDLE t = CreateThread(nullptr, 0, returns42, &x, 0, nullptr);
  ASSERT_NE(t, nullptr) << "the fault fires once";
  // The thread writes to the local x, so the test must not return before it has ended.
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

// The first event resets itself and starts out signalled: one wait uses up the signal and the next
// times out. The manual one satisfies every wait until ResetEvent.
TEST(Event, AutoResetWakesOneManualStays) {
  HANDLE a = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  HANDLE m = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetEvent(m);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ResetEvent(m);
  EXPECT_EQ(WaitForSingleObject(m, 10), WAIT_TIMEOUT);
  CloseHandle(a);
  CloseHandle(m);
}

TEST(Event, WakesWaiterInAnotherThread) {
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> r{0xFFFF};
  std::thread w([&] { r = WaitForSingleObject(e, 5000); });
  // The sleep makes it likely that the waiter is asleep already. If it is not, the result is the
  // same, because the event stays signalled until a wait takes it.
  Sleep(20);
  SetEvent(e);
  w.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  CloseHandle(e);
}

// Only the second event is set at first, so waiting for either returns its index, 1. Both events
// are manual-reset, so that wait does not use up the signal, and setting the first is then enough
// for the wait on both.
TEST(Wait, MultipleAnyAndAll) {
  HANDLE e[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 10), WAIT_TIMEOUT);
  std::thread s([&] {
    Sleep(20);
    SetEvent(e[1]);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 5000), WAIT_OBJECT_0 + 1);
  s.join();
  EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 10), WAIT_TIMEOUT);
  SetEvent(e[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, 10), WAIT_OBJECT_0);
  CloseHandle(e[0]);
  CloseHandle(e[1]);
}

TEST(Wait, BadHandles) {
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(SetEvent(nullptr));
}

// Starts at 1 with a maximum of 2. One wait brings the count to 0, so the release of two reports 0
// as the previous count and fills it up, and one more is refused.
TEST(Semaphore, CountsAndMaximum) {
  HANDLE s = CreateSemaphoreA(nullptr, 1, 2, nullptr);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 2, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
  CloseHandle(s);
}

// Eight threads add 20000 each to a plain long, so a lost update would leave less than 160000.
// Each enters twice and leaves twice, which also shows that the owner can enter again without
// blocking itself.
TEST(CriticalSection, ContendedCounter) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  long counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 20000; ++j) {
        EnterCriticalSection(&cs);
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8 * 20000);
  DeleteCriticalSection(&cs);
}

}  // namespace

namespace {

// Takes the same array as holdAndWait, but here the last event does get set, so the thread ends by
// itself.
DWORD ownAndExit(LPVOID p) {
  auto** hs = static_cast<HANDLE*>(p);
  WaitForSingleObject(hs[0], INFINITE);
  SetEvent(hs[1]);
  WaitForSingleObject(hs[2], INFINITE);
  return 0;  // ends still owning the mutex
}

// The only handle is closed while the thread owns the mutex. The mutex has to live on until the
// thread's end has dealt with its ownership.
TEST(Mutex, OwnershipOutlivesTheLastHandle) {
  HANDLE hs[3] = {CreateMutexA(nullptr, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                  CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  HANDLE t = CreateThread(nullptr, 0, ownAndExit, hs, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(hs[1], 5000), WAIT_OBJECT_0);
  CloseHandle(hs[0]);  // the owner still holds it; its end abandons it safely
  SetEvent(hs[2]);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  CloseHandle(t);
  CloseHandle(hs[1]);
  CloseHandle(hs[2]);
}

DWORD waitAndClose(LPVOID p) {
  HANDLE e = static_cast<HANDLE>(p);
  WaitForSingleObject(e, INFINITE);
  CloseHandle(e);
  return 0;
}

// The woken thread may close the event while SetEvent is still at work on it, so the call must not
// depend on the handle staying open. That is a matter of timing, hence the 50 rounds. The test
// does not close the event itself, since the waiter already does.
TEST(Event, WaiterMayCloseWhileSetterSignals) {
  for (int i = 0; i < 50; ++i) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, waitAndClose, e, 0, nullptr);
    Sleep(1);
    SetEvent(e);  // the waiter closes the only handle as soon as it wakes
    WaitForSingleObject(t, 5000);
    CloseHandle(t);
  }
}

}  // namespace

namespace {

// Counts only the calling thread's processor time, so each waiter has to measure itself.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Uses the steady clock, so it gives real milliseconds.
long long msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Waiters on a held mutex sleep: a spinning wait would show as processor
// time while the holder keeps it.
TEST(Mutex, WaitersSleepWithoutProcessorTime) {
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  constexpr int kWaiters = 4;
  std::atomic<int> started{0};
  // Each thread writes only its own element, and the elements are read after the joins, so they
  // need no lock.
  std::vector<DWORD> results(kWaiters, 0xFFFF);
  std::vector<double> cpu(kWaiters, -1);
  std::vector<std::thread> ts;
  for (int i = 0; i < kWaiters; ++i)
    ts.emplace_back([&, i] {
      ++started;
      double c0 = threadCpuMs();
      results[i] = WaitForSingleObject(m, 10000);
      cpu[i] = threadCpuMs() - c0;
      // Passes the mutex on; without it the other waiters would not get an ordinary take.
      if (results[i] == WAIT_OBJECT_0) ReleaseMutex(m);
    });
  while (started.load() < kWaiters) Sleep(1);
  // This is the stretch being measured. A spinning waiter could use up to 400 ms of processor time
  // in it, while the limit below is 40.
  Sleep(400);
  EXPECT_TRUE(ReleaseMutex(m));
  for (auto& t : ts) t.join();
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(results[i], WAIT_OBJECT_0);
    EXPECT_LT(cpu[i], 40.0) << "waiter " << i << " used " << cpu[i] << " ms of processor time in a 400 ms wait";
  }
  CloseHandle(m);
}

TEST(Mutex, ContendedTakesAreExclusiveAndCounted) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  long counter = 0;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 20000; ++j) {
        // A failed wait ends the thread early, which shows as a counter below 160000.
        if (WaitForSingleObject(m, 10000) != WAIT_OBJECT_0) return;
        WaitForSingleObject(m, 0);  // the owner takes it again
        // fetch_add returns the number of threads inside before this one, so anything but 0 means
        // that two held the mutex together.
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        inside.fetch_sub(1);
        ReleaseMutex(m);
        ReleaseMutex(m);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8 * 20000);
  EXPECT_EQ(overlaps.load(), 0);
  // This comes from a thread that never took the mutex before, so it succeeds at once only if the
  // two takes of every round were matched by two releases.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "every take was given back";
  ReleaseMutex(m);
  CloseHandle(m);
}

// Holds long enough now and then that waiters go to sleep, many at a time:
// a give-back that wakes no one shows as a wait that times out.
TEST(Mutex, SleepersAreAlwaysWokenInTurn) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  constexpr int kThreads = 8, kRounds = 3000;
  long counter = 0;
  std::atomic<int> timeouts{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      for (int j = 0; j < kRounds; ++j) {
        // A timeout of 3 seconds is far longer than the short holds can add up to, so it points to
        // a missed wake-up.
        if (WaitForSingleObject(m, 3000) != WAIT_OBJECT_0) {
          ++timeouts;
          return;
        }
        // With 8 threads, i + j is divisible by 8 for one thread in any given round, and for each
        // thread in every eighth of its rounds.
        if ((i + j) % 8 == 0) {
          // Spins for the 20 microseconds, because a sleep this short would usually last much
          // longer.
          auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
          while (std::chrono::steady_clock::now() < until) {
          }
        }
        ++counter;
        ReleaseMutex(m);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(timeouts.load(), 0);
  EXPECT_EQ(counter, (long)kThreads * kRounds);
  CloseHandle(m);
}

TEST(Mutex, TimedWaitOnAHeldMutexTimesOut) {
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  std::atomic<DWORD> r{0xFFFF};
  std::atomic<long long> took{-1};
  std::thread([&] {
    auto t0 = std::chrono::steady_clock::now();
    r = WaitForSingleObject(m, 150);
    took = msSince(t0);
  }).join();
  EXPECT_EQ(r.load(), WAIT_TIMEOUT);
  // Slightly less than the 150 ms asked for, to allow for differences between clocks.
  EXPECT_GE(took.load(), 140);
  EXPECT_LT(took.load(), 3000);
  ReleaseMutex(m);
  std::thread([&] {
    r = WaitForSingleObject(m, 150);
    // The release has to come from this same thread: otherwise it would end as the owner and leave
    // the mutex abandoned.
    if (r == WAIT_OBJECT_0) ReleaseMutex(m);
  }).join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  CloseHandle(m);
}

// Does not look at the wait result. Exit code 0 would mean that the wait had returned, so the
// test's code 3 shows that it did not.
DWORD waitForever(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 0;
}

// A thread asleep on a held mutex ends when terminated (the layer looks
// every 50 ms) and never becomes its owner.
TEST(Mutex, TerminatedWaiterEndsWithoutTakingIt) {
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, waitForever, m, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // Long enough for the thread to be asleep on the mutex, which the check after it confirms as far
  // as the thread not having ended.
  Sleep(100);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT) << "still waiting";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(TerminateThread(t, 3));
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_LT(msSince(t0), 1000);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 3u);
  EXPECT_TRUE(ReleaseMutex(m)) << "the owner still holds it";
  std::atomic<DWORD> r{0xFFFF};
  std::thread([&] {
    r = WaitForSingleObject(m, 1000);
    if (r == WAIT_OBJECT_0) ReleaseMutex(m);
  }).join();
  // Had the terminated thread been recorded as an owner, this wait would give WAIT_ABANDONED
  // instead.
  EXPECT_EQ(r.load(), WAIT_OBJECT_0) << "not abandoned: the waiter never held it";
  CloseHandle(t);
  CloseHandle(m);
}

// Reports through its exit code: 0 if it got the mutex and gave it back, 1 if the wait failed.
DWORD takeAndRelease(LPVOID p) {
  HANDLE m = static_cast<HANDLE>(p);
  if (WaitForSingleObject(m, 10000) != WAIT_OBJECT_0) return 1;
  ReleaseMutex(m);
  return 0;
}

// A suspended thread does not take the mutex it was waiting for; resumed,
// it does.
TEST(Mutex, SuspendedWaiterLeavesItToOthers) {
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  HANDLE t = CreateThread(nullptr, 0, takeAndRelease, m, 0, nullptr);
  ASSERT_NE(t, nullptr);
  Sleep(50);
  // SuspendThread returns the count from before the call: 0 here, and 1 from ResumeThread later.
  EXPECT_EQ(SuspendThread(t), 0u);
  EXPECT_TRUE(ReleaseMutex(m));
  Sleep(100);
  std::atomic<DWORD> r{0xFFFF};
  std::thread([&] {
    r = WaitForSingleObject(m, 1000);
    if (r == WAIT_OBJECT_0) ReleaseMutex(m);
  }).join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0) << "free while the waiter is suspended";
  // The mutex is free by now, so the thread would have ended by itself if it were not suspended.
  EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);
  EXPECT_EQ(ResumeThread(t), 1u);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  // Starts at 9 so that the 0 checked below can only come from the thread.
  DWORD code = 9;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 0u) << "took it once resumed";
  CloseHandle(t);
  CloseHandle(m);
}

// Wait-all on a mutex another thread keeps taking: when it returns, the
// mutex is the caller's.
TEST(Wait, AllWithABusyMutexOwnsItOnReturn) {
  // The event is manual-reset and set from the start, so it never holds the wait up; only the
  // mutex decides when it returns.
  HANDLE hs[2] = {CreateMutexA(nullptr, FALSE, nullptr), CreateEventA(nullptr, TRUE, TRUE, nullptr)};
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      if (WaitForSingleObject(hs[0], 1000) == WAIT_OBJECT_0) ReleaseMutex(hs[0]);
    }
  });
  int owned = 0;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(WaitForMultipleObjects(2, hs, TRUE, 5000), WAIT_OBJECT_0);
    // Only the owner can release, so each success shows that the wait really took the mutex. It
    // also frees it for the other thread and for the next round.
    if (ReleaseMutex(hs[0])) ++owned;
  }
  // Has to be set before the join, since the other thread loops until it sees it.
  stop = true;
  churn.join();
  EXPECT_EQ(owned, 300);
  CloseHandle(hs[0]);
  CloseHandle(hs[1]);
}

// The event is never set, so the wait can end only through the mutex, at index 1.
TEST(Wait, AnyTakesAMutexWhenItsOwnerLetsGo) {
  HANDLE hs[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateMutexA(nullptr, TRUE, nullptr)};
  std::atomic<DWORD> r{0xFFFF};
  std::atomic<BOOL> released{FALSE};
  std::thread w([&] {
    r = WaitForMultipleObjects(2, hs, FALSE, 5000);
    // Called in the waiting thread because ownership went to that thread; from the main thread the
    // call would fail even after a correct wait.
    released = ReleaseMutex(hs[1]);
  });
  Sleep(30);
  EXPECT_TRUE(ReleaseMutex(hs[1]));
  w.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0 + 1);
  EXPECT_TRUE(released.load()) << "the waiter owned it";
  CloseHandle(hs[0]);
  CloseHandle(hs[1]);
}

}  // namespace
