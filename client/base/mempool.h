// Memory pools: arenas that an object fills with small allocations and frees
// as a whole, addressed by a handle into one process-wide table.  Pool
// memory comes in chunks from the fixed global heap.
#pragma once
#include <cstdint>

#define MEMPOOL_INVALID (-1)

// The handle table's size; handles run from 1 to 511.
#define MEMPOOL_ENTRIES 512

// One chunk: header, then the payload.  The header is 24 bytes on a 64-bit
// machine, so the payload (and every allocation, see mpAlloc) starts on an
// 8-byte boundary.
struct PoolChunk {
  int32_t used;       // bytes handed out, from the payload's start
  int32_t free;       // bytes left after them
  PoolChunk* next;    // chain sorted by free bytes, largest first
  uintptr_t spare;
};
#define MEMPOOL_CHUNK_HEADER ((int)sizeof(PoolChunk))

struct PoolEntry {
  int32_t incSize;         // chunk increment in bytes; 0: entry unused
  int32_t defaultPayload;  // usable bytes of an ordinary chunk
  PoolChunk* chain;        // first chunk, or the shared empty-chain marker
  PoolEntry* nextFree;     // while on the free list
  uint32_t mode;           // always 0
  uint32_t segment;        // always 0
  uint32_t failed;         // a chunk could not be had: nothing more is given
  int32_t handle;          // the entry's own index
};

// Creates the pools' mutex and clears every pool global; while running
// (no mpTerm since the last mpInit) it keeps what is there.
void mpInit();
// Destroys every live pool, frees the handle table, destroys the mutex.
void mpTerm();
// A pool whose chunks are incrementKB kilobytes (2 KB below 2): its handle,
// or MEMPOOL_INVALID when all handles are taken, the table cannot be had or
// the increment is out of range (negative, or beyond 32-bit bytes).
int mpCreate(int incrementKB);
// Gives the pool's memory back; a bad handle is reported and ignored.
void mpDestroy(int handle);
// size bytes from the pool, rounded up to a multiple of 8 (minimum 8) so
// that every result is 8-byte aligned; null for a size of 0 or less or when
// the pool failed.  A bad handle stops the process.
void* mpAlloc(int handle, int size);
// A copy of the text in the pool.  "" gives one shared empty text that is
// not pool memory and must not be written.
char* mpStrdup(int handle, const char* text);
// The pool's chain head (the empty-chain marker, free 0 and no successor,
// for a pool without chunks).
PoolChunk* mpGetChunkList(int handle);
int mpGetSegment(int handle);
// Traces the pool's chunks (MEMORY only).
void mpDump(PoolEntry* entry);
