// The service control manager: the database in the registry, a service
// program started as a process of its own, controls through its dispatcher
// against the status log, and the svc tool.
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"
#include "toolrun.h"

namespace {

using orva::test::readFile;
using orva::test::runTool;
using orva::test::toolPath;

// SERVICE_ACCEPT_STOP is 1 and SERVICE_ACCEPT_PAUSE_CONTINUE is 2, so the mask is 3. The log shows
// it while the service runs or is paused, and the svc tool prints it as accepts=0x3.
constexpr DWORD kBoth = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;

// Gives each test an open manager handle in m_ and a service image reachable as a Windows path.
// Tests register services through create(), which notes their names in made_, and wait with
// waitState(), since a service changes state in its own process. TearDown goes through made_ to
// stop what still runs, so a service made by other means has to be added to made_ by hand.
class Services : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    std::string prog = ORVA_TEST_SVCPROG;
    // The program's path is split at its last slash: for /b/tests/prog the directory /b/tests
    // becomes drive P: and the image is P:\prog.exe.
    ASSERT_TRUE(hostMapDrive('P', prog.substr(0, prog.rfind('/'))));
    image_ = "P:\\" + prog.substr(prog.rfind('/') + 1) + ".exe";
    m_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_, nullptr);
  }
  // Services are stopped while m_ is still open, and the base class is torn down last.
  void TearDown() override {
    // A service left running is stopped, so no process outlives the test.
    for (auto& n : made_) {
      // The open fails for a name the test deleted or never managed to create, so each later step
      // checks h. A name listed twice does no harm: the second pass finds the service stopped or
      // gone.
      SC_HANDLE h = OpenServiceA(m_, n.c_str(), SERVICE_ALL_ACCESS);
      SERVICE_STATUS s;
      if (h && QueryServiceStatus(h, &s) && s.dwCurrentState != SERVICE_STOPPED) {
        ControlService(h, SERVICE_CONTROL_STOP, &s);
        // The control only asks for the stop, so the loop waits for the state itself before it
        // goes on.
        waitState(n, SERVICE_STOPPED);
      }
      if (h) CloseServiceHandle(h);
    }
    CloseServiceHandle(m_);
    HostTest::TearDown();
  }
  SC_HANDLE create(const char* name, DWORD start = SERVICE_DEMAND_START) {
    // The name is noted before the call, so a failed creation leaves an entry too, which TearDown
    // skips or finds stopped. The caller owns the returned handle and has to close it.
    made_.push_back(name);
    return CreateServiceA(m_, name, "Test Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                          SERVICE_ERROR_NORMAL, image_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // Waits (10 seconds at most) for the state; whether it came.
  static bool waitState(const std::string& name, unsigned state) {
    // The deadline uses the steady clock and not the host's, which a time scale can speed up. The
    // state is polled every 10 ms, so one that lasts for less can be missed: wait only for states
    // that persist.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (hostServiceStatus(name.c_str()).state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Cuts the status log down to its state codes, so that a test can compare the whole sequence at
  // once.
  static std::vector<unsigned> states(const char* name) {
    std::vector<unsigned> v;
    for (auto& s : hostServiceStatusLog(name)) v.push_back(s.state);
    return v;
  }
  SC_HANDLE m_ = nullptr;
  std::string image_;
  std::vector<std::string> made_;
};

// Creates one service and looks at it from both sides: as values under its registry key and
// through the manager's calls. The key is opened in lower case although the service was created as
// "Keeper", because registry names ignore case.
TEST_F(Services, DatabaseIsTheServicesKey) {
  SC_HANDLE h = create("Keeper", SERVICE_AUTO_START);
  ASSERT_NE(h, nullptr);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\keeper", 0, KEY_READ, &k),
            ERROR_SUCCESS);
  DWORD type = 0, v = 0, size = sizeof v;
  ASSERT_EQ(RegQueryValueExA(k, "Type", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  // 16 is SERVICE_WIN32_OWN_PROCESS, as create() passes it.
  EXPECT_EQ(v, 16u);
  // The size is both input and output: a query replaces the buffer's capacity with the length of
  // the data. It has to be set again before the next query.
  size = sizeof v;
  ASSERT_EQ(RegQueryValueExA(k, "Start", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  // 2 is SERVICE_AUTO_START, the start type given above in place of create()'s default.
  EXPECT_EQ(v, 2u);
  char text[MAX_PATH];
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(k, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(text), image_);
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(k, "DisplayName", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, "Test Service");
  RegCloseKey(k);

  // A name that differs only in case is the same service, so the second creation is refused.
  EXPECT_EQ(create("KEEPER"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_EXISTS);
  EXPECT_EQ(OpenServiceA(m_, "Nobody", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
  // A key of the services tree that is no service.
  HKEY ev = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog", &ev), ERROR_SUCCESS);
  RegCloseKey(ev);
  EXPECT_EQ(OpenServiceA(m_, "EventLog", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);

  SERVICE_STATUS s{};
  ASSERT_TRUE(QueryServiceStatus(h, &s));
  EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_STOPPED);
  // The service was never started, so there is no process to take the control, and the call fails
  // before any handler is involved.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_NOT_ACTIVE);
  // Nothing is running, so the deletion is not held back: once the handle is closed the name is
  // unknown, not merely marked for deletion.
  ASSERT_TRUE(DeleteService(h));
  CloseServiceHandle(h);
  EXPECT_EQ(OpenServiceA(m_, "Keeper", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
}

// The output file is read only after the service reports running, which relies on the program
// having written it by then.
TEST_F(Services, StartRunsTheImageAsAProcessAndPassesTheArguments) {
  SC_HANDLE h = create("Keeper");
  ASSERT_NE(h, nullptr);
  LPCSTR args[] = {"one", "two words"};
  ASSERT_TRUE(StartServiceA(h, 2, args)) << GetLastError();
  ASSERT_TRUE(waitState("Keeper", SERVICE_RUNNING));
  std::string out = readFile(hostPath("svcprog.out"));
  // The first service argument is the service's own name, followed by those given to
  // StartServiceA. "two words" arrives as one argument, so the space does not split it on its way
  // to the process.
  EXPECT_EQ(out, "argv0=" + image_ + "\nstdout=/dev/null\narg=Keeper\narg=one\narg=two words\n");
  // A second start is refused while the first process lives.
  EXPECT_FALSE(StartServiceA(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_ALREADY_RUNNING);
  CloseServiceHandle(h);
}

// Sends one control after another and then compares the whole status log. Each accepted control
// adds to the log and a refused one adds nothing, so adding or moving a call here means changing
// the expected table as well.
TEST_F(Services, ControlsAgainstTheStatusLog) {
  SC_HANDLE h = create("Keeper");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(waitState("Keeper", SERVICE_RUNNING));
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_PAUSE, &s));
  EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_PAUSED);
  // Interrogation leaves the state as it is, but the service reports its status again, which gives
  // the second paused entry in the log.
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &s));
  EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_PAUSED);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_CONTINUE, &s));
  EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_RUNNING);
  // A user-defined code goes to the handler; one the service cannot accept
  // does not.
  ASSERT_TRUE(ControlService(h, 200, &s));
  // The service accepts stop and pause/continue only, so shutdown is turned away by the manager.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_SHUTDOWN, &s));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SERVICE_CONTROL);
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  // The service thread may have reported stopped before the answer.
  EXPECT_TRUE(s.dwCurrentState == SERVICE_STOP_PENDING || s.dwCurrentState == SERVICE_STOPPED) << s.dwCurrentState;
  ASSERT_TRUE(waitState("Keeper", SERVICE_STOPPED));
  auto log = hostServiceStatusLog("Keeper");
  ASSERT_EQ(log.size(), 8u);
  // In order: 2 start pending, 4 running, 7 from the pause, 7 from the interrogation, 4 from the
  // continue, 4 from code 200, 3 stop pending, 1 stopped. The refused shutdown has no entry. The
  // two pending states accept no controls and carry checkpoint 1.
  struct Want {
    unsigned state, accepts, checkpoint;
  } want[] = {{2, 0, 1}, {4, kBoth, 0}, {7, kBoth, 0}, {7, kBoth, 0},
              {4, kBoth, 0}, {4, kBoth, 0}, {3, 0, 1}, {1, 0, 0}};
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].type, 16u);
    EXPECT_EQ(log[i].state, want[i].state);
    EXPECT_EQ(log[i].controls, want[i].accepts);
    EXPECT_EQ(log[i].checkpoint, want[i].checkpoint);
    EXPECT_EQ(log[i].win32, 0u);
  }
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &s));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_NOT_ACTIVE);
  CloseServiceHandle(h);
}

