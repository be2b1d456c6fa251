// Scenarios of the whole client against the test backup server: names
// beyond ASCII, and versions kept by the server's policy across backups,
// deletions and expiry.
#include <regex>
#include <chrono>
#include <sstream>
#include <thread>
#include <string>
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

class ServerScenarioE2E : public clctest::ClientHostTest {
 protected:
  void SetUp() override {
    ClientHostTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(startNode1Server(server_));
  }
  void TearDown() override {
    if (server_.running()) server_.stop();
    ClientHostTest::TearDown();
  }
  int run(const std::vector<std::string>& args) {
    out_.clear();
    return clctest::program(args, "", &out_);
  }
  // The server's versions of names containing `part`: active and inactive.
  void versions(const std::string& part, int* active, int* inactive) {
    std::string list;
    ASSERT_EQ(0, server_.admin({"object", "list"}, "", &list));
    *active = *inactive = 0;
    std::istringstream in(list);
    for (std::string l; std::getline(in, l);) {
      if (l.find(part) == std::string::npos) continue;
      *active += l.find(" active ") != std::string::npos;
      *inactive += l.find(" inactive ") != std::string::npos;
    }
  }
  orva::test::BxmServ server_;
  std::string out_;
};

// The client sends the names of a file system without case upper-cased in
// its code page (1252 here).
const char kName[] = "\\DONN\xC9" "ES \xC0 GARDER\\\xC9T\xC9.TXT";

