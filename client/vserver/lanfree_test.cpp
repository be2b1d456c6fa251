// The LAN-free proxy between a client on "VS_LANFreeMode", a stand-in
// storage agent on "\\.\pipe\lanfree" and a stand-in backup server on a
// loopback port: which verbs reach which peer, byte for byte.
#include "lanfree.h"
#include <gtest/gtest.h>
#include <future>
#include <mutex>
#include <thread>
#include "des.h"
#include "mempool.h"
#include "shmchan.h"
#include "trace.h"
#include "vserver.h"
#include "lftest.h"
#include "vstest.h"

using namespace vstest;
using namespace lftest;
using namespace std::chrono_literals;

namespace {

// The stand-in backup server's answers: IdentifyResp, PSQryResp, the
// EndTxn answer; everything received is kept as verbs.
struct FakeServer {
  // Guards pending and verbs, which the peer's callback fills while the test's own thread reads
  // them.
  std::mutex m;
  std::string pending;
  std::vector<std::string> verbs;
  bool askAuth = false;
  // Declared last, so the mutex and buffers its callback uses are built before it and destroyed
  // after it.
  commtest::Peer peer{[this](commtest::Peer&, SOCKET s, const std::string& chunk) {
    std::vector<std::string> got;
    {
      // A chunk may end inside a verb or carry several, so it is joined to what was left over.
      // Verbs are stored before they are answered: once a test has seen an answer, the verb that
      // caused it is in received().
      std::lock_guard<std::mutex> g(m);
      pending += chunk;
      got = takeVerbs(&pending);
      verbs.insert(verbs.end(), got.begin(), got.end());
    }
    for (const std::string& v : got) {
      std::string a;
      switch (codeOf(v)) {
        case 29: a = identifyResp(); break;
        case 27:
          // Verb 58 with a zero 28-byte body is the password challenge, sent only when a test set
          // askAuth. Otherwise the sign-on gets no answer, and the next verb the client reads is
          // the policy answer.
          if (askAuth) a = shortVerb(58, std::string(28, '\0'));
          break;
        case 0x9100: a = psQryResp(); break;
        case 19: a = endTxnAnswer(1); break;
        default: break;
      }
      if (!a.empty()) send(s, a.data(), (int)a.size(), 0);
    }
  }};
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> g(m);
    return verbs;
  }
  // Polls every 5 ms, so the default of 3000 ms means 600 rounds. It counts over everything
  // received since the start, so waiting for a second verb of the same code needs count = 2.
  bool waitFor(unsigned code, int count = 1, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
      int n = 0;
      for (const std::string& v : received()) n += codeOf(v) == code;
      if (n >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

std::vector<unsigned> codes(const std::vector<std::string>& verbs) {
  std::vector<unsigned> out;
  for (const std::string& v : verbs) out.push_back(codeOf(v));
  return out;
}

// The client's SignOn has a 42-byte fixed part followed by its texts. str() takes the positions of
// a text's offset and length fields, 11 and 13 for the node; the route test reads the same
// positions in the SignOn the proxy builds for the agent.
std::string signOn(const std::string& node) {
  VerbBuilder b(42);
  b.put8(4, 7);
  b.put8(9, 3);
  b.put8(10, 2);
  b.put8(19, 4);
  b.put8(26, 0xF0);
  b.str(5, 7, "WinNT");
  b.str(11, 13, node);
  b.str(15, 17, "owner1");
  b.str(20, 22, "en");
  return b.shortv(26);
}
// name2 is the second name that the agent may have to prove the password for; with "" only the
// node is left.
std::string signOnEnhanced(const std::string& name2) {
  VerbBuilder b(33);
  b.put8(16, 9);
  b.put16(21, 0x1234);
  b.str(12, 14, "5.00");
  b.str(17, 19, name2);
  return b.shortv(27);
}
// An extended verb whose text the tests use as the node password. It has to match the password
// given to FakeAgent for the agent sign-on to succeed.
std::string getClientInfoResp(const std::string& text) {
  VerbBuilder b(37);
  b.put8(12, 1);
  b.str(13, 15, text);
  return b.ext(0x10003);
}
std::string psQry(const std::string& name) {
  VerbBuilder b(8);
  b.str(4, 6, name);
  return b.shortv(160);
}

class LanFreeTest : public commtest::CommFixture {
 protected:
  // Short seconds and no pauses keep the tests quick. The verb trace must be on because several
  // tests search commtest::traced() for its lines.
  void SetUp() override {
    CommFixture::SetUp();
    qvtSetSecondLength(20);
    vsSetStopDelay(0);
    lfSetPauses(0, 0);
    vsInstallQvtHooks();
    traceFlags[TR_VERBINFO] = 1;
  }
  void TearDown() override {
    // Aborting the clients comes first, because a relay whose client is still connected would keep
    // the wait below from reaching zero. The hooks and the protocol are removed only after the
    // proxies and accept threads have ended, so that no running thread loses them.
    for (commObj* c : clients_) {
      commAbortConnection(c);
      commClose(c);
    }
    // Every proxy ends before the next test's peers take the pipe name.
    for (int i = 0; i < 1000 && lfProxiesRunning() > 0; ++i) Sleep(10);
    EXPECT_EQ(lfProxiesRunning(), 0);
    commTermMethodTable();
    for (int i = 0; i < 500 && vsAcceptThreadsRunning() > 0; ++i) Sleep(10);
    EXPECT_EQ(vsAcceptThreadsRunning(), 0);
    qvtSetVirtualServerHooks(nullptr);
    vsSetLanFreeProtocol(nullptr);
    // These settings outlive the fixture, so they are put back for whatever test runs next.
    qvtSetSecondLength(1000);
    vsSetStopDelay(3);
    lfSetPauses(3, 1);
    CommFixture::TearDown();
  }
  // The listener name must be set before commOpen, since it is what makes this a LAN-free session.
  // The object stays with clients_ and is closed in TearDown, so a test must not close it itself.
  commObj* connect() {
    commObj* c = new_CommObj(pool_);
    EXPECT_NE(c, nullptr);
    strcpy(c->commMethodInfo.qvtem.listenerName, VS_LANFREE_LISTENER);
    EXPECT_EQ(commLoad(c, COMM_QVTEM), 0);
    EXPECT_EQ(commOpen(c), 0);
    clients_.push_back(c);
    return c;
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then usually fails at its
  // next receive().
  void send(commObj* c, const std::string& bytes) {
    ASSERT_EQ(commWrite(c, bytes.data(), (int)bytes.size()), 0);
    ASSERT_EQ(commFlush(c), 0);
  }
  // The next verb for the client within three seconds; "" when the
  // stream ended or nothing came.
  std::string receive(commObj* c, bool expectEnd = false) {
    // commRead blocks, so it runs on a thread of its own and the test can limit how long it waits.
    auto f = std::async(std::launch::async, [c]() -> std::string {
      unsigned char h[12];
      if (commRead(c, h, 4) != 0) return "";
      size_t len = (size_t)h[0] << 8 | h[1], head = 4;
      // Code 8 marks an extended verb, whose header is 12 bytes with the length in bytes 8 to 11.
      // GetClientInfo has 00 00 00 21 there: 33 bytes in all, of which 21 are still to be read.
      if (h[2] == 8) {
        if (commRead(c, h + 4, 8) != 0) return "";
        len = (size_t)h[8] << 24 | (size_t)h[9] << 16 | (size_t)h[10] << 8 | h[11];
        head = 12;
      }
      // The length counts the header too. A smaller value would make len - head wrap around, as
      // both are unsigned.
      if (len < head) return "";
      std::string v((const char*)h, head);
      v.resize(len);
      if (len > head && commRead(c, &v[head], (int)(len - head)) != 0) return "";
      return v;
    });
    if (f.wait_for(3s) != std::future_status::ready) {
      // Aborting makes the blocked read return so that wait() can end. The failure is recorded
      // even with expectEnd set, which tells a hanging session from a closed one although both
      // return "".
      commAbortConnection(c);
      f.wait();
      ADD_FAILURE() << "nothing from the proxy";
      return "";
    }
    std::string v = f.get();
    if (!expectEnd) {
      EXPECT_FALSE(v.empty()) << "the proxy ended the session";
    }
    return v;
  }
  // Identify, sign-on, the password, the policy set: the session as the
  // transactions find it.
  void startSession(commObj* c, FakeServer& server) {
    // Afterwards the server holds exactly four verbs: 29, 26, 27 and 0x9100. The client info stays
    // in the proxy, and the sign-on brings no answer as long as askAuth is off, so the two
    // receive() calls match the two answers.
    send(c, shortVerb(29, ""));
    EXPECT_EQ(receive(c), identifyResp());
    send(c, signOn("node1") + signOnEnhanced(""));
    send(c, getClientInfoResp("secret"));
    send(c, psQry("standard"));
    EXPECT_EQ(receive(c), psQryResp());
    ASSERT_TRUE(server.waitFor(0x9100));
  }
  // SignOff: the relay ends, signs the agent off and closes the client's
  // stream.
  void endSession(commObj* c) {
    send(c, shortVerb(20, ""));
    EXPECT_EQ(receive(c, true), "");
  }
  std::vector<commObj*> clients_;
};

TEST_F(LanFreeTest, IdentifyAsksTheAgentForTheServerAndRelaysItsAnswer) {
  FakeServer server;
  FakeAgent agent(server.peer.port(), "secret", false);
  ASSERT_TRUE(agent.ready());
  commObj* c = connect();
  send(c, shortVerb(29, ""));
  EXPECT_EQ(receive(c), identifyResp());
  // Connection 0 is the configuration query, which the proxy ends with its own SignOff. A sign-on
  // for a transaction would be a separate connection 1.
  auto conns = agent.connections();
  ASSERT_GE(conns.size(), 1u);
  // Identify, QueryConfig (byte 12 = 1), SignOff: exactly these bytes.
  std::vector<std::string> want = {shortVerb(29, ""),
                                   std::string("\0\0\x08\xA5\0\0\x92\0\0\0\0\x1D\x01", 13) + std::string(16, '\0'),
                                   shortVerb(20, "")};
  EXPECT_EQ(conns[0], want);
  ASSERT_TRUE(server.waitFor(29));
  EXPECT_EQ(server.received(), std::vector<std::string>{shortVerb(29, "")});
  EXPECT_EQ(server.peer.accepts(), 1);
  endSession(c);
}

TEST_F(LanFreeTest, SignOnIsForwardedUnchangedAndTheClientInfoIsKept) {
  FakeServer server;
  FakeAgent agent(server.peer.port(), "secret", false);
  commObj* c = connect();
  send(c, shortVerb(29, ""));
  receive(c);
  // All verbs go out in one write, so the relay also has to split a stream that holds several.
  // SignOff comes last, and once the server has it, everything forwarded earlier has arrived too.
  send(c, signOn("node1") + signOnEnhanced("other") + getClientInfoResp("secret") + shortVerb(20, ""));
  ASSERT_TRUE(server.waitFor(20));
  std::vector<std::string> want = {shortVerb(29, ""), signOn("node1"), signOnEnhanced("other"), shortVerb(20, "")};
  EXPECT_EQ(server.received(), want) << "GetClientInfoResp is never forwarded";
  EXPECT_EQ(receive(c, true), "");
}

TEST_F(LanFreeTest, ServerChallengeMakesTheProxyAskTheClientForItsInfo) {
  FakeServer server;
  server.askAuth = true;
  FakeAgent agent(server.peer.port(), "secret", false);
  commObj* c = connect();
  send(c, shortVerb(29, ""));
  receive(c);
  send(c, signOn("node1") + signOnEnhanced(""));
  // GetClientInfo (extended, 33 bytes, zero body) before the server's verb.
  EXPECT_EQ(receive(c), std::string("\0\0\x08\xA5\0\x01\0\x02\0\0\0\x21", 12) + std::string(21, '\0'));
  EXPECT_EQ(codeOf(receive(c)), 58u);
  endSession(c);
}

TEST_F(LanFreeTest, PSQryReachesTheServerAsPSQryEnhancedWithTheAgentsName) {
  FakeServer server;
  FakeAgent agent(server.peer.port(), "secret", false);
  commObj* c = connect();
  startSession(c, server);
  // The length 0x33 is 51: 37 fixed bytes plus 14 of text. The two offset and length pairs are 0/8
  // for "STANDARD", the client's "standard" in capitals, and 8/6 for "AGENT1", the name from the
  // agent's configuration answer.
  std::string want = std::string("\0\0\x08\xA5\0\0\x91\0\0\0\0\x33\x01\0\0\0\x08\0\x08\0\x06", 21) +
                     std::string(16, '\0') + "STANDARDAGENT1";
  auto got = server.received();
  ASSERT_EQ(codes(got).back(), 0x9100u);
  EXPECT_EQ(got.back(), want);
  for (const std::string& v : got) {
    EXPECT_NE(codeOf(v), 160u) << "the client's PSQry itself is not forwarded";
  }
  endSession(c);
}

// A transaction goes whole to the peer its first insert chooses.
struct RouteCase {
  const char* name;
  // Code of the verb that follows BeginTxn. It need not be an insert: the retrieve cases use 72
  // and 73.
  unsigned insert;  // 0: none
  // Management class put at byte 21. In policyData() class 5 has the LAN-free flag, class 6 does
  // not, and 77 is not defined.
  unsigned mc;
  bool force;
  bool toAgent;
};

class LanFreeRoute : public LanFreeTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(LanFreeRoute, TheTransactionGoesWholeToOnePeer) {
  const RouteCase& rc = GetParam();
  FakeServer server;
  FakeAgent agent(server.peer.port(), "secret", true);
  commObj* c = connect();
  startSession(c, server);
  // Set after the policy answer and before the transaction, because the route is chosen when the
  // verb after BeginTxn arrives.
  if (rc.force) testFlags[TF_FORCELANFREEDEST].on = 1;
  std::vector<std::string> txn = {shortVerb(18, "")};
  if (rc.insert) txn.push_back(backIns(rc.insert, rc.mc));
  txn.push_back(shortVerb(19, std::string(2, '\0')));
  for (const std::string& v : txn) send(c, v);
  // Both peers answer with the same bytes, so this shows only that the transaction ended. Which
  // way it went is read from what each peer received.
  EXPECT_EQ(receive(c), endTxnAnswer(1));
  // Used as before - 1: four verbs precede the transaction, so its first verb is at index 4 of the
  // server's list.
  size_t before = 5;  // Identify, SignOn, SignOnEnhanced, PSQryEnhanced
  if (rc.toAgent) {
    ASSERT_TRUE(agent.waitFor(1, 19));
    auto conns = agent.connections();
    ASSERT_EQ(conns.size(), 2u);
    // The agent asks for authentication here, so verb 58 comes twice: first the proxy's challenge,
    // then its reply to the agent's.
    std::vector<unsigned> signOnCodes = {29, 26, 27, 58, 58};
    // The wait above makes EndTxn the newest verb, and SignOff is not sent before endSession(), so
    // the transaction is the end of the list.
    std::vector<std::string> tail(conns[1].end() - (long)txn.size(), conns[1].end());
    EXPECT_EQ(tail, txn);
    std::vector<unsigned> agentCodes = codes(conns[1]);
    ASSERT_GE(agentCodes.size(), 5u);
    EXPECT_EQ(std::vector<unsigned>(agentCodes.begin(), agentCodes.begin() + 5), signOnCodes);
    EXPECT_EQ(agent.authChecked.load(), 1) << "the agent saw the password proved";
    // The agent's SignOn is the client's, rebuilt: level 102 for a node.
    const std::string& so = conns[1][1];
    EXPECT_EQ((unsigned char)so[4], 102);
    EXPECT_EQ((unsigned char)so[10], 2);
    // The texts start at byte 42. The node arrives in capitals although the client sent "node1",
    // while the owner keeps its case.
    EXPECT_EQ(str16(so, 11, 13, 42), "NODE1");
    EXPECT_EQ(str16(so, 15, 17, 42), "owner1");
    EXPECT_EQ(server.received().size(), before - 1) << "nothing of the transaction reached the server";
  } else {
    ASSERT_TRUE(server.waitFor(19));
    auto got = server.received();
    std::vector<std::string> tail(got.begin() + (long)before - 1, got.end());
    EXPECT_EQ(tail, txn);
    // The one connection is the configuration query; a route to the server must not cost an agent
    // sign-on.
    EXPECT_EQ(agent.connections().size(), 1u) << "the agent was not signed on";
  }
  endSession(c);
  ASSERT_TRUE(server.waitFor(20));
  if (rc.toAgent) {
    EXPECT_TRUE(agent.waitFor(1, 20)) << "the agent is signed off at the end";
  }
}

// Inserts 141, 137 and 198 follow the flag of their class. Retrieves 72 and 73 go to the agent
// although their class is 0, and verb 24 goes to the server although it carries class 5, so both
// the code and the class matter. Forced shows the test flag overruling class 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanFreeRoute,
    ::testing::Values(RouteCase{"LanFreeClass", 141, 5, false, true}, RouteCase{"LanFreeArchive", 137, 5, false, true},
                      RouteCase{"LanFreeEnhanced", 198, 5, false, true},
                      RouteCase{"ServerClass", 141, 6, false, false},
                      RouteCase{"UnknownClass", 141, 77, false, false},
                      RouteCase{"Forced", 141, 6, true, true}, RouteCase{"NoInsert", 0, 0, false, false},
                      RouteCase{"Retrieve", 72, 0, false, true}, RouteCase{"RetrievePartial", 73, 0, false, true},
                      RouteCase{"OtherVerbFirst", 24, 5, false, false}),
    [](const ::testing::TestParamInfo<RouteCase>& i) { return std::string(i.param.name); });

TEST_F(LanFreeTest, AgentRefusingThePasswordSendsTheTransactionToTheServer) {
  FakeServer server;
  // With another password the agent derives another key, so decrypting the proxy's block does not
  // give back its random values. The reply then cannot contain the proof the proxy looks for, and
  // the held BeginTxn has to go to the server.
  FakeAgent agent(server.peer.port(), "wrong", true);
  commObj* c = connect();
  startSession(c, server);
  std::vector<std::string> txn = {shortVerb(18, ""), backIns(141, 5), shortVerb(19, std::string(2, '\0'))};
  for (const std::string& v : txn) send(c, v);
  EXPECT_EQ(receive(c), endTxnAnswer(1));
  ASSERT_TRUE(server.waitFor(19));
  auto got = server.received();
  // The order matters as well as the content: the held BeginTxn must reach the server ahead of the
  // insert that released it.
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()), txn);
  auto conns = agent.connections();
  ASSERT_EQ(conns.size(), 2u);
  for (const std::string& v : conns[1]) {
    EXPECT_NE(codeOf(v), 18u) << "no part of the transaction went to the agent";
  }
  endSession(c);
}

// Which names the proxy makes the agent prove, and that every one must be.
struct ProofCase {
  const char* name;
  const char* second;
  bool badSecond;
  // 16 means the name was challenged and 0 that its block was left empty. FakeAgent starts both
  // lengths at -1, so a sign-on that never got this far matches neither.
  int node, secondLen;  // block lengths of the first SignOnAuthEx
  bool toAgent;
};
class LanFreeProof : public LanFreeTest, public ::testing::WithParamInterface<ProofCase> {};

TEST_P(LanFreeProof, EveryChallengedNameMustBeProved) {
  const ProofCase& pc = GetParam();
  FakeServer server;
  FakeAgent agent(server.peer.port(), "secret", true);
  agent.badSecondProof = pc.badSecond;
  commObj* c = connect();
  send(c, shortVerb(29, ""));
  EXPECT_EQ(receive(c), identifyResp());
  send(c, signOn("node1") + signOnEnhanced(pc.second) + getClientInfoResp("secret") + psQry("standard"));
  EXPECT_EQ(receive(c), psQryResp());
  // The whole transaction is sent at once, so the insert and EndTxn are already waiting while the
  // proxy signs on to the agent.
  send(c, shortVerb(18, "") + backIns(141, 5) + shortVerb(19, std::string(2, '\0')));
  EXPECT_EQ(receive(c), endTxnAnswer(1));
  EXPECT_EQ(agent.blockLengths[0].load(), pc.node);
  EXPECT_EQ(agent.blockLengths[1].load(), pc.secondLen);
  auto conns = agent.connections();
  ASSERT_EQ(conns.size(), 2u);
  int begins = 0;
  // BeginTxn, code 18, is counted in the sign-on connection only. It must be absent when any proof
  // failed, since it would open a transaction the agent never finishes.
  for (const std::string& v : conns[1]) begins += codeOf(v) == 18;
  EXPECT_EQ(begins, pc.toAgent ? 1 : 0);
  endSession(c);
}

// SameName sends "NODE1", which equals the node once that is in capitals, so one proof is enough
// and it travels in the second block: lengths 0 and 16. SecondNotProved differs from TwoNames only
// in the agent's wrong second proof, and that alone must turn the route.
INSTANTIATE_TEST_SUITE_P(Cases, LanFreeProof,
                         ::testing::Values(ProofCase{"NodeOnly", "", false, 16, 0, true},
                                           ProofCase{"SameName", "NODE1", false, 0, 16, true},
                                           ProofCase{"TwoNames", "admin2", false, 16, 16, true},
                                           ProofCase{"SecondNotProved", "admin2", true, 16, 16, false}),
                         [](const ::testing::TestParamInfo<ProofCase>& i) { return std::string(i.param.name); });

TEST_F(LanFreeTest, ASecondLanFreeTransactionReusesTheAgentSession) {
  FakeServer server;
  FakeAgent agent(server.peer.port(), "secret", false);
  commObj* c = connect();
  startSession(c, server);
  send(c, shortVerb(18, ""));
  send(c, backIns(141, 5));
  send(c, shortVerb(19, std::string(2, '\0')));
  // Waiting for the answer keeps the transactions apart, so the second BeginTxn is held and routed
  // afresh.
  EXPECT_EQ(receive(c), endTxnAnswer(1));
  // A second LAN-free transaction: the agent is already signed on.
  send(c, shortVerb(18, ""));
  send(c, backIns(141, 5));
  send(c, shortVerb(19, std::string(2, '\0')));
  EXPECT_EQ(receive(c), endTxnAnswer(1));
  auto conns = agent.connections();
  // Still two connections after two transactions, the query and one sign-on; a new sign-on for the
  // second transaction would make three.
  ASSERT_EQ(conns.size(), 2u);
  int begins = 0;
  for (const std::string& v : conns[1]) begins += codeOf(v) == 18;
  EXPECT_EQ(begins, 2);
  EXPECT_NE(commtest::traced().find("In deferred txn MC has bLanFreeDest=TRUE. Set dest to StorAgent.\n"),
            std::string::npos);
  endSession(c);
}

TEST_F(LanFreeTest, TheAgentsSignOnVerbsNeverReachTheClient) {
  FakeServer server;
  FakeAgent agent(server.peer.port(), "secret", false);
  // Just before its EndTxn answer the agent now also sends verbs 17, 22, 30, 59, 58, 31 and 28.
  // The trace line checked below is for 59, which is 3B in hexadecimal.
  agent.signOnNoise = true;
  commObj* c = connect();
  startSession(c, server);
  send(c, shortVerb(18, "") + backIns(141, 5) + shortVerb(19, std::string(2, '\0')));
  EXPECT_EQ(receive(c), endTxnAnswer(1)) << "the first verb the client gets is the EndTxn answer";
  EXPECT_NE(commtest::traced().find("Received verb 3B from Storage Agent NOT proxying to client\n"), std::string::npos);
  endSession(c);
}

TEST_F(LanFreeTest, AnAgentGoneAfterTheQuerySendsTheTransactionToTheServer) {
  FakeServer server;
  commObj* c = nullptr;
  {
    // The inner scope destroys the agent, and with it the pipe, once the session is set up. The
    // proxy already has the server's address, so only its later sign-on attempt fails.
    FakeAgent agent(server.peer.port(), "secret", false);
    c = connect();
    startSession(c, server);
  }
  std::vector<std::string> txn = {shortVerb(18, ""), backIns(141, 5), shortVerb(19, std::string(2, '\0'))};
  for (const std::string& v : txn) send(c, v);
  EXPECT_EQ(receive(c), endTxnAnswer(1));
  auto got = server.received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()), txn);
  endSession(c);
}

