// The transaction producer: the three limits, refusals, parent
// directories through the pending trees, the object record's rules, the
// end of a spec and the encryption decision with its key prompt.
#include <gtest/gtest.h>
#include <cstring>
#include <thread>
#include "bxmem.h"
#include "encrypt.h"
#include "fifoq.h"
#include "inclexcl.h"
#include "linklist.h"
#include "mempool.h"
#include "txntest.h"
#include "verbs_query.h"

namespace {

using txntest::TxnTest;

// Feeds objects to a transaction producer and checks what reaches its queue and what stays open in
// the producer. An add that would break a limit first queues the open transaction, so a test reads
// closed transactions through queued() and the open one through p_. Parent directory lookups go to
// scripted operations that log each query and answer from the flags below, which SetUp resets.
// Status callbacks reach the base fixture's recorder, where a test's answer_ can reply to a prompt
// or a restart. TearDown releases the entries first, then the producer, the queue and the file
// specs.
std::vector<std::string> gQueries;
bool gServerHasDirs = false;
int gLostQueries = 0;  // queries answered as a lost connection

class TxnProd : public TxnTest {
 protected:
  void SetUp() override {
    TxnTest::SetUp();
    gQueries.clear();
    gServerHasDirs = false;
    gLostQueries = 0;
    txnProdOps ops{};
    ops.queryNewest = [](sess*, int kind, fileSpec* spec, uint8_t, const char*, const char* owner, uint8_t, sAttr*,
                         fioAttrib* attr, const char*) {
      // One string holds kind, owner and path, so a test can compare a whole query, such as "11 *
      // \x" for directory \x.
      gQueries.push_back(std::to_string(kind) + " " + owner + " " + spec->hl + spec->ll);
      if (gLostQueries > 0) return --gLostQueries, -50;
      // A missing directory is not an error here: the call returns 0 and the zeroed objType says
      // that nothing was found.
      std::memset(attr, 0, sizeof *attr);
      if (gServerHasDirs) attr->objType = 0x024A;
      return 0;
    };
    ops.getAttrib = [](fileSpec*, fioAttrib* attr) {
      std::memset(attr, 0, sizeof *attr);
      attr->objType = 0x024A;
      // The class stands in for the directory class of a policy set the
      // test's session lacks; the verdict is left to the producer.
      attr->mgmtClass = 1;
      // These ids match the base fixture's class 7 and its archive copy group 12.
      attr->mgmtClassId = 7;
      attr->copyGroupId = 12;
      return 0;
    };
    txnInstallProdOps(&ops);
    q_ = fifoQcreate();
    ASSERT_NE(q_, nullptr);
    newProducer();
  }
  void TearDown() override {
    drain();
    if (p_) txnDestroy(p_);
    fifoQdestroy(q_);
    for (fileSpec* f : specs_) fmDeleteFileSpec(f);
    keyTermKeyRing();
    TxnTest::TearDown();
  }
  // Replaces the current producer but keeps the queue. Parent handling, limits and kind go back to
  // the values below, so a test that wants others must set them after this call.
  void newProducer(uint16_t kind = TXN_KIND_INCREMENTAL) {
    if (p_) txnDestroy(p_);
    p_ = txnCreate(s_, record, 0, this);
    ASSERT_NE(p_, nullptr);
    txnSetQueue(p_, q_);
    // Off by default, so that the counts show just the objects a test adds itself.
    txnSetEnsureParents(p_, 0);
    txnSetLimits(p_, TXN_DEFAULT_BYTE_LIMIT, 1000, 4);
    txnSetKind(p_, kind);
    fileSpec* fs = spec("C:", "", "");
    fs->fsID = 5;
    specs_.push_back(fs);
    ASSERT_EQ(txnStartFuncSpec(p_, fs, 1, 0, 0, 0, 1), 0);
  }
  // The fixture owns the spec and deletes it in TearDown, so a test must not delete it.
  fileSpec* named(const std::string& hl, const std::string& ll) {
    fileSpec* f = spec("C:", hl.c_str(), ll.c_str());
    f->fsID = 5;
    specs_.push_back(f);
    return f;
  }
  // Class 1 finds class_ and class 2 finds class2_. Class 0 finds none, and bind() then leaves the
  // copy group id and the binding flag at zero.
  dirAttrRecord fileRec(uint64_t size, uint32_t cls = 1) {
    dirAttrRecord r{};
    r.attrib.objType = 0x0249;
    r.attrib.size = size;
    bind(&r, cls);
    return r;
  }
  // The entries queued so far, in order.
  std::vector<txnEntry*> queued() {
    // Entries leave the queue here but are kept in taken_ for a later release. A second call
    // therefore returns just what was queued since the first, and the pointers stay usable until
    // drain().
    std::vector<txnEntry*> out;
    void* e = nullptr;
    while (fifoQcount(q_) > 0 && fifoQFlushing(q_, &e) == 0 && e) out.push_back(static_cast<txnEntry*>(e));
    taken_.insert(taken_.end(), out.begin(), out.end());
    return out;
  }
  // Empties the queue before releasing, so entries no test looked at are released too. Clearing
  // taken_ keeps a second call from releasing them twice.
  void drain() {
    queued();
    for (txnEntry* e : taken_) txnRelease(nullptr, e, 0);
    taken_.clear();
  }
  FifoQueue* q_ = nullptr;
  txnProducer* p_ = nullptr;
  std::vector<fileSpec*> specs_;
  std::vector<txnEntry*> taken_;
};

TEST_F(TxnProd, TheByteLimitClosesATransactionBeforeTheObjectThatWouldPassIt) {
  txnSetLimits(p_, 300 * 1024, 1000, 4);
  dirAttrRecord r = fileRec(100000);
  const uint64_t est = fioEstimateStreamSize(&r.attrib);
  // The number of whole objects that fit. If the estimate were 100,500 bytes, 307,200 would hold
  // 3, and the loop's fourth add would close the transaction.
  const unsigned fit = (unsigned)(307200 / est);
  for (unsigned i = 0; i <= fit; ++i)
    ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\w", "\\f" + std::to_string(i)), &r), 0);
  auto e = queued();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->count, fit);
  // Together the two checks pin the closing point: the sum is within the limit, and one more
  // object would have passed it.
  EXPECT_LE(e[0]->byteSum, 307200u);
  EXPECT_GT(e[0]->byteSum + est, 307200u);
  EXPECT_EQ(p_->count, 1);
}

