// Win32 files and folders over Linux ones: CreateFile with share modes,
// positions and sizes, times and attributes, delete, move, copy, the
// pending moves of the next restart, temporary names and device controls.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <unordered_map>
#include "fsint.h"
#include "orva/host.h"

using namespace orva::fs;

namespace orva::fs {
// Copies the data of one descriptor to another, keeping holes.
DWORD copyBytes(int in, int out, off_t size) {
  // Walks the source from one stretch of data to the next and writes it at the same offset, so the
  // gaps stay holes in the target. A 1 MiB file with data in its first 64 KiB costs one full
  // buffer; SEEK_DATA then fails with ENXIO and the final ftruncate gives the target its 1 MiB.
  std::vector<char> buf(1 << 16);
  off_t pos = 0;
  while (pos < size) {
    off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      data = pos;                 // no SEEK_DATA here: copy everything
    }
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (off_t p = data; p < hole;) {
      ssize_t r = pread(in, buf.data(), (size_t)std::min<off_t>((off_t)buf.size(), hole - p), p);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return orva::k::errnoToWin32(errno);
      // The source shrank since its size was taken: the missing part stays a hole, and the outer
      // loop goes on from the end of this stretch.
      if (r == 0) break;
      for (ssize_t done = 0; done < r;) {
        ssize_t w = pwrite(out, buf.data() + done, (size_t)(r - done), p + done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return orva::k::errnoToWin32(errno);
        done += w;
      }
      p += r;
    }
    pos = hole;
  }
  // pwrite does not reach a hole at the end, so the size is set here. This also trims what was
  // copied past `size` if the source grew and its last stretch ran beyond it.
  if (ftruncate(out, size) != 0) return orva::k::errnoToWin32(errno);
  return 0;
}

}  // namespace orva::fs

