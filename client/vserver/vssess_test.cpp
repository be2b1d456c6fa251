/*
 * Checks how a vssess moves between its states and frames verbs, with a scripted connection in
 * place of a network. The fixture supplies an open connection c_ and a session s_ already set to
 * opened; the state tests build their own vssess over c_, while the verb tests use s_ and its
 * buffer. The script sc_ holds the input queued for the session, the bytes it wrote, the close
 * count and the result forced on an open. Here 136 means a refused transition or verb, and
 * negative codes a transport failure.
 */
#include "vssess.h"
#include "vstest.h"

using namespace vstest;
using commtest::logged;

namespace {

class SessTest : public VsSessionTest {};

TEST_F(SessTest, RefusedTransitionLogsOnceAndInitLeadsOut) {
  vssess fresh(c_);
  commtest::clearCapture();
  EXPECT_EQ(fresh.sessSend("abcd", 4), 136);
  EXPECT_EQ(fresh.state, sTRANSERR);
  EXPECT_EQ(logged(),
            "sessSend: Session state transition error, sessState: sUninit.\n"
            "sessSend: Transitioning: sUninit state ===> sTRANSERR state.\n");
  commtest::clearCapture();
  // The session is already in sTRANSERR, so this second refusal returns 136 again but adds nothing
  // to the log.
  EXPECT_EQ(fresh.sessSend("abcd", 4), 136);
  EXPECT_EQ(logged(), "");
  EXPECT_EQ(fresh.sessInit(), 0);
  EXPECT_EQ(fresh.state, sInit);
  EXPECT_EQ(sc_.written, "") << "no byte went out";
}

TEST_F(SessTest, TransitionTables) {
  struct Case {
    const char* op;
    int from, to, rc;
  } cases[] = {
      {"init", sUninit, sInit, 0},      {"init", sInit, sTRANSERR, 136},  {"init", sTRANSERR, sInit, 0},
      {"init", sSignedOn, sTRANSERR, 136},
      {"term", sUninit, sUninit, 0},    {"term", sInit, sUninit, 0},      {"term", sOpened, sTRANSERR, 136},
      {"send", sInit, sInit, 0},        {"send", sOpened, sOpened, 0},    {"send", sSignedOn, sSignedOn, 0},
      {"send", sUninit, sTRANSERR, 136}, {"flush", sOpened, sOpened, 0},  {"flush", sTRANSERR, sTRANSERR, 136},
      {"close", sUninit, sUninit, 0},   {"close", sInit, sInit, 0},       {"close", sOpened, sInit, 0},
      {"close", sTRANSERR, sTRANSERR, 136}, {"abort", sSignedOn, sInit, 0}, {"abort", sUninit, sUninit, 0},
      {"open", sOpened, sTRANSERR, 136}, {"open", sUninit, sTRANSERR, 136},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " from " + DFccSessStateName(c.from));
    vssess s(c_);
    // Setting the state directly starts each row there without the calls that would normally lead
    // to it.
    s.state = c.from;
    // No row expects -99, so an operation name without a branch below fails instead of passing
    // unnoticed.
    int rc = -99;
    std::string op = c.op;
    if (op == "init") rc = s.sessInit();
    else if (op == "term") rc = s.sessTerm();
    else if (op == "send") rc = s.sessSend("", 0);
    else if (op == "flush") rc = s.sessFlush();
    else if (op == "close") rc = s.sessClose();
    else if (op == "abort") rc = s.sessAbort();
    else if (op == "open") rc = s.sessOpen();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(s.state, c.to);
  }
}

TEST_F(SessTest, CloseInInitMakesNoCommunicationCall) {
  vssess s(c_);
  ASSERT_EQ(s.sessInit(), 0);
  int before = sc_.closes;
  EXPECT_EQ(s.sessClose(), 0);
  EXPECT_EQ(sc_.closes, before);
  s.setOpened();
  EXPECT_EQ(s.sessClose(), 0);
  EXPECT_EQ(sc_.closes, before + 1);
  EXPECT_EQ(s.state, sInit);
}

