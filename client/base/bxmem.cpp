// bxmem: a boundary-tag sub-allocator over the C heap.  Small and medium
// blocks come from fixed-size segments, filed in 128 size-class rings with a
// bitmap of the non-empty classes; larger requests are direct blocks, each a
// C-heap block of its own on a ring.
//
// Layout (8-byte pointers): every block in a segment starts with an 8-byte
// header; a free block carries its ring links right after it, so the
// smallest block is 24 bytes.  Sizes are rounded to a multiple of 8 so every
// payload is 8-byte aligned.
#include "bxmem.h"
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "psthread.h"
#include "rc.h"
#include "trace.h"

namespace {

constexpr uint16_t kBusyMagic = 0x3917;
constexpr uint16_t kFreeMagic = 0x5386;
// Written over the header of a block absorbed by a merge, so a stale pointer
// to it is never taken for a busy block again.
constexpr uint16_t kDeadMagic = 0;
// A busy block parked in its thread's cache: still busy to the heap (never
// merged), but a second free or a walk sees it as freed.
constexpr uint16_t kCachedMagic = 0x2E71;
constexpr int32_t kEndMark = INT32_MIN;
constexpr int32_t kHeadSize = 0x7FFFFFFF;

constexpr int32_t kHdr = 8;
constexpr int32_t kMinRounded = 16;
constexpr int32_t kMinBlock = kHdr + 2 * (int32_t)sizeof(void*);  // 24
constexpr int32_t kBlockLimit = 65384;
constexpr int32_t kSegBlock = kBlockLimit + kHdr;                    // 65,392
constexpr int32_t kSegLinks = 2 * (int32_t)sizeof(void*);            // 16
constexpr int32_t kSegSize = kSegLinks + kSegBlock + kHdr;           // 65,416
constexpr int32_t kDirectHdr = 32;
constexpr int32_t kDirectSlack = 1024;
// Largest request whose rounded size plus the direct header stays a
// positive 32-bit size.
constexpr long kMaxRequest = 0x7FFFFFF8L - kDirectHdr;
constexpr int kClasses = 128;
constexpr int kGiveBackThreshold = 2;

struct BlockHdr {
  uint16_t magic;
  uint16_t prevFree;
  int32_t size;
};
struct FreeBlk {
  BlockHdr h;
  FreeBlk* next;
  FreeBlk* prev;
};
struct Segment {
  Segment* next;
  Segment* prev;
};
struct DirectHdr {
  uint32_t spare;
  int32_t total;
  DirectHdr* next;
  DirectHdr* prev;
  BlockHdr h;
};
static_assert(sizeof(BlockHdr) == 8);
static_assert(sizeof(FreeBlk) == kMinBlock);
static_assert(sizeof(Segment) == kSegLinks);
static_assert(sizeof(DirectHdr) == kDirectHdr);

constexpr int kWideFirst = 96;
constexpr int kSlotWords = 4;  // 256 sizes of 8 bytes in a 2,048-byte class
struct SizeIndex {
  uint64_t present[kSlotWords];
  FreeBlk* first[kSlotWords * 64];
};

struct State {
  bool ready;     // rings and bitmap set up (also before bxmemInit)
  bool inited;    // bxmemInit done: the mutex exists
  psMutex mutex;
  const char* curFile;
  int curLine;
  long totalAllocated;
  long totalFree;
  long segments;
  long directBlocks;
  long maxSegments;
  long maxDirectBlocks;
  Segment segRing;
  DirectHdr directRing;
  FreeBlk heads[kClasses];
  // Four words of class bits, then a zero word and an all-ones guard word
  // that end every upward scan.
  uint32_t bits[6];
  SizeIndex wide[kClasses - kWideFirst];
  FreeBlk* hint;
  FreeBlk dummy;
  int giveBack;
};

// The low-memory handlers, outside the state so that a restart keeps them;
// set and read under the heap's lock.
bxmemAskHandlerFn gAskHandler = nullptr;
bxmemExitHandlerFn gExitHandler = nullptr;
std::atomic<bxmemHeapAllocFn> gHeapAlloc{nullptr};

void* heapAlloc(size_t n) {
  bxmemHeapAllocFn fn = gHeapAlloc.load(std::memory_order_relaxed);
  return fn ? fn(n) : malloc(n);
}

// Zero-initialised before any code runs; `ready` makes the first use set up
// the rings even when it comes before bxmemInit.
State g;

[[noreturn]] void heapCorrupt(const char* check, const char* file, int line) {
  fprintf(stderr, "BXMEM heap check failed: %s, file %s, line %d\n", check, file, line);
  fprintf(stderr, "BXMEM call in progress: File %s Line %d\n", g.curFile ? g.curFile : "", g.curLine);
  fflush(stderr);
  abort();
}

// What the validation has to say, gathered under the heap lock and written
// once it is released: printing takes the trace and catalogue locks, and
// the catalogue allocates under its own.
class Reports {
 public:
  void add(unsigned line, bool error, const char* fmt, ...) __attribute__((format(printf, 4, 5))) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    lines_.push_back(Line{line, error, buf});
  }
  void emit() const {
    for (const Line& l : lines_) {
      if (l.error)
        traceLogError(ORVA_FILE, l.line, TR_MEMORY, "%s", l.text.c_str());
      else
        tracePrintf(ORVA_FILE, l.line, "%s", l.text.c_str());
    }
  }

 private:
  struct Line {
    unsigned line;
    bool error;
    std::string text;
  };
  std::vector<Line> lines_;
};

// A line of the MEMDETAIL dump and an error print of the validation.
#define DETAIL(...) reports.add(__LINE__, false, __VA_ARGS__)
#define REPORT(...) reports.add(__LINE__, true, __VA_ARGS__)

