// Directory search with Windows wildcards (FindFirstFile, FindNextFile,
// FindClose) and the short and long forms of names.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include "fsint.h"
#include "orva/host.h"

using namespace orva::fs;
using namespace orva::k;

namespace {
struct Item {
  std::u16string name, shortName;
  std::string path;  // Linux path to stat
  std::string leaf;  // its name in the listed folder ("" for "." and "..")
};

struct KFind : KObject {
  std::vector<Item> items;
  size_t next = 0;
  // The folder listed, so that each entry found primes the lookup cache.
  Found dirFound;
  // Its full name with a closing '\', "" when its entries are not remembered.
  std::u16string dirFull;
  WinName dirName;  // its parse, when its entries' names parse as they read
  unsigned dirPlain = 0;  // parsesAsItself(dirName)
  // The folder held open while listing: its entries are looked at relative
  // to it, one name to resolve instead of the whole path.
  int dirFd = -1;
  KFind() : KObject(KType::Other) {}
  ~KFind() override {
    if (dirFd >= 0) close(dirFd);
  }
};

struct Entry {
  DWORD attrs = 0;
  DWORD tag = 0;
  FILETIME created{}, accessed{}, written{};
  ULONGLONG size = 0;
};

// The names of an entry's extended attributes, resolved from the listed
// folder (one name instead of the whole path); by the whole path where the
// kernel has no listxattrat.
ssize_t listNames(int dirFd, const Item& it, char* names, size_t n) {
  if (xattrsOff()) return -1;
#ifdef __x86_64__
  static std::atomic<bool> noAt{false};
  if (dirFd >= 0 && !it.leaf.empty() && !noAt.load(std::memory_order_relaxed)) {
    long r = syscall(465 /* listxattrat */, dirFd, it.leaf.c_str(), 0u, names, n);
    // A kernel before 6.13, or a filter that refuses calls it does not know.
    if (r >= 0 || (errno != ENOSYS && errno != EPERM)) return (ssize_t)r;
    noAt = true;
  }
#endif
  return listxattr(it.path.c_str(), names, n);
}

// One statx gives what stat and the creation time would take two calls for.
// `link`: the entry itself is a symbolic link (st is what it names).
bool statItem(const Item& it, int dirFd, Entry& e, struct stat& st, bool& link) {
  struct statx sx;
  bool birth = false;
  struct timespec btime {};
  const bool relative = dirFd >= 0 && !it.leaf.empty();
  const int at = relative ? dirFd : AT_FDCWD;
  const char* name = relative ? it.leaf.c_str() : it.path.c_str();
  const unsigned want = STATX_BASIC_STATS | STATX_BTIME;
  int r = statx(at, name, AT_SYMLINK_NOFOLLOW, want, &sx);
  link = r == 0 && S_ISLNK(sx.stx_mode);
  if (link) r = statx(at, name, 0, want, &sx);
  if (r == 0) {
    st = statOfStatx(sx);
    birth = (sx.stx_mask & STATX_BTIME) != 0;
    btime = {(time_t)sx.stx_btime.tv_sec, (long)sx.stx_btime.tv_nsec};
  } else if (lstat(it.path.c_str(), &st) != 0) {
    return false;
  }
  // Which of the layer's extended attributes the entry has: most have
  // none, and then neither needs reading (now or by the calls that follow).
  Stored s;
  char names[512];
  const bool xattrs = userXattrs(it.path, st.st_dev);
  // Seen with neither before, and unchanged since: no look at the names.
  const bool bare = xattrs && knownBare(st);
  ssize_t n = xattrs && !bare ? listNames(dirFd, it, names, sizeof names) : -1;
  if (bare) {
    // s stays empty; the record and descriptor reads answer from the memo.
  } else if (n >= 0) {
    bool attr = false, sd = false;
    for (ssize_t i = 0; i < n; i += (ssize_t)strlen(names + i) + 1) {
      attr = attr || strcmp(names + i, "user.orva.attr") == 0;
      sd = sd || strcmp(names + i, "user.orva.sd") == 0;
    }
    s = attr ? readStored(it.path, st) : Stored();
    if (!attr && !sd) {
      rememberBare(st);
    } else {
      if (!attr) rememberStored(st, s);
      if (!sd) rememberNoDescriptor(st);
    }
  } else {
    s = readStored(it.path, st);
  }
  e.attrs = attributesOf(st, s);
  if (s.has && s.created)
    e.created = ftOf(s.created);
  else
    e.created = ftOf(birth ? toFileTime(btime) : creationTime(it.path, st, s));
  e.accessed = ftOf(toFileTime(st.st_atim));
  e.written = ftOf(toFileTime(st.st_mtim));
  e.size = S_ISDIR(st.st_mode) ? 0 : (ULONGLONG)st.st_size;
  e.tag = (e.attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? s.tag : 0;
  return true;
}

template <class Data>
void fillCommon(const Entry& e, Data* d) {
  d->dwFileAttributes = e.attrs;
  d->ftCreationTime = e.created;
  d->ftLastAccessTime = e.accessed;
  d->ftLastWriteTime = e.written;
  d->nFileSizeHigh = (DWORD)(e.size >> 32);
  d->nFileSizeLow = (DWORD)e.size;
  d->dwReserved0 = e.tag;
  d->dwReserved1 = 0;
}

void fill(const Entry& e, const Item& it, WIN32_FIND_DATAW* d) {
  *d = WIN32_FIND_DATAW{};
  fillCommon(e, d);
  const size_t n = std::min<size_t>(it.name.size(), MAX_PATH - 1), s = std::min<size_t>(it.shortName.size(), 13);
  std::copy(it.name.begin(), it.name.begin() + n, reinterpret_cast<char16_t*>(d->cFileName));
  std::copy(it.shortName.begin(), it.shortName.begin() + s, reinterpret_cast<char16_t*>(d->cAlternateFileName));
}

void fill(const Entry& e, const Item& it, WIN32_FIND_DATAA* d) {
  *d = WIN32_FIND_DATAA{};
  fillCommon(e, d);
  std::string n = textOut(it.name), s = textOut(it.shortName);
  memcpy(d->cFileName, n.data(), std::min<size_t>(n.size(), MAX_PATH - 1));
  memcpy(d->cAlternateFileName, s.data(), std::min<size_t>(s.size(), 13));
}

DWORD findFirst(const std::u16string& pattern, KFind*& out) {
  WinName n;
  if (DWORD e = parseName(pattern, n, kWild)) return e;
  if (DWORD e = checkLength(pattern, n)) return e;
  if (n.kind == WinName::Device || n.parts.empty() || n.trailingSep) return ERROR_FILE_NOT_FOUND;
  std::u16string last = n.parts.back();
  CallScope scope;
  const bool plain = !hasWild(last) && last.back() != '.';
  // A plain name is looked up itself first: a miss in a watched folder is
  // known without a look at the folder, and is kept for the name's next calls.
  Found named;
  const bool looked = plain && (n.kind == WinName::Drive || n.kind == WinName::Volume) && !n.hasStream &&
                      n.parts.size() >= 2 && findName(n, named, false) == 0;
  if (looked && !named.exists && named.parentExists && !named.parentIsFile) return ERROR_FILE_NOT_FOUND;
  WinName dn = n;
  dn.parts.pop_back();
  Found d;
  // Only the folder's kind and way are used: its times may be behind.
  if (DWORD e = findName(dn, d, true, true)) return e;
  if (!d.exists) return ERROR_PATH_NOT_FOUND;
  if (!S_ISDIR(d.st.st_mode)) return ERROR_DIRECTORY;
  std::string dir = d.path == "/" ? "" : d.path;
  auto* k = new KFind();
  k->dirFound = d;
  if ((dn.kind == WinName::Drive || dn.kind == WinName::Volume) && !dn.hasStream) {
    k->dirFull = dn.full();
    k->dirPlain = parsesAsItself(dn);
    if (k->dirPlain) k->dirName = dn;
    if (k->dirFull.empty() || k->dirFull.back() != u'\\') k->dirFull += u'\\';
  }
  // A name ending in '.' matches the same name without an extension.
  if (plain) {
    struct stat st;
    std::string disk;
    // The name's own answer gives its name on disk when it lies in this folder.
    if (looked && named.exists && named.path.size() > dir.size() + 1 &&
        named.path.compare(0, dir.size(), dir) == 0 && named.path[dir.size()] == '/' &&
        named.path.find('/', dir.size() + 1) == std::string::npos)
      disk = named.path.substr(dir.size() + 1);
    else if (lstat((dir + "/" + (disk = toUtf8(last))).c_str(), &st) != 0)
      disk = matchEntry(d.path, last);
    if (disk.empty()) {
      k->release();
      return ERROR_FILE_NOT_FOUND;
    }
    std::u16string name = fromUtf8(disk);
    // A valid 8.3 name has no other form: no need to look at the listing.
    std::u16string alt = is83(name) ? std::u16string() : shortNameIn(d.path, name);
    k->items.push_back({std::move(name), std::move(alt), dir + "/" + disk, ""});
  } else {
    std::vector<DirEntry> entries;
    if (DWORD e = listFolder(d.path, entries)) {
      k->release();
      return e;
    }
    if (!isRoot(dn)) {
      if (wildMatch(last, u".")) k->items.push_back({u".", u"", d.path, ""});
      if (wildMatch(last, u"..")) k->items.push_back({u"..", u"", parentOf(d.path), ""});
    }
    k->items.reserve(k->items.size() + entries.size());
    for (auto& e : entries)
      if (wildMatch(last, e.name) || (!e.shortName.empty() && wildMatch(last, e.shortName))) {
        // The listing is this search's own copy: its texts move over.
        std::string path;
        path.reserve(dir.size() + 1 + e.disk.size());
        path += dir;
        path += '/';
        path += e.disk;
        k->items.push_back({std::move(e.name), std::move(e.shortName), std::move(path), std::move(e.disk)});
      }
    if (k->items.size() > 2) k->dirFd = open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  out = k;
  return 0;
}

// What a later call on the entry's name would find.
void prime(KFind* k, Item& it, const struct stat& st, bool link, unsigned events) {
  if (it.name == u"." || it.name == u".." || k->dirFull.empty()) return;
  // A Linux name with a '\\' in it reads as a path: its Windows name leads
  // elsewhere (into a folder), never to this entry.
  if (it.name.find(u'\\') != std::u16string::npos) return;
  // Built in the thread's own answer and name, whose texts keep their room
  // from one entry to the next (copy assignments reuse it).
  static const Found blank;
  thread_local Found f;
  thread_local std::u16string full;
  f = blank;
  f.root = k->dirFound.root;
  f.path = it.path;
  f.exists = f.parentExists = true;
  f.st = st;
  f.vol = k->dirFound.vol;
  f.volRoot = k->dirFound.volRoot;
  f.direct = k->dirFound.direct && !link && !k->dirFound.atMountPoint;
  full.assign(k->dirFull);
  full += it.name;
  if (k->dirPlain) rememberParsed(k->dirName, k->dirPlain, full, it.name);
  rememberFoundAs(full, f, events);
}

template <class Data>
BOOL nextItem(KFind* k, Data* d) {
  while (k->next < k->items.size()) {
    Entry e;
    struct stat st;
    bool link = false;
    Item& it = k->items[k->next++];
    const unsigned events = watchEvents();
    if (statItem(it, k->dirFd, e, st, link)) {
      fill(e, it, d);
      prime(k, it, st, link, events);
      return TRUE;
    }
  }
  SetLastError(ERROR_NO_MORE_FILES);
  return FALSE;
}

template <class Data>
HANDLE first(const std::u16string& pattern, Data* d) {
  if (!d) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  KFind* k = nullptr;
  if (DWORD e = findFirst(pattern, k)) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  if (!nextItem(k, d)) {
    k->release();
    SetLastError(ERROR_FILE_NOT_FOUND);  // everything matched went away meanwhile
    return INVALID_HANDLE_VALUE;
  }
  return k;
}

KFind* findOf(HANDLE h) {
  KFind* k = dynamic_cast<KFind*>(fromHandle(h));
  if (!k) SetLastError(ERROR_INVALID_HANDLE);
  return k;
}

// The name with each part in its short (or long) form.
DWORD nameForm(const std::u16string& in, bool shortForm, std::u16string& out) {
  WinName n;
  Found f;
  if (DWORD e = lookup(in, n, f)) return e;
  if (n.kind == WinName::Device) return ERROR_INVALID_PARAMETER;
  if (!f.exists) return missingError(f);
  out = n.root();
  std::string cur = f.root == "/" ? "" : f.root;
  for (size_t i = 0; i < n.parts.size(); ++i) {
    std::string disk = toUtf8(n.parts[i]);
    struct stat st;
    if (lstat((cur + "/" + disk).c_str(), &st) != 0) disk = matchEntry(cur.empty() ? "/" : cur, n.parts[i]);
    std::u16string name = fromUtf8(disk);
    std::u16string s = shortForm && !is83(name) ? shortNameIn(cur.empty() ? "/" : cur, name) : std::u16string();
    if (i) out += u'\\';
    out += s.empty() ? name : s;
    cur += "/" + disk;
  }
  if (n.trailingSep && !n.parts.empty()) out += u'\\';
  return 0;
}
}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (DWORD e = hostFaultHit("FindFirstFile")) return SetLastError(e), INVALID_HANDLE_VALUE;
  if (!isNt()) return SetLastError(ERROR_CALL_NOT_IMPLEMENTED), INVALID_HANDLE_VALUE;
  if (!pattern) return SetLastError(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
  return first(std::u16string(reinterpret_cast<const char16_t*>(pattern)), data);
}

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (DWORD e = hostFaultHit("FindFirstFile")) return SetLastError(e), INVALID_HANDLE_VALUE;
  std::u16string w;
  if (DWORD e = nameIn(pattern, w)) return SetLastError(e), INVALID_HANDLE_VALUE;
  return first(w, data);
}

BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) {
  if (DWORD e = hostFaultHit("FindNextFile")) return SetLastError(e), FALSE;
  KFind* k = findOf(h);
  if (!k) return FALSE;
  if (!data) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  return nextItem(k, data);
}

