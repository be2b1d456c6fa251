// Sign-on end to end: the client's session control over loopback TCP/IP
// against the test backup server, with the console prompts scripted.
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <future>
#include <cstring>
#include <string>
#include <vector>
#include "bxmservfixture.h"
#include "commtest.h"
#include "desseam.h"
#include "des.h"
#include "optblock.h"
#include "orva/host.h"
#include "prompt.h"
#include "pswd.h"
#include "sess.h"
#include "sessctl.h"
#include "acceptor.h"
#include "sslsock.h"
#include "tlstest.h"
#include "verbs_sched.h"
#include "verbs_signon.h"

namespace {

class SignOnE2E : public commtest::CommFixture {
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
    promptSetCallback(nullptr);  // the console form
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
    ob_->passwordAccess = 0;
    ob_->curVerifier[0] = 0;
    ASSERT_EQ(server_.registerNode("NODE1", "secret"), 0);
  }
  void TearDown() override {
    for (sess* s : sessions_) delete_SessObj(s);
    sessions_.clear();
    // Let the server finish the sessions that signed off before it stops.
    logCount("ended:", commtest::countIn(server_.log(), "connection from"));
    hostConsoleUseTerminal();
    sessInstallUnitOps(nullptr);
    desSeamInstall(nullptr);
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    pswdTermLock();
    EXPECT_EQ(server_.stop(), 0) << server_.log();
    CommFixture::TearDown();
  }
  sess* make() {
    sess* s = new_SessObj(ob_);
    EXPECT_NE(s, nullptr);
    if (s) sessions_.push_back(s);
    return s;
  }
  // Stores a password for the node as the client keeps it.
  void storePassword(sess* s, const char* password) {
    s->sessSetStr(s, SA_NODENAME, ob_->machineName);
    s->sessSetPassword(s, password);
    ASSERT_EQ(psWritePassword(s), 0);
    s->sessClearPassword(s);
  }
  // The stored password, "" when none.
  std::string storedPassword(sess* s) {
    char kept[SESS_PASSWORD_SIZE];
    std::memcpy(kept, s->sessGetPasswordBuf(s), sizeof kept);
    std::string out = psReadPassword(s) == 0 ? s->sessGetPasswordBuf(s) : "";
    s->sessSetPassword(s, kept);
    return out;
  }
  int admin(const std::vector<std::string>& args) {
    std::string out, err;
    int rc = server_.admin(args, "", &out, &err);
    EXPECT_EQ(rc, 0) << err;
    return rc;
  }
  // How often the server logged piece, once it logged it at least `expect`
  // times or 3 seconds passed (its log line may follow its answer).
  int logCount(const std::string& piece, int expect) {
    int n = 0;
    for (int i = 0; i < 300; ++i) {
      n = commtest::countIn(server_.log(), piece);
      if (n >= expect) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  }

  orva::test::BxmServ server_;
  optionObject* obj_ = nullptr;
  optionBlock* ob_ = nullptr;
  std::vector<sess*> sessions_;
};

TEST_F(SignOnE2E, StoredPasswordSignsOnWithoutAsking) {
  ob_->passwordAccess = 1;
  sess* s = make();
  storePassword(s, "secret");
  ASSERT_EQ(sessEstablish(s), 0) << server_.log();
  EXPECT_TRUE(s->sessIsSignedOn(s));
  EXPECT_EQ(s->sessGetUChar(s, SA_AUTHVARIANT), 1);  // the handshake ran
  EXPECT_STREQ(s->sessGetStr(s, SA_SERVERNAME), "BXMSERV");
  EXPECT_EQ(hostConsoleTranscript().find('*'), std::string::npos);
  // The password read from the store does not stay in memory.
  EXPECT_STREQ(s->sessGetPasswordBuf(s), "");
  EXPECT_EQ(sessIsConnected(s), 1);
  EXPECT_EQ(checkSession(s, 0), 0);
  EXPECT_EQ(logCount("node 'NODE1' signed on", 1), 1);
}

TEST_F(SignOnE2E, PromptedPasswordIsStoredForTheNextSignOn) {
  ob_->passwordAccess = 1;
  hostConsoleUseScript("secret\r");
  sess* s = make();
  ASSERT_EQ(sessEstablish(s), 0) << server_.log();
  EXPECT_EQ(commtest::countIn(hostConsoleTranscript(), "*"), 6);
  EXPECT_EQ(storedPassword(s), "SECRET");

  // A second session finds it and asks nothing (the script is used up).
  sess* t = make();
  ASSERT_EQ(sessEstablish(t), 0) << server_.log();
  EXPECT_EQ(commtest::countIn(hostConsoleTranscript(), "*"), 6);
}

TEST_F(SignOnE2E, PromptedPasswordWithoutStore) {
  hostConsoleUseScript("secret\r");
  sess* s = make();
  ASSERT_EQ(sessEstablish(s), 0) << server_.log();
  EXPECT_STREQ(s->sessGetPasswordBuf(s), "SECRET");
  EXPECT_EQ(storedPassword(s), "");
}

TEST_F(SignOnE2E, AuthenticationOnAndOff) {
  struct Case {
    const char* setting;
    const char* password;   // what the client offers
    int rc, variant;
  } cases[] = {
      {"on", "secret", 0, 1},
      {"on", "wrong", RC_AUTH_FAILURE, -1},
      {"off", "wrong", 0, 0},  // no password is checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.setting << " " << c.password);
    ASSERT_EQ(server_.set("authentication", c.setting), 0);
    std::strcpy(ob_->curVerifier, c.password);
    sess* s = make();
    s->sessSetULong(s, SA_AUTHFINAL, 1);
    EXPECT_EQ(sessEstablish(s), c.rc) << server_.log();
    if (c.rc == 0) {
      EXPECT_EQ(s->sessGetUChar(s, SA_AUTHVARIANT), c.variant);
      DateTime last;
      s->sessGetDate(&last, s, SA_LASTACCESS);
      EXPECT_NE(dateGetYear(&last), 0);  // the result verb was read in both cases
    }
  }
}

TEST_F(SignOnE2E, WrongPasswordIsRefusedWith137) {
  std::strcpy(ob_->curVerifier, "WRONG");
  sess* s = make();
  // No console input: every further prompt ends at once.
  EXPECT_EQ(sessEstablish(s), RC_AUTH_FAILURE);
  EXPECT_FALSE(s->sessIsSignedOn(s));
  EXPECT_GE(logCount("authentication of 'NODE1' failed", 1), 1);
  EXPECT_STREQ(s->sessGetPasswordBuf(s), "");
}

TEST_F(SignOnE2E, RefusedStoredPasswordIsDeletedAndAskedOnce) {
  ob_->passwordAccess = 1;
  sess* s = make();
  storePassword(s, "stale");
  hostConsoleUseScript("secret\r");
  ASSERT_EQ(sessEstablish(s), 0) << server_.log();
  EXPECT_EQ(logCount("authentication of 'NODE1' failed", 1), 1);
  EXPECT_EQ(commtest::countIn(hostConsoleTranscript(), "*"), 6);
  EXPECT_EQ(storedPassword(s), "SECRET");
}

TEST_F(SignOnE2E, RefusedStoredPasswordWithoutAnAnswerEndsAfterOneMoreAttempt) {
  ob_->passwordAccess = 1;
  sess* s = make();
  storePassword(s, "stale");
  EXPECT_EQ(sessEstablish(s), RC_AUTH_FAILURE);
  EXPECT_EQ(storedPassword(s), "");
  EXPECT_EQ(logCount("authentication of 'NODE1' failed", 1), 1);  // the second attempt had no password
}

TEST_F(SignOnE2E, GeneratedPasswordIsRenewedAtExpiry) {
  ob_->passwordAccess = 1;
  sess* s = make();
  storePassword(s, "secret");
  admin({"node", "expire", "NODE1"});
  ASSERT_EQ(sessEstablish(s), 0) << server_.log();
  const std::string renewed = storedPassword(s);
  EXPECT_EQ(renewed.size(), 8u);
  EXPECT_EQ(renewed.find_first_not_of(PSWD_ALPHABET), std::string::npos);
  EXPECT_EQ(logCount("password of node 'NODE1' updated", 1), 1);
  EXPECT_EQ(s->sessGetUChar(s, SA_CLIENTTYPE), SESS_CT_BACKUP);

  // The server took it: a new session signs on with the stored one, and the
  // old password is refused.
  sess* t = make();
  ASSERT_EQ(sessEstablish(t), 0) << server_.log();
  ob_->passwordAccess = 0;
  std::strcpy(ob_->curVerifier, "secret");
  sess* u = make();
  u->sessSetULong(u, SA_AUTHFINAL, 1);
  EXPECT_EQ(sessEstablish(u), RC_AUTH_FAILURE);
}

TEST_F(SignOnE2E, ExpiredPromptedPasswordIsChangedAtTheConsole) {
  std::strcpy(ob_->curVerifier, "secret");
  admin({"node", "expire", "NODE1"});
  // Old password, then the new one twice.
  hostConsoleUseScript("secret\rnewpw1\rnewpw1\r");
  sess* s = make();
  ASSERT_EQ(sessEstablish(s), 0) << server_.log();
  EXPECT_STREQ(s->sessGetPasswordBuf(s), "NEWPW1");
  EXPECT_EQ(logCount("password of node 'NODE1' updated", 1), 1);

  ob_->curVerifier[0] = 0;
  std::strcpy(ob_->curVerifier, "newpw1");
  sess* t = make();
  EXPECT_EQ(sessEstablish(t), 0) << server_.log();
}

TEST_F(SignOnE2E, ExpiredPasswordWithoutAnAnswerGivesUp) {
  std::strcpy(ob_->curVerifier, "secret");
  admin({"node", "expire", "NODE1"});
  sess* s = make();
  EXPECT_EQ(sessEstablish(s), RC_AUTH_FAILURE);
  EXPECT_FALSE(s->sessIsSignedOn(s));
  // The expired sign-on is tried again a bounded number of times.
  EXPECT_EQ(logCount("refused: result 2", 3), 3);
}

TEST_F(SignOnE2E, ExpiredPasswordIsReportedAsTheServerSaysIt) {
  // The node update verifier is refused too: the renewal cannot sign on.
  std::strcpy(ob_->curVerifier, "secret");
  admin({"fault", "set", "--verb", "SignOn", "--result", "2"});
  hostConsoleUseScript("secret\rnewpw1\rnewpw1\r");
  sess* s = make();
  const int rc = sessEstablish(s);
  EXPECT_EQ(rc, RC_PASSWD_EXPIRED);
  EXPECT_FALSE(s->sessIsSignedOn(s));
}

TEST_F(SignOnE2E, UnknownNodeIsNotRegisteredWhileRegistrationIsClosed) {
  std::strcpy(ob_->machineName, "NODE2");
  std::strcpy(ob_->curVerifier, "secret");
  sess* s = make();
  EXPECT_EQ(sessEstablish(s), RC_NODE_NOT_REGISTERED);
  EXPECT_FALSE(s->sessIsSignedOn(s));
}

TEST_F(SignOnE2E, UnknownNodeRegistersItselfWhenRegistrationIsOpen) {
  ASSERT_EQ(server_.set("registration", "open"), 0);
  std::strcpy(ob_->machineName, "NODE2");
  hostConsoleUseScript("regpw\rregpw\rJane Doe\r");
  sess* s = make();
  ASSERT_EQ(sessEstablish(s), 0) << server_.log();
  EXPECT_TRUE(s->sessIsSignedOn(s));
  std::string out, err;
  ASSERT_EQ(server_.admin({"node", "list"}, "", &out, &err), 0) << err;
  EXPECT_NE(out.find("NODE2"), std::string::npos);

  ob_->curVerifier[0] = 0;
  std::strcpy(ob_->curVerifier, "regpw");
  sess* t = make();
  EXPECT_EQ(sessEstablish(t), 0) << server_.log();
}

struct RestartLog {
  std::vector<int> codes;
};
int restartCb(sess*, int code, void* user, const char*) {
  static_cast<RestartLog*>(user)->codes.push_back(code);
  return RESTART_CB_CONTINUE;
}

TEST_F(SignOnE2E, ADroppedSignOnIsRestarted) {
  std::strcpy(ob_->curVerifier, "secret");
  ob_->commRestartDuration = 1;
  ob_->commRestartInterval = 1;
  admin({"fault", "drop-after", "--verb", "SignOn", "--times", "1"});
  sess* s = make();
  const int rc = sessEstablish(s);
  EXPECT_LT(rc, 0);  // a communication failure
  EXPECT_FALSE(s->sessIsSignedOn(s));

  RestartLog log;
  ASSERT_EQ(restartSession(s, restartCb, &log), 0) << server_.log();
  EXPECT_EQ(log.codes, std::vector<int>({1, 2, 4}));
  EXPECT_TRUE(s->sessIsSignedOn(s));
  EXPECT_EQ(s->sessGetLong(s, SA_RESTARTCOUNT), 1);
}

TEST_F(SignOnE2E, ALostSessionIsSignedOnAgainByCheckSession) {
  std::strcpy(ob_->curVerifier, "secret");
  sess* s = make();
  ASSERT_EQ(checkSession(s, 0), 0) << server_.log();
  admin({"fault", "drop-after", "--verb", "Ping", "--times", "1"});
  ASSERT_EQ(checkSession(s, 0), 0) << server_.log();
  EXPECT_TRUE(s->sessIsSignedOn(s));
  EXPECT_EQ(logCount("node 'NODE1' signed on", 2), 2);
}

int gPromptCalls = 0;
std::string gPromptTypes;
int countingPrompt(int type, void* record) {
  ++gPromptCalls;
  gPromptTypes += std::to_string(type) + " ";
  return conPromptCallback(type, record);
}

// A backup worker's own session: the main session's saved sign-on context
// and attribute 58 sign it on without asking anything.
TEST_F(SignOnE2E, WorkerSessionWithSavedContextSignsOnWithoutPrompting) {
  promptSetCallback(countingPrompt);
  hostConsoleUseScript("secret\r");
  sess* main = make();
  ASSERT_EQ(checkSession(main, 0), 0) << server_.log();
  ASSERT_GT(gPromptCalls, 0);
  sessionContext* context = main->sessSaveContext(main);
  ASSERT_NE(context, nullptr);

  gPromptCalls = 0;
  sess* worker = make();
  ASSERT_EQ(worker->sessRestoreContext(worker, context), 0);
  worker->sessSetULong(worker, SA_SECONDARY, 1);
  EXPECT_EQ(checkSession(worker, 0), 0) << server_.log();
  EXPECT_TRUE(worker->sessIsSignedOn(worker));
  EXPECT_EQ(gPromptCalls, 0) << gPromptTypes;
  EXPECT_EQ(logCount("node 'NODE1' signed on", 2), 2);
  sessFreeContext(context);
  promptSetCallback(nullptr);
}

// With COMMFULL every byte written is dumped: the passwords of OpenReg,
// VerUpd (in the clear while authentication is off) and GetClientInfoResp
// show masked, and the server still gets them as typed.
class SecretDumps : public SignOnE2E {
 protected:
  void SetUp() override {
    SignOnE2E::SetUp();
    traceFlags[TR_COMMFULL] = 1;
    commtest::clearCapture();
  }
  // No trace of the password's bytes, and a masked run of its length.
  void expectMasked(const std::string& password) {
    const std::string dumps = commtest::tracedDumps();
    ASSERT_NE(commtest::countMsgs(20600), 0) << "something was dumped";
    EXPECT_EQ(dumps.find(commtest::hexOf(password)), std::string::npos) << password;
    EXPECT_NE(dumps.find(commtest::hexOf(std::string(password.size(), '*'))), std::string::npos) << password;
  }
  // A sign-on with the password, authentication on: 0 when it is the node's.
  int signOnWith(const char* password) {
    int saved = traceFlags[TR_COMMFULL];
    traceFlags[TR_COMMFULL] = 0;
    EXPECT_EQ(server_.set("authentication", "on"), 0);
    std::strcpy(ob_->curVerifier, password);
    sess* t = make();
    t->sessSetULong(t, SA_AUTHFINAL, 1);
    int rc = sessEstablish(t);
    traceFlags[TR_COMMFULL] = (unsigned char)saved;
    return rc;
  }
};

TEST_F(SecretDumps, PasswordChangeWithoutAuthentication) {
  ASSERT_EQ(server_.set("authentication", "off"), 0);
  optSetClientType(obj_, ctGUIBackup);
  sess* s = make();
  ASSERT_EQ(sessChangePassword(s, "secret", "fresh1"), 0) << server_.log();
  expectMasked("SECRET");
  expectMasked("FRESH1");
  EXPECT_EQ(signOnWith("fresh1"), 0) << server_.log();
}

TEST_F(SecretDumps, OpenRegistration) {
  ASSERT_EQ(server_.set("registration", "open"), 0);
  std::strcpy(ob_->machineName, "NODE2");
  hostConsoleUseScript("regpw9\rregpw9\rJane Doe\r");
  sess* s = make();
  ASSERT_EQ(sessEstablish(s), 0) << server_.log();
  expectMasked("REGPW9");
  EXPECT_NE(commtest::tracedDumps().find(commtest::hexOf("Jane Doe")), std::string::npos) << "not a secret";
  EXPECT_EQ(signOnWith("regpw9"), 0) << server_.log();
}

// The client answers GetClientInfo only to the in-process proxy; the
// answer is dumped as any verb written, so a plain peer shows both sides.
TEST_F(SecretDumps, GetClientInfoAnswer) {
  commtest::Peer peer([](commtest::Peer&, SOCKET, const std::string&) {});
  ob_->tcpPortNum = peer.port();
  sess* s = make();
  s->sessSetSignOnParms(s, "127.0.0.1", peer.port(), "NODE1", COMM_TCPIP, 0, "bxcameng.txt");
  ASSERT_EQ(cuSchedSessInit(s), 0);
  ASSERT_EQ(s->sessOpen(s), 0);
  ASSERT_EQ(cuSendGetClientInfoResp(s, "GCIPASS1"), 0);
  ASSERT_EQ(s->sessFlushVerb(s), 0);
  const std::string golden = std::string("\x00\x00\x08\xA5\x00\x01\x00\x03\x00\x00\x00\x2D\x01\x00\x00\x00\x08", 17) +
                             std::string(20, '\0') + "GCIPASS1";
  ASSERT_TRUE(peer.waitFor(golden.size()));
  EXPECT_EQ(peer.received(), golden) << "the bytes on the wire are the verb as built";
  expectMasked("GCIPASS1");
  s->sessClose(s);
}

// The new password alone: refused while nothing proved the node's password,
// unless the server allows it; taken on an authenticated session.
TEST_F(SecretDumps, PasswordUpdateWithTheNewPasswordAlone) {
  struct Case {
    const char* what;
    const char* auth;
    const char* withoutOld;
    char password[16];
    int rc;
  } cases[] = {
      {"authentication off", "off", "off", "LONEPW1", 137},
      {"authentication off, allowed", "off", "on", "LONEPW2", 0},
      {"authenticated session", "on", "off", "LONEPW3", 0},
  };
  std::string current = "secret";
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(server_.set("authentication", c.auth), 0);
    ASSERT_EQ(server_.set("updatewithoutold", c.withoutOld), 0);
    std::strcpy(ob_->curVerifier, current.c_str());
    commtest::clearCapture();
    sess* s = make();
    ASSERT_EQ(sessEstablish(s), 0) << server_.log();
    const std::string sent = c.password;
    EXPECT_EQ(cuVerUpd(s, c.password, 0), c.rc) << server_.log();
    if (std::strcmp(c.auth, "off") == 0) expectMasked(sent);  // in the clear on the wire
    if (c.rc == 0) current = sent;
    EXPECT_EQ(signOnWith(current.c_str()), 0) << "the node's password is " << current;
  }
}

