// "bxmutil.dll": the client's service utility library over the host's
// service manager and registry (win/winbxmutil.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "orva/bxmutilhost.h"
#include "orva/host.h"
#include "orvawin.h"
#include "win/winbxmutil.h"

namespace {

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
constexpr char kDomainKey[] = "SYSTEM\\CurrentControlSet\\Services\\Netlogon\\Parameters";
// Goes into the call log in place of a password that isn't empty, so the log shows that one was
// passed but not what it was.
constexpr char kSecret[] = "(secret)";

// The one block of data that the exports and the hostBxmutil functions share, guarded by m. The
// lock is recursive because progress and wait callbacks run while it is held, and they may call
// another export on the same thread.
struct State {
  std::recursive_mutex m;
  // Both records are handed out as raw pointers by environmentRecord and targetRecord, so the
  // caller can write into them at any time. Their contents are therefore read again at each use
  // and not cached.
  unsigned char env[BXMU_ENV_SIZE] = {};
  unsigned char target[BXMU_TARGET_SIZE] = {};
  bool recordsMade = false;
  bool open = false;
  // The type chosen by selectType, 0 to 2. install and update refuse a type argument that differs
  // from it.
  int type = 0;
  BXMU_PROGRESS progress = nullptr;
  BXMU_NOTIFY notify[2] = {nullptr, nullptr};
  // The value set, keyed by id. The code gives meaning to 0 (service name), 4 (node), 5 (node
  // password), 12 ("NO" for a demand start) and 23 (account); 24 is masked like 5 and kept out of
  // the registry. Other ids are just stored and passed through.
  std::map<int, std::string> values;
  std::vector<BxmutilCall> calls;
  // Reports waiting for a callback, keyed by the ordinal of the export that is to deliver them.
  std::map<int, std::vector<BxmutilReport>> queued;
  // Owns the strings behind the handles from openServiceHandle. A handle is the address of one of
  // them, so deleting the string ends the handle.
  std::vector<std::string*> handles;
  // Program paths per client type that replace the built-in ones; an empty entry means the default
  // from program().
  std::string programs[3];
};

// Makes the state on first use and never deletes it, so it stays usable while other statics are
// being destroyed. The reset hook is registered once, along with it. The hook calls st() itself,
// so it must not run before this initialiser has finished.
State& st() {
  static State* s = [] {
    auto* p = new State;
    hostOnReset([] {
      State& x = st();
      std::lock_guard<std::recursive_mutex> g(x.m);
      x.open = false;
      x.values.clear();
      x.calls.clear();
      x.queued.clear();
      for (auto* h : x.handles) delete h;
      x.handles.clear();
      // Clearing the flag is enough: the next makeRecords refills the same buffers, so record
      // pointers given out earlier still point at live memory.
      x.recordsMade = false;
      x.type = 0;
      x.progress = nullptr;
      for (auto& pr : x.programs) pr.clear();
    });
    return p;
  }();
  return *s;
}

using Guard = std::lock_guard<std::recursive_mutex>;

std::string txt(const char* s) { return s ? std::string(s) : std::string("(null)"); }
std::string num(long long v) { return std::to_string(v); }
std::string ptr(const void* p) { return p ? "ptr" : "(null)"; }
// Keeps three cases apart in the log: null gives "(null)", an empty string stays empty, and
// anything else becomes the placeholder.
std::string secret(const char* s) { return !s ? "(null)" : *s ? kSecret : ""; }

// Needs the lock held. The exports log before they act on an injected fault or a bad argument, so
// failed calls are recorded too.
void logCall(int ordinal, std::vector<std::string> args) {
  State& s = st();
  s.calls.push_back(BxmutilCall{ordinal, std::move(args)});
}

// Cuts the text to size - 1 bytes and zeroes the whole field first, so the field ends in a zero
// and keeps nothing of a longer old value. A 256 byte field takes 255 bytes of text. size must be
// at least 1.
void putText(unsigned char* rec, int off, int size, const std::string& t) {
  size_t n = std::min(t.size(), (size_t)size - 1);
  memset(rec + off, 0, size);
  memcpy(rec + off, t.data(), n);
}
// The length is bounded by the field, because a caller may have filled a record right to its end
// without a terminator.
std::string getText(const unsigned char* rec, int off, int size) {
  const char* p = reinterpret_cast<const char*>(rec + off);
  return std::string(p, strnlen(p, size));
}
// Copied bytewise, since a record is a plain byte array and the offset need not be aligned for a
// 32-bit read.
uint32_t getWord(const unsigned char* rec, int off) {
  uint32_t v;
  memcpy(&v, rec + off, 4);
  return v;
}
void putWord(unsigned char* rec, int off, uint32_t v) { memcpy(rec + off, &v, 4); }

// A failure text into the caller's work buffer.
void failText(char* buffer, size_t size, int code, const char* what) {
  if (!buffer || size == 0) return;
  snprintf(buffer, size, "bxmutil error %d: %s", code, what);
}
// Reports a failure through whichever of status and buffer the caller gave, and returns 0 so that
// an export can end with it in one statement.
int failed(int* status, char* buffer, size_t size, int code, const char* what) {
  if (status) *status = code;
  failText(buffer, size, code, what);
  return 0;
}
// Sets the status alone and leaves the text buffer as it was. needsStop and serviceInstalled
// ignore the returned 1, because their own result is the answer to a question.
int succeeded(int* status) {
  if (status) *status = BXMU_OK;
  return 1;
}

// Gives "" for a missing value, for one that isn't text and for one longer than 1023 bytes, so
// callers can't tell these from a value that is really empty.
std::string regText(HKEY k, const char* name) {
  char buf[1024];
  DWORD type = 0, size = sizeof buf - 1;
  if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) return "";
  if (type != REG_SZ && type != REG_EXPAND_SZ) return "";
  // Registry text may be stored without its terminator. The query was offered one byte less than
  // the buffer holds, so there is room to add one.
  buf[std::min<DWORD>(size, sizeof buf - 1)] = 0;
  return buf;
}
// True only for a REG_DWORD. The size passed in limits the write to four bytes, so a longer value
// fails the query and doesn't run past out.
bool regDword(HKEY k, const char* name, DWORD* out) {
  DWORD type = 0, size = sizeof *out;
  return RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) == ERROR_SUCCESS &&
         type == REG_DWORD;
}
void setText(HKEY k, const char* name, const std::string& v) {
  // The size counts the terminating zero, as REG_SZ data is expected to include it.
  RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()), (DWORD)v.size() + 1);
}
void setDword(HKEY k, const char* name, DWORD v) {
  RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

std::string domainName() {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDomainKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return "";
  std::string d = regText(k, "DomainName");
  RegCloseKey(k);
  return d;
}

// Fills the two records once, and again only after the reset hook has cleared the flag, so later
// calls keep what the caller wrote into them. The target starts out as the local machine. Needs
// the lock held.
void makeRecords() {
  State& s = st();
  if (s.recordsMade) return;
  memset(s.env, 0, sizeof s.env);
  memset(s.target, 0, sizeof s.target);
  putWord(s.target, BXMU_TARGET_LOCAL, 1);
  putWord(s.target, BXMU_TARGET_ENUM, BXMU_ENUM_MAX);
  putText(s.env, BXMU_ENV_MACHINE, 1024, hostComputerName());
  putText(s.env, BXMU_ENV_DOMAIN, 256, domainName());
  s.recordsMade = true;
}

// Decides whether a machine name means this host: null and empty do, and otherwise leading
// backslashes are skipped and case is ignored. With a host called ALPHA, both "\\\\alpha" and
// "Alpha" match.
bool localMachine(const char* machine) {
  if (!machine || !*machine) return true;
  while (*machine == '\\') ++machine;
  return strcasecmp(machine, hostComputerName().c_str()) == 0;
}

// The type indexes both arrays unchecked, so it must already be 0 to 2. install, the one caller,
// tests that first. Type 1 without an override gives C:\ORVA\baclient\morlic.exe.
std::string program(int type) {
  State& s = st();
  if (!s.programs[type].empty()) return s.programs[type];
  static const char* const names[3] = {"nightkeep.exe", "morlic.exe", "rcagent.exe"};
  return std::string("C:\\ORVA\\baclient\\") + names[type];
}

HKEY openService(const std::string& name, REGSAM sam) {
  HKEY k = nullptr;
  // A backslash would make the path reach a subkey, such as a service's Parameters, instead of a
  // service. An empty name would open the Services key itself.
  if (name.empty() || name.find('\\') != std::string::npos) return nullptr;
  std::string path = std::string(kServicesKey) + "\\" + name;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, &k) != ERROR_SUCCESS) return nullptr;
  return k;
}

