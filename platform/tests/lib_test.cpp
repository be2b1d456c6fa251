// Libraries: stand-ins found by name, the host lacking a library or a
// function, load counts, and Linux shared objects loaded by path.
#include <gtest/gtest.h>
#include <link.h>
#include <cstring>
#include <fstream>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

int fortyTwo() { return 42; }
int plusOne(int x) { return x + 1; }

class Lib : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    hostRegisterLibrary("OrvaTest.dll", {{"FortyTwo", &fortyTwo}, {"PlusOne", &plusOne}});
  }
};

TEST_F(Lib, NamesCompareWithoutCaseAndDllIsOptional) {
  HMODULE h = LoadLibraryA("orvatest.dll");
  ASSERT_NE(h, nullptr);
  for (const char* name : {"ORVATEST.DLL", "OrvaTest", "orvatest", "C:\\WINNT\\system32\\orvatest.dll"}) {
    SCOPED_TRACE(name);
    HMODULE again = LoadLibraryA(name);
    EXPECT_EQ(again, h) << "one module, counted";
    FreeLibrary(again);
  }
  EXPECT_EQ(LoadLibraryW(u"OrvaTest.Dll"), h);
  FreeLibrary(h);
  EXPECT_EQ(GetModuleHandleA("orvatest"), h);
  for (const char* other : {"orvatest.dl", "orvatest.exe", "orvatest.", "", "orvatest2.dll"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(LoadLibraryA(other), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  }
  auto f = reinterpret_cast<int (*)()>(GetProcAddress(h, "FortyTwo"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f(), 42);
  auto g = reinterpret_cast<int (*)(int)>(GetProcAddress(h, "PlusOne"));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g(1), 2);
  FreeLibrary(h);
}

TEST_F(Lib, MissingLibrariesAndFunctions) {
  struct Case {
    const char* what;
    void (*arrange)();
    const char* library;
    const char* function;  // null: the load fails
    DWORD err;
  } cases[] = {
      {"unknown library", [] {}, "nosuch.dll", nullptr, ERROR_MOD_NOT_FOUND},
      {"hidden library", [] { hostHideLibrary("orvatest", true); }, "orvatest.dll", nullptr, ERROR_MOD_NOT_FOUND},
      {"hidden function", [] { hostHideFunction("ORVATEST.DLL", "FortyTwo", true); }, "orvatest.dll", "FortyTwo",
       ERROR_PROC_NOT_FOUND},
      {"unknown function", [] {}, "orvatest.dll", "FortyThree", ERROR_PROC_NOT_FOUND},
      {"export names keep their case", [] {}, "orvatest.dll", "fortytwo", ERROR_PROC_NOT_FOUND},
      {"shown again", [] { hostHideFunction("orvatest.dll", "FortyTwo", false); }, "orvatest.dll", "FortyTwo",
       ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hostReset();
    c.arrange();
    SetLastError(ERROR_SUCCESS);
    HMODULE h = LoadLibraryA(c.library);
    if (!c.function) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(GetLastError(), c.err);
      EXPECT_EQ(GetModuleHandleA(c.library), nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    FARPROC p = GetProcAddress(h, c.function);
    EXPECT_EQ(p == nullptr, c.err != ERROR_SUCCESS);
    if (!p) {
      EXPECT_EQ(GetLastError(), c.err);
    }
    FreeLibrary(h);
  }
  hostReset();
  HMODULE h = LoadLibraryA("orvatest");
  EXPECT_NE(h, nullptr) << "a new host has every library";
  EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(1)), nullptr) << "no ordinals";
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
  FreeLibrary(h);
}

TEST_F(Lib, LastFreeUnloads) {
  HMODULE a = LoadLibraryA("orvatest");
  HMODULE b = LoadLibraryA("orvatest");
  ASSERT_EQ(a, b);
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(GetModuleHandleA("orvatest.dll"), a) << "still loaded once";
  EXPECT_NE(GetProcAddress(a, "FortyTwo"), nullptr);
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(GetModuleHandleA("orvatest.dll"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(a, "FortyTwo"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(FreeLibrary(a));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  int local = 0;
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&local)));
}

TEST_F(Lib, Kernel32IsAlwaysThere) {
  HMODULE k = GetModuleHandleA("KERNEL32");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "GetProcAddress")), reinterpret_cast<void*>(&GetProcAddress));
  EXPECT_TRUE(FreeLibrary(k));
  EXPECT_EQ(GetModuleHandleA("kernel32.dll"), k);
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
}

int findLibc(struct dl_phdr_info* info, size_t, void* out) {
  if (info->dlpi_name && strstr(info->dlpi_name, "/libc.so")) {
    *static_cast<std::string*>(out) = info->dlpi_name;
    return 1;
  }
  return 0;
}

TEST_F(Lib, SharedObjectByPath) {
  std::string libc;
  dl_iterate_phdr(findLibc, &libc);
  ASSERT_FALSE(libc.empty());
  HMODULE h = LoadLibraryA(libc.c_str());
  ASSERT_NE(h, nullptr);
  auto labs_ = reinterpret_cast<long (*)(long)>(GetProcAddress(h, "labs"));
  ASSERT_NE(labs_, nullptr);
  EXPECT_EQ(labs_(-5), 5);
  EXPECT_EQ(GetProcAddress(h, "no_such_function_here"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleA(libc.c_str()), h);
  EXPECT_TRUE(FreeLibrary(h));

  std::string junk = host_ + "/notalib.so";
  std::ofstream(junk) << "not an ELF file\n";
  EXPECT_EQ(LoadLibraryA(junk.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(LoadLibraryA((host_ + "/missing.so").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

}  // namespace
