// Win32 threads over POSIX threads.
//
// TerminateThread: POSIX has no safe way to stop another thread at an
// arbitrary point, so the layer ends a terminated thread at its next wait in
// the layer (WaitForSingleObject, WaitForMultipleObjects, Sleep, SleepEx,
// mutex and critical-section waits, socket waits, and the blocking reads of
// the console, of pipes and of the C run-time's stdin: ReadConsoleA,
// _getch, ReadFile, fgets, getc, fread); a thread already blocked in one
// ends at once (within 50 ms).  It ends by unwinding its stack like ExitThread: the
// mutexes it owns are abandoned (the next waiter gets WAIT_ABANDONED and
// becomes the owner), its handle is signalled and its exit code is the one
// TerminateThread gave.  A thread that never waits in the layer (one that
// computes, or waits elsewhere, as in a SQLite busy wait) runs on until it
// does.
#pragma once
#include "wintypes.h"

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID param);

#define CREATE_SUSPENDED 0x00000004u
#define THREAD_ALL_ACCESS 0x001F03FFu
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_HIGHEST 2

// Null with the Win32 error when the thread cannot be started.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                    LPVOID param, DWORD flags, LPDWORD threadId);
// The C run-time's thread start (same thread object, returns the handle as a
// number, 0 on failure with errno set).
uintptr_t _beginthreadex(void* security, unsigned stack, unsigned (*start)(void*), void* arg,
                         unsigned flags, unsigned* threadId);
[[noreturn]] void _endthreadex(unsigned code);
[[noreturn]] void ExitThread(DWORD code);
BOOL TerminateThread(HANDLE thread, DWORD code);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD code);
// A suspended thread stops at its next wait in the layer until resumed.
// Both return the previous suspend count, or (DWORD)-1 on error.
DWORD SuspendThread(HANDLE thread);
DWORD ResumeThread(HANDLE thread);
DWORD GetCurrentThreadId();
// A pseudo handle meaning "the calling thread" (not to be closed).
HANDLE GetCurrentThread();
DWORD GetThreadId(HANDLE thread);
BOOL SwitchToThread();
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
