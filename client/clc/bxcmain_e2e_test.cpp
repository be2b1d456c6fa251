// A run of the client against the test backup server: the session the
// front end makes signs on when a later command's operand needs it, and
// the option values in force at that moment stay for the next commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>
#include "anchor.h"
#include "bxcmain.h"
#include "bxmservfixture.h"
#include "clchost.h"
#include "clcprog.h"
#include "clctest.h"
#include "engstart.h"
#include "orva/host.h"
#include "orvawin.h"
#include "thrdmgr.h"
#include "toolrun.h"

namespace {


std::vector<int> gSubdirs;
int subdirDriver(sess* s) {
  const optionBlock* b = optGetCurrentOptionBlock();
  gSubdirs.push_back(b ? b->subdir : -1);
  return s ? 0 : 99;
}

class ClientE2E : public clctest::ClientHostTest {
 protected:
  void SetUp() override {
    ClientHostTest::SetUp();
    saved_ = bxcSetDriver(BXC_CMD_SELECTIVE, subdirDriver);
    gSubdirs.clear();
  }
  void TearDown() override {
    bxcSetDriver(BXC_CMD_SELECTIVE, saved_);
    ClientHostTest::TearDown();
  }
  // The test server started for node NODE1 (no authentication) and the
  // options file C:\work\bxm.opt naming it, with `more` options after.
  void startServer(orva::test::BxmServ& server, const std::string& more) {
    ASSERT_EQ(0, server.set("authentication", "off"));
    ASSERT_EQ(0, server.registerNode("NODE1", "secret"));
    std::string error;
    ASSERT_EQ(clctest::startInRange(server, &error), 0) << error;
    writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                         std::to_string(server.port()) + "\nNODENAME NODE1\n" + more);
  }
  void writeFile(const std::string& name, const std::string& text) {
    FILE* f = _fsopen(name.c_str(), "wb", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "bxc");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc;
    try {
      rc = bxcmain((int)args.size(), argv.data());
    } catch (const clctest::ExitCalled& e) {
      rc = 1000 + e.code;
    }
    fflush(stdout);
    fflush(stderr);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return rc;
  }
  bxcDriverFn saved_ = nullptr;
  std::string out_, err_;
};

TEST_F(ClientE2E, SessionCheckKeepsTheValuesInForce) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, "SUBDIR NO\n"));
  writeFile("C:\\work\\m.mac", "sel -subdir=yes c:\\a\nsel c:\\b\n");
  EXPECT_EQ(run({"macro", "C:\\work\\m.mac"}), 0) << out_ << server.log();
  // The session check of the first line's operand saved SUBDIR YES.
  EXPECT_EQ(gSubdirs, (std::vector<int>{1, 1})) << out_;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

TEST_F(ClientE2E, WithoutAServerTheValuesGoBack) {
  // A port nothing listens on: the session check fails and says so.
  writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT 1001\nNODENAME NODE1\nSUBDIR NO\n");
  writeFile("C:\\work\\m.mac", "sel -subdir=yes c:\\a\nsel c:\\b\n");
  EXPECT_EQ(run({"macro", "C:\\work\\m.mac"}), 0) << out_;
  EXPECT_EQ(gSubdirs, (std::vector<int>{1, 2})) << out_;
}

