// The policy-set query, the scheduler's verbs and the prompted session.
#include "verbs_sched.h"
#include <functional>
#include "verbtest.h"
#include "nlcat.h"
#include "orva/host.h"

namespace {

using namespace verbtest;

// Scripts a server's side of the policy-set, schedule and prompt verbs and checks the bytes the
// client sends, the records it fills, its return codes and its error-log messages. A case normally
// queues the server's verb with answer(), calls one operation, then looks at sentBytes(), the
// record or the log; queued answers are read in the order they were given. The fixture names the
// session's node NODE1, so that text turns up in the requests. The answers are put together here
// field by field, without the codec's own build functions, so a layout error common to both
// directions of the codec would still show.
class SchedVerbs : public VerbClient {
 protected:
  void SetUp() override {
    VerbClient::SetUp();
    s_->sessSetStr(s_, SA_NODENAME, "NODE1");
  }
  static Bytes pendResp(const std::string& name, uint32_t action, const std::string& options,
                        const std::string& objects) {
    // References are offset and length inside the data area, where name, options and objects lie
    // end to end. With DAILY and the 11 bytes of -subdir=yes, the options start at 5 and the
    // objects at 16.
    const unsigned n = (unsigned)name.size(), o = (unsigned)options.size();
    Bytes fixed = cat({zeros(4), ref(0, n), dateBytes(dt(2004, 3, 4, 20, 0, 0)), u32(15), u32(60), u32(action),
                       ref(n, o), ref(n + o, (unsigned)objects.size()), u16(3), u16(20), u16(0xFFFF), u32(1)});
    // The 45 bytes above plus the 4-byte header must reach VB_CSQRYPENDRESP_DATA, where the texts
    // start; a field of the wrong width fails here and not as garbled texts later.
    EXPECT_EQ(fixed.size() + 4, 49u);
    return verb(VB_CSQryPendResp, cat({fixed, text(name), text(options), text(objects)}));
  }
  // A whole verb of five bytes with the server's answer in the last one: 1 accepts, and the cases
  // below use 0 and 2 as refusals.
  static Bytes confirmResp(uint8_t answer) { return Bytes{0x00, 0x05, 0x0A, 0xA5, answer}; }
};

TEST_F(SchedVerbs, PolicySetQuery) {
  ASSERT_EQ(cuPSQry(s_, "standard"), 0);
  // The name goes out in upper case. The length 0x10 is 16: 4 of header, 4 of reference and 8 of
  // text.
  EXPECT_EQ(sentBytes(), cat({kBeginTxn, {0x00, 0x10, 0xA0, 0xA5}, ref(0, 8), text("STANDARD")}));
  const Bytes items = {0x00, 0x08, 0x07, 0xDA, 'D', 'O', 'M', '1'};
  answer(verb(VB_PSQryResp, cat({ref(0, 8), items})));
  const unsigned char* p = nullptr;
  uint16_t len = 0;
  ASSERT_EQ(cuGetPSQryResp(s_, &p, &len), 0);
  EXPECT_EQ(Bytes(p, p + len), items);
  struct Case {
    Bytes verb;
    int rc;
  };
  // An answer without policy data still has to give a distinct code. A commit is 121, an abort
  // with reason 2 becomes 188, another abort reason comes back unchanged, and a foreign verb is
  // 136.
  for (const Case& c : {Case{endTxn(1, 0), 121}, Case{endTxn(2, 2), 188}, Case{endTxn(2, 6), 6}, Case{kPing, 136}}) {
    answer(c.verb);
    EXPECT_EQ(cuGetPSQryResp(s_, &p, &len), c.rc);
  }
  EXPECT_TRUE(logged("#20140 2"));
  EXPECT_TRUE(logged("#20140 6"));
}

TEST_F(SchedVerbs, PendingSchedule) {
  schedRecord rec;
  // Action 9 is the highest one accepted, so this answer also tests the upper edge of the name
  // table.
  answer(pendResp("DAILY", 9, "-subdir=yes", "c:\\"));
  ASSERT_EQ(GetSchedCmd(s_, &rec, SCHED_QUERY_SPECIFIC, "1501", "host"), 0);
  // The data area holds the node, then the second selector, then the first.
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x21, 0x20, 0xA5}, ref(0, 5), u32(1), ref(5, 4), ref(9, 4), text("NODE1HOST1501")}));
  EXPECT_STREQ(rec.name, "DAILY");
  EXPECT_EQ(rec.nameLen, 5);
  EXPECT_STREQ(rec.action, "Restore Image");
  EXPECT_STREQ(rec.options, "-subdir=yes");
  EXPECT_STREQ(rec.objects, "c:\\");
  EXPECT_EQ(rec.value1, 15u);
  EXPECT_EQ(rec.value2, 60u);
  EXPECT_EQ(rec.value3, 3);
  EXPECT_EQ(rec.value5, 0xFFFF);
  EXPECT_EQ(rec.value6, 1u);
  EXPECT_TRUE(same(rec.windowStart, dt(2004, 3, 4, 20, 0, 0)));

  // Nothing pending: only values 3 to 6.
  answer(pendResp("", 4, "ignored", "ignored"));
  // The record is the one DAILY just filled, so the checks below also prove that old texts and
  // values 1 and 2 are cleared. The action 4 and the two texts in the answer must leave no trace.
  ASSERT_EQ(GetSchedCmd(s_, &rec, 0, nullptr, nullptr), 0);
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x19, 0x20, 0xA5}, ref(0, 5), u32(0), zeros(8), text("NODE1")}));
  EXPECT_EQ(rec.nameLen, 0);
  EXPECT_STREQ(rec.action, "");
  EXPECT_STREQ(rec.options, "");
  EXPECT_EQ(rec.value1, 0u);
  EXPECT_EQ(rec.value4, 20);
  EXPECT_EQ(rec.value6, 1u);

  // 10 is the first action outside 0 to 9.
  answer(pendResp("DAILY", 10, "", ""));
  EXPECT_EQ(GetSchedCmd(s_, &rec, 0, nullptr, nullptr), 302);
  // A schedule name longer than the record holds is refused, not cut.
  answer(pendResp(std::string(31, 's'), 0, "", ""));
  // The 31 characters would need 32 bytes with the terminator and the record has SCHED_NAME_SIZE,
  // 31; a name of 30 is the longest that fits.
  EXPECT_EQ(GetSchedCmd(s_, &rec, 0, nullptr, nullptr), 136);
  // So is a text a NUL would cut short: the name sent back in CSStartOp
  // and the command run would not be what the server sent.
  answer(pendResp(std::string("DAI\0LY", 6), 0, "", ""));
  EXPECT_EQ(GetSchedCmd(s_, &rec, 0, nullptr, nullptr), 136);
  answer(pendResp("DAILY", 6, "", std::string("del x\0 /s", 10)));
  EXPECT_EQ(GetSchedCmd(s_, &rec, 0, nullptr, nullptr), 136);
  answer(kPing);
  EXPECT_EQ(GetSchedCmd(s_, &rec, 0, nullptr, nullptr), 136);
}

