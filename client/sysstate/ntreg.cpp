/*
 * Saves registry keys to files in a staging tree, and swaps restored files in for live keys at the
 * next restart. A backup first makes the tree with NTmkRegistryDirPath; NTBackupRegistry or
 * NTBackupRegistryKey then walks the selected keys through backupKeys, which names a file with
 * buildRegFilePath and writes it with backupRegistryKey. A restore turns operands into a key mask
 * with parseRegistryRestoreArgs, and NTRestoreRegistry passes the chosen keys to
 * restoreRegistryDir. The two result conventions must not be mixed: the routines that handle a
 * single key return 1 for success and 0 for failure, while the drivers and directory makers return
 * 0 for success and a code otherwise.
 */
#include "ntreg.h"
#include <cctype>
#include <cstdio>
#include <strings.h>
#include <cstring>
#include <iterator>
#include <string>
#include "bxmem.h"
#include "fileprim.h"
#include "fspec.h"
#include "osinfo.h"
#include "regutil.h"
#include "sdb.h"
#include "sysstate.h"
#include "trace.h"

namespace {

#define NTREG_TRACE(...) TRACE(TR_NTREGISTRY, __VA_ARGS__)

// Ends in a backslash so that lookupUserName can append the SID text directly.
const char kProfileList[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

// One fixed hive: bit selects it in a mask, root and keyName address the live key, and file is its
// name in the staging tree. A restore uses file while a backup takes the name from
// buildRegFilePath, so the two spellings must agree or a restore will not find what a backup
// wrote.
struct KeyOf {
  uint32_t bit;
  HKEY root;
  const char* rootName;
  const char* keyName;
  const char* file;
};
// The staging order.
const KeyOf kKeys[] = {
    {NTREG_SOFTWARE, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "SOFTWARE", "Software"},
    {NTREG_SYSTEM, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "SYSTEM", "System"},
    {NTREG_SECURITY, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "SECURITY", "Security"},
    {NTREG_SAM, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "SAM", "Sam"},
    {NTREG_DEFAULT, HKEY_USERS, "HKEY_USERS", ".DEFAULT", "Default"},
};

// The copy comes from the bxmem allocator, so it must be released with BXM_FREE and not with free
// or delete.
char* dup(const std::string& s) { return BXM_STRDUP(s.c_str()); }

void freeText(char*& p) {
  if (p) BXM_FREE(p);
  p = nullptr;
}

int makeDir(const std::string& path) { return psMakeStagingDir(path.c_str()); }

// Any failure to read the attributes counts as absent, access denied included; deleteIfThere is
// stricter and tells those cases apart.
bool exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// Deletes the file when it is there: false when that fails or the
// existence test itself fails.
bool deleteIfThere(const std::string& path) {
  // A missing file or missing parent directory means there is nothing to delete, which is success.
  // Another error, such as access denied, leaves it unknown whether the file is there, so the
  // caller must not go on.
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  if (!DeleteFileA(path.c_str())) {
    NTREG_TRACE("backupRegistryKey(): DeleteFile: rc=%d\n", (int)GetLastError());
    return false;
  }
  return true;
}

bool isLocalSystem() {
  psOsInfo* os = psGetOsInfo();
  return psIsLocalSystem() || (os && os->localSystem);
}

// The key's DACL, replaced while a refused key is saved.  Whatever happens
// after the change, the destructor puts the old DACL back.
struct DaclTakeover {
  // The key is reopened by root and name in both take() and putBack(), so the object holds no
  // registry handle between them.
  HKEY root;
  std::string keyName;
  PSID admins = nullptr, system = nullptr;
  // sd is an absolute descriptor that points into acl and at the admins SID, so these must live as
  // long as sd is in use. oldSd holds the self-relative copy that putBack() writes back.
  std::vector<BYTE> acl, oldSd;
  SECURITY_DESCRIPTOR sd{};
  bool changed = false, restored = false;

  DaclTakeover(HKEY r, const char* k) : root(r), keyName(k) {}
  ~DaclTakeover() {
    // This path serves early returns between take() and an explicit putBack(); a failure here can
    // only be traced.
    if (changed && !restored) putBack();
    if (admins) FreeSid(admins);
    if (system) FreeSid(system);
  }
  // Grants full access to the Administrators group and the local system, after saving the current
  // DACL. On false the key's DACL is unchanged, and any SID already allocated is left to the
  // destructor.
  bool take() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins) ||
        !AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) {
      NTREG_TRACE("backupRegistryKey(): AllocateAndInitializeSid: rc=%d\n", (int)GetLastError());
      return false;
    }
    acl.assign(1024, 0);
    PACL a = reinterpret_cast<PACL>(acl.data());
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd, admins, FALSE) || !InitializeAcl(a, 1024, ACL_REVISION) ||
        !AddAccessAllowedAce(a, ACL_REVISION, KEY_ALL_ACCESS, admins) ||
        !AddAccessAllowedAce(a, ACL_REVISION, KEY_ALL_ACCESS, system) || !SetSecurityDescriptorDacl(&sd, TRUE, a, FALSE)) {
      NTREG_TRACE("backupRegistryKey(): building the security descriptor: rc=%d\n", (int)GetLastError());
      return false;
    }
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExA(root, keyName.c_str(), REG_OPTION_BACKUP_RESTORE, WRITE_DAC | READ_CONTROL, &k);
    if (rc != 0) {
      NTREG_TRACE("backupRegistryKey(): RegOpenKeyEx: rc=%d\n", (int)rc);
      return false;
    }
    DWORD size = 0;
    // The first call, with no buffer, is expected to fail with ERROR_INSUFFICIENT_BUFFER and
    // report the size needed; the second fetches the descriptor. This must succeed before the DACL
    // is replaced, since without the old copy nothing could be put back.
    rc = RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, nullptr, &size);
    if (rc == ERROR_INSUFFICIENT_BUFFER && size) {
      oldSd.assign(size, 0);
      rc = RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, oldSd.data(), &size);
    }
    if (rc != 0) {
      NTREG_TRACE("backupRegistryKey(): RegGetKeySecurity: rc=%d\n", (int)rc);
      RegCloseKey(k);
      return false;
    }
    rc = RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, &sd);
    if (rc != 0) {
      NTREG_TRACE("backupRegistryKey(): RegSetKeySecurity: rc=%d\n", (int)rc);
      RegCloseKey(k);
      return false;
    }
    // Set only once the new DACL is in place, so that the destructor never writes back a DACL that
    // was not replaced.
    changed = true;
    RegCloseKey(k);
    return true;
  }
  bool putBack() {
    // Marked before the attempt, so a failed putBack() is not tried again by the destructor.
    restored = true;
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExA(root, keyName.c_str(), REG_OPTION_BACKUP_RESTORE, WRITE_DAC | READ_CONTROL, &k);
    if (rc == 0) {
      rc = RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, oldSd.data());
      RegCloseKey(k);
    }
    if (rc != 0) NTREG_TRACE("backupRegistryKey(): RegSetKeySecurity (old DACL): rc=%d\n", (int)rc);
    return rc == 0;
  }
};

