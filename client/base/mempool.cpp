// Memory pools over the fixed global heap.
#include "mempool.h"
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include "nlsstr.h"
#include "orvawin.h"
#include "psthread.h"
#include "trace.h"

namespace {

// Message numbers.
enum : unsigned {
  MSG_TABLE_ALLOC_FAILED = 21150,
  MSG_CREATED = 21151,
  MSG_NO_FREE_ENTRY = 21152,
  MSG_DESTROY_BAD_HANDLE = 21153,
  MSG_DESTROYING = 21154,
  MSG_ALLOC_BAD_SIZE = 21155,
  MSG_STRDUP_BAD_HANDLE = 21156,
  MSG_ALLOC_FAILED = 21157,
  MSG_ALLOCATED = 21158,
  MSG_STRDUP_FAILED = 21159,
  MSG_DUMP_HEAD = 21161,
  MSG_DUMP_CHUNK = 21162,
  MSG_DUMP_TOTALS = 21163,
};
// The fixed numbers the destroy and dump messages carry.
constexpr int kDestroyMsgNumber = 32;
constexpr int kDumpMsgNumber = 45;

// Allocations are rounded to this, so results stay aligned for pointers.
constexpr int kAllocUnit = 8;
// Largest size whose rounding still fits a chunk's 32-bit counts.
constexpr int kMaxAllocSize = INT_MAX - (kAllocUnit - 1);
// Largest increment whose bytes fit 32 bits.
constexpr int kMaxIncrementKB = INT_MAX / 1024;

psMutex gLock;
PoolEntry* gTable = nullptr;
PoolEntry* gFreeList = nullptr;
int PoolEntryCount = 0;
bool gSomePoolFailed = false;
bool gStarted = false;
// Ends every chain; its free space of 0 stops every walk.
PoolChunk gEmptyChain;
// What mpStrdup("") returns: shared, read-only by contract.
char gEmptyText[1] = "";

struct PoolLock {
  PoolLock() { psMutexLock(&gLock); }
  ~PoolLock() { psMutexUnlock(&gLock); }
};

// The messages of a call, noted under the pool lock and written when the
// Notes go out of scope: declared before the PoolLock, that is after the
// lock is released.  Printing takes the trace and catalogue locks, and the
// catalogue allocates under its own, so the pool lock is never held there.
class Notes {
 public:
  Notes() = default;
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;
  ~Notes() {
    for (const Note& n : notes_) {
      if (n.error)
        traceLogErrorMsg(ORVA_FILE, n.line, TR_MEMORY, n.msg, n.a[0], n.a[1], n.a[2], n.a[3]);
      else if (n.text)
        traceMsg(ORVA_FILE, n.line, n.msg, n.text, n.a[0]);
      else
        traceMsg(ORVA_FILE, n.line, n.msg, n.a[0], n.a[1], n.a[2], n.a[3]);
    }
  }
  // An error print (to the error log and, with MEMORY, the trace).
  void error(unsigned line, unsigned msg, int a0 = 0) { notes_.push_back(Note{line, msg, true, nullptr, {a0, 0, 0, 0}}); }
  // A trace message with up to four numbers.
  void trace(unsigned line, unsigned msg, int a0 = 0, int a1 = 0, int a2 = 0, int a3 = 0) {
    notes_.push_back(Note{line, msg, false, nullptr, {a0, a1, a2, a3}});
  }
  // A trace message with a text (the caller's, alive for the call) and a number.
  void traceText(unsigned line, unsigned msg, const char* text, int a0) {
    notes_.push_back(Note{line, msg, false, text, {a0, 0, 0, 0}});
  }

