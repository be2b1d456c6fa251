// Restores against the test backup server over loopback: objects stored by
// a raw client come back through the query restore (ObjRtrv) and the
// no-query restore; a no-query restore broken off by a dropped connection
// is listed as restartable, restarted from the list (the server goes on
// with it) and cancelled.
#include "bxmservfixture.h"
#include "commobj.h"
#include "ctobj.h"
#include "desseam.h"
#include "nqrestore.h"
#include "prompt.h"
#include "pswd.h"
#include "rawclient.h"
#include "rtest.h"
#include "rtransfer.h"
#include "sdb.h"
#include "sessctl.h"

namespace {

using namespace rtest;
using orva::test::RawConnection;

// Builds the attribute record that stored objects carry: 19 fixed bytes followed by 30 bytes of
// 'd', 49 in all. The fifth byte is the length of that tail, so it follows dep when dep changes,
// but it is one byte and dep must stay under 256. The brace list keeps the zero bytes, which a
// string literal would end at, and the casts are needed because a braced list refuses narrowing to
// char.
std::string attrRecord() {
  std::string dep(30, 'd');
  std::string r = {6, 0x00, 19, 0x00, (char)dep.size(), 22, 27, 1, 0, 0, 0, 0, 0, 0, 0x04, (char)0xD2, 0x02, 0x49, 0};
  return r + dep;
}

// Holds two connections to one running server. raw_ speaks bare verbs and puts objects in place,
// while tcp_ is a real client session on which tctx_ restores them. Both sides meet in fs_, the
// file space id that SetUp reads back over raw_ and that the stored objects and the restore
// requests then carry. A test stores first, builds a request with treeRequest, prepares it, and
// then runs either the query pair of calls or the no-query call.
class RestoreE2E : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    ASSERT_EQ(commInitLock(), 0);
    commInitMethodTable();
    ASSERT_EQ(server_.set("authentication", "off"), 0);
    ASSERT_EQ(server_.registerNode("NODE1", "secret"), 0);
    // The ids filled in here go into each insert verb later: cls_ and bcg_ for store(), cls_ and
    // acg_ for archive().
    ASSERT_EQ(server_.standardPolicyIds(&cls_, &bcg_, &acg_), 0);
    std::string error;
    ASSERT_EQ(server_.start(&error), 0) << error;
    desInstallSeam();
    ASSERT_EQ(pswdInitLock(), 0);
    // Both fill calls work on the same table, one after the other, before it is installed. It
    // starts zeroed, so an entry that neither of them sets stays zero.
    sessUnitOps ops{};
    sessCtlFillUnitOps(&ops);
    pswdFillUnitOps(&ops);
    sessInstallUnitOps(&ops);
    promptSetCallback(nullptr);
    hostConsoleUseScript("");
    ob_->commMethod = COMM_TCPIP;
    strcpy(ob_->tcpServerAddr, "127.0.0.1");
    // The port is known only once the server has started. The options must be complete before
    // signOn(), which builds its session from ob_.
    ob_->tcpPortNum = server_.port();
    strcpy(ob_->machineName, "NODE1");
    tcp_ = signOn();
    ASSERT_NE(tcp_, nullptr);
    ASSERT_TRUE(raw_.connect(server_.port()));
    ASSERT_TRUE(raw_.send(rawc::bare(29)));
    ASSERT_EQ(30u, rawc::code(raw_.recv()));
    ASSERT_TRUE(raw_.send(cat({rawc::signOn("NODE1"), rawc::signOnEnhanced()})));
    ASSERT_EQ(31u, rawc::code(raw_.recv()));
    ASSERT_EQ(28u, rawc::code(raw_.recv()));
    // Three replies follow the sign-on pair. The third is read and ignored, since left unread it
    // would be taken for the answer to the file space transaction below.
    raw_.recv();
    ASSERT_TRUE(raw_.send(cat({rawc::bare(18), rawc::fsAdd("\\\\host\\c$"), rawc::endTxn(1)})));
    ASSERT_EQ(rawc::endTxn(1, 0), raw_.recv());
    ASSERT_TRUE(raw_.send(cat({rawc::bare(18), rawc::fsQry("NODE1", "\\\\host\\c$")})));
    // The query answers with a row and then the end of the transaction, so both have to be read to
    // keep raw_ in step.
    Bytes a = raw_.recv();
    ASSERT_EQ(rawc::endTxn(1, 0), raw_.recv());
    // The id is the four bytes at offset 8 of the row. A reply of 12 bytes or fewer gives 0, which
    // the next check turns into a failure.
    fs_ = a.size() > 12 ? rawc::get32(a, 8) : 0;
    ASSERT_NE(fs_, 0u);
    tctx_ = rmNewRestoreCtx(tcp_, 0, status, this);
    ASSERT_NE(tctx_, nullptr);
  }
  // Works back from the client side: the restore context, then both connections, and the server
  // stops only when its clients are gone. The communication method table and its lock end after
  // that, and the base fixture goes last.
  void TearDown() override {
    rmFreeRestoreCtx(tctx_);
    raw_.close();
    delete_SessObj(tcp_);
    sessInstallUnitOps(nullptr);
    desSeamInstall(nullptr);
    hostConsoleUseTerminal();
    pswdTermLock();
    EXPECT_EQ(server_.stop(), 0) << server_.log();
    commTermMethodTable();
    commTermLock();
    RestoreTest::TearDown();
  }
  // Gives the caller a session that it must free with delete_SessObj. Null means only that no
  // session object could be made; a failed sign-on is reported by the EXPECT and the session is
  // still returned. The options are read at the time of the call, so a test that changes the port
  // or the restart settings for a new session does it first.
  sess* signOn() {
    sess* s = new_SessObj(ob_);
    if (!s) return nullptr;
    s->sessSetStr(s, SA_NODENAME, "NODE1");
    s->sessSetPassword(s, "secret");
    EXPECT_EQ(sessEstablish(s), 0) << server_.log();
    s->sessSetStr(s, SA_FROMNODE, "NODE1");
    return s;
  }
  // One transaction per object; data in verbs of at most 30,000 bytes.
  void store(const std::vector<std::pair<std::string, std::string>>& files) {
    for (auto& [ll, bytes] : files) {
      // The stored stream has one zero byte ahead of the file's bytes, and the size declared in
      // the insert counts it. "first file" is 10 bytes and is stored as 11, yet the restored file
      // is compared without that byte.
      const std::string stream = std::string(1, '\0') + bytes;
      Bytes t = cat({rawc::bare(18), rawc::backIns(fs_, 1, "\\D", ll, cls_, bcg_, attrRecord(), (uint32_t)stream.size())});
      // 70,000 bytes of content make a stream of 70,001, sent as verbs of 30,000, 30,000 and
      // 10,001 bytes; substr shortens the last one by itself.
      for (size_t at = 0; at < stream.size(); at += 30000) t = cat({t, rawc::data(stream.substr(at, 30000))});
      ASSERT_TRUE(raw_.send(cat({t, rawc::endTxn(1)})));
      // Reading the answer for each object keeps raw_ free of replies that a later call would
      // mistake for its own. A failed ASSERT leaves only this helper, and the calling test goes
      // on.
      ASSERT_EQ(rawc::endTxn(1, 0), raw_.recv()) << server_.log();
    }
  }
  // Makes a request for \D\* of the stored file space, going to C:\out. It is also kept in
  // requests_, so tests use the returned pointer without deleting it. The caller may still change
  // it, for example by setting noQueryChosen, but must do so before rmPrepareRestoreSpec.
  rmRestoreSpec* treeRequest(rmRestoreCtx* ctx) {
    auto* r = new rmRestoreSpec;
    requests_.push_back(r);
    fileSpec* src = fmNewFileSpec("\\\\host\\c$", "\\D", "\\*");
    // The id has to be the one the objects were stored under, since the file space is not looked
    // up by name here.
    src->fsID = fs_;
    fileSpec* dest = fmNewFileSpec("C:", "\\out", "");
    EXPECT_EQ(rmInitRestoreSpec(ctx, r, src, dest, RM_KIND_RESTORE), 0);
    // Both specs remain this function's to free after the request has been set up from them.
    fmDeleteFileSpec(src);
    fmDeleteFileSpec(dest);
    r->hasWildcard = 1;
    r->filesOnly = 1;
    strcpy(r->serverFsName, "\\\\host\\c$");
    return r;
  }
  orva::test::BxmServ server_;
  RawConnection raw_;
  uint32_t cls_ = 0, bcg_ = 0, acg_ = 0, fs_ = 0;
  // Unlike store(), this puts all the names into a single transaction, with a declared size of 0
  // and no data verbs, because the delete tests need only the entries and not their content.
  void archive(const std::vector<std::string>& names) {
    Bytes t = rawc::bare(18);
    for (const std::string& ll : names) t = cat({t, rawc::archIns(fs_, "\\A", ll, cls_, acg_, "kept", attrRecord(), 0)});
    ASSERT_TRUE(raw_.send(cat({t, rawc::endTxn(1)})));
    ASSERT_EQ(rawc::endTxn(1, 0), raw_.recv()) << server_.log();
  }
  // The archived copies a DELETE ARCHIVE query of \A\* finds now.
  uint32_t archivedNow(rmRestoreCtx* ctx) {
    auto* r = new rmRestoreSpec;
    requests_.push_back(r);
    fileSpec* src = fmNewFileSpec("\\\\host\\c$", "\\A", "\\*");
    src->fsID = fs_;
    EXPECT_EQ(rmInitRestoreSpec(ctx, r, src, nullptr, RM_KIND_DELARCHIVE), 0);
    fmDeleteFileSpec(src);
    EXPECT_EQ(rmPrepareRestoreSpec(ctx, r), 0);
    const int rc = rpQueryRestoreSpec(ctx, r);
    EXPECT_TRUE(rc == 0 || rc == 2) << rc << server_.log();  // 2: nothing matched
    return ctx->listCount;
  }
  // gtest runs TearDown even when an ASSERT has ended SetUp early, so both pointers need a defined
  // value before SetUp reaches them.
  sess* tcp_ = nullptr;
  rmRestoreCtx* tctx_ = nullptr;
};

