/*
 * Walks registry paths level by level, reads and writes single values, and runs the step that
 * stages the registry for a backup. Both path functions share one level splitter and hold at most
 * one intermediate key at a time, so a failure part-way leaves no key open. The staging step does
 * no registry work itself: it calls routines from a table installed beforehand, first to make the
 * directories, then to save the keys into them. That table is the state shared between calls, and
 * a mutex guards it.
 */
#include "regutil.h"
#include <cstdio>
#include <cstring>
#include <mutex>
#include "bxmem.h"
#include "nlsstr.h"
#include "osinfo.h"
#include "trace.h"

namespace {

// Also used for plain opens, so RegOpenPathEx fails on a key the process may read but not write.
const REGSAM kPathAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

// Walks the levels of a key path: each call gives the next level's name
// (empty levels skipped) in `level`; false at the end.
struct PathLevels {
  // Points into the caller's path, which must outlive the walk. "\A\\B\" gives "A", then "B", then
  // false.
  const char* at;
  char level[REG_PATH_MAX + 1];
  bool next() {
    while (*at == '\\') ++at;
    if (!*at) return false;
    const char* end = nlGetStrTable()->strChr(at, '\\');
    size_t n = end ? (size_t)(end - at) : strlen(at);
    // Fits without a check because pathUsable has already limited the whole path to REG_PATH_MAX,
    // and one level cannot be longer than that.
    memcpy(level, at, n);
    level[n] = '\0';
    at += n;
    return true;
  }
};

bool pathUsable(const char* path, LONG* result) {
  if (!path || strlen(path) > REG_PATH_MAX) {
    *result = ERROR_INVALID_PARAMETER;
    return false;
  }
  return true;
}

bool isStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::mutex gOpsM;
// Read and written under gOpsM together with gOpsSet, so that the flag and the table always agree.
regStagingOps gOps;
bool gOpsSet = false;

// Accepts a partly filled set, since a directory routine may fail after setting some of the paths.
void freePaths(regStagingPaths& p) {
  for (char** s : {&p.computerRoot, &p.machineDir, &p.usersDir, &p.curUserDir}) {
    if (*s) BXM_FREE(*s);
    *s = nullptr;
  }
}

}  // namespace

int RegCreatePathEx(HKEY root, const char* path, HKEY* key, LONG* result) {
  LONG dummy;
  if (!result) result = &dummy;
  if (!key || !pathUsable(path, result)) {
    *result = ERROR_INVALID_PARAMETER;
    return 0;
  }
  *key = nullptr;
  PathLevels lv{path, {}};
  HKEY cur = root;
  // False while cur is still the caller's root, which must not be closed here.
  bool own = false;
  while (lv.next()) {
    // A writable array, because the API takes the class name as a non-const pointer.
    char cls[] = REG_KEY_CLASS;
    HKEY next = nullptr;
    DWORD disp = 0;
    LONG rc = RegCreateKeyExA(cur, lv.level, 0, cls, REG_OPTION_NON_VOLATILE, kPathAccess, nullptr, &next, &disp);
    // A key this process may only reach as a backup program.
    if (rc == ERROR_ACCESS_DENIED)
      rc = RegCreateKeyExA(cur, lv.level, 0, cls, REG_OPTION_BACKUP_RESTORE, KEY_QUERY_VALUE, nullptr, &next, &disp);
    // Closed only after the retry, which still needs the parent, and before the error check, so
    // that a failure does not leak it.
    if (own) RegCloseKey(cur);
    *result = rc;
    // Levels created before the failing one stay in the registry.
    if (rc != ERROR_SUCCESS) return 0;
    cur = next;
    own = true;
  }
  // The path held no level, so the result is root itself, opened with the same access.
  if (!own) {
    *result = RegOpenKeyExA(root, "", 0, kPathAccess, &cur);
    if (*result != ERROR_SUCCESS) return 0;
  }
  *key = cur;
  *result = ERROR_SUCCESS;
  return 1;
}

