// Restore verbs: the no-query restore's name list and request block, the
// backup-set restore's names, the restart list and its cancel.
#include "verbs_restore.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "verbs_backup.h"
#include "verbtest.h"

namespace {

using namespace verbtest;

// Drives the client's restore calls over a scripted session, compares the bytes they send with
// verbs spelled out by hand, and reads several of those verbs back through the vbRead functions.
// Server replies are queued with answer() before the call that receives them, and sentBytes()
// hands over what went out since it was last asked, so a test collects one verb before it causes
// the next. The RestoreCodec tests need no session: they build a verb in memory, damage or shorten
// it and expect 136. TearDown restores the code page because one test switches it to 932.
class RestoreVerbs : public VerbClient {
 protected:
  void TearDown() override {
    // The page numbers have to be set before psInitCodePage runs, the same order the double-byte
    // test uses. Without this pair page 932 would stay in force for the tests that follow.
    hostSetCodePages(0, 0);
    psInitCodePage();
    VerbClient::TearDown();
  }
  // The two long values have a different number in every byte, so a reversed byte order or two
  // exchanged fields show up in the hex comparison.
  nqrOptions options() {
    nqrOptions o{};
    o.objType = 255;
    o.mountPrompt = NQR_MOUNT_PROMPT;
    o.restoreAsked = 1;
    o.restoreMode = 2;
    o.maxTxnByteLimit = 0x01020304;
    o.comfirmFileSize = 0x0A0B0C0D;
    return o;
  }
};

TEST_F(RestoreVerbs, NoQueryRestoreNameListAndBlock) {
  TestSpec t;
  t.fsID = 9;
  t.hl = "\\A\\*";
  t.ll = "\\*";
  nqrOptions o = options();
  const DateTime pit = dt(2004, 2, 3, 4, 5, 6);
  const unsigned char block[3] = {0xB1, 0xB2, 0xB3};
  ASSERT_EQ(cuNoQueryRestore(s_, asSpec(&t), "node", nullptr, &o, 1, block, 3, &pit), 0);
  // The length 0x4A is 74: 58 fixed bytes, 4 for NODE, 9 for the name list and 3 for the block.
  // References count from the end of the fixed part, so the list is at 4 and the block at 4 + 9 =
  // 13. The null owner still gets a reference, ref(4, 0). In the list a two-byte length precedes
  // each name, and "*" travels as 0x18.
  const Bytes expect = cat({{0x00, 0x4A, 0x53, 0xA5}, ref(0, 4), u32(9), {5}, ref(4, 0), dateBytes(pit),
                            {0x00, 0x01, 0x00, 0x01}, u16(1), u16(4), {0x02, 0x01}, u32(0x01020304), u32(0x0A0B0C0D),
                            u16(13), u16(3), zeros(12), text("NODE"),
                            {0x00, 0x04, 0x5C, 0x41, 0x5C, 0x18, 0x00, 0x01, 0x18},
                            {0xB1, 0xB2, 0xB3}});
  Bytes v = sentBytes();
  EXPECT_EQ(hex(v), hex(expect));
  vbNoQueryRestore r;
  ASSERT_EQ(vbReadNoQueryRestore(v.data(), v.size(), &r), 0);
  EXPECT_EQ(str(r.hl), "\\A\\\x18");
  // The ll was given as "\*" but travels without its leading delimiter, because the hl before it
  // already ends the path.
  EXPECT_EQ(str(r.ll), "\x18");
  EXPECT_EQ(str(r.block), "\xB1\xB2\xB3");
  EXPECT_EQ(r.mountPrompt, 1);
}

// An hl that does not end in a wildcard gets a closing delimiter, so "\d" travels as "\D\" and an
// empty hl as "\". The ll loses a leading delimiter if it has one. With dirTypeName 1 the names
// are upper-cased, with 0 they keep their case, and "?" travels as 0x19.
TEST_F(RestoreVerbs, NoQueryRestoreHlRules) {
  struct Case {
    const char* hl;
    const char* ll;
    int dirTypeName;
    Bytes list;
  };
  const Case cases[] = {
      {"", "\\f", 1, {0x00, 0x01, '\\', 0x00, 0x01, 'F'}},
      {"\\d", "\\f", 1, {0x00, 0x03, '\\', 'D', '\\', 0x00, 0x01, 'F'}},
      {"\\d", "f?", 0, {0x00, 0x03, '\\', 'd', '\\', 0x00, 0x02, 'f', 0x19}},
  };
  nqrOptions o = options();
  o.mountPrompt = NQR_NO_MOUNT_PROMPT;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hl);
    TestSpec t;
    t.hl = c.hl;
    t.ll = c.ll;
    t.dirTypeName = c.dirTypeName;
    ASSERT_EQ(cuNoQueryRestore(s_, asSpec(&t), "n", "o*", &o, 0, nullptr, 0, nullptr), 0);
    Bytes v = sentBytes();
    // The size is asserted first because the checks below index into the verb. Of the 61 bytes
    // before the list, 58 are fixed and 3 are the node "N" and the owner "o*".
    ASSERT_GE(v.size(), 58u + 3u + c.list.size());
    EXPECT_EQ(v[27], NQR_NO_MOUNT_PROMPT);
    // restoreAsked is still 1 here, as it was in the test above where this byte was 1, so the byte
    // does not follow that option.
    EXPECT_EQ(v[33], 0);
    EXPECT_EQ(hex(Bytes(v.begin() + 58 + 3, v.end())), hex(c.list));
    // The node is upper-cased, while the owner keeps its case and has its "*" turned into 0x18.
    EXPECT_EQ(Bytes(v.begin() + 58, v.begin() + 61), (Bytes{'N', 'o', 0x18}));
  }
  TestSpec none;
  // A file space id of 0 is refused with 109.
  none.fsID = 0;
  EXPECT_EQ(cuNoQueryRestore(s_, asSpec(&none), "n", nullptr, &o, 0, nullptr, 0, nullptr), 109);
}