TEST_F(SignOnE2E, PasswordChangeCommand) {
  optSetClientType(obj_, ctGUIBackup);
  sess* s = make();
  ASSERT_EQ(sessChangePassword(s, "secret", "fresh1"), 0) << server_.log();
  EXPECT_TRUE(s->sessIsSignedOn(s));  // signed on again with the new password
  EXPECT_EQ(s->sessGetUChar(s, SA_CLIENTTYPE), SESS_CT_BACKUP);
  EXPECT_EQ(logCount("password of node 'NODE1' updated", 1), 1);
  std::strcpy(ob_->curVerifier, "fresh1");
  sess* t = make();
  EXPECT_EQ(sessEstablish(t), 0) << server_.log();

  // The command-line client ends the session after the change.
  optSetClientType(obj_, ctCLBackup);
  sess* u = make();
  ASSERT_EQ(sessChangePassword(u, "fresh1", "fresh2"), 0) << server_.log();
  EXPECT_TRUE(u->sessIsUninit(u));
  EXPECT_EQ(logCount("password of node 'NODE1' updated", 2), 2);
}

// ---- over TLS, on a connection the server opens ----

class SignOnTlsE2E : public SignOnE2E {
 protected:
  void SetUp() override {
    SignOnE2E::SetUp();
    ASSERT_TRUE(CreateDirectoryA("C:\\orva", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    std::strcpy(ob_->ds_dir, "C:\\orva");
    keyringPassword_ = orva::test::tls::randomPassword();
    sslSetKeyringPassword(keyringPassword_.c_str());
    writeKeyring(pki_);
    serverKeyPassword_ = orva::test::tls::randomPassword();
    writeServerFiles(pki_.issue("BXMSERV"), pki_.ca().certPem);
    commMethodInfo block{};
    block.tcp.tcpClientPortNum = 0;
    block.tcp.tcpBuffSize = 32768;
    block.tcp.tcpWindowSize = 32768;
    acceptor_ = new_AcceptorObj(nullptr, nullptr, COMM_TCPIP_SSL, 1, 0, ob_);
    ASSERT_NE(acceptor_, nullptr);
    ASSERT_EQ(acceptor_->acceptorInit(acceptor_, &block), 0) << commtest::logged();
    char port[32] = {0};
    ASSERT_EQ(acceptor_->acceptorGetAddress(acceptor_, COMM_ADDR_PORT, port), 1);
    port_ = port;
  }
  void TearDown() override {
    if (acceptor_) {
      acceptor_->acceptorTerm(acceptor_);
      delete_AcceptorObj(acceptor_);
    }
    sslSetKeyringPassword(nullptr);
    SignOnE2E::TearDown();
  }
  // The client's keyring: its certificate (for 127.0.0.1) from pki, trusting
  // the test CA.
  void writeKeyring(const orva::test::tls::Pki& issuer) {
    const std::string text = orva::test::tls::keyring(issuer.issue("NODE1"), keyringPassword_, pki_.ca().certPem);
    HANDLE h = CreateFileA("C:\\orva\\certkey.kyr", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, text.data(), (DWORD)text.size(), &n, nullptr));
    CloseHandle(h);
  }
  void writeServerFiles(const orva::test::tls::Cred& cred, const std::string& caPem) {
    const std::string dir = server_.store();
    ca_ = dir + "/tls-ca.pem";
    cert_ = dir + "/tls-cert.pem";
    key_ = dir + "/tls-key.pem";
    std::ofstream(ca_) << caPem;
    std::ofstream(cert_) << cred.certPem;
    std::ofstream(key_) << cred.encryptedKeyPem(serverKeyPassword_);
  }
  // bxmserv connects to the acceptor and serves one session; its exit code.
  std::future<int> serverConnects(std::string* err) {
    return std::async(std::launch::async, [this, err] {
      return server_.admin({"connect", "--address", "127.0.0.1", "--port", port_, "--tls-ca", ca_, "--tls-cert",
                            cert_, "--tls-key", key_},
                           serverKeyPassword_ + "\n", nullptr, err);
    });
  }
  orva::test::tls::Pki pki_;
  std::string keyringPassword_, serverKeyPassword_;
  std::string ca_, cert_, key_, port_;
  AcceptorObj* acceptor_ = nullptr;
};

TEST_F(SignOnTlsE2E, SignsOnOverTls) {
  std::strcpy(ob_->curVerifier, "secret");
  sess* s = make();
  std::string err;
  std::future<int> served = serverConnects(&err);
  ASSERT_EQ(cuSchedSessInit(s), 0);
  ASSERT_EQ(acceptor_->acceptOne(acceptor_, s->sessGetCommObj(s)), 0) << commtest::logged();
  ASSERT_NE(tcpConnOf(s->sessGetCommObj(s))->funcs.sslSocket, nullptr) << "the connection is TLS";
  s->sessForceOpened(s);
  s->sessSetPassword(s, "SECRET");
  ASSERT_EQ(s->sessSignOn(s), 0) << commtest::logged();
  EXPECT_EQ(s->sessGetUChar(s, SA_AUTHVARIANT), 1);  // the handshake ran
  EXPECT_STREQ(s->sessGetStr(s, SA_SERVERNAME), "BXMSERV");
  s->sessClose(s);
  ASSERT_EQ(served.get(), 0) << err;
  EXPECT_NE(err.find("TLS connection to 127.0.0.1:" + port_ + " (TLSv1."), std::string::npos) << err;
  EXPECT_NE(err.find("node 'NODE1' signed on"), std::string::npos) << err;
  EXPECT_NE(err.find("ended: signed off"), std::string::npos) << err;
  EXPECT_EQ(commtest::logged().find("Error"), std::string::npos) << commtest::logged();
}

// The server checks the client's certificate and the client the server's:
// a side whose certificate the other does not trust gets no session, and
// the acceptor goes on to the next connection.
TEST_F(SignOnTlsE2E, AnUntrustedSideGetsNoSession) {
  orva::test::tls::Pki stranger("another CA");
  std::strcpy(ob_->curVerifier, "secret");
  sess* s = make();
  std::promise<int> firstDone;
  std::string err1, err2;
  auto both = std::async(std::launch::async, [&] {
    // A server with a certificate of another CA: the client refuses it.
    writeServerFiles(stranger.issue("BXMSERV"), pki_.ca().certPem);
    int rc1 = server_.admin({"connect", "--address", "127.0.0.1", "--port", port_, "--tls-ca", ca_, "--tls-cert",
                             cert_, "--tls-key", key_},
                            serverKeyPassword_ + "\n", nullptr, &err1);
    // A server that trusts only the other CA: it refuses the client.
    writeServerFiles(pki_.issue("BXMSERV"), stranger.ca().certPem);
    int rc2 = server_.admin({"connect", "--address", "127.0.0.1", "--port", port_, "--tls-ca", ca_, "--tls-cert",
                             cert_, "--tls-key", key_},
                            serverKeyPassword_ + "\n", nullptr, &err2);
    // Both trust each other: served.
    writeServerFiles(pki_.issue("BXMSERV"), pki_.ca().certPem);
    std::string err3;
    int rc3 = server_.admin({"connect", "--address", "127.0.0.1", "--port", port_, "--tls-ca", ca_, "--tls-cert",
                             cert_, "--tls-key", key_},
                            serverKeyPassword_ + "\n", nullptr, &err3);
    return std::make_tuple(rc1, rc2, rc3, err3);
  });
  ASSERT_EQ(cuSchedSessInit(s), 0);
  ASSERT_EQ(acceptor_->acceptOne(acceptor_, s->sessGetCommObj(s)), 0) << commtest::logged();
  s->sessForceOpened(s);
  s->sessSetPassword(s, "SECRET");
  ASSERT_EQ(s->sessSignOn(s), 0) << commtest::logged();
  s->sessClose(s);
  auto [rc1, rc2, rc3, err3] = both.get();
  // TLS 1.3: the server learns that the client refused its certificate
  // from the client's first answer, after its own handshake ended.
  EXPECT_NE(err1.find("ended: connection failure"), std::string::npos) << rc1 << err1;
  EXPECT_EQ(err1.find("signed on"), std::string::npos) << err1;
  EXPECT_EQ(rc2, 1) << err2;
  EXPECT_NE(err2.find("TLS handshake with 127.0.0.1 port " + port_ + " failed"), std::string::npos) << err2;
  EXPECT_EQ(rc3, 0) << err3;
  EXPECT_EQ(commtest::countIn(commtest::logged(), "new_SslSocketObj(): Error 111 obtaining sslhandle.\n"), 2)
      << commtest::logged();
}

}  // namespace
