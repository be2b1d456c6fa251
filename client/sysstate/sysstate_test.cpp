// The staging dispatch: progress records, the "SYSTEM OBJECT" filing, the
// per-object preparation, restore sources and destinations, and the final
// hand-back.
#include "sysstate.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fiotest.h"
#include "ctobj.h"
#include "fmt.h"
#include "fspec.h"
#include "optblock.h"
#include "regutil.h"
#include "sysobjseam.h"

namespace {

// The four words of one progress call, kept so a test can check them after the step has returned.
// For the RSM step on object 0x100 they read {1, 0, 7, 0x100}: w[2] is the phase and w[3] the
// object code.
struct Phase {
  uint32_t w[4];
};
// One list shared by the whole test program. SetUp empties it, so a test sees only the phases of
// its own calls.
std::vector<Phase>& phases() {
  static std::vector<Phase> p;
  return p;
}
// What record() answers. 140 is PS_GO_ON; a test sets 101 to play a user who cancels, and expects
// that value back as the step's result.
int gAnswer = 140;
// Copies 16 bytes from data, so the caller must pass at least four 32-bit words. EXPECT_EQ does
// not stop the function: a wrong code is reported as a failure and the record is still kept.
int record(int code, void* data, void*) {
  EXPECT_EQ(code, 83);
  Phase p;
  std::memcpy(p.w, data, sizeof p.w);
  phases().push_back(p);
  return gAnswer;
}

int gCapable = 1;
// Only capability bit 15 follows gCapable. Every other bit is denied, so a preparation that starts
// asking for a different bit fails here even with gCapable at 1.
int serverSupports(sess*, int bit) { return bit == 15 ? gCapable : 0; }
int available(int) { return 1; }
int notClusterNode() { return 0; }
int clusterNode() { return 1; }

// Back ends of the other objects, recording what was asked.
std::vector<std::string>& calls() {
  // Keeps the back-end calls in order, so comparing the whole vector checks the sequence and also
  // that nothing else ran.
  static std::vector<std::string> c;
  return c;
}
// Answers of the fake back ends. Tests change them freely because SetUp restores each one; a new
// answer added here needs its reset there too.
int gRsmAvail = 1, gRsmRc = 0, gFrsRc = 0, gSysvolRc = 0, gRestoreRsm = 0, gClusRestore = 0, gComRestore = 0;
int rsmAvailable() { return gRsmAvail; }
int backupRsm() { calls().push_back("backupRsm"); return gRsmRc; }
int restoreRsm() { calls().push_back("restoreRsm"); return gRestoreRsm; }
int processFrs(fileSpec*) { calls().push_back("frs"); return gFrsRc; }
// One entry serves both directions, so the recorded text has to say which one was asked for.
int processSysvol(void*, int restore) { calls().push_back(restore ? "sysvol restore" : "sysvol backup"); return gSysvolRc; }
int frsDestroy(fileSpec*) { calls().push_back("frsDestroy"); return 0; }
int restoreClus() { calls().push_back("restoreClus"); return gClusRestore; }
int restoreCom() { calls().push_back("restoreCom"); return gComRestore; }
int mkEventLogDir(char* dir, size_t size) {
  snprintf(dir, size, "C:\\orva.sys\\EventLog");
  return 0;
}
// The cluster service counts as stopped, which is what makes the cluster restore preparation
// answer 4334 further down.
int clusRunning() { return 0; }
// The mask of the last staging call. SetUp does not clear it, so read it only after a preparation
// made in the same test.
uint32_t gStagedMask = 0;
// Answers a directory with a wildcard. The preparation has to split this path into the high-level
// name \orva.sys\EventLog and the low-level name \*.
int stageEventLogs(uint32_t mask, char* path, size_t size) {
  gStagedMask = mask;
  snprintf(path, size, "C:\\orva.sys\\EventLog\\*");
  return 0;
}

// Runs each test on the fake system of the base class, with this layer's two outside connections
// replaced: the seam answers capability, availability and cluster questions, and the back-end
// table records calls instead of touching real objects. A test may install another seam, since
// TearDown resets it.
class SysState : public fiotest::FioTest {
 protected:
  void SetUp() override {
    fiotest::FioTest::SetUp();
    phases().clear();
    calls().clear();
    gAnswer = 140, gCapable = 1, gRsmAvail = 1, gRsmRc = 0, gFrsRc = 0, gSysvolRc = 0;
    gRestoreRsm = gClusRestore = gComRestore = 0;
    sysObjSeamInstall(serverSupports, available, notClusterNode);
    // Entries left null here matter as well: the last test relies on the missing cluster disk map
    // and the missing file scan. The table is a local variable, so the tests also depend on the
    // installer keeping its own copy.
    psObjectBackends b{};
    b.rsmAvailable = rsmAvailable;
    b.backupRsmDb = backupRsm;
    b.restoreRsmDb = restoreRsm;
    b.processFrs = processFrs;
    b.processSysvol = processSysvol;
    b.frsDestroy = frsDestroy;
    b.restoreClusterDb = restoreClus;
    b.restoreComPlusDb = restoreCom;
    b.mkEventLogDir = mkEventLogDir;
    b.clusterServiceRunning = clusRunning;
    b.stageEventLogs = stageEventLogs;
    psInstallObjectBackends(&b);
  }
  void TearDown() override {
    // Undoes SetUp in reverse. Null brings back the built-in back ends, so the fakes do not leak
    // into other tests of the same program.
    psInstallObjectBackends(nullptr);
    sysObjSeamReset();
    fiotest::FioTest::TearDown();
  }
  // Everything not set here is zero, so a group mark or scan kind found later was put there by the
  // preparation. The backup type 2 differs from 7 and 18, which makes a change of type visible.
  // The specifications stay the caller's to free.
  static psBackupSpec spec(uint32_t code, fileSpec* fs, fileSpec* group) {
    psBackupSpec s{};
    s.fileSpec = fs;
    s.objectType = code;
    s.backupType = 2;
    s.sysObjFileSpec = group;
    return s;
  }
};

// Every object sends the phase, but only 0x80 leads to an export. The cluster code 0x100 comes
// first to show the phase alone, with no back-end call.
TEST_F(SysState, TheRsmStepSendsPhaseSevenAndExportsOnlyTheRsmDatabase) {
  fileSpec* fs = fmNewFileSpec("C:", "\\x", "\\y");
  psBackupSpec s = spec(0x100, fs, nullptr);
  EXPECT_EQ(psPrepareRsmForBackup(nullptr, record, nullptr, &s), 0);
  ASSERT_EQ(phases().size(), 1u);
  EXPECT_EQ(phases()[0].w[0], 1u);
  EXPECT_EQ(phases()[0].w[1], 0u);
  EXPECT_EQ(phases()[0].w[2], 7u);
  EXPECT_EQ(phases()[0].w[3], 0x100u);
  EXPECT_TRUE(calls().empty());
  gAnswer = 101;
  EXPECT_EQ(psPrepareRsmForBackup(nullptr, record, nullptr, &s), 101) << "the callback's answer is the result";

  s.objectType = 0x80;
  gAnswer = 140;
  gRsmRc = 140;
  EXPECT_EQ(psPrepareRsmForBackup(nullptr, record, nullptr, &s), 0) << "the export's 140 counts as 0";
  EXPECT_EQ(calls(), std::vector<std::string>{"backupRsm"});
  gRsmAvail = 0;
  EXPECT_EQ(psPrepareRsmForBackup(nullptr, record, nullptr, &s), 275);
  gRsmAvail = 1;
  // The callback is asked before the export starts. With 101 as its answer the call list must stay
  // empty, even though RSM is available again.
  gAnswer = 101;
  calls().clear();
  EXPECT_EQ(psPrepareRsmForBackup(nullptr, record, nullptr, &s), 101);
  EXPECT_TRUE(calls().empty()) << "a cancel stops the export";
  fmDeleteFileSpec(fs);
}

// Each row gives the object code, the backup type the preparation must set, the four scan-kind
// slots and the low-level name under "SYSTEM OBJECT".
TEST_F(SysState, ObjectsFiledUnderSystemObjectNeedTheServerCapability) {
  struct Case {
    uint32_t code;
    uint32_t kind;
    std::vector<uint8_t> kinds;
    const char* ll;
  } cases[] = {
      {0x200, 7, {6, 7, 0, 0}, "\\NTDS"},
      {0x10000, 7, {9, 10, 11, 0}, "\\CERTSRV"},
      {0x1000, 18, {8, 0, 0, 0}, "\\FRS"},
      {0x4000, 18, {1, 0, 0, 0}, "\\SYSFILES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Without the capability the result is 906 and the object is not filed in the group, yet the
    // file space and object type are already set. The checks common to both rounds depend on that.
    for (int capable : {1, 0}) {
      gCapable = capable;
      // Starts on drive d$ so that the expected "C:" can only come from the preparation.
      fileSpec* fs = fmNewFileSpec("\\\\host\\d$", "\\x", "\\y");
      fileSpec* group = fmNewFileSpec("", "", "");
      psBackupSpec s = spec(c.code, fs, group);
      int rc = psPrepareObjectForBackup(nullptr, record, nullptr, &s);
      EXPECT_STREQ(s.fileSpec->fs, "C:") << "the file space is the system drive";
      EXPECT_EQ(s.fileSpec->sysObjType, (int32_t)c.code);
      if (!capable) {
        EXPECT_EQ(rc, 906);
        EXPECT_EQ(s.sysObjGroup, 0u);
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(s.backupType, c.kind);
        EXPECT_EQ(std::vector<uint8_t>(s.sysObjKinds, s.sysObjKinds + 4), c.kinds);
        // The count must equal the used slots: {9, 10, 11, 0} gives 3 and {8, 0, 0, 0} gives 1.
        EXPECT_EQ(s.sysObjGroupCount, (uint32_t)std::count_if(c.kinds.begin(), c.kinds.end(), [](uint8_t k) { return k; }));
        EXPECT_EQ(s.sysObjGroup, 1u);
        EXPECT_STREQ(group->fs, "SYSTEM OBJECT");
        EXPECT_STREQ(group->hl, "\\host");
        EXPECT_STREQ(group->ll, c.ll);
      }
      // Frees what the spec points at now, not fs, because the preparation may have put another
      // specification in its place.
      fmDeleteFileSpec(s.fileSpec);
      fmDeleteFileSpec(group);
    }
  }
}

// The back ends answer 5 and 7, but callers see the layer's own codes: 4330 for FRS and 4332 for
// SYSVOL.
TEST_F(SysState, FailedFrsAndSysvolPreparationsGiveTheirCodes) {
  gFrsRc = 5;
  fileSpec* fs = fmNewFileSpec("C:", "\\x", "\\y");
  psBackupSpec s = spec(0x1000, fs, nullptr);
  EXPECT_EQ(psPrepareObjectForBackup(nullptr, record, nullptr, &s), 4330);
  gSysvolRc = 7;
  s = spec(0x2000, fs, nullptr);
  // Drops the "frs" entry of the first half, so the exact comparison below sees only the SYSVOL
  // calls.
  calls().clear();
  EXPECT_EQ(psPrepareObjectForBackup(nullptr, record, nullptr, &s), 4332);
  EXPECT_EQ(calls(), (std::vector<std::string>{"sysvol backup", "frsDestroy"})) << "the SYSVOL clean-up runs";
  fmDeleteFileSpec(fs);
}

TEST_F(SysState, EventLogsAreSentFromWhereTheyWereStaged) {
  fileSpec* fs = fmNewFileSpec("C:", "\\x", "\\y");
  psBackupSpec s = spec(0x40, fs, nullptr);
  // All three logs: 0x2000000 + 0x4000000 + 0x8000000 = 0xe000000.
  s.eventLogMask = 0xe000000;
  // The preparation must still succeed without the capability, because event logs are not filed
  // under "SYSTEM OBJECT".
  gCapable = 0;
  ASSERT_EQ(psPrepareObjectForBackup(nullptr, record, nullptr, &s), 0);
  EXPECT_EQ(gStagedMask, 0xe000000u);
  ASSERT_EQ(s.fileSpec, fs) << "the engine's own specification names the staged files";
  EXPECT_TRUE(std::string(s.fileSpec->fs).ends_with("\\c$")) << s.fileSpec->fs << ": the system drive's file space";
  EXPECT_STREQ(s.fileSpec->hl, "\\orva.sys\\EventLog") << "in the case they were written";
  EXPECT_STREQ(s.fileSpec->ll, "\\*");
  EXPECT_EQ(s.fileSpec->sysObjType, 0x40);
  EXPECT_TRUE(phases().empty()) << "the event logs send no phases";
  fmDeleteFileSpec(s.fileSpec);
}

TEST_F(SysState, ClusterAndComPlusDestinationsAreParsedBelowTheirRoot) {
  fileSpec* obj = fmNewFileSpec("SYSTEM OBJECT", "\\host", "\\COMPDB");
  psRestoreRequest r{};
  r.objectCode = 0x8000;
  r.srcSpec = obj;
  fileSpec* d = nullptr;
  // The high-level name comes without a leading backslash and must gain one. Both names come back
  // in upper case.
  ASSERT_EQ(psSetSysObjDestFileSpec(&r, "orva.sys\\COMPDB", "\\COMPDBFILE", &d, nullptr, 0), 0);
  EXPECT_STREQ(d->hl, "\\ORVA.SYS\\COMPDB");
  EXPECT_STREQ(d->ll, "\\COMPDBFILE");
  EXPECT_EQ(d->sysObjType, 0x8000);
  fmDeleteFileSpec(d);
  // The old pointer was just freed. Null asks for a new specification and keeps the refused call
  // from working on released memory.
  d = nullptr;
  EXPECT_EQ(psSetSysObjDestFileSpec(&r, "\\orva.sys\\CLUSTERDB", "\\x", &d, nullptr, 0), 122)
      << "another object's directory";
  fmDeleteFileSpec(obj);
}

TEST_F(SysState, TheRsmObjectPointsAtTheExportDirectory) {
  fileSpec* fs = fmNewFileSpec("\\\\host\\d$", "\\x", "\\y");
  psBackupSpec s = spec(0x80, fs, nullptr);
  gCapable = 0;
  EXPECT_EQ(psPrepareObjectForBackup(nullptr, record, nullptr, &s), 0) << "RSM needs no capability";
  std::string sysdir = psGetOsInfo()->systemDir;
  EXPECT_STREQ(fs->fs, "\\\\host\\c$") << "the system drive, reparsed";
  // substr(2) cuts the drive and colon off the system directory, since the drive is already
  // expressed by the file space c$.
  EXPECT_EQ(std::string(fs->hl), sysdir.substr(2) + "\\NtmsData\\Export");
  EXPECT_STREQ(fs->ll, "\\*") << "every file of the directory, as the operand parser writes it";
  EXPECT_TRUE(calls().empty()) << "the export is the RSM step's";
  fmDeleteFileSpec(fs);
}

TEST_F(SysState, AClusterNodeSkipsTheSystemDriveStaging) {
  // Replaces the seam SetUp installed; only the cluster answer differs.
  sysObjSeamInstall(serverSupports, available, clusterNode);
  EXPECT_EQ(psPrepareSystemDriveForBackup(record, nullptr), 0);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(GetFileAttributesA("C:\\orva.sys"), INVALID_FILE_ATTRIBUTES);
}

// One bit selects one log file and all three select *.*. Two bits, such as 0x6000000 = 0x2000000 +
// 0x4000000, match no single source and are refused with 4307, just like an empty mask.
TEST_F(SysState, EventLogRestoreSourcesByMask) {
  struct Case {
    uint32_t mask;
    const char* file;  // null: 4307
    bool whole;
  } cases[] = {
      {0x2000000, "SYSTEM.evt", false}, {0x4000000, "SECURITY.evt", false}, {0x8000000, "APPLICATION.evt", false},
      {0xe000000, "*.*", true},         {0x6000000, nullptr, false},         {0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    fileSpec* src = fmNewFileSpec("C:", "\\", "\\");
    psRestoreRequest r{};
    r.objectCode = 0x40;
    r.srcSpec = src;
    r.eventLogMask = c.mask;
    int rc = psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r);
    if (!c.file) {
      EXPECT_EQ(rc, 4307);
    } else {
      // Without a server table the parse of the source fails; the words
      // are set before it.
      EXPECT_EQ(r.hasWildcard, c.whole ? 1 : 0);
      EXPECT_EQ(r.allInDir, c.whole ? 1 : 0);
      EXPECT_EQ(r.subdirs, c.whole ? 1 : 0);
    }
    if (r.srcSpec != src) fmDeleteFileSpec(r.srcSpec);
    fmDeleteFileSpec(src);
  }
}

// The staged event logs' file space unknown to the server (nothing backed
// up) is said as such, with its name; once the server has it, the source is
// the staged files there.
TEST_F(SysState, AnEventLogSourceOnAFileSpaceTheServerLacksIsNamed) {
  fiotest::FakeServer server;
  server.install();
  ctObject* table = ctSrvCreate("NODE1");
  ASSERT_NE(table, nullptr);
  for (bool known : {false, true}) {
    SCOPED_TRACE(known);
    if (known) server.spaces.push_back({"\\\\host\\c$", 7, "NTFS", std::vector<uint8_t>(8, 0), '\\'});
    // The table is rebuilt in each round after the server's list is settled, so the second round
    // can find the file space just added.
    ctSrvDestroy(table);
    table = ctSrvCreate("NODE1");
    fileSpec* src = fmNewFileSpec("", "", "");
    psRestoreRequest r{};
    r.objectCode = 0x40;
    r.srcSpec = src;
    r.eventLogMask = 0x2000000;
    r.fsTable = table;
    r.nodeName = "NODE1";
    const int rc = psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r);
    if (!known) {
      EXPECT_EQ(rc, 133) << "not a shortage of memory";
      EXPECT_STREQ(r.srcSpec->fs, "\\\\host\\c$") << "the name for the report";
    } else {
      ASSERT_EQ(rc, 0);
      ASSERT_NE(r.srcSpec, src);
      // The id 7 is the one given to the fake server's file space, which shows the source was
      // resolved through the table.
      EXPECT_EQ(r.srcSpec->fsID, 7u);
      EXPECT_STRCASEEQ(r.srcSpec->ll, "\\SYSTEM.evt");
      // The new source lives in the old one's pool: it goes with it.
    }
    fmDeleteFileSpec(src);
  }
  ctSrvDestroy(table);
}

TEST_F(SysState, RestoreOfSystemObjectsLooksTheFileSpaceUp) {
  fileSpec* src = fmNewFileSpec("C:", "\\d", "\\f");
  psRestoreRequest r{};
  r.objectCode = 0x100;
  r.srcSpec = src;
  EXPECT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r), 0) << "no table: the engine's";
  EXPECT_STREQ(src->fs, "SYSTEM OBJECT");
  EXPECT_STREQ(src->ll, "\\CLUSTERDB");
  EXPECT_EQ(r.sysObjQuery, 1);
  // 0x99 is no object code and gets the "not built" answer, while a null request is refused with
  // 109 instead of being read.
  r.objectCode = 0x99;
  EXPECT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r), 4312);
  EXPECT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, nullptr), 109);
  fmDeleteFileSpec(src);
}

