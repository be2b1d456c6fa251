// The verbs end to end over loopback TCP/IP against the test backup
// server, as far as the server serves them: the transaction brackets.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "bxmservfixture.h"
#include "commtest.h"
#include "desseam.h"
#include "des.h"
#include "optblock.h"
#include "prompt.h"
#include "pswd.h"
#include "sess.h"
#include "sessctl.h"
#include "verbs_txn.h"

namespace {

class VerbsE2E : public commtest::CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    traceFlags[TR_COMM] = 0;
    std::string error;
    ASSERT_EQ(server_.start(&error), 0) << error;
    desInstallSeam();
    ASSERT_EQ(pswdInitLock(), 0);
    sessUnitOps ops{};
    sessCtlFillUnitOps(&ops);
    pswdFillUnitOps(&ops);
    sessInstallUnitOps(&ops);
    promptSetCallback(nullptr);
    hostConsoleUseScript("");
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    optSetProcessOptionObject(obj_);
    ob_ = obj_->options;
    ob_->commMethod = COMM_TCPIP;
    std::strcpy(ob_->tcpServerAddr, "127.0.0.1");
    ob_->tcpPortNum = server_.port();
    std::strcpy(ob_->machineName, "NODE1");
    std::strcpy(ob_->language, "bxcameng.txt");
    ob_->passwordAccess = 1;
    ASSERT_EQ(server_.registerNode("NODE1", "secret"), 0);
    s_ = new_SessObj(ob_);
    ASSERT_NE(s_, nullptr);
    s_->sessSetStr(s_, SA_NODENAME, ob_->machineName);
    s_->sessSetPassword(s_, "secret");
    ASSERT_EQ(psWritePassword(s_), 0);
    s_->sessClearPassword(s_);
    ASSERT_EQ(sessEstablish(s_), 0) << server_.log();
  }
  void TearDown() override {
    delete_SessObj(s_);
    hostConsoleUseTerminal();
    sessInstallUnitOps(nullptr);
    desSeamInstall(nullptr);
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    pswdTermLock();
    EXPECT_EQ(server_.stop(), 0) << server_.log();
    CommFixture::TearDown();
  }
  orva::test::BxmServ server_;
  optionObject* obj_ = nullptr;
  optionBlock* ob_ = nullptr;
  sess* s_ = nullptr;
};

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
