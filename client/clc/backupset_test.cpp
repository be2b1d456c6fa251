// QUERY BACKUPSET over a signed-on scripted session: the name checks, the
// listing, the retry with the generation suffix and the volume question of
// a set outside the server.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "bxcmain.h"
#include "bxcparse.h"
#include "clctest.h"
#include "ctobj.h"
#include "datetime.h"
#include "query.h"
#include "rtest.h"
#include "sessctl.h"
#include "verbs_objset.h"
#include "verbs_restore.h"
#include "verbs_signon.h"

namespace {

using namespace rtest;

// These three stubs fill the operations table that SetUp installs, so session control calls them
// instead of fetching options and policy; the two that return a value report 0.
int noServerOptions(sess*) { return 0; }
int noPolicy(void*, sess*, const char*) { return 0; }
void psqNothing(void*) {}

// Encodes one matched set as the server would send it. Node, domain, file space and type are the
// same for all answers, so tests vary only the name, description, retention and generation date.
Bytes setAnswer(const std::string& name, const std::string& descr, uint32_t retention, const DateTime& gen) {
  const std::string node = "NODE1", dom = "STANDARD", fs = "C:";
  vbObjectSetInsNorm a{};
  a.version = 1;
  a.node = vbTextOf(node.c_str());
  a.owner = vbTextOf("");
  a.domain = vbTextOf(dom.c_str());
  a.setName = vbTextOf(name.c_str());
  a.setType = 7;
  a.fsNameList = vbTextOf(fs.c_str());
  a.descr = vbTextOf(descr.c_str());
  a.command = vbTextOf("");
  a.langAttr = vbTextOf("");
  a.retention = retention;
  a.generationsDate = gen;
  return build([&](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildObjectSetInsNorm(b, r, &a, l); });
}
// Only the last two bytes vary. The tests use vote 1 with reason 0 to close a good listing, and
// vote 2 with a reason to end a query without one.
Bytes endTxnOf(uint8_t vote, uint8_t reason) { return Bytes{0x00, 0x06, 0x13, 0xA5, vote, reason}; }

// Fixture around the global bxcCommand, which the query reads its input from and writes its volume
// name to. A test queues its answers first, then calls run(), then checks the return code, the two
// captured streams and the verbs sent.
class QueryBackupSet : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    // The whole record is copied because the query changes it; TearDown puts the copy back so that
    // no test inherits another's command.
    saved_ = new bxcCommandRec(bxcCommand);
    sessCtlOps above{noServerOptions, noPolicy, psqNothing, psqNothing, nullptr};
    sessCtlInstallOps(&above);
    s_->sessGetPolicySet = [](sess*) -> void* {
      // Static, so that the returned address stays valid after the call and is not null.
      static int policySet;
      return &policySet;
    };
    caps(true);
    bxcCommand.session = s_;
    bxcCommand.session2 = nullptr;
    bxcCommand.cmdCode = BXC_CMD_QUERY;
    bxcCommand.subCode = BXC_SUB_BACKUPSET;
    bxcCommand.location = 1;
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
    bxcCommand.description[0] = '\0';
  }
  void TearDown() override {
    bxcCommand = *saved_;
    delete saved_;
    sessCtlInstallOps(nullptr);
    RestoreTest::TearDown();
  }
  // Capability bits are numbered from the high end of each byte: bit 10, for instance, would be
  // byte 1 with mask 0x20. With false the array stays all zero, a server without the needed level.
  void caps(bool v35) {
    unsigned char c[16] = {};
    if (v35) c[SRVCAP_VERSION35 / 8] |= (unsigned char)(0x80 >> (SRVCAP_VERSION35 % 8));
    s_->sessSetServerCaps(s_, c);
  }
  // Queues the ping that stands ahead of the query's own answers, so call it before the other
  // answer() calls.
  void ping() {
    answer(build([](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildPing(b, r, l); }));
  }
  int run(std::vector<std::string> ops) {
    // The strings are kept in a member because operands holds raw pointers into them; they must
    // stay put until the query has returned.
    ops_ = std::move(ops);
    ptrs_.clear();
    for (std::string& o : ops_) ptrs_.push_back(o.data());
    bxcCommand.operands = ptrs_.data();
    bxcCommand.operandCount = (int32_t)ptrs_.size();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = BxcQueryBackupSet();
    fflush(stdout);
    fflush(stderr);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    // The pointers are withdrawn from the global record, since the next run replaces the strings
    // they point to.
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
    return rc;
  }
  // The set names of the ObjectSetQuery verbs sent, as they travel.
  std::vector<std::string> queried() {
    // Other verbs are passed over and the order of sending is kept, so the tests can tell a first
    // query from its retry. The names are counted text, hence the pointer and length.
    std::vector<std::string> v;
    for (auto& s : sentVerbs()) {
      if (s.first != VB_ObjectSetQuery) continue;
      vbObjectSetQuery q{};
      EXPECT_EQ(0, vbReadObjectSetQuery(s.second.data(), s.second.size(), &q));
      v.push_back(std::string(q.setName.ptr, q.setName.len));
    }
    return v;
  }
  bxcCommandRec* saved_ = nullptr;
  std::vector<std::string> ops_;
  std::vector<char*> ptrs_;
  std::string out_, err_;
};

