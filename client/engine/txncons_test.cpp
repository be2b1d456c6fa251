// The transaction consumer over the scripted session: votes and the
// abort-reason table, the result table, retries and serializations, the
// storage and media-wait steps, deferred votes, a lost connection, and the
// release of entries with the end of a spec.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include "fifoq.h"
#include "linklist.h"
#include "txntest.h"
#include "verbs_backup.h"

namespace {

using txntest::TxnTest;
using txntest::Vote;

// The operations installed in SetUp are captureless lambdas turned into plain function pointers.
// They cannot reach the fixture, so what they record lands at file level, and SetUp clears it for
// each test.
int gRestarts = 0;
std::vector<std::pair<uint32_t, uint16_t>> gFsUpdates;

// Plays producer and consumer by hand on one thread: the add calls fill the open transaction of
// p_, take() queues it and takes it straight back, sendOne() puts it through the consumer, and
// txnRelease gives it up. An entry lives in the pool of its own transaction, so a test looks at
// the entry's objects before the release, not after it.
class TxnCons : public TxnTest {
 protected:
  void SetUp() override {
    TxnTest::SetUp();
    gRestarts = 0;
    gFsUpdates.clear();
    txnConsOps ops{};
    ops.restartSession = [](sess* s, int (*)(sess*, int, void*, const char*), void*) {
      // A test that loops on restarts ends here.
      if (++gRestarts > 5) return 500;
      // Open again as a restart does, on the same script.
      commObj* co = s->sessGetCommObj(s);
      if (co->commFunc.commOpen(co) != 0) return 500;
      s->sessForceOpened(s);
      return 0;
    };
    ops.checkSession = [](sess*, int) { return 0; };
    ops.fsUpdate = [](sess*, uint32_t fsID, const char*, uint16_t kind) {
      gFsUpdates.push_back({fsID, kind});
      return 0;
    };
    txnInstallConsOps(&ops);
    opt()->msgMode = 4;
    q_ = fifoQcreate();
    ASSERT_NE(q_, nullptr);
    newProducer();
  }
  // Consumer and producer go before the queue they were given. The producer copied each file spec
  // into a transaction's pool, so the originals still belong to specs_ and are deleted here.
  void TearDown() override {
    if (c_) txnConDestroy(c_);
    if (p_) txnDestroy(p_);
    fifoQdestroy(q_);
    for (fileSpec* f : specs_) fmDeleteFileSpec(f);
    TxnTest::TearDown();
  }
  // Also lets a table test start over: the old producer goes with its open transaction, and the
  // new one gets a function spec of its own, so what an earlier row did to its spec does not carry
  // over.
  void newProducer() {
    if (p_) txnDestroy(p_);
    p_ = txnCreate(s_, record, 0, this);
    ASSERT_NE(p_, nullptr);
    txnSetQueue(p_, q_);
    // With parents on, an add would first ask the server about the directories above the object
    // and could add them as objects, which would upset the counts of verbs and objects that the
    // tests expect.
    txnSetEnsureParents(p_, 0);
    // 1 GiB and 1000 objects lie far above what a test adds, so a transaction is cut by take() and
    // not by its size. The 4 is the message mode and replaces the one txnCreate read from the
    // options; a later change of opt()->msgMode does not reach this producer.
    txnSetLimits(p_, 1u << 30, 1000, 4);
    fileSpec* fs = spec("C:", "", "");
    // The id that the file-space update has to carry when the spec ends.
    fs->fsID = 5;
    specs_.push_back(fs);
    ASSERT_EQ(txnStartFuncSpec(p_, fs, 1, 0, 0, 0, 1), 0);
  }
  // Made on first use, so a test can still set capabilities, options and test flags before the
  // consumer exists. A table test that changes them destroys c_ and nulls it, and the next call
  // makes a new one.
  txnConsumer* consumer() {
    if (!c_) c_ = txnConCreate(s_, record, this, 0, nullptr);
    return c_;
  }
  // An expiration of a named object (no data).
  void addExpire(const std::string& name) {
    dirAttrRecord rec{};
    rec.attrib.objType = 0x0249;
    bind(&rec);
    fileSpec* f = spec("C:", "\\w", ("\\" + name).c_str());
    f->fsID = 5;
    specs_.push_back(f);
    ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_EXPIRE, f, &rec), 0);
  }
  void addFile(const std::string& name, const std::string& data) {
    dirAttrRecord rec;
    fileSpec* f = file(name, data, &rec);
    specs_.push_back(f);
    ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, f, &rec), 0);
  }
  // Gives an entry even when nothing was added: the flush queues an empty transaction with count
  // 0. With last set, txnEndSpec also takes the function spec from the producer, so newProducer
  // has to come before further adds. EXPECT is used since a gtest ASSERT cannot leave a function
  // that returns a value.
  txnEntry* take(bool last = false) {
    if (last)
      EXPECT_EQ(txnEndSpec(p_, 1), 0);
    else
      EXPECT_EQ(txnFlush(p_), 0);
    void* e = nullptr;
    EXPECT_EQ(fifoQFlushing(q_, &e), 0);
    return static_cast<txnEntry*>(e);
  }
  // Calls PrivFlush2Retry directly and not through txnConSend, so the outcome comes back as the
  // return value and a test need not read e->result.
  int sendOne(txnEntry* e) {
    consumer()->current = e;
    int rc = PrivFlush2Retry(c_);
    s_->sessFlushVerb(s_);
    return rc;
  }
  size_t count(int code) { return seen(code).size(); }
  // Part of a name is enough for a match, so the names used in one test must not contain each
  // other: "a" would also count the reports for "alpha".
  size_t countFor(int code, const std::string& name) {
    size_t n = 0;
    for (const auto& s : seen(code))
      if (s.name.find(name) != std::string::npos) ++n;
    return n;
  }
  // Searches the raw bytes of the verb, where case counts: an object added as alpha is found as
  // ALPHA.
  size_t verbsFor(uint32_t code, const std::string& name) {
    size_t n = 0;
    for (const auto& v : server_.of(code))
      if (v.bytes.find(name) != std::string::npos) ++n;
    return n;
  }

  FifoQueue* q_ = nullptr;
  txnProducer* p_ = nullptr;
  txnConsumer* c_ = nullptr;
  std::vector<fileSpec*> specs_;
};

