// The simulated host's directory and fault injection.
#include "orva/host.h"
#include <sys/stat.h>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <unistd.h>
#include <cctype>
#include <cstring>

namespace {
// Guards the directory and the reset hooks; faults have a lock of their own. The directory is
// resolved on first use and kept until hostReset forgets it, so a changed environment counts only
// after a reset.
std::mutex gHostM;
std::string gDir;
bool gDirSet = false;

struct Fault {
  DWORD err;
  int times;
  int skip = 0;  // calls that pass before the first failure
};
std::mutex gFaultM;
std::map<std::string, Fault> gFaults;
// Mirrors whether gFaults has entries, so hostFaultHit can return without taking the lock when no
// fault is set.
std::atomic<bool> gAnyFault{false};

// For "/a/b" this makes "/a", then "/a/b". Results are ignored because mkdir also fails on a
// prefix that exists.
void mkdirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
}
}  // namespace

const std::string& hostDirectory() {
  std::lock_guard<std::mutex> g(gHostM);
  if (!gDirSet) {
    const char* d = getenv("ORVA_HOST_DIR");
    if (d && *d) {
      gDir = d;
    } else {
      const char* xdg = getenv("XDG_STATE_HOME");
      const char* home = getenv("HOME");
      gDir = (xdg && *xdg) ? std::string(xdg) + "/orva/host" : std::string(home ? home : "/tmp") + "/.local/state/orva/host";
    }
    while (gDir.size() > 1 && gDir.back() == '/') gDir.pop_back();
    mkdirs(gDir);
    gDirSet = true;
  }
  return gDir;
}

std::vector<void (*)()>& resetHooks() {
  static std::vector<void (*)()> v;
  return v;
}

void hostOnReset(void (*fn)()) {
  std::lock_guard<std::mutex> g(gHostM);
  for (auto f : resetHooks())
    if (f == fn) return;
  resetHooks().push_back(fn);
}

void hostReset() {
  std::vector<void (*)()> hooks;
  {
    std::lock_guard<std::mutex> g(gHostM);
    gDirSet = false;
    gDir.clear();
    hooks = resetHooks();
  }
  // Run after gHostM is released: a hook may need a lock that another thread holds while calling
  // in here, as dropMapping does with gM.
  for (auto f : hooks) f();
}

std::string hostPath(const std::string& rel) { return hostDirectory() + "/" + rel; }

void hostFaultSet(const char* call, DWORD err, int times) {
  std::lock_guard<std::mutex> g(gFaultM);
  gFaults[call] = Fault{err, times};
  gAnyFault = true;
}

void hostFaultSetAfter(const char* call, DWORD err, int skip, int times) {
  std::lock_guard<std::mutex> g(gFaultM);
  gFaults[call] = Fault{err, times, skip};
  gAnyFault = true;
}

bool hostFaultPending(const char* call) {
  std::lock_guard<std::mutex> g(gFaultM);
  return gFaults.count(call) != 0;
}

void hostFaultClear(const char* call) {
  std::lock_guard<std::mutex> g(gFaultM);
  if (call)
    gFaults.erase(call);
  else
    gFaults.clear();
  gAnyFault = !gFaults.empty();
}

// With skip 2 and times 1, two calls return 0, the third returns the error and removes the entry.
// A times of 0 is not counted down, so that fault lasts until cleared or replaced.
DWORD hostFaultHit(const char* call) {
  if (!gAnyFault.load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> g(gFaultM);
  auto it = gFaults.find(call);
  if (it == gFaults.end()) return 0;
  if (it->second.skip > 0) {
    --it->second.skip;
    return 0;
  }
  DWORD e = it->second.err;
  if (it->second.times > 0 && --it->second.times == 0) gFaults.erase(it);
  gAnyFault = !gFaults.empty();
  return e;
}
