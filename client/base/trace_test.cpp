// GCC 12 reports false maybe-uninitialized warnings inside <regex> at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "trace.h"
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "dumpbuf.h"
#include "errlog.h"
#include "hostfixture.h"
#include "nlseam.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// ---- catalogue stand-in: numbers to printf formats ----
std::map<unsigned, std::string> gFormats;
// One message that testPrint caught. Tests clear the list just before the call they examine, so
// size() and back() speak about that call alone.
struct Printed {
  unsigned num;
  std::string text;
};
std::vector<Printed> gPrinted;

// Returns the length really stored. vsnprintf reports the length it would have needed, so a result
// of size or more is cut to size - 1: with size 10, a 25-character text gives 9. An unknown number
// gives 0 and leaves buf untouched.
int testFormat(char* buf, int size, unsigned num, va_list ap) {
  auto it = gFormats.find(num);
  if (it == gFormats.end()) return 0;
  int n = vsnprintf(buf, size, it->second.c_str(), ap);
  return n < size ? n : size - 1;
}

// Records the call even when the number has no format, with empty text, because buf starts out
// empty. ShowAndListFlags relies on this to see the heading 11284, which has no format there.
int testPrint(unsigned num, va_list ap) {
  char buf[2048] = "";
  auto it = gFormats.find(num);
  if (it != gFormats.end()) vsnprintf(buf, sizeof buf, it->second.c_str(), ap);
  gPrinted.push_back({num, buf});
  return (int)strlen(buf);
}

std::vector<std::string> gLogged;
// What the error-log sink answers. traceLogError and traceLogErrorMsg hand a nonzero value back
// negated, so 621 here comes out as -621.
int gLogRc = 0;
int testLogSink(const char* text) {
  gLogged.emplace_back(text);
  return gLogRc;
}

// The explicit length pins a header literal to its 35 bytes instead of trusting the terminator.
std::string bytes(const char* p, size_t n) { return std::string(p, n); }

// A new wrap-mode header as the layout gives it.
std::string header(unsigned long pos, unsigned long wrap) {
  char buf[64];
  // 12 bytes of title, the position left-aligned in 12, the size left-aligned in 10 and a line
  // feed make 35 bytes. Tests read the position back with substr(12, 12). Byte 35 is a gap, and
  // the first line starts at 36.
  snprintf(buf, sizeof buf, "ORVA trace  %-12lu%-10lu\n", pos, wrap);
  return std::string(buf, 35);
}

// Binary and truncating, so the file holds exactly these bytes. The stream closes when the
// function returns, which puts the content on disk before the trace opens the file.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

// Returns the indices of the flags that are on. Comparing whole sets makes a test fail on an extra
// flag as well as on a missing one.
std::set<int> onFlags() {
  std::set<int> s;
  for (int i = 0; i < TR_FLAG_COUNT; i++)
    if (traceFlags[i]) s.insert(i);
  return s;
}

std::set<int> allFlagsBut(std::initializer_list<int> except) {
  std::set<int> s;
  for (int i = 0; i < TR_FLAG_COUNT; i++) s.insert(i);
  for (int e : except) s.erase(e);
  return s;
}

// Fixture for the stateful tests: zeroed flags, a fresh traceInit, caught messages and error-log
// lines, and drive C: backed by a Linux folder so that output can be read directly.
class TraceTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The flag arrays are globals and outlive a test. Zeroing them does not bring back the
    // first-call behaviour of traceSetFlags; that takes traceTerm and traceInit.
    std::memset(traceFlags, 0, sizeof traceFlags);
    std::memset(testFlags, 0, sizeof testFlags);
    // Assigning the whole map also drops the formats an earlier test added. Only failure messages
    // have text by default; a test that wants another message adds its number itself.
    gFormats = {{1823, "bad flag '%s'\n"}, {1824, "name too long\n"}, {1825, "close failed %s\n"},
                {1826, "cannot open %s\n"}, {1830, "write failed %s\n"}};
    gPrinted.clear();
    gLogged.clear();
    gLogRc = 0;
    // The message and log hooks go in before traceInit, so anything printed from there on lands in
    // gPrinted or gLogged.
    nlSeamInstall(testFormat, testPrint);
    logMsgSetSink(testLogSink);
    // A full copy, because TimestampLayoutFollowsTheStringTable rewrites the date and time formats
    // in place.
    savedTable_ = *nlGetStrTable();
    ASSERT_EQ(traceInit(), 0);
    dir_ = hostLinuxPath("C:\\");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/trace.out";
  }
  void TearDown() override {
    // Close comes before traceTerm, which drops the state that the close works on, and before the
    // hooks are removed, so a failed close is still caught.
    traceClose();
    traceTerm();
    // The banner tests install a thread hook and a client type. Putting the defaults back lets
    // ThreadBannerDefaultsWithoutThreadManager see a tracer without a hook.
    traceSetThreadInfo(nullptr);
    traceSetClientType(0);
    *nlGetStrTable() = savedTable_;
    nlSeamInstall(nullptr, nullptr);
    logMsgSetSink(nullptr);
    HostTest::TearDown();
  }
  // A plain trace file with only the given flags on (no date prefix).
  void plainFile(const char* flags) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. The flags are set
    // after the open, so they have no influence on what the open itself writes. After
    // traceSetMaxSize the same call opens a wrap-mode file.
    ASSERT_EQ(traceOpenFile(name_.c_str()), 0);
    traceSetFlags(flags);
  }
  // Reads the file while the trace still has it open. Tests compare after single lines, so a line
  // must have reached the file by the time the print call returns.
  std::string file() { return orva::test::readFile(path_); }
  bool printed(unsigned num) {
    for (const Printed& p : gPrinted)
      if (p.num == num) return true;
    return false;
  }
  // The regular expression of a literal text.
  static std::string literal(const std::string& t) {
    // Puts a backslash before each special character; $& stands for the matched character.
    // C:\trace.out becomes C:\\trace\.out, so neither the backslash nor the dot acts as an
    // operator.
    return std::regex_replace(t, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  }
  // name_ goes to the trace calls and path_ to the Linux file functions; both mean the same file.
  const std::string name_ = "C:\\trace.out";  // the trace file's Windows name
  std::string dir_;                             // C:'s Linux folder
  std::string path_;                            // the trace file's Linux path
  nlsStrTable savedTable_;
};

// ---- flags ----

TEST_F(TraceTest, EveryFlagNameSetsItsIndex) {
  struct Case {
    const char* name;
    int index;
  };
  // The indices are plain numbers and not TR_ constants, so this table does not follow a
  // renumbering. They cover 0 to 80, each once, which agrees with the 81 names that
  // traceListFlags('g') prints.
  const Case cases[] = {
      {"ERROR", 14},          {"ADMIN", 2},          {"COMM", 5},           {"COMMDETAIL", 6},
      {"COMMFULL", 7},        {"CONFIG", 9},         {"DIROPS", 11},        {"FILEOPS", 17},
      {"GENERAL", 20},        {"INCR", 21},          {"LINK", 26},          {"MEMORY", 28},
      {"SESSION", 35},        {"TXN", 42},           {"NLS", 30},           {"COMPRESS", 8},
      {"FS", 19},             {"ENTER", 13},         {"MESSAGES", 29},      {"FILELISTS", 16},
      {"TRUSTED", 41},        {"MEMDETAIL", 27},     {"AUDIT", 4},          {"SMSDEBUG", 38},
      {"POLICY", 33},         {"RT55COMM", 0},       {"GROSNIK", 12},       {"RT55ERROR", 1},
      {"INSTR", 22},          {"API", 3},            {"INSTR_CLIENT", 23},  {"INSTR_VERBOSE", 24},
      {"INSTR_CLIENT_DETAIL", 25}, {"VERBADMIN", 43}, {"VERBINFO", 44},     {"SESSVERB", 36},
      {"FIOATTRIBS", 18},     {"WINUAETRAP", 45},    {"EXIT", 15},          {"SM", 37},
      {"SMVERBOSE", 39},      {"NTREGISTRY", 31},    {"DIRDETAIL", 10},     {"PID", 32},
      {"INSTR_API", 46},      {"FSPS", 47},          {"TEST", 48},          {"STATS", 49},
      {"CONFIRM", 50},        {"EVENT", 51},         {"SMLOG", 52},         {"DMI", 53},
      {"THREAD", 54},         {"95REGISTRY", 55},    {"EVENTLOG", 56},      {"TID", 57},
      {"DFS", 58},            {"API_DETAIL", 59},    {"WIN2K", 60},         {"LOGREPLACEONREBOOT", 61},
      {"IMAGE", 62},          {"APPL", 63},          {"PVR", 64},           {"PFM", 65},
      {"DELTA", 66},          {"DELTASTAT", 67},     {"ENCRYPT", 68},       {"ENCRYPTDETAIL", 69},
      {"FDB", 80},            {"ACL", 70},           {"PSTAPE", 71},        {"RECOV", 72},
      {"IMAGE_DETAIL_1", 75}, {"IMAGE_DETAIL_2", 76}, {"IMAGE_DETAIL_3", 77}, {"IMAGE_DETAIL_ALL", 78},
      {"SDB", 79},            {"CLUSDB", 73},        {"COMPDB", 74},        {"TIMESTAMP", 40},
      {"PREFIX", 34},
  };
  // Uses up the first call, which would otherwise add PREFIX (34) and TIMESTAMP (40) to the result
  // of the first case.
  traceSetFlags("-PREFIX -TIMESTAMP");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each name from zero so that the set comparison shows this name's effect alone.
    std::memset(traceFlags, 0, sizeof traceFlags);
    ASSERT_EQ(traceSetFlags(c.name), 0);
    EXPECT_EQ(onFlags(), std::set<int>{c.index});
    std::string off = std::string("-") + c.name;
    ASSERT_EQ(traceSetFlags(off.c_str()), 0);
    EXPECT_TRUE(onFlags().empty());
  }
}

