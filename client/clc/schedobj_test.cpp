// The schedule object against the test backup server: windows, execution,
// retries, results, the next-schedule file, prompted contact; and the
// schedule log's pruning and the next-schedule reader on their own.
#include "schedobj.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "evlog.h"
#include "bxmservfixture.h"
#include "clctest.h"
#include "commtest.h"
#include "des.h"
#include "desseam.h"
#include "nlcat.h"
#include "nloptview.h"
#include "optblock.h"
#include "orva/host.h"
#include "prompt.h"
#include "pswd.h"
#include "sess.h"
#include "sessctl.h"
#include "verbs_sched.h"
#include "orvawin.h"

namespace {

// The prompted tests read gOut through printed() on a second thread while the scheduler prints on
// the test's own, so gOut is touched only while this is held.
std::mutex gOutM;
std::string gOut;  // every catalogue message printed

void capture(const char* text) {
  std::lock_guard<std::mutex> g(gOutM);
  gOut += text;
}
// The texts without the catalogue's "VQSnnnnX " prefixes.
std::string unprefixed(const std::string& s) {
  // Cuts nine characters wherever the pattern stands, not just at a line's start, so a line joined
  // from two messages loses both prefixes. Only the one blank after the letter goes with the
  // prefix: "VQS1277I    Next" becomes "   Next", with three blanks left, and the expected texts
  // below count on that. The length test comes before the character tests, so s[i + 8] is inside
  // the string.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 3, "VQS") == 0 && i + 9 <= s.size() && isdigit((unsigned char)s[i + 3]) &&
        isdigit((unsigned char)s[i + 6]) && isupper((unsigned char)s[i + 7]) && s[i + 8] == ' ') {
      i += 9;
      continue;
    }
    out += s[i++];
  }
  return out;
}
std::string printed() {
  std::lock_guard<std::mutex> g(gOutM);
  return unprefixed(gOut);
}
int countOf(const std::string& hay, const std::string& needle) {
  int n = 0;
  // The search goes on one character after the last match, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The logs' view of the options: the schedule log on C:.
nlOptView* schedLogView() {
  // The address is handed out and used after the call, so the view has to be static. It is rebuilt
  // at each call, so a change made to it does not last.
  static nlOptView v;
  v = nlOptView{};
  strcpy(v.schedLogName, "C:\\sched.log");
  v.errorLogRetDays = 10000;
  return &v;
}

// Opens the English catalogue with every severity captured.
void openCatalogue() {
  // A failed ASSERT leaves only this helper; the SetUp that called it goes on to its next line.
  ASSERT_NE(nlGlobalInit(capture, capture, capture, capture, capture, capture, capture, capture, capture), nullptr);
  ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
  std::lock_guard<std::mutex> g(gOutM);
  // gOut is shared by all tests in the program. Clearing it here, last, drops both the texts of
  // earlier tests and anything printed while the catalogue was opened.
  gOut.clear();
}

// What the front end would do with a scheduled command.
struct Front {
  std::vector<std::string> commands;
  std::vector<int> results;  // taken in turn; the last one repeats
  int run(const char* text) {
    commands.emplace_back(text);
    size_t i = commands.size() - 1;
    // The command is already in the list, so i is this call's own index. With results {12, 0} the
    // first call gives 12, the second 0 and a third 0 again; with no results set each call
    // succeeds with 0.
    return results.empty() ? 0 : results[std::min(i, results.size() - 1)];
  }
};
int frontCallback(const char* text, void* data) { return static_cast<Front*>(data)->run(text); }

// The wait callback: each poll moves the host's clock a minute on, so a
// wait of N minutes takes N polls.  After `stopAfter` polls it stops the
// wait (a "Q"), so that no test can wait for ever.
struct Waits {
  long polls = 0;
  long stopAfter = 100000;
  std::vector<long> starts;  // polls count at each wait's start
  // Calls with phase 6, which the scheduler makes when it shows a schedule; they are not waits and
  // add nothing to polls.
  int phase6 = 0;
};
// Returning 140 lets the wait go on and 101 stops it. Calls other than polls return early, so they
// neither count nor move the clock. The poll that reaches stopAfter does not move the clock
// either: with stopAfter 5 the time advances four minutes and the fifth poll ends the wait.
int waitCallback(int phase, DsTimer*, void* data) {
  auto* w = static_cast<Waits*>(data);
  if (phase == 6) ++w->phase6;
  if (phase == TIMER_WAIT_START) w->starts.push_back(w->polls);
  if (phase != TIMER_WAIT_POLL) return 140;
  if (++w->polls >= w->stopAfter) return 101;
  hostAddClockOffset(60);
  return 140;
}

// Each test gets a server of its own with NODE1 registered, and a session built on an option block
// the test may still change. The schedule object is not made in SetUp: create() does that, so
// options that are to be seen by schedInit must be set before it. Tests drive the object either
// with schedRun, which needs something to end it, or with schedStep, one state at a time.
class SchedE2E : public commtest::CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    traceFlags[TR_COMM] = 0;
    ASSERT_EQ(server_.set("authentication", "off"), 0);
    ASSERT_EQ(server_.registerNode("NODE1", "secret"), 0);
    std::string error;
    ASSERT_EQ(server_.start(&error), 0) << error;
    desInstallSeam();
    ASSERT_EQ(pswdInitLock(), 0);
    sessUnitOps ops{};
    sessCtlFillUnitOps(&ops);
    pswdFillUnitOps(&ops);
    sessInstallUnitOps(&ops);
    commInstallServerUnits();
    promptSetCallback(nullptr);
    hostConsoleUseScript("");
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    optSetProcessOptionObject(obj_);
    ob_ = obj_->options;
    ob_->commMethod = COMM_TCPIP;
    std::strcpy(ob_->tcpServerAddr, "127.0.0.1");
    ob_->tcpPortNum = server_.port();
    std::strcpy(ob_->machineName, "NODE1");
    std::strcpy(ob_->language, "bxcameng.txt");
    ob_->passwordAccess = 1;
    ob_->schedMode = SCHED_MODE_POLLING;
    // In hours. The wait callback takes one poll a minute, so a full query period is 120 polls;
    // several expected numbers below rest on this.
    ob_->querySchedPeriod = 2;
    // Retries come on top of the first run, so a command that keeps failing runs three times, with
    // retryPeriod minutes before each retry.
    ob_->maxCmdRetries = 2;
    ob_->retryPeriod = 10;
    // 10000 days stands for keeping everything, so the schedule log is not pruned while these
    // tests read it.
    ob_->schedLogRetDays = 10000;
    std::strcpy(ob_->schedLogName, "C:\\sched.log");
    openCatalogue();
    nlSetOptViewProvider(schedLogView);
    s_ = new_SessObj(ob_);
    ASSERT_NE(s_, nullptr);
    s_->sessSetStr(s_, SA_NODENAME, ob_->machineName);
    s_->sessSetPassword(s_, "secret");
    // The password is written from the session while it still holds it, and only then cleared
    // there. The other order would leave nothing to write.
    ASSERT_EQ(psWritePassword(s_), 0);
    s_->sessClearPassword(s_);
  }
  void TearDown() override {
    // The objects go in the reverse order of their making: o_ was made on s_, and s_ on the option
    // block that obj_ holds. A test that destroys o_ itself must set it to null, or it would be
    // destroyed a second time here.
    if (o_) schedDestroy(o_);
    delete_SessObj(s_);
    nlSetOptViewProvider(nullptr);
    nlCloseRepository();
    nlGlobalTerm();
    hostConsoleUseTerminal();
    sessCtlInstallOps(nullptr);
    sessInstallUnitOps(nullptr);
    desSeamInstall(nullptr);
    // The process-wide pointer is taken back before the object it points to is deleted.
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    pswdTermLock();
    EXPECT_EQ(server_.stop(), 0) << server_.log();
    CommFixture::TearDown();
  }
  std::string admin(const std::vector<std::string>& args) {
    std::string out, err;
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. A
    // failed command is therefore recorded and the test goes on with whatever was printed.
    EXPECT_EQ(server_.admin(args, "", &out, &err), 0) << err;
    return out;
  }
  void define(const std::string& name, const std::string& action, const std::string& start,
              const std::string& objects = "C:\\data", const std::string& options = "") {
    // The schedule comes first, since the association names it. Schedules stay on the server until
    // the test ends, so a test that loops over cases gives each one a new name.
    std::vector<std::string> a = {"schedule", "define", "STANDARD", name, "--action", action, "--start", start,
                                  "--duration", "60", "--period", "1440", "--objects", objects};
    if (!options.empty()) {
      a.push_back("--options");
      a.push_back(options);
    }
    admin(a);
    admin({"schedule", "associate", "STANDARD", name, "NODE1"});
  }
  // The results the server recorded for the schedule ("-" while none).
  std::vector<std::string> results(const std::string& name) {
    std::vector<std::string> out;
    // Each line starts with the node and the schedule, and its last word is the result. There is
    // one entry for each matching line, so comparing with a vector of one element also checks that
    // the event was recorded just once.
    std::istringstream all(admin({"schedule", "events", "--node", "NODE1"}));
    std::string line;
    while (std::getline(all, line)) {
      std::istringstream words(line);
      std::string node, schedule, last, w;
      words >> node >> schedule;
      while (words >> w) last = w;
      if (node == "NODE1" && schedule == name) out.push_back(last);
    }
    return out;
  }
  void create() {
    // The object is given the addresses of front_ and waits_, not their contents. A test may
    // therefore assign a fresh Front or Waits to them between runs, but both must outlive the
    // object.
    o_ = schedCreate(s_, frontCallback, &front_, waitCallback, &waits_);
    ASSERT_NE(o_, nullptr);
    ASSERT_EQ(o_->schedInit(o_), 0);
  }
  // Steps until the state is `want` (at most 50 steps).
  int stepUntil(int want) {
    // The state is tested before each step, so the wanted state is reached but not yet carried
    // out: stepUntil(SCHED_EXECUTE) stops before the command runs. If the scheduler ends or 50
    // steps pass, the caller gets the state it is in and must compare it.
    for (int i = 0; i < 50 && o_->priv->running && o_->schedGetState(o_) != want; ++i) o_->schedStep(o_);
    return o_->schedGetState(o_);
  }
  orva::test::BxmServ server_;
  optionObject* obj_ = nullptr;
  // Points into obj_ and is not owned; it is gone once obj_ is deleted.
  optionBlock* ob_ = nullptr;
  sess* s_ = nullptr;
  schedObject* o_ = nullptr;
  Front front_;
  Waits waits_;
};

