// Windows attributes and creation times that Linux files cannot hold: the
// extended attribute "user.orva.attr", or a side table in the host
// directory for file systems without user extended attributes.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>
#include "fsint.h"
#include "orva/host.h"

namespace orva::fs {
namespace {
constexpr const char* kXattr = "user.orva.attr";
constexpr long long kEpochDiff = 11644473600LL;

bool noXattrs(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == EPERM; }

std::string sidePath(const struct stat& st) {
  char b[64];
  snprintf(b, sizeof b, "attrstore/%llx-%llx", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
  return hostPath(b);
}

// "A=<hex attributes> C=<creation FILETIME> B=<birth ns>", then when set
// "T=<hex reparse tag>", "O=<32 hex object id>" and "S=<store id>"; B ties
// a side entry to its file so that a reused inode does not inherit it.
// The head as format() writes it, read without the scanner (a restore
// reads several records per file); false for any other text, which the
// scanner takes as before.
bool parseHead(const char* s, unsigned& a, unsigned long long& c, long long& b, int& used) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  if (s[0] != 'A' || s[1] != '=') return false;
  const char* p = s + 2;
  a = 0;
  for (int i = 0; i < 8; ++i, ++p) {
    int v = hex(*p);
    if (v < 0) return false;
    a = a << 4 | (unsigned)v;
  }
  if (p[0] != ' ' || p[1] != 'C' || p[2] != '=') return false;
  p += 3;
  c = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) c = c * 10 + (unsigned)(*p - '0');
  if (digits == 0 || digits > 19) return false;
  if (p[0] != ' ' || p[1] != 'B' || p[2] != '=') return false;
  p += 3;
  const bool neg = *p == '-';
  if (neg) ++p;
  unsigned long long ub = 0;
  digits = 0;
  for (; *p >= '0' && *p <= '9'; ++p, ++digits) ub = ub * 10 + (unsigned)(*p - '0');
  if (digits == 0 || digits > 19 || ub > (unsigned long long)LLONG_MAX) return false;
  b = neg ? -(long long)ub : (long long)ub;
  // What follows the number must end it as the scanner would.
  if (*p && *p != ' ' && *p != '\n') return false;
  used = (int)(p - s);
  return true;
}

bool parse(const char* s, Stored& out, long long* birth) {
  unsigned a = 0;
  unsigned long long c = 0;
  long long b = 0;
  int used = 0;
  int n = parseHead(s, a, c, b, used) ? 3 : sscanf(s, "A=%x C=%llu B=%lld%n", &a, &c, &b, &used);
  if (n < 2) return false;
  out.has = true;
  out.attrs = a & ~FILE_ATTRIBUTE_DIRECTORY;
  out.created = c;
  if (birth) *birth = n == 3 ? b : 0;
  if (n < 3) return true;
  for (const char* p = s + used; *p;) {
    while (*p == ' ') ++p;
    if (!p[0] || !p[1]) break;
    const char* v = p + 2;
    size_t len = strcspn(v, " \n");
    if (p[1] == '=') {
      if (p[0] == 'T') {
        out.tag = (DWORD)strtoul(v, nullptr, 16);
      } else if (p[0] == 'O' && len == 32) {
        out.hasObjectId = true;
        for (int i = 0; i < 16; ++i) {
          char hx[3] = {v[2 * i], v[2 * i + 1], 0};
          out.objectId[i] = (unsigned char)strtoul(hx, nullptr, 16);
        }
      } else if (p[0] == 'S' && len > 0 && len <= 32) {
        out.id.assign(v, len);
      }
    }
    p = v + len;
  }
  return true;
}

std::string format(const Stored& s, long long birth) {
  char buf[160];
  int n = snprintf(buf, sizeof buf, "A=%08X C=%llu B=%lld", (unsigned)(s.attrs & ~FILE_ATTRIBUTE_DIRECTORY),
                   (unsigned long long)s.created, birth);
  std::string out(buf, (size_t)n);
  if (s.tag) {
    snprintf(buf, sizeof buf, " T=%08X", (unsigned)s.tag);
    out += buf;
  }
  if (s.hasObjectId) {
    out += " O=";
    for (unsigned char b : s.objectId) {
      snprintf(buf, sizeof buf, "%02x", b);
      out += buf;
    }
  }
  if (!s.id.empty()) out += " S=" + s.id;
  return out;
}

long long birthOf(const std::string& path, const struct stat&) {
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME))
    return sx.stx_btime.tv_sec * 1000000000LL + sx.stx_btime.tv_nsec;
  return 0;  // no birth time: a reused inode cannot be told
}
}  // namespace

