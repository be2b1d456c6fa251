// Kernel objects of the simulated host: what a HANDLE points at.  Private to
// the layer; later services (files, sockets, services, devices) derive their
// objects from KObject here.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>
#include "orvawin.h"

namespace orva::k {

enum class KType { Mutex, Event, Semaphore, Thread, File, Section, Shared, Other };

struct ThreadRec;

struct KObject {
  static constexpr uint32_t kMagic = 0x4B4F424A;  // "KOBJ"
  uint32_t magic = kMagic;
  KType type;
  std::atomic<int> refs{1};
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> multiWaiters{0};

  explicit KObject(KType t) : type(t) {}
  virtual ~KObject() { magic = 0; }
  // Waitable objects: called with m held.  Takes the object for `self`
  // (a mutex, a semaphore count, an auto-reset event) when it is signalled.
  virtual bool tryAcquireLocked(ThreadRec* self, bool& abandoned) { return false; }
  // Whether tryAcquireLocked would succeed (for wait-all), with m held.
  virtual bool readyLocked(ThreadRec* self) { return false; }
  virtual bool waitable() const { return false; }
  // Closing the last handle.
  virtual void onLastClose() {}

  void addRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) lastRef();
  }
  // The last reference went: the object goes (a mutex may stay for its owner).
  virtual void lastRef() {
    onLastClose();
    delete this;
  }
  // After a state change made under m (and m released): wake waiters.
  void signalled(bool all);
};

// A handle checked to be one of the layer's live objects, or null.
inline KObject* fromHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto v = reinterpret_cast<uintptr_t>(h);
  if (v < 4096 || (v & 7) != 0) return nullptr;
  auto* o = static_cast<KObject*>(h);
  return o->magic == KObject::kMagic ? o : nullptr;
}

// A mutex parks its waiters in the kernel on its lock word, as a futex-based
// lock does: taking and giving back a free mutex is one atomic operation
// each, and a waiter costs no processor time.
struct KMutex : KObject {
  // 0 free, 1 held, 2 held and a thread may sleep on it; 3 the same, set
  // to stir a sleeper that was terminated (a sleep that expects 2 ends).
  // On a line of its own with the owner's fields, away from the header
  // every caller reads.
  static constexpr uint32_t kFree = 0, kHeld = 1, kSleepers = 2, kStirred = 3;
  alignas(64) std::atomic<uint32_t> state{kFree};
  // Written by the holder only (its id once it holds the lock, 0 before it
  // lets go), so a thread that reads its own id here is the owner.
  std::atomic<DWORD> owner{0};
  int count = 0;                     // touched by the owner only
  std::atomic<bool> abandoned{false};
  bool orphan = false;               // under m: the last handle went while owned
  KMutex* nextOwned = nullptr;       // the owner's list of what it holds
  KMutex() : KObject(KType::Mutex) {}
  bool tryAcquireLocked(ThreadRec* self, bool& ab) override { return tryAcquire(self, ab); }
  bool readyLocked(ThreadRec* self) override;
  bool waitable() const override { return true; }
  // Ownership keeps the object: with the last handle closed while owned,
  // the owner's release or abandonment deletes it.
  void lastRef() override;
  // Takes the mutex (again, for its owner) without waiting.
  inline bool tryAcquire(ThreadRec* self, bool& ab);
  // Called with the lock word taken.
  inline void becomeOwner(ThreadRec* self, bool& ab);
  // Gives one take back; false when `self` is not the owner.
  inline bool releaseBy(ThreadRec* self);
  void abandon();
  // Marks a held mutex as slept on, without taking it: false when it is
  // free now (look again before sleeping).
  bool markSleeper();

 private:
  static void wakeSleeper(std::atomic<uint32_t>* word);
  void forget(ThreadRec* self);
  void releaseOrphan();
};