int fileNameOfUser(char* out, size_t size) {
  char name[257] = {};
  DWORD n = sizeof name;
  if (!GetUserNameA(name, &n)) return 0;
  // Keeps at most five characters of the name and adds 000: Administrator gives Admin000, and Bob
  // gives Bob000.
  snprintf(out, size, "%.5s000", name);
  return 1;
}

std::string userName() {
  char name[257] = {};
  DWORD n = sizeof name;
  return GetUserNameA(name, &n) ? std::string(name) : std::string();
}

// The drivers' common walk: hook and list null for NTBackupRegistry.
int backupKeys(uint32_t mask, const char* machineDir, const char* usersDir, int machineFailure, ntRegFileList* staged,
               ntRegHook hook, void* userData, std::string* lastStaged) {
  auto note = [&](const char* root, const char* key, const char* path, int phase) {
    if (hook) hook(root, key, path, phase, userData);
  };
  // Walks the fixed hives in table order and stops at the first failure, returning machineFailure;
  // files staged before that stay on disk. The .DEFAULT hive is in this table too, so its failure
  // also gives machineFailure although it lies under HKEY_USERS.
  for (const KeyOf& k : kKeys) {
    if (!(mask & k.bit)) continue;
    char* path = buildRegFilePath(k.bit, nullptr, machineDir, usersDir, nullptr, nullptr);
    if (!path) return 102;
    note(k.rootName, k.keyName, path, NTREG_SAVE_BEGIN);
    int ok = backupRegistryKey(k.root, k.keyName, path);
    note(k.rootName, k.keyName, path, ok ? NTREG_SAVED : NTREG_SAVE_FAILED);
    // Copied before the path is freed or handed to the list. A path whose save failed is also
    // recorded and listed, so the caller can still clean up a partial file.
    if (lastStaged) *lastStaged = path;
    if (staged) staged->push_back(path);
    else BXM_FREE(path);
    if (!ok) return machineFailure;
  }
  if (!(mask & NTREG_USERS)) return 0;
  DWORD index = 0;
  // User hives are enumerated with index as the cursor, which getUserKey advances itself. The loop
  // ends with success when it returns a null sid, and with 131 when the enumeration fails.
  for (;;) {
    char* sid = nullptr;
    if (!getUserKey(&sid, &index)) {
      NTREG_TRACE("NTBackupRegistry(): Error obtaining current user key\n");
      return 131;
    }
    if (!sid) return 0;
    char* profile = nullptr;
    int rc = lookupUserName(sid, &profile);
    // Loaded keys such as a user's _Classes hive or a service account without a profile entry end
    // up here and are skipped, not treated as errors.
    if (rc == ERROR_FILE_NOT_FOUND) {  // no profile: not a user's hive
      BXM_FREE(sid);
      continue;
    }
    if (rc != 0) {
      BXM_FREE(sid);
      return rc;
    }
    // The hive goes to usersDir\profile\SID, for example Users\bob\S-1-5-21-..., and the save
    // cannot create the profile directory itself, so it is made first.
    rc = makeDir(std::string(usersDir) + "\\" + profile);
    char* path = rc == 0 ? buildRegFilePath(NTREG_USERS, nullptr, nullptr, usersDir, profile, sid) : nullptr;
    if (rc == 0 && !path) rc = 102;
    int ok = 0;
    if (rc == 0) {
      note("HKEY_USERS", sid, path, NTREG_SAVE_BEGIN);
      ok = backupRegistryKey(HKEY_USERS, sid, path);
      note("HKEY_USERS", sid, path, ok ? NTREG_SAVED : NTREG_SAVE_FAILED);
      if (lastStaged) *lastStaged = path;
      if (staged) staged->push_back(path);
      else BXM_FREE(path);
      // User hives report 131 whatever machineFailure is, so NTBackupRegistry can return either
      // 4323 or 131 for a failed save.
      if (!ok) rc = 131;
    }
    BXM_FREE(profile);
    BXM_FREE(sid);
    if (rc != 0) return rc;
  }
}

