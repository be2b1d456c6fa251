// The directory service's backup client ("ntdsbcli.dll"), the certificate
// services' backup interface ("certadm.dll") and the replication service's
// backup-restore interface ("ntfrsapi.dll") of the simulated host.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "orva/host.h"
#include "orva/hostsysbak.h"
#include "orvawin.h"
#include "win/wincertbak.h"
#include "win/winfrsbak.h"
#include "win/winntdsbak.h"

namespace {

// Fixture for the three backup interfaces. SetUp configures the directory service alone; the
// certificate and replication tests install their own state with hostSetCertServer and hostSetFrs
// before their first call.
class SysBak : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // The tests address this host as "DC1", "dc1" and "\\dc1\C$", and use "OTHER" for a host that
    // must not be found, so changing the name here breaks them.
    ASSERT_TRUE(hostSetComputerName("DC1"));
    CreateDirectoryA("C:\\NTDS", nullptr);
    HANDLE h = CreateFileA("C:\\NTDS\\ntds.dit", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    // Ten bytes, so that reads through an 8-byte buffer give 8, then 2, then the end of the file.
    WriteFile(h, "0123456789", 10, &n, nullptr);
    CloseHandle(h);
    HostDirectoryService ds;
    ds.online = true;
    // The length is given because the token holds a NUL: built from the pointer alone, the string
    // would stop after the first byte.
    ds.token = std::string("\x01\x00\xff", 3);
    // The first character is a mark in front of the path, not a drive letter: "DC:\NTDS" is the
    // mark D and then C:\NTDS.
    ds.databaseNames = {"DC:\\NTDS\\ntds.dit"};
    ds.logNames = {"!C:\\L\\a.log", "%C:\\L\\res1.log"};
    // The literals are split because a hex escape takes as many hex digits as follow it, and the C
    // of "C:" is one: "\x82C" would be read as a single escape.
    ds.locations = {"\x82" "C:\\L", "\x83" "C:\\NTDS"};
    hostSetDirectoryService(ds);
  }
};

TEST_F(SysBak, TheLibrariesExportTheirFunctionsByName) {
  const struct {
    const char* library;
    std::vector<const char*> names;
  } libs[] = {
      {"ntdsbcli.dll",
       {"DsBackupFree", "DsBackupClose", "DsBackupEnd", "DsBackupGetBackupLogsA", "DsBackupGetDatabaseNamesA",
        "DsBackupOpenFileA", "DsBackupPrepareA", "DsBackupRead", "DsBackupTruncateLogs", "DsRestoreEnd",
        "DsRestoreGetDatabaseLocationsA", "DsRestorePrepareA", "DsRestoreRegisterA", "DsRestoreRegisterComplete",
        "DsSetCurrentBackupLogA", "DsIsNTDSOnlineA", "DsSetAuthIdentityA"}},
      {"certadm.dll",
       {"CertSrvIsServerOnlineW", "CertSrvBackupPrepareW", "CertSrvRestoreGetDatabaseLocationsW",
        "CertSrvBackupGetDatabaseNamesW", "CertSrvBackupOpenFileW", "CertSrvBackupRead", "CertSrvBackupClose",
        "CertSrvBackupGetBackupLogsW", "CertSrvBackupTruncateLogs", "CertSrvBackupGetDynamicFileListW",
        "CertSrvBackupEnd", "CertSrvBackupFree", "CertSrvRestorePrepareW", "CertSrvRestoreRegisterW",
        "CertSrvRestoreRegisterComplete", "CertSrvRestoreEnd", "CertSrvServerControlW"}},
      {"ntfrsapi.dll",
       {"NtFrsApiInitializeBackupRestore", "NtFrsApiDestroyBackupRestore", "NtFrsApiGetBackupRestoreSets",
        "NtFrsApiEnumBackupRestoreSets", "NtFrsApiIsBackupRestoreSetASysvol",
        "NtFrsApiGetBackupRestoreSetDirectory", "NtFrsApiRestoringDirectory",
        "NtFrsApiFinishedRestoringDirectory"}},
  };
  for (const auto& l : libs) {
    SCOPED_TRACE(l.library);
    HMODULE m = LoadLibraryA(l.library);
    ASSERT_NE(m, nullptr);
    // EXPECT rather than ASSERT, so one run reports each missing export of a library. A library
    // that fails to load ends the whole test at the assertion above.
    for (const char* n : l.names) EXPECT_NE(GetProcAddress(m, n), nullptr) << n;
    FreeLibrary(m);
  }
}