TEST_F(SchedE2E, InitSetsTheSessionUpForScheduledWork) {
  // Set to 1 first, so that the 0 expected below can only come from schedInit.
  ob_->tapePrompt = 1;
  create();
  EXPECT_EQ(ob_->tapePrompt, 0);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_CLIENTTYPE), SESS_CT_SCHEDULED);
  EXPECT_EQ(s_->sessGetSchedObj(s_, SA_SCHEDOBJ), o_);
  EXPECT_EQ(s_->restartHook, schedRestartHook);
  // These two compare addresses, not texts: the option block must point at the schedule object's
  // own command buffers, so what is written there later is seen through the options as well.
  EXPECT_EQ(ob_->S_preScheduleCmd, o_->priv->preCmd);
  EXPECT_EQ(ob_->S_postScheduleCmd, o_->priv->postCmd);
  EXPECT_EQ(o_->schedGetState(o_), SCHED_QUERY);
  EXPECT_EQ(o_->priv->clientMode, SCHED_MODE_POLLING);
}

TEST_F(SchedE2E, AWindowOpenNowIsRunAtOnceAndItsResultReported) {
  define("NOW", "incremental", "now", "C:\\data", "-subdir=yes");
  // 1 ends the scheduler after the event, and that is what lets schedRun return. With 0 it would
  // go on to the next query and its waits.
  ob_->schedCompleteAction = 1;
  create();
  EXPECT_EQ(o_->schedRun(o_), 0);
  ASSERT_EQ(front_.commands.size(), 1u);
  // The command is the action, the options and then the objects, parted by blanks.
  EXPECT_EQ(front_.commands[0], "Incremental -subdir=yes C:\\data");
  EXPECT_EQ(results("NOW"), std::vector<std::string>{"0"});
  const std::string out = printed();
  EXPECT_NE(out.find("Schedule Name:       NOW\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Scheduled event NOW completed successfully.\n"), std::string::npos);
  EXPECT_NE(out.find("The result of scheduled event NOW has been sent to the server.\n"), std::string::npos);
  EXPECT_NE(out.find("The scheduler has ended.\n"), std::string::npos);
  EXPECT_EQ(waits_.phase6, 1) << "the wait callback hears of the schedule shown";
  const std::string log = orva::test::readFile(hostLinuxPath("C:\\sched.log"));
  EXPECT_NE(log.find("--- Schedule query started ---"), std::string::npos) << log;
  EXPECT_NE(log.find("--- Schedule query finished ---"), std::string::npos) << log;
}

TEST_F(SchedE2E, WindowsAreWaitedForOnlyWithinTheQueryPeriod) {
  struct Case {
    const char* start;
    int state;     // after the query
    long minLow, minHigh;
  } cases[] = {
      // The earliest window is the pending one: the later case first.
      {"+5h", SCHED_WAIT_QUERY, 120, 120},   // later: wait the query period
      {"+30m", SCHED_WAIT_WINDOW, 29, 31},   // within 2 hours: wait for the window
  };
  int i = 0;
  for (const Case& k : cases) {
    const std::string name = "W" + std::to_string(i++);
    define(name, "selective", k.start);
    create();
    o_->schedStep(o_);
    // One step makes the query and chooses the next state. Five hours are 300 minutes, more than
    // the 120 of the query period, so the scheduler waits 120 and asks again. Thirty minutes lie
    // within it, so it waits for the window itself; a minute either way allows for the time that
    // passes between the definition and the query.
    EXPECT_EQ(o_->schedGetState(o_), k.state) << k.start << printed();
    EXPECT_GE((long)o_->priv->waitMinutes, k.minLow) << k.start;
    EXPECT_LE((long)o_->priv->waitMinutes, k.minHigh) << k.start;
    EXPECT_FALSE(s_->sessIsOpened(s_)) << "the session is ended before a wait";
    EXPECT_TRUE(front_.commands.empty());
    schedDestroy(o_);
    // Null keeps TearDown from destroying it again.
    o_ = nullptr;
  }
}

TEST_F(SchedE2E, TheWindowWaitEndsInTheExecutionAndTheNextQuery) {
  define("SOON", "selective", "+3m", "C:\\d\\*");
  ob_->schedCompleteAction = 1;
  create();
  EXPECT_EQ(o_->schedRun(o_), 0);
  ASSERT_EQ(front_.commands.size(), 1u);
  // Two blanks, because the schedule has no options and the blanks on both sides of the empty
  // field stay.
  EXPECT_EQ(front_.commands[0], "Selective  C:\\d\\*");
  EXPECT_GE(waits_.polls, 2);
  EXPECT_LE(waits_.polls, 4) << "about three minutes, a poll a minute";
  EXPECT_NE(printed().find("Waiting for the schedule window to open.\n"), std::string::npos);
  EXPECT_EQ(results("SOON"), std::vector<std::string>{"0"});
}