TEST_F(SchedVerbs, StartAndResultsCarryTheScheduleNameFirst) {
  schedRecord rec{};
  std::strcpy(rec.name, "DAILY");
  rec.windowStart = dt(2004, 3, 4, 20, 0, 0);
  answer(confirmResp(1));
  ASSERT_EQ(cuCSStartOp(s_, &rec), 0);
  // The node's reference comes first in the fixed part but points at offset 5, behind the schedule
  // name. The length 0x1D is 29: 19 fixed and 10 of text.
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x1D, 0x22, 0xA5}, ref(5, 5), ref(0, 5), dateBytes(rec.windowStart),
                              text("DAILYNODE1")}));
  struct Case {
    uint32_t result;
    Bytes tail;
  };
  // CSResults adds six bytes to the layout of CSStartOp. Result 0 sets the second of them to 1 and
  // leaves the rest zero; result 12 leaves that byte zero and puts 0x0C in the last.
  for (const Case& c : {Case{0, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00}}, Case{12, {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C}}}) {
    SCOPED_TRACE(c.result);
    answer(confirmResp(1));
    ASSERT_EQ(cuCSResults(s_, &rec, c.result), 0);
    EXPECT_EQ(sentBytes(), cat({{0x00, 0x23, 0x23, 0xA5}, ref(5, 5), ref(0, 5), dateBytes(rec.windowStart), c.tail,
                                text("DAILYNODE1")}));
  }
  // A refusal is a valid answer, so it gets its own code 306 and is kept apart from the 136 of a
  // verb that does not belong here.
  answer(confirmResp(2));
  EXPECT_EQ(cuCSStartOp(s_, &rec), 306);
  answer(confirmResp(0));
  EXPECT_EQ(cuCSResults(s_, &rec, 4), 306);
  answer(kPing);
  EXPECT_EQ(cuCSResults(s_, &rec, 4), 136);
}