TEST_F(TraceTest, AggregatesExpandOnTheFirstCall) {
  struct Case {
    const char* text;
    std::set<int> expect;
  };
  // The first call puts PREFIX and TIMESTAMP on before it reads the words. "-ALL" and "ALL
  // -SERVICE" leave both on, while DEVELOP and MOBILE turn TIMESTAMP off again. Words act from
  // left to right: in "INSTR ALL" the later ALL clears the INSTR flags just set. Case does not
  // matter, and tabs separate words like blanks.
  const Case cases[] = {
      {"SERVICE", allFlagsBut({TR_NLS, TR_COMMDETAIL, TR_COMMFULL, TR_DIRDETAIL, TR_MEMORY, TR_MEMDETAIL,
                               TR_ENCRYPTDETAIL, TR_INSTR, TR_INSTR_CLIENT, TR_INSTR_VERBOSE,
                               TR_INSTR_CLIENT_DETAIL})},
      {"DEVELOP", allFlagsBut({TR_NLS, TR_COMMDETAIL, TR_COMMFULL, TR_DIRDETAIL, TR_MEMORY, TR_MEMDETAIL,
                               TR_ENCRYPTDETAIL, TR_INSTR, TR_INSTR_CLIENT, TR_INSTR_VERBOSE,
                               TR_INSTR_CLIENT_DETAIL, TR_TIMESTAMP})},
      {"ALL -MEMORY", allFlagsBut({TR_MEMORY, TR_INSTR, TR_INSTR_CLIENT, TR_INSTR_VERBOSE,
                                   TR_INSTR_CLIENT_DETAIL})},
      {"INSTR ALL", allFlagsBut({TR_INSTR, TR_INSTR_CLIENT, TR_INSTR_VERBOSE, TR_INSTR_CLIENT_DETAIL})},
      // A negated aggregate turns its whole expansion off, its "-" words included.
      {"ALL -MOBILE", allFlagsBut({TR_DELTA, TR_ENCRYPT, TR_TIMESTAMP, TR_INSTR, TR_INSTR_CLIENT,
                                   TR_INSTR_VERBOSE, TR_INSTR_CLIENT_DETAIL})},
      {"ALL -SERVICE", {TR_PREFIX, TR_TIMESTAMP}},
      {"-ALL", {TR_PREFIX, TR_TIMESTAMP}},
      {"allcomm", {TR_COMM, TR_RT55COMM, TR_GROSNIK, TR_RT55ERROR, TR_PREFIX, TR_TIMESTAMP}},
      {"ALLPROC", {TR_INCR, TR_TXN, TR_POLICY, TR_PFM, TR_DIROPS, TR_FILEOPS, TR_FIOATTRIBS, TR_SESSION,
                   TR_VERBINFO, TR_SESSVERB, TR_VERBADMIN, TR_PREFIX, TR_TIMESTAMP}},
      {"NETWARE SUBFILE", {TR_SMSDEBUG, TR_DELTA, TR_DELTASTAT, TR_TXN, TR_PREFIX, TR_TIMESTAMP}},
      {"OPTIONS PERFORM", {TR_CONFIG, TR_STATS, TR_INSTR_CLIENT_DETAIL, TR_PREFIX, TR_TIMESTAMP}},
      {"MOBILE", {TR_DELTA, TR_ENCRYPT, TR_PREFIX}},
      {"  GENERAL\tENTER ", {TR_GENERAL, TR_ENTER, TR_PREFIX, TR_TIMESTAMP}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The restart makes the next traceSetFlags a first call again. Without it the flags of the
    // previous case would carry over, and PREFIX and TIMESTAMP would not be switched on.
    traceTerm();
    ASSERT_EQ(traceInit(), 0);
    ASSERT_EQ(traceSetFlags(c.text), 0);
    EXPECT_EQ(onFlags(), c.expect);
  }
}

TEST_F(TraceTest, OnlyTheFirstCallSwitchesPrefixAndTimestampOn) {
  ASSERT_EQ(traceSetFlags("-PREFIX -TIMESTAMP GENERAL"), 0);
  ASSERT_EQ(traceSetFlags("ENTER"), 0);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(onFlags(), (std::set<int>{TR_GENERAL, TR_ENTER}));
}

TEST_F(TraceTest, UnknownWordIsReportedAndEarlierWordsStay) {
  // GENERAL is applied before the bad word is met and is not rolled back. The message shows BOGUS
  // because words are put in upper case before they are looked up.
  EXPECT_EQ(traceSetFlags("GENERAL bogus"), -1);
  EXPECT_TRUE(traceFlags[TR_GENERAL]);
  ASSERT_EQ(gPrinted.size(), 1u);
  EXPECT_EQ(gPrinted[0].num, 1823u);
  EXPECT_EQ(gPrinted[0].text, "bad flag 'BOGUS'\n");
  EXPECT_EQ(traceIsEnabled(), 1);
}

TEST_F(TraceTest, CommunicationClassFlag) {
  // Each of these eight flags alone must turn the combined flag on, and clearing it must turn it
  // off again. PREFIX and TIMESTAMP, put on by the first call, must not count.
  const char* comm[] = {"COMM", "COMMDETAIL", "COMMFULL", "RT55COMM", "GROSNIK", "RT55ERROR", "DELTA", "DELTASTAT"};
  for (const char* c : comm) {
    SCOPED_TRACE(c);
    ASSERT_EQ(traceSetFlags(c), 0);
    EXPECT_EQ(traceCommFlagsOn(), 1);
    std::string off = std::string("-") + c;
    ASSERT_EQ(traceSetFlags(off.c_str()), 0);
    EXPECT_EQ(traceCommFlagsOn(), 0);
  }
  // SERVICE leaves COMMDETAIL and COMMFULL off. ALLCOMM then clears COMM, RT55COMM, GROSNIK and
  // RT55ERROR, and SUBFILE clears DELTA and DELTASTAT, so none of the eight remains and the
  // combined flag must drop.
  ASSERT_EQ(traceSetFlags("SERVICE -ALLCOMM -SUBFILE"), 0);
  EXPECT_EQ(traceCommFlagsOn(), 0);
}

// ---- test flags ----

TEST_F(TraceTest, TestFlagWithValue) {
  testFlags[TF_NODATA] = {1, 5};  // left from before: the first call clears it
  ASSERT_EQ(traceSetTestFlags("RETURNRC:12"), 0);
  // Checks the whole array, so a value written to a wrong slot is noticed, as is the stale
  // TF_NODATA entry.
  for (int i = 0; i < TF_FLAG_COUNT; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testFlags[i].on, i == TF_RETURNRC ? 1 : 0);
    EXPECT_EQ(testFlags[i].value, i == TF_RETURNRC ? 12 : 0);
  }
  // Later calls add to the set.
  ASSERT_EQ(traceSetTestFlags("nodata forcelanfreedest:-7"), 0);
  // The second call was in lower case. A word without a colon switches its flag on with value 0,
  // and a negative value is kept as it is.
  EXPECT_TRUE(TEST_FLAG_ON(TF_RETURNRC));
  EXPECT_EQ(TEST_FLAG_VALUE(TF_RETURNRC), 12);
  EXPECT_TRUE(TEST_FLAG_ON(TF_NODATA));
  EXPECT_EQ(TEST_FLAG_VALUE(TF_NODATA), 0);
  EXPECT_EQ(TEST_FLAG_VALUE(TF_FORCELANFREEDEST), -7);
}

TEST_F(TraceTest, TestFlagAllWithValue) {
  ASSERT_EQ(traceSetTestFlags("ALL:3"), 0);
  // ALL starts at slot 1; slot 0, TF_NONE, stays off.
  EXPECT_FALSE(testFlags[TF_NONE].on);
  for (int i = 1; i < TF_FLAG_COUNT; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testFlags[i].on, 1);
    EXPECT_EQ(testFlags[i].value, 3);
  }
}