// At the byte limit exactly the object still fits; one byte past it, it
// starts the next transaction.
TEST_F(TxnProd, TheByteLimitAtAndPastItsBoundary) {
  dirAttrRecord r = fileRec(5000);
  const uint64_t est = fioEstimateStreamSize(&r.attrib);
  for (uint64_t limit : {3 * est, 3 * est - 1}) {
    SCOPED_TRACE(limit);
    drain();
    // Objects left open by the previous limit would count towards this one, so they are dropped
    // first.
    txnAbandon(p_);
    txnSetLimits(p_, (uint32_t)limit, 1000, 4);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\w", "\\b" + std::to_string(i)), &r), 0);
    auto e = queued();
    if (limit == 3 * est) {
      EXPECT_TRUE(e.empty());
      EXPECT_EQ(p_->count, 3);
      EXPECT_EQ(p_->byteSum, limit);
    } else {
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0]->count, 2);
      EXPECT_EQ(p_->count, 1);
    }
  }
}

TEST_F(TxnProd, TheGroupMaximumAndExtraCount) {
  txnSetLimits(p_, TXN_DEFAULT_BYTE_LIMIT, 256, 4);
  dirAttrRecord r = fileRec(0);
  // The first 256 objects fill the group and the 257th closes it, staying behind as the one open
  // object.
  for (int i = 0; i < 257; ++i) ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_EXPIRE, named("\\w", "\\e"), &r), 0);
  auto e = queued();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->count, 256);
  EXPECT_EQ(p_->count, 1);
  // Name mode 2: each object counts twice.
  txnAbandon(p_);
  fileSpec* twice = named("\\w", "\\t");
  twice->nameMode = 2;
  // At two each, 128 objects reach 256 and the 129th starts the next transaction. The entry's
  // count is still in objects, so it reads 128 and not 256.
  for (int i = 0; i < 130; ++i) ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_EXPIRE, twice, &r), 0);
  e = queued();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->count, 128);
}

