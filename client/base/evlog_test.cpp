/*
 * Checks the event-log reports and the path rewriting of evlog.h against a simulated host, whose
 * event records, drives, shares and accounts the tests set up and read back. A report test calls
 * one function and then compares the records the host collected, in the order they were written.
 * The switches the code reads through hooks (options, cluster, schedule name) are globals here
 * that SetUp returns to their defaults before each test. Tests whose texts come from the message
 * catalogue compile a small one of their own first, so the expected strings depend on no real
 * message text. The path tests add a network drive and a CD-ROM drive to the same fixture.
 */
#include "evlog.h"
#include <sys/stat.h>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "hostfixture.h"
#include "msgcomp.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "osinfo.h"
#include "trace.h"

namespace {

// The option values the tests play with; present = false stands for a client without an option
// object.
struct FakeOptions {
  bool present = true;
  int32_t runAsService = 0, replace = 1, eventLogging = 1, clusterNode = 0, unicode = 0, clitype = 0;
};
FakeOptions gOpts;
// Hands out the addresses of gOpts' fields, not their values, so a test can change gOpts later and
// need not install the provider again.
int fakeView(osOptView* v) {
  if (!gOpts.present) return 0;
  v->bRunAsService = &gOpts.runAsService;
  v->replace = &gOpts.replace;
  v->bEventLogging = &gOpts.eventLogging;
  v->bClusterNode = &gOpts.clusterNode;
  v->useUnicodeFileNames = &gOpts.unicode;
  v->clitype = &gOpts.clitype;
  return 1;
}

// A null name means no cluster, and disk 0 means that no drive belongs to one.
const char* gClusterName = nullptr;
char gClusterDisk = 0;
int clusterName(char* name, size_t size) {
  if (!gClusterName) return 0;
  snprintf(name, size, "%s", gClusterName);
  return 1;
}
// Setting bit 0x20 folds the case of letters: 'C' (0x43) and 'c' (0x63) both give 0x63. The first
// test keeps a disk of 0 from matching anything.
int clusterDisk(char letter) { return gClusterDisk && (letter | 0x20) == (gClusterDisk | 0x20); }

const char* gSchedule = nullptr;
// Ignores the session, which lets the tests pass a null or made-up session pointer.
const char* sessionSchedule(sess*) { return gSchedule; }

// Drops the text but returns its length, as a sink that had written it all would.
int quietSink(const char* text) { return (int)strlen(text); }

// Return codes and the catalogue messages their events carry.
struct CodeMsg {
  int rc;
  unsigned msg;
};
// The events are compared by position, so the row order is also the order of the calls. A message
// may serve several codes: 27, 53 and 940 all give 1353.
const CodeMsg kTable[] = {
      {1, 1301}, {2, 1302}, {3, 1303}, {4, 1304}, {5, 1305}, {6, 1306}, {7, 1307}, {8, 1308}, {9, 1309},
      {10, 1310}, {11, 1311}, {12, 1312}, {13, 1313}, {14, 1314}, {15, 1315}, {16, 1316}, {17, 1317},
      {18, 1318}, {20, 1320}, {21, 1321}, {22, 1322}, {23, 1323}, {24, 1238}, {25, 1237}, {26, 1326},
      {27, 1353}, {53, 1353}, {940, 1353}, {29, 1329}, {30, 1362}, {62, 1362}, {32, 1248}, {38, 1330},
      {40, 11575}, {51, 1351}, {52, 1352}, {54, 1354}, {55, 1355}, {56, 1356}, {57, 1357}, {58, 1358},
      {59, 1359}, {61, 1361}, {63, 1363}, {64, 1365}, {65, 1364}, {66, 1366}, {67, 1368}, {69, 1369},
      {70, 1367}, {71, 1370}, {101, 1074}, {102, 1030}, {104, 1086}, {105, 1076}, {106, 1087}, {107, 1231},
      {108, 1232}, {110, 1233}, {111, 1227}, {117, 1227}, {112, 1147}, {113, 1234}, {114, 1235}, {115, 1236},
      {116, 1241}, {118, 1242}, {119, 1243}, {120, 1244}, {122, 1245}, {124, 1088}, {125, 1221}, {126, 1201},
      {127, 1222}, {128, 1089}, {129, 1223}, {130, 1224}, {131, 1028}, {132, 1220}, {133, 1073}, {136, 1026},
      {137, 1025}, {152, 11116}, {153, 11117}, {154, 1225}, {155, 11118}, {156, 1000}, {158, 1226},
      {162, 1251}, {163, 1252}, {164, 1253}, {165, 1254}, {166, 1255}, {167, 1256}, {171, 1230}, {173, 1116},
      {174, 1023}, {178, 1265}, {179, 1266}, {184, 1105}, {185, 1115}, {186, 1104}, {187, 1103}, {188, 1096},
      {189, 1128}, {190, 1129}, {191, 1267}, {192, 1268}, {210, 1410}, {211, 1411}, {255, 1412}, {265, 1929},
      {267, 1448}, {268, 1449}, {270, 1340}, {271, 1335}, {274, 1334}, {422, 1155}, {500, 1029}, {600, 1131},
      {601, 1130}, {816, 1807}, {821, 1269}, {828, 1260}, {924, 1904}, {928, 1331}, {933, 1159}, {938, 13375},
      {950, 1177}, {3007, 1063}, {4321, 1927}, {-1066, 1344}, {-1065, 1469}, {-451, 1474}, {-450, 1473},
      {-422, 1466}, {-421, 1471}, {-420, 1470}, {-419, 1468}, {-418, 1467}, {-417, 1465}, {-416, 1457},
      {-415, 1458}, {-414, 1451}, {-413, 1459}, {-412, 1456}, {-411, 1463}, {-410, 1462}, {-409, 1461},
      {-408, 1460}, {-407, 1464}, {-406, 1450}, {-402, 1453}, {-401, 1452}, {-307, 1049}, {-306, 1047},
      {-305, 1048}, {-304, 1404}, {-303, 1403}, {-302, 1402}, {-301, 1401}, {-300, 1400}, {-226, 1861},
      {-219, 1860}, {-218, 1859}, {-216, 1858}, {-215, 1856}, {-214, 1857}, {-213, 1854}, {-212, 1853},
      {-211, 1852}, {-210, 1851}, {-209, 1850}, {-208, 1849}, {-207, 1848}, {-206, 1847}, {-205, 1846},
      {-204, 1845}, {-203, 1844}, {-202, 1843}, {-201, 1842}, {-190, 1865}, {-161, 1021}, {-160, 1020},
      {-159, 1019}, {-158, 1018}, {-155, 1014}, {-153, 1012}, {-152, 1011}, {-151, 1010}, {-55, 1024},
      {-54, 1034}, {-53, 1033}, {-52, 1032}, {-51, 1031}, {-50, 1017},
};
// Codes that have no message and must leave the event log untouched.
const int kSilent[] = {0, 121, 159, 280, 935, 3018, 3019, 3020, 3021};

// Gives each test a host with known machine, user and system, the fake hooks and a fresh language
// setup, and puts the process-wide state back afterwards.
class EvLogTest : public orva::test::HostTest {
 protected:
  nlsStrTable savedTable_;
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    // Copied before nlGlobalInit runs, so that TearDown can put back the table as it was before
    // this test.
    savedTable_ = *nlGetStrTable();
    setenv("ORVA_COMPUTERNAME", "OrvaNode1", 1);
    hostSetOs("nt4", "workstation");
    hostSetServiceMode(false);
    hostSetUserName("backupuser");
    gOpts = FakeOptions();
    gClusterName = nullptr;
    gClusterDisk = 0;
    gSchedule = nullptr;
    psSetOsOptViewProvider(fakeView);
    psSetClusterHooks(clusterName, clusterDisk);
    evSetSessionScheduleHook(sessionSchedule);
    logMsgSetSink(quietSink);
    // Comes after the host and the hooks are set, so that system facts kept from an earlier test
    // are not used in this one.
    psOsInfoReset();
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  }
  // The hooks and the string table outlive the fixture object, so each is reset here. The table is
  // restored only after nlGlobalTerm has finished with it.
  void TearDown() override {
    nlGlobalTerm();
    *nlGetStrTable() = savedTable_;
    psSetOsOptViewProvider(nullptr);
    psSetClusterHooks(nullptr, nullptr);
    evSetSessionScheduleHook(nullptr);
    evSetSpecialSepsReader(nullptr);
    logMsgSetSink(nullptr);
    psOsInfoReset();
    hostSetServiceMode(false);
    hostSetOs("nt4", "workstation");
    unsetenv("ORVA_COMPUTERNAME");
    HostTest::TearDown();
  }
  // Compiles the message source, stores the result as a file on the simulated C: drive and opens
  // it as the catalogue. A failing ASSERT leaves only this helper; the calling test goes on.
  void openCatalogue(const std::string& source) {
    std::vector<uint8_t> bytes;
    msgCompileError err;
    ASSERT_EQ(msgCompile(source, &bytes, &err), 0) << err.line << ": " << err.text;
    std::string repo = hostLinuxPath("C:\\repo.txt");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before NLInit reads it.
    std::ofstream(repo, std::ios::binary | std::ios::trunc).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    ASSERT_EQ(NLInit("C:\\repo.txt", 10, nullptr), 0);
  }
  // The SID of the user set at the time of the call, so a test that changes the user must call it
  // after the change. The returned text belongs to the caller and is freed here once copied.
  std::string userSid() {
    char* s = nullptr;
    EXPECT_EQ(getCurrentUserSid(&s), 0);
    std::string t = s ? s : "";
    BXM_FREE(s);
    return t;
  }
};

