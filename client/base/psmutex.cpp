// psMutex and psCond over Win32 mutexes and auto-reset events.
#include <atomic>
#include "psthread.h"
#include "rc.h"
#include "trace.h"

// The mode, read inline by every lock and unlock (psthread.h).
std::atomic<int> gPsMultiThreaded{1};

namespace {
std::atomic<DWORD> gMainThread{0};
}  // namespace

int psThreadInit(int multiThreaded) {
  gPsMultiThreaded = multiThreaded ? 1 : 0;
  gMainThread = multiThreaded ? GetCurrentThreadId() : 0;
  return 0;
}

int psThreadIsMultiThreaded() { return gPsMultiThreaded.load(std::memory_order_relaxed); }

int psMutexCreate(psMutex* m) {
  m->h = nullptr;
  if (!psThreadIsMultiThreaded()) return 0;
  m->h = CreateMutexA(nullptr, FALSE, nullptr);
  if (!m->h) {
    TRACE_LOG_ERROR(TR_GENERAL, "Create mutex failed; reason %d.\n", (int)GetLastError());
    return -1;
  }
  return 0;
}

int psMutexDestroy(psMutex* m) {
  // A mutex made while the layer was multi-threaded is closed whatever the
  // mode is now.
  if (!m->h) return 0;
  if (!CloseHandle(m->h)) {
    TRACE_LOG_ERROR(TR_GENERAL, "Destroy mutex failed; reason %d.\n", (int)GetLastError());
    return -1;
  }
  m->h = nullptr;
  return 0;
}

int psMutexLockFailed() {
  TRACE_LOG_ERROR(TR_GENERAL, "Mutex lock failed: %d.\n", (int)GetLastError());
  return -1;
}

int psMutexUnlockFailed() {
  TRACE_LOG_ERROR(TR_GENERAL, "Release mutex failed; reason %d.\n", (int)GetLastError());
  return -1;
}

int psMutexTryLock(psMutex* m) {
  if (!gPsMultiThreaded.load(std::memory_order_relaxed)) return 0;
  DWORD r = WaitForSingleObject(m->h, 0);
  if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return 0;
  if (r == WAIT_TIMEOUT) return RC_LOCK_BUSY;
  TRACE_LOG_ERROR(TR_GENERAL, "Try mutex lock failed: %d.\n", (int)GetLastError());
  return -1;
}

int psCondCreate(psCond* c) {
  c->h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!c->h) {
    TRACE_LOG_ERROR(TR_GENERAL, "Create condition failed.\n");
    return -1;
  }
  return 0;
}

int psCondDestroy(psCond* c) {
  if (!c->h) return 0;
  BOOL ok = CloseHandle(c->h);
  c->h = nullptr;
  return ok ? 0 : -1;
}

int psCondSignal(psCond* c) { return SetEvent(c->h) ? 0 : -1; }

// The Win32 calls directly, so that each failure is reported once, with
// its own text.
int psCondWait(psCond* c, psMutex* m) {
  const bool multi = psThreadIsMultiThreaded() != 0;
  if (multi && !ReleaseMutex(m->h)) {
    TRACE_LOG_ERROR(TR_GENERAL, "Wait condition failed; Error unlocking mutex: %d.\n", (int)GetLastError());
    return -1;
  }
  int rc = 0;
  if (WaitForSingleObject(c->h, INFINITE) != WAIT_OBJECT_0) {
    TRACE_LOG_ERROR(TR_GENERAL, "Wait condition failed: %d.\n", (int)GetLastError());
    rc = -1;
  }
  // The caller expects to hold the mutex again, whatever the wait gave.
  if (multi) {
    DWORD r = WaitForSingleObject(m->h, INFINITE);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
      TRACE_LOG_ERROR(TR_GENERAL, "Wait condition failed; Error locking mutex: %d.\n", (int)GetLastError());
      return -1;
    }
  }
  return rc;
}
