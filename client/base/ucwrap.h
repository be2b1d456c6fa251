// The file wrappers every file-system caller uses instead of the Windows
// file functions.  On Windows NT they call the wide functions, with names
// from UTF-8 (Unicode file-name mode) or, otherwise, from the ANSI code page
// with the "\\?\" long-path prefix; on Windows 95 and 98 the ANSI functions
// with the name unchanged.  The wrappers never log: each sets *error to 0
// first and to the Win32 code on failure, and the caller maps it with
// TransWin32RC.  Also the run-time library and function loaders.
#pragma once
#include "orvawin.h"

// Names longer than these (in bytes) are refused with 206 before any call.
#define UC_MAX_NAME 1281
#define UC_MAX_DIR_NAME 1025     // uc_CreateDirectory
#define UC_MAX_DIRHANDLE_NAME 1024  // getDirectoryHandle
// Wide units (terminator included) a UTF-8 name may take in Unicode mode.
#define UC_UTF16_CREATEFILE 360
#define UC_UTF16_OTHER 260
// A long-path buffer: "\\?\UNC" plus UC_MAX_NAME characters and the end.
#define UC_WIDE_PATH_SIZE (7 + UC_MAX_NAME + 1)
// Bytes of a converted name in the narrow find record.
#define UC_FIND_NAME_SIZE 1282
#define UC_FIND_ALT_SIZE 14

// The Unicode file-name mode of the file subsystem (off until set).
void ucSetUnicodeFilenameMode(int on);
int ucGetUnicodeFilenameMode();

// The narrow find record: the wide record's attributes, times and sizes,
// and its names converted to UTF-8 (Unicode mode) or the ANSI code page.
struct ucFindData {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[UC_FIND_NAME_SIZE];
  char cAlternateFileName[UC_FIND_ALT_SIZE];
};

HANDLE uc_CreateFile(const char* path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                     DWORD disposition, DWORD flags, HANDLE templateFile, DWORD* error);
BOOL uc_CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security, DWORD* error);
BOOL uc_DeleteFile(const char* path, DWORD* error);
BOOL uc_RemoveDirectory(const char* path, DWORD* error);
BOOL uc_MoveFile(const char* from, const char* to, DWORD* error);
// `to` null: the source is deleted (with MOVEFILE_DELAY_UNTIL_REBOOT, at
// the next start).
BOOL uc_MoveFileEx(const char* from, const char* to, DWORD flags, DWORD* error);
BOOL uc_SetFileAttributes(const char* path, DWORD attributes, DWORD* error);
// INVALID_FILE_ATTRIBUTES on failure.
DWORD uc_GetFileAttributes(const char* path, DWORD* error);
// On Windows 95 and 98: FALSE with error 120, no call.
BOOL uc_GetFileSecurity(const char* path, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                        DWORD* needed, DWORD* error);
BOOL uc_SetFileSecurity(const char* path, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor, DWORD* error);
// A search handle (FindClose ends it) or INVALID_HANDLE_VALUE.
HANDLE uc_FindFirstFile(const char* pattern, ucFindData* found, DWORD* error);
BOOL uc_FindNextFile(HANDLE search, ucFindData* found, DWORD* error);

// A handle of an existing file or folder for reading and writing its data
// and security (backup semantics): 0, 120 on Windows 95 and 98, 206 for a
// long name, or the Win32 error.
DWORD getDirectoryHandle(const char* path, HANDLE* handle);

// "X:\..." -> "\\?\X:\...", "\\server\..." -> "\\?\UNC\server\...", any
// other name unchanged, converted from the ANSI code page into `wide`
// (UC_WIDE_PATH_SIZE units).  Returns wide, or null (wide empty) when the
// name does not fit.
WCHAR* psToWideLongPath(const char* path, WCHAR* wide);
// Wide text to the ANSI code page into `narrow` (`size` bytes).  Returns
// narrow, or null (narrow empty) when it does not fit.
char* psWideToAnsi(char* narrow, const WCHAR* wide, int size = UC_FIND_NAME_SIZE);
// UTF-8 text into `wide` (`length` units, terminator included), the buffer
// cleared first.  Returns wide, or null (wide empty) when the text does not
// fit or ends inside a sequence: a name is never cut short.
WCHAR* psUtf8ToUtf16(WCHAR* wide, const char* text, int length);
// UTF-16 text into `text` (`size` bytes, terminator included), cleared
// first; null when it does not fit.
char* psUtf16ToUtf8(char* text, const WCHAR* wide, int size);

// LoadLibraryA: 0, or TransWin32RC of the error ("DynaLoadLibrary()
// LoadLibrary") with *handle null.
int DynaLoadLibrary(const char* name, HMODULE* handle);
// GetProcAddress into *slot: 0, or TransWin32RC of the error
// ("DynaLoadFunction() GetProcAddress") with *slot null.
int DynaLoadFunction(HMODULE library, const char* name, FARPROC* slot);
