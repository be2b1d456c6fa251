// The host's machine-wide state in "host.state" (see hoststate.h).
#include "hoststate.h"
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <time.h>
#include <string>
#include "orva/host.h"

namespace orva::hs {
namespace {

// One page-sized file, mapped shared, holds the record for every process using the same host
// directory. The first use maps it, creating it from the environment if needed. Single numbers are
// read through atomics without a lock; changes and the computer name go through Lock.
constexpr char kMagic[8] = {'O', 'R', 'V', 'A', 'H', 'S', 'T', '1'};
constexpr size_t kFileSize = 4096;
static_assert(sizeof(Shared) <= kFileSize, "the record fits its page");
static_assert(std::atomic_ref<int64_t>::is_always_lock_free && std::atomic_ref<uint32_t>::is_always_lock_free,
              "other processes read the record without a lock");

// The position in each table is the code kept in the persona, so reordering entries changes the
// meaning of existing files.
const char* const kOsNames[] = {"nt4", "2000", "95", "98"};
const char* const kProductNames[] = {"workstation", "server", "dc"};

// Guards the mapping and, with the file lock, the record.
std::mutex gM;
std::atomic<Shared*> gShared{nullptr};
// Stays -1 when the record is private to this process; Lock then takes no file lock.
int gFd = -1;

// Cuts text that does not fit and always terminates it; size must be at least 1, or size - 1 would
// wrap.
void copyText(char* dst, size_t size, const std::string& s) {
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

std::string envText(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Trailing characters, zero or an unknown code page all give the default.
UINT envPage(const char* name, UINT dflt) {
  std::string v = envText(name);
  if (v.empty()) return dflt;
  char* end;
  unsigned long n = strtoul(v.c_str(), &end, 10);
  return (*end == 0 && n != 0 && knownCodePage((UINT)n)) ? (UINT)n : dflt;
}

// A new host as this process's environment describes it.
void seed(Shared& s) {
  memset(&s, 0, sizeof s);
  memcpy(s.magic, kMagic, sizeof kMagic);
  s.size = (uint32_t)sizeof s;
  int os = osCode(envText("ORVA_HOST_OS").c_str());
  int product = productCode(envText("ORVA_HOST_PRODUCT").c_str());
  bool service = envText("ORVA_HOST_SERVICE") == "1";
  bool admin = envText("ORVA_HOST_ADMIN") != "0";
  // The OS code sits in the low byte, the product code in the next, service in bit 16 and admin in
  // bit 17. OS "2000" (1) and product "server" (1), with the other two unset, give 0x20101, since
  // admin is on unless set to "0".
  s.persona = (os < 0 ? (uint32_t)kNt4 : (uint32_t)os) | (product < 0 ? (uint32_t)kWorkstation : (uint32_t)product) << 8 |
              (service ? 1u : 0u) << 16 | (admin ? 1u : 0u) << 17;
  s.ownAcp = envPage("ORVA_HOST_ACP", 1252);
  s.ownOemcp = envPage("ORVA_HOST_OEMCP", 437);
  std::string name = envText("ORVA_COMPUTERNAME");
  if (name.empty()) {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) strcpy(buf, "ORVAHOST");
    name = buf;
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
  }
  for (auto& c : name) c = (char)toupper((unsigned char)c);
  copyText(s.computer, sizeof s.computer, name);
  copyText(s.user, sizeof s.user, envText("ORVA_HOST_USER"));
}

bool writeAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n) {
    ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= (size_t)w;
  }
  return true;
}

// Puts a seeded file in place: complete before any process can open it, and
// the first process to link its own wins for every process.  `replace` for
// a file that is not a record of this layout.
bool makeFile(const std::string& path, bool replace) {
  std::string tmp = path + ".new" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  static Shared fresh;  // under gM
  seed(fresh);
  std::string page(kFileSize, '\0');
  memcpy(page.data(), &fresh, sizeof fresh);
  // The data is flushed before the file gets its final name, so that name does not refer to a
  // half-written page.
  bool ok = writeAll(fd, page.data(), page.size()) && fsync(fd) == 0;
  ::close(fd);
  if (ok) {
    // A rename overwrites the unusable file. A link refuses to overwrite, and EEXIST counts as
    // success because the caller then opens the file that another process put there.
    if (replace)
      ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    else
      ok = ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  }
  ::unlink(tmp.c_str());
  return ok;
}

// The mapping of the host's file; null when the file cannot be had.
Shared* mapFile(int* fdOut) {
  const std::string path = hostPath("host.state");
  // Each failed pass makes the file and opens it again, so the winner's file is mapped even if it
  // was not ours.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool replace = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat st;
      // The exact size matters: touching a mapped page beyond the end of a shorter file would
      // raise SIGBUS.
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == (off_t)kFileSize) {
        void* m = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m != MAP_FAILED) {
          auto* s = static_cast<Shared*>(m);
          if (memcmp(s->magic, kMagic, sizeof kMagic) == 0 && s->size == sizeof(Shared)) {
            *fdOut = fd;
            return s;
          }
          munmap(m, kFileSize);
        }
      }
      ::close(fd);
      replace = true;
    } else if (errno != ENOENT) {
      return nullptr;
    }
    if (!makeFile(path, replace)) return nullptr;
  }
  return nullptr;
}

