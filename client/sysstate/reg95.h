// The registry of Windows 95 and 98: the same key save and replace as on
// Windows NT, with other keys and file names, no user enumeration, and
// fixed temporary files in the Windows directory ("ORVATEMP" while a key is
// saved, "ORVABACK" and "ORVASAVE" while one is replaced).  Also the
// Windows 95/98 form of the share test.
//
// Every path string handed out is a bxmem text owned by the caller.
#pragma once
#include <cstdint>
#include "ntreg.h"

struct fileSpec;

// Windows 95/98 key mask.  ENUM is the union of HARDWARE and NETWORK:
// either of them selects it too.
#define REG95_CONFIG 256u
#define REG95_ENUM 192u
#define REG95_HARDWARE 128u
#define REG95_NETWORK 64u
#define REG95_SECURITY 32u
#define REG95_SOFTWARE 16u
#define REG95_SYSTEM 8u
#define REG95_DEFAULT 4u
#define REG95_CURUSER 2u
#define REG95_MACHINE_ALL 504u
#define REG95_USERS_ALL 6u
#define REG95_ALL 510u

#define REG95_TEMP_SAVE "ORVATEMP"
#define REG95_TEMP_BACK "ORVABACK"
#define REG95_TEMP_OLD "ORVASAVE"

// Computer root (staging root + registry root + "\" + computer name), its
// "\Machine" and "\Users", and "\Users\<user name>"; every directory made.
// 0, 102 or the directory-creation error.
int mk95RegistryDirPath(const char* stagingRoot, const char* registryRoot, char** computerRoot, char** machineDir,
                        char** usersDir, char** curUserDir);
// The staged path of one mask value; null for another value (or a
// directory it needs that is missing).
char* build95RegFilePath(uint32_t mask, const char* computerRoot, const char* machineDir, const char* usersDir,
                         const char* curUserDir);

namespace reg95 {
// Saves one key through "ORVATEMP" into filePath: 1, or 0 on failure.  A key
// that cannot be opened is skipped (1).
int backupRegistryKey(HKEY root, const char* keyName, const char* filePath);
// Hands restoredFile to Windows through "ORVABACK" and moves the key file
// in use ("ORVASAVE") to saveFile: 1, or 0 on failure.
int replaceRegistryKey(HKEY root, const char* keyName, const char* restoredFile, const char* saveFile);
}  // namespace reg95

// REGBACK's stager: CONFIG, ENUM, HARDWARE, NETWORK, SECURITY, SOFTWARE,
// SYSTEM, .DEFAULT, stopping at the first failure; 0, 102 or 131.  The
// current user's key is never staged.
int Backup95RegistryKey(uint32_t mask, const char* machineDir, const char* usersDir, const char* curUserDir,
                        ntRegFileList* staged, ntRegHook hook, void* userData);
// The registry system object's stager: as above with 4323 for a failed key;
// on success the file specification names what was staged.
int Backup95Registry(uint32_t mask, const char* machineDir, const char* usersDir, const char* curUserDir,
                     const char* computerRoot, fileSpec* spec);
// Puts the selected keys back (active at the next restart); 0, 102 or 131.
int Restore95Registry(uint32_t mask, const char* machineDir, const char* savedMachineDir, const char* usersDir,
                      const char* savedUsersDir, const char* curUserDir, const char* savedCurUserDir, ntRegHook hook,
                      void* userData);

// 1 when the share may be backed up as a share; else 0 with *error set (0
// when the share is merely not eligible).  0 at once on Windows NT.
int IsValidSharePath95(const char* shareName, unsigned long* error);

// Installs the Windows 95/98 share test into the file layer.
void reg95InstallShareTest();