namespace orva::k {
namespace {
BOOL fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

// This name reaches the open object itself, even after a rename, and works for O_PATH descriptors
// too, so path-based calls can be used on a handle.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// fstat with the identity and birth time the stored record keeps, in one
// call; false (st from fstat) when statx is not to be had.
bool statFd(int fd, struct stat& st, FileId& id) {
  struct statx sx;
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself. An answer without the
  // whole basic set counts as a failure, and `id` is then left as it came, so callers must look at
  // the result before using it.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0 ||
      (sx.stx_mask & STATX_BASIC_STATS) != STATX_BASIC_STATS) {
    fstat(fd, &st);
    return false;
  }
  st = statOfStatx(sx);
  id = fileIdOf(sx);
  return true;
}

// ---- share modes ----
// Each handle with data access holds shared locks on the bytes of its
// access (5 read, 3 write, 0 delete) and of what it denies (1 read, 2 write,
// 4 delete), in an order where the usual opens (write denying all, read and
// write denying delete, read denying delete or write) hold one run of bytes,
// taken in one call; a guard byte, held exclusively, makes a check and its change
// one step across processes.  The bytes of an object sit at inode * 8 of
// its device's lock table ("locks/<dev>" in the host directory; guard at
// +6), which stays: no file is made or removed per open.  An inode number
// too large for that keeps a lock file of its own ("locks/<dev>-<ino>",
// guard at 64), removed by its last user.
constexpr off_t kGuard = 64;
// Inode 100 has its share bytes at 800 to 805 and its guard at 806. These positions are shared by
// the processes using the same table, so they must agree on them.
constexpr off_t kSlot = 8, kSlotGuard = 6;
static_assert(sizeof(off_t) == 8, "the lock table needs 64-bit offsets");

// The byte of each access (read, write, delete) and of each denial (read,
// write, delete).
constexpr int kByteOf[6] = {5, 3, 0, 1, 2, 4};

// 2^59 inodes times 8 bytes end at 2^62, which still fits a signed 64-bit offset.
bool inTable(ino_t ino) { return (unsigned long long)ino < (1ull << 59); }

// The OFD commands tie a lock to the open description, not to the process, so two handles in one
// process conflict as those of two processes would. They need l_pid to be zero, which the empty
// braces give. Without `wait` a conflicting lock makes this return false at once.
bool setLock(int fd, short type, off_t start, off_t len, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Asks whether an exclusive lock could be set, since that collides with shared and exclusive locks
// alike. Locks held through `fd` itself do not show, so a handle can ask about its own object. A
// failed query counts as not held.
bool heldByOthers(int fd, off_t start, off_t len = 1) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

std::string lockName(dev_t dev, ino_t ino) {
  char b[80];
  if (inTable(ino))
    snprintf(b, sizeof b, "locks/%llx", (unsigned long long)dev);
  else
    snprintf(b, sizeof b, "locks/%llx-%llx", (unsigned long long)dev, (unsigned long long)ino);
  return hostPath(b);
}

bool shareable(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

int openLockFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // ENOENT with O_CREAT means the folder is missing. The result of mkdir is not looked at: if
  // another process made the folder first the second open works just the same, and if it could not
  // be made that open fails.
  if (fd < 0 && errno == ENOENT) {
    mkdir(hostPath("locks").c_str(), 0700);  // the first lock of this host
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  return fd;
}

// Open descriptions of the lock tables that hold no lock, kept for the
// next handle: locks belong to a description, so each handle needs its own,
// but not a new one.  A forked child must not lock through its parent's
// descriptions: it lets go of the kept ones.
// Never destroyed: handles may still close while the program ends.
struct KeptTables {
  std::mutex m;
  std::unordered_map<std::string, std::vector<int>> fds;
};
KeptTables& kept() {
  static KeptTables* k = new KeptTables;
  return *k;
}

void forgetTablesInChild() {
  // The mutex was locked before the fork, so the list is whole here. Closing the child's copies
  // leaves the parent's descriptors open, since a description lives until its last descriptor is
  // closed.
  for (auto& [path, fds] : kept().fds)
    for (int fd : fds) close(fd);
  kept().fds.clear();
  kept().m.unlock();
}

int takeTable(const std::string& path) {
  static std::once_flag once;
  // The handlers are registered once. Locking the mutex before the fork keeps another thread from
  // being halfway through a list change when the child's memory is copied; parent and child then
  // both unlock it.
  std::call_once(once, [] {
    pthread_atfork([] { kept().m.lock(); }, [] { kept().m.unlock(); }, forgetTablesInChild);
  });
  {
    std::lock_guard<std::mutex> g(kept().m);
    auto it = kept().fds.find(path);
    if (it != kept().fds.end() && !it->second.empty()) {
      int fd = it->second.back();
      it->second.pop_back();
      return fd;
    }
  }
  return openLockFile(path);
}

// Back to the kept ones; the description holds no lock any more.
void returnTable(const std::string& path, int fd) {
  // The limit is per table path: with 32 idle descriptions kept, the next one is closed, so a
  // burst of open handles does not tie up descriptors for good.
  constexpr size_t kKept = 32;
  {
    std::lock_guard<std::mutex> g(kept().m);
    std::vector<int>& v = kept().fds[path];
    if (v.size() < kKept) {
      v.push_back(fd);
      return;
    }
  }
  close(fd);
}

// An object's share bytes: the description, where its bytes start, its guard.
struct ShareLock {
  int fd = -1;
  off_t base = 0, guard = kGuard;
  bool table = false;
  std::string path;
};

ShareLock shareLockOf(dev_t dev, ino_t ino) {
  ShareLock l;
  l.path = lockName(dev, ino);
  l.table = inTable(ino);
  if (l.table) {
    l.base = (off_t)ino * kSlot;
    l.guard = l.base + kSlotGuard;
  }
  return l;
}

// The object's lock opened with its guard held; fd -1 on failure.
ShareLock openGuarded(dev_t dev, ino_t ino) {
  ShareLock l = shareLockOf(dev, ino);
  if (l.table) {
    // The guard call blocks until another opener has made up its mind. A description whose lock
    // call failed is closed and not put back among the kept ones.
    l.fd = takeTable(l.path);
    if (l.fd >= 0 && !setLock(l.fd, F_WRLCK, l.guard, 1, true)) {
      close(l.fd);
      l.fd = -1;
    }
    return l;
  }
  for (;;) {
    // The last user may unlink the file between this open and the lock. The lock would then sit on
    // a nameless file that newcomers do not see, so a link count of zero sends the loop round to
    // open the name again.
    int fd = openLockFile(l.path);
    if (fd < 0) return l;
    if (!setLock(fd, F_WRLCK, kGuard, 1, true)) {
      close(fd);
      return l;
    }
    // Lock files are never renamed or linked: one still linked is the one
    // under the name.
    struct stat a;
    if (fstat(fd, &a) == 0 && a.st_nlink > 0) {
      l.fd = fd;
      return l;
    }
    close(fd);  // removed by its last user meanwhile
  }
}

// Lets go of the guard; an own lock file goes when no handle holds it.
void closeGuarded(const ShareLock& l, bool keepOpen) {
  // The unlink comes before the guard is let go: a waiter that gets the guard next finds a link
  // count of zero in openGuarded and starts over. With keepOpen the description stays with the
  // handle, which carries its share locks on it.
  if (!l.table && !keepOpen && !heldByOthers(l.fd, 0, 6)) unlink(l.path.c_str());
  setLock(l.fd, F_UNLCK, l.guard, 1, false);
  if (keepOpen) return;
  if (l.table)
    returnTable(l.path, l.fd);
  else
    close(l.fd);
}

bool readsData(DWORD a) { return (a & (FILE_READ_DATA | FILE_EXECUTE)) != 0; }
bool writesData(DWORD a) { return (a & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0; }
bool dataAccess(DWORD a) { return readsData(a) || writesData(a) || (a & DELETE); }

// Whether another handle holds one of the bytes 0..5 (from `base`) set in
// `mask`.  One query over the whole span answers when nothing or a byte of
// the mask is held; a lock found only outside the mask leaves it to
// byte-wise queries.
bool heldInMask(int fd, off_t base, unsigned mask) {
  // Cuts the span to the lowest and highest wanted byte: mask 0x0B (bytes 0, 1 and 3) asks about
  // bytes 0 to 3. An empty mask has nothing to ask.
  off_t lo = 0, hi = 5;
  while (lo < 6 && !(mask >> lo & 1u)) ++lo;
  if (lo == 6) return false;
  while (!(mask >> hi & 1u)) --hi;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = base + lo;
  fl.l_len = hi - lo + 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return false;
  // fl now describes one lock found, which may start before the span or reach past it. A length of
  // 0 means up to the end of the file, so the end is clipped to 6, just past the share bytes.
  const off_t end = fl.l_len == 0 ? 6 : std::min<off_t>(6, fl.l_start - base + fl.l_len);
  for (off_t b = std::max<off_t>(lo, fl.l_start - base); b < end; ++b)
    if (mask >> b & 1u) return true;
  // The query names one lock even when there are more. With mask 0x09 and someone on byte 1, that
  // lock may hide another on byte 3, so bytes 0 and 3 are asked about singly.
  for (off_t b = lo; b <= hi; ++b)
    if ((mask >> b & 1u) && heldByOthers(fd, base + b)) return true;
  return false;
}

bool conflicts(const ShareLock& l, DWORD access, DWORD share) {
  // Reading while sharing nothing but reading gives byte 1 (others denying read), byte 3 (others
  // writing) and byte 0 (others deleting), mask 0x0B. A handle open for writing holds byte 3, so
  // the two conflict.
  unsigned mask = 0;
  // Access meets the others' denial of it, denial their access.
  if (readsData(access)) mask |= 1u << kByteOf[3];
  if (writesData(access)) mask |= 1u << kByteOf[4];
  if (access & DELETE) mask |= 1u << kByteOf[5];
  if (!(share & FILE_SHARE_READ)) mask |= 1u << kByteOf[0];
  if (!(share & FILE_SHARE_WRITE)) mask |= 1u << kByteOf[1];
  if (!(share & FILE_SHARE_DELETE)) mask |= 1u << kByteOf[2];
  return mask && heldInMask(l.fd, l.base, mask);
}

// Runs `op` while no other handle can open the file, when the access and
// sharing asked for do not conflict with the handles open on it.
DWORD withShareCheck(const struct stat& st, DWORD access, DWORD share, const std::function<DWORD()>& op) {
  if (!shareable(st)) return op();
  ShareLock l = openGuarded(st.st_dev, st.st_ino);
  if (l.fd < 0) return op();
  // The guard, held until closeGuarded, keeps new opens from settling while the operation runs.
  // For DELETE with full sharing the mask is byte 4 alone, so handles that shared deletion do not
  // stand in the way.
  DWORD e = conflicts(l, access, share) ? ERROR_SHARING_VIOLATION : op();
  closeGuarded(l, false);
  return e;
}

// Some handle with data access is open on the file.
bool isOpen(const struct stat& st) {
  if (!shareable(st)) return false;
  ShareLock l = shareLockOf(st.st_dev, st.st_ino);
  // An own lock file is opened without O_CREAT: if it is missing no handle holds it, and a query
  // must not leave a new file behind.
  int fd = l.table ? takeTable(l.path) : open(l.path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // Only handles with data access hold any of the six bytes.
  bool r = heldByOthers(fd, l.base, 6);
  if (l.table)
    returnTable(l.path, fd);
  else
    close(fd);
  return r;
}

// Shared locks on the handle's bytes, a run of adjacent bytes in one call.
bool lockBits(int fd, off_t base, const bool (&bits)[6]) {
  bool ok = true;
  // Bytes 3, 4 and 5 set, as for reading and writing with deletion denied, become one call at base
  // + 3 with length 3.
  for (int i = 0; i < 6;) {
    if (!bits[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 6 && bits[j]) ++j;
    // setLock stands first in the expression so that a run that fails does not stop the later runs
    // from being tried.
    ok = setLock(fd, F_RDLCK, base + i, j - i, false) && ok;
    i = j;
  }
  return ok;
}

// Records the handle's access and denials as lock bytes for as long as it is open; dropShare takes
// them back. Needs access, share, dev and ino filled in, and passes the description on in lockFd
// and lockPath.
DWORD takeShare(KFile* f) {
  if (!dataAccess(f->access)) return 0;  // attribute-only opens share with everyone
  // The order must match kByteOf, whose entry i is the byte for held[i]. Writing with nothing
  // shared sets held[1], [3], [4] and [5], which land on bytes 3, 1, 2 and 4: one run from 1 to 4.
  const bool held[6] = {readsData(f->access), writesData(f->access), (f->access & DELETE) != 0,
                        !(f->share & FILE_SHARE_READ), !(f->share & FILE_SHARE_WRITE), !(f->share & FILE_SHARE_DELETE)};
  bool bits[6] = {};
  for (int i = 0; i < 6; ++i) bits[kByteOf[i]] = held[i];
  ShareLock l = shareLockOf(f->dev, f->ino);
  if (l.table) {
    // Taken first, then one look at the object's bytes and its guard: with
    // no other lock there, none can conflict, and every other open (which
    // also looks after taking, or checks under the guard) sees this one.
    // Anything else found: let go and decide under the guard.
    l.fd = takeTable(l.path);
    if (l.fd < 0) return 0;
    // The length of 7 covers bytes 0 to 5 and the guard at 6, so an open that is deciding under
    // the guard is noticed as well.
    if (lockBits(l.fd, l.base, bits) && !heldByOthers(l.fd, l.base, kSlotGuard + 1)) {
      f->lockFd = l.fd;
      f->lockPath = l.path;
      return 0;
    }
    // The bytes go before the wait for the guard. Kept on, they would look to the guard's holder
    // like an open already granted, and it could be refused over one that was not settled yet.
    setLock(l.fd, F_UNLCK, l.base, 6, false);
    if (!setLock(l.fd, F_WRLCK, l.guard, 1, true)) {
      returnTable(l.path, l.fd);
      return 0;
    }
  } else {
    l = openGuarded(f->dev, f->ino);
    if (l.fd < 0) return 0;
  }
  if (conflicts(l, f->access, f->share)) {
    closeGuarded(l, false);
    return ERROR_SHARING_VIOLATION;
  }
  // Still under the guard, so no other open has settled since conflicts looked. The description
  // with its locks then belongs to the handle; closeGuarded with true lets go of the guard alone.
  lockBits(l.fd, l.base, bits);
  f->lockFd = l.fd;
  f->lockPath = l.path;
  closeGuarded(l, true);
  return 0;
}

void dropShare(KFile* f) {
  if (f->lockFd < 0) return;
  ShareLock l = shareLockOf(f->dev, f->ino);
  if (l.table) {
    // Letting go needs no guard: an open checking meanwhile sees the
    // handle either still open or closed.
    setLock(f->lockFd, F_UNLCK, l.base, 6, false);
    returnTable(f->lockPath, f->lockFd);
    f->lockFd = -1;
    return;
  }
  // Under the guard, so that no opener can settle on this lock file between the check for other
  // holders and the unlink.
  setLock(f->lockFd, F_WRLCK, kGuard, 1, true);
  // A handle's own locks never show in its query, so they need letting go
  // first only when the lock file stays for other handles.
  const bool others = heldByOthers(f->lockFd, 0, 6);
  if (others) setLock(f->lockFd, F_UNLCK, 0, 6, false);
  else unlink(f->lockPath.c_str());
  setLock(f->lockFd, F_UNLCK, kGuard, 1, false);
  close(f->lockFd);
  f->lockFd = -1;
}

// Generic bits are replaced by the file rights they stand for, so the later code tests specific
// rights alone. GENERIC_READ becomes FILE_GENERIC_READ, which contains FILE_READ_DATA and so makes
// readsData true. MAXIMUM_ALLOWED is granted as full access.
DWORD mapGeneric(DWORD a) {
  if (a & GENERIC_READ) a |= FILE_GENERIC_READ;
  if (a & GENERIC_WRITE) a |= FILE_GENERIC_WRITE;
  if (a & GENERIC_EXECUTE) a |= FILE_GENERIC_EXECUTE;
  if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= FILE_ALL_ACCESS;
  return a & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
}

DWORD errnoHere(int e) { return e == EBUSY ? ERROR_SHARING_VIOLATION : errnoToWin32(e); }

std::u16string wide(LPCWSTR s) { return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string(); }

HANDLE createFile(const std::u16string& nm, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disp,
                  DWORD fa, HANDLE tmpl);

// A named stream: a Linux file of the object's store entry, made with the
// object when that is missing.
HANDLE openStream(WinName& n, Found& f, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disp, DWORD fa) {
  auto failH = [](DWORD e) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  };
  if (!isNtfs(volumeOf(n, f))) return failH(ERROR_INVALID_NAME);
  bool creates = disp != OPEN_EXISTING && disp != TRUNCATE_EXISTING;
  if (!f.exists) {
    if (!f.parentExists) return failH(ERROR_PATH_NOT_FOUND);
    if (!creates) return failH(ERROR_FILE_NOT_FOUND);
    // The file itself is made first, closed again, and looked up anew so that `f` describes it.
    // ERROR_FILE_EXISTS is no failure here: someone else made the file since the lookup, and the
    // stream can go on that one.
    HANDLE h = createFile(n.full(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          CREATE_NEW, fa & kSettable, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (DWORD e = findName(n, f)) return failH(e);
    if (!f.exists) return failH(ERROR_FILE_NOT_FOUND);
  }
  bool wantRead = readsData(access), wantWrite = writesData(access);
  DWORD attrs = attributesOf(f.path, f.st);
  // A read-only file protects its streams too. Reading is let through, and so is OPEN_ALWAYS
  // without write or delete access.
  if ((attrs & FILE_ATTRIBUTE_READONLY) && (wantWrite || (access & DELETE) || disp == CREATE_ALWAYS ||
                                            disp == TRUNCATE_EXISTING))
    return failH(ERROR_ACCESS_DENIED);
  std::string id;
  if (DWORD e = storeIdOf(f.path, creates, id)) return failH(e);
  bool exists = false;
  std::string path = id.empty() ? std::string() : streamFileOf(id, n.stream, &exists);
  if (!exists && !creates) return failH(ERROR_FILE_NOT_FOUND);
  if (exists && disp == CREATE_NEW) return failH(ERROR_FILE_EXISTS);
  int of = O_CLOEXEC | O_NOCTTY | ((wantRead && wantWrite) ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY);
  if ((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA)) of |= O_APPEND;
  if (!exists) of |= O_CREAT;
  int fd = open(path.c_str(), of, 0600);
  if (fd < 0) return failH(errnoToWin32(errno));
  struct stat st;
  fstat(fd, &st);
  auto* k = new KFile(fd);
  // The stream's own Linux file gives path, dev and ino, so sharing is judged per stream; mainPath
  // leads back to the file it belongs to.
  k->path = path;
  k->mainPath = f.path;
  k->access = access;
  k->share = share;
  k->flags = fa;
  k->canRead = wantRead;
  k->canWrite = wantWrite;
  k->dev = st.st_dev;
  k->ino = st.st_ino;
  k->inheritable = sa && sa->bInheritHandle;
  k->volume = volumeOf(n, f);
  // Sharing is settled before the truncation below, so a refused open leaves the old contents
  // alone. A stream file that was missing before this call is removed again.
  if (DWORD e = takeShare(k)) {
    if (!exists) unlink(path.c_str());
    k->release();
    return failH(e);
  }
  if (exists && (disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING)) {
    // CREATE_ALWAYS may come without write access; the descriptor is then read-only and ftruncate
    // would fail on it, so the path is used.
    int r = k->canWrite ? ftruncate(fd, 0) : truncate(path.c_str(), 0);
    if (r != 0) {
      DWORD e = errnoToWin32(errno);
      k->release();
      return failH(e);
    }
  }
  if (!exists || disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING) noteWritten(k);
  // Set last: a failure above releases the handle without deleting what was there before.
  k->deleteOnClose = (fa & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  // Success sets the last error as well: callers of OPEN_ALWAYS and CREATE_ALWAYS learn from
  // ERROR_ALREADY_EXISTS that the name was there, and otherwise get 0.
  SetLastError(exists && (disp == OPEN_ALWAYS || disp == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS : 0);
  return k;
}

// ---- CreateFile ----
HANDLE createFile(const std::u16string& nm, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disp,
                  DWORD fa, HANDLE tmpl) {
  auto failH = [](DWORD e) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  };
  if (HANDLE t; tapeDeviceOpen(nm, access, disp, sa, &t)) return t;
  if (disp < CREATE_NEW || disp > TRUNCATE_EXISTING) return failH(ERROR_INVALID_PARAMETER);
  access = mapGeneric(access);
  // Deleting on close counts as delete access: it takes the delete byte and conflicts with handles
  // that deny deletion.
  if (fa & FILE_FLAG_DELETE_ON_CLOSE) access |= DELETE;
  if (disp == TRUNCATE_EXISTING && !(access & FILE_WRITE_DATA)) return failH(ERROR_INVALID_PARAMETER);
  if ((access & ACCESS_SYSTEM_SECURITY) && !privilegeEnabled(SE_SECURITY_NAME)) return failH(ERROR_PRIVILEGE_NOT_HELD);
  WinName n;
  Found f;
  bool follow = !(fa & FILE_FLAG_OPEN_REPARSE_POINT);
  bool wantRead = readsData(access), wantWrite = writesData(access);
  // An open that changes nothing may take the cache's file unchecked: the
  // fstat after the open tells whether the name still leads to it.
  const bool plainOpen = disp == OPEN_EXISTING && !wantWrite && !(access & DELETE);
  // A file the cache knows, by a name parsed just before (a listing's
  // entry): its parse and whole answer are not copied.  Only a drive's file
  // comes so: no stream, no device, no trailing separator, a volume key.
  bool quick = plainOpen && lookupOpenHit(nm, follow, f);
  // The name looked up again, after an answer that did not hold.
  auto findAgain = [&]() -> DWORD {
    // After a quick hit `n` was not parsed, so the first repeat goes through the full lookup,
    // without kCheckedByOpen, to fill both `n` and `f`. Later repeats can work from the parsed
    // name.
    if (!quick) return findName(n, f, follow);
    quick = false;
    return lookup(nm, n, f, kStream, false, follow);
  };
  if (!quick)
    if (DWORD e = lookup(nm, n, f, kStream | (plainOpen ? (unsigned)kCheckedByOpen : 0u), false, follow))
      return failH(e);
  if (n.hasStream && !n.stream.empty()) return openStream(n, f, access, share, sa, disp, fa);
  if (n.kind == WinName::Device) {
    // Device names are served by /dev/null: reads end at once and writes vanish. No share is
    // taken, so such opens do not conflict with one another.
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return failH(errnoToWin32(errno));
    auto* k = new KFile(fd);
    k->path = "/dev/null";
    k->access = access;
    k->share = share;
    k->canRead = wantRead;
    k->canWrite = wantWrite;
    k->inheritable = sa && sa->bInheritHandle;
    SetLastError(0);
    return k;
  }
  // There is one second look at most: the repeats below ask for attempt 0, so a name that keeps
  // changing ends in an error or in the object found the second time, not in an endless loop.
  for (int attempt = 0;; ++attempt) {
    bool existed = f.exists;
    bool isDir = existed && S_ISDIR(f.st.st_mode);
    DWORD oldAttrs = 0;
    if (!existed) {
      if (!f.parentExists) return failH(ERROR_PATH_NOT_FOUND);
      if (disp == OPEN_EXISTING || disp == TRUNCATE_EXISTING) return failH(ERROR_FILE_NOT_FOUND);
      if (n.trailingSep) return failH(ERROR_INVALID_NAME);
    } else {
      if (disp == CREATE_NEW) return failH(ERROR_FILE_EXISTS);
      // An open that neither writes nor deletes nor replaces needs no
      // look at the stored attributes.
      bool changes = wantWrite || (access & DELETE) || disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING;
      oldAttrs = changes ? attributesOf(f.path, f.st) : 0;
      bool ro = (oldAttrs & FILE_ATTRIBUTE_READONLY) != 0;
      if (isDir) {
        // A folder opens only for callers that pass FILE_FLAG_BACKUP_SEMANTICS, and it cannot be
        // replaced or truncated.
        if (!(fa & FILE_FLAG_BACKUP_SEMANTICS) || disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING)
          return failH(ERROR_ACCESS_DENIED);
        if (ro && (access & DELETE)) return failH(ERROR_ACCESS_DENIED);
      } else {
        if (n.trailingSep) return failH(ERROR_INVALID_NAME);
        if (ro && (wantWrite || (access & DELETE) || disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING))
          return failH(ERROR_ACCESS_DENIED);
        if (disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING) {
          // Replacing a hidden or system file needs the same bit in the request. A file with
          // HIDDEN (0x2) that is to be replaced with plain FILE_ATTRIBUTE_NORMAL (0x80) is
          // refused.
          if (((oldAttrs & FILE_ATTRIBUTE_HIDDEN) && !(fa & FILE_ATTRIBUTE_HIDDEN)) ||
              ((oldAttrs & FILE_ATTRIBUTE_SYSTEM) && !(fa & FILE_ATTRIBUTE_SYSTEM)))
            return failH(ERROR_ACCESS_DENIED);
          if (f.st.st_size > 0 && fileIsMapped(f.st.st_dev, f.st.st_ino)) return failH(ERROR_USER_MAPPED_FILE);
        }
      }
    }
    int of = O_CLOEXEC | O_NOCTTY;
    // A file opened for its attributes and descriptor only (no data, no
    // change, no delete) needs no data descriptor: an O_PATH one opens and
    // closes for less.
    const bool pathOnly = existed && !isDir && !wantRead && !wantWrite && disp != CREATE_ALWAYS &&
                          !(access & (DELETE | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | WRITE_DAC | WRITE_OWNER));
    // Keep this choice clear of whatever needs a working descriptor: read, write and ftruncate
    // fail on O_PATH. For such handles seek keeps the position in pathPos instead.
    if (pathOnly) {
      of = O_PATH | O_CLOEXEC;
    } else if (isDir) {
      of |= O_RDONLY | O_DIRECTORY;
    } else {
      of |= (wantRead && wantWrite) ? O_RDWR : wantWrite ? O_WRONLY : O_RDONLY;
      if ((access & FILE_APPEND_DATA) && !(access & FILE_WRITE_DATA)) of |= O_APPEND;
      if (fa & FILE_FLAG_WRITE_THROUGH) of |= O_DSYNC;
      // O_EXCL makes the lookup's answer binding: a file made by someone else meanwhile gives
      // EEXIST, handled below, where a plain O_CREAT would open it as if it were new.
      if (!existed) of |= O_CREAT | O_EXCL;
    }
    const bool making = !existed && !isDir;
    const std::string parent = making ? parentOf(f.path) : std::string();
    // Asked before the open: adding a name changes the folder, so the same question afterwards
    // could get another answer.
    const bool current = making && listingCurrent(parent);
    int fd = open(f.path.c_str(), of, 0666);
    if (making && fd >= 0) noteMade(parent, leafOf(f.path), current);
    if (fd < 0 && errno == EEXIST && attempt == 0) {
      // Made by someone else since the lookup: open what is there.
      if (disp == CREATE_NEW) return failH(ERROR_FILE_EXISTS);
      if (DWORD e = findAgain()) return failH(e);
      continue;
    }
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == EISDIR) && existed && attempt == 0) {
      // The lookup's answer was out of date: look again.
      if (DWORD e = findAgain()) return failH(e);
      continue;
    }
    bool onlyPath = pathOnly;
    // O_PATH needs no permission on the file itself, so a caller that wants neither to read nor to
    // write still gets a handle where the plain open was refused.
    if (fd < 0 && errno == EACCES && existed && !wantRead && !wantWrite) {
      fd = open(f.path.c_str(), O_PATH | O_CLOEXEC);
      onlyPath = true;
    }
    if (fd < 0) return failH(errno == EISDIR ? ERROR_ACCESS_DENIED : errnoToWin32(errno));
    struct stat st;
    FileId id;
    const bool hasId = statFd(fd, st, id);
    // Between lookup and open the name may have passed to another object. The attribute checks
    // above were made for the old one, so they are done again for the new.
    if (existed && (st.st_dev != f.st.st_dev || st.st_ino != f.st.st_ino) && attempt == 0) {
      // Another object under the name now: decide on that one.
      close(fd);
      if (DWORD e = findAgain()) return failH(e);
      continue;
    }
    auto* k = new KFile(fd);
    // An open of what exists, neither replaced nor cut, needs the lookup's
    // path no more.
    if (existed && disp != CREATE_ALWAYS && disp != TRUNCATE_EXISTING)
      k->path = std::move(f.path);
    else
      k->path = f.path;
    // After a plain open f.path has been moved from. The code below reads it only for files just
    // made or being replaced, and a new use must keep to that.
    k->access = access;
    k->share = share;
    k->flags = fa;
    k->dir = S_ISDIR(st.st_mode);
    k->canRead = wantRead && !k->dir;
    k->canWrite = wantWrite && !k->dir;
    k->dev = st.st_dev;
    k->ino = st.st_ino;
    k->hasFileId = hasId;
    k->fileId = id;
    k->mode = st.st_mode;
    k->pathOnly = onlyPath;
    k->inheritable = sa && sa->bInheritHandle;
    k->volume = volumeOf(n, f);
    if (k->dir && !(fa & FILE_FLAG_BACKUP_SEMANTICS)) {
      k->release();
      return failH(ERROR_ACCESS_DENIED);
    }
    // Sharing comes before truncation and attribute changes, so a refused open leaves the existing
    // file as it was.
    if (DWORD e = takeShare(k)) {
      if (!existed) {
        // Cannot happen for a new inode, but never leave a stray file.
        unlink(f.path.c_str());
      }
      k->release();
      return failH(e);
    }
    DWORD fileAttrs = fa & kSettable;
    struct stat ts;
    if (KFile* t = fileOf(tmpl); t && !existed && fstat(t->fd, &ts) == 0)
      fileAttrs = attributesOf(procPath(t->fd), ts) & kSettable;
    if (!existed) {
      // The Windows attributes of a new file go into a stored record. A request with HIDDEN (0x2)
      // is kept as 0x22, as ARCHIVE (0x20) is added.
      Stored s;
      s.has = true;
      s.attrs = fileAttrs | FILE_ATTRIBUTE_ARCHIVE;
      s.created = nowFileTime();
      writeStoredFd(fd, procPath(fd), s, hasId ? &id : nullptr);
      // Clearing the write bits, 0644 to 0444, leaves the descriptor already open able to write,
      // so the creator can still fill its read-only file.
      if (s.attrs & FILE_ATTRIBUTE_READONLY) fchmod(fd, st.st_mode & 07555);
      k->touched = true;
    } else if (disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING) {
      int r = k->canWrite ? ftruncate(fd, 0) : truncate(f.path.c_str(), 0);
      if (r != 0) {
        DWORD e = errnoToWin32(errno);
        k->release();
        return failH(e);
      }
      Stored s = readStored(procPath(fd));
      // Overwriting replaces the named streams too; truncating keeps them.
      if (disp == CREATE_ALWAYS && !s.id.empty()) dropStreams(s.id);
      // Stored bits outside kSettable survive replacement. CREATE_ALWAYS takes the rest from the
      // request, while TRUNCATE_EXISTING keeps the old attributes; both add the archive bit.
      DWORD keep = s.has ? (s.attrs & ~kSettable) : 0;
      DWORD now = disp == CREATE_ALWAYS ? (fileAttrs | keep) : (oldAttrs & ~FILE_ATTRIBUTE_NORMAL);
      storeAttributes(procPath(fd), st, now | FILE_ATTRIBUTE_ARCHIVE);
      k->touched = true;
    }
    k->deleteOnClose = (fa & FILE_FLAG_DELETE_ON_CLOSE) != 0;
    SetLastError(existed && (disp == OPEN_ALWAYS || disp == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS : 0);
    return k;
  }
}

// ---- delete, folders, move, copy ----
DWORD deleteFile(const std::u16string& nm) {
  WinName n;
  Found f;
  if (DWORD e = lookup(nm, n, f, kStream)) return e;
  if (n.kind == WinName::Device || isRoot(n)) return ERROR_ACCESS_DENIED;
  if (!f.exists) return missingError(f);
  if (n.hasStream && !n.stream.empty()) {
    if (!isNtfs(volumeOf(n, f))) return ERROR_INVALID_NAME;
    if (!f.streamExists) return ERROR_FILE_NOT_FOUND;
    if (attributesOf(f.path, f.st) & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
    // A stream is a file with an inode of its own, under which openStream took its share, so the
    // check goes by that inode and not by the main file's.
    struct stat st;
    if (stat(f.streamPath.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
    return withShareCheck(st, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, [&]() -> DWORD {
      return unlink(f.streamPath.c_str()) == 0 ? 0 : errnoHere(errno);
    });
  }
  if (S_ISDIR(f.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (n.trailingSep) return ERROR_INVALID_NAME;
  if (attributesOf(f.path, f.st) & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  if (fileIsMapped(f.st.st_dev, f.st.st_ino)) return ERROR_ACCESS_DENIED;
  return withShareCheck(f.st, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, [&]() -> DWORD {
    // Taken while the name still exists, then used to forget the object once unlink has worked; a
    // failed unlink leaves the stored data alone.
    ObjRef r = objRef(f.path, f.st);
    if (unlink(f.path.c_str()) != 0) return errnoHere(errno);
    forgetObject(r);
    return 0;
  });
}

DWORD createDirectory(const std::u16string& nm) {
  WinName n;
  Found f;
  if (DWORD e = lookup(nm, n, f, 0, true)) return e;
  if (n.kind == WinName::Device) return ERROR_ACCESS_DENIED;
  if (f.exists) return ERROR_ALREADY_EXISTS;
  if (!f.parentExists) return ERROR_PATH_NOT_FOUND;
  const std::string parent = parentOf(f.path);
  const bool current = listingCurrent(parent);
  if (mkdir(f.path.c_str(), 0777) != 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : errnoToWin32(errno);
  noteMade(parent, leafOf(f.path), current);
  noteNewFolder(f.path);
  Stored s;
  s.has = true;
  s.created = nowFileTime();
  writeStored(f.path, s);
  return 0;
}

DWORD removeDirectory(const std::u16string& nm) {
  WinName n;
  Found f;
  if (DWORD e = lookup(nm, n, f)) return e;
  if (n.kind == WinName::Device) return ERROR_DIRECTORY;
  if (!f.exists) return missingError(f);
  if (!S_ISDIR(f.st.st_mode)) return ERROR_DIRECTORY;
  if (isRoot(n)) return ERROR_ACCESS_DENIED;
  if (attributesOf(f.path, f.st) & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
  if (isCurrentDirectory(f.path)) return ERROR_SHARING_VIOLATION;
  return withShareCheck(f.st, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, [&]() -> DWORD {
    struct stat l;
    // A link to a folder goes as a link, as a junction would.
    ObjRef ref = objRef(f.path, f.st);
    // Names below a removed mount point must not be found through it.
    dropLookupCache();
    // f.st describes a folder even for a link to one, so lstat is needed to tell them apart: rmdir
    // fails on a link, and unlink fails on a folder.
    int r = lstat(f.path.c_str(), &l) == 0 && S_ISLNK(l.st_mode) ? unlink(f.path.c_str()) : rmdir(f.path.c_str());
    if (r != 0) return errno == EEXIST || errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : errnoHere(errno);
    forgetObject(ref);
    return 0;
  });
}

// Copies a file over a (new or replaced) target path.
DWORD copyFileTo(const Found& src, const std::string& target, bool mustBeNew) {
  int in = open(src.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoToWin32(errno);
  DWORD err = 0;
  // A replaced target keeps its inode but becomes a new object: its old
  // entry goes once the copy is whole.
  const std::string oldId = mustBeNew ? std::string() : readStored(target).id;
  // O_EXCL makes a target that appeared since the lookup an error; otherwise O_TRUNC empties the
  // old file but keeps its inode. A failure here returns without the cleanup below, as there is
  // nothing of this copy to remove.
  int out = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (mustBeNew ? O_EXCL : O_TRUNC), 0666);
  if (out < 0) {
    err = errno == EEXIST ? ERROR_FILE_EXISTS : errnoToWin32(errno);
    close(in);
    return err;
  }
  err = copyBytes(in, out, src.st.st_size);
  if (!err) {
    // The copy is a new object: its own creation time, no object id, the
    // rest of what the source keeps.
    Stored from = readStored(src.path);
    Stored s;
    s.has = true;
    s.attrs = (attributesOf(src.st, from) & (kSettable | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_COMPRESSED |
                                               FILE_ATTRIBUTE_ENCRYPTED | FILE_ATTRIBUTE_REPARSE_POINT)) |
              FILE_ATTRIBUTE_ARCHIVE;
    s.created = nowFileTime();
    s.tag = from.tag;
    std::string to = procPath(out);
    err = writeStored(to, s);
    if (!err) err = copyEntry(from.id, to);
    if (!err) err = copyDescriptor(src.path, to);
    // Done after the data, as writing sets the modification time. The copy keeps the source's
    // modification time and gets the present as its access time.
    struct timespec ts[2] = {{0, UTIME_NOW}, src.st.st_mtim};
    futimens(out, ts);
    if (s.attrs & FILE_ATTRIBUTE_READONLY) fchmod(out, (src.st.st_mode & 07777) & ~(mode_t)0222);
    if (!err && !oldId.empty() && oldId != readStored(to).id) dropEntry(oldId);
  }
  close(out);
  close(in);
  // A failed copy is taken away along with its stored data, so that no half-written target stays
  // under the name.
  if (err) {
    struct stat st;
    if (stat(target.c_str(), &st) == 0) {
      ObjRef r = objRef(target, st);
      if (unlink(target.c_str()) == 0) forgetObject(r);
    }
  }
  return err;
}

DWORD copyFile(const std::u16string& from, const std::u16string& to, bool failIfExists) {
  WinName sn, dn;
  Found s, d;
  if (DWORD e = lookup(from, sn, s)) return e;
  if (!s.exists) return missingError(s);
  if (sn.kind == WinName::Device || S_ISDIR(s.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (DWORD e = lookup(to, dn, d)) return e;
  if (dn.kind == WinName::Device) return ERROR_ACCESS_DENIED;
  if (!d.exists && !d.parentExists) return ERROR_PATH_NOT_FOUND;
  if (d.exists) {
    if (failIfExists) return ERROR_FILE_EXISTS;
    if (S_ISDIR(d.st.st_mode)) return ERROR_ACCESS_DENIED;
    // This is another name of the same inode: opening the target with O_TRUNC would empty the
    // source before it was read.
    if (d.st.st_dev == s.st.st_dev && d.st.st_ino == s.st.st_ino) return ERROR_SHARING_VIOLATION;
    DWORD da = attributesOf(d.path, d.st), sa = attributesOf(s.path, s.st);
    if (da & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
    if (((da & FILE_ATTRIBUTE_HIDDEN) && !(sa & FILE_ATTRIBUTE_HIDDEN)) ||
        ((da & FILE_ATTRIBUTE_SYSTEM) && !(sa & FILE_ATTRIBUTE_SYSTEM)))
      return ERROR_ACCESS_DENIED;
    if (fileIsMapped(d.st.st_dev, d.st.st_ino)) return ERROR_USER_MAPPED_FILE;
  }
  // Acts like a reader that denies writing, so a source that is open for writing is refused.
  return withShareCheck(s.st, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, [&]() -> DWORD {
    if (!d.exists) return copyFileTo(s, d.path, true);
    // Asking for writing and deletion with nothing shared checks bytes 0, 2, 3, 4 and 5. A handle
    // with data access holds at least one of 0, 3 and 5, so such a handle on the target blocks the
    // copy.
    return withShareCheck(d.st, FILE_WRITE_DATA | DELETE, 0, [&]() -> DWORD { return copyFileTo(s, d.path, false); });
  });
}

constexpr const char16_t kSessionKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr const char16_t kPendingValue[] = u"PendingFileRenameOperations";

std::vector<std::u16string> readPending(HKEY k) {
  std::vector<std::u16string> v;
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(k, reinterpret_cast<LPCWSTR>(kPendingValue), nullptr, &type, nullptr, &size) != 0 ||
      type != REG_MULTI_SZ)
    return v;
  std::u16string buf(size / 2 + 1, u'\0');
  if (RegQueryValueExW(k, reinterpret_cast<LPCWSTR>(kPendingValue), nullptr, &type,
                       reinterpret_cast<LPBYTE>(buf.data()), &size) != 0)
    return v;
  buf.resize(size / 2);
  // Pairs: an empty target is a real entry, so only the closing NUL (or
  // two) ends the list.
  while (!buf.empty() && buf.back() == u'\0') buf.pop_back();
  // Example: A NUL NUL B NUL C NUL NUL was cut to A NUL NUL B NUL C and is split here into A,
  // empty, B, C: delete A, move B to C.
  size_t i = 0;
  while (i <= buf.size()) {
    size_t j = buf.find(u'\0', i);
    if (j == std::u16string::npos) j = buf.size();
    v.push_back(buf.substr(i, j - i));
    i = j + 1;
  }
  // When the last entry is a deletion, its empty target was trimmed together with the closing
  // NULs; putting it back keeps the pairs complete.
  if (v.size() % 2) v.push_back(u"");
  return v;
}

// The process token holds Administrators (who alone may write the list).
bool isAdmin() {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return false;
  DWORD need = 0;
  GetTokenInformation(tok, TokenGroups, nullptr, 0, &need);
  std::vector<BYTE> buf(need ? need : 1);
  bool admin = false;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (need && GetTokenInformation(tok, TokenGroups, buf.data(), need, &need) &&
      AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                               &admins)) {
    auto* g = reinterpret_cast<TOKEN_GROUPS*>(buf.data());
    for (DWORD i = 0; i < g->GroupCount; ++i)
      if (EqualSid(g->Groups[i].Sid, admins)) admin = true;
    FreeSid(admins);
  }
  CloseHandle(tok);
  return admin;
}

DWORD delayMove(const std::u16string& from, const std::u16string* to, DWORD flags) {
  if (!isAdmin()) return ERROR_ACCESS_DENIED;
  WinName s, d;
  if (DWORD e = parseName(from, s)) return e;
  if (DWORD e = checkLength(from, s)) return e;
  std::u16string target;
  // A null or empty target means deletion at the restart and is stored as an empty string. An
  // exclamation mark before the prefix marks a move that may replace its target; hostReboot reads
  // it back.
  if (to && !to->empty()) {
    if (DWORD e = parseName(*to, d)) return e;
    if (DWORD e = checkLength(*to, d)) return e;
    target = (flags & MOVEFILE_REPLACE_EXISTING ? u"!\\??\\" : u"\\??\\") + d.full();
  }
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(kSessionKey), 0, nullptr, 0,
                               KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (rc != 0) return (DWORD)rc;
  std::vector<std::u16string> v = readPending(k);
  v.push_back(u"\\??\\" + s.full());
  v.push_back(target);
  std::u16string data;
  for (auto& x : v) {
    data += x;
    data += u'\0';
  }
  data += u'\0';
  rc = RegSetValueExW(k, reinterpret_cast<LPCWSTR>(kPendingValue), 0, REG_MULTI_SZ,
                      reinterpret_cast<const BYTE*>(data.data()), (DWORD)(data.size() * 2));
  RegCloseKey(k);
  return (DWORD)rc;
}

DWORD moveFile(const std::u16string& from, const std::u16string* to, DWORD flags, bool checkShares) {
  if (flags & ~(DWORD)0x3F) return ERROR_INVALID_PARAMETER;
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    if (flags & MOVEFILE_COPY_ALLOWED) return ERROR_INVALID_PARAMETER;
    return delayMove(from, to, flags);
  }
  if (!to) return ERROR_INVALID_PARAMETER;
  WinName sn, dn;
  Found s, d;
  if (DWORD e = lookup(from, sn, s)) return e;
  if (!s.exists) return missingError(s);
  if (sn.kind == WinName::Device || isRoot(sn)) return ERROR_ACCESS_DENIED;
  if (DWORD e = lookup(*to, dn, d)) return e;
  if (dn.kind == WinName::Device || isRoot(dn)) return ERROR_ACCESS_DENIED;
  if (!d.exists && !d.parentExists) return ERROR_PATH_NOT_FOUND;
  bool srcDir = S_ISDIR(s.st.st_mode);
  if (srcDir) dropLookupCache();  // names below it move with it
  // The target keeps the case it was given.
  std::string target = parentOf(d.path) + "/" + toUtf8(dn.parts.back());
  // The target found is the source itself (another case of its name), not
  // another link to it.
  bool sameFile = d.exists && d.st.st_dev == s.st.st_dev && d.st.st_ino == s.st.st_ino &&
                  parentOf(d.path) == parentOf(s.path) && d.path == s.path;
  // There is nothing to do when even the case matches. With another case, sameFile skips the
  // checks on an existing target and lets rename change the spelling.
  if (sameFile && s.path == target) return 0;
  if (d.exists && !sameFile) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return ERROR_ALREADY_EXISTS;
    if (srcDir || S_ISDIR(d.st.st_mode)) return ERROR_ACCESS_DENIED;
    if (attributesOf(d.path, d.st) & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
    if (checkShares && isOpen(d.st)) return ERROR_ACCESS_DENIED;
    if (fileIsMapped(d.st.st_dev, d.st.st_ino)) return ERROR_ACCESS_DENIED;
  }
  auto op = [&]() -> DWORD {
    ObjRef replaced;
    if (d.exists && !sameFile) replaced = objRef(d.path, d.st);
    // The old target is spelled in another case. Linux sees two different names, and rename would
    // leave the old one beside the new, so it is removed first.
    if (d.exists && !sameFile && d.path != target) unlink(d.path.c_str());
    if (rename(s.path.c_str(), target.c_str()) == 0) {
      noteNameChange();
      if (d.exists && !sameFile) forgetObject(replaced);
      return 0;
    }
    if (errno == EXDEV) {
      // rename cannot cross file systems. Copying stands in for it when the caller allowed that
      // and the source is a file; folders are not copied.
      if (!(flags & MOVEFILE_COPY_ALLOWED) || srcDir) return ERROR_NOT_SAME_DEVICE;
      if (DWORD e = copyFileTo(s, target, false)) return e;
      struct stat now;
      if (stat(target.c_str(), &now) == 0) {
        // A move keeps the creation time, the attributes and the object id
        // of the source; the copy has its own store entry.
        Stored from = readStored(s.path);
        Stored st = readStored(target);
        st.has = true;
        st.attrs = attributesOf(s.st, from) & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
        st.created = creationTime(s.path, s.st, from);
        st.hasObjectId = from.hasObjectId;
        memcpy(st.objectId, from.objectId, sizeof st.objectId);
        writeStored(target, st);
      }
      ObjRef gone = objRef(s.path, s.st);
      // The source is removed last, once the copy is complete, so a failed copy leaves it in
      // place.
      if (unlink(s.path.c_str()) != 0) return errnoHere(errno);
      forgetObject(gone);
      return 0;
    }
    // A folder moved into itself.
    if (errno == EINVAL) return ERROR_SHARING_VIOLATION;
    return errnoHere(errno);
  };
  if (!checkShares) return op();
  return withShareCheck(s.st, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, op);
}

DWORD hardLink(const std::u16string& newName, const std::u16string& existing) {
  WinName sn, dn;
  Found s, d;
  if (DWORD e = lookup(existing, sn, s)) return e;
  if (!s.exists) return missingError(s);
  if (sn.kind == WinName::Device || S_ISDIR(s.st.st_mode)) return ERROR_ACCESS_DENIED;
  if (DWORD e = lookup(newName, dn, d)) return e;
  if (dn.kind == WinName::Device || isRoot(dn)) return ERROR_ACCESS_DENIED;
  if (d.exists) return ERROR_ALREADY_EXISTS;
  if (!d.parentExists) return ERROR_PATH_NOT_FOUND;
  std::string target = parentOf(d.path) + "/" + toUtf8(dn.parts.back());
  if (link(s.path.c_str(), target.c_str()) != 0) {
    if (errno == EXDEV) return ERROR_NOT_SAME_DEVICE;
    if (errno == EEXIST) return ERROR_ALREADY_EXISTS;
    if (errno == EMLINK) return ERROR_TOO_MANY_LINKS;
    return errnoHere(errno);
  }
  return 0;
}

// ---- attributes ----
// `attrsOnly`: only data->dwFileAttributes is asked for, and a folder's
// times and size may be behind.
DWORD getAttributes(const std::u16string& nm, WIN32_FILE_ATTRIBUTE_DATA* data, bool attrsOnly = false) {
  WinName n;
  Found f;
  if (DWORD e = lookup(nm, n, f, kStream | (attrsOnly ? (unsigned)kFolderWay : 0u))) return e;
  if (n.kind == WinName::Device) {
    if (data) {
      *data = WIN32_FILE_ATTRIBUTE_DATA{};
      data->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    }
    return 0;
  }
  if (!f.exists) return missingError(f);
  if (n.trailingSep && !S_ISDIR(f.st.st_mode)) return ERROR_INVALID_NAME;
  // The lookup's stat is current: its ctime tells whether the record read
  // last still holds (the folders above an object are asked for again and
  // again).
  Stored s = readStored(f.path, f.st);
  WIN32_FILE_ATTRIBUTE_DATA r{};
  r.dwFileAttributes = attributesOf(f.st, s);
  r.ftCreationTime = ftOf(creationTime(f.path, f.st, s));
  r.ftLastAccessTime = ftOf(toFileTime(f.st.st_atim));
  r.ftLastWriteTime = ftOf(toFileTime(f.st.st_mtim));
  if (!S_ISDIR(f.st.st_mode)) {
    // A 5 GiB file, 0x140000000 bytes, gives high 1 and low 0x40000000. For folders the size stays
    // 0, whatever Linux reports.
    r.nFileSizeHigh = (DWORD)((ULONGLONG)f.st.st_size >> 32);
    r.nFileSizeLow = (DWORD)f.st.st_size;
  }
  // For a stream the size is its own, while times and attributes stay those of the main file.
  if (n.hasStream && !n.stream.empty()) {
    if (!isNtfs(volumeOf(n, f))) return ERROR_INVALID_NAME;
    struct stat st;
    if (!f.streamExists || stat(f.streamPath.c_str(), &st) != 0) return ERROR_FILE_NOT_FOUND;
    r.nFileSizeHigh = (DWORD)((ULONGLONG)st.st_size >> 32);
    r.nFileSizeLow = (DWORD)st.st_size;
  }
  if (data) *data = r;
  return 0;
}

DWORD setAttributes(const std::u16string& nm, DWORD attrs, bool all) {
  WinName n;
  Found f;
  if (DWORD e = lookup(nm, n, f)) return e;
  if (n.kind == WinName::Device) return ERROR_ACCESS_DENIED;
  if (!f.exists) return missingError(f);
  Stored s = readStored(f.path, f.st);
  DWORD old = attributesOf(f.st, s) & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
  // Bits outside the mask keep their old value, so passing one has no effect and gives no error.
  // With `all`, used by hostSetFileAttributes, the mask leaves out just the folder and device
  // bits.
  DWORD mask = all ? ~(DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE) : kSettable;
  DWORD now = (old & ~mask) | (attrs & mask);
  // The record already says so and the mode agrees: nothing to write.
  const bool wasReadOnly =
      (s.has && (s.attrs & FILE_ATTRIBUTE_READONLY)) || (!S_ISDIR(f.st.st_mode) && !(f.st.st_mode & S_IWUSR));
  // A record without the read-only bit is not enough by itself: a file whose owner write bit is
  // missing counts as read-only too, so clearing the attribute on it goes on to storeAttributes.
  if (s.has && s.attrs == (now & ~(DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL)) &&
      (S_ISDIR(f.st.st_mode) || wasReadOnly == ((now & FILE_ATTRIBUTE_READONLY) != 0)))
    return 0;
  return storeAttributes(f.path, f.st, now, &s);
}

// ---- temporary names ----
std::u16string hex4(UINT v) {
  char b[8];
  snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return fromUtf8(b);
}

DWORD tempFileName(const std::u16string& path, const std::u16string& prefix, UINT unique, std::u16string& out,
                   UINT& used) {
  WinName n;
  Found f;
  if (DWORD e = lookup(path, n, f)) return e == ERROR_PATH_NOT_FOUND || e == ERROR_FILE_NOT_FOUND ? ERROR_DIRECTORY : e;
  if (!f.exists || !S_ISDIR(f.st.st_mode)) return ERROR_DIRECTORY;
  std::u16string dir = path;
  if (dir.back() != '\\' && dir.back() != '/') dir += u'\\';
  std::u16string pre = prefix.substr(0, std::min<size_t>(3, prefix.size()));
  // With a number given the name is just built: no file is made and an existing one is not
  // noticed. Path C:\T, prefix abcd and 0x1A give C:\T\abc001A.tmp.
  if (unique) {
    out = dir + pre + hex4(unique) + u".tmp";
    used = unique;
    return out.size() >= MAX_PATH ? ERROR_FILENAME_EXCED_RANGE : 0;
  }
  UINT start = (GetTickCount() & 0xFFFF) ? (GetTickCount() & 0xFFFF) : 1;
  UINT num = start;
  do {
    out = dir + pre + hex4(num) + u".tmp";
    if (out.size() >= MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    // CREATE_NEW makes the file in the same step as the test, so two callers cannot get the same
    // name. The empty file is left behind for the caller.
    HANDLE h = createFile(out, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      used = num;
      return 0;
    }
    DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) return e;
    // 0 is skipped because GetTempFileName returns 0 for failure: after FFFF comes 0001. Once the
    // numbers come round to the start the search gives up.
    num = num == 0xFFFF ? 1 : num + 1;
  } while (num != start);
  return ERROR_FILE_EXISTS;
}

// ---- device controls ----
DWORD queryRanges(KFile* f, const FILE_ALLOCATED_RANGE_BUFFER* q, FILE_ALLOCATED_RANGE_BUFFER* out, DWORD max,
                  DWORD& count) {
  struct stat st;
  if (fstat(f->fd, &st) != 0) return errnoToWin32(errno);
  LONGLONG start = q->FileOffset.QuadPart, len = q->Length.QuadPart;
  // Tested before the sum below, which could overflow. An offset near INT64_MAX with a long length
  // is refused here.
  if (start < 0 || len < 0 || start > INT64_MAX - len) return ERROR_INVALID_PARAMETER;
  LONGLONG end = std::min<LONGLONG>(start + len, st.st_size);
  count = 0;
  auto add = [&](LONGLONG a, LONGLONG b) -> bool {
    if (b <= a) return true;
    if (count == max) return false;
    out[count].FileOffset.QuadPart = a;
    out[count].Length.QuadPart = b - a;
    ++count;
    return true;
  };
  if (!(attributesOf(procPath(f->fd), st) & FILE_ATTRIBUTE_SPARSE_FILE)) {
    return add(start, end) ? 0 : ERROR_MORE_DATA;
  }
  // Data at 0 to 64 KiB and at 512 to 576 KiB in a 1 MiB file gives those two ranges; the third
  // SEEK_DATA fails with ENXIO and ends the loop.
  LONGLONG pos = start;
  while (pos < end) {
    off_t data = lseek(f->fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;
      // Without SEEK_DATA support the place counts as data, so the answer may be too wide but
      // leaves no data out.
      data = pos;
    }
    if (data >= end) break;
    off_t hole = lseek(f->fd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    if (!add(data, hole)) return ERROR_MORE_DATA;
    pos = hole;
  }
  return 0;
}

DWORD zeroData(KFile* f, const FILE_ZERO_DATA_INFORMATION* z) {
  LONGLONG a = z->FileOffset.QuadPart, b = z->BeyondFinalZero.QuadPart;
  if (a < 0 || b < a) return ERROR_INVALID_PARAMETER;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return errnoToWin32(errno);
  b = std::min<LONGLONG>(b, st.st_size);
  if (b <= a) return 0;
  bool sparse = (attributesOf(procPath(f->fd), st) & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
  // Punching a hole frees the blocks of a sparse file; other files keep theirs allocated and read
  // as zeros. Linux accepts punching only together with FALLOC_FL_KEEP_SIZE.
  int mode = sparse ? (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE) : (FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE);
  if (fallocate(f->fd, mode, a, b - a) == 0) return 0;
  // Without fallocate's modes: write the zeros.
  std::vector<char> zeros(1 << 16, 0);
  for (LONGLONG p = a; p < b;) {
    ssize_t w = pwrite(f->fd, zeros.data(), (size_t)std::min<LONGLONG>((LONGLONG)zeros.size(), b - p), p);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errnoToWin32(errno);
    p += w;
  }
  return 0;
}

DWORD setStoredBit(KFile* f, DWORD bit, bool on) {
  std::string p = f->attrPath();
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return errnoToWin32(errno);
  // Starts from the attributes in force, not from the record alone, so a file without a record
  // gets one that agrees with what it showed before.
  Stored s = readStored(p);
  DWORD a = attributesOf(st, s) & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
  a = on ? (a | bit) : (a & ~bit);
  return storeAttributes(p, st, a);
}
}  // namespace

KFile::~KFile() {
  if (deleteOnClose && !path.empty()) {
    struct stat st;
    // The name may have been moved or given to another file since the open; comparing dev and ino
    // keeps the close from deleting something else.
    if (stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      ObjRef r = isStream() ? ObjRef() : objRef(path, st);
      if (dir) dropLookupCache();
      if ((dir ? rmdir(path.c_str()) == 0 : unlink(path.c_str()) == 0) && !isStream()) forgetObject(r);
    }
  }
  // Comes after the deletion, so the share stays held until the name is gone. The descriptor is
  // closed later, by the KFd destructor.
  dropShare(this);
  if (canWrite || deleteOnClose || (access & (FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | WRITE_DAC | WRITE_OWNER)))
    fs::noteChangesQueued();
}

BOOL KFile::ioctl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
  if (returned) *returned = 0;
  bool writes = (access & (FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES)) != 0;
  // True when the volume has the feature and the handle is not on a folder; otherwise the control
  // is answered as an unknown one.
  auto needs = [&](DWORD volFlag) { return (volume.flags & volFlag) != 0 && !dir; };
  switch (code) {
    case FSCTL_SET_SPARSE: {
      if (!needs(FILE_SUPPORTS_SPARSE_FILES)) return fail(ERROR_INVALID_FUNCTION);
      if (!writes) return fail(ERROR_ACCESS_DENIED);
      bool on = !(in && inSize >= 1) || static_cast<FILE_SET_SPARSE_BUFFER*>(in)->SetSparse;
      if (DWORD e = setStoredBit(this, FILE_ATTRIBUTE_SPARSE_FILE, on)) return fail(e);
      return TRUE;
    }
    case FSCTL_SET_ZERO_DATA: {
      if (!needs(FILE_SUPPORTS_SPARSE_FILES)) return fail(ERROR_INVALID_FUNCTION);
      if (!in || inSize < sizeof(FILE_ZERO_DATA_INFORMATION)) return fail(ERROR_INVALID_PARAMETER);
      if (!canWrite) return fail(ERROR_ACCESS_DENIED);
      if (DWORD e = zeroData(this, static_cast<FILE_ZERO_DATA_INFORMATION*>(in))) return fail(e);
      noteWritten(this);
      return TRUE;
    }
    case FSCTL_QUERY_ALLOCATED_RANGES: {
      if (!needs(FILE_SUPPORTS_SPARSE_FILES)) return fail(ERROR_INVALID_FUNCTION);
      if (!in || inSize < sizeof(FILE_ALLOCATED_RANGE_BUFFER)) return fail(ERROR_INVALID_PARAMETER);
      if (!canRead) return fail(ERROR_ACCESS_DENIED);
      if (!out || outSize < sizeof(FILE_ALLOCATED_RANGE_BUFFER)) return fail(ERROR_INSUFFICIENT_BUFFER);
      DWORD count = 0;
      DWORD e = queryRanges(this, static_cast<FILE_ALLOCATED_RANGE_BUFFER*>(in),
                            static_cast<FILE_ALLOCATED_RANGE_BUFFER*>(out),
                            outSize / (DWORD)sizeof(FILE_ALLOCATED_RANGE_BUFFER), count);
      // Filled in on failure too: with ERROR_MORE_DATA the caller still gets the ranges that
      // fitted and their size.
      if (returned) *returned = count * (DWORD)sizeof(FILE_ALLOCATED_RANGE_BUFFER);
      return e ? fail(e) : TRUE;
    }
    case FSCTL_SET_COMPRESSION: {
      if (!(volume.flags & FILE_FILE_COMPRESSION)) return fail(ERROR_INVALID_FUNCTION);
      if (!in || inSize < sizeof(USHORT)) return fail(ERROR_INVALID_PARAMETER);
      if (!writes) return fail(ERROR_ACCESS_DENIED);
      USHORT fmt = *static_cast<USHORT*>(in);
      if (fmt > COMPRESSION_FORMAT_LZNT1) return fail(ERROR_INVALID_PARAMETER);
      // The format is kept as a single attribute bit. COMPRESSION_FORMAT_DEFAULT (1) and
      // COMPRESSION_FORMAT_LZNT1 (2) both set it, so FSCTL_GET_COMPRESSION reports LZNT1 for
      // either.
      if (DWORD e = setStoredBit(this, FILE_ATTRIBUTE_COMPRESSED, fmt != COMPRESSION_FORMAT_NONE)) return fail(e);
      return TRUE;
    }
    case FSCTL_GET_COMPRESSION: {
      if (!(volume.flags & FILE_FILE_COMPRESSION)) return fail(ERROR_INVALID_FUNCTION);
      if (!out || outSize < sizeof(USHORT)) return fail(ERROR_INSUFFICIENT_BUFFER);
      struct stat st;
      fstat(fd, &st);
      bool c = (attributesOf(procPath(fd), st) & FILE_ATTRIBUTE_COMPRESSED) != 0;
      *static_cast<USHORT*>(out) = c ? COMPRESSION_FORMAT_LZNT1 : COMPRESSION_FORMAT_NONE;
      if (returned) *returned = sizeof(USHORT);
      return TRUE;
    }
    case FSCTL_GET_REPARSE_POINT: {
      if (!(volume.flags & FILE_SUPPORTS_REPARSE_POINTS)) return fail(ERROR_INVALID_FUNCTION);
      std::string data;
      if (DWORD e = getReparseData(attrPath(), data)) return fail(e);
      if (!out || outSize < REPARSE_DATA_BUFFER_HEADER_SIZE) return fail(ERROR_INSUFFICIENT_BUFFER);
      // A buffer that is too small gets the beginning of the data and ERROR_MORE_DATA. At least
      // the header must fit, as its length field tells the caller how much to ask for.
      DWORD n = (DWORD)std::min<size_t>(outSize, data.size());
      memcpy(out, data.data(), n);
      if (returned) *returned = n;
      return n < data.size() ? fail(ERROR_MORE_DATA) : TRUE;
    }
    case FSCTL_SET_REPARSE_POINT: {
      if (!(volume.flags & FILE_SUPPORTS_REPARSE_POINTS) || isStream()) return fail(ERROR_INVALID_FUNCTION);
      if (!(access & (FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES))) return fail(ERROR_ACCESS_DENIED);
      if (!in || inSize < REPARSE_DATA_BUFFER_HEADER_SIZE) return fail(ERROR_INVALID_REPARSE_DATA);
      if (DWORD e = setReparseData(attrPath(), std::string(static_cast<const char*>(in), inSize))) return fail(e);
      return TRUE;
    }
    case FSCTL_DELETE_REPARSE_POINT: {
      if (!(volume.flags & FILE_SUPPORTS_REPARSE_POINTS) || isStream()) return fail(ERROR_INVALID_FUNCTION);
      if (!(access & (FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES))) return fail(ERROR_ACCESS_DENIED);
      if (!in || inSize < REPARSE_DATA_BUFFER_HEADER_SIZE) return fail(ERROR_INVALID_REPARSE_DATA);
      DWORD tag;
      // The tag is the first field of the buffer; memcpy asks no alignment of the caller's
      // pointer.
      memcpy(&tag, in, 4);
      if (DWORD e = removeReparseData(attrPath(), tag)) return fail(e);
      return TRUE;
    }
    case FSCTL_GET_OBJECT_ID:
    case FSCTL_CREATE_OR_GET_OBJECT_ID:
    case FSCTL_SET_OBJECT_ID:
    case FSCTL_DELETE_OBJECT_ID: {
      if (!(volume.flags & FILE_SUPPORTS_OBJECT_IDS) || isStream()) return fail(ERROR_INVALID_FUNCTION);
      std::string p = attrPath();
      struct stat st;
      if (stat(p.c_str(), &st) != 0) return fail(errnoToWin32(errno));
      Stored s = readStored(p);
      // An object id needs a record to live in. A new record is filled with the attributes and
      // creation time the file shows already, so adding the id changes neither.
      if (!s.has) {
        s.has = true;
        s.attrs = attributesOf(st, s) & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
        s.created = creationTime(p, st, s);
      }
      if (code == FSCTL_SET_OBJECT_ID || code == FSCTL_DELETE_OBJECT_ID) {
        if (!(access & (FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES))) return fail(ERROR_ACCESS_DENIED);
        if (code == FSCTL_SET_OBJECT_ID) {
          if (!in || inSize < sizeof(FILE_OBJECTID_BUFFER)) return fail(ERROR_INVALID_PARAMETER);
          if (s.hasObjectId) return fail(ERROR_ALREADY_EXISTS);
          memcpy(s.objectId, in, sizeof s.objectId);
          s.hasObjectId = true;
        } else {
          if (!s.hasObjectId) return fail(ERROR_FILE_NOT_FOUND);
          s.hasObjectId = false;
          memset(s.objectId, 0, sizeof s.objectId);
        }
        if (DWORD e = writeStored(p, s)) return fail(e);
        return TRUE;
      }
      if (!out || outSize < sizeof(FILE_OBJECTID_BUFFER)) return fail(ERROR_INSUFFICIENT_BUFFER);
      if (!s.hasObjectId) {
        if (code == FSCTL_GET_OBJECT_ID) return fail(ERROR_FILE_NOT_FOUND);
        // Reached by FSCTL_CREATE_OR_GET_OBJECT_ID on an object without an id. The new id is
        // written to the record before it is handed out, so the next query returns the same one.
        FILE* r = fopen("/dev/urandom", "rb");
        bool ok = r && fread(s.objectId, 1, sizeof s.objectId, r) == sizeof s.objectId;
        if (r) fclose(r);
        if (!ok) return fail(ERROR_GEN_FAILURE);
        s.hasObjectId = true;
        if (DWORD e = writeStored(p, s)) return fail(e);
      }
      FILE_OBJECTID_BUFFER b{};
      memcpy(b.ObjectId, s.objectId, 16);
      memcpy(b.BirthObjectId, s.objectId, 16);
      memcpy(out, &b, sizeof b);
      if (returned) *returned = sizeof b;
      return TRUE;
    }
    default:
      return fail(ERROR_INVALID_FUNCTION);
  }
}

KFile* fileOf(HANDLE h) {
  KObject* o = fromHandle(h);
  // dynamic_cast tells files and folders opened by createFile from other descriptor objects such
  // as pipes, for which this gives null. Unlike asFd it sets no last error, so a null here can
  // simply mean a different kind of handle.
  return o && o->type == KType::File ? dynamic_cast<KFile*>(static_cast<KFd*>(o)) : nullptr;
}

void noteWritten(KFile* f) {
  // The first write through a handle does the work, and the atomic exchange keeps two threads from
  // both doing it. A file without a record is left without one.
  if (f->touched.exchange(true)) return;
  std::string p = f->attrPath();
  Stored s = readStored(p);
  if (s.has && !(s.attrs & FILE_ATTRIBUTE_ARCHIVE)) {
    s.attrs |= FILE_ATTRIBUTE_ARCHIVE;
    writeStored(p, s);
  }
}

bool fileIsMapped(dev_t dev, ino_t ino) {
  // A line such as 7f00-7f10 r--p 00000000 08:01 1234 gives major 8, minor 1 and inode 1234. The
  // list covers this process alone. If it cannot be opened the file counts as not mapped.
  FILE* m = fopen("/proc/self/maps", "r");
  if (!m) return false;
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof line, m)) {
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    if (sscanf(line, "%*s %*s %*s %x:%x %llu", &maj, &min, &inode) == 3 && inode == (unsigned long long)ino &&
        makedev(maj, min) == dev)
      found = true;
  }
  fclose(m);
  return found;
}

}  // namespace orva::k

using namespace orva::k;

// ------------------------------------------------------------- Win32 --

namespace {
bool nt() { return isNt(); }
BOOL failB(DWORD e) {
  SetLastError(e);
  return FALSE;
}
HANDLE failH(DWORD e) {
  SetLastError(e);
  return INVALID_HANDLE_VALUE;
}
KFd* fdOf(HANDLE h) {
  KObject* o = fromHandle(h);
  if (!o || o->type != KType::File) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<KFd*>(o);
}
}  // namespace

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disp, DWORD fa,
                   HANDLE tmpl) {
  // A nonzero result becomes the call's error before the arguments are looked at, so nothing has
  // changed when it is returned. The other entry points below that ask hostFaultHit do the same.
  if (DWORD e = hostFaultHit("CreateFile")) return failH(e);
  // The W calls on names exist on NT alone and otherwise fail with ERROR_CALL_NOT_IMPLEMENTED.
  // Their A forms go on without this test, apart from MoveFileExA and CreateHardLinkA.
  if (!nt()) return failH(ERROR_CALL_NOT_IMPLEMENTED);
  if (!name) return failH(ERROR_PATH_NOT_FOUND);
  // Only a "\\.\" name can be a pipe: other names skip the conversion.
  if (name[0] == u'\\' && name[1] == u'\\' && name[2] == u'.')
    if (std::string u = utf16ToUtf8(name); isPipeName(u)) return namedPipeOpen(u, fa);
  return createFile(wide(name), access, share, sa, disp, fa, tmpl);
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disp, DWORD fa,
                   HANDLE tmpl) {
  if (DWORD e = hostFaultHit("CreateFile")) return failH(e);
  if (name && name[0] == '\\' && name[1] == '\\' && name[2] == '.' && isPipeName(name))
    return namedPipeOpen(ansiToUtf8(name), fa);
  std::u16string w;
  if (DWORD e = nameIn(name, w)) return failH(e);
  return createFile(w, access, share, sa, disp, fa, tmpl);
}

DWORD GetFileType(HANDLE h) {
  if (DWORD e = hostFaultHit("GetFileType")) return SetLastError(e), FILE_TYPE_UNKNOWN;
  KFd* f = fdOf(h);
  if (!f) return FILE_TYPE_UNKNOWN;
  // FILE_TYPE_UNKNOWN is both an answer and a failure value; clearing the last error here lets a
  // caller tell them apart.
  SetLastError(NO_ERROR);
  if (f->console) return FILE_TYPE_CHAR;
  struct stat st;
  KFile* k = fileOf(h);
  if (k && k->mode)
    st.st_mode = k->mode;  // a descriptor's type never changes
  else if (fstat(f->fd, &st) != 0)
    return FILE_TYPE_UNKNOWN;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

namespace {
BOOL seek(KFd* f, LONGLONG dist, LONGLONG* out, DWORD method, bool fits32) {
  KFile* k = dynamic_cast<KFile*>(f);
  const bool kept = k && k->pathOnly;  // an O_PATH descriptor has no file offset of its own
  LONGLONG base = 0;
  if (method == FILE_CURRENT) {
    off_t c = kept ? (off_t)k->pathPos : lseek(f->fd, 0, SEEK_CUR);
    if (c < 0) return failB(errnoToWin32(errno));
    base = c;
  } else if (method == FILE_END) {
    struct stat st;
    if (fstat(f->fd, &st) != 0) return failB(errnoToWin32(errno));
    base = st.st_size;
  } else if (method != FILE_BEGIN) {
    return failB(ERROR_INVALID_PARAMETER);
  }
  if ((dist > 0 && base > INT64_MAX - dist)) return failB(ERROR_INVALID_PARAMETER);
  LONGLONG target = base + dist;
  if (target < 0) return failB(ERROR_NEGATIVE_SEEK);
  // Without a high part the caller can take back just 32 bits, so a target of 4 GiB or more is
  // refused and the position stays where it was.
  if (fits32 && target > 0xFFFFFFFFLL) return failB(ERROR_INVALID_PARAMETER);
  if (kept)
    k->pathPos = target;
  else if (lseek(f->fd, (off_t)target, SEEK_SET) < 0)
    return failB(errno == EINVAL ? ERROR_INVALID_PARAMETER : errnoToWin32(errno));
  *out = target;
  return TRUE;
}
}  // namespace

DWORD SetFilePointer(HANDLE h, LONG distance, PLONG high, DWORD method) {
  if (DWORD e = hostFaultHit("SetFilePointer")) return SetLastError(e), INVALID_SET_FILE_POINTER;
  KFd* f = fdOf(h);
  if (!f) return INVALID_SET_FILE_POINTER;
  // The two halves form one signed 64-bit number: high -1 and distance -10 give -10, high 1 and
  // distance 0 give 4 GiB. The low half goes through DWORD so that its sign does not spread into
  // the high half. Without `high` the distance is a signed 32-bit number.
  LONGLONG dist = high ? (LONGLONG)(((ULONGLONG)(DWORD)*high << 32) | (DWORD)distance) : (LONGLONG)distance;
  LONGLONG pos = 0;
  if (!seek(f, dist, &pos, method, high == nullptr)) return INVALID_SET_FILE_POINTER;
  if (high) {
    *high = (LONG)(pos >> 32);
    // 0xFFFFFFFF can be the low half of a good position and equals INVALID_SET_FILE_POINTER, so
    // the last error must tell the caller that the call worked.
    SetLastError(NO_ERROR);
  }
  return (DWORD)pos;
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPos, DWORD method) {
  if (DWORD e = hostFaultHit("SetFilePointerEx")) return failB(e);
  KFd* f = fdOf(h);
  if (!f) return FALSE;
  LONGLONG pos = 0;
  if (!seek(f, distance.QuadPart, &pos, method, false)) return FALSE;
  if (newPos) newPos->QuadPart = pos;
  return TRUE;
}

BOOL SetEndOfFile(HANDLE h) {
  if (DWORD e = hostFaultHit("SetEndOfFile")) return failB(e);
  KFd* f = fdOf(h);
  if (!f) return FALSE;
  KFile* k = fileOf(h);
  if (k && k->dir) return failB(ERROR_INVALID_FUNCTION);
  if (k && !k->canWrite) return failB(ERROR_ACCESS_DENIED);
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  struct stat st;
  if (pos < 0 || fstat(f->fd, &st) != 0) return failB(errnoToWin32(errno));
  // Cutting a mapped file would make touching pages past the new end raise SIGBUS, so shrinking is
  // refused as on Windows. Growing is let through.
  if (pos < st.st_size && fileIsMapped(st.st_dev, st.st_ino)) return failB(ERROR_USER_MAPPED_FILE);
  // A file that ends there already stays as it is: Linux would still give
  // it new change times, which the end of a file left in place never does.
  if (pos != st.st_size && ftruncate(f->fd, pos) != 0)
    return failB(errno == EBADF ? ERROR_ACCESS_DENIED : errnoToWin32(errno));
  if (k) noteWritten(k);
  return TRUE;
}

DWORD GetFileSize(HANDLE h, LPDWORD high) {
  if (DWORD e = hostFaultHit("GetFileSize")) return SetLastError(e), INVALID_FILE_SIZE;
  KFd* f = fdOf(h);
  if (!f) return INVALID_FILE_SIZE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return SetLastError(errnoToWin32(errno)), INVALID_FILE_SIZE;
  ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : (ULONGLONG)st.st_size;
  if (high) *high = (DWORD)(size >> 32);
  // A size whose low half is 0xFFFFFFFF, such as 4 GiB less one byte, looks like
  // INVALID_FILE_SIZE; the cleared last error marks it as a real size.
  if ((DWORD)size == INVALID_FILE_SIZE) SetLastError(NO_ERROR);
  return (DWORD)size;
}

BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  if (DWORD e = hostFaultHit("GetFileSizeEx")) return failB(e);
  KFd* f = fdOf(h);
  if (!f) return FALSE;
  if (!size) return failB(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return failB(errnoToWin32(errno));
  size->QuadPart = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  if (DWORD e = hostFaultHit("GetFileInformationByHandle")) return failB(e);
  KFd* f = fdOf(h);
  if (!f) return FALSE;
  if (!info) return failB(ERROR_INVALID_PARAMETER);
  struct stat st;
  if (fstat(f->fd, &st) != 0) return failB(errnoToWin32(errno));
  KFile* k = fileOf(h);
  std::string p = "/proc/self/fd/" + std::to_string(f->fd);
  Stored s = readStored(p);
  *info = BY_HANDLE_FILE_INFORMATION{};
  info->dwFileAttributes = attributesOf(st, s);
  info->ftCreationTime = ftOf(creationTime(p, st, s));
  info->ftLastAccessTime = ftOf(toFileTime(st.st_atim));
  info->ftLastWriteTime = ftOf(toFileTime(st.st_mtim));
  info->dwVolumeSerialNumber = k ? k->volume.serial : 0;
  ULONGLONG size = S_ISDIR(st.st_mode) ? 0 : (ULONGLONG)st.st_size;
  info->nFileSizeHigh = (DWORD)(size >> 32);
  info->nFileSizeLow = (DWORD)size;
  info->nNumberOfLinks = (DWORD)st.st_nlink;
  // Volume serial and file index together identify a file on Windows. The inode number serves as
  // the index, so two hard links to one file give the same value. A handle that is no KFile has
  // serial 0.
  info->nFileIndexHigh = (DWORD)((ULONGLONG)st.st_ino >> 32);
  info->nFileIndexLow = (DWORD)st.st_ino;
  return TRUE;
}

BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME access, LPFILETIME write) {
  if (DWORD e = hostFaultHit("GetFileTime")) return failB(e);
  KFd* f = fdOf(h);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) return failB(errnoToWin32(errno));
  std::string p = "/proc/self/fd/" + std::to_string(f->fd);
  if (creation) *creation = ftOf(creationTime(p, st, readStored(p)));
  if (access) *access = ftOf(toFileTime(st.st_atim));
  if (write) *write = ftOf(toFileTime(st.st_mtim));
  return TRUE;
}

BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* access, const FILETIME* write) {
  if (DWORD e = hostFaultHit("SetFileTime")) return failB(e);
  KFd* f = fdOf(h);
  if (!f) return FALSE;
  KFile* k = fileOf(h);
  if (k && !(k->access & FILE_WRITE_ATTRIBUTES)) return failB(ERROR_ACCESS_DENIED);
  // A time of zero or with all bits set means leave it alone, the same as a null pointer.
  auto given = [](const FILETIME* t) { return t && ftValue(*t) != 0 && ftValue(*t) != 0xFFFFFFFFFFFFFFFFull; };
  std::string p = "/proc/self/fd/" + std::to_string(f->fd);
  if (given(access) || given(write)) {
    struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (given(access)) ts[0] = fromFileTime(ftValue(*access));
    if (given(write)) ts[1] = fromFileTime(ftValue(*write));
    // Through the descriptor; one opened for attributes only (O_PATH)
    // takes its /proc name.
    int r = futimens(f->fd, ts);
    if (r != 0 && errno == EBADF) r = utimensat(AT_FDCWD, p.c_str(), ts, 0);
    if (r != 0) return failB(errnoToWin32(errno));
  }
  if (given(creation)) {
    // Linux cannot set a birth time, so the creation time lives in the record. A missing record is
    // first filled with the present attributes, so that making it does not change them.
    Stored s = readStoredFd(f->fd, p);
    const ULONGLONG created = ftValue(*creation);
    if (!s.has) {
      struct stat st;
      if (fstat(f->fd, &st) != 0) return failB(errnoToWin32(errno));
      s.has = true;
      s.attrs = attributesOf(st, s) & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
    } else if (s.created == created) {
      return TRUE;  // the record holds it already
    }
    s.created = created;
    if (DWORD e = writeStoredFd(f->fd, p, s, k && k->hasFileId ? &k->fileId : nullptr)) return failB(e);
  }
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
  if (DWORD e = hostFaultHit("DeleteFile")) return failB(e);
  if (!nt()) return failB(ERROR_CALL_NOT_IMPLEMENTED);
  if (!name) return failB(ERROR_PATH_NOT_FOUND);
  DWORD e = deleteFile(wide(name));
  return e ? failB(e) : TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
  if (DWORD e = hostFaultHit("DeleteFile")) return failB(e);
  std::u16string w;
  if (DWORD e = nameIn(name, w)) return failB(e);
  DWORD e = deleteFile(w);
  return e ? failB(e) : TRUE;
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
  if (DWORD e = hostFaultHit("CreateDirectory")) return failB(e);
  if (!nt()) return failB(ERROR_CALL_NOT_IMPLEMENTED);
  if (!name) return failB(ERROR_PATH_NOT_FOUND);
  DWORD e = createDirectory(wide(name));
  return e ? failB(e) : TRUE;
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
  if (DWORD e = hostFaultHit("CreateDirectory")) return failB(e);
  std::u16string w;
  if (DWORD e = nameIn(name, w)) return failB(e);
  DWORD e = createDirectory(w);
  return e ? failB(e) : TRUE;
}

int _mkdir(const char* dir) {
  if (DWORD e = hostFaultHit("_mkdir")) {
    errno = e == ERROR_ALREADY_EXISTS ? EEXIST : ENOENT;
    return -1;
  }
  std::u16string w;
  DWORD e = nameIn(dir, w);
  if (!e) e = createDirectory(w);
  if (!e) return 0;
  errno = e == ERROR_ALREADY_EXISTS ? EEXIST : e == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
  return -1;
}

BOOL RemoveDirectoryW(LPCWSTR name) {
  if (DWORD e = hostFaultHit("RemoveDirectory")) return failB(e);
  if (!nt()) return failB(ERROR_CALL_NOT_IMPLEMENTED);
  if (!name) return failB(ERROR_PATH_NOT_FOUND);
  DWORD e = removeDirectory(wide(name));
  return e ? failB(e) : TRUE;
}

BOOL RemoveDirectoryA(LPCSTR name) {
  if (DWORD e = hostFaultHit("RemoveDirectory")) return failB(e);
  std::u16string w;
  if (DWORD e = nameIn(name, w)) return failB(e);
  DWORD e = removeDirectory(w);
  return e ? failB(e) : TRUE;
}

BOOL MoveFileW(LPCWSTR from, LPCWSTR to) {
  if (DWORD e = hostFaultHit("MoveFile")) return failB(e);
  if (!nt()) return failB(ERROR_CALL_NOT_IMPLEMENTED);
  if (!from || !to) return failB(ERROR_PATH_NOT_FOUND);
  std::u16string t = wide(to);
  // Same as MoveFileEx with copying allowed: a file can cross volumes, but an existing target is
  // an error since the replace flag is not given.
  DWORD e = moveFile(wide(from), &t, MOVEFILE_COPY_ALLOWED, true);
  return e ? failB(e) : TRUE;
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) {
  if (DWORD e = hostFaultHit("MoveFile")) return failB(e);
  std::u16string f, t;
  if (DWORD e = nameIn(from, f)) return failB(e);
  if (DWORD e = nameIn(to, t)) return failB(e);
  DWORD e = moveFile(f, &t, MOVEFILE_COPY_ALLOWED, true);
  return e ? failB(e) : TRUE;
}

BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (DWORD e = hostFaultHit("MoveFileEx")) return failB(e);
  if (!nt()) return failB(ERROR_CALL_NOT_IMPLEMENTED);
  if (!from) return failB(ERROR_PATH_NOT_FOUND);
  std::u16string t = wide(to);
  // `t` is empty for a null target too, so the pointer, not the text, tells moveFile that there
  // was none.
  DWORD e = moveFile(wide(from), to ? &t : nullptr, flags, true);
  return e ? failB(e) : TRUE;
}

BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  if (DWORD e = hostFaultHit("MoveFileEx")) return failB(e);
  // Windows 95 and 98 have no MoveFileEx.
  if (!nt()) return failB(ERROR_CALL_NOT_IMPLEMENTED);
  std::u16string f, t;
  if (DWORD e = nameIn(from, f)) return failB(e);
  if (to)
    if (DWORD e = nameIn(to, t)) return failB(e);
  DWORD e = moveFile(f, to ? &t : nullptr, flags, true);
  return e ? failB(e) : TRUE;
}

BOOL CreateHardLinkW(LPCWSTR newName, LPCWSTR existing, LPSECURITY_ATTRIBUTES) {
  if (DWORD e = hostFaultHit("CreateHardLink")) return failB(e);
  // The low byte of GetVersion is the major version; hard links start with 5, Windows 2000.
  if (!nt() || (GetVersion() & 0xFF) < 5) return failB(ERROR_CALL_NOT_IMPLEMENTED);
  if (!newName || !existing) return failB(ERROR_PATH_NOT_FOUND);
  DWORD e = hardLink(wide(newName), wide(existing));
  return e ? failB(e) : TRUE;
}

BOOL CreateHardLinkA(LPCSTR newName, LPCSTR existing, LPSECURITY_ATTRIBUTES) {
  if (DWORD e = hostFaultHit("CreateHardLink")) return failB(e);
  if (!nt() || (GetVersion() & 0xFF) < 5) return failB(ERROR_CALL_NOT_IMPLEMENTED);
  std::u16string n, x;
  if (DWORD e = nameIn(newName, n)) return failB(e);
  if (DWORD e = nameIn(existing, x)) return failB(e);
  DWORD e = hardLink(n, x);
  return e ? failB(e) : TRUE;
}

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  if (DWORD e = hostFaultHit("CopyFile")) return failB(e);
  if (!nt()) return failB(ERROR_CALL_NOT_IMPLEMENTED);
  if (!from || !to) return failB(ERROR_PATH_NOT_FOUND);
  DWORD e = copyFile(wide(from), wide(to), failIfExists != FALSE);
  return e ? failB(e) : TRUE;
}

BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  if (DWORD e = hostFaultHit("CopyFile")) return failB(e);
  std::u16string f, t;
  if (DWORD e = nameIn(from, f)) return failB(e);
  if (DWORD e = nameIn(to, t)) return failB(e);
  DWORD e = copyFile(f, t, failIfExists != FALSE);
  return e ? failB(e) : TRUE;
}

DWORD GetFileAttributesW(LPCWSTR name) {
  if (DWORD e = hostFaultHit("GetFileAttributes")) return SetLastError(e), INVALID_FILE_ATTRIBUTES;
  if (!nt()) return SetLastError(ERROR_CALL_NOT_IMPLEMENTED), INVALID_FILE_ATTRIBUTES;
  if (!name) return SetLastError(ERROR_PATH_NOT_FOUND), INVALID_FILE_ATTRIBUTES;
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (DWORD e = getAttributes(wide(name), &d, true)) return SetLastError(e), INVALID_FILE_ATTRIBUTES;
  return d.dwFileAttributes;
}

DWORD GetFileAttributesA(LPCSTR name) {
  if (DWORD e = hostFaultHit("GetFileAttributes")) return SetLastError(e), INVALID_FILE_ATTRIBUTES;
  std::u16string w;
  if (DWORD e = nameIn(name, w)) return SetLastError(e), INVALID_FILE_ATTRIBUTES;
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (DWORD e = getAttributes(w, &d, true)) return SetLastError(e), INVALID_FILE_ATTRIBUTES;
  return d.dwFileAttributes;
}

BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (DWORD e = hostFaultHit("GetFileAttributesEx")) return failB(e);
  if (!nt()) return failB(ERROR_CALL_NOT_IMPLEMENTED);
  if (level != GetFileExInfoStandard || !info) return failB(ERROR_INVALID_PARAMETER);
  if (!name) return failB(ERROR_PATH_NOT_FOUND);
  DWORD e = getAttributes(wide(name), static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info));
  return e ? failB(e) : TRUE;
}

BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (DWORD e = hostFaultHit("GetFileAttributesEx")) return failB(e);
  if (level != GetFileExInfoStandard || !info) return failB(ERROR_INVALID_PARAMETER);
  std::u16string w;
  if (DWORD e = nameIn(name, w)) return failB(e);
  DWORD e = getAttributes(w, static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info));
  return e ? failB(e) : TRUE;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attrs) {
  if (DWORD e = hostFaultHit("SetFileAttributes")) return failB(e);
  if (!nt()) return failB(ERROR_CALL_NOT_IMPLEMENTED);
  if (!name) return failB(ERROR_PATH_NOT_FOUND);
  DWORD e = setAttributes(wide(name), attrs, false);
  return e ? failB(e) : TRUE;
}

BOOL SetFileAttributesA(LPCSTR name, DWORD attrs) {
  if (DWORD e = hostFaultHit("SetFileAttributes")) return failB(e);
  std::u16string w;
  if (DWORD e = nameIn(name, w)) return failB(e);
  DWORD e = setAttributes(w, attrs, false);
  return e ? failB(e) : TRUE;
}

bool hostSetFileAttributes(const std::string& windowsPath, DWORD attrs) {
  return setAttributes(fromUtf8(windowsPath), attrs, true) == 0;
}

UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR buf) {
  if (DWORD e = hostFaultHit("GetTempFileName")) return SetLastError(e), 0;
  if (!nt()) return SetLastError(ERROR_CALL_NOT_IMPLEMENTED), 0;
  if (!path || !buf) return SetLastError(ERROR_INVALID_PARAMETER), 0;
  std::u16string out;
  UINT used = 0;
  if (DWORD e = tempFileName(wide(path), wide(prefix), unique, out, used)) return SetLastError(e), 0;
  // tempFileName refuses names of MAX_PATH characters or more, so the text and its closing NUL fit
  // the MAX_PATH buffer the caller must provide.
  putText(out, buf, MAX_PATH);
  return used;
}

UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR buf) {
  if (DWORD e = hostFaultHit("GetTempFileName")) return SetLastError(e), 0;
  if (!path || !buf) return SetLastError(ERROR_INVALID_PARAMETER), 0;
  std::u16string p;
  if (DWORD e = nameIn(path, p)) return SetLastError(e), 0;
  std::u16string out;
  UINT used = 0;
  if (DWORD e = tempFileName(p, textIn(prefix), unique, out, used)) return SetLastError(e), 0;
  std::string a = textOut(out);
  // Checked again after the conversion: a character of one UTF-16 unit may take more than one byte
  // in the ANSI text.
  if (a.size() >= MAX_PATH) return SetLastError(ERROR_FILENAME_EXCED_RANGE), 0;
  putText(a, buf, MAX_PATH);
  return used;
}

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPVOID) {
  if (DWORD e = hostFaultHit("DeviceIoControl")) return failB(e);
  KFd* f = fdOf(h);
  if (!f) return FALSE;
  // The object picks the handler: KFile has its own controls, while the plain KFd version answers
  // ERROR_INVALID_FUNCTION. The overlapped argument is not used.
  return f->ioctl(code, in, inSize, out, outSize, returned);
}

void GetSystemInfo(LPSYSTEM_INFO si) {
  if (!si) return;
  *si = SYSTEM_INFO{};
  si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  si->dwPageSize = 4096;
  si->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
  si->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) n = 1;
  // The active mask has 64 bits, so further processors could not be shown in it.
  if (n > 64) n = 64;
  si->dwNumberOfProcessors = (DWORD)n;
  // Eight processors give 0xFF. 64 is handled apart because shifting a 64-bit value by 64 is
  // undefined.
  si->dwActiveProcessorMask = n == 64 ? ~(DWORD_PTR)0 : (((DWORD_PTR)1 << n) - 1);
  si->dwProcessorType = PROCESSOR_AMD_X8664;
  si->dwAllocationGranularity = 65536;
  si->wProcessorLevel = 6;
  si->wProcessorRevision = 0;
}