TEST_F(SchedE2E, AFailingCommandRunsOncePlusMaxCmdRetriesAndFourIsNotRetried) {
  struct Case {
    std::vector<int> results;
    size_t runs;
    const char* reported;
  } cases[] = {
      {{12}, 3, "12"},       // 1 + MAXCMDRETRIES 2
      {{4}, 1, "4"},         // 4 is not retried
      {{12, 0}, 2, "0"},     // the retry succeeds
  };
  int i = 0;
  for (const Case& k : cases) {
    const std::string name = "F" + std::to_string(i++);
    define(name, "incremental", "now");
    // The counts below are for one case, so the commands and polls of the case before must be
    // forgotten. This has to happen before create(), while no schedule object is using them.
    front_ = Front{};
    front_.results = k.results;
    waits_ = Waits{};
    ob_->schedCompleteAction = 1;
    create();
    EXPECT_EQ(o_->schedRun(o_), 0);
    EXPECT_EQ(front_.commands.size(), k.runs) << name;
    EXPECT_EQ(results(name), std::vector<std::string>{k.reported}) << name;
    // Each retry waits RETRYPERIOD (10 minutes).
    EXPECT_EQ(waits_.starts.size(), k.runs - 1) << name;
    schedDestroy(o_);
    o_ = nullptr;
  }
  EXPECT_NE(printed().find("Scheduled event F0 failed with return code 12.\n"), std::string::npos);
  EXPECT_NE(printed().find("Retrying scheduled event F0.\n"), std::string::npos);
}

TEST_F(SchedE2E, OptionsThatBeginWithALetterReportFourWithoutRunning) {
  // The options lack the leading dash. They are turned down before the callback is called, and the
  // event still gets a result, 4, so the server does not go on waiting for one.
  define("BADOPT", "incremental", "now", "C:\\data", "subdir=yes");
  ob_->schedCompleteAction = 1;
  create();
  EXPECT_EQ(o_->schedRun(o_), 0);
  EXPECT_TRUE(front_.commands.empty());
  EXPECT_EQ(results("BADOPT"), std::vector<std::string>{"4"});
  EXPECT_NE(printed().find("An option or operand is not valid here.\n"), std::string::npos);
}