// Same walk as RegCreatePathEx, but a missing level ends it with the error, and access denied is
// not tried again.
int RegOpenPathEx(HKEY root, const char* path, HKEY* key, LONG* result) {
  LONG dummy;
  if (!result) result = &dummy;
  if (!key || !pathUsable(path, result)) {
    *result = ERROR_INVALID_PARAMETER;
    return 0;
  }
  *key = nullptr;
  PathLevels lv{path, {}};
  HKEY cur = root;
  bool own = false;
  while (lv.next()) {
    HKEY next = nullptr;
    LONG rc = RegOpenKeyExA(cur, lv.level, 0, kPathAccess, &next);
    if (own) RegCloseKey(cur);
    *result = rc;
    if (rc != ERROR_SUCCESS) return 0;
    cur = next;
    own = true;
  }
  if (!own) {
    *result = RegOpenKeyExA(root, "", 0, kPathAccess, &cur);
    if (*result != ERROR_SUCCESS) return 0;
  }
  *key = cur;
  *result = ERROR_SUCCESS;
  return 1;
}

int getRegValue(HKEY key, const char* name, unsigned char* buffer, DWORD* type, DWORD* size, LONG* result) {
  LONG dummy;
  if (!result) result = &dummy;
  if (!buffer) {
    *result = ERROR_INVALID_PARAMETER;
    return 0;
  }
  buffer[0] = '\0';
  DWORD t = REG_NONE;
  // In: the room in the buffer. Out: the bytes stored, or the bytes needed if the value is too
  // long, which fails with ERROR_MORE_DATA.
  DWORD cb = REG_VALUE_MAX;
  LONG rc = RegQueryValueExA(key, name, nullptr, &t, buffer, &cb);
  *result = rc;
  // The caller owns the key: whatever went wrong, it stays open.
  if (rc != ERROR_SUCCESS) {
    buffer[0] = '\0';
    return 0;
  }
  if (cb > REG_VALUE_MAX) cb = REG_VALUE_MAX;
  if (isStringType(t)) {
    bool terminated = cb > 0 && buffer[cb - 1] == '\0';
    if (!terminated) {
      // Stored without its terminator: add one where there is room.
      if (cb >= REG_VALUE_MAX) {
        buffer[0] = '\0';
        *result = ERROR_MORE_DATA;
        return 0;
      }
      // cb is not raised for the added terminator: "abc" stored as 3 bytes reports size 3, stored
      // with its terminator 4.
      buffer[cb] = '\0';
    }
  } else if (cb < REG_VALUE_MAX) {
    // A convenience for short values of other types; one that fills all 255 bytes comes back
    // without a terminator.
    buffer[cb] = '\0';
  }
  // Applies to REG_SZ alone; an empty REG_EXPAND_SZ or REG_MULTI_SZ still succeeds. *type and
  // *size are left untouched on every failure.
  if (t == REG_SZ && buffer[0] == '\0') {
    *result = ERROR_FILE_NOT_FOUND;
    return 0;
  }
  if (type) *type = t;
  if (size) *size = cb;
  return 1;
}

// The size argument counts for REG_BINARY only; the other types ignore it.
int setRegValue(HKEY key, const char* name, const void* data, DWORD type, DWORD size, LONG* result) {
  LONG dummy;
  if (!result) result = &dummy;
  const char* d = static_cast<const char*>(data);
  DWORD len;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (!d) {
        *result = ERROR_INVALID_PARAMETER;
        return 0;
      }
      len = (DWORD)strlen(d) + 1;
      break;
    case REG_BINARY:
      len = size;
      break;
    case REG_DWORD:
      len = 4;
      break;
    case REG_MULTI_SZ: {
      if (!d) {
        *result = ERROR_INVALID_PARAMETER;
        return 0;
      }
      // Every text and its terminator, then the closing terminator.
      const char* p = d;
      if (*p == '\0') {
        len = 0;
        break;
      }
      while (*p) p += strlen(p) + 1;
      // For "a\0bc\0\0" p stops at offset 5, on the closing terminator, and the length is 6.
      len = (DWORD)(p - d) + 1;
      break;
    }
    default:
      *result = ERROR_INVALID_PARAMETER;
      return 0;
  }
  *result = RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(d), len);
  return *result == ERROR_SUCCESS ? 1 : 0;
}

// On failure the result is 0xFFFFFFFF, a bound and not a real count, so a walk must also stop on
// its own errors.
DWORD regValueCount(HKEY key) {
  DWORD values = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS)
    return (DWORD)-1;
  return values;
}

int regDeleteKey(HKEY parent, const char* subKey, LONG* result) {
  // The API refuses a key that still has subkeys, so a tree has to be deleted from the bottom up.
  LONG rc = RegDeleteKeyA(parent, subKey);
  if (result) *result = rc;
  return rc == ERROR_SUCCESS ? 1 : 0;
}

