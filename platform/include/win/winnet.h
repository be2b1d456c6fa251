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
// "WNetGetConnection" (orva/host.h), and for "WNetOpenEnum",
// "WNetEnumResource" and "WNetCloseEnum", is returned as it is.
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

// ---- enumeration of connections ----
// RESOURCE_CONNECTED: the network drives now connected (drives of type
// DRIVE_REMOTE whose folder a share of the table holds); RESOURCE_REMEMBERED:
// the drives the host remembers (hostRememberConnection), connected or not.
// Each entry is a disk resource with local name "X:" and remote name
// "\\SERVER\SHARE" (as the table or the host keeps it), in drive order.
#define RESOURCE_CONNECTED  0x00000001
#define RESOURCE_GLOBALNET  0x00000002
#define RESOURCE_REMEMBERED 0x00000003
#define RESOURCETYPE_ANY   0x00000000
#define RESOURCETYPE_DISK  0x00000001
#define RESOURCETYPE_PRINT 0x00000002
#define RESOURCEUSAGE_CONNECTABLE 0x00000001
#define RESOURCEUSAGE_CONTAINER   0x00000002
#define RESOURCEDISPLAYTYPE_GENERIC 0x00000000
#define RESOURCEDISPLAYTYPE_SHARE   0x00000003

struct NETRESOURCEA {
  DWORD dwScope;
  DWORD dwType;
  DWORD dwDisplayType;
  DWORD dwUsage;
  LPSTR lpLocalName;
  LPSTR lpRemoteName;
  LPSTR lpComment;
  LPSTR lpProvider;
};
typedef NETRESOURCEA* LPNETRESOURCEA;

// Scope RESOURCE_CONNECTED or RESOURCE_REMEMBERED (RESOURCE_GLOBALNET:
// ERROR_NOT_SUPPORTED), type ANY or DISK (PRINT lists nothing); `usage` and
// `resource` are not used.  ERROR_INVALID_PARAMETER for another scope.
DWORD WNetOpenEnumA(DWORD scope, DWORD type, DWORD usage, LPNETRESOURCEA resource, LPHANDLE handle);
// Up to *count entries (0xFFFFFFFF: as many as fit) into `buffer`, records
// first, their texts behind them; *count becomes the number given.
// ERROR_MORE_DATA (234) with the size needed in *bufferSize when not even
// one fits; ERROR_NO_MORE_ITEMS (259) once all were given;
// ERROR_INVALID_HANDLE.
DWORD WNetEnumResourceA(HANDLE handle, LPDWORD count, LPVOID buffer, LPDWORD bufferSize);
DWORD WNetCloseEnum(HANDLE handle);

#define WNetOpenEnum WNetOpenEnumA
#define WNetEnumResource WNetEnumResourceA
#define NETRESOURCE NETRESOURCEA
#define LPNETRESOURCE LPNETRESOURCEA
#define WNetGetUniversalName WNetGetUniversalNameA
#define WNetGetConnection WNetGetConnectionA
