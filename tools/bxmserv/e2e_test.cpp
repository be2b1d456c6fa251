// The server over loopback: a raw client speaks the sign-on conversation
// byte by byte against a real bxmserv process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include "bxmem.h"
#include "bxmservfixture.h"
#include "rawclient.h"

namespace {

using orva::test::RawConnection;
using rawc::Bytes;

// The constructor does the work, so both calls run during static initialisation, before main
// starts any test.
struct CipherSetUp {
  CipherSetUp() {
    bxmemInit();
    desInstallSeam();
  }
};
const CipherSetUp kCipher;

using rawc::cat;

// Six bytes in all: length 0x0006, verb 0x13 (19), the 0xA5 mark, then 1 for commit and a zero
// reason. The server answers a committed transaction with the same six bytes, so the tests send
// this constant and also compare the reply with it. A refused update comes back with 2 and a
// reason in the last two places.
const Bytes kEndTxnCommit = {0x00, 0x06, 0x13, 0xA5, 0x01, 0x00};

// Builds verb 218 with a 12-byte fixed part and two variable fields. An empty oldPw makes the
// first field zero bytes long, which is how a test sends the new password alone. The caller
// decides whether the bytes are sealed under a session key or plain.
Bytes verUpd(const Bytes& oldPw, const Bytes& newPw) {
  return rawc::VerbBuilder(218, 12).bytes(4, oldPw.data(), oldPw.size()).bytes(8, newPw.data(), newPw.size()).done();
}

// Holds the client's half of a sign-on. signOn() must run before handshake(): it learns the
// server's code page, and the password key is made in that code page. The helpers that return a
// value use EXPECT, since ASSERT needs a void function, so they go on after a failure.
class BxmServE2E : public orva::test::BxmServTest {
 protected:
  // Identify and SignOn (with SignOnEnhanced when enhanced); returns
  // SignOnResp (and SignOnEResp in *eresp).
  Bytes signOn(RawConnection& c, const std::string& node, unsigned clientType = 4, bool enhanced = true,
               const std::string& second = "", Bytes* eresp = nullptr) {
    EXPECT_TRUE(c.connect(server_.port()));
    EXPECT_TRUE(c.send(rawc::bare(29)));
    Bytes id = c.recv();
    // A missing or short answer gives 0 here, so it shows up as a failed expectation instead of a
    // read past the buffer.
    EXPECT_EQ(30, id.size() > 2 ? id[2] : 0);
    // Byte 5 of the Identify answer is the server's code page, for example 22 once a test sets it
    // to ebcdic. It is kept for the name below and for the key in handshake().
    codePage_ = id.size() > 5 ? id[5] : 0;
    std::string n = node;
    // The conversion works in place, hence the copy of the caller's name; its length stays the
    // same.
    cuConvertToServerCP(codePage_, n.data(), n.size());
    Bytes so = rawc::signOn(n, clientType);
    if (enhanced) so = cat({so, rawc::signOnEnhanced(second)});
    EXPECT_TRUE(c.send(so));  // both at once, as the client flushes them
    // The answers come in the opposite order to the requests: 31, for the enhanced part, arrives
    // before 28, for the sign-on itself. Reading them the other way round would fail both checks.
    if (enhanced) {
      Bytes e = c.recv();
      EXPECT_EQ(31, e.size() > 2 ? e[2] : 0);
      if (eresp) *eresp = e;
    }
    Bytes r = c.recv();
    EXPECT_EQ(28, r.size() > 2 ? r[2] : 0);
    return r;
  }
  // The single-identity handshake; returns AuthResult.
  Bytes handshake(RawConnection& c, const std::string& password, rawc::Handshake* hs = nullptr) {
    rawc::Handshake local;
    // A caller that passes hs keeps the state of this exchange and can later seal() passwords
    // under its session key; otherwise the state ends with the call.
    rawc::Handshake& h = hs ? *hs : local;
    rawc::keyOf(password, codePage_, h.key);
    unsigned char block[16];
    h.firstBlock(block);
    EXPECT_TRUE(c.send(rawc::VerbBuilder(22, 8).bytes(4, block, 16).done()));
    Bytes a = c.recv();
    // 8 fixed bytes and a 16-byte block, which is why the block is opened at offset 8.
    EXPECT_EQ(24u, a.size());
    if (a.size() != 24) return {};
    // Only recorded, not acted on: the proof goes out even when the server's answer does not open.
    // The wrong-password tests need that, because they expect the server to reach its own verdict,
    // AuthResult 2, and count the failure.
    echoed_ = h.openAnswer(a.data() + 8);
    unsigned char proof[8];
    h.proof(proof);
    EXPECT_TRUE(c.send(rawc::VerbBuilder(22, 8).bytes(4, proof, 8).done()));
    Bytes r = c.recv();
    EXPECT_EQ(12u, r.size());
    return r;
  }
  // Signs on with a password, single identity; AuthResult's result byte or -1.
  int signOnWith(const std::string& node, const std::string& pw, unsigned clientType = 4) {
    RawConnection c;
    Bytes r = signOn(c, node, clientType);
    // Result 0 at byte 8 means the server goes on to the handshake. Any other value, such as 21
    // for a locked node, ends here as -1, so a refusal at SignOn can be told from a wrong
    // password, which gives 2.
    if (r.size() < 18 || r[8] != 0) return -1;
    Bytes a = handshake(c, pw);
    return a.size() == 12 ? a[11] : -1;
  }
  std::string nodeList() {
    std::string out;
    server_.admin({"node", "list"}, "", &out);
    return out;
  }
  // The first line of the list that belongs to the node, or an empty string. The space is part of
  // the comparison, so NODE1 does not match a line for NODE10. Case counts: the list shows names
  // in upper case, even for a node registered as node1.
  std::string nodeLine(const std::string& node) {
    std::istringstream in(nodeList());
    std::string line;
    while (std::getline(in, line))
      if (line.compare(0, node.size() + 1, node + " ") == 0) return line;
    return "";
  }
  // Makes the server use the one-identity exchange of verb 22, which handshake() and signOnWith()
  // speak. The TwoIds tests start without it and call it only before they check passwords with
  // signOnWith(). A failing ASSERT here leaves this helper, not the test that called it.
  void singleIdentity() { ASSERT_EQ(0, server_.set("capabilities", "0,1,5,6")); }
  int codePage_ = 21;
  // Whether the server's block opened with our key in the last handshake(); false means the two
  // sides hold different passwords.
  bool echoed_ = false;
};

TEST_F(BxmServE2E, SignsOnWithTheHandshakeAndServesPingTimeAndSignOff) {
  singleIdentity();
  ASSERT_EQ(0, server_.registerNode("node1", "Secret1"));
  RawConnection c;
  Bytes eresp;
  Bytes r = signOn(c, "node1", 4, true, "", &eresp);
  // 18 fixed bytes, then the seven letters of the server's name, BXMSERV.
  ASSERT_EQ(18u + 7u, r.size());
  EXPECT_EQ(0, r[8]);
  EXPECT_EQ(1, r[15]);  // authentication on
  EXPECT_EQ(29u, eresp.size());
  EXPECT_EQ(0, eresp[4]);
  // Registered as Secret1 and proved as secret1: the case of a password makes no difference.
  Bytes a = handshake(c, "secret1");
  EXPECT_TRUE(echoed_);  // the server knew the password
  ASSERT_EQ(12u, a.size());
  // Length 12, verb 0x11 (17, AuthResult) and the 0xA5 mark; the verdict is the last byte, 1 for
  // accepted and 2 for refused.
  EXPECT_EQ((Bytes{0x00, 0x0C, 0x11, 0xA5}), Bytes(a.begin(), a.begin() + 4));
  EXPECT_EQ(1, a[11]);
  ASSERT_TRUE(c.send(rawc::bare(24)));
  EXPECT_EQ((Bytes{0x00, 0x04, 0x18, 0xA5}), c.recv());
  ASSERT_TRUE(c.send(rawc::bare(182)));
  Bytes t = c.recv();
  ASSERT_EQ(18u, t.size());
  EXPECT_EQ(183, t[2]);
  unsigned year = rawc::get16(t, 4);
  EXPECT_GE(year, 2024u);
  // Sign-off has no answer; the server just closes the connection.
  ASSERT_TRUE(c.send(rawc::bare(20)));
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_NE(std::string::npos, nodeLine("NODE1").find(" 0 "));  // no failures
}

TEST_F(BxmServE2E, WrongPasswordIsRefusedCountedAndLocksTheNode) {
  singleIdentity();
  ASSERT_EQ(0, server_.set("lockafter", "3"));
  ASSERT_EQ(0, server_.registerNode("NODE1", "right"));
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    RawConnection c;
    ASSERT_EQ(0, signOn(c, "NODE1")[8]);
    Bytes a = handshake(c, "wrong");
    EXPECT_FALSE(echoed_);
    ASSERT_EQ(12u, a.size());
    EXPECT_EQ(2, a[11]);
  }
  std::string line = nodeLine("NODE1");
  EXPECT_NE(std::string::npos, line.find("yes")) << line;  // locked
  RawConnection c;
  // The lock is reported in SignOnResp, before any password is exchanged.
  EXPECT_EQ(21, signOn(c, "NODE1")[8]);                    // refused for the node's reasons
  EXPECT_NE(std::string::npos, server_.log().find("node 'NODE1' locked after 3 failed sign-ons"));
  ASSERT_EQ(0, server_.admin({"node", "unlock", "NODE1"}));
  EXPECT_EQ(1, signOnWith("NODE1", "right"));
  // A success clears the count: two more failures do not lock it.
  EXPECT_EQ(2, signOnWith("NODE1", "wrong"));
  EXPECT_EQ(2, signOnWith("NODE1", "wrong"));
  // With a limit of 3, the two failures above leave the count at 2. Had the earlier three still
  // counted, the node would be locked and this would return -1.
  EXPECT_EQ(1, signOnWith("NODE1", "right"));
}