TEST_F(TraceTest, TestFlagNamesMapToTheirSlots) {
  struct Case {
    const char* name;
    int index;
  };
  const Case cases[] = {
      {"NOREADBUFF", 15},      {"WEBEVENTLOG", 20},  {"CONFIRMOBJTIME", 13}, {"CONFIRMTXNTIME", 14},
      {"IGNORESOCKETS", 37},   {"SAVEDELTAFILE", 59}, {"NOKEXTVERCHK", 58},  {"EFSCACHESIZE", 68},
      {"SENDVERBSIZE", 35},    {"CADTCPPORT", 32},   {"DIAGENTTCPPORT", 38}, {"FORCELANFREEDEST", 69},
  };
  // Flags add up from case to case, so only the slot of the current name is checked. The value 9
  // shows that the switch and the number land in the same slot.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string word = std::string(c.name) + ":9";
    ASSERT_EQ(traceSetTestFlags(word.c_str()), 0);
    EXPECT_EQ(testFlags[c.index].on, 1);
    EXPECT_EQ(testFlags[c.index].value, 9);
  }
}

TEST_F(TraceTest, UnknownTestFlagWritesToStandardError) {
  testing::internal::CaptureStderr();
  int rc = traceSetTestFlags("NODATA WHATEVER:2");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -1);
  // Unlike a bad trace flag, which is reported through message 1823, this goes straight to
  // standard error. The name is shown without its ":2".
  EXPECT_EQ(err, "Trace flag: 'WHATEVER' not a valid trace flag\n");
  EXPECT_TRUE(TEST_FLAG_ON(TF_NODATA));
}

// ---- wrap-mode file ----

TEST_F(TraceTest, NewWrapFileHeaderAndFirstLine) {
  // The size has to be known before the open for the open to create a wrap-mode file.
  ASSERT_EQ(traceSetMaxSize(20000), 0);
  ASSERT_EQ(traceOpenFile(name_.c_str()), 0);
  // Position 36 means that no line has been written yet; the file is the 35-byte header and
  // nothing else.
  EXPECT_EQ(file(), bytes("ORVA trace  36          20000     \n", 35));
  // Wrap mode switched the date and source prefixes on.
  EXPECT_TRUE(traceFlags[TR_PREFIX]);
  EXPECT_TRUE(traceFlags[TR_TIMESTAMP]);
  traceSetFlags("-PREFIX -TIMESTAMP");
  // The result counts the three characters of the text and not the line feed that wrap mode adds.
  // The position does count it: 36 + 3 + 1 = 40.
  EXPECT_EQ(traceRawPrintf("abc"), 3);
  // Byte 35 is never written (a hole in a new file); the position names the
  // byte after the line's line feed.
  std::string want = bytes("ORVA trace  40          20000     \n", 35) + std::string(1, '\0') +
                     "abc" + "\nend of data\n\n";
  EXPECT_EQ(file(), want);
}

TEST_F(TraceTest, WrapFillsTheTailWithBlanksAndContinuesAt36) {
  ASSERT_EQ(traceSetMaxSize(130), 0);
  plainFile("-PREFIX -TIMESTAMP");
  const std::string l1(30, 'a');
  // All 30 characters differ, so the piece of this line that survives the wrap can be recognised
  // exactly.
  const std::string l2 = "B0123456789ABCDEFGHIJKLMNOPQRS";
  const std::string l3(30, 'c');
  ASSERT_EQ(l2.size(), 30u);
  traceRawPrintf("%s", l1.c_str());
  traceRawPrintf("%s", l2.c_str());
  // 36 + 31 = 67, 67 + 31 = 98: room is left for the marker after the line.
  std::string before = header(98, 130) + std::string(1, '\0') + l1 + "\n" + l2 + "\nend of data\n\n";
  ASSERT_EQ(file(), before);
  // 98 + 30 + 18 > 130: the tail from 98 becomes blanks and the line goes to 36.
  traceRawPrintf("%s", l3.c_str());
  // The third line fills 36 to 65 and its line feed is at 66. The marker's other 13 bytes cover 67
  // to 79, the first 13 characters of the old second line. Its remaining 17 stay at 80 to 96 with
  // the line feed at 97, and 32 blanks fill 98 to 129.
  std::string want = header(67, 130) + std::string(1, '\0') + l3 + "\nend of data\n\n" + l2.substr(13) +
                     "\n" + std::string(32, ' ');
  ASSERT_EQ(want.size(), 130u);
  EXPECT_EQ(file(), want);
  // The next line overwrites the marker.
  traceRawPrintf("%s", l1.c_str());
  // Position 67 + 30 + 18 = 115 fits in 130, so there is no wrap. The marker now covers 98 to 110,
  // which leaves 130 - 111 = 19 of the blanks.
  std::string next = header(98, 130) + std::string(1, '\0') + l3 + "\n" + l1 + "\nend of data\n\n" +
                     std::string(19, ' ');
  EXPECT_EQ(file(), next);
}

TEST_F(TraceTest, WrapHappensOnlyPastTheSizeLessEighteen) {
  const std::string first(20, 'f');
  struct Case {
    size_t len;
    bool wraps;
  };
  // After the first line the position is 57: 57 + 55 + 18 == 130 still fits.
  for (Case c : {Case{55, false}, Case{56, true}}) {
    SCOPED_TRACE(c.len);
    // Each case needs a new file and a restarted trace. An old file would be resumed at its stored
    // position, and a second traceSetMaxSize on the same state is ignored.
    traceClose();
    std::remove(path_.c_str());
    traceTerm();
    ASSERT_EQ(traceInit(), 0);
    ASSERT_EQ(traceSetMaxSize(130), 0);
    plainFile("-PREFIX -TIMESTAMP");
    traceRawPrintf("%s", first.c_str());
    std::string second(c.len, 's');
    traceRawPrintf("%s", second.c_str());
    // With 55 characters the new position is 57 + 55 + 1 = 113. With 56 the sum 57 + 56 + 18 = 131
    // exceeds 130, so the line goes to 36 and the position becomes 93. The line and marker end at
    // 106, and 24 blanks remain.
    std::string want;
    if (!c.wraps)
      want = header(57 + c.len + 1, 130) + std::string(1, '\0') + first + "\n" + second + "\nend of data\n\n";
    else
      want = header(36 + c.len + 1, 130) + std::string(1, '\0') + second + "\nend of data\n\n" +
             std::string(130 - 36 - c.len - 14, ' ');
    EXPECT_EQ(file(), want);
  }
}

TEST_F(TraceTest, WrapLineLongerThanTheFileIsCut) {
  ASSERT_EQ(traceSetMaxSize(130), 0);
  plainFile("-PREFIX -TIMESTAMP");
  // Wrapping cannot help a line longer than the whole data area, so the text is cut. Its 76
  // characters end at 111 and the line feed is at 112, hence position 113 in the header.
  std::string big(500, 'x');
  traceRawPrintf("%s", big.c_str());
  // 130 - 36 - 18 = 76 bytes fit.
  EXPECT_EQ(file(), header(113, 130) + std::string(1, '\0') + std::string(76, 'x') + "\nend of data\n\n");
}

