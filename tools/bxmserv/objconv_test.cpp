// The object conversation over a scripted transport: verbs built byte by
// byte from the layouts, answers checked at their offsets.
#include "objconv.h"
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include "bxmem.h"
#include "datafile.h"
#include "des.h"
#include "rawclient.h"
#include "session.h"
#include "srvverbs.h"
#include "verbs_archive.h"
#include "verbs_objdata.h"
#include "verbs_fs.h"
#include "verbs_restore.h"
#include "verbs_sched.h"
#include "verbs_txn.h"

namespace {

using rawc::Bytes;
using rawc::get16;
using rawc::get32;
using rawc::refText;

constexpr int64_t kT0 = 1700000000;

class Script : public bxms::Transport {
 public:
  Bytes in;
  size_t pos = 0;
  Bytes out;
  int readExact(void* buf, size_t n, int) override {
    if (in.size() - pos < n) {
      pos = in.size();
      return bxms::TR_CLOSED;
    }
    std::memcpy(buf, in.data() + pos, n);
    pos += n;
    return bxms::TR_OK;
  }
  int writes = 0;
  int writeAll(const void* buf, size_t n) override {
    ++writes;
    const unsigned char* p = (const unsigned char*)buf;
    out.insert(out.end(), p, p + n);
    return bxms::TR_OK;
  }
  bool pause(int) override { return true; }
  std::vector<Bytes> verbs() const {
    std::vector<Bytes> v;
    size_t p = 0;
    while (p + 4 <= out.size()) {
      size_t len = out[p + 2] == 8 ? get32(out, p + 8) : get16(out, p);
      if (len < 4 || p + len > out.size()) break;
      v.emplace_back(out.begin() + (long)p, out.begin() + (long)(p + len));
      p += len;
    }
    return v;
  }
};

using rawc::cat;

Bytes date7(int64_t t) {
  DateTime d;
  bxms::srvDateLocal(t, &d);
  const unsigned char* p = (const unsigned char*)&d;
  return Bytes(p, p + 7);
}

class ObjConvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bxmemInit();
    desInstallSeam();
    char tmpl[] = "/tmp/bxms-conv-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_EQ(bxms::ST_OK, store_.open(dir_ + "/store"));
    for (const char* n : {"NODE1", "NODE2"}) {
      bxms::NodeRecord r;
      r.name = n;
      ASSERT_EQ(0, bxms::srvKeyFromPassword("secret", CP_ASCII, r.key));
      r.registered = r.passwordSet = 1;
      ASSERT_EQ(bxms::ST_OK, store_.addNode(r));
    }
    bxms::PolicySetRec p;
    ASSERT_EQ(bxms::ST_OK, store_.nodePolicy("NODE1", &p));
    cls_ = p.classes.at(0).id;
    bcg_ = p.classes.at(0).backup.id;
    acg_ = p.classes.at(0).archive.id;
    cfg_.authentication = false;
    signOn_ = cat({rawc::bare(29), rawc::signOn("NODE1"), rawc::signOnEnhanced()});
  }
  void TearDown() override {
    store_.close();
    std::filesystem::remove_all(dir_);
  }
  int writes_ = 0;  // writes of the last run
  // Runs one session over the input; the verbs the server sent after the
  // sign-on answers.
  std::vector<Bytes> run(const Bytes& input, const std::string& node = "NODE1", int* endOut = nullptr) {
    Script io;
    io.in = node == "NODE1" ? cat({signOn_, input})
                            : cat({rawc::bare(29), rawc::signOn(node), rawc::signOnEnhanced(), input});
    bxms::Session s(store_, cfg_, io, nullptr, ++sessions_, "test");
    s.setClock(clock_);
    int end = s.run();
    if (endOut) *endOut = end;
    writes_ = io.writes;
    std::vector<Bytes> v = io.verbs();
    EXPECT_GE(v.size(), 4u);
    if (v.size() >= 4) v.erase(v.begin(), v.begin() + 4);  // IdentifyResp, SignOnEResp, SignOnResp, AuthResult
    return v;
  }
  // Adds a file space; its id.
  uint32_t addFs(const std::string& name, const std::string& node = "NODE1") {
    auto v = run(cat({rawc::bare(18), rawc::fsAdd(name), rawc::endTxn(1)}), node);
    EXPECT_EQ(1u, v.size());
    EXPECT_EQ(rawc::endTxn(1, 0), v.at(0));
    bxms::FileSpaceRec f;
    EXPECT_EQ(bxms::ST_OK, store_.findFileSpace(node, name, &f));
    return (uint32_t)f.fsid;
  }
  static void expectEnd(const Bytes& v, unsigned vote, unsigned reason) {
    EXPECT_EQ(rawc::endTxn(vote, reason), v) << "an EndTxn " << vote << "/" << reason << " expected";
  }
  std::string dir_;
  bxms::Store store_;
  bxms::ServerConfig cfg_;
  Bytes signOn_;
  uint32_t cls_ = 0, bcg_ = 0, acg_ = 0;
  int64_t clock_ = kT0;
  int64_t sessions_ = 0;
};

const std::string kAttrs("\x06\x06\x14\x00\x05\x16\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00\x01\x00\x00", 19);
// The first payload of an object begins with the 10-byte data header.
const std::string kHeader("\x80\x02\x01\x00\x00\x00\x00\x00\x00\x00", 10);

// A file space's inventory of more answers than one write holds: every
// active version once, in name order, over several writes, then the end.
TEST_F(ObjConvTest, AnInventoryOfManyWritesAnswersEveryActiveVersionInOrder) {
  const uint32_t fs = addFs("\\\\host\\c$");
  const int kFiles = 9000;  // past two of the store's chunks
  std::vector<bxms::TxnOp> ops;
  for (int i = kFiles - 1; i >= 0; --i) {
    bxms::TxnOp op;
    op.kind = bxms::OP_INSERT;
    op.obj.fsid = fs;
    op.obj.objType = 1;
    op.obj.hl = "\\D";
    char ll[16];
    snprintf(ll, sizeof ll, "\\F%05d", i);
    op.obj.ll = ll;
    op.obj.mgmtClass = cls_;
    op.obj.copyGroup = bcg_;
    op.obj.attrs = std::string(231, 'a');
    ops.push_back(op);
  }
  uint8_t reason = 0;
  std::string why;
  ASSERT_EQ(bxms::ST_OK, store_.applyTxn("NODE1", ops, kT0, &reason, &why)) << why;
  // One version made inactive by a newer one: only the newer is answered.
  ops.resize(1);
  ops[0].obj.ll = "\\F00007";
  ops[0].obj.attrs = std::string(231, 'b');
  ASSERT_EQ(bxms::ST_OK, store_.applyTxn("NODE1", ops, kT0 + 1, &reason, &why)) << why;
  auto v = run(cat({rawc::bare(18), rawc::VerbBuilder(96, 9).u32(4, fs).u8(8, 1).done()}));
  ASSERT_EQ((size_t)kFiles + 1, v.size());
  EXPECT_GT(writes_, 3);
  for (int i = 0; i < kFiles; ++i) {
    const Bytes& a = v[(size_t)i];
    ASSERT_EQ(97u, rawc::code(a)) << i;
    char ll[16];
    snprintf(ll, sizeof ll, "F%05d", i);
    ASSERT_EQ(ll, refText(a, 8, 36)) << i;
    ASSERT_EQ(std::string(231, i == 7 ? 'b' : 'a'), refText(a, 32, 36)) << i;
  }
  expectEnd(v[(size_t)kFiles], 1, 0);
  // Every answer is in the session's verb log, which is written on the way.
  size_t logged = 0;
  for (const bxms::VerbLogRec& r : store_.listVerbLog(sessions_, ""))
    logged += r.dir == '>' && r.code == 97;
  EXPECT_EQ((size_t)kFiles, logged);
  // A file space with nothing: the end alone.
  v = run(cat({rawc::bare(18), rawc::VerbBuilder(96, 9).u32(4, fs + 100).u8(8, 1).done()}));
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(rawc::code(v[0]), rawc::code(rawc::endTxn(1, 0)));
}

TEST_F(ObjConvTest, FileSpacesAddQueryAndTheirAnswers) {
  uint32_t fs = addFs("\\\\host\\c$");
  // FSAdd of the same name: 2/19; FSQry of another node's name finds nothing.
  auto v = run(cat({rawc::bare(18), rawc::fsAdd("\\\\host\\c$"), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 19);
  addFs("\\\\other\\c$", "NODE2");
  v = run(cat({rawc::bare(18), rawc::fsQry("NODE1", "\x18")}));
  ASSERT_EQ(2u, v.size());
  const Bytes& a = v[0];
  ASSERT_EQ(181u, rawc::code(a));  // FSQryRespEnhanced, data area at 76
  EXPECT_EQ("\\\\host\\c$", refText(a, 4, 76));
  EXPECT_EQ(fs, get32(a, 8));
  EXPECT_EQ("NTFS", refText(a, 12, 76));
  EXPECT_EQ(std::string(8, '\x01'), refText(a, 16, 76));
  EXPECT_EQ('\\', a[20]);
  EXPECT_EQ(1252u, get16(a, 21));
  EXPECT_EQ(76u + 9 + 4 + 8, a.size());
  expectEnd(v[1], 1, 0);
  // Plain answers; a pattern that matches nothing ends 2/2.
  cfg_.plainAnswers = true;
  v = run(cat({rawc::bare(18), rawc::fsQry("NODE1", "\\\\HOST\\\x18"), rawc::bare(18), rawc::fsQry("", "x\x18")}));
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ(180u, rawc::code(v[0]));
  EXPECT_EQ(53u + 9 + 4 + 8, v[0].size());
  expectEnd(v[1], 1, 0);
  expectEnd(v[2], 2, 2);
}

TEST_F(ObjConvTest, ABackupWithDataIsQueriedAndRetrievedByteForByte) {
  uint32_t fs = addFs("\\\\host\\c$");
  const std::string part1 = kHeader + "hello, ", part2 = "world";
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\Dir", "\\File.txt", cls_, bcg_, kAttrs, 12),
                    rawc::data(part1), rawc::bare(9), rawc::extData(part2),
                    rawc::backIns(fs, 1, "\\Dir", "\\Empty.txt", cls_, bcg_, kAttrs, 0), rawc::endTxn(1)}));
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ((Bytes{0x00, 0x05, 0x0A, 0xA5, 0x01}), v[0]);  // ConfirmResp 1
  expectEnd(v[1], 1, 0);

  // The pattern arrives upper-cased; the answers keep the case of the insert.
  v = run(cat({rawc::bare(18), rawc::backQry("NODE1", fs, 1, "\\DIR", "\\\x18", 1, true)}));
  ASSERT_EQ(3u, v.size());
  const Bytes& a = v[0];
  ASSERT_EQ(77u, rawc::code(a));  // BackQryRespEnhanced3, data area at 131
  EXPECT_EQ(fs, get32(a, 4));
  EXPECT_EQ(1, a[8]);
  // Separator rule: hl's reference covers ll's leading delimiter.
  EXPECT_EQ("\\Dir\\", refText(a, 9, 131));
  EXPECT_EQ("Empty.txt", refText(a, 13, 131));
  EXPECT_EQ(bcg_, get32(a, 17));
  EXPECT_EQ(cls_, get32(a, 21));
  uint64_t emptyId = rawc::get64(a, 29);
  EXPECT_EQ(1u, get32(a, 29));                      // ids begin at 2^32: both halves travel
  EXPECT_EQ(1, a[58]);                              // active
  EXPECT_EQ(date7(kT0), Bytes(a.begin() + 59, a.begin() + 66));
  EXPECT_EQ(Bytes(7, 0), Bytes(a.begin() + 66, a.begin() + 73));  // an active version does not expire
  EXPECT_EQ(kAttrs, refText(a, 74, 131));
  EXPECT_EQ(0, a[78]);                                            // not a delta
  uint64_t fileId = rawc::get64(v[1], 29);
  EXPECT_EQ("File.txt", refText(v[1], 13, 131));
  EXPECT_EQ(0u, get32(v[1], 37));   // restore order words 1 to 3
  EXPECT_EQ(1u << 16 | 2, get32(v[1], 49));  // a file two delimiters deep
  EXPECT_EQ((uint32_t)fileId, get32(v[1], 53));
  expectEnd(v[2], 1, 0);

  // ObjRtrv: the stored bytes as they came, the empty one with status 5 and
  // no data, an unknown id with status 14.
  const uint64_t unknown = fileId + 1000;
  v = run(cat({rawc::bare(18), rawc::objRtrv({fileId, emptyId, unknown})}));
  ASSERT_EQ(8u, v.size());
  EXPECT_EQ(cat({{0x00, 0x0C, 80, 0xA5}, Bytes(v[0].begin() + 4, v[0].end())}), v[0]);
  EXPECT_EQ(fileId, rawc::get64(v[0], 4));
  // The client signed on with large buffers (capability 7): ExtendedData.
  ASSERT_EQ(0x100u, rawc::code(v[1]));
  EXPECT_EQ(part1 + part2, std::string(v[1].begin() + 12, v[1].end()));
  EXPECT_EQ(13u, v[2].size());
  EXPECT_EQ(81u, rawc::code(v[2]));
  EXPECT_EQ(fileId, rawc::get64(v[2], 4));
  EXPECT_EQ(0, v[2][12]);
  EXPECT_EQ(emptyId, rawc::get64(v[3], 4));
  EXPECT_EQ(81u, rawc::code(v[4]));
  EXPECT_EQ(5, v[4][12]);
  EXPECT_EQ(unknown, rawc::get64(v[5], 4));
  EXPECT_EQ(14, v[6][12]);
  expectEnd(v[7], 1, 0);
  // Another node cannot retrieve it.
  v = run(cat({rawc::bare(18), rawc::objRtrv({fileId})}), "NODE2");
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ(14, v[1][12]);
}

