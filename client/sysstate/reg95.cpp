/*
 * Saves, restores and names the registry key files of Windows 95/98, and decides whether a network
 * share may be backed up as a share. One ordered key table drives both directions: a mask picks
 * rows, and the row's root picks the Machine or the Users directory. Both stagers go through one
 * walk that calls the hook before and after each save and stops at the first failure; the restore
 * walks the same table. Saves and replacements pass through fixed file names in the Windows
 * directory, so only one can be under way at a time. The walks take directory strings and make no
 * directories themselves.
 */
#include "reg95.h"
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "fileprim.h"
#include "fionet.h"
#include "fiosubsys.h"
#include "fsinfo.h"
#include "fspec.h"
#include "orvawin.h"
#include "sdb.h"
#include "osinfo.h"
#include "sysstate.h"
#include "trace.h"

namespace {

#define REG95_TRACE(...) TRACE(TR_95REGISTRY, __VA_ARGS__)

struct KeyOf {
  uint32_t bits;  // any of them selects the key
  HKEY root;
  // Text for the hook; the registry calls take root instead.
  const char* rootName;
  const char* keyName;
  const char* file;
};
// The staging (and restore) order.
const KeyOf kKeys[] = {
    {REG95_CONFIG, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "CONFIG", "Config"},
    {REG95_ENUM, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "ENUM", "Enum"},
    {REG95_HARDWARE, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "HARDWARE", "Hardware"},
    {REG95_NETWORK, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "NETWORK", "Network"},
    {REG95_SECURITY, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "SECURITY", "Security"},
    {REG95_SOFTWARE, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "SOFTWARE", "Software"},
    {REG95_SYSTEM, HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE", "SYSTEM", "System"},
    {REG95_DEFAULT, HKEY_USERS, "HKEY_USERS", ".DEFAULT", "Default"},
};

// Setting exactly these drops the read-only, hidden and system attributes.
constexpr DWORD kNormalArchive = FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE;

// The receiver frees the copy with BXM_FREE; callers that return codes answer a null copy with
// 102.
char* dup(const std::string& s) { return BXM_STRDUP(s.c_str()); }

// Also nulls the caller's pointer, so a freed text cannot be freed again through it.
void freeText(char*& p) {
  if (p) BXM_FREE(p);
  p = nullptr;
}

int makeDir(const std::string& path) { return psMakeStagingDir(path.c_str()); }

// True for directories too; a test that fails for any reason counts as absent, unlike in
// deleteIfThere.
bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Deletes the file when it is there; false when that fails or the
// existence test itself fails.
bool deleteIfThere(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    // A missing directory counts as nothing to delete, so a staged path whose directory was never
    // made passes here and fails later, at the move.
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  if (!DeleteFileA(path.c_str())) {
    REG95_TRACE("backupRegistryKey(): DeleteFile '%s': rc=%d\n", path.c_str(), (int)GetLastError());
    return false;
  }
  return true;
}

// A file left behind that a plain delete refuses (read-only, hidden,
// system) is made normal first.
bool removeLeftover(const std::string& path) {
  if (!exists(path) || DeleteFileA(path.c_str())) return true;
  // When the attribute change fails the second delete is not tried, so the traced error belongs to
  // the step that failed.
  if (!SetFileAttributesA(path.c_str(), kNormalArchive) || !DeleteFileA(path.c_str())) {
    REG95_TRACE("backupRegistryKey(): cannot remove '%s': rc=%d\n", path.c_str(), (int)GetLastError());
    return false;
  }
  return true;
}

std::string inWindowsDir(const char* name) {
  char dir[MAX_PATH + 1] = {};
  UINT n = GetWindowsDirectoryA(dir, sizeof dir);
  // The call answers 0 on failure and the needed size when the buffer is too small. With 261 bytes
  // a usable length is at most 260.
  if (n == 0 || n > MAX_PATH) {
    TRACE_LOG_ERROR(TR_95REGISTRY, "GetWindowsDirectory() failed with Win32 rc = %d.\n", (int)GetLastError());
    dir[0] = '\0';
  }
  return std::string(dir) + "\\" + name;
}

// A failure is only traced: the move that follows decides whether the step succeeded.
void normalAttributes(const std::string& path) {
  if (!SetFileAttributesA(path.c_str(), kNormalArchive))
    REG95_TRACE("backupRegistryKey(): SetFileAttributes '%s': rc=%d, ignored\n", path.c_str(), (int)GetLastError());
}

// One common bit is enough. Mask 64 hits NETWORK (64) and ENUM (192 = 128 + 64), but not HARDWARE
// (128).
bool selected(const KeyOf& k, uint32_t mask) { return (mask & k.bits) != 0; }

const char* dirOf(const KeyOf& k, const char* machineDir, const char* usersDir) {
  return k.root == HKEY_LOCAL_MACHINE ? machineDir : usersDir;
}

// The drivers' common walk; hook and list null for Backup95Registry.
int backupKeys(uint32_t mask, const char* machineDir, const char* usersDir, int failure, ntRegFileList* staged,
               ntRegHook hook, void* userData, std::string* last) {
  for (const KeyOf& k : kKeys) {
    if (!selected(k, mask)) continue;
    const char* dir = dirOf(k, machineDir, usersDir);
    // Checked for selected keys only, so a caller staging just .DEFAULT may pass a null
    // machineDir.
    if (!dir) return 102;
    char* path = dup(std::string(dir) + "\\" + k.file);
    if (!path) return 102;
    if (hook) hook(k.rootName, k.keyName, path, NTREG_SAVE_BEGIN, userData);
    const int ok = reg95::backupRegistryKey(k.root, k.keyName, path);
    if (hook) hook(k.rootName, k.keyName, path, ok ? NTREG_SAVED : NTREG_SAVE_FAILED, userData);
    if (last) *last = path;
    // Listed before the result is looked at, so the failed key's path is on the list too, as is
    // that of a skipped key that has no file. The list takes over the text; without a list it is
    // freed here.
    if (staged) staged->push_back(path);
    else BXM_FREE(path);
    if (!ok) return failure;
  }
  // Also the answer when no row matches: mask 2 stages nothing and succeeds.
  return 0;
}

int fileNameOfUser(char* out, size_t size) { return getUserFileName(out, size); }

}  // namespace

int mk95RegistryDirPath(const char* stagingRoot, const char* registryRoot, char** computerRoot, char** machineDir,
                        char** usersDir, char** curUserDir) {
  // Nulled before the argument check, so the caller finds null texts even after 109, and fail can
  // free all four however far the work got.
  char** outs[] = {computerRoot, machineDir, usersDir, curUserDir};
  for (char** o : outs)
    if (o) *o = nullptr;
  if (!stagingRoot || !registryRoot || !computerRoot || !machineDir || !usersDir || !curUserDir) return 109;
  // The caller gets all four texts or none; directories already made stay.
  auto fail = [&](int rc) {
    for (char** o : outs) freeText(*o);
    return rc;
  };
  psOsInfo* os = psGetOsInfo();
  std::string path = std::string(stagingRoot) + registryRoot;
  // The root's first character is only a placeholder for the system drive: "x:\orva98.sys" becomes
  // "C:\orva98.sys" when that drive is C.
  if (!path.empty()) path[0] = psSystemDriveLetter();
  path += "\\";
  path += os ? os->computerName : "";
  if (!(*computerRoot = dup(path))) return fail(102);
  std::string machine = path + "\\Machine";
  // The computer root gets no call of its own, so this one relies on psMakeStagingDir to make
  // missing parents.
  if (int rc = makeDir(machine)) return fail(rc);
  if (!(*machineDir = dup(machine))) return fail(102);
  std::string users = path + "\\Users";
  if (int rc = makeDir(users)) return fail(rc);
  if (!(*usersDir = dup(users))) return fail(102);
  char name[UNLEN + 2] = {};
  DWORD n = sizeof name;
  // A failure is logged but not fatal: the empty name makes the current user's directory
  // "...\Users\".
  if (!GetUserNameA(name, &n)) {
    TRACE_LOG_ERROR(TR_95REGISTRY, "GetUserName() failed with Win32 rc = %d.\n", (int)GetLastError());
    name[0] = '\0';
  }
  std::string cur = users + "\\" + name;
  if (int rc = makeDir(cur)) return fail(rc);
  if (!(*curUserDir = dup(cur))) return fail(102);
  return 0;
}

char* build95RegFilePath(uint32_t mask, const char* computerRoot, const char* machineDir, const char* usersDir,
                         const char* curUserDir) {
  // Null for a missing directory, which is logged, and for a failed copy.
  auto in = [](const char* dir, const std::string& file) -> char* {
    if (!dir) {
      TRACE_LOG_ERROR(TR_95REGISTRY, "build95RegFilePath(): a directory is missing\n");
      return nullptr;
    }
    return dup(std::string(dir) + "\\" + file);
  };
  // An exact match, unlike the walk's bit test: 128 names only Hardware, although staging 128
  // writes Enum as well.
  for (const KeyOf& k : kKeys)
    if (k.bits == mask) return in(dirOf(k, machineDir, usersDir), k.file);
  switch (mask) {
    case REG95_CURUSER: {
      char file[32] = {};
      if (!fileNameOfUser(file, sizeof file)) return nullptr;
      return in(curUserDir, file);
    }
    // The unions have no table row and name a whole directory: 504 is the sum of the machine bits
    // 256 to 8, 6 is 4 + 2, and 510 is 504 + 6.
    case REG95_MACHINE_ALL: return in(machineDir, "*");
    case REG95_USERS_ALL: return in(usersDir, "*");
    case REG95_ALL: return in(computerRoot, "*");
    default: return nullptr;
  }
}

int reg95::backupRegistryKey(HKEY root, const char* keyName, const char* filePath) {
  if (!keyName || !filePath) return 0;
  // The old staged file goes before the key is opened. A key that is then skipped leaves no stale
  // copy for a restore to pick up.
  if (!deleteIfThere(filePath) || !deleteIfThere(std::string(filePath) + ".log")) return 0;
  const std::string temp = inWindowsDir(REG95_TEMP_SAVE);
  // RegSaveKey fails when its target file already exists.
  if (!removeLeftover(temp)) return 0;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(root, keyName, 0, KEY_ALL_ACCESS, &key);
  if (rc != 0) {
    // Not every machine has every key.
    REG95_TRACE("backupRegistryKey(): RegOpenKeyEx %s: rc=%d, key skipped\n", keyName, (int)rc);
    return 1;
  }
  int result = 1;
  DWORD subKeys = 0, values = 0;
  rc = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                        nullptr, nullptr);
  // Only a failed open counts as a skipped key; from here on each error is a failure.
  if (rc != 0) {
    REG95_TRACE("backupRegistryKey(): RegQueryInfoKey: rc=%d\n", (int)rc);
    result = 0;
  } else if ((rc = RegSaveKeyA(key, temp.c_str(), nullptr)) != 0) {
    REG95_TRACE("backupRegistryKey(): RegSaveKey: rc=%d\n", (int)rc);
    result = 0;
  } else {
    normalAttributes(temp);
    if (!MoveFileA(temp.c_str(), filePath)) {
      // Traced before the cleanup below, whose own call could change the last error.
      REG95_TRACE("backupRegistryKey(): Move file '%s' to '%s' failed: rc=%d\n", temp.c_str(), filePath,
                  (int)GetLastError());
      DeleteFileA(temp.c_str());
      result = 0;
    }
  }
  // Reached after success and failure alike, so the handle is closed once. A failed close turns
  // the result to 0 even with the file already in place.
  rc = RegCloseKey(key);
  if (rc != 0) {
    REG95_TRACE("backupRegistryKey(): RegCloseKey: rc=%d\n", (int)rc);
    result = 0;
  }
  return result;
}

