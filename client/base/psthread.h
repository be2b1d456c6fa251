// Platform threads and locks: the engine's thin layer over Win32 mutexes,
// events and threads, the recursive pkMutex and pkCond built on it, and
// thread-specific data.
#pragma once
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
int psMutexLock(psMutex* m);
int psMutexUnlock(psMutex* m);
// 0 taken, 932 busy, -1 error.
int psMutexTryLock(psMutex* m);

int psCondCreate(psCond* c);
int psCondDestroy(psCond* c);
int psCondSignal(psCond* c);
int psCondWait(psCond* c, psMutex* m);

// ---- threads ----
typedef unsigned (*psThreadRoutine)(void* arg);
// Thread start block, in order: where to store the new thread's id;
// attributes (unused); the start routine; where to store the joinable flag;
// where to store the thread handle; the argument.
struct psThreadStartBlock {
  DWORD* threadId;
  void* attributes;
  psThreadRoutine routine;
  int* joinable;
  HANDLE* handle;
  void* arg;
};
// 0 or the Win32 error.
int psThreadCreate(psThreadStartBlock* sb);
[[noreturn]] void psThreadExit(unsigned result, HANDLE handle);
int psThreadEqual(DWORD a, DWORD b);
void psThreadYield();
void psThreadDelay(int seconds);
// 0 or the Win32 error.
int psThreadKill(DWORD threadId, HANDLE handle);
// Installs the console control handler and creates the shutdown event.
int psConsoleInit();
int psWaitShutdown();

// ---- recursive mutex and condition ----
struct pkMutex {
  psMutex lock;       // the lock itself
  DWORD owner;        // owning thread id, 0 when free
  int count;          // recursion count
  psMutex inner;      // guards the count
};
struct pkCond {
  int signalled;
  pkMutex* mutex;
  psCond cond;
};

pkMutex* pkMutexCreate();
int pkMutexDestroy(pkMutex* m);
int pkMutexAcquire(pkMutex* m);
// 0 taken, 932 held by another thread.
int pkMutexTry(pkMutex* m);
int pkMutexRelease(pkMutex* m);
int pkMutexLock(pkMutex* m);
int pkMutexUnlock(pkMutex* m);

pkCond* pkCondCreate();
int pkCondDestroy(pkCond* c);
int pkCondSignal(pkCond* c);
// The caller must own c's mutex (taken with pkMutexAcquire through
// pkCondMutex); callers loop on their own predicate.
int pkCondWait(pkCond* c);
pkMutex* pkCondMutex(pkCond* c);

// ---- thread-specific data: 10 keys x 40 thread slots ----
#define TSD_MAX_KEYS 10
#define TSD_MAX_THREADS 40
typedef void (*tsdCleanUpFn)(void* value);
int tsdKeyCreate(int* key, tsdCleanUpFn cleanUp);
int tsdSetSpecific(int key, void* value);
void* tsdGetSpecific(int key);
void* tsdGetSpecificOf(int key, int threadSlot);
void tsdCallCleanUps();
int tsdAnyThreadLeft();
void tsdFinalClean();
// The parent lookup of tsdGetSpecific: given the key-0 value of a thread
// (its thread-manager record), the key-0 value of its parent, or null.  The
// thread manager installs it.
typedef void* (*tsdParentOfFn)(void* key0Value);
void tsdSetParentLookup(tsdParentOfFn fn);