// A transaction of more small streams than it keeps in memory (32 MiB):
// those past the bound go to files, and every one is kept and read back
// exactly.
TEST_F(ObjConvTest, SmallStreamsPastATransactionsMemoryGoToFiles) {
  uint32_t fs = addFs("\\\\host\\c$");
  cfg_.objsPerTxn = 3000;
  const int kObjects = 2100;
  const size_t kSize = 16000;  // streams of 16,010 bytes: 2,095 fit in 32 MiB
  Bytes txn = rawc::bare(18);
  txn.reserve((size_t)kObjects * (kSize + 120));
  std::string body(kSize, '\0');
  for (int i = 0; i < kObjects; ++i) {
    std::snprintf(&body[0], 16, "%08d", i);
    Bytes v = cat({rawc::backIns(fs, 1, "\\D", "\\" + std::to_string(i), cls_, bcg_, kAttrs, (uint32_t)(kSize + 10)),
                   rawc::data(kHeader + body)});
    txn.insert(txn.end(), v.begin(), v.end());
  }
  auto v = run(cat({txn, rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  std::vector<std::string> problems;
  int files = 0, rows = 0;
  ASSERT_EQ(bxms::ST_OK, store_.verifyData(&problems, &files, &rows));
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(5, files);
  EXPECT_EQ(2095, rows);
  // The first and the last come back exactly.
  auto all = store_.listObjects("NODE1", fs, kT0);
  ASSERT_EQ((size_t)kObjects, all.size());
  for (const char* name : {"0", "2099"}) {
    uint64_t id = 0;
    for (const auto& o : all)
      if (o.ll == std::string("\\") + name) id = (uint64_t)o.objid;
    ASSERT_NE(0u, id) << name;
    v = run(cat({rawc::bare(18), rawc::objRtrv({id})}));
    ASSERT_EQ(4u, v.size()) << name;
    std::snprintf(&body[0], 16, "%08d", std::atoi(name));
    EXPECT_TRUE(kHeader + body == std::string(v[1].begin() + 12, v[1].end())) << name;
    EXPECT_EQ(0, v[2][12]) << name;
  }
}

// A data verb that carries nothing leaves the object without stored bytes:
// it is retrieved like one that had no data verb, status 5 and no data.
TEST_F(ObjConvTest, AnObjectWhoseDataVerbsCarriedNothingIsRetrievedWithStatus5) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\Dir", "\\Nil.txt", cls_, bcg_, kAttrs, 0), rawc::data(""),
                    rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  std::vector<bxms::ObjectRec> rows = store_.listObjects("NODE1", fs, kT0);
  ASSERT_EQ(1u, rows.size());
  const uint64_t id = (uint64_t)rows[0].objid;
  v = run(cat({rawc::bare(18), rawc::objRtrv({id})}));
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ(80u, rawc::code(v[0]));
  EXPECT_EQ((Bytes{0x00, 0x0D, 81, 0xA5}), Bytes(v[1].begin(), v[1].begin() + 4));  // EndObjData, no data verb before it
  EXPECT_EQ(13u, v[1].size());
  EXPECT_EQ(id, rawc::get64(v[1], 4));
  EXPECT_EQ(5, v[1][12]);
  expectEnd(v[2], 1, 0);
}

// ObjRtrv's kind says which copies it takes: a backup version for 11 and
// 13, an archive copy for 10, either for 1 and 12; the other copy, or an
// unknown kind, gets status 14 and no data.
TEST_F(ObjConvTest, ObjRtrvKindPicksTheCopies) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\b", cls_, bcg_, kAttrs, 1), rawc::data(kHeader + "B"),
                    rawc::archIns(fs, "\\D", "\\a", cls_, acg_, "d", kAttrs, 1), rawc::data(kHeader + "A"),
                    rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  uint64_t backup = 0, archive = 0;
  for (const auto& o : store_.listObjects("NODE1", fs, kT0)) (o.copyKind == bxms::COPY_BACKUP ? backup : archive) = (uint64_t)o.objid;
  ASSERT_NE(0u, backup);
  ASSERT_NE(0u, archive);
  struct Case {
    unsigned kind;
    bool backupSent, archiveSent;
  } cases[] = {{1, true, true}, {10, false, true}, {11, true, false}, {12, true, true}, {13, true, false}, {7, false, false}};
  for (const Case& c : cases) {
    v = run(cat({rawc::bare(18), rawc::objRtrv({backup, archive}, c.kind)}));
    size_t i = 0;
    for (auto [id, sent, bytes] : {std::tuple{backup, c.backupSent, kHeader + "B"}, std::tuple{archive, c.archiveSent, kHeader + "A"}}) {
      ASSERT_LT(i, v.size()) << c.kind;
      EXPECT_EQ(80u, rawc::code(v[i])) << c.kind;
      EXPECT_EQ(id, rawc::get64(v[i], 4)) << c.kind;
      ++i;
      if (sent) {
        ASSERT_LT(i, v.size()) << c.kind;
        EXPECT_EQ(bytes, std::string(v[i].begin() + 12, v[i].end())) << c.kind;
        ++i;
      }
      ASSERT_LT(i, v.size()) << c.kind;
      ASSERT_EQ(81u, rawc::code(v[i])) << c.kind;
      EXPECT_EQ(id, rawc::get64(v[i], 4)) << c.kind;
      EXPECT_EQ(sent ? 0 : 14, v[i][12]) << c.kind;
      ++i;
    }
    ASSERT_EQ(i + 1, v.size()) << c.kind;
    expectEnd(v[i], 1, 0);
  }
}

// A stream kept in its row and one kept as a file, each changed behind the
// store's back: a retrieve sends the stored bytes and ends each object with
// the failed status, and nothing else breaks.
TEST_F(ObjConvTest, StoredBytesThatNoLongerMatchTheirHashEndTheirObjectFailed) {
  uint32_t fs = addFs("\\\\host\\c$");
  const std::string small = "small stream", large(20000, 'L');
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\small", cls_, bcg_, kAttrs, 22),
                    rawc::data(kHeader + small), rawc::backIns(fs, 1, "\\D", "\\large", cls_, bcg_, kAttrs, 20010),
                    rawc::data(kHeader + large), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  std::vector<uint64_t> ids;
  for (const std::string ll : {"\\small", "\\large"})
    for (const bxms::ObjectRec& o : store_.listObjects("NODE1", fs, kT0))
      if (o.ll == ll) ids.push_back((uint64_t)o.objid);
  ASSERT_EQ(2u, ids.size());
  const std::vector<bxms::ObjectRec> objs = store_.listObjects("NODE1", fs, kT0);
  for (const bxms::ObjectRec& o : objs) {
    std::string bytes;
    if (o.ll == "\\small") {
      ASSERT_EQ(bxms::ST_OK, store_.readInlineData(o.dataHash, &bytes));  // kept in its row
      sqlite3* db = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/store/bxmserv.db").c_str(), &db));
      // Its last byte changed, its size kept.
      const std::string sql = "UPDATE objdata SET bytes = substr(bytes, 1, length(bytes) - 1) || X'21' WHERE digest = X'" +
                              o.dataHash + "'";
      EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
      sqlite3_close(db);
    } else {
      ASSERT_EQ(bxms::ST_NOT_FOUND, store_.readInlineData(o.dataHash, &bytes));  // a file
      std::string changed = kHeader + large;
      changed.back() = 'x';
      std::ofstream(bxms::dataPath(store_.dataDir(), o.dataHash), std::ios::binary | std::ios::trunc) << changed;
    }
  }
  v = run(cat({rawc::bare(18), rawc::objRtrv(ids)}));
  ASSERT_EQ(7u, v.size());
  for (size_t at : {2u, 5u}) {
    ASSERT_EQ(81u, rawc::code(v[at])) << at;
    EXPECT_EQ(OBJDATA_FAILED, v[at][12]) << at;
  }
  EXPECT_EQ(ids[0], rawc::get64(v[2], 4));
  EXPECT_EQ(ids[1], rawc::get64(v[5], 4));
  expectEnd(v[6], 1, 0);
}

TEST_F(ObjConvTest, AClientWithoutLargeBuffersGetsDataVerbsOfAtMost32764Bytes) {
  signOn_[4 + 26] &= 0xFE;  // SignOn (after the 4-byte Identify) byte 26: client capability 7 off
  uint32_t fs = addFs("\\\\host\\c$");
  std::string big(40000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = (char)('a' + i % 26);
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\big", cls_, bcg_, kAttrs, 40010),
                    rawc::data(kHeader + big.substr(0, 20000)), rawc::data(big.substr(20000)), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  uint64_t id = (uint64_t)store_.listObjects("NODE1", fs, kT0).at(0).objid;
  v = run(cat({rawc::bare(18), rawc::objRtrv({id})}));
  ASSERT_EQ(5u, v.size());
  ASSERT_EQ(7u, rawc::code(v[1]));
  ASSERT_EQ(7u, rawc::code(v[2]));
  EXPECT_EQ(4u + 32764, v[1].size());
  EXPECT_EQ(kHeader + big, std::string(v[1].begin() + 4, v[1].end()) + std::string(v[2].begin() + 4, v[2].end()));
  EXPECT_EQ(0, v[3][12]);
}

TEST_F(ObjConvTest, PlainAnswersAndVersionStates) {
  uint32_t fs = addFs("\\\\host\\c$");
  for (int64_t day = 0; day < 2; ++day) {
    clock_ = kT0 + day * 86400;
    auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\A", cls_, bcg_, kAttrs, 1, false),
                      rawc::data(kHeader + "v"), rawc::endTxn(1)}));
    ASSERT_EQ(1u, v.size());
    expectEnd(v[0], 1, 0);
  }
  cfg_.plainAnswers = true;
  auto v = run(cat({rawc::bare(18), rawc::backQry("NODE1", fs, 1, "\\D", "\\A", 3)}));
  ASSERT_EQ(3u, v.size());
  // BackQryResp: data area at 66; state at 46, insertion date at 47, expiration at 54.
  unsigned states = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(14u, rawc::code(v[i]));
    EXPECT_EQ("\\D\\", refText(v[i], 9, 66));
    EXPECT_EQ("A", refText(v[i], 13, 66));
    states |= 1u << v[i][46];
    if (v[i][46] == 2) {
      EXPECT_EQ(date7(kT0), Bytes(v[i].begin() + 47, v[i].begin() + 54));
      EXPECT_EQ(date7(kT0 + 86400 + 30 * 86400), Bytes(v[i].begin() + 54, v[i].begin() + 61));  // retextra 30
    }
  }
  EXPECT_EQ((1u << 1) | (1u << 2), states);
  expectEnd(v[2], 1, 0);
}

// A point-in-time history: A inserted at day 0 and deleted at day 2, B
// inserted at day 1, C inserted at day 0 and again at day 3.
TEST_F(ObjConvTest, PointInTimeAnswersActiveQueryAndTheOtherForms) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto at = [&](int64_t halfDays, const Bytes& txn) {
    clock_ = kT0 + halfDays * 43200;
    auto v = run(txn);
    ASSERT_EQ(1u, v.size());
    expectEnd(v[0], 1, 0);
  };
  auto ins = [&](const char* ll) {
    return cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", ll, cls_, bcg_, kAttrs, 1), rawc::data(kHeader), rawc::endTxn(1)});
  };
  at(0, ins("\\A"));
  at(0, ins("\\C"));
  at(2, ins("\\B"));
  at(4, cat({rawc::bare(18), rawc::backDel(fs, 1, "\\D", "\\A", bcg_), rawc::endTxn(1)}));
  at(6, ins("\\C"));
  clock_ = kT0 + 10 * 43200;
  auto pit = [&](unsigned selector) {
    rawc::VerbBuilder q(74, 44);
    q.text(4, "NODE1").u32(8, fs).u8(12, 1).u8(13, selector);
    Bytes d1 = date7(kT0 + 43200), d2 = date7(kT0 + 5 * 43200);
    for (int i = 0; i < 7; ++i) q.b[14 + i] = d1[(size_t)i], q.b[21 + i] = d2[(size_t)i];
    return cat({rawc::bare(18), q.done()});
  };
  struct Case {
    bool plain;
    unsigned selector;
    uint32_t code;
    size_t data;
    const char* name;
    unsigned state;
  } cases[] = {
      {false, 1, 76, 99, "A", 1},  // not in the inventory at day 2.5: the client deletes it
      {false, 2, 76, 99, "B", 2},  // in it and newer than day 0.5: the client restores it
      {true, 1, 75, 61, "A", 1},
      {true, 2, 75, 61, "B", 2},
  };
  for (const Case& c : cases) {
    cfg_.plainAnswers = c.plain;
    auto v = run(pit(c.selector));
    ASSERT_EQ(2u, v.size()) << c.selector;
    ASSERT_EQ(c.code, rawc::code(v[0]));
    EXPECT_EQ(c.state, v[0][4]);
    EXPECT_EQ("\\D\\", refText(v[0], 5, c.data));
    EXPECT_EQ(c.name, refText(v[0], 9, c.data));
    EXPECT_EQ(kAttrs, refText(v[0], 41, c.data));
    if (!c.plain) {
      EXPECT_EQ(1, v[0][45]);  // the object type
    }
    expectEnd(v[1], 1, 0);
  }
  // BackActiveQry (96, 9 bytes): the active versions of the file space,
  // BackActiveQryResp (97, data area at 36) without file-space id.
  auto v = run(cat({rawc::bare(18), rawc::VerbBuilder(96, 9).u32(4, fs).u8(8, 1).done()}));
  ASSERT_EQ(3u, v.size());
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(97u, rawc::code(v[(size_t)i]));
    names.push_back(refText(v[(size_t)i], 8, 36));
    EXPECT_EQ(kAttrs, refText(v[(size_t)i], 32, 36));
    EXPECT_EQ(bcg_, get32(v[(size_t)i], 12));
  }
  EXPECT_EQ((std::vector<std::string>{"B", "C"}), names);
  expectEnd(v[2], 1, 0);
  // BackQry with enhanced answers: BackQryRespEnhanced2 (89, data area at 94).
  cfg_.plainAnswers = false;
  v = run(cat({rawc::bare(18), rawc::backQry("NODE1", fs, 1, "\\D", "\\C", 3)}));
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ(89u, rawc::code(v[0]));
  EXPECT_EQ("C", refText(v[0], 13, 94));
  EXPECT_EQ(kAttrs, refText(v[0], 74, 94));
  // EndTxnEnhanced is answered in its own form; a restore ends with the
  // extended end when so set.
  v = run(cat({rawc::bare(18), rawc::VerbBuilder(60, 26).u8(4, 1).done()}));
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(cat({{0x00, 0x1A, 60, 0xA5, 1, 0}, Bytes(20, 0)}), v[0]);
  cfg_.restoreEndStream = true;
  v = run(rawc::noQueryRestore("NODE1", fs, "\\NONE\\", "\x18", "b"));
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(cat({{0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x00, 0x1D, 0x02}, Bytes(16, 0)}), v[0]);
}

TEST_F(ObjConvTest, AFailingTransactionAbortsWithItsReasonAndKeepsNothing) {
  uint32_t fs = addFs("\\\\host\\c$");
  cfg_.objsPerTxn = 2;
  auto ins = [&](const std::string& ll, uint32_t mc, uint32_t cg) {
    return rawc::backIns(fs, 1, "\\D", ll, mc, cg, kAttrs, 3);
  };
  struct Case {
    const char* name;
    Bytes txn;
    unsigned reason;
  } cases[] = {
      {"data without an insert", cat({rawc::bare(18), rawc::data("xyz"), rawc::endTxn(1)}), 136},
      {"a class the active set lacks", cat({rawc::bare(18), ins("\\A", 999, bcg_), rawc::endTxn(1)}), 31},
      {"an archive copy group on a backup", cat({rawc::bare(18), ins("\\A", cls_, acg_), rawc::endTxn(1)}), 31},
      {"past objspertxn",
       cat({rawc::bare(18), ins("\\A", cls_, bcg_), ins("\\B", cls_, bcg_), ins("\\C", cls_, bcg_), rawc::endTxn(1)}),
       32},
      {"an update of a missing object",
       cat({rawc::bare(18), ins("\\A", cls_, bcg_), rawc::backUpd(fs, 1, "\\D", "\\NONE", bcg_, "x"), rawc::endTxn(1)}),
       2},
      {"the client's vote 2", cat({rawc::bare(18), ins("\\A", cls_, bcg_), rawc::data("abc"), rawc::endTxn(2, 7)}), 7},
      {"a malformed insert", cat({rawc::bare(18), Bytes{0x00, 0x10, 198, 0xA5, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0},
                                  rawc::endTxn(1)}),
       136},
  };
  for (const Case& c : cases) {
    auto v = run(c.txn);
    ASSERT_EQ(1u, v.size()) << c.name;
    expectEnd(v[0], 2, c.reason);
    std::vector<bxms::ObjectRec> rows = store_.listObjects("NODE1", 0, kT0);
    EXPECT_TRUE(rows.empty()) << c.name;
  }
  std::vector<std::string> problems;
  ASSERT_EQ(bxms::ST_OK, store_.verifyData(&problems));
  EXPECT_TRUE(problems.empty());
  int temps = 0, orphans = 0;
  ASSERT_EQ(bxms::ST_OK, store_.cleanData(&temps, &orphans));
  EXPECT_EQ(0, temps + orphans);  // nothing was left behind
  // The session goes on after an aborted transaction.
  auto v = run(cat({cases[0].txn, rawc::bare(18), ins("\\OK", cls_, bcg_), rawc::endTxn(1)}));
  ASSERT_EQ(2u, v.size());
  expectEnd(v[1], 1, 0);
}

