/*
 * Runs the query functions against scripted server answers and checks both the results and the
 * bytes sent. A test queues its answers first, then calls the function, which reads them in that
 * order, and then inspects the output. Scripts for the reading loops finish with an EndTxn, since
 * that is what ends the list. ServerQueries provides the session, the file-layer hooks and a
 * specification, and ObjectSetQueries adds the pool and list that backup sets need.
 */
#include "srvquery.h"
#include <gtest/gtest.h>
#include "fspec.h"
#include "verbs_archive.h"
#include "verbs_query.h"
#include "verbs_txn.h"
#include "verbtest.h"
#include "linklist.h"
#include "mempool.h"
#include "verbs_objset.h"

namespace {

using namespace verbtest;

// A new-layout attribute record: platform byte, the dependent part at 19.
Bytes record(uint8_t marker) {
  // The marker fills the dependent part, so attr.dep[0] tells which answer was kept. The fields
  // before it add up to 3+2+3+4+4+2+1 = 19 bytes, matching the offset in the third byte.
  Bytes dep(30, marker);
  return cat({{6, 0x00, 19}, u16((unsigned)dep.size()), {22, 27, 1}, u32(0), u32(1234), u16(585), {0}, dep});
}

// Fixture with one specification, \dir\file.txt in file space 7. The scripted answers carry other
// object names, so a test can see whether the specification's names were replaced.
class ServerQueries : public VerbClient {
 protected:
  void SetUp() override {
    VerbClient::SetUp();
    // The verbs read the file layer's own specifications here.
    fspecSeamOps ops{};
    ops.specDelimiter = [](const fileSpec* f) { return f->delimiter; };
    fspecSeamInstall(&ops);
    // Hooks not assigned here stay null, so a verb that comes to need another one must have it
    // added.
    fspecVerbOps v{};
    v.specFsId = [](const fileSpec* f) { return f->fsID; };
    v.specFs = [](const fileSpec* f) { return (const char*)f->fs; };
    v.specHl = [](const fileSpec* f) { return (const char*)f->hl; };
    v.specLl = [](const fileSpec* f) { return (const char*)f->ll; };
    v.isDirTypeName = [](const fileSpec*) { return 1; };
    v.applyCaseMask = testApplyCaseMask;
    v.transSrvAttribDep = testTrans;
    v.buildSrvAttribDep = testBuild;
    fspecVerbSeamInstall(&v);
    spec_ = fmNewFileSpec("C:", "\\dir", "\\file.txt");
    ASSERT_NE(spec_, nullptr);
    spec_->fsID = 7;
  }
  void TearDown() override {
    // The limit is process-wide and may point at a date local to the finished test, so it must not
    // survive into the next one.
    clearQueryPitDate();
    fmDeleteFileSpec(spec_);
    VerbClient::TearDown();
  }
  // One answer of the reader's layout with its date, names and record.
  void answerObject(uint32_t code, const DateTime& ins, const std::string& hl, const std::string& ll,
                    uint8_t marker, uint32_t idLow) {
    // The answer's attr field only points at these bytes, so rec has to live until the builder has
    // run.
    Bytes rec = record(marker);
    vbObjAnswer a{};
    a.code = code;
    a.fsID = 7;
    a.objType = 2;
    a.hl = vbTextOf(hl.c_str());
    a.ll = vbTextOf(ll.c_str());
    a.idLow = idLow;
    a.insDate = ins;
    a.expDate = dt(2010, 1, 1);
    a.attr = vbText{reinterpret_cast<const char*>(rec.data()), (uint32_t)rec.size()};
    a.description = vbTextOf("");
    answer(built([&](unsigned char* b, uint32_t n, uint32_t* l) {
      return vbBuildObjAnswer(b, n, CP_ASCII, code, &a, l);
    }));
  }
  void answerEndTxn(uint8_t vote, uint8_t reason) {
    vbEndTxn e{vote, reason};
    answer(built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildEndTxn(b, n, &e, l); }));
  }
  // The codes of the verbs the client sent, in order.
  std::vector<unsigned> sentCodes() {
    // Fetching the bytes also drains them: a second call reports only what was sent since the
    // first.
    Bytes b = sentBytes();
    std::vector<unsigned> codes;
    for (size_t at = 0; at + 4 <= b.size();) {
      // Lengths are big-endian and include the header: 00 04 12 A5 is a verb of 4 bytes with code
      // 0x12, and the next one starts 4 bytes on.
      unsigned len = (unsigned)b[at] << 8 | b[at + 1];
      unsigned code = b[at + 2];
      // Code 8 marks a longer header, whose four-byte code at offset 4 and four-byte length at
      // offset 8 replace the short ones.
      if (code == 8 && at + 12 <= b.size()) {
        code = (unsigned)b[at + 4] << 24 | (unsigned)b[at + 5] << 16 | (unsigned)b[at + 6] << 8 | b[at + 7];
        len = (unsigned)b[at + 8] << 24 | (unsigned)b[at + 9] << 16 | (unsigned)b[at + 10] << 8 | b[at + 11];
      }
      codes.push_back(code);
      // A zero length would keep the loop at the same place for ever.
      if (len == 0) break;
      at += len;
    }
    return codes;
  }
  fileSpec* spec_ = nullptr;
};

