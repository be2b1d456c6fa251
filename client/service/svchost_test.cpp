// The scheduler service host: the argument vector, the settings read from
// the registry, its logs; and the program under the service control
// manager with a stand-in front end, against the status log and the event
// texts as the event viewer shows them.
#include "svchost.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "bxmem.h"
#include "evlog.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "toolrun.h"

// The stand-in front end of the in-process tests.
namespace {
// One entry per call of the front end. The strings are copied because SchedulerThread's own
// vectors are gone after the run.
std::vector<std::vector<std::string>> gRuns;
// What the next calls return to SchedulerThread; a test sets it before it starts the worker
// function.
int gRunResult = 0;
}  // namespace

// Satisfies the bxcmain that the host is linked against. The in-process tests call SchedulerThread
// directly on the test's thread, so the vector needs no lock.
int bxcmain(int argc, char** argv) {
  gRuns.emplace_back(argv, argv + argc);
  return gRunResult;
}

namespace {

using orva::test::readFile;
using orva::test::runTool;
using orva::test::toolPath;

// The line of dashes that the start-up message has above and below its rows.
const std::string kRule(77, '-');
const char kDefault[] = "(default or obtained from client options file)";

// Creates the key if needed, so writing one value is enough to make a whole path exist. The size
// counts the terminator for each type, so "x" as REG_BINARY is two bytes. The asserts return from
// this helper, not from the test that called it.
void setText(HKEY root, const std::string& path, const char* name, const std::string& value, DWORD type = REG_SZ) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, name, 0, type, reinterpret_cast<const BYTE*>(value.data()), (DWORD)value.size() + 1),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

// The same path that GetRegistryEntries puts together from the service's name; the fixtures use
// OrvaSched.
std::string params(const char* service = "OrvaSched") {
  return std::string(SVC_KEY_SERVICES) + "\\" + service + "\\Parameters";
}

// The length of a stamp "M/DD hh:mm:ss who(line): " at i, 0 for none.
size_t stampAt(const std::string& log, size_t i, const std::string& who) {
  // Takes as many digits as it can up to max and moves p past them, even when there are fewer than
  // min. That does no harm, since a failed piece ends the whole match.
  auto digits = [&](size_t& p, size_t min, size_t max) {
    size_t n = 0;
    while (p < log.size() && n < max && isdigit((unsigned char)log[p])) ++p, ++n;
    return n >= min;
  };
  // Moves p on a match only. p can't pass the end of the log, which compare requires: it throws
  // for a position beyond the size.
  auto lit = [&](size_t& p, const std::string& t) {
    if (log.compare(p, t.size(), t) != 0) return false;
    p += t.size();
    return true;
  };
  size_t p = i;
  // The pieces are tried from left to right and the first that fails ends the test. The stamp
  // "7/04 09:05:03 bxcsvc(96): " gives 26. The month may have one digit, while the day and the
  // time need two, as writeLine prints them.
  if (digits(p, 1, 2) && lit(p, "/") && digits(p, 2, 2) && lit(p, " ") && digits(p, 2, 2) && lit(p, ":") &&
      digits(p, 2, 2) && lit(p, ":") && digits(p, 2, 2) && lit(p, " " + who + "(") && digits(p, 1, 6) &&
      lit(p, "): "))
    return p - i;
  return 0;
}

// A log's texts with their stamps checked and taken off; "?" where a
// record lacks its stamp.
std::string unstamped(const std::string& log, const std::string& who) {
  std::string out;
  size_t i = 0;
  while (i < log.size()) {
    size_t n = stampAt(log, i, who);
    // Returns at once with the texts found so far, so a comparison shows which record came without
    // its stamp.
    if (!n) return out + "?";
    i += n;
    size_t next = i;
    // A record may span several lines, such as a trace text ending in an empty line. The search
    // therefore goes from line to line until one begins with a stamp, and what lies between
    // belongs to the current record.
    do {
      size_t nl = log.find('\n', next);
      next = nl == std::string::npos ? log.size() : nl + 1;
    } while (next < log.size() && !stampAt(log, next, who));
    out += log.substr(i, next - i);
    i = next;
  }
  return out;
}

// The rendered texts of every event, in order.
std::vector<std::string> eventTexts() {
  std::vector<std::string> out;
  // Events whose message can't be rendered are left out, so a count of these texts covers the
  // rendered ones.
  for (auto& r : hostEventRecords("Application")) {
    std::string t;
    if (hostEventMessage(r, &t)) out.push_back(t);
  }
  return out;
}

// The slots as built, empty words included. gRuns shows instead what the front end was given,
// without them.
std::vector<std::string> slots() {
  std::vector<std::string> v;
  for (int i = 0; i < gSchedSvc.argc; ++i) v.emplace_back(gSchedSvc.argv[i]);
  return v;
}

// Fixture for calling the host's functions in the test's own process. It fills in by hand what
// SchedSvcProgramMain and SchedSvcMain would have set, with no status handle and no stop event, so
// ReportServiceEnd writes its event but sends no status.
class ServiceHost : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The state is global and outlives a test, so it is zeroed here and once more in TearDown.
    memset(&gSchedSvc, 0, sizeof gSchedSvc);
    gRuns.clear();
    gRunResult = 0;
    hostSetComputerName("HOSTONE");
    strcpy(gSchedSvc.programPath, "C:\\orva\\nightkeep.exe");
    strcpy(gSchedSvc.programDir, "C:\\orva");
    strcpy(gSchedSvc.computerName, "HOSTONE");
    strcpy(gSchedSvc.serviceName, "OrvaSched");
    // The logs go to this directory. writeLine drops a record when it can't open the file, so
    // without the directory the log checks would find nothing.
    ASSERT_TRUE(CreateDirectoryA("C:\\orva", nullptr));
    // SchedulerThread reads the settings again through this field before a restart.
    gSchedSvc.localMachine = HKEY_LOCAL_MACHINE;
  }
  void TearDown() override {
    memset(&gSchedSvc, 0, sizeof gSchedSvc);
    HostTest::TearDown();
  }
};

// ---- BuildCommandLine ----

struct BuildCase {
  const char* name;
  // A plain function pointer, which lambdas without captures convert to; it changes the settings
  // after the common ones are in place.
  void (*set)(ServiceSettings&);
  std::vector<std::string> tail;  // the slots after -OptFile
  // The one field with a default, so just the case that turns event logging off has to name it.
  bool eventLogging = true;
};

