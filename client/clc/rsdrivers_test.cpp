// The restore drivers' request building: when a restore may run without a
// query, and what the command record puts into the request.
#include "rsdrivers.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "bxcmain.h"
#include "bxcparse.h"
#include "clctest.h"
#include "ctobj.h"
#include "nqrestore.h"
#include "verbs_archive.h"
#include "verbs_restore.h"
#include "rtest.h"
#include "sessctl.h"
#include "trace.h"
#include "verbs_signon.h"

namespace {

using namespace rtest;

// Base for tests that write to the process-wide bxcCommand record. SetUp keeps a copy of it and
// gives the session one server capability, SRVCAP_VERSION3; TearDown puts the record back, so
// options set by one test do not reach the next.
class RestoreDrivers : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    saved_ = new bxcCommandRec(bxcCommand);
    unsigned char caps[16] = {};
    // Capabilities are numbered from the most significant bit of the first byte: number n sits in
    // byte n / 8 under the mask 0x80 >> (n % 8). Capability 6, for example, is byte 0, mask 0x02.
    // The 16 bytes have room for 128 of them.
    caps[SRVCAP_VERSION3 / 8] |= (unsigned char)(0x80 >> (SRVCAP_VERSION3 % 8));
    s_->sessSetServerCaps(s_, caps);
  }
  void TearDown() override {
    // The flag is global and not part of bxcCommand, so restoring the record would not clear it.
    testFlags[TF_DISABLENQR].on = 0;
    bxcCommand = *saved_;
    delete saved_;
    RestoreTest::TearDown();
  }
  // RESTORE C:\a\* with nothing that needs a query.
  rmRestoreSpec* plain() {
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
    // Set by hand because bxcNoQueryAllowed looks at this flag, and BxcFillRestoreSpec, which
    // derives it from the "\*", is not run on this request by the tests of the condition itself.
    r->allInDir = 1;
    return r;
  }
  bxcCommandRec* saved_ = nullptr;
};

// Starts from a request that is allowed and breaks one condition per row, so a 0 can only come
// from that row's condition. The check before the table shows that the starting point is really
// allowed.
TEST_F(RestoreDrivers, EachConditionOfTheNoQueryRestore) {
  EXPECT_EQ(bxcNoQueryAllowed(s_, plain()), 1);
  const struct {
    const char* what;
    // A plain function pointer: the lambdas capture nothing and reach only the request, the
    // session and globals.
    void (*spoil)(rmRestoreSpec* r, sess* s);
  } cases[] = {
      {"INACTIVE", [](rmRestoreSpec* r, sess*) { r->inactive = 1; }},
      {"LATEST", [](rmRestoreSpec* r, sess*) { r->latest = 1; }},
      {"PICK", [](rmRestoreSpec* r, sess*) { r->pick = 1; }},
      {"FROMDATE", [](rmRestoreSpec* r, sess*) { r->fromDateSet = 1; }},
      {"TODATE", [](rmRestoreSpec* r, sess*) { r->toDateSet = 1; }},
      {"not every object of a directory", [](rmRestoreSpec* r, sess*) { r->allInDir = 0; }},
      {"tsaType 6", [](rmRestoreSpec* r, sess*) { r->srcSpec->tsaType = 6; }},
      {"VOLINFORMATION", [](rmRestoreSpec* r, sess*) { r->volInformation = 1; }},
      {"DISABLENQR", [](rmRestoreSpec*, sess*) { testFlags[TF_DISABLENQR].on = 1; }},
      {"no server support",
       [](rmRestoreSpec*, sess* s) {
         unsigned char none[16] = {};
         s->sessSetServerCaps(s, none);
       }},
  };
  for (const auto& c : cases) {
    rmRestoreSpec* r = plain();
    c.spoil(r, s_);
    EXPECT_EQ(bxcNoQueryAllowed(s_, r), 0) << c.what;
    // A spoiled request is dropped with its row, but the test flag and the session's capabilities
    // outlive it. Both are put back here for each row, whichever of them the row changed; the
    // check that follows proves that the next row starts from an allowed state again.
    testFlags[TF_DISABLENQR].on = 0;
    unsigned char caps[16] = {};
    caps[SRVCAP_VERSION3 / 8] |= (unsigned char)(0x80 >> (SRVCAP_VERSION3 % 8));
    s_->sessSetServerCaps(s_, caps);
    EXPECT_EQ(bxcNoQueryAllowed(s_, plain()), 1) << "after " << c.what;
  }
}