// The client service type of an installed service, or -1.
int clientType(const std::string& name) {
  HKEY k = openService(name, KEY_READ);
  if (!k) return -1;
  DWORD t = 0;
  bool ok = regDword(k, "ClientServiceType", &t);
  RegCloseKey(k);
  // A service without the value, or with one above 2, counts as not the client's own. Exports that
  // ask here then report it as not found even though it is installed.
  return ok && t <= 2 ? (int)t : -1;
}

// ---- the node passwords: AES-256-GCM under a key derived from the machine secret ----

bool passwordKey(unsigned char key[32]) {
  // The label ties the derived key to this one use. Changing it changes the key, and passwords
  // already stored could no longer be opened.
  static const char label[] = "bxmutil node password";
  return hostKeyedHash(label, sizeof label - 1, key);
}

// Node names are stored and looked up in upper case, which makes them case-insensitive. The same
// form is bound into the encryption, so sealing and opening must both go through here.
std::string upperName(const char* s) {
  std::string u = s ? s : "";
  for (char& c : u) c = (char)toupper((unsigned char)c);
  return u;
}

// Reads lines of node, tab and hex blob. A missing file gives an empty map, a line without a tab
// is skipped, and if a node appears twice the later line wins.
std::map<std::string, std::string> readPasswordFile() {
  std::map<std::string, std::string> out;  // node -> hex blob
  FILE* f = fopen(hostPath("bxmutil.pwd").c_str(), "r");
  if (!f) return out;
  char line[2048];
  while (fgets(line, sizeof line, f)) {
    char* tab = strchr(line, '\t');
    if (!tab) continue;
    *tab = 0;
    std::string blob = tab + 1;
    while (!blob.empty() && (blob.back() == '\n' || blob.back() == '\r')) blob.pop_back();
    out[line] = blob;
  }
  fclose(f);
  return out;
}

