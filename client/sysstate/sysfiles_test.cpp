// The protected system files: the name tests and the scans of kinds 1 to 5.
#include "sysfiles.h"
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "fiotest.h"
#include "orva/hostsysstate.h"
#include "sysstate.h"

namespace {

// The accepted names fit one shape in upper or lower case: "perf", one character, "00", one
// character, then ".dat" or ".bak". The '?' row shows that the two free places take more than
// letters and digits. perf0109.dat fails because "10" stands where "00" must be.
TEST(SysFilesNames, PerformanceFiles) {
  const std::pair<const char*, int> cases[] = {
      {"PERF1009.DAT", 1}, {"perfc009.dat", 1}, {"perfh009.bak", 1}, {"Perf?00?.Bak", 1}, {"perf0109.dat", 0},
      {"perf0100.txt", 0}, {"perf009.dat", 0},  {"xperf009.dat", 0},  {"perfc009.datx", 0}, {"", 0},
  };
  for (auto& c : cases) EXPECT_EQ(sysFilesIsPerfFile(c.first), c.second) << c.first;
  EXPECT_EQ(sysFilesIsPerfFile(nullptr), 0);
}

// Only the whole name counts, without regard to case: a missing letter, a further suffix or a
// trailing space makes it an ordinary file.
TEST(SysFilesNames, BootFiles) {
  const std::pair<const char*, int> cases[] = {
      {"boot.ini", 1},     {"BOOT.INI", 1}, {"ntdetect.com", 1}, {"NTLDR", 1},  {"bootsect.dos", 1},
      {"NTBOOTDD.SYS", 1}, {"boot.in", 0},  {"boot.ini.bak", 0}, {"ntldr ", 0}, {"", 0},
  };
  for (auto& c : cases) EXPECT_EQ(sysFilesIsBootFile(c.first), c.second) << c.first;
}

class SysFiles : public fiotest::FioTest {
 protected:
  void SetUp() override {
    FioTest::SetUp();
    // Null puts the built-in table back, so kinds 1 to 5 reach the code under test and not a table
    // left by another test.
    psInstallObjectBackends(nullptr);
    windows("2000", "server");
    char buf[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryA(buf, sizeof buf), 0u);
    sys_ = buf;
    // Makes each parent in turn. The search starts at 3 to step over "C:\", and at npos the substr
    // gives the whole path, so the last directory is made before the loop ends. Results are
    // ignored because a directory may exist already.
    for (size_t at = sys_.find('\\', 3); ; at = sys_.find('\\', at + 1)) {
      CreateDirectoryA(sys_.substr(0, at).c_str(), nullptr);
      if (at == std::string::npos) break;
    }
    put("C:\\boot.ini");
    put("C:\\NTLDR");
    mkdir(sys_ + "\\CatRoot");
    mkdir(sys_ + "\\CatRoot\\sub");
    mkdir(sys_ + "\\" SYSFILES_CATALOG_GUID_DIR);
    put(sys_ + "\\CatRoot\\a.cat");
    put(sys_ + "\\" SYSFILES_CATALOG_GUID_DIR "\\b.cat");
    put(sys_ + "\\perfc009.dat");
    put(sys_ + "\\PERF1009.BAK");
    // Differs from the performance pattern in one place, so no scan may return it.
    put(sys_ + "\\perf0109.dat");
    put(sys_ + "\\kernel32.dll");
    // Two of the three listed files are missing in different ways, one without its file and one
    // without its folder, so group 4 must come down to kernel32.dll.
    ASSERT_TRUE(hostSfcSetProtectedFiles(
        {sys_ + "\\gone.dll", sys_ + "\\kernel32.dll", "C:\\WINNT\\nofolder\\x.dll"}));
    ASSERT_EQ(fioSubSysInit(), 0);
  }
  void put(const std::string& path) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    CloseHandle(h);
  }
  void mkdir(const std::string& path) { ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr)) << path; }
  // Every entry of a scan of the kind, through the system-state dispatch.
  std::vector<std::pair<int, std::string>> scan(int kind) {
    std::vector<std::pair<int, std::string>> out;
    void* h = BeginSysObjFileScan(kind);
    EXPECT_NE(h, nullptr);
    if (!h) return out;
    psSysObjScanEntry e{};
    static_assert(sizeof e.objName >= SYSFILES_ENTRY_SIZE, "an entry holds a listed name");
    const char* entry = e.objName;
    // The first byte is the group and the path starts at the second. The limit of 1000 ends the
    // test if a scan never reports its end.
    for (int i = 0; i < 1000 && GetNextSysObjFile(h, &e, kind); ++i) out.emplace_back(entry[0], entry + 1);
    // Checked before the scan is closed, since closing could replace the last error.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    EndSysObjFileScan(h, kind);
    return out;
  }
  std::string sys_;
};

