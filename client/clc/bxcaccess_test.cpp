// The access-rule commands over a signed-on scripted session: the listing
// with its shaped paths, the revocation answer's pieces, and SET ACCESS's
// operands.
#include "bxcaccess.h"
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "bxcmain.h"
#include "bxcparse.h"
#include "clctest.h"
#include "ctobj.h"
#include "nlcat.h"
#include "rtest.h"
#include "sessctl.h"
#include "verbs_auth.h"
#include "verbs_signon.h"
#include "verbs_txn.h"

namespace {

using namespace rtest;

// Queues server answers, runs the real access commands in process and compares return code,
// printed text and verbs sent. SetUp points the global bxcCommand at a scripted session and a
// file-space table, and TearDown puts the former record back. A test first queues the ping that
// the session check uses up, then one answer for each verb it expects the command to send, then
// runs the command. Answers are taken in order, so an empty input queue afterwards shows that no
// expected exchange was left out. SetAccess reuses this fixture and adds operands and captured
// stderr.
int noServerOptions(sess*) { return 0; }
int noPolicy(void*, sess*, const char*) { return 0; }
void psqNothing(void*) {}

class AccessRules : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    // The commands read their input from the global record, so the whole of it is copied here and
    // put back in TearDown; otherwise one test's session and table pointers would reach the next.
    saved_ = new bxcCommandRec(bxcCommand);
    sessCtlOps above{noServerOptions, noPolicy, psqNothing, psqNothing, nullptr};
    sessCtlInstallOps(&above);
    // The address of a static gives a non-null policy set that stays valid after the lambda
    // returns.
    s_->sessGetPolicySet = [](sess*) -> void* {
      static int policySet;
      return &policySet;
    };
    // Two file spaces for the path forms: id 5 has a name with leading backslashes, which is
    // listed as it stands, and id 6 has a plain name, which is listed as a drive.
    server_.spaces.push_back({"\\\\host\\c$", 5, "NTFS", {0, 0, 0, 0, 0, 0, 0, 0}, '\\'});
    server_.spaces.push_back({"DATA", 6, "NTFS", {0, 0, 0, 0, 0, 0, 0, 4}, '\\'});
    server_.install();
    bxcCommand.fsTable = ctSrvCreate("NODE1");
    ASSERT_NE(bxcCommand.fsTable, nullptr);
    bxcCommand.session = s_;
    bxcCommand.cmdCode = BXC_CMD_QUERY;
    bxcCommand.subCode = BXC_SUB_ACCESS;
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
  }
  void TearDown() override {
    if (in_) fclose(in_);
    // The table goes before the record is restored, because the assignment below overwrites the
    // only pointer to it.
    ctSrvDestroy(bxcCommand.fsTable);
    bxcCommand = *saved_;
    delete saved_;
    fsVerbsInstall(nullptr);
    sessCtlInstallOps(nullptr);
    RestoreTest::TearDown();
  }
  void ping() {
    answer(build([](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildPing(b, r, l); }));
  }
  // Queues one listed rule. The verb is built before the call returns, so the strings need to live
  // only as long as the call.
  void rule(uint32_t id, uint8_t type, const char* node, const char* user, uint32_t fsID, const char* hl,
            const char* ll) {
    vbAuthQryResp a{id, type, vbTextOf(node), vbTextOf(user), fsID, vbTextOf(hl), vbTextOf(ll)};
    answer(build([&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildAuthQryResp(b, r, CP_ASCII, &a, l); }));
  }
  void endOfRules() { answer(Bytes{0x00, 0x06, 0x13, 0xA5, 0x01, 0x00}); }
  // Makes the text the user's typed answer. The stream reads straight from text_, so that member
  // must stay unchanged while in_ is open, and a caller that sets a second answer closes the first
  // stream itself.
  void input(const std::string& text) {
    text_ = text;
    in_ = fmemopen(text_.data(), text_.size(), "r");
    bxcCommand.input = in_;
  }
  int run(int mode) {
    testing::internal::CaptureStdout();
    const int rc = BxcAccessRules(mode);
    // Flushed while the capture is still on, or buffered text would be missing from out_.
    fflush(stdout);
    out_ = testing::internal::GetCapturedStdout();
    return rc;
  }
  // Returns the rule ids of the revocations sent, in sending order. Each such verb is 8 bytes
  // long, with the id in the four bytes from offset 4.
  std::vector<uint32_t> revoked() {
    std::vector<uint32_t> ids;
    for (auto& v : sentVerbs())
      if (v.first == VB_AuthDel) {
        EXPECT_EQ(v.second.size(), 8u);
        ids.push_back(GetFour(v.second.data() + 4));
      }
    return ids;
  }
  // Builds the expected list line. The type word comes from the message catalogue, 11013 for "B"
  // and 11014 for anything else, without its trailing newlines so that the columns fit. A nonzero
  // n puts the number in front, as DELETE ACCESS does: 6 gives two blanks, "6" and three blanks.
  std::string line(int n, const char* type, const char* node, const char* user, const char* path) {
    char buf[512];
    char body[NL_OUTBUF_SIZE] = "";
    nlGetMsgBody(body, type[0] == 'B' ? 11013 : 11014);
    std::string t = body;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    std::snprintf(buf, sizeof buf, "%-8s %-10s  %-10s  %s", t.c_str(), node, user, path);
    if (!n) return buf;
    char num[16];
    std::snprintf(num, sizeof num, "%3d   ", n);
    return num + std::string(buf);
  }
  bxcCommandRec* saved_ = nullptr;
  fiotest::FakeServer server_;
  std::string text_, out_;
  FILE* in_ = nullptr;
};

