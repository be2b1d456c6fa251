// The File Replication Service's backup-restore interface of the simulated
// host ("ntfrsapi.dll"): the replica sets of this computer, each a directory
// and whether it is SYSVOL.
//
// The host's replica sets (orva/hostsysbak.h) are kept in "frs.state" in the
// host directory, with whether the service runs; every call made is logged
// there in order.  A context takes its copy of the sets with
// NtFrsApiGetBackupRestoreSets; the sets it hands out are its own and die
// with it.
//
// Results (Win32 codes, 0 success): ERROR_SERVICE_NOT_ACTIVE (the service is
// stopped), ERROR_INVALID_PARAMETER (flags with neither backup nor restore,
// both, a null out pointer or a set of another context), ERROR_INVALID_HANDLE
// (not a live context of this process), ERROR_INVALID_FUNCTION (sets asked
// before NtFrsApiGetBackupRestoreSets), ERROR_NO_MORE_ITEMS (259, an index
// past the last set), ERROR_INSUFFICIENT_BUFFER (the directory does not fit
// in *size bytes, *size then set to the bytes needed, terminator included).
// Fault switch names as the functions are named.
#pragma once
#include "wintypes.h"
#include "winreg.h"

#define NTFRSAPI_BUR_FLAGS_RESTORE 0x00000001
#define NTFRSAPI_BUR_FLAGS_NORMAL 0x00000020
#define NTFRSAPI_BUR_FLAGS_BACKUP 0x00000100

typedef DWORD (*NtFrsApiErrorCallBack)(WCHAR* text, ULONG code);

DWORD NtFrsApiInitializeBackupRestore(NtFrsApiErrorCallBack errorCallBack, DWORD flags, PVOID* context);
// Frees the context and nulls *context; key outputs, when given, get no key.
DWORD NtFrsApiDestroyBackupRestore(PVOID* context, DWORD flags, HKEY* key, DWORD* keyPathSize, WCHAR* keyPath);
DWORD NtFrsApiGetBackupRestoreSets(PVOID context);
DWORD NtFrsApiEnumBackupRestoreSets(PVOID context, DWORD index, PVOID* set);
DWORD NtFrsApiIsBackupRestoreSetASysvol(PVOID context, PVOID set, BOOL* isSysvol);
// The set's directory (a Windows path) into dir, *size bytes.
DWORD NtFrsApiGetBackupRestoreSetDirectory(PVOID context, PVOID set, DWORD* size, WCHAR* dir);
DWORD NtFrsApiRestoringDirectory(PVOID context, PVOID set, DWORD flags);
DWORD NtFrsApiFinishedRestoringDirectory(PVOID context, PVOID set, DWORD flags);
