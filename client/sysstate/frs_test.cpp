// FRS and SYSVOL: availability from the replica sets, the FRS preparation
// and scan (one table per set, sentinels for SYSVOL and empty sets, large
// and deep sets), the SYSVOL tree and its restore destination, and the
// lifetime of the service's contexts.
#include "frs.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "fspec.h"
#include "sobtest.h"
#include "win32rc.h"

namespace {

using sobtest::callsStarting;
using sobtest::makeDirs;
using sobtest::writeFile;

// Builds the directories the tests name as replica sets: Rep1 with three entries, Rep2 with one,
// Empty with none, and a SYSVOL tree. They are plain directories until a test declares them
// through sets().
class Frs : public sobtest::DomainController {
 protected:
  void SetUp() override {
    DomainController::SetUp();
    makeDirs("C:\\WINNT\\SYSVOL\\domain");
    ASSERT_TRUE(writeFile("C:\\WINNT\\SYSVOL\\domain\\gpt.ini", "g"));
    makeDirs("C:\\Rep1\\sub");
    ASSERT_TRUE(writeFile("C:\\Rep1\\a.txt", "a"));
    ASSERT_TRUE(writeFile("C:\\Rep1\\sub\\b.txt", "b"));
    makeDirs("C:\\Rep2");
    ASSERT_TRUE(writeFile("C:\\Rep2\\c.txt", "c"));
    makeDirs("C:\\Empty");
    start();
  }
  // Describes the simulated service to the host layer; running = false stands for a service that
  // is installed but stopped.
  void sets(std::vector<HostReplicaSet> s, bool running = true) {
    HostFrs f;
    f.running = running;
    f.sets = std::move(s);
    hostSetFrs(f);
  }
  // Every path the scan gives, "" for a sentinel.
  std::vector<std::string> scanAll(void* priv) {
    std::vector<std::string> out;
    void* scan = BeginSysObjFileScan(8);
    EXPECT_NE(scan, nullptr);
    // The bound turns a scan that never ends into a failed comparison instead of a hang. It must
    // stay above the 5,003 entries of the largest test.
    for (int guard = 0; guard < 20000; ++guard) {
      psSysObjScanEntry e{};
      // Set before each call so the check below notices a path written from byte 0 instead of byte
      // 1.
      e.objName[0] = '*';
      e.privRecord = priv;
      if (GetNextSysObjFile(scan, &e, 8) != 1) break;
      EXPECT_EQ(e.objName[0], '*') << "the marker byte is the caller's";
      out.push_back(e.objName + 1);
    }
    EndSysObjFileScan(scan, 8);
    return out;
  }
};

// The last case repeats the sets of the fourth with the service stopped, so only the failing
// library calls can turn both answers to 0.
TEST_F(Frs, AvailabilityFollowsTheReplicaSets) {
  struct Case {
    std::vector<HostReplicaSet> sets;
    bool running;
    int frs, sysvol;
  };
  const Case cases[] = {
      {{{"C:\\WINNT\\SYSVOL", true}}, true, 0, 1},
      {{}, true, 0, 0},
      {{{"C:\\Rep1", false}}, true, 1, 0},
      {{{"C:\\WINNT\\SYSVOL", true}, {"C:\\Rep1", false}}, true, 1, 1},
      {{{"C:\\WINNT\\SYSVOL", true}, {"C:\\Rep1", false}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    // The label is ten times the number of sets plus the running flag: 21 for two sets with the
    // service running, 20 for the same two with it stopped.
    SCOPED_TRACE(c.sets.size() * 10 + c.running);
    sets(c.sets, c.running);
    EXPECT_EQ(isFrsAvailable(), c.frs);
    EXPECT_EQ(isSysvolAvailable(), c.sysvol);
    // The file subsystem's general query must agree with the direct functions.
    EXPECT_EQ(fioIsSysObjAvailable(SYSOBJ_FRS), c.frs);
    EXPECT_EQ(fioIsSysObjAvailable(SYSOBJ_SYSVOL), c.sysvol);
    EXPECT_EQ(hostFrsContexts(), 0) << "the checks leave no context open";
  }
}

// Reads the scan in two parts, so that the library calls made so far can be checked at the moment
// the first set's table runs out.
TEST_F(Frs, TheScanReturnsEachSetsTableBeforeAskingForTheNext) {
  sets({{"C:\\Rep1", false}, {"C:\\WINNT\\SYSVOL", true}, {"C:\\Empty", false}, {"C:\\Rep2", false}});
  fileSpec* fs = fmNewFileSpec("C:", "", "");
  fmSetSysObjType(fs, 0x1000);
  ASSERT_EQ(processFrs(fs), 0);
  ASSERT_NE(fs->systemObjectSpec, nullptr);
  EXPECT_EQ(callsStarting(hostFrsCalls(), "NtFrsApiInitializeBackupRestore"),
            (std::vector<std::string>{"NtFrsApiInitializeBackupRestore 0x120"}));
  void* scan = BeginSysObjFileScan(8);
  ASSERT_NE(scan, nullptr);
  std::vector<std::string> got;
  // Exactly the three entries of C:\Rep1. A fourth call would already ask for set 1.
  for (int i = 0; i < 3; ++i) {
    psSysObjScanEntry e{};
    e.privRecord = fs->systemObjectSpec;
    ASSERT_EQ(GetNextSysObjFile(scan, &e, 8), 1);
    got.push_back(e.objName + 1);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"C:\\Rep1\\a.txt", "C:\\Rep1\\sub", "C:\\Rep1\\sub\\b.txt"}));
  EXPECT_EQ(callsStarting(hostFrsCalls(), "NtFrsApiEnumBackupRestoreSets"),
            (std::vector<std::string>{"NtFrsApiEnumBackupRestoreSets 0"}))
      << "the second set is asked for only when the first is used up";
  // The remaining calls cover set 1 (SYSVOL, a sentinel), set 2 (empty, a sentinel) and set 3 (one
  // file), until set 4 does not exist.
  for (;;) {
    psSysObjScanEntry e{};
    e.privRecord = fs->systemObjectSpec;
    if (GetNextSysObjFile(scan, &e, 8) != 1) break;
    got.push_back(e.objName + 1);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"C:\\Rep1\\a.txt", "C:\\Rep1\\sub", "C:\\Rep1\\sub\\b.txt", "", "",
                                           "C:\\Rep2\\c.txt"}))
      << "SYSVOL and the empty set each give one sentinel";
  // Read before the scan is closed, since later calls may overwrite the thread's last error.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  EndSysObjFileScan(scan, 8);
  EXPECT_EQ(hostFrsContexts(), 0) << "the end of the scan destroys the context";
  fmDeleteFileSpec(fs);
}