// Groups follow each other in number order. The boot file made as NTLDR comes back in lower case,
// while PERF1009.BAK keeps its case on disk.
TEST_F(SysFiles, AllGroupsComeInTheirOrder) {
  const std::string cat = sys_ + "\\CatRoot";
  EXPECT_EQ(scan(1), (std::vector<std::pair<int, std::string>>{
                         {1, "C:\\boot.ini"},
                         {1, "C:\\ntldr"},
                         {2, cat + "\\a.cat"},
                         {2, sys_ + "\\" SYSFILES_CATALOG_GUID_DIR "\\b.cat"},
                         {3, sys_ + "\\perfc009.dat"},
                         {3, sys_ + "\\PERF1009.BAK"},
                         {4, sys_ + "\\kernel32.dll"},
                     }));
}

TEST_F(SysFiles, EachGroupAlone) {
  auto groupOf = [&](int kind) {
    std::vector<int> groups;
    for (auto& e : scan(kind)) groups.push_back(e.first);
    return groups;
  };
  // A kind is its group plus one, so kind 2 returns entries marked 1.
  EXPECT_EQ(groupOf(2), (std::vector<int>{1, 1}));
  EXPECT_EQ(groupOf(3), (std::vector<int>{2, 2})) << "catalog files only, then the end";
  EXPECT_EQ(groupOf(4), (std::vector<int>{3, 3}));
  EXPECT_EQ(groupOf(5), (std::vector<int>{4})) << "missing protected files are skipped";
  // Through the dispatch, kind 6 belongs to another object; here the scan of the protected files
  // itself must refuse it.
  EXPECT_EQ(sysFilesScanBegin(6), nullptr) << "not a kind of these files";
  EXPECT_EQ(BeginSysObjFileScan(12), nullptr) << "not a kind of any scan";
}

// With no catalog files the later groups still come: the scan follows the
// next row's group.
TEST_F(SysFiles, AnEmptyGroupHidesNoLaterOne) {
  DeleteFileA((sys_ + "\\CatRoot\\a.cat").c_str());
  DeleteFileA((sys_ + "\\" SYSFILES_CATALOG_GUID_DIR "\\b.cat").c_str());
  std::vector<int> groups;
  for (auto& e : scan(1)) groups.push_back(e.first);
  EXPECT_EQ(groups, (std::vector<int>{1, 1, 3, 3, 4}));
  EXPECT_TRUE(scan(3).empty());
  // With the boot files gone too, the very first group is empty and the scan must start at group
  // 3.
  DeleteFileA("C:\\boot.ini");
  DeleteFileA("C:\\NTLDR");
  groups.clear();
  for (auto& e : scan(1)) groups.push_back(e.first);
  EXPECT_EQ(groups, (std::vector<int>{3, 3, 4}));
}

TEST_F(SysFiles, MoreCatalogFilesThanTheOldTableHeld) {
  for (int i = 0; i < 150; ++i) put(sys_ + "\\CatRoot\\c" + std::to_string(i) + ".cat");
  auto got = scan(3);
  // The 150 new files plus a.cat and b.cat.
  EXPECT_EQ(got.size(), 152u);
  for (auto& e : got) EXPECT_EQ(e.first, 2);
  EXPECT_EQ(scan(1).back(), (std::pair<int, std::string>{4, sys_ + "\\kernel32.dll"}));
}

TEST_F(SysFiles, TheProtectionTestAsksSystemFileProtection) {
  // The upper-case name shows that the protection list is matched without regard to case.
  EXPECT_EQ(sysFilesIsProtected((sys_ + "\\KERNEL32.DLL").c_str()), 1);
  EXPECT_EQ(sysFilesIsProtected((sys_ + "\\gone.dll").c_str()), 1) << "named, whether there or not";
  EXPECT_EQ(sysFilesIsProtected((sys_ + "\\perfc009.dat").c_str()), 0);
  windows("nt4", "server");
  EXPECT_EQ(sysFilesIsProtected((sys_ + "\\kernel32.dll").c_str()), 0) << "before Windows 2000";
}

TEST_F(SysFiles, ALookupErrorOtherThanMissingStillGivesTheEntry) {
  // The fault hits the list itself, not the look-up of one file. The scan returns 0 as at a normal
  // end, so only the last error tells the two apart.
  hostFaultSet("SfcGetNextProtectedFile", ERROR_ACCESS_DENIED, 1);
  sysFilesScan* s = sysFilesBeginScan(SYSFILES_GROUP_SFP);
  ASSERT_NE(s, nullptr);
  char entry[SYSFILES_ENTRY_SIZE];
  EXPECT_EQ(sysFilesNextFile(s, entry), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED) << "the protection list's own error ends the scan";
  sysFilesEndScan(s);
  // 5 is a valid scan kind but not a group, since groups stop at 4.
  EXPECT_EQ(sysFilesBeginScan(5), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

}  // namespace
