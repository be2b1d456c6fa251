// Memory pools: arenas freed as a whole, addressed by handle.
#pragma once

#define MEMPOOL_INVALID (-1)

struct PoolChunk;
struct PoolEntry;

void mpInit();
void mpTerm();
int mpCreate(int incrementKB);
void mpDestroy(int handle);
void* mpAlloc(int handle, int size);
char* mpStrdup(int handle, const char* text);
PoolChunk* mpGetChunkList(int handle);
int mpGetSegment(int handle);
void mpDump(PoolEntry* entry);
