// The restore context, its requests and their run, and the restartable
// restores the server lists.
#include "rcontext.h"
#include "nqrestore.h"
#include "ctobj.h"
#include "rtest.h"
#include "bxmem.h"

namespace {

using namespace rtest;

// The empty derived class only gives these tests a suite name of their own; ctx_, s_ and the
// scripting helpers they use come from RestoreTest and the rtest namespace.
class RestoreContext : public RestoreTest {};

// The buffer size is chosen when a context is created. The fixture's context was made before the
// attribute was set and has 32768 bytes, so a second context is made after the set to get 1048564.
// The same context also pins the starting values a caller may rely on, such as active-only queries
// and no request pool.
TEST_F(RestoreContext, TheDataBufferFollowsTheLargeBufferAttribute) {
  EXPECT_EQ(ctx_->dataBufferSize, (uint32_t)RST_DATA_BUFFER_SMALL);
  s_->sessSetULong(s_, SA_LARGEBUFFERS, 1);
  rmRestoreCtx* big = rmNewRestoreCtx(s_, 1, status, this);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->dataBufferSize, (uint32_t)RST_DATA_BUFFER_LARGE);
  EXPECT_EQ(big->copyType, 1u);
  EXPECT_EQ(big->queryClass, 1);
  EXPECT_EQ(big->requestPool, MEMPOOL_INVALID);
  EXPECT_EQ(big->mediaWaitMode, RST_WAIT_NOASK);
  rmFreeRestoreCtx(big);
  // Freeing a null context must be harmless, so clean-up code can call it after a failed creation.
  rmFreeRestoreCtx(nullptr);
}

// A context whose subfile restore list cannot be made gives null and hands
// back everything made before it (the context, its status record, key
// object and expander), and makes nothing after it.
TEST_F(RestoreContext, AFailedCreationStepFreesWhatWasMadeBeforeIt) {
  // Static, because a lambda that stands in for a plain function pointer cannot capture a local.
  // It is set to 0 again at the start since a static keeps its value when the test is repeated in
  // one process.
  static int freed;
  freed = 0;
  ASSERT_NE(rpGetSubfileOps(), nullptr);
  // A copy of the installed table, so that only the two replaced entries differ and the other
  // operations stay as they were.
  rpSubfileOps failing = *rpGetSubfileOps();
  failing.newList = []() -> dcSubfileRestoreList* { return nullptr; };
  failing.freeList = [](dcSubfileRestoreList*) { ++freed; };
  bxmemSetThreadCache(0);
  // Both figures are returned as a pair, so a later equality check holds only when the byte total
  // and the number of direct blocks have each come back to their start.
  auto allocated = [] {
    bxmemValidate();
    bxmemStats st{};
    bxmemGetStats(&st);
    return std::make_pair(st.totalAllocated, st.directBlocks);
  };
  const auto before = allocated();
  // The measure sees a whole context.
  rmRestoreCtx* whole = rmNewRestoreCtx(s_, 0, status, this);
  ASSERT_NE(whole, nullptr);
  // Without this check the equalities below could pass merely because the figures do not react to
  // a context at all.
  EXPECT_GT(allocated().first, before.first);
  rmFreeRestoreCtx(whole);
  EXPECT_EQ(allocated(), before);

  rpInstallSubfileOps(&failing);
  rmRestoreCtx* c = rmNewRestoreCtx(s_, 0, status, this);
  // The table is taken out before any check runs, because it is a local of this test and must not
  // stay installed after the test returns.
  rpInstallSubfileOps(nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(allocated(), before) << "allocated bytes and direct blocks as before";
  EXPECT_EQ(freed, 0) << "no list was made, none is freed";
  bxmemSetThreadCache(1);
}

// The wait mode is settled at creation, so both options are set first and a new context is made.
// With the options as the fixture leaves them, the first test gets RST_WAIT_NOASK instead.
TEST_F(RestoreContext, TapePromptWithVerboseMessagesAsksAtEveryMount) {
  ob_->tapePrompt = 1;
  ob_->msgMode = 4;
  rmRestoreCtx* c = rmNewRestoreCtx(s_, 0, status, this);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->mediaWaitMode, RST_WAIT_ASK);
  rmFreeRestoreCtx(c);
}