// Two identities: the node and a second sign-on identity, each answered in
// one SignOnAuthEx.
class TwoIds : public BxmServE2E {
 protected:
  // Runs the exchange with the given blocks present; returns AuthResultEx.
  Bytes exchange(RawConnection& c, const std::string& password, bool nodeBlock, bool secondBlock,
                 rawc::Handshake* out = nullptr) {
    // One handshake state and one first block serve both identities, so a test that sends both
    // blocks needs the same password for both.
    rawc::Handshake h;
    rawc::keyOf(password, codePage_, h.key);
    unsigned char block[16];
    h.firstBlock(block);
    // A block left out is sent with length 0, and the server is expected to leave out the same one
    // in its answer.
    Bytes v = rawc::VerbBuilder(58, 32).bytes(4, block, nodeBlock ? 16 : 0).bytes(8, block, secondBlock ? 16 : 0).done();
    EXPECT_TRUE(c.send(v));
    Bytes a = c.recv();
    // Verb 8 uses the long header: the two length bytes are zero, a four-byte type follows the
    // mark, and the real length stands in bytes 8 to 11. The question comes between our block and
    // the server's answer to it, so the answer is read again afterwards.
    if (a.size() > 2 && a[2] == 8) {  // GetClientInfo first
      getClientInfo_ = a;
      Bytes resp(37, 0);
      resp[2] = 8, resp[3] = 0xA5, resp[5] = 0x01, resp[7] = 0x03, resp[12] = 1;
      rawc::put16(resp, 15, (unsigned)password.size());
      resp.insert(resp.end(), password.begin(), password.end());
      // Only the lowest length byte is set, so 37 plus the password must stay below 256; for pw1
      // it is 40.
      resp[11] = (unsigned char)resp.size();
      EXPECT_TRUE(c.send(resp));
      a = c.recv();
    }
    EXPECT_EQ(58, a.size() > 2 ? a[2] : 0);
    if (a.size() < 32) return {};
    // Each field is an offset and a length, two bytes apiece: the node's at 4 and 6, the second
    // identity's at 8 and 10. Offsets count from the end of the 32-byte fixed part.
    unsigned len1 = rawc::get16(a, 6), len2 = rawc::get16(a, 10);
    EXPECT_EQ(nodeBlock ? 16u : 0u, len1);
    EXPECT_EQ(secondBlock ? 16u : 0u, len2);
    unsigned char p1[8] = {}, p2[8] = {};
    echo1_ = echo2_ = false;
    if (len1 == 16) {
      echo1_ = h.openAnswer(a.data() + 32 + rawc::get16(a, 4));
      h.proof(p1);
    }
    if (len2 == 16) {
      // A copy, so that opening the second answer leaves h alone. h is what the caller gets in
      // *out and seals new passwords with, also when only the second identity sent a block.
      rawc::Handshake h2 = h;
      echo2_ = h2.openAnswer(a.data() + 32 + rawc::get16(a, 8));
      h2.proof(p2);
    }
    EXPECT_TRUE(c.send(rawc::VerbBuilder(58, 32).bytes(4, p1, len1 ? 8 : 0).bytes(8, p2, len2 ? 8 : 0).done()));
    if (out) *out = h;
    Bytes r = c.recv();
    // Byte 18 holds the verdict on the node, byte 19 the one on the second identity.
    EXPECT_EQ(44u, r.size());
    return r;
  }
  bool echo1_ = false, echo2_ = false;
  // The server's question as it arrived; stays empty when it did not ask.
  Bytes getClientInfo_;
};