TEST_F(TxnProd, OneStorageDestinationPerTransaction) {
  backupCopyGroup tape = backupCG_;
  tape.destination = const_cast<char*>("TAPEPOOL");
  // class2_ began as a copy of class_, so the backup copy group is the one difference: class 1
  // stores to DISKPOOL and class 2 to TAPEPOOL.
  class2_.backupCG = &tape;
  dirAttrRecord disk = fileRec(5000, 1), other = fileRec(5000, 2), empty = fileRec(0, 2);
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\w", "\\a"), &disk), 0);
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\w", "\\z"), &empty), 0);
  EXPECT_TRUE(queued().empty()) << "an empty object starts nothing";
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\w", "\\b"), &other), 0);
  auto e = queued();
  ASSERT_EQ(e.size(), 1u);
  // The closed transaction holds \a and the empty \z, although \z is bound to the tape class. \b
  // has data for another destination and opened the next one.
  EXPECT_EQ(e[0]->count, 2);
  EXPECT_STREQ(p_->destination, "TAPEPOOL");
}

TEST_F(TxnProd, ASpecWithoutObjectsQueuesOneEmptyLastTransaction) {
  // Taken before the call, because txnEndSpec clears p_->funcSpec. The spec's counters are read
  // while its entry is still unreleased.
  txnFuncSpec* f = p_->funcSpec;
  ASSERT_EQ(txnEndSpec(p_, 1), 0);
  auto e = queued();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]->count, 0);
  EXPECT_EQ(e[0]->funcSpec, f);
  EXPECT_EQ(f->lastQueued, 1);
  EXPECT_EQ(f->outstanding, 1);
  EXPECT_EQ(f->touched, 1);
  EXPECT_EQ(p_->funcSpec, nullptr);
}

TEST_F(TxnProd, RefusedObjects) {
  struct Case {
    uint16_t txnKind;
    uint32_t kind;
    uint32_t cls;
    bool bindingZero;
    bool archive;
    uint32_t status;  // 0: accepted
  };
  // Class 0 is refused with 184 for a backup and 186 for an archive; a class whose binding bits
  // are clear gives 185.
  const Case cases[] = {{TXN_KIND_SELECTIVE, 1, 1, true, false, 185},  {TXN_KIND_SELECTIVE, 1, 0, false, false, 184},
                        {TXN_KIND_SELECTIVE, 2, 1, true, false, 185},  {TXN_KIND_SELECTIVE, 1, 1, false, false, 0},
                        {TXN_KIND_INCREMENTAL, 1, 0, false, false, 184}, {TXN_KIND_ARCHIVE, 6, 0, false, true, 186},
                        {TXN_KIND_ARCHIVE, 6, 1, true, true, 185},     {TXN_KIND_ARCHIVE, 6, 1, false, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.txnKind) + " " + std::to_string(c.kind) + " " + std::to_string(c.cls));
    {
      // Failures recorded for the previous case would spoil the count of one expected below.
      std::lock_guard<std::mutex> g(seenMutex_);
      seen_.clear();
    }
    newProducer(c.txnKind);
    dirAttrRecord r = fileRec(10, c.cls);
    // bind() sets no flag for class 0. Setting bit 0 here makes those rows fail for the missing
    // class and not for the missing binding.
    if (c.bindingZero)
      r.attrib.flags &= ~7u;
    else
      r.attrib.flags |= 1;
    // The add returns 0 even for a refused object; the refusal is reported through the status
    // callback, so a caller can go on with the next object.
    if (c.archive)
      ASSERT_EQ(txnAddArchiveObject(p_, c.kind, named("\\w", "\\r"), &r, "desc"), 0);
    else
      ASSERT_EQ(txnAddBackupObject(p_, c.kind, named("\\w", "\\r"), &r), 0);
    auto failed = seen(ENG_STATUS_FAILED);
    if (c.status) {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].rc, (int32_t)c.status);
      EXPECT_EQ(p_->count, 0) << "not counted";
      // The next object takes the refused one's record.
      dirAttrRecord ok = fileRec(10);
      if (c.archive)
        ASSERT_EQ(txnAddArchiveObject(p_, c.kind, named("\\w", "\\ok"), &ok, "desc"), 0);
      else
        ASSERT_EQ(txnAddBackupObject(p_, c.kind == 2 ? 1 : c.kind, named("\\w", "\\ok"), &ok), 0);
      EXPECT_EQ(p_->count, 1);
      // One node in the list shows that the refused object did not stay in it.
      EXPECT_EQ(lnkCount(p_->objects), 1);
    } else {
      EXPECT_TRUE(failed.empty());
      EXPECT_EQ(p_->count, 1);
    }
  }
}