Bytes schedResp(const std::string& name, uint32_t action) {
  const unsigned n = (unsigned)name.size();
  Bytes fixed = cat({zeros(4), ref(0, n), ref(n, 4), u32(7), u32(action), ref(n + 4, 2), ref(n + 6, 3), u16(9), u32(1),
                     u32(2), u32(3), u32(4), u32(5), dateBytes(dt(2005, 12, 31))});
  // 57 bytes of fields and the 4-byte header make VB_CSQRYSCHEDRESP_DATA, 61, the start of the
  // data area.
  EXPECT_EQ(fixed.size() + 4, 61u);
  return verb(VB_CSQrySchedResp, cat({fixed, text(name), text("desc"), text("-x"), text("c:\\")}));
}

TEST_F(SchedVerbs, ScheduleList) {
  ASSERT_EQ(cuCSQrySchedules(s_), 0);
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x0D, 0x24, 0xA5}, ref(0, 5), text("NODE1")}));
  // Three answers are queued at once and read by three calls. The bad action in the second must
  // not disturb the third, which ends the list.
  answer(schedResp("WEEKLY", 8));
  answer(schedResp("BAD", 10));
  answer(endTxn(1, 0));
  schedListRecord rec;
  ASSERT_EQ(cuCSQrySchedResp(s_, &rec), 0);
  EXPECT_STREQ(rec.name, "WEEKLY");
  EXPECT_STREQ(rec.description, "desc");
  EXPECT_STREQ(rec.action, "Backup Image");
  EXPECT_STREQ(rec.options, "-x");
  EXPECT_STREQ(rec.objects, "c:\\");
  EXPECT_EQ(rec.value, 7u);
  EXPECT_EQ(rec.value16, 9u);
  EXPECT_EQ(rec.values[4], 5u);
  EXPECT_TRUE(same(rec.date, dt(2005, 12, 31)));
  EXPECT_EQ(cuCSQrySchedResp(s_, &rec), -1);
  EXPECT_EQ(cuCSQrySchedResp(s_, &rec), 121);
  // An abort with reason 2 means an empty list here and gives the ordinary end code 121, where the
  // policy-set query turns the same verb into 188.
  answer(endTxn(2, 2));
  EXPECT_EQ(cuCSQrySchedResp(s_, &rec), 121);
  answer(endTxn(2, 11));
  EXPECT_EQ(cuCSQrySchedResp(s_, &rec), 11);
  EXPECT_TRUE(logged("#20461 11"));
  answer(endTxn(2, 0));
  EXPECT_EQ(cuCSQrySchedResp(s_, &rec), 136) << "an abort without a reason is not a schedule";
  answer(kPing);
  EXPECT_EQ(cuCSQrySchedResp(s_, &rec), 136);
}

// The list's action texts come from the catalogue (7, "Os Command", shows
// as 11170 too); 8 and 9 have none.
TEST_F(SchedVerbs, ScheduleListActionTexts) {
  ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
  ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
  // Indexed by action. 6 and 7 share the text Command, so the name alone does not tell these two
  // apart.
  const char* const want[] = {"Incremental", "Selective", "Archive", "Restore",      "Retrieve",
                              "Macro",       "Command",   "Command", "Backup Image", "Restore Image"};
  for (uint32_t a = 0; a < 10; ++a) {
    SCOPED_TRACE(a);
    answer(schedResp("S", a));
    schedListRecord rec;
    ASSERT_EQ(cuCSQrySchedResp(s_, &rec), 0);
    EXPECT_STREQ(rec.action, want[a]);
  }
  nlGlobalTerm();
}

TEST_F(SchedVerbs, ServerPrompt) {
  struct Case {
    const char* what;
    std::string node;
    int rc;
  };
  // The name must match over its full received length. The third case is NODE1 with 60 blanks, 65
  // bytes in all and one over the limit; the fourth would equal NODE1 if it were compared as a C
  // string.
  const Case cases[] = {
      {"this node", "NODE1", 0},
      {"another node", "NODE2", 307},
      {"a name longer than 64 bytes", "NODE1" + std::string(60, ' '), 307},
      {"a name a NUL would cut to this node's", std::string("NODE1\0X", 7), 307},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer(verb(VB_ServerPrompt, cat({ref(0, (unsigned)c.node.size()), text(c.node)})));
    EXPECT_EQ(cuGetServerPrompt(s_), c.rc);
  }
  // The example of a prompt for NODE1.
  answer({0x00, 0x0D, 0x26, 0xA5, 0x00, 0x00, 0x00, 0x05, 0x4E, 0x4F, 0x44, 0x45, 0x31});
  EXPECT_EQ(cuGetServerPrompt(s_), 0);
  answer(kPing);
  EXPECT_EQ(cuGetServerPrompt(s_), 136);
}

