// The engine's own LAN-free session through the proxy to the test backup
// server: the storage agent names the server, the server's password
// challenge is answered with the password the proxy asks the client for,
// and a transaction without inserts reaches the server.
#include <future>
#include "lanfree.h"
#include "lftest.h"
#include "sesstest.h"
#include "shmchan.h"
#include "verbs_txn.h"
#include "vserver.h"

using namespace std::chrono_literals;

namespace {

class LanFreeE2e : public commtest::SignedOnSession {
 protected:
  void SetUp() override {
    SignedOnSession::SetUp();
    if (HasFatalFailure()) return;
    qvtSetSecondLength(20);
    vsSetStopDelay(0);
    lfSetPauses(0, 0);
    vsInstallQvtHooks();
    traceFlags[TR_VERBINFO] = 1;
  }
  void TearDown() override {
    for (int i = 0; i < 1000 && lfProxiesRunning() > 0; ++i) Sleep(10);
    EXPECT_EQ(lfProxiesRunning(), 0);
    commTermMethodTable();
    for (int i = 0; i < 500 && vsAcceptThreadsRunning() > 0; ++i) Sleep(10);
    qvtSetVirtualServerHooks(nullptr);
    vsSetLanFreeProtocol(nullptr);
    qvtSetSecondLength(1000);
    vsSetStopDelay(3);
    lfSetPauses(3, 1);
    SignedOnSession::TearDown();
  }
};

TEST_F(LanFreeE2e, SignsOnThroughTheProxyAndRunsATransactionOnTheServer) {
  lftest::FakeAgent agent((u_short)server_.port(), "secret", true);
  ASSERT_TRUE(agent.ready());
  sess* n = new_SessObj(ob_);
  ASSERT_NE(n, nullptr);
  n->sessSetUChar(n, SA_VSMODE, VS_MODE_LANFREE);
  n->sessSetStr(n, SA_NODENAME, "NODE1");
  n->sessSetPassword(n, "secret");
  auto f = std::async(std::launch::async, [n] { return sessEstablish(n); });
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "the sign-on did not end";
  ASSERT_EQ(f.get(), 0) << server_.log() << commtest::logged();
  EXPECT_TRUE(n->sessIsSignedOn(n));
  EXPECT_EQ(n->sessGetUShort(n, SA_COMMMETHOD), COMM_QVTEM) << "not the direct retry";
  std::string traced = commtest::traced();
  EXPECT_NE(traced.find("ListenOnServerInbound("), std::string::npos);
  EXPECT_NE(traced.find("Received Client verb: verbType = 10003"), std::string::npos)
      << "the password came from the client's GetClientInfoResp";

  // BeginTxn and EndTxn with nothing between: both go to the server.
  auto t = std::async(std::launch::async, [n] {
    uint8_t vote = 1, reason = 0;  // commit
    int rc = cuBeginTxn(n);
    if (rc == 0) rc = cuEndTxn(n, &vote, &reason);
    return rc == 0 ? (int)vote : -1000 + rc;
  });
  ASSERT_EQ(t.wait_for(20s), std::future_status::ready) << "the transaction did not end";
  EXPECT_EQ(t.get(), 1) << "committed by the server" << server_.log();

  auto conns = agent.connections();
  ASSERT_EQ(conns.size(), 1u) << "only the configuration query reached the agent";
  std::vector<unsigned> want = {29, 0x9200, 20};
  std::vector<unsigned> got;
  for (const std::string& v : conns[0]) got.push_back(lftest::codeOf(v));
  EXPECT_EQ(got, want);
  delete_SessObj(n);
  for (int i = 0; i < 1000 && lfProxiesRunning() > 0; ++i) Sleep(10);
  // The relay's SignOff reached the server: its session 2 (through the
  // proxy) ended as signed off.
  bool signedOff = false;
  for (int i = 0; i < 400 && !signedOff; ++i) {
    signedOff = server_.log().find("session 2: ended: signed off") != std::string::npos;
    if (!signedOff) Sleep(10);
  }
  EXPECT_TRUE(signedOff) << server_.log();
}

}  // namespace
