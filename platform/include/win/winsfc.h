// System File Protection of the simulated host ("sfc.dll"): the list of
// the files Windows protects.
//
// The list is the host's (orva/hostsysstate.h: hostSfcSetProtectedFiles),
// kept in "sfc.list" in the host directory, one Windows path a line, in the
// order Windows gives them; a new host protects nothing.  The files need
// not exist.
//
// SfcGetNextProtectedFile: `rpc` must be null (ERROR_INVALID_PARAMETER
// otherwise, also for a null record).  FileNumber 0 asks for the first
// file; each call fills FileName (UTF-16, cut to MAX_PATH - 1 characters)
// and steps FileNumber; past the last FALSE with ERROR_NO_MORE_FILES.
// SfcIsFileProtected: TRUE when the name (compared without case) is on the
// list; else FALSE with ERROR_FILE_NOT_FOUND (ERROR_INVALID_PARAMETER for
// a null name or a non-null `rpc`).
//
// Faults: each call first asks the fault switch under its own name and then
// fails with FALSE and that last error.
#pragma once
#include "wintypes.h"

struct PROTECTED_FILE_DATA {
  WCHAR FileName[MAX_PATH];
  DWORD FileNumber;
};
typedef PROTECTED_FILE_DATA* PPROTECTED_FILE_DATA;

BOOL SfcGetNextProtectedFile(HANDLE rpc, PPROTECTED_FILE_DATA data);
BOOL SfcIsFileProtected(HANDLE rpc, LPCWSTR fileName);