// The time packs hours, minutes and two-second steps into 5, 6 and 5 bits: 12:30:45 becomes
// 0x63D6, with 22 for the seconds, and DosDateTimeToFileTime reads it back as 12:30:44.
BOOL FileTimeToDosDateTime(const FILETIME* ft, LPWORD date, LPWORD time) {
  SYSTEMTIME st;
  if (!ft || !date || !time || !FileTimeToSystemTime(ft, &st)) return failB(ERROR_INVALID_PARAMETER);
  // The date has seven bits for the years since 1980, so 1980 + 127 = 2107 is the last one that
  // fits.
  if (st.wYear < 1980 || st.wYear > 2107) return failB(ERROR_INVALID_PARAMETER);
  *date = (WORD)(((st.wYear - 1980) << 9) | (st.wMonth << 5) | st.wDay);
  *time = (WORD)((st.wHour << 11) | (st.wMinute << 5) | (st.wSecond / 2));
  return TRUE;
}

BOOL DosDateTimeToFileTime(WORD date, WORD time, LPFILETIME ft) {
  if (!ft) return failB(ERROR_INVALID_PARAMETER);
  SYSTEMTIME st{};
  st.wYear = (WORD)(1980 + (date >> 9));
  st.wMonth = (WORD)((date >> 5) & 0xF);
  st.wDay = (WORD)(date & 0x1F);
  st.wHour = (WORD)(time >> 11);
  st.wMinute = (WORD)((time >> 5) & 0x3F);
  st.wSecond = (WORD)((time & 0x1F) * 2);
  return SystemTimeToFileTime(&st, ft) ? TRUE : failB(ERROR_INVALID_PARAMETER);
}

