// The File Replication Service's backup-restore interface of the simulated
// host (winfrsbak.h, and the host's side in orva/hostsysbak.h).
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "orva/host.h"
#include "orva/hostsysbak.h"
#include "sysbak.h"
#include "win/winerror.h"
#include "win/winfrsbak.h"

using namespace orva::sysbak;

namespace {

// Simulates the FRS backup-restore calls on top of one state file, which holds whether the service
// runs, its replica sets and a log of calls. A caller initializes a context, fetches the sets into
// it, enumerates them by index, and passes the resulting set pointers to the query and restore
// calls until the context is destroyed. The host functions at the end write and read the same
// state file, so a test can prepare the service and then inspect what was called.
constexpr char kFile[] = "frs.state";
std::atomic<int> gLive{0};

struct Set {
  std::u16string directory;
  bool sysvol = false;
};
// Owns its Set objects; the set handles callers hold are these raw pointers, so they die with the
// context.
struct FrsContext {
  static constexpr uint32_t kMagic = 0x53525346;  // "FSRS"
  uint32_t magic = kMagic;
  DWORD flags = 0;
  // Tells "not fetched yet" from "fetched but empty": enumeration gives ERROR_INVALID_FUNCTION for
  // the first and ERROR_NO_MORE_ITEMS for the second.
  bool haveSets = false;
  std::vector<Set*> sets;
  ~FrsContext() {
    for (Set* s : sets) delete s;
  }
};

std::mutex gM;
std::set<const void*> gContexts;

// Looks the pointer up among the registered contexts before reading through it, so an unknown or
// already destroyed value yields null without being dereferenced.
FrsContext* live(PVOID c) {
  std::lock_guard<std::mutex> g(gM);
  if (!c || !gContexts.count(c)) return nullptr;
  auto* f = static_cast<FrsContext*>(c);
  return f->magic == FrsContext::kMagic ? f : nullptr;
}

// Only compares addresses, so a bad handle is never read; a set belonging to another context is
// not found.
Set* setOf(FrsContext* c, PVOID set) {
  for (Set* s : c->sets)
    if (s == set) return s;
  return nullptr;
}

// "directory" entries are "<0 or 1><path>": the SYSVOL flag, then the path.
std::vector<HostReplicaSet> setsOf(const Store& s) {
  std::vector<HostReplicaSet> out;
  for (const std::string& e : s.all("set")) {
    // An empty entry has no flag character to split off. For example, "1D:\sv" becomes directory
    // "D:\sv" with sysvol true.
    if (e.empty()) continue;
    out.push_back({e.substr(1), e[0] == '1'});
  }
  return out;
}

void log(const std::string& text) { logCall(kFile, text); }

// Returns from the enclosing function. Placed first in each call, it makes an injected error win
// over argument checks, with nothing changed or logged.
#define FAULT(name)                      \
  if (DWORD e_ = hostFaultHit(name)) return e_

}  // namespace

DWORD NtFrsApiInitializeBackupRestore(NtFrsApiErrorCallBack, DWORD flags, PVOID* context) {
  FAULT("NtFrsApiInitializeBackupRestore");
  if (!context) return ERROR_INVALID_PARAMETER;
  *context = nullptr;
  const bool backup = flags & NTFRSAPI_BUR_FLAGS_BACKUP, restore = flags & NTFRSAPI_BUR_FLAGS_RESTORE;
  // Equal means both flags or neither; exactly one mode must be chosen.
  if (backup == restore) return ERROR_INVALID_PARAMETER;
  // Without a stored "running" value the service counts as running.
  if (!flag(read(kFile), "running", true)) return ERROR_SERVICE_NOT_ACTIVE;
  auto* c = new (std::nothrow) FrsContext();
  if (!c) return ERROR_NOT_ENOUGH_MEMORY;
  c->flags = flags;
  {
    std::lock_guard<std::mutex> g(gM);
    gContexts.insert(c);
    ++gLive;
  }
  *context = c;
  char hexFlags[16];
  snprintf(hexFlags, sizeof hexFlags, "0x%x", (unsigned)flags);
  log(std::string("NtFrsApiInitializeBackupRestore ") + hexFlags);
  return 0;
}

DWORD NtFrsApiDestroyBackupRestore(PVOID* context, DWORD flags, HKEY* key, DWORD* keyPathSize, WCHAR* keyPath) {
  FAULT("NtFrsApiDestroyBackupRestore");
  if (!context) return ERROR_INVALID_PARAMETER;
  FrsContext* c = live(*context);
  if (!c) return ERROR_INVALID_HANDLE;
  // No registry key is ever handed out, so whichever outputs were passed are set to empty.
  if (key) *key = nullptr;
  if (keyPathSize) *keyPathSize = 0;
  if (keyPath) keyPath[0] = 0;
  {
    // Unregistered before the delete, so that later lookups reject the pointer.
    std::lock_guard<std::mutex> g(gM);
    gContexts.erase(c);
    --gLive;
  }
  c->magic = 0;
  delete c;
  *context = nullptr;
  log("NtFrsApiDestroyBackupRestore " + std::to_string(flags) + (key || keyPathSize || keyPath ? " key" : ""));
  return 0;
}

