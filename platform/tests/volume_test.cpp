// The machine model: volume names, letterless volumes and mount points, the
// volume of a name, the volume information of drives of every kind
// (a FAT drive with short names, a network drive, a substituted drive,
// removable drives with one label), the free-space functions and their
// run-time lookup, SearchPath.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "machine.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Folds both outcomes into one string, the volume name or "<err N>", so that a test can compare a
// success or an expected error with a single EXPECT_EQ.
std::string volumeNameOf(const char* mp) {
  char buf[64];
  if (!GetVolumeNameForVolumeMountPointA(mp, buf, sizeof buf)) return "<err " + std::to_string(GetLastError()) + ">";
  return buf;
}
// Uses the same "<err N>" form as volumeNameOf when the call fails.
std::string volumePathOf(const char* name) {
  char buf[MAX_PATH];
  if (!GetVolumePathNameA(name, buf, sizeof buf)) return "<err " + std::to_string(GetLastError()) + ">";
  return buf;
}
// Lists the mount points of one volume. The result is never empty: if the search cannot start, its
// one element is "<err N>". A volume without mount points gives "<err 18>", 18 being
// ERROR_NO_MORE_FILES.
std::vector<std::string> mountPoints(const char* root) {
  std::vector<std::string> v;
  char buf[MAX_PATH];
  HANDLE h = FindFirstVolumeMountPointA(root, buf, sizeof buf);
  if (h == INVALID_HANDLE_VALUE) {
    v.push_back("<err " + std::to_string(GetLastError()) + ">");
    return v;
  }
  // The opening call has already filled buf with the first entry, so it is stored before the next
  // one is asked for.
  do v.push_back(buf);
  while (FindNextVolumeMountPointA(h, buf, sizeof buf));
  // The loop stops on any failure. Only this error means that the list is complete, and it is read
  // before the close can change it.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  FindVolumeMountPointClose(h);
  return v;
}

// Builds a host with a FAT drive D:, a remote drive Z: over the folder of the share \\SRV\Pub, S:
// standing for C:\sub, and removable drives E: and F:. The tests below depend on these letters,
// labels and file systems.
class Machine : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The volume name functions answer error 120 under "nt4", so the system has to be chosen
    // before a test uses them.
    hostSetOs("2000", "server");
    GetLogicalDrives();
    c_ = host_ + "/drive_c";
    ASSERT_TRUE(mkdir((host_ + "/d").c_str(), 0755) == 0);
    ASSERT_TRUE(hostMapDrive('D', host_ + "/d"));
    DWORD serial = 0xD0D0D0D0;
    // The final 12 comes back as the maximum component length of D:. E: and F: are set without it
    // and report 255.
    hostSetVolume('D', "DATA", &serial, "FAT", 0, 12);
    ASSERT_EQ(mkdir((host_ + "/pub").c_str(), 0755), 0);
    ASSERT_TRUE(hostMapShare("SRV", "Pub", host_ + "/pub", "Public files"));
    ASSERT_TRUE(hostMapDrive('Z', host_ + "/pub", DRIVE_REMOTE));
    ASSERT_EQ(mkdir((c_ + "/sub").c_str(), 0755), 0);
    // The folder lies inside the one behind C:, which makes S: a substituted drive and not a
    // volume of its own.
    ASSERT_TRUE(hostMapDrive('S', c_ + "/sub"));
    for (char l : {'E', 'F'}) {
      std::string f = host_ + "/removable-" + l;
      ASSERT_EQ(mkdir(f.c_str(), 0755), 0);
      ASSERT_TRUE(hostMapDrive(l, f, DRIVE_REMOVABLE));
      // 'E' is 0x45, so E: gets serial 0xE0000045 and F: gets 0xE0000046. Label and file system
      // are the same for both, so among these settings only the serial tells the two media apart.
      DWORD serial2 = 0xE0000000u + (DWORD)l;
      hostSetVolume(l, "BACKUP", &serial2, "FAT");
    }
  }
  void TearDown() override {
    // The system version is not a member of the fixture, so destroying the fixture would not undo
    // the choice made in SetUp.
    hostSetOs("nt4", nullptr);
    HostTest::TearDown();
  }
  // Creates or overwrites a file with the text, without its terminating zero. The result tells
  // whether the file could be opened for writing.
  static bool put(const char* name, const char* data) {
    HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n;
    WriteFile(h, data, (DWORD)strlen(data), &n, nullptr);
    CloseHandle(h);
    return true;
  }
  std::string c_;
};