// Turns the 1 or 0 of restoreRegistryDir into the drivers' 0 or 131, and brackets the call with
// the begin and end phases for the hook.
int restoreOne(HKEY root, const char* rootName, const char* key, const std::string& file, const std::string& save,
               ntRegHook hook, void* userData) {
  if (hook) hook(rootName, key, file.c_str(), NTREG_REPLACE_BEGIN, userData);
  int ok = restoreRegistryDir(root, key, file.c_str(), save.c_str());
  if (hook) hook(rootName, key, file.c_str(), ok ? NTREG_REPLACED : NTREG_REPLACE_FAILED, userData);
  return ok ? 0 : 131;
}

// ---- the staging routines processRegistry calls ----
int stageMkDirs(int mode, const char* stagingRoot, const char* registryRoot, regStagingPaths* p) {
  return NTmkRegistryDirPath(mode, stagingRoot, registryRoot, &p->computerRoot, &p->machineDir, &p->usersDir,
                             &p->curUserDir);
}
// The session and progress callback of the staging interface are not used here; NTBackupRegistry
// reports through its return code and the file spec.
int stageBackup(sess*, regStageCallbackFn, void*, uint32_t mask, const regStagingPaths* p, fileSpec* spec) {
  return NTBackupRegistry(mask, p->machineDir, p->usersDir, p->curUserDir, p->computerRoot, spec);
}
int stageMk95(const char* stagingRoot, const char* registryRoot, regStagingPaths* p) {
  const psObjectBackends* b = psBackends();
  // The Windows 95 back end is optional: a null entry means it was not built in, which gives a
  // return code instead of a call through a null pointer.
  if (!b->mk95DirPath) return PS_RC_NOT_BUILT;
  return b->mk95DirPath(NTREG_MODE_BACKUP, stagingRoot, registryRoot, &p->computerRoot, &p->machineDir, &p->usersDir,
                        &p->curUserDir);
}
int stageBackup95(sess*, regStageCallbackFn, void*, uint32_t mask, const regStagingPaths* p, fileSpec* spec) {
  const psObjectBackends* b = psBackends();
  return b->backup95Registry
             ? b->backup95Registry(mask, p->machineDir, p->usersDir, p->curUserDir, p->computerRoot, spec)
             : PS_RC_NOT_BUILT;
}

}  // namespace

// Frees the texts and empties the vector but not the vector object, so the list can be filled
// again. The files on disk are not touched.
void ntRegFreeList(ntRegFileList* list) {
  if (!list) return;
  for (char* p : *list)
    if (p) BXM_FREE(p);
  list->clear();
}