TEST_F(RestoreE2E, AQueryRestoreBringsEveryObjectBack) {
  // The second object is large enough to need three data verbs, so the restore has to join one
  // file from several pieces while the small ones fit in one each.
  store({{"\\one", "first file"}, {"\\two", std::string(70000, 'z')}, {"\\three", "3"}});
  rmRestoreSpec* r = treeRequest(tctx_);
  ASSERT_EQ(rmPrepareRestoreSpec(tctx_, r), 0);
  ASSERT_EQ(rpQueryRestoreSpec(tctx_, r), 0) << server_.log();
  ASSERT_EQ(tctx_->listCount, 3u);
  ASSERT_EQ(rpProcessRestoreList(tctx_, r), 0) << server_.log();
  EXPECT_EQ(readHost("C:\\out\\one"), "first file");
  EXPECT_EQ(readHost("C:\\out\\two"), std::string(70000, 'z'));
  EXPECT_EQ(readHost("C:\\out\\three"), "3");
  EXPECT_EQ(count(cgMsgRestored), 3);
  EXPECT_EQ(sessIsConnected(tcp_), 1);
}

// Five objects with a limit of two cannot go in one transaction; they split as 2, 2 and 1. The
// setting is made while the server is stopped, so both connections have to be built again
// afterwards.
TEST_F(RestoreE2E, AServerOfTwoObjectsPerTransactionGetsEveryObjectBack) {
  ASSERT_EQ(server_.stop(), 0);
  ASSERT_EQ(server_.set("objspertxn", "2"), 0);
  std::string error;
  ASSERT_EQ(server_.start(&error), 0) << error;
  delete_SessObj(tcp_);
  rmFreeRestoreCtx(tctx_);
  // The restarted server may listen on another port. fs_ is not read again, so the test relies on
  // the file space keeping its id over the restart.
  ob_->tcpPortNum = server_.port();
  tcp_ = signOn();
  tctx_ = rmNewRestoreCtx(tcp_, 0, status, this);
  raw_.close();
  ASSERT_TRUE(raw_.connect(server_.port()));
  ASSERT_TRUE(raw_.send(rawc::bare(29)));
  raw_.recv();
  ASSERT_TRUE(raw_.send(cat({rawc::signOn("NODE1"), rawc::signOnEnhanced()})));
  // These are the same three sign-on replies that SetUp reads. All must be taken off before
  // store() expects its first end of transaction.
  raw_.recv();
  raw_.recv();
  raw_.recv();
  store({{"\\a", "1"}, {"\\b", "2"}, {"\\c", "3"}, {"\\d", "4"}, {"\\e", "5"}});
  rmRestoreSpec* r = treeRequest(tctx_);
  ASSERT_EQ(rmPrepareRestoreSpec(tctx_, r), 0);
  ASSERT_EQ(rpQueryRestoreSpec(tctx_, r), 0) << server_.log();
  ASSERT_EQ(rpProcessRestoreList(tctx_, r), 0) << server_.log();
  for (const char* f : {"a", "b", "c", "d", "e"}) EXPECT_EQ(readHost(std::string("C:\\out\\") + f).size(), 1u) << f;
}

