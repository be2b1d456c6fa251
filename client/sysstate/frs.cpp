/*
 * Turns the File Replication Service's replica sets into backup input: a flat list of paths for
 * sets that are not SYSVOL, one directory tree for SYSVOL. processFrs opens a library context,
 * makes its record the process-wide current one and attaches a copy to the file specification.
 * GetNextFrsFile then asks for one set at a time and hands out its paths, and EndFrsFileScan
 * destroys the current context. processSysvol uses a context of its own, which on success stays
 * open in the attached record until NtFrsDestroy.
 */
#include "frs.h"
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>
#include "bxmem.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "mempool.h"
#include "parse.h"
#include "sobutil.h"
#include "trace.h"
#include "ucwrap.h"
#include "win32rc.h"

namespace {

#define FRS_TRACE(...) TRACE(TR_FILEOPS, __VA_ARGS__)

typedef DWORD (*DestroyFn)(PVOID*, DWORD, HKEY*, DWORD*, WCHAR*);
typedef DWORD (*GetSetsFn)(PVOID);
typedef DWORD (*EnumFn)(PVOID, DWORD, PVOID*);
typedef DWORD (*IsSysvolFn)(PVOID, PVOID, BOOL*);
typedef DWORD (*GetDirFn)(PVOID, PVOID, DWORD*, WCHAR*);

// The cast checks nothing, so T must match the export's real signature and calling convention.
template <class T>
T as(FARPROC p) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(p));
}

// Holds the same exports twice: untyped in group, the form psFrsInitBackup takes, and typed for
// the wrappers below.
struct Functions {
  frsEntryPoints group;
  DestroyFn destroy;
  GetSetsFn getSets;
  EnumFn enumSets;
  IsSysvolFn isSysvol;
  GetDirFn getDir;
};

// When the library is not loaded the result stays all null, and the wrappers below then answer
// ERROR_PROC_NOT_FOUND instead of calling through a null pointer.
Functions functions() {
  Functions f{};
  const fioEntryPoints* e = fioGetSubSysGlobal()->entryPoints;
  if (!e || !e->frsHandle) return f;
  f.group.ntfrsapi = e->frsHandle;
  f.group.NtFrsApiInitializeBackupRestore = as<NtFrsApiInitializeBackupRestoreFn>(e->NtFrsApiInitializeBackupRestore);
  f.group.NtFrsApiDestroyBackupRestore = e->NtFrsApiDestroyBackupRestore;
  f.group.NtFrsApiGetBackupRestoreSets = e->NtFrsApiGetBackupRestoreSets;
  f.group.NtFrsApiEnumBackupRestoreSets = e->NtFrsApiEnumBackupRestoreSets;
  f.group.NtFrsApiIsBackupRestoreSetASysvol = e->NtFrsApiIsBackupRestoreSetASysvol;
  f.group.NtFrsApiGetBackupRestoreSetDirectory = e->NtFrsApiGetBackupRestoreSetDirectory;
  f.group.NtFrsApiRestoringDirectory = e->NtFrsApiRestoringDirectory;
  f.group.NtFrsApiFinishedRestoringDirectory = e->NtFrsApiFinishedRestoringDirectory;
  f.destroy = as<DestroyFn>(e->NtFrsApiDestroyBackupRestore);
  f.getSets = as<GetSetsFn>(e->NtFrsApiGetBackupRestoreSets);
  f.enumSets = as<EnumFn>(e->NtFrsApiEnumBackupRestoreSets);
  f.isSysvol = as<IsSysvolFn>(e->NtFrsApiIsBackupRestoreSetASysvol);
  f.getDir = as<GetDirFn>(e->NtFrsApiGetBackupRestoreSetDirectory);
  return f;
}

DWORD callMissing() { return ERROR_PROC_NOT_FOUND; }