TEST_F(ObjConvTest, ArchiveCopiesQueryAndDelete) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::archIns(fs, "\\D", "\\Kept.doc", cls_, acg_, "Year end", kAttrs, 3),
                    rawc::data(kHeader + "abc"), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  v = run(cat({rawc::bare(18), rawc::archQry("NODE1", fs, "\\D", "\\\x18", "YEAR\x18")}));
  ASSERT_EQ(2u, v.size());
  const Bytes& a = v[0];
  ASSERT_EQ(195u, rawc::code(a));  // ArchQryRespEnhanced2, data area at 97
  EXPECT_EQ("Year end", refText(a, 72, 97));
  EXPECT_EQ(date7(kT0), Bytes(a.begin() + 58, a.begin() + 65));
  EXPECT_EQ(date7(kT0 + 365 * 86400), Bytes(a.begin() + 65, a.begin() + 72));  // retver 365
  uint64_t id = rawc::get64(a, 29);
  v = run(cat({rawc::bare(18), rawc::archQry("NODE1", fs, "\\D", "\\\x18", "OTHER")}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 2);
  Bytes del = rawc::VerbBuilder(136, 12).u32(4, (uint32_t)(id >> 32)).u32(8, (uint32_t)id).done();
  v = run(cat({rawc::bare(18), del, rawc::endTxn(1), rawc::bare(18), del, rawc::endTxn(1)}));
  ASSERT_EQ(2u, v.size());
  expectEnd(v[0], 1, 0);
  expectEnd(v[1], 2, 2);  // gone already
}

TEST_F(ObjConvTest, ANoQueryRestoreStreamsInGroupsWithConfirms) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 2, "\\D", "\\Sub", cls_, bcg_, kAttrs, 0),
                    rawc::backIns(fs, 1, "\\D\\Sub", "\\b.txt", cls_, bcg_, kAttrs, 3), rawc::data(kHeader + "bbb"),
                    rawc::backIns(fs, 1, "\\D", "\\a.txt", cls_, bcg_, kAttrs, 3), rawc::data(kHeader + "aaa"),
                    rawc::backIns(fs, 1, "\\Other", "\\c.txt", cls_, bcg_, kAttrs, 3), rawc::data(kHeader + "ccc"),
                    rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  cfg_.restoreGroup = 2;
  cfg_.confirmEvery = 2;
  // \D and below: the directory, then a.txt, then Sub's b.txt.
  v = run(cat({rawc::noQueryRestore("NODE1", fs, "\\D\\\x18", "\x18", "request block"), rawc::confirmRespNum(3),
               rawc::endTxnResp(), rawc::endTxnResp()}));
  std::vector<uint32_t> codes;
  for (const Bytes& x : v) codes.push_back(rawc::code(x));
  // dir: insert, end (no data); a.txt: insert, data, end; Confirm; EndTxn;
  // b.txt: insert, data, end; EndTxn; EndNoQueryRestore.
  EXPECT_EQ((std::vector<uint32_t>{197, 81, 197, 0x100, 81, 9, 19, 197, 0x100, 81, 19, 85}), codes);
  ASSERT_EQ(12u, v.size());
  EXPECT_EQ("\\D\\", refText(v[0], 9, 79));
  EXPECT_EQ("Sub", refText(v[0], 13, 79));
  EXPECT_EQ(2, v[0][8]);
  EXPECT_EQ(5, v[1][12]);  // the directory has no stored bytes
  EXPECT_EQ("a.txt", refText(v[2], 13, 79));
  EXPECT_EQ(kAttrs, refText(v[2], 29, 79));
  EXPECT_EQ(kHeader + "aaa", std::string(v[3].begin() + 12, v[3].end()));
  EXPECT_EQ(0, v[4][12]);
  expectEnd(v[6], 1, 0);
  EXPECT_EQ("\\D\\Sub\\", refText(v[7], 9, 79));
  EXPECT_EQ((Bytes{0x00, 0x05, 85, 0xA5, 0x00}), v[11]);
  // Complete: nothing is restartable.
  EXPECT_TRUE(store_.listRestores("NODE1").empty());
  // Without subdirectories (the hl with the delimiter only) and plain inserts.
  cfg_.plainAnswers = true;
  cfg_.confirmEvery = 0;
  v = run(cat({rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "b"), rawc::endTxnResp(), rawc::endTxnResp()}));
  codes.clear();
  for (const Bytes& x : v) codes.push_back(rawc::code(x));
  EXPECT_EQ((std::vector<uint32_t>{143, 81, 143, 0x100, 81, 19, 85}), codes);
  // Nothing matches: status 2.
  v = run(rawc::noQueryRestore("NODE1", fs, "\\NONE\\", "\x18", "b"));
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ((Bytes{0x00, 0x05, 85, 0xA5, 0x02}), v[0]);
}

// A restore's inserts, data and ends leave in a few large writes, not a
// write a verb; the bytes are the same.
TEST_F(ObjConvTest, ARestoreStreamGoesOutInFewWrites) {
  uint32_t fs = addFs("\\\\host\\c$");
  constexpr int kFiles = 200;
  Bytes txn = rawc::bare(18);
  for (int i = 0; i < kFiles; ++i) {
    const std::string body = kHeader + std::string(600, (char)('a' + i % 26));
    txn = cat({txn, rawc::backIns(fs, 1, "\\D", "\\f" + std::to_string(i), cls_, bcg_, kAttrs, 600),
               rawc::data(body)});
  }
  auto v = run(cat({txn, rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  cfg_.restoreGroup = 1000;
  v = run(cat({rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "b"), rawc::endTxnResp()}));
  ASSERT_EQ(3u * kFiles + 2, v.size());  // insert, data, end each; EndTxn; EndNoQueryRestore
  size_t bytes = 0;
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(0x100u, rawc::code(v[3 * i + 1])) << i;
    bytes += v[3 * i + 1].size() - 12;
  }
  EXPECT_EQ(kFiles * (size_t)(kHeader.size() + 600), bytes);
  // The sign-on's answers, the stream up to the EndTxn the client answers,
  // the end: about 140 KB, each part in one write.
  EXPECT_LE(writes_, 4) << v.size() << " verbs";
}

TEST_F(ObjConvTest, ANoQueryRestoreCutOffIsListedRestartedAndCancelled) {
  uint32_t fs = addFs("\\\\host\\c$");
  Bytes txn = rawc::bare(18);
  for (char c : std::string("abcde"))
    txn = cat({txn, rawc::backIns(fs, 1, "\\D", std::string("\\") + c, cls_, bcg_, kAttrs, 1),
               rawc::data(kHeader + c)});
  auto v = run(cat({txn, rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  cfg_.restoreGroup = 2;
  const std::string block = std::string("\x01\x00\x01\x00\x04", 5) + "\\D\\*" + std::string("\x00\x00\x00", 3);
  Bytes nqr = rawc::noQueryRestore("NODE1", fs, "\\D\\\x18", "\x18", block);
  // The client goes away after the first group.
  int end = 0;
  v = run(cat({nqr, rawc::endTxnResp()}), "NODE1", &end);
  EXPECT_EQ(bxms::END_CLOSED, end);
  auto listed = store_.listRestores("NODE1");
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(2, listed[0].done);

  // VB_RestoreQryResp gives the request block back byte for byte.
  v = run(cat({rawc::bare(18), rawc::restoreQry("NODE1")}));
  ASSERT_EQ(2u, v.size());
  const Bytes& r = v[0];
  ASSERT_EQ(99u, rawc::code(r));
  EXPECT_EQ("NODE1", refText(r, 4, 65));
  EXPECT_EQ(block, refText(r, 49, 65));
  EXPECT_EQ(5, r[12]);                      // the request's object type
  EXPECT_EQ(2, r[34]);                      // its mount prompting
  EXPECT_EQ((uint32_t)listed[0].id, get32(r, 41));
  EXPECT_EQ(date7(kT0), Bytes(r.begin() + 24, r.begin() + 31));
  EXPECT_EQ(2097152u, get32(r, 45));
  expectEnd(v[1], 1, 0);
  // Another node sees none of it.
  v = run(cat({rawc::bare(18), rawc::restoreQry("NODE2")}), "NODE2");
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 2);

  // Restarted: the objects after the acknowledged group, then the end.
  Bytes restart = rawc::noQueryRestore("NODE1", fs, "\\D\\\x18", "\x18", block, true);
  v = run(cat({restart, rawc::endTxnResp(), rawc::endTxnResp()}));
  std::vector<std::string> names;
  for (const Bytes& x : v)
    if (rawc::code(x) == 197) names.push_back(refText(x, 13, 79));
  EXPECT_EQ((std::vector<std::string>{"c", "d", "e"}), names);
  EXPECT_EQ(85u, rawc::code(v.back()));
  EXPECT_EQ(0, v.back()[4]);
  EXPECT_TRUE(store_.listRestores("NODE1").empty());
  // A restart nobody can continue: status 37.
  v = run(restart);
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ((Bytes{0x00, 0x05, 85, 0xA5, 37}), v[0]);

  // Cut off again, then cancelled by its id and start date; a wrong date is refused.
  run(cat({nqr, rawc::endTxnResp()}));
  listed = store_.listRestores("NODE1");
  ASSERT_EQ(1u, listed.size());
  v = run(cat({rawc::bare(18), rawc::cancelRestore((uint32_t)listed[0].id, date7(kT0 + 1)), rawc::bare(18),
               rawc::cancelRestore((uint32_t)listed[0].id, date7(kT0))}));
  ASSERT_EQ(2u, v.size());
  expectEnd(v[0], 2, 2);
  expectEnd(v[1], 1, 0);
  EXPECT_TRUE(store_.listRestores("NODE1").empty());
}

// VB_RestoreQry's owner pattern picks the broken-off restores it lists
// (empty: all); a request for every owner (0x18) is listed to any owner.
TEST_F(ObjConvTest, RestartableRestoresListedByOwnerPattern) {
  uint32_t fs = addFs("\\\\host\\c$");
  Bytes txn = rawc::bare(18);
  for (const char* o : {"", "BOB"})
    for (char c : std::string("ab"))
      txn = cat({txn, rawc::backIns(fs, 1, "\\D", std::string("\\") + o + c, cls_, bcg_, kAttrs, 1, true, o),
                 rawc::data(kHeader + c)});
  ASSERT_EQ(1u, run(cat({txn, rawc::endTxn(1)})).size());
  cfg_.restoreGroup = 1;
  for (const char* o : {"", "BOB", "\x18"}) {
    int end = 0;
    run(cat({rawc::noQueryRestore("NODE1", fs, "\\D\\\x18", "\x18", "blk", false, 2, o), rawc::endTxnResp()}),
        "NODE1", &end);
    ASSERT_EQ(bxms::END_CLOSED, end) << o;
  }
  ASSERT_EQ(3u, store_.listRestores("NODE1").size());
  struct Case {
    const char* pattern;
    std::vector<std::string> owners;
  } cases[] = {
      {"", {"", "BOB", "\x18"}},      {"\x18", {"", "BOB", "\x18"}}, {"BOB", {"BOB", "\x18"}},
      {"bob", {"BOB", "\x18"}},       {"B\x19" "B", {"BOB", "\x18"}},  {"ALICE", {"\x18"}},
  };
  for (const Case& c : cases) {
    auto v = run(cat({rawc::bare(18), rawc::restoreQry("NODE1", c.pattern)}));
    ASSERT_FALSE(v.empty()) << c.pattern;
    std::vector<std::string> owners;
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      ASSERT_EQ(99u, rawc::code(v[i])) << c.pattern;
      owners.push_back(refText(v[i], 13, 65));
    }
    std::sort(owners.begin(), owners.end());
    std::vector<std::string> want = c.owners;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, owners) << c.pattern;
    expectEnd(v.back(), 1, 0);
  }
  // Without the every-owner request (the last made), ALICE matches none: 2/2.
  int64_t last = 0;
  for (const auto& r : store_.listRestores("NODE1")) last = std::max(last, r.id);
  ASSERT_EQ(bxms::ST_OK, store_.restoreEnd(last));
  auto v = run(cat({rawc::bare(18), rawc::restoreQry("NODE1", "ALICE")}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 2);
}

TEST_F(ObjConvTest, AMediaMountOnlyWhenTheClientAnswersThem) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 1), rawc::data(kHeader),
                    rawc::endTxn(1)}));
  bxms::FaultRecord f;
  f.verb = 83;
  f.kind = bxms::FAULT_MOUNT;
  f.value = 1;
  ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  // Byte 27 is 2: no MediaMount.
  v = run(cat({rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "b", false, 2), rawc::endTxnResp()}));
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(197u, rawc::code(v[0]));
  // Byte 27 is 1: MediaMount (87, data area at 20) before the object; the
  // answer 3 skips the object.
  v = run(cat({rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "b", false, 1), rawc::mediaMountResp(3)}));
  ASSERT_EQ(2u, v.size());
  ASSERT_EQ(87u, rawc::code(v[0]));
  EXPECT_EQ("FILE", refText(v[0], 8, 20));
  EXPECT_EQ(85u, rawc::code(v[1]));
  // The answer 1 goes on.
  v = run(cat({rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "b", false, 1), rawc::mediaMountResp(1),
               rawc::endTxnResp()}));
  ASSERT_GE(v.size(), 2u);
  EXPECT_EQ(87u, rawc::code(v[0]));
  EXPECT_EQ(197u, rawc::code(v[1]));
  EXPECT_EQ(85u, rawc::code(v.back()));
}

