// The registry of Windows NT: staging hives by saving keys to files, and
// replacing live keys with restored files at the next restart.
//
// Every path string handed out is a bxmem text owned by the caller.
#pragma once
#include <cstdint>
#include <vector>
#include "orvawin.h"

struct fileSpec;
struct psRestoreRequest;

// NT key mask.
#define NTREG_SOFTWARE 0x8000000u
#define NTREG_SYSTEM 0x4000000u
#define NTREG_SECURITY 0x2000000u
#define NTREG_SAM 0x1000000u
#define NTREG_DEFAULT 0x800000u
#define NTREG_USERS 0x400000u
#define NTREG_MACHINE_ALL 0xf000000u
#define NTREG_USERS_ALL 0xc00000u
#define NTREG_ALL 0xfc00000u

#define NTREG_MODE_BACKUP 0
#define NTREG_MODE_RESTORE 1

// Progress phases.
enum {
  NTREG_SAVE_BEGIN = 0,
  NTREG_SAVED = 1,
  NTREG_SAVE_FAILED = 2,
  NTREG_REPLACE_BEGIN = 3,
  NTREG_REPLACED = 4,
  NTREG_REPLACE_FAILED = 5,
};
typedef void (*ntRegHook)(const char* rootName, const char* keyName, const char* filePath, int phase,
                          void* userData);

// The staged files, in the order they were staged (bxmem texts; the caller
// frees them with ntRegFreeList).  Grows as needed.
// Creates a staging directory and its parents on the system drive, marked
// as staging (its existence test skips reading the directory's NT
// security): 0 or the file layer's code.
int psMakeStagingDir(const char* path);

typedef std::vector<char*> ntRegFileList;
void ntRegFreeList(ntRegFileList* list);

int NTmkRegistryDirPath(int mode, const char* stagingRoot, const char* registryRoot, char** computerRoot,
                        char** machineDir, char** usersDir, char** curUserDir);
char* buildRegFilePath(uint32_t keyBit, const char* computerRoot, const char* machineDir, const char* usersDir,
                       const char* userDir, const char* userKeyName);
int backupRegistryKey(HKEY root, const char* keyName, const char* filePath);
int restoreRegistryDir(HKEY root, const char* keyName, const char* restoredFile, const char* saveFile);
int getUserKey(char** keyName, DWORD* index);
int lookupUserName(const char* sidText, char** profileName);
int getUserFileName(char* out, size_t size);
int readUserKeyFile(const char* directory, char* keyName, size_t size);
int NTBackupRegistryKey(uint32_t mask, const char* machineDir, const char* usersDir, const char* curUserDir,
                        ntRegFileList* staged, ntRegHook hook, void* userData);
int NTBackupRegistry(uint32_t mask, const char* machineDir, const char* usersDir, const char* curUserDir,
                     const char* computerRoot, fileSpec* spec);
int NTRestoreRegistry(uint32_t mask, const char* machineDir, const char* savedMachineDir, const char* usersDir,
                      const char* savedUsersDir, const char* curUserDir, const char* savedCurUserDir, ntRegHook hook,
                      void* userData);
int parseRegistryRestoreArgs(char** operands, int count, psRestoreRequest* request);

// The key name of a single-key mask (Windows 95/98 values too), null for
// another mask.
const char* psRegKeyFileName(uint32_t mask);

// Installs the staging routines that the registry helpers' processRegistry
// calls.
void ntRegInstallStaging();