int reg95::replaceRegistryKey(HKEY root, const char* keyName, const char* restoredFile, const char* saveFile) {
  if (!keyName || !restoredFile || !saveFile || !exists(restoredFile)) {
    REG95_TRACE("replaceRegistryKey(): restored file missing\n");
    return 0;
  }
  // MoveFile does not overwrite, so the save file has to go first; a refusal here comes before the
  // registry is touched.
  if (!removeLeftover(saveFile)) return 0;
  const std::string back = inWindowsDir(REG95_TEMP_BACK);
  const std::string old = inWindowsDir(REG95_TEMP_OLD);
  HKEY key = nullptr;
  DWORD disposition = 0;
  // A creating call is used for its disposition, which tells an existing key from one just made.
  LONG rc = RegCreateKeyExA(root, keyName, 0, nullptr, REG_OPTION_BACKUP_RESTORE, MAXIMUM_ALLOWED, nullptr, &key,
                            &disposition);
  if (rc != 0) {
    REG95_TRACE("replaceRegistryKey(): RegCreateKeyEx: rc=%d\n", (int)rc);
    return 0;
  }
  RegCloseKey(key);
  if (disposition == REG_CREATED_NEW_KEY) {
    REG95_TRACE("replaceRegistryKey(): Key doesn't exist, not replaced.\n");
    RegDeleteKeyA(root, keyName);  // the open made it: it goes again
    return 0;
  }
  // Windows is given a copy, so restoredFile stays in the staging tree; FALSE lets the copy
  // overwrite a leftover.
  if (!CopyFileA(restoredFile, back.c_str(), FALSE)) {
    REG95_TRACE("replaceRegistryKey(): Copy file '%s' to '%s' failed: rc=%d\n", restoredFile, back.c_str(),
                (int)GetLastError());
    return 0;
  }
  int result = 1;
  // On success the swap waits for the next restart, and the hive in use is written to the old
  // file.
  rc = RegReplaceKeyA(root, keyName, back.c_str(), old.c_str());
  if (rc != 0) {
    REG95_TRACE("replaceRegistryKey(): RegReplaceKey: rc=%d\n", (int)rc);
    result = 0;
  } else {
    normalAttributes(old);
    // The replacement is already registered by now: a failed move makes the result 0 but does not
    // take it back.
    if (!MoveFileA(old.c_str(), saveFile)) {
      REG95_TRACE("replaceRegistryKey(): Move file '%s' to '%s' failed: rc=%d\n", old.c_str(), saveFile,
                  (int)GetLastError());
      DeleteFileA(old.c_str());
      result = 0;
    }
  }
  DeleteFileA(back.c_str());
  return result;
}

