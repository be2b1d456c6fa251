// The thread manager and its slot list.
#include "thrdmgr.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>
#include "bxmem.h"
#include "rc.h"
#include "trace.h"

// ---------------------------------------------------------------- SlotList

namespace {

void*& slotAt(SlotList* l, int i) { return l->slots[l->base + i]; }

int findFree(SlotList* l, int from) {
  for (int i = from; i < l->count; ++i)
    if (!slotAt(l, i)) return i;
  return l->count;
}

// Adds SLOT_LIST_GROWTH slots (all 0).  The array itself grows by doubling
// so that a long queue is not copied on every twentieth insert.
int growLocked(SlotList* l) {
  int newCount = l->count + SLOT_LIST_GROWTH;
  if (l->base + newCount > l->capacity && l->base > 0 && newCount <= l->capacity) {
    std::memmove(l->slots, l->slots + l->base, sizeof(void*) * l->count);
    std::memset(l->slots + l->count, 0, sizeof(void*) * (l->capacity - l->count));
    l->base = 0;
  }
  if (l->base + newCount > l->capacity) {
    int newCap = 2 * (l->base + newCount);
    // The first slots are a new block: a realloc of null is logged as an error.
    auto* p = static_cast<void**>(l->slots ? BXM_REALLOC(l->slots, sizeof(void*) * newCap)
                                           : BXM_ALLOC(sizeof(void*) * newCap));
    if (!p) return -1;
    std::memset(p + l->capacity, 0, sizeof(void*) * (newCap - l->capacity));
    l->slots = p;
    l->capacity = newCap;
  }
  l->count = newCount;
  return 0;
}

// A failed release is reported to the caller; the list stays usable.
struct ListLock {
  SlotList* l;
  int rc;
  explicit ListLock(SlotList* list) : l(list), rc(list && list->mutex ? pkMutexAcquire(list->mutex) : -1) {}
  int release() {
    if (rc != 0) return rc;
    rc = -1;
    return pkMutexRelease(l->mutex) == 0 ? 0 : -1;
  }
  ~ListLock() { release(); }
};

}  // namespace

int slotListInit(SlotList* list) {
  if (!list) return -1;
  std::memset(list, 0, sizeof *list);
  list->mutex = pkMutexCreate();
  if (!list->mutex) return -1;
  if (growLocked(list) != 0) {
    pkMutexDestroy(list->mutex);
    list->mutex = nullptr;
    return -1;
  }
  return 0;
}

int slotListDestroy(SlotList* list) {
  if (!list) return 0;
  int rc = 0;
  if (list->mutex && pkMutexDestroy(list->mutex) != 0) rc = -1;
  if (list->slots) BXM_FREE(list->slots);
  std::memset(list, 0, sizeof *list);
  return rc;
}

int slotListClaim(SlotList* list) {
  ListLock g(list);
  if (g.rc != 0) return -1;
  int i = list->firstFree;
  if (i == list->count && growLocked(list) != 0) return -1;
  slotAt(list, i) = SLOT_CLAIMED;
  list->firstFree = findFree(list, i + 1);
  return g.release() == 0 ? i : -1;
}

int slotListClear(SlotList* list, int index) {
  ListLock g(list);
  if (g.rc != 0) return -1;
  if (index < 0 || index >= list->count) return -1;
  slotAt(list, index) = nullptr;
  if (index < list->firstFree) list->firstFree = index;
  return g.release();
}

int slotListInsertBounded(SlotList* list, void* value, int limit) {
  ListLock g(list);
  if (g.rc != 0) return -1;
  int i = list->firstFree;
  if (i > limit) return RC_QUEUE_FULL;
  if (i == list->count && growLocked(list) != 0) return RC_NO_MEMORY;
  slotAt(list, i) = value;
  if (value) list->firstFree = findFree(list, i + 1);
  return g.release();
}

int slotListPushFront(SlotList* list, void* value) {
  ListLock g(list);
  if (g.rc != 0) return -1;
  int k = list->firstFree;
  if (k == list->count && growLocked(list) != 0) return RC_NO_MEMORY;
  std::memmove(&slotAt(list, 1), &slotAt(list, 0), sizeof(void*) * k);
  slotAt(list, 0) = value;
  list->firstFree = value ? findFree(list, k + 1) : 0;
  return g.release();
}