TEST_F(TxnCons, TheResultTable) {
  struct Case {
    int result, action;
  };
  const Case cases[] = {{-50, TXN_ACT_FATAL}, {101, TXN_ACT_FATAL}, {102, TXN_ACT_FATAL}, {113, TXN_ACT_FATAL},
                        {114, TXN_ACT_FATAL}, {115, TXN_ACT_FATAL}, {131, TXN_ACT_FATAL}, {136, TXN_ACT_FATAL},
                        {154, TXN_ACT_FATAL}, {156, TXN_ACT_FATAL}, {500, TXN_ACT_FATAL}, {104, TXN_ACT_FAIL},
                        {106, TXN_ACT_FAIL},  {118, TXN_ACT_FAIL},  {159, TXN_ACT_FAIL},  {192, TXN_ACT_FAIL},
                        {280, TXN_ACT_FAIL},  {800, TXN_ACT_FAIL},  {802, TXN_ACT_FAIL},  {803, TXN_ACT_FAIL},
                        {155, TXN_ACT_LATER}, {157, TXN_ACT_SEND_AGAIN}, {153, TXN_ACT_LATER}, {642, TXN_ACT_LATER}};
  for (const Case& c : cases) {
    // The result is mapped to an action and also handed back through rc: 155 gives TXN_ACT_LATER
    // and leaves 155 in rc. Starting at 0, which is not among the results, shows that the function
    // really sets it.
    int rc = 0;
    EXPECT_EQ(txnResultAction(c.result, &rc), c.action) << c.result;
    EXPECT_EQ(rc, c.result);
  }
}

TEST_F(TxnCons, ACommittedTransaction) {
  addExpire("a");
  addExpire("b");
  addExpire("c");
  txnEntry* e = take();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->count, 3);
  EXPECT_EQ(sendOne(e), ENG_GO_ON);
  // One begin and one end enclose the three deletes, because the objects share a transaction; the
  // status reports still come once per object.
  EXPECT_EQ(server_.codes(), (std::vector<uint32_t>{VB_BeginTxn, VB_BackDel, VB_BackDel, VB_BackDel, VB_EndTxn}));
  EXPECT_EQ(count(ENG_STATUS_COMMITTED), 3u);
  EXPECT_EQ(count(ENG_STATUS_START), 3u);
  EXPECT_EQ(count(ENG_STATUS_SENT), 3u);
  auto t = seen(ENG_STATUS_TIMER);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back().kind, 17u);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(txnEntryObject(e, i)->state, (uint32_t)TXN_ST_DONE);
  txnRelease(c_, e, ENG_GO_ON);
}

TEST_F(TxnCons, AnEmptyEntryNeverTalksToTheServer) {
  txnEntry* e = take();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(sendOne(e), ENG_GO_ON);
  EXPECT_TRUE(server_.codes().empty());
  txnRelease(c_, e, ENG_GO_ON);
}

