// Win32 network connections of the simulated host: the share a network
// drive stands for.  A drive of type DRIVE_REMOTE (hostMapDrive) is
// connected to the share of the host's share table (hostMapShare) whose
// folder holds the drive's folder, most closely; server and share names come
// back upper-cased as the table keeps them ("\\SERVER\SHARE", with the
// folders below the share when the drive is mapped deeper).
//
// Results are Win32 codes: NO_ERROR (0), ERROR_BAD_DEVICE (a name that does
// not begin with a drive letter and colon), ERROR_NOT_CONNECTED (the drive is
// not a network drive, or no share of the table holds its folder),
// ERROR_MORE_DATA (the size needed is stored), ERROR_INVALID_LEVEL,
// ERROR_INVALID_PARAMETER.  A fault injected for "WNetGetUniversalName" or
// "WNetGetConnection" (orva/host.h) is returned as it is.
#pragma once
#include "wintypes.h"

#define UNIVERSAL_NAME_INFO_LEVEL 0x00000001
#define REMOTE_NAME_INFO_LEVEL    0x00000002

struct UNIVERSAL_NAME_INFOA {
  LPSTR lpUniversalName;
};
struct REMOTE_NAME_INFOA {
  LPSTR lpUniversalName;
  LPSTR lpConnectionName;
  LPSTR lpRemainingPath;
};

// `localPath` is "X:" or "X:\..."; the record and its texts go into
// `buffer`, whose size in bytes *bufferSize gives (the size needed is stored
// there on ERROR_MORE_DATA).  The universal name is the connection's name
// followed by the rest of the path; the remaining path is what follows the
// drive ("" for the drive alone).
DWORD WNetGetUniversalNameA(LPCSTR localPath, DWORD infoLevel, LPVOID buffer, LPDWORD bufferSize);
// The connection's name of the drive "X:" into remoteName (*length
// characters; on ERROR_MORE_DATA *length becomes the size needed with the
// terminator).
DWORD WNetGetConnectionA(LPCSTR localName, LPSTR remoteName, LPDWORD length);

#define WNetGetUniversalName WNetGetUniversalNameA
#define WNetGetConnection WNetGetConnectionA
