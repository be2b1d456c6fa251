// Access-rule verbs: AuthDef's names with the delimiter carried by hl, the
// one-verb transactions, and the rule reader's reverse conversions.
#include "verbs_auth.h"
#include "verbs_txn.h"
#include "verbtest.h"

namespace {

using namespace verbtest;

// Runs the access-rule client calls against scripted server answers and checks both directions of
// the traffic. A sending test queues the server's vote with answer(), makes the call on s_ and
// compares sentBytes() as hex with a verb put together field by field. A reading test queues a
// rule made by rule(), or some other verb, and checks the result code and the cuAuthRule. The last
// test needs no session and runs the codec alone on a local buffer.
class AuthVerbs : public VerbClient {};

TEST_F(AuthVerbs, DefineCarriesTheDelimiterWithHl) {
  TestSpec spec;
  spec.fsID = 0x01020304;
  spec.hl = "\\DIR";
  spec.ll = "\\*";
  // The vote is queued before the call because cuAuthDef reads it before it returns.
  answer(kEndTxnCommit);
  ASSERT_EQ(0, cuAuthDef(s_, AUTH_TYPE_BACKUP, "other", "us*r", asSpec(&spec)));
  // node upper-cased, user's wildcard converted but its case kept; hl
  // covers ll's delimiter, ll holds the converted wildcard alone.
  const Bytes def = cat({hdr(193, 25 + 5 + 4 + 4 + 2), {11}, ref(0, 5), ref(5, 4), u32(0x01020304), ref(9, 5),
                         ref(14, 1), text("OTHER"), {'u', 's', 0x18, 'r'}, text("\\DIR\\"), {0x18}});
  // The data area holds 5 + 4 + 4 + 2 = 15 bytes, so the verb is 40 long and must travel between
  // BeginTxn and EndTxn.
  EXPECT_EQ(hex(cat({kBeginTxn, def, kEndTxnCommit})), hex(sentBytes()));
}

TEST_F(AuthVerbs, DefineInEbcdicConvertsTheNamesButNotThePath) {
  s_->sessSetUChar(s_, SA_SERVERCP, CP_EBCDIC);
  // fsID is left unset here, so the 1 in the expected verb is TestSpec's default.
  TestSpec spec;
  spec.hl = "\\a";
  spec.ll = "\\b";
  answer(kEndTxnCommit);
  ASSERT_EQ(0, cuAuthDef(s_, AUTH_TYPE_ARCHIVE, "n", "u", asSpec(&spec)));
  const Bytes def = cat({hdr(193, 25 + 1 + 1 + 3 + 1), {10}, ref(0, 1), ref(1, 1), u32(1), ref(2, 3), ref(5, 1),
                         {0xD5, 0xA4}, text("\\a\\b")});
  EXPECT_EQ(hex(cat({kBeginTxn, def, kEndTxnCommit})), hex(sentBytes()));
}

TEST_F(AuthVerbs, TheOneVerbTransactionsGiveTheServersVote) {
  struct Case {
    const char* what;
    Bytes end;
    // An abort with reason 0 must give 136, since passing the reason on would look like success.
    int want;
  } cases[] = {{"commit", kEndTxnCommit, 0}, {"abort", endTxn(2, 28), 28}, {"abort without reason", endTxn(2, 0), 136}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.end);
    EXPECT_EQ(c.want, cuAuthDel(s_, 0x0A0B0C0D));
    EXPECT_EQ(hex(cat({kBeginTxn, {0x00, 0x08, 0x03, 0xA5, 0x0A, 0x0B, 0x0C, 0x0D}, kEndTxnCommit})),
              hex(sentBytes()));
  }
}

TEST_F(AuthVerbs, QueryIsTheHeaderAloneInATransaction) {
  ASSERT_EQ(0, cuAuthQry(s_));
  EXPECT_EQ(hex(cat({kBeginTxn, {0x00, 0x04, 0x04, 0xA5}})), hex(sentBytes()));
}