TEST_F(ObjConvTest, OptionAndPolicySetsAsRecordsAndItems) {
  auto v = run(cat({rawc::bare(18), rawc::optQry()}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 2);  // no option set
  ASSERT_EQ(bxms::ST_OK, store_.setNodeOption("NODE1", 222, "EXCLUDE \\tmp\\*", false, true));
  ASSERT_EQ(bxms::ST_OK, store_.setNodeOption("NODE1", 130, "YES", true, false));
  v = run(cat({rawc::bare(18), rawc::optQry()}));
  ASSERT_EQ(2u, v.size());
  ASSERT_EQ(163u, rawc::code(v[0]));  // OptQryResp, data area at 20
  std::string recs = refText(v[0], 4, 20);
  EXPECT_EQ(std::string("\x00\x13\x00\xDE\x00", 5) + "EXCLUDE \\tmp\\*" + std::string("\x00\x08\x00\x82\x01", 5) + "YES",
            recs);
  expectEnd(v[1], 1, 0);

  v = run(cat({rawc::bare(18), rawc::psQry("NODE1")}));
  ASSERT_EQ(2u, v.size());
  ASSERT_EQ(161u, rawc::code(v[0]));  // PSQryResp, data area at 8
  std::string items = refText(v[0], 4, 8);
  // The set-level items in order, 2040 before the class.
  std::vector<unsigned> top;
  for (size_t p = 0; p + 4 <= items.size();) {
    unsigned len = (unsigned char)items[p] << 8 | (unsigned char)items[p + 1];
    top.push_back((unsigned char)items[p + 2] << 8 | (unsigned char)items[p + 3]);
    ASSERT_GE(len, 4u);
    p += len;
  }
  EXPECT_EQ((std::vector<unsigned>{2010, 2020, 2030, 2040, 2050, 2060, 2070, 2080, 3000}), top);
  EXPECT_EQ(std::string("\x00\x0C\x07\xDA", 4) + "STANDARD", items.substr(0, 12));
  expectEnd(v[1], 1, 0);
  // A set too long for one answer goes in several, split between whole classes.
  for (int i = 0; i < 400; ++i)
    ASSERT_EQ(bxms::ST_OK, store_.defineClass("STANDARD", "STANDARD", "CLASS" + std::to_string(i),
                                              std::string(60, 'd'), false));
  std::string why;
  ASSERT_EQ(bxms::ST_OK, store_.activatePolicySet("STANDARD", "STANDARD", kT0, &why));
  v = run(cat({rawc::bare(18), rawc::psQry("NODE1")}));
  ASSERT_GE(v.size(), 3u);
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    std::string part = refText(v[i], 4, 8);
    size_t p = 0;
    while (p + 4 <= part.size()) p += (unsigned char)part[p] << 8 | (unsigned char)part[p + 1];
    EXPECT_EQ(part.size(), p) << "answer " << i << " ends inside an item";
    EXPECT_LE(v[i].size(), 32768u);
  }
  expectEnd(v.back(), 1, 0);
  // A name that is neither the node nor its domain: no set.
  v = run(cat({rawc::bare(18), rawc::psQry("ELSEWHERE")}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 2);
}

TEST_F(ObjConvTest, SchedulesPendingStartedReportedAndListed) {
  auto v = run(rawc::csQryPending("NODE1"));
  ASSERT_EQ(1u, v.size());
  // Nothing pending: name length 0, values 3 to 5 not sent, value 6 zero.
  EXPECT_EQ(33u, rawc::code(v[0]));
  EXPECT_EQ(49u, v[0].size());
  EXPECT_EQ(0u, get16(v[0], 10));
  EXPECT_EQ(0xFFFFu, get16(v[0], 39));
  EXPECT_EQ(0xFFFFu, get16(v[0], 43));
  EXPECT_EQ(0u, get32(v[0], 45));
  bxms::ScheduleRec s;
  s.domain = "STANDARD";
  s.name = "NIGHTLY";
  s.action = 0;
  s.objects = "c:\\data\\*";
  s.options = "-subdir=yes";
  s.start = kT0 + 600;
  s.durationMin = 60;
  s.periodMin = 1440;
  ASSERT_EQ(bxms::ST_OK, store_.defineSchedule(s));
  ASSERT_EQ(bxms::ST_OK, store_.associateSchedule("STANDARD", "NIGHTLY", "NODE1"));
  v = run(rawc::csQryPending("NODE1"));
  ASSERT_EQ(1u, v.size());
  const Bytes& p = v[0];
  EXPECT_EQ("NIGHTLY", refText(p, 8, 49));
  EXPECT_EQ(date7(kT0 + 600), Bytes(p.begin() + 12, p.begin() + 19));
  EXPECT_EQ(10u, get32(p, 19));  // minutes until the window
  EXPECT_EQ(60u, get32(p, 23));
  EXPECT_EQ(0u, get32(p, 27));
  EXPECT_EQ("-subdir=yes", refText(p, 31, 49));
  EXPECT_EQ("c:\\data\\*", refText(p, 35, 49));
  // Started and reported: ConfirmResp 1; the window is done.
  v = run(cat({rawc::csStart("NODE1", "NIGHTLY", date7(kT0 + 600)),
               rawc::csStart("NODE1", "NIGHTLY", date7(kT0 + 600), true, 12), rawc::csStart("NODE1", "OTHER", date7(kT0))}));
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ((Bytes{0x00, 0x05, 0x0A, 0xA5, 0x01}), v[0]);
  EXPECT_EQ((Bytes{0x00, 0x05, 0x0A, 0xA5, 0x01}), v[1]);
  EXPECT_EQ((Bytes{0x00, 0x05, 0x0A, 0xA5, 0x02}), v[2]);  // no such schedule of the node
  auto events = store_.listScheduleEvents("NODE1");
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(12, events[0].result);
  EXPECT_EQ(kT0 + 600, events[0].windowStart);
  v = run(rawc::csQryPending("NODE1"));
  EXPECT_EQ(date7(kT0 + 600 + 86400), Bytes(v[0].begin() + 12, v[0].begin() + 19));
  // The list: CSQrySchedResp (37, data area at 61).
  v = run(cat({rawc::bare(18), rawc::csQrySchedules("NODE1")}));
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ("NIGHTLY", refText(v[0], 8, 61));
  EXPECT_EQ(5u, get32(v[0], 16));   // priority
  EXPECT_EQ(1u, get32(v[0], 34));   // duration 1 hour
  EXPECT_EQ(1u, get32(v[0], 38));
  EXPECT_EQ(1u, get32(v[0], 42));   // period 1 day
  EXPECT_EQ(2u, get32(v[0], 46));
  expectEnd(v[1], 1, 0);
}

TEST_F(ObjConvTest, EventLogIsKeptAnywhereAndNeverAnswered) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::eventLog(14010, 2, "ins", "ANS1234E text"), rawc::bare(18),
                    rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 1), rawc::eventLog(14011, 1, "", "x"),
                    rawc::data(kHeader), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  auto ev = store_.listEvents("NODE1");
  ASSERT_EQ(2u, ev.size());
  EXPECT_EQ(14010, ev[0].msgNo);
  EXPECT_EQ("ins", ev[0].inserts);
  EXPECT_EQ("ANS1234E text", ev[0].text);
  EXPECT_EQ(14011, ev[1].msgNo);
}

TEST_F(ObjConvTest, DeferredTransactionsCommitWithTheGroup) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::beginTxnEnhanced(0, 77), rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 1),
                    rawc::data(kHeader), rawc::endTxn(3), rawc::beginTxnEnhanced(0, 77),
                    rawc::backIns(fs, 1, "\\D", "\\b", cls_, bcg_, kAttrs, 1), rawc::data(kHeader), rawc::endTxn(5)}));
  ASSERT_EQ(2u, v.size());
  expectEnd(v[0], 4, 0);  // deferred
  expectEnd(v[1], 1, 0);
  auto rows = store_.listObjects("NODE1", fs, kT0);
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(77u, rows[0].groupId);
}


// ---- verbs built by the client's codec ----

template <typename F>
Bytes built(F build) {
  unsigned char buf[4096];
  uint32_t len = 0;
  EXPECT_EQ(0, build(buf, (uint32_t)sizeof buf, &len));
  return Bytes(buf, buf + len);
}
Bytes endTxnEnh(unsigned vote, unsigned reason = 0) {
  vbEndTxnEnhanced e{(uint8_t)vote, (uint8_t)reason, 0, 0};
  return built([&](unsigned char* b, uint32_t c, uint32_t* l) { return vbBuildEndTxnEnhanced(b, c, &e, l); });
}
Bytes archDel(uint64_t id) {
  vbArchDel d{(uint32_t)(id >> 32), (uint32_t)id};
  return built([&](unsigned char* b, uint32_t c, uint32_t* l) { return vbBuildArchDel(b, c, &d, l); });
}
Bytes fsDel(uint32_t fsid, unsigned kind) {
  vbFSDel d{fsid, (uint8_t)kind};
  return built([&](unsigned char* b, uint32_t c, uint32_t* l) { return vbBuildFSDel(b, c, &d, l); });
}
Bytes fsUpd(uint32_t fsid, unsigned kind) {
  vbFSUpd u{};
  u.fsID = fsid;
  u.kind = (uint16_t)kind;
  return built([&](unsigned char* b, uint32_t c, uint32_t* l) { return vbBuildFSUpd(b, c, CP_ASCII, &u, l); });
}
Bytes csQryPrompted(const std::string& node, const std::string& address, const std::string& port) {
  vbCSQryPending q{};
  q.node = vbText{node.data(), (uint32_t)node.size()};
  q.specific = 1;
  q.second = vbText{address.data(), (uint32_t)address.size()};
  q.first = vbText{port.data(), (uint32_t)port.size()};
  return built([&](unsigned char* b, uint32_t c, uint32_t* l) { return vbBuildCSQryPending(b, c, CP_ASCII, &q, l); });
}
Bytes objNoQry(const std::string& setNode, const std::string& fs, const std::string& hl, const std::string& ll,
               bool last) {
  vbObjNoQryRestore r{};
  r.version = 1;
  r.setNode = vbText{setNode.data(), (uint32_t)setNode.size()};
  r.setName = vbText{"SET1", 4};
  r.setType = 7;
  r.node = vbText{"NODE1", 5};
  r.objType = 255;
  r.fsName = vbText{fs.data(), (uint32_t)fs.size()};
  r.includeTopDir = 2;
  r.maxTxnByteLimit = 2097152;
  r.lastRequested = last ? 1 : 0;
  return built([&](unsigned char* b, uint32_t c, uint32_t* l) {
    return vbBuildObjNoQryRestore(b, c, CP_ASCII, &r, vbText{hl.data(), (uint32_t)hl.size()},
                                  vbText{ll.data(), (uint32_t)ll.size()}, '\\', l);
  });
}
// EndTxnEnhanced (60, 26 bytes): vote 4, reason 5, deferred vote 6, deferred reason 7.
void expectEndEnh(const Bytes& v, unsigned vote, unsigned reason, unsigned dVote, unsigned dReason) {
  ASSERT_EQ(26u, v.size());
  EXPECT_EQ(60u, rawc::code(v));
  EXPECT_EQ(vote, v[4]);
  EXPECT_EQ(reason, v[5]);
  EXPECT_EQ(dVote, v[6]) << "deferred vote";
  EXPECT_EQ(dReason, v[7]) << "deferred reason";
  EXPECT_EQ(Bytes(18, 0), Bytes(v.begin() + 8, v.end()));
}

TEST_F(ObjConvTest, ADeferredVoteIsDecidedWithTheNextTransaction) {
  uint32_t fs = addFs("\\\\host\\c$");
  uint32_t other = addFs("\\\\other\\c$", "NODE2");
  auto ins = [&](uint32_t f, const char* ll) {
    return cat({rawc::backIns(f, 1, "\\D", ll, cls_, bcg_, kAttrs, 1), rawc::data(kHeader)});
  };
  // A deferred; B deferred (A committed: 1/0 travels as the deferred
  // vote); the group's close with vote 5 commits B.  C into another node's
  // file space is deferred and fails when D's end decides it: 2/2.
  auto v = run(cat({rawc::beginTxnEnhanced(0, 5), ins(fs, "\\a"), endTxnEnh(3), rawc::beginTxnEnhanced(0, 5),
                    ins(fs, "\\b"), endTxnEnh(3), rawc::beginTxnEnhanced(0, 0), endTxnEnh(5),
                    rawc::beginTxnEnhanced(0, 6), ins(other, "\\c"), endTxnEnh(3), rawc::beginTxnEnhanced(0, 6),
                    ins(fs, "\\d"), endTxnEnh(1)}));
  ASSERT_EQ(5u, v.size());
  expectEndEnh(v[0], 4, 0, 0, 0);
  expectEndEnh(v[1], 4, 0, 1, 0);
  expectEndEnh(v[2], 1, 0, 1, 0);
  expectEndEnh(v[3], 4, 0, 0, 0);
  expectEndEnh(v[4], 1, 0, 2, 2);
  std::vector<std::string> names;
  for (const auto& o : store_.listObjects("NODE1", fs, kT0)) names.push_back(o.ll);
  EXPECT_EQ((std::vector<std::string>{"\\a", "\\b", "\\d"}), names);
  EXPECT_TRUE(store_.listObjects("NODE2", other, kT0).empty());
  // A deferred transaction the session never decides keeps nothing.
  v = run(cat({rawc::beginTxnEnhanced(0, 7), ins(fs, "\\e"), endTxnEnh(3)}));
  ASSERT_EQ(1u, v.size());
  expectEndEnh(v[0], 4, 0, 0, 0);
  EXPECT_EQ(3u, store_.listObjects("NODE1", fs, kT0).size());
  // A malformed deferred transaction is answered 2/136 at once.
  v = run(cat({rawc::beginTxnEnhanced(0, 8), rawc::data(kHeader), endTxnEnh(3)}));
  ASSERT_EQ(1u, v.size());
  expectEndEnh(v[0], 2, 136, 0, 0);
}

TEST_F(ObjConvTest, AnEndTxnFaultAfterNHitsTheNthTransactionOnly) {
  uint32_t fs = addFs("\\\\host\\c$");
  bxms::FaultRecord f;
  f.verb = VB_EndTxn;
  f.kind = bxms::FAULT_RESULT;
  f.value = 13;
  f.skip = 1;  // --after 2
  f.remaining = 1;
  ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  Bytes in;
  for (const char* n : {"\\a", "\\b", "\\c"})
    in = cat({in, rawc::bare(18), rawc::backIns(fs, 1, "\\D", n, cls_, bcg_, kAttrs, 1), rawc::data(kHeader),
              rawc::endTxn(1)});
  auto v = run(in);
  ASSERT_EQ(3u, v.size());
  expectEnd(v[0], 1, 0);
  expectEnd(v[1], 2, 13);
  expectEnd(v[2], 1, 0);
  EXPECT_EQ(2u, store_.listObjects("NODE1", fs, kT0).size());
  EXPECT_TRUE(store_.listFaults().empty());
  // An EndTxn fault applies to EndTxnEnhanced too.
  f.skip = 0;
  ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  v = run(cat({rawc::beginTxnEnhanced(0, 1), rawc::backIns(fs, 1, "\\D", "\\d", cls_, bcg_, kAttrs, 1),
               rawc::data(kHeader), endTxnEnh(1)}));
  ASSERT_EQ(1u, v.size());
  expectEndEnh(v[0], 2, 13, 0, 0);
}

TEST_F(ObjConvTest, ANodesMountPointsLimitItsStoringSessions) {
  uint32_t fs = addFs("\\\\host\\c$");
  ASSERT_EQ(bxms::ST_OK, store_.setNodeMountPoints("NODE1", 1));
  const Bytes txn = cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 1),
                         rawc::data(kHeader), rawc::endTxn(1)});
  // Another session of the node holds the one mount point: 2/41.
  ASSERT_TRUE(store_.mountPointTake("NODE1", 1));
  auto v = run(txn);
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 41);
  // Queries and file-space verbs take none.
  v = run(cat({rawc::bare(18), rawc::fsQry("NODE1", "\x18")}));
  EXPECT_EQ(181u, rawc::code(v.at(0)));
  store_.mountPointGive("NODE1");
  v = run(cat({txn, txn}));
  ASSERT_EQ(2u, v.size());
  expectEnd(v[0], 1, 0);
  expectEnd(v[1], 1, 0);  // each transaction gives its mount point back
  EXPECT_TRUE(store_.mountPointTake("NODE1", 1));
  store_.mountPointGive("NODE1");
}

TEST_F(ObjConvTest, EachSessionsVerbsAreLogged) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 12),
                    rawc::data(kHeader + "hi"), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  auto log = store_.listVerbLog(sessions_, "");
  ASSERT_EQ(12u, log.size());
  struct Want {
    char dir;
    uint32_t code;
    uint32_t size;
  } want[] = {{'<', 29, 4}, {'>', 30, 0},   {'<', 26, 0}, {'<', 27, 0}, {'>', 31, 0}, {'>', 28, 0},
              {'>', 59, 0}, {'<', 18, 4},   {'<', 198, 0}, {'<', 7, 16}, {'<', 19, 6}, {'>', 19, 6}};
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(want[i].dir, log[i].dir) << i;
    EXPECT_EQ(want[i].code, log[i].code) << i;
    if (want[i].size) {
      EXPECT_EQ(want[i].size, log[i].size) << i;
    }
    EXPECT_EQ("NODE1", log[i].node) << i;
  }
  EXPECT_EQ(signOn_.size(), (size_t)(log[0].size + log[2].size + log[3].size));
}

TEST_F(ObjConvTest, FileSpaceUpdateKindsSetTheirDates) {
  uint32_t fs = addFs("\\\\host\\c$");
  const struct {
    unsigned kind;
    int64_t at;
    bool start, end, image;
  } cases[] = {{8, kT0 + 10, true, false, false}, {16, kT0 + 20, false, true, false},
               {256, kT0 + 30, false, false, true}};
  int64_t start = 0, end = 0, image = 0;
  for (const auto& c : cases) {
    clock_ = c.at;
    auto v = run(cat({rawc::bare(18), fsUpd(fs, c.kind), rawc::endTxn(1)}));
    ASSERT_EQ(1u, v.size());
    expectEnd(v[0], 1, 0);
    if (c.start) start = c.at;
    if (c.end) end = c.at;
    if (c.image) image = c.at;
    bxms::FileSpaceRec f;
    ASSERT_EQ(bxms::ST_OK, store_.getFileSpace("NODE1", fs, &f));
    EXPECT_EQ(start, f.backupStart) << c.kind;
    EXPECT_EQ(end, f.backupEnd) << c.kind;
    EXPECT_EQ(image, f.imageDate) << c.kind;
  }
}

