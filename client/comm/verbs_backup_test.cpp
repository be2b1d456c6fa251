// Backup verbs: the layouts byte by byte from the verb tables and their
// worked examples, the name rules of each builder, the refusals, and the
// server's reading of what the client sent.
#include "verbs_backup.h"
#include "optblock.h"
#include "verbs_txn.h"
#include "verbtest.h"

namespace {

using namespace verbtest;

// Runs the client operations on the session s_ and compares the bytes captured from it with an
// expected verb built field by field: header, fixed fields, then the data area of texts. Several
// tests hand the captured bytes to the server-side reader as well, so builder and reader are held
// to the same layout. Without capability 15 the grouping verbs fall back or are refused, so tests
// that need them call caps({15}) first. The BackupCodec tests further down need no session and
// call builders and readers directly on their own buffers.
class BackupVerbs : public VerbClient {
 protected:
  // The default id 7 is what the expected verbs show as u32(7); tests pass another id where the
  // source of the id matters (99) or where it must be refused (0).
  TestSpec spec(const std::string& hl, const std::string& ll, uint32_t fsID = 7) {
    TestSpec t;
    t.fsID = fsID;
    t.hl = hl;
    t.ll = ll;
    return t;
  }
};

// Type 1 shifts the delimiter: hl's reference covers the 5 bytes "\DIR\" and ll's the 5 bytes
// "A.TXT". Type 8 keeps both names whole, 4 and 6 bytes. The data area is the same in both cases,
// so just the references tell them apart. The length 0x1F is 21 fixed bytes plus 10 of names.
TEST_F(BackupVerbs, BackDelOfAFileAndOfAFileSpace) {
  TestSpec t = spec("\\DIR", "\\A.TXT");
  ASSERT_EQ(cuBackDel(s_, asSpec(&t), 1, 9), 0);
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x1F, 0x8C, 0xA5}, u32(7), {0x01}, ref(0, 5), ref(5, 5), u32(9),
                              text("\\DIR\\A.TXT")}));
  ASSERT_EQ(cuBackDel(s_, asSpec(&t), 8, 9), 0);
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x1F, 0x8C, 0xA5}, u32(7), {0x08}, ref(0, 4), ref(4, 6), u32(9),
                              text("\\DIR\\A.TXT")}));
}

TEST_F(BackupVerbs, BackQryAddsTheDelimiterAndConvertsWildcards) {
  TestSpec t = spec("\\DIR", "A*");
  // The expected node name is written as ASCII text, so the server code page is set to match
  // before the verb is built.
  s_->sessSetUChar(s_, SA_SERVERCP, CP_ASCII);
  // Zero class and copy group are accepted here, though the storing verbs refuse them with 109.
  // The data area holds NODE1 (5), "\DIR\" (5) and "A" with the converted wildcard (2), so the
  // length is 43 + 12 = 55, or 0x37. The missing owner still gets an offset, 12, with length 0.
  ASSERT_EQ(cuBackQry(s_, "node1", asSpec(&t), 1, 0, 0, nullptr, BACKQRY_ACTIVE, 1, nullptr), 0);
  const Bytes expect = cat({{0x00, 0x37, 0x47, 0xA5}, ref(0, 5), u32(7), {0x01}, ref(5, 5), ref(10, 2), u32(0), u32(0),
                            ref(12, 0), {0x01, 0x00, 0x01}, zeros(7), text("NODE1\\DIR\\A"), {0x18}});
  Bytes v = sentBytes();
  EXPECT_EQ(v, expect);
  // The server reads the pattern back with the delimiter at the front of ll.
  vbBackQry q;
  ASSERT_EQ(vbReadBackQry(v.data(), v.size(), &q), 0);
  EXPECT_EQ(str(q.node), "NODE1");
  EXPECT_EQ(str(q.name.hl), "\\DIR");
  EXPECT_EQ(str(q.name.ll), "\\A\x18");
  EXPECT_EQ(q.selector, 1);
  EXPECT_EQ(q.ordering, 1);

  // An ll that begins with its delimiter: the same bytes, nothing inserted.
  t.ll = "\\A*";
  ASSERT_EQ(cuBackQry(s_, "node1", asSpec(&t), 1, 0, 0, nullptr, BACKQRY_ACTIVE, 1, nullptr), 0);
  EXPECT_EQ(sentBytes(), expect);
}

