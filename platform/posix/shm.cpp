// Named objects shared across processes, and paging-file sections.
//
// Every named object is one POSIX shared-memory segment, named after the
// host directory (two hosts never meet) and the object's name.  Its first
// page holds a header (kind, full name, size, the processes that have it
// open) and, for mutexes, events and semaphores, their state: a robust
// process-shared pthread mutex, and for events and semaphores a
// process-shared condition.  A section's data follow the header page.
//
// Windows drops a named object with the last handle, and a process that
// dies lets go of its handles.  Here each process that has the segment open
// is entered in the header (pid and start time); the last process to close
// it removes the segment, and entries of processes that are gone are
// purged when the name is next looked up, so a crashed process neither
// keeps a name alive nor makes it look taken.  Look-ups, creation and the
// last close are serialised across processes by a lock file in the host
// directory.
#include "shm.h"
#include "fsint.h"
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include "orva/host.h"
#include "win/winmap.h"

namespace orva::k {
namespace {

constexpr uint32_t kSegMagic = 0x4E56524F;  // "ORVN"
constexpr uint32_t kSectionKind = 4;        // next to KShared's kinds
constexpr int kProcSlots = 120;
constexpr size_t kNameMax = 1024;
constexpr size_t kStateOffset = 3072;

struct ProcSlot {
  int32_t pid;
  uint32_t pad;
  uint64_t start;  // start time of the process (clock ticks after boot)
};

struct SegHeader {
  uint32_t magic;
  uint32_t kind;
  uint64_t size;  // sections: data bytes
  uint32_t protect;
  uint32_t nameLen;
  char name[kNameMax];
  ProcSlot procs[kProcSlots];
};
static_assert(sizeof(SegHeader) <= kStateOffset);

struct MutexState {
  pthread_mutex_t m;          // recursive, robust: held while owned
  uint32_t abandonedNote;     // an abandonment not reported yet
};
struct EventState {
  pthread_mutex_t m;
  pthread_cond_t cv;
  uint32_t manual, state;
};
struct SemState {
  pthread_mutex_t m;
  pthread_cond_t cv;
  int32_t count, max;
};
static_assert(kStateOffset + sizeof(EventState) <= 4096 && kStateOffset + sizeof(SemState) <= 4096 &&
              kStateOffset + sizeof(MutexState) <= 4096);

size_t headerBytes() {
  static const size_t n = [] {
    long p = sysconf(_SC_PAGESIZE);
    return p > 4096 ? (size_t)p : (size_t)4096;
  }();
  return n;
}

// One segment as this process has it open: shared by every handle and view
// of the process, kept mapped while one of them (or an owned mutex) needs it.
struct Seg {
  std::string shmName;  // empty: private to the process
  std::string lockPath;  // the lock file of its host
  int fd = -1;
  uint8_t* base = nullptr;  // the header page (null for sections over files)
  uint32_t kind = 0;
  uint64_t size = 0;
  uint64_t dataOffset = 0;
  DWORD protect = 0;
  int refs = 1;
  // A named mutex: the thread of this process that owns it and how often.
  // Touched by the owner only; one reference is held while owned.
  DWORD holder = 0;
  int holdCount = 0;
  SegHeader* header() const { return reinterpret_cast<SegHeader*>(base); }
  template <class T>
  T* state() const { return reinterpret_cast<T*>(base + kStateOffset); }
};

std::mutex gSegM;  // the table below, every Seg::refs; taken before the lock file
std::unordered_map<std::string, Seg*> gSegs;

// ---- identity of processes ----

uint64_t processStart(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* f = fopen(path, "re");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  const char* p = strrchr(buf, ')');
  if (!p) return 0;
  // Field 22 (starttime); the text after ')' starts at field 3.
  int field = 2;
  for (++p; *p && field < 22; ++p)
    if (*p == ' ') ++field;
  return strtoull(p, nullptr, 10);
}

uint64_t selfStart() {
  static const uint64_t s = processStart(getpid());
  return s;
}

bool alive(const ProcSlot& s) {
  if (s.pid <= 0) return false;
  if (kill(s.pid, 0) != 0 && errno != EPERM) return false;
  uint64_t st = processStart(s.pid);
  return st == 0 || s.start == 0 || st == s.start;
}

// ---- names ----

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::mutex gPrefixM;
std::string gPrefix;

void dropPrefix() {
  std::lock_guard<std::mutex> g(gPrefixM);
  gPrefix.clear();
}

std::string hostPrefix() {
  std::lock_guard<std::mutex> g(gPrefixM);
  if (gPrefix.empty()) {
    hostOnReset(dropPrefix);
    std::string dir = hostDirectory();
    char real[4096];
    if (realpath(dir.c_str(), real)) dir = real;
    char buf[40];
    snprintf(buf, sizeof buf, "/orva.%016llx.", (unsigned long long)fnv1a(dir));
    gPrefix = buf;
  }
  return gPrefix;
}

// The segment's name: the object name with bytes outside [A-Za-z0-9_-]
// escaped; a long one keeps its head and a hash of the whole.
std::string segmentName(const std::string& name) {
  static const char hex[] = "0123456789abcdef";
  std::string enc;
  for (unsigned char c : name) {
    if (isalnum(c) || c == '_' || c == '-') {
      enc += (char)c;
    } else {
      enc += '.';
      enc += hex[c >> 4];
      enc += hex[c & 15];
    }
  }
  if (enc.size() > 180) {
    char h[24];
    snprintf(h, sizeof h, "~%016llx", (unsigned long long)fnv1a(name));
    enc = enc.substr(0, 120) + h;
  }
  return hostPrefix() + enc;
}

// ---- the lock file ----

struct HostLock {
  int fd = -1;
  DWORD err = 0;
  explicit HostLock(const std::string& path) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = errnoToWin32(errno);
      return;
    }
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~HostLock() {
    if (fd >= 0) close(fd);  // drops the lock
  }
};

// ---- header bookkeeping (lock file held) ----

bool anyAlive(SegHeader* h) {
  bool any = false;
  for (auto& s : h->procs) {
    if (s.pid == 0) continue;
    if (alive(s))
      any = true;
    else
      s = ProcSlot{};
  }
  return any;
}

bool enter(SegHeader* h) {
  pid_t me = getpid();
  for (auto& s : h->procs)
    if (s.pid == me) return true;
  for (auto& s : h->procs)
    if (s.pid == 0) {
      s.pid = me;
      s.start = selfStart();
      return true;
    }
  return false;
}

void leave(SegHeader* h) {
  pid_t me = getpid();
  for (auto& s : h->procs)
    if (s.pid == me) s = ProcSlot{};
}

void unmapSeg(Seg* s) {
  if (s->base) munmap(s->base, headerBytes());
  if (s->fd >= 0) close(s->fd);
  delete s;
}

// Drops one reference; the last one takes this process out of the header
// and removes the segment when no other process has it.
void segRelease(Seg* s) {
  std::lock_guard<std::mutex> g(gSegM);
  if (--s->refs > 0) return;
  if (!s->shmName.empty()) {
    auto it = gSegs.find(s->shmName);
    if (it != gSegs.end() && it->second == s) gSegs.erase(it);
    HostLock lock(s->lockPath);
    SegHeader* h = s->header();
    leave(h);
    if (!anyAlive(h)) shm_unlink(s->shmName.c_str());
  }
  unmapSeg(s);
}

void segAddRef(Seg* s) {
  std::lock_guard<std::mutex> g(gSegM);
  ++s->refs;
}

struct SyncParams {
  LONG a = 0, b = 0;
};

bool initMutexAttr(pthread_mutexattr_t* a, bool recursive) {
  pthread_mutexattr_init(a);
  return pthread_mutexattr_setpshared(a, PTHREAD_PROCESS_SHARED) == 0 &&
         pthread_mutexattr_setrobust(a, PTHREAD_MUTEX_ROBUST) == 0 &&
         pthread_mutexattr_settype(a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL) == 0;
}

void initCond(pthread_cond_t* cv) {
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(cv, &ca);
  pthread_condattr_destroy(&ca);
}

void initState(Seg* s, const SyncParams& p) {
  pthread_mutexattr_t ma;
  switch (s->kind) {
    case KShared::NamedMutex: {
      auto* st = s->state<MutexState>();
      initMutexAttr(&ma, true);
      pthread_mutex_init(&st->m, &ma);
      st->abandonedNote = 0;
      break;
    }
    case KShared::NamedEvent: {
      auto* st = s->state<EventState>();
      initMutexAttr(&ma, false);
      pthread_mutex_init(&st->m, &ma);
      initCond(&st->cv);
      st->manual = p.a ? 1 : 0;
      st->state = p.b ? 1 : 0;
      break;
    }
    case KShared::NamedSemaphore: {
      auto* st = s->state<SemState>();
      initMutexAttr(&ma, false);
      pthread_mutex_init(&st->m, &ma);
      initCond(&st->cv);
      st->count = p.a;
      st->max = p.b;
      break;
    }
    default:
      return;
  }
  pthread_mutexattr_destroy(&ma);
}

// Finds or makes the segment of a named object.  create false: open only.
// On success *existed tells whether the name was taken before.
Seg* segAcquire(const std::string& name, uint32_t kind, bool create, uint64_t size, DWORD protect,
                const SyncParams& params, bool* existed, DWORD* err) {
  std::string shm = segmentName(name);
  std::lock_guard<std::mutex> g(gSegM);
  auto it = gSegs.find(shm);
  if (it != gSegs.end()) {
    Seg* s = it->second;
    if (s->kind != kind) {
      *err = ERROR_INVALID_HANDLE;
      return nullptr;
    }
    ++s->refs;
    *existed = true;
    return s;
  }
  const std::string lockPath = hostPath(".kobjects.lock");
  HostLock lock(lockPath);
  if (lock.err) {
    *err = lock.err;
    return nullptr;
  }
  const size_t hb = headerBytes();
  int fd = shm_open(shm.c_str(), O_RDWR, 0600);
  if (fd >= 0) {
    struct stat st;
    void* base = MAP_FAILED;
    if (fstat(fd, &st) == 0 && (size_t)st.st_size >= hb)
      base = mmap(nullptr, hb, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    auto* h = static_cast<SegHeader*>(base);
    if (base == MAP_FAILED || h->magic != kSegMagic || !anyAlive(h)) {
      // Left by processes that are gone (or never finished): not an object.
      if (base != MAP_FAILED) munmap(base, hb);
      close(fd);
      shm_unlink(shm.c_str());
      fd = -1;
    } else {
      if (h->nameLen != name.size() || memcmp(h->name, name.data(), name.size()) != 0 || h->kind != kind) {
        munmap(base, hb);
        close(fd);
        *err = ERROR_INVALID_HANDLE;
        return nullptr;
      }
      if (!enter(h)) {
        munmap(base, hb);
        close(fd);
        *err = ERROR_NOT_ENOUGH_QUOTA;
        return nullptr;
      }
      auto* s = new Seg();
      s->shmName = shm;
      s->lockPath = lockPath;
      s->fd = fd;
      s->base = static_cast<uint8_t*>(base);
      s->kind = kind;
      s->size = h->size;
      s->protect = h->protect;
      s->dataOffset = hb;
      gSegs[shm] = s;
      *existed = true;
      return s;
    }
  }
  if (!create) {
    *err = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (name.size() >= kNameMax) {
    *err = ERROR_FILENAME_EXCED_RANGE;
    return nullptr;
  }
  fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    *err = errno == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : errnoToWin32(errno);
    return nullptr;
  }
  const uint64_t total = kind == kSectionKind ? hb + size : hb;
  void* base = MAP_FAILED;
  if (ftruncate(fd, (off_t)total) == 0) base = mmap(nullptr, hb, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    close(fd);
    shm_unlink(shm.c_str());
    *err = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  auto* s = new Seg();
  s->shmName = shm;
  s->lockPath = lockPath;
  s->fd = fd;
  s->base = static_cast<uint8_t*>(base);
  s->kind = kind;
  s->size = size;
  s->protect = protect;
  s->dataOffset = hb;
  SegHeader* h = s->header();
  h->kind = kind;
  h->size = size;
  h->protect = protect;
  h->nameLen = (uint32_t)name.size();
  memcpy(h->name, name.data(), name.size());
  initState(s, params);
  enter(h);
  __atomic_store_n(&h->magic, kSegMagic, __ATOMIC_RELEASE);  // complete from here on
  gSegs[shm] = s;
  *existed = false;
  return s;
}

// ---- waiting on shared state ----

timespec deadlineAfter(DWORD ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

// Locks one of the short-held state mutexes; a holder that died in the
// middle left a flag or a count, which stays valid.
int lockState(pthread_mutex_t* m, const timespec* until) {
  int rc = until ? pthread_mutex_clocklock(m, CLOCK_MONOTONIC, until) : pthread_mutex_lock(m);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    rc = 0;
  }
  return rc;
}

int condWait(pthread_cond_t* cv, pthread_mutex_t* m, const timespec* until) {
  int rc = pthread_cond_clockwait(cv, m, CLOCK_MONOTONIC, until);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(m);
    rc = 0;
  }
  return rc;
}

struct NamedObject : KShared {
  Seg* seg;
  NamedObject(Kind k, Seg* s) : KShared(k), seg(s) {}
  ~NamedObject() override { segRelease(seg); }
};

struct SharedMutex : NamedObject {
  MutexState* st;
  bool lastAbandoned = false;  // written by the owner only
  explicit SharedMutex(Seg* s) : NamedObject(KShared::NamedMutex, s), st(s->state<MutexState>()) {}

  // Maps a lock result.  An owned mutex keeps its segment mapped (the
  // robust list of the owner thread points into it); a thread of ours that
  // died owning it left that reference, which the next owner takes over.
  DWORD taken(int rc) {
    if (rc == 0 || rc == EOWNERDEAD) {
      bool ab = rc == EOWNERDEAD;
      if (ab) pthread_mutex_consistent(&st->m);
      DWORD me = self()->tid;
      if (seg->holder == me) {
        ++seg->holdCount;
      } else {
        bool inherited = seg->holdCount > 0;
        seg->holder = me;
        seg->holdCount = 1;
        if (!inherited) segAddRef(seg);
      }
      if (__atomic_exchange_n(&st->abandonedNote, 0, __ATOMIC_ACQ_REL)) ab = true;
      lastAbandoned = ab;
      return ab ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }
    if (rc == ETIMEDOUT || rc == EBUSY) return WAIT_TIMEOUT;
    SetLastError(rc == EAGAIN ? ERROR_TOO_MANY_POSTS : ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  DWORD waitFor(ThreadRec*, DWORD ms) override {
    if (ms == 0) return taken(pthread_mutex_trylock(&st->m));
    timespec until = deadlineAfter(ms);
    return taken(pthread_mutex_clocklock(&st->m, CLOCK_MONOTONIC, &until));
  }
  bool tryAcquireLocked(ThreadRec*, bool& ab) override {
    DWORD r = taken(pthread_mutex_trylock(&st->m));
    ab = r == WAIT_ABANDONED;
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  }
  bool unlock() {
    if (seg->holder != self()->tid) return false;
    bool last = --seg->holdCount == 0;
    if (last) seg->holder = 0;
    pthread_mutex_unlock(&st->m);
    if (last) segRelease(seg);
    return true;
  }
  void undoAcquire(ThreadRec*) override {
    if (lastAbandoned) __atomic_store_n(&st->abandonedNote, 1, __ATOMIC_RELEASE);
    unlock();
  }
  BOOL releaseMutex() override {
    if (!unlock()) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    return TRUE;
  }
};

struct SharedEvent : NamedObject {
  EventState* st;
  explicit SharedEvent(Seg* s) : NamedObject(KShared::NamedEvent, s), st(s->state<EventState>()) {}
  DWORD waitFor(ThreadRec*, DWORD ms) override {
    timespec until = deadlineAfter(ms);
    if (lockState(&st->m, &until) != 0) return WAIT_TIMEOUT;
    while (!st->state && ms != 0)
      if (condWait(&st->cv, &st->m, &until) == ETIMEDOUT) break;
    bool got = st->state != 0;
    if (got && !st->manual) st->state = 0;
    pthread_mutex_unlock(&st->m);
    return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  bool tryAcquireLocked(ThreadRec* t, bool& ab) override {
    ab = false;
    return waitFor(t, 0) == WAIT_OBJECT_0;
  }
  void undoAcquire(ThreadRec*) override {
    if (lockState(&st->m, nullptr) != 0) return;
    if (!st->manual) {
      st->state = 1;
      pthread_cond_signal(&st->cv);
    }
    pthread_mutex_unlock(&st->m);
  }
  BOOL setEvent(bool pulse) override {
    if (lockState(&st->m, nullptr) != 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    st->state = 1;
    if (st->manual)
      pthread_cond_broadcast(&st->cv);
    else
      pthread_cond_signal(&st->cv);
    pthread_mutex_unlock(&st->m);
    if (pulse) {
      // As the local PulseEvent: the waiters had their chance.
      sched_yield();
      return resetEvent();
    }
    return TRUE;
  }
  BOOL resetEvent() override {
    if (lockState(&st->m, nullptr) != 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    st->state = 0;
    pthread_mutex_unlock(&st->m);
    return TRUE;
  }
};

struct SharedSemaphore : NamedObject {
  SemState* st;
  explicit SharedSemaphore(Seg* s) : NamedObject(KShared::NamedSemaphore, s), st(s->state<SemState>()) {}
  DWORD waitFor(ThreadRec*, DWORD ms) override {
    timespec until = deadlineAfter(ms);
    if (lockState(&st->m, &until) != 0) return WAIT_TIMEOUT;
    while (st->count <= 0 && ms != 0)
      if (condWait(&st->cv, &st->m, &until) == ETIMEDOUT) break;
    bool got = st->count > 0;
    if (got) --st->count;
    pthread_mutex_unlock(&st->m);
    return got ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  bool tryAcquireLocked(ThreadRec* t, bool& ab) override {
    ab = false;
    return waitFor(t, 0) == WAIT_OBJECT_0;
  }
  void undoAcquire(ThreadRec*) override {
    if (lockState(&st->m, nullptr) != 0) return;
    ++st->count;
    pthread_cond_signal(&st->cv);
    pthread_mutex_unlock(&st->m);
  }
  BOOL releaseSemaphore(LONG n, LONG* prev) override {
    if (lockState(&st->m, nullptr) != 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (n <= 0 || st->count + (int64_t)n > st->max) {
      pthread_mutex_unlock(&st->m);
      SetLastError(n <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (prev) *prev = st->count;
    st->count += n;
    if (n == 1)
      pthread_cond_signal(&st->cv);
    else
      pthread_cond_broadcast(&st->cv);
    pthread_mutex_unlock(&st->m);
    return TRUE;
  }
};

KShared* wrap(KShared::Kind kind, Seg* s) {
  switch (kind) {
    case KShared::NamedMutex: return new SharedMutex(s);
    case KShared::NamedEvent: return new SharedEvent(s);
    default: return new SharedSemaphore(s);
  }
}

// ---- sections ----

struct KSection : KObject {
  Seg* seg;
  DWORD access;  // FILE_MAP_* rights of this handle
  KSection(Seg* s, DWORD a) : KObject(KType::Section), seg(s), access(a) {}
  ~KSection() override { segRelease(seg); }
};

struct View {
  Seg* seg;
  size_t len;
};
std::mutex gViewM;
std::map<uintptr_t, View> gViews;

bool validProtect(DWORD protect) {
  DWORD p = protect & 0xFF;
  return p == PAGE_READONLY || p == PAGE_READWRITE || p == PAGE_WRITECOPY;
}

// What a section of this protection lets a handle do: write views only on
// a read-write section; read and copy-on-write views on any.
DWORD rightsOf(DWORD protect) {
  return (protect & 0xFF) == PAGE_READWRITE ? FILE_MAP_ALL_ACCESS : (DWORD)(FILE_MAP_READ | FILE_MAP_COPY);
}

enum class ViewMode { Read, Write, Copy };

// Win32 reads FILE_MAP_COPY alone as copy-on-write (the bit is also part of
// FILE_MAP_ALL_ACCESS).
bool viewMode(DWORD access, ViewMode& m) {
  access &= ~(DWORD)FILE_MAP_EXECUTE;
  if (access == FILE_MAP_COPY)
    m = ViewMode::Copy;
  else if (access & FILE_MAP_WRITE)
    m = ViewMode::Write;
  else if (access & FILE_MAP_READ)
    m = ViewMode::Read;
  else
    return false;
  return true;
}

bool permits(DWORD rights, ViewMode m) {
  switch (m) {
    case ViewMode::Write: return (rights & FILE_MAP_WRITE) != 0;
    default: return (rights & (FILE_MAP_READ | FILE_MAP_WRITE | FILE_MAP_COPY)) != 0;
  }
}

HANDLE privateSection(int fd, uint64_t size, uint64_t dataOffset, DWORD protect) {
  auto* s = new Seg();
  s->fd = fd;
  s->kind = kSectionKind;
  s->size = size;
  s->dataOffset = dataOffset;
  s->protect = protect;
  SetLastError(ERROR_SUCCESS);
  return new KSection(s, rightsOf(protect));
}

}  // namespace

DWORD objectName(const char* name, std::string& out) {
  std::string_view n(name);
  for (std::string_view p : {std::string_view("Global\\"), std::string_view("Local\\")})
    if (n.substr(0, p.size()) == p) {
      n.remove_prefix(p.size());
      if (n.empty()) return ERROR_INVALID_NAME;
      break;
    }
  if (n.size() > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
  if (n.find('\\') != std::string_view::npos) return ERROR_PATH_NOT_FOUND;
  out.assign(n);
  return 0;
}

HANDLE createNamedSync(KShared::Kind kind, const std::string& name, LONG a, LONG b) {
  SyncParams p;
  p.a = a;
  p.b = b;
  bool existed = false;
  DWORD err = 0;
  Seg* s = segAcquire(name, kind, true, 0, 0, p, &existed, &err);
  if (!s) {
    SetLastError(err);
    return nullptr;
  }
  KShared* o = wrap(kind, s);
  if (kind == KShared::NamedMutex && a && !existed) o->waitFor(self(), 0);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return o;
}

HANDLE openNamedSync(KShared::Kind kind, const char* rawName) {
  std::string name;
  DWORD e = rawName ? objectName(rawName, name) : ERROR_INVALID_PARAMETER;
  if (!e && name.empty()) e = ERROR_INVALID_PARAMETER;
  if (e) {
    SetLastError(e);
    return nullptr;
  }
  bool existed = false;
  DWORD err = 0;
  Seg* s = segAcquire(name, kind, false, 0, 0, SyncParams{}, &existed, &err);
  if (!s) {
    SetLastError(err);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return wrap(kind, s);
}

}  // namespace orva::k

using namespace orva::k;

HANDLE orvaCreateNamedSection(const char* rawName, ULONGLONG size, DWORD protect, bool* existed) {
  if (existed) *existed = false;
  if (size == 0 || !validProtect(protect)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!rawName || !*rawName) {
    int fd = memfd_create("orva-section", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
      if (fd >= 0) close(fd);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    return privateSection(fd, size, 0, protect);
  }
  std::string name;
  if (DWORD e = objectName(rawName, name)) {
    SetLastError(e);
    return nullptr;
  }
  bool ex = false;
  DWORD err = 0;
  Seg* s = segAcquire(name, kSectionKind, true, size, protect & 0xFF, SyncParams{}, &ex, &err);
  if (!s) {
    SetLastError(err);
    return nullptr;
  }
  if (existed) *existed = ex;
  SetLastError(ex ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return new KSection(s, rightsOf(s->protect));
}

HANDLE orvaOpenNamedSection(const char* rawName, DWORD access) {
  std::string name;
  DWORD e = rawName ? objectName(rawName, name) : ERROR_INVALID_PARAMETER;
  if (!e && name.empty()) e = ERROR_INVALID_PARAMETER;
  if (e) {
    SetLastError(e);
    return nullptr;
  }
  bool ex = false;
  DWORD err = 0;
  Seg* s = segAcquire(name, kSectionKind, false, 0, 0, SyncParams{}, &ex, &err);
  if (!s) {
    SetLastError(err);
    return nullptr;
  }
  if ((access & FILE_MAP_WRITE) && !(rightsOf(s->protect) & FILE_MAP_WRITE)) {
    segRelease(s);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return new KSection(s, access & FILE_MAP_ALL_ACCESS);
}

HANDLE orvaCreateSectionOverFd(int fd, ULONGLONG size, DWORD protect) {
  if (size == 0 || !validProtect(protect)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return privateSection(d, size, 0, protect);
}

HANDLE orvaCreateFileSection(HANDLE file, DWORD protect, ULONGLONG maxSize, const char* name) {
  KFd* f = asFd(file);
  if (!f) return nullptr;
  if (name && *name) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  if (!validProtect(protect)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  struct stat st;
  int mode = fcntl(f->fd, F_GETFL);
  if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode) || mode < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The handle must allow what the section's protection promises.
  mode &= O_ACCMODE;
  bool canRead = mode != O_WRONLY, canWrite = mode == O_RDWR;
  // A file of the file layer answers by the access its handle was opened
  // with, whatever the descriptor allows.
  if (KFile* kf = fileOf(file)) {
    canRead = kf->canRead;
    canWrite = kf->canWrite;
  }
  if (!canRead || ((protect & 0xFF) == PAGE_READWRITE && !canWrite)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  uint64_t size = maxSize ? maxSize : (uint64_t)st.st_size;
  if (size == 0) {
    SetLastError(ERROR_FILE_INVALID);
    return nullptr;
  }
  if (size > (uint64_t)st.st_size) {
    // Windows grows the file to the section's size when it may write it.
    if ((protect & 0xFF) != PAGE_READWRITE) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    if (ftruncate(f->fd, (off_t)size) != 0) {
      SetLastError(errno == EBADF || errno == EINVAL ? ERROR_ACCESS_DENIED : errnoToWin32(errno));
      return nullptr;
    }
  }
  return orvaCreateSectionOverFd(f->fd, size, protect);
}

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCSTR name) {
  if (DWORD e = hostFaultHit("CreateFileMapping")) {
    SetLastError(e);
    return nullptr;
  }
  ULONGLONG size = ((ULONGLONG)sizeHigh << 32) | sizeLow;
  if (file != INVALID_HANDLE_VALUE) return orvaCreateFileSection(file, protect, size, name);
  return orvaCreateNamedSection(name, size, protect, nullptr);
}

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCWSTR name) {
  std::string n = utf16ToUtf8(name);
  return CreateFileMappingA(file, sa, protect, sizeHigh, sizeLow, name ? n.c_str() : nullptr);
}

HANDLE OpenFileMappingA(DWORD access, BOOL, LPCSTR name) {
  if (DWORD e = hostFaultHit("OpenFileMapping")) {
    SetLastError(e);
    return nullptr;
  }
  return orvaOpenNamedSection(name, access);
}

HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name) {
  std::string n = utf16ToUtf8(name);
  return OpenFileMappingA(access, inherit, name ? n.c_str() : nullptr);
}

LPVOID MapViewOfFile(HANDLE h, DWORD access, DWORD offHigh, DWORD offLow, SIZE_T bytes) {
  KObject* o = fromHandle(h);
  if (!o || o->type != KType::Section) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (DWORD e = hostFaultHit("MapViewOfFile")) {
    SetLastError(e);
    return nullptr;
  }
  auto* sec = static_cast<KSection*>(o);
  Seg* s = sec->seg;
  uint64_t off = ((uint64_t)offHigh << 32) | offLow;
  if (off % ORVA_ALLOCATION_GRANULARITY) {
    SetLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  ViewMode mode;
  if (!viewMode(access, mode)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (off >= s->size || bytes > s->size - off || !permits(sec->access, mode) ||
      !permits(rightsOf(s->protect), mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  size_t len = bytes ? bytes : (size_t)(s->size - off);
  int prot = mode == ViewMode::Read ? PROT_READ : PROT_READ | PROT_WRITE;
  int flags = mode == ViewMode::Copy ? MAP_PRIVATE : MAP_SHARED;
  void* p = mmap(nullptr, len, prot, flags, s->fd, (off_t)(s->dataOffset + off));
  if (p == MAP_FAILED) {
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  segAddRef(s);
  {
    std::lock_guard<std::mutex> g(gViewM);
    gViews[reinterpret_cast<uintptr_t>(p)] = View{s, len};
  }
  SetLastError(ERROR_SUCCESS);
  return p;
}

BOOL UnmapViewOfFile(LPCVOID base) {
  View v{};
  {
    std::lock_guard<std::mutex> g(gViewM);
    auto it = gViews.find(reinterpret_cast<uintptr_t>(base));
    if (it == gViews.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    v = it->second;
    gViews.erase(it);
  }
  munmap(const_cast<void*>(base), v.len);
  segRelease(v.seg);
  return TRUE;
}

BOOL FlushViewOfFile(LPCVOID address, SIZE_T bytes) {
  auto a = reinterpret_cast<uintptr_t>(address);
  std::lock_guard<std::mutex> g(gViewM);
  auto it = gViews.upper_bound(a);
  if (it == gViews.begin()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  --it;
  if (a >= it->first + it->second.len) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  uintptr_t page = a & ~(uintptr_t)(headerBytes() - 1);
  size_t end = bytes ? std::min<uintptr_t>(a + bytes, it->first + it->second.len) : it->first + it->second.len;
  if (page < it->first) page = it->first;
  msync(reinterpret_cast<void*>(page), end - page, MS_SYNC);
  return TRUE;
}

namespace {
// The Open calls of the named kinds: the fault switch, then the lookup.
HANDLE openCall(const char* call, KShared::Kind kind, LPCSTR name) {
  if (DWORD e = hostFaultHit(call)) {
    SetLastError(e);
    return nullptr;
  }
  return openNamedSync(kind, name);
}
}  // namespace

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) { return openCall("OpenMutex", KShared::NamedMutex, name); }
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name) {
  std::string n = utf16ToUtf8(name);
  return OpenMutexA(access, inherit, name ? n.c_str() : nullptr);
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) { return openCall("OpenEvent", KShared::NamedEvent, name); }
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name) {
  std::string n = utf16ToUtf8(name);
  return OpenEventA(access, inherit, name ? n.c_str() : nullptr);
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name) { return openCall("OpenSemaphore", KShared::NamedSemaphore, name); }
