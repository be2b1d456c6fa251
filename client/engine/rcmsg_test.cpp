/*
 * Checks the return-code table and the failure printer against a listing kept as text. The listing
 * is parsed into a map, which is compared with the rows the code exposes and then looked up code
 * by code. The fixture opens a small catalogue, poses as Windows NT and diverts log lines into a
 * shared vector, so the tests judge the printer by the log lines and event records it leaves. The
 * last test replaces the session's callbacks with recorders and compares the order of calls.
 */
#include "rcmsg.h"
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include "enginetest.h"
#include "errlog.h"
#include "evlog.h"
#include "mempool.h"
#include "sess.h"
#include "verbs_opt.h"

namespace {

using namespace enginetest;

// The table as the return-code messages are listed, rows and runs.
const char kTableText[] = R"(Negative codes: -1066→1344; -1065→1469; -452→1475; -451→1474; -450→1473; -422→1466; -421→1471; -420→1470; -419→1468; -418→1467; -417→1465; -416→1457; -415→1458; -414→1451; -413→1459; -412→1456; -411→1463; -410→1462; -409→1461; -408→1460; -407→1464; -406→1450; -402→1453; -401→1452; -307→1049; -306→1047; -305→1048; -304→1404; -303→1403; -302→1402; -301→1401; -300→1400; -254→1092; -227→1299; -226→1861; -222→1298; -221→1297; -220→1296; -219→1860; -218→1859; -216→1858; -215→1856; -214→1857; -213→1854; -212→1853; -211→1852; -210→1851; -209→1850; -208→1849; -207→1848; -206→1847; -205→1846; -204→1845; -203→1844; -202→1843; -201→1842; -190→1865; -161→1021; -160→1020; -159→1019; -158→1018; -155→1014; -153→1012; -152→1011; -151→1010; -150→1009; -55→1024; -54→1034; -53→1033; -52→1032; -51→1031; -50→1017.
Codes 1 to 99: 1..18→1301..1318; 20..23→1320..1323; 24→1238; 25→1237; 26→1326; 27→1353; 29→1329; 30→1362; 32→1248; 38→1330; 40→11575; 43→1933; 51..59→1351..1359; 61..63→1361..1363; 64→1365; 65→1364; 66→1366; 67→1368; 69→1369; 70→1367; 71→1370.
Codes 100 to 999: 101→1074; 102→1030; 104..106→14005..14007; 107→14011; 108→14012; 109→1062; 110→14013; 111→14009; 112→14008; 113→1234; 114→14034; 115→14015; 116→14016; 117→14009; 118..120→14017..14019; 122→14020; 124→14000; 125→1221; 126..130→14029..14033; 131→1028; 132→1220; 133→14001; 136→1026; 137→1025; 138→1501; 139→14014; 144→5090; 145→14014; 146→14014; 147→14014; 149→1042; 150→14014; 151→14014; 152→11116; 153→11117; 154→1225; 155→11118; 156→1000; 157→14014; 158→14004; 160→1500; 161→1502; 162..166→14021..14025; 167→14028; 168→1503; 170→1135; 171→14010; 173→1116; 174→1023; 178→1265; 179→1266; 184→1105; 185→1115; 186→1104; 187→1103; 188→1096; 189→1128; 190→1129; 191→1267; 192→1268; 210→1410; 211→1411; 255→1412; 264→1056; 265→14036; 266→1058; 267→1448; 268→1449; 269→1150; 270→1340; 271→1335; 274→1334; 280→1413; 292→1504; 294→1505; 295→1506; 297→1508; 298→1509; 400→1038; 402→1043; 404→1216; 405→1218; 406→1035; 408→1219; 409→1217; 410→1037; 411→1039; 412→1040; 419→262; 420→1838; 421→1156; 422→1155; 500→1029; 600→14003; 601→14002; 645→1371; 646→1300; 811→1060; 816→1807; 821→1269; 828→1260; 924→1904; 928→1331; 930→1061; 933→14987; 934→1229; 935→14042; 938→13375; 940→1353; 950→1177.
Codes 2000 to 3999: 2000→211; 2001→212; 2002→321; 2004→213; 2006..2011→214..219; 2012→285; 2014..2020→221..227; 2021→322; 2022..2027→228..233; 2028→283; 2029→284; 2030..2033→234..237; 2034→286; 2035→287; 2041→238; 2050→239; 2060..2065→240..245; 2070→246; 2080..2082→247..249; 2090→250; 2100..2106→251..257; 2110→330; 2111→1091; 2112→331; 2113→332; 2114→1140; 2120→14999; 2200→258; 2210→259; 2228..2230→261..263; 2231→325; 2300..2302→264..266; 2400..2405→400..405; 3007→1063; 3008→1135; 3018..3021→1151..1154; 3030→1943.
Codes 4000 and above: 4100→1064; 4101→1064; 4102→1030; 4103→1064; 4104→1065; 4105→1064; 4106→1064; 4120→1064; 4121→1064; 4130→1066; 4131..4136→1202..1207; 4150→1064; 4156→1064; 4157→1067; 4158→1068; 4161→1069; 4162→1070; 4165→1162; 4166→1163; 4167→1067; 4168→1067; 4169→1030; 4170..4181→1067 each; 4182→1164; 4183→1067; 4184→1165; 4185→1166; 4186→24318; 4187→1001; 4188→1188; 4189→24381; 4212→11588; 4213→1934; 4300..4314→1912..1926; 4315→1936; 4316→1935; 4317→1937; 4318→1938; 4319→5191; 4320→5192; 4321..4323→1927..1929; 4324→1932; 4325→1931; 4326→1930; 4328→5193; 4329→5194; 4330..4333→1939..1942; 4334→1004; 4401→24401; 4402→24409; 4403→24409; 4404→24404; 4405→24404; 4406→24407; 4407..4414→24407..24414; 4415→24407; 4416..4421→24416..24421; 4422→24421; 4423..4425→24423..24425; 4426→24407; 4427..4431→24427..24431; 4432→24430; 4433→24430; 4434..4436→24434..24436; 4437→24407.)";

