// Mutexes, events, semaphores, waits and critical sections.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <thread>
#include "hoststate.h"
#include "kobject.h"
#include "shm.h"
#include "orva/host.h"

namespace orva::k {
namespace {
// Multi-object waits park on one global condition; signals reach it only
// when someone is waiting on several objects.
std::mutex gMultiM;
std::condition_variable gMultiCv;
// Multi-object waits that include a mutex: a mutex's release wakes the
// global condition only while there are any.
std::atomic<int> gMultiMutexWaits{0};
// A terminated or suspended thread notices it within this period.
constexpr auto kPoll = std::chrono::milliseconds(50);

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
uint32_t* futexAddr(std::atomic<uint32_t>* a) { return reinterpret_cast<uint32_t*>(a); }
// Sleeps while *a is still `seen`, at most ms milliseconds (-1: no limit).
void futexWait(std::atomic<uint32_t>* a, uint32_t seen, long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  syscall(SYS_futex, futexAddr(a), FUTEX_WAIT_PRIVATE, seen, ms < 0 ? nullptr : &ts, nullptr, 0);
}
// Wakes sleepers.  Only the address is used: the word's object may be gone
// by then, and a stray wake-up is harmless to a waiter that looks again.
void futexWake(std::atomic<uint32_t>* a, int n) {
  syscall(SYS_futex, futexAddr(a), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}
void futexWakeOne(std::atomic<uint32_t>* a) { futexWake(a, 1); }
}  // namespace

void KObject::signalled(bool all) {
  if (all)
    cv.notify_all();
  else
    cv.notify_one();
  if (multiWaiters.load() > 0) {
    std::lock_guard<std::mutex> g(gMultiM);
    gMultiCv.notify_all();
  }
}

bool KMutex::readyLocked(ThreadRec* t) {
  return state.load() == kFree || owner.load(std::memory_order_relaxed) == t->tid;
}

bool KMutex::markSleeper() {
  uint32_t s = state.load(std::memory_order_relaxed);
  if (s == kFree) return false;
  return s >= kSleepers || state.compare_exchange_strong(s, kSleepers) || s >= kSleepers;
}

namespace {
// Waits on several objects that include a mutex look again.
void wakeMultiWaits() {
  if (gMultiMutexWaits.load() > 0) {
    std::lock_guard<std::mutex> g(gMultiM);
    gMultiCv.notify_all();
  }
}
}  // namespace

// Only the word's address is used: a waiter that took the mutex may have
// closed the last handle already.
void KMutex::wakeSleeper(std::atomic<uint32_t>* word) {
  futexWakeOne(word);
  wakeMultiWaits();
}

void KMutex::forget(ThreadRec* t) {
  for (KMutex** at = &t->owned; *at; at = &(*at)->nextOwned)
    if (*at == this) {
      *at = nextOwned;
      return;
    }
}

// A caller that closed its last handle and released through it anyway: no
// one else can reach the object, so it goes with the lock.
void KMutex::releaseOrphan() {
  owner.store(0, std::memory_order_relaxed);
  state.store(kFree, std::memory_order_release);
  delete this;
}

// At the owner's end (the record's list already let it go).  The last
// handle may be closing at the same time: m decides who deletes.
void KMutex::abandon() {
  bool last, slept;
  {
    std::lock_guard<std::mutex> g(m);
    count = 0;
    abandoned.store(true, std::memory_order_relaxed);
    owner.store(0, std::memory_order_relaxed);
    slept = state.exchange(kFree, std::memory_order_release) >= kSleepers;
    if (slept) futexWakeOne(&state);
    last = orphan;
  }
  if (slept) wakeMultiWaits();
  if (last) delete this;
}

void KMutex::lastRef() {
  {
    std::lock_guard<std::mutex> g(m);
    if (owner.load(std::memory_order_relaxed) != 0) {
      orphan = true;
      return;
    }
  }
  delete this;
}

namespace {
// Objects of other processes: the wait blocks in the object, a slice at a
// time so that termination and suspension are still noticed.
DWORD waitShared(KShared* o, ThreadRec* t, DWORD ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    DWORD slice = (DWORD)kPoll.count();
    if (ms != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      slice = left.count() <= 0 ? 0 : std::min<DWORD>(slice, (DWORD)left.count());
    }
    DWORD r = o->waitFor(t, slice);
    if (r != WAIT_TIMEOUT || slice == 0) return r;
    checkpoint(t);
  }
}
}  // namespace

namespace {
// The thread is about to sleep on the word / is awake again.  While it sleeps
// a termination stirs it (stirParked), so an endless wait needs no time
// limit; the word's mutex stays while a terminating thread looks at it.
void park(ThreadRec* t, std::atomic<uint32_t>* word) { t->parkedOn.store(word); }
void unpark(ThreadRec* t) {
  t->parkedOn.store(nullptr);
  while (t->stirring.load() > 0) std::this_thread::yield();
}

// The contended take: sleep on the lock word until the owner lets go.  Once
// contended, the word is taken as "slept on", since others may sleep.
DWORD waitMutex(KMutex* mx, ThreadRec* t, DWORD ms) {
  bool ab = false;
  if (mx->tryAcquire(t, ab)) return ab ? WAIT_ABANDONED : WAIT_OBJECT_0;
  if (ms == 0) return WAIT_TIMEOUT;
  std::chrono::steady_clock::time_point deadline;
  if (ms != INFINITE) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Straight to sleep when others already sleep on it.
  bool sleep = mx->state.load(std::memory_order_relaxed) == KMutex::kSleepers;
  for (;;) {
    if (!sleep && mx->state.exchange(KMutex::kSleepers, std::memory_order_acquire) == KMutex::kFree) {
      mx->becomeOwner(t, ab);
      return ab ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }
    sleep = false;
    long limit = -1;
    if (ms != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return WAIT_TIMEOUT;
      limit = (long)left.count();
    }
    park(t, &mx->state);
    // After the word is published: a termination from now on stirs it.
    if (t->killRequested.load() || t->suspendCount.load() > 0) {
      unpark(t);
      checkpoint(t);
      continue;
    }
    futexWait(&mx->state, KMutex::kSleepers, limit);
    unpark(t);
    if (t->killRequested.load(std::memory_order_relaxed) || t->suspendCount.load(std::memory_order_relaxed) > 0)
      checkpoint(t);
  }
}
}  // namespace

void stirParked(ThreadRec* t) {
  t->stirring.fetch_add(1);
  if (std::atomic<uint32_t>* word = t->parkedOn.load()) {
    uint32_t s = KMutex::kSleepers;
    word->compare_exchange_strong(s, KMutex::kStirred);
    futexWake(word, INT_MAX);
  }
  t->stirring.fetch_sub(1);
}

DWORD waitOne(KObject* o, DWORD ms) {
  ThreadRec* t = self();
  checkpoint(t);
  bool ab = false;
  if (o->type == KType::Shared) return waitShared(static_cast<KShared*>(o), t, ms);
  if (o->type == KType::Mutex) return waitMutex(static_cast<KMutex*>(o), t, ms);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lk(o->m);
  for (;;) {
    if (o->tryAcquireLocked(t, ab)) return ab ? WAIT_ABANDONED : WAIT_OBJECT_0;
    if (ms == 0) return WAIT_TIMEOUT;
    if (t->killRequested.load() || t->suspendCount.load() > 0) {
      lk.unlock();
      checkpoint(t);
      lk.lock();
      continue;
    }
    auto step = std::chrono::steady_clock::now() + kPoll;
    if (ms != INFINITE && deadline < step) step = deadline;
    o->cv.wait_until(lk, step);
    if (ms != INFINITE && std::chrono::steady_clock::now() >= deadline) {
      if (o->tryAcquireLocked(t, ab)) return ab ? WAIT_ABANDONED : WAIT_OBJECT_0;
      return WAIT_TIMEOUT;
    }
  }
}

namespace {

struct KEvent : KObject {
  bool manual;
  bool state;
  KEvent(bool man, bool init) : KObject(KType::Event), manual(man), state(init) {}
  bool tryAcquireLocked(ThreadRec*, bool&) override {
    if (!state) return false;
    if (!manual) state = false;
    return true;
  }
  bool readyLocked(ThreadRec*) override { return state; }
  bool waitable() const override { return true; }
};

struct KSemaphore : KObject {
  LONG count, max;
  KSemaphore(LONG c, LONG m) : KObject(KType::Semaphore), count(c), max(m) {}
  bool tryAcquireLocked(ThreadRec*, bool&) override {
    if (count <= 0) return false;
    --count;
    return true;
  }
  bool readyLocked(ThreadRec*) override { return count > 0; }
  bool waitable() const override { return true; }
};

template <class T>
T* as(HANDLE h, KType type) {
  KObject* o = fromHandle(h);
  if (!o || o->type != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<T*>(o);
}

// The named form of a Create call: null name or "" is unnamed.  Returns
// true when it handled the call (result in *out).
bool createNamed(KShared::Kind kind, const char* name, LONG a, LONG b, HANDLE* out) {
  if (!name || !*name) return false;
  std::string n;
  if (DWORD e = objectName(name, n)) {
    SetLastError(e);
    *out = nullptr;
  } else {
    *out = createNamedSync(kind, n, a, b);
  }
  return true;
}

HANDLE createMutex(BOOL initialOwner, const char* name) {
  if (DWORD e = hostFaultHit("CreateMutex")) {
    SetLastError(e);
    return nullptr;
  }
  HANDLE h;
  if (createNamed(KShared::NamedMutex, name, initialOwner, 0, &h)) return h;
  auto* mx = new KMutex();
  if (initialOwner) {
    bool ab;
    mx->tryAcquire(self(), ab);
  }
  SetLastError(ERROR_SUCCESS);
  return mx;
}

HANDLE createEvent(BOOL manual, BOOL init, const char* name) {
  if (DWORD e = hostFaultHit("CreateEvent")) {
    SetLastError(e);
    return nullptr;
  }
  HANDLE h;
  if (createNamed(KShared::NamedEvent, name, manual, init, &h)) return h;
  SetLastError(ERROR_SUCCESS);
  return new KEvent(manual != FALSE, init != FALSE);
}

}  // namespace
}  // namespace orva::k

using namespace orva::k;

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) { return createMutex(initialOwner, name); }
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  std::string n = utf16ToUtf8(name);
  return createMutex(initialOwner, n.c_str());
}