struct ThreadRec : KObject {
  DWORD tid = 0;
  bool layerThread = false;           // started by CreateThread
  std::atomic<bool> done{false};
  DWORD exitCode = STILL_ACTIVE;
  std::atomic<bool> killRequested{false};
  DWORD killCode = 0;
  std::atomic<int> suspendCount{0};
  std::mutex sm;                      // Sleep and suspension
  std::condition_variable scv;
  KMutex* owned = nullptr;            // mutexes this thread holds, last taken first
  // The lock word the thread sleeps on, and TerminateThread calls looking
  // at it: the word stays while any does.
  std::atomic<std::atomic<uint32_t>*> parkedOn{nullptr};
  std::atomic<int> stirring{0};
  LPTHREAD_START_ROUTINE start = nullptr;
  void* param = nullptr;
  // Frees param when the thread ends before its routine ran.
  void (*freeParam)(void*) = nullptr;
  std::atomic<bool> started{false};
  int priority = 0;
  ThreadRec() : KObject(KType::Thread) {}
  bool tryAcquireLocked(ThreadRec*, bool&) override { return done.load(); }
  bool readyLocked(ThreadRec*) override { return done.load(); }
  bool waitable() const override { return true; }
};

// The take and the give-back of a free mutex are written here, inline, as
// every engine lock goes through them.
inline void KMutex::becomeOwner(ThreadRec* self, bool& ab) {
  owner.store(self->tid, std::memory_order_relaxed);
  count = 1;
  ab = abandoned.load(std::memory_order_relaxed) && abandoned.exchange(false);
  nextOwned = self->owned;
  self->owned = this;
}

inline bool KMutex::releaseBy(ThreadRec* self) {
  if (owner.load(std::memory_order_relaxed) != self->tid) return false;
  if (--count > 0) return true;
  if (self->owned == this)
    self->owned = nextOwned;
  else
    forget(self);
  if (orphan) {
    releaseOrphan();
    return true;
  }
  owner.store(0, std::memory_order_relaxed);
  if (state.exchange(kFree, std::memory_order_release) >= kSleepers) wakeSleeper(&state);
  return true;
}