void dropMapping() {
  std::lock_guard<std::mutex> g(gM);
  // A thread may still be reading the old page: it stays mapped.
  gShared.store(nullptr, std::memory_order_release);
  if (gFd >= 0) ::close(gFd);
  gFd = -1;
}

// A child forked while another thread held the lock would never get it.
void atForkPrepare() { gM.lock(); }
void atForkRelease() { gM.unlock(); }

// The caller holds gM. The pointer is checked again here because another thread may have opened
// the record while this one waited.
Shared* openState() {
  static bool hooked = [] {
    hostOnReset(dropMapping);
    pthread_atfork(atForkPrepare, atForkRelease, atForkRelease);
    return true;
  }();
  (void)hooked;
  if (Shared* s = gShared.load(std::memory_order_acquire)) return s;
  int fd = -1;
  Shared* s = mapFile(&fd);
  if (!s) {
    // No usable host directory: this process keeps a host of its own.
    void* m = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) abort();
    s = static_cast<Shared*>(m);
    seed(*s);
  }
  gFd = fd;
  gShared.store(s, std::memory_order_release);
  return s;
}

}  // namespace

int osCode(const char* name) {
  for (size_t i = 0; name && i < sizeof kOsNames / sizeof *kOsNames; ++i)
    if (strcmp(name, kOsNames[i]) == 0) return (int)i;
  return -1;
}

int productCode(const char* name) {
  for (size_t i = 0; name && i < sizeof kProductNames / sizeof *kProductNames; ++i)
    if (strcmp(name, kProductNames[i]) == 0) return (int)i;
  return -1;
}

const char* osName(uint32_t code) { return code < 4 ? kOsNames[code] : kOsNames[0]; }
const char* productName(uint32_t code) { return code < 3 ? kProductNames[code] : kProductNames[0]; }

// The usual path takes no lock; the acquire load pairs with the release store in openState, so the
// record's contents are visible with the pointer.
Shared* state() {
  if (Shared* s = gShared.load(std::memory_order_acquire)) return s;
  std::lock_guard<std::mutex> g(gM);
  return openState();
}

// The mutex comes first because fcntl locks belong to the process and do not keep its own threads
// apart. It is not recursive, so a thread must not create a second Lock while holding one.
Lock::Lock() {
  gM.lock();
  s_ = openState();
  fd_ = gFd;
  if (fd_ >= 0) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    while (fcntl(fd_, F_SETLKW, &fl) < 0 && errno == EINTR) {
    }
  }
}

// The file lock goes first: released after gM, it could drop the lock that another thread of this
// process had just taken.
Lock::~Lock() {
  if (fd_ >= 0) {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fcntl(fd_, F_SETLK, &fl);
  }
  gM.unlock();
}

}  // namespace orva::hs

using namespace orva::hs;

void hostSetClockOffset(long long seconds) {
  Lock l;
  store(l->clockOffset, (int64_t)seconds);
}