// The newest version comes second of three, so keeping simply the first or the last answer would
// fail. Its month and day are lower than those of 1999-12-31, so the year has to weigh most in the
// comparison.
TEST_F(ServerQueries, TheNewestBackupVersionWinsAndBringsItsNames) {
  answerObject(VB_BackQryResp, dt(1999, 12, 31, 23, 59, 58), "\\dir", "\\old.txt", 0x11, 1);
  answerObject(VB_BackQryResp, dt(2000, 1, 2), "\\dir", "\\new.txt", 0x22, 2);
  answerObject(VB_BackQryResp, dt(1999, 6, 1), "\\dir", "\\older.txt", 0x33, 3);
  answerEndTxn(TXN_VOTE_COMMIT, 0);
  fioAttrib attr;
  sAttr facts;
  EXPECT_EQ(QueryNewestVersion(s_, QRY_KIND_BACKUP, spec_, 1, "NODE", "", 1, &facts, &attr, nullptr), 0);
  // The client sends no EndTxn of its own here; the server's ends the transaction.
  EXPECT_EQ(sentCodes(), (std::vector<unsigned>{VB_BeginTxn, VB_BackQry}));
  EXPECT_TRUE(same(attr.insDate, dt(2000, 1, 2)));
  EXPECT_EQ(attr.dep[0], 0x22);
  EXPECT_EQ(facts.objId & 0xFFFFFFFFu, 2u);
  EXPECT_STREQ(spec_->ll, "\\new.txt");
}

TEST_F(ServerQueries, ThePointInTimeDateHidesLaterVersions) {
  answerObject(VB_BackQryResp, dt(1999, 12, 31, 23, 59, 58), "\\dir", "\\old.txt", 0x11, 1);
  answerObject(VB_BackQryResp, dt(2000, 1, 2), "\\dir", "\\new.txt", 0x22, 2);
  answerObject(VB_BackQryResp, dt(1999, 6, 1), "\\dir", "\\older.txt", 0x33, 3);
  answerEndTxn(TXN_VOTE_COMMIT, 0);
  // One second after the first answer's date: that version passes, 2000-01-02 is skipped, and June
  // 1999 passes but is older than the one already kept.
  const DateTime pit = dt(1999, 12, 31, 23, 59, 59);
  setQueryPitDate(&pit);
  fioAttrib attr;
  EXPECT_EQ(QueryNewestVersion(s_, QRY_KIND_BACKUP, spec_, 1, "NODE", "", 1, nullptr, &attr, nullptr), 0);
  EXPECT_TRUE(same(attr.insDate, dt(1999, 12, 31, 23, 59, 58)));
  EXPECT_EQ(attr.dep[0], 0x11);
  EXPECT_STREQ(spec_->ll, "\\old.txt") << "the names of the version returned, not of the last answer";
}

TEST_F(ServerQueries, NoAnswerLeavesTheRecordZero) {
  answerEndTxn(TXN_VOTE_COMMIT, 0);
  fioAttrib attr;
  // The fill proves that the zeros checked below were written by the query.
  memset(&attr, 0x5A, sizeof attr);
  EXPECT_EQ(QueryNewestVersion(s_, QRY_KIND_BACKUP, spec_, 1, "NODE", "", 1, nullptr, &attr, nullptr), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&attr), sizeof attr), std::string(sizeof attr, '\0'));
  EXPECT_STREQ(spec_->ll, "\\file.txt");
}

