// The restore drivers' request building: when a restore may run without a
// query, and what the command record puts into the request.
#include "rsdrivers.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "bxcmain.h"
#include "bxcparse.h"
#include "clctest.h"
#include "nqrestore.h"
#include "verbs_restore.h"
#include "rtest.h"
#include "trace.h"

namespace {

using namespace rtest;

class RestoreDrivers : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    saved_ = new bxcCommandRec(bxcCommand);
    unsigned char caps[16] = {};
    caps[SRVCAP_VERSION3 / 8] |= (unsigned char)(0x80 >> (SRVCAP_VERSION3 % 8));
    s_->sessSetServerCaps(s_, caps);
  }
  void TearDown() override {
    testFlags[TF_DISABLENQR].on = 0;
    bxcCommand = *saved_;
    delete saved_;
    RestoreTest::TearDown();
  }
  // RESTORE C:\a\* with nothing that needs a query.
  rmRestoreSpec* plain() {
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
    r->allInDir = 1;
    return r;
  }
  bxcCommandRec* saved_ = nullptr;
};

TEST_F(RestoreDrivers, EachConditionOfTheNoQueryRestore) {
  EXPECT_EQ(bxcNoQueryAllowed(s_, plain()), 1);
  const struct {
    const char* what;
    void (*spoil)(rmRestoreSpec* r, sess* s);
  } cases[] = {
      {"INACTIVE", [](rmRestoreSpec* r, sess*) { r->inactive = 1; }},
      {"LATEST", [](rmRestoreSpec* r, sess*) { r->latest = 1; }},
      {"PICK", [](rmRestoreSpec* r, sess*) { r->pick = 1; }},
      {"FROMDATE", [](rmRestoreSpec* r, sess*) { r->fromDateSet = 1; }},
      {"TODATE", [](rmRestoreSpec* r, sess*) { r->toDateSet = 1; }},
      {"not every object of a directory", [](rmRestoreSpec* r, sess*) { r->allInDir = 0; }},
      {"tsaType 6", [](rmRestoreSpec* r, sess*) { r->srcSpec->tsaType = 6; }},
      {"VOLINFORMATION", [](rmRestoreSpec* r, sess*) { r->volInformation = 1; }},
      {"DISABLENQR", [](rmRestoreSpec*, sess*) { testFlags[TF_DISABLENQR].on = 1; }},
      {"no server support",
       [](rmRestoreSpec*, sess* s) {
         unsigned char none[16] = {};
         s->sessSetServerCaps(s, none);
       }},
  };
  for (const auto& c : cases) {
    rmRestoreSpec* r = plain();
    c.spoil(r, s_);
    EXPECT_EQ(bxcNoQueryAllowed(s_, r), 0) << c.what;
    testFlags[TF_DISABLENQR].on = 0;
    unsigned char caps[16] = {};
    caps[SRVCAP_VERSION3 / 8] |= (unsigned char)(0x80 >> (SRVCAP_VERSION3 % 8));
    s_->sessSetServerCaps(s_, caps);
    EXPECT_EQ(bxcNoQueryAllowed(s_, plain()), 1) << "after " << c.what;
  }
}

TEST_F(RestoreDrivers, TheReplaceOptionAndTheMessageMode) {
  const struct {
    int replace;
    int msgMode;
    uint8_t replaceMode;
    uint8_t requestMsgMode;
  } cases[] = {{2, 4, 1, 1}, {4, 1, 2, 2}, {1, 0, 0, 2}, {3, 4, 0, 1}, {0, 2, 0, 2}};
  for (const auto& c : cases) {
    ob_->replace = c.replace;
    ob_->msgMode = c.msgMode;
    rmRestoreSpec* r = plain();
    BxcFillRestoreSpec(r, "C:");
    EXPECT_EQ(r->replace, c.replace);
    EXPECT_EQ(r->replaceMode, c.replaceMode) << "REPLACE " << c.replace;
    EXPECT_EQ(r->msgMode, c.requestMsgMode) << "message mode " << c.msgMode;
  }
}

TEST_F(RestoreDrivers, WildcardsAndWholeFileSpaces) {
  const struct {
    const char *hl, *ll;
    int wholeFs, allInDir, hasWildcard;
  } cases[] = {{"", "", 1, 1, 0},         {"\\a", "\\*", 0, 1, 1}, {"\\a", "\\f*", 0, 0, 1},
               {"\\a", "\\f", 0, 0, 0},   {"\\a", "\\?", 0, 0, 1}};
  for (const auto& c : cases) {
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", c.hl, c.ll);
    r->wholeFs = r->allInDir = r->hasWildcard = 0;
    BxcFillRestoreSpec(r, "C:");
    EXPECT_EQ(r->wholeFs, c.wholeFs) << c.hl << c.ll;
    EXPECT_EQ(r->allInDir, c.allInDir) << c.hl << c.ll;
    EXPECT_EQ(r->hasWildcard, c.hasWildcard) << c.hl << c.ll;
  }
}

