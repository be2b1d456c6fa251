// The local heap: zeroed blocks, the fault switch, freeing null.
#include <gtest/gtest.h>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Checks LocalAlloc and LocalFree, including an injected failure and a request for zero bytes.
class LocalHeap : public orva::test::HostTest {};

TEST_F(LocalHeap, ZeroedBlocksAndInjectedFailure) {
  auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(LocalFree(p), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  // The switch lets one call through and then fails one: the next allocation succeeds, the second
  // fails, and the third works again.
  hostFaultSetAfter("LocalAlloc", ERROR_NOT_ENOUGH_MEMORY, 1, 1);
  void* first = LocalAlloc(LMEM_FIXED, 16);
  ASSERT_NE(first, nullptr);
  SetLastError(0);
  EXPECT_EQ(LocalAlloc(LPTR, 16), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  void* third = LocalAlloc(LPTR, 0);
  EXPECT_NE(third, nullptr);
  LocalFree(first);
  LocalFree(third);
}

}  // namespace