int Backup95RegistryKey(uint32_t mask, const char* machineDir, const char* usersDir, const char*,
                        ntRegFileList* staged, ntRegHook hook, void* userData) {
  return backupKeys(mask, machineDir, usersDir, 131, staged, hook, userData, nullptr);
}

int Backup95Registry(uint32_t mask, const char* machineDir, const char* usersDir, const char*,
                     const char* computerRoot, fileSpec* spec) {
  std::string last;
  int rc = backupKeys(mask, machineDir, usersDir, 4323, nullptr, nullptr, nullptr, &last);
  if (rc != 0 || !spec) return rc;
  std::string path;
  // A union is described by a wildcard, any other mask by the last path staged. For 128 that is
  // Hardware, because Enum comes earlier in the table.
  if (mask == REG95_MACHINE_ALL || mask == REG95_USERS_ALL || mask == REG95_ALL) {
    char* p = build95RegFilePath(mask, computerRoot, machineDir, usersDir, nullptr);
    if (!p) return 102;
    path = p;
    BXM_FREE(p);
  } else {
    path = last;
  }
  // No key was selected, as with mask 2; the specification stays as it was.
  if (path.empty()) return 0;
  fmReparseUNC(spec);
  std::string noDrive = path.size() >= 2 && path[1] == ':' ? path.substr(2) : path;
  size_t cut = noDrive.rfind('\\');
  // Split at the last backslash, which stays with the low part: "C:\a\Machine\Software" gives
  // "\a\Machine" and "\Software".
  std::string hl = cut == std::string::npos ? "" : noDrive.substr(0, cut);
  std::string ll = cut == std::string::npos ? "\\" + noDrive : noDrive.substr(cut);
  if (fmSetHl(spec, hl.c_str()) != 0 || fmSetLl(spec, ll.c_str()) != 0) return 102;
  return 0;
}