// The server's reason for an abort of a pass with two objects: what the
// consumer answers, how many exchanges it takes and what commits.
TEST_F(TxnCons, TheAbortReasonTable) {
  // ends counts the ENDTXN exchanges, committed and failed count the status reports of that kind,
  // and a logText that is not null must appear in the log.
  struct Case {
    int reason;
    int result;
    size_t ends, committed, failed;
    const char* logText;
  };
  // The server aborts the first pass alone. Reason 0: both objects go again together, 2 exchanges.
  // Reason 2: each goes again by itself, 1 + 2 = 3 exchanges. Reason 41: the pass is not repeated,
  // 1 exchange, and the reason itself is the result.
  const Case cases[] = {
      {0, 140, 2, 2, 0, nullptr},    {15, 140, 2, 2, 0, nullptr},  {2, 140, 3, 2, 0, nullptr},
      {8, 140, 3, 2, 0, nullptr},    {10, 140, 3, 2, 0, nullptr},  {4, 140, 3, 2, 0, nullptr},
      {13, 140, 2, 2, 0, nullptr},   {44, 140, 3, 2, 0, "Invalid subfile recognition token"},
      {41, 41, 1, 0, 0, nullptr},    {1, 1, 1, 0, 0, nullptr},     {5, 5, 1, 0, 0, nullptr},
      {38, 38, 1, 0, 0, nullptr},    {24, 24, 1, 0, 0, "reason 24"}, {25, 25, 1, 0, 0, "reason 25"},
      {77, 77, 1, 0, 0, "with reason 77"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // The server's record, the log and seen_ gather over the whole test; without clearing them,
    // this row's counts would include those of the rows before.
    server_.clear();
    logLines().clear();
    {
      std::lock_guard<std::mutex> g(seenMutex_);
      seen_.clear();
    }
    addExpire("x" + std::to_string(c.reason));
    addExpire("y" + std::to_string(c.reason));
    txnEntry* e = take();
    ASSERT_NE(e, nullptr);
    // The script holds one vote: 2 for an abort, then its reason. Exchanges after the end of the
    // script commit, which is what lets the repeated passes succeed.
    server_.votes = {Vote{2, (uint8_t)c.reason}};
    EXPECT_EQ(sendOne(e), c.result);
    EXPECT_EQ(server_.ends, (int)c.ends);
    EXPECT_EQ(count(ENG_STATUS_COMMITTED), c.committed);
    EXPECT_EQ(count(ENG_STATUS_FAILED), c.failed);
    if (c.logText) {
      EXPECT_TRUE(logged(c.logText)) << c.logText;
    }
    if (c.reason == 13) {
      EXPECT_EQ(txnEntryObject(e, 0)->extraEstimate, 1u);
    }
    if (c.reason == 41) {
      // The run ended, yet the object is neither done nor failed: it keeps the state in which a
      // pass would send it.
      EXPECT_EQ(txnEntryObject(e, 0)->state, (uint32_t)TXN_ST_SEND);
    }
    txnRelease(c_, e, c.result);
    newProducer();
  }
}

TEST_F(TxnCons, AReasonThatConcernsOneObjectAloneFailsIt) {
  addExpire("only");
  txnEntry* e = take();
  // In the table, reason 2 splits two objects into transactions of their own. A single object
  // cannot be split further, so it is failed with rc 2 after one exchange and the backup goes on.
  server_.votes = {Vote{2, 2}};
  EXPECT_EQ(sendOne(e), ENG_GO_ON);
  auto f = seen(ENG_STATUS_FAILED);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].rc, 2);
  EXPECT_EQ(server_.ends, 1);
  txnRelease(c_, e, ENG_GO_ON);
}

TEST_F(TxnCons, AnUnknownVoteIsRefused) {
  addExpire("v");
  txnEntry* e = take();
  // 9 is the vote and 0 its reason. The log text checked below names 9, so it is the vote that
  // appears there.
  server_.votes = {Vote{9, 0}};
  EXPECT_EQ(sendOne(e), RC_TXN_UNKNOWN_REASON);
  EXPECT_TRUE(logged("reason 9"));
  txnRelease(c_, e, RC_TXN_UNKNOWN_REASON);
}

// The ENDTXN test flag turns the server's commit into an abort: with a
// value, by that reason; without one, by the console's answer.
TEST_F(TxnCons, TheEndTxnTestHook) {
  // The first half gives the reason as the flag's value, 5, which is also the result. The second
  // half sets the value to 0; the two lines then read are the answer y and the reason 1.
  testFlags[TF_ENDTXN].on = 1;
  testFlags[TF_ENDTXN].value = 5;
  addExpire("hook");
  txnEntry* e = take();
  EXPECT_EQ(sendOne(e), 5);
  EXPECT_EQ(count(ENG_STATUS_COMMITTED), 0u);
  txnRelease(c_, e, 5);
  // Static because readLine cannot capture. The lines are assigned in a separate statement, so a
  // repeated run in the same process starts with both of them again.
  static std::vector<std::string> lines;
  lines = {"y\n", "1\n"};
  txnConsOps ops{};
  ops.readLine = [](char* b, int n) {
    if (lines.empty()) return -1;
    std::snprintf(b, (size_t)n, "%s", lines.front().c_str());
    lines.erase(lines.begin());
    return 0;
  };
  txnInstallConsOps(&ops);
  testFlags[TF_ENDTXN].value = 0;
  newProducer();
  addExpire("asked");
  e = take();
  EXPECT_EQ(sendOne(e), 1) << "reason 1 read from the console";
  EXPECT_TRUE(lines.empty());
  txnRelease(c_, e, 1);
}