// Replaces the whole file by writing a temporary one and renaming it over the old. A reader sees
// either the old or the new content, and a failed write leaves the old file in place.
bool writePasswordFile(const std::map<std::string, std::string>& all) {
  std::string path = hostPath("bxmutil.pwd");
  std::string tmp = path + ".tmp";
  // Mode 0600 keeps the file to its owner. O_TRUNC drops whatever an interrupted earlier write
  // left behind.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string data;
  for (auto& [node, blob] : all) data += node + "\t" + blob + "\n";
  bool ok = ::write(fd, data.data(), data.size()) == (ssize_t)data.size();
  // close comes first in the expression so that the descriptor is released even after a short
  // write.
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[p[i] >> 4], s += d[p[i] & 15];
  return s;
}
bool unhex(const std::string& s, std::vector<unsigned char>* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v;
    if (sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back((unsigned char)v);
  }
  return true;
}

// Encrypts a password into a hex blob laid out as 12 bytes of IV, 16 of tag, then the ciphertext.
// GCM doesn't pad, so an 8 character password makes 12 + 16 + 8 = 36 bytes, or 72 hex digits.
bool sealPassword(const std::string& node, const std::string& pw, std::string* blob) {
  unsigned char key[32], iv[12], tag[16];
  // A new random IV for each call matters: using one twice with the same key breaks GCM.
  if (!passwordKey(key) || RAND_bytes(iv, sizeof iv) != 1) return false;
  std::vector<unsigned char> ct(pw.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // The update with a null output feeds the node name in as associated data. It isn't stored in
  // the blob, but a blob moved to another node's line then fails to open.
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(node.data()), (int)node.size()) == 1 &&
            EVP_EncryptUpdate(c, ct.data(), &n, reinterpret_cast<const unsigned char*>(pw.data()), (int)pw.size()) == 1 &&
            EVP_EncryptFinal_ex(c, ct.data() + n, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
  EVP_CIPHER_CTX_free(c);
  // Runs before the result is tested, so the key is wiped from the stack whether the encryption
  // worked or not.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return false;
  *blob = hex(iv, sizeof iv) + hex(tag, sizeof tag) + hex(ct.data(), (size_t)(n + m));
  return true;
}

// Reverses sealPassword, and needs the same upper case node name that was used there.
bool openPassword(const std::string& node, const std::string& blob, std::string* pw) {
  std::vector<unsigned char> b;
  // 28 is IV plus tag, the smallest possible blob; exactly 28 bytes stands for an empty password.
  if (!unhex(blob, &b) || b.size() < 28) return false;
  unsigned char key[32];
  if (!passwordKey(key)) return false;
  std::vector<unsigned char> pt(b.size() - 28 + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  // The tag has to be set before the final step, because that is where GCM checks it. Until then
  // the decrypted bytes are unverified, so pw is assigned only once the whole chain has succeeded.
  bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, b.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(node.data()), (int)node.size()) == 1 &&
            EVP_DecryptUpdate(c, pt.data(), &n, b.data() + 28, (int)(b.size() - 28)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, b.data() + 12) == 1 &&
            EVP_DecryptFinal_ex(c, pt.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(key, sizeof key);
  if (ok) pw->assign(reinterpret_cast<char*>(pt.data()), (size_t)(n + m));
  // The plain text is wiped on failure as well, since the update step may already have written to
  // the buffer.
  OPENSSL_cleanse(pt.data(), pt.size());
  return ok;
}

// Reads the whole file, changes one node and writes it all back, so callers hold the lock to keep
// two changes from overwriting each other. A null or empty password removes the node's entry; an
// empty node name is refused.
bool storePassword(const char* node, const char* pw) {
  std::string n = upperName(node);
  if (n.empty()) return false;
  auto all = readPasswordFile();
  if (!pw || !*pw) {
    all.erase(n);
  } else {
    std::string blob;
    if (!sealPassword(n, pw, &blob)) return false;
    all[n] = blob;
  }
  return writePasswordFile(all);
}

// False covers both a node with no entry and a blob that can't be opened, and pw is then left
// unchanged.
bool loadPassword(const char* node, std::string* pw) {
  std::string n = upperName(node);
  auto all = readPasswordFile();
  auto it = all.find(n);
  return it != all.end() && openPassword(n, it->second, pw);
}

// ---- progress ----

void deliverQueued(int ordinal, BXMU_PROGRESS cb) {
  State& s = st();
  auto it = s.queued.find(ordinal);
  if (it == s.queued.end()) return;
  // The list is moved out and its entry erased before any callback runs. A callback may re-enter
  // and queue more reports, which would otherwise change the vector being walked.
  std::vector<BxmutilReport> reports = std::move(it->second);
  s.queued.erase(it);
  if (!cb) return;
  for (const BxmutilReport& r : reports) cb(r.type, r.level, r.p[0], r.p[1], r.p[2], r.p[3], r.p[4]);
}

// Writes the value set into the service's key (not 0, 5, 24).
void writeParameters(HKEY svc) {
  State& s = st();
  HKEY p = nullptr;
  DWORD disp = 0;
  if (RegCreateKeyExA(svc, "Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &p, &disp) != ERROR_SUCCESS) return;
  for (auto& [id, v] : s.values) {
    // Id 0 is the service name, already given by the key itself. 5 and 24 are the ids masked in
    // the log, and they must not land in the registry as plain text; 5 goes to the password file
    // through keepNodePassword.
    if (id == 0 || id == 5 || id == 24) continue;
    // The value name is the id in decimal, so id 12 is stored as "12". loadService relies on this
    // when it turns the names back into ids.
    setText(p, std::to_string(id).c_str(), v);
  }
  RegCloseKey(p);
}

// Stores id 5 under the node in id 4. Without id 5 a stored password is left alone, while an id 5
// set to empty text deletes it.
void keepNodePassword() {
  State& s = st();
  auto pw = s.values.find(5);
  auto node = s.values.find(4);
  if (pw != s.values.end() && node != s.values.end() && !node->second.empty())
    storePassword(node->second.c_str(), pw->second.c_str());
}

// install and update have no status argument, so the error code travels as the callback's third
// argument. An existing service is reported as type 12; other failures as 22 for install and 25
// for update. Returns 0 for the caller to pass on.
int applyFailure(int ordinal, BXMU_PROGRESS cb, int code) {
  if (cb) {
    if (code == BXMU_ERR_EXISTS)
      cb(12, 1, (uint32_t)code, 0, 0, 0, 0);
    else
      cb(ordinal == 19 ? 22 : 25, 1, (uint32_t)code, 0, 0, 0, 0);
  }
  return 0;
}

// ---- the exports ----

int ntAvailable() {
  Guard g(st().m);
  DWORD e = hostFaultHit("bxmutil#120");
  logCall(120, {});
  if (e) return 0;
  // GetVersion has its top bit clear on the NT family, so a clear bit gives 1.
  return (GetVersion() & 0x80000000u) ? 0 : 1;
}

// Empties the value set and goes back to type 0. Unlike the hook in st(), it keeps the records,
// handles, call log and queued reports.
int reset() {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#107");
  logCall(107, {});
  if (e) return 0;
  makeRecords();
  s.values.clear();
  s.type = 0;
  return 1;
}

int openSession(BXMU_NOTIFY a, BXMU_NOTIFY b) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#18");
  logCall(18, {ptr(reinterpret_cast<void*>(a)), ptr(reinterpret_cast<void*>(b))});
  if (e) return 0;
  makeRecords();
  s.notify[0] = a;
  s.notify[1] = b;
  // Runs on every open, even when the records already exist, so a target the caller has edited
  // since then takes effect. openServiceHandle later checks the machine name written here.
  if (getWord(s.target, BXMU_TARGET_LOCAL))
    putText(s.env, BXMU_ENV_MACHINE, 1024, hostComputerName());
  else
    putText(s.env, BXMU_ENV_MACHINE, 1024, getText(s.target, BXMU_TARGET_MACHINE, 1024));
  putText(s.env, BXMU_ENV_DOMAIN, 256, domainName());
  s.open = true;
  return 1;
}

// Returns the state's own buffer, which the caller must not free. It stays at the same address
// across sessions and resets.
unsigned char* environmentRecord() {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#71");
  logCall(71, {});
  if (e) return nullptr;
  makeRecords();
  return s.env;
}

// To name another machine the caller clears the local word and fills in the machine field. This
// must happen before openSession, which copies the name into the environment record.
unsigned char* targetRecord() {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#72");
  logCall(72, {});
  if (e) return nullptr;
  makeRecords();
  return s.target;
}

int closeSession() {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#23");
  logCall(23, {});
  if (e) return 0;
  s.open = false;
  // Handles from openServiceHandle end here. The value set, the type and the records outlive the
  // session.
  for (auto* h : s.handles) delete h;
  s.handles.clear();
  s.progress = nullptr;
  return 1;
}

int setValue(int id, const char* text) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#105");
  // Ids 5 and 24 are masked before they reach the log, which hostBxmutilCalls hands out.
  logCall(105, {num(id), (id == 5 || id == 24) ? secret(text) : txt(text)});
  // Null text is refused, but empty text is stored and counts as set for hasValue.
  if (e || !text || id < 0) return 0;
  s.values[id] = text;
  return 1;
}

int hasValue(int id) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#101");
  logCall(101, {num(id)});
  if (e) return 0;
  return s.values.count(id) ? 1 : 0;
}

// The buffer must hold 1024 bytes: longer values are cut to 1023 plus the terminator. It is
// emptied before the lookup, so a failed call leaves an empty string.
int getValue(int id, char* buffer) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#106");
  logCall(106, {num(id), ptr(buffer)});
  if (!buffer) return 0;
  buffer[0] = 0;
  auto it = s.values.find(id);
  if (e || it == s.values.end()) return 0;
  size_t n = std::min(it->second.size(), (size_t)1023);
  memcpy(buffer, it->second.data(), n);
  buffer[n] = 0;
  return 1;
}

