// What an administrator sees of the runtime services through the real
// client program: the error log and its pruning, the schedule log, the
// message repository and its failures, the trace file, the number and time
// formats, the event log, and the engine services a run meets (subfile
// cache, encryption keys, compression).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "bxmservfixture.h"
#include "clchost.h"
#include "clcprog.h"
#include "clctest.h"
#include "orva/host.h"
#include "orvawin.h"
#include "toolrun.h"

namespace {

using orva::test::ToolResult;

class RuntimeE2E : public clctest::ClientHostTest {
 protected:
  void SetUp() override {
    ClientHostTest::SetUp();
    ASSERT_TRUE(SetCurrentDirectoryA("C:\\work"));
  }
  void TearDown() override {
    if (server_.running()) server_.stop();
    ClientHostTest::TearDown();
  }
  // An options file naming a port nothing listens on, `more` after it.
  void noServer(const std::string& more) {
    writeFile("C:\\work\\bxm.opt",
              "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT 1001\nNODENAME NODE1\n" + more);
  }
  void withServer(const std::string& more) {
    ASSERT_EQ(0, server_.set("authentication", "off"));
    ASSERT_EQ(0, server_.registerNode("NODE1", "secret"));
    std::string error;
    ASSERT_EQ(clctest::startInRange(server_, &error), 0) << error;
    writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                       std::to_string(server_.port()) + "\nNODENAME NODE1\n" + more);
  }
  std::string read(const std::string& name) { return orva::test::readFile(hostLinuxPath(name)); }
  bool exists(const std::string& name) { return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES; }
  ToolResult bxc(const std::vector<std::string>& args) {
    return orva::test::runTool(std::string(ORVA_BIN_DIR) + "/bxc", args, host_, 120);
  }
  orva::test::BxmServ server_;
};

// The date text of the catalogue's default format (month/day/year) `days`
// from now, by the host's clock.
std::string dateText(int days) {
  time_t t = time(nullptr) + hostClockOffset() + (time_t)days * 86400;
  struct tm tm;
  localtime_r(&t, &tm);
  char b[32];
  strftime(b, sizeof b, "%m/%d/%Y", &tm);
  return b;
}

// "MM/DD/YYYY HH:MM:SS " at the start of an error-log line.
const std::regex kStamp(R"(^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d )");

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) v.push_back(l);
  return v;
}

TEST_F(RuntimeE2E, AFailedRunCopiesItsErrorsToTheErrorLogOneLineEach) {
  noServer("");
  ToolResult r = bxc({"query", "session"});
  EXPECT_NE(r.rc, 0) << r.out << r.err;
  const std::string log = read("C:\\work\\bxmerror.log");
  ASSERT_FALSE(log.empty()) << r.out << r.err;
  // Every error message the run printed sits in the log behind a stamp.
  std::smatch m;
  std::vector<std::string> printed;
  for (const std::string& l : lines(r.out))
    if (std::regex_search(l, m, std::regex(R"(VQS\d{4}[EWS] .*)"))) printed.push_back(m.str());
  ASSERT_FALSE(printed.empty()) << r.out;
  for (const std::string& l : lines(log)) {
    EXPECT_TRUE(std::regex_search(l, kStamp)) << "[" << l << "]\n" << log;
  }
  for (const std::string& p : printed) EXPECT_NE(log.find(p), std::string::npos) << p << "\n" << log;
  EXPECT_EQ(log.find("\n\n"), std::string::npos) << "a text ending in a line feed gets no second one\n" << log;
}


// Pruning by ERRORLOGRETENTION at the first line of the run: lines as old as
// the retention or older and undated lines before the first kept line go
// (saved with "S"), the rest stays in order; the work file does not stay.
TEST_F(RuntimeE2E, TheErrorLogIsPrunedByAgeWithAndWithoutASaveFile) {
  struct Case {
    const char* retention;
    bool saved;
  };
  for (const Case& c : {Case{"7 S", true}, Case{"7 D", false}}) {
    SCOPED_TRACE(c.retention);
    DeleteFileA("C:\\work\\bxmerlog.pru");
    noServer(std::string("ERRORLOGRETENTION ") + c.retention + "\n");
    const std::string old = "head undated\n" + dateText(-8) + " 10:00:00 old line\n  continuation old\n" +
                            dateText(-7) + " 23:59:59 seven days old\n";
    const std::string kept = dateText(-6) + " 10:00:00 kept line\n  continuation kept\n";
    writeFile("C:\\work\\bxmerror.log", old + kept);
    ToolResult r = bxc({"query", "session"});
    EXPECT_NE(r.rc, 0);
    const std::string log = read("C:\\work\\bxmerror.log");
    EXPECT_EQ(log.substr(0, kept.size()), kept) << log;
    EXPECT_NE(log.find("VQS1017E"), std::string::npos) << log;
    EXPECT_EQ(c.saved ? old : "<none>", exists("C:\\work\\bxmerlog.pru") ? read("C:\\work\\bxmerlog.pru") : "<none>");
    EXPECT_FALSE(exists("C:\\work\\bxmprune.log"));
  }
  // Nothing old: an empty save file is not left behind.
  DeleteFileA("C:\\work\\bxmerlog.pru");
  noServer("ERRORLOGRETENTION 7 S\n");
  writeFile("C:\\work\\bxmerror.log", dateText(-1) + " 10:00:00 recent\n");
  bxc({"query", "session"});
  EXPECT_FALSE(exists("C:\\work\\bxmerlog.pru"));
  EXPECT_EQ(read("C:\\work\\bxmerror.log").rfind(dateText(-1) + " 10:00:00 recent\n", 0), 0u);
  // NO: nothing is pruned, however old.
  noServer("ERRORLOGRETENTION NO\n");
  const std::string ancient = "undated\n" + dateText(-4000) + " 10:00:00 ancient\n";
  writeFile("C:\\work\\bxmerror.log", ancient);
  bxc({"query", "session"});
  EXPECT_EQ(read("C:\\work\\bxmerror.log").rfind(ancient, 0), 0u);
  EXPECT_FALSE(exists("C:\\work\\bxmerlog.pru"));
  EXPECT_FALSE(exists("C:\\work\\bxmprune.log"));
}

