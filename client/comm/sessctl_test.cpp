// Session control over the scripted method: the verbs the client sends are
// compared with bytes written from the layouts, and the server's side is a
// small scripted peer that answers with hand-built verbs.
#include "sessctl.h"
#include <gtest/gtest.h>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>
#include "commtest.h"
#include "des.h"
#include "desseam.h"
#include "inclexcl.h"
#include "optblock.h"
#include "optvalues.h"
#include "psq.h"
#include "srvopt.h"
#include "srvseam.h"
#include "orva/host.h"
#include "prompt.h"
#include "pswd.h"
#include "sess.h"
#include "verbs_signon.h"

namespace {

using Bytes = std::string;
// Each int is narrowed to one char, so a value such as 0xA5 may be written as it is. The string
// carries its length, so zero bytes inside a verb are kept.
Bytes B(std::initializer_list<int> bytes) {
  Bytes s;
  for (int b : bytes) s.push_back((char)b);
  return s;
}
// Big-endian and cut to 16 bits: u16(0x0118) gives 01 18. Lengths, offsets and version parts of
// the hand-built verbs go through here.
Bytes u16(unsigned v) { return B({(int)((v >> 8) & 0xFF), (int)(v & 0xFF)}); }
Bytes u32(unsigned v) { return u16(v >> 16) + u16(v & 0xFFFF); }
Bytes zeros(size_t n) { return Bytes(n, '\0'); }
// The four-byte verb header: a two-byte length, the code and 0xA5. The length counts the header
// too, so callers add 4 to the size of their body; hdr(0x13, 6) stands before a body of two bytes.
Bytes hdr(unsigned code, size_t length) { return u16((unsigned)length) + B({(int)code, 0xA5}); }

// A verb without a body has length 4, the header alone.
const Bytes kIdentify = B({0x00, 0x04, 0x1D, 0xA5});
const Bytes kSignOff = B({0x00, 0x04, 0x14, 0xA5});
const Bytes kPing = B({0x00, 0x04, 0x18, 0xA5});
const Bytes kBeginTxn = B({0x00, 0x04, 0x12, 0xA5});
const Bytes kEndTxnCommit = B({0x00, 0x06, 0x13, 0xA5, 0x01, 0x00});
const Bytes kDate1 = B({0x07, 0xE8, 0x03, 0x04, 0x05, 0x06, 0x07});  // 2024-03-04 05:06:07
const Bytes kDate2 = B({0x07, 0xE7, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});  // 2023-11-12 13:14:15

// ---- the server's answers, from the layouts ----
Bytes identifyResp(const unsigned char caps[16]) {
  Bytes name = "SRV1", type = "TESTTYPE";
  // After the date come two text references of offset and length, (0, 4) for the name and (4, 8)
  // for the type, then the version 5.1.2.3. The offsets count from the start of the text area
  // behind the capability bytes, so changing either text means changing its reference.
  Bytes v = B({102, 21}) + kDate1 + u16(0) + u16(4) + u16(4) + u16(8) + u16(5) + u16(1) + u16(2) + u16(3) +
            Bytes((const char*)caps, 16) + name + type;
  return hdr(0x1E, 4 + v.size()) + v;
}
// The result lands at byte 8 of the verb, the registration flag at 9 and the authentication value
// at 15, counted with the header. The reference (0, 5) covers the text HELLO.
Bytes signOnResp(int result, int registration, int authentication) {
  Bytes text = "HELLO";
  Bytes v = u16(0) + u16(5) + B({result, registration, 3, 0, 0, 0, 0, authentication}) + u16(40) + text;
  return hdr(0x1C, 4 + v.size()) + v;
}
// The result is the first byte after the header. It is answered in front of SignOnResp, and the
// client depends on that order.
Bytes signOnEResp(int result) {
  Bytes v = B({result}) + u16(0) + u16(0) + u32(60) + u16(0) + u16(0) + B({1}) + zeros(11);
  return hdr(0x1F, 4 + v.size()) + v;
}
// 12 is the header of 4, the date of 7 and the result byte. Result 1 accepts the client and 2
// refuses it.
Bytes authResult(int result, const Bytes& date = kDate1) { return hdr(0x11, 12) + date + B({result}); }
// Two dates and two result bytes, the first of each pair for the node and the second for the
// second identity. The dates differ so that a test can tell which identity's date the session
// kept.
Bytes authResultEx(int r1, int r2) {
  Bytes v = kDate1 + kDate2 + B({r1, r2}) + u16(0) + u16(0) + zeros(20);
  return hdr(0x3B, 4 + v.size()) + v;
}
Bytes signOnAuth(const Bytes& data) { return hdr(0x16, 8 + data.size()) + u16(0) + u16((unsigned)data.size()) + data; }
// Vote 1 with reason 0 is a commit. Vote 2 refuses the transaction, and the reason is then the
// code the client reports.
Bytes endTxn(int vote, int reason) { return hdr(0x13, 6) + B({vote, reason}); }

// A verb taken apart.
struct Verb {
  unsigned code;
  Bytes bytes;
};
// Cuts one flush into its verbs. A verb has to lie whole within the flush to be seen: a length
// that runs past the end stops the loop, and so does one below 4, which would otherwise keep p
// from moving past a header.
std::vector<Verb> split(const Bytes& chunk) {
  std::vector<Verb> out;
  size_t p = 0;
  while (p + 4 <= chunk.size()) {
    const unsigned char* b = (const unsigned char*)chunk.data() + p;
    unsigned code, len;
    // A header whose third byte is 8 is the long form: the code is in bytes 4 to 7 and the length
    // in bytes 8 to 11, both big-endian. The short form has a two-byte length at 0 and the code at
    // 2.
    if (b[2] == 8) {
      code = (unsigned)(b[4] << 24 | b[5] << 16 | b[6] << 8 | b[7]);
      len = (unsigned)(b[8] << 24 | b[9] << 16 | b[10] << 8 | b[11]);
    } else {
      code = b[2];
      len = (unsigned)(b[0] << 8 | b[1]);
    }
    if (len < 4 || p + len > chunk.size()) break;
    out.push_back({code, chunk.substr(p, len)});
    p += len;
  }
  return out;
}
unsigned at8(const Bytes& v, size_t o) { return (unsigned char)v[o]; }
unsigned at16(const Bytes& v, size_t o) { return at8(v, o) << 8 | at8(v, o + 1); }
// A text of a verb by the reference at refAt.
Bytes textAt(const Bytes& v, size_t refAt, size_t dataArea) {
  // A reference is an offset and a length of two bytes each, the offset counted from dataArea. For
  // VerUpd, textAt(v, 8, 12) reads the reference at byte 8 and takes the new password from the
  // area starting at byte 12.
  return v.substr(dataArea + at16(v, refAt), at16(v, refAt + 2));
}

// ---- DES on the server's side ----
struct Des {
  desObj* d = new_DesObj();
  Des() = default;
  // Copies make their own DES object. Tests reset the peer with srv_ = Server(), and a copied
  // pointer would be deleted twice, once with the temporary and once with srv_.
  Des(const Des&) : d(new_DesObj()) {}
  // Assignment keeps the object this side already owns. It holds nothing the peer needs between
  // calls, since run hands in the key and the chain anew.
  Des& operator=(const Des&) { return *this; }
  ~Des() { delete_DesObj(d); }
  // The password is upper-cased before the key is made, so "secret" set on the session and
  // "SECRET" held by the peer give the same key.
  Bytes key(const std::string& password) {
    std::string up = password;
    for (char& c : up) c = (char)toupper((unsigned char)c);
    unsigned char k[8];
    EXPECT_EQ(desKeyFromText(d, up.data(), up.size(), k), 0);
    return Bytes((char*)k, 8);
  }
  // The chain is copied so that the caller's starting value stays as it is and the next run begins
  // from the same eight bytes. Data is padded with zeros to a multiple of 8 and the result cut
  // back: "OLDPW" works in a buffer of 8 and comes out as 5 bytes.
  Bytes run(int mode, const Bytes& key, const unsigned char* chain8, Bytes data) {
    unsigned char chain[8];
    std::memcpy(chain, chain8, 8);
    size_t room = (data.size() + 7) / 8 * 8;
    Bytes buf = data + zeros(room - data.size());
    desCipher(d, mode, (const unsigned char*)key.data(), chain, (unsigned char*)buf.data(), data.size(), buf.size());
    return buf.substr(0, data.size());
  }
  Bytes enc(const Bytes& key, const Bytes& data) { return run(DES_ENCRYPT, key, cuHandshakeInput, data); }
  Bytes dec(const Bytes& key, const Bytes& data) { return run(DES_DECRYPT, key, cuHandshakeInput, data); }
};

// ---- the scripted server ----
struct Server {
  // Sent to the client in the answer to Identify, so a capability has to be set before the session
  // signs on. Bits 5, 6 and 10 are the ones these tests turn on.
  unsigned char caps[16] = {};
  int authentication = 0;             // SignOnResp byte 15
  int registration = 0;
  // Taken from the front, one for each sign-on answered, so {2} means refused as expired once and
  // accepted from then on.
  std::deque<int> results;            // SignOnResp result of each sign-on (then 0)
  std::deque<int> eResults;           // SignOnEResp result of each sign-on (then 0)
  std::string password = "SECRET";    // what the server knows
  bool wrongChallenge = false;
  int authByte = -1;                  // AuthResult byte; -1: by the proof
  int exR1 = 1, exR2 = 1;             // AuthResultEx bytes
  bool useEx = false;                 // answer with AuthResultEx
  int endVote = 1, endReason = 0;
  bool dropAfterSignOn = false;
  Bytes optionRecords;                // OptQryResp data; empty: no option set
  Bytes policyData;                   // PSQryResp data

  std::vector<Verb> got;              // every verb received
  // The client type of each SignOn in order. A list such as 4, 3, 4 shows an ordinary sign-on, one
  // as update verifier and a return to the ordinary type.
  std::vector<int> signOnClientTypes;
  // Learned from the first handshake verb and kept afterwards: the proof is checked with them, and
  // tests open the passwords in VerUpd with the same session key.
  Bytes sessionKey, serverChallenge;
  Des des;