// The scheduler waits for its next query (twelve hours); a termination
// signal ends the process at once, not after the wait.
TEST_F(ClientE2E, ATerminationSignalEndsTheWaitingSchedulerPromptly) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, "QUERYSCHEDPERIOD 12\nSCHEDLOGNAME C:\\work\\sched.log\n"));
  int outPipe[2];
  ASSERT_EQ(pipe(outPipe), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(outPipe[1], 1);
    dup2(outPipe[1], 2);
    close(outPipe[0]);
    std::string prog = std::string(ORVA_BIN_DIR) + "/bxc";
    char sched[] = "schedule";
    char* argv[] = {prog.data(), sched, nullptr};
    execv(prog.c_str(), argv);
    _exit(127);
  }
  close(outPipe[1]);
  std::string text;
  auto readSome = [&](int ms) {
    struct pollfd pf{outPipe[0], POLLIN, 0};
    if (poll(&pf, 1, ms) > 0) {
      char buf[4096];
      ssize_t n = read(outPipe[0], buf, sizeof buf);
      if (n > 0) text.append(buf, (size_t)n);
      return n > 0;
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (text.find("Waiting for the next schedule query.") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    readSome(100);
  const bool waiting = text.find("Waiting for the next schedule query.") != std::string::npos;
  kill(pid, SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() - signalled < std::chrono::seconds(20))
    readSome(50);
  const auto took = std::chrono::steady_clock::now() - signalled;
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  while (readSome(10)) {
  }
  close(outPipe[0]);
  EXPECT_TRUE(waiting) << text << server.log();
  ASSERT_EQ(done, pid) << "still running 20 seconds after the signal\n" << text;
  EXPECT_LT(took, std::chrono::seconds(5));
  // The handler sets the shutdown event and leaves the end to the default
  // handling: the waiting thread ends the process first (its message, the
  // anchor's code) or the default handling does.
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(text.find("The client was stopped by a termination signal."), std::string::npos) << text;
  } else {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
  EXPECT_EQ(text.find("The scheduler has ended."), std::string::npos) << "ended by the signal, not the scheduler";
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// nightkeep under the service control manager runs the real client's
// scheduler, which waits for its next query; a stop control during that
// wait ends the service promptly, reported stopped with code 0.
TEST_F(ClientE2E, AStopControlEndsTheServiceWhileItsSchedulerWaits) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, "QUERYSCHEDPERIOD 12\n"));
  HKEY k = nullptr;
  const std::string params = "SYSTEM\\CurrentControlSet\\Services\\OrvaWaits\\Parameters";
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, params.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  for (auto [name, value] : {std::pair<const char*, const char*>{"OptionsFile", "C:\\work\\bxm.opt"},
                             {"ScheduleLog", "C:\\work\\sched.log"},
                             {"ErrorLog", "C:\\work\\error.log"}})
    ASSERT_EQ(RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), (DWORD)strlen(value) + 1),
              ERROR_SUCCESS);
  RegCloseKey(k);
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m, nullptr);
  SC_HANDLE h = CreateServiceA(m, "OrvaWaits", "Orva Scheduler", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "Y:\\nightkeep", nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(h, nullptr) << GetLastError();
  auto waitFor = [](const std::function<bool()>& ok, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  auto schedLog = [] {
    std::string t;
    if (FILE* f = _fsopen("C:\\work\\sched.log", "rb", _SH_DENYNO)) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) t.append(buf, n);
      fclose(f);
    }
    return t;
  };
  ASSERT_TRUE(StartServiceA(h, 0, nullptr)) << GetLastError();
  const bool waiting =
      waitFor([&] { return schedLog().find("Waiting for the next schedule query.") != std::string::npos; }, 60);
  EXPECT_TRUE(waiting) << schedLog() << server.log();
  EXPECT_EQ(hostServiceStatus("OrvaWaits").state, (unsigned)SERVICE_RUNNING);
  SERVICE_STATUS st{};
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  const bool ended = waitFor([] { return hostServiceStatus("OrvaWaits").state == SERVICE_STOPPED; }, 30);
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_TRUE(ended);
  EXPECT_LT(took, std::chrono::seconds(5));
  const auto log = hostServiceStatusLog("OrvaWaits");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().state, (unsigned)SERVICE_STOPPED);
  EXPECT_EQ(log.back().win32, 0u) << "reported stopped by the service, not recorded after its end";
  const long long pid = log.front().pid;
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(waitFor([&] { return pid > 0 && kill((pid_t)pid, 0) != 0; }, 5)) << "the process is gone";
  EXPECT_EQ(schedLog().find("Scheduled event"), std::string::npos) << "nothing ran";
  DeleteService(h);
  CloseServiceHandle(h);
  CloseServiceHandle(m);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// SHOW, CANCEL and HELP as a user types them: the listings of the signed-on