namespace {
// The named object of that kind behind a handle, or null.
KShared* asShared(HANDLE h, KShared::Kind kind) {
  KObject* o = fromHandle(h);
  if (!o || o->type != KType::Shared) return nullptr;
  auto* s = static_cast<KShared*>(o);
  return s->kind == kind ? s : nullptr;
}
}  // namespace

namespace {
[[gnu::noinline]] BOOL releaseMutexSlow(HANDLE h, KObject* o) {
  if (o && o->type != KType::Mutex) {
    if (KShared* s = asShared(h, KShared::NamedMutex)) return s->releaseMutex();
    o = nullptr;
  }
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!static_cast<KMutex*>(o)->releaseBy(self())) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}
}  // namespace

// The owner's give-back is kept short: every engine lock ends here.
BOOL ReleaseMutex(HANDLE h) {
  KObject* o = fromHandle(h);
  ThreadRec* t = tlsCurrent;
  if (o && o->type == KType::Mutex && t && static_cast<KMutex*>(o)->releaseBy(t)) return TRUE;
  return releaseMutexSlow(h, o);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL init, LPCSTR name) {
  return createEvent(manual, init, name);
}
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL init, LPCWSTR name) {
  std::string n = utf16ToUtf8(name);
  return createEvent(manual, init, n.c_str());
}