TEST_F(TwoIds, TheNodeAsItsOwnSecondIdentity) {
  ASSERT_EQ(0, server_.registerNode("NODE1", "pw1"));
  RawConnection c;
  Bytes e;
  ASSERT_EQ(0, signOn(c, "NODE1", 4, true, "NODE1", &e)[8]);
  EXPECT_EQ(0, e[4]);
  Bytes r = exchange(c, "pw1", true, true);
  ASSERT_EQ(44u, r.size());
  EXPECT_TRUE(echo1_ && echo2_);
  EXPECT_EQ(1, r[18]);
  EXPECT_EQ(1, r[19]);
}

TEST_F(TwoIds, ASecondIdentitySetsTheNodesPassword) {
  ASSERT_EQ(0, server_.registerNode("NODE1", "nodepw"));
  ASSERT_EQ(0, server_.registerNode("ADMIN1", "adminpw"));
  RawConnection c;
  ASSERT_EQ(0, signOn(c, "NODE1", 4, true, "ADMIN1")[8]);
  rawc::Handshake h;
  Bytes r = exchange(c, "adminpw", false, true, &h);
  ASSERT_EQ(44u, r.size());
  EXPECT_EQ(2, r[18]);  // the node did not prove itself
  EXPECT_EQ(1, r[19]);  // the second identity did
  // Now the node's new password, without the old one, enciphered under the session key.
  ASSERT_TRUE(c.send(cat({rawc::bare(18), verUpd({}, h.seal("fresh8pw")), kEndTxnCommit})));
  EXPECT_EQ(kEndTxnCommit, c.recv());
  c.close();
  // signOnWith() speaks the one-identity exchange, so the server is switched over before the new
  // password is tried.
  singleIdentity();
  EXPECT_EQ(1, signOnWith("NODE1", "FRESH8PW"));
  EXPECT_EQ(2, signOnWith("NODE1", "nodepw"));
}

