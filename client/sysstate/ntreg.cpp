#include "ntreg.h"
#include "sysstate.h"

void ntRegFreeList(ntRegFileList* list) { if (list) list->clear(); }
int NTmkRegistryDirPath(int, const char*, const char*, char**, char**, char**, char**) { return PS_RC_NOT_BUILT; }
char* buildRegFilePath(uint32_t, const char*, const char*, const char*, const char*, const char*) { return nullptr; }
int backupRegistryKey(HKEY, const char*, const char*) { return 0; }
int restoreRegistryDir(HKEY, const char*, const char*, const char*) { return 0; }
int NTBackupRegistryKey(uint32_t, const char*, const char*, const char*, ntRegFileList*, ntRegHook, void*) { return PS_RC_NOT_BUILT; }
int parseRegistryRestoreArgs(char**, int, psRestoreRequest*) { return PS_RC_NOT_BUILT; }
const char* psRegKeyFileName(uint32_t) { return nullptr; }
void ntRegInstallStaging() {}
