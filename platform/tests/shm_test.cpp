// Named mutexes, events, semaphores and sections, within one process and
// between two: the test binary runs itself again as the second process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"
#include "shm.h"

namespace {

// ---- the second process ----

#define ROLE_CHECK(c)                                                                               \
  do {                                                                                              \
    if (!(c)) {                                                                                     \
      fprintf(stderr, "child: %s failed at line %d (error %lu)\n", #c, __LINE__,                   \
              (unsigned long)GetLastError());                                                       \
      return 10 + __LINE__ % 200;                                                                   \
    }                                                                                               \
  } while (0)

// Opens the section the parent made, checks its bytes, answers in it.
int roleSection() {
  // The parent made the section without a prefix; opening it as "Local\\" checks that both
  // spellings lead to one object across processes.
  HANDLE s = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Local\\orva-test-section");
  ROLE_CHECK(s != nullptr);
  // A byte count of 0 maps from the offset to the end of the section, so p + 5000 below lies
  // within the parent's 8192 bytes.
  auto* p = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
  ROLE_CHECK(p != nullptr);
  ROLE_CHECK(strcmp(p, "from the parent") == 0);
  ROLE_CHECK(strcmp(p + 5000, "second page") == 0);
  // The section already exists with 8192 bytes, so the 64 asked for here does not matter: the
  // create must hand back a second handle and report ERROR_ALREADY_EXISTS.
  HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "orva-test-section");
  ROLE_CHECK(again != nullptr && GetLastError() == ERROR_ALREADY_EXISTS);
  // Offset 100 is clear of both parent strings: the first takes bytes 0 to 15 with its terminator,
  // the second starts at 5000. The parent looks for the answer there once this process has ended.
  strcpy(p + 100, "from the child");
  ROLE_CHECK(UnmapViewOfFile(p));
  CloseHandle(again);
  CloseHandle(s);
  return 0;
}

// Takes the parent's mutex, says so, and ends without releasing it when
// told to go.
int roleHoldMutex() {
  // Asking for initial ownership has no effect on a mutex that exists already, so the wait below
  // is what really takes it.
  HANDLE m = CreateMutexA(nullptr, TRUE, "orva-test-held");
  ROLE_CHECK(m != nullptr && GetLastError() == ERROR_ALREADY_EXISTS);
  ROLE_CHECK(WaitForSingleObject(m, 10000) == WAIT_OBJECT_0);
  // Each event is opened with just the right its use needs: EVENT_MODIFY_STATE to set one,
  // SYNCHRONIZE to wait on the other.
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, "orva-test-ready");
  HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, "orva-test-go");
  ROLE_CHECK(ready && go);
  // The signal must follow the successful wait on the mutex. Sent earlier, the parent could find
  // the mutex free and take it itself.
  ROLE_CHECK(SetEvent(ready));
  // The limit lets this process end by itself with a failure code if the parent gives up before
  // setting the event.
  ROLE_CHECK(WaitForSingleObject(go, 20000) == WAIT_OBJECT_0);
  return 0;  // still owning the mutex
}

// Makes named objects and ends without closing them.
int roleLeaveObjects() {
  // The handles are dropped on purpose, so only the end of the process can release them. The mutex
  // is left owned and the event signalled, which lets the parent tell a leftover object from a new
  // one.
  ROLE_CHECK(CreateMutexA(nullptr, TRUE, "orva-test-orphan-mutex") != nullptr);
  ROLE_CHECK(CreateEventA(nullptr, TRUE, TRUE, "orva-test-orphan-event") != nullptr);
  HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "orva-test-orphan-section");
  ROLE_CHECK(s != nullptr);
  // A mapped view keeps a section alive just as a handle does, so one is left behind too.
  ROLE_CHECK(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0) != nullptr);
  return 0;
}

