// The main loop and the dispatcher: a whole run in the process (engine
// start with the front end's hooks, one command, LOOP lines, macros, the end
// of input, no memory for the session), the dispatch rows, the scheduled
// command callback with its macros, the restore statistics, and the exit
// codes of the program itself.
#include "bxcmain.h"
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include "bxced.h"
#include "clchost.h"
#include "clcprog.h"
#include "clctest.h"
#include "engstart.h"
#include "nloptview.h"
#include "schedobj.h"
#include "srvquery.h"
#include "anchor.h"
#include "thrdmgr.h"
#include "osinfo.h"
#include "sess.h"
#include "orvawin.h"

namespace {

using clctest::captured;
using clctest::msg;

// What the stand-in drivers saw.
std::vector<std::string> gRan;
// Result that recordDriver hands back. The Drivers constructor sets it to 0 again, so a test gives
// it a value after the fixture exists.
int gResult = 0;
// A separate result for SELECTIVE lets one macro mix a failing "sel" line with "incr" lines that
// succeed.
int gSelResult = 0;
bool gPitSeen = false;

// Builds the text the tests compare: the command code, then each operand after a blank, so
// INCREMENTAL of c:\x gives "3 c:\x". It reads the global bxcCommand because a driver is handed
// just the session. Options do not appear in the text.
std::string commandShown() {
  std::string s = std::to_string(bxcCommand.cmdCode);
  for (int i = 0; i < bxcCommand.operandCount; ++i) s += std::string(" ") + bxcCommand.operands[i];
  return s;
}
int recordDriver(sess*) {
  gRan.push_back(commandShown());
  return gResult;
}
int selDriver(sess*) {
  gRan.push_back(commandShown());
  return gSelResult;
}
// Samples the point-in-time date while the driver runs, the one moment the test can see it
// published. Hour and minute must equal those of the parsed command; seconds and the day are not
// compared. The flag is written on each call, so a restore without a date turns it back to false.
int restoreDriver(sess*) {
  const DateTime* d = queryPitDate();
  gPitSeen = d && d->hour == bxcCommand.toDate.hour && d->min == bxcCommand.toDate.min;
  return 0;
}
// The value has a bit set above the low 16: cut to 16 bits, 0x10004 becomes 4.
int wideDriver(sess*) { return 0x10004; }

// Puts stand-ins into the rows a test uses; the old ones back at the end.
class Drivers {
 public:
  // The constructor also empties gRan and zeroes both results, so making a second Drivers inside a
  // test discards what has been recorded up to then.
  Drivers() {
    gRan.clear();
    gResult = 0;
    gSelResult = 0;
    keep(BXC_CMD_INCREMENTAL, recordDriver);
    keep(BXC_CMD_SELECTIVE, selDriver);
    keep(BXC_CMD_ARCHIVE, recordDriver);
    keep(BXC_CMD_RESTORE, restoreDriver);
  }
  ~Drivers() {
    for (auto& [code, fn] : saved_) bxcSetDriver(code, fn);
  }
  void keep(uint32_t code, bxcDriverFn fn) { saved_.push_back({code, bxcSetDriver(code, fn)}); }