// 5,003 files is just over the 5,000 entries frsBeginScan reserves, so the table has to grow
// during the walk.
TEST_F(Frs, ASetOfMoreThanFiveThousandFilesIsReturnedWhole) {
  // Made on the Linux side, for speed.
  const std::string big = hostPath("drive_c") + "/Big";
  std::filesystem::create_directories(big);
  for (int i = 0; i < 5003; ++i) std::ofstream(big + "/f" + std::to_string(i)).put('x');
  sets({{"C:\\Big", false}});
  // Without a specification there is no attached copy, so the scan must find the context through
  // the current record.
  ASSERT_EQ(processFrs(nullptr), 0);
  const auto all = scanAll(nullptr);
  EXPECT_EQ(all.size(), 5003u);
}

// The start path has 7 characters and each level adds 41, so 25 levels give 1,032 and the file
// below them 1,093. The directory at 991 still fits; the one at 1,032 is already over 1,023, so
// the walk leaves it out and never reaches the file.
TEST_F(Frs, APathThatDoesNotFitAnEntryIsLeftOut) {
  // Made on the Linux side: the ANSI calls stop at MAX_PATH.
  std::string deep = "C:\\Rep2", linux = hostPath("drive_c") + "/Rep2";
  while (deep.size() < 1000) {
    deep += "\\" + std::string(40, 'd');
    linux += "/" + std::string(40, 'd');
  }
  std::filesystem::create_directories(linux);
  const std::string longFile = deep + "\\" + std::string(60, 'f');
  { std::ofstream(linux + "/" + std::string(60, 'f')) << "x"; }
  ASSERT_GT(longFile.size(), 1023u);
  sets({{"C:\\Rep2", false}});
  ASSERT_EQ(processFrs(nullptr), 0);
  // Cleared after the preparation so that the message found below must come from the scan.
  fiotest::errorLog().clear();
  const auto all = scanAll(nullptr);
  for (const auto& p : all) EXPECT_LE(p.size(), 1023u);
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(std::find(all.begin(), all.end(), longFile), all.end());
  EXPECT_TRUE(fiotest::logged("name too long"));
}

// Covers two points of failure: a stopped service, and an error from the second library call, when
// a context is already open and its copy already attached.
TEST_F(Frs, APreparationFailureIsMappedAndLeavesNoContext) {
  sets({{"C:\\Rep1", false}}, false);
  fileSpec* fs = fmNewFileSpec("C:", "", "");
  EXPECT_NE(processFrs(fs), 0);
  EXPECT_EQ(hostFrsContexts(), 0);
  sets({{"C:\\Rep1", false}});
  hostFaultSet("NtFrsApiGetBackupRestoreSets", ERROR_ACCESS_DENIED, 1);
  // The expected value goes through the same mapping function, so the test does not fix the mapped
  // number itself.
  EXPECT_EQ(processFrs(fs), TransWin32RC(ERROR_ACCESS_DENIED, "x"));
  EXPECT_EQ(hostFrsContexts(), 0);
  EXPECT_EQ(NtFrsDestroy(fs), 0) << "the attached copy holds no context any more";
  fmDeleteFileSpec(fs);
}