int slotListPopFront(SlotList* list, void** out) {
  if (out) *out = nullptr;
  ListLock g(list);
  if (g.rc != 0) return -1;
  if (list->count == 0) return g.release();
  void* v = slotAt(list, 0);
  slotAt(list, 0) = nullptr;
  list->base++;
  // Keep the logical last slot inside the array (it is 0 there).
  if (list->base + list->count > list->capacity) {
    int keep = list->count - 1;
    std::memmove(list->slots, list->slots + list->base, sizeof(void*) * keep);
    std::memset(list->slots + keep, 0, sizeof(void*) * (list->capacity - keep));
    list->base = 0;
  }
  list->firstFree = v ? list->firstFree - 1 : findFree(list, 0);
  if (out) *out = v;
  return g.release();
}

void* slotListGet(SlotList* list, int index) {
  ListLock g(list);
  if (g.rc != 0 || index < 0 || index >= list->count) return nullptr;
  return slotAt(list, index);
}

int slotListSet(SlotList* list, int index, void* value) {
  ListLock g(list);
  if (g.rc != 0) return -1;
  if (index < 0 || index >= list->count) return -1;
  slotAt(list, index) = value;
  if (!value) {
    if (index < list->firstFree) list->firstFree = index;
  } else if (index == list->firstFree) {
    list->firstFree = findFree(list, index + 1);
  }
  return g.release();
}

int slotListLeading(SlotList* list) {
  ListLock g(list);
  if (g.rc != 0) return 0;
  return list->firstFree;
}

// ----------------------------------------------------------- thread manager

