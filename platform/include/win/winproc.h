// Win32 processes over posix_spawn.
//
// The program is the application name, or the command line's first token;
// a name ending in ".exe" that does not exist is tried without it.  The
// command line is split into arguments by the Windows rules (quotes,
// backslashes before quotes).  The child's standard handles are the
// STARTUPINFO ones with STARTF_USESTDHANDLES, else the parent's current
// standard handles; no other handle reaches it.
//
// A program that names the host's command interpreter (the ComSpec of
// GetEnvironmentVariableA: "C:\WINNT\system32\cmd.exe", on 95 and 98
// "C:\WINDOWS\COMMAND.COM"; or its bare file name) runs as the fixed
// "/bin/sh".  Its line, after the program's name when the line starts with
// it, is read as the interpreter reads it: leading switches, then "/c" and
// the command, which the shell gets unchanged as "-c" command; without "/c"
// the shell reads its commands from standard input.
#pragma once
#include "wintypes.h"

#define STARTF_USESHOWWINDOW 0x00000001
#define STARTF_USESTDHANDLES 0x00000100
#define CREATE_NEW_CONSOLE   0x00000010
#define CREATE_NO_WINDOW     0x08000000
#define DETACHED_PROCESS     0x00000008
#define NORMAL_PRIORITY_CLASS 0x00000020

struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOA* LPSTARTUPINFOA;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

BOOL CreateProcessA(LPCSTR appName, LPSTR cmdLine, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta,
                    BOOL inheritHandles, DWORD flags, LPVOID env, LPCSTR cwd, LPSTARTUPINFOA si,
                    LPPROCESS_INFORMATION pi);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD code);
BOOL TerminateProcess(HANDLE process, UINT code);
HANDLE GetCurrentProcess();
// The path of the running program (module null) in Linux form; 0 on error.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size);