BOOL SetEvent(HANDLE h) {
  if (KShared* s = asShared(h, KShared::NamedEvent)) return s->setEvent(false);
  auto* ev = as<KEvent>(h, KType::Event);
  if (!ev) return FALSE;
  // A woken waiter may close the last handle while we still signal.
  ev->addRef();
  { std::lock_guard<std::mutex> g(ev->m); ev->state = true; }
  ev->signalled(ev->manual);
  ev->release();
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  if (KShared* s = asShared(h, KShared::NamedEvent)) return s->resetEvent();
  auto* ev = as<KEvent>(h, KType::Event);
  if (!ev) return FALSE;
  std::lock_guard<std::mutex> g(ev->m);
  ev->state = false;
  return TRUE;
}

BOOL PulseEvent(HANDLE h) {
  if (KShared* s = asShared(h, KShared::NamedEvent)) return s->setEvent(true);
  // Approximation: wakes current waiters by setting and, after they had a
  // chance to run, resetting.
  if (!SetEvent(h)) return FALSE;
  std::this_thread::yield();
  return ResetEvent(h);
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCSTR name) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD e = hostFaultHit("CreateSemaphore")) {
    SetLastError(e);
    return nullptr;
  }
  HANDLE h;
  if (createNamed(KShared::NamedSemaphore, name, initial, maximum, &h)) return h;
  SetLastError(ERROR_SUCCESS);
  return new KSemaphore(initial, maximum);
}

