// Property lists come from whoever sends a resource control code: a short,
// misframed or oversized list must give its code, never a read past the
// buffer, and leave the block holding only strings it owns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include "orvawin.h"
#include "win/wincluster.h"

namespace {

struct Block {
  LPWSTR text;
  DWORD number;
  LPWSTR other;
};

const RESUTIL_PROPERTY_ITEM kTable[] = {
    {u"Service", nullptr, CLUSPROP_FORMAT_SZ, 0, 0, 0, 0, offsetof(Block, text)},
    {u"Count", nullptr, CLUSPROP_FORMAT_DWORD, 0, 1, 100, 0, offsetof(Block, number)},
    {u"Path", nullptr, CLUSPROP_FORMAT_EXPAND_SZ, 0, 0, 0, 0, offsetof(Block, other)},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (BOOL unknown : {FALSE, TRUE}) {
    Block b{};
    DWORD rc = ResUtilVerifyPropertyTable(kTable, nullptr, unknown, data, (DWORD)size, reinterpret_cast<LPBYTE>(&b));
    if (rc != ERROR_SUCCESS && (b.text || b.other)) abort();  // a refused list stores nothing
    if (b.number > 100) abort();
    ResUtilFreeParameterBlock(reinterpret_cast<LPBYTE>(&b), nullptr, kTable);
  }
  return 0;
}
