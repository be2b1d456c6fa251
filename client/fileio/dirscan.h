// The directory scan of the incremental backup: one directory listed into
// pool lists of entries (each with its attribute record, its binding and its
// name), and the one-entry-at-a-time reader below it.
//
// Unreadable objects (access denied, vanished while listed) stay in the
// lists marked FIO_ENTRY_UNREADABLE, so the engine does not take their
// server copies for deleted.  Excluded directories are dropped before
// anyone descends into them.  A directory that cannot be listed at all is
// reported (106), never listed as empty.
#pragma once
#include <cstddef>
#include <cstdint>
#include "fioattr.h"
#include "orvawin.h"

struct fileSpec;

#define FIO_ENTRY_UNREADABLE 0x01

#pragma pack(push, 1)
struct fioDirEntry {
  fioDirEntry* next;
  fioAttrib attr;
  uint32_t flags;
  char delimiter;
  char name[1];       // zero-terminated; the entry is cut after it
};
#pragma pack(pop)
// The bytes an entry with a name of n characters takes.
#define FIO_DIRENT_SIZE(n) (offsetof(fioDirEntry, name) + (size_t)(n) + 1)
#define FIO_NAME_MAX 1281
#define FIO_DIRENT_BUF_SIZE FIO_DIRENT_SIZE(FIO_NAME_MAX)

// A list of entries in a pool (head null: empty).
struct fioDirList {
  fioDirEntry* head;
  fioDirEntry* tail;
  uint32_t count;
};

// Wanted kinds.
#define FIO_SCAN_DIRS 0x01
#define FIO_SCAN_OTHERS 0x02

#define FIO_SCAN_PATH_SIZE 4096   // the path buffer a scan is given

struct fioScanRec {
  char* path;              // the directory path; each entry's name is appended
  uint16_t pathLen;
  uint8_t kinds;
  int32_t whole;
  int32_t first;
  HANDLE find;
  uint16_t fsType;
  int32_t inSystemDir, atBootRoot, underCatRoot, inDllCache, onSystemDrive, sessCapability, allSysFiles;
  int32_t ended;           // the search failed on the way: no more entries
};

// Results.
#define RC_FIO_SCAN_STATE 118
#define RC_FIO_NAME_LONG 119
#define RC_FIO_SYSTEM_FILE 196

// Operation kinds the list treats apart.
#define FIO_OPKIND_NO_EXCL 3      // no directory exclusions, unreadable objects not listed
#define FIO_OPKIND_NO_BIND 13     // objects are not bound

int fioDirScanOpen(fileSpec* spec, int whole, char* pathBuf, uint16_t pathLen, uint8_t kinds, int unused,
                   fioScanRec** out);
// entry: FIO_DIRENT_BUF_SIZE bytes; *entrySize its used size (0: none).
int fioScanDirEntry(fileSpec* spec, fioDirEntry* entry, size_t* entrySize, fioScanRec* scan);
void fioDirScanClose(fioScanRec* scan);

// dirs and objs may be null or the same list (then one list, sorted
// together).  ie: the include/exclude and policy object (see the seam).
int fioGetDirList(void* ie, int dirPool, int objPool, fileSpec* spec, fioDirList* dirs, fioDirList* objs,
                  int opKind, int whole, int sortObjs, int sortDirs, int unused);
// 0 when a directory exclusion matches the path, else 3.
int fioMatchInclExcl(void* ie, const char* dirPath, int fsType);
int fioAppendEntry(int pool, fioDirList* list, const fioDirEntry* entry, size_t size);
int fioCmpEntryNames(const fioDirEntry* a, const fioDirEntry* b);

// What the scan takes from the policy set and the system-file code.  Until
// those install theirs: nothing is bound, the directory exclusions are the
// current option block's, and no file is a system file.
struct excludeEntry;
struct fioScanSeamOps {
  // Binds an object (kind: the operation kind) or a directory; 0 or a code.
  int (*bindMC)(void* ie, fileSpec* spec, fioDirEntry* entry, int opKind);
  int (*bindDefaultMCFile)(void* ie, fioDirEntry* entry);
  // The directory-exclusion list of a kind (2 ordinary, 5 the other one).
  const excludeEntry* (*dirExclusions)(void* ie, int listKind);
  int (*isBootFile)(const char* name);
  int (*isPerfFile)(const char* name);
  int (*isProtected)(const char* path);
};
void fioScanSeamInstall(const fioScanSeamOps* ops);  // null: the defaults
// The system-file code's own tests, kept apart from the seam above so that
// a later binding of the policy set leaves them in place; a test the seam
// above sets wins over these.  Null (or null entries): no such file.
struct fioSysFileTests {
  int (*isBootFile)(const char* name);
  int (*isPerfFile)(const char* name);
  int (*isProtected)(const char* path);
};
void fioSysFileTestsInstall(const fioSysFileTests* tests);