// The back end's 3 becomes 4333, the restore counterpart of 4332, and frsDestroy must run after
// the failed call.
TEST_F(SysState, SysvolRestoreFailureCleansUp) {
  gSysvolRc = 3;
  fileSpec* src = fmNewFileSpec("C:", "\\d", "\\f");
  psRestoreRequest r{};
  r.objectCode = 0x2000;
  r.srcSpec = src;
  EXPECT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r), 4333);
  EXPECT_EQ(calls(), (std::vector<std::string>{"sysvol restore", "frsDestroy"}));
  fmDeleteFileSpec(src);
}

TEST_F(SysState, SystemFilesRestoreAllowsProtectedRenames) {
  fileSpec* src = fmNewFileSpec("C:", "\\d", "\\f");
  psRestoreRequest r{};
  r.objectCode = 0x4000;
  r.srcSpec = src;
  // The key is missing: the Win32 error is mapped and returned.
  EXPECT_NE(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r), 0);
  EXPECT_TRUE(fiotest::logged("Win32 error 2 setting AllowProtectedRename registry value"));
  HKEY k = nullptr;
  // The restore opens this key but does not create it, which is why the first call failed with
  // error 2. Once the key exists the same call succeeds and writes the value.
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", &k), 0);
  RegCloseKey(k);
  EXPECT_EQ(psHandleRestoreSystemObjects(nullptr, nullptr, nullptr, nullptr, &r), 0);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &k),
            0);
  DWORD type = 0, value = 0, size = sizeof value;
  ASSERT_EQ(RegQueryValueExA(k, "AllowProtectedRenames", nullptr, &type, (LPBYTE)&value, &size), 0);
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(size, 4u);
  RegCloseKey(k);
  EXPECT_EQ(src->sysObjType, 0x4000);
  fmDeleteFileSpec(src);
}

