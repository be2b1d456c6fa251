// Test main: the whole test process runs against a fresh host directory,
// removed at the end, so no test touches a real host's state.
#include <gtest/gtest.h>
#include <stdlib.h>
#include "hostfixture.h"
#include "orva/host.h"

int main(int argc, char** argv) {
  std::string dir = orva::test::makeTempDir("orva-test");
  setenv("ORVA_HOST_DIR", dir.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  orva::test::removeTree(dir);
  return rc;
}
