// The directory service's online backup client of the simulated host
// ("ntdsbcli.dll"), as a domain controller's backup program uses it: names of
// the database and log files, reading them through a backup context, and
// registering a restore that the service replays at its next start.
//
// The host's directory service (orva/hostsysbak.h) is kept in "ntds.state"
// in the host directory: whether it is online, the expiry token a backup
// preparation hands out, the file lists and the restore locations.  Every
// call made is logged there too, in the order made.
//
// Lists (DsBackupGetDatabaseNamesA, DsBackupGetBackupLogsA,
// DsRestoreGetDatabaseLocationsA): one buffer the caller gives
// back with DsBackupFree: entries of a marker byte and a NUL-terminated
// path, ended by an empty entry (one more NUL); *size counts every byte.
// Markers: DSBFT_LOG '!', DSBFT_PATCH '%', DSBFT_DATABASE 'D',
// DSBFT_LOG_DIRECTORY 0x82, DSBFT_CHECKPOINT_DIRECTORY 0x83.
//
// Results are Win32 codes (0 success): ERROR_BAD_NETPATH for a server other
// than this computer, ERROR_INVALID_HANDLE for a context that is not a live
// one of this process, ERROR_INVALID_PARAMETER for a null out pointer,
// ERROR_SERVICE_NOT_ACTIVE when a backup is prepared while the service is
// stopped, ERROR_SERVICE_ALREADY_RUNNING when a restore is prepared while it
// runs, ERROR_FILE_NOT_FOUND for a file that is not in the backup's lists,
// ERROR_NOT_ENOUGH_MEMORY.  DsBackupRead past the end gives
// ERROR_HANDLE_EOF with nothing read.
//
// Every call starts with the fault switch under its name without the A
// suffix ("DsBackupPrepare", "DsBackupRead", ...).
#pragma once
#include "wintypes.h"

typedef void* HBC;

#define DSBFT_LOG '!'
#define DSBFT_PATCH '%'
#define DSBFT_DATABASE 'D'
#define DSBFT_LOG_DIRECTORY ((char)0x82)
#define DSBFT_CHECKPOINT_DIRECTORY ((char)0x83)

// DsBackupPrepareA flags; DsRestorePrepareA flags.
#define DS_BACKUP_FULL 0x1
#define DS_RESTORE_CATCHUP 0x4

// One entry of the restore map: the database as backed up and where it goes.
struct EDB_RSTMAPA {
  LPSTR szDatabaseName;
  LPSTR szNewDatabaseName;
};

HRESULT DsIsNTDSOnlineA(LPCSTR server, BOOL* online);
// Starts a backup: *token (freed with DsBackupFree) and its size, and the
// context.
HRESULT DsBackupPrepareA(LPCSTR server, ULONG rpcFlags, ULONG flags, PVOID* token, LPDWORD tokenSize,
                         HBC* context);
HRESULT DsBackupGetDatabaseNamesA(HBC context, LPSTR* names, LPDWORD size);
HRESULT DsBackupGetBackupLogsA(HBC context, LPSTR* names, LPDWORD size);
// Opens one listed file (its path as listed, without the marker; names
// compare without case, and this computer's administrative share of a drive,
// "\\DC1\c$\...", names what "C:\..." does) for reading; its size to
// *size when given.  A file open in the context before is closed.
HRESULT DsBackupOpenFileA(HBC context, LPCSTR name, DWORD readHint, LARGE_INTEGER* size);
HRESULT DsBackupRead(HBC context, PVOID buffer, DWORD size, PDWORD read);
HRESULT DsBackupClose(HBC context);
HRESULT DsBackupTruncateLogs(HBC context);
// Ends the backup and frees the context.
HRESULT DsBackupEnd(HBC context);
void DsBackupFree(PVOID buffer);
HRESULT DsRestorePrepareA(LPCSTR server, ULONG flags, PVOID token, DWORD tokenSize, HBC* context);
HRESULT DsRestoreGetDatabaseLocationsA(HBC context, LPSTR* locations, LPDWORD size);
HRESULT DsRestoreRegisterA(HBC context, LPCSTR checkpointDir, LPCSTR logDir, EDB_RSTMAPA* map, DWORD mapCount,
                           LPCSTR backupLogPath, ULONG lowGeneration, ULONG highGeneration);
HRESULT DsRestoreRegisterComplete(HBC context, HRESULT result);
// Ends the restore and frees the context.
HRESULT DsRestoreEnd(HBC context);
HRESULT DsSetCurrentBackupLogA(LPCSTR server, DWORD logNumber);
// Logged without the password.
HRESULT DsSetAuthIdentityA(LPCSTR user, LPCSTR domain, LPCSTR password);
