// Win32 synchronisation: mutexes, events, semaphores, waits and critical
// sections.  Mutexes are recursive for their owner; a mutex whose owner
// thread ends while holding it is abandoned and the next waiter gets it with
// WAIT_ABANDONED.  Names are accepted and ignored for now (unnamed objects);
// named objects shared across processes come with the host services.
#pragma once
#include "wintypes.h"

#define WAIT_OBJECT_0   0x00000000u
#define WAIT_ABANDONED  0x00000080u
#define WAIT_ABANDONED_0 WAIT_ABANDONED
#define WAIT_TIMEOUT    0x00000102u
#define WAIT_FAILED     0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

#define SYNCHRONIZE           0x00100000L
#define MUTEX_ALL_ACCESS      0x001F0001L
#define EVENT_ALL_ACCESS      0x001F0003L
#define EVENT_MODIFY_STATE    0x0002L
#define SEMAPHORE_ALL_ACCESS  0x001F0003L

// Null with the Win32 error on failure.  When a named object already exists
// the handle is returned and GetLastError() is ERROR_ALREADY_EXISTS.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name);
// FALSE with ERROR_NOT_OWNER when the caller does not own it.
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE ev);
BOOL ResetEvent(HANDLE ev);
BOOL PulseEvent(HANDLE ev);

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCSTR name);
// FALSE with ERROR_TOO_MANY_POSTS when the count would pass the maximum.
BOOL ReleaseSemaphore(HANDLE sem, LONG release, LPLONG previous);

// Waits on a mutex, event, semaphore or thread (signalled when it ended).
// WAIT_OBJECT_0, WAIT_ABANDONED (a mutex whose owner ended), WAIT_TIMEOUT,
// or WAIT_FAILED with ERROR_INVALID_HANDLE.
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
// waitAll FALSE: WAIT_OBJECT_0 + i for the first signalled object (or
// WAIT_ABANDONED_0 + i); TRUE: all at once.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);

// Critical sections: recursive, owner-tracked, never abandoned-reporting.
struct CRITICAL_SECTION {
  void* impl;
};
typedef CRITICAL_SECTION* LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

LONG InterlockedIncrement(LONG volatile* v);
LONG InterlockedDecrement(LONG volatile* v);
LONG InterlockedExchange(LONG volatile* v, LONG value);
LONG InterlockedCompareExchange(LONG volatile* v, LONG exchange, LONG comparand);
LONG InterlockedExchangeAdd(LONG volatile* v, LONG value);

#ifdef UNICODE
#define CreateMutex CreateMutexW
#define CreateEvent CreateEventW
#else
#define CreateMutex CreateMutexA
#define CreateEvent CreateEventA
#endif
#define CreateSemaphore CreateSemaphoreA