TEST_F(ObjConvTest, DeletionsTheNodeMayNotMakeAbortWithReason27) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::archIns(fs, "\\D", "\\a", cls_, acg_, "d", kAttrs, 1), rawc::data(kHeader),
                    rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  uint64_t id = (uint64_t)store_.listObjects("NODE1", fs, kT0).at(0).objid;
  ASSERT_EQ(bxms::ST_OK, store_.setNodePermission("NODE1", false, false));
  // SignOnResp (the 4th verb of the sign-on) byte 12 says so.
  Script io;
  io.in = signOn_;
  bxms::Session s(store_, cfg_, io, nullptr, ++sessions_, "test");
  s.run();
  auto all = io.verbs();
  ASSERT_GE(all.size(), 3u);
  ASSERT_EQ(28u, rawc::code(all[2]));
  EXPECT_EQ(2, all[2][12]);
  v = run(cat({rawc::bare(18), archDel(id), rawc::endTxn(1), rawc::bare(18), fsDel(fs, 1), rawc::endTxn(1)}));
  ASSERT_EQ(2u, v.size());
  expectEnd(v[0], 2, 27);
  expectEnd(v[1], 2, 27);
  EXPECT_EQ(1u, store_.listObjects("NODE1", fs, kT0).size());
  // Allowed again: an ArchDel group refused by a fault keeps its copies too.
  ASSERT_EQ(bxms::ST_OK, store_.setNodePermission("NODE1", true, true));
  bxms::FaultRecord f;
  f.verb = VB_ArchDel;
  f.kind = bxms::FAULT_RESULT;
  f.value = 2;
  f.remaining = 1;
  ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  v = run(cat({rawc::bare(18), archDel(id), rawc::endTxn(1), rawc::bare(18), archDel(id), rawc::endTxn(1)}));
  ASSERT_EQ(2u, v.size());
  expectEnd(v[0], 2, 2);
  expectEnd(v[1], 1, 0);
  EXPECT_TRUE(store_.listObjects("NODE1", fs, kT0).empty());
}

TEST_F(ObjConvTest, RetrieveFaultsCutStatusAbortAndMount) {
  uint32_t fs = addFs("\\\\host\\c$");
  const std::string body(5000, 'q');
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 1),
                    rawc::data(kHeader + body), rawc::backIns(fs, 1, "\\D", "\\b", cls_, bcg_, kAttrs, 1),
                    rawc::data(kHeader + body), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  auto rows = store_.listObjects("NODE1", fs, kT0);
  ASSERT_EQ(2u, rows.size());
  const uint64_t a = (uint64_t)rows[0].objid, b = (uint64_t)rows[1].objid;
  auto fault = [&](int kind, int value, int object, int64_t bytes) {
    store_.clearFaults(0, true);
    bxms::FaultRecord f;
    f.verb = VB_ObjRtrv;
    f.kind = kind;
    f.value = value;
    f.object = object;
    f.bytes = bytes;
    ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  };
  // Status 40 for the second object: no data for it.
  fault(bxms::FAULT_STATUS, 40, 2, 0);
  v = run(cat({rawc::bare(18), rawc::objRtrv({a, b})}));
  ASSERT_EQ(6u, v.size());
  EXPECT_EQ(0x100u, rawc::code(v[1]));
  EXPECT_EQ(0, v[2][12]);
  EXPECT_EQ(b, rawc::get64(v[3], 4));
  EXPECT_EQ(81u, rawc::code(v[4]));
  EXPECT_EQ(40, v[4][12]);
  expectEnd(v[5], 1, 0);
  // Reason 5 after the first object: the batch ends there.
  fault(bxms::FAULT_RESULT, 5, 1, 0);
  v = run(cat({rawc::bare(18), rawc::objRtrv({a, b})}));
  ASSERT_EQ(4u, v.size());
  EXPECT_EQ(0, v[2][12]);
  expectEnd(v[3], 2, 5);
  // Cut after one object: the connection closes after its EndObjData.
  fault(bxms::FAULT_CUT, 0, 1, 0);
  int end = 0;
  v = run(cat({rawc::bare(18), rawc::objRtrv({a, b})}), "NODE1", &end);
  EXPECT_EQ(bxms::END_FAULT, end);
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ(81u, rawc::code(v[2]));
  // Cut after 7,000 data bytes: the first object whole (5,010), then 1,990.
  fault(bxms::FAULT_CUT, 0, 0, 7000);
  v = run(cat({rawc::bare(18), rawc::objRtrv({a, b})}), "NODE1", &end);
  EXPECT_EQ(bxms::END_FAULT, end);
  ASSERT_EQ(5u, v.size());
  EXPECT_EQ(12u + 5010, v[1].size());
  EXPECT_EQ(80u, rawc::code(v[3]));
  EXPECT_EQ(12u + 1990, v[4].size());
  // A mount before the second object: a client that does not wait for
  // mounts (mode 1) gets 2/9 there.
  fault(bxms::FAULT_MOUNT, 2, 0, 0);
  v = run(cat({rawc::bare(18), rawc::objRtrv({a, b})}));
  ASSERT_EQ(4u, v.size());
  expectEnd(v[3], 2, 9);
}

TEST_F(ObjConvTest, ANoQueryRestoreCutByAFaultStaysRestartableAndResumes) {
  uint32_t fs = addFs("\\\\host\\c$");
  Bytes in{rawc::bare(18)};
  for (const char* n : {"\\a", "\\b", "\\c"})
    in = cat({in, rawc::backIns(fs, 1, "\\D", n, cls_, bcg_, kAttrs, 1), rawc::data(kHeader + n)});
  auto v = run(cat({in, rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  cfg_.restoreGroup = 1;
  bxms::FaultRecord f;
  f.verb = VB_NoQueryRestore;
  f.kind = bxms::FAULT_CUT;
  f.object = 2;
  f.remaining = 1;
  ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  const Bytes req = rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "BLOCK");
  int end = 0;
  v = run(cat({req, rawc::endTxnResp(), rawc::endTxnResp()}), "NODE1", &end);
  EXPECT_EQ(bxms::END_FAULT, end);
  // Object 1, its group's EndTxn, object 2 (insert, data, end), then the cut.
  ASSERT_EQ(7u, v.size());
  auto restores = store_.listRestores("NODE1");
  ASSERT_EQ(1u, restores.size());
  EXPECT_EQ(1, restores[0].done);
  // The restart sends what was not acknowledged: objects 2 and 3.
  const Bytes again = rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "BLOCK", true);
  v = run(cat({again, rawc::endTxnResp(), rawc::endTxnResp()}));
  ASSERT_EQ(9u, v.size());
  EXPECT_EQ("b", refText(v[0], 13, 79));
  EXPECT_EQ("c", refText(v[4], 13, 79));
  EXPECT_EQ(85u, rawc::code(v[8]));
  EXPECT_EQ(0, v[8][4]);
  EXPECT_TRUE(store_.listRestores("NODE1").empty());
  // A status fault on the first object: no data, the status given.
  f.kind = bxms::FAULT_STATUS;
  f.value = 14;
  f.object = 1;
  ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  v = run(cat({req, rawc::endTxnResp(), rawc::endTxnResp(), rawc::endTxnResp()}));
  ASSERT_EQ(12u, v.size());  // 3 + 4 + 4 + the end
  EXPECT_EQ(81u, rawc::code(v[1]));
  EXPECT_EQ(14, v[1][12]);
}

TEST_F(ObjConvTest, ABackupSetRestoreStreamsTheNodesActiveVersionsAfterTheLastRequest) {
  uint32_t fs = addFs("\\\\host\\c$");
  uint32_t fs2 = addFs("\\\\host\\d$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 1), rawc::data(kHeader + "A"),
                    rawc::backIns(fs2, 1, "\\E", "\\b", cls_, bcg_, kAttrs, 1), rawc::data(kHeader + "B"),
                    rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  cfg_.restoreGroup = 10;
  // Two requests, the second marked last: nothing is answered before it.
  v = run(cat({objNoQry("NODE1", "\\\\HOST\\C$", "\\D", "\x18", false), objNoQry("NODE1", "\\\\HOST\\D$", "\\E", "\x18", true),
               rawc::endTxnResp()}));
  ASSERT_EQ(8u, v.size());
  EXPECT_EQ(197u, rawc::code(v[0]));
  EXPECT_EQ("a", refText(v[0], 13, 79));
  EXPECT_EQ(kHeader + "A", std::string(v[1].begin() + 12, v[1].end()));
  EXPECT_EQ("b", refText(v[3], 13, 79));
  expectEnd(v[6], 1, 0);
  EXPECT_EQ(85u, rawc::code(v[7]));
  EXPECT_EQ(0, v[7][4]);
  EXPECT_TRUE(store_.listRestores("NODE1").empty());  // a backup set is not restartable
  // Another node's set, or a pattern that matches nothing: status 2 at once.
  v = run(objNoQry("NODE2", "\x18", "\\D", "\x18", true));
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(85u, rawc::code(v[0]));
  EXPECT_EQ(2, v[0][4]);
}

TEST_F(ObjConvTest, SchedulerValuesClockDaysRefusalsAndContacts) {
  bxms::ScheduleRec s;
  s.domain = "STANDARD";
  s.name = "WEEKLY";
  s.action = 0;
  s.start = kT0;          // a Tuesday
  s.durationMin = 60;
  s.periodMin = 1440;
  s.dayOfWeek = 7;        // Saturday only
  ASSERT_EQ(bxms::ST_OK, store_.defineSchedule(s));
  ASSERT_EQ(bxms::ST_OK, store_.associateSchedule("STANDARD", "WEEKLY", "NODE1"));
  cfg_.maxCmdRetries = 3;
  cfg_.retryPeriod = 15;
  cfg_.querySchedPeriod = 4;
  cfg_.schedMode = 2;
  cfg_.nowFixed = kT0 + 1800;  // inside the first window, which is not a Saturday
  auto v = run(csQryPrompted("NODE1", "0.0.0.0", "1501"));
  ASSERT_EQ(1u, v.size());
  const Bytes& p = v[0];
  ASSERT_EQ(33u, rawc::code(p));
  time_t t = (time_t)kT0;
  struct tm tm;
  localtime_r(&t, &tm);
  const int64_t sat = kT0 + (int64_t)((6 - tm.tm_wday + 7) % 7) * 86400;
  EXPECT_EQ(date7(sat), Bytes(p.begin() + 12, p.begin() + 19));
  EXPECT_EQ((uint32_t)((sat - kT0 - 1800 + 59) / 60), get32(p, 19));
  EXPECT_EQ(3u, get16(p, 39));
  EXPECT_EQ(15u, get16(p, 41));
  EXPECT_EQ(4u, get16(p, 43));
  EXPECT_EQ(2u, get32(p, 45));
  bxms::SchedContactRec c;
  ASSERT_EQ(bxms::ST_OK, store_.getSchedContact("NODE1", &c));
  EXPECT_EQ("test", c.address);  // 0.0.0.0: the connection's address
  EXPECT_EQ(1501, c.port);
  // An address other than the session's own is not kept: the server's
  // prompts never go where the client points them.
  v = run(csQryPrompted("NODE1", "10.9.9.9", "1600"));
  ASSERT_EQ(1u, v.size());
  ASSERT_EQ(bxms::ST_OK, store_.getSchedContact("NODE1", &c));
  EXPECT_EQ(1501, c.port);
  // A refusal by fault: ConfirmResp with the fault's byte, nothing kept.
  bxms::FaultRecord f;
  f.verb = VB_CSStartOp;
  f.kind = bxms::FAULT_RESULT;
  f.value = 2;
  f.remaining = 1;
  ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  f.verb = VB_CSResults;
  ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  v = run(cat({rawc::csStart("NODE1", "WEEKLY", date7(sat)), rawc::csStart("NODE1", "WEEKLY", date7(sat), true, 0),
               rawc::csStart("NODE1", "WEEKLY", date7(sat)), rawc::csStart("NODE1", "WEEKLY", date7(sat), true, 4)}));
  ASSERT_EQ(4u, v.size());
  EXPECT_EQ((Bytes{0x00, 0x05, 0x0A, 0xA5, 0x02}), v[0]);
  EXPECT_EQ((Bytes{0x00, 0x05, 0x0A, 0xA5, 0x02}), v[1]);
  EXPECT_EQ((Bytes{0x00, 0x05, 0x0A, 0xA5, 0x01}), v[2]);
  EXPECT_EQ((Bytes{0x00, 0x05, 0x0A, 0xA5, 0x01}), v[3]);
  auto ev = store_.listScheduleEvents("NODE1");
  ASSERT_EQ(1u, ev.size());
  EXPECT_EQ(4, ev[0].result);
  EXPECT_EQ(kT0 + 1800, ev[0].completed);  // by the schedules' clock
  // The list carries the day code.
  v = run(cat({rawc::bare(18), rawc::csQrySchedules("NODE1")}));
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(7u, get32(v[0], 50));
}

TEST_F(ObjConvTest, SubfileDeltasKeepTheirBaseAndTravelAsPairsInEitherOrder) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto store = [&](unsigned type, const std::string& bytes, int64_t at) {
    clock_ = at;
    return run(cat({rawc::bare(18), rawc::backIns(fs, type, "\\D", "\\f", cls_, bcg_, kAttrs, 1),
                    rawc::data(kHeader + bytes), rawc::endTxn(1)}));
  };
  // A delta of a file the server has no whole copy of is refused.
  auto v = store(9, "DELTA0", kT0);
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 2);
  expectEnd(store(1, "BASE", kT0).at(0), 1, 0);
  expectEnd(store(9, "DELTA", kT0 + 60).at(0), 1, 0);
  auto rows = store_.listObjects("NODE1", fs, kT0 + 60);
  ASSERT_EQ(2u, rows.size());
  const uint64_t base = (uint64_t)rows[0].objid, delta = (uint64_t)rows[1].objid;
  EXPECT_EQ((int64_t)base, rows[1].baseId);
  // The answer: type 9, delta flag 78, base id 79/83, base order 87-106, base attributes 107.
  v = run(cat({rawc::bare(18), rawc::backQry("NODE1", fs, 1, "\\D", "\\F", 1, true)}));
  ASSERT_EQ(2u, v.size());
  const Bytes& a = v[0];
  EXPECT_EQ(delta, rawc::get64(a, 29));
  EXPECT_EQ(9, a[8]);
  EXPECT_EQ(1, a[78]);
  EXPECT_EQ(base, rawc::get64(a, 79));
  EXPECT_EQ(1u << 16 | 2, get32(a, 87 + 12));
  EXPECT_EQ((uint32_t)base, get32(a, 87 + 16));
  EXPECT_EQ(kAttrs, refText(a, 107, 131));
  // ObjRtrv: the pair in the order the setting asks for, whatever the request's.
  for (bool deltaFirst : {false, true}) {
    cfg_.deltaFirst = deltaFirst;
    v = run(cat({rawc::bare(18), rawc::objRtrv({deltaFirst ? base : delta, deltaFirst ? delta : base})}));
    ASSERT_EQ(7u, v.size());
    EXPECT_EQ(deltaFirst ? delta : base, rawc::get64(v[0], 4)) << deltaFirst;
    EXPECT_EQ(kHeader + (deltaFirst ? "DELTA" : "BASE"), std::string(v[1].begin() + 12, v[1].end()));
    EXPECT_EQ(deltaFirst ? base : delta, rawc::get64(v[3], 4));
  }
  // A no-query restore: the base as type 10 and the delta as type 9, both
  // with the base's id as their pair id (47, 51), in either order.
  for (bool deltaFirst : {false, true}) {
    cfg_.deltaFirst = deltaFirst;
    v = run(cat({rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "B"), rawc::endTxnResp()}));
    ASSERT_EQ(8u, v.size());
    const Bytes& first = v[deltaFirst ? 3 : 0];
    const Bytes& second = v[deltaFirst ? 0 : 3];
    ASSERT_EQ(197u, rawc::code(first));
    EXPECT_EQ(10, first[8]);
    EXPECT_EQ(base, rawc::get64(first, 47));
    EXPECT_EQ(kHeader + "BASE", std::string(v[deltaFirst ? 4 : 1].begin() + 12, v[deltaFirst ? 4 : 1].end()));
    EXPECT_EQ(base, rawc::get64(v[deltaFirst ? 5 : 2], 4));  // EndObjData names the component
    EXPECT_EQ(9, second[8]);
    EXPECT_EQ(base, rawc::get64(second, 47));
    EXPECT_EQ("f", refText(second, 13, 79));
    EXPECT_EQ(kHeader + "DELTA", std::string(v[deltaFirst ? 1 : 4].begin() + 12, v[deltaFirst ? 1 : 4].end()));
    expectEnd(v[6], 1, 0);
    EXPECT_EQ(0, v[7][4]);
  }
  // Version counts (2 kept) never drop a base a kept delta needs.
  expectEnd(store(9, "DELTA2", kT0 + 120).at(0), 1, 0);
  expectEnd(store(9, "DELTA3", kT0 + 180).at(0), 1, 0);
  std::vector<std::string> kept;
  for (const auto& o : store_.listObjects("NODE1", fs, kT0 + 200)) kept.push_back(std::to_string(o.objid == (int64_t)base));
  EXPECT_EQ(3u, kept.size());
  EXPECT_EQ("1", kept.at(0));
  int versions = 0, files = 0;
  ASSERT_EQ(bxms::ST_OK, store_.expire(kT0 + 400 * 86400, &versions, &files));
  bool baseLeft = false;
  for (const auto& o : store_.listObjects("NODE1", fs, kT0 + 400 * 86400)) baseLeft |= o.objid == (int64_t)base;
  EXPECT_TRUE(baseLeft);
}
}  // namespace

