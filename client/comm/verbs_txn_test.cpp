// Transaction verbs: each layout byte by byte, then the client's operations
// over the scripted method.
#include "verbs_txn.h"
#include "verbtest.h"

namespace {

using namespace verbtest;

// Pins the transaction verbs to exact bytes, then runs the client operations against a scripted
// session. The codec tests need no session: they compare built verbs with literal bytes and hand
// literal bytes, good and damaged, to the readers. The TxnClient tests queue the server's verb
// with answer where one is needed, call the operation, and check its return code, outputs and sent
// bytes. Fetching the sent bytes also empties the record, so each comparison covers just the verbs
// since the last fetch.
TEST(TxnCodec, LayoutsBothWays) {
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildBeginTxn(b, n, l); }), kBeginTxn);
  vbBeginTxnEnhanced be{0x01020304, 0x0A0B0C0D, 7};
  // Length 0x14 is 20: four header bytes, two halves of four, the flag and seven zeros. The halves
  // share no byte value, so swapping them would show.
  const Bytes bte = cat({{0x00, 0x14, 0xC4, 0xA5}, u32(0x01020304), u32(0x0A0B0C0D), {7}, zeros(7)});
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildBeginTxnEnhanced(b, n, &be, l); }), bte);
  vbBeginTxnEnhanced ber;
  ASSERT_EQ(vbReadBeginTxnEnhanced(bte.data(), bte.size(), &ber), 0);
  EXPECT_EQ(ber.high, 0x01020304u);
  EXPECT_EQ(ber.low, 0x0A0B0C0Du);
  EXPECT_EQ(ber.flag, 7);

  vbEndTxn e{2, 19};
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildEndTxn(b, n, &e, l); }), endTxn(2, 19));
  vbEndTxnEnhanced ee{1, 0, 4, 5};
  // Length 0x1A is 26: the eight bytes given here and 18 zeros that no field covers.
  const Bytes ete = cat({{0x00, 0x1A, 0x3C, 0xA5, 1, 0, 4, 5}, zeros(18)});
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildEndTxnEnhanced(b, n, &ee, l); }), ete);
  vbEndTxnEnhanced eer;
  ASSERT_EQ(vbReadEndTxnEnhanced(ete.data(), ete.size(), &eer), 0);
  EXPECT_EQ(eer.deferredVote, 4);
  EXPECT_EQ(eer.deferredReason, 5);

  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildConfirm(b, n, l); }),
            (Bytes{0x00, 0x04, 0x09, 0xA5}));
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildConfirmResp(b, n, 2, l); }),
            (Bytes{0x00, 0x05, 0x0A, 0xA5, 0x02}));
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildConfirmRespNum(b, n, 3, 0x0102, l); }),
            (Bytes{0x00, 0x07, 0x56, 0xA5, 0x03, 0x01, 0x02}));
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildMediaMountResp(b, n, 2, l); }),
            (Bytes{0x00, 0x05, 0x58, 0xA5, 0x02}));
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildEndTxnResp(b, n, 2, 0, l); }),
            (Bytes{0x00, 0x06, 0x54, 0xA5, 0x02, 0x00}));

  uint8_t a = 0, c = 0;
  uint16_t count = 0;
  Bytes crn{0x00, 0x07, 0x56, 0xA5, 0x01, 0x00, 0x09};
  ASSERT_EQ(vbReadConfirmRespNum(crn.data(), crn.size(), &a, &count), 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(count, 9);
  Bytes etr{0x00, 0x06, 0x54, 0xA5, 0x02, 0x00};
  ASSERT_EQ(vbReadEndTxnResp(etr.data(), etr.size(), &a, &c), 0);
  EXPECT_EQ(a, 2);
}

