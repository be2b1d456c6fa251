// The certificate services' backup interface of the simulated host
// (wincertbak.h, and the host's side in orva/hostsysbak.h).
#include <cstdlib>
#include <cstring>
#include <string>
#include "orva/host.h"
#include "orva/hostsysbak.h"
#include "sysbak.h"
#include "win/wincertbak.h"
#include "win/winerror.h"

using namespace orva::sysbak;

namespace {

// State shared with the host's side below: the lists sit here under "database", "log", "dynamic"
// and "location", and recorded calls are read back from "call".
constexpr char kFile[] = "certsrv.state";
std::atomic<int> gLive{0};
Service gService(kFile, &gLive);

// Goes first in each function that uses it, ahead of the argument checks, so an injected failure
// returns before any out parameter is written.
#define FAULT(name)                                 \
  if (DWORD e_ = hostFaultHit(name)) return (HRESULT)e_

std::string text(LPCWSTR s) { return s ? narrow(s) : ""; }

// A marked entry: its marker byte becomes one unit, the UTF-8 path its
// UTF-16 form.
std::u16string wideEntry(const std::string& e, bool marked) {
  if (!marked) return widen(e);
  // substr(1) on an empty view would throw, so an empty entry leaves here.
  if (e.empty()) return u"";
  // The cast through unsigned char keeps a marker of 0x80 or more from sign-extending: 0x81
  // becomes unit 0x0081, not 0xFF81.
  return std::u16string(1, (char16_t)(unsigned char)e[0]) + widen(std::string_view(e).substr(1));
}

// Builds one block of null-ended strings closed by an extra null, from a fresh read of the state
// file. The caller owns the block and frees it with CertSrvBackupFree; on failure *out is null if
// out was given.
HRESULT list(const char* key, WCHAR** out, DWORD* size) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  // Dynamic file entries carry no marker byte; the other lists do.
  const bool marked = std::strcmp(key, "dynamic") != 0;
  std::u16string all;
  for (const std::string& e : read(kFile).all(key)) {
    all += wideEntry(e, marked);
    all += u'\0';
  }
  // An empty list is thus a single null, 2 bytes. Unmarked "a" and "bc" give a, 0, b, c, 0, 0: six
  // units, 12 bytes.
  all += u'\0';
  // malloc, since CertSrvBackupFree releases the block with free.
  auto* p = static_cast<WCHAR*>(malloc(all.size() * sizeof(WCHAR)));
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(p, all.data(), all.size() * sizeof(WCHAR));
  *out = p;
  if (size) *size = (DWORD)(all.size() * sizeof(WCHAR));
  return 0;
}

Context* live(HCSBC c) { return gService.find(c); }

}  // namespace

HRESULT CertSrvIsServerOnlineW(LPCWSTR server, BOOL* online) {
  FAULT("CertSrvIsServerOnline");
  if (!online) return ERROR_INVALID_PARAMETER;
  if (!isThisComputer(server)) return ERROR_BAD_NETPATH;
  *online = gService.online() ? TRUE : FALSE;
  gService.log("CertSrvIsServerOnlineW " + text(server));
  return 0;
}

// A backup needs the service running, the reverse of CertSrvRestorePrepareW. *context is nulled
// before the later checks, so a caller that fails them holds no stale handle.
HRESULT CertSrvBackupPrepareW(LPCWSTR server, ULONG jetFlags, ULONG flags, HCSBC* context) {
  FAULT("CertSrvBackupPrepare");
  if (!context) return ERROR_INVALID_PARAMETER;
  *context = nullptr;
  if (!isThisComputer(server)) return ERROR_BAD_NETPATH;
  if (!gService.online()) return ERROR_SERVICE_NOT_ACTIVE;
  Context* c = gService.begin(false);
  if (!c) return ERROR_NOT_ENOUGH_MEMORY;
  *context = c;
  gService.log("CertSrvBackupPrepareW " + text(server) + " " + std::to_string(jetFlags) + " " +
               std::to_string(flags));
  return 0;
}