TEST_F(RestoreVerbs, ObjNoQryRestoreNamesAndTheirBound) {
  TestSpec t;
  t.fs = "c:";
  t.hl = "\\a";
  t.ll = "\\b*";
  t.dirTypeName = 0;  // upper-cased whatever the file specification says
  ASSERT_EQ(cuObjNoQryRestore(s_, "setnode", nullptr, "set1", 3, "node", "own", 1, asSpec(&t), 1, 2, 0x10, 0x20, 1), 0);
  Bytes v = sentBytes();
  // These are 24 characters, and the closing 0x18 from "\b*" makes 25, so the verb is 105 + 25 =
  // 130 bytes long. The offsets are running sums of the lengths: 7, 4, 4, 3, 2, 3 and 2. The null
  // second name takes no room and is sent as ref(7, 0).
  const Bytes data = text("SETNODESET1NODEownc:\\A\\B");
  const Bytes expect = cat({extHdr(0x1600, 105 + (uint32_t)data.size() + 1), {0x01}, ref(0, 7), ref(7, 0), ref(7, 4),
                            {0x03}, ref(11, 4), ref(15, 3), {0x01}, ref(18, 2), ref(20, 3), ref(23, 2), zeros(7),
                            {0x01, 0x02}, u32(0x10), u32(0x20), {0x01}, zeros(40), data, {0x18}});
  EXPECT_EQ(hex(v), hex(expect));
  vbObjNoQryRestore r;
  ASSERT_EQ(vbReadObjNoQryRestore(v.data(), v.size(), &r), 0);
  EXPECT_EQ(str(r.hl), "\\A\\");
  EXPECT_EQ(str(r.ll), "B\x18");

  struct Case {
    const char* hl;
    const char* pattern;
  };
  // A delimiter is added to an empty name, but not after one that is already there and not after a
  // wildcard.
  for (Case c : {Case{"", "\\"}, Case{"\\x\\", "\\X\\"}, Case{"\\x*", "\\X\x18"}}) {
    t.hl = c.hl;
    ASSERT_EQ(cuObjNoQryRestore(s_, "s", nullptr, "n", 3, "n", nullptr, 1, asSpec(&t), 0, 0, 0, 0, 0), 0);
    v = sentBytes();
    vbObjNoQryRestore o;
    ASSERT_EQ(vbReadObjNoQryRestore(v.data(), v.size(), &o), 0);
    EXPECT_EQ(str(o.hl), c.pattern);
  }
  // On a double-byte page a character whose trail byte is the delimiter
  // does not end the name in the delimiter.
  hostSetCodePages(932, 932);
  psInitCodePage();
  t.hl = "\\\x95\x5C";  // "\" and one double-byte character
  ASSERT_EQ(cuObjNoQryRestore(s_, "s", nullptr, "n", 3, "n", nullptr, 1, asSpec(&t), 0, 0, 0, 0, 0), 0);
  v = sentBytes();
  vbObjNoQryRestore d;
  ASSERT_EQ(vbReadObjNoQryRestore(v.data(), v.size(), &d), 0);
  // The last byte of the name given is 0x5C, but it is the second half of a character. A delimiter
  // must therefore still be added, which makes four bytes out of three.
  EXPECT_EQ(hex(B(str(d.hl))), hex(Bytes{'\\', 0x95, 0x5C, '\\'}));
  t.hl = "\\\x95\x5C\\";
  ASSERT_EQ(cuObjNoQryRestore(s_, "s", nullptr, "n", 3, "n", nullptr, 1, asSpec(&t), 0, 0, 0, 0, 0), 0);
  v = sentBytes();
  ASSERT_EQ(vbReadObjNoQryRestore(v.data(), v.size(), &d), 0);
  // Here the name already ended in a real delimiter, so the same four bytes come out and none is
  // doubled.
  EXPECT_EQ(hex(B(str(d.hl))), hex(Bytes{'\\', 0x95, 0x5C, '\\'}));

  // The hl pattern's work area holds 1,280 bytes.
  t.hl = "\\" + std::string(1278, 'h');
  // This name is 1,279 bytes long and would be 1,280 with its closing delimiter, which is refused.
  // The one below is a byte shorter, becomes 1,279 and passes.
  EXPECT_EQ(cuObjNoQryRestore(s_, "s", nullptr, "n", 3, "n", nullptr, 1, asSpec(&t), 0, 0, 0, 0, 0), 136);
  // The refusal comes before anything is sent.
  EXPECT_EQ(sent(), "");
  t.hl = "\\" + std::string(1277, 'h');
  EXPECT_EQ(cuObjNoQryRestore(s_, "s", nullptr, "n", 3, "n", nullptr, 1, asSpec(&t), 0, 0, 0, 0, 0), 0);
}

