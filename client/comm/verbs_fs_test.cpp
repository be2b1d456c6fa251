// File-space verbs: the layouts, the transactions they run in, and the
// answers of the file-space query.
#include "verbs_fs.h"
#include "orva/host.h"
#include "osinfo.h"
#include "verbtest.h"

namespace {

using namespace verbtest;

// Runs the file-space operations against scripted server answers and compares the bytes they send
// with layouts written out by hand. Answers are queued before the call that reads them, and
// reading the sent bytes also empties them, so each check sees only what followed the previous
// one. resp() collects a query answer in the fixture's members, which the tests then inspect. The
// codec tests at the end need no session: they build a verb and read it back.
class FsVerbs : public VerbClient {
 protected:
  void TearDown() override {
    // The host setting outlasts a test; left at "95", it would lower-case the type texts that
    // later tests expect unchanged.
    hostSetOs("nt4", "workstation");
    psOsInfoReset();
    VerbClient::TearDown();
  }
  // One FSQryResp written from the layout.
  static Bytes fsQryResp(const std::string& name, uint32_t fsID, const std::string& type, const Bytes& info,
                         bool enhanced = false) {
    // Literal sizes instead of the header's macros, so a changed macro makes the tests fail.
    const unsigned data = enhanced ? 76 : 53;
    // References hold an offset into the data area and a length: "C:", "NTFS" and a 12-byte block
    // give (0,2), (2,4) and (6,12).
    Bytes fixed = cat({ref(0, (unsigned)name.size()), u32(fsID), ref((unsigned)name.size(), (unsigned)type.size()),
                       ref((unsigned)(name.size() + type.size()), (unsigned)info.size()), {'\\'}, u16(437),
                       dateBytes(dt(2003, 4, 5)), dateBytes(dt(2003, 6, 7)), zeros(16)});
    if (enhanced) fixed = cat({fixed, dateBytes(dt(2004, 1, 2)), zeros(16)});
    Bytes body = cat({fixed, text(name), text(type), info});
    // The 4 bytes are the verb header, which fixed leaves out: 49 + 4 is 53, and with the image
    // date and its filler 72 + 4 is 76.
    EXPECT_EQ(fixed.size() + 4, data);
    return verb(enhanced ? VB_FSQryRespEnhanced : VB_FSQryResp, body);
  }
  int resp(sess* s = nullptr) {
    return cuFSQryResp(s ? s : s_, name_, sizeof name_, &fsID_, type_, sizeof type_, info_, &infoLen_, &delim_,
                       &cp_, &d1_, &d2_, &img_);
  }
  char name_[64], type_[64];
  uint32_t fsID_ = 0;
  uint8_t info_[8], delim_ = 0;
  uint16_t infoLen_ = 0, cp_ = 0;
  DateTime d1_, d2_, img_;
};

TEST_F(FsVerbs, FSAddInATransactionOfItsOwn) {
  const uint8_t info[8] = {0, 0, 0, 0, 0, 0, 0, 3};
  answer(kEndTxnCommit);
  // The arguments give low halves first and capacity before occupancy; the verb has high halves
  // first and occupancy before capacity, hence 1, 400, 0, 1000 below. Its length 0x35 is 35 + 6 +
  // 4 + 8 = 53.
  ASSERT_EQ(cuFSAdd(s_, "\\\\m\\c$", "NTFS", info, 8, '\\', 437, 1000, 0, 400, 1), 0);
  EXPECT_EQ(hex(sentBytes()), hex(cat({kBeginTxn,
                                       {0x00, 0x35, 0xB0, 0xA5}, ref(0, 6), ref(6, 4), ref(10, 8), {'\\'}, u16(437),
                                       u32(1), u32(400), u32(0), u32(1000), text("\\\\m\\c$NTFS"),
                                       {0, 0, 0, 0, 0, 0, 0, 3},
                                       kEndTxnCommit})));
  // The server's abort gives its reason; one without a reason is no
  // success.
  answer(endTxn(2, 19));
  EXPECT_EQ(cuFSAdd(s_, "X:", "FAT", info, 8, '\\', 437, 0, 0, 0, 0), 19);
  answer(endTxn(2, 0));
  EXPECT_EQ(cuFSAdd(s_, "X:", "FAT", info, 8, '\\', 437, 0, 0, 0, 0), 136);
  EXPECT_TRUE(logged("cuTxnRequest: malformed"));
}

TEST_F(FsVerbs, TheTypeTextIsLowerCasedOnWindows9x) {
  hostSetOs("95", "workstation");
  // Has to follow hostSetOs, so that the operation sees the new system.
  psOsInfoReset();
  answer(kEndTxnCommit);
  ASSERT_EQ(cuFSAdd(s_, "C:", "FAT32", nullptr, 0, '\\', 437, 0, 0, 0, 0), 0);
  std::string v = sent();
  // Only the type is lowered; the drive letter in the name keeps its case.
  EXPECT_NE(v.find("C:fat32"), std::string::npos);
}

TEST_F(FsVerbs, FSDelAndFSUpd) {
  answer(endTxn(2, 2));
  EXPECT_EQ(cuFSDel(s_, 5, FSDEL_BACKUP), 2);
  // The last byte, 0x0B, is FSDEL_BACKUP (11). The client votes commit even though the server then
  // aborts with reason 2.
  EXPECT_EQ(sentBytes(), cat({kBeginTxn, {0x00, 0x09, 0xB2, 0xA5, 0x00, 0x00, 0x00, 0x05, 0x0B}, kEndTxnCommit}));
  EXPECT_EQ(cuFSDel(s_, 0, FSDEL_ALL), 109);
  // The argument check comes before BeginTxn, so not even an empty transaction is sent.
  EXPECT_EQ(sent(), "");

  // Only a capacity and an occupancy: no texts, no block, no delimiter.
  const uint64_t capacity = (5ull << 32) | 6, occupancy = 7;
  answer(kEndTxnCommit);
  ASSERT_EQ(cuFSUpd(s_, 5, 224, nullptr, nullptr, nullptr, 0, &capacity, &occupancy, nullptr), 0);
  // Length 0x27 is 39, the fixed part alone. The 12 zero bytes are the three absent references,
  // followed by the zero delimiter.
  EXPECT_EQ(sentBytes(), cat({kBeginTxn, {0x00, 0x27, 0xB1, 0xA5}, u32(5), u16(224), zeros(12), {0x00}, u32(0), u32(7),
                              u32(5), u32(6), kEndTxnCommit}));
  const uint8_t delim = '/';
  answer(kEndTxnCommit);
  ASSERT_EQ(cuFSUpd(s_, 5, 1, "NEW", nullptr, nullptr, 0, nullptr, nullptr, &delim), 0);
  // 0x2A is 42: the fixed 39 plus "NEW". Absent numbers still take up their 16 bytes, as zeros.
  EXPECT_EQ(sentBytes(), cat({kBeginTxn, {0x00, 0x2A, 0xB1, 0xA5}, u32(5), u16(1), ref(0, 3), zeros(8), {'/'}, zeros(16),
                              text("NEW"), kEndTxnCommit}));
}

TEST_F(FsVerbs, QueryAnswersAndTheEndOfTheList) {
  ASSERT_EQ(cuFSQry(s_, "node1", "C*"), 0);
  // 0x13 is 19: 12 fixed bytes, 5 of node and 2 of pattern. The node is upper-cased on the way.
  EXPECT_EQ(sentBytes(), cat({kBeginTxn, {0x00, 0x13, 0xB3, 0xA5}, ref(0, 5), ref(5, 2), text("NODE1C"), {0x18}}));
  // Nothing matched.
  answer(endTxn(1, 0));
  EXPECT_EQ(resp(), 2);

  ASSERT_EQ(cuFSQry(s_, nullptr, "*"), 0);
  EXPECT_EQ(sentBytes(), cat({kBeginTxn, {0x00, 0x0D, 0xB3, 0xA5}, zeros(4), ref(0, 1), {0x18}}));
  // Longer than the 8 bytes that are copied, so that the copied part and the reported length
  // differ.
  answer(fsQryResp("C:", 3, "NTFS", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  answer(fsQryResp("D:", 4, "FAT", {9}, true));
  answer(endTxn(1, 0));
  ASSERT_EQ(resp(), 0);
  EXPECT_STREQ(name_, "C:");
  EXPECT_EQ(fsID_, 3u);
  EXPECT_STREQ(type_, "NTFS");
  EXPECT_EQ(infoLen_, 12);  // the full length, of which 8 bytes are copied
  EXPECT_EQ(info_[7], 8);
  EXPECT_EQ(delim_, '\\');
  EXPECT_EQ(cp_, 437);
  EXPECT_TRUE(same(d1_, dt(2003, 4, 5)));
  EXPECT_TRUE(same(d2_, dt(2003, 6, 7)));
  // A plain answer has no image date and yields the minimum date.
  EXPECT_TRUE(same(img_, dt(0, 0, 0)));
  ASSERT_EQ(resp(), 0);
  EXPECT_STREQ(name_, "D:");
  EXPECT_TRUE(same(img_, dt(2004, 1, 2)));
  // The end after two answers is 121; the same EndTxn gave 2 above, where none had been read.
  EXPECT_EQ(resp(), 121);

  ASSERT_EQ(cuFSQry(s_, nullptr, "*"), 0);
  answer(endTxn(2, 7));
  EXPECT_EQ(resp(), 7);
  EXPECT_TRUE(logged("#20120 7"));
  // An abort without a reason after an answer: neither an answer nor the
  // end of the list.
  ASSERT_EQ(cuFSQry(s_, nullptr, "*"), 0);
  answer(fsQryResp("C:", 3, "NTFS", {}));
  answer(endTxn(2, 0));
  ASSERT_EQ(resp(), 0);
  EXPECT_EQ(resp(), 136);
  // An unexpected verb gives the same 136, but by way of outOfSequence.
  answer(kPing);
  EXPECT_EQ(resp(), 136);
}

TEST_F(FsVerbs, TheAnswerSeenMarkIsPerSession) {
  sess* s2 = newSession(&sc2_);
  ASSERT_NE(s2, nullptr);
  ASSERT_EQ(cuFSQry(s_, nullptr, "*"), 0);
  ASSERT_EQ(cuFSQry(s2, nullptr, "*"), 0);
  answer(fsQryResp("C:", 3, "NTFS", {}));
  answer(endTxn(1, 0));
  // The second session reads from its own input, which answer() doesn't fill.
  sc2_.input += S(endTxn(1, 0));
  ASSERT_EQ(resp(), 0);
  // The other session read no answer: nothing matched there.
  EXPECT_EQ(resp(s2), 2);
  // Checked after the other session's end, which must not have cleared this session's mark.
  EXPECT_EQ(resp(), 121);
}

TEST_F(FsVerbs, LongTextsAreCutToTheirRoom) {
  ASSERT_EQ(cuFSQry(s_, nullptr, "*"), 0);
  answer(fsQryResp("C:", 3, std::string(50, 't'), {}));
  ASSERT_EQ(resp(), 0);
  EXPECT_EQ(std::strlen(type_), 35u);  // the type text's work area
  char small[4], tiny[3];
  answer(fsQryResp("\\\\server\\share", 3, "NTFS", {}));
  // Null outputs are skipped. The two small buffers keep 3 and 2 characters plus the terminator.
  ASSERT_EQ(cuFSQryResp(s_, small, sizeof small, nullptr, tiny, sizeof tiny, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr),
            0);
  EXPECT_STREQ(small, "\\\\s");
  EXPECT_STREQ(tiny, "NT");
}

TEST(FsCodec, ServerReadsWhatTheClientSends) {
  vbFSAdd in{};
  in.name = vbTextOf("C:");
  in.type = vbTextOf("NTFS");
  in.info = vbTextOf("12345678");
  in.delimiter = '\\';
  in.codePage = 1252;
  in.capacityLow = 9;
  Bytes v = built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildFSAdd(b, n, CP_ASCII, &in, l); });
  vbFSAdd out;
  ASSERT_EQ(vbReadFSAdd(v.data(), v.size(), &out), 0);
  EXPECT_EQ(str(out.type), "NTFS");
  EXPECT_EQ(out.capacityLow, 9u);
  EXPECT_EQ(out.codePage, 1252);
  vbFSQry q{vbText{nullptr, 0}, vbTextOf("*")};
  v = built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildFSQry(b, n, CP_ASCII, &q, l); });
  vbFSQry qo;
  ASSERT_EQ(vbReadFSQry(v.data(), v.size(), &qo), 0);
  EXPECT_EQ(qo.node.ptr, nullptr);
  // The reader leaves the wildcard in its recoded form and doesn't turn it back into '*'.
  EXPECT_EQ(str(qo.pattern), "\x18");
}

}  // namespace