// The node proved its password in the handshake: the new one alone is
// taken, as the client sends it when it renews a generated password.
TEST_F(TwoIds, AnAuthenticatedNodeSetsItsPasswordWithTheNewOneAlone) {
  ASSERT_EQ(0, server_.registerNode("NODE1", "nodepw"));
  RawConnection c;
  ASSERT_EQ(0, signOn(c, "NODE1", 4, true, "NODE1")[8]);
  rawc::Handshake h;
  Bytes r = exchange(c, "nodepw", true, true, &h);
  ASSERT_EQ(1, r[18]);
  ASSERT_TRUE(c.send(cat({rawc::bare(18), verUpd({}, h.seal("other")), kEndTxnCommit})));
  EXPECT_EQ(kEndTxnCommit, c.recv());
  c.close();
  singleIdentity();
  EXPECT_EQ(1, signOnWith("NODE1", "OTHER"));
  EXPECT_EQ(2, signOnWith("NODE1", "nodepw"));
}

TEST_F(TwoIds, WrongPasswordFailsBothAndIsCounted) {
  ASSERT_EQ(0, server_.registerNode("NODE1", "nodepw"));
  RawConnection c;
  ASSERT_EQ(0, signOn(c, "NODE1", 4, true, "NODE1")[8]);
  Bytes r = exchange(c, "bad", true, true);
  ASSERT_EQ(44u, r.size());
  EXPECT_FALSE(echo1_ || echo2_);
  EXPECT_EQ(2, r[18]);
  EXPECT_EQ(2, r[19]);
  // Both verdicts were failures on the same node, yet the count goes up by one for the exchange,
  // not by two.
  EXPECT_NE(std::string::npos, nodeLine("NODE1").find(" 1 ")) << nodeList();
}

