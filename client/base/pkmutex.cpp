// The recursive mutex pkMutex and the condition pkCond over the platform
// mutex and event.
#include <atomic>
#include <cstddef>
#include <new>
#include "psthread.h"
#include "rc.h"
#include "trace.h"

// Holds the calling thread's id once it has been fetched. No thread has the id 0, so 0 can stand
// for not fetched here and for no owner in a mutex. constinit rules out initialisation at run
// time.
constinit thread_local DWORD pkThreadId = 0;
DWORD pkThreadIdSlow() { return pkThreadId = GetCurrentThreadId(); }

namespace {

DWORD ownerOf(pkMutex* m) { return pkOwnerOf(m); }
void setOwner(pkMutex* m, DWORD id) { pkSetOwner(m, id); }
inline DWORD myId() { return pkSelfId(); }

// The record straddles two cache lines: the platform mutex's handle, which
// every taker reads, ends the first; the owner's words, which each holder
// writes, start the second, so waiters never pull the holder's line away.
constexpr std::align_val_t kLine{64};
// Puts the end of the platform mutex exactly on the line boundary: if it took 8 bytes, the record
// would start at 56 and owner at 64.
constexpr size_t kAt = 64 - sizeof(psMutex);
// The split holds only while owner directly follows the lock, so a field added between them breaks
// the build.
static_assert(offsetof(pkMutex, owner) == sizeof(psMutex));
pkMutex* newRecord() {
  void* block = ::operator new(128, kLine, std::nothrow);
  return block ? new (static_cast<char*>(block) + kAt) pkMutex{} : nullptr;
}
// Steps back to the start of the allocation, which is what must be freed, with the same alignment.
// A plain delete of the record would be wrong.
void deleteRecord(pkMutex* m) { ::operator delete(reinterpret_cast<char*>(m) - kAt, kLine); }

}  // namespace

pkMutex* pkMutexCreate() {
  auto* m = newRecord();
  if (!m) {
    TRACE_LOG_ERROR(TR_GENERAL, "Create Mutex failed: %d.\n", (int)ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (psMutexCreate(&m->lock) != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Create Mutex failed: %d.\n", (int)GetLastError());
    deleteRecord(m);
    return nullptr;
  }
  // From here each failure must also undo the steps before it, in reverse order.
  if (psMutexCreate(&m->inner) != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Create Mutex failed: %d.\n", (int)GetLastError());
    psMutexDestroy(&m->lock);
    deleteRecord(m);
    return nullptr;
  }
  m->owner = 0;
  m->count = 0;
  return m;
}

// Destroys both platform mutexes even if the first one fails and returns the first error. The
// record is freed in every case, so m is gone even after a nonzero result.
int pkMutexDestroy(pkMutex* m) {
  if (!m) return 0;
  int rc = 0;
  if (psMutexDestroy(&m->lock) != 0) rc = (int)GetLastError();
  if (psMutexDestroy(&m->inner) != 0 && rc == 0) rc = (int)GetLastError();
  if (rc != 0) TRACE_LOG_ERROR(TR_GENERAL, "Destroy Mutex failed: %d.\n", rc);
  deleteRecord(m);
  return rc;
}

int pkMutexAcquireFailed(pkMutex* m) {
  if (!m)
    TRACE_LOG_ERROR(TR_GENERAL, "Acquire Mutex failed: invalid mutex.\n");
  else
    TRACE_LOG_ERROR(TR_GENERAL, "Acquire Mutex failed.\n");
  return -1;
}

int pkMutexTry(pkMutex* m) {
  if (!m) {
    TRACE_LOG_ERROR(TR_GENERAL, "Try Mutex failed: .\n");
    return -1;
  }
  const DWORD me = myId();
  // Needs no lock: only this thread ever stores its own id, so a match cannot be out of date. A
  // repeated take just raises the count.
  if (ownerOf(m) == me) {
    ++m->count;
    return 0;
  }
  int rc = psMutexTryLock(&m->lock);
  if (rc == RC_LOCK_BUSY) return RC_LOCK_BUSY;
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Try Mutex failed: .\n");
    return -1;
  }
  // The owner and the count are written only after the platform mutex has been taken.
  setOwner(m, me);
  m->count = 1;
  return 0;
}

// A null mutex, or the platform's give-back failed (the owner's words are
// already cleared).
int pkMutexReleaseFailed(pkMutex* m) {
  if (!m) {
    TRACE_LOG_ERROR(TR_GENERAL, "Release Mutex failed: %d.\n", (int)ERROR_INVALID_HANDLE);
    return -1;
  }
  // Read before the trace call, which could change the last error.
  int err = (int)GetLastError();
  TRACE_LOG_ERROR(TR_GENERAL, "Release Mutex failed: %d.\n", err);
  return err;
}

// Leaves count alone, unlike pkMutexTry. pkMutexUnlock therefore sees 0 when there are no counted
// takes and clears the owner.
int pkMutexLock(pkMutex* m) {
  if (!m) {
    TRACE_LOG_ERROR(TR_GENERAL, "Acquire Mutex failed: invalid mutex.\n");
    return -1;
  }
  if (psMutexLock(&m->lock) != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Acquire Mutex failed.\n");
    return -1;
  }
  setOwner(m, myId());
  return 0;
}

int pkMutexUnlock(pkMutex* m) {
  if (!m) {
    TRACE_LOG_ERROR(TR_GENERAL, "Release Mutex failed: %d.\n", (int)ERROR_INVALID_HANDLE);
    return -1;
  }
  // A thread that does not own the mutex gets 0 as well, and nothing changes.
  if (ownerOf(m) != myId()) return 0;
  // Counted takes made before this lock still hold the mutex.
  if (m->count == 0) setOwner(m, 0);
  // The owner is cleared before this call. Afterwards another thread may already have stored its
  // id, and a late clear would wipe it out.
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
  // A failure here must take the finished mutex down before the condition is freed.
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
  // The flag and the signal are set under the condition's mutex, the one a waiter gives up in
  // pkCondWait.
  if (pkMutexLock(c->mutex) != 0) return -1;
  c->signalled = 1;
  int rc = psCondSignal(&c->cond);
  if (pkMutexUnlock(c->mutex) != 0) rc = -1;
  return rc;
}

// The caller must already own the mutex that pkCondMutex returns; otherwise the result is -1 and
// there is no wait.
int pkCondWait(pkCond* c) {
  if (!c) return -1;
  pkMutex* m = c->mutex;
  const DWORD me = myId();
  if (ownerOf(m) != me) {
    TRACE_LOG_ERROR(TR_GENERAL, "Mutex not held on condition wait.\n");
    return -1;
  }
  // While waiting the lock belongs to no one, so others may take it.
  const int saved = m->count;
  // Cleared while the lock is still held, so the next taker does not inherit this thread's count.
  // A count of 2 becomes 0 for the wait and 2 again afterwards.
  m->count = 0;
  setOwner(m, 0);
  int rc = psCondWait(&c->cond, &m->lock);
  setOwner(m, me);
  m->count = saved;
  c->signalled = 0;
  return rc;
}

pkMutex* pkCondMutex(pkCond* c) { return c ? c->mutex : nullptr; }