// The limits are checked on the client: each case must return -1 with its own message and leave
// the session untouched. The location selects which rule applies to the name.
TEST_F(QueryBackupSet, NamesRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    int32_t location;
    std::string name;
    unsigned msg;
  } cases[] = {
      {"a server set name of 56 characters", 1, std::string(56, 'N'), 11570},
      {"a wildcard in a file set name", 2, "C:\\sets\\*.bks", 11588},
      {"a tape set name of 1,281 characters", 3, std::string(1281, 'T'), 11588},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bxcCommand.location = c.location;
    EXPECT_EQ(-1, run({c.name}));
    EXPECT_NE(err_.find(clctest::msg(c.msg)), std::string::npos) << err_;
    EXPECT_TRUE(sentVerbs().empty());
  }
}

// With location 2 the operand is a file, and one that cannot be found ends the command before any
// verb goes out.
TEST_F(QueryBackupSet, AMissingSetFileIsReported) {
  bxcCommand.location = 2;
  EXPECT_EQ(-1, run({"C:\\nothere.bks"}));
  // The file's error is reported (the catalogue's text for it).
  EXPECT_NE((out_ + err_).find("VQS"), std::string::npos) << out_ << err_;
  EXPECT_TRUE(sentVerbs().empty());
}

TEST_F(QueryBackupSet, TheServersSetsAreListed) {
  ping();
  const DateTime gen = {{0x07, 0xD5}, 6, 7, 8, 9, 10};
  answer(setAnswer("WEEKLY.1", "first set", 30, gen));
  // A retention of 10000 is listed as NO LIMIT, while the 30 above is printed as a plain number.
  answer(setAnswer("WEEKLY.2", "second", 10000, gen));
  answer(endTxnOf(1, 0));
  ASSERT_EQ(0, run({"weekly*"}));
  char d[32] = "", t[32] = "";
  // The expected date and time come from the same conversion routine, so the test checks the
  // layout of the row without fixing a date format.
  dateToText(&gen, d, t);
  char l1[256], l2[256];
  std::snprintf(l1, sizeof l1, "%2d %-30s %5s %5s %-10s %s", 1, "WEEKLY.1", d, t, "30", "first set");
  std::snprintf(l2, sizeof l2, "%2d %-30s %5s %5s %-10s %s", 2, "WEEKLY.2", d, t, "NO LIMIT", "second");
  EXPECT_EQ("\n" + clctest::msg(1176) + l1 + "\n" + l2 + "\n", out_);
  // The name travels in upper case and its "*" as the single byte 0x18, so "weekly*" leaves as
  // WEEKLY followed by that byte.
  EXPECT_EQ(std::vector<std::string>{std::string("WEEKLY\x18")}, queried());
  EXPECT_STREQ("*", bxcCommand.volumeName);
}

// Reason 42 to the plain name triggers one more query with a period and the wildcard byte
// appended. The script therefore holds two endings: the refusal of MONTHLY, then the close of the
// second listing.
TEST_F(QueryBackupSet, ASetUnknownByItsNameIsAskedForWithTheSuffix) {
  ping();
  answer(endTxnOf(2, 42));
  answer(setAnswer("MONTHLY.77", "d", 5, DateTime{}));
  answer(endTxnOf(1, 0));
  ASSERT_EQ(0, run({"monthly"}));
  EXPECT_EQ((std::vector<std::string>{"MONTHLY", std::string("MONTHLY.\x18")}), queried());
  EXPECT_NE(out_.find("MONTHLY.77"), std::string::npos) << out_;
}

// The second refusal is final: two queries, no third, and -1 with the message text on either
// stream.
TEST_F(QueryBackupSet, StillUnknownAfterTheRetry) {
  ping();
  answer(endTxnOf(2, 42));
  answer(endTxnOf(2, 42));
  EXPECT_EQ(-1, run({"monthly"}));
  EXPECT_EQ(2u, queried().size());
  EXPECT_NE((out_ + err_).find("4213"), std::string::npos) << out_ << err_;
}

// The suffix adds two characters, so 54 would become 56, the length that is refused for a server
// set name. The first refusal then stands and only one query is sent.
TEST_F(QueryBackupSet, NoRetryWhenTheSuffixWouldPassTheLimit) {
  ping();
  answer(endTxnOf(2, 42));
  EXPECT_EQ(-1, run({std::string(54, 'S')}));
  EXPECT_EQ(1u, queried().size());
}