// Turns the test binary into the second process. Google Test sets up global environments before
// the first test, so a run with both role variables set performs its role and exits there without
// reaching a test body. A normal run has no such variables and goes on to its tests.
class ChildRoles : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* role = getenv("ORVA_SHM_ROLE");
    const char* host = getenv("ORVA_SHM_HOST");
    if (!role || !host) return;
    // The directory has to be in the environment before the reset, since it decides which host,
    // and so which set of object names, this process uses. It must be the parent's for the two to
    // meet.
    setenv("ORVA_HOST_DIR", host, 1);
    hostReset();
    // Stays 99 when the role matches none of the names below, so a misspelt role fails in the
    // parent. A failed ROLE_CHECK gives 10 to 209, which is never 0 and fits in the eight bits of
    // an exit status.
    int rc = 99;
    if (strcmp(role, "section") == 0) rc = roleSection();
    if (strcmp(role, "hold-mutex") == 0) rc = roleHoldMutex();
    if (strcmp(role, "leave-objects") == 0) rc = roleLeaveObjects();
    // _exit does not flush stdio buffers, so buffered output would be lost without this.
    fflush(nullptr);
    // Leaves at once, without static destructors or exit handlers, so the objects a role left open
    // are still open when the process ends.
    _exit(rc);
  }
};
::testing::Environment* const kRoles = ::testing::AddGlobalTestEnvironment(new ChildRoles);

// Runs this test's binary again as `role`, on the same host.
HANDLE spawnRole(const char* role) {
  // Call this from a test body only: current_test_info() is null outside a running test. The
  // caller owns the returned process handle and normally passes it to exitCodeOf, which closes it.
  // Null means the process could not be started.
  char self[4096];
  if (GetModuleFileNameA(nullptr, self, sizeof self) == 0) return nullptr;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The path is quoted because it may hold spaces. The filter must match an existing test, since
  // Google Test skips the global environments, and with them the role, when no test is selected.
  std::string cmd = std::string("\"") + self + "\" --gtest_filter=" + info->test_suite_name() + "." + info->name();
  // The child gets a copy of this process's environment because CreateProcessA is given no block
  // of its own. The role therefore has to be set here before the call and removed straight after
  // it, whether the call worked or not.
  SetEnvironmentVariableA("ORVA_SHM_ROLE", role);
  SetEnvironmentVariableA("ORVA_SHM_HOST", hostDirectory().c_str());
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessA wants a command line it may write to, hence data() and not c_str(). Handles are
  // not inherited, so the child can reach the parent's objects only by name.
  BOOL ok = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableA("ORVA_SHM_ROLE", nullptr);
  SetEnvironmentVariableA("ORVA_SHM_HOST", nullptr);
  if (!ok) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Waits for the process and closes its handle, so call it once per handle. If the process has not
// ended within 60 seconds the result is 0xDEAD, which matches neither success nor a role's failure
// code.
DWORD exitCodeOf(HANDLE process) {
  DWORD code = 0xDEAD;
  if (WaitForSingleObject(process, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

// The suite name goes into the child's filter through spawnRole, which reads it from the running
// test.
class Shm : public orva::test::HostTest {};

// ---- two processes ----

TEST_F(Shm, SectionIsSharedWithAnotherProcess) {
  HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, "orva-test-section");
  ASSERT_NE(s, nullptr);
  // A successful create also sets the last error: ERROR_SUCCESS for a new object,
  // ERROR_ALREADY_EXISTS for an old one. It has to be read before another call changes it.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  auto* p = static_cast<char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[8191], 0) << "a new section is zero-filled";
  strcpy(p, "from the parent");
  // With 4096-byte pages, offset 5000 falls in the second one, so the test covers more than the
  // first page of the mapping.
  strcpy(p + 5000, "second page");
  HANDLE child = spawnRole("section");
  ASSERT_NE(child, nullptr);
  // Waiting for the exit code also orders the accesses: the child has finished writing at offset
  // 100 before the parent reads it.
  EXPECT_EQ(exitCodeOf(child), 0u);
  EXPECT_STREQ(p + 100, "from the child");
  EXPECT_TRUE(UnmapViewOfFile(p));
  CloseHandle(s);
}

// Two events keep the processes in step: "ready" says that the child owns the mutex, "go" lets it
// end. The checks between them run while ownership is certain, and the ones after exitCodeOf run
// when the owner is surely gone.
TEST_F(Shm, MutexOfAChildThatEndsIsAbandoned) {
  // All three objects must exist before the child starts, because it opens the events and expects
  // its own create of the mutex to find this one. The mutex starts unowned so that the child can
  // take it.
  HANDLE m = CreateMutexA(nullptr, FALSE, "orva-test-held");
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "orva-test-ready");
  HANDLE go = CreateEventA(nullptr, FALSE, FALSE, "orva-test-go");
  ASSERT_TRUE(m && ready && go);
  HANDLE child = spawnRole("hold-mutex");
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 100), WAIT_TIMEOUT) << "the child owns it";
  // Having a handle is not enough to release a mutex; the calling thread must own it.
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
  ASSERT_TRUE(SetEvent(go));
  EXPECT_EQ(exitCodeOf(child), 0u);
  // WAIT_ABANDONED still grants ownership, which is why the release after it succeeds. The next
  // wait then gives a plain WAIT_OBJECT_0.
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "abandonment is reported once";
  EXPECT_TRUE(ReleaseMutex(m));
  for (HANDLE h : {m, ready, go}) CloseHandle(h);
}