// The date format of the options is the one the log is written and pruned by.
TEST_F(RuntimeE2E, TheErrorLogFollowsTheDateFormatOption) {
  noServer("ERRORLOGRETENTION 3\nDATEFORMAT 3\n");
  auto iso = [](int days) {
    time_t t = time(nullptr) + hostClockOffset() + (time_t)days * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d", &tm);
    return std::string(b);
  };
  writeFile("C:\\work\\bxmerror.log", iso(-5) + " 10:00:00 old\n" + iso(-2) + " 10:00:00 kept\n");
  bxc({"query", "session"});
  const std::vector<std::string> l = lines(read("C:\\work\\bxmerror.log"));
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0], iso(-2) + " 10:00:00 kept");
  for (size_t i = 1; i < l.size(); ++i)
    EXPECT_TRUE(std::regex_search(l[i], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d VQS)"))) << l[i];
}

// ERRORLOGNAME in a folder that does not exist: the name alone in the
// current folder.  A log that cannot be opened at all is reported once and
// the run's own outcome stands.
TEST_F(RuntimeE2E, AnErrorLogThatCannotBeOpened) {
  noServer("ERRORLOGNAME C:\\nofolder\\mine.log\n");
  ToolResult r = bxc({"query", "session"});
  const int failedRc = r.rc;
  EXPECT_NE(failedRc, 0);
  EXPECT_NE(read("C:\\work\\mine.log").find("VQS1017E"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(exists("C:\\work\\bxmerror.log"));

  ASSERT_TRUE(CreateDirectoryA("C:\\work\\adir", nullptr));
  noServer("ERRORLOGNAME C:\\work\\adir\n");
  r = bxc({"query", "session"});
  EXPECT_EQ(r.rc, failedRc) << r.out << r.err;
  const std::string all = r.out + r.err;
  const std::string report = "VQS0110E LogMsg: Unable to open error log file 'adir' for output.\n";
  ASSERT_NE(all.find(report), std::string::npos) << all;
  EXPECT_EQ(all.find(report), all.rfind(report)) << "reported once a run\n" << all;
  EXPECT_NE(r.out.find("VQS1017E A TCP/IP communication error occurred."), std::string::npos) << r.out;
}

// A missing or damaged repository: the catalogue's own text, a failed run.
TEST_F(RuntimeE2E, AMissingOrDamagedRepositoryFailsTheRunWithItsText) {
  ASSERT_TRUE(CreateDirectoryA("C:\\rep", nullptr));
  SetEnvironmentVariableA("BXM_DIR", "C:\\rep");
  noServer("");
  const std::string good = orva::test::readFile(std::string(ORVA_BIN_DIR) + "/bxcameng.txt");
  ASSERT_GT(good.size(), 64u);
  std::string badMagic = good;
  badMagic[0] = 'X';
  struct Case {
    const char* what;
    std::string bytes;  // "" for no file
    const char* text;
  };
  for (const Case& c :
       {Case{"missing", "", "VQS0101E NLInit: Unable to open message repository 'C:\\rep\\bxcameng.txt'.\n"},
        Case{"short", good.substr(0, 40),
             "VQS0103E NLInit: Error trying to read header record from message repository 'C:\\rep\\bxcameng.txt'.\n"},
        Case{"bad magic", badMagic,
             "VQS0113E NLInit: Message repository 'C:\\rep\\bxcameng.txt' has an invalid control record.\n"}}) {
    SCOPED_TRACE(c.what);
    DeleteFileA("C:\\rep\\bxcameng.txt");
    if (!c.bytes.empty()) writeFile("C:\\rep\\bxcameng.txt", c.bytes);
    ToolResult r = bxc({"query", "session"});
    EXPECT_NE(r.rc, 0);
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

// A repository cut short inside its messages: what cannot be read is
// reported, and the error log gets no empty lines for the missing texts.
TEST_F(RuntimeE2E, MessagesMissingFromACutRepositoryLeaveNoEmptyLogLines) {
  ASSERT_TRUE(CreateDirectoryA("C:\\rep", nullptr));
  SetEnvironmentVariableA("BXM_DIR", "C:\\rep");
  noServer("");
  const std::string good = orva::test::readFile(std::string(ORVA_BIN_DIR) + "/bxcameng.txt");
  ASSERT_GT(good.size(), 30000u);
  writeFile("C:\\rep\\bxcameng.txt", good.substr(0, 30000));
  ToolResult r = bxc({"query", "session"});
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.err.find("from repository 'C:\\rep\\bxcameng.txt'."), std::string::npos) << r.err;
  for (const std::string& l : lines(read("C:\\work\\bxmerror.log"))) {
    EXPECT_TRUE(std::regex_search(l, kStamp)) << l;
    EXPECT_GT(l.size(), 20u) << "a stamp with no text";
  }
}


std::string randomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = (char)(seed >> 24);
  }
  return s;
}

// The count of "Total number of bytes transferred:" in a run's output.
uint64_t bytesSent(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(Total number of bytes transferred: *([0-9,.]+) *([KMG]?B?))"))) return 0;
  std::string digits;
  for (char c : m[1].str())
    if (c >= '0' && c <= '9') digits += c;
  uint64_t v = std::stoull(digits);
  const std::string unit = m[2].str();
  if (unit == "KB") v = v * 1024 / 100;
  else if (unit == "MB") v = v * 1048576 / 100;
  else if (unit == "GB") v = v * 1073741824 / 100;
  return v;
}

// Subfile backup through the client program: the first incremental keeps
// a base in the cache folder, the second sends a changed file as a delta;
// a restore gives back the second version byte for byte.
TEST_F(RuntimeE2E, SubfileBackupSendsADeltaAndTheRestoreRebuildsTheFile) {
  ASSERT_EQ(server_.set("deltamode", "2"), 0);
  ASSERT_NO_FATAL_FAILURE(withServer("SUBFILEBACKUP YES\nSUBFILECACHEPATH C:\\work\\cache\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  std::string data = randomBytes(300000, 7);
  writeFile("C:\\data\\big.bin", data);
  std::string out;
  ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "", &out, 120), 0) << out << server_.log();
  EXPECT_TRUE(exists("C:\\work\\cache\\.client_cache_db")) << out;
  for (size_t at = 1000; at < data.size(); at += 50000) data[at] ^= 0x55;
  data += "tail";
  writeFile("C:\\data\\big.bin", data);
  ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "", &out, 120), 0) << out << server_.log();
  EXPECT_LT(bytesSent(out), data.size() / 4) << "the delta, not the file\n" << out;
  ASSERT_TRUE(CreateDirectoryA("C:\\out", nullptr));
  ASSERT_EQ(clctest::program({"restore", "C:\\data\\big.bin", "C:\\out\\"}, "", &out, 120), 0) << out << server_.log();
  const std::string back = read("C:\\out\\big.bin");
  EXPECT_EQ(back.size(), data.size()) << out;
  EXPECT_TRUE(back == data) << "restored bytes differ\n" << out;
}