TEST_F(ServiceHost, BuildCommandLineFillsTheSlotsInOrder) {
  const BuildCase cases[] = {
      {"nothing more", [](ServiceSettings&) {}, {}},
      {"event logging off", [](ServiceSettings&) {}, {}, false},
      {"two blanks make an empty word", [](ServiceSettings& s) { strcpy(s.clientCmdLine, "-quiet  -subdir=yes"); },
       {"-quiet", "", "-subdir=yes"}},
      {"a trailing blank ends with an empty word", [](ServiceSettings& s) { strcpy(s.clientCmdLine, "a "); },
       {"a", ""}},
      {"no quoting", [](ServiceSettings& s) { strcpy(s.clientCmdLine, "\"a b\""); }, {"\"a", "b\""}},
      {"named pipe in lower case",
       [](ServiceSettings& s) {
         strcpy(s.commMethod, "namedpipe");
         strcpy(s.serverName, "x");
       },
       {"-CommMeth=namedpipe", "-NamedPipe=x"}},
      {"no method: TCP",
       [](ServiceSettings& s) {
         strcpy(s.serverName, "host");
         strcpy(s.serverPort, "1500");
       },
       {"-TcpServer=host", "-TcpPort=1500"}},
      {"IPX/SPX",
       [](ServiceSettings& s) {
         strcpy(s.commMethod, "IpxSpx");
         strcpy(s.serverName, "0a0b");
         strcpy(s.serverPort, "8522");
       },
       {"-CommMeth=IpxSpx", "-IpxServerAddress=0a0b", "-IpxSocket=8522"}},
      {"NetBIOS",
       [](ServiceSettings& s) {
         strcpy(s.commMethod, "NETBIOS");
         strcpy(s.serverName, "NBSRV");
       },
       {"-CommMeth=NETBIOS", "-NetBiosServer=NBSRV"}},
      {"other method, TCP switches",
       [](ServiceSettings& s) {
         strcpy(s.commMethod, "SHAREDMEM");
         strcpy(s.serverName, "srv");
         strcpy(s.serverPort, "7");
       },
       {"-CommMeth=SHAREDMEM", "-TcpServer=srv", "-TcpPort=7"}},
      {"logs quoted",
       [](ServiceSettings& s) {
         strcpy(s.scheduleLog, "C:\\logs\\sched.log");
         strcpy(s.errorLog, "C:\\logs\\error.log");
       },
       {"-SchedLogName='C:\\logs\\sched.log'", "-ErrorLogName='C:\\logs\\error.log'"}},
      {"cluster mode",
       [](ServiceSettings& s) {
         s.clusterNodePresent = 1;
         s.clusterMode = 1;
       },
       {"-ClusterNode='Yes'"}},
      {"cluster value off", [](ServiceSettings& s) { s.clusterNodePresent = 1; }, {}},
      {"everything in order",
       [](ServiceSettings& s) {
         strcpy(s.clientCmdLine, "-x");
         strcpy(s.commMethod, "TCPip");
         strcpy(s.serverName, "srv");
         strcpy(s.serverPort, "1500");
         strcpy(s.scheduleLog, "s.log");
         strcpy(s.errorLog, "e.log");
         s.clusterNodePresent = 1;
         s.clusterMode = 1;
       },
       {"-x", "-CommMeth=TCPip", "-TcpServer=srv", "-TcpPort=1500", "-SchedLogName='s.log'",
        "-ErrorLogName='e.log'", "-ClusterNode='Yes'"}},
  };
  // The settings are cleared for each case, so no text from the case before can add an argument.
  // The node name and options file are set each time because their arguments are built even when
  // empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memset(&gSchedSvc.settings, 0, sizeof gSchedSvc.settings);
    strcpy(gSchedSvc.settings.nodeName, "NODE1");
    strcpy(gSchedSvc.settings.optionsFile, "C:\\orva\\bxm.opt");
    gSchedSvc.settings.eventLogging = c.eventLogging;
    c.set(gSchedSvc.settings);
    BuildCommandLine();
    std::vector<std::string> want{"C:\\orva\\nightkeep.exe", "Schedule", "-RunAsService=Yes",
                                  "-PassWordAccess=GENERATE", "-TapePrompt=No"};
    // This argument sits in the middle of the fixed ones, so switching it off moves all later
    // slots down by one.
    if (c.eventLogging) want.push_back("-EventLogging=Yes");
    want.push_back("-NodeName=NODE1");
    want.push_back("-OptFile=C:\\orva\\bxm.opt");
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(slots(), want);
  }
  // None of the cases has more words than there is room for, so the warning about dropped words
  // must not appear.
  EXPECT_TRUE(eventTexts().empty());
}

// Eight slots go to the fixed arguments and two are kept for the server name and the error log,
// which leaves 30 - 8 - 2 = 20 for 25 words. The last five are dropped, and the arguments after
// the words keep their places. The words make a text of 89 characters, so the setting itself is
// not cut.
TEST_F(ServiceHost, WordsBeyondTheSlotsAreDroppedWithAWarning) {
  ServiceSettings& s = gSchedSvc.settings;
  strcpy(s.nodeName, "N");
  strcpy(s.optionsFile, "o");
  s.eventLogging = 1;
  std::string words;
  for (int i = 0; i < 25; ++i) words += (i ? " w" : "w") + std::to_string(i);
  strcpy(s.clientCmdLine, words.c_str());
  strcpy(s.serverName, "srv");
  strcpy(s.errorLog, "e.log");
  BuildCommandLine();
  ASSERT_EQ(gSchedSvc.argc, SVC_ARG_SLOTS);
  // Eight before, twenty words, the two after.
  EXPECT_STREQ(gSchedSvc.argv[8], "w0");
  EXPECT_STREQ(gSchedSvc.argv[27], "w19");
  EXPECT_STREQ(gSchedSvc.argv[28], "-TcpServer=srv");
  EXPECT_STREQ(gSchedSvc.argv[29], "-ErrorLogName='e.log'");
  EXPECT_EQ(gSchedSvc.droppedWords, 5u);
  auto recs = hostEventRecords("Application");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].eventId, 0x80001002ul);
  EXPECT_EQ(recs[0].strings[0], "ClientCmdLine has more words than the client command line can take: 5 dropped.");
}

// The options file setting is filled with 511 characters. A slot holds 254 and its terminator, and
// "-OptFile=" takes 9 of them, so 245 remain of the path. The argument is cut, not dropped: the
// count stays at 8.
TEST_F(ServiceHost, LongSettingsAreCutInTheirSlots) {
  ServiceSettings& s = gSchedSvc.settings;
  strcpy(s.nodeName, "N");
  s.eventLogging = 1;
  memset(s.optionsFile, 'o', sizeof s.optionsFile - 1);
  BuildCommandLine();
  ASSERT_EQ(gSchedSvc.argc, 8);
  EXPECT_EQ(std::string(gSchedSvc.argv[7]), "-OptFile=" + std::string(SVC_ARG_SLOT_SIZE - 1 - 9, 'o'));
}

TEST_F(ServiceHost, PasswordsAreMaskedInTraces) {
  // The cases sit on the edges of the rule: three letters are masked and two are not, and a name
  // longer than PASSWORD is left alone. NodeName has the same eight letters in length but differs
  // in its text, and a password as a value is no reason to mask.
  struct {
    const char* arg;
    const char* shown;
  } cases[] = {
      {"-password=secret", "-password=********"},
      {"-PAS=secret", "-PAS=********"},
      {"-pa=x", "-pa=x"},
      {"-PassWordAccess=GENERATE", "-PassWordAccess=GENERATE"},
      {"-passwordx=y", "-passwordx=y"},
      {"password=z", "password=********"},
      {"-NodeName=password", "-NodeName=password"},
  };
  for (auto& c : cases) {
    char out[300];
    SvcMaskArgument(c.arg, out, sizeof out);
    EXPECT_STREQ(out, c.shown) << c.arg;
  }
  gSchedSvc.tracing = 1;
  strcpy(gSchedSvc.traceFile, "nightkeep.trc");
  strcpy(gSchedSvc.settings.nodeName, "N");
  strcpy(gSchedSvc.settings.clientCmdLine, "-password=hushhush");
  gSchedSvc.settings.eventLogging = 1;
  BuildCommandLine();
  // Speeds up the host's clock: the twenty minutes before a restart last about 12 milliseconds at
  // this scale.
  hostSetTimeScale(100000);
  SchedulerThread(nullptr);  // one run: the restart finds no settings
  hostSetTimeScale(1);
  std::string trace = readFile(hostLinuxPath("C:\\orva\\nightkeep.trc"));
  // The value must be missing from the whole trace, whichever function wrote the line. The two
  // checks after it make sure that both the builder and the worker did trace the argument, in its
  // masked form.
  EXPECT_EQ(trace.find("hushhush"), std::string::npos);
  EXPECT_NE(trace.find("   Argument 8 = '-password=********'\n"), std::string::npos);
  EXPECT_NE(trace.find("       argv[8] = -password=********\n"), std::string::npos);
  // The client itself gets the password.
  ASSERT_EQ(gRuns.size(), 1u);
  // Eight fixed arguments and the one word, so the password option is at index 8 here and in both
  // traces.
  ASSERT_EQ(gRuns[0].size(), 9u);
  EXPECT_EQ(gRuns[0][8], "-password=hushhush");
}