TEST_F(Shm, ObjectsOfADeadProcessAreGone) {
  HANDLE child = spawnRole("leave-objects");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(exitCodeOf(child), 0u);
  // The parent never had a handle to these objects, so nothing but the child kept them alive. The
  // open comes first because it cannot create the mutex by accident.
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "orva-test-orphan-mutex"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // The child made its event signalled and this one is asked for unsignalled, so the timeout below
  // proves that no old state was picked up.
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "orva-test-orphan-event");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "a new event, not the child's signalled one";
  HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "orva-test-orphan-section");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  CloseHandle(e);
  CloseHandle(s);
}

// ---- names ----

TEST_F(Shm, SecondCreateOpensTheSameMutex) {
  // This create makes the mutex, so the initial ownership asked for is granted and the test's
  // thread holds it once.
  HANDLE a = CreateMutexA(nullptr, TRUE, "orva-test-m");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  HANDLE b = CreateMutexA(nullptr, TRUE, "orva-test-m");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_NE(a, b);
  std::atomic<DWORD> other{0xFFFF};
  // A wait on the owning thread would succeed by recursion, so another thread has to try. Joining
  // at once makes the result ready to read, and 0xFFFF is none of the expected wait results.
  std::thread([&] { other = WaitForSingleObject(b, 0); }).join();
  EXPECT_EQ(other.load(), WAIT_TIMEOUT);
  // The second create did not take it again: one release frees it.
  EXPECT_TRUE(ReleaseMutex(b));
  // Ownership was counted once, and the release through the other handle brought it to zero. A
  // second release therefore fails even through the handle that first took it.
  EXPECT_FALSE(ReleaseMutex(a));
  // The thread that takes the mutex must also release it. Ending while it owned the mutex would
  // make the next wait report abandonment.
  std::thread([&] {
    other = WaitForSingleObject(b, 0);
    ReleaseMutex(b);
  }).join();
  EXPECT_EQ(other.load(), WAIT_OBJECT_0);
  // Ownership belongs to the thread and the object, not to a handle: three waits through one
  // handle are undone by three releases through the other, and a fourth release fails.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ReleaseMutex(b)) << "recursive across handles";
  EXPECT_FALSE(ReleaseMutex(a));
  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "orva-test-m"), nullptr) << "gone with the last handle";
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Shm, NameRules) {
  // Kept open for the whole test, since the cases below rely on this name being taken by a mutex.
  HANDLE m = CreateMutexA(nullptr, FALSE, "orva-test-n");
  ASSERT_NE(m, nullptr);
  // The captureless lambdas convert to plain function pointers, so each row can hold its own call.
  // Length is tested on both sides of the limit: MAX_PATH characters make a mutex, one more is
  // refused. The differently cased name expects ERROR_SUCCESS, so it makes a separate object.
  struct Case {
    const char* what;
    HANDLE (*call)();
    DWORD err;  // the last error; with ERROR_SUCCESS or ERROR_ALREADY_EXISTS a handle
  } cases[] = {
      {"Global prefix", [] { return CreateMutexA(nullptr, FALSE, "Global\\orva-test-n"); }, ERROR_ALREADY_EXISTS},
      {"Local prefix", [] { return CreateMutexA(nullptr, FALSE, "Local\\orva-test-n"); }, ERROR_ALREADY_EXISTS},
      {"wide name", [] { return CreateMutexW(nullptr, FALSE, u"orva-test-n"); }, ERROR_ALREADY_EXISTS},
      {"open", [] { return OpenMutexA(SYNCHRONIZE, FALSE, "orva-test-n"); }, ERROR_SUCCESS},
      {"case counts", [] { return CreateMutexA(nullptr, FALSE, "ORVA-TEST-N"); }, ERROR_SUCCESS},
      {"event over a mutex", [] { return CreateEventA(nullptr, TRUE, FALSE, "orva-test-n"); }, ERROR_INVALID_HANDLE},
      {"open as event", [] { return OpenEventA(SYNCHRONIZE, FALSE, "orva-test-n"); }, ERROR_INVALID_HANDLE},
      {"section over a mutex",
       [] { return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16, "orva-test-n"); },
       ERROR_INVALID_HANDLE},
      {"semaphore over a mutex", [] { return CreateSemaphoreA(nullptr, 0, 1, "orva-test-n"); }, ERROR_INVALID_HANDLE},
      {"missing", [] { return OpenMutexA(SYNCHRONIZE, FALSE, "orva-test-none"); }, ERROR_FILE_NOT_FOUND},
      {"missing event", [] { return OpenEventA(SYNCHRONIZE, FALSE, "orva-test-none"); }, ERROR_FILE_NOT_FOUND},
      {"open without a name", [] { return OpenMutexA(SYNCHRONIZE, FALSE, nullptr); }, ERROR_INVALID_PARAMETER},
      {"prefix alone", [] { return CreateMutexA(nullptr, FALSE, "Global\\"); }, ERROR_INVALID_NAME},
      {"backslash", [] { return CreateMutexA(nullptr, FALSE, "orva\\test"); }, ERROR_PATH_NOT_FOUND},
      {"too long", [] { return CreateMutexA(nullptr, FALSE, std::string(MAX_PATH + 1, 'x').c_str()); },
       ERROR_FILENAME_EXCED_RANGE},
      {"longest", [] { return CreateMutexA(nullptr, FALSE, std::string(MAX_PATH, 'x').c_str()); }, ERROR_SUCCESS},
      {"odd characters", [] { return CreateEventA(nullptr, TRUE, FALSE, "orva test/é:*?"); }, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A value no case expects shows that the call itself sets the last error, including to
    // ERROR_SUCCESS when it succeeds.
    SetLastError(12345);
    HANDLE h = c.call();
    DWORD err = GetLastError();
    if (c.err == ERROR_SUCCESS || c.err == ERROR_ALREADY_EXISTS) {
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(err, c.err);
      // Closed before the next row, so no row finds an object left by an earlier one.
      CloseHandle(h);
    } else {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(err, c.err);
    }
  }
  // An unnamed object never meets a named one.
  HANDLE u = CreateMutexA(nullptr, FALSE, "");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  CloseHandle(u);
  CloseHandle(m);
}

