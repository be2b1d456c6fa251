// The fixture of the Active Directory, certificate-server and FRS tests: a
// Windows 2000 domain controller on a fresh host, the file subsystem's
// libraries loaded, and small file helpers on its drives.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fiosubsys.h"
#include "fiotest.h"
#include "fspec.h"
#include "orva/host.h"
#include "orva/hostsysbak.h"
#include "orvawin.h"
#include "osinfo.h"
#include "sysobjseam.h"
#include "sysstate.h"

namespace sobtest {

inline bool writeFile(const std::string& path, const std::string& data) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  const bool ok = WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr) && n == data.size();
  CloseHandle(h);
  return ok;
}

inline bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Makes every directory of a Windows path ("C:\a\b").
inline void makeDirs(const std::string& path) {
  for (size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1))
    CreateDirectoryA(path.substr(0, at).c_str(), nullptr);
  CreateDirectoryA(path.c_str(), nullptr);
}

// The calls of a service that begin with prefix.
inline std::vector<std::string> callsStarting(const std::vector<std::string>& calls, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

inline int serverSupports(sess*, int bit) { return bit == 15 ? 1 : 0; }
inline int notClusterNode() { return 0; }

class DomainController : public fiotest::FioTest {
 protected:
  void SetUp() override {
    fiotest::FioTest::SetUp();
    ASSERT_TRUE(hostSetOs("2000", "dc"));
    psOsInfoReset();
    sysObjSeamInstall(serverSupports, fioIsSysObjAvailable, notClusterNode);
    psInstallObjectBackends(nullptr);
    psInstallDirectoryObjects();
  }
  void TearDown() override {
    psRemoveDirectoryObjects();
    psFileSubSystemTerm();
    sysObjSeamReset();
    fiotest::FioTest::TearDown();
  }
  // Loads the libraries as the engine start does.
  void start() {
    psFileSubSystemInit();
    fioGetSubSysGlobal()->initialised = 1;
  }
};

}  // namespace sobtest
