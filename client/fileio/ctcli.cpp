// The local file-system table: the file systems this machine can back up,
// from the file-space enumerator or handed in by callers, with what
// fioStatFS found out about them.
#include <cstring>
#include "bxmem.h"
#include "ctobj.h"
#include "fiosubsys.h"
#include "fsinfo.h"
#include "fspec.h"
#include "linklist.h"
#include "mempool.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "psthread.h"
#include "rc.h"
#include "trace.h"

namespace {

constexpr int kPoolKB = 2;

// The list's nodes point to entries that live in the pool together with their texts, and the mutex
// guards both. An entry is not freed singly; it lasts until the table is cleared, loaded again or
// destroyed.
struct CliPriv {
  LinkedList* list;
  int pool;
  pkMutex* mutex;
};

inline nlsStrTable* st() { return nlGetStrTable(); }
// Null for a null table and for one without private data, so callers need a single test.
CliPriv* privOf(ctObject* t) { return t ? static_cast<CliPriv*>(t->priv) : nullptr; }

// Releases only what it acquired: rc keeps the result of the acquire, and -1 stands for a missing
// mutex. Functions that return a code pass a failed rc on.
struct Lock {
  pkMutex* m;
  int rc;
  explicit Lock(pkMutex* mu) : m(mu), rc(mu ? pkMutexAcquire(mu) : -1) {}
  ~Lock() {
    if (rc == 0) pkMutexRelease(m);
  }
};

// A null text is stored as an empty one, so a null result can only mean that the pool gave no
// memory.
char* poolText(int pool, const char* s) { return mpStrdup(pool, s ? s : ""); }

// Drops every entry and starts a fresh pool, so that the table takes new
// entries after a clear as after its creation.
void clearLocked(CliPriv* p) {
  // The caller holds the mutex. The list is emptied before the pool its nodes point into is
  // destroyed. Entry pointers handed out earlier, also those set in a fileSpec, are dead
  // afterwards.
  lnkClear(p->list);
  if (p->pool != MEMPOOL_INVALID) mpDestroy(p->pool);
  // May fail; pool is then MEMPOOL_INVALID, and addEntry refuses new entries until a later clear
  // succeeds.
  p->pool = mpCreate(kPoolKB);
}

// The display name of an entry.
// A catalogue text without its message prefix: it names a file space.
const char* bare(const char* text) {
  // The prefix is 9 characters, "VQS", five more and a space at index 8, and it is dropped only
  // when text follows it.
  if (std::strncmp(text, "VQS", 3) == 0 && std::strlen(text) > 9 && text[8] == ' ') return text + 9;
  return text;
}

// The name is the catalogue's text for an unavailable drive, an alias or a removable disk without
// label, and uncName otherwise. Only catalogue texts go through bare, so a real name that happens
// to begin like a message prefix is kept whole.
bool entryName(int pool, const fsStatInfo* info, char** out) {
  static_assert(NL_OUTBUF_SIZE > FS_TEXT_SIZE, "a name fits the catalogue's buffer");
  char text[NL_OUTBUF_SIZE] = {};
  if (!info->available) {
    // Only the first character, the drive letter, goes into the message: "C:\" is shown as an
    // alias of C:.
    if (info->alias) nlSPrintMsg(text, CT_MSG_ALIAS, info->trueDeviceName[0]);
    else nlSPrintMsg(text, CT_MSG_NOT_AVAILABLE);
  } else if (info->hasLabel || !info->removable) {
    // text starts out zeroed and is larger than FS_TEXT_SIZE, so the copy stays terminated even
    // when uncName fills its limit.
    std::strncpy(text, info->uncName, FS_TEXT_SIZE - 1);
  } else {
    nlSPrintMsg(text, CT_MSG_REMOVABLE_NO_LABEL);
  }
  *out = poolText(pool, info->available && (info->hasLabel || !info->removable) ? text : bare(text));
  return *out != nullptr;
}

// The caller holds the mutex and has checked that the file space is not in the table yet where
// that matters. All texts are copied to the pool, so spec and info may be reused or freed
// afterwards.
int addEntry(CliPriv* p, fileSpec* spec, const fsStatInfo* info, localFsEntry** out) {
  if (p->pool == MEMPOOL_INVALID) return RC_NO_MEMORY;
  auto* e = static_cast<localFsEntry*>(mpAlloc(p->pool, (int)sizeof(localFsEntry)));
  if (!e) return RC_NO_MEMORY;
  std::memset(e, 0, sizeof *e);
  e->self = e;
  if (!entryName(p->pool, info, &e->name)) return RC_NO_MEMORY;
  e->fsType = poolText(p->pool, info->fsType);
  e->delimiter = info->delimiter;
  e->codePage = info->codePage;
  // A letter in the spec wins over the one found by the file system query.
  e->driveLetter = spec->driveLetter ? spec->driveLetter : info->driveLetter;
  e->capacity = info->capacity;
  e->occupancy = info->occupancy;
  e->capacityForDisplay = info->capacityForDisplay;
  e->bytesPerCluster = info->bytesPerCluster;
  e->percentUsed = info->percentUsed;
  e->remote = info->remote;
  e->removable = info->removable;
  e->available = info->available;
  e->hasLabel = info->hasLabel;
  e->alias = info->alias;
  e->isVolMount = info->isVolMount;
  e->word1 = info->word1;
  e->word2 = info->word2;
  e->typeWord = info->typeWord;
  e->isDfsRoot = info->isDfsRoot;
  e->fsName = poolText(p->pool, spec->fs);
  e->serverName = poolText(p->pool, spec->serverName);
  e->targetService = poolText(p->pool, spec->targetService);
  e->isSystemDrive = info->isSystemDrive;
  e->isClusterDisk = info->isClusterDisk;
  // Without a label the pointer stays null from the memset, which the duplicate check below relies
  // on.
  if (info->hasLabel) e->volumeLabel = poolText(p->pool, info->volumeLabel);
  // The copies are tested together before the entry is linked. On failure the list is unchanged,
  // and the pool memory already taken is given back at the next clear.
  if (!e->fsType || !e->fsName || !e->serverName || !e->targetService || (info->hasLabel && !e->volumeLabel))
    return RC_NO_MEMORY;
  e->node = lnkAddTail(p->list, e);
  if (!e->node) return RC_NO_MEMORY;
  fmSetFsEntry(spec, e);
  if (out) *out = e;
  // Compares each pair once, three entries giving three pairs, and marks both sides when the
  // display names agree but the file spaces differ. An entry without a label cannot start the
  // scan. Marks are only set here, never taken back.
  if (e->volumeLabel) {
    for (LinkedNode* a = p->list->head; a; a = a->next)
      for (LinkedNode* b = a->next; b; b = b->next) {
        auto* x = static_cast<localFsEntry*>(a->data);
        auto* y = static_cast<localFsEntry*>(b->data);
        if (st()->strICmp(x->name, y->name) == 0 && st()->strICmp(x->fsName, y->fsName) != 0)
          x->duplicateLabel = y->duplicateLabel = 1;
      }
  }
  return 0;
}

// Ignores case, so "c:" finds "C:". The caller holds the mutex.
localFsEntry* findByFsName(CliPriv* p, const char* fsName) {
  for (LinkedNode* n = p->list->head; n; n = n->next) {
    auto* e = static_cast<localFsEntry*>(n->data);
    if (st()->strICmp(e->fsName, fsName) == 0) return e;
  }
  return nullptr;
}

int ctCliLoad(ctObject* t, uint16_t filterBits) {
  CliPriv* p = privOf(t);
  if (!p) return 109;
  Lock lock(p->mutex);
  if (lock.rc != 0) return lock.rc;
  // The old entries go before the enumeration starts, so a load that fails midway leaves the
  // entries added so far and not the former table.
  clearLocked(p);
  fileSpec* scratch = fmNewFileSpec("", "", "");
  fsEnumerator* en = scratch ? fsEnumCreate(filterBits) : nullptr;
  if (!scratch || !en) {
    fmDeleteFileSpec(scratch);
    return RC_NO_MEMORY;
  }
  auto* info = static_cast<fsStatInfo*>(BXM_ALLOC(sizeof(fsStatInfo)));
  int rc = info ? 0 : RC_NO_MEMORY;
  while (rc == 0) {
    // The record is reused for each file space, so it is wiped to keep one drive's values out of
    // the next.
    std::memset(info, 0, sizeof *info);
    int step = en->fsGetNextFileSpace(en, info, scratch);
    // A drive that is not there is passed over; the next call moves on to the following one.
    if (step == FS_RC_NO_DRIVE) continue;
    if (step != 0) {
      // RC_FINISHED is the normal end and becomes 0, while other codes stop the load and are
      // returned.
      rc = step == RC_FINISHED ? 0 : step;
      break;
    }
    int add = addEntry(p, scratch, info, nullptr);
    if (add != 0 && add != FS_RC_NO_DRIVE) rc = add;
  }
  if (info) BXM_FREE(info);
  fsEnumDestroy(en);
  fmDeleteFileSpec(scratch);
  return rc;
}

int ctCliClear(ctObject* t) {
  CliPriv* p = privOf(t);
  if (!p) return 109;
  Lock lock(p->mutex);
  if (lock.rc != 0) return lock.rc;
  clearLocked(p);
  // The old entries are gone in either case; the error says that there is no pool for new ones.
  return p->pool == MEMPOOL_INVALID ? RC_NO_MEMORY : 0;
}

int ctCliAddLocal(ctObject* t, fileSpec* spec, localFsEntry** entry) {
  CliPriv* p = privOf(t);
  if (!p || !spec) return 109;
  Lock lock(p->mutex);
  if (lock.rc != 0) return lock.rc;
  // A known file space is answered with its stored entry and not queried again, so the values are
  // those of the first request. The spec is linked to that entry just as after an add.
  if (localFsEntry* e = findByFsName(p, spec->fs)) {
    fmSetFsEntry(spec, e);
    if (entry) *entry = e;
    return 0;
  }
  auto* info = static_cast<fsStatInfo*>(BXM_ALLOC(sizeof(fsStatInfo)));
  if (!info) return RC_NO_MEMORY;
  std::memset(info, 0, sizeof *info);
  // Whatever else goes wrong in the query is reported as FS_RC_NO_DRIVE, and no entry is made.
  int rc = fioStatFS(spec, info);
  // An alias drive is described in full: it enters the table so that the
  // registration can refuse it for what it is.
  if (rc == 0 || rc == FS_RC_ALIAS) rc = addEntry(p, spec, info, entry);
  else rc = FS_RC_NO_DRIVE;
  BXM_FREE(info);
  return rc;
}

int ctCliAddVirtual(ctObject* t, fileSpec* spec, fsStatInfo* info, localFsEntry** entry) {
  CliPriv* p = privOf(t);
  if (!p || !spec || !info) return 109;
  Lock lock(p->mutex);
  if (lock.rc != 0) return lock.rc;
  // When the file space is already in the table, the caller's info is ignored and the stored entry
  // is returned.
  if (localFsEntry* e = findByFsName(p, spec->fs)) {
    fmSetFsEntry(spec, e);
    if (entry) *entry = e;
    return 0;
  }
  return addEntry(p, spec, info, entry);
}

int ctCliCount(ctObject* t) {
  CliPriv* p = privOf(t);
  if (!p) return 0;
  Lock lock(p->mutex);
  return lnkCount(p->list);
}

// With the cluster node option on, only fixed cluster disks pass; with it off, cluster disks do
// not pass as fixed ones. A remote DFS root passes whatever the bits are, but only with the option
// off.
bool passes(const localFsEntry* e, uint16_t bits) {
  if (fioGetClusterNodeOpt())
    return (bits & FS_FILTER_FIXED) && !e->remote && !e->removable && e->isClusterDisk;
  if ((bits & FS_FILTER_FIXED) && !e->remote && !e->removable && !e->isClusterDisk) return true;
  if ((bits & FS_FILTER_NETWORK) && e->remote) return true;
  if ((bits & FS_FILTER_REMOVABLE) && e->removable) return true;
  return e->isDfsRoot && e->remote;
}

// A null entry starts at the head; otherwise the walk goes on behind entry, which must still be in
// the table. The mutex is held for one step, not for the whole walk, so a clear in between ends
// the use of entry.
localFsEntry* ctCliNext(ctObject* t, localFsEntry* entry, uint16_t filterBits) {
  CliPriv* p = privOf(t);
  if (!p) return nullptr;
  Lock lock(p->mutex);
  for (LinkedNode* n = entry ? entry->node->next : p->list->head; n; n = n->next) {
    auto* e = static_cast<localFsEntry*>(n->data);
    if (passes(e, filterBits)) return e;
  }
  return nullptr;
}

localFsEntry* ctCliFind(ctObject* t, localFsEntry* entry, const char* name, const char* fsName) {
  CliPriv* p = privOf(t);
  if (!p || !p->list) {
    TRACE_LOG_ERROR(TR_FS, "Corr Table Handle is NULL\n");
    return nullptr;
  }
  Lock lock(p->mutex);
  if (lnkIsEmpty(p->list)) return nullptr;
  // A given entry is handed back as it is, without being looked up, though only when the table is
  // not empty.
  if (entry) return entry;
  if (!name && !fsName) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, CT_MSG_NO_KEY);
    return nullptr;
  }
  for (LinkedNode* n = p->list->head; n; n = n->next) {
    auto* e = static_cast<localFsEntry*>(n->data);
    // name takes precedence and fsName is then not looked at; of several equal names the first in
    // the list wins.
    if (name ? st()->strICmp(e->name, name) == 0 : st()->strICmp(e->fsName, fsName) == 0) return e;
  }
  return nullptr;
}