TEST_F(TwoIds, GetClientInfoIsAskedWhenConfigured) {
  ASSERT_EQ(0, server_.set("getclientinfo", "on"));
  ASSERT_EQ(0, server_.registerNode("NODE1", "pw1"));
  RawConnection c;
  ASSERT_EQ(0, signOn(c, "NODE1", 4, true, "NODE1")[8]);
  Bytes r = exchange(c, "pw1", true, true);
  // A long header with nothing after it: length 0x0C is the 12 bytes of the header itself.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0C}), getClientInfo_);
  ASSERT_EQ(44u, r.size());
  EXPECT_EQ(1, r[18]);
  std::string log = server_.log();
  EXPECT_NE(std::string::npos, log.find("the password matches node 'NODE1'"));
  // The log may say that the password matched but must not show it, in the case sent or in upper
  // case.
  EXPECT_EQ(std::string::npos, log.find("pw1"));
  EXPECT_EQ(std::string::npos, log.find("PW1"));
}

TEST_F(BxmServE2E, AnExpiredPasswordIsRenewedByTheUpdateVerifier) {
  singleIdentity();
  ASSERT_EQ(0, server_.registerNode("NODE1", "oldpw"));
  ASSERT_EQ(0, server_.admin({"node", "expire", "NODE1"}));
  {
    RawConnection c;
    EXPECT_EQ(2, signOn(c, "NODE1")[8]);  // the client sees 52
  }
  RawConnection c;
  // Client type 3 is let in with an expired password, where the default type 4 was refused above;
  // this is the way to renew it.
  ASSERT_EQ(0, signOn(c, "NODE1", 3)[8]);
  rawc::Handshake h;
  ASSERT_EQ(1, handshake(c, "oldpw", &h)[11]);
  // Both passwords are sealed with the state of the handshake just made, so h must come from this
  // same connection.
  ASSERT_TRUE(c.send(cat({rawc::bare(18), verUpd(h.seal("oldpw"), h.seal("newpw12")), kEndTxnCommit})));
  EXPECT_EQ(kEndTxnCommit, c.recv());
  c.close();
  EXPECT_EQ(1, signOnWith("NODE1", "newpw12"));
  EXPECT_EQ(2, signOnWith("NODE1", "oldpw"));
  EXPECT_NE(std::string::npos, nodeLine("NODE1").find(" no "));
}

TEST_F(BxmServE2E, AnOldPasswordThatDoesNotMatchKeepsThePassword) {
  singleIdentity();
  ASSERT_EQ(0, server_.registerNode("NODE1", "pw"));
  RawConnection c;
  ASSERT_EQ(0, signOn(c, "NODE1")[8]);
  rawc::Handshake h;
  ASSERT_EQ(1, handshake(c, "pw", &h)[11]);
  ASSERT_TRUE(c.send(cat({rawc::bare(18), verUpd(h.seal("nope"), h.seal("newpw")), kEndTxnCommit})));
  // 2 in place of 1 means the transaction was not committed, and 137 is the reason.
  EXPECT_EQ((Bytes{0x00, 0x06, 0x13, 0xA5, 0x02, 137}), c.recv());
  c.close();
  EXPECT_EQ(1, signOnWith("NODE1", "pw"));
}