 private:
  std::vector<std::pair<uint32_t, bxcDriverFn>> saved_;
};

class Dispatch : public clctest::ClcTest {
 protected:
  Drivers drivers_;
};

TEST_F(Dispatch, RowsOfTheTable) {
  bxcCommand.cmdCode = BXC_CMD_INCREMENTAL;
  EXPECT_EQ(bxcDispatch(&bxcCommand), 0);
  // With no operands the recorded text is the bare code.
  EXPECT_EQ(gRan, (std::vector<std::string>{"3"}));
  // A driver's result is a 16-bit value.
  Drivers more;
  // The constructor of more has just emptied gRan, which is why the check of gRan comes first.
  // Being a local, more is destroyed before the fixture's drivers_, so the rows are unwound from
  // the inside out.
  more.keep(BXC_CMD_SHOW, wideDriver);
  bxcCommand.cmdCode = BXC_CMD_SHOW;
  EXPECT_EQ(bxcDispatch(&bxcCommand), 4);
  // Codes without a row do nothing.
  bxcCommand.cmdCode = 0;
  EXPECT_EQ(bxcDispatch(&bxcCommand), 0);
  bxcCommand.cmdCode = 50;
  EXPECT_EQ(bxcDispatch(&bxcCommand), 0);
  // LOOP and QUIT.
  bxcCommand.cmdCode = BXC_CMD_LOOP;
  EXPECT_EQ(bxcDispatch(&bxcCommand), 0);
  EXPECT_EQ(bxcCommand.loopMode, 1);
  bxcCommand.cmdCode = BXC_CMD_QUIT;
  EXPECT_EQ(bxcDispatch(&bxcCommand), 0);
  EXPECT_EQ(bxcCommand.loopMode, 0);
  EXPECT_EQ(bxcCommand.cmdRunning, 0);
  // The rows of later commands say so and fail.
  // The registry and event-log rows run their commands, which want an
  // operand.
  bxcInstallSeams();
  const struct {
    uint32_t code;
    const char* name;
  } rows[] = {{30, "REGBACK"}, {31, "REGREST"}, {34, "EVENTBACK"}, {35, "EVENTREST"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    bxcCommand.cmdCode = r.code;
    // Without operands these rows stop at their own check, so no registry or event log work is
    // started. The captured text is cleared for each row, so the name found belongs to this row's
    // message.
    bxcCommand.operandCount = 0;
    captured().clear();
    EXPECT_EQ(bxcDispatch(&bxcCommand), 4);
    EXPECT_NE(captured().find(std::string(r.name) + ": a required operand is missing."), std::string::npos)
        << captured();
  }
  // DELETE without a subcommand it handles: 1, and nothing printed.
  bxcCommand.cmdCode = BXC_CMD_DELETE;
  bxcCommand.subCode = BXC_SUB_OPTIONS;
  testing::internal::CaptureStdout();
  EXPECT_EQ(bxcDispatch(&bxcCommand), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Dispatch, EscAsksWhetherToLeaveLoop) {
  clctest::StdinFeed in;
  // The third answer is empty input: reaching the end of input without an answer counts as a "no"
  // and LOOP mode stays on.
  for (auto [answer, loop] : {std::pair{"y\n", 0}, {"n\n", 1}, {"", 1}}) {
    SCOPED_TRACE(answer);
    in.feed(answer);
    // Set again in each round, because the "y" round before has switched it off.
    bxcCommand.loopMode = 1;
    bxcCommand.cmdCode = BXC_CMD_ESC;
    captured().clear();
    EXPECT_EQ(bxcDispatch(&bxcCommand), 0);
    EXPECT_EQ(bxcCommand.loopMode, loop);
    // Equality, not a search: the question and its second message are printed for each answer, and
    // nothing besides.
    EXPECT_EQ(captured(), msg(11325) + msg(11326));
  }
}

// The date is visible through queryPitDate during the driver call and null once dispatch returns.
// The second restore has no -todate and must not find the first one's date, which would limit it
// to a moment its user did not name.
TEST_F(Dispatch, RestorePublishesItsToDate) {
  ASSERT_EQ(parseArgs({"restore", "-todate=+0", "-totime=11:12:13", "c:\\a"}), 0) << captured();
  EXPECT_EQ(bxcDispatch(&bxcCommand), 0);
  EXPECT_TRUE(gPitSeen);
  EXPECT_EQ(queryPitDate(), nullptr) << "withdrawn after the call";
  ASSERT_EQ(parseArgs({"restore", "c:\\a"}), 0);
  EXPECT_EQ(bxcDispatch(&bxcCommand), 0);
  EXPECT_FALSE(gPitSeen);
}

// Dispatching MACRO runs no line; it opens the file and raises macroDepth to 1. The line inside is
// fetched by the next bxcParseCommand, called with no arguments, and reaches its driver through a
// second dispatch.
TEST_F(Dispatch, MacroCommandOpensTheFile) {
  writeFile("C:\\one.mac", "incr c:\\x\n");
  ASSERT_EQ(parseArgs({"macro", "C:\\one.mac"}), 0);
  EXPECT_EQ(bxcDispatch(&bxcCommand), 0);
  EXPECT_EQ(bxcCommand.macroDepth, 1);
  bxcEndCommand();
  ASSERT_EQ(bxcParseCommand(0, nullptr), 0);
  EXPECT_EQ(bxcDispatch(&bxcCommand), 0);
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\x"}));
  // The end of the file has not been read yet, so the macro is still open here and is closed down
  // to depth 0 before the next command line is tried.
  bxcCloseMacros(&bxcCommand, 0);
  ASSERT_EQ(parseArgs({"macro"}), 0);
  captured().clear();
  EXPECT_EQ(bxcDispatch(&bxcCommand), -1);
  EXPECT_EQ(captured(), msg(1079));
}

TEST_F(Dispatch, RestoreStatistics) {
  bxcRestStatsRec st{};
  captured().clear();
  // Both object counts are 0, and that alone keeps the whole block from being printed.
  bxcPrintRestoreStats(&st, nullptr, BXC_CMD_RESTORE);
  EXPECT_EQ(captured(), "") << "nothing restored and nothing failed";
  st.objectsRestored = 1234;
  st.objectsFailed = 1;
  st.bytes = 2048;
  // The field is in microseconds and the message shows seconds: 2500000 becomes "2.50".
  st.transferTime = 2500000;
  // A start stamp taken now keeps the elapsed time under a second, hence the "00:00:00" expected
  // below.
  clockGetStamp(&st.startStamp);
  testing::internal::CaptureStdout();
  bxcPrintRestoreStats(&st, nullptr, BXC_CMD_RETRIEVE);
  testing::internal::GetCapturedStdout();
  const std::string& out = captured();
  // Position 0 means the line for restored objects opens the block; the other lines are just
  // looked for somewhere in it.
  EXPECT_EQ(out.find(msg(14956, "1,234")), 0u) << out;
  EXPECT_NE(out.find(msg(14959, "1")), std::string::npos) << out;
  EXPECT_NE(out.find(msg(14963, "2.50")), std::string::npos) << out;
  EXPECT_NE(out.find(msg(14964, "00:00:00")), std::string::npos) << out;
  EXPECT_GE(st.elapsedTime, 0.0);
}

TEST_F(Dispatch, RestoreStatisticsEvent) {
  bxcRestStatsRec st{};
  st.objectsRestored = 7;
  st.objectsFailed = 2;
  st.bytes = 123456;
  clockGetStamp(&st.startStamp);
  // Moving the start back by 3725 seconds, which is 1 hour, 2 minutes and 5 seconds, gives the
  // "1:02:05 " checked below. The comparison stops after eight characters, before the rest of the
  // string.
  st.startStamp.sec -= 3725;
  BxcReportScheduleSummary(&st, "NIGHTLY");
  BxcReportScheduleSummary(&st, nullptr);
  std::vector<HostEventRecord> recs = hostEventRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].eventId, 0x40001006ul);
  EXPECT_EQ(recs[0].source, "OrvaClientService");
  ASSERT_EQ(recs[0].strings.size(), 5u);
  EXPECT_EQ(recs[0].strings[0], "for Schedule NIGHTLY");
  EXPECT_EQ(recs[0].strings[1], "7");
  EXPECT_EQ(recs[0].strings[2], "2");
  // 123456 / 1024 is 120.56, rounded to 120.6 and padded on the left to eight characters before
  // the unit.
  EXPECT_EQ(recs[0].strings[3], "   120.6 KB") << "a size of width 8";
  EXPECT_EQ(recs[0].strings[4].substr(0, 8), "1:02:05 ") << "line feeds become blanks";
  ASSERT_EQ(recs[1].strings.size(), 5u);
  // Without a schedule name the first string is a single blank, so the event still carries five
  // strings.
  EXPECT_EQ(recs[1].strings[0], " ");
  // The size's units and their limits.
  const struct {
    uint64_t bytes;
    // Bytes stay plain up to 10239, and KB run until 10 MB is reached: one byte less is 10239.999
    // KB, which rounds to "10240.0 KB". The change to GB comes earlier in proportion, since 1.5
    // GB, or 1536 MB, is already shown in GB. The last row fills the width of eight exactly with
    // 114978.1.
    const char* shown;
  } sizes[] = {{0, "       0"},
               {10239, "   10239"},
               {10240, "    10.0 KB"},
               {(10ull << 20) - 1, " 10240.0 KB"},
               {10ull << 20, "    10.0 MB"},
               {(1ull << 30) + (1ull << 29), "     1.5 GB"},
               {123456789012345ull, "114978.1 GB"}};
  for (const auto& k : sizes) {
    st.bytes = k.bytes;
    BxcReportScheduleSummary(&st, nullptr);
    // The records of earlier reports are still in the list, so the newest is taken from its end.
    recs = hostEventRecords();
    ASSERT_FALSE(recs.empty());
    ASSERT_EQ(recs.back().strings.size(), 5u);
    EXPECT_EQ(recs.back().strings[3], k.shown) << k.bytes;
  }
}

// The schedule object's callback: a scheduled MACRO runs its lines up to
// the first result other than 0 or 4, and its macros end with the event.
TEST_F(Dispatch, ScheduledMacroStopsAtAFailureAndIsClosed) {
  nlGetGlobal()->schedMode = 1;
  // The empty line in the middle leaves no entry in gRan and does not end the macro.
  writeFile("C:\\event.mac", "incr c:\\a\n\nsel c:\\b\nincr c:\\c\n");
  gSelResult = 8;
  EXPECT_EQ(bxcSchedCallback("macro C:\\event.mac", &bxcCommand), 8);
  // The "sel" line returned 8, so the third line did not run.
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\a", "6 c:\\b"}));
  EXPECT_EQ(bxcCommand.macroDepth, 0) << "the rest of the macro is not left open";
  gRan.clear();
  EXPECT_EQ(bxcSchedCallback("incr c:\\z", &bxcCommand), 0);
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\z"})) << "the next event runs its own command";
  gRan.clear();
  // With 4 in place of 8 the same macro runs to its end. The last "incr" returns 0, yet the event
  // still reports 4.
  gSelResult = 4;
  // A line that failed some objects goes on, and the event is not reported
  // as a success after it.
  EXPECT_EQ(bxcSchedCallback("macro C:\\event.mac", &bxcCommand), 4);
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\a", "6 c:\\b", "3 c:\\c"}));
  gRan.clear();
  gSelResult = 0;
  EXPECT_EQ(bxcSchedCallback("macro C:\\event.mac", &bxcCommand), 0) << "nothing kept from the event before";
  gSelResult = 4;
  // Bad lines inside the macro are skipped.
  writeFile("C:\\bad.mac", "nosuch\nincr -description=x\nincr c:\\ok\n");
  gRan.clear();
  // The first line is an unknown command and the second an option INCREMENTAL does not take.
  // Neither reaches a driver, and neither spoils the 0 of the line that ran.
  EXPECT_EQ(bxcSchedCallback("macro C:\\bad.mac", &bxcCommand), 0);
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\ok"}));
  // The event's result is its last command's, also when that is the
  // macro's last line (a bad line after it included).
  writeFile("C:\\last.mac", "incr c:\\a\nsel c:\\b\n");
  writeFile("C:\\lastbad.mac", "sel c:\\b\nnosuch\n\n");
  // A macro that opens another one: the result of the inner macro's last command has to come up
  // through both levels, and both must be closed afterwards.
  writeFile("C:\\outer.mac", "macro C:\\last.mac\n");
  for (const char* event : {"macro C:\\last.mac", "macro C:\\lastbad.mac", "macro C:\\outer.mac"}) {
    SCOPED_TRACE(event);
    gRan.clear();
    EXPECT_EQ(bxcSchedCallback(event, &bxcCommand), 4);
    EXPECT_EQ(gRan.back(), "6 c:\\b");
    EXPECT_EQ(bxcCommand.macroDepth, 0);
  }
}

// Option view for the log test, installed as the provider. The object is static because its
// address is handed out and used after the return; it is rebuilt on each call, so changes made
// through the pointer do not last.
nlOptView* bracketLogView() {
  static nlOptView v;
  v = nlOptView{};
  strcpy(v.schedLogName, "C:\\sched.log");
  v.errorLogRetDays = 10000;
  return &v;
}

TEST_F(Dispatch, TheScheduleLogBracketsTheFiveCommandsOfAnEvent) {
  drivers_.keep(BXC_CMD_RETRIEVE, recordDriver);
  drivers_.keep(BXC_CMD_QUERY, recordDriver);
  nlSetOptViewProvider(bracketLogView);
  schedObject* o = schedCreate(nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(o, nullptr);
  strcpy(o->priv->sched.name, "NIGHT");
  // The name is stored with its length, which has to match the five characters of "NIGHT".
  o->priv->sched.nameLen = 5;
  struct Case {
    uint32_t code;
    bool scheduled;
    int brackets;  // bracket pairs in the log
    int stats;     // statistics brackets
  } cases[] = {
      {BXC_CMD_ARCHIVE, true, 1, 0},    {BXC_CMD_INCREMENTAL, true, 1, 0}, {BXC_CMD_RESTORE, true, 1, 1},
      {BXC_CMD_RETRIEVE, true, 1, 1},   {BXC_CMD_SELECTIVE, true, 1, 0},   {BXC_CMD_QUERY, true, 0, 0},
      {BXC_CMD_INCREMENTAL, false, 0, 0},
  };
  // Counts occurrences by searching again one character past each hit.
  auto count = [](const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.code) + (k.scheduled ? " scheduled" : ""));
    // The log is emptied for each case, so the counts below belong to that case alone.
    writeFile("C:\\sched.log", "");
    // The schedule mode and the schedule object are switched together. The last case runs
    // INCREMENTAL again without them and expects no brackets, which shows that the code alone does
    // not bring them about.
    nlGetGlobal()->schedMode = k.scheduled ? 1 : 0;
    bxcCommand.schedObj = k.scheduled ? o : nullptr;
    bxcCommand.cmdCode = k.code;
    bxcDispatch(&bxcCommand);
    const std::string log = orva::test::readFile(hostLinuxPath("C:\\sched.log"));
    EXPECT_EQ(count(log, "Executing scheduled event NIGHT at "), k.brackets) << log;
    EXPECT_EQ(count(log, "Scheduled event NIGHT finished at "), k.brackets) << log;
    EXPECT_EQ(count(log, "--- Statistics of the scheduled event begin ---\n"), k.stats) << log;
    EXPECT_EQ(count(log, "--- Statistics of the scheduled event end ---\n"), k.stats) << log;
    if (k.brackets) {
      // The counts say nothing about order, so this checks that the opening line stands before the
      // closing one.
      EXPECT_LT(log.find("Executing"), log.find("finished")) << log;
    }
    EXPECT_EQ(bxcCommand.schedLogBracket, 0) << "cleared after the command";
  }
  // bxcCommand is global and outlives the object destroyed below, so it must not keep a pointer to
  // it.
  bxcCommand.schedObj = nullptr;
  nlGetGlobal()->schedMode = 0;
  schedDestroy(o);
  nlSetOptViewProvider(nullptr);
}

