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

// Replaces one of the process's standard handles (GetStdHandle's answer).
BOOL SetStdHandle(DWORD which, HANDLE h);

// ---- screen buffer and input ----
// The console has two back ends: the terminal (ANSI escape sequences and
// termios on the process's own descriptors) and a scripted console for tests
// (keys from a script, output kept as a screen and a transcript; see
// hostConsoleUseScript in orva/host.h).  Console functions accept the
// console's standard handles only (ERROR_INVALID_HANDLE otherwise).
struct COORD {
  SHORT X;
  SHORT Y;
};
struct SMALL_RECT {
  SHORT Left, Top, Right, Bottom;
};
struct CONSOLE_SCREEN_BUFFER_INFO {
  COORD dwSize;
  COORD dwCursorPosition;
  WORD wAttributes;
  SMALL_RECT srWindow;
  COORD dwMaximumWindowSize;
};
typedef CONSOLE_SCREEN_BUFFER_INFO* PCONSOLE_SCREEN_BUFFER_INFO;
struct CONSOLE_CURSOR_INFO {
  DWORD dwSize;     // 1..100, percent of the cell
  BOOL bVisible;
};
typedef CONSOLE_CURSOR_INFO* PCONSOLE_CURSOR_INFO;

#define ENABLE_PROCESSED_INPUT 0x0001
#define ENABLE_LINE_INPUT      0x0002
#define ENABLE_ECHO_INPUT      0x0004

BOOL GetConsoleScreenBufferInfo(HANDLE out, PCONSOLE_SCREEN_BUFFER_INFO info);
BOOL SetConsoleCursorPosition(HANDLE out, COORD pos);
BOOL GetConsoleCursorInfo(HANDLE out, PCONSOLE_CURSOR_INFO info);
BOOL SetConsoleCursorInfo(HANDLE out, const CONSOLE_CURSOR_INFO* info);
BOOL GetConsoleMode(HANDLE h, LPDWORD mode);
BOOL SetConsoleMode(HANDLE h, DWORD mode);
// Reads up to `chars` characters: a line in line mode, else what is there
// (at least one).  0 characters read means the end of input.
BOOL ReadConsoleA(HANDLE in, LPVOID buf, DWORD chars, LPDWORD read, LPVOID reserved);

// C run-time console input: _kbhit tells whether a key is waiting; _getch
// reads one key without echo (-1 at the end of input; extended keys come as
// 0 or 0xE0 followed by their scan code, as on Windows: Left 0x4B, Right
// 0x4D, Up 0x48, Down 0x50, Home 0x47, End 0x4F, Delete 0x53).
int _kbhit();
int _getch();

// The console window's title (ERROR_INVALID_PARAMETER for null).  On a
// terminal the title is also sent as its title sequence.  GetConsoleTitleA
// copies what fits and returns the title's length.
BOOL SetConsoleTitleA(LPCSTR title);
DWORD GetConsoleTitleA(LPSTR buf, DWORD size);
#define SetConsoleTitle SetConsoleTitleA
#define GetConsoleTitle GetConsoleTitleA