// Several objects are finished in one call, chosen by the restored bits. A failure does not stop
// the later ones, and a later success does not erase it.
TEST_F(SysState, TheFinishKeepsTheFirstFailure) {
  struct Answer {
    int type;
    int rc;
  };
  // Static, because the callback must convert to a plain function pointer and so cannot capture
  // locals. They outlive the test, hence the clear() below.
  static std::vector<Answer> seen;
  static int answer29 = 140;
  seen.clear();
  auto cb = [](int type, restStatusRecord*, void*, int rc, void*, void*, uint64_t, int) -> int {
    seen.push_back({type, rc});
    return type == 29 ? answer29 : 140;
  };
  psRestoreRequest r{};
  r.objectCode = 0x80;
  // RSM import fails: reported with 4, kept even though the cluster restore succeeds.
  gRestoreRsm = 271;
  // The bits for RSM (0x1000000) and the cluster database (0x800000). One message is expected:
  // type 4 with the failure, and no type 29 after it.
  EXPECT_EQ(psFinishSystemObjectRestore(cb, nullptr, nullptr, 0x1000000 | 0x800000, &r), 271);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 4);
  EXPECT_EQ(seen[0].rc, 271);
  EXPECT_EQ(calls(), (std::vector<std::string>{"restoreRsm", "restoreClus"}));
  // Success: code 29, whose answer counts.
  seen.clear();
  gRestoreRsm = 0;
  answer29 = 101;
  EXPECT_EQ(psFinishSystemObjectRestore(cb, nullptr, nullptr, 0x1000000, &r), 101);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 29);
  answer29 = 140;
  EXPECT_EQ(psFinishSystemObjectRestore(cb, nullptr, nullptr, 0x1000000, &r), 0);
  // The cluster restore fails with 9 and COM+ then succeeds with 0. The result must stay 9.
  gClusRestore = 9;
  gComRestore = 0;
  EXPECT_EQ(psFinishSystemObjectRestore(cb, nullptr, nullptr, 0x800000 | 0x100000, &r), 9);
}

