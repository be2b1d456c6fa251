// The SSL socket layer: the kit's loading and its failures, the keyring's
// answers and their messages, and TCP/IP method 13 over real TLS with a
// peer that must present a certificate the keyring trusts.
#include "sslsock.h"
#include <gtest/gtest.h>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include "commtest.h"
#include "optblock.h"
#include "tlstest.h"

namespace {

using commtest::logged;
using commtest::traced;
namespace tls = orva::test::tls;

// The names the kit must export, spelled as the load messages print them. The binding test expects
// a load line for each, and the missing-entry test hides them one at a time, so a sixth function
// in the binding needs its name here too.
const char* const kEntries[5] = {"TreskInit", "TreskSocInit", "TreskSocRead", "TreskSocWrite", "TreskSocClose"};

class SslLayer : public commtest::CommFixture {
 protected:
  // The option object becomes the process one before a test makes an SSL context, because the
  // context takes the keyring's directory from it. The password is random for each test and goes
  // both to the SSL layer and into the keyrings the test writes, so the two match unless a test
  // makes them differ.
  void SetUp() override {
    CommFixture::SetUp();
    obj_ = new_OptionObject(ctCLBackup, nullptr);
    ASSERT_NE(obj_, nullptr);
    optSetProcessOptionObject(obj_);
    ob_ = obj_->options;
    std::strcpy(ob_->ds_dir, "C:\\orva");
    // The directory outlives a test, so a later test finds it there already; that answer counts as
    // success.
    ASSERT_TRUE(CreateDirectoryA("C:\\orva", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    password_ = tls::randomPassword();
    sslSetKeyringPassword(password_.c_str());
  }
  // The methods are unloaded while the option object is still installed, and the process pointer
  // is cleared before the object is deleted, so it does not point at freed memory in between.
  void TearDown() override {
    commUnloadAllMethods();
    sslSetKeyringPassword(nullptr);
    optSetProcessOptionObject(nullptr);
    delete_OptionObject(obj_);
    CommFixture::TearDown();
  }
  // CREATE_ALWAYS cuts an older keyring down to nothing, so a shorter text leaves no tail of the
  // previous case behind. A failed ASSERT here returns from this helper only; the calling test
  // runs on.
  static void writeFile(const char* path, const std::string& text) {
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, text.data(), (DWORD)text.size(), &n, nullptr));
    CloseHandle(h);
  }
  // The client's keyring: its own certificate, trusting the test CA.
  void goodKeyring() {
    // The CA in the keyring comes from the same pki_ that issues the peers' certificates; that
    // shared CA is what makes a "server" certificate trusted in the tests below.
    writeFile("C:\\orva\\certkey.kyr", tls::keyring(pki_.issue("node1"), password_, pki_.ca().certPem));
  }
  // A listening code-13 object on any port.
  commObj* listener() {
    // goodKeyring() has to run first: loading method 13 builds the process-wide context from the
    // keyring file. Port 0 lets the system choose, and TcpInitInbound stores the chosen number in
    // the connection, where the tests read it.
    commObj* l = newObj();
    EXPECT_EQ(commLoad(l, COMM_TCPIP_SSL), 0) << logged();
    l->commMethodInfo.tcp.tcpClientPortNum = 0;
    l->commMethodInfo.tcp.tcpBuffSize = 4096;
    EXPECT_EQ(commInitInbound(l), 0);
    return l;
  }
  // One connection accepted while a TLS client with `cred` connects.
  struct Accepted {
    commObj* in = nullptr;
    int rc = -1;
  };
  // The client connects on a second thread because the accept includes the TLS handshake, which
  // needs both ends active at once; one thread doing both would wait for itself. The listener's
  // port is read before that thread starts.
  Accepted acceptFrom(commObj* l, tls::Client& client, const tls::Cred* cred, bool* connected) {
    Accepted a;
    a.in = newObj();
    EXPECT_EQ(commLoad(a.in, COMM_TCPIP_SSL), 0);
    const int port = tcpConnOf(l)->port;
    std::string why;
    auto f = std::async(std::launch::async, [&] { return client.connect(port, cred, pki_.ca().certPem, &why); });
    // The 1 asks for a non-blocking listener, so the accept polls for the caller. The future is
    // collected after this returns, which keeps the locals captured by reference alive until the
    // client is done.
    a.rc = commAcceptInbound(l, a.in, 1);
    *connected = f.get();
    return a;
  }
  optionObject* obj_ = nullptr;
  optionBlock* ob_ = nullptr;
  std::string password_;
  tls::Pki pki_;
};

// ---- the kit's binding ----

TEST_F(SslLayer, TheKitIsBoundByItsFiveNames) {
  treskBinding kit;
  memset(&kit, 0x5A, sizeof kit);
  ASSERT_EQ(psTreskInit(&kit), 0);
  EXPECT_NE(kit.library, nullptr);
  EXPECT_NE(kit.funcs.TreskInit, nullptr);
  EXPECT_NE(kit.funcs.TreskSocInit, nullptr);
  EXPECT_NE(kit.funcs.TreskSocRead, nullptr);
  EXPECT_NE(kit.funcs.TreskSocWrite, nullptr);
  EXPECT_NE(kit.funcs.TreskSocClose, nullptr);
  const std::string t = traced();
  EXPECT_NE(t.find("psTreskInit(): Entry.\npsTreskInit(): Loading 'treskstub.dll' ....\n"), std::string::npos) << t;
  EXPECT_NE(t.find("psTreskInit(): Loading functions ....\n"), std::string::npos);
  for (const char* name : kEntries)
    EXPECT_NE(t.find(std::string("GetDllProcAddress(): Loaded function '") + name + "'.\n"), std::string::npos);
  EXPECT_EQ(logged(), "");
  // A successful psTreskInit leaves the library handle with its caller. Without this release the
  // module would stay loaded and spoil the tests that expect GetModuleHandleA to find nothing.
  FreeLibrary(kit.library);
}

TEST_F(SslLayer, AKitThatIsNotThereGivesMinusOne) {
  hostHideLibrary("treskstub.dll", true);
  treskBinding kit;
  // The struct is filled with non-zero bytes so that the null pointers checked below can come only
  // from psTreskInit clearing it, not from memory that happened to be zero.
  memset(&kit, 0x5A, sizeof kit);
  EXPECT_EQ(psTreskInit(&kit), -1);
  EXPECT_EQ(kit.library, nullptr) << "the binding is cleared";
  EXPECT_EQ(kit.funcs.TreskInit, nullptr);
  EXPECT_NE(logged().find("psTreskInit(): File 'treskstub.dll' couldn't be located.\n"), std::string::npos)
      << logged();
  // Method 13 cannot be loaded without it.
  commObj* c = newObj();
  // TcpStartup gets no context from the SSL layer and answers TCP_RC_FAILED; the load has to pass
  // that on.
  EXPECT_EQ(commLoad(c, COMM_TCPIP_SSL), TCP_RC_FAILED);
}

TEST_F(SslLayer, SearchAndLoadFailuresNameTheirErrors) {
  treskBinding kit;
  // Access denied is a search that went wrong, so its number is told (5). A fault lasts for one
  // call: the LoadLibrary step further down can be reached only because SearchPath works again by
  // then.
  hostFaultSet("SearchPath", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(psTreskInit(&kit), -1);
  EXPECT_NE(logged().find("psTreskInit(): SearchPath('treskstub.dll'): Win32 RC=5.\n"), std::string::npos)
      << logged();
  commtest::clearCapture();
  // A missing path counts as a missing file and gets the "couldn't be located" text instead of a
  // Win32 number.
  hostFaultSet("SearchPath", ERROR_PATH_NOT_FOUND, 1);
  EXPECT_EQ(psTreskInit(&kit), -1);
  EXPECT_NE(logged().find("psTreskInit(): File 'treskstub.dll' couldn't be located.\n"), std::string::npos);
  commtest::clearCapture();
  hostFaultSet("LoadLibrary", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(psTreskInit(&kit), -1);
  const std::string l = logged();
  EXPECT_NE(l.find("psTreskInit(): LoadLibrary("), std::string::npos) << l;
  // The error is 8, ERROR_NOT_ENOUGH_MEMORY. Only the start of the message and the file name with
  // the code are compared; the directory printed between them is left open.
  EXPECT_NE(l.find("treskstub.dll): Win32 RC=8.\n"), std::string::npos) << l;
  EXPECT_EQ(kit.library, nullptr);
}

TEST_F(SslLayer, AMissingEntryPointUnloadsTheKit) {
  for (const char* missing : kEntries) {
    SCOPED_TRACE(missing);
    commtest::clearCapture();
    // Each pass hides exactly one name and shows it again at the end. The loop body uses EXPECT
    // only, so a failed check cannot skip that last step and leave two names hidden in the next
    // pass.
    hostHideFunction("treskstub.dll", missing, true);
    treskBinding kit;
    EXPECT_EQ(psTreskInit(&kit), -1);
    EXPECT_EQ(kit.library, nullptr);
    // A null handle means that the module's last reference is gone, so a failed binding has given
    // back the load it made itself.
    EXPECT_EQ(GetModuleHandleA("treskstub.dll"), nullptr) << "unloaded";
    const std::string l = logged();
    // 127 is ERROR_PROC_NOT_FOUND, the system's answer for a name the module does not export.
    EXPECT_NE(l.find(std::string("GetDllProcAddress(): Error 127 loading function '") + missing + "'.\n"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("psTreskInit(): Error loading one or more functions from '"), std::string::npos);
    EXPECT_NE(l.find("treskstub.dll'.\n"), std::string::npos);
    // The others were found all the same.
    for (const char* name : kEntries) {
      // With TreskInit hidden, the first name, the other four must still be traced: the binder
      // goes through the whole list and fails at the end instead of stopping at the first gap.
      if (strcmp(name, missing) == 0) continue;
      EXPECT_NE(traced().find(std::string("GetDllProcAddress(): Loaded function '") + name + "'.\n"),
                std::string::npos)
          << name;
    }
    hostHideFunction("treskstub.dll", missing, false);
  }
}

TEST_F(SslLayer, GetDllProcAddressAnswersZeroOrOne) {
  HMODULE m = LoadLibraryA("treskstub.dll");
  ASSERT_NE(m, nullptr);
  FARPROC f = nullptr;
  EXPECT_EQ(GetDllProcAddress(m, "TreskSocRead", &f), 0);
  EXPECT_NE(f, nullptr);
  // f still holds the address of TreskSocRead from the call before, so the null below proves that
  // a failed lookup clears the output as well as returning 1.
  EXPECT_EQ(GetDllProcAddress(m, "TreskNothing", &f), 1);
  EXPECT_EQ(f, nullptr);
  EXPECT_NE(logged().find("GetDllProcAddress(): Error 127 loading function 'TreskNothing'.\n"), std::string::npos);
  FreeLibrary(m);
}

// ---- the process-wide context ----

TEST_F(SslLayer, TheKeyringIsNamedFromTheInstallationDirectory) {
  struct Case {
    const char* dir;
    const char* path;
  } cases[] = {{"C:\\orva", "C:\\orva\\certkey.kyr"}, {"C:\\orva\\", "C:\\orva\\certkey.kyr"}, {"", "certkey.kyr"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    commtest::clearCapture();
    // The directory is changed in place with no other call, so the path has to be built anew each
    // time a context is made. The second row shows that a directory ending in a backslash gets no
    // second one.
    std::strcpy(ob_->ds_dir, c.dir);
    // No keyring there: the name shows in the trace and in the message.
    EXPECT_EQ(new_SslGlobalObj(), nullptr);
    EXPECT_NE(traced().find(std::string("new_SslGlobalObj(): Using keyring file '") + c.path + "'.\n"),
              std::string::npos)
        << traced();
    EXPECT_NE(logged().find(std::string("new_SslGlobalObj(): Keyring file ") + c.path + " not found.\n"),
              std::string::npos)
        << logged();
  }
}

TEST_F(SslLayer, AGoodKeyringGivesTheContextAndItsRecord) {
  goodKeyring();
  SslGlobalObj* g = new_SslGlobalObj();
  ASSERT_NE(g, nullptr) << logged();
  ASSERT_NE(g->initData, nullptr);
  EXPECT_STREQ(g->initData->cipherSelection, "ALL");
  EXPECT_STREQ(g->initData->keyringFile, "C:\\orva\\certkey.kyr");
  EXPECT_EQ(std::string(g->initData->keyringPassword), password_);
  EXPECT_EQ(g->initData->v2Timeout, 100);
  EXPECT_EQ(g->initData->v3Timeout, 100);
  EXPECT_NE(g->kit.library, nullptr);
  EXPECT_EQ(logged(), "");
  delete_SslGlobalObj(g);
  EXPECT_EQ(GetModuleHandleA("treskstub.dll"), nullptr) << "the kit is unloaded";
  // Deleting a null context must be harmless, so clean-up code may call this without a test.
  delete_SslGlobalObj(nullptr);
}

// Every answer of the kit's set-up has its own message; the insert is the
// keyring path.
TEST_F(SslLayer, EachKitAnswerHasItsMessage) {
  const std::string p = "C:\\orva\\certkey.kyr";
  struct Case {
    int answer;
    std::string text;
  } cases[] = {
      {1, "new_SslGlobalObj(): An I/O error occurred whilereading keyring file '" + p + "'.\n"},
      {2, "new_SslGlobalObj(): Error opening keyring file '" + p + "'.\n"},
      {3, "new_SslGlobalObj(): The format for keyring file '" + p + "' is invalid.\n"},
      {4, "new_SslGlobalObj(): The password for keyring file '" + p + "' is in invalid.\n"},
      {5, "new_SslGlobalObj(): Malloc was not nvalidfor treskInitData.\n"},
      {9, "new_SslGlobalObj(): The certificate contained in keyring file '" + p +
              "' has an invalid distinguished name.\n"},
      {100, "new_SslGlobalObj(): Error initializing cipher specs.\n"},
      {101, "new_SslGlobalObj(): Keyring file " + p + " not found.\n"},
      {102, "new_SslGlobalObj(): Invalid handshake type.\n"},
      {103, "new_SslGlobalObj(): Invalid V2 timeout value.\n"},
      {104, "new_SslGlobalObj(): Invalid V3 timeout value.\n"},
      {105, "new_SslGlobalObj(): The certificate contained in keyring file '" + p + "' has expired.\n"},
      {7, "An error occurred while processing keyring file '" + p + "'. RC = 7\n"},
      {250, "An error occurred while processing keyring file '" + p + "'. RC = 250\n"},
  };
  // The keyring on disk is a good one, so the forced answer is the only thing that can fail. The
  // texts are compared character by character, so a change of wording in the SSL layer has to be
  // made in this table too. Answers 7 and 250 have no message of their own and fall to the general
  // one with the number.
  goodKeyring();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    commtest::clearCapture();
    hostFaultSet("TreskInit", (DWORD)c.answer, 1);
    EXPECT_EQ(new_SslGlobalObj(), nullptr);
    // The text must be the last thing logged: its position has to equal the log's length less its
    // own. A 70-character text in a 70-character log has to start at 0, and after 30 other
    // characters at 30.
    EXPECT_EQ(logged().find(c.text), logged().size() - c.text.size()) << logged();
    EXPECT_EQ(GetModuleHandleA("treskstub.dll"), nullptr) << "unloaded again";
  }
}

// The kit's own checks of the keyring, each giving its answer.
TEST_F(SslLayer, TheKeyringsFaultsAreTold) {
  const std::string p = "C:\\orva\\certkey.kyr";
  tls::Cred own = pki_.issue("node1");
  tls::Cred other = pki_.issue("node2");
  // Both ends of the validity lie in the past, -7200 to -3600, so this certificate differs from
  // the good one only in its dates. The nameless one is valid now, which leaves the name as its
  // one fault.
  tls::Cred expired = pki_.issue("node1", -7200, -3600);
  tls::Cred nameless = pki_.issue("", -60, 3600, true);
  // Each row spoils one thing. A missing certificate and an unprotected key both count as a bad
  // format, while a key that belongs to another certificate has only the general message, with RC
  // 106.
  struct Case {
    const char* what;
    std::string keyring;
    std::string text;
  } cases[] = {
      {"not a keyring", "just some text\n", "The format for keyring file '" + p + "' is invalid.\n"},
      {"no certificate", own.encryptedKeyPem(password_), "The format for keyring file '" + p + "' is invalid.\n"},
      {"an unprotected key", own.keyPem + own.certPem, "The format for keyring file '" + p + "' is invalid.\n"},
      {"another password", tls::keyring(own, password_ + "x", pki_.ca().certPem),
       "The password for keyring file '" + p + "' is in invalid.\n"},
      {"expired", tls::keyring(expired, password_, pki_.ca().certPem),
       "The certificate contained in keyring file '" + p + "' has expired.\n"},
      {"no name", tls::keyring(nameless, password_, ""),
       "The certificate contained in keyring file '" + p + "' has an invalid distinguished name.\n"},
      {"another certificate's key", own.encryptedKeyPem(password_) + other.certPem,
       "An error occurred while processing keyring file '" + p + "'. RC = 106\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    commtest::clearCapture();
    writeFile(p.c_str(), c.keyring);
    EXPECT_EQ(new_SslGlobalObj(), nullptr);
    EXPECT_NE(logged().find(c.text), std::string::npos) << logged();
  }
  // No password set at all: the key stays shut.
  commtest::clearCapture();
  // The keyring is sound here and only the password is missing; the outcome must be the same
  // message as for a wrong password.
  goodKeyring();
  sslSetKeyringPassword(nullptr);
  EXPECT_EQ(new_SslGlobalObj(), nullptr);
  EXPECT_NE(logged().find("is in invalid.\n"), std::string::npos) << logged();
}

// ---- method 13 over TLS ----

TEST_F(SslLayer, DataGoesBothWaysOverTls) {
  goodKeyring();
  commObj* l = listener();
  ASSERT_NE(tcpGetGlobal()->sslGlobal, nullptr);
  tls::Client client;
  tls::Cred peer = pki_.issue("server");
  bool connected = false;
  Accepted a = acceptFrom(l, client, &peer, &connected);
  ASSERT_EQ(a.rc, 0) << logged();
  ASSERT_TRUE(connected);
  ASSERT_NE(tcpConnOf(a.in)->funcs.sslSocket, nullptr);

  // The SSL socket itself: a read takes at most what is asked, the rest of
  // the record stays for the next read; a write moves everything.
  auto* sock = static_cast<SslSocketObj*>(tcpConnOf(a.in)->funcs.sslSocket);
  EXPECT_EQ(sock->next, &sock->kitRecord);
  EXPECT_EQ(sock->kitRecord->handshakeType, 1);
  EXPECT_STREQ(sock->kitRecord->v2CipherSpecs, "24");
  EXPECT_STREQ(sock->kitRecord->v3CipherSpecs, "030609");
  EXPECT_EQ(sock->kitRecord->resultCode, 0);
  EXPECT_EQ(sock->kitRecord->socket, (int32_t)tcpConnOf(a.in)->socket);
  // The direct calls on the SSL socket come before the first commRead on purpose: commRead may
  // receive ahead into the connection's own buffer, and bytes waiting there would be out of reach
  // for sslSocketRead.
  ASSERT_TRUE(client.write("abcdefghij"));
  char k[64];
  ASSERT_EQ(sslSocketRead(sock, k, 4), 4);
  EXPECT_EQ(std::string(k, 4), "abcd");
  // 64 bytes are asked for but only 6 of the record remain; the read returns those and does not
  // wait to fill the buffer.
  ASSERT_EQ(sslSocketRead(sock, k, sizeof k), 6);
  EXPECT_EQ(std::string(k, 6), "efghij");
  ASSERT_EQ(sslSocketWrite(sock, "klmnop", 6), 6);
  EXPECT_EQ(client.read(6), "klmnop");

  // Peer to client through the method, read in parts: what one TLS record
  // brought is handed out over several reads.
  ASSERT_TRUE(client.write("0123456789"));
  char b[16] = {0};
  ASSERT_EQ(commRead(a.in, b, 3), 0);
  EXPECT_EQ(std::string(b, 3), "012");
  ASSERT_EQ(commRead(a.in, b, 7), 0);
  EXPECT_EQ(std::string(b, 7), "3456789");

  // Client to peer, gathered and flushed.
  ASSERT_EQ(commWrite(a.in, "hello, ", 7), 0);
  // Together 13 bytes, far below the smallest send buffer of 1024, so nothing leaves before the
  // flush and the peer gets both pieces in one go.
  ASSERT_EQ(commWrite(a.in, "server", 6), 0);
  ASSERT_EQ(commFlush(a.in), 0);
  EXPECT_EQ(client.read(13), "hello, server");

  // A large exchange both ways (many records, the send buffer filled many
  // times over).
  std::string big(300000, '\0');
  // The i * 7 part alone repeats every 256 bytes; i / 251 shifts it, so blocks that are swapped or
  // lost show up. Index 0 gives 0, while index 256 gives 1792 + 1, which is 1 as a byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7 + i / 251);
  // The peer writes on its own thread: 300000 bytes may not fit in the socket buffers, and a write
  // without a reader at the other end would stall.
  auto sent = std::async(std::launch::async, [&] { return client.write(big, 20000); });
  std::string got(big.size(), '\0');
  ASSERT_EQ(commRead(a.in, got.data(), (int)got.size()), 0);
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(got == big);
  auto back = std::async(std::launch::async, [&] { return client.read(big.size(), 20000); });
  ASSERT_EQ(commWrite(a.in, big.data(), (int)big.size()), 0);
  ASSERT_EQ(commFlush(a.in), 0);
  EXPECT_TRUE(back.get() == big);

  // The bytes on the socket are not the data.
  EXPECT_EQ(logged(), "");
  commClose(a.in);
  EXPECT_EQ(tcpConnOf(a.in)->funcs.sslSocket, nullptr);
  bool ended = false;
  EXPECT_EQ(client.read(1, 5000, &ended), "");
  EXPECT_TRUE(ended) << "the close notification arrived";
  commTermInbound(l);
}

TEST_F(SslLayer, APeerThatClosesEndsTheRead) {
  goodKeyring();
  commObj* l = listener();
  tls::Cred peer = pki_.issue("server");
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close notification" : "dropped");
    tls::Client client;
    bool connected = false;
    Accepted a = acceptFrom(l, client, &peer, &connected);
    ASSERT_EQ(a.rc, 0) << logged();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(client.write("ab"));
    if (notify) client.close();
    else client.drop();
    char b[4];
    // Bytes sent before the end must still arrive, whether the peer closed properly or just
    // dropped the connection.
    ASSERT_EQ(commRead(a.in, b, 2), 0);
    EXPECT_EQ(std::string(b, 2), "ab");
    // TcpRead sees zero bytes, tries again for three of the method's seconds and then returns 0,
    // which TcpReadExact turns into TCP_RC_FAILED. Both kinds of ending must take this path, not
    // the one for read errors.
    EXPECT_EQ(commRead(a.in, b, 4), TCP_RC_FAILED);
    EXPECT_NE(traced().find("Unable to recover from 0 byte read"), std::string::npos);
    commClose(a.in);
  }
  commTermInbound(l);
}

TEST_F(SslLayer, APeerWithoutATrustedCertificateIsNotAccepted) {
  goodKeyring();
  commObj* l = listener();
  // The foreign certificate carries the same name as the trusted one, so only its issuer can be
  // the reason for the refusal.
  tls::Pki stranger("another CA");
  tls::Cred foreign = stranger.issue("server");
  tls::Cred trusted = pki_.issue("server");
  commObj* in = newObj();
  ASSERT_EQ(commLoad(in, COMM_TCPIP_SSL), 0);
  const int port = tcpConnOf(l)->port;
  // Two refused peers (a foreign certificate, none at all), then one the
  // keyring trusts: the accept goes on and takes that one.
  auto peers = std::async(std::launch::async, [&] {
    std::string why;
    tls::Client a, b, c;
    bool ok1 = a.connect(port, &foreign, pki_.ca().certPem, &why) && a.write("x") && a.read(1, 3000) == "x";
    bool ok2 = b.connect(port, nullptr, pki_.ca().certPem, &why) && b.write("x") && b.read(1, 3000) == "x";
    bool ok3 = c.connect(port, &trusted, pki_.ca().certPem, &why) && c.write("ok");
    return std::make_tuple(ok1, ok2, ok3, c.read(2, 5000));
  });
  ASSERT_EQ(commAcceptInbound(l, in, 1), 0);
  char b[2];
  ASSERT_EQ(commRead(in, b, 2), 0);
  EXPECT_EQ(std::string(b, 2), "ok");
  ASSERT_EQ(commWrite(in, "go", 2), 0);
  ASSERT_EQ(commFlush(in), 0);
  // Collected only after "go" was flushed, because the third client waits for that answer before
  // its thread can end.
  auto [ok1, ok2, ok3, answer] = peers.get();
  EXPECT_FALSE(ok1) << "a foreign certificate is refused";
  EXPECT_FALSE(ok2) << "a peer without a certificate is refused";
  EXPECT_TRUE(ok3);
  EXPECT_EQ(answer, "go");
  // One message for each refused peer. The SSL accept closes such a socket and reports an aborted
  // connection, and the loop in TcpAccept then goes on to the next caller.
  EXPECT_EQ(commtest::countIn(logged(), "new_SslSocketObj(): Error 111 obtaining sslhandle.\n"), 2) << logged();
  commClose(in);
  commTermInbound(l);
}

TEST_F(SslLayer, KitReadAndWriteErrorsBreakTheConnection) {
  goodKeyring();
  commObj* l = listener();
  tls::Cred peer = pki_.issue("server");
  tls::Client client;
  bool connected = false;
  Accepted a = acceptFrom(l, client, &peer, &connected);
  ASSERT_EQ(a.rc, 0) << logged();
  ASSERT_TRUE(client.write("abcd"));
  hostFaultSet("TreskSocRead", ERROR_GEN_FAILURE, 1);
  char b[4];
  EXPECT_EQ(commRead(a.in, b, 4), TCP_RC_FAILED);
  EXPECT_NE(logged().find("sslSocketRead(): Error -1 reading data.\n"), std::string::npos) << logged();
  hostFaultSet("TreskSocWrite", ERROR_GEN_FAILURE, 1);
  // The write succeeds although the kit is set to fail, because it only copies two bytes into the
  // send buffer; the error comes out at the flush.
  ASSERT_EQ(commWrite(a.in, "xy", 2), 0);
  EXPECT_EQ(commFlush(a.in), TCP_RC_FAILED);
  EXPECT_NE(logged().find("sslSocketWrite(): Error -1 writing data.\n"), std::string::npos) << logged();
  commClose(a.in);
  commTermInbound(l);
}

// An abort from another thread closes the raw socket at once; the close
// that follows still ends the SSL socket.
TEST_F(SslLayer, AnAbortedConnectionStillLetsGoOfItsSslSocket) {
  goodKeyring();
  commObj* l = listener();
  tls::Cred peer = pki_.issue("server");
  tls::Client client;
  bool connected = false;
  Accepted a = acceptFrom(l, client, &peer, &connected);
  ASSERT_EQ(a.rc, 0) << logged();
  std::thread reader([&] {
    char b[4];
    EXPECT_NE(commRead(a.in, b, 4), 0);
  });
  // This gives the reader time to be waiting in the receive. If it is slower than that, its read
  // starts on an aborted connection and must fail just the same, so the check does not hang on the
  // timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  psTcpAbortSocket(tcpConnOf(a.in));
  // The join has to come before the close: commClose frees the SSL socket and buffers that the
  // reader may still be using.
  reader.join();
  EXPECT_NE(tcpConnOf(a.in)->funcs.sslSocket, nullptr);
  commClose(a.in);
  EXPECT_EQ(tcpConnOf(a.in)->funcs.sslSocket, nullptr);
  bool ended = false;
  EXPECT_EQ(client.read(1, 5000, &ended), "");
  EXPECT_TRUE(ended);
  commTermInbound(l);
}

TEST_F(SslLayer, ASocketWithoutAContextIsRefused) {
  // No process-wide context: the SSL socket cannot be had.
  EXPECT_EQ(new_SslSocketObj((SOCKET)0x100, nullptr, nullptr), nullptr);
  EXPECT_NE(logged().find("new_SslSocketObj(): Error 110 obtaining sslhandle.\n"), std::string::npos) << logged();
  delete_SslSocketObj(nullptr);
  // With the context: the kit's result code is the one told.
  goodKeyring();
  // The context is made directly, without loading a method, and new_SslSocketObj is not handed it;
  // it finds the one that belongs to the process.
  SslGlobalObj* g = new_SslGlobalObj();
  ASSERT_NE(g, nullptr) << logged();
  // 42 is an arbitrary code; it has to reach the message unchanged.
  hostFaultSet("TreskSocInit", 42, 1);
  tcpRawReadFn r = [](SOCKET, char*, int) { return -1; };
  tcpRawWriteFn w = [](SOCKET, const char*, int) { return -1; };
  EXPECT_EQ(new_SslSocketObj((SOCKET)0x100, r, w), nullptr);
  EXPECT_NE(logged().find("new_SslSocketObj(): Error 42 obtaining sslhandle.\n"), std::string::npos) << logged();
  delete_SslGlobalObj(g);
}

TEST_F(SslLayer, TheCleanUpDestroysTheContext) {
  goodKeyring();
  commObj* c = newObj();
  ASSERT_EQ(commLoad(c, COMM_TCPIP_SSL), 0) << logged();
  ASSERT_NE(tcpGetGlobal()->sslGlobal, nullptr);
  EXPECT_NE(GetModuleHandleA("treskstub.dll"), nullptr);
  // Unloading runs TcpCleanup, which deletes the shared context, and with it goes the last hold on
  // the kit's library.
  commUnloadAllMethods();
  EXPECT_EQ(tcpGetGlobal()->sslGlobal, nullptr);
  EXPECT_EQ(GetModuleHandleA("treskstub.dll"), nullptr);
}

}  // namespace