int Restore95Registry(uint32_t mask, const char* machineDir, const char* savedMachineDir, const char* usersDir,
                      const char* savedUsersDir, const char*, const char*, ntRegHook hook, void* userData) {
  for (const KeyOf& k : kKeys) {
    if (!selected(k, mask)) continue;
    const char* dir = dirOf(k, machineDir, usersDir);
    // The key file in use goes under the same name into the second tree, so the staged file is not
    // overwritten.
    const char* saved = dirOf(k, savedMachineDir, savedUsersDir);
    if (!dir || !saved) return 102;
    const std::string file = std::string(dir) + "\\" + k.file;
    const std::string save = std::string(saved) + "\\" + k.file;
    if (hook) hook(k.rootName, k.keyName, file.c_str(), NTREG_REPLACE_BEGIN, userData);
    const int ok = reg95::replaceRegistryKey(k.root, k.keyName, file.c_str(), save.c_str());
    if (hook) hook(k.rootName, k.keyName, file.c_str(), ok ? NTREG_REPLACED : NTREG_REPLACE_FAILED, userData);
    // Keys replaced earlier in the walk stay registered for the restart.
    if (!ok) return 131;
  }
  return 0;
}

int IsValidSharePath95(const char* shareName, unsigned long* error) {
  if (error) *error = 0;
  if (psIsWinNT() || !shareName) return 0;
  typedef unsigned (*getInfoFn)(const char*, const char*, short, char*, unsigned short, unsigned short*);
  fioEntryPoints* e = fioEntries();
  auto fn = e ? reinterpret_cast<getInfoFn>(e->NetShareGetInfo95) : nullptr;
  if (!fn) {
    if (error) *error = ERROR_PROC_NOT_FOUND;
    return 0;
  }
  std::string name = shareName;
  // The drive letter below is compared in upper case, so the name has to be as well.
  for (char& c : name) c = (char)toupper((unsigned char)c);
  unsigned short total = 0;
  unsigned rc = fn(nullptr, name.c_str(), 50, nullptr, 0, &total);
  // The call without a buffer is meant to fail this way and to put the needed size into total; any
  // other answer, success included, ends with 131.
  if (rc != NERR_BufTooSmall) {
    TRACE(TR_FS, "IsValidSharePath(): A system error has occurred for %s, Win32 RC=%d\n", name.c_str(), (int)rc);
    if (error) *error = 131;
    return 0;
  }
  const unsigned short size = (unsigned short)(total & 0xFFFF);
  // At least one byte, so that null can only mean a failed allocation.
  char* buf = static_cast<char*>(BXM_ALLOC(size ? size : 1));
  if (!buf) {
    if (error) *error = 102;
    return 0;
  }
  rc = fn(nullptr, name.c_str(), 50, buf, size, &total);
  if (rc != NERR_Success) {
    if (error) *error = GetLastError();
    BXM_FREE(buf);
    return 0;
  }
  const auto* info = reinterpret_cast<const share_info_50*>(buf);
  int eligible = 1;
  // Type 0 is a disk share; others, such as printer queues, are not eligible, and *error stays 0.
  if (info->shi50_type != 0) {
    eligible = 0;
  } else if (const char* path = info->shi50_path) {
    // Refuses a drive's root shared under the drive's letter: C for "C:\" is out, while ROOTD for
    // "C:\" ('R' is not 'C') and DATA for "C:\data" (seven characters) are eligible.
    if (strlen(path) == 3 && path[1] == ':' && path[2] == '\\' &&
        toupper((unsigned char)path[0]) == (unsigned char)name[0])
      eligible = 0;
  }
  // info points into buf, so the checks must be done before this.
  BXM_FREE(buf);
  return eligible;
}

void reg95InstallShareTest() { fsSetValidShare95(IsValidSharePath95); }
