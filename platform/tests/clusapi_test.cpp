// The client's side of the simulated cluster ("clusapi.dll"), System File
// Protection ("sfc.dll"), the COM+ database ("catsrvut.dll") and the RSM
// database's export and import.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orva/hostcluster.h"
#include "orva/hostrsm.h"
#include "orva/hostsysstate.h"
#include "orvawin.h"
#include "win/wincluster.h"
#include "win/wincomplus.h"
#include "win/winrsm.h"
#include "win/winsfc.h"

namespace {

// Least significant byte first, whatever the byte order of the machine running the test:
// le32(0x00050002) gives 02 00 05 00.
std::vector<uint8_t> le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
void add(std::vector<uint8_t>& b, const std::vector<uint8_t>& p) { b.insert(b.end(), p.begin(), p.end()); }
// A text field of fixed width: each character goes into the low byte of a UTF-16 unit and the rest
// stays zero. wideField("Physical Disk", 14) is 28 bytes, 13 letters and a terminator. Nothing
// checks the length, so ascii must fit into chars.
std::vector<uint8_t> wideField(const char* ascii, size_t chars) {
  std::vector<uint8_t> b(chars * 2, 0);
  for (size_t i = 0; ascii[i]; ++i) b[2 * i] = (uint8_t)ascii[i];
  return b;
}

// A file that can't be opened reads as empty, so a missing backup shows up as a failed comparison
// in the caller. The path is one of the machine running the test; callers translate the Windows
// path with hostLinuxPath first.
std::string readLinux(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

class Clusapi : public orva::test::HostTest {
 protected:
  // The base fixture must be up before the host gets its cluster name. Tests that need another
  // state rename or clear the cluster themselves.
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(hostClusterSetName("CLUSTERONE"));
  }
  // Uses EXPECT because a fatal ASSERT can't be used in a function that returns a value. After a
  // failure the test therefore goes on with a null handle. The caller closes the handle.
  HCLUSTER open() {
    HCLUSTER c = OpenCluster(nullptr);
    EXPECT_NE(c, nullptr);
    return c;
  }
};

TEST_F(Clusapi, AHostOutsideAClusterCannotOpenOne) {
  // A null name takes the host out of the cluster that SetUp put it in.
  ASSERT_TRUE(hostClusterSetName(nullptr));
  EXPECT_EQ(OpenCluster(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)RPC_S_SERVER_UNAVAILABLE);
  ASSERT_TRUE(hostClusterSetName("C2"));
  EXPECT_EQ(OpenCluster(u"OTHER"), nullptr);
  // The leading backslashes and the case of the name don't matter: this opens "C2".
  HCLUSTER c = OpenCluster(u"\\\\c2");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(CloseCluster(c));
  // The host is in a cluster and the same call would succeed here, so the error can only come from
  // the injected fault.
  hostFaultSet("OpenCluster", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(OpenCluster(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
}

TEST_F(Clusapi, TheNameComesWithItsLengthAndAShortBufferIsTold) {
  HCLUSTER c = open();
  WCHAR name[32];
  DWORD chars = 10;  // "CLUSTERONE" needs 11 with its end
  CLUSTERVERSIONINFO v{};
  v.dwVersionInfoSize = CLUSTERVERSIONINFO_SIZE;
  EXPECT_EQ(GetClusterInformation(c, name, &chars, &v), (DWORD)ERROR_MORE_DATA);
  // The length comes back without the terminator, also on failure. A caller must add one before
  // trying again: 10 is reported, 11 is needed.
  EXPECT_EQ(chars, 10u);
  chars = 11;
  ASSERT_EQ(GetClusterInformation(c, name, &chars, &v), 0u);
  EXPECT_EQ(chars, 10u);
  EXPECT_EQ(std::u16string(name), u"CLUSTERONE");
  EXPECT_EQ(v.MajorVersion, 5);
  // chars is 10 again after the success above and so too small, yet the answer is the parameter
  // error: the structure size is checked ahead of the buffer.
  v.dwVersionInfoSize = 100;
  EXPECT_EQ(GetClusterInformation(c, name, &chars, &v), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseCluster(c));
}

TEST_F(Clusapi, ResourcesAreListedByNameWithTheirTypeAndDisks) {
  // The disk is added before the address, so the sorted listing below can't pass by keeping the
  // order of insertion. "EF" makes one resource with two drives.
  ASSERT_TRUE(hostClusterAddResource("Disk E:", "Physical Disk", "EF", 0x1234));
  ASSERT_TRUE(hostClusterAddResource("Address", "IP Address"));
  HCLUSTER c = open();
  HCLUSENUM e = ClusterOpenEnum(c, CLUSTER_ENUM_RESOURCE);
  ASSERT_NE(e, nullptr);
  std::vector<std::u16string> names;
  for (DWORD i = 0;; ++i) {
    WCHAR n[64];
    DWORD chars = 64, type = 0;
    DWORD rc = ClusterEnum(e, i, &type, n, &chars);
    // Only this code ends the loop normally. Any other error stops the test at the ASSERT, so a
    // broken enumeration can't loop forever.
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(type, (DWORD)CLUSTER_ENUM_RESOURCE);
    names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Address", u"Disk E:"}));
  WCHAR small[3];
  DWORD chars = 3;
  // Index 1 is "Disk E:", whose 7 characters are again counted without the terminator. The type
  // pointer may be null.
  EXPECT_EQ(ClusterEnum(e, 1, nullptr, small, &chars), (DWORD)ERROR_MORE_DATA);
  EXPECT_EQ(chars, 7u);
  EXPECT_EQ(ClusterCloseEnum(e), 0u);

  HRESOURCE r = OpenClusterResource(c, u"Disk E:");
  ASSERT_NE(r, nullptr);
  uint8_t type[64] = {};
  DWORD got = 0;
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, type, sizeof type, &got),
            0u);
  std::vector<uint8_t> expectType = wideField("Physical Disk", 14);
  EXPECT_EQ(std::vector<uint8_t>(type, type + got), expectType);

  // The disk information, as the value list's layout has it.
  std::vector<uint8_t> expect;
  // Each entry is a syntax word, the byte length of the data, then the data. 0x1234 is the value
  // given to hostClusterAddResource above.
  add(expect, le32(0x00050002)), add(expect, le32(4)), add(expect, le32(0x1234));
  add(expect, le32(0x00060002)), add(expect, le32(4)), add(expect, le32(0));
  add(expect, le32(0x00070002)), add(expect, le32(4)), add(expect, le32(1));
  for (const char* dev : {"E:\\", "F:\\"}) {
    // One entry per drive letter. The length is the sum of the fields that follow: 4 + 520 + 520 +
    // 12 + 64 = 1120. That is a multiple of four, so no padding comes before the next entry.
    add(expect, le32(0x00080001)), add(expect, le32(1120)), add(expect, le32(0));
    add(expect, wideField(dev, 260)), add(expect, wideField("", 260));
    add(expect, le32(0)), add(expect, le32(255)), add(expect, le32(0));
    add(expect, wideField("NTFS", 32));
  }
  add(expect, le32(0));
  // Too small on purpose: the failing call reports the full size in got, which then sizes the real
  // buffer.
  std::vector<uint8_t> info(16);
  EXPECT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, nullptr, 0, info.data(),
                                   (DWORD)info.size(), &got),
            (DWORD)ERROR_MORE_DATA);
  ASSERT_EQ(got, expect.size());
  // Most of the expected bytes are zero, so the buffer is filled with another value to reveal any
  // byte the call leaves unwritten.
  info.assign(got, 0xEE);
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, nullptr, 0, info.data(),
                                   (DWORD)info.size(), &got),
            0u);
  EXPECT_EQ(info, expect);
  EXPECT_EQ(ClusterResourceControl(r, nullptr, 0x01000001, nullptr, 0, info.data(), (DWORD)info.size(), &got),
            (DWORD)ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseClusterResource(r));

  r = OpenClusterResource(c, u"Address");
  ASSERT_NE(r, nullptr);
  // The control code is valid, but a resource without disks answers it as it would an unknown
  // code.
  EXPECT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO, nullptr, 0, info.data(),
                                   (DWORD)info.size(), &got),
            (DWORD)ERROR_INVALID_FUNCTION);
  CloseClusterResource(r);
  EXPECT_EQ(OpenClusterResource(c, u"Nothing"), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NOT_FOUND);
  CloseCluster(c);
}

