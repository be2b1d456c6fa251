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
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      onLastClose();
      delete this;
    }
  }
  // After a state change made under m (and m released): wake waiters.
  void signalled(bool all);
};

// A handle checked to be one of the layer's live objects, or null.
KObject* fromHandle(HANDLE h);

struct KMutex : KObject {
  std::atomic<DWORD> owner{0};
  int count = 0;                     // touched by the owner only
  std::atomic<bool> abandoned{false};
  std::atomic<int> waiters{0};
  // A sleeper was woken and has not run yet: further releases need not
  // wake another one.
  std::atomic<bool> wakePending{false};
  KMutex() : KObject(KType::Mutex) {}
  bool tryAcquireLocked(ThreadRec* self, bool& ab) override { return tryAcquire(self, ab); }
  bool readyLocked(ThreadRec* self) override;
  bool waitable() const override { return true; }
  bool tryAcquire(ThreadRec* self, bool& ab);
  bool releaseBy(ThreadRec* self);
  void abandon();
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
  std::vector<KMutex*> owned;         // mutexes this thread holds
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

// The calling thread's record (created on first use for threads the layer
// did not start).
ThreadRec* self();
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
  explicit KFd(int f) : KObject(KType::File), fd(f) {}
  ~KFd() override;
  // DeviceIoControl on the handle; FALSE with the last error set
  // (ERROR_INVALID_FUNCTION for a code the object does not know).
  virtual BOOL ioctl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned);
};

// UTF-16 (units, or -1 for a terminated text) to UTF-8; ANSI code page text
// to UTF-8 and back.
std::string utf16ToUtf8(LPCWSTR s, int units = -1);
std::string ansiToUtf8(const char* s);
std::string utf8ToAnsi(const std::string& s);

// Win32 error for an errno value.
DWORD errnoToWin32(int e);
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