TEST_F(BxmServE2E, OpenRegistrationThenSignOnWithThatPassword) {
  singleIdentity();
  ASSERT_EQ(0, server_.set("registration", "open"));
  {
    RawConnection c;
    Bytes r = signOn(c, "NEWBIE");
    EXPECT_EQ(3, r[8]);  // not registered (53)
    EXPECT_EQ(1, r[9]);  // registration open
  }
  RawConnection c;
  // Client type 2 signs on in order to register, so an unknown name gets result 0 while
  // registration is open. When it is closed, the same sign-on gets 3, with 2 in byte 9.
  ASSERT_EQ(0, signOn(c, "NEWBIE", 2)[8]);
  // No handshake has run, so there is no session key and the password goes as plain text.
  ASSERT_TRUE(c.send(cat({rawc::bare(18), rawc::VerbBuilder(221, 12).text(4, "REGPW").text(8, "ops desk").done(),
                          kEndTxnCommit})));
  EXPECT_EQ(kEndTxnCommit, c.recv());  // no AuthResult came before it
  c.close();
  EXPECT_NE(std::string::npos, nodeLine("NEWBIE").find("ops desk"));
  EXPECT_EQ(1, signOnWith("NEWBIE", "regpw"));

  ASSERT_EQ(0, server_.set("registration", "closed"));
  RawConnection d;
  Bytes r = signOn(d, "OTHER", 2);
  EXPECT_EQ(3, r[8]);
  EXPECT_EQ(2, r[9]);
}

TEST_F(BxmServE2E, AuthenticationOffAcceptsWithoutAHandshake) {
  singleIdentity();
  ASSERT_EQ(0, server_.set("authentication", "off"));
  ASSERT_EQ(0, server_.registerNode("NODE1", "pw"));
  RawConnection c;
  Bytes r = signOn(c, "NODE1");
  EXPECT_EQ(0, r[8]);
  EXPECT_EQ(0, r[15]);
  // The server sends AuthResult by itself here; calling handshake() would send blocks it does not
  // wait for.
  Bytes a = c.recv();
  ASSERT_EQ(12u, a.size());
  EXPECT_EQ(17, a[2]);
  EXPECT_EQ(1, a[11]);
  // Still no sign-on for a node that is not registered.
  RawConnection d;
  EXPECT_EQ(3, signOn(d, "STRANGER")[8]);
}

TEST_F(BxmServE2E, EbcdicServerConvertsTextsAndKeys) {
  singleIdentity();
  ASSERT_EQ(0, server_.set("codepage", "ebcdic"));
  ASSERT_EQ(0, server_.registerNode("NODE1", "pw9"));
  RawConnection c;
  Bytes r = signOn(c, "NODE1");
  EXPECT_EQ(22, codePage_);
  ASSERT_EQ(0, r[8]);
  // BXMSERV in the server code page.
  EXPECT_EQ((Bytes{0xC2, 0xE7, 0xD4, 0xE2, 0xC5, 0xD9, 0xE5}), Bytes(r.begin() + 18, r.end()));
  // Accepted only when both sides made the key from the same password bytes, so this also checks
  // the conversion to code page 22.
  EXPECT_EQ(1, handshake(c, "pw9")[11]);
}