int NTmkRegistryDirPath(int mode, const char* stagingRoot, const char* registryRoot, char** computerRoot,
                        char** machineDir, char** usersDir, char** curUserDir) {
  char** outs[] = {computerRoot, machineDir, usersDir, curUserDir};
  // Cleared before any check, so the outputs are null on every error return and fail() frees only
  // what this call allocated.
  for (char** o : outs)
    if (o) *o = nullptr;
  // curUserDir may be null; the current user's directory is then not made, even in restore mode.
  if (!stagingRoot || !registryRoot || !computerRoot || !machineDir || !usersDir) return 109;
  psOsInfo* os = psGetOsInfo();
  std::string path = std::string(stagingRoot) + registryRoot;
  // Overwrites the first character, so the roots must start with a drive letter. With system drive
  // C, root D:\stage, registry root \reg and computer HOST, the tree is C:\stage\reg\HOST with
  // Machine and Users below it.
  if (!path.empty()) path[0] = psSystemDriveLetter();
  path += "\\";
  path += os ? os->computerName : "";
  auto fail = [&](int rc) {
    for (char** o : outs)
      if (o) freeText(*o);
    return rc;
  };
  if (!(*computerRoot = dup(path))) return fail(102);
  std::string machine = path + "\\Machine";
  if (int rc = makeDir(machine)) return fail(rc);
  if (!(*machineDir = dup(machine))) return fail(102);
  std::string users = path + "\\Users";
  if (int rc = makeDir(users)) return fail(rc);
  if (!(*usersDir = dup(users))) return fail(102);
  // Only a restore by an ordinary account needs this directory; NTRestoreRegistry refuses the
  // current user's hive for the local system. Here a missing profile entry is an error, unlike in
  // backupKeys, because the current user was asked for.
  if (mode == NTREG_MODE_RESTORE && !isLocalSystem() && curUserDir) {
    char* sid = nullptr;
    if (int rc = getCurrentUserSid(&sid)) return fail(rc);
    char* profile = nullptr;
    int rc = lookupUserName(sid, &profile);
    BXM_FREE(sid);
    if (rc != 0) return fail(rc);
    std::string cur = users + "\\" + profile;
    BXM_FREE(profile);
    // The directory is named by the profile, matching where backupKeys puts the user's hive, so
    // that the SID-named file can be found in it.
    if ((rc = makeDir(cur))) return fail(rc);
    if (!(*curUserDir = dup(cur))) return fail(102);
  }
  return 0;
}

// Needs only the directories that the chosen key uses; the others may be null. Returns a bxmem
// text, or null for a missing directory, a failed allocation or an unknown mask.
char* buildRegFilePath(uint32_t keyBit, const char* computerRoot, const char* machineDir, const char* usersDir,
                       const char* userDir, const char* userKeyName) {
  auto need = [](const char* dir, const char* what) {
    if (!dir) TRACE_LOG_ERROR(TR_NTREGISTRY, "buildRegFilePath(): no %s directory\n", what);
    return dir != nullptr;
  };
  std::string path;
  // Compares the whole mask, not single bits. The three group masks give a wildcard such as
  // Machine\*, while another combination, such as SOFTWARE with SYSTEM, gives null.
  switch (keyBit) {
    case NTREG_SOFTWARE: if (!need(machineDir, "Machine")) return nullptr; path = std::string(machineDir) + "\\Software"; break;
    case NTREG_SYSTEM: if (!need(machineDir, "Machine")) return nullptr; path = std::string(machineDir) + "\\System"; break;
    case NTREG_SECURITY: if (!need(machineDir, "Machine")) return nullptr; path = std::string(machineDir) + "\\Security"; break;
    case NTREG_SAM: if (!need(machineDir, "Machine")) return nullptr; path = std::string(machineDir) + "\\Sam"; break;
    case NTREG_DEFAULT: if (!need(usersDir, "Users")) return nullptr; path = std::string(usersDir) + "\\Default"; break;
    case NTREG_USERS:
      if (!need(usersDir, "Users") || !need(userDir, "user") || !need(userKeyName, "user key")) return nullptr;
      path = std::string(usersDir) + "\\" + userDir + "\\" + userKeyName;
      break;
    case NTREG_MACHINE_ALL: if (!need(machineDir, "Machine")) return nullptr; path = std::string(machineDir) + "\\*"; break;
    case NTREG_USERS_ALL: if (!need(usersDir, "Users")) return nullptr; path = std::string(usersDir) + "\\*"; break;
    case NTREG_ALL: if (!need(computerRoot, "computer")) return nullptr; path = std::string(computerRoot) + "\\*"; break;
    default: return nullptr;
  }
  return dup(path);
}