// ---- single texts ----

TEST_F(EvLogTest, ClassAndKindChooseTypeAndIdentifier) {
  // A class outside 0 to 2 counts as an error. Kinds 1 to 4 give PS_EVENT_ID_KIND_BASE plus the
  // kind, so kind 3 gives 0x40001006 even for a warning, while kind 5 leaves the class's own
  // identifier.
  struct Case {
    int cls, kind;
    unsigned type;
    unsigned long id;
  } cases[] = {
      {0, 0, EVENTLOG_INFORMATION_TYPE, 0x40001001ul}, {1, 0, EVENTLOG_WARNING_TYPE, 0x80001002ul},
      {2, 0, EVENTLOG_ERROR_TYPE, 0xC0001003ul},       {7, 0, EVENTLOG_ERROR_TYPE, 0xC0001003ul},
      {-1, 0, EVENTLOG_ERROR_TYPE, 0xC0001003ul},      {0, 1, EVENTLOG_INFORMATION_TYPE, 0x40001004ul},
      {0, 2, EVENTLOG_INFORMATION_TYPE, 0x40001005ul}, {1, 3, EVENTLOG_WARNING_TYPE, 0x40001006ul},
      {2, 4, EVENTLOG_ERROR_TYPE, 0x40001007ul},       {0, 5, EVENTLOG_INFORMATION_TYPE, 0x40001001ul},
  };
  for (const Case& c : cases) {
    const char* texts[] = {"t", nullptr};
    EXPECT_EQ(psReportEventStrings(texts, c.cls, c.kind), 1);
  }
  auto recs = hostEventRecords();
  // Must stop the test on a mismatch, because the loop below indexes cases by record number.
  ASSERT_EQ(recs.size(), std::size(cases));
  const std::string sid = userSid();
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].log, "Application");
    EXPECT_EQ(recs[i].type, cases[i].type);
    EXPECT_EQ(recs[i].eventId, cases[i].id);
    EXPECT_EQ(recs[i].category, 0u);
    EXPECT_EQ(recs[i].source, "OrvaClientService");
    EXPECT_EQ(recs[i].sid, sid);
    EXPECT_EQ(recs[i].data, "");
  }
}

