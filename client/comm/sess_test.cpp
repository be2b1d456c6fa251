/*
 * Exercises the session object through its own function slots: the state machine, the verbs it
 * puts on and takes off the wire, its shares and lock, its numbered attributes, saved contexts and
 * installable unit operations. The fixture starts the heap, memory pool and message layer, then
 * makes sessions whose communication method is a script object. A test queues bytes in the
 * script's input, runs session calls, and checks return code, state, bytes sent and number of
 * closes. Messages go through a small formatter into gLog, which tests clear just before the step
 * whose messages they check. A session stays in the fixture's list until TearDown deletes it,
 * unless the test deletes it and calls released().
 */
#include "sess.h"
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "seams.h"
#include "bxmem.h"
#include "commobj.h"
#include "errlog.h"
#include "hostfixture.h"
#include "mempool.h"
#include "nlseam.h"
#include "optblock.h"
#include "orva/host.h"
#include "osinfo.h"
#include "scriptcomm.h"
#include "trace.h"

namespace {

// ---- catalogue stand-in: "#<number> <inserts>" ----
const std::map<unsigned, const char*> kFormats = {
    {20007, "%s"}, {20023, "%s"}, {20027, "%s"}, {20030, "%s"}, {20033, "%s"}, {20037, "%s"}, {20052, "%s"},
    {20051, "%s %s %s"}, {20010, "%d"}, {20024, "%d"}, {20025, "%d"}, {20028, "%d"}, {20031, "%d"}, {20035, "%d"},
};
// Writes the number first and then the inserts, so 20051 with three texts becomes "#20051
// sessTerminate sSignedOn sTRANSERR". A number that is not in kFormats yields only the prefix, and
// its arguments are left unread. The buffer has to be longer than the prefix, because the room for
// the inserts is computed as size - n.
int testFormat(char* buf, int size, unsigned num, va_list ap) {
  auto it = kFormats.find(num);
  int n = std::snprintf(buf, (size_t)size, "#%u ", num);
  if (it != kFormats.end()) n += std::vsnprintf(buf + n, (size_t)(size - n), it->second, ap);
  return n;
}
int testPrint(unsigned, va_list) { return 0; }
// Shared by all tests in the process; SetUp empties it, so messages do not carry over from one
// test to the next.
std::vector<std::string> gLog;
// Copies the text into a std::string, so the entry does not depend on how long the caller's buffer
// lives.
int logSink(const char* text) {
  gLog.push_back(text);
  return 0;
}
// Searches for a substring in every message since the last gLog.clear(). A test that wants to tie
// a message to one call must therefore clear the log right before that call.
bool logged(const std::string& piece) {
  for (const std::string& l : gLog)
    if (l.find(piece) != std::string::npos) return true;
  return false;
}

using Bytes = std::string;
// Builds the string byte by byte because verbs contain 0x00; constructing it from a C string would
// stop at the first zero.
Bytes B(std::initializer_list<int> bytes) {
  Bytes s;
  for (int b : bytes) s.push_back((char)b);
  return s;
}
// A short verb header is four bytes: a two-byte length with the high byte first, the verb code,
// and the magic byte 0xA5. The length counts the header itself, so a verb without a body has
// length 4.
const Bytes kSignOff = B({0x00, 0x04, 0x14, 0xA5});
const Bytes kPing = B({0x00, 0x04, 0x18, 0xA5});

// Gives each test a fresh heap, pool, log, option block and script. Sessions hold on to the option
// block and their script, so both are fixture members and outlive the deletions done in TearDown.
class SessTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
    // Trace flags are process-wide, so they are zeroed here in case an earlier test left some set.
    std::memset(traceFlags, 0, sizeof traceFlags);
    gLog.clear();
    // With testFormat installed, message texts depend only on the number and the inserts, which is
    // what the "#20037 sSignedOn" style of expectation relies on.
    nlSeamInstall(testFormat, testPrint);
    logMsgSetSink(logSink);
    options_ = std::make_unique<optionBlock>();
    newScript();
  }
  // A fresh script for the sessions made from now on (the old ones stay
  // alive for the sessions that use them).
  void newScript() {
    // The vector owns the scripts through pointers, so a script keeps its address when the vector
    // grows, and sessions attached to it remain valid.
    scripts_.push_back(std::make_unique<scriptComm>());
    sc_ = scripts_.back().get();
  }
  // Sessions go first: deleting one may still send a SignOff through its script, call the
  // installed unit operations and give memory back. The hooks, the log sink, the pool and the heap
  // are taken down only after that, and the host base class comes last, mirroring SetUp.
  void TearDown() override {
    for (sess* s : sessions_) delete_SessObj(s);
    sessions_.clear();
    sessInstallUnitOps(nullptr);
    sessSetDeltaOverride(0);
    // A method's process-wide state (the shared-memory channel's listener
    // registry) lives in the heap that ends here.
    commTermMethodTable();
    logMsgSetSink(nullptr);
    nlSeamInstall(nullptr, nullptr);
    mpTerm();
    bxmemTerm();
    HostTest::TearDown();
  }
  // A session on the scripted method.
  sess* make() {
    // EXPECT with an explicit return is used because the ASSERT macros of GoogleTest work only in
    // functions that return void.
    sess* s = new_SessObj(options_.get());
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    sessions_.push_back(s);
    s->sessSetUShort(s, SA_COMMMETHOD, COMM_SCRIPTED);
    scriptCommAttach(s->sessGetCommObj(s), sc_);
    return s;
  }
  // Forgets a session the test released itself.
  void released(sess* s) { sessions_.erase(std::find(sessions_.begin(), sessions_.end(), s)); }
  // Takes a session from sUninit through sInit to sSignedOn. One sessOpen call covers both opening
  // the connection and signing on, so the script's opens count is 1 afterwards.
  sess* signedOn() {
    sess* s = make();
    EXPECT_EQ(s->sessInit(s), 0);
    EXPECT_EQ(s->sessOpen(s), 0);
    EXPECT_EQ(s->sessGetUChar(s, SA_STATE), sSignedOn);
    return s;
  }
  // Puts a verb into the session's buffer.
  static void put(sess* s, const Bytes& verb) { std::memcpy(s->sessGetVerbBuffer(s), verb.data(), verb.size()); }

  // Shared by all sessions of a test. Tests change fields here before calling make(), so that the
  // new session is constructed with them.
  std::unique_ptr<optionBlock> options_;
  std::vector<std::unique_ptr<scriptComm>> scripts_;
  // The newest script, owned by scripts_. After newScript() it no longer refers to the script of
  // sessions made earlier.
  scriptComm* sc_ = nullptr;
  // Sessions that TearDown still has to delete, one entry for each make(). A test that gives up
  // the last share itself must remove the entry with released(), otherwise the session would be
  // deleted twice.
  std::vector<sess*> sessions_;
};

// ---- construction ----