// Seven fixed arguments, since event logging is off in the zeroed settings, then "-a", an empty
// word, "-b" and the server make 11 slots. The worker leaves out the empty one, and the front end
// sees 10 arguments.
TEST_F(ServiceHost, EmptyWordsTakeSlotsButAreNotPassed) {
  strcpy(gSchedSvc.settings.nodeName, "N");
  strcpy(gSchedSvc.settings.optionsFile, "o");
  strcpy(gSchedSvc.settings.clientCmdLine, "-a  -b");
  strcpy(gSchedSvc.settings.serverName, "srv");
  BuildCommandLine();
  ASSERT_EQ(gSchedSvc.argc, 11);
  hostSetTimeScale(100000);
  SchedulerThread(nullptr);  // the restart finds no settings: one run
  hostSetTimeScale(1);
  ASSERT_EQ(gRuns.size(), 1u);
  EXPECT_EQ(gRuns[0], (std::vector<std::string>{"C:\\orva\\nightkeep.exe", "Schedule", "-RunAsService=Yes",
                                                "-PassWordAccess=GENERATE", "-TapePrompt=No", "-NodeName=N",
                                                "-OptFile=o", "-a", "-b", "-TcpServer=srv"}));
  auto texts = eventTexts();
  // The count is asserted first because the next check reads the entry before the last.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "Error refreshing Scheduler Registry Settings.\r\n");
  EXPECT_EQ(texts.back(), "Scheduler Terminated, service ending.\r\n");
}

// The service's threads report while the client run on the worker starts
// and ends the engine's heap.
TEST_F(ServiceHost, EventsWhileTheWorkerStartsAndEndsTheEngineHeap) {
  std::atomic<bool> done{false};
  // Stands for the client on the worker: it starts the heap, takes 64 blocks of 24 to 528 bytes,
  // frees them and ends the heap, over and over. The test's thread writes events meanwhile, so the
  // event path must not depend on the heap being up.
  std::thread engine([&] {
    while (!done.load()) {
      bxmemInit();
      std::vector<void*> blocks;
      for (int i = 0; i < 64; ++i) blocks.push_back(BXM_ALLOC(24 + i * 8));
      for (void* b : blocks) BXM_FREE(b);
      bxmemTerm();
    }
  });
  // Each round writes two events, the start-up parameters and the "halted" text. A hundred rounds
  // must give 200 rendered texts, so none may be lost or spoilt.
  for (int i = 0; i < 100; ++i) {
    gSchedSvc.currentState = SERVICE_STOPPED;  // no status handle: events only
    ReportStartupParameters();
    ReportServiceEnd("OrvaSched", "", 0);
  }
  // The loop in the other thread ends at its next check. The join has to come before done goes out
  // of scope, as the thread holds a reference to it.
  done = true;
  engine.join();
  EXPECT_EQ(eventTexts().size(), 200u);
}

// ---- GetRegistryEntries ----

TEST_F(ServiceHost, GetRegistryEntriesReadsTheParameters) {
  // ClientNodeName and OptionsFile are left out on purpose, to show their defaults: the computer's
  // name, and bxm.opt in the program directory.
  const std::string p = params();
  setText(HKEY_LOCAL_MACHINE, p, "ClientCmdLine", "-quiet");
  setText(HKEY_LOCAL_MACHINE, p, "ClientCommMethod", "TCPIP");
  setText(HKEY_LOCAL_MACHINE, p, "ServerName", "backup.example");
  setText(HKEY_LOCAL_MACHINE, p, "ServerPort", "1500");
  setText(HKEY_LOCAL_MACHINE, p, "ScheduleLog", "C:\\orva\\sched.log");
  setText(HKEY_LOCAL_MACHINE, p, "ErrorLog", "C:\\orva\\error.log");
  setText(HKEY_LOCAL_MACHINE, p, "EventLogging", "no");
  setText(HKEY_LOCAL_MACHINE, p, "DebugBreak", "On");
  // A binary value counts as a password as soon as it has any bytes. With it in place the
  // missing-password warning stays away, and the test can ask for no events at all.
  setText(HKEY_LOCAL_MACHINE, std::string(SVC_KEY_NODES) + "\\HOSTONE", "Password", "x", REG_BINARY);
  ASSERT_EQ(GetRegistryEntries(HKEY_LOCAL_MACHINE), 1);
  const ServiceSettings& s = gSchedSvc.settings;
  EXPECT_STREQ(s.nodeName, "HOSTONE");
  EXPECT_STREQ(s.clientCmdLine, "-quiet");
  EXPECT_STREQ(s.commMethod, "TCPIP");
  EXPECT_STREQ(s.serverName, "backup.example");
  EXPECT_STREQ(s.serverPort, "1500");
  EXPECT_STREQ(s.optionsFile, "C:\\orva\\bxm.opt");
  EXPECT_STREQ(s.scheduleLog, "C:\\orva\\sched.log");
  EXPECT_STREQ(s.errorLog, "C:\\orva\\error.log");
  EXPECT_EQ(s.eventLogging, 0);
  EXPECT_EQ(s.debugBreak, 1);
  EXPECT_EQ(s.clusterNodePresent, 0);
  EXPECT_TRUE(eventTexts().empty());
  // The service's own value under the Scheduler Service key.
  HKEY k = nullptr;
  // GetRegistryEntries creates this key if needed and writes a value named after the service,
  // holding a single blank.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, SVC_KEY_SCHEDSVC, 0, KEY_READ, &k), ERROR_SUCCESS);
  char v[8];
  DWORD type = 0, size = sizeof v;
  ASSERT_EQ(RegQueryValueExA(k, "OrvaSched", nullptr, &type, reinterpret_cast<BYTE*>(v), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, (DWORD)REG_SZ);
  EXPECT_STREQ(v, " ");
  RegCloseKey(k);
}

// The root directory already ends in a backslash, so joining must not add a second one. Both the
// default options file and the error log are checked, as they reach the join by different ways.
TEST_F(ServiceHost, AProgramInADriveRootNamesItsFilesWithOneBackslash) {
  strcpy(gSchedSvc.programPath, "C:\\nightkeep.exe");
  strcpy(gSchedSvc.programDir, "C:\\");
  // An empty value does for the setup: what matters is that the Parameters key exists, without
  // which the read fails.
  setText(HKEY_LOCAL_MACHINE, params(), "ClientCmdLine", "");
  ASSERT_EQ(GetRegistryEntries(HKEY_LOCAL_MACHINE), 1);
  EXPECT_STREQ(gSchedSvc.settings.optionsFile, "C:\\bxm.opt");
  // The missing node password went to the error log beside the program.
  EXPECT_NE(readFile(hostLinuxPath("C:\\svcerror.log")).find("GetRegistryEntries(): Unable to open registry entry"),
            std::string::npos);
  BuildCommandLine();
  // Slot 7 because event logging is on when its value is absent, which puts -EventLogging=Yes
  // before it.
  EXPECT_EQ(slots()[7], "-OptFile=C:\\bxm.opt");
}

TEST_F(ServiceHost, BooleanSettings) {
  // Absent and empty differ in effect between the two settings: event logging is then on, the
  // debug break off. The words 1, yes and on count in any case, while "true" is not among them and
  // turns both off.
  struct {
    const char* eventLogging;  // null: absent
    const char* debugBreak;
    int wantEventLogging, wantDebugBreak;
  } cases[] = {
      {nullptr, nullptr, 1, 0}, {"", "", 1, 0},     {"YES", "yes", 1, 1}, {"1", "1", 1, 1},
      {"on", "ON", 1, 1},       {"true", "true", 0, 0}, {"0", "no", 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.eventLogging ? c.eventLogging : "(absent)");
    // Removes what the case before wrote, so that absent really means absent. In the first round
    // there is no key yet, and the result is ignored. The node name written next creates the key
    // again.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, params().c_str());
    setText(HKEY_LOCAL_MACHINE, params(), "ClientNodeName", "N");
    if (c.eventLogging) setText(HKEY_LOCAL_MACHINE, params(), "EventLogging", c.eventLogging);
    if (c.debugBreak) setText(HKEY_LOCAL_MACHINE, params(), "DebugBreak", c.debugBreak);
    ASSERT_EQ(GetRegistryEntries(HKEY_LOCAL_MACHINE), 1);
    EXPECT_EQ(gSchedSvc.settings.eventLogging, c.wantEventLogging);
    EXPECT_EQ(gSchedSvc.settings.debugBreak, c.wantDebugBreak);
  }
}

// A value is cut by its field or by the registry limit, whichever is shorter. Port keeps 9 of 15
// digits, the server name 99 characters, the node 129 and the method 139. The options file has
// room for 511 but stops at 254.
TEST_F(ServiceHost, ValuesOfAnyLengthOrBytesAreCutAtTheirFields) {
  const std::string p = params();
  setText(HKEY_LOCAL_MACHINE, p, "ServerPort", "123456789012345");
  setText(HKEY_LOCAL_MACHINE, p, "ServerName", std::string(300, 's'));
  setText(HKEY_LOCAL_MACHINE, p, "ClientNodeName", std::string(200, 'n'));
  setText(HKEY_LOCAL_MACHINE, p, "ClientCommMethod", std::string(5000, 'c'));
  setText(HKEY_LOCAL_MACHINE, p, "OptionsFile", std::string(600, 'o'));
  // The explicit length keeps the bytes after the embedded zero, which the plain literal
  // constructor would leave off. The setting must end at that zero.
  std::string bytes("\xff\x01 \x80zz\0tail", 10);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, p.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, "ClientCmdLine", 0, REG_BINARY, reinterpret_cast<const BYTE*>(bytes.data()),
                           (DWORD)bytes.size()),
            ERROR_SUCCESS);
  // A number is read as its raw bytes. 1500 is 0x05DC, stored low byte first as DC 05 00 00, so
  // the text is the two bytes before the first zero.
  DWORD port = 1500;
  ASSERT_EQ(RegSetValueExA(k, "ErrorLog", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), 4), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(GetRegistryEntries(HKEY_LOCAL_MACHINE), 1);
  const ServiceSettings& s = gSchedSvc.settings;
  EXPECT_EQ(std::string(s.serverPort), "123456789");
  EXPECT_EQ(std::string(s.serverName), std::string(99, 's'));
  EXPECT_EQ(std::string(s.nodeName), std::string(129, 'n'));
  EXPECT_EQ(std::string(s.commMethod), std::string(139, 'c'));
  EXPECT_EQ(std::string(s.optionsFile), std::string(254, 'o'));  // read up to 255 bytes
  EXPECT_EQ(std::string(s.clientCmdLine), std::string("\xff\x01 \x80zz"));
  EXPECT_EQ(std::string(s.errorLog), std::string("\xdc\x05"));
  BuildCommandLine();
  // The blank inside the value splits it into two words, in the slots after the eight fixed
  // arguments; bytes above 0x7F pass through unchanged.
  EXPECT_STREQ(gSchedSvc.argv[8], "\xff\x01");
  EXPECT_STREQ(gSchedSvc.argv[9], "\x80zz");
}