TEST_F(ServerScenarioE2E, ADirectoryNamedBeyondAsciiIsQueriedKeptOnceAndExpired) {
  const std::string dir = "C:\\donn\xE9" "es \xC0 garder";  // "données À garder", code page 1252
  ASSERT_TRUE(CreateDirectoryA(dir.c_str(), nullptr));
  writeFile(dir + "\\\xE9t\xE9.txt", "summer\n");
  writeFile(dir + "\\plain.txt", "plain\n");
  ASSERT_EQ(run({"incremental", dir + "\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  int active = 0, inactive = 0;
  versions(kName, &active, &inactive);
  EXPECT_EQ(1, active);
  // An unchanged file is not sent again: the server answered the
  // directory's inventory query.
  ASSERT_EQ(run({"incremental", dir + "\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  versions(kName, &active, &inactive);
  EXPECT_EQ(1, active);
  EXPECT_EQ(0, inactive) << "the unchanged file was backed up again";
  ASSERT_EQ(run({"query", "backup", dir + "\\*"}), 0) << out_ << server_.log();
  int listed = 0;
  std::istringstream lines(out_);
  for (std::string l; std::getline(lines, l);) listed += l.find(" garder\\") != std::string::npos && l.find(".txt") != std::string::npos;
  EXPECT_EQ(2, listed) << out_;
  // Gone from the disk: the next incremental expires it on the server.
  ASSERT_TRUE(DeleteFileA((dir + "\\\xE9t\xE9.txt").c_str()));
  ASSERT_EQ(run({"incremental", dir + "\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  versions(kName, &active, &inactive);
  EXPECT_EQ(0, active) << out_;
  EXPECT_EQ(1, inactive) << out_;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// The server's policy keeps two versions while the file exists and one
// after its deletion; the client's listings, restores and the server's
// expiry follow, each run on top of the one before.
TEST_F(ServerScenarioE2E, VersionsByPolicyAcrossBackupsDeletionAndExpiry) {
  ASSERT_EQ(0, server_.admin({"policy", "copygroup", "define", "STANDARD", "STANDARD", "STANDARD", "backup",
                              "--verexists", "2", "--verdeleted", "1", "--retextra", "10", "--retonly", "20"}));
  ASSERT_EQ(0, server_.admin({"policy", "activate", "STANDARD", "STANDARD"}));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  const std::string file = "C:\\data\\v.txt";
  const char* const kContents[] = {"first\n", "second, longer\n", "third and last\n"};
  int active = 0, inactive = 0;
  for (const char* text : kContents) {
    writeFile(file, text);
    ASSERT_EQ(run({"selective", file}), 0) << out_ << server_.log();
  }
  versions("\\V.TXT", &active, &inactive);
  EXPECT_EQ(1, active);
  EXPECT_EQ(1, inactive) << "the oldest of three versions is kept against a policy of two";
  ASSERT_EQ(run({"query", "backup", file, "-inactive"}), 0) << out_ << server_.log();
  int listedA = 0, listedI = 0;
  {
    std::istringstream lines(out_);
    for (std::string l; std::getline(lines, l);) {
      if (l.find("\\data\\v.txt") == std::string::npos) continue;
      listedA += l.find("  A  ") != std::string::npos;
      listedI += l.find("  I  ") != std::string::npos;
    }
  }
  EXPECT_EQ(1, listedA) << out_;
  EXPECT_EQ(1, listedI) << out_;
  // Gone from the disk: the incremental deletes it on the server, which
  // keeps the newest version alone.
  ASSERT_TRUE(DeleteFileA(file.c_str()));
  ASSERT_EQ(run({"incremental", "C:\\data\\*"}), 0) << out_ << server_.log();
  versions("\\V.TXT", &active, &inactive);
  EXPECT_EQ(0, active);
  EXPECT_EQ(1, inactive);
  // The inactive version comes back byte for byte.
  ASSERT_EQ(run({"restore", file, "C:\\back\\", "-inactive"}), 0) << out_ << server_.log();
  FILE* f = _fsopen("C:\\back\\v.txt", "rb", _SH_DENYNO);
  ASSERT_NE(f, nullptr) << out_;
  char buf[64] = {};
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  EXPECT_EQ(std::string(kContents[2]), std::string(buf, n));
  // Its days: the last version of a deleted file is kept 20 days.
  std::string out, err;
  ASSERT_EQ(0, server_.admin({"expire", "--now", "+19d"}, "", &out, &err)) << err;
  EXPECT_NE(out.find("expired 0 versions"), std::string::npos) << out;
  ASSERT_EQ(0, server_.admin({"expire", "--now", "+21d"}, "", &out, &err)) << err;
  EXPECT_NE(out.find("expired 1 version,"), std::string::npos) << out;
  run({"query", "backup", file, "-inactive"});
  EXPECT_NE(out_.find("No objects were found"), std::string::npos) << out_;
  ASSERT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// An include statement binding the files to another class: the next
// incremental rebinds the unchanged file (no data sent), and the server's
// versions take that class and its copy group.
TEST_F(ServerScenarioE2E, AnIncludeOfAnotherClassRebindsTheUnchangedFile) {
  ASSERT_EQ(0, server_.admin({"policy", "class", "define", "STANDARD", "STANDARD", "KEEPLONG"}));
  ASSERT_EQ(0, server_.admin({"policy", "copygroup", "define", "STANDARD", "STANDARD", "KEEPLONG", "backup",
                              "--verexists", "5"}));
  ASSERT_EQ(0, server_.admin({"policy", "activate", "STANDARD", "STANDARD"}));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  writeFile("C:\\data\\r.txt", "rebind me\n");
  ASSERT_EQ(run({"incremental", "C:\\data\\*"}), 0) << out_ << server_.log();
  writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                     std::to_string(server_.port()) + "\nNODENAME NODE1\n"
                                     "INCLUDE C:\\data\\* KEEPLONG\n");
  ASSERT_EQ(run({"incremental", "C:\\data\\*"}), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("Rebinding-->"), std::string::npos) << out_;
  ASSERT_EQ(run({"query", "backup", "C:\\data\\r.txt"}), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("KEEPLONG"), std::string::npos) << out_;
  int active = 0, inactive = 0;
  versions("\\R.TXT", &active, &inactive);
  EXPECT_EQ(1, active);
  EXPECT_EQ(0, inactive) << "the rebind stored a new version";
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// A changed attribute alone is an update of the version (no new one); the
// attributes restore with it.
TEST_F(ServerScenarioE2E, AnAttributeChangeUpdatesTheVersionInPlace) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  writeFile("C:\\data\\u.txt", "update me\n");
  ASSERT_EQ(run({"incremental", "C:\\data\\*"}), 0) << out_ << server_.log();
  ASSERT_TRUE(SetFileAttributesA("C:\\data\\u.txt", FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(run({"incremental", "C:\\data\\*"}), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("Updating-->"), std::string::npos) << out_;
  int active = 0, inactive = 0;
  versions("\\U.TXT", &active, &inactive);
  EXPECT_EQ(1, active);
  EXPECT_EQ(0, inactive) << "the update stored a new version";
  ASSERT_EQ(run({"restore", "C:\\data\\u.txt", "C:\\back\\"}), 0) << out_ << server_.log();
  DWORD attrs = GetFileAttributesA("C:\\back\\u.txt");
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES) << out_;
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_READONLY) << attrs;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// An archive copy is kept its class's days from its insertion: expiry before
// them keeps it, after them removes it and its data.
TEST_F(ServerScenarioE2E, AnArchiveCopyGoesAfterItsRetention) {
  ASSERT_EQ(0, server_.admin({"policy", "copygroup", "define", "STANDARD", "STANDARD", "STANDARD", "archive",
                              "--retver", "3"}));
  ASSERT_EQ(0, server_.admin({"policy", "activate", "STANDARD", "STANDARD"}));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  writeFile("C:\\data\\arc.txt", std::string(40000, 'a'));
  ASSERT_EQ(run({"archive", "C:\\data\\arc.txt", "-description=three days"}), 0) << out_ << server_.log();
  std::string out, err;
  ASSERT_EQ(0, server_.admin({"expire", "--now", "+2d"}, "", &out, &err)) << err;
  EXPECT_NE(out.find("expired 0 versions"), std::string::npos) << out;
  ASSERT_EQ(run({"query", "archive", "C:\\data\\arc.txt"}), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("three days"), std::string::npos) << out_;
  ASSERT_EQ(0, server_.admin({"expire", "--now", "+3d"}, "", &out, &err)) << err;
  // The file's copy and its directory's, which the archive stored with it.
  EXPECT_NE(out.find("expired 2 versions, removed 2 data files"), std::string::npos) << out;
  run({"query", "archive", "C:\\data\\arc.txt"});
  EXPECT_NE(out_.find("No objects were found"), std::string::npos) << out_;
  ASSERT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
  EXPECT_NE(out.find("data verified: 0 data files, 0 kept in the database"), std::string::npos) << out;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// Files of sizes about the server's boundaries (a stream of 16 KiB kept in
// its row or as a file, a data verb's 32,764 bytes, a 1 MiB span) come back
// byte for byte from the streams kept in rows and as files.
TEST_F(ServerScenarioE2E, FilesAtTheStoresBoundariesComeBackByteForByte) {
  const size_t kSizes[] = {0, 1, 16373, 16374, 16375, 32754, 32755, 32764, 65536, 1048566, 1048567, 1048579};
  ASSERT_TRUE(CreateDirectoryA("C:\\sizes", nullptr));
  uint32_t round = 0;
  for (const char* rows : {"on", "off"}) {
    SCOPED_TRACE(std::string("datarows ") + rows);
    ASSERT_EQ(0, server_.set("datarows", rows));
    // Bytes of their own in each round, so that each round's are kept in its form.
    std::vector<std::string> bytes;
    ++round;
    for (size_t i = 0; i < sizeof kSizes / sizeof kSizes[0]; ++i) {
      std::string b(kSizes[i], '\0');
      uint32_t x = 2463534242u + (uint32_t)i * 977u + round * 7919u;
      for (char& ch : b) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = (char)(x >> 11);
      }
      writeFile("C:\\sizes\\f" + std::to_string(kSizes[i]), b);
      bytes.push_back(b);
    }
    ASSERT_EQ(run({"selective", "C:\\sizes\\*"}), 0) << out_ << server_.log();
    const std::string to = std::string("C:\\out") + rows + "\\";
    ASSERT_EQ(run({"restore", "C:\\sizes\\*", to}), 0) << out_ << server_.log();
    for (size_t i = 0; i < bytes.size(); ++i) {
      FILE* f = _fsopen((to + "sizes\\f" + std::to_string(kSizes[i])).c_str(), "rb", _SH_DENYNO);
      ASSERT_NE(f, nullptr) << kSizes[i] << "\n" << out_;
      std::string got;
      char buf[65536];
      for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
      fclose(f);
      EXPECT_EQ(bytes[i].size(), got.size()) << kSizes[i];
      EXPECT_TRUE(bytes[i] == got) << kSizes[i] << " differs";
    }
  }
  std::string out, err;
  ASSERT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
  // Both forms were used.
  EXPECT_TRUE(std::regex_search(out, std::regex("data verified: [1-9][0-9]* data files, [1-9][0-9]* kept in the database")))
      << out;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// The server's answer forms and restore stream settings: the client lists
// and restores the same tree byte for byte through each (plain answers and
// inserts, the extended end verb, Confirms and small groups).
TEST_F(ServerScenarioE2E, EveryAnswerFormAndRestoreStreamBringsTheTreeBack) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\data\\sub", nullptr));
  std::string big;
  for (uint32_t i = 0; i < 200000; ++i) big += (char)((i * 2654435761u) >> 24);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha\n"}, {"empty.dat", ""}, {"sub\\big.bin", big}, {"sub\\b c.txt", "bravo\r\n"}};
  for (const auto& [name, bytes] : files) writeFile("C:\\data\\" + name, bytes);
  ASSERT_EQ(run({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  struct Case {
    const char *answers, *restoreend, *confirmevery, *restoregroup, *capabilities;
  } cases[] = {
      {"plain", "short", "0", "64", "0,1,3,5,6,7,9,10,12,15"},
      {"plain", "extended", "2", "1", "0,1,3,5,6,7,9,10,12,15"},
      {"enhanced", "extended", "1", "2", "0,1,3,5,6,7,9,10,12,15"},
      {"enhanced", "short", "0", "3", "0,1,3,6,7,9,10,12,15"},  // no large buffers: data verbs of 32,764 bytes
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.answers) + " " + c.restoreend + " confirm " + c.confirmevery + " group " +
                 c.restoregroup + " capabilities " + c.capabilities);
    ASSERT_EQ(0, server_.set("capabilities", c.capabilities));
    ASSERT_EQ(0, server_.set("answers", c.answers));
    ASSERT_EQ(0, server_.set("restoreend", c.restoreend));
    ASSERT_EQ(0, server_.set("confirmevery", c.confirmevery));
    ASSERT_EQ(0, server_.set("restoregroup", c.restoregroup));
    ASSERT_EQ(run({"query", "backup", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
    int listed = 0;
    {
      std::istringstream lines(out_);
      for (std::string l; std::getline(lines, l);)
        for (const auto& f : files) listed += l.size() > f.first.size() && l.compare(l.size() - f.first.size(), f.first.size(), f.first) == 0 && l.find("\\data\\") != std::string::npos;
    }
    EXPECT_EQ((int)files.size(), listed) << out_;
    // The no-query path, then the query path (LATEST rules no-query out).
    for (bool latest : {false, true}) {
      const std::string to = "C:\\r" + std::to_string(n++) + "\\";
      std::vector<std::string> args = {"restore", "C:\\data\\*", to, "-subdir=yes"};
      if (latest) args.push_back("-latest");
      ASSERT_EQ(run(args), 0) << out_ << server_.log();
      for (const auto& [name, bytes] : files) {
        FILE* f = _fsopen((to + "data\\" + name).c_str(), "rb", _SH_DENYNO);
        ASSERT_NE(f, nullptr) << name << (latest ? " (query path)" : " (no-query path)") << "\n" << out_;
        std::string got;
        char buf[65536];
        for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, k);
        fclose(f);
        EXPECT_TRUE(got == bytes) << name << (latest ? " (query path)" : " (no-query path)") << " differs";
      }
    }
  }
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// Subfile backup: the second run of a changed large file sends a delta,
// which the server keeps against its base; both restore paths put the
// newest bytes back whichever component the server sends first.
TEST_F(ServerScenarioE2E, AFileBackedUpAsADeltaComesBackWhicheverComponentComesFirst) {
  ASSERT_EQ(0, server_.set("deltamode", "2"));
  ASSERT_TRUE(CreateDirectoryA("C:\\cache", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                     std::to_string(server_.port()) +
                                     "\nNODENAME NODE1\nSUBFILEBACKUP YES\nSUBFILECACHEPATH C:\\cache\n"
                                     "SUBFILECACHESIZE 10\n");
  std::string data(300000, '\0');
  uint32_t x = 7;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = (char)(x >> 24);
  }
  writeFile("C:\\data\\big.bin", data);
  ASSERT_EQ(run({"incremental", "C:\\data\\*"}), 0) << out_ << server_.log();
  for (size_t at = 1000; at < data.size(); at += 50000) data[at] ^= 0x55;
  data += "tail";
  writeFile("C:\\data\\big.bin", data);
  ASSERT_EQ(run({"incremental", "C:\\data\\*"}), 0) << out_ << server_.log();
  std::string list;
  ASSERT_EQ(0, server_.admin({"object", "list"}, "", &list));
  int versions = 0;
  {
    std::istringstream lines(list);
    for (std::string l; std::getline(lines, l);) versions += l.find("\\BIG.BIN") != std::string::npos;
  }
  ASSERT_EQ(2, versions) << list;
  int n = 0;
  for (const char* order : {"base", "delta"}) {
    ASSERT_EQ(0, server_.set("subfileorder", order));
    for (bool latest : {false, true}) {
      SCOPED_TRACE(std::string(order) + (latest ? " first, query path" : " first, no-query path"));
      const std::string to = "C:\\s" + std::to_string(n++) + "\\";
      std::vector<std::string> args = {"restore", "C:\\data\\*", to};
      if (latest) args.push_back("-latest");
      ASSERT_EQ(run(args), 0) << out_ << server_.log();
      FILE* f = _fsopen((to + "data\\big.bin").c_str(), "rb", _SH_DENYNO);
      ASSERT_NE(f, nullptr) << out_;
      std::string got;
      char buf[65536];
      for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, k);
      fclose(f);
      EXPECT_EQ(data.size(), got.size());
      EXPECT_TRUE(got == data) << "the restored bytes differ";
    }
  }
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// A server of the EBCDIC code page: the texts that travel converted (node,
// owner, file-space and class names, descriptions) come and go in it, the
// names of the objects in the client's own; backups, listings, restores and
// archive copies work as with an ASCII server.
TEST_F(ServerScenarioE2E, AnEbcdicServerKeepsAndGivesBackTheSameTree) {
  ASSERT_EQ(0, server_.stop());
  ASSERT_EQ(0, server_.set("codepage", "ebcdic"));
  std::string error;
  ASSERT_EQ(0, server_.start(&error, {"--port", std::to_string(server_.port())})) << error;
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\data\\sub", nullptr));
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha\n"}, {"sub\\b c.txt", std::string(70000, 'b')}};
  for (const auto& [name, bytes] : files) writeFile("C:\\data\\" + name, bytes);
  ASSERT_EQ(run({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  ASSERT_EQ(run({"archive", "C:\\data\\a.txt", "-description=ebcdic copy"}), 0) << out_ << server_.log();
  ASSERT_EQ(run({"query", "backup", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("\\data\\sub\\b c.txt"), std::string::npos) << out_;
  ASSERT_EQ(run({"query", "archive", "C:\\data\\a.txt"}), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("ebcdic copy"), std::string::npos) << out_;
  std::string list;
  ASSERT_EQ(0, server_.admin({"filespace", "list"}, "", &list));
  EXPECT_NE(list.find("\\\\node1\\c$"), std::string::npos) << list;
  int n = 0;
  // The no-query path with either insert (ObjectInsNorm carries the file
  // space's name, in the server's code page), and the query path.
  for (const char* inserts : {"backins", "object", ""}) {
    const bool latest = !*inserts;
    if (*inserts) {
      ASSERT_EQ(0, server_.set("inserts", inserts));
    }
    const std::string to = "C:\\e" + std::to_string(n++) + "\\";
    std::vector<std::string> args = {"restore", "C:\\data\\*", to, "-subdir=yes"};
    if (latest) args.push_back("-latest");
    ASSERT_EQ(run(args), 0) << out_ << server_.log();
    for (const auto& [name, bytes] : files) {
      FILE* f = _fsopen((to + "data\\" + name).c_str(), "rb", _SH_DENYNO);
      ASSERT_NE(f, nullptr) << name << "\n" << out_;
      std::string got;
      char buf[65536];
      for (size_t k; (k = fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, k);
      fclose(f);
      EXPECT_TRUE(got == bytes) << name << " differs";
    }
  }
  // Back to where it was, found by the file space's name (ObjectInsNorm's).
  ASSERT_EQ(0, server_.set("inserts", "object"));
  ASSERT_TRUE(DeleteFileA("C:\\data\\sub\\b c.txt"));
  ASSERT_EQ(run({"restore", "C:\\data\\sub\\*"}), 0) << out_ << server_.log();
  EXPECT_TRUE(readFile("C:\\data\\sub\\b c.txt") == files[1].second) << out_;
  ASSERT_EQ(run({"retrieve", "C:\\data\\a.txt", "C:\\ret\\"}), 0) << out_ << server_.log();
  EXPECT_EQ(readFile("C:\\ret\\a.txt"), "alpha\n") << out_;
  // The administrator names the file space in the server's own code page.
  std::string err;
  ASSERT_EQ(0, server_.admin({"filespace", "delete", "NODE1", "\\\\node1\\c$"}, "", &list, &err)) << err;
  ASSERT_EQ(0, server_.admin({"object", "list"}, "", &list));
  EXPECT_EQ(std::string::npos, list.find("TXT")) << list;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// A point-in-time restore brings back the version that was active then:
// a file changed after that moment and one deleted after it come back as
// they were, a file made after it does not come back.
TEST_F(ServerScenarioE2E, APointInTimeRestoreBringsBackTheTreeOfThen) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  writeFile("C:\\data\\kept.txt", "first\n");
  writeFile("C:\\data\\gone.txt", "deleted later\n");
  ASSERT_EQ(run({"incremental", "C:\\data\\*"}), 0) << out_ << server_.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  SYSTEMTIME t;
  GetLocalTime(&t);
  char date[16], time[16];
  std::snprintf(date, sizeof date, "%02u/%02u/%04u", t.wMonth, t.wDay, t.wYear);
  std::snprintf(time, sizeof time, "%02u:%02u:%02u", t.wHour, t.wMinute, t.wSecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  writeFile("C:\\data\\kept.txt", "second, later\n");
  ASSERT_TRUE(DeleteFileA("C:\\data\\gone.txt"));
  writeFile("C:\\data\\new.txt", "made later\n");
  ASSERT_EQ(run({"incremental", "C:\\data\\*"}), 0) << out_ << server_.log();
  for (bool query : {false, true}) {
    SCOPED_TRACE(query ? "query path" : "no-query path");
    const std::string to = query ? "C:\\pq\\" : "C:\\pn\\";
    std::vector<std::string> args = {"restore", "C:\\data\\*", to, std::string("-pitdate=") + date,
                                     std::string("-pittime=") + time};
    if (query) args.push_back("-latest");
    ASSERT_EQ(run(args), 0) << out_ << server_.log();
    EXPECT_EQ("first\n", readFile(to + "data\\kept.txt")) << out_;
    EXPECT_EQ("deleted later\n", readFile(to + "data\\gone.txt")) << out_;
    EXPECT_EQ("<missing>", readFile(to + "data\\new.txt")) << out_;
  }
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// The sign-on lock through the client: wrong passwords in a row lock the
// node at the server's count, the right one is then refused as locked
// too, and the administrator's unlock lets it in again.
TEST_F(ServerScenarioE2E, WrongPasswordsLockTheNodeUntilItIsUnlocked) {
  ASSERT_EQ(0, server_.set("authentication", "on"));
  ASSERT_EQ(0, server_.set("lockafter", "2"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  writeFile("C:\\data\\a.txt", "a\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(run({"selective", "C:\\data\\a.txt", "-password=wrong"}), 0) << out_;
    EXPECT_NE(out_.find("The password is not valid"), std::string::npos) << out_;
  }
  std::string list;
  ASSERT_EQ(0, server_.admin({"node", "list"}, "", &list));
  EXPECT_TRUE(std::regex_search(list, std::regex("\nNODE1 +yes +no +2 "))) << list;
  EXPECT_NE(run({"selective", "C:\\data\\a.txt", "-password=secret"}), 0) << out_;
  EXPECT_NE(out_.find("(result 21)"), std::string::npos) << out_;
  ASSERT_EQ(0, server_.admin({"node", "unlock", "NODE1"}));
  EXPECT_EQ(run({"selective", "C:\\data\\a.txt", "-password=secret"}), 0) << out_;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// Two nodes back up the same bytes at once, each with a client of its
// own: the server keeps the data once for both nodes' versions, and
// removing one node leaves the other's data whole and restorable.
TEST_F(ServerScenarioE2E, TwoNodesAtOnceShareTheirDataAndKeepTheirOwnObjects) {
  ASSERT_EQ(0, server_.registerNode("NODE2", "secret"));
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  const std::string same(120000, 's');
  writeFile("C:\\data\\same.bin", same);
  std::string out2;
  int rc2 = -1;
  std::thread other([&] { rc2 = clctest::program({"selective", "C:\\data\\*", "-nodename=NODE2"}, "", &out2); });
  const int rc1 = run({"selective", "C:\\data\\*"});
  other.join();
  ASSERT_EQ(0, rc1) << out_ << server_.log();
  ASSERT_EQ(0, rc2) << out2 << server_.log();
  std::string out, err;
  ASSERT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
  EXPECT_NE(out.find("data verified: 1 data file,"), std::string::npos) << "the same bytes are kept once: " << out;
  for (const char* node : {"NODE1", "NODE2"}) {
    ASSERT_EQ(0, server_.admin({"object", "list", "--node", node}, "", &out, &err)) << err;
    EXPECT_NE(out.find("\\DATA\\SAME.BIN"), std::string::npos) << node << out;
  }
  ASSERT_EQ(0, server_.admin({"node", "remove", "NODE2"}, "", &out, &err)) << err;
  ASSERT_EQ(0, server_.admin({"object", "verify"}, "", &out, &err)) << out << err;
  EXPECT_NE(out.find("data verified: 1 data file,"), std::string::npos) << out;
  ASSERT_EQ(run({"restore", "C:\\data\\same.bin", "C:\\back\\"}), 0) << out_ << server_.log();
  EXPECT_TRUE(readFile("C:\\back\\same.bin") == same) << out_;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

}  // namespace