TEST_F(SchedE2E, ARefusedStartAbandonsTheEventWithoutAReport) {
  define("REFUSED", "incremental", "now");
  // The connection drops when the start arrives: the start fails.
  admin({"fault", "drop-after", "--verb", "CSStartOp"});
  create();
  // Single steps, so that the state between the query and the execution can be checked.
  // SCHEDCOMPLETEACTION is 0 here, and schedRun would go on past the abandoned event.
  o_->schedStep(o_);  // query
  ASSERT_EQ(o_->schedGetState(o_), SCHED_EXECUTE);
  o_->schedStep(o_);  // execute
  EXPECT_TRUE(front_.commands.empty());
  // Passes both when the server lists no event for the schedule and when it lists one without a
  // result; only a reported result fails the test.
  for (const std::string& r : results("REFUSED")) EXPECT_EQ(r, "-") << "never completed";
  const std::string out = printed();
  EXPECT_NE(out.find("The server refused to start the scheduled event REFUSED.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("The scheduled event is abandoned.\n"), std::string::npos);
  EXPECT_EQ(out.find("Sending the result"), std::string::npos);
  // Losing one event is no reason to stop: the scheduler stays ready for its next step.
  EXPECT_EQ(o_->priv->running, 1);
}

TEST_F(SchedE2E, AResultTheServerRefusesIsSentAgainAfterTheQueryPeriod) {
  define("RESEND", "incremental", "now");
  // The first result is lost with its connection.
  admin({"fault", "drop-after", "--verb", "CSResults", "--times", "1"});
  ob_->schedCompleteAction = 1;
  create();
  EXPECT_EQ(o_->schedRun(o_), 0);
  // Only the result is sent a second time; the command is not run again for it.
  EXPECT_EQ(front_.commands.size(), 1u);
  const std::string out = printed();
  EXPECT_EQ(countOf(out, "could not be sent to the server; it will be sent again.\n"), 1) << out;
  EXPECT_EQ(countOf(out, "Sending the result of scheduled event RESEND again.\n"), 1);
  ASSERT_EQ(waits_.starts.size(), 1u);
  // The wait is two hours, 120 polls of a minute each; 119 leaves room for rounding to whole
  // minutes. With just one wait started, all of the polls belong to it.
  EXPECT_GE(waits_.polls, 119) << "QUERYSCHEDPERIOD 2 hours between the tries";
  EXPECT_EQ(results("RESEND"), std::vector<std::string>{"0"});
}

TEST_F(SchedE2E, AStoppedWaitEndsTheScheduler) {
  define("LATER", "incremental", "+10h");
  waits_.stopAfter = 5;
  create();
  // A wait stopped by the callback is an ordinary end, so the return value is 0 and not an error.
  // The window is ten hours off, far outside the query period, so the wait stopped here is the one
  // for the next query.
  EXPECT_EQ(o_->schedRun(o_), 0);
  EXPECT_EQ(o_->priv->running, 0);
  EXPECT_TRUE(front_.commands.empty());
  EXPECT_EQ(waits_.polls, 5);
}

TEST_F(SchedE2E, QueryPeriodZeroWithNothingPendingQueriesAgainAtOnce) {
  ob_->querySchedPeriod = 0;
  create();
  // A single step, because the state comes back to SCHED_QUERY and nothing in this test would end
  // a schedRun.
  o_->schedStep(o_);
  EXPECT_EQ(o_->schedGetState(o_), SCHED_QUERY);
  EXPECT_NE(printed().find("No scheduled event is pending.\n"), std::string::npos);
}

TEST_F(SchedE2E, ANextScheduleFileTakesThePlaceOfTheWait) {
  const std::string path = hostLinuxPath("C:\\next.txt");
  struct Case {
    const char* start;  // null: no schedule
    // The first lines that are accepted. With no schedule it is the query period alone, two hours
    // as 120 minutes. With one it is the minutes until the window followed by EXECUTE, where 30
    // may come out one lower or higher.
    std::vector<std::string> first;
  } cases[] = {
      {nullptr, {"120"}},
      {"+30m", {"29 EXECUTE", "30 EXECUTE", "31 EXECUTE"}},
  };
  for (const Case& k : cases) {
    if (k.start) define("NEXT", "archive", k.start, "C:\\arch\\*", "-description=x");
    create();
    // In the second round the file still holds the 120 of the first. Its first word is not
    // EXECUTE, so it is no mark and the file is simply written anew.
    o_->schedSetNextFile(o_, "C:\\next.txt");
    EXPECT_EQ(o_->schedRun(o_), 0);
    EXPECT_TRUE(front_.commands.empty());
    EXPECT_EQ(o_->schedGetState(o_), SCHED_STOP);
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    EXPECT_NE(std::find(k.first.begin(), k.first.end(), line), k.first.end()) << line;
    if (k.start) {
      std::vector<std::string> rest;
      while (std::getline(f, line)) rest.push_back(line);
      // Five lines follow the first one. Four are checked below; of the last only its presence is.
      ASSERT_EQ(rest.size(), 5u);
      EXPECT_EQ(rest[0], "NEXT");
      EXPECT_EQ(rest[1], "Archive");
      EXPECT_EQ(rest[2], "C:\\arch\\*");
      EXPECT_EQ(rest[3], "-description=x");
    }
    schedDestroy(o_);
    o_ = nullptr;
  }
}

TEST_F(SchedE2E, AnExecuteMarkRunsWhatIsPendingAndNothingWhenNothingIs) {
  {
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before schedSetNextFile reads it. Lower case is as good as upper case, and the second line
    // is ignored.
    std::ofstream(hostLinuxPath("C:\\mark.txt")) << "execute\nwhatever\n";
  }
  // Nothing pending: the mark runs nothing.
  ob_->querySchedPeriod = 1;
  create();
  o_->schedSetNextFile(o_, "C:\\mark.txt");
  // The mark is read by schedSetNextFile itself, before any query is made.
  EXPECT_EQ(o_->priv->executeFlag, 1);
  o_->schedStep(o_);
  EXPECT_NE(o_->schedGetState(o_), SCHED_EXECUTE);
  // The query uses the mark up even when it finds nothing to run. If it stayed set, an event found
  // by a later query would be run ahead of its window.
  EXPECT_EQ(o_->priv->executeFlag, 0);
  schedDestroy(o_);
  o_ = nullptr;
  {
    std::ofstream(hostLinuxPath("C:\\mark.txt")) << "EXECUTE\n";
  }
  // A window hours away is run now.
  define("FAR", "incremental", "+6h");
  ob_->schedCompleteAction = 1;
  create();
  o_->schedSetNextFile(o_, "C:\\mark.txt");
  o_->schedStep(o_);
  // Without the mark this window, 360 minutes away, would lie outside the 120 of the query period
  // and the state would be a wait.
  EXPECT_EQ(o_->schedGetState(o_), SCHED_EXECUTE);
  o_->schedStep(o_);
  EXPECT_EQ(front_.commands.size(), 1u);
}

TEST_F(SchedE2E, TheCommandActionRunsTheObjectsAsAnOperatingSystemCommand) {
  define("OSCMD", "command", "now", "echo ran > " + hostLinuxPath("C:\\ran.txt"), "-x");
  ob_->schedCompleteAction = 1;
  create();
  EXPECT_EQ(o_->schedRun(o_), 0);
  EXPECT_TRUE(front_.commands.empty()) << "not a client command";
  // The file holds "ran" and nothing more, so the schedule's options, -x, were not added to the
  // command.
  EXPECT_EQ(orva::test::readFile(hostLinuxPath("C:\\ran.txt")), "ran\n");
  EXPECT_EQ(results("OSCMD"), std::vector<std::string>{"0"});
  EXPECT_NE(printed().find("Executing operating-system command: echo ran"), std::string::npos);
}

TEST_F(SchedE2E, AFailingCommandActionReportsItsOwnResult) {
  define("OSFAIL", "command", "now", "exit 7", "-x");
  ob_->schedCompleteAction = 1;
  create();
  EXPECT_EQ(o_->schedRun(o_), 0);
  EXPECT_TRUE(front_.commands.empty());
  // The exit code of the command becomes the event's result as it is.
  EXPECT_EQ(results("OSFAIL"), std::vector<std::string>{"7"}) << "not reported as a success";
}

TEST_F(SchedE2E, PreScheduleCommandsFollowTheirPrecedence) {
  const std::string pre = hostLinuxPath("C:\\pre.txt");
  // The schedule's own no-wait form wins over the option's waiting one.
  define("PRE", "incremental", "now", "C:\\data", "-prenschedulecmd='echo own >> " + pre + "'");
  snprintf(ob_->preScheduleCmd, sizeof ob_->preScheduleCmd, "echo option >> %s", pre.c_str());
  ob_->schedCompleteAction = 1;
  create();
  EXPECT_EQ(o_->schedRun(o_), 0);
  EXPECT_EQ(ob_->S_PreCmd, 1);
  EXPECT_EQ(ob_->S_waitforPreCmd, 0) << "the no-wait form";
  EXPECT_NE(std::string(o_->priv->preCmd).find("echo own"), std::string::npos) << o_->priv->preCmd;
  EXPECT_EQ(front_.commands.size(), 1u);
  // Not waited for: give the command interpreter a moment.
  std::string got;
  // The command runs beside the event, so the file may not exist yet when schedRun returns. At
  // most 200 tries of 10 ms are made, two seconds in all, and the loop ends as soon as there is
  // some text.
  for (int i = 0; i < 200 && got.empty(); ++i) {
    got = orva::test::readFile(pre);
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, "own\n");
}

// A no-wait pre-schedule command whose command interpreter cannot be
// started is said so; the event itself still runs and is reported.
TEST_F(SchedE2E, APreCommandThatCannotStartLeavesTheEventToRun) {
  // The command interpreter is found through ComSpec, so a path that does not exist makes the
  // start itself fail, before any command could give a return code.
  ASSERT_TRUE(SetEnvironmentVariableA("ComSpec", "C:\\no\\such\\cmd.exe"));
  define("NOSTART", "incremental", "now", "C:\\data", "-prenschedulecmd='echo never'");
  ob_->schedCompleteAction = 1;
  create();
  EXPECT_EQ(o_->schedRun(o_), 0);
  // A null value deletes the variable. It belongs to the whole process, so it must not stay set
  // for the tests that follow.
  SetEnvironmentVariableA("ComSpec", nullptr);
  const std::string out = printed();
  EXPECT_NE(out.find("Executing operating-system command: echo never\nThe command echo never could not be started.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("The operating-system command ended with return code"), std::string::npos) << "not waited for";
  EXPECT_EQ(front_.commands.size(), 1u) << "the event's own command ran";
  EXPECT_EQ(results("NOSTART"), std::vector<std::string>{"0"});
}

TEST_F(SchedE2E, AScheduleOwnPreCommandIsForItsEventOnly) {
  const std::string pre = hostLinuxPath("C:\\pre.txt");
  define("OWNPRE", "incremental", "now", "C:\\data", "-preschedulecmd='echo own >> " + pre + "'");
  define("PLAIN", "incremental", "+3m");
  snprintf(ob_->preScheduleCmd, sizeof ob_->preScheduleCmd, "echo option >> %s", pre.c_str());
  // Both events, then the wait for the next query is stopped.
  waits_.stopAfter = 10;
  create();
  // SCHEDCOMPLETEACTION stays 0, or the scheduler would end after OWNPRE. The wait for PLAIN's
  // window takes about three of the ten polls; the rest fall in the two-hour query wait, where the
  // tenth ends the run.
  EXPECT_EQ(o_->schedRun(o_), 0);
  ASSERT_EQ(front_.commands.size(), 2u) << printed();
  // Both commands are of the waiting form, so their lines are in the file, in this order, by the
  // time schedRun returns.
  EXPECT_EQ(orva::test::readFile(pre), "own\noption\n") << "the second event runs the option's command";
  EXPECT_EQ(results("OWNPRE"), std::vector<std::string>{"0"});
  EXPECT_EQ(results("PLAIN"), std::vector<std::string>{"0"});
}

TEST_F(SchedE2E, AnEventIsReportedToTheEventLog) {
  define("EVLOG", "incremental", "now", "C:\\data", "-subdir=yes");
  define("EVOK", "selective", "+3m", "C:\\d\\*");
  psSetEventLogSwitch(1);
  ob_->bEventLogging = 1;
  // The results go by order of execution: EVLOG is open now and gets 4, EVOK opens three minutes
  // later and gets 0.
  front_.results = {4, 0};  // 4 is not retried
  waits_.stopAfter = 10;
  create();
  EXPECT_EQ(o_->schedRun(o_), 0);
  psSetEventLogSwitch(0);
  ASSERT_EQ(front_.commands.size(), 2u) << printed();
  std::vector<std::string> texts;
  const HostEventRecord* next = nullptr;
  // Kept in a named vector because next points at one of its elements and is still used after the
  // loop.
  std::vector<HostEventRecord> recs = hostEventRecords();
  for (const HostEventRecord& r : recs) {
    if (r.source != "OrvaClientService") continue;
    // Both events write such a record; only the first, the one for EVLOG, is kept.
    if (r.eventId == 0x40001004ul && !next) next = &r;
    if ((r.eventId == 0x40001001ul || r.eventId == 0xC0001003ul) && r.strings.size() == 1)
      texts.push_back((r.eventId == 0x40001001ul ? "I " : "E ") + r.strings[0]);
  }
  const std::vector<std::string> want = {"I Execution of Schedule EVLOG Started.",
                                         "E Failure Executing Schedule EVLOG, RC=4.",
                                         "I Execution of Schedule EVOK Started.",
                                         "I Schedule EVOK Successfully Completed."};
  EXPECT_EQ(texts, want);
  ASSERT_NE(next, nullptr) << "the next event is written when it is shown";
  ASSERT_EQ(next->strings.size(), 6u);
  EXPECT_EQ(next->strings[1], "EVLOG");
  EXPECT_EQ(next->strings[2], "Incremental");
  EXPECT_EQ(next->strings[3], "C:\\data");
  EXPECT_EQ(next->strings[4], "-subdir=yes");
}

TEST_F(SchedE2E, PromptedModeWaitsForTheServerToCallIn) {
  ob_->schedMode = SCHED_MODE_PROMPTED;
  // With port 0 the system picks a free port. The real number is then read from listenPort, which
  // is what the server has to be told.
  ob_->tcpClientPortNum = 0;
  ob_->schedCompleteAction = 1;
  create();
  ASSERT_EQ(o_->priv->clientMode, SCHED_MODE_PROMPTED) << printed();
  ASSERT_NE(o_->priv->acceptor, nullptr);
  const std::string port = o_->priv->listenPort;
  ASSERT_NE(port, "0");
  std::atomic<bool> done{false};
  std::thread server([&] {
    // Gives the scheduler time to query while nothing is defined, so that it is waiting for a call
    // when the schedule appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    define("CALLIN", "incremental", "now");
    admin({"schedule", "prompt", "NODE1", "--address", "127.0.0.1", "--port", port, "--store", server_.store()});
    // A deadline: stop the acceptor's wait if the scheduler never got it.
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // After 1000 rounds of 20 ms, about 20 seconds, the keys end a wait that the server's call did
    // not. Otherwise schedRun, and the whole test with it, could hang.
    if (!done) hostConsoleAddKeys("QQ");
  });
  int rc = o_->schedRun(o_);
  // Set before the join, or the thread would sleep through the rest of its 20 seconds.
  done = true;
  server.join();
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(front_.commands.size(), 1u) << printed();
  EXPECT_EQ(results("CALLIN"), std::vector<std::string>{"0"});
  EXPECT_NE(printed().find("Continuing to wait for the server to connect.\n"), std::string::npos);
  const std::string log = orva::test::readFile(hostLinuxPath("C:\\sched.log"));
  EXPECT_NE(log.find("TCP/IP accepted connection from server.\n"), std::string::npos) << log;
}

TEST_F(SchedE2E, PromptedIsRefusedForMethodsThatCannotListen) {
  ob_->schedMode = SCHED_MODE_PROMPTED;
  ob_->commMethod = COMM_NAMEDPIPES;
  create();
  // The mode falls back without an error: create() has already asserted that schedInit returned 0.
  EXPECT_EQ(o_->priv->clientMode, SCHED_MODE_POLLING);
  EXPECT_EQ(o_->priv->acceptor, nullptr);
  EXPECT_NE(printed().find("SCHEDMODE PROMPTED needs TCP/IP.\n"), std::string::npos);
  EXPECT_NE(printed().find("Polling mode is used.\n"), std::string::npos);
}

TEST_F(SchedE2E, QuerySchedulesListsTheNodesSchedules) {
  EXPECT_EQ(schedQuerySchedules(s_), 0);
  EXPECT_NE(printed().find("No schedules are defined for this node.\n"), std::string::npos);
  define("LISTED", "selective", "+90m");
  EXPECT_EQ(schedQuerySchedules(s_), 0);
  const std::string out = printed();
  EXPECT_NE(out.find("    Schedule Name: LISTED\n"), std::string::npos) << out;
  // 90 minutes are one hour and about 30 minutes. The minutes are left out of the comparison
  // because they depend on how long the test has been running.
  EXPECT_NE(out.find("   Next Execution: 1 Hour and"), std::string::npos) << out;
  {
    // One line, one message number.
    std::lock_guard<std::mutex> g(gOutM);
    EXPECT_NE(gOut.find("VQS1277I    Next Execution: 1 Hour and "), std::string::npos) << gOut;
  }
  EXPECT_NE(out.find("Expire On: Never\n"), std::string::npos) << out;
}

TEST_F(SchedE2E, NodeNotRegisteredStopsTheScheduler) {
  // The name is changed in the session as well as in the options, since SetUp has already copied
  // NODE1 into the session. It is done before create(), so the scheduler's first sign-on uses the
  // unknown name.
  s_->sessSetStr(s_, SA_NODENAME, "STRANGER");
  std::strcpy(ob_->machineName, "STRANGER");
  create();
  testing::internal::CaptureStderr();
  int rc = o_->schedRun(o_);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, RC_NODE_NOT_REGISTERED);
  EXPECT_EQ(o_->schedGetState(o_), SCHED_STOP);
}

TEST_F(SchedE2E, ServerValuesOverrideAndTheModesMustAgree) {
  create();
  // Server mode 0 agrees with either client mode, 1 only with polling, 2 only with prompted and 3
  // with neither. A polling client gets 304 for 2 and 303 for 3, while a prompted client gets 305
  // for both 1 and 3.
  struct Case {
    int clientMode;
    uint32_t serverMode;
    int rc;
    int effective;
  } cases[] = {
      {SCHED_MODE_POLLING, 0, 0, SCHED_MODE_POLLING},   {SCHED_MODE_POLLING, 1, 0, SCHED_MODE_POLLING},
      {SCHED_MODE_POLLING, 2, 304, 0},                  {SCHED_MODE_POLLING, 3, 303, 0},
      {SCHED_MODE_PROMPTED, 0, 0, SCHED_MODE_PROMPTED}, {SCHED_MODE_PROMPTED, 2, 0, SCHED_MODE_PROMPTED},
      {SCHED_MODE_PROMPTED, 1, 305, 0},                 {SCHED_MODE_PROMPTED, 3, 305, 0},
  };
  for (const Case& k : cases) {
    schedState* p = o_->priv;
    p->clientMode = (int16_t)k.clientMode;
    // Cleared each time, so a mode left over from the case before cannot pass for this one's;
    // after a refusal it must be 0.
    p->effectiveMode = 0;
    p->sched.value6 = k.serverMode;
    // 0xFFFF in one of these fields means that the server sent no value for it. They hold, in this
    // order, the retries, the retry period and the query period.
    p->sched.value3 = p->sched.value4 = p->sched.value5 = 0xFFFF;
    EXPECT_EQ(schedTakeServerValues(o_, ob_), k.rc) << k.clientMode << "/" << k.serverMode;
    EXPECT_EQ(p->effectiveMode, k.effective) << k.clientMode << "/" << k.serverMode;
  }
  // Values not sent leave the client's; sent ones replace them, also in
  // the option block.
  EXPECT_EQ(o_->priv->maxCmdRetries, 2);
  EXPECT_EQ(ob_->querySchedPeriod, 2);
  o_->priv->clientMode = SCHED_MODE_POLLING;
  o_->priv->sched.value6 = 0;
  o_->priv->sched.value3 = 5;
  // Zero is a value that was sent, unlike 0xFFFF, so the retry period must go from 10 to 0 and not
  // keep the client's number.
  o_->priv->sched.value4 = 0;
  o_->priv->sched.value5 = 0xFFFF;
  EXPECT_EQ(schedTakeServerValues(o_, ob_), 0);
  EXPECT_EQ(o_->priv->maxCmdRetries, 5);
  EXPECT_EQ(ob_->maxCmdRetries, 5);
  EXPECT_EQ(o_->priv->retryPeriod, 0);
  EXPECT_EQ(ob_->retryPeriod, 0);
  EXPECT_EQ(o_->priv->querySchedPeriod, 2);
}

TEST_F(SchedE2E, TheServersRetriesAndModeComeOverTheWire) {
  // Servers that send these values; older test servers refuse the setting.
  if (server_.set("maxcmdretries", "0") != 0 || server_.set("schedmode", "prompted") != 0)
    GTEST_SKIP() << "the test server sends no scheduler values";
  define("WIRE", "incremental", "now");
  // 12 would normally be retried, twice with the client's own setting, so a single run shows that
  // the server's 0 was used.
  front_.results = {12};
  create();
  o_->schedStep(o_);
  // The retries are taken over even though the same answer is refused for its mode: the client
  // polls and the server asks for prompted.
  EXPECT_EQ(o_->priv->maxCmdRetries, 0);
  EXPECT_NE(printed().find("The server does not support prompted scheduling for this node.\n"), std::string::npos)
      << printed();
  EXPECT_EQ(o_->schedGetState(o_), SCHED_WAIT_RETRY);
  ASSERT_EQ(server_.set("schedmode", "any"), 0);
  ob_->schedCompleteAction = 1;
  // Puts the scheduler straight back to the query and so skips the wait for a retry that the
  // refused mode led to.
  o_->priv->state = SCHED_QUERY;
  EXPECT_EQ(o_->schedRun(o_), 0);
  EXPECT_EQ(front_.commands.size(), 1u) << "MAXCMDRETRIES 0 from the server: no retry";
  EXPECT_EQ(results("WIRE"), std::vector<std::string>{"12"});
}

TEST_F(SchedE2E, TheRestartHookStartsTheEventAgainOrGoesOnAsABackupClient) {
  ASSERT_EQ(server_.set("eventvector", "14900"), 0);
  define("HOOK", "incremental", "now");
  create();
  // The hook starts the pending event again, so a query must have found one first.
  o_->schedStep(o_);
  ASSERT_EQ(o_->schedGetState(o_), SCHED_EXECUTE);
  EXPECT_EQ(schedRestartHook(s_), 0);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_CLIENTTYPE), SESS_CT_SCHEDULED);
  // The start is lost: the session goes on as a backup client and tells
  // the server so.
  admin({"fault", "drop-after", "--verb", "CSStartOp", "--times", "1"});
  // Returns 0 although the start failed. The fault also cut the connection, so the session has to
  // be connected again before it goes on as a backup client.
  EXPECT_EQ(schedRestartHook(s_), 0) << printed();
  EXPECT_EQ(s_->sessGetUChar(s_, SA_CLIENTTYPE), SESS_CT_BACKUP);
  EXPECT_EQ(sessIsConnected(s_), 1);
  const std::string events = admin({"event", "list", "--node", "NODE1"});
  EXPECT_NE(events.find("14900"), std::string::npos) << events;
}

// SCHEDCOMPLETEACTION after an event: 1 ends the scheduler, 2 only the
// session (the scheduler queries again and signs on anew), 0 neither.
TEST_F(SchedE2E, CompleteActionOneEndsTheSchedulerAndTwoTheSession) {
  for (int action : {0, 1, 2}) {
    SCOPED_TRACE(action);
    const std::string name = "DONE" + std::to_string(action);
    define(name, "incremental", "now");
    ob_->schedCompleteAction = action;
    create();
    ASSERT_EQ(stepUntil(SCHED_EXECUTE), SCHED_EXECUTE) << printed();
    EXPECT_EQ(o_->schedStep(o_), 0);
    EXPECT_EQ(results(name), std::vector<std::string>{"0"});
    EXPECT_EQ(o_->priv->running, action == 1 ? 0 : 1);
    EXPECT_FALSE(s_->sessIsOpened(s_));
    if (action != 1) {
      EXPECT_EQ(o_->schedGetState(o_), SCHED_QUERY);
      o_->schedStep(o_);  // the next query signs on again
      // SCHED_WAIT_RETRY is where a failed query leads. Which of the other states follows depends
      // on what the server has pending, so only the failure is ruled out.
      EXPECT_NE(o_->schedGetState(o_), SCHED_WAIT_RETRY) << printed();
      EXPECT_EQ(o_->priv->running, 1);
    }
    schedDestroy(o_);
    o_ = nullptr;
  }
  // front_ is not reset in the loop, so these are the runs of all three rounds, one each.
  EXPECT_EQ(front_.commands.size(), 3u);
}

// The log sink may be called on the scheduler's thread while the test's server thread searches
// gLog.
std::mutex gLogM;
std::string gLog;  // error-log lines
int captureLog(const char* text) {
  std::lock_guard<std::mutex> g(gLogM);
  gLog += text;
  return 0;
}
// A port nobody listens on now.
std::string freePort() {
  WSADATA wsa;
  WSAStartup(0x0202, &wsa);
  SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int n = (int)sizeof a;
  std::string port = "0";
  // The address is bound with port 0, so the system picks a free one and getsockname tells which.
  // The socket never listens and is closed at once, which leaves the port to the scheduler. If
  // either call fails the text stays "0".
  if (bind(fd, (sockaddr*)&a, (int)sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &n) == 0)
    port = std::to_string(ntohs(a.sin_port));
  closesocket(fd);
  return port;
}
// Whether a socket listens on the port (the kernel's table, so that the
// check is no connection the acceptor would take).
bool listening(const std::string& port) {
  char want[16];
  // The kernel's table writes the port as four upper-case hexadecimal digits after the address, so
  // 1500 is looked for as ":05DC ". The blank at the end makes sure the whole port is compared,
  // and one is added to the word read from the table to match.
  std::snprintf(want, sizeof want, ":%04X ", (unsigned)std::stoi(port));
  std::ifstream t("/proc/net/tcp");
  std::string line;
  while (std::getline(t, line)) {
    std::istringstream w(line);
    std::string slot, local, remote, state;
    w >> slot >> local >> remote >> state;
    // 0A is the listening state. An established connection on the same port is in the table too
    // and must not count.
    if ((local + " ").find(want) != std::string::npos && state == "0A") return true;
  }
  return false;
}

// An hour without a call ends the acceptor's wait with -50: the scheduler
// closes the listener, pauses five seconds, listens again on the same port
// and the server's later call is taken.  The fixture's seconds of 20 ms
// and the host's clocks a thousand times faster make the hour 72 ms and
// the pause 5 ms.
TEST_F(SchedE2E, AnHourWithoutACallRenewsTheListenerOnItsPort) {
  ob_->schedMode = SCHED_MODE_PROMPTED;
  // A fixed number instead of 0, because the test has to recognise the same port after the
  // listener was closed and opened again.
  const std::string port = freePort();
  ob_->tcpClientPortNum = (int32_t)std::stoi(port);
  ob_->schedCompleteAction = 1;
  {
    std::lock_guard<std::mutex> g(gLogM);
    gLog.clear();
  }
  logMsgSetSink(captureLog);
  create();
  ASSERT_EQ(o_->priv->clientMode, SCHED_MODE_PROMPTED) << printed();
  ASSERT_EQ(std::string(o_->priv->listenPort), port);
  std::atomic<bool> done{false};
  std::atomic<bool> renewed{false};
  // Tries the condition every 10 ms and gives false when the time is up. It also gives up once
  // done is set, so the thread does not sit out its limit after the scheduler has already ended.
  auto until = [&](const std::function<bool()>& ok, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done && std::chrono::steady_clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  std::thread server([&] {
    // The clocks speed up only while the scheduler waits in the acceptor,
    // so that the sessions' own timeouts stay real.
    if (until([] { return printed().find("Continuing to wait for the server to connect.\n") != std::string::npos; },
              20)) {
      // The message comes before the wait in the acceptor begins, so a short pause lets the
      // scheduler get there.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // The hour is 3600 seconds of 20 ms, or 72 real seconds, and a thousand times faster that is
      // 72 ms.
      hostSetTimeScale(1000);
      renewed = until(
          [] {
            std::lock_guard<std::mutex> g(gLogM);
            return gLog.find("acceptOne: Error -50 accepting inbound connection\n") != std::string::npos;
          },
          30);
      // Back to the real pace before the server is used again, whether or not the -50 was seen.
      hostSetTimeScale(1);
      // Listening again (the pause may have begun at the real pace).
      until([&] { return listening(port); }, 10);
      define("RENEWED", "incremental", "now");
      admin({"schedule", "prompt", "NODE1", "--address", "127.0.0.1", "--port", port, "--store", server_.store()});
    }
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done) hostConsoleAddKeys("QQ");
  });
  const int rc = o_->schedRun(o_);
  done = true;
  server.join();
  hostSetTimeScale(1);
  logMsgSetSink(nullptr);
  EXPECT_EQ(rc, 0);
  // Without this the test could pass with a call that was taken by the first listener, and nothing
  // would have been renewed.
  EXPECT_TRUE(renewed) << gLog;
  ASSERT_EQ(front_.commands.size(), 1u) << printed() << gLog;
  EXPECT_EQ(results("RENEWED"), std::vector<std::string>{"0"});
  EXPECT_EQ(std::string(o_->priv->listenPort), port);
}

// ---- without a server ----

TEST(SchedNextFile, OnlyAFirstWordOfExecuteInAnyCaseMarksIt) {
  // The data has a length and need not end in a zero byte, so one case carries a zero in the
  // middle: its first word is not EXECUTE. A blank, a line end or the end of the data closes the
  // word, which is why EXECUTED and a word broken by a newline do not count.
  struct Case {
    std::string data;
    int expect;
  } cases[] = {
      {"EXECUTE\n", 1},     {"execute", 1},        {"  Execute rest", 1}, {"EXECUTED\n", 0},
      {"12 EXECUTE\n", 0},  {"", 0},               {"EXEC\nUTE", 0},      {std::string("EXE\0CUTE", 8), 0},
      {"\xff\xfe\x00", 0},  {"EXECUTE\r\n", 1},
  };
  for (const Case& k : cases)
    EXPECT_EQ(schedNextFileSaysExecute(k.data.data(), k.data.size()), k.expect) << k.data;
}

TEST(SchedTexts, DatesAndPeriodsWithoutACatalogue) {
  char b[64];
  DateTime d{};
  EXPECT_STREQ(schedDateText(&d, b), "");  // message 11040 missing: empty
  // From here the date is a real one and is formatted without the catalogue, month before day.
  dateSetYear(&d, 2026);
  d.mon = 3;
  d.day = 4;
  d.hour = 5;
  d.min = 6;
  EXPECT_STREQ(schedDateText(&d, b), "03/04/2026 05:06");
}

class SchedPrune : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    openCatalogue();
    // The block is cleared and filled by hand, without an option object, so pruning has just these
    // three settings to work with.
    memset(&ob_, 0, sizeof ob_);
    std::strcpy(ob_.schedLogName, "C:\\logs\\sched.log");
    ob_.schedLogRetDays = 3;
    // D drops the pruned lines; S, used in a later test, saves them in a file.
    ob_.schedLogDisposition = 'D';
    std::filesystem::create_directories(hostLinuxPath("C:\\logs"));
  }
  void TearDown() override {
    nlCloseRepository();
    nlGlobalTerm();
    HostTest::TearDown();
  }
  static std::string dated(int daysAgo, const std::string& text) {
    DateTime now, d;
    dateNow(&now);
    dateAddDays(&now, -daysAgo, &d);
    // The date text may be padded with blanks at its end. They are cut off, so that just one blank
    // stands between date and time as in a log line.
    char dt[DT_DATE_TEXT_SIZE], tt[DT_TIME_TEXT_SIZE];
    psDateTimeText(&d, dt, tt);
    std::string date(dt);
    while (!date.empty() && date.back() == ' ') date.pop_back();
    return date + " " + tt + " " + text + "\n";
  }
  // Binary, so that the bytes reach the file unchanged and the log can be compared byte for byte
  // afterwards.
  void writeLog(const std::string& text) { std::ofstream(hostLinuxPath(ob_.schedLogName), std::ios::binary) << text; }
  std::string log() { return orva::test::readFile(hostLinuxPath(ob_.schedLogName)); }
  optionBlock ob_;
};

