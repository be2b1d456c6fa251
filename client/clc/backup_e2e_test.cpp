// The backup commands as a user runs them: the client program against the
// test backup server, a tree changed between runs, and what the server
// then holds, what the console says and what the program exits with.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "anchor.h"
#include "bxcmain.h"
#include "bxmservfixture.h"
#include "clchost.h"
#include "clcprog.h"
#include "clctest.h"
#include "engstart.h"
#include "orvawin.h"
#include "thrdmgr.h"

namespace {

class BackupRun : public clctest::ClientHostTest {
 protected:
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.stop(), 0) << server_.log();
    }
    ClientHostTest::TearDown();
  }
  void startServer(const std::string& more = "") { startNode1Server(server_, "REPLACE ALL\n" + more); }
  void options(const std::string& more) { node1Options(server_, "REPLACE ALL\n" + more); }
  // The client program; its exit code, its output in out_.
  int program(const std::vector<std::string>& args, int seconds = 120) {
    out_.clear();
    return clctest::program(args, "", &out_, seconds);
  }
  // The number a statistics line shows ("objects backed up"), or -1.
  long stat(const std::string& what) const {
    const std::string key = "Total number of " + what + ":";
    const size_t at = out_.find(key);
    if (at == std::string::npos) return -1;
    std::string digits;
    for (size_t i = at + key.size(); i < out_.size() && out_[i] != '\n'; ++i)
      if (out_[i] >= '0' && out_[i] <= '9') digits += out_[i];
    return digits.empty() ? -1 : std::stol(digits);
  }
  // "KIND NAME" of every object the server holds (KIND active, inactive or
  // archive; NAME the high- and low-level name), with its count.
  std::map<std::string, int> held() {
    std::string out;
    EXPECT_EQ(0, server_.admin({"object", "list"}, "", &out));
    std::map<std::string, int> objects;
    size_t at = out.find('\n');
    while (at != std::string::npos && at + 1 < out.size()) {
      const size_t end = out.find('\n', at + 1);
      const std::string line = out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      at = end;
      char node[64], kind[16];
      long long id, fsid;
      unsigned type;
      if (sscanf(line.c_str(), "%63s %lld %lld %u %15s", node, &id, &fsid, &type, kind) != 5) continue;
      const size_t slash = line.find('\\');
      ++objects[std::string(kind) + " " + (slash == std::string::npos ? "" : line.substr(slash))];
    }
    return objects;
  }
  // The same with each object's data size and hash.
  std::map<std::string, int> heldWithData() {
    std::string out;
    EXPECT_EQ(0, server_.admin({"object", "list"}, "", &out));
    std::map<std::string, int> objects;
    size_t at = out.find('\n');
    while (at != std::string::npos && at + 1 < out.size()) {
      const size_t end = out.find('\n', at + 1);
      const std::string line = out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      at = end;
      char node[64], kind[16], date1[32], date2[32], hash[80];
      long long id, fsid;
      unsigned type;
      unsigned long long size;
      if (sscanf(line.c_str(), "%63s %lld %lld %u %15s %llu %31s %31s %79s", node, &id, &fsid, &type, kind, &size, date1,
                 date2, hash) != 9)
        continue;
      const size_t slash = line.find('\\');
      ++objects[std::string(kind) + " " + std::to_string(size) + " " + hash + " " +
                (slash == std::string::npos ? "" : line.substr(slash))];
    }
    return objects;
  }
  // The most sessions the node had at once, from the server's session log.
  int sessionPeak() {
    std::string out;
    EXPECT_EQ(0, server_.admin({"session", "log", "--node", "NODE1"}, "", &out));
    const size_t at = out.find("\nNODE ");
    if (at == std::string::npos) return -1;
    const size_t line = out.find("NODE1", at + 6);
    return line == std::string::npos ? -1 : std::atoi(out.c_str() + line + 5);
  }
  std::string heldText() {
    std::string s;
    for (auto& [k, n] : held()) s += k + " x" + std::to_string(n) + "\n";
    return s;
  }
  int count(const std::string& kindAndName) {
    auto h = held();
    auto it = h.find(kindAndName);
    return it == h.end() ? 0 : it->second;
  }
  // Sets the file's write time to a fixed moment plus `seconds`.
  void setWriteTime(const std::string& name, int seconds) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
    ULARGE_INTEGER u;
    u.QuadPart = 132000000000000000ull + (unsigned long long)seconds * 10000000ull;
    FILETIME t = {(DWORD)u.QuadPart, (DWORD)(u.QuadPart >> 32)};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &t));
    CloseHandle(h);
  }
  // A small tree: C:\data with files, a subdirectory and a deeper one.
  void makeTree() {
    ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\data\\sub", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\data\\sub\\deep", nullptr));
    writeFile("C:\\data\\a.txt", "alpha\n");
    writeFile("C:\\data\\b.txt", "bravo\n");
    writeFile("C:\\data\\c.txt", "charlie\n");
    writeFile("C:\\data\\sub\\d.txt", "delta\n");
    writeFile("C:\\data\\sub\\deep\\e.txt", "echo\n");
    for (const char* f : {"a.txt", "b.txt", "c.txt", "sub\\d.txt", "sub\\deep\\e.txt"})
      setWriteTime(std::string("C:\\data\\") + f, 0);
    keepDirectoryTimes();
  }
  // The directories' write times back at the fixed moment: what is done in
  // a directory changes its time, which (at two seconds' resolution) would
  // send it again or not depending on the clock.
  void keepDirectoryTimes() {
    for (const char* d : {"C:\\data", "C:\\data\\sub", "C:\\data\\sub\\deep"})
      if (GetFileAttributesA(d) != INVALID_FILE_ATTRIBUTES) setWriteTime(d, 0);
  }

  orva::test::BxmServ server_;
  std::string out_;
};

