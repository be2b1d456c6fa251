// Win32 error codes turned into the engine's return codes, with the failing
// call named in the error log.
#pragma once
#include <array>
#include "orvawin.h"

#define WIN32_RC_MAP_SIZE 485
#define WIN32_RC_DEFAULT 131

// The engine code of each Win32 code 0..484 (Win32 32 holds its Windows NT
// answer; see TransWin32RC).
extern const std::array<short, WIN32_RC_MAP_SIZE> win32RcMap;

// The engine code of a Win32 code (the table, then the ranges above it; any
// other code and negative values give 131).  Every result but 104 writes
// "TransWin32RC(): Win32 RC <code> from <callText>" to the error log; the
// translation itself goes to the trace under FS.  Reentrant.
int TransWin32RC(long win32Code, const char* callText);
