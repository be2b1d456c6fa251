// The SSL socket layer: the kit binding, the process-wide context and the
// SSL socket of an accepted connection.
#include "sslsock.h"
#include <cstring>
#include <mutex>
#include "bxmem.h"
#include "optblock.h"
#include "trace.h"

// Binds a dynamically loaded SSL kit to the TCP/IP method through the hook table that
// sslLayerHooks() returns. A context must be made first: it loads the library, initialises the kit
// from a keyring path and a copy of the password setting, and is published in gGlobal. Each
// accepted socket then takes its context from gGlobal for the handshake, and its reads, writes and
// close look gGlobal up again. Sockets should therefore be deleted before the context, which
// unloads the library. Two mutexes guard the password setting and the context pointer separately.
static_assert(sizeof(treskInitData) == 32, "the init record's 64-bit size");
static_assert(sizeof(treskSocRecord) == 72, "the kit socket record's 64-bit size");
// Five 8-byte pointers make 5 * 8 = 40, so an added field or a 32-bit build stops the compilation
// here.
static_assert(sizeof(SslSocketObj) == 40, "the SSL socket's 64-bit size");

namespace {

// This is a macro so that __LINE__ gives the line of the failing call, not of a shared helper.
#define LOG_TEXT(...) traceLogError(ORVA_FILE, __LINE__, TR_COMM, __VA_ARGS__)

std::mutex gPasswordM;
char* gPassword = nullptr;  // the keyring password setting (bxmem), or none

// The process's context, for the sockets of accepted connections.
std::mutex gGlobalM;
SslGlobalObj* gGlobal = nullptr;

// Wipes up to the terminator, then frees. The text must be writable, terminated and allocated with
// BXM_ALLOC.
void freeText(char* text) {
  if (!text) return;
  // A password must not linger in freed memory.
  volatile char* p = text;
  while (*p) *p++ = '\0';
  BXM_FREE(text);
}

// The text must not be null. The copy belongs to the caller, and null means that the allocation
// failed.
char* copyText(const char* text) {
  const size_t n = strlen(text);
  char* out = static_cast<char*>(BXM_ALLOC(n + 1));
  if (out) memcpy(out, text, n + 1);
  return out;
}

// The keyring's answer in words; the insert is the keyring path.
void logInitAnswer(int answer, const char* path) {
  switch (answer) {
    case TRESK_KEYRING_IO:
      LOG_TEXT("new_SslGlobalObj(): An I/O error occurred whilereading keyring file '%s'.\n", path);
      break;
    case TRESK_KEYRING_OPEN: LOG_TEXT("new_SslGlobalObj(): Error opening keyring file '%s'.\n", path); break;
    case TRESK_KEYRING_FORMAT:
      LOG_TEXT("new_SslGlobalObj(): The format for keyring file '%s' is invalid.\n", path);
      break;
    case TRESK_KEYRING_PASSWORD:
      LOG_TEXT("new_SslGlobalObj(): The password for keyring file '%s' is in invalid.\n", path);
      break;
    case TRESK_NO_MEMORY: LOG_TEXT("new_SslGlobalObj(): Malloc was not nvalidfor treskInitData.\n"); break;
    case TRESK_BAD_NAME:
      LOG_TEXT(
          "new_SslGlobalObj(): The certificate contained in keyring file '%s' has an invalid distinguished name.\n",
          path);
      break;
    case TRESK_CIPHER_SPECS: LOG_TEXT("new_SslGlobalObj(): Error initializing cipher specs.\n"); break;
    case TRESK_KEYRING_NOT_FOUND: LOG_TEXT("new_SslGlobalObj(): Keyring file %s not found.\n", path); break;
    case TRESK_BAD_HANDSHAKE_TYPE: LOG_TEXT("new_SslGlobalObj(): Invalid handshake type.\n"); break;
    case TRESK_BAD_V2_TIMEOUT: LOG_TEXT("new_SslGlobalObj(): Invalid V2 timeout value.\n"); break;
    case TRESK_BAD_V3_TIMEOUT: LOG_TEXT("new_SslGlobalObj(): Invalid V3 timeout value.\n"); break;
    case TRESK_CERT_EXPIRED:
      LOG_TEXT("new_SslGlobalObj(): The certificate contained in keyring file '%s' has expired.\n", path);
      break;
    default: LOG_TEXT("An error occurred while processing keyring file '%s'. RC = %d\n", path, answer); break;
  }
}

// Accepts a partly filled record as long as it was zeroed when allocated, because null texts are
// skipped.
void freeInitData(treskInitData* d) {
  if (!d) return;
  if (d->keyringFile) BXM_FREE(d->keyringFile);
  freeText(const_cast<char*>(d->keyringPassword));
  BXM_FREE(d);
}

// ---- the TCP/IP method's entries ----

void* hookNewGlobal() { return new_SslGlobalObj(); }
void hookDeleteGlobal(void* g) { delete_SslGlobalObj(static_cast<SslGlobalObj*>(g)); }
void* hookNewSocket(SOCKET s, tcpRawReadFn r, tcpRawWriteFn w) { return new_SslSocketObj(s, r, w); }
void hookDeleteSocket(void* p) { delete_SslSocketObj(static_cast<SslSocketObj*>(p)); }
// Goes through the pointer stored in the object, which new_SslSocketObj sets to sslSocketRead;
// hookWrite does the same for writing.
int hookRead(void* p, char* b, int n) {
  auto* o = static_cast<SslSocketObj*>(p);
  return o->sslSocketRead(o, b, n);
}
int hookWrite(void* p, const char* b, int n) {
  auto* o = static_cast<SslSocketObj*>(p);
  return o->sslSocketWrite(o, b, n);
}
// The entries are matched by position, so their order must follow the fields of tcpSslHooks.
const tcpSslHooks kHooks = {hookNewGlobal, hookDeleteGlobal, hookNewSocket, hookDeleteSocket, hookRead, hookWrite};

}  // namespace

