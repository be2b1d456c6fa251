// Stored passwords and keys.
#include "pswd.h"

#include <cstdio>
#include <cstring>

#include "bxmem.h"
#include "byteorder.h"
#include "des.h"
#include "engseams.h"
#include "mempool.h"
#include "nlcat.h"
#include "optblock.h"
#include "orvawin.h"
#include "osinfo.h"
#include "parse.h"
#include "rc.h"
#include "regutil.h"
#include "sess.h"
#include "trace.h"

// Keeps a node's password and an encryption key as 64-byte DES blobs in registry values under a
// per-node subkey, and supplies the password at sign-on. pswdInitPasswordSource derives the node
// key, attaches a record to the session and installs pswdGetPassword, which tries the session's
// buffer, then the registry, then the prompt callback. A prompted password is only flagged in the
// record; pswdCommit writes it to the registry and clears a buffer that was filled from there. A
// blob without the rule mark is read with the older key and then stored again under the present
// one. passwordLock is held while a record is made and while the stored password is read.
psMutex passwordLock = {nullptr};

namespace {

// Longest node name accepted. nodeUsable measures up to one byte more, so 64 characters pass and
// 65 are refused.
constexpr size_t kNodeMax = 64;

// Takes passwordLock for a scope.  A lock that was never created (the
// engine did not start) is not taken rather than failing the caller.
struct LockScope {
  // Remembers whether this scope got the lock, so that the destructor releases only what was
  // taken.
  bool held;
  LockScope() : held(psMutexLock(&passwordLock) == 0) {}
  ~LockScope() {
    if (held) psMutexUnlock(&passwordLock);
  }
  // A copy would unlock the same mutex a second time for a single lock.
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;
};

// Writes through a volatile pointer because a compiler may drop a plain memset on a buffer that is
// not read again.
void wipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

// The chaining value of both stored values, made from constants at each use.
void storeChain(unsigned char out[8]) {
  // The first half rotates a right by 9 bits before the XOR; the second is a sum that wraps modulo
  // 2^32. encryptBlob and decryptBlob must get the same 8 bytes, so changing a constant would stop
  // existing blobs from decrypting to their text.
  uint32_t a = 0x3C6EF372u, b = 0xA54FF53Au;
  SetFour(out, (a >> 9 | a << 23) ^ 0x9B05688Cu);
  SetFour(out + 4, b + (a ^ 0x1F83D9ABu));
}

// A node name that addresses exactly one subkey below the Nodes key.
bool nodeUsable(const char* node) {
  // An empty name would address the Nodes key itself, and a backslash, as in A\B, a key one level
  // deeper. The length test comes first, so strchr runs only on a string known to end within the
  // limit.
  if (!node || !node[0]) return false;
  size_t n = strnlen(node, kNodeMax + 1);
  return n <= kNodeMax && !std::strchr(node, '\\');
}

pswdInfo* infoOf(sess* s) { return s ? static_cast<pswdInfo*>(s->sessGetPasswordInfo(s)) : nullptr; }

// This name selects the registry subkey, while optionNode supplies the name that the keys are
// derived from.
const char* sessionNode(sess* s) {
  const char* n = s->sessGetStr(s, SA_NODENAME);
  return n ? n : "";
}

const char* optionNode(sess* s) {
  optionBlock* ob = s->sessGetOptionBlock(s);
  return ob ? ob->machineName : "";
}

// The record's node key; a session without a record gets the one its
// record would hold.
bool nodeKeyOf(sess* s, unsigned char key[8]) {
  if (pswdInfo* info = infoOf(s)) {
    std::memcpy(key, info->nodeKey, PSWD_NODE_KEY_SIZE);
    return true;
  }
  // Same derivation and same machine name as in pswdInitPasswordSource, so both branches yield the
  // same key.
  return psDeriveNodeCipherKey(key, optionNode(s)) == 0;
}

// The key of the first rule: the node key's 8 characters.
bool firstRuleKeyOf(sess* s, unsigned char key[8]) {
  // The derived text is key material itself, so this copy is wiped once its leading bytes are
  // taken.
  char k[PS_NODE_KEY_SIZE];
  if (psDeriveNodeKey(k, optionNode(s)) != 0) return false;
  std::memcpy(key, k, PSWD_NODE_KEY_SIZE);
  wipe(k, sizeof k);
  return true;
}

// Whether the node's password carries the present rule's mark.
bool storedUnderHashKey(const char* node) {
  char path[REG_PATH_MAX + 1];
  snprintf(path, sizeof path, "%s\\%s", PSWD_REG_NODES_PATH, node);
  HKEY key = nullptr;
  LONG rc = 0;
  if (!RegOpenPathEx(HKEY_LOCAL_MACHINE, path, &key, &rc)) return false;
  unsigned char buf[REG_VALUE_MAX];
  // rule stays 0 when the value is absent or is not a 4-byte REG_DWORD, so a password stored
  // without the mark is read with the older key.
  DWORD type = 0, size = 0, rule = 0;
  if (getRegValue(key, PSWD_VALUE_KEY_RULE, buf, &type, &size, &rc) && type == REG_DWORD && size == 4)
    std::memcpy(&rule, buf, 4);
  RegCloseKey(key);
  return rule == PSWD_KEY_RULE_HASH;
}

// Marks the node's password as stored under the present rule: true when
// the mark is written.
bool markHashKey(const char* node) {
  // The mark tells psReadPassword to use the key from nodeKeyOf, so it may be set only once a blob
  // encrypted with that key has been written.
  char path[REG_PATH_MAX + 1];
  snprintf(path, sizeof path, "%s\\%s", PSWD_REG_NODES_PATH, node);
  HKEY key = nullptr;
  LONG rc = 0;
  if (!RegCreatePathEx(HKEY_LOCAL_MACHINE, path, &key, &rc)) return false;
  const DWORD rule = PSWD_KEY_RULE_HASH;
  int ok = setRegValue(key, PSWD_VALUE_KEY_RULE, &rule, REG_DWORD, sizeof rule, &rc);
  RegCloseKey(key);
  if (!ok) TRACE_LOG_ERROR(TR_NTREGISTRY, "markHashKey(): setRegValue(): Win32 RC = %d.\n", (int)rc);
  return ok != 0;
}

void logNoMemory() {
  char buf[NL_OUTBUF_SIZE];
  // Built into a buffer so that it reaches the error log and not the screen.
  nlSPrintMsg(buf, MSG_PSWD_NO_MEMORY);
}

// Returns 0 on success and the same code for every failure, so callers cannot tell a missing value
// from a malformed one; the trace, which carries fn, does. out64 needs room for 64 bytes and is
// written only on success.
int readValue(const char* fn, const char* valueName, const char* node, unsigned char* out64) {
  if (!out64) return RC_PSWD_REG_FAILED;
  if (!nodeUsable(node)) {
    TRACE_LOG_ERROR(TR_NTREGISTRY, "%s(): node name not usable as a key name.\n", fn);
    return RC_PSWD_REG_FAILED;
  }
  char path[REG_PATH_MAX + 1];
  snprintf(path, sizeof path, "%s\\%s", PSWD_REG_NODES_PATH, node);
  HKEY key = nullptr;
  LONG rc = 0;
  if (!RegOpenPathEx(HKEY_LOCAL_MACHINE, path, &key, &rc)) {
    TRACE_LOG_ERROR(TR_NTREGISTRY, "%s(): RegOpenPathEx(): Win32 RC=%d .\n", fn, (int)rc);
    return RC_PSWD_REG_FAILED;
  }
  // Read into a full-size buffer first, so that type and length are checked before anything
  // reaches the caller's 64 bytes.
  unsigned char buf[REG_VALUE_MAX];
  DWORD type = 0, size = 0;
  int ok = getRegValue(key, valueName, buf, &type, &size, &rc);
  RegCloseKey(key);
  if (!ok) {
    TRACE_LOG_ERROR(TR_NTREGISTRY, "%s(): getRegValue(): Win32 RC=%d .\n", fn, (int)rc);
    return RC_PSWD_REG_FAILED;
  }
  // Anything but the 64-byte blob is not ours to decrypt.
  if (type != REG_BINARY || size != PSWD_BLOB_SIZE) {
    wipe(buf, sizeof buf);
    // getRegValue succeeded here, so rc holds no useful error and a fixed one is logged instead.
    TRACE_LOG_ERROR(TR_NTREGISTRY, "%s(): getRegValue(): Win32 RC=%d .\n", fn, (int)ERROR_INVALID_DATA);
    return RC_PSWD_REG_FAILED;
  }
  std::memcpy(out64, buf, PSWD_BLOB_SIZE);
  wipe(buf, sizeof buf);
  return 0;
}

// Returns 1 on success and 0 on failure, the reverse of readValue. The path is created when
// absent, so the first store for a new node works.
int writeValue(const char* fn, const char* valueName, const char* node, const unsigned char* data64) {
  if (!data64) return 0;
  if (!nodeUsable(node)) {
    TRACE_LOG_ERROR(TR_NTREGISTRY, "%s(): node name not usable as a key name.\n", fn);
    return 0;
  }
  char path[REG_PATH_MAX + 1];
  snprintf(path, sizeof path, "%s\\%s", PSWD_REG_NODES_PATH, node);
  HKEY key = nullptr;
  LONG rc = 0;
  if (!RegCreatePathEx(HKEY_LOCAL_MACHINE, path, &key, &rc)) {
    TRACE_LOG_ERROR(TR_NTREGISTRY, "%s(): RegCreatePathEx(): Win32 RC=%d .\n", fn, (int)rc);
    return 0;
  }
  int written = setRegValue(key, valueName, data64, REG_BINARY, PSWD_BLOB_SIZE, &rc);
  if (!written) TRACE_LOG_ERROR(TR_NTREGISTRY, "%s(): setRegValue(): Win32 RC = %d.\n", fn, (int)rc);
  RegCloseKey(key);
  return written ? 1 : 0;
}

// Decrypts a stored blob in place.
int decryptBlob(const unsigned char* key8, unsigned char* blob) {
  // The 64 bytes are eight whole DES blocks, so no padding is involved. On RC_NO_MEMORY the blob
  // is left still encrypted.
  desObj* des = new_DesObj();
  if (!des) return RC_NO_MEMORY;
  unsigned char chain[8];
  storeChain(chain);
  desCipher(des, DES_DECRYPT, key8, chain, blob, PSWD_BLOB_SIZE, PSWD_BLOB_SIZE);
  delete_DesObj(des);
  return 0;
}

// On failure the blob still holds the plain text, so callers must write it out only after a 0 and
// wipe it in either case.
int encryptBlob(const unsigned char* key8, unsigned char* blob) {
  desObj* des = new_DesObj();
  if (!des) {
    logNoMemory();
    return -1;
  }
  unsigned char chain[8];
  storeChain(chain);
  desCipher(des, DES_ENCRYPT, key8, chain, blob, PSWD_BLOB_SIZE, PSWD_BLOB_SIZE);
  delete_DesObj(des);
  return 0;
}

int initLockSeam() { return pswdInitLock(); }
void termLockSeam() { pswdTermLock(); }

}  // namespace

