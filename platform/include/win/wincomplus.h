// The COM+ catalog's registration database of the simulated host, as the
// catalog utility library ("catsrvut.dll") backs it up and restores it.
//
// The database is "complus.db" in the host directory (orva/hostsysstate.h
// sets and reads it; a new host has an empty catalog).  RegDBBackup writes
// it to the file named, replacing that file; RegDBRestore makes the file's
// contents the database.  The path is a Windows name.
//
// Results: S_OK (0), or HRESULT_FROM_WIN32 of the error, which is also the
// last error: ERROR_INVALID_PARAMETER (null or empty path),
// ERROR_PATH_NOT_FOUND (no such folder, or a name that does not map),
// ERROR_FILE_NOT_FOUND (restore: no file), ERROR_INVALID_DATA (restore: not
// a backup of the database), ERROR_ACCESS_DENIED, ERROR_WRITE_FAULT.
//
// Faults: each call first asks the fault switch under its own name
// ("RegDBBackup", "RegDBRestore") and fails with that error.
#pragma once
#include "wintypes.h"

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef HRESULT_FROM_WIN32
#define HRESULT_FROM_WIN32(e) ((HRESULT)(e) <= 0 ? (HRESULT)(e) : (HRESULT)(((e) & 0x0000FFFF) | 0x80070000))
#endif

HRESULT RegDBBackup(LPCWSTR path);
HRESULT RegDBRestore(LPCWSTR path);
