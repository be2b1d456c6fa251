// The certificate server: availability, the backup preparation, the three
// scans in wide text, the block's reads, the restore's directories (emptied
// once, only the server's own) and the registration.
#include "certsrv.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fioattr.h"
#include "fspec.h"
#include "sobtest.h"

namespace {

using sobtest::callsStarting;
using sobtest::exists;
using sobtest::writeFile;

class CertSrv : public sobtest::DomainController {
 protected:
  void SetUp() override {
    DomainController::SetUp();
    sobtest::makeDirs("C:\\CertLog");
    sobtest::makeDirs("C:\\CertDb");
    ASSERT_TRUE(writeFile("C:\\CertDb\\ca.edb", "database"));
    ASSERT_TRUE(writeFile("C:\\CertLog\\edb0000a.log", "log a"));
    ASSERT_TRUE(writeFile("C:\\CertLog\\certsrv.chk", "check"));
    cs_.online = true;
    cs_.databaseNames = {"DC:\\CertDb\\ca.edb"};
    cs_.logNames = {"!C:\\CertLog\\edb0000a.log"};
    cs_.dynamicNames = {"C:\\CertLog\\certsrv.chk"};
    cs_.locations = {"\x82" "C:\\CertLog", "\x83" "C:\\CertLog", "DC:\\CertDb\\ca.edb"};
    hostSetCertServer(cs_);
    start();
  }
  void setOnline(bool online) {
    cs_.online = online;
    hostSetCertServer(cs_);
  }
  fileSpec* preparedObject() {
    fileSpec* fs = fmNewFileSpec("C:", "", "");
    fmSetSysObjType(fs, 0x10000);
    EXPECT_EQ(psPrepareObjectForSend(0x10000, fs, nullptr), 0);
    return fs;
  }
  HostCertServer cs_;
};

TEST_F(CertSrv, AvailableOnlyOnAServerWhileOnline) {
  EXPECT_EQ(isCertSrvAvailable(), 1);
  EXPECT_EQ(psSysObjCheckSupported(0x10000, nullptr), 0);
  setOnline(false);
  EXPECT_EQ(isCertSrvAvailable(), 0);
  EXPECT_EQ(psSysObjCheckSupported(0x10000, nullptr), 4312);
  setOnline(true);
  psFileSubSystemTerm();
  ASSERT_TRUE(hostSetOs("2000", "workstation"));
  psOsInfoReset();
  start();
  EXPECT_EQ(isCertSrvAvailable(), 0) << "a workstation loads no certadm";
}

TEST_F(CertSrv, TheBackupPreparationTakesTheLocations) {
  fileSpec* fs = preparedObject();
  auto* rec = static_cast<certSrvRecord*>(fs->systemObjectSpec);
  ASSERT_NE(rec, nullptr);
  EXPECT_NE(rec->context, nullptr);
  EXPECT_NE(rec->locations, nullptr);
  EXPECT_EQ(rec->locationsSize, (uint32_t)((12 + 12 + 18 + 1) * 2)) << "three entries and the end";
  EXPECT_EQ(rec->backupKind, 'F');
  EXPECT_EQ(std::string(rec->serverName), "HOST");
  EXPECT_EQ(callsStarting(hostCertServerCalls(), "CertSrvBackupPrepareW"),
            (std::vector<std::string>{"CertSrvBackupPrepareW HOST 0 1"}));
  hostClearSysBackupCalls();
  EXPECT_EQ(psCleanupObjectForBackup(0x10000, fs, 1), 0);
  EXPECT_EQ(hostCertServerCalls(), (std::vector<std::string>{"CertSrvBackupTruncateLogs", "CertSrvBackupEnd"}));
  EXPECT_EQ(hostCertServerContexts(), 0);
  fmDeleteFileSpec(fs);
}

TEST_F(CertSrv, AStoppedServerCannotBeBackedUp) {
  setOnline(false);
  fileSpec* fs = fmNewFileSpec("C:", "", "");
  EXPECT_EQ(certSrvPrepareForBackup(fs), 4328);
  EXPECT_EQ(psCleanupObjectForBackup(0x10000, fs, 1), 0) << "nothing to end";
  EXPECT_TRUE(callsStarting(hostCertServerCalls(), "CertSrvBackup").empty());
  fmDeleteFileSpec(fs);
}

TEST_F(CertSrv, TheScansGiveMarkersAndDriveLetters) {
  fileSpec* object = preparedObject();
  struct Case {
    int kind;
    const char* hl;
    const char* ll;
    uint8_t marker;
  };
  // Parsed as backup operands: the server's names of the files.
  const Case cases[] = {{9, "\\CERTDB", "\\CA.EDB", 'D'},
                        {10, "\\CERTLOG", "\\EDB0000A.LOG", '!'},
                        {11, "\\CERTLOG", "\\CERTSRV.CHK", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    void* scan = BeginSysObjFileScan(c.kind);
    ASSERT_NE(scan, nullptr);
    fioAttrib a{};
    psSysObjScanEntry e{};
    e.attrib = &a;
    e.privRecord = object->systemObjectSpec;
    ASSERT_EQ(GetNextSysObjFile(scan, &e, c.kind), 1);
    EXPECT_STREQ(e.fileSpec->fs, "\\\\host\\c$");
    EXPECT_STREQ(e.fileSpec->hl, c.hl);
    EXPECT_STREQ(e.fileSpec->ll, c.ll);
    EXPECT_EQ(e.fileSpec->sysObjType, 0x10000);
    EXPECT_EQ(a.dep[DEP_SYSOBJ_MARK], c.marker);
    EXPECT_EQ(a.dep[DEP_DRIVE], 'C');
    ASSERT_NE(e.fileSpec->systemObjectSpec, nullptr);
    uint64_t size = 0;
    void* mech = nullptr;
    EXPECT_EQ(certSrvOpen(e.fileSpec, &a, 0, &size, &mech, nullptr), 0) << fmGetFullPath(e.fileSpec);
    if (mech) certSrvClose(mech);
    fileSpec* first = e.fileSpec;
    EXPECT_EQ(GetNextSysObjFile(scan, &e, c.kind), 0) << "one entry each";
    fmDeleteFileSpec(first);
    EndSysObjFileScan(scan, c.kind);
  }
  psCleanupObjectForBackup(0x10000, object, 0);
  fmDeleteFileSpec(object);
}

TEST_F(CertSrv, TheBlockReadsTheFileAsAsked) {
  fileSpec* object = preparedObject();
  fileSpec* file = fmNewFileSpec("C:", "\\CertDb", "\\ca.edb");
  fmSetSysObjType(file, 0x10000);
  certSrvAttachRecord(file, static_cast<certSrvRecord*>(object->systemObjectSpec));
  fioAttrib a{};
  a.size = 8;
  uint64_t size = 0;
  void* mech = nullptr;
  ASSERT_EQ(certSrvOpen(file, &a, 0, &size, &mech, nullptr), 0);
  EXPECT_EQ(size, 8u);
  uint8_t buf[100];
  uint32_t got = 0;
  hostClearSysBackupCalls();
  ASSERT_EQ(certSrvRead(mech, buf, 100, &got), 0);
  EXPECT_EQ(std::string((char*)buf, got), "database");
  EXPECT_EQ(hostCertServerCalls(), (std::vector<std::string>{"CertSrvBackupRead 100"}));
  EXPECT_EQ(certSrvRead(mech, buf, 100, &got), 121);
  EXPECT_EQ(certSrvClose(mech), 0);
  EXPECT_EQ(certSrvRead(nullptr, buf, 1, &got), 109);
  fileSpec* other = fmNewFileSpec("C:", "\\Windows", "\\win.ini");
  fmSetSysObjType(other, 0x10000);
  certSrvAttachRecord(other, static_cast<certSrvRecord*>(object->systemObjectSpec));
  EXPECT_NE(certSrvOpen(other, &a, 0, &size, &mech, nullptr), 0) << "only the server's own files";
  fmDeleteFileSpec(other);
  fmDeleteFileSpec(file);
  psCleanupObjectForBackup(0x10000, object, 0);
  fmDeleteFileSpec(object);
}

class CertSrvRestore : public CertSrv {
 protected:
  void SetUp() override {
    CertSrv::SetUp();
    setOnline(false);
    hostClearSysBackupCalls();
    src_ = fmNewFileSpec("SYSTEM OBJECT", "\\HOST", "\\CERTSRV");
    fmSetSysObjType(src_, 0x10000);
    r_ = {};
    r_.objectCode = 0x10000;
    r_.srcSpec = src_;
  }
  void TearDown() override {
    fmDeleteFileSpec(src_);
    CertSrv::TearDown();
  }
  int dest(const char* hl, const char* ll, uint8_t marker, std::string* where = nullptr) {
    fioAttrib e{};
    e.dep[DEP_SYSOBJ_MARK] = marker;
    e.dep[DEP_DRIVE] = 'C';
    fileSpec* d = fmNewFileSpec("C:", hl, ll);
    int rc = certSrvMakeLogicalGroupPath(&r_, hl, ll, d, &e);
    if (where) *where = std::string(d->fs) + d->hl + d->ll;
    fmDeleteFileSpec(d);
    return rc;
  }
  fileSpec* src_ = nullptr;
  psRestoreRequest r_{};
};

TEST_F(CertSrvRestore, ARunningServerStopsTheRestoreBeforeAnythingIsWritten) {
  setOnline(true);
  EXPECT_EQ(psPrepareObjectForRestore(&r_), 4329);
  EXPECT_TRUE(callsStarting(hostCertServerCalls(), "CertSrvRestorePrepareW").empty());
  EXPECT_TRUE(exists("C:\\CertLog\\edb0000a.log"));
  EXPECT_TRUE(exists("C:\\CertDb\\ca.edb"));
}

TEST_F(CertSrvRestore, TheFirstLogEmptiesTheLogDirectoryOnce) {
  ASSERT_EQ(psPrepareObjectForRestore(&r_), 0);
  std::string where;
  ASSERT_EQ(dest("\\CertLog", "\\edb0000b.log", '!', &where), 0);
  EXPECT_EQ(where, "\\\\host\\c$\\CERTLOG\\EDB0000B.LOG");
  EXPECT_FALSE(exists("C:\\CertLog\\edb0000a.log"));
  EXPECT_FALSE(exists("C:\\CertLog\\certsrv.chk"));
  ASSERT_TRUE(writeFile("C:\\CertLog\\edb0000b.log", "restored"));
  ASSERT_EQ(dest("\\CertLog", "\\edb0000c.log", '!'), 0);
  ASSERT_EQ(dest("\\CertLog", "\\res1.log", '%'), 0);
  EXPECT_TRUE(exists("C:\\CertLog\\edb0000b.log")) << "a later log empties nothing";
  EXPECT_TRUE(exists("C:\\CertDb\\ca.edb")) << "the database directory waits for its own file";
  ASSERT_EQ(dest("\\CertDb", "\\ca.edb", 'D', &where), 0);
  EXPECT_EQ(where, "\\\\host\\c$\\CERTDB\\CA.EDB");
  EXPECT_FALSE(exists("C:\\CertDb\\ca.edb"));
  psCleanupObjectForRestore(0x10000, src_);
}

TEST_F(CertSrvRestore, OnlyTheServersOwnDirectoriesAreEmptied) {
  sobtest::makeDirs("C:\\Important");
  ASSERT_TRUE(writeFile("C:\\Important\\keep.txt", "keep"));
  ASSERT_EQ(psPrepareObjectForRestore(&r_), 0);
  EXPECT_EQ(dest("\\Important", "\\edb00001.log", '!'), 122);
  EXPECT_EQ(dest("\\Important", "\\ca.edb", 'D'), 122);
  EXPECT_EQ(dest("\\CertLog\\..\\Important", "\\edb00001.log", '!'), 122);
  EXPECT_EQ(dest("\\CertLog", "\\..\\x.log", '!'), 122);
  EXPECT_TRUE(exists("C:\\Important\\keep.txt"));
  EXPECT_TRUE(exists("C:\\CertLog\\edb0000a.log"));
  std::string where;
  EXPECT_EQ(dest("\\CertLog", "\\certsrv.chk", 0, &where), 0) << "a dynamic file goes where it was";
  EXPECT_EQ(where, "\\\\host\\c$\\CERTLOG\\CERTSRV.CHK");
  EXPECT_TRUE(exists("C:\\CertLog\\edb0000a.log"));
  psCleanupObjectForRestore(0x10000, src_);
}

TEST_F(CertSrvRestore, TheRegistrationNamesTheDirectoriesAndGenerations) {
  ASSERT_EQ(psPrepareObjectForRestore(&r_), 0);
  ASSERT_EQ(dest("\\CertLog", "\\certsrv.chk", 0x83), 0);
  ASSERT_EQ(dest("\\CertLog", "\\edb0000F.log", '!'), 0);
  ASSERT_EQ(dest("\\CertLog", "\\edb0000d.log", '!'), 0);
  ASSERT_EQ(dest("\\CertLog", "\\certsrv.chk", 0), 0);
  ASSERT_EQ(dest("\\CertDb", "\\ca.edb", 'D'), 0);
  hostClearSysBackupCalls();
  ASSERT_EQ(psCleanupObjectForRestore(0x10000, src_), 0);
  EXPECT_EQ(hostCertServerCalls(),
            (std::vector<std::string>{
                "CertSrvRestoreRegisterW C:\\CertLog|C:\\CertLog|C:\\CertDb\\ca.edb>C:\\CertDb\\ca.edb|1|C:\\CertLog|13|15",
                "CertSrvRestoreRegisterComplete 0", "CertSrvRestoreEnd"}));
  EXPECT_EQ(hostCertServerContexts(), 0);
}

TEST_F(CertSrvRestore, MissingRecordsAreReported) {
  fileSpec* d = fmNewFileSpec("C:", "", "");
  EXPECT_EQ(certSrvMakeLogicalGroupPath(nullptr, "\\a", "\\b", d, nullptr), 109);
  EXPECT_EQ(certSrvMakeLogicalGroupPath(&r_, "\\a", "\\b", d, nullptr), 109);
  ASSERT_EQ(psPrepareObjectForRestore(&r_), 0);
  EXPECT_EQ(certSrvMakeLogicalGroupPath(&r_, "\\a", "\\b", nullptr, nullptr), 109);
  fmDeleteFileSpec(d);
  psCleanupObjectForRestore(0x10000, src_);
}

TEST_F(CertSrv, CleanupDirDeletesTheFilesOfAReachableDirectory) {
  sobtest::makeDirs("C:\\D\\sub");
  ASSERT_TRUE(writeFile("C:\\D\\a", "1"));
  ASSERT_TRUE(writeFile("C:\\D\\b", "2"));
  EXPECT_EQ(cleanupDir("C:\\D\\"), 0);
  EXPECT_FALSE(exists("C:\\D\\a"));
  EXPECT_FALSE(exists("C:\\D\\b"));
  EXPECT_TRUE(exists("C:\\D\\sub"));
  EXPECT_EQ(cleanupDir("C:\\D\\sub"), 0) << "an empty directory is no failure";
  fiotest::errorLog().clear();
  EXPECT_EQ(cleanupDir("C:\\Nowhere"), 131);
  EXPECT_TRUE(fiotest::logged("cleanupDir(): SetCurrentDirectory(C:\\Nowhere)\n"));
  char cwd[MAX_PATH] = {};
  GetCurrentDirectoryA(MAX_PATH, cwd);
  EXPECT_EQ(cleanupDir("C:\\D"), 0);
  char after[MAX_PATH] = {};
  GetCurrentDirectoryA(MAX_PATH, after);
  EXPECT_STREQ(cwd, after) << "the current directory is never changed";
}

}  // namespace
