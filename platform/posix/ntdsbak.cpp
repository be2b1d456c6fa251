// The directory service's backup client of the simulated host
// (winntdsbak.h, and the host's side in orva/hostsysbak.h).
#include <cstdlib>
#include <cstring>
#include <string>
#include "orva/host.h"
#include "orva/hostsysbak.h"
#include "sysbak.h"
#include "win/winerror.h"
#include "win/winntdsbak.h"

using namespace orva::sysbak;

namespace {

// State file shared by the API functions and the host's side below: "online" and "token" are
// single values, "database", "log" and "location" are lists, and hostDirectoryServiceCalls reads
// back the "call" entries.
constexpr char kFile[] = "ntds.state";
// Defined before gService, which is built with its address; hostDirectoryServiceContexts reads it
// without going through the service.
std::atomic<int> gLive{0};
Service gService(kFile, &gLive);

// Returns from the function that uses it, and stands first there: an injected error wins over the
// argument checks and leaves the out parameters and the call log untouched. The code is only cast,
// so callers get the plain Win32 number.
#define FAULT(name)                                 \
  if (DWORD e_ = hostFaultHit(name)) return (HRESULT)e_

// A std::string cannot be built from a null pointer, so null is logged as empty text.
std::string text(LPCSTR s) { return s ? s : ""; }

// The list as one malloc'd buffer: each entry and its NUL, one more NUL.
HRESULT list(const char* key, LPSTR* out, LPDWORD size) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  std::string all;
  for (const std::string& e : read(kFile).all(key)) {
    all += e;
    all += '\0';
  }
  // Entries "a" and "bc" become a, NUL, b, c, NUL, NUL: 6 bytes. With no entries the buffer is the
  // single closing NUL and the size is 1.
  all += '\0';
  // Taken from malloc because callers release it through DsBackupFree, which is free().
  auto* p = static_cast<char*>(malloc(all.size()));
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(p, all.data(), all.size());
  *out = p;
  if (size) *size = (DWORD)all.size();
  return 0;
}

Context* live(HBC c) { return gService.find(c); }

}  // namespace

HRESULT DsIsNTDSOnlineA(LPCSTR server, BOOL* online) {
  FAULT("DsIsNTDSOnline");
  if (!online) return ERROR_INVALID_PARAMETER;
  if (!isThisComputer(server)) return ERROR_BAD_NETPATH;
  *online = gService.online() ? TRUE : FALSE;
  gService.log("DsIsNTDSOnlineA " + text(server));
  return 0;
}