// Byte 33 is the selector and bytes 36 to 42 are the seven-byte date, counted from the start of
// the verb.
TEST_F(BackupVerbs, APointInTimeDateForcesSelectorFF) {
  TestSpec t = spec("\\D", "\\F");
  DateTime pit = dt(2004, 6, 1, 12, 0, 0);
  // The caller asks for BACKQRY_ACTIVE, so 0xFF at byte 33 can come only from the builder's
  // override.
  ASSERT_EQ(cuBackQry(s_, "N", asSpec(&t), 1, 0, 0, "own*", BACKQRY_ACTIVE, 0, &pit), 0);
  Bytes v = sentBytes();
  ASSERT_GE(v.size(), 43u);
  EXPECT_EQ(v[33], 0xFF);
  // The owner is the last text placed, which is why the check below can take the final four bytes
  // of the verb as the whole pattern.
  EXPECT_EQ(Bytes(v.begin() + 36, v.begin() + 43), dateBytes(pit));
  // The owner pattern is wildcard-converted.
  EXPECT_EQ(Bytes(v.end() - 4, v.end()), (Bytes{'o', 'w', 'n', 0x18}));
  // A date structure that is all zero counts as no date, just like a null pointer, so the caller's
  // selector must survive.
  DateTime zero{};
  ASSERT_EQ(cuBackQry(s_, "N", asSpec(&t), 1, 0, 0, nullptr, BACKQRY_INACTIVE, 0, &zero), 0);
  EXPECT_EQ(sentBytes()[33], BACKQRY_INACTIVE);
}

TEST_F(BackupVerbs, BackQryEnhanced3OrBackQryByCapability15) {
  TestSpec t = spec("\\D", "\\F");
  // Class 3 precedes copy group 4, and version low 6 precedes version high 5, in the arguments;
  // the verb carries both pairs the other way round. Distinct values make a swap show up in the
  // comparison.
  ASSERT_EQ(cuBackQryEnh(s_, "N", asSpec(&t), 12, 3, 4, nullptr, BACKQRY_ANY, 1, nullptr, 6, 5), 0);
  EXPECT_EQ(sentBytes()[2], VB_BackQry);
  caps({15});
  ASSERT_EQ(cuBackQryEnh(s_, "N", asSpec(&t), 12, 3, 4, nullptr, BACKQRY_ANY, 1, nullptr, 6, 5), 0);
  // Type 12 shifts the delimiter too: "\D\" takes 3 bytes and "F" takes 1. The 0x02 after the two
  // version words is byte 57, which the reader returns as groupMember.
  const Bytes expect = cat({extHdr(0x3F00, 80 + 5), ref(0, 1), u32(7), {12}, ref(1, 3), ref(4, 1), u32(4), u32(3),
                            ref(5, 0), {BACKQRY_ANY}, zeros(7), u32(5), u32(6), {0x02, 0x00, 0x01}, zeros(20),
                            text("N\\D\\F")});
  Bytes v = sentBytes();
  EXPECT_EQ(v, expect);
  vbBackQry q;
  ASSERT_EQ(vbReadBackQryEnhanced3(v.data(), v.size(), &q), 0);
  EXPECT_EQ(q.versionHigh, 5u);
  EXPECT_EQ(q.versionLow, 6u);
  EXPECT_EQ(q.groupMember, 2);
  EXPECT_EQ(str(q.name.ll), "\\F");
}