TEST_F(TxnCons, AnotherVerbInPlaceOfTheVoteIsRefused) {
  addExpire("w");
  txnEntry* e = take();
  Vote wrong;
  wrong.wrongVerb = true;
  server_.votes = {wrong};
  EXPECT_EQ(sendOne(e), RC_TXN_UNKNOWN_REASON);
  txnRelease(c_, e, RC_TXN_UNKNOWN_REASON);
}

// A grouped system object: its files in one logical group, closed by the
// leader's insert.
TEST_F(TxnCons, AGroupedSystemObject) {
  caps({SRVCAP_VERSION3, SRVCAP_GROUPING});
  // Static for the same reason as above: the hook that walks the files cannot capture locals.
  static std::vector<fileSpec*> gFiles;
  static dirAttrRecord gRec;
  gFiles.clear();
  put("C:\\w\\part1", "one");
  put("C:\\w\\part2", "two");
  for (const char* n : {"\\part1", "\\part2"}) {
    fileSpec* f = spec("C:", "\\w", n);
    f->fsID = 5;
    specs_.push_back(f);
    gFiles.push_back(f);
  }
  fioGetAttrib(gFiles.back(), &gRec.attrib, 0);
  txnConsOps ops{};
  ops.restartSession = [](sess*, int (*)(sess*, int, void*, const char*), void*) { return 500; };
  // Hands the two files to visit for kind 3, the value passed to txnNewSysObj below. A non-zero
  // answer from visit ends the walk and is passed on.
  ops.sysObjFiles = [](txnEntry*, uint32_t kind, txnSysObjVisitFn visit, void* ctx) {
    if (kind != 3) return 0;
    for (fileSpec* f : gFiles) {
      dirAttrRecord r = gRec;
      fioGetAttrib(f, &r.attrib, 0);
      int rc = visit(ctx, f, &r);
      if (rc) return rc;
    }
    return 0;
  };
  txnInstallConsOps(&ops);
  dirAttrRecord leader{};
  leader.attrib.objType = 0x0249;
  bind(&leader);
  fileSpec* lf = spec("SYSTEM OBJECT", "\\HOST", "\\LEADER");
  lf->fsID = 5;
  specs_.push_back(lf);
  // Has to come before the add: it opens the transaction and notes the leader, group count 1 and
  // kinds 3, which txnQueue later copies into the entry. While the group count is set, overLimits
  // skips the byte and object limits.
  ASSERT_EQ(txnNewSysObj(p_, nullptr, lf, &leader, 1, 3), 0);
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_SYSOBJ23, lf, &leader), 0);
  txnEntry* e = take();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(sendOne(e), ENG_GO_ON);
  // Between the two group verbs lie the two files, each an insert and its data; the leader's
  // insert follows without data. That makes three inserts but one committed report, since the
  // leader is the entry's single object.
  const std::vector<uint32_t> want = {VB_BeginTxnEnhanced, VB_GroupHandler, VB_BackInsEnhanced, VB_Data,
                                      VB_BackInsEnhanced,  VB_Data,         VB_GroupHandler,    VB_BackInsEnhanced,
                                      VB_EndTxn};
  EXPECT_EQ(server_.codes(), want);
  auto ins = server_.of(VB_BackInsEnhanced);
  ASSERT_EQ(ins.size(), 3u);
  vbBackIns in{};
  ASSERT_EQ(vbReadBackInsEnhanced(ins[2].bytes.data(), ins[2].bytes.size(), &in), 0);
  EXPECT_EQ(in.objType, 11) << "the leader";
  EXPECT_EQ(count(ENG_STATUS_COMMITTED), 1u);
  txnRelease(c_, e, ENG_GO_ON);
}