namespace {

// The record clean-up and the parent lookup get only a record, so they find
// the manager here.
std::atomic<ThreadManager*> gManager{nullptr};
std::atomic<tsdCleanUpFn> gOptionsCleanUp{nullptr};
std::atomic<int> gCreateDelayMs{THRD_CREATE_DELAY_MS};
std::atomic<int> gTerminateWaitMs{THRD_TERMINATE_WAIT_MS};
// Handles of terminated threads that were still running when
// thrdTerminateOthers gave up on them; the process outlives their manager.
std::mutex gOutlivingM;
std::vector<HANDLE> gOutliving;
// Creators in their pause, by creation id: true once the new thread said it
// has started.  Ids, not records: a record may be recycled or freed while
// its creator still waits.
std::mutex gPauseM;
std::condition_variable gPauseCv;
std::map<uint64_t, bool> gPauses;
uint64_t gLastStartId = 0;

struct StartBlock {
  psThreadRoutine start;
  void* arg;
  ThreadRecord* rec;
  ThreadManager* mgr;
};

bool isRecord(void* v) { return v && v != SLOT_CLAIMED; }

ThreadRecord* myRecord(ThreadManager* m) {
  return m ? static_cast<ThreadRecord*>(tsdGetSpecific(m->keys[THRD_KEY_RECORD])) : nullptr;
}

bool keyNumOk(int keyNum) { return keyNum >= 0 && keyNum < THRD_KEY_COUNT; }

void copyName(ThreadRecord* rec, const char* name) {
  std::memset(rec->name, 0, sizeof rec->name);
  if (name) std::strncpy(rec->name, name, THRD_NAME_MAX);
}

ThreadRecord* newRecord() {
  auto* rec = static_cast<ThreadRecord*>(BXM_CALLOC(1, sizeof(ThreadRecord)));
  if (!rec) return nullptr;
  if (psCondCreate(&rec->cond) != 0) {
    BXM_FREE(rec);
    return nullptr;
  }
  return rec;
}

void destroyRecord(ThreadRecord* rec) {
  psCondDestroy(&rec->cond);
  BXM_FREE(rec);
}

// A record fit for a new thread: everything cleared but its condition.
void resetRecord(ThreadRecord* rec) {
  psCond cond = rec->cond;
  std::memset(rec, 0, sizeof *rec);
  rec->cond = cond;
  rec->detached = 1;
  rec->parentIndex = -1;
}

// Under the manager's mutex: the children of rec get rec's parent.
void reparentLocked(ThreadManager* m, ThreadRecord* rec) {
  ListLock g(&m->registry);
  if (g.rc != 0) return;
  for (int i = 0; i < m->registry.count; ++i) {
    void* v = slotAt(&m->registry, i);
    if (!isRecord(v) || v == rec) continue;
    auto* child = static_cast<ThreadRecord*>(v);
    if (child->parentIndex == rec->index) child->parentIndex = rec->parentIndex;
  }
}

// The thread of rec no longer runs (it exited or was ended): once only.
void markEnded(ThreadManager* m, ThreadRecord* rec) {
  if (pkMutexAcquire(m->mutex) != 0) return;
  if (!rec->finished) {
    rec->finished = 1;
    m->liveCount--;
    m->finishedCount++;
    reparentLocked(m, rec);
  }
  pkMutexRelease(m->mutex);
}

// Back to the free list while it holds fewer than 8, else destroyed.  Under
// the manager's mutex, which the creator holds while it opens the record's
// gate, so the event cannot go while it is being set.
void recycleRecord(ThreadManager* m, ThreadRecord* rec) {
  if (pkMutexAcquire(m->mutex) != 0) {
    destroyRecord(rec);
    return;
  }
  if (m->freeCount < THRD_FREE_RECORDS_MAX) {
    rec->nextFree = m->freeList;
    m->freeList = rec;
    m->freeCount++;
  } else {
    destroyRecord(rec);
  }
  pkMutexRelease(m->mutex);
}

void unregister(ThreadManager* m, ThreadRecord* rec) {
  ListLock g(&m->registry);
  if (g.rc != 0) return;
  if (rec->index >= 0 && rec->index < m->registry.count && slotAt(&m->registry, rec->index) == rec)
    slotListClear(&m->registry, rec->index);
}

// Clean-ups under way that may hold the manager: its deletion waits for
// them (a thread counted as ended still releases its record through it).
namespace {
std::atomic<int> gCleanUps{0};
thread_local int tInCleanUp = 0;
struct CleanUpMark {
  CleanUpMark() {
    gCleanUps.fetch_add(1);
    ++tInCleanUp;
  }
  ~CleanUpMark() {
    --tInCleanUp;
    gCleanUps.fetch_sub(1);
  }
};
}  // namespace

// TSD key 0's clean-up: runs when the record's thread ends (or at the final
// clean-up for a thread that was ended from outside).
void thrdRecordCleanUp(void* value) {
  auto* rec = static_cast<ThreadRecord*>(value);
  if (!rec) return;
  // Counted before the manager is looked at: a deletion that took it away
  // first leaves this one the path without it.
  CleanUpMark mark;
  ThreadManager* m = gManager.load();
  if (!m) {
    auto fn = reinterpret_cast<thrdExitCallbackFn>(rec->info1);
    if (fn) fn(rec->info2);
    destroyRecord(rec);
    return;
  }
  markEnded(m, rec);
  unregister(m, rec);
  auto fn = reinterpret_cast<thrdExitCallbackFn>(rec->info1);
  if (fn) fn(rec->info2);
  recycleRecord(m, rec);
}

void thrdOptionsCleanUp(void* value) {
  if (tsdCleanUpFn fn = gOptionsCleanUp.load()) fn(value);
}

void thrdDataCleanUp(void* value) { BXM_FREE(value); }

// The parent's record of a registered record (null for main, for an
// unregistered record, or when the parent is gone).
void* thrdParentOf(void* key0Value) {
  ThreadManager* m = gManager.load();
  if (!m || !key0Value) return nullptr;
  void* parent = nullptr;
  if (pkMutexAcquire(m->mutex) != 0) return nullptr;
  {
    ListLock g(&m->registry);
    if (g.rc == 0) {
      SlotList* r = &m->registry;
      for (int i = 0; i < r->count; ++i) {
        if (slotAt(r, i) != key0Value) continue;
        int p = static_cast<ThreadRecord*>(key0Value)->parentIndex;
        if (p >= 0 && p < r->count && p != i && isRecord(slotAt(r, p))) parent = slotAt(r, p);
        break;
      }
    }
  }
  pkMutexRelease(m->mutex);
  return parent;
}

int thrdTraceInfo(char* name, int nameSize, int* index) {
  ThreadRecord* rec = myRecord(gManager.load());
  if (!rec) return 1;
  if (name && nameSize > 0) {
    std::strncpy(name, rec->name, nameSize - 1);
    name[nameSize - 1] = '\0';
  }
  if (index) *index = rec->index;
  return 0;
}

const char* nameAt(SlotList* r, int i) {
  if (i < 0 || i >= r->count || !isRecord(slotAt(r, i))) return "unknown";
  return static_cast<ThreadRecord*>(slotAt(r, i))->name;
}

unsigned thrdStartRoutine(void* p) {
  StartBlock sb = *static_cast<StartBlock*>(p);
  // The creator opens the gate once the record carries this thread's id and
  // handle.
  WaitForSingleObject(sb.rec->cond.h, INFINITE);
  int registered = tsdSetSpecific(sb.mgr->keys[THRD_KEY_RECORD], sb.rec) == 0;
  BXM_FREE(p);
  unsigned result = sb.start(sb.arg);
  if (!registered) {
    // No TSD slot: thrdExit cannot find the record, so release it here.
    markEnded(sb.mgr, sb.rec);
    HANDLE h = sb.rec->handle;
    thrdRecordCleanUp(sb.rec);
    psThreadExit(result, h);
  }
  thrdExit(sb.mgr, result);
}

uint64_t pauseOpen() {
  std::lock_guard<std::mutex> g(gPauseM);
  const uint64_t id = ++gLastStartId;
  gPauses[id] = false;
  return id;
}

void pauseDrop(uint64_t id) {
  std::lock_guard<std::mutex> g(gPauseM);
  gPauses.erase(id);
}

// The creator's pause: its full length unless the new thread says earlier
// that it has started.
void createDelay(uint64_t id) {
  const int ms = gCreateDelayMs.load();
  if (ms > 0) {
    TRACE(TR_THREAD, "Thread %u delaying for at most %d ms.\n", (unsigned)GetCurrentThreadId(), ms);
    std::unique_lock<std::mutex> g(gPauseM);
    gPauseCv.wait_for(g, std::chrono::milliseconds(ms), [id] {
      auto it = gPauses.find(id);
      return it == gPauses.end() || it->second;
    });
    gPauses.erase(id);
    g.unlock();
    TRACE(TR_THREAD, "Thread %u awakened.\n", (unsigned)GetCurrentThreadId());
    return;
  }
  pauseDrop(id);
}

}  // namespace