int selectType(unsigned short type) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#81");
  logCall(81, {num(type)});
  if (e || type > 2) return 0;
  s.type = type;
  return 1;
}

int setProgress(BXMU_PROGRESS cb) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#51");
  logCall(51, {ptr(reinterpret_cast<void*>(cb))});
  if (e) return 0;
  s.progress = cb;
  return 1;
}

// Checks type, target machine and service name, creates the service, then writes its settings into
// the key that the creation made. Queued reports go out first, even when the call is going to
// fail.
int install(int type, BXMU_PROGRESS cb) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#19");
  logCall(19, {num(type), ptr(reinterpret_cast<void*>(cb))});
  deliverQueued(19, cb);
  if (e) return applyFailure(19, cb, (int)e);
  if (type < 0 || type > 2 || type != s.type) return applyFailure(19, cb, BXMU_ERR_ARGUMENT);
  makeRecords();
  // A target that isn't marked local still passes if its name turns out to be this host's.
  if (!getWord(s.target, BXMU_TARGET_LOCAL) && !localMachine(getText(s.target, BXMU_TARGET_MACHINE, 1024).c_str()))
    return applyFailure(19, cb, BXMU_ERR_MACHINE);
  auto name = s.values.find(0);
  if (name == s.values.end() || name->second.empty()) return applyFailure(19, cb, BXMU_ERR_NO_NAME);
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!mgr) return applyFailure(19, cb, BXMU_ERR_FAILED);
  auto auto12 = s.values.find(12);
  // Only the exact text "NO" selects a manual start; an unset id 12 or any other text means
  // automatic.
  DWORD start = (auto12 != s.values.end() && auto12->second == "NO") ? SERVICE_DEMAND_START : SERVICE_AUTO_START;
  auto acct = s.values.find(23);
  std::string account = acct != s.values.end() && !acct->second.empty() ? acct->second : "LocalSystem";
  std::string image = program(type);
  SC_HANDLE h = CreateServiceA(mgr, name->second.c_str(), name->second.c_str(), SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, image.c_str(), nullptr,
                               nullptr, nullptr, account.c_str(), nullptr);
  // The error is read before the handles are closed, because those calls can overwrite it.
  DWORD why = h ? 0 : GetLastError();
  if (h) CloseServiceHandle(h);
  CloseServiceHandle(mgr);
  if (!h) return applyFailure(19, cb, why == ERROR_SERVICE_EXISTS ? BXMU_ERR_EXISTS : BXMU_ERR_FAILED);
  if (HKEY k = openService(name->second, KEY_ALL_ACCESS)) {
    // This value marks the service as the client's own. Without it clientType answers -1, and
    // update, deleteService and queryService would not find the service.
    setDword(k, "ClientServiceType", (DWORD)type);
    writeParameters(k);
    RegCloseKey(k);
  }
  keepNodePassword();
  return 1;
}