// The set order puts SYSVOL second, so the search has to pass over an ordinary set first.
TEST_F(Frs, TheSysvolBackupIsTheTreeBelowTheSysvolDirectory) {
  sets({{"C:\\Rep1", false}, {"C:\\WINNT\\SYSVOL", true}});
  fileSpec* fs = fmNewFileSpec("C:", "", "");
  fileSpec* group = fmNewFileSpec("", "", "");
  psBackupSpec spec{};
  spec.fileSpec = fs;
  spec.objectType = 0x2000;
  spec.backupType = 2;
  spec.sysObjFileSpec = group;
  ASSERT_EQ(psPrepareObjectForBackup(nullptr, nullptr, nullptr, &spec), 0);
  ASSERT_NE(spec.fileSpec, nullptr);
  EXPECT_STREQ(spec.fileSpec->fs, "\\\\host\\c$");
  EXPECT_STREQ(spec.fileSpec->hl, "\\WINNT\\SYSVOL");
  EXPECT_STREQ(spec.fileSpec->ll, "\\*") << "the parser's form of \"*.*\"";
  EXPECT_EQ(spec.fileSpec->sysObjType, 0x2000);
  // This is the copy in the new specification's pool, and it holds the open context that the
  // clean-up destroys.
  auto* rec = static_cast<frsRecord*>(spec.fileSpec->systemObjectSpec);
  ASSERT_NE(rec, nullptr);
  EXPECT_STREQ(rec->sysvolDir, "C:\\WINNT\\SYSVOL");
  EXPECT_EQ(hostFrsContexts(), 1) << "open until the clean-up";
  EXPECT_EQ(psCleanupObjectForBackup(0x2000, spec.fileSpec, 1), 0);
  EXPECT_EQ(hostFrsContexts(), 0);
  // Deletes spec.fileSpec and not fs: the preparation replaced the specification and freed the one
  // fs still points to.
  fmDeleteFileSpec(spec.fileSpec);
  fmDeleteFileSpec(group);
}

// The names \keep and \me make a replaced or altered specification visible: the failure has to
// come before the object is touched.
TEST_F(Frs, ASysvolBackupWithoutASysvolSetFails) {
  sets({{"C:\\Rep1", false}});
  fileSpec* fs = fmNewFileSpec("C:", "\\keep", "\\me");
  psBackupSpec spec{};
  spec.fileSpec = fs;
  spec.objectType = 0x2000;
  EXPECT_EQ(psPrepareObjectForBackup(nullptr, nullptr, nullptr, &spec), 4332);
  EXPECT_EQ(spec.fileSpec, fs);
  EXPECT_STREQ(fs->hl, "\\keep");
  EXPECT_EQ(hostFrsContexts(), 0);
  fmDeleteFileSpec(fs);
}

// Puts SYSVOL on D: so that a destination built from the source names or the system drive would
// show up as wrong.
TEST_F(Frs, TheSysvolRestoreWritesBelowTheSysvolDrive) {
  std::filesystem::create_directories(hostPath("drive_d/SYSVOL"));
  ASSERT_TRUE(hostMapDrive('D', hostPath("drive_d")));
  sets({{"D:\\SYSVOL", true}});
  fileSpec* src = fmNewFileSpec("SYSTEM OBJECT", "\\HOST", "\\SYSVOL");
  psRestoreRequest r{};
  r.objectCode = 0x2000;
  r.srcSpec = src;
  ASSERT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r), 0);
  ASSERT_NE(r.privRecord, nullptr);
  // The request and the source specification share one record, so the clean-up through srcSpec
  // also ends the context the request refers to.
  EXPECT_EQ(r.privRecord, r.srcSpec->systemObjectSpec);
  fileSpec* d = nullptr;
  ASSERT_EQ(psSetSysObjDestFileSpec(&r, "\\SYSVOL\\domain", "\\gpt.ini", &d, nullptr, 0), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->fs, "\\\\host\\d$");
  EXPECT_STREQ(d->hl, "\\SYSVOL\\domain");
  EXPECT_STREQ(d->ll, "\\gpt.ini");
  fmDeleteFileSpec(d);
  d = nullptr;
  // The part with .. is refused with 122 before a destination is filled in.
  EXPECT_EQ(psSetSysObjDestFileSpec(&r, "\\SYSVOL\\..\\WINNT", "\\x", &d, nullptr, 0), 122);
  EXPECT_EQ(psCleanupObjectForRestore(0x2000, r.srcSpec), 0);
  EXPECT_EQ(hostFrsContexts(), 0);
  fmDeleteFileSpec(src);
}

