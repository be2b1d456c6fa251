// The engine's adapter towards the system-state layer: a kind-5 request is
// pointed at its object on the server when it is queued, and the staging
// that is not built yet fails the object through the restore status.
#include "sysobjlink.h"
#include "rcontext.h"
#include "rlink.h"
#include "rtest.h"

namespace {

using namespace rtest;

class SysStateLink : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    engInstallSysState();
  }
  void TearDown() override {
    engRemoveSysState();
    RestoreTest::TearDown();
  }
};

TEST_F(SysStateLink, AQueuedRequestNamesItsObjectAndItsPreparationFails) {
  rmRestoreSpec* r = request(RM_KIND_SYSOBJ, "", "", "");
  r->objectCode = 0x200;
  ASSERT_EQ(rmRestoreRequest(ctx_, r, 0), 0);
  EXPECT_STREQ(r->srcSpec->fs, "SYSTEM OBJECT");
  EXPECT_STREQ(r->srcSpec->hl, "\\host");
  EXPECT_STREQ(r->srcSpec->ll, "\\NTDS");
  EXPECT_EQ(r->sysObjQuery, 1);
  answers_[cgMsgFailed] = {0};
  EXPECT_EQ(rmRestoreRequest(ctx_, nullptr, 1), 0) << "the status callback's answer";
  ASSERT_EQ(count(cgMsgFailed), 1);
  EXPECT_EQ(msgs_.back().rc, 131) << "no directory-service library loaded";
  EXPECT_EQ(msgs_.back().ll, "\\NTDS");
  EXPECT_EQ(sentCount(VB_BackQry) + sentCount(VB_BackQryEnhanced3), 0) << "nothing asked of the server";
}

TEST_F(SysStateLink, EventLogsReachTheirStagingDirectoryAndRemovingPutsTheDefaultsBack) {
  rmRestoreSpec* r = request(RM_KIND_SYSOBJ, "C:", "\\orva.sys", "\\EventLog");
  r->objectCode = 0x40;
  r->eventLogMask = 0xe000000;
  EXPECT_NE(rmRestoreRequest(ctx_, r, 0), 4312) << "the event logs are built";
  EXPECT_NE(GetFileAttributesA("C:\\orva.sys\\EventLog"), INVALID_FILE_ATTRIBUTES) << "the source's directory";
  EXPECT_EQ(r->sysObjQuery, 0);
  ASSERT_NE(rpGetSysObjOps(), nullptr);
  engRemoveSysState();
  EXPECT_EQ(rpGetSysObjOps(), nullptr);
}

}  // namespace