TEST_F(TraceTest, ReopenRules) {
  struct Case {
    const char* what;
    std::string before;
    // The limit passed to traceSetMaxSize for the reopen; the size from the earlier run stands in
    // the header of the before text.
    long newSize;
    std::string after;  // right after the open
    long nextAt;        // where the next line goes
  };
  std::string tail(100, 'z');
  std::string text50(50, 't');
  std::string text2000(2000, 'u');
  // 35 + 20465 = 20500 bytes, 500 more than the limit of 20000.
  std::string longFile = header(60, 20000) + std::string(20500 - 35, 'y');
  // Starting over leaves just a new header. This happens when the new size is below the stored
  // one, the stored one is below 10240, or the file is longer than the new size. Otherwise a file
  // with a header keeps its data and position and takes the new size. A stored position below 36
  // stays in the header but is not used: the next line goes to 36.
  const Case cases[] = {
      {"new size below stored", header(60, 5000) + tail, 1000, header(36, 1000), 36},
      {"stored below 10240", header(60, 5000) + tail, 20000, header(36, 20000), 36},
      {"file longer than new size", longFile, 20000, header(36, 20000), 36},
      {"resume at stored position", header(60, 20000) + tail, 30000,
       bytes("ORVA trace  60          30000     \n", 35) + tail, 60},
      {"stored position below 36", header(10, 20000) + tail, 20000, header(10, 20000) + tail, 36},
      {"no header, short: header over the first bytes", text50, 20000,
       header(36, 20000) + text50.substr(35), 36},
      {"no header, longer than the size", text2000, 1000, header(36, 1000), 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    traceClose();
    traceTerm();
    ASSERT_EQ(traceInit(), 0);
    writeFile(path_, c.before);
    ASSERT_EQ(traceSetMaxSize(c.newSize), 0);
    ASSERT_EQ(traceOpenFile(name_.c_str()), 0);
    // Compared before the first line is traced, because that line rewrites the header's position
    // and hides what the open did.
    ASSERT_EQ(file(), c.after);
    traceSetFlags("-PREFIX -TIMESTAMP");
    traceRawPrintf("L");
    std::string got = file();
    // Guards the substr below, which throws when its start lies past the end. The 15 bytes are the
    // L, the line feed and the 13-byte marker.
    ASSERT_GE(got.size(), (size_t)c.nextAt + 15);
    EXPECT_EQ(got.substr(c.nextAt, 15), "L\nend of data\n\n");
    char pos[13];
    // The letter and its line feed move the position by 2, so a resume at 60 stores 62. The buffer
    // holds the 12-character field and the terminator.
    snprintf(pos, sizeof pos, "%-12ld", c.nextAt + 2);
    EXPECT_EQ(got.substr(12, 12), pos);
  }
}

TEST_F(TraceTest, ReopenResumesAfterTheCloseMarker) {
  ASSERT_EQ(traceSetMaxSize(20000), 0);
  plainFile("-PREFIX -TIMESTAMP");
  traceRawPrintf("first");
  traceClose();
  // The close marker replaces the ordinary one at position 42 (36 + 5 + 1) and leaves the stored
  // position there, so a reopen writes over it.
  std::string closed = header(42, 20000) + std::string(1, '\0') + "first\n" + "end of data - close\n\n";
  ASSERT_EQ(file(), closed);
  traceTerm();
  ASSERT_EQ(traceInit(), 0);
  ASSERT_EQ(traceSetMaxSize(20000), 0);
  plainFile("-PREFIX -TIMESTAMP");
  traceRawPrintf("second");
  // The close marker took 21 bytes, 42 to 62. The new line takes 42 to 48 and the new marker 49 to
  // 61, so the last line feed of the old marker is left at 62.
  std::string want = header(49, 20000) + std::string(1, '\0') + "first\n" + "second" + "\nend of data\n\n" + "\n";
  EXPECT_EQ(file(), want);
}

TEST_F(TraceTest, MaxSizeIsHonouredOnceAndReopensTheFile) {
  // A name with a blank: the reopen must use the remembered name whole.
  std::string spaced = "C:\\a b.out", file = dir_ + "/a b.out";
  // Quotes let the name contain a blank. The text after the closing quote is ignored.
  std::string quoted = "'" + spaced + "' ignored";
  ASSERT_EQ(traceOpenFile(quoted.c_str()), 0);
  EXPECT_STREQ(traceGetFile(), spaced.c_str());
  traceSetFlags("-PREFIX -TIMESTAMP");
  traceRawPrintf("plain\n");
  ASSERT_EQ(orva::test::readFile(file), "plain\n");
  // Setting a size while a file is open closes it and opens it again in wrap mode, this time from
  // the stored name and not from the quoted text.
  ASSERT_EQ(traceSetMaxSize(20000), 0);
  // The file had no header and is shorter than the size: header over its start.
  std::string got = orva::test::readFile(file);
  EXPECT_EQ(got, header(36, 20000));
  // The second size is ignored, yet the call still answers 0. The header keeping 20000 is what
  // shows that nothing changed.
  EXPECT_EQ(traceSetMaxSize(50000), 0);
  EXPECT_EQ(orva::test::readFile(file), header(36, 20000));
  EXPECT_EQ(traceSetMaxSize(-1), 0);
}

TEST_F(TraceTest, FileNameIsTheFirstToken) {
  struct Case {
    std::string text;
    std::string name;
    std::string file;  // Linux path
  };
  // Blanks and tabs before the name are skipped. An unquoted name ends at a blank, a tab or a
  // double quote, so the text after C:\ab is dropped. A quoted name runs to the same kind of quote
  // that opened it.
  const Case cases[] = {
      {"  C:\\plain.out  rest", "C:\\plain.out", dir_ + "/plain.out"},
      {"\"C:\\sp ace.out\" rest", "C:\\sp ace.out", dir_ + "/sp ace.out"},
      {"'C:\\single q.out' rest", "C:\\single q.out", dir_ + "/single q.out"},
      {"C:\\ab\"c.out", "C:\\ab", dir_ + "/ab"},
      {"\tC:\\tab.out\tx", "C:\\tab.out", dir_ + "/tab.out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(traceOpenFile(c.text.c_str()), 0);
    EXPECT_EQ(traceGetFile(), c.name);
    traceSetFlags("-PREFIX -TIMESTAMP");
    traceRawPrintf("x\n");
    traceClose();
    EXPECT_EQ(orva::test::readFile(c.file), "x\n");
  }
  // A double quote inside single quotes stays in the name (which Windows
  // then refuses).
  gPrinted.clear();
  // An open that fails still answers 0, so the caller learns of it only through message 1826.
  EXPECT_EQ(traceOpenFile("'C:\\it\"s.out'"), 0);
  ASSERT_TRUE(printed(1826));
  EXPECT_EQ(gPrinted.back().text, "cannot open C:\\it\"s.out\n");
}

// TRACEFILE names a Windows file: by drive letter, by UNC name or relative
// to the current directory, plain or in wrap mode; never a file of that
// text in the Linux working directory.
TEST_F(TraceTest, TraceFileByWindowsName) {
  std::filesystem::create_directories(dir_ + "/logs");
  std::filesystem::create_directories(host_ + "/share");
  // The name used below differs from this one in upper and lower case, so the lookup of server and
  // share must ignore case.
  ASSERT_TRUE(hostMapShare("LOGSRV", "traces", host_ + "/share"));
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\logs"));
  std::string wd = orva::test::makeTempDir("orva-wd");
  ASSERT_EQ(chdir(wd.c_str()), 0);  // SetCurrentDirectory moved it
  // An open that only turned backslashes into slashes would look for C:/x.trc under the working
  // directory. This folder would let such a file be created, so the check at the end can find it.
  std::filesystem::create_directories(wd + "/C:");
  struct Case {
    std::string name, file;
  } cases[] = {
      {"C:\\x.trc", dir_ + "/x.trc"},
      {"\\\\logsrv\\TRACES\\x.trc", host_ + "/share/x.trc"},
      {"x.trc", dir_ + "/logs/x.trc"},
      {"..\\y.trc", dir_ + "/y.trc"},
  };
  for (long wrap : {0L, 20000L}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (wrap ? " wrapped" : ""));
      // The wrap pass uses the same paths as the plain pass, and an old file would be reopened and
      // not created.
      std::filesystem::remove(c.file);
      // The restart also ends wrap mode and lets the next size be accepted, since one state
      // honours a size only once.
      traceTerm();
      ASSERT_EQ(traceInit(), 0);
      if (wrap) {
        ASSERT_EQ(traceSetMaxSize(wrap), 0);
      }
      ASSERT_EQ(traceOpenFile(c.name.c_str()), 0);
      EXPECT_EQ(traceGetFile(), c.name);
      traceSetFlags("-PREFIX -TIMESTAMP");
      traceRawPrintf("x\n");
      traceClose();
      std::string got = orva::test::readFile(c.file);
      if (wrap) {
        EXPECT_EQ(got.substr(0, 12), "ORVA trace  ") << got;
        // The zero byte is the gap at 35, so finding it directly before the text shows that the
        // line starts at 36.
        EXPECT_NE(got.find(std::string(1, '\0') + "x\n"), std::string::npos) << got;
      } else
        EXPECT_EQ(got, "x\n");
    }
  }
  // Looks for the three wrong results: a file in the C: folder, a file whose name contains the
  // backslash, and a relative name resolved against the Linux working directory.
  EXPECT_TRUE(std::filesystem::is_empty(wd + "/C:"));
  EXPECT_FALSE(std::filesystem::exists(wd + "/C:\\x.trc"));
  EXPECT_FALSE(std::filesystem::exists(wd + "/x.trc"));
  orva::test::removeTree(wd);
}

TEST_F(TraceTest, InitFailsWithoutItsMutex) {
  // A second traceInit on a live state just answers 0, so the state is dropped first to make the
  // call create its mutex.
  traceTerm();
  hostFaultSet("CreateMutex", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_NE(traceInit(), 0);
  hostFaultClear();
  EXPECT_EQ(traceOpenFile(name_.c_str()), -1);  // no state was kept
  // A failed start must not block a later one.
  EXPECT_EQ(traceInit(), 0);
}

TEST_F(TraceTest, ConcurrentWritersKeepTheWrapFileWhole) {
  // 800 lines of 33 characters and a line feed take 27200 bytes, so the file does not wrap and
  // every line can be counted.
  ASSERT_EQ(traceSetMaxSize(200000), 0);
  plainFile("-PREFIX -TIMESTAMP");
  const int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; i++) traceRawPrintf("T%d-%03d-abcdefghijklmnopqrstuvwxyz", t, i);
    });
  for (auto& th : threads) th.join();
  std::string got = file();
  // stoul stops at the blanks that pad the 12-byte position field.
  unsigned long pos = std::stoul(got.substr(12, 12));
  ASSERT_LE(pos + 13, got.size());
  EXPECT_EQ(got.substr(pos, 13), "end of data\n\n");
  std::regex line("T[0-3]-[0-9]{3}-abcdefghijklmnopqrstuvwxyz");
  int count = 0;
  size_t at = 36;
  // Walks from the first data byte to the stored position. A torn or mixed line fails the pattern,
  // and a lost or overwritten one makes the final count wrong.
  while (at < pos) {
    size_t nl = got.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(std::regex_match(got.substr(at, nl - at), line)) << got.substr(at, nl - at);
    count++;
    at = nl + 1;
  }
  // The last line has to end exactly where the header says that the next one begins.
  EXPECT_EQ(at, pos);
  EXPECT_EQ(count, kThreads * kLines);
}