// The "slow" argument makes the program stay in its pending state long enough for the poll in
// waitState() to see it and for both controls to be tried.
TEST_F(Services, NoControlWhileStartIsPending) {
  SC_HANDLE h = create("Keeper");
  ASSERT_NE(h, nullptr);
  LPCSTR args[] = {"slow"};
  ASSERT_TRUE(StartServiceA(h, 1, args));
  ASSERT_TRUE(waitState("Keeper", SERVICE_START_PENDING));
  SERVICE_STATUS s{};
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // Interrogation needs no accept bit, yet it is refused here too: what counts is the pending
  // state, not the mask.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &s));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  ASSERT_TRUE(waitState("Keeper", SERVICE_RUNNING));
  EXPECT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  ASSERT_TRUE(waitState("Keeper", SERVICE_STOPPED));
  // Neither refused control left an entry: the log holds start pending, running, stop pending and
  // stopped only.
  EXPECT_EQ(states("Keeper"), (std::vector<unsigned>{2, 4, 3, 1}));
  CloseServiceHandle(h);
}

// With "crash" the program reports running and then ends without reporting stopped. The third log
// entry is therefore recorded on its behalf, with ERROR_PROCESS_ABORTED as the exit code, and a
// status query returns the same code.
TEST_F(Services, AProcessEndingWithoutStoppedIsRecordedAborted) {
  SC_HANDLE h = create("Keeper");
  ASSERT_NE(h, nullptr);
  LPCSTR args[] = {"crash"};
  ASSERT_TRUE(StartServiceA(h, 1, args));
  ASSERT_TRUE(waitState("Keeper", SERVICE_STOPPED));
  auto log = hostServiceStatusLog("Keeper");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].state, 4u);
  EXPECT_EQ(log[2].state, 1u);
  EXPECT_EQ(log[2].win32, (unsigned)ERROR_PROCESS_ABORTED);
  SERVICE_STATUS s{};
  ASSERT_TRUE(QueryServiceStatus(h, &s));
  EXPECT_EQ(s.dwWin32ExitCode, (DWORD)ERROR_PROCESS_ABORTED);
  // It can be started again.
  ASSERT_TRUE(StartServiceA(h, 0, nullptr));
  ASSERT_TRUE(waitState("Keeper", SERVICE_RUNNING));
  CloseServiceHandle(h);
}