TEST_F(RestoreE2E, ANoQueryRestoreStreamsEveryObject) {
  store({{"\\one", "first file"}, {"\\two", std::string(40000, 'y')}});
  rmRestoreSpec* r = treeRequest(tctx_);
  // With this set, the objects come straight from nqrNoQryRestore, and there is no
  // rpQueryRestoreSpec step to fill a list first.
  r->noQueryChosen = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(tctx_, r), 0);
  ASSERT_EQ(nqrNoQryRestore(tctx_, r), 0) << server_.log();
  EXPECT_EQ(readHost("C:\\out\\one"), "first file");
  EXPECT_EQ(readHost("C:\\out\\two"), std::string(40000, 'y'));
  EXPECT_EQ(count(cgMsgFinished), 1);
  EXPECT_EQ(sessIsConnected(tcp_), 1);
}

TEST_F(RestoreE2E, ABrokenNoQueryRestoreIsListedAndRestartedFromTheList) {
  store({{"\\one", "first"}, {"\\two", "second"}});
  // Armed only after store(), which itself waits for an end of transaction per object. Set
  // earlier, the single drop would hit raw_ instead of the restore.
  ASSERT_EQ(server_.admin({"fault", "drop-after", "--verb", "EndTxnResp", "--times", "1"}), 0);
  rmRestoreSpec* r = treeRequest(tctx_);
  r->noQueryChosen = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(tctx_, r), 0);
  EXPECT_NE(nqrNoQryRestore(tctx_, r), 0) << "the connection dropped and no restart is configured";

  // The session under tctx_ lost its connection, so the list query and the restart run on a new
  // one.
  sess* again = signOn();
  ASSERT_NE(again, nullptr);
  rList* list = rmNewRestartList();
  ASSERT_EQ(rmQueryRestartList(again, "NODE1", "", list), 0) << server_.log();
  ASSERT_EQ(list->rlCount(list), 1);
  rListEntry* e = list->rlGetEntry(list, 0);
  EXPECT_EQ(e->valid, 1);
  // Without the C++ escapes this reads {"\\host\c$"}\D\*, the file space in braces followed by the
  // path and the pattern.
  EXPECT_STREQ(e->srcOperand, "{\"\\\\host\\c$\"}\\D\\*");
  EXPECT_STREQ(e->destOperand, "C:\\out\\");

  // RESTART RESTORE: the request rebuilt from the entry.
  fake_.written.clear();
  // The table is loaded over the new session before the entry is turned into a request. The check
  // on fsID below shows that the rebuilt request ends up with the right file space id.
  ctObject* table = ctSrvCreate("NODE1");
  ASSERT_EQ(table->srv->ctSrvLoad(again, table), 0);
  rmRestoreCtx* rctx = rmNewRestoreCtx(again, 0, status, this);
  auto* back = new rmRestoreSpec;
  requests_.push_back(back);
  // No specs are given, because the source and destination are to come from the restart entry.
  rmInitRestoreSpec(rctx, back, nullptr, nullptr, RM_KIND_RESTORE);
  ASSERT_EQ(rmSpecFromRestartEntry(rctx, back, e, table), 0);
  EXPECT_EQ(back->srcSpec->fsID, fs_);
  back->noQueryChosen = 1;
  // The rebuilt request carries the restore's start date as its
  // point-in-time date: the server goes on with the restore it kept.
  ASSERT_EQ(nqrNoQryRestore(rctx, back), 0) << server_.log();
  EXPECT_EQ(count(cgMsgRestartNotPossible), 0) << server_.log();
  // The files alone would not tell a continued restore from a fresh one, so the server's log has
  // to confirm it.
  EXPECT_NE(server_.log().find("restarted after"), std::string::npos) << server_.log();
  EXPECT_EQ(readHost("C:\\out\\one"), "first");
  EXPECT_EQ(readHost("C:\\out\\two"), "second");
  rmFreeRestoreCtx(rctx);
  ctSrvDestroy(table);
  rmDeleteRestartList(list);

  // Finished, the restore is no longer listed.
  list = rmNewRestartList();
  // 2 is the answer when nothing matches, so the finished restore has left the server's list.
  EXPECT_EQ(rmQueryRestartList(again, "NODE1", "", list), 2);
  rmDeleteRestartList(list);
  delete_SessObj(again);
}