DWORD destroyContext(const Functions& f, frsContext* c) {
  // A context that was never opened, or is already destroyed, counts as success, so error paths
  // can call this without checking first.
  if (!c->burContext) return 0;
  DWORD rc = f.destroy ? f.destroy(&c->burContext, 0, nullptr, nullptr, nullptr) : callMissing();
  // Cleared even when the call failed, so the same handle is not passed to the library twice
  // through this record.
  c->burContext = nullptr;
  return rc;
}
DWORD getSets(const Functions& f, frsContext* c) { return f.getSets ? f.getSets(c->burContext) : callMissing(); }
DWORD enumSet(const Functions& f, frsContext* c, DWORD n) {
  // Reset first so that a failed call cannot leave the previous set's pointer behind for setDir
  // and setIsSysvol.
  c->currentSet = nullptr;
  return f.enumSets ? f.enumSets(c->burContext, n, &c->currentSet) : callMissing();
}
DWORD setDir(const Functions& f, frsContext* c) {
  // The size goes in by address and may come back changed, so the full capacity is restored before
  // each call.
  c->dirSize = FRS_DIR_BUFFER_SIZE;
  std::memset(c->dir, 0, sizeof c->dir);
  return f.getDir ? f.getDir(c->burContext, c->currentSet, &c->dirSize, c->dir) : callMissing();
}
DWORD setIsSysvol(const Functions& f, frsContext* c) {
  BOOL v = FALSE;
  DWORD rc = f.isSysvol ? f.isSysvol(c->burContext, c->currentSet, &v) : callMissing();
  c->isSysvol = v ? 1 : 0;
  return rc;
}

// The scan's current context (the FRS object's).
std::mutex gCurrentM;
// Owns the heap record made by processFrs; setCurrent frees it when another value takes its place.
frsRecord* gCurrent = nullptr;

// A context left open by a preparation whose scan never ran is destroyed
// when the next one takes its place.
void setCurrent(frsRecord* r) {
  frsRecord* old = nullptr;
  {
    std::lock_guard<std::mutex> g(gCurrentM);
    // Setting the record that is already current must not free it. The old one is destroyed below,
    // after the lock is released, so the library is not called with the mutex held.
    if (gCurrent != r) old = gCurrent;
    gCurrent = r;
  }
  if (old) {
    if (old->ctx.burContext) destroyContext(functions(), &old->ctx);
    BXM_FREE(old);
  }
}
// The lock covers the pointer, not the record behind it: the result is valid only until setCurrent
// replaces it.
frsRecord* current() {
  std::lock_guard<std::mutex> g(gCurrentM);
  return gCurrent;
}

// A bytewise copy, so both records hold the same burContext. Destroying it through one record does
// not clear the pointer in the other.
void* copyRecord(int pool, const void* record) {
  auto* copy = static_cast<frsRecord*>(mpAlloc(pool, (int)sizeof(frsRecord)));
  if (copy) std::memcpy(copy, record, sizeof(frsRecord));
  return copy;
}

// State of one scan: setNumber is the next set to ask the library for, tableIndex the next path in
// table to hand out.
struct frsScanH {
  uint32_t setNumber;
  size_t tableIndex;
  std::vector<std::string> table;  // full paths of the set being returned
};

// Writes from the second byte on, because the first byte of objName is a marker that belongs to
// the caller.
void putPath(psSysObjScanEntry* entry, const std::string& path) {
  sobCopy(entry->objName + 1, sizeof entry->objName - 1, path.c_str());
}

// Depth first, with a directory listed before its contents: C:\Rep1 can give a.txt, sub, then
// sub\b.txt. A directory that cannot be opened adds nothing below it. Each level keeps its find
// handle open while it recurses.
void walk(const std::string& dir, frsScanH* s) {
  ucFindData fd;
  DWORD err = 0;
  HANDLE h = uc_FindFirstFile((dir + "\\*.*").c_str(), &fd, &err);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    // In a do-while loop, continue still evaluates the condition, so the search moves on to the
    // next entry.
    if (!strcmp(fd.cFileName, ".") || !strcmp(fd.cFileName, "..")) continue;
    const std::string path = dir + "\\" + fd.cFileName;
    if (path.size() > FRS_SCAN_PATH_MAX) {
      TRACE_LOG_ERROR(TR_FILEOPS, "GetFrsDirEntries(): name too long, left out: %s\n", path.c_str());
      // This also skips the descent: whatever lies below an overlong directory has a longer path
      // still.
      continue;
    }
    FRS_TRACE("GetFrsDirEntries(): adding fileName = %s\n", path.c_str());
    try {
      s->table.push_back(path);
    } catch (const std::bad_alloc&) {
      TRACE_LOG_ERROR(TR_FILEOPS, "GetFrsDirEntries(): out of memory at %s\n", path.c_str());
      break;
    }
    // A reparse point that is a directory has already been added to the table by now; only its
    // contents are left out.
    const bool isDir = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    if (isDir && (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      FRS_TRACE("GetFrsDirEntries(): not walking into the reparse point %s\n", path.c_str());
      continue;
    }
    if (isDir) walk(path, s);
  } while (uc_FindNextFile(h, &fd, &err));
  FindClose(h);
}

}  // namespace

