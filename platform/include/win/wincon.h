// Win32 console: standard handles, console output and control handlers.
// SIGINT, SIGQUIT, SIGHUP and SIGTERM arrive as CTRL_C_EVENT,
// CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT and CTRL_SHUTDOWN_EVENT; handlers run
// on the layer's dispatcher thread, newest first, until one returns TRUE.
// When none does, the process ends as Windows would (exit code
// STATUS_CONTROL_C_EXIT).  CTRL_LOGOFF_EVENT is raised only by
// hostRaiseConsoleEvent (orva/host.h).
#pragma once
#include "wintypes.h"

#define CTRL_C_EVENT        0
#define CTRL_BREAK_EVENT    1
#define CTRL_CLOSE_EVENT    2
#define CTRL_LOGOFF_EVENT   5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrlType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

#define STD_INPUT_HANDLE  ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE  ((DWORD)-12)
HANDLE GetStdHandle(DWORD which);
BOOL WriteConsoleA(HANDLE out, const void* buf, DWORD chars, LPDWORD written, LPVOID reserved);
BOOL WriteConsoleW(HANDLE out, const void* buf, DWORD chars, LPDWORD written, LPVOID reserved);
