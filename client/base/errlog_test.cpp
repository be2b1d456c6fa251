/*
 * Drives the error log, the schedule log and the Windows-name file helpers on a simulated Windows
 * host whose C: drive is a Linux folder. The fixture opens a catalogue session, feeds options from
 * one global record, collects what the E callback receives and shifts the clock to noon on 17
 * March 2024. Tests act through Windows names and check the result through the matching Linux
 * paths. Pruning and the report of an open failure happen once per session, so a test that needs
 * either again restarts the session. The interruption test adds a hook that photographs the files
 * at each pruning step and can stop the pruner there.
 */
#include "errlog.h"
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>
#include "bxmem.h"
#include "hostfixture.h"
#include "nlcat.h"
#include "nloptview.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "orvawin.h"
#include "trace.h"

namespace {

// Texts handed to the E callback. SetUp empties it but restartSession does not, so messages of
// several sessions within one test add up.
std::vector<std::string> gErr;
void errCb(const char* t) { gErr.push_back(t); }

// The provider hands out this record's address, so a test changes an option simply by writing a
// field, without installing the provider again.
nlOptView gView;
nlOptView* viewFn() { return &gView; }

// Splits at newlines without an empty last element for a closing newline: "a\nb\n" gives two lines
// and "a\n\nb" gives three, the middle one empty. An unterminated tail counts as a line.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  for (size_t p = 0, q; p < s.size(); p = q + 1) {
    q = s.find('\n', p);
    if (q == std::string::npos) q = s.size();
    v.push_back(s.substr(p, q - p));
  }
  return v;
}

// lstat, not stat, so that a symbolic link counts as present even when its target is gone.
bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Puts each test on a fresh host, session, option record and date. The flags, the string table,
// the clock and the working directory belong to the process, so what SetUp saves here TearDown has
// to put back, or one test would change the next.
class ErrLogTest : public orva::test::HostTest {
 protected:
  nlsStrTable savedTable_;
  unsigned char savedTrace_[TR_FLAG_COUNT];
  TestFlag savedTest_[TF_FLAG_COUNT];
  void SetUp() override {
    HostTest::SetUp();
    dir_ = hostLinuxPath("C:\\");
    ASSERT_FALSE(dir_.empty());
    // A copy of the whole table by value, because the date-format test changes the shared table in
    // place.
    savedTable_ = *nlGetStrTable();
    memcpy(savedTrace_, traceFlags, sizeof traceFlags);
    memcpy(savedTest_, testFlags, sizeof testFlags);
    ASSERT_EQ(bxmemInit(), 0);
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    // Tests move the working directory, one of them into a temporary folder that it then deletes,
    // so the starting point is remembered as an absolute path.
    cwd_ = buf;
    memset(traceFlags, 0, sizeof traceFlags);
    gErr.clear();
    memset(&gView, 0, sizeof gView);
    // Pruning is off unless a test lowers the retention; otherwise the first LogMsg of a test
    // could rewrite the log it has just prepared.
    gView.errorLogRetDays = ERRLOG_NO_PRUNING;
    gView.errorLogDisposition = 'D';
    snprintf(gView.schedLogName, sizeof gView.schedLogName, "C:\\bxmsched.log");
    nlSetOptViewProvider(viewFn);
    log_ = dir_ + "/bxmerror.log";
    startSession();
    setToday(2024, 3, 17);
  }
  void TearDown() override {
    errlogSetPruneHook(nullptr);
    logMsgSetSink(nullptr);
    nlGlobalTerm();
    nlSetOptViewProvider(nullptr);
    hostSetClockOffset(0);
    if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << cwd_;
    // The string table and the flags are the process's: leave them as found.
    *nlGetStrTable() = savedTable_;
    memcpy(traceFlags, savedTrace_, sizeof traceFlags);
    memcpy(testFlags, savedTest_, sizeof testFlags);
    HostTest::TearDown();
  }
  // A new catalogue session with the E callback and the error-log name.
  void startSession() {
    // A fatal assertion leaves just this helper, not the test that called it. The error-log name
    // is set after the start because it belongs to the session and has to be given again to a new
    // one.
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, errCb, nullptr, nullptr), nullptr);
    nlSetErrorLogName(kLogName);
  }
  void restartSession() {
    nlGlobalTerm();
    startSession();
  }
  // Today becomes the given date at noon.
  static void setToday(int y, int m, int d) {
    // The new offset is a difference from the present time, so an earlier shift is cleared before
    // it is computed.
    hostSetClockOffset(0);
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    // -1 lets mktime work out daylight saving for that date; a fixed 0 could shift noon by an hour
    // where summer time applies. Noon keeps the running clock far from midnight, and the patterns
    // below accept 12:00 to 12:02 for a slow run.
    tm.tm_isdst = -1;
    hostSetClockOffset((long long)mktime(&tm) - (long long)time(nullptr));
  }
  void writeFile(const std::string& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << s;
  }
  // The fallback logs land in the current directory, so tests of the fallback first make that the
  // simulated root of C:.
  void cdHost() { ASSERT_TRUE(SetCurrentDirectoryA("C:\\")); }
  static constexpr const char* kLogName = "C:\\bxmerror.log";
  std::string cwd_;
  std::string dir_;  // C:'s Linux folder
  std::string log_;  // the log's Linux path
};