TEST_F(RestoreE2E, ADroppedNoQueryRestoreResumesAfterTheSessionRestart) {
  store({{"\\one", "first"}, {"\\two", "second"}, {"\\three", "third"}});
  // A nonzero duration lets the restore reconnect by itself, so the call below returns 0 where the
  // same drop without it ends in an error.
  ob_->commRestartDuration = 1;
  ob_->commRestartInterval = 0;
  ASSERT_EQ(server_.admin({"fault", "drop-after", "--verb", "EndTxnResp", "--times", "1"}), 0);
  rmRestoreSpec* r = treeRequest(tctx_);
  r->noQueryChosen = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(tctx_, r), 0);
  ASSERT_EQ(nqrNoQryRestore(tctx_, r), 0) << server_.log();
  EXPECT_EQ(readHost("C:\\out\\one"), "first");
  EXPECT_EQ(readHost("C:\\out\\two"), "second");
  EXPECT_EQ(readHost("C:\\out\\three"), "third");
  EXPECT_GE(count(cgMsgReopen), 1) << "the restart's phases were shown";
  // Objects begun before the break are skipped by name; the last one begun
  // is written again.
  int three = 0;
  for (const std::string& w : fake_.written) three += w == "C:\\out\\three";
  EXPECT_EQ(three, 2);
  // The four writes are one, two, and three twice: the only file written again is the last one
  // begun.
  EXPECT_EQ(fake_.written.size(), 4u);
}

