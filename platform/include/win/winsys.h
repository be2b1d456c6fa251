// Win32 system information: version, names, directories, shut-down.
// The simulated host has a switchable personality (hostSetOs in
// orva/host.h): Windows NT 4.0 (default), 2000, 95 or 98, as a workstation,
// server or domain controller.
#pragma once
#include "wintypes.h"

#define VER_PLATFORM_WIN32s        0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT      2

#define VER_NT_WORKSTATION       1
#define VER_NT_DOMAIN_CONTROLLER 2
#define VER_NT_SERVER            3

#define VER_SUITE_SMALLBUSINESS  0x0001
#define VER_SUITE_ENTERPRISE     0x0002
#define VER_SUITE_TERMINAL       0x0010
#define VER_SUITE_DATACENTER     0x0080

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;  // 148
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;  // 156
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
typedef OSVERSIONINFOA* LPOSVERSIONINFOA;

// Low byte major, second byte minor; bit 31 set on Windows 95 and 98.
DWORD GetVersion();
// The extended record is filled when its size field says 156 (Windows 2000
// personalities only; NT 4.0 refuses it with ERROR_INVALID_PARAMETER as
// before its service pack 6).
BOOL GetVersionExA(LPOSVERSIONINFOA info);

#define MAX_COMPUTERNAME_LENGTH 15
#define UNLEN 256
BOOL GetComputerNameA(LPSTR buf, LPDWORD size);
// Fault name "GetUserName".
BOOL GetUserNameA(LPSTR buf, LPDWORD size);
// "C:\WINNT\system32" (NT) or "C:\WINDOWS\SYSTEM" (9x); the length, or the
// size needed when buf is too small.
UINT GetSystemDirectoryA(LPSTR buf, UINT size);
// "C:\WINNT" (NT) or "C:\WINDOWS" (9x), as above; fault name
// "GetWindowsDirectory" (0 with the error).
UINT GetWindowsDirectoryA(LPSTR buf, UINT size);

#define EWX_LOGOFF   0x00000000
#define EWX_SHUTDOWN 0x00000001
#define EWX_REBOOT   0x00000002
#define EWX_FORCE    0x00000004
#define EWX_POWEROFF 0x00000008
// Recorded in the host (hostShutdownRequests), never performed.  Needs the
// shut-down privilege enabled in the process token (else 1314).
BOOL ExitWindowsEx(UINT flags, DWORD reason);
