/*
 * Interns strings by hashing each one to a bucket and walking that bucket's chain until an equal
 * text turns up or the chain ends. The table struct comes from the general heap, while the bucket
 * array and overflow cells come from a pool the table owns, so destroying that pool releases them
 * all at once. Text copies go into the pool passed with each lookup, which must therefore outlive
 * the table's use of them.
 */
#include "hashtbl.h"
#include <cstring>
#include "bxmem.h"
#include "mempool.h"
#include "trace.h"

namespace {
enum {
  MSG_HT_STATS = 21650,   // bucket count, lookups, collisions
  MSG_HT_BUCKET = 21651,  // bucket number, chain length
  MSG_HT_SUMMARY = 21652  // empty buckets, 5, chains longer than 5
};
constexpr int kLongChain = 5;
}  // namespace

HashTable* htCreate(int n) {
  if (n <= 0) n = HT_DEFAULT_BUCKETS;
  int pool = mpCreate(HT_POOL_INCREMENT_KB);
  if (pool == MEMPOOL_INVALID) return nullptr;
  auto* t = static_cast<HashTable*>(BXM_CALLOC(1, sizeof(HashTable)));
  if (!t) {
    mpDestroy(pool);
    return nullptr;
  }
  t->pool = pool;
  t->bucketCount = n;
  t->buckets = static_cast<HashCell*>(mpAlloc(pool, (int)(sizeof(HashCell) * n)));
  if (!t->buckets) {
    mpDestroy(pool);
    BXM_FREE(t);
    return nullptr;
  }
  // Pool memory arrives uninitialised, and a null text is what marks a bucket as empty.
  std::memset(t->buckets, 0, sizeof(HashCell) * n);
  return t;
}

void htDestroy(HashTable* table) {
  if (!table) return;
  if (TRACE_ON(TR_MEMORY)) {
    traceMsg(ORVA_FILE, __LINE__, MSG_HT_STATS, table->bucketCount, (int)table->lookups,
             (int)table->collisions);
    int empty = 0, longer = 0;
    for (int b = 0; b < table->bucketCount; ++b) {
      int len = 0;
      // The first cell lives in the array even when unused, so without this test an empty bucket
      // would count as length 1.
      if (table->buckets[b].text)
        for (HashCell* c = &table->buckets[b]; c; c = c->next) ++len;
      if (len == 0) ++empty;
      if (len > kLongChain) ++longer;
      traceMsg(ORVA_FILE, __LINE__, MSG_HT_BUCKET, b, len);
    }
    traceMsg(ORVA_FILE, __LINE__, MSG_HT_SUMMARY, empty, kLongChain, longer);
  }
  mpDestroy(table->pool);
  BXM_FREE(table);
}

uint32_t htBucketOf(const HashTable* table, const char* text) {
  uint32_t sum = 0;
  // Bytes from 0x80 up count as negative: a lone 0xFF sums to 4294967295, which modulo 499 is
  // bucket 443, while "ab" gives 97 + 98 = 195.
  for (const char* p = text; *p; ++p) sum += (uint32_t)(int32_t)(signed char)*p;
  return sum % (uint32_t)table->bucketCount;
}

char* htFindOrAdd(HashTable* table, int pool, const char* text, int* added) {
  if (added) *added = 0;
  if (!table || !text) return nullptr;
  table->lookups++;
  uint16_t len = (uint16_t)std::strlen(text);
  HashCell* first = &table->buckets[htBucketOf(table, text)];
  HashCell* last = nullptr;
  if (first->text) {
    for (HashCell* c = first; c; c = c->next) {
      if ((uint16_t)std::strlen(c->text) == len && std::strcmp(c->text, text) == 0) return c->text;
      table->collisions++;
      last = c;
    }
  }
  char* copy = mpStrdup(pool, text);
  if (!copy) return nullptr;
  HashCell* cell = first;
  // A null last means the bucket was empty, so its array cell is filled in place; otherwise a new
  // cell goes behind the last one walked.
  if (last) {
    cell = static_cast<HashCell*>(mpAlloc(table->pool, (int)sizeof(HashCell)));
    if (!cell) return nullptr;
    cell->next = nullptr;
    last->next = cell;
  }
  cell->text = copy;
  if (added) *added = 1;
  return copy;
}
