// The delta-compression object and the subfile policy: the process-wide
// holder, the object's construction, the decision whether a file goes as a
// delta, whole, or whole as a new base, and storing a file as a base.
#include "dcobj.h"
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "ctobj.h"
#include "dcpriv.h"
#include "fileprim.h"
#include "fmt.h"
#include "nlsstr.h"
#include "optblock.h"
#include "sess.h"
#include "trace.h"

namespace {

constexpr uint64_t kThreeMiB = 3145728;
constexpr uint64_t kTwoGiB = 2147483648ull;
constexpr uint64_t kDefaultCache = 10485760;

// Holds the one shared object of the process. The mutex covers count and shared while an object is
// made or released; count is the number of outstanding dc_NewDcObj results.
struct dcGlobal {
  char signature[4];
  psMutex mutex;
  int32_t count;
  dcObject* shared;
};
dcGlobal* gHolder = nullptr;
// When set, this query takes the place of the server's file space table in dc_NewDcObj.
std::atomic<dcFsManagedFn> gFsManaged{nullptr};

bool holderValid() { return gHolder && std::memcmp(gHolder->signature, "Wexo", 4) == 0 && gHolder->count >= 0; }

// Holds the cache lock for a scope, so that early returns release it as well.
struct CacheLock {
  explicit CacheLock(dcObject* dc) : dc_(dc) { dc_->ccLock(dc_, 1); }
  ~CacheLock() { dc_->ccLock(dc_, 0); }
  dcObject* dc_;
};

// The entry is moved to the top of the LRU list first; when that fails, buffer is left unset.
int ccTouchBaseName(dcObject* dc, int32_t key, char* buffer) {
  if (!dc || !dc->priv || !buffer) return CC_RC_BAD_ARG;
  if (int rc = dc->ccLruMoveToTop(dc, key)) return rc;
  return dc->ccFileName(dc, key, 1, buffer);
}

// 0xFF stands for a key without an entry.
int ccGetFileType(dcObject* dc, int32_t key) {
  const ccRecord* r = dc ? dc->ccGetEntry(dc, key) : nullptr;
  return r ? r->type : 0xFF;
}

int ccSetEntryFlag(dcObject* dc, int32_t key, int what) {
  ccRecord* r = dc ? dc->ccGetEntry(dc, key) : nullptr;
  if (!r) return CC_RC_BAD_ARG;
  switch (what) {
    case CC_FLAG_CLEAN: r->dirty = 0; return 0;
    case CC_FLAG_DIRTY: r->dirty = 1; return 0;
    case CC_FLAG_IN_USE: r->inUse = 1; return 0;
    case CC_FLAG_NOT_IN_USE: r->inUse = 0; return 0;
    default: return CC_RC_BAD_ARG;
  }
}

// Stores the delta's share of the file size, cut to whole percent: 1999 of 10000 bytes give 19 and
// so 0.19. An empty file counts as 100 percent. ccShouldDeltaEncode holds the value against
// CC_COMPRESSION_LIMIT.
int ccSetCompression(dcObject* dc, uint64_t deltaSize, uint64_t fileSize, int32_t key) {
  ccRecord* r = dc ? dc->ccGetEntry(dc, key) : nullptr;
  if (!r) return CC_RC_BAD_ARG;
  uint64_t pct;
  if (fileSize == 0)
    pct = 100;
  else if (deltaSize == 0)
    pct = 0;
  else
    pct = 100 * deltaSize / fileSize;
  r->compression = (float)pct / 100.0f;
  return 0;
}

int ccNewDeltaName(dcObject* dc, char* buffer) {
  if (!dc || !dc->priv || !buffer) return CC_RC_BAD_ARG;
  // The lock keeps two threads from drawing the same counter value.
  CacheLock lock(dc);
  // The counter starts again with each run: a name a run that ended early
  // left behind is passed over, since a delta is never written over a file.
  for (int tries = 0;; ++tries) {
    const uint32_t n = dc->priv->deltaCounter++;
    // Counter 26 gives the prefix followed by 0000001a.
    const int len = snprintf(buffer, CC_NAME_SIZE, "%s%.8x", dc->priv->deltaPrefix, n);
    if (len <= 0 || len >= CC_NAME_SIZE) return CC_RC_BAD_ARG;
    // After 4096 names that were taken, the next one is returned without a look at the disk, which
    // bounds the loop.
    if (tries >= 4096 || !psFileExists(buffer)) return 0;
    TRACE(TR_DELTA, "ccNewDeltaName: %s is left from an earlier run; the next name is taken.\n", buffer);
  }
}

// Reads the key back from a cache file name: C:\cache\0000001f.base gives 31. The part between the
// last backslash and the last dot must be one to eight hex digits.
int ccKeyFromName(dcObject* dc, const char* name, int32_t* key) {
  if (!dc || !dc->priv || !name || !key) return CC_RC_BAD_ARG;
  const char* dot = std::strrchr(name, '.');
  if (!dot) return CC_RC_BAD_ARG;
  const char* slash = std::strrchr(name, '\\');
  const char* start = slash && slash < dot ? slash + 1 : name;
  // Eight digits are the most that fit in 32 bits, so v cannot overflow.
  if (start == dot || dot - start > 8) return CC_RC_BAD_KEY_NAME;
  unsigned long v = 0;
  for (const char* c = start; c < dot; ++c) {
    int d = *c >= '0' && *c <= '9' ? *c - '0' : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10 : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10 : -1;
    if (d < 0) return CC_RC_BAD_KEY_NAME;
    v = v * 16 + (unsigned long)d;
  }
  // Checked before the value is narrowed to int32_t, so that the result is a valid index into the
  // table.
  if (v >= (unsigned long)dc->priv->header.slots) return CC_RC_BAD_KEY_NAME;
  *key = (int32_t)v;
  return 0;
}

// Goes through the table by slot and not along the LRU links, which removals change. A failed
// removal does not stop the others; the first error is returned.
int ccDeleteEntries(dcObject* dc, int what, int32_t value) {
  if (!dc || !dc->priv || (what != CC_DELETE_FSID && what != CC_DELETE_KEY && what != CC_DELETE_ALL))
    return CC_RC_BAD_ARG;
  if (TRACE_ON(TR_DELTA)) {
    tracePrintf(ORVA_FILE, __LINE__, "***************************************************\n");
    if (what == CC_DELETE_FSID)
      tracePrintf(ORVA_FILE, __LINE__, "* DELETING CACHE ENTRIES FOR FSID %#8.8x      *\n", (unsigned)value);
    else if (what == CC_DELETE_KEY)
      tracePrintf(ORVA_FILE, __LINE__, "* DELETING CACHE ENTRY %#8.8x                 *\n", (unsigned)value);
    else
      tracePrintf(ORVA_FILE, __LINE__, "* DELETING ALL CACHE ENTRIES                      *\n");
    tracePrintf(ORVA_FILE, __LINE__, "***************************************************\n");
  }
  int first = 0;
  const int32_t slots = dc->priv->header.slots;
  for (int32_t k = 0; k < slots && dc->priv->table; ++k) {
    const ccRecord* r = dc->priv->table[k];
    if (!r) continue;
    // By file space, entries without a path are passed over; by key or for all entries they are
    // removed too.
    const bool match = what == CC_DELETE_ALL || (what == CC_DELETE_KEY && k == value) ||
                       (what == CC_DELETE_FSID && r->fsID == value && r->pathLen > 0);
    if (!match) continue;
    uint64_t bytes = 0;
    int rc = dc->ccRemoveEntry(dc, k, &bytes, 0);
    if (rc && !first) first = rc;
  }
  return first;
}

// Chooses between a delta, the whole file, and the whole file as a new base, with the reason left
// in rc. A new base is the answer when the path has no entry or its entry cannot serve: dirty,
// compressing too badly, of the current epoch or inconsistent. In that case the key's slot is
// marked in use or allocated before returning, ready for ccAddFile.
int ccShouldDeltaEncode(dcObject* dc, const char* path, int logicalGroup, int32_t* key, int* rc,
                        ccChecksum* checksum) {
  int dummy;
  if (!rc) rc = &dummy;
  // Stands in when the caller wants no key back, since the lookups below need one.
  int32_t k = -1;
  if (!key) key = &k;
  if (!dc || !dc->priv || !path) {
    *rc = CC_RC_BAD_ARG;
    return CC_SEND_WHOLE;
  }
  if (logicalGroup) {
    TRACE(TR_DELTA, "ccShouldDeltaEncode: cannot use with logical file groups.\n");
    *rc = CC_RC_LOGICAL_GROUP;
    return CC_SEND_WHOLE;
  }
  // Held to the end, so that the lookup, the checks and the marking of the entry are one step for
  // other threads.
  CacheLock lock(dc);
  *rc = dc->ccFindKey(dc, path, key);
  if (*rc == CC_RC_NO_SLOT) {
    TRACE(TR_DELTA, "ccShouldDeltaEncode: no action - no hash entry available.\n");
    return CC_SEND_WHOLE;
  }
  // An unknown path goes on, as it may become a new base; other errors send the file whole and
  // leave the cache alone.
  if (*rc != CC_RC_KEY_EXISTS && *rc != CC_RC_KEY_NOT_FOUND) {
    TRACE(TR_DELTA, "ccShouldDeltaEncode: file not cached.\n");
    return CC_SEND_WHOLE;
  }
  ccRecord* r = dc->ccGetEntry(dc, *key);
  if (*rc == CC_RC_KEY_NOT_FOUND) {
    TRACE(TR_DELTA, "ccShouldDeltaEncode: file not cached.\n");
  } else if (!r) {
    *rc = CC_RC_MISSING;
    TRACE(TR_DELTA, "ccShouldDeltaEncode: file not cached.\n");
  } else if (r->dirty) {
    *rc = CC_RC_DIRTY;
    TRACE(TR_DELTA, "ccShouldDeltaEncode: dirty entry in hash table.\n");
  } else if (r->compression >= (float)CC_COMPRESSION_LIMIT) {
    *rc = CC_RC_COMPRESSION;
    TRACE(TR_DELTA, "ccShouldDeltaEncode: compression value %f exceeds compression limit %f\n",
          (double)r->compression, CC_COMPRESSION_LIMIT);
  } else if (r->baseEpoch == dc->priv->header.epoch) {
    *rc = CC_RC_SAME_EPOCH;
    // The base was recorded in the epoch that is still current.
    TRACE(TR_DELTA, "ccShouldDeltaEncode: same epoch.\n");
  } else if (dc->ccDbMakeConsistent(dc, &r, checksum) != 0) {
    *rc = CC_RC_INCONSISTENT;
    TRACE(TR_DELTA, "ccShouldDeltaEncode: db inconsistent.\n");
    // The check was given the address of r and may have changed it, so the entry is looked up
    // again.
    r = dc->ccGetEntry(dc, *key);
  } else {
    *rc = 0;
    TRACE(TR_DELTA, "ccShouldDeltaEncode: YES\n");
    r->inUse = 1;
    // The entry stays dirty until it is cleared, for example by ccSetEntryFlag with CC_FLAG_CLEAN.
    // If that does not happen, the next call finds it dirty and asks for a new base.
    r->dirty = 1;
    return CC_SEND_DELTA;
  }
  if (r) {
    r->inUse = 1;
  } else if (int arc = dc->ccAllocateHashEntry(dc, *key)) {
    *rc = arc;
    return CC_SEND_WHOLE;
  }
  return CC_SEND_NEW_BASE;
}

// Stores a file as a base in three stages: under the lock the old entry goes, space is made and
// the new entry is entered; then the data is copied without the lock; then the entry is checked
// again and completed under the lock. The metafile is written last. A failed copy or metafile
// update takes the new entry out again.
int ccAddFile(dcObject* dc, const char* path, int flags, uint64_t size, uint8_t attributes, int32_t fsID,
              int32_t key, ccChecksum* checksum) {
  if (!dc || !dc->priv || !path) return CC_RC_BAD_ARG;
  if (!(attributes & 0x40)) {
    TRACE(TR_DELTA, "ccAddFile: Unable to add file %s to cache; incorrect permissions.\n", path);
    return CC_RC_PERMISSION;
  }
  // The low three bits must be exactly 1; the other bits play no part here.
  if ((attributes & 7) != 1) {
    TRACE(TR_DELTA, "ccAddFile: Unable to add file %s to cache; invalid file type.\n", path);
    return CC_RC_NOT_FILE;
  }
  if (size < 1024) {
    TRACE(TR_DELTA, "ccAddFile: Unable to add file %s to cache; file too small.\n", path);
    return CC_RC_TOO_SMALL;
  }
  const uint64_t cacheSize = dc->priv->header.cacheSize;
  // Above the boundary only block checksums are kept. It is a third of the cache, at most 3 MiB: a
  // 6 MiB cache gives 2 MiB, a 10 MiB cache gives 3 MiB.
  uint64_t boundary = cacheSize / 3 < kThreeMiB ? cacheSize / 3 : kThreeMiB;
  const bool external = TEST_FLAG_ON(TF_BLOCKLIMIT);
  if (external) {
    // The test flag's value is in KiB. Setting the flag also lifts the 2 GiB limit below.
    boundary = (uint64_t)(uint32_t)TEST_FLAG_VALUE(TF_BLOCKLIMIT) * 1024;
    TRACE(TR_DELTA, "ccAddFile: blocking file: external cache boundry = %d.%d\n", (int)(boundary >> 32),
          (int)(uint32_t)boundary);
  }
  const bool blocked = size > boundary;
  if (blocked)
    TRACE(TR_DELTA, "ccAddFile: blocking file: cacheBoundry = %d.%d\n", (int)(boundary >> 32), (int)(uint32_t)boundary);
  if (!external && size > kTwoGiB) {
    TRACE(TR_DELTA, "ccAddFile: Unable to add file %s to cache; file too large.\n", path);
    return CC_RC_TOO_LARGE;
  }
  TRACE(TR_DELTA, "ccAddFile: processing %s with method: %s\n", path,
        blocked ? "block differential" : "byte differential");
  // Takes the cache lock itself, so it is called after the locked scopes have ended.
  auto removeEntry = [&](const char* failText) {
    CacheLock lock(dc);
    uint64_t freed = 0;
    if (dc->ccRemoveEntry(dc, key, &freed, 0) != 0) TRACE(TR_DELTA, failText, path);
  };
  {
    CacheLock lock(dc);
    const ccRecord* r = dc->ccGetEntry(dc, key);
    // An entry without a path is a slot that holds no file yet, so there is nothing to replace.
    if (r && r->pathLen > 0) {
      // Bit 0 of flags permits replacing an existing base.
      if (!(flags & 1)) {
        TRACE(TR_DELTA, "ccAddFile: Hash key %#8.8x already exists; overwrite not specified.\n", (unsigned)key);
        return CC_RC_KEY_EXISTS;
      }
      uint64_t freed = 0;
      if (int rc = dc->ccRemoveEntry(dc, key, &freed, 1)) {
        TRACE(TR_DELTA, "ccAddFile: Error %d removing key %#8.8x\n", rc, (unsigned)key);
        return CC_RC_OLD_ENTRY;
      }
    }
    uint64_t baseBytes = size;
    if (blocked) {
      const uint64_t bs = dc->ccBlockSize(dc, size);
      // Size of the checksum file: 4 bytes for the block size and 32 per block, a partial block
      // included. A file of 5,000,000 bytes in blocks of 4096 has 1221 blocks and needs 39076
      // bytes.
      baseBytes = 4 + 32 * (size / bs + (size % bs ? 1 : 0));
    }
    const uint64_t need = dc->ccSpaceNeeded(dc, baseBytes);
    // The old entry was removed first, so the space it gave back is already counted here.
    if (need > 0) {
      if (need > cacheSize) TRACE(TR_DELTA, "ccAddFile: File needs more space then available on cahce.\n");
      if (int rc = dc->ccReclaim(dc, need)) {
        TRACE(TR_DELTA, "ccAddFile: Error %d in ccReclaim().\n", rc);
        return rc;
      }
    }
    // The entry is made before the copy, so the key is taken while the lock is open.
    if (int rc = dc->ccNewEntry(dc, path, size, fsID, key)) return rc;
  }
  TRACE(TR_DELTA, "ccAddFile: added new hash key: %#8.8x for path: %s\n", (unsigned)key, path);
  uint64_t written = 0;
  if (blocked) {
    if (int rc = dc->ccBlockCopy(dc, key, size, path, &written)) {
      TRACE(TR_DELTA, "ccAddFile: Error %d from ccBlockCopy().\n", rc);
      removeEntry("ccAddFile: Failed to clean database entry.\n");
      return rc;
    }
  } else {
    if (int rc = dc->ccCacheFileCopy(dc, key, path, &written)) {
      TRACE(TR_DELTA, "ccAddFile: Unable to copy file %s into client cache.\n", path);
      removeEntry("ccAddFile: Failed to clean database entry for file %s\n");
      return rc;
    }
  }
  {
    CacheLock lock(dc);
    ccRecord* r = dc->ccGetEntry(dc, key);
    // Another thread may have removed or replaced the entry while the file was copied without the
    // lock.
    if (!dc->ccEntryValid(dc, key, path, r)) {
      TRACE(TR_DELTA, "ccAddFile: entry at key %#8.8x no longer valid.\n", (unsigned)key);
      return CC_RC_INVALID;
    }
    // Charged with the bytes really written, not with the estimate used for reclaiming.
    dc->ccAdjustAttr(dc, 1, CC_ATTR_BYTES_USED, written);
    r->type = blocked ? CC_BLOCKED_FILE : CC_CACHED_FILE;
    r->baseSize = written;
  }
  if (int rc = dc->ccUpdateMetaFile(dc, key, checksum)) {
    TRACE(TR_DELTA, "ccAddFile: Error %d updating metafile for key %d\n", rc, (int)key);
    removeEntry("ccAddFile: Failed to clean database entry for file %s\n");
    return rc;
  }
  return 0;
}

// Calls between the modules go through these pointers. The object comes zeroed from the allocator,
// so a member that is not set here stays null and cannot be called.
void fillTable(dcObject* o) {
  o->dcBlock2Delta = dcBlock2Delta;
  o->ccEmitBlockLiteral = ccEmitBlockLiteral;
  o->ccAddFile = ccAddFile;
  o->ccAllocateHashEntry = ccAllocateHashEntry;
  o->ccTouchBaseName = ccTouchBaseName;
  o->ccBlockCache = ccBlockCache;
  o->ccBlockCopy = ccBlockCopy;
  o->ccHashFree = ccHashFree;
  o->ccCacheFileCopy = ccCacheFileCopy;
  o->ccFindKey = ccFindKey;
  o->ccGetFileType = ccGetFileType;
  o->ccHashFile = ccHashFile;
  o->ccHashInit = ccHashInit;
  o->ccHashEqual = ccHashEqual;
  o->ccEntryIsEmpty = ccEntryIsEmpty;
  o->ccSetEntryFlag = ccSetEntryFlag;
  o->ccLock = ccLock;
  o->ccNewEntry = ccNewEntry;
  o->ccNextEpoch = ccNextEpoch;
  o->ccKeyFromName = ccKeyFromName;
  o->ccFreeEntry = ccFreeEntry;
  o->ccRemoveFiles = ccRemoveFiles;
  o->ccSetCompression = ccSetCompression;
  o->ccUpdateMetaFile = ccUpdateMetaFile;
  o->ccCheckMetaFile = ccCheckMetaFile;
  o->ccDbChangeSize = ccDbChangeSize;
  o->ccDbLoad = ccDbLoad;
  o->ccDbMakeConsistent = ccDbMakeConsistent;
  o->ccDbSave = ccDbSave;
  o->ccDbVerify = ccDbVerify;
  o->dcEmitLiteral = dcEmitLiteral;
  o->dcEmitCopy = dcEmitCopy;
  o->dcEmitEnd = dcEmitEnd;
  o->fixupQueueCopy = fixupQueueCopy;
  o->fixupFlush = fixupFlush;
  o->fixupEmit = fixupEmit;
  o->fixupInit = fixupInit;
  o->fixupFree = fixupFree;
  o->ccDeleteEntries = ccDeleteEntries;
  o->ccBlockSize = ccBlockSize;
  o->ccGetAttr = ccGetAttr;
  o->ccGetAttr64 = ccGetAttr64;
  o->ccNewDeltaName = ccNewDeltaName;
  o->ccGetEntry = ccGetEntry;
  o->ccViewSize = ccViewSize;
  o->ccAdjustAttr = ccAdjustAttr;
  o->ccSetAttr = ccSetAttr;
  o->ccSetEntry = ccSetEntry;
  o->ccEntryValid = ccEntryValid;
  o->ccRemoveEntry = ccRemoveEntry;
  o->ccLruPush = ccLruPush;
  o->ccLruMoveToTop = ccLruMoveToTop;
  o->ccLruReset = ccLruReset;
  o->ccLruUnlink = ccLruUnlink;
  o->ccSpaceNeeded = ccSpaceNeeded;
  o->ccLruVerify = ccLruVerify;
  o->ccReclaim = ccReclaim;
  o->dcHPCPDiff = dcHPCPDiff;
  o->ccFileName = ccFileName;
  o->ccFileSize = ccFileSize;
  o->ccKeyToHex = ccKeyToHex;
  o->ccShouldDeltaEncode = ccShouldDeltaEncode;
}

// The session's own options come first; the current option block serves when there is no session
// or it has none.
const optionBlock* optionsOf(sess* s) {
  if (s && s->sessGetOptionBlock)
    if (const optionBlock* b = s->sessGetOptionBlock(s)) return b;
  return optGetCurrentOptionBlock();
}

}  // namespace

