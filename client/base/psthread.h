// Platform threads and locks: the engine's thin layer over Win32 mutexes,
// events and threads, the recursive pkMutex and pkCond built on it, and
// thread-specific data.
#pragma once
#include <atomic>
#include "orvawin.h"

// A Win32 mutex (its holder may take it again).  In single-threaded mode
// every operation does nothing, succeeds, and no Win32 object exists.
struct psMutex {
  HANDLE h;
};
// An auto-reset Win32 event.
struct psCond {
  HANDLE h;
};

// Sets the thread layer's mode: multi-threaded (1) or single-threaded (0).
// The layer is multi-threaded until this is first called.
int psThreadInit(int multiThreaded);
int psThreadIsMultiThreaded();

int psMutexCreate(psMutex* m);
int psMutexDestroy(psMutex* m);
// 0 taken, 932 busy, -1 error.
int psMutexTryLock(psMutex* m);

// Lock and unlock: 0 or -1.  Every engine lock goes through them, so they
// are inline; their failures are reported out of line.
extern std::atomic<int> gPsMultiThreaded;
int psMutexLockFailed();
int psMutexUnlockFailed();
inline int psMutexLock(psMutex* m) {
  if (!gPsMultiThreaded.load(std::memory_order_relaxed)) return 0;
  DWORD r = WaitForSingleObject(m->h, INFINITE);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED ? 0 : psMutexLockFailed();
}
inline int psMutexUnlock(psMutex* m) {
  if (!gPsMultiThreaded.load(std::memory_order_relaxed)) return 0;
  return ReleaseMutex(m->h) ? 0 : psMutexUnlockFailed();
}

int psCondCreate(psCond* c);
int psCondDestroy(psCond* c);
int psCondSignal(psCond* c);
int psCondWait(psCond* c, psMutex* m);

// ---- threads ----
typedef unsigned (*psThreadRoutine)(void* arg);
// Thread start block, in order: where to store the new thread's id;
// attributes (unused on Win32); the start routine; where to store the
// joinable flag (0: the engine never joins a thread, it waits on its own
// conditions); where to store the thread handle; the argument.  Any of the
// "where to store" pointers may be null.
struct psThreadStartBlock {
  DWORD* threadId;
  void* attributes;
  psThreadRoutine routine;
  int* joinable;
  HANDLE* handle;
  void* arg;
};
// Starts the routine on a new C run-time thread (default stack, running at
// once).  0 or the Win32 error.
int psThreadCreate(psThreadStartBlock* sb);
// Runs the calling thread's TSD clean-ups, closes its handle and ends it.
[[noreturn]] void psThreadExit(unsigned result, HANDLE handle);
int psThreadEqual(DWORD a, DWORD b);
void psThreadYield();
void psThreadDelay(int seconds);
// Terminates the thread and closes its handle: 0 or the Win32 error.  The
// platform ends the thread at its next wait; the mutexes it holds are
// abandoned to their next waiters.
int psThreadKill(DWORD threadId, HANDLE handle);

// ---- console control and the process shutdown event ----
// Installs ConsoleEventHandler and creates the shutdown event (an auto-reset
// event): 0 or the event's Win32 error.  A handler that cannot be installed
// is reported and not fatal.  Repeated calls (an engine restart in the same
// process) keep the one handler and the one event.
int psConsoleInit();
// Waits without limit for the shutdown event: 0, or -1 when the wait fails
// (also when psConsoleInit never ran).
int psWaitShutdown();
// The console control handler.  Logoff on NT is ignored (TRUE); every other
// event runs the shutdown hook, sets the shutdown event and returns FALSE so
// that the default handling ends the process.
BOOL ConsoleEventHandler(DWORD ctrlType);
// The clean-up the console handler runs before the process ends: the
// plug-in manager registers its table's destroy here when it builds the
// table.  Null (the default) runs nothing.
typedef void (*psShutdownHookFn)();
void psSetShutdownHook(psShutdownHookFn fn);

// ---- recursive mutex and condition ----
struct pkMutex {
  psMutex lock;       // the lock itself
  DWORD owner;        // owning thread id, 0 when free (written by the holder)
  int count;          // recursion count (the owner's alone)
  psMutex inner;      // kept with the record; owner and count need no guard
};
struct pkCond {
  int signalled;
  pkMutex* mutex;
  psCond cond;
};