// ---- the lock ----

int pswdInitLock() { return psMutexCreate(&passwordLock) == 0 ? 0 : -1; }

void pswdTermLock() {
  psMutexDestroy(&passwordLock);
  // Puts the lock back in the state it has before pswdInitLock runs.
  passwordLock.h = nullptr;
}

// ---- the record ----

pswdInfo* pswdNewInfo(sess* s, int pool, const char* fileName, const char* mailProg, const unsigned char* nodeKey8,
                      uint32_t mode, uint32_t word1, uint32_t word2, uint32_t word3, uint32_t flagWord) {
  // The record and its texts come from the given pool and are not freed one by one; when a later
  // step fails, earlier pieces stay with the pool.
  auto* info = static_cast<pswdInfo*>(mpAlloc(pool, (int)sizeof(pswdInfo)));
  if (!info) return nullptr;
  std::memset(info, 0, sizeof *info);
  // The cap keeps the name, its spare room and the terminator within PSWD_FILE_NAME_SIZE.
  // pswdBuildFileName relies on that room: with 12 spare characters, a 20-character name gets 33
  // bytes.
  size_t n = fileName ? strnlen(fileName, PSWD_FILE_NAME_SIZE - PSWD_FILE_NAME_EXTRA - 1) : 0;
  info->fileName = static_cast<char*>(mpAlloc(pool, (int)(n + PSWD_FILE_NAME_EXTRA + 1)));
  if (!info->fileName) return nullptr;
  if (n) std::memcpy(info->fileName, fileName, n);
  info->fileName[n] = '\0';
  if (mailProg && mailProg[0]) {
    info->mailProg = mpStrdup(pool, mailProg);
    if (!info->mailProg) return nullptr;
  }
  if (nodeKey8) std::memcpy(info->nodeKey, nodeKey8, PSWD_NODE_KEY_SIZE);
  info->mode = mode;
  info->words[0] = word1;
  info->words[1] = word2;
  info->words[2] = word3;
  info->flagWord = flagWord;
  (void)s;
  return info;
}