TEST_F(Shm, TwoHostsNeverShareANamespace) {
  // Stays open while the process moves to the other host and back, so the last create can find it
  // again.
  HANDLE a = CreateMutexA(nullptr, FALSE, "orva-test-host");
  ASSERT_NE(a, nullptr);
  std::string other = orva::test::makeTempDir("orva-host2");
  // Has to be saved before the switch, because hostDirectory() afterwards no longer names the
  // first host.
  std::string mine = hostDirectory();
  setenv("ORVA_HOST_DIR", other.c_str(), 1);
  hostReset();
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "orva-test-host"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  HANDLE b = CreateMutexA(nullptr, FALSE, "orva-test-host");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  // Closed while the second host is still the current one.
  CloseHandle(b);
  setenv("ORVA_HOST_DIR", mine.c_str(), 1);
  hostReset();
  // Back on the first host the same name leads to the first mutex again, which shows that
  // switching hosts did not drop it.
  HANDLE c = CreateMutexA(nullptr, FALSE, "orva-test-host");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  CloseHandle(c);
  CloseHandle(a);
  orva::test::removeTree(other);
}

// ---- named objects and the layer's waits ----

DWORD takeAndReturn(LPVOID p) {
  // Returns 0 when it got the mutex and ends without releasing it, which is the state the next
  // test needs.
  return WaitForSingleObject(static_cast<HANDLE>(p), 5000) == WAIT_OBJECT_0 ? 0 : 1;
}