TEST_F(Clusapi, TheDatabaseGoesToADirectoryAndComesBack) {
  ASSERT_TRUE(hostClusterAddResource("Disk Q:", "Physical Disk", "Q"));
  ASSERT_TRUE(CreateDirectoryA("C:\\stage", nullptr));
  HCLUSTER c = open();
  // The target directory must already exist; the backup doesn't create it.
  EXPECT_EQ(BackupClusterDatabase(c, u"C:\\missing"), (DWORD)ERROR_PATH_NOT_FOUND);
  ASSERT_EQ(BackupClusterDatabase(c, u"C:\\stage"), 0u);
  EXPECT_EQ(readLinux(hostLinuxPath("C:\\stage\\CLUSDB")).compare(0, 8, "ORVACLDB"), 0);
  // A later change is undone by the restore.
  ASSERT_TRUE(hostClusterSetName("RENAMED"));
  ASSERT_TRUE(hostClusterAddResource("Disk R:", "Physical Disk", "R"));
  // The trailing backslash is deliberate: the directory is accepted with or without one.
  ASSERT_EQ(RestoreClusterDatabase(u"C:\\stage\\", TRUE, nullptr), 0u);
  CloseCluster(c);
  // The checks use a handle opened after the restore, so they don't depend on anything the old one
  // may have kept.
  c = open();
  WCHAR name[32];
  DWORD chars = 32;
  ASSERT_EQ(GetClusterInformation(c, name, &chars, nullptr), 0u);
  EXPECT_EQ(std::u16string(name), u"CLUSTERONE");
  EXPECT_EQ(OpenClusterResource(c, u"Disk R:"), nullptr);
  HRESOURCE q = OpenClusterResource(c, u"Disk Q:");
  EXPECT_NE(q, nullptr);
  CloseClusterResource(q);
  CloseCluster(c);

  // A missing directory gives a different code here than in the backup, because the restore looks
  // for the file itself.
  EXPECT_EQ(RestoreClusterDatabase(u"C:\\missing", TRUE, nullptr), (DWORD)ERROR_FILE_NOT_FOUND);
  FILE* f = fopen(hostLinuxPath("C:\\stage\\CLUSDB").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The leading mark is right and only one byte follows it, so the refusal must come from the
  // content after the mark.
  fputs("ORVACLDB\x05", f);
  fclose(f);
  EXPECT_EQ(RestoreClusterDatabase(u"C:\\stage", TRUE, nullptr), (DWORD)ERROR_INVALID_DATA);
  c = open();  // a refused file leaves the database as it was
  CloseCluster(c);
}

using SysFileProtection = orva::test::HostTest;

TEST_F(SysFileProtection, TheListComesInOrderAndAnswersWithoutCase) {
  PROTECTED_FILE_DATA d{};
  EXPECT_FALSE(SfcGetNextProtectedFile(nullptr, &d));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES) << "a new host protects nothing";
  ASSERT_TRUE(hostSfcSetProtectedFiles({"C:\\WINNT\\system32\\kernel32.dll", "C:\\WINNT\\notepad.exe"}));
  std::vector<std::u16string> got;
  // The structure carries the position from call to call. It must be zeroed to start at the first
  // file and then passed back unchanged.
  d = PROTECTED_FILE_DATA{};
  while (SfcGetNextProtectedFile(nullptr, &d)) got.push_back(d.FileName);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  // The order is the one in which the files were set, not alphabetical.
  EXPECT_EQ(got, (std::vector<std::u16string>{u"C:\\WINNT\\system32\\kernel32.dll", u"C:\\WINNT\\notepad.exe"}));
  EXPECT_TRUE(SfcIsFileProtected(nullptr, u"c:\\winnt\\SYSTEM32\\KERNEL32.DLL"));
  EXPECT_FALSE(SfcIsFileProtected(nullptr, u"C:\\WINNT\\other.dll"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // The file is protected, so only the non-null handle can cause this failure.
  EXPECT_FALSE(SfcIsFileProtected(reinterpret_cast<HANDLE>(1), u"C:\\WINNT\\notepad.exe"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

using ComPlusDb = orva::test::HostTest;

TEST_F(ComPlusDb, BackupAndRestoreGoThroughOneFile) {
  ASSERT_TRUE(hostComPlusSetCatalog("apps: one"));
  ASSERT_TRUE(CreateDirectoryA("C:\\db", nullptr));
  EXPECT_EQ(RegDBBackup(u"C:\\nowhere\\f"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  ASSERT_EQ(RegDBBackup(u"C:\\db\\COMPDBFILE"), S_OK);
  // The file is a heading line followed by the catalog text as it was set, with nothing after it.
  EXPECT_EQ(readLinux(hostLinuxPath("C:\\db\\COMPDBFILE")), "ORVACOMPLUSDB1\napps: one");
  ASSERT_TRUE(hostComPlusSetCatalog("apps: two"));
  ASSERT_EQ(RegDBRestore(u"C:\\db\\COMPDBFILE"), S_OK);
  EXPECT_EQ(hostComPlusCatalog(), "apps: one");
  EXPECT_EQ(RegDBRestore(u"C:\\db\\none"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  FILE* f = fopen(hostLinuxPath("C:\\db\\bad").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("not a backup", f);
  fclose(f);
  EXPECT_EQ(RegDBRestore(u"C:\\db\\bad"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  // Neither the missing file nor the damaged one has touched the catalog restored earlier.
  EXPECT_EQ(hostComPlusCatalog(), "apps: one");
}

using RsmDatabase = orva::test::HostTest;

TEST_F(RsmDatabase, ExportAndImportGoThroughTheExportFolder) {
  // The identifier is kept because it is how the same object is found again after the removal and
  // the import.
  NTMS_GUID type = hostRsmAddMediaType("LTO");
  HANDLE s = OpenNtmsSessionA(nullptr, "ORVA", 0);
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  // Nothing has been exported yet, so there is no file to import.
  EXPECT_EQ(ImportNtmsDatabase(s), (DWORD)ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(ExportNtmsDatabase(s), 0u);
  char sys[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryA(sys, sizeof sys), 0u);
  std::string file = std::string(sys) + "\\NtmsData\\Export\\" RSM_EXPORT_FILE_NAME;
  // For a missing file the call returns a value with all bits set, the directory bit among them.
  // This one test thus proves that the file exists and isn't a directory.
  EXPECT_EQ(GetFileAttributesA(file.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  ASSERT_TRUE(hostRsmRemove(type));
  ASSERT_EQ(ImportNtmsDatabase(s), 0u);
  NTMS_OBJECTINFORMATIONA info{};
  EXPECT_TRUE(hostRsmObject(type, &info)) << "the import brings the exported objects back";
  // The session stays open while the service is stopped, and both calls still refuse to work.
  hostRsmSetRunning(false);
  EXPECT_EQ(ExportNtmsDatabase(s), (DWORD)ERROR_NOT_READY);
  EXPECT_EQ(ImportNtmsDatabase(s), (DWORD)ERROR_NOT_READY);
  // The service must run again before the null session is tried, or the "not ready" answer could
  // hide the handle error.
  hostRsmSetRunning(true);
  EXPECT_EQ(ExportNtmsDatabase(nullptr), (DWORD)ERROR_INVALID_HANDLE);
  CloseNtmsSession(s);
}

}  // namespace