TEST_F(SysBak, DirectoryServiceListsAreMarkedPathsEndedByAnEmptyEntry) {
  BOOL online = FALSE;
  // The lower-case name shows that the server name is matched without regard to case.
  ASSERT_EQ(DsIsNTDSOnlineA("dc1", &online), 0);
  EXPECT_TRUE(online);
  PVOID token = nullptr;
  DWORD tokenSize = 0;
  HBC c = nullptr;
  ASSERT_EQ(DsBackupPrepareA("DC1", 0, DS_BACKUP_FULL, &token, &tokenSize, &c), 0);
  ASSERT_EQ(tokenSize, 3u);
  // Compared as raw bytes with the reported size, since the token contains a NUL. The buffer
  // belongs to the caller until DsBackupFree.
  EXPECT_EQ(std::memcmp(token, "\x01\x00\xff", 3), 0);
  DsBackupFree(token);
  LPSTR list = nullptr;
  DWORD size = 0;
  ASSERT_EQ(DsBackupGetBackupLogsA(c, &list, &size), 0);
  // 11 characters and a NUL, 14 characters and a NUL, then the empty entry's NUL: 28 bytes, which
  // is also what the call must report as the size.
  const char logs[] = "!C:\\L\\a.log\0%C:\\L\\res1.log\0";  // and the literal's own NUL
  ASSERT_EQ(size, sizeof logs);
  EXPECT_EQ(std::memcmp(list, logs, sizeof logs), 0);
  DsBackupFree(list);
  // The restore locations are asked for with the backup context; no restore has to be prepared
  // first.
  ASSERT_EQ(DsRestoreGetDatabaseLocationsA(c, &list, &size), 0);
  // Unsigned, because 0x82 and 0x83 do not fit a signed char in a braced list. The entries take 6
  // and 9 bytes and the end mark 1, so 16 in all.
  const unsigned char locations[] = {0x82, 'C', ':', '\\', 'L', 0, 0x83, 'C', ':', '\\', 'N', 'T', 'D', 'S', 0, 0};
  ASSERT_EQ(size, sizeof locations);
  EXPECT_EQ(std::memcmp(list, locations, sizeof locations), 0);
  DsBackupFree(list);
  EXPECT_EQ(DsBackupEnd(c), 0);
  // The count of live contexts is back to zero, so DsBackupEnd released the one that
  // DsBackupPrepareA made.
  EXPECT_EQ(hostDirectoryServiceContexts(), 0);
}