// Returns 1 only if the key was saved, the file could be opened again, a replaced DACL was put
// back and the key closed without error. The process must have the backup privilege enabled, which
// RegSaveKeyA requires.
int backupRegistryKey(HKEY root, const char* keyName, const char* filePath) {
  if (!keyName || !filePath) return 0;
  // RegSaveKeyA fails if the target exists, so a file from an earlier run must go first, along
  // with its .log companion.
  if (!deleteIfThere(filePath) || !deleteIfThere(std::string(filePath) + ".log")) return 0;
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExA(root, keyName, 0, nullptr, REG_OPTION_BACKUP_RESTORE, MAXIMUM_ALLOWED, nullptr, &key,
                            &disposition);
  // Declared at function scope so that each return below runs its destructor, which restores the
  // DACL if take() changed it.
  DaclTakeover takeover(root, keyName);
  if (rc == ERROR_ACCESS_DENIED) {
    NTREG_TRACE("backupRegistryKey(): RegCreateKeyEx: access denied, taking over the key's access rights\n");
    if (!takeover.take()) return 0;
    // A second try with KEY_ALL_ACCESS, which is what the new DACL grants. Access is checked when
    // the key is opened, so the first refused attempt left no usable handle.
    rc = RegCreateKeyExA(root, keyName, 0, nullptr, REG_OPTION_BACKUP_RESTORE, KEY_ALL_ACCESS, nullptr, &key,
                         &disposition);
  }
  if (rc != 0) {
    NTREG_TRACE("backupRegistryKey(): RegCreateKeyEx: rc=%d\n", (int)rc);
    return 0;  // the take-over, if any, is put back
  }
  int result = 1;
  DWORD subKeys = 0, values = 0;
  // The counts are not used further; the call shows that the handle can be queried before a file
  // is created.
  rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                        nullptr, nullptr);
  if (rc != 0) {
    NTREG_TRACE("backupRegistryKey(): RegQueryInfoKey: rc=%d\n", (int)rc);
    result = 0;
  } else if ((rc = RegSaveKeyA(key, filePath, nullptr)) != 0) {
    NTREG_TRACE("backupRegistryKey(): RegSaveKey: rc=%d\n", (int)rc);
    result = 0;
  } else {
    // Opens the new file for reading and writing with no sharing, which fails if it is missing or
    // still held by someone else. The handle is closed at once, since only the test matters.
    HANDLE h = CreateFileA(filePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      NTREG_TRACE("backupRegistryKey(): CreateFile: rc=%d\n", (int)GetLastError());
      result = 0;
    } else {
      CloseHandle(h);
    }
  }
  // Called here and not left to the destructor, so that a DACL that could not be put back turns
  // the result into a failure even when the hive was saved.
  if (takeover.changed && !takeover.putBack()) result = 0;
  rc = RegCloseKey(key);
  if (rc != 0) {
    NTREG_TRACE("backupRegistryKey(): RegCloseKey: rc=%d\n", (int)rc);
    result = 0;
  }
  return result;
}

// Returns 1 when the replacement is registered; the live key keeps its old content until the
// restart, so restoredFile must stay in place until then. saveFile receives the old hive.
int restoreRegistryDir(HKEY root, const char* keyName, const char* restoredFile, const char* saveFile) {
  if (!keyName || !restoredFile || !saveFile || !exists(restoredFile)) {
    NTREG_TRACE("restoreRegistryDir(): restored file missing\n");
    return 0;
  }
  // Clears a leftover from an earlier restore, so that the old hive is written to a fresh file.
  if (!deleteIfThere(saveFile)) return 0;
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExA(root, keyName, 0, nullptr, REG_OPTION_BACKUP_RESTORE, MAXIMUM_ALLOWED, nullptr, &key,
                            &disposition);
  if (rc != 0) {
    NTREG_TRACE("restoreRegistryDir(): RegCreateKeyEx: rc=%d\n", (int)rc);
    return 0;
  }
  // RegCreateKeyExA creates a missing key instead of failing, so the disposition is the way to
  // learn whether there was a key to replace.
  if (disposition == REG_CREATED_NEW_KEY) {
    NTREG_TRACE("restoreRegistryDir(): Key doesn't exist, not replaced.\n");
    RegCloseKey(key);
    // The open made it: it goes again, so the refusal changes nothing.
    RegDeleteKeyA(root, keyName);
    return 0;
  }
  int result = 1;
  rc = RegReplaceKeyA(root, keyName, restoredFile, saveFile);
  if (rc != 0) {
    NTREG_TRACE("restoreRegistryDir(): RegReplaceKeyEx: rc=%d\n", (int)rc);
    result = 0;
  } else {
    NTREG_TRACE("restoreRegistryDir(): Key Replaced, will be active when the system is restarted.\n");
  }
  RegCloseKey(key);
  return result;
}

