// The protected system files (system object 0x4000): the boot files, the
// catalog files, the performance-counter files and the files System File
// Protection lists, enumerated as scan kinds 1 to 5, and the tests with
// which the ordinary directory scan leaves them out.
//
// The table of groups 1 to 3 grows as needed (a system directory may hold
// any number of catalog files), a single-group scan stops at the table's
// end, and an all-groups scan follows the group of each next row, so an
// empty group in the middle hides none of the later ones.  A file that
// System File Protection names and that is missing (file or folder not
// found) is skipped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include "orvawin.h"

#define SYSFILES_GROUP_ALL 0
#define SYSFILES_GROUP_BOOT 1
#define SYSFILES_GROUP_CATALOG 2
#define SYSFILES_GROUP_PERF 3
#define SYSFILES_GROUP_SFP 4
#define SYSFILES_PATH_SIZE 1024
// An entry: the marker byte (the group), the path, its end.
#define SYSFILES_ENTRY_SIZE (1 + SYSFILES_PATH_SIZE)
#define SYSFILES_BOOT_ROOT "C:\\"
#define SYSFILES_CATALOG_GUID_DIR "CatRoot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}"

struct sysFilesRow {
  uint32_t group;
  char path[SYSFILES_PATH_SIZE];
};

struct sysFilesScan {
  int mode;           // 0 all groups, else the one group
  int group;          // the current group
  uint16_t index;     // the next row
  uint32_t returned;  // entries handed out
  std::vector<sysFilesRow> rows;
  WCHAR sfpName[MAX_PATH];
  DWORD sfpNumber;    // 0 before the first call
};

// null with the last error ERROR_NOT_ENOUGH_MEMORY (or ERROR_INVALID_PARAMETER
// for a group outside 0 to 4).
sysFilesScan* sysFilesBeginScan(int group);
// 1 with the entry (SYSFILES_ENTRY_SIZE bytes), 0 at the end (last error
// ERROR_NO_MORE_FILES, or the System File Protection error).
int sysFilesNextFile(sysFilesScan* scan, char* entry);
void sysFilesEndScan(sysFilesScan* scan);

int sysFilesIsBootFile(const char* name);
int sysFilesIsPerfFile(const char* name);
int sysFilesIsProtected(const char* name);

// The scan kinds of the dispatch (1 all, 2 to 5 one group each).
void* sysFilesScanBegin(int kind);
int sysFilesScanNext(void* handle, void* entry, int kind);
void sysFilesScanEnd(void* handle, int kind);

// Puts the three tests behind the directory scan's seam (null: takes them
// away).
void sysFilesInstallScanTests(bool install);