ULONGLONG toFileTime(const struct timespec& ts) {
  long long s = (long long)ts.tv_sec + hostClockOffset() + kEpochDiff;
  if (s < 0) return 0;
  return (ULONGLONG)s * 10000000ULL + (ULONGLONG)ts.tv_nsec / 100ULL;
}

struct timespec fromFileTime(ULONGLONG ft) {
  struct timespec ts;
  ts.tv_sec = (time_t)((long long)(ft / 10000000ULL) - kEpochDiff - hostClockOffset());
  ts.tv_nsec = (long)(ft % 10000000ULL) * 100;
  return ts;
}

ULONGLONG nowFileTime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return ftValue(ft);
}

namespace {
// Records read last, by inode, with the ctime they were read at (a change
// of the extended attribute changes the ctime; this process's own writes
// drop the entry).
struct StoredCacheEntry {
  struct timespec ctime;
  Stored s;
};
std::mutex gStoredM;
std::unordered_map<std::pair<dev_t, ino_t>, StoredCacheEntry, DevInoHash> gStoredCache;
std::map<dev_t, bool> gXattrDevs;
constexpr size_t kStoredCacheMax = 512;

bool sameCtime(const struct timespec& a, const struct stat& st) {
  return a.tv_sec == st.st_ctim.tv_sec && a.tv_nsec == st.st_ctim.tv_nsec;
}
}  // namespace

namespace {
// Open addressing, one slot per inode: a walk's lookups each touch one
// line of memory.  A slot whose ctime is {-1, -1} holds no answer.
struct BareSlot {
  dev_t dev;
  ino_t ino;
  struct timespec ctime;
};
constexpr size_t kBareSlots = 1u << 18;  // kept at most half full
std::vector<BareSlot> gBare;
size_t gBareUsed = 0;
// Moves on when an entry goes: the thread's last answer then no longer holds.
unsigned long long gBareGen = 0;
// The object this thread found bare last (a listed file is asked about by
// several calls in a row).
struct LastBare {
  unsigned long long gen = ~0ull;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {};
};
thread_local LastBare tLastBare;

// With gStoredM held: the slot of (dev, ino), or the free one it would take.
BareSlot* bareSlot(dev_t dev, ino_t ino) {
  if (gBare.empty()) return nullptr;
  size_t i = DevInoHash()({dev, ino}) & (kBareSlots - 1);
  for (;; i = (i + 1) & (kBareSlots - 1)) {
    BareSlot& b = gBare[i];
    if ((b.dev == dev && b.ino == ino) || (b.dev == 0 && b.ino == 0)) return &b;
  }
}
}  // namespace

bool knownBare(const struct stat& st) {
  std::lock_guard<std::mutex> g(gStoredM);
  LastBare& l = tLastBare;
  if (l.gen == gBareGen && l.dev == st.st_dev && l.ino == st.st_ino && sameCtime(l.ctime, st)) return true;
  const BareSlot* b = bareSlot(st.st_dev, st.st_ino);
  if (!b || b->ino != st.st_ino || b->dev != st.st_dev || !sameCtime(b->ctime, st)) return false;
  l = LastBare{gBareGen, st.st_dev, st.st_ino, st.st_ctim};
  return true;
}

void rememberBare(const struct stat& st) {
  if (st.st_dev == 0 && st.st_ino == 0) return;  // the free slot's key
  std::lock_guard<std::mutex> g(gStoredM);
  if (gBare.empty()) gBare.assign(kBareSlots, BareSlot{0, 0, {-1, -1}});
  if (gBareUsed >= kBareSlots / 2) {
    std::fill(gBare.begin(), gBare.end(), BareSlot{0, 0, {-1, -1}});
    gBareUsed = 0;
    ++gBareGen;
  }
  BareSlot* b = bareSlot(st.st_dev, st.st_ino);
  if (b->dev == 0 && b->ino == 0) ++gBareUsed;
  *b = BareSlot{st.st_dev, st.st_ino, st.st_ctim};
  tLastBare = LastBare{gBareGen, st.st_dev, st.st_ino, st.st_ctim};
}

void forgetBare(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> g(gStoredM);
  BareSlot* b = bareSlot(dev, ino);
  if (!b || b->ino != ino || b->dev != dev || b->ctime.tv_nsec < 0) return;
  b->ctime = {-1, -1};  // the key stays: the probe chains through it
  ++gBareGen;
}