// Returns 1 with a name, 1 with a null name at the end of the list, and 0 on an error. The caller
// starts *index at 0, passes it back unchanged and frees the name with BXM_FREE.
int getUserKey(char** keyName, DWORD* index) {
  if (!keyName || !index) return 0;
  *keyName = nullptr;
  char name[256];
  DWORD len = sizeof name;
  LONG rc = RegEnumKeyExA(HKEY_USERS, *index, name, &len, nullptr, nullptr, nullptr, nullptr);
  DWORD step = 1;
  // .DEFAULT is staged from the fixed table, so it is passed over here. If it is at index 0, the
  // name at index 1 is returned and *index becomes 2; if it is last, the second call reports the
  // end.
  if (rc == 0 && strcasecmp(name, ".default") == 0) {
    // The first call overwrote len with the length of the name, so it must be reset to the buffer
    // size.
    len = sizeof name;
    rc = RegEnumKeyExA(HKEY_USERS, *index + 1, name, &len, nullptr, nullptr, nullptr, nullptr);
    step = 2;
  }
  if (rc == ERROR_NO_MORE_ITEMS) return 1;
  if (rc != 0) {
    NTREG_TRACE("getUserKey(): RegEnumKeyEx: rc=%d\n", (int)rc);
    return 0;
  }
  *index += step;
  *keyName = dup(name);
  return *keyName ? 1 : 0;
}

// Finds the last part of the profile directory for a SID. Returns 0, ERROR_FILE_NOT_FOUND if there
// is no profile, another Windows error, or 102 when memory runs out; the caller owns the text.
int lookupUserName(const char* sidText, char** profileName) {
  if (!profileName) return ERROR_INVALID_PARAMETER;
  *profileName = nullptr;
  if (!sidText) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  LONG result = 0;
  std::string path = std::string(kProfileList) + sidText;
  if (!RegOpenPathEx(HKEY_LOCAL_MACHINE, path.c_str(), &key, &result)) {
    NTREG_TRACE("lookupUserName(): RegOpenPathEx: rc=%d\n", (int)result);
    // Both not-found codes become one, because callers compare with ERROR_FILE_NOT_FOUND alone to
    // recognise a SID without a profile.
    return result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : (int)result;
  }
  // One byte larger than the size passed on, and zeroed, so the value is terminated text even if
  // it fills the buffer without its own terminator.
  unsigned char buf[REG_VALUE_MAX + 1] = {};
  DWORD type = 0, size = REG_VALUE_MAX;
  int ok = getRegValue(key, "ProfileImagePath", buf, &type, &size, &result);
  RegCloseKey(key);
  if (!ok) {
    NTREG_TRACE("lookupUserName(): RegQueryValueEx: rc=%d\n", (int)result);
    return result == ERROR_FILE_NOT_FOUND ? ERROR_FILE_NOT_FOUND : (int)result;
  }
  const char* text = reinterpret_cast<const char*>(buf);
  // A value such as %SystemDrive%\Users\bob gives bob. Only the last part is kept, so variables in
  // front need no expansion.
  const char* last = strrchr(text, '\\');
  *profileName = dup(last ? last + 1 : text);
  return *profileName ? 0 : 102;
}

int getUserFileName(char* out, size_t size) { return out && size ? fileNameOfUser(out, size) : 0; }

// Reads the first line of the user's .Key file in the given directory, for example Admin000.Key.
// An empty file gives an empty name and still returns 1.
int readUserKeyFile(const char* directory, char* keyName, size_t size) {
  if (!directory || !keyName || !size) return 0;
  char file[32];
  if (!getUserFileName(file, sizeof file)) return 0;
  std::string path = std::string(directory) + "\\" + file + ".Key";
  DWORD err = 0;
  HANDLE h = psFileOpen(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &err);
  if (h == INVALID_HANDLE_VALUE || !h) {
    NTREG_TRACE("readUserKeyFile(): cannot open %s: rc=%d\n", path.c_str(), (int)err);
    return 0;
  }
  char line[255] = {};
  DWORD n = psFileRead(h, line, 254, &err);
  psFileClose(h);
  // Terminates at the count read, held within the 255-byte array, before the line end is cut off.
  line[n < 254 ? n : 254] = 0;
  line[strcspn(line, "\r\n")] = 0;
  snprintf(keyName, size, "%s", line);
  return 1;
}

// The variant with progress reports: the caller gets the staged paths and hook calls, and a failed
// save is always 131.
int NTBackupRegistryKey(uint32_t mask, const char* machineDir, const char* usersDir, const char*,
                        ntRegFileList* staged, ntRegHook hook, void* userData) {
  return backupKeys(mask, machineDir, usersDir, 131, staged, hook, userData, nullptr);
}

