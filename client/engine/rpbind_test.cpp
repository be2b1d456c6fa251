// The data path's own tables: a query restore's first component of a
// subfile pair meets a final file that is there already.
#include "rlink.h"
#include "rsubfile.h"
#include "rtest.h"

namespace {

using namespace rtest;

class DataPathBinding : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    dp_ = rpDefaultDataPath();
    ASSERT_NE(dp_, nullptr);
    if (!ctx_->subfileList) ctx_->subfileList = dcNewSubfileRestoreList();
    ASSERT_NE(ctx_->subfileList, nullptr);
    ctx_->copyType = 0;
    dest_ = fmNewFileSpec("C:", "\\x", "\\f");
  }
  void TearDown() override {
    fmDeleteFileSpec(dest_);
    RestoreTest::TearDown();
  }
  // The first data verb of the pair's delta: the data path's result.
  int firstData(rmRestoreSpec* r, dcSubfilePair* pair) {
    void* st = dp_->newState(ctx_);
    dp_->reset(ctx_, r, st);
    fioAttrib a{};
    a.objType = FIO_OBJTYPE_FILE;
    a.size = 3;
    dp_->beginObject(st, dest_, &a, pair, SF_DELTA);
    Bytes d = data("abc");
    const int rc = dp_->writeData(ctx_, r, st, VB_Data, d.data(), (uint32_t)d.size(), 4, 0);
    if (dp_->isOpen(st)) dp_->dropDestination(ctx_, st);
    dp_->freeState(st);
    return rc;
  }
  const rpDataPath* dp_ = nullptr;
  fileSpec* dest_ = nullptr;
};

TEST_F(DataPathBinding, AnExistingFinalFileGives108ToTheQueryRestoresFirstComponent) {
  fake_.put("C:\\x\\f", "old");
  const struct {
    uint32_t mode;
    uint8_t replaceMode;
    bool finalSet;   // the other component came first
    bool exists;
    bool want108;
    uint8_t replace = 4;  // the final path's access check passes
  } cases[] = {
      {SF_MODE_QUERY, 0, false, true, true},   // nobody said to replace it
      {SF_MODE_QUERY, 0, true, true, false},   // the other component came first
      {SF_MODE_QUERY, 1, false, true, false},  // replace: this one, or all
      {SF_MODE_QUERY, 2, false, true, false},  // replace, read-only ones too
      {SF_MODE_QUERY, 0, false, false, false},
      {SF_MODE_NOQUERY, 0, false, true, false},
      {SF_MODE_QUERY, 1, false, true, false, 2},  // REPLACE ALL
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    if (!c.exists) fmSetLl(dest_, "\\missing");
    else fmSetLl(dest_, "\\f");
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\x", "\\*");
    r->replaceMode = c.replaceMode;
    r->replace = c.replace;
    ctx_->subfileList->mode = c.mode;
    dcSubfilePair* pair = ctx_->subfileList->addPair(ctx_->subfileList, ++id);
    ASSERT_NE(pair, nullptr);
    pair->hasFinal = c.finalSet ? 1 : 0;
    const int rc = firstData(r, pair);
    if (c.want108) EXPECT_EQ(rc, 108) << c.mode << " " << (int)c.replaceMode;
    else EXPECT_NE(rc, 108) << c.mode << " " << (int)c.replaceMode << " " << c.finalSet << " " << c.exists;
    EXPECT_EQ(readHost("C:\\x\\f"), "old") << c.mode << " " << (int)c.replaceMode << " " << c.finalSet;
  }
  EXPECT_EQ(readHost("C:\\x\\f"), "old") << "the final file is left as it was";
}

}  // namespace