// The whole road with the data path of this build: a file's backup
// stream read by the file layer, stored, and written back by the restore.
TEST_F(RestoreE2E, TheDataPathOfThisBuildPutsTheFileBackByteForByte) {
  if (!rpDefaultDataPath()) GTEST_SKIP() << "this build has no data path of its own";
  // Taking out the fake table makes rpGetDataPath fall back to the build's own data path. The fake
  // is put back at the end of the test.
  rpInstallDataPath(nullptr);
  const std::string content = std::string(50000, 'q') + "tail";
  fake_.put("C:\\src\\f", content);
  fileSpec* local = fmNewFileSpec("C:", "\\src", "\\f");
  fioAttrib attr;
  ASSERT_EQ(fioGetAttrib(local, &attr, 0), 0);
  fioHandle* h = nullptr;
  ASSERT_EQ(fioOpen(local, &attr, 1, 0, &h), 0);
  std::string stream;
  uint8_t buf[8192];
  uint32_t got = 0;
  int rc;
  while ((rc = fioRead(h, buf, sizeof buf, &got)) == 0) stream.append((const char*)buf, got);
  // The loop appends only after a return of 0, so the end has to arrive on a call of its own;
  // bytes counted on that last call would not be in the stream.
  EXPECT_EQ(rc, RC_FINISHED);
  fioClose(h);
  fmDeleteFileSpec(local);
  // The record is made from the attributes just read, not from attrRecord(), so that the real data
  // path gets values that belong to this file.
  Bytes rec = srvRecord(attr.size, attr.objType, attr.dep);
  const std::string stored = std::string(1, '\0') + stream;
  Bytes t = cat({rawc::bare(18), rawc::backIns(fs_, 1, "\\D", "\\f", cls_, bcg_, std::string(rec.begin(), rec.end()),
                                               (uint32_t)stored.size())});
  for (size_t at = 0; at < stored.size(); at += 30000) t = cat({t, rawc::data(stored.substr(at, 30000))});
  ASSERT_TRUE(raw_.send(cat({t, rawc::endTxn(1)})));
  ASSERT_EQ(rawc::endTxn(1, 0), raw_.recv()) << server_.log();
  rmRestoreSpec* r = treeRequest(tctx_);
  ASSERT_EQ(rmPrepareRestoreSpec(tctx_, r), 0);
  ASSERT_EQ(rpQueryRestoreSpec(tctx_, r), 0) << server_.log();
  ASSERT_EQ(rpProcessRestoreList(tctx_, r), 0) << server_.log();
  EXPECT_EQ(readHost("C:\\out\\f"), content);
  // The same object through the no-query stream, somewhere else.
  rmRestoreSpec* n = treeRequest(tctx_);
  // A different directory keeps this pass clear of C:\out\f, which the query restore has just
  // written and which would otherwise already exist.
  fmSetHl(n->destSpec, "\\nq");
  n->noQueryChosen = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(tctx_, n), 0);
  ASSERT_EQ(nqrNoQryRestore(tctx_, n), 0) << server_.log();
  EXPECT_EQ(readHost("C:\\nq\\f"), content);
  rpInstallDataPath(FakeData::ops());
}