namespace {

Bytes be(uint64_t v, int n) {
  Bytes b((size_t)n);
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[(size_t)i] = (unsigned char)v;
  return b;
}

// The Data (or ExtendedData) verbs a stream is sent in, laid from the
// header layouts: chunks of the most a verb holds, the last one short.
Bytes expectedDataVerbs(const std::string& s, bool extended) {
  const size_t most = extended ? 1048564 : 32764;
  Bytes out;
  for (size_t at = 0; at < s.size(); at += most) {
    const size_t n = std::min(most, s.size() - at);
    out = extended ? cat({out, {0, 0, 8, 0xA5}, be(0x100, 4), be(12 + n, 4)}) : cat({out, be(4 + n, 2), {7, 0xA5}});
    out.insert(out.end(), s.begin() + (long)at, s.begin() + (long)(at + n));
  }
  return out;
}

// A stream of n bytes, the data header first, backed up in Data verbs.
std::string streamOf(size_t n) {
  std::string s = kHeader.substr(0, std::min(n, kHeader.size()));
  uint64_t x = n * 2654435761u + 1;
  while (s.size() < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s.push_back((char)x);
  }
  return s;
}

}  // namespace

// Streams of the sizes around a verb's limit, and a large one read and
// hashed in batches: each retrieved as the same verbs byte for byte, for a
// client with and without large buffers.
TEST_F(ObjConvTest, RetrievedStreamsGoOutAsExactDataVerbsOfEverySize) {
  uint32_t fs = addFs("\\\\host\\c$");
  const std::vector<size_t> sizes = {10, 11, 32764, 32765, 3u << 20, (3u << 20) + 7};
  std::vector<std::string> streams;
  Bytes txn = rawc::bare(18);
  for (size_t i = 0; i < sizes.size(); ++i) {
    streams.push_back(streamOf(sizes[i]));
    txn = cat({txn, rawc::backIns(fs, 1, "\\D", "\\s" + std::to_string(i), cls_, bcg_, kAttrs, sizes[i])});
    for (size_t at = 0; at < sizes[i]; at += 30000) txn = cat({txn, rawc::data(streams[i].substr(at, 30000))});
  }
  auto v = run(cat({txn, rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  std::map<std::string, uint64_t> idOf;
  for (const bxms::ObjectRec& o : store_.listObjects("NODE1", fs, kT0)) idOf[o.ll] = (uint64_t)o.objid;
  const Bytes largeOn = signOn_;
  for (bool extended : {true, false}) {
    signOn_ = largeOn;
    if (!extended) signOn_[4 + 26] &= 0xFE;  // client capability 7 (large buffers) off
    for (size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "size " << sizes[i] << (extended ? " extended" : " short"));
      const uint64_t id = idOf.at("\\s" + std::to_string(i));
      v = run(cat({rawc::bare(18), rawc::objRtrv({id})}));
      ASSERT_GE(v.size(), 3u);
      Bytes sent;
      for (size_t k = 1; k + 2 < v.size(); ++k) sent = cat({sent, v[k]});
      EXPECT_TRUE(expectedDataVerbs(streams[i], extended) == sent);
      const Bytes& e = v[v.size() - 2];
      ASSERT_EQ(81u, rawc::code(e));
      EXPECT_EQ(id, rawc::get64(e, 4));
      EXPECT_EQ(0, e[12]);
      expectEnd(v.back(), 1, 0);
    }
  }
  signOn_ = largeOn;
  signOn_[4 + 26] &= 0xFE;
  // The 3 MiB stream's 97 Data verbs leave in batches, not a write each.
  v = run(cat({rawc::bare(18), rawc::objRtrv({idOf.at("\\s4")})}));
  EXPECT_LE(writes_, 10);
}

// A large data file damaged at its first, a middle or its last byte: its
// bytes still go out as stored, its object ends failed (never whole), and
// the object after it is sent whole.
TEST_F(ObjConvTest, ALargeDataFileDamagedAnywhereEndsItsObjectFailed) {
  uint32_t fs = addFs("\\\\host\\c$");
  const size_t n = (2u << 20) + 5000;
  const std::string bad = streamOf(n), good = streamOf(n + 1);
  Bytes txn = rawc::bare(18);
  for (const auto& [ll, s] : {std::pair{"\\bad", &bad}, std::pair{"\\good", &good}}) {
    txn = cat({txn, rawc::backIns(fs, 1, "\\D", ll, cls_, bcg_, kAttrs, s->size())});
    for (size_t at = 0; at < s->size(); at += 30000) txn = cat({txn, rawc::data(s->substr(at, 30000))});
  }
  auto v = run(cat({txn, rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  bxms::ObjectRec badObj, goodObj;
  for (const bxms::ObjectRec& o : store_.listObjects("NODE1", fs, kT0)) (o.ll == "\\bad" ? badObj : goodObj) = o;
  for (size_t at : {(size_t)0, n / 2, n - 1}) {
    SCOPED_TRACE(at);
    std::string changed = bad;
    changed[at] = (char)~changed[at];
    std::ofstream(bxms::dataPath(store_.dataDir(), badObj.dataHash), std::ios::binary | std::ios::trunc) << changed;
    for (bool extended : {true, false}) {
      signOn_[4 + 26] = extended ? (signOn_[4 + 26] | 1) : (signOn_[4 + 26] & 0xFE);
      v = run(cat({rawc::bare(18), rawc::objRtrv({(uint64_t)badObj.objid, (uint64_t)goodObj.objid})}));
      size_t end1 = 1;
      Bytes sent;
      while (end1 < v.size() && rawc::code(v[end1]) != 81) sent = cat({sent, v[end1++]});
      ASSERT_LT(end1, v.size());
      EXPECT_TRUE(expectedDataVerbs(changed, extended) == sent);
      EXPECT_EQ(OBJDATA_FAILED, v[end1][12]);
      Bytes sent2;
      size_t end2 = end1 + 2;
      while (end2 < v.size() && rawc::code(v[end2]) != 81) sent2 = cat({sent2, v[end2++]});
      ASSERT_LT(end2, v.size());
      EXPECT_TRUE(expectedDataVerbs(good, extended) == sent2);
      EXPECT_EQ(OBJDATA_OK, v[end2][12]);
      expectEnd(v.back(), 1, 0);
    }
  }
}

// Each verb that names what the node lacks, or that the active set refuses,
// aborts its whole transaction with its reason; the committed object stays
// as it was and the session goes on.
TEST_F(ObjConvTest, VerbsOnWhatIsMissingOrRefusedAbortTheirTransaction) {
  uint32_t fs = addFs("\\\\host\\c$");
  uint32_t other = addFs("\\\\other\\c$", "NODE2");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\A", cls_, bcg_, kAttrs, 2), rawc::data(kHeader + "a"),
                    rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  const std::vector<bxms::ObjectRec> before = store_.listObjects("NODE1", 0, kT0);
  ASSERT_EQ(1u, before.size());
  cfg_.objsPerTxn = 2;
  auto rebind = [&](const std::string& ll, uint32_t mc) {
    return rawc::VerbBuilder(144, 25).u32(4, fs).u8(8, 1).names(9, 13, "\\D", ll).u32(17, bcg_).u32(21, mc).done();
  };
  auto rename = [&](const std::string& oldLl, const std::string& newLl) {
    return rawc::VerbBuilder(150, 25).u32(4, fs).u8(8, 1).names(9, 13, "\\D", oldLl).names(17, 21, "\\D", newLl).done();
  };
  const Bytes ins = rawc::backIns(fs, 1, "\\D", "\\NEW", cls_, bcg_, kAttrs, 0);
  struct Case {
    const char* name;
    Bytes verbs;
    unsigned reason;
  } cases[] = {
      {"a deletion of a missing object", rawc::backDel(fs, 1, "\\D", "\\NONE", bcg_), 2},
      {"a rename of a missing object", rename("\\NONE", "\\B"), 2},
      {"a rename onto a name with versions", cat({ins, rename("\\NEW", "\\A")}), 19},
      {"a rebind of a missing object", rebind("\\NONE", cls_), 2},
      {"a rebind to a class the active set lacks", rebind("\\A", 999), 31},
      {"an archive copy with the backup copy group",
       rawc::archIns(fs, "\\D", "\\X", cls_, bcg_, "d", kAttrs, 0), 31},
      {"an insert into another node's file space", rawc::backIns(other, 1, "\\D", "\\X", cls_, bcg_, kAttrs, 0), 2},
      {"deletions past objspertxn",
       cat({ins, rawc::backDel(fs, 1, "\\D", "\\NEW", bcg_), rawc::backDel(fs, 1, "\\D", "\\A", bcg_)}), 32},
      {"an update of another node's file space", rawc::backUpd(other, 1, "\\D", "\\A", bcg_, "x"), 2},
  };
  for (const Case& c : cases) {
    v = run(cat({rawc::bare(18), c.verbs, rawc::endTxn(1), rawc::bare(18), rawc::endTxn(1)}));
    ASSERT_EQ(2u, v.size()) << c.name;
    EXPECT_EQ(rawc::endTxn(2, c.reason), v[0]) << c.name;
    EXPECT_EQ(rawc::endTxn(1, 0), v[1]) << c.name << ": the session goes on";
    const std::vector<bxms::ObjectRec> after = store_.listObjects("NODE1", 0, kT0);
    ASSERT_EQ(1u, after.size()) << c.name;
    EXPECT_EQ(before[0].objid, after[0].objid) << c.name;
    EXPECT_EQ(before[0].ll, after[0].ll) << c.name;
    EXPECT_EQ(before[0].mgmtClass, after[0].mgmtClass) << c.name;
    EXPECT_EQ(before[0].active, after[0].active) << c.name;
  }
}

// Plain backup and archive answers, byte for byte where the store decides.
TEST_F(ObjConvTest, PlainBackupAndArchiveAnswersCarryEveryField) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\A", cls_, bcg_, kAttrs, 2, true, "alice"),
                    rawc::data(kHeader + "a"),
                    rawc::archIns(fs, "\\D", "\\Arc", cls_, acg_, "Desc", kAttrs, 2), rawc::data(kHeader + "r"),
                    rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  cfg_.plainAnswers = true;
  v = run(cat({rawc::bare(18), rawc::backQry("NODE1", fs, 1, "\\D", "\\A", 1)}));
  ASSERT_EQ(2u, v.size());
  const Bytes& b = v[0];
  ASSERT_EQ(14u, rawc::code(b));
  EXPECT_EQ(fs, get32(b, 4));
  EXPECT_EQ(1, b[8]);
  EXPECT_EQ(bcg_, get32(b, 17));
  EXPECT_EQ(cls_, get32(b, 21));
  EXPECT_EQ("alice", refText(b, 25, 66));
  EXPECT_EQ(1u << 16 | 2, get32(b, 37));  // a file, two delimiters deep
  EXPECT_EQ((uint32_t)rawc::get64(b, 29), get32(b, 41));
  EXPECT_EQ(0x10, b[45]);
  EXPECT_EQ(1, b[46]);
  EXPECT_EQ(date7(kT0), Bytes(b.begin() + 47, b.begin() + 54));
  EXPECT_EQ(Bytes(7, 0), Bytes(b.begin() + 54, b.begin() + 61));
  EXPECT_EQ(1, b[61]);  // the insert kind
  EXPECT_EQ(kAttrs, refText(b, 62, 66));
  EXPECT_EQ(66u + 4 + 5 + kAttrs.size(), b.size());
  expectEnd(v[1], 1, 0);
  v = run(cat({rawc::bare(18), rawc::archQry("NODE1", fs, "\\D", "\\\x18", "\x18")}));
  ASSERT_EQ(2u, v.size());
  const Bytes& a = v[0];
  ASSERT_EQ(13u, rawc::code(a));  // ArchQryResp, data area at 69
  EXPECT_EQ(fs, get32(a, 4));
  EXPECT_EQ("\\D\\", refText(a, 9, 69));
  EXPECT_EQ("Arc", refText(a, 13, 69));
  EXPECT_EQ(acg_, get32(a, 17));
  EXPECT_EQ(cls_, get32(a, 21));
  EXPECT_NE(0u, rawc::get64(a, 29));
  EXPECT_EQ(0x10, a[45]);
  EXPECT_EQ(date7(kT0), Bytes(a.begin() + 46, a.begin() + 53));
  EXPECT_EQ(date7(kT0 + 365 * 86400), Bytes(a.begin() + 53, a.begin() + 60));
  EXPECT_EQ("Desc", refText(a, 60, 69));
  EXPECT_EQ(kAttrs, refText(a, 65, 69));
  expectEnd(v[1], 1, 0);
}

// EventLog may come between a no-query restore's answers.
TEST_F(ObjConvTest, EventLogBetweenTheAnswersOfARestore) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 2), rawc::data(kHeader + "a"),
                    rawc::backIns(fs, 1, "\\D", "\\b", cls_, bcg_, kAttrs, 2), rawc::data(kHeader + "b"),
                    rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  cfg_.restoreGroup = 1;
  v = run(cat({rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "b"), rawc::eventLog(14020, 1, "", "one"),
               rawc::endTxnResp(), rawc::eventLog(14021, 1, "", "two"), rawc::endTxnResp()}));
  std::vector<uint32_t> codes;
  for (const Bytes& x : v) codes.push_back(rawc::code(x));
  EXPECT_EQ((std::vector<uint32_t>{197, 0x100, 81, 19, 197, 0x100, 81, 19, 85}), codes);
  ASSERT_FALSE(v.empty());
  EXPECT_EQ((Bytes{0x00, 0x05, 85, 0xA5, 0x00}), v.back());
  EXPECT_EQ(2u, store_.listEvents("NODE1").size());
  EXPECT_TRUE(store_.listRestores("NODE1").empty());
}

// FSDel (178, 9 bytes) by kind over the wire: what each removes, the data
// files' references with it; an unknown kind aborts and keeps everything.
TEST_F(ObjConvTest, FileSpaceDeleteKindsRemoveWhatTheyCover) {
  struct Case {
    unsigned kind;
    unsigned vote, reason;
    size_t backups, archives;
    bool fsKept;
  } cases[] = {
      {1, 1, 0, 0, 0, false}, {10, 1, 0, 1, 0, true}, {11, 1, 0, 0, 1, true},
      {12, 1, 0, 0, 0, true}, {13, 1, 0, 0, 1, true}, {99, 2, 136, 1, 1, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "\\\\host\\d" + std::to_string(n++) + "$";
    uint32_t fs = addFs(name);
    auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\b", cls_, bcg_, kAttrs, 2),
                      rawc::data(kHeader + "b" + name), rawc::archIns(fs, "\\D", "\\a", cls_, acg_, "d", kAttrs, 2),
                      rawc::data(kHeader + "a" + name), rawc::endTxn(1)}));
    ASSERT_EQ(1u, v.size());
    expectEnd(v[0], 1, 0);
    v = run(cat({rawc::bare(18), rawc::VerbBuilder(178, 9).u32(4, fs).u8(8, c.kind).done(), rawc::endTxn(1)}));
    ASSERT_EQ(1u, v.size()) << c.kind;
    EXPECT_EQ(rawc::endTxn(c.vote, c.reason), v[0]) << c.kind;
    size_t backups = 0, archives = 0;
    for (const bxms::ObjectRec& o : store_.listObjects("NODE1", fs, kT0))
      ++(o.copyKind == bxms::COPY_BACKUP ? backups : archives);
    EXPECT_EQ(c.backups, backups) << c.kind;
    EXPECT_EQ(c.archives, archives) << c.kind;
    EXPECT_EQ(c.fsKept, store_.getFileSpace("NODE1", fs, nullptr) == bxms::ST_OK) << c.kind;
    std::vector<std::string> problems;
    ASSERT_EQ(bxms::ST_OK, store_.verifyData(&problems));
    EXPECT_TRUE(problems.empty()) << c.kind << ": " << (problems.empty() ? "" : problems[0]);
  }
  // Another node's file space is not the session's to delete.
  uint32_t theirs = addFs("\\\\other\\c$", "NODE2");
  auto v = run(cat({rawc::bare(18), rawc::VerbBuilder(178, 9).u32(4, theirs).u8(8, 1).done(), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 2);
  EXPECT_EQ(bxms::ST_OK, store_.getFileSpace("NODE2", theirs, nullptr));
}

// FSUpd (177, data area at 39): kind 1 renames (2/19 onto a name the node
// has), kind 224 sets capacity, occupancy and delimiter.
TEST_F(ObjConvTest, FileSpaceUpdateRenamesAndSetsItsSizes) {
  uint32_t fs = addFs("\\\\host\\c$");
  addFs("\\\\host\\e$");
  auto upd = [&](unsigned kind, const std::string& name, unsigned delim, uint32_t occ, uint32_t cap) {
    rawc::VerbBuilder u(177, 39);
    u.u32(4, fs).u16(8, kind);
    if (!name.empty()) u.text(10, name);
    return u.u8(22, delim).u32(23, 0).u32(27, occ).u32(31, 1).u32(35, cap).done();
  };
  auto v = run(cat({rawc::bare(18), upd(1, "\\\\host\\e$", 0, 0, 0), rawc::endTxn(1), rawc::bare(18),
                    upd(1, "\\\\host\\f$", 0, 0, 0), rawc::endTxn(1), rawc::bare(18), upd(224, "", '/', 77, 99),
                    rawc::endTxn(1)}));
  ASSERT_EQ(3u, v.size());
  expectEnd(v[0], 2, 19);
  expectEnd(v[1], 1, 0);
  expectEnd(v[2], 1, 0);
  bxms::FileSpaceRec f;
  ASSERT_EQ(bxms::ST_OK, store_.getFileSpace("NODE1", fs, &f));
  EXPECT_EQ("\\\\host\\f$", f.name);
  EXPECT_EQ('/', f.delimiter);
  EXPECT_EQ(77u, f.occupancy);
  EXPECT_EQ((uint64_t)1 << 32 | 99, f.capacity);
  EXPECT_EQ("NTFS", f.type);
}

// BackQry (71) filters: class and copy group (0 any), owner pattern
// without case, object type, file space (0 any), the node named.
TEST_F(ObjConvTest, BackupQueriesFilterByEveryField) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\A", cls_, bcg_, kAttrs, 0, true, "alice"),
                    rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  struct Case {
    const char* name;
    std::string node;
    uint32_t fsid;
    unsigned type;
    uint32_t cg, mc;
    std::string owner;
    bool found;
  } cases[] = {
      {"everything given", "NODE1", fs, 1, bcg_, cls_, "ALICE", true},
      {"any of each", "NODE1", 0, 255, 0, 0, "", true},
      {"owner pattern", "NODE1", fs, 1, 0, 0, "AL\x18", true},
      {"another owner", "NODE1", fs, 1, 0, 0, "BOB", false},
      {"another class", "NODE1", fs, 1, 0, cls_ + 100, "", false},
      {"another copy group", "NODE1", fs, 1, acg_, 0, "", false},
      {"a directory", "NODE1", fs, 2, 0, 0, "", false},
      {"another file space", "NODE1", fs + 100, 1, 0, 0, "", false},
      {"another node", "NODE2", fs, 1, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    rawc::VerbBuilder q(71, 43);
    q.text(4, c.node).u32(8, c.fsid).u8(12, c.type).names(13, 17, "\\D", "\\\x18").u32(21, c.cg).u32(25, c.mc);
    q.text(29, c.owner).u8(33, 3);
    v = run(cat({rawc::bare(18), q.done()}));
    ASSERT_EQ(c.found ? 2u : 1u, v.size()) << c.name;
    if (c.found) {
      EXPECT_EQ(89u, rawc::code(v[0])) << c.name;
      EXPECT_EQ("A", refText(v[0], 13, 94)) << c.name;
      EXPECT_EQ("alice", refText(v[0], 25, 94)) << c.name;
      expectEnd(v[1], 1, 0);
    } else {
      expectEnd(v[0], 2, 2);
    }
  }
}

// Names kept in their own case beyond ASCII (code page 1252) are found by
// the client's upper-cased query, deletion and owner pattern.
TEST_F(ObjConvTest, NamesBeyondAsciiMatchTheClientsUpperCasedVerbs) {
  uint32_t fs = addFs("\\\\h\xF4te\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\donn\xe9" "es", "\\\xe9t\xe9.txt", cls_, bcg_, kAttrs, 0,
                                                  true, "j\xfcrgen"),
                    rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  // FSQry of the upper-cased file-space name.
  v = run(cat({rawc::bare(18), rawc::fsQry("NODE1", "\\\\H\xD4TE\\C$")}));
  ASSERT_EQ(2u, v.size());
  expectEnd(v[1], 1, 0);
  for (const std::string& ll : {std::string("\\\xC9T\xC9.TXT"), std::string("\\\x18")}) {
    rawc::VerbBuilder q(71, 43);
    q.text(4, "NODE1").u32(8, fs).u8(12, 1).names(13, 17, "\\DONN\xC9" "ES", ll).u32(21, 0).u32(25, 0);
    q.text(29, "J\xDCRGEN").u8(33, 1);
    v = run(cat({rawc::bare(18), q.done()}));
    ASSERT_EQ(2u, v.size()) << "the query of " << ll << " found nothing";
    EXPECT_EQ("\xe9t\xe9.txt", refText(v[0], 13, 94));
    expectEnd(v[1], 1, 0);
  }
  v = run(cat({rawc::bare(18), rawc::backDel(fs, 1, "\\DONN\xC9" "ES", "\\\xC9T\xC9.TXT", bcg_), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  auto rows = store_.listObjects("NODE1", fs, kT0);
  ASSERT_EQ(1u, rows.size());
  EXPECT_FALSE(rows[0].active);
}

// A no-query restore with a point-in-time date (17) streams the version
// active then; without one the active version; before the first backup
// nothing (status 2).
TEST_F(ObjConvTest, ANoQueryRestoreAtAPointInTimeStreamsTheVersionOfThen) {
  uint32_t fs = addFs("\\\\host\\c$");
  for (int day = 0; day < 2; ++day) {
    clock_ = kT0 + day * 86400;
    auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\f", cls_, bcg_, kAttrs, 2),
                      rawc::data(kHeader + "v" + std::to_string(day)), rawc::endTxn(1)}));
    ASSERT_EQ(1u, v.size());
    expectEnd(v[0], 1, 0);
  }
  clock_ = kT0 + 5 * 86400;
  struct Case {
    int64_t pit;  // 0 none
    const char* data;
  } cases[] = {{kT0 + 43200, "v0"}, {0, "v1"}, {kT0 + 86400 + 60, "v1"}, {kT0 - 86400, nullptr}};
  for (const Case& c : cases) {
    Bytes nqr = rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "b");
    if (c.pit) {
      Bytes d = date7(c.pit);
      std::copy(d.begin(), d.end(), nqr.begin() + 17);
    }
    auto v = run(cat({nqr, rawc::endTxnResp()}));
    if (!c.data) {
      ASSERT_EQ(1u, v.size());
      EXPECT_EQ((Bytes{0x00, 0x05, 85, 0xA5, 0x02}), v[0]);
      continue;
    }
    ASSERT_EQ(5u, v.size()) << c.data;
    EXPECT_EQ(197u, rawc::code(v[0]));
    EXPECT_EQ(kHeader + c.data, std::string(v[1].begin() + 12, v[1].end()));
    EXPECT_EQ(0, v[2][12]);
    expectEnd(v[3], 1, 0);
    EXPECT_EQ((Bytes{0x00, 0x05, 85, 0xA5, 0x00}), v[4]);
  }
}

