// Mutexes, events, semaphores, waits and critical sections.
#include <algorithm>
#include <chrono>
#include <thread>
#include "kobject.h"
#include "orva/host.h"

namespace orva::k {
namespace {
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
  if (owner.load(std::memory_order_relaxed) == me) {
    ++count;
    return true;
  }
  DWORD expected = 0;
  if (!owner.compare_exchange_strong(expected, me)) return false;
  count = 1;
  ab = abandoned.exchange(false);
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
  if (waiters.load() > 0 || multiWaiters.load() > 0) {
    { std::lock_guard<std::mutex> g(m); }
    signalled(false);
  }
  return true;
}

void KMutex::abandon() {
  count = 0;
  abandoned.store(true);
  owner.store(0);
  { std::lock_guard<std::mutex> g(m); }
  signalled(false);
}

DWORD waitOne(KObject* o, DWORD ms) {
  ThreadRec* t = self();
  checkpoint(t);
  bool ab = false;
  if (o->type == KType::Mutex) {
    auto* mx = static_cast<KMutex*>(o);
    // Short spin before sleeping: the engine's heap and catalogue locks are
    // held for very short times.
    for (int i = 0; i < 64; ++i) {
      if (mx->tryAcquire(t, ab)) return ab ? WAIT_ABANDONED : WAIT_OBJECT_0;
      if (ms == 0) return WAIT_TIMEOUT;
      if (mx->owner.load(std::memory_order_relaxed) == 0) continue;
      std::this_thread::yield();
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

HANDLE createMutex(BOOL initialOwner) {
  if (DWORD e = hostFaultHit("CreateMutex")) {
    SetLastError(e);
    return nullptr;
  }
  auto* mx = new KMutex();
  if (initialOwner) {
    bool ab;
    mx->tryAcquire(self(), ab);
  }
  SetLastError(ERROR_SUCCESS);
  return mx;
}

HANDLE createEvent(BOOL manual, BOOL init) {
  if (DWORD e = hostFaultHit("CreateEvent")) {
    SetLastError(e);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return new KEvent(manual != FALSE, init != FALSE);
}

}  // namespace
}  // namespace orva::k

using namespace orva::k;

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR) { return createMutex(initialOwner); }
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR) { return createMutex(initialOwner); }

BOOL ReleaseMutex(HANDLE h) {
  auto* mx = as<KMutex>(h, KType::Mutex);
  if (!mx) return FALSE;
  if (!mx->releaseBy(self())) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  return TRUE;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL init, LPCSTR) { return createEvent(manual, init); }
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual, BOOL init, LPCWSTR) { return createEvent(manual, init); }

BOOL SetEvent(HANDLE h) {
  auto* ev = as<KEvent>(h, KType::Event);
  if (!ev) return FALSE;
  { std::lock_guard<std::mutex> g(ev->m); ev->state = true; }
  ev->signalled(ev->manual);
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto* ev = as<KEvent>(h, KType::Event);
  if (!ev) return FALSE;
  std::lock_guard<std::mutex> g(ev->m);
  ev->state = false;
  return TRUE;
}

BOOL PulseEvent(HANDLE h) {
  // Approximation: wakes current waiters by setting and, after they had a
  // chance to run, resetting.
  if (!SetEvent(h)) return FALSE;
  std::this_thread::yield();
  return ResetEvent(h);
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCSTR) {
  if (maximum <= 0 || initial < 0 || initial > maximum) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD e = hostFaultHit("CreateSemaphore")) {
    SetLastError(e);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return new KSemaphore(initial, maximum);
}

BOOL ReleaseSemaphore(HANDLE h, LONG n, LPLONG prev) {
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
  }
  s->signalled(true);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  KObject* o = fromHandle(h);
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
      for (auto* o : sorted) all = all && o->readyLocked(t);
      if (all) {
        bool anyAb = false;
        for (auto* o : objs) {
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
