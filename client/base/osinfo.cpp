/*
 * Answers questions about the Windows version, the user and the tokens, and starts commands,
 * reboots, event-log writes and node-key derivation on top of those answers. Two caches back it:
 * the version, filled on first use, and the process record, whose build calls the version
 * predicates and the identity functions. The options and the cluster are reached through hooks
 * that other layers install; until then the code acts as if there were no options and no cluster.
 * psGetOsInfo builds the record once but copies the service flag from the options on each call, so
 * callers should ask again instead of keeping an old value.
 */
#include "osinfo.h"
#include <sys/wait.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include "anchor.h"
#include "bxmem.h"
#include "evlog.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "psconsole.h"
#include "trace.h"

namespace {

// ---- seams ----
std::atomic<osOptViewFn> gOptView{nullptr};
// Hooks start out null and may be installed while other threads run. A reader loads the pointer
// once into a local, so the test for null and the call use the same value.
std::atomic<psUnicodeModeFn> gUnicodeMode{nullptr};
std::atomic<psClusterNameFn> gClusterName{nullptr};
std::atomic<psClusterDiskFn> gClusterDisk{nullptr};

// ---- the version cache ----
struct VersionCache {
  // False in the zeroed static object and after psOsInfoReset; either way the next version() call
  // fills the cache.
  bool built;
  uint16_t major, minor;
  int kind;
  BYTE productType;  // NT 5 and later
  WORD suiteMask;
};
VersionCache gVer;
std::mutex gVerM;

// Works in a local copy and stores it in gVer only when complete, under gVerM. psGetOsInfo reaches
// this while holding gInfoM, so code that holds gVerM must not go on to take gInfoM.
const VersionCache& version() {
  std::lock_guard<std::mutex> g(gVerM);
  if (gVer.built) return gVer;
  VersionCache v = {};
  DWORD raw = GetVersion();
  // GetVersion packs the major version in the low byte and the minor in the next: a raw value
  // ending in 0x0105 gives major 5, minor 1, that is 5.1.
  v.major = (uint16_t)(raw & 0xFF);
  v.minor = (uint16_t)((raw >> 8) & 0xFF);
  // A clear top bit means the NT family. With it set, a major below 4 is Win32s, and from 4 on the
  // minor decides: 4.0 is Windows 95, 4.10 is Windows 98.
  if (!(raw & 0x80000000u)) {
    v.kind = PS_OS_WINNT;
  } else if (v.major < 4) {
    v.kind = PS_OS_WIN32S;
  } else {
    v.kind = v.minor > 9 ? PS_OS_WIN98 : PS_OS_WIN95;
  }
  if (v.kind == PS_OS_WINNT && v.major > 4) {
    static_assert(sizeof(OSVERSIONINFOEXA) == 156, "the extended version record");
    OSVERSIONINFOEXA ex;
    memset(&ex, 0, sizeof ex);
    // The size must be set before the call, since it tells GetVersionExA that the longer record is
    // passed. If the call fails, product type and suite mask stay 0 and the workstation, server
    // and domain controller predicates all answer no.
    ex.dwOSVersionInfoSize = sizeof ex;
    if (GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(&ex))) {
      v.productType = ex.wProductType;
      v.suiteMask = ex.wSuiteMask;
    }
  }
  v.built = true;
  gVer = v;
  return gVer;
}

// ---- the record ----
psOsInfo gInfo;
std::mutex gInfoM;

// Size must be at least 1. The API takes the buffer size through n; a failure leaves an empty
// string, and the last byte is terminated in both cases.
void copyName(char* dst, size_t size, BOOL (*fn)(LPSTR, LPDWORD)) {
  DWORD n = (DWORD)size;
  if (!fn(dst, &n)) dst[0] = '\0';
  dst[size - 1] = '\0';
}