TEST_F(SysState, StagedObjectDestinationsStayInsideTheirTree) {
  fileSpec* obj = fmNewFileSpec("SYSTEM OBJECT", "\\host", "\\CLUSTERDB");
  fmSetFsID(obj, 42);
  // Only its address matters: the destination must carry the same pointer.
  int priv = 0;
  psRestoreRequest r{};
  r.objectCode = 0x100;
  r.srcSpec = obj;
  r.privRecord = &priv;
  fileSpec* dest = nullptr;
  ASSERT_EQ(psSetSysObjDestFileSpec(&r, "\\orva.sys\\CLUSTERDB\\CL1", "\\db.bak", &dest, nullptr, 0), 0);
  ASSERT_NE(dest, nullptr);
  // Parsed as a backup operand: the system drive's file space, the names
  // upper-cased (the object's case marks give them their case back).
  EXPECT_STREQ(dest->fs, "\\\\host\\c$");
  EXPECT_STREQ(dest->hl, "\\ORVA.SYS\\CLUSTERDB\\CL1");
  EXPECT_STREQ(dest->ll, "\\DB.BAK");
  EXPECT_EQ(dest->fsID, 42u);
  EXPECT_EQ(dest->isSystemObject, 1);
  EXPECT_EQ(dest->systemObjectSpec, &priv);
  fmDeleteFileSpec(dest);
  // In order: a path that starts inside the tree and climbs out with "..", one outside it, a
  // directory whose name merely begins with CLUSTERDB, and another object's tree. The third fails
  // if the check compares a bare prefix without looking for the end of the directory name.
  for (const char* hl : {"\\orva.sys\\CLUSTERDB\\..\\..\\WINNT", "\\WINNT\\system32", "\\orva.sys\\CLUSTERDBX",
                         "\\orva.sys\\COMPDB"}) {
    SCOPED_TRACE(hl);
    fileSpec* d = nullptr;
    EXPECT_EQ(psSetSysObjDestFileSpec(&r, hl, "\\f", &d, nullptr, 0), 122);
    // A refusal leaves the pointer null, so the caller has nothing to free.
    EXPECT_EQ(d, nullptr);
  }
  fileSpec* d = nullptr;
  // The low-level name is checked too, even when the directory itself is allowed.
  EXPECT_EQ(psSetSysObjDestFileSpec(&r, "\\orva.sys\\CLUSTERDB", "\\..", &d, nullptr, 0), 122);
  // The protected files go back to their own places, not to a staging tree, so the \WINNT\system32
  // refused above is accepted here. The entry's drive letter 'd' becomes the file space "D:".
  r.objectCode = 0x4000;
  ASSERT_EQ(psSetSysObjDestFileSpec(&r, "\\WINNT\\system32", "\\k.dll", &d, nullptr, 'd'), 0);
  EXPECT_STREQ(d->fs, "D:") << "the entry's drive";
  fmDeleteFileSpec(d);
  fmDeleteFileSpec(obj);
}

