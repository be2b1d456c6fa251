// A string hash table that interns texts: each distinct text is kept once,
// copied into the caller's memory pool.  No lock: its users serialise.
#pragma once
#include <cstdint>

#define HT_DEFAULT_BUCKETS 499
#define HT_POOL_INCREMENT_KB 1

// A bucket's first cell sits in the bucket array; further cells chain on.
struct HashCell {
  char* text;  // null: the cell is empty
  HashCell* next;
};

struct HashTable {
  HashCell* buckets;  // bucketCount cells from the table's pool
  int pool;           // the table's pool (cells only; texts are the callers')
  int bucketCount;
  uint32_t lookups;
  uint32_t collisions;  // unequal entries passed on lookups
};

// A table of n buckets (499 for 0); null when memory or the pool cannot be
// had.
HashTable* htCreate(int n);
// Traces the statistics (MEMORY), destroys the table's pool, frees it.
void htDestroy(HashTable* table);
// The table's copy of text, adding one (copied into pool) when there is
// none; *added is 1 for a new copy, else 0.  Null when the copy cannot be
// made.
char* htFindOrAdd(HashTable* table, int pool, const char* text, int* added);
// The bucket of a text: the sum of its bytes as signed values, taken as an
// unsigned 32-bit number, modulo the bucket count.
uint32_t htBucketOf(const HashTable* table, const char* text);