HRESULT DsBackupPrepareA(LPCSTR server, ULONG rpcFlags, ULONG flags, PVOID* token, LPDWORD tokenSize,
                         HBC* context) {
  FAULT("DsBackupPrepare");
  if (!context) return ERROR_INVALID_PARAMETER;
  *context = nullptr;
  if (!isThisComputer(server)) return ERROR_BAD_NETPATH;
  // One snapshot serves both the online test and the token, so the two belong to the same state.
  const Store s = read(kFile);
  if (!flag(s, "online", false)) return ERROR_SERVICE_NOT_ACTIVE;
  const std::string t = s.get("token");
  if (token) {
    *token = nullptr;
    // An empty token stays a null pointer with size 0.
    if (!t.empty()) {
      *token = malloc(t.size());
      if (!*token) return ERROR_NOT_ENOUGH_MEMORY;
      memcpy(*token, t.data(), t.size());
    }
  }
  if (tokenSize) *tokenSize = (DWORD)t.size();
  // The context is begun last, so a failed token copy leaves none to end. The argument false asks
  // for a backup context; DsRestorePrepareA passes true.
  Context* c = gService.begin(false);
  if (!c) {
    // free accepts the null pointer that an empty token leaves here.
    if (token) free(*token), *token = nullptr;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *context = c;
  gService.log("DsBackupPrepareA " + text(server) + " " + std::to_string(rpcFlags) + " " + std::to_string(flags));
  return 0;
}

HRESULT DsBackupGetDatabaseNamesA(HBC context, LPSTR* names, LPDWORD size) {
  FAULT("DsBackupGetDatabaseNames");
  if (!live(context)) return ERROR_INVALID_HANDLE;
  // Logged before list checks its arguments, so a call with a null names pointer is recorded too.
  gService.log("DsBackupGetDatabaseNamesA");
  return list("database", names, size);
}

HRESULT DsBackupGetBackupLogsA(HBC context, LPSTR* names, LPDWORD size) {
  FAULT("DsBackupGetBackupLogs");
  if (!live(context)) return ERROR_INVALID_HANDLE;
  gService.log("DsBackupGetBackupLogsA");
  return list("log", names, size);
}

HRESULT DsBackupOpenFileA(HBC context, LPCSTR name, DWORD readHint, LARGE_INTEGER* size) {
  FAULT("DsBackupOpenFile");
  Context* c = live(context);
  // Only backup contexts open files; one from DsRestorePrepareA is refused like a dead handle.
  if (!c || c->restore) return ERROR_INVALID_HANDLE;
  if (!name) return ERROR_INVALID_PARAMETER;
  // Logged before the open, so an open that fails is recorded too.
  gService.log("DsBackupOpenFileA " + text(name) + " " + std::to_string(readHint));
  return (HRESULT)gService.open(c, name, {"database", "log"}, size);
}

// The parameter read hides the store function of the same name inside this body.
HRESULT DsBackupRead(HBC context, PVOID buffer, DWORD size, PDWORD read) {
  FAULT("DsBackupRead");
  Context* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  gService.log("DsBackupRead " + std::to_string(size));
  return (HRESULT)gService.readData(c, buffer, size, read);
}

HRESULT DsBackupClose(HBC context) {
  FAULT("DsBackupClose");
  Context* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  gService.log("DsBackupClose");
  return (HRESULT)gService.close(c);
}

HRESULT DsBackupTruncateLogs(HBC context) {
  FAULT("DsBackupTruncateLogs");
  if (!live(context)) return ERROR_INVALID_HANDLE;
  // Recording the call is all that happens here: the "log" names in the state file stay listed.
  gService.log("DsBackupTruncateLogs");
  return 0;
}

HRESULT DsBackupEnd(HBC context) {
  FAULT("DsBackupEnd");
  Context* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  gService.log("DsBackupEnd");
  gService.end(c);
  return 0;
}

void DsBackupFree(PVOID buffer) { free(buffer); }

HRESULT DsRestorePrepareA(LPCSTR server, ULONG flags, PVOID token, DWORD tokenSize, HBC* context) {
  FAULT("DsRestorePrepare");
  // A null token passes only with size 0, so the hex dump below is not asked for bytes that are
  // not there.
  if (!context || (!token && tokenSize)) return ERROR_INVALID_PARAMETER;
  *context = nullptr;
  if (!isThisComputer(server)) return ERROR_BAD_NETPATH;
  // The reverse of DsBackupPrepareA: a restore needs the service stopped, a backup needs it
  // running.
  if (gService.online()) return ERROR_SERVICE_ALREADY_RUNNING;
  Context* c = gService.begin(true);
  if (!c) return ERROR_NOT_ENOUGH_MEMORY;
  *context = c;
  gService.log("DsRestorePrepareA " + text(server) + " " + std::to_string(flags) + " " + hexOf(token, tokenSize));
  return 0;
}

HRESULT DsRestoreGetDatabaseLocationsA(HBC context, LPSTR* locations, LPDWORD size) {
  FAULT("DsRestoreGetDatabaseLocations");
  if (!live(context)) return ERROR_INVALID_HANDLE;
  gService.log("DsRestoreGetDatabaseLocationsA");
  return list("location", locations, size);
}

HRESULT DsRestoreRegisterA(HBC context, LPCSTR checkpointDir, LPCSTR logDir, EDB_RSTMAPA* map, DWORD mapCount,
                           LPCSTR backupLogPath, ULONG lowGeneration, ULONG highGeneration) {
  FAULT("DsRestoreRegister");
  Context* c = live(context);
  if (!c || !c->restore) return ERROR_INVALID_HANDLE;
  if (mapCount && !map) return ERROR_INVALID_PARAMETER;
  std::string m;
  // Pairs are joined with ";" and a null name is left blank: A to B followed by C with no new name
  // gives "A>B;C>".
  for (DWORD i = 0; i < mapCount; ++i)
    m += (i ? ";" : "") + text(map[i].szDatabaseName) + ">" + text(map[i].szNewDatabaseName);
  gService.log("DsRestoreRegisterA " + text(checkpointDir) + "|" + text(logDir) + "|" + m + "|" +
               std::to_string(mapCount) + "|" + text(backupLogPath) + "|" + std::to_string(lowGeneration) + "|" +
               std::to_string(highGeneration));
  return 0;
}

HRESULT DsRestoreRegisterComplete(HBC context, HRESULT result) {
  FAULT("DsRestoreRegisterComplete");
  Context* c = live(context);
  if (!c || !c->restore) return ERROR_INVALID_HANDLE;
  // HRESULT is signed, so failures are logged as negative decimals: 0x80004005 appears as
  // -2147467259.
  gService.log("DsRestoreRegisterComplete " + std::to_string(result));
  return 0;
}

HRESULT DsRestoreEnd(HBC context) {
  FAULT("DsRestoreEnd");
  Context* c = live(context);
  if (!c || !c->restore) return ERROR_INVALID_HANDLE;
  gService.log("DsRestoreEnd");
  gService.end(c);
  return 0;
}

HRESULT DsSetCurrentBackupLogA(LPCSTR server, DWORD logNumber) {
  FAULT("DsSetCurrentBackupLog");
  if (!isThisComputer(server)) return ERROR_BAD_NETPATH;
  gService.log("DsSetCurrentBackupLogA " + text(server) + " " + std::to_string(logNumber));
  return 0;
}

// The third argument, the password in the Win32 API, is left unnamed and does not reach the log.
HRESULT DsSetAuthIdentityA(LPCSTR user, LPCSTR domain, LPCSTR) {
  FAULT("DsSetAuthIdentity");
  gService.log("DsSetAuthIdentityA " + text(user) + " " + text(domain));
  return 0;
}

// ---- the host's side ----

void hostSetDirectoryService(const HostDirectoryService& ds) {
  update(kFile, [&](Store& s) {
    s.set("online", ds.online ? "1" : "0");
    s.set("token", ds.token);
    // The lists are emptied first, as the loops below only add. The "call" entries are not among
    // them, so recorded calls outlive a new setup.
    for (const char* k : {"database", "log", "location"}) s.clear(k);
    for (const auto& e : ds.databaseNames) s.add("database", e);
    for (const auto& e : ds.logNames) s.add("log", e);
    for (const auto& e : ds.locations) s.add("location", e);
  });
}

HostDirectoryService hostDirectoryService() {
  const Store s = read(kFile);
  HostDirectoryService ds;
  // A state file without the key counts as offline, the same default DsBackupPrepareA uses.
  ds.online = flag(s, "online", false);
  ds.token = s.get("token");
  ds.databaseNames = s.all("database");
  ds.logNames = s.all("log");
  ds.locations = s.all("location");
  return ds;
}

std::vector<std::string> hostDirectoryServiceCalls() { return read(kFile).all("call"); }
int hostDirectoryServiceContexts() { return gLive.load(); }