// Little-endian pieces of a cache database.
void putLe(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += (char)((v >> (8 * i)) & 0xFF);
}

// A cache database that cannot be used: the backup still stores every file
// whole and says the run went well, the error log tells why subfile backup
// is off, and the damaged file is left as it was.
TEST_F(RuntimeE2E, ADamagedCacheDatabaseSendsFilesWhole) {
  // A header of this version naming one record whose key lies past the
  // table (10 MiB: 10,240 slots).
  std::string hostile;
  putLe(hostile, 0x0372, 2);
  putLe(hostile, 1, 4);
  putLe(hostile, 10240, 4);
  putLe(hostile, 10485760, 8);
  putLe(hostile, 0, 8);
  putLe(hostile, 1, 4);
  putLe(hostile, 99999, 4);
  putLe(hostile, 99999, 4);
  putLe(hostile, 99999, 4);  // key
  putLe(hostile, 0xFFFFFFFF, 4);
  putLe(hostile, 0xFFFFFFFF, 4);
  putLe(hostile, 0, 4);
  putLe(hostile, 1, 4);
  putLe(hostile, 1, 1);
  putLe(hostile, 0, 4);
  putLe(hostile, 1, 4);
  putLe(hostile, 2000, 8);
  putLe(hostile, 2000, 8);
  putLe(hostile, 6, 2);
  putLe(hostile, 0, 4);
  hostile += "C:\\a.b";
  struct Case {
    const char* what;
    std::string db;
    const char* logged;
  };
  ASSERT_EQ(server_.set("deltamode", "2"), 0);
  ASSERT_NO_FATAL_FAILURE(withServer("SUBFILEBACKUP YES\nSUBFILECACHEPATH C:\\work\\cache\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\work\\cache", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\out", nullptr));
  uint32_t seed = 9;
  for (const Case& c : {Case{"not a database", "not a cache database at all, just some bytes of the wrong kind",
                             "VQS3029E Subfile backup cannot be used: error -1005.\n"},
                        Case{"a record past the table", hostile,
                             "VQS3029E Subfile backup cannot be used: error -1016.\n"}}) {
    SCOPED_TRACE(c.what);
    DeleteFileA("C:\\work\\bxmerror.log");
    writeFile("C:\\work\\cache\\.client_cache_db", c.db);
    const std::string data = randomBytes(300000, ++seed);
    // A new file each time: an incremental in the same second sees no change.
    const std::string name = "big" + std::to_string(seed) + ".bin";
    writeFile("C:\\data\\" + name, data);
    std::string out;
    EXPECT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "", &out, 120), 0) << out;
    EXPECT_TRUE(read("C:\\work\\cache\\.client_cache_db") == c.db);
    EXPECT_GE(bytesSent(out), data.size()) << out;
    const std::string log = read("C:\\work\\bxmerror.log");
    EXPECT_NE(log.find(" Unable to use adaptive subfile backup: \n"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    ASSERT_EQ(clctest::program({"restore", "C:\\data\\" + name, "C:\\out\\"}, "", &out, 120), 0) << out;
    EXPECT_TRUE(read("C:\\out\\" + name) == data);
  }
}


// Encrypted backup through the client program: the key typed at the
// prompt gives the bytes back; a wrong key never gives wrong bytes nor a
// success.
TEST_F(RuntimeE2E, EncryptedFilesComeBackOnlyWithTheirKey) {
  ASSERT_NO_FATAL_FAILURE(withServer("ENCRYPTKEY PROMPT\nINCLUDE.ENCRYPTION C:\\data\\...\\*\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  const std::string data = randomBytes(70000, 3) + std::string(5000, 'p');
  writeFile("C:\\data\\secret.bin", data);
  std::string out;
  ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "\nKey1234\nKey1234\n", &out, 120), 0)
      << out << server_.log();
  ASSERT_TRUE(CreateDirectoryA("C:\\out", nullptr));
  int rc = clctest::program({"restore", "C:\\data\\secret.bin", "C:\\out\\"}, "\nWrong99\nWrong99\n", &out, 120);
  EXPECT_NE(rc, 0) << out;
  EXPECT_FALSE(read("C:\\out\\secret.bin") == data);
  EXPECT_EQ(read("C:\\out\\secret.bin").find(std::string(5000, 'p')), std::string::npos);
  DeleteFileA("C:\\out\\secret.bin");
  rc = clctest::program({"restore", "C:\\data\\secret.bin", "C:\\out\\"}, "\nKey1234\nKey1234\n", &out, 120);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(read("C:\\out\\secret.bin") == data);
}


// ENCRYPTKEY SAVE: the key typed once is kept for the node; later runs ask
// for nothing and the restore gives the bytes back.
TEST_F(RuntimeE2E, ASavedEncryptionKeyIsUsedWithoutAPrompt) {
  ASSERT_NO_FATAL_FAILURE(withServer("ENCRYPTKEY SAVE\nINCLUDE.ENCRYPTION C:\\data\\...\\*\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  const std::string first = randomBytes(40000, 5), second = randomBytes(30000, 6);
  writeFile("C:\\data\\one.bin", first);
  std::string out;
  ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "\nSaved77\nSaved77\n", &out, 120), 0) << out;
  EXPECT_NE(out.find("Enter the encryption key"), std::string::npos) << out;
  writeFile("C:\\data\\two.bin", second);
  ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "\n", &out, 120), 0) << out;
  EXPECT_EQ(out.find("Enter the encryption key"), std::string::npos) << out;
  ASSERT_TRUE(CreateDirectoryA("C:\\out", nullptr));
  for (auto [name, bytes] : {std::pair<std::string, std::string>{"one.bin", first}, {"two.bin", second}}) {
    ASSERT_EQ(clctest::program({"restore", "C:\\data\\" + name, "C:\\out\\"}, "\n", &out, 120), 0) << out;
    EXPECT_EQ(out.find("Enter the encryption key"), std::string::npos) << out;
    EXPECT_TRUE(read("C:\\out\\" + name) == bytes) << name << "\n" << out;
  }
}