// Two independent mappings. REPLACE 2 becomes replace mode 1, 4 becomes 2 and the other values
// tried (0, 1, 3) become 0, while the option itself is also copied unchanged. Message mode 4
// becomes 1 in the request, and 0, 1 and 2 become 2. The row {3, 4, 0, 1} shows that one does not
// affect the other.
TEST_F(RestoreDrivers, TheReplaceOptionAndTheMessageMode) {
  const struct {
    int replace;
    int msgMode;
    uint8_t replaceMode;
    uint8_t requestMsgMode;
  } cases[] = {{2, 4, 1, 1}, {4, 1, 2, 2}, {1, 0, 0, 2}, {3, 4, 0, 1}, {0, 2, 0, 2}};
  for (const auto& c : cases) {
    ob_->replace = c.replace;
    ob_->msgMode = c.msgMode;
    rmRestoreSpec* r = plain();
    BxcFillRestoreSpec(r, "C:");
    EXPECT_EQ(r->replace, c.replace);
    EXPECT_EQ(r->replaceMode, c.replaceMode) << "REPLACE " << c.replace;
    EXPECT_EQ(r->msgMode, c.requestMsgMode) << "message mode " << c.msgMode;
  }
}

// An empty path and name mean the whole file space, which counts as every object but not as a
// wildcard. Only a name of exactly "\*" gives allInDir; "\f*" and "\?" are wildcards that select
// some of the directory, so they must not set it. A wrong allInDir would matter, since the
// no-query restore depends on it.
TEST_F(RestoreDrivers, WildcardsAndWholeFileSpaces) {
  const struct {
    const char *hl, *ll;
    int wholeFs, allInDir, hasWildcard;
  } cases[] = {{"", "", 1, 1, 0},         {"\\a", "\\*", 0, 1, 1}, {"\\a", "\\f*", 0, 0, 1},
               {"\\a", "\\f", 0, 0, 0},   {"\\a", "\\?", 0, 0, 1}};
  for (const auto& c : cases) {
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "C:", c.hl, c.ll);
    // Cleared first so that the flags checked below are the work of BxcFillRestoreSpec and not
    // left from building the request.
    r->wholeFs = r->allInDir = r->hasWildcard = 0;
    BxcFillRestoreSpec(r, "C:");
    EXPECT_EQ(r->wholeFs, c.wholeFs) << c.hl << c.ll;
    EXPECT_EQ(r->allInDir, c.allInDir) << c.hl << c.ll;
    EXPECT_EQ(r->hasWildcard, c.hasWildcard) << c.hl << c.ll;
  }
}

TEST_F(RestoreDrivers, TheCommandsFlagsDatesAndTexts) {
  bxcCommand.pick = 1;
  bxcCommand.latest = 1;
  bxcCommand.ifNewer = 1;
  bxcCommand.ppMode = BXC_PP_NOBASE;
  bxcCommand.traceMode = 'e';
  bxcCommand.restartRestore = 1;
  bxcCommand.toDateGiven = 1;
  // The largest date has the year 65535, the top of 16 bits, so the check on r->toDate cannot pass
  // on a date that was left unset.
  dateSetMax(&bxcCommand.toDate);
  // Fills the record's text up to its terminator, so that the copy into the request has to respect
  // the limit of 254 characters checked at the end.
  std::memset(bxcCommand.description, 'd', sizeof bxcCommand.description - 1);
  bxcCommand.description[sizeof bxcCommand.description - 1] = '\0';
  std::strcpy(bxcCommand.volumeName, "VOL1");
  ob_->subdir = 1;
  rmRestoreSpec* r = plain();
  // The request was built for "C:", so finding this other name in serverFsName shows that it comes
  // from the argument.
  BxcFillRestoreSpec(r, "\\\\srv\\share");
  EXPECT_EQ(r->pick, 1);
  EXPECT_EQ(r->latest, 1);
  EXPECT_EQ(r->ifNewer, 1);
  EXPECT_EQ(r->subdirs, 1);
  EXPECT_EQ(r->preservePath, (uint32_t)BXC_PP_NOBASE);
  EXPECT_EQ(r->allOnOff, 'e');
  EXPECT_EQ(r->restarted, 1);
  EXPECT_EQ(r->toDateSet, 1);
  EXPECT_EQ(dateGetYear(&r->toDate), 65535);
  // Giving only a to date must not switch on the from date as well.
  EXPECT_EQ(r->fromDateSet, 0);
  EXPECT_STREQ(r->serverFsName, "\\\\srv\\share");
  EXPECT_STREQ(r->secondOption, "VOL1");
  EXPECT_EQ(std::string(r->description), std::string(254, 'd')) << "at most 254 characters";
}