TEST(TxnCodec, ReadersRefuseWhatDoesNotFit) {
  struct Case {
    const char* what;
    Bytes verb;
  };
  // EndTxn needs 6 bytes. The first case declares 5, the second declares 8 while 6 arrive, and the
  // last differs from a valid verb only in A4 where A5 belongs.
  const Case cases[] = {
      {"EndTxn one byte short", {0x00, 0x05, 0x13, 0xA5, 0x01}},
      {"EndTxn longer than what arrived", {0x00, 0x08, 0x13, 0xA5, 0x01, 0x00}},
      {"a Ping in place of EndTxn", kPing},
      {"bad magic", {0x00, 0x06, 0x13, 0xA4, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vbEndTxn e;
    EXPECT_EQ(vbReadEndTxn(c.verb.data(), c.verb.size(), &e), 136);
  }
  // BeginTxn is the bare header only.
  Bytes bodied{0x00, 0x05, 0x12, 0xA5, 0x00};
  // The declared length 5 agrees with the bytes supplied, so it is the exact-length rule of
  // vbReadBeginTxn that refuses this verb.
  EXPECT_EQ(vbReadBeginTxn(bodied.data(), bodied.size()), 136);
  EXPECT_EQ(vbReadBeginTxn(kBeginTxn.data(), kBeginTxn.size()), 0);
  // One byte less than EndTxn needs, which makes the builder's capacity check fail.
  unsigned char small[5];
  uint32_t len = 0;
  vbEndTxn e{1, 0};
  EXPECT_EQ(vbBuildEndTxn(small, sizeof small, &e, &len), 136);
}

class TxnClient : public VerbClient {};

TEST_F(TxnClient, EndTxnLeavesTheServersVoteToTheCaller) {
  struct Case {
    unsigned vote, reason;
  };
  for (Case c : {Case{1, 0}, Case{2, 2}, Case{2, 7}}) {
    // Joins both values into one number for the failure message: vote 2 with reason 7 shows as
    // 207.
    SCOPED_TRACE(c.vote * 100 + c.reason);
    answer(endTxn(c.vote, c.reason));
    // Set afresh in each round, because cuEndTxn overwrites both with the answer; carried over, an
    // abort would be sent as the next round's vote.
    uint8_t vote = 1, reason = 0;
    ASSERT_EQ(cuEndTxn(s_, &vote, &reason), 0);
    EXPECT_EQ(vote, c.vote);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(sentBytes(), kEndTxnCommit);
  }
  // Another verb in the answer's place.
  answer(kPing);
  uint8_t vote = 1, reason = 0;
  EXPECT_EQ(cuEndTxn(s_, &vote, &reason), 136);
}

TEST_F(TxnClient, ConfirmOnlyOneIsYes) {
  struct Case {
    Bytes answer;
    int rc;
  };
  const Case cases[] = {
      {{0x00, 0x05, 0x0A, 0xA5, 0x01}, 0},
      {{0x00, 0x05, 0x0A, 0xA5, 0x00}, 157},
      {{0x00, 0x05, 0x0A, 0xA5, 0x02}, 157},
      {kPing, 136},
  };
  for (const Case& c : cases) {
    // Cleared per case, so that after the loop the log holds only what the last case, the Ping,
    // produced.
    logLines().clear();
    answer(c.answer);
    EXPECT_EQ(cuConfirm(s_), c.rc);
    EXPECT_EQ(sentBytes(), (Bytes{0x00, 0x04, 0x09, 0xA5}));
  }
  EXPECT_TRUE(logged("#20103 24"));
}

TEST_F(TxnClient, BeginTxnEnhancedFlagNeedsCapability18) {
  // The arguments are low 5, high 1, flag 9, yet the verb carries the high half first, hence 1
  // before 5 below.
  ASSERT_EQ(cuBeginTxnEnhanced(s_, 5, 1, 9), 0);
  Bytes v = sentBytes();
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(Bytes(v.begin() + 4, v.begin() + 12), cat({u32(1), u32(5)}));
  EXPECT_EQ(v[12], 0);
  // The same call is repeated with only the capability changed, so the flag byte going from 0 to 9
  // can come from nothing else.
  caps({18});
  ASSERT_EQ(cuBeginTxnEnhanced(s_, 5, 1, 9), 0);
  EXPECT_EQ(sentBytes()[12], 9);
}

TEST_F(TxnClient, AnswerVerbsAndEndTxnEnhanced) {
  ASSERT_EQ(cuConfirmResp(s_, 1), 0);
  ASSERT_EQ(cuConfirmRespNum(s_, 3, 0), 0);
  ASSERT_EQ(cuMediaMountResp(s_, 2), 0);
  ASSERT_EQ(cuEndTxnResp(s_, 2, 0), 0);
  // The four answers were sent without a fetch in between, so they are compared as one run, in the
  // order of the calls.
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x05, 0x0A, 0xA5, 0x01},
                              {0x00, 0x07, 0x56, 0xA5, 0x03, 0x00, 0x00},
                              {0x00, 0x05, 0x58, 0xA5, 0x02},
                              {0x00, 0x06, 0x54, 0xA5, 0x02, 0x00}}));
  answer(cat({{0x00, 0x1A, 0x3C, 0xA5, 2, 3, 4, 5}, zeros(18)}));
  uint8_t vote = 5, reason = 0, dv = 0, dr = 0;
  ASSERT_EQ(cuEndTxnEnhanced(s_, &vote, &reason, &dv, &dr), 0);
  // Vote 5 goes out unchanged. The 20 zeros are the two deferred bytes, which the client leaves at
  // 0, and the 18 bytes after them: 6 + 20 = 26.
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x1A, 0x3C, 0xA5, 5, 0}, zeros(20)}));
  EXPECT_EQ(vote, 2);
  EXPECT_EQ(reason, 3);
  EXPECT_EQ(dv, 4);
  EXPECT_EQ(dr, 5);
}