// Takes away one condition at a time: the options, the log switch, the name, the whole session.
// Just the missing name is an error (622); the others give 0 and create no file. The session
// started near the end leaves TearDown one to close.
TEST_F(ErrLogTest, NothingToDo) {
  nlSetOptViewProvider(nullptr);
  EXPECT_EQ(LogMsg("x"), 0);
  nlSetOptViewProvider(viewFn);
  nlSetErrorLogEnabled(0);
  EXPECT_EQ(LogMsg("x"), 0);
  nlSetErrorLogEnabled(1);
  EXPECT_FALSE(exists(log_));
  restartSession();
  nlCloseRepository();  // frees the name
  EXPECT_EQ(LogMsg("x"), RC_ERRLOG_NONAME);
  nlGlobalTerm();
  EXPECT_EQ(LogMsg("x"), 0);
  startSession();
  EXPECT_FALSE(exists(log_));
}

TEST_F(ErrLogTest, LineLayout) {
  int n = LogMsg("first");
  // A missing newline is added and a present one is not doubled. The stamp takes 20 characters, so
  // "first" gives 20 + 5 + 1 = 26 and "second\n" gives 27, which makes a file of 2 * 26 + 1 = 53.
  EXPECT_EQ(LogMsg("second\n"), n + 1);
  std::string s = orva::test::readFile(log_);
  EXPECT_EQ((int)s.size(), 2 * n + 1);
  EXPECT_TRUE(std::regex_match(s, std::regex("03/17/2024 12:0[0-2]:[0-5][0-9] first\n"
                                             "03/17/2024 12:0[0-2]:[0-5][0-9] second\n")))
      << s;
}