TEST_F(LanFreeTest, TheServerSessionUsesTheAgentsAddressAndTheFixedTcpSettings) {
  commtest::Peer peer;
  // Declared after the peer, so the proxy is destroyed while the peer still exists. The address
  // and port, which otherwise come from the agent, are set by hand, so this test needs no pipe.
  DccVsLanFreeProtocol p;
  *p.serverAddress = "127.0.0.1";
  *p.serverPort = std::to_string(peer.port()).c_str();
  ASSERT_EQ(p.CreateSessionToServer(), 0);
  // The block is packed: its numbers are compared by value (+).
  const commTcpInfo& t = p.serverComm->commMethodInfo.tcp;
  EXPECT_STREQ(t.tcpServerAddr, "127.0.0.1");
  EXPECT_EQ(+t.tcpPortNum, peer.port());
  // The numbers are written out instead of using the LF_ constants, so changing a constant by
  // accident fails here.
  EXPECT_EQ(+t.tcpClientPortNum, 1501u);
  EXPECT_EQ(+t.tcpWindowSize, 32768u);
  EXPECT_EQ(+t.tcpBuffSize, 31744u);
  EXPECT_EQ(+t.tcpDebug, 0u);
  EXPECT_EQ(+t.tcpDelay, 0u);
  EXPECT_TRUE(p.serverSess->isSignedOn());
  // The peer may count the connection a little after the open returns, hence a wait of up to three
  // seconds.
  for (int i = 0; i < 300 && peer.accepts() == 0; ++i) Sleep(10);
  EXPECT_EQ(peer.accepts(), 1);
}

