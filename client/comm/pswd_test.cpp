// Stored passwords: the registry layout, the password source and commit, the
// generator and the file-name rule.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "pswd.h"

#include <gtest/gtest.h>
#include <openssl/des.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bxmem.h"
#include "engseams.h"
#include "errlog.h"
#include "hostfixture.h"
#include "mempool.h"
#include "optblock.h"
#include "orva/host.h"
#include "orvawin.h"
#include "osinfo.h"
#include "sess.h"
#include "trace.h"
#include "verbs.h"

namespace {

// Spelled out instead of using PSWD_REG_NODES_PATH, so a changed macro makes the registry checks
// below fail.
const char* kNodesPath = "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\BackupClient\\Nodes";

// SetUp empties this once per test. Tests that check several failures empty it again, so that a
// later logged() cannot match an earlier line.
std::vector<std::string> gLog;
int logSink(const char* text) {
  gLog.push_back(text);
  return 0;
}
bool logged(const std::string& piece) {
  for (const std::string& l : gLog)
    if (l.find(piece) != std::string::npos) return true;
  return false;
}

// The options the OS record reads.
int32_t gRunAsService = 0, gReplace = 1, gEventLogging = 0, gClusterNode = 0, gUnicode = 0, gCliType = 0;
// Hands out addresses, not values, so a test that assigns gRunAsService or gEventLogging later
// changes what is read through the view without installing the provider again.
int optView(osOptView* v) {
  v->bRunAsService = &gRunAsService;
  v->replace = &gReplace;
  v->bEventLogging = &gEventLogging;
  v->bClusterNode = &gClusterNode;
  v->useUnicodeFileNames = &gUnicode;
  v->clitype = &gCliType;
  return 1;
}

// The prompt behind the password source.
int gPromptCalls = 0;
int gPromptAnswer = 0;
const char* gPromptPassword = "TYPED123";
// Only the answer 0 puts a password into the session. Any other answer leaves the session's buffer
// as it was, which the cancelled cases rely on when they expect an empty password.
int fakePrompt(sess* s) {
  ++gPromptCalls;
  if (gPromptAnswer == 0) s->sessSetPassword(s, gPromptPassword);
  return gPromptAnswer;
}

// The raw value as the registry holds it: its type and bytes; false when
// the key or value is missing.
bool regValue(const std::string& node, const char* name, DWORD* type, std::string* bytes) {
  HKEY k = nullptr;
  std::string path = std::string(kNodesPath) + "\\" + node;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return false;
  // Far larger than the 64 bytes of a stored value, so a value of a wrong size comes back with its
  // real length and the size checks can see it.
  unsigned char buf[512];
  DWORD n = sizeof buf;
  // n goes in as the room in buf and comes back as the stored length; the bytes are binary and may
  // hold zeros, so that length is the one to use.
  LONG rc = RegQueryValueExA(k, name, nullptr, type, buf, &n);
  RegCloseKey(k);
  if (rc != 0) return false;
  bytes->assign(reinterpret_cast<char*>(buf), n);
  return true;
}
bool nodeKeyExists(const std::string& node) {
  HKEY k = nullptr;
  std::string path = std::string(kNodesPath) + "\\" + node;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != 0) return false;
  RegCloseKey(k);
  return true;
}

// CBC decryption of block i needs only the key and block i - 1, so block 2
// of a blob shows which key was used without the chaining value.
std::string decryptSecondBlock(const std::string& blob, const unsigned char* key8) {
  // In CBC the second plain block is the decrypted second cipher block XORed with the first cipher
  // block. For a text of up to 8 characters, such as "SECRET12", the second block is all padding
  // and the result must be eight zero bytes.
  DES_cblock k;
  std::memcpy(k, key8, 8);
  DES_key_schedule ks;
  // The unchecked form takes the key as it is. Keys made from hash bytes or digits do not carry
  // DES parity, so a checking call could refuse them.
  DES_set_key_unchecked(&k, &ks);
  DES_cblock in, out;
  std::memcpy(in, blob.data() + 8, 8);
  DES_ecb_encrypt(&in, &out, &ks, DES_DECRYPT);
  std::string plain(8, '\0');
  for (int i = 0; i < 8; ++i) plain[i] = (char)(out[i] ^ (unsigned char)blob[i]);
  return plain;
}

// The chaining value of the stored values.
const unsigned char kStoreChain[8] = {0x22, 0x1B, 0x5F, 0xF5, 0xC9, 0x3D, 0x20, 0x13};