// Runs under gInfoM on a zeroed record, so a value that cannot be obtained, such as the SID text,
// stays empty or 0. It leaves argc and argv alone, which lets psSetArgs come before the first
// build.
void buildInfo(psOsInfo& r) {
  copyName(r.computerName, sizeof r.computerName, GetComputerNameA);
  copyName(r.userName, sizeof r.userName, GetUserNameA);
  char* sid = nullptr;
  if (getCurrentUserSid(&sid) == 0 && sid) {
    snprintf(r.userSid, sizeof r.userSid, "%s", sid);
    BXM_FREE(sid);
  }
  r.initialised = 1;
  r.administrator = psIsAdmin();
  r.win9x = psIsWin9x();
  r.win98 = psIsWin98();
  r.winNT = psIsWinNT();
  r.win2000 = psIsNT5();
  UINT n = GetSystemDirectoryA(r.systemDir, sizeof r.systemDir);
  // When the buffer is too small GetSystemDirectoryA returns the size it needs, so a result at or
  // above the buffer size is a failure just as 0 is.
  if (n == 0 || n >= sizeof r.systemDir) r.systemDir[0] = '\0';
  // snprintf returns the length it wanted to write; a path that would be cut short is emptied, so
  // no truncated directory name is kept.
  if (snprintf(r.catRootPath, sizeof r.catRootPath, "%s\\%s", r.systemDir, "CatRoot") >= (int)sizeof r.catRootPath)
    r.catRootPath[0] = '\0';
  if (snprintf(r.dllCachePath, sizeof r.dllCachePath, "%s\\%s", r.systemDir, "DllCache") >= (int)sizeof r.dllCachePath)
    r.dllCachePath[0] = '\0';
  if (r.win2000) {
    r.suiteMask = psGetSuiteMask();
    r.workstation = psIsWorkstation();
    r.server = psIsServer();
    r.domainController = psIsDomainController();
  }
  r.localSystem = psIsLocalSystem();
  psGetOsVersion(&r.majorVersion, &r.minorVersion);
  // The minor version is padded to two digits: 5.1 becomes "5.01" and 4.10 becomes "4.10".
  snprintf(r.versionText, sizeof r.versionText, "%d.%02d", (int)r.majorVersion, (int)r.minorVersion);
}

// ---- tokens ----
struct Token {
  // Owned by the struct and closed on each return path. Functions that fail to open a token set it
  // back to null so that the destructor closes nothing.
  HANDLE h = nullptr;
  ~Token() {
    if (h) CloseHandle(h);
  }
};

// The token's information of one class in a bxmem buffer: 0, 8 or the error.
DWORD tokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS cls, void** out) {
  *out = nullptr;
  DWORD need = 0;
  // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
  // leaving the required size in need. Another error goes back to the caller.
  if (!GetTokenInformation(token, cls, nullptr, 0, &need)) {
    DWORD e = GetLastError();
    if (e != ERROR_INSUFFICIENT_BUFFER) return e;
  }
  if (need == 0) return ERROR_INVALID_PARAMETER;
  void* buf = BXM_ALLOC(need);
  if (!buf) return ERROR_NOT_ENOUGH_MEMORY;
  if (!GetTokenInformation(token, cls, buf, need, &need)) {
    DWORD e = GetLastError();
    BXM_FREE(buf);
    return e;
  }
  *out = buf;
  return 0;
}