TEST_F(SessTest, ConstructionSetsTheInitialAttributes) {
  // Live sessions are compared with a starting count rather than with a fixed number, so the check
  // does not depend on what exists already.
  int before = sessLiveCount();
  sess* s = make();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(sessLiveCount(), before + 1);
  EXPECT_EQ(s->sessGetUChar(s, SA_STATE), sUninit);
  EXPECT_EQ(s->sessIsUninit(s), 1);
  EXPECT_EQ(s->sessGetUChar(s, SA_CLIENTTYPE), 4);
  EXPECT_EQ(s->sessGetUChar(s, SA_SIGNONFORM), 2);
  EXPECT_EQ(s->sessGetUChar(s, SA_SECONDIDSTATE), 1);
  EXPECT_EQ(s->sessGetUChar(s, SA_TWOIDRESULT), 0);
  EXPECT_EQ(s->sessGetULong(s, SA_PSWDAUTH), 0u);
  EXPECT_EQ(s->sessGetUChar(s, SA_PSWDSTATE), 1);
  EXPECT_EQ(s->sessGetULong(s, SA_RESULT19), 0u);
  EXPECT_EQ(s->sessGetULong(s, SA_AUTHFINAL), 0u);
  EXPECT_EQ(s->sessGetULong(s, SA_SECONDARY), 0u);
  EXPECT_EQ(s->sessGetUChar(s, SA_VSMODE), 0);
  EXPECT_STREQ(s->sessGetStr(s, SA_PLATFORM), "WinNT");
  // Bits 0, 1, 3, 4, 5, 7 and 8, 9, 10, 11, 13.
  const unsigned char caps[16] = {0xDD, 0xF4};
  // Bits are numbered from the top bit of byte 0, so 0xDD (1101 1101) is bits 0, 1, 3, 4, 5 and 7,
  // and 0xF4 (1111 0100) adds 8 to 11 and 13. Comparing all 16 bytes also proves that the other 14
  // are zero.
  EXPECT_EQ(0, std::memcmp(s->sessGetStr(s, SA_CLIENTCAPS), caps, 16));
  // 32776 is 32768 + 8. The header checks further down use a length of 32777 to go just one byte
  // over this limit.
  EXPECT_EQ(sessGetVerbBufferSize(s), 32776u);
  EXPECT_EQ(s->restartHook, nullptr);
  EXPECT_EQ(s->hookWord, nullptr);
  EXPECT_EQ(s->sessGetOptionBlock(s), options_.get());
  delete_SessObj(s);
  released(s);
  EXPECT_EQ(sessLiveCount(), before);
}

// A node password that must be typed in bounds the client to one session;
// a password given or generated leaves the threshold alone.
TEST_F(SessTest, PromptedPasswordSetsTheSessionThresholdToOne) {
  struct Case {
    int32_t passwordAccess;
    const char* password;
    int threshold;
  };
  // Only the first row has neither a stored password nor passwordAccess set, so only there does
  // construction lower the threshold to 1.
  const Case cases[] = {{0, "", 1}, {0, "SECRET", SESS_THRESHOLD_DEFAULT}, {1, "", SESS_THRESHOLD_DEFAULT}};
  for (const Case& c : cases) {
    // The threshold is process-wide and the first case leaves it at 1, so it is put back before
    // each session is constructed.
    sessionThreshold.store(SESS_THRESHOLD_DEFAULT);
    options_->passwordAccess = c.passwordAccess;
    std::strcpy(options_->curVerifier, c.password);
    const int before = numServerSessions.load();
    sess* s = make();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(sessionThreshold.load(), c.threshold) << c.passwordAccess << " '" << c.password << "'";
    EXPECT_EQ(numServerSessions.load(), before + 1);
    EXPECT_EQ(sessLiveCount(), numServerSessions.load());
  }
  // Restores the default so that later tests in the same process do not start with a limit left by
  // the last case.
  sessionThreshold.store(SESS_THRESHOLD_DEFAULT);
}

TEST_F(SessTest, PlatformNameAndLargeBuffer) {
  struct Case {
    const char* os;
    const char* name;
  } cases[] = {{"nt4", "WinNT"}, {"2000", "WinNT"}, {"95", "Win95"}, {"98", "Win98"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os);
    hostSetOs(c.os, "workstation");
    // The reset follows each change of the simulated system, so that the session made next reports
    // the new platform and not the previous one.
    psOsInfoReset();
    sess* s = make();
    EXPECT_STREQ(s->sessGetStr(s, SA_PLATFORM), c.name);
  }
  hostSetOs("nt4", "workstation");
  psOsInfoReset();
  // Set before make(), so that the session is constructed with the larger buffer: 1048576 + 8
  // bytes in place of 32768 + 8. The highest valid index is then 1048583.
  options_->useExtendedDataVerb = 1;
  sess* s = make();
  EXPECT_EQ(sessGetVerbBufferSize(s), 1048584u);
  // The last byte of the large buffer is the session's to write.
  s->sessGetVerbBuffer(s)[1048583] = 1;
}

// ---- the state table ----

enum Op { INIT, OPEN, SEND, RECV, FLUSH, CLOSE, TERMINATE };
// Indexed by Op, in the same order as the rows of the table in StateTable; a new operation needs
// an entry in all three places.
const char* kOpNames[] = {"sessInit", "sessOpen", "sessSendVerb", "sessRecvVerb", "sessFlushVerb", "sessClose",
                          "sessTerminate"};

// Runs all 35 pairs of operation and starting state. Each pair gets its own session, which is
// first driven into the starting state, then given one operation and compared with the table. The
// state value itself is the column index, so the columns must follow the numeric order of the
// states.
TEST_F(SessTest, StateTable) {
  // Both markers are negative so that they cannot be confused with a resulting state, which is
  // used as an index from 0 upwards.
  constexpr int R = -1;  // refused: 136 and sTRANSERR
  constexpr int G = -2;  // no connection: 136, state kept
  // Rows: operation; columns: sUninit, sInit, sOpened, sSignedOn, sTRANSERR.
  const int expect[7][5] = {
      {sInit, R, R, R, sInit},                 // sessInit
      {R, sSignedOn, R, R, R},                 // sessOpen (both steps)
      {R, G, sOpened, sSignedOn, R},           // send
      {R, G, sOpened, sSignedOn, R},           // receive
      {R, G, sOpened, sSignedOn, R},           // flush
      {sUninit, sInit, sInit, sInit, R},       // sessClose
      {sUninit, sUninit, R, R, R},             // sessTerminate
  };
  for (int op = INIT; op <= TERMINATE; ++op) {
    for (int from = sUninit; from <= sTRANSERR; ++from) {
      SCOPED_TRACE(std::string(kOpNames[op]) + " from " + sessStateName(from));
      // A complete verb waits in the input, so a permitted sessRecvVerb succeeds and any failure
      // comes from the state check.
      sc_->input = kPing;
      sess* s = make();
      // sTRANSERR also begins with a successful sessInit; the second sessInit further down is
      // refused in sInit, and that refusal is what produces the error state.
      if (from == sInit || from == sTRANSERR) {
        ASSERT_EQ(s->sessInit(s), 0);
      }
      // sessOpen runs through to sSignedOn without stopping, so sOpened has to be set directly to
      // be tested by itself.
      if (from == sOpened) s->sessForceOpened(s);
      if (from == sSignedOn) {
        ASSERT_EQ(s->sessInit(s), 0);
        ASSERT_EQ(s->sessOpen(s), 0);
      }
      if (from == sTRANSERR) {
        ASSERT_EQ(s->sessInit(s), 136);
      }
      ASSERT_EQ(s->sessGetUChar(s, SA_STATE), from);
      // sessSendVerb takes the length from the buffer's header, so a valid verb must be there
      // before the operation runs.
      put(s, kPing);
      size_t writtenBefore = sc_->written.size();
      int rc = 0;
      switch (op) {
        case INIT: rc = s->sessInit(s); break;
        case OPEN: rc = s->sessOpen(s); break;
        case SEND: rc = s->sessSendVerb(s, s->sessGetVerbBuffer(s)); break;
        case RECV: rc = s->sessRecvVerb(s, s->sessGetVerbBuffer(s)); break;
        case FLUSH: rc = s->sessFlushVerb(s); break;
        case CLOSE: rc = s->sessClose(s); break;
        case TERMINATE: rc = s->sessTerminate(s); break;
      }
      int want = expect[op][from];
      // A refusal costs the session its state. For example sessTerminate from sSignedOn gives 136
      // and leaves sTRANSERR.
      if (want == R) {  // refused
        EXPECT_EQ(rc, 136);
        EXPECT_EQ(s->sessGetUChar(s, SA_STATE), sTRANSERR);
      } else if (want == G) {
        EXPECT_EQ(rc, 136);
        EXPECT_EQ(s->sessGetUChar(s, SA_STATE), from);
        // An operation without a connection must stop before the method is reached, so the
        // script's count of written bytes may not move.
        EXPECT_EQ(sc_->written.size(), writtenBefore);
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(s->sessGetUChar(s, SA_STATE), want);
      }
      delete_SessObj(s);
      released(s);
      // The used script may still hold unread input and old counts, so the next pair starts with
      // an empty one.
      newScript();
    }
  }
}

