// QUERY BACKUP and QUERY ARCHIVE from the command-line client against the
// test backup server, after a backup and an archive of a small tree.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <regex>
#include <sstream>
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




class QueryE2E : public clctest::ClientHostTest {
 protected:
  void SetUp() override {
    ClientHostTest::SetUp();
    ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\data\\sub", nullptr));
    writeFile("C:\\data\\a.txt", std::string(20, 'a'));
    writeFile("C:\\data\\sub\\b.txt", std::string(1234, 'b'));
    ASSERT_NO_FATAL_FAILURE(startNode1Server(server_));
  }
  void TearDown() override {
    if (server_.running()) server_.stop();
    ClientHostTest::TearDown();
  }
  int run(const std::vector<std::string>& args) {
    out_.clear();
    int rc = clctest::program(args, "", &out_);
    err_ = out_;
    return rc;
  }
  // The lines of the output that name an object under \data.
  std::vector<std::string> objectLines() const {
    std::vector<std::string> v;
    std::istringstream in(out_);
    for (std::string l; std::getline(in, l);)
      if (l.find("\\data\\") != std::string::npos && l.find("API") == std::string::npos && l.size() > 17 &&
          l[16] != ' ')
        v.push_back(l);
    return v;
  }
  orva::test::BxmServ server_;
  std::string out_, err_;
};

// The operand's directory is listed in the case it has on disk, though the
// parser upper-cases the operand.
TEST_F(QueryE2E, BackupAndArchiveListings) {
  ASSERT_EQ(run({"selective", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  ASSERT_EQ(run({"archive", "C:\\data\\a.txt", "-description=firstcopy"}), 0) << out_ << server_.log();
  ASSERT_EQ(run({"query", "backup", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  const std::vector<std::string> backup = objectLines();
  const std::string backupOut = out_;
  ASSERT_EQ(run({"query", "archive", "C:\\data\\a.txt"}), 0) << out_ << server_.log();
  const std::vector<std::string> archive = objectLines();
  // The backup listing: the two files, active; the archive listing: the
  // copy with its description.
  const std::string dt = R"([0-9/.-]{10} [0-9:]{8}  )";
  const std::regex backupA("^ {15}20  " + dt + R"(  \S.{9}  A  \S*\\data\\a\.txt$)");
  const std::regex backupB("^ {12}1,234  " + dt + R"(  \S.{9}  A  \S*\\data\\sub\\b\.txt$)");
  const std::regex archiveA("^ {15}20  " + dt + R"(  \S*\\data\\a\.txt \S+ firstcopy$)");
  int a = 0, b = 0, arch = 0;
  for (const std::string& l : backup) {
    a += std::regex_match(l, backupA);
    b += std::regex_match(l, backupB);
  }
  for (const std::string& l : archive) arch += std::regex_match(l, archiveA);
  EXPECT_EQ(a, 1) << backupOut;
  EXPECT_EQ(b, 1) << backupOut;
  EXPECT_EQ(arch, 1) << out_;
  EXPECT_NE(backupOut.find("Backup Date - Time"), std::string::npos) << backupOut;
  EXPECT_NE(out_.find("Archive Date - Time"), std::string::npos) << out_;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

TEST_F(QueryE2E, NothingFoundAndUsageErrors) {
  ASSERT_EQ(run({"selective", "C:\\data\\a.txt"}), 0) << out_ << server_.log();
  // A file space the server does not know (1084 and 1083).
  EXPECT_NE(run({"query", "backup", "D:\\x\\*"}), 0);
  EXPECT_NE(out_.find("No backed-up file space matches"), std::string::npos) << out_;
  // Nothing matched (message 1092), no operand (1079).
  run({"query", "backup", "C:\\data\\none\\*"});
  EXPECT_NE(out_.find("No objects were found"), std::string::npos) << out_;
  run({"query", "archive", "C:\\data\\*"});
  EXPECT_NE(out_.find("No objects were found"), std::string::npos) << out_;
  EXPECT_NE(run({"query", "backup"}), 0);
  EXPECT_NE(out_.find("The command needs an operand"), std::string::npos) << out_;
  // A system object the server holds no file space for (4312).
  EXPECT_NE(run({"query", "sysfiles"}), 0);
  EXPECT_NE(out_.find("The system object type is not valid here: SYSTEM OBJECT"), std::string::npos) << out_;
  // No restartable restore on the server (11046).
  EXPECT_NE(run({"query", "restore"}), 0);
  EXPECT_NE(out_.find("No restartable restores were found"), std::string::npos) << out_;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

// The server's backup sets: every one without a name, a set named without
// its generation suffix found by the retry, an unknown one reported.
TEST_F(QueryE2E, BackupSetsOfTheServer) {
  ASSERT_EQ(0, server_.admin({"backupset", "define", "NODE1", "weekly.1", "--description", "first week",
                              "--retention", "nolimit"}));
  ASSERT_EQ(0, server_.admin({"backupset", "define", "NODE1", "monthly.7", "--retention", "40"}));
  ASSERT_EQ(run({"query", "backupset"}), 0) << out_ << server_.log();
  const std::regex weekly(R"((^|\n) 2 WEEKLY\.1 {23}[0-9/.-]{10} [0-9:]{8} NO LIMIT   first week\n)");
  const std::regex monthly(R"((^|\n) 1 MONTHLY\.7 {22}[0-9/.-]{10} [0-9:]{8} 40\n)");
  EXPECT_TRUE(std::regex_search(out_, weekly)) << out_;
  EXPECT_TRUE(std::regex_search(out_, monthly)) << out_;
  ASSERT_EQ(run({"query", "backupset", "monthly"}), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("MONTHLY.7"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("WEEKLY.1"), std::string::npos) << out_;
  // Unknown by name, then nothing matches the name with its suffix.
  EXPECT_EQ(run({"query", "backupset", "yearly"}), 0);
  EXPECT_EQ(out_.find("MONTHLY.7"), std::string::npos) << out_;
  EXPECT_NE(out_.find("No objects were found"), std::string::npos) << out_;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

}  // namespace

namespace {

// QUERY MGMTCLASS: the policy set's header, each class, and with DETAIL its
// copy groups.
TEST_F(QueryE2E, ManagementClassesWithAndWithoutDetail) {
  ASSERT_EQ(run({"query", "mgmtclass"}), 0) << out_ << server_.log();
  for (const char* line : {"Policy Domain Name: STANDARD", "Policy Set Name: ", "Default Mgmt Class Name: ",
                           "Management Class Name: ", "Description: "})
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\n" << out_;
  EXPECT_EQ(out_.find("Copy Group Name"), std::string::npos) << "no copy groups without DETAIL\n" << out_;
  ASSERT_EQ(run({"query", "mgmtclass", "-detail"}), 0) << out_ << server_.log();
  for (const char* line : {"Space Management Technique: ", "Backup copy group:", "  Copy Group Name: ",
                           "  Copy Type: Backup", "  Copy Type: Archive", "  Copy Destination: "})
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\n" << out_;
  // Backup before archive, as the classes hold them.
  EXPECT_LT(out_.find("  Copy Type: Backup"), out_.find("  Copy Type: Archive")) << out_;
}

}  // namespace