TEST_F(Frs, TheDestroyCallHasNoKeyOutputs) {
  sets({{"C:\\WINNT\\SYSVOL", true}});
  fileSpec* fs = fmNewFileSpec("C:", "", "");
  char dir[FRS_ANSI_DIR_SIZE] = {};
  // Passing &fs lets the call swap in the SYSVOL tree's specification, so fs is the new object
  // from here on.
  ASSERT_EQ(processSysvol(&fs, dir, 1), 0);
  EXPECT_STREQ(dir, "C:\\WINNT\\SYSVOL");
  // Drops the calls made by the preparation, which leaves the destroy call as the only one
  // recorded.
  hostClearSysBackupCalls();
  EXPECT_EQ(NtFrsDestroy(fs), 0);
  EXPECT_EQ(hostFrsCalls(), (std::vector<std::string>{"NtFrsApiDestroyBackupRestore 0"}));
  // The first call cleared burContext in the attached record, so this one returns 0 without going
  // to the library.
  EXPECT_EQ(NtFrsDestroy(fs), 0) << "destroyed once";
  fmDeleteFileSpec(fs);
}


// Unlike SYSVOL, the FRS object keeps its specification: fs stays valid, gains a record and is
// marked for scan kind 8.
TEST_F(Frs, TheFrsObjectIsPreparedAsAnEnumeratedObject) {
  sets({{"C:\\Rep1", false}});
  fileSpec* fs = fmNewFileSpec("C:", "", "");
  fileSpec* group = fmNewFileSpec("", "", "");
  psBackupSpec spec{};
  spec.fileSpec = fs;
  spec.objectType = 0x1000;
  spec.backupType = 2;
  spec.sysObjFileSpec = group;
  ASSERT_EQ(psPrepareObjectForBackup(nullptr, nullptr, nullptr, &spec), 0);
  EXPECT_EQ(spec.backupType, (uint32_t)PS_KIND_ENUMERATED);
  EXPECT_EQ(spec.sysObjKinds[0], 8);
  EXPECT_EQ(spec.sysObjGroup, 1u);
  ASSERT_NE(fs->systemObjectSpec, nullptr);
  EXPECT_NE(static_cast<frsRecord*>(fs->systemObjectSpec)->ctx.burContext, nullptr);
  // Passes the attached record, so the scan reads through the copy while its end destroys the
  // context through the current record.
  EXPECT_EQ(scanAll(fs->systemObjectSpec),
            (std::vector<std::string>{"C:\\Rep1\\a.txt", "C:\\Rep1\\sub", "C:\\Rep1\\sub\\b.txt"}));
  EXPECT_EQ(hostFrsContexts(), 0);
  // Reuses the prepared specification to show that a stopped service fails the preparation with
  // 4330, a different code from the missing SYSVOL set's 4332.
  sets({{"C:\\Rep1", false}}, false);
  EXPECT_EQ(psPrepareObjectForBackup(nullptr, nullptr, nullptr, &spec), 4330) << "the service is stopped";
  fmDeleteFileSpec(fs);
  fmDeleteFileSpec(group);
}

// The restore counterpart of the missing set: it fails with 4333, and privRecord must stay null so
// that no later step takes the request as prepared.
TEST_F(Frs, ASysvolRestoreWithoutASysvolSetFailsAndCleansUp) {
  sets({{"C:\\Rep1", false}});
  fileSpec* src = fmNewFileSpec("SYSTEM OBJECT", "\\HOST", "\\SYSVOL");
  psRestoreRequest r{};
  r.objectCode = 0x2000;
  r.srcSpec = src;
  EXPECT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r), 4333);
  EXPECT_EQ(r.privRecord, nullptr);
  EXPECT_EQ(hostFrsContexts(), 0);
  fmDeleteFileSpec(src);
}


// Each preparation opens a context, yet the count stays at 1 because the second call replaces the
// current record and destroys the first one's context. The scan then lists the three entries of
// C:\Rep1, and its end brings the count to 0.
TEST_F(Frs, APreparationWhoseScanNeverRanLeavesNoContextBehind) {
  sets({{"C:\\Rep1", false}});
  ASSERT_EQ(processFrs(nullptr), 0);
  EXPECT_EQ(hostFrsContexts(), 1);
  ASSERT_EQ(processFrs(nullptr), 0);
  EXPECT_EQ(hostFrsContexts(), 1) << "the first context went with its record";
  EXPECT_EQ(scanAll(nullptr).size(), 3u);
  EXPECT_EQ(hostFrsContexts(), 0);
}

}  // namespace