// ---- prefixes ----

TEST_F(TraceTest, SourcePrefixLayout) {
  plainFile("PREFIX -TIMESTAMP");
  // The name is padded to 20 columns and the line number to 4. Both are minimum widths: the longer
  // name and the number 12345 below are printed whole and push the text to the right.
  EXPECT_GT(tracePrintf("mod.cpp", 42, "hello %d\n", 7), 0);
  tracePrintf("a_rather_long_source_name.cpp", 12345, "x\n");
  EXPECT_EQ(file(), "mod.cpp             (  42): hello 7\n"
                    "a_rather_long_source_name.cpp(12345): x\n");
  traceSetFlags("-PREFIX");
  tracePrintf("mod.cpp", 42, "bare\n");
  EXPECT_EQ(file().substr(file().size() - 5), "bare\n");
}

TEST_F(TraceTest, TimestampLayoutFollowsTheStringTable) {
  plainFile("TIMESTAMP PREFIX");
  tracePrintf("m.cpp", 7, "one\n");
  // Changes the live table, so the formats must be read anew for each line and not kept from the
  // open. TearDown puts the old ones back.
  nlsStrTable* t = nlGetStrTable();
  snprintf(t->dateFormat, sizeof t->dateFormat, "%s", "%Y-%m-%d");
  snprintf(t->timeFormat, sizeof t->timeFormat, "%s", "%H.%M.%S zz");
  tracePrintf("m.cpp", 8, "two\n");
  // Adds the process number between the date and the colon. A raw line has no source file and
  // line, although PREFIX is still on.
  traceSetFlags("PID");
  traceRawPrintf("three\n");
  std::string got = file();
  std::regex want(
      "[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4} : m\\.cpp               \\(   7\\): one\n"
      // The time text is cut at its first blank.
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} : m\\.cpp               \\(   8\\): two\n"
      "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} " +
      std::to_string(GetCurrentProcessId()) + " : three\n");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

const char* gOtherName = nullptr;
DWORD gOtherTid = 0;
// Tells the writers apart by thread number. gOtherTid is 0 until the worker stores its own, so
// before that the caller is reported as main with index 0.
int fakeThreadInfo(char* name, int size, int* index) {
  if (GetCurrentThreadId() == gOtherTid) {
    snprintf(name, size, "%s", gOtherName);
    *index = 5;
    return 0;
  }
  snprintf(name, size, "%s", "main");
  *index = 0;
  return 0;
}

TEST_F(TraceTest, ThreadBannerOnChangeOfWriter) {
  traceSetThreadInfo(fakeThreadInfo);
  traceSetClientType(7);
  plainFile("TID -PREFIX -TIMESTAMP");
  DWORD mine = GetCurrentThreadId();
  gOtherName = "worker";
  traceRawPrintf("one\n");
  traceRawPrintf("two\n");
  // The worker stores its number before it traces, as the hook compares against it. The main
  // thread reads it only after join, so the two do not touch it at the same time.
  std::thread th([] {
    gOtherTid = GetCurrentThreadId();
    traceRawPrintf("three\n");
  });
  th.join();
  traceRawPrintf("four\n");
  // The name is right-aligned in 32 columns. The client type is a 7-character field directly
  // followed by the thread index.
  auto banner = [](const char* name, int index, const char* type) {
    char b[128];
    snprintf(b, sizeof b, "\n%32s thread %s%d================>\n", name, type, index);
    return std::string(b);
  };
  std::string m = "[" + std::to_string(mine) + "] : ";
  std::string o = "[" + std::to_string(gOtherTid) + "] : ";
  // A banner comes before the first line and whenever the writer differs from the previous one.
  // "two" has none, and main gets a new one after the worker's line.
  std::string want = banner("main", 0, "CAD    ") + m + "one\n" + m + "two\n" + banner("worker", 5, "CAD    ") +
                     o + "three\n" + banner("main", 0, "CAD    ") + m + "four\n";
  EXPECT_EQ(file(), want);
}

TEST_F(TraceTest, ThreadBannerDefaultsWithoutThreadManager) {
  traceSetClientType(8);
  plainFile("TID -PREFIX -TIMESTAMP");
  traceRawPrintf("x\n");
  traceSetClientType(2);
  std::thread th([] { traceRawPrintf("y\n"); });
  th.join();
  // Without a hook the name is "New", which 29 blanks bring to 32 columns, and the index is 0.
  // Type 8 prints "Agent  "; type 2 prints 7 blanks, so 8 blanks stand before the 0.
  std::regex want(
      "\n {29}New thread Agent  0================>\n\\[[0-9]+\\] : x\n"
      "\n {29}New thread        0================>\n\\[[0-9]+\\] : y\n");
  EXPECT_TRUE(std::regex_match(file(), want)) << file();
}

TEST_F(TraceTest, InstrTimingLineComesFirst) {
  plainFile("INSTR PREFIX -TIMESTAMP");
  tracePrintf("m.cpp", 1, "a\n");
  tracePrintf("m.cpp", 2, "b\n");
  // The first sample has nothing to be measured against, so both of its numbers are zero. For the
  // later line only the shape can be checked.
  std::regex want(
      "Time: +0\\.000 sec  Diff: +0\\.0 msec,\nm\\.cpp +\\(   1\\): a\n"
      "Time: +[0-9]+\\.[0-9]{3} sec  Diff: +[0-9]+\\.[0-9] msec,\nm\\.cpp +\\(   2\\): b\n");
  EXPECT_TRUE(std::regex_match(file(), want)) << file();
  // Once the catalogue has 20279, the timing line uses its text. The lines above came from the
  // built-in text, because testFormat answers 0 for an unknown number.
  gFormats[20279] = "T %.3f %.1f\n";
  gFormats[500] = "msg %s\n";
  traceMsg("m.cpp", 3, 500, "c");
  EXPECT_TRUE(std::regex_search(file(), std::regex("T [0-9]+\\.[0-9]{3} [0-9]+\\.[0-9]\nm\\.cpp +\\(   3\\): msg c\n$")))
      << file();
}

// ---- destinations ----

TEST_F(TraceTest, NothingIsWrittenUntilOutputIsEnabled) {
  testing::internal::CaptureStderr();
  // Without an open there is no fallback to standard error; the line is dropped. The empty capture
  // shows this.
  traceRawPrintf("early\n");  // no destination yet
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  plainFile("-PREFIX -TIMESTAMP");
  traceDisable();
  EXPECT_EQ(traceRawPrintf("off\n"), 0);
  traceEnable();
  traceRawPrintf("on\n");
  EXPECT_EQ(file(), "on\n");
}

