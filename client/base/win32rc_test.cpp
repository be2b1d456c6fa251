/*
 * Checks the translation against expected values written out by hand, then its two outputs: the
 * error log, captured in gLog, and the trace, read back from a file. Tests that need the trace
 * call startTrace() first and compare what stopTrace() returns. The fixture restores trace flags
 * and system version, because the result for code 32 and the traced lines depend on them.
 */
#include "win32rc.h"
#include <cstring>
#include <string>
#include <vector>
#include "errlog.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "osinfo.h"
#include "trace.h"

namespace {

std::vector<std::string> gLog;
int capture(const char* text) {
  gLog.push_back(text);
  return 0;
}

class Win32Rc : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    memcpy(savedTrace_, traceFlags, sizeof traceFlags);
    gLog.clear();
    logMsgSetSink(capture);
  }
  // stopTrace() runs before the flags are put back, so a trace left open by a test that ended
  // early is closed here. After a test that stopped it already, the call does nothing.
  void TearDown() override {
    logMsgSetSink(nullptr);
    stopTrace();
    memcpy(traceFlags, savedTrace_, sizeof traceFlags);
    hostSetOs("nt4", nullptr);
    psOsInfoReset();
    HostTest::TearDown();
  }
  // Prefix and time stamp are switched off so that tests can compare the whole trace text exactly.
  // tracing_ is set last, once every step has worked.
  void startTrace() {
    ASSERT_EQ(traceInit(), 0);
    tracePath_ = hostLinuxPath("C:\\trace.out");
    ASSERT_EQ(traceOpenFile("C:\\trace.out"), 0);
    ASSERT_EQ(traceSetFlags("FS -PREFIX -TIMESTAMP"), 0);
    tracing_ = true;
  }
  // Clears tracing_ first, so a second call returns an empty string. The file is read only after
  // the trace is closed.
  std::string stopTrace() {
    if (!tracing_) return {};
    tracing_ = false;
    traceClose();
    traceTerm();
    return orva::test::readFile(tracePath_);
  }
  unsigned char savedTrace_[TR_FLAG_COUNT];
  std::string tracePath_;
  bool tracing_ = false;
};

// The explicit entries as the table lists them (32 with its NT answer).
struct Entry {
  long win32;
  int engine;
};
// Kept apart from the table in the implementation on purpose of comparison: a changed mapping has
// to be entered in both places, or the test fails.
const Entry kExplicit[] = {
    {0, 0},     {2, 104},   {3, 104},   {4, 107},   {5, 106},   {6, 110},   {8, 102},   {12, 106},  {14, 102},
    {15, 133},  {18, 104},  {19, 158},  {20, 106},  {21, 162},  {23, 164},  {24, 164},  {25, 164},  {26, 164},
    {27, 164},  {29, 165},  {30, 152},  {32, 933},  {33, 106},  {34, 164},  {35, 164},  {36, 106},  {38, 164},
    {39, 111},  {50, 106},  {53, 210},  {54, 162},  {58, 106},  {59, 210},  {65, 106},  {67, 264},  {80, 108},
    {82, 106},  {83, 164},  {88, 165},  {107, 164}, {108, 120}, {109, 164}, {110, 108}, {111, 151}, {112, 111},
    {131, 164}, {142, 106}, {143, 164}, {145, 164}, {148, 106}, {163, 164}, {167, 164}, {183, 108}, {206, 119},
    {212, 106}, {230, 164}, {231, 164}, {232, 152}, {233, 164}, {234, 119}, {113, 107}, {123, 935}, {240, 211},
    {255, 255}, {275, 165}, {276, 164}, {277, 164}, {278, 164},
};

TEST_F(Win32Rc, TableHoldsTheListedEntriesAndTheDefault) {
  // None of the 68 entries maps to 131, so exactly 485 - 68 = 417 codes must hold the default; the
  // count at the end relies on this.
  ASSERT_EQ(sizeof kExplicit / sizeof *kExplicit, 68u);
  std::vector<int> want(WIN32_RC_MAP_SIZE, 131);
  for (const Entry& e : kExplicit) want[e.win32] = e.engine;
  int defaults = 0;
  for (int c = 0; c < WIN32_RC_MAP_SIZE; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(win32RcMap[c], want[c]);
    // Holds for code 32 as well, because the simulated system is Windows NT here and the table
    // value 933 is returned unchanged.
    EXPECT_EQ(TransWin32RC(c, "t"), want[c]);
    defaults += win32RcMap[c] == 131;
  }
  EXPECT_EQ(defaults, 417);
}

