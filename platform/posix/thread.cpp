// Threads: Win32 thread objects over detached POSIX threads.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <string>
#include <sched.h>
#include <cerrno>
#include <chrono>
#include "hoststate.h"
#include "kobject.h"
#include "orva/host.h"

namespace orva::k {
namespace {

// Thread ids are unique on the machine, as Windows' are, so objects named
// after a thread never meet another process's: one counter in shared
// memory serves every process (a private counter if that cannot be had).
std::atomic<DWORD> gLocalTid{1000};

// The initialiser runs once, so a failure is remembered as null and the process stays on its
// private counter. The name carries the user id, so processes of one user share it. Sizing an
// existing segment to 64 again keeps its value.
std::atomic<DWORD>* sharedTidCounter() {
  static std::atomic<DWORD>* counter = [] () -> std::atomic<DWORD>* {
    std::string name = "/orva.tid." + std::to_string(getuid());
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, 64) != 0) {
      close(fd);
      return nullptr;
    }
    void* p = mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    return static_cast<std::atomic<DWORD>*>(p);
  }();
  return counter;
}

// A new segment is filled with zeros, so its first caller passes over 0, 4, up to 996 and returns
// 1000.
DWORD nextTid() {
  if (auto* c = sharedTidCounter()) {
    for (;;) {
      DWORD t = c->fetch_add(4);
      // Skip 0 and the low ids on wrap-around.
      if (t >= 1000) return t;
    }
  }
  return gLocalTid.fetch_add(4);
}

// Ends the thread's life in the layer: abandons what it holds, records the
// exit code and signals its handle.  Runs from the thread-local destructor,
// so it covers a normal return, ExitThread and termination alike.
void finish(ThreadRec* t) {
  // A thread killed while still suspended never reached its start routine, which would have taken
  // over the parameter.
  if (!t->started.load() && t->freeParam) t->freeParam(t->param);
  while (KMutex* m = t->owned) {
    t->owned = m->nextOwned;
    m->abandon();
  }
  {
    std::lock_guard<std::mutex> g(t->m);
    // Set after the exit code and before the signal, so a waiter that wakes finds the code and not
    // STILL_ACTIVE.
    t->done.store(true);
  }
  t->signalled(true);
  t->release();
}

struct SelfHolder {
  ThreadRec* rec = nullptr;
  ~SelfHolder() {
    if (rec) finish(rec);
  }
};
thread_local SelfHolder tlsSelf;

// Before main, while nothing has read standard input yet.
[[maybe_unused]] const bool gStdinInstalled = (installStdin(), true);

void* trampoline(void* p) {
  auto* t = static_cast<ThreadRec*>(p);
  // Set before the checkpoint: a kill during suspension ends the thread there, and finish() must
  // still run for this record.
  tlsSelf.rec = t;
  tlsCurrent = t;
  checkpoint(t);  // CREATE_SUSPENDED waits here
  t->started.store(true);
  DWORD rc = t->start(t->param);
  t->exitCode = rc;
  return nullptr;
}

// The pseudo handle is no object pointer, so it is compared before fromHandle sees it. No
// reference is added here for the caller.
ThreadRec* asThread(HANDLE h) {
  if (h == GetCurrentThread()) return self();
  KObject* o = fromHandle(h);
  if (!o || o->type != KType::Thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<ThreadRec*>(o);
}

}  // namespace

constinit thread_local ThreadRec* tlsCurrent = nullptr;

// Gives a record to a thread that createThread did not start, on its first use of the layer; the
// holder finishes it at thread end.
ThreadRec* selfSlow() {
  if (!tlsSelf.rec) {
    auto* t = new ThreadRec();
    t->tid = nextTid();
    tlsSelf.rec = t;
  }
  tlsCurrent = tlsSelf.rec;
  return tlsSelf.rec;
}

// Suspension and termination are cooperative: they take effect where the target calls this or
// waits in the layer. A kill also ends a suspension, so it is tested again after the wait.
void checkpoint(ThreadRec* t) {
  if (t->killRequested.load()) endSelf(t, t->killCode);
  if (t->suspendCount.load() > 0) {
    std::unique_lock<std::mutex> lk(t->sm);
    while (t->suspendCount.load() > 0 && !t->killRequested.load()) t->scv.wait(lk);
    lk.unlock();
    if (t->killRequested.load()) endSelf(t, t->killCode);
  }
}

void waitReadable(int fd) {
  ThreadRec* t = self();
  for (;;) {
    checkpoint(t);
    struct pollfd pf{fd, POLLIN, 0};
    // Slices of 50 ms let a blocked reader notice a kill or suspension. A poll error other than
    // EINTR returns as well, so the caller's own read has to meet it.
    int n = poll(&pf, 1, 50);
    if (n > 0 || (n < 0 && errno != EINTR)) return;
  }
}

// Does not return, and ends the calling thread, so t must be the caller's own record.
void endSelf(ThreadRec* t, DWORD code) {
  t->exitCode = code;
  // Unwinds the stack (destructors run, locks held by RAII guards are
  // released); the thread-local holder then finishes the record.
  pthread_exit(nullptr);
}

}  // namespace orva::k

using namespace orva::k;

namespace orva::k {
// freeParam, when given, gets param only if the thread ends before its start routine runs. When
// creation fails, param stays with the caller.
HANDLE createThread(SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags, LPDWORD threadId,
                    void (*freeParam)(void*));
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId) {
  return orva::k::createThread(stack, start, param, flags, threadId, nullptr);
}