// Valid list indexes are 0 to 3. A refused count comes back as 131 in the place of the count, so a
// caller has to pass a valid index rather than look for a negative result.
TEST_F(RestoreContext, RequestListsRefuseAnIndexOutsideTheFour) {
  rmRequestLists* l = ctx_->requestLists;
  rmRestoreSpec r{};
  EXPECT_EQ(l->addRequest(l, &r, 4), 131);
  EXPECT_EQ(l->addRequest(l, &r, -1), 131);
  EXPECT_EQ(l->countRequests(l, 4), 131);
  EXPECT_EQ(l->getRequest(l, 0, 4), nullptr);
  EXPECT_EQ(l->addRequest(l, &r, 2), 0);
  // The same address comes back: the list holds the caller's pointer and not a copy, which is why
  // a queued request has to outlive its run.
  EXPECT_EQ(l->getRequest(l, 0, 2), &r);
  EXPECT_EQ(l->countRequests(l, 2), 1);
}

TEST_F(RestoreContext, RunningNothingGivesZeroAndAnUnknownKindIsRefused) {
  EXPECT_EQ(rmRestoreRequest(ctx_, nullptr, 1), 0);
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\f");
  // The helper gets a valid kind and the field is changed afterwards; 7 is the first value past
  // RM_KIND_IMAGE2. The refusal comes at queueing, before anything is run.
  r->kind = 7;
  EXPECT_EQ(rmRestoreRequest(ctx_, r, 0), 131);
}

// One image and one file request run together, and the larger result is kept, with 0 as the floor.
// An image result of 12 beside a file result of 0 gives 12; an image result of -1 beside the same
// 0 gives 0, so a negative code does not reach the caller.
TEST_F(RestoreContext, TheRunGivesTheLargestResultNeverBelowZero) {
  static int imageResult;
  rpImageOps img{[](rmRestoreCtx*, rmRestoreSpec*) { return imageResult; }, nullptr, nullptr};
  rpInstallImageOps(&img);
  struct Case {
    int image, expect;
  } cases[] = {{12, 12}, {-1, 0}, {0, 0}};
  for (const Case& c : cases) {
    imageResult = c.image;
    // Each case has its own context, so no request queued by the case before it can run again or
    // affect the result.
    rmRestoreCtx* run = rmNewRestoreCtx(s_, 0, status, this);
    rmRestoreSpec* im = request(RM_KIND_IMAGE, "C:", "", "");
    ASSERT_EQ(rmRestoreRequest(run, im, 0), 0);
    // A file request whose single object is already known: restored alone.
    rmRestoreSpec* f = request(RM_KIND_RESTORE, "C:", "\\a", "\\f");
    f->objectCode = 1;
    f->singleObjId = 1;
    strcpy(f->singleHl, "\\a");
    strcpy(f->singleLl, "\\f");
    f->singleAttrib.objType = FIO_OBJTYPE_FILE;
    f->filesOnly = 1;
    ASSERT_EQ(rmRestoreRequest(run, f, 0), 0);
    // Only the object's data and the end of the transaction are scripted, with no query answer,
    // because the request already carries the object's id, names and attributes.
    answer(cat({object(1, "data"), endTxn(1, 0)}));
    EXPECT_EQ(rmRestoreRequest(run, nullptr, 1), c.expect) << c.image;
    rmFreeRestoreCtx(run);
  }
  EXPECT_EQ(readHost("C:\\a\\f"), "data");
  rpInstallImageOps(nullptr);
}