TEST_F(TxnCons, AFailingObjectAbortsThePassAndTheOthersGoAgain) {
  addFile("kept", "data that stays");
  addFile("gone", "data that goes");
  // Removed after the add and before the send that reads the data, so the failure comes while the
  // transaction is already open on the server.
  unlink(lin("C:\\w\\gone").c_str());
  txnEntry* e = take();
  EXPECT_EQ(sendOne(e), ENG_GO_ON);
  ASSERT_EQ(server_.received.size(), 2u);
  // First exchange: the client itself votes 2 with reason 3, and kept is aborted together with
  // gone. Second exchange: kept goes alone with vote 1.
  EXPECT_EQ(server_.received[0].vote, 2);
  EXPECT_EQ(server_.received[0].reason, 3);
  EXPECT_EQ(server_.received[1].vote, 1);
  auto f = seen(ENG_STATUS_FAILED);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].rc, 104);
  EXPECT_EQ(countFor(ENG_STATUS_COMMITTED, "kept"), 1u);
  EXPECT_EQ(countFor(ENG_STATUS_COMMITTED, "gone"), 0u);
  txnRelease(c_, e, ENG_GO_ON);
}

TEST_F(TxnCons, ALoneVanishedObjectIsReportedOnce) {
  addFile("gone", "x");
  unlink(lin("C:\\w\\gone").c_str());
  txnEntry* e = take();
  EXPECT_EQ(sendOne(e), ENG_GO_ON);
  EXPECT_EQ(count(ENG_STATUS_FAILED), 1u);
  EXPECT_EQ(count(ENG_STATUS_COMMITTED), 0u);
  // No other object is left, so there is no second pass: one exchange, against two in the test
  // before.
  EXPECT_EQ(server_.ends, 1);
  txnRelease(c_, e, ENG_GO_ON);
}

// A file held open by another program when its data is to be read: sent
// again in later passes, failed after its fifth try with the file layer's
// answer, while the other object of the entry is committed once.
TEST_F(TxnCons, AFileInUseIsTriedFiveTimesThenFailed) {
  addFile("busy", "held elsewhere");
  addFile("free", "sent");
  txnEntry* e = take();
  // Share mode 0 refuses other opens for as long as the handle lives. It is held across all the
  // passes and closed before the next check that could leave the test early.
  HANDLE held = CreateFileA("C:\\w\\busy", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const int rc = sendOne(e);
  CloseHandle(held);
  EXPECT_EQ(rc, ENG_GO_ON);
  txnObject* busy = txnEntryObject(e, 0);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->retries, 5u);
  EXPECT_EQ(busy->status, (uint32_t)RC_FIO_IN_USE);
  auto failed = seen(ENG_STATUS_FAILED);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rc, RC_FIO_IN_USE);
  EXPECT_NE(failed[0].name.find("busy"), std::string::npos);
  EXPECT_EQ(countFor(ENG_STATUS_COMMITTED, "free"), 1u);
  EXPECT_EQ(countFor(ENG_STATUS_COMMITTED, "busy"), 0u);
  txnRelease(c_, e, ENG_GO_ON);
}

TEST_F(TxnCons, AnObjectResentFiveTimesFailsForGood) {
  addExpire("again");
  txnEntry* e = take();
  // Ten aborts are scripted and five are used. With a script as short as the limit, a sixth
  // exchange would commit and the test could not tell a limit from a lucky end.
  for (int i = 0; i < 10; ++i) server_.votes.push_back(Vote{2, 0});
  EXPECT_EQ(sendOne(e), ENG_GO_ON);
  EXPECT_EQ(server_.ends, 5);
  EXPECT_EQ(count(ENG_STATUS_FAILED), 1u);
  EXPECT_EQ(txnEntryObject(e, 0)->retries, 5u);
  txnRelease(c_, e, ENG_GO_ON);
}

// A file that changes on every send, by its copy group's serialization.
TEST_F(TxnCons, ChangedFilesBySerialization) {
  struct Case {
    uint8_t ser;
    size_t sends;
    bool committed;
  };
  // changingRetries 2: shared static fails once it changed 3 times; shared
  // dynamic keeps the third copy; dynamic the first; static fails at once.
  const Case cases[] = {{1, 1, false}, {2, 3, false}, {3, 3, true}, {4, 1, true}};
  // Two retries after the first send make three sends, as the rows for serialization 2 and 3
  // expect.
  opt()->maxRetries = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE((int)c.ser);
    server_.clear();
    {
      std::lock_guard<std::mutex> g(seenMutex_);
      seen_.clear();
    }
    if (c_) txnConDestroy(c_);
    c_ = nullptr;
    // Set before addFile, because fillObject reads the serialization when the object is added and
    // keeps it in the object.
    backupCG_.serialization = c.ser;
    const std::string name = "CHG" + std::to_string(c.ser);
    addFile(name, std::string(50000, 'a'));
    int n = 0;
    answer_ = [&](int code, void* data) {
      // Rewrites the file at each timer report of kind 16, one byte longer every time: 50001,
      // 50002 and so on. The new size shows the change even where two time stamps are equal.
      if (code == ENG_STATUS_TIMER && static_cast<engTimerRecord*>(data)->kind == 16)
        put("C:\\w\\" + name, std::string(50000 + (++n), 'b'));
      return ENG_GO_ON;
    };
    txnEntry* e = take();
    EXPECT_EQ(sendOne(e), ENG_GO_ON);
    // The lambda holds references to locals of this round, so it has to go before they do.
    answer_ = nullptr;
    EXPECT_EQ(verbsFor(VB_BackIns, name.c_str()) + verbsFor(VB_BackInsEnhanced, name.c_str()), c.sends);
    EXPECT_EQ(count(ENG_STATUS_COMMITTED), c.committed ? 1u : 0u);
    EXPECT_EQ(count(ENG_STATUS_FAILED), c.committed ? 0u : 1u);
    txnRelease(c_, e, ENG_GO_ON);
    newProducer();
  }
}