  int clientType = 0, form = 0;
  // Runs on each flush of the client: records its verbs and appends the answers to the input the
  // client reads next. Verbs without a case, such as BeginTxn, VerUpd and SignOff, get no answer;
  // a transaction is answered at its EndTxn.
  void answer(scriptComm& sc, const Bytes& flushed) {
    for (const Verb& v : split(flushed)) {
      got.push_back(v);
      switch (v.code) {
        case 0x1D: sc.input += identifyResp(caps); break;
        case 0x1A:
          // Byte 9 of SignOn is the client type and byte 10 the form. Both are kept because
          // signOnAnswers and the wait for SignOnEnhanced depend on them.
          clientType = (int)at8(v.bytes, 9);
          form = (int)at8(v.bytes, 10);
          signOnClientTypes.push_back(clientType);
          // With capability 6 and form 2 a SignOnEnhanced follows in the same conversation. The
          // answers wait for it; sending them here as well would leave a second set in the input
          // and put the conversation out of step.
          if (!(vbCapTest(caps, 6) && form == 2)) signOnAnswers(sc, false);
          break;
        case 0x1B: signOnAnswers(sc, true); break;
        case 0x16: handshake(sc, v); break;
        case 0x3A: handshakeEx(sc, v); break;
        case 0x13: sc.input += endTxn(endVote, endReason); break;
        case 0x18: sc.input += kPing; break;
        case 0xA2:  // OptQry: one answer with the records, then the end
          if (optionRecords.empty()) {
            // Without records the transaction ends with vote 2 and reason 2, the code the client
            // knows as RC_ABORT_NO_MATCH, which checkSession does not count as an error.
            sc.input += endTxn(2, 2);
          } else {
            // 20 is the header of 4, the reference of 4 and twelve further bytes. The closing
            // EndTxn must come with it, because it ends the list of answers.
            sc.input += hdr(0xA3, 20 + optionRecords.size()) + u16(0) + u16((unsigned)optionRecords.size()) +
                        zeros(12) + optionRecords + endTxn(1, 0);
          }
          break;
        case 0xA0:  // PSQry
          sc.input += hdr(0xA1, 8 + policyData.size()) + u16(0) + u16((unsigned)policyData.size()) + policyData +
                      endTxn(1, 0);
          break;
        default: break;
      }
    }
  }
  // Answers one sign-on: the enhanced result first when it was asked for, then the plain one, then
  // perhaps the result verb. With dropAfterSignOn the peer stays silent.
  void signOnAnswers(scriptComm& sc, bool enhanced) {
    if (dropAfterSignOn) return;
    int e = 0, r = 0;
    // The comma puts both the read and the pop under the if, so an empty list leaves the result at
    // 0.
    if (enhanced && !eResults.empty()) e = eResults.front(), eResults.pop_front();
    if (!results.empty()) r = results.front(), results.pop_front();
    if (enhanced) sc.input += signOnEResp(e);
    sc.input += signOnResp(r, registration, authentication);
    // A client that is accepted with authentication off still gets a result verb without a
    // handshake. Open registration, client type 2, gets none, and a refused sign-on ends with its
    // result. With authentication on, the verb comes from handshake or handshakeEx instead.
    bool accepted = (r == 0 || r == 19) && e == 0;
    if (accepted && authentication == 0 && clientType != 2) sc.input += resultVerb(1);
  }
  // useEx takes precedence over the other settings. Otherwise authByte, when it is 0 or more,
  // replaces the verdict from the proof, which lets a test refuse a client whose proof was right.
  Bytes resultVerb(int byte) {
    if (useEx) return authResultEx(exR1, exR2);
    return authResult(authByte >= 0 ? authByte : byte);
  }
  void handshake(scriptComm& sc, const Verb& v) {
    Bytes data = v.bytes.substr(8);
    Bytes k = des.key(password);
    // The two rounds are told apart by size. 16 bytes are the session key and the client's
    // challenge under the password key; the answer returns that challenge with the server's own. 8
    // bytes are the server's challenge under the session key, and they are compared with the
    // peer's own encryption of it.
    if (data.size() == 16) {
      Bytes plain = des.dec(k, data);
      sessionKey = plain.substr(0, 8);
      Bytes challenge = plain.substr(8, 8);
      // Changes the first byte of the returned challenge, so the client sees a server that could
      // not open its message although the rest of the exchange goes on.
      if (wrongChallenge) challenge[0] ^= 0x55;
      serverChallenge = B({1, 2, 3, 4, 5, 6, 7, 8});
      sc.input += signOnAuth(des.enc(k, challenge + serverChallenge));
    } else {
      bool ok = data == des.enc(sessionKey, serverChallenge);
      sc.input += resultVerb(ok ? 1 : 2);
    }
  }
  // Two identities: each present block opened with the key of the one
  // password this server knows, each proof checked.
  Bytes exSessionKey[2];
  void handshakeEx(scriptComm& sc, const Verb& v) {
    Bytes blocks[2] = {textAt(v.bytes, 4, 32), textAt(v.bytes, 8, 32)};
    Bytes k = des.key(password);
    serverChallenge = B({8, 7, 6, 5, 4, 3, 2, 1});
    // A block of 16 bytes in either place marks the first round. An identity that takes no part
    // sends an empty block, so one place alone cannot decide it.
    if (blocks[0].size() == 16 || blocks[1].size() == 16) {
      Bytes ans[2];
      for (int i = 0; i < 2; ++i) {
        if (blocks[i].empty()) continue;
        Bytes plain = des.dec(k, blocks[i]);
        exSessionKey[i] = plain.substr(0, 8);
        ans[i] = des.enc(k, plain.substr(8, 8) + serverChallenge);
      }
      // Two references, (0, length of the first) and (length of the first, length of the second),
      // then 20 bytes up to offset 32 where the blocks start. With the second identity alone they
      // read (0, 0) and (0, 16).
      Bytes body = u16(0) + u16((unsigned)ans[0].size()) + u16((unsigned)ans[0].size()) +
                   u16((unsigned)ans[1].size()) + zeros(20) + ans[0] + ans[1];
      sc.input += hdr(0x3A, 4 + body.size()) + body;
    } else {
      int r[2];
      // An identity without a proof counts as failed, 2, even though it was not asked for. The
      // client has to read that as absent when the other byte is 1.
      for (int i = 0; i < 2; ++i)
        r[i] = !blocks[i].empty() && blocks[i] == des.enc(exSessionKey[i], serverChallenge) ? 1 : 2;
      sc.input += authResultEx(r[0], r[1]);
    }
  }
  int count(unsigned code) const {
    int n = 0;
    for (const Verb& v : got) n += v.code == code;
    return n;
  }
  // nth counts from 0 and goes down at verbs of this code alone, because the test on the code
  // comes first. The pointer leads into got, so it is good until got grows, is cleared or srv_ is
  // replaced.
  const Verb* first(unsigned code, int nth = 0) const {
    for (const Verb& v : got)
      if (v.code == code && nth-- == 0) return &v;
    return nullptr;
  }
};

// ---- the scripted prompt ----
struct Prompts {
  std::vector<int> types;
  std::vector<int> notices;
  std::deque<std::string> passwords;     // answers to type 3
  std::deque<std::string> newPasswords;  // answers to types 2, 4 and 5
  int registrationAnswer = 0;
  std::string registrationNode;  // given with a non-zero answer
  std::string contact = "ME";
  int nodeAnswer = 0;
  promptSignOnInfoRec signOnInfo{};
  promptSessionInfoRec sessionInfo{};
  std::string lastIdentity;
  int count(int type) const {
    int n = 0;
    for (int t : types) n += t == type;
    return n;
  }
};
// The callback receives a type and a record and no user pointer, so the test's own script is
// reached through this global. SetUp points it at the fixture's member.
Prompts* gPrompts = nullptr;

// Plays the user. Each call is recorded by type, and answers come from the front of the lists; a
// password prompt that finds its list empty returns 137, so a prompt the test did not plan shows
// up as a failed sign-on.
int scriptedPrompt(int type, void* record) {
  Prompts& p = *gPrompts;
  p.types.push_back(type);
  switch (type) {
    case PROMPT_PASSWORD: {
      auto* r = static_cast<promptPasswordRec*>(record);
      p.lastIdentity = r->identity;
      if (p.passwords.empty()) return RC_AUTH_FAILURE;
      // capacity counts characters without the terminator, while snprintf wants the size with it,
      // hence the 1 added.
      std::snprintf(r->password, (size_t)r->capacity + 1, "%s", p.passwords.front().c_str());
      p.passwords.pop_front();
      return 0;
    }
    case PROMPT_OLD_NEW_PASSWORD:
    case PROMPT_CHANGE_PASSWORD: {
      auto* r = static_cast<promptChangeRec*>(record);
      p.lastIdentity = r->identity;
      // Fields that arrive filled are left alone. A configured or already typed old password
      // therefore uses up nothing from passwords, and the answer then supplies the new one alone.
      if (!r->oldPassword[0]) {
        if (p.passwords.empty()) return RC_AUTH_FAILURE;
        std::snprintf(r->oldPassword, 65, "%s", p.passwords.front().c_str());
        p.passwords.pop_front();
      }
      if (!r->newPassword[0]) {
        if (p.newPasswords.empty()) return RC_AUTH_FAILURE;
        std::snprintf(r->newPassword, 65, "%s", p.newPasswords.front().c_str());
        p.newPasswords.pop_front();
      }
      return 0;
    }
    case PROMPT_REGISTRATION: {
      auto* r = static_cast<promptRegistrationRec*>(record);
      // A non-zero answer is returned as it stands, with the node name put in first if one is
      // scripted. That is how an administrator session is given another node.
      if (p.registrationAnswer != 0) {
        if (!p.registrationNode.empty())
          std::snprintf(r->nodeName, sizeof r->nodeName, "%s", p.registrationNode.c_str());
        return p.registrationAnswer;
      }
      if (!p.newPasswords.empty()) {
        std::snprintf(r->password, sizeof r->password, "%s", p.newPasswords.front().c_str());
        p.newPasswords.pop_front();
      }
      std::snprintf(r->contact, sizeof r->contact, "%s", p.contact.c_str());
      return 0;
    }
    case PROMPT_NOTICE: p.notices.push_back(static_cast<promptNoticeRec*>(record)->code); return 0;
    // The record is copied, so the test can look at it after the callback has returned. The
    // session information below is kept the same way.
    case PROMPT_SIGNON_INFO: p.signOnInfo = *static_cast<promptSignOnInfoRec*>(record); return 0;
    case PROMPT_SESSION_INFO: p.sessionInfo = *static_cast<promptSessionInfoRec*>(record); return 0;
    // The node and identity prompts end here: 0 accepts the record unchanged, and another value is
    // handed back as the result of the prompt.
    default: return p.nodeAnswer;
  }
}

// Policy-set and option-query stand-ins.
struct Above {
  int optRc = 0, psqRc = 0;
  int optCalls = 0, psqCalls = 0, disables = 0, enables = 0;
  std::string psqNode;
};
Above* gAbove = nullptr;
int fakeOptSendQuery(sess*) { return ++gAbove->optCalls, gAbove->optRc; }
int fakePsqQuery(void*, sess*, const char* node) {
  ++gAbove->psqCalls;
  // A null node name is written down as "(null)", so a test can tell it from an empty one.
  gAbove->psqNode = node ? node : "(null)";
  return gAbove->psqRc;
}
void fakePsqEnable(void*) { ++gAbove->enables; }
void fakePsqDisable(void*) { ++gAbove->disables; }
// Its address serves as a policy set that is present but has no content. Sessions share the one
// address, which is why deleting it must do nothing.
int gPsqToken = 0;
void* fakeNewPsq(optionBlock*) { return &gPsqToken; }
void fakeDeletePsq(void*) {}

class SessCtlTest : public commtest::CommFixture {
 protected:
  void SetUp() override {
    CommFixture::SetUp();
    traceFlags[TR_COMM] = 0;
    desInstallSeam();
    ASSERT_EQ(pswdInitLock(), 0);
    sessUnitOps ops{};
    // Session control and the password unit fill the same table one after the other, each putting
    // in its own entries; the two policy-set entries are added last. The table has to be installed
    // before the first session is made.
    sessCtlFillUnitOps(&ops);
    pswdFillUnitOps(&ops);
    ops.newPolicySet = fakeNewPsq;
    ops.deletePolicySet = fakeDeletePsq;
    sessInstallUnitOps(&ops);
    gPrompts = &prompts_;
    promptSetCallback(scriptedPrompt);
    gAbove = &above_;
    // The last entry is null, so whether the client runs as a service is taken from the option
    // block and the platform.
    sessCtlOps above{fakeOptSendQuery, fakePsqQuery, fakePsqEnable, fakePsqDisable, nullptr};
    sessCtlInstallOps(&above);

    obj_ = new_OptionObject(ctGUIBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    optSetProcessOptionObject(obj_);
    ob_ = obj_->options;
    ob_->commMethod = COMM_SCRIPTED;
    std::strcpy(ob_->machineName, "NODE1");
    std::strcpy(ob_->language, "bxcameng.txt");
    // 0 means the password is prompted for or taken from the options. Tests set 1 for generated
    // passwords, which are kept in the store, and do so before they make the session.
    ob_->passwordAccess = 0;
    ob_->useExtendedDataVerb = 0;

    // The peer is reached through this, so a test that assigns a new Server to srv_ keeps the
    // connection to the script. A test that puts in its own handler forwards to srv_.answer when
    // it wants the usual answers.
    sc_.onSend = [this](scriptComm& sc, const std::string& flushed) { srv_.answer(sc, flushed); };
    scriptCommUse(&sc_);
  }
  void TearDown() override {
    // The handler goes first, so anything sent while the sessions are deleted meets no peer. The
    // sessions go before the tables and the option object they were made with.
    sc_.onSend = nullptr;
    commRegisterMethodOps(COMM_QVTEM, nullptr);
    for (sess* s : sessions_) delete_SessObj(s);
    sessions_.clear();
    scriptCommUse(nullptr);
    sessCtlInstallOps(nullptr);
    promptSetCallback(nullptr);
    sessInstallUnitOps(nullptr);
    desSeamInstall(nullptr);
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    pswdTermLock();
    // The restart tests move the clock forward; without this the following tests would run with
    // the moved time.
    hostSetClockOffset(0);
    CommFixture::TearDown();
  }
  // The session is entered in sessions_ and deleted by TearDown, so tests must not delete it
  // themselves.
  sess* make() {
    sess* s = new_SessObj(ob_);
    EXPECT_NE(s, nullptr);
    if (s) sessions_.push_back(s);
    return s;
  }
  // A session opened on the script (state sSignedOn, before any verb).
  sess* opened() {
    sess* s = make();
    s->sessSetSignOnParms(s, "", 0, ob_->machineName, COMM_SCRIPTED, 0, ob_->language);
    EXPECT_EQ(s->sessInit(s), 0);
    EXPECT_EQ(s->sessOpen(s), 0);
    return s;
  }
  // A signed-on session whose connection then broke.
  sess* lost() {
    sess* s = make();
    EXPECT_EQ(sessEstablish(s), 0);
    // The transport is marked as failed before the close, so the close deals with a broken
    // connection. The recorded verbs and the captured messages are then cleared, and later counts
    // show the restart alone.
    s->sessSetUChar(s, SA_TRANSPORTFAIL, 1);
    s->sessClose(s);
    srv_.got.clear();
    commtest::clearCapture();
    return s;
  }
  // Whether a password is stored for the node.
  bool stored(const char* node) {
    unsigned char blob[64];
    return ReadPswdFromRegistry(node, blob) == 0;
  }

  scriptComm sc_;
  Server srv_;
  Prompts prompts_;
  Above above_;
  optionObject* obj_ = nullptr;
  optionBlock* ob_ = nullptr;
  std::vector<sess*> sessions_;
};

// ---- the verbs on the wire ----

TEST_F(SessCtlTest, SignOnSendsIdentifyThenSignOnAndSignOnEnhancedTogether) {
  vbCapSet(srv_.caps, 6);
  ob_->passwordAccess = 0;
  sess* s = make();
  ASSERT_EQ(sessEstablish(s), 0);
  EXPECT_TRUE(s->sessIsSignedOn(s));

  ASSERT_GE(sc_.sends.size(), 2u);
  EXPECT_EQ(sc_.sends[0], kIdentify);
  // SignOn: node 0x66, platform, client type 4, form 2, node, empty owner,
  // sign-on byte, language, two flags, the client vector with bit 7 clear.
  const Bytes signOn = hdr(0x1A, 42 + 5 + 5 + 12) + B({0x66}) + u16(0) + u16(5) + B({4, 2}) + u16(5) + u16(5) +
                       u16(10) + u16(0) + B({0}) + u16(10) + u16(12) + B({0, 0}) + B({0xDC, 0xF4}) + zeros(14) +
                       "WinNT" + "NODE1" + "bxcameng.txt";
  // SignOnEnhanced: client 4.1.1.0, the system's version text, kind 1 (a
  // plain backup client), no second identity, sign-on word 0.
  const Bytes enhanced = hdr(0x1B, 33 + 4) + u16(4) + u16(1) + u16(1) + u16(0) + u16(0) + u16(4) + B({1}) +
                         zeros(4) + u16(0) + u16(0) + zeros(8) + "4.00";
  // One send holds both verbs, so the client does not wait for an answer between them. In the text
  // area the platform is at 0, the node at 5 and the language at 10; the empty owner also has
  // offset 10, with length 0.
  EXPECT_EQ(sc_.sends[1], signOn + enhanced);
  // Authentication off: the result verb was read all the same and its date kept.
  DateTime last;
  s->sessGetDate(&last, s, SA_LASTACCESS);
  EXPECT_EQ(Bytes((const char*)&last, 7), kDate1);
  EXPECT_EQ(s->sessGetUChar(s, SA_AUTHVARIANT), 0);
  // Nothing may be left unread. A forgotten result verb would be taken for the answer to the next
  // request.
  EXPECT_EQ(sc_.input, "");
  // Connecting notice, then the sign-on information.
  EXPECT_EQ(prompts_.notices, std::vector<int>({NOTICE_CONNECTING}));
  EXPECT_EQ(prompts_.count(PROMPT_SIGNON_INFO), 1);
  EXPECT_STREQ(prompts_.signOnInfo.serverName, "SRV1");
  EXPECT_EQ(prompts_.signOnInfo.version, 5);
}

TEST_F(SessCtlTest, EnhancedAnswerIsReadBeforeThePlainOne) {
  vbCapSet(srv_.caps, 6);
  sess* s = opened();
  // The peer answers in the wrong order.
  sc_.onSend = [this](scriptComm& sc, const std::string& flushed) {
    for (const Verb& v : split(flushed)) {
      if (v.code == 0x1D) sc.input += identifyResp(srv_.caps);
      if (v.code == 0x1B) sc.input += signOnResp(0, 0, 0) + signOnEResp(0) + authResult(1);
    }
  };
  // With capability 6 the client expects SignOnEResp first. A SignOnResp in its place breaks the
  // protocol and ends the sign-on, even though both results were 0.
  EXPECT_EQ(sessSignOn(s), RC_INVALID_SESS_STATE);
  EXPECT_GE(commtest::countMsgs(20016), 1);
  EXPECT_FALSE(s->sessIsSignedOn(s));
}

TEST_F(SessCtlTest, WithoutCapabilitySixOnlySignOnIsSentAndOnlySignOnRespRead) {
  sess* s = opened();
  ASSERT_EQ(sessSignOn(s), 0);
  // Two sends, Identify and then a lone SignOn. The peer answers as soon as it sees SignOn here,
  // so a client that waited for the enhanced answer would find none.
  ASSERT_EQ(sc_.sends.size(), 2u);
  EXPECT_EQ(split(sc_.sends[1]).size(), 1u);
  EXPECT_EQ(split(sc_.sends[1])[0].code, 0x1Au);
  EXPECT_EQ(srv_.count(0x1B), 0);
}

TEST_F(SessCtlTest, LargeBuffersAreDroppedForAServerWithoutExtendedData) {
  ob_->useExtendedDataVerb = 1;
  sess* s = make();
  s->sessSetSignOnParms(s, "", 0, "NODE1", COMM_SCRIPTED, 1, ob_->language);
  ASSERT_EQ(s->sessInit(s), 0);
  ASSERT_EQ(s->sessOpen(s), 0);
  ASSERT_EQ(sessSignOn(s), 0);
  // The session asked for large buffers, but the server's capabilities lack bit 5, so the
  // attribute is taken back during the sign-on.
  EXPECT_EQ(s->sessGetULong(s, SA_LARGEBUFFERS), 0u);
  const Verb* so = srv_.first(0x1A);
  ASSERT_NE(so, nullptr);
  // Byte 26 is the first of the client's capability bytes. Bits are counted from the high end, so
  // bit 7 is the lowest bit: 0xDD with it and 0xDC without.
  EXPECT_EQ(at8(so->bytes, 26), 0xDCu);  // bit 7 no longer announced

  // With capability 5 the bit stays.
  srv_ = Server();
  vbCapSet(srv_.caps, 5);
  sess* t = make();
  t->sessSetSignOnParms(t, "", 0, "NODE1", COMM_SCRIPTED, 1, ob_->language);
  ASSERT_EQ(t->sessInit(t), 0);
  ASSERT_EQ(t->sessOpen(t), 0);
  ASSERT_EQ(sessSignOn(t), 0);
  EXPECT_EQ(t->sessGetULong(t, SA_LARGEBUFFERS), 1u);
  EXPECT_EQ(at8(srv_.first(0x1A)->bytes, 26), 0xDDu);
}

// ---- the handshake ----

TEST_F(SessCtlTest, HandshakeSendsTheKeysUnderThePasswordKeyAndAnswersTheChallenge) {
  srv_.authentication = 1;
  sess* s = opened();
  s->sessSetPassword(s, "secret");
  ASSERT_EQ(sessSignOn(s), 0);

  // First SignOnAuth: 00 18 16 A5, reference (0, 16), E_K(sessionKey | challenge).
  const Verb* a1 = srv_.first(0x16, 0);
  const Verb* a2 = srv_.first(0x16, 1);
  ASSERT_NE(a1, nullptr);
  ASSERT_NE(a2, nullptr);
  EXPECT_EQ(a1->bytes.substr(0, 8), B({0x00, 0x18, 0x16, 0xA5, 0, 0, 0, 16}));
  Bytes k = srv_.des.key("SECRET");
  // The peer opens the message with a key made from its own copy of the password. The first half
  // must be the key the session holds, which shows that it is sent under the password key and not
  // in the clear.
  Bytes plain = srv_.des.dec(k, a1->bytes.substr(8));
  EXPECT_EQ(plain.substr(0, 8), Bytes((const char*)s->sessGetSessionKey(s), 8));
  // The challenge must be a value of its own. If it repeated the session key, the server's answer
  // would carry that key again.
  EXPECT_NE(plain.substr(0, 8), plain.substr(8, 8));
  // Second: 00 10 16 A5, reference (0, 8), E_sessionKey(server challenge).
  EXPECT_EQ(a2->bytes, B({0x00, 0x10, 0x16, 0xA5, 0, 0, 0, 8}) + srv_.des.enc(plain.substr(0, 8), srv_.serverChallenge));
  EXPECT_EQ(s->sessGetUChar(s, SA_AUTHVARIANT), 1);
  EXPECT_EQ(s->sessGetUChar(s, SA_PSWDSTATE), 1);
}

TEST_F(SessCtlTest, TwoIdentityHandshakeSendsTheBlocksOfTheIdentitiesItHas) {
  struct Case {
    const char* secondId;
    size_t node, second;  // block lengths sent
    int twoIdResult;
  } cases[] = {
      {"", 16, 0, 1},        // the node alone
      {"USER1", 0, 16, 2},   // a second identity speaks for the node
      {"NODE1", 16, 16, 3},  // the second identity is the node
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondId);
    // The peer and the input are both reset for each case, so neither recorded verbs nor unread
    // answers of the case before are met again.
    srv_ = Server();
    sc_.input.clear();
    vbCapSet(srv_.caps, 10);
    sess* s = opened();
    ASSERT_EQ(sessIdentify(s), 0);
    // The sign-on step is skipped, so the values it would leave behind are set by hand: the second
    // identity and an authentication value of 1.
    s->sessSetULong(s, SA_PSWDAUTH, 1);
    s->sessSetStr(s, SA_SECONDID, c.secondId);
    s->sessSetUChar(s, SA_AUTHENTICATION, 1);
    s->sessSetPassword(s, "secret");
    ASSERT_EQ(sessAuthenticate(s), 0);
    const Verb* first = srv_.first(0x3A, 0);
    const Verb* proofs = srv_.first(0x3A, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(proofs, nullptr);
    // The length is 32 plus the blocks. For USER1 the references are (0, 0) and (0, 16), for NODE1
    // they are (0, 16) and (16, 16).
    EXPECT_EQ(first->bytes.substr(0, 32), hdr(0x3A, 32 + c.node + c.second) + u16(0) + u16((unsigned)c.node) +
                                              u16((unsigned)c.node) + u16((unsigned)c.second) + zeros(20));
    // In the second round each reference is present for the same identities as before, now with a
    // proof of 8 bytes instead of a block of 16.
    EXPECT_EQ(at16(proofs->bytes, 6), c.node ? 8u : 0u);
    EXPECT_EQ(at16(proofs->bytes, 10), c.second ? 8u : 0u);
    EXPECT_EQ(s->sessGetUChar(s, SA_AUTHVARIANT), 1);
    EXPECT_EQ(s->sessGetUChar(s, SA_TWOIDRESULT), c.twoIdResult);
  }
}

TEST_F(SessCtlTest, AServerThatDoesNotKnowThePasswordFailsTheHandshake) {
  srv_.authentication = 1;
  // The password key is right on both sides; the returned challenge alone is wrong. The client has
  // to find this out itself, whatever the server's AuthResult says.
  srv_.wrongChallenge = true;
  sess* s = opened();
  s->sessSetPassword(s, "secret");
  EXPECT_EQ(sessSignOn(s), RC_AUTH_FAILURE);
  EXPECT_EQ(s->sessGetUChar(s, SA_TRANSPORTFAIL), 1);
  EXPECT_EQ(s->sessGetUChar(s, SA_PSWDSTATE), 0);
  EXPECT_EQ(commtest::countMsgs(20019), 1);
  // The server's AuthResult was read, and no SignOff followed.
  EXPECT_EQ(sc_.input, "");
  EXPECT_EQ(srv_.count(0x14), 0);
  EXPECT_TRUE(s->sessIsInit(s));
}

TEST_F(SessCtlTest, ARefusalInTheAuthenticationResultFailsTheSignOn) {
  srv_.authentication = 1;
  // The proof is correct, but the verdict is forced to 2, so the refusal comes from the server.
  // That is why message 20021 is expected and 20019, the client's own finding, is not.
  srv_.authByte = 2;
  sess* s = opened();
  s->sessSetPassword(s, "secret");
  // A value left from an earlier sign-on. It is set to 3 so that the check for 0 below proves the
  // refusal cleared it.
  s->sessSetUChar(s, SA_TWOIDRESULT, 3);
  EXPECT_EQ(sessSignOn(s), RC_AUTH_FAILURE);
  EXPECT_EQ(commtest::countMsgs(20019), 0);
  EXPECT_EQ(commtest::countMsgs(20021), 1);
  EXPECT_EQ(s->sessGetUChar(s, SA_PSWDSTATE), 0);
  EXPECT_EQ(s->sessGetUChar(s, SA_TWOIDRESULT), 0);
  EXPECT_FALSE(s->sessIsSignedOn(s));
}

TEST_F(SessCtlTest, AnAuthenticationValueOtherThanZeroOrOneIsAProtocolViolation) {
  srv_.authentication = 2;
  sess* s = opened();
  EXPECT_EQ(sessSignOn(s), RC_INVALID_SESS_STATE);
  EXPECT_EQ(commtest::countMsgs(20020), 1);
  EXPECT_FALSE(s->sessIsSignedOn(s));
}

TEST_F(SessCtlTest, OpenRegistrationSessionsReadNoResultVerb) {
  sess* s = opened();
  s->sessSetUChar(s, SA_CLIENTTYPE, SESS_CT_OPENREG);
  // The peer sends no result verb for this client type. Success therefore shows that the client
  // did not wait for one.
  ASSERT_EQ(sessSignOn(s), 0);
  EXPECT_EQ(sc_.input, "");
}

// ---- sign-on results ----

TEST_F(SessCtlTest, SignOnResultsBecomeEngineCodes) {
  // A refusal becomes 50 plus the server's result: 2 gives 52, 11 gives 61. Result 19 is the
  // exception: the sign-on succeeds and the result is noted in SA_RESULT19, which restartSession
  // looks at. An enhanced result of 2 beside a plain 2 means both passwords expired, state 4.
  struct Case {
    int e, r;           // SignOnEResp and SignOnResp result bytes
    int rc;             // sessSignOnStep's result
    int pswdState;      // attribute 56 afterwards (-1: unchanged, 1)
  } cases[] = {
      {0, 0, 0, 1},
      {0, 2, 52, 2},
      {2, 2, 52, 4},
      {2, 0, 52, 1},
      {0, 3, 53, 1},
      {0, 19, 0, 1},
      {0, 7, 57, 1},
      {0, 11, 61, 1},
      {0, 21, 71, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "e " << c.e << " r " << c.r);
    srv_ = Server();
    // The first case needs this: its sign-on is accepted, and the result verb stays unread because
    // sessSignOnStep stops before authentication. Left in the input, it would be taken for the
    // next case's answer.
    sc_.input.clear();
    vbCapSet(srv_.caps, 6);
    srv_.eResults = {c.e};
    srv_.results = {c.r};
    sess* s = opened();
    ASSERT_EQ(sessIdentify(s), 0);
    EXPECT_EQ(sessSignOnStep(s), c.rc);
    EXPECT_EQ(s->sessGetUChar(s, SA_PSWDSTATE), c.pswdState);
    EXPECT_EQ(s->sessGetULong(s, SA_RESULT19), c.r == 19 ? 1u : 0u);
    if (c.rc != 0) {
      EXPECT_EQ(s->sessGetUChar(s, SA_TRANSPORTFAIL), 1);
      EXPECT_TRUE(s->sessIsInit(s));
    }
  }
}

TEST_F(SessCtlTest, TwoIdentityEnhancedResultsSetThePasswordState) {
  // State 3 means the second identity is the node itself. A refusal of it then costs nothing: the
  // identity is dropped to state 1 and the plain result decides. In state 2 it is another account,
  // and the result is 50 plus the enhanced one, with a password state that tells which refusal it
  // was.
  struct Case {
    int e;
    int secondIdState;  // 53 before
    int rc, pswdState, secondIdAfter;
  } cases[] = {
      {3, 3, 0, 1, 1},    // the second identity is the node: dropped
      {21, 3, 0, 1, 1},
      {3, 2, 53, 5, 2},
      {11, 2, 61, 6, 2},
      {21, 2, 71, 7, 2},
      {2, 2, 52, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e);
    srv_ = Server();
    sc_.input.clear();
    vbCapSet(srv_.caps, 6);
    vbCapSet(srv_.caps, 10);
    srv_.eResults = {c.e};
    sess* s = opened();
    s->sessSetULong(s, SA_PSWDAUTH, 1);
    ASSERT_EQ(sessIdentify(s), 0);
    // Put in after Identify and right before the step, so each case starts from exactly the state
    // in its row.
    s->sessSetUChar(s, SA_SECONDIDSTATE, (uint8_t)c.secondIdState);
    s->sessSetStr(s, SA_SECONDID, c.secondIdState == 3 ? "NODE1" : "USER1");
    EXPECT_EQ(sessSignOnStep(s), c.rc);
    EXPECT_EQ(s->sessGetUChar(s, SA_PSWDSTATE), c.pswdState);
    EXPECT_EQ(s->sessGetUChar(s, SA_SECONDIDSTATE), c.secondIdAfter);
  }
}

// The six rules that judge AuthResultEx (authentication off keeps the
// handshake out of the way; the reply is read all the same).
TEST_F(SessCtlTest, TwoIdentityResultRules) {
  // The columns show how two verdicts become one. With 2/1 the node failed but the second identity
  // speaks for it, so the sign-on holds with result 2 and the second date. With 4/1 the node is
  // refused for the other's sake and the result is 137 although the second verdict is 1.
  struct Case {
    int r1, r2;          // AuthResultEx bytes: 1 ok, 3 expired, 4 refused for the other, 2 failed
    int rc, pswdState, twoIdResult;
    bool secondDate;
  } cases[] = {
      {1, 1, 0, 1, 3, false},
      {1, 2, 0, 1, 1, false},
      {2, 1, 0, 1, 2, true},
      {2, 2, 137, 0, 0, false},
      {3, 1, 0, 1, 2, true},
      {3, 2, 52, 2, 1, false},
      {1, 3, 52, 4, 3, false},
      {3, 3, 52, 4, 3, false},
      {2, 3, 52, 3, 2, true},
      {4, 1, 137, 0, 0, false},
      {4, 3, 137, 0, 0, false},
      {1, 4, 0, 1, 1, false},
      {2, 4, 61, 6, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r1 << "/" << c.r2);
    srv_ = Server();
    sc_.input.clear();
    vbCapSet(srv_.caps, 10);
    srv_.useEx = true;
    srv_.exR1 = c.r1;
    srv_.exR2 = c.r2;
    sess* s = opened();
    s->sessSetULong(s, SA_PSWDAUTH, 1);
    ASSERT_EQ(sessIdentify(s), 0);
    // Reads SignOnResp and nothing more. The AuthResultEx the peer sent behind it is still in the
    // input for sessAuthenticate, which takes it without a handshake.
    ASSERT_EQ(sessSignOnStep(s), 0);
    EXPECT_EQ(sessAuthenticate(s), c.rc);
    EXPECT_EQ(s->sessGetUChar(s, SA_PSWDSTATE), c.pswdState);
    EXPECT_EQ(s->sessGetUChar(s, SA_TWOIDRESULT), c.twoIdResult);
    if (c.rc == 0) {
      DateTime last;
      s->sessGetDate(&last, s, SA_LASTACCESS);
      // The date kept is that of the identity that signed on: 1/1 and 1/2 keep the node's, 2/1 and
      // 3/1 the second identity's.
      EXPECT_EQ(Bytes((const char*)&last, 7), c.secondDate ? kDate2 : kDate1);
    } else {
      EXPECT_EQ(commtest::countMsgs(20021), 1);
      // The capture is emptied after each refusal, so the next case again expects a count of 1.
      commtest::clearCapture();
    }
  }
}

TEST_F(SessCtlTest, ANodeSignedOnByItsSecondIdentityGetsANewGeneratedPassword) {
  ob_->passwordAccess = 1;
  sess* s = opened();
  s->sessSetStr(s, SA_SECONDID, "USER1");
  // 2 says the node was signed on through its second identity, so the node's own password is not
  // known here. That is why the update carries no old one.
  s->sessSetUChar(s, SA_TWOIDRESULT, 2);
  s->sessSetPassword(s, "USERPW");
  ASSERT_EQ(sessUpdatePassword(s), 0);
  // BeginTxn, VerUpd with no old password and 8 new characters, EndTxn.
  const Verb* v = srv_.first(0xDA);
  ASSERT_NE(v, nullptr);
  // Length 20 is the fixed part of 12 and eight characters. The old password is (0, 0), empty, and
  // the new one (0, 8).
  EXPECT_EQ(v->bytes.substr(0, 12), hdr(0xDA, 20) + u16(0) + u16(0) + u16(0) + u16(8));
  const Bytes sent = textAt(v->bytes, 8, 12);
  EXPECT_EQ(sent.find_first_not_of(PSWD_ALPHABET), std::string::npos);
  EXPECT_STREQ(s->sessGetPasswordBuf(s), "USERPW");  // the session keeps signing on as before
  // The session's copy is cleared first, so what psReadPassword brings back must come from the
  // store. No handshake was run, so the new password went out in the clear and can be compared
  // directly.
  s->sessClearPassword(s);
  ASSERT_EQ(psReadPassword(s), 0);
  EXPECT_EQ(Bytes(s->sessGetPasswordBuf(s)), sent);

  // Without GENERATE and with a second identity other than the node nothing is sent.
  ob_->passwordAccess = 0;
  srv_.got.clear();
  s->sessSetUChar(s, SA_SECONDIDSTATE, 2);
  EXPECT_EQ(sessUpdatePassword(s), 0);
  EXPECT_EQ(srv_.count(0xDA), 0);
}

// ---- establishment ----

TEST_F(SessCtlTest, GenerateWithARefusedStoredPasswordDeletesItAndPromptsOnce) {
  ob_->passwordAccess = 1;
  srv_.authentication = 1;
  srv_.password = "NEWPW";
  sess* s = make();
  ASSERT_NE(s->sessGetPasswordInfo(s), nullptr);
  s->sessSetStr(s, SA_NODENAME, "NODE1");
  s->sessSetPassword(s, "OLDPW");
  ASSERT_EQ(psWritePassword(s), 0);
  // Written to the store and then cleared from the session, so sessEstablish has to read the
  // outdated password from there.
  s->sessClearPassword(s);
  ASSERT_TRUE(stored("NODE1"));

  prompts_.passwords = {"newpw"};
  // The first attempt uses the stored OLDPW and is refused, the stored copy is deleted and the
  // user is asked. The second attempt succeeds and writes the typed password back, in upper case.
  ASSERT_EQ(sessEstablish(s), 0);
  EXPECT_EQ(prompts_.count(PROMPT_PASSWORD), 1);
  EXPECT_EQ(srv_.count(0x1D), 2);  // exactly one more attempt
  // The prompted password was stored after the successful sign-on.
  ASSERT_TRUE(stored("NODE1"));
  s->sessClearPassword(s);
  ASSERT_EQ(psReadPassword(s), 0);
  EXPECT_STREQ(s->sessGetPasswordBuf(s), "NEWPW");
}

TEST_F(SessCtlTest, PromptedPasswordRefusedThreeTimesEndsWith137) {
  srv_.authentication = 1;
  srv_.password = "RIGHT";
  // The fourth answer would be right. That the result is still 137, with three Identify verbs,
  // proves that the limit of three attempts holds.
  prompts_.passwords = {"wrong1", "wrong2", "wrong3", "right"};
  sess* s = make();
  EXPECT_EQ(sessEstablish(s), RC_AUTH_FAILURE);
  EXPECT_EQ(srv_.count(0x1D), 3);
  EXPECT_EQ(prompts_.count(PROMPT_PASSWORD), 3);
  EXPECT_EQ(std::count(prompts_.notices.begin(), prompts_.notices.end(), NOTICE_AUTH_FAILURE), 3);
  EXPECT_FALSE(s->sessIsSignedOn(s));
}

TEST_F(SessCtlTest, AFinalAuthenticationFailureIsNotRetried) {
  srv_.authentication = 1;
  srv_.password = "RIGHT";
  prompts_.passwords = {"wrong1", "right"};
  sess* s = make();
  // The first refusal ends the establishment, although the right password is next in the script.
  s->sessSetULong(s, SA_AUTHFINAL, 1);
  EXPECT_EQ(sessEstablish(s), RC_AUTH_FAILURE);
  EXPECT_EQ(srv_.count(0x1D), 1);
}

TEST_F(SessCtlTest, TheNodePromptIsAnsweredBeforeAnythingIsSent) {
  prompts_.nodeAnswer = RC_ABORT_BY_USER;
  sess* s = make();
  EXPECT_EQ(sessEstablish(s), RC_ABORT_BY_USER);
  EXPECT_EQ(prompts_.types, std::vector<int>({PROMPT_NODE}));
  EXPECT_TRUE(sc_.sends.empty());
}

TEST_F(SessCtlTest, ASignOnCancelledAfterIdentifyLeavesTheSessionClosed) {
  // The identity prompt comes after Identify: a cancel there must not leave
  // a half-signed-on connection behind (a restart would end on it).
  sess* s = make();
  // Two identities and an empty node name bring up the identity prompt inside the sign-on
  // sequence, where the node is otherwise known before the session opens.
  s->sessSetULong(s, SA_PSWDAUTH, 1);
  ob_->machineName[0] = '\0';
  s->sessSetSignOnParms(s, "", 0, "", COMM_SCRIPTED, 0, ob_->language);
  ASSERT_EQ(s->sessInit(s), 0);
  prompts_.nodeAnswer = RC_ABORT_BY_USER;
  EXPECT_EQ(sessOpenSignOn(s), RC_ABORT_BY_USER);
  EXPECT_EQ(prompts_.types, std::vector<int>({PROMPT_NODE_IF_EMPTY}));
  EXPECT_EQ(srv_.count(VB_Identify), 1);
  EXPECT_EQ(srv_.count(VB_SignOn), 0);
  EXPECT_TRUE(s->sessIsInit(s));
  EXPECT_EQ(sc_.closes, 1);
}

TEST_F(SessCtlTest, TheConfiguredPasswordIsUsedWithPrompting) {
  srv_.authentication = 1;
  // The password from the options is used before anyone is asked. The peer checks it in a full
  // handshake, so a wrong one would not pass.
  std::strcpy(ob_->curVerifier, "SECRET");
  sess* s = make();
  ASSERT_EQ(sessEstablish(s), 0);
  EXPECT_EQ(prompts_.count(PROMPT_PASSWORD), 0);
}

TEST_F(SessCtlTest, ExpiredPromptedPasswordIsChangedAsNodeUpdateVerifier) {
  srv_.authentication = 0;
  // The peer reports expiry for the first sign-on alone. The update verifier's sign-on and the
  // final one are accepted.
  srv_.results = {2};  // expired once
  std::strcpy(ob_->curVerifier, "OLDPW");
  prompts_.newPasswords = {"newpw"};
  sess* s = make();
  ASSERT_EQ(sessEstablish(s), 0);
  // Sign-on as 4 (expired), then as 3 with the update, then as 4 again.
  EXPECT_EQ(srv_.signOnClientTypes, std::vector<int>({4, 3, 4}));
  EXPECT_EQ(prompts_.count(PROMPT_OLD_NEW_PASSWORD), 1);
  // BeginTxn, VerUpd with the old and new password in the clear (variant 0), EndTxn.
  const Bytes verUpd = hdr(0xDA, 12 + 5 + 5) + u16(0) + u16(5) + u16(5) + u16(5) + "OLDPW" + "NEWPW";
  bool found = false;
  // The three verbs must stand next to each other in one send, so the whole transaction is looked
  // for as one piece.
  for (const std::string& chunk : sc_.sends)
    if (chunk.find(kBeginTxn + verUpd + kEndTxnCommit) != std::string::npos) found = true;
  EXPECT_TRUE(found);
  EXPECT_STREQ(s->sessGetPasswordBuf(s), "NEWPW");
  // The session must be back at its own client type. Left at 3, its next sign-on would be one for
  // updating the password.
  EXPECT_EQ(s->sessGetUChar(s, SA_CLIENTTYPE), 4);
  EXPECT_NE(std::find(prompts_.notices.begin(), prompts_.notices.end(), NOTICE_PSWD_CHANGED), prompts_.notices.end());
}

// Both passwords expired (state 4): the second identity's is changed as
// the administrator update verifier, then the node's as the node update
// verifier, unless the second identity is the node itself, whose one
// password the first update already changed.
TEST_F(SessCtlTest, BothExpiredPasswordsAreChangedOncePerAccount) {
  struct Case {
    const char* secondId;
    uint8_t secondIdState;
    std::vector<int> clientTypes;
  } cases[] = {
      {"USER1", 2, {8, 3}},
      {"NODE1", 3, {8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondId);
    srv_ = Server();
    sc_.input.clear();
    vbCapSet(srv_.caps, 10);
    prompts_.newPasswords = {"newpw"};
    sess* s = make();
    s->sessSetULong(s, SA_PSWDAUTH, 1);
    s->sessSetPassword(s, "OLDPW");
    // A complete establishment first, so node name, server capabilities and identity are in place.
    // The session is then closed and the records cleared, and the update sign-ons are counted
    // alone.
    ASSERT_EQ(sessEstablish(s), 0);
    s->sessClose(s);
    srv_.signOnClientTypes.clear();
    srv_.got.clear();
    s->sessSetStr(s, SA_SECONDID, c.secondId);
    s->sessSetUChar(s, SA_SECONDIDSTATE, c.secondIdState);
    s->sessSetUChar(s, SA_PSWDSTATE, 4);
    // One new password is scripted. A second prompt that arrived without one would fail with 137,
    // so both accounts have to be changed from the single answer.
    EXPECT_EQ(sessPromptNewPassword(s), 0);
    EXPECT_EQ(srv_.signOnClientTypes, c.clientTypes);
    EXPECT_EQ(srv_.count(0xDA), (int)c.clientTypes.size());
    EXPECT_STREQ(s->sessGetPasswordBuf(s), "NEWPW");
    EXPECT_EQ(s->sessGetUChar(s, SA_CLIENTTYPE), 4);
    // The update for USER1 signs on as another account. The node name has to be the session's own
    // again when it is done.
    EXPECT_STREQ(s->sessGetStr(s, SA_NODENAME), "NODE1");
  }
}

TEST_F(SessCtlTest, ARefusedUpdateOfAnExpiredPasswordLeavesTheSessionClosedForTheNextAttempt) {
  // The update verifier's VerUpd is refused with 137: the flow tries again,
  // and that attempt must find the update's connection closed, not be
  // refused on it.
  srv_.authentication = 0;
  srv_.results = {2};
  // Refuses at the EndTxn, after the update verifier has signed on. The peer reported expiry once,
  // so the third sign-on succeeds with the old password and the establishment ends with 0.
  srv_.endVote = 2;
  srv_.endReason = 137;
  std::strcpy(ob_->curVerifier, "OLDPW");
  prompts_.newPasswords = {"newpw"};
  sess* s = make();
  EXPECT_EQ(sessEstablish(s), 0);
  EXPECT_EQ(srv_.signOnClientTypes, std::vector<int>({4, 3, 4}));
  EXPECT_NE(std::find(prompts_.notices.begin(), prompts_.notices.end(), NOTICE_PSWD_CHANGE_FAILED),
            prompts_.notices.end());
  EXPECT_STREQ(s->sessGetPasswordBuf(s), "OLDPW");
  EXPECT_EQ(s->sessGetUChar(s, SA_CLIENTTYPE), 4);
  EXPECT_TRUE(s->sessIsSignedOn(s));
}

TEST_F(SessCtlTest, ExpiredGeneratedPasswordIsRenewedWithARandomOne) {
  ob_->passwordAccess = 1;
  srv_.authentication = 1;
  srv_.password = "OLDPW";
  srv_.results = {2};
  sess* s = make();
  s->sessSetStr(s, SA_NODENAME, "NODE1");
  s->sessSetPassword(s, "OLDPW");
  ASSERT_EQ(psWritePassword(s), 0);
  s->sessClearPassword(s);
  // The server takes the new password when it arrives.
  sc_.onSend = [this](scriptComm& sc, const std::string& flushed) {
    for (const Verb& v : split(flushed)) {
      // The peer takes the new password before it answers the transaction. The sign-on that
      // follows can then succeed with the new password alone.
      if (v.code == 0xDA) {
        Bytes oldW = textAt(v.bytes, 4, 12), newW = textAt(v.bytes, 8, 12);
        unsigned char chain[8];
        std::memcpy(chain, cuVerUpdChain, 8);
        // Passwords in VerUpd are under the session key of the update verifier's handshake, with a
        // chain value of their own. Both are opened from the same starting value, so neither
        // depends on the other.
        Bytes o = srv_.des.run(DES_DECRYPT, srv_.sessionKey, cuVerUpdChain, oldW);
        Bytes n = srv_.des.run(DES_DECRYPT, srv_.sessionKey, cuVerUpdChain, newW);
        EXPECT_EQ(o, "OLDPW");
        EXPECT_EQ(n.size(), 8u);
        srv_.password = n;
      }
    }
    srv_.answer(sc, flushed);
  };
  ASSERT_EQ(sessEstablish(s), 0);
  EXPECT_EQ(srv_.signOnClientTypes, std::vector<int>({4, 3, 4}));
  EXPECT_EQ(prompts_.count(PROMPT_PASSWORD), 0);
  s->sessClearPassword(s);
  // Read back from the store: what was stored must be what the server accepted, or the next start
  // of the client could not sign on.
  ASSERT_EQ(psReadPassword(s), 0);
  EXPECT_EQ(std::string(s->sessGetPasswordBuf(s)), srv_.password);
  EXPECT_EQ(std::strspn(s->sessGetPasswordBuf(s), PSWD_ALPHABET), 8u);
}

TEST_F(SessCtlTest, ARenewalCutOffByTheNetworkKeepsTheStoredPassword) {
  // The update verifier's sign-on gets no answer (the connection broke):
  // nothing says the stored password is wrong, so it stays stored.  A
  // refusal by the server deletes it.
  struct Case {
    bool drop;
    int rc;
    bool kept;
  } cases[] = {{true, -50, true}, {false, RC_AUTH_FAILURE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drop);
    ob_->passwordAccess = 1;
    srv_ = Server();
    sc_.input.clear();
    srv_.authentication = 1;
    srv_.password = "OLDPW";
    srv_.results = {2};
    sess* s = make();
    s->sessSetStr(s, SA_NODENAME, "NODE1");
    s->sessSetPassword(s, "OLDPW");
    ASSERT_EQ(psWritePassword(s), 0);
    s->sessClearPassword(s);
    sc_.onSend = [&](scriptComm& sc, const std::string& flushed) {
      for (const Verb& v : split(flushed)) {
        // Acts on the update verifier's sign-on alone, so the first sign-on still ends with the
        // expiry that starts the renewal. Returning without an answer leaves the client's read
        // empty, which it reports as -50.
        if (v.code == VB_SignOn && at8(v.bytes, 9) == SESS_CT_NODEUPDVERIFIER) {
          if (c.drop) return;
          srv_.password = "OTHER";  // the server no longer knows the stored one
        }
      }
      srv_.answer(sc, flushed);
    };
    EXPECT_EQ(sessEstablish(s), c.rc);
    EXPECT_EQ(stored("NODE1"), c.kept);
    // The client type is put back on both ways out of the failed renewal.
    EXPECT_EQ(s->sessGetUChar(s, SA_CLIENTTYPE), SESS_CT_BACKUP);
  }
}

TEST_F(SessCtlTest, UnknownNodeWithOpenRegistrationRegistersIt) {
  srv_.results = {3};
  srv_.registration = 1;
  prompts_.newPasswords = {"mypw"};
  prompts_.contact = "Room 5";
  sess* s = make();
  ASSERT_EQ(sessEstablish(s), 0);
  // The ordinary sign-on is refused with 3, the second opens a registration session as type 2, and
  // the third signs on as the new node.
  EXPECT_EQ(srv_.signOnClientTypes, std::vector<int>({4, 2, 4}));
  const Verb* reg = srv_.first(221);
  ASSERT_NE(reg, nullptr);
  // Length 22 is the fixed part of 12, four bytes of password and six of contact. The password is
  // upper-cased; the contact text keeps its case.
  EXPECT_EQ(reg->bytes, hdr(221, 12 + 4 + 6) + u16(0) + u16(4) + u16(4) + u16(6) + "MYPW" + "Room 5");
  EXPECT_STREQ(s->sessGetPasswordBuf(s), "MYPW");
}

TEST_F(SessCtlTest, UnknownNodeResults) {
  struct Case {
    int registration, engineCt, regAnswer, rc;
  } cases[] = {
      {0, ctGUIBackup, 0, 53},              // registration closed
      {1, ctCLAPI, 0, 53},                  // the application interface never registers
      {1, ctGUIBackup, RC_ABORT_BY_USER, RC_ABORT_BY_USER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engineCt);
    srv_ = Server();
    sc_.input.clear();
    srv_.results = {3};
    srv_.registration = c.registration;
    prompts_ = Prompts();
    prompts_.registrationAnswer = c.regAnswer;
    // The client type belongs to the option object and has to be set before make, because the
    // session is built from those options.
    optSetClientType(obj_, c.engineCt);
    sess* s = make();
    EXPECT_EQ(sessEstablish(s), c.rc);
    EXPECT_EQ(prompts_.count(PROMPT_REGISTRATION), c.registration && c.engineCt != ctCLAPI ? 1 : 0);
    if (c.rc == RC_ABORT_BY_USER) {
      // A cancelled registration takes the session back to uninitialised, further than the
      // refusals that leave it closed but initialised.
      EXPECT_TRUE(s->sessIsUninit(s));
    }
  }
}

TEST_F(SessCtlTest, UnknownNodeOfAnAdministratorSession) {
  // Client types 6 and up ask the registration prompt for the node: 0 keeps
  // it unknown, a cancel ends with 101, another answer names the node for
  // the next, counted, attempt.
  struct Case {
    int answer;
    std::deque<int> results;
    int rc, signOns;
    const char* node;
  } cases[] = {
      {0, {3}, 53, 1, "NODE1"},
      {RC_ABORT_BY_USER, {3}, RC_ABORT_BY_USER, 1, "NODE1"},
      {1, {3}, 0, 2, "ADMNODE"},
      {1, {3, 3, 3, 3}, 53, 3, "ADMNODE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    srv_ = Server();
    sc_.input.clear();
    srv_.results = c.results;
    // The peer's registration flag stays 0 in these cases, so for an administrator session the
    // prompt does not depend on open registration.
    prompts_ = Prompts();
    prompts_.registrationAnswer = c.answer;
    prompts_.registrationNode = "ADMNODE";
    sess* s = make();
    s->sessSetUChar(s, SA_CLIENTTYPE, SESS_CT_ADMINCONSOLE);
    EXPECT_EQ(sessEstablish(s), c.rc);
    EXPECT_EQ(srv_.count(VB_SignOn), c.signOns);
    // One prompt for each refused sign-on. In the third case two sign-ons with the last accepted
    // give 1; in the fourth three refusals give 3, and the limit on attempts ends it with the
    // fourth result unused.
    EXPECT_EQ(prompts_.count(PROMPT_REGISTRATION), std::min(c.signOns, 3) - (c.rc == 0 ? 1 : 0));
    EXPECT_STREQ(s->sessGetStr(s, SA_NODENAME), c.node);
    EXPECT_FALSE(c.rc != 0 && s->sessIsSignedOn(s));
  }
}

TEST_F(SessCtlTest, ANodeUnknownWhileTheSecondIdentityIsKnownGives940) {
  vbCapSet(srv_.caps, 6);
  vbCapSet(srv_.caps, 10);
  srv_.eResults = {3};
  prompts_.passwords = {"x"};
  sess* s = make();
  s->sessSetULong(s, SA_PSWDAUTH, 1);
  s->sessSetStr(s, SA_SECONDID, "USER1");
  s->sessSetUChar(s, SA_PSWDSTATE, 0);
  s->sessSetPassword(s, "PW");
  EXPECT_EQ(sessEstablish(s), RC_TWOID_NODE_UNREGISTERED);
  // The second identity is dropped along with the failure. The plain 53 has become 940, which
  // tells the caller that the node is the missing one.
  EXPECT_STREQ(s->sessGetStr(s, SA_SECONDID), "");
}

// ---- checkSession ----

TEST_F(SessCtlTest, CheckSessionPingsASignedOnSessionAndLoadsWhatWasAskedFor) {
  vbCapSet(srv_.caps, 6);
  sess* s = make();
  ASSERT_EQ(checkSession(s, 1), 0);
  EXPECT_EQ(above_.optCalls, 1);
  EXPECT_EQ(above_.psqCalls, 1);
  EXPECT_EQ(above_.psqNode, "NODE1");
  const int identifies = srv_.count(0x1D);
  // A signed-on session is checked with one Ping and nothing is loaded, since 0 was passed. The
  // count of Identify verbs taken before must not have grown.
  ASSERT_EQ(checkSession(s, 0), 0);
  EXPECT_EQ(srv_.count(0x1D), identifies);  // no new sign-on
  EXPECT_EQ(srv_.count(0x18), 1);
  EXPECT_EQ(above_.optCalls, 1);
}

TEST_F(SessCtlTest, CheckSessionServerOptionResults) {
  vbCapSet(srv_.caps, 6);
  above_.optRc = RC_ABORT_NO_MATCH;
  sess* s = make();
  EXPECT_EQ(checkSession(s, 1), 0);  // no option set: not an error
  above_.optRc = 7;
  sess* t = make();
  EXPECT_EQ(checkSession(t, 1), 7);
  EXPECT_NE(commtest::logged().find("checkSession(): optSendQuery(): reasoncode = 7 \n"), std::string::npos);
  EXPECT_FALSE(t->sessIsSignedOn(t));
  // The one policy query belongs to the first session. When the option query fails with a real
  // error, the session is closed before the policy set is asked for.
  EXPECT_EQ(above_.psqCalls, 1);
}

// Server options and policy sets asked for while their units are missing
// are a failure with the unit's code, not a success that loaded nothing.
TEST_F(SessCtlTest, CheckSessionWithoutTheUnitsAbove) {
  vbCapSet(srv_.caps, 6);
  struct Case {
    const char* what;
    sessCtlOps ops;
    int rc;
  };
  const Case cases[] = {
      {"neither unit", sessCtlOps{}, RC_SEAM_SERVER_OPTIONS},
      {"no policy set", sessCtlOps{fakeOptSendQuery, nullptr, nullptr, nullptr, nullptr}, RC_SEAM_POLICY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sessCtlInstallOps(&c.ops);
    sess* s = make();
    EXPECT_EQ(checkSession(s, 1), c.rc);
    EXPECT_FALSE(s->sessIsSignedOn(s)) << "closed, as for any failure of the query";
    EXPECT_EQ(checkSession(s, 0), 0) << "nothing asked of the units";
  }
  // A session made while no policy-set unit was there has no policy set.
  sessCtlOps above{fakeOptSendQuery, fakePsqQuery, fakePsqEnable, fakePsqDisable, nullptr};
  sessCtlInstallOps(&above);
  // A copy of the table in use with one entry taken out, so password prompt, sign-on and renewal
  // stay as SetUp installed them.
  sessUnitOps ops = sessCurrentUnitOps();
  ops.newPolicySet = nullptr;
  sessInstallUnitOps(&ops);
  sess* s = make();
  EXPECT_EQ(checkSession(s, 1), RC_SEAM_POLICY);
  // A session that holds no policy set is turned down before the query, which would otherwise be
  // called with a null one.
  EXPECT_EQ(above_.psqCalls, 0);
}

// With the real units below: the server's option set is applied, its
// statements replaced on the next check, and the policy set bound.
Bytes optionRecord(unsigned id, const Bytes& text) { return u16((unsigned)text.size() + 5) + u16(id) + B({0}) + text; }
// The length counts its own two bytes and the two of the code, so an item of four data bytes has
// length 8. Data may itself be a row of items, and that is how the sets below are nested.
Bytes policyItem(unsigned code, const Bytes& data) { return u16((unsigned)data.size() + 4) + u16(code) + data; }
// Two classes, STANDARD with a backup copy group (item 4000) and GOLD without one. defaultName is
// written as given, so a name that neither class has makes a set the client must turn down.
Bytes policySetOf(const char* defaultName) {
  Bytes standard = policyItem(3000, policyItem(3010, "STANDARD") + policyItem(3020, u32(1)) +
                                        policyItem(4000, policyItem(4020, u32(11))));
  Bytes gold = policyItem(3000, policyItem(3010, "GOLD") + policyItem(3020, u32(2)));
  return policyItem(2040, defaultName) + policyItem(2050, u32(1)) + standard + gold;
}

TEST_F(SessCtlTest, CheckSessionAppliesTheServersOptionsAndPolicySet) {
  vbCapSet(srv_.caps, 6);
  // The table is shared by the whole process. It is saved here and written back at the end, so
  // that later tests find it as it was.
  optForeignOps savedOps = *optGetForeignOps();
  inclExclInstall();
  srvOptInstall();
  optFillTable(obj_);
  // Puts the real units in place of the fakes from SetUp. It has to come before make, because the
  // session gets its policy set when it is created.
  commInstallServerUnits();
  ASSERT_EQ(optProcessLine(obj_, "INCLUDE c:\\data\\* GOLD", 1, OPT_SRC_FILE), 0);
  srv_.optionRecords = optionRecord(149, "yes") + optionRecord(222, "EXCLUDE c:\\temp\\*");
  srv_.policyData = policySetOf("STANDARD");
  sess* s = make();
  ASSERT_EQ(checkSession(s, 1), 0);
  EXPECT_EQ(ob_->compression, 1);
  ASSERT_NE(srv_.first(0xA2), nullptr);
  EXPECT_EQ(srv_.first(0xA2)->bytes, hdr(0xA2, 16) + zeros(12));
  ASSERT_NE(srv_.first(0xA0), nullptr);
  EXPECT_EQ(textAt(srv_.first(0xA0)->bytes, 4, 8), "NODE1");
  auto* psq = static_cast<psqObj*>(s->sessGetPolicySet(s));
  ASSERT_NE(psq, nullptr);
  // The server's EXCLUDE stands at the head of the list, so the INCLUDE from the file is the
  // second entry.
  const inclExclStmt* include = ob_->fileInExList->next;
  ASSERT_NE(include, nullptr);
  EXPECT_EQ(include->mcP, psqFindMC(psq, "GOLD", 0));
  EXPECT_EQ(ob_->dirMC.mcP, psqFindMC(psq, "STANDARD", 0)) << "the only backup copy group";

  // The next check asks again: the server's EXCLUDE is replaced, not added.
  ASSERT_EQ(checkSession(s, 1), 0);
  EXPECT_EQ(srv_.count(0xA2), 2);
  int statements = 0;
  for (const inclExclStmt* st = ob_->fileInExList; st; st = st->next) ++statements;
  // One statement from the server and one from the file. Had the server's been added a second time
  // there would be three.
  EXPECT_EQ(statements, 2);
  EXPECT_EQ(ob_->fileInExList->source, OPT_SRC_SERVER);

  // A set the client cannot stand: the check fails, nothing stays bound.
  srv_.policyData = policySetOf("SILVER");
  // SILVER is named as the default but is not in the set. The check fails, and the pointers into
  // the old policy set must be cleared, since that set is gone.
  EXPECT_EQ(checkSession(s, 1), RC_PSQ_NO_DEFAULT_CLASS);
  EXPECT_FALSE(s->sessIsSignedOn(s));
  EXPECT_EQ(psqGetPolicySet(psq, 0), nullptr);
  EXPECT_EQ(ob_->fileInExList->next->mcP, nullptr);
  EXPECT_EQ(ob_->dirMC.mcP, nullptr);

  optSrvSeamInstall(nullptr);
  *optGetForeignOps() = savedOps;
}

TEST_F(SessCtlTest, CheckSessionReestablishesALostConnection) {
  sess* s = make();
  ASSERT_EQ(checkSession(s, 0), 0);
  // The server goes quiet: the Ping finds no answer and the session signs on anew.
  srv_.got.clear();
  bool first = true;
  // Drops the first flush that is exactly a Ping and passes on everything else. That Ping is not
  // recorded, because srv_.answer is not called for it.
  sc_.onSend = [&](scriptComm& sc, const std::string& flushed) {
    if (first && flushed == kPing) {
      first = false;
      return;
    }
    srv_.answer(sc, flushed);
  };
  EXPECT_EQ(checkSession(s, 0), 0);
  EXPECT_EQ(srv_.count(0x1D), 1);
  EXPECT_TRUE(s->sessIsSignedOn(s));
}

TEST_F(SessCtlTest, CheckSessionSignsOnAgainWhenThePingIsAnsweredOutOfStep) {
  sess* s = make();
  ASSERT_EQ(checkSession(s, 0), 0);
  // The connection holds, but the answer to the Ping is another verb: the
  // conversation is out of step, so it is closed (no SignOff into it) and
  // signed on anew instead of being refused.
  srv_.got.clear();
  bool first = true;
  sc_.onSend = [&](scriptComm& sc, const std::string& flushed) {
    if (first && flushed == kPing) {
      first = false;
      sc.input += endTxn(1, 0);
      return;
    }
    srv_.answer(sc, flushed);
  };
  const int closesBefore = sc_.closes;
  EXPECT_EQ(checkSession(s, 0), 0);
  // Exactly one close: the old connection is given up, and the new one is still open at this
  // point.
  EXPECT_EQ(sc_.closes, closesBefore + 1);
  EXPECT_EQ(srv_.count(VB_SignOff), 0);
  EXPECT_EQ(srv_.count(VB_Identify), 1);
  EXPECT_TRUE(s->sessIsSignedOn(s));
}

TEST_F(SessCtlTest, CheckSessionLeadsARefusedSessionOutOfTransErr) {
  sess* s = make();
  ASSERT_EQ(checkSession(s, 0), 0);
  // A misuse (terminating an open session) leaves sTRANSERR, which only
  // sessInit leaves: establishing runs it rather than being refused again.
  EXPECT_EQ(s->sessTerminate(s), RC_INVALID_SESS_STATE);
  ASSERT_TRUE(s->sessIsTransErr(s));
  srv_.got.clear();
  EXPECT_EQ(checkSession(s, 0), 0);
  EXPECT_EQ(srv_.count(VB_Identify), 1);
  EXPECT_TRUE(s->sessIsSignedOn(s));
}

int refuseOpen(commObj*) { return -50; }

TEST_F(SessCtlTest, LanFreeFailureIsRetriedOnceDirectly) {
  // The shared-memory channel loads but cannot connect.
  static commFunc qvtem;
  qvtem = *scriptCommOps();
  qvtem.commOpen = refuseOpen;
  commRegisterMethodOps(COMM_QVTEM, &qvtem);
  sess* s = make();
  s->sessSetUChar(s, SA_VSMODE, VS_MODE_LANFREE);
  EXPECT_EQ(checkSession(s, 0), 0);
  EXPECT_EQ(commtest::countMsgs(20010), 1);  // the open through the channel failed
  EXPECT_NE(commtest::logged().find("Error connecting through VS; Trying direct connection.\n"), std::string::npos);
  // The direct connection is now the session's mode, with the configured method put back. A later
  // check then does not try the channel again.
  EXPECT_EQ(s->sessGetUChar(s, SA_VSMODE), VS_MODE_DIRECT);
  EXPECT_EQ(s->sessGetUShort(s, SA_COMMMETHOD), COMM_SCRIPTED);
}

// ---- restart ----

struct RestartLog {
  std::vector<int> codes;
  std::vector<std::string> texts;
  // -1 lets the waiting go on. With a value of n the nth waiting call answers 77, a number no
  // other part uses, so it is recognised when it comes back as the result.
  int stopAfterTicks = -1;
  long long jumpSeconds = 0;  // clock jump at each tick
};
int restartCb(sess*, int code, void* user, const char* text) {
  auto* r = static_cast<RestartLog*>(user);
  r->codes.push_back(code);
  r->texts.push_back(text ? text : "(null)");
  if (code == RESTART_CB_WAITING) {
    // Moves the clock before the answer is given, so hours pass without a real wait. The jump
    // happens on a stopping tick too.
    if (r->jumpSeconds) hostSetClockOffset(hostClockOffset() + r->jumpSeconds);
    int ticks = (int)std::count(r->codes.begin(), r->codes.end(), RESTART_CB_WAITING);
    if (r->stopAfterTicks >= 0 && ticks >= r->stopAfterTicks) return 77;
  }
  return RESTART_CB_CONTINUE;
}

// A callback that stops with 0 ends a restart that did not happen: the
// result must not read as success.
TEST_F(SessCtlTest, ACallbackStoppingWithZeroIsNotASuccess) {
  ob_->commRestartDuration = 5;
  ob_->commRestartInterval = 2;
  sess* s = lost();
  // A lambda that captures nothing can be passed as the plain function pointer; what it has to
  // remember goes through the user data, as codes does below.
  auto zeroAtStart = [](sess*, int code, void*, const char*) { return code == RESTART_CB_START ? 0 : RESTART_CB_CONTINUE; };
  EXPECT_EQ(restartSession(s, zeroAtStart, nullptr), RC_ABORT_BY_USER);
  std::vector<int> codes;
  auto zeroWhileWaiting = [](sess*, int code, void* user, const char*) {
    static_cast<std::vector<int>*>(user)->push_back(code);
    return code == RESTART_CB_WAITING ? 0 : RESTART_CB_CONTINUE;
  };
  EXPECT_EQ(restartSession(s, zeroWhileWaiting, &codes), RC_ABORT_BY_USER);
  // The failure is reported even though the callback itself asked to stop, so code 5 follows once
  // the restart has begun waiting.
  EXPECT_EQ(codes, std::vector<int>({RESTART_CB_START, RESTART_CB_WAITING, RESTART_CB_FAILURE}));
  EXPECT_FALSE(s->sessIsSignedOn(s));
  EXPECT_EQ(s->sessGetLong(s, SA_RESTARTCOUNT), 0);
}

TEST_F(SessCtlTest, RestartWithoutADurationIsNotPossible) {
  ob_->commRestartDuration = 0;
  sess* s = make();
  RestartLog log;
  EXPECT_EQ(restartSession(s, restartCb, &log), RC_NO_RESTART);
  // The missing duration is found before the callback is asked, so it sees no start and no
  // failure.
  EXPECT_TRUE(log.codes.empty());
}

TEST_F(SessCtlTest, RestartStopsWhenTheCallbackSaysSo) {
  ob_->commRestartDuration = 5;
  ob_->commRestartInterval = 2;
  sess* s = lost();
  auto stopAtStart = [](sess*, int code, void*, const char*) { return code == 1 ? 9 : RESTART_CB_CONTINUE; };
  // An answer other than 140 and 0 comes back unchanged as the result. Stopped at the start, the
  // restart has not written its message yet.
  EXPECT_EQ(restartSession(s, stopAtStart, nullptr), 9);
  EXPECT_EQ(commtest::logged().find("MSG1809"), std::string::npos);

  RestartLog log;
  log.stopAfterTicks = 1;
  EXPECT_EQ(restartSession(s, restartCb, &log), 77);
  EXPECT_EQ(log.codes, std::vector<int>({1, 2, 5}));
  // The time left to the next attempt: a busy machine may show it after the
  // second has gone.
  EXPECT_TRUE(log.texts[1] == "00:00:01" || log.texts[1] == "00:00:00") << log.texts[1];
  // Policy queries are suspended once and allowed once, although restartSession ran twice: the run
  // stopped at the start did not touch them. After a stop while waiting they must be allowed
  // again.
  EXPECT_EQ(above_.disables, 1);
  EXPECT_EQ(above_.enables, 1);
  EXPECT_NE(commtest::logged().find("MSG1809"), std::string::npos);
  EXPECT_NE(commtest::logged().find("MSG1811"), std::string::npos);
  EXPECT_EQ(srv_.count(0x1D), 0);
}

TEST_F(SessCtlTest, RestartReestablishesAndCounts) {
  ob_->commRestartDuration = 1;
  ob_->commRestartInterval = 1;
  sess* s = lost();
  RestartLog log;
  EXPECT_EQ(restartSession(s, restartCb, &log), 0);
  // An interval of one second gives one waiting call, then the attempt and the success.
  EXPECT_EQ(log.codes, std::vector<int>({1, 2, 4}));
  EXPECT_TRUE(s->sessIsSignedOn(s));
  EXPECT_EQ(s->sessGetLong(s, SA_RESTARTCOUNT), 1);
  EXPECT_EQ(srv_.count(0x1D), 1);
  EXPECT_NE(commtest::logged().find("MSG1810"), std::string::npos);
}

TEST_F(SessCtlTest, RestartGivesUpOnResult19) {
  ob_->commRestartDuration = 1;
  // With an interval of 0 the attempt follows the start directly, and the log holds no waiting
  // call.
  ob_->commRestartInterval = 0;
  sess* s = lost();
  srv_.results = {19};
  RestartLog log;
  EXPECT_EQ(restartSession(s, restartCb, &log), RC_RESTART_RESULT19);
  EXPECT_EQ(log.codes, std::vector<int>({1, 3, 5}));
  // An ordinary sign-on accepts result 19 and notes it; a restart gives up on it with 69. The note
  // is cleared, so it cannot affect a later restart.
  EXPECT_EQ(s->sessGetULong(s, SA_RESULT19), 0u);
  EXPECT_FALSE(s->sessIsSignedOn(s));
}

TEST_F(SessCtlTest, RestartRetriesCommunicationFailuresUntilTheTimeIsUp) {
  ob_->commRestartDuration = 1;
  ob_->commRestartInterval = 1;
  sess* s = lost();
  sc_.openResult = -50;
  sc_.opens = 0;
  RestartLog log;
  log.jumpSeconds = 25;  // the minute is over after the third attempt
  EXPECT_EQ(restartSession(s, restartCb, &log), RC_NO_RESTART);
  // The waits end at about 25, 50 and 75 seconds. After the second attempt the minute is not over,
  // so a third is made, and after that one the time is up.
  EXPECT_EQ(sc_.opens, 3);
  EXPECT_EQ(log.codes.back(), RESTART_CB_FAILURE);

  // Without a time limit the same failures go on until the callback stops them.
  ob_->commRestartDuration = RESTART_NO_TIME_LIMIT;
  sc_.opens = 0;
  RestartLog endless;
  // 9999 minutes are 599940 seconds, and two jumps make 600000. Read as a real limit, the value
  // would end the restart there with 500.
  endless.jumpSeconds = 300000;  // beyond 9999 minutes after two attempts
  endless.stopAfterTicks = 5;
  EXPECT_EQ(restartSession(s, restartCb, &endless), 77);
  // The fifth waiting call stops the restart before its attempt, which leaves four opens.
  EXPECT_EQ(sc_.opens, 4);
}

TEST_F(SessCtlTest, RestartEndsAtOnceOnARefusal) {
  ob_->commRestartDuration = 1;
  ob_->commRestartInterval = 0;
  sess* s = lost();
  srv_.results = {3};
  RestartLog log;
  // An unregistered node will not become registered by waiting, so 53 is returned from the first
  // attempt with most of the minute left.
  EXPECT_EQ(restartSession(s, restartCb, &log), RC_NODE_NOT_REGISTERED);
  EXPECT_EQ(srv_.count(0x1D), 1);
  EXPECT_EQ(log.codes, std::vector<int>({1, 5}));
}

int gHookCalls = 0;
// Fails on the first call and succeeds from the second on. The counter is global because the hook
// receives the session alone; the test sets it to 0 before the restart.
int failingHook(sess*) { return ++gHookCalls == 1 ? -50 : 0; }

TEST_F(SessCtlTest, RestartRunsTheScheduledSessionsHook) {
  ob_->commRestartDuration = 1;
  ob_->commRestartInterval = 0;
  sess* s = make();
  s->sessSetUChar(s, SA_CLIENTTYPE, SESS_CT_SCHEDULED);
  ASSERT_EQ(sessEstablish(s), 0);
  s->sessClose(s);
  srv_.got.clear();
  s->restartHook = failingHook;
  gHookCalls = 0;
  RestartLog log;
  EXPECT_EQ(restartSession(s, restartCb, &log), 0);
  EXPECT_EQ(gHookCalls, 2);  // a failing hook is a failed attempt
  // The hook runs after the session has signed on again, so its failure costs a full attempt and
  // the second one starts with a new Identify. The restart count still goes up by one.
  EXPECT_EQ(srv_.count(0x1D), 2);
  EXPECT_EQ(s->sessGetLong(s, SA_RESTARTCOUNT), 1);
}

// ---- password change ----

TEST_F(SessCtlTest, ChangePasswordUpdatesAndSignsOnAgain) {
  srv_.authentication = 1;
  srv_.password = "OLD";
  sess* s = make();
  sc_.onSend = [this](scriptComm& sc, const std::string& flushed) {
    for (const Verb& v : split(flushed))
      if (v.code == 0xDA) srv_.password = srv_.des.run(DES_DECRYPT, srv_.sessionKey, cuVerUpdChain, textAt(v.bytes, 8, 12));
    srv_.answer(sc, flushed);
  };
  ASSERT_EQ(sessChangePassword(s, "old", "new"), 0);
  EXPECT_EQ(srv_.password, "NEW");
  EXPECT_EQ(srv_.signOnClientTypes, std::vector<int>({3, 4}));
  EXPECT_TRUE(s->sessIsSignedOn(s));
  // The prompt is shown although both passwords were passed in. The script finds both fields
  // filled and accepts them as they are.
  EXPECT_EQ(prompts_.count(PROMPT_CHANGE_PASSWORD), 1);
  EXPECT_NE(std::find(prompts_.notices.begin(), prompts_.notices.end(), NOTICE_PSWD_CHANGED), prompts_.notices.end());
}

TEST_F(SessCtlTest, ARefusedPasswordChangeIsReported) {
  srv_.endVote = 2;
  srv_.endReason = 137;
  optSetClientType(obj_, ctCLAPI);
  sess* s = make();
  prompts_.passwords = {"old"};
  EXPECT_EQ(sessChangePassword(s, "old", "new"), RC_AUTH_FAILURE);
  EXPECT_NE(std::find(prompts_.notices.begin(), prompts_.notices.end(), NOTICE_PSWD_CHANGE_FAILED), prompts_.notices.end());
  // The longest password is 64 characters, so 65 are refused with the length code, which differs
  // from the server's refusal above.
  EXPECT_EQ(sessChangePassword(s, "old", std::string(65, 'A').c_str()), RC_PASSWORD_LENGTH);
}

// ---- the object-set session and the information ----

TEST_F(SessCtlTest, ObjectSetSessionCopiesTheSignOnIdentity) {
  ob_->passwordAccess = 1;
  sess* s = make();
  s->sessSetULong(s, SA_PSWDAUTH, 1);
  s->sessSetUChar(s, SA_PSWDSTATE, 6);
  s->sessSetUChar(s, SA_TWOIDRESULT, 2);
  s->sessSetPassword(s, "pw");
  sess* n = newObjectSetSession(s);
  ASSERT_NE(n, nullptr);
  // This session was not made by make, so it is handed to the fixture here for deletion.
  sessions_.push_back(n);
  EXPECT_EQ(n->sessGetPasswordInfo(n), nullptr);  // no password source of its own
  // The new session has no password source although the option block asks for generated passwords,
  // and that option must read 1 again for the sessions made later.
  EXPECT_EQ(ob_->passwordAccess, 1);
  EXPECT_EQ(n->sessGetUChar(n, SA_PSWDSTATE), 6);
  EXPECT_EQ(n->sessGetUChar(n, SA_TWOIDRESULT), 2);
  EXPECT_EQ(n->sessGetULong(n, SA_PSWDAUTH), 1u);
  // The test sets no second identity on s; the new session gets the node name in that place.
  EXPECT_STREQ(n->sessGetStr(n, SA_SECONDID), "NODE1");
  EXPECT_STREQ(n->sessGetPasswordBuf(n), "PW");
  EXPECT_EQ(n->sessGetUShort(n, SA_COMMMETHOD), COMM_METHOD_QVTEM);
  EXPECT_EQ(n->sessGetUChar(n, SA_VSMODE), VS_MODE_OBJECTSET);
  EXPECT_TRUE(n->sessIsUninit(n));
  EXPECT_EQ(newObjectSetSession(nullptr), nullptr);
}

TEST_F(SessCtlTest, SessionInformation) {
  sess* s = make();
  s->sessSetStr(s, SA_NODENAME, "NODE1");
  ASSERT_EQ(sessQueryInfo(s), 0);
  // Without a connection there is no server name, so a fixed text stands in the record and the
  // server type is empty, while the node is shown all the same.
  EXPECT_STREQ(prompts_.sessionInfo.serverName, "NOT CONNECTED");
  EXPECT_STREQ(prompts_.sessionInfo.serverType, "");
  EXPECT_STREQ(prompts_.sessionInfo.node, "NODE1");
  EXPECT_STREQ(prompts_.sessionInfo.fromNode, "NODE1");

  ASSERT_EQ(sessEstablish(s), 0);
  // The message number falls as the value rises, from 1175 for 0 to 1171 for 8. The capture is
  // cleared for each value, so the count of 1 belongs to that value alone.
  for (auto [band, msg] : {std::pair{0, 1175}, {1, 1174}, {3, 1173}, {7, 1172}, {8, 1171}}) {
    s->sessSetUShort(s, SA_BANDVALUE, (uint16_t)band);
    commtest::clearCapture();
    ASSERT_EQ(sessQueryInfo(s), 0);
    EXPECT_EQ(commtest::countMsgs((unsigned)msg), 1) << band;
  }
  EXPECT_STREQ(prompts_.sessionInfo.serverName, "SRV1");
  EXPECT_STREQ(prompts_.sessionInfo.serverType, "TESTTYPE");
}

}  // namespace
