// The directory scan: fioDirScanOpen, fioScanDirEntry, fioDirScanClose,
// fioGetDirList and the helpers they share.
#include "dirscan.h"
#include <cstdio>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "fiosubsys.h"
#include "fioutil.h"
#include "fsinfo.h"
#include "fspec.h"
#include "linklist.h"
#include "mempool.h"
#include "mxmatch.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "rc.h"
#include "ucwrap.h"
#include "win32rc.h"

namespace {

int noBind(void*, fileSpec*, fioDirEntry*, int) { return 0; }
int noBindDefault(void*, fioDirEntry*) { return 0; }
// Kind 5 selects the DFS exclusion list, any other kind the ordinary one. Without an option block
// the list is null, and so nothing is excluded.
const excludeEntry* optionExclusions(void*, int listKind) {
  const optionBlock* o = fio::opt();
  if (!o) return nullptr;
  return listKind == 5 ? o->dfsDirExList : o->dirExList;
}
int noName(const char*) { return 0; }

// The three file tests stay null here, so that the functions below can tell an installed hook from
// none and fall back to g_sysFiles.
const fioScanSeamOps kDefaults = {noBind, noBindDefault, optionExclusions, nullptr, nullptr, nullptr};
fioScanSeamOps g_ops = kDefaults;
fioSysFileTests g_sysFiles = {};

// A seam hook wins over the installed system file test; with neither, no name counts as a boot
// file. The choice is made at each call, so the two install functions may be called in either
// order. The next two functions work alike.
int isBootFile(const char* name) {
  auto f = g_ops.isBootFile ? g_ops.isBootFile : g_sysFiles.isBootFile;
  return f ? f(name) : noName(name);
}
int isPerfFile(const char* name) {
  auto f = g_ops.isPerfFile ? g_ops.isPerfFile : g_sysFiles.isPerfFile;
  return f ? f(name) : noName(name);
}
int isProtected(const char* path) {
  auto f = g_ops.isProtected ? g_ops.isProtected : g_sysFiles.isProtected;
  return f ? f(path) : noName(path);
}

bool sameNoCase(const std::string& a, const std::string& b) { return nlGetStrTable()->strICmp(a.c_str(), b.c_str()) == 0; }
// An empty prefix matches nothing; otherwise an unset catalog path would mark every directory on
// the system drive as a system one.
bool beginsNoCase(const std::string& s, const std::string& p) {
  return !p.empty() && s.size() >= p.size() && nlGetStrTable()->strNICmp(s.c_str(), p.c_str(), p.size()) == 0;
}

// Null becomes an empty string. Trailing backslashes go only while more than three characters are
// left, so "C:\WINNT\" becomes "C:\WINNT" but "C:\" stays. fioDirScanOpen trims the scanned
// directory in the same way, which makes the two comparable.
std::string trimmed(const char* p) {
  std::string s = p ? p : "";
  while (s.size() > 3 && s.back() == '\\') s.pop_back();
  return s;
}

}  // namespace

// Starts from the defaults at each call, so hooks of an earlier install do not linger. A null
// table restores the defaults, and a null member keeps its default.
void fioScanSeamInstall(const fioScanSeamOps* ops) {
  g_ops = kDefaults;
  if (!ops) return;
  if (ops->bindMC) g_ops.bindMC = ops->bindMC;
  if (ops->bindDefaultMCFile) g_ops.bindDefaultMCFile = ops->bindDefaultMCFile;
  if (ops->dirExclusions) g_ops.dirExclusions = ops->dirExclusions;
  if (ops->isBootFile) g_ops.isBootFile = ops->isBootFile;
  if (ops->isPerfFile) g_ops.isPerfFile = ops->isPerfFile;
  if (ops->isProtected) g_ops.isProtected = ops->isProtected;
}

void fioSysFileTestsInstall(const fioSysFileTests* tests) { g_sysFiles = tests ? *tests : fioSysFileTests{}; }