dcObject* dcCreateObject(const char* cacheDir, uint64_t cacheSize, int32_t windowLen, int32_t modulus) {
  // The 20 spare characters cover the longest name built below: the backslash and .client_cache_db
  // take 17, and the terminator one more.
  if (!cacheDir || nlGetStrTable()->strLen(cacheDir) + 20 >= CC_NAME_SIZE) return nullptr;
  auto* o = static_cast<dcObject*>(BXM_CALLOC(1, sizeof(dcObject)));
  if (!o) return nullptr;
  o->priv = static_cast<dcPriv*>(BXM_CALLOC(1, sizeof(dcPriv)));
  if (!o->priv) {
    BXM_FREE(o);
    return nullptr;
  }
  fillTable(o);
  dcPriv* p = o->priv;
  if (psMutexCreate(&p->cacheMutex) != 0) {
    BXM_FREE(p);
    BXM_FREE(o);
    return nullptr;
  }
  p->header.version = CC_DB_VERSION;
  p->header.records = 0;
  // One slot for each KiB of cache: 10 MiB give 10240 slots.
  p->header.slots = (int32_t)(cacheSize / 1024);
  p->header.cacheSize = cacheSize;
  p->header.bytesUsed = 0;
  // -1 marks the end of the LRU list, as 0 is a valid key.
  p->header.lruTop = p->header.lruBottom = -1;
  p->windowLen = windowLen;
  p->modulus = modulus;
  // Zeroed memory would look like an open handle to dcDestroyObject.
  p->db = INVALID_HANDLE_VALUE;
  snprintf(p->cacheDir, sizeof p->cacheDir, "%s", cacheDir);
  // A folder given with its closing backslash ("C:\\cache\\"): the names
  // below add their own, and a doubled one names no file.
  const size_t dirLen = strlen(p->cacheDir);
  if (dirLen > 1 && p->cacheDir[dirLen - 1] == '\\') p->cacheDir[dirLen - 1] = '\0';
  snprintf(p->dbName, sizeof p->dbName, "%s\\.client_cache_db", p->cacheDir);
  snprintf(p->deltaPrefix, sizeof p->deltaPrefix, "%s\\.d", p->cacheDir);
  snprintf(p->baseSuffix, sizeof p->baseSuffix, ".base");
  snprintf(p->metaSuffix, sizeof p->metaSuffix, ".meta");
  return o;
}

