// The cluster database as a system object: SHOW CLUSTER's map, staging for
// a backup, the hand-back after a restore and the destinations of its files.
#include "clusdb.h"
#include <gtest/gtest.h>
#include <chrono>
#include <string>
#include <thread>
#include "clusinfo.h"
#include "fiotest.h"
#include "fspec.h"
#include "orva/hostcluster.h"
#include "sysobjseam.h"
#include "sysstate.h"

namespace {

int capable(sess*, int bit) { return bit == 15; }
int available(int) { return 1; }
int notNode() { return 0; }

// Gives each test a simulated Windows 2000 server with a cluster CLUS1 that owns disk E. The
// cluster service itself does not run here, so the name has to be put into the global record by
// hand.
class ClusDb : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    psInstallObjectBackends(nullptr);
    // The replaced checks are process-wide, so TearDown has to reset them or they would leak into
    // other tests.
    sysObjSeamInstall(capable, available, notNode);
    windows("2000", "server");
    ASSERT_TRUE(hostClusterSetName("CLUS1"));
    ASSERT_TRUE(hostClusterAddResource("Disk E:", "Physical Disk", "E"));
    // The cluster and its disk are set up before the subsystem starts, so that the start already
    // finds them.
    ASSERT_EQ(fioSubSysInit(), 0);
    // What the start reads once the cluster service runs.
    std::strcpy(fioGetSubSysGlobal()->clusterName, "CLUS1");
  }
  void TearDown() override {
    sysObjSeamReset();
    FioTest::TearDown();
  }
  static bool exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }
};

