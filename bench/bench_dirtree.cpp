// The directory tree filled as a server inventory arrives, in name order:
// 100,000 and then 1,000,000 file entries (1,000 to a directory).  Prints
// the time of each, the ratio of the two (10 times the entries should take
// at most 11 times the time) and the pool bytes per entry beyond its
// attribute record (at most 150).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include "benchdata.h"
#include "bxmem.h"
#include "dirtree.h"
#include "mempool.h"
#include "nlsstr.h"

namespace {

struct Result {
  double seconds;
  double bytesPerEntry;
};

Result fill(int entries) {
  dirTree* t = dirtreeCreate(1, "\\\\PC\\C$");
  dirAttrRecord a{};
  char dir[64], name[32];
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < entries; ++i) {
    if (i % 1000 == 0) {
      snprintf(dir, sizeof dir, "\\users\\u%04d\\docs", i / 1000);
      dirtreeAddDir(t, dir, &a);
    }
    snprintf(name, sizeof name, "\\file%06d.txt", i);
    a.attrib.size = (uint64_t)i;
    dirtreeAddFile(t, dir, name, &a);
  }
  Result r{benchdata::seconds(start), 0};
  long used = 0;
  for (PoolChunk* c = mpGetChunkList(t->nodePool); c && c->used > 0; c = c->next) used += c->used + MEMPOOL_CHUNK_HEADER;
  r.bytesPerEntry = (double)used / entries - (double)sizeof(dirAttrRecord);
  dirtreeDestroy(t);
  return r;
}

}  // namespace

int main() {
  bxmemInit();
  mpInit();
  nlStrTableFill();
  fill(1000);  // warm up
  Result small{1e9, 0}, large{1e9, 0};
  for (int k = 0; k < 3; ++k) {
    Result s = fill(100000), l = fill(1000000);
    if (s.seconds < small.seconds) small = s;
    if (l.seconds < large.seconds) large = l;
  }
  std::printf("Directory tree in name order (1,000 entries a directory)\n");
  std::printf("    100,000 entries: %.3f s, %.1f bytes an entry beyond its %zu-byte record\n", small.seconds,
              small.bytesPerEntry, sizeof(dirAttrRecord));
  std::printf("  1,000,000 entries: %.3f s, %.1f bytes an entry beyond its record\n", large.seconds,
              large.bytesPerEntry);
  std::printf("  ratio (1,000,000 / 100,000): %.2f (10 times the entries)\n", large.seconds / small.seconds);
  return 0;
}
