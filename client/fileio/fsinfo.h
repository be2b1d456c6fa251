// File-system information: what is known about one file space (fioStatFS),
// the file-space enumerator over drives, "SYSTEM OBJECT", volume mount
// points, DFS names and disk shares, and the small services around them.
//
// File-space names: a local fixed drive C: of machine HOST is "\\host\c$"
// (the cluster name for a cluster disk), a network drive the lower-cased
// UNC name of its share, a removable medium its label (its fs stays "X:").
#pragma once
#include <cstddef>
#include <cstdint>

struct fileSpec;

#define FS_TEXT_SIZE 1025
#define FS_TYPE_SIZE 1025
#define FS_SYSTEM_OBJECT "SYSTEM OBJECT"

// Results.
#define FS_RC_NO_DRIVE 124      // no such or invalid drive; also "step again"
#define FS_RC_BAD_FS_TYPE 131
#define FS_RC_NOT_AVAILABLE 162
#define FS_RC_ALIAS 170

// Type codes.
#define FS_CODE_NTFS 27
#define FS_CODE_FAT 20           // 8.3 names
#define FS_CODE_FAT_LONG 28
#define FS_CODE_HPFS 21
#define FS_CODE_CDFS 5
#define FS_CODE_OTHER -2

// Enumerator filter bits.
#define FS_FILTER_FIXED 1
#define FS_FILTER_NETWORK 2
#define FS_FILTER_REMOVABLE 4

// System-object codes (sysObjCode).
#define SYSOBJ_CODE_CLUSTERDB 0x100
#define SYSOBJ_CODE_NTDS 0x200
#define SYSOBJ_CODE_FRS 0x1000
#define SYSOBJ_CODE_SYSVOL 0x2000
#define SYSOBJ_CODE_SYSFILES 0x4000
#define SYSOBJ_CODE_COMPDB 0x8000
#define SYSOBJ_CODE_CERTSRV 0x10000
#define SYSOBJ_CODE_ALL 0x80000000u

struct fsStatInfo {
  uint8_t delimiter;             // always '\'
  uint16_t codePage;
  uint64_t capacity;             // bytes
  uint64_t occupancy;            // bytes used
  double capacityForDisplay;     // KB + 0.5, older free-space call only
  int32_t bytesPerCluster;
  int32_t percentUsed;
  char driveLetter;
  int32_t hasLabel;
  int32_t available;
  int32_t alias;
  int32_t remote;
  int32_t removable;
  char volumeLabel[FS_TEXT_SIZE];
  char uncName[FS_TEXT_SIZE];    // the name to register
  char fsType[FS_TYPE_SIZE];
  int32_t word1, word2;          // filled only by caller-supplied records
  int32_t typeWord;              // 27
  int32_t isVolMount;
  int32_t isDfsRoot;
  int32_t isNTFS;
  uint32_t fsFlags;
  uint32_t maxComponentLength;
  int16_t typeCode;
  char trueDeviceName[4];
  uint32_t serialNumber;
  uint32_t sectorsPerCluster, bytesPerSector, freeClusters, totalClusters;
  int32_t isSystemDrive;
  int32_t isClusterDisk;
};

// ---- one file space ----
// 0, 124 (no such or invalid drive), 131 (invalid file-system type), 162
// (not available), 170 (the drive is an alias: the record is complete and
// its alias flag set).
int fioStatFS(fileSpec* spec, fsStatInfo* info);
// The device name of a drive ("C:" or "C:\..."): 0, 170 (alias), 131.  *name
// gets a bxmem copy the caller frees (null on failure).
int dosDevTrueName(const char* drivePath, char** name);
// The lower-cased UNC name (no trailing backslash) of a network drive
// ("X:..."), scope 1 connected resources, 3 remembered ones: 1 found, 0 not.
// out holds FS_TEXT_SIZE bytes.
int GetUniversalName(char* out, const char* drivePath, int scope);
#define FS_SCOPE_CONNECTED 1
#define FS_SCOPE_REMEMBERED 3
// 1 when the name is a disk share of this machine; *error gets the network
// error when the share cannot be read.
int IsValidSharePath(const char* shareName, unsigned long* error);
// The Windows 9x variant: belongs to the registry code of those systems and
// is installed by it; until then no share is valid there.
typedef int (*fsValidShare95Fn)(const char* shareName, unsigned long* error);
void fsSetValidShare95(fsValidShare95Fn fn);
// 1 with the specification filled for a system-object code, else 0.
int psSysObjFsName(fileSpec* spec, uint32_t code);
int psIsSystemObjectFs(const char* name);
char psGetSystemDrive();
// The share's local path from the server's share definitions (out holds
// FS_TEXT_SIZE bytes): 1 found, else 0.
int psGetSharePath(const char* shareName, char* out);
// This platform has no extra file-space list.
int psInitFsList(void** list);
// This machine's name, lower-cased, into out (size bytes).
void fsMachineName(char* out, size_t size);

// ---- the enumerator ----
struct fsEnumState;
struct fsEnumerator {
  // 0 a file space (spec and info filled), 124 this candidate is not
  // available (call again), 121 no more, another code: failure.
  int (*fsGetNextFileSpace)(fsEnumerator* e, fsStatInfo* info, fileSpec* spec);
  fsEnumState* state;
};
fsEnumerator* fsEnumCreate(uint16_t filterBits);
void fsEnumDestroy(fsEnumerator* e);