// The stopped state is reported by the service before its process has ended, so the next round's
// start can overlap with the old process. Three rounds give two such restarts.
TEST_F(Services, StartedAgainRightAfterItStopped) {
  SC_HANDLE h = create("Keeper");
  ASSERT_NE(h, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(waitState("Keeper", SERVICE_RUNNING));
    SERVICE_STATUS s{};
    // The new dispatcher takes controls, whatever the last process does
    // on its way out.
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &s)) << GetLastError();
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
    ASSERT_TRUE(waitState("Keeper", SERVICE_STOPPED));
  }
  CloseServiceHandle(h);
}

// Goes through the ways a start or a creation can be refused, each with its own error code.
TEST_F(Services, StartFailures) {
  SC_HANDLE h = create("Off", SERVICE_DISABLED);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(StartServiceA(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DISABLED);
  CloseServiceHandle(h);
  // Added by hand, because this service needs another image than the one create() registers.
  made_.push_back("Gone");
  h = CreateServiceA(m_, "Gone", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                     SERVICE_ERROR_NORMAL, "P:\\nothing.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  // Creation succeeds although the image does not exist: the path is looked up only when the
  // service is started.
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(StartServiceA(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  CloseServiceHandle(h);
  // The fault is armed for one call. "Off" would fail with ERROR_SERVICE_DISABLED by itself, so
  // ERROR_ACCESS_DENIED shows that the injected error comes before that check.
  hostFaultSet("StartService", ERROR_ACCESS_DENIED, 1);
  h = OpenServiceA(m_, "Off", SERVICE_ALL_ACCESS);
  EXPECT_FALSE(StartServiceA(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
  CloseServiceHandle(h);
  // The name becomes a registry key, and a backslash separates keys, so such a name cannot stand
  // for a single service. The plain 3 and 1 are SERVICE_DEMAND_START and SERVICE_ERROR_NORMAL.
  EXPECT_EQ(CreateServiceA(m_, "a\\b", nullptr, 0, SERVICE_WIN32_OWN_PROCESS, 3, 1, "x", nullptr, nullptr, nullptr,
                           nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
}

// With the variable removed, the test process counts as one the manager did not start, so it has
// no controller to connect to. The dispatcher then returns at once instead of blocking until its
// services stop.
TEST_F(Services, DispatcherOutsideTheManager) {
  unsetenv("ORVA_SERVICE_NAME");
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>("x"), [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerA("x", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // Type 16 and state 4 describe an ordinary running service, so the null handle is what makes the
  // call fail.
  SERVICE_STATUS s{16, 4, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(nullptr, &s));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// Deleting a running service only marks it. New opens are refused, while the handle opened earlier
// keeps working, and the test needs it to stop the service.
TEST_F(Services, DeleteWhileRunningWaitsForTheStop) {
  SC_HANDLE h = create("Keeper");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(StartServiceA(h, 0, nullptr));
  ASSERT_TRUE(waitState("Keeper", SERVICE_RUNNING));
  ASSERT_TRUE(DeleteService(h));
  EXPECT_EQ(OpenServiceA(m_, "Keeper", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  ASSERT_TRUE(waitState("Keeper", SERVICE_STOPPED));
  CloseServiceHandle(h);
  // The error has changed from marked-for-delete to does-not-exist: after the stop and the closing
  // of the handle the entry is really gone.
  EXPECT_EQ(OpenServiceA(m_, "Keeper", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
}

// Takes a service through its life with the command line tool. Each command is a process of its
// own, so whatever one leaves for the next has to be kept by the host and not in a handle.
TEST_F(Services, TheSvcTool) {
  std::string svc = toolPath("svc");
  auto r = runTool(svc, {"create", "Keeper", image_, "Keeper Service"}, host_);
  ASSERT_EQ(r.rc, 0) << r.err;
  made_.push_back("Keeper");
  r = runTool(svc, {"start", "Keeper"}, host_);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(runTool(svc, {"wait", "Keeper", "running"}, host_).rc, 0);
  r = runTool(svc, {"pause", "Keeper"}, host_);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("STATE              : 7  PAUSED\n"), std::string::npos) << r.out;
  // Pausing a service that is already paused succeeds, and it accounts for the second PAUSED line
  // in the log below.
  r = runTool(svc, {"pause", "Keeper"}, host_);
  EXPECT_EQ(r.rc, 0);
  r = runTool(svc, {"query", "Keeper"}, host_);
  EXPECT_NE(r.out.find("STATE              : 7  PAUSED\n"), std::string::npos) << r.out;
  // 50 lies below 128, where user-defined controls begin, and is refused with 1052,
  // ERROR_INVALID_SERVICE_CONTROL.
  r = runTool(svc, {"control", "Keeper", "50"}, host_);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "svc: ControlService failed: 1052\n");
  EXPECT_EQ(runTool(svc, {"continue", "Keeper"}, host_).rc, 0);
  EXPECT_EQ(runTool(svc, {"stop", "Keeper"}, host_).rc, 0);
  ASSERT_EQ(runTool(svc, {"wait", "Keeper", "stopped"}, host_).rc, 0);
  r = runTool(svc, {"log", "Keeper"}, host_);
  // Process ids differ from run to run, so each line is cut at " pid=" before the comparison.
  std::string pidless;
  for (size_t i = 0; i < r.out.size();) {
    size_t e = r.out.find('\n', i);
    std::string line = r.out.substr(i, e - i);
    pidless += line.substr(0, line.find(" pid=")) + "\n";
    i = e + 1;
  }
  EXPECT_EQ(pidless,
            "state=2 START_PENDING accepts=0x0 win32=0 specific=0 checkpoint=1 hint=0\n"
            "state=4 RUNNING accepts=0x3 win32=0 specific=0 checkpoint=0 hint=0\n"
            "state=7 PAUSED accepts=0x3 win32=0 specific=0 checkpoint=0 hint=0\n"
            "state=7 PAUSED accepts=0x3 win32=0 specific=0 checkpoint=0 hint=0\n"
            "state=4 RUNNING accepts=0x3 win32=0 specific=0 checkpoint=0 hint=0\n"
            "state=3 STOP_PENDING accepts=0x0 win32=0 specific=0 checkpoint=1 hint=0\n"
            "state=1 STOPPED accepts=0x0 win32=0 specific=0 checkpoint=0 hint=0\n");
  r = runTool(svc, {"stop", "Keeper"}, host_);
  EXPECT_EQ(r.rc, 1);
  // 1062 is ERROR_SERVICE_NOT_ACTIVE; the 1060 below, after the deletion, is
  // ERROR_SERVICE_DOES_NOT_EXIST.
  EXPECT_EQ(r.err, "svc: ControlService failed: 1062\n");
  EXPECT_EQ(runTool(svc, {"delete", "Keeper"}, host_).rc, 0);
  r = runTool(svc, {"query", "Keeper"}, host_);
  EXPECT_EQ(r.err, "svc: OpenService failed: 1060\n");
}

// ---- the host's time scale, console title, debug break, message tables ----

class Scale : public orva::test::HostTest {
 protected:
  // The reset stands here and not only at the end of a test, because a failed ASSERT leaves the
  // test early.
  void TearDown() override {
    hostSetTimeScale(1);
    HostTest::TearDown();
  }
};

// The three waits add up to 3000 + 2000 + 1000 = 6000 scaled milliseconds, about 60 real ones at
// scale 100. The host's clocks must show at least the 6000, and the steady clock less than 2000.
TEST_F(Scale, ClocksAndWaitsRunFaster) {
  ULONGLONG t0 = GetTickCount64();
  FILETIME f0;
  GetSystemTimeAsFileTime(&f0);
  hostSetTimeScale(100);
  EXPECT_EQ(hostTimeScale(), 100u);
  ULONGLONG t1 = GetTickCount64();
  EXPECT_GE(t1, t0);
  EXPECT_LT(t1 - t0, 1000u);  // no jump when the scale is set
  auto real0 = std::chrono::steady_clock::now();
  Sleep(3000);
  // The event is never set, so both waits run to their full timeout.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 2000), (DWORD)WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(1, &ev, FALSE, 1000), (DWORD)WAIT_TIMEOUT);
  CloseHandle(ev);
  auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - real0).count();
  EXPECT_LT(realMs, 2000);
  ULONGLONG t2 = GetTickCount64();
  EXPECT_GE(t2 - t1, 6000u);
  FILETIME f1;
  GetSystemTimeAsFileTime(&f1);
  // A FILETIME counts units of 100 ns in two 32-bit halves. One millisecond is 10000 units, hence
  // the factor in the check.
  ULONGLONG a = ((ULONGLONG)f0.dwHighDateTime << 32) | f0.dwLowDateTime;
  ULONGLONG b = ((ULONGLONG)f1.dwHighDateTime << 32) | f1.dwLowDateTime;
  EXPECT_GE(b - a, 6000ULL * 10000ULL);  // at least six scaled seconds
  hostSetTimeScale(1);
  EXPECT_GE(GetTickCount64(), t2);  // never back
}

// Tries both directions: a scale set by the tool is seen in this process, and one set here is seen
// by the tool. Zero is refused with exit code 2.
TEST_F(Scale, EveryProcessOfTheHostSharesTheScale) {
  std::string host = toolPath("host");
  auto r = runTool(host, {"timescale", "50"}, host_);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(hostTimeScale(), 50u);
  EXPECT_EQ(runTool(host, {"timescale"}, host_).out, "50\n");
  EXPECT_NE(runTool(host, {}, host_).out.find("time scale:      50\n"), std::string::npos);
  EXPECT_EQ(runTool(host, {"timescale", "0"}, host_).rc, 2);
  hostSetTimeScale(1);
  EXPECT_EQ(runTool(host, {"timescale"}, host_).out, "1\n");
}

TEST_F(Scale, ConsoleTitleAndDebugBreak) {
  ASSERT_TRUE(SetConsoleTitleA("Orva Scheduler"));
  char buf[8];
  // The title has 14 characters and that full length is returned, although the buffer holds only 7
  // of them and the terminator.
  EXPECT_EQ(GetConsoleTitleA(buf, sizeof buf), 14u);
  EXPECT_STREQ(buf, "Orva Sc");
  // Compared with an earlier reading, since breaks may have been counted before. DebugBreak has to
  // return for the test to go on: it is counted and does not end the process.
  unsigned before = hostDebugBreaks();
  DebugBreak();
  EXPECT_EQ(hostDebugBreaks(), before + 1);
}

// Reports two events and lets the eventlog tool render them. The strings are inserted by position,
// so the order of the six in the second event decides which label each one lands on.
TEST_F(Scale, ClientServiceMessagesRenderAsTheViewerShowsThem) {
  HANDLE h = RegisterEventSourceA(nullptr, "OrvaClientService");
  ASSERT_NE(h, nullptr);
  LPCSTR one[] = {"Starting Scheduler."};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 0x40001001, nullptr, 1, 0, one, nullptr));
  LPCSTR next[] = {"SRV1 (Linux)", "DAILY", "Incremental", "(none)", "-subdir=yes", "01:00:00 on 12/27/2026"};
  ASSERT_TRUE(ReportEventA(h, EVENTLOG_INFORMATION_TYPE, 0, 0x40001004, nullptr, 6, 0, next, nullptr));
  DeregisterEventSource(h);
  auto r = runTool(toolPath("eventlog"), {"--text"}, host_);
  ASSERT_EQ(r.rc, 0);
  const std::string rule(77, '-');
  EXPECT_EQ(r.out,
            "== 1 information 0x40001001 OrvaClientService\n"
            "Starting Scheduler.\r\n"
            "== 2 information 0x40001004 OrvaClientService\n"
            "Next Scheduled Event Obtained from ORVA Server SRV1 (Linux):\r\n" +
                rule +
                "\r\n"
                "Schedule Name:       \tDAILY\r\n"
                "Action:              \t\tIncremental\r\n"
                "Objects:             \t\t(none)\r\n"
                "Options:             \t\t-subdir=yes\r\n"
                "Server Window Start: \t01:00:00 on 12/27/2026\r\n" +
                rule + "\r\n");
  // A record from a source without messages gives false instead of a made-up text.
  HostEventRecord other;
  other.source = "Elsewhere";
  other.eventId = 1;
  EXPECT_FALSE(hostEventMessage(other, nullptr));
}

}  // namespace
