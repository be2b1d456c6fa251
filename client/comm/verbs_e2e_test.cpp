// The verbs end to end over loopback TCP/IP against the test backup
// server, as far as the server serves them: the transaction brackets.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "des.h"
#include "sess.h"
#include "sesstest.h"
#include "verbs_txn.h"

namespace {

class VerbsE2E : public commtest::SignedOnSession {};

TEST_F(VerbsE2E, AnEmptyTransactionCommits) {
  ASSERT_EQ(cuBeginTxn(s_), 0);
  uint8_t vote = TXN_VOTE_COMMIT, reason = 0;
  ASSERT_EQ(cuEndTxn(s_, &vote, &reason), 0) << server_.log();
  EXPECT_EQ(vote, TXN_VOTE_COMMIT);
  EXPECT_EQ(reason, 0);
  // The client's abort is answered with an abort.
  ASSERT_EQ(cuBeginTxn(s_), 0);
  vote = TXN_VOTE_ABORT;
  ASSERT_EQ(cuEndTxn(s_, &vote, &reason), 0);
  EXPECT_EQ(vote, TXN_VOTE_ABORT);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(sessIsConnected(s_), 1);
}

TEST_F(VerbsE2E, TheServersReasonReachesTheCaller) {
  std::string err;
  ASSERT_EQ(server_.admin({"fault", "set", "--verb", "EndTxn", "--result", "19", "--times", "1"}, "", nullptr, &err), 0)
      << err;
  ASSERT_EQ(cuBeginTxn(s_), 0);
  uint8_t vote = TXN_VOTE_COMMIT, reason = 0;
  ASSERT_EQ(cuEndTxn(s_, &vote, &reason), 0) << server_.log();
  EXPECT_EQ(vote, TXN_VOTE_ABORT);
  EXPECT_EQ(reason, 19);
  // Once: the next transaction commits.
  ASSERT_EQ(cuBeginTxn(s_), 0);
  vote = TXN_VOTE_COMMIT;
  ASSERT_EQ(cuEndTxn(s_, &vote, &reason), 0);
  EXPECT_EQ(vote, TXN_VOTE_COMMIT);
}

}  // namespace