// Reads the token's whole privilege list, changes the attributes of the one matching entry and
// hands the list back. If the token does not hold the privilege the loop finds nothing and the
// result is still 0, so 0 does not prove that the privilege is on.
int enableTokenPrivilege(const char* name, bool enable) {
  Token t;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &t.h)) {
    t.h = nullptr;
    return (int)GetLastError();
  }
  void* buf = nullptr;
  if (DWORD e = tokenInfo(t.h, TokenPrivileges, &buf)) return (int)e;
  auto* tp = static_cast<TOKEN_PRIVILEGES*>(buf);
  LUID luid;
  if (!LookupPrivilegeValueA(nullptr, name, &luid)) {
    DWORD e = GetLastError();
    TRACE_LOG_ERROR(TR_GENERAL, "enableTokenPrivilege(%s): LookupPrivilegeValue(): Win32 RC=%d\n", name, (int)e);
    BXM_FREE(buf);
    return (int)e;
  }
  int rc = 0;
  for (DWORD i = 0; i < tp->PrivilegeCount; ++i) {
    if (tp->Privileges[i].Luid.LowPart != luid.LowPart) continue;
    tp->Privileges[i].Attributes = enable ? SE_PRIVILEGE_ENABLED : SE_PRIVILEGE_USED_FOR_ACCESS;
    if (!AdjustTokenPrivileges(t.h, FALSE, tp, 0, nullptr, nullptr)) rc = (int)GetLastError();
    break;
  }
  BXM_FREE(buf);
  return rc;
}

// The process user's SID (a bxmem copy): 0 or the error.
DWORD processUserSid(PSID* sid) {
  *sid = nullptr;
  Token t;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t.h)) {
    t.h = nullptr;
    return GetLastError();
  }
  void* buf = nullptr;
  if (DWORD e = tokenInfo(t.h, TokenUser, &buf)) return e;
  // This SID points into buf, so it has to be copied before buf is freed.
  PSID user = static_cast<TOKEN_USER*>(buf)->User.Sid;
  // GetLengthSid is meaningful only for a valid SID; length 0 marks an invalid one for the checks
  // below.
  DWORD len = IsValidSid(user) ? GetLengthSid(user) : 0;
  void* copy = len ? BXM_ALLOC(len) : nullptr;
  DWORD rc = 0;
  if (!len) {
    rc = ERROR_INVALID_SID;
  } else if (!copy) {
    rc = ERROR_NOT_ENOUGH_MEMORY;
  } else if (!CopySid(len, copy, user)) {
    rc = GetLastError();
    BXM_FREE(copy);
    copy = nullptr;
  }
  BXM_FREE(buf);
  *sid = copy;
  return rc;
}

// ---- commands ----
// The command line that gives the interpreter "-c" and the command as two
// arguments under the Windows splitting rules.
bool eventLoggingOn() {
  // Reads the option on each call, so a change counts from the next event on. Without an option
  // object logging is off.
  osOptView v;
  return psGetOsOptView(&v) && v.bEventLogging && *v.bEventLogging;
}

// Severities other than W, E and S are logged as information, unknown values included.
int classOfSeverity(int severity) {
  if (severity == NL_SEV_W) return PS_EVENT_CLASS_WARNING;
  if (severity == NL_SEV_E || severity == NL_SEV_S) return PS_EVENT_CLASS_ERROR;
  return PS_EVENT_CLASS_INFO;
}

// Writing through a volatile pointer keeps the compiler from dropping the stores as dead when the
// buffer is not read again.
void wipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

// ---- seams ----

void psSetOsOptViewProvider(osOptViewFn fn) { gOptView.store(fn); }

// Returns 1 only if the provider set all six pointers, which is why callers dereference them
// unchecked after a 1. The view is zeroed first so that a field the provider skipped shows up as
// null. After a 0 the view may be partly filled and must not be used.
int psGetOsOptView(osOptView* view) {
  if (!view) return 0;
  memset(view, 0, sizeof *view);
  osOptViewFn fn = gOptView.load();
  if (!fn || !fn(view)) return 0;
  return view->bRunAsService && view->replace && view->bEventLogging && view->bClusterNode &&
                 view->useUnicodeFileNames && view->clitype
             ? 1
             : 0;
}

void psSetUnicodeModeHook(psUnicodeModeFn fn) { gUnicodeMode.store(fn); }

void psSetClusterHooks(psClusterNameFn name, psClusterDiskFn disk) {
  gClusterName.store(name);
  gClusterDisk.store(disk);
}