localFsEntry* ctCliNodeData(ctObject*, LinkedNode* node) { return ctCliEntryOf(node); }
const char* ctCliGetName(ctObject*, localFsEntry* e) { return e ? e->name : nullptr; }
const char* ctCliGetFsName(ctObject*, localFsEntry* e) { return e ? e->fsName : nullptr; }
const char* ctCliGetFsType(ctObject*, localFsEntry* e) { return e ? e->fsType : nullptr; }
// out needs room for three characters; without an entry or a letter it becomes an empty string.
char* ctCliGetDrive(ctObject*, localFsEntry* e, char* out) {
  if (!out) return nullptr;
  out[0] = '\0';
  if (e && e->driveLetter) {
    out[0] = e->driveLetter;
    out[1] = ':';
    out[2] = '\0';
  }
  return out;
}
int32_t ctCliGetMark(ctObject*, localFsEntry* e) { return e ? e->mark : 0; }
void ctCliSetMark(ctObject*, localFsEntry* e, int32_t value) {
  if (e) e->mark = value;
}
int32_t ctCliIsClusterDisk(ctObject*, localFsEntry* e) { return e ? e->isClusterDisk : 0; }

// Filled by position, so the order has to follow the members of ctCliOps. One constant table
// serves all the objects made here.
constexpr ctCliOps kOps = {
    ctCliLoad,    ctCliClear,   ctCliAddLocal,  ctCliAddVirtual, ctCliCount,
    ctCliNext,    ctCliFind,    ctCliNodeData,  ctCliGetName,    ctCliGetFsName,
    ctCliGetFsType, ctCliGetDrive, ctCliGetMark, ctCliSetMark,   ctCliIsClusterDisk,
};

}  // namespace