TEST_F(ClusDb, ShowClusterPrintsTheMapInLinesOfSix) {
  int32_t map[26] = {};
  // 'E' - 'A' is 4 and 'Z' - 'A' is 25, the last of the 26 words. The two marks thus cover the
  // middle of a line and the short last line, which gets no line break of its own from the count
  // of six.
  map['E' - 'A'] = map['Z' - 'A'] = 1;
  fioGlobalRec* g = fioGetSubSysGlobal();
  // The record's own pointer is kept and put back at the end, because map lives on this test's
  // stack.
  int32_t* own = g->clusterDiskMap;
  g->clusterDiskMap = map;
  testing::internal::CaptureStdout();
  EXPECT_EQ(psShowClusterInfo(0x100), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "<<< cluster disk map >>> \n"
            "a:[ ] b:[ ] c:[ ] d:[ ] e:[+] f:[ ] \n"
            "g:[ ] h:[ ] i:[ ] j:[ ] k:[ ] l:[ ] \n"
            "m:[ ] n:[ ] o:[ ] p:[ ] q:[ ] r:[ ] \n"
            "s:[ ] t:[ ] u:[ ] v:[ ] w:[ ] x:[ ] \n"
            "y:[ ] z:[+] \n\n");
  // A null map still prints the heading, then one line saying so, and the command succeeds all the
  // same.
  g->clusterDiskMap = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(psShowClusterInfo(0x100), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<<< cluster disk map >>> \ncluster disk map unavailable.\n\n");
  g->clusterDiskMap = own;
}

TEST_F(ClusDb, TheBackupStagesTheDatabaseInItsDirectory) {
  // The specification starts with unrelated names, so the checks below show that staging replaced
  // them.
  fileSpec* fs = fmNewFileSpec("C:", "\\x", "\\y");
  fileSpec* group = fmNewFileSpec("", "", "");
  psBackupSpec s{};
  s.fileSpec = fs;
  s.objectType = 0x100;
  s.sysObjFileSpec = group;
  // Goes through the general system-object entry point, which shows that object type 0x100 leads
  // to the cluster code.
  ASSERT_EQ(psPrepareObjectForBackup(nullptr, nullptr, nullptr, &s), 0);
  EXPECT_TRUE(exists("C:\\orva.sys\\CLUSTERDB\\CLUS1\\CLUSDB"));
  EXPECT_STREQ(fs->fs, "\\\\host\\c$");
  EXPECT_STREQ(fs->ll, "\\*");
  // The parser turned the drive path into a share path in which the directory names are upper
  // case; the file on disk is still found by its drive path.
  EXPECT_EQ(std::string(fmGetDirPath(fs)), "\\\\host\\c$\\ORVA.SYS\\CLUSTERDB\\CLUS1");
  EXPECT_EQ(fs->dirPathValid, 1);
  EXPECT_EQ(s.sysObjGroup, 1u);
  EXPECT_STREQ(group->fs, "SYSTEM OBJECT");
  EXPECT_STREQ(group->ll, "\\CLUSTERDB");
  fmDeleteFileSpec(fs);
  fmDeleteFileSpec(group);
}

// Each case breaks one step of processClusterDB and expects that step's code: 3029 up to the
// making of the directory, 276 from the database call on. The state is mended after each case, so
// a case may rely on a working setup.
TEST_F(ClusDb, StagingFailures) {
  struct Case {
    const char* name;
    void (*arrange)();
    int rc;
    const char* log;
  } cases[] = {
      // First, while nothing made the tree.
      {"the staging root is a file",
       [] {
         // A plain file takes the name of the staging root, so no directory can be made below it.
         // This works while C:\orva.sys does not exist yet, hence the case's place at the head of
         // the table.
         HANDLE h = CreateFileA("C:\\orva.sys", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
         CloseHandle(h);
       },
       3029,
       nullptr},
      {"before Windows 2000", [] { windows("nt4", "server"); }, 3029, nullptr},
      {"no cluster name", [] { fioGetSubSysGlobal()->clusterName[0] = '\0'; }, 3029, nullptr},
      {"the backup call fails",
       [] { hostFaultSet("BackupClusterDatabase", ERROR_ACCESS_DENIED, 1); },
       276,
       "NT5BackupClusterDB(): Error, backup the Cluster database files.  Win32 RC=5.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    fiotest::errorLog().clear();
    fileSpec* fs = fmNewFileSpec("C:", "\\x", "\\y");
    EXPECT_EQ(processClusterDB(fs), c.rc);
    // The staging cases have no expected log text; the check is for the database call, whose Win32
    // error 5 must show up in the message.
    if (c.log) {
      EXPECT_TRUE(fiotest::logged(c.log));
    }
    fmDeleteFileSpec(fs);
    windows("2000", "server");
    std::strcpy(fioGetSubSysGlobal()->clusterName, "CLUS1");
    // Removes the blocking file of the first case. DeleteFileA does not remove directories, so a
    // staging tree made by a later case stays.
    DeleteFileA("C:\\orva.sys");
    hostFaultClear();
  }
}

TEST_F(ClusDb, TheRestoreHandsTheStagedDatabaseBack) {
  fileSpec* fs = fmNewFileSpec("C:", "\\x", "\\y");
  ASSERT_EQ(processClusterDB(fs), 0);
  fmDeleteFileSpec(fs);
  // Disk F joins the cluster after the backup. The staged copy does not know it, so its absence
  // after the restore proves that the old database came back.
  ASSERT_TRUE(hostClusterAddResource("Disk F:", "Physical Disk", "F"));
  EXPECT_EQ(psFinishSystemObjectRestore(nullptr, nullptr, nullptr, 0x800000, nullptr), 0);
  HCLUSTER c = OpenCluster(nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(OpenClusterResource(c, u"Disk F:"), nullptr) << "the database is the staged one";
  CloseCluster(c);

  // With the staged file gone the Win32 error 2 comes back unchanged, unlike the backup, which
  // maps its errors to 276.
  DeleteFileA("C:\\orva.sys\\CLUSTERDB\\CLUS1\\CLUSDB");
  fiotest::errorLog().clear();
  EXPECT_EQ(processRestoreClusDB(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(fiotest::logged("NT5BackupClusterDB(): Error, Restore the Cluster database files.  Win32 RC=2.\n"));
  // The staged file is still missing here, so a result of 0 shows that the call ended before it
  // looked for one.
  windows("nt4", "server");
  EXPECT_EQ(processRestoreClusDB(), 0) << "nothing to hand back before Windows 2000";
}

TEST_F(ClusDb, ARestoreNeedsTheClusterServiceRunning) {
  fileSpec* obj = fmNewFileSpec("SYSTEM OBJECT", "\\HOST", "\\CLUSTERDB");
  psRestoreRequest r{};
  r.objectCode = 0x100;
  r.srcSpec = obj;
  // Asked once through the general entry point and once directly, so both the routing of object
  // code 0x100 and the check itself are covered.
  EXPECT_EQ(psPrepareObjectForRestore(&r), 4334);
  EXPECT_EQ(NT5PrepareClusterDBRestore(&r), 4334);
  fmDeleteFileSpec(obj);
}

TEST_F(ClusDb, ARestoredFileGoesBelowTheSystemDrive) {
  fileSpec* obj = fmNewFileSpec("SYSTEM OBJECT", "\\HOST", "\\CLUSTERDB");
  // Set on the source alone; finding 3 in dest later proves that the form was copied from there.
  obj->nameForm = 3;
  psRestoreRequest r{};
  r.objectCode = 0x100;
  r.srcSpec = obj;
  fileSpec* dest = fmNewFileSpec("", "", "");
  // The leading backslash of the first name must not double the one after the drive, as the full
  // path below shows.
  ASSERT_EQ(clusMakeLogicalGroupPath(&r, "\\orva.sys\\CLUSTERDB\\CLUS1", "\\CLUSDB", dest), 0);
  EXPECT_STREQ(dest->fs, "\\\\host\\c$");
  EXPECT_STREQ(dest->ll, "\\CLUSDB");
  EXPECT_EQ(std::string(fmGetFullPath(dest)), "\\\\host\\c$\\ORVA.SYS\\CLUSTERDB\\CLUS1\\CLUSDB");
  EXPECT_EQ(dest->nameForm, 3);
  // A null request is refused before dest is looked at.
  EXPECT_EQ(clusMakeLogicalGroupPath(nullptr, "\\a", "\\b", dest), 109);
  fmDeleteFileSpec(dest);
  fmDeleteFileSpec(obj);
}

#ifdef ORVA_TEST_SVCPROG
// With the cluster service running the start reads the cluster's name, the
// machine is a member and a restore of the database may go on.
class ClusDbService : public ClusDb {
 protected:
  void SetUp() override {
    ClusDb::SetUp();
    std::string prog = ORVA_TEST_SVCPROG;
    // The service's image path must be a Windows path, so the test program's host directory is
    // mapped to drive P and the file name alone is appended to it.
    ASSERT_TRUE(hostMapDrive('P', prog.substr(0, prog.rfind('/'))));
    m_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_, nullptr);
    std::string image = "P:\\" + prog.substr(prog.rfind('/') + 1);
    svc_ = CreateServiceA(m_, "clussvc", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr,
                          nullptr, nullptr);
    ASSERT_NE(svc_, nullptr);
  }
  void TearDown() override {
    SERVICE_STATUS st;
    // The stop is asynchronous. The wait lets the service finish before its handle is closed and
    // the base fixture is torn down.
    if (svc_ && ControlService(svc_, SERVICE_CONTROL_STOP, &st)) waitFor(SERVICE_STOPPED);
    if (svc_) CloseServiceHandle(svc_);
    if (m_) CloseServiceHandle(m_);
    ClusDb::TearDown();
  }
  // Polls every 10 milliseconds for up to 10 seconds and returns false if the state was not
  // reached by then. The steady clock keeps the limit right when the system time changes.
  bool waitFor(DWORD state) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      SERVICE_STATUS st{};
      if (QueryServiceStatus(svc_, &st) && st.dwCurrentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  SC_HANDLE m_ = nullptr, svc_ = nullptr;
};

TEST_F(ClusDbService, ARunningServiceMakesTheMachineAMember) {
  ASSERT_TRUE(StartServiceA(svc_, 0, nullptr));
  ASSERT_TRUE(waitFor(SERVICE_RUNNING));
  fioSubSysFreeLibs();
  // The base fixture had started the subsystem without the service and written the name by hand.
  // Clearing the whole record makes sure that the values checked below come from the second start.
  std::memset(fioGetSubSysGlobal(), 0, sizeof(fioGlobalRec));
  ASSERT_EQ(fioSubSysInit(), 0);
  fioGlobalRec* g = fioGetSubSysGlobal();
  EXPECT_EQ(g->clusterRunning, 1);
  EXPECT_EQ(g->clusterMember, 1);
  EXPECT_STREQ(g->clusterName, "CLUS1");
  char lower[64];
  fioGetClusterName(lower, sizeof lower);
  // fioGetClusterName hands out the name in lower case, while the record keeps it as the cluster
  // spells it.
  EXPECT_STREQ(lower, "clus1");
  EXPECT_EQ(fioIsClusterDisk('E'), 1);
  EXPECT_EQ(fioIsSysObjAvailable(SYSOBJ_CLUSTERDB), 1);
  fileSpec* obj = fmNewFileSpec("SYSTEM OBJECT", "\\HOST", "\\CLUSTERDB");
  psRestoreRequest r{};
  r.objectCode = 0x100;
  r.srcSpec = obj;
  // The same request gets 4334 in the fixture without a service.
  EXPECT_EQ(psPrepareObjectForRestore(&r), 0);
  fmDeleteFileSpec(obj);
}
#endif

}  // namespace
