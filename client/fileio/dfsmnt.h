// DFS junctions and volume mount points as the file-space enumeration and
// the parsers by form see them: the DFS information of a path, this
// computer's DFS table and its iterator, whether a share is a DFS root, and
// the volume mount points of a drive with loop detection.
#pragma once
#include <cstddef>
#include <cstdint>

struct DFS_INFO_4;

#define DFS_NAME_FIELD 1024
#define DFS_TABLE_HEAD_SIZE 2060
#define DFS_STORAGE_SIZE 3072
#define DFS_RC_NO_SUCH_VOLUME 2662

// The network function's level-4 information of the entry; freed by the
// caller with fioDfsFree.  0 or the network error.
int GetDfsInfo(const char* entryPath, const char* server, const char* share, DFS_INFO_4** info);
// The DFS name's entries at level 4 (fioDfsFree); 0 or the network error.
int GetDfsEnum(const char* dfsName, DFS_INFO_4** buffer, unsigned long* count, unsigned long* resume);
// Adds a storage to the junction (a new junction: flags 1); 0 or the error.
int AddDfsJunction(const char* entryPath, const char* server, const char* share, const char* comment);
// Adds a storage to an existing junction (flags 0): 0, 2678 when it has it
// already, or the network error.
int AddDfsStorage(const char* entryPath, const char* server, const char* share);
void fioDfsFree(void* buffer);
// 0 when the share's flags word at level 1005 is exactly 3 (a DFS root), -1
// otherwise or on failure.
int IsMSDfsRoot(const char* server, const char* share);
// The path's number of storages x 48 into *size: 0, -1 when the path is no
// DFS entry, or the network error.
int fioGetDfsSize(const char* path, uint16_t* size);

// This computer's DFS table: the bytes as laid out (a 2,060-byte head
// {u16 1, u16 0, u32 junctions, root server[1024], root share[1024], u32 0},
// then per junction {u32 storages, entry path[1024], storages x 3,072}),
// and the iterator's state.
struct fioDfsTable {
  uint8_t* data;     // bxmem
  size_t size;
  int state;         // 1 before the root, 3 in the junctions
  uint32_t counter;
  uint32_t junctions;
};
// 0 with *table (fioFreeDfsTable), or the network error (no table).
int fioGetDfsTable(fioDfsTable** table);
void fioFreeDfsTable(fioDfsTable* table);
// The next name (out holds DFS_NAME_FIELD + 1 bytes): 140 with the root's
// share (kind 1) or a junction as "share\component" (kind 2); the last
// junction comes with 121; 121 and no name at the end or when the table's
// server is not `serverName`.
int fioNextDfsName(fioDfsTable* table, const char* serverName, char* out, int* kind);

// ---- volume mount points ----
#define MNT_PATH_SIZE 1024
#define MNT_VOLUME_SIZE 128
struct fioMountPoint {
  fioMountPoint* next;
  char mountPath[MNT_PATH_SIZE];
  char volumeName[MNT_VOLUME_SIZE];
};
// Adds the mount points found below rootPath (newest first) and, for those
// whose volume has reparse points, theirs; stops at a loop.  search: null
// to start.
void QueryVolMountPoints(fioMountPoint** list, const char* rootPath, void* search, const char* rootVolume);
// 1 when the mount point would loop: its volume is the root's, or its path
// holds that of an entry of the same volume.
int IsNewMountLoop(const fioMountPoint* list, const char* mountPath, const char* volumeName,
                   const char* rootVolume);
void fioFreeMountPoints(fioMountPoint* list);