// Frees without saving; dc_FreeDcObj calls ccDbSave beforehand. It also serves to undo a
// half-finished dc_NewDcObj.
void dcDestroyObject(dcObject* o) {
  if (!o) return;
  if (o->priv) {
    dcPriv* p = o->priv;
    if (p->db != INVALID_HANDLE_VALUE) psFileClose(p->db);
    // Works on o->priv, so it must run before that is freed.
    ccHashFree(o);
    for (ccFsNode* n = p->fsList; n;) {
      ccFsNode* next = n->next;
      BXM_FREE(n);
      n = next;
    }
    psMutexDestroy(&p->cacheMutex);
    BXM_FREE(p);
  }
  BXM_FREE(o);
}

// Tests and sets gHolder without a lock, so it has to run before other threads use the cache. If
// it fails, gHolder stays null and dc_NewDcObj answers 131.
void dc_InitDcGlobal() {
  if (gHolder) return;
  auto* g = static_cast<dcGlobal*>(BXM_CALLOC(1, sizeof(dcGlobal)));
  if (!g) return;
  if (psMutexCreate(&g->mutex) != 0) {
    BXM_FREE(g);
    return;
  }
  std::memcpy(g->signature, "Wexo", 4);
  gHolder = g;
}

// Frees the holder but not the shared object, so the last dc_FreeDcObj has to come first.
void dc_TermDcGlobal() {
  if (!gHolder) return;
  psMutexDestroy(&gHolder->mutex);
  BXM_FREE(gHolder);
  gHolder = nullptr;
}