// Reading and storing under one Lock keeps two processes from losing each other's addition.
long long hostAddClockOffset(long long seconds) {
  Lock l;
  int64_t v = load(l->clockOffset) + seconds;
  store(l->clockOffset, v);
  return v;
}

long long hostClockOffset() { return load(state()->clockOffset); }

// Text cannot be read atomically as the numbers are, so even a read takes the Lock.
std::string hostComputerName() {
  Lock l;
  return std::string(l->computer, strnlen(l->computer, sizeof l->computer));
}

bool hostSetComputerName(const char* name) {
  // A name that is too long is refused here, not cut as copyText would do.
  if (!name || !*name || strlen(name) >= kNameSize) return false;
  for (const char* p = name; *p; ++p)
    if (!isalnum((unsigned char)*p) && *p != '-' && *p != '_') return false;
  std::string n(name);
  for (auto& c : n) c = (char)toupper((unsigned char)c);
  Lock l;
  copyText(l->computer, sizeof l->computer, n);
  return true;
}

namespace orva::hs {
namespace {
int64_t nowNs(clockid_t c) {
  struct timespec ts;
  clock_gettime(c, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
struct ScaleView {
  uint32_t scale;
  int64_t monoReal, monoScaled, wallReal, wallScaled;
};
// An odd sequence number means a change is under way, and a different one afterwards means the
// fields may be mixed; both cases try again.
ScaleView readScale(Shared* s) {
  for (;;) {
    uint32_t a = load(s->scaleSeq);
    if (a & 1) continue;
    ScaleView v{load(s->timeScale), load(s->monoAnchorReal), load(s->monoAnchorScaled), load(s->wallAnchorReal),
                load(s->wallAnchorScaled)};
    if (load(s->scaleSeq) == a) return v;
  }
}
// With scale 60 and both anchors at 1000, a real 1010 gives 1600. Scale 1 still needs the sum once
// the anchors differ, or the time gained earlier would vanish.
int64_t apply(uint32_t scale, int64_t anchorReal, int64_t anchorScaled, int64_t now) {
  if (scale <= 1 && anchorReal == anchorScaled) return now;
  return anchorScaled + (now - anchorReal) * (int64_t)(scale ? scale : 1);
}
}  // namespace

int64_t scaledMonoNs(int64_t real) {
  ScaleView v = readScale(state());
  return apply(v.scale, v.monoReal, v.monoScaled, real);
}

int64_t scaledWallNs(int64_t real) {
  ScaleView v = readScale(state());
  return apply(v.scale, v.wallReal, v.wallScaled, real);
}

unsigned long scaledWaitMs(unsigned long ms) {
  // An infinite wait stays infinite.
  if (ms == 0xFFFFFFFFul) return ms;
  uint32_t scale = load(state()->timeScale);
  if (scale <= 1) return ms;
  // Rounds up so a short wait does not become zero: at scale 60, 1 ms stays 1 and 100 ms becomes
  // 2.
  return (ms + scale - 1) / scale;
}
}  // namespace orva::hs

void hostSetTimeScale(unsigned factor) {
  if (factor == 0) factor = 1;
  Lock l;
  // Must come before the sequence turns odd, or readScale would spin forever on this thread's own
  // change.
  ScaleView v = readScale(&*l);
  int64_t mono = nowNs(CLOCK_MONOTONIC), wall = nowNs(CLOCK_REALTIME);
  // The new anchors start from the scaled time already reached, so changing the factor alters the
  // speed without making either clock jump.
  int64_t monoNow = apply(v.scale, v.monoReal, v.monoScaled, mono);
  int64_t wallNow = apply(v.scale, v.wallReal, v.wallScaled, wall);
  store(l->scaleSeq, load(l->scaleSeq) + 1);
  store(l->monoAnchorReal, mono);
  store(l->monoAnchorScaled, monoNow);
  store(l->wallAnchorReal, wall);
  store(l->wallAnchorScaled, wallNow);
  store(l->timeScale, (uint32_t)factor);
  store(l->scaleSeq, load(l->scaleSeq) + 1);
}

unsigned hostTimeScale() {
  uint32_t s = load(state()->timeScale);
  // A freshly seeded record holds 0, which means normal speed.
  return s ? s : 1;
}
