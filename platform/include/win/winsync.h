// Win32 synchronisation: mutexes, events, semaphores, waits and critical
// sections.  Mutexes are recursive for their owner; a mutex whose owner
// thread ends while holding it is abandoned and the next waiter gets it with
// WAIT_ABANDONED.
//
// Named mutexes, events and semaphores are shared by every process of the
// simulated host (and by every handle of one process); the object lives
// while some process has a handle to it, and a process that dies lets go of
// its handles.  A named mutex owned by a thread or process that ends is
// abandoned as an unnamed one is.  Names share one namespace with the
// file mappings (winmap.h): a name taken by another kind of object gives
// ERROR_INVALID_HANDLE.  "Global\" and "Local\" prefixes name the same
// object as the bare name (one session); a prefix alone gives
// ERROR_INVALID_NAME, a further backslash ERROR_PATH_NOT_FOUND, a name
// longer than MAX_PATH ERROR_FILENAME_EXCED_RANGE.  Names are case-sensitive; a null or empty
// name makes an unnamed object.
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
#define SEMAPHORE_MODIFY_STATE 0x0002L
#define MUTEX_MODIFY_STATE    0x0001L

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

// Open an existing named object (the access and inherit arguments are not
// checked).  Null with ERROR_FILE_NOT_FOUND when the name is free,
// ERROR_INVALID_HANDLE when it is another kind of object,
// ERROR_INVALID_PARAMETER for a null or empty name.
HANDLE OpenMutexA(DWORD access, BOOL inheritHandle, LPCSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inheritHandle, LPCWSTR name);
HANDLE OpenEventA(DWORD access, BOOL inheritHandle, LPCSTR name);
HANDLE OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name);
HANDLE OpenSemaphoreA(DWORD access, BOOL inheritHandle, LPCSTR name);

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
#define OpenMutex OpenMutexW
#define OpenEvent OpenEventW
#else
#define CreateMutex CreateMutexA
#define CreateEvent CreateEventA
#define OpenMutex OpenMutexA
#define OpenEvent OpenEventA
#endif
#define OpenSemaphore OpenSemaphoreA
#define CreateSemaphore CreateSemaphoreA