// A first incremental stores the tree; a second one with nothing changed
// sends nothing; a third after changes of every kind sends what changed
// and expires what is gone, and the server ends up with the versions the
// changes call for.
TEST_F(BackupRun, IncrementalAfterChangesOfEveryKind) {
  startServer();
  makeTree();
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  EXPECT_EQ(stat("objects backed up"), 8) << out_;
  EXPECT_EQ(stat("objects failed"), 0) << out_;
  EXPECT_NE(out_.find("Normal file-->  5 \\\\node1\\c$\\data\\sub\\deep\\e.txt [Sent]"), std::string::npos) << out_;
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  EXPECT_EQ(stat("objects backed up"), 0) << out_;
  EXPECT_EQ(stat("objects expired"), 0) << out_;
  // Content with a new time, a new size, a file deleted, a directory with
  // its contents deleted, a new empty directory, a rename.
  writeFile("C:\\data\\a.txt", "ALPHA\n");
  setWriteTime("C:\\data\\a.txt", 100);
  writeFile("C:\\data\\b.txt", "bravo, longer\n");
  ASSERT_TRUE(DeleteFileA("C:\\data\\c.txt"));
  ASSERT_TRUE(DeleteFileA("C:\\data\\sub\\deep\\e.txt"));
  ASSERT_TRUE(RemoveDirectoryA("C:\\data\\sub\\deep"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data\\new", nullptr));
  ASSERT_TRUE(MoveFileA("C:\\data\\sub\\d.txt", "C:\\data\\sub\\renamed.txt"));
  keepDirectoryTimes();
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  EXPECT_EQ(stat("objects backed up"), 4) << out_;
  EXPECT_EQ(stat("objects expired"), 4) << out_;
  EXPECT_EQ(stat("objects failed"), 0) << out_;
  for (const char* line : {"Directory-->    0 \\\\node1\\c$\\data\\new [Sent]",
                           "Expiring-->     8 \\\\node1\\c$\\data\\c.txt [Sent]",
                           "Expiring-->     0 \\\\node1\\c$\\data\\sub\\deep [Sent]",
                           "Normal file-->  6 \\\\node1\\c$\\data\\sub\\renamed.txt [Sent]"})
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\n" << out_;
  const std::map<std::string, int> want = {
      {"active \\DATA", 1},           {"active \\DATA\\A.TXT", 1},        {"active \\DATA\\B.TXT", 1},
      {"active \\DATA\\NEW", 1},      {"active \\DATA\\SUB", 1},          {"active \\DATA\\SUB\\RENAMED.TXT", 1},
      {"inactive \\DATA\\A.TXT", 1},  {"inactive \\DATA\\B.TXT", 1},      {"inactive \\DATA\\C.TXT", 1},
      {"inactive \\DATA\\SUB\\D.TXT", 1}, {"inactive \\DATA\\SUB\\DEEP", 1}, {"inactive \\DATA\\SUB\\DEEP\\E.TXT", 1},
  };
  EXPECT_EQ(held(), want) << heldText();

  // The operand's directory gone from the disk: the command refuses the
  // operand (4) and the server keeps what it has.
  ASSERT_EQ(system(("rm -rf '" + hostLinuxPath("C:\\data") + "'").c_str()), 0);
  EXPECT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 4) << out_ << server_.log();
  EXPECT_NE(out_.find("VQS1076E The path could not be found."), std::string::npos) << out_;
  EXPECT_EQ(held(), want) << heldText();
}

// An incremental of the whole file space (the domain's drive) stores the
// files and directories right under the drive's root under their own
// names, in either inventory mode, and a second run expires a directory
// removed there.
TEST_F(BackupRun, WholeFileSpaceIncrementalKeepsTheRootsOwnFiles) {
  for (const char* slow : {"NO", "YES"}) {
    SCOPED_TRACE(slow);
    const std::string d = host_ + "/drive_d_" + slow;
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_TRUE(hostMapDrive('D', d));
    if (!server_.running()) startServer();
    server_.admin({"filespace", "delete", "NODE1", "\\\\node1\\d$"});  // the first round's, if any
    options(std::string("DOMAIN D:\nSLOWINCREMENTAL ") + slow + "\n");
    ASSERT_TRUE(CreateDirectoryA("D:\\dir", nullptr));
    ASSERT_TRUE(CreateDirectoryA("D:\\dir\\in", nullptr));
    writeFile("D:\\dir\\in\\f.txt", "f\n");
    writeFile("D:\\top.txt", "top\n");
    setWriteTime("D:\\dir", 0);
    ASSERT_EQ(program({"incremental"}), 0) << out_ << server_.log();
    EXPECT_EQ(out_.find("[Failed]"), std::string::npos) << out_;
    EXPECT_EQ(stat("objects failed"), 0) << out_;
    EXPECT_NE(out_.find("Normal file-->  4 \\\\node1\\d$\\top.txt [Sent]"), std::string::npos) << out_;
    std::map<std::string, int> want = {{"active \\", 1},          {"active \\DIR", 1},          {"active \\DIR\\IN", 1},
                                       {"active \\DIR\\IN\\F.TXT", 1}, {"active \\TOP.TXT", 1}};
    EXPECT_EQ(held(), want) << heldText();
    ASSERT_TRUE(DeleteFileA("D:\\dir\\in\\f.txt"));
    ASSERT_TRUE(RemoveDirectoryA("D:\\dir\\in"));
    setWriteTime("D:\\dir", 0);
    ASSERT_EQ(program({"incremental"}), 0) << out_ << server_.log();
    EXPECT_EQ(stat("objects backed up"), 0) << out_;
    EXPECT_EQ(stat("objects expired"), 2) << out_;
    want = {{"active \\", 1},           {"active \\DIR", 1},
            {"active \\TOP.TXT", 1},    {"inactive \\DIR\\IN", 1},
            {"inactive \\DIR\\IN\\F.TXT", 1}};
    EXPECT_EQ(held(), want) << heldText();
  }
}

// A file held open without sharing fails alone after its retries; an
// incremental still ends with 0 (it does not count failed objects), the
// excluded file is neither sent nor named, and the next run sends the file
// once it is free.
TEST_F(BackupRun, AFileInUseFailsAloneAndGoesOnTheNextRun) {
  startServer("EXCLUDE C:\\data\\*.tmp\n");
  makeTree();
  writeFile("C:\\data\\skip.tmp", "tmp\n");
  HANDLE h = CreateFileA("C:\\data\\b.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const int rc = program({"incremental", "C:\\data\\*", "-subdir=yes"});
  CloseHandle(h);
  EXPECT_EQ(rc, 0) << out_;
  EXPECT_EQ(stat("objects failed"), 1) << out_;
  EXPECT_EQ(stat("objects backed up"), 7) << out_;
  EXPECT_NE(out_.find("VQS1228E Sending of \\\\node1\\c$\\data\\b.txt failed.\n"
                      "VQS4987E \\\\node1\\c$\\data\\b.txt is in use by another process."),
            std::string::npos)
      << out_;
  EXPECT_EQ(out_.find("skip.tmp"), std::string::npos) << out_;
  EXPECT_EQ(count("active \\DATA\\B.TXT"), 0) << heldText();
  EXPECT_EQ(count("active \\DATA\\SKIP.TMP"), 0) << heldText();
  EXPECT_EQ(count("active \\DATA\\A.TXT"), 1) << heldText();
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(stat("objects backed up"), 1) << out_;
  EXPECT_EQ(stat("objects failed"), 0) << out_;
  EXPECT_EQ(count("active \\DATA\\B.TXT"), 1) << heldText();
  // SELECTIVE counts the failed object: 4.
  h = CreateFileA("C:\\data\\sub\\d.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const int sel = program({"selective", "C:\\data\\sub\\*"});
  CloseHandle(h);
  EXPECT_EQ(sel, 4) << out_;
  EXPECT_EQ(stat("objects failed"), 1) << out_;
}

// RESOURCEUTILIZATION 6 (several sessions) stores the same objects with the
// same data as 1.
TEST_F(BackupRun, SeveralSessionsStoreWhatOneSessionStores) {
  startServer();
  ASSERT_EQ(0, server_.set("objspertxn", "3"));
  std::vector<std::string> args = {"incremental", "-subdir=yes"};
  for (int i = 0; i < 3; ++i) {
    const std::string d = "C:\\data" + std::to_string(i);
    ASSERT_TRUE(CreateDirectoryA(d.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((d + "\\in").c_str(), nullptr));
    for (int j = 0; j < 6; ++j) writeFile(d + "\\f" + std::to_string(j) + ".txt", std::string(997 * j, (char)('a' + j)));
    writeFile(d + "\\in\\g.bin", std::string(70000 + i, (char)i));
    args.push_back(d + "\\*");
  }
  ASSERT_EQ(0, server_.admin({"fault", "delay", "--verb", "EndTxn", "--ms", "300"}));
  std::map<std::string, int> first;
  for (const char* ru : {"1", "6"}) {
    SCOPED_TRACE(ru);
    options(std::string("PASSWORDACCESS GENERATE\nRESOURCEUTILIZATION ") + ru + "\n");
    ASSERT_EQ(program(args), 0) << out_ << server_.log();
    EXPECT_EQ(stat("objects backed up"), 27) << out_;
    EXPECT_EQ(stat("objects failed"), 0) << out_;
    const std::map<std::string, int> got = heldWithData();
    EXPECT_EQ(got.size(), 27u);
    for (auto& [k, n] : got) EXPECT_EQ(n, 1) << k;
    // One session alone, then more than one.
    if (ru[0] == '1') EXPECT_EQ(sessionPeak(), 1);
    else EXPECT_GE(sessionPeak(), 2);
    EXPECT_LE(sessionPeak(), 4) << "above the threshold of RESOURCEUTILIZATION 6";
    if (first.empty()) {
      first = got;
    } else {
      EXPECT_EQ(got, first);
    }
    std::string fs;
    ASSERT_EQ(0, server_.admin({"filespace", "delete", "NODE1", "\\\\node1\\c$"}, "", &fs)) << fs;
  }
}

// A server that ends the transaction with a fatal reason, or that goes away
// while the client waits for its vote or while the file space is being
// registered, makes the command fail (4) with the reason's text; a
// connection dropped once is re-established and everything is stored once.
TEST_F(BackupRun, AFailingServerNeverEndsInSuccess) {
  startServer();
  makeTree();
  // Reason 5 for the file space's registration (the first transaction) or
  // for the data (the second).
  for (const char* after : {"1", "2"}) {
    SCOPED_TRACE(after);
    ASSERT_EQ(0, server_.admin({"fault", "set", "--verb", "EndTxn", "--result", "5", "--times", "1", "--after", after}));
    EXPECT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 4) << out_;
    EXPECT_NE(out_.find("VQS1305E The server ended the operation (reason 5)."), std::string::npos) << out_;
    EXPECT_EQ(out_.find("finished successfully"), std::string::npos) << out_;
    EXPECT_EQ(held().size(), 0u) << heldText();
    server_.admin({"filespace", "delete", "NODE1", "\\\\node1\\c$"});
  }

  ASSERT_EQ(0, server_.admin({"fault", "clear"}));
  ASSERT_EQ(0, server_.admin({"fault", "drop-after", "--verb", "EndTxn", "--times", "1", "--after", "2"}));
  options("COMMRESTARTINTERVAL 0\n");
  EXPECT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_NE(out_.find("VQS1551I The session has been re-established."), std::string::npos) << out_;
  auto got = held();
  EXPECT_EQ(got.size(), 8u) << heldText();
  for (auto& [k, n] : got) EXPECT_EQ(k.rfind("active ", 0) == 0 && n == 1, true) << heldText();
  ASSERT_EQ(0, server_.admin({"fault", "clear"}));

  // The server killed while it delays its vote on the file space (the first
  // transaction) or on the data (the second).
  for (const char* after : {"1", "2"}) {
    SCOPED_TRACE(after);
    ASSERT_EQ(0, server_.admin({"filespace", "delete", "NODE1", "\\\\node1\\c$"}));
    ASSERT_EQ(0, server_.admin({"fault", "delay", "--verb", "EndTxn", "--ms", "4000", "--after", after, "--times", "1"}));
    options("COMMRESTARTDURATION 0\nCOMMRESTARTINTERVAL 0\n");
    int rc = 0;
    std::string text;
    std::thread t([&] { rc = clctest::program({"incremental", "C:\\data\\*", "-subdir=yes"}, "", &text, 60); });
    std::this_thread::sleep_for(std::chrono::milliseconds(3400));
    server_.kill9();
    t.join();
    EXPECT_EQ(rc, 4) << text;
    EXPECT_NE(text.find("VQS1017E A TCP/IP communication error occurred."), std::string::npos) << text;
    EXPECT_EQ(text.find("finished successfully"), std::string::npos) << text;
    // Output to a pipe: no progress indicator while the client waits.
    EXPECT_EQ(text.find("> ["), std::string::npos) << text;
    // The store is whole, and a rerun stores every object once.
    std::string error, verify;
    ASSERT_EQ(server_.start(&error, {"--port", std::to_string(server_.port())}), 0) << error;
    EXPECT_EQ(0, server_.admin({"object", "verify"}, "", &verify)) << verify;
    ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
    got = held();
    EXPECT_EQ(got.size(), 8u) << heldText();
    for (auto& [k, n] : got) EXPECT_EQ(k.rfind("active ", 0) == 0 && n == 1, true) << heldText();
  }
}

// Names with blanks and beyond ASCII are stored and found again: the
// second run sends nothing.
TEST_F(BackupRun, NamesWithBlanksAndAccentsCompareOnTheNextRun) {
  startServer();
  ASSERT_TRUE(CreateDirectoryA("C:\\my data", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\my data\\sub dir \xc3\xa9t\xc3\xa9", nullptr));
  writeFile("C:\\my data\\file with spaces.txt", "s\n");
  writeFile("C:\\my data\\caf\xc3\xa9.txt", "u\n");
  writeFile("C:\\my data\\sub dir \xc3\xa9t\xc3\xa9\\na\xc3\xafve.txt", "n\n");
  ASSERT_EQ(program({"incremental", "C:\\my data\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(stat("objects backed up"), 5) << out_;
  EXPECT_EQ(held().size(), 5u) << heldText();
  ASSERT_EQ(program({"incremental", "C:\\my data\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(stat("objects backed up"), 0) << out_;
  EXPECT_EQ(stat("objects expired"), 0) << out_;
  EXPECT_EQ(held().size(), 5u) << heldText();
}

// ARCHIVE with a description and DELETEFILES: every object archived with
// the description, the files removed from disk, the directories kept.
TEST_F(BackupRun, ArchiveWithDeleteFilesRemovesTheArchivedFilesOnly) {
  startServer();
  makeTree();
  ASSERT_EQ(program({"archive", "C:\\data\\*", "-subdir=yes", "-description=first set", "-deletefiles"}), 0) << out_;
  EXPECT_EQ(stat("objects failed"), 0) << out_;
  std::map<std::string, int> want;
  for (const char* n : {"\\DATA", "\\DATA\\A.TXT", "\\DATA\\B.TXT", "\\DATA\\C.TXT", "\\DATA\\SUB", "\\DATA\\SUB\\D.TXT",
                        "\\DATA\\SUB\\DEEP", "\\DATA\\SUB\\DEEP\\E.TXT"})
    want[std::string("archive ") + n] = 1;
  EXPECT_EQ(held(), want) << heldText();
  for (const char* f : {"C:\\data\\a.txt", "C:\\data\\b.txt", "C:\\data\\c.txt", "C:\\data\\sub\\d.txt",
                        "C:\\data\\sub\\deep\\e.txt"})
    EXPECT_EQ(GetFileAttributesA(f), INVALID_FILE_ATTRIBUTES) << f;
  for (const char* d : {"C:\\data", "C:\\data\\sub", "C:\\data\\sub\\deep"})
    EXPECT_NE(GetFileAttributesA(d) & FILE_ATTRIBUTE_DIRECTORY, 0u) << d;
  ASSERT_EQ(program({"query", "archive", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_NE(out_.find("\\\\node1\\c$\\data\\sub\\deep\\e.txt 12/"), std::string::npos) << out_;
  size_t n = 0;
  for (size_t at = out_.find(" first set\n"); at != std::string::npos; at = out_.find(" first set\n", at + 1)) ++n;
  EXPECT_EQ(n, 7u) << out_;
}

// Between two incrementals each file gets one change: attribute-only
// changes (read-only, hidden, the archive bit cleared) update the stored
// attributes, a new write time, security descriptor or named stream sends
// the file again; a restore then gives back data, attributes, write time,
// stream and descriptor of every file.
TEST_F(BackupRun, EachKindOfChangeUpdatesOrSendsAndTheRestoreGivesItBack) {
  hostSetVolume('C', nullptr, nullptr, "NTFS");
  startServer();
  ASSERT_TRUE(CreateDirectoryA("C:\\m", nullptr));
  const char* names[] = {"ro", "sd", "stream", "mtime", "hidden", "arch", "same"};
  for (const char* f : names) {
    writeFile(std::string("C:\\m\\") + f, std::string("data of ") + f);
    setWriteTime(std::string("C:\\m\\") + f, 0);
  }
  setWriteTime("C:\\m", 0);
  ASSERT_EQ(program({"incremental", "C:\\m\\*"}), 0) << out_;
  ASSERT_EQ(stat("objects backed up"), 8) << out_;
  ASSERT_TRUE(SetFileAttributesA("C:\\m\\ro", FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(SetFileAttributesA("C:\\m\\hidden", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(SetFileAttributesA("C:\\m\\arch", FILE_ATTRIBUTE_NORMAL));
  {
    HANDLE h = CreateFileA("C:\\m\\stream:side", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "xyz", 3, &n, nullptr));
    CloseHandle(h);
    setWriteTime("C:\\m\\stream", 0);
  }
  setWriteTime("C:\\m\\mtime", 500);
  // Owner Administrators, group SYSTEM, a DACL letting Everyone read.
  const unsigned char sd[] = {1, 0, 0x04, 0x80, 20, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0, 48, 0, 0, 0,
                              1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0,
                              1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0,
                              2, 0, 28, 0, 1, 0, 0, 0, 0, 0, 20, 0, 0x89, 0, 0x12, 0,
                              1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  ASSERT_TRUE(SetFileSecurityA("C:\\m\\sd", what, (PSECURITY_DESCRIPTOR)sd));
  setWriteTime("C:\\m\\sd", 0);
  setWriteTime("C:\\m", 0);
  ASSERT_EQ(program({"incremental", "C:\\m\\*"}), 0) << out_;
  EXPECT_EQ(stat("objects backed up"), 3) << out_;
  EXPECT_EQ(stat("objects updated"), 3) << out_;
  EXPECT_EQ(stat("objects failed"), 0) << out_;
  for (const char* line : {"Updating-->     10 \\\\node1\\c$\\m\\ro [Sent]", "Updating-->     14 \\\\node1\\c$\\m\\hidden [Sent]",
                           "Updating-->     12 \\\\node1\\c$\\m\\arch [Sent]", "Normal file-->  10 \\\\node1\\c$\\m\\sd [Sent]",
                           "Normal file-->  14 \\\\node1\\c$\\m\\stream [Sent]",
                           "Normal file-->  13 \\\\node1\\c$\\m\\mtime [Sent]"})
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\n" << out_;
  const std::map<std::string, int> want = {
      {"active \\M", 1},        {"active \\M\\ARCH", 1},   {"active \\M\\HIDDEN", 1},  {"active \\M\\MTIME", 1},
      {"active \\M\\RO", 1},    {"active \\M\\SAME", 1},   {"active \\M\\SD", 1},      {"active \\M\\STREAM", 1},
      {"inactive \\M\\MTIME", 1}, {"inactive \\M\\SD", 1}, {"inactive \\M\\STREAM", 1}};
  EXPECT_EQ(held(), want) << heldText();

  ASSERT_EQ(program({"restore", "C:\\m\\*", "C:\\out\\"}), 0) << out_;
  auto descriptor = [&](const std::string& name) {
    DWORD need = 0;
    GetFileSecurityA(name.c_str(), what, nullptr, 0, &need);
    std::string d(need, '\0');
    if (need && !GetFileSecurityA(name.c_str(), what, d.data(), need, &need)) d = "<unreadable>";
    return d;
  };
  for (const char* f : names) {
    SCOPED_TRACE(f);
    const std::string a = std::string("C:\\m\\") + f, b = std::string("C:\\out\\m\\") + f;
    WIN32_FILE_ATTRIBUTE_DATA x{}, y{};
    ASSERT_TRUE(GetFileAttributesExA(a.c_str(), GetFileExInfoStandard, &x));
    ASSERT_TRUE(GetFileAttributesExA(b.c_str(), GetFileExInfoStandard, &y)) << out_;
    EXPECT_EQ(readFile(b), readFile(a));
    EXPECT_EQ(y.dwFileAttributes, x.dwFileAttributes);
    EXPECT_EQ(y.ftLastWriteTime.dwLowDateTime, x.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(y.ftLastWriteTime.dwHighDateTime, x.ftLastWriteTime.dwHighDateTime);
    EXPECT_EQ(readFile(b + ":side"), readFile(a + ":side"));
    EXPECT_TRUE(descriptor(b) == descriptor(a));
  }
  EXPECT_EQ(readFile("C:\\out\\m\\stream:side"), "xyz");
  EXPECT_GE(descriptor("C:\\out\\m\\sd").size(), 40u);
  EXPECT_FALSE(descriptor("C:\\out\\m\\sd") == descriptor("C:\\out\\m\\same")) << "the descriptor set was restored";
}

// Include and exclude statements read bottom up: an INCLUDE below a wider
// EXCLUDE keeps its file, EXCLUDE.DIR takes a whole directory out; what a
// new statement excludes after it was backed up is expired.
TEST_F(BackupRun, ExclusionsAddedLaterExpireWhatTheyNowExclude) {
  startServer();
  makeTree();
  writeFile("C:\\data\\x.tmp", "t\n");
  writeFile("C:\\data\\sub\\y.tmp", "t\n");
  writeFile("C:\\data\\sub\\keep.tmp", "k\n");
  keepDirectoryTimes();
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(held().size(), 11u) << heldText();
  options("EXCLUDE C:\\data\\...\\*.tmp\nINCLUDE C:\\data\\sub\\keep.tmp\nEXCLUDE.DIR C:\\data\\sub\\deep\n");
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(stat("objects expired"), 4) << out_;
  EXPECT_EQ(stat("objects backed up"), 0) << out_;
  const std::map<std::string, int> want = {
      {"active \\DATA", 1},          {"active \\DATA\\A.TXT", 1},          {"active \\DATA\\B.TXT", 1},
      {"active \\DATA\\C.TXT", 1},   {"active \\DATA\\SUB", 1},            {"active \\DATA\\SUB\\D.TXT", 1},
      {"active \\DATA\\SUB\\KEEP.TMP", 1}, {"inactive \\DATA\\SUB\\DEEP", 1}, {"inactive \\DATA\\SUB\\DEEP\\E.TXT", 1},
      {"inactive \\DATA\\SUB\\Y.TMP", 1},  {"inactive \\DATA\\X.TMP", 1}};
  EXPECT_EQ(held(), want) << heldText();
  // New files the statements exclude are not sent.
  writeFile("C:\\data\\new.tmp", "n\n");
  writeFile("C:\\data\\sub\\deep\\new.txt", "n\n");
  keepDirectoryTimes();
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(stat("objects backed up"), 0) << out_;
  EXPECT_EQ(held(), want) << heldText();
}

// What the operand's options select: without SUBDIR the subdirectory
// itself but nothing in it; DIRSONLY the directories alone; a pattern the
// matching files of every level (and their directories as parents).
TEST_F(BackupRun, SubdirDirsOnlyAndPatternsSelectWhatTheySay) {
  startServer();
  makeTree();
  writeFile("C:\\data\\sub\\z.dat", "z\n");
  const struct {
    std::vector<std::string> args;
    std::vector<const char*> held;
  } cases[] = {
      {{"incremental", "C:\\data\\*"}, {"\\DATA", "\\DATA\\A.TXT", "\\DATA\\B.TXT", "\\DATA\\C.TXT", "\\DATA\\SUB"}},
      {{"incremental", "C:\\data\\*", "-subdir=yes", "-dirsonly"}, {"\\DATA", "\\DATA\\SUB", "\\DATA\\SUB\\DEEP"}},
      {{"selective", "C:\\data\\*", "-subdir=yes", "-filesonly"},
       {"\\DATA", "\\DATA\\A.TXT", "\\DATA\\B.TXT", "\\DATA\\C.TXT", "\\DATA\\SUB", "\\DATA\\SUB\\D.TXT",
        "\\DATA\\SUB\\Z.DAT", "\\DATA\\SUB\\DEEP", "\\DATA\\SUB\\DEEP\\E.TXT"}},
      {{"incremental", "C:\\data\\*.txt", "-subdir=yes"},
       {"\\DATA", "\\DATA\\A.TXT", "\\DATA\\B.TXT", "\\DATA\\C.TXT", "\\DATA\\SUB", "\\DATA\\SUB\\D.TXT",
        "\\DATA\\SUB\\DEEP", "\\DATA\\SUB\\DEEP\\E.TXT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "") + (c.args.size() > 3 ? " " + c.args[3] : ""));
    server_.admin({"filespace", "delete", "NODE1", "\\\\node1\\c$"});
    ASSERT_EQ(program(c.args), 0) << out_;
    std::map<std::string, int> want;
    for (const char* n : c.held) want[std::string("active ") + n] = 1;
    EXPECT_EQ(held(), want) << heldText() << out_;
  }
}

// The transaction limits reach the server as set: the server's group
// maximum of 3 puts three objects in each transaction; TXNBYTELIMIT 300
// (KB) lets no two 200 KB files share one.
TEST_F(BackupRun, TransactionLimitsShapeTheTransactions) {
  const struct {
    const char* objsPerTxn;
    const char* byteLimit;
    size_t fileSize;
    const char* shape;  // B begin, I insert, E end, after the file space's own
  } cases[] = {
      {"3", "2048", 10, "BIIIE BIIIE BIE "},
      {"256", "300", 200 * 1024, "BIIE BIE BIE BIE BIE BIE "},
      {"256", "2048", 200 * 1024, "BIIIIIIIE "},
  };
  startServer();
  ASSERT_TRUE(CreateDirectoryA("C:\\t", nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.objsPerTxn) + " " + c.byteLimit);
    ASSERT_EQ(0, server_.set("objspertxn", c.objsPerTxn));
    server_.admin({"filespace", "delete", "NODE1", "\\\\node1\\c$"});  // the case before's, if any
    for (int i = 0; i < 6; ++i) writeFile("C:\\t\\f" + std::to_string(i), std::string(c.fileSize, (char)('a' + i)));
    options(std::string("TXNBYTELIMIT ") + c.byteLimit + "\n");
    std::string before;
    ASSERT_EQ(0, server_.admin({"session", "log", "--node", "NODE1"}, "", &before));
    ASSERT_EQ(program({"incremental", "C:\\t\\*"}), 0) << out_;
    EXPECT_EQ(stat("objects backed up"), 7) << out_;
    std::string log;
    ASSERT_EQ(0, server_.admin({"session", "log", "--node", "NODE1"}, "", &log));
    // The sessions of this run: their lines follow those of the runs before.
    const size_t peak = before.find("\nNODE ");
    log = log.substr(peak == std::string::npos ? 0 : peak);
    std::string shape;
    for (size_t at = 0; (at = log.find("<   ", at)) != std::string::npos;) {
      at += 4;
      const std::string v = log.substr(at, log.find(' ', at) - at);
      if (v == "BeginTxnEnhanced") shape += "B";
      if (v == "BackInsEnhanced") shape += "I";
      if (v == "EndTxn") shape += shape.empty() || shape.back() == ' ' ? "" : "E ";
    }
    EXPECT_EQ(shape, c.shape);
  }
}

// A path past 1,024 bytes ends the backup with 128: the command fails (4)
// and says so, and the error log names the path; nothing crashes.
TEST_F(BackupRun, APathTooLongFailsTheBackupAndIsNamedInTheErrorLog) {
  startServer();
  makeTree();
  std::string p = "C:\\long", lp = hostLinuxPath("C:\\long");
  ASSERT_EQ(mkdir(lp.c_str(), 0700), 0);
  while (p.size() < 1100) {
    p += "\\" + std::string(100, 'd');
    lp += "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(lp.c_str(), 0700), 0) << p.size();
  }
  FILE* f = fopen((lp + "/f.txt").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("deep\n", f);
  fclose(f);
  const int rc = program({"incremental", "C:\\long\\*", "-subdir=yes"});
  EXPECT_EQ(rc, 4) << out_;
  EXPECT_NE(out_.find("VQS4031E The operation failed with return code 128: \\\\node1\\c$"), std::string::npos) << out_;
  WIN32_FIND_DATAA fd;
  std::string log;
  HANDLE h = FindFirstFileA("C:\\work\\*.log", &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do log += readFile(std::string("C:\\work\\") + fd.cFileName);
    while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  EXPECT_NE(log.find("Reading the directory failed with return code 128: \\\\node1\\c$\\long\\" + std::string(100, 'd')),
            std::string::npos)
      << log;
}

// Operands at a drive's root: an incremental of D:\* keeps the root's own
// files in step (a deleted one expires); SELECTIVE and ARCHIVE of such an
// operand store the root directory too, not refuse it as excluded.
TEST_F(BackupRun, OperandsAtTheRootOfADrive) {
  ASSERT_EQ(mkdir((host_ + "/drive_d").c_str(), 0700), 0);
  ASSERT_TRUE(hostMapDrive('D', host_ + "/drive_d"));
  startServer();
  ASSERT_TRUE(CreateDirectoryA("D:\\dir", nullptr));
  writeFile("D:\\dir\\f.txt", "f\n");
  writeFile("D:\\top.txt", "top\n");
  writeFile("D:\\gone.txt", "gone\n");
  ASSERT_EQ(program({"incremental", "D:\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(stat("objects backed up"), 4) << out_;
  ASSERT_TRUE(DeleteFileA("D:\\gone.txt"));
  ASSERT_EQ(program({"incremental", "D:\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(stat("objects backed up"), 0) << out_;
  EXPECT_EQ(stat("objects expired"), 1) << out_;
  std::map<std::string, int> want = {
      {"active \\DIR", 1}, {"active \\DIR\\F.TXT", 1}, {"active \\TOP.TXT", 1}, {"inactive \\GONE.TXT", 1}};
  EXPECT_EQ(held(), want) << heldText();

  ASSERT_EQ(program({"selective", "D:\\top.txt"}), 0) << out_;
  EXPECT_EQ(out_.find("excluded"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Directory-->    0 \\\\node1\\d$\\ [Sent]"), std::string::npos) << out_;
  EXPECT_EQ(stat("objects backed up"), 2) << out_;
  want["active \\"] = 1;
  want["inactive \\TOP.TXT"] = 1;
  EXPECT_EQ(held(), want) << heldText();

  ASSERT_EQ(program({"archive", "D:\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(out_.find("excluded"), std::string::npos) << out_;
  for (const char* n : {"\\", "\\DIR", "\\DIR\\F.TXT", "\\TOP.TXT"}) want[std::string("archive ") + n] = 1;
  EXPECT_EQ(held(), want) << heldText();
}

// A directory replaced by a file of its name and a file by a directory:
// the old object goes (a directory with all below it), the new one is
// sent, and the next run finds nothing to do.  ARCHIVE with DELETEFILES
// then deletes what it archived, a read-only file too, and keeps the file
// it could not read.
TEST_F(BackupRun, ObjectsThatChangeTypeAndArchiveDeletionOfWhatWasStored) {
  startServer();
  makeTree();
  writeFile("C:\\data\\ro.txt", "ro\n");
  keepDirectoryTimes();
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  ASSERT_EQ(system(("rm -rf '" + hostLinuxPath("C:\\data\\sub") + "'").c_str()), 0);
  writeFile("C:\\data\\sub", "now a file\n");
  ASSERT_TRUE(DeleteFileA("C:\\data\\a.txt"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data\\a.txt", nullptr));
  writeFile("C:\\data\\a.txt\\inner", "inner\n");
  keepDirectoryTimes();
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(stat("objects backed up"), 3) << out_;
  EXPECT_EQ(stat("objects expired"), 5) << out_;
  for (const char* line : {"Directory-->    0 \\\\node1\\c$\\data\\a.txt [Sent]",
                           "Expiring-->     6 \\\\node1\\c$\\data\\a.txt [Sent]",
                           "Expiring-->     0 \\\\node1\\c$\\data\\sub [Sent]",
                           "Normal file-->  11 \\\\node1\\c$\\data\\sub [Sent]"})
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\n" << out_;
  const std::map<std::string, int> want = {
      {"active \\DATA", 1},         {"active \\DATA\\A.TXT", 1},        {"active \\DATA\\A.TXT\\INNER", 1},
      {"active \\DATA\\B.TXT", 1},  {"active \\DATA\\C.TXT", 1},        {"active \\DATA\\RO.TXT", 1},
      {"active \\DATA\\SUB", 1},    {"inactive \\DATA\\A.TXT", 1},      {"inactive \\DATA\\SUB", 1},
      {"inactive \\DATA\\SUB\\D.TXT", 1}, {"inactive \\DATA\\SUB\\DEEP", 1}, {"inactive \\DATA\\SUB\\DEEP\\E.TXT", 1}};
  EXPECT_EQ(held(), want) << heldText();
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(stat("objects backed up"), 0) << out_;
  EXPECT_EQ(stat("objects expired"), 0) << out_;

  ASSERT_TRUE(SetFileAttributesA("C:\\data\\ro.txt", FILE_ATTRIBUTE_READONLY));
  HANDLE h = CreateFileA("C:\\data\\b.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const int rc = program({"archive", "C:\\data\\*.txt", "-deletefiles"});
  CloseHandle(h);
  EXPECT_EQ(rc, 4) << out_;
  EXPECT_EQ(stat("objects failed"), 1) << out_;
  EXPECT_EQ(readFile("C:\\data\\b.txt"), "bravo\n");
  EXPECT_EQ(GetFileAttributesA("C:\\data\\c.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("C:\\data\\ro.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(count("archive \\DATA\\C.TXT"), 1) << heldText();
  EXPECT_EQ(count("archive \\DATA\\RO.TXT"), 1) << heldText();
  EXPECT_EQ(count("archive \\DATA\\B.TXT"), 0) << heldText();
}

// With SUBFILEBACKUP and a server that allows it, the second run of a
// changed large file stores a small delta, and the restore puts the whole
// new file back.
TEST_F(BackupRun, ASecondRunOfAChangedLargeFileStoresADeltaThatRestores) {
  startServer("SUBFILEBACKUP YES\nSUBFILECACHEPATH C:\\cache\nSUBFILECACHESIZE 10\n");
  ASSERT_EQ(0, server_.set("deltamode", "2"));
  ASSERT_TRUE(CreateDirectoryA("C:\\cache", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\sf", nullptr));
  std::string data(300000, '\0');
  uint32_t x = 7;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = (char)(x >> 24);
  }
  writeFile("C:\\sf\\big", data);
  setWriteTime("C:\\sf\\big", 0);
  ASSERT_EQ(program({"incremental", "C:\\sf\\*"}), 0) << out_;
  data[1000] ^= 1;
  data[200000] ^= 1;
  writeFile("C:\\sf\\big", data);
  setWriteTime("C:\\sf\\big", 100);
  setWriteTime("C:\\sf", 0);
  ASSERT_EQ(program({"incremental", "C:\\sf\\*"}), 0) << out_;
  EXPECT_EQ(stat("objects backed up"), 1) << out_;
  std::map<std::string, int> sizes = heldWithData();
  unsigned long long active = 0;
  for (auto& [k, n] : sizes)
    if (k.rfind("active ", 0) == 0 && k.size() > 7 && k.compare(k.size() - 7, 7, "\\SF\\BIG") == 0)
      active = std::stoull(k.substr(7));
  EXPECT_GT(active, 0u) << heldText();
  EXPECT_LT(active, data.size() / 4) << "a delta, not the file";
  ASSERT_EQ(program({"restore", "C:\\sf\\big", "C:\\out\\"}), 0) << out_;
  EXPECT_TRUE(readFile("C:\\out\\big") == data) << out_;
}

// INCRBYDATE after an incremental of the whole file space: only what was
// written since that incremental goes, and nothing is expired.
TEST_F(BackupRun, IncrementalByDateSendsWhatIsNewerAndExpiresNothing) {
  ASSERT_EQ(mkdir((host_ + "/drive_d").c_str(), 0700), 0);
  ASSERT_TRUE(hostMapDrive('D', host_ + "/drive_d"));
  startServer("DOMAIN D:\n");
  ASSERT_TRUE(CreateDirectoryA("D:\\dir", nullptr));
  writeFile("D:\\dir\\old.txt", "old\n");
  writeFile("D:\\dir\\gone.txt", "gone\n");
  setWriteTime("D:\\dir\\old.txt", 0);
  setWriteTime("D:\\dir\\gone.txt", 0);
  ASSERT_EQ(program({"incremental"}), 0) << out_;
  // The file space's dates have a resolution of one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  writeFile("D:\\dir\\new.txt", "new\n");
  ASSERT_TRUE(DeleteFileA("D:\\dir\\gone.txt"));
  setWriteTime("D:\\dir", 0);
  ASSERT_EQ(program({"incremental", "-incrbydate"}), 0) << out_;
  EXPECT_NE(out_.find("VQS1157I Incremental-by-date backup of \\\\node1\\d$"), std::string::npos) << out_;
  EXPECT_EQ(stat("objects backed up"), 1) << out_;
  EXPECT_EQ(stat("objects expired"), 0) << out_;
  EXPECT_NE(out_.find("Normal file-->  4 \\\\node1\\d$\\dir\\new.txt [Sent]"), std::string::npos) << out_;
  const std::map<std::string, int> want = {{"active \\", 1},
                                           {"active \\DIR", 1},
                                           {"active \\DIR\\GONE.TXT", 1},
                                           {"active \\DIR\\NEW.TXT", 1},
                                           {"active \\DIR\\OLD.TXT", 1}};
  EXPECT_EQ(held(), want) << heldText();
}

// A directory renamed: the old name goes from the server with its
// contents, the new one is sent with them.
TEST_F(BackupRun, ARenamedDirectoryGoesUnderItsNewName) {
  startServer();
  makeTree();
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  ASSERT_TRUE(MoveFileA("C:\\data\\sub", "C:\\data\\moved"));
  keepDirectoryTimes();
  setWriteTime("C:\\data\\moved", 0);
  ASSERT_EQ(program({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_;
  EXPECT_EQ(stat("objects backed up"), 4) << out_;
  EXPECT_EQ(stat("objects expired"), 4) << out_;
  const std::map<std::string, int> want = {
      {"active \\DATA", 1},           {"active \\DATA\\A.TXT", 1},          {"active \\DATA\\B.TXT", 1},
      {"active \\DATA\\C.TXT", 1},    {"active \\DATA\\MOVED", 1},          {"active \\DATA\\MOVED\\D.TXT", 1},
      {"active \\DATA\\MOVED\\DEEP", 1}, {"active \\DATA\\MOVED\\DEEP\\E.TXT", 1}, {"inactive \\DATA\\SUB", 1},
      {"inactive \\DATA\\SUB\\D.TXT", 1}, {"inactive \\DATA\\SUB\\DEEP", 1},  {"inactive \\DATA\\SUB\\DEEP\\E.TXT", 1}};
  EXPECT_EQ(held(), want) << heldText();
}

}  // namespace