TEST_F(ServerQueries, ArchiveVersionsAndOtherKinds) {
  answerObject(VB_ArchQryResp, dt(2001, 1, 1), "\\dir", "\\a1", 0x44, 8);
  answerObject(VB_ArchQryResp, dt(2003, 1, 1), "\\dir", "\\a3", 0x55, 9);
  answerEndTxn(TXN_VOTE_COMMIT, 0);
  fioAttrib attr;
  EXPECT_EQ(QueryNewestVersion(s_, QRY_KIND_ARCHIVE, spec_, 1, "NODE", "", 1, nullptr, &attr, "desc"), 0);
  EXPECT_EQ(sentCodes(), (std::vector<unsigned>{VB_BeginTxn, VB_ArchQry}));
  EXPECT_EQ(attr.dep[0], 0x55);
  // Another kind asks nothing and leaves no transaction open.
  EXPECT_EQ(QueryNewestVersion(s_, 5, spec_, 1, "NODE", "", 1, nullptr, &attr, nullptr), 0);
  // Empty because the earlier sentCodes call drained the archive query, and kind 5 returns before
  // cuBeginTxn.
  EXPECT_TRUE(sentCodes().empty());
}

TEST_F(ServerQueries, AnArchiveUpdateInItsOwnTransaction) {
  // The version must be high enough for cuServerTakesArchUpd, or the call would return before
  // opening a transaction.
  s_->sessSetServerVersion(s_, 5, 1, 0, 0);
  answerEndTxn(TXN_VOTE_COMMIT, 0);
  EXPECT_EQ(ArchUpdateTxn(s_, 8, 0, 0x1234, 0, nullptr, 0, 0, nullptr), 0);
  Bytes sent = sentBytes();
  ASSERT_GE(sent.size(), 4u);
  // BeginTxn, ArchUpd, then EndTxn voting commit with reason 0.
  EXPECT_EQ(hex(Bytes(sent.begin(), sent.begin() + 4)), "00 04 12 A5");
  EXPECT_EQ(hex(Bytes(sent.end() - 6, sent.end())), "00 06 13 A5 01 00");
  answerEndTxn(TXN_VOTE_ABORT, 41);
  EXPECT_EQ(ArchUpdateTxn(s_, 8, 0, 0x1234, 0, "new text", 0, 0, nullptr), 41);
  // Drains the aborted update's bytes so that the last check sees only what the refused call
  // sends.
  sentBytes();
  // A server below the verb's level: nothing is sent.
  s_->sessSetServerVersion(s_, 3, 1, 2, 0);
  EXPECT_EQ(ArchUpdateTxn(s_, 8, 0, 1, 0, nullptr, 0, 0, nullptr), RC_SERVER_DOWNLEVEL);
  EXPECT_TRUE(sentBytes().empty());
}


// An ObjectSetInsNorm of the layout: name, description and retention.
Bytes setAnswer(const std::string& name, const std::string& descr, uint32_t retention) {
  const std::string node = "NODE1", owner = "", dom = "STANDARD", fs = "\\\\m\\c$", cmd = "", lang = "";
  Bytes data;
  std::vector<Bytes> refs;
  // The texts lie end to end in data and each reference holds an offset and a length: NODE1 gives
  // (0, 5), the empty owner (5, 0), STANDARD (5, 8), so the set's name starts at 13.
  for (const std::string* t : {&node, &owner, &dom, &name, &fs, &descr, &cmd, &lang}) {
    refs.push_back(ref((unsigned)data.size(), (unsigned)t->size()));
    data.insert(data.end(), t->begin(), t->end());
  }
  // The 122 bytes are the fixed part: 12 of header, 1, four references of 4, the type and contents
  // flag, four more references, 4 of retention, 7 of date and 64 zeros.
  return cat({extHdr(0x1100, 122 + (uint32_t)data.size()), {1}, refs[0], refs[1], refs[2], refs[3], {7, 1}, refs[4],
              refs[5], refs[6], refs[7], u32(retention), dateBytes(dt(2005, 6, 7, 8, 9, 10)), zeros(64), data});
}

