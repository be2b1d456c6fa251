// QUERY BACKUP and QUERY ARCHIVE from the command-line client against the
// test backup server, after a backup and an archive of a small tree.
#include <unistd.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "anchor.h"
#include "bxcmain.h"
#include "bxmservfixture.h"
#include "clctest.h"
#include "engstart.h"
#include "orvawin.h"
#include "thrdmgr.h"

namespace {

int startInRange(orva::test::BxmServ& server, std::string* error) {
  static unsigned seed = (unsigned)getpid() * 7u;
  for (int attempt = 0; attempt < 8; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    int port = 20000 + (int)((seed >> 8) % 12000);
    if (server.start(error, {"--port", std::to_string(port)}) == 0 && server.port() == port) return 0;
    if (server.running()) server.stop();
  }
  return -1;
}

class QueryE2E : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
    ASSERT_TRUE(hostSetComputerName("NODE1"));
    ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\data\\sub", nullptr));
    writeFile("C:\\data\\a.txt", std::string(20, 'a'));
    writeFile("C:\\data\\sub\\b.txt", std::string(1234, 'b'));
    SetEnvironmentVariableA("BXM_DIR", "Y:\\");
    SetEnvironmentVariableA("BXM_LOG", "C:\\work");
    SetEnvironmentVariableA("BXM_CONFIG", "C:\\work\\bxm.opt");
    bxcSetExitFunction(clctest::throwingExit);
    thrdSetCreateDelay(0);
    ASSERT_EQ(0, server_.set("authentication", "off"));
    ASSERT_EQ(0, server_.registerNode("NODE1", "secret"));
    std::string error;
    ASSERT_EQ(startInRange(server_, &error), 0) << error;
    writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                       std::to_string(server_.port()) + "\nNODENAME NODE1\n");
  }
  void TearDown() override {
    thrdSetCreateDelay(THRD_CREATE_DELAY_MS);
    if (engIsInitialised() || anchorGetProcessAnchor()) engStop();
    bxcSetExitFunction(nullptr);
    if (server_.running()) server_.stop();
    for (const char* v : {"BXM_DIR", "BXM_LOG", "BXM_CONFIG"}) SetEnvironmentVariableA(v, nullptr);
    HostTest::TearDown();
  }
  void writeFile(const std::string& name, const std::string& text) {
    FILE* f = _fsopen(name.c_str(), "wb", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
  }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "bxc");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc;
    try {
      rc = bxcmain((int)args.size(), argv.data());
    } catch (const clctest::ExitCalled& e) {
      rc = 1000 + e.code;
    }
    fflush(stdout);
    fflush(stderr);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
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

TEST_F(QueryE2E, BackupAndArchiveListings) {
  writeFile("C:\\work\\q.mac",
            "selective C:\\data\\* -subdir=yes\n"
            "archive C:\\data\\a.txt -description=firstcopy\n"
            "query backup C:\\data\\* -subdir=yes\n"
            "query archive C:\\data\\a.txt\n");
  ASSERT_EQ(run({"macro", "C:\\work\\q.mac"}), 0) << out_ << err_ << server_.log();
  const std::vector<std::string> lines = objectLines();
  // The backup listing: the two files, active, under the backup header; the
  // archive listing: the copy with its description.
  const std::string dt = R"([0-9/.-]{10} [0-9:]{8}  )";
  const std::regex backupA("^ {15}20  " + dt + R"(  \S.{9}  A  \S*\\data\\a\.txt$)");
  const std::regex backupB("^ {12}1,234  " + dt + R"(  \S.{9}  A  \S*\\data\\sub\\b\.txt$)");
  const std::regex archiveA("^ {15}20  " + dt + R"(  \S*\\data\\a\.txt \S+ firstcopy$)");
  int a = 0, b = 0, arch = 0;
  for (const std::string& l : lines) {
    a += std::regex_match(l, backupA);
    b += std::regex_match(l, backupB);
    arch += std::regex_match(l, archiveA);
  }
  EXPECT_EQ(a, 1) << out_;
  EXPECT_EQ(b, 1) << out_;
  EXPECT_EQ(arch, 1) << out_;
  EXPECT_NE(out_.find("Backup Date - Time"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Archive Date - Time"), std::string::npos) << out_;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

TEST_F(QueryE2E, NothingFoundAndUsageErrors) {
  writeFile("C:\\work\\q.mac",
            "selective C:\\data\\a.txt\n"
            "query backup C:\\data\\none\\*\n"
            "query backup\n"
            "query archive C:\\data\\*\n"
            "query backupset\n");
  run({"macro", "C:\\work\\q.mac"});
  // Nothing matched twice (message 1092), no operand once (1079), and the
  // backup-set query says it is not available.
  size_t nothing = 0;
  for (size_t p = err_.find("No objects were found"); p != std::string::npos;
       p = err_.find("No objects were found", p + 1))
    ++nothing;
  EXPECT_EQ(nothing, 2u) << out_ << err_;
  EXPECT_NE(err_.find("The command needs an operand"), std::string::npos) << err_;
  EXPECT_NE(err_.find("QUERY BACKUPSET is not available"), std::string::npos) << err_;
  EXPECT_EQ(server_.stop(), 0) << server_.log();
}

TEST_F(QueryE2E, BackupSetWithoutAServer) {
  server_.stop();
  EXPECT_NE(run({"query", "backupset"}), 0);
  EXPECT_NE(err_.find("QUERY BACKUPSET is not available"), std::string::npos) << out_ << err_;
}

}  // namespace