// Makes the same checks as install but needs a service that exists already, and changes its
// registry key directly, without the service manager.
int update(int type, BXMU_PROGRESS cb) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#20");
  logCall(20, {num(type), ptr(reinterpret_cast<void*>(cb))});
  deliverQueued(20, cb);
  if (e) return applyFailure(20, cb, (int)e);
  if (type < 0 || type > 2 || type != s.type) return applyFailure(20, cb, BXMU_ERR_ARGUMENT);
  makeRecords();
  if (!getWord(s.target, BXMU_TARGET_LOCAL) && !localMachine(getText(s.target, BXMU_TARGET_MACHINE, 1024).c_str()))
    return applyFailure(20, cb, BXMU_ERR_MACHINE);
  auto name = s.values.find(0);
  if (name == s.values.end() || name->second.empty()) return applyFailure(20, cb, BXMU_ERR_NO_NAME);
  // The stored type must equal the requested one, so a service installed as type 0 can't be
  // updated as type 1.
  if (clientType(name->second) != type) return applyFailure(20, cb, BXMU_ERR_NOT_FOUND);
  HKEY k = openService(name->second, KEY_ALL_ACCESS);
  if (!k) return applyFailure(20, cb, BXMU_ERR_NOT_FOUND);
  auto auto12 = s.values.find(12);
  // Unlike in install, an unset id 12 leaves the present start type alone.
  if (auto12 != s.values.end()) setDword(k, "Start", auto12->second == "NO" ? SERVICE_DEMAND_START : SERVICE_AUTO_START);
  writeParameters(k);
  RegCloseKey(k);
  keepNodePassword();
  return 1;
}

int needsStop(const char* machine, const char* name, char* buffer, int* status) {
  Guard g(st().m);
  DWORD e = hostFaultHit("bxmutil#46");
  logCall(46, {txt(machine), txt(name), ptr(buffer), ptr(status)});
  if (e) return failed(status, buffer, 1024, (int)e, "stop check failed");
  if (!name) return failed(status, buffer, 1024, BXMU_ERR_ARGUMENT, "no name");
  if (!localMachine(machine)) return failed(status, buffer, 1024, BXMU_ERR_MACHINE, "machine not reachable");
  if (clientType(name) < 0) return failed(status, buffer, 1024, BXMU_ERR_NOT_FOUND, "no such service");
  succeeded(status);
  // Every state but stopped counts, the pending ones included. A 0 can also mean failure, so the
  // caller has to look at the status to tell the two apart.
  return hostServiceStatus(name).state != SERVICE_STOPPED ? 1 : 0;
}

int stopService(const char* machine, const char* name, BXMU_NOTIFY wait, char* buffer, int* status) {
  Guard g(st().m);
  DWORD e = hostFaultHit("bxmutil#45");
  logCall(45, {txt(machine), txt(name), ptr(reinterpret_cast<void*>(wait)), ptr(buffer), ptr(status)});
  if (e) return failed(status, buffer, 1024, (int)e, "stop failed");
  if (!name) return failed(status, buffer, 1024, BXMU_ERR_ARGUMENT, "no name");
  if (!localMachine(machine)) return failed(status, buffer, 1024, BXMU_ERR_MACHINE, "machine not reachable");
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE h = mgr ? OpenServiceA(mgr, name, SERVICE_ALL_ACCESS) : nullptr;
  if (!h) {
    if (mgr) CloseServiceHandle(mgr);
    return failed(status, buffer, 1024, BXMU_ERR_NOT_FOUND, "no such service");
  }
  SERVICE_STATUS ss{};
  // The result isn't needed, since the loop below goes by the state alone. A service that was
  // already stopped refuses the control, but the first query finds it stopped and the call
  // succeeds.
  ControlService(h, SERVICE_CONTROL_STOP, &ss);
  // The manager waits for the handler; a service may stay stop pending.
  bool stopped = false;
  for (int i = 0; i < 600; ++i) {  // 30 seconds
    if (QueryServiceStatus(h, &ss) && ss.dwCurrentState == SERVICE_STOPPED) {
      stopped = true;
      break;
    }
    // Called once per 50 ms poll with the lock still held. It can call exports on this thread,
    // while other threads wait until the stop is over.
    if (wait) wait();
    usleep(50000);
  }
  CloseServiceHandle(h);
  CloseServiceHandle(mgr);
  if (!stopped) return failed(status, buffer, 1024, BXMU_ERR_STOP, "the service did not stop");
  return succeeded(status);
}