// A hook that reports success with an empty name counts as no cluster. On failure the buffer is
// emptied again, whatever the hook wrote into it.
int psGetClusterName(char* name, size_t size) {
  if (!name || size == 0) return 0;
  name[0] = '\0';
  psClusterNameFn fn = gClusterName.load();
  if (!fn || !fn(name, size)) {
    name[0] = '\0';
    return 0;
  }
  name[size - 1] = '\0';
  return name[0] != '\0';
}

int psIsClusterDisk(char driveLetter) {
  psClusterDiskFn fn = gClusterDisk.load();
  return fn && fn(driveLetter) ? 1 : 0;
}

// ---- the record and the version ----

psOsInfo* psGetOsInfo() {
  {
    // Only the first call, or the first after psOsInfoReset, pays for the build; the
    // option-dependent part below runs on each call.
    std::lock_guard<std::mutex> g(gInfoM);
    if (!gInfo.initialised) buildInfo(gInfo);
  }
  osOptView v;
  if (psGetOsOptView(&v)) {
    // A service cannot be asked: a REPLACE prompt becomes "No".
    if (*v.bRunAsService && *v.replace == 1) *v.replace = 3;
    // Without an option object this is skipped and the record keeps the value of the last call
    // that had one.
    gInfo.runAsService = *v.bRunAsService;
    if (psUnicodeModeFn fn = gUnicodeMode.load()) fn(*v.useUnicodeFileNames);
  }
  return &gInfo;
}

void psSetArgs(int argc, char** argv) {
  gInfo.argc = argc;
  gInfo.argv = argv;
}

int psProcessInit(int argc, char** argv) {
  Anchor* a = anchorGetProcessAnchor();
  if (a && anchorGetSlot(a, ANCHOR_OPTION_MANAGER)) return 0;
  osOptView v;
  if (psGetOsOptView(&v)) psSetArgs(argc, argv);
  if (psIsWinNT()) {
    // On Windows these allow, in order, access to audit lists, reading and writing files
    // regardless of their access lists, and opening processes of other users. An account that
    // lacks some of them still starts.
    enablePrivilege(SE_SECURITY_NAME);
    enablePrivilege(SE_BACKUP_NAME);
    enablePrivilege(SE_RESTORE_NAME);
    enablePrivilege(SE_DEBUG_NAME);
  }
  traceSetConsoleSink(traceConsoleSink, nullptr);
  return 0;
}

int psGetOsVersion(uint16_t* major, uint16_t* minor) {
  const VersionCache& v = version();
  if (major) *major = v.major;
  if (minor) *minor = v.minor;
  return v.kind;
}

const char* psGetOsName() {
  // Indexed by kind, so the order must follow the PS_OS_* values: 0 is "WinNT", 3 is "Win98". A
  // new kind needs an entry here.
  static const char* const kNames[] = {"WinNT", "Windows", "Win95", "Win98"};
  return kNames[version().kind];
}

int psIsWin9x() {
  int k = version().kind;
  return k == PS_OS_WIN95 || k == PS_OS_WIN98;
}
int psIsWin98() { return psIsWin9x() && version().minor > 9; }
int psIsWinNT() { return version().kind == PS_OS_WINNT; }
// True from 5.0 on, so 6.1 counts as well; 4.0 does not. The product type and suite mask are read
// only for these systems, hence the same test in the functions below.
int psIsNT5() { return psIsWinNT() && version().major > 4; }
int psIsWorkstation() { return psIsNT5() && version().productType == VER_NT_WORKSTATION; }
int psIsServer() { return psIsNT5() && version().productType == VER_NT_SERVER; }
int psIsDomainController() { return psIsNT5() && version().productType == VER_NT_DOMAIN_CONTROLLER; }
uint16_t psGetSuiteMask() { return psIsNT5() ? version().suiteMask : 0; }