// A null spec is allowed; the scan then works from the current record alone. Failures come back as
// 102 or as a mapped Win32 code.
int processFrs(fileSpec* spec) {
  const Functions f = functions();
  auto* rec = static_cast<frsRecord*>(BXM_CALLOC(1, sizeof(frsRecord)));
  if (!rec) return 102;
  // Done before the new context is opened, so the previous one is destroyed first. From here
  // gCurrent owns rec, which is why the error paths below destroy the context but do not free the
  // record.
  setCurrent(rec);
  rec->ctx.dirSize = FRS_DIR_BUFFER_SIZE;
  DWORD rc = psFrsInitBackup(&f.group, &rec->ctx);
  if (rc != 0) {
    destroyContext(f, &rec->ctx);
    FRS_TRACE("processFrs(): NtFrsApiInitializeBackupRestoreFP(): RC = %d\n", (int)rc);
    return TransWin32RC((long)rc, "processFrs(): NtFrsApiInitializeBackupRestoreFP()");
  }
  // Attached only after the initialisation, since the copy must carry the opened context handle.
  if (spec) {
    fmSetSysObjType(spec, FM_SYSOBJ_FRS);
    frsAttachRecord(spec, rec);
  }
  rc = getSets(f, &rec->ctx);
  if (rc != 0) {
    destroyContext(f, &rec->ctx);
    // The attached copy still holds the handle just destroyed; clearing it keeps a later
    // NtFrsDestroy from using it again.
    if (spec && spec->systemObjectSpec) static_cast<frsRecord*>(spec->systemObjectSpec)->ctx.burContext = nullptr;
    FRS_TRACE("processFrs(): NtFrsApiGetBackupRestoreSetsFP(): RC = %d\n", (int)rc);
    return TransWin32RC((long)rc, "processFrs(): NtFrsApiGetBackupRestoreSetsFP()");
  }
  return 0;
}

int processSysvol(fileSpec** object, char* dirOut, int backup, frsRecord** attachedOut) {
  if (attachedOut) *attachedOut = nullptr;
  // A probe only asks whether a SYSVOL set exists, so its failures are answered as 0, not as an
  // error code.
  const bool probe = !object && !dirOut;
  const Functions f = functions();
  frsRecord rec{};
  rec.ctx.dirSize = FRS_DIR_BUFFER_SIZE;
  DWORD rc = psFrsInitBackup(&f.group, &rec.ctx);
  if (rc == 0) rc = getSets(f, &rec.ctx);
  if (rc != 0) {
    FRS_TRACE("processSysvol(): NtFrsApiInitializeBackupRestoreFP(): RC = %d\n", (int)rc);
    destroyContext(f, &rec.ctx);
    return probe ? 0 : TransWin32RC((long)rc, "processSysvol(): NtFrsApiInitializeBackupRestoreFP()");
  }
  int answer = 0, result = 0;
  std::string tree;  // the SYSVOL tree's operand (backup)
  // The loop goes on after a match until the library reports no more items, so an error on a later
  // set still fails the call.
  for (DWORD n = 0;; ++n) {
    rc = enumSet(f, &rec.ctx, n);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // Each step runs only while failed is null, so failed names the first call that went wrong and
    // rc holds its code.
    const char* failed = rc ? "NtFrsApiEnumBackupRestoreSetsFP()" : nullptr;
    if (!failed && (rc = setDir(f, &rec.ctx)) != 0) failed = "NtFrsApiGetBackupRestoreSetDirectoryFP()";
    if (!failed && (rc = setIsSysvol(f, &rec.ctx)) != 0) failed = "NtFrsApiIsBackupRestoreSetASysvolFP()";
    if (failed) {
      FRS_TRACE("processSysvol(): %s: RC = %d\n", failed, (int)rc);
      destroyContext(f, &rec.ctx);
      return probe ? 0 : TransWin32RC((long)rc, (std::string("processSysvol(): ") + failed).c_str());
    }
    if (!rec.ctx.isSysvol) continue;
    answer = 1;
    if (!object || !dirOut) continue;
    char dir[FRS_ANSI_DIR_SIZE] = {};
    if (!psWideToAnsi(dir, rec.ctx.dir, FRS_ANSI_DIR_SIZE - 1)) {
      result = -1;
      break;
    }
    sobCopy(dirOut, FRS_ANSI_DIR_SIZE, dir);
    // Kept apart from ctx.dir, which the following turns of the loop overwrite.
    sobCopy(rec.sysvolDir, sizeof rec.sysvolDir, dir);
    FRS_TRACE("processSysvol(): System Volume Directory = %s\n", dir);
    if (backup) {
      // With the directory C:\WINNT\SYSVOL and the default delimiter the operand becomes
      // C:\WINNT\SYSVOL\*.*.
      const char delim = *object && (*object)->delimiter ? (*object)->delimiter : '\\';
      tree = std::string(dir) + delim + "*.*";
    }
  }
  if (probe || result != 0 || !answer || !object) {
    destroyContext(f, &rec.ctx);
    if (probe) return answer;
    if (result != 0) return result;
    return answer ? 0 : TransWin32RC(ERROR_NO_MORE_ITEMS, "processSysvol(): no SYSVOL replica set");
  }
  // Only now the object changes: a failure above leaves it as it was.
  if (backup) {
    fileSpec* parsed = ParseBackOperand(tree.c_str());
    if (!parsed) {
      destroyContext(f, &rec.ctx);
      return 102;
    }
    // The caller's old specification is freed here, so other pointers to it are no longer valid.
    fmDeleteFileSpec(*object);
    *object = parsed;
  }
  fmSetSysObjType(*object, FM_SYSOBJ_SYSVOL);
  // rec lives on the stack; the copy in the specification's pool takes over the open context, so
  // this path does not destroy it on success.
  if (frsAttachRecord(*object, &rec) != 0) {
    destroyContext(f, &rec.ctx);
    return 102;
  }
  if (attachedOut) *attachedOut = static_cast<frsRecord*>((*object)->systemObjectSpec);
  return 0;
}

