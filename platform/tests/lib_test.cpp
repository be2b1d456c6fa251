// Libraries: stand-ins found by name, the host lacking a library or a
// function, load counts, and shared objects found by Windows name.
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Checks how LoadLibrary, GetModuleHandle, GetProcAddress and FreeLibrary find, count and unload
// libraries. The libraries come from two sources: functions that SetUp registers under the name
// OrvaTest.dll, and a real shared object that plant copies to the place a test needs. Loads are
// counted per module, so a test has to pair each successful load with a free before it can expect
// the module to be gone. fortyTwo and plusOne have known results, which shows that a looked-up
// address leads to the right function.
int fortyTwo() { return 42; }
int plusOne(int x) { return x + 1; }

class Lib : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The registration outlives hostReset: MissingLibrariesAndFunctions resets the host before
    // each row and still finds the library.
    hostRegisterLibrary("OrvaTest.dll", {{"FortyTwo", &fortyTwo}, {"PlusOne", &plusOne}});
  }
};

TEST_F(Lib, NamesCompareWithoutCaseAndDllIsOptional) {
  HMODULE h = LoadLibraryA("orvatest.dll");
  ASSERT_NE(h, nullptr);
  for (const char* name : {"ORVATEST.DLL", "OrvaTest", "orvatest", "C:\\WINNT\\system32\\orvatest.dll"}) {
    SCOPED_TRACE(name);
    // Each spelling adds one to the count of the same module, and the free below gives it back, so
    // only the first load stays counted.
    HMODULE again = LoadLibraryA(name);
    EXPECT_EQ(again, h) << "one module, counted";
    FreeLibrary(again);
  }
  EXPECT_EQ(LoadLibraryW(u"OrvaTest.Dll"), h);
  FreeLibrary(h);
  // GetModuleHandleA adds no count, so nothing is freed for it.
  EXPECT_EQ(GetModuleHandleA("orvatest"), h);
  // Only a name without an extension gets ".dll" added. The trailing dot in "orvatest." says that
  // there is no extension, and "orvatest2.dll" shows that the whole name has to match.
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
    // The reset takes back what the row before hid, so each row starts from a host that has
    // everything.
    hostReset();
    c.arrange();
    // Clearing the last error keeps a code left by an earlier row from passing for this row's.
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
    // One comparison serves both kinds of row: the pointer must be null exactly when an error is
    // expected.
    EXPECT_EQ(p == nullptr, c.err != ERROR_SUCCESS);
    if (!p) {
      EXPECT_EQ(GetLastError(), c.err);
    }
    FreeLibrary(h);
  }
  hostReset();
  HMODULE h = LoadLibraryA("orvatest");
  EXPECT_NE(h, nullptr) << "a new host has every library";
  // Windows passes an export's ordinal as a small number in place of the name pointer. The value 1
  // must be taken as such and not read as a string.
  EXPECT_EQ(GetProcAddress(h, reinterpret_cast<LPCSTR>(1)), nullptr) << "no ordinals";
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
  FreeLibrary(h);
}