void thrdSetOptionsCleanUp(tsdCleanUpFn fn) { gOptionsCleanUp.store(fn); }
void thrdSetCreateDelay(int ms) { gCreateDelayMs.store(ms < 0 ? 0 : ms); }
int thrdGetCreateDelay() { return gCreateDelayMs.load(); }
int thrdSetTerminateWait(int ms) { return gTerminateWaitMs.exchange(ms < 0 ? 0 : ms); }

ThreadManager* new_ThreadManager(tsdCleanUpFn* table) {
  auto* m = static_cast<ThreadManager*>(BXM_CALLOC(1, sizeof(ThreadManager)));
  if (!m) return nullptr;
  m->thrdCreate = thrdCreate;
  m->thrdStarted = thrdStarted;
  m->thrdHasChildren = thrdHasChildren;
  m->thrdExit = thrdExit;
  m->thrdSetSpecific = thrdSetSpecific;
  m->thrdGetSpecific = thrdGetSpecific;
  m->thrdGetSpecificOf = thrdGetSpecificOf;
  m->thrdFindBySpecific = thrdFindBySpecific;
  m->thrdFreeSpecific = thrdFreeSpecific;
  m->thrdGetName = thrdGetName;
  m->thrdGetIndex = thrdGetIndex;
  m->thrdGetUserData = thrdGetUserData;
  m->thrdSetUserData = thrdSetUserData;
  m->thrdWaitForShutdown = thrdWaitForShutdown;
  m->thrdTerminateOthers = thrdTerminateOthers;
  m->thrdSetInfo = thrdSetInfo;
  for (int& k : m->keys) k = -1;

  tsdCleanUpFn local[THRD_KEY_COUNT] = {};
  if (!table) table = local;
  table[0] = thrdRecordCleanUp;
  table[1] = thrdOptionsCleanUp;
  table[2] = thrdDataCleanUp;
  for (int i = 0; i < THRD_KEY_COUNT; ++i) {
    if (tsdKeyCreate(&m->keys[i], table[i]) != 0) {
      delete_ThreadManager(m);
      return nullptr;
    }
  }

  m->mutex = pkMutexCreate();
  if (!m->mutex || slotListInit(&m->registry) != 0) {
    delete_ThreadManager(m);
    return nullptr;
  }

  ThreadRecord* rec = newRecord();
  if (!rec) {
    delete_ThreadManager(m);
    return nullptr;
  }
  resetRecord(rec);
  rec->threadId = GetCurrentThreadId();
  copyName(rec, "main");
  rec->index = slotListClaim(&m->registry);
  if (rec->index < 0 || tsdSetSpecific(m->keys[THRD_KEY_RECORD], rec) != 0) {
    if (rec->index >= 0) slotListClear(&m->registry, rec->index);
    destroyRecord(rec);
    delete_ThreadManager(m);
    return nullptr;
  }
  slotListSet(&m->registry, rec->index, rec);
  m->liveCount = 1;

  gManager.store(m);
  tsdSetParentLookup(thrdParentOf);
  traceSetThreadInfo(thrdTraceInfo);

  if (psConsoleInit() != 0) {
    tsdSetSpecific(m->keys[THRD_KEY_RECORD], nullptr);
    slotListClear(&m->registry, rec->index);
    destroyRecord(rec);
    delete_ThreadManager(m);
    return nullptr;
  }
  return m;
}