int connectRegistry(const char* machine, HKEY root, HKEY* key, LONG* result) {
  if (root != HKEY_LOCAL_MACHINE && root != HKEY_USERS) return 0;
  if (!key) return 0;
  *key = nullptr;
  LONG rc = machine ? RegConnectRegistryA(machine, root, key) : RegOpenKeyExA(root, "", 0, KEY_ALL_ACCESS, key);
  if (result) *result = rc;
  return rc == ERROR_SUCCESS ? 1 : 0;
}

// ---- registry staging ----

void regSetStagingOps(const regStagingOps* ops) {
  std::lock_guard<std::mutex> g(gOpsM);
  gOpsSet = ops != nullptr;
  // Clearing the table as well as the flag leaves no stale routine pointers behind.
  gOps = ops ? *ops : regStagingOps{};
}

int processRegistry(sess* session, regStageCallbackFn cb, void* cbData, char drive, uint32_t mask, fileSpec* spec,
                    int* registryStaged) {
  TRACE(TR_ENTER, "=========> Entering processRegistry()\n");
  const bool regTrace = TRACE_ON(TR_NTREGISTRY) || TRACE_ON(TR_95REGISTRY);
  if (regTrace) tracePrintf(ORVA_FILE, __LINE__, "processRegistry(): Creating Registry directory ...\n");
  regStagingOps ops;
  bool have;
  {
    // Works on a copy, so the lock is not held while the staging routines run and the table may be
    // replaced meanwhile.
    std::lock_guard<std::mutex> g(gOpsM);
    ops = gOps;
    have = gOpsSet;
  }
  const bool nt = psIsWinNT() != 0;
  // The longest result, such as "c:\orva98.sys", takes 13 characters and the terminator.
  char stagingRoot[16];
  snprintf(stagingRoot, sizeof stagingRoot, "%c:\\%s", drive ? drive : 'c',
           nt ? "orva.sys" : psIsWin98() ? "orva98.sys" : "orva95.sys");
  regStagingPaths paths = {};
  int rc;
  if (nt) {
    rc = have && ops.ntMkDirPaths ? ops.ntMkDirPaths(0, stagingRoot, "\\Registry", &paths) : PS_RC_STAGING_DIR;
  } else {
    rc = have && ops.mk95DirPaths ? ops.mk95DirPaths(stagingRoot, "\\Registry", &paths) : PS_RC_STAGING_DIR;
  }
  if (regTrace)
    tracePrintf(ORVA_FILE, __LINE__, "processRegistry(): %s: RC=%d\n",
                nt ? "NTmkRegistryDirPaths()" : "mk95RegistryDirPaths()", rc);
  // The routine's own error shows only in the trace; the caller gets PS_RC_STAGING_DIR. An error
  // from the backup routine below is returned unchanged.
  if (rc != 0) {
    freePaths(paths);
    return PS_RC_STAGING_DIR;
  }
  if (regTrace) tracePrintf(ORVA_FILE, __LINE__, "processRegistry(): Saving Registry Key(s) ...\n");
  auto backup = nt ? ops.ntBackup : ops.backup95;
  rc = backup ? backup(session, cb, cbData, mask, &paths, spec) : PS_RC_STAGING_DIR;
  if (regTrace)
    tracePrintf(ORVA_FILE, __LINE__, "processRegistry(): %s: RC = %d\n",
                nt ? "NTBackupRegistry()" : "Backup95Registry()", rc);
  if (rc == 0 && registryStaged) {
    // Exact matches, not bit tests: a mask with one more or one fewer bit does not count.
    bool whole = nt ? (mask == REG_MASK_NT_USERS || mask == REG_MASK_NT_USERS_ALL || mask == REG_MASK_NT_ALL)
                    : (mask == REG_MASK_95_USER || mask == REG_MASK_95_USERS || mask == REG_MASK_95_ALL);
    // Never reset to 0 here, so the caller must set it before the call.
    if (whole) *registryStaged = 1;
  }
  freePaths(paths);
  return rc;
}

// ---- console and timing ----

int psKbHit(int* key) {
  // Tested first because _getch would block with no key waiting. The key is consumed even when key
  // is null, and a function or arrow key takes two calls, a prefix code and then its own.
  if (!_kbhit()) return 0;
  int k = _getch();
  if (key) *key = k;
  return 1;
}

void psSleepSeconds(unsigned seconds) { Sleep((DWORD)seconds * 1000u); }
void psSleepMs(unsigned ms) { Sleep((DWORD)ms); }