TEST_F(Lib, LastFreeUnloads) {
  // Two loads give one handle with a count of 2. The first free below leaves 1, the second
  // unloads.
  HMODULE a = LoadLibraryA("orvatest");
  HMODULE b = LoadLibraryA("orvatest");
  ASSERT_EQ(a, b);
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(GetModuleHandleA("orvatest.dll"), a) << "still loaded once";
  EXPECT_NE(GetProcAddress(a, "FortyTwo"), nullptr);
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(GetModuleHandleA("orvatest.dll"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  // After the last free the old handle value is no longer a known module, and both GetProcAddress
  // and FreeLibrary say so.
  EXPECT_EQ(GetProcAddress(a, "FortyTwo"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(FreeLibrary(a));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  // The address of a local variable is a non-null value that was never a module handle.
  int local = 0;
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(&local)));
}

TEST_F(Lib, Kernel32IsAlwaysThere) {
  HMODULE k = GetModuleHandleA("KERNEL32");
  ASSERT_NE(k, nullptr);
  // The address found at run time is the very one the program was linked with, so calls made
  // either way reach the same code.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "GetProcAddress")), reinterpret_cast<void*>(&GetProcAddress));
  // The free succeeds without a load before it and still does not unload the module.
  EXPECT_TRUE(FreeLibrary(k));
  EXPECT_EQ(GetModuleHandleA("kernel32.dll"), k);
  // A null name stands for the program itself.
  EXPECT_NE(GetModuleHandleA(nullptr), nullptr);
}

// Callback for dl_iterate_phdr. A nonzero return ends the walk, so the first match stays in the
// string behind out; with no match the string stays empty. The slash in the pattern makes sure
// that the caller can split the path into folder and file name.
int findLibc(struct dl_phdr_info* info, size_t, void* out) {
  if (info->dlpi_name && strstr(info->dlpi_name, "/libc.so")) {
    *static_cast<std::string*>(out) = info->dlpi_name;
    return 1;
  }
  return 0;
}

std::string plugin() { return ORVA_TEST_PLUGIN; }

// Puts a copy of the test library at a Linux path, folders made.
void plant(const std::string& at) {
  std::filesystem::create_directories(std::filesystem::path(at).parent_path());
  // Without overwrite_existing, copy_file throws when the target is already there.
  std::filesystem::copy_file(plugin(), at, std::filesystem::copy_options::overwrite_existing);
}

TEST_F(Lib, SharedObjectByWindowsName) {
  std::string libc;
  // The C library serves as the sample because it is a real shared object with functions of known
  // result, and the process has it mapped already.
  dl_iterate_phdr(findLibc, &libc);
  ASSERT_FALSE(libc.empty());
  EXPECT_EQ(LoadLibraryA(libc.c_str()), nullptr) << "a Linux path is no Windows name";
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  // The path is cut at its last slash. For /lib/libc.so.6, drive L leads to /lib and the Windows
  // name becomes L:\libc.so.6.
  std::string folder = libc.substr(0, libc.rfind('/'));
  ASSERT_TRUE(hostMapDrive('L', folder));
  std::string name = "L:\\" + libc.substr(libc.rfind('/') + 1);
  HMODULE h = LoadLibraryA(name.c_str());
  ASSERT_NE(h, nullptr);
  auto labs_ = reinterpret_cast<long (*)(long)>(GetProcAddress(h, "labs"));
  ASSERT_NE(labs_, nullptr);
  EXPECT_EQ(labs_(-5), 5);
  EXPECT_EQ(GetProcAddress(h, "no_such_function_here"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetModuleHandleA(name.c_str()), h);
  EXPECT_TRUE(FreeLibrary(h));

  std::string c = hostLinuxPath("C:\\");
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // load. A file that exists but is no library gives ERROR_BAD_EXE_FORMAT, a missing one
  // ERROR_MOD_NOT_FOUND.
  std::ofstream(c + "/notalib.dll") << "not an ELF file\n";
  EXPECT_EQ(LoadLibraryA("C:\\notalib.dll"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(LoadLibraryA("C:\\missing.dll"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

// A file of the library's name in the Linux working directory, where the
// name's text would lead as a Linux path, is never what loads.
TEST_F(Lib, PlantedFileInTheWorkingDirectoryIsNotLoaded) {
  std::string wd = orva::test::makeTempDir("orva-wd");
  // The working directory belongs to the whole process. It is kept here and restored before the
  // temporary folder is removed, or later tests would start in a folder that is gone.
  char old[PATH_MAX];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(wd.c_str()), 0);
  hostReset();
  // "C:" is a legal folder name on Linux, so the text "C:/WINNT/system32/PLANTLIB.DLL" read as a
  // relative path would lead to this copy.
  plant(wd + "/C:/WINNT/system32/PLANTLIB.DLL");
  plant(wd + "/PLANTLIB.DLL");
  for (const char* name : {"C:\\WINNT\\system32\\PLANTLIB.DLL", "C:/WINNT/system32/PLANTLIB.DLL", "PLANTLIB.DLL",
                           ".\\PLANTLIB.DLL"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadLibraryA(name), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  }
  // In the simulated system directory it loads, by its full name and by
  // its bare one.
  plant(hostLinuxPath("C:\\") + "/WINNT/system32/plantlib.dll");
  HMODULE h = LoadLibraryA("C:\\WINNT\\system32\\PLANTLIB.DLL");
  EXPECT_NE(h, nullptr);
  EXPECT_NE(GetProcAddress(h, "pluginSetLastError"), nullptr);
  EXPECT_EQ(LoadLibraryA("plantlib"), h);
  EXPECT_EQ(GetModuleHandleA("PLANTLIB.DLL"), h);
  // Two frees for two loads: one by the full name, one by the bare name.
  FreeLibrary(h);
  FreeLibrary(h);
  EXPECT_EQ(chdir(old), 0);
  orva::test::removeTree(wd);
}

TEST_F(Lib, PluginFoundByFindFirstFileLoadsByEveryName) {
  std::string c = hostLinuxPath("C:\\");
  plant(c + "/plugins/pi1.dll");
  WIN32_FIND_DATAA fd;
  // The name to load is taken from the search result, as a program that scans its plug-in folder
  // does.
  HANDLE find = FindFirstFileA("C:\\plugins\\*.dll", &fd);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  std::string found = std::string("C:\\plugins\\") + fd.cFileName;
  HMODULE h = LoadLibraryA(found.c_str());
  ASSERT_NE(h, nullptr) << found << ": " << GetLastError();
  // These calls open further ways to the one file: a second drive, a share and the current
  // directory. The name built below adds the administrative share c$.
  ASSERT_TRUE(hostMapDrive('P', c + "/plugins"));
  ASSERT_TRUE(hostMapShare("FILESRV", "tools", c));
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\plugins"));
  std::string admin = "\\\\" + hostComputerName() + "\\c$\\plugins\\pi1.dll";
  // "P:pi1.dll" has no backslash after the colon, so it is relative to the current directory of
  // P:. The bare names are found through the current directory set above.
  for (const char* name : {"c:\\PLUGINS\\PI1.DLL", "C:\\plugins\\pi1", "P:\\pi1.dll", "P:pi1.dll",
                           "\\\\filesrv\\TOOLS\\plugins\\pi1.dll", admin.c_str(), ".\\pi1.dll", "pi1.dll", "pi1"}) {
    SCOPED_TRACE(name);
    // The handle has to be the one already loaded: a module is known by the file it came from, not
    // by the spelling used.
    EXPECT_EQ(LoadLibraryA(name), h) << GetLastError();
    FreeLibrary(h);
  }
  EXPECT_EQ(LoadLibraryW(u"C:\\plugins\\pi1.dll"), h);
  FreeLibrary(h);
  EXPECT_EQ(GetModuleHandleA("P:\\pi1.dll"), h);
  EXPECT_EQ(GetModuleHandleA("pi1"), h);
  EXPECT_EQ(LoadLibraryA("C:\\plugins\\pi1."), nullptr) << "a trailing dot means no extension";
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  // This free matches the first load. The loads in between gave their counts back, so the module
  // goes now.
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_EQ(GetModuleHandleA("C:\\plugins\\pi1.dll"), nullptr);
}

// A placed stand-in is a file a search lists; its path loads the stand-in.
TEST_F(Lib, PlacedStandInIsAFileThatLoadsTheStandIn) {
  ASSERT_TRUE(hostPlaceLibrary("C:\\orva\\plugins\\pitest.dll", "OrvaTest.dll"));
  EXPECT_EQ(orva::test::readFile(hostLinuxPath("C:\\orva\\plugins\\pitest.dll")),
            "ORVA stand-in library: OrvaTest.dll\n");
  WIN32_FIND_DATAA fd;
  // The placed file is real, so an ordinary search lists it as it would any plug-in.
  HANDLE find = FindFirstFileA("C:\\orva\\plugins\\pi*.dll", &fd);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fd.cFileName, "pitest.dll");
  FindClose(find);
  HMODULE h = LoadLibraryA("C:\\orva\\plugins\\pitest.dll");
  ASSERT_NE(h, nullptr) << GetLastError();
  // The path and the registered name lead to one module. This second load is freed at once, and
  // the handle stays valid through the first.
  EXPECT_EQ(h, LoadLibraryA("orvatest")) << "the stand-in's own module";
  FreeLibrary(h);
  EXPECT_EQ(GetModuleHandleA("C:\\orva\\plugins\\PITEST.DLL"), h);
  auto f = reinterpret_cast<int (*)()>(GetProcAddress(h, "FortyTwo"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f(), 42);
  FreeLibrary(h);
  // A placed file whose stand-in the host lacks, or never had.
  hostHideLibrary("orvatest.dll", true);
  EXPECT_EQ(LoadLibraryA("C:\\orva\\plugins\\pitest.dll"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  ASSERT_TRUE(hostPlaceLibrary("C:\\orva\\plugins\\pigone.dll", "neverregistered.dll"));
  EXPECT_EQ(LoadLibraryA("C:\\orva\\plugins\\pigone.dll"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
  // No drive Q is mapped here, so there is no folder to write the file to.
  EXPECT_FALSE(hostPlaceLibrary("Q:\\nodrive\\pi.dll", "OrvaTest.dll")) << "a name that maps nowhere";
}

TEST_F(Lib, ProgramFolderComesBeforeTheSystemDirectory) {
  char self[PATH_MAX];
  DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  ASSERT_GT(n, 0u);
  std::string bin = std::string(self, n).substr(0, std::string(self, n).rfind('/'));
  // The program's folder lies outside the host directory. The process id in the name keeps test
  // processes that run side by side from touching each other's file.
  std::string leaf = "orvapi" + std::to_string(getpid()) + ".dll";
  plant(bin + "/" + leaf);
  plant(hostLinuxPath("C:\\") + "/WINNT/system32/" + leaf);
  HMODULE fromSystem = LoadLibraryA(("C:\\WINNT\\system32\\" + leaf).c_str());
  HMODULE bare = LoadLibraryA(leaf.c_str());
  // The file goes before the assertions, so a failed one cannot leave it in the program's folder.
  // Linux keeps a mapped library usable after its file is removed.
  std::filesystem::remove(bin + "/" + leaf);
  ASSERT_NE(fromSystem, nullptr);
  ASSERT_NE(bare, nullptr);
  // Both files have the same content, so only the handles tell which of the two was loaded.
  EXPECT_NE(bare, fromSystem) << "the program's folder is searched first";
  FreeLibrary(bare);
  FreeLibrary(fromSystem);
}

// The loaded library and the program share one layer: its last error, its
// handles, its current directory and its fault switch.
TEST_F(Lib, LoadedLibrarySharesTheLayer) {
  plant(hostLinuxPath("C:\\") + "/plugins/pi1.dll");
  HMODULE h = LoadLibraryA("C:\\plugins\\pi1.dll");
  ASSERT_NE(h, nullptr);
  auto setError = reinterpret_cast<void (*)(DWORD)>(GetProcAddress(h, "pluginSetLastError"));
  auto makeEvent = reinterpret_cast<HANDLE (*)()>(GetProcAddress(h, "pluginMakeEvent"));
  auto curDir = reinterpret_cast<DWORD (*)(LPSTR, DWORD)>(GetProcAddress(h, "pluginCurrentDirectory"));
  ASSERT_TRUE(setError && makeEvent && curDir);
  SetLastError(0);
  setError(1234);
  EXPECT_EQ(GetLastError(), 1234u);
  HANDLE e = makeEvent();
  ASSERT_NE(e, nullptr);
  // The event made inside the library starts unsignalled; it is waited on, set and closed from the
  // program's side.
  EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(e));
  EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(e));
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\plugins"));
  char dir[MAX_PATH] = {};
  // On success the returned length leaves out the terminating null.
  EXPECT_EQ(curDir(dir, sizeof dir), strlen("C:\\plugins"));
  EXPECT_STREQ(dir, "C:\\plugins");
  // The fault is set by the program and has to strike the CreateEventA call made inside the
  // library.
  hostFaultSet("CreateEvent", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(makeEvent(), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  FreeLibrary(h);
}

TEST_F(Lib, DllMainSeesTheLoadThatMapsAndTheFreeThatUnmaps) {
  plant(hostLinuxPath("C:\\") + "/plugins/pi2.dll");
  std::string events = hostPath("plugin.events");
  HMODULE h = LoadLibraryA("C:\\plugins\\pi2.dll");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(orva::test::readFile(events), "attach\n");
  HMODULE again = LoadLibraryA("C:\\plugins\\pi2.dll");
  EXPECT_EQ(again, h);
  FreeLibrary(again);
  // The second load and its free only move the count between 1 and 2, so DllMain is not called for
  // them.
  EXPECT_EQ(orva::test::readFile(events), "attach\n") << "counted loads call it once";
  EXPECT_FALSE(hostLibraryThreadCallsOff(h));
  auto off = reinterpret_cast<BOOL (*)(HMODULE)>(GetProcAddress(h, "pluginDisableThreadCalls"));
  ASSERT_NE(off, nullptr);
  EXPECT_TRUE(off(h));
  EXPECT_TRUE(hostLibraryThreadCallsOff(h));
  FreeLibrary(h);
  EXPECT_EQ(orva::test::readFile(events), "attach\ndetach\n");
  // The last free has made the handle unknown, so the call is refused.
  EXPECT_FALSE(DisableThreadLibraryCalls(h));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

  setenv("ORVA_PLUGIN_REFUSE", "1", 1);
  EXPECT_EQ(LoadLibraryA("C:\\plugins\\pi2.dll"), nullptr);
  // The error is saved before unsetenv so that no other call can change it first.
  DWORD e = GetLastError();
  unsetenv("ORVA_PLUGIN_REFUSE");
  EXPECT_EQ(e, (DWORD)ERROR_DLL_INIT_FAILED);
  // A refused load leaves nothing loaded: the next load attaches again.
  h = LoadLibraryA("C:\\plugins\\pi2.dll");
  ASSERT_NE(h, nullptr);
  // The refused attach left no line, because the library's DllMain returns before it writes. The
  // third line comes from the load just made.
  EXPECT_EQ(orva::test::readFile(events), "attach\ndetach\nattach\n");
  FreeLibrary(h);
}

}  // namespace