BOOL ReleaseSemaphore(HANDLE h, LONG n, LPLONG prev) {
  if (KShared* s = asShared(h, KShared::NamedSemaphore)) return s->releaseSemaphore(n, prev);
  auto* s = as<KSemaphore>(h, KType::Semaphore);
  if (!s) return FALSE;
  {
    std::lock_guard<std::mutex> g(s->m);
    if (n <= 0 || s->count + n > s->max) {
      SetLastError(n <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
      return FALSE;
    }
    if (prev) *prev = s->count;
    s->count += n;
    s->addRef();
  }
  s->signalled(true);
  s->release();
  return TRUE;
}

namespace {
[[gnu::noinline]] DWORD waitSingleSlow(KObject* o, DWORD ms) {
  if (o && o->type == KType::Mutex) {
    // The caller's handle keeps it for the wait (closing a handle that is
    // being waited on is the caller's fault on Windows as well).
    return waitOne(o, ms);
  }
  if (!o || !o->waitable()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  o->addRef();
  DWORD r;
  {
    struct Rel { KObject* o; ~Rel() { o->release(); } } rel{o};
    r = waitOne(o, ms);
  }
  return r;
}
}  // namespace

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  KObject* o = fromHandle(h);
  ThreadRec* t = tlsCurrent;
  if (o && o->type == KType::Mutex && t && !t->killRequested.load(std::memory_order_relaxed) &&
      t->suspendCount.load(std::memory_order_relaxed) == 0) {
    // The uncontended take: one compare-and-swap, no reference needed (the
    // caller's handle keeps the object alive for the call).
    bool ab = false;
    if (static_cast<KMutex*>(o)->tryAcquire(t, ab)) return ab ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }
  return waitSingleSlow(o, (DWORD)orva::hs::scaledWaitMs(ms));
}

DWORD WaitForMultipleObjects(DWORD n, const HANDLE* hs, BOOL waitAll, DWORD ms) {
  if (n == 0 || n > MAXIMUM_WAIT_OBJECTS || !hs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<KObject*> objs;
  for (DWORD i = 0; i < n; ++i) {
    KObject* o = fromHandle(hs[i]);
    if (!o || !o->waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    objs.push_back(o);
  }
  if (n == 1) return WaitForSingleObject(hs[0], ms);
  ms = (DWORD)orva::hs::scaledWaitMs(ms);
  ThreadRec* t = self();
  for (auto* o : objs) { o->addRef(); o->multiWaiters.fetch_add(1); }
  struct Undo {
    std::vector<KObject*>& v;
    ~Undo() { for (auto* o : v) { o->multiWaiters.fetch_sub(1); o->release(); } }
  } undo{objs};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Lock order for wait-all: by address.
  std::vector<KObject*> sorted(objs);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const bool anyMutex = std::any_of(sorted.begin(), sorted.end(), [](KObject* o) { return o->type == KType::Mutex; });
  struct MutexWait {
    bool on;
    explicit MutexWait(bool b) : on(b) {
      if (on) gMultiMutexWaits.fetch_add(1);
    }
    ~MutexWait() {
      if (on) gMultiMutexWaits.fetch_sub(1);
    }
  } mutexWait{anyMutex};
  for (;;) {
    checkpoint(t);
    std::unique_lock<std::mutex> lk(gMultiM);
    if (!waitAll) {
      for (DWORD i = 0; i < n; ++i) {
        bool ab = false;
        std::lock_guard<std::mutex> g(objs[i]->m);
        if (objs[i]->tryAcquireLocked(t, ab)) return (ab ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
      }
    } else {
      std::vector<std::unique_lock<std::mutex>> locks;
      for (auto* o : sorted) locks.emplace_back(o->m);
      bool all = true;
      for (auto* o : sorted)
        if (o->type != KType::Shared) all = all && o->readyLocked(t);
      bool anyAb = false;
      // Objects of other processes, and mutexes (taken without the object
      // lock), cannot be held still while we look: take them first, and
      // give them back when one is not there.
      auto takenFirst = [](KObject* o) { return o->type == KType::Shared || o->type == KType::Mutex; };
      if (all) {
        std::vector<std::pair<KObject*, bool>> taken;
        for (auto* o : sorted) {
          if (!takenFirst(o)) continue;
          bool ab = false;
          if (!o->tryAcquireLocked(t, ab)) {
            all = false;
            break;
          }
          taken.emplace_back(o, ab);
          anyAb = anyAb || ab;
        }
        if (!all)
          for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
            if (it->first->type == KType::Shared) {
              static_cast<KShared*>(it->first)->undoAcquire(t);
            } else {
              auto* mx = static_cast<KMutex*>(it->first);
              if (it->second) mx->abandoned.store(true);  // still to be reported
              mx->releaseBy(t);
            }
          }
      }
      if (all) {
        for (auto* o : objs) {
          if (takenFirst(o)) continue;
          bool ab = false;
          o->tryAcquireLocked(t, ab);
          anyAb = anyAb || ab;
        }
        return anyAb ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      }
    }
    if (ms == 0) return WAIT_TIMEOUT;
    auto now = std::chrono::steady_clock::now();
    if (ms != INFINITE && now >= deadline) return WAIT_TIMEOUT;
    // A mutex held by another thread is marked, so that its release wakes
    // us; one that was let go meanwhile is looked at again at once (a free
    // one is nothing to wait for when all are needed).
    bool freed = false;
    for (auto* o : sorted) {
      if (o->type != KType::Mutex) continue;
      auto* mx = static_cast<KMutex*>(o);
      if (mx->owner.load(std::memory_order_relaxed) == t->tid) continue;
      if (waitAll && mx->state.load() == KMutex::kFree) continue;
      if (!mx->markSleeper()) freed = true;
    }
    if (freed) continue;
    auto step = now + kPoll;
    if (ms != INFINITE && deadline < step) step = deadline;
    gMultiCv.wait_until(lk, step);
  }
}

BOOL CloseHandle(HANDLE h) {
  if (h == GetCurrentThread()) return TRUE;
  KObject* o = fromHandle(h);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  o->release();
  return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) { cs->impl = new KMutex(); }

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  if (cs->impl) static_cast<KMutex*>(cs->impl)->release();
  cs->impl = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  auto* mx = static_cast<KMutex*>(cs->impl);
  ThreadRec* t = self();
  bool ab;
  if (!t->killRequested.load(std::memory_order_relaxed) && t->suspendCount.load(std::memory_order_relaxed) == 0 &&
      mx->tryAcquire(t, ab))
    return;
  waitOne(mx, INFINITE);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
  bool ab;
  return static_cast<KMutex*>(cs->impl)->tryAcquire(self(), ab) ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) { static_cast<KMutex*>(cs->impl)->releaseBy(self()); }

LONG InterlockedIncrement(LONG volatile* v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* v) { return __atomic_sub_fetch(v, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* v, LONG x) { return __atomic_exchange_n(v, x, __ATOMIC_SEQ_CST); }
LONG InterlockedExchangeAdd(LONG volatile* v, LONG x) { return __atomic_fetch_add(v, x, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(LONG volatile* v, LONG x, LONG cmp) {
  __atomic_compare_exchange_n(v, &cmp, x, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return cmp;
}
