// The subfile restore list and the rebuild of a file from its base and
// delta.
#include "rsubfile.h"
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "dcobj.h"
#include "dcpriv.h"
#include "errlog.h"
#include "fileprim.h"
#include "fioattr.h"
#include "fspec.h"
#include "linklist.h"
#include "mempool.h"
#include "nlsstr.h"
#include "orvawin.h"
#include "parse.h"
#include "rcdata.h"
#include "sdb.h"
#include "trace.h"
#include "verbs_query.h"
#include "win32rc.h"

namespace {

// Size passed to mpCreate, both when the list is created and when sfReleasePool replaces its pool.
constexpr int kPoolKB = 4;
constexpr uint32_t kCopyBlock = 4096;
// How many directory names makeReconDir goes through before it gives up with 167.
constexpr int kDirTries = 64;

// Declared apart from its definition because GCC does not accept the attribute on a definition
// written this way; it makes the compiler check callers' arguments against the format.
void logError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logError(const char* fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut at 2047 characters and stay terminated. The finished text then goes
  // out through "%s", so a percent sign inside a path is not read as a format a second time.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  TRACE_LOG_ERROR(TR_DELTASTAT, "%s", text);
}

// The copy belongs to the list's pool: nobody frees it singly, and it is invalid once
// sfReleasePool or dcFreeSubfileRestoreList has run.
char* poolCopy(dcSubfileRestoreList* list, const std::string& text) {
  return mpStrdup(list->pool, text.c_str());
}

// True for a plain directory only. A junction or other reparse point gives false, as does a name
// that does not exist; makeReconDir relies on this to refuse a linked parent.
bool isDirectory(const char* path) {
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A null or empty path counts as success, so callers can pass component paths that were never set.
// A failed removal is traced and its code returned, but the callers here go on regardless.
int removeFile(const char* path, const char* who, const char* what) {
  if (!path || !*path) return 0;
  int rc = psFileRemove(path, nullptr);
  if (rc != 0) TRACE(TR_DELTASTAT, "%s: Couldn't remove %s file: %s\n", who, what, path);
  return rc;
}

// ---- the list operations ----

int sfAddDelta(dcSubfileRestoreList* list, const vbObjAnswer* a) {
  // Throughout these functions 109 stands for a missing argument and 102 for memory that could not
  // be had.
  if (!list || !a) return 109;
  auto* p = static_cast<dcSubfilePair*>(mpAlloc(list->pool, sizeof(dcSubfilePair)));
  if (!p) return 102;
  // The zeroed record is the starting state: no paths, nothing received, neither done nor
  // restored.
  std::memset(p, 0, sizeof *p);
  // The two 32-bit halves become one key: a high word of 1 and a low word of 4000 give 4294971296.
  // Lookups and component names both work from this joined value.
  p->deltaId = Make64(a->idHigh, a->idLow);
  p->baseId = Make64(a->baseIdHigh, a->baseIdLow);
  std::memcpy(p->order.word, a->baseOrder, sizeof p->order.word);
  // Appending keeps the pairs in the order of the answers until sfSortByRestOrder rearranges them.
  return lnkAddTail(list->pairs, p) ? 0 : 102;
}

// Makes a pair from its base id alone. The deltaId stays 0 until the caller fills it in, and
// unlike sfAddDelta the pair goes to the front of the list, where the searches look first.
dcSubfilePair* sfAddPair(dcSubfileRestoreList* list, uint64_t baseId) {
  if (!list) return nullptr;
  auto* p = static_cast<dcSubfilePair*>(mpAlloc(list->pool, sizeof(dcSubfilePair)));
  if (!p) return nullptr;
  std::memset(p, 0, sizeof *p);
  p->baseId = baseId;
  InitRestOrder(&p->order, 0);
  return lnkAddHead(list->pairs, p) ? p : nullptr;
}

// Finds the pair still waiting for this object and tells through which whether it is the base or
// the delta. A component already received no longer matches, so if two pairs name the same base,
// the second arrival finds the second pair. Without a match the result is null and which is
// SF_NONE.
dcSubfilePair* sfFindComponent(dcSubfileRestoreList* list, uint64_t id, int* which) {
  if (which) *which = SF_NONE;
  if (!list) return nullptr;
  for (LinkedNode* n = list->pairs->head; n; n = n->next) {
    auto* p = static_cast<dcSubfilePair*>(n->data);
    if (p->done || p->restored) continue;
    if (p->baseId == id && !p->baseReceived) {
      if (which) *which = SF_BASE;
      return p;
    }
    if (p->deltaId == id && !p->deltaReceived) {
      if (which) *which = SF_DELTA;
      return p;
    }
  }
  return nullptr;
}

// Passes over pairs marked done but still returns restored ones, and ignores what has been
// received; sfFindComponent is stricter on both points.
dcSubfilePair* sfFindByBase(dcSubfileRestoreList* list, uint64_t key) {
  if (!list) return nullptr;
  for (LinkedNode* n = list->pairs->head; n; n = n->next) {
    auto* p = static_cast<dcSubfilePair*>(n->data);
    if (!p->done && p->baseId == key) return p;
  }
  return nullptr;
}

// Sets or clears the done flag of the first unrestored pair with this delta. Returns 1 when one
// was found and 0 otherwise, so the result is not an error code.
int sfMarkDone(dcSubfileRestoreList* list, uint64_t deltaId, int value) {
  if (!list) return 0;
  for (LinkedNode* n = list->pairs->head; n; n = n->next) {
    auto* p = static_cast<dcSubfilePair*>(n->data);
    if (p->deltaId == deltaId && !p->restored) {
      p->done = value;
      return 1;
    }
  }
  return 0;
}

// Keeps complete in step with the two received flags; writing those flags directly would leave it
// stale. Any which other than SF_DELTA counts as the base, and a value of 0 takes an arrival back.
void sfSetReceived(dcSubfileRestoreList*, dcSubfilePair* p, int which, int value) {
  if (!p) return;
  if (which == SF_DELTA)
    p->deltaReceived = value;
  else
    p->baseReceived = value;
  p->complete = p->deltaReceived && p->baseReceived;
}

int sfSetReconDir(dcSubfileRestoreList* list, const char* path) {
  if (!list || !path) return 109;
  // The list keeps its own copy, so the caller's string may go away. A name set earlier stays in
  // the pool until the pool is released.
  char* c = mpStrdup(list->pool, path);
  if (!c) return 102;
  list->reconDir = c;
  return 0;
}

// The letter handed to the name generator for the list's restore kind; SF_MODE_IDLE and unknown
// values share "U".
const char* modeSuffix(uint32_t mode) {
  switch (mode) {
    case SF_MODE_QUERY: return "C";
    case SF_MODE_NOQUERY: return "N";
    case SF_MODE_BACKUPSET: return "B";
    default: return "U";
  }
}

// Matches without regard to case, as Windows file names do, so the same directory spelled
// differently is not recorded twice.
int cmpDirPath(void* data, void* key) {
  return nlGetStrTable()->strICmp(static_cast<dcReconDir*>(data)->path, static_cast<const char*>(key));
}

dcReconDir* findDir(dcSubfileRestoreList* list, const char* path) {
  // The const_cast only satisfies lnkFind's signature; cmpDirPath does not write through the key.
  LinkedNode* n = lnkFind(list->dirs, const_cast<char*>(path), cmpDirPath);
  return n ? static_cast<dcReconDir*>(n->data) : nullptr;
}

// The reconstruction directory under the destination's file space, made
// by this list: it is created exclusively (a name already there, made by
// anyone else, takes a new name) and owner-only.  0 with the spec's
// high-level name set to it, or an engine code.
// A working directory recorded with a restartable restore: a path of the
// file space's own that climbs nowhere.
bool soundWorkDir(const char* path, char d) {
  // The path must start at the file space's root, with no drive and no forward slash. "C:\dst"
  // fails on its first character, "\~qvttemp/../x" on the slash and "\~qvttemp\..\..\dst" on the
  // climbing check.
  return path && path[0] == d && !strchr(path, ':') && !strchr(path, '/') && !rcPathClimbs(path, d);
}

int makeReconDir(dcSubfileRestoreList* list, fileSpec* dest) {
  const char d = dest->delimiter ? dest->delimiter : '\\';
  // A restart takes the directory its restore recorded, with the
  // components already there (it is taken, never made, and only as a
  // plain directory).
  bool recorded = list->restarting && list->reconDir && !list->reconDirMade;
  // An unusable recorded name is dropped rather than reported, and the loop below then makes a
  // fresh directory as if none had been recorded.
  if (recorded && !soundWorkDir(list->reconDir, d)) {
    list->reconDir = nullptr;
    recorded = false;
  }
  for (int attempt = 0; attempt < kDirTries; ++attempt) {
    // A name already chosen is kept, so later components of the list go to the same place. A new
    // one is generated only when none is set, with the attempt number passed along.
    if (!list->reconDir) {
      char name[512];
      int rc = rcSubfileTempPathAt(name, nullptr, modeSuffix(list->mode), d, (uint32_t)attempt);
      if (rc != 0) return rc;
      rc = sfSetReconDir(list, name);
      if (rc != 0) return rc;
    }
    // From here on dest no longer names the file's final place. The low-level name is emptied so
    // that fmGetDirPath yields the reconstruction directory itself.
    int rc = fmSetHl(dest, list->reconDir);
    if (rc != 0) return rc;
    rc = fmSetLl(dest, "");
    if (rc != 0) return rc;
    const char* dp = fmGetDirPath(dest);
    if (!dp) return 102;
    std::string dir = dp;
    while (dir.size() > 1 && dir.back() == d) dir.pop_back();
    // Set before the directory exists: it ends the special treatment of a recorded name, which
    // applies to the first call only.
    list->reconDirMade = 1;
    // The usual way out for every component after the first. The lookup is by full path, because
    // reconDir is just a name under a file space: a destination on another drive gives another
    // path, which is made and recorded separately.
    if (dcReconDir* known = findDir(list, dir.c_str()); known && !known->removed && isDirectory(dir.c_str()))
      return 0;
    // The directory joins the list's own, which are removed at the end.
    auto remember = [&]() {
      auto* rec = static_cast<dcReconDir*>(mpAlloc(list->pool, sizeof(dcReconDir)));
      if (!rec) return 102;
      rec->path = poolCopy(list, dir);
      rec->removed = 0;
      return rec->path && lnkAddTail(list->dirs, rec) ? 0 : 102;
    };
    // A recorded directory is taken over without being created, but still joins the list's own so
    // that sfCleanUp removes it. If it is gone or is a link, the same name goes through the
    // exclusive creation below.
    if (recorded && isDirectory(dir.c_str())) {
      TRACE(TR_DELTASTAT, "CreateReconDirPath: Restart keeps '%s'\n", dir.c_str());
      return remember();
    }
    recorded = false;
    // The shared parent: made when missing, refused when it is a link.
    const size_t cut = dir.rfind(d);
    if (cut != std::string::npos && cut > 0) {
      std::string parent = dir.substr(0, cut);
      // An existing parent is fine, since it is shared between restores. For "C:\~qvttemp\x" the
      // parent is "C:\~qvttemp". The isDirectory test afterwards turns away a file or link of that
      // name with 126.
      if (!CreateDirectoryA(parent.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        int code = TransWin32RC((long)GetLastError(), "CreateReconDirPath: CreateDirectory");
        logError("CreateReconDirPath: rc = %d\n", code);
        return code;
      }
      if (!isDirectory(parent.c_str())) {
        logError("CreateReconDirPath: rc = %d\n", 126);
        return 126;
      }
    }
    TRACE(TR_DELTASTAT, "CreateReconDirPath: Creating Path '%s'\n", dir.c_str());
    // CreateDirectoryA fails when the name exists, so success proves that this call made the
    // directory. Only then is it restricted to its owner and recorded for removal.
    if (CreateDirectoryA(dir.c_str(), nullptr)) {
      ccMakeOwnerOnly(dir.c_str());
      return remember();
    }
    DWORD err = GetLastError();
    // Only a name collision is worth another attempt; any other failure would meet the next name
    // as well, so it ends the search at once.
    if (err != ERROR_ALREADY_EXISTS) {
      int code = TransWin32RC((long)err, "CreateReconDirPath: CreateDirectory");
      logError("CreateReconDirPath: rc = %d\n", code);
      return code;
    }
    // Someone else's: a new name (another time).
    list->reconDir = nullptr;
  }
  logError("CreateReconDirPath: rc = %d\n", 167);
  return 167;
}

// Builds the low-level name from the base id, also for the delta: high 1 and low 4000 with "B"
// give "\1.4000B". Because the name follows from the id alone, a restart can find the files again.
// Both halves print as signed, so a low word of 0xFFFFFFFF appears as -1.
std::string componentName(char d, uint64_t baseId, const char* suffix) {
  char name[64];
  snprintf(name, sizeof name, "%c%d.%d%s", d, (int32_t)(uint32_t)(baseId >> 32), (int32_t)(uint32_t)baseId, suffix);
  return name;
}

// Fills in the pair's paths and leaves dest pointing at the file where the arriving component must
// be written. It works by rewriting dest step by step, so whatever needs the original destination
// has to come first.
int sfSetPaths(dcSubfileRestoreList* list, dcSubfilePair* p, fileSpec* dest, int which) {
  if (!list || !p || !dest) return 109;
  const char d = dest->delimiter ? dest->delimiter : '\\';
  // The final directory is made while dest still names it, because makeReconDir replaces that part
  // of the spec. It has to exist by the time sfRenameToFinalLocation moves the rebuilt file there.
  if (which == SF_DELTA) {
    const char* dp = fmGetDirPath(dest);
    if (dp && !isDirectory(dp)) {
      TRACE(TR_DELTASTAT, "SetDeltaPath: Creating Path '%s'\n", dp);
      int rc = fioMkDirPath(dest, nullptr);
      if (rc != 0) {
        logError("SetFinalPath: rc = %d\n", rc);
        return rc;
      }
    }
  }
  // Taken once, from whichever component arrives first, and before dest is redirected. The second
  // arrival keeps the stored path.
  if (!p->hasFinal) {
    const char* fp = fmGetFullPath(dest);
    if (!fp) return 102;
    p->finalPath = mpStrdup(list->pool, fp);
    if (!p->finalPath) return 102;
    p->hasFinal = 1;
  }
  int rc = makeReconDir(list, dest);
  if (rc != 0) return rc;
  // Points dest at one component file and returns a pool copy of its full path. The last call made
  // before returning therefore decides which file dest names: "B" for a base, "D" for a delta.
  auto full = [&](const char* suffix, char** out) -> int {
    int r = fmSetLl(dest, componentName(d, p->baseId, suffix).c_str());
    if (r != 0) return r;
    const char* fp = fmGetFullPath(dest);
    if (!fp) return 102;
    *out = mpStrdup(list->pool, fp);
    return *out ? 0 : 102;
  };
  if (which == SF_BASE) {
    char* rebuild = nullptr;
    char* delta = nullptr;
    char* base = nullptr;
    if ((rc = full("R", &rebuild)) != 0) return rc;
    TRACE(TR_DELTASTAT, "setBasePath: Rebuild file '%s'.\n", rebuild);
    // After a restart the pair's flags no longer tell what was already written. A delta file found
    // under its expected name counts as received, so the arriving base can complete the pair.
    if (list->restarting && !p->deltaReceived) {
      if ((rc = full("D", &delta)) != 0) return rc;
      if (psFileExists(delta)) {
        TRACE(TR_DELTASTAT, "setBasePath (Restart): Delta file '%s'.\n", delta);
        p->deltaPath = delta;
        sfSetReceived(list, p, SF_DELTA, 1);
      }
    }
    if ((rc = full("B", &base)) != 0) return rc;
    TRACE(TR_DELTASTAT, "setBasePath: Base    file '%s'.\n", base);
    p->basePath = base;
    p->rebuildPath = rebuild;
    return 0;
  }
  // The mirror case: a base already on disk is taken over together with its rebuild path, since
  // the reconstruction needs both.
  if (list->restarting && !p->baseReceived) {
    char* base = nullptr;
    char* rebuild = nullptr;
    if ((rc = full("B", &base)) != 0) return rc;
    if (psFileExists(base)) {
      if ((rc = full("R", &rebuild)) != 0) return rc;
      TRACE(TR_DELTASTAT, "setDeltaPath (Restart): Rebuild file '%s'.\n", rebuild);
      TRACE(TR_DELTASTAT, "setDeltaPath (Restart): Base    file '%s'.\n", base);
      p->basePath = base;
      p->rebuildPath = rebuild;
      sfSetReceived(list, p, SF_BASE, 1);
    }
  }
  char* delta = nullptr;
  if ((rc = full("D", &delta)) != 0) return rc;
  TRACE(TR_DELTASTAT, "setDeltaPath: file '%s'.\n", delta);
  p->deltaPath = delta;
  return 0;
}

// Turns the delta file into the restored file in place: its instructions are first copied to the
// rebuild file, then the delta file is overwritten with the result. On success the finished file
// sits at deltaPath, ready for sfRenameToFinalLocation. Base and rebuild files are removed either
// way, the delta file only on failure. With a path missing it returns before touching anything.
int sfReconstructDeltaBase(dcSubfileRestoreList*, dcSubfilePair* p) {
  if (!p || !p->deltaPath || !p->basePath || !p->rebuildPath) return RC_SUBFILE_REBUILD;
  TRACE(TR_DELTASTAT, "reconstructDeltaBase: Reconstructing DELTA/BASE pair\n");
  TRACE(TR_DELTASTAT, "Delta   Path: '%s'\n", p->deltaPath);
  TRACE(TR_DELTASTAT, "Base    Path: '%s'\n", p->basePath);
  TRACE(TR_DELTASTAT, "Rebuild Path: '%s'\n", p->rebuildPath);
  int result = 0;
  // The copy must come first, because dcReconstruct truncates the delta file before writing the
  // output into it.
  int rc = dcReconCopyToTemplate(p->deltaPath, p->rebuildPath);
  if (rc != 0) {
    logError("reconstructDeltaBase: Failed to restore reconstructed delta encoded file: rc = %d\n", rc);
  } else {
    rc = dcReconstruct(p->deltaPath, p->basePath, p->rebuildPath);
    if (rc != 0) logError("reconstructDeltaBase: Failed to reconstruct delta encoded file: rc = %d\n", rc);
  }
  if (rc != 0) {
    // Lack of memory keeps its own code; every other failure becomes RC_SUBFILE_REBUILD, with the
    // detailed code in the log alone.
    if (rc == 102) result = 102;
    else result = RC_SUBFILE_REBUILD;
    logError("reconstructDeltaBase: Failed Delta Path: '%s'\n", p->deltaPath);
    removeFile(p->deltaPath, "reconstructDeltaBase", "delta");
  }
  removeFile(p->basePath, "reconstructDeltaBase", "base");
  removeFile(p->rebuildPath, "reconstructDeltaBase", "rebuild");
  return result;
}

int sfRenameToFinalLocation(dcSubfileRestoreList*, dcSubfilePair* p) {
  if (!p || !p->deltaPath || !p->finalPath) return RC_SUBFILE_REBUILD;
  TRACE(TR_DELTASTAT, "renameToFinalLocation: Renaming to final location\n");
  TRACE(TR_DELTASTAT, "From Path: '%s'\n", p->deltaPath);
  TRACE(TR_DELTASTAT, "To   Path: '%s'\n", p->finalPath);
  // Moves deltaPath, which by now holds the rebuilt file. Only success sets restored, and that
  // flag keeps sfCleanUp away from the pair.
  int rc = psFileRenameEx(p->deltaPath, p->finalPath, 1);
  if (rc == 0) {
    p->restored = 1;
    TRACE(TR_DELTASTAT, "renameToFinalLocation: Restored reconstructed DELTA/BASE pair\n");
    TRACE(TR_DELTASTAT, "renameToFinalLocation: Path: '%s'\n", p->finalPath);
    return 0;
  }
  logError("renameToFinalLocation: Failed to rename reconstructed delta encoded file: rc == %d.\n", rc);
  logError("renameToFinalLocation: Failed Final Path: '%s'\n", p->finalPath);
  if (psFileRemove(p->deltaPath, nullptr) != 0)
    logError("renameToFinalLocation: Couldn't remove delta file: %s\n", p->deltaPath);
  return RC_SUBFILE_REBUILD;
}

// Ends a restore in three passes: report half-received pairs, delete their leftover files, then
// remove the directories. The files have to go first, because Windows does not remove a directory
// that still has entries.
void sfCleanUp(rmRestoreCtx* ctx, dcSubfileRestoreList* list) {
  if (!list) return;
  for (LinkedNode* n = list->pairs->head; n; n = n->next) {
    auto* p = static_cast<dcSubfilePair*>(n->data);
    if (p->done || p->restored || p->skippedNewer || p->skippedByUser || p->finalFailed) continue;
    // True when exactly one component came. With both present the failure was in the rebuild, and
    // with neither there is nothing to report here.
    if ((p->deltaReceived != 0) != (p->baseReceived != 0)) rcReportMissingComponent(ctx, p->finalPath);
  }
  for (LinkedNode* n = list->pairs->head; n; n = n->next) {
    auto* p = static_cast<dcSubfilePair*>(n->data);
    if (p->restored || p->done) continue;
    if (p->baseReceived) {
      removeFile(p->basePath, "deleteListItem", "base");
      removeFile(p->rebuildPath, "deleteListItem", "rebuild");
    }
    if (p->deltaReceived) removeFile(p->deltaPath, "deleteListItem", "delta");
    // Pairs skipped or failed at the final path lose their files like the others, but get no "was
    // not restored" message.
    if (p->skippedNewer || p->skippedByUser || p->finalFailed) continue;
    if (p->deltaReceived || p->baseReceived)
      logError("deleteListItem: File '%s' was not restored\n", p->finalPath ? p->finalPath : "");
    if (p->deltaReceived && p->baseReceived)
      logError("deleteListItem: Both base and delta components were received, but were not reconstructed properly.\n");
    else if (p->deltaReceived)
      logError("deleteListItem: Delta component was received, but not base file.\n");
    else if (p->baseReceived)
      logError("deleteListItem: Base component was received, but not delta file.\n");
  }
  for (LinkedNode* n = list->dirs->head; n; n = n->next) {
    auto* d = static_cast<dcReconDir*>(n->data);
    if (d->removed) continue;
    TRACE(TR_DELTASTAT, "cleanUp: Removing subfile restore directory: %s\n", d->path);
    // RemoveDirectory takes away a link itself, never what it points at.
    int rc = psFileRemoveDir(d->path);
    if (rc != 0) TRACE(TR_DELTASTAT, "cleanUp: Couldn't remove subfile restore directory: rc = %d\n", rc);
    // Set even when the removal failed, so a second clean-up does not try this directory again.
    d->removed = 1;
    // The temporary folder above it goes too once nothing else is in it.
    if (rc == 0) rcRemoveTempDirAbove(d->path);
  }
}

void sfReleasePool(dcSubfileRestoreList* list) {
  if (!list) return;
  // The lists hold pool memory only: clear them before the pool goes.
  lnkClear(list->pairs);
  lnkClear(list->dirs);
  if (list->pool != MEMPOOL_INVALID) mpDestroy(list->pool);
  // A fresh pool makes the list usable for another round. The mode and restarting settings
  // survive, while the directory name is forgotten because its text lay in the old pool.
  list->pool = mpCreate(kPoolKB);
  list->reconDir = nullptr;
  list->reconDirMade = 0;
}

// The id comparisons answer 0 for a match and 1 otherwise, with key pointing at a uint64_t. They
// say nothing about order, so they suit searching but not sorting.
int cmpDeltaId(void* data, void* key) {
  return static_cast<dcSubfilePair*>(data)->deltaId == *static_cast<uint64_t*>(key) ? 0 : 1;
}
int cmpBaseId(void* data, void* key) {
  return static_cast<dcSubfilePair*>(data)->baseId == *static_cast<uint64_t*>(key) ? 0 : 1;
}
int cmpEitherId(void* data, void* key) {
  auto* p = static_cast<dcSubfilePair*>(data);
  uint64_t k = *static_cast<uint64_t*>(key);
  return p->baseId == k || p->deltaId == k ? 0 : 1;
}
// Compares word by word with the first word weighing most: {0,0,1,9,9} comes before {0,0,2,0,0}
// because the third word decides. Comparing instead of subtracting avoids a wrapped difference for
// large values.
int cmpRestOrder(void* a, void* b, void*) {
  const auto* x = static_cast<dcSubfilePair*>(a);
  const auto* y = static_cast<dcSubfilePair*>(b);
  for (int i = 0; i < 5; ++i) {
    if (x->order.word[i] != y->order.word[i]) return x->order.word[i] > y->order.word[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace

dcSubfileRestoreList* dcNewSubfileRestoreList() {
  // The zeroed block also sets the initial state: no directory name, not restarting, mode
  // SF_MODE_IDLE. The caller sets mode before the first setPaths, since the directory name depends
  // on it.
  auto* l = static_cast<dcSubfileRestoreList*>(BXM_CALLOC(1, sizeof(dcSubfileRestoreList)));
  if (!l) return nullptr;
  l->addDelta = sfAddDelta;
  l->addPair = sfAddPair;
  l->findComponent = sfFindComponent;
  l->findByBase = sfFindByBase;
  l->markDone = sfMarkDone;
  l->setPaths = sfSetPaths;
  l->setReceived = sfSetReceived;
  l->cleanUp = sfCleanUp;
  l->releasePool = sfReleasePool;
  l->reconstructDeltaBase = sfReconstructDeltaBase;
  l->renameToFinalLocation = sfRenameToFinalLocation;
  l->setReconDir = sfSetReconDir;
  l->cmpDeltaId = cmpDeltaId;
  l->cmpBaseId = cmpBaseId;
  l->cmpEitherId = cmpEitherId;
  l->cmpDirPath = cmpDirPath;
  l->cmpRestOrder = cmpRestOrder;
  l->pool = mpCreate(kPoolKB);
  l->pairs = lnkCreate(nullptr);
  l->dirs = lnkCreate(nullptr);
  if (l->pool == MEMPOOL_INVALID || !l->pairs || !l->dirs) {
    dcFreeSubfileRestoreList(l);
    return nullptr;
  }
  return l;
}

// Releases memory only. Files and directories on disk stay unless cleanUp ran before, which is how
// a later restart can still find its components.
void dcFreeSubfileRestoreList(dcSubfileRestoreList* list) {
  if (!list) return;
  lnkDestroy(list->pairs);
  lnkDestroy(list->dirs);
  if (list->pool != MEMPOOL_INVALID) mpDestroy(list->pool);
  BXM_FREE(list);
}

void sfSortByRestOrder(dcSubfileRestoreList* list) {
  if (list && lnkCount(list->pairs) > 1) lnkSort(list->pairs, cmpRestOrder, nullptr);
}

// ---- the rebuild ----

int dcReconCopyToTemplate(const char* deltaPath, const char* rebuildPath) {
  TRACE(TR_DELTASTAT, "dcReconCopyToTemplate: copying (%s) to template (%s)\n", deltaPath, rebuildPath);
  DWORD err = 0;
  HANDLE in = psFileOpen(deltaPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &err);
  if (in == INVALID_HANDLE_VALUE) {
    TRACE(TR_DELTASTAT, "dcReconCopyToTemplate: Unable to open file %s for copy.\n", deltaPath);
    return CC_RC_OPEN;
  }
  // A new file: never one that was there before.
  psFileRemove(rebuildPath, nullptr);
  HANDLE out = psFileOpen(rebuildPath, GENERIC_WRITE, 0, CREATE_NEW, 0, &err);
  if (out == INVALID_HANDLE_VALUE) {
    psFileClose(in);
    TRACE(TR_DELTASTAT, "dcReconCopyToTemplate: Unable to open file %s for copy.\n", rebuildPath);
    return CC_RC_OPEN;
  }
  auto* buf = static_cast<unsigned char*>(BXM_ALLOC(kCopyBlock));
  int rc = buf ? 0 : 102;
  while (rc == 0) {
    DWORD e = 0;
    DWORD n = psFileRead(in, buf, kCopyBlock, &e);
    if (e != 0) rc = CC_RC_READ;
    // Zero bytes without an error is the end of the file. After any failure the partial copy stays
    // on disk for sfReconstructDeltaBase to delete.
    if (n == 0 || rc != 0) break;
    if (psFileWrite(out, buf, n, &e) != n) rc = CC_RC_WRITE;
  }
  DC_FREE(buf);
  psFileClose(in);
  psFileClose(out);
  return rc;
}

// Runs the delta's commands in order: 0 ends, 1 to 127 is that many literal bytes, and a set high
// bit copies from the base. Running out of input before the 0 is an error, so a cut-off delta is
// not taken for a complete one. Output already passed to write is not taken back on failure, and
// written then tells how much that was.
int dcReconDecode(const unsigned char* delta, uint64_t deltaLength, const unsigned char* base, uint64_t baseSize,
                  dcReconWriteFn write, void* user, uint64_t* written) {
  uint64_t total = 0;
  if (written) *written = 0;
  if (!delta || deltaLength < 1 || delta[0] != 0xC5) return DC_RC_NOT_DELTA;
  // The byte after the mark is the format's and is not checked.
  uint64_t at = 2;
  int rc = 0;
  for (;;) {
    if (at >= deltaLength) {
      rc = CC_RC_READ;
      break;
    }
    const unsigned char cmd = delta[at++];
    if (cmd == 0) break;
    if (!(cmd & 0x80)) {
      // Position at cannot exceed deltaLength here, so the subtraction does not wrap, whereas
      // adding to at would need an overflow check of its own.
      if (deltaLength - at < cmd) {
        rc = CC_RC_READ;
        break;
      }
      if (write(user, delta + at, cmd) != 0) {
        rc = CC_RC_WRITE;
        break;
      }
      at += cmd;
      total += cmd;
      continue;
    }
    // Operand bytes for each copy form: two, two, three or four for the offset, followed by none,
    // one, one or three for the high part of the length.
    static const unsigned kOperands[4] = {2, 3, 4, 7};
    const unsigned form = (cmd >> 5) & 3;
    if (deltaLength - at < kOperands[form]) {
      rc = CC_RC_READ;
      break;
    }
    const unsigned char* o = delta + at;
    at += kOperands[form];
    // The low five bits of the command are the low part of the length, and the operands add
    // multiples of 32. 0xA3 with operands 00 10 02 is form 1: offset 16 and length 3 + 2 * 32 =
    // 67.
    uint64_t offset = 0, length = cmd & 31u;
    switch (form) {
      case 0: offset = (uint64_t)o[0] << 8 | o[1]; break;
      case 1: offset = (uint64_t)o[0] << 8 | o[1]; length += (uint64_t)o[2] * 32; break;
      case 2: offset = (uint64_t)o[0] << 16 | (uint64_t)o[1] << 8 | o[2]; length += (uint64_t)o[3] * 32; break;
      default:
        offset = (uint64_t)o[0] << 24 | (uint64_t)o[1] << 16 | (uint64_t)o[2] << 8 | o[3];
        length += ((uint64_t)o[4] << 16 | (uint64_t)o[5] << 8 | o[6]) * 32;
        break;
    }
    // The instructions come from the server: a copy must lie inside the base.
    if (offset > baseSize || length > baseSize - offset) {
      rc = CC_RC_READ;
      break;
    }
    while (length > 0) {
      const uint32_t piece = length > (1u << 30) ? (1u << 30) : (uint32_t)length;
      if (write(user, base + offset, piece) != 0) {
        rc = CC_RC_WRITE;
        break;
      }
      offset += piece;
      length -= piece;
      total += piece;
    }
    if (rc != 0) break;
  }
  if (written) *written = total;
  return rc;
}

namespace {

// Collects the decoder's many small pieces into larger writes. Bytes below used are not in the
// file yet, so a final flushWriter is required.
struct fileWriter {
  HANDLE h;
  unsigned char buf[65536];
  uint32_t used;
  int failed;
};

int flushWriter(fileWriter* w) {
  if (w->used == 0) return w->failed;
  DWORD e = 0;
  if (psFileWrite(w->h, w->buf, w->used, &e) != w->used) w->failed = 1;
  // The buffer is emptied even after a short write; failed keeps the error, so later flushes
  // report it too.
  w->used = 0;
  return w->failed;
}

// Returns nonzero on failure, which the decoder turns into CC_RC_WRITE. Pieces as large as the
// buffer bypass it, but only after a flush, or they would land ahead of earlier bytes.
int writeToFile(void* user, const unsigned char* data, uint32_t length) {
  auto* w = static_cast<fileWriter*>(user);
  if (length >= sizeof w->buf) {
    if (flushWriter(w) != 0) return 1;
    DWORD e = 0;
    return psFileWrite(w->h, data, length, &e) == length ? 0 : 1;
  }
  // With 65500 bytes held, 36 are free, so a piece of 100 first flushes the buffer and then starts
  // it anew.
  if (sizeof w->buf - w->used < length && flushWriter(w) != 0) return 1;
  std::memcpy(w->buf + w->used, data, length);
  w->used += length;
  return 0;
}

}  // namespace

// Here outputPath is the delta file and deltaPath the copy of its instructions. The output file
// must already exist, since its times and attributes are read before it is truncated and put back
// afterwards. On failure it may be left empty or partly written, and sfReconstructDeltaBase
// deletes it.
int dcReconstruct(const char* outputPath, const char* basePath, const char* deltaPath) {
  if (!outputPath || !basePath || !deltaPath) return 109;
  TRACE(TR_DELTASTAT, "dcReconstruct: Reconstructing (%s) from (%s) and (%s).\n", outputPath, basePath, deltaPath);
  DWORD err = 0;
  FILETIME times[3] = {};
  {
    HANDLE t = psFileOpen(outputPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, &err);
    if (t == INVALID_HANDLE_VALUE || !GetFileTime(t, &times[0], &times[1], &times[2])) {
      psFileClose(t);
      TRACE(TR_DELTASTAT, "dcReconstruct: unable to open file %s to get timestamp.\n", outputPath);
      return CC_RC_OPEN;
    }
    psFileClose(t);
  }
  fileSpec* spec = ParseBackOperand(outputPath);
  if (!spec) {
    TRACE(TR_DELTASTAT, "dcReconstruct: unable to create fileSpec.\n");
    return 102;
  }
  fioAttrib attr{};
  int rc = fioGetAttrib(spec, &attr, 0);
  if (rc != 0) {
    TRACE(TR_DELTASTAT, "dcReconstruct: unable to obtain attributes for file %s, rc=%d\n", outputPath, rc);
    fmDeleteFileSpec(spec);
    return rc;
  }
  fioSetAttribFlags(spec);
  HANDLE out = psFileOpen(outputPath, GENERIC_READ | GENERIC_WRITE, 0, TRUNCATE_EXISTING, 0, &err);
  // Both start zeroed because the common exit unmaps them even when an earlier step failed and
  // they were not mapped.
  dcMapping base{};
  dcMapping instr{};
  auto* writer = static_cast<fileWriter*>(BXM_ALLOC(sizeof(fileWriter)));
  if (!writer) rc = 102;
  else if (out == INVALID_HANDLE_VALUE) rc = CC_RC_OPEN;
  else if (dcMapWhole(basePath, &base) != 0) rc = CC_RC_MAP;
  else if (dcMapWhole(deltaPath, &instr) != 0) rc = CC_RC_OPEN;
  if (rc == 0) {
    writer->h = out;
    writer->used = 0;
    writer->failed = 0;
    uint64_t bytes = 0;
    rc = dcReconDecode(instr.data, instr.size, base.data, base.size, writeToFile, writer, &bytes);
    // The last partial buffer is written here. A flush error only replaces success, so the
    // decoder's own code is kept when both fail.
    if (flushWriter(writer) != 0 && rc == 0) rc = CC_RC_WRITE;
  }
  DC_FREE(writer);
  if (out != INVALID_HANDLE_VALUE) {
    // This has to follow the last write, which would otherwise move the modification time again.
    SetFileTime(out, &times[0], &times[1], &times[2]);
    psFileClose(out);
  }
  // Reached on failure too, so the attributes read at the start go back whether or not the rebuild
  // worked.
  fioSetAttrib(spec, fioAttrWord(&attr));
  fmDeleteFileSpec(spec);
  dcUnmap(&base);
  dcUnmap(&instr);
  return rc;
}