// One item: "a→m", "a..b→m..n" or "a..b→m each".
void parseItem(const std::string& item, std::map<int, int>* rows) {
  // An ASSERT here leaves only this function, so a malformed item fails the test but the remaining
  // items are still parsed. The arrow takes several bytes in UTF-8, hence arrow.size() to step
  // over it.
  const std::string arrow = "→";
  const size_t at = item.find(arrow);
  ASSERT_NE(at, std::string::npos) << item;
  const std::string left = item.substr(0, at), right = item.substr(at + arrow.size());
  const size_t dots = left.find("..");
  const int a = std::stoi(left.substr(0, dots));
  const int b = dots == std::string::npos ? a : std::stoi(left.substr(dots + 2));
  // stoi stops at the first character that is no digit, so "1301..1318" gives 1301 and "1067 each"
  // gives 1067.
  const int m = std::stoi(right);
  const bool each = right.find(" each") != std::string::npos;
  if (right.find("..") != std::string::npos) {
    // Both sides of a run must be equally long: 1..18→1301..1318 passes as 1318 - 1301 = 17 = 18 -
    // 1.
    ASSERT_EQ(std::stoi(right.substr(right.find("..") + 2)) - m, b - a) << item;
  }
  // Code 7 in the run 1..18 gets 1301 + 6 = 1307; with "each", 4170 to 4181 all get 1067.
  for (int i = a; i <= b; ++i) (*rows)[i] = each ? m : m + (i - a);
}

std::map<int, int> parseTable() {
  std::map<int, int> rows;
  std::istringstream in(kTableText);
  std::string line;
  while (std::getline(in, line)) {
    // The heading before the first colon is dropped. A line without a colon would be kept whole,
    // as npos + 1 is 0.
    std::istringstream items(line.substr(line.find(':') + 1));
    std::string item;
    while (std::getline(items, item, ';')) {
      while (!item.empty() && (item.back() == '.' || item.back() == ' ')) item.pop_back();
      while (!item.empty() && item.front() == ' ') item.erase(item.begin());
      // After trimming, an empty item can remain behind a trailing separator; parseItem would
      // reject it for lack of an arrow.
      if (!item.empty()) parseItem(item, &rows);
    }
  }
  return rows;
}

// Filled by logSink, a plain function that can carry no state of its own; SetUp empties it before
// each test.
std::vector<std::string> gLog;
int logSink(const char* text) {
  gLog.emplace_back(text);
  return (int)strlen(text);
}

// Each line is a number, a severity letter and the text. The inserts must agree in number and type
// with what ccLog passes: one string for the short form, three for the full one, and an integer
// last for 14014 and 14015.
const char kCatalogue[] =
    "1086 E vanished object\n"
    "1307 E rc seven\n"
    "14001 E SHORT=%s\n"
    "14005 E FS=%s PATH=%s NAME=%s\n"
    "14014 E CODE %s%s%s rc=%d\n"
    "14015 E SHORT %s rc=%d\n"
    "11573 E No message is defined for return code %d.\n"
    "11574 E fallback\n";

