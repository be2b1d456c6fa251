#include <gtest/gtest.h>
#include "fspec.h"
TEST(FileSpec, Placeholder) { EXPECT_TRUE(true); }