// A stream cut inside the second object: the first stays as written, the
// second is written again from its start, the third follows.  Needs the
// test server's cut fault.
TEST_F(RestoreE2E, ANoQueryStreamCutInsideAnObjectResumesWithThatObject) {
  // Each object is stored as 101 bytes, so a cut at 150 falls 49 bytes into the second one, after
  // the first is whole and before the third begins.
  store({{"\\one", std::string(100, '1')}, {"\\two", std::string(100, '2')}, {"\\three", std::string(100, '3')}});
  if (server_.admin({"fault", "cut", "--verb", "NoQueryRestore", "--bytes", "150", "--times", "1"}) != 0)
    GTEST_SKIP() << "the test server cannot cut a stream";
  ob_->commRestartDuration = 1;
  ob_->commRestartInterval = 0;
  rmRestoreSpec* r = treeRequest(tctx_);
  r->noQueryChosen = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(tctx_, r), 0);
  ASSERT_EQ(nqrNoQryRestore(tctx_, r), 0) << server_.log();
  EXPECT_EQ(fake_.written, (std::vector<std::string>{"C:\\out\\one", "C:\\out\\two", "C:\\out\\three"}));
  // The broken attempt at the second file shows up here and not in written, where each name stands
  // once.
  EXPECT_EQ(fake_.dropped, (std::vector<std::string>{"C:\\out\\two"}));
  EXPECT_EQ(readHost("C:\\out\\two"), std::string(100, '2'));
  EXPECT_EQ(readHost("C:\\out\\three"), std::string(100, '3'));
}