int isSysvolAvailable() {
  const int yes = processSysvol(nullptr, nullptr, 0);
  FRS_TRACE(yes ? "isSysvolAvailable(): true\n" : "isSysvolAvailable(): false\n");
  return yes ? 1 : 0;
}

// Stops at the first set that is not SYSVOL. With SYSVOL as set 0 and C:\Rep1 as set 1, the second
// turn finds it. An error and the end of the list both leave the answer at 0.
int isFrsAvailable() {
  const Functions f = functions();
  frsContext c{};
  int found = 0;
  if (psFrsInitBackup(&f.group, &c) == 0 && getSets(f, &c) == 0) {
    for (DWORD n = 0;; ++n) {
      if (enumSet(f, &c, n) != 0 || setDir(f, &c) != 0 || setIsSysvol(f, &c) != 0) break;
      if (!c.isSysvol) {
        found = 1;
        break;
      }
    }
  }
  destroyContext(f, &c);
  return found;
}

void* frsBeginScan() {
  // The parentheses matter: they zero setNumber and tableIndex, which have no initialisers of
  // their own.
  auto* s = new (std::nothrow) frsScanH();
  if (!s) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    s->table.reserve(5000);
  } catch (const std::bad_alloc&) {
    delete s;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return s;
}

// Returns 1 with a path, 1 with an empty string as a sentinel for a set that yields no files, or 0
// at the end. Callers must go on after a sentinel.
int GetNextFrsFile(void* state, psSysObjScanEntry* entry) {
  auto* s = static_cast<frsScanH*>(state);
  if (!s || !entry) return 0;
  if (s->tableIndex < s->table.size()) {
    putPath(entry, s->table[s->tableIndex]);
    FRS_TRACE("GetNextFrsFile(): cached table retrieve. frsScanH->tableIndex = %d : fse->objName = %s\n",
              (int)s->tableIndex, entry->objName + 1);
    ++s->tableIndex;
    return 1;
  }
  auto* rec = static_cast<frsRecord*>(entry->privRecord);
  // An entry without a record of its own uses the one left by the last processFrs.
  if (!rec) rec = current();
  const Functions f = functions();
  if (!rec || !rec->ctx.burContext || enumSet(f, &rec->ctx, s->setNumber) != 0 || setDir(f, &rec->ctx) != 0 ||
      setIsSysvol(f, &rec->ctx) != 0) {
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
  }
  if (rec->ctx.isSysvol) {
    ++s->setNumber;
    putPath(entry, "");
    return 1;
  }
  char dir[MAX_PATH + 1] = {};
  if (!psWideToAnsi(dir, rec->ctx.dir, MAX_PATH)) {
    TRACE_LOG_ERROR(TR_FILEOPS, "GetNextFrsFile(): replica set directory too long\n");
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
  }
  s->table.clear();
  s->tableIndex = 0;
  GetFrsDirEntries(dir, s);
  // Counted before the empty check, otherwise an empty set would be asked for again on each call.
  ++s->setNumber;
  if (s->table.empty()) {
    putPath(entry, "");
    FRS_TRACE("GetNextFrsFile(): new table retrieve sending sentinel null string");
    return 1;
  }
  putPath(entry, s->table[0]);
  FRS_TRACE("GetNextFrsFile(): new table retrieve. frsScanH->tableIndex = %d : fse->objName = %s\n", 0,
            entry->objName + 1);
  // Entry 0 has just been handed out, so the cached branch continues with entry 1.
  s->tableIndex = 1;
  return 1;
}