inline bool KMutex::tryAcquire(ThreadRec* self, bool& ab) {
  if (owner.load(std::memory_order_relaxed) == self->tid) {
    ++count;
    return true;
  }
  uint32_t s = kFree;
  if (!state.compare_exchange_strong(s, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return false;
  becomeOwner(self, ab);
  return true;
}

// The calling thread's record (created on first use for threads the layer
// did not start).  Read on every lock and wait, so the pointer is a plain
// thread-local without an initialisation check.
extern constinit thread_local ThreadRec* tlsCurrent __attribute__((tls_model("initial-exec")));
ThreadRec* selfSlow();
inline ThreadRec* self() {
  ThreadRec* t = tlsCurrent;
  return t ? t : selfSlow();
}
// A wait point: ends the thread when it was terminated, blocks while it is
// suspended.  Called without object locks held.
void checkpoint(ThreadRec* t);
[[noreturn]] void endSelf(ThreadRec* t, DWORD code);
// Blocks until fd has input, an end or an error to report, a slice at a
// time: a wait point of the calling thread, so a blocking read that starts
// with it is one too.
void waitReadable(int fd);
// Makes stdin a stream whose reads are such wait points (done once, before
// main, by the thread service).
void installStdin();
// Wakes a thread asleep on a mutex so that it sees its termination.
void stirParked(ThreadRec* t);

// A named mutex, event or semaphore shared with other processes (shm.cpp).
// Its state lives in shared memory and other processes change it, so
// nothing signals cv: a waiter blocks in the object itself, a slice at a
// time, and multi-object waits poll it through tryAcquireLocked.
struct KShared : KObject {
  enum Kind : uint32_t { NamedMutex = 1, NamedEvent = 2, NamedSemaphore = 3 };
  const Kind kind;
  explicit KShared(Kind k) : KObject(KType::Shared), kind(k) {}
  bool waitable() const override { return true; }
  // Blocks at most ms; WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT, or
  // WAIT_FAILED with the last error set.
  virtual DWORD waitFor(ThreadRec* self, DWORD ms) = 0;
  // Gives back what tryAcquireLocked took (a wait-all that could not take
  // every object).
  virtual void undoAcquire(ThreadRec* self) = 0;
  // The kind's own operations; FALSE with the last error set.
  virtual BOOL releaseMutex() { return FALSE; }
  virtual BOOL setEvent(bool pulse) { return FALSE; }
  virtual BOOL resetEvent() { return FALSE; }
  virtual BOOL releaseSemaphore(LONG n, LONG* previous) { return FALSE; }
};

// A handle over a descriptor: pipe ends, standard handles, later files.
struct KFd : KObject {
  int fd;
  bool inheritable = false;
  bool ownsFd = true;
  bool console = false;      // one of the console's own standard handles
  bool pipe = false;
  bool namedPipe = false;    // a named pipe's end (pipe.cpp)
  bool device = false;       // a KDevice: its own transfers
  explicit KFd(int f) : KObject(KType::File), fd(f) {}
  ~KFd() override;
  // DeviceIoControl on the handle; FALSE with the last error set
  // (ERROR_INVALID_FUNCTION for a code the object does not know).
  virtual BOOL ioctl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned);
};

// A device with transfers of its own (a tape drive): ReadFile and WriteFile
// come here after the fault switch.  FALSE with the last error set.
struct KDevice : KFd {
  KDevice() : KFd(-1) {
    ownsFd = false;
    device = true;
  }
  virtual BOOL read(LPVOID buf, DWORD n, LPDWORD got) = 0;
  virtual BOOL write(LPCVOID buf, DWORD n, LPDWORD put) = 0;
};
// CreateFile of a tape drive's name ("\\.\TapeN"): true when the name is
// one, with the handle (or INVALID_HANDLE_VALUE and the last error) in *out.
bool tapeDeviceOpen(const std::u16string& name, DWORD access, DWORD disp, LPSECURITY_ATTRIBUTES sa, HANDLE* out);

// UTF-16 (units, or -1 for a terminated text) to UTF-8; ANSI code page text
// to UTF-8 and back.
std::string utf16ToUtf8(LPCWSTR s, int units = -1);
std::string ansiToUtf8(const char* s);
std::string utf8ToAnsi(const std::string& s);

// Named pipes (pipe.cpp): whether a file name names one ("\\.\pipe\..."
// in any case), a client's open of one (CreateFile's flags), and ReadFile
// and WriteFile on a pipe's end (after their fault switch).
bool isPipeName(const std::string& name);
HANDLE namedPipeOpen(const std::string& name, DWORD flags);
BOOL namedPipeRead(KFd* f, LPVOID buf, DWORD n, LPDWORD got, LPVOID overlapped);
BOOL namedPipeWrite(KFd* f, LPCVOID buf, DWORD n, LPDWORD put, LPVOID overlapped);

// Win32 error for an errno value.
DWORD errnoToWin32(int e);
// Whether the process token holds the named privilege, enabled: what
// OpenProcessToken, GetTokenInformation(TokenPrivileges) and
// LookupPrivilegeValue would say, without a token handle or a list copy.
bool privilegeEnabled(const char* name);
// The descriptor object behind a handle, or null with ERROR_INVALID_HANDLE.
KFd* asFd(HANDLE h);

// The host's command interpreter as ComSpec names it
// ("C:\WINNT\system32\cmd.exe", on 95 and 98 "C:\WINDOWS\COMMAND.COM").
std::string hostCommandInterpreter();
// Whether a CreateProcess call names the host's interpreter (the program,
// or without one the line's first token); then the fixed shell's
// arguments ("sh", "-c", the command unchanged; or "sh" alone).
bool interpreterCommand(const char* appName, const char* cmdLine, std::vector<std::string>* args);

// Waits for one object.  `reportAbandoned` false for critical sections.
DWORD waitOne(KObject* o, DWORD ms);

}  // namespace orva::k