// DES-CBC of 64 bytes under the key with the store's chaining value.
std::string desCbc(const std::string& in, const unsigned char* key8, int direction) {
  DES_cblock k, iv;
  std::memcpy(k, key8, 8);
  // A copy is needed because DES_ncbc_encrypt writes the last cipher block back into the chaining
  // value; each call has to start from the same eight bytes.
  std::memcpy(iv, kStoreChain, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  std::string out(in.size(), '\0');
  // The length must be a multiple of 8, since DES writes whole blocks and out has just in.size()
  // bytes.
  DES_ncbc_encrypt(reinterpret_cast<const unsigned char*>(in.data()), reinterpret_cast<unsigned char*>(out.data()),
                   (long)in.size(), &ks, &iv, direction);
  return out;
}

// The text may have at most 64 characters: "SECRET12" gets 56 zero bytes and an empty text 64. A
// longer one would wrap the unsigned subtraction and make std::string throw.
std::string padded(const std::string& text) { return text + std::string(64 - text.size(), '\0'); }

// The machine's keyed hash of "<node>@<computer name>".
std::string nodeHash(const std::string& node) {
  char computer[64];
  DWORD n = sizeof computer;
  EXPECT_TRUE(GetComputerNameA(computer, &n));
  std::string text = node + "@" + computer;
  unsigned char mac[32];
  EXPECT_TRUE(hostKeyedHash(text.data(), text.size(), mac));
  // The length is given explicitly because the hash may contain zero bytes.
  return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}
// The present rule's key: 8 bytes of the hash, those the text key leaves.
std::string cipherKey(const std::string& node) { return nodeHash(node).substr(8, 8); }
// The first rule's key: the "%8d" text of the hash's first 8 bytes.
std::string firstRuleKey(const std::string& node) {
  std::string mac = nodeHash(node);
  uint64_t v = 0;
  // The first 8 bytes are read as one number, most significant byte first. The remainder below
  // 100000000 has at most 8 digits and is padded on the left with spaces, so 1234 becomes four
  // spaces and "1234", and the key has 8 characters whatever the hash.
  for (int i = 0; i < 8; ++i) v = (v << 8) | (unsigned char)mac[i];
  char buf[16];
  snprintf(buf, sizeof buf, "%8d", (int)(v % 100000000u));
  return std::string(buf, 8);
}
// The pointer lives only as long as the string. A temporary such as bytes(cipherKey("NODE1")) is
// fine as a call argument, but the result must not be kept after that statement.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Gives each test a fresh log, lock, option view and session table, and owns the sessions made by
// newSession. Sessions go first in TearDown, while the pools, lock and table they were made with
// still exist.
class PswdTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
    std::memset(traceFlags, 0, sizeof traceFlags);
    gLog.clear();
    logMsgSetSink(logSink);
    gRunAsService = 0;
    gEventLogging = 0;
    psSetOsOptViewProvider(optView);
    ASSERT_EQ(pswdInitLock(), 0);
    // The table starts zeroed and pswdFillUnitOps sets just its own entry. It has to be installed
    // before newSession, because creating a session is what runs pswdInitPasswordSource and makes
    // the record.
    sessUnitOps ops{};
    pswdFillUnitOps(&ops);
    sessInstallUnitOps(&ops);
    gPromptCalls = 0;
    gPromptAnswer = 0;
    gPromptPassword = "TYPED123";
  }
  void TearDown() override {
    for (sess* s : sessions_) delete_SessObj(s);
    sessions_.clear();
    sessInstallUnitOps(nullptr);
    pswdTermLock();
    psSetOsOptViewProvider(nullptr);
    logMsgSetSink(nullptr);
    // A failed ASSERT leaves the test at once, so a fault it had set may still be active here; it
    // must not reach the next test.
    hostFaultClear();
    mpTerm();
    HostTest::TearDown();
  }
  // A session of node NODE1 with password access GENERATE and the fake prompt.
  sess* newSession(int generate = 1, const char* node = "NODE1", const char* mailProg = "") {
    auto ob = std::make_unique<optionBlock>();
    std::memset(ob.get(), 0, sizeof(optionBlock));
    snprintf(ob->machineName, sizeof ob->machineName, "%s", node);
    snprintf(ob->mailprog, sizeof ob->mailprog, "%s", mailProg);
    snprintf(ob->serverName, sizeof ob->serverName, "%s", "SERVER1");
    // With 1 the new session gets a password record and pswdGetPassword as its source; with 0 it
    // gets neither, and sessGetPasswordInfo answers null.
    ob->passwordAccess = generate;
    sess* s = new_SessObj(ob.get());
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    // The block stays with the fixture, so the pointer given to new_SessObj remains valid while
    // the session lives. Moving the unique_ptr does not move the block.
    blocks_.push_back(std::move(ob));
    sessions_.push_back(s);
    s->sessSetStr(s, SA_NODENAME, node);
    // Replaced after creation, since creating the record sets its prompt to the session's own. A
    // session without a record has nothing to replace.
    if (void* info = s->sessGetPasswordInfo(s)) pswdSetPromptFn(info, fakePrompt);
    return s;
  }
  pswdInfo* info(sess* s) { return static_cast<pswdInfo*>(s->sessGetPasswordInfo(s)); }
  std::string password(sess* s) { return s->sessGetPasswordBuf(s); }
  // Enters two-identity mode: password sign-on and server capability 10.
  void twoIdentities(sess* s) {
    s->sessSetULong(s, SA_PSWDAUTH, 1);
    // Starts all zero, so the capability set next is the only one the session sees.
    unsigned char caps[CAP_VECTOR_SIZE] = {0};
    vbCapSet(caps, SRVCAP_VERSION35);
    s->sessSetServerCaps(s, caps);
  }

  // TearDown empties this before the members are destroyed. Members go in reverse order, so
  // blocks_ is freed before this vector.
  std::vector<sess*> sessions_;
  std::vector<std::unique_ptr<optionBlock>> blocks_;
};