TEST_F(BackupVerbs, BackInsSendsNamesInTheirOwnCase) {
  TestSpec t = spec("\\Dir", "\\File.txt");
  // An EBCDIC server separates converted from unconverted fields: the owner "Ab" must change to C1
  // 82, while names and attribute bytes must go out untouched.
  s_->sessSetUChar(s_, SA_SERVERCP, CP_EBCDIC);
  const unsigned char attr[3] = {0xAB, 0xCD, 0xEF};
  ASSERT_EQ(cuBackIns(s_, asSpec(&t), 1, 3, 9, "Ab", attr, 3, 100, 0, 2), 0);
  // The length 0x3D is 43 fixed bytes plus 18 of data: names 5 + 8, owner 2, attributes 3. The
  // high size word comes first, so u32(0), u32(100) is a size of 100.
  const Bytes expect = cat({{0x00, 0x3D, 0x8D, 0xA5}, u32(7), {0x01}, ref(0, 5), ref(5, 8), u32(9), u32(3), ref(13, 2),
                            ref(15, 3), u32(0), u32(100), {0x00, 0x02}, text("\\Dir\\File.txt"),
                            {0xC1, 0x82},  // the owner in the server's code page; names are not converted
                            {0xAB, 0xCD, 0xEF}});
  Bytes v = sentBytes();
  EXPECT_EQ(v, expect);
  vbBackIns r;
  ASSERT_EQ(vbReadBackIns(v.data(), v.size(), &r), 0);
  EXPECT_EQ(str(r.name.hl), "\\Dir");
  EXPECT_EQ(str(r.name.ll), "\\File.txt");
  EXPECT_EQ(r.sizeLow, 100u);
  EXPECT_EQ(r.insertKind, 2);
}

TEST_F(BackupVerbs, BackInsEnhancedWithAGroupLeaderOrBackInsWithoutCapability15) {
  TestSpec t = spec("\\D", "\\F"), alt = spec("\\X", "\\Y", 99);
  unsigned char leader[32];
  std::memset(leader, 0x11, sizeof leader);
  // useAlt is 1 here as well, yet the fallback verb must carry id 7 from the main specification;
  // the leader has no place in BackIns.
  ASSERT_EQ(cuBackInsEnhanced(s_, asSpec(&t), 1, 3, 9, nullptr, nullptr, 0, 0, 0, 1, leader, asSpec(&alt), 1), 0);
  Bytes v = sentBytes();
  ASSERT_GE(v.size(), 43u);
  EXPECT_EQ(v[2], VB_BackIns);
  EXPECT_EQ(Bytes(v.begin() + 4, v.begin() + 8), u32(7));  // no alternate id in the fallback

  caps({15});
  ASSERT_EQ(cuBackInsEnhanced(s_, asSpec(&t), 1, 3, 9, nullptr, nullptr, 0, 0, 0, 1, leader, asSpec(&alt), 1), 0);
  // Only the id comes from alt (99); the names are still those of t. Owner and attributes are
  // absent but keep references (4, 0), the offset reached after the names. The leader follows at
  // offset 4, giving 79 + 4 + 32 = 115, or 0x73.
  const Bytes expect = cat({{0x00, 0x73, 0xC6, 0xA5}, u32(99), {0x01}, ref(0, 3), ref(3, 1), u32(9), u32(3), ref(4, 0),
                            ref(4, 0), u32(0), u32(0), {0x00, 0x01}, ref(4, 32), zeros(32), text("\\D\\F"),
                            Bytes(32, 0x11)});
  v = sentBytes();
  EXPECT_EQ(v, expect);
  vbBackIns r;
  ASSERT_EQ(vbReadBackInsEnhanced(v.data(), v.size(), &r), 0);
  // The reader gives a null leader when there is none, so this must stop the test before the next
  // line dereferences it.
  ASSERT_NE(r.groupLeader, nullptr);
  EXPECT_EQ(r.groupLeader[31], 0x11);

  // An all-zero leader is no leader: the reference stays zero.
  std::memset(leader, 0, sizeof leader);
  ASSERT_EQ(cuBackInsEnhanced(s_, asSpec(&t), 1, 3, 9, nullptr, nullptr, 0, 0, 0, 1, leader, nullptr, 0), 0);
  v = sentBytes();
  EXPECT_EQ(v.size(), 79u + 4u);
  // Bytes 43 to 46 are the leader's reference. Together with the size of 79 + 4 this shows that no
  // 32 zero bytes were sent.
  EXPECT_EQ(Bytes(v.begin() + 43, v.begin() + 47), zeros(4));
}