HRESULT CertSrvRestoreGetDatabaseLocationsW(HCSBC context, WCHAR** out, DWORD* size) {
  FAULT("CertSrvRestoreGetDatabaseLocations");
  if (!live(context)) return ERROR_INVALID_HANDLE;
  gService.log("CertSrvRestoreGetDatabaseLocationsW");
  return list("location", out, size);
}

HRESULT CertSrvBackupGetDatabaseNamesW(HCSBC context, WCHAR** out, DWORD* size) {
  FAULT("CertSrvBackupGetDatabaseNames");
  if (!live(context)) return ERROR_INVALID_HANDLE;
  gService.log("CertSrvBackupGetDatabaseNamesW");
  return list("database", out, size);
}

// A restore context is refused here. The keys passed to open leave out "location", whose entries
// are places, not files to read.
HRESULT CertSrvBackupOpenFileW(HCSBC context, LPCWSTR name, DWORD readHint, LARGE_INTEGER* size) {
  FAULT("CertSrvBackupOpenFile");
  Context* c = live(context);
  if (!c || c->restore) return ERROR_INVALID_HANDLE;
  if (!name) return ERROR_INVALID_PARAMETER;
  gService.log("CertSrvBackupOpenFileW " + text(name) + " " + std::to_string(readHint));
  return (HRESULT)gService.open(c, text(name), {"database", "log", "dynamic"}, size);
}

HRESULT CertSrvBackupRead(HCSBC context, PVOID buffer, DWORD size, DWORD* read) {
  FAULT("CertSrvBackupRead");
  Context* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  gService.log("CertSrvBackupRead " + std::to_string(size));
  return (HRESULT)gService.readData(c, buffer, size, read);
}

// The context is not ended here; gService.end is called only from CertSrvBackupEnd and
// CertSrvRestoreEnd.
HRESULT CertSrvBackupClose(HCSBC context) {
  FAULT("CertSrvBackupClose");
  Context* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  gService.log("CertSrvBackupClose");
  return (HRESULT)gService.close(c);
}

HRESULT CertSrvBackupGetBackupLogsW(HCSBC context, WCHAR** out, DWORD* size) {
  FAULT("CertSrvBackupGetBackupLogs");
  if (!live(context)) return ERROR_INVALID_HANDLE;
  gService.log("CertSrvBackupGetBackupLogsW");
  return list("log", out, size);
}

// Only records the call: nothing here touches the "log" list in the state file.
HRESULT CertSrvBackupTruncateLogs(HCSBC context) {
  FAULT("CertSrvBackupTruncateLogs");
  if (!live(context)) return ERROR_INVALID_HANDLE;
  gService.log("CertSrvBackupTruncateLogs");
  return 0;
}

HRESULT CertSrvBackupGetDynamicFileListW(HCSBC context, WCHAR** out, DWORD* size) {
  FAULT("CertSrvBackupGetDynamicFileList");
  if (!live(context)) return ERROR_INVALID_HANDLE;
  gService.log("CertSrvBackupGetDynamicFileListW");
  return list("dynamic", out, size);
}

// Accepts a restore context too, while CertSrvRestoreEnd refuses a backup one.
HRESULT CertSrvBackupEnd(HCSBC context) {
  FAULT("CertSrvBackupEnd");
  Context* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  gService.log("CertSrvBackupEnd");
  gService.end(c);
  return 0;
}

void CertSrvBackupFree(PVOID buffer) { free(buffer); }

// The service must be stopped, so a restore does not begin against a running server. begin(true)
// asks for the restore kind, which the restore calls test through c->restore.
HRESULT CertSrvRestorePrepareW(LPCWSTR server, ULONG flags, HCSBC* context) {
  FAULT("CertSrvRestorePrepare");
  if (!context) return ERROR_INVALID_PARAMETER;
  *context = nullptr;
  if (!isThisComputer(server)) return ERROR_BAD_NETPATH;
  if (gService.online()) return ERROR_SERVICE_ALREADY_RUNNING;
  Context* c = gService.begin(true);
  if (!c) return ERROR_NOT_ENOUGH_MEMORY;
  *context = c;
  gService.log("CertSrvRestorePrepareW " + text(server) + " " + std::to_string(flags));
  return 0;
}