// Prepares the scan without touching the directory; the search starts with the first
// fioScanDirEntry. The record borrows pathBuf, which must outlive it and hold FIO_SCAN_PATH_SIZE
// bytes, because each entry's full path is written there. pathLen marks where the directory ends
// in it.
int fioDirScanOpen(fileSpec* spec, int whole, char* pathBuf, uint16_t pathLen, uint8_t kinds, int,
                   fioScanRec** out) {
  if (!out) return RC_FIO_INVALID_PARM;
  *out = nullptr;
  fioScanRec* s = (fioScanRec*)BXM_CALLOC(1, sizeof(fioScanRec));
  if (!s) return RC_NO_MEMORY;
  s->path = pathBuf;
  s->pathLen = pathLen;
  s->kinds = kinds;
  s->whole = whole;
  s->first = 1;
  // The zeroed record would hold a null handle, but fioDirScanClose recognizes an unopened search
  // only by INVALID_HANDLE_VALUE.
  s->find = INVALID_HANDLE_VALUE;
  const fioGlobalRec* g = fioGetSubSysGlobal();
  s->sessCapability = g->sessCapability;
  // Without NT5 or the session capability the location flags all stay 0, and fioScanDirEntry then
  // reports no entry as a system file.
  if (psIsNT5() && g->sessCapability && pathBuf) {
    std::string dir(pathBuf, pathLen);
    while (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
    const psOsInfo* os = psGetOsInfo();
    const char sys = psGetSystemDrive();
    s->onSystemDrive = sys && dir.size() >= 2 && fio::upper(dir[0]) == fio::upper(sys) && dir[1] == ':';
    if (s->onSystemDrive) {
      std::string sysDir = trimmed(os->systemDir), catRoot = trimmed(os->catRootPath), cache = trimmed(os->dllCachePath);
      // An unset path is empty and cannot match, since dir has at least two characters once
      // onSystemDrive is set.
      s->inSystemDir = sameNoCase(dir, sysDir);
      s->inDllCache = sameNoCase(dir, cache);
      s->underCatRoot = beginsNoCase(dir, catRoot);
    }
    // Depends on the letter C and not on the system drive, so it can be set where onSystemDrive is
    // not.
    if (spec && spec->isRoot && !dir.empty() && fio::upper(dir[0]) == 'C') s->atBootRoot = 1;
    s->allSysFiles = s->underCatRoot || s->inDllCache;
  }
  *out = s;
  return 0;
}

// Accepts null and a scan whose search never started. The path buffer stays with the caller.
void fioDirScanClose(fioScanRec* scan) {
  if (!scan) return;
  if (scan->find != INVALID_HANDLE_VALUE) FindClose(scan->find);
  BXM_FREE(scan);
}

// Delivers one entry per call. *entrySize tells two kinds of failure apart: 0 means that the
// search itself gave no entry, while a nonzero size with an error code means that entry holds a
// name and only this entry has a problem. fioGetDirList relies on that difference.
int fioScanDirEntry(fileSpec* spec, fioDirEntry* entry, size_t* entrySize, fioScanRec* scan) {
  if (entrySize) *entrySize = 0;
  if (!spec || !entry || !scan || !scan->path) return RC_FIO_INVALID_PARM;
  // Set at the end and after any search error, so an error is reported once and later calls return
  // RC_FINISHED.
  if (scan->ended) return RC_FINISHED;
  fio::ErrorModeGuard mode;
  const char d = spec->delimiter ? spec->delimiter : '\\';
  std::string dir(scan->path, scan->pathLen);
  ucFindData fd;
  DWORD err = 0;
  for (;;) {
    if (scan->first) {
      scan->first = 0;
      // With whole set, "C:\data" becomes "C:\data\*". Otherwise spec->ll is appended as it
      // stands, with no delimiter added.
      std::string pattern = dir;
      if (scan->whole) {
        if (pattern.empty() || pattern.back() != d) pattern += d;
        pattern += '*';
      } else {
        pattern += spec->ll;
      }
      int16_t type;
      uint32_t flags;
      // Looked up once per scan and 0 when the lookup fails; fioGetDirList uses it to choose the
      // exclusion list.
      scan->fsType = fioLookupFsType(spec, &type, &flags) == 0 ? (uint16_t)type : 0;
      scan->find = uc_FindFirstFile(pattern.c_str(), &fd, &err);
      if (scan->find == INVALID_HANDLE_VALUE) {
        scan->ended = 1;
        auto skipping = [&]() {
          TRACE_LOG_ERROR(TR_FILEOPS, "fioScanDirEntry(): *** Skipping unreadable directory: '%s%s'\n", spec->fs,
                          spec->hl);
          return RC_FIO_ACCESS_DENIED;
        };
        switch (err) {
          case ERROR_FILE_NOT_FOUND:
            // A drive root has no "." and "..", so finding nothing there just means it is empty.
            // Any other directory listed with "*" has at least those two, so the same error means
            // that it could not be read.
            if (spec->isRoot) return RC_FINISHED;
            if (scan->whole) return skipping();
            return RC_FIO_ACCESS_DENIED;
          case ERROR_PATH_NOT_FOUND:
          case ERROR_NO_MORE_FILES: return RC_FINISHED;
          // A directory that cannot be listed is unreadable, not empty.
          case ERROR_FILENAME_EXCED_RANGE:
          case ERROR_DIRECTORY:
          case ERROR_INVALID_NAME: return skipping();
          default: return TransWin32RC((long)err, "fioScanDirEntry(): FindFirstFile");
        }
      }
    } else if (!uc_FindNextFile(scan->find, &fd, &err)) {
      scan->ended = 1;
      if (err == ERROR_NO_MORE_FILES) return RC_FINISHED;
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_DIRECTORY) {
        TRACE(TR_FILEOPS, "fioScanDirEntry(): *** Skipping unreadable file/directory: '%s'\n", dir.c_str());
        return RC_FIO_ACCESS_DENIED;
      }
      return TransWin32RC((long)err, "FioGetOneDirEntry(): FindNextFile");
    }
    if (!std::strcmp(fd.cFileName, ".") || !std::strcmp(fd.cFileName, "..")) continue;
    const bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Unwanted kinds are passed over inside the loop, so the caller sees only entries it asked
    // for, or the end.
    if (isDir ? !(scan->kinds & FIO_SCAN_DIRS) : !(scan->kinds & FIO_SCAN_OTHERS)) continue;
    break;
  }

  const size_t nameLen = std::strlen(fd.cFileName);
  // Clears only what precedes the name; the bytes behind the name's terminator keep old contents
  // and are not counted in *entrySize.
  std::memset(entry, 0, offsetof(fioDirEntry, name));
  entry->delimiter = d;
  std::memcpy(entry->name, fd.cFileName, nameLen + 1);
  // Set ahead of the length, attribute and system file checks, so that an entry failing one of
  // them still reaches the caller with its name.
  if (entrySize) *entrySize = FIO_DIRENT_SIZE(nameLen);

  // The full path in the path buffer.
  std::string full = dir;
  if (full.empty() || full.back() != d) full += d;
  full += fd.cFileName;
  // ">=" leaves room for the terminator, which the copy below includes.
  if (full.size() >= FIO_SCAN_PATH_SIZE) return RC_FIO_NAME_LONG;
  std::memcpy(scan->path, full.c_str(), full.size() + 1);
  scan->path[scan->pathLen] = '\0';  // the directory stays the directory

  // With short names the whole path may have 259 characters, otherwise the directory 1,024; the
  // name may have 256 in both cases. A directory of 250 characters and a name of 20 give 271 with
  // the delimiter: too long in the first case, accepted in the second.
  const bool shortNames = psIsWin9x() || (fioGetUnicodeFilenameMode() && !TEST_FLAG_ON(TF_DISPLAYNATIVECP));
  if (shortNames ? (full.size() > 259 || nameLen > 256) : (dir.size() > 1024 || nameLen > 256))
    return RC_FIO_NAME_LONG;

  // The specification names the directory; the attributes are the entry's,
  // found by its full path.
  int rc = fioFillAttrib(spec, full.c_str(), &fd, 0, false, &entry->attr, true, nullptr);
  if (rc == 0 && !fioIsFilesizeSupported(&entry->attr)) rc = RC_FIO_FILE_TOO_LARGE;

  // Runs only when no earlier check failed, so their codes are kept, and never for directories. In
  // the catalog and DLL cache directories every file counts; at the boot root and in the system
  // directory the file's own tests decide.
  if (rc == 0 && psIsNT5() && scan->sessCapability && !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (scan->underCatRoot || scan->inDllCache) rc = RC_FIO_SYSTEM_FILE;
    else if (scan->atBootRoot && isBootFile(fd.cFileName)) rc = RC_FIO_SYSTEM_FILE;
    else if (scan->inSystemDir && (isPerfFile(fd.cFileName) || isProtected(full.c_str())))
      rc = RC_FIO_SYSTEM_FILE;
  }
  // Equal creation and last access times in the find data cause a second reading by path; its
  // outcome does not change rc.
  if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && fio::sameTime(fd.ftCreationTime, fd.ftLastAccessTime) &&
      psIsWinNT())
    fioRereadDirTimes(full.c_str(), &entry->attr);
  return rc;
}