uint32_t pswdGetMode(void* info) { return info ? static_cast<pswdInfo*>(info)->mode : 0; }

void pswdSetObtained(void* info) {
  if (info) static_cast<pswdInfo*>(info)->obtained = 1;
}

void pswdSetGenerated(void* info) {
  if (info) static_cast<pswdInfo*>(info)->generated = 1;
}

void pswdSetPromptFn(void* info, pswdPromptFn fn) {
  if (info) static_cast<pswdInfo*>(info)->promptFn = fn;
}

// With a usable buffer the result is always terminated: empty without a record, cut to fit when
// the name is too long.
void pswdGetFileName(sess* s, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  pswdInfo* info = infoOf(s);
  if (!info || !info->fileName) return;
  snprintf(out, size, "%s", info->fileName);
}

int pswdInitPasswordSource(sess* s) {
  if (!s) return -1;
  psGetOsInfo();
  optionBlock* ob = s->sessGetOptionBlock(s);
  const char* node = ob ? ob->machineName : "";
  const char* mail = ob && ob->mailprog[0] ? ob->mailprog : nullptr;
  pswdInfo* info = nullptr;
  {
    // The lock covers the key derivation and the making of the record, and is released before the
    // session is changed.
    LockScope lock;
    unsigned char key[PS_NODE_KEY_SIZE];
    if (psDeriveNodeCipherKey(key, node) != 0) {
      // Without the machine secret there is no key to protect the password
      // with: the session prompts instead of using the store.
      TRACE_LOG_ERROR(TR_TRUSTED, "pswdInitPasswordSource(): no node key, the password store is not used.\n");
      return -1;
    }
    info = pswdNewInfo(s, s->poolHandle, "", mail, key, 0, 0, 0, 0, 1);
    // The record has its own copy of the key by now, so the one on the stack is cleared.
    wipe(key, sizeof key);
  }
  if (!info) return RC_NO_MEMORY;
  sessSetPasswordInfo(s, info, info->mode);
  if (info->mode == 1) return 0;
  // Keeps the session's own prompt callback for pswdGetPassword to fall back on. The earlier error
  // returns leave sessGetPassword as it was.
  info->promptFn = s->sessPromptPassword;
  s->sessGetPassword = pswdGetPassword;
  return 0;
}