const tcpSslHooks* sslLayerHooks() { return &kHooks; }

void sslSetKeyringPassword(const char* password) {
  std::lock_guard<std::mutex> g(gPasswordM);
  freeText(gPassword);
  // Null, an empty string and a failed copy all leave gPassword null, which new_SslGlobalObj turns
  // into an empty password.
  gPassword = password && *password ? copyText(password) : nullptr;
}

// The 0 or 1 result lets psTreskInit add up its calls to count the missing functions.
int GetDllProcAddress(HMODULE library, const char* name, FARPROC* out) {
  *out = GetProcAddress(library, name);
  if (!*out) {
    LOG_TEXT("GetDllProcAddress(): Error %d loading function '%s'.\n", (int)GetLastError(), name);
    return 1;
  }
  TRACE(TR_COMM, "GetDllProcAddress(): Loaded function '%s'.\n", name);
  return 0;
}

int psTreskInit(treskBinding* kit) {
  // Clearing first means that every failure return leaves the caller an empty binding.
  memset(kit, 0, sizeof *kit);
  TRACE(TR_COMM, "psTreskInit(): Entry.\n");
  TRACE(TR_COMM, "psTreskInit(): Loading '%s' ....\n", SSL_KIT_LIBRARY);
  char path[SSL_PATH_BUFFER];
  DWORD n = SearchPathA(nullptr, SSL_KIT_LIBRARY, nullptr, sizeof path, path, nullptr);
  // SearchPathA returns 0 on failure, the length without the terminator on success, and the needed
  // size when the buffer is too small. With 255 bytes the longest path accepted is 254 characters.
  if (n == 0 || n >= sizeof path) {
    DWORD e = n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      LOG_TEXT("psTreskInit(): File '%s' couldn't be located.\n", SSL_KIT_LIBRARY);
    else
      LOG_TEXT("psTreskInit(): SearchPath('%s'): Win32 RC=%d.\n", SSL_KIT_LIBRARY, (int)e);
    return -1;
  }
  kit->library = LoadLibraryA(path);
  if (!kit->library) {
    LOG_TEXT("psTreskInit(): LoadLibrary(%s): Win32 RC=%d.\n", path, (int)GetLastError());
    return -1;
  }
  TRACE(TR_COMM, "psTreskInit(): Loading functions ....\n");
  FARPROC f[5] = {};
  // The order ties each name to its slot in f, and the casts below rely on the same indexes.
  const char* const names[5] = {"TreskInit", "TreskSocInit", "TreskSocRead", "TreskSocWrite", "TreskSocClose"};
  int missing = 0;
  // The loop doesn't stop at the first missing name, so the log lists each one that could not be
  // found.
  for (int i = 0; i < 5; ++i) missing += GetDllProcAddress(kit->library, names[i], &f[i]);
  if (missing) {
    LOG_TEXT("psTreskInit(): Error loading one or more functions from '%s'.\n", path);
    FreeLibrary(kit->library);
    memset(kit, 0, sizeof *kit);
    return -1;
  }
  kit->funcs.TreskInit = reinterpret_cast<TRESK_INIT_FN>(f[0]);
  kit->funcs.TreskSocInit = reinterpret_cast<TRESK_SOC_INIT_FN>(f[1]);
  kit->funcs.TreskSocRead = reinterpret_cast<TRESK_SOC_READ_FN>(f[2]);
  kit->funcs.TreskSocWrite = reinterpret_cast<TRESK_SOC_WRITE_FN>(f[3]);
  kit->funcs.TreskSocClose = reinterpret_cast<TRESK_SOC_CLOSE_FN>(f[4]);
  return 0;
}