TEST_F(TxnCons, TheStorageStep) {
  struct Case {
    int msgMode;
    int reason;
    uint64_t size;
    int storageRetries;
    int result;
    size_t failed;
  };
  // Message mode 0 or reason 12 fails the object and goes on. In mode 4 with reason 11, an object
  // of 10 bytes ends the run with 11, while one of 400000 is failed and the run goes on; once
  // storageRetries is 3, the large one ends the run too.
  const Case cases[] = {{0, 11, 10, 0, 140, 1},     {4, 12, 10, 0, 140, 1},  {4, 11, 10, 0, 11, 0},
                        {4, 11, 400000, 0, 140, 1}, {4, 11, 400000, 3, 11, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.msgMode) + " " + std::to_string(c.reason) + " " + std::to_string(c.size));
    {
      std::lock_guard<std::mutex> g(seenMutex_);
      seen_.clear();
    }
    if (c_) txnConDestroy(c_);
    c_ = nullptr;
    opt()->msgMode = c.msgMode;
    dirAttrRecord rec{};
    rec.attrib.objType = 0x0249;
    // Just the recorded size matters: an expiration has no data to read.
    rec.attrib.size = c.size;
    bind(&rec);
    fileSpec* f = spec("C:", "\\w", "\\big");
    f->fsID = 5;
    specs_.push_back(f);
    ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_EXPIRE, f, &rec), 0);
    txnEntry* e = take();
    consumer()->storageRetries = c.storageRetries;
    server_.votes = {Vote{2, (uint8_t)c.reason}};
    EXPECT_EQ(sendOne(e), c.result);
    EXPECT_EQ(count(ENG_STATUS_FAILED), c.failed);
    if (c.failed && c.reason == 11 && c.msgMode != 0) {
      EXPECT_EQ(c_->storageReason, 11);
    }
    txnRelease(c_, e, c.result);
    newProducer();
  }
}

TEST_F(TxnCons, TheMediaWaitStep) {
  struct Case {
    int first, second;  // the answers to the two code-70 reports
    int result;
    int failedRc;  // 0: committed after the wait
  };
  // 908 then 140 sends the object again and it commits; 908 then 144 fails it with 144. A first
  // answer of 912 fails it with 159, one of 910 with 910 itself, and 101 ends the run with 101.
  // The -1 in that row switches off both checks below.
  const Case cases[] = {{908, 140, 140, 0}, {909, 140, 140, 0}, {101, 0, 101, -1}, {912, 0, 140, 159},
                        {910, 0, 140, 910}, {908, 144, 140, 144}, {140, 0, 140, 0}};
  opt()->tapePrompt = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
    {
      std::lock_guard<std::mutex> g(seenMutex_);
      seen_.clear();
    }
    if (c_) txnConDestroy(c_);
    c_ = nullptr;
    addExpire("tape");
    txnEntry* e = take();
    int calls = 0;
    answer_ = [&](int code, void*) {
      if (code != ENG_STATUS_WAIT) return ENG_GO_ON;
      return ++calls == 1 ? c.first : c.second;
    };
    server_.votes = {Vote{2, 9}};
    EXPECT_EQ(sendOne(e), c.result);
    answer_ = nullptr;
    if (c.failedRc > 0) {
      auto f = seen(ENG_STATUS_FAILED);
      ASSERT_EQ(f.size(), 1u);
      EXPECT_EQ(f[0].rc, c.failedRc);
    } else if (c.failedRc == 0) {
      EXPECT_EQ(count(ENG_STATUS_COMMITTED), 1u);
      // fillObject had set mountWait to 1, since the producer's message mode is not 0; the 2 comes
      // from the resend.
      EXPECT_EQ(txnEntryObject(e, 0)->mountWait, 2) << "sent again without a mount wait";
    }
    txnRelease(c_, e, c.result);
    newProducer();
  }
}