TEST(TxnCodec, GroupLeaderIsNull) {
  unsigned char id[32] = {};
  EXPECT_EQ(cuGroupLeaderIsNull(nullptr), 1);
  EXPECT_EQ(cuGroupLeaderIsNull(id), 1);
  // Only the last byte is set, so a scan that stopped early would wrongly report null.
  id[31] = 1;
  EXPECT_EQ(cuGroupLeaderIsNull(id), 0);
}

int buildTooBig(sess*, void*) { return 136; }
// Writes into the session's buffer because cuTxnRequest sends from there. A Ping is a bare 4-byte
// header, so nothing else has to be filled in.
int buildPing(sess* s, void*) { return vbSetShortHeader(s->sessGetVerbBuffer(s), VB_Ping, 4); }

TEST_F(TxnClient, RequestInATransactionOfItsOwn) {
  // A verb that does not fit goes nowhere, not even its BeginTxn.
  EXPECT_EQ(cuTxnRequest(s_, buildTooBig, nullptr, cuTxnMsgs{}), 136);
  EXPECT_EQ(sent(), "");
  answer(endTxn(1, 0));
  EXPECT_EQ(cuTxnRequest(s_, buildPing, nullptr, cuTxnMsgs{}), 0);
  // The Ping comes through intact between the two, which shows that sending BeginTxn did not
  // disturb the buffer it was built in.
  EXPECT_EQ(sentBytes(), cat({kBeginTxn, kPing, kEndTxnCommit}));
  answer(endTxn(2, 19));
  // The server's abort reason becomes the return value, unlike in cuEndTxn, which returns 0 for an
  // abort.
  EXPECT_EQ(cuTxnRequest(s_, buildPing, nullptr, cuTxnMsgs{}), 19);
  sent();
  // The answer does not come: the receive's failure, with the message.
  EXPECT_EQ(cuTxnRequest(s_, buildPing, nullptr, cuTxnMsgs{1, 2, 3, 20134}), -50);
  // All three sends succeed before the receive fails, so the message due is the fourth number,
  // endRecv.
  EXPECT_TRUE(logged("#20134"));
}

}  // namespace
