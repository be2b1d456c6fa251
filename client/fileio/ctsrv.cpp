// The server file-space table: the node's file spaces as the backup server
// holds them, loaded with the file-space query and kept current by
// registration.
#include <algorithm>
#include <cstring>
#include "bxmem.h"
#include "ctobj.h"
#include "fsinfo.h"
#include "fspec.h"
#include "fsreg.h"
#include "fsverbs.h"
#include "linklist.h"
#include "mempool.h"
#include "nlsstr.h"
#include "psthread.h"
#include "rc.h"
#include "trace.h"

namespace {

constexpr int kPoolKB = 2;
constexpr int kNoMemoryInsert = 56;

struct SrvPriv {
  LinkedList* list;
  int pool;
  pkMutex* mutex;
  char* nodeName;  // bxmem
};

inline nlsStrTable* st() { return nlGetStrTable(); }
SrvPriv* privOf(ctObject* t) { return t ? static_cast<SrvPriv*>(t->priv) : nullptr; }

struct Lock {
  pkMutex* m;
  int rc;
  explicit Lock(pkMutex* mu) : m(mu), rc(mu ? pkMutexAcquire(mu) : -1) {}
  ~Lock() {
    if (rc == 0) pkMutexRelease(m);
  }
};

char* poolText(int pool, const char* s, size_t max) {
  size_t n = s ? strnlen(s, max) : 0;
  auto* p = static_cast<char*>(mpAlloc(pool, (int)n + 1));
  if (!p) return nullptr;
  if (n) std::memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

int addEntry(SrvPriv* p, const fsQueryRecord* q) {
  auto* e = static_cast<serverFsEntry*>(mpAlloc(p->pool, (int)sizeof(serverFsEntry)));
  if (!e) return RC_NO_MEMORY;
  std::memset(e, 0, sizeof *e);
  e->fsID = q->fsID;
  e->name = poolText(p->pool, q->name, CT_NAME_MAX);
  e->fsType = poolText(p->pool, q->fsType, CT_TYPE_SIZE - 1);
  if (!e->name || !e->fsType) return RC_NO_MEMORY;
  if (q->fsInfo) std::memcpy(e->fsInfo, q->fsInfo, CT_FSINFO_SIZE);
  e->delimiter = q->delimiter;
  e->codePage = q->codePage;
  e->backupDate1 = q->backupDate1;
  e->backupDate2 = q->backupDate2;
  e->incrImageDate = q->incrImageDate;
  if (std::strncmp(e->name, "\\\\", 2) == 0 || std::strcmp(e->name, FS_SYSTEM_OBJECT) == 0) {
    e->localName = e->name;
  } else {
    char drive[3] = {(char)(e->fsInfo[CT_FSINFO_SIZE - 1] + 64), ':', '\0'};
    e->localName = poolText(p->pool, drive, 2);
    if (!e->localName) return RC_NO_MEMORY;
  }
  if (TRACE_ON(TR_FS)) {
    char date[32] = {}, time[32] = {};
    dateToText(&e->backupDate1, date, time);
    char letter = e->fsInfo[CT_FSINFO_SIZE - 1] ? (char)(e->fsInfo[CT_FSINFO_SIZE - 1] + 64) : '-';
    traceFlagMsg(ORVA_FILE, __LINE__, TR_FS, CT_MSG_ENTRY, e->name, (unsigned)e->fsID, date, letter);
  }
  e->node = lnkAddTail(p->list, e);
  return e->node ? 0 : RC_NO_MEMORY;
}

void clearLocked(SrvPriv* p) {
  lnkClear(p->list);
  mpDestroy(p->pool);
  p->pool = mpCreate(kPoolKB);
}

serverFsEntry* findById(SrvPriv* p, uint32_t id) {
  for (LinkedNode* n = p->list->head; n; n = n->next) {
    auto* e = static_cast<serverFsEntry*>(n->data);
    if (e->fsID == id) return e;
  }
  return nullptr;
}

// Reads one answer into the record's buffers.
int readAnswer(sess* s, fsQueryRecord* q, char* name, size_t nameSize) {
  uint16_t infoLength = 0;
  return fsVerbs()->cuFSQryResp(s, name, nameSize, &q->fsID, q->fsType, CT_TYPE_SIZE, q->fsInfo, &infoLength,
                                &q->delimiter, &q->codePage, &q->backupDate1, &q->backupDate2,
                                &q->incrImageDate);
}

int ctSrvLoad(sess* s, ctObject* t) {
  SrvPriv* p = privOf(t);
  if (!p) return 109;
  Lock lock(p->mutex);
  if (lock.rc != 0) return lock.rc;
  if (!lnkIsEmpty(p->list)) clearLocked(p);
  if (p->pool == MEMPOOL_INVALID) return RC_NO_MEMORY;
  int rc = fsVerbs()->cuFSQry(s, p->nodeName, "*");
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, CT_MSG_QUERY_FAILED);
    return rc;
  }
  char name[CT_NAME_MAX + 1];
  char type[CT_TYPE_SIZE];
  uint8_t info[CT_FSINFO_SIZE];
  for (;;) {
    fsQueryRecord q = {};
    q.name = name;
    q.fsType = type;
    q.fsInfo = info;
    std::memset(name, 0, sizeof name);
    std::memset(type, 0, sizeof type);
    std::memset(info, 0, sizeof info);
    rc = readAnswer(s, &q, name, sizeof name);
    if (rc == FS_RC_NO_MATCH || rc == RC_FINISHED) return 0;
    if (rc != 0) {
      clearLocked(p);
      traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, CT_MSG_LOAD_FAILED, rc);
      return rc;
    }
    // File spaces of other platforms are not ours.
    if (q.delimiter != 0 && q.delimiter != '\\') continue;
    if (addEntry(p, &q) != 0) {
      traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, CT_MSG_NO_MEMORY, kNoMemoryInsert);
      // Read the rest of the answers so that the session stays in step.
      for (int more = 0; more == 0;) more = readAnswer(s, &q, name, sizeof name);
      clearLocked(p);
      return RC_NO_MEMORY;
    }
  }
}

