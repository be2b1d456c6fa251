// The session's verb handling over a scripted transport: what ends a
// session, and that a hostile verb leaves the store as it was.
#include "session.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include "bxmem.h"
#include "des.h"
#include "rawclient.h"
#include "srvverbs.h"

namespace {

using rawc::Bytes;

class MemTransport : public bxms::Transport {
 public:
  Bytes in;
  size_t pos = 0;
  Bytes out;
  int pausedMs = 0;
  int endRc = bxms::TR_CLOSED;  // what a read past the input answers
  int readExact(void* buf, size_t n, int) override {
    if (in.size() - pos < n) {
      pos = in.size();
      return endRc;
    }
    std::memcpy(buf, in.data() + pos, n);
    pos += n;
    return bxms::TR_OK;
  }
  int writeAll(const void* buf, size_t n) override {
    const unsigned char* p = (const unsigned char*)buf;
    out.insert(out.end(), p, p + n);
    return bxms::TR_OK;
  }
  bool pause(int ms) override {
    pausedMs += ms;
    return true;
  }
  // The verbs written, split by their headers.
  std::vector<Bytes> verbs() const {
    std::vector<Bytes> v;
    size_t p = 0;
    while (p + 4 <= out.size()) {
      size_t len = out[p + 2] == 8 ? rawc::get32(out, p + 8) : rawc::get16(out, p);
      if (len < 4 || p + len > out.size()) break;
      v.emplace_back(out.begin() + (long)p, out.begin() + (long)(p + len));
      p += len;
    }
    return v;
  }
};

using rawc::cat;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bxmemInit();
    desInstallSeam();
    char tmpl[] = "/tmp/bxms-session-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_EQ(bxms::ST_OK, store_.open(dir_ + "/store"));
    bxms::NodeRecord n;
    n.name = "NODE1";
    ASSERT_EQ(0, bxms::srvKeyFromPassword("secret", CP_ASCII, n.key));
    n.registered = n.passwordSet = 1;
    ASSERT_EQ(bxms::ST_OK, store_.addNode(n));
    std::memcpy(key_, n.key, 8);
    cfg_.authentication = false;
  }
  void TearDown() override {
    store_.close();
    std::filesystem::remove_all(dir_);
  }
  int run(const Bytes& input, int endRc = bxms::TR_CLOSED) {
    io_ = MemTransport();
    io_.in = input;
    io_.endRc = endRc;
    bxms::Session s(store_, cfg_, io_, nullptr, 1, "test");
    int end = s.run();
    peakBuffer_ = s.peakBuffer();
    return end;
  }
  // The node is untouched: same key, not locked, no failures.
  void expectNodeIntact() {
    bxms::NodeRecord n;
    ASSERT_EQ(bxms::ST_OK, store_.getNode("NODE1", &n));
    EXPECT_EQ(0, std::memcmp(n.key, key_, 8));
    EXPECT_FALSE(n.locked);
    EXPECT_EQ(0, n.failedSignOns);
  }
  std::string dir_;
  bxms::Store store_;
  bxms::ServerConfig cfg_;
  MemTransport io_;
  unsigned char key_[8];
  size_t peakBuffer_ = 0;
};

const Bytes kIdentify = rawc::bare(29);
const Bytes kSignOff = rawc::bare(20);

TEST_F(SessionTest, SignOnWithAuthenticationOffAnswersInOrder) {
  Bytes in = cat({kIdentify, rawc::signOn("node1"), rawc::signOnEnhanced(), rawc::bare(24), rawc::bare(182), kSignOff});
  EXPECT_EQ(bxms::END_SIGNOFF, run(in));
  std::vector<Bytes> v = io_.verbs();
  ASSERT_EQ(6u, v.size());
  EXPECT_EQ(30, v[0][2]);  // IdentifyResp
  EXPECT_EQ(31, v[1][2]);  // SignOnEResp first ...
  EXPECT_EQ(0, v[1][4]);
  EXPECT_EQ(28, v[2][2]);  // ... then SignOnResp
  EXPECT_EQ(0, v[2][8]);
  EXPECT_EQ(0, v[2][15]);  // authentication off
  EXPECT_EQ(59, v[3][2]);  // capability 10 and a backup client: AuthResultEx, both accepted
  EXPECT_EQ(1, v[3][18]);
  EXPECT_EQ(1, v[3][19]);
  EXPECT_EQ((Bytes{0x00, 0x04, 0x18, 0xA5}), v[4]);
  EXPECT_EQ(183, v[5][2]);
  EXPECT_EQ(18u, v[5].size());
}

