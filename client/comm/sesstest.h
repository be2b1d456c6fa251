// A session signed on over loopback to the test backup server, for the
// end-to-end tests of the verbs and of the units above them: the server
// started on a free port, the session and password units installed, an
// option object for node NODE1 and the session established.  A test class
// says what differs by its hooks and flags.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "bxmservfixture.h"
#include "commtest.h"
#include "desseam.h"
#include "fspecseam.h"
#include "optblock.h"
#include "prompt.h"
#include "pswd.h"
#include "sess.h"
#include "sessctl.h"

namespace commtest {

class SignedOnSession : public CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    traceFlags[TR_COMM] = 0;
    prepareServer();
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_EQ(server_.start(&error), 0) << error;
    installFileSpecSeams();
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
    if (storedPassword_) ob_->passwordAccess = 1;
    s_ = new_SessObj(ob_);
    ASSERT_NE(s_, nullptr);
    s_->sessSetStr(s_, SA_NODENAME, ob_->machineName);
    s_->sessSetPassword(s_, "secret");
    if (storedPassword_) {
      // Signed on with the password the client keeps, as GENERATE does.
      ASSERT_EQ(psWritePassword(s_), 0);
      s_->sessClearPassword(s_);
    }
    ASSERT_EQ(sessEstablish(s_), 0) << server_.log();
  }
  void TearDown() override {
    delete_SessObj(s_);
    hostConsoleUseTerminal();
    sessInstallUnitOps(nullptr);
    desSeamInstall(nullptr);
    fspecSeamInstall(nullptr);
    fspecVerbSeamInstall(nullptr);
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    pswdTermLock();
    EXPECT_EQ(server_.stop(), 0) << server_.log();
    CommFixture::TearDown();
  }

  // Before the server starts: its settings and nodes.
  virtual void prepareServer() { ASSERT_EQ(server_.registerNode("NODE1", "secret"), 0); }
  // The file-spec seams the test's verbs read names through.
  virtual void installFileSpecSeams() {}

  orva::test::BxmServ server_;
  bool storedPassword_ = true;
  optionObject* obj_ = nullptr;
  optionBlock* ob_ = nullptr;
  sess* s_ = nullptr;
};

}  // namespace commtest