// On success also points spec at what was staged, so the caller can send it. A null spec skips
// that step, and on failure spec is left alone.
int NTBackupRegistry(uint32_t mask, const char* machineDir, const char* usersDir, const char*,
                     const char* computerRoot, fileSpec* spec) {
  std::string last;
  int rc = backupKeys(mask, machineDir, usersDir, 4323, nullptr, nullptr, nullptr, &last);
  if (rc != 0 || !spec) return rc;
  // User hives are spread over several profile directories, so the user bit alone is shown as the
  // wildcard Users\* and not as one file.
  uint32_t shown = mask == NTREG_USERS ? NTREG_USERS_ALL : mask;
  std::string path;
  if (shown == NTREG_MACHINE_ALL || shown == NTREG_USERS_ALL || shown == NTREG_ALL) {
    char* p = buildRegFilePath(shown, computerRoot, machineDir, usersDir, nullptr, nullptr);
    if (!p) return 102;
    path = p;
    BXM_FREE(p);
  } else {
    // Outside the group masks the last staged file stands for the selection; with a single machine
    // key this is its only file.
    path = last;
  }
  // A mask that selected no key stages nothing, and spec then stays as it was.
  if (path.empty()) return 0;
  fmReparseUNC(spec);
  // Splits off the drive and then the last part, which keeps its backslash:
  // C:\stage\HOST\Machine\System becomes \stage\HOST\Machine and \System.
  std::string noDrive = path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
  size_t cut = noDrive.rfind('\\');
  std::string hl = cut == std::string::npos ? "" : noDrive.substr(0, cut);
  std::string ll = cut == std::string::npos ? "\\" + noDrive : noDrive.substr(cut);
  if (fmSetHl(spec, hl.c_str()) != 0 || fmSetLl(spec, ll.c_str()) != 0) return 102;
  return 0;
}

// Stops at the first failure, but replacements already registered are not withdrawn, so an error
// can still leave some hives due to change at restart.
int NTRestoreRegistry(uint32_t mask, const char* machineDir, const char* savedMachineDir, const char* usersDir,
                      const char* savedUsersDir, const char* curUserDir, const char* savedCurUserDir, ntRegHook hook,
                      void* userData) {
  for (const KeyOf& k : kKeys) {
    if (!(mask & k.bit)) continue;
    const bool machine = k.root == HKEY_LOCAL_MACHINE;
    const char* dir = machine ? machineDir : usersDir;
    const char* saved = machine ? savedMachineDir : savedUsersDir;
    if (!dir || !saved) return 102;
    int rc = restoreOne(k.root, k.rootName, k.keyName, std::string(dir) + "\\" + k.file,
                        std::string(saved) + "\\" + k.file, hook, userData);
    if (rc != 0) return rc;
  }
  if (!(mask & NTREG_USERS)) return 0;
  // Checked after the fixed hives, so a mask with both kinds has its machine keys replaced before
  // 269 is returned.
  if (isLocalSystem()) return 269;
  char* sidText = nullptr;
  if (getCurrentUserSid(&sidText) != 0 || !sidText) return 131;
  std::string sid = sidText;
  BXM_FREE(sidText);
  // In the current layout the file is named by the SID in the user's own directory, as backupKeys
  // staged it.
  std::string file = std::string(curUserDir ? curUserDir : "") + "\\" + sid;
  std::string save = std::string(savedCurUserDir ? savedCurUserDir : "") + "\\" + sid;
  if (!curUserDir || !exists(file.c_str())) {
    // The older layout: a directory named by the user, and a key-name file.
    const std::string user = userName();
    const std::string dir = std::string(usersDir ? usersDir : "") + "\\" + user;
    char keyName[256] = {}, name[32] = {};
    // The conditions run in order: the directories and user name are tested before the .Key file
    // is read. Its key name serves only as a condition; the key replaced below is still named by
    // the current SID.
    if (!usersDir || !savedUsersDir || user.empty() || !readUserKeyFile(dir.c_str(), keyName, sizeof keyName) ||
        !getUserFileName(name, sizeof name)) {
      NTREG_TRACE("NTRestoreRegistry(): Error obtaining current user key\n");
      return 131;
    }
    const std::string savedDir = std::string(savedUsersDir) + "\\" + user;
    // The save directory for this layout is not one that NTmkRegistryDirPath makes, so it is made
    // here.
    if (int rc = makeDir(savedDir)) return rc;
    file = dir + "\\" + name;
    save = savedDir + "\\" + name;
  }
  return restoreOne(HKEY_USERS, "HKEY_USERS", sid.c_str(), file, save, hook, userData);
}