void pswdFillUnitOps(sessUnitOps* ops) {
  if (ops) ops->initPasswordSource = pswdInitPasswordSource;
}

// Only stores pointers; the mutex does not exist until pswdInitLock is called.
void pswdInstallEngineSeams() {
  engSeams* e = engGetSeams();
  e->pswdInitLock = initLockSeam;
  e->pswdTermLock = termLockSeam;
  e->psGetApiPath = psGetApiPath;
}

// ---- the password source and the commit ----

int pswdGetPassword(sess* s) {
  TRACE(TR_TRUSTED, "Entry\n");
  const char* pw = s->sessGetPasswordBuf(s);
  // A password already in the buffer wins. It is not flagged as obtained here, so this path gives
  // pswdCommit nothing new to store.
  if (pw && pw[0]) return 0;
  pswdInfo* info = infoOf(s);
  auto prompt = [&]() -> int {
    // Without a record the session's own callback is used; with no callback at all, the sign-on
    // fails.
    pswdPromptFn fn = info ? info->promptFn : s->sessPromptPassword;
    return fn ? fn(s) : RC_AUTH_FAILURE;
  };

  const bool twoIds = s->sessGetULong(s, SA_PSWDAUTH) == 1 && s->sessServerSupports(s, SRVCAP_VERSION35);
  if (twoIds) {
    uint8_t secondState = s->sessGetUChar(s, SA_SECONDIDSTATE);
    uint8_t twoIdResult = s->sessGetUChar(s, SA_TWOIDRESULT);
    // In the two-ID case the store is used only when the state is 1 and the result is neither 2
    // nor 3: state 1 with result 0 goes on to the store, state 1 with result 2 prompts. The state
    // is read again after the prompt, and only a 3 then marks the password for storing.
    if (secondState != 1 || twoIdResult == 2 || twoIdResult == 3) {
      int rc = prompt();
      if (rc == 0 && s->sessGetUChar(s, SA_SECONDIDSTATE) == 3) pswdSetObtained(info);
      return rc;
    }
  }

  int rc;
  {
    // Only the stored read, with the rewrite it may do, runs under the lock. The prompt comes
    // after its release, so a session waiting for input does not hold up the others.
    LockScope lock;
    rc = psReadPassword(s);
  }
  if (rc == 0) {
    // Tells pswdCommit to clear the buffer, since this password can be read from the store again.
    s->sessSetULong(s, SA_PSWDFROMSTORE, 1);
    return 0;
  }
  // Every other failure counts as having no stored password and goes on towards the prompt.
  if (rc == RC_NO_MEMORY) return rc;

  // A two-ID session with a nonzero password state is closed rather than prompted. The state is
  // reset so that a later call can get past this test to the prompt.
  if (twoIds && s->sessGetUChar(s, SA_PSWDSTATE) != 0) {
    s->sessClose(s);
    s->sessSetUChar(s, SA_PSWDSTATE, 0);
    return RC_AUTH_FAILURE;
  }
  rc = prompt();
  if (rc == 0) pswdSetObtained(info);
  return rc;
}

