// Real sessions over the NetBIOS, IPX/SPX and CPI-C methods: the test
// backup server listens on each through the platform layer's networks, and
// the session signs on, pings and signs off.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "bxmservfixture.h"
#include "commtest.h"
#include "des.h"
#include "desseam.h"
#include "netbios.h"
#include "optblock.h"
#include "prompt.h"
#include "pswd.h"
#include "sess.h"
#include "sessctl.h"
#include "verbs_signon.h"

namespace {

using namespace commtest;

// The server serves TCP and the other methods; the session is set up by
// each test for its method.
class MethodSession : public CommFixture {
 protected:
  // Everything a session needs from the process is set up here, before a test fills in its own
  // method's address. Comm tracing starts off, and each test turns it on once its options are in
  // place.
  void SetUp() override {
    CommFixture::SetUp();
    traceFlags[TR_COMM] = 0;
    ASSERT_EQ(server_.registerNode("NODE1", "secret"), 0);
    std::string error;
    // The names and addresses given here have to agree with what the tests below put in the option
    // block.
    ASSERT_EQ(server_.start(&error, {"--netbios", "BXMSERV", "--ipx", "0000abcd:00a0c9112233:8522", "--cpic",
                                     "SRVLU/BXMTP"}),
              0)
        << error;
    desInstallSeam();
    ASSERT_EQ(pswdInitLock(), 0);
    sessUnitOps ops{};
    // Both fills go into the same table before it is installed, so the session gets the session
    // control and password operations together.
    sessCtlFillUnitOps(&ops);
    pswdFillUnitOps(&ops);
    sessInstallUnitOps(&ops);
    promptSetCallback(nullptr);
    hostConsoleUseScript("");
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    optSetProcessOptionObject(obj_);
    ob_ = obj_->options;
    std::strcpy(ob_->machineName, "NODE1");
    std::strcpy(ob_->language, "bxcameng.txt");
  }
  void TearDown() override {
    hostConsoleUseTerminal();
    sessInstallUnitOps(nullptr);
    desSeamInstall(nullptr);
    // The process-wide pointer is cleared before the object is deleted, so that it does not point
    // at freed memory. ob_ points to the options reached through obj_ and is not freed separately.
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    pswdTermLock();
    EXPECT_EQ(server_.stop(), 0) << server_.log();
    nbResetForget();
    CommFixture::TearDown();
  }
  // Signs on over the method set in the option block, pings, signs off.
  void roundTrip(int method) {
    // The method is set before new_SessObj, which is given the option block to work from.
    ob_->commMethod = method;
    sess* s = new_SessObj(ob_);
    ASSERT_NE(s, nullptr);
    s->sessSetStr(s, SA_NODENAME, "NODE1");
    s->sessSetPassword(s, "secret");
    ASSERT_EQ(sessEstablish(s), 0) << server_.log();
    EXPECT_TRUE(s->sessIsSignedOn(s));
    EXPECT_EQ(s->sessGetUShort(s, SA_COMMMETHOD), method);
    EXPECT_EQ(cuPing(s), 0);
    // The session is deleted before the server is asked for its log, so the sign-off is part of
    // the round trip. Finding Ping there shows that the request reached the server, beyond the
    // client's own return code.
    delete_SessObj(s);
    std::string out;
    ASSERT_EQ(server_.admin({"session", "log"}, "", &out), 0);
    EXPECT_NE(out.find("Ping"), std::string::npos) << out;
  }
  orva::test::BxmServ server_;
  optionObject* obj_ = nullptr;
  optionBlock* ob_ = nullptr;
};

TEST_F(MethodSession, SignsOnPingsAndSignsOffOverNetbios) {
  std::strcpy(ob_->netbiosName, "NODE1");
  std::strcpy(ob_->serverbiosName, "BXMSERV");
  ob_->netbiosBufSize = 4096;
  ob_->netbiosTimeout = 20;
  ob_->lanAdapter = 0;
  // SetUp turned comm tracing off; it has to be on here for the message counts below.
  traceFlags[TR_COMM] = 1;
  roundTrip(COMM_NETBIOS);
  EXPECT_GE(countMsgs(20649), 1) << "the call reached the server";
  EXPECT_GE(countMsgs(20660), 1) << "the session was hung up";
}

TEST_F(MethodSession, SignsOnPingsAndSignsOffOverIpxSpx) {
  // The same address as in the server's --ipx argument, 0000abcd:00a0c9112233:8522, written as raw
  // bytes with the high byte first.
  const unsigned char net[4] = {0x00, 0x00, 0xab, 0xcd};
  const unsigned char node[6] = {0x00, 0xa0, 0xc9, 0x11, 0x22, 0x33};
  memcpy(ob_->ipxServerNet, net, 4);
  memcpy(ob_->ipxServerNode, node, 6);
  ob_->ipxServerSock0[0] = 0x85;
  ob_->ipxServerSock0[1] = 0x22;
  ob_->ipxBuffSize = 8192;
  traceFlags[TR_COMM] = 1;
  roundTrip(COMM_IPXSPX);
  EXPECT_NE(traced().find("IpxOpen(): IPX Socket connection successful.\n"), std::string::npos);
}

TEST_F(MethodSession, SignsOnPingsAndSignsOffOverCpic) {
  std::strcpy(ob_->partner_LU_name, "SRVLU");
  std::strcpy(ob_->TP_name, "BXMTP");
  // In CPI-C, eight blanks as the symbolic destination name mean that no side information is used,
  // so the partner LU and TP names set above choose the server.
  std::strcpy(ob_->sym_dest_name, "        ");
  ob_->dCPICBufSize = 4096;
  traceFlags[TR_COMM] = 1;
  roundTrip(COMM_SNALU62);
  EXPECT_GE(countMsgs(20162), 1) << "the conversation was allocated";
  EXPECT_GE(countMsgs(22254), 1) << "an incomplete call was completed through the event";
}

}  // namespace