int deleteService(const char* machine, const char* name, char* buffer, int* status) {
  Guard g(st().m);
  DWORD e = hostFaultHit("bxmutil#41");
  logCall(41, {txt(machine), txt(name), ptr(buffer), ptr(status)});
  if (e) return failed(status, buffer, 1024, (int)e, "delete failed");
  if (!name) return failed(status, buffer, 1024, BXMU_ERR_ARGUMENT, "no name");
  if (!localMachine(machine)) return failed(status, buffer, 1024, BXMU_ERR_MACHINE, "machine not reachable");
  // Limits deletion to services that carry a client type, so the name of some other installed
  // service is answered as not found.
  if (clientType(name) < 0) return failed(status, buffer, 1024, BXMU_ERR_NOT_FOUND, "no such service");
  SC_HANDLE mgr = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE h = mgr ? OpenServiceA(mgr, name, SERVICE_ALL_ACCESS) : nullptr;
  BOOL ok = h && DeleteService(h);
  if (h) CloseServiceHandle(h);
  if (mgr) CloseServiceHandle(mgr);
  if (!ok) return failed(status, buffer, 1024, BXMU_ERR_FAILED, "the service manager refused the deletion");
  return succeeded(status);
}

// Changes the logon account of the service named by value 0, which must have been set before. The
// environment pointer is used only for the log, where the module's own record shows as "env".
int setAccount(const char* machine, unsigned char* environment, const char* account, const char* password,
               char* buffer, int* status) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#47");
  logCall(47, {txt(machine), environment == s.env ? "env" : ptr(environment), txt(account), secret(password),
               ptr(buffer), ptr(status)});
  if (e) return failed(status, buffer, 1024, (int)e, "account change failed");
  if (!account || !*account) return failed(status, buffer, 1024, BXMU_ERR_ARGUMENT, "no account");
  if (!localMachine(machine)) return failed(status, buffer, 1024, BXMU_ERR_MACHINE, "machine not reachable");
  auto name = s.values.find(0);
  if (name == s.values.end() || name->second.empty())
    return failed(status, buffer, 1024, BXMU_ERR_NO_NAME, "no service name");
  HKEY k = clientType(name->second) >= 0 ? openService(name->second, KEY_ALL_ACCESS) : nullptr;
  if (!k) return failed(status, buffer, 1024, BXMU_ERR_NOT_FOUND, "no such service");
  setText(k, "ObjectName", account);
  RegCloseKey(k);
  return succeeded(status);
}

int openServiceHandle(const char* name, BXMU_HANDLE* handle, char* buffer) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#24");
  logCall(24, {txt(name), ptr(handle), ptr(buffer)});
  // Cleared before the checks, so a failed call doesn't leave the caller with an old handle.
  if (handle) *handle = nullptr;
  if (e) return failed(nullptr, buffer, 1024, (int)e, "open failed");
  if (!name || !handle) return failed(nullptr, buffer, 1024, BXMU_ERR_ARGUMENT, "no name");
  makeRecords();
  // This export has no machine argument; the name comes from the environment record, as set by
  // openSession or edited by the caller.
  if (!localMachine(getText(s.env, BXMU_ENV_MACHINE, 1024).c_str()))
    return failed(nullptr, buffer, 1024, BXMU_ERR_MACHINE, "machine not reachable");
  if (clientType(name) < 0) return failed(nullptr, buffer, 1024, BXMU_ERR_NOT_FOUND, "no such service");
  // The handle is the address of this copy of the name. It stays valid until closeSession or a
  // host reset, and the caller must not free it.
  auto* h = new std::string(name);
  s.handles.push_back(h);
  *handle = h;
  return 1;
}

// Start type and account come from the service's registry key, the current state from the host's
// service manager. The account buffer must hold 512 bytes; a longer name is cut to 511.
int queryService(const char* machine, const char* name, int* startType, int* state, char* account, char* buffer,
                 int* status) {
  Guard g(st().m);
  DWORD e = hostFaultHit("bxmutil#43");
  logCall(43, {txt(machine), txt(name), ptr(startType), ptr(state), ptr(account), ptr(buffer), ptr(status)});
  if (account) account[0] = 0;
  if (e) return failed(status, buffer, 1024, (int)e, "query failed");
  if (!name || !startType || !state || !account) return failed(status, buffer, 1024, BXMU_ERR_ARGUMENT, "bad argument");
  if (!localMachine(machine)) return failed(status, buffer, 1024, BXMU_ERR_MACHINE, "machine not reachable");
  HKEY k = clientType(name) >= 0 ? openService(name, KEY_READ) : nullptr;
  if (!k) return failed(status, buffer, 1024, BXMU_ERR_NOT_FOUND, "no such service");
  // Stands as the answer when the key has no Start value, because a failed lookup doesn't touch
  // it.
  DWORD start = SERVICE_DEMAND_START;
  regDword(k, "Start", &start);
  std::string acct = regText(k, "ObjectName");
  RegCloseKey(k);
  *startType = (int)start;
  *state = (int)hostServiceStatus(name).state;
  size_t n = std::min(acct.size(), (size_t)511);
  memcpy(account, acct.data(), n);
  account[n] = 0;
  return succeeded(status);
}