// Applies the same 150-byte cut to the query restore. The first file must appear only once in
// written, which shows that the repeated request leaves out what was already complete.
TEST_F(RestoreE2E, AnObjectRetrieveCutInsideABatchAsksAgainForWhatIsNotDone) {
  store({{"\\one", std::string(100, '1')}, {"\\two", std::string(100, '2')}, {"\\three", std::string(100, '3')}});
  if (server_.admin({"fault", "cut", "--verb", "ObjRtrv", "--bytes", "150", "--times", "1"}) != 0)
    GTEST_SKIP() << "the test server cannot cut a stream";
  ob_->commRestartDuration = 1;
  ob_->commRestartInterval = 0;
  rmRestoreSpec* r = treeRequest(tctx_);
  ASSERT_EQ(rmPrepareRestoreSpec(tctx_, r), 0);
  ASSERT_EQ(rpQueryRestoreSpec(tctx_, r), 0) << server_.log();
  ASSERT_EQ(rpProcessRestoreList(tctx_, r), 0) << server_.log();
  EXPECT_EQ(fake_.written, (std::vector<std::string>{"C:\\out\\one", "C:\\out\\two", "C:\\out\\three"}));
  EXPECT_EQ(readHost("C:\\out\\two"), std::string(100, '2'));
}

TEST_F(RestoreE2E, ABatchAbortedWithReasonFiveGoesOnWithTheRest) {
  store({{"\\one", "1"}, {"\\two", "2"}, {"\\three", "3"}});
  // The abort is tied to the second object and happens once. The test expects the whole call to
  // return 0 and the first and third files to be present; it asserts nothing about the second.
  if (server_.admin({"fault", "set", "--verb", "ObjRtrv", "--result", "5", "--object", "2", "--times", "1"}) != 0)
    GTEST_SKIP() << "the test server cannot abort a batch";
  rmRestoreSpec* r = treeRequest(tctx_);
  ASSERT_EQ(rmPrepareRestoreSpec(tctx_, r), 0);
  ASSERT_EQ(rpQueryRestoreSpec(tctx_, r), 0) << server_.log();
  ASSERT_EQ(rpProcessRestoreList(tctx_, r), 0) << server_.log();
  EXPECT_EQ(readHost("C:\\out\\one"), "1");
  EXPECT_EQ(readHost("C:\\out\\three"), "3");
}

TEST_F(RestoreE2E, DeleteArchiveRemovesTheArchivedCopies) {
  ASSERT_NE(acg_, 0u);
  archive({"\\k1", "\\k2", "\\k3"});
  rmRestoreCtx* del = rmNewRestoreCtx(tcp_, 1, status, this);
  ASSERT_EQ(archivedNow(del), 3u);
  // requests_.back() is the request that archivedNow() has just made, and del still holds the
  // three entries it found.
  ASSERT_EQ(rpDeleteArchiveEntries(del, requests_.back()), 0) << server_.log();
  EXPECT_EQ(count(cgMsgDeleteArchive), 3);
  EXPECT_EQ(archivedNow(del), 0u);
  rmFreeRestoreCtx(del);
}

TEST_F(RestoreE2E, ARefusedArchiveDeleteGroupIsDeletedObjectByObject) {
  ASSERT_NE(acg_, 0u);
  archive({"\\k1", "\\k2"});
  // Only one ArchDel is refused, so the deletes that follow the failed group can go through. The
  // second count then has to be 0.
  if (server_.admin({"fault", "set", "--verb", "ArchDel", "--result", "2", "--times", "1"}) != 0)
    GTEST_SKIP() << "the test server cannot refuse an ArchDel group";
  rmRestoreCtx* del = rmNewRestoreCtx(tcp_, 1, status, this);
  ASSERT_EQ(archivedNow(del), 2u);
  ASSERT_EQ(rpDeleteArchiveEntries(del, requests_.back()), 0) << server_.log();
  EXPECT_EQ(archivedNow(del), 0u);
  rmFreeRestoreCtx(del);
}

