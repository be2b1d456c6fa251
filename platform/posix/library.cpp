// Libraries: the stand-in libraries of the simulated host, and Linux shared
// objects found by Windows name on its drives.
#include <dlfcn.h>
#include <sys/stat.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unistd.h>
#include "fsint.h"
#include "builtin.h"
#include "orva/host.h"

namespace {

struct Module {
  static constexpr uint32_t kMagic = 0x4C444F4D;  // "MODL"
  uint32_t magic = kMagic;
  std::string key;   // normalised name of a stand-in, or the real path
  void* dl = nullptr;
  bool shared = false;  // a Linux shared object
  bool pinned = false;  // never unloaded
  bool noThreadCalls = false;  // DisableThreadLibraryCalls was called
  int refs = 0;
};

// A shared object's DllMain, when it exports one.
typedef BOOL (*DllMainFn)(HMODULE, DWORD, LPVOID);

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

// A name with a path ("x\\y", "C:y") names one file and is not searched for.
bool hasSeparator(std::u16string_view n) { return n.find_first_of(u"\\/:") != std::u16string_view::npos; }

// A library's file name as LoadLibrary completes it: ".dll" for a last
// part without an extension, none for one ending in a dot.
std::u16string fileNameOf(std::u16string_view name) {
  std::u16string n(name);
  size_t leaf = n.find_last_of(u"\\/");
  leaf = leaf == std::u16string::npos ? 0 : leaf + 1;
  if (!n.empty() && n.back() == '.')
    n.pop_back();
  else if (n.find('.', leaf) == std::u16string::npos)
    n += u".dll";
  return n;
}

// A file the host placed for a stand-in (hostPlaceLibrary) begins with this
// line, followed by the stand-in's name and a newline.
constexpr char kStandInMark[] = "ORVA stand-in library: ";

// The stand-in a file stands for (normalised), "" for any other file.
std::string standInOfFile(const std::string& real) {
  FILE* f = fopen(real.c_str(), "rb");
  if (!f) return {};
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  const size_t mark = sizeof kStandInMark - 1;
  if (n <= mark || memcmp(buf, kStandInMark, mark) != 0) return {};
  std::string name(buf + mark, n - mark);
  size_t end = name.find('\n');
  if (end == std::string::npos) return {};
  name.resize(end);
  return name.empty() ? std::string() : normalise(name);
}

// The Linux file of a Windows name, when it is an existing file.
bool fileAt(std::u16string_view name, std::string& real) {
  orva::fs::WinName n;
  orva::fs::Found f;
  if (orva::fs::lookup(name, n, f) != 0 || !f.exists || !S_ISREG(f.st.st_mode)) return false;
  char buf[PATH_MAX];
  real = realpath(f.path.c_str(), buf) ? buf : f.path;
  return true;
}

std::string programFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return orva::fs::parentOf(buf);
}

// The file a name loads.  A name with a path names that file alone (through
// the drive links and shares, relative names from the current directory).
// A bare name is searched for as Windows does: the program's folder, the
// system directory, the Windows directory, then the current directory;
// never the Linux working directory, PATH or the loader's own search.
bool findLibraryFile(std::u16string_view name, std::string& real) {
  std::u16string file = fileNameOf(name);
  if (hasSeparator(name)) return fileAt(file, real);
  std::string dir = programFolder();
  if (!dir.empty()) {
    std::string m = orva::fs::matchEntry(dir, file);
    struct stat st;
    char buf[PATH_MAX];
    if (!m.empty() && stat((dir + "/" + m).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      real = realpath((dir + "/" + m).c_str(), buf) ? buf : dir + "/" + m;
      return true;
    }
  }
  char sys[MAX_PATH], win[MAX_PATH];
  UINT ns = GetSystemDirectoryA(sys, sizeof sys), nw = GetWindowsDirectoryA(win, sizeof win);
  for (auto [d, n] : {std::pair<const char*, UINT>{sys, ns}, {win, nw}, {".", 1u}}) {
    if (n == 0 || n >= MAX_PATH) continue;
    std::u16string full = orva::fs::fromUtf8(std::string(d, n));
    if (full.back() != '\\') full += u'\\';
    if (fileAt(full + file, real)) return true;
  }
  return false;
}

HMODULE load(LPCSTR nameA, LPCWSTR nameW) {
  if (!nameA && !nameW) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD e = hostFaultHit("LoadLibrary")) {
    SetLastError(e);
    return nullptr;
  }
  std::u16string name;
  if (nameA) {
    if (DWORD e = orva::fs::nameIn(nameA, name)) {
      SetLastError(e);
      return nullptr;
    }
  } else {
    name = reinterpret_cast<const char16_t*>(nameW);
  }
  Registry& r = reg();
  std::string key = normalise(orva::fs::toUtf8(name));
  {
    std::lock_guard<std::mutex> g(r.m);
    auto lib = r.libs.find(key);
    if (key == ".dll" || (lib != r.libs.end() && lib->second.hidden)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // Stand-ins are the system's own libraries: a bare name finds them
    // before any file.
    if (lib != r.libs.end() && !hasSeparator(name)) {
      Module* m = moduleFor(r, key, false);
      if (!m->pinned) ++m->refs;
      SetLastError(ERROR_SUCCESS);
      return m;
    }
  }
  std::string real;
  bool found = findLibraryFile(name, real);
  const std::string standIn = found ? standInOfFile(real) : std::string();
  std::lock_guard<std::mutex> g(r.m);
  if (!standIn.empty()) {
    // The file is the stand-in's image on disk: the stand-in loads, or the
    // library it needs is missing.
    auto lib = r.libs.find(standIn);
    if (lib == r.libs.end() || lib->second.hidden) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    Module* m = moduleFor(r, standIn, false);
    if (!m->pinned) ++m->refs;
    SetLastError(ERROR_SUCCESS);
    return m;
  }
  if (found) {
    Module* m = moduleFor(r, real, true);
    if (m->refs == 0) {
      m->dl = dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!m->dl) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
      }
      m->noThreadCalls = false;
      if (auto entry = reinterpret_cast<DllMainFn>(dlsym(m->dl, "DllMain"));
          entry && !entry(m, DLL_PROCESS_ATTACH, nullptr)) {
        dlclose(m->dl);
        m->dl = nullptr;
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
      }
    }
    ++m->refs;
    SetLastError(ERROR_SUCCESS);
    return m;
  }
  auto lib = r.libs.find(key);
  if (lib == r.libs.end()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Module* m = moduleFor(r, key, false);
  if (!m->pinned) ++m->refs;
  SetLastError(ERROR_SUCCESS);
  return m;
}

