// The RSM and COM+ databases: export and import by their owners, staged
// files, failures and their error-log lines, and the hand-back after a
// restore.
#include "rsmdb.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fiotest.h"
#include "fspec.h"
#include "osinfo.h"
#include "orva/hostrsm.h"
#include "orva/hostsysstate.h"
#include "sysobjseam.h"
#include "sysstate.h"

namespace {

// The server's capability test as these tests need it: bit 15 is supported and no other.
int capable(sess*, int bit) { return bit == 15; }
int available(int) { return 1; }
int notNode() { return 0; }

// Keeps the type of each restStatus call in order, so a test can compare the whole sequence; SetUp
// empties it.
std::vector<int>& reports() {
  static std::vector<int> r;
  return r;
}
int gAnswer = 140;
int restStatus(int type, restStatusRecord*, void*, int, void*, void*, uint64_t, int) {
  reports().push_back(type);
  return gAnswer;
}

std::string readFile(const char* windowsPath) {
  FILE* f = fopen(hostLinuxPath(windowsPath).c_str(), "rb");
  if (!f) return "<none>";
  std::string s;
  int c;
  while ((c = fgetc(f)) != EOF) s += (char)c;
  fclose(f);
  return s;
}

class Databases : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    psInstallObjectBackends(nullptr);
    sysObjSeamInstall(capable, available, notNode);
    reports().clear();
    gAnswer = 140;
    // The version is set before fioSubSysInit, because the outcome of that call depends on it: the
    // workstation test repeats the pair and then finds no RSM.
    windows("2000", "server");
    ASSERT_EQ(fioSubSysInit(), 0);
    char sys[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryA(sys, sizeof sys), 0u);
    export_ = std::string(sys) + "\\NtmsData\\Export\\" RSM_EXPORT_FILE_NAME;
  }
  void TearDown() override {
    sysObjSeamReset();
    FioTest::TearDown();
  }
  std::string export_;
};

// The media type is removed between export and import, so finding it again at the end proves that
// the import brought the data back and did not merely return 0.
TEST_F(Databases, TheRsmDatabaseIsExportedAndImported) {
  NTMS_GUID type = hostRsmAddMediaType("LTO");
  EXPECT_EQ(rsmIsAvailable(), 1);
  ASSERT_EQ(NTBackupRsmDB(), 0);
  EXPECT_NE(readFile(export_.c_str()), "<none>");
  ASSERT_TRUE(hostRsmRemove(type));
  ASSERT_EQ(NTRestoreRsmDB(), 0);
  NTMS_OBJECTINFORMATIONA info{};
  EXPECT_TRUE(hostRsmObject(type, &info));
  EXPECT_EQ(hostRsmSessions().size(), 0u) << "each step closes its session";
}

TEST_F(Databases, RsmFailuresAreLoggedWithTheWin32Code) {
  hostRsmSetRunning(false);
  EXPECT_EQ(NTBackupRsmDB(), 270);
  EXPECT_TRUE(fiotest::logged("NTBackupRsmDB(): Error, exporting the RSM database files.  Win32 RC=21.\n"));
  hostRsmSetRunning(true);
  // The export above failed, so there is no file to import: with the service running again the
  // error changes from 21, not ready, to 2, file not found.
  EXPECT_EQ(NTRestoreRsmDB(), 271);
  EXPECT_TRUE(fiotest::logged("NTRestoreRsmDB(): Error, importing the RSM database files.  Win32 RC=2.\n"));
  // The failure is reported through the callback's code 4 and kept.
  EXPECT_EQ(psFinishSystemObjectRestore(restStatus, nullptr, nullptr, 0x1000000, nullptr), 271);
  EXPECT_EQ(reports(), std::vector<int>{4});
  // A good export gives the import its file; the same finishing call then returns 0 and reports 29
  // instead of 4.
  ASSERT_EQ(NTBackupRsmDB(), 0);
  reports().clear();
  EXPECT_EQ(psFinishSystemObjectRestore(restStatus, nullptr, nullptr, 0x1000000, nullptr), 0);
  EXPECT_EQ(reports(), std::vector<int>{29});
}

// The system drive's preparation exports the RSM database after the
// registry on a Windows 2000 server; the export's failure is its result.
TEST_F(Databases, TheSystemDriveBackupExportsTheRsmDatabase) {
  enablePrivilege(SE_BACKUP_NAME);  // the registry is staged first
  ASSERT_EQ(psPrepareSystemDriveForBackup(nullptr, nullptr), 0);
  EXPECT_NE(readFile(export_.c_str()), "<none>");
  // With the service stopped the same preparation that has just succeeded must fail, and the
  // export's own 270 must reach the caller.
  hostRsmSetRunning(false);
  EXPECT_EQ(psPrepareSystemDriveForBackup(nullptr, nullptr), 270);
  hostRsmSetRunning(true);
  disablePrivilege(SE_BACKUP_NAME);
}