// Probe values equal their own byte offset in the verb: 0x0C stands at 12, 0x1F at 31, 0x27 at 39,
// and 41, 45 and 53 at those places. A field read from the wrong place therefore gives a telling
// number. The offsets include the 4-byte verb header that comes before the 61 bytes built here.
Bytes restoreQryResp(const std::string& node, const Bytes& owner, const Bytes& block) {
  Bytes fixed = cat({ref(0, (unsigned)node.size()), zeros(4), {0x0C}, ref((unsigned)node.size(), (unsigned)owner.size()),
                     dateBytes(dt(2004, 1, 1)), dateBytes(dt(2003, 12, 1)), {0x1F, 0x20, 0x21, 0x22}, zeros(4),
                     {0x27}, {0}, u32(41), u32(45),
                     ref((unsigned)(node.size() + owner.size()), (unsigned)block.size()), u32(53), zeros(8)});
  EXPECT_EQ(fixed.size(), 61u);
  return verb(VB_RestoreQryResp, cat({fixed, text(node), owner, block}));
}

TEST_F(RestoreVerbs, RestartListAndCancel) {
  ASSERT_EQ(cuRestoreQry(s_, "node1", nullptr), 0);
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x19, 0x62, 0xA5}, ref(0, 5), ref(5, 0), zeros(8), text("NODE1")}));

  // The three replies are used up in order, one for each cuRestoreQryResp call: two entries, then
  // the commit that ends the list with 121.
  answer(restoreQryResp("NODE1", text("ann"), {1, 2, 3}));
  answer(restoreQryResp("NODE1", {0x18}, {}));
  answer(endTxn(1, 0));
  char node[16], owner[16];
  restartEntry e;
  const unsigned char* block = nullptr;
  uint16_t blockLen = 0;
  ASSERT_EQ(cuRestoreQryResp(s_, node, sizeof node, owner, sizeof owner, &e, &block, &blockLen), 0);
  EXPECT_STREQ(node, "NODE1");
  EXPECT_STREQ(owner, "ann");
  EXPECT_STREQ(e.owner, "ann");
  EXPECT_EQ(blockLen, 3);
  EXPECT_EQ(block[2], 3);
  EXPECT_EQ(e.queryType, 0x0C);
  EXPECT_EQ(e.byte31, 0x1F);
  EXPECT_EQ(e.byte32, 0x20);
  EXPECT_EQ(e.byte33, 0x21);
  EXPECT_EQ(e.msgMode, 0x22);
  EXPECT_EQ(e.byte39, 0x27);
  EXPECT_EQ(e.wordA, 41u);
  EXPECT_EQ(e.wordB, 45u);
  EXPECT_EQ(e.wordC, 53u);
  EXPECT_TRUE(same(e.lastDate, dt(2004, 1, 1)));
  EXPECT_TRUE(same(e.startDate, dt(2003, 12, 1)));
  // The entry is copied because e is filled again by the next calls, while the cancel further down
  // still needs the first restore's id and date.
  const restartEntry first = e;
  // A wildcard owner stands for no owner of its own.
  ASSERT_EQ(cuRestoreQryResp(s_, node, sizeof node, owner, sizeof owner, &e, &block, &blockLen), 0);
  EXPECT_STREQ(owner, "");
  EXPECT_EQ(cuRestoreQryResp(s_, node, sizeof node, owner, sizeof owner, &e, &block, &blockLen), 121);

  // The cancel names the restore by its id and start date.
  answer(endTxn(1, 0));
  ASSERT_EQ(cuCancelRestore(s_, &first), 0);
  // The id 41 is wordA of the saved entry and the date is its startDate, not lastDate. The verb is
  // 0x1A = 26 bytes: 4 + 4 + 7 + 11.
  EXPECT_EQ(sentBytes(), cat({kBeginTxn, {0x00, 0x1A, 0x64, 0xA5}, u32(41), dateBytes(dt(2003, 12, 1)), zeros(11)}));
  answer(endTxn(2, 37));
  EXPECT_EQ(cuCancelRestore(s_, &first), 37);
  answer(endTxn(2, 0));  // refused without a reason: not cancelled
  EXPECT_EQ(cuCancelRestore(s_, &first), 136);
  answer(kPing);
  EXPECT_EQ(cuCancelRestore(s_, &first), 136);

  answer(endTxn(2, 4));
  EXPECT_EQ(cuRestoreQryResp(s_, node, sizeof node, owner, sizeof owner, &e, &block, &blockLen), 4);
  EXPECT_TRUE(logged("#20120 4"));
  // An abort without a reason becomes 136, since returning the bare 0 would look like one more
  // entry.
  answer(endTxn(2, 0));
  EXPECT_EQ(cuRestoreQryResp(s_, node, sizeof node, owner, sizeof owner, &e, &block, &blockLen), 136);
  answer(kPing);
  EXPECT_EQ(cuRestoreQryResp(s_, node, sizeof node, owner, sizeof owner, &e, &block, &blockLen), 136);
}