TEST_F(EvLogTest, LineFeedsBecomeBlanksInACopy) {
  // A writable array, so that a change made in place would show in the comparison after the call.
  // The empty text in the list shows that only the null entry ends it.
  char mine[] = "first line\nsecond line\n";
  const char* texts[] = {mine, "constant\ntext", "", nullptr};
  EXPECT_EQ(psReportEventStrings(texts, 0, 0), 1);
  EXPECT_STREQ(mine, "first line\nsecond line\n");
  EXPECT_EQ(psReportEvent("one\ntwo", 1), 1);
  auto recs = hostEventRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].strings, (std::vector<std::string>{"first line second line ", "constant text", ""}));
  EXPECT_EQ(recs[1].strings, std::vector<std::string>{"one two"});
}

// Of "text 0" to "text 24" the first nineteen arrive, up to "text 18"; the rest are dropped and
// the call still succeeds.
TEST_F(EvLogTest, AtMostNineteenTexts) {
  std::vector<std::string> s;
  for (int i = 0; i < 25; ++i) s.push_back("text " + std::to_string(i));
  std::vector<const char*> p;
  // The pointers are collected only after s is complete, since a growing vector moves its strings
  // and would leave earlier pointers dangling.
  for (auto& t : s) p.push_back(t.c_str());
  p.push_back(nullptr);
  EXPECT_EQ(psReportEventStrings(p.data(), 0, 0), 1);
  auto recs = hostEventRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].strings, std::vector<std::string>(s.begin(), s.begin() + 19));
}