TEST_F(RestoreDrivers, TheCommandsFlagsDatesAndTexts) {
  bxcCommand.pick = 1;
  bxcCommand.latest = 1;
  bxcCommand.ifNewer = 1;
  bxcCommand.ppMode = BXC_PP_NOBASE;
  bxcCommand.traceMode = 'e';
  bxcCommand.restartRestore = 1;
  bxcCommand.toDateGiven = 1;
  dateSetMax(&bxcCommand.toDate);
  std::memset(bxcCommand.description, 'd', sizeof bxcCommand.description - 1);
  bxcCommand.description[sizeof bxcCommand.description - 1] = '\0';
  std::strcpy(bxcCommand.volumeName, "VOL1");
  ob_->subdir = 1;
  rmRestoreSpec* r = plain();
  BxcFillRestoreSpec(r, "\\\\srv\\share");
  EXPECT_EQ(r->pick, 1);
  EXPECT_EQ(r->latest, 1);
  EXPECT_EQ(r->ifNewer, 1);
  EXPECT_EQ(r->subdirs, 1);
  EXPECT_EQ(r->preservePath, (uint32_t)BXC_PP_NOBASE);
  EXPECT_EQ(r->allOnOff, 'e');
  EXPECT_EQ(r->restarted, 1);
  EXPECT_EQ(r->toDateSet, 1);
  EXPECT_EQ(dateGetYear(&r->toDate), 65535);
  EXPECT_EQ(r->fromDateSet, 0);
  EXPECT_STREQ(r->serverFsName, "\\\\srv\\share");
  EXPECT_STREQ(r->secondOption, "VOL1");
  EXPECT_EQ(std::string(r->description), std::string(254, 'd')) << "at most 254 characters";
}

// The restartable restore to restart or cancel: Q cancels (1074, 101), a
// number picks that entry, a number outside the list is refused (1511) and
// asked again.
TEST_F(RestoreDrivers, ChoosingARestartableRestore) {
  unsigned char area[256];
  uint16_t len = 0;
  bxcCommand.cmdCode = BXC_CMD_RESTART;
  bxcCommand.subCode = BXC_SUB_RESTORE;
  rmRestoreSpec* src = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  std::strcpy(src->serverFsName, "C:");
  ASSERT_EQ(nqrBuildRestartArea(ctx_, src, area, sizeof area, &len), 0);
  const struct {
    const char* input;
    int result;
    int entry;  // 1-based, 0: none
    bool refused;
  } cases[] = {{"2\n", 0, 2, false}, {"1\n", 0, 1, false}, {"q\n", 101, 0, false}, {"7\n2\n", 0, 2, true},
               {"x\n1\n", 0, 1, false}};
  for (const auto& c : cases) {
    rList* list = rmNewRestartList();
    ASSERT_NE(list, nullptr);
    vbRestoreQryResp a{};
    a.node = vbText{"NODE1", 5};
    a.owner = vbText{"", 0};
    a.block = vbText{(const char*)area, len};
    Bytes resp =
        build([&](unsigned char* b, uint32_t room, uint32_t* l) { return vbBuildRestoreQryResp(b, room, 0, &a, l); });
    answer(cat({resp, resp, endTxn(1, 0)}));
    ASSERT_EQ(rmQueryRestartList(s_, "NODE1", "", list), 0);
    ASSERT_EQ(list->rlCount(list), 2);
    clctest::StdinFeed feed;
    feed.feed(c.input);
    rListEntry* chosen = nullptr;
    testing::internal::CaptureStdout();
    const int rc = BxcChooseRestartEntry(list, &chosen, 0);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.result) << c.input;
    if (c.entry) {
      EXPECT_EQ(chosen, list->rlGetEntry(list, c.entry - 1)) << c.input;
    }
    EXPECT_EQ(out.find(clctest::msg(1511)) != std::string::npos, c.refused) << c.input << out;
    EXPECT_EQ(out.find(clctest::msg(1074)) != std::string::npos, c.result == 101) << c.input << out;
    // The list once, under its header, before the first question.
    const std::string first = clctest::msg(11561, 1);
    EXPECT_LT(out.find(clctest::msg(11560)), out.find(first)) << out;
    EXPECT_LT(out.find(first), out.find("Enter the number")) << out;
    EXPECT_NE(out.find(first), std::string::npos) << out;
    EXPECT_EQ(out.find(first, out.find(first) + 1), std::string::npos) << "listed once\n" << out;
    rmDeleteRestartList(list);
  }
}

}  // namespace