TEST_F(Machine, VolumeNamesAreStableAndOnlyLocalVolumesHaveThem) {
  std::string c = volumeNameOf("C:\\");
  // The length is 11 characters for "\\?\Volume{", 36 for the GUID and 2 for "}\", which is also
  // why the tail is read from position 47.
  ASSERT_EQ(c.size(), 49u);
  EXPECT_EQ(c.substr(0, 11), "\\\\?\\Volume{");
  EXPECT_EQ(c.substr(47), "}\\");
  EXPECT_EQ(volumeNameOf("c:\\"), c);
  std::string d = volumeNameOf("D:\\");
  EXPECT_NE(d, c);
  // The two drives share a label and a file system, so a name derived from these alone would
  // collide.
  EXPECT_NE(volumeNameOf("E:\\"), volumeNameOf("F:\\"));
  hostReset();  // another process of the same host sees the same names
  hostSetOs("2000", "server");
  EXPECT_EQ(volumeNameOf("C:\\"), c);
  struct Case {
    const char* mp;
    DWORD err;
  } cases[] = {
      {"Z:\\", ERROR_INVALID_PARAMETER},  // network drive
      {"S:\\", ERROR_INVALID_PARAMETER},  // substituted drive
      {"C:\\sub\\", ERROR_NOT_A_REPARSE_POINT},
      {"C:", ERROR_INVALID_NAME},
      {"Q:\\", ERROR_FILE_NOT_FOUND},
      {"\\\\SRV\\Pub\\", ERROR_INVALID_PARAMETER},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.mp);
    EXPECT_EQ(volumeNameOf(k.mp), "<err " + std::to_string(k.err) + ">");
  }
  // One byte short: 49 bytes hold the characters of the name but not its terminating zero.
  char small[49];
  EXPECT_FALSE(GetVolumeNameForVolumeMountPointA("C:\\", small, sizeof small));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILENAME_EXCED_RANGE);
  // Every local volume, once, in order.
  std::vector<std::string> all;
  char buf[64];
  HANDLE h = FindFirstVolumeA(buf, sizeof buf);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  do all.push_back(buf);
  while (FindNextVolumeA(h, buf, sizeof buf));
  FindVolumeClose(h);
  // The order is that of the volume names and not of the letters, so the expected list is sorted
  // as well. Z: and S: are left out because they have no volume name.
  std::vector<std::string> want = {c, d, volumeNameOf("E:\\"), volumeNameOf("F:\\")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
  // Before Windows 2000 there is none of this.
  hostSetOs("nt4", nullptr);
  // 120 is ERROR_CALL_NOT_IMPLEMENTED.
  EXPECT_EQ(volumeNameOf("C:\\"), "<err 120>");
}