TEST_F(RestoreContext, QueueingPreparesByObjectCode) {
  rmRestoreSpec* tree = request(RM_KIND_RESTORE, "C:", "\\a", "\\b");
  tree->objectCode = RM_OBJ_DIRTREE;
  ASSERT_EQ(rmQueueRequest(ctx_, tree), 0);
  // The directory's own name in the low level gives way to the wildcard, and subdirs is turned on,
  // so the request covers the subtree and no longer counts as a single object.
  EXPECT_STREQ(tree->srcSpec->ll, "\\*");
  EXPECT_EQ(tree->subdirs, 1);
  EXPECT_EQ(tree->wholeFs, 0);
  EXPECT_EQ(tree->singleObject, 0);
  rmRestoreSpec* fs = request(RM_KIND_RESTORE, "C:", "", "");
  fs->objectCode = RM_OBJ_WHOLEFS;
  ASSERT_EQ(rmQueueRequest(ctx_, fs), 0);
  EXPECT_EQ(fs->wholeFs, 1);
  EXPECT_EQ(fs->volInformation, 1);
  rmRestoreSpec* one = request(RM_KIND_RETRIEVE, "C:", "\\a", "\\b");
  one->objectCode = 1;
  ASSERT_EQ(rmQueueRequest(ctx_, one), 0);
  EXPECT_EQ(one->singleObject, 1);
  // Restore and retrieve requests share one list: the tree, the whole file space and the retrieved
  // object make 3. The delete-archive request is queued only after this count.
  EXPECT_EQ(ctx_->requestLists->countRequests(ctx_->requestLists, RM_LIST_FILES), 3);
  rmRestoreSpec* del = request(RM_KIND_DELARCHIVE, "C:", "\\a", "\\b");
  del->objectCode = 1;
  ASSERT_EQ(rmQueueRequest(ctx_, del), 0);
  EXPECT_EQ(del->filesOnly, 1);
  // The query type is a field of the context, shared by the requests queued on it, while filesOnly
  // belongs to the one request.
  EXPECT_EQ(ctx_->queryType, 1);
}

// The object code alone decides these flags, as the operands are the same in each case. Codes 0x20
// and 0x200 take the files of one directory, 0x100 and 0x2000 take a wildcard with subdirectories,
// and 0x8000 takes files with subdirectories but without allInDir.
TEST_F(RestoreContext, SystemObjectRequestsByCode) {
  struct Case {
    uint32_t code;
    int hasWildcard, allInDir, filesOnly, subdirs;
  } cases[] = {{0x20, 0, 1, 1, 0}, {0x200, 0, 1, 1, 0}, {0x100, 1, 1, 0, 1}, {0x2000, 1, 1, 0, 1},
               {0x8000, 0, 0, 1, 1}};
  for (const Case& c : cases) {
    rmRestoreSpec* r = request(RM_KIND_SYSOBJ, "SYSTEM OBJECT", "\\HOST", "\\x");
    r->objectCode = c.code;
    ASSERT_EQ(rmQueueRequest(ctx_, r), 0);
    EXPECT_EQ(r->hasWildcard, c.hasWildcard) << std::hex << c.code;
    EXPECT_EQ(r->allInDir, c.allInDir) << std::hex << c.code;
    EXPECT_EQ(r->filesOnly, c.filesOnly) << std::hex << c.code;
    EXPECT_EQ(r->subdirs, c.subdirs) << std::hex << c.code;
    EXPECT_EQ(r->wholeFs, 0);
  }
  // The cases share the fixture's context, so their five requests add up on one list.
  EXPECT_EQ(ctx_->requestLists->countRequests(ctx_->requestLists, RM_LIST_SYSOBJS), 5);
}

// Queueing calls handleRestore for each request, so handled is 2 before the run starts. The run
// then sends the queries and calls finish once for both requests, with their mask bits joined, and
// does so even though the queries find nothing.
TEST_F(RestoreContext, SystemObjectsAreQueriedAndPutInForceWithTheirMask) {
  static std::vector<uint32_t> finished;
  static int handled;
  finished.clear();
  handled = 0;
  rpSysObjOps ops{};
  ops.handleRestore = [](rmRestoreCtx*, rmRestoreSpec* r) {
    handled++;
    r->sysObjQuery = 1;
    return 0;
  };
  ops.finish = [](rmRestoreCtx*, uint32_t mask, rmRestoreSpec*) {
    finished.push_back(mask);
    return 0;
  };
  rpInstallSysObjOps(&ops);
  rmRestoreSpec* reg = request(RM_KIND_SYSOBJ, "SYSTEM OBJECT", "\\HOST", "\\REGISTRY");
  reg->objectCode = 0x20;
  rmRestoreSpec* ev = request(RM_KIND_SYSOBJ, "SYSTEM OBJECT", "\\HOST", "\\EVENTLOG");
  ev->objectCode = 0x40;
  ASSERT_EQ(rmRestoreRequest(ctx_, reg, 0), 0);
  ASSERT_EQ(rmRestoreRequest(ctx_, ev, 0), 0);
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(ctx_->queryType, 11);
  // Each query finds nothing (2 counts as success).
  answer(cat({endTxn(2, 2), endTxn(2, 2)}));
  ASSERT_EQ(rmRestoreRequest(ctx_, nullptr, 1), 0);
  // Code 0x20 gives 0x8000000 and 0x40 gives 0x4000000, so the single call carries 0xC000000.
  EXPECT_EQ(finished, (std::vector<uint32_t>{0x8000000u | 0x4000000u}));
  rpInstallSysObjOps(nullptr);
}

