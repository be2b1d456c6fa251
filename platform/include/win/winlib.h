// Win32 libraries: the layer's stand-in libraries, found by name, and Linux
// shared objects found by Windows name on the simulated host's drives.
//
// A stand-in library is a table of exported names and functions that the
// layer or a test registers (hostRegisterLibrary in orva/host.h); the
// simulated host can lack a library or one of its functions
// (hostHideLibrary, hostHideFunction).  Library names compare without case,
// and a name without an extension gets ".dll" (a trailing dot means none).
// Stand-ins are the system's own libraries: a bare name finds one before
// any file.  Otherwise a name with a path is that file alone, named as
// CreateFileA names files (drive links, shares, relative names from the
// current directory); a bare name is searched for in the program's folder,
// the system directory, the Windows directory and the current directory,
// in that order (never the Linux working directory or PATH).  A path that
// names no file is looked up as a stand-in by its last part.  A file found
// is loaded with dlopen and its exports found with dlsym; it shares the
// process's layer (handles, host state, last error).  A file the host placed
// for a stand-in (hostPlaceLibrary) loads that stand-in, by any name of the
// file; its module is the stand-in's own.  "kernel32.dll" is always loaded.
//
// The layer's own stand-ins: "kernel32.dll" (its loader functions, the
// free-space, volume, mount-point, hard-link, backup and search functions),
// "advapi32.dll" (raw encryption, EncryptFile, DecryptFile, file security,
// the ACL helpers), "netapi32.dll" (winnetapi.h), "mpr.dll" (winnet.h),
// "bxmntapi.dll" (ordinals 6, 7, 8: winbackup.h), "bxmutil.dll" (by ordinal:
// winbxmutil.h), "ntmsapi.dll" (the removable-storage manager: winrsm.h),
// "bxmw2k.dll" (below), the SSL kit "treskstub.dll" (treskkit.h), the
// directory service's backup client "ntdsbcli.dll" (winntdsbak.h), the
// certificate services' "certadm.dll" (wincertbak.h) and the replication
// service's "ntfrsapi.dll" (winfrsbak.h), CPI-C
// "wcpic32.dll" (wincpic.h: its 38 functions by name), each
// with the A and W names the headers declare.
#pragma once
#include "wintypes.h"

// Cast to the function's own type before calling (a cast from this type
// draws no function-type warning).
typedef void (*FARPROC)();

#define LOAD_LIBRARY_AS_DATAFILE      0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008

// The module, loaded once and counted: each load needs a FreeLibrary.  Null
// with ERROR_MOD_NOT_FOUND (no such library, or the host lacks it),
// ERROR_BAD_EXE_FORMAT (a file that is not a shared object),
// ERROR_INVALID_PARAMETER (null name).
HMODULE LoadLibraryA(LPCSTR name);
HMODULE LoadLibraryW(LPCWSTR name);
HMODULE LoadLibraryExA(LPCSTR name, HANDLE reserved, DWORD flags);
// Null with ERROR_PROC_NOT_FOUND (no such export, or a function the host
// lacks) or ERROR_MOD_NOT_FOUND (not a loaded module).  Export names
// compare with case, as on Windows.  A `name` below 0x10000 is an ordinal
// (MAKEINTRESOURCEA): a stand-in's export registered as "#<number>"
// ("#6"); shared objects have none.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
// FALSE with ERROR_MOD_NOT_FOUND when the module is not loaded.  The last
// free unloads it: its handle then fails as above until it is loaded again.
BOOL FreeLibrary(HMODULE module);
// A Linux shared object that exports "DllMain" (BOOL (HMODULE, DWORD,
// LPVOID)) has it called with DLL_PROCESS_ATTACH by the load that maps it
// (FALSE: the load fails with ERROR_DLL_INIT_FAILED) and DLL_PROCESS_DETACH
// by the free that unmaps it.  The layer sends no thread notifications.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH  2
#define DLL_THREAD_DETACH  3
#ifndef ERROR_DLL_INIT_FAILED
#define ERROR_DLL_INIT_FAILED 1114L
#endif
// Recorded for the module (orva/host.h: hostLibraryThreadCallsOff); FALSE
// with ERROR_INVALID_HANDLE for a module that is not a loaded shared object.
BOOL DisableThreadLibraryCalls(HMODULE module);
// A loaded module without counting a load; null with ERROR_MOD_NOT_FOUND.
// A null name gives the program's own module.
HMODULE GetModuleHandleA(LPCSTR name);
HMODULE GetModuleHandleW(LPCWSTR name);

// "bxmw2k.dll" exports LoadW2KFunction: *slot gets the function named
// "FindFirstVolumeMountPoint", "FindNextVolumeMountPoint",
// "FindVolumeMountPointClose", "GetVolumePathName",
// "GetVolumeNameForVolumeMountPoint" (kernel32, A forms), "DecryptFile" or
// "EncryptFile" (advapi32, A forms) on Windows 2000 and later; otherwise
// null and FALSE.
typedef BOOL (*LOAD_W2K_FUNCTION_FN)(LPCSTR name, FARPROC* slot);

#ifdef UNICODE
#define LoadLibrary LoadLibraryW
#define GetModuleHandle GetModuleHandleW
#else
#define LoadLibrary LoadLibraryA
#define GetModuleHandle GetModuleHandleA
#endif
