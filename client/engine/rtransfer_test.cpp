// The restore transfer and DELETE ARCHIVE over the scripted method.
#include "rtransfer.h"
#include <sys/stat.h>
#include <filesystem>
#include "hostfixture.h"
#include "imageobj.h"
#include "nlcat.h"
#include "rtest.h"
#include "verbs_backup.h"
#include "verbs_signon.h"
#include "verbs_rtrv.h"

namespace {

using namespace rtest;

class RestoreTransfer : public RestoreTest {
 protected:
  // n files \a\f1 ... with ids 1..n in the list of a restore to C:.
  rmRestoreSpec* listOf(int n, const char* destHl = nullptr) {
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*", destHl, "");
    r->subdirs = 0;
    r->hasWildcard = 1;
    for (int i = 1; i <= n; i++) {
      fioAttrib at{};
      at.objType = FIO_OBJTYPE_FILE;
      at.version = 1;
      at.size = 3;
      sAttr f{};
      f.objType = 1;
      f.objId = (uint64_t)i;
      InitRestOrder(&f.order, (uint32_t)i);
      std::string ll = "\\f" + std::to_string(i);
      EXPECT_EQ(rpAddEntry(ctx_, r, 1, "\\a", ll.c_str(), "C:", destHl ? destHl : "\\a", ll.c_str(), &at, &f, 0,
                           nullptr),
                0);
    }
    return r;
  }
  // The ids each ObjRtrv asked for, in order.
  std::vector<std::vector<uint32_t>> retrieves() {
    std::vector<std::vector<uint32_t>> out;
    for (auto& v : sentVerbs()) {
      if (v.first != VB_ObjRtrv) continue;
      vbObjRtrv o;
      EXPECT_EQ(vbReadObjRtrv(v.second.data(), v.second.size(), &o), 0);
      std::vector<uint32_t> ids;
      for (uint32_t i = 0; i < o.count; i++) ids.push_back(vbObjRtrvId(o, i).low);
      out.push_back(ids);
    }
    return out;
  }
};

TEST_F(RestoreTransfer, ABatchLimitOfOneRequestsEveryObjectAlone) {
  objsPerTxn(1);
  rmRestoreSpec* r = listOf(3);
  for (int i = 1; i <= 3; i++) answer(cat({object((uint64_t)i, "ab" + std::to_string(i)), endTxn(1, 0)}));
  ASSERT_EQ(rpProcessRestoreList(ctx_, r), 0);
  EXPECT_EQ(retrieves(), (std::vector<std::vector<uint32_t>>{{1}, {2}, {3}}));
  EXPECT_EQ(readHost("C:\\a\\f2"), "ab2");
  EXPECT_EQ(count(cgMsgRestored), 3);
  EXPECT_EQ(count(cgMsgFinished), 1);
  EXPECT_EQ(ctx_->listCount, 0u);
  EXPECT_EQ(ctx_->listBusy, 0);
}

TEST_F(RestoreTransfer, OneBatchCarriesTheWholeList) {
  rmRestoreSpec* r = listOf(3, "\\x");
  answer(cat({object(1, "one"), object(2, "two"), object(3, "three"), endTxn(1, 0)}));
  ASSERT_EQ(rpProcessRestoreList(ctx_, r), 0);
  EXPECT_EQ(retrieves(), (std::vector<std::vector<uint32_t>>{{1, 2, 3}}));
  EXPECT_EQ(readHost("C:\\x\\f3"), "three");
}

TEST_F(RestoreTransfer, AnAbortWithReasonFiveMarksTheEntryDoneAndTheRestFollowAlone) {
  rmRestoreSpec* r = listOf(3);
  // The second object's transaction is aborted with reason 5 inside it.
  answer(cat({object(1, "one"), beginObj(2), data("tw"), endTxn(2, 5)}));
  answer(cat({object(3, "three"), endTxn(1, 0)}));
  ASSERT_EQ(rpProcessRestoreList(ctx_, r), 0);
  EXPECT_EQ(retrieves(), (std::vector<std::vector<uint32_t>>{{1, 2, 3}, {3}}));
  EXPECT_EQ(readHost("C:\\a\\f1"), "one");
  EXPECT_EQ(readHost("C:\\a\\f3"), "three");
  EXPECT_EQ(fake_.dropped, (std::vector<std::string>{"C:\\a\\f2"})) << "the part written is deleted";
}

// A server that ends a batch normally without one of its objects: the
// object is asked for alone; restored when it comes then, reported as
// unavailable when it still does not, never counted restored.
TEST_F(RestoreTransfer, AnObjectLeftOutOfItsBatchIsAskedForAloneAndReportedWhenItNeverComes) {
  struct Case {
    const char* name;
    const char* dest;
    Bytes alone;  // the answer to the object asked for alone
    int restored, unavailable;
  } cases[] = {
      {"comes when asked alone", "\\x", cat({object(2, "two"), endTxn(1, 0)}), 3, 0},
      {"never comes", "\\y", endTxn(1, 0), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msgs_.clear();
    sc_.written.clear();
    fake_.written.clear();
    rmRestoreSpec* r = listOf(3, c.dest);
    answer(cat({object(1, "one"), object(3, "three"), endTxn(1, 0)}));
    answer(c.alone);
    ASSERT_EQ(rpProcessRestoreList(ctx_, r), 0);
    EXPECT_EQ(retrieves(), (std::vector<std::vector<uint32_t>>{{1, 2, 3}, {2}}));
    EXPECT_EQ(count(cgMsgRestored), c.restored);
    EXPECT_EQ(count(cgMsgDataUnavailable), c.unavailable);
    EXPECT_TRUE(sc_.input.empty());
  }
}

TEST_F(RestoreTransfer, AnEndObjDataForAnotherObjectIsAProtocolErrorNotAnAbort) {
  rmRestoreSpec* r = listOf(1);
  answer(cat({beginObj(1), data("x"), endObj(7, 0), endTxn(1, 0)}));
  rpListEntry* e = ctx_->requestBuffer[0];
  EXPECT_EQ(rpRestoreOne(ctx_, r, e), 131);
  EXPECT_TRUE(sc_.input.empty()) << "drained to EndTxn";
  EXPECT_EQ(fake_.written.size(), 0u);
  EXPECT_EQ(fake_.dropped.size(), 1u);
}

TEST_F(RestoreTransfer, ABeginObjDataForAnObjectNotAskedForIsAProtocolError) {
  rmRestoreSpec* r = listOf(2);
  answer(cat({beginObj(9), data("x"), endObj(9, 0), endTxn(1, 0)}));
  uint32_t index = 0;
  rpListEntry* batch[2] = {ctx_->requestBuffer[0], ctx_->requestBuffer[1]};
  EXPECT_EQ(rpReceiveObjects(ctx_, r, nullptr, batch, 2, &index), 131);
  EXPECT_TRUE(sc_.input.empty());
}

TEST_F(RestoreTransfer, SkipAllSkipsEveryLaterExistingFileWithoutAsking) {
  objsPerTxn(1);
  for (int i = 1; i <= 3; i++) fake_.put("C:\\a\\f" + std::to_string(i), "old");
  rmRestoreSpec* r = listOf(3);
  answers_[cgMsgFileExists] = {RST_SKIP_ALL};
  ASSERT_EQ(rpProcessRestoreList(ctx_, r), 0);
  // Asked once; each later file is named with the replace byte 3, which the
  // display shows as a notice, not a question.
  int asked = 0, told = 0;
  for (const Msg& m : msgs_)
    if (m.type == cgMsgFileExists) ++(m.replace == 3 ? told : asked);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(retrieves().empty());
  EXPECT_EQ(readHost("C:\\a\\f3"), "old");
}

TEST_F(RestoreTransfer, ReplaceAllWritesEveryLaterExistingFile) {
  objsPerTxn(1);
  for (int i = 1; i <= 2; i++) fake_.put("C:\\a\\f" + std::to_string(i), "old");
  rmRestoreSpec* r = listOf(2);
  answers_[cgMsgFileExists] = {RST_REPLACE_ALL};
  for (int i = 1; i <= 2; i++) answer(cat({object((uint64_t)i, "new"), endTxn(1, 0)}));
  ASSERT_EQ(rpProcessRestoreList(ctx_, r), 0);
  EXPECT_EQ(count(cgMsgFileExists), 1);
  EXPECT_EQ(readHost("C:\\a\\f2"), "new");
}

TEST_F(RestoreTransfer, AZeroLengthObjectWithStatusFiveIsCreatedEmpty) {
  rmRestoreSpec* r = listOf(1);
  ctx_->requestBuffer[0]->attrib.size = 0;
  answer(cat({beginObj(1), endObj(1, OBJDATA_NO_DATA), endTxn(1, 0)}));
  ASSERT_EQ(rpProcessRestoreList(ctx_, r), 0);
  EXPECT_EQ(fake_.zero, (std::vector<std::string>{"C:\\a\\f1"}));
  EXPECT_EQ(count(cgMsgRestored), 1);
}

TEST_F(RestoreTransfer, TheSingleObjectResultTable) {
  struct Case {
    int reason;  // the server's abort reason
    int result;
    int type;    // the status message it sends (0: none)
  } cases[] = {{5, 0, 0},   {105, 0, 0},  {1, 1, 0},    {126, 126, 0}, {2, 2, cgMsgFailed},
               {111, 111, cgMsgDiskFull}, {108, 0, cgMsgFailed}, {159, 0, cgMsgFailed},
               {180, 0, cgMsgNullSymlink}, {14, 0, cgMsgDataUnavailable}, {77, 77, 0}};
  for (const Case& c : cases) {
    msgs_.clear();
    rmRestoreSpec* r = listOf(1);
    answer(endTxn(2, (uint8_t)c.reason));
    EXPECT_EQ(rpRestoreOne(ctx_, r, ctx_->requestBuffer[ctx_->listCount - 1]), c.result) << "reason " << c.reason;
    if (c.type) {
      ASSERT_FALSE(msgs_.empty()) << c.reason;
      EXPECT_EQ(msgs_.back().type, c.type) << c.reason;
    } else {
      EXPECT_TRUE(msgs_.empty()) << c.reason;
    }
  }
}

TEST_F(RestoreTransfer, MoreThanTwentyUnavailableObjectsEndTheRestore) {
  objsPerTxn(1);
  rmRestoreSpec* r = listOf(22);
  for (int i = 0; i < 22; i++) answer(endTxn(2, 14));
  EXPECT_EQ(rpProcessRestoreList(ctx_, r), 14);
  EXPECT_EQ(count(cgMsgDataUnavailable), 21);
}

// A media mount the server needs ends the transaction with reason 9: after
// the mount is answered the object is asked for again, now with mount mode 2
// (wait for the mount), and it is restored.
TEST_F(RestoreTransfer, AMediaMountAsksForTheObjectAgainWaitingForTheMount) {
  objsPerTxn(1);
  rmRestoreSpec* r = listOf(1);
  ctx_->requestBuffer[0]->mountWait = 0;  // made with prompting messages
  ctx_->mediaWaitMode = RST_WAIT_NOASK;
  answer(endTxn(2, 9));
  answer(cat({object(1, "abc"), endTxn(1, 0)}));
  ASSERT_EQ(rpProcessRestoreList(ctx_, r), 0);
  std::vector<int> mounts;
  for (auto& v : sentVerbs()) {
    if (v.first != VB_ObjRtrv) continue;
    vbObjRtrv o;
    ASSERT_EQ(vbReadObjRtrv(v.second.data(), v.second.size(), &o), 0);
    EXPECT_EQ(o.kind, 11) << "a backup copy";
    mounts.push_back(o.flag);
  }
  EXPECT_EQ(mounts, (std::vector<int>{1, 2}));
  EXPECT_EQ(retrieves(), (std::vector<std::vector<uint32_t>>{{1}, {1}}));
  EXPECT_EQ(readHost("C:\\a\\f1"), "abc");
  EXPECT_EQ(count(cgMsgRestored), 1);
  EXPECT_EQ(count(cgMsgFailed), 0);
}

// The session restart's five phases are shown as types 20 to 24, with the
// phase's text as the notice; other phases show nothing.
TEST_F(RestoreTransfer, TheSessionRestartsPhasesAreShownAsTypesTwentyToTwentyFour) {
  for (int phase = 0; phase <= 6; phase++) {
    msgs_.clear();
    const char* text = "server.example";
    EXPECT_EQ(rpSessionRestartCallback(nullptr, phase, ctx_, text), RC_DATA_PRESENT) << phase;
    if (phase >= 1 && phase <= 5) {
      ASSERT_EQ(msgs_.size(), 1u) << phase;
      EXPECT_EQ(msgs_[0].type, 19 + phase) << phase;
      EXPECT_EQ(ctx_->statusRecord->notice, text);
    } else {
      EXPECT_TRUE(msgs_.empty()) << phase;
    }
  }
}

// How entries are gathered into one ObjRtrv: the transaction byte limit,
// the 2^32 total (an object of unknown size counts 0), the objects per
// transaction, and an object of class 0x10 asked for alone after the batch.
TEST_F(RestoreTransfer, BatchesAreBoundedBySizeCountAndClass) {
  const uint64_t kUnknown = 0xFFFFFFFFull;
  const struct {
    const char* what;
    uint16_t perTxn;
    uint32_t byteLimit;            // 0: none set
    std::vector<uint64_t> sizes;   // kUnknown: of unknown size
    int aloneAt;                   // 1-based entry of class 0x10, 0 none
    std::vector<std::vector<uint32_t>> asked;
  } cases[] = {
      {"byte limit", 10, 7, {3, 3, 3, 3, 3}, 0, {{1, 2}, {3, 4}, {5}}},
      {"objects per transaction", 2, 0, {3, 3, 3, 3, 3}, 0, {{1, 2}, {3, 4}, {5}}},
      {"class 0x10", 10, 0, {3, 3, 3, 3, 3}, 3, {{1, 2}, {3}, {4, 5}}},
      {"below 2^32", 10, 0, {1ull << 31, (1ull << 31) - 4, 3, kUnknown, 3}, 0, {{1, 2, 3, 4}, {5}}},
  };
  const uint32_t savedLimit = ob_->maxTxnByteLimit;
  for (const auto& c : cases) {
    sc_.written.clear();
    msgs_.clear();
    objsPerTxn(c.perTxn);
    ob_->maxTxnByteLimit = c.byteLimit;
    // A folder of its own: no existing file to ask about.
    const std::string dest = std::string("\\") + std::to_string(&c - cases);
    rmRestoreSpec* r = listOf((int)c.sizes.size(), dest.c_str());
    for (size_t i = 0; i < c.sizes.size(); i++) {
      fioAttrib& a = ctx_->requestBuffer[i]->attrib;
      if (c.sizes[i] == kUnknown) a.version = 2;
      a.size = c.sizes[i];
      if ((int)i + 1 == c.aloneAt) a.objType = (uint16_t)((a.objType & ~FIO_SCAN_STATE_MASK) | 0x10);
    }
    for (const auto& batch : c.asked) {
      Bytes b;
      for (uint32_t id : batch) {
        if ((int)id == c.aloneAt) continue;  // the server sends nothing for it
        const Bytes o = object(id, "x");
        b.insert(b.end(), o.begin(), o.end());
      }
      const Bytes e = endTxn(1, 0);
      b.insert(b.end(), e.begin(), e.end());
      answer(b);
    }
    ASSERT_EQ(rpProcessRestoreList(ctx_, r), 0) << c.what;
    EXPECT_EQ(retrieves(), c.asked) << c.what;
    EXPECT_TRUE(sc_.input.empty()) << c.what;
  }
  ob_->maxTxnByteLimit = savedLimit;
}

// An object of class 0x10 in a batch is asked for again alone; asked for
// alone, it is restored (it is not sent back to be asked for again).
TEST_F(RestoreTransfer, AnObjectOfClass0x10IsRestoredWhenAskedForAlone) {
  rmRestoreSpec* r = listOf(2, "\\c10");
  fioAttrib& a = ctx_->requestBuffer[1]->attrib;
  a.objType = (uint16_t)((a.objType & ~FIO_SCAN_STATE_MASK) | 0x10);
  rpListEntry* batch[2] = {ctx_->requestBuffer[0], ctx_->requestBuffer[1]};
  // The batch gives way at the object's BeginObjData: it alone is asked for.
  answer(cat({object(1, "one"), beginObj(2), endTxn(1, 0)}));
  answer(cat({object(2, "two"), endTxn(1, 0)}));
  EXPECT_EQ(rpSendBatch(ctx_, r, batch, 2), 0);
  EXPECT_EQ(readHost("C:\\c10\\f1"), "one");
  EXPECT_EQ(readHost("C:\\c10\\f2"), "two");
  EXPECT_EQ(retrieves(), (std::vector<std::vector<uint32_t>>{{1, 2}, {2}}));
  EXPECT_TRUE(sc_.input.empty());
}

TEST_F(RestoreTransfer, TheBatchResultTable) {
  for (int rc : {0, 1, 3, 6, 7, 8, 11, 12, 13, 101, 126}) EXPECT_EQ(rpBatchResultFallsBack(rc), 0) << rc;
  for (int rc : {2, 4, 5, 9, 10, 14, 15, 105, 112, 116, 119, 122, 127, 130, 137, 143, 150, 164, 166, 274, 645, -250,
                 144, 159, 167, -1065})
    EXPECT_EQ(rpBatchResultFallsBack(rc), 1) << rc;
  EXPECT_EQ(rpBatchResultFallsBack(77), 0);
  testFlags[TF_CONTINUERESTORE].on = 1;
  EXPECT_EQ(rpBatchResultFallsBack(77), 1);
  testFlags[TF_CONTINUERESTORE].on = 0;
}

TEST_F(RestoreTransfer, TheMediaWaitAnswers) {
  struct Case {
    int mode, answer, result, newMode;
  } cases[] = {{RST_WAIT_ASK, RST_WAIT_NOASK, RST_MOUNT_GO_ON, RST_WAIT_NOASK},
               {RST_WAIT_NOASK, 0, RST_MOUNT_GO_ON, RST_WAIT_NOASK},
               {RST_WAIT_ASK, RC_ABORT_BY_USER, RC_ABORT_BY_USER, RC_ABORT_BY_USER},
               {RST_WAIT_ASK, RST_SKIP_MOUNT, RST_SKIP, RST_SKIP_MOUNT},
               {RST_SKIP_MOUNT, 0, RST_SKIP, RST_SKIP_MOUNT},
               {RST_WAIT_ASK, 5, RST_MOUNT_GO_ON, RST_WAIT_ASK}};
  for (const Case& c : cases) {
    ctx_->mediaWaitMode = c.mode;
    answers_[cgMsgWait] = {c.answer};
    EXPECT_EQ(rpMediaWait(ctx_, "VOL1"), c.result) << c.mode << " " << c.answer;
    EXPECT_EQ(ctx_->mediaWaitMode, c.newMode);
  }
}

TEST_F(RestoreTransfer, DeleteArchiveGroupsAndDeletesAFailedGroupOneByOne) {
  objsPerTxn(2);
  rmRestoreSpec* r = listOf(3);
  r->kind = RM_KIND_DELARCHIVE;
  ctx_->copyType = 1;
  // The first group is refused; its objects are deleted alone; the last
  // group commits.
  answer(cat({endTxn(2, 9), endTxn(1, 0), endTxn(1, 0), endTxn(1, 0)}));
  ASSERT_EQ(rpDeleteArchiveEntries(ctx_, r), 0);
  int dels = 0, ends = 0;
  for (auto& v : sentVerbs()) {
    dels += v.first == VB_ArchDel;
    ends += v.first == VB_EndTxn;
  }
  EXPECT_EQ(dels, 5);
  EXPECT_EQ(ends, 4);
  EXPECT_EQ(count(cgMsgDeleteArchive), 3);
  EXPECT_EQ(ctx_->listCount, 0u);
}

// A subfile pair whose final file is there: keeping that file (skip this
// one, or skip all) keeps the pair's base out as well, without a second
// question, whichever of the two the list brings first.
TEST_F(RestoreTransfer, KeepingTheFileOfASubfilePairKeepsItsBaseOutToo) {
  objsPerTxn(1);
  fake_.put("C:\\a\\f", "old");
  const struct {
    const char* what;
    int answer;
    uint32_t deltaOrder, baseOrder;
  } cases[] = {{"skip this one, delta first", RST_SKIP_THIS, 1, 2},
               {"skip all, delta first", RST_SKIP_ALL, 1, 2},
               {"skip this one, base first", RST_SKIP_THIS, 2, 1}};
  uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    msgs_.clear();
    sc_.written.clear();
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\f");
    r->filesOnly = 1;
    fioAttrib at{};
    at.objType = FIO_OBJTYPE_FILE;
    at.version = 1;
    at.size = 3;
    sAttr f{};
    f.objType = 9;
    f.deltaFlag = 1;
    f.objId = ++id;
    f.baseObjId = ++id;
    InitRestOrder(&f.order, c.deltaOrder);
    InitRestOrder(&f.baseOrder, c.baseOrder);
    ASSERT_EQ(rpAddSingleObject(ctx_, r, "\\a", "\\f", &at, &f, 0), 0);
    ASSERT_EQ(ctx_->listCount, 2u);
    // A base asked for first comes before its delta's question.
    if (c.baseOrder < c.deltaOrder) answer(cat({object(f.baseObjId, "base"), endTxn(1, 0)}));
    answers_[cgMsgFileExists] = {c.answer};
    ASSERT_EQ(rpProcessRestoreList(ctx_, r), 0);
    EXPECT_EQ(count(cgMsgFileExists), 1);
    EXPECT_EQ(count(cgMsgMissingComponent), 0);
    const auto asked = retrieves();
    if (c.baseOrder < c.deltaOrder) EXPECT_EQ(asked, (std::vector<std::vector<uint32_t>>{{(uint32_t)f.baseObjId}}));
    else EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(sc_.input.empty());
  }
}

// A transaction that ends inside an object (its EndObjData never came)
// leaves no part of it behind and is not a success.
TEST_F(RestoreTransfer, ATransactionEndedInsideAnObjectLeavesNothingOfIt) {
  rmRestoreSpec* r = listOf(1, "\\cut");
  answer(cat({beginObj(1), data("par"), endTxn(1, 0)}));
  EXPECT_EQ(rpRestoreOne(ctx_, r, ctx_->requestBuffer[0]), 131);
  EXPECT_EQ(fake_.dropped, (std::vector<std::string>{"C:\\cut\\f1"}));
  EXPECT_TRUE(fake_.written.empty());
  EXPECT_EQ(count(cgMsgRestored), 0);
  EXPECT_EQ(ctx_->requestBuffer[0]->done, 0);
  EXPECT_TRUE(sc_.input.empty());
}

// A wrong key met while an object is written prints message 1469, in a
// batch and for an object alone, and the rest of its transaction is read.
class RestoreTransferMessages : public RestoreTransfer {
 protected:
  void SetUp() override {
    RestoreTransfer::SetUp();
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    printed().clear();
    nlGetGlobal()->outputFn[NL_SEV_E] = +[](const char* text) { printed().push_back(text ? text : ""); };
  }
  void TearDown() override {
    nlCloseRepository();
    nlGlobalTerm();
    RestoreTransfer::TearDown();
  }
  static std::vector<std::string>& printed() {
    static std::vector<std::string> p;
    return p;
  }
  int count1469() const {
    int n = 0;
    for (const std::string& t : printed()) n += t.rfind("VQS1469E", 0) == 0;
    return n;
  }
};

TEST_F(RestoreTransferMessages, AWrongKeyPrintsMessage1469) {
  fake_.failCode = -1065;
  // Alone.
  rmRestoreSpec* r = listOf(2, "\\key");
  fake_.failVerb = 1;
  answer(cat({beginObj(1), data("one"), endObj(1, 0), endTxn(1, 0)}));
  EXPECT_EQ(rpRestoreOne(ctx_, r, ctx_->requestBuffer[0]), 0);
  EXPECT_EQ(count1469(), 1);
  EXPECT_TRUE(sc_.input.empty()) << "the rest of the transaction was read";
  // In a batch: the object is given up, the other one follows alone.
  printed().clear();
  fake_.dataVerbs = 0;
  ctx_->requestBuffer[0]->done = 0;
  answer(cat({beginObj(1), data("one"), endTxn(1, 0)}));
  answer(cat({object(2, "two"), endTxn(1, 0)}));
  rpListEntry* batch[2] = {ctx_->requestBuffer[0], ctx_->requestBuffer[1]};
  EXPECT_EQ(rpSendBatch(ctx_, r, batch, 2), 0);
  EXPECT_EQ(count1469(), 1);
  EXPECT_EQ(readHost("C:\\key\\f2"), "two");
  EXPECT_TRUE(sc_.input.empty());
}

// An object whose file cannot be closed (its data did not end as its
// stream said, say) is not left behind, nor counted restored.
TEST_F(RestoreTransfer, AFileThatCannotBeClosedIsNotLeftBehind) {
  rmRestoreSpec* r = listOf(1, "\\cl");
  fake_.closeFail = 164;
  answer(cat({object(1, "abc"), endTxn(1, 0)}));
  rpRestoreOne(ctx_, r, ctx_->requestBuffer[0]);
  EXPECT_EQ(fake_.dropped, (std::vector<std::string>{"C:\\cl\\f1"}));
  EXPECT_FALSE(std::filesystem::exists(fake_.linuxPath("C:\\cl\\f1")));
  EXPECT_EQ(count(cgMsgRestored), 0);
  EXPECT_EQ(ctx_->requestBuffer[0]->done, 0);
  EXPECT_TRUE(sc_.input.empty());
}

// A full disk met at the close is asked about; the answer decides.
TEST_F(RestoreTransfer, AFullDiskAtTheCloseIsAskedAbout) {
  const struct {
    const char* what;
    int answer;
    int rc;  // of the object alone
    int asks;
  } cases[] = {{"skip it", RST_SKIP, 0, 1}, {"cancel", RC_ABORT_BY_USER, RC_ABORT_BY_USER, 1},
               {"try again", RST_TRY_AGAIN, 0, 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    msgs_.clear();
    fake_.dropped.clear();
    const std::string dir = "\\full" + std::to_string(n++);
    rmRestoreSpec* r = listOf(1, dir.c_str());
    rpListEntry* e = r ? ctx_->requestBuffer[ctx_->listCount - 1] : nullptr;
    fake_.closeFail = RC_FIO_FILE_TOO_LARGE;
    answers_[cgMsgDiskFull] = {c.answer};
    answer(cat({object(e->objId, "abc"), endTxn(1, 0)}));
    int rc = rpRestoreOne(ctx_, r, e);
    if (rc == RST_TRY_AGAIN) {
      // Asked for again, the disk has room now.
      fake_.closeFail = 0;
      answer(cat({object(e->objId, "abc"), endTxn(1, 0)}));
      rc = rpRestoreOne(ctx_, r, e);
      EXPECT_EQ(readHost("C:" + dir + "\\f1"), "abc");
    } else {
      EXPECT_FALSE(std::filesystem::exists(fake_.linuxPath("C:" + dir + "\\f1")));
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(count(cgMsgDiskFull), c.asks);
    EXPECT_TRUE(sc_.input.empty());
    fake_.closeFail = 0;
    rpFinishRestoreSpec(ctx_);
  }
}

// An object of a batch whose key is missing fails alone: the objects after
// it are still restored.
TEST_F(RestoreTransfer, AMissingKeyInABatchFailsThatObjectOnly) {
  rmRestoreSpec* r = listOf(3, "\\nokey");
  fake_.failVerb = 2;  // the second object's data
  fake_.failCode = -1066;
  answer(cat({object(1, "one"), beginObj(2), data("two"), endObj(2, 0), object(3, "three"), endTxn(1, 0)}));
  answer(cat({object(3, "three"), endTxn(1, 0)}));
  rpListEntry* batch[3] = {ctx_->requestBuffer[0], ctx_->requestBuffer[1], ctx_->requestBuffer[2]};
  EXPECT_EQ(rpSendBatch(ctx_, r, batch, 3), 0);
  EXPECT_EQ(readHost("C:\\nokey\\f1"), "one");
  EXPECT_FALSE(std::filesystem::exists(fake_.linuxPath("C:\\nokey\\f2")));
  EXPECT_EQ(readHost("C:\\nokey\\f3"), "three");
  int noKey = 0;
  for (const Msg& m : msgs_) noKey += m.type == cgMsgFailed && m.rc == -1066;
  EXPECT_EQ(noKey, 1);
  EXPECT_EQ(retrieves(), (std::vector<std::vector<uint32_t>>{{1, 2, 3}, {3}}));
  EXPECT_TRUE(sc_.input.empty());
}

TEST_F(RestoreTransfer, ABusyListIsRefused) {
  rmRestoreSpec* r = listOf(1);
  ctx_->listBusy = 1;
  EXPECT_EQ(rpProcessRestoreList(ctx_, r), 113);
  EXPECT_EQ(rpDeleteArchiveEntries(ctx_, r), 113);
  ctx_->listBusy = 0;
}

// With the data path of this build: an object whose data fails before its
// file was opened (here a stream header of another version) must not take
// the file that is there already with it.
TEST_F(RestoreTransfer, AnObjectThatFailsBeforeItsFileIsOpenedLeavesTheExistingFileAlone) {
  if (!rpDefaultDataPath()) GTEST_SKIP() << "this build has no data path of its own";
  rpInstallDataPath(nullptr);
  fake_.put("C:\\a\\f1", "old");
  rmRestoreSpec* r = listOf(1);
  const Bytes payload = {0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'n', 'e', 'w'};
  Bytes bad = build([&](unsigned char* b, uint32_t n, uint32_t* l) {
    return vbBuildData(b, n, payload.data(), (uint32_t)payload.size(), false, l);
  });
  for (int attempt = 0; attempt < 2; attempt++) answer(cat({beginObj(1), bad, endObj(1, 0), endTxn(1, 0)}));
  answers_[cgMsgFileExists] = {904};  // replace all
  rpProcessRestoreList(ctx_, r);
  EXPECT_EQ(count(cgMsgFileExists), 1);
  EXPECT_EQ(readHost("C:\\a\\f1"), "old");
  rpInstallDataPath(FakeData::ops());
}

}  // namespace

// ---- the reconcile after an incremental image restore ----

namespace {

struct ReconcileSeen {
  std::vector<std::string> added;  // "hl ll" of every object handed on
  int runs = 0;
};
ReconcileSeen* gReconcileSeen = nullptr;

const imgReconcileOps kRecordingReconcile = {
    [](rmRestoreCtx*, fileSpec*, fileSpec*, const char* hl, const char* ll, const fioAttrib*, const sAttr* facts,
       uint32_t) {
      gReconcileSeen->added.push_back(std::string(hl) + " " + ll + " " + std::to_string(facts ? facts->objId : 0));
      return 0;
    },
    [](rmRestoreCtx*) {
      gReconcileSeen->runs++;
      return 0;
    }};

class ImageReconcile : public rtest::RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    gReconcileSeen = &seen_;
    imgSetReconcileOps(&kRecordingReconcile);
  }
  void TearDown() override {
    imgSetReconcileOps(nullptr);
    gReconcileSeen = nullptr;
    RestoreTest::TearDown();
  }
  static rtest::Bytes pit(const std::string& hl, const std::string& ll, uint8_t objType, uint64_t id = 1) {
    rtest::Answer a;
    a.hl = hl, a.ll = ll, a.objType = objType, a.id = id;
    return rtest::backAnswer(a, VB_PITReconQryResp);
  }
  // The server's answer to the session check's Ping.
  void ping() {
    answer(rtest::build([](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildPing(b, r, l); }));
  }
  bool exists(const std::string& win) {
    struct stat st;
    return stat(fake_.linuxPath(win).c_str(), &st) == 0;
  }
  ReconcileSeen seen_;
};

// Files and directories the point-in-time inventory no longer holds are
// deleted, the directories deepest first; a name that would leave the file
// space deletes nothing; then directories and files are asked for and
// restored.
TEST_F(ImageReconcile, DeletesWhatThePointInTimeLacksThenRestoresTheRest) {
  using rtest::cat;
  fake_.put("C:\\r\\a\\b\\gone.txt", "x");
  fake_.put("C:\\r\\keep.txt", "x");
  fake_.put("C:\\outside.txt", "x");
  ping();
  answer(cat({pit("\\r\\a\\b", "\\gone.txt", 1), pit("\\r\\..\\..", "\\outside.txt", 1), endTxn(1, 0)}));
  answer(cat({pit("\\r", "\\a", 2), pit("\\r\\a", "\\b", 2), endTxn(1, 0)}));
  answer(cat({pit("\\r", "\\d", 2, 7), endTxn(1, 0)}));
  answer(cat({pit("\\r\\d", "\\new.txt", 1, 8), pit("\\..", "\\evil.txt", 1, 9), endTxn(1, 0)}));
  DateTime from{}, to{};
  dateSetMax(&to);
  ASSERT_EQ(rpImageIncrReconcile(ctx_, "NODE1", "C:", "C:", 1, &from, &to, 1), 0);
  EXPECT_FALSE(exists("C:\\r\\a\\b\\gone.txt"));
  EXPECT_FALSE(exists("C:\\r\\a\\b")) << "the deeper directory first";
  EXPECT_FALSE(exists("C:\\r\\a"));
  EXPECT_TRUE(exists("C:\\r\\keep.txt"));
  EXPECT_TRUE(exists("C:\\outside.txt")) << "a name leaving the file space deletes nothing";
  EXPECT_EQ(seen_.added, (std::vector<std::string>{"\\r \\d 7", "\\r\\d \\new.txt 8"}));
  EXPECT_EQ(seen_.runs, 1);
  std::vector<std::pair<int, int>> queries;  // object type, mode
  for (auto& v : sentVerbs()) {
    if (v.first != VB_PITReconQry) continue;
    vbPITReconQry q;
    ASSERT_EQ(vbReadPITReconQry(v.second.data(), v.second.size(), &q), 0);
    EXPECT_EQ(q.fsID, 1u);
    queries.push_back({q.objType, q.selector});
  }
  EXPECT_EQ(queries, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {2, 2}, {1, 2}}));
  EXPECT_TRUE(sc_.input.empty());
}