// Loads an opened service back into the session: its program path into the environment record and
// its stored parameters into the value set. Values are merged, so ids that the service doesn't
// have keep what they held.
int loadService(int one, BXMU_HANDLE handle, BXMU_PROGRESS cb) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#21");
  logCall(21, {num(one), ptr(handle), ptr(reinterpret_cast<void*>(cb))});
  deliverQueued(21, cb);
  if (e) return 0;
  // The pointer is looked up in the list before it is followed, so a null, closed or foreign
  // handle returns 0 and is not dereferenced.
  auto it = std::find(s.handles.begin(), s.handles.end(), static_cast<std::string*>(handle));
  if (!handle || it == s.handles.end()) return 0;
  const std::string& name = **it;
  HKEY k = openService(name, KEY_READ);
  if (!k) return 0;
  makeRecords();
  putText(s.env, BXMU_ENV_PATH, 1024, regText(k, "ImagePath"));
  HKEY p = nullptr;
  if (RegOpenKeyExA(k, "Parameters", 0, KEY_READ, &p) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      char vname[64];
      // Set again on each round, because the call replaces it with the length of the name it
      // found.
      DWORD vlen = sizeof vname;
      if (RegEnumValueA(p, i, vname, &vlen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      char* end = nullptr;
      long id = strtol(vname, &end, 10);
      // Takes only names that are a number from start to end: "12" is loaded as id 12, while
      // "12a", "abc" and "-1" are skipped.
      if (end == vname || *end || id < 0) continue;
      s.values[(int)id] = regText(p, vname);
    }
    RegCloseKey(p);
  }
  RegCloseKey(k);
  return 1;
}