// The logs and the helpers take Windows names: by drive letter, by UNC
// name and relative to the current directory.
TEST_F(ErrLogTest, WindowsNames) {
  std::filesystem::create_directories(dir_ + "/logs");
  std::filesystem::create_directories(host_ + "/share/logs");
  // The share is mapped as FILESRV and orva but used below as filesrv and ORVA, so the lookup has
  // to ignore case.
  ASSERT_TRUE(hostMapShare("FILESRV", "orva", host_ + "/share"));
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\logs"));
  struct Case {
    const char* dir;    // Windows name of the folder, with its separator ("" the current one)
    std::string linux;  // its Linux path
  } cases[] = {
      {"C:\\logs\\", dir_ + "/logs/"},
      {"\\\\filesrv\\ORVA\\logs\\", host_ + "/share/logs/"},
      {"", dir_ + "/logs/"},
      {"..\\", dir_ + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir[0] ? c.dir : "(current)");
    std::string err = std::string(c.dir) + "bxmerror.log", sched = std::string(c.dir) + "bxmsched.log";
    // The first and third cases name the same folder. Files left by an earlier case would come
    // before the new line and spoil the comparison of everything after the stamp.
    std::filesystem::remove(c.linux + "bxmerror.log");
    std::filesystem::remove(c.linux + "bxmsched.log");
    nlSetErrorLogName(err.c_str());
    snprintf(gView.schedLogName, sizeof gView.schedLogName, "%s", sched.c_str());
    EXPECT_GT(LogMsg("there"), 0);
    EXPECT_EQ(LogSchedMsg("sched\n"), 0);
    // Skips the stamp: ten characters of date, a space, eight of time and a space make 20.
    EXPECT_EQ(orva::test::readFile(c.linux + "bxmerror.log").substr(20), "there\n");
    EXPECT_EQ(orva::test::readFile(c.linux + "bxmsched.log").substr(20), "sched\n");
    std::string other = std::string(c.dir) + "other", third = std::string(c.dir) + "third";
    FILE* f = nlFileOpen(other.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(exists(c.linux + "other"));
    EXPECT_EQ(nlFileRename(other.c_str(), third.c_str()), 0);
    EXPECT_EQ(nlFileRemove(third.c_str()), 0);
    EXPECT_FALSE(exists(c.linux + "other"));
    EXPECT_FALSE(exists(c.linux + "third"));
  }
  // The loop has already removed this file, so both helpers must pass on the Win32 error for a
  // missing source.
  EXPECT_EQ(nlFileRemove("C:\\logs\\third"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(nlFileRename("C:\\logs\\third", "C:\\logs\\fourth"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(nlFileOpen("", "r"), nullptr);
}

// The name's text as a Linux path would lead into the working directory:
// the log is written on the simulated drive.
TEST_F(ErrLogTest, NeverTheLinuxWorkingDirectory) {
  std::string wd = orva::test::makeTempDir("orva-wd");
  ASSERT_EQ(chdir(wd.c_str()), 0);
  // With this folder in place, a name wrongly opened as "C:/bxmerror.log" would succeed and leave
  // a file inside it. The checks below cover that reading and the one where the whole Windows
  // name, backslash included, becomes a single Linux file name.
  std::filesystem::create_directories(wd + "/C:");
  EXPECT_GT(LogMsg("where"), 0);
  EXPECT_EQ(orva::test::readFile(log_).substr(20), "where\n");
  EXPECT_TRUE(std::filesystem::is_empty(wd + "/C:"));
  EXPECT_FALSE(exists(wd + "/C:\\bxmerror.log"));
  orva::test::removeTree(wd);
}

// Windows 95 and 98 have no replacing move: the pruned log still replaces
// the old one.
TEST_F(ErrLogTest, PruningUnderWindows98) {
  hostSetOs("98", "workstation");
  gView.errorLogRetDays = 7;
  gView.errorLogDisposition = 'D';
  // Counted from 17 March, the first line is 16 days old and goes, the second is one day old and
  // stays.
  writeFile(log_, "03/01/2024 10:00:00 old\n03/16/2024 10:00:00 recent\n");
  int n = LogMsg("x");
  hostSetOs("nt4", "workstation");
  EXPECT_GT(n, 0);
  std::string s = orva::test::readFile(log_);
  EXPECT_TRUE(std::regex_match(s, std::regex("03/16/2024 10:00:00 recent\n03/17/2024 12:0[0-2]:[0-5][0-9] x\n"))) << s;
  EXPECT_FALSE(exists(dir_ + "/bxmprune.log"));
}

TEST_F(ErrLogTest, MissingDirectoryFallsBackToTheCurrentDirectory) {
  cdHost();
  gView.errorLogRetDays = 7;
  gView.errorLogDisposition = 'S';
  // An old line in the fallback log: pruned there, and the first line of
  // the session is written after it.
  writeFile(dir_ + "/bxmerror.log", "03/01/2024 10:00:00 old\n");
  // The folder does not exist, so the log falls back to the bare file name in the current
  // directory. Pruning and the save file must follow it there, and the missing folder must not be
  // created.
  std::string name = "C:\\nodir\\bxmerror.log";
  nlSetErrorLogName(name.c_str());
  EXPECT_GT(LogMsg("first of the session"), 0);
  auto l = lines(orva::test::readFile(dir_ + "/bxmerror.log"));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].substr(20), "first of the session");
  EXPECT_EQ(orva::test::readFile(dir_ + "/bxmerlog.pru"), "03/01/2024 10:00:00 old\n");
  EXPECT_FALSE(exists(dir_ + "/nodir"));
}

TEST_F(ErrLogTest, OpenFailureIsReportedOncePerSession) {
  cdHost();
  // Neither the log nor the name alone can be opened: the latter is a directory.
  std::filesystem::create_directory(dir_ + "/bxmerror.log");
  std::string name = "C:\\nodir\\bxmerror.log";
  nlSetErrorLogName(name.c_str());
  std::string want = "\nVQS0110E LogMsg: Unable to open error log file 'bxmerror.log' for output.\n";
  testing::internal::CaptureStderr();
  // Both calls return 620, but the message and the system text appear for the first one alone.
  EXPECT_EQ(LogMsg("a"), RC_ERRLOG_OPEN);
  EXPECT_EQ(LogMsg("b"), RC_ERRLOG_OPEN);
  // The expected system text is the one for EACCES, which is what the Windows C runtime gives for
  // opening a directory, and not the EISDIR of Linux.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("LogMsg: ") + strerror(EACCES) + "\n");
  EXPECT_EQ(gErr, std::vector<std::string>{want});
  // A new session reports again; the API client gets no system text.
  restartSession();
  nlSetErrorLogName(name.c_str());
  // With this client type the E callback still gets its message, while nothing goes to stderr.
  gView.clitype = 5;
  testing::internal::CaptureStderr();
  EXPECT_EQ(LogMsg("c"), RC_ERRLOG_OPEN);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(gErr, (std::vector<std::string>{want, want}));
}

TEST_F(ErrLogTest, FailedWriteIs621) {
  // Linux's /dev/full can be opened but refuses what is written with "no space left". The failure
  // therefore comes after a successful open, which separates 621 from 620.
  ASSERT_TRUE(hostMapDrive('X', "/dev"));
  nlSetErrorLogName("X:\\full");
  EXPECT_EQ(LogMsg("lost"), RC_ERRLOG_WRITE);
}

TEST_F(ErrLogTest, SinkTakesTheLogsPlace) {
  // Static because a lambda that captures cannot become the plain function pointer the sink needs.
  // It outlives the test, hence the clear.
  static std::vector<std::string> got;
  got.clear();
  logMsgSetSink([](const char* t) {
    got.emplace_back(t);
    return 621;
  });
  EXPECT_EQ(LogMsg("to the sink"), 621);
  EXPECT_EQ(got, std::vector<std::string>{"to the sink"});
  EXPECT_FALSE(exists(log_));
}

// Today is 03/17/2024; retention 7 days.
const char* kLog =
    "head without a date\n"
    "03/01/2024 10:00:00 sixteen days\n"
    "03/09/2024 10:00:00 eight days\n"
    "03/10/2024 23:59:59 seven days\n"
    "continuation before any kept line\n"
    "03/11/2024 00:00:01 six days\n"
    "continuation kept\n"
    "short\n"
    "03/02/2024 10:00:00 old after kept ones\n"
    "03/18/2024 10:00:00 tomorrow\n"
    "trailing undated\n";
// What must stay after pruning with 7 days. Whole dates count, not hours: the line of 10 March
// 23:59:59 is only about six and a half days old at noon on the 17th, yet it goes, while 11 March
// stays. A future date stays too. Undated lines after the first kept line stay with it.
const char* kKept =
    "03/11/2024 00:00:01 six days\n"
    "continuation kept\n"
    "short\n"
    "03/18/2024 10:00:00 tomorrow\n"
    "trailing undated\n";
// The rest of the log, in its original order: six lines here and five kept make the eleven of the
// input. Undated lines ahead of the first kept one go with the old ones, and an old line is pruned
// even when kept lines stand before it.
const char* kPruned =
    "head without a date\n"
    "03/01/2024 10:00:00 sixteen days\n"
    "03/09/2024 10:00:00 eight days\n"
    "03/10/2024 23:59:59 seven days\n"
    "continuation before any kept line\n"
    "03/02/2024 10:00:00 old after kept ones\n";

TEST_F(ErrLogTest, PrunesByAgeOncePerSession) {
  for (char letter : {'S', 'D'}) {
    SCOPED_TRACE(letter);
    // Pruning appends to an existing save file, so a leftover from an earlier run would break the
    // exact comparison.
    remove((dir_ + "/bxmerlog.pru").c_str());
    // The second pass would not prune at all in the session of the first.
    restartSession();
    gView.errorLogRetDays = 7;
    gView.errorLogDisposition = letter;
    writeFile(log_, kLog);
    int n = LogMsg("new line");
    EXPECT_GT(n, 0);
    std::string s = orva::test::readFile(log_);
    ASSERT_GE(s.size(), strlen(kKept));
    EXPECT_EQ(s.substr(0, strlen(kKept)), kKept);
    EXPECT_EQ(s.substr(strlen(kKept)).substr(20), "new line\n");
    if (letter == 'S')
      EXPECT_EQ(orva::test::readFile(dir_ + "/bxmerlog.pru"), kPruned);
    else
      EXPECT_FALSE(exists(dir_ + "/bxmerlog.pru"));
    EXPECT_FALSE(exists(dir_ + "/bxmprune.log"));
    // Once per session: an old line written now stays.
    std::ofstream(log_, std::ios::app) << "03/01/2024 10:00:00 added later\n";
    LogMsg("again");
    EXPECT_NE(orva::test::readFile(log_).find("added later"), std::string::npos);
  }
  // The next session prunes it.
  restartSession();
  // Retention 7 and disposition 'D' still stand from the last pass of the loop, so the line added
  // on 1 March goes now.
  LogMsg("third session");
  EXPECT_EQ(orva::test::readFile(log_).find("added later"), std::string::npos);
}

TEST_F(ErrLogTest, NoPruningWithRetention10000) {
  gView.errorLogRetDays = ERRLOG_NO_PRUNING;
  // 'S' makes an unwanted pruning show twice, by a changed log and by a save file.
  gView.errorLogDisposition = 'S';
  writeFile(log_, kLog);
  LogMsg("x");
  EXPECT_EQ(orva::test::readFile(log_).substr(0, strlen(kLog)), kLog);
  EXPECT_FALSE(exists(dir_ + "/bxmerlog.pru"));
}

TEST_F(ErrLogTest, EmptySaveFileIsRemovedAnOldOneKept) {
  gView.errorLogRetDays = 7;
  gView.errorLogDisposition = 'S';
  writeFile(log_, "03/16/2024 10:00:00 recent\n");
  LogMsg("x");
  // Nothing was old enough to move, so the save file of this run would be empty and must not stay
  // behind.
  EXPECT_FALSE(exists(dir_ + "/bxmerlog.pru"));
  // A save file from before keeps its lines and gets the new ones.
  restartSession();
  writeFile(dir_ + "/bxmerlog.pru", "03/01/2024 10:00:00 saved before\n");
  writeFile(log_, "03/02/2024 10:00:00 old\n");
  LogMsg("y");
  EXPECT_EQ(orva::test::readFile(dir_ + "/bxmerlog.pru"),
            "03/01/2024 10:00:00 saved before\n03/02/2024 10:00:00 old\n");
  // Nothing pruned this time: the save file of before stays as it is.
  restartSession();
  writeFile(log_, "03/16/2024 10:00:00 recent\n");
  LogMsg("z");
  EXPECT_EQ(orva::test::readFile(dir_ + "/bxmerlog.pru"),
            "03/01/2024 10:00:00 saved before\n03/02/2024 10:00:00 old\n");
}

TEST_F(ErrLogTest, LongLinesAreJudgedInPieces) {
  gView.errorLogRetDays = 7;
  gView.errorLogDisposition = 'S';
  // 20 + 700 + 1 = 721 characters, read as one piece of 511 and one of 210. The second piece has
  // no date: here it is pruned because nothing has been kept yet, and in the next line it stays
  // because it follows a kept piece.
  std::string oldLong = "03/01/2024 10:00:00 " + std::string(700, 'o') + "\n";
  std::string newLong = "03/16/2024 10:00:00 " + std::string(700, 'n') + "\n";
  // 511 characters in the first piece: the rest is judged by its own start.
  std::string tricky = "03/16/2024 10:00:00 " + std::string(491, 't') + "03/01/2024 tail\n";
  writeFile(log_, oldLong + newLong + tricky);
  LogMsg("x");
  std::string s = orva::test::readFile(log_);
  EXPECT_EQ(s.substr(0, newLong.size() + 511), newLong + tricky.substr(0, 511));
  // The cut piece of the last line is pruned: the new line follows the kept part.
  EXPECT_EQ(s.substr(newLong.size() + 511, 11), "03/17/2024 ");
  EXPECT_EQ(s.substr(newLong.size() + 511 + 20), "x\n");
  // The save file gets both pieces of the old line joined again without a break, then the cut
  // tail.
  EXPECT_EQ(orva::test::readFile(dir_ + "/bxmerlog.pru"), oldLong + tricky.substr(511));
}

TEST_F(ErrLogTest, DateKeysFollowTheDateFormat) {
  // Format 3 writes dates as year-month-day. A date in the other layout then counts as no date:
  // such a line is pruned before the first kept line and kept after it, although both samples read
  // 16 March.
  nlGetStrTable()->setDateFormat(3);
  gView.errorLogRetDays = 3;
  gView.errorLogDisposition = 'D';
  writeFile(log_,
            "2024-03-13 10:00:00 four days\n"
            "03/16/2024 10:00:00 not a date in this format\n"
            "2024-03-15 10:00:00 two days\n"
            "03/16/2024 10:00:00 undated now, kept\n");
  LogMsg("x");
  auto l = lines(orva::test::readFile(log_));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "2024-03-15 10:00:00 two days");
  EXPECT_EQ(l[1], "03/16/2024 10:00:00 undated now, kept");
  EXPECT_EQ(l[2].substr(0, 11), "2024-03-17 ");
}

// ---- interrupted pruning ----

struct Snapshot {
  std::string log, save;
};
std::vector<Snapshot> gSnaps;
std::string gLogPath, gSavePath;
// 0 matches no step, since the steps start at 1, so the pruning runs to its end.
int gStopStep = 0;
// Line steps seen in the current run. It must be zeroed for each run, or the stop at the third
// line would not come again.
int gLineCalls = 0;

// Photographs the files before deciding, so the step that stops is recorded too. The line step
// comes once per line, and only its third call reaches the comparison: a stop there abandons the
// pruning after three of the eleven lines, with work and save files partly filled.
int snapHook(int step) {
  gSnaps.push_back({orva::test::readFile(gLogPath), orva::test::readFile(gSavePath)});
  if (step == ERRLOG_PRUNE_LINE && ++gLineCalls != 3) return 0;
  return step == gStopStep ? 1 : 0;
}

// Every line of `all` is in a or in b.
void expectAllLines(const std::string& all, const std::string& a, const std::string& b) {
  for (const std::string& l : lines(all)) {
    if (l.empty()) continue;
    EXPECT_TRUE(a.find(l + "\n") != std::string::npos || b.find(l + "\n") != std::string::npos) << "lost: " << l;
  }
}

TEST_F(ErrLogTest, InterruptedPruningLosesNoLine) {
  gLogPath = log_;
  gSavePath = dir_ + "/bxmerlog.pru";
  int steps[] = {ERRLOG_PRUNE_OPENED, ERRLOG_PRUNE_LINE,      ERRLOG_PRUNE_COPIED,
                 ERRLOG_PRUNE_CLOSED, ERRLOG_PRUNE_SAVE_DONE, ERRLOG_PRUNE_RENAMED, 0};
  // One pass for a stop at each step, and a last one with 0 for a pruning that is not disturbed.
  for (int stop : steps) {
    SCOPED_TRACE(stop);
    remove(gSavePath.c_str());
    restartSession();
    gView.errorLogRetDays = 7;
    gView.errorLogDisposition = 'S';
    writeFile(log_, kLog);
    gSnaps.clear();
    gStopStep = stop;
    gLineCalls = 0;
    errlogSetPruneHook(snapHook);
    // An abandoned pruning must not cost the new message: the line is still written to whichever
    // log is in place.
    EXPECT_GT(LogMsg("during"), 0);
    errlogSetPruneHook(nullptr);
    // What a crash at any step would have left on disk.
    ASSERT_FALSE(gSnaps.empty());
    // At each step a line may be in either file or in both, but not in neither. The old log must
    // therefore stay whole until the pruned lines are safely in the save file.
    for (const Snapshot& s : gSnaps) expectAllLines(kLog, s.log, s.save);
    std::string afterLog = orva::test::readFile(log_), afterSave = orva::test::readFile(gSavePath);
    expectAllLines(kLog, afterLog, afterSave);
    EXPECT_NE(afterLog.find(" during\n"), std::string::npos);
    // The next session finishes the work.
    restartSession();
    EXPECT_GT(LogMsg("next"), 0);
    std::string s = orva::test::readFile(log_);
    EXPECT_EQ(s.substr(0, strlen(kKept)), kKept);
    auto l = lines(s.substr(strlen(kKept)));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].substr(20), "during");
    EXPECT_EQ(l[1].substr(20), "next");
    std::string save = orva::test::readFile(gSavePath);
    // The log is passed as empty, so the save file alone has to hold the pruned lines.
    expectAllLines(kPruned, "", save);
    EXPECT_EQ(save.find("six days"), std::string::npos);
    // Only these two runs move each old line exactly once. After an earlier stop the old log is
    // still in place, and the next session appends its old lines to the save file again; after the
    // rename the log is already pruned.
    if (stop == 0 || stop == ERRLOG_PRUNE_RENAMED) {
      EXPECT_EQ(save, kPruned);
    }
    EXPECT_FALSE(exists(dir_ + "/bxmprune.log"));
  }
}

