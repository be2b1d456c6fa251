// Mutexes, events, semaphores, waits and critical sections.
#include <algorithm>
#include <chrono>
#include <thread>
#include "kobject.h"
#include "shm.h"
#include "orva/host.h"

namespace orva::k {
namespace {
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
// Multi-object waits park on one global condition; signals reach it only
// when someone is waiting on several objects.
std::mutex gMultiM;
std::condition_variable gMultiCv;
// A terminated or suspended thread notices it within this period.
constexpr auto kPoll = std::chrono::milliseconds(50);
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

KObject* fromHandle(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  auto v = reinterpret_cast<uintptr_t>(h);
  if (v < 4096 || (v & 7) != 0) return nullptr;
  auto* o = static_cast<KObject*>(h);
  return o->magic == KObject::kMagic ? o : nullptr;
}

bool KMutex::tryAcquire(ThreadRec* t, bool& ab) {
  DWORD me = t->tid;
  DWORD cur = owner.load(std::memory_order_relaxed);
  if (cur == me) {
    ++count;
    return true;
  }
  if (cur != 0) return false;
  DWORD expected = 0;
  if (!owner.compare_exchange_strong(expected, me)) return false;
  count = 1;
  ab = abandoned.load(std::memory_order_relaxed) && abandoned.exchange(false);
  // Ownership keeps the object alive: the owner releases or abandons it
  // even when every handle was closed meanwhile.
  addRef();
  t->owned.push_back(this);
  return true;
}

bool KMutex::readyLocked(ThreadRec* t) {
  DWORD o = owner.load();
  return o == 0 || o == t->tid;
}

bool KMutex::releaseBy(ThreadRec* t) {
  if (owner.load(std::memory_order_relaxed) != t->tid) return false;
  if (--count > 0) return true;
  auto it = std::find(t->owned.rbegin(), t->owned.rend(), this);
  if (it != t->owned.rend()) t->owned.erase(std::next(it).base());
  owner.store(0);
  if (multiWaiters.load() > 0 || (waiters.load() > 0 && !wakePending.exchange(true))) {
    { std::lock_guard<std::mutex> g(m); }
    signalled(false);
  }
  release();
  return true;
}

void KMutex::abandon() {
  count = 0;
  abandoned.store(true);
  owner.store(0);
  { std::lock_guard<std::mutex> g(m); }
  signalled(false);
  release();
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

DWORD waitOne(KObject* o, DWORD ms) {
  ThreadRec* t = self();
  checkpoint(t);
  bool ab = false;
  if (o->type == KType::Shared) return waitShared(static_cast<KShared*>(o), t, ms);
  if (o->type == KType::Mutex) {
    auto* mx = static_cast<KMutex*>(o);
    // Short spin before sleeping: the engine's heap and catalogue locks are
    // held for very short times.
    for (int i = 0; i < 200; ++i) {
      if (mx->tryAcquire(t, ab)) return ab ? WAIT_ABANDONED : WAIT_OBJECT_0;
      if (ms == 0) return WAIT_TIMEOUT;
      // Spin on a read until the holder lets go, pausing between looks.
      for (int k = 0; k < 64 && mx->owner.load(std::memory_order_relaxed) != 0; ++k) cpuRelax();
      if (i > 150) std::this_thread::yield();
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lk(o->m);
  KMutex* mx = o->type == KType::Mutex ? static_cast<KMutex*>(o) : nullptr;
  if (mx) mx->waiters.fetch_add(1);
  struct Dec {
    KMutex* m;
    ~Dec() {
      if (m) m->waiters.fetch_sub(1);
    }
  } dec{mx};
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
    if (mx) mx->wakePending.store(false);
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

BOOL ReleaseMutex(HANDLE h) {
  if (KShared* s = asShared(h, KShared::NamedMutex)) return s->releaseMutex();
  auto* mx = as<KMutex>(h, KType::Mutex);
  if (!mx) return FALSE;
  if (!mx->releaseBy(self())) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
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

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  KObject* o = fromHandle(h);
  if (!o || !o->waitable()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (o->type == KType::Mutex) {
    // The uncontended take: one compare-and-swap, no reference needed
    // (the caller's handle keeps the object alive for the call).
    ThreadRec* t = self();
    bool ab = false;
    if (!t->killRequested.load(std::memory_order_relaxed) && t->suspendCount.load(std::memory_order_relaxed) == 0 &&
        static_cast<KMutex*>(o)->tryAcquire(t, ab))
      return ab ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }
  o->addRef();
  DWORD r;
  {
    struct Rel { KObject* o; ~Rel() { o->release(); } } rel{o};
    r = waitOne(o, ms);
  }
  return r;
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
      if (all) {
        // Objects of other processes cannot be held still while we look:
        // take them first, and give them back when one is not there.
        std::vector<KShared*> taken;
        for (auto* o : sorted) {
          if (o->type != KType::Shared) continue;
          bool ab = false;
          if (!o->tryAcquireLocked(t, ab)) {
            all = false;
            break;
          }
          taken.push_back(static_cast<KShared*>(o));
          anyAb = anyAb || ab;
        }
        if (!all)
          for (auto it = taken.rbegin(); it != taken.rend(); ++it) (*it)->undoAcquire(t);
      }
      if (all) {
        for (auto* o : objs) {
          if (o->type == KType::Shared) continue;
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

void EnterCriticalSection(LPCRITICAL_SECTION cs) { waitOne(static_cast<KMutex*>(cs->impl), INFINITE); }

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