// Active Directory, the cluster database and the certificate server are
// prepared first; a failure is reported with its code and ends the run
// before any query: with 0 when the user goes on, else with the answer.
TEST_F(RestoreContext, AFailedObjectPreparationIsReportedAndEndsTheRun) {
  static int prepared;
  rpSysObjOps ops{};
  ops.handleRestore = [](rmRestoreCtx*, rmRestoreSpec*) { return 0; };
  ops.prepareObject = [](rmRestoreSpec*) {
    prepared++;
    return 77;
  };
  rpInstallSysObjOps(&ops);
  const struct {
    uint32_t code;
    int answer, result, prepares;
  } cases[] = {{0x200, 140, 0, 1}, {0x100, 101, 101, 1}, {0x10000, 140, 0, 1}, {0x20, 140, 0, 0}};
  for (const auto& c : cases) {
    // A context of its own: its lists hold this request alone.
    rmFreeRestoreCtx(ctx_);
    // The new context is stored in ctx_ so that the fixture's member is not left pointing at the
    // freed one.
    ctx_ = rmNewRestoreCtx(s_, 0, status, this);
    ASSERT_NE(ctx_, nullptr);
    prepared = 0;
    msgs_.clear();
    sc_.written.clear();
    answers_[cgMsgFailed] = {c.answer};
    rmRestoreSpec* r = request(RM_KIND_SYSOBJ, "SYSTEM OBJECT", "\\HOST", "\\OBJ");
    r->objectCode = c.code;
    ASSERT_EQ(rmRestoreRequest(ctx_, r, 0), 0) << c.code;
    // An answer is scripted only where a query is expected; left unread, it would fail the check
    // for empty input at the end of the case.
    if (!c.prepares) answer(endTxn(2, 2));  // the query finds nothing
    EXPECT_EQ(rmRestoreRequest(ctx_, nullptr, 1), c.result) << c.code;
    EXPECT_EQ(prepared, c.prepares) << c.code;
    int failed = 0;
    // Type and code are matched together, so a failure message with another cause is not taken for
    // the report of the 77.
    for (const Msg& m : msgs_) failed += m.type == cgMsgFailed && m.rc == 77;
    EXPECT_EQ(failed, c.prepares) << c.code;
    if (c.prepares) {
      EXPECT_EQ(sentCount(VB_BackQryEnhanced3) + sentCount(VB_BackQry), 0) << "no query after the failure";
    }
    EXPECT_TRUE(sc_.input.empty()) << c.code;
  }
  rpInstallSysObjOps(nullptr);
}

TEST_F(RestoreContext, TheSystemObjectMask) {
  // The two arrays are paired by index. The bits cannot be computed from the codes by a shift:
  // 0x80 gives 0x1000000, but 0x100 gives the smaller 0x800000. The last code, 0x1, has no bit and
  // gives 0.
  const uint32_t codes[] = {0x20, 0x40, 0x80, 0x100, 0x200, 0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x1};
  const uint32_t bits[] = {0x8000000, 0x4000000, 0x1000000, 0x800000, 0x80000, 0x2000000,
                           0x200000,  0x400000,  0x40000,   0x100000, 0x20000, 0};
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; i++) EXPECT_EQ(rmSysObjMaskBit(codes[i]), bits[i]);
}

