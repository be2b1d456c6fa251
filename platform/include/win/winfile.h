// Win32 handles that carry bytes: pipes and standard handles (files with
// Windows paths come with the host's file services).
#pragma once
#include "wintypes.h"

#define HANDLE_FLAG_INHERIT 0x00000001

// Anonymous pipe; the ends are inheritable when sa->bInheritHandle.
BOOL CreatePipe(PHANDLE readEnd, PHANDLE writeEnd, LPSECURITY_ATTRIBUTES sa, DWORD size);
BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags);
BOOL GetHandleInformation(HANDLE h, LPDWORD flags);
// ERROR_BROKEN_PIPE when the other end of a pipe is closed.
BOOL ReadFile(HANDLE h, LPVOID buf, DWORD toRead, LPDWORD read, LPVOID overlapped);
BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD toWrite, LPDWORD written, LPVOID overlapped);
BOOL FlushFileBuffers(HANDLE h);