// Returns 0 when the first matching pattern excludes the directory and 3 when none does. The
// patterns are matched against an upper-case copy of the path, cut at 1,284 characters; a null
// path counts as empty.
int fioMatchInclExcl(void* ie, const char* dirPath, int fsType) {
  static specialChars sc;
  static bool haveSc = false;
  if (!haveSc) {
    mxGetSpecialChars(MX_PLATFORM_TYPE_THIS, &sc);
    haveSc = true;
  }
  char path[1285];
  std::snprintf(path, sizeof path, "%s", dirPath ? dirPath : "");
  nlGetStrTable()->strUpr(path);
  // File system type 7 uses the DFS exclusion list, every other type the ordinary one.
  const int kind = fsType == 7 ? 5 : 2;
  for (const excludeEntry* e = g_ops.dirExclusions(ie, kind); e; e = e->next)
    if (mxMatch(e->pattern, path, &sc)) return 0;
  return 3;
}

// Copies the entry, since fioGetDirList reuses one buffer for the whole scan. size has to be the
// value fioScanDirEntry gave, so that the name is copied with its terminator. The copy belongs to
// the pool and is not freed singly.
int fioAppendEntry(int pool, fioDirList* list, const fioDirEntry* entry, size_t size) {
  if (!list || !entry) return RC_FIO_INVALID_PARM;
  fioDirEntry* copy = (fioDirEntry*)mpAlloc(pool, (int)size);
  if (!copy) return RC_NO_MEMORY;
  std::memcpy(copy, entry, size);
  copy->next = nullptr;
  if (list->tail)
    list->tail->next = copy;
  else
    list->head = copy;
  list->tail = copy;
  ++list->count;
  return 0;
}

