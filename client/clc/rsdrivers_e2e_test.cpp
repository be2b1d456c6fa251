// The restore drivers through the whole client against the test backup
// server: a backed-up tree restored into a fresh folder byte for byte (the
// no-query path and the query path), and the refusals each driver makes
// before anything is restored.
#include <unistd.h>
#include <chrono>
#include <map>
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

class RestoreE2E : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
    ASSERT_TRUE(hostSetComputerName("NODE1"));
    ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
    SetEnvironmentVariableA("BXM_DIR", "Y:\\");
    SetEnvironmentVariableA("BXM_LOG", "C:\\work");
    SetEnvironmentVariableA("BXM_CONFIG", "C:\\work\\bxm.opt");
    bxcSetExitFunction(clctest::throwingExit);
    thrdSetCreateDelay(0);
  }
  void TearDown() override {
    thrdSetCreateDelay(THRD_CREATE_DELAY_MS);
    if (engIsInitialised() || anchorGetProcessAnchor()) {
      engStop();
    }
    bxcSetExitFunction(nullptr);
    for (const char* v : {"BXM_DIR", "BXM_LOG", "BXM_CONFIG"}) SetEnvironmentVariableA(v, nullptr);
    if (server_.running()) {
      EXPECT_EQ(server_.stop(), 0) << server_.log();
    }
    HostTest::TearDown();
  }
  void startServer(const char* caps = nullptr) {
    ASSERT_EQ(0, server_.set("authentication", "off"));
    if (caps) {
      ASSERT_EQ(0, server_.set("capabilities", caps));
    }
    ASSERT_EQ(0, server_.registerNode("NODE1", "secret"));
    std::string error;
    ASSERT_EQ(startInRange(server_, &error), 0) << error;
    writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                       std::to_string(server_.port()) + "\nNODENAME NODE1\nREPLACE ALL\n");
  }
  void writeFile(const std::string& name, const std::string& text) {
    FILE* f = _fsopen(name.c_str(), "wb", _SH_DENYNO);
    ASSERT_NE(f, nullptr) << name;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  std::string readFile(const std::string& name) {
    FILE* f = _fsopen(name.c_str(), "rb", _SH_DENYNO);
    if (!f) return "<missing>";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "bxc");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int rc;
    try {
      rc = bxcmain((int)args.size(), argv.data());
    } catch (const clctest::ExitCalled& e) {
      rc = 1000 + e.code;
    }
    fflush(stdout);
    out_ = testing::internal::GetCapturedStdout();
    if (engIsInitialised() || anchorGetProcessAnchor()) engStop();
    return rc;
  }
  // A small tree under C:\data, backed up.
  void backUpTree() {
    ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\data\\sub", nullptr));
    std::string big;
    for (int i = 0; i < 300000; ++i) big += (char)((i * 7919) >> 3);
    files_ = {{"a.txt", "alpha\n"}, {"empty.dat", ""}, {"sub\\big.bin", big}, {"sub\\b.txt", "bravo\r\n"}};
    for (auto& [name, bytes] : files_) writeFile("C:\\data\\" + name, bytes);
    ASSERT_EQ(run({"incremental", "C:\\data\\*", "-subdir=yes"}), 0) << out_ << server_.log();
  }
  void expectRestoredUnder(const std::string& root) {
    for (auto& [name, bytes] : files_) {
      const std::string got = readFile(root + name);
      EXPECT_EQ(got.size(), bytes.size()) << name << "\n" << out_;
      EXPECT_TRUE(got == bytes) << name << " differs\n" << out_;
    }
  }

  orva::test::BxmServ server_;
  std::map<std::string, std::string> files_;
  std::string out_;
};

TEST_F(RestoreE2E, ABackedUpTreeComesBackByteForByteInAFreshFolder) {
  startServer();
  backUpTree();
  ASSERT_EQ(run({"restore", "C:\\data\\*", "C:\\out\\", "-subdir=yes"}), 0) << out_ << server_.log();
  expectRestoredUnder("C:\\out\\");
  EXPECT_NE(out_.find("Restore processing finished"), std::string::npos) << out_;
  EXPECT_NE(out_.find("NoQueryRestore"), std::string::npos) << "the no-query path:\n" << server_.log();
}

TEST_F(RestoreE2E, TheQueryPathRestoresTheSameBytes) {
  startServer();
  backUpTree();
  // LATEST rules the no-query restore out.
  ASSERT_EQ(run({"restore", "C:\\data\\*", "C:\\q\\", "-subdir=yes", "-latest"}), 0) << out_ << server_.log();
  expectRestoredUnder("C:\\q\\");
}

TEST_F(RestoreE2E, RefusalsBeforeAnythingIsRestored) {
  startServer();
  backUpTree();
  const struct {
    std::vector<std::string> args;
    const char* text;  // of the refusal's message
  } cases[] = {
      {{"restore", "C:\\data\\*", "-fromnode=OTHER"}, "A restore of another node's data needs a destination"},
      {{"restore", "C:\\da*a\\a.txt"}, "The file specification C:\\da*a\\a.txt is not valid"},
      {{"restore", "C:\\data\\*", "C:\\out\\x.txt"}, "The destination C:\\out\\x.txt is not valid"},
      {{"restart", "restore"}, "No restartable restores were found"},
      {{"restore", "C:\\nosuch\\*"}, "No objects were found that match the request"},
      {{"retrieve", "C:\\data\\*"}, "No archived file space matches"},
  };
  for (const auto& c : cases) {
    const int rc = run(c.args);
    EXPECT_NE(rc, 0) << c.args[0] << " " << c.args[1] << "\n" << out_;
    EXPECT_NE(out_.find(c.text), std::string::npos) << c.args[0] << " " << c.args[1] << "\n" << out_;
  }
  EXPECT_EQ(GetFileAttributesA("C:\\out"), INVALID_FILE_ATTRIBUTES) << "nothing was restored";
}

TEST_F(RestoreE2E, PointInTimeNeedsTheServersCapability) {
  startServer("0,1,5");
  backUpTree();
  EXPECT_NE(run({"restore", "C:\\data\\*", "C:\\out\\", "-pitdate=01/01/2030"}), 0);
  EXPECT_NE(out_.find("The server does not support point-in-time queries"), std::string::npos) << out_;
}

TEST_F(RestoreE2E, DeleteArchiveIsRefusedToANodeThatMayNot) {
  startServer();
  backUpTree();
  ASSERT_EQ(run({"archive", "C:\\data\\a.txt"}), 0) << out_ << server_.log();
  ASSERT_EQ(0, server_.admin({"node", "permit", "NODE1", "--archdelete", "no"})) << server_.log();
  EXPECT_NE(run({"delete", "archive", "C:\\data\\a.txt", "-noprompt"}), 0);
  EXPECT_NE(out_.find("The server does not let this node delete archive copies"), std::string::npos) << out_;
  ASSERT_EQ(0, server_.admin({"node", "permit", "NODE1", "--archdelete", "yes"})) << server_.log();
  EXPECT_EQ(run({"delete", "archive", "C:\\data\\a.txt", "-noprompt"}), 0) << out_ << server_.log();
  EXPECT_NE(out_.find("Delete Archive processing finished"), std::string::npos) << out_;
  EXPECT_NE(run({"delete", "archive", "C:\\data\\a.txt", "-noprompt"}), 0);
  EXPECT_NE(out_.find("No objects were found that match the request"), std::string::npos) << out_;
}

}  // namespace