#define BXM_CHECK(cond) \
  do { \
    if (__builtin_expect(!(cond), 0)) heapCorrupt(#cond, ORVA_FILE, __LINE__); \
  } while (0)

inline const char* src(const char* file) { return file ? file : ""; }

inline BlockHdr* hdrOf(FreeBlk* b) { return reinterpret_cast<BlockHdr*>(b); }
// A thread parks and takes back its cached blocks without the lock, and
// the walk and the neighbour checks read any block's magic under it: the
// magic is the one field both touch, so it is read and written atomically
// (a plain move on this hardware).
inline uint16_t magicOf(const BlockHdr* h) { return __atomic_load_n(&h->magic, __ATOMIC_RELAXED); }
inline void setMagic(BlockHdr* h, uint16_t m) { __atomic_store_n(&h->magic, m, __ATOMIC_RELAXED); }
inline BlockHdr* at(void* p, long off) {
  return reinterpret_cast<BlockHdr*>(static_cast<char*>(p) + off);
}
inline BlockHdr* hdrOfPayload(void* p) { return at(p, -kHdr); }
inline void* payloadOf(BlockHdr* h) { return h + 1; }
inline BlockHdr* firstBlock(Segment* s) { return at(s, kSegLinks); }
inline BlockHdr* endMarkOf(Segment* s) { return at(s, kSegLinks + kSegBlock); }
inline DirectHdr* directOf(BlockHdr* h) {
  return reinterpret_cast<DirectHdr*>(reinterpret_cast<char*>(h) - (kDirectHdr - kHdr));
}
inline void* payloadOf(DirectHdr* d) { return reinterpret_cast<char*>(d) + kDirectHdr; }

inline int32_t roundSize(long size) {
  int32_t s = (int32_t)((size + 7) & ~7L);
  return s < kMinRounded ? kMinRounded : s;
}

inline int sizeClass(int32_t t) {
  int c = (t - 4) / 4;
  if (c > 95) {
    c = 96 + (t - 4) / 2048;
    if (c > kClasses - 1) c = kClasses - 1;
  }
  return c;
}

inline bool bitSet(int c) { return (g.bits[c >> 5] >> (c & 31)) & 1u; }

void resetState() {
  g.curFile = "";
  g.curLine = 0;
  g.totalAllocated = g.totalFree = g.segments = g.directBlocks = 0;
  g.maxSegments = g.maxDirectBlocks = 0;
  g.segRing.next = g.segRing.prev = &g.segRing;
  g.directRing = DirectHdr{};
  g.directRing.next = g.directRing.prev = &g.directRing;
  for (int c = 0; c < kClasses; ++c) {
    FreeBlk& head = g.heads[c];
    head.h.magic = kFreeMagic;
    head.h.prevFree = (uint16_t)c;
    head.h.size = kHeadSize;
    head.next = head.prev = &head;
  }
  memset(g.wide, 0, sizeof g.wide);
  for (int i = 0; i < 4; ++i) g.bits[i] = 0;
  g.bits[4] = 0;
  g.bits[5] = ~0u;
  g.dummy = FreeBlk{};
  g.hint = &g.dummy;
  g.giveBack = kGiveBackThreshold;
  g.ready = true;
}

// Blocks of ended threads' caches, still marked cached, chained through
// their first word.  An ending thread cannot take the lock (the thread
// layer may already have let go of it), so it leaves them here and the next
// locked call gives them back.
std::atomic<void*> gOrphans{nullptr};
void drainOrphansLocked();

inline void lock() {
  if (__builtin_expect(!g.ready, 0)) resetState();
  if (g.inited) psMutexLock(&g.mutex);
  if (__builtin_expect(gOrphans.load(std::memory_order_relaxed) != nullptr, 0)) drainOrphansLocked();
}
inline void unlock() {
  if (g.inited) psMutexUnlock(&g.mutex);
}

// The call in progress, for messages written deep inside an operation.
inline void enter(const char* file, int line) {
  g.curFile = file;
  g.curLine = line;
}
inline void leave() {
  g.curFile = "";
  g.curLine = 0;
}

inline bool memoryTrace() { return TRACE_ON(TR_MEMORY); }
inline bool pointerChecks() { return TRACE_ON(TR_MEMORY) || TRACE_ON(TR_ERROR); }

// ---- size-class rings ----

// The classes from 96 up span 2,048 bytes each (256 sizes).  Besides its
// sorted ring each keeps the first block of every size present, so filing
// and the best fit take no walk: the ring order and the block chosen are the
// ones the walk by size would give.
inline int slotOf(int32_t t) { return ((t - 4) & 2047) >> 3; }

// The smallest present size slot at or above k, or -1.
int slotAtLeast(const SizeIndex& x, int k) {
  int w = k >> 6;
  uint64_t m = x.present[w] & (~0ull << (k & 63));
  while (m == 0) {
    if (++w == kSlotWords) return -1;
    m = x.present[w];
  }
  return (w << 6) + __builtin_ctzll(m);
}

// Files a free block in its class, sorted by size, smallest first; among
// equal sizes the newest comes first.
void fileBlock(FreeBlk* b) {
  int32_t sz = hdrOf(b)->size;
  int c = sizeClass(sz);
  FreeBlk* p;
  if (c >= kWideFirst) {
    SizeIndex& x = g.wide[c - kWideFirst];
    int k = slotOf(sz);
    int j = slotAtLeast(x, k);
    p = j < 0 ? &g.heads[c] : x.first[j];
    x.first[k] = b;
    x.present[k >> 6] |= 1ull << (k & 63);
  } else {
    // One size per class here: the newest goes first, after the head, with
    // no read of the ring's blocks (rarely in the cache).
    FreeBlk* head = &g.heads[c];
    p = head->next;
    b->next = p;
    b->prev = head;
    head->next = b;
    p->prev = b;
    g.bits[c >> 5] |= 1u << (c & 31);
    if (sz > hdrOf(g.hint)->size) g.hint = b;
    return;
  }
  b->next = p;
  b->prev = p->prev;
  p->prev->next = b;
  p->prev = b;
  g.bits[c >> 5] |= 1u << (c & 31);
  if (sz > hdrOf(g.hint)->size) g.hint = b;
}

// b still carries the size it was filed under.
void unfileBlock(FreeBlk* b) {
  FreeBlk* n = b->next;
  FreeBlk* p = b->prev;
  BXM_CHECK(n->prev == b && p->next == b);
  int32_t sz = hdrOf(b)->size;
  int c = sizeClass(sz);
  if (c >= kWideFirst) {
    SizeIndex& x = g.wide[c - kWideFirst];
    int k = slotOf(sz);
    if (x.first[k] == b) {
      if (hdrOf(n)->size == sz) {
        x.first[k] = n;
      } else {
        x.first[k] = nullptr;
        x.present[k >> 6] &= ~(1ull << (k & 63));
      }
    }
  }
  p->next = n;
  n->prev = p;
  if (n == p) {
    // Only the head is left; it knows its class.
    BXM_CHECK(hdrOf(n)->size == kHeadSize);
    int hc = hdrOf(n)->prevFree;
    g.bits[hc >> 5] &= ~(1u << (hc & 31));
  }
  g.hint = &g.dummy;
}

FreeBlk* findBlock(int32_t t) {
  int c = sizeClass(t);
  if (bitSet(c)) {
    // The smallest block of the class that is at least t.
    if (c >= kWideFirst) {
      const SizeIndex& x = g.wide[c - kWideFirst];
      int j = slotAtLeast(x, slotOf(t));
      if (j >= 0) return x.first[j];
    } else {
      // One size per class here, and it is t.
      return g.heads[c].next;
    }
  }
  if (hdrOf(g.hint)->size >= t) return g.hint;
  int n = c + 1;
  int wi = n >> 5;
  uint32_t w = g.bits[wi] & (~0u << (n & 31));
  while (w == 0) w = g.bits[++wi];
  int found = (wi << 5) + __builtin_ctz(w);
  if (found >= kClasses) return nullptr;
  return g.heads[found].next;
}

// Makes t bytes of free block fb busy: the whole block when the rest would
// be no bigger than the smallest block, else cut from its end.  `filed` is
// false for the fresh block of a new segment.
void* takeBlock(FreeBlk* fb, int32_t t, bool filed) {
  BlockHdr* h = hdrOf(fb);
  BXM_CHECK(magicOf(h) == kFreeMagic && h->size >= t);
  int32_t b = h->size;
  BXM_CHECK(b <= kSegBlock);
  BlockHdr* next = at(h, b);
  BXM_CHECK(next->prevFree == b);
  if (filed) unfileBlock(fb);
  BlockHdr* busy;
  if (b - t <= kMinBlock) {
    busy = h;
    busy->size = -b;
  } else {
    int32_t rest = b - t;
    h->size = rest;
    busy = at(h, rest);
    busy->prevFree = (uint16_t)rest;
    busy->size = -t;
    fileBlock(fb);
  }
  setMagic(busy, kBusyMagic);
  next->prevFree = 0;
  void* p = payloadOf(busy);
  BXM_CHECK((reinterpret_cast<uintptr_t>(p) & 7) == 0);
  return p;
}

// ---- segments and direct blocks ----

FreeBlk* newSegment() {
  auto* s = static_cast<Segment*>(heapAlloc(kSegSize));
  if (!s) return nullptr;
  s->next = g.segRing.next;
  s->prev = &g.segRing;
  g.segRing.next->prev = s;
  g.segRing.next = s;
  if (++g.segments > g.maxSegments) g.maxSegments = g.segments;
  BlockHdr* h = firstBlock(s);
  setMagic(h, kFreeMagic);
  h->prevFree = 0;
  h->size = kSegBlock;
  BlockHdr* end = endMarkOf(s);
  setMagic(end, kBusyMagic);
  end->prevFree = (uint16_t)kSegBlock;
  end->size = kEndMark;
  return reinterpret_cast<FreeBlk*>(h);
}

void giveBackSegment(FreeBlk* whole) {
  unfileBlock(whole);
  auto* s = reinterpret_cast<Segment*>(reinterpret_cast<char*>(whole) - kSegLinks);
  BXM_CHECK(s->next->prev == s && s->prev->next == s);
  s->prev->next = s->next;
  s->next->prev = s->prev;
  --g.segments;
  setMagic(hdrOf(whole), kDeadMagic);
  free(s);
}

void* newDirect(int32_t s) {
  auto* d = static_cast<DirectHdr*>(heapAlloc((size_t)s + kDirectHdr));
  if (!d) return nullptr;
  d->spare = 0;
  d->total = s + kDirectHdr;
  d->next = g.directRing.next;
  d->prev = &g.directRing;
  g.directRing.next->prev = d;
  g.directRing.next = d;
  setMagic(&d->h, kBusyMagic);
  d->h.prevFree = 0;
  d->h.size = 0;
  if (++g.directBlocks > g.maxDirectBlocks) g.maxDirectBlocks = g.directBlocks;
  void* p = payloadOf(d);
  BXM_CHECK((reinterpret_cast<uintptr_t>(p) & 7) == 0);
  return p;
}

void releaseDirect(DirectHdr* d) {
  BXM_CHECK(d->next->prev == d && d->prev->next == d);
  d->prev->next = d->next;
  d->next->prev = d->prev;
  --g.directBlocks;
  setMagic(&d->h, kDeadMagic);
  free(d);
}

// Resizes the C-heap block of a direct block to hold s bytes.
void* reallocDirect(DirectHdr* d, int32_t s) {
  auto* nd = static_cast<DirectHdr*>(realloc(d, (size_t)s + kDirectHdr));
  if (!nd) return nullptr;
  nd->total = s + kDirectHdr;
  nd->next->prev = nd;
  nd->prev->next = nd;
  void* p = payloadOf(nd);
  BXM_CHECK((reinterpret_cast<uintptr_t>(p) & 7) == 0);
  return p;
}

// ---- allocation and release ----

// size is 1..kMaxRequest.
void* allocCore(long size) {
  int32_t s = roundSize(size);
  if (s > kBlockLimit) return newDirect(s);
  int32_t t = s + kHdr;
  if (FreeBlk* fb = findBlock(t)) return takeBlock(fb, t, true);
  FreeBlk* fresh = newSegment();
  if (!fresh) return nullptr;
  return takeBlock(fresh, t, false);
}

// A busy segment block about to be freed or resized must agree with its
// neighbours.
void checkBusy(BlockHdr* h) {
  int32_t sz = h->size;
  BXM_CHECK(sz < 0 && sz >= -kSegBlock && sz <= -kMinBlock && (sz & 7) == 0);
  BlockHdr* next = at(h, -sz);
  BXM_CHECK(next->prevFree == 0);
  uint16_t nm = magicOf(next);
  BXM_CHECK(nm == kBusyMagic || nm == kFreeMagic || nm == kCachedMagic);
  if (h->prevFree) {
    BlockHdr* prev = at(h, -(long)h->prevFree);
    BXM_CHECK(magicOf(prev) == kFreeMagic && prev->size == h->prevFree);
  }
}

// Takes a free block off its ring before it is absorbed by a neighbour.
void absorbFree(BlockHdr* f) {
  BXM_CHECK(f->size > 0 && f->size <= kSegBlock);
  BXM_CHECK(at(f, f->size)->prevFree == f->size);
  unfileBlock(reinterpret_cast<FreeBlk*>(f));
  setMagic(f, kDeadMagic);
}

// False, freeing nothing, when h is not a busy block's header (the caller
// reports it once the heap is unlocked).
bool release(BlockHdr* h) {
  if (magicOf(h) != kBusyMagic) return false;
  if (h->size == 0) {
    releaseDirect(directOf(h));
    return true;
  }
  checkBusy(h);
  int32_t total = -h->size;
  BlockHdr* next = at(h, total);
  BlockHdr* blk = h;
  if (h->prevFree) {
    blk = at(h, -(long)h->prevFree);
    unfileBlock(reinterpret_cast<FreeBlk*>(blk));
    total += h->prevFree;
    setMagic(h, kDeadMagic);
  }
  if (magicOf(next) == kFreeMagic) {
    int32_t ns = next->size;
    absorbFree(next);
    total += ns;
  }
  BXM_CHECK(total <= kSegBlock);
  setMagic(blk, kFreeMagic);
  blk->size = total;
  BlockHdr* after = at(blk, total);
  after->prevFree = (uint16_t)total;
  fileBlock(reinterpret_cast<FreeBlk*>(blk));
  if (total == kSegBlock) {
    BXM_CHECK(after->size == kEndMark && magicOf(after) == kBusyMagic);
    if (g.segments < g.giveBack) giveBackSegment(reinterpret_cast<FreeBlk*>(blk));
  }
  return true;
}

enum class Kind { Unknown, Busy, Free, Direct };

// The full walk: every segment's blocks and the direct-block ring.
Kind classifyByWalk(void* p) {
  auto cp = reinterpret_cast<uintptr_t>(p);
  for (Segment* s = g.segRing.next; s != &g.segRing; s = s->next) {
    auto lo = reinterpret_cast<uintptr_t>(firstBlock(s));
    auto hi = reinterpret_cast<uintptr_t>(endMarkOf(s));
    if (cp <= lo || cp > hi) continue;
    for (BlockHdr* h = firstBlock(s); h->size != kEndMark;) {
      int32_t sz = h->size;
      BXM_CHECK(sz != 0 && sz >= -kSegBlock && sz <= kSegBlock);
      auto hp = reinterpret_cast<uintptr_t>(payloadOf(h));
      if (hp == cp) return sz > 0 || magicOf(h) == kCachedMagic ? Kind::Free : Kind::Busy;
      if (hp > cp) break;
      h = at(h, sz < 0 ? -sz : sz);
    }
    return Kind::Unknown;
  }
  for (DirectHdr* d = g.directRing.next; d != &g.directRing; d = d->next)
    if (payloadOf(d) == p) return Kind::Direct;
  return Kind::Unknown;
}

Kind classifyByHeader(void* p) {
  BlockHdr* h = hdrOfPayload(p);
  if (magicOf(h) == kBusyMagic && h->size <= 0) return h->size == 0 ? Kind::Direct : Kind::Busy;
  if (magicOf(h) == kFreeMagic && h->size > 0) return Kind::Free;
  if (magicOf(h) == kCachedMagic && h->size < 0) return Kind::Free;
  return Kind::Unknown;
}

void* resizeSegmentBlock(BlockHdr* h, int32_t s) {
  checkBusy(h);
  void* p = payloadOf(h);
  int32_t o = -h->size - kHdr;
  BlockHdr* next = at(h, o + kHdr);
  if (o >= s) {
    if (o - s < kMinBlock) return p;
    int32_t fsize = o - s;
    if (magicOf(next) == kFreeMagic) {
      int32_t ns = next->size;
      absorbFree(next);
      fsize += ns;
    }
    BXM_CHECK(fsize <= kSegBlock);
    h->size = -(s + kHdr);
    BlockHdr* f = at(h, s + kHdr);
    setMagic(f, kFreeMagic);
    f->prevFree = 0;
    f->size = fsize;
    at(f, fsize)->prevFree = (uint16_t)fsize;
    fileBlock(reinterpret_cast<FreeBlk*>(f));
    return p;
  }
  if (s > kBlockLimit) {
    void* n = newDirect(s);
    if (!n) return nullptr;
    memcpy(n, p, (size_t)o);
    release(h);
    return n;
  }
  if (magicOf(next) == kFreeMagic && o + next->size >= s) {
    int32_t ns = next->size;
    BlockHdr* after = at(next, ns);
    absorbFree(next);
    int32_t rest = o + ns - s;
    if (rest <= kMinBlock) {
      h->size = -(o + kHdr + ns);
      after->prevFree = 0;
    } else {
      h->size = -(s + kHdr);
      BlockHdr* f = at(h, s + kHdr);
      setMagic(f, kFreeMagic);
      f->prevFree = 0;
      f->size = rest;
      after->prevFree = (uint16_t)rest;
      fileBlock(reinterpret_cast<FreeBlk*>(f));
    }
    return p;
  }
  void* n = allocCore(s);
  if (!n) return nullptr;
  memcpy(n, p, (size_t)o);
  release(h);
  return n;
}

void* resizeDirectBlock(DirectHdr* d, int32_t s) {
  BXM_CHECK(d->next->prev == d && d->prev->next == d);
  int32_t c = d->total - kDirectHdr;
  if (c < s) return reallocDirect(d, s);
  if (s - kHdr > kBlockLimit) {
    if (c - s < kDirectSlack) return payloadOf(d);
    return reallocDirect(d, s);
  }
  void* n = allocCore(s);
  if (!n) return nullptr;
  memcpy(n, payloadOf(d), (size_t)s);
  releaseDirect(d);
  return n;
}

// ---- the per-thread front cache ----
//
// Each thread keeps a few of the small blocks it frees, by exact block
// size, and hands them to its own next requests of that size without the
// heap lock: the lock's atomic operations cost more than the rest of a
// small call.  A cached block stays busy in its segment (never merged),
// marked with the cached magic, so a second free of it is still refused
// and the walk counts it as not in use.  A thread gives its blocks back to
// the heap before it validates or reads the statistics, when the cache is
// switched off, and when it ends (through the next locked call, see
// gOrphans); the heap's termination drops every cache (their blocks went
// with the segments) by moving the epoch on.
// The MEMORY and ERROR flags bypass the cache, so traces and pointer
// checks see every call.
constexpr int32_t kCacheMaxBlock = 520;  // up to 512 usable bytes
constexpr long kCacheMaxRequest = kCacheMaxBlock - kHdr;
constexpr int kCacheBins = (kCacheMaxBlock - kMinBlock) / 8 + 1;
constexpr int kCacheDepth = 7;

struct ThreadCache {
  unsigned epoch;
  uint8_t count[kCacheBins];
  void* first[kCacheBins];  // payloads, chained through their first word
};

std::atomic<bool> gCacheOn{true};
std::atomic<unsigned> gEpoch{1};

struct CacheHolder {
  ThreadCache c{};
  ~CacheHolder();
};
// The plain pointer is what the fast paths read (no initialisation check);
// the holder's end gives the blocks back.
constinit thread_local ThreadCache* tlsCache __attribute__((tls_model("initial-exec"))) = nullptr;
constinit thread_local bool tlsCacheGone __attribute__((tls_model("initial-exec"))) = false;
thread_local CacheHolder tlsHolder;

inline int binOf(int32_t total) { return (total - kMinBlock) >> 3; }

[[noreturn]] void cacheCorrupt(const char* check, int srcLine, const char* file, int line) {
  fprintf(stderr, "BXMEM heap check failed: %s, file %s, line %d\n", check, ORVA_FILE, srcLine);
  fprintf(stderr, "BXMEM call in progress: File %s Line %d\n", src(file), line);
  fflush(stderr);
  abort();
}
#define CACHE_CHECK(cond, file, line) \
  do { \
    if (__builtin_expect(!(cond), 0)) cacheCorrupt(#cond, __LINE__, file, line); \
  } while (0)

// The calling thread's cache when it may be used now, else null.
inline ThreadCache* usableCache() {
  ThreadCache* c = tlsCache;
  if (!c || !gCacheOn.load(std::memory_order_relaxed)) return nullptr;
  unsigned e = gEpoch.load(std::memory_order_relaxed);
  if (__builtin_expect(c->epoch != e, 0)) {
    *c = ThreadCache{};
    c->epoch = e;
  }
  return c;
}

// A cached block of total size t, made busy again, or null.
inline void* cacheTake(ThreadCache* c, int32_t t, const char* file, int line) {
  int b = binOf(t);
  void* p = c->first[b];
  if (!p) return nullptr;
  BlockHdr* h = hdrOfPayload(p);
  void* next = *static_cast<void**>(p);
  // A write after free lands here first.
  CACHE_CHECK(magicOf(h) == kCachedMagic && h->size == -t && (reinterpret_cast<uintptr_t>(next) & 7) == 0, file,
              line);
  c->first[b] = next;
  --c->count[b];
  setMagic(h, kBusyMagic);
  return p;
}

// Parks a busy block of a cached size; false (nothing done) for anything
// else or a full bin: the heap's own path then frees or reports it.
inline bool cachePut(ThreadCache* c, void* p) {
  BlockHdr* h = hdrOfPayload(p);
  if (magicOf(h) != kBusyMagic) return false;
  int32_t sz = h->size;
  if (sz > -kMinBlock || sz < -kCacheMaxBlock || (sz & 7) != 0) return false;
  int b = binOf(-sz);
  if (c->count[b] >= kCacheDepth) return false;
  // The follower must agree with a busy block, as for any free.  (Only
  // its magic may change meanwhile; the block in front changes under the
  // lock and is checked when this block goes back to the heap.)
  BlockHdr* next = at(h, -sz);
  uint16_t nm = magicOf(next);
  if ((nm != kBusyMagic && nm != kFreeMagic && nm != kCachedMagic) || next->prevFree != 0) return false;
  setMagic(h, kCachedMagic);
  *static_cast<void**>(p) = c->first[b];
  c->first[b] = p;
  ++c->count[b];
  return true;
}

// Gives a cache's blocks back to the heap; under the lock.
void cacheFlushLocked(ThreadCache* c) {
  if (c->epoch != gEpoch.load(std::memory_order_relaxed)) {
    *c = ThreadCache{};
    c->epoch = gEpoch.load(std::memory_order_relaxed);
    return;
  }
  for (int b = 0; b < kCacheBins; ++b) {
    int32_t t = kMinBlock + 8 * b;
    for (void* p = c->first[b]; p;) {
      BlockHdr* h = hdrOfPayload(p);
      void* next = *static_cast<void**>(p);
      BXM_CHECK(magicOf(h) == kCachedMagic && h->size == -t);
      setMagic(h, kBusyMagic);
      release(h);
      p = next;
    }
    c->first[b] = nullptr;
    c->count[b] = 0;
  }
}

inline void flushOwnLocked() {
  if (ThreadCache* c = tlsCache) cacheFlushLocked(c);
}

void attachCache() {
  if (tlsCache || tlsCacheGone || !gCacheOn.load(std::memory_order_relaxed)) return;
  tlsHolder.c.epoch = gEpoch.load(std::memory_order_relaxed);
  tlsCache = &tlsHolder.c;
}

void drainOrphansLocked() {
  for (void* p = gOrphans.exchange(nullptr, std::memory_order_acquire); p;) {
    BlockHdr* h = hdrOfPayload(p);
    void* next = *static_cast<void**>(p);
    BXM_CHECK(magicOf(h) == kCachedMagic);
    setMagic(h, kBusyMagic);
    release(h);
    p = next;
  }
}

// A thread ending after the heap's termination has nothing to give back.
CacheHolder::~CacheHolder() {
  tlsCache = nullptr;
  tlsCacheGone = true;
  if (c.epoch != gEpoch.load(std::memory_order_relaxed)) return;
  void* head = nullptr;
  void* tail = nullptr;
  for (int b = 0; b < kCacheBins; ++b) {
    void* p = c.first[b];
    if (!p) continue;
    if (tail)
      *static_cast<void**>(tail) = p;
    else
      head = p;
    while (*static_cast<void**>(p)) p = *static_cast<void**>(p);
    tail = p;
  }
  if (!head) return;
  void* old = gOrphans.load(std::memory_order_relaxed);
  do {
    *static_cast<void**>(tail) = old;
  } while (!gOrphans.compare_exchange_weak(old, head, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace

namespace {
// After the C heap refused a block: true when the caller should try again.
bool askAfterRefusal() {
  lock();
  bxmemAskHandlerFn ask = gAskHandler;
  unlock();
  if (!ask) return false;
  int answer = ask();
  if (answer == 1) return false;
  if (answer == 2) {
    lock();
    bxmemExitHandlerFn exitFn = gExitHandler;
    unlock();
    if (exitFn) exitFn();
  }
  return true;
}
}  // namespace

void bxmemSetAskHandler(bxmemAskHandlerFn handler) {
  lock();
  gAskHandler = handler;
  unlock();
}

void bxmemSetExitHandler(bxmemExitHandlerFn handler) {
  lock();
  gExitHandler = handler;
  unlock();
}

void bxmemSetHeapAlloc(bxmemHeapAllocFn fn) { gHeapAlloc.store(fn, std::memory_order_relaxed); }

// Trace lines and error prints of an operation are written once the heap is
// unlocked, so an output path that allocates never waits on the heap while
// the heap waits on it.

void* bxmemAlloc(long size, const char* file, int line) {
  if (size > 0 && size <= kCacheMaxRequest && !pointerChecks())
    if (ThreadCache* c = usableCache())
      if (void* p = cacheTake(c, roundSize(size) + kHdr, file, line)) return p;
  file = src(file);
  if (size <= 0) {
    TRACE_LOG_ERROR(TR_MEMORY, "Wrong Alloc call: Size %ld File %s Line %d\n", size, file, line);
    return nullptr;
  }
  void* p;
  for (;;) {
    lock();
    enter(file, line);
    p = size <= kMaxRequest ? allocCore(size) : nullptr;
    leave();
    unlock();
    // Only a refusal of the C heap is worth asking about.
    if (p || size > kMaxRequest || !askAfterRefusal()) break;
  }
  if (!tlsCache) attachCache();
  if (memoryTrace()) {
    if (p)
      tracePrintf(ORVA_FILE, __LINE__, "BXMEM(+) Addr %p Size %ld File %s Line %d\n", p, size, file, line);
    else
      tracePrintf(ORVA_FILE, __LINE__, "Alloc failed: Size %ld File %s Line %d\n", size, file, line);
    bxmemValidate();
  }
  return p;
}

void bxmemFree(void* ptr, const char* file, int line) {
  if (ptr && !pointerChecks())
    if (ThreadCache* c = usableCache())
      if (cachePut(c, ptr)) return;
  file = src(file);
  if (!ptr) {
    TRACE_LOG_ERROR(TR_MEMORY, "Attempt to free NULL pointer. File %s Line %d\n", file, line);
    return;
  }
  lock();
  enter(file, line);
  Kind k = pointerChecks() ? classifyByWalk(ptr) : Kind::Busy;
  if ((k == Kind::Busy || k == Kind::Direct) && !release(hdrOfPayload(ptr))) k = Kind::Unknown;
  leave();
  unlock();
  if (!tlsCache) attachCache();
  if (k == Kind::Unknown)
    TRACE_LOG_ERROR(TR_MEMORY, "Attempt to free unknown pointer. Addr %p, File %s, Line %d\n", ptr, file, line);
  else if (k == Kind::Free)
    TRACE_LOG_ERROR(TR_MEMORY, "Attempt to free pointer to a free block. Addr %p, File %s, Line %d\n", ptr, file,
                    line);
  if (memoryTrace()) {
    if (k == Kind::Busy || k == Kind::Direct)
      tracePrintf(ORVA_FILE, __LINE__, "BXMEM(-) Addr %p File %s Line %d\n", ptr, file, line);
    bxmemValidate();
  }
}

void* bxmemRealloc(void* ptr, long newSize, const char* file, int line) {
  file = src(file);
  if (newSize <= 0) {
    TRACE_LOG_ERROR(TR_MEMORY, "Wrong Realloc call: Size %ld File %s Line %d\n", newSize, file, line);
    if (newSize == 0 && ptr) bxmemFree(ptr, file, line);
    return nullptr;
  }
  if (!ptr) {
    TRACE_LOG_ERROR(TR_MEMORY, "Attempt to realloc NULL pointer. File %s Line %d\n", file, line);
    return bxmemAlloc(newSize, file, line);
  }
  lock();
  enter(file, line);
  Kind k = pointerChecks() ? classifyByWalk(ptr) : classifyByHeader(ptr);
  void* r = nullptr;
  if ((k == Kind::Busy || k == Kind::Direct) && newSize <= kMaxRequest) {
    int32_t s = roundSize(newSize);
    BlockHdr* h = hdrOfPayload(ptr);
    r = k == Kind::Direct ? resizeDirectBlock(directOf(h), s) : resizeSegmentBlock(h, s);
  }
  leave();
  unlock();
  if (k == Kind::Unknown) {
    TRACE_LOG_ERROR(TR_MEMORY, "Attempt to realloc unknown pointer. Addr %p, File %s, Line %d\n", ptr, file, line);
  } else if (k == Kind::Free) {
    TRACE_LOG_ERROR(TR_MEMORY, "Attempt to realloc free pointer. Addr %p, File %s, Line %d\n", ptr, file, line);
    return bxmemAlloc(newSize, file, line);
  } else if (!r) {
    TRACE_LOG_ERROR(TR_MEMORY, "Realloc failed: Old addr %p New Size %ld File %s Line %d\n", ptr, newSize, file,
                    line);
  }
  if (memoryTrace()) {
    if (r)
      tracePrintf(ORVA_FILE, __LINE__, "BXMEM(r+) naddr %p oaddr %p nsize %ld File %s Line %d\n", r, ptr, newSize,
                  file, line);
    bxmemValidate();
  }
  return r;
}

void* bxmemCalloc(long count, long size, const char* file, int line) {
  file = src(file);
  // Both factors must be positive: two negatives would multiply to a size.
  if (count <= 0 || size <= 0) {
    TRACE_LOG_ERROR(TR_MEMORY, "Wrong Calloc call: Size %ld Count %ld File %s Line %d\n", size, count, file, line);
    return nullptr;
  }
  long total = 0;
  bool tooBig = __builtin_mul_overflow(count, size, &total) || total > kMaxRequest;
  if (!tooBig && total <= kCacheMaxRequest && !pointerChecks())
    if (ThreadCache* c = usableCache())
      if (void* p = cacheTake(c, roundSize(total) + kHdr, file, line)) {
        memset(p, 0, (size_t)roundSize(total));
        return p;
      }
  void* p;
  for (;;) {
    lock();
    enter(file, line);
    p = tooBig ? nullptr : allocCore(total);
    if (p) memset(p, 0, (size_t)roundSize(total));
    leave();
    unlock();
    if (p || tooBig || !askAfterRefusal()) break;
  }
  if (!p) TRACE_LOG_ERROR(TR_MEMORY, "Calloc failed: Size %ld File %s Line %d\n", size, file, line);
  if (memoryTrace()) {
    if (p)
      tracePrintf(ORVA_FILE, __LINE__, "BXMEM(c+) Addr %p Size %ld Count %ld File %s Line %d\n", p, size, count,
                  file, line);
    bxmemValidate();
  }
  return p;
}

char* bxmemStrdup(const char* text, const char* file, int line) {
  file = src(file);
  if (!text) {
    if (pointerChecks())
      TRACE_LOG_ERROR(TR_MEMORY, "Strdup fail. Old addr %p Size %ld File %s Line %d\n", (const void*)text, 0L, file,
                      line);
    return nullptr;
  }
  size_t len = strlen(text);
  if (len == 0 && memoryTrace())
    TRACE_LOG_ERROR(TR_MEMORY, "Wrong Strdup call: String length is 0. File %s Line %d\n", file, line);
  long n = len < (size_t)kMaxRequest ? (long)len + 1 : kMaxRequest + 1;
  if (n <= kCacheMaxRequest && !pointerChecks())
    if (ThreadCache* c = usableCache())
      if (void* p = cacheTake(c, roundSize(n) + kHdr, file, line)) {
        memcpy(p, text, (size_t)n);
        return static_cast<char*>(p);
      }
  lock();
  enter(file, line);
  char* p = n <= kMaxRequest ? static_cast<char*>(allocCore(n)) : nullptr;
  if (p) memcpy(p, text, (size_t)n);
  leave();
  unlock();
  if (!p && pointerChecks())
    TRACE_LOG_ERROR(TR_MEMORY, "Strdup fail. Old addr %p Size %ld File %s Line %d\n", (const void*)text, n, file,
                    line);
  if (memoryTrace()) {
    if (p)
      tracePrintf(ORVA_FILE, __LINE__, "BXMEM(s+) addr %p oaddr %p Size %ld File %s Line %d\n", (void*)p,
                  (const void*)text, n, file, line);
    bxmemValidate();
  }
  return p;
}

int bxmemValidate() {
  Reports reports;
  lock();
  flushOwnLocked();
  bool dump = TRACE_ON(TR_MEMDETAIL);
  if (dump) {
    DETAIL("BXMEM(v) Pool validation started\n");
    DETAIL("****    Memory Dump    ****\n");
    DETAIL("\t\t---- Segments dump ----\n");
  }
  g.totalAllocated = g.totalFree = g.segments = g.directBlocks = 0;
  bool linksOk = true;
  for (Segment* s = g.segRing.next; s != &g.segRing; s = s->next) {
    if (dump) DETAIL("\tSegment at %p\n", (void*)s);
    if (s->next->prev != s || s->prev->next != s)
      REPORT("%s\n", "  (Bad segment links)");
    ++g.segments;
    BlockHdr* end = endMarkOf(s);
    BlockHdr* h = firstBlock(s);
    while (h->size != kEndMark) {
      int32_t sz = h->size;
      BXM_CHECK(sz != 0 && sz >= -kSegBlock && sz <= kSegBlock && (sz & 7) == 0);
      int32_t len = sz < 0 ? -sz : sz;
      BXM_CHECK(at(h, len) <= end);
      if (sz < 0) {
        uint16_t m = magicOf(h);
        if (m != kBusyMagic && m != kCachedMagic) REPORT("(Magic value overwritten)\n");
        if (dump) DETAIL("\t\tBusy block at %p(%p): size %6ld bytes.\n", (void*)h, payloadOf(h), (long)len);
        // Another thread's cached block is not in use.
        if (m == kCachedMagic)
          g.totalFree += len;
        else
          g.totalAllocated += len;
      } else {
        if (magicOf(h) != kFreeMagic) REPORT("(Magic value overwritten)\n");
        auto* f = reinterpret_cast<FreeBlk*>(h);
        if (f->next->prev != f || f->prev->next != f) {
          REPORT("%s\n", "  (Bad free list links)");
          linksOk = false;
        }
        if (dump) DETAIL("\t\tFree block at %p(%p): size %6ld bytes.%s\n", (void*)h, payloadOf(h), (long)len, "");
        g.totalFree += len;
      }
      h = at(h, len);
    }
    BXM_CHECK(h == end);
  }
  if (dump) DETAIL("\t\t---- Direct allocated blocks dump ----\n");
  for (DirectHdr* d = g.directRing.next; d != &g.directRing; d = d->next) {
    if (dump)
      DETAIL("Direct block at %p(%p),prev %p,next %p,Size %ld\n", (void*)d, payloadOf(d), (void*)d->prev,
             (void*)d->next, (long)d->total);
    if (d->next->prev != d || d->prev->next != d)
      REPORT("%s\n", "  (Bad direct block links)");
    g.totalAllocated += d->total;
    ++g.directBlocks;
  }
  if (dump) DETAIL("****    End of memory dump    ****\n\n");
  if (g.maxSegments < g.segments) g.maxSegments = g.segments;
  if (g.maxDirectBlocks < g.directBlocks) g.maxDirectBlocks = g.directBlocks;
  BXM_CHECK(g.bits[4] == 0 && g.bits[5] == ~0u);
  for (int c = 0; c < kClasses; ++c) {
    bool empty = g.heads[c].next == &g.heads[c];
    if (bitSet(c) && empty) REPORT("Hash table error: bit %d marked\n", c);
    if (!bitSet(c) && !empty) REPORT("Hash table error: bit %d not marked\n", c);
  }
  // With sound links, each ring must be sorted, hold its own class only and
  // agree with its size index.
  for (int c = 0; linksOk && c < kClasses; ++c) {
    FreeBlk* head = &g.heads[c];
    uint64_t seen[kSlotWords] = {};
    int32_t last = 0;
    for (FreeBlk* b = head->next; b != head; b = b->next) {
      int32_t sz = hdrOf(b)->size;
      BXM_CHECK(sizeClass(sz) == c && sz >= last);
      if (c >= kWideFirst && sz != last) {
        int k = slotOf(sz);
        BXM_CHECK(g.wide[c - kWideFirst].first[k] == b);
        seen[k >> 6] |= 1ull << (k & 63);
      }
      last = sz;
    }
    if (c >= kWideFirst) BXM_CHECK(memcmp(seen, g.wide[c - kWideFirst].present, sizeof seen) == 0);
  }
  if (dump) {
    DETAIL("BXMEM(v) Pool validation finished. RC = %d\n", 0);
    DETAIL("BXMEM(v) Memory statistics\n");
    DETAIL("  Total memory allocated: %ld\n", g.totalAllocated);
    DETAIL("  Total memory free     : %ld\n", g.totalFree);
    DETAIL("  Segments count        : %ld\n", g.segments);
    DETAIL("  Direct blocks count   : %ld\n", g.directBlocks);
    DETAIL("Max of segments         : %ld\n", g.maxSegments);
    DETAIL("Max of direct blocks    : %ld\n", g.maxDirectBlocks);
  }
  unlock();
  reports.emit();
  return 0;
}

void bxmemGetStats(bxmemStats* st) {
  if (!st) return;
  lock();
  flushOwnLocked();
  st->totalAllocated = g.totalAllocated;
  st->totalFree = g.totalFree;
  st->segments = g.segments;
  st->directBlocks = g.directBlocks;
  st->maxSegments = g.maxSegments;
  st->maxDirectBlocks = g.maxDirectBlocks;
  unlock();
}

int bxmemInit() {
  if (!g.ready) resetState();
  // A second start without a stop keeps the running heap.
  if (g.inited) return 0;
  if (psMutexCreate(&g.mutex) != 0) return RC_NO_MEMORY;
  // Blocks handed out before the first start stay valid; otherwise start
  // from an empty heap.
  if (g.segRing.next == &g.segRing && g.directRing.next == &g.directRing) resetState();
  g.giveBack = kGiveBackThreshold;
  g.inited = true;
  return 0;
}

void bxmemTerm() {
  lock();
  // Every thread's cached blocks go with the segments.
  gEpoch.fetch_add(1, std::memory_order_relaxed);
  gOrphans.store(nullptr, std::memory_order_relaxed);
  for (Segment* s = g.segRing.next; s != &g.segRing;) {
    Segment* n = s->next;
    free(s);
    s = n;
  }
  for (DirectHdr* d = g.directRing.next; d != &g.directRing;) {
    DirectHdr* n = d->next;
    free(d);
    d = n;
  }
  resetState();
  if (g.inited) {
    g.inited = false;
    psMutexUnlock(&g.mutex);
    psMutexDestroy(&g.mutex);
  }
}

void bxmemSetThreadCache(int on) {
  if (on) {
    gCacheOn.store(true, std::memory_order_relaxed);
    return;
  }
  gCacheOn.store(false, std::memory_order_relaxed);
  lock();
  flushOwnLocked();
  unlock();
}
