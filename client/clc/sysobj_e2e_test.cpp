// BACKUP of the COM+ and RSM databases through the whole client
// against the test backup server, on a Windows 2000 server.
#include <string>
#include <vector>
#include "bxmservfixture.h"
#include "clchost.h"
#include "clcprog.h"
#include "clctest.h"
#include "orva/host.h"
#include "orva/hostrsm.h"
#include "orva/hostsysstate.h"
#include "orvawin.h"

namespace {

class SysObjE2E : public clctest::ClientHostTest {
 protected:
  void SetUp() override {
    ClientHostTest::SetUp();
    ASSERT_TRUE(hostSetOs("2000", "server"));
    ASSERT_EQ(0, server_.set("authentication", "off"));
    ASSERT_EQ(0, server_.registerNode("NODE1", "secret"));
    std::string error;
    ASSERT_EQ(clctest::startInRange(server_, &error), 0) << error;
    writeFile("C:\\work\\bxm.opt", "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT " +
                                       std::to_string(server_.port()) +
                                       "\nNODENAME NODE1\nREPLACE ALL\nPASSWORDACCESS GENERATE\n");
  }
  void TearDown() override {
    if (server_.running()) {
      EXPECT_EQ(server_.stop(), 0) << server_.log();
    }
    ClientHostTest::TearDown();
  }
  int program(const std::vector<std::string>& args) {
    out_.clear();
    return clctest::program(args, "", &out_, 120);
  }
  std::string objects() {
    std::string list;
    EXPECT_EQ(server_.admin({"object", "list"}, "", &list), 0);
    return list;
  }
  orva::test::BxmServ server_;
  std::string out_;
};

// The catalog is staged in its one file, which goes to the server.
TEST_F(SysObjE2E, TheComPlusDatabaseIsStagedAndSent) {
  ASSERT_TRUE(hostComPlusSetCatalog("catalog one"));
  EXPECT_EQ(program({"backup", "complusdb"}), 0) << out_;
  EXPECT_EQ(readFile("C:\\orva.sys\\COMPDB\\COMPDBFILE"), "ORVACOMPLUSDB1\ncatalog one");
  const std::string list = objects();
  EXPECT_NE(list.find("\\ORVA.SYS\\COMPDB\\COMPDBFILE"), std::string::npos) << list << out_;
  // A second backup stages the catalog of its own time.
  ASSERT_TRUE(hostComPlusSetCatalog("catalog two"));
  EXPECT_EQ(program({"backup", "complusdb"}), 0) << out_;
  EXPECT_EQ(readFile("C:\\orva.sys\\COMPDB\\COMPDBFILE"), "ORVACOMPLUSDB1\ncatalog two");
}

// The RSM database is exported by the manager into its own folder before the
// folder is backed up; a stopped manager fails the object.
TEST_F(SysObjE2E, TheRsmDatabaseIsExportedBeforeItsFolderIsBackedUp) {
  hostRsmAddMediaType("LTO");
  EXPECT_EQ(program({"backup", "rsm"}), 0) << out_;
  char sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(sys, sizeof sys), 0u);
  EXPECT_EQ(readFile(std::string(sys) + "\\NtmsData\\Export\\" RSM_EXPORT_FILE_NAME).substr(0, 8), "ORSMDB01");
  EXPECT_NE(out_.find("Removable-storage database backed up successfully."), std::string::npos) << out_;
  hostRsmSetRunning(false);
  EXPECT_NE(program({"backup", "rsm"}), 0) << out_;
  EXPECT_EQ(out_.find("Removable-storage database backed up successfully."), std::string::npos) << out_;
  hostRsmSetRunning(true);
}

}  // namespace