TEST_F(TxnProd, TheObjectRecordsRules) {
  s_->sessSetSignOnRespValues(s_, 0, 1, 0, 0, 0, 0, 0, 256);
  // The producer from SetUp was created before the sign-on values changed, so a new one is made to
  // pick them up.
  newProducer();
  EXPECT_EQ(p_->compress, 2);
  backupCG_.serialization = 2;
  dirAttrRecord small = fileRec(1024), big = fileRec(1025), dir = fileRec(0);
  dir.attrib.objType = 0x024A;
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\w", "\\s"), &small), 0);
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\w", "\\b"), &big), 0);
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_DIR, named("\\w", "\\d"), &dir), 0);
  // Three small objects reach no limit, so it takes the flush to queue them. They keep the order
  // in which they were added.
  ASSERT_EQ(txnFlush(p_), 0);
  auto e = queued();
  ASSERT_EQ(e.size(), 1u);
  txnObject* s = txnEntryObject(e[0], 0);
  txnObject* b = txnEntryObject(e[0], 1);
  txnObject* d = txnEntryObject(e[0], 2);
  EXPECT_EQ(s->compressObject, 0) << "1,024 bytes or fewer";
  EXPECT_EQ(b->compressObject, 2);
  EXPECT_EQ(b->mountWait, 1) << "VERBOSE";
  EXPECT_EQ(b->serialization, 2);
  EXPECT_EQ(d->serialization, 3) << "a directory's shared static becomes shared dynamic";
  EXPECT_EQ(b->state, 1u);
  EXPECT_NE(b->fileSpec, nullptr);
  EXPECT_EQ(e[0]->vote, 1);
  // QUIET gives mountWait 2.
  txnSetLimits(p_, TXN_DEFAULT_BYTE_LIMIT, 1000, 0);
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\w", "\\q"), &big), 0);
  ASSERT_EQ(txnFlush(p_), 0);
  e = queued();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(txnEntryObject(e[0], 0)->mountWait, 2);
}

TEST_F(TxnProd, AnArchiveUnderThreeMissingDirectoriesArchivesThemTopFirst) {
  caps({SRVCAP_ARCHIVE_EXPIRATION});
  newProducer(TXN_KIND_ARCHIVE);
  // Must follow newProducer, which turns parent handling off.
  txnSetEnsureParents(p_, 1);
  dirAttrRecord r = fileRec(10);
  ASSERT_EQ(txnAddArchiveObject(p_, TXN_OBJ_ARCHFILE, named("\\a\\b\\c", "\\f"), &r, "d1"), 0);
  // The scripted server knows no directories, so \a, \a\b and \a\b\c are each asked for once.
  ASSERT_EQ(gQueries.size(), 3u);
  EXPECT_EQ(gQueries[0].substr(0, 3), "10 ");
  ASSERT_EQ(txnFlush(p_), 0);
  auto e = queued();
  ASSERT_EQ(e.size(), 1u);
  ASSERT_EQ(e[0]->count, 4);
  // Each row is a pair of hl and ll, and a row's hl is the full path of the row above it, so a
  // parent comes before what lies in it.
  const char* want[][2] = {{"", "\\a"}, {"\\a", "\\b"}, {"\\a\\b", "\\c"}, {"\\a\\b\\c", "\\f"}};
  for (unsigned i = 0; i < 4; ++i) {
    txnObject* o = txnEntryObject(e[0], i);
    EXPECT_STREQ(o->fileSpec->hl, want[i][0]) << i;
    EXPECT_STREQ(o->fileSpec->ll, want[i][1]) << i;
    EXPECT_EQ(o->kind, i < 3 ? (uint32_t)TXN_OBJ_ARCHDIR : (uint32_t)TXN_OBJ_ARCHFILE);
    EXPECT_STREQ(o->description, "d1");
  }
  EXPECT_EQ(seen(ENG_STATUS_PROCESSED).size(), 3u);
}

