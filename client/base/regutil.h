// Registry helpers by path, the registry staging step of a system-state
// backup, and the console key test and sleeps kept beside them.
//
// The registry helpers return 1 for success and 0 for failure, with the
// Win32 result in *result.
#pragma once
#include <cstdint>
#include "orvawin.h"

struct sess;
struct fileSpec;

#define REG_PATH_MAX 255     // characters of a key path
#define REG_VALUE_MAX 255    // bytes of a value buffer
#define REG_KEY_CLASS "REG_SZ"

// Creates (or opens) every level of a backslash-separated path below root.
// A level refused with access denied is created again with the
// backup-restore option.  On success *key is the last level's key, to be
// closed by the caller.
int RegCreatePathEx(HKEY root, const char* path, HKEY* key, LONG* result);
// Opens every level; the intermediate keys are closed, never the root.
int RegOpenPathEx(HKEY root, const char* path, HKEY* key, LONG* result);
// Reads a value into buffer (REG_VALUE_MAX bytes): 1 with its type and size.
// A missing value and an empty REG_SZ give 0 with ERROR_FILE_NOT_FOUND; any
// other failure gives 0 with its error.  The key is never closed.  A string
// value always comes back terminated: one that fills the buffer without a
// terminator is refused with ERROR_MORE_DATA.
int getRegValue(HKEY key, const char* name, unsigned char* buffer, DWORD* type, DWORD* size, LONG* result);
// Writes a value whose length follows from its type: REG_SZ and
// REG_EXPAND_SZ the text and terminator, REG_BINARY `size`, REG_DWORD 4,
// REG_MULTI_SZ through the closing double terminator (0 for a list that
// begins with a terminator).  Other types are refused (0,
// ERROR_INVALID_PARAMETER) without writing.
int setRegValue(HKEY key, const char* name, const void* data, DWORD type, DWORD size, LONG* result);
int regDeleteKey(HKEY parent, const char* subKey, LONG* result);
// The number of values of the key, the end of a walk over them by index
// (one that steps over values too long would otherwise never end); the
// largest count when the key cannot tell.
DWORD regValueCount(HKEY key);
// HKEY_LOCAL_MACHINE and HKEY_USERS only (others give 0 and leave *result):
// the machine's registry when a name is given, else the root opened with
// full access.
int connectRegistry(const char* machine, HKEY root, HKEY* key, LONG* result);

// ---- registry staging for a system-state backup ----
#define PS_RC_STAGING_DIR 3015

// Directories of a staged registry (bxmem texts, freed by processRegistry).
struct regStagingPaths {
  char* computerRoot;
  char* machineDir;
  char* usersDir;
  char* curUserDir;
};
// Staged callback as the system-state code passes it.
typedef int (*regStageCallbackFn)(int code, void* data, void* userData);
// The platform's staging routines, installed by the system-state code:
// making the directories (Windows NT in backup mode 0 with the staging and
// registry roots; Windows 95 and 98 with the staging root) and saving the
// selected keys into them, pointing the file specification at what was
// staged.  Each returns 0 or an error.
struct regStagingOps {
  int (*ntMkDirPaths)(int mode, const char* stagingRoot, const char* registryRoot, regStagingPaths* paths);
  int (*mk95DirPaths)(const char* stagingRoot, const char* registryRoot, regStagingPaths* paths);
  int (*ntBackup)(sess* session, regStageCallbackFn cb, void* cbData, uint32_t mask, const regStagingPaths* paths,
                  fileSpec* spec);
  int (*backup95)(sess* session, regStageCallbackFn cb, void* cbData, uint32_t mask, const regStagingPaths* paths,
                  fileSpec* spec);
};
// Copies the table (null: none installed; staging then fails with 3015).
void regSetStagingOps(const regStagingOps* ops);

// Selection masks that stage the whole registry or the users' part.
#define REG_MASK_NT_USERS 0x400000u
#define REG_MASK_NT_USERS_ALL 0xC00000u
#define REG_MASK_NT_ALL 0xFC00000u
#define REG_MASK_95_USER 2u
#define REG_MASK_95_USERS 6u
#define REG_MASK_95_ALL 510u

// Stages the registry of the selection below the drive's staging root
// ("x:\orva.sys\Registry" on Windows NT, "x:\orva98.sys" on 98,
// "x:\orva95.sys" on 95): 0 or the staging's error, 3015 when the
// directories cannot be made.  *registryStaged becomes 1 when the whole
// registry or the users' part was staged.
int processRegistry(sess* session, regStageCallbackFn cb, void* cbData, char drive, uint32_t mask, fileSpec* spec,
                    int* registryStaged);

// ---- console and timing ----
// Non-zero with the key in *key when one is waiting; 0 at once otherwise.
int psKbHit(int* key);
void psSleepSeconds(unsigned seconds);
void psSleepMs(unsigned ms);