class RcMessages : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    openCatalogue(kCatalogue);
    psSetOsOptViewProvider(optView);
    block()->bEventLogging = 1;
    hostSetOs("nt4", "workstation");
    psOsInfoReset();
    gLog.clear();
    logMsgSetSink(logSink);
  }
  // The sink and the event-log switch outlive the fixture, so they are put back before the base
  // class tears down; otherwise they would leak into later tests.
  void TearDown() override {
    logMsgSetSink(nullptr);
    psSetEventLogSwitch(0);
    psOsInfoReset();
    EngineTest::TearDown();
  }
  // Flattens the strings of all records so far. Records pile up within a test, so callers compare
  // counts or look at the last text.
  std::vector<std::string> eventTexts() {
    std::vector<std::string> out;
    for (const auto& r : hostEventRecords())
      for (const auto& s : r.strings) out.push_back(s);
    return out;
  }
};

TEST_F(RcMessages, EveryRowOfTheTable) {
  const std::map<int, int> rows = parseTable();
  int n = 0;
  const int32_t(*table)[2] = DccRCMap::rows(&n);
  // Equal counts plus the loop below, which finds each table row in the listing, rule out extra
  // rows in the code.
  ASSERT_EQ((size_t)n, rows.size()) << "the code's table holds every row and no other";
  for (int i = 0; i < n; ++i) {
    auto it = rows.find(table[i][0]);
    ASSERT_NE(it, rows.end()) << table[i][0];
    EXPECT_EQ(table[i][1], it->second) << table[i][0];
  }
  // Going through the listing as well catches a code that a duplicate table row would hide from
  // the count, and tests the lookup itself rather than the raw rows.
  for (const auto& [rc, msg] : rows) {
    SCOPED_TRACE(rc);
    EXPECT_EQ(DccRCMap::ccMap(rc), msg);
  }
  EXPECT_TRUE(gLog.empty()) << "a known code logs nothing";
  EXPECT_EQ(DccRCMap::ccMap(7), 1307);
  EXPECT_EQ(DccRCMap::ccMap(4406), 24407);
}

TEST_F(RcMessages, ACodeWithoutARowIsLoggedAndShownAsTheFallback) {
  // The codes are gaps and outer ends: 19 lies between the runs 1..18 and 20..23, 4107 follows
  // 4106, and -1 and 99999 lie outside their neighbours.
  for (int rc : {0, 19, 28, 31, 103, 121, 134, 135, 4107, -1, 99999}) {
    SCOPED_TRACE(rc);
    gLog.clear();
    EXPECT_EQ(DccRCMap::ccMap(rc), RCMAP_FALLBACK);
    ASSERT_EQ(gLog.size(), 1u);
    // The full stop after the number makes the match exact: a line about 190 would not pass for
    // 19.
    EXPECT_NE(gLog[0].find("No message is defined for return code " + std::to_string(rc) + "."), std::string::npos)
        << gLog[0];
  }
  auto texts = eventTexts();
  ASSERT_FALSE(texts.empty());
  // Event records are not cleared in the loop, so the last one belongs to 99999, the last code
  // tried.
  EXPECT_NE(texts.back().find("return code 99999"), std::string::npos);
  EXPECT_EQ(hostEventRecords().back().type, 1u) << "an error entry";
}