TEST_F(BxmServE2E, FaultsAnswerAResultDropOrDelay) {
  singleIdentity();
  ASSERT_EQ(0, server_.registerNode("NODE1", "pw"));
  ASSERT_EQ(0, server_.admin({"fault", "set", "--verb", "SignOn", "--result", "61"}));
  {
    RawConnection c;
    EXPECT_EQ(61, signOn(c, "NODE1")[8]);
  }
  ASSERT_EQ(0, server_.admin({"fault", "set", "--verb", "SignOnAuth", "--result", "4", "--times", "1"}));
  // Clears the fault of this one verb and leaves the SignOnAuth one in place. Without it the
  // sign-on would still end with 61 and not get as far as the handshake.
  ASSERT_EQ(0, server_.admin({"fault", "clear", "--verb", "SignOn"}));
  EXPECT_EQ(4, signOnWith("NODE1", "pw"));
  EXPECT_EQ(1, signOnWith("NODE1", "pw"));  // used up

  ASSERT_EQ(0, server_.admin({"fault", "drop-after", "--verb", "Identify"}));
  {
    RawConnection c;
    ASSERT_TRUE(c.connect(server_.port()));
    ASSERT_TRUE(c.send(rawc::bare(29)));
    EXPECT_TRUE(c.closedByPeer());
  }
  // Without a verb all faults go. The drop after Identify must be gone before signOn() can work
  // again.
  ASSERT_EQ(0, server_.admin({"fault", "clear"}));
  ASSERT_EQ(0, server_.admin({"fault", "delay", "--verb", "SignOn", "--ms", "400"}));
  std::string list;
  server_.admin({"fault", "list"}, "", &list);
  EXPECT_NE(std::string::npos, list.find("SignOn")) << list;
  EXPECT_NE(std::string::npos, list.find("delay")) << list;
  auto t0 = std::chrono::steady_clock::now();
  {
    RawConnection c;
    EXPECT_EQ(0, signOn(c, "NODE1")[8]);
  }
  // Only a lower bound is checked, since a busy machine may take longer than the delay.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_NE(std::string::npos, server_.log().find("fault: dropping the connection after Identify"));
}