TEST_F(AccessRules, QueryListsEachRuleWithItsShapedPath) {
  ping();
  rule(1, 11, "OTHER", "*", 0, "*", "\\*");    // the node's whole data
  rule(2, 10, "N2", "bob", 0, "\\x", "\\y");    // no file space: hl "*"
  rule(3, 11, "N3", "*", 5, "\\data", "\\*");   // the server's name
  rule(4, 11, "N4", "*", 6, "\\d", "\\f");      // no leading "\": the drive form
  endOfRules();
  ASSERT_EQ(0, run(0));
  const std::string header = clctest::msg(11009) + clctest::msg(11010);
  const std::string want = header + line(0, "B", "OTHER", "*", "*") + "\n" + line(0, "A", "N2", "bob", "*\\y") +
                           "\n" + line(0, "B", "N3", "*", "\\\\host\\c$\\data\\*") + "\n" +
                           line(0, "B", "N4", "*", "D:\\d\\f") + "\n\n" + clctest::msg(1148, "Query Access");
  EXPECT_EQ(want, out_);
  // Nothing left in the queue means that the listing read on up to the end marker.
  EXPECT_TRUE(sc_.input.empty());
}

TEST_F(AccessRules, QueryWithoutRulesPrintsNoHeader) {
  ping();
  answer(Bytes{0x00, 0x06, 0x13, 0xA5, 0x02, 0x02});
  // The server's "nothing matched" is not an end of the list: it is
  // reported once, through the error reporter.
  const int rc = run(0);
  // The code is the last byte of the queued answer, and the header must not appear before a first
  // rule has arrived.
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(out_.find(clctest::msg(11009)), std::string::npos) << out_;

  // A list that ends at once is a success: no header, just an empty line and the completion
  // message.
  ping();
  endOfRules();
  ASSERT_EQ(0, run(0));
  EXPECT_EQ("\n" + clctest::msg(1148, "Query Access"), out_);
}

