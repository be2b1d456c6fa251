// "netapi32.dll" of the simulated host: shares and the DFS, over the host's
// share table (hostMapShare) and DFS table (hostAddDfsRoot, NetDfsAdd).
//
// Shares.  A server's shares are those of the share table under its name.
// This computer (its name, "localhost" or "127.0.0.1"; a null or empty
// server name is this computer too) also has the administrative shares: a
// "<letter>$" disk share for each fixed drive ("Default share"), "ADMIN$"
// (the Windows folder, "Remote Admin") and "IPC$" (STYPE_IPC, "Remote
// IPC"), all with STYPE_SPECIAL.  A share that is a DFS root reports the
// flags SHI1005_FLAGS_DFS | SHI1005_FLAGS_DFS_ROOT (3) at level 1005, any
// other 0.  Names compare without case; a server name may have leading
// backslashes.
//
// Results are NET_API_STATUS codes: NERR_Success (0), ERROR_BAD_NETPATH
// (unknown server), NERR_NetNameNotFound (2310), ERROR_INVALID_LEVEL,
// ERROR_INVALID_PARAMETER, ERROR_MORE_DATA (more entries than prefMaxLen
// allowed: those that fit come, and resume goes on from there),
// NERR_DfsNoSuchVolume (2662), NERR_DfsVolumeAlreadyExists (2663),
// NERR_DfsDuplicateService (2678).  Buffers are allocated by the call and
// freed with NetApiBufferFree; strings are UTF-16.  Each call first asks
// hostFaultHit with its name ("NetShareEnum", "NetDfsAdd", ...) and
// returns the injected code.
#pragma once
#include "wintypes.h"

typedef DWORD NET_API_STATUS;

#define NERR_Success                 0
#define NERR_BufTooSmall             2123
#define NERR_NetNameNotFound         2310
#define NERR_DfsNoSuchVolume         2662
#define NERR_DfsVolumeAlreadyExists  2663
#define NERR_DfsDuplicateService     2678
#define MAX_PREFERRED_LENGTH         ((DWORD)-1)

#define STYPE_DISKTREE 0
#define STYPE_PRINTQ   1
#define STYPE_DEVICE   2
#define STYPE_IPC      3
#define STYPE_SPECIAL  0x80000000u

#define SHI1005_FLAGS_DFS      0x01
#define SHI1005_FLAGS_DFS_ROOT 0x02

struct SHARE_INFO_1 {
  LPWSTR shi1_netname;
  DWORD shi1_type;
  LPWSTR shi1_remark;
};
typedef SHARE_INFO_1* LPSHARE_INFO_1;
struct SHARE_INFO_1005 {
  DWORD shi1005_flags;
};
typedef SHARE_INFO_1005* LPSHARE_INFO_1005;

// The shares of `server` at level 1, in name order (this computer's
// administrative shares first).  *entriesRead and *totalEntries are set;
// `resume` (may be null) counts the entries given so far.
NET_API_STATUS NetShareEnum(LPWSTR server, DWORD level, LPBYTE* buffer, DWORD prefMaxLen, LPDWORD entriesRead,
                            LPDWORD totalEntries, LPDWORD resume);
// Level 1 or 1005 for one share.
NET_API_STATUS NetShareGetInfo(LPWSTR server, LPWSTR netName, DWORD level, LPBYTE* buffer);
NET_API_STATUS NetApiBufferFree(LPVOID buffer);

// ---- DFS ----
// A DFS root is a share of a server in the host's DFS table (hostAddDfsRoot);
// its entry path is "\\server\share", and its links "\\server\share\link"
// (one level of links).  Each entry has a comment and storages (the
// targets: server and share).  The root's own storage is its share.
#define DFS_VOLUME_STATE_OK      1
#define DFS_STORAGE_STATE_OFFLINE 1
#define DFS_STORAGE_STATE_ONLINE  2
#define DFS_STORAGE_STATE_ACTIVE  4
#define DFS_ADD_VOLUME 1

struct DFS_STORAGE_INFO {
  ULONG State;
  LPWSTR ServerName;
  LPWSTR ShareName;
};
typedef DFS_STORAGE_INFO* LPDFS_STORAGE_INFO;
struct DFS_GUID {
  DWORD Data1;
  WORD Data2, Data3;
  BYTE Data4[8];
};
struct DFS_INFO_4 {
  LPWSTR EntryPath;
  LPWSTR Comment;
  DWORD State;
  ULONG Timeout;
  DFS_GUID Guid;
  DWORD NumberOfStorages;
  LPDFS_STORAGE_INFO Storage;
};
typedef DFS_INFO_4* LPDFS_INFO_4;

// Level 4 of the entry whose path is the longest leading part of `entryPath`
// ("\\srv\root\link\below" finds the link); a path under no DFS root, or
// under a root but no link, other than the root itself: NERR_DfsNoSuchVolume.
// serverName and shareName (may be null) select one storage.
NET_API_STATUS NetDfsGetInfo(LPWSTR entryPath, LPWSTR serverName, LPWSTR shareName, DWORD level, LPBYTE* buffer);
// The root named "\\server" or "\\server\share" and its links, level 4
// (root first, then the links in name order).  ERROR_NO_MORE_ITEMS once
// all were given (resume counts entries); NERR_DfsNoSuchVolume when the
// server has no root.
NET_API_STATUS NetDfsEnum(LPWSTR dfsName, DWORD level, DWORD prefMaxLen, LPBYTE* buffer, LPDWORD entriesRead,
                          LPDWORD resumeHandle);
// Adds a storage to a link.  With DFS_ADD_VOLUME the link must be new
// (NERR_DfsVolumeAlreadyExists) and is made, with its folder in the root's
// share; without it the link must exist (NERR_DfsNoSuchVolume) and the
// storage be new (NERR_DfsDuplicateService).  A path under no root:
// NERR_DfsNoSuchVolume.
NET_API_STATUS NetDfsAdd(LPWSTR entryPath, LPWSTR serverName, LPWSTR shareName, LPWSTR comment, DWORD flags);
// Removes a storage; the link goes with its last one (its folder stays).
NET_API_STATUS NetDfsRemove(LPWSTR entryPath, LPWSTR serverName, LPWSTR shareName);

// ---- "svrapi.dll", the server library of Windows 95 and 98 ----
// Level 50 of one share of this computer (the same share table as above),
// into the caller's buffer: the record, then its remark and path texts
// (ANSI).  A buffer of fewer bytes than the whole gives NERR_BufTooSmall
// with *totalAvail the bytes needed (a null buffer with size 0 asks for
// them).  A name longer than 12 characters or unknown:
// NERR_NetNameNotFound; another level: ERROR_INVALID_LEVEL; a server other
// than this computer: ERROR_BAD_NETPATH.  The type byte is the share type's
// low byte (0 a disk share), the path the share folder's Windows name
// ("C:\" for the drive share "C$").  The passwords stay empty.  The
// result is also the thread's last error.  Fault name
// "NetShareGetInfo95".
//
// The record follows the 9x layout with 8-byte pointers: netname at 0 (13
// bytes), type at 13, flags (u16) at 14, remark at 16, path at 24, the two
// 9-byte passwords at 32 and 41; 56 bytes in all.
struct share_info_50 {
  char shi50_netname[13];
  unsigned char shi50_type;
  unsigned short shi50_flags;
  char* shi50_remark;
  char* shi50_path;
  char shi50_rw_password[9];
  char shi50_ro_password[9];
};
unsigned SvrNetShareGetInfo(const char* server, const char* netName, short level, char* buffer,
                            unsigned short bufferSize, unsigned short* totalAvail);