SslGlobalObj* new_SslGlobalObj() {
  treskBinding kit;
  if (psTreskInit(&kit) == -1) return nullptr;
  // Nothing releases the library automatically, so each failure return from here on has to call
  // this.
  auto unload = [&kit] { FreeLibrary(kit.library); };
  auto* init = static_cast<treskInitData*>(BXM_CALLOC(1, sizeof(treskInitData)));
  if (!init) {
    LOG_TEXT("new_SslGlobalObj(): Unable to allocate %d bytes of memory.\n", (int)sizeof(treskInitData));
    unload();
    return nullptr;
  }
  const optionBlock* ob = optGetCurrentOptionBlock();
  const char* dir = ob ? ob->ds_dir : "";
  // The bound keeps the scan inside ds_dir even if it has no terminator. sizeof doesn't evaluate
  // ob, so a null ob is fine here.
  const size_t dirLen = strnlen(dir, sizeof ob->ds_dir);
  // The 2 covers a separator and the terminator: "C:\orva" gives 11 + 7 + 2 = 20 bytes. If the
  // directory already ends in a backslash, or is empty, one byte stays unused.
  const size_t size = strlen(SSL_KEYRING_FILE) + dirLen + 2;
  init->keyringFile = static_cast<char*>(BXM_ALLOC(size));
  if (!init->keyringFile) {
    LOG_TEXT("new_SslGlobalObj(): Unable to allocate %d bytes of memory.\n", (int)size);
    BXM_FREE(init);
    unload();
    return nullptr;
  }
  if (dirLen == 0)
    snprintf(init->keyringFile, size, "%s", SSL_KEYRING_FILE);
  else
    snprintf(init->keyringFile, size, "%.*s%s%s", (int)dirLen, dir, dir[dirLen - 1] == '\\' ? "" : "\\",
             SSL_KEYRING_FILE);
  TRACE(TR_COMM, "new_SslGlobalObj(): Using keyring file '%s'.\n", init->keyringFile);
  init->cipherSelection = SSL_CIPHER_SELECTION;
  {
    // The lock keeps sslSetKeyringPassword from freeing the text during the copy. The record owns
    // its copy, so a later password change affects only contexts made afterwards.
    std::lock_guard<std::mutex> g(gPasswordM);
    init->keyringPassword = copyText(gPassword ? gPassword : "");
  }
  if (!init->keyringPassword) {
    LOG_TEXT("new_SslGlobalObj(): Unable to allocate %d bytes of memory.\n",
             (int)(gPassword ? strlen(gPassword) + 1 : 1));
    freeInitData(init);
    unload();
    return nullptr;
  }
  init->v2Timeout = SSL_SESSION_TIMEOUT;
  init->v3Timeout = SSL_SESSION_TIMEOUT;
  const int answer = kit.funcs.TreskInit(init);
  if (answer != 0) {
    // This must come before freeInitData, which frees the path that the message prints.
    logInitAnswer(answer, init->keyringFile);
    freeInitData(init);
    unload();
    return nullptr;
  }
  auto* obj = static_cast<SslGlobalObj*>(BXM_CALLOC(1, sizeof(SslGlobalObj)));
  if (!obj) {
    LOG_TEXT("new_SslGlobalObj(): Unable to allocate %d bytes of memory.\n", (int)sizeof(SslGlobalObj));
    freeInitData(init);
    unload();
    return nullptr;
  }
  // From here the object owns the library and the init record, and delete_SslGlobalObj releases
  // both.
  obj->kit = kit;
  obj->initData = init;
  std::lock_guard<std::mutex> g(gGlobalM);
  gGlobal = obj;
  return obj;
}

void delete_SslGlobalObj(SslGlobalObj* obj) {
  if (!obj) return;
  {
    std::lock_guard<std::mutex> g(gGlobalM);
    // Cleared before the unload, so that later lookups find no context instead of one whose
    // library is gone. A newer context published meanwhile is left in place.
    if (gGlobal == obj) gGlobal = nullptr;
  }
  if (obj->kit.library) FreeLibrary(obj->kit.library);
  freeInitData(obj->initData);
  BXM_FREE(obj);
}

