/*
 * Runs file-space registration against an in-memory server and checks the return code, the file
 * specification, both tables and often the exact list of verbs sent. The base fixture installs
 * that server and creates a local and a server table for each test. A test then seeds
 * server_.spaces, loads the server table where entries must exist beforehand, and calls the code
 * under test. Marks in the local table carry over between calls inside one test, so a second call
 * for the same file space can be silent. The derived fixture adds a labelled drive D: for the
 * renaming of label-named file spaces.
 */
#include "fsreg.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include "ctobj.h"
#include "fiotest.h"
#include "fsinfo.h"
#include "fspec.h"
#include "sess.h"

namespace {

using fiotest::FakeServer;
using fiotest::ServerFs;

// The last of the eight information bytes is the drive's number counted from A as 1, so C gives 3;
// D is 4 and E is 5 in the tests below.
const std::vector<uint8_t> kDriveC = {0, 0, 0, 0, 0, 0, 0, 3};

// The local table stands for one command: its marks say what is already registered, so a test that
// needs a clean start must create another table.
class Registration : public fiotest::FioTest {
 protected:
  // The server is installed before the tables exist, so whatever they send goes to it. A failed
  // assertion here makes the test framework skip the test body.
  void SetUp() override {
    FioTest::SetUp();
    windows("2000", "server");
    server_.install();
    local_ = ctCliCreate();
    srv_ = ctSrvCreate("NODE1");
    ASSERT_TRUE(local_ && srv_);
  }
  void TearDown() override {
    ctCliDestroy(local_);
    ctSrvDestroy(srv_);
    FioTest::TearDown();
  }
  // The session is null, so a test that needs a server capability calls fsPrepareFilespace itself.
  // The buffer starts as zeros, which leaves *name a valid string even when the call refuses
  // before writing a name.
  int prepare(fileSpec* spec, std::string* name = nullptr) {
    char out[FS_TEXT_SIZE] = {};
    int rc = fsPrepareFilespace(nullptr, local_, srv_, spec, out, "disp");
    if (name) *name = out;
    return rc;
  }
  // Builds a row as the server would hold it. The test picks the id, so that a later FSUpd can be
  // matched to this row.
  ServerFs known(const std::string& name, uint32_t id, std::vector<uint8_t> info) {
    ServerFs s;
    s.name = name;
    s.fsID = id;
    s.type = "NTFS";
    s.info = info;
    s.delimiter = '\\';
    return s;
  }
  FakeServer server_;
  ctObject* local_ = nullptr;
  ctObject* srv_ = nullptr;
};

// A new file space: FSQry answered "no such", FSAdd with its eight
// information bytes, FSQry again for the new id.
TEST_F(Registration, NewFileSpace) {
  fileSpec* spec = fmNewFileSpec("C:", "\\dir", "\\f");
  std::string name;
  ASSERT_EQ(prepare(spec, &name), 0);
  EXPECT_EQ(name, "\\\\host\\c$");
  // An FSQry without a match takes one FSQryResp (nothing matched). One with a single match takes
  // two: the row, then the end. That is why the first query shows one response and the second,
  // after FSAdd, shows two.
  EXPECT_EQ(server_.calls, (std::vector<std::string>{"FSQry - \\\\host\\c$", "FSQryResp", "FSAdd \\\\host\\c$",
                                                     "FSQry - \\\\host\\c$", "FSQryResp", "FSQryResp"}));
  ASSERT_EQ(server_.spaces.size(), 1u);
  EXPECT_EQ(server_.spaces[0].info, kDriveC);
  EXPECT_EQ(server_.spaces[0].type, "NTFS");
  EXPECT_EQ(server_.spaces[0].delimiter, '\\');
  EXPECT_GT(server_.spaces[0].capacity, 0u);
  EXPECT_EQ(spec->fsID, server_.spaces[0].fsID);
  ASSERT_NE(spec->fsEntry, nullptr);
  // The mark is what keeps the second prepare below from sending any verb.
  EXPECT_EQ(static_cast<localFsEntry*>(spec->fsEntry)->mark, (int32_t)spec->fsID);
  serverFsEntry* e = srv_->srv->ctSrvFind(srv_, spec->fsID, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "\\\\host\\c$");
  EXPECT_EQ(e->fsInfo[7], 3);

  // Another file of the same file space in this command: no verb at all.
  size_t before = server_.calls.size();
  // The lower-case drive must find the same local entry; a case-sensitive lookup would register C:
  // a second time.
  fileSpec* other = fmNewFileSpec("c:", "\\else", "\\g");
  ASSERT_EQ(prepare(other), 0);
  EXPECT_EQ(server_.calls.size(), before);
  EXPECT_EQ(other->fsID, spec->fsID);
  fmDeleteFileSpec(other);
  fmDeleteFileSpec(spec);
}

// A known file space gets its capacity and occupancy (kind 224).
TEST_F(Registration, KnownFileSpaceIsUpdated) {
  server_.spaces = {known("\\\\host\\c$", 77, kDriveC)};
  ASSERT_EQ(srv_->srv->ctSrvLoad(nullptr, srv_), 0);
  serverFsEntry* before = srv_->srv->ctSrvFind(srv_, 77, nullptr);
  // The expected list covers prepare alone, so verbs recorded up to here are dropped.
  server_.calls.clear();
  fileSpec* spec = fmNewFileSpec("C:", "\\", "\\f");
  ASSERT_EQ(prepare(spec), 0);
  EXPECT_EQ(server_.calls,
            (std::vector<std::string>{"FSQry - \\\\host\\c$", "FSQryResp", "FSQryResp", "FSUpd 77 224"}));
  ASSERT_EQ(server_.updates.size(), 1u);
  EXPECT_TRUE(server_.updates[0].hasStats);
  EXPECT_GT(server_.updates[0].capacity, 0u);
  EXPECT_EQ(server_.updates[0].info, kDriveC);
  EXPECT_EQ(spec->fsID, 77u);
  // The entry the table had stays as it was.
  EXPECT_EQ(srv_->srv->ctSrvFind(srv_, 77, nullptr), before);
  EXPECT_EQ(srv_->srv->ctSrvCount(srv_), 1);
  fmDeleteFileSpec(spec);
}

// A file space the server has just added replaces a table entry that still
// holds its id (from a load before the server dropped it), never a second one.
TEST_F(Registration, NewFileSpaceReplacesAStaleEntry) {
  ServerFs stale = known("OLD", 100, {0, 0, 0, 0, 0, 0, 0, 5});
  // The second member is the month. It is 1 here so that the check for month 0 below proves the
  // old dates went away with the old entry.
  stale.date1 = {{0x07, 0xD0}, 1, 2, 3, 4, 5};
  server_.spaces = {stale};
  ASSERT_EQ(srv_->srv->ctSrvLoad(nullptr, srv_), 0);
  server_.spaces.clear();
  // Makes FSAdd hand out id 100 again, the id the table still ties to OLD.
  server_.nextId = 100;
  fileSpec* spec = fmNewFileSpec("C:", "\\", "\\f");
  ASSERT_EQ(prepare(spec), 0);
  ASSERT_EQ(spec->fsID, 100u);
  EXPECT_EQ(srv_->srv->ctSrvCount(srv_), 1);
  serverFsEntry* e = srv_->srv->ctSrvFind(srv_, 100, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name, "\\\\host\\c$");
  EXPECT_EQ(e->fsInfo[7], 3);
  DateTime date = {};
  srv_->srv->ctSrvGetDate1(&date, srv_, e);
  EXPECT_EQ(date.mon, 0);
  // Id 0 makes this a search by name: the old name must be gone as well, not just hidden behind
  // the reused id.
  EXPECT_EQ(srv_->srv->ctSrvFind(srv_, 0, "OLD"), nullptr);
  fmDeleteFileSpec(spec);
}

// FSAdd answering FS_RC_EXISTS (19) is no failure: the query that follows still fetches the id.
// This path sends no FSUpd.
TEST_F(Registration, AddAnsweredExistsStillSucceeds) {
  server_.addResult = 19;
  fileSpec* spec = fmNewFileSpec("C:", "\\", "\\f");
  ASSERT_EQ(prepare(spec), 0);
  EXPECT_NE(spec->fsID, 0u);
  EXPECT_EQ(server_.count("FSUpd"), 0u);
  fmDeleteFileSpec(spec);
}

// The server took FSAdd but still does not know the file space: no fsID 0
// may pass for success.
TEST_F(Registration, ReQueryStillEmptyFails) {
  server_.addForgets = true;
  fileSpec* spec = fmNewFileSpec("C:", "\\", "\\f");
  EXPECT_EQ(prepare(spec), FS_RC_NOT_AVAILABLE);
  EXPECT_EQ(spec->fsID, 0u);
  EXPECT_EQ(srv_->srv->ctSrvCount(srv_), 0);
  fmDeleteFileSpec(spec);
}

// The code of whichever verb fails reaches the caller unchanged. The cases share one local table,
// so a failed registration must leave no mark: with one, the next case would send nothing and
// return 0 instead of its code.
TEST_F(Registration, FailuresOfTheVerbs) {
  struct Case {
    const char* what;
    int addResult, qryResult, respError;
    int rc;
  } cases[] = {
      {"FSAdd refused", 45, 0, 0, 45},
      {"FSQry not sent", 0, 58, 0, 58},
      {"odd answer", 0, 0, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.addResult = c.addResult;
    server_.qryResult = c.qryResult;
    server_.respError = c.respError;
    fileSpec* spec = fmNewFileSpec("C:", "\\", "\\f");
    EXPECT_EQ(prepare(spec), c.rc);
    EXPECT_EQ(spec->fsID, 0u);
    fmDeleteFileSpec(spec);
  }
}

// A query record that comes without type and information buffers gets
// none back: the ones lent for the call must not outlive it, on success or
// failure.
TEST_F(Registration, RecordWithoutBuffersGetsNoneBack) {
  struct Case {
    int qry, resp, rc;
  } cases[] = {{0, 0, 0}, {58, 0, 58}, {0, 59, 59}};
  for (const Case& c : cases) {
    // Encodes the case in one number: 5800 is FSQry failing with 58, 59 is FSQryResp failing with
    // 59.
    SCOPED_TRACE(c.qry * 100 + c.resp);
    // The first case adds the file space, so the server is emptied to let the others start from an
    // unknown one too.
    server_.spaces.clear();
    server_.qryResult = c.qry;
    server_.respError = c.resp;
    char name[] = "\\\\host\\c$";
    fsQueryRecord q = {};
    q.name = name;
    q.driveNumber = 3;
    fileSpec* spec = fmNewFileSpec("C:", "\\", "\\f");
    EXPECT_EQ(fsRegisterFilespace(nullptr, &q, spec), c.rc);
    EXPECT_EQ(q.fsType, nullptr);
    EXPECT_EQ(q.fsInfo, nullptr);
    fmDeleteFileSpec(spec);
  }
  server_.qryResult = server_.respError = 0;
}

// The two names differ only in case, so one query matches both. Registration expects at most one
// row before the end and returns 136 rather than choose between ids 5 and 6.
TEST_F(Registration, ExtraAnswerIs136) {
  server_.spaces = {known("\\\\host\\c$", 5, kDriveC), known("\\\\HOST\\C$", 6, kDriveC)};
  fileSpec* spec = fmNewFileSpec("C:", "\\", "\\f");
  EXPECT_EQ(prepare(spec), FS_RC_EXTRA_ANSWER);
  fmDeleteFileSpec(spec);
}

// A virtual file space registers the caller's query name with the caller's
// figures (no file system is asked), once per command.
TEST_F(Registration, VirtualFileSpaceUsesTheCallersRecords) {
  fileSpec* spec = fmNewFileSpec("\\\\host\\img", "\\", "\\f");
  // These figures take the place of what a stat of the file system would deliver; 12345 and 678
  // must arrive at the server as given.
  fsStatInfo info = {};
  info.available = 1;
  info.delimiter = '\\';
  info.capacity = 12345;
  info.occupancy = 678;
  std::strcpy(info.uncName, "\\\\host\\img");
  std::strcpy(info.fsType, "IMG");
  char qname[] = "\\\\host\\img";
  fsQueryRecord q = {};
  q.name = qname;
  // The number becomes the last byte of the information block, giving seven zeros and a 5 below.
  q.driveNumber = 5;
  char out[FS_TEXT_SIZE] = {};
  ASSERT_EQ(fsPrepareVirtualFS(nullptr, local_, srv_, spec, out, "img", &info, &q), 0);
  EXPECT_STREQ(out, "\\\\host\\img");
  EXPECT_EQ(server_.calls, (std::vector<std::string>{"FSQry - \\\\host\\img", "FSQryResp", "FSAdd \\\\host\\img",
                                                     "FSQry - \\\\host\\img", "FSQryResp", "FSQryResp"}));
  ASSERT_EQ(server_.spaces.size(), 1u);
  EXPECT_EQ(server_.spaces[0].type, "IMG");
  EXPECT_EQ(server_.spaces[0].capacity, 12345u);
  EXPECT_EQ(server_.spaces[0].occupancy, 678u);
  EXPECT_EQ(server_.spaces[0].info, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_NE(spec->fsID, 0u);
  EXPECT_NE(srv_->srv->ctSrvFind(srv_, spec->fsID, nullptr), nullptr);
  size_t before = server_.calls.size();
  // The upper-case spelling must reach the marked local entry, so no verb is sent and the id is
  // the first call's.
  fileSpec* again = fmNewFileSpec("\\\\HOST\\IMG", "\\", "\\g");
  ASSERT_EQ(fsPrepareVirtualFS(nullptr, local_, srv_, again, out, "img", &info, &q), 0);
  EXPECT_EQ(server_.calls.size(), before);
  EXPECT_EQ(again->fsID, spec->fsID);
  fmDeleteFileSpec(again);
  fmDeleteFileSpec(spec);
}

// The cluster setting, as the refusals see it.
TEST_F(Registration, ClusterRefusals) {
  // A file space passes when the setting and the disk agree (1/1 or 0/0). Setting on with an
  // ordinary disk gives 3018 or 3019, setting off with a cluster disk 3020 or 3021; the first of
  // each pair is for a drive letter, the second for a UNC name.
  struct Case {
    int clusterNode;
    int clusterDisk;
    char drive;
    int rc;
  } cases[] = {
      {1, 0, 'C', FS_RC_CLUSTER_NOT_DISK}, {1, 0, 0, FS_RC_CLUSTER_NOT_DISK_UNC}, {0, 1, 'C', FS_RC_CLUSTER_DISK},
      {0, 1, 0, FS_RC_CLUSTER_DISK_UNC},   {1, 1, 'C', 0},                        {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.clusterNode) + "/" + std::to_string(c.clusterDisk) + "/" + c.drive);
    fioSetClusterNodeOpt(c.clusterNode);
    // A fresh table per case keeps entries and marks of one case from deciding the next.
    ctObject* local = ctCliCreate();
    fileSpec* spec = fmNewFileSpec(c.drive ? "C:" : "\\\\clus\\data", "\\", "\\f");
    // The letter, not the form of the name, is varied here: 0 selects the UNC code of each pair.
    fmSetDriveLetter(spec, c.drive);
    fsStatInfo info = {};
    info.available = 1;
    info.isClusterDisk = c.clusterDisk;
    std::strcpy(info.uncName, spec->fs);
    std::strcpy(info.fsType, "NTFS");
    fsQueryRecord q = {};
    char qname[] = "\\\\clus\\data";
    q.name = qname;
    char out[FS_TEXT_SIZE];
    EXPECT_EQ(fsPrepareVirtualFS(nullptr, local, srv_, spec, out, "d", &info, &q), c.rc);
    fmDeleteFileSpec(spec);
    ctCliDestroy(local);
  }
  // The setting is not part of the fixture's tables, so it would otherwise stay in force for the
  // tests that follow.
  fioSetClusterNodeOpt(0);
}

// A drive substituted for a folder is described in full and then refused
// for what it is, not as a file system that is missing.
TEST_F(Registration, AliasDriveIs3008) {
  // The folder lies inside the tree behind C:, which makes S: another name for part of C: instead
  // of a drive of its own.
  std::string folder = hostLinuxPath("C:\\") + "/subst";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(hostMapDrive('S', folder));
  fileSpec* spec = fmNewFileSpec("S:", "\\", "\\f");
  EXPECT_EQ(prepare(spec), FS_RC_ALIAS_DRIVE);
  EXPECT_TRUE(server_.calls.empty());
  localFsEntry* e = local_->cli->ctCliFind(local_, nullptr, nullptr, "S:");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->alias, 1);
  fmDeleteFileSpec(spec);
  fileSpec* missing = fmNewFileSpec("Q:", "\\", "\\f");
  EXPECT_EQ(prepare(missing), FS_RC_FS_NOT_AVAILABLE);
  fmDeleteFileSpec(missing);
}

// Removable media are identified by label: E: and F: share BACKUP1, so E: is ambiguous (600), and
// G: has none (601). Both refusals come before any verb.
TEST_F(Registration, RemovableMedia) {
  for (char d : {'E', 'F', 'G'}) {
    std::string folder = host_ + "/media" + d;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(hostMapDrive(d, folder, DRIVE_REMOVABLE));
  }
  hostSetVolume('E', "BACKUP1", nullptr, nullptr);
  hostSetVolume('F', "BACKUP1", nullptr, nullptr);
  // Brings the removable drives into the local table; the clash of E: shows only when F: is known
  // too.
  ASSERT_EQ(local_->cli->ctCliLoad(local_, FS_FILTER_REMOVABLE), 0);
  fileSpec* e = fmNewFileSpec("E:", "\\", "\\f");
  EXPECT_EQ(prepare(e), FS_RC_DUP_LABEL);
  fileSpec* g = fmNewFileSpec("G:", "\\", "\\f");
  EXPECT_EQ(prepare(g), FS_RC_NO_LABEL);
  EXPECT_TRUE(server_.calls.empty());
  fmDeleteFileSpec(e);
  fmDeleteFileSpec(g);
}

// A server without capability bit 12 gets restore mode 5 on the
// specification; one with it leaves the mode alone.
TEST_F(Registration, RestoreModeByServerCapability) {
  // Static because the lambdas must convert to plain function pointers and therefore cannot
  // capture a local variable.
  static int asked = -1;
  struct Case {
    int (*supports)(sess*, int);
    int mode;
  } cases[] = {
      {[](sess*, int bit) { return asked = bit, 0; }, 5},
      {[](sess*, int bit) { return asked = bit, 1; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    sess session{};
    session.sessServerSupports = c.supports;
    // Resets the record, so that a capability that was never asked for shows as -1. In the second
    // case C: is already registered in this command, which proves the question is asked on that
    // path as well.
    asked = -1;
    fileSpec* spec = fmNewFileSpec("C:", "\\", "\\f");
    fmSetRestoreMode(spec, 2);
    char out[FS_TEXT_SIZE] = {};
    ASSERT_EQ(fsPrepareFilespace(&session, local_, srv_, spec, out, "disp"), 0);
    EXPECT_EQ(asked, 12);
    EXPECT_EQ(spec->restoreMode, c.mode);
    fmDeleteFileSpec(spec);
  }
}

// With this type, everything before the last delimiter of ll moves to the end of hl: "\x" and
// "\a\b\c" become "\x\a\b" and "\c".
TEST_F(Registration, ServerFormSplitsTheLowLevelName) {
  fileSpec* spec = fmNewFileSpec("C:", "\\x", "\\a\\b\\c");
  fmSetTsaType(spec, 0);
  ASSERT_EQ(prepare(spec), 0);
  EXPECT_STREQ(spec->hl, "\\x\\a\\b");
  EXPECT_STREQ(spec->ll, "\\c");
  fmDeleteFileSpec(spec);
}

// The table is searched by name without regard to case, and the name handed back is the server's
// spelling, not the caller's.
TEST_F(Registration, RestorePreparation) {
  server_.spaces = {known("\\\\host\\c$", 12, kDriveC)};
  ASSERT_EQ(srv_->srv->ctSrvLoad(nullptr, srv_), 0);
  fileSpec* spec = fmNewFileSpec("\\\\HOST\\C$", "\\", "\\f");
  char name[FS_TEXT_SIZE] = {};
  ASSERT_EQ(fsPrepareFilespaceForRestore(nullptr, srv_, nullptr, spec, name), 0);
  EXPECT_EQ(spec->fsID, 12u);
  EXPECT_STREQ(name, "\\\\host\\c$");
  // Clears the id found by the first call, so that the name alone decides the second.
  fmSetFsID(spec, 0);
  fmSetFs(spec, "\\\\host\\z$");
  EXPECT_EQ(fsPrepareFilespaceForRestore(nullptr, srv_, nullptr, spec, name), 2);
  fmDeleteFileSpec(spec);
}

// A file space an older client named by the volume label of drive D.
class Migration : public Registration {
 protected:
  // The drive is mapped and labelled before fioStatFS runs, because info_ is a snapshot that
  // fsMigrateName later works from.
  void SetUp() override {
    Registration::SetUp();
    std::string folder = host_ + "/data";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(hostMapDrive('D', folder));
    hostSetVolume('D', "DATA", nullptr, nullptr);
    spec_ = fmNewFileSpec("D:", "", "");
    ASSERT_EQ(fioStatFS(spec_, &info_), 0);
    ASSERT_STREQ(info_.uncName, "\\\\host\\d$");
  }
  void TearDown() override {
    fmDeleteFileSpec(spec_);
    Registration::TearDown();
  }
  fileSpec* spec_ = nullptr;
  fsStatInfo info_ = {};
};

// The last information byte, 4, is drive D, the drive that now carries the label, so the file
// space is renamed in place and keeps id 31.
TEST_F(Migration, LabelFileSpaceGetsTheUncName) {
  server_.spaces = {known("DATA", 31, {0, 0, 0, 0, 0, 0, 0, 4})};
  ASSERT_EQ(fsMigrateName(nullptr, spec_, &info_), 0);
  ASSERT_EQ(server_.updates.size(), 1u);
  EXPECT_EQ(server_.updates[0].fsID, 31u);
  EXPECT_EQ(server_.updates[0].kind, FS_UPD_RENAME);
  EXPECT_EQ(server_.updates[0].text1, "\\\\host\\d$");
  EXPECT_TRUE(fiotest::logged("DATA has been renamed to \\\\host\\d$"));
}

// Registering the drive by its UNC name renames the label file space first;
// the renamed file space is then known and only updated.
TEST_F(Migration, RegistrationRenamesBeforeItQueries) {
  server_.spaces = {known("DATA", 31, {0, 0, 0, 0, 0, 0, 0, 4})};
  fileSpec* spec = fmNewFileSpec("\\\\host\\d$", "\\", "\\f");
  std::string name;
  ASSERT_EQ(prepare(spec, &name), 0);
  EXPECT_EQ(name, "\\\\host\\d$");
  // DATA is found (row and end), the UNC name is still free (one response), so kind 1 renames id
  // 31. The usual registration then queries the new name, finds it and sends the figures with kind
  // 224.
  EXPECT_EQ(server_.calls, (std::vector<std::string>{"FSQry - DATA", "FSQryResp", "FSQryResp", "FSQry - \\\\host\\d$",
                                                     "FSQryResp", "FSUpd 31 1", "FSQry - \\\\host\\d$", "FSQryResp",
                                                     "FSQryResp", "FSUpd 31 224"}));
  EXPECT_EQ(spec->fsID, 31u);
  EXPECT_EQ(server_.count("FSAdd"), 0u);
  fmDeleteFileSpec(spec);
}

// Byte 5 says drive E while the label is now on D:. Renaming could give D: another volume's file
// space, so the call only logs this and still returns 0.
TEST_F(Migration, OtherDriveKeepsTheName) {
  server_.spaces = {known("DATA", 31, {0, 0, 0, 0, 0, 0, 0, 5})};
  ASSERT_EQ(fsMigrateName(nullptr, spec_, &info_), 0);
  EXPECT_TRUE(server_.updates.empty());
  EXPECT_TRUE(fiotest::logged("registered for drive E: but now is in drive D:"));
}

// When the UNC name is taken, a rename would collide, so it is only logged. Without a file space
// named by the label, one unanswered query ends the work.
TEST_F(Migration, BothNamesKnownAndNoLabelSpace) {
  server_.spaces = {known("DATA", 31, {0, 0, 0, 0, 0, 0, 0, 4}), known("\\\\host\\d$", 32, {0, 0, 0, 0, 0, 0, 0, 4})};
  ASSERT_EQ(fsMigrateName(nullptr, spec_, &info_), 0);
  EXPECT_TRUE(server_.updates.empty());
  EXPECT_TRUE(fiotest::logged("already exists on the server"));
  server_.spaces.clear();
  server_.calls.clear();
  ASSERT_EQ(fsMigrateName(nullptr, spec_, &info_), 0);
  EXPECT_EQ(server_.calls, (std::vector<std::string>{"FSQry - DATA", "FSQryResp"}));
}

// Each date has its own month, so a mix-up of kinds shows at once. Kind 224 names no date: asking
// for one gives 113 before any verb is sent, while a null dateOut lets the update through.
TEST_F(Registration, UpdateDates) {
  ServerFs s = known("\\\\host\\c$", 8, kDriveC);
  s.date1 = {{0x07, 0xD1}, 2, 3, 4, 5, 6};
  s.date2 = {{0x07, 0xD2}, 3, 4, 5, 6, 7};
  s.image = {{0x07, 0xD3}, 4, 5, 6, 7, 8};
  server_.spaces = {s};
  struct Case {
    uint16_t kind;
    uint8_t month;
  } cases[] = {{FS_UPD_DATE1, 2}, {FS_UPD_DATE2, 3}, {FS_UPD_IMAGE_DATE, 4}};
  for (const Case& c : cases) {
    DateTime d = {};
    ASSERT_EQ(fsUpdateFilespace(nullptr, 8, "\\\\host\\c$", c.kind, &d), 0);
    EXPECT_EQ(d.mon, c.month) << c.kind;
  }
  server_.calls.clear();
  DateTime d = {};
  EXPECT_EQ(fsUpdateFilespace(nullptr, 8, "\\\\host\\c$", 224, &d), FS_RC_BAD_DATE_KIND);
  EXPECT_TRUE(server_.calls.empty());
  EXPECT_EQ(fsUpdateFilespace(nullptr, 8, "\\\\host\\c$", 224, nullptr), 0);
  EXPECT_EQ(server_.calls, (std::vector<std::string>{"FSUpd 8 224"}));
}

}  // namespace
