/*
 * Gives a test its own host directory and offers helpers for files, pipes, child processes and the
 * registry. SetUp publishes the directory in ORVA_HOST_DIR before it resets the host layer, and
 * TearDown deletes it before it resets again. The environment and the working directory belong to
 * the whole process, so tests on this fixture share them.
 */
#include "hostfixture.h"
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "orva/host.h"
#include "orvawin.h"

namespace orva::test {

std::string makeTempDir(const char* prefix) {
  // mkdtemp overwrites the six X's in place, so the template must be a writable string; the same
  // string is then the result.
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

bool readByteWithin(int fd, char* c, int ms) {
  struct pollfd pf {fd, POLLIN, 0};
  return poll(&pf, 1, ms) > 0 && read(fd, c, 1) == 1;
}

// Polls every 5 ms. The value is the raw wait status: a child that exits with 3 gives 768, to be
// read with WEXITSTATUS.
int waitChildWithin(pid_t pid, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so this blocking wait ends and leaves no zombie.
  waitpid(pid, &status, 0);
  return -1;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void HostTest::SetUp() {
  // SetCurrentDirectory moves the Linux working directory too: each test
  // ends where it began, outside the host it removes.
  startDir_ = std::filesystem::current_path().string();
  host_ = makeTempDir("orva-host");
  setenv("ORVA_HOST_DIR", host_.c_str(), 1);
  hostReset();
  hostFaultClear();
}

void HostTest::TearDown() {
  hostFaultClear();
  std::error_code ec;
  std::filesystem::current_path(startDir_, ec);
  removeTree(host_);
  hostReset();
}

}  // namespace orva::test

namespace orva::test {

std::string hostCopyRepository(const std::string& binDir) {
  std::filesystem::copy_file(binDir + "/bxcameng.txt", hostLinuxPath("C:\\") + "/bxcameng.txt",
                             std::filesystem::copy_options::overwrite_existing);
  return "C:\\bxcameng.txt";
}

std::string hklmText(const std::string& key, const char* value) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[1024] = {};
  // One byte less than the zeroed buffer, so the text stays terminated.
  DWORD type = 0, size = sizeof buf - 1;
  LONG rc = RegQueryValueExA(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::string(buf) : "<none>";
}

}  // namespace orva::test
