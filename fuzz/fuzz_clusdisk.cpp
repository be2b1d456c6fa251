// A disk-information value list comes from the cluster library: a short,
// misframed or oversized list must set only map words, never read past the
// buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "clusinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so a read past it is caught.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
  if (!copy) return 0;
  if (size) std::memcpy(copy, data, size);
  int32_t map[CLUS_DISK_MAP_WORDS] = {};
  clusAddDiskInfo(copy, size, map);
  for (int32_t w : map)
    if (w != 0 && w != 1) std::abort();
  std::free(copy);
  return 0;
}