localFsEntry* ctCliEntryOf(LinkedNode* node) { return node ? static_cast<localFsEntry*>(node->data) : nullptr; }

ctObject* ctCliCreate() {
  auto* t = static_cast<ctObject*>(BXM_ALLOC(sizeof(ctObject)));
  if (!t) return nullptr;
  auto* p = static_cast<CliPriv*>(BXM_ALLOC(sizeof(CliPriv)));
  if (!p) {
    BXM_FREE(t);
    return nullptr;
  }
  p->list = lnkCreate(nullptr);
  p->pool = mpCreate(kPoolKB);
  p->mutex = pkMutexCreate();
  // The three parts are tested together, and whichever were made are released again, so the caller
  // gets a complete table or null.
  if (!p->list || p->pool == MEMPOOL_INVALID || !p->mutex) {
    if (p->list) lnkDestroy(p->list);
    if (p->pool != MEMPOOL_INVALID) mpDestroy(p->pool);
    if (p->mutex) pkMutexDestroy(p->mutex);
    BXM_FREE(p);
    BXM_FREE(t);
    return nullptr;
  }
  t->srv = nullptr;
  t->cli = &kOps;
  t->priv = p;
  return t;
}

void ctCliDestroy(ctObject* t) {
  if (!t) return;
  if (CliPriv* p = privOf(t)) {
    // The list goes before the pool that its nodes point into. No lock is taken, so no other
    // thread may still use the table or its entries.
    lnkDestroy(p->list);
    if (p->pool != MEMPOOL_INVALID) mpDestroy(p->pool);
    pkMutexDestroy(p->mutex);
    BXM_FREE(p);
  }
  BXM_FREE(t);
}