// Three rules are covered. BackDel and BackQry upper-case unless dirTypeName is 0 or the client is
// an API client; BackRebind and BackRename ignore dirTypeName and heed only the API client;
// BackIns and BackUpd keep the case.
TEST_F(BackupVerbs, UpperCasingByVerb) {
  TestSpec t = spec("\\dir", "\\a.txt");
  const unsigned char attr[1] = {6};
  struct Case {
    const char* what;
    int dirTypeName;
    bool api;
    std::function<int()> send;
    bool upper;
  };
  // The lambdas hold t by reference, so the dirTypeName set in the loop applies to the call made
  // afterwards.
  auto del = [&] { return cuBackDel(s_, asSpec(&t), 1, 9); };
  auto qry = [&] { return cuBackQry(s_, "n", asSpec(&t), 1, 0, 0, nullptr, 1, 0, nullptr); };
  auto rebind = [&] { return cuBackRebind(s_, asSpec(&t), 1, 9, 4); };
  // The names under test are the new ones; the old names must differ from them, or nothing would
  // be sent.
  auto rename = [&] { return cuBackRename(s_, 7, 1, "\\x", "\\y", t.hl.c_str(), t.ll.c_str()); };
  auto ins = [&] { return cuBackIns(s_, asSpec(&t), 1, 3, 9, nullptr, attr, 1, 0, 0, 1); };
  auto upd = [&] { return cuBackUpd(s_, asSpec(&t), 1, 9, nullptr, attr, 1, 2); };
  const Case cases[] = {
      {"BackDel", 1, false, del, true},       {"BackDel, names that keep their case", 0, false, del, false},
      {"BackDel, API client", 1, true, del, false},
      {"BackQry", 1, false, qry, true},       {"BackQry, names that keep their case", 0, false, qry, false},
      {"BackQry, API client", 1, true, qry, false},
      {"BackRebind", 0, false, rebind, true}, {"BackRebind, API client", 1, true, rebind, false},
      {"BackRename", 0, false, rename, true}, {"BackRename, API client", 1, true, rename, false},
      {"BackIns", 1, false, ins, false},      {"BackUpd", 1, false, upd, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t.dirTypeName = c.dirTypeName;
    engineType(c.api ? ctCLAPI : ctCLBackup);
    ASSERT_EQ(c.send(), 0);
    std::string v = sent();
    // The delimiter shift moves a reference boundary but not the bytes, so both names stand next
    // to each other and one search finds them for every verb here.
    EXPECT_EQ(v.find(c.upper ? "\\DIR\\A.TXT" : "\\dir\\a.txt") != std::string::npos, true) << v;
  }
}

TEST_F(BackupVerbs, BackUpdBackRebindAndBackActiveQry) {
  TestSpec t = spec("\\D", "\\F");
  // An owner or attribute block that is not given leaves its reference fully zero, offset
  // included, unlike BackIns, which writes the current offset with length 0.
  ASSERT_EQ(cuBackUpd(s_, asSpec(&t), 1, 9, nullptr, nullptr, 0, 2), 0);
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x23, 0x91, 0xA5}, u32(7), {0x01}, ref(0, 3), ref(3, 1), u32(9), u16(2),
                              zeros(4), zeros(4), text("\\D\\F")}));
  const unsigned char attr[2] = {1, 2};
  ASSERT_EQ(cuBackUpd(s_, asSpec(&t), 1, 9, nullptr, attr, 2, 2), 0);
  // Adding two attribute bytes raises the length from 0x23 to 0x25 and fills just the attribute
  // reference, (4, 2), behind the 4 bytes of names.
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x25, 0x91, 0xA5}, u32(7), {0x01}, ref(0, 3), ref(3, 1), u32(9), u16(2),
                              zeros(4), ref(4, 2), text("\\D\\F"), {1, 2}}));
  ASSERT_EQ(cuBackRebind(s_, asSpec(&t), 2, 9, 4), 0);
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x1D, 0x90, 0xA5}, u32(7), {0x02}, ref(0, 3), ref(3, 1), u32(9), u32(4),
                              text("\\D\\F")}));
  ASSERT_EQ(cuBackActiveQry(s_, 7, 2), 0);
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x09, 0x60, 0xA5}, u32(7), {0x02}}));
}

