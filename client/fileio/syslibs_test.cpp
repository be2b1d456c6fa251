/*
 * Runs the file subsystem's start against simulated Windows versions and checks which libraries,
 * entry points and capability bits result. The fixture registers fake libraries whose exports
 * share one dummy function; a test then picks the platform, hides a library or function if it
 * needs to, starts the subsystem and reads the shared global record. Platform and hiding must be
 * set before the start, because the start does the loading. Other tests cover object availability,
 * a failing temporary directory, the backup format flag and the cluster record.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "engseams.h"
#include "fiosubsys.h"
#include "fiotest.h"
#include "sysobjseam.h"

namespace {

// Stands for each registered export; the tests compare addresses with null, so one function is
// enough for all names.
int fakeFn() { return 0; }

// An empty list gets one placeholder export, so the library is never registered with none. That
// suits libraries whose bit depends on loading alone.
void library(const char* name, std::initializer_list<const char*> fns) {
  std::vector<HostExport> exports;
  for (const char* f : fns) exports.emplace_back(f, &fakeFn);
  if (exports.empty()) exports.emplace_back("Placeholder", &fakeFn);
  hostRegisterLibrary(name, exports);
}

// Must hold each name the certadm.dll group looks up. One left out would make the group report a
// missing function and clear bit 12 in every test that expects it.
const std::initializer_list<const char*> kCert = {
    "CertSrvIsServerOnlineW", "CertSrvBackupPrepareW", "CertSrvRestoreGetDatabaseLocationsW",
    "CertSrvBackupGetDatabaseNamesW", "CertSrvBackupOpenFileW", "CertSrvBackupRead", "CertSrvBackupClose",
    "CertSrvBackupGetBackupLogsW", "CertSrvBackupTruncateLogs", "CertSrvBackupGetDynamicFileListW",
    "CertSrvBackupEnd", "CertSrvBackupFree", "CertSrvRestorePrepareW", "CertSrvRestoreRegisterW",
    "CertSrvRestoreRegisterComplete", "CertSrvRestoreEnd", "CertSrvServerControlW"};

class SysLibs : public fiotest::FioTest {
 protected:
  // Everything is registered whatever the platform, so a handle that stays null in a test shows
  // that the start chose not to load the library, unless the test hid it.
  void SetUp() override {
    FioTest::SetUp();
    library("clusapi.dll", {});
    library("ntmsapi.dll", {});
    library("ntdsbcli.dll", {});
    library("catsrvut.dll", {});
    library("ntfrsapi.dll", {"NtFrsApiInitializeBackupRestore", "NtFrsApiDestroyBackupRestore",
                             "NtFrsApiGetBackupRestoreSets", "NtFrsApiEnumBackupRestoreSets",
                             "NtFrsApiIsBackupRestoreSetASysvol", "NtFrsApiGetBackupRestoreSetDirectory",
                             "NtFrsApiRestoringDirectory", "NtFrsApiFinishedRestoringDirectory"});
    library("sfc.dll", {"SfcGetNextProtectedFile", "SfcIsFileProtected"});
    library("certadm.dll", kCert);
    // advapi32, netapi32 and kernel32 are the layer's own.
    library("Svrapi.dll", {"NetShareGetInfo", "NetShareEnum"});
  }
  void TearDown() override {
    // Installed tests live in a static table that the subsystem's release does not clear, so they
    // would leak into the next test. These are the four objects that use the table.
    for (int n : {8, 9, 12, 13}) fioSetSysObjTest(n, nullptr);
    FioTest::TearDown();
  }
  fioGlobalRec* g() { return fioGetSubSysGlobal(); }
  // Lists the set bits among the first 16 in ascending order, so the expected vectors must be
  // sorted too.
  std::vector<int> bits() {
    std::vector<int> on;
    for (int n = 0; n < 16; ++n)
      if (fioSysObjBit(g()->sysObjVector, n)) on.push_back(n);
    return on;
  }
};

// Object n is bit 0x80 >> (n % 8) of byte n / 8, most significant first.
TEST_F(SysLibs, VectorOfAWindows2000Server) {
  windows("2000", "server");
  ASSERT_EQ(fioSubSysInit(), 0);
  EXPECT_EQ(g()->initialised, 1);
  EXPECT_EQ(bits(), (std::vector<int>{0, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13}));
  // 0xBC is 1011 1100, objects 0, 2, 3, 4 and 5; 0xFC in the next byte is 1111 1100, objects 8 to
  // 13.
  EXPECT_EQ(g()->sysObjVector[0], 0xBC);
  EXPECT_EQ(g()->sysObjVector[1], 0xFC);
  fioEntryPoints* e = g()->entryPoints;
  ASSERT_NE(e, nullptr);
  EXPECT_NE(e->NetShareEnum, nullptr);
  EXPECT_NE(e->NtFrsApiFinishedRestoringDirectory, nullptr);
  EXPECT_NE(e->CertSrvServerControlW, nullptr);
  EXPECT_NE(e->SetEntriesInAclA, nullptr);
  // Svrapi.dll is registered here as well, but an NT system takes the netapi32 branch and leaves
  // the 9x slots empty.
  EXPECT_EQ(e->NetShareEnum95, nullptr);
  EXPECT_NE(g()->EncryptFile, nullptr);
  EXPECT_EQ(g()->defaultDrive, 'C');
  EXPECT_EQ(g()->bootDrive, 'C');
  EXPECT_EQ(g()->systemDrive, 'C');
  EXPECT_NE(g()->tempDir[0], 0);
}

TEST_F(SysLibs, WindowsNT4ServerLoadsNoWindows2000Library) {
  windows("nt4", "server");
  // The start tries ntfrsapi.dll on any NT server, not just Windows 2000, so it has to be hidden
  // for bits 8 and 9 to stay clear.
  hostHideLibrary("ntfrsapi.dll", true);
  ASSERT_EQ(fioSubSysInit(), 0);
  // Bit 11 is on because catsrvut.dll is loaded without a version check. The availability check at
  // the end still answers 0 for it, since that one asks for Windows 2000.
  EXPECT_EQ(bits(), (std::vector<int>{0, 2, 3, 4, 5, 11, 13}));
  fioEntryPoints* e = g()->entryPoints;
  EXPECT_EQ(e->frsHandle, nullptr);
  EXPECT_EQ(e->sfcHandle, nullptr);
  EXPECT_EQ(e->certHandle, nullptr);
  EXPECT_EQ(e->OpenEncryptedFileRawA, nullptr);
  EXPECT_NE(e->advapiHandle, nullptr);
  for (FARPROC p : {g()->FindFirstVolumeMountPoint, g()->FindNextVolumeMountPoint, g()->FindVolumeMountPointClose,
                    g()->GetVolumePathName, g()->GetVolumeNameForVolumeMountPoint, g()->DecryptFile,
                    g()->EncryptFile})
    EXPECT_EQ(p, nullptr);
  for (int n : {10, 11, 12}) EXPECT_EQ(fioIsSysObjAvailable(n), 0) << n;
}

TEST_F(SysLibs, WorkstationLoadsNeitherFrsNorCertificateServer) {
  windows("2000", "workstation");
  ASSERT_EQ(fioSubSysInit(), 0);
  EXPECT_EQ(g()->entryPoints->frsHandle, nullptr);
  EXPECT_EQ(g()->entryPoints->certHandle, nullptr);
  EXPECT_NE(g()->entryPoints->sfcHandle, nullptr);
  // Bits 8, 9 and 12 go with the two server-only libraries. Bit 13 stays, as ntdsbcli.dll is
  // loaded on every platform.
  EXPECT_EQ(bits(), (std::vector<int>{0, 2, 3, 4, 5, 10, 11, 13}));
  // Bit 5 is set in the vector, so this 0 comes from the platform rule and not from a missing
  // library.
  EXPECT_EQ(fioIsSysObjAvailable(5), 0);  // not on a workstation
  EXPECT_EQ(fioIsSysObjAvailable(10), 1);
}

TEST_F(SysLibs, Windows95HasSvrapiAndNoEventLog) {
  windows("95", "workstation");
  ASSERT_EQ(fioSubSysInit(), 0);
  // Compared with NT 4, only bit 3, the event log, is gone; the other bits depend on no platform
  // check.
  EXPECT_EQ(bits(), (std::vector<int>{0, 2, 4, 5, 11, 13}));
  EXPECT_NE(g()->entryPoints->NetShareEnum95, nullptr);
  EXPECT_EQ(g()->entryPoints->NetShareEnum, nullptr);
  EXPECT_EQ(g()->entryPoints->advapiHandle, nullptr);
}

// A function missing from a library leaves only its own slot empty.  For
// the certificate server that makes the object unavailable; the start goes on.
TEST_F(SysLibs, MissingFunctions) {
  windows("2000", "server");
  hostHideFunction("certadm.dll", "CertSrvBackupRead", true);
  hostHideFunction("sfc.dll", "SfcIsFileProtected", true);
  ASSERT_EQ(fioSubSysInit(), 0);
  EXPECT_EQ(g()->initialised, 1);
  fioEntryPoints* e = g()->entryPoints;
  EXPECT_EQ(e->CertSrvBackupRead, nullptr);
  EXPECT_NE(e->CertSrvBackupClose, nullptr);
  EXPECT_EQ(e->SfcIsFileProtected, nullptr);
  EXPECT_NE(e->SfcGetNextProtectedFile, nullptr);
  // The same kind of gap has two outcomes: certadm.dll loses its bit, while sfc.dll keeps bit 10
  // because having the library is enough.
  EXPECT_EQ(fioSysObjBit(g()->sysObjVector, 12), 0);
  EXPECT_EQ(fioSysObjBit(g()->sysObjVector, 10), 1);
  EXPECT_TRUE(fiotest::logged("certadm.dll"));
  // Through the engine's seam too.
  fioSubSysFreeLibs();
  EXPECT_EQ(engGetSeams()->fioSubSysInit(), 0);
}

TEST_F(SysLibs, MissingLibraries) {
  windows("2000", "server");
  for (const char* l : {"clusapi.dll", "ntdsbcli.dll", "certadm.dll", "netapi32.dll"}) hostHideLibrary(l, true);
  ASSERT_EQ(fioSubSysInit(), 0);
  // Bits 4, 12 and 13 drop out with their libraries. netapi32.dll has no bit, so its loss shows
  // only in the null handle and slots below.
  EXPECT_EQ(bits(), (std::vector<int>{0, 2, 3, 5, 8, 9, 10, 11}));
  EXPECT_EQ(g()->entryPoints->netHandle, nullptr);
  EXPECT_EQ(g()->entryPoints->NetShareGetInfo, nullptr);
}

TEST_F(SysLibs, PerObjectTests) {
  windows("2000", "server");
  ASSERT_EQ(fioSubSysInit(), 0);
  for (int n : {0, 2, 3, 5, 10, 11}) EXPECT_EQ(fioIsSysObjAvailable(n), 1) << n;
  // Object 1 has no case of its own and falls to the default answer.
  EXPECT_EQ(fioIsSysObjAvailable(1), 0);
  EXPECT_EQ(fioIsSysObjAvailable(4), 0);  // the cluster service does not run
  // Availability reads this field on each call, so changing the record is enough and no new start
  // is needed.
  g()->clusterRunning = 1;
  EXPECT_EQ(fioIsSysObjAvailable(4), 1);
  // The system-state code's own tests decide 8, 9, 12 and 13.
  for (int n : {8, 9, 12, 13}) EXPECT_EQ(fioIsSysObjAvailable(n), 0) << n;
  fioSetSysObjTest(12, [] { return 1; });
  fioSetSysObjTest(13, [] { return 0; });
  EXPECT_EQ(fioIsSysObjAvailable(12), 1);
  EXPECT_EQ(fioIsSysObjAvailable(13), 0);
  EXPECT_EQ(sysObjSeamAvailable(12), 1);
  // The bit comes first: a clear bit hides a passing test.
  g()->sysObjVector[1] &= (uint8_t)~0x08;
  // The mask 0x08 in byte 1 is object 12, whose installed test still returns 1; the 0 can only
  // come from the vector.
  EXPECT_EQ(fioIsSysObjAvailable(12), 0);
}

// No temporary directory is the one failure of the start besides the
// certificate server: its Win32 code is the result, logged; the libraries
// and their bits are there all the same.
TEST_F(SysLibs, TemporaryDirectoryFailureIsTheResult) {
  windows("2000", "server");
  hostFaultSet("GetTempPath", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(fioSubSysInit(), (int)ERROR_ACCESS_DENIED);
  // Because the failed start is not marked as initialised, the later one does the full work
  // instead of returning at once. The release in between gives back the libraries that the failed
  // start had already loaded.
  EXPECT_EQ(g()->initialised, 0);
  EXPECT_STREQ(g()->tempDir, "");
  EXPECT_TRUE(fiotest::logged("psFileSubSystemInit()"));
  EXPECT_EQ(fioSysObjBit(g()->sysObjVector, 12), 1);
  EXPECT_NE(g()->entryPoints->NetShareEnum, nullptr);
  fioSubSysFreeLibs();
  EXPECT_EQ(fioSubSysInit(), 0);
  EXPECT_NE(g()->tempDir[0], 0);
}

// The NT backup format follows the test flag, at the start and again once
// the options are read; never on Windows 9x.
TEST_F(SysLibs, NtBackupFormatByTestFlag) {
  // The two flags are the test flag's state at the start and after the options; expected is the
  // format at the end. The second row goes on, then off, and stays 1, since the later step never
  // clears the format.
  struct Case {
    const char* os;
    const char* product;
    bool atInit, afterOptions;
    int expected;
  } cases[] = {
      {"2000", "server", false, false, 0}, {"2000", "server", true, false, 1}, {"nt4", "workstation", false, true, 1},
      {"95", "workstation", true, true, 0}, {"98", "workstation", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + std::to_string(c.atInit) + std::to_string(c.afterOptions));
    windows(c.os, c.product);
    testFlags[TF_NTBACKUPFORMAT].on = c.atInit ? 1 : 0;
    ASSERT_EQ(fioSubSysInit(), 0);
    // With the flag on at the start, expected also carries the platform rule: Windows 95 gives 0
    // here. The NT 4 row has the flag off, so it is 0 now and 1 after the options.
    EXPECT_EQ(g()->ntBackupFormat, c.atInit && c.expected ? 1 : 0);
    testFlags[TF_NTBACKUPFORMAT].on = c.afterOptions ? 1 : 0;
    EXPECT_EQ(fioSubSysPostOptions(), 0);
    EXPECT_EQ(g()->ntBackupFormat, c.expected);
    testFlags[TF_NTBACKUPFORMAT].on = 0;
    // A start returns early while the record is marked initialised, so each case releases the
    // subsystem before the next platform is chosen.
    fioSubSysFreeLibs();
  }
}

TEST_F(SysLibs, ClusterRecord) {
  // One word per letter, on the stack. The record normally owns a heap map that the release frees,
  // so the pointer must be taken out again before the fixture is torn down.
  int map[26] = {};
  map['Q' - 'A'] = 1;
  g()->clusterDiskMap = map;
  EXPECT_EQ(fioClusterDiskWord('Q'), 1);
  EXPECT_EQ(fioClusterDiskWord('q'), 0);
  EXPECT_EQ(fioClusterDiskWord('C'), 0);
  EXPECT_EQ(psIsClusterDisk('Q'), 1);
  g()->clusterDiskMap = nullptr;
  std::strcpy(g()->clusterName, "CLUS1");
  g()->clusterMember = 1;
  char name[64];
  EXPECT_EQ(engGetSeams()->fioClusterInfo(name, sizeof name), 1);
  // The name comes back in lower case although the record holds it in upper case.
  EXPECT_STREQ(name, "clus1");
  EXPECT_EQ(engGetSeams()->fioSetClusterNodeMode(1), 0);
  EXPECT_EQ(fioIsClusterNodeMode(), 1);
  EXPECT_EQ(fioGetClusterNodeOpt(), 1);
  g()->clusterMember = 0;
  // Without membership the request is refused, and the mode that was on before is off afterwards.
  EXPECT_NE(engGetSeams()->fioSetClusterNodeMode(1), 0);
  EXPECT_EQ(fioIsClusterNodeMode(), 0);
}

}  // namespace