TEST_F(SysState, TheClusterRestoreNeedsItsService) {
  fileSpec* obj = fmNewFileSpec("SYSTEM OBJECT", "\\host", "\\CLUSTERDB");
  fmSetSysObjType(obj, 0x100);
  psRestoreRequest r{};
  r.objectCode = 0x100;
  r.srcSpec = obj;
  EXPECT_EQ(psPrepareObjectForRestore(&r), 4334);
  // The request still says 0x100. Success shows that the type in the source specification decides,
  // so the cluster check is skipped.
  fmSetSysObjType(obj, 0x4000);
  EXPECT_EQ(psPrepareObjectForRestore(&r), 0) << "the object is the one in the file specification";
  fmDeleteFileSpec(obj);
}

// 0x400 has no restored bit and must give 0, not a bit belonging to another object.
TEST_F(SysState, RestoredBitsAndClusterInfo) {
  const std::pair<uint32_t, uint32_t> bits[] = {{0x20, 0x8000000}, {0x40, 0x4000000}, {0x80, 0x1000000},
                                                {0x100, 0x800000},  {0x200, 0x80000},   {0x1000, 0x200000},
                                                {0x2000, 0x400000}, {0x4000, 0x40000},  {0x8000, 0x100000},
                                                {0x10000, 0x20000}, {0x400, 0}};
  for (auto& b : bits) EXPECT_EQ(psRestoredBit(b.first), b.second) << b.first;
  EXPECT_EQ(psShowClusterInfo(0x200), 109);
  EXPECT_EQ(psShowClusterInfo(0x100), 4312) << "the disk map is the cluster code's";
  EXPECT_EQ(BeginSysObjFileScan(12), nullptr);
  // Kind 1 is valid, unlike 12, but the table installed by SetUp has no beginScan entry, so null
  // comes back here as well.
  EXPECT_EQ(BeginSysObjFileScan(1), nullptr) << "no scan installed";
}

}  // namespace