// ArchQry (70): the first date range on the insertion date, the second on
// the expiration date; the lowest and highest dates (year 0, year 65535)
// bound nothing.
TEST_F(ObjConvTest, ArchiveQueriesByTheirDateRanges) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::archIns(fs, "\\D", "\\a", cls_, acg_, "d", kAttrs, 0), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  const Bytes lowest(7, 0), highest{0xFF, 0xFF, 0, 0, 0, 0, 0};
  const int64_t day = 86400, expires = kT0 + 365 * day;
  struct Case {
    const char* name;
    Bytes lo1, hi1, lo2, hi2;
    bool found;
  } cases[] = {
      {"the full ranges", lowest, highest, lowest, highest, true},
      {"inserted within", date7(kT0 - day), date7(kT0 + day), lowest, highest, true},
      {"inserted after", date7(kT0 + day), highest, lowest, highest, false},
      {"inserted before", lowest, date7(kT0 - day), lowest, highest, false},
      {"expiring within", lowest, highest, date7(expires - day), date7(expires + day), true},
      {"expiring later", lowest, highest, lowest, date7(expires - day), false},
  };
  for (const Case& c : cases) {
    rawc::VerbBuilder q(70, 67);
    q.text(4, "NODE1").u32(8, fs).u8(12, 1).names(13, 17, "\\D", "\\\x18").text(29, "");
    for (size_t i = 0; i < 7; ++i)
      q.b[34 + i] = c.lo1[i], q.b[41 + i] = c.hi1[i], q.b[48 + i] = c.lo2[i], q.b[55 + i] = c.hi2[i];
    q.text(62, "");
    v = run(cat({rawc::bare(18), q.done()}));
    ASSERT_EQ(c.found ? 2u : 1u, v.size()) << c.name;
    if (c.found) {
      EXPECT_EQ(195u, rawc::code(v[0])) << c.name;
    }
    expectEnd(v.back(), c.found ? 1 : 2, c.found ? 0 : 2);
  }
}

// A connection dropped inside a transaction keeps nothing of it, and its
// data leaves no temporary file behind while the server runs on.
TEST_F(ObjConvTest, AConnectionDroppedInsideATransactionLeavesNothing) {
  uint32_t fs = addFs("\\\\host\\c$");
  const std::string big(200000, 'q');
  // A verb cut in its middle is a truncated verb; one cut between verbs a
  // closed connection.
  struct Case {
    const char* name;
    Bytes input;
    int end;
  } cases[] = {
      {"after the data", cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 200010),
                              rawc::extData(kHeader + big)}), bxms::END_CLOSED},
      {"inside a data verb", [&] {
         Bytes b = cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 200010),
                        rawc::extData(kHeader + big), rawc::extData(big)});
         b.resize(b.size() > 1000 ? b.size() - 1000 : 0);
         return b;
       }(), bxms::END_PROTOCOL},
      {"before the vote is read", cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 5),
                                       rawc::data(kHeader + "abcde"), Bytes{0x00, 0x06, 0x13}}), bxms::END_PROTOCOL},
  };
  for (const Case& c : cases) {
    int end = 0;
    auto v = run(c.input, "NODE1", &end);
    EXPECT_TRUE(v.empty()) << c.name;
    EXPECT_EQ(c.end, end) << c.name;
    EXPECT_TRUE(store_.listObjects("NODE1", fs, kT0).empty()) << c.name;
    size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(store_.dataDir()))
      if (e.is_regular_file()) ++files;
    EXPECT_EQ(0u, files) << c.name << ": a file is left in the data directory";
  }
}

// An EventLog between an object's data verbs is no part of its bytes, and
// one between BeginTxn and a query leaves the query's answers as they are.
TEST_F(ObjConvTest, EventLogBetweenDataVerbsAndBeforeAQuery) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\a", cls_, bcg_, kAttrs, 16),
                    rawc::data(kHeader + "one"), rawc::eventLog(14030, 1, "", "between"), rawc::bare(9),
                    rawc::eventLog(14031, 1, "", "after the confirm"), rawc::data("two"), rawc::endTxn(1)}));
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ((Bytes{0x00, 0x05, 0x0A, 0xA5, 0x01}), v[0]);
  expectEnd(v[1], 1, 0);
  v = run(cat({rawc::bare(18), rawc::eventLog(14032, 1, "", "before"), rawc::backQry("NODE1", fs, 1, "\\D", "\\A", 1)}));
  ASSERT_EQ(2u, v.size());
  ASSERT_EQ(89u, rawc::code(v[0]));
  expectEnd(v[1], 1, 0);
  v = run(cat({rawc::bare(18), rawc::objRtrv({rawc::get64(v[0], 29)})}));
  ASSERT_EQ(4u, v.size());
  EXPECT_EQ(kHeader + "onetwo", std::string(v[1].begin() + 12, v[1].end()));
  EXPECT_EQ(0, v[2][12]);
  EXPECT_EQ(3u, store_.listEvents("NODE1").size());
}