 private:
  struct Note {
    unsigned line;
    unsigned msg;
    bool error;
    const char* text;
    int a[4];
  };
  std::vector<Note> notes_;
};

[[noreturn]] void invariantFailed(const char* check, unsigned line) {
  fprintf(stderr, "%s(%u): invariant failed: %s\n", ORVA_FILE, line, check);
  fflush(stderr);
  abort();
}
#define MP_INVARIANT(cond) \
  do { \
    if (!(cond)) invariantFailed(#cond, __LINE__); \
  } while (0)

bool traceOn(int flag) { return TRACE_ON(flag); }

// The live pool of a handle; stops the process when there is none.
PoolEntry* checkedPool(int handle) {
  MP_INVARIANT(handle >= 1);
  MP_INVARIANT(handle < PoolEntryCount);
  PoolEntry* poolP = &gTable[handle];
  MP_INVARIANT(poolP->incSize > 0);
  return poolP;
}

unsigned char* payloadOf(PoolChunk* c) { return reinterpret_cast<unsigned char*>(c + 1); }

void clearEntry(PoolEntry* e) {
  e->incSize = 0;
  e->defaultPayload = 0;
  e->chain = &gEmptyChain;
  e->mode = 0;
}

void freeChunks(PoolEntry* e) {
  for (PoolChunk* c = e->chain; c && c != &gEmptyChain;) {
    PoolChunk* next = c->next;
    GlobalFree(c);
    c = next;
  }
  e->chain = &gEmptyChain;
}

// The allocation proper; the caller holds the lock and checked the pool.
void* poolAlloc(PoolEntry* pool, int size, Notes& notes) {
  const int handle = pool->handle;
  if (size <= 0) {
    notes.error(__LINE__, MSG_ALLOC_BAD_SIZE, handle);
    return nullptr;
  }
  if (pool->failed) return nullptr;

  PoolChunk* first = pool->chain;
  PoolChunk* chunk = nullptr;
  PoolChunk* prev = nullptr;  // chunk's predecessor, null at the front
  void* mem = nullptr;
  // A size whose rounding would not fit a chunk's counts is one the heap
  // cannot give.
  const int b = size > kMaxAllocSize ? 0 : ((size + kAllocUnit - 1) / kAllocUnit) * kAllocUnit;
  if (b > 0 && first->free >= b) {
    // The fitting chunk with the fewest free bytes.
    chunk = first;
    while (chunk->next->free >= b) {
      prev = chunk;
      chunk = chunk->next;
    }
  } else {
    const int payload = b > pool->defaultPayload ? b : pool->defaultPayload;
    if (b > 0) mem = GlobalAlloc(GMEM_FIXED, (SIZE_T)MEMPOOL_CHUNK_HEADER + (SIZE_T)payload);
    if (!mem) {
      pool->failed = 1;
      gSomePoolFailed = true;
      if (traceOn(TR_MEMORY) || traceOn(TR_GENERAL)) notes.trace(__LINE__, MSG_ALLOC_FAILED, handle, size);
      return nullptr;
    }
    chunk = static_cast<PoolChunk*>(mem);
    chunk->used = 0;
    chunk->free = payload;
    chunk->spare = 0;
    chunk->next = first;
    pool->chain = chunk;
  }

  void* result = payloadOf(chunk) + chunk->used;
  chunk->used += b;
  chunk->free -= b;

  // Keep the chain sorted, largest free first: move the chunk down behind
  // the last chunk that has more free bytes.
  if (chunk->free < chunk->next->free) {
    PoolChunk* after = chunk->next;
    if (prev)
      prev->next = after;
    else
      pool->chain = after;
    while (after->next->free > chunk->free) after = after->next;
    chunk->next = after->next;
    after->next = chunk;
  }

  if (traceOn(TR_MEMORY)) notes.trace(__LINE__, MSG_ALLOCATED, size, handle);
  return result;
}

// The chunk dump of a pool; the caller holds the lock.
void dumpPool(PoolEntry* entry, Notes& notes) {
  notes.trace(__LINE__, MSG_DUMP_HEAD, entry->incSize, kDumpMsgNumber);
  long long heap = 0, payloads = 0, frees = 0, useds = 0;
  int n = 0;
  for (PoolChunk* c = entry->chain; c && c != &gEmptyChain; c = c->next) {
    ++n;
    const int payload = c->used + c->free;
    notes.trace(__LINE__, MSG_DUMP_CHUNK, n, payload, c->free);
    heap += payload + MEMPOOL_CHUNK_HEADER;
    payloads += payload;
    frees += c->free;
    useds += c->used;
  }
  notes.trace(__LINE__, MSG_DUMP_TOTALS, (int)heap, (int)payloads, (int)frees, (int)useds);
}

// Frees a live entry's chunks and puts it back on the free list.
void destroyEntry(PoolEntry* e) {
  freeChunks(e);
  clearEntry(e);
  e->nextFree = gFreeList;
  gFreeList = e;
}

}  // namespace

void mpInit() {
  // A second start without a stop keeps the running pools (an engine that
  // kept them for a thread still running starts over them).
  if (gStarted) return;
  gStarted = true;
  psMutexCreate(&gLock);
  gTable = nullptr;
  gFreeList = nullptr;
  PoolEntryCount = 0;
  gEmptyChain = PoolChunk{};
  gSomePoolFailed = false;
}

void mpTerm() {
  {
    PoolLock lock;
    for (int h = 1; h < PoolEntryCount; ++h)
      if (gTable[h].incSize != 0) destroyEntry(&gTable[h]);
    if (gTable) GlobalFree(gTable);
    gTable = nullptr;
    gFreeList = nullptr;
    PoolEntryCount = 0;
  }
  psMutexDestroy(&gLock);
  gStarted = false;
}

int mpCreate(int incrementKB) {
  if (incrementKB < 0 || incrementKB > kMaxIncrementKB) return MEMPOOL_INVALID;
  Notes notes;
  PoolLock lock;
  if (!gFreeList) {
    if (gTable) {
      if (traceOn(TR_MEMORY)) notes.trace(__LINE__, MSG_NO_FREE_ENTRY);
      return MEMPOOL_INVALID;
    }
    auto* table = static_cast<PoolEntry*>(GlobalAlloc(GPTR, sizeof(PoolEntry) * MEMPOOL_ENTRIES));
    if (!table) {
      notes.error(__LINE__, MSG_TABLE_ALLOC_FAILED);
      return MEMPOOL_INVALID;
    }
    for (int i = 0; i < MEMPOOL_ENTRIES; ++i) {
      PoolEntry* e = &table[i];
      clearEntry(e);
      e->segment = 0;
      e->failed = 0;
      e->handle = i;
      e->nextFree = i + 1 < MEMPOOL_ENTRIES ? &table[i + 1] : nullptr;
    }
    gTable = table;
    PoolEntryCount = MEMPOOL_ENTRIES;
    // Entry 0 is never handed out.
    gFreeList = &table[1];
  }

  PoolEntry* e = gFreeList;
  gFreeList = e->nextFree;
  e->nextFree = nullptr;
  e->incSize = incrementKB >= 2 ? incrementKB * 1024 : 2048;
  // A fixed formula, independent of the chunk header's size.
  e->defaultPayload = ((e->incSize - 13) & ~3) - 4 * incrementKB;
  e->chain = &gEmptyChain;
  e->mode = 0;
  e->failed = 0;
  if (traceOn(TR_MEMORY)) notes.trace(__LINE__, MSG_CREATED, e->handle, e->incSize);
  return e->handle;
}

void mpDestroy(int handle) {
  Notes notes;
  PoolLock lock;
  if (handle < 1 || handle >= PoolEntryCount || gTable[handle].incSize <= 0) {
    notes.error(__LINE__, MSG_DESTROY_BAD_HANDLE, handle);
    return;
  }
  PoolEntry* e = &gTable[handle];
  if (traceOn(TR_MEMORY)) {
    notes.trace(__LINE__, MSG_DESTROYING, handle, kDestroyMsgNumber);
    dumpPool(e, notes);
  }
  destroyEntry(e);
  if (gSomePoolFailed) {
    for (int h = 0; h < PoolEntryCount; ++h) gTable[h].failed = 0;
    gSomePoolFailed = false;
  }
}

void* mpAlloc(int handle, int size) {
  Notes notes;
  PoolLock lock;
  return poolAlloc(checkedPool(handle), size, notes);
}

char* mpStrdup(int handle, const char* text) {
  Notes notes;
  PoolLock lock;
  PoolEntry* pool = checkedPool(handle);
  // A defence should the checks above ever be built not to stop.
  if (!pool || pool->incSize <= 0) {
    notes.error(__LINE__, MSG_STRDUP_BAD_HANDLE, handle);
    return nullptr;
  }
  if (!text) return nullptr;
  // Through the string table once it is filled.
  const nlsStrTable* st = nlGetStrTable();
  size_t len = st->strLen ? st->strLen(text) : strlen(text);
  if (len == 0) return gEmptyText;
  if (len >= (size_t)INT_MAX) {
    if (traceOn(TR_MEMORY) || traceOn(TR_GENERAL)) notes.traceText(__LINE__, MSG_STRDUP_FAILED, text, handle);
    return nullptr;
  }
  auto* copy = static_cast<char*>(poolAlloc(pool, (int)len + 1, notes));
  if (!copy) {
    if (traceOn(TR_MEMORY) || traceOn(TR_GENERAL)) notes.traceText(__LINE__, MSG_STRDUP_FAILED, text, handle);
    return nullptr;
  }
  if (st->strCpy)
    st->strCpy(copy, text);
  else
    memcpy(copy, text, len + 1);
  return copy;
}

PoolChunk* mpGetChunkList(int handle) {
  PoolLock lock;
  return checkedPool(handle)->chain;
}

int mpGetSegment(int handle) {
  PoolLock lock;
  return (int)checkedPool(handle)->segment;
}

void mpDump(PoolEntry* entry) {
  if (!entry || !traceOn(TR_MEMORY)) return;
  Notes notes;
  PoolLock lock;
  dumpPool(entry, notes);
}