TEST_F(SessionTest, WithoutEnhancedSignOnOnlySignOnRespIsSent) {
  bxms::configApply(&cfg_, "capabilities", "0,1,5");
  Bytes in = cat({kIdentify, rawc::signOn("NODE1"), kSignOff});
  EXPECT_EQ(bxms::END_SIGNOFF, run(in));
  std::vector<Bytes> v = io_.verbs();
  ASSERT_EQ(3u, v.size());
  EXPECT_EQ(28, v[1][2]);
  EXPECT_EQ(17, v[2][2]);  // AuthResult: single identity
  EXPECT_EQ(1, v[2][11]);
  // The form-1 sign-on never sends SignOnEnhanced either.
  bxms::configApply(&cfg_, "capabilities", "6,10");
  EXPECT_EQ(bxms::END_SIGNOFF, run(cat({kIdentify, rawc::signOn("NODE1", 7, 1), kSignOff})));
  ASSERT_EQ(3u, io_.verbs().size());
  EXPECT_EQ(28, io_.verbs()[1][2]);
}

TEST_F(SessionTest, SignOnResultsByNodeState) {
  struct Case {
    const char* name;
    std::function<void(bxms::Store&)> prepare;
    const char* node;
    unsigned clientType;
    std::string second;
    uint8_t nodeResult, secondResult;
  } cases[] = {
      {"registered", [](bxms::Store&) {}, "NODE1", 4, "", 0, 0},
      {"unknown", [](bxms::Store&) {}, "NOBODY", 4, "", 3, 0},
      {"locked", [](bxms::Store& s) { s.setNodeLocked("NODE1", true); }, "NODE1", 4, "", 21, 0},
      {"expired", [](bxms::Store& s) { s.setNodeExpires("NODE1", 1); }, "NODE1", 4, "", 2, 0},
      {"expired, update verifier", [](bxms::Store& s) { s.setNodeExpires("NODE1", 1); }, "NODE1", 3, "", 0, 0},
      {"second identity unknown", [](bxms::Store&) {}, "NODE1", 4, "ADMIN9", 0, 3},
      {"second identity is the node", [](bxms::Store&) {}, "NODE1", 4, "NODE1", 0, 0},
      {"second identity locked", [](bxms::Store& s) { s.setNodeLocked("NODE1", true); }, "NODE1", 4, "NODE1", 21, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.setNodeLocked("NODE1", false);
    store_.setNodeExpires("NODE1", 0);
    c.prepare(store_);
    run(cat({kIdentify, rawc::signOn(c.node, c.clientType), rawc::signOnEnhanced(c.second), kSignOff}));
    std::vector<Bytes> v = io_.verbs();
    ASSERT_GE(v.size(), 3u);
    EXPECT_EQ(31, v[1][2]);
    EXPECT_EQ(c.secondResult, v[1][4]);
    EXPECT_EQ(28, v[2][2]);
    EXPECT_EQ(c.nodeResult, v[2][8]);
    // A refused sign-on gets no authentication result.
    EXPECT_EQ(c.nodeResult == 0 && c.secondResult == 0 ? 4u : 3u, v.size());
  }
}

// Every malformed or out-of-sequence verb ends the session as a protocol
// violation and leaves the node as it was.
TEST_F(SessionTest, HostileVerbsEndTheSessionOnly) {
  const Bytes signedOn = cat({kIdentify, rawc::signOn("NODE1"), rawc::signOnEnhanced()});
  Bytes longName = rawc::signOn(std::string(65, 'N'));
  Bytes nodeRefPastEnd = rawc::signOn("NODE1");
  rawc::put16(nodeRefPastEnd, 13, 200);  // node length
  Bytes authEx15 = rawc::VerbBuilder(58, 32).bytes(4, (const unsigned char*)"0123456789abcde", 15).done();
  struct Case {
    const char* name;
    Bytes input;
  } cases[] = {
      {"bad magic byte", {0x00, 0x04, 0x1D, 0xA4}},
      {"length below the header", {0x00, 0x03, 0x1D, 0xA5}},
      {"extended length below its header", {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x0B}},
      {"extended length over the largest verb",
       {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x01, 0x00, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"truncated extended header", {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00}},
      {"truncated body", {0x00, 0x40, 0x1A, 0xA5, 0x66, 0x00}},
      {"SignOn before Identify", rawc::signOn("NODE1")},
      {"unknown verb first", rawc::bare(250)},
      {"Identify with a body", {0x00, 0x05, 0x1D, 0xA5, 0x00}},
      {"node name longer than 64", cat({kIdentify, longName})},
      {"node reference past the end", cat({kIdentify, nodeRefPastEnd})},
      {"SignOnEnhanced missing", cat({kIdentify, rawc::signOn("NODE1"), rawc::bare(24)})},
      {"SignOnEnhanced cut short", cat({kIdentify, rawc::signOn("NODE1"), {0x00, 0x10, 0x1B, 0xA5, 0, 0, 0, 0, 0, 0,
                                                                           0, 0, 0, 0, 0, 0}})},
      {"unknown verb after sign-on", cat({signedOn, rawc::bare(250)})},
      {"verb not served yet", cat({signedOn, rawc::bare(179)})},
      {"VerUpd outside a transaction", cat({signedOn, rawc::VerbBuilder(218, 12).text(4, "").text(8, "X").done()})},
      {"second Identify", cat({signedOn, kIdentify})},
      {"EndTxn cut short", cat({signedOn, rawc::bare(18), {0x00, 0x05, 0x13, 0xA5, 0x01}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bxms::END_PROTOCOL, run(c.input));
    expectNodeIntact();
  }
  // With authentication on: a short handshake block.
  cfg_.authentication = true;
  EXPECT_EQ(bxms::END_PROTOCOL, run(cat({signedOn, authEx15})));
  expectNodeIntact();
  // A client that stops in the middle of a verb or after a few bytes.
  EXPECT_EQ(bxms::END_CLOSED, run({}));
  EXPECT_EQ(bxms::END_CLOSED, run(cat({kIdentify, rawc::signOn("NODE1")})));
  expectNodeIntact();
}

// Once the server has sent its sealed answer, a client that ends the
// session instead of proving has had its password guess checked: that is a
// failed sign-on, however the session ends, unless the server ended it.
TEST_F(SessionTest, AHandshakeLeftWithoutTheProofCountsAsAFailedSignOn) {
  cfg_.authentication = true;
  unsigned char block[16];
  for (int i = 0; i < 16; ++i) block[i] = (unsigned char)(0x30 + i);
  const Bytes auth = rawc::VerbBuilder(22, 8).bytes(4, block, 16).done();
  const Bytes authEx = rawc::VerbBuilder(58, 32).bytes(4, block, 16).bytes(8, block, 16).done();
  struct Case {
    const char* name;
    int endRc;
    int end;
    int failures;
  } cases[] = {
      {"connection closed", bxms::TR_CLOSED, bxms::END_CLOSED, 1},
      {"connection failure", bxms::TR_ERROR, bxms::END_IO, 1},
      {"idle time-out", bxms::TR_TIMEOUT, bxms::END_TIMEOUT, 1},
      {"server stopping", bxms::TR_STOPPING, bxms::END_STOPPING, 0},
      {"displaced by a new connection", bxms::TR_DISPLACED, bxms::END_DISPLACED, 0},
  };
  for (bool two : {false, true}) {
    bxms::configApply(&cfg_, "capabilities", two ? "0,1,5,6,10" : "0,1,5,6");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (two ? ", two identities" : ", one identity"));
      store_.noteSignOnSuccess("NODE1", 1);
      const Bytes in = cat({kIdentify, rawc::signOn("NODE1"), rawc::signOnEnhanced(two ? "NODE1" : ""),
                            two ? authEx : auth});
      EXPECT_EQ(c.end, run(in, c.endRc));
      // The sealed answer went out before the session ended.
      std::vector<Bytes> v = io_.verbs();
      ASSERT_EQ(4u, v.size());
      EXPECT_EQ(two ? 58 : 22, v[3][2]);
      bxms::NodeRecord n;
      ASSERT_EQ(bxms::ST_OK, store_.getNode("NODE1", &n));
      EXPECT_EQ(c.failures, n.failedSignOns);
    }
  }
}

TEST_F(SessionTest, VerbsAreReadWhateverTheirHeaderForm) {
  // Identify in the extended form is still Identify.
  Bytes ext = {0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x0C};
  EXPECT_EQ(bxms::END_SIGNOFF, run(cat({ext, kSignOff})));
  ASSERT_EQ(1u, io_.verbs().size());
  EXPECT_EQ(30, io_.verbs()[0][2]);
}

TEST_F(SessionTest, FaultsSetTheResultDelayAndDrop) {
  bxms::FaultRecord f;
  f.verb = 26;
  f.kind = bxms::FAULT_RESULT;
  f.value = 61;
  f.remaining = 1;
  ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  f.kind = bxms::FAULT_DELAY;
  f.value = 250;
  ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  run(cat({kIdentify, rawc::signOn("NODE1"), rawc::signOnEnhanced(), kSignOff}));
  ASSERT_GE(io_.verbs().size(), 3u);
  EXPECT_EQ(61, io_.verbs()[2][8]);
  EXPECT_EQ(250, io_.pausedMs);
  // Used up: the next sign-on is answered normally.
  run(cat({kIdentify, rawc::signOn("NODE1"), rawc::signOnEnhanced(), kSignOff}));
  EXPECT_EQ(0, io_.verbs()[2][8]);
  EXPECT_EQ(0, io_.pausedMs);

  f.verb = 29;
  f.kind = bxms::FAULT_DROP;
  f.remaining = 0;
  ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
  EXPECT_EQ(bxms::END_FAULT, run(cat({kIdentify, kSignOff})));
  EXPECT_TRUE(io_.out.empty());
}

// The sign-on results the client goes on with, the server goes on with too:
// 19 in either answer (accepted on a primary session), and a second identity
// that is the node itself refused as not registered (3) or for the node's
// reasons (21), which the client drops to go on with the node alone.
TEST_F(SessionTest, TheSignOnGoesOnWhereTheClientGoesOn) {
  struct Case {
    unsigned verb;  // the verb whose answer carries the result
    const char* second;
    int result;
    bool goesOn;
  } cases[] = {
      {27, "NODE1", 3, true},
      {27, "NODE1", 21, true},
      {27, "NODE1", 11, false},
      {27, "ADMIN9", 3, false},
      {27, "ADMIN9", 21, false},
      {27, "NODE1", 19, true},
      {27, "ADMIN9", 19, true},
      {26, "", 19, true},
      {26, "", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.verb) + " " + c.second + " " + std::to_string(c.result));
    bxms::FaultRecord f;
    f.verb = c.verb;
    f.kind = bxms::FAULT_RESULT;
    f.value = c.result;
    f.remaining = 1;
    ASSERT_EQ(bxms::ST_OK, store_.setFault(f));
    run(cat({kIdentify, rawc::signOn("NODE1"), rawc::signOnEnhanced(c.second), rawc::bare(182), kSignOff}));
    std::vector<Bytes> v = io_.verbs();
    ASSERT_GE(v.size(), 3u);
    EXPECT_EQ(c.verb == 27 ? c.result : 0, v[1][4]);
    EXPECT_EQ(c.verb == 26 ? c.result : 0, v[2][8]);
    if (c.goesOn) {
      ASSERT_EQ(5u, v.size());
      EXPECT_EQ(59, v[3][2]);
      EXPECT_EQ(183, v[4][2]) << "signed on";
    } else {
      EXPECT_EQ(3u, v.size());
    }
  }
}

TEST_F(SessionTest, OpenRegistrationRegistersOnceAndOnlyWhenOpen) {
  Bytes reg = cat({kIdentify, rawc::signOn("NEWNODE", 2), rawc::signOnEnhanced(), rawc::bare(18),
                   rawc::VerbBuilder(221, 12).text(4, "PW1").text(8, "Ann").done(),
                   Bytes{0x00, 0x06, 0x13, 0xA5, 0x01, 0x00}, kSignOff});
  // Closed: the sign-on itself is refused.
  run(reg);
  ASSERT_GE(io_.verbs().size(), 3u);
  EXPECT_EQ(3, io_.verbs()[2][8]);
  EXPECT_EQ(bxms::ST_NOT_FOUND, store_.getNode("NEWNODE", nullptr));

  cfg_.registrationOpen = true;
  EXPECT_EQ(bxms::END_SIGNOFF, run(reg));
  std::vector<Bytes> v = io_.verbs();
  ASSERT_EQ(4u, v.size());  // no authentication result for an open registration
  EXPECT_EQ((Bytes{0x00, 0x06, 0x13, 0xA5, 0x01, 0x00}), v[3]);
  bxms::NodeRecord n;
  ASSERT_EQ(bxms::ST_OK, store_.getNode("NEWNODE", &n));
  EXPECT_EQ("Ann", n.contact);
  unsigned char want[8];
  bxms::srvKeyFromPassword("pw1", CP_ASCII, want);
  EXPECT_EQ(0, std::memcmp(want, n.key, 8));

  // Again: registered already.
  run(reg);
  EXPECT_EQ((Bytes{0x00, 0x06, 0x13, 0xA5, 0x02, bxms::TXR_EXISTS}), io_.verbs()[3]);
}

// Open registration takes only the names the administrator's commands can
// name again afterwards.
TEST_F(SessionTest, OpenRegistrationRefusesNamesWithBlanksOrControlBytes) {
  cfg_.registrationOpen = true;
  for (const std::string& name : {std::string("NEW NODE"), std::string("NEW\x01NODE"), std::string("NEW\x7F")}) {
    SCOPED_TRACE(name);
    run(cat({kIdentify, rawc::signOn(name, 2), rawc::signOnEnhanced(), rawc::bare(18),
             rawc::VerbBuilder(221, 12).text(4, "PW1").text(8, "").done(), rawc::endTxn(1), kSignOff}));
    ASSERT_EQ(4u, io_.verbs().size());
    EXPECT_EQ((Bytes{0x00, 0x06, 0x13, 0xA5, 0x02, bxms::TXR_MALFORMED}), io_.verbs()[3]);
    EXPECT_EQ(bxms::ST_NOT_FOUND, store_.getNode(bxms::storeNodeName(name), nullptr));
  }
  EXPECT_EQ(1u, store_.listNodes().size()) << "only NODE1";
}

// The update verifier may sign on with an expired password to replace it;
// that sign-on opens nothing else until the new password is set.
TEST_F(SessionTest, AnExpiredPasswordServesOnlyItsUpdate) {
  const Bytes signOn3 = cat({kIdentify, rawc::signOn("NODE1", 3), rawc::signOnEnhanced()});
  const Bytes verUpd = rawc::VerbBuilder(218, 12).text(4, "SECRET").text(8, "NEWPW").done();
  const Bytes commit = rawc::endTxn(1);
  const Bytes query = cat({rawc::bare(18), rawc::fsQry("NODE1", "\x18")});
  struct Case {
    const char* name;
    Bytes after;
  } refused[] = {
      {"a query", query},
      {"an enhanced transaction", rawc::VerbBuilder(196, 20).done()},
      {"a file space in the update's transaction", cat({rawc::bare(18), rawc::fsAdd("\\\\m\\c$")})},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    store_.setNodeExpires("NODE1", 1);
    EXPECT_EQ(bxms::END_PROTOCOL, run(cat({signOn3, c.after})));
    EXPECT_EQ(0, io_.verbs().at(2)[8]) << "the update verifier is accepted";
    EXPECT_TRUE(store_.listFileSpaces("NODE1").empty());
  }
  // The update itself, then the session is an ordinary one.
  store_.setNodeExpires("NODE1", 1);
  EXPECT_EQ(bxms::END_SIGNOFF, run(cat({signOn3, rawc::bare(182), rawc::bare(18), verUpd, commit, query, kSignOff})));
  std::vector<Bytes> v = io_.verbs();
  ASSERT_EQ(7u, v.size());
  EXPECT_EQ(183, v[4][2]);
  EXPECT_EQ(rawc::endTxn(1, 0), v[5]);
  EXPECT_EQ(19, v[6][2]) << "the query's empty list";
  bxms::NodeRecord n;
  ASSERT_EQ(bxms::ST_OK, store_.getNode("NODE1", &n));
  unsigned char want[8];
  bxms::srvKeyFromPassword("newpw", CP_ASCII, want);
  EXPECT_EQ(0, std::memcmp(want, n.key, 8));
  // A password that has not expired leaves the update verifier unhindered.
  EXPECT_EQ(bxms::END_SIGNOFF, run(cat({signOn3, query, kSignOff})));
  EXPECT_EQ(19, io_.verbs().back()[2]);
}

// A capture keeps every verb in hex, but of a verb that carries a password
// or handshake material only the header.
TEST_F(SessionTest, ACaptureKeepsNoPasswordBytes) {
  cfg_.registrationOpen = true;
  const Bytes openReg = rawc::VerbBuilder(221, 12).text(4, "PW1XYZ").text(8, "Ann").done();
  const Bytes in = cat({kIdentify, rawc::signOn("NEWNODE", 2), rawc::signOnEnhanced(), rawc::bare(18), openReg,
                        Bytes{0x00, 0x06, 0x13, 0xA5, 0x01, 0x00}, kSignOff});
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  ASSERT_NE(nullptr, f);
  io_ = MemTransport();
  io_.in = in;
  {
    bxms::Session s(store_, cfg_, io_, nullptr, 1, "test");
    s.setCapture(f);
    EXPECT_EQ(bxms::END_SIGNOFF, s.run());
  }
  std::fclose(f);
  std::string cap(text, size);
  std::free(text);
  EXPECT_NE(std::string::npos, cap.find("< Identify 00041da5\n")) << cap;
  EXPECT_NE(std::string::npos, cap.find("< OpenReg 0015dda5 (17 bytes not kept)\n")) << cap;
  EXPECT_NE(std::string::npos, cap.find("> EndTxn 000613a50100\n")) << cap;
  EXPECT_EQ(std::string::npos, cap.find("505731")) << "the password's bytes: " << cap;
  ASSERT_EQ(bxms::ST_OK, store_.getNode("NEWNODE", nullptr));
}

TEST_F(SessionTest, PasswordUpdateInTheClearWithAuthenticationOff) {
  auto verUpd = [](const std::string& oldPw, const std::string& newPw) {
    return cat({rawc::bare(18), rawc::VerbBuilder(218, 12).text(4, oldPw).text(8, newPw).done(),
                Bytes{0x00, 0x06, 0x13, 0xA5, 0x01, 0x00}});
  };
  const Bytes signedOn = cat({kIdentify, rawc::signOn("NODE1"), rawc::signOnEnhanced()});
  const Bytes refusedAuth{0x00, 0x06, 0x13, 0xA5, 0x02, bxms::TXR_AUTH};
  struct Case {
    const char* name;
    bool withoutOldAllowed;
    std::string oldPw, newPw;
    Bytes want;
  } cases[] = {
      {"wrong old password", false, "WRONG", "NEWPW", refusedAuth},
      {"no old password: nothing proved the node's", false, "", "OTHERPW", refusedAuth},
      {"new password too long", false, "SECRET", std::string(65, 'P'),
       {0x00, 0x06, 0x13, 0xA5, 0x02, bxms::TXR_PASSWORD_LENGTH}},
      {"wrong old password, updates without one allowed", true, "WRONG", "OTHERPW", refusedAuth},
      {"right old password", false, "SECRET", "NEWPW", {0x00, 0x06, 0x13, 0xA5, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.updateWithoutOld = c.withoutOldAllowed;
    EXPECT_EQ(bxms::END_SIGNOFF, run(cat({signedOn, verUpd(c.oldPw, c.newPw), kSignOff})));
    ASSERT_EQ(5u, io_.verbs().size());
    EXPECT_EQ(c.want, io_.verbs()[4]);
  }
  // A transaction the client aborts changes nothing, and its answer carries
  // the client's reason: an abort with reason 0 would read as success.
  const Bytes aborted = cat({rawc::bare(18), rawc::VerbBuilder(218, 12).text(4, "NEWPW").text(8, "ABORTED").done(),
                             Bytes{0x00, 0x06, 0x13, 0xA5, 0x02, 102}});
  EXPECT_EQ(bxms::END_SIGNOFF, run(cat({signedOn, aborted, kSignOff})));
  ASSERT_EQ(5u, io_.verbs().size());
  EXPECT_EQ((Bytes{0x00, 0x06, 0x13, 0xA5, 0x02, 102}), io_.verbs()[4]);
  bxms::NodeRecord n;
  ASSERT_EQ(bxms::ST_OK, store_.getNode("NODE1", &n));
  unsigned char want[8];
  bxms::srvKeyFromPassword("newpw", CP_ASCII, want);
  EXPECT_EQ(0, std::memcmp(want, n.key, 8));

  // The setting lets the new password alone through.
  cfg_.updateWithoutOld = true;
  EXPECT_EQ(bxms::END_SIGNOFF, run(cat({signedOn, verUpd("", "LATEST"), kSignOff})));
  ASSERT_EQ(5u, io_.verbs().size());
  EXPECT_EQ((Bytes{0x00, 0x06, 0x13, 0xA5, 0x01, 0x00}), io_.verbs()[4]);
  ASSERT_EQ(bxms::ST_OK, store_.getNode("NODE1", &n));
  bxms::srvKeyFromPassword("latest", CP_ASCII, want);
  EXPECT_EQ(0, std::memcmp(want, n.key, 8));
}

// An extended header with the given code and length, then fill bytes up to
// `sent` bytes in all.
Bytes extended(uint32_t code, uint32_t length, size_t sent) {
  Bytes b = {0x00, 0x00, 0x08, 0xA5, (unsigned char)(code >> 24), (unsigned char)(code >> 16),
             (unsigned char)(code >> 8), (unsigned char)code, (unsigned char)(length >> 24),
             (unsigned char)(length >> 16), (unsigned char)(length >> 8), (unsigned char)length};
  b.resize(sent, 0x41);
  return b;
}

// The verb buffer grows with what arrives, a verb is read to its last byte
// and no further, and the largest verb is the setting's.
TEST_F(SessionTest, AVerbsMemoryGrowsOnlyAsItsBytesArrive) {
  // A megabyte announced, 3,000 bytes sent before the client stops.
  EXPECT_EQ(bxms::END_PROTOCOL, run(extended(0x1D, 1048584, 3000)));
  EXPECT_LT(peakBuffer_, 16384u);
  struct Case {
    const char* name;
    uint32_t maxVerb, length;
    size_t consumed;  // bytes the session read before it ended
  } cases[] = {
      {"whole large verb, read in steps", 1048584, 200000, 200000},
      {"exactly the largest verb", 4096, 4096, 4096},
      {"one byte over: the body is never read", 4096, 4097, 12},
      {"a megabyte over a small setting", 1024, 1048584, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.maxVerb = c.maxVerb;
    // Identify with a body: refused once it is read whole; what follows it
    // is never read.
    EXPECT_EQ(bxms::END_PROTOCOL, run(cat({extended(0x1D, c.length, c.length), kSignOff})));
    EXPECT_EQ(c.consumed, io_.pos);
    EXPECT_LE(peakBuffer_, std::max<size_t>(2 * c.consumed, 1024));
    EXPECT_TRUE(io_.out.empty());
  }
}

// Faults live in memory; a change from another connection to the store
// (an administration command) is seen at the next verb, and a counted use
// is written back for it.
TEST_F(SessionTest, FaultsSetThroughAnotherConnectionApplyAtTheNextVerb) {
  bxms::Store other;
  ASSERT_EQ(bxms::ST_OK, other.open(dir_ + "/store", false));
  const Bytes signOn = cat({kIdentify, rawc::signOn("NODE1"), rawc::signOnEnhanced(), kSignOff});
  run(signOn);
  ASSERT_GE(io_.verbs().size(), 3u);
  EXPECT_EQ(0, io_.verbs()[2][8]);
  bxms::FaultRecord f;
  f.verb = 26;
  f.kind = bxms::FAULT_RESULT;
  f.value = 61;
  f.remaining = 2;
  ASSERT_EQ(bxms::ST_OK, other.setFault(f));
  run(signOn);
  ASSERT_GE(io_.verbs().size(), 3u);
  EXPECT_EQ(61, io_.verbs()[2][8]);
  std::vector<bxms::FaultRecord> left = other.listFaults();
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(1, left[0].remaining);
  ASSERT_EQ(bxms::ST_OK, other.clearFaults(0, true));
  run(signOn);
  ASSERT_GE(io_.verbs().size(), 3u);
  EXPECT_EQ(0, io_.verbs()[2][8]);
}

// A client that sends its next verb only once the answers to the last
// have arrived: a session that kept answers back while it waits for the
// next verb would wait for ever (here: the client gives up).
class Lockstep : public bxms::Transport {
 public:
  struct Step {
    Bytes verbs;
    size_t answersBefore;  // verbs the server must have written before these are sent
  };
  std::vector<Step> steps;
  size_t step = 0, pos = 0;
  Bytes out;
  int writes = 0;
  int failWritesWith = bxms::TR_OK;
  size_t written() const {
    size_t n = 0;
    for (size_t p = 0; p + 4 <= out.size(); ++n) p += out[p + 2] == 8 ? rawc::get32(out, p + 8) : rawc::get16(out, p);
    return n;
  }
  int readExact(void* buf, size_t n, int) override {
    unsigned char* b = (unsigned char*)buf;
    while (n > 0) {
      if (step == steps.size()) return bxms::TR_CLOSED;
      if (pos == 0 && written() < steps[step].answersBefore) return bxms::TR_TIMEOUT;
      const Bytes& v = steps[step].verbs;
      size_t take = std::min(n, v.size() - pos);
      std::memcpy(b, v.data() + pos, take);
      b += take, n -= take, pos += take;
      if (pos == v.size()) ++step, pos = 0;
    }
    return bxms::TR_OK;
  }
  int writeAll(const void* buf, size_t n) override {
    ++writes;
    if (failWritesWith != bxms::TR_OK) return failWritesWith;
    const unsigned char* p = (const unsigned char*)buf;
    out.insert(out.end(), p, p + n);
    return bxms::TR_OK;
  }
  bool pause(int) override { return true; }
};

TEST_F(SessionTest, AnswersAreWrittenBeforeTheSessionWaitsForTheNextVerb) {
  Lockstep io;
  io.steps = {{kIdentify, 0},
              {cat({rawc::signOn("NODE1"), rawc::signOnEnhanced()}), 1},
              {rawc::bare(24), 4},
              {rawc::bare(24), 5},
              {kSignOff, 6}};
  bxms::Session s(store_, cfg_, io, nullptr, 1, "test");
  EXPECT_EQ(bxms::END_SIGNOFF, s.run());
  EXPECT_EQ(6u, io.written());
  EXPECT_EQ(4, io.writes);  // the sign-on's three answers in one write
}

TEST_F(SessionTest, AWriteThatFailsEndsTheSessionWithoutAnotherTry) {
  for (int failure : {bxms::TR_TIMEOUT, bxms::TR_ERROR}) {
    Lockstep io;
    io.failWritesWith = failure;
    io.steps = {{cat({kIdentify, rawc::bare(24), rawc::bare(24)}), 0}};
    bxms::Session s(store_, cfg_, io, nullptr, 1, "test");
    EXPECT_EQ(failure == bxms::TR_TIMEOUT ? bxms::END_SEND_TIMEOUT : bxms::END_IO, s.run());
    EXPECT_EQ(1, io.writes);
    EXPECT_EQ(0u, io.step);
    EXPECT_EQ(kIdentify.size(), io.pos) << "nothing is read after the answer failed";
  }
}

}  // namespace
