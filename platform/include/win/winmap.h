// Win32 file mappings (sections) and their views.
//
// A section in the paging file (file handle INVALID_HANDLE_VALUE) with a
// name is shared by every process of the simulated host that creates or
// opens that name; it lives while some process has a handle or a view of
// it, as on Windows (a process that dies lets go of its handles).  Names
// share one namespace with the named mutexes, events and semaphores: a
// name taken by another kind of object gives ERROR_INVALID_HANDLE.  The
// "Global\" and "Local\" prefixes are accepted and name the same object as
// the bare name (one session).  Names are case-sensitive.
#pragma once
#include "wintypes.h"

#define PAGE_NOACCESS          0x01
#define PAGE_READONLY          0x02
#define PAGE_READWRITE         0x04
#define PAGE_WRITECOPY         0x08
#define SEC_IMAGE              0x01000000
#define SEC_RESERVE            0x04000000
#define SEC_COMMIT             0x08000000
#define SEC_NOCACHE            0x10000000

#define FILE_MAP_COPY          0x0001
#define FILE_MAP_WRITE         0x0002
#define FILE_MAP_READ          0x0004
#define FILE_MAP_EXECUTE       0x0020
#define FILE_MAP_ALL_ACCESS    0x000F001F

// View offsets are multiples of this (SYSTEM_INFO's allocation granularity).
#define ORVA_ALLOCATION_GRANULARITY 0x10000u

// A new or existing section.  When the name exists, its section is returned
// (the size asked for is ignored) and GetLastError() is ERROR_ALREADY_EXISTS;
// otherwise ERROR_SUCCESS.  Null with: ERROR_INVALID_PARAMETER (paging-file
// section of size 0, unknown protection), ERROR_INVALID_HANDLE (the name is
// another kind of object, or `file` is not a file handle), ERROR_PATH_NOT_FOUND
// (a backslash after the prefix), ERROR_FILENAME_EXCED_RANGE (a name longer
// than MAX_PATH), ERROR_NOT_ENOUGH_MEMORY.  A file-backed section with a name
// is refused with ERROR_CALL_NOT_IMPLEMENTED (not shared across processes).
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD maxSizeHigh,
                          DWORD maxSizeLow, LPCSTR name);
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD maxSizeHigh,
                          DWORD maxSizeLow, LPCWSTR name);
// Null with ERROR_FILE_NOT_FOUND when no section has the name,
// ERROR_INVALID_HANDLE when the name is another kind of object,
// ERROR_ACCESS_DENIED when the section's protection does not allow `access`.
HANDLE OpenFileMappingA(DWORD access, BOOL inheritHandle, LPCSTR name);
HANDLE OpenFileMappingW(DWORD access, BOOL inheritHandle, LPCWSTR name);
// Maps `bytes` (0: up to the end) from the offset.  Null with
// ERROR_MAPPED_ALIGNMENT (offset not a multiple of the granularity),
// ERROR_ACCESS_DENIED (beyond the section, or an access the handle or the
// section's protection does not allow), ERROR_INVALID_HANDLE.  A view keeps
// its section alive after the handle is closed.  FILE_MAP_COPY gives a
// private copy-on-write view.
LPVOID MapViewOfFile(HANDLE section, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
// The base address MapViewOfFile returned; else FALSE with ERROR_INVALID_ADDRESS.
BOOL UnmapViewOfFile(LPCVOID base);
// Writes the view's pages back (a no-op for the paging file); an address
// inside a view.  FALSE with ERROR_INVALID_ADDRESS otherwise.
BOOL FlushViewOfFile(LPCVOID address, SIZE_T bytes);

#ifdef UNICODE
#define CreateFileMapping CreateFileMappingW
#define OpenFileMapping OpenFileMappingW
#else
#define CreateFileMapping CreateFileMappingA
#define OpenFileMapping OpenFileMappingA
#endif