TEST_F(BxmServE2E, ABadHeaderClosesThatSessionOnly) {
  singleIdentity();
  ASSERT_EQ(0, server_.registerNode("NODE1", "pw"));
  RawConnection good;
  ASSERT_TRUE(good.connect(server_.port()));
  ASSERT_TRUE(good.send(rawc::bare(29)));
  ASSERT_FALSE(good.recv().empty());
  // Each case breaks one rule of the header: the fourth byte is 0x20 and not 0xA5; a length of 2
  // is less than the four header bytes; the long length is 0xFFFFFFF0, close to 4 GiB; verb 0xFE
  // is not known. The server must close without waiting for more bytes.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"bad magic", {0x47, 0x45, 0x54, 0x20, 0x2F, 0x20}},
      {"length below the header", {0x00, 0x02, 0x1D, 0xA5}},
      {"huge extended length", {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x00, 0x1A, 0xFF, 0xFF, 0xFF, 0xF0}},
      {"unknown verb", {0x00, 0x04, 0xFE, 0xA5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection bad;
    ASSERT_TRUE(bad.connect(server_.port()));
    ASSERT_TRUE(bad.send(c.bytes));
    EXPECT_TRUE(bad.closedByPeer());
  }
  // The first session goes on.
  std::string n = "NODE1";
  // Sent by hand because signOn() would connect again, and this must be the session opened before
  // the bad ones. The name goes unconverted and codePage_ keeps its initial 21, which fits the
  // server's default code page.
  ASSERT_TRUE(good.send(cat({rawc::signOn(n), rawc::signOnEnhanced()})));
  EXPECT_EQ(31, good.recv()[2]);
  EXPECT_EQ(0, good.recv()[8]);
  Bytes a = handshake(good, "pw");
  ASSERT_EQ(12u, a.size());
  EXPECT_EQ(1, a[11]);
  EXPECT_NE(std::string::npos, server_.log().find("bad verb header"));
}

// Authentication off proves no password: a VerUpd must carry the node's
// old one, unless the setting allows the new one alone.
TEST_F(BxmServE2E, WithoutAuthenticationAPasswordUpdateNeedsTheOldOne) {
  singleIdentity();
  ASSERT_EQ(0, server_.set("authentication", "off"));
  ASSERT_EQ(0, server_.registerNode("NODE1", "pw"));
  // One whole session per update. The passwords go as plain bytes, since no handshake has made a
  // session key.
  auto update = [&](const std::string& oldPw, const std::string& newPw) {
    RawConnection c;
    EXPECT_EQ(0, signOn(c, "NODE1")[8]);
    EXPECT_EQ(17, c.recv()[2]);  // AuthResult at once
    Bytes o(oldPw.begin(), oldPw.end()), n(newPw.begin(), newPw.end());
    EXPECT_TRUE(c.send(cat({rawc::bare(18), verUpd(o, n), kEndTxnCommit})));
    return c.recv();
  };
  const Bytes refused = {0x00, 0x06, 0x13, 0xA5, 0x02, 137};
  EXPECT_EQ(refused, update("", "TAKEN"));
  EXPECT_NE(std::string::npos, server_.log().find("refused: no old password and no authentication"));
  EXPECT_EQ(refused, update("WRONG", "TAKEN"));
  // The old password was registered as pw; PW matches it.
  EXPECT_EQ(kEndTxnCommit, update("PW", "SECOND"));
  ASSERT_EQ(0, server_.set("updatewithoutold", "on"));
  EXPECT_EQ(kEndTxnCommit, update("", "THIRD"));
  // The key the store holds is the last password's.
  ASSERT_EQ(0, server_.set("authentication", "on"));
  EXPECT_EQ(1, signOnWith("NODE1", "third"));
  EXPECT_EQ(2, signOnWith("NODE1", "second"));
}

TEST_F(BxmServE2E, SessionListShowsTheSessionsInProgress) {
  singleIdentity();
  ASSERT_EQ(0, server_.set("authentication", "off"));
  ASSERT_EQ(0, server_.registerNode("NODE1", "pw"));
  RawConnection c;
  ASSERT_EQ(0, signOn(c, "NODE1")[8]);
  ASSERT_EQ(17, c.recv()[2]);
  std::string out;
  ASSERT_EQ(0, server_.admin({"session", "list"}, "", &out));
  EXPECT_NE(std::string::npos, out.find("NODE1")) << out;
  EXPECT_NE(std::string::npos, out.find("signed on")) << out;
  ASSERT_TRUE(c.send(rawc::bare(20)));
  EXPECT_TRUE(c.closedByPeer());
  // The session may stay listed for a moment after its connection closed, so the list is asked
  // again for up to 100 times 20 ms, about two seconds.
  for (int i = 0; i < 100 && out.find("NODE1") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server_.admin({"session", "list"}, "", &out);
  }
  EXPECT_EQ(std::string::npos, out.find("NODE1")) << out;
}

TEST_F(BxmServE2E, ManySessionsSignOnAtOnce) {
  singleIdentity();
  ASSERT_EQ(0, server_.set("lockafter", "0"));  // the failures below must not lock NODE2
  ASSERT_EQ(0, server_.registerNode("NODE1", "pw"));
  ASSERT_EQ(0, server_.registerNode("NODE2", "pw2"));
  constexpr int kThreads = 24;
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      bool wrong = i % 4 == 3;
      // The wrong passwords fall on i = 3, 7, 11, 15, 19 and 23, all odd and so all on NODE2. That
      // makes 6 refused and 18 accepted out of 24. A return of -1 counts as refused too.
      int r = signOnWith(i % 2 ? "NODE2" : "NODE1", wrong ? "bad" : (i % 2 ? "pw2" : "pw"));
      (r == 1 ? accepted : refused)++;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads * 3 / 4, accepted.load());
  EXPECT_EQ(kThreads / 4, refused.load());
}

TEST_F(BxmServE2E, SigtermEndsOpenSessionsAndExitsCleanly) {
  RawConnection a, b;
  ASSERT_TRUE(a.connect(server_.port()));
  ASSERT_TRUE(b.connect(server_.port()));
  ASSERT_TRUE(a.send(rawc::bare(29)));
  ASSERT_FALSE(a.recv().empty());
  // Three of the four header bytes, so the server is left waiting for the last one. The other
  // session waits between two verbs; stopping has to end both kinds of wait.
  ASSERT_TRUE(b.send({0x00, 0x10, 0x1A}));  // in the middle of a header
  // Gives the server time to read the partial header before it is told to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0, server_.stop());
  EXPECT_TRUE(a.closedByPeer(1000));
  EXPECT_TRUE(b.closedByPeer(1000));
  EXPECT_NE(std::string::npos, server_.log().find("stopped"));
  ASSERT_EQ(0, server_.start());  // for TearDown
}

}  // namespace