// Fills the request from the command operands and returns 0, or 109 without a request, 4300 for an
// unknown first word, 4304 for words after ENTIRE, and 4306 for a missing or unsuitable key name.
int parseRegistryRestoreArgs(char** operands, int count, psRestoreRequest* request) {
  if (!request) return 109;
  const bool nt = psIsWinNT() != 0;
  // 510 is the sum of the Windows 95 bits 2, 4, 8, 16, 32, 64, 128 and 256 found in the tables
  // below.
  const uint32_t entire = nt ? NTREG_ALL : 510u;
  request->regKeyMask = 0;
  request->regFirst[0] = request->regSubkey[0] = 0;
  if (count <= 0 || !operands || !operands[0]) {
    request->regSelection = PS_REG_SEL_ENTIRE;
    request->regKeyMask = entire;
    return 0;
  }
  const char* first = operands[0];
  snprintf(request->regFirst, sizeof request->regFirst, "%s", first);
  if (strcasecmp(first, "ENTIRE") == 0) {
    request->regSelection = PS_REG_SEL_ENTIRE;
    if (count > 1) return 4304;
    request->regKeyMask = entire;
    return 0;
  }
  bool machine;
  if (strcasecmp(first, "MACHINE") == 0) machine = true, request->regSelection = PS_REG_SEL_MACHINE;
  else if (strcasecmp(first, "USER") == 0) machine = false, request->regSelection = PS_REG_SEL_USER;
  else return 4300;
  if (count < 2) return 4306;
  // One key name with its mask on each system; 0 means that system has no such key. SAM is thus
  // refused on Windows 95, and CONFIG on NT.
  struct Name {
    const char* text;
    uint32_t nt, w95;
  };
  static const Name kMachine[] = {{"SAM", NTREG_SAM, 0},           {"SOFTWARE", NTREG_SOFTWARE, 16},
                                  {"SYSTEM", NTREG_SYSTEM, 8},     {"SECURITY", NTREG_SECURITY, 32},
                                  {"CONFIG", 0, 256},              {"ENUM", 0, 192},
                                  {"HARDWARE", 0, 128},            {"NETWORK", 0, 64}};
  static const Name kUser[] = {{".DEFAULT", NTREG_DEFAULT, 4}, {"CURUSER", NTREG_USERS, 2}};
  for (int i = 1; i < count; ++i) {
    const char* op = operands[i] ? operands[i] : "";
    // Stored before the check, so a refused name is still in the request when 4306 is returned.
    snprintf(request->regSubkey, sizeof request->regSubkey, "%s", op);
    uint32_t value = 0;
    const Name* table = machine ? kMachine : kUser;
    const size_t size = machine ? std::size(kMachine) : std::size(kUser);
    for (size_t j = 0; j < size; ++j)
      if (strcasecmp(op, table[j].text) == 0) value = nt ? table[j].nt : table[j].w95;
    // A key this system does not have is refused rather than restoring
    // nothing.
    if (!value) return 4306;
    request->regKeyMask = value;
  }
  return 0;
}

// Matches whole values: 192 is ENUM although it equals 128 plus 64, HARDWARE and NETWORK. The NT
// and Windows 95 values do not overlap, so one switch serves both.
const char* psRegKeyFileName(uint32_t mask) {
  switch (mask) {
    case 8: return "SYSTEM";
    case 16: return "SOFTWARE";
    case 32: return "SECURITY";
    case 64: return "NETWORK";
    case 128: return "HARDWARE";
    case 192: return "ENUM";
    case 256: return "CONFIG";
    case NTREG_SAM: return "SAM";
    case NTREG_SECURITY: return "SECURITY";
    case NTREG_SYSTEM: return "SYSTEM";
    case NTREG_SOFTWARE: return "SOFTWARE";
    case 4: case NTREG_DEFAULT: return "Default";
    default: return nullptr;
  }
}

void ntRegInstallStaging() {
  // Static, so the pointer passed on stays valid after this function returns.
  static const regStagingOps kOps = {stageMkDirs, stageMk95, stageBackup, stageBackup95};
  regSetStagingOps(&kOps);
}

int psMakeStagingDir(const char* path) {
  const char letter = psSystemDriveLetter();
  char drive[3] = {letter, ':', 0};
  const std::string p = path ? path : "";
  // Drops any drive in the path, since the system drive is used instead: D:\stage\x is made as
  // \stage\x on the system drive. A null path is treated as empty.
  std::string hl = p.size() >= 2 && p[1] == ':' ? p.substr(2) : p;
  fileSpec* fs = fmNewFileSpec(drive, hl.c_str(), "");
  if (!fs) return 102;
  fmSetDriveLetter(fs, letter);
  fmSetSysObjType(fs, 0x20);
  int rc = fioMkDirPath(fs, nullptr);
  // The spec belongs to this function and is released whether or not the directory was made.
  fmDeleteFileSpec(fs);
  return rc;
}
