// The option query and the event-log verb, with the compiled message
// repository.
#include "verbs_opt.h"
#include <filesystem>
#include "errlog.h"
#include "nlcat.h"
#include "orva/host.h"
#include "osinfo.h"
#include "verbtest.h"

namespace {

using namespace verbtest;

// Exercises the option query and event reporting against a scripted session and the real message
// repository, so that formatted lengths and texts are the ones a client would produce. The fixture
// loads the repository, gives the session the event-log capability and enables two messages; tests
// then take one of these away to see what still goes out. Verbs sent are read back with the codec
// and in places compared byte for byte. Some tests close the message layer and open it again,
// since TearDown closes it once more.
int32_t gOff = 0, gOn = 1;
// The view takes pointers, so the values are file-level variables that outlive the call. Event
// logging is on, the other options off.
int optView(osOptView* v) {
  v->bRunAsService = &gOff;
  v->replace = &gOff;
  v->bEventLogging = &gOn;
  v->bClusterNode = &gOff;
  v->useUnicodeFileNames = &gOff;
  v->clitype = &gOff;
  return 1;
}

class OptVerbs : public VerbClient {
 protected:
  // The message layer is initialised before the repository is loaded into it, and the base session
  // exists before caps() and enable() act on it. TearDown goes the opposite way.
  void SetUp() override {
    VerbClient::SetUp();
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
    psSetOsOptViewProvider(optView);
    caps({6});
    enable({14014, 14999});
  }
  void TearDown() override {
    psSetOsOptViewProvider(nullptr);
    nlGlobalTerm();
    VerbClient::TearDown();
  }
  void enable(std::initializer_list<int> msgs) {
    unsigned char v[125] = {};
    // One bit per message from 14000 on, highest bit first. 14014 is offset 14: byte 1, mask 0x80
    // >> 6 = 0x02. 14999 is the last bit of byte 124, so 125 bytes cover 14000 to 14999. The whole
    // vector is replaced, so a message not listed is switched off.
    for (int m : msgs) v[(m - 14000) / 8] |= (unsigned char)(0x80 >> ((m - 14000) % 8));
    s_->sessSetEventVector(s_, v, 125);
  }
  // The formatted length of message 14014 with these inserts.
  static int formatted(const std::string& name, int code) {
    // Same buffer size, limit and item flag as cuVLogEvent uses, so the result equals the n that
    // function tests against its limit.
    std::vector<char> buf(EVENTLOG_FORMAT_BUF, 0);
    nlLogCtl ctl{};
    ctl.msgNum = 14014;
    ctl.flags = NL_LOG_ITEMS;
    char* cursor = buf.data();
    return nlLogPrintf(&ctl, &cursor, (int)buf.size() - 1, name.c_str(), "", "", code);
  }
  // Inserts for message 14014 that format to exactly `target` bytes.
  static bool insertsFor(int target, std::string* name, int* code) {
    // A further character in the name adds two bytes, one in the insert item and one in the text,
    // so a single code reaches only every second length. Code 10 adds one digit to the text while
    // its insert stays four bytes, which gives the lengths between.
    for (int c : {1, 10}) {
      for (size_t n = 1; n < 3000; ++n) {
        std::string s(n, 'n');
        if (formatted(s, c) == target) {
          *name = s;
          *code = c;
          return true;
        }
      }
    }
    return false;
  }
};

TEST_F(OptVerbs, OptionQueryAndItsAnswers) {
  ASSERT_EQ(cuOptQry(s_), 0);
  // Two verbs go out, BeginTxn and then the query: length 0x0010 is 16, the 4 header bytes and 12
  // zeros.
  EXPECT_EQ(sentBytes(), cat({kBeginTxn, {0x00, 0x10, 0xA2, 0xA5}, zeros(12)}));
  const Bytes records = {0x00, 0x08, 0x00, 0x70, 0x01, 'Y', 'E', 'S'};
  answer(verb(VB_OptQryResp, cat({ref(0, 8), zeros(12), records})));
  const unsigned char* p = nullptr;
  uint16_t len = 0;
  ASSERT_EQ(cuGetOptQryResp(s_, &p, &len), 140);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(Bytes(p, p + len), records);
  struct Case {
    Bytes verb;
    int rc;
  };
  // p still points at the records of the good answer when the loop starts, so the null check shows
  // that the call clears it.
  for (const Case& c : {Case{endTxn(1, 0), 0}, Case{endTxn(2, 2), 2}, Case{endTxn(2, 8), 8}, Case{kPing, 136}}) {
    answer(c.verb);
    EXPECT_EQ(cuGetOptQryResp(s_, &p, &len), c.rc);
    EXPECT_EQ(p, nullptr);
  }
}

TEST_F(OptVerbs, OptionQueryNotSent) {
  scriptComm sc;
  sess* s = newSession(&sc);
  ASSERT_NE(s, nullptr);
  // Set once the session exists, so the write that fails is the BeginTxn of the query, and its
  // result must come back unchanged.
  sc.writeResult = -50;
  EXPECT_EQ(cuOptQry(s), -50);
  EXPECT_TRUE(logged("VQS0135E BeginTxn could not be sent."));
  extra_.pop_back();
  delete_SessObj(s);
}

TEST_F(OptVerbs, AnEnabledMessageGoesToTheServer) {
  ASSERT_EQ(cuLogEvent(LOGEVENT_SERVER, s_, 14014, "C:", "\\d", "\\f", 12), 0);
  Bytes v = sentBytes();
  vbEventLog ev;
  ASSERT_EQ(vbReadEventLog(v.data(), v.size(), &ev), 0);
  EXPECT_EQ(ev.msgNum, 14014);
  EXPECT_EQ(ev.severity, 4);  // E
  EXPECT_EQ(ev.insertCount, 4);
  EXPECT_EQ(ev.codePage, 21);
  // The message has four inserts, but the text joins the first three without separators into one
  // path.
  EXPECT_EQ(str(ev.text), "VQS4014E Processing of C:\\d\\f stopped with return code 12.\n");
  // The insert block first: the three texts, then the number.
  EXPECT_EQ(hex(B(str(ev.inserts))), hex(cat({u16(6), u16(5), text("C:"), u16(6), u16(5), text("\\d"), u16(6), u16(5),
                                              text("\\f"), u16(8), u16(3), u32(12)})));
  // The inserts take 6 + 6 + 6 + 8 = 26 bytes and the text 59, so the references are (0,26) and
  // (26,59) and the verb is 30 + 85 = 115 bytes long.
  EXPECT_EQ(hex(Bytes(v.begin(), v.begin() + 30)),
            hex(cat({hdr(VB_EventLog, (unsigned)v.size()), u16(14014), {4}, u16(4), {21}, ref(0, (unsigned)ev.inserts.len),
                     ref(ev.inserts.len, (unsigned)ev.text.len), zeros(12)})));
}

TEST_F(OptVerbs, WhatIsNotSentToTheServer) {
  struct Case {
    const char* what;
    std::function<void()> setUp;
    sess* session;
  };
  // Not enabled; no capability 6; no session: never sent, still written to
  // the Windows event log with flag 4.
  const Case cases[] = {
      {"not enabled", [&] { enable({14999}); }, s_},
      {"no capability 6", [&] { caps({}); }, s_},
      {"no session", [] {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setUp();
    // Records of earlier cases stay in the list, so the check is for one more than before.
    const size_t before = hostEventRecords().size();
    // A message that the server does not get is no error: the result is 0 and the Windows entry is
    // still made.
    EXPECT_EQ(cuLogEvent(LOGEVENT_SERVER | LOGEVENT_WINDOWS, c.session, 14014, "C:", "", "", 1), 0);
    EXPECT_EQ(sent(), "");
    auto recs = hostEventRecords();
    ASSERT_EQ(recs.size(), before + 1);
    EXPECT_EQ(recs.back().type, (unsigned)EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(recs.back().strings.size(), 1u);
    EXPECT_NE(recs.back().strings[0].find("Processing of C:"), std::string::npos);
  }
}

TEST_F(OptVerbs, ALongMessageIsReplacedBy14999) {
  std::string name;
  int code = 0;
  // 3512 is the longest message that fits, and with the 30 fixed bytes it fills the verb to
  // exactly 3542.
  ASSERT_TRUE(insertsFor(3512, &name, &code));
  ASSERT_EQ(cuLogEvent(LOGEVENT_SERVER, s_, 14014, name.c_str(), "", "", code), 0);
  Bytes v = sentBytes();
  EXPECT_EQ(v.size(), 3542u);
  EXPECT_EQ(v[2], VB_EventLog);

  // One byte more than fits: 14999 goes in its place, and the caller still learns of it through
  // the return code.
  ASSERT_TRUE(insertsFor(3513, &name, &code));
  EXPECT_EQ(cuLogEvent(LOGEVENT_SERVER, s_, 14014, name.c_str(), "", "", code), RC_MSG_TOO_LONG);
  v = sentBytes();
  vbEventLog ev;
  ASSERT_EQ(vbReadEventLog(v.data(), v.size(), &ev), 0);
  EXPECT_EQ(ev.msgNum, 14999);
  // The single insert is the id of the long message: 2 bytes of length, 2 of type and 8 characters
  // make 12.
  EXPECT_EQ(hex(B(str(ev.inserts))), hex(cat({u16(12), u16(5), text("VQS4014E")})));
  // Without 14999 enabled nothing goes, and the result is the same.
  enable({14014});
  EXPECT_EQ(cuLogEvent(LOGEVENT_SERVER, s_, 14014, name.c_str(), "", "", code), RC_MSG_TOO_LONG);
  EXPECT_EQ(sent(), "");
}

TEST_F(OptVerbs, QueuedUntilTheSessionFlushesItsEvents) {
  ASSERT_EQ(cuLogEvent(LOGEVENT_SERVER | LOGEVENT_QUEUE, s_, 14014, "Q:", "", "", 3), 0);
  // Nothing may be written while the event waits on the session; the flush sends it.
  EXPECT_EQ(sent(), "");
  ASSERT_EQ(s_->sessFlushEvent(s_), 0);
  Bytes v = sentBytes();
  vbEventLog ev;
  ASSERT_EQ(vbReadEventLog(v.data(), v.size(), &ev), 0);
  EXPECT_NE(str(ev.text).find("Q:"), std::string::npos);
}

std::vector<std::string> gShown, gLogged;
void shown(const char* t) { gShown.emplace_back(t); }
int logged(const char* t) {
  gLogged.emplace_back(t);
  return (int)strlen(t);
}

TEST_F(OptVerbs, ConsoleAndErrorLogByTheLowBits) {
  // The message layer is already up from SetUp, so it is closed and opened again with shown as its
  // output function, and the repository is loaded anew.
  nlGlobalTerm();
  ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, shown, nullptr, nullptr), nullptr);
  ASSERT_EQ(NLInit(orva::test::hostCopyRepository(ORVA_BIN_DIR).c_str(), 10, nullptr), 0);
  logMsgSetSink(logged);
  const std::string line = "VQS4014E Processing of C:\\d\\f stopped with return code 12.\n";
  struct Case {
    int flags;
    size_t shown, logged;
  } cases[] = {{0, 0, 0}, {LOGEVENT_ERRLOG, 0, 1}, {LOGEVENT_CONSOLE, 1, 0}, {LOGEVENT_ERRLOG | LOGEVENT_CONSOLE, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Both lists gather output across calls and are emptied for each case.
    gShown.clear();
    gLogged.clear();
    // No session is needed, because the flags here do not name the server.
    EXPECT_EQ(cuLogEvent(c.flags, nullptr, 14014, "C:", "\\d", "\\f", 12), 0);
    ASSERT_EQ(gShown.size(), c.shown);
    ASSERT_EQ(gLogged.size(), c.logged);
    for (auto& t : gShown) EXPECT_EQ(t, line);
    for (auto& t : gLogged) EXPECT_EQ(t, line);
  }
  logMsgSetSink(nullptr);
}

TEST_F(OptVerbs, NothingFormattedGives616) {
  // With the message layer closed the formatter yields no text, so the call ends with 616 before
  // any verb is built.
  nlGlobalTerm();
  EXPECT_EQ(cuLogEvent(LOGEVENT_SERVER, s_, 14014, "C:", "", "", 1), RC_NO_MSG_TEXT);
  EXPECT_EQ(sent(), "");
  // Opened again because TearDown closes the layer.
  ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST(OptCodec, EventLogVerbIsBounded) {
  std::string big(VB_EVENTLOG_MAX, 'x');
  vbEventLog ev{};
  ev.inserts = vbText{"", 0};
  // 3542 - 30 + 1 = 3513 bytes of text, one too many. The buffer has 8000 bytes, so the refusal
  // comes from the verb's limit and not from the capacity.
  ev.text = vbText{big.data(), (uint32_t)(VB_EVENTLOG_MAX - VB_EVENTLOG_DATA + 1)};
  std::vector<unsigned char> buf(8000);
  uint32_t len = 0;
  EXPECT_EQ(vbBuildEventLog(buf.data(), (uint32_t)buf.size(), &ev, &len), 136);
  ev.text.len -= 1;
  EXPECT_EQ(vbBuildEventLog(buf.data(), (uint32_t)buf.size(), &ev, &len), 0);
  EXPECT_EQ(len, (uint32_t)VB_EVENTLOG_MAX);
}

}  // namespace