// Without the delete flag only the restoring passes run.
TEST_F(ImageReconcile, WithoutTheDeleteFlagNothingIsDeleted) {
  using rtest::cat;
  fake_.put("C:\\r\\old.txt", "x");
  ping();
  answer(cat({pit("\\r", "\\d", 2, 7), endTxn(1, 0)}));
  answer(cat({endTxn(1, 0)}));
  DateTime from{}, to{};
  dateSetMax(&to);
  ASSERT_EQ(rpImageIncrReconcile(ctx_, "NODE1", "C:", "C:", 1, &from, &to, 0), 0);
  EXPECT_TRUE(exists("C:\\r\\old.txt"));
  EXPECT_EQ(seen_.added, (std::vector<std::string>{"\\r \\d 7"}));
  EXPECT_EQ(seen_.runs, 1);
}

// Over the restore list itself: each answer is asked for by its own id and
// written under the destination.
TEST_F(ImageReconcile, TheRestoringPassAsksForEachObjectByItsId) {
  using rtest::cat;
  imgSetReconcileOps(rpDefaultReconcileOps());
  objsPerTxn(1);
  ping();
  answer(cat({endTxn(1, 0)}));
  answer(cat({pit("\\r", "\\new.txt", 1, 8), endTxn(1, 0)}));
  answer(cat({rtest::object(8, "abc"), endTxn(1, 0)}));
  DateTime from{}, to{};
  dateSetMax(&to);
  ASSERT_EQ(rpImageIncrReconcile(ctx_, "NODE1", "C:", "C:", 1, &from, &to, 0), 0);
  std::vector<uint32_t> asked;
  for (auto& v : sentVerbs()) {
    if (v.first != VB_ObjRtrv) continue;
    vbObjRtrv o;
    ASSERT_EQ(vbReadObjRtrv(v.second.data(), v.second.size(), &o), 0);
    for (uint32_t i = 0; i < o.count; i++) asked.push_back(vbObjRtrvId(o, i).low);
  }
  EXPECT_EQ(asked, (std::vector<uint32_t>{8}));
  EXPECT_EQ(readHost("C:\\r\\new.txt"), "abc");
  EXPECT_TRUE(sc_.input.empty());
}

}  // namespace