bool anyBare() {
  std::lock_guard<std::mutex> g(gStoredM);
  return gBareUsed != 0;
}

void rememberStored(const struct stat& st, const Stored& s) {
  std::lock_guard<std::mutex> g(gStoredM);
  if (gStoredCache.size() >= kStoredCacheMax) gStoredCache.clear();
  gStoredCache[{st.st_dev, st.st_ino}] = StoredCacheEntry{st.st_ctim, s};
}

bool userXattrs(const std::string& path, dev_t dev) {
  if (xattrsOff()) return false;  // not cached: the fault is lifted again
  {
    std::lock_guard<std::mutex> g(gStoredM);
    auto it = gXattrDevs.find(dev);
    if (it != gXattrDevs.end()) return it->second;
  }
  char b[1];
  bool yes = xGet(path, kXattr, b, 0) >= 0 || !noXattrs(errno);
  std::lock_guard<std::mutex> g(gStoredM);
  gXattrDevs[dev] = yes;
  return yes;
}

static Stored sideStored(const std::string& path);

Stored readStored(const std::string& path, const struct stat& st) {
  {
    std::lock_guard<std::mutex> g(gStoredM);
    auto it = gStoredCache.find({st.st_dev, st.st_ino});
    if (it != gStoredCache.end() && sameCtime(it->second.ctime, st)) return it->second.s;
  }
  if (knownBare(st)) return Stored();
  Stored s = readStored(path);
  if (userXattrs(path, st.st_dev)) rememberStored(st, s);
  return s;
}

Stored readStored(const std::string& path) {
  Stored s;
  char buf[256];
  ssize_t n = xGet(path, kXattr, buf, sizeof buf - 1);
  if (n >= 0) {
    buf[n] = 0;
    parse(buf, s, nullptr);
    return s;
  }
  if (!noXattrs(errno)) return s;
  return sideStored(path);
}

// The side table's record, on file systems without user extended attributes.
static Stored sideStored(const std::string& path) {
  Stored s;
  char buf[256];
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return s;
  FILE* f = fopen(sidePath(st).c_str(), "r");
  if (!f) return s;
  long long birth = 0;
  if (fgets(buf, sizeof buf, f) && parse(buf, s, &birth) && birth && birth != birthOf(path, st)) s = Stored();
  fclose(f);
  return s;
}

Stored readStoredFd(int fd, const std::string& path) {
  if (xattrsOff()) return sideStored(path);
  char buf[256];
  ssize_t n = fgetxattr(fd, kXattr, buf, sizeof buf - 1);
  if (n < 0 && errno == EBADF) n = getxattr(path.c_str(), kXattr, buf, sizeof buf - 1);  // an O_PATH descriptor
  if (n < 0 && noXattrs(errno)) return sideStored(path);
  Stored s;
  if (n >= 0) {
    buf[n] = 0;
    parse(buf, s, nullptr);
  }
  return s;
}

namespace {
// `fd` >= 0: through the descriptor (`path` its name for the side table).
// `id`: the object's identity and birth time when the caller has them.
DWORD writeStoredAt(int fd, const std::string& path, const Stored& s, const FileId* id) {
  struct stat st {};
  long long birth = 0;
  if (id) {
    st.st_dev = id->dev;
    st.st_ino = id->ino;
    birth = id->birth;
  } else {
    // One call for the identity and the birth time.
    struct statx sx;
    if ((fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx)
                 : statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &sx)) != 0)
      return orva::k::errnoToWin32(errno);
    const FileId made = fileIdOf(sx);
    st.st_dev = made.dev;
    st.st_ino = made.ino;
    birth = made.birth;
  }
  {
    std::lock_guard<std::mutex> g(gStoredM);
    gStoredCache.erase({st.st_dev, st.st_ino});
  }
  forgetBare(st.st_dev, st.st_ino);
  std::string text = format(s, birth);
  int r = -1;
  if (!xattrsOff()) {
    r = fd >= 0 ? fsetxattr(fd, kXattr, text.data(), text.size(), 0) : -1;
    if (fd < 0 || (r != 0 && errno == EBADF)) r = setxattr(path.c_str(), kXattr, text.data(), text.size(), 0);
  }
  if (r == 0) return 0;
  if (!noXattrs(errno)) return orva::k::errnoToWin32(errno);
  std::string side = sidePath(st);
  mkdir(hostPath("attrstore").c_str(), 0700);
  std::string tmp = side + ".new";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return orva::k::errnoToWin32(errno);
  fputs(text.c_str(), f);
  if (fclose(f) != 0 || rename(tmp.c_str(), side.c_str()) != 0) return orva::k::errnoToWin32(errno);
  return 0;
}
}  // namespace