// Two stages of the same warning: first the node has no key, then it has one whose password is an
// empty text, one byte long with its terminator. Both reads still return 1. The event carries the
// advice on BXMCUTIL, while the log record has the bare text.
TEST_F(ServiceHost, MissingNodePasswordIsAWarning) {
  setText(HKEY_LOCAL_MACHINE, params(), "ClientNodeName", "NODE7");
  ASSERT_EQ(GetRegistryEntries(HKEY_LOCAL_MACHINE), 1);
  setText(HKEY_LOCAL_MACHINE, std::string(SVC_KEY_NODES) + "\\NODE7", "Password", "");
  ASSERT_EQ(GetRegistryEntries(HKEY_LOCAL_MACHINE), 1);
  EXPECT_EQ(eventTexts(), (std::vector<std::string>{
                              "Unable to open registry entry for node'NODE7', Use BXMCUTIL UPDATEPW  command to update.\r\n",
                              "Registry Password for node 'NODE7' not set, Use BXMCUTIL UPDATEPW  command to update.\r\n"}));
  EXPECT_EQ(unstamped(readFile(hostLinuxPath("C:\\orva\\svcerror.log")), "bxcsvc"),
            "GetRegistryEntries(): Unable to open registry entry for node'NODE7' \n"
            "GetRegistryEntries(): Registry Password for node 'NODE7' not set \n");
}

TEST_F(ServiceHost, MissingParametersStopTheStart) {
  // Made by hand because SchedSvcMain isn't run here. The waits with a timeout of 0 merely look
  // whether it is set.
  gSchedSvc.stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(GetRegistryEntries(HKEY_LOCAL_MACHINE), 0);
  EXPECT_EQ(WaitForSingleObject(gSchedSvc.stopEvent, 0), (DWORD)WAIT_OBJECT_0);
  CloseHandle(gSchedSvc.stopEvent);
  gSchedSvc.stopEvent = nullptr;
  EXPECT_EQ(eventTexts(), (std::vector<std::string>{
                              "Error Opening Registry Path 'SYSTEM\\CurrentControlSet\\Services\\OrvaSched'\r\n"}));
  // While stopping no error event is written.
  gSchedSvc.stopping = 1;
  EXPECT_EQ(GetRegistryEntries(HKEY_LOCAL_MACHINE), 0);
  EXPECT_EQ(eventTexts().size(), 1u);
}

// The stand-in cluster library.
HANDLE fakeOpenCluster(LPCWSTR) { return reinterpret_cast<HANDLE>(0x1234); }
BOOL fakeCloseCluster(HANDLE) { return TRUE; }
// Follows the real call's way of counting: chars comes in as the room with the terminator and goes
// out as the length without it. "Cluster-A" needs 10 and reports 9.
DWORD fakeGetClusterInformation(HANDLE, LPWSTR name, LPDWORD chars, void*) {
  const char16_t n[] = u"Cluster-A";
  if (*chars < 10) {
    *chars = 9;
    return ERROR_MORE_DATA;
  }
  // Ten units, so the terminator is copied with the name.
  for (int i = 0; i < 10; ++i) name[i] = n[i];
  *chars = 9;
  return ERROR_SUCCESS;
}
// Fills the entries whose results these tests don't use. They still have to be there, since a
// missing function makes the load fail.
BOOL fakeOther() { return TRUE; }

// Registers the fakes under the name that GetClusterInfo searches for, so the search, the load and
// the function lookup run as they do with a real library.
void registerClusapi() {
  hostRegisterLibrary("clusapi.dll", {{"OpenCluster", &fakeOpenCluster},
                                      {"CloseCluster", &fakeCloseCluster},
                                      {"GetClusterInformation", &fakeGetClusterInformation},
                                      {"ClusterOpenEnum", &fakeOther},
                                      {"ClusterCloseEnum", &fakeOther},
                                      {"ClusterEnum", &fakeOther},
                                      {"OpenClusterResource", &fakeOther},
                                      {"CloseClusterResource", &fakeOther},
                                      {"ClusterResourceControl", &fakeOther},
                                      {"BackupClusterDatabase", &fakeOther},
                                      {"RestoreClusterDatabase", &fakeOther}});
}