// Takes one volume through its whole life: added without a letter, mounted into a folder, refused
// in unsuitable places, unmounted, given the letter V:, and mounted in the folder again. Each
// stage starts from the state the one before it left.
TEST_F(Machine, ALetterlessVolumeMountedIntoAFolder) {
  std::string v1 = host_ + "/v1";
  ASSERT_EQ(mkdir(v1.c_str(), 0755), 0);
  // The returned name is the only way to address the volume until it is mounted, and the later
  // calls reuse it.
  std::string name = hostAddVolume(v1, DRIVE_FIXED, "Inner", "NTFS");
  ASSERT_EQ(name.size(), 49u);
  ASSERT_TRUE(CreateDirectoryA("C:\\mnt", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\mnt\\v1", nullptr));
  // The folder must already exist, and its name must end in a backslash; without one the call
  // fails with ERROR_INVALID_NAME, as checked further down.
  ASSERT_TRUE(SetVolumeMountPointA("C:\\mnt\\v1\\", name.c_str())) << GetLastError();
  // Names below the mount point are on the volume.
  ASSERT_TRUE(put("C:\\mnt\\v1\\f", "on v1"));
  struct stat st;
  // Looks at the host folder directly, which proves that the write went to the volume and not into
  // the folder C:\mnt\v1 on C:.
  EXPECT_EQ(stat((v1 + "/f").c_str(), &st), 0);
  // The name ends in a backslash, so adding "f" gives a full path that needs no drive letter.
  std::string viaName = name + "f";
  HANDLE h = CreateFileA(viaName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The mount point is a root.
  char label[32], fs[16];
  DWORD serial, maxComp, flags;
  ASSERT_TRUE(GetVolumeInformationA("C:\\mnt\\v1\\", label, sizeof label, &serial, &maxComp, &flags, fs, sizeof fs));
  EXPECT_STREQ(label, "Inner");
  EXPECT_STREQ(fs, "NTFS");
  ASSERT_TRUE(GetVolumeInformationA(name.c_str(), label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(label, "Inner");
  // The parent of a mount point is still an ordinary folder and does not count as a root.
  EXPECT_FALSE(GetVolumeInformationA("C:\\mnt\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_ROOT);
  EXPECT_EQ(volumeNameOf("C:\\mnt\\v1\\"), name);
  // The answer is the deepest mount point on the way. What follows it need not exist, as the next
  // line shows, and C:\mnt\x, which lies beside the mount point, falls back to C:\.
  EXPECT_EQ(volumePathOf("C:\\mnt\\v1\\f"), "C:\\mnt\\v1\\");
  EXPECT_EQ(volumePathOf("C:\\mnt\\v1\\no\\such\\file"), "C:\\mnt\\v1\\");
  EXPECT_EQ(volumePathOf("C:\\mnt\\x"), "C:\\");
  EXPECT_EQ(volumePathOf("\\\\SRV\\Pub\\a\\b"), "\\\\SRV\\Pub\\");
  ULARGE_INTEGER freeC, total, totalFree;
  EXPECT_TRUE(GetDiskFreeSpaceExA("C:\\mnt\\v1\\", &freeC, &total, &totalFree));
  // Entries are relative to the root of the volume searched, so they carry no drive letter and
  // read the same when the search starts from the volume name.
  EXPECT_EQ(mountPoints("C:\\"), (std::vector<std::string>{"mnt\\v1\\"}));
  EXPECT_EQ(mountPoints(volumeNameOf("C:\\").c_str()), (std::vector<std::string>{"mnt\\v1\\"}));
  EXPECT_EQ(mountPoints("C:\\mnt\\v1\\"), (std::vector<std::string>{"<err 18>"}));
  // Only into an empty NTFS folder, once.
  ASSERT_TRUE(CreateDirectoryA("C:\\full", nullptr));
  ASSERT_TRUE(put("C:\\full\\x", "x"));
  EXPECT_FALSE(SetVolumeMountPointA("C:\\full\\", name.c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
  // The folder looks empty to nobody now: it already is a mount point, and this has its own error,
  // different from that of a folder with files in it.
  EXPECT_FALSE(SetVolumeMountPointA("C:\\mnt\\v1\\", name.c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_REPARSE_ATTRIBUTE_CONFLICT);
  ASSERT_TRUE(CreateDirectoryA("D:\\m", nullptr));
  EXPECT_FALSE(SetVolumeMountPointA("D:\\m\\", name.c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_FUNCTION);  // FAT
  EXPECT_FALSE(SetVolumeMountPointA("C:\\mnt\\", "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetVolumeMountPointA("C:\\mnt", name.c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
  // Taken away, the folder is an empty folder again.
  ASSERT_TRUE(DeleteVolumeMountPointA("C:\\mnt\\v1\\"));
  // The file lives on the volume and disappears from this path with it. The exact attribute value
  // below also shows that no reparse flag stays on the folder.
  EXPECT_EQ(GetFileAttributesA("C:\\mnt\\v1\\f"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("C:\\mnt\\v1"), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(mountPoints("C:\\"), (std::vector<std::string>{"<err 18>"}));
  EXPECT_FALSE(DeleteVolumeMountPointA("C:\\mnt\\v1\\"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_A_REPARSE_POINT);
  // A drive letter for it, and away again.
  ASSERT_TRUE(SetVolumeMountPointA("V:\\", name.c_str()));
  // The type is the DRIVE_FIXED that was passed to hostAddVolume.
  EXPECT_EQ(GetDriveTypeA("V:\\"), (UINT)DRIVE_FIXED);
  EXPECT_EQ(volumeNameOf("V:\\"), name);
  ASSERT_TRUE(GetVolumeInformationA("V:\\", label, sizeof label, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(label, "Inner");
  // A letter already in use is reported like a folder that is not empty.
  EXPECT_FALSE(SetVolumeMountPointA("D:\\", name.c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
  ASSERT_TRUE(DeleteVolumeMountPointA("V:\\"));
  EXPECT_EQ(GetDriveTypeA("V:\\"), (UINT)DRIVE_NO_ROOT_DIR);
  // The volume is letterless again, and can be mounted again.
  ASSERT_TRUE(SetVolumeMountPointA("C:\\mnt\\v1\\", name.c_str()));
  // The file written at the start is visible again, so unmounting did not touch the contents of
  // the volume.
  EXPECT_NE(GetFileAttributesA("C:\\mnt\\v1\\f"), INVALID_FILE_ATTRIBUTES);
}

// C:\loop is the root of C: once more, so a path may pass through it as often as it likes and ends
// in the same place.
TEST_F(Machine, AVolumeMountedIntoAFolderOfItselfLoops) {
  std::string c = volumeNameOf("C:\\");
  ASSERT_TRUE(CreateDirectoryA("C:\\loop", nullptr));
  ASSERT_TRUE(SetVolumeMountPointA("C:\\loop\\", c.c_str()));
  ASSERT_TRUE(put("C:\\top", "top"));
  // Each step is a lookup of its own; the names go round.
  HANDLE h = CreateFileA("C:\\loop\\loop\\loop\\top", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The search reports the loop as one entry and does not go into it; following it would never
  // end.
  EXPECT_EQ(mountPoints("C:\\"), (std::vector<std::string>{"loop\\"}));
  EXPECT_EQ(mountPoints("C:\\loop\\"), (std::vector<std::string>{"loop\\"}));
  EXPECT_EQ(volumeNameOf("C:\\loop\\loop\\"), c);
  // The path is kept as it was written, with both steps, and not shortened to C:\.
  EXPECT_EQ(volumePathOf("C:\\loop\\loop\\top"), "C:\\loop\\loop\\");
}

TEST_F(Machine, VolumeInformationOfEveryKindOfDrive) {
  struct Case {
    const char* root;
    UINT type;
    const char* label;
    const char* fs;
    DWORD maxComp;
  } cases[] = {
      {"C:\\", DRIVE_FIXED, "", "NTFS", 255},      {"D:\\", DRIVE_FIXED, "DATA", "FAT", 12},
      {"E:\\", DRIVE_REMOVABLE, "BACKUP", "FAT", 255}, {"F:\\", DRIVE_REMOVABLE, "BACKUP", "FAT", 255},
      {"Z:\\", DRIVE_REMOTE, "", "NTFS", 255},
  };
  // Filled in table order, so indexes 2 and 3 used below are the serials of E: and F:. Moving rows
  // in the table changes what that comparison means.
  DWORD serials[8];
  int i = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.root);
    EXPECT_EQ(GetDriveTypeA(k.root), k.type);
    char label[32], fs[16];
    DWORD maxComp = 0, flags = 0;
    ASSERT_TRUE(GetVolumeInformationA(k.root, label, sizeof label, &serials[i++], &maxComp, &flags, fs, sizeof fs));
    EXPECT_STREQ(label, k.label);
    EXPECT_STREQ(fs, k.fs);
    EXPECT_EQ(maxComp, k.maxComp);
    // The flag agrees with SetVolumeMountPoint, which refuses a folder on the FAT drive D:.
    EXPECT_EQ((flags & FILE_SUPPORTS_REPARSE_POINTS) != 0, std::string(k.fs) == "NTFS");
  }
  EXPECT_NE(serials[2], serials[3]);  // one label, two media
  char dev[256];
  ASSERT_GT(QueryDosDeviceA("S:", dev, sizeof dev), 0u);
  EXPECT_STREQ(dev, "\\DosDevices\\C:\\sub");
}

TEST_F(Machine, TheExtendedFreeSpaceFunctionCanBeMissing) {
  HMODULE k = GetModuleHandleA("Kernel32.dll");
  ASSERT_NE(k, nullptr);
  // The function is reached through a looked-up pointer, as a program does that must also start on
  // systems without it.
  auto ex = reinterpret_cast<BOOL (*)(LPCSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER)>(
      GetProcAddress(k, "GetDiskFreeSpaceExA"));
  ASSERT_NE(ex, nullptr);
  // The total is 2^40 bytes and the free space half of that. Both have only zeros in their low 32
  // bits, so a value cut to 32 bits would show up as 0.
  hostSetDiskSpace('C', 1ull << 40, 1ull << 39);
  ULARGE_INTEGER freeC, total, totalFree;
  ASSERT_TRUE(ex("C:\\", &freeC, &total, &totalFree));
  EXPECT_EQ(total.QuadPart, 1ull << 40);
  EXPECT_EQ(totalFree.QuadPart, 1ull << 39);
  hostHideFunction("kernel32.dll", "GetDiskFreeSpaceExA", true);
  EXPECT_EQ(GetProcAddress(k, "GetDiskFreeSpaceExA"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
  EXPECT_NE(GetProcAddress(k, "GetDiskFreeSpaceA"), nullptr);  // the older one stays
  // Hiding is a setting of the host, so it is taken back here, and the lookup must then succeed
  // again.
  hostHideFunction("kernel32.dll", "GetDiskFreeSpaceExA", false);
  EXPECT_NE(GetProcAddress(k, "GetDiskFreeSpaceExA"), nullptr);
}

TEST_F(Machine, SearchPath) {
  char buf[MAX_PATH];
  char* part = nullptr;
  // A stand-in library is found in the system folder.
  DWORD n = SearchPathA(nullptr, "netapi32", ".dll", sizeof buf, buf, &part);
  ASSERT_GT(n, 0u);
  EXPECT_STREQ(buf, "C:\\WINNT\\system32\\netapi32.dll");
  // On success part points into buf, at the file name behind the last backslash.
  EXPECT_STREQ(part, "netapi32.dll");
  hostHideLibrary("netapi32.dll", true);
  EXPECT_EQ(SearchPathA(nullptr, "netapi32.dll", nullptr, sizeof buf, buf, &part), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  hostHideLibrary("netapi32.dll", false);
  EXPECT_EQ(SearchPathA(nullptr, "nosuchlib.dll", nullptr, sizeof buf, buf, &part), 0u);
  // Files in the folders of a path list, first one first.
  ASSERT_TRUE(CreateDirectoryA("C:\\p1", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\p2", nullptr));
  ASSERT_TRUE(put("C:\\p2\\tool.exe", "2"));
  // C:\p1 is still empty, so the search goes on to the second folder.
  n = SearchPathA("C:\\p1;C:\\p2", "tool", ".exe", sizeof buf, buf, &part);
  EXPECT_EQ(n, strlen("C:\\p2\\tool.exe"));
  EXPECT_STREQ(buf, "C:\\p2\\tool.exe");
  ASSERT_TRUE(put("C:\\p1\\TOOL.EXE", "1"));
  SearchPathA("C:\\p1;C:\\p2", "tool.exe", nullptr, sizeof buf, buf, &part);
  // The file was created as TOOL.EXE, but the result carries the spelling that was asked for.
  EXPECT_STREQ(buf, "C:\\p1\\tool.exe");
  // With too small a buffer the result is the size needed, including the terminating zero: 14
  // characters and 1 make 15. A success returns the length without it.
  EXPECT_EQ(SearchPathA("C:\\p1", "tool", ".exe", 4, buf, &part), strlen("C:\\p1\\tool.exe") + 1);
  EXPECT_EQ(SearchPathA("C:\\p1", "p2", nullptr, sizeof buf, buf, &part), 0u);  // folders are not found
}

// The sample machine the file-space tests use, as the Win32 calls show it.
class SampleMachine : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // Needs host_, so it runs after the SetUp of the base class; TearDown undoes the two in
    // reverse order.
    m_ = orva::test::makeSampleMachine(host_);
  }
  void TearDown() override {
    orva::test::dropSampleMachine();
    HostTest::TearDown();
  }
  // Keeps the volume names given out while building, which the test compares with what the calls
  // report.
  orva::test::SampleMachine m_;
};

TEST_F(SampleMachine, WhatTheCallsSee) {
  // Bit 0 stands for A:, so bits 2 to 5 are C: to F:, bit 18 is S: and bit 25 is Z:.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 18) | (1u << 25));
  struct Case {
    const char* root;
    UINT type;
    const char* label;
    const char* fs;
    DWORD maxComp;
  } cases[] = {
      {"C:\\", DRIVE_FIXED, "", "NTFS", 255},          {"D:\\", DRIVE_FIXED, "DATA", "FAT", 12},
      {"E:\\", DRIVE_REMOVABLE, "BACKUP", "FAT", 255},  {"F:\\", DRIVE_REMOVABLE, "BACKUP", "FAT", 255},
      {"Z:\\", DRIVE_REMOTE, "", "NTFS", 255},          {"C:\\mnt\\vol\\", DRIVE_FIXED, "INNER", "NTFS", 255},
      {"C:\\loop\\", DRIVE_FIXED, "", "NTFS", 255},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.root);
    char label[32], fs[16];
    DWORD maxComp = 0;
    ASSERT_TRUE(GetVolumeInformationA(k.root, label, sizeof label, nullptr, &maxComp, nullptr, fs, sizeof fs));
    EXPECT_STREQ(label, k.label);
    EXPECT_STREQ(fs, k.fs);
    EXPECT_EQ(maxComp, k.maxComp);
    // A mount point is a root for GetDriveType too.
    EXPECT_EQ(GetDriveTypeA(k.root), k.type);
  }
  EXPECT_EQ(GetDriveTypeA(m_.innerVolume.c_str()), (UINT)DRIVE_FIXED);
  EXPECT_EQ(GetDriveTypeA("C:\\data\\"), (UINT)DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA("C:\\mnt\\"), (UINT)DRIVE_NO_ROOT_DIR);
  // The same folder passes as a root in the table above; only the missing backslash makes the
  // difference.
  EXPECT_EQ(GetDriveTypeA("C:\\mnt\\vol"), (UINT)DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(GetDriveTypeA("C:\\nosuch\\"), (UINT)DRIVE_NO_ROOT_DIR);
  char dev[64];
  ASSERT_GT(QueryDosDeviceA("S:", dev, sizeof dev), 0u);
  EXPECT_STREQ(dev, "\\DosDevices\\C:\\sub");
  // The mount points of C:, the loop among them.
  EXPECT_EQ(mountPoints("C:\\"), (std::vector<std::string>{"loop\\", "mnt\\vol\\"}));
  EXPECT_EQ(volumeNameOf("C:\\loop\\"), m_.cVolume);
  EXPECT_EQ(volumeNameOf("C:\\mnt\\vol\\"), m_.innerVolume);
  EXPECT_EQ(mountPoints(m_.innerVolume.c_str()), (std::vector<std::string>{"<err 18>"}));
  // Shares and the DFS root.
  std::u16string root = u"dfsroot";
  LPBYTE buf = nullptr;
  // data() gives the writable pointer that the parameter type asks for. Level 1005 returns only
  // the flags, and 3 combines the bit for a share in DFS with the bit for a DFS root.
  ASSERT_EQ(NetShareGetInfo(nullptr, reinterpret_cast<LPWSTR>(root.data()), 1005, &buf), (DWORD)NERR_Success);
  EXPECT_EQ(reinterpret_cast<SHARE_INFO_1005*>(buf)->shi1005_flags, 3u);
  // The call allocated this buffer, so it is released before buf is used for the next one.
  NetApiBufferFree(buf);
  std::u16string me = u"\\\\host";
  DWORD read = 0;
  ASSERT_EQ(NetDfsEnum(reinterpret_cast<LPWSTR>(me.data()), 4, MAX_PREFERRED_LENGTH, &buf, &read, nullptr),
            (DWORD)NERR_Success);
  EXPECT_EQ(read, 2u);
  NetApiBufferFree(buf);
  DWORD total = 0;
  ASSERT_EQ(NetShareEnum(nullptr, 1, &buf, MAX_PREFERRED_LENGTH, &read, &total, nullptr), (DWORD)NERR_Success);
  std::vector<std::string> names;
  for (DWORD i = 0; i < read; ++i) {
    std::string n;
    // Drops the high byte of each UTF-16 unit, which loses nothing for the ASCII names expected
    // here.
    for (auto* p = reinterpret_cast<const char16_t*>(reinterpret_cast<SHARE_INFO_1*>(buf)[i].shi1_netname); *p; ++p)
      n += (char)*p;
    names.push_back(n);
  }
  NetApiBufferFree(buf);
  EXPECT_EQ(names, (std::vector<std::string>{"C$", "D$", "ADMIN$", "IPC$", "Data", "dfsroot"}));
  // The network drive's UNC name and the remembered connections.
  alignas(UNIVERSAL_NAME_INFOA) char u[256];
  // Goes in as the size of the whole buffer, which has to hold the structure and also the text its
  // pointer refers to.
  DWORD size = sizeof u;
  ASSERT_EQ(WNetGetUniversalNameA("Z:\\", UNIVERSAL_NAME_INFO_LEVEL, u, &size), (DWORD)NO_ERROR);
  EXPECT_STREQ(reinterpret_cast<UNIVERSAL_NAME_INFOA*>(u)->lpUniversalName, "\\\\SRV\\PUB\\");
  HANDLE h = nullptr;
  ASSERT_EQ(WNetOpenEnumA(RESOURCE_REMEMBERED, RESOURCETYPE_DISK, 0, nullptr, &h), (DWORD)NO_ERROR);
  char rbuf[1024];
  // This count asks for as many entries as fit; the call replaces it with the number delivered.
  DWORD count = 0xFFFFFFFFu, rsize = sizeof rbuf;
  ASSERT_EQ(WNetEnumResourceA(h, &count, rbuf, &rsize), (DWORD)NO_ERROR);
  EXPECT_EQ(count, 2u);
  WNetCloseEnum(h);
}

}  // namespace