HANDLE orva::k::createThread(SIZE_T stack, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                             LPDWORD threadId, void (*freeParam)(void*)) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD e = hostFaultHit("CreateThread")) {
    SetLastError(e);
    return nullptr;
  }
  auto* t = new ThreadRec();
  t->tid = nextTid();
  t->layerThread = true;
  t->start = start;
  t->param = param;
  t->freeParam = freeParam;
  // Set before the thread exists, so its first checkpoint cannot miss it.
  if (flags & CREATE_SUSPENDED) t->suspendCount = 1;
  // Taken before pthread_create, since a short thread may finish and drop its reference before
  // this function is done with t.
  t->addRef();  // one reference for the handle, one for the running thread
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A request of 4096 becomes 65536; 0 keeps the default size.
  if (stack) pthread_attr_setstacksize(&attr, stack < 65536 ? 65536 : stack);
  pthread_t pt;
  int rc = pthread_create(&pt, &attr, trampoline, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    t->release();
    t->release();
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (threadId) *threadId = t->tid;
  SetLastError(ERROR_SUCCESS);
  return t;
}

namespace {
struct CrtStart {
  unsigned (*start)(void*);
  void* arg;
};
DWORD crtTrampoline(LPVOID p) {
  // Copied and freed before the call, because start may leave through _endthreadex and never come
  // back here.
  CrtStart s = *static_cast<CrtStart*>(p);
  delete static_cast<CrtStart*>(p);
  return s.start(s.arg);
}
}  // namespace

uintptr_t _beginthreadex(void* security, unsigned stack, unsigned (*start)(void*), void* arg, unsigned flags,
                         unsigned* threadId) {
  auto* s = new CrtStart{start, arg};
  DWORD tid = 0;
  (void)security;
  HANDLE h = createThread(stack, crtTrampoline, s, flags, &tid,
                          [](void* p) { delete static_cast<CrtStart*>(p); });
  if (!h) {
    delete s;
    errno = EAGAIN;
    return 0;
  }
  if (threadId) *threadId = tid;
  return reinterpret_cast<uintptr_t>(h);
}

void _endthreadex(unsigned code) { endSelf(self(), code); }
void ExitThread(DWORD code) { endSelf(self(), code); }

// Another thread is only asked to end: TRUE means the request is recorded, not that the thread is
// gone.
BOOL TerminateThread(HANDLE h, DWORD code) {
  ThreadRec* t = asThread(h);
  if (!t) return FALSE;
  if (t == self()) endSelf(t, code);
  if (t->done.load()) return TRUE;
  {
    std::lock_guard<std::mutex> g(t->sm);
    // The code goes in before the flag, since checkpoint reads the flag without the lock. Holding
    // sm keeps a sleeper from missing the wake-up between its test and its wait.
    t->killCode = code;
    t->killRequested.store(true);
  }
  t->scv.notify_all();
  stirParked(t);
  return TRUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target, DWORD,
                     BOOL, DWORD options) {
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() || !target) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  KObject* o = source == GetCurrentThread() ? self() : fromHandle(source);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A handle is a reference to its object.
  o->addRef();
  *target = o;
  // The new reference was added first, so closing the source cannot free the object.
  if ((options & DUPLICATE_CLOSE_SOURCE) && source != GetCurrentThread()) o->release();
  return TRUE;
}

BOOL GetExitCodeThread(HANDLE h, LPDWORD code) {
  ThreadRec* t = asThread(h);
  if (!t || !code) return FALSE;
  *code = t->done.load() ? t->exitCode : STILL_ACTIVE;
  return TRUE;
}

DWORD SuspendThread(HANDLE h) {
  ThreadRec* t = asThread(h);
  if (!t) return (DWORD)-1;
  std::lock_guard<std::mutex> g(t->sm);
  return (DWORD)t->suspendCount.fetch_add(1);
}

// A count of 2 returns 2 and becomes 1, so the thread stays stopped; at 0 nothing changes.
DWORD ResumeThread(HANDLE h) {
  ThreadRec* t = asThread(h);
  if (!t) return (DWORD)-1;
  int prev;
  {
    std::lock_guard<std::mutex> g(t->sm);
    prev = t->suspendCount.load();
    if (prev > 0) t->suspendCount.store(prev - 1);
  }
  t->scv.notify_all();
  return (DWORD)prev;
}

DWORD GetCurrentThreadId() { return self()->tid; }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

DWORD GetThreadId(HANDLE h) {
  ThreadRec* t = asThread(h);
  return t ? t->tid : 0;
}

BOOL SwitchToThread() {
  sched_yield();
  return TRUE;
}

BOOL SetThreadPriority(HANDLE h, int priority) {
  ThreadRec* t = asThread(h);
  if (!t) return FALSE;
  t->priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE h) {
  ThreadRec* t = asThread(h);
  return t ? t->priority : 0x7fffffff;
}

void Sleep(DWORD ms) { SleepEx(ms, FALSE); }

DWORD SleepEx(DWORD ms, BOOL) {
  ms = (DWORD)orva::hs::scaledWaitMs(ms);
  ThreadRec* t = self();
  checkpoint(t);
  if (ms == 0) {
    sched_yield();
    return 0;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lk(t->sm);
  // Other wake-ups only go round the loop, and the fixed deadline keeps them from lengthening the
  // sleep. A suspension that arrives meanwhile takes hold at the checkpoint below.
  for (;;) {
    if (t->killRequested.load()) {
      lk.unlock();
      endSelf(t, t->killCode);
    }
    if (ms == INFINITE)
      t->scv.wait(lk);
    else if (t->scv.wait_until(lk, deadline) == std::cv_status::timeout)
      break;
  }
  lk.unlock();
  checkpoint(t);
  return 0;
}