TEST_F(RestoreE2E, ABrokenRestoreIsCancelledByItsIdAndDate) {
  store({{"\\one", "first"}});
  ASSERT_EQ(server_.admin({"fault", "drop-after", "--verb", "EndTxnResp", "--times", "1"}), 0);
  rmRestoreSpec* r = treeRequest(tctx_);
  r->noQueryChosen = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(tctx_, r), 0);
  EXPECT_NE(nqrNoQryRestore(tctx_, r), 0);
  sess* again = signOn();
  rList* list = rmNewRestartList();
  ASSERT_EQ(rmQueryRestartList(again, "NODE1", "", list), 0) << server_.log();
  ASSERT_EQ(list->rlCount(list), 1);
  rListEntry* e = list->rlGetEntry(list, 0);
  restartEntry c{};
  // The id and the date are copied out while the entry still exists, since the list is deleted
  // after the cancel. The server identifies the restore by these two values.
  c.restoreId = e->word41;
  c.cancelDate = e->startDate;
  EXPECT_EQ(cuCancelRestore(again, &c), 0) << server_.log();
  rmDeleteRestartList(list);
  list = rmNewRestartList();
  EXPECT_EQ(rmQueryRestartList(again, "NODE1", "", list), 2);
  rmDeleteRestartList(list);
  delete_SessObj(again);
}

// The insert forms the server may stream: a backup set's ObjectInsNorm with
// its file space and a migrated object's MigrInsNorm with one path, over a
// session that begins after the setting.
TEST_F(RestoreE2E, BackupSetAndMigratedInsertsBringTheObjectsBack) {
  store({{"\\one", "first file"}, {"\\two", std::string(40000, 'y')}, {"\\three", "3"}});
  ASSERT_EQ(server_.set("inserts", "object"), 0);
  ASSERT_EQ(server_.admin({"fault", "mount", "--verb", "ObjNoQryRestore", "--object", "2", "--times", "1"}), 0);
  // tcp_ signed on before the setting was changed, so it cannot be used here.
  sess* set = signOn();
  ASSERT_NE(set, nullptr);
  rmRestoreCtx* ctx = rmNewRestoreCtx(set, 0, status, this);
  // Answers the restore's request for the next volume by filling in the status record. Other
  // message types pass through this callback too and must be left untouched.
  onStatus_ = [](int type, restStatusRecord* st) {
    if (type != cgMsgBackupSetGetVolume) return;
    st->deviceClass = 2;  // shown as TAPE
    strcpy(st->volumeName, "VOL2");
  };
  rmRestoreSpec* r = treeRequest(ctx);
  strcpy(r->objectSetName, "WEEKLYSET");
  r->restoreType = 7;
  ASSERT_EQ(rmPrepareRestoreSpec(ctx, r), 0);
  ASSERT_EQ(nqrSendObjectSetRequest(ctx, r, 1), 0) << server_.log();
  ASSERT_EQ(nqrReceiveObjectSet(ctx, r), 0) << server_.log();
  onStatus_ = nullptr;
  EXPECT_EQ(readHost("C:\\out\\one"), "first file");
  EXPECT_EQ(readHost("C:\\out\\two"), std::string(40000, 'y'));
  EXPECT_EQ(readHost("C:\\out\\three"), "3");
  EXPECT_EQ(count(cgMsgBackupSetGetVolume), 1);
  // The expected line shows that the device class of 2 set by the callback reaches the server as
  // class 3, while the volume name arrives unchanged.
  EXPECT_NE(server_.log().find("backup-set volume 3 answered: class 3, volume 'VOL2'"), std::string::npos)
      << server_.log();
  rmFreeRestoreCtx(ctx);
  delete_SessObj(set);

  ASSERT_EQ(server_.set("inserts", "migr"), 0);
  sess* migr = signOn();
  ASSERT_NE(migr, nullptr);
  ctx = rmNewRestoreCtx(migr, 0, status, this);
  // Clearing the record makes the count of 3 at the end cover this second restore alone, and the
  // new destination keeps its files apart from the first set.
  fake_.written.clear();
  r = treeRequest(ctx);
  fmSetHl(r->destSpec, "\\mig");
  r->noQueryChosen = 1;
  ASSERT_EQ(rmPrepareRestoreSpec(ctx, r), 0);
  ASSERT_EQ(nqrNoQryRestore(ctx, r), 0) << server_.log();
  EXPECT_EQ(readHost("C:\\mig\\one"), "first file");
  EXPECT_EQ(readHost("C:\\mig\\two"), std::string(40000, 'y'));
  EXPECT_EQ(fake_.written.size(), 3u);
  rmFreeRestoreCtx(ctx);
  delete_SessObj(migr);
}

}  // namespace