TEST_F(PswdTest, GenerateSessionGetsARecordAndThePasswordSource) {
  sess* s = newSession(1);
  pswdInfo* i = info(s);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(s->sessGetPassword, &pswdGetPassword);
  EXPECT_EQ(s->sessGetULong(s, SA_PSWDSTOREMODE), 0u);
  EXPECT_EQ(pswdGetMode(i), 0u);
  EXPECT_STREQ(i->fileName, "");
  // An empty mailprog option counts as not set and gives null, not a pointer to an empty text;
  // pswdCommit's announcement depends on that difference.
  EXPECT_EQ(i->mailProg, nullptr);
  EXPECT_EQ(i->flagWord, 1u);
  // The OR is zero only when each of the three words is zero.
  EXPECT_EQ(i->words[0] | i->words[1] | i->words[2], 0u);
  // The node key is 8 bytes of the machine's keyed hash for the node, not
  // the 8-character text key.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(i->nodeKey), 8), cipherKey("NODE1"));
  char text[PS_NODE_KEY_SIZE];
  ASSERT_EQ(psDeriveNodeKey(text, "NODE1"), 0);
  EXPECT_NE(0, std::memcmp(i->nodeKey, text, 8));

  sess* prompt = newSession(0);
  EXPECT_EQ(prompt->sessGetPasswordInfo(prompt), nullptr);
  EXPECT_NE(prompt->sessGetPassword, &pswdGetPassword);
  EXPECT_EQ(pswdGetMode(nullptr), 0u);
  // A session without a record hands out null, so callers may pass the result of
  // sessGetPasswordInfo on without checking it.
  pswdSetObtained(nullptr);
  pswdSetGenerated(nullptr);
}

TEST_F(PswdTest, MailProgramIsCopiedIntoTheRecord) {
  sess* s = newSession(1, "NODE1", "sendmail");
  ASSERT_NE(info(s)->mailProg, nullptr);
  EXPECT_STREQ(info(s)->mailProg, "sendmail");
}