TEST_F(SchedPrune, OldLinesAndTheirContinuationsGoYoungOnesStay) {
  const std::string old1 = dated(10, "old"), young = dated(1, "young");
  // With three days kept, a line without a date shares the fate of the dated line before it. The
  // first line has none before it and goes, and so do the old line and its continuation: three of
  // the five.
  writeLog("no date first\n" + old1 + "  continued old\n" + young + "  continued young\n");
  EXPECT_EQ(schedPruneLog(&ob_), 0);
  EXPECT_EQ(log(), young + "  continued young\n");
  EXPECT_NE(printed().find("Schedule log pruning: 5 lines read, 3 lines pruned.\n"), std::string::npos) << printed();
  EXPECT_FALSE(std::filesystem::exists(hostLinuxPath("C:\\logs\\bxmprune.log")));
}

TEST_F(SchedPrune, SavedLinesGoToThePruFileAndKeepEverythingMeansNoPruning) {
  const std::string old1 = dated(10, "old");
  ob_.schedLogDisposition = 'S';
  writeLog(old1 + dated(0, "now"));
  EXPECT_EQ(schedPruneLog(&ob_), 0);
  // The saved file holds just the pruned line; the one of today stays in the log.
  EXPECT_EQ(orva::test::readFile(hostLinuxPath("C:\\logs\\bxmsched.pru")), old1);
  EXPECT_NE(printed().find("bxmsched.pru"), std::string::npos);
  ob_.schedLogRetDays = 10000;
  writeLog(old1);
  EXPECT_EQ(schedPruneLog(&ob_), 0);
  EXPECT_EQ(log(), old1);
}

