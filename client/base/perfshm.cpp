// Performance-counter shared memory and the transfer statistics rates.
#include "perfshm.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "osinfo.h"

namespace {

// Shifting fixes the byte order whatever the machine's own is, and p needs no alignment: 3120
// (0x0C30) is stored as 30 0C 00 00.
void putLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

// The bytes are widened to uint32_t before the shift. As plain int, a top byte of 0x80 or more
// shifted by 24 would not fit.
uint32_t getLE32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Low word first, each word little-endian.
void putLE64(unsigned char* p, uint64_t v) {
  putLE32(p, (uint32_t)v);
  putLE32(p + 4, (uint32_t)(v >> 32));
}

// An abandoned mutex is ours as well: its previous holder (a monitor that
// died) cannot have left the words half written.
bool obtain(HANDLE mutex) {
  // A timeout and a failed wait both give false. After true the caller owns the mutex and must
  // release it on every path.
  DWORD r = WaitForSingleObject(mutex, PERFSHM_WAIT_MS);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

// Works on a partly opened object, because each field is tested first, and the nulls make a second
// call harmless. The mutex must not be held here, as its handle is closed.
void closeBlock(perfShmObject* o) {
  if (o->blockView) UnmapViewOfFile(o->blockView);
  if (o->blockMapping) CloseHandle(o->blockMapping);
  if (o->blockMutex) CloseHandle(o->blockMutex);
  o->blockView = nullptr;
  o->blockMapping = nullptr;
  o->blockMutex = nullptr;
}

void closeList(perfShmObject* o) {
  if (o->listView) UnmapViewOfFile(o->listView);
  if (o->listMapping) CloseHandle(o->listMapping);
  if (o->listMutex) CloseHandle(o->listMutex);
  o->listView = nullptr;
  o->listMapping = nullptr;
  o->listMutex = nullptr;
}

// Leaves the block either fully open or fully closed. The mutex is taken before the section
// exists, so a monitor that respects it cannot read the block before the mark is in.
bool openBlock(perfShmObject* o) {
  char name[64];
  // The prefix has 30 characters and a thread id at most 10 digits, so 41 bytes with the
  // terminator fit in name.
  snprintf(name, sizeof name, PERFSHM_BLOCK_MUTEX "%lu", (unsigned long)o->threadId);
  o->blockMutex = CreateMutexA(nullptr, FALSE, name);
  if (!o->blockMutex) return false;
  if (!obtain(o->blockMutex)) {
    closeBlock(o);
    return false;
  }
  snprintf(name, sizeof name, PERFSHM_BLOCK_NAME "%lu", (unsigned long)o->threadId);
  // An existing name still yields a valid handle; only the last error tells it from a new section,
  // so it is read straight after this call.
  o->blockMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, PERFSHM_BLOCK_SIZE, name);
  // Someone else's block under our name is not ours to write.
  bool fresh = o->blockMapping && GetLastError() != ERROR_ALREADY_EXISTS;
  if (fresh) o->blockView = static_cast<unsigned char*>(MapViewOfFile(o->blockMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  // Reached with a null view in three cases: no mapping, a block that already existed, or a failed
  // map. The mutex is released before closeBlock closes its handle.
  if (!o->blockView) {
    ReleaseMutex(o->blockMutex);
    closeBlock(o);
    return false;
  }
  memset(o->blockView, 0, PERFSHM_BLOCK_SIZE);
  putLE32(o->blockView, PERFSHM_BLOCK_MARK);
  ReleaseMutex(o->blockMutex);
  return true;
}

// Success shows only in listView being set. A full list also counts as success and leaves listSlot
// at 0.
void openList(perfShmObject* o) {
  o->listMutex = CreateMutexA(nullptr, FALSE, PERFSHM_LIST_MUTEX);
  if (!o->listMutex) return;
  if (!obtain(o->listMutex)) {
    closeList(o);
    return;
  }
  o->listMapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, PERFSHM_LIST_SIZE,
                                      PERFSHM_LIST_NAME);
  // Read before any other call can replace the last error.
  bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  if (!o->listMapping) {
    printf("\nCreateFileMapping (ThreadList) failed.");
    fflush(stdout);
    ReleaseMutex(o->listMutex);
    closeList(o);
    return;
  }
  o->listView = static_cast<unsigned char*>(MapViewOfFile(o->listMapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!o->listView) {
    ReleaseMutex(o->listMutex);
    closeList(o);
    return;
  }
  // Only the creator clears the list; in an existing one the words belong to other threads.
  if (!existed) memset(o->listView, 0, PERFSHM_LIST_SIZE);
  // Word i lies at byte 4 * i, so slot 127 fills bytes 508 to 511, the end of the section. Taking
  // the first zero word reuses gaps left by departed threads.
  for (int i = 1; i <= PERFSHM_LIST_SLOTS; ++i) {
    if (getLE32(o->listView + 4 * i) != 0) continue;
    putLE32(o->listView + 4 * i, o->threadId);
    putLE32(o->listView, getLE32(o->listView) + 1);
    o->listSlot = i;
    break;
  }
  ReleaseMutex(o->listMutex);
}

}  // namespace

perfShmObject* perfShmCreate() {
  // The zeroed fields matter: the close functions read null as not open, and slot 0 means not
  // entered.
  auto* o = static_cast<perfShmObject*>(calloc(1, sizeof(perfShmObject)));
  if (!o) return nullptr;
  o->threadId = GetCurrentThreadId();
  // The block comes first, so a thread id never appears in the list before its block is ready.
  if (!openBlock(o)) {
    free(o);
    return nullptr;
  }
  openList(o);
  if (!o->listView) {
    closeBlock(o);
    free(o);
    return nullptr;
  }
  return o;
}

void perfShmUpdate(perfShmObject* o, uint64_t total1, uint64_t total2, uint32_t counter1, uint32_t counter2) {
  // All values go in under one hold of the mutex, so a reader holding it sees one consistent set.
  // The caller can be delayed by up to the wait time.
  if (!o || !o->blockView || !obtain(o->blockMutex)) return;
  putLE64(o->blockView + 8, total1);
  putLE64(o->blockView + 16, total2);
  putLE32(o->blockView + 24, counter1);
  putLE32(o->blockView + 28, counter2);
  ReleaseMutex(o->blockMutex);
}

void perfShmDestroy(perfShmObject* o) {
  if (!o) return;
  if (o->listView && obtain(o->listMutex)) {
    // Only our own entry counts down: a thread that was never entered (the
    // list was full) or whose word was taken over must leave the count of
    // the others alone.
    unsigned char* word = o->listView + 4 * o->listSlot;
    if (o->listSlot > 0 && getLE32(word) == o->threadId) {
      putLE32(word, 0);
      // The test keeps a count that someone reset to 0 from wrapping round to 0xFFFFFFFF.
      uint32_t n = getLE32(o->listView);
      if (n > 0) putLE32(o->listView, n - 1);
    }
    ReleaseMutex(o->listMutex);
  }
  closeList(o);
  if (o->blockMutex) {
    // The block is closed even when the wait fails; held only decides whether there is something
    // to release.
    bool held = obtain(o->blockMutex);
    if (o->blockView) UnmapViewOfFile(o->blockView);
    if (o->blockMapping) CloseHandle(o->blockMapping);
    o->blockView = nullptr;
    o->blockMapping = nullptr;
    if (held) ReleaseMutex(o->blockMutex);
    CloseHandle(o->blockMutex);
    o->blockMutex = nullptr;
  }
  free(o);
}

// ---- the statistics record's hooks ----

int perfCounterAttach(transferStats* stats) {
  if (!stats || !psIsWinNT()) return 0;
  // Any earlier pointer is overwritten, so a record must be detached before it is attached again.
  stats->perfObject = perfShmCreate();
  return stats->perfObject ? 1 : 0;
}

void perfCounterPublish(transferStats* stats) {
  if (!stats || !stats->perfObject) return;
  perfShmUpdate(stats->perfObject, (uint64_t)stats->total1, (uint64_t)stats->total3, stats->counter1,
                stats->counter2);
}

void perfCounterDetach(transferStats* stats) {
  if (!stats || !stats->perfObject) return;
  perfShmDestroy(stats->perfObject);
  stats->perfObject = nullptr;
}

// ---- rates ----

static_assert(sizeof(transferStats) == 120, "the record's 64-bit layout");

// Reads nothing from the record, which may therefore be uninitialised. A running record must be
// stopped first, or its timer and block are lost.
int perfCounterStart(transferStats* stats) {
  if (!stats) return 0;
  stats->total1 = stats->total2 = stats->total3 = stats->total4 = 0;
  stats->counter1 = stats->counter2 = 0;
  stats->rateTotal1 = stats->rateTotal2 = stats->rateTotal3 = stats->rateTotal4 = 0;
  stats->rateCounter1 = stats->rateCounter2 = 0;
  stats->rateTimer = nullptr;
  stats->perfObject = nullptr;
  if (perfCounterAttach(stats)) {
    stats->attached = 1;
    stats->rateTimer = timerCreate();
    return 1;
  }
  stats->attached = 0;
  return 0;
}

void perfCounterUpdate(transferStats* stats) {
  if (!stats || !stats->attached) return;
  int64_t seconds = (int64_t)timerElapsed(stats->rateTimer);
  // Guards the divisions against zero. Before a full second has passed the rates keep their
  // earlier values.
  if (seconds >= 1) {
    auto rate = [seconds](int64_t total) { return total ? (double)total / (double)seconds : 0.0; };
    stats->rateTotal1 = rate(stats->total1);
    stats->rateTotal2 = rate(stats->total2);
    stats->rateTotal3 = rate(stats->total3);
    stats->rateTotal4 = rate(stats->total4);
    // Integer division, unlike the totals: after 10 seconds a counter of 25 gives 2, while a total
    // of 1005 gives 100.5.
    stats->rateCounter1 = (double)(stats->counter1 / (uint64_t)seconds);
    stats->rateCounter2 = (double)(stats->counter2 / (uint64_t)seconds);
  }
  perfCounterPublish(stats);
}

void perfCounterStop(transferStats* stats) {
  if (!stats || !stats->attached) return;
  // Cleared first, so that a second stop, or an update after it, returns at once.
  stats->attached = 0;
  timerDestroy(stats->rateTimer);
  stats->rateTimer = nullptr;
  perfCounterDetach(stats);
}
