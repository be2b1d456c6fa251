// The plug-in manager.
#include "plugin.h"
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include "bxmem.h"
#include "optblock.h"
#include "orvawin.h"
#include "psthread.h"
#include "regutil.h"
#include "trace.h"

namespace {

// This is the answer in force until piSetPluginsSupported replaces it. It is both the starting
// value of gSupported and what a null argument falls back to, so the stored pointer is never null
// and piPluginsSupported calls it without a test.
int noPlugins() { return 0; }
std::atomic<piSupportedFn> gSupported{noPlugins};

std::atomic<PluginTable*> gTable{nullptr};
// Held in new_PiObj around the test of initialised, the init call and the setting of the flag.
// piTableCreate makes it before the table is published, and piTableDestroy destroys it after the
// table is freed.
psMutex gTableLock{};

// A node of the directory and library lists.
struct PathNode {
  char path[PI_PATH_SIZE];
  PathNode* next;
};

// Each next pointer is read before its node is freed. A null list ends the loop at once.
void freeList(PathNode* n) {
  while (n) {
    PathNode* next = n->next;
    BXM_FREE(n);
    n = next;
  }
}

// Appends a copy of the text; false without memory or when it does not fit.
bool append(PathNode** head, const char* text) {
  // A text of 1,023 characters fits with its terminator. One of 1,024 is refused rather than cut,
  // because a cut path would name a different file.
  if (std::strlen(text) >= PI_PATH_SIZE) return false;
  auto* n = static_cast<PathNode*>(BXM_CALLOC(1, sizeof(PathNode)));
  if (!n) return false;
  std::strcpy(n->path, text);
  // The walk goes over the link fields, not the nodes, so an empty list needs no case of its own:
  // there, at is head itself. Appending at the end keeps the search order, which later decides the
  // handles.
  PathNode** at = head;
  while (*at) at = &(*at)->next;
  *at = n;
  return true;
}

// The install path from the registry, "" when it cannot be read.
void installPath(char* out, size_t size) {
  // Set first, so that each early return below leaves an empty text, which directoryList takes as
  // no install path.
  out[0] = '\0';
  // Read access is enough: a user who may not change the machine's keys
  // still finds the plug-ins.
  HKEY key = nullptr;
  LONG result = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, PI_INSTALL_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  // The buffer is zeroed and one byte longer than the size passed to getRegValue, so a value that
  // fills it without a terminator still ends as a C string.
  unsigned char value[REG_VALUE_MAX + 1] = {};
  DWORD type = 0, bytes = REG_VALUE_MAX;
  const int ok = getRegValue(key, PI_INSTALL_VALUE, value, &type, &bytes, &result);
  RegCloseKey(key);
  if (!ok || (type != REG_SZ && type != REG_EXPAND_SZ)) return;
  std::snprintf(out, size, "%s", reinterpret_cast<const char*>(value));
}

// The plug-in directories: the install path's "plugins", or ".\plugins".
// Null without memory.
PathNode* directoryList() {
  char base[REG_VALUE_MAX + 1];
  installPath(base, sizeof base);
  char dir[PI_PATH_SIZE];
  // "C:\orva" gives "C:\orva\plugins". An empty base gives the relative fallback, which
  // addLibraries refuses to search but piPrintInfo still shows.
  if (base[0])
    std::snprintf(dir, sizeof dir, "%s%s", base, PI_DIR_SUFFIX);
  else
    std::snprintf(dir, sizeof dir, "%s", PI_DEFAULT_DIR);
  PathNode* list = nullptr;
  // dir was already cut to its buffer, so its length passes append's test and only a failed
  // allocation leads to null here.
  if (!append(&list, dir)) return nullptr;
  return list;
}

// "X:\..." or "\\server\...": a directory that names one place whatever
// the current directory is.
bool absolute(const char* p) {
  // A drive letter and colon alone are not enough: "C:orva" depends on the current directory of
  // drive C. The tests run from left to right and stop at the terminator, so a short text is not
  // read past its end.
  if (std::isalpha((unsigned char)p[0]) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  return (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

// The libraries of one directory in search order; false when none matches.
bool addLibraries(const char* dir, PathNode** libraries) {
  if (!absolute(dir)) return false;
  // A full directory of 1,023 characters, the backslash, the seven characters of the pattern and
  // the terminator need 1,032 of these 1,040 bytes.
  char pattern[PI_PATH_SIZE + 16];
  std::snprintf(pattern, sizeof pattern, "%s\\%s", dir, PI_NAME_PATTERN);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  // Set only by a file that was really appended, so a directory whose matches are all directories
  // or too long counts as one without a match.
  bool any = false;
  do {
    // A directory named like a library, such as "pidir.dll", matches the pattern too. In a
    // do-while loop, continue goes to the FindNextFileA condition, so the search still moves on.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    char path[PI_PATH_SIZE + MAX_PATH + 2];
    std::snprintf(path, sizeof path, "%s\\%s", dir, found.cFileName);
    // A name too long for the list could not be loaded as found.
    if (append(libraries, path)) any = true;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return any;
}

uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
// Each byte is widened to 32 unsigned bits before its shift, since a top byte of 0x80 or more
// shifted by 24 would not fit an int. The bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const unsigned char* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
// A text field of the record, cut at its size when its terminator is missing.
void textField(char* out, size_t size, const unsigned char* field, size_t fieldSize) {
  // The scan stays within both the field and the output. For the 17-byte name without a
  // terminator, strnlen gives 17, n becomes 16, and the last output byte is left for the
  // terminator.
  const size_t room = fieldSize < size ? fieldSize : size;
  size_t n = strnlen(reinterpret_cast<const char*>(field), room);
  if (n == room) n = room - 1;
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// Releases the memory of the record alone. The library it names stays loaded, so entries copied
// into plug-in objects still point at loaded code.
void freeRecord(PluginRecord* r) {
  BXM_FREE(r->info);
  BXM_FREE(r->entries);
  BXM_FREE(r);
}

template <class F>
F bind(HMODULE lib, const char* name) {
  return reinterpret_cast<F>(GetProcAddress(lib, name));
}

// Loads one library into a new record at the end of the list; a library
// that cannot be loaded or lacks piQueryApp is skipped.
void loadLibrary(PluginTable* t, const char* path, uint16_t* nextHandle) {
  HMODULE lib = LoadLibraryA(path);
  if (!lib) return;
  auto query = bind<piQueryAppFn>(lib, "piQueryApp");
  // Without piQueryApp no record is allocated, so that case and a failed allocation share the
  // release of the library below.
  auto* r = query ? static_cast<PluginRecord*>(BXM_CALLOC(1, sizeof(PluginRecord))) : nullptr;
  if (r) {
    r->info = static_cast<PluginInfo*>(BXM_CALLOC(1, sizeof(PluginInfo)));
    r->entries = static_cast<PluginImageEntries*>(BXM_CALLOC(1, sizeof(PluginImageEntries)));
    // Both blocks must exist before the record joins the list, because the queries read r->info
    // without testing it.
    if (!r->info || !r->entries) {
      freeRecord(r);
      r = nullptr;
    }
  }
  if (!r) {
    // Nothing keeps this library.
    FreeLibrary(lib);
    return;
  }
  PluginRecord** at = &t->first;
  while (*at) at = &(*at)->next;
  *at = r;

  PluginQueryRecord q;
  // Zeroed so that whatever the library leaves unfilled reads as empty text, zero numbers and type
  // 0, which is not the image type.
  std::memset(&q, 0, sizeof q);
  query(0, &q);
  PluginInfo* info = r->info;
  textField(info->name, sizeof info->name, q.bytes + PI_QR_NAME, PI_NAME_SIZE);
  textField(info->libraryName, sizeof info->libraryName, q.bytes + PI_QR_LIBRARY_NAME, PI_LIBRARY_NAME_SIZE);
  textField(info->description, sizeof info->description, q.bytes + PI_QR_DESCRIPTION, PI_DESCRIPTION_SIZE);
  info->functionMap = le32(q.bytes + PI_QR_FUNCTION_MAP);
  info->type = q.bytes[PI_QR_TYPE];
  info->version = le16(q.bytes + PI_QR_VERSION);
  info->release = le16(q.bytes + PI_QR_RELEASE);
  info->level = le16(q.bytes + PI_QR_LEVEL);
  std::snprintf(info->libraryPath, sizeof info->libraryPath, "%s", path);

  // For other types the entries keep the nulls of the zeroed allocation, and new_PiObj refuses
  // those types before it would use them.
  if (info->type == PI_TYPE_IMAGE) {
    PluginImageEntries* e = r->entries;
    e->piImgInit = bind<piImgInitFn>(lib, "piImgInit");
    e->piTerminate = bind<piTerminateFn>(lib, "piTerminate");
    e->piImgBeginQuery = bind<piImgEntryFn>(lib, "piImgBeginQuery");
    e->piImgClose = bind<piImgEntryFn>(lib, "piImgClose");
    e->piImgEndQuery = bind<piImgEntryFn>(lib, "piImgEndQuery");
    e->piImgGet = bind<piImgEntryFn>(lib, "piImgGet");
    e->piImgGetQueryResp = bind<piImgEntryFn>(lib, "piImgGetQueryResp");
    e->piImgOpen = bind<piImgEntryFn>(lib, "piImgOpen");
    e->piImgSend = bind<piImgEntryFn>(lib, "piImgSend");
  }
  // The number is taken only after the returns for skipped libraries, so they leave no gap: the
  // first library kept gets 1313 and the next 1314.
  r->handle = (*nextHandle)++;
  r->library = lib;
  r->queryApp = query;
  r->initialised = 0;
  if (info->type == PI_TYPE_IMAGE) t->info->serverLevels[PI_TYPE_IMAGE] = PI_IMAGE_SERVER_LEVEL;
}

// magic is set as the last step of piTableCreate, so a table whose building stopped early fails
// here and is treated like no table.
bool usable(const PluginTable* t) { return t && t->magic == PI_TABLE_MAGIC && t->info; }

// Only the low 16 bits of the caller's handle count: 66849, which is 1313 + 65536, finds the
// plug-in with handle 1313.
PluginRecord* recordOf(PluginTable* t, int handle) {
  for (PluginRecord* r = t->first; r; r = r->next)
    if (r->handle == (uint16_t)handle) return r;
  return nullptr;
}

}  // namespace

int piPluginsSupported() { return gSupported.load()(); }

void piSetPluginsSupported(piSupportedFn fn) { gSupported.store(fn ? fn : noPlugins); }

void piTableCreate() {
  if (gTable.load()) return;
  auto* t = static_cast<PluginTable*>(BXM_CALLOC(1, sizeof(PluginTable)));
  if (!t) return;
  t->info = static_cast<PluginTableInfo*>(BXM_CALLOC(1, sizeof(PluginTableInfo)));
  if (!t->info) {
    BXM_FREE(t);
    return;
  }
  psMutexCreate(&gTableLock);
  t->first = nullptr;
  t->info->creationCode = 0;
  std::memset(t->info->serverLevels, PI_LEVEL_NONE, sizeof t->info->serverLevels);
  // Published before the search, so the early returns below still leave a table whose creation
  // code can be read. Its magic stays 0 until loading has ended. The shut-down hook is set here
  // too, since an incomplete table also holds memory and a lock.
  gTable.store(t);
  psSetShutdownHook(piTableDestroy);

  if (!piPluginsSupported()) {
    t->info->creationCode = PI_CODE_NOT_SUPPORTED;
    return;
  }
  PathNode* dirs = directoryList();
  PathNode* libraries = nullptr;
  // A failed allocation of the directory list is handled as no library found.
  bool found = dirs != nullptr;
  for (PathNode* d = dirs; d && found; d = d->next) found = addLibraries(d->path, &libraries);
  if (!found) {
    freeList(libraries);
    libraries = nullptr;
  }
  if (!libraries) {
    freeList(dirs);
    t->info->creationCode |= PI_CODE_NO_LIBRARY;
    return;
  }
  uint16_t next = PI_FIRST_HANDLE;
  // When every library found is skipped, the table still counts as complete, with code 0 and no
  // plug-ins. Code 0xC1020000 is for a search that gave no file.
  for (PathNode* l = libraries; l; l = l->next) loadLibrary(t, l->path, &next);
  freeList(libraries);
  freeList(dirs);
  t->magic = PI_TABLE_MAGIC;
}

PluginTable* piGetTable() { return gTable.load(); }

void piTableDestroy() {
  // Taken once: the console handler and the shut-down may both get here.
  PluginTable* t = gTable.exchange(nullptr);
  if (!t) return;
  PluginRecord* r = t->first;
  while (r) {
    PluginRecord* next = r->next;
    // A plug-in without an init entry is also marked initialised by its first object, so its
    // piTerminate is called here if it has one.
    if (r->initialised && r->entries && r->entries->piTerminate) r->entries->piTerminate();
    freeRecord(r);
    r = next;
  }
  BXM_FREE(t->info);
  t->magic = 0;
  BXM_FREE(t);
  psMutexDestroy(&gTableLock);
}

uint8_t piQueryPluginIds(PluginTable* table, uint32_t mask, uint8_t type, uint16_t* handles, size_t room) {
  if (!usable(table) || !handles) return 0;
  // The count is returned in eight bits, so more than 255 handles could not be reported.
  if (room > 255) room = 255;
  uint8_t count = 0;
  for (PluginRecord* r = table->first; r && count < room; r = r->next) {
    if (type != PI_TYPE_ALL && r->info->type != type) continue;
    // Every bit of the mask must be present: a map of 0x3 fails mask 0x5, since only 0x1 remains.
    // Mask 0 lets each map pass.
    if ((r->info->functionMap & mask) != mask) continue;
    handles[count++] = r->handle;
  }
  return count;
}

int piGetInfo(PluginTable* table, int handle, PluginInfo* info) {
  // The handle is narrowed before the zero test, so 65536 is refused just as 0 is.
  if (!usable(table) || (uint16_t)handle == 0 || !info) return 0;
  PluginRecord* r = recordOf(table, handle);
  if (!r) return 0;
  *info = *r->info;
  return 1;
}

void piGetServerLevels(PluginTable* table, uint8_t* levels, uint8_t* count) {
  if (!count) return;
  if (!usable(table) || !levels) {
    *count = 0;
    return;
  }
  std::memcpy(levels, table->info->serverLevels, PI_TYPE_COUNT);
  *count = PI_TYPE_COUNT;
}

void piTypeName(int type, char* out, size_t size) {
  if (!out || !size) return;
  const char* name = type == PI_TYPE_ENCRYPTION ? "Encryption" : type == PI_TYPE_IMAGE ? "Image" : "Invalid";
  std::snprintf(out, size, "%s", name);
}

int PiInitPlugin(PluginImageEntries* entries, uint8_t type, void* initArg1, void* initArg2) {
  TRACE(TR_ENTER, "Enter: PiInitPlugin\n");
  // The entry is tested before the type, so an encryption plug-in without an init entry gives 0
  // here, not 4005.
  if (!entries || !entries->piImgInit) return 0;
  if (type != PI_TYPE_IMAGE) return RC_PI_NOT_INITIALISABLE;
  return (int)(int16_t)entries->piImgInit(initArg1, initArg2);
}

PluginObject* new_PiObj(PluginTable* table, int handle, void* initArg1, void* initArg2, int* code) {
  int dummy;
  if (!code) code = &dummy;
  *code = 0;
  if (!usable(table)) {
    *code = RC_PI_NO_TABLE;
    return nullptr;
  }
  TRACE(TR_ENTER, "Enter: new_PiObj: handle(%d)\n", handle);
  PluginRecord* r = recordOf(table, handle);
  if (!r) {
    *code = RC_PI_NO_PLUGIN;
    return nullptr;
  }
  auto* obj = static_cast<PluginObject*>(BXM_CALLOC(1, sizeof(PluginObject)));
  if (!obj) {
    *code = RC_PI_NO_MEMORY;
    return nullptr;
  }
  // Refused before the lock is taken, so the type test in PiInitPlugin does not fail for calls
  // from here.
  if (r->info->type != PI_TYPE_IMAGE) {
    BXM_FREE(obj);
    *code = RC_PI_NOT_INITIALISABLE;
    return nullptr;
  }
  // A second thread asking for the same plug-in waits here while the first runs the init entry,
  // then finds the flag set and skips it.
  psMutexLock(&gTableLock);
  if (!r->initialised) {
    const int rc = PiInitPlugin(r->entries, r->info->type, initArg1, initArg2);
    // Any nonzero result is a failure, positive or negative. The flag stays 0, so the next call
    // tries again, and the lock must be released first or that call would wait forever.
    if (rc != 0) {
      psMutexUnlock(&gTableLock);
      BXM_FREE(obj);
      *code = rc;
      return nullptr;
    }
    r->initialised = 1;
  }
  psMutexUnlock(&gTableLock);
  // The object gets its own copies, so it does not refer to the record and can outlive the table.
  obj->entries = *r->entries;
  obj->info = *r->info;
  return obj;
}

int piImagePluginAvailable() {
  if (!piPluginsSupported()) return 0;
  uint16_t handles[PI_MAX_HANDLES];
  return piQueryPluginIds(piGetTable(), 0, PI_TYPE_IMAGE, handles) > 0 ? 1 : 0;
}

void piPrintInfo(int withTableDetails) {
  int clientType = -1;
  if (optionObject* o = optGetProcessOptionObject()) optGetClientType(o, &clientType);
  // For the space-management client this is true even when the trace was on, so the last line
  // turns it off.
  const bool wasOff = !traceIsEnabled() || clientType == ctCLSpaceMGT;
  traceEnable();
  if (!piPluginsSupported()) {
    tracePrintf(ORVA_FILE, __LINE__, "Plug-ins are not supported on this platform.\n");
  } else {
    PluginTable* t = piGetTable();
    uint16_t handles[PI_MAX_HANDLES];
    const uint8_t n = piQueryPluginIds(t, 0, PI_TYPE_ALL, handles);
    if (n == 0) {
      tracePrintf(ORVA_FILE, __LINE__, "No plug-ins currently installed.\n\n");
    } else {
      tracePrintf(ORVA_FILE, __LINE__, "<<< Installed plug-ins: >>>\n");
      for (uint8_t i = 0; i < n; ++i) {
        PluginInfo info;
        if (!piGetInfo(t, handles[i], &info)) continue;
        char type[16];
        piTypeName(info.type, type, sizeof type);
        tracePrintf(ORVA_FILE, __LINE__, "%s\n", info.description);
        tracePrintf(ORVA_FILE, __LINE__, "plug-in name : %s\n", info.name);
        tracePrintf(ORVA_FILE, __LINE__, "library name : %s\n", info.libraryName);
        tracePrintf(ORVA_FILE, __LINE__, "library path : %s\n", info.libraryPath);
        // The value 3 prints as 0x00000003, but 0 prints as 00000000, because # adds no prefix to
        // zero.
        tracePrintf(ORVA_FILE, __LINE__, "function map : %#8.8x\n", info.functionMap);
        tracePrintf(ORVA_FILE, __LINE__, "plug-in type : %s\n", type);
        tracePrintf(ORVA_FILE, __LINE__, "plug-in ver. : %d.%d.%d\n", info.version, info.release, info.level);
        tracePrintf(ORVA_FILE, __LINE__, "\n");
      }
    }
    if (withTableDetails) {
      tracePrintf(ORVA_FILE, __LINE__, "<<< Plug-in table information >>>\n");
      // The list is built afresh from the registry, so it shows the install path as it is now,
      // even if that changed after the table was built.
      if (PathNode* dirs = directoryList()) {
        for (PathNode* d = dirs; d; d = d->next)
          tracePrintf(ORVA_FILE, __LINE__, "Plug-in directory search path       : %s\n", d->path);
        freeList(dirs);
      } else {
        tracePrintf(ORVA_FILE, __LINE__, "Plug-in directory search path       : n/a\n");
      }
      tracePrintf(ORVA_FILE, __LINE__, "Plug-in name criteria               : %s\n", PI_NAME_PATTERN);
      tracePrintf(ORVA_FILE, __LINE__, "Plug-in load member name            : n/a\n");
      uint8_t levels[PI_TYPE_COUNT], count = 0;
      piGetServerLevels(t, levels, &count);
      if (count == 0) {
        tracePrintf(ORVA_FILE, __LINE__, "Supported plug-in type/server level : none\n");
      } else {
        for (unsigned type = 0; type < count; ++type)
          if (levels[type] != PI_LEVEL_NONE)
            tracePrintf(ORVA_FILE, __LINE__, "Supported plug-in type/server level : %#2.2x, %#8.8x\n", type,
                        (unsigned)levels[type]);
      }
      // Without a table the code prints as zero, so the report can also run before piTableCreate.
      tracePrintf(ORVA_FILE, __LINE__, "Return code from piTable creation   : %#8.8x\n\n",
                  t && t->info ? t->info->creationCode : 0u);
    }
  }
  if (wasOff) traceDisable();
}
