// Windows attributes and creation times that Linux files cannot hold: the
// extended attribute "user.orva.attr", or a side table in the host
// directory for file systems without user extended attributes.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// "A=<hex attributes> C=<creation FILETIME> B=<birth ns>"; B ties a side
// entry to its file so that a reused inode does not inherit it.
bool parse(const char* s, Stored& out, long long* birth) {
  unsigned a = 0;
  unsigned long long c = 0;
  long long b = 0;
  int n = sscanf(s, "A=%x C=%llu B=%lld", &a, &c, &b);
  if (n < 2) return false;
  out.has = true;
  out.attrs = a & ~FILE_ATTRIBUTE_DIRECTORY;
  out.created = c;
  if (birth) *birth = n == 3 ? b : 0;
  return true;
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

Stored readStored(const std::string& path) {
  Stored s;
  char buf[128];
  ssize_t n = getxattr(path.c_str(), kXattr, buf, sizeof buf - 1);
  if (n >= 0) {
    buf[n] = 0;
    parse(buf, s, nullptr);
    return s;
  }
  if (!noXattrs(errno)) return s;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return s;
  FILE* f = fopen(sidePath(st).c_str(), "r");
  if (!f) return s;
  long long birth = 0;
  if (fgets(buf, sizeof buf, f) && parse(buf, s, &birth) && birth && birth != birthOf(path, st)) s = Stored();
  fclose(f);
  return s;
}

DWORD writeStored(const std::string& path, const Stored& s) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return orva::k::errnoToWin32(errno);
  char buf[128];
  int n = snprintf(buf, sizeof buf, "A=%08X C=%llu B=%lld", (unsigned)(s.attrs & ~FILE_ATTRIBUTE_DIRECTORY),
                   (unsigned long long)s.created, birthOf(path, st));
  if (setxattr(path.c_str(), kXattr, buf, (size_t)n, 0) == 0) return 0;
  if (!noXattrs(errno)) return orva::k::errnoToWin32(errno);
  std::string side = sidePath(st);
  mkdir(hostPath("attrstore").c_str(), 0700);
  std::string tmp = side + ".new";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return orva::k::errnoToWin32(errno);
  fputs(buf, f);
  fclose(f);
  if (rename(tmp.c_str(), side.c_str()) != 0) return orva::k::errnoToWin32(errno);
  return 0;
}

void forgetStored(const struct stat& st) {
  if (st.st_nlink <= 1) unlink(sidePath(st).c_str());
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

DWORD storeAttributes(const std::string& path, const struct stat& st, DWORD attrs) {
  Stored s = readStored(path);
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