// Runs each typed answer against a list whose rule i has the id 100 + i, so the ids sent show
// which numbers were picked. With 6 rules, "2,5 x 9" revokes 102 and 105 and refuses "x" and "9";
// with 9 rules the same text also revokes 109. Commas and blanks both separate pieces, and a
// refused piece does not stop the ones after it.
TEST_F(AccessRules, DeleteRevokesThePiecesThatNameListedRules) {
  struct Case {
    const char* what;
    const char* answer;
    int rules;
    int want;
    std::vector<uint32_t> revoked;
    std::vector<std::string> refused;
  } cases[] = {
      {"numbers, a word and one past the list", "2,5 x 9\n", 6, 0, {102, 105}, {"x", "9"}},
      {"all within the list", "2,5 x 9\n", 9, 0, {102, 105, 109}, {"x"}},
      {"a number with letters is not a number", "5x 0 3\n", 4, 0, {103}, {"5x", "0"}},
      {"quit before anything", "q 1\n", 3, 101, {}, {}},
      {"quit after a revocation", "1 Q\n", 3, 101, {101}, {}},
      {"nothing that names a rule", "7\n", 3, 121, {}, {"7"}},
      {"an empty answer", "", 3, 121, {}, {}},
  };
  bxcCommand.cmdCode = BXC_CMD_DELETE;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ping();
    for (int i = 1; i <= c.rules; ++i) rule(100 + i, 11, "N", "*", 0, "*", "\\*");
    endOfRules();
    // One answer is queued for each revocation expected, so one too few shows up as input left
    // over at the end of the case.
    for (size_t i = 0; i < c.revoked.size(); ++i) answer(build([](unsigned char* b, uint32_t r, uint32_t* l) {
                                                    vbEndTxn e{1, 0};
                                                    return vbBuildEndTxn(b, r, &e, l);
                                                  }));
    // All cases share one fixture, so the former stream is closed before input() replaces the text
    // beneath it.
    if (in_) fclose(in_), in_ = nullptr;
    input(c.answer);
    // Drops what the earlier cases sent, or their revocations would be counted again in this one.
    sc_.written.clear();
    EXPECT_EQ(c.want, run(1));
    EXPECT_EQ(c.revoked, revoked());
    for (const std::string& p : c.refused) EXPECT_NE(out_.find(clctest::msg(1137, p.c_str())), std::string::npos) << p;
    if (c.refused.empty()) {
      EXPECT_EQ(out_.find(clctest::msg(1137, "")), std::string::npos);
    }
    // The last rule carries the number c.rules, which shows that numbering starts at 1 and has no
    // gaps.
    EXPECT_NE(out_.find(line(c.rules, "B", "N", "*", "*")), std::string::npos) << out_;
    // Message 1116 belongs to the empty answer alone; an answer like "7" that picks nothing gets
    // its own refusal instead.
    EXPECT_EQ(out_.find(clctest::msg(1116)) != std::string::npos, c.answer[0] == '\0') << out_;
    EXPECT_EQ(out_.find(clctest::msg(1074)) != std::string::npos, c.want == 101) << out_;
    EXPECT_TRUE(sc_.input.empty());
  }
}

// Numbers past 100 must still find their ids. Rule i has the id 1000 + i, so "250 101" has to send
// 1250 and then 1101, in the order typed and not in list order.
TEST_F(AccessRules, DeleteKeepsTheIdsOfMoreThanAHundredRules) {
  bxcCommand.cmdCode = BXC_CMD_DELETE;
  ping();
  for (int i = 1; i <= 250; ++i) rule(1000 + i, 10, "N", "*", 0, "*", "\\*");
  endOfRules();
  answer(Bytes{0x00, 0x06, 0x13, 0xA5, 0x01, 0x00});
  answer(Bytes{0x00, 0x06, 0x13, 0xA5, 0x01, 0x00});
  input("250 101\n");
  ASSERT_EQ(0, run(1));
  EXPECT_EQ((std::vector<uint32_t>{1250, 1101}), revoked());
}