class ClusterHost : public ServiceHost {
 protected:
  void SetUp() override {
    ServiceHost::SetUp();
    registerClusapi();
    // The cluster service: a service program running as "clussvc".
    std::string prog = ORVA_TEST_SVCPROG;
    // Drive P: stands for the directory of the helper program, which gives the service a
    // Windows-style image path. Directory and file name are split at the last slash.
    ASSERT_TRUE(hostMapDrive('P', prog.substr(0, prog.rfind('/'))));
    m_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    std::string image = "P:\\" + prog.substr(prog.rfind('/') + 1);
    clus_ = CreateServiceA(m_, "clussvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                           SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(clus_, nullptr);
    // Puts the settings into cluster mode for the tests of this fixture; a test that needs the
    // cluster service running has to start it itself.
    setText(HKEY_LOCAL_MACHINE, params(), "ClusterNode", "yes");
  }
  void TearDown() override {
    SERVICE_STATUS s;
    // The control fails when the service was not started, and then there is nothing to wait for.
    // Otherwise the fixture waits up to ten seconds for the stop, so the program is gone before
    // the host is taken down.
    if (ControlService(clus_, SERVICE_CONTROL_STOP, &s)) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (hostServiceStatus("clussvc").state != SERVICE_STOPPED && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CloseServiceHandle(clus_);
    CloseServiceHandle(m_);
    ServiceHost::TearDown();
  }
  // The start call returns before the service is up, so its state is polled until it is running,
  // for at most ten seconds. The caller must assert the result.
  bool startClusterService() {
    if (!StartServiceA(clus_, 0, nullptr)) return false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (hostServiceStatus("clussvc").state == SERVICE_RUNNING) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  SC_HANDLE m_ = nullptr, clus_ = nullptr;
};

TEST_F(ClusterHost, ClusterModeTakesTheClusterName) {
  ASSERT_TRUE(startClusterService());
  // The node takes the cluster's name here, so the password is looked up under that name. With it
  // present the test can ask for no events.
  setText(HKEY_LOCAL_MACHINE, std::string(SVC_KEY_NODES) + "\\Cluster-A", "Password", "p");
  ASSERT_EQ(GetRegistryEntries(HKEY_LOCAL_MACHINE), 1);
  EXPECT_EQ(gSchedSvc.settings.clusterMode, 1);
  EXPECT_STREQ(gSchedSvc.settings.clusterName, "Cluster-A");
  EXPECT_STREQ(gSchedSvc.settings.nodeName, "Cluster-A");
  BuildCommandLine();
  EXPECT_STREQ(gSchedSvc.argv[gSchedSvc.argc - 1], "-ClusterNode='Yes'");
  EXPECT_TRUE(eventTexts().empty());
  // The machine's own name, in any case, is refused as a cluster node.
  setText(HKEY_LOCAL_MACHINE, params(), "ClientNodeName", "hostOne");
  // "hostOne" matches the computer name HOSTONE without regard to case. The cluster service still
  // runs, so this is the check that fails, and its text is the one event.
  EXPECT_EQ(GetRegistryEntries(HKEY_LOCAL_MACHINE), 0);
  EXPECT_EQ(eventTexts(),
            (std::vector<std::string>{"Using the local machine name for a cluster enabled node isn't allowed.\r\n"}));
}

// The cluster service is not started in this test. The first two cases fail earlier, at the search
// and at the function lookup; the third gets through both and stops at the service check.
TEST_F(ClusterHost, EachClusterFailureHasItsText) {
  struct {
    const char* name;
    void (*arrange)();
    const char* text;
  } cases[] = {
      {"no library", [] { hostHideLibrary("clusapi.dll", true); },
       "Unabled to locate MS Cluster Server DLL 'clusapi.dll'.\r\n"},
      {"no function", [] { hostHideFunction("clusapi.dll", "ClusterEnum", true); },
       "Function load error -1 from MS Cluster Server DLL 'clusapi.dll'.\r\n"},
      {"service not running", [] {}, "The MS Cluster Server isn't running.\r\n"},
  };
  // Events pile up over the cases. Each one adds two, the cause from GetClusterInfo and the
  // general text from GetRegistryEntries, so n points at the first of the current pair.
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(GetRegistryEntries(HKEY_LOCAL_MACHINE), 0);
    auto texts = eventTexts();
    ASSERT_EQ(texts.size(), (size_t)n + 2);
    EXPECT_EQ(texts[(size_t)n], c.text);
    EXPECT_EQ(texts[(size_t)n + 1],
              "MS Cluster Server is unavailable or can't be located - unable to run in cluster mode.\r\n");
    n += 2;
    // Takes back what arrange hid, so the next case fails for its own reason. Undoing both is
    // simpler than tracking which was used.
    hostHideLibrary("clusapi.dll", false);
    hostHideFunction("clusapi.dll", "ClusterEnum", false);
  }
}

// ---- main, the logs and the start-up parameters ----

TEST_F(ServiceHost, AnyTracingValueTurnsTracingOn) {
  // "No" on purpose: what counts is that the text is not empty, not what it says.
  setText(HKEY_LOCAL_MACHINE, SVC_KEY_BACKUPCLIENT, "ServiceTracing", "No");
  // Undoes the fixture's settings, as the program's entry must work out the path, directory and
  // names by itself.
  memset(&gSchedSvc, 0, sizeof gSchedSvc);
  unsetenv("ORVA_SERVICE_NAME");
  char path[] = "C:\\orva\\nightkeep.exe";
  char* argv[] = {path, nullptr};
  // The dispatcher fails with 1063, so the call comes back at once instead of serving, and the
  // state it set up can be looked at.
  EXPECT_EQ(SchedSvcProgramMain(1, argv), 1);  // no service control manager started it
  EXPECT_EQ(gSchedSvc.tracing, 1);
  EXPECT_STREQ(gSchedSvc.programDir, "C:\\orva");
  // With tracing on, an error record is written to the trace as well as to the error log, so the
  // dispatcher's failure shows up in both files.
  EXPECT_EQ(unstamped(readFile(hostLinuxPath("C:\\orva\\nightkeep.trc")), "nightkeep"),
            "main(): Scheduler Service Trace Started.\n\n"
            "main(): StartServiceCtrlDispatcher: Win32 RC=1063.\n");
  std::string log = readFile(hostLinuxPath("C:\\orva\\svcerror.log"));
  EXPECT_NE(log.find(" bxcsvc("), std::string::npos);
  EXPECT_NE(log.find("): main(): StartServiceCtrlDispatcher: Win32 RC=1063.\n"), std::string::npos);
  EXPECT_EQ(eventTexts(), (std::vector<std::string>{"StartServiceCtrlDispatcher failed.\r\n"}));
  EXPECT_EQ(psEventLogSwitch(), 1);
  // The entry turns this process-wide switch on; it is put back so that later tests start with it
  // off.
  psSetEventLogSwitch(0);
}

TEST_F(ServiceHost, TracingValues) {
  struct {
    const char* name;
    DWORD type;
    // The size written is worked out per type below, as a text needs its terminator counted and a
    // number must be exactly its four bytes.
    std::string value;  // null-free bytes; REG_SZ values get their terminator
    int tracing;
  } cases[] = {
      {"empty text", REG_SZ, "", 0},
      {"zero", REG_SZ, "0", 1},
      {"long", REG_SZ, std::string(400, 'x'), 1},
      {"a number", REG_DWORD, std::string("\0\0\0\0", 4), 1},
  };
  unsetenv("ORVA_SERVICE_NAME");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, SVC_KEY_BACKUPCLIENT, &k), ERROR_SUCCESS);
    // An empty text is thus one byte long. It passes the test for a size above 0 and is turned
    // down by its first character, which is the path this case is after. The four zero bytes turn
    // tracing on because their type is not text.
    DWORD size = (DWORD)c.value.size() + (c.type == REG_SZ ? 1 : 0);
    ASSERT_EQ(RegSetValueExA(k, "ServiceTracing", 0, c.type, reinterpret_cast<const BYTE*>(c.value.c_str()), size),
              ERROR_SUCCESS);
    RegCloseKey(k);
    memset(&gSchedSvc, 0, sizeof gSchedSvc);
    char path[] = "C:\\orva\\nightkeep.exe";
    char* argv[] = {path, nullptr};
    SchedSvcProgramMain(1, argv);
    EXPECT_EQ(gSchedSvc.tracing, c.tracing);
  }
  psSetEventLogSwitch(0);
}