TEST_F(TxnProd, AV2ArchiveStaysOneAcrossItsTransactions) {
  // Files only, in every transaction of the spec: a limit that queues one
  // does not bring the parent directories back into the next.
  caps({SRVCAP_ARCHIVE_EXPIRATION, SRVCAP_ARCHIVE_UPDATE});
  newProducer(TXN_KIND_ARCHIVE);
  txnSetEnsureParents(p_, 1);
  ASSERT_EQ(txnNew(p_), 0);  // as the driver begins a spec
  txnSetV2Archive(p_, 1);
  // With two objects per transaction, five files make 2 + 2 + 1; the last one is queued by the
  // flush.
  txnSetLimits(p_, TXN_DEFAULT_BYTE_LIMIT, 2, 4);
  dirAttrRecord r = fileRec(10);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(txnAddArchiveObject(p_, TXN_OBJ_ARCHFILE, named("\\a\\b", "\\f" + std::to_string(i)), &r, "d"), 0);
  ASSERT_EQ(txnFlush(p_), 0);
  // The message is evaluated only when the check fails, so gQueries[0] is not read from an empty
  // vector.
  EXPECT_TRUE(gQueries.empty()) << gQueries.size() << " parent queries, the first: " << gQueries[0];
  auto e = queued();
  ASSERT_EQ(e.size(), 3u);
  for (size_t t = 0; t < e.size(); ++t) {
    EXPECT_EQ(e[t]->v2Archive, 1) << "transaction " << t;
    EXPECT_EQ(e[t]->count, t < 2 ? 2 : 1) << "transaction " << t;
    for (unsigned i = 0; i < e[t]->count; ++i)
      EXPECT_EQ(txnEntryObject(e[t], i)->kind, (uint32_t)TXN_OBJ_ARCHFILE) << "transaction " << t << ", object " << i;
  }
}

TEST_F(TxnProd, KnownParentsAreAskedForOnce) {
  txnSetEnsureParents(p_, 1);
  gServerHasDirs = true;
  dirAttrRecord r = fileRec(10);
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\x\\y", "\\1"), &r), 0);
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\x\\y", "\\2"), &r), 0);
  // The first file asks for \x and then \x\y. The second finds both already known and adds no
  // query.
  ASSERT_EQ(gQueries.size(), 2u);
  EXPECT_EQ(gQueries[0], "11 * \\x");
  EXPECT_EQ(gQueries[1], "11 * \\x\\y");
  EXPECT_EQ(p_->count, 2) << "only the files";
}

// Another thread asking for the session while a parent's query restarts
// it finds it busy, and free again once the producer has given up.
TEST_F(TxnProd, AParentQueryRestartsTheSessionUnderItsLock) {
  txnSetEnsureParents(p_, 1);
  opt()->commRestartDuration = 1;
  gLostQueries = 1;
  int lockedDuringRestart = -1;
  answer_ = [&](int code, void*) {
    if (code == ENG_STATUS_REOPEN_START) {
      // The attempt comes from a second thread because the lock has to keep others out. Joining it
      // here means the result is written before the test reads it.
      std::thread other([&] {
        lockedDuringRestart = s_->sessLock(s_, SESS_TRYLOCK);
        if (lockedDuringRestart == 0) s_->sessLock(s_, SESS_FREELOCK);
      });
      other.join();
      return 0;  // the restart is refused
    }
    return ENG_GO_ON;
  };
  dirAttrRecord r = fileRec(10);
  // Unlike a refused object, a lost session is returned to the caller as an error.
  EXPECT_NE(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\x", "\\f"), &r), 0);
  EXPECT_EQ(lockedDuringRestart, RC_LOCK_BUSY);
  int after = -1;
  std::thread other([&] {
    after = s_->sessLock(s_, SESS_TRYLOCK);
    if (after == 0) s_->sessLock(s_, SESS_FREELOCK);
  });
  other.join();
  EXPECT_EQ(after, 0) << "the lock is given back when the restart fails";
}

TEST_F(TxnProd, ADirectorySentIsNotSentAgainAsItsFilesParent) {
  txnSetEnsureParents(p_, 1);
  gServerHasDirs = true;
  dirAttrRecord r = fileRec(10);
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\x", "\\f"), &r), 0);  // \x is known from here on
  gQueries.clear();
  gServerHasDirs = false;  // the new directory is not committed yet
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_DIR, named("\\x", "\\new"), &r), 0);
  // A query for \new would now report it missing and send it a second time, making the count 4.
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\x\\new", "\\1"), &r), 0);
  EXPECT_TRUE(gQueries.empty()) << gQueries[0];
  EXPECT_EQ(p_->count, 3) << "the directory once and the two files";
}