// A compressed backup through the client program with event logging on:
// text that shrinks and random bytes that grow both come back byte for
// byte; the console's statistics and the event-log report say the same.
TEST_F(RuntimeE2E, CompressedBackupStatisticsReachTheConsoleAndTheEventLog) {
  ASSERT_NO_FATAL_FAILURE(withServer("COMPRESSION YES\nCOMPRESSALWAYS NO\nEVENTLOGGING YES\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  std::string text;
  while (text.size() < 200000) text += "the same line of text again and again, ";
  const std::string noise = randomBytes(100000, 11);
  writeFile("C:\\data\\text.txt", text);
  writeFile("C:\\data\\noise.bin", noise);
  std::string out;
  ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "\n", &out, 120), 0) << out << server_.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(VQS4968I Objects compressed by: +(\d+)%)"))) << out;
  const int pct = std::stoi(m[1].str());
  EXPECT_GT(pct, 30) << out;
  EXPECT_LT(pct, 100) << out;
  const uint64_t sent = bytesSent(out);
  EXPECT_LT(sent, text.size() + noise.size()) << out;
  EXPECT_GT(sent, noise.size()) << "the random file goes as it is\n" << out;

  std::vector<HostEventRecord> stats;
  for (const HostEventRecord& r : hostEventRecords())
    if (r.source == "OrvaClientService" && r.eventId == 0x40001005u) stats.push_back(r);
  ASSERT_EQ(stats.size(), 1u) << out;
  const std::vector<std::string>& t = stats[0].strings;
  ASSERT_EQ(t.size(), 15u);
  EXPECT_EQ(t[0], "Backup");
  EXPECT_EQ(t[1], " ");
  EXPECT_EQ(stats[0].type, (unsigned)EVENTLOG_INFORMATION_TYPE);
  // The texts are the console's lines, their line feed turned into a blank.
  for (size_t i = 2; i < t.size(); ++i) {
    ASSERT_FALSE(t[i].empty());
    EXPECT_EQ(t[i].back(), ' ') << t[i];
    const std::string line = t[i].substr(0, t[i].size() - 1) + "\n";
    if (t[i].find("rate") != std::string::npos || t[i].find("time") != std::string::npos)
      continue;  // the program's own clock readings
    EXPECT_NE(out.find(line), std::string::npos) << "[" << t[i] << "]\n" << out;
  }
  EXPECT_EQ(t[13], "VQS4968I Objects compressed by:             " + std::to_string(pct) + "% ");
  EXPECT_NE(t[9].find("Total number of bytes transferred"), std::string::npos) << t[9];

  ASSERT_TRUE(CreateDirectoryA("C:\\out", nullptr));
  for (auto [name, bytes] : {std::pair<std::string, std::string>{"text.txt", text}, {"noise.bin", noise}}) {
    ASSERT_EQ(clctest::program({"restore", "C:\\data\\" + name, "C:\\out\\"}, "\n", &out, 120), 0) << out;
    EXPECT_TRUE(read("C:\\out\\" + name) == bytes) << name << "\n" << out;
  }
}