void delete_ThreadManager(ThreadManager* m) {
  if (!m) return;
  ThreadManager* expected = m;
  if (gManager.compare_exchange_strong(expected, nullptr)) {
    tsdSetParentLookup(nullptr);
    traceSetThreadInfo(nullptr);
    // A thread that ended may still be releasing its record through the
    // manager: wait for it (bounded, so a thread stuck there cannot hang
    // the shut-down).
    for (int waited = 0; gCleanUps.load() > tInCleanUp && waited < 10000; ++waited) Sleep(1);
  }
  // Records still registered belong to the TSD table (its final clean-up
  // frees them), except those of threads ended before they registered
  // there: nothing else would free them.
  for (int i = 0; i < m->registry.count; ++i) {
    void* v = slotAt(&m->registry, i);
    if (!isRecord(v) || !static_cast<ThreadRecord*>(v)->finished) continue;
    bool inTsd = false;
    for (int t = 0; t < TSD_MAX_THREADS && !inTsd; ++t)
      inTsd = m->keys[THRD_KEY_RECORD] >= 0 && tsdGetSpecificOf(m->keys[THRD_KEY_RECORD], t) == v;
    if (!inTsd) destroyRecord(static_cast<ThreadRecord*>(v));
  }
  for (ThreadRecord* r = m->freeList; r;) {
    ThreadRecord* next = r->nextFree;
    destroyRecord(r);
    r = next;
  }
  slotListDestroy(&m->registry);
  if (m->mutex) pkMutexDestroy(m->mutex);
  BXM_FREE(m);
}

int thrdCreate(ThreadManager* m, psThreadRoutine start, void* arg, void* attributes,
               const char* name) {
  if (!m || !start) return -1;
  ThreadRecord* me = myRecord(m);

  // The live count is reserved up front so that creators racing each other
  // cannot pass the limit together.
  if (pkMutexAcquire(m->mutex) != 0) return -1;
  if (m->liveCount > THRD_MAX_THREADS - 1) {
    pkMutexRelease(m->mutex);
    TRACE_LOG_ERROR(TR_THREAD, "Maximum number of threads exceeded.\n");
    return -1;
  }
  m->liveCount++;
  ThreadRecord* rec = m->freeList;
  if (rec) {
    m->freeList = rec->nextFree;
    m->freeCount--;
  }
  pkMutexRelease(m->mutex);

  auto giveUp = [m](ThreadRecord* r, int rc) {
    if (r) recycleRecord(m, r);
    if (pkMutexAcquire(m->mutex) == 0) {
      m->liveCount--;
      pkMutexRelease(m->mutex);
    }
    return rc;
  };

  if (!rec && !(rec = newRecord())) return giveUp(nullptr, RC_NO_MEMORY);
  resetRecord(rec);
  ResetEvent(rec->cond.h);
  rec->parentIndex = me ? me->index : -1;
  copyName(rec, name);
  rec->index = slotListClaim(&m->registry);
  if (rec->index < 0) return giveUp(rec, RC_NO_MEMORY);

  auto* sb = static_cast<StartBlock*>(BXM_ALLOC(sizeof(StartBlock)));
  if (!sb) {
    slotListClear(&m->registry, rec->index);
    return giveUp(rec, RC_NO_MEMORY);
  }
  *sb = StartBlock{start, arg, rec, m};
  const uint64_t pauseId = pauseOpen();
  rec->startId = pauseId;
  psThreadStartBlock psb{&rec->threadId, attributes, thrdStartRoutine, &rec->joinable, &rec->handle, sb};
  int rc = psThreadCreate(&psb);
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_THREAD, "Thread creation failed; rc=%d.\n", rc);
    pauseDrop(pauseId);
    BXM_FREE(sb);
    slotListClear(&m->registry, rec->index);
    return giveUp(rec, rc);
  }
  slotListSet(&m->registry, rec->index, rec);
  TRACE(TR_THREAD, "Thread %u (%s) has created new thread %u (%s)\n", me ? (unsigned)me->index : (unsigned)-1,
        me ? me->name : "unknown", (unsigned)rec->index, rec->name);
  if (pkMutexAcquire(m->mutex) == 0) {
    psCondSignal(&rec->cond);
    pkMutexRelease(m->mutex);
  } else {
    psCondSignal(&rec->cond);
  }
  createDelay(pauseId);
  return 0;
}