TEST_F(LanFreeTest, ALongBeginTxnIsNotHeldButGoesToTheServer) {
  FakeServer server;
  FakeAgent agent(server.peer.port(), "secret", false);
  commObj* c = connect();
  startSession(c, server);
  // 4 header bytes and 40 of body make 44, more than the 20 of LF_HELD_TXN_SIZE. The insert of
  // class 5 would otherwise choose the agent, but it has to follow its BeginTxn to the server.
  std::string longBegin = shortVerb(196, std::string(40, 'x'));
  send(c, longBegin);
  send(c, backIns(141, 5));
  send(c, shortVerb(19, std::string(2, '\0')));
  EXPECT_EQ(receive(c), endTxnAnswer(1));
  auto got = server.received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[got.size() - 3], longBegin);
  EXPECT_EQ(agent.connections().size(), 1u);
  endSession(c);
}

TEST_F(LanFreeTest, LosingTheServerEndsTheClientsWait) {
  FakeServer server;
  FakeAgent agent(server.peer.port(), "secret", false);
  commObj* c = connect();
  send(c, shortVerb(29, ""));
  receive(c);
  ASSERT_TRUE(server.waitFor(29));
  // Cut only after Identify has arrived, so that the connection is known to be in use when it is
  // lost.
  server.peer.closeConnection();
  EXPECT_EQ(receive(c, true), "") << "the client's read ends instead of hanging";
}

TEST_F(LanFreeTest, NoAgentEndsTheRelayAtIdentify) {
  FakeServer server;
  commObj* c = connect();
  send(c, shortVerb(29, ""));
  EXPECT_EQ(receive(c, true), "");
  // The server's address is learned from the agent alone, so without an agent no connection to the
  // server may be tried.
  EXPECT_EQ(server.peer.accepts(), 0);
  EXPECT_NE(commtest::traced().find("This LanFree Protocol and Client Listening Loop complete with rc=-190"),
            std::string::npos);
}

}  // namespace
