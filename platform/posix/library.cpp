// Libraries: the stand-in libraries of the simulated host and Linux shared
// objects loaded by path.
#include <dlfcn.h>
#include <sys/stat.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include "builtin.h"
#include "orva/host.h"
#include "shm.h"

namespace {

struct Module {
  static constexpr uint32_t kMagic = 0x4C444F4D;  // "MODL"
  uint32_t magic = kMagic;
  std::string key;   // normalised name of a stand-in, or the real path
  void* dl = nullptr;
  bool shared = false;  // a Linux shared object
  bool pinned = false;  // never unloaded
  int refs = 0;
};

struct Library {
  std::map<std::string, void*> exports;
  bool hidden = false;
};

struct Registry {
  std::mutex m;
  std::map<std::string, Library> libs;                    // by normalised name
  std::set<std::pair<std::string, std::string>> hiddenFns;
  std::map<std::string, Module*> modules;                 // by key; kept for good
  Module exe;
  Registry();
};

void showAll();

std::string normalise(std::string_view name) {
  size_t slash = name.find_last_of("\\/");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string n(name);
  for (auto& c : n)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  if (!n.empty() && n.back() == '.')
    n.pop_back();
  else if (n.find('.') == std::string::npos)
    n += ".dll";
  return n;
}

Registry& reg();

Module* moduleFor(Registry& r, const std::string& key, bool shared) {
  Module*& m = r.modules[key];
  if (!m) {
    m = new Module();
    m->key = key;
    m->shared = shared;
  }
  return m;
}

Registry::Registry() {
  exe.key = "";
  exe.pinned = true;
  exe.refs = 1;
  hostOnReset(showAll);
}

Registry& reg() {
  static Registry* r = [] {
    auto* x = new Registry();
    // The module every process has.
    Library& k = x->libs["kernel32.dll"];
    k.exports["LoadLibraryA"] = reinterpret_cast<void*>(&LoadLibraryA);
    k.exports["LoadLibraryW"] = reinterpret_cast<void*>(&LoadLibraryW);
    k.exports["GetProcAddress"] = reinterpret_cast<void*>(&GetProcAddress);
    k.exports["FreeLibrary"] = reinterpret_cast<void*>(&FreeLibrary);
    k.exports["GetModuleHandleA"] = reinterpret_cast<void*>(&GetModuleHandleA);
    for (const auto& [lib, exports] : builtinLibraries())
      for (const auto& e : exports) x->libs[normalise(lib)].exports[e.name] = e.proc;
    Module* m = moduleFor(*x, "kernel32.dll", false);
    m->pinned = true;
    m->refs = 1;
    return x;
  }();
  return *r;
}

void showAll() {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.m);
  for (auto& [name, lib] : r.libs) lib.hidden = false;
  r.hiddenFns.clear();
}

Module* asModule(HMODULE h) {
  auto v = reinterpret_cast<uintptr_t>(h);
  if (v < 4096 || (v & 7) != 0) return nullptr;
  auto* m = static_cast<Module*>(h);
  return m->magic == Module::kMagic ? m : nullptr;
}

// The Linux file a name stands for, when it is a path to one.
bool linuxFile(const char* name, std::string& real) {
  std::string p(name);
  if (p.find_first_of("\\/") == std::string::npos) return false;
  for (auto& c : p)
    if (c == '\\') c = '/';
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[PATH_MAX];
  real = realpath(p.c_str(), buf) ? buf : p;
  return true;
}

HMODULE load(const char* name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD e = hostFaultHit("LoadLibrary")) {
    SetLastError(e);
    return nullptr;
  }
  Registry& r = reg();
  std::string real;
  if (linuxFile(name, real)) {
    std::lock_guard<std::mutex> g(r.m);
    auto lib = r.libs.find(normalise(real));
    if (lib != r.libs.end() && lib->second.hidden) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    Module* m = moduleFor(r, real, true);
    if (m->refs == 0) {
      m->dl = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!m->dl) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
      }
    }
    ++m->refs;
    SetLastError(ERROR_SUCCESS);
    return m;
  }
  std::string key = normalise(name);
  std::lock_guard<std::mutex> g(r.m);
  auto lib = r.libs.find(key);
  if (key == ".dll" || lib == r.libs.end() || lib->second.hidden) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Module* m = moduleFor(r, key, false);
  if (!m->pinned) ++m->refs;
  SetLastError(ERROR_SUCCESS);
  return m;
}

HMODULE moduleHandle(const char* name) {
  Registry& r = reg();
  if (!name) return &r.exe;
  std::string real;
  std::string key = linuxFile(name, real) ? real : normalise(name);
  std::lock_guard<std::mutex> g(r.m);
  auto it = r.modules.find(key);
  auto lib = r.libs.find(normalise(key));
  bool hidden = lib != r.libs.end() && lib->second.hidden;
  if (it == r.modules.end() || it->second->refs == 0 || hidden) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

}  // namespace

bool standInLibrary(const char* name) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.m);
  auto it = r.libs.find(normalise(name));
  return it != r.libs.end() && !it->second.hidden;
}

void hostRegisterLibrary(const char* library, const std::vector<HostExport>& exports) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.m);
  Library& lib = r.libs[normalise(library)];
  for (const auto& e : exports) lib.exports[e.name] = e.proc;
}

void hostHideLibrary(const char* library, bool hide) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.m);
  std::string key = normalise(library);
  if (hide)
    r.libs[key].hidden = true;
  else if (auto it = r.libs.find(key); it != r.libs.end())
    it->second.hidden = false;
}

void hostHideFunction(const char* library, const char* function, bool hide) {
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.m);
  auto k = std::make_pair(normalise(library), std::string(function));
  if (hide)
    r.hiddenFns.insert(k);
  else
    r.hiddenFns.erase(k);
}

using namespace orva::k;

HMODULE LoadLibraryA(LPCSTR name) { return load(name); }

HMODULE LoadLibraryW(LPCWSTR name) {
  std::string n = utf16ToUtf8(name);
  return load(name ? n.c_str() : nullptr);
}

HMODULE LoadLibraryExA(LPCSTR name, HANDLE, DWORD) { return load(name); }

FARPROC GetProcAddress(HMODULE h, LPCSTR name) {
  Registry& r = reg();
  Module* m = h ? asModule(h) : &r.exe;
  std::lock_guard<std::mutex> g(r.m);
  if (!m || m->refs == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  char byOrdinal[16];
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) {  // an ordinal: "#<n>" of a stand-in
    if (m->shared) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    snprintf(byOrdinal, sizeof byOrdinal, "#%u", (unsigned)reinterpret_cast<uintptr_t>(name));
    name = byOrdinal;
  }
  std::string lib = m->shared ? normalise(m->key) : m->key;
  if (r.hiddenFns.count({lib, name})) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* p = nullptr;
  if (m->shared) {
    p = dlsym(m->dl, name);
  } else if (auto it = r.libs.find(lib); it != r.libs.end()) {
    auto e = it->second.exports.find(name);
    if (e != it->second.exports.end()) p = e->second;
  }
  if (!p) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(p);
}

BOOL FreeLibrary(HMODULE h) {
  Module* m = asModule(h);
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.m);
  if (!m || m->refs == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (m->pinned) return TRUE;
  if (--m->refs == 0 && m->dl) {
    dlclose(m->dl);
    m->dl = nullptr;
  }
  return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR name) { return moduleHandle(name); }

HMODULE GetModuleHandleW(LPCWSTR name) {
  std::string n = utf16ToUtf8(name);
  return moduleHandle(name ? n.c_str() : nullptr);
}