// In service mode the record carries S-1-5-18, the LocalSystem account; otherwise it carries the
// SID of the current user, here "operator", with the S-1-5-21- prefix of machine and domain
// accounts.
TEST_F(EvLogTest, TheSidIsThatOfTheUsersAccount) {
  hostSetServiceMode(true);
  EXPECT_EQ(psReportEvent("as a service", 0), 1);
  hostSetServiceMode(false);
  hostSetUserName("operator");
  EXPECT_EQ(psReportEvent("as the user", 0), 1);
  auto recs = hostEventRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].sid, "S-1-5-18");
  EXPECT_EQ(recs[1].sid, userSid());
  EXPECT_EQ(recs[1].sid.rfind("S-1-5-21-", 0), 0u);
}

TEST_F(EvLogTest, ARefusedSourceWritesNothing) {
  // The count of 1 refuses a single registration, so the second report goes through and shows that
  // a failure leaves nothing behind.
  hostFaultSet("RegisterEventSource", ERROR_ACCESS_DENIED, 1);
  // Failure is 0, success non-zero.
  EXPECT_EQ(psReportEvent("lost", 2), 0);
  EXPECT_TRUE(hostEventRecords().empty());
  EXPECT_EQ(psReportEvent("kept", 2), 1);
  EXPECT_EQ(hostEventRecords().size(), 1u);
}

// ---- schedule ----

// One text per insert of the schedule event's message (six), and the
// list's end.
TEST_F(EvLogTest, ScheduleStartIsSixTexts) {
  // One unrelated message is enough, since none of the six expected texts comes from the
  // catalogue.
  openCatalogue("1 I x\n");
  schedEventRecord r = {};
  r.name = "NIGHTLY";
  r.action = "Incremental";
  // An empty text and a null one take the two ways to the same "(none)".
  r.objects = "";
  r.options = nullptr;
  dateSetYear(&r.start, 2003);
  r.start.mon = 12;
  r.start.day = 21;
  r.start.hour = 22;
  r.start.min = 5;
  r.start.sec = 7;
  LogScheduleToEventLog("BXMSERV", "Linux86", &r);
  auto recs = hostEventRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].type, (unsigned)EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(recs[0].eventId, 0x40001004ul);
  EXPECT_EQ(recs[0].strings, (std::vector<std::string>{"BXMSERV (Linux86)", "NIGHTLY", "Incremental", "(none)",
                                                        "(none)", "22:05:07 on 12/21/2003"}));
}

// ---- failed runs ----