TEST_F(SchedPrune, AMissingLogOrAnyBytesGiveTheMessageOnly) {
  EXPECT_EQ(schedPruneLog(&ob_), -1);
  EXPECT_NE(printed().find("The schedule log could not be pruned.\n"), std::string::npos);
  std::string junk;
  // Steps of 7 run through all 256 byte values, zero bytes and newlines among them, because 7 and
  // 256 have no common factor.
  for (int i = 0; i < 5000; ++i) junk += (char)(i * 7 + 3);
  junk += std::string(3000, 'x');  // a line longer than the reader's buffer
  writeLog(junk);
  EXPECT_EQ(schedPruneLog(&ob_), 0);
  EXPECT_EQ(log(), "") << "no dated line kept: everything goes";
}

TEST_F(SchedPrune, KeptLinesComeBackByteForByte) {
  // A zero byte inside a line, and a line longer than one read: both kept
  // whole after a young dated line.
  std::string withZero = dated(1, "zero");
  // Three characters from the end lies between "ze" and "ro", so the zero byte is inside the line
  // and text follows it.
  withZero.insert(withZero.size() - 3, std::string(1, '\0'));
  const std::string longLine = "  " + std::string(1500, 'y') + "\n";
  const std::string text = withZero + longLine + dated(0, "last");
  // The old line in front forces the log to be rewritten; with nothing to prune, unchanged bytes
  // would prove little.
  writeLog(dated(20, "old") + text);
  EXPECT_EQ(schedPruneLog(&ob_), 0);
  EXPECT_EQ(log(), text);
}