// Follows one session into sTRANSERR and out again. The first refusal logs two messages, one from
// the operation and one for the state change; further refusals in the error state return 136
// silently, and only sessInit leads back.
TEST_F(SessTest, RefusalIsLoggedOnceAndOnlyInitLeavesTransErr) {
  sess* s = signedOn();
  gLog.clear();
  EXPECT_EQ(s->sessTerminate(s), 136);
  EXPECT_TRUE(logged("#20037 sSignedOn"));
  EXPECT_TRUE(logged("#20051 sessTerminate sSignedOn sTRANSERR"));
  EXPECT_EQ(s->sessIsTransErr(s), 1);
  gLog.clear();
  EXPECT_EQ(s->sessOpen(s), 136);
  EXPECT_EQ(s->sessClose(s), 136);
  EXPECT_TRUE(gLog.empty());
  EXPECT_EQ(s->sessInit(s), 0);
  EXPECT_EQ(s->sessIsInit(s), 1);
  // The connection that was still open went with the new sessInit.
  EXPECT_EQ(sc_->closes, 1);
  EXPECT_EQ(s->sessOpen(s), 0);
  EXPECT_EQ(s->sessIsSignedOn(s), 1);
  // One open came from signedOn() and the second from the sessOpen after recovery.
  EXPECT_EQ(sc_->opens, 2);
}