int dc_RefCount() { return gHolder ? gHolder->count : 0; }

void dcSetFsManagedQuery(dcFsManagedFn fn) { gFsManaged.store(fn); }

// The first caller builds the object, and later ones get the same pointer with the count raised,
// whatever session or mode they pass. Each successful call needs one dc_FreeDcObj. The mutex is
// held throughout, so a second caller waits until the cache is loaded and pruned.
dcObject* dc_NewDcObj(sess* session, int mode, int* rc) {
  int dummy;
  if (!rc) rc = &dummy;
  const optionBlock* b = optionsOf(session);
  if (!b || b->subfileBackup != 1) {
    *rc = CC_RC_NOT_ENABLED;
    return nullptr;
  }
  if (!holderValid()) {
    *rc = 131;
    return nullptr;
  }
  psMutexLock(&gHolder->mutex);
  // Releases the mutex on each of the returns below.
  struct Unlock {
    ~Unlock() { psMutexUnlock(&gHolder->mutex); }
  } unlock;
  if (gHolder->count > 0) {
    ++gHolder->count;
    *rc = 0;
    return gHolder->shared;
  }
  char dir[CC_NAME_SIZE];
  if (b->subfileCachePath[0])
    snprintf(dir, sizeof dir, "%s", b->subfileCachePath);
  else
    psGetCacheDir(dir, PS_CACHE_DIR_SIZE);
  if (nlGetStrTable()->strLen(dir) + 20 >= CC_NAME_SIZE) {
    *rc = CC_RC_NO_DIR;
    return nullptr;
  }
  // A size of 0 in the options means the default of 10 MiB.
  const uint64_t size = b->subfileCacheSize ? b->subfileCacheSize : kDefaultCache;
  dcObject* o = dcCreateObject(dir, size, b->deltaWindowLen, b->deltaModulus);
  if (!o) {
    *rc = 102;
    return nullptr;
  }
  if (!psFileExists(dir)) {
    if (psMakeDir(dir) != 0) {
      dcDestroyObject(o);
      *rc = CC_RC_NO_DIR;
      return nullptr;
    }
    ccMakeOwnerOnly(dir);
  }
  const bool isNew = !psFileExists(o->priv->dbName);
  unsigned char header[CC_DB_HEADER_SIZE];
  // Without a database file a new cache is set up; otherwise the stored header and entries are
  // loaded.
  int r = isNew ? DcNewCache(o) : o->ccDbLoad(o, header, sizeof header);
  if (r != 0) {
    dcDestroyObject(o);
    *rc = r;
    return nullptr;
  }
  dcFsManagedFn managed = gFsManaged.load();
  ctObject* table = nullptr;
  // The table is needed for pruning an existing cache, and not when a query function is set or
  // mode has bit 0 or bit 2.
  if (!isNew && !(mode & 5) && !managed && session) {
    // The server's file spaces of the session's node.
    const char* node = session->sessGetStr ? session->sessGetStr(session, SA_NODENAME) : nullptr;
    table = ctSrvCreate(node ? node : "");
    if (table && table->srv->ctSrvLoad(session, table) != 0) {
      TRACE(TR_DELTA, "dc_NewDcObj: the server's file spaces cannot be loaded; no entry is pruned.\n");
      ctSrvDestroy(table);
      // Pruning is given up here, since with an empty table every file space would look unknown
      // and its entries would be deleted.
      table = nullptr;
    }
  }
  if (!isNew && !(mode & 5) && (managed || table)) {
    for (ccFsNode* n = o->priv->fsList; n; n = n->next) {
      // The query function takes precedence over the table; any result other than 0 keeps the
      // entries of this file space.
      const int held = managed ? managed(session, n->fsID)
                                : table->srv->ctSrvFind(table, (uint32_t)n->fsID, nullptr) != nullptr;
      if (held != 0) continue;
      TRACE(TR_DELTA, "fsID %d not being managed by server; delete from cache.\n", (int)n->fsID);
      if (int drc = o->ccDeleteEntries(o, CC_DELETE_FSID, n->fsID)) {
        TRACE(TR_DELTA, "Error deleting cache entries!\n");
        if (table) ctSrvDestroy(table);
        dcDestroyObject(o);
        *rc = drc;
        return nullptr;
      }
    }
  }
  if (table) ctSrvDestroy(table);
  // A loaded database brings the size it was saved with, which is now brought to the configured
  // one.
  o->ccDbChangeSize(o, o->priv->header.cacheSize, size);
  TRACE(TR_DELTA, "dc_NewDcObj: created new delta compression object:\n");
  TRACE(TR_DELTA, "   db entries: %d\n   cache size: %d.%d\n   epoch     : %d\n   cache path: %s\n   db name   : %s\n",
        (int)o->priv->header.records, (int)(o->priv->header.cacheSize >> 32), (int)(uint32_t)o->priv->header.cacheSize,
        (int)o->priv->header.epoch, o->priv->cacheDir, o->priv->dbName);
  // Set last, so that a failure above leaves the count at 0 and the next call starts afresh.
  gHolder->count = 1;
  gHolder->shared = o;
  *rc = 0;
  return o;
}

