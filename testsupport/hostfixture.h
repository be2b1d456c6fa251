// Test fixture: every test gets a fresh, empty host directory of its own.
#pragma once
#include <gtest/gtest.h>
#include <string>

namespace orva::test {

// Makes a new temporary directory and returns its path.
std::string makeTempDir(const char* prefix = "orva");
// Removes a directory tree (best effort).
void removeTree(const std::string& path);
// Reads a whole file ("" when missing).
std::string readFile(const std::string& path);
// Copies the compiled message repository from binDir to the host's C: and
// returns its Windows name, as the catalogue opens it.
std::string hostCopyRepository(const std::string& binDir);

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string host_;  // the host directory of this test

 private:
  std::string startDir_;   // the Linux working directory at the start
};

}  // namespace orva::test
