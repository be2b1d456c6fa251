/*
 * Exercises the local file-system table through its operation table, as callers do. Most cases put
 * entries in with ctCliAddVirtual from made-up information records, so filters, names and
 * duplicate marks can be set up without real drives. Two cases use the simulated host's drives
 * instead, to check ctCliAddLocal and ctCliLoad against drives that fail. The fixture makes a new
 * table for each test and destroys it afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include "ctobj.h"
#include "fiotest.h"
#include "fsinfo.h"
#include "fspec.h"

namespace {

class LocalTable : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    t_ = ctCliCreate();
    ASSERT_NE(t_, nullptr);
  }
  void TearDown() override {
    ctCliDestroy(t_);
    // The option does not belong to the table and would outlast it, so it is put back for the next
    // test.
    fioSetClusterNodeOpt(0);
    FioTest::TearDown();
  }
  // An entry from a caller's information record.
  localFsEntry* add(const char* fs, const char* unc, int remote, int removable, int clusterDisk, int dfsRoot,
                    const char* label = "") {
    fileSpec* spec = fmNewFileSpec(fs, "", "");
    fsStatInfo info = {};
    info.available = 1;
    info.remote = remote;
    info.removable = removable;
    info.isClusterDisk = clusterDisk;
    info.isDfsRoot = dfsRoot;
    // An empty label argument means a volume without one, which also decides how the entry is
    // named.
    info.hasLabel = label[0] != 0;
    std::strcpy(info.volumeLabel, label);
    std::strcpy(info.uncName, unc);
    std::strcpy(info.fsType, "NTFS");
    localFsEntry* e = nullptr;
    EXPECT_EQ(t_->cli->ctCliAddVirtual(t_, spec, &info, &e), 0);
    EXPECT_EQ(spec->fsEntry, e);
    // The spec can go while the entry is still used, because the entry has its own copies of the
    // texts.
    fmDeleteFileSpec(spec);
    return e;
  }
  std::vector<std::string> walk(uint16_t bits) {
    std::vector<std::string> out;
    // Each step starts from the entry before it, so this also checks that the walk goes on behind
    // a match and ends with null.
    for (localFsEntry* e = t_->cli->ctCliNext(t_, nullptr, bits); e; e = t_->cli->ctCliNext(t_, e, bits))
      out.push_back(e->fsName);
    return out;
  }
  ctObject* t_ = nullptr;
};

// Which entries a domain walk sees, with CLUSTERNODE off and on.
TEST_F(LocalTable, NextByFilterAndClusterNode) {
  add("C:", "\\\\host\\c$", 0, 0, 0, 0);
  // The one cluster disk: it is hidden even with all bits set while the option is off, and is the
  // only one seen once it is on.
  add("Q:", "\\\\clus\\q$", 0, 0, 1, 0);
  add("Z:", "\\\\srv\\pub", 1, 0, 0, 0);
  add("E:", "LABEL", 0, 1, 0, 0, "LABEL");
  // A remote DFS root, expected under each set of bits while the option is off, even where network
  // drives are not asked for.
  add("\\\\host\\dfs", "\\\\host\\dfs", 1, 0, 0, 1);
  struct Case {
    int clusterNode;
    uint16_t bits;
    std::vector<std::string> seen;
  } cases[] = {
      {0, 1, {"C:", "\\\\host\\dfs"}},
      {0, 2, {"Z:", "\\\\host\\dfs"}},
      {0, 4, {"E:", "\\\\host\\dfs"}},
      {0, 7, {"C:", "Z:", "E:", "\\\\host\\dfs"}},
      {1, 1, {"Q:"}},
      {1, 2, {}},
      {1, 7, {"Q:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.clusterNode) + "/" + std::to_string(c.bits));
    // The entries stay the same for all the cases; the option is read at each step of the walk, so
    // changing it needs no new load.
    fioSetClusterNodeOpt(c.clusterNode);
    EXPECT_EQ(walk(c.bits), c.seen);
  }
}

TEST_F(LocalTable, SameLabelInTwoDrivesMarksBoth) {
  // For a labelled removable disk the display name is the label itself, and it is the display
  // names that are compared.
  localFsEntry* e = add("E:", "BACKUP1", 0, 1, 0, 0, "BACKUP1");
  localFsEntry* c = add("C:", "\\\\host\\c$", 0, 0, 0, 0);
  // One labelled disk alone is no duplicate, so the mark has to appear with the second one, on the
  // older entry too.
  EXPECT_EQ(e->duplicateLabel, 0);
  localFsEntry* f = add("F:", "BACKUP1", 0, 1, 0, 0, "BACKUP1");
  EXPECT_EQ(e->duplicateLabel, 1);
  EXPECT_EQ(f->duplicateLabel, 1);
  EXPECT_EQ(c->duplicateLabel, 0);
  EXPECT_STREQ(e->name, "BACKUP1");
  EXPECT_STREQ(e->volumeLabel, "BACKUP1");
  EXPECT_EQ(c->volumeLabel, nullptr);
}

TEST_F(LocalTable, EntryNames) {
  localFsEntry* noLabel = add("G:", "", 0, 1, 0, 0);
  EXPECT_STREQ(noLabel->name, "<removable, no label>");
  fileSpec* spec = fmNewFileSpec("S:", "", "");
  fsStatInfo info = {};
  // available stays 0, which leads to the catalogue texts; the alias flag then chooses between the
  // two of them.
  info.alias = 1;
  std::strcpy(info.trueDeviceName, "C:\\");
  localFsEntry* e = nullptr;
  ASSERT_EQ(t_->cli->ctCliAddVirtual(t_, spec, &info, &e), 0);
  EXPECT_STREQ(e->name, "<alias of C:>");
  // A new file space is needed: under "S:" the table would return the first entry and ignore the
  // changed record.
  fmSetFs(spec, "T:");
  info.alias = 0;
  ASSERT_EQ(t_->cli->ctCliAddVirtual(t_, spec, &info, &e), 0);
  EXPECT_STREQ(e->name, "<not available>");
  fmDeleteFileSpec(spec);
  char drive[4];
  // Neither the spec nor the record carried a drive letter, so the result is an empty string.
  EXPECT_STREQ(t_->cli->ctCliGetDrive(t_, noLabel, drive), "");
}

// The second request for a file space, in another case, is answered from
// the table: the file system is not asked again.
TEST_F(LocalTable, AddLocalOncePerFileSpace) {
  fileSpec* spec = fmNewFileSpec("C:", "", "");
  localFsEntry* first = nullptr;
  ASSERT_EQ(t_->cli->ctCliAddLocal(t_, spec, &first), 0);
  EXPECT_STREQ(first->name, "\\\\host\\c$");
  EXPECT_STREQ(first->fsType, "NTFS");
  EXPECT_EQ(first->driveLetter, 'C');
  // From here on the volume query fails, so the success for "c:" can only come from the table.
  hostFaultSet("GetVolumeInformation", ERROR_NOT_READY, -1);
  fileSpec* again = fmNewFileSpec("c:", "", "");
  localFsEntry* second = nullptr;
  EXPECT_EQ(t_->cli->ctCliAddLocal(t_, again, &second), 0);
  EXPECT_EQ(second, first);
  fileSpec* other = fmNewFileSpec("D:", "", "");
  // D: is not in the table and has to be queried; the failure shows up as FS_RC_NO_DRIVE, not as
  // the underlying error.
  EXPECT_EQ(t_->cli->ctCliAddLocal(t_, other, &second), FS_RC_NO_DRIVE);
  hostFaultClear();
  // Neither the repeated request nor the refused drive added an entry.
  EXPECT_EQ(t_->cli->ctCliCount(t_), 1);
  fmDeleteFileSpec(spec);
  fmDeleteFileSpec(again);
  fmDeleteFileSpec(other);
}

// A cleared table takes new entries (its pool is renewed).
TEST_F(LocalTable, ClearThenAdd) {
  add("C:", "\\\\host\\c$", 0, 0, 0, 0);
  ASSERT_EQ(t_->cli->ctCliClear(t_), 0);
  EXPECT_EQ(t_->cli->ctCliCount(t_), 0);
  EXPECT_EQ(t_->cli->ctCliNext(t_, nullptr, 7), nullptr);
  localFsEntry* e = add("D:", "\\\\host\\d$", 0, 0, 0, 0);
  ASSERT_NE(e, nullptr);
  // Both keys are given in the other case, the display name first and then the file space; with no
  // key at all nothing is found.
  EXPECT_EQ(t_->cli->ctCliFind(t_, nullptr, "\\\\HOST\\D$", nullptr), e);
  EXPECT_EQ(t_->cli->ctCliFind(t_, nullptr, nullptr, "d:"), e);
  EXPECT_EQ(t_->cli->ctCliFind(t_, nullptr, nullptr, nullptr), nullptr);
  t_->cli->ctCliSetMark(t_, e, 55);
  EXPECT_EQ(t_->cli->ctCliGetMark(t_, e), 55);
}

// A drive whose folder is gone (not ready) is passed over; the load goes on.
TEST_F(LocalTable, LoadSkipsADriveThatIsNotReady) {
  std::string gone = host_ + "/gone", there = host_ + "/there";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(there.c_str(), 0700), 0);
  ASSERT_TRUE(hostMapDrive('D', gone));
  ASSERT_TRUE(hostMapDrive('E', there));
  // Removed only after the mapping, so D: is still a drive to the enumerator but cannot be read.
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  ASSERT_EQ(t_->cli->ctCliLoad(t_, FS_FILTER_FIXED), 0);
  // D: is missing, yet E: behind it is present, so the load went on after the failure.
  EXPECT_EQ(walk(7), (std::vector<std::string>{"\\\\host\\c$", "\\\\host\\e$", "SYSTEM OBJECT"}));
  // A second load starts afresh.
  ASSERT_EQ(t_->cli->ctCliLoad(t_, FS_FILTER_FIXED), 0);
  // Three and not six: the second load drops the entries of the first.
  EXPECT_EQ(t_->cli->ctCliCount(t_), 3);
}

}  // namespace