TEST_F(SchedPrune, AFailedReplacementKeepsTheOldLog) {
  const std::string text = dated(10, "old") + dated(0, "new");
  writeLog(text);
  // The failure hits the step that puts the new file in the log's place. By then the kept lines
  // are written elsewhere, so the old log must still be whole, its old line included, and the work
  // file must be gone.
  hostFaultSet("MoveFileEx", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(schedPruneLog(&ob_), -1);
  hostFaultClear();
  EXPECT_EQ(log(), text);
  EXPECT_FALSE(std::filesystem::exists(hostLinuxPath("C:\\logs\\bxmprune.log")));
}

}  // namespace

namespace {

class SchedMessages : public SchedPrune {
 protected:
  static void clearPrinted() {
    std::lock_guard<std::mutex> g(gOutM);
    gOut.clear();
  }
};

TEST_F(SchedMessages, EachGetScheduleFailureHasItsMessageOnStandardError) {
  // Pairs of return code and message number. They do not run in step throughout: 64 and 65 are
  // crossed, and 67 and 70 are out of line. 60 and 999 have no message of their own and share
  // 1029.
  const int table[][2] = {{51, 1351}, {52, 1352}, {53, 1353}, {54, 1354}, {55, 1355}, {56, 1356},
                          {57, 1357}, {58, 1358}, {59, 1359}, {61, 1361}, {62, 1362}, {63, 1363},
                          {64, 1365}, {65, 1364}, {66, 1366}, {67, 1368}, {69, 1369}, {70, 1367},
                          {174, 1023}, {-50, 1017}, {60, 1029}, {999, 1029}};
  for (const auto& row : table) {
    // An empty expected text would equal an empty output, so a message absent from the catalogue
    // would pass unnoticed.
    ASSERT_FALSE(clctest::msg((unsigned)row[1]).empty()) << row[1];
    testing::internal::CaptureStderr();
    ProcessGetSchedErr(SCHED_QUERY, row[0]);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), clctest::msg((unsigned)row[1])) << row[0];
  }
}