// A rule answer from the layout with its data texts given as they travel.
Bytes rule(uint32_t id, uint8_t type, const Bytes& node, const Bytes& user, uint32_t fsID, const Bytes& names,
           unsigned hlRefLen, unsigned llRefLen) {
  // Offsets count from the start of the data area: with a 1-byte node and a 2-byte user the names
  // begin at 3.
  const unsigned nOff = 0, uOff = (unsigned)node.size(), pOff = uOff + (unsigned)user.size();
  const Bytes data = cat({node, user, names});
  // The two name lengths come from the caller, not from names, so a test can send references that
  // disagree with the bytes.
  return cat({hdr(194, 29 + (unsigned)data.size()), u32(id), {type}, ref(nOff, (unsigned)node.size()),
              ref(uOff, (unsigned)user.size()), u32(fsID), ref(pOff, hlRefLen), ref(pOff + hlRefLen, llRefLen), data});
}

TEST_F(AuthVerbs, ARuleComesBackWithItsWildcardsAndItsDelimiterInLl) {
  answer(rule(77, 11, {0x18}, {'a', 0x19}, 9, text("\\DIR\\f\x18"), 5, 2));
  cuAuthRule r{};
  ASSERT_EQ(0, cuAuthQryResp(s_, &r));
  EXPECT_EQ(77u, r.ruleId);
  EXPECT_EQ(11, r.type);
  EXPECT_STREQ("*", r.node);
  EXPECT_STREQ("a?", r.user);
  EXPECT_EQ(9u, r.fsID);
  EXPECT_STREQ("\\DIR", r.hl);
  EXPECT_STREQ("\\f*", r.ll);
}

TEST_F(AuthVerbs, AnHlReferenceOfOneByteIsAnEmptyHl) {
  // One byte of hl is the delimiter alone; it goes back to ll, which leaves hl empty.
  answer(rule(1, 10, text("N"), text("U"), 0, text("\\\x18"), 1, 1));
  cuAuthRule r{};
  ASSERT_EQ(0, cuAuthQryResp(s_, &r));
  EXPECT_STREQ("", r.hl);
  EXPECT_STREQ("\\*", r.ll);
}

TEST_F(AuthVerbs, TheReaderRefusesWhatItCannotPlace) {
  struct Case {
    const char* what;
    Bytes verb;
    int want;
  } cases[] = {
      {"end of the rules", kEndTxnCommit, 121},
      {"no rules", endTxn(2, 2), 2},
      {"aborted", endTxn(2, 13), 13},
      {"another verb", kPing, 136},
      {"a shifted pair with an empty hl", rule(1, 11, {}, {}, 0, text("\\x"), 0, 2), 136},
      {"hl past the verb", rule(1, 11, text("N"), text("U"), 0, text("\\x"), 9, 1), 136},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.verb);
    cuAuthRule r{};
    EXPECT_EQ(c.want, cuAuthQryResp(s_, &r));
  }
}

TEST_F(AuthVerbs, OverlongTextsAreCutToTheRule) {
  // The node field has 65 bytes, so 64 characters and the terminator remain, and the cut is no
  // error.
  const Bytes node(300, 'N');
  answer(rule(1, 11, node, text("U"), 0, text("\\a\\b"), 3, 1));
  cuAuthRule r{};
  ASSERT_EQ(0, cuAuthQryResp(s_, &r));
  EXPECT_EQ(std::string(64, 'N'), std::string(r.node));
}

TEST(AuthCodec, DefinitionReadBackUnshifted) {
  unsigned char buf[256];
  uint32_t len = 0;
  vbAuthDef d{11, vbTextOf("n"), vbTextOf("u"), 5, vbTextOf("\\h"), vbTextOf("\\l")};
  ASSERT_EQ(0, vbBuildAuthDef(buf, sizeof buf, CP_ASCII, &d, &len));
  vbAuthDef r{};
  ASSERT_EQ(0, vbReadAuthDef(buf, len, &r));
  EXPECT_EQ("N", str(r.node));
  EXPECT_EQ("\\h", str(r.hl));
  EXPECT_EQ("\\l", str(r.ll));
  EXPECT_EQ(5u, r.fsID);
}

}  // namespace
