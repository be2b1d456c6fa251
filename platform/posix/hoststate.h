// The machine-wide state of the simulated host that is neither a file nor a
// store: the OS personality, the account the token is made for, the clock
// offset, the code pages, the recorded shut-down requests and the computer
// name.  Kept in "host.state" in the host directory, mapped by every process
// of the host, so a service, a tool and a test's child see one machine.  The
// first process to use a host makes the file from its environment
// ($ORVA_HOST_OS, $ORVA_HOST_PRODUCT, $ORVA_HOST_SERVICE, $ORVA_HOST_ADMIN,
// $ORVA_HOST_USER, $ORVA_COMPUTERNAME, $ORVA_HOST_ACP, $ORVA_HOST_OEMCP);
// after that the file holds what the host set.  Private to the layer.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "orvawin.h"

namespace orva::hs {

enum Os : uint32_t { kNt4 = 0, k2000 = 1, k95 = 2, k98 = 3 };
enum Product : uint32_t { kWorkstation = 0, kServer = 1, kDomainController = 2 };
// Names as the host's setters and tools take them, or -1.
int osCode(const char* name);
int productCode(const char* name);
const char* osName(uint32_t code);
const char* productName(uint32_t code);

constexpr size_t kMaxShutdowns = 64;
constexpr size_t kNameSize = 64;
constexpr size_t kUserSize = 256;

// The file's layout, one page.  Fields read without the lock are used only
// through std::atomic_ref.
struct Shared {
  char magic[8];
  uint32_t size;
  uint32_t ownAcp, ownOemcp;   // the host's own code pages (fixed when made)
  uint32_t pad;
  alignas(8) int64_t clockOffset;   // seconds added to the Linux clock
  uint32_t persona;                 // os | product << 8 | service << 16 | admin << 17
  uint32_t acp, oemcp;              // set code pages, 0 for the host's own
  uint32_t withheld;                // privileges left out of the token, by index
  // Under the lock:
  uint32_t shutdownCount;           // entries in shutdowns, oldest first
  uint32_t shutdowns[kMaxShutdowns];
  char computer[kNameSize];
  char user[kUserSize];             // "" for the Linux user
  // The time scale: clocks read anchorScaled + (now - anchorReal) * scale
  // (nanoseconds; monotonic and wall clock apart).  scaleSeq is odd while
  // they change.
  uint32_t timeScale;               // 0 or 1: real time
  uint32_t scaleSeq;
  alignas(8) int64_t monoAnchorReal, monoAnchorScaled;
  int64_t wallAnchorReal, wallAnchorScaled;
};

// The mapped record of the current host, made on first use.  Never null:
// when the host directory cannot hold it, the process keeps a private one.
Shared* state();

template <class T>
T load(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <class T>
void store(T& field, T v) {
  std::atomic_ref<T>(field).store(v, std::memory_order_release);
}

// Holds the record against other threads and processes of the host, for
// every write and for reading the fields without atomic access.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  Shared& operator*() const { return *s_; }
  Shared* operator->() const { return s_; }

 private:
  Shared* s_;
  int fd_;
};

inline uint32_t personaOs(uint32_t p) { return p & 0xFF; }
inline uint32_t personaProduct(uint32_t p) { return (p >> 8) & 0xFF; }
inline bool personaService(uint32_t p) { return (p >> 16) & 1; }
inline bool personaAdmin(uint32_t p) { return (p >> 17) & 1; }

// The host's time scale applied: clocks in nanoseconds from the Linux
// ones, and a wait of `ms` milliseconds (INFINITE stays INFINITE).
int64_t scaledMonoNs(int64_t realMonoNs);
int64_t scaledWallNs(int64_t realWallNs);
unsigned long scaledWaitMs(unsigned long ms);

// Whether a code page is one the layer converts (nls.cpp).
bool knownCodePage(UINT cp);

}  // namespace orva::hs
