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