// A scheduled incremental run by the client's scheduler: every schedule-log
// line carries its date and time and the statistics are there once.
TEST_F(RuntimeE2E, AScheduledRunStampsEveryScheduleLogLine) {
  ASSERT_NO_FATAL_FAILURE(withServer("SCHEDLOGNAME C:\\work\\sched.log\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  writeFile("C:\\data\\a.txt", "alpha\n");
  ASSERT_EQ(server_.admin({"schedule", "define", "STANDARD", "NIGHTLY", "--action", "incremental", "--objects",
                           "C:\\data\\*"}),
            0);
  ASSERT_EQ(server_.admin({"schedule", "associate", "STANDARD", "NIGHTLY", "NODE1"}), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::string prog = std::string(ORVA_BIN_DIR) + "/bxc";
    char sched[] = "schedule";
    char* argv[] = {prog.data(), sched, nullptr};
    execv(prog.c_str(), argv);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    log = read("C:\\work\\sched.log");
    if (log.find("Scheduled event NIGHTLY completed") != std::string::npos ||
        log.find("Waiting for the next schedule query") != std::string::npos)
      break;
    usleep(100 * 1000);
  }
  kill(pid, SIGTERM);
  if (orva::test::waitChildWithin(pid, 20000) == -1) {
    ADD_FAILURE() << "the scheduler did not end";
  }
  log = read("C:\\work\\sched.log");
  ASSERT_NE(log.find("Scheduled event NIGHTLY completed successfully"), std::string::npos) << log << server_.log();
  for (const std::string& l : lines(log)) {
    if (!l.empty()) {
      EXPECT_TRUE(std::regex_search(l, kStamp)) << "[" << l << "]\n" << log;
    }
  }
  EXPECT_EQ(log.find("\n\n"), std::string::npos) << log;
  size_t n = 0;
  for (size_t at = log.find("Total number of objects inspected"); at != std::string::npos;
       at = log.find("Total number of objects inspected", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << log;
}

// A schedule log that cannot be opened (its name is a folder) is reported
// and the scheduled event still runs.
TEST_F(RuntimeE2E, AScheduleLogThatCannotBeOpenedDoesNotStopTheEvent) {
  ASSERT_NO_FATAL_FAILURE(withServer("SCHEDLOGNAME C:\\work\\logdir\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  writeFile("C:\\data\\a.txt", "alpha\n");
  ASSERT_TRUE(CreateDirectoryA("C:\\work\\logdir", nullptr));
  ASSERT_EQ(server_.admin({"schedule", "define", "STANDARD", "NIGHTLY", "--action", "incremental", "--objects",
                           "C:\\data\\*"}),
            0);
  ASSERT_EQ(server_.admin({"schedule", "associate", "STANDARD", "NIGHTLY", "NODE1"}), 0);
  const std::string outName = host_ + "/scheduler.out";
  const pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    int log = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(log, 1);
    dup2(log, 2);
    std::string prog = std::string(ORVA_BIN_DIR) + "/bxc";
    char sched[] = "schedule";
    char* argv[] = {prog.data(), sched, nullptr};
    execv(prog.c_str(), argv);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    out = orva::test::readFile(outName);
    if (out.find("Waiting for the next schedule query") != std::string::npos) break;
    usleep(100 * 1000);
  }
  kill(pid, SIGTERM);
  if (orva::test::waitChildWithin(pid, 20000) == -1) {
    ADD_FAILURE() << "the scheduler did not end";
  }
  std::string list;
  ASSERT_EQ(server_.admin({"object", "list"}, "", &list), 0);
  out = orva::test::readFile(outName);
  EXPECT_NE(list.find("\\DATA\\A.TXT"), std::string::npos) << "the event ran\n" << list << out;
  EXPECT_NE(out.find("Scheduled event NIGHTLY completed successfully"), std::string::npos) << out;
  EXPECT_NE(out.find("VQS0118E LogSchedMsg: Unable to open schedule log file 'logdir' for output.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(GetFileAttributesA("C:\\work\\logdir") & FILE_ATTRIBUTE_DIRECTORY);
}


// NUMBERFORMAT and TIMEFORMAT of the options file shape every number and
// time of a run's output: the file sizes, the byte total, the rates, the
// elapsed time, and the error log's stamps.
TEST_F(RuntimeE2E, NumberAndTimeFormatsReachEveryFigureOfARun) {
  struct Case {
    const char* options;
    const char* size;       // the file's size on its status line
    std::regex total;       // the byte total's line
    std::regex rate;        // a rate line
    std::regex elapsed;     // the elapsed time's line
  };
  const Case cases[] = {
      {"NUMBERFORMAT 1\nTIMEFORMAT 1\n", "1,234,567", std::regex(R"(transferred: 1\.17 MB)"),
       std::regex(R"(Network data transfer rate: +[0-9,]+\.\d\d KB/sec)"), std::regex(R"(time: +00:00:0\d)")},
      {"NUMBERFORMAT 3\nTIMEFORMAT 3\n", "1 234 567", std::regex(R"(transferred: 1,17 MB)"),
       std::regex(R"(Network data transfer rate: +[0-9 ]+,\d\d KB/sec)"), std::regex(R"(time: +00\.00\.0\d)")},
      {"NUMBERFORMAT 5\nTIMEFORMAT 2\n", "1.234.567", std::regex(R"(transferred: 1,17 MB)"),
       std::regex(R"(Network data transfer rate: +[0-9.]+,\d\d KB/sec)"), std::regex(R"(time: +00,00,0\d)")},
      {"NUMBERFORMAT 6\nTIMEFORMAT 1\n", "1'234'567", std::regex(R"(transferred: 1,17 MB)"),
       std::regex(R"(Network data transfer rate: +[0-9']+,\d\d KB/sec)"), std::regex(R"(time: +00:00:0\d)")},
  };
  ASSERT_NO_FATAL_FAILURE(withServer(""));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  const std::string opt = read("C:\\work\\bxm.opt");
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    writeFile("C:\\work\\bxm.opt", opt + c.options);
    const std::string name = "f" + std::to_string(++seed) + ".bin";
    writeFile("C:\\data\\" + name, randomBytes(1234567, seed));
    std::string out;
    ASSERT_EQ(clctest::program({"selective", "C:\\data\\" + name}, "\n", &out, 120), 0) << out;
    EXPECT_NE(out.find(std::string("Normal file-->  ") + c.size + " \\\\node1\\c$\\data\\" + name), std::string::npos)
        << out;
    EXPECT_TRUE(std::regex_search(out, c.total)) << out;
    EXPECT_TRUE(std::regex_search(out, c.rate)) << out;
    EXPECT_TRUE(std::regex_search(out, c.elapsed)) << out;
  }
}


// A trace file of a failing run that wraps at TRACEMAX: the header names
// the wrap size and the byte after the newest line, where the closing mark
// stands; the file never passes the wrap size.
TEST_F(RuntimeE2E, AWrappingTraceFileOfAFailingRunKeepsItsHeaderTrue) {
  noServer("TRACEFLAGS ALL\nTRACEFILE C:\\work\\trace.txt\nTRACEMAX 12\n");
  ToolResult r = bxc({"query", "session"});
  EXPECT_NE(r.rc, 0);
  const std::string t = read("C:\\work\\trace.txt");
  ASSERT_GT(t.size(), 36u) << r.out << r.err;
  EXPECT_LE(t.size(), 12u * 1024);
  ASSERT_EQ(t.substr(0, 12), "ORVA trace  ");
  EXPECT_EQ(t.substr(24, 11), "12288     \n");
  const size_t pos = std::stoul(t.substr(12, 12));
  EXPECT_EQ(t.substr(12, 12), std::to_string(pos) + std::string(12 - std::to_string(pos).size(), ' '));
  ASSERT_GE(pos, 37u);
  ASSERT_LT(pos, t.size());
  EXPECT_EQ(t[pos - 1], '\n');
  EXPECT_EQ(t.substr(pos, 21), "end of data - close\n\n");
}


// Pruning by age counts days across a year's end and a leap day, by the
// host's clock as the program reads it.
TEST_F(RuntimeE2E, ErrorLogAgesCountAcrossYearEndsAndLeapDays) {
  struct Case {
    int year, month, day;  // today
    const char* pruned;    // 7 days old
    const char* kept;      // 6 days old
  };
  for (const Case& c : {Case{2027, 1, 3, "12/27/2026", "12/28/2026"}, Case{2028, 3, 2, "02/24/2028", "02/25/2028"},
                        Case{2027, 3, 2, "02/23/2027", "02/24/2027"}}) {
    SCOPED_TRACE(c.kept);
    struct tm tm = {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    hostSetClockOffset(0);
    hostSetClockOffset((long long)mktime(&tm) - (long long)time(nullptr));
    noServer("ERRORLOGRETENTION 7 S\n");
    DeleteFileA("C:\\work\\bxmerlog.pru");
    writeFile("C:\\work\\bxmerror.log",
              std::string(c.pruned) + " 23:59:59 old\n" + c.kept + " 00:00:01 kept\n");
    ToolResult r = bxc({"query", "session"});
    EXPECT_NE(r.rc, 0);
    EXPECT_EQ(read("C:\\work\\bxmerlog.pru"), std::string(c.pruned) + " 23:59:59 old\n");
    const std::string log = read("C:\\work\\bxmerror.log");
    EXPECT_EQ(log.rfind(std::string(c.kept) + " 00:00:01 kept\n", 0), 0u) << log;
    char today[16];
    snprintf(today, sizeof today, "%02d/%02d/%04d", c.month, c.day, c.year);
    EXPECT_NE(log.find(std::string("\n") + today + " "), std::string::npos) << log;
  }
  hostSetClockOffset(0);
}


// SHOW CACHE through the client program: the summary, then every entry
// with key 0, in the display's own lines; without subfile backup it says
// it cannot and the run fails.
TEST_F(RuntimeE2E, ShowCacheDisplaysTheCacheAfterASubfileBackup) {
  ASSERT_EQ(server_.set("deltamode", "2"), 0);
  ASSERT_NO_FATAL_FAILURE(
      withServer("SUBFILEBACKUP YES\nSUBFILECACHEPATH C:\\work\\cache\nSUBFILECACHESIZE 6\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  writeFile("C:\\data\\big.bin", randomBytes(300000, 4));
  std::string out;
  ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "\n", &out, 120), 0) << out;
  ASSERT_EQ(clctest::program({"show", "cache", "0"}, "\n", &out, 120), 0) << out;
  const size_t head = out.find("delta compression client cache information\n");
  ASSERT_NE(head, std::string::npos) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(Hash Index    : (\d+) \(0x([0-9a-f]{8})\)\n)"))) << out;
  const std::string key = m[1].str();
  EXPECT_EQ(std::stoul(m[2].str(), nullptr, 16), std::stoul(key));
  // 6 MiB: 6,144 hash slots; one record, 300,000 bytes (292.96 KB, truncated).
  const std::string summary = "delta compression client cache information\n"
                              "------------------------------------------\n"
                              "Cache Path    : C:\\work\\cache\n"
                              "Cache Version : 0x0372\n"
                              "Cache Entries : 6144\n"
                              "Num. Records  : 1\n"
                              "Cache Size    : 6.00 MB\n";
  EXPECT_EQ(out.substr(head, summary.size()), summary) << out;
  for (const std::string& line :
       {std::string("LRU Stack Top : ") + key + "\n", std::string("LRU Stack Bot : ") + key + "\n",
        std::string("Next Index    : -1\n"), std::string("Dirty         : no\n"),
        std::string("File Type     : CC_CACHED_FILE\n"), std::string("Base Size     : 292.96 KB\n"),
        std::string("File Bytes    : 292.96 KB\n"), std::string("Path Name     : C:\\data\\big.bin\n")})
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  // The summary alone without an operand.
  ASSERT_EQ(clctest::program({"show", "cache"}, "\n", &out, 120), 0) << out;
  EXPECT_NE(out.find("Num. Records  : 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Hash Index"), std::string::npos) << out;

  writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                     std::to_string(server_.port()) + "\nNODENAME NODE1\n");
  EXPECT_NE(clctest::program({"show", "cache"}, "\n", &out, 120), 0) << out;
  EXPECT_NE(out.find("Unable to create delta compression object.\n"), std::string::npos) << out;
}


// A compressed object damaged in the server's store: the expander takes
// the codes as they come, and the restore reports the object failed; no
// file is left that could pass for the original.
TEST_F(RuntimeE2E, ADamagedCompressedObjectIsNeverRestoredAsASuccess) {
  ASSERT_NO_FATAL_FAILURE(withServer("COMPRESSION YES\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  std::string text;
  uint32_t x = 3;
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "omega ", "sigma "};
  while (text.size() < 230000) {
    x = x * 1103515245u + 12345u;
    text += kWords[(x >> 16) % 6];
  }
  writeFile("C:\\data\\t.txt", text);
  std::string out;
  ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "\n", &out, 120), 0) << out;
  std::string list;
  ASSERT_EQ(server_.admin({"object", "list"}, "", &list), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list, m, std::regex(R"(([0-9a-f]{64}) \\DATA\\T\.TXT)"))) << list;
  const std::string hash = m[1].str();
  const std::string stored = server_.store() + "/data/" + hash.substr(0, 2) + "/" + hash;
  std::string bytes = orva::test::readFile(stored);
  ASSERT_GT(bytes.size(), 15008u) << "the object is kept as a file of its own";
  ASSERT_LT(bytes.size(), text.size() / 4) << "compressed";
  for (size_t i = 15000; i < 15008; ++i) bytes[i] = (char)0xFF;
  {
    FILE* f = fopen(stored.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  ASSERT_TRUE(CreateDirectoryA("C:\\out", nullptr));
  clctest::program({"restore", "C:\\data\\t.txt", "C:\\out\\"}, "\n", &out, 120);
  EXPECT_NE(out.find("[Failed]"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(objects restored: +0\n)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(objects failed: +1\n)"))) << out;
  EXPECT_FALSE(read("C:\\out\\t.txt") == text);
  EXPECT_NE(read("C:\\work\\bxmerror.log").find("was found to be out of sequence."), std::string::npos);
}


// A base whose meta file was damaged between two runs is not trusted: the
// changed file goes whole and becomes the new base, the restore gives the
// new bytes, and the run after goes as a delta again.
TEST_F(RuntimeE2E, ADamagedMetaFileSendsTheFileWholeAsTheNewBase) {
  ASSERT_EQ(server_.set("deltamode", "2"), 0);
  ASSERT_NO_FATAL_FAILURE(withServer("SUBFILEBACKUP YES\nSUBFILECACHEPATH C:\\work\\cache\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  std::string data = randomBytes(300000, 12);
  writeFile("C:\\data\\big.bin", data);
  std::string out;
  ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "\n", &out, 120), 0) << out;
  std::string meta;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA("C:\\work\\cache\\*.meta", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  meta = std::string("C:\\work\\cache\\") + fd.cFileName;
  EXPECT_FALSE(FindNextFileA(h, &fd)) << "one base";
  FindClose(h);
  std::string m = read(meta);
  ASSERT_GE(m.size(), 44u);
  ASSERT_EQ(m.substr(0, 4), "Quib");
  m[10] ^= 0x5A;  // inside the base's checksum
  writeFile(meta, m);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    data[5000 + run] ^= 0x33;
    data += "+";
    writeFile("C:\\data\\big.bin", data);
    ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "\n", &out, 120), 0) << out;
    if (run == 0)
      EXPECT_GE(bytesSent(out), data.size()) << "sent whole\n" << out;
    else
      EXPECT_LT(bytesSent(out), data.size() / 4) << "a delta against the new base\n" << out;
  }
  ASSERT_TRUE(CreateDirectoryA("C:\\out", nullptr));
  ASSERT_EQ(clctest::program({"restore", "C:\\data\\big.bin", "C:\\out\\"}, "\n", &out, 120), 0) << out;
  EXPECT_TRUE(read("C:\\out\\big.bin") == data) << out;
}


// A key prompt the user leaves: the file is not sent, the run ends
// cancelled, and nothing in its output calls it a success.
TEST_F(RuntimeE2E, ALeftKeyPromptIsNeverReportedAsASuccess) {
  ASSERT_NO_FATAL_FAILURE(withServer("ENCRYPTKEY PROMPT\nINCLUDE.ENCRYPTION C:\\data\\...\\*\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  writeFile("C:\\data\\secret.bin", randomBytes(5000, 8));
  std::string out;
  EXPECT_NE(clctest::program({"incremental", "C:\\data\\*"}, "\n", &out, 120), 0) << out;
  EXPECT_NE(out.find("VQS1074I The operation was cancelled."), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(objects failed: +1\n)"))) << out;
  EXPECT_EQ(out.find("successfully"), std::string::npos) << out;
  std::string list;
  ASSERT_EQ(server_.admin({"object", "list"}, "", &list), 0);
  EXPECT_EQ(list.find("SECRET.BIN"), std::string::npos) << list;
}


// The cache folder as administrators write it, with or without its closing
// backslash, from SUBFILECACHEPATH or the installation path in the
// registry: the display opens it and the database lies inside it.
TEST_F(RuntimeE2E, TheCacheFolderMayEndInABackslash) {
  noServer("SUBFILEBACKUP YES\n");
  const std::string opt = read("C:\\work\\bxm.opt");
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\BackupClient", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_TRUE(CreateDirectoryA("C:\\Orva", nullptr));
  struct Case {
    const char* option;    // SUBFILECACHEPATH, or "" for the registry's
    const char* registry;  // Path under BackupClient
    const char* shown;     // "Cache Path" of the display
  };
  for (const Case& c : {Case{"C:\\work\\c1\\", "", "C:\\work\\c1"}, Case{"C:\\work\\c2", "", "C:\\work\\c2"},
                        Case{"", "C:\\Orva\\", "C:\\Orva\\cache"}, Case{"", "C:\\Orva", "C:\\Orva\\cache"}}) {
    SCOPED_TRACE(std::string(c.option) + "|" + c.registry);
    DeleteFileA("C:\\Orva\\cache\\.client_cache_db");
    RemoveDirectoryA("C:\\Orva\\cache");
    ASSERT_EQ(RegSetValueExA(k, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.registry),
                             (DWORD)strlen(c.registry) + 1),
              ERROR_SUCCESS);
    writeFile("C:\\work\\bxm.opt", opt + (*c.option ? std::string("SUBFILECACHEPATH ") + c.option + "\n" : ""));
    ToolResult r = bxc({"show", "cache"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("Cache Path    : ") + c.shown + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(std::string(c.shown) + "\\.client_cache_db")) << r.out;
  }
  RegCloseKey(k);
}


// Compression, encryption with a saved key and subfile backup at once, over
// two runs of a changed file: the restore gives the last bytes back.
TEST_F(RuntimeE2E, CompressionEncryptionAndSubfileBackupTogether) {
  ASSERT_EQ(server_.set("deltamode", "2"), 0);
  ASSERT_NO_FATAL_FAILURE(withServer("COMPRESSION YES\nENCRYPTKEY SAVE\nINCLUDE.ENCRYPTION C:\\data\\...\\*\n"
                                     "SUBFILEBACKUP YES\nSUBFILECACHEPATH C:\\work\\cache\n"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  std::string data;
  while (data.size() < 300000) data += "a line that compresses well " + std::to_string(data.size()) + "\n";
  writeFile("C:\\data\\big.txt", data);
  std::string out;
  ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "\nTogether1\nTogether1\n", &out, 120), 0) << out;
  data.replace(1000, 5, "XXXXX");
  data += "tail\n";
  writeFile("C:\\data\\big.txt", data);
  ASSERT_EQ(clctest::program({"incremental", "C:\\data\\*"}, "\n", &out, 120), 0) << out;
  EXPECT_EQ(out.find("Enter the encryption key"), std::string::npos) << out;
  ASSERT_TRUE(CreateDirectoryA("C:\\out", nullptr));
  ASSERT_EQ(clctest::program({"restore", "C:\\data\\big.txt", "C:\\out\\"}, "\n", &out, 120), 0) << out;
  const std::string back = read("C:\\out\\big.txt");
  EXPECT_EQ(back.size(), data.size()) << out;
  EXPECT_TRUE(back == data) << out;
}

}  // namespace