// The answers' names always follow the separator rule, whatever the
// object type: an insert of a type without the shift (8) reads back the
// same names.
TEST_F(ObjConvTest, AnswersShiftTheNamesOfEveryObjectType) {
  uint32_t fs = addFs("\\\\host\\c$");
  rawc::VerbBuilder ins(141, 43);
  ins.u32(4, fs).u8(8, 8).names(9, 13, "\\D", "\\A", false).u32(17, bcg_).u32(21, cls_).text(25, "").text(29, kAttrs);
  auto v = run(cat({rawc::bare(18), ins.done(), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  auto rows = store_.listObjects("NODE1", fs, kT0);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("\\D", rows[0].hl);
  EXPECT_EQ("\\A", rows[0].ll);
  cfg_.plainAnswers = true;
  // The query as the client builds it for a type without the shift.
  rawc::VerbBuilder q(71, 43);
  q.text(4, "NODE1").u32(8, fs).u8(12, 8).names(13, 17, "\\D", "\\A", false).text(29, "").u8(33, 3);
  v = run(cat({rawc::bare(18), q.done()}));
  ASSERT_EQ(2u, v.size());
  ASSERT_EQ(14u, rawc::code(v[0]));
  EXPECT_EQ(8, v[0][8]);
  EXPECT_EQ("\\D\\", refText(v[0], 9, 66));
  EXPECT_EQ("A", refText(v[0], 13, 66));
}

// A version no answer could carry (an empty low-level name, texts longer
// than an answer's room) is refused at its insert or rename, not kept to
// be never found: the transaction aborts 2/136 and keeps nothing.
TEST_F(ObjConvTest, AVersionNoAnswerCouldCarryIsRefused) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\A", cls_, bcg_, kAttrs, 0), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  auto noShift = [&](unsigned code, size_t fixed, const std::string& ll, const std::string& attrs) {
    rawc::VerbBuilder ins(code, fixed);
    ins.u32(4, fs).u8(8, 8).names(9, 13, "\\D", ll, false).u32(17, code == 137 ? acg_ : bcg_).u32(21, cls_);
    if (code == 137) return ins.text(25, "").text(29, "").text(33, attrs).done();
    return ins.text(25, "").text(29, attrs).done();
  };
  const std::string longAttrs(65535 - 79 - 2 - 2 - 10, 'x');  // the insert fits, its answers do not
  struct Case {
    const char* name;
    Bytes verb;
  } cases[] = {
      {"a backup without a low-level name", noShift(141, 43, "", kAttrs)},
      {"an archive copy without a low-level name", noShift(137, 47, "", kAttrs)},
      {"an attribute block too long for an answer", noShift(198, 79, "\\L", longAttrs)},
      {"a rename to no low-level name",
       rawc::VerbBuilder(150, 25).u32(4, fs).u8(8, 8).names(9, 13, "\\D", "\\A", false)
           .names(17, 21, "\\D", "", false).done()},
  };
  for (const Case& c : cases) {
    v = run(cat({rawc::bare(18), c.verb, rawc::endTxn(1)}));
    ASSERT_EQ(1u, v.size()) << c.name;
    EXPECT_EQ(rawc::endTxn(2, 136), v[0]) << c.name;
    auto rows = store_.listObjects("NODE1", fs, kT0);
    ASSERT_EQ(1u, rows.size()) << c.name;
    EXPECT_EQ("\\A", rows[0].ll) << c.name;
  }
  // The longest attribute block an answer carries is kept, and found.
  const std::string longest(65535 - 131 - 2 - 2, 'y');
  v = run(cat({rawc::bare(18), noShift(198, 79, "\\L", longest), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  // BackQryEnhanced3 (extended 0x3F00, data area at 80) as the client
  // builds it for a type without the shift.
  rawc::VerbBuilder q(0, 80);
  q.b[2] = 8, q.b[3] = 0xA5;
  rawc::put32(q.b, 4, 0x3F00);
  q.text(12, "NODE1").u32(16, fs).u8(20, 8).names(21, 25, "\\D", "\\L", false).text(37, "").u8(41, 1);
  rawc::put32(q.b, 8, (uint32_t)q.b.size());
  v = run(cat({rawc::bare(18), q.b}));
  ASSERT_EQ(2u, v.size());
  ASSERT_EQ(77u, rawc::code(v[0]));
  EXPECT_EQ(65535u, v[0].size());
  EXPECT_EQ(longest, refText(v[0], 74, 131));
}

// A BackUpd whose attribute block would leave the version too long for an
// answer aborts 2/136 and keeps the version as it was; one that just fits
// is kept.
TEST_F(ObjConvTest, AnUpdateLeavingAVersionNoAnswerCouldCarryIsRefused) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\A", cls_, bcg_, kAttrs, 0), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  const std::string tooLong(65535 - 131 - 4 + 1, 'x'), longest(65535 - 131 - 4, 'y');
  v = run(cat({rawc::bare(18), rawc::backUpd(fs, 1, "\\D", "\\A", bcg_, tooLong), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 136);
  EXPECT_EQ(kAttrs, store_.listObjects("NODE1", fs, kT0).at(0).attrs);
  v = run(cat({rawc::bare(18), rawc::backUpd(fs, 1, "\\D", "\\A", bcg_, longest), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  v = run(cat({rawc::bare(18), rawc::backQry("NODE1", fs, 1, "\\D", "\\A", 1, true)}));
  ASSERT_EQ(2u, v.size());
  ASSERT_EQ(77u, rawc::code(v[0]));
  EXPECT_EQ(longest, refText(v[0], 74, 131));
}

// ArchUpd (138, data area at 26): a description that would leave the copy
// too long for an answer aborts 2/136; one that fits is kept and answered.
TEST_F(ObjConvTest, AnArchiveUpdateLeavingACopyNoAnswerCouldCarryIsRefused) {
  uint32_t fs = addFs("\\\\host\\c$");
  auto v = run(cat({rawc::bare(18), rawc::archIns(fs, "\\D", "\\A", cls_, acg_, "old", kAttrs, 0), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  const uint64_t id = (uint64_t)store_.listObjects("NODE1", fs, kT0).at(0).objid;
  auto upd = [&](const std::string& desc) {
    return rawc::VerbBuilder(138, 26).u32(4, (uint32_t)(id >> 32)).u32(8, (uint32_t)id).u16(12, 8).text(14, desc).done();
  };
  const size_t room = 65535 - 97 - 4 - kAttrs.size();
  v = run(cat({rawc::bare(18), upd(std::string(room + 1, 'x')), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 136);
  EXPECT_EQ("old", store_.listObjects("NODE1", fs, kT0).at(0).description);
  const std::string longest(room, 'y');
  v = run(cat({rawc::bare(18), upd(longest), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  v = run(cat({rawc::bare(18), rawc::archQry("NODE1", fs, "\\D", "\\A", "")}));
  ASSERT_EQ(2u, v.size());
  ASSERT_EQ(195u, rawc::code(v[0]));
  EXPECT_EQ(65535u, v[0].size());
  EXPECT_EQ(longest, refText(v[0], 72, 97));
}

namespace {

// BackRename (150, data area at 25) of a file (type 1, the separator rule).
Bytes backRename(uint32_t fs, const std::string& hl, const std::string& ll, const std::string& newHl,
                 const std::string& newLl) {
  return rawc::VerbBuilder(150, 25).u32(4, fs).u8(8, 1).names(9, 13, hl, ll).names(17, 21, newHl, newLl).done();
}

// FSUpd (177, data area at 39) of the name only (kind 1).
Bytes fsRename(uint32_t fs, const std::string& name) {
  return rawc::VerbBuilder(177, 39).u32(4, fs).u16(8, 1).text(10, name).done();
}

// What a store holds of a file space: its name, and each version's ll
// (its start and length), attribute block length and base.
std::string snapshot(bxms::Store& st, uint32_t fs) {
  bxms::FileSpaceRec f;
  std::string s = st.getFileSpace("NODE1", fs, &f) == bxms::ST_OK ? f.name : "<no file space>";
  for (const auto& o : st.listObjects("NODE1", fs, kT0))
    s += " " + o.ll.substr(0, 8) + "/" + std::to_string(o.ll.size()) + ":" + std::to_string(o.attrs.size()) + ":" +
         std::to_string(o.baseId);
  return s;
}

}  // namespace

// With `inserts object` a no-query restore announces each version with
// ObjectInsNorm (data area at 149, the file space's name beside the
// version's texts): a version, update, rename or file-space name it could
// not carry aborts 2/136 and keeps nothing; the longest it carries is kept
// and restored in an ObjectInsNorm of exactly 65,535 bytes.
TEST_F(ObjConvTest, WithObjectInsertsAVersionObjectInsNormCannotCarryIsRefused) {
  const std::string fsName = "\\\\host\\c$";  // 9 bytes
  uint32_t fs = addFs(fsName);
  cfg_.inserts = INSERTS_OBJECT;
  // ObjectInsNorm's room for names, owner and attributes: 65535 - 149 - 9.
  const size_t room = 65535 - 149 - fsName.size();
  const std::string longest(room - 4, 'y');  // beside "\D" and "\L"
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\A", cls_, bcg_, kAttrs, 0),
                    rawc::backIns(fs, 1, "\\D", "\\L", cls_, bcg_, longest, 0), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  const std::string kept = snapshot(store_, fs);
  struct Case {
    const char* name;
    bool objectInserts;
    Bytes verb;
  } cases[] = {
      {"an insert one byte past ObjectInsNorm's room", true,
       rawc::backIns(fs, 1, "\\D", "\\M", cls_, bcg_, std::string(room - 4 + 1, 'x'), 0)},
      {"an update one byte past it", true, rawc::backUpd(fs, 1, "\\D", "\\A", bcg_, std::string(room - 4 + 1, 'x'))},
      {"a rename one byte past it", true,
       backRename(fs, "\\D", "\\A", "\\D", "\\" + std::string(room - 2 - kAttrs.size(), 'n'))},
      {"a file-space name one byte longer", true, fsRename(fs, "\\\\host\\cc$")},
      // Without ObjectInsNorm BackQryRespEnhanced3 sets the room: 65535 - 131.
      {"a rename past every answer's room", false,
       backRename(fs, "\\D", "\\A", "\\D", "\\" + std::string(65535 - 131 - 2 - kAttrs.size(), 'n'))},
  };
  for (const Case& c : cases) {
    cfg_.inserts = c.objectInserts ? INSERTS_OBJECT : INSERTS_BACKINS;
    v = run(cat({rawc::bare(18), c.verb, rawc::endTxn(1)}));
    ASSERT_EQ(1u, v.size()) << c.name;
    EXPECT_EQ(rawc::endTxn(2, 136), v[0]) << c.name;
    EXPECT_EQ(kept, snapshot(store_, fs)) << c.name;
  }
  // The same insert is kept where restores announce with BackInsNorm.
  cfg_.inserts = INSERTS_BACKINS;
  v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\M", cls_, bcg_, std::string(room - 4 + 1, 'x'), 0),
               rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  // The longest version restored: an ObjectInsNorm of 65,535 bytes, laid
  // out field by field (\M, too long for it, is left out).
  cfg_.inserts = INSERTS_OBJECT;
  const uint64_t id = (uint64_t)store_.listObjects("NODE1", fs, kT0).at(1).objid;
  v = run(cat({rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "b"), rawc::endTxnResp()}));
  std::vector<uint32_t> codes;
  for (const Bytes& x : v) codes.push_back(rawc::code(x));
  ASSERT_EQ((std::vector<uint32_t>{0x1000, 81, 0x1000, 81, 19, 85}), codes);
  EXPECT_EQ("A", refText(v[0], 40, 149));
  const Bytes& o = v[2];
  ASSERT_EQ(65535u, o.size());
  EXPECT_EQ((Bytes{0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0xFF, 0xFF}), Bytes(o.begin(), o.begin() + 12));
  EXPECT_EQ(1, o[12]);
  EXPECT_EQ(fs, get32(o, 13));
  EXPECT_EQ(bcg_, get32(o, 17));
  EXPECT_EQ(cls_, get32(o, 21));
  EXPECT_EQ(0, o[25]);
  EXPECT_EQ((Bytes{0, 0, 0, 9}), Bytes(o.begin() + 26, o.begin() + 30));  // the file-space name first
  EXPECT_EQ(fsName, refText(o, 26, 149));
  EXPECT_EQ((Bytes{0, 9, 0, 0}), Bytes(o.begin() + 30, o.begin() + 34));  // no owner
  EXPECT_EQ(1, o[34]);
  EXPECT_EQ(1, o[35]);
  EXPECT_EQ((Bytes{0, 9, 0, 3, 0, 12, 0, 1}), Bytes(o.begin() + 36, o.begin() + 44));
  EXPECT_EQ("\\D\\", refText(o, 36, 149));
  EXPECT_EQ("L", refText(o, 40, 149));
  EXPECT_EQ(13u, get16(o, 44));
  EXPECT_EQ(longest, refText(o, 44, 149));
  EXPECT_EQ(Bytes(8, 0), Bytes(o.begin() + 48, o.begin() + 56));
  EXPECT_EQ(Bytes(16, 0), Bytes(o.begin() + 56, o.begin() + 72));  // size 0, no pair
  EXPECT_EQ(id, rawc::get64(o, 72));
  EXPECT_EQ(Bytes(69, 0), Bytes(o.begin() + 80, o.begin() + 149));
  EXPECT_EQ(id, rawc::get64(v[3], 4));
  expectEnd(v[4], 1, 0);
  EXPECT_EQ((Bytes{0x00, 0x05, 85, 0xA5, 0x00}), v[5]);
}

// BackQryRespEnhanced3 carries a subfile delta's texts and its base's
// attribute block (at 107): a delta, update or rename that would push it
// past 65,535 bytes aborts 2/136 and keeps nothing; the longest that fits
// is kept and answered whole.
TEST_F(ObjConvTest, ADeltaItsAnswerCannotCarryWithItsBasesAttributesIsRefused) {
  uint32_t fs = addFs("\\\\host\\c$");
  const std::string baseAttrs(30000, 'b');
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\f", cls_, bcg_, baseAttrs, 0), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  const size_t room = 65535 - 131 - 4 - baseAttrs.size();  // the delta's attributes beside "\D", "\f"
  v = run(cat({rawc::bare(18), rawc::backIns(fs, 9, "\\D", "\\f", cls_, bcg_, std::string(room + 1, 'x'), 0),
               rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 2, 136);
  ASSERT_EQ(1u, store_.listObjects("NODE1", fs, kT0).size());
  const std::string longest(room, 'y');
  v = run(cat({rawc::bare(18), rawc::backIns(fs, 9, "\\D", "\\f", cls_, bcg_, longest, 0), rawc::endTxn(1)}));
  ASSERT_EQ(1u, v.size());
  expectEnd(v[0], 1, 0);
  const std::string kept = snapshot(store_, fs);
  struct Case {
    const char* name;
    Bytes verb;
  } cases[] = {
      {"an update of the delta one byte longer", rawc::backUpd(fs, 1, "\\D", "\\f", bcg_, longest + "z")},
      {"a rename one byte longer", backRename(fs, "\\D", "\\f", "\\D", "\\fg")},
  };
  for (const Case& c : cases) {
    v = run(cat({rawc::bare(18), c.verb, rawc::endTxn(1)}));
    ASSERT_EQ(1u, v.size()) << c.name;
    EXPECT_EQ(rawc::endTxn(2, 136), v[0]) << c.name;
    EXPECT_EQ(kept, snapshot(store_, fs)) << c.name;
  }
  const auto rows = store_.listObjects("NODE1", fs, kT0);
  ASSERT_EQ(2u, rows.size());
  v = run(cat({rawc::bare(18), rawc::backQry("NODE1", fs, 1, "\\D", "\\F", 1, true)}));
  ASSERT_EQ(2u, v.size());
  const Bytes& a = v[0];
  ASSERT_EQ(77u, rawc::code(a));
  ASSERT_EQ(65535u, a.size());
  EXPECT_EQ(9, a[8]);
  EXPECT_EQ(1, a[78]);
  EXPECT_EQ((uint64_t)rows[0].objid, rawc::get64(a, 79));
  EXPECT_EQ(longest, refText(a, 74, 131));
  EXPECT_EQ(baseAttrs, refText(a, 107, 131));
}

// A restore never sends an insert over 65,535 bytes: with `inserts object`
// a version kept while restores announced with BackInsNorm, too long for
// ObjectInsNorm, is left out; so is a subfile pair either of whose inserts
// is too long, as a whole (half a pair restores nothing).  The rest streams
// and the restore ends as usual, in either pair order.
TEST_F(ObjConvTest, ARestoreLeavesOutWhatObjectInsNormCannotCarryPairsWhole) {
  uint32_t fs = addFs("\\\\host\\c$");
  // Room in BackQryRespEnhanced3 beside the base's attributes, none in
  // ObjectInsNorm: 65535 - 149 - 9 < 4 + 65376 <= 65535 - 131 - 19.
  const std::string tooLong(65376, 'x');
  auto v = run(cat({rawc::bare(18), rawc::backIns(fs, 1, "\\D", "\\f", cls_, bcg_, kAttrs, 4), rawc::data(kHeader + "BASE"),
                    rawc::endTxn(1), rawc::bare(18), rawc::backIns(fs, 9, "\\D", "\\f", cls_, bcg_, tooLong, 5),
                    rawc::data(kHeader + "DELTA"), rawc::backIns(fs, 1, "\\D", "\\g", cls_, bcg_, kAttrs, 3),
                    rawc::data(kHeader + "ggg"), rawc::backIns(fs, 1, "\\D", "\\h", cls_, bcg_, tooLong, 0),
                    rawc::endTxn(1)}));
  ASSERT_EQ(2u, v.size());
  expectEnd(v[0], 1, 0);
  expectEnd(v[1], 1, 0);
  cfg_.inserts = INSERTS_OBJECT;
  for (bool deltaFirst : {false, true}) {
    cfg_.deltaFirst = deltaFirst;
    int end = 0;
    v = run(cat({rawc::noQueryRestore("NODE1", fs, "\\D\\", "\x18", "b"), rawc::endTxnResp()}), "NODE1", &end);
    std::vector<uint32_t> codes;
    for (const Bytes& x : v) codes.push_back(rawc::code(x));
    ASSERT_EQ((std::vector<uint32_t>{0x1000, 0x100, 81, 19, 85}), codes) << deltaFirst;
    EXPECT_EQ("g", refText(v[0], 40, 149)) << deltaFirst;
    EXPECT_EQ(kHeader + "ggg", std::string(v[1].begin() + 12, v[1].end())) << deltaFirst;
    EXPECT_EQ(0, v[2][12]) << deltaFirst;
    expectEnd(v[3], 1, 0);
    EXPECT_EQ((Bytes{0x00, 0x05, 85, 0xA5, 0x00}), v[4]) << deltaFirst;
    EXPECT_EQ(bxms::END_CLOSED, end) << deltaFirst;
    EXPECT_TRUE(store_.listRestores("NODE1").empty()) << deltaFirst;
  }
}