class ObjectSetQueries : public ServerQueries {
 protected:
  void SetUp() override {
    ServerQueries::SetUp();
    pool_ = mpCreate(4);
    list_ = lnkCreate(nullptr);
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override {
    // The list goes before the pool, since its entries are records in pool memory.
    lnkDestroy(list_);
    mpDestroy(pool_);
    ServerQueries::TearDown();
  }
  int query(const char* volume = "*", uint8_t volType = 1) {
    // Deliberately narrow ranges: the query must overwrite them, which the test of the sent bytes
    // relies on.
    DateTime d[4] = {dt(2001, 1, 1), dt(2001, 1, 2), dt(2001, 1, 3), dt(2001, 1, 4)};
    return BxcQueryObjectSet(s_, list_, pool_, "NODE1", "", "WEEK*", 7, "*", &d[0], &d[1], &d[2], &d[3], volume,
                             volType);
  }
  objectSetEntry* at(int i) { return static_cast<objectSetEntry*>(list_->lnkGetData(list_, list_->lnkGetAt(list_, i))); }
  int pool_ = -1;
  LinkedList* list_ = nullptr;
};

TEST_F(ObjectSetQueries, WithoutTheCapabilityNothingIsSent) {
  // Capability 10 is left out; the tests that expect a query to go out include it.
  caps({6});
  EXPECT_EQ(906, query());
  EXPECT_EQ("", sent());
}

TEST_F(ObjectSetQueries, EveryAnswerBecomesAnEntryAndTheDatesSpanEverything) {
  caps({6, 10});
  answer(setAnswer("WEEKLY.1", "first", 30));
  // 10000 is OBJSET_NO_LIMIT, and it reaches the entry as a plain number.
  answer(setAnswer("WEEKLY.2", "second", 10000));
  answer(endTxn(1, 0));
  ASSERT_EQ(0, query());
  ASSERT_EQ(2, list_->lnkCount(list_));
  EXPECT_STREQ("WEEKLY.1", at(0)->objectSetName);
  EXPECT_STREQ("first", at(0)->descr);
  EXPECT_EQ(30u, at(0)->retention);
  EXPECT_STREQ("NODE1", at(1)->node);
  EXPECT_STREQ("\\\\m\\c$", at(1)->fsNameList);
  EXPECT_EQ(10000u, at(1)->retention);
  EXPECT_EQ(1, at(1)->tocExists);
  EXPECT_TRUE(same(dt(2005, 6, 7, 8, 9, 10), at(1)->generationsDate));
  // BeginTxn, then the query with the full date ranges whatever was passed.
  DateTime lo, hi;
  dateSetMin(&lo);
  dateSetMax(&hi);
  const Bytes out = sentBytes();
  ASSERT_GE(out.size(), 4u + 90u);
  EXPECT_EQ(kBeginTxn, Bytes(out.begin(), out.begin() + 4));
  const Bytes q(out.begin() + 4, out.end());
  // Four dates of 7 bytes fill offsets 30 to 57 of the query: insertion lower and upper, then
  // expiration lower and upper.
  EXPECT_EQ(cat({dateBytes(lo), dateBytes(hi), dateBytes(lo), dateBytes(hi)}), Bytes(q.begin() + 30, q.begin() + 58));
}

TEST_F(ObjectSetQueries, TheVolumeQuestionIsAnsweredAndReadingGoesOn) {
  caps({6, 10});
  // The volume request comes ahead of the set, so the loop must reply and read on to reach it. Its
  // length is 12 of header, 3 and 20, which makes 35.
  answer(cat({extHdr(0x10000, 35), {1, 1, 1}, zeros(20)}));
  answer(setAnswer("SET", "d", 5));
  answer(endTxn(1, 0));
  ASSERT_EQ(0, query("C:\\sets\\set.vol", 1));
  EXPECT_EQ(1, list_->lnkCount(list_));
  const std::string out = sent();
  const std::string name = "C:\\sets\\set.vol";
  const Bytes resp = cat({extHdr(0x10001, 38 + (uint32_t)name.size()), {1, 1}, ref(0, (unsigned)name.size()), zeros(20), text(name)});
  // Searched for rather than compared whole, because BeginTxn and the query precede the reply in
  // the output.
  EXPECT_NE(std::string::npos, out.find(S(resp)));
}

TEST_F(ObjectSetQueries, TheServersCodesComeBack) {
  caps({6, 10});
  struct Case {
    const char* what;
    Bytes end;
    // With vote 2 the reason is what comes back, so 2 stays 2 here instead of becoming 0; vote 1
    // is the normal end.
    int want;
  } cases[] = {{"nothing matched", endTxn(2, 2), 2}, {"no such set", endTxn(2, 42), 42}, {"end", endTxn(1, 0), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.end);
    EXPECT_EQ(c.want, query());
    sent();
  }
  // Checked after the three cases, as they share one list and none may leave an entry.
  EXPECT_EQ(0, list_->lnkCount(list_));
}
}  // namespace
