// The recursive mutex pkMutex and the condition pkCond over the platform
// mutex and event.
#include <new>
#include "psthread.h"
#include "rc.h"
#include "trace.h"

namespace {

// The inner mutex only guards owner and count; it is never held while
// waiting for the lock itself.
struct InnerGuard {
  pkMutex* m;
  int rc;
  explicit InnerGuard(pkMutex* mx) : m(mx), rc(psMutexLock(&mx->inner)) {}
  ~InnerGuard() {
    if (rc == 0) psMutexUnlock(&m->inner);
  }
};

bool ownedBySelf(pkMutex* m) { return m->owner != 0 && m->owner == GetCurrentThreadId(); }

// Called once the lock itself was taken.
void becomeOwner(pkMutex* m, int count) {
  InnerGuard g(m);
  m->owner = GetCurrentThreadId();
  m->count = count;
}

}  // namespace

pkMutex* pkMutexCreate() {
  auto* m = new (std::nothrow) pkMutex{};
  if (!m) {
    TRACE_LOG_ERROR(TR_GENERAL, "Create Mutex failed: %d.\n", (int)ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (psMutexCreate(&m->lock) != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Create Mutex failed: %d.\n", (int)GetLastError());
    delete m;
    return nullptr;
  }
  if (psMutexCreate(&m->inner) != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Create Mutex failed: %d.\n", (int)GetLastError());
    psMutexDestroy(&m->lock);
    delete m;
    return nullptr;
  }
  m->owner = 0;
  m->count = 0;
  return m;
}

int pkMutexDestroy(pkMutex* m) {
  if (!m) return 0;
  int rc = 0;
  if (psMutexDestroy(&m->lock) != 0) rc = (int)GetLastError();
  if (psMutexDestroy(&m->inner) != 0 && rc == 0) rc = (int)GetLastError();
  if (rc != 0) TRACE_LOG_ERROR(TR_GENERAL, "Destroy Mutex failed: %d.\n", rc);
  delete m;
  return rc;
}

int pkMutexAcquire(pkMutex* m) {
  if (!m) {
    TRACE_LOG_ERROR(TR_GENERAL, "Acquire Mutex failed: invalid mutex.\n");
    return -1;
  }
  {
    InnerGuard g(m);
    if (g.rc != 0) {
      TRACE_LOG_ERROR(TR_GENERAL, "Acquire Mutex failed.\n");
      return -1;
    }
    if (ownedBySelf(m)) {
      ++m->count;
      return 0;
    }
  }
  if (psMutexLock(&m->lock) != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Acquire Mutex failed.\n");
    return -1;
  }
  becomeOwner(m, 1);
  return 0;
}

int pkMutexTry(pkMutex* m) {
  if (!m) {
    TRACE_LOG_ERROR(TR_GENERAL, "Try Mutex failed: .\n");
    return -1;
  }
  {
    InnerGuard g(m);
    if (g.rc != 0) {
      TRACE_LOG_ERROR(TR_GENERAL, "Try Mutex failed: .\n");
      return -1;
    }
    if (ownedBySelf(m)) {
      ++m->count;
      return 0;
    }
  }
  int rc = psMutexTryLock(&m->lock);
  if (rc == RC_LOCK_BUSY) return RC_LOCK_BUSY;
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Try Mutex failed: .\n");
    return -1;
  }
  becomeOwner(m, 1);
  return 0;
}

int pkMutexRelease(pkMutex* m) {
  if (!m) {
    TRACE_LOG_ERROR(TR_GENERAL, "Release Mutex failed: %d.\n", (int)ERROR_INVALID_HANDLE);
    return -1;
  }
  InnerGuard g(m);
  if (g.rc != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Release Mutex failed: %d.\n", (int)GetLastError());
    return -1;
  }
  if (!ownedBySelf(m)) return 0;
  if (--m->count > 0) return 0;
  m->count = 0;
  m->owner = 0;
  if (psMutexUnlock(&m->lock) != 0) {
    int err = (int)GetLastError();
    TRACE_LOG_ERROR(TR_GENERAL, "Release Mutex failed: %d.\n", err);
    return err;
  }
  return 0;
}

int pkMutexLock(pkMutex* m) {
  if (!m) {
    TRACE_LOG_ERROR(TR_GENERAL, "Acquire Mutex failed: invalid mutex.\n");
    return -1;
  }
  if (psMutexLock(&m->lock) != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Acquire Mutex failed.\n");
    return -1;
  }
  InnerGuard g(m);
  m->owner = GetCurrentThreadId();
  return 0;
}

int pkMutexUnlock(pkMutex* m) {
  if (!m) {
    TRACE_LOG_ERROR(TR_GENERAL, "Release Mutex failed: %d.\n", (int)ERROR_INVALID_HANDLE);
    return -1;
  }
  {
    InnerGuard g(m);
    if (!ownedBySelf(m)) return 0;
    // Counted takes made before this lock still hold the mutex.
    if (m->count == 0) m->owner = 0;
  }
  if (psMutexUnlock(&m->lock) != 0) {
    int err = (int)GetLastError();
    TRACE_LOG_ERROR(TR_GENERAL, "Release Mutex failed: %d.\n", err);
    return err;
  }
  return 0;
}

pkCond* pkCondCreate() {
  auto* c = new (std::nothrow) pkCond{};
  if (!c) {
    TRACE_LOG_ERROR(TR_GENERAL, "Create condition failed.\n");
    return nullptr;
  }
  c->signalled = 0;
  c->mutex = pkMutexCreate();
  if (!c->mutex) {
    delete c;
    return nullptr;
  }
  if (psCondCreate(&c->cond) != 0) {
    pkMutexDestroy(c->mutex);
    delete c;
    return nullptr;
  }
  return c;
}

int pkCondDestroy(pkCond* c) {
  if (!c) return 0;
  int rc = 0;
  if (pkMutexDestroy(c->mutex) != 0) rc = -1;
  if (psCondDestroy(&c->cond) != 0) rc = -1;
  delete c;
  return rc;
}

int pkCondSignal(pkCond* c) {
  if (!c) return -1;
  if (pkMutexLock(c->mutex) != 0) return -1;
  c->signalled = 1;
  int rc = psCondSignal(&c->cond);
  if (pkMutexUnlock(c->mutex) != 0) rc = -1;
  return rc;
}

int pkCondWait(pkCond* c) {
  if (!c) return -1;
  pkMutex* m = c->mutex;
  int saved;
  {
    InnerGuard g(m);
    if (!ownedBySelf(m)) {
      TRACE_LOG_ERROR(TR_GENERAL, "Mutex not held on condition wait.\n");
      return -1;
    }
    // While waiting the lock belongs to no one, so others may take it.
    saved = m->count;
    m->owner = 0;
    m->count = 0;
  }
  int rc = psCondWait(&c->cond, &m->lock);
  becomeOwner(m, saved);
  c->signalled = 0;
  return rc;
}

pkMutex* pkCondMutex(pkCond* c) { return c ? c->mutex : nullptr; }