void thrdStarted(ThreadManager* m) {
  ThreadRecord* rec = myRecord(m);
  if (!rec || !rec->startId) return;
  std::lock_guard<std::mutex> g(gPauseM);
  auto it = gPauses.find(rec->startId);
  rec->startId = 0;
  if (it == gPauses.end()) return;
  it->second = true;
  gPauseCv.notify_all();
}

int thrdHasChildren(ThreadManager* m) {
  if (!m) return 0;
  ThreadRecord* me = myRecord(m);
  int myIndex = me ? me->index : -1;
  TRACE(TR_THREAD, "Looking for children for Thread %u (%s)\n", (unsigned)myIndex, me ? me->name : "unknown");
  int found = 0;
  ListLock g(&m->registry);
  if (g.rc != 0) return 0;
  SlotList* r = &m->registry;
  for (int i = 0; i < r->count; ++i) {
    void* v = slotAt(r, i);
    if (!isRecord(v)) continue;
    auto* rec = static_cast<ThreadRecord*>(v);
    TRACE(TR_THREAD, "Thread %u (%s) has parent %u (%s)\n", (unsigned)rec->index, rec->name,
          (unsigned)rec->parentIndex, nameAt(r, rec->parentIndex));
    if (rec != me && !rec->finished && myIndex >= 0 && rec->parentIndex == myIndex) found = 1;
  }
  return found;
}

void thrdExit(ThreadManager* m, unsigned result) {
  ThreadRecord* rec = myRecord(m);
  TRACE(TR_GENERAL, "Thread %s exiting, result =%d\n", rec ? rec->name : "unknown", (int)result);
  if (rec) markEnded(m, rec);
  psThreadExit(result, rec ? rec->handle : nullptr);
}

int thrdSetSpecific(ThreadManager* m, void* value, int keyNum) {
  if (!m || !keyNumOk(keyNum)) return -1;
  return tsdSetSpecific(m->keys[keyNum], value);
}

void* thrdGetSpecific(ThreadManager* m, int keyNum) {
  if (!m || !keyNumOk(keyNum)) return nullptr;
  return tsdGetSpecific(m->keys[keyNum]);
}

void* thrdGetSpecificOf(ThreadManager* m, int keyNum, int threadSlot) {
  if (!m || !keyNumOk(keyNum)) return nullptr;
  return tsdGetSpecificOf(m->keys[keyNum], threadSlot);
}

int thrdFindBySpecific(ThreadManager* m, int keyNum, const char* text) {
  if (!m || !keyNumOk(keyNum) || !text) return 0;
  for (int i = 0; i < TSD_MAX_THREADS; ++i) {
    auto* v = static_cast<const char*>(tsdGetSpecificOf(m->keys[keyNum], i));
    if (v && std::strcmp(v, text) == 0) return i;
  }
  return 0;
}