TEST_F(SessTest, RefusalMessagesByOperation) {
  struct Case {
    Op op;
    const char* msg;
  } cases[] = {{INIT, "#20052 sSignedOn"}, {OPEN, "#20007 sSignedOn"}, {TERMINATE, "#20037 sSignedOn"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    // Each case needs a new session, because a refused one stays in sTRANSERR, where later
    // refusals log nothing.
    sess* s = signedOn();
    gLog.clear();
    int rc = c.op == INIT ? s->sessInit(s) : c.op == OPEN ? s->sessOpen(s) : s->sessTerminate(s);
    EXPECT_EQ(rc, 136);
    EXPECT_TRUE(logged(c.msg));
  }
  // Sending, receiving and flushing are tried from sUninit, since the table permits them in
  // sSignedOn.
  struct Uninit {
    Op op;
    const char* msg;
  } fromUninit[] = {{SEND, "#20027 sUninit"}, {RECV, "#20023 sUninit"}, {FLUSH, "#20030 sUninit"}};
  for (const Uninit& c : fromUninit) {
    SCOPED_TRACE(c.msg);
    sess* s = make();
    gLog.clear();
    put(s, kPing);
    int rc = c.op == SEND ? s->sessSendVerb(s, s->sessGetVerbBuffer(s))
             : c.op == RECV ? s->sessRecvVerb(s, s->sessGetVerbBuffer(s))
                            : s->sessFlushVerb(s);
    EXPECT_EQ(rc, 136);
    EXPECT_TRUE(logged(c.msg));
  }
}

// ---- transport ----

TEST_F(SessTest, SendAndCloseWithSignOff) {
  sess* s = signedOn();
  const Bytes verb = B({0x00, 0x06, 0x13, 0xA5, 0x01, 0x00});
  put(s, verb);
  ASSERT_EQ(s->sessSendVerb(s, s->sessGetVerbBuffer(s)), 0);
  ASSERT_EQ(s->sessFlushVerb(s), 0);
  // takeSent() empties the script's record of sent bytes, so the next call shows only what was
  // sent after this point, here the SignOff.
  EXPECT_EQ(sc_->takeSent(), verb);
  ASSERT_EQ(s->sessClose(s), 0);
  EXPECT_EQ(sc_->takeSent(), kSignOff);
  EXPECT_EQ(sc_->closes, 1);
  EXPECT_EQ(s->sessIsInit(s), 1);
  // A closed session is closed once.
  ASSERT_EQ(s->sessClose(s), 0);
  EXPECT_EQ(sc_->closes, 1);
  EXPECT_EQ(sc_->takeSent(), "");
  EXPECT_EQ(s->sessTerminate(s), 0);
  EXPECT_EQ(s->sessIsUninit(s), 1);
}

// An extended header is twelve bytes: a zero short length, 0x08, the magic byte, then a four-byte
// code and a four-byte length, high byte first. Here the code is 0x00000100 and the length 0x0E,
// that is 14: twelve header bytes and the two bytes 0x41 and 0x42.
TEST_F(SessTest, ExtendedSendTakesCodeAndLengthFromTheLongHeader) {
  sess* s = signedOn();
  const Bytes verb = B({0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x41, 0x42});
  put(s, verb);
  ASSERT_EQ(s->sessSendVerb(s, s->sessGetVerbBuffer(s)), 0);
  ASSERT_EQ(s->sessFlushVerb(s), 0);
  EXPECT_EQ(sc_->takeSent(), verb);
  // A header whose length is below its own size is never written.
  put(s, B({0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04}));
  EXPECT_EQ(s->sessSendVerb(s, s->sessGetVerbBuffer(s)), 136);
  // written keeps the first verb even after takeSent(), so a size still equal to 14 shows that the
  // second call wrote nothing.
  EXPECT_EQ(sc_->written.size(), verb.size());
}

TEST_F(SessTest, ReceiveShortExtendedAndBareVerbs) {
  sess* s = signedOn();
  const Bytes shortVerb = B({0x00, 0x07, 0x13, 0xA5, 0x01, 0x02, 0x03});
  const Bytes ext = B({0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0D, 0x77});
  // All four verbs, 7 + 4 + 13 + 4 bytes, are queued at once. Every receive must consume exactly
  // the length its header states; one byte too many or too few would make the next header
  // unreadable.
  sc_->input = shortVerb + kPing + ext + kPing;
  unsigned char* b = s->sessGetVerbBuffer(s);
  ASSERT_EQ(s->sessRecvVerb(s, b), 0);
  EXPECT_EQ(Bytes((char*)b, 7), shortVerb);
  ASSERT_EQ(s->sessRecvVerb(s, b), 0);
  EXPECT_EQ(Bytes((char*)b, 4), kPing);
  ASSERT_EQ(s->sessRecvVerb(s, b), 0);
  EXPECT_EQ(Bytes((char*)b, 13), ext);
  ASSERT_EQ(s->sessRecvVerb(s, b), 0);
  EXPECT_EQ(sc_->input, "");
  EXPECT_EQ(s->sessIsSignedOn(s), 1);
}

// Every case is a header that must be rejected before a body is read. The lengths sit next to the
// limits: 2 is below the four-byte header, 0x0B is 11 against a twelve-byte header, and 0x8009 is
// 32777 against a buffer of 32776.
TEST_F(SessTest, HostileHeadersCloseTheSession) {
  struct Case {
    const char* what;
    Bytes input;
    const char* log;
  } cases[] = {
      {"bad magic", B({0x00, 0x04, 0x18, 0xA4}), "sessRecvVerb(): Invalid verb received."},
      {"short length below the header", B({0x00, 0x02, 0x18, 0xA5}), "Invalid verb length"},
      {"extended length below the header",
       B({0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0B}), "Invalid verb length"},
      {"longer than the verb buffer",
       B({0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80, 0x09}), "Invalid verb length"},
      {"huge extended length",
       B({0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}), "Invalid verb length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    newScript();
    sess* s = signedOn();
    gLog.clear();
    // The 64 filler bytes let a read past the header succeed in the script, so an unwanted read
    // would show up as fewer than 64 bytes left.
    sc_->input = c.input + Bytes(64, 'x');
    EXPECT_EQ(s->sessRecvVerb(s, s->sessGetVerbBuffer(s)), 136);
    EXPECT_TRUE(logged(c.log));
    // Nothing past the header was read.
    EXPECT_EQ(sc_->input.size(), 64u);
    EXPECT_EQ(s->sessIsInit(s), 1);
    // Marks the connection as lost, which goes together with closing without a SignOff: the peer's
    // stream can no longer be interpreted, so nothing more is sent on it.
    EXPECT_EQ(s->sessGetUChar(s, SA_TRANSPORTFAIL), 1);
    EXPECT_EQ(sc_->closes, 1);
    // Closed without a SignOff.
    EXPECT_EQ(sc_->sent.find(kSignOff), std::string::npos);
    delete_SessObj(s);
    released(s);
  }
}

TEST_F(SessTest, LargeBufferTakesALongVerb) {
  // The verb has 40,000 bytes, more than the ordinary 32776-byte buffer accepts, so the option
  // must be set before the session is made.
  options_->useExtendedDataVerb = 1;
  sess* s = signedOn();
  Bytes verb = B({0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x9C, 0x40});  // 40,000
  // Twelve bytes are header and 39,988 are body, which puts the last 'd' at index 39999.
  verb += Bytes(40000 - 12, 'd');
  sc_->input = verb;
  ASSERT_EQ(s->sessRecvVerb(s, s->sessGetVerbBuffer(s)), 0);
  EXPECT_EQ(s->sessGetVerbBuffer(s)[39999], 'd');
}

TEST_F(SessTest, TransportFailureClosesAndLaterSendsAreRefusedWithoutTheMethod) {
  sess* s = signedOn();
  // The header promises 16 bytes but only 5 are available, so the header is accepted and the
  // failure happens while the body is being read.
  sc_->input = B({0x00, 0x10, 0x13, 0xA5, 0x01});  // the body never comes
  gLog.clear();
  EXPECT_EQ(s->sessRecvVerb(s, s->sessGetVerbBuffer(s)), -50);
  EXPECT_TRUE(logged("#20025 -50"));
  EXPECT_EQ(s->sessIsInit(s), 1);
  EXPECT_EQ(s->sessGetUChar(s, SA_TRANSPORTFAIL), 1);
  EXPECT_EQ(sc_->closes, 1);

  // The connection is gone: sending, receiving and flushing give 136 and
  // never reach the method; the state stays sInit so that a new open works.
  size_t written = sc_->written.size();
  int reads = sc_->reads;
  put(s, kPing);
  // Now the answer is 136 and no longer -50: the first failure reported the method's own code,
  // while these calls are turned away by the session.
  EXPECT_EQ(s->sessSendVerb(s, s->sessGetVerbBuffer(s)), 136);
  EXPECT_EQ(s->sessRecvVerb(s, s->sessGetVerbBuffer(s)), 136);
  EXPECT_EQ(s->sessFlushVerb(s), 136);
  EXPECT_EQ(sc_->written.size(), written);
  EXPECT_EQ(sc_->reads, reads);
  EXPECT_EQ(s->sessIsInit(s), 1);
  // No sessInit is needed after a transport failure, because the session is already in sInit. A
  // successful open also clears the failure mark.
  ASSERT_EQ(s->sessOpen(s), 0);
  EXPECT_EQ(s->sessGetUChar(s, SA_TRANSPORTFAIL), 0);
  EXPECT_EQ(sc_->opens, 2);
}

// Each part makes the script fail one kind of call and expects the method's code back unchanged,
// with the session in sInit. A new script is used for each part, and the earlier sessions stay
// attached to their own.
TEST_F(SessTest, FailedSendAndFlushAndOpen) {
  sess* s = signedOn();
  sc_->writeResult = -50;
  put(s, kPing);
  EXPECT_EQ(s->sessSendVerb(s, s->sessGetVerbBuffer(s)), -50);
  EXPECT_TRUE(logged("#20028 -50"));
  EXPECT_EQ(s->sessIsInit(s), 1);
  EXPECT_EQ(sc_->closes, 1);

  newScript();
  s = signedOn();
  sc_->flushResult = -58;
  EXPECT_EQ(s->sessFlushVerb(s), -58);
  EXPECT_EQ(s->sessIsInit(s), 1);
  EXPECT_EQ(s->sessGetUChar(s, SA_TRANSPORTFAIL), 1);

  newScript();
  // The open is meant to fail, so the session is made and initialised by hand; signedOn() expects
  // its open to succeed.
  sc_->openResult = -53;
  s = make();
  ASSERT_EQ(s->sessInit(s), 0);
  gLog.clear();
  EXPECT_EQ(s->sessOpen(s), -53);
  EXPECT_TRUE(logged("#20010 -53"));
  EXPECT_EQ(s->sessIsInit(s), 1);
}

TEST_F(SessTest, FailedSignOffStillClosesOnce) {
  sess* s = signedOn();
  sc_->writeResult = -50;
  EXPECT_EQ(s->sessClose(s), 0);
  EXPECT_EQ(s->sessIsInit(s), 1);
  // A failed send closes the connection by itself, as the failed-send test shows. A count of 1
  // proves that sessClose, which sends the SignOff, does not add a second close to that.
  EXPECT_EQ(sc_->closes, 1);
}

TEST_F(SessTest, ActivityCallbackPhases) {
  // The callback is a lambda without captures, passed as a plain function pointer, so what it
  // records has to live in static variables. They are cleared by hand because they outlast the
  // test.
  static std::vector<int> phases;
  static void* word;
  phases.clear();
  sess* s = signedOn();
  int tag = 0;
  s->sessSetActivityCallback(s, [](int phase, void* w) { phases.push_back(phase); word = w; }, &tag);
  EXPECT_EQ((void*)s->activityCb != nullptr, true);
  put(s, kPing);
  sc_->input = kPing;
  ASSERT_EQ(s->sessSendVerb(s, s->sessGetVerbBuffer(s)), 0);
  ASSERT_EQ(s->sessFlushVerb(s), 0);
  ASSERT_EQ(s->sessRecvVerb(s, s->sessGetVerbBuffer(s)), 0);
  // Every operation reports its phase on entry and 0 when it is done: 1, 0 for the send, 1, 0 for
  // the flush and 2, 0 for the receive.
  EXPECT_EQ(phases, (std::vector<int>{1, 0, 1, 0, 2, 0}));
  EXPECT_EQ(word, &tag);
  phases.clear();
  ASSERT_EQ(s->sessClose(s), 0);
  // Close, then the SignOff's send and flush.
  EXPECT_EQ(phases, (std::vector<int>{0, 1, 0, 1, 0}));
}

TEST_F(SessTest, InProgressFlagAndStampSuspend) {
  sess* s = signedOn();
  static sess* seen;
  static uint32_t during;
  seen = s;
  // Phase 2 is reported while the receive is under way, the one moment at which the in-progress
  // flag can be observed as set.
  s->sessSetActivityCallback(s, [](int phase, void*) {
    if (phase == 2) during = seen->sessGetULong(seen, SA_INPROGRESS);
  }, nullptr);
  sc_->input = kPing;
  ASSERT_EQ(s->sessRecvVerb(s, s->sessGetVerbBuffer(s)), 0);
  EXPECT_EQ(during, 1u);
  EXPECT_EQ(s->sessGetULong(s, SA_INPROGRESS), 0u);
  // The same attribute number answers differently by type: the unsigned getter gives the flag,
  // which is 0 again, while the signed getter gives a positive value once the receive has
  // finished.
  EXPECT_GT(s->sessGetLong(s, SA_INPROGRESS), 0);
  s->sessSetULong(s, SA_STAMPSUSPEND, 1);
  sc_->input = kPing;
  ASSERT_EQ(s->sessRecvVerb(s, s->sessGetVerbBuffer(s)), 0);
  // With the suspend attribute set, the receive still works but the flag is not raised during it.
  EXPECT_EQ(during, 0u);
}

TEST_F(SessTest, CachedEventsAreSentInOrder) {
  sess* s = signedOn();
  unsigned char a[6] = {0x00, 0x06, 0xE0, 0xA5, 0x01, 0x02};
  unsigned char b[5] = {0x00, 0x05, 0xE0, 0xA5, 0x03};
  ASSERT_EQ(s->sessCacheEvent(s, a), 0);
  ASSERT_EQ(s->sessCacheEvent(s, b), 0);
  // Caching alone writes nothing; both events leave together at the flush, in the order they were
  // cached.
  EXPECT_EQ(sc_->written, "");
  ASSERT_EQ(s->sessFlushEvent(s), 0);
  EXPECT_EQ(sc_->written, Bytes((char*)a, 6) + Bytes((char*)b, 5));
  ASSERT_EQ(s->sessFlushEvent(s), 0);
  // Still 6 + 5 bytes: the first flush emptied the cache, so a second one has nothing to send.
  EXPECT_EQ(sc_->written.size(), 11u);
}

TEST_F(SessTest, VirtualServerModesChooseTheChannel) {
  struct Case {
    uint8_t mode;
    const char* name;
  } cases[] = {{1, "VS_LANFreeMode"}, {2, "VS_ObjectSetMode"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sess* s = make();
    // The mode is set before sessInit because sessInit replaces the scripted method with method 14
    // and picks the listener name from the mode.
    s->sessSetUChar(s, SA_VSMODE, c.mode);
    EXPECT_EQ(s->sessInit(s), 0);
    EXPECT_EQ(s->sessGetUShort(s, SA_COMMMETHOD), 14);
    EXPECT_STREQ(s->sessGetCommObj(s)->commMethodInfo.qvtem.listenerName, c.name);
    // Nobody listens under that name here: the channel's open fails.
    EXPECT_EQ(s->sessOpen(s), -1);
    EXPECT_EQ(s->sessIsOpened(s), 0);
    // The method stays 14 whatever the sign-on parameters name.
    s->sessSetSignOnParms(s, "srv", 1500, "node", 1, 0, "en");
    EXPECT_EQ(s->sessGetUShort(s, SA_COMMMETHOD), 14);
  }
}

TEST_F(SessTest, PeerAddressAndAbort) {
  sess* s = signedOn();
  char addr[65] = {};
  s->sessGetPeerAddress(s, addr);
  EXPECT_STREQ(addr, "127.0.0.1");
  EXPECT_EQ(s->sessAbortConnection(s), 0);
  EXPECT_TRUE(sc_->aborted);
  EXPECT_EQ(s->sessGetCommObj(s)->abortFlag, 1);
  // The connection is left to its owner, whose next step learns of the
  // abort and closes it, once and without a SignOff.
  EXPECT_EQ(sc_->closes, 0);
  // The abort only marks the connection. The receive is the owner's next step: it gets -58 and
  // performs the close, leaving the session in sInit.
  EXPECT_EQ(s->sessRecvVerb(s, s->sessGetVerbBuffer(s)), -58);
  EXPECT_EQ(sc_->closes, 1);
  EXPECT_EQ(s->sessGetUChar(s, SA_TRANSPORTFAIL), 1);
  EXPECT_TRUE(s->sessIsInit(s));
  EXPECT_EQ(sc_->takeSent(), "");
}

// ---- shares and locks ----

TEST_F(SessTest, SignOffOnlyAtTheLastRelease) {
  int before = sessLiveCount();
  sess* s = signedOn();
  // Construction counts as the first share, so two added threads make three, and three deletions
  // are needed before the session really ends.
  ASSERT_EQ(s->sessAddSharingThread(s), 0);
  ASSERT_EQ(s->sessAddSharingThread(s), 0);
  released(s);
  delete_SessObj(s);
  delete_SessObj(s);
  EXPECT_EQ(sc_->closes, 0);
  EXPECT_EQ(sc_->takeSent(), "");
  EXPECT_EQ(sessLiveCount(), before + 1);
  delete_SessObj(s);
  EXPECT_EQ(sc_->takeSent(), kSignOff);
  EXPECT_EQ(sc_->closes, 1);
  EXPECT_EQ(sessLiveCount(), before);
  // Deleting a null session must be accepted without effect.
  delete_SessObj(nullptr);
}

TEST_F(SessTest, LastReleaseOfATransErrSessionStillClosesItsConnection) {
  sess* s = signedOn();
  // Opening a signed-on session is refused and leaves it in sTRANSERR. sessClose is refused in
  // that state too, so the last release has to close the connection without relying on it.
  EXPECT_EQ(s->sessOpen(s), 136);
  released(s);
  delete_SessObj(s);
  EXPECT_EQ(sc_->closes, 1);
}

// The lock counts its acquisitions by thread: two by this thread need two releases before another
// thread gets in. The other threads use SESS_TRYLOCK because a waiting request would never return
// while this thread waits in join().
TEST_F(SessTest, SessionLockIsRecursiveAndExclusive) {
  sess* s = make();
  ASSERT_EQ(s->sessLock(s, SESS_GETLOCK), 0);
  ASSERT_EQ(s->sessLock(s, SESS_GETLOCK), 0);
  int other = -2;
  std::thread([&] { other = s->sessLock(s, SESS_TRYLOCK); }).join();
  EXPECT_EQ(other, RC_LOCK_BUSY);
  EXPECT_EQ(s->sessLock(s, SESS_FREELOCK), 0);
  std::thread([&] { other = s->sessLock(s, SESS_TRYLOCK); }).join();
  EXPECT_EQ(other, RC_LOCK_BUSY);
  EXPECT_EQ(s->sessLock(s, SESS_FREELOCK), 0);
  // The thread that obtained the lock also frees it, so nothing is held when the session is
  // deleted.
  std::thread([&] {
    other = s->sessLock(s, SESS_TRYLOCK);
    s->sessLock(s, SESS_FREELOCK);
  }).join();
  EXPECT_EQ(other, 0);
  gLog.clear();
  // 3 is none of the lock actions used above; it is answered with -1 and a logged assertion.
  EXPECT_EQ(s->sessLock(s, 3), -1);
  EXPECT_TRUE(logged("bFalse"));
}

TEST_F(SessTest, SharingThreadsCountConcurrently) {
  sess* s = signedOn();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([s] { s->sessAddSharingThread(s); });
  for (auto& t : ts) t.join();
  released(s);
  // There are nine shares, one from construction and eight from the threads. If a concurrent
  // increment were lost, one of these eight deletions would already close the connection.
  for (int i = 0; i < 8; ++i) delete_SessObj(s);
  EXPECT_EQ(sc_->closes, 0);
  delete_SessObj(s);
  EXPECT_EQ(sc_->closes, 1);
}

// ---- attributes ----

TEST_F(SessTest, TypedAttributesAndTheirWrongTypes) {
  // Checks each attribute number with the accessor of its own type. A setter on a read-only number
  // must log the assertion "bFalse", and a settable one must log nothing and return what was set.
  sess* s = make();
  struct U8 {
    int id;
    bool settable;
  } u8s[] = {{10, true}, {11, false}, {12, false}, {13, false}, {14, false}, {15, false}, {16, true},
             {18, true}, {19, true},  {20, false}, {21, false}, {22, true},  {23, true},  {31, true},
             {53, true}, {54, true},  {56, true},  {60, false}, {61, true}};
  for (const U8& a : u8s) {
    SCOPED_TRACE(a.id);
    gLog.clear();
    s->sessSetUChar(s, a.id, 2);
    EXPECT_EQ(logged("bFalse"), !a.settable);
    if (a.settable) {
      EXPECT_EQ(s->sessGetUChar(s, a.id), 2);
    }
  }
  struct U32 {
    int id;
    bool settable;
  } u32s[] = {{17, true}, {24, false}, {36, true}, {40, true}, {43, true}, {45, true},
              {50, true}, {52, true},  {55, true}, {58, true}};
  for (const U32& a : u32s) {
    SCOPED_TRACE(a.id);
    gLog.clear();
    s->sessSetULong(s, a.id, 7);
    EXPECT_EQ(logged("bFalse"), !a.settable);
    EXPECT_EQ(s->sessGetULong(s, a.id), a.settable ? 7u : 0u);
    // Put back to 0 because some of these values steer the session later, such as 58, which marks
    // it as secondary and decides who destroys the policy set.
    s->sessSetULong(s, a.id, 0);
  }
  s->sessSetUShort(s, 26, 9);
  s->sessSetUShort(s, 49, 3);
  s->sessSetUShort(s, 59, 4);
  EXPECT_EQ(s->sessGetUShort(s, 26), 9);
  EXPECT_EQ(s->sessGetUShort(s, 49), 3);
  EXPECT_EQ(s->sessGetUShort(s, 59), 4);
  s->sessSetLong(s, 46, -3);
  EXPECT_EQ(s->sessGetLong(s, 46), -3);

  // Wrong types: an assertion and a neutral value.
  struct Wrong {
    const char* what;
    int64_t got, neutral;
  } wrong[] = {
      {"u8 getter on a text", s->sessGetUChar(s, 5), 255},
      {"u32 getter on a u8", s->sessGetULong(s, 10), 0},
      {"i32 getter on a u32", s->sessGetLong(s, 40), -1},
      {"u16 getter on a u8", s->sessGetUShort(s, 19), 0},
      {"flag getter on 3", s->sessGetFlag(s, 3), 0},
  };
  // The getters have already run while the array was being built; this loop only compares their
  // results with the neutral value of each type.
  for (const Wrong& w : wrong) {
    SCOPED_TRACE(w.what);
    EXPECT_EQ(w.got, w.neutral);
  }
  gLog.clear();
  EXPECT_EQ(s->sessGetStr(s, 10), nullptr);
  EXPECT_TRUE(logged("Assertion failed: bFalse"));
  gLog.clear();
  EXPECT_EQ(s->sessGetUChar(nullptr, 10), 255);
  EXPECT_TRUE(logged("sessP != NULL"));
  EXPECT_NE(s->sessGetArea(s, 3), nullptr);
  // Writes the last byte of the first 1024, so the area must be at least that large.
  s->sessGetArea(s, 3)[1023] = 1;
}

TEST_F(SessTest, TextAttributes) {
  sess* s = make();
  s->sessSetStr(s, 5, "NODE1");
  EXPECT_STREQ(s->sessGetStr(s, 5), "NODE1");
  // Setting 5 also sets 38, and setting 8 also sets 39. Passing null leaves the earlier text in
  // place.
  EXPECT_STREQ(s->sessGetStr(s, 38), "NODE1");
  s->sessSetStr(s, 5, nullptr);
  EXPECT_STREQ(s->sessGetStr(s, 5), "NODE1");
  s->sessSetStr(s, 8, "OWNER");
  EXPECT_STREQ(s->sessGetStr(s, 39), "OWNER");
  s->sessSetStr(s, 34, "SERVER1");
  s->sessSetStr(s, 34, nullptr);
  EXPECT_STREQ(s->sessGetStr(s, 34), "SERVER1");
  // Fixed fields keep what fits: 35 holds 16 characters, 33 holds 32.
  s->sessSetStr(s, 35, "0123456789abcdefXYZ");
  EXPECT_STREQ(s->sessGetStr(s, 35), "0123456789abcdef");
  std::string longType(40, 't');
  s->sessSetStr(s, 33, longType.c_str());
  EXPECT_EQ(std::string(s->sessGetStr(s, 33)), std::string(32, 't'));
  std::string longId(100, 'u');
  s->sessSetStr(s, 57, longId.c_str());
  // The 100-character text is cut to the 64 characters this field holds.
  EXPECT_EQ(std::strlen(s->sessGetStr(s, 57)), 64u);
  s->sessClearSecondId(s);
  EXPECT_STREQ(s->sessGetStr(s, 57), "");
  gLog.clear();
  // Number 41 can be read through sessGetStr as the client capability bytes, but it cannot be set
  // as text.
  s->sessSetStr(s, 41, "x");
  EXPECT_TRUE(logged("bFalse"));
}

TEST_F(SessTest, SettingTheSameSignOnTextsAgainMakesNoNewCopy) {
  sess* s = make();
  s->sessSetSignOnParms(s, "server.example", 1500, "NODE1", COMM_SCRIPTED, 0, "bxcameng.txt");
  const char* node = s->sessGetStr(s, SA_NODENAME);
  const char* addr = s->sessGetStr(s, SA_SERVERADDR);
  const char* lang = s->sessGetStr(s, SA_LANGUAGE);
  // As every sign-on of a long restart does: the pool copies are kept, not
  // made again (they would stay in the pool until the session goes).
  for (int i = 0; i < 1000; ++i) {
    s->sessSetSignOnParms(s, "server.example", 1500, "NODE1", COMM_SCRIPTED, 0, "bxcameng.txt");
    s->sessSetStr(s, SA_NODENAME, "NODE1");
  }
  // Pointers are compared, not contents: an equal address after 1000 repetitions shows that no new
  // copy was made.
  EXPECT_EQ(s->sessGetStr(s, SA_NODENAME), node);
  EXPECT_EQ(s->sessGetStr(s, SA_SERVERADDR), addr);
  EXPECT_EQ(s->sessGetStr(s, SA_LANGUAGE), lang);
  // A different text is still taken, and a caller's old text is untouched.
  s->sessSetStr(s, SA_NODENAME, "NODE2");
  EXPECT_STREQ(s->sessGetStr(s, SA_NODENAME), "NODE2");
  EXPECT_STREQ(s->sessGetStr(s, SA_FROMNODE), "NODE2");
  EXPECT_STREQ(node, "NODE1");
}

TEST_F(SessTest, DatesSignOnParmsAndVersion) {
  sess* s = make();
  // The year is stored as two bytes, high byte first: 0x07D3 is 2003. The date is compared as
  // seven raw bytes.
  DateTime d{{0x07, 0xD3}, 5, 20, 10, 30, 0};
  s->sessSetDate(s, 27, &d);
  DateTime out;
  EXPECT_EQ(0, std::memcmp(s->sessGetDate(&out, s, 27), &d, 7));
  gLog.clear();
  // Date 28 was never set, so it comes back as all zeros without an assertion.
  s->sessGetDate(&out, s, 28);
  const DateTime zero{};
  EXPECT_EQ(0, std::memcmp(&out, &zero, 7));
  EXPECT_TRUE(gLog.empty());

  s->sessSetSignOnParms(s, "srv.example", 1500, "NODEA", 1, 1, "AMENG");
  EXPECT_STREQ(s->sessGetStr(s, 9), "srv.example");
  EXPECT_EQ(s->sessGetServerPort(s), 1500u);
  EXPECT_STREQ(s->sessGetStr(s, 5), "NODEA");
  EXPECT_STREQ(s->sessGetStr(s, 38), "NODEA");
  EXPECT_EQ(s->sessGetUShort(s, 26), 1);
  EXPECT_EQ(s->sessGetULong(s, 40), 1u);
  EXPECT_STREQ(s->sessGetStr(s, 6), "AMENG");

  s->sessSetServerVersion(s, 5, 1, 2, 3);
  uint16_t v, r, l, sl;
  s->sessGetServerVersion(s, &v, &r, &l, &sl);
  // Folds four numbers into one comparison: 5 * 1000 + 1 * 100 + 2 * 10 + 3 is 5123, so swapped
  // parts would give another number.
  EXPECT_EQ(v * 1000 + r * 100 + l * 10 + sl, 5123);

  s->sessSetSignOnBytes(s, 0x11, 0x22, 1);
  EXPECT_EQ(s->sessGetFlag(s, 1), 0x11);
  EXPECT_EQ(s->sessGetFlag(s, 2), 0x22);
  EXPECT_EQ(s->sessGetUChar(s, 12), 1);
  // The arguments do not follow the attribute numbers: in order they land in 21, 20, 11, 13, 14,
  // 15, 16 and 25. The mostly different values make a mix-up visible.
  s->sessSetSignOnRespValues(s, 1, 2, 3, 4, 5, 6, 1, 40);
  EXPECT_EQ(s->sessGetUChar(s, 21), 1);
  EXPECT_EQ(s->sessGetUChar(s, 20), 2);
  EXPECT_EQ(s->sessGetUChar(s, 11), 3);
  EXPECT_EQ(s->sessGetUChar(s, 13), 4);
  EXPECT_EQ(s->sessGetUChar(s, 14), 5);
  EXPECT_EQ(s->sessGetUChar(s, 15), 6);
  EXPECT_EQ(s->sessGetUChar(s, 16), 1);
  EXPECT_EQ(s->sessGetUShort(s, 25), 40);
  s->sessSetCommTimeout(s, 60, 1);
  EXPECT_EQ(s->sessGetLong(s, 42), 60);
  EXPECT_EQ(s->sessGetUChar(s, 60), 1);
  // The override is process-wide and changes what attribute 60 answers from 1 to 2, although the
  // session's own setting stays the same. TearDown sets it back to 0.
  sessSetDeltaOverride(1);
  EXPECT_EQ(s->sessGetUChar(s, 60), 2);
}

TEST_F(SessTest, EventVectorAndCapabilities) {
  sess* s = make();
  // 125 bytes hold 1000 bits, one for each message from 14000 to 14999, top bit first. For 14009
  // the offset is 9, which is byte 1 and mask 0x80 >> 1, or 0x40. Numbers outside the range count
  // as not enabled.
  unsigned char v[125] = {};
  v[0] = 0x80;    // 14000
  v[124] = 0x01;  // 14999
  v[1] = 0x40;    // 14009
  s->sessSetEventVector(s, v, 125);
  EXPECT_EQ(s->sessIsMsgEnabled(s, 14000), 1);
  EXPECT_EQ(s->sessIsMsgEnabled(s, 14009), 1);
  EXPECT_EQ(s->sessIsMsgEnabled(s, 14001), 0);
  EXPECT_EQ(s->sessIsMsgEnabled(s, 14999), 1);
  EXPECT_EQ(s->sessIsMsgEnabled(s, 13999), 0);
  EXPECT_EQ(s->sessIsMsgEnabled(s, 15000), 0);
  // A vector of 124 bytes is not taken in part: even 14000, whose bit is set in the bytes passed,
  // is off afterwards.
  s->sessSetEventVector(s, v, 124);
  EXPECT_EQ(s->sessIsMsgEnabled(s, 14000), 0);

  // With bits counted from the top, 0x06 is bits 5 and 6, 0x21 is bits 10 and 15, and 0x20 in the
  // third byte is bit 18.
  unsigned char caps[16] = {0x06, 0x21, 0x20};
  s->sessSetServerCaps(s, caps);
  for (int bit : {5, 6, 10, 15, 18}) EXPECT_EQ(s->sessServerSupports(s, bit), 1) << bit;
  for (int bit : {0, 4, 7, 9, 11, 127}) EXPECT_EQ(s->sessServerSupports(s, bit), 0) << bit;
  EXPECT_EQ(0, std::memcmp(s->sessGetStr(s, 48), caps, 16));
  s->sessClearClientCap(s, 7);
  // Construction set the first byte to 0xDD; clearing bit 7, its lowest bit, leaves 0xDC.
  EXPECT_EQ((unsigned char)s->sessGetStr(s, 41)[0], 0xDC);
}

TEST_F(SessTest, PasswordIsUpperCasedAndNeverOverRead) {
  sess* s = make();
  // Exactly the text and its terminator, on the heap.
  std::unique_ptr<char[]> pw(new char[4]);
  // The fourth byte is the terminator. The allocation ends right after it, so a memory checker can
  // catch a setter that copies a fixed length.
  std::memcpy(pw.get(), "abc", 4);
  s->sessSetPassword(s, pw.get());
  EXPECT_STREQ(s->sessGetPasswordBuf(s), "ABC");
  std::string longPw(80, 'p');
  s->sessSetPassword(s, longPw.c_str());
  // 80 characters are cut to 64, and the stored password is in capitals.
  EXPECT_EQ(std::string(s->sessGetPasswordBuf(s)), std::string(64, 'P'));
  s->sessSetULong(s, 17, 1);
  s->sessClearPassword(s);
  EXPECT_STREQ(s->sessGetPasswordBuf(s), "");
  // Clearing the password also resets attribute 17, which was set to 1 just before.
  EXPECT_EQ(s->sessGetULong(s, 17), 0u);
  const unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  s->sessSetSessionKey(s, key);
  EXPECT_EQ(0, std::memcmp(s->sessGetSessionKey(s), key, 8));
}

// Counts of policy sets made and destroyed. They are global because the hooks are plain functions,
// so the test that uses them resets them first.
int gPsqMade, gPsqDeleted;
// The policy set here is only a heap-allocated int, enough to give each one its own address. It
// must be freed by fakeDeletePsq, which casts back to the same type.
void* fakeNewPsq(optionBlock*) {
  ++gPsqMade;
  return new int(gPsqMade);
}
void fakeDeletePsq(void* p) {
  ++gPsqDeleted;
  delete static_cast<int*>(p);
}

// Follows the ownership of a policy set through a saved context. The context holds the pointer and
// not a copy, so session a, the context and session b share one set, and it must be destroyed
// exactly once, by a.
TEST_F(SessTest, ContextSaveAndRestore) {
  gPsqMade = gPsqDeleted = 0;
  sessUnitOps ops{};
  ops.newPolicySet = fakeNewPsq;
  ops.deletePolicySet = fakeDeletePsq;
  // Installed before the sessions are made, since each session gets its policy set during
  // construction, which the count of 2 confirms.
  sessInstallUnitOps(&ops);
  sess* a = make();
  sess* b = make();
  ASSERT_EQ(gPsqMade, 2);
  a->sessSetULong(a, 55, 1);
  a->sessSetUChar(a, 53, 3);
  a->sessSetUChar(a, 54, 2);
  a->sessSetUShort(a, 59, 77);
  a->sessSetStr(a, 57, "USER1");
  a->sessSetPassword(a, "secret");
  sessionContext* c = a->sessSaveContext(a);
  ASSERT_NE(c, nullptr);
  void* aPsq = a->sessGetPolicySet(a);
  EXPECT_EQ(c->psq, aPsq);

  // Into a secondary session: its own policy set goes, the saved one is taken.
  b->sessSetULong(b, 58, 1);
  ASSERT_EQ(b->sessRestoreContext(b, c), 0);
  EXPECT_EQ(gPsqDeleted, 1);
  EXPECT_EQ(b->sessGetPolicySet(b), aPsq);
  EXPECT_EQ(b->sessGetULong(b, 55), 1u);
  EXPECT_EQ(b->sessGetUChar(b, 53), 3);
  EXPECT_EQ(b->sessGetUChar(b, 54), 2);
  EXPECT_EQ(b->sessGetUShort(b, 59), 77);
  EXPECT_STREQ(b->sessGetStr(b, 57), "USER1");
  EXPECT_STREQ(b->sessGetPasswordBuf(b), "SECRET");

  // Back into the session it came from: its policy set is not destroyed.
  ASSERT_EQ(a->sessRestoreContext(a, c), 0);
  EXPECT_EQ(gPsqDeleted, 1);
  EXPECT_EQ(a->sessGetPolicySet(a), aPsq);
  // Frees the context only; the policy set it points to stays alive for the two sessions.
  sessFreeContext(c);

  // The secondary session leaves the shared policy set to its owner.
  released(b);
  delete_SessObj(b);
  EXPECT_EQ(gPsqDeleted, 1);
  released(a);
  delete_SessObj(a);
  // Two sets were made and two destroyed: b's own at the restore, and the shared one here with its
  // owner.
  EXPECT_EQ(gPsqDeleted, 2);
}

TEST_F(SessTest, UnitOpsFillTheSlots) {
  sess* s = make();
  // Fallbacks while no unit is installed: each answers its seam's code.
  EXPECT_EQ(s->sessPromptPassword(s), RC_SEAM_COMM);
  EXPECT_EQ(s->sessGetPassword(s), RC_SEAM_COMM);
  EXPECT_EQ(s->sessSignOn(s), RC_SEAM_COMM);
  EXPECT_EQ(s->sessRenewPassword(s), RC_SEAM_COMM);
  EXPECT_EQ(s->sessInitPasswordSource(s), RC_SEAM_PSWD);
  EXPECT_EQ(s->sessGetPasswordInfo(s), nullptr);
  sessUnitOps ops{};
  ops.promptPassword = [](sess*) { return 11; };
  ops.signOn = [](sess*) { return 12; };
  ops.renewPassword = [](sess*) { return 13; };
  // Stores the session's own address as the password information, a value the test can recognise.
  // The test never calls this slot on t directly, so finding the address there later shows that
  // the hook was run for it.
  ops.initPasswordSource = [](sess* x) {
    sessSetPasswordInfo(x, x, 0);
    return 14;
  };
  sessInstallUnitOps(&ops);
  options_->passwordAccess = 1;
  // A new session is made after the installation, since s was constructed while no operations were
  // installed.
  sess* t = make();
  // No separate operation is installed for getting a password; 11 is the answer of promptPassword,
  // reached through it.
  EXPECT_EQ(t->sessGetPassword(t), 11);
  EXPECT_EQ(t->sessPromptPassword(t), 11);
  EXPECT_EQ(t->sessSignOn(t), 12);
  EXPECT_EQ(t->sessRenewPassword(t), 13);
  EXPECT_EQ(t->sessGetPasswordInfo(t), t);
  EXPECT_EQ(t->sessGetULong(t, 24), 0u);
}

TEST_F(SessTest, VerbNameSlot) {
  sess* s = make();
  EXPECT_STREQ(s->sessVerbName(29), "Identify");
  // Replaces the default name lookup for this session's slot, which afterwards answers "x" for the
  // same number.
  s->sessSetVerbNameFn(s, [](uint32_t) { return "x"; });
  EXPECT_STREQ(s->sessVerbName(29), "x");
}

TEST_F(SessTest, PrintCapabilities) {
  ASSERT_EQ(traceInit(), 0);
  std::string path = hostLinuxPath("C:\\caps.trc");
  ASSERT_EQ(traceOpenFile("C:\\caps.trc"), 0);
  // Tracing is switched off on purpose: the capability report must reach the file anyway, and the
  // check after the call shows that tracing is off again.
  traceDisable();
  sess* s = make();
  unsigned char caps[16] = {0x04, 0x01};  // bits 5 and 15
  s->sessSetServerCaps(s, caps);
  caps[15] = 0x01;                        // bit 127 has no label
  s->sessSetServerCaps(s, caps);
  s->sessPrintCapabilities(s);
  EXPECT_EQ(traceIsEnabled(), 0);
  // The file is closed before it is read, so that everything written is on disk.
  traceClose();
  traceTerm();
  std::string out = orva::test::readFile(path);
  // What follows the trace file's opening message.
  out = out.substr(out.find("Current"));
  // Lines do not follow bit order, and one bit can have several labels: server bit 15 and client
  // bits 8, 10 and 13 each give two lines. The client part therefore has 14 lines for the 11 bits
  // set at construction. A bit without a label is still listed, as "<unknown>".
  EXPECT_EQ(out,
            "Current Server Connection Supports:\n"
            "   05 - extended data\n"
            "   15 - server versiion 3.7.3.0\n"
            "   15 - logical file grouping\n"
            "   127 - <unknown>\n"
            "\nClient Supports:\n"
            "   00 - dynamic node types\n"
            "   01 - enhanced restore order\n"
            "   03 - client version 2\n"
            "   04 - confirm on restore\n"
            "   08 - enhanced signon\n"
            "   08 - point in time restore\n"
            "   05 - ORVA version 1 compression fix\n"
            "   07 - extended data\n"
            "   09 - 20 byte restore order\n"
            "   10 - client version 3.5\n"
            "   10 - image backup\n"
            "   13 - delta compression\n"
            "   13 - multiple policy query responses\n"
            "   11 - host-system client file-name conversion\n");
}

}  // namespace