TEST_F(TxnProd, TheKeyPromptAndItsCancel) {
  keyInitKeyRing();
  ASSERT_EQ(optAddInclExcl(opts_, 1, "C:\\SECRET\\*", 1, INCLEXCL_FUNC_ENCRYPT, 1), 0);
  opt()->bRunAsService = 0;
  dirAttrRecord r = fileRec(5000);
  // Cancelled: the object fails instead of going in clear.
  answer_ = [](int code, void*) { return code == ENG_STATUS_KEY ? ENG_CANCELLED : ENG_GO_ON; };
  // The cancel, too, reaches the caller as 0; the callback's ENG_CANCELLED appears as the rc of
  // the failed status.
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\SECRET", "\\a"), &r), 0);
  EXPECT_EQ(p_->count, 0);
  auto f = seen(ENG_STATUS_FAILED);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].rc, ENG_CANCELLED);
  // Answered: the key goes with the object.
  answer_ = [](int code, void* data) {
    if (code != ENG_STATUS_KEY) return ENG_GO_ON;
    // The reply goes into the buffer of the status object itself, and returning 0 accepts it.
    std::strcpy(reinterpret_cast<char*>(static_cast<engStatusObject*>(data)->keyBuffer), "open sesame");
    return 0;
  };
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\SECRET", "\\b"), &r), 0);
  ASSERT_EQ(p_->count, 1);
  // Index 0 is \b, since the cancelled \a was not kept in the list.
  LinkedNode* n = lnkGetAt(p_->objects, 0);
  auto* o = static_cast<txnObject*>(n->data);
  EXPECT_EQ(o->encrypt, 1);
  ASSERT_NE(o->keyText, nullptr);
  EXPECT_STREQ(o->keyText, "open sesame");
  // Outside the statement: no encryption, no prompt.
  answer_ = nullptr;
  ASSERT_EQ(txnAddBackupObject(p_, TXN_OBJ_FILE, named("\\PUBLIC", "\\c"), &r), 0);
  o = static_cast<txnObject*>(lnkGetAt(p_->objects, 1)->data);
  EXPECT_EQ(o->encrypt, 0);
  EXPECT_EQ(o->keyText, nullptr);
}

TEST_F(TxnProd, KeyTextsAreWipedOnRelease) {
  int pool = mpCreate(4);
  LinkedList* list = lnkCreate(nullptr);
  auto* o = static_cast<txnObject*>(mpAlloc(pool, sizeof(txnObject)));
  // Pool memory is cleared so that the object's other pointers are null when it is released.
  std::memset(o, 0, sizeof *o);
  // The text is allocated outside the pool because it is read after txnFreeObjects has run. The
  // release wipes it in place, and the test frees it.
  char* key = static_cast<char*>(BXM_ALLOC(16));
  std::strcpy(key, "hunter2");
  o->keyText = key;
  lnkAddTail(list, o);
  txnFreeObjects(list, pool);
  EXPECT_EQ(std::string(key, 7), std::string(7, '\0'));
  BXM_FREE(key);
}

TEST_F(TxnProd, TheSessionLockWaitComesOffTheQueuesWaitTime) {
  const int32_t before = fifoQgetWaitTime(q_);
  ASSERT_EQ(txnLockSession(q_, s_), 0);
  // txnLockSession returns with the lock held, so the test gives it back.
  s_->sessLock(s_, SESS_FREELOCK);
  // An uncontended lock may take no measurable time, so an unchanged wait time passes as well.
  EXPECT_LE(fifoQgetWaitTime(q_), before);
}

}  // namespace