DWORD writeStored(const std::string& path, const Stored& s) { return writeStoredAt(-1, path, s, nullptr); }

DWORD writeStoredFd(int fd, const std::string& path, const Stored& s, const FileId* id) {
  return writeStoredAt(fd, path, s, id);
}

struct stat statOfStatx(const struct statx& sx) {
  struct stat st {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = (off_t)sx.stx_size;
  st.st_blksize = (blksize_t)sx.stx_blksize;
  st.st_blocks = (blkcnt_t)sx.stx_blocks;
  st.st_atim = {(time_t)sx.stx_atime.tv_sec, (long)sx.stx_atime.tv_nsec};
  st.st_mtim = {(time_t)sx.stx_mtime.tv_sec, (long)sx.stx_mtime.tv_nsec};
  st.st_ctim = {(time_t)sx.stx_ctime.tv_sec, (long)sx.stx_ctime.tv_nsec};
  return st;
}

FileId fileIdOf(const struct statx& sx) {
  FileId id;
  id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id.ino = sx.stx_ino;
  id.birth = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec * 1000000000LL + sx.stx_btime.tv_nsec : 0;
  return id;
}

ObjRef objRef(const std::string& path, const struct stat& st) {
  ObjRef r;
  r.st = st;
  r.id = readStored(path).id;
  return r;
}

void forgetObject(const ObjRef& r) {
  noteNameChange();
  if (r.st.st_nlink > 1 && !S_ISDIR(r.st.st_mode)) return;
  unlink(sidePath(r.st).c_str());
  char b[64];
  snprintf(b, sizeof b, "sdstore/%llx-%llx", (unsigned long long)r.st.st_dev, (unsigned long long)r.st.st_ino);
  unlink(hostPath(b).c_str());
  dropEntry(r.id);
}

void dropEntry(const std::string& id) {
  if (id.empty()) return;
  dropStreams(id);
  writeEntryFile(id, "reparse", "");
  writeEntryFile(id, "sd", "");
  rmdir((storeDir(id) + "/s").c_str());
  rmdir(storeDir(id).c_str());
}

DWORD attributesOf(const struct stat& st, const Stored& s) {
  DWORD a = s.has ? s.attrs : (S_ISDIR(st.st_mode) ? 0 : FILE_ATTRIBUTE_ARCHIVE);
  a &= ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  else if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) a |= FILE_ATTRIBUTE_DEVICE;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

DWORD attributesOf(const std::string& path, const struct stat& st) { return attributesOf(st, readStored(path)); }

DWORD storeAttributes(const std::string& path, const struct stat& st, DWORD attrs, const Stored* read) {
  Stored s = read ? *read : readStored(path);  // `read`: the record the caller just read
  bool wasReadOnly = (s.has && (s.attrs & FILE_ATTRIBUTE_READONLY)) || (!S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR));
  if (!s.has) s.created = creationTime(path, st, s);
  s.has = true;
  s.attrs = attrs & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
  bool readOnly = (s.attrs & FILE_ATTRIBUTE_READONLY) != 0;
  if (!S_ISDIR(st.st_mode) && readOnly != wasReadOnly) {
    // Read-only files also lose their write bits, so Linux sees them so.
    mode_t m = st.st_mode & 07777;
    m = readOnly ? (m & ~(mode_t)0222) : (m | S_IWUSR);
    if (chmod(path.c_str(), m) != 0) return orva::k::errnoToWin32(errno);
  }
  return writeStored(path, s);
}

ULONGLONG creationTime(const std::string& path, const struct stat& st, const Stored& s) {
  if (s.has && s.created) return s.created;
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    struct timespec ts{(time_t)sx.stx_btime.tv_sec, (long)sx.stx_btime.tv_nsec};
    return toFileTime(ts);
  }
  const struct timespec& m = st.st_mtim;
  const struct timespec& c = st.st_ctim;
  bool mFirst = m.tv_sec < c.tv_sec || (m.tv_sec == c.tv_sec && m.tv_nsec <= c.tv_nsec);
  return toFileTime(mFirst ? m : c);
}

}  // namespace orva::fs