// A catalogue with one message per number of the table, each naming its
// number and showing its inserts.
std::string errorCatalogue() {
  // A set, because kTable repeats numbers and each may be defined only once here. 1078 is added by
  // hand: it is the message for codes without one of their own and so is not in the table.
  std::set<unsigned> nums = {1078, 1226};
  for (const CodeMsg& c : kTable) nums.insert(c.msg);
  std::string src;
  for (unsigned n : nums) {
    src += std::to_string(n) + " E msg " + std::to_string(n);
    // These two messages show the return code, while 1088 and 1073 below show the caller's value.
    if (n == 1078 || n == 1226) src += " <%d>";
    if (n == 1088 || n == 1073) src += " <%s>";
    // The escaped \n belongs to the message and turns into the closing blank of the event text;
    // the real line feed ends the source line.
    src += "\\n\n";
  }
  return src;
}

// Builds the event text for a code: 158 with message 1226 gives "VQS1226E msg 1226 <158> ". The
// value must not be null for messages 1088 and 1073, as it is appended to a string.
std::string expectedError(int rc, unsigned msg, const char* value) {
  char prefix[16];
  // The prefix has room for four digits, so message 11575 appears as VQS1575E while the text after
  // it keeps the full number.
  snprintf(prefix, sizeof prefix, "VQS%04uE ", msg % 10000);
  std::string s = prefix + std::string("msg ") + std::to_string(msg);
  if (msg == 1078 || msg == 1226) s += " <" + std::to_string(rc) + ">";
  if (msg == 1088 || msg == 1073) s += std::string(" <") + value + ">";
  return s + " ";
}

TEST_F(EvLogTest, EveryListedCodeWritesItsMessage) {
  openCatalogue(errorCatalogue());
  for (const CodeMsg& c : kTable) {
    EXPECT_EQ(evErrorMessageFor(c.rc), c.msg) << c.rc;
    // Each code gets the value, which proves that codes other than 124 and 133 leave it out of
    // their text.
    LogErrorToEventLog(c.rc, "FSNAME", __LINE__);
  }
  auto recs = hostEventRecords();
  ASSERT_EQ(recs.size(), std::size(kTable));
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(kTable[i].rc);
    EXPECT_EQ(recs[i].type, (unsigned)EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(recs[i].eventId, 0xC0001003ul);
    EXPECT_EQ(recs[i].strings, std::vector<std::string>{expectedError(kTable[i].rc, kTable[i].msg, "FSNAME")});
  }
}

TEST_F(EvLogTest, EndingCodesWriteNothingAndOthersGiveTheCode) {
  openCatalogue(errorCatalogue());
  for (int rc : kSilent) {
    EXPECT_EQ(evErrorMessageFor(rc), 0u) << rc;
    LogErrorToEventLog(rc, nullptr, __LINE__);
  }
  // Checked before the codes below are reported, so that a record from a silent code cannot hide
  // among theirs.
  EXPECT_TRUE(hostEventRecords().empty());
  // Codes with no entry of their own fall back to message 1078 with the code as insert: 999 gives
  // "VQS1078E msg 1078 <999> ".
  const int byCode[] = {999, 139, 145, 146, 147, 150, 151, 157, 19, -7, 4000};
  for (int rc : byCode) LogErrorToEventLog(rc, nullptr, __LINE__);
  // The null value must appear as an empty insert, "<>".
  LogErrorToEventLog(124, nullptr, __LINE__);
  auto recs = hostEventRecords();
  ASSERT_EQ(recs.size(), std::size(byCode) + 1);
  for (size_t i = 0; i < std::size(byCode); ++i)
    EXPECT_EQ(recs[i].strings, std::vector<std::string>{expectedError(byCode[i], 1078, nullptr)}) << byCode[i];
  EXPECT_EQ(recs.back().strings, std::vector<std::string>{expectedError(124, 1088, "")});
}

TEST_F(EvLogTest, ErrorTextsAreCutToTheEventBuffer) {
  // The 9 characters of "VQS1301E " count towards the limit of 511, so 502 of the 900 letters
  // remain.
  std::string longText(900, 'w');
  openCatalogue("1301 E " + longText + "\n");
  LogErrorToEventLog(1, nullptr, __LINE__);
  auto recs = hostEventRecords();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].strings[0], "VQS1301E " + std::string(511 - 9, 'w'));
}