int fioCmpEntryNames(const fioDirEntry* a, const fioDirEntry* b) {
  // The delimiter comes first in both, so the names decide.
  int c = nlGetStrTable()->strICmp(a->name, b->name);
  return c;
}

namespace {

// Compares with "> 0", so names that differ only in case count as equal and not as out of order.
// The tail is set anew because fioAppendEntry links new entries behind it.
void sortList(fioDirList* l) {
  if (!l || !l->head) return;
  fioDirEntry* tail = nullptr;
  l->head = lnkNaturalMergeSort(
      l->head, &tail, [](fioDirEntry* n) -> fioDirEntry*& { return n->next; },
      [](fioDirEntry* a, fioDirEntry* b) { return fioCmpEntryNames(a, b) > 0; });
  l->tail = tail;
}

}  // namespace

// Scans one directory and sorts its entries into dirs and objs. Problems of a single entry are
// marked, reported or skipped, while a failing search or a failed allocation ends the listing. On
// an error, entries appended so far stay in the lists, unsorted.
int fioGetDirList(void* ie, int dirPool, int objPool, fileSpec* spec, fioDirList* dirs, fioDirList* objs,
                  int opKind, int whole, int sortObjs, int sortDirs, int) {
  if (!spec) return RC_FIO_INVALID_PARM;
  if (dirs && dirPool == MEMPOOL_INVALID) {
    TRACE_LOG_ERROR(TR_GENERAL, "fioGetDirList(): assertion failed: memPoolDir != MEMPOOL_INVALID\n");
    return RC_FIO_INVALID_PARM;
  }
  if (objs && objPool == MEMPOOL_INVALID) {
    TRACE_LOG_ERROR(TR_GENERAL, "fioGetDirList(): assertion failed: memPoolObj != MEMPOOL_INVALID\n");
    return RC_FIO_INVALID_PARM;
  }
  // A null list keeps its kind out of the scan altogether.
  uint8_t kinds = (dirs ? FIO_SCAN_DIRS : 0) | (objs ? FIO_SCAN_OTHERS : 0);
  // The caller may pass the same list twice; this keeps an unreadable directory from being
  // appended to it twice and the list from being sorted twice.
  const bool oneList = dirs && dirs == objs;
  if (spec->isUNC) fmReparseUNC(spec);
  const char* dp = fmGetDirPath(spec);
  if (!dp) return RC_NO_MEMORY;
  std::string dirPath = dp;
  if (dirPath.size() >= FIO_SCAN_PATH_SIZE) return RC_FIO_NAME_LONG;
  char* pathBuf = (char*)BXM_ALLOC(FIO_SCAN_PATH_SIZE);
  fioDirEntry* entry = (fioDirEntry*)BXM_ALLOC(FIO_DIRENT_BUF_SIZE);
  if (!pathBuf || !entry) {
    if (pathBuf) BXM_FREE(pathBuf);
    if (entry) BXM_FREE(entry);
    return RC_NO_MEMORY;
  }
  std::memcpy(pathBuf, dirPath.c_str(), dirPath.size() + 1);
  fioScanRec* scan = nullptr;
  // If opening fails, the loop does not run and the common cleanup below still works, as
  // fioDirScanClose accepts the null scan.
  int rc = fioDirScanOpen(spec, whole, pathBuf, (uint16_t)dirPath.size(), kinds, 0, &scan);
  const char d = spec->delimiter ? spec->delimiter : '\\';
  bool firstCall = true;
  while (rc == 0) {
    size_t size = 0;
    int erc = fioScanDirEntry(spec, entry, &size, scan);
    if (firstCall && (erc == RC_FIO_FILE_NOT_FOUND || erc == RC_FIO_ACCESS_DENIED) && size == 0) {
      if (TRACE_ON(TR_FILEOPS)) traceMsg(ORVA_FILE, __LINE__, 20521, dirPath.c_str(), erc);
      rc = erc;
      break;
    }
    firstCall = false;
    if (erc == RC_FINISHED) break;
    // An entry held open elsewhere while it was measured is unreadable like
    // one refused: one busy file must not end the listing of its directory.
    if (erc == RC_FIO_IN_USE && size != 0) erc = RC_FIO_ACCESS_DENIED;
    // The codes named here concern one entry and are handled further down; any other code ends the
    // listing.
    if (erc != 0 && erc != RC_FIO_FILE_NOT_FOUND && erc != RC_FIO_ACCESS_DENIED && erc != RC_FIO_SCAN_STATE &&
        erc != RC_FIO_NAME_LONG && erc != RC_FIO_FILE_TOO_LARGE && erc != RC_FIO_SYSTEM_FILE) {
      rc = erc;
      break;
    }
    if (size == 0) {
      // The search itself failed on the way: the lists lack the rest of the
      // directory, so the directory is unreadable, never complete.
      if (erc == RC_FIO_FILE_NOT_FOUND || erc == RC_FIO_ACCESS_DENIED) {
        if (TRACE_ON(TR_FILEOPS)) traceMsg(ORVA_FILE, __LINE__, 20521, dirPath.c_str(), erc);
        rc = erc;
        break;
      }
      // Cannot loop forever: a search error has set ended, so the next call returns RC_FINISHED.
      continue;
    }
    const bool isDir = fioKind(&entry->attr) == FIO_KIND_DIR;
    // Tested ahead of the error handling below, so an excluded directory that cannot be read is
    // left out and not listed as unreadable.
    if (isDir && opKind != FIO_OPKIND_NO_EXCL) {
      std::string path = dirPath;
      if (path.empty() || path.back() != d) path += d;
      path += entry->name;
      if (fioMatchInclExcl(ie, path.c_str(), scan->fsType) == 0) continue;
    }
    if (erc == RC_FIO_FILE_TOO_LARGE) {
      std::string ll(1, entry->delimiter);
      ll += entry->name;
      nlFPrintMsg(stderr, 1806, spec->fs, spec->hl, ll.c_str(), ">2GB");
      continue;
    }
    if (erc == RC_FIO_NAME_LONG) {
      nlFPrintMsg(stderr, 14018, spec->fs, spec->hl, entry->name);
      continue;
    }
    if (erc == RC_FIO_SYSTEM_FILE) continue;
    int arc = 0;
    if (erc == RC_FIO_FILE_NOT_FOUND || erc == RC_FIO_ACCESS_DENIED) {
      entry->flags |= FIO_ENTRY_UNREADABLE;
      if (opKind != FIO_OPKIND_NO_EXCL) {
        // An unreadable directory goes into both lists when they are separate. With
        // FIO_OPKIND_NO_EXCL unreadable entries are dropped.
        if (objs) arc = fioAppendEntry(objPool, objs, entry, size);
        if (!arc && dirs && isDir && !oneList) arc = fioAppendEntry(dirPool, dirs, entry, size);
      }
    } else {
      // The bits are set before the state is taken from objType, so the choice below already sees
      // the marked value.
      if (erc == RC_FIO_SCAN_STATE) entry->attr.objType |= 0x30;
      entry->flags &= ~(uint32_t)FIO_ENTRY_UNREADABLE;
      const int state = entry->attr.objType & FIO_SCAN_STATE_MASK;
      // Directories in state 8 go to dirs. Everything else goes to objs unless its state is 24 or
      // 32, so a directory in another state is listed among the objects.
      if (isDir && state == 8) {
        if (dirs) {
          // Called before the append, which copies the entry: what the hook writes into it later
          // would not reach the list.
          g_ops.bindDefaultMCFile(ie, entry);
          arc = fioAppendEntry(dirPool, dirs, entry, size);
        }
      } else if (state != 24 && state != 32 && objs) {
        if (opKind != FIO_OPKIND_NO_BIND) g_ops.bindMC(ie, spec, entry, opKind);
        arc = fioAppendEntry(objPool, objs, entry, size);
      }
    }
    if (arc) {
      rc = arc;
      break;
    }
  }
  BXM_FREE(entry);
  fioDirScanClose(scan);
  BXM_FREE(pathBuf);
  if (rc) return rc;
  if (sortObjs && objs) sortList(objs);
  // A shared list is sorted here only if the line above has not done it already.
  if (sortDirs && dirs && !(oneList && sortObjs)) sortList(dirs);
  return 0;
}