TEST(RestoreCodec, NameListOutsideTheVerbIsRefused) {
  vbNoQueryRestore in{};
  in.node = vbTextOf("N");
  in.owner = vbTextOf("");
  Bytes v = built([&](unsigned char* b, uint32_t n, uint32_t* l) {
    return vbBuildNoQueryRestore(b, n, CP_ASCII, &in, vbTextOf("\\a"), vbTextOf("\\b"), '\\', 0, l);
  });
  vbNoQueryRestore r;
  ASSERT_EQ(vbReadNoQueryRestore(v.data(), v.size(), &r), 0);
  Bytes bad = v;
  // This is the high byte of the two-byte list offset at 30.
  bad[30] = 0x7F;  // list offset far past the end
  EXPECT_EQ(vbReadNoQueryRestore(bad.data(), bad.size(), &r), 136);
  bad = v;
  // The fixed part takes 58 bytes and the node "N" one, so the first name's length is at 59 and
  // 60. The low byte claims 64 characters where only a few follow.
  bad[58 + 1 + 1] = 0x40;  // the first name's length runs past the end
  EXPECT_EQ(vbReadNoQueryRestore(bad.data(), bad.size(), &r), 136);
  bad = v;
  // The pair count is at 28 and 29. The verb was built with one pair, and the reader takes no
  // other count here.
  bad[29] = 2;  // two pairs
  EXPECT_EQ(vbReadNoQueryRestore(bad.data(), bad.size(), &r), 136);
}

TEST(RestoreCodec, TheBackupSetVolumeQuestionAndItsAnswer) {
  unsigned char buf[128];
  uint32_t len = 0;
  vbGetVolumeInfo q{1, 2, 4};
  ASSERT_EQ(0, vbBuildGetVolumeInfo(buf, sizeof buf, &q, &len));
  EXPECT_EQ(cat({extHdr(0x10000, 35), {1, 2, 4}, zeros(20)}), Bytes(buf, buf + len));
  vbGetVolumeInfo qb{};
  ASSERT_EQ(0, vbReadGetVolumeInfo(buf, len, &qb));
  EXPECT_EQ(2, qb.kind);
  EXPECT_EQ(4, qb.sequence);
  // The verb declares 35 bytes, so offering 34 must fail even though the missing byte is only
  // filler.
  EXPECT_EQ(136, vbReadGetVolumeInfo(buf, len - 1, &qb));

  vbGetVolumeInfoResp a{1, 3, {"vol1", 4}};
  ASSERT_EQ(0, vbBuildGetVolumeInfoResp(buf, sizeof buf, CP_ASCII, &a, &len));
  const Bytes want = cat({extHdr(0x10001, 38 + 4), {1, 3}, ref(0, 4), zeros(20), text("vol1")});
  EXPECT_EQ(want, Bytes(buf, buf + len));
  vbGetVolumeInfoResp ab{};
  ASSERT_EQ(0, vbReadGetVolumeInfoResp(want.data(), want.size(), &ab));
  EXPECT_EQ(3, ab.volumeType);
  EXPECT_EQ("vol1", std::string(ab.volumeName.ptr, ab.volumeName.len));
  Bytes far = want;
  // The name's reference is at 14, its length at 16 and 17. Nine characters are claimed where four
  // follow.
  far[17] = 9;  // the name's length past the verb
  EXPECT_EQ(136, vbReadGetVolumeInfoResp(far.data(), far.size(), &ab));
}

}  // namespace