// The restartable restore to restart or cancel: Q cancels (1074, 101), a
// number picks that entry, a number outside the list is refused (1511) and
// asked again.
TEST_F(RestoreDrivers, ChoosingARestartableRestore) {
  unsigned char area[256];
  uint16_t len = 0;
  bxcCommand.cmdCode = BXC_CMD_RESTART;
  bxcCommand.subCode = BXC_SUB_RESTORE;
  rmRestoreSpec* src = request(RM_KIND_RESTORE, "C:", "\\a", "\\*");
  std::strcpy(src->serverFsName, "C:");
  // The real builder makes the restart area, so the list is filled from a block in the format the
  // client itself writes.
  ASSERT_EQ(nqrBuildRestartArea(ctx_, src, area, sizeof area, &len), 0);
  // The list has two entries. "7" is therefore out of range: 1511 is printed, the question is
  // asked again and the following "2" is taken. "x" is not a number and is also asked again, but
  // without 1511.
  const struct {
    const char* input;
    int result;
    int entry;  // 1-based, 0: none
    bool refused;
  } cases[] = {{"2\n", 0, 2, false}, {"1\n", 0, 1, false}, {"q\n", 101, 0, false}, {"7\n2\n", 0, 2, true},
               {"x\n1\n", 0, 1, false}};
  for (const auto& c : cases) {
    rList* list = rmNewRestartList();
    ASSERT_NE(list, nullptr);
    vbRestoreQryResp a{};
    a.node = vbText{"NODE1", 5};
    a.owner = vbText{"", 0};
    a.block = vbText{(const char*)area, len};
    Bytes resp =
        build([&](unsigned char* b, uint32_t room, uint32_t* l) { return vbBuildRestoreQryResp(b, room, 0, &a, l); });
    // The same response twice must give two entries; equal restores are not merged.
    answer(cat({resp, resp, endTxn(1, 0)}));
    ASSERT_EQ(rmQueryRestartList(s_, "NODE1", "", list), 0);
    ASSERT_EQ(list->rlCount(list), 2);
    clctest::StdinFeed feed;
    feed.feed(c.input);
    rListEntry* chosen = nullptr;
    testing::internal::CaptureStdout();
    const int rc = BxcChooseRestartEntry(list, &chosen, 0);
    // Text still held in the stdio buffer has to be pushed out before the captured output is read.
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.result) << c.input;
    if (c.entry) {
      // The user counts from 1 and rlGetEntry from 0. The entries have the same contents, so only
      // the address tells which one was chosen.
      EXPECT_EQ(chosen, list->rlGetEntry(list, c.entry - 1)) << c.input;
    }
    EXPECT_EQ(out.find(clctest::msg(1511)) != std::string::npos, c.refused) << c.input << out;
    EXPECT_EQ(out.find(clctest::msg(1074)) != std::string::npos, c.result == 101) << c.input << out;
    // The list once, under its header, before the first question.
    const std::string first = clctest::msg(11561, 1);
    // A failed find gives npos, the largest size_t, so a missing header fails this comparison as
    // well.
    EXPECT_LT(out.find(clctest::msg(11560)), out.find(first)) << out;
    EXPECT_LT(out.find(first), out.find("Enter the number")) << out;
    EXPECT_NE(out.find(first), std::string::npos) << out;
    // The second search starts one character after the first hit. It also covers the row that
    // answers twice: asking again does not print the list again.
    EXPECT_EQ(out.find(first, out.find(first) + 1), std::string::npos) << "listed once\n" << out;
    // The chosen entry belongs to the list, so it must not be used after this call.
    rmDeleteRestartList(list);
  }
}