HMODULE moduleHandle(LPCSTR nameA, LPCWSTR nameW) {
  Registry& r = reg();
  if (!nameA && !nameW) return &r.exe;
  std::u16string name = nameA ? orva::fs::textIn(nameA) : std::u16string(reinterpret_cast<const char16_t*>(nameW));
  std::string key = normalise(orva::fs::toUtf8(name)), real;
  if (hasSeparator(name) && fileAt(fileNameOf(name), real)) {
    std::string standIn = standInOfFile(real);
    key = standIn.empty() ? real : standIn;
  }
  std::lock_guard<std::mutex> g(r.m);
  auto lib = r.libs.find(normalise(key));
  bool hidden = lib != r.libs.end() && lib->second.hidden;
  Module* found = nullptr;
  if (auto it = r.modules.find(key); it != r.modules.end() && it->second->refs > 0) found = it->second;
  // A bare name also finds a loaded file of that name.
  if (!found && !hasSeparator(name))
    for (auto& [k, m] : r.modules)
      if (m->shared && m->refs > 0 && normalise(k) == key) found = m;
  if (!found || hidden) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return found;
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

bool hostPlaceLibrary(const char* windowsPath, const char* library) {
  if (!windowsPath || !library || !*library) return false;
  std::string at = hostLinuxPath(windowsPath);
  if (at.empty()) return false;
  std::string folder = orva::fs::parentOf(at);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  FILE* f = fopen(at.c_str(), "wb");
  if (!f) return false;
  bool ok = fprintf(f, "%s%s\n", kStandInMark, library) > 0;
  return fclose(f) == 0 && ok;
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

HMODULE LoadLibraryA(LPCSTR name) { return load(name, nullptr); }

HMODULE LoadLibraryW(LPCWSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return load(nullptr, name);
}

HMODULE LoadLibraryExA(LPCSTR name, HANDLE, DWORD) { return load(name, nullptr); }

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
    if (auto entry = reinterpret_cast<DllMainFn>(dlsym(m->dl, "DllMain"))) entry(m, DLL_PROCESS_DETACH, nullptr);
    dlclose(m->dl);
    m->dl = nullptr;
  }
  return TRUE;
}

HMODULE GetModuleHandleA(LPCSTR name) { return moduleHandle(name, nullptr); }

HMODULE GetModuleHandleW(LPCWSTR name) { return moduleHandle(nullptr, name); }

BOOL DisableThreadLibraryCalls(HMODULE h) {
  if (DWORD e = hostFaultHit("DisableThreadLibraryCalls")) return SetLastError(e), FALSE;
  Module* m = asModule(h);
  if (!m || !m->shared || !m->dl) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  m->noThreadCalls = true;
  return TRUE;
}

bool hostLibraryThreadCallsOff(HMODULE h) {
  Module* m = asModule(h);
  return m && m->noThreadCalls;
}