// The server refuses the first revocation with 13, which becomes the return code. Rule 8 is never
// asked for, although "2" was typed as well, and the completion message stays away.
TEST_F(AccessRules, ARevocationTheServerRefusesEndsTheAnswer) {
  bxcCommand.cmdCode = BXC_CMD_DELETE;
  ping();
  rule(7, 11, "N", "*", 0, "*", "\\*");
  rule(8, 11, "N", "*", 0, "*", "\\*");
  endOfRules();
  answer(Bytes{0x00, 0x06, 0x13, 0xA5, 0x02, 0x0D});
  input("1 2\n");
  EXPECT_EQ(13, run(1));
  EXPECT_EQ(std::vector<uint32_t>{7}, revoked());
  EXPECT_EQ(out_.find(clctest::msg(1148, "Delete Access")), std::string::npos);
}

class SetAccess : public AccessRules {
 protected:
  // Runs SET ACCESS with these operands. The command gets writable char pointers into ops_, so
  // strings and pointer array are members that outlive the call, and the record is cleared again
  // before returning.
  int set(std::vector<std::string> ops) {
    ops_ = std::move(ops);
    ptrs_.clear();
    for (std::string& o : ops_) ptrs_.push_back(o.data());
    bxcCommand.operands = ptrs_.data();
    bxcCommand.operandCount = (int32_t)ptrs_.size();
    // The session check's Ping comes before the answers queued.
    const std::string queued = sc_.input;
    sc_.input.clear();
    ping();
    sc_.input += queued;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = BxcSetAccess();
    fflush(stdout);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
    return rc;
  }
  std::vector<std::string> ops_;
  std::vector<char*> ptrs_;
  std::string err_;
};

// "b" is enough for the type and goes out as 11. The node is sent in capitals, the spec "*"
// becomes file space 0, and the user field holds the single byte 0x18.
TEST_F(SetAccess, TheTypeIsAnAbbreviationAndTheWholeNodeIsGrantedToEveryUser) {
  answer(Bytes{0x00, 0x06, 0x13, 0xA5, 0x01, 0x00});
  ASSERT_EQ(0, set({"b", "*", "other"}));
  EXPECT_NE(out_.find(clctest::msg(1148, "Set Access")), std::string::npos) << out_;
  bool found = false;
  for (auto& v : sentVerbs()) {
    // Other verbs, such as the session check's, are passed over; found makes sure that the loop
    // did not pass without having seen a definition.
    if (v.first != VB_AuthDef) continue;
    found = true;
    vbAuthDef d{};
    ASSERT_EQ(0, vbReadAuthDef(v.second.data(), v.second.size(), &d));
    EXPECT_EQ(11, d.type);
    EXPECT_EQ("OTHER", std::string(d.node.ptr, d.node.len));
    EXPECT_EQ(std::string(1, (char)0x18), std::string(d.user.ptr, d.user.len));
    EXPECT_EQ(0u, d.fsID);
  }
  EXPECT_TRUE(found);
}

// Each of these must end with 1 and the usage message before a definition is sent. A type may be
// shorter than its word but not longer, so "backups" fails where "b" is accepted.
TEST_F(SetAccess, OperandsThatAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> ops;
  } cases[] = {
      {"a type that is neither", {"x", "*", "other"}},
      {"too few operands", {"backup", "*"}},
      {"a fourth operand would be silently widened", {"backup", "*", "other", "bob"}},
      {"longer than the word", {"backups", "*", "other"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sc_.written.clear();
    EXPECT_EQ(1, set(c.ops));
    // Both streams are searched together, so the test does not depend on which one carries the
    // message.
    EXPECT_NE((out_ + err_).find(clctest::msg(1140)), std::string::npos) << out_ << err_;
    for (auto& v : sentVerbs()) EXPECT_NE(v.first, VB_AuthDef);
  }
}

// The server's 28 is turned into 1 with a message of its own, which gives the type as a full word,
// "Archive" for "ARCH", and the node as it was typed.
TEST_F(SetAccess, ARuleThatExistsAlready) {
  answer(Bytes{0x00, 0x06, 0x13, 0xA5, 0x02, 28});
  EXPECT_EQ(1, set({"ARCH", "*", "other"}));
  EXPECT_NE(out_.find(clctest::msg(1132, "Archive", "other")), std::string::npos) << out_;
}

}  // namespace