TEST_F(TxnCons, DeferredVotesCommitWithTheNextTransaction) {
  testFlags[TF_DEFERTXN].on = 1;
  testFlags[TF_DEFERTXN].value = 1;
  caps({SRVCAP_VERSION3, SRVCAP_VERSION35});
  ASSERT_EQ(consumer()->deferVotes, 1);
  addExpire("first");
  txnEntry* a = take();
  addExpire("second");
  txnEntry* b = take();
  // The third value of each vote speaks for the entry held from the exchange before: 0 while
  // nothing is held, then 1 to commit first, then 1 to commit second. Vote 4 holds the entry of
  // its own exchange.
  server_.votes = {Vote{4, 0, 0, 0}, Vote{4, 0, 1, 0}, Vote{1, 0, 1, 0}};
  txnConSend(c_, a, nullptr);
  EXPECT_EQ(a->result, (uint32_t)ENG_GO_ON);
  EXPECT_EQ(a->vote, TXN_VOTE_DEFERRED) << "held";
  EXPECT_EQ(count(ENG_STATUS_COMMITTED), 0u);
  txnConSend(c_, b, a);
  EXPECT_EQ(a->result, (uint32_t)ENG_GO_ON);
  EXPECT_EQ(countFor(ENG_STATUS_COMMITTED, "first"), 1u);
  EXPECT_EQ(b->vote, TXN_VOTE_DEFERRED);
  // There is no new entry, just the held one: an exchange without objects fetches the vote for
  // second. Two entries therefore take three begins and three ends, and the client votes 5 here
  // instead of 3.
  txnConSend(c_, nullptr, b);
  EXPECT_EQ(b->result, (uint32_t)ENG_GO_ON);
  EXPECT_EQ(countFor(ENG_STATUS_COMMITTED, "second"), 1u);
  ASSERT_EQ(server_.received.size(), 3u);
  EXPECT_EQ(server_.received[0].vote, 3);
  EXPECT_EQ(server_.received[1].vote, 3);
  EXPECT_EQ(server_.received[2].vote, 5);
  auto ends = server_.of(VB_EndTxnEnhanced);
  EXPECT_EQ(ends.size(), 3u);
  EXPECT_EQ(server_.of(VB_BeginTxnEnhanced).size(), 3u);
  txnRelease(c_, a, ENG_GO_ON);
  txnRelease(c_, b, ENG_GO_ON);
}

TEST_F(TxnCons, AHeldEntryWithoutAVoteFails195) {
  testFlags[TF_DEFERTXN].on = 1;
  testFlags[TF_DEFERTXN].value = 1;
  caps({SRVCAP_VERSION3, SRVCAP_VERSION35});
  consumer();
  addExpire("first");
  txnEntry* a = take();
  addExpire("second");
  txnEntry* b = take();
  // The second vote has 0 in its third value, so it says nothing about first, which is still held;
  // that entry then fails instead of waiting on.
  server_.votes = {Vote{4, 0, 0, 0}, Vote{4, 0, 0, 0}};
  txnConSend(c_, a, nullptr);
  txnConSend(c_, b, a);
  EXPECT_EQ(a->result, (uint32_t)RC_TXN_NO_DEFERRED);
  EXPECT_FALSE(seen(ENG_STATUS_71).empty());
  txnRelease(c_, a, RC_TXN_NO_DEFERRED);
  txnRelease(c_, b, RC_TXN_RELEASED);
}

// After a lost connection only what did not finish goes again: an object
// committed in an earlier pass of the same entry is not sent twice.
TEST_F(TxnCons, ARestartResendsOnlyUnfinishedObjects) {
  addExpire("alpha");
  addExpire("beta");
  txnEntry* e = take();
  server_.votes = {Vote{2, 2}};  // both alone from now on
  server_.dropAtEnd = 3;         // the exchange of beta's own transaction breaks
  EXPECT_EQ(sendOne(e), ENG_GO_ON);
  EXPECT_EQ(gRestarts, 1);
  EXPECT_EQ(countFor(ENG_STATUS_COMMITTED, "alpha"), 1u);
  EXPECT_EQ(countFor(ENG_STATUS_COMMITTED, "beta"), 1u);
  EXPECT_EQ(verbsFor(VB_BackDel, "ALPHA"), 2u) << "the first pass and its own, no more";
  // Beta goes out in the shared pass, in its own pass that breaks, and once more after the
  // restart. Alpha's own pass had committed before the break, so it stays at 2.
  EXPECT_EQ(verbsFor(VB_BackDel, "BETA"), 3u);
  txnRelease(c_, e, ENG_GO_ON);
}