TEST_F(RestoreContext, TheExistingPrefixOfADestination) {
  // Storing this file makes the directory \x\y exist, which both destinations below are measured
  // against.
  fake_.put("C:\\x\\y\\keep", "k");
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*", "\\x\\y\\z\\w", "");
  int32_t len = -7;
  EXPECT_EQ(rmExistingDirPrefix(r->srcSpec, r->destSpec, &len), 0);
  // The search goes up from \x\y\z\w past the missing \w and \z to \x\y, which is 4 characters
  // long.
  EXPECT_EQ(len, 4) << "\\x\\y exists";
  rmRestoreSpec* e = request(RM_KIND_RESTORE, "C:", "\\a", "\\*", "\\x\\y", "");
  // Here the whole destination exists. The length is 4 as before, so only the return value tells a
  // full match from a partial one.
  EXPECT_EQ(rmExistingDirPrefix(e->srcSpec, e->destSpec, &len), 1);
  EXPECT_EQ(len, 4);
  rmRestoreSpec* none = request(RM_KIND_RESTORE, "C:", "\\a", "\\*", "nodelim", "");
  // The odd value is put back so that an untouched length can be told from a stored one; callers
  // have to give the length a value before the call.
  len = -7;
  EXPECT_EQ(rmExistingDirPrefix(none->srcSpec, none->destSpec, &len), 0);
  EXPECT_EQ(len, -7) << "no delimiter: the stored value is left";
}

TEST_F(RestoreContext, TheRestartListFromTheServersAnswers) {
  rList* list = rmNewRestartList();
  ASSERT_NE(list, nullptr);
  unsigned char area[256];
  uint16_t len = 0;
  rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  strcpy(r->serverFsName, "C:");
  // The option area is made by the engine's own builder from a real request, so the test covers
  // writing and reading the area as a pair.
  ASSERT_EQ(nqrBuildRestartArea(ctx_, r, area, sizeof area, &len), 0);
  vbRestoreQryResp a{};
  a.node = vbText{"NODE1", 5};
  a.owner = vbText{"", 0};
  a.optA = 5, a.optE = 2, a.wordA = 77;
  a.date2.year[1] = 9;
  a.block = vbText{(const char*)area, len};
  Bytes resp = build([&](unsigned char* b, uint32_t room, uint32_t* l) { return vbBuildRestoreQryResp(b, room, 0, &a, l); });
  // The same answer is sent twice to get two entries; the checks below read the second, at index
  // 1, and index 2 is then past the end and gives null.
  answer(cat({resp, resp, endTxn(1, 0)}));
  ASSERT_EQ(rmQueryRestartList(s_, "NODE1", "", list), 0);
  ASSERT_EQ(list->rlCount(list), 2);
  rListEntry* e = list->rlGetEntry(list, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->node, "NODE1");
  EXPECT_EQ(e->queryType, 5);
  EXPECT_EQ(e->msgMode, 2);
  EXPECT_EQ(e->word41, 77u);
  EXPECT_EQ(e->startDate.year[1], 9);
  // The operand is put together again from the request's parts: file space C: in quotes and
  // braces, then \a and \*.
  EXPECT_STREQ(e->srcOperand, "{\"C:\"}\\a\\*");
  EXPECT_EQ(e->valid, 1);
  EXPECT_EQ(list->rlGetEntry(list, 2), nullptr);
  rmDeleteRestartList(list);
}