// session (through the trace, on standard error), no restartable restore to
// cancel, and a help file that is not there.
TEST_F(ClientE2E, ShowCancelAndHelpFromTheCommandLine) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, ""));
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* out;  // in standard output
    const char* err;  // in standard error
  } cases[] = {
      {{"show", "options"}, 0, "Session established with server", "##### COMMUNICATIONS OPTIONS #####"},
      {{"sh", "opt"}, -1, "An option or operand is not valid here.", ""},  // "sh" is no command: LOOP, which takes no operand
      {{"show", "session"}, 0, "", "Current Server Connection Supports:"},
      {{"show", "inclexcl"}, 0, "", "No include/exclude statements defined."},
      {{"cancel", "restore"}, 121, "No restartable restores were found.", ""},
      {{"help"}, -1, "The help file Y:\\bxmc.hlp could not be opened.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    EXPECT_EQ(run(c.args), c.rc) << out_ << err_;
    EXPECT_NE(out_.find(c.out), std::string::npos) << out_;
    EXPECT_NE(err_.find(c.err), std::string::npos) << err_;
  }
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// SET PASSWORD changes the node's password on the server: the new one signs
// on afterwards, the old one no longer does, and a wrong old password fails.
TEST_F(ClientE2E, SetPasswordChangesItOnTheServer) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, "PASSWORDACCESS PROMPT\n"));
  ASSERT_EQ(server.set("authentication", "on"), 0);
  EXPECT_EQ(run({"set", "password", "secret", "newpw", "-password=secret"}), 0) << out_ << err_;
  EXPECT_NE(err_.find("The password has been changed."), std::string::npos) << err_;
  EXPECT_EQ(run({"query", "session", "-password=newpw"}), 0) << out_ << err_;
  EXPECT_EQ(run({"query", "session", "-password=secret"}), 137) << out_ << err_;
  EXPECT_EQ(run({"set", "password", "wrong", "other", "-password=newpw"}), 137) << out_ << err_;
  EXPECT_NE(err_.find("The password could not be changed."), std::string::npos) << err_;
  EXPECT_EQ(run({"query", "session", "-password=newpw"}), 0) << "unchanged after the refusal\n" << out_ << err_;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// A scheduled incremental of a drive the host does not have fails: the
// server must not be told that it succeeded, nor the schedule log say so.
TEST_F(ClientE2E, AScheduledBackupOfAMissingDriveIsNoSuccess) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(
      startServer(server, "PASSWORDACCESS GENERATE\nSCHEDCOMPLETEACTION QUIT\nSCHEDLOGNAME C:\\work\\sched.log\n"));
  std::string out, err;
  ASSERT_EQ(server.admin({"schedule", "define", "STANDARD", "BAD", "--action", "incremental", "--objects", "Q:\\*"}, "",
                         &out, &err),
            0)
      << err;
  ASSERT_EQ(server.admin({"schedule", "associate", "STANDARD", "BAD", "NODE1"}, "", &out, &err), 0) << err;
  // The program itself: its backup threads and status display as a user
  // runs them.
  auto r = orva::test::runTool(std::string(ORVA_BIN_DIR) + "/bxc", {"schedule"}, host_, 60);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Sending of Q:\\* failed."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Scheduled event BAD completed successfully."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Scheduled event BAD failed with return code 4."), std::string::npos) << r.out;
  ASSERT_EQ(server.admin({"schedule", "events"}, "", &out, &err), 0) << err;
  // One event, its result 4.
  EXPECT_NE(out.find("BAD "), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.find_last_not_of(" \n") , 1), "4") << out;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// A scheduled restore: the file comes back (below its source folder's name,