TEST_F(Shm, ThreadEndingWithANamedMutexAbandonsIt) {
  HANDLE m = CreateMutexA(nullptr, FALSE, "orva-test-t");
  HANDLE t = CreateThread(nullptr, 0, takeAndReturn, m, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // The thread must have ended before the mutex is tried, or the wait below could meet a living
  // owner.
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  // Starts at a value other than 0, so a failed GetExitCodeThread cannot pass for success.
  DWORD code = 9;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(t);
  CloseHandle(m);
}

// The return value differs from the code given to TerminateThread, so a thread that came out of
// its wait normally would be noticed.
DWORD waitForever(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 0;
}

TEST_F(Shm, TerminateEndsAThreadWaitingOnANamedObject) {
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "orva-test-never");
  HANDLE t = CreateThread(nullptr, 0, waitForever, e, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // Gives the thread time to enter its wait, so that the termination meets it blocked there.
  Sleep(30);
  EXPECT_TRUE(TerminateThread(t, 7));
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
  CloseHandle(e);
}

TEST_F(Shm, NamedEventsAutoAndManual) {
  HANDLE autoEv = CreateEventA(nullptr, FALSE, TRUE, "orva-test-auto");
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, "orva-test-manual");
  // A second handle to the same event, used below to show that setting and resetting it is seen
  // through either one.
  HANDLE manual2 = OpenEventA(SYNCHRONIZE, FALSE, "orva-test-manual");
  ASSERT_TRUE(autoEv && manual && manual2);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0) << "initially set";
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT) << "reset by the wait";
  EXPECT_EQ(WaitForSingleObject(manual, 50), WAIT_TIMEOUT);
  // Each thread adds 1 if its wait succeeded. One SetEvent must release both because a
  // manual-reset event is not consumed by a waiter.
  std::atomic<int> woke{0};
  std::thread w1([&] { woke += WaitForSingleObject(manual2, 5000) == WAIT_OBJECT_0; });
  std::thread w2([&] { woke += WaitForSingleObject(manual, 5000) == WAIT_OBJECT_0; });
  // Lets both threads block first. A late one would still get through, as the event stays set.
  Sleep(20);
  EXPECT_TRUE(SetEvent(manual));
  w1.join();
  w2.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(WaitForSingleObject(manual2, 0), WAIT_OBJECT_0) << "stays set";
  EXPECT_TRUE(ResetEvent(manual2));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  for (HANDLE h : {autoEv, manual, manual2}) CloseHandle(h);
}

