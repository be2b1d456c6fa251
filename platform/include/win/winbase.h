// Win32 base services: last error, handles, time, sleep, environment and the
// global heap.  Each function keeps Win32's result and GetLastError values.
#pragma once
#include "wintypes.h"
#include "winerror.h"

// Thread-local last error, as Win32 keeps it.
DWORD GetLastError();
void SetLastError(DWORD err);

// Closes a handle of the layer (mutex, event, semaphore, thread, ...).
// FALSE with ERROR_INVALID_HANDLE for null, INVALID_HANDLE_VALUE or a
// handle that is not the layer's.
BOOL CloseHandle(HANDLE h);

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS  0x00000002u
// A second handle to the same object, closed on its own (the object lives
// while either is open); GetCurrentThread() gives a real handle to the
// calling thread.  Within this process only: both process handles must be
// GetCurrentProcess(), else ERROR_INVALID_PARAMETER; ERROR_INVALID_HANDLE
// for a source that is not the layer's.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target,
                     DWORD access, BOOL inherit, DWORD options);

// Sleep suspends the calling thread; a thread ended by TerminateThread ends
// inside it.  Sleep(0) yields.
void Sleep(DWORD ms);
DWORD SleepEx(DWORD ms, BOOL alertable);

// Milliseconds since the host started (wraps at 2^32 like Win32).
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq);

// Wall clock of the simulated host (the real clock plus the host's offset,
// see orva/host.h).
void GetSystemTime(SYSTEMTIME* st);
void GetLocalTime(SYSTEMTIME* st);
void GetSystemTimeAsFileTime(FILETIME* ft);
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* ft);
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

DWORD GetCurrentProcessId();

// Environment of the process.  GetEnvironmentVariableA returns the length
// without the terminator, or the size needed when nSize is too small, or 0
// with ERROR_ENVVAR_NOT_FOUND.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD nSize);
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);

// Global heap (fixed blocks only).  GlobalAlloc returns null with
// ERROR_NOT_ENOUGH_MEMORY; GlobalFree returns null on success.
#define GMEM_FIXED    0x0000
#define GMEM_ZEROINIT 0x0040
#define GPTR          (GMEM_FIXED | GMEM_ZEROINIT)
typedef HANDLE HGLOBAL;
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL mem);
// Local heap (fixed blocks only), the same way: LocalAlloc returns null with
// ERROR_NOT_ENOUGH_MEMORY (fault switch "LocalAlloc"); LocalFree returns
// null and takes null.
#define LMEM_FIXED    0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR          (LMEM_FIXED | LMEM_ZEROINIT)
typedef HANDLE HLOCAL;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HANDLE LocalFree(HANDLE mem);

// Ends the process with the exit code after the console control handlers.
[[noreturn]] void ExitProcess(UINT code);

// Whether a debugger (a Linux tracer) is attached to the process.
BOOL IsDebuggerPresent();
// Breaks into an attached debugger (SIGTRAP); without one the call is
// counted (hostDebugBreaks) and returns, so a service set to break keeps
// running.
void DebugBreak();