BOOL FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) {
  if (DWORD e = hostFaultHit("FindNextFile")) return SetLastError(e), FALSE;
  KFind* k = findOf(h);
  if (!k) return FALSE;
  if (!data) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  return nextItem(k, data);
}

BOOL FindClose(HANDLE h) {
  if (DWORD e = hostFaultHit("FindClose")) return SetLastError(e), FALSE;
  KFind* k = findOf(h);
  if (!k) return FALSE;
  k->release();
  return TRUE;
}

DWORD GetShortPathNameW(LPCWSTR name, LPWSTR buf, DWORD size) {
  if (DWORD e = hostFaultHit("GetShortPathName")) return SetLastError(e), 0;
  if (!isNt()) return SetLastError(ERROR_CALL_NOT_IMPLEMENTED), 0;
  if (!name) return SetLastError(ERROR_INVALID_PARAMETER), 0;
  std::u16string out;
  if (DWORD e = nameForm(reinterpret_cast<const char16_t*>(name), true, out)) return SetLastError(e), 0;
  return putText(out, buf, size);
}

DWORD GetShortPathNameA(LPCSTR name, LPSTR buf, DWORD size) {
  if (DWORD e = hostFaultHit("GetShortPathName")) return SetLastError(e), 0;
  std::u16string w, out;
  if (DWORD e = nameIn(name, w)) return SetLastError(e), 0;
  if (DWORD e = nameForm(w, true, out)) return SetLastError(e), 0;
  return putText(textOut(out), buf, size);
}

DWORD GetLongPathNameW(LPCWSTR name, LPWSTR buf, DWORD size) {
  if (DWORD e = hostFaultHit("GetLongPathName")) return SetLastError(e), 0;
  if (!isNt()) return SetLastError(ERROR_CALL_NOT_IMPLEMENTED), 0;
  if (!name) return SetLastError(ERROR_INVALID_PARAMETER), 0;
  std::u16string out;
  if (DWORD e = nameForm(reinterpret_cast<const char16_t*>(name), false, out)) return SetLastError(e), 0;
  return putText(out, buf, size);
}

DWORD GetLongPathNameA(LPCSTR name, LPSTR buf, DWORD size) {
  if (DWORD e = hostFaultHit("GetLongPathName")) return SetLastError(e), 0;
  std::u16string w, out;
  if (DWORD e = nameIn(name, w)) return SetLastError(e), 0;
  if (DWORD e = nameForm(w, false, out)) return SetLastError(e), 0;
  return putText(textOut(out), buf, size);
}