TEST_F(RcMessages, InsertFormsOfTheFailureMessage) {
  struct Case {
    const char* name;
    uint16_t msg;
    int32_t rc;
    const char *fs, *path, *file;
    const char* text;
  };
  // The low byte of 0x1FF (511) is 255, and 600 = 2 * 256 + 88 gives 88. Code 600 also selects the
  // short form, so its path and name are passed but must not appear.
  const Case cases[] = {
      {"full form", 14005, 104, "\\\\PC\\C$", "\\dir", "\\f.txt", "FS=\\\\PC\\C$ PATH=\\dir NAME=\\f.txt"},
      {"missing parts are empty", 14005, 104, "C:", nullptr, nullptr, "FS=C: PATH= NAME="},
      {"short form for 133", 14001, 133, "C:", "\\dir", "\\f", "SHORT=C:"},
      {"short form for 124", 14001, 124, "D:", "\\x", "\\y", "SHORT=D:"},
      {"the code's low byte for 14014", 14014, 0x1FF, "C:", "\\d", "\\n", "CODE C:\\d\\n rc=255"},
      {"and for 14015 in the short form", 14015, 600, "E:", "\\d", "\\n", "SHORT E: rc=88"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = eventTexts().size();
    DccRCLog::ccLog(nullptr, LOGEVENT_WINDOWS, c.msg, c.rc, c.fs, c.path, c.file, nullptr, __LINE__);
    auto texts = eventTexts();
    // Exactly one string is added by each call, which shows that the message was not reported
    // twice.
    ASSERT_EQ(texts.size(), before + 1);
    EXPECT_NE(texts.back().find(c.text), std::string::npos) << texts.back();
  }
  // A file-space part longer than 1,023 bytes is cut.
  std::string longFs(2000, 'F');
  DccRCLog::ccLog(nullptr, LOGEVENT_WINDOWS, 14001, 133, longFs.c_str(), nullptr, nullptr, nullptr, __LINE__);
  auto texts = eventTexts();
  // The two checks pin the cut from both sides: at least 1,023 letters arrive, and a run of 1,024
  // does not.
  EXPECT_NE(texts.back().find("SHORT=" + std::string(1023, 'F')), std::string::npos);
  EXPECT_EQ(texts.back().find(std::string(1024, 'F')), std::string::npos);
}

// The same call is made three times: with the switch off, with switch and option on, and with the
// option off again. Only the second may leave a record, and its text is catalogue message 1086
// although the number passed is 0.
TEST_F(RcMessages, MessageZeroPrintsNothingButStillReportsTheFailure) {
  DccRCLog::ccLog(nullptr, LOGEVENT_WINDOWS, 0, 104, "C:", "\\d", "\\f", nullptr, __LINE__);
  EXPECT_TRUE(hostEventRecords().empty()) << "the switch is off by default";
  psSetEventLogSwitch(1);
  DccRCLog::ccLog(nullptr, LOGEVENT_WINDOWS, 0, 104, "C:", "\\d", "\\f", nullptr, __LINE__);
  auto texts = eventTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0].find("vanished object"), std::string::npos) << texts[0];
  block()->bEventLogging = 0;
  DccRCLog::ccLog(nullptr, LOGEVENT_WINDOWS, 0, 104, "C:", "\\d", "\\f", nullptr, __LINE__);
  EXPECT_EQ(eventTexts().size(), 1u) << "EVENTLOGGING off";
}

// A session that records what the printer does with it.
struct FakeSession {
  // A function-local static lets the callbacks, which get no pointer to the test, share one list.
  static std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
  }
  static int lock(sess*, int action) {
    calls().push_back("lock " + std::to_string(action));
    return 0;
  }
  // This and the next callback answer yes, so that the printer gets as far as sending or caching.
  static int supports(sess*, int) { return 1; }
  static int enabled(sess*, int) { return 1; }
  static int cache(sess*, unsigned char*) {
    calls().push_back("cache");
    return 0;
  }
  static int send(sess*, unsigned char*) {
    calls().push_back("send");
    return 0;
  }
};

TEST_F(RcMessages, TheServersCopyIsCachedWhenThereIsExtraAndTheSessionIsLocked) {
  sess s{};
  s.sessLock = FakeSession::lock;
  s.sessServerSupports = FakeSession::supports;
  s.sessIsMsgEnabled = FakeSession::enabled;
  s.sessCacheEvent = FakeSession::cache;
  s.sessSendVerb = FakeSession::send;
  s.poolHandle = mpCreate(8);
  ASSERT_NE(s.poolHandle, MEMPOOL_INVALID);
  // The list is static and would keep entries from an earlier run in the same process.
  FakeSession::calls().clear();
  DccRCLog::ccLog(&s, LOGEVENT_SERVER, 14005, 104, "C:", "\\d", "\\f", nullptr, __LINE__);
  DccRCLog::ccLog(&s, LOGEVENT_SERVER, 14005, 104, "C:", "\\d", "\\f", "extra", __LINE__);
  // The first three entries come from the call with null extra, the last three from the call with
  // "extra": caching takes the place of sending, and lock action 1 comes before and 2 after in
  // both.
  const std::vector<std::string> want = {"lock 1", "send", "lock 2", "lock 1", "cache", "lock 2"};
  EXPECT_EQ(FakeSession::calls(), want);
  mpDestroy(s.poolHandle);
}

}  // namespace