TEST_F(SysBak, DirectoryServiceFilesAreReadThroughTheContext) {
  HBC c = nullptr;
  // A null server name is accepted, and so are null token pointers when the caller does not want
  // the token.
  ASSERT_EQ(DsBackupPrepareA(nullptr, 0, DS_BACKUP_FULL, nullptr, nullptr, &c), 0);
  LARGE_INTEGER size{};
  // The errors are plain Win32 codes cast to HRESULT, not values wrapped with a facility, so they
  // compare equal to the ERROR_ constants. The failed open leaves the context usable for the next
  // one.
  EXPECT_EQ(DsBackupOpenFileA(c, "C:\\Windows\\win.ini", 0x8000, &size), (HRESULT)ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(DsBackupOpenFileA(c, "c:\\ntds\\NTDS.DIT", 0x8000, &size), 0);
  EXPECT_EQ(size.QuadPart, 10);
  char buf[8];
  DWORD got = 0;
  ASSERT_EQ(DsBackupRead(c, buf, 8, &got), 0);
  EXPECT_EQ(std::string(buf, got), "01234567");
  // The short read of the last 2 bytes still succeeds. The end is reported by the following read,
  // which must also set the count to 0.
  ASSERT_EQ(DsBackupRead(c, buf, 8, &got), 0);
  EXPECT_EQ(std::string(buf, got), "89");
  EXPECT_EQ(DsBackupRead(c, buf, 8, &got), (HRESULT)ERROR_HANDLE_EOF);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(DsBackupClose(c), 0);
  EXPECT_EQ(DsBackupClose(c), (HRESULT)ERROR_INVALID_HANDLE) << "nothing open";
  // Closing the file did not end the context, so another file can be opened on it. The UNC form of
  // this host's C$ share leads to the same file as C:\NTDS.
  EXPECT_EQ(DsBackupOpenFileA(c, "\\\\dc1\\C$\\NTDS\\ntds.dit", 0, &size), 0) << "the drive's own share";
  EXPECT_EQ(DsBackupOpenFileA(c, "\\\\OTHER\\c$\\NTDS\\ntds.dit", 0, &size), (HRESULT)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DsBackupEnd(c), 0);
  // The file opened through the share was still open when the context ended; the old handle is now
  // refused.
  EXPECT_EQ(DsBackupRead(c, buf, 8, &got), (HRESULT)ERROR_INVALID_HANDLE) << "an ended context";
  const auto calls = hostDirectoryServiceCalls();
  ASSERT_GE(calls.size(), 3u);
  // Two spaces: the null server name is logged as an empty field between them.
  EXPECT_EQ(calls[0], "DsBackupPrepareA  0 1");
  // A call that failed is logged too, and the flags 0x8000 appear in decimal.
  EXPECT_EQ(calls[1], "DsBackupOpenFileA C:\\Windows\\win.ini 32768");
}

TEST_F(SysBak, TheServiceStateDecidesBackupAndRestore) {
  HBC c = nullptr;
  EXPECT_EQ(DsBackupPrepareA("OTHER", 0, 1, nullptr, nullptr, &c), (HRESULT)ERROR_BAD_NETPATH);
  // A restore needs the service stopped, while a backup needs it running. Both directions are
  // checked here, before and after the switch to offline.
  EXPECT_EQ(DsRestorePrepareA("DC1", DS_RESTORE_CATCHUP, nullptr, 0, &c), (HRESULT)ERROR_SERVICE_ALREADY_RUNNING);
  // The current state is read, changed and put back, so the token and the lists from SetUp survive
  // the change.
  HostDirectoryService ds = hostDirectoryService();
  ds.online = false;
  hostSetDirectoryService(ds);
  EXPECT_EQ(DsBackupPrepareA("DC1", 0, 1, nullptr, nullptr, &c), (HRESULT)ERROR_SERVICE_NOT_ACTIVE);
  // None of the three refused prepare calls stored a context.
  EXPECT_EQ(c, nullptr);
  const char token[] = {'t', 'k'};
  // The token has no terminator, so the length of 2 is what bounds it. The log shows it in hex:
  // 't' is 74 and 'k' is 6b.
  ASSERT_EQ(DsRestorePrepareA("DC1", DS_RESTORE_CATCHUP, (PVOID)token, 2, &c), 0);
  EDB_RSTMAPA map{(LPSTR) "C:\\NTDS\\ntds.dit", (LPSTR) "C:\\NTDS\\ntds.dit"};
  EXPECT_EQ(DsRestoreRegisterA(c, "C:\\NTDS", "C:\\L", &map, 1, "C:\\L", 3, 9), 0);
  EXPECT_EQ(DsRestoreRegisterComplete(c, 0), 0);
  EXPECT_EQ(DsRestoreEnd(c), 0);
  EXPECT_EQ(DsSetAuthIdentityA("admin", "DOM", "secret"), 0);
  const auto calls = hostDirectoryServiceCalls();
  // Just the last five entries are compared, as the refused prepare calls came earlier. The rename
  // map is logged as old>new, followed by its count.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
            (std::vector<std::string>{"DsRestorePrepareA DC1 4 746b",
                                      "DsRestoreRegisterA C:\\NTDS|C:\\L|C:\\NTDS\\ntds.dit>C:\\NTDS\\ntds.dit|1|C:\\L|3|9",
                                      "DsRestoreRegisterComplete 0", "DsRestoreEnd", "DsSetAuthIdentityA admin DOM"}))
      << "the password is never kept";
  // The fault is set under the name without its A suffix and is armed for one call.
  hostFaultSet("DsIsNTDSOnline", ERROR_ACCESS_DENIED, 1);
  BOOL online = TRUE;
  EXPECT_EQ(DsIsNTDSOnlineA("DC1", &online), (HRESULT)ERROR_ACCESS_DENIED);
}