TEST_F(Shm, MultipleWaitsMixNamedAndLocalObjects) {
  HANDLE local = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE named = CreateEventA(nullptr, FALSE, FALSE, "orva-test-multi");
  // The order matters: the result of a wait for one object is WAIT_OBJECT_0 plus its index, so the
  // named event answers with 1.
  HANDLE hs[2] = {local, named};
  // Joined before the wait below, so the event is already set by then. An auto-reset event keeps
  // its signal until a wait takes it.
  std::thread([&] {
    Sleep(30);
    HANDLE other = OpenEventA(EVENT_MODIFY_STATE, FALSE, "orva-test-multi");
    SetEvent(other);
    CloseHandle(other);
  }).join();
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 5000), WAIT_OBJECT_0 + 1);

  // Wait-all that cannot have the named mutex takes nothing.
  HANDLE m = CreateMutexA(nullptr, FALSE, "orva-test-multi-m");
  // held tells the test that the owner has the mutex, and done tells the owner to give it back.
  // The thread does both steps itself because only the owner can release.
  std::atomic<bool> held{false}, done{false};
  std::thread owner([&] {
    WaitForSingleObject(m, INFINITE);
    held = true;
    while (!done) Sleep(5);
    ReleaseMutex(m);
  });
  while (!held) Sleep(5);
  // One of the two objects is now ready and the other is not, the case in which a wait-all must
  // leave the ready one alone.
  SetEvent(local);
  HANDLE all[2] = {local, m};
  EXPECT_EQ(WaitForMultipleObjects(2, all, TRUE, 150), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_OBJECT_0) << "the local event was not consumed";
  // The check just above consumed the signal, so it is set again for the wait that should succeed.
  SetEvent(local);
  done = true;
  // Once the owner has been joined the mutex is free, and the wait-all can take both objects
  // together.
  owner.join();
  EXPECT_EQ(WaitForMultipleObjects(2, all, TRUE, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(local, 0), WAIT_TIMEOUT) << "taken by the wait-all";
  for (HANDLE h : {local, named, m}) CloseHandle(h);
}

