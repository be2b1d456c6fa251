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
#include "orva/hostsysbak.h"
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

// The staged catalog is filed in its group under "SYSTEM OBJECT", where the
// restore finds it: it comes back into the staging tree and is imported.
TEST_F(SysObjE2E, TheComPlusDatabaseComesBackAndIsImported) {
  ASSERT_TRUE(hostComPlusSetCatalog("catalog at backup"));
  EXPECT_EQ(program({"backup", "complusdb"}), 0) << out_;
  const std::string list = objects();
  EXPECT_NE(list.find("\\COMPDB\n"), std::string::npos) << "the group's leader\n" << list;
  ASSERT_TRUE(hostComPlusSetCatalog("changed later"));
  ASSERT_TRUE(DeleteFileA("C:\\orva.sys\\COMPDB\\COMPDBFILE"));
  EXPECT_EQ(program({"restore", "complusdb"}), 0) << out_;

  EXPECT_EQ(readFile("C:\\orva.sys\\COMPDB\\COMPDBFILE"), "ORVACOMPLUSDB1\ncatalog at backup") << out_;
  EXPECT_EQ(hostComPlusCatalog(), "catalog at backup") << out_;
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
  // The export's files are what was sent.
  EXPECT_EQ(out_.find("No objects were found"), std::string::npos) << out_;
  std::string upper = RSM_EXPORT_FILE_NAME;
  for (char& ch : upper) ch = (char)toupper((unsigned char)ch);
  const std::string list = objects();
  EXPECT_NE(list.find("\\NTMSDATA\\EXPORT\\" + upper), std::string::npos) << list << out_;
  EXPECT_NE(out_.find("Total number of objects backed up: 1"), std::string::npos) << out_;
  // With the export's files excluded nothing is found, which is no success.
  {
    FILE* f = _fsopen("C:\\work\\bxm.opt", "ab", _SH_DENYNO);
    ASSERT_NE(f, nullptr);
    fprintf(f, "EXCLUDE %s\\NtmsData\\Export\\*\n", sys);
    fclose(f);
  }
  EXPECT_NE(program({"backup", "rsm"}), 0) << out_;
  EXPECT_NE(out_.find("No objects were found"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("Removable-storage database backed up successfully."), std::string::npos) << out_;
  hostRsmSetRunning(false);
  EXPECT_NE(program({"backup", "rsm"}), 0) << out_;
  EXPECT_EQ(out_.find("Removable-storage database backed up successfully."), std::string::npos) << out_;
  hostRsmSetRunning(true);
}

// The protected files go to the server as one group under the "SYSTEM
// OBJECT" file space: the boot file and a file that System File
// Protection lists, each with its bytes.
TEST_F(SysObjE2E, TheProtectedFilesAreListedAndSent) {
  char sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(sys, sizeof sys), 0u);
  writeFile("C:\\boot.ini", "[boot loader]\n");
  for (size_t at = 3; (at = std::string(sys).find('\\', at + 1)) != std::string::npos;)
    CreateDirectoryA(std::string(sys).substr(0, at).c_str(), nullptr);
  CreateDirectoryA(sys, nullptr);
  const std::string dll = std::string(sys) + "\\prot.dll";
  writeFile(dll, "protected dll bytes");
  ASSERT_TRUE(hostSfcSetProtectedFiles({dll, std::string(sys) + "\\gone.dll"}));
  EXPECT_EQ(program({"backup", "sysfiles"}), 0) << out_;
  const std::string list = objects();
  EXPECT_NE(list.find("BOOT.INI"), std::string::npos) << list << out_;
  EXPECT_NE(list.find("PROT.DLL"), std::string::npos) << list << out_;
  EXPECT_NE(list.find("SYSFILES"), std::string::npos) << list << out_;
  // Both come back into their places (the restore lets Windows replace
  // protected files at the next start, in a key every system has).
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(DeleteFileA("C:\\boot.ini"));
  ASSERT_TRUE(DeleteFileA(dll.c_str()));
  EXPECT_EQ(program({"restore", "sysfiles"}), 0) << out_;
  EXPECT_EQ(readFile("C:\\boot.ini"), "[boot loader]\n") << out_;
  EXPECT_EQ(readFile(dll), "protected dll bytes") << out_;
}

// The directory service, the certificate server and the replica sets:
// each object's files reach the server in its group under "SYSTEM OBJECT",
// with the group's leader named by the object.
TEST_F(SysObjE2E, ObjectsOfManyFilesSendEachFileInTheirGroup) {
  for (const char* dir : {"C:\\NTDS", "C:\\certdb", "C:\\frs", "C:\\frs\\set1", "C:\\frs\\set1\\sub", "C:\\frs\\empty"})
    ASSERT_TRUE(CreateDirectoryA(dir, nullptr)) << dir;
  const struct File {
    const char *path, *bytes;
  } files[] = {{"C:\\NTDS\\ntds.dit", "directory database"}, {"C:\\NTDS\\edb.log", "directory log"},
               {"C:\\certdb\\ca.edb", "certificate database"}, {"C:\\certdb\\edb.log", "certificate log"},
               {"C:\\frs\\set1\\policy.txt", "replicated"}, {"C:\\frs\\set1\\sub\\deep.txt", "deeper"}};
  for (const File& f : files) writeFile(f.path, f.bytes);
  HostDirectoryService ds;
  ds.online = true;
  ds.databaseNames = {"DC:\\NTDS\\ntds.dit"};
  ds.logNames = {"!C:\\NTDS\\edb.log"};
  hostSetDirectoryService(ds);
  HostCertServer cs;
  cs.online = true;
  cs.databaseNames = {"DC:\\certdb\\ca.edb"};
  cs.logNames = {"!C:\\certdb\\edb.log"};
  hostSetCertServer(cs);
  HostFrs frs;
  // A set with no files lists a sentinel, which is passed over.
  frs.sets = {{"C:\\frs\\empty", false}, {"C:\\frs\\set1", false}};
  hostSetFrs(frs);
  const struct Case {
    const char *command, *leader;
    std::vector<const char*> names;
  } cases[] = {
      {"activedirectory", "\\NTDS", {"NTDS.DIT", "EDB.LOG"}},
      {"certserverdb", "\\CERTSRV", {"CA.EDB", "EDB.LOG"}},
      {"frs", "\\FRS", {"\\FRS\\SET1\\POLICY.TXT", "\\FRS\\SET1\\SUB\\DEEP.TXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(program({"backup", c.command}), 0) << out_;

    const std::string list = objects();
    EXPECT_NE(list.find(std::string(" 11   active ")), std::string::npos) << list;
    EXPECT_NE(list.find(std::string(c.leader) + "\n"), std::string::npos) << list << out_;
    for (const char* name : c.names) EXPECT_NE(list.find(name), std::string::npos) << name << "\n" << list << out_;
    EXPECT_EQ(out_.find("4312"), std::string::npos) << out_;
    EXPECT_NE(out_.find("Total number of objects failed:    0"), std::string::npos) << out_;
  }
  EXPECT_EQ(hostDirectoryServiceContexts(), 0);
  EXPECT_EQ(hostCertServerContexts(), 0);
}

}  // namespace