TEST_F(SysBak, CertificateListsAreWideTexts) {
  HostCertServer cs;
  cs.online = true;
  cs.databaseNames = {"DC:\\d.edb"};
  cs.dynamicNames = {"C:\\x.chk"};
  hostSetCertServer(cs);
  HCSBC c = nullptr;
  ASSERT_EQ(CertSrvBackupPrepareW(u"DC1", 0, CSBACKUP_TYPE_FULL, &c), 0);
  WCHAR* list = nullptr;
  DWORD size = 0;
  ASSERT_EQ(CertSrvBackupGetDatabaseNamesW(c, &list, &size), 0);
  // Sizes are in bytes, not characters: 9 characters, their NUL and the end mark make 11 units, or
  // 22 bytes.
  const char16_t db[] = u"DC:\\d.edb\0";
  ASSERT_EQ(size, sizeof db);
  EXPECT_EQ(std::memcmp(list, db, sizeof db), 0);
  CertSrvBackupFree(list);
  ASSERT_EQ(CertSrvBackupGetDynamicFileListW(c, &list, &size), 0);
  const char16_t dyn[] = u"C:\\x.chk\0";
  ASSERT_EQ(size, sizeof dyn);
  EXPECT_EQ(std::memcmp(list, dyn, sizeof dyn), 0);
  CertSrvBackupFree(list);
  // No log names were configured, so this list is empty, yet the call succeeds and returns a
  // buffer that must be freed.
  ASSERT_EQ(CertSrvBackupGetBackupLogsW(c, &list, &size), 0);
  EXPECT_EQ(size, 2u) << "an empty list is its end mark alone";
  CertSrvBackupFree(list);
  HCSBC restore = nullptr;
  // As with the directory service, a running server refuses a restore. The zero context count at
  // the end shows that the refusal left nothing behind.
  EXPECT_EQ(CertSrvRestorePrepareW(u"DC1", 1, &restore), (HRESULT)ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(CertSrvBackupEnd(c), 0);
  EXPECT_EQ(hostCertServerContexts(), 0);
}

TEST_F(SysBak, ReplicaSetsAreEnumeratedInOrder) {
  HostFrs f;
  f.sets = {{"C:\\WINNT\\SYSVOL", true}, {"C:\\Rep", false}};
  hostSetFrs(f);
  PVOID c = nullptr;
  // 0x20 lacks the 0x100 bit that the accepted 0x120 carries.
  EXPECT_EQ(NtFrsApiInitializeBackupRestore(nullptr, 0x20, &c), (DWORD)ERROR_INVALID_PARAMETER);
  ASSERT_EQ(NtFrsApiInitializeBackupRestore(nullptr, 0x120, &c), 0u);
  PVOID set = nullptr;
  EXPECT_EQ(NtFrsApiEnumBackupRestoreSets(c, 0, &set), (DWORD)ERROR_INVALID_FUNCTION) << "sets not taken yet";
  ASSERT_EQ(NtFrsApiGetBackupRestoreSets(c), 0u);
  ASSERT_EQ(NtFrsApiEnumBackupRestoreSets(c, 0, &set), 0u);
  BOOL sysvol = FALSE;
  ASSERT_EQ(NtFrsApiIsBackupRestoreSetASysvol(c, set, &sysvol), 0u);
  EXPECT_TRUE(sysvol);
  WCHAR dir[1025];
  DWORD size = 10;
  EXPECT_EQ(NtFrsApiGetBackupRestoreSetDirectory(c, set, &size, dir), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  // The size goes in and out in bytes: 15 characters and the NUL need 32, so 10 is refused and 32
  // is reported back.
  EXPECT_EQ(size, sizeof(u"C:\\WINNT\\SYSVOL"));
  size = sizeof dir;
  ASSERT_EQ(NtFrsApiGetBackupRestoreSetDirectory(c, set, &size, dir), 0u);
  EXPECT_EQ(std::u16string(dir), u"C:\\WINNT\\SYSVOL");
  ASSERT_EQ(NtFrsApiEnumBackupRestoreSets(c, 1, &set), 0u);
  ASSERT_EQ(NtFrsApiIsBackupRestoreSetASysvol(c, set, &sysvol), 0u);
  EXPECT_FALSE(sysvol);
  // With two sets, index 2 is the first past the end, and this code is how an enumerating loop
  // knows to stop.
  EXPECT_EQ(NtFrsApiEnumBackupRestoreSets(c, 2, &set), (DWORD)ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(hostFrsContexts(), 1);
  // Destroy takes the address of the handle so that it can clear the caller's copy.
  ASSERT_EQ(NtFrsApiDestroyBackupRestore(&c, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(hostFrsContexts(), 0);
  PVOID gone = set;
  // No context is live any more, so whatever value set still holds must be refused.
  EXPECT_EQ(NtFrsApiDestroyBackupRestore(&gone, 0, nullptr, nullptr, nullptr), (DWORD)ERROR_INVALID_HANDLE);
  f.running = false;
  hostSetFrs(f);
  // The flags are the ones accepted above, so the refusal comes from the stopped service alone.
  EXPECT_EQ(NtFrsApiInitializeBackupRestore(nullptr, 0x120, &c), (DWORD)ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(hostFrs().sets.size(), 2u);
  EXPECT_FALSE(hostFrs().running);
}

}  // namespace