// Equality needs both hl and ll to match. In the verb that is sent, each pair is shifted on its
// own, giving "\D\", "F", "\E\", "G" at offsets 0, 3, 4 and 7.
TEST_F(BackupVerbs, BackRenameIsSilentForEqualNames) {
  EXPECT_EQ(cuBackRename(s_, 7, 1, "\\D", "\\F", "\\D", "\\F"), 0);
  EXPECT_EQ(sent(), "");
  ASSERT_EQ(cuBackRename(s_, 7, 1, "\\D", "\\F", "\\E", "\\G"), 0);
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x21, 0x96, 0xA5}, u32(7), {0x01}, ref(0, 3), ref(3, 1), ref(4, 3), ref(7, 1),
                              text("\\D\\F\\E\\G")}));
}

TEST_F(BackupVerbs, GroupHandler) {
  // The session lacks capability 15 at this point, so getting 109 rather than 58 shows that the
  // arguments are checked before the server's capability.
  EXPECT_EQ(cuGroupHandler(s_, 4, GROUP_TYPE_PEER), 109);
  EXPECT_EQ(cuGroupHandler(s_, 0, GROUP_TYPE_PEER), 109);
  EXPECT_EQ(cuGroupHandler(s_, GROUP_OPEN, 3), 109);
  EXPECT_EQ(cuGroupHandler(s_, GROUP_OPEN, GROUP_TYPE_PEER), 58);
  EXPECT_EQ(sent(), "");
  caps({15});
  ASSERT_EQ(cuGroupHandler(s_, GROUP_CLOSE, GROUP_TYPE_PEER), 0);
  // The fixed 47 bytes are the extended header, the two-byte action, the type and 32 zero bytes;
  // there is no data area.
  EXPECT_EQ(sentBytes(), cat({extHdr(0x3E00, 47), {0x00, 0x03, 0x02}, zeros(32)}));
}

TEST_F(BackupVerbs, PITReconQry) {
  DateTime d1 = dt(2003, 1, 2), d2 = dt(2003, 3, 4);
  // The length 0x30 is 44 fixed bytes, including both seven-byte dates and 16 zero bytes, plus the
  // 4 of the upper-cased node name.
  ASSERT_EQ(cuPITReconQry(s_, "node", 7, 6, 0x11, &d1, &d2), 0);
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x30, 0x4A, 0xA5}, ref(0, 4), u32(7), {0x06, 0x11}, dateBytes(d1), dateBytes(d2),
                              zeros(16), text("NODE")}));
}

