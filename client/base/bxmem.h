// bxmem: the engine's process-wide heap.  Every call carries the caller's
// source file and line.
#pragma once
#include <cstddef>
#include "tracefile.h"

void* bxmemAlloc(long size, const char* file, int line);
void* bxmemRealloc(void* ptr, long newSize, const char* file, int line);
void bxmemFree(void* ptr, const char* file, int line);
void* bxmemCalloc(long count, long size, const char* file, int line);
char* bxmemStrdup(const char* text, const char* file, int line);
int bxmemValidate();
int bxmemInit();
void bxmemTerm();

// The six statistics of the last validation, in the manager's order.  The
// segment and direct-block counts are live; the others are what the last
// bxmemValidate found.
struct bxmemStats {
  long totalAllocated;
  long totalFree;
  long segments;
  long directBlocks;
  long maxSegments;
  long maxDirectBlocks;
};
void bxmemGetStats(bxmemStats* stats);

// Each thread keeps a few freed small blocks for its own next requests of
// the same size (on by default).  Off, every call takes the heap's own
// path, so block placement is exactly the heap's; the calling thread's
// cached blocks go back at once, other threads' when they next validate,
// read the statistics or end.
void bxmemSetThreadCache(int on);

// Low-memory handlers.  When the C heap refuses a block for bxmemAlloc or
// bxmemCalloc and a question handler is set, the handler is asked (with
// the heap unlocked, so it may show a dialog and allocate): 2 runs the exit
// handler (when set) and tries again, 1 gives up with null, any other
// answer tries again.  Without a question handler the call fails at once.
// Null removes a handler; both are kept under the manager's mutex and
// survive bxmemTerm.
typedef int (*bxmemAskHandlerFn)();
typedef void (*bxmemExitHandlerFn)();
void bxmemSetAskHandler(bxmemAskHandlerFn handler);
void bxmemSetExitHandler(bxmemExitHandlerFn handler);
// Tests: the C heap's allocation call behind segments and direct blocks
// (null puts malloc back), so that a refusal can be driven.
typedef void* (*bxmemHeapAllocFn)(size_t size);
void bxmemSetHeapAlloc(bxmemHeapAllocFn fn);

#define BXM_ALLOC(n) bxmemAlloc((long)(n), ORVA_FILE, __LINE__)
#define BXM_CALLOC(c, n) bxmemCalloc((long)(c), (long)(n), ORVA_FILE, __LINE__)
#define BXM_REALLOC(p, n) bxmemRealloc((p), (long)(n), ORVA_FILE, __LINE__)
#define BXM_FREE(p) bxmemFree((p), ORVA_FILE, __LINE__)
#define BXM_STRDUP(s) bxmemStrdup((s), ORVA_FILE, __LINE__)