// Above the table: the ranges, their neighbours, and codes just past it.
TEST_F(Win32Rc, RangesAboveTheTable) {
  const Entry cases[] = {
      {485, 131},  {486, 131},  {487, 131},  {993, 131},  {994, 106},  {995, 164},  {996, 131},  {1004, 131},
      {1005, 162}, {1006, 164}, {1007, 131}, {1008, 131}, {1009, 263}, {1015, 263}, {1021, 263}, {1022, 131},
      {1110, 131}, {1111, 164}, {1112, 162}, {1113, 131}, {1116, 131}, {1117, 164}, {1118, 131}, {1121, 131},
      {1122, 164}, {1125, 164}, {1126, 131}, {1127, 164}, {1128, 164}, {1129, 131}, {1130, 102}, {1131, 131},
      {1132, 164}, {1133, 131}, {1199, 131}, {1200, 262}, {1214, 262}, {1215, 131}, {1216, 262}, {1220, 262},
      {1221, 131}, {1222, 262}, {1223, 131}, {1224, 106}, {1225, 131}, {1304, 131}, {1305, 260}, {1308, 260},
      {1309, 131}, {1312, 131}, {1313, 260}, {1314, 268}, {1315, 131}, {1332, 131}, {1333, 260}, {1338, 260},
      {1339, 131}, {1343, 260}, {1344, 131}, {1360, 131}, {1361, 260}, {1362, 131}, {1368, 131}, {1369, 263},
      {1370, 131}, {1389, 260}, {1390, 131}, {1391, 131}, {1392, 164}, {1393, 164}, {1394, 131}, {1499, 131},
      {1500, 261}, {1503, 261}, {1504, 131}, {2201, 131}, {2202, 262}, {2203, 131}, {2249, 131}, {2250, 262},
      {2251, 131}, {2401, 262}, {2402, 131}, {2403, 131}, {2404, 262}, {2405, 131}, {5000, 131}, {-1, 131},
      {-5, 131},   {-2147483647L - 1, 131},
  };
  // Each range is tried at its ends and just outside them, for example 1008, 1009, 1021 and 1022
  // around 263. The last row is the lowest 32-bit value, written as a subtraction because
  // 2147483648 doesn't fit a 32-bit long before the minus sign applies.
  for (const Entry& e : cases) {
    SCOPED_TRACE(e.win32);
    EXPECT_EQ(TransWin32RC(e.win32, "t"), e.engine);
  }
}

TEST_F(Win32Rc, SharingViolationDependsOnTheSystem) {
  struct Case {
    const char* os;
    int engine;
  } cases[] = {{"nt4", 933}, {"2000", 933}, {"95", 106}, {"98", 106}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    hostSetOs(c.os, nullptr);
    // Without the reset the version read for the row before could still decide the answer.
    psOsInfoReset();
    EXPECT_EQ(TransWin32RC(32, "CreateFile"), c.engine);
    EXPECT_EQ(TransWin32RC(5, "CreateFile"), 106) << "only 32 differs";
  }
}

TEST_F(Win32Rc, ErrorLogLines) {
  struct Case {
    long win32;
    int engine;
    std::vector<std::string> lines;
  } cases[] = {
      {2, 104, {}},
      {18, 104, {}},
      {5, 106, {"TransWin32RC(): Win32 RC 5 from psFileRemove(): DeleteFile\n"}},
      {487, 131, {"TransWin32RC(): Win32 RC 487 from psFileRemove(): DeleteFile\n"}},
      {-3, 131, {"TransWin32RC(): Win32 RC -3 from psFileRemove(): DeleteFile\n"}},
      {1314,
       268,
       {"TransWin32RC(): Win32 RC 1314 from psFileRemove(): DeleteFile\n",
        "TransWin32RC(): A Required Privilege/User Right is not held.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.win32);
    // Lines from the row before would otherwise count against this one, and the rows for 2 and 18
    // expect none at all.
    gLog.clear();
    EXPECT_EQ(TransWin32RC(c.win32, "psFileRemove(): DeleteFile"), c.engine);
    EXPECT_EQ(gLog, c.lines);
  }
}

// The translation goes to the trace under FS; "not found" codes write both
// lines there and nothing to the error log.
TEST_F(Win32Rc, TraceLines) {
  startTrace();
  // Code 2 becomes 104 and puts both lines in the trace; code 6 becomes 110, so its first line
  // goes to the error log and only the translation is traced.
  TransWin32RC(2, "FindFirstFile");
  TransWin32RC(6, "ReadFile");
  std::string t = stopTrace();
  EXPECT_EQ(t,
            "TransWin32RC(): Win32 RC 2 from FindFirstFile\n"
            "TransWin32RC(): Translated Win32 RC 2 to RC 104\n"
            "TransWin32RC(): Translated Win32 RC 6 to RC 110\n");
  EXPECT_EQ(gLog, std::vector<std::string>{"TransWin32RC(): Win32 RC 6 from ReadFile\n"});
}

TEST_F(Win32Rc, NothingTracedWithoutTheFlag) {
  startTrace();
  // The trace stays open with just FS off, so an empty file shows that the flag is obeyed.
  ASSERT_EQ(traceSetFlags("-FS"), 0);
  TransWin32RC(2, "FindFirstFile");
  TransWin32RC(6, "ReadFile");
  EXPECT_EQ(stopTrace(), "");
  // The one line is from code 6: the error log doesn't depend on the FS flag, and code 2 is not
  // logged there.
  EXPECT_EQ(gLog.size(), 1u);
}

}  // namespace