int ctSrvClear(ctObject* t) {
  SrvPriv* p = privOf(t);
  if (!p) return 109;
  Lock lock(p->mutex);
  if (lock.rc != 0) return lock.rc;
  clearLocked(p);
  return p->pool == MEMPOOL_INVALID ? RC_NO_MEMORY : 0;
}

int addRegistered(sess* s, ctObject* t, const char* fsName, uint8_t driveNumber, uint32_t* fsID, fileSpec* spec,
                  fsQueryRecord* caller, fsStatInfo* info) {
  SrvPriv* p = privOf(t);
  if (!p) return 109;
  Lock lock(p->mutex);
  if (lock.rc != 0) return lock.rc;
  char name[CT_NAME_MAX] = {};
  char type[CT_TYPE_SIZE] = {};
  uint8_t fsInfo[CT_FSINFO_SIZE] = {};
  fsQueryRecord own = {};
  fsQueryRecord* q = caller ? caller : &own;
  if (!caller) {
    std::strncpy(name, fsName ? fsName : "", sizeof name - 1);
    own.name = name;
    own.driveNumber = driveNumber;
    own.fsType = type;
    own.fsInfo = fsInfo;
    own.delimiter = spec ? (uint8_t)spec->delimiter : '\\';
  }
  int rc = caller ? fsRegisterVirtualFS(s, q, spec, info) : fsRegisterFilespace(s, q, spec);
  if (fsID) *fsID = q->fsID;
  if (rc == FS_RC_NO_MATCH) return FS_RC_NOT_AVAILABLE;
  if (rc != 0) return rc;
  serverFsEntry* old = findById(p, q->fsID);
  if (old && q->isNew) {
    lnkRemove(p->list, old->node);
    old = nullptr;
  }
  if (!old) return addEntry(p, q);
  return 0;
}

int ctSrvAddRegistered(sess* s, ctObject* t, const char* fsName, uint8_t driveNumber, uint32_t* fsID,
                       fileSpec* spec) {
  return addRegistered(s, t, fsName, driveNumber, fsID, spec, nullptr, nullptr);
}

int ctSrvAddVirtual(sess* s, ctObject* t, const char*, uint8_t, uint32_t* fsID, fileSpec* spec,
                    fsQueryRecord* query, fsStatInfo* info) {
  if (!query) return 109;
  return addRegistered(s, t, nullptr, 0, fsID, spec, query, info);
}

int ctSrvCount(ctObject* t) {
  SrvPriv* p = privOf(t);
  if (!p) return 0;
  Lock lock(p->mutex);
  return lnkCount(p->list);
}

serverFsEntry* ctSrvNext(ctObject* t, serverFsEntry* entry) {
  SrvPriv* p = privOf(t);
  if (!p) return nullptr;
  Lock lock(p->mutex);
  LinkedNode* n = entry ? entry->node->next : p->list->head;
  return n ? static_cast<serverFsEntry*>(n->data) : nullptr;
}