// The missing key is just a warning: the start goes on to the dispatcher, which adds the second
// event. With tracing off, no trace file may be created.
TEST_F(ServiceHost, WithoutTheBackupClientKeyAWarningAndNoTrace) {
  memset(&gSchedSvc, 0, sizeof gSchedSvc);
  unsetenv("ORVA_SERVICE_NAME");
  char path[] = "C:\\orva\\nightkeep.exe";
  char* argv[] = {path, nullptr};
  SchedSvcProgramMain(1, argv);
  EXPECT_EQ(gSchedSvc.tracing, 0);
  EXPECT_EQ(eventTexts(), (std::vector<std::string>{
                              "Unable to Open Registry path 'SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\BackupClient'\r\n",
                              "StartServiceCtrlDispatcher failed.\r\n"}));
  EXPECT_FALSE(std::filesystem::exists(hostLinuxPath("C:\\orva\\nightkeep.trc")));
  psSetEventLogSwitch(0);
}

// C:\gone is not created by the fixture, so changing into it fails. The start ends there, before
// the registry is opened, with one event for the cause and one for the outcome.
TEST_F(ServiceHost, AProgramFolderThatCannotBeEnteredStopsTheStart) {
  memset(&gSchedSvc, 0, sizeof gSchedSvc);
  unsetenv("ORVA_SERVICE_NAME");
  char path[] = "C:\\gone\\nightkeep.exe";
  char* argv[] = {path, nullptr};
  EXPECT_NE(SchedSvcProgramMain(1, argv), 0);
  EXPECT_EQ(eventTexts(), (std::vector<std::string>{"SetCurrentDirectory(C:\\gone): Win32 RC=2\r\n",
                                                    "Scheduler Service Failed to Start\r\n"}));
  psSetEventLogSwitch(0);
}

// Without a handle SetServiceStatus fails with 6, an invalid handle. The failure is logged,
// written as an event and sets the stop event, while the state asked for is still remembered in
// currentState.
TEST_F(ServiceHost, AStatusThatCannotBeSetIsAnErrorAndEndsTheWait) {
  gSchedSvc.statusHandle = nullptr;
  gSchedSvc.stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(ReportStatusToSCMgr(SERVICE_RUNNING, NO_ERROR, 0, 0), 0);
  EXPECT_EQ(gSchedSvc.currentState, (DWORD)SERVICE_RUNNING);
  EXPECT_EQ(WaitForSingleObject(gSchedSvc.stopEvent, 0), (DWORD)WAIT_OBJECT_0);
  CloseHandle(gSchedSvc.stopEvent);
  gSchedSvc.stopEvent = nullptr;
  EXPECT_EQ(eventTexts(), (std::vector<std::string>{"SetServiceStatus: Win32 RC=6\r\n"}));
  EXPECT_EQ(unstamped(readFile(hostLinuxPath("C:\\orva\\svcerror.log")), "bxcsvc"), "SetServiceStatus: Win32 RC=6\n");
}

TEST_F(ServiceHost, StartupParametersMessage) {
  ServiceSettings& s = gSchedSvc.settings;
  strcpy(s.nodeName, "NODE1");
  strcpy(s.optionsFile, "C:\\orva\\bxm.opt");
  strcpy(s.serverName, "srv");
  strcpy(s.errorLog, "C:\\orva\\e.log");
  // Three reports from the same settings, with the cluster value first absent, then present but
  // off, then on. The last row is the one that changes; the empty method, port and schedule log
  // show the default text.
  ReportStartupParameters();
  s.clusterNodePresent = 1;
  ReportStartupParameters();
  s.clusterMode = 1;
  strcpy(s.clusterName, "CL1");
  ReportStartupParameters();
  auto texts = eventTexts();
  ASSERT_EQ(texts.size(), 3u);
  // Builds the whole expected message around the cluster row, so any change in the order of the
  // strings shows up in the comparison.
  auto expect = [&](const std::string& cluster) {
    return "ORVA Client Service Startup Parameters:\r\n" + kRule + "\r\n" +
           "Service Name\t: OrvaSched\r\n"
           "Service Version\t: 3.1.0.7.a\r\n"
           "Last Update\t: " __DATE__ "\r\n"
           "Client PTF Level\t: 4.1.1.0\r\n"
           "Service Directory\t: C:\\orva\r\n"
           "Client Options File\t: C:\\orva\\bxm.opt\r\n"
           "Client Node\t: NODE1\r\n"
           "Comm Method\t: " + std::string(kDefault) + "\r\n"
           "Server\t\t: srv\r\n"
           "Port\t\t: " + kDefault + "\r\n"
           "Schedule Log\t: " + kDefault + "\r\n"
           "Error Log\t\t: C:\\orva\\e.log\r\n"
           "MS Cluster Mode\t: " + cluster + "\r\n" + kRule + "\r\n";
  };
  EXPECT_EQ(texts[0], expect(kDefault));
  EXPECT_EQ(texts[1], expect("Disabled"));
  EXPECT_EQ(texts[2], expect("Enabled for MS Cluster Server 'CL1'"));
  EXPECT_EQ(hostEventRecords("Application")[0].eventId, 0x40001007ul);
}

TEST_F(ServiceHost, RunResultsAndTheirEvents) {
  strcpy(gSchedSvc.settings.nodeName, "NODE9");
  // The results with a text of their own, then 0 and -1 for the general text. The text for 53 is
  // written with a line break in the code and comes out of the event with a blank in its place.
  struct {
    int rc;
    std::string text;
  } cases[] = {
      {52, "The password for node 'NODE9' has expired, use BXMCUTIL to update.\r\n"},
      {53, "Node 'NODE9' is not currently regsitered on the server. Register the node on the server and use BXMCUTIL "
           "to generate the registry password.\r\n"},
      {137, "The scheduler couldn't validate the generated registry password for node 'NODE9', use BXMCUTIL to "
            "update.\r\n"},
      {0, "Scheduler exited unexpectedly with a result code of 0.\r\n"},
      {-1, "Scheduler exited unexpectedly with a result code of -1.\r\n"},
  };
  // Restarts re-read the registry: give them parameters.
  setText(HKEY_LOCAL_MACHINE, params(), "ClientNodeName", "NODE9");
  // The password keeps the warning about the node out of the event list, which is compared in full
  // below.
  setText(HKEY_LOCAL_MACHINE, std::string(SVC_KEY_NODES) + "\\NODE9", "Password", "p");
  hostSetTimeScale(100000);
  setText(HKEY_LOCAL_MACHINE, params(), "DebugBreak", "yes");
  // The first run uses the settings as they stand and the later ones those read from the registry.
  // The break has to be on in both places to come before all four runs.
  gSchedSvc.settings.debugBreak = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.rc);
    unsigned breaks = hostDebugBreaks();
    // Events from earlier cases are still in the log, so the comparison starts at this position.
    size_t before = eventTexts().size();
    gRuns.clear();
    gRunResult = c.rc;
    BuildCommandLine();
    EXPECT_EQ(SchedulerThread(nullptr), (DWORD)c.rc);
    EXPECT_EQ(gRuns.size(), (size_t)SVC_RUNS);  // every result is restarted
    EXPECT_EQ(hostDebugBreaks(), breaks + SVC_RUNS);  // a break before each run
    auto texts = eventTexts();
    std::vector<std::string> got(texts.begin() + (long)before, texts.end());
    std::vector<std::string> want{"Starting Scheduler.\r\n"};
    // Four results but three restart messages: the last run is followed directly by the closing
    // text.
    for (int i = 0; i < SVC_RUNS; ++i) {
      want.push_back(c.text);
      if (i + 1 < SVC_RUNS) want.push_back("Scheduler will be restarted in 20 minutes.\r\n");
    }
    want.push_back("Scheduler Terminated, service ending.\r\n");
    EXPECT_EQ(got, want);
  }
  hostSetTimeScale(1);
}