int pswdCommit(sess* s) {
  pswdInfo* info = infoOf(s);
  if (!info) return 0;
  int rc = 0;
  // Both flags are cleared even when the write fails, so the failure is reported once through rc
  // and the next commit does not repeat it.
  if (info->obtained) {
    rc = psWritePassword(s);
    if (info->generated && info->mailProg && info->mailProg[0]) psLogPasswordGenerated(s);
    info->obtained = 0;
    info->generated = 0;
  }
  // Must follow the write above, because psWritePassword takes the password from this buffer.
  if (s->sessGetULong(s, SA_PSWDFROMSTORE)) s->sessClearPassword(s);
  return rc;
}

void pswdBuildFileName(sess* s) {
  pswdInfo* info = infoOf(s);
  if (!info || !info->fileName || !info->fileName[0]) return;
  size_t n = std::strlen(info->fileName);
  if (info->fileName[n - 1] != '\\') return;
  const char* server = s->sessGetStr(s, SA_SERVERNAME);
  if (!server) server = "";
  TRACE(TR_TRUSTED, "Hashing %s to a long.\n", server);
  char digits[CRC_DIGITS_SIZE];
  crcNameToDigits(server, digits);
  // The record's text was made with room for these 12 characters.
  snprintf(info->fileName + n, PSWD_FILE_NAME_EXTRA + 1, "%.8s.PWD", digits);
}

// The buffer needs PSWD_GENERATED_LENGTH characters plus a terminator. On failure it is left as an
// empty string.
int pswdGenerate(char* buffer) {
  if (!buffer) return -1;
  static const char kAlphabet[] = PSWD_ALPHABET;
  // The literal's terminator is not a candidate, hence the minus one. For an alphabet of 40, say,
  // the limit below would be 107374182 * 40 = 4294967280, and the top 16 of the 2^32 values would
  // be drawn again.
  constexpr uint32_t kCount = sizeof kAlphabet - 1;
  // Values at or above the last whole multiple of the alphabet's size are
  // drawn again, so that every character is equally likely.
  constexpr uint64_t kLimit = (0x100000000ull / kCount) * kCount;
  for (int i = 0; i < PSWD_GENERATED_LENGTH; ++i) {
    uint32_t v = 0;
    do {
      if (desRandomBytes(&v, sizeof v) != 0) {
        // Clears the characters already drawn, so no partial password is left behind.
        wipe(buffer, (size_t)i);
        buffer[0] = '\0';
        return -1;
      }
    } while (v >= kLimit);
    buffer[i] = kAlphabet[v % kCount];
  }
  buffer[PSWD_GENERATED_LENGTH] = '\0';
  return 0;
}