// The default prompt of a record is the session's own prompt slot.
TEST_F(PswdTest, RecordPromptIsTheSessionsPromptSlot) {
  // Built by hand because newSession would put fakePrompt into the record. The session is not in
  // sessions_, so the test deletes it itself, before ob goes out of scope.
  auto ob = std::make_unique<optionBlock>();
  std::memset(ob.get(), 0, sizeof(optionBlock));
  snprintf(ob->machineName, sizeof ob->machineName, "NODE1");
  ob->passwordAccess = 1;
  sess* s = new_SessObj(ob.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(info(s)->promptFn, s->sessPromptPassword);
  delete_SessObj(s);
}

TEST_F(PswdTest, StoredPasswordRoundTripThroughTheRegistry) {
  sess* s = newSession();
  s->sessSetPassword(s, "SECRET12");
  ASSERT_EQ(psWritePassword(s), 0);

  DWORD type = 0;
  std::string blob;
  ASSERT_TRUE(regValue("NODE1", "Password", &type, &blob));
  EXPECT_EQ(type, (DWORD)REG_BINARY);
  ASSERT_EQ(blob.size(), 64u);
  // Exactly the zero-padded text in CBC under the keyed hash's 8 bytes.
  EXPECT_EQ(blob, desCbc(padded("SECRET12"), bytes(cipherKey("NODE1")), DES_ENCRYPT));
  // Uses the key held in the session's record, while the check above uses one derived anew;
  // together they show that the record's key is the one used for storing.
  EXPECT_EQ(decryptSecondBlock(blob, info(s)->nodeKey), std::string(8, '\0'));
  std::string rule;
  ASSERT_TRUE(regValue("NODE1", "KeyRule", &type, &rule));
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  // A REG_DWORD is stored low byte first, so 2 is 02 00 00 00. The length 4 is needed, as the
  // literal would otherwise end at its first zero.
  EXPECT_EQ(rule, std::string("\x02\0\0\0", 4));

  // Emptied first, so the text compared below can only have come from the store.
  s->sessClearPassword(s);
  ASSERT_EQ(psReadPassword(s), 0);
  EXPECT_EQ(password(s), "SECRET12");
}

// A password stored under the first rule's key (the 8-character text) is
// read once under it and stored again under the present one.
TEST_F(PswdTest, PasswordOfTheFirstRuleIsRewrittenWhenRead) {
  const std::string old = desCbc(padded("OLDPASS1"), bytes(firstRuleKey("NODE1")), DES_ENCRYPT);
  // The raw writer stores the Password value alone, without KeyRule, which is just how a value of
  // the first rule looks to psReadPassword.
  ASSERT_EQ(WritePswdToRegistry("NODE1", bytes(old)), 1);
  DWORD type = 0;
  std::string rule;
  ASSERT_FALSE(regValue("NODE1", "KeyRule", &type, &rule));

  sess* s = newSession();
  ASSERT_EQ(psReadPassword(s), 0);
  EXPECT_EQ(password(s), "OLDPASS1");
  std::string blob;
  ASSERT_TRUE(regValue("NODE1", "Password", &type, &blob));
  EXPECT_EQ(blob, desCbc(padded("OLDPASS1"), bytes(cipherKey("NODE1")), DES_ENCRYPT));
  ASSERT_TRUE(regValue("NODE1", "KeyRule", &type, &rule));
  EXPECT_EQ(rule, std::string("\x02\0\0\0", 4));

  // Read again, now under the present key.
  s->sessClearPassword(s);
  ASSERT_EQ(psReadPassword(s), 0);
  EXPECT_EQ(password(s), "OLDPASS1");
  std::string again;
  ASSERT_TRUE(regValue("NODE1", "Password", &type, &again));
  // Key, chaining value and text are the same, so writing it again would give the same bytes; a
  // difference would mean the value was changed by another key or text.
  EXPECT_EQ(again, blob);
  // A fresh session of the node reads it too.
  sess* t = newSession();
  ASSERT_EQ(psReadPassword(t), 0);
  EXPECT_EQ(password(t), "OLDPASS1");
}

// When the rewrite cannot be stored the password is still read, and the
// next read tries the rewrite again.
TEST_F(PswdTest, FailedRewriteIsRetriedOnTheNextRead) {
  const std::string old = desCbc(padded("OLDPASS1"), bytes(firstRuleKey("NODE1")), DES_ENCRYPT);
  ASSERT_EQ(WritePswdToRegistry("NODE1", bytes(old)), 1);
  sess* s = newSession();
  // Set after the old value is in place, so it hits only the rewrite. Reading uses other registry
  // calls and still works.
  hostFaultSet("RegSetValueEx", ERROR_ACCESS_DENIED, -1);
  ASSERT_EQ(psReadPassword(s), 0);
  EXPECT_EQ(password(s), "OLDPASS1");
  hostFaultClear();
  DWORD type = 0;
  std::string blob, rule;
  ASSERT_TRUE(regValue("NODE1", "Password", &type, &blob));
  // The old bytes and the missing KeyRule must stay together. A KeyRule beside the old bytes would
  // make the next read use the present key on a value encrypted under the first one.
  EXPECT_EQ(blob, old);
  EXPECT_FALSE(regValue("NODE1", "KeyRule", &type, &rule));
  s->sessClearPassword(s);
  ASSERT_EQ(psReadPassword(s), 0);
  EXPECT_EQ(password(s), "OLDPASS1");
  ASSERT_TRUE(regValue("NODE1", "KeyRule", &type, &rule));
  ASSERT_TRUE(regValue("NODE1", "Password", &type, &blob));
  EXPECT_EQ(blob, desCbc(padded("OLDPASS1"), bytes(cipherKey("NODE1")), DES_ENCRYPT));
}

TEST_F(PswdTest, SixtyFourCharacterPasswordFillsTheBlock) {
  sess* s = newSession();
  std::string pw(64, 'P');
  // The letters repeat every 26 characters, which is no multiple of 8, so all eight DES blocks
  // differ and a swapped or repeated block would show.
  for (size_t i = 0; i < pw.size(); ++i) pw[i] = (char)('A' + i % 26);
  s->sessSetPassword(s, pw.c_str());
  ASSERT_EQ(password(s), pw);
  ASSERT_EQ(psWritePassword(s), 0);
  // All 64 stored bytes are text and hold no terminator. With the buffer full of X, the comparison
  // below passes only if psReadPassword writes the terminator itself.
  std::memset(s->sessGetPasswordBuf(s), 'X', SESS_PASSWORD_SIZE);
  ASSERT_EQ(psReadPassword(s), 0);
  EXPECT_EQ(password(s), pw);  // terminated after 64 characters
}

// An empty password is never kept: none is written, and an empty stored
// text counts as nothing stored, so that the password is asked for.
TEST_F(PswdTest, AnEmptyPasswordIsNotStoredAndAnEmptyStoredOneIsAskedFor) {
  sess* s = newSession();
  psDeletePasswordFile(s);
  s->sessClearPassword(s);
  gLog.clear();
  EXPECT_EQ(psWritePassword(s), -1);
  EXPECT_TRUE(logged("psWritePassword(): no password to store."));
  DWORD type = 0;
  std::string blob;
  EXPECT_FALSE(regValue("NODE1", "Password", &type, &blob));
  pswdSetObtained(info(s));
  EXPECT_EQ(pswdCommit(s), -1) << "reported as not stored";
  // The mark is cleared even though storing failed, so a later commit does not try the same
  // password again.
  EXPECT_EQ(info(s)->obtained, 0u);

  // A value that holds an empty text under the present key.
  s->sessSetPassword(s, "SECRET12");
  // This write leaves KeyRule 2 in the registry. Without it the empty blob written next would be
  // decrypted under the first rule's key and would not come out empty.
  ASSERT_EQ(psWritePassword(s), 0);
  const std::string empty = desCbc(padded(""), bytes(cipherKey("NODE1")), DES_ENCRYPT);
  ASSERT_EQ(WritePswdToRegistry("NODE1", bytes(empty)), 1);
  s->sessClearPassword(s);
  EXPECT_EQ(psReadPassword(s), RC_PSWD_NOT_STORED);
  gPromptCalls = 0;
  EXPECT_EQ(s->sessGetPassword(s), 0);
  EXPECT_EQ(gPromptCalls, 1);
  EXPECT_EQ(password(s), "TYPED123");
  EXPECT_EQ(s->sessGetULong(s, SA_PSWDFROMSTORE), 0u);
  // The typed password counts as newly obtained, so a commit after this sign-on would store it
  // over the empty one.
  EXPECT_EQ(info(s)->obtained, 1u);
}

// The key comes from this host's secret: the same node name and computer
// name on another host do not decrypt the copied value.
TEST_F(PswdTest, StoredValueIsUselessOnAnotherHost) {
  // The computer name is fixed for both hosts, so the hashed text "NODE1@PC1" is the same and only
  // the host's secret can make the keys differ.
  setenv("ORVA_COMPUTERNAME", "PC1", 1);
  hostReset();
  sess* s = newSession();
  s->sessSetPassword(s, "SECRET12");
  ASSERT_EQ(psWritePassword(s), 0);
  unsigned char blob[64];
  ASSERT_EQ(ReadPswdFromRegistry("NODE1", blob), 0);
  unsigned char keyA[8];
  std::memcpy(keyA, info(s)->nodeKey, 8);

  std::string other = orva::test::makeTempDir("orva-other");
  setenv("ORVA_HOST_DIR", other.c_str(), 1);
  hostReset();
  sess* t = newSession();
  EXPECT_NE(0, std::memcmp(info(t)->nodeKey, keyA, 8));
  ASSERT_EQ(WritePswdToRegistry("NODE1", blob), 1);
  // The read itself succeeds, because DES-CBC under a wrong key gives other bytes and no error;
  // only the text shows that the key did not fit.
  ASSERT_EQ(psReadPassword(t), 0);
  EXPECT_NE(password(t), "SECRET12");
  // Back to the fixture's own host directory before the other one is removed, so TearDown works on
  // the state that SetUp made.
  setenv("ORVA_HOST_DIR", host_.c_str(), 1);
  hostReset();
  orva::test::removeTree(other);
  unsetenv("ORVA_COMPUTERNAME");
}

TEST_F(PswdTest, EncryptKeyRoundTripAndDeleteRemovesBoth) {
  sess* s = newSession();
  const unsigned char key8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const unsigned char wrong[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  s->sessSetPassword(s, "SECRET12");
  ASSERT_EQ(psWritePassword(s), 0);
  ASSERT_EQ(psStoreEncryptKey("NODE1", key8, "my file key"), 0);
  DWORD type = 0;
  std::string blob;
  ASSERT_TRUE(regValue("NODE1", "Encrypt", &type, &blob));
  EXPECT_EQ(type, (DWORD)REG_BINARY);
  ASSERT_EQ(blob.size(), 64u);
  EXPECT_EQ(blob.find("my file key"), std::string::npos);

  unsigned char out[64];
  ASSERT_EQ(psGetStoredEncryptKey("NODE1", key8, out), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "my file key");
  // The text has 11 characters, so the remaining 53 of the 64 bytes must be padding.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out) + 11, 53), std::string(53, '\0'));
  // A wrong key is not reported: the answer is still 0 and the caller gets 64 bytes of other
  // content.
  ASSERT_EQ(psGetStoredEncryptKey("NODE1", wrong, out), 0);
  EXPECT_NE(std::string(reinterpret_cast<char*>(out), 11), "my file key");

  ASSERT_EQ(psDeletePasswordFile(s), 0);
  EXPECT_FALSE(nodeKeyExists("NODE1"));
  EXPECT_EQ(psReadPassword(s), RC_PSWD_NOT_STORED);
  EXPECT_EQ(psGetStoredEncryptKey("NODE1", key8, out), RC_PSWD_NOT_STORED);
}

TEST_F(PswdTest, RegistryReadFailuresAreLoggedWithTheWin32Code) {
  unsigned char out[64];
  EXPECT_EQ(ReadPswdFromRegistry("NODE1", out), RC_PSWD_REG_FAILED);
  // Code 2 is ERROR_FILE_NOT_FOUND. The node's subkey does not exist yet, so opening the path
  // already fails.
  EXPECT_TRUE(logged("ReadPswdFromRegistry(): RegOpenPathEx(): Win32 RC=2 .\n"));
  EXPECT_EQ(ReadEncrFromRegistry("NODE1", out), RC_PSWD_REG_FAILED);
  EXPECT_TRUE(logged("ReadEncrFromRegistry(): RegOpenPathEx(): Win32 RC=2 .\n"));

  // The key exists with only the other value.
  unsigned char data[64] = {0};
  // Writing Encrypt creates the node's subkey, so the open now succeeds and the same code 2 comes
  // from the value lookup; the call named in the log line tells the two apart.
  ASSERT_EQ(WriteEncrToRegistry("NODE1", data), 1);
  gLog.clear();
  EXPECT_EQ(ReadPswdFromRegistry("NODE1", out), RC_PSWD_REG_FAILED);
  EXPECT_TRUE(logged("ReadPswdFromRegistry(): getRegValue(): Win32 RC=2 .\n"));
  ASSERT_EQ(WritePswdToRegistry("NODE1", data), 1);
  gLog.clear();
  hostFaultSet("RegQueryValueEx", ERROR_ACCESS_DENIED, -1);
  EXPECT_EQ(ReadEncrFromRegistry("NODE1", out), RC_PSWD_REG_FAILED);
  EXPECT_TRUE(logged("ReadEncrFromRegistry(): getRegValue(): Win32 RC=5 .\n"));
  hostFaultClear();

  // A value of another size is not taken.
  HKEY k = nullptr;
  std::string path = std::string(kNodesPath) + "\\NODE1";
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE, &k), 0);
  // Half the expected size. Accepting it would leave the second half of the caller's 64-byte
  // buffer unfilled.
  ASSERT_EQ(RegSetValueExA(k, "Password", 0, REG_BINARY, data, 32), 0);
  RegCloseKey(k);
  EXPECT_EQ(ReadPswdFromRegistry("NODE1", out), RC_PSWD_REG_FAILED);
}