// ---- nightkeep under the service control manager ----

class NightkeepService : public orva::test::HostTest {
 protected:
  // Sets up the real program as a service, with a stub front end in the client's place. It is
  // linked into C:\orva so that the logs, the trace and the default options file land there. The
  // node's password is stored to keep its warning out of the event list.
  void SetUp() override {
    HostTest::SetUp();
    hostSetComputerName("HOSTONE");
    ASSERT_TRUE(CreateDirectoryA("C:\\orva", nullptr));
    std::filesystem::create_symlink(ORVA_NKSTUB, hostLinuxPath("C:\\orva") + "/nightkeep");
    setText(HKEY_LOCAL_MACHINE, SVC_KEY_BACKUPCLIENT, "ServiceTracing", "1");
    setText(HKEY_LOCAL_MACHINE, params(), "ServerName", "first");
    setText(HKEY_LOCAL_MACHINE, params(), "ServerPort", "1500");
    setText(HKEY_LOCAL_MACHINE, std::string(SVC_KEY_NODES) + "\\HOSTONE", "Password", "p");
    m_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_, nullptr);
    h_ = CreateServiceA(m_, "OrvaSched", "Orva Scheduler", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, "C:\\orva\\nightkeep.exe", nullptr, nullptr, nullptr,
                        nullptr, nullptr);
    ASSERT_NE(h_, nullptr);
  }
  // A test that failed halfway may leave the service running. It is stopped and waited for before
  // the handles are closed and the host goes away.
  void TearDown() override {
    SERVICE_STATUS s;
    if (hostServiceStatus("OrvaSched").state != SERVICE_STOPPED) {
      ControlService(h_, SERVICE_CONTROL_STOP, &s);
      waitState(SERVICE_STOPPED);
    }
    CloseServiceHandle(h_);
    CloseServiceHandle(m_);
    hostSetTimeScale(1);
    HostTest::TearDown();
  }
  void script(const std::string& text) { std::ofstream(hostPath("nkstub.script")) << text; }
  // Polls every 10 milliseconds until the condition holds or the time is up, and returns false in
  // the latter case. The service runs in its own process, so its progress has to be observed from
  // outside.
  static bool waitFor(const std::function<bool()>& done, int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static bool waitState(unsigned state) {
    return waitFor([&] { return hostServiceStatus("OrvaSched").state == state; });
  }
  // The stub's record of its runs and their arguments; empty when the front end has not been
  // called.
  static std::string runs() { return readFile(hostPath("nkstub.runs")); }
  // Changes while the stub's run goes on, which lets a test see whether the worker is moving or
  // held.
  static std::string beat() { return readFile(hostPath("nkstub.beat")); }
  SC_HANDLE m_ = nullptr, h_ = nullptr;
};

struct StatusWant {
  unsigned state, accepts, win32, checkpoint, hint;
};
// Compares the complete list of status reports in order, so an extra or missing report fails as
// well. The count is asserted first because the loop indexes both lists. Type 16 is a service with
// its own process.
void expectLog(const std::vector<StatusWant>& want) {
  auto log = hostServiceStatusLog("OrvaSched");
  ASSERT_EQ(log.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].type, 16u);
    EXPECT_EQ(log[i].state, want[i].state);
    EXPECT_EQ(log[i].controls, want[i].accepts);
    EXPECT_EQ(log[i].win32, want[i].win32);
    EXPECT_EQ(log[i].specific, 0u);
    EXPECT_EQ(log[i].checkpoint, want[i].checkpoint);
    EXPECT_EQ(log[i].hint, want[i].hint);
  }
}

// The reports of a start that succeeds: four start-pending ones with rising checkpoints and no
// controls accepted, then running. The 3 in the last entry is stop (1) plus pause and continue
// (2).
const std::vector<StatusWant> kStart = {
    {2, 0, 0, 1, 2000}, {2, 0, 0, 2, 5000}, {2, 0, 0, 3, 5000}, {2, 0, 0, 4, 5000}, {4, 3, 0, 0, 0}};

// With an argument the program prints its refusal and ends with 0, before it touches the registry
// or the dispatcher. The empty run record shows that the front end was not called.
TEST_F(NightkeepService, AnArgumentIsRefused) {
  auto r = runTool(ORVA_NKSTUB, {"-install"}, host_);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "\n\nThis program may only be invoked as an NT Service.\n\n");
  EXPECT_EQ(runs(), "");
}

TEST_F(NightkeepService, PauseAndContinueOnlyFromRunningAndPaused) {
  // The test doesn't create the file named release, so the first run stays in the front end while
  // the controls are sent.
  script("0 release\n");
  ASSERT_TRUE(StartServiceA(h_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(waitState(SERVICE_RUNNING));
  // Running is reported without waiting for the client, so the test waits for the first beat
  // before it pauses anything.
  ASSERT_TRUE(waitFor([] { return !beat().empty(); }));
  SERVICE_STATUS s{};
  // Continue while running changes nothing.
  ASSERT_TRUE(ControlService(h_, SERVICE_CONTROL_CONTINUE, &s));
  EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(h_, SERVICE_CONTROL_PAUSE, &s));
  EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_PAUSED);
  // The worker holds at its next wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Two readings 300 milliseconds apart must be equal: the suspended worker no longer beats. The
  // short sleep before the first lets a step already under way finish.
  std::string held = beat();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(beat(), held);
  ASSERT_TRUE(ControlService(h_, SERVICE_CONTROL_INTERROGATE, &s));
  EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_PAUSED);
  ASSERT_TRUE(ControlService(h_, SERVICE_CONTROL_PAUSE, &s));  // a second pause: still paused
  EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_PAUSED);
  ASSERT_TRUE(ControlService(h_, 200, &s));  // no code of the service's
  EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_PAUSED);
  ASSERT_TRUE(ControlService(h_, SERVICE_CONTROL_CONTINUE, &s));
  EXPECT_EQ(s.dwCurrentState, (DWORD)SERVICE_RUNNING);
  // One resume undoes the one suspension.
  EXPECT_TRUE(waitFor([&] { return beat() != held; }, 10));
  ASSERT_TRUE(ControlService(h_, SERVICE_CONTROL_STOP, &s));
  // The service thread may have reported stopped before the answer.
  EXPECT_TRUE(s.dwCurrentState == SERVICE_STOP_PENDING || s.dwCurrentState == SERVICE_STOPPED) << s.dwCurrentState;
  ASSERT_TRUE(waitState(SERVICE_STOPPED));
  std::vector<StatusWant> want = kStart;
  // One report for each control, in the order sent: continue while running, pause, interrogate,
  // second pause, unknown code, continue, stop. The last entry is the service thread's own stopped
  // report. States 7, 4, 3 and 1 are paused, running, stop pending and stopped.
  want.insert(want.end(), {{4, 3, 0, 0, 0}, {7, 3, 0, 0, 0}, {7, 3, 0, 0, 0}, {7, 3, 0, 0, 0}, {7, 3, 0, 0, 0},
                           {4, 3, 0, 0, 0}, {3, 3, 0, 1, 3000}, {1, 3, 0, 0, 0}});
  expectLog(want);
  EXPECT_EQ(runs().substr(0, 6), "run 1\n");
  auto texts = eventTexts();
  auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
  EXPECT_TRUE(has("OrvaSched Paused.\r\n"));
  EXPECT_TRUE(has("OrvaSched Resuming.\r\n"));
  EXPECT_EQ(texts.back(), "OrvaSched halted.\r\n");
  // The second pause was answered with the state alone and wrote no event, so the text occurs
  // once.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string("OrvaSched Paused.\r\n")), 1);
  std::string errors = readFile(hostLinuxPath("C:\\orva\\svcerror.log"));
  EXPECT_NE(errors.find("SchedSvcCtrl(): Invalid control code.\n"), std::string::npos);
}