void EndFrsFileScan(void* state) {
  delete static_cast<frsScanH*>(state);
  frsRecord* rec = current();
  if (!rec) return;
  // Destroyed here so that its code can be traced; setCurrent then finds a null context and only
  // frees the record.
  const DWORD rc = destroyContext(functions(), &rec->ctx);
  FRS_TRACE("EndFrsFileScan(): NtFrsApiDestroyBackupRestoreFP(): RC = %d\n", (int)rc);
  setCurrent(nullptr);
}

// The return value is the same in all cases; what was found is appended to the state's table.
int GetFrsDirEntries(const char* directory, void* state) {
  auto* s = static_cast<frsScanH*>(state);
  if (s && directory) {
    std::string dir = directory;
    while (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
    if (dir.size() == 3 && dir.back() == '\\') dir.pop_back();
    walk(dir, s);
  }
  return ERROR_NO_MORE_ITEMS;
}

// Takes the file space and drive from the SYSVOL directory found on this machine, and the two name
// parts from the request.
int frsSysvolDestFileSpec(psRestoreRequest* r, const char* hl, const char* ll, fileSpec* dest) {
  auto* rec = r ? static_cast<frsRecord*>(r->privRecord) : nullptr;
  if (!rec || !dest || !rec->sysvolDir[0]) return 102;
  // Checked before anything is written to dest, so a name such as \SYSVOL\..\WINNT cannot lead the
  // restore out of the tree.
  if (!sobSafeComponents(hl ? hl : "") || !sobSafeComponents(ll ? ll : "")) {
    TRACE_LOG_ERROR(TR_FILEOPS, "frsSysvolDestFileSpec(): name '%s%s' refused\n", hl ? hl : "", ll ? ll : "");
    return PS_RC_BAD_NAME;
  }
  fileSpec* parsed = ParseBackOperand(rec->sysvolDir);
  if (!parsed) return 102;
  // The setters return non-zero on failure and the chain stops at the first one that does.
  int rc = fmSetFs(dest, parsed->fs) || fmSetHl(dest, hl ? hl : "") || fmSetLl(dest, ll ? ll : "") ? 102 : 0;
  if (rc == 0) fmSetDriveLetter(dest, parsed->driveLetter);
  fmDeleteFileSpec(parsed);
  return rc;
}

int NtFrsDestroy(fileSpec* spec) {
  // Other object types may use systemObjectSpec for records of their own, so the type is checked
  // before the cast.
  if (!spec || !spec->systemObjectSpec ||
      (spec->sysObjType != FM_SYSOBJ_SYSVOL && spec->sysObjType != FM_SYSOBJ_FRS))
    return 0;
  auto* rec = static_cast<frsRecord*>(spec->systemObjectSpec);
  return (int)destroyContext(functions(), &rec->ctx);
}

// A null record only detaches: it does not destroy a context the old record still holds. The codes
// are 109 for no specification and 102 when the copy cannot be allocated.
int frsAttachRecord(fileSpec* spec, const frsRecord* record) {
  if (!spec) return 109;
  if (!record) {
    spec->systemObjectSpec = nullptr;
    return 0;
  }
  void* copy = copyRecord(spec->poolHandle, record);
  if (!copy) return 102;
  spec->systemObjectSpec = copy;
  return 0;
}

// Both types share one copier because both attach an frsRecord.
void frsInstall() {
  fmSetSysObjCopier(FM_SYSOBJ_SYSVOL, copyRecord);
  fmSetSysObjCopier(FM_SYSOBJ_FRS, copyRecord);
}