// Clears the version first, so that a record rebuilt afterwards does not pick up the old one. The
// locks are taken one after the other, not nested. The memset also drops argc and argv, which must
// be set again through psSetArgs.
void psOsInfoReset() {
  {
    std::lock_guard<std::mutex> g(gVerM);
    gVer = VersionCache{};
  }
  std::lock_guard<std::mutex> g(gInfoM);
  memset(&gInfo, 0, sizeof gInfo);
}

// Goes through psGetOsInfo to see the current option, and so shares its side effect of turning a
// REPLACE prompt into "No" for a service.
int psIsPromptDisabled() { return psGetOsInfo()->runAsService ? -1 : 0; }

char* psClearString(char* buffer) {
  if (buffer) buffer[0] = '\0';
  return buffer;
}

// ---- commands and reboot ----

int psRunCommand(const char* command, int mode) {
  if (!command) command = "";
  if (mode == 1) {
    // The command's own exit code, as the Windows run-time's system() gives
    // it; -1 when it could not be run or did not exit.
    int st = system(command);
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  char comSpec[1281];
  DWORD n = GetEnvironmentVariableA("ComSpec", comSpec, sizeof comSpec);
  // A return value of 0 means unset or empty, and one at or above the buffer size means it did not
  // fit; both leave comSpec empty.
  if (n == 0 || n >= sizeof comSpec) comSpec[0] = '\0';
  size_t len = strlen(command);
  // Must come before args is formatted: " /c" takes 3 bytes, the command up to 1280 and the
  // terminator 1, which fills args exactly. 1280 characters pass, 1281 are refused.
  if (len > PS_COMMAND_MAX) {
    TRACE_LOG_ERROR(TR_GENERAL, "psRunCommand(): command of %lu characters refused, the limit is %d.\n",
                    (unsigned long)len, PS_COMMAND_MAX);
    return PS_RC_COMMAND_TOO_LONG;
  }
  char args[3 + PS_COMMAND_MAX + 1];
  snprintf(args, sizeof args, " /c%s", command);
  TRACE(TR_GENERAL, "psRunCommand(): running '%s' with '%s'\n", comSpec, args);
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  memset(&pi, 0, sizeof pi);
  if (!CreateProcessA(comSpec, args, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    TRACE(TR_GENERAL, "psRunCommand(): cannot start '%s': Win32 RC=%d\n", comSpec, (int)GetLastError());
    return PS_RC_CANNOT_START;
  }
  // Closing the handles does not stop the child; it runs on by itself, and its exit code is not
  // collected in this mode.
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  return 0;
}

int psRebootSystem() {
  Token t;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &t.h)) {
    t.h = nullptr;
    return -1;
  }
  // Windows NT refuses the shutdown call unless this privilege is enabled in the token, so it has
  // to come first.
  if (int rc = enablePrivilege(SE_SHUTDOWN_NAME)) return rc;
  // EWX_FORCE ends applications without letting them object, so their unsaved data is lost.
  return ExitWindowsEx(EWX_FORCE | EWX_REBOOT, 0) ? 0 : -1;
}

// ---- event log ----

int psLogEventText(int severity, const char* text) {
  // The result is 0 whether or not anything was written, so callers cannot tell the two apart.
  if (!eventLoggingOn() || psIsWin9x() || !text) return 0;
  psReportEvent(text, classOfSeverity(severity));
  return 0;
}