TEST_F(NightkeepService, FourRunsTwentyMinutesApartReReadingTheRegistry) {
  hostSetTimeScale(2000);  // twenty minutes in 0.6 seconds
  // The first run waits for the file go and returns 12; the runs after it return 0 at once.
  script("12 go\n0\n");
  ASSERT_TRUE(StartServiceA(h_, 0, nullptr)) << GetLastError();
  // The server name may be changed once run 1 is recorded, as its arguments are fixed by then. A
  // change made earlier could reach the first run and blur the difference the test looks for.
  ASSERT_TRUE(waitFor([] { return runs().find("run 1\n") != std::string::npos; }));
  setText(HKEY_LOCAL_MACHINE, params(), "ServerName", "second");
  std::ofstream(hostPath("go")) << "";
  ASSERT_TRUE(waitState(SERVICE_STOPPED));
  std::vector<StatusWant> want = kStart;
  // Running is followed directly by stopped. The worker ended by itself and set the stop event, so
  // there was no stop control and no stop-pending report.
  want.push_back({1, 3, 0, 0, 0});
  expectLog(want);
  // Run 1 with the first settings, the restarts with what they read.
  std::string base = "C:\\orva\\nightkeep.exe\nSchedule\n-RunAsService=Yes\n-PassWordAccess=GENERATE\n"
                     "-TapePrompt=No\n-EventLogging=Yes\n-NodeName=HOSTONE\n-OptFile=C:\\orva\\bxm.opt\n";
  std::string want1 = "run 1\n" + base + "-TcpServer=first\n-TcpPort=1500\n";
  std::string wantRest;
  // All three restarts must show the new server name, which proves that the registry is read again
  // and the slots are rebuilt between the runs.
  for (int i = 2; i <= 4; ++i) wantRest += "run " + std::to_string(i) + "\n" + base + "-TcpServer=second\n-TcpPort=1500\n";
  EXPECT_EQ(runs(), want1 + wantRest);

  // Every event as the event viewer shows it.  The service thread and the
  // worker start together: their first texts come in either order.
  auto texts = eventTexts();
  // Three texts from the start in any order, then nine from the runs: four results, three
  // restarts, the worker's end and the service's end.
  ASSERT_EQ(texts.size(), 12u);
  std::vector<std::string> head(texts.begin(), texts.begin() + 3);
  // Both sides are sorted, so the interleaving of the two threads doesn't matter, while the three
  // texts themselves must match exactly.
  std::sort(head.begin(), head.end());
  std::string startup = "ORVA Client Service Startup Parameters:\r\n" + kRule + "\r\n" +
                        "Service Name\t: OrvaSched\r\n"
                        "Service Version\t: 3.1.0.7.a\r\n"
                        "Last Update\t: " __DATE__ "\r\n"
                        "Client PTF Level\t: 4.1.1.0\r\n"
                        "Service Directory\t: C:\\orva\r\n"
                        "Client Options File\t: C:\\orva\\bxm.opt\r\n"
                        "Client Node\t: HOSTONE\r\n"
                        "Comm Method\t: " + std::string(kDefault) + "\r\n"
                        "Server\t\t: first\r\n"
                        "Port\t\t: 1500\r\n"
                        "Schedule Log\t: " + kDefault + "\r\n"
                        "Error Log\t\t: " + kDefault + "\r\n"
                        "MS Cluster Mode\t: " + kDefault + "\r\n" + kRule + "\r\n";
  std::vector<std::string> wantHead{"ORVA Client Service Startup Parameters:\r\n", "OrvaSched (Orva Client Service v3.1.0.7.a) Started.\r\n",
                                    "Starting Scheduler.\r\n"};
  // Replaces the first entry, which holds just the heading line, with the complete message.
  wantHead[0] = startup;
  std::sort(wantHead.begin(), wantHead.end());
  EXPECT_EQ(head, wantHead);
  // The parameters follow the start (the worker's first text may come between).
  auto started = std::find(texts.begin(), texts.end(), "OrvaSched (Orva Client Service v3.1.0.7.a) Started.\r\n");
  // These two come from the same thread, one after the other, so their order is fixed even where
  // the worker's text falls between them.
  EXPECT_LT(started - texts.begin(), std::find(texts.begin(), texts.end(), startup) - texts.begin());
  std::vector<std::string> tail(texts.begin() + 3, texts.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Scheduler exited unexpectedly with a result code of 12.\r\n",
                      "Scheduler will be restarted in 20 minutes.\r\n",
                      "Scheduler exited unexpectedly with a result code of 0.\r\n",
                      "Scheduler will be restarted in 20 minutes.\r\n",
                      "Scheduler exited unexpectedly with a result code of 0.\r\n",
                      "Scheduler will be restarted in 20 minutes.\r\n",
                      "Scheduler exited unexpectedly with a result code of 0.\r\n",
                      "Scheduler Terminated, service ending.\r\n",
                      "OrvaSched halted.\r\n",
                  }));
  // The same texts, byte for byte, from the eventlog tool.
  auto r = runTool(toolPath("eventlog"), {"--text"}, host_);
  ASSERT_EQ(r.rc, 0);
  std::string all;
  for (auto& t : texts) all += t;
  std::string shown;
  // Walks through the tool's output line by line and leaves out its heading lines, which begin
  // with "== ". What remains must be the event texts joined together.
  for (size_t i = 0; i < r.out.size();) {
    size_t e = r.out.find('\n', i);
    if (r.out.compare(i, 3, "== ") != 0) shown += r.out.substr(i, e + 1 - i);
    i = e + 1;
  }
  EXPECT_EQ(shown, all);
  // The trace has the status reports and the end.
  std::string trace = readFile(hostLinuxPath("C:\\orva\\nightkeep.trc"));
  EXPECT_NE(trace.find("ReportStatusToSCMgr():\n\n  Current State   = 2\n  Win32 Exit Code = 0\n  Checkpoint      = 1\n"
                       "  Wait Hint       = 2000\n\n"),
            std::string::npos);
  EXPECT_NE(trace.find("SchedulerThread(): bxcmain(): exit rc=0\n"), std::string::npos);
  EXPECT_NE(trace.find("SchedulerThread(): Exit.\n"), std::string::npos);
}

// The settings are read after the second checkpoint, so two start-pending reports come before the
// stop. The code -1 appears as 0xFFFFFFFF in the status. The event ends in two full stops, one
// from the reason and one from the format around it.
TEST_F(NightkeepService, AFailedStartEndsStoppedWithItsCode) {
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, params().c_str());
  ASSERT_TRUE(StartServiceA(h_, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(waitState(SERVICE_STOPPED));
  expectLog({{2, 0, 0, 1, 2000}, {2, 0, 0, 2, 5000}, {1, 3, 0xFFFFFFFFu, 0, 0}});
  EXPECT_EQ(eventTexts(),
            (std::vector<std::string>{"Error Opening Registry Path 'SYSTEM\\CurrentControlSet\\Services\\OrvaSched\\Parameters'\r\n",
                                      "OrvaSched terminated abnormally: Error Obtaining Registry Parameters..\r\n"}));
  EXPECT_EQ(runs(), "");
}

}  // namespace