TEST_F(SessTest, OpenGoesToSignedOnOnlyWhenItWorks) {
  vssess s(c_);
  ASSERT_EQ(s.sessInit(), 0);
  EXPECT_EQ(s.sessOpen(), 0);
  EXPECT_TRUE(s.isSignedOn());
  // Back to sInit first: the table shows that sessOpen is refused with 136 from sOpened, before
  // the scripted result could matter.
  ASSERT_EQ(s.sessClose(), 0);
  sc_.openResult = -50;
  EXPECT_EQ(s.sessOpen(), -50);
  EXPECT_FALSE(s.isSignedOn());
  EXPECT_EQ(s.state, sInit);
  EXPECT_EQ(s.transportError, 1);
  EXPECT_NE(logged().find("Error -50 opening session\n"), std::string::npos);
  // The state is sInit, where the table lets a send return 0, so the -1 comes from transportError.
  EXPECT_EQ(s.sessSend("ab", 2), -1) << "after a transport error";
}

TEST(VssessDeath, AccessorOfAnotherKindEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vssess s(nullptr);
  // The death check runs in a child process, so s stays usable for the accessors below.
  EXPECT_DEATH(s.setString(5, "x"), "Assertion failed: bFalse, file vssess");
  EXPECT_DEATH(s.getWord(0), "Assertion failed: bFalse");
  EXPECT_EQ(s.setU8(12, 21), 0);
  EXPECT_EQ(s.getU8(12), 21);
  EXPECT_EQ(s.setU8b(9, 7), 0);
  EXPECT_EQ(s.getU8b(9), 7);
}

TEST_F(SessTest, CapabilityVector) {
  const unsigned char want[16] = {0xF7, 0x68, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
  // The explicit length matters: as a C string the vector would end at its third byte, which is
  // zero.
  EXPECT_EQ(std::string((const char*)s_->capabilities, 16), std::string((const char*)want, 16));
}

TEST_F(SessTest, ReceiveVerbBothHeadersAndRefusals) {
  unsigned char* buf = (unsigned char*)s_->getVerbBuffer()->data;
  std::string shortOne = shortVerb(24, "xy");
  std::string ext = extVerb(0x1400, std::string(20, 'q'));
  // Both verbs are queued together, 6 and 32 bytes long, so the second matches only if the first
  // read stops exactly at its own end.
  sc_.addInput(shortOne + ext);
  ASSERT_EQ(s_->recvVerb(buf), 0);
  EXPECT_EQ(std::string((char*)buf, shortOne.size()), shortOne);
  ASSERT_EQ(s_->recvVerb(buf), 0);
  EXPECT_EQ(std::string((char*)buf, ext.size()), ext);

  commtest::clearCapture();
  // The length 4 keeps the leading zero byte; the last byte is 5A where a verb has A5.
  sc_.addInput(std::string("\x00\x04\x18\x5A", 4));
  EXPECT_EQ(s_->recvVerb(buf), 136);
  EXPECT_EQ(logged(),
            "sessRecvVerb(): Invalid verb received.\n"
            "sessRecvVerb(): length=0004, verb=18,magic=5a\n");

  // Longer than the 32,768-byte buffer: refused before its body is read.
  sc_.input.clear();
  sc_.addInput(std::string("\x00\x00\x08\xA5", 4) + be32(0x1000) + be32(40000) + std::string(100, 'z'));
  EXPECT_EQ(s_->recvVerb(buf), 136);
  // Exactly 100 bytes left also shows that the 12-byte header was consumed.
  EXPECT_EQ(sc_.input.size(), 100u) << "the body was not read";
}

TEST_F(SessTest, ReceiveErrorSetsTheTransportFlag) {
  unsigned char* buf = (unsigned char*)s_->getVerbBuffer()->data;
  sc_.addInput("\x00");
  EXPECT_EQ(s_->recvVerb(buf), -50);
  EXPECT_EQ(s_->transportError, 1);
  EXPECT_NE(logged().find("Error -50 receiving request\n"), std::string::npos);
  // A flush in the opened state normally returns 0; the flag turns it into -1.
  EXPECT_EQ(s_->sessFlush(), -1);
}

TEST_F(SessTest, SendVerbSendsTheHeaderLength) {
  unsigned char* buf = (unsigned char*)s_->getVerbBuffer()->data;
  std::string v = extVerb(0x1700, std::string(17, '\x01'));
  memcpy(buf, v.data(), v.size());
  buf[v.size()] = 'X';  // not part of the verb
  // Only the pointer is passed, so the length of 29 (12 + 17) has to come from the header, which
  // leaves out the X at index 29.
  ASSERT_EQ(s_->sendVerb(buf), 0);
  EXPECT_EQ(sc_.written, v);
}

}  // namespace