SslSocketObj* new_SslSocketObj(SOCKET s, tcpRawReadFn rawRead, tcpRawWriteFn rawWrite) {
  auto* obj = static_cast<SslSocketObj*>(BXM_CALLOC(1, sizeof(SslSocketObj)));
  if (!obj) return nullptr;
  obj->sslSocketRead = sslSocketRead;
  obj->sslSocketWrite = sslSocketWrite;
  // This points into the object itself, so a byte copy of the object would still refer to the
  // original's kitRecord.
  obj->next = &obj->kitRecord;
  auto* rec = static_cast<treskSocRecord*>(BXM_CALLOC(1, sizeof(treskSocRecord)));
  if (!rec) {
    LOG_TEXT("new_SslSocketObj(): Unable to allocate %d bytes of memory.\n", (int)sizeof(treskSocRecord));
    BXM_FREE(obj);
    return nullptr;
  }
  obj->kitRecord = rec;
  SslGlobalObj* global;
  {
    std::lock_guard<std::mutex> g(gGlobalM);
    global = gGlobal;
  }
  rec->socket = (int32_t)s;
  rec->handshakeType = TRESK_HANDSHAKE_SERVER;
  rec->zero = 0;
  rec->flags = 0;
  rec->v2CipherSpecs = SSL_V2_CIPHER_SPECS;
  rec->v3CipherSpecs = SSL_V3_CIPHER_SPECS;
  rec->rawRead = rawRead;
  rec->rawWrite = rawWrite;
  rec->resultCode = 0;
  // The record borrows the context's init data and doesn't own it, which is one more reason for
  // the context to outlive its sockets.
  rec->initData = global ? global->initData : nullptr;
  if (global) {
    obj->kitHandle = global->kit.funcs.TreskSocInit(rec);
  } else {
    rec->resultCode = TRESK_SOC_NO_CONTEXT;  // no context in this process
  }
  // Either a nonzero result code or a null handle counts as failure. A null handle with code 0 is
  // logged as TRESK_SOC_HANDSHAKE. The function itself doesn't close s on this path.
  if (rec->resultCode != 0 || !obj->kitHandle) {
    LOG_TEXT("new_SslSocketObj(): Error %d obtaining sslhandle.\n",
             rec->resultCode ? (int)rec->resultCode : TRESK_SOC_HANDSHAKE);
    BXM_FREE(rec);
    BXM_FREE(obj);
    return nullptr;
  }
  return obj;
}

namespace {
// The lock covers only the reading of the pointer. Callers use the context after it is released,
// so the context must not be deleted while socket calls are running.
SslGlobalObj* currentGlobal() {
  std::lock_guard<std::mutex> g(gGlobalM);
  return gGlobal;
}
}  // namespace

void delete_SslSocketObj(SslSocketObj* obj) {
  if (!obj) return;
  if (obj->kitRecord) {
    SslGlobalObj* global = currentGlobal();
    // With no current context the kit's close is skipped and only the memory is freed.
    if (global && obj->kitHandle) global->kit.funcs.TreskSocClose(obj->kitHandle);
    BXM_FREE(obj->kitRecord);
  }
  BXM_FREE(obj);
}

// Zero and positive answers from the kit pass through unchanged. Every negative one becomes
// SSL_RC_FAILED, so the kit's own code appears only in the log.
int sslSocketRead(SslSocketObj* obj, char* buffer, int n) {
  SslGlobalObj* global = currentGlobal();
  const int r = global ? global->kit.funcs.TreskSocRead(obj->kitHandle, buffer, n) : TRESK_BAD_HANDLE;
  if (r < 0) {
    LOG_TEXT("sslSocketRead(): Error %d reading data.\n", r);
    return SSL_RC_FAILED;
  }
  return r;
}

int sslSocketWrite(SslSocketObj* obj, const char* buffer, int n) {
  SslGlobalObj* global = currentGlobal();
  // Without a context the kit isn't called, and TRESK_BAD_HANDLE stands in for its answer.
  const int r = global ? global->kit.funcs.TreskSocWrite(obj->kitHandle, buffer, n) : TRESK_BAD_HANDLE;
  if (r < 0) {
    LOG_TEXT("sslSocketWrite(): Error %d writing data.\n", r);
    return SSL_RC_FAILED;
  }
  return r;
}