TEST_F(EvLogTest, TheFailureIsTracedWithTheCallersLine) {
  openCatalogue(errorCatalogue());
  ASSERT_EQ(traceInit(), 0);
  std::string path = hostLinuxPath("C:\\trace.out");
  ASSERT_EQ(traceOpenFile("C:\\trace.out"), 0);
  ASSERT_EQ(traceSetFlags("-PREFIX -TIMESTAMP GENERAL"), 0);
  // 121 is one of the codes that write no event, so this also shows that the trace line does not
  // depend on one being written.
  LogErrorToEventLog(121, nullptr, 4711);
  // The trace is closed before its file is read, and the flags are cleared below so that later
  // tests run untraced.
  traceClose();
  traceTerm();
  memset(traceFlags, 0, sizeof traceFlags);
  EXPECT_NE(orva::test::readFile(path).find("LogErrorToEventLog(): rc=121, fromLine=4711\n"), std::string::npos);
}

// ---- statistics ----

const char* kStatsCatalogue =
    "14952 I inspected: %s\\n\n"
    "14953 I archived: %s\\n\n"
    "14954 I backed up: %s\\n\n"
    "14957 I deleted: %s\\n\n"
    "14958 I updated: %s\\n\n"
    "14959 I failed: %s\\n\n"
    "14960 I rebound: %s\\n\n"
    "14961 I bytes: %s\\n\n"
    "14963 I transfer time: %s sec\\n\n"
    "14964 I elapsed: %s\\n\n"
    "14966 I network rate: %s KB/sec\\n\n"
    "14967 I aggregate rate: %s KB/sec\\n\n"
    "14968 I compressed by: %d%%\\n\n"
    "14970 I expired: %s\\n\n";

// Values chosen so that the derived lines can be worked out: 1536 bytes are 1.50 KB, which over
// 2.5 seconds of transfer give 0.60 KB/sec and over 5 seconds in all 0.30 KB/sec. The elapsed
// bytes say 01:02:03 rather than 5 seconds, so the test can tell which field the elapsed line
// uses.
evStatsRecord sampleStats() {
  evStatsRecord s = {};
  s.opType = 1;
  s.objectsInspected = 1300000;
  s.objectsDone = 1234567;
  s.objectsUpdated = 0;
  s.objectsRebound = 5;
  s.objectsDeleted = 12;
  s.objectsExpired = 1000;
  s.objectsFailed = 3;
  s.bytesTransferred = 1536;
  s.transferUsec = 2500000;
  s.elapsedUsec = 5000000;
  s.compressPercent = 42;
  s.elapsed.hour = 1;
  s.elapsed.min = 2;
  s.elapsed.sec = 3;
  return s;
}

// The operation, the schedule and the thirteen lines of the console's
// statistics, objects inspected included: fifteen texts.
TEST_F(EvLogTest, StatisticsAreFifteenTextsInOrder) {
  openCatalogue(kStatsCatalogue);
  evStatsRecord s = sampleStats();
  gSchedule = "NIGHTLY";
  int dummy;
  // The session is only an address; the schedule hook that receives it does not look inside.
  LogStatsToEventLog(&s, reinterpret_cast<sess*>(&dummy));
  // The second run changes the operation and drops the schedule, so just the first, second and
  // fourth texts may differ.
  s.opType = DCC_OP_ARCHIVE;
  gSchedule = nullptr;
  LogStatsToEventLog(&s, reinterpret_cast<sess*>(&dummy));
  auto recs = hostEventRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].type, (unsigned)EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(recs[0].eventId, 0x40001005ul);
  // The eleven lines both operations share. With the operation, the schedule, the inspected and
  // the done line they make fifteen.
  const std::vector<std::string> tail = {
      "VQS4958I updated: 0 ",
      "VQS4960I rebound: 5 ",
      "VQS4957I deleted: 12 ",
      "VQS4970I expired: 1,000 ",
      "VQS4959I failed: 3 ",
      "VQS4961I bytes: 1.50 KB ",
      "VQS4963I transfer time: 2.50 sec ",
      "VQS4966I network rate: 0.60 KB/sec ",
      "VQS4967I aggregate rate: 0.30 KB/sec ",
      "VQS4968I compressed by: 42% ",
      "VQS4964I elapsed: 01:02:03 ",
  };
  std::vector<std::string> backup = {"Backup", "for schedule NIGHTLY ", "VQS4952I inspected: 1,300,000 ",
                                     "VQS4954I backed up: 1,234,567 "};
  backup.insert(backup.end(), tail.begin(), tail.end());
  std::vector<std::string> archive = {"Archive", " ", "VQS4952I inspected: 1,300,000 ",
                                      "VQS4953I archived: 1,234,567 "};
  archive.insert(archive.end(), tail.begin(), tail.end());
  EXPECT_EQ(recs[0].strings, backup);
  EXPECT_EQ(recs[1].strings, archive);
}