// ---- the stored password ----

int psReadPassword(sess* s) {
  const char* node = sessionNode(s);
  unsigned char blob[PSWD_BLOB_SIZE];
  if (ReadPswdFromRegistry(node, blob) != 0) return RC_PSWD_NOT_STORED;
  // The blob itself does not say which key it was made with, so the mark has to be looked up
  // before decrypting.
  const bool firstRule = !storedUnderHashKey(node);
  unsigned char key[PSWD_NODE_KEY_SIZE];
  if (!(firstRule ? firstRuleKeyOf(s, key) : nodeKeyOf(s, key))) {
    wipe(blob, sizeof blob);
    return RC_PSWD_NOT_STORED;
  }
  int rc = decryptBlob(key, blob);
  wipe(key, sizeof key);
  if (rc != 0) {
    wipe(blob, sizeof blob);
    return rc;
  }
  // A 64-character password fills the block; the session's buffer has the
  // byte for its terminator.
  char* pw = s->sessGetPasswordBuf(s);
  // Bounded by the block size, because a password of 64 characters has no terminator in the blob.
  size_t n = strnlen(reinterpret_cast<const char*>(blob), PSWD_BLOB_SIZE);
  if (n == 0) {
    // No password signs on with an empty text: one is asked for instead.
    wipe(blob, sizeof blob);
    return RC_PSWD_NOT_STORED;
  }
  std::memcpy(pw, blob, n);
  pw[n] = '\0';
  wipe(blob, sizeof blob);
  // The first rule's key is one of 10^8 texts: store the password again
  // under the present key.  Failing that, the next read tries again.
  if (firstRule && psWritePassword(s) != 0)
    TRACE(TR_TRUSTED, "psReadPassword(): the stored password stays under the first rule's key.\n");
  // The password is in the session's buffer by now, so a failed rewrite does not fail the read.
  return 0;
}

int psWritePassword(sess* s) {
  unsigned char blob[PSWD_BLOB_SIZE];
  // The zero fill marks the end of a shorter password: abc is stored as 3 bytes and 61 zeros, and
  // psReadPassword measures 3 again.
  std::memset(blob, 0, sizeof blob);
  const char* pw = s->sessGetPasswordBuf(s);
  if (!pw || !pw[0]) {
    // Stored, it would be read back at every sign-on and never prompted for.
    TRACE_LOG_ERROR(TR_TRUSTED, "psWritePassword(): no password to store.\n");
    return -1;
  }
  if (pw) std::memcpy(blob, pw, strnlen(pw, PSWD_BLOB_SIZE));
  unsigned char key[PSWD_NODE_KEY_SIZE];
  if (!nodeKeyOf(s, key)) {
    wipe(blob, sizeof blob);
    TRACE_LOG_ERROR(TR_TRUSTED, "psWritePassword(): no node key, the password is not stored.\n");
    return -1;
  }
  int rc = encryptBlob(key, blob);
  wipe(key, sizeof key);
  const char* node = sessionNode(s);
  // The order matters: the mark is written only after the blob. Set first, it would have an older
  // blob decrypted with the wrong key if the write then failed. Both calls return nonzero for
  // success, turned here into 0 or -1.
  if (rc == 0) rc = WritePswdToRegistry(node, blob) && markHashKey(node) ? 0 : -1;
  wipe(blob, sizeof blob);
  return rc;
}

// Removes the node's whole subkey, so the stored encryption key and the rule mark go along with
// the password. The name check keeps an empty name from reaching regDeleteKey.
int psDeletePasswordFile(sess* s) {
  const char* node = sessionNode(s);
  if (!nodeUsable(node)) return -1;
  HKEY key = nullptr;
  LONG rc = 0;
  if (!RegOpenPathEx(HKEY_LOCAL_MACHINE, PSWD_REG_NODES_PATH, &key, &rc)) {
    TRACE_LOG_ERROR(TR_NTREGISTRY, "psDeletePasswordFile(): RegOpenPathEx(): Win32 RC=%d .\n", (int)rc);
    return -1;
  }
  int ok = regDeleteKey(key, node, &rc);
  RegCloseKey(key);
  if (!ok) TRACE(TR_NTREGISTRY, "psDeletePasswordFile(): regDeleteKey(%s): Win32 RC=%d .\n", node, (int)rc);
  return ok ? 0 : -1;
}