TEST_F(TraceTest, MessagesTracedWhenOpening) {
  gFormats[11286] = "to stderr\n";
  gFormats[11287] = "to stdout\n";
  gFormats[11288] = "file %s\n";
  gFormats[11339] = "wrap %u KB\n";
  gFormats[11289] = "at %s %s\n";
  gFormats[21335] = "opened %s\n";
  traceSetFlags("-PREFIX -TIMESTAMP");
  testing::internal::CaptureStdout();
  ASSERT_EQ(traceOpenFile("stdout"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\nopened stdout\n");
  testing::internal::CaptureStderr();
  // An empty name selects standard error, which is why the last message ends in "opened " and no
  // name.
  ASSERT_EQ(traceOpenFile(""), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\nopened \n");
  // 20480 / 1024 gives the 20 KB in the expected text. Wrap mode also switches the prefixes,
  // turned off above, on again, so the lines in the file carry date and source.
  ASSERT_EQ(traceSetMaxSize(20480), 0);
  ASSERT_EQ(traceOpenFile(name_.c_str()), 0);
  // The comparison below starts at 36, behind the header and the gap byte. The blank line after
  // each message comes from the line feed that wrap mode adds to the one in the format.
  std::string got = file();
  ASSERT_GT(got.size(), 36u);
  std::regex want(
      "[0-9/]{10} [0-9:]{8}\\.[0-9]{4} : trace\\.cpp +\\( *[0-9]+\\): file " + literal(name_) + "\n\n"
      "[0-9/]{10} [0-9:]{8}\\.[0-9]{4} : trace\\.cpp +\\( *[0-9]+\\): wrap 20 KB\n\n"
      "[0-9/]{10} [0-9:]{8}\\.[0-9]{4} : trace\\.cpp +\\( *[0-9]+\\): at [0-9/]{10} [0-9:]{8}\n\n"
      "[0-9/]{10} [0-9:]{8}\\.[0-9]{4} : trace\\.cpp +\\( *[0-9]+\\): opened " + literal(name_) + "\n"
      "\nend of data\n\n");
  EXPECT_TRUE(std::regex_match(got.substr(36), want)) << got.substr(36);
}

struct SinkLog {
  // The answer to phase 0, the open: 0 takes the trace, and -1 refuses it.
  int accept = 0;
  std::vector<std::pair<int, std::string>> calls;
};
// Phase 0 is the open, 1 a piece of text and 2 the close. The user pointer given to
// traceSetConsoleSink leads back to the test's log.
int recordSink(int phase, const char* text, void* user) {
  auto* log = static_cast<SinkLog*>(user);
  // The open and close calls carry no text.
  log->calls.emplace_back(phase, text ? text : "(null)");
  return phase == 0 ? log->accept : 0;
}

TEST_F(TraceTest, ConsoleSinkPhases) {
  SinkLog log;
  traceSetConsoleSink(recordSink, &log);
  traceSetFlags("PID -PREFIX -TIMESTAMP");
  testing::internal::CaptureStderr();
  ASSERT_EQ(traceOpenFile("CONSOLE"), 0);
  traceRawPrintf("line\n");
  unsigned char dump[] = {0xAB, 0x01};
  traceDumpBuffer(dump, 2, TRACE_DUMP_HEX);
  traceClose();
  std::string err = testing::internal::GetCapturedStderr();
  std::string pid = std::to_string(GetCurrentProcessId()) + " : ";
  // The prefix and the text of one line arrive as separate calls. The dump reaches the sink as its
  // own call but is not echoed to standard error.
  std::vector<std::pair<int, std::string>> want = {
      {0, "(null)"}, {1, pid}, {1, "line\n"}, {1, "AB01"}, {2, "(null)"}};
  EXPECT_EQ(log.calls, want);
  // Lines also reach the standard error stream while console echo is on.
  EXPECT_EQ(err, pid + "line\n");
}

TEST_F(TraceTest, RefusingConsoleSinkGetsNoLines) {
  SinkLog log;
  log.accept = -1;
  traceSetConsoleSink(recordSink, &log);
  traceSetFlags("-PREFIX -TIMESTAMP");
  // With the echo off and the sink refusing, no destination is left, so the print answers 0. A
  // refused open gets no closing call either, hence a single entry in the log.
  traceNoConsoleEcho();
  testing::internal::CaptureStderr();
  ASSERT_EQ(traceOpenFile("CONSOLE"), 0);
  EXPECT_EQ(traceRawPrintf("line\n"), 0);
  traceClose();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].first, 0);
}

TEST_F(TraceTest, TooLongNameIsRefused) {
  // 1024 characters is the longest name accepted. A name of that length may still fail to open,
  // but that answers 0 and not -1.
  std::string name(1025, 'n');
  EXPECT_EQ(traceOpenFile(name.c_str()), -1);
  EXPECT_TRUE(printed(1824));
  std::string ok(1024, 'n');
  EXPECT_NE(traceOpenFile(ok.c_str()), -1);
}

TEST_F(TraceTest, UnopenableFileResetsAndStillAnswersZero) {
  traceSetFlags("GENERAL SERVICE");
  std::string bad = "C:\\no\\such\\dir\\t.out";
  EXPECT_EQ(traceOpenFile(bad.c_str()), 0);
  ASSERT_EQ(gPrinted.size(), 1u);
  EXPECT_EQ(gPrinted[0].num, 1826u);
  EXPECT_EQ(gPrinted[0].text, "cannot open " + bad + "\n");
  // A failed open resets the trace: the flags from GENERAL and SERVICE go off, the name is
  // emptied, and later lines go to standard error.
  EXPECT_EQ(onFlags(), (std::set<int>{TR_PREFIX, TR_TIMESTAMP}));
  EXPECT_STREQ(traceGetFile(), "");
  testing::internal::CaptureStderr();
  traceSetFlags("-PREFIX -TIMESTAMP");
  traceRawPrintf("to stderr\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
}

TEST_F(TraceTest, UnwritableWrapFileCannotBeOpened) {
  ASSERT_EQ(traceSetMaxSize(20000), 0);
  // X:\full becomes /dev/full, which Linux lets a program open but not write to. Wrap mode writes
  // its header during the open, so the failure is reported as a file that cannot be opened.
  ASSERT_TRUE(hostMapDrive('X', "/dev"));
  EXPECT_EQ(traceOpenFile("X:\\full"), 0);
  EXPECT_TRUE(printed(1826));
  EXPECT_STREQ(traceGetFile(), "");
}

TEST_F(TraceTest, FailedWriteResets) {
  ASSERT_TRUE(hostMapDrive('X', "/dev"));
  // A plain file gets no header, so here the open succeeds and the first line is what fails.
  ASSERT_EQ(traceOpenFile("X:\\full"), 0);
  traceSetFlags("GENERAL -TIMESTAMP");
  EXPECT_EQ(tracePrintf("m.cpp", 1, "lost\n"), 0);
  ASSERT_TRUE(printed(1830));
  EXPECT_EQ(gPrinted.back().text, "write failed X:\\full\n");
  // The reset clears GENERAL but leaves PREFIX and TIMESTAMP as they were. It does not switch
  // TIMESTAMP back on.
  EXPECT_EQ(onFlags(), std::set<int>{TR_PREFIX});
  EXPECT_STREQ(traceGetFile(), "");
}

// Closing a wrap file writes its end marker: a write that fails then is a
// failed close.
TEST_F(TraceTest, FailedCloseIsReported) {
  ASSERT_EQ(traceSetMaxSize(20000), 0);
  ASSERT_EQ(traceOpenFile(name_.c_str()), 0);
  // Set after the open, whose header write must succeed; the first write to fail is then the end
  // marker.
  hostFaultSet("WriteFile", ERROR_DISK_FULL, -1);
  traceClose();
  hostFaultClear("WriteFile");
  ASSERT_TRUE(printed(1825));
  EXPECT_EQ(gPrinted.back().text, "close failed " + name_ + "\n");
}

TEST_F(TraceTest, ResetKeepsPrefixAndTimestamp) {
  traceSetFlags("SERVICE -PREFIX");
  ASSERT_EQ(traceSetMaxSize(20000), 0);
  ASSERT_EQ(traceOpenFile(name_.c_str()), 0);
  traceReset();
  // PREFIX is on although it was turned off above, because opening in wrap mode switched it on
  // again.
  EXPECT_EQ(onFlags(), (std::set<int>{TR_PREFIX, TR_TIMESTAMP}));
  EXPECT_STREQ(traceGetFile(), "");
  testing::internal::CaptureStderr();
  traceSetFlags("-PREFIX -TIMESTAMP");
  traceRawPrintf("plain\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain\n");
}

// ---- error print ----

TEST_F(TraceTest, LogErrorRouting) {
  struct Case {
    const char* flags;
    int flag;
    bool traced;
  };
  // The error log gets the text in each case. The trace gets it only when ERROR or the flag passed
  // in is on. With -1 there is no such flag, so ERROR alone decides. 500 matches no named flag and
  // must simply count as off.
  const Case cases[] = {
      {"-ALL", TR_GENERAL, false},
      {"ERROR", TR_GENERAL, true},
      {"GENERAL", TR_GENERAL, true},
      {"ENTER", TR_GENERAL, false},
      {"ERROR", -1, true},
      {"-ALL", 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    traceClose();
    std::remove(path_.c_str());
    gLogged.clear();
    // Clears what the previous case set. PREFIX stays on so that the source prefix can be checked
    // in both the log and the trace.
    plainFile("-ALL PREFIX -TIMESTAMP");
    traceSetFlags(c.flags);
    int rc = traceLogError("err.cpp", 99, c.flag, "failed %d\n", 5);
    ASSERT_EQ(gLogged.size(), 1u);
    EXPECT_EQ(gLogged[0], "err.cpp             (  99): failed 5\n");
    EXPECT_EQ(rc, (int)gLogged[0].size());
    EXPECT_EQ(file(), c.traced ? gLogged[0] : "");
  }
  // Without PREFIX the text stands alone; an error-log failure comes back negated.
  gLogged.clear();
  traceSetFlags("-PREFIX");
  gLogRc = 621;
  EXPECT_EQ(traceLogError("err.cpp", 1, TR_GENERAL, "bare\n"), -621);
  EXPECT_EQ(gLogged, std::vector<std::string>{"bare\n"});
}

TEST_F(TraceTest, LogErrorMsgRoutesByNumber) {
  gFormats[1500] = "low %s\n";
  gFormats[14000] = "high %s\n";
  FILE* second = tmpfile();
  ASSERT_NE(second, nullptr);
  traceSetSecondaryStream(second);
  // ftell gives the number of bytes written so far. The flush and the rewind are needed before the
  // same stream can be read.
  auto secondText = [second] {
    fflush(second);
    long n = ftell(second);
    std::string s(n, '\0');
    rewind(second);
    EXPECT_EQ(fread(s.data(), 1, n, second), (size_t)n);
    return s;
  };
  plainFile("-PREFIX -TIMESTAMP");
  // Below 10000: never the error log; the secondary stream always.
  EXPECT_EQ(traceLogErrorMsg("e.cpp", 1, TR_GENERAL, 1500, "a"), 6);
  EXPECT_TRUE(gLogged.empty());
  EXPECT_EQ(file(), "");
  EXPECT_EQ(secondText(), "low a\n");
  traceSetFlags("GENERAL");
  traceLogErrorMsg("e.cpp", 1, TR_GENERAL, 1500, "b");
  EXPECT_TRUE(gLogged.empty());
  EXPECT_EQ(file(), "low b\n");
  // 10000 and above: the error log, and the trace under the same condition.
  gLogRc = 0;
  EXPECT_EQ(traceLogErrorMsg("e.cpp", 1, TR_GENERAL, 14000, "c"), 7);
  EXPECT_EQ(gLogged, std::vector<std::string>{"high c\n"});
  EXPECT_EQ(file(), "low b\nhigh c\n");
  traceSetFlags("-GENERAL PREFIX");
  gLogRc = 620;
  EXPECT_EQ(traceLogErrorMsg("e.cpp", 12, TR_GENERAL, 14000, "d"), -620);
  EXPECT_EQ(gLogged.back(), "e.cpp               (  12): high d\n");
  EXPECT_EQ(file(), "low b\nhigh c\n");
  // Numbers from 10000 on do not reach the secondary stream; it still holds only the two low
  // messages.
  EXPECT_EQ(secondText(), "low a\nlow b\n");
  // Detached before fclose, so that the trace does not keep a pointer to a closed stream.
  traceSetSecondaryStream(nullptr);
  fclose(second);
}

// ---- dumps ----

TEST_F(TraceTest, DumpReservationInWrapMode) {
  struct Case {
    int type;
    std::vector<unsigned char> data;
    std::string out;
  };
  std::vector<unsigned char> b33, b64;
  for (int i = 0; i < 33; i++) b33.push_back((unsigned char)i);
  for (int i = 0; i < 64; i++) b64.push_back((unsigned char)(0xF0 ^ i));
  // 33 bytes make 66 digits. A blank follows each full group of 4, 8 in all, and a line feed
  // follows byte 32 because another byte comes after it.
  std::string hex33 = "00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F \n20";
  std::string hex64;
  for (int i = 0; i < 64; i++) {
    char h[3];
    snprintf(h, sizeof h, "%02X", 0xF0 ^ i);
    hex64 += h;
    // No separator follows the last byte. 64 bytes therefore have 15 blanks and 1 line feed, not
    // 16 and 2.
    if (i + 1 < 64 && (i + 1) % 4 == 0) hex64 += ' ';
    if (i + 1 < 64 && (i + 1) % 32 == 0) hex64 += '\n';
  }
  ASSERT_EQ(hex33.size(), 66u + 8 + 1);
  ASSERT_EQ(hex64.size(), 128u + 15 + 1);
  const Case cases[] = {
      {TRACE_DUMP_EBCDIC, {0xC1, 0xC2, 0x81, 0xF0, 0x40}, "ABa0 "},
      {TRACE_DUMP_RAW, {'r', 0x01, 'w'}, "r\x01w"},
      {TRACE_DUMP_HEX, {0x00, 0x7F, 0xFF}, "007FFF"},
      {TRACE_DUMP_HEXGROUP, {1, 2, 3, 4}, "01020304"},
      {TRACE_DUMP_HEXGROUP, {1, 2, 3, 4, 5}, "01020304 05"},
      {TRACE_DUMP_HEXGROUP, b33, hex33},
      {TRACE_DUMP_HEXGROUP, b64, hex64},
      {TRACE_DUMP_TEXT, {'h', 'i', '\t', 'x'}, "hi.x"},
      // Not text: written as hex, and reserved as such.
      {TRACE_DUMP_TEXT, {'h', 0x00, 'i'}, "680069"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    traceClose();
    std::remove(path_.c_str());
    traceTerm();
    ASSERT_EQ(traceInit(), 0);
    ASSERT_EQ(traceSetMaxSize(20000), 0);
    plainFile("-PREFIX -TIMESTAMP");
    traceDumpBuffer(c.data.data(), (int)c.data.size(), c.type);
    // Wrap mode reserves room before it writes, so the length worked out beforehand must equal
    // what is written. "007FFF" has 6 characters and moves the position to 36 + 6 + 1 = 43; a
    // wrong length would show in the header or in the place of the marker.
    std::string want = header(36 + c.out.size() + 1, 20000) + std::string(1, '\0') + c.out + "\nend of data\n\n";
    EXPECT_EQ(file(), want);
  }
}

TEST_F(TraceTest, DumpWithoutWrapWritesDirectly) {
  plainFile("-PREFIX -TIMESTAMP");
  unsigned char d[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};
  traceDumpBuffer(d, 5, TRACE_DUMP_HEXGROUP);
  // Without wrap mode a dump adds no line feed, so the caller has to end the line.
  traceRawPrintf("\n");
  EXPECT_EQ(file(), "DEADBEEF 01\n");
}

// A dump type the writer does not know writes nothing; it is no failed
// write, so the trace file stays open and keeps its lines.
TEST_F(TraceTest, UnknownDumpTypeWritesNothingAndKeepsTheFile) {
  const unsigned char d[] = {1, 2, 3};
  for (long wrap : {0L, 20000L}) {
    SCOPED_TRACE(wrap);
    traceClose();
    std::remove(path_.c_str());
    traceTerm();
    ASSERT_EQ(traceInit(), 0);
    if (wrap) {
      ASSERT_EQ(traceSetMaxSize(wrap), 0);
    }
    plainFile("-PREFIX -TIMESTAMP");
    gPrinted.clear();
    ASSERT_EQ(traceRawPrintf("a\n"), 2);
    const std::string before = file();
    // One type below the known range and two above it. Neither the header's position nor the
    // marker may move in wrap mode.
    for (int type : {-1, 5, 99}) traceDumpBuffer(d, 3, type);
    EXPECT_FALSE(printed(1830));
    EXPECT_EQ(file(), before);
    EXPECT_STREQ(traceGetFile(), name_.c_str());
    EXPECT_EQ(traceRawPrintf("b\n"), 2);
    const std::string after = file();
    // Searching for the second line behind the first works in both modes, whatever header, gap or
    // marker surrounds them.
    const size_t a = after.find("a\n");
    ASSERT_NE(a, std::string::npos);
    EXPECT_NE(after.find("b\n", a + 2), std::string::npos);
  }
}

// A plain TEST: the dump functions work without traceInit or the fixture.
TEST(DumpBytes, LengthsAndLargeOutput) {
  std::vector<unsigned char> big(5000);
  for (size_t i = 0; i < big.size(); i++) big[i] = (unsigned char)i;
  struct Case {
    int type;
    long len;
    long want;
  };
  // Grouped hex takes 2n digits, (n - 1) / 4 blanks and (n - 1) / 32 line feeds in whole-number
  // division. For 33 bytes that is 66 + 8 + 1 = 75, and for 5000 it is 10000 + 1249 + 156.
  const Case cases[] = {{0, 10, 10}, {1, 10, 10}, {2, 10, 20}, {3, 1, 2},    {3, 4, 8},
                        {3, 5, 11},  {3, 32, 71}, {3, 33, 75}, {3, 5000, 10000 + 1249 + 156}};
  for (const Case& c : cases) {
    // Packs type and length into one number: 305000 means type 3 with 5000 bytes.
    SCOPED_TRACE(c.type * 100000 + c.len);
    EXPECT_EQ(traceDumpLength(big.data(), c.len, c.type), c.want);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The computed length, the writer's answer and the bytes in the stream must agree, since wrap
    // mode relies on the first to place the others.
    EXPECT_EQ(traceWriteBytes(f, big.data(), c.len, c.type), c.want);
    EXPECT_EQ(ftell(f), c.want);
    fclose(f);
  }
  EXPECT_EQ(traceDumpLength(big.data(), 3, 9), -1);
  EXPECT_EQ(traceWriteBytes(nullptr, big.data(), 3, 1), -1);
  EXPECT_EQ(traceEbcdicToLocal(0xF9), '9');
  EXPECT_EQ(traceEbcdicToLocal(0x5B), '$');
  EXPECT_EQ(traceEbcdicToLocal(0x25), '\n');
}

// ---- listings ----

TEST_F(TraceTest, ShowAndListFlags) {
  gFormats[11285] = "%s";
  gFormats[11288] = "%s";
  gFormats[11233] = "%s";
  plainFile("GENERAL ENTER");
  gPrinted.clear();
  traceShowFlags();
  std::vector<std::pair<unsigned, std::string>> got;
  for (const Printed& p : gPrinted) got.emplace_back(p.num, p.text);
  // Flags come in the order of the name table and not in that of the call. TIMESTAMP and PREFIX
  // are there because plainFile made the first traceSetFlags call.
  std::vector<std::pair<unsigned, std::string>> want = {
      {11284, ""}, {11285, "GENERAL"}, {11285, "ENTER"}, {11285, "TIMESTAMP"}, {11285, "PREFIX"}, {11288, name_}};
  EXPECT_EQ(got, want);

  struct Case {
    char which;
    unsigned heading;
    size_t names;
  };
  // 'e' lists the flags that are on, 'f' those that are off and 'g' all of them, so 4 + 77 = 81. A
  // new flag name changes the last two numbers.
  for (Case c : {Case{'e', 11231, 4}, Case{'f', 11232, 77}, Case{'g', 11230, 81}}) {
    SCOPED_TRACE(c.which);
    gPrinted.clear();
    EXPECT_EQ(traceListFlags(c.which), 0);
    ASSERT_EQ(gPrinted.size(), c.names + 1);
    EXPECT_EQ(gPrinted[0].num, c.heading);
    for (size_t i = 1; i < gPrinted.size(); i++) EXPECT_EQ(gPrinted[i].num, 11233u);
  }
  gPrinted.clear();
  traceListFlags('g');
  EXPECT_EQ(gPrinted[1].text, "ERROR");
  EXPECT_EQ(gPrinted.back().text, "COMPDB");
  traceSetFlags("-ALL -PREFIX -TIMESTAMP");
  gPrinted.clear();
  traceListFlags('e');
  ASSERT_EQ(gPrinted.size(), 2u);
  // With no flag on, message 11234 stands in for the list after the heading.
  EXPECT_EQ(gPrinted[1].num, 11234u);
}

// ---- instrumentation ----

TEST_F(TraceTest, ClientInstrumentationReport) {
  plainFile("INSTR_CLIENT_DETAIL -PREFIX -TIMESTAMP");
  // State 0 starts the clock and state 5 prints the final report. The states in between each end
  // one section and begin the next.
  for (unsigned s = 0; s <= 5; s++) traceInstrClient(s);
  traceInstrClient(6);
  const std::string num3 = " *[0-9]+\\.[0-9]{3}", num1 = " *[0-9]+\\.[0-9]";
  const std::string dash = "\n-{66}\n";
  // Each row charges the time since the previous state to one section. Client is used twice, from
  // entry to send and from the last receive to exit; the others once. State 6 comes after the
  // report and yields only the error line.
  std::string re =
      "\nTimes \\(sec\\) and difference from previous time \\(msec\\):\n"
      "Sample                   Current   Difference  Updated Section  Updated Time\n" +
      dash + "Entry\n" +
      "Before Network Send: " + num3 + "   " + num1 + "    Client   " + num3 + "\n" +
      "After Network Send: " + num3 + "   " + num1 + "    Network Send   " + num3 + "\n" +
      "Before Network Recv: " + num3 + "   " + num1 + "    Server   " + num3 + "\n" +
      "After Network Recv: " + num3 + "   " + num1 + "    Network Recv   " + num3 + "\n" +
      "Exit: " + num3 + "   " + num1 + "    Client   " + num3 + "\n" + dash +
      "\n\nFinal Instrumentation statistics\n\nElapsed time: " + num3 + " sec\n" +
      "\nSection      Total Time\\(sec\\)  Average Time\\(msec\\)  Frequency used\n" + dash +
      "Client  " + num3 + "      " + num1 + "        +2\n" +
      "Network Send  " + num3 + "      " + num1 + "        +1\n" +
      "Server  " + num3 + "      " + num1 + "        +1\n" +
      "Network Recv  " + num3 + "      " + num1 + "        +1\n" + dash +
      "wrong state: 6 for trace INSTR_CLIENT\n";
  std::string got = file();
  std::string want = re;
  EXPECT_TRUE(std::regex_match(got, std::regex(want))) << got;
}

TEST_F(TraceTest, DetailInstrumentationSections) {
  plainFile("INSTR_CLIENT_DETAIL -PREFIX -TIMESTAMP");
  for (unsigned s = 0; s <= 19; s++) traceInstrClientDetail(s);
  traceInstrClientDetail(20);
  std::string got = file();
  const std::string num3 = " *[0-9]+\\.[0-9]{3}", num1 = " *[0-9]+\\.[0-9]";
  struct Case {
    const char* state;
    const char* section;
  };
  // A "Before" state charges the time since the last state to Transaction, and an "After" state
  // charges it to the step just finished. Nine such pairs give Transaction its count of 9 below,
  // and the exit goes to Client Cleanup.
  const Case states[] = {
      {"Before Process Dirs", "Transaction"}, {"After Process Dirs", "Process Dirs"},
      {"Before Solve Tree", "Transaction"},   {"After Solve Tree", "Solve Tree"},
      {"Before Compute", "Transaction"},      {"After Compute", "Compute"},
      {"Before BeginTxn Verb", "Transaction"}, {"After BeginTxn Verb", "BeginTxn Verb"},
      {"Before File I/O", "Transaction"},     {"After File I/O", "File I/O"},
      {"Before Compression", "Transaction"},  {"After Compression", "Compression"},
      {"Before Data Verb", "Transaction"},    {"After Data Verb", "Data Verb"},
      {"Before Confirm Verb", "Transaction"}, {"After Confirm Verb", "Confirm Verb"},
      {"Before EndTxn Verb", "Transaction"},  {"After EndTxn Verb", "EndTxn Verb"},
      {"Exit", "Client Cleanup"},
  };
  for (const Case& c : states) {
    SCOPED_TRACE(c.state);
    std::string re = std::string("\n") + c.state + "  " + num3 + "   " + num1 + "    " + c.section + "   " + num3 + "\n";
    EXPECT_TRUE(std::regex_search(got, std::regex(re)));
  }
  EXPECT_NE(got.find("\n\nFinal Detailed Instrumentation statistics\n\nElapsed time: "), std::string::npos);
  struct Count {
    const char* section;
    int count;
  };
  const Count counts[] = {{"Process Dirs", 1}, {"Transaction", 9}, {"Client Cleanup", 1}};
  for (const Count& c : counts) {
    SCOPED_TRACE(c.section);
    std::string re = std::string("\n") + c.section + "  " + num3 + "      " + num1 + " +" + std::to_string(c.count) + "\n";
    EXPECT_TRUE(std::regex_search(got, std::regex(re)));
  }
  // An unused section shows a zero average.
  EXPECT_TRUE(std::regex_search(got, std::regex("\nClient Setup  +0\\.000      +0\\.0 +0\n")));
  EXPECT_NE(got.find("wrong state: 20 for trace INSTR_CLIENT_DETAIL\n"), std::string::npos);
}

TEST_F(TraceTest, InstrumentationWithoutDetailShowsOnlyTheReport) {
  plainFile("INSTR_CLIENT -PREFIX -TIMESTAMP");
  for (unsigned s = 0; s <= 5; s++) traceInstrClient(s);
  std::string got = file();
  EXPECT_EQ(got.find("Times (sec)"), std::string::npos);
  EXPECT_EQ(got.find("Before Network Send"), std::string::npos);
  // rfind with position 0 can match only at the start, so this checks that the report is the first
  // thing in the file.
  EXPECT_EQ(got.rfind("\n------------------------------------------------------------------\n"
                      "\n\nFinal Instrumentation statistics\n\nElapsed time: ", 0), 0u);
}

TEST_F(TraceTest, InitTwiceAndCallsWithoutState) {
  // SetUp has already started the trace; a second start must answer 0.
  EXPECT_EQ(traceInit(), 0);
  traceTerm();
  EXPECT_EQ(tracePrintf("x.cpp", 1, "none\n"), 0);
  EXPECT_EQ(traceOpenFile(name_.c_str()), -1);
  EXPECT_STREQ(traceGetFile(), "");
  // The dump and the instrumentation call return nothing, so the check is that they come back
  // without a state to work on.
  traceDumpBuffer("ab", 2, 1);
  traceInstrClient(0);
  // The error log does not depend on the trace state: the text is logged and its length returned.
  // It has no source prefix because PREFIX is off.
  EXPECT_EQ(traceLogError("x.cpp", 1, TR_ERROR, "still logged\n"), (int)strlen("still logged\n"));
  EXPECT_EQ(gLogged.back(), "still logged\n");
  // Gives TearDown a live state to close and end.
  ASSERT_EQ(traceInit(), 0);
}

}  // namespace