TEST_F(EvLogTest, StatisticsOnlyOnNtWithEventLogging) {
  openCatalogue(kStatsCatalogue);
  evStatsRecord s = sampleStats();
  gOpts.eventLogging = 0;
  LogStatsToEventLog(&s, nullptr);
  gOpts.present = false;
  LogStatsToEventLog(&s, nullptr);
  // The options are made good again, so that in the last call only the system can be what stops
  // the event.
  gOpts = FakeOptions();
  hostSetOs("95", "workstation");
  // Needed after hostSetOs, or the system found in SetUp could still be in use.
  psOsInfoReset();
  LogStatsToEventLog(&s, nullptr);
  EXPECT_TRUE(hostEventRecords().empty());
}

// ---- UNC names ----

class UncNameTest : public EvLogTest {
 protected:
  // Adds Z:, a network drive on \\srv\data, and E:, a drive that exists but is not fixed, which
  // the administrative share rule must turn down.
  void SetUp() override {
    EvLogTest::SetUp();
    share_ = host_ + "/exports";
    mkdir(share_.c_str(), 0755);
    ASSERT_TRUE(hostMapShare("srv", "data", share_));
    ASSERT_TRUE(hostMapDrive('Z', share_, DRIVE_REMOTE));
    std::string cd = host_ + "/cdrom";
    mkdir(cd.c_str(), 0755);
    ASSERT_TRUE(hostMapDrive('E', cd, DRIVE_CDROM));
  }
  // The rewritten path, or "=" when the path stays as it is (and the output
  // was not touched).
  std::string unc(const char* path, size_t size = 256) {
    // One byte more than the size passed on, all filled with '#'. A result of 0 must leave the
    // whole buffer as it was, and any other must leave the last byte, so a write past the end
    // shows up.
    std::vector<char> out(size + 1, '#');
    uint16_t n = GetUncNameForPath(path, out.data(), size, nullptr);
    if (n == 0) {
      EXPECT_EQ(std::string(out.data(), size + 1), std::string(size + 1, '#')) << path;
      return "=";
    }
    EXPECT_EQ(n, strlen(out.data())) << path;
    EXPECT_EQ(out[size], '#') << "written past the buffer";
    return out.data();
  }
  std::string share_;
};

// The machine name matches in either case, and the drive letter and the rest keep the case of the
// input. Network drives come out upper-cased, with a separator put in where the path has none
// after the colon: "z:dir" gives \\SRV\DATA\DIR.
TEST_F(UncNameTest, PathsAsTheServerKnowsThem) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"\\\\orvanode1\\c$\\dir\\file.txt", "c:\\dir\\file.txt"},
      {"\\\\ORVANODE1\\C$\\Dir", "C:\\Dir"},
      {"\\\\OrvaNode1\\c$", "c:"},
      {"\\\\othermachine\\c$\\dir", "="},
      {"\\\\orvanode1\\data\\dir", "="},
      {"\\\\orvanode1\\e$\\dir", "="},   // not a fixed drive
      {"\\\\orvanode1\\q$\\dir", "="},   // no such drive
      {"\\\\orvanode1", "="},
      {"Z:\\dir\\file.txt", "\\\\SRV\\DATA\\DIR\\FILE.TXT"},
      {"z:dir", "\\\\SRV\\DATA\\DIR"},
      {"Z:", "\\\\SRV\\DATA\\"},
      {"C:\\dir", "="},
      {"E:\\dir", "="},
      {"relative\\dir", "="},
      {"", "="},
  };
  for (const Case& c : cases) EXPECT_EQ(unc(c.path), c.want) << c.path;
}