// An entry that cannot be added: the rest of the answers are read to the
// end of the transaction, the list object is freed here (the caller must
// not free it again) and the result is -1.
TEST_F(RestoreContext, AnEntryThatCannotBeAddedFreesTheListAndDrains) {
  static int adds;
  adds = 0;
  bxmemSetThreadCache(0);
  auto allocated = [] {
    bxmemValidate();
    bxmemStats st{};
    bxmemGetStats(&st);
    return st.totalAllocated;
  };
  const long before = allocated();
  rList* list = rmNewRestartList();
  ASSERT_NE(list, nullptr);
  EXPECT_GT(allocated(), before);
  // The function pointer is replaced in this one list object, so other lists still add entries
  // normally.
  list->rlAddEntry = [](rList*, const restartEntry*, const unsigned char*, uint16_t, const char*,
                        const char*) -> rListEntry* {
    ++adds;
    return nullptr;
  };
  vbRestoreQryResp a{};
  a.node = vbText{"NODE1", 5};
  a.owner = vbText{"", 0};
  a.block = vbText{"", 0};
  Bytes resp = build([&](unsigned char* b, uint32_t room, uint32_t* l) { return vbBuildRestoreQryResp(b, room, 0, &a, l); });
  answer(cat({resp, resp, resp, endTxn(1, 0)}));
  EXPECT_EQ(rmQueryRestartList(s_, "NODE1", "", list), -1);
  // Three answers are scripted but only the first is offered to the list; the two after it are
  // read and dropped, which leaves the session ready for its next request.
  EXPECT_EQ(adds, 1);
  EXPECT_TRUE(sc_.input.empty()) << "read to the EndTxn";
  EXPECT_EQ(allocated(), before) << "the list is gone";
  bxmemSetThreadCache(1);
}

// With result 2 the list still belongs to the caller, who can count it and must delete it, unlike
// the -1 case above, where it is already gone.
TEST_F(RestoreContext, AnEmptyRestartListIsTwo) {
  rList* list = rmNewRestartList();
  answer(endTxn(2, 2));
  EXPECT_EQ(rmQueryRestartList(s_, "NODE1", "", list), 2);
  EXPECT_EQ(list->rlCount(list), 0);
  rmDeleteRestartList(list);
}

TEST_F(RestoreContext, SetAccessAsksTheServerWhetherAnythingMatches) {
  fiotest::FakeServer server;
  server.spaces.push_back({"\\\\host\\c$", 5, "NTFS", {0, 0, 0, 0, 0, 0, 0, 0}, '\\'});
  server.install();
  ctObject* table = ctSrvCreate("NODE1");
  // The table is loaded before the cases run, since the operand's file space is looked up in it;
  // the scripted object carries the same file space id, 5.
  ASSERT_EQ(table->srv->ctSrvLoad(s_, table), 0);
  Answer a;
  a.fsID = 5, a.objType = 2, a.hl = "\\a", a.ll = "\\b";
  struct Case {
    const char* operand;
    // The first three cases share one operand and differ only in the server's answer: an object
    // gives 0, an end with reason 2 gives 2, and reason 13 gives 3. The last names a file space
    // the table lacks, gives 4 and has no answer scripted.
    Bytes answers;
    int result;
  } cases[] = {{"{\"\\\\host\\c$\"}\\a\\*", cat({backAnswer(a, VB_BackQryRespEnhanced2), endTxn(1, 0)}), 0},
               {"{\"\\\\host\\c$\"}\\a\\*", endTxn(2, 2), 2},
               {"{\"\\\\host\\c$\"}\\a\\*", endTxn(2, 13), 3},
               {"{\"\\\\other\\d$\"}\\a\\*", {}, 4}};
  for (const Case& c : cases) {
    answer(c.answers);
    // Starts as null for each case, so the delete below does not get an unset or already freed
    // pointer when a call fails without storing a spec.
    fileSpec* out = nullptr;
    EXPECT_EQ(rmVerifyAccessFileSpec(s_, 11, &out, table, c.operand), c.result) << c.operand;
    fmDeleteFileSpec(out);
  }
  EXPECT_TRUE(sc_.input.empty());
  ctSrvDestroy(table);
  fsVerbsInstall(nullptr);
}

// The lone asterisk needs neither a file space table nor a server answer, so null is passed and
// nothing is scripted. The high level comes back without a delimiter while the low level has one,
// and code that compares these specs has to expect that difference.
TEST_F(RestoreContext, SetAccessWithTheMatchAllOperand) {
  fileSpec* out = nullptr;
  EXPECT_EQ(rmVerifyAccessFileSpec(s_, 11, &out, nullptr, "*"), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out->fs, "");
  EXPECT_STREQ(out->hl, "*");
  EXPECT_STREQ(out->ll, "\\*");
  fmDeleteFileSpec(out);
}

}  // namespace