TEST_F(Dispatch, ScheduledCommandNeverSwitchesLoopOn) {
  nlGetGlobal()->schedMode = 1;
  // Empty text, an unknown command, LOOP itself and options without a command. Given to bxcmain,
  // an empty command line does enter LOOP mode; from the schedule it has to be refused with -1.
  for (const char* text : {"", "nosuch", "loop", "-quiet"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(bxcSchedCallback(text, &bxcCommand), -1);
    EXPECT_EQ(bxcCommand.loopMode, 0);
  }
  // A LOOP line inside a scheduled macro is refused too.
  writeFile("C:\\loop.mac", "loop\nincr c:\\a\n");
  // Unlike an unknown command in a scheduled macro, which is skipped, a LOOP line makes the
  // event's result -1.
  EXPECT_EQ(bxcSchedCallback("macro C:\\loop.mac", &bxcCommand), -1);
  EXPECT_EQ(bxcCommand.loopMode, 0);
  EXPECT_EQ(bxcCommand.macroDepth, 0);
}

TEST_F(Dispatch, SecretsAreMaskedInTheCallbackTrace) {
  nlGetGlobal()->schedMode = 1;
  traceFlags[TR_GENERAL] = 1;
  bxcSchedCallback("incr -password=evtsecret c:\\a", &bxcCommand);
  // The trace flags are global, so the flag is cleared again before the checks.
  traceFlags[TR_GENERAL] = 0;
  // Two checks are needed: the mask stands where the password was, and the password appears
  // nowhere else in the trace.
  EXPECT_NE(clctest::traced().find("Arrived at bxc callback, cmd = incr -password=" OPT_SECRET_MASK),
            std::string::npos)
      << clctest::traced();
  EXPECT_EQ(clctest::traced().find("evtsecret"), std::string::npos);
}

// ---- whole runs in the process ----

sess* noSession(optionBlock*) { return nullptr; }

class Run : public clctest::ClientHostTest {
 protected:
  void SetUp() override {
    ClientHostTest::SetUp();
    writeFile("C:\\work\\bxm.opt", "TCPPORT 1600\nNODENAME NODE1\n");
  }
  void TearDown() override {
    // The factory is a global setting. Putting it back here rather than in the test covers a test
    // that ends early at a failed ASSERT.
    bxcSetSessionFactory(nullptr);
    ClientHostTest::TearDown();
  }
  // bxcmain over the arguments: its result, or the exit code it ended with
  // (exited set); what it printed on standard output.
  int run(std::vector<std::string> args, bool* exited = nullptr, std::string* out = nullptr) {
    // The program name goes in first, as main would receive it. This must precede the loop below,
    // because argv holds pointers into the strings of args and an insertion could move them.
    args.insert(args.begin(), "bxc");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The terminating null is not counted in argc, which is taken from args.
    argv.push_back(nullptr);
    if (exited) *exited = false;
    testing::internal::CaptureStdout();
    int rc;
    // The test host turns an exit call into an ExitCalled exception, so the test process survives
    // and can tell an exit from a normal return. Both give their code in rc; exited tells them
    // apart.
    try {
      rc = bxcmain((int)args.size(), argv.data());
    } catch (const clctest::ExitCalled& e) {
      rc = e.code;
      if (exited) *exited = true;
    }
    // Text still in the stdio buffer would be missing from the capture without this flush.
    fflush(stdout);
    std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return rc;
  }
  Drivers drivers_;
};

TEST_F(Run, OneCommandFromTheArguments) {
  std::string out;
  EXPECT_EQ(run({"incr", "c:\\a", "c:\\b"}, nullptr, &out), 0);
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\a c:\\b"}));
  EXPECT_NE(out.find("Backup-Archive command line client"), std::string::npos) << out;
  EXPECT_EQ(engIsInitialised(), 0) << "the run stops the engine";
  gResult = 4;
  // This is also the second run in one process, so it needs the engine to have been stopped by the
  // first.
  EXPECT_EQ(run({"incr", "c:\\a"}), 4) << "the driver's result is the run's";
}

TEST_F(Run, ARunAfterAScheduledOneParsesItsOwnArguments) {
  // As a restarted service runs the client again in the same process.
  if (nlsGlobal* g = nlGetGlobal()) g->schedMode = 1;
  EXPECT_EQ(run({"incr", "c:\\a"}), 0);
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\a"}));
}

TEST_F(Run, TheConsoleTitleIsTheMessageTextAlone) {
  // Cleared first, so that a title left by an earlier run cannot satisfy the check.
  SetConsoleTitleA("");
  EXPECT_EQ(run({"incr", "c:\\a"}), 0);
  char title[256] = "";
  GetConsoleTitleA(title, sizeof title);
  EXPECT_STREQ(title, "ORVA Backup-Archive Client");
}

// The session the start makes carries the front end's values into the
// first command: owner empty, 55 and 52 on, 44 from the built OS record.
std::vector<std::string> gSessionValues;
// Collects the values inside the driver, where the session is at hand, and keeps them as text. A
// null owner becomes "(null)": a std::string must not be built from a null pointer, and the test
// has to tell null from an empty owner.
int sessionValuesDriver(sess* s) {
  gSessionValues = {s->sessGetStr(s, SA_OWNER) ? s->sessGetStr(s, SA_OWNER) : "(null)",
                    std::to_string(s->sessGetULong(s, SA_PSWDAUTH)), std::to_string(s->sessGetULong(s, SA_U44)),
                    std::to_string(s->sessGetULong(s, SA_AUTHFINAL))};
  return 0;
}
TEST_F(Run, TheFirstCommandsSessionCarriesTheStartValues) {
  drivers_.keep(BXC_CMD_INCREMENTAL, sessionValuesDriver);
  gSessionValues.clear();
  EXPECT_EQ(run({"incr", "c:\\a"}), 0);
  EXPECT_EQ(psGetOsInfo()->initialised, 1);
  EXPECT_EQ(gSessionValues, (std::vector<std::string>{"", "1", "1", "1"}));
}

TEST_F(Run, RefusedFirstCommandFailsTheStartOnce) {
  std::string out;
  EXPECT_EQ(run({"nosuch"}, nullptr, &out), -1);
  EXPECT_EQ(out.find("Initialization error"), std::string::npos);
  size_t first = out.find("VQS1038E");
  ASSERT_NE(first, std::string::npos) << out;
  // The search goes on behind the first hit and must find nothing: the parser's message is not
  // repeated by the start.
  EXPECT_EQ(out.find("VQS1038E", first + 1), std::string::npos) << "reported once";
  EXPECT_TRUE(gRan.empty());
}

TEST_F(Run, MacroOnTheFirstCommand) {
  writeFile("C:\\work\\m.mac", "incr c:\\a\nsel c:\\b -subdir=yes\n\nincr c:\\c\n");
  gSelResult = 4;
  // The "sel" line returned 4, but the result is that of the last command, 0. The schedule
  // callback differs here: it keeps a 4 from the middle of a macro.
  EXPECT_EQ(run({"macro", "C:\\work\\m.mac"}), 0);
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\a", "6 c:\\b", "3 c:\\c"}));
  // The end of the macro is no command: the result is the last line's.
  writeFile("C:\\work\\n.mac", "incr c:\\a\nsel c:\\b\n");
  gRan.clear();
  EXPECT_EQ(run({"macro", "C:\\work\\n.mac"}), 4);
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\a", "6 c:\\b"}));
}

TEST_F(Run, LoopLinesFromStandardInput) {
  clctest::StdinFeed in;
  // The escape character asks whether to leave LOOP mode, and the "n" line is its answer, not a
  // command. The last "incr" has 1100 blanks before its operand, which makes the line too long for
  // the reader, so it is refused and not cut short. The final "quit" is still read, which shows
  // the loop went on after each refusal.
  in.feed("incr c:\\a\nschedule\n\x1b\nn\nbogus line\n\nincr" + std::string(1100, ' ') + "c:\\z\nquit\n");
  std::string out;
  bool exited = false;
  // No arguments at all lead into LOOP mode, and QUIT leaves it by a normal return from bxcmain
  // with 0.
  EXPECT_EQ(run({}, &exited, &out), 0);
  EXPECT_FALSE(exited);
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\a"}));
  EXPECT_NE(out.find("VQS1818E"), std::string::npos) << "SCHEDULE in LOOP mode: " << out;
  EXPECT_NE(out.find("VQS1326I"), std::string::npos) << out;
  EXPECT_NE(out.find("VQS1141E Unknown command: bogus"), std::string::npos) << out;
  EXPECT_NE(out.find("VQS1246E"), std::string::npos) << "a console line longer than its reader: " << out;
}

// LOOP lines through the line editor (Windows 95 with EDITOR on, a
// console on standard input): the prompt, history recall, Ctrl-C as QUIT.
TEST_F(Run, LoopThroughTheLineEditor) {
  ASSERT_TRUE(hostSetOs("95", nullptr));
  // The system's description is kept once it has been read, so it is reset for the client to see
  // the changed system.
  psOsInfoReset();
  writeFile("C:\\work\\bxm.opt", "TCPPORT 1600\nNODENAME NODE1\nEDITOR YES\n");
  // After the first line, 0xE0 0x48 is the Up arrow key, which recalls "incr c:\a". The backspace
  // removes the "a", the "b" replaces it and Return runs "incr c:\b". The closing 0x03 is Ctrl-C.
  hostConsoleUseScript("incr c:\\a\r\xe0\x48\bb\r\x03");
  bool exited = false;
  EXPECT_EQ(run({}, &exited), 0);
  EXPECT_FALSE(exited);
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\a", "3 c:\\b"}));
  EXPECT_NE(hostConsoleTranscript().find("incr c:\\a\n\r"), std::string::npos) << hostConsoleTranscript();
  hostConsoleUseTerminal();
  ASSERT_TRUE(hostSetOs("nt4", nullptr));
  psOsInfoReset();
}

TEST_F(Run, EndOfInputInLoopEndsWithZero) {
  clctest::StdinFeed in;
  in.feed("incr c:\\a\n");
  bool exited = false;
  EXPECT_EQ(run({"loop"}, &exited), 0);
  // Running out of input ends the program through an exit call, where QUIT returns. The engine
  // must be stopped on this path too, which the last check confirms.
  EXPECT_TRUE(exited);
  EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\a"}));
  EXPECT_EQ(engIsInitialised(), 0);
}

// The prompt and the end-of-input message are for a console only.
TEST_F(Run, EndOfConsoleInputSaysProcessingHasEnded) {
  for (bool console : {true, false}) {
    SCOPED_TRACE(console ? "console" : "redirected");
    clctest::StdinFeed in;
    in.feed("incr c:\\a\n");
    // The lines come from the fed input in both rounds; the empty script just makes standard input
    // count as a console.
    if (console) hostConsoleUseScript("");
    gRan.clear();
    bool exited = false;
    std::string out;
    EXPECT_EQ(run({"loop"}, &exited, &out), 0);
    // Undone before the checks, so the redirected round does not start with a console.
    hostConsoleUseTerminal();
    EXPECT_TRUE(exited);
    EXPECT_EQ(gRan, (std::vector<std::string>{"3 c:\\a"}));
    const std::string prompt = "bxc> ", ended = "VQS1116I Processing has ended.\n";
    size_t prompts = 0;
    for (size_t p = out.find(prompt); p != std::string::npos; p = out.find(prompt, p + 1)) ++prompts;
    // Two prompts on a console: one before the "incr" line and one before the read that meets the
    // end of input.
    EXPECT_EQ(prompts, console ? 2u : 0u) << out;
    EXPECT_EQ(out.find(ended) != std::string::npos, console) << out;
  }
}

TEST_F(Run, NoMemoryForTheSessionEndsWithEleven) {
  bxcSetSessionFactory(noSession);
  // The run helper captures standard output alone, and this message goes to standard error.
  testing::internal::CaptureStderr();
  bool exited = false;
  EXPECT_EQ(run({"incr", "c:\\a"}, &exited), 11);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(exited);
  EXPECT_NE(err.find("VQS1030E"), std::string::npos) << err;
  // The run ends before dispatch, so no driver is ever handed a null session.
  EXPECT_TRUE(gRan.empty());
  EXPECT_EQ(engIsInitialised(), 0);
}

// ---- the program ----


TEST_F(Run, ProgramExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
  };
  // These are exit codes of the separate program, not results of bxcmain: an unknown command gives
  // -1 from bxcmain and 4 here. LOOP with empty input and no arguments with "quit" both end with
  // 0.
  const Case cases[] = {
      {{"quit"}, "", 0},
      {{"nosuch"}, "", 4},
      {{"loop"}, "", 0},
      {{}, "quit\n", 0},
      {{"-nosuchoption"}, "", 4},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown + "| " + c.input);
    std::string out;
    EXPECT_EQ(clctest::program(c.args, c.input, &out), c.code) << out;
  }
}

}  // namespace