// Each failure is returned with its error-log message: a send that fails,
// an answer that never comes, another verb in the answer's place.
TEST_F(SchedVerbs, FailuresAndTheirMessages) {
  struct Case {
    const char* what;
    int writeResult;
    Bytes answer;
    std::function<int(sess*)> call;
    int rc;
    const char* msg;
  };
  schedRecord pending{};
  std::strcpy(pending.name, "DAILY");
  schedListRecord list;
  auto query = [&](sess* s) { return GetSchedCmd(s, &pending, 0, nullptr, nullptr); };
  auto psResp = [](sess* s) {
    const unsigned char* p;
    uint16_t n;
    return cuGetPSQryResp(s, &p, &n);
  };
  // A write result of -50 makes the send fail, an empty answer makes the receive fail with the
  // same -50, and a Ping stands for a verb out of order. A null message means that just the return
  // code is checked.
  const Case cases[] = {
      {"PSQry: BeginTxn not sent", -50, {}, [](sess* s) { return cuPSQry(s, "N"); }, -50, "#20135"},
      {"PSQryResp not received", 0, {}, psResp, -50, "#20142"},
      {"PSQryResp out of sequence", 0, kPing, psResp, 136, "#20141"},
      {"CSQryPending not sent", -50, {}, query, -50, "#20446"},
      {"CSQryPendResp not received", 0, {}, query, -50, "#20449"},
      {"CSQryPendResp out of sequence", 0, kPing, query, 136, "#20450"},
      {"CSStartOp not sent", -50, {}, [&](sess* s) { return cuCSStartOp(s, &pending); }, -50, nullptr},
      {"its ConfirmResp not received", 0, {}, [&](sess* s) { return cuCSResults(s, &pending, 0); }, -50, nullptr},
      {"CSQrySchedResp not received", 0, {}, [&](sess* s) { return cuCSQrySchedResp(s, &list); }, -50, "#20460"},
      {"CSQrySchedResp out of sequence", 0, kPing, [&](sess* s) { return cuCSQrySchedResp(s, &list); }, 136, "#20462"},
      {"prompt not received", 0, {}, cuGetServerPrompt, -50, "#20457"},
      {"prompt out of sequence", 0, kPing, cuGetServerPrompt, 136, "#20458"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A failed transfer closes the session: each case has its own.
    scriptComm sc;
    sess* s = newSession(&sc);
    ASSERT_NE(s, nullptr);
    s->sessSetStr(s, SA_NODENAME, "NODE1");
    sc.input = S(c.answer);
    sc.writeResult = c.writeResult;
    logLines().clear();
    EXPECT_EQ(c.call(s), c.rc);
    if (c.msg) {
      EXPECT_TRUE(logged(c.msg)) << (logLines().empty() ? "" : logLines().front());
    }
    extra_.pop_back();
    delete_SessObj(s);
  }
}

TEST_F(SchedVerbs, PromptedSessionSetUp) {
  engineType(ctCLBackup);
  optionBlock* ob = optGetCurrentOptionBlock();
  ASSERT_NE(ob, nullptr);
  ob->commMethod = COMM_SCRIPTED;
  std::strcpy(ob->tcpServerAddr, "10.1.2.3");
  ob->tcpPortNum = 1600;
  std::strcpy(ob->machineName, "SCHEDNODE");
  // The fixture's session is already open, so it is closed and terminated first; otherwise the
  // values checked below might belong to the earlier set-up. The node must change from NODE1 to
  // the option block's SCHEDNODE.
  s_->sessClose(s_);
  s_->sessTerminate(s_);
  ASSERT_EQ(cuSchedSessInit(s_), 0);
  EXPECT_STREQ(s_->sessGetStr(s_, SA_SERVERADDR), "10.1.2.3");
  EXPECT_STREQ(s_->sessGetStr(s_, SA_NODENAME), "SCHEDNODE");
  EXPECT_EQ(s_->sessGetServerPort(s_), 1600u);
  EXPECT_EQ(s_->sessIsInit(s_), 1);
}

}  // namespace

