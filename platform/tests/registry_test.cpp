#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstring>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

class Registry : public orva::test::HostTest {
 protected:
  HKEY make(const char* path) {
    HKEY k = nullptr;
    DWORD disp = 0;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, const_cast<LPSTR>("REG_SZ"), 0, KEY_ALL_ACCESS,
                              nullptr, &k, &disp),
              ERROR_SUCCESS);
    return k;
  }
  std::string toolDir() {
    char self[4096];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string p(self, n);
    return p.substr(0, p.rfind('/'));
  }
};

TEST_F(Registry, EveryValueTypeRoundTrips) {
  HKEY k = make("SOFTWARE\\Velmar\\ORVA\\Test");
  DWORD dw = 0x12345678;
  const char multi[] = "a\0bc\0";  // 6 bytes with the closing terminator
  const BYTE bin[] = {0, 1, 2, 0xFF};
  struct Case {
    const char* name;
    DWORD type;
    const void* data;
    DWORD size;
  } cases[] = {
      {"Sz", REG_SZ, "hello", 6},
      {"Expand", REG_EXPAND_SZ, "%SystemRoot%\\x", 15},
      {"Multi", REG_MULTI_SZ, multi, 6},
      {"Dword", REG_DWORD, &dw, 4},
      {"Binary", REG_BINARY, bin, 4},
      {"", REG_SZ, "default", 8},
  };
  for (auto& c : cases)
    ASSERT_EQ(RegSetValueExA(k, c.name, 0, c.type, static_cast<const BYTE*>(c.data), c.size), ERROR_SUCCESS);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\VELMAR\\orva\\test", 0, KEY_READ, &k), ERROR_SUCCESS)
      << "key names compare without case";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.size);
    BYTE buf[64];
    DWORD small = c.size - 1;
    EXPECT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, buf, &small), ERROR_MORE_DATA);
    EXPECT_EQ(small, c.size) << "the size needed comes back";
    size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(k, c.name, nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), std::string(static_cast<const char*>(c.data), c.size));
  }
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

TEST_F(Registry, WideAndAnsiSeeTheSameStrings) {
  HKEY k = make("SOFTWARE\\W");
  const char16_t wide[] = u"caf\u00e9";
  ASSERT_EQ(RegSetValueExW(k, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide), sizeof wide), ERROR_SUCCESS);
  char buf[16];
  DWORD size = sizeof buf, type;
  ASSERT_EQ(RegQueryValueExA(k, "name", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(buf, size), std::string("caf\xE9", 4) + '\0') << "ANSI 1252 form";
  RegCloseKey(k);
}

TEST_F(Registry, CreateDispositionClassAndEnumeration) {
  HKEY a = make("SOFTWARE\\E\\One");
  RegCloseKey(a);
  HKEY k;
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E\\One", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, (DWORD)REG_OPENED_EXISTING_KEY);
  RegCloseKey(k);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E\\Two", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, (DWORD)REG_CREATED_NEW_KEY);
  RegSetValueExA(k, "z", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
  RegSetValueExA(k, "a", 0, REG_SZ, reinterpret_cast<const BYTE*>("2"), 2);
  char name[32];
  DWORD n = sizeof name;
  ASSERT_EQ(RegEnumValueA(k, 0, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "z") << "values enumerate in the order they were made";
  n = sizeof name;
  EXPECT_EQ(RegEnumValueA(k, 2, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
  HKEY e;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E", 0, KEY_READ, &e), ERROR_SUCCESS);
  char cls[16];
  DWORD nc = sizeof cls;
  n = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(e, 0, name, &n, nullptr, cls, &nc, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "One");
  EXPECT_STREQ(cls, "REG_SZ");
  n = 2;
  EXPECT_EQ(RegEnumKeyExA(e, 1, name, &n, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  DWORD subs = 0, vals = 9;
  ASSERT_EQ(RegQueryInfoKeyA(e, nullptr, nullptr, nullptr, &subs, nullptr, nullptr, &vals, nullptr, nullptr, nullptr,
                             nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subs, 2u);
  EXPECT_EQ(vals, 0u);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\E"), ERROR_ACCESS_DENIED) << "a key with subkeys stays";
  EXPECT_EQ(RegDeleteKeyA(e, "One"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(e, "One"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(e);
}

TEST_F(Registry, DeniedKeyNeedsBackupOption) {
  hostRegDenyKey("HKLM\\SECURITY", true);
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SECURITY", 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SECURITY\\Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SECURITY\\Sub", 0, nullptr, REG_OPTION_BACKUP_RESTORE, KEY_QUERY_VALUE,
                            nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(Registry, ConnectOnlyLocalMachineRoots) {
  HKEY k;
  EXPECT_EQ(RegConnectRegistryA(nullptr, HKEY_LOCAL_MACHINE, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegConnectRegistryA(nullptr, HKEY_CURRENT_USER, &k), ERROR_INVALID_HANDLE);
  std::string self = "\\\\" + hostComputerName();
  EXPECT_EQ(RegConnectRegistryA(self.c_str(), HKEY_USERS, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegConnectRegistryA("\\\\nosuchbox", HKEY_LOCAL_MACHINE, &k), ERROR_BAD_NETPATH);
}

TEST_F(Registry, BadHandles) {
  HKEY k;
  EXPECT_EQ(RegOpenKeyExA(nullptr, "x", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "No\\Such", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, TwoProcessesWriteAtOnce) {
  std::string reg = toolDir() + "/reg";
  std::string script = "for i in $(seq 1 25); do \"" + reg + "\" set 'HKLM\\SOFTWARE\\Shared' $0v$i REG_DWORD $i || exit 1; done";
  PROCESS_INFORMATION pi[2];
  for (int p = 0; p < 2; ++p) {
    // The value-name prefix ("a" or "b") reaches the script as $0.
    std::string cmd = "/bin/sh -c \"" + script + "\" " + (p ? "b" : "a");
    STARTUPINFOA si{};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi[p]));
  }
  for (auto& p : pi) {
    ASSERT_EQ(WaitForSingleObject(p.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(p.hProcess, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(p.hProcess);
    CloseHandle(p.hThread);
  }
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD vals = 0;
  RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &vals, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(vals, 50u);
  DWORD v = 0, size = 4;
  ASSERT_EQ(RegQueryValueExA(k, "bv25", nullptr, nullptr, reinterpret_cast<LPBYTE>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 25u);
  RegCloseKey(k);
}

TEST_F(Registry, StoreIsOwnerOnly) {
  HKEY k = make("SOFTWARE\\P");
  RegCloseKey(k);
  struct stat st;
  ASSERT_EQ(stat((host_ + "/registry.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
