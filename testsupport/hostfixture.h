// Test fixture: every test gets a fresh, empty host directory of its own.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>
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
// One byte from fd within ms milliseconds: false on a timeout, end of file
// or error, so a child that dies or hangs fails the test instead of hanging it.
bool readByteWithin(int fd, char* c, int ms);
// The exit status of a child that ends within ms milliseconds; else the
// child is killed and reaped, and the answer is -1.
int waitChildWithin(pid_t pid, int ms);
// A REG_SZ value of a key of the host's HKEY_LOCAL_MACHINE: "<no key>" or
// "<none>" when the key or the value is missing.
std::string hklmText(const std::string& key, const char* value);

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string host_;  // the host directory of this test

 private:
  std::string startDir_;   // the Linux working directory at the start
};

}  // namespace orva::test