TEST_F(PswdTest, RegistryWriteFailuresAreLoggedAndReported) {
  unsigned char data[64] = {0};
  hostFaultSet("RegCreateKeyEx", ERROR_ACCESS_DENIED, -1);
  // The raw writers answer 1 for written and 0 for failed, while psWritePassword and pswdCommit
  // answer 0 and -1; mixing them up turns a failure into success.
  EXPECT_EQ(WritePswdToRegistry("NODE1", data), 0);
  EXPECT_TRUE(logged("WritePswdToRegistry(): RegCreatePathEx(): Win32 RC=5 .\n"));
  hostFaultClear();
  hostFaultSet("RegSetValueEx", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(WriteEncrToRegistry("NODE1", data), 0);
  EXPECT_TRUE(logged("WriteEncrToRegistry(): setRegValue(): Win32 RC = 5.\n"));
  hostFaultClear();

  // psWritePassword and the commit pass the failure on.
  sess* s = newSession();
  s->sessSetPassword(s, "SECRET12");
  hostFaultSet("RegCreateKeyEx", ERROR_ACCESS_DENIED, -1);
  EXPECT_EQ(psWritePassword(s), -1);
  pswdSetObtained(info(s));
  EXPECT_EQ(pswdCommit(s), -1);
  EXPECT_EQ(info(s)->obtained, 0u);
}

// A node name must address exactly its own subkey.
TEST_F(PswdTest, NodeNamesThatLeaveTheirSubkeyAreRefused) {
  unsigned char data[64] = {0}, out[64];
  // A backslash would reach a key below another node's, and an empty name would mean the Nodes key
  // itself, which holds every node.
  for (const char* bad : {"A\\B", "", "..\\X"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(WritePswdToRegistry(bad, data), 0);
    EXPECT_EQ(ReadPswdFromRegistry(bad, out), RC_PSWD_REG_FAILED);
  }
  EXPECT_FALSE(nodeKeyExists("A"));
  sess* s = newSession(1, "A\\B");
  ASSERT_EQ(WritePswdToRegistry("A", data), 1);
  // With node "A" present, deleting for "A\B" must fail and leave A's subkey in place.
  EXPECT_EQ(psDeletePasswordFile(s), -1);
  EXPECT_TRUE(nodeKeyExists("A"));
}

TEST_F(PswdTest, PasswordSourceFlows) {
  struct Case {
    const char* name;
    bool stored;
    const char* inSession;
    int promptAnswer;
    int want;
    int wantPrompts;
    const char* wantPassword;
    uint32_t wantFromStore;
    uint32_t wantObtained;
  };
  // The rows follow the order of the sources: a password already in the session wins over a stored
  // one, the store comes before the prompt, and the prompt's own answer is passed back.
  const Case cases[] = {
      {"already in the session", true, "GIVEN1", 0, 0, 0, "GIVEN1", 0, 0},
      {"from the store", true, "", 0, 0, 0, "SECRET12", 1, 0},
      {"nothing stored: prompted", false, "", 0, 0, 1, "TYPED123", 0, 1},
      {"nothing stored: cancelled", false, "", 101, 101, 1, "", 0, 0},
      {"nothing stored: no password", false, "", 137, 137, 1, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sess* s = newSession();
    if (c.stored) {
      s->sessSetPassword(s, "SECRET12");
      ASSERT_EQ(psWritePassword(s), 0);
    } else {
      // The result is not checked, as there may be no subkey to delete.
      psDeletePasswordFile(s);
    }
    // Storing went through the session's own buffer, so it has to be emptied or each stored case
    // would count as already in the session.
    s->sessClearPassword(s);
    if (c.inSession[0]) s->sessSetPassword(s, c.inSession);
    gPromptCalls = 0;
    gPromptAnswer = c.promptAnswer;
    EXPECT_EQ(s->sessGetPassword(s), c.want);
    EXPECT_EQ(gPromptCalls, c.wantPrompts);
    EXPECT_EQ(password(s), c.wantPassword);
    EXPECT_EQ(s->sessGetULong(s, SA_PSWDFROMSTORE), c.wantFromStore);
    EXPECT_EQ(info(s)->obtained, c.wantObtained);
    psDeletePasswordFile(s);
  }
}

TEST_F(PswdTest, CommitStoresAPromptedPasswordAndDropsAStoredOne) {
  sess* s = newSession();
  ASSERT_EQ(s->sessGetPassword(s), 0);  // prompted: nothing stored yet
  ASSERT_EQ(gPromptCalls, 1);
  EXPECT_EQ(pswdCommit(s), 0);
  EXPECT_EQ(info(s)->obtained, 0u);
  EXPECT_EQ(password(s), "TYPED123");  // a prompted password stays for this session
  DWORD type;
  std::string blob;
  EXPECT_TRUE(regValue("NODE1", "Password", &type, &blob));

  // The next sign-on reads it from the store, and the commit forgets it.
  sess* t = newSession();
  ASSERT_EQ(t->sessGetPassword(t), 0);
  // Still the one call made for the first session, so this password came from the store.
  EXPECT_EQ(gPromptCalls, 1);
  EXPECT_EQ(password(t), "TYPED123");
  EXPECT_EQ(pswdCommit(t), 0);
  EXPECT_EQ(password(t), "");
  EXPECT_EQ(t->sessGetULong(t, SA_PSWDFROMSTORE), 0u);
  // A commit without a record does nothing.
  sess* p = newSession(0);
  p->sessSetPassword(p, "KEEP");
  EXPECT_EQ(pswdCommit(p), 0);
  EXPECT_EQ(password(p), "KEEP");
}

TEST_F(PswdTest, TwoIdentityModeFlows) {
  // Second identity differs from the node (53 = 2): the store is not read.
  {
    sess* s = newSession();
    s->sessSetPassword(s, "SECRET12");
    ASSERT_EQ(psWritePassword(s), 0);
    s->sessClearPassword(s);
    twoIdentities(s);
    s->sessSetUChar(s, SA_SECONDIDSTATE, 2);
    EXPECT_EQ(s->sessGetPassword(s), 0);
    EXPECT_EQ(gPromptCalls, 1);
    EXPECT_EQ(password(s), "TYPED123");
    // A password was obtained, but with the second identity in state 2 it is not marked for
    // storing, so a commit would not replace the node's stored password.
    EXPECT_EQ(info(s)->obtained, 0u);  // only for 53 = 3
    s->sessClearPassword(s);
    s->sessSetUChar(s, SA_SECONDIDSTATE, 3);
    s->sessSetUChar(s, SA_TWOIDRESULT, 2);
    EXPECT_EQ(s->sessGetPassword(s), 0);
    EXPECT_EQ(info(s)->obtained, 1u);
    psDeletePasswordFile(s);
  }
  // 53 = 1, 54 = 0: the store is read; nothing stored with a password
  // state gives 137 without a prompt and clears the state.
  {
    gPromptCalls = 0;
    sess* s = newSession();
    twoIdentities(s);
    s->sessSetUChar(s, SA_SECONDIDSTATE, 1);
    s->sessSetUChar(s, SA_TWOIDRESULT, 0);
    s->sessSetUChar(s, SA_PSWDSTATE, 4);
    // The node has nothing stored by now, since the first part deleted its subkey.
    EXPECT_EQ(s->sessGetPassword(s), 137);
    EXPECT_EQ(gPromptCalls, 0);
    EXPECT_EQ(s->sessGetUChar(s, SA_PSWDSTATE), 0);
    // With the state 0 the prompt is asked.
    EXPECT_EQ(s->sessGetPassword(s), 0);
    EXPECT_EQ(gPromptCalls, 1);
    EXPECT_EQ(info(s)->obtained, 1u);
  }
}

TEST_F(PswdTest, GeneratedPasswordIsAnnouncedOnlyWithAMailProgram) {
  gRunAsService = 1;
  gEventLogging = 1;
  const std::string text = "Password expired for node 'NODE1', random password generated.";
  // Counts over all event records so far, so the expected numbers add up through the test: 0, then
  // 1, and still 1 at the end.
  auto events = [&]() {
    int n = 0;
    for (const HostEventRecord& r : hostEventRecords())
      for (const std::string& s : r.strings)
        if (s == text) {
          ++n;
          EXPECT_EQ(r.type, 2u);  // a warning
        }
    return n;
  };
  sess* plain = newSession(1, "NODE1", "");
  plain->sessSetPassword(plain, "GEN12345");
  pswdSetObtained(info(plain));
  pswdSetGenerated(info(plain));
  EXPECT_EQ(pswdCommit(plain), 0);
  EXPECT_EQ(events(), 0);
  DWORD type;
  std::string blob;
  EXPECT_TRUE(regValue("NODE1", "Password", &type, &blob));  // stored all the same

  sess* mail = newSession(1, "NODE1", "mailer");
  mail->sessSetPassword(mail, "GEN12345");
  pswdSetObtained(info(mail));
  pswdSetGenerated(info(mail));
  EXPECT_EQ(pswdCommit(mail), 0);
  EXPECT_EQ(events(), 1);
  // Cleared by the commit, so a later commit of this session does not announce the same password
  // twice.
  EXPECT_EQ(info(mail)->generated, 0u);

  // Not running as a service: no entry.
  gRunAsService = 0;
  psLogPasswordGenerated(mail);
  EXPECT_EQ(events(), 1);
}

TEST_F(PswdTest, GeneratedPasswordsUseTheAlphabet) {
  const std::string alphabet = PSWD_ALPHABET;
  // 26 letters, 10 digits and 5 signs.
  ASSERT_EQ(alphabet.size(), 41u);
  std::set<char> seen;
  std::set<std::string> passwords;
  for (int i = 0; i < 600; ++i) {
    char buf[16];
    // No zero byte is left in the buffer, so a length of 8 shows that pswdGenerate wrote the
    // terminator at index 8.
    std::memset(buf, 'Z', sizeof buf);
    ASSERT_EQ(pswdGenerate(buf), 0);
    ASSERT_EQ(std::strlen(buf), 8u);
    for (int j = 0; j < 8; ++j) {
      ASSERT_NE(alphabet.find(buf[j]), std::string::npos) << buf;
      seen.insert(buf[j]);
    }
    passwords.insert(buf);
  }
  EXPECT_EQ(seen.size(), 41u);  // 4800 draws: every character shows up
  // There are 41 to the 8th power possible passwords, about 8 million million, so even a few
  // repeats in 600 would point to a poor random source.
  EXPECT_GT(passwords.size(), 590u);
  EXPECT_EQ(pswdGenerate(nullptr), -1);
}

// CRC-32/BZIP2 over 64 zero-padded bytes, the 8 lowest decimal digits least
// significant first.
std::string expectedDigits(const char* name) {
  unsigned char block[64] = {0};
  // The name must fit the 64-byte block; the bytes after it stay zero and are part of the
  // checksum.
  std::memcpy(block, name, std::strlen(name));
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : block) {
    crc ^= (uint32_t)b << 24;
    for (int i = 0; i < 8; ++i) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  crc ^= 0xFFFFFFFFu;
  std::string d;
  for (int i = 0; i < 8; ++i) {
    // Taking the remainder first puts the last decimal digit in front: 1234567890 gives
    // "09876543", and the two highest digits are dropped.
    d += (char)('0' + crc % 10);
    crc /= 10;
  }
  return d;
}

TEST_F(PswdTest, PasswordFileNameRule) {
  sess* s = newSession();
  s->sessSetStr(s, SA_SERVERNAME, "SRV1");
  // This platform keeps the name empty: nothing happens.
  pswdBuildFileName(s);
  char name[PSWD_FILE_NAME_SIZE];
  pswdGetFileName(s, name);
  EXPECT_STREQ(name, "");

  // Made in the session's own pool, with room behind the name for the 12 characters that
  // pswdBuildFileName appends in place.
  pswdInfo* dir = pswdNewInfo(s, s->poolHandle, "C:\\PW\\", nullptr, info(s)->nodeKey, 0, 0, 0, 0, 1);
  ASSERT_NE(dir, nullptr);
  sessSetPasswordInfo(s, dir, 0);
  pswdBuildFileName(s);
  pswdGetFileName(s, name);
  EXPECT_EQ(std::string(name), "C:\\PW\\" + expectedDigits("SRV1") + ".PWD");
  // The name now ends with ".PWD", so the call before every sign-on may be repeated without adding
  // digits again.
  pswdBuildFileName(s);  // no longer ends with a backslash
  pswdGetFileName(s, name, sizeof name);
  EXPECT_EQ(std::string(name), "C:\\PW\\" + expectedDigits("SRV1") + ".PWD");

  pswdInfo* file = pswdNewInfo(s, s->poolHandle, "C:\\PW\\MY.PWD", nullptr, nullptr, 0, 0, 0, 0, 1);
  sessSetPasswordInfo(s, file, 0);
  pswdBuildFileName(s);
  // Size 5 leaves room for four characters and the terminator.
  pswdGetFileName(s, name, 5);
  EXPECT_STREQ(name, "C:\\P");
}

TEST_F(PswdTest, PlatformAnswers) {
  // Starts as "x", so the empty result shows that psGetApiPath writes the buffer even when the
  // registry key is missing.
  char path[64] = "x";
  psGetApiPath(path, sizeof path);
  EXPECT_STREQ(path, "");
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, PSWD_REG_API_PATH, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), 0);
  const char* dir = "C:\\Program Files\\API";
  ASSERT_EQ(RegSetValueExA(k, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), (DWORD)std::strlen(dir) + 1), 0);
  RegCloseKey(k);
  psGetApiPath(path, sizeof path);
  EXPECT_STREQ(path, dir);
  // The size counts the terminator, so 6 keeps the first five characters.
  psGetApiPath(path, 6);
  EXPECT_STREQ(path, "C:\\Pr");

  EXPECT_EQ(psCheckFileName("C:\\anything", path), 104);
  int pool = psCreateSessionPool(4, 1);
  EXPECT_NE(pool, MEMPOOL_INVALID);
  EXPECT_NE(mpAlloc(pool, 100), nullptr);
  mpDestroy(pool);
}

TEST_F(PswdTest, LockAndEngineSeams) {
  EXPECT_NE(passwordLock.h, nullptr);
  pswdTermLock();
  EXPECT_EQ(passwordLock.h, nullptr);
  pswdInstallEngineSeams();
  engSeams* e = engGetSeams();
  ASSERT_NE(e->pswdInitLock, nullptr);
  // Makes the lock again through the seam, which also gives TearDown's pswdTermLock a live lock to
  // remove.
  EXPECT_EQ(e->pswdInitLock(), 0);
  EXPECT_NE(passwordLock.h, nullptr);
  char path[32] = "x";
  e->psGetApiPath(path, sizeof path);
  EXPECT_STREQ(path, "");
  // The seams are shared by the whole process, so they are reset to keep these entries out of
  // later tests.
  engSeamsReset();
}

}  // namespace