TEST_F(BackupVerbs, RefusalsSendNothing) {
  TestSpec empty = spec("\\D", ""), bare = spec("\\D", "F"), zeroFs = spec("\\D", "\\F", 0);
  // 40,001 bytes is below the 65,536 limit for a text, so the refusal of this name comes from the
  // size of the verb buffer.
  std::string huge(40000, 'x');
  TestSpec big = spec("\\" + huge, "\\F");
  struct Case {
    const char* what;
    std::function<int()> send;
    int rc;
  };
  // Each 109 case uses names that are valid for its type, so the zero value alone can cause the
  // refusal. That is why bare, whose ll has no delimiter, is paired with type 8, which keeps ll
  // whole.
  const Case cases[] = {
      {"BackDel of a file without ll", [&] { return cuBackDel(s_, asSpec(&empty), 1, 9); }, 136},
      {"BackDel of a file whose ll lacks its delimiter", [&] { return cuBackDel(s_, asSpec(&bare), 1, 9); }, 136},
      {"BackIns without ll", [&] { return cuBackIns(s_, asSpec(&empty), 2, 3, 9, nullptr, nullptr, 0, 0, 0, 1); }, 136},
      {"BackUpd of an ll without delimiter", [&] { return cuBackUpd(s_, asSpec(&bare), 1, 9, nullptr, nullptr, 0, 2); }, 136},
      {"BackRebind without ll", [&] { return cuBackRebind(s_, asSpec(&empty), 1, 9, 4); }, 136},
      {"BackRename to an ll without delimiter", [&] { return cuBackRename(s_, 7, 1, "\\D", "\\F", "\\D", "G"); }, 136},
      {"a verb larger than the buffer", [&] { return cuBackDel(s_, asSpec(&big), 1, 9); }, 136},
      {"a zero file-space id", [&] { return cuBackDel(s_, asSpec(&zeroFs), 1, 9); }, 109},
      {"a zero management class", [&] { return cuBackIns(s_, asSpec(&bare), 8, 0, 9, nullptr, nullptr, 0, 0, 0, 1); }, 109},
      {"a zero copy group", [&] { return cuBackRebind(s_, asSpec(&bare), 8, 0, 4); }, 109},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.send(), c.rc);
    EXPECT_EQ(sent(), "");
  }
  // Types that keep ll whole take it without a delimiter, and the query
  // builders add one.
  EXPECT_EQ(cuBackDel(s_, asSpec(&bare), 8, 9), 0);
  EXPECT_EQ(cuBackQry(s_, "n", asSpec(&empty), 1, 0, 0, nullptr, 1, 0, nullptr), 0);
  Bytes q = sentBytes();
  // With an empty ll the builder still adds the delimiter after hl, and the absent owner adds
  // nothing, so the verb ends in "\D\".
  EXPECT_EQ(Bytes(q.end() - 3, q.end()), (Bytes{'\\', 'D', '\\'}));
}

TEST(BackupCodec, NamesOf65536BytesAreRefused) {
  // The buffer is far larger than any verb tried here, so a 136 must come from the 16-bit
  // references and lengths, not from lack of room.
  std::vector<unsigned char> buf(200000);
  std::string hl(65536, 'h');
  vbBackDel in{};
  in.fsID = 1;
  in.objType = 8;
  in.name = vbObjName{vbText{hl.data(), (uint32_t)hl.size()}, vbTextOf("\\f"), '\\'};
  uint32_t len = 0;
  EXPECT_EQ(vbBuildBackDel(buf.data(), (uint32_t)buf.size(), &in, 0, &len), 136);
  hl.resize(65535);
  // The vbText carries its own length, which does not follow the string, so each resize needs this
  // update too.
  in.name.hl.len = 65535;
  in.objType = 1;  // the shift would make hl's reference 65,536 long
  EXPECT_EQ(vbBuildBackDel(buf.data(), (uint32_t)buf.size(), &in, 0, &len), 136);
  in.objType = 8;
  EXPECT_EQ(vbBuildBackDel(buf.data(), (uint32_t)buf.size(), &in, 0, &len), 136);  // ll's offset would pass 65,535
  hl.resize(60000);
  in.name.hl.len = 60000;
  // At 60,000 bytes everything fits in 16 bits: ll starts at offset 60,000 and the whole verb is
  // 21 + 60,000 + 2 = 60,023 bytes.
  EXPECT_EQ(vbBuildBackDel(buf.data(), (uint32_t)buf.size(), &in, 0, &len), 0);
}

TEST(BackupCodec, ServerReadersRefuseBadNames) {
  // BackDel of type 1 whose hl reference is empty: there is no delimiter to
  // give back to ll.
  const Bytes v = cat({{0x00, 0x16, 0x8C, 0xA5}, u32(7), {0x01}, ref(0, 0), ref(0, 1), u32(9), text("F")});
  vbBackDel d;
  EXPECT_EQ(vbReadBackDel(v.data(), v.size(), &d), 136);
  // The ll reference claims 9 bytes from offset 1, but the data area holds a single byte. Type 8
  // has no shift to undo, so the range check alone must refuse it.
  const Bytes past = cat({{0x00, 0x16, 0x8C, 0xA5}, u32(7), {0x08}, ref(0, 1), ref(1, 9), u32(9), text("F")});
  EXPECT_EQ(vbReadBackDel(past.data(), past.size(), &d), 136);
}

}  // namespace
