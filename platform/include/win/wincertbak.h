// The certificate services' backup interface of the simulated host
// ("certadm.dll"): the same shape as the directory service's backup client
// (winntdsbak.h) in wide text, with a third list, the dynamic files, whose
// entries carry no marker.
//
// The host's certificate server (orva/hostsysbak.h) is kept in
// "certsrv.state" in the host directory: whether it is online, the lists and
// the database locations; every call made is logged there in order.
//
// Lists (CertSrvBackupGetDatabaseNamesW, CertSrvBackupGetBackupLogsW,
// CertSrvRestoreGetDatabaseLocationsW: a marker unit and the path;
// CertSrvBackupGetDynamicFileListW: the path alone): NUL-terminated wide
// texts ended by an empty one, in one buffer freed with CertSrvBackupFree;
// *size counts bytes.  Markers: CSBFT_LOG '!', CSBFT_PATCH '%',
// CSBFT_DATABASE 'D', CSBFT_LOG_DIRECTORY 0x82, CSBFT_CHECKPOINT_DIRECTORY
// 0x83.
//
// Results as winntdsbak.h's: ERROR_BAD_NETPATH (another server),
// ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER, ERROR_SERVICE_NOT_ACTIVE
// (backup while stopped), ERROR_SERVICE_ALREADY_RUNNING (restore while
// online), ERROR_FILE_NOT_FOUND (a file in none of the lists),
// ERROR_HANDLE_EOF.  Fault switch names without the W suffix
// ("CertSrvBackupPrepare", ...).
#pragma once
#include "wintypes.h"

typedef void* HCSBC;

#define CSBFT_LOG u'!'
#define CSBFT_PATCH u'%'
#define CSBFT_DATABASE u'D'
#define CSBFT_LOG_DIRECTORY ((WCHAR)0x82)
#define CSBFT_CHECKPOINT_DIRECTORY ((WCHAR)0x83)

#define CSBACKUP_TYPE_FULL 0x1
#define CSRESTORE_TYPE_FULL 0x1

struct CSEDB_RSTMAPW {
  WCHAR* pwszDatabaseName;
  WCHAR* pwszNewDatabaseName;
};

HRESULT CertSrvIsServerOnlineW(LPCWSTR server, BOOL* online);
HRESULT CertSrvBackupPrepareW(LPCWSTR server, ULONG jetFlags, ULONG flags, HCSBC* context);
HRESULT CertSrvRestoreGetDatabaseLocationsW(HCSBC context, WCHAR** list, DWORD* size);
HRESULT CertSrvBackupGetDatabaseNamesW(HCSBC context, WCHAR** list, DWORD* size);
// Opens one file of the lists (names compare as DsBackupOpenFileA's); a
// file open in the context before is closed.
HRESULT CertSrvBackupOpenFileW(HCSBC context, LPCWSTR name, DWORD readHint, LARGE_INTEGER* size);
HRESULT CertSrvBackupRead(HCSBC context, PVOID buffer, DWORD size, DWORD* read);
HRESULT CertSrvBackupClose(HCSBC context);
HRESULT CertSrvBackupGetBackupLogsW(HCSBC context, WCHAR** list, DWORD* size);
HRESULT CertSrvBackupTruncateLogs(HCSBC context);
HRESULT CertSrvBackupGetDynamicFileListW(HCSBC context, WCHAR** list, DWORD* size);
// Ends the backup and frees the context.
HRESULT CertSrvBackupEnd(HCSBC context);
void CertSrvBackupFree(PVOID buffer);
HRESULT CertSrvRestorePrepareW(LPCWSTR server, ULONG flags, HCSBC* context);
HRESULT CertSrvRestoreRegisterW(HCSBC context, LPCWSTR checkpointDir, LPCWSTR logPath, CSEDB_RSTMAPW* map,
                                LONG mapCount, LPCWSTR backupLogPath, ULONG lowGeneration, ULONG highGeneration);
HRESULT CertSrvRestoreRegisterComplete(HCSBC context, HRESULT result);
// Ends the restore and frees the context.
HRESULT CertSrvRestoreEnd(HCSBC context);
// Logged; answers ERROR_CALL_NOT_IMPLEMENTED (the host has no controls).
HRESULT CertSrvServerControlW(LPCWSTR server, DWORD control, DWORD* size, BYTE** out);