// Decrypts with the caller's key, not the record's node key. out64 receives all 64 bytes, without
// an added terminator, and is untouched on failure.
int psGetStoredEncryptKey(const char* nodeName, const unsigned char* key8, unsigned char* out64) {
  if (!key8 || !out64) return RC_PSWD_NOT_STORED;
  unsigned char blob[PSWD_BLOB_SIZE];
  if (ReadEncrFromRegistry(nodeName, blob) != 0) return RC_PSWD_NOT_STORED;
  int rc = decryptBlob(key8, blob);
  if (rc == 0) std::memcpy(out64, blob, PSWD_BLOB_SIZE);
  wipe(blob, sizeof blob);
  return rc;
}

int psStoreEncryptKey(const char* nodeName, const unsigned char* key8, const char* text) {
  if (!key8) return -1;
  auto* blob = static_cast<unsigned char*>(BXM_ALLOC(PSWD_BLOB_SIZE));
  if (!blob) return RC_NO_MEMORY;
  std::memset(blob, 0, PSWD_BLOB_SIZE);
  // A null text is stored as a block of zeros.
  if (text) std::memcpy(blob, text, strnlen(text, PSWD_BLOB_SIZE));
  int rc = encryptBlob(key8, blob);
  if (rc == 0) rc = WriteEncrToRegistry(nodeName, blob) ? 0 : -1;
  // Reached on failure as well, when the block may still hold the plain text.
  wipe(blob, PSWD_BLOB_SIZE);
  BXM_FREE(blob);
  return rc;
}

void psLogPasswordGenerated(sess* s) {
  // The event is logged only when running as a service; otherwise the call does nothing.
  if (!psGetOsInfo()->runAsService) return;
  char text[160];
  snprintf(text, sizeof text, "Password expired for node '%s', random password generated.", sessionNode(s));
  psLogEventText(NL_SEV_W, text);
}

int ReadPswdFromRegistry(const char* nodeName, unsigned char* out64) {
  return readValue("ReadPswdFromRegistry", PSWD_VALUE_PASSWORD, nodeName, out64);
}

int ReadEncrFromRegistry(const char* nodeName, unsigned char* out64) {
  return readValue("ReadEncrFromRegistry", PSWD_VALUE_ENCRYPT, nodeName, out64);
}

int WritePswdToRegistry(const char* nodeName, const unsigned char* data64) {
  return writeValue("WritePswdToRegistry", PSWD_VALUE_PASSWORD, nodeName, data64);
}

int WriteEncrToRegistry(const char* nodeName, const unsigned char* data64) {
  return writeValue("WriteEncrToRegistry", PSWD_VALUE_ENCRYPT, nodeName, data64);
}

// ---- platform answers ----

int psCreateSessionPool(int incrementKB, int flag) {
  (void)flag;
  return mpCreate(incrementKB);
}

// Every failure leaves an empty string, so callers can test the first character.
void psGetApiPath(char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  HKEY key = nullptr;
  LONG rc = 0;
  if (!RegOpenPathEx(HKEY_LOCAL_MACHINE, PSWD_REG_API_PATH, &key, &rc)) return;
  unsigned char buf[REG_VALUE_MAX];
  DWORD type = 0, got = 0;
  if (getRegValue(key, "Path", buf, &type, &got, &rc) && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // A registry string need not end in a null, so the scan stops at the number of bytes received.
    // A longer text is cut: 300 characters into a 260-byte buffer keep 259. References in a
    // REG_EXPAND_SZ value are not expanded here.
    size_t n = strnlen(reinterpret_cast<const char*>(buf), got);
    if (n >= size) n = size - 1;
    std::memcpy(out, buf, n);
    out[n] = '\0';
  }
  RegCloseKey(key);
}

int psCheckFileName(const char* path, char* work) {
  (void)path;
  (void)work;
  // The answer is the same for every path, and the work buffer is left untouched.
  return RC_PSWD_FILE_USABLE;
}