TEST_F(Shm, NamedSemaphoreCountsAcrossHandles) {
  // One unit free, at most two. The count goes 1, 0 by the first wait, then 2 by the release of
  // two, whose previous count is 0. One more would make 3 and is refused without changing the
  // count, so exactly two further waits succeed.
  HANDLE a = CreateSemaphoreA(nullptr, 1, 2, "orva-test-sem");
  HANDLE b = OpenSemaphoreA(SYNCHRONIZE, FALSE, "orva-test-sem");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(a, 2, &prev));
  EXPECT_EQ(prev, 0);
  EXPECT_FALSE(ReleaseSemaphore(b, 1, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  CloseHandle(a);
  CloseHandle(b);
}

// ---- sections ----

TEST_F(Shm, SectionErrors) {
  // 0x20000 bytes are two granules of 0x10000, the unit a view's offset must be a multiple of.
  HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x20000, "orva-test-sec");
  HANDLE ro = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, "orva-test-ro");
  HANDLE readOnly = OpenFileMappingA(FILE_MAP_READ, FALSE, "orva-test-sec");
  ASSERT_TRUE(s && ro && readOnly);
  // Zero bytes means up to the end of the section. From offset 0x10000 there are 0x10000 bytes
  // left, so 0x10001 is one too many, and at 0x20000 nothing is left to map. Offset 4096 is a page
  // boundary but not a granule. A copy view works on a read-only section because its writes never
  // reach the section.
  struct Case {
    const char* what;
    HANDLE h;
    DWORD access, offset;
    SIZE_T bytes;
    DWORD err;  // 0: maps
  } cases[] = {
      {"whole", s, FILE_MAP_ALL_ACCESS, 0, 0, 0},
      {"second granule", s, FILE_MAP_READ, 0x10000, 0x10000, 0},
      {"misaligned offset", s, FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
      {"beyond the end", s, FILE_MAP_READ, 0x10000, 0x10001, ERROR_ACCESS_DENIED},
      {"offset at the end", s, FILE_MAP_READ, 0x20000, 0, ERROR_ACCESS_DENIED},
      {"write through a read handle", readOnly, FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
      {"read through a read handle", readOnly, FILE_MAP_READ, 0, 0, 0},
      {"write on a read-only section", ro, FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
      {"copy of a read-only section", ro, FILE_MAP_COPY, 0, 0, 0},
      {"no access", s, 0, 0, 0, ERROR_INVALID_PARAMETER},
      {"not a section", GetCurrentProcess(), FILE_MAP_READ, 0, 0, ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    void* p = MapViewOfFile(c.h, c.access, 0, c.offset, c.bytes);
    if (c.err == 0) {
      ASSERT_NE(p, nullptr);
      EXPECT_TRUE(UnmapViewOfFile(p));
    } else {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(GetLastError(), c.err);
    }
  }
  // The section's own protection limits the access an open may ask for, so this fails before there
  // is a view.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_WRITE, FALSE, "orva-test-ro"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "orva-test-none"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // With no file behind the section there is nothing to take a size from, so zero is an error.
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "orva-test-zero"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // The size is valid here, so the refusal comes from the protection value.
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, 0x40, 0, 16, "orva-test-bad"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  auto* p = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  // Only the address MapViewOfFile returned ends a view. One inside it is refused and the view
  // stays mapped, as the flush and the proper unmap below show. Flushing does accept an address
  // inside the view.
  EXPECT_FALSE(UnmapViewOfFile(p + 4096));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(FlushViewOfFile(p + 10, 100));
  EXPECT_TRUE(UnmapViewOfFile(p));
  EXPECT_FALSE(UnmapViewOfFile(p)) << "only once";
  for (HANDLE h : {s, ro, readOnly}) CloseHandle(h);
}

TEST_F(Shm, ViewsKeepTheSectionAndCopiesStayPrivate) {
  HANDLE s = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "orva-test-keep");
  auto* p = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  // From here on the view alone holds the section, so its memory and its name must both remain.
  CloseHandle(s);
  strcpy(p, "kept");
  HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "orva-test-keep");
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS) << "the view keeps the name";
  auto* q = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "kept");
  // Writes to a copy view go to private pages. The text read through q must stay "kept" after c is
  // overwritten.
  auto* c = static_cast<char*>(MapViewOfFile(again, FILE_MAP_COPY, 0, 0, 0));
  ASSERT_NE(c, nullptr);
  strcpy(c, "mine");
  EXPECT_STREQ(q, "kept");
  // An unnamed section is the process's own.
  HANDLE u = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, nullptr);
  ASSERT_NE(u, nullptr);
  auto* up = static_cast<char*>(MapViewOfFile(u, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(up, nullptr);
  // The last byte of the 100 asked for.
  up[99] = 1;
  // Views count as users of the section, so every one of them has to go, along with the last
  // handle, before the open below can find the name gone.
  for (void* v : {(void*)p, (void*)q, (void*)c, (void*)up}) EXPECT_TRUE(UnmapViewOfFile(v));
  CloseHandle(again);
  CloseHandle(u);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "orva-test-keep"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Shm, SectionOverADescriptorWritesTheFile) {
  std::string path = host_ + "/mapped.bin";
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // A new file is empty, and touching mapped pages beyond a file's end raises a bus error on
  // Linux. The file therefore gets its full size first.
  ASSERT_EQ(ftruncate(fd, 8192), 0);
  HANDLE s = orvaCreateSectionOverFd(fd, 8192, PAGE_READWRITE);
  close(fd);  // the section keeps its own descriptor
  ASSERT_NE(s, nullptr);
  auto* p = static_cast<char*>(MapViewOfFile(s, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  // Copies seven characters without the terminator, into the second page of the file.
  memcpy(p + 4096, "on disk", 7);
  EXPECT_TRUE(FlushViewOfFile(p, 0));
  EXPECT_TRUE(UnmapViewOfFile(p));
  CloseHandle(s);
  std::string data = orva::test::readFile(path);
  // The data is read back through the ordinary file path after view and handle are closed. Writing
  // through the mapping must not have changed the file's length.
  ASSERT_EQ(data.size(), 8192u);
  EXPECT_EQ(data.substr(4096, 7), "on disk");
}

}  // namespace