// A symbolic link stands where the work file goes. Writing through it would overwrite its target,
// so the target must keep its text while the pruning still succeeds.
TEST_F(ErrLogTest, PlantedWorkFileIsNotFollowed) {
  gView.errorLogRetDays = 7;
  gView.errorLogDisposition = 'D';
  std::string victim = dir_ + "/victim";
  writeFile(victim, "precious\n");
  std::filesystem::create_symlink(victim, dir_ + "/bxmprune.log");
  writeFile(log_, kLog);
  LogMsg("x");
  EXPECT_EQ(orva::test::readFile(victim), "precious\n");
  EXPECT_EQ(orva::test::readFile(log_).substr(0, strlen(kKept)), kKept);
}

// ---- schedule log ----

TEST_F(ErrLogTest, ScheduleLogPieces) {
  std::string sched = dir_ + "/bxmsched.log";
  // The stamp belongs to a line, not to a call: "piece\n" continues the line "one " began and gets
  // no stamp of its own.
  EXPECT_EQ(LogSchedMsg("one "), 0);
  EXPECT_EQ(LogSchedMsg("piece\n"), 0);
  EXPECT_EQ(LogSchedMsg("two\n"), 0);
  EXPECT_EQ(LogSchedMsg("three"), 0);
  EXPECT_TRUE(std::regex_match(orva::test::readFile(sched),
                               std::regex("03/17/2024 12:0[0-2]:[0-5][0-9] one piece\n"
                                          "03/17/2024 12:0[0-2]:[0-5][0-9] two\n"
                                          "03/17/2024 12:0[0-2]:[0-5][0-9] three")))
      << orva::test::readFile(sched);
  // The last piece had no newline, so the line counts as open and a further piece would carry on
  // without a stamp.
  EXPECT_EQ(nlGetGlobal()->priv->schedLineDone, 0);
  // Switched off, for message 11025, or without an option object: nothing.
  std::string before = orva::test::readFile(sched);
  nlSetErrorLogEnabled(0);
  EXPECT_EQ(LogSchedMsg("off\n"), 0);
  nlSetErrorLogEnabled(1);
  nlGetGlobal()->priv->curMsgNum = NL_MSG_NOT_SCHEDLOGGED;
  EXPECT_EQ(LogSchedMsg("11025\n"), 0);
  // Cleared so that the missing options alone can hold back the next piece.
  nlGetGlobal()->priv->curMsgNum = 0;
  nlSetOptViewProvider(nullptr);
  EXPECT_EQ(LogSchedMsg("no options\n"), 0);
  EXPECT_EQ(orva::test::readFile(sched), before);
}

TEST_F(ErrLogTest, ScheduleLogOpenFailure) {
  cdHost();
  // A directory of the same name blocks the fallback in the current directory, while the missing
  // folder blocks the full name. Both attempts fail and the message names the bare file.
  std::filesystem::create_directory(dir_ + "/bxmsched.log");
  snprintf(gView.schedLogName, sizeof gView.schedLogName, "C:\\missing\\bxmsched.log");
  EXPECT_EQ(LogSchedMsg("x\n"), 1);
  EXPECT_EQ(gErr, std::vector<std::string>{
                      "VQS0118E LogSchedMsg: Unable to open schedule log file 'bxmsched.log' for output.\n"});
  // The name alone in the current directory is the fallback.
  std::filesystem::remove(dir_ + "/bxmsched.log");
  // Succeeds in the same session, so the earlier failure does not stop later pieces from trying to
  // open the log again.
  EXPECT_EQ(LogSchedMsg("y\n"), 0);
  EXPECT_EQ(orva::test::readFile(dir_ + "/bxmsched.log").substr(20), "y\n");
}

}  // namespace