// Without operands the query asks for the wildcard alone. Reason 2 is not an error here: the
// result is 0, with the message on stderr and just a blank line on stdout.
TEST_F(QueryBackupSet, NothingMatched) {
  ping();
  answer(endTxnOf(2, 2));
  EXPECT_EQ(0, run({}));
  EXPECT_EQ(std::vector<std::string>{std::string("\x18")}, queried());
  EXPECT_NE(err_.find(clctest::msg(1092)), std::string::npos) << err_;
  EXPECT_EQ("\n", out_);
}

// The missing capability is a different outcome from a bad name: the result is 1 rather than -1,
// and no set query is sent.
TEST_F(QueryBackupSet, AServerWithoutTheLevelIsRefused) {
  caps(false);
  ping();
  EXPECT_EQ(1, run({"x"}));
  EXPECT_TRUE(queried().empty());
}

// A set on a local file: queried through the second session with the set
// name "*" and the file as the volume, which the query names when asked.
TEST_F(QueryBackupSet, ALocalSetGoesThroughTheSecondSession) {
  // The script object is attached to the second session, so it has to outlive it; the session is
  // deleted at the end of the test.
  scriptComm sc2;
  sess* s2 = new_SessObj(ob_);
  ASSERT_NE(s2, nullptr);
  s2->sessSetUShort(s2, SA_COMMMETHOD, COMM_SCRIPTED);
  scriptCommAttach(s2->sessGetCommObj(s2), &sc2);
  ASSERT_EQ(s2->sessInit(s2), 0);
  ASSERT_EQ(s2->sessOpen(s2), 0);
  s2->sessGetPolicySet = [](sess*) -> void* {
    static int policySet;
    return &policySet;
  };
  unsigned char c[16] = {};
  c[SRVCAP_VERSION35 / 8] |= (unsigned char)(0x80 >> (SRVCAP_VERSION35 % 8));
  s2->sessSetServerCaps(s2, c);
  s2->sessSetStr(s2, SA_OWNER, "me");
  bxcCommand.session2 = s2;
  bxcCommand.location = 2;
  const std::string file = "C:\\set.bks";
  // An empty file is enough: the command needs it to exist, and the sets come from the scripted
  // answers.
  FILE* f = _fsopen(file.c_str(), "wb", _SH_DENYNO);
  ASSERT_NE(f, nullptr);
  fclose(f);
  const Bytes ping = build([](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildPing(b, r, l); });
  const Bytes ask = build([](unsigned char* b, uint32_t r, uint32_t* l) {
    vbGetVolumeInfo q{1, 1, 1};
    return vbBuildGetVolumeInfo(b, r, &q, l);
  });
  const Bytes set = setAnswer("LOCAL.1", "local", 10, DateTime{});
  const Bytes end = endTxnOf(1, 0);
  // The order matters: the volume question arrives before the set, so the query must answer it in
  // the middle of the listing.
  for (const Bytes* b : {&ping, &ask, &set, &end}) sc2.input.append((const char*)b->data(), b->size());
  ASSERT_EQ(0, run({file}));
  EXPECT_NE(out_.find("LOCAL.1"), std::string::npos) << out_;
  EXPECT_EQ(file, std::string(bxcCommand.volumeName));
  // Pushes out verbs still held in the session's buffer, so that they are in sc2.written when it
  // is parsed.
  s2->sessFlushVerb(s2);
  const std::vector<std::pair<uint32_t, Bytes>> sent = verbsOf(sc2.written);
  // The checks inside the loop run only for verbs that are found, so these flags prove that both
  // the reply and the query were sent.
  bool answered = false, queriedStar = false;
  for (auto& v : sent) {
    if (v.first == VB_GetVolumeInfoResp) {
      vbGetVolumeInfoResp r{};
      ASSERT_EQ(0, vbReadGetVolumeInfoResp(v.second.data(), v.second.size(), &r));
      EXPECT_EQ(1, r.volumeType);
      EXPECT_EQ(file, std::string(r.volumeName.ptr, r.volumeName.len));
      answered = true;
    }
    if (v.first == VB_ObjectSetQuery) {
      vbObjectSetQuery q{};
      ASSERT_EQ(0, vbReadObjectSetQuery(v.second.data(), v.second.size(), &q));
      EXPECT_EQ(std::string("\x18"), std::string(q.setName.ptr, q.setName.len));
      // No owner given: the session's own.
      EXPECT_EQ("me", std::string(q.owner.ptr, q.owner.len));
      queriedStar = true;
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(queriedStar);
  EXPECT_TRUE(sentVerbs().empty()) << "nothing on the main session";
  // Cleared before the session is deleted, so the global record does not keep a pointer to a dead
  // object.
  bxcCommand.session2 = nullptr;
  delete_SessObj(s2);
}

}  // namespace