// obj is not looked at, since callers share one object. With two users the first call lowers the
// count to 1, and the second saves the database and destroys the object.
void dc_FreeDcObj(dcObject* obj) {
  if (!holderValid() || gHolder->count <= 0) return;
  psMutexLock(&gHolder->mutex);
  if (gHolder->count == 1) {
    dcObject* o = gHolder->shared;
    if (o) {
      // Saving needs the live object, so it comes before the destruction.
      o->ccDbSave(o);
      dcDestroyObject(o);
    }
    gHolder->shared = nullptr;
    gHolder->count = 0;
  } else {
    --gHolder->count;
  }
  psMutexUnlock(&gHolder->mutex);
}

// ---- SHOW CACHE ----

namespace {

void out(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void out(const char* fmt, ...) {
  // Long enough for a path with its label; anything longer is cut by vsnprintf.
  char line[CC_NAME_SIZE + 64];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  pkFputs(line, stdout);
}

// The text may lie in buf, so it has to be used before buf is filled again. The callers print each
// size before formatting the next.
const char* sizeText(uint64_t v, char* buf) {
  const char* t = fmtByteSize((uint32_t)v, (uint32_t)(v >> 32), buf, 8);
  return t ? t : "";
}

}  // namespace

// Returns the key of the next entry, so that dc_ShowCacheInfo can follow the list; -1 ends it and
// is also the answer for a missing entry.
int32_t dc_ShowCacheEntry(dcObject* dc, int32_t key) {
  const ccRecord* r = dc ? dc->ccGetEntry(dc, key) : nullptr;
  if (!r) return -1;
  char buf[FMT_BYTESIZE_SIZE];
  out("Hash Index    : %d (%#8.8x)\n", (int)key, (unsigned)key);
  out("Next Index    : %d\n", (int)r->next);
  out("Prev Index    : %d\n", (int)r->prev);
  out("Dirty         : %s\n", r->dirty ? "YES" : "no");
  out("Compression   : %f\n", (double)r->compression);
  out("fsID          : %d\n", (int)r->fsID);
  out("Base Epoch    : %d\n", (int)r->baseEpoch);
  out("File Type     : %s\n", r->type == CC_CACHED_FILE    ? "CC_CACHED_FILE"
                              : r->type == CC_BLOCKED_FILE ? "CC_BLOCKED_FILE"
                                                           : "Unknown");
  if (r->type == CC_BLOCKED_FILE) {
    const uint64_t blocks = r->baseSize > 4 ? (r->baseSize - 4) / 32 : 0;
    // The block size is not stored in the entry, so it is worked out again. A base of 39076 bytes
    // has 1221 blocks; 5,000,000 / 1221 gives 4095, as the last block is short, and the loop
    // raises that to 4096, which divides 65536.
    uint64_t bs = blocks ? r->fileBytes / blocks : 0;
    const uint64_t g = psGetAllocGranularity();
    if (bs && g > bs)
      while (g % bs) ++bs;
    out("Block Size    : %d\n", (int)bs);
  }
  out("Base Size     : %s\n", sizeText(r->baseSize, buf));
  out("File Bytes    : %s\n", sizeText(r->fileBytes, buf));
  out("Path Name     : %s\n", r->path ? r->path : "");
  out("\n");
  return r->next;
}

// Key -1 shows the header values, 0 adds the entries in LRU order, and another key shows that
// entry alone. Entry 0 is therefore seen in the full list and not by itself.
int dc_ShowCacheInfo(sess* session, int32_t key) {
  int rc = 0;
  dcObject* dc = dc_NewDcObj(session, DC_MODE_DISPLAY, &rc);
  if (!dc) {
    out("Unable to create delta compression object.\n");
    return rc;
  }
  // Refers into the object, so it must not be used after dc_FreeDcObj, which may destroy it.
  const ccDbHeader& h = dc->priv->header;
  char buf[FMT_BYTESIZE_SIZE];
  out("delta compression client cache information\n");
  out("------------------------------------------\n");
  if (key != -1 && key != 0) {
    dc_ShowCacheEntry(dc, key);
    // The early return gives back its reference too; otherwise the count would not reach 0 and the
    // database would not be saved.
    dc_FreeDcObj(dc);
    return 0;
  }
  out("Cache Path    : %s\n", dc->priv->cacheDir);
  out("Cache Version : %#4.4x\n", (unsigned)h.version);
  out("Cache Entries : %d\n", (int)h.slots);
  out("Num. Records  : %d\n", (int)h.records);
  out("Cache Size    : %s\n", sizeText(h.cacheSize, buf));
  out("Bytes Used    : %s\n", sizeText(h.bytesUsed, buf));
  out("Current Epoch : %d\n", (int)h.epoch);
  out("LRU Stack Top : %d\n", (int)h.lruTop);
  out("LRU Stack Bot : %d\n", (int)h.lruBottom);
  out("\n");
  if (key == 0) {
    int32_t k = h.lruTop;
    // The step limit ends the walk even if damaged links form a circle.
    for (int32_t steps = 0; k != -1 && steps < h.slots; ++steps) k = dc_ShowCacheEntry(dc, k);
  }
  dc_FreeDcObj(dc);
  return 0;
}