TEST_F(Databases, RsmIsNotThereOnAWorkstation) {
  // The libraries are released before the version changes, so that the next fioSubSysInit starts
  // afresh for a workstation.
  fioSubSysFreeLibs();
  windows("2000", "workstation");
  ASSERT_EQ(fioSubSysInit(), 0);
  EXPECT_EQ(rsmIsAvailable(), 0);
  fileSpec* fs = fmNewFileSpec("C:", "\\x", "\\y");
  psBackupSpec s{};
  s.fileSpec = fs;
  s.objectType = 0x80;
  EXPECT_EQ(psPrepareRsmForBackup(nullptr, nullptr, nullptr, &s), 275);
  fmDeleteFileSpec(fs);
  fioSubSysFreeLibs();
  windows("2000", "server");
  ASSERT_EQ(fioSubSysInit(), 0);
  // One function of the four is enough to fail: the loader gives -1 and RSM counts as not
  // available, although the server is back.
  hostHideFunction("ntmsapi.dll", "ImportNtmsDatabase", true);
  EXPECT_EQ(rsmLoadFunctions(fioGetSubSysGlobal()->ntmsapi), -1);
  EXPECT_EQ(rsmIsAvailable(), 0);
  // Made visible again, so the hidden function does not outlast this test.
  hostHideFunction("ntmsapi.dll", "ImportNtmsDatabase", false);
}

TEST_F(Databases, TheComPlusDatabaseIsStagedInOneFileEachTimeAnew) {
  ASSERT_TRUE(hostComPlusSetCatalog("first"));
  // The specification starts with other names, so the path checked below can only come from the
  // staging step.
  fileSpec* fs = fmNewFileSpec("C:", "\\x", "\\y");
  fileSpec* group = fmNewFileSpec("", "", "");
  psBackupSpec s{};
  s.fileSpec = fs;
  s.objectType = 0x8000;
  s.sysObjFileSpec = group;
  ASSERT_EQ(psPrepareObjectForBackup(nullptr, nullptr, nullptr, &s), 0);
  EXPECT_EQ(readFile("C:\\orva.sys\\COMPDB\\COMPDBFILE"), "ORVACOMPLUSDB1\nfirst");
  EXPECT_EQ(std::string(fmGetFullPath(fs)), "\\\\host\\c$\\ORVA.SYS\\COMPDB\\COMPDBFILE");
  EXPECT_EQ(s.sysObjGroup, 1u);
  EXPECT_STREQ(group->ll, "\\COMPDB");
  // "2nd" is shorter than "first" on purpose: a file written over without being emptied would end
  // in "2ndst".
  ASSERT_TRUE(hostComPlusSetCatalog("2nd"));
  // When the call fails, the lambda adds the collected error-log lines to the test's message.
  ASSERT_EQ(processComPlusDB(fs), 0) << [] {
    std::string all;
    for (auto& l : fiotest::errorLog()) all += l;
    return all;
  }();
  EXPECT_EQ(readFile("C:\\orva.sys\\COMPDB\\COMPDBFILE"), "ORVACOMPLUSDB1\n2nd");
  // The restore makes the staged file the database again.
  ASSERT_TRUE(hostComPlusSetCatalog("changed"));
  // No callback is passed here, so the finishing step has to manage without one.
  EXPECT_EQ(psFinishSystemObjectRestore(nullptr, nullptr, nullptr, 0x100000, nullptr), 0);
  EXPECT_EQ(hostComPlusCatalog(), "2nd");
  fmDeleteFileSpec(fs);
  fmDeleteFileSpec(group);
}

// Each case arranges one failure, and the loop undoes it before the next. The order matters: the
// first case needs "C:\orva.sys" to be a plain file, which is possible only while no directory has
// that name. A null log means that the case checks the return code alone.
TEST_F(Databases, ComPlusFailures) {
  struct Case {
    const char* name;
    void (*arrange)();
    int rc;
    const char* log;
  } cases[] = {
      // First, while nothing made the tree.
      {"the staging root is a file",
       [] {
         HANDLE h = CreateFileA("C:\\orva.sys", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
         CloseHandle(h);
       },
       3029,
       nullptr},
      {"before Windows 2000", [] { windows("nt4", "server"); }, 3029, nullptr},
      {"the backup call fails",
       [] { hostFaultSet("RegDBBackup", ERROR_ACCESS_DENIED, 1); },
       278,
       "NT5BackupCOMPDB(): Error, backup theCOM+ database files.  Win32 RC=5.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Emptied for each case, so a matching line must come from the call under test.
    fiotest::errorLog().clear();
    fileSpec* fs = fmNewFileSpec("C:", "\\x", "\\y");
    EXPECT_EQ(processComPlusDB(fs), c.rc);
    if (c.log) {
      EXPECT_TRUE(fiotest::logged(c.log));
    }
    fmDeleteFileSpec(fs);
    windows("2000", "server");
    // Removes the plain file of the first case. Once the name is a directory, DeleteFileA fails
    // and leaves the tree alone, which the checks after the loop rely on.
    DeleteFileA("C:\\orva.sys");
    hostFaultClear();
  }
  // The failed backup left its empty file: not a database.
  fiotest::errorLog().clear();
  // The staged file exists but is empty, so the restore reports 13, invalid data; once it is
  // deleted below, the code becomes 2, file not found.
  EXPECT_EQ(processRestoreCOMPDB(), 279);
  EXPECT_TRUE(fiotest::logged("BackupCOMPDB(): Error, backup theCOM+ database files.  Win32 RC=13.\n"));
  ASSERT_TRUE(DeleteFileA("C:\\orva.sys\\COMPDB\\COMPDBFILE"));
  fiotest::errorLog().clear();
  EXPECT_EQ(processRestoreCOMPDB(), 279);
  EXPECT_TRUE(fiotest::logged("BackupCOMPDB(): Error, backup theCOM+ database files.  Win32 RC=2.\n"));
  windows("nt4", "server");
  EXPECT_EQ(processRestoreCOMPDB(), 0) << "nothing to hand back before Windows 2000";
}

}  // namespace