namespace orva::k {
int applyPendingHives();
}

int hostReboot() {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<LPCWSTR>(kSessionKey), 0, KEY_ALL_ACCESS, &k) != 0)
    return orva::k::applyPendingHives();
  std::vector<std::u16string> v = readPending(k);
  // The list is in memory by now and is cleared before the work starts, so an entry that fails is
  // dropped and not tried again at the next restart.
  RegDeleteValueA(k, "PendingFileRenameOperations");
  RegCloseKey(k);
  int done = 0;
  auto strip = [](std::u16string s) {
    if (s.size() >= 4 && s.compare(0, 4, u"\\??\\") == 0) s = s.substr(4);
    return s;
  };
  // Pairs are done in the order they were added, so a later one can build on an earlier one, such
  // as deleting B and then moving A to that name.
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    std::u16string src = strip(v[i]);
    std::u16string dst = v[i + 1];
    if (dst.empty()) {
      WinName n;
      Found f;
      // Something already gone is no error: the entry is passed over and not counted.
      if (lookup(src, n, f) != 0 || !f.exists || n.kind == WinName::Device) continue;
      struct stat l;
      bool link = lstat(f.path.c_str(), &l) == 0 && S_ISLNK(l.st_mode);
      ObjRef r = objRef(f.path, f.st);
      if (S_ISDIR(f.st.st_mode)) dropLookupCache();
      // A link to a folder is unlinked as a link, as in removeDirectory. A folder that still has
      // entries stays, because rmdir fails, and is not counted.
      if ((S_ISDIR(f.st.st_mode) && !link ? rmdir(f.path.c_str()) : unlink(f.path.c_str())) == 0) {
        forgetObject(r);
        ++done;
      }
      continue;
    }
    DWORD flags = MOVEFILE_COPY_ALLOWED;
    // The mark stands before the prefix, so it must come off first; strip would not recognise the
    // text with the mark still on it.
    if (dst[0] == '!') {
      flags |= MOVEFILE_REPLACE_EXISTING;
      dst = dst.substr(1);
    }
    dst = strip(dst);
    // No handle survives a restart: sharing does not apply.
    if (moveFile(src, &dst, flags, false) == 0) ++done;
  }
  return done + orva::k::applyPendingHives();
}