serverFsEntry* ctSrvFind(ctObject* t, uint32_t fsID, const char* name) {
  SrvPriv* p = privOf(t);
  if (!p || !p->list) {
    TRACE_LOG_ERROR(TR_FS, "Corr Table Handle is NULL\n");
    return nullptr;
  }
  Lock lock(p->mutex);
  if (lnkIsEmpty(p->list)) return nullptr;
  if (fsID != 0) return findById(p, fsID);
  if (!name) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, CT_MSG_NO_KEY);
    return nullptr;
  }
  for (LinkedNode* n = p->list->head; n; n = n->next) {
    auto* e = static_cast<serverFsEntry*>(n->data);
    if (st()->strICmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

uint32_t ctSrvGetFsID(ctObject*, serverFsEntry* e) { return e ? e->fsID : 0; }
const char* ctSrvGetName(ctObject*, serverFsEntry* e) { return e ? e->name : nullptr; }
const char* ctSrvGetLocalName(ctObject*, serverFsEntry* e) { return e ? e->localName : nullptr; }
const char* ctSrvGetFsType(ctObject*, serverFsEntry* e) { return e ? e->fsType : nullptr; }
char* ctSrvGetDrive(ctObject*, serverFsEntry* e, char* out) {
  if (!out) return nullptr;
  out[0] = '\0';
  if (!e) return out;
  out[0] = (char)(e->fsInfo[CT_FSINFO_SIZE - 1] + 64);
  out[1] = ':';
  out[2] = '\0';
  return out;
}
DateTime* ctSrvGetDate1(DateTime* out, ctObject*, serverFsEntry* e) {
  if (out && e) *out = e->backupDate1;
  return out;
}
DateTime* ctSrvGetDate2(DateTime* out, ctObject*, serverFsEntry* e) {
  if (out && e) *out = e->backupDate2;
  return out;
}
DateTime* ctSrvGetImageDate(DateTime* out, ctObject*, serverFsEntry* e) {
  if (out && e) *out = e->incrImageDate;
  return out;
}

serverFsEntry** ctSrvSortedEntries(ctObject* t) {
  SrvPriv* p = privOf(t);
  if (!p) return nullptr;
  Lock lock(p->mutex);
  int n = lnkCount(p->list);
  if (n <= 0) return nullptr;
  auto** a = static_cast<serverFsEntry**>(BXM_ALLOC(sizeof(serverFsEntry*) * (size_t)n));
  if (!a) return nullptr;
  int i = 0;
  for (serverFsEntry* e = ctSrvNext(t, nullptr); e && i < n; e = ctSrvNext(t, e)) a[i++] = e;
  std::sort(a, a + i, [](serverFsEntry* x, serverFsEntry* y) {
    return std::strcmp(x->name, y->name) < 0;
  });
  return a;
}

constexpr ctSrvOps kOps = {
    ctSrvLoad,         ctSrvClear,      ctSrvAddRegistered, ctSrvAddVirtual,   ctSrvCount,   ctSrvNext,
    ctSrvFind,         ctSrvGetFsID,    ctSrvGetName,       ctSrvGetLocalName, ctSrvGetFsType, ctSrvGetDrive,
    ctSrvGetDate1,     ctSrvGetDate2,   ctSrvSortedEntries, ctSrvGetImageDate,
};

}  // namespace

ctObject* ctSrvCreate(const char* nodeName) {
  auto* t = static_cast<ctObject*>(BXM_ALLOC(sizeof(ctObject)));
  if (!t) return nullptr;
  auto* p = static_cast<SrvPriv*>(BXM_ALLOC(sizeof(SrvPriv)));
  if (!p) {
    BXM_FREE(t);
    return nullptr;
  }
  std::memset(p, 0, sizeof *p);
  p->list = lnkCreate(nullptr);
  p->pool = mpCreate(kPoolKB);
  p->mutex = pkMutexCreate();
  p->nodeName = st()->strDup(nodeName ? nodeName : "");
  if (!p->list || p->pool == MEMPOOL_INVALID || !p->mutex || !p->nodeName) {
    if (p->list) lnkDestroy(p->list);
    if (p->pool != MEMPOOL_INVALID) mpDestroy(p->pool);
    if (p->mutex) pkMutexDestroy(p->mutex);
    if (p->nodeName) BXM_FREE(p->nodeName);
    BXM_FREE(p);
    BXM_FREE(t);
    return nullptr;
  }
  t->srv = &kOps;
  t->cli = nullptr;
  t->priv = p;
  return t;
}

void ctSrvDestroy(ctObject* t) {
  if (!t) return;
  SrvPriv* p = privOf(t);
  if (p) {
    lnkDestroy(p->list);
    if (p->pool != MEMPOOL_INVALID) mpDestroy(p->pool);
    BXM_FREE(p->nodeName);
    pkMutexDestroy(p->mutex);
    BXM_FREE(p);
  }
  BXM_FREE(t);
}

int ctSrvSetNodeName(ctObject* t, const char* name) {
  SrvPriv* p = privOf(t);
  if (!p) return 109;
  Lock lock(p->mutex);
  if (lock.rc != 0) return lock.rc;
  char* copy = st()->strDup(name ? name : "");
  if (!copy) return RC_NO_MEMORY;
  BXM_FREE(p->nodeName);
  p->nodeName = copy;
  return 0;
}