// Nothing is moved or replaced; the arguments go into the call log on one line. Two map rows, a to
// b and c to d, are written as a>b;c>d, and a null string as empty.
HRESULT CertSrvRestoreRegisterW(HCSBC context, LPCWSTR checkpointDir, LPCWSTR logPath, CSEDB_RSTMAPW* map,
                                LONG mapCount, LPCWSTR backupLogPath, ULONG lowGeneration, ULONG highGeneration) {
  FAULT("CertSrvRestoreRegister");
  Context* c = live(context);
  if (!c || !c->restore) return ERROR_INVALID_HANDLE;
  // A null map is fine with a count of 0; a negative count is refused before the loop.
  if (mapCount < 0 || (mapCount && !map)) return ERROR_INVALID_PARAMETER;
  std::string m;
  for (LONG i = 0; i < mapCount; ++i)
    m += (i ? ";" : "") + text(map[i].pwszDatabaseName) + ">" + text(map[i].pwszNewDatabaseName);
  gService.log("CertSrvRestoreRegisterW " + text(checkpointDir) + "|" + text(logPath) + "|" + m + "|" +
               std::to_string(mapCount) + "|" + text(backupLogPath) + "|" + std::to_string(lowGeneration) + "|" +
               std::to_string(highGeneration));
  return 0;
}

// result is logged, not acted on, so a failed restore still returns 0 here.
HRESULT CertSrvRestoreRegisterComplete(HCSBC context, HRESULT result) {
  FAULT("CertSrvRestoreRegisterComplete");
  Context* c = live(context);
  if (!c || !c->restore) return ERROR_INVALID_HANDLE;
  gService.log("CertSrvRestoreRegisterComplete " + std::to_string(result));
  return 0;
}

HRESULT CertSrvRestoreEnd(HCSBC context) {
  FAULT("CertSrvRestoreEnd");
  Context* c = live(context);
  if (!c || !c->restore) return ERROR_INVALID_HANDLE;
  gService.log("CertSrvRestoreEnd");
  gService.end(c);
  return 0;
}

// The outputs are cleared before the refusal, so the caller finds no block to free. The call is
// logged even though it fails.
HRESULT CertSrvServerControlW(LPCWSTR server, DWORD control, DWORD* size, BYTE** out) {
  FAULT("CertSrvServerControl");
  if (size) *size = 0;
  if (out) *out = nullptr;
  gService.log("CertSrvServerControlW " + text(server) + " " + std::to_string(control));
  return ERROR_CALL_NOT_IMPLEMENTED;
}

// ---- the host's side ----

void hostSetCertServer(const HostCertServer& cs) {
  update(kFile, [&](Store& s) {
    s.set("online", cs.online ? "1" : "0");
    // Cleared first so the lists are replaced, not appended to, when the host sets the server
    // twice. "call" is not named here, so recorded calls stay.
    for (const char* k : {"database", "log", "dynamic", "location"}) s.clear(k);
    for (const auto& e : cs.databaseNames) s.add("database", e);
    for (const auto& e : cs.logNames) s.add("log", e);
    for (const auto& e : cs.dynamicNames) s.add("dynamic", e);
    for (const auto& e : cs.locations) s.add("location", e);
  });
}

HostCertServer hostCertServer() {
  const Store s = read(kFile);
  HostCertServer cs;
  cs.online = flag(s, "online", false);
  cs.databaseNames = s.all("database");
  cs.logNames = s.all("log");
  cs.dynamicNames = s.all("dynamic");
  cs.locations = s.all("location");
  return cs;
}

std::vector<std::string> hostCertServerCalls() { return read(kFile).all("call"); }
int hostCertServerContexts() { return gLive.load(); }