// Lists the client's own services into an array of fixed-size entries. A bound outside 1 to
// BXMU_ENUM_MAX is treated as the maximum, so a caller that passes 0 must have room for that many.
int enumerate(int bound, unsigned char* entries, int* count, char* buffer) {
  Guard g(st().m);
  DWORD e = hostFaultHit("bxmutil#17");
  logCall(17, {num(bound), ptr(entries), ptr(count), ptr(buffer)});
  if (count) *count = 0;
  if (e) return failed(nullptr, buffer, 1024, (int)e, "enumeration failed");
  if (!entries || !count) return failed(nullptr, buffer, 1024, BXMU_ERR_ARGUMENT, "bad argument");
  int max = bound >= 1 && bound <= BXMU_ENUM_MAX ? bound : BXMU_ENUM_MAX;
  HKEY root = nullptr;
  // No services key simply means no services: the call succeeds with the count still 0.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, &root) != ERROR_SUCCESS) return 1;
  int n = 0;
  for (DWORD i = 0; n < max; ++i) {
    char name[512];
    DWORD len = sizeof name;
    if (RegEnumKeyExA(root, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    int t = clientType(name);
    if (t < 0) continue;
    // i walks the subkeys and n the entries written. If subkeys 0 and 2 are the client's and 1 is
    // not, they fill entries 0 and 1 without a gap.
    unsigned char* ent = entries + (size_t)n * BXMU_ENTRY_SIZE;
    memset(ent, 0, BXMU_ENTRY_SIZE);
    putWord(ent, BXMU_ENTRY_TYPE, (uint32_t)t);
    putText(ent, BXMU_ENTRY_NAME, BXMU_ENTRY_SIZE - BXMU_ENTRY_NAME, name);
    ++n;
  }
  RegCloseKey(root);
  *count = n;
  return 1;
}

int nodePassword(char* buffer, int* status) {
  State& s = st();
  Guard g(s.m);
  DWORD e = hostFaultHit("bxmutil#29");
  logCall(29, {ptr(buffer), ptr(status)});
  if (buffer) buffer[0] = 0;
  // The failure text is suppressed by passing no buffer: this buffer is meant for the password,
  // and a message in it could be taken for one.
  if (e) return failed(status, nullptr, 0, (int)e, "");
  if (!buffer) return failed(status, nullptr, 0, BXMU_ERR_ARGUMENT, "");
  auto node = s.values.find(4);
  std::string pw;
  if (node == s.values.end() || !loadPassword(node->second.c_str(), &pw)) return failed(status, nullptr, 0, BXMU_ERR_NO_PASSWORD, "");
  // The caller's buffer must hold 255 bytes, 254 for the password and one for the terminator.
  size_t n = std::min(pw.size(), (size_t)254);
  memcpy(buffer, pw.data(), n);
  buffer[n] = 0;
  OPENSSL_cleanse(pw.data(), pw.size());
  return succeeded(status);
}

// Asks only whether the key exists, so it also says yes to services without a client type. The
// status is OK for both answers, and a 0 with another status is a failure.
int serviceInstalled(const char* machine, const char* name, char* buffer, int* status) {
  Guard g(st().m);
  DWORD e = hostFaultHit("bxmutil#48");
  logCall(48, {txt(machine), txt(name), ptr(buffer), ptr(status)});
  if (e) return failed(status, buffer, 255, (int)e, "check failed");
  if (!name) return failed(status, buffer, 255, BXMU_ERR_ARGUMENT, "no name");
  if (!localMachine(machine)) return failed(status, buffer, 255, BXMU_ERR_MACHINE, "machine not reachable");
  // Set before the lookup, because a missing service is a valid answer here and not an error.
  succeeded(status);
  HKEY k = openService(name, KEY_READ);
  if (!k) return 0;
  RegCloseKey(k);
  return 1;
}

int regOpen(HKEY key, const char* subkey, HKEY* out, int* status) {
  Guard g(st().m);
  DWORD e = hostFaultHit("bxmutil#2");
  logCall(2, {ptr(key), txt(subkey), ptr(out), ptr(status)});
  if (out) *out = nullptr;
  // The comma expression sets the status if there is one and yields 0 either way. For regOpen and
  // regValue the status carries Win32 error codes, not BXMU ones.
  if (e) return status ? (*status = (int)e, 0) : 0;
  if (!out) return status ? (*status = ERROR_INVALID_PARAMETER, 0) : 0;
  // On success the key belongs to the caller, who has to close it.
  LONG rc = RegOpenKeyExA(key, subkey, 0, KEY_READ, out);
  if (status) *status = (int)rc;
  return rc == ERROR_SUCCESS;
}

int regValue(HKEY key, const char* name, char* buffer, int* type, int* size, int* status) {
  Guard g(st().m);
  DWORD e = hostFaultHit("bxmutil#5");
  logCall(5, {ptr(key), txt(name), ptr(buffer), ptr(type), ptr(size), ptr(status)});
  if (buffer) buffer[0] = 0;
  if (e) return status ? (*status = (int)e, 0) : 0;
  if (!buffer) return status ? (*status = ERROR_INVALID_PARAMETER, 0) : 0;
  // One byte less than the 1024 the caller must provide, which leaves room for the terminator
  // added below.
  DWORD t = 0, n = 1023;
  LONG rc = RegQueryValueExA(key, name, nullptr, &t, reinterpret_cast<BYTE*>(buffer), &n);
  if (rc == ERROR_SUCCESS) buffer[std::min<DWORD>(n, 1023)] = 0;
  else buffer[0] = 0;
  if (type) *type = (int)t;
  // Holds the size as the query left it, so for text it includes the stored terminator.
  if (size) *size = (int)n;
  if (status) *status = (int)rc;
  return rc == ERROR_SUCCESS;
}

}  // namespace

namespace orva::bxmutil {
// Exports are bound by ordinal, and the same number appears in each function's hostFaultHit name
// and logCall. All three have to stay in step when one is added or changed.
std::vector<HostExport> exports() {
  return {
      {"#2", &regOpen},           {"#5", &regValue},         {"#17", &enumerate},
      {"#18", &openSession},      {"#19", &install},         {"#20", &update},
      {"#21", &loadService},      {"#23", &closeSession},    {"#24", &openServiceHandle},
      {"#29", &nodePassword},     {"#41", &deleteService},   {"#43", &queryService},
      {"#45", &stopService},      {"#46", &needsStop},       {"#47", &setAccount},
      {"#48", &serviceInstalled}, {"#51", &setProgress},     {"#71", &environmentRecord},
      {"#72", &targetRecord},     {"#81", &selectType},      {"#101", &hasValue},
      {"#105", &setValue},        {"#106", &getValue},       {"#107", &reset},
      {"#120", &ntAvailable},
  };
}
}  // namespace orva::bxmutil

// Returns a copy made under the lock, so the caller can read it while further calls are being
// logged.
std::vector<BxmutilCall> hostBxmutilCalls() {
  Guard g(st().m);
  return st().calls;
}

std::vector<int> hostBxmutilOrdinals() {
  Guard g(st().m);
  std::vector<int> out;
  for (auto& c : st().calls) out.push_back(c.ordinal);
  return out;
}

void hostBxmutilClearCalls() {
  Guard g(st().m);
  st().calls.clear();
}

// Reports for one ordinal add up in order. Only 19, 20 and 21 deliver them; under another number
// they wait until the host reset discards them.
void hostBxmutilQueueReport(int ordinal, const BxmutilReport& report) {
  Guard g(st().m);
  st().queued[ordinal].push_back(report);
}

std::map<int, std::string> hostBxmutilValues() {
  Guard g(st().m);
  return st().values;
}

bool hostBxmutilSetNodePassword(const char* node, const char* password) {
  Guard g(st().m);
  return storePassword(node, password);
}

bool hostBxmutilNodePassword(const char* node, std::string* password) {
  Guard g(st().m);
  return password && loadPassword(node, password);
}

// Touches the registry only, so it takes no lock. The environment record shows the new domain
// after the next openSession, or when the records are next made.
void hostBxmutilSetDomain(const char* domain) {
  HKEY k = nullptr;
  DWORD disp = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDomainKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp) !=
      ERROR_SUCCESS)
    return;
  setText(k, "DomainName", domain ? domain : "");
  RegCloseKey(k);
}

// Sets the image path that later installs of this type use. Null or an empty path brings back the
// default, and a type outside 0 to 2 is ignored.
void hostBxmutilSetProgram(int type, const char* imagePath) {
  if (type < 0 || type > 2) return;
  Guard g(st().m);
  st().programs[type] = imagePath ? imagePath : "";
}