int psLogEventMsg(unsigned msgNum, int severity, ...) {
  if (!eventLoggingOn() || !psIsWinNT()) return -1;
  char full[NL_OUTBUF_SIZE];
  va_list ap;
  va_start(ap, severity);
  nlVSPrintMsg(full, msgNum, ap);
  va_end(ap);
  char text[1024];
  text[0] = '\0';
  // Keeps one byte for the terminator set on the next line. The function returns the length of
  // this shortened text, not of the full message.
  nlGetStrTable()->strNCpy(text, full, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  psReportEvent(text, classOfSeverity(severity));
  return (int)strlen(text);
}

// ---- names and keys ----

void psBuildDrSharePath(char* buffer) {
  if (!buffer) return;
  char name[PS_OS_NAME_SIZE];
  copyName(name, sizeof name, GetComputerNameA);
  // Lower case gives one spelling of the path however the machine name is stored: HOST1 becomes
  // "\\host1\QVTDR".
  nlGetStrTable()->strLwr(name);
  snprintf(buffer, PS_DR_SHARE_PATH_SIZE, "\\\\%s\\QVTDR", name);
}

namespace {

// The machine's keyed hash of "<node>@<machine>" (the cluster name for a
// cluster node): true with the 32 bytes.
bool nodeHash(const char* nodeName, unsigned char mac[MACHINE_KEYED_HASH_SIZE]) {
  // Holds the cluster name only if the option is on and a cluster name is available; otherwise the
  // computer name. Switching between the two changes the hash, and with it both keys derived for a
  // node. A null node name hashes like an empty one.
  char machine[PS_OS_NAME_SIZE];
  osOptView v;
  bool cluster = psGetOsOptView(&v) && *v.bClusterNode && psGetClusterName(machine, sizeof machine);
  if (!cluster) copyName(machine, sizeof machine, GetComputerNameA);
  std::string text = std::string(nodeName ? nodeName : "") + "@" + machine;
  bool ok = MachineKeyedHash(text.data(), (DWORD)text.size(), mac) != FALSE;
  wipe(text.data(), text.size());
  return ok;
}

}  // namespace

// Reads the first 8 hash bytes as one big-endian number and keeps its last 8 decimal digits. Short
// numbers are padded with spaces, not zeros: a remainder of 258 gives five spaces and "258". The
// output has no terminator, so it must not be handled as a C string.
int psDeriveNodeKey(char out[PS_NODE_KEY_SIZE], const char* nodeName) {
  if (!out) return -1;
  unsigned char mac[MACHINE_KEYED_HASH_SIZE];
  if (!nodeHash(nodeName, mac)) return -1;
  uint64_t folded = 0;
  for (int i = 0; i < 8; ++i) folded = (folded << 8) | mac[i];
  char digits[16];
  snprintf(digits, sizeof digits, "%8d", (int)(folded % 100000000u));
  memcpy(out, digits, PS_NODE_KEY_SIZE);
  wipe(mac, sizeof mac);
  wipe(digits, sizeof digits);
  return 0;
}

// Copies hash bytes 8 to 15 unchanged. The key is binary and may contain zero bytes, so it needs
// length-based handling.
int psDeriveNodeCipherKey(unsigned char out[PS_NODE_KEY_SIZE], const char* nodeName) {
  if (!out) return -1;
  unsigned char mac[MACHINE_KEYED_HASH_SIZE];
  if (!nodeHash(nodeName, mac)) return -1;
  // Bytes apart from those the text key folds, so that knowing one key
  // tells nothing of the other.
  memcpy(out, mac + 8, PS_NODE_KEY_SIZE);
  wipe(mac, sizeof mac);
  return 0;
}

// ---- privileges and identity ----

int enablePrivilege(const char* name) { return enableTokenPrivilege(name, true); }
int disablePrivilege(const char* name) { return enableTokenPrivilege(name, false); }

int getCurrentUserSid(char** text) {
  if (!text) return ERROR_INVALID_PARAMETER;
  *text = nullptr;
  PSID sid = nullptr;
  if (DWORD e = processUserSid(&sid)) return (int)e;
  // Large enough for a valid SID: with the maximum of 15 sub-authorities psSidToText asks for 15 +
  // 12 + 180 + 1 = 208 bytes.
  char buf[PS_OS_NAME_SIZE];
  DWORD size = sizeof buf;
  int rc = 0;
  if (!psSidToText(sid, buf, &size)) {
    rc = (int)GetLastError();
    // A failure that left no error code must not be returned as 0, which callers take as success.
    if (rc == 0) rc = ERROR_INVALID_SID;
  } else if (!(*text = nlGetStrTable()->strDup(buf))) {
    rc = ERROR_NOT_ENOUGH_MEMORY;
  }
  BXM_FREE(sid);
  return rc;
}

int psIsAdmin() {
  Token t;
  // The thread token comes first, so that an impersonating thread is judged by the user it acts
  // for. TRUE makes the access check use the process's own identity. The process token is used
  // only when the thread has none; other errors answer no.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &t.h)) {
    t.h = nullptr;
    if (GetLastError() != ERROR_NO_TOKEN) return 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t.h)) {
      t.h = nullptr;
      return 0;
    }
  }
  void* buf = nullptr;
  if (tokenInfo(t.h, TokenGroups, &buf)) return 0;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  int found = 0;
  // Builds S-1-5-32-544, the local Administrators group, whose SID is the same on every machine,
  // while its name depends on the language.
  if (AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                               &admins)) {
    auto* groups = static_cast<TOKEN_GROUPS*>(buf);
    for (DWORD i = 0; i < groups->GroupCount && !found; ++i)
      if (EqualSid(groups->Groups[i].Sid, admins)) found = 1;
    FreeSid(admins);
  }
  BXM_FREE(buf);
  return found;
}

