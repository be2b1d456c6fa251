// System information, the process token and SIDs of the simulated host.
#include <pwd.h>
#include <unistd.h>
#include <strings.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "hoststate.h"
#include "kobject.h"
#include "orva/host.h"

namespace orva::k {
namespace {

// The token's enabled privileges are the process's own (the machine's
// account and what it withholds are in the host's state).
std::mutex gSysM;
// Holds only privileges that were adjusted; a missing entry means disabled. It is shared by every
// token handle of the process and guarded by gSysM. Where both locks are needed, gSysM is taken
// before hs::Lock, as userName() does under its callers' guard, so new code must not take them the
// other way round.
std::map<std::string, DWORD> gEnabled;  // privilege -> attributes

void resetToken() {
  std::lock_guard<std::mutex> g(gSysM);
  gEnabled.clear();
}
// Runs during static initialization; the comma expression exists only to give the registration a
// value to initialize a constant with.
const int gResetHook = (hostOnReset(resetToken), 0);

uint32_t persona() { return hs::load(hs::state()->persona); }
uint32_t osOf() { return hs::personaOs(persona()); }
bool is9x() { return osOf() == hs::k95 || osOf() == hs::k98; }
bool isService() { return hs::personaService(persona()); }
bool isAdmin() { return hs::personaAdmin(persona()); }

// The order is a contract: index i is bit i of the host's withheld mask and LUID i + 2.
// "SeBackupPrivilege" is at index 15, so its LUID is 17. Inserting or moving a name would change
// the meaning of stored masks and of LUIDs callers hold.
const char* kPrivileges[] = {
    "SeCreateTokenPrivilege", "SeAssignPrimaryTokenPrivilege", "SeLockMemoryPrivilege",
    "SeIncreaseQuotaPrivilege", "SeMachineAccountPrivilege", "SeTcbPrivilege", "SeSecurityPrivilege",
    "SeTakeOwnershipPrivilege", "SeLoadDriverPrivilege", "SeSystemProfilePrivilege", "SeSystemtimePrivilege",
    "SeProfileSingleProcessPrivilege", "SeIncreaseBasePriorityPrivilege", "SeCreatePagefilePrivilege",
    "SeCreatePermanentPrivilege", "SeBackupPrivilege", "SeRestorePrivilege", "SeShutdownPrivilege",
    "SeDebugPrivilege", "SeAuditPrivilege", "SeSystemEnvironmentPrivilege", "SeChangeNotifyPrivilege",
    "SeRemoteShutdownPrivilege"};
constexpr int kPrivilegeCount = (int)(sizeof kPrivileges / sizeof *kPrivileges);
static_assert(kPrivilegeCount <= 32, "one bit each in the host's state");
// LUIDs as Windows numbers them: 2 for the first.
int privIndex(const char* name) {
  for (int i = 0; i < kPrivilegeCount; ++i)
    if (strcasecmp(name, kPrivileges[i]) == 0) return i;
  return -1;
}
// Expects an index from privIndex() that was checked, since a shift by -1 is undefined.
bool withheld(int i) { return (hs::load(hs::state()->withheld) >> i) & 1; }

// The account's name as set ("" for the Linux user).
std::string setUserName() {
  // The lock keeps the name from changing during the copy, and strnlen bounds it to the field even
  // without a terminator.
  hs::Lock l;
  return std::string(l->user, strnlen(l->user, sizeof l->user));
}

// Service mode wins over a set name, which wins over the Linux account. getpwuid() returns static
// storage, so the callers here hold gSysM around this call.
std::string userName() {
  if (isService()) return "SYSTEM";
  std::string u = setUserName();
  if (!u.empty()) return u;
  struct passwd* pw = getpwuid(getuid());
  return pw && pw->pw_name ? pw->pw_name : "user";
}

// SIDs are byte strings in their binary layout.
std::string makeSid(std::initializer_list<DWORD> subs, BYTE authority = 5) {
  // Layout: revision 1, the sub-authority count, a six-byte big-endian authority of which only the
  // last byte is set, then four bytes per sub-authority in host byte order. One sub-authority
  // gives 12 bytes, two give 16.
  std::string s;
  s += (char)1;
  s += (char)subs.size();
  for (int i = 0; i < 5; ++i) s += (char)0;
  s += (char)authority;
  for (DWORD v : subs) s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

std::string userSid() {
  if (isService()) return makeSid({SECURITY_LOCAL_SYSTEM_RID});
  // A stable per-host domain part from the computer name.
  DWORD h = 2166136261u;
  // An FNV-1a hash of the computer name: the same name gives the same SID in every process, and
  // renaming the computer changes it. The user id adds the third number, so uid 1001 gives 1001,
  // as does uid 2001.
  for (char c : hostComputerName()) h = (h ^ (unsigned char)c) * 16777619u;
  return makeSid({21, h % 1000000000u, 1000u + (DWORD)getuid() % 1000u, 1001});
}

struct Account {
  std::string name, domain, sid;
  SID_NAME_USE use;
};
// Lookups take the first match, so the current user comes first. In service mode that entry and
// the next both describe SYSTEM with the same SID. The list is rebuilt on each call because
// persona and names can change.
std::vector<Account> accounts() {
  std::string comp = hostComputerName();
  return {
      {userName(), isService() ? "NT AUTHORITY" : comp, userSid(), isService() ? SidTypeWellKnownGroup : SidTypeUser},
      {"SYSTEM", "NT AUTHORITY", makeSid({SECURITY_LOCAL_SYSTEM_RID}), SidTypeWellKnownGroup},
      {"Administrators", "BUILTIN", makeSid({32, 544}), SidTypeAlias},
      {"Users", "BUILTIN", makeSid({32, 545}), SidTypeAlias},
      {"Backup Operators", "BUILTIN", makeSid({32, 551}), SidTypeAlias},
      {"Everyone", "", makeSid({0}, 1), SidTypeWellKnownGroup},
  };
}

// Carries no state of its own: privileges live in gEnabled. As its kind is the general Other,
// token calls recognize it by dynamic_cast.
struct KToken : KObject {
  KToken() : KObject(KType::Other) {}
};

// On success the size excludes the terminator, on a short buffer it includes it: for "HOST" a
// buffer of 4 fails and asks for 5, and a buffer of 5 succeeds and reports 4.
bool copyText(const std::string& s, LPSTR buf, LPDWORD size) {
  if (!size) return false;
  if (!buf || *size <= s.size()) {
    *size = (DWORD)s.size() + 1;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  memcpy(buf, s.c_str(), s.size() + 1);
  *size = (DWORD)s.size();
  return true;
}

// Takes the length from the count byte, so the SID must have passed IsValidSid() first.
std::string sidBytes(PSID sid) {
  auto* b = static_cast<const BYTE*>(sid);
  return std::string(reinterpret_cast<const char*>(b), 8 + 4 * (size_t)b[1]);
}

}  // namespace

bool privilegeEnabled(const char* name) {
  // The same fault points as the calls it stands for, in their order.
  if (hostFaultHit("OpenProcessToken")) return false;
  // An unknown name fails before the second fault point is consulted, the same order as in
  // LookupPrivilegeValueA().
  const int i = name ? privIndex(name) : -1;
  if (i < 0 || hostFaultHit("LookupPrivilegeValue")) return false;
  std::lock_guard<std::mutex> g(gSysM);
  // Eligibility is checked again here, so a privilege enabled earlier stops counting once the
  // persona loses its rights or the host withholds it.
  if (!(isAdmin() || isService()) || withheld(i)) return false;
  auto it = gEnabled.find(kPrivileges[i]);
  return it != gEnabled.end() && (it->second & SE_PRIVILEGE_ENABLED);
}

}  // namespace orva::k

using namespace orva::k;
namespace hs = orva::hs;

namespace {
// Sets the persona's bits under the lock.
void setPersona(uint32_t mask, uint32_t bits) {
  hs::Lock l;
  // The read, change and store happen under one lock, so setters of different fields do not
  // overwrite each other. Bits 0 to 7 hold the system, 8 to 15 the product, 16 service mode and 17
  // the administrator flag.
  hs::store(l->persona, (hs::load(l->persona) & ~mask) | bits);
}
}  // namespace

bool hostSetOs(const char* os, const char* product) {
  // A null argument leaves its field out of the mask and so unchanged. Both codes are checked
  // before anything is stored, so one bad name changes neither field.
  int o = os ? hs::osCode(os) : 0, p = product ? hs::productCode(product) : 0;
  if (o < 0 || p < 0) return false;
  setPersona((os ? 0xFFu : 0u) | (product ? 0xFF00u : 0u), (os ? (uint32_t)o : 0u) | (product ? (uint32_t)p << 8 : 0u));
  return true;
}
void hostSetServiceMode(bool s) { setPersona(1u << 16, s ? 1u << 16 : 0u); }
void hostSetAdmin(bool a) { setPersona(1u << 17, a ? 1u << 17 : 0u); }
// Null or "" clears the name, which makes userName() fall back to the Linux account. Longer names
// are cut to leave room for the terminator.
void hostSetUserName(const char* n) {
  hs::Lock l;
  std::string u = n ? n : "";
  size_t len = u.size() < hs::kUserSize - 1 ? u.size() : hs::kUserSize - 1;
  memcpy(l->user, u.data(), len);
  l->user[len] = '\0';
}
bool hostDenyPrivilege(const char* name, bool deny) {
  int i = name ? privIndex(name) : -1;
  if (i < 0) return false;
  hs::Lock l;
  uint32_t w = hs::load(l->withheld);
  hs::store(l->withheld, deny ? w | (1u << i) : w & ~(1u << i));
  return true;
}
std::vector<unsigned> hostShutdownRequests() {
  hs::Lock l;
  // The count comes from shared state, so it is capped to the array before being used as a range.
  uint32_t n = l->shutdownCount < hs::kMaxShutdowns ? l->shutdownCount : (uint32_t)hs::kMaxShutdowns;
  return std::vector<unsigned>(l->shutdowns, l->shutdowns + n);
}
void hostClearShutdownRequests() {
  hs::Lock l;
  l->shutdownCount = 0;
}

HostMachine hostMachine() {
  HostMachine m;
  // Read once so that system, product, service and administrator all describe the same persona
  // even if another process changes it meanwhile.
  uint32_t p = persona();
  m.os = hs::osName(hs::personaOs(p));
  m.product = hs::productName(hs::personaProduct(p));
  m.service = hs::personaService(p);
  m.admin = hs::personaAdmin(p);
  m.computerName = hostComputerName();
  {
    // Held only for userName() and released before hostShutdownRequests() and the rest run.
    std::lock_guard<std::mutex> g(gSysM);
    m.userName = userName();
  }
  m.clockOffset = hostClockOffset();
  m.acp = GetACP();
  m.oemcp = GetOEMCP();
  for (int i = 0; i < kPrivilegeCount; ++i) {
    m.privileges.push_back(kPrivileges[i]);
    if (withheld(i)) m.withheld.push_back(kPrivileges[i]);
  }
  m.shutdowns = hostShutdownRequests();
  return m;
}

// The low byte is the major version, the next the minor, and the high word the build: 0x08930005
// is 5.0 with 0x0893 = 2195. The top bit is set for the 9x systems, which callers test to tell
// them from NT.
DWORD GetVersion() {
  switch (osOf()) {
    case hs::k95: return 0xC3B60004u;        // 4.0, build 950
    case hs::k98: return 0xC0000A04u;        // 4.10
    case hs::k2000: return 0x08930005u;      // 5.0, build 2195
    default: return 0x05650004u;             // NT 4.0, build 1381
  }
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  bool ex = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA);
  const uint32_t p = persona();
  const uint32_t os = hs::personaOs(p), product = hs::personaProduct(p);
  const bool nine = os == hs::k95 || os == hs::k98;
  DWORD v = GetVersion();
  // The extended structure is accepted only for the Windows 2000 persona; the others refuse it, so
  // callers must retry with the plain size.
  if (ex && os != hs::k2000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->dwMajorVersion = v & 0xFF;
  info->dwMinorVersion = (v >> 8) & 0xFF;
  info->dwBuildNumber = os == hs::k95 ? 950 : os == hs::k98 ? 1998 : os == hs::k2000 ? 2195 : 1381;
  info->dwPlatformId = nine ? VER_PLATFORM_WIN32_WINDOWS : VER_PLATFORM_WIN32_NT;
  memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  if (!nine) strcpy(info->szCSDVersion, os == hs::k2000 ? "Service Pack 2" : "Service Pack 6");
  if (ex) {
    auto* x = reinterpret_cast<OSVERSIONINFOEXA*>(info);
    x->wServicePackMajor = os == hs::k2000 ? 2 : 6;
    x->wServicePackMinor = 0;
    x->wSuiteMask = 0;
    x->wProductType = product == hs::kServer             ? VER_NT_SERVER
                      : product == hs::kDomainController ? VER_NT_DOMAIN_CONTROLLER
                                                         : VER_NT_WORKSTATION;
    x->wReserved = 0;
  }
  return TRUE;
}

BOOL GetComputerNameA(LPSTR buf, LPDWORD size) { return copyText(hostComputerName(), buf, size) ? TRUE : FALSE; }

BOOL GetUserNameA(LPSTR buf, LPDWORD size) {
  if (DWORD e = hostFaultHit("GetUserName")) {
    SetLastError(e);
    return FALSE;
  }
  std::string u;
  {
    std::lock_guard<std::mutex> g(gSysM);
    u = userName();
  }
  if (!size) return FALSE;
  // Unlike copyText(), the size counts the terminator on success too: "user" reports 5 both when
  // the buffer is short and when it fits.
  if (!buf || *size <= u.size()) {
    *size = (DWORD)u.size() + 1;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(buf, u.c_str(), u.size() + 1);
  *size = (DWORD)u.size() + 1;  // GetUserName counts the terminator
  return TRUE;
}

// Returns the length without the terminator when the text fits and the needed size with it when it
// does not, so a result not below the buffer size means nothing was copied. For "C:\WINNT" that is
// 8 or 9.
static UINT dirText(const std::string& s, LPSTR buf, UINT size) {
  if (!buf || size <= s.size()) return (UINT)s.size() + 1;
  memcpy(buf, s.c_str(), s.size() + 1);
  return (UINT)s.size();
}

UINT GetSystemDirectoryA(LPSTR buf, UINT size) {
  return dirText(is9x() ? "C:\\WINDOWS\\SYSTEM" : "C:\\WINNT\\system32", buf, size);
}

UINT GetWindowsDirectoryA(LPSTR buf, UINT size) {
  if (DWORD e = hostFaultHit("GetWindowsDirectory")) {
    SetLastError(e);
    return 0;
  }
  return dirText(is9x() ? "C:\\WINDOWS" : "C:\\WINNT", buf, size);
}

BOOL ExitWindowsEx(UINT flags, DWORD) {
  // The 9x personas have no privilege check. The guard's scope ends before hs::Lock is taken
  // below, so the two locks are not held together here.
  if (!is9x()) {
    std::lock_guard<std::mutex> g(gSysM);
    auto it = gEnabled.find("SeShutdownPrivilege");
    if (it == gEnabled.end() || !(it->second & SE_PRIVILEGE_ENABLED)) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
  }
  // The host records the request (the latest ones) instead of acting on it.
  hs::Lock l;
  // A full list drops its oldest entry by shifting the rest down one, then the new request takes
  // the last slot, so the count ends at the maximum again.
  if (l->shutdownCount >= hs::kMaxShutdowns) {
    memmove(l->shutdowns, l->shutdowns + 1, (hs::kMaxShutdowns - 1) * sizeof *l->shutdowns);
    l->shutdownCount = hs::kMaxShutdowns - 1;
  }
  l->shutdowns[l->shutdownCount++] = flags;
  return TRUE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY auth, BYTE count, DWORD s0, DWORD s1, DWORD s2, DWORD s3,
                              DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  // The signature carries eight sub-authorities, so a larger count would read past the array built
  // from them.
  if (!auth || !sid || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The caller owns this block and returns it through FreeSid(), which relies on it coming from
  // the C heap.
  auto* b = static_cast<BYTE*>(calloc(1, 8 + 4 * (size_t)count));
  b[0] = 1;
  b[1] = count;
  memcpy(b + 2, auth->Value, 6);
  DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  memcpy(b + 8, subs, 4 * (size_t)count);
  *sid = b;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  free(sid);
  return nullptr;
}

// Checks only null, revision and count, with 15 as the largest count. It cannot tell whether the
// memory behind the pointer is as long as the count claims.
BOOL IsValidSid(PSID sid) {
  auto* b = static_cast<const BYTE*>(sid);
  return b && b[0] == 1 && b[1] <= 15;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return FALSE;
  return sidBytes(a) == sidBytes(b);
}

DWORD GetLengthSid(PSID sid) { return IsValidSid(sid) ? 8 + 4 * (DWORD) static_cast<BYTE*>(sid)[1] : 0; }
// This and the two accessors below return pointers into the SID itself, so they last only as long
// as it does, and writes through them change it. None of them validates the SID or the index.
PSID_IDENTIFIER_AUTHORITY GetSidIdentifierAuthority(PSID sid) {
  return reinterpret_cast<PSID_IDENTIFIER_AUTHORITY>(static_cast<BYTE*>(sid) + 2);
}
PUCHAR GetSidSubAuthorityCount(PSID sid) { return static_cast<PUCHAR>(sid) + 1; }
PDWORD GetSidSubAuthority(PSID sid, DWORD i) { return reinterpret_cast<PDWORD>(static_cast<BYTE*>(sid) + 8 + 4 * i); }

BOOL CopySid(DWORD size, PSID dest, PSID src) {
  DWORD n = GetLengthSid(src);
  if (!n || size < n) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(dest, src, n);
  return TRUE;
}

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) {
  if (!IsValidSid(sid) || !text) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  auto* b = static_cast<const BYTE*>(sid);
  unsigned long long auth = 0;
  // The authority is stored most significant byte first, so 0,0,0,0,0,5 folds to 5; makeSid({32,
  // 544}) then prints as "S-1-5-32-544".
  for (int i = 2; i < 8; ++i) auth = (auth << 8) | b[i];
  std::string s = "S-1-" + std::to_string(auth);
  for (unsigned i = 0; i < b[1]; ++i) {
    DWORD v;
    // Copied rather than read through a DWORD pointer, as the caller's SID need not be aligned.
    memcpy(&v, b + 8 + 4 * i, 4);
    s += "-" + std::to_string(v);
  }
  *text = static_cast<LPSTR>(malloc(s.size() + 1));
  memcpy(*text, s.c_str(), s.size() + 1);
  return TRUE;
}

// Releases the text from ConvertSidToStringSidA(), which is allocated with malloc; memory from
// another allocator must not be passed here.
HANDLE LocalFree(HANDLE mem) {
  free(mem);
  return nullptr;
}

BOOL LookupAccountNameA(LPCSTR, LPCSTR name, PSID sid, LPDWORD cbSid, LPSTR domain, LPDWORD cchDomain,
                        PSID_NAME_USE use) {
  if (!name || !cbSid || !cchDomain) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string n(name);
  size_t slash = n.find('\\');
  // Only the part after the first backslash is compared; the domain before it is ignored, so
  // "ANY\Users" finds the built-in Users group.
  if (slash != std::string::npos) n = n.substr(slash + 1);
  std::vector<Account> all;
  {
    std::lock_guard<std::mutex> g(gSysM);
    all = accounts();
  }
  for (auto& a : all) {
    if (strcasecmp(a.name.c_str(), n.c_str()) != 0) continue;
    // Both buffers are judged together and both needed sizes reported, so one sizing call is
    // enough. The SID may fill its buffer exactly, while the domain needs a byte more for its
    // terminator.
    bool small = !sid || *cbSid < a.sid.size() || !domain || *cchDomain <= a.domain.size();
    if (small) {
      *cbSid = (DWORD)a.sid.size();
      *cchDomain = (DWORD)a.domain.size() + 1;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    memcpy(sid, a.sid.data(), a.sid.size());
    *cbSid = (DWORD)a.sid.size();
    memcpy(domain, a.domain.c_str(), a.domain.size() + 1);
    *cchDomain = (DWORD)a.domain.size();
    if (use) *use = a.use;
    return TRUE;
  }
  SetLastError(ERROR_NONE_MAPPED);
  return FALSE;
}

BOOL LookupAccountSidA(LPCSTR, PSID sid, LPSTR name, LPDWORD cchName, LPSTR domain, LPDWORD cchDomain,
                       PSID_NAME_USE use) {
  if (!IsValidSid(sid) || !cchName || !cchDomain) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<Account> all;
  {
    std::lock_guard<std::mutex> g(gSysM);
    all = accounts();
  }
  // Compares whole binary SIDs. In service mode the SYSTEM SID matches the first entry, whose name
  // and domain equal those of the second.
  std::string want = sidBytes(sid);
  for (auto& a : all) {
    if (a.sid != want) continue;
    if (!name || *cchName <= a.name.size() || !domain || *cchDomain <= a.domain.size()) {
      *cchName = (DWORD)a.name.size() + 1;
      *cchDomain = (DWORD)a.domain.size() + 1;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    memcpy(name, a.name.c_str(), a.name.size() + 1);
    memcpy(domain, a.domain.c_str(), a.domain.size() + 1);
    *cchName = (DWORD)a.name.size();
    *cchDomain = (DWORD)a.domain.size();
    if (use) *use = a.use;
    return TRUE;
  }
  SetLastError(ERROR_NONE_MAPPED);
  return FALSE;
}

BOOL OpenProcessToken(HANDLE, DWORD, PHANDLE token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The fault is consulted after the argument check, so a call with a null pointer does not reach
  // it.
  if (DWORD e = hostFaultHit("OpenProcessToken")) {
    SetLastError(e);
    return FALSE;
  }
  *token = new KToken();
  return TRUE;
}

// No thread has a token of its own here, so callers that try the thread first must fall back to
// OpenProcessToken().
BOOL OpenThreadToken(HANDLE, DWORD, BOOL, PHANDLE token) {
  if (token) *token = nullptr;
  SetLastError(ERROR_NO_TOKEN);
  return FALSE;
}

BOOL LookupPrivilegeValueA(LPCSTR, LPCSTR name, PLUID luid) {
  int i = name ? privIndex(name) : -1;
  if (i < 0 || !luid) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  if (DWORD e = hostFaultHit("LookupPrivilegeValue")) {
    SetLastError(e);
    return FALSE;
  }
  luid->LowPart = (DWORD)i + 2;
  luid->HighPart = 0;
  return TRUE;
}

// Callers ask twice: first with no buffer to learn the size, then with one of that size. The
// needed size is stored in returned for every supported class, even when the call fails for lack
// of room.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size, PDWORD returned) {
  if (!dynamic_cast<KToken*>(fromHandle(token)) || !returned) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(gSysM);
  const bool holder = isAdmin() || isService();
  std::vector<std::string> sids;
  std::string blob;
  DWORD header = 0;
  if (cls == TokenUser) {
    sids.push_back(userSid());
    header = sizeof(TOKEN_USER);
  } else if (cls == TokenGroups) {
    sids.push_back(makeSid({0}, 1));
    sids.push_back(makeSid({32, 545}));
    // Administrators is listed only for an administrator or service persona, which is what a
    // membership check over the groups relies on.
    if (holder) sids.push_back(makeSid({32, 544}));
    header = (DWORD)(offsetof(TOKEN_GROUPS, Groups) + sids.size() * sizeof(SID_AND_ATTRIBUTES));
  } else if (cls == TokenPrivileges) {
    std::vector<int> held;
    if (holder)
      for (int i = 0; i < kPrivilegeCount; ++i)
        if (!withheld(i)) held.push_back(i);
    // Privileges have no trailing SIDs, so this class is filled and returned here. Withheld
    // privileges are left out entirely, while held but never adjusted ones appear with attributes
    // 0.
    DWORD need = (DWORD)(offsetof(TOKEN_PRIVILEGES, Privileges) + held.size() * sizeof(LUID_AND_ATTRIBUTES));
    *returned = need;
    if (!info || size < need) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    auto* tp = static_cast<TOKEN_PRIVILEGES*>(info);
    tp->PrivilegeCount = (DWORD)held.size();
    for (size_t k = 0; k < held.size(); ++k) {
      tp->Privileges[k].Luid = LUID{(DWORD)held[k] + 2, 0};
      auto it = gEnabled.find(kPrivileges[held[k]]);
      tp->Privileges[k].Attributes = it == gEnabled.end() ? 0 : it->second;
    }
    return TRUE;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The fixed structures come first and the SIDs are packed behind them. For a holder's groups the
  // tail is 12 + 16 + 16 = 44 bytes.
  DWORD need = header;
  for (auto& s : sids) need += (DWORD)s.size();
  *returned = need;
  if (!info || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  BYTE* base = static_cast<BYTE*>(info);
  BYTE* tail = base + header;
  // Each SID pointer refers into the caller's own buffer, so the result needs no separate free but
  // cannot be moved to another address by a plain copy.
  auto put = [&](SID_AND_ATTRIBUTES& sa, const std::string& s, DWORD attr) {
    memcpy(tail, s.data(), s.size());
    sa.Sid = tail;
    sa.Attributes = attr;
    tail += s.size();
  };
  if (cls == TokenUser) {
    put(static_cast<TOKEN_USER*>(info)->User, sids[0], 0);
  } else {
    auto* tg = static_cast<TOKEN_GROUPS*>(info);
    tg->GroupCount = (DWORD)sids.size();
    for (size_t i = 0; i < sids.size(); ++i) put(tg->Groups[i], sids[i], SE_GROUP_ENABLED);
  }
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES ns, DWORD, PTOKEN_PRIVILEGES,
                           PDWORD returned) {
  if (!dynamic_cast<KToken*>(fromHandle(token))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (DWORD e = hostFaultHit("AdjustTokenPrivileges")) {
    SetLastError(e);
    return FALSE;
  }
  if (returned) *returned = 0;
  std::lock_guard<std::mutex> g(gSysM);
  const bool holder = isAdmin() || isService();
  if (disableAll) {
    gEnabled.clear();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  bool all = true;
  for (DWORD i = 0; ns && i < ns->PrivilegeCount; ++i) {
    // Reverses the LUID numbering: 19 gives index 17, "SeShutdownPrivilege". LUIDs 0 and 1 turn
    // negative and are refused.
    int idx = (int)ns->Privileges[i].Luid.LowPart - 2;
    if (idx < 0 || idx >= kPrivilegeCount || !holder || withheld(idx)) {
      all = false;
      continue;
    }
    // Only the enabled bit is kept, so an entry without it disables the privilege.
    gEnabled[kPrivileges[idx]] = ns->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED;
  }
  // Partial success still returns TRUE, with the accepted entries applied; callers must look at
  // GetLastError() to learn that some were refused. Success therefore has to set the error
  // explicitly, or an old value would mislead them.
  SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}
