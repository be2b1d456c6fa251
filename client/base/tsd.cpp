// Thread-specific data: one process-wide table of 40 thread slots and 10
// keys, a value per key and slot, and a clean-up function per key.
#include <atomic>
#include <cstdint>
#include "psthread.h"
#include "trace.h"

namespace {

// A slot whose thread is running its clean-ups: no longer the thread's, not
// yet free for another (Win32 thread ids are multiples of 4, never this).
constexpr DWORD kSlotReleasing = 0xFFFFFFFFu;

std::atomic<DWORD> gSlotId[TSD_MAX_THREADS];
std::atomic<int> gKeyInUse[TSD_MAX_KEYS];
std::atomic<tsdCleanUpFn> gCleanUp[TSD_MAX_KEYS];
std::atomic<void*> gValue[TSD_MAX_KEYS][TSD_MAX_THREADS];
std::atomic<tsdParentOfFn> gParentOf{nullptr};
std::atomic<void*> gProcessOptionObject{nullptr};

// The trace texts print pointers in hex, every bit of them.
unsigned long word(const void* p) { return (unsigned long)reinterpret_cast<uintptr_t>(p); }
unsigned long word(tsdCleanUpFn fn) { return (unsigned long)reinterpret_cast<uintptr_t>(fn); }

bool keyOk(int key) { return key >= 0 && key < TSD_MAX_KEYS; }

int slotOf(DWORD tid) {
  for (int i = 0; i < TSD_MAX_THREADS; ++i)
    if (gSlotId[i].load() == tid) return i;
  return -1;
}

int slotOfRecord(void* key0Value) {
  for (int i = 0; i < TSD_MAX_THREADS; ++i)
    if (gValue[0][i].load() == key0Value) return i;
  return -1;
}

// The first slot that is free and whose key-0 value is empty, taken with a
// compare-and-swap so that two threads registering at once never share it.
int claimSlot(DWORD tid) {
  for (int i = 0; i < TSD_MAX_THREADS; ++i) {
    if (gSlotId[i].load() != 0 || gValue[0][i].load() != nullptr) continue;
    DWORD expected = 0;
    if (!gSlotId[i].compare_exchange_strong(expected, tid)) continue;
    if (gValue[0][i].load() == nullptr) return i;
    gSlotId[i].store(0);
  }
  return -1;
}

// Clears every value of slot i, keys 9 down to 0, passing each to its key's
// clean-up (the process option object is only cleared).
template <typename Trace>
void cleanSlot(int i, Trace trace) {
  void* option = gProcessOptionObject.load();
  for (int key = TSD_MAX_KEYS - 1; key >= 0; --key) {
    void* v = gValue[key][i].load();
    if (!v) continue;
    tsdCleanUpFn fn = gCleanUp[key].load();
    trace(key, v, fn);
    gValue[key][i].store(nullptr);
    if (fn && v != option) fn(v);
  }
}

}  // namespace

int tsdKeyCreate(int* key, tsdCleanUpFn cleanUp) {
  for (int i = 0; i < TSD_MAX_KEYS; ++i) {
    int expected = 0;
    if (!gKeyInUse[i].compare_exchange_strong(expected, 1)) continue;
    gCleanUp[i].store(cleanUp);
    *key = i;
    TRACE(TR_THREAD, "TSD key create i, key, cuf: %d, %d %lx\n", i, *key, word(cleanUp));
    return 0;
  }
  return -1;
}

int tsdSetSpecific(int key, void* value) {
  if (!keyOk(key)) return -1;
  DWORD tid = GetCurrentThreadId();
  int i = slotOf(tid);
  if (i < 0) i = claimSlot(tid);
  if (i < 0) return -1;
  TRACE(TR_THREAD, "TSD set specific key, data: %d, %lx\n", key, word(value));
  gValue[key][i].store(value);
  return 0;
}

void* tsdGetSpecific(int key) {
  if (!keyOk(key)) return nullptr;
  int i = slotOf(GetCurrentThreadId());
  if (i < 0) return nullptr;
  void* v = gValue[key][i].load();
  if (v || key == 0 || i == 0) return v;
  tsdParentOfFn parentOf = gParentOf.load();
  if (!parentOf) return nullptr;
  // Up the parent chain until a value turns up or the main slot was seen;
  // bounded, so a broken chain cannot loop.
  void* record = gValue[0][i].load();
  for (int hops = 0; record && hops < TSD_MAX_THREADS; ++hops) {
    record = parentOf(record);
    if (!record) break;
    int j = slotOfRecord(record);
    if (j < 0) break;
    v = gValue[key][j].load();
    if (v || j == 0) return v;
  }
  return nullptr;
}

void* tsdGetSpecificOf(int key, int threadSlot) {
  if (!keyOk(key) || threadSlot < 0 || threadSlot >= TSD_MAX_THREADS) return nullptr;
  return gValue[key][threadSlot].load();
}

void tsdCallCleanUps() {
  int i = slotOf(GetCurrentThreadId());
  if (i < 0) return;
  gSlotId[i].store(kSlotReleasing);
  cleanSlot(i, [i](int key, void* v, tsdCleanUpFn fn) {
    TRACE(TR_THREAD,
          "TSD callCleanUps i, key: %d, %d; ThrdSpecificData[key][i], [0][i]: %lx, %lx.CleanUpFunctions[i] = %lx\n",
          i, key, word(v), word(gValue[0][i].load()), word(fn));
  });
  gSlotId[i].store(0);
}

int tsdAnyThreadLeft() {
  for (auto& id : gSlotId)
    if (id.load() != 0) return 1;
  return 0;
}

void tsdFinalClean() {
  for (int i = 0; i < TSD_MAX_THREADS; ++i) {
    cleanSlot(i, [i](int key, void*, tsdCleanUpFn) {
      TRACE(TR_THREAD, "TSD final clean found i, key: %d, %d\n", i, key);
    });
    gSlotId[i].store(0);
  }
  // The keys end with the table: the next engine start creates them anew.
  for (int k = 0; k < TSD_MAX_KEYS; ++k) {
    gCleanUp[k].store(nullptr);
    gKeyInUse[k].store(0);
  }
}

void tsdSetParentLookup(tsdParentOfFn fn) { gParentOf.store(fn); }

void tsdSetProcessOptionObject(void* obj) { gProcessOptionObject.store(obj); }