// Ends each wait at its first poll, so only the text shown at the start is printed.
int stopAtOnce(int phase, DsTimer*, void*) { return phase == TIMER_WAIT_POLL ? 101 : 140; }

TEST_F(SchedMessages, AWaitIsShownInHoursAndMinutes) {
  // Neither a session nor schedInit is needed here: a wait uses no more than the object and its
  // wait callback.
  schedObject* o = schedCreate(nullptr, nullptr, nullptr, stopAtOnce, nullptr);
  ASSERT_NE(o, nullptr);
  // Below an hour there is one message, with a form of its own for a single minute. From an hour
  // on there are two parts, and 125 gives 2 hours and 5 minutes. Whole hours have their own second
  // part, and 1440 is shown as 24 hours, not as a day.
  struct Case {
    long minutes;
    std::string shown;
  } cases[] = {
      {1, clctest::msg(11244)},
      {59, clctest::msg(11245, 59)},
      {60, clctest::msg(11268) + clctest::msg(11272)},
      {61, clctest::msg(11268) + clctest::msg(11270)},
      {62, clctest::msg(11268) + clctest::msg(11271, 2)},
      {125, clctest::msg(11269, 2) + clctest::msg(11271, 5)},
      {1440, clctest::msg(11269, 24) + clctest::msg(11272)},
  };
  for (const Case& k : cases) {
    ASSERT_FALSE(k.shown.empty());
    clearPrinted();
    EXPECT_EQ(schedWaitMinutes(o, k.minutes), 0) << "the callback stopped it";
    // The expected text is joined from two catalogue messages that each bring a prefix, while the
    // printed line has only one. Both sides are compared without prefixes; the number itself is
    // checked below.
    EXPECT_EQ(printed(), unprefixed(k.shown)) << k.minutes;
  }
  // Hours and minutes are one line with one message number.
  clearPrinted();
  EXPECT_EQ(schedWaitMinutes(o, 125), 0);
  {
    std::lock_guard<std::mutex> g(gOutM);
    EXPECT_EQ(gOut, "VQS1269I Time remaining until the next action: 2 hours and 5 minutes.\n");
  }
  schedDestroy(o);
}

}  // namespace

namespace {

TEST_F(SchedMessages, PeriodsDaysAndDatesOfTheScheduleListing) {
  char b[64];
  const struct {
    long count;
    int unit;
    const char* text;
  } periods[] = {{1, 0, "1 Minute "}, {2, 0, "2 Minutes "}, {1, 1, "1 Hour "},   {3, 1, "3 Hours "},
                 {1, 3, "1 Week  "},  {4, 3, "4 Weeks "},   {1, 7, "Onetime"}, {9, 9, "Unknown (9)"}};
  // The blanks at the end belong to the texts. Unit 7 shows no count at all, and a unit that is
  // not known is shown by its number, as 9 is.
  for (const auto& p : periods) EXPECT_STREQ(schedPeriodText(p.count, p.unit, b), p.text) << p.count << "/" << p.unit;
  const struct {
    int day;
    const char* text;
  } days[] = {{0, "Any"}, {1, "Day code 1"}, {2, "Day code 2"}, {6, "Day code 6"},
              {99, "Day code 99"}, {101, "Day code 101"}, {7, "Unknown"}};
  // Of the codes tried here only 7 is shown as unknown; 99 and 101, although larger, still have a
  // text.
  for (const auto& d : days) EXPECT_STREQ(schedDayText(d.day, b), d.text) << d.day;
  DateTime never{};
  EXPECT_STREQ(schedDateText(&never, b), "Never");
  // A year of 0, as in a cleared date, and 0xFFFF both stand for a date that never comes.
  dateSetYear(&never, 0xFFFF);
  EXPECT_STREQ(schedDateText(&never, b), "Never");
}

}  // namespace

namespace {

TEST_F(SchedMessages, ThePruningSummaryCarriesOneMessageNumber) {
  writeLog(dated(1, "kept"));
  clearPrinted();
  ASSERT_EQ(schedPruneLog(&ob_), 0);
  std::string raw;
  {
    std::lock_guard<std::mutex> g(gOutM);
    raw = gOut;
  }
  // The whole message, its number included, has to appear in one piece: one line read and none
  // pruned. A second prefix before the counts would break the match.
  EXPECT_NE(raw.find(clctest::msg(11082, "Schedule log pruning:", 1, 0)), std::string::npos) << raw;
}

}  // namespace