// Created with both platform mutexes; null on failure.  Allocated from the
// C heap: the engine heap itself sits on these locks.
pkMutex* pkMutexCreate();
// 0 or the platform error.
int pkMutexDestroy(pkMutex* m);
// The calling thread's id, asked of the layer once per thread: every take
// and release compares it with the owner.
extern constinit thread_local DWORD pkThreadId;
DWORD pkThreadIdSlow();
inline DWORD pkSelfId() {
  DWORD id = pkThreadId;
  return id ? id : pkThreadIdSlow();
}
// The owner is written only by the thread that holds the lock (its own id
// after taking it, 0 before giving it back) and the count only by the
// owner, so a thread that reads its own id there is the owner: both are
// kept without the inner mutex.
inline DWORD pkOwnerOf(pkMutex* m) { return std::atomic_ref<DWORD>(m->owner).load(std::memory_order_relaxed); }
inline void pkSetOwner(pkMutex* m, DWORD id) {
  std::atomic_ref<DWORD>(m->owner).store(id, std::memory_order_relaxed);
}
// Failures of the inline take and give-back, reported out of line.
int pkMutexAcquireFailed(pkMutex* m);
int pkMutexReleaseFailed(pkMutex* m);

// Takes the mutex, again and again by its owner (each take counted): 0 or
// an error.  Every engine lock goes through it and pkMutexRelease, so both
// are inline.
inline int pkMutexAcquire(pkMutex* m) {
  // The lock first (the platform mutex takes its holder again), the
  // owner's words after: a waiter does not read them while it waits.
  if (!m || psMutexLock(&m->lock) != 0) return pkMutexAcquireFailed(m);
  const DWORD me = pkSelfId();
  if (pkOwnerOf(m) == me) {
    psMutexUnlock(&m->lock);
    ++m->count;
    return 0;
  }
  pkSetOwner(m, me);
  m->count = 1;
  return 0;
}
// The same without waiting: 0 taken, 932 held by another thread, -1 error.
int pkMutexTry(pkMutex* m);
// Gives back one take; the last one frees the mutex.  A release by a thread
// that does not own it does nothing and returns 0.
inline int pkMutexRelease(pkMutex* m) {
  if (!m) return pkMutexReleaseFailed(m);
  if (pkOwnerOf(m) != pkSelfId()) return 0;
  const int left = m->count - 1;
  if (left > 0) {
    m->count = left;
    return 0;
  }
  m->count = 0;
  pkSetOwner(m, 0);
  return psMutexUnlock(&m->lock) != 0 ? pkMutexReleaseFailed(m) : 0;
}
// Take and give back the lock without counting takes (the unlock only by
// the owner; an owner that also holds counted takes keeps them).
int pkMutexLock(pkMutex* m);
int pkMutexUnlock(pkMutex* m);

pkCond* pkCondCreate();
int pkCondDestroy(pkCond* c);
int pkCondSignal(pkCond* c);
// The caller must own c's mutex (taken with pkMutexAcquire through
// pkCondMutex, else -1); the wait gives the lock up and the caller owns it
// again, with its takes, when it returns.  Callers loop on their own
// predicate.
int pkCondWait(pkCond* c);
pkMutex* pkCondMutex(pkCond* c);

// ---- thread-specific data: 10 keys x 40 thread slots ----
#define TSD_MAX_KEYS 10
#define TSD_MAX_THREADS 40
typedef void (*tsdCleanUpFn)(void* value);
// 0, or -1 when all keys are in use.
int tsdKeyCreate(int* key, tsdCleanUpFn cleanUp);
// Stores the calling thread's value for the key, registering the thread in
// the first free slot on its first call: 0, or -1 when every slot is taken
// (or the key is out of range).  Claiming a slot is atomic, so two threads
// never share one.
int tsdSetSpecific(int key, void* value);
// The calling thread's value; an empty value of a key other than 0 is looked
// up in the parent, grandparent ... (see tsdSetParentLookup).
void* tsdGetSpecific(int key);
// The value of a key in a thread slot; null outside 0..9 and 0..39.
void* tsdGetSpecificOf(int key, int threadSlot);
// Releases the calling thread's slot and passes each of its values, keys 9
// down to 0, to the key's clean-up function.  Every value is cleared, so a
// thread that later takes the slot inherits nothing.
void tsdCallCleanUps();
// 1 while any thread slot is registered.
int tsdAnyThreadLeft();
// At shut-down, after the other threads were ended: runs the clean-ups of
// every value still held, frees every slot and every key, so that a restart
// in the same process finds the table as new.
void tsdFinalClean();
// The parent lookup of tsdGetSpecific: given the key-0 value of a thread
// (its thread-manager record), the key-0 value of its parent, or null.  The
// thread manager installs it.
typedef void* (*tsdParentOfFn)(void* key0Value);
void tsdSetParentLookup(tsdParentOfFn fn);
// The process option object: owned by the option manager, so the clean-ups
// clear it from the table but never pass it to a clean-up function.
void tsdSetProcessOptionObject(void* obj);