// Compares the process user, not an impersonated one, with S-1-5-18. If the user cannot be
// determined the answer is 0.
int psIsLocalSystem() {
  PSID user = nullptr;
  if (processUserSid(&user)) return 0;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  int is = 0;
  if (AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
    is = EqualSid(user, system) ? 1 : 0;
    FreeSid(system);
  }
  BXM_FREE(user);
  return is;
}

int psSidToText(PSID sid, char* text, DWORD* size) {
  if (!sid || !IsValidSid(sid) || !size) {
    SetLastError(ERROR_INVALID_SID);
    return 0;
  }
  PSID_IDENTIFIER_AUTHORITY auth = GetSidIdentifierAuthority(sid);
  DWORD count = *GetSidSubAuthorityCount(sid);
  // "S-" revision "-" authority, then "-" and up to ten digits per
  // sub-authority, and the terminator.
  DWORD need = 15 + 12 + 12 * count + 1;
  // A null text therefore serves to ask for the size. The estimate is an upper bound: 5
  // sub-authorities ask for 15 + 12 + 60 + 1 = 88 bytes even if the text turns out shorter.
  if (!text || *size < need) {
    *size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  int n = snprintf(text, *size, "S-%lu-", 1ul);
  const BYTE* v = auth->Value;
  // The authority is a 6-byte big-endian number. With the top two bytes zero it fits 32 bits and
  // is written in decimal, so 0,0,0,0,0,5 gives "5"; otherwise all six bytes are written in hex.
  if (v[0] != 0 || v[1] != 0) {
    n += snprintf(text + n, *size - n, "0x%02hx%02hx%02hx%02hx%02hx%02hx", (unsigned short)v[0],
                  (unsigned short)v[1], (unsigned short)v[2], (unsigned short)v[3], (unsigned short)v[4],
                  (unsigned short)v[5]);
  } else {
    unsigned long a = ((unsigned long)v[2] << 24) | ((unsigned long)v[3] << 16) | ((unsigned long)v[4] << 8) |
                      (unsigned long)v[5];
    n += snprintf(text + n, *size - n, "%lu", a);
  }
  // Appends the sub-authorities in order. On success the size then becomes the bytes used with the
  // terminator: "S-1-5-18" gives 9.
  for (DWORD i = 0; i < count; ++i) n += snprintf(text + n, *size - n, "-%lu", (unsigned long)*GetSidSubAuthority(sid, i));
  *size = (DWORD)n + 1;
  return 1;
}