TEST_F(TxnCons, TheLastReleaseOfASpecUpdatesTheFileSpace) {
  // Made here because this test sends nothing, and the releases below are given c_.
  consumer();
  addExpire("one");
  txnEntry* a = take();
  txnEntry* b = take(true);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->count, 0) << "the last transaction, empty";
  // Both transactions are outstanding in the spec, so this release leaves one to wait for.
  txnRelease(c_, a, ENG_GO_ON);
  EXPECT_TRUE(gFsUpdates.empty()) << "not the last";
  txnRelease(c_, b, ENG_GO_ON);
  ASSERT_EQ(gFsUpdates.size(), 1u);
  EXPECT_EQ(gFsUpdates[0].first, 5u);
  EXPECT_EQ(gFsUpdates[0].second, 16);
  EXPECT_FALSE(seen(ENG_STATUS_SYSOBJ).empty());
  // A failed transaction keeps the date.
  gFsUpdates.clear();
  newProducer();
  addExpire("two");
  a = take();
  b = take(true);
  // The first release carries the failure 104. The last one ends well, and still no update may
  // follow.
  txnRelease(c_, a, 104 + 0 * 1);
  txnRelease(c_, b, ENG_GO_ON);
  EXPECT_TRUE(gFsUpdates.empty());
}

TEST_F(TxnCons, AnEntryWithoutItsFunctionSpecIsLogged) {
  addExpire("x");
  txnEntry* e = take();
  // Kept aside because the release can no longer reach the spec through the entry: its count stays
  // at the 1 that txnQueue gave it.
  txnFuncSpec* f = e->funcSpec;
  e->funcSpec = nullptr;
  txnRelease(nullptr, e, 0);
  EXPECT_TRUE(logged("Invalid func spec structure"));
  // The spec still waits for its entry.
  EXPECT_EQ(f->outstanding, 1);
}

std::string gTxnTrace;
int txnTraceSink(int phase, const char* text, void*) {
  if (phase == 1 && text) gTxnTrace += text;
  return 0;
}

TEST_F(TxnCons, ThePostProcessingTraceShowsTheWholeEntryPointer) {
  addExpire("x");
  txnEntry* e = take();
  ASSERT_NE(e, nullptr);
  // A 32-bit word would show only the lower half of a heap address.
  ASSERT_GT((uintptr_t)e, (uintptr_t)0xFFFFFFFFu);
  char line[96];
  std::snprintf(line, sizeof line, "Txn Post Processing %lx, counter is 0, rc is 0.\n", (unsigned long)(uintptr_t)e);
  gTxnTrace.clear();
  ASSERT_EQ(traceInit(), 0);
  traceSetConsoleSink(txnTraceSink, nullptr);
  ASSERT_EQ(traceOpenFile("CONSOLE"), 0);
  traceNoConsoleEcho();
  // On for the release alone, so the gathered text does not hold lines from the add or the flush.
  traceFlags[TR_TXN] = 1;
  txnRelease(nullptr, e, 0);
  traceFlags[TR_TXN] = 0;
  traceClose();
  traceTerm();
  EXPECT_NE(gTxnTrace.find(line), std::string::npos) << gTxnTrace;
}

TEST_F(TxnCons, ImageTransactionsGoToTheImageObject) {
  consumer();
  txnEntry* e = take();
  EXPECT_EQ(tlImageSend(c_, e), ENG_GO_ON) << "nothing to send";
  newProducer();
  // tlBackImage queues the transaction itself, so the entry is taken straight from the queue;
  // take() would flush once more and put an empty one behind it.
  ASSERT_EQ(tlBackImage(p_, TXN_OBJ_IMAGE), 0);
  void* got = nullptr;
  ASSERT_EQ(fifoQFlushing(q_, &got), 0);
  e = static_cast<txnEntry*>(got);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->count, 1);
  EXPECT_EQ(txnEntryObject(e, 0)->kind, (uint32_t)TXN_OBJ_IMAGE);
  // The return value is 0 all the same; the refusal shows in the status 71 report checked next.
  EXPECT_EQ(tlImageSend(c_, e), 0);
  auto f = seen(ENG_STATUS_71);
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f.back().rc, RC_TXN_IMAGE_NOT_BUILT);
}

TEST_F(TxnCons, ResendAloneIsKeptOffForFastSessions) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    if (c_) txnConDestroy(c_);
    c_ = nullptr;
    // Set while c_ is null, so the consumer made in sendOne starts with them. With VERSION3 the
    // session counts as fast and resendAlone stays 0; without it, the abort with reason 0 leaves
    // it at 1.
    caps(fast ? std::initializer_list<int>{SRVCAP_VERSION3} : std::initializer_list<int>{});
    opt()->commMethod = 1;
    addExpire("r");
    txnEntry* e = take();
    server_.votes = {Vote{2, 0}};
    EXPECT_EQ(sendOne(e), ENG_GO_ON);
    EXPECT_EQ(c_->resendAlone, fast ? 0 : 1);
    EXPECT_EQ(c_->fastSession, fast ? 1 : 0);
    txnRelease(c_, e, ENG_GO_ON);
    newProducer();
  }
}

}  // namespace