int thrdFreeSpecific(ThreadManager* m, int keyNum) {
  if (!m || !keyNumOk(keyNum)) return -1;
  // Only the thread's own value: an inherited one belongs to the parent.
  ThreadRecord* me = myRecord(m);
  if (!me) return 0;
  for (int i = 0; i < TSD_MAX_THREADS; ++i) {
    if (tsdGetSpecificOf(m->keys[THRD_KEY_RECORD], i) != me) continue;
    void* v = tsdGetSpecificOf(m->keys[keyNum], i);
    if (v) {
      tsdSetSpecific(m->keys[keyNum], nullptr);
      BXM_FREE(v);
    }
    break;
  }
  return 0;
}

const char* thrdGetName(ThreadManager* m) {
  ThreadRecord* rec = myRecord(m);
  return rec ? rec->name : "unknown";
}

int thrdGetIndex(ThreadManager* m) {
  ThreadRecord* rec = myRecord(m);
  return rec ? rec->index : -1;
}

void* thrdGetUserData(ThreadManager* m) {
  ThreadRecord* rec = myRecord(m);
  return rec ? rec->userData : nullptr;
}

int thrdSetUserData(ThreadManager* m, void* data) {
  ThreadRecord* rec = myRecord(m);
  if (!rec) return -1;
  rec->userData = data;
  return 0;
}

int thrdWaitForShutdown(ThreadManager* m) { return psWaitShutdown(); }

int thrdTerminateOthers(ThreadManager* m) {
  if (!m) return -1;
  ThreadRecord* me = myRecord(m);
  DWORD self = GetCurrentThreadId();
  // The ended threads, to see them go: a second handle each (the kill
  // closes the record's) and the name.
  struct Ended {
    HANDLE handle;
    char name[THRD_NAME_MAX + 1];
  };
  std::vector<Ended> ended;
  if (pkMutexAcquire(m->mutex) != 0) return -1;
  {
    ListLock g(&m->registry);
    if (g.rc == 0) {
      // Every slot: ended threads leave holes that later threads fill, so a
      // live thread may sit at or above the live count.
      SlotList* r = &m->registry;
      for (int i = r->count - 1; i >= 0; --i) {
        void* v = slotAt(r, i);
        if (!isRecord(v) || v == me) continue;
        auto* rec = static_cast<ThreadRecord*>(v);
        // A thread without a handle (the one that made the manager) cannot
        // be ended from here.
        if (rec->finished || rec->threadId == self || !rec->handle) continue;
        TRACE(TR_THREAD, "Terminating thread %s.\n", rec->name);
        Ended e{};
        if (DuplicateHandle(GetCurrentProcess(), rec->handle, GetCurrentProcess(), &e.handle, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
          std::memcpy(e.name, rec->name, sizeof e.name);
          ended.push_back(e);
        }
        psThreadKill(rec->threadId, rec->handle);
        rec->handle = nullptr;
        rec->finished = 1;
        m->liveCount--;
        m->finishedCount++;
        reparentLocked(m, rec);
        psThreadYield();
      }
    }
  }
  pkMutexRelease(m->mutex);

  // A thread ends at its next wait in the layer; one that never waits
  // (computing, or blocked outside the layer) runs on, and the caller must
  // not free what it may still use.
  int running = 0;
  ULONGLONG deadline = GetTickCount64() + (ULONGLONG)gTerminateWaitMs.load();
  for (Ended& e : ended) {
    ULONGLONG now = GetTickCount64();
    DWORD left = now < deadline ? (DWORD)(deadline - now) : 0;
    if (WaitForSingleObject(e.handle, left) == WAIT_OBJECT_0) {
      CloseHandle(e.handle);
      continue;
    }
    TRACE_LOG_ERROR(TR_THREAD, "Thread %s is still running after it was terminated.\n", e.name);
    ++running;
    std::lock_guard<std::mutex> g(gOutlivingM);
    gOutliving.push_back(e.handle);
  }
  return running;
}

int thrdStillRunning() {
  std::lock_guard<std::mutex> g(gOutlivingM);
  auto gone = [](HANDLE h) {
    if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(h);
    return true;
  };
  gOutliving.erase(std::remove_if(gOutliving.begin(), gOutliving.end(), gone), gOutliving.end());
  return (int)gOutliving.size();
}

int thrdSetInfo(ThreadManager* m, thrdExitCallbackFn fn, void* arg) {
  ThreadRecord* rec = myRecord(m);
  if (!rec) return -1;
  rec->info1 = reinterpret_cast<void*>(fn);
  rec->info2 = arg;
  return 0;
}