// RESTORE by subcommand, for what needs no session: the objects not built
// here say so and succeed, code 14 does nothing, and files without an
// operand are refused on standard error with 1.
TEST_F(RestoreDrivers, RestoreDispatchesBySubcommand) {
  // The rows that end with 0 do so without any operand, so the operand check belongs to the file
  // subcommands only. BXC_SUB_NONE and BXC_SUB_ACCESS are treated as files here and are refused
  // just like BXC_SUB_FILE.
  const struct {
    uint32_t sub;
    int rc;
    const char* out;  // standard output
    bool noOperand;   // 1079 on standard error
  } cases[] = {
      {BXC_SUB_NDS, 0, "This RESTORE object not yet implemented\n", false},
      {BXC_SUB_BINDERY, 0, "This RESTORE object not yet implemented\n", false},
      {BXC_SUB_SERVERSPECIFICINFO, 0, "This RESTORE object not yet implemented\n", false},
      {BXC_SUB_TSA, 0, "", false},
      {BXC_SUB_FILE, 1, "", true},
      {BXC_SUB_NONE, 1, "", true},
      {BXC_SUB_ACCESS, 1, "", true},
  };
  for (const auto& c : cases) {
    bxcCommand.subCode = c.sub;
    bxcCommand.operandCount = 0;
    // Both streams are captured because the two kinds of message go to different ones, and the
    // refusal must leave standard output empty.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = BxcRestoreCmd(nullptr);  // no session is touched
    fflush(stdout);
    fflush(stderr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << c.sub;
    EXPECT_EQ(out, c.out) << c.sub;
    EXPECT_EQ(err.find(clctest::msg(1079)) != std::string::npos, c.noOperand) << c.sub << "\n" << err;
  }
}

// ---- the drivers over a signed-on scripted session ----

// The units above session control: the server-option query answers nothing
// to load, the policy-set query records whose set was asked for.
std::vector<std::string>& policyAsked() {
  // Kept in a static because recordPolicyQuery is called through a plain function pointer and has
  // no fixture to write to. It lives for the whole process, so tests clear it before they count on
  // it.
  static std::vector<std::string> v;
  return v;
}
int noServerOptions(sess*) { return 0; }
int recordPolicyQuery(void*, sess*, const char* node) {
  // A null node is recorded as an empty string, since a std::string cannot be made from a null
  // pointer.
  policyAsked().push_back(node ? node : "");
  return 0;
}
void psqNothing(void*) {}

// Base for tests that run a whole driver. The own node is NODE1, the server knows one file space,
// and answers are queued before the driver is called. Afterwards a test checks three things: the
// result and the printed text, the verbs that were sent, and that the queued input was used up.
class RestoreOperandChecks : public RestoreDrivers {
 protected:
  void SetUp() override {
    RestoreDrivers::SetUp();
    policyAsked().clear();
    sessCtlOps above{noServerOptions, recordPolicyQuery, psqNothing, psqNothing, nullptr};
    sessCtlInstallOps(&above);
    // The session was made without a policy-set unit: it gets a stand-in.
    s_->sessGetPolicySet = [](sess*) -> void* {
      // Static, so the address stays valid after the lambda returns.
      static int policySet;
      return &policySet;
    };
    std::strcpy(ob_->machineName, "NODE1");
    // The id 5 ties the tests together: the backup answers name it as fsID, and the resumed
    // restore must send it.
    server_.spaces.push_back({"\\\\host\\c$", 5, "NTFS", {0, 0, 0, 0, 0, 0, 0, 0}, '\\'});
    server_.install();
    bxcCommand.fsTable = ctSrvCreate("NODE1");
    ASSERT_NE(bxcCommand.fsTable, nullptr);
    bxcCommand.cmdCode = BXC_CMD_RESTORE;
    bxcCommand.restartRestore = 0;
    bxcCommand.pitDateGiven = 0;
  }
  void TearDown() override {
    // Has to come before the base TearDown, which overwrites bxcCommand with the saved copy; the
    // pointer to the table would be lost.
    ctSrvDestroy(bxcCommand.fsTable);
    bxcCommand.fsTable = nullptr;
    fsVerbsInstall(nullptr);
    sessCtlInstallOps(nullptr);
    RestoreDrivers::TearDown();
  }
  // A Ping answered for each of the driver's two session checks.
  void pingsAnswered() {
    // Queue this before any other answer, since the Pings are the first verbs the driver sends. A
    // Ping that is not read stays in sc_.input and fails the test.
    const Bytes ping = build([](unsigned char* b, uint32_t r, uint32_t* l) { return vbBuildPing(b, r, l); });
    answer(cat({ping, ping}));
  }
  fiotest::FakeServer server_;
};

// Another node's data restored (or retrieved) with no destination would
// land on this node's own paths: refused with 1906 once the source is
// known, before a destination, a capability or anything of the restore is
// looked at.
TEST_F(RestoreOperandChecks, AnotherNodesDataNeedsADestination) {
  // The braces and quotes enclose the file space name \\host\c$; the rest is the directory \a and
  // the name \*.
  const std::string src = "{\"\\\\host\\c$\"}\\a\\*";
  // The rows fix the order of the checks. A source that does not parse gives 1081, even for
  // another node. Without capability and with PITDATE, NODE2 still gets 1906, while "node1" under
  // the same settings gets as far as 1093; this also shows that node names are compared without
  // regard to case. With a destination the driver passes the 1906 check and fails on the
  // destination with 1082.
  const struct {
    const char* what;
    const char* fromNode;
    std::vector<std::string> operands;
    bool serverCaps;  // capability 6
    bool pitDate;
    unsigned msg;     // the refusal printed
    bool retrieve = false;
  } cases[] = {
      {"another node, source only", "NODE2", {src}, true, false, 1906},
      {"another node, its capability lacking too", "NODE2", {src}, false, true, 1906},
      {"the own node in other case", "node1", {src}, false, true, 1093},
      {"another node with a destination", "NODE2", {src, "C:\\out\\x.txt"}, true, false, 1082},
      {"another node, a source that does not parse", "NODE2", {"{\"\\\\host\\c$\"}\\a*\\*"}, true, false, 1081},
      {"retrieve of another node's archive, source only", "NODE2", {src}, true, false, 1906, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // These records grow with each run, so they are emptied to let the checks below see this row's
    // traffic alone.
    sc_.written.clear();
    policyAsked().clear();
    server_.calls.clear();
    unsigned char caps[16] = {};
    if (c.serverCaps) caps[SRVCAP_VERSION3 / 8] |= (unsigned char)(0x80 >> (SRVCAP_VERSION3 % 8));
    s_->sessSetServerCaps(s_, caps);
    // The command takes writable char pointers, so each row works on its own copies. The vector
    // must not change while ops points into its strings.
    std::vector<std::string> texts = c.operands;
    std::vector<char*> ops;
    for (std::string& t : texts) ops.push_back(t.data());
    bxcCommand.operands = ops.data();
    bxcCommand.operandCount = (int32_t)ops.size();
    std::strcpy(bxcCommand.fromNode, c.fromNode);
    bxcCommand.pitDateGiven = c.pitDate;
    pingsAnswered();
    testing::internal::CaptureStdout();
    const int rc = (c.retrieve ? BxcRetrieve : BxcRestore)(s_);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
    EXPECT_EQ(rc, -1) << out;
    // The last operand is handed to the message text: the source when it stands alone, otherwise
    // the destination.
    EXPECT_NE(out.find(clctest::msg(c.msg, texts[c.operands.size() - 1].c_str())), std::string::npos)
        << c.msg << "\n" << out;
    EXPECT_EQ(out.find(clctest::msg(1906)) != std::string::npos, c.msg == 1906) << out;
    // Both session checks ran for the node asked for, and nothing of a
    // restore reached the server.
    EXPECT_EQ(policyAsked(), std::vector<std::string>{c.fromNode});
    // An empty call list is turned into an empty string, so a driver that never asked for the file
    // spaces fails the comparison instead of reading front() of an empty vector.
    EXPECT_EQ(server_.calls.empty() ? "" : server_.calls.front(), std::string("FSQry ") + c.fromNode + " *");
    std::vector<uint32_t> codes;
    for (auto& v : sentVerbs()) codes.push_back(v.first);
    EXPECT_EQ(codes, (std::vector<uint32_t>{VB_Ping, VB_Ping}));
    EXPECT_TRUE(sc_.input.empty()) << "both Pings read";
  }
}


// No restore context: 102 is reported (message 1030) and the driver gives
// -1 before it touches the session.
TEST_F(RestoreOperandChecks, NoContextIsReportedBeforeTheSessionIsTouched) {
  ASSERT_NE(rpGetSubfileOps(), nullptr);
  // A copy of the current operations with only newList replaced, so everything else behaves as
  // usual up to the failure.
  rpSubfileOps failing = *rpGetSubfileOps();
  failing.newList = []() -> dcSubfileRestoreList* { return nullptr; };
  std::string src = "{\"\\\\host\\c$\"}\\a\\*";
  char* ops[] = {src.data()};
  bxcCommand.operands = ops;
  bxcCommand.operandCount = 1;
  std::strcpy(bxcCommand.fromNode, "NODE1");
  for (auto driver : {BxcRestore, BxcRetrieve}) {
    sc_.written.clear();
    // No Ping is answered in this test, because the driver has to give up before it sends one.
    rpInstallSubfileOps(&failing);
    testing::internal::CaptureStdout();
    const int rc = driver(s_);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // Taken out right after the call, before the checks, so the local table is not left installed
    // when the test ends.
    rpInstallSubfileOps(nullptr);
    EXPECT_EQ(rc, -1) << out;
    EXPECT_NE(out.find(clctest::msg(1030)), std::string::npos) << out;
    EXPECT_TRUE(sentVerbs().empty()) << "no Ping";
    EXPECT_TRUE(policyAsked().empty());
  }
  bxcCommand.operands = nullptr;
  bxcCommand.operandCount = 0;
}


// RETRIEVE does not look at the destination's file system or the server's
// point-in-time capability, matches every description unless one is given,
// and finding nothing is no failure; RESTORE stops at each of those.
TEST_F(RestoreOperandChecks, WhatRetrieveDoesDifferently) {
  std::string src = "{\"\\\\host\\c$\"}\\a\\*";
  // The fourth row joins the first two obstacles, a missing drive and PITDATE without the
  // capability, and RETRIEVE still gets to its query. Both drivers print 1092 when nothing is
  // found, but RESTORE returns -1 and RETRIEVE 0. LATEST in the third row rules out the no-query
  // restore, which is why VB_BackQry is sent.
  const struct {
    const char* what;
    bool retrieve;
    const char* dest;  // on a drive that is not there: Q:
    bool pitDate, latest, caps;
    const char* description;  // given, else null
    int rc;
    unsigned msg;
    std::vector<uint32_t> verbs;  // after the two Pings
    const char* sentDescription;  // as sent: "*" is the server's 0x18
  } cases[] = {
      {"restore, no such drive", false, "Q:\\out\\", false, false, true, nullptr, -1, 1082, {}, nullptr},
      {"restore, PITDATE", false, "C:\\out\\", true, false, false, nullptr, -1, 1093, {}, nullptr},
      {"restore finds nothing", false, "C:\\out\\", false, true, true, nullptr, -1, 1092,
       {VB_BeginTxn, VB_BackQry}, nullptr},
      {"retrieve", true, "Q:\\out\\", true, false, false, nullptr, 0, 1092, {VB_BeginTxn, VB_ArchQry}, "\x18"},
      {"retrieve with a description", true, "Q:\\out\\", false, false, true, "first", 0, 1092,
       {VB_BeginTxn, VB_ArchQry}, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sc_.written.clear();
    std::string d = c.dest;
    char* ops[] = {src.data(), d.data()};
    bxcCommand.operands = ops;
    bxcCommand.operandCount = 2;
    std::strcpy(bxcCommand.fromNode, "NODE1");
    bxcCommand.pitDateGiven = c.pitDate;
    bxcCommand.latest = c.latest;
    bxcCommand.descriptionGiven = c.description != nullptr;
    std::strcpy(bxcCommand.description, c.description ? c.description : "");
    unsigned char caps[16] = {};
    if (c.caps) caps[SRVCAP_VERSION3 / 8] |= (unsigned char)(0x80 >> (SRVCAP_VERSION3 % 8));
    s_->sessSetServerCaps(s_, caps);
    pingsAnswered();
    // The query ends with 2, nothing found. It is queued only for rows that reach a query, as an
    // unread answer would fail the check on sc_.input.
    if (!c.verbs.empty()) answer(endTxn(2, 2));
    testing::internal::CaptureStdout();
    const int rc = (c.retrieve ? BxcRetrieve : BxcRestore)(s_);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_NE(out.find(clctest::msg(c.msg, c.dest)), std::string::npos) << c.msg << "\n" << out;
    auto sent = sentVerbs();
    std::vector<uint32_t> codes;
    for (auto& v : sent) codes.push_back(v.first);
    std::vector<uint32_t> want = {VB_Ping, VB_Ping};
    want.insert(want.end(), c.verbs.begin(), c.verbs.end());
    EXPECT_EQ(codes, want);
    EXPECT_TRUE(sc_.input.empty()) << "every answer read";
    if (c.sentDescription && !sent.empty() && sent.back().first == VB_ArchQry) {
      vbArchQry q{};
      ASSERT_EQ(vbReadArchQry(sent.back().second.data(), sent.back().second.size(), &q), 0);
      EXPECT_EQ(std::string(q.description.ptr, q.description.len), c.sentDescription);
      EXPECT_EQ(std::string(q.node.ptr, q.node.len), "NODE1");
    }
    if (c.retrieve) {
      // The row stored an empty text when no description was given, so the "*" found here was
      // written by the driver.
      EXPECT_STREQ(bxcCommand.description, c.description ? c.description : "*") << "the command's text too";
    }
  }
  bxcCommand.latest = 0;
  bxcCommand.descriptionGiven = 0;
  bxcCommand.description[0] = '\0';
}


// The query path makes the destination's directory path before anything is
// retrieved; an ancestor that is a file (126) gives 1090 with its path, a
// directory that cannot be made is reported with the file space's name,
// and neither retrieves anything.
TEST_F(RestoreOperandChecks, TheDestinationsDirectoriesAreMadeFirst) {
  std::string src = "{\"\\\\host\\c$\"}\\a\\b\\*";
  fake_.put("C:\\block", "a file");
  const struct {
    const char* what;
    const char* dest;
    bool denied;  // CreateDirectory fails with access denied
    int rc;
    std::string message;  // "": none
  } cases[] = {
      {"made", "C:\\out\\deep\\", false, 0, ""},
      {"a file in its place", "C:\\block\\", false, -1, clctest::msg(1090, "C:\\block")},
      {"denied", "C:\\out2\\deep\\", true, -1, clctest::msg(14028, "\\\\host\\c$", "", "")},
  };
  // Whether the destination's directory was there when the object was
  // asked for.
  int dirAtRetrieve = -1;
  // Looks at the file system at the moment VB_ObjRtrv goes out. After the run the directory would
  // be there in either order, so only a look from inside the send can prove that it came first.
  sc_.onSend = [&](scriptComm&, const std::string& flushed) {
    for (auto& v : verbsOf(flushed)) {
      if (v.first != VB_ObjRtrv) continue;
      struct stat st {};
      dirAtRetrieve = stat(fake_.linuxPath("C:\\out\\deep").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sc_.written.clear();
    fake_.written.clear();
    std::string d = c.dest;
    char* ops[] = {src.data(), d.data()};
    bxcCommand.operands = ops;
    bxcCommand.operandCount = 2;
    std::strcpy(bxcCommand.fromNode, "NODE1");
    // LATEST rules out the no-query restore.
    bxcCommand.latest = 1;  // the query path
    pingsAnswered();
    Answer a;
    a.fsID = 5, a.hl = "\\a\\b", a.ll = "\\f";
    answer(cat({backAnswer(a), endTxn(1, 0)}));
    // Object data is queued only for the row that should retrieve. The other two stop after the
    // query, which the list of verbs and the empty input confirm.
    if (c.rc == 0) answer(cat({object(1, "data"), endTxn(1, 0)}));
    if (c.denied) hostFaultSet("CreateDirectory", ERROR_ACCESS_DENIED, -1);
    testing::internal::CaptureStdout();
    const int rc = BxcRestore(s_);
    fflush(stdout);
    // Cleared on each row, whether set or not, so the fault cannot reach the checks or a later
    // run.
    hostFaultClear("CreateDirectory");
    const std::string out = testing::internal::GetCapturedStdout();
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
    EXPECT_EQ(rc, c.rc) << out;
    if (!c.message.empty()) {
      EXPECT_NE(out.find(c.message), std::string::npos) << c.message << "\n" << out;
    }
    std::vector<uint32_t> codes;
    for (auto& v : sentVerbs()) codes.push_back(v.first);
    std::vector<uint32_t> want = {VB_Ping, VB_Ping, VB_BeginTxn, VB_BackQry};
    if (c.rc == 0) want.insert(want.end(), {VB_BeginTxn, VB_ObjRtrv});
    EXPECT_EQ(codes, want);
    EXPECT_TRUE(sc_.input.empty());
  }
  // The hook refers to locals of this test and must be gone before they are.
  sc_.onSend = nullptr;
  EXPECT_EQ(dirAtRetrieve, 1) << "made before the object was asked for";
  struct stat st {};
  // The object \a\b\f arrives directly below the destination as f; the source's directories \a\b
  // are not repeated there.
  EXPECT_EQ(readHost("C:\\out\\deep\\f"), "data");
  EXPECT_NE(stat(fake_.linuxPath("C:\\a").c_str(), &st), 0) << "the source's path is not made";
  EXPECT_EQ(readHost("C:\\block"), "a file");
  EXPECT_NE(stat(fake_.linuxPath("C:\\out2").c_str(), &st), 0);
  bxcCommand.latest = 0;
}



// How the no-query restore's result ends the command: nothing found (2) is
// 1092 and -1; a folder that could not be made (126, already reported by
// its object) ends the command with -1 and no second report; any other
// result is reported and returned.
TEST_F(RestoreOperandChecks, TheNoQueryRestoresResults) {
  std::string src = "{\"\\\\host\\c$\"}\\a\\*";
  std::string dest = "C:\\nq\\";
  // The status is what the server puts at the end of the stream. Status 2 and 126 both become -1,
  // while 14 is returned as it is, with 1314 printed.
  const struct {
    uint8_t status;  // of the stream's end
    int rc;
    std::string message;  // "": none of these
  } cases[] = {
      {0, 0, ""},
      {2, -1, clctest::msg(1092)},
      {126, -1, ""},
      {14, 14, clctest::msg(1314)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    sc_.written.clear();
    char* ops[] = {src.data(), dest.data()};
    bxcCommand.operands = ops;
    bxcCommand.operandCount = 2;
    std::strcpy(bxcCommand.fromNode, "NODE1");
    pingsAnswered();
    // The request meets the conditions for a restore without a query: every object of a directory,
    // no LATEST or dates, and the capability set by the fixture. The end of the stream is
    // therefore the only answer needed after the Pings.
    answer(endNqr(c.status));
    testing::internal::CaptureStdout();
    const int rc = BxcRestore(s_);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    bxcCommand.operands = nullptr;
    bxcCommand.operandCount = 0;
    EXPECT_EQ(rc, c.rc) << out;
    if (!c.message.empty()) {
      EXPECT_NE(out.find(c.message), std::string::npos) << c.message << "\n" << out;
    }
    std::vector<uint32_t> codes;
    for (auto& v : sentVerbs()) codes.push_back(v.first);
    // Stops here if too few verbs were sent, since codes[2], the one after the two Pings, is read
    // next.
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes[2], (uint32_t)VB_NoQueryRestore) << "the no-query path";
    EXPECT_TRUE(sc_.input.empty());
  }
}


// RESTART RESTORE: the server's restartable restores are listed, the one
// chosen is asked for again with its own restart area; the quit choice
// gives 101, and one whose restart area cannot be rebuilt 133, and neither
// asks for anything.
TEST_F(RestoreOperandChecks, RestartRestoreResumesTheChosenOne) {
  bxcCommand.cmdCode = BXC_CMD_RESTART;
  bxcCommand.subCode = BXC_SUB_RESTORE;
  std::strcpy(bxcCommand.fromNode, "NODE1");
  Bytes areas[3];
  areas[2] = {0, 0, 0, 0, 9, 'a', 'b'};  // damaged: cannot be rebuilt
  for (int i = 0; i < 2; ++i) {
    rmRestoreSpec* r = request(RM_KIND_RESTORE, "\\\\host\\c$", i == 0 ? "\\a" : "\\b", "\\*");
    std::strcpy(r->serverFsName, "\\\\host\\c$");
    unsigned char area[256];
    uint16_t len = 0;
    ASSERT_EQ(nqrBuildRestartArea(ctx_, r, area, sizeof area, &len), 0);
    areas[i].assign(area, area + len);
  }
  // The two areas differ only through the directories \a and \b. Were they equal, the search for
  // the other one below would prove nothing.
  ASSERT_NE(areas[0], areas[1]);
  // Builds the server's answer in the order of areas, so the number typed by the user is the index
  // plus one.
  auto listed = [&] {
    Bytes out;
    for (const Bytes& area : areas) {
      vbRestoreQryResp a{};
      a.node = vbText{"NODE1", 5};
      a.owner = vbText{"", 0};
      a.block = vbText{(const char*)area.data(), (uint32_t)area.size()};
      out = cat({out, build([&](unsigned char* b, uint32_t room, uint32_t* l) {
                   return vbBuildRestoreQryResp(b, room, 0, &a, l);
                 })});
    }
    return cat({out, endTxn(1, 0)});
  };
  const struct {
    const char* input;
    int rc;
    int chosen;  // 1-based, 0: none
  } cases[] = {{"q\n", 101, 0}, {"2\n", 0, 2}, {"3\n", 133, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    sc_.written.clear();
    // Puts the flag back so that each row starts from the same record, whatever the run before
    // left in it.
    bxcCommand.restartRestore = 0;
    pingsAnswered();
    answer(listed());
    // Only a restore that is really resumed gets a stream. After "q" or the damaged entry nothing
    // more is sent, so a queued answer would be left over.
    if (c.rc == 0) answer(endNqr(0));
    clctest::StdinFeed feed;
    feed.feed(c.input);
    testing::internal::CaptureStdout();
    const int rc = BxcRestartCmd(s_);
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_EQ(out.find(clctest::msg(1074)) != std::string::npos, c.chosen == 0) << out;
    auto sent = sentVerbs();
    std::vector<uint32_t> codes;
    for (auto& v : sent) codes.push_back(v.first);
    std::vector<uint32_t> want = {VB_Ping, VB_Ping, VB_BeginTxn, VB_RestoreQry};
    if (c.rc == 0) want.push_back(VB_NoQueryRestore);
    EXPECT_EQ(codes, want);
    EXPECT_TRUE(sc_.input.empty());
    if (c.rc == 0 && !sent.empty() && sent.back().first == VB_NoQueryRestore) {
      vbNoQueryRestore q{};
      ASSERT_EQ(vbReadNoQueryRestore(sent.back().second.data(), sent.back().second.size(), &q), 0);
      const std::string block(q.block.ptr, q.block.len);
      const Bytes& mine = areas[c.chosen - 1];
      // Gives the other of the first two areas: entry 2 yields index 0 and entry 1 index 1. Entry
      // 3 would yield -1, but its result of 133 keeps it out of this block.
      const Bytes& other = areas[2 - c.chosen];
      // Searched for and not compared as a whole, because the area may be only a part of the block
      // that is sent.
      EXPECT_NE(block.find(std::string(mine.begin(), mine.end())), std::string::npos) << "its own restart area";
      EXPECT_EQ(block.find(std::string(other.begin(), other.end())), std::string::npos);
      EXPECT_EQ(q.fsID, 5u);
    }
  }
  bxcCommand.restartRestore = 0;
}

}  // namespace
