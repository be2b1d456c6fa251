// The cluster library's functions as the client binds them, the cluster
// service's state, the cluster's name and its disk map, and thin wrappers
// over the bound functions.
//
// The functions are resolved from the loaded library by name, each into its
// own slot; a missing one leaves only its slot empty, and a wrapper whose
// function is missing answers ERROR_PROC_NOT_FOUND.  The wrappers return 0
// or the Win32 error (the last error of a call that gives a handle or BOOL).
#pragma once
#include <cstddef>
#include <cstdint>
#include "orvawin.h"
#include "win/wincluster.h"

#define CLUS_DISK_MAP_WORDS 26
// Longest path, in characters, handed to the database backup and restore.
#define CLUS_MAX_WIDE_PATH 255

// Binds the functions of a loaded cluster library into the process-wide
// table ("BackupClusterDatabase" and "RestoreClusterDatabase" on Windows
// 2000 and later only): 0 when all were found, -1 when any is missing.
int clusLoadFunctions(HMODULE library);
// Forgets the bound functions (the library is about to be unloaded).
void clusUnloadFunctions();
// Whether the service "clussvc" can be queried through the service
// control manager and is running.
bool clusIsServiceRunning();
// The local cluster's name (converted to the ANSI code page) into buffer
// (size bytes, at least 1): 0, a Win32 error, or 102 when no memory.
int clusGetClusterName(char* buffer, size_t size = 256);
// Sets the 26 words (A to Z) to 1 for the drive letters of the partitions
// of the cluster's disk resources ("Local Quorum" resources excepted); all
// 0 when the cluster cannot be walked.
void clusBuildDiskMap(int32_t* map);
// Walks a disk-information value list of `size` bytes: the letters of its
// partitions set their words.  Entries that do not fit end the walk.
void clusAddDiskInfo(const uint8_t* list, size_t size, int32_t* map);

int clusOpen(HCLUSTER* cluster);
int clusClose(HCLUSTER cluster);
int clusOpenResourceEnum(HCLUSTER cluster, HCLUSENUM* e);
int clusCloseEnum(HCLUSENUM e);
int clusEnum(HCLUSENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* chars);
int clusOpenResource(HCLUSTER cluster, const WCHAR* name, HRESOURCE* resource);
int clusCloseResource(HRESOURCE resource);
int clusResourceControl(HRESOURCE resource, DWORD code, void* out, DWORD size, DWORD* returned);
// The path is ANSI text; 102 when no memory, ERROR_FILENAME_EXCED_RANGE
// for a path longer than CLUS_MAX_WIDE_PATH characters.
int clusBackupDatabase(const char* path);
int clusRestoreDatabase(const char* path);