DWORD NtFrsApiGetBackupRestoreSets(PVOID context) {
  FAULT("NtFrsApiGetBackupRestoreSets");
  FrsContext* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  // Fetching again frees the earlier sets, so set pointers from a previous enumeration must not be
  // kept across this call.
  for (Set* s : c->sets) delete s;
  c->sets.clear();
  for (const HostReplicaSet& r : setsOf(read(kFile))) {
    auto* s = new (std::nothrow) Set{widen(r.directory), r.sysvol};
    if (!s) return ERROR_NOT_ENOUGH_MEMORY;
    c->sets.push_back(s);
  }
  c->haveSets = true;
  log("NtFrsApiGetBackupRestoreSets");
  return 0;
}

DWORD NtFrsApiEnumBackupRestoreSets(PVOID context, DWORD index, PVOID* set) {
  FAULT("NtFrsApiEnumBackupRestoreSets");
  FrsContext* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  if (!set) return ERROR_INVALID_PARAMETER;
  *set = nullptr;
  if (!c->haveSets) return ERROR_INVALID_FUNCTION;
  // Logged before the range check, so the final call that ends an enumeration appears in the log
  // too.
  log("NtFrsApiEnumBackupRestoreSets " + std::to_string(index));
  if (index >= c->sets.size()) return ERROR_NO_MORE_ITEMS;
  *set = c->sets[index];
  return 0;
}

DWORD NtFrsApiIsBackupRestoreSetASysvol(PVOID context, PVOID set, BOOL* isSysvol) {
  FAULT("NtFrsApiIsBackupRestoreSetASysvol");
  FrsContext* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  Set* s = setOf(c, set);
  if (!s || !isSysvol) return ERROR_INVALID_PARAMETER;
  *isSysvol = s->sysvol ? TRUE : FALSE;
  return 0;
}

DWORD NtFrsApiGetBackupRestoreSetDirectory(PVOID context, PVOID set, DWORD* size, WCHAR* dir) {
  FAULT("NtFrsApiGetBackupRestoreSetDirectory");
  FrsContext* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  Set* s = setOf(c, set);
  if (!s || !size) return ERROR_INVALID_PARAMETER;
  // In bytes, terminator included: a 5-character directory needs (5 + 1) * 2 = 12.
  const DWORD need = (DWORD)((s->directory.size() + 1) * sizeof(WCHAR));
  // A null buffer is a size query, whatever size was passed in.
  if (*size < need || !dir) {
    *size = need;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  memcpy(dir, s->directory.c_str(), need);
  *size = need;
  return 0;
}

DWORD NtFrsApiRestoringDirectory(PVOID context, PVOID set, DWORD flags) {
  FAULT("NtFrsApiRestoringDirectory");
  FrsContext* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  // The set is only validated and the call logged; no restore progress is kept, so the order of
  // start and finish is not checked.
  if (!setOf(c, set)) return ERROR_INVALID_PARAMETER;
  log("NtFrsApiRestoringDirectory " + std::to_string(flags));
  return 0;
}

DWORD NtFrsApiFinishedRestoringDirectory(PVOID context, PVOID set, DWORD flags) {
  FAULT("NtFrsApiFinishedRestoringDirectory");
  FrsContext* c = live(context);
  if (!c) return ERROR_INVALID_HANDLE;
  if (!setOf(c, set)) return ERROR_INVALID_PARAMETER;
  log("NtFrsApiFinishedRestoringDirectory " + std::to_string(flags));
  return 0;
}

// ---- the host's side ----

void hostSetFrs(const HostFrs& frs) {
  update(kFile, [&](Store& s) {
    s.set("running", frs.running ? "1" : "0");
    // Entries are added one by one, so the old list has to go first or the sets would accumulate.
    s.clear("set");
    for (const HostReplicaSet& r : frs.sets) s.add("set", std::string(r.sysvol ? "1" : "0") + r.directory);
  });
}

HostFrs hostFrs() {
  const Store s = read(kFile);
  HostFrs f;
  f.running = flag(s, "running", true);
  f.sets = setsOf(s);
  return f;
}

std::vector<std::string> hostFrsCalls() { return read(kFile).all("call"); }
int hostFrsContexts() { return gLive.load(); }

void hostClearSysBackupCalls() {
  // Empties the call logs of all three backup services, leaving their other state in place.
  for (const char* f : {"ntds.state", "certsrv.state", "frs.state"})
    update(f, [](Store& s) { s.clear("call"); });
}