// PRESERVEPATH's default), the schedule log brackets the run and holds each
// statistics line once, and the server records success.
TEST_F(ClientE2E, AScheduledRestoreLogsItsStatisticsOnce) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(
      server, "PASSWORDACCESS GENERATE\nSCHEDCOMPLETEACTION QUIT\nSCHEDLOGNAME C:\\work\\sched.log\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\work\\data", nullptr));
  writeFile("C:\\work\\data\\a.txt", "restored bytes\n");
  const std::string bxc = std::string(ORVA_BIN_DIR) + "/bxc";
  auto r = orva::test::runTool(bxc, {"incremental", "C:\\work\\data\\*"}, host_, 60);
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  std::string out, err;
  ASSERT_EQ(server.admin({"schedule", "define", "STANDARD", "RS", "--action", "restore", "--objects",
                          "C:\\work\\data\\* C:\\out\\", "--options", "-replace=all"},
                         "", &out, &err),
            0)
      << err;
  ASSERT_EQ(server.admin({"schedule", "associate", "STANDARD", "RS", "NODE1"}, "", &out, &err), 0) << err;
  r = orva::test::runTool(bxc, {"schedule"}, host_, 60);
  EXPECT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Scheduled event RS completed successfully."), std::string::npos) << r.out;
  std::string restored, log;
  for (auto [name, text] : {std::pair<const char*, std::string*>{"C:\\out\\data\\a.txt", &restored},
                            {"C:\\work\\sched.log", &log}}) {
    FILE* f = _fsopen(name, "rb", _SH_DENYNO);
    ASSERT_NE(f, nullptr) << name << "\n" << r.out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
    fclose(f);
  }
  EXPECT_EQ(restored, "restored bytes\n");
  auto count = [&](const std::string& what) {
    size_t c = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++c;
    return c;
  };
  for (const char* line : {"Total number of objects restored:", "Total number of objects failed:",
                           "Total number of bytes transferred:", "Elapsed processing time:",
                           "--- Statistics of the scheduled event begin ---",
                           "--- Statistics of the scheduled event end ---"})
    EXPECT_EQ(count(line), 1u) << line << "\n" << log;
  EXPECT_LT(log.find("Statistics of the scheduled event begin"), log.find("Total number of objects restored:"));
  EXPECT_LT(log.find("Elapsed processing time:"), log.find("Statistics of the scheduled event end")) << log;
  ASSERT_EQ(server.admin({"schedule", "events"}, "", &out, &err), 0) << err;
  EXPECT_EQ(out.substr(out.find_last_not_of(" \n"), 1), "0") << out;
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// QUERY FILESPACE and DELETE FILESPACE against the server: none at first,
// then the backed-up one listed and kept through a wrong number, a quit and
// a "no", refused while the server forbids it, and deleted after a "yes".
TEST_F(ClientE2E, FileSpacesAreListedAndDeletedByNumber) {
  orva::test::BxmServ server;
  ASSERT_NO_FATAL_FAILURE(startServer(server, "PASSWORDACCESS GENERATE\n"));
  EXPECT_EQ(run({"query", "filespace"}), 0) << out_ << err_;
  EXPECT_NE(out_.find("No file spaces are registered on the server for node NODE1."), std::string::npos) << out_;
  EXPECT_EQ(run({"delete", "filespace"}), 0) << out_ << err_;
  EXPECT_NE(out_.find("No file spaces are registered on the server for node NODE1."), std::string::npos) << out_;

  // A drive of its own (the system drive's backup would stage the registry).
  const std::string edrive = host_ + "/edrive";
  ASSERT_EQ(mkdir(edrive.c_str(), 0755), 0);
  ASSERT_TRUE(hostMapDrive('E', edrive));
  writeFile("E:\\a.txt", "x\n");
  auto r = orva::test::runTool(std::string(ORVA_BIN_DIR) + "/bxc", {"incremental", "E:\\*"}, host_, 60);
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(run({"q", "fi"}), 0) << out_ << err_;
  EXPECT_NE(out_.find("Num  Last Incr Date"), std::string::npos) << out_;
  EXPECT_NE(out_.find("\n  1   "), std::string::npos) << out_;
  EXPECT_NE(out_.find("NTFS     \\\\node1\\e$"), std::string::npos) << out_;

  auto filespaces = [&] {
    std::string out, err;
    EXPECT_EQ(server.admin({"filespace", "list"}, "", &out, &err), 0) << err;
    return out;
  };
  clctest::StdinFeed in;
  struct Case {
    const char* answers;
    int rc;
    const char* shown;
    bool kept;
  } cases[] = {
      {"2\nq\n", 1, "The choice is not valid.", true},
      {"1\nn\n", 0, "The operation was cancelled.", true},
      {"", 1, "The operation was cancelled.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answers);
    in.feed(c.answers);
    EXPECT_EQ(run({"delete", "filespace"}), c.rc) << out_ << err_;
    EXPECT_NE(out_.find(c.shown), std::string::npos) << out_;
    EXPECT_NE(filespaces().find("\\\\node1\\e$"), std::string::npos);
  }
  std::string out, err;
  ASSERT_EQ(server.admin({"node", "permit", "NODE1", "--fsdelete", "no"}, "", &out, &err), 0) << err;
  in.feed("1\ny\n");
  EXPECT_EQ(run({"delete", "filespace"}), 27) << out_ << err_;
  EXPECT_NE(out_.find("The server does not allow this node to delete file spaces."), std::string::npos) << out_;
  ASSERT_EQ(server.admin({"node", "permit", "NODE1", "--fsdelete", "yes"}, "", &out, &err), 0) << err;
  in.feed("1\ny\n");
  EXPECT_EQ(run({"delete", "drive"}), 0) << out_ << err_;
  EXPECT_NE(out_.find("File space \\\\node1\\e$ deleted."), std::string::npos) << out_;
  EXPECT_EQ(filespaces().find("\\\\node1\\e$"), std::string::npos) << filespaces();
  EXPECT_EQ(server.stop(), 0) << server.log();
}

}  // namespace