TEST_F(UncNameTest, ABufferTooSmallLeavesThePath) {
  // "c:\dir" has 6 characters and needs 7 bytes with its terminator; \\SRV\DATA\AB has 13 and
  // needs 14. One byte less and the path stays as it is.
  EXPECT_EQ(unc("\\\\orvanode1\\c$\\dir", 7), "c:\\dir");
  EXPECT_EQ(unc("\\\\orvanode1\\c$\\dir", 6), "=");
  EXPECT_EQ(unc("Z:\\ab", 14), "\\\\SRV\\DATA\\AB");
  EXPECT_EQ(unc("Z:\\ab", 13), "=");
}

// Without an option object both rewritings are off, that of shares and that of network drives.
TEST_F(UncNameTest, NoOptionObjectLeavesThePath) {
  gOpts.present = false;
  EXPECT_EQ(unc("\\\\orvanode1\\c$\\dir"), "=");
  EXPECT_EQ(unc("Z:\\dir"), "=");
}

// A share of a cluster disk is known by the cluster's name and no longer by the node's. Once C: is
// no cluster disk the two change places, although the cluster name is still set.
TEST_F(UncNameTest, ClusterDisksGoByTheClusterName) {
  gClusterName = "ORVACLUS";
  gClusterDisk = 'c';
  EXPECT_EQ(unc("\\\\orvaclus\\c$\\dir"), "c:\\dir");
  EXPECT_EQ(unc("\\\\orvanode1\\c$\\dir"), "=");
  gClusterDisk = 0;
  EXPECT_EQ(unc("\\\\orvaclus\\c$\\dir"), "=");
  EXPECT_EQ(unc("\\\\orvanode1\\c$\\dir"), "c:\\dir");
}

TEST_F(UncNameTest, TheRemoteNameFormServesWhenTheUniversalFormIsRefused) {
  // Refuses only the first request, the one for the universal form, so the second request for the
  // remote name succeeds with the same result.
  hostFaultSet("WNetGetUniversalName", ERROR_NOT_SUPPORTED, 1);
  EXPECT_EQ(unc("Z:\\dir"), "\\\\SRV\\DATA\\DIR");
  // A count of -1 keeps the refusal up until it is cleared, so neither form yields a name.
  hostFaultSet("WNetGetUniversalName", ERROR_NOT_CONNECTED, -1);
  EXPECT_EQ(unc("Z:\\dir"), "=");
  hostFaultClear("WNetGetUniversalName");
  // Now the calls are allowed again but the share behind Z: is gone, and the path is again left
  // alone.
  ASSERT_TRUE(hostUnmapShare("srv", "data"));
  EXPECT_EQ(unc("Z:\\dir"), "=");
}

void slashSeps(const specialChars*, char* dirSep, char* driveSep) {
  *dirSep = '/';
  *driveSep = ':';
}

// The reader's '/' is used both to split the path and to join the result. The drive's network name
// keeps its own backslashes, hence the mixed \\SRV\DATA/DIR, 14 characters long.
TEST_F(UncNameTest, SeparatorsComeFromThePlatformSpecialCharacters) {
  evSetSpecialSepsReader(slashSeps);
  static char opaque;
  const specialChars* sc = reinterpret_cast<const specialChars*>(&opaque);  // only handed to the reader
  char out[64];
  EXPECT_EQ(GetUncNameForPath("//orvanode1/c$/dir", out, sizeof out, sc), 6);
  EXPECT_STREQ(out, "c:/dir");
  EXPECT_EQ(GetUncNameForPath("Z:dir", out, sizeof out, sc), 14);
  EXPECT_STREQ(out, "\\\\SRV\\DATA/DIR");
}

}  // namespace
