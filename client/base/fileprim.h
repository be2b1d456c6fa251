// File primitives over the wide-character wrappers: handles and data,
// sizes and mappings, removal and renaming (also of files the process may
// not touch), the cache directory, console text lines in the OEM code page,
// and the replacement of a file in use at the next system start.
#pragma once
#include <cstdint>
#include <cstdio>
#include "orvawin.h"

// ---- handles and data ----
// uc_CreateFile without security attributes or template.
HANDLE psFileOpen(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, DWORD* error);
// Closes the handle unless it is INVALID_HANDLE_VALUE.
void psFileClose(HANDLE h);
// Bytes read (0 at the end), 0 with *error set on failure.
DWORD psFileRead(HANDLE h, void* buffer, DWORD length, DWORD* error = nullptr);
DWORD psFileWrite(HANDLE h, const void* buffer, DWORD length, DWORD* error = nullptr);
// The new low 32 bits of the position (INVALID_SET_FILE_POINTER on failure).
DWORD psFileSeek(HANDLE h, LONG distance, DWORD method);
// 1 with the new position in *position; 0 when the move failed (the
// position stays where it was, GetLastError tells why) or no position
// parameter was given (nothing is moved).
int psFileSeek64(HANDLE h, int64_t distance, DWORD method, uint64_t* position);
// The last-write time: 0, or the Win32 error.
int psFileGetTime(HANDLE h, FILETIME* time);
int psFileSetTime(HANDLE h, const FILETIME* time);

// ---- names ----
int psFileExists(const char* path);
// 0 with the 64-bit size, or 104 when the path does not exist.
int psFileSize(const char* path, uint64_t* size);
// Asked once, then kept.
DWORD psGetAllocGranularity();
// A read-only view of the whole file (or of `length` bytes from `offset`, a
// multiple of the allocation granularity), null on failure; *size (when
// given) receives the file's size.  The file and mapping handles are closed;
// the view stays valid until psFileUnmap.
void* psFileMap(const char* path, uint64_t* size);
void* psFileMapRange(const char* path, uint64_t offset, size_t length, uint64_t* size);
void psFileUnmap(void* view);
// 0 (also when the path does not exist) with the removed size in *size
// (when given), or an engine code.  A read-only file is made writable first.
int psFileRemove(const char* path, uint64_t* size);
// 0 (also when missing), 106 access denied, 164 another failure.
int psFileRemoveDir(const char* path);
// 0 or an engine code.  removeTarget: an existing target is removed first.
// When the rename is refused for the source's access list, the list (and
// an owner taken with the test flag TAKEOWNERSHIP) is replaced for the
// rename and put back afterwards on the file where it then is.
int psFileRenameEx(const char* source, const char* target, int removeTarget);
// Makes the Administrators group the owner of the file: 1, or 0.
int TakeOwnership(const char* path);
// 0, or -1009 when the directory is missing and cannot be made.
int psMakeDir(const char* path);
// The client's "Path" in the registry (or ".") followed by "\cache"; out
// holds `size` bytes.  Returns 0.
#define PS_CACHE_DIR_SIZE 1024
int psGetCacheDir(char* out, size_t size = PS_CACHE_DIR_SIZE);
// One body for the platform questions whose answer here is always yes.
int psAlwaysTrue();

// ---- the ACL entry points of the access-denied rename ----
typedef void (*BuildExplicitAccessWithNameAFn)(PEXPLICIT_ACCESS_A, LPSTR, DWORD, ACCESS_MODE, DWORD);
typedef DWORD (*SetNamedSecurityInfoAFn)(LPSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL);
typedef DWORD (*SetEntriesInAclAFn)(ULONG, PEXPLICIT_ACCESS_A, PACL, PACL*);
struct psAclEntryPoints {
  BuildExplicitAccessWithNameAFn BuildExplicitAccessWithNameA;
  SetNamedSecurityInfoAFn SetNamedSecurityInfoA;
  SetEntriesInAclAFn SetEntriesInAclA;
};
// The file subsystem hands over the entry points it loaded (kept by
// pointer; a null slot fails the step that needs it).  Null: the system's.
void psSetAclEntryPoints(const psAclEntryPoints* entryPoints);

// ---- File Replication Service backup context ----
#define NTFRSAPI_BUR_FLAGS_NORMAL 0x00000020
#define NTFRSAPI_BUR_FLAGS_BACKUP 0x00000100
#define FRS_DIR_BUFFER_SIZE 2050
typedef DWORD (*NtFrsApiErrorCallBackFn)(WCHAR* text, ULONG code);
typedef DWORD (*NtFrsApiInitializeBackupRestoreFn)(NtFrsApiErrorCallBackFn errorCallBack, DWORD burFlags,
                                                  PVOID* burContext);
// The FRS group of the file subsystem's entry points, in their order.
struct frsEntryPoints {
  HMODULE ntfrsapi;
  NtFrsApiInitializeBackupRestoreFn NtFrsApiInitializeBackupRestore;
  FARPROC NtFrsApiDestroyBackupRestore;
  FARPROC NtFrsApiGetBackupRestoreSets;
  FARPROC NtFrsApiEnumBackupRestoreSets;
  FARPROC NtFrsApiIsBackupRestoreSetASysvol;
  FARPROC NtFrsApiGetBackupRestoreSetDirectory;
  FARPROC NtFrsApiRestoringDirectory;
  FARPROC NtFrsApiFinishedRestoringDirectory;
};
struct frsContext {
  PVOID burContext;   // the library's backup context
  PVOID currentSet;   // the replica set being walked
  DWORD dirSize;      // bytes of dir, set before each call
  WCHAR dir[FRS_DIR_BUFFER_SIZE / sizeof(WCHAR)];
  int isSysvol;
};
// Opens the backup context (backup, normal): the library's result, or
// ERROR_PROC_NOT_FOUND when the function was not loaded.
DWORD psFrsInitBackup(const frsEntryPoints* functions, frsContext* context);

// ---- text lines ----
// fputs, with the text converted from ANSI to OEM when the message
// catalogue asks for it (display in OEM on standard output and standard
// error, log in OEM on other streams).
int pkFputs(const char* text, FILE* stream);
// One line (at most min(size, 1024) - 1 bytes) from OEM to ANSI into buffer,
// or null at the end of input.  Standard input under Windows 95 and 98 is
// read key by key with echo; a carriage return ends the line as a line
// feed.
char* pkFgets(char* buffer, int size, FILE* stream);
// Copies a text file line by line (512-byte lines): 1, or 0 when either
// file cannot be opened or the copy cannot be written.
int pkCopyTextFile(const char* source, const char* target);

// Replaces target by newFile at the next system start (the target's
// deletion first, then the rename): 0 or an engine code.
int pkReplaceOnReboot(const char* target, const char* newFile);
