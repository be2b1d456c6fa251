/*
 * Runs the file primitives against a host layer that keeps drive C: in a Linux directory, and
 * checks return codes, file contents, security descriptors, registry data, trace lines and logged
 * messages. A fixture prepares memory, log capture and saved flags before a test, and afterwards
 * puts the shared settings back, because flags, OS version, console mode and ACL entry points are
 * global to the process. Failures the host would not produce by itself are injected with
 * hostFaultSet just before the call they are meant for. Results are often confirmed by a second
 * route, such as stat on the Linux side or a descriptor read through its own handle, so a
 * primitive is not judged by its own answer alone.
 */
#include "fileprim.h"
#include <sys/stat.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "hostfixture.h"
#include "nlcat.h"
#include "orva/host.h"
#include "osinfo.h"
#include "trace.h"
#include "ucwrap.h"

namespace {

using Bytes = std::vector<BYTE>;

// Messages in the order they were logged. SetUp empties the list; a test that loops over cases has
// to clear it itself before comparing the whole list.
std::vector<std::string> gLog;
int capture(const char* text) {
  gLog.push_back(text);
  return 0;
}

// Builds a binary SID: revision 1, the number of sub-authorities, a six-byte authority of which
// only the last byte is set here, then the sub-authorities with their low byte first. For example,
// sid({32, 544}, 5) gives 01 02 00 00 00 00 00 05, 20 00 00 00, 20 02 00 00, 16 bytes in all. The
// result is compared byte for byte with owners taken from descriptors.
Bytes sid(std::initializer_list<DWORD> subs, BYTE authority) {
  Bytes s = {1, (BYTE)subs.size(), 0, 0, 0, 0, 0, authority};
  for (DWORD v : subs)
    for (int i = 0; i < 4; ++i) s.push_back((BYTE)(v >> (8 * i)));
  return s;
}

// Shared setup and helpers. The static helpers work through Windows calls on names such as C:\x,
// while linuxHas looks at the same drive from the Linux side. Helpers that contain an ASSERT
// return void, and a failed ASSERT leaves just the helper, not the test that called it.
class FilePrim : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    GetLogicalDrives();
    c_ = host_ + "/drive_c";
    ASSERT_EQ(bxmemInit(), 0);
    // Tests change these global tables directly or through traceSetFlags, so a copy is kept here
    // and TearDown writes it back.
    memcpy(savedTrace_, traceFlags, sizeof traceFlags);
    memcpy(savedTest_, testFlags, sizeof testFlags);
    gLog.clear();
    logMsgSetSink(capture);
  }
  // Runs after a test that stopped early at a failed ASSERT too, so it cannot assume the test
  // undid its own changes. Closing the trace here is harmless when the test already did so,
  // because stopTrace returns at once if no trace is open.
  void TearDown() override {
    logMsgSetSink(nullptr);
    stopTrace();
    memcpy(traceFlags, savedTrace_, sizeof traceFlags);
    memcpy(testFlags, savedTest_, sizeof testFlags);
    hostSetOs("nt4", nullptr);
    psOsInfoReset();
    hostSetAdmin(true);
    hostConsoleUseTerminal();
    // The entry points are kept by pointer and a test may pass a table on its own stack, so the
    // pointer has to be dropped before the next test can use it.
    psSetAclEntryPoints(nullptr);
    bxmemTerm();
    HostTest::TearDown();
  }
  // Creates the file or replaces its contents, and returns true when it was opened and every byte
  // written. The handle is closed on both outcomes of the write, so later opens without sharing
  // are not blocked.
  static bool put(const char* name, const std::string& data = "x") {
    DWORD err;
    HANDLE h = psFileOpen(name, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, &err);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = psFileWrite(h, data.data(), (DWORD)data.size(), &err) == data.size();
    psFileClose(h);
    return ok;
  }
  // Returns the whole contents. Failure to open gives the text "<missing>", so one equality check
  // on the contents also covers a file that is not there.
  static std::string get(const char* name) {
    DWORD err;
    HANDLE h = psFileOpen(name, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &err);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string s;
    char buf[4096];
    while (DWORD n = psFileRead(h, buf, sizeof buf, &err)) s.append(buf, n);
    psFileClose(h);
    return s;
  }
  // Opens a trace file with the given flags. The Linux path is remembered so that stopTrace can
  // read the file back, and tracing_ is set last, after all steps have succeeded.
  void startTrace(const char* flags = "FS NTREGISTRY -PREFIX -TIMESTAMP") {
    ASSERT_EQ(traceInit(), 0);
    tracePath_ = hostLinuxPath("C:\\trace.out");
    ASSERT_EQ(traceOpenFile("C:\\trace.out"), 0);
    ASSERT_EQ(traceSetFlags(flags), 0);
    tracing_ = true;
  }
  // Ends the trace and returns its text; the file is closed before it is read. A second call, or a
  // call without a trace, returns an empty string.
  std::string stopTrace() {
    if (!tracing_) return {};
    tracing_ = false;
    traceClose();
    traceTerm();
    return orva::test::readFile(tracePath_);
  }
  // Switches one privilege of the process token on or off. Off means attributes 0: the privilege
  // stays in the token, but disabled, which is the state the ownership test later expects for all
  // of them.
  static void privilege(const char* name, bool on) {
    HANDLE tok;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &tok));
    TOKEN_PRIVILEGES tp{1, {{{0, 0}, on ? (DWORD)SE_PRIVILEGE_ENABLED : 0}}};
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, name, &tp.Privileges[0].Luid));
    ASSERT_TRUE(AdjustTokenPrivileges(tok, FALSE, &tp, sizeof tp, nullptr, nullptr));
    CloseHandle(tok);
  }
  // The whole descriptor, read through a handle (whatever its list says).
  static Bytes descriptor(const char* name) {
    // Share mode 7 is read, write and delete together, so this handle does not restrict how others
    // open the file.
    HANDLE h = CreateFileA(name, READ_CONTROL, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    DWORD need = 0;
    // The system list (SACL) is left out, since reading it needs a further access right and
    // privilege.
    SECURITY_INFORMATION all = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    // The call without a buffer is expected to fail; it serves to put the required length into
    // need. If the second call fails, the result is empty, so a test should check the first
    // descriptor before comparing others with it.
    GetKernelObjectSecurity(h, all, nullptr, 0, &need);
    Bytes b(need);
    if (!GetKernelObjectSecurity(h, all, b.data(), need, &need)) b.clear();
    CloseHandle(h);
    return b;
  }
  // Gives the file this owner and a list with one allowing ACE per pair.
  static void secure(const char* name, const Bytes& owner, const std::vector<std::pair<DWORD, Bytes>>& allow) {
    // An absolute descriptor holds pointers to the list and the owner rather than copies, so acl
    // and o must live until SetFileSecurityA has returned.
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    std::vector<BYTE> acl(512);
    ASSERT_TRUE(InitializeAcl(reinterpret_cast<PACL>(acl.data()), (DWORD)acl.size(), ACL_REVISION));
    for (auto [mask, who] : allow)
      ASSERT_TRUE(AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, mask, who.data()));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE));
    Bytes o = owner;
    ASSERT_TRUE(SetSecurityDescriptorOwner(&sd, o.data(), FALSE));
    // Making another account such as SYSTEM the owner needs the restore privilege. It is switched
    // off again afterwards, so that the code under test runs without it and has to enable what it
    // needs.
    privilege(SE_RESTORE_NAME, true);
    ASSERT_TRUE(SetFileSecurityA(name, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &sd))
        << GetLastError();
    privilege(SE_RESTORE_NAME, false);
  }
  // rel is relative to drive C: and uses forward slashes. The check goes past the Windows layer,
  // so access lists and open handles there do not influence it.
  bool linuxHas(const std::string& rel) const {
    struct stat st;
    return stat((c_ + "/" + rel).c_str(), &st) == 0;
  }
  std::string c_, tracePath_;
  bool tracing_ = false;
  unsigned char savedTrace_[TR_FLAG_COUNT];
  TestFlag savedTest_[TF_FLAG_COUNT];
};

// The well-known SIDs S-1-5-18, S-1-5-32-544, S-1-1-0 and S-1-5-32-545, in this order.
const Bytes kSystem = sid({18}, 5);
const Bytes kAdmins = sid({32, 544}, 5);
const Bytes kEveryone = sid({0}, 1);
const Bytes kUsers = sid({32, 545}, 5);

// ---- data and positions ----

TEST_F(FilePrim, ReadWriteAndSeek) {
  // Starts at 1 so that the later comparison with 0 proves that a successful open clears the
  // error.
  DWORD err = 1;
  HANDLE h = psFileOpen("C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0, &err);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(psFileWrite(h, "0123456789", 10, &err), 10u);
  // The write left the position at 10. Moving to 2 and reading three bytes gives "234", and the
  // zeroed fourth byte of buf ends the string.
  EXPECT_EQ(psFileSeek(h, 2, FILE_BEGIN), 2u);
  char buf[4] = {};
  EXPECT_EQ(psFileRead(h, buf, 3, &err), 3u);
  EXPECT_STREQ(buf, "234");
  uint64_t pos = 0;
  // One byte back from the end of a ten-byte file is position 9.
  EXPECT_EQ(psFileSeek64(h, -1, FILE_END, &pos), 1);
  EXPECT_EQ(pos, 9u);
  psFileClose(h);
  psFileClose(INVALID_HANDLE_VALUE);  // nothing to do

  h = psFileOpen("C:\\data.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &err);
  // The handle was opened for reading, so the write is refused with 0 bytes and the error reaches
  // the caller.
  EXPECT_EQ(psFileWrite(h, "x", 1, &err), 0u);
  EXPECT_EQ(err, (DWORD)ERROR_ACCESS_DENIED);
  psFileClose(h);
  EXPECT_EQ(psFileOpen("C:\\none\\x", GENERIC_READ, 0, OPEN_EXISTING, 0, &err), INVALID_HANDLE_VALUE);
  EXPECT_EQ(err, (DWORD)ERROR_PATH_NOT_FOUND);
}

// A failed 64-bit move is reported and leaves the position alone; without
// a position parameter nothing moves.
TEST_F(FilePrim, Seek64ReportsFailedMoves) {
  ASSERT_TRUE(put("C:\\s.bin", "0123456789"));
  DWORD err;
  HANDLE h = psFileOpen("C:\\s.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &err);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  uint64_t pos = 4;
  ASSERT_EQ(psFileSeek64(h, 4, FILE_BEGIN, &pos), 1);
  // The position is 4 in a ten-byte file. 4 - 5 gives -1, and the moves by -1 from the beginning
  // and INT64_MIN from the end are negative as well; INT64_MAX added to 4 or to 10 exceeds the
  // signed 64-bit range.
  struct Case {
    int64_t distance;
    DWORD method;
  } fails[] = {{-5, FILE_CURRENT}, {-1, FILE_BEGIN}, {INT64_MAX, FILE_CURRENT}, {INT64_MIN, FILE_END},
               {INT64_MAX, FILE_END}};
  for (const Case& c : fails) {
    SCOPED_TRACE(c.distance);
    // A marker value: if it is still 77 after the call, the failed move did not write a position.
    uint64_t out = 77;
    EXPECT_EQ(psFileSeek64(h, c.distance, c.method, &out), 0);
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_EQ(out, 77u) << "no position for a failed move";
  }
  EXPECT_EQ(psFileSeek64(h, 0, FILE_CURRENT, &pos), 1);
  EXPECT_EQ(pos, 4u) << "the failures did not move it";
  EXPECT_EQ(psFileSeek64(h, 8, FILE_BEGIN, nullptr), 0);
  EXPECT_EQ(psFileSeek64(h, 0, FILE_CURRENT, &pos), 1);
  EXPECT_EQ(pos, 4u);
  // 64-bit positions past 4 GB.
  EXPECT_EQ(psFileSeek64(h, 5LL << 30, FILE_BEGIN, &pos), 1);
  // 5 << 30 is 5,368,709,120, far past the ten bytes in the file. A position beyond the end is
  // allowed, and the read-only file does not grow by it.
  EXPECT_EQ(pos, 5ull << 30);
  psFileClose(h);
}

TEST_F(FilePrim, Times) {
  ASSERT_TRUE(put("C:\\t.txt"));
  DWORD err;
  // Setting the time needs FILE_WRITE_ATTRIBUTES, which GENERIC_READ does not include. The second
  // open below leaves it out to provoke the refusal.
  HANDLE h = psFileOpen("C:\\t.txt", GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, OPEN_EXISTING, 0, &err);
  FILETIME t{0x12345600, 0x01C00000};
  EXPECT_EQ(psFileSetTime(h, &t), 0);
  FILETIME back{};
  EXPECT_EQ(psFileGetTime(h, &back), 0);
  EXPECT_EQ(back.dwHighDateTime, t.dwHighDateTime);
  EXPECT_EQ(back.dwLowDateTime, t.dwLowDateTime);
  psFileClose(h);
  h = psFileOpen("C:\\t.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, &err);
  EXPECT_EQ(psFileSetTime(h, &t), ERROR_ACCESS_DENIED) << "a failed change is reported";
  psFileClose(h);
}

TEST_F(FilePrim, ExistsAndSize) {
  // A value other than 0, to show that the size is reset when the path does not exist.
  uint64_t size = 9;
  EXPECT_EQ(psFileExists("C:\\big.bin"), 0);
  EXPECT_EQ(psFileSize("C:\\big.bin", &size), 104);
  EXPECT_EQ(size, 0u);
  DWORD err;
  HANDLE h = psFileOpen("C:\\big.bin", GENERIC_WRITE, 0, CREATE_NEW, 0, &err);
  uint64_t pos;
  // Moving to 5 GB and setting the end there makes a large file without writing data. The size is
  // 0x140000000, so a result cut to 32 bits would show as 1 GB.
  ASSERT_EQ(psFileSeek64(h, 5LL << 30, FILE_BEGIN, &pos), 1);
  ASSERT_TRUE(SetEndOfFile(h));
  psFileClose(h);
  EXPECT_EQ(psFileExists("C:\\big.bin"), 1);
  EXPECT_EQ(psFileSize("C:\\big.bin", &size), 0);
  EXPECT_EQ(size, 5ull << 30);
  EXPECT_EQ(psFileExists("C:\\"), 1);
  // Open without sharing by another handle: still sized.
  h = psFileOpen("C:\\big.bin", GENERIC_READ, 0, OPEN_EXISTING, 0, &err);
  EXPECT_EQ(psFileSize("C:\\big.bin", &size), 0);
  EXPECT_EQ(size, 5ull << 30);
  psFileClose(h);
}

TEST_F(FilePrim, MappedViews) {
  EXPECT_EQ(psGetAllocGranularity(), 65536u);
  // The second call has to give the same answer from the value kept by the first.
  EXPECT_EQ(psGetAllocGranularity(), 65536u);
  // 70000 bytes reach 4464 bytes beyond the first 65536-byte granule, so a 100-byte view at offset
  // 65536 lies inside the file.
  std::string data(70000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7);
  ASSERT_TRUE(put("C:\\m.bin", data));
  uint64_t size = 0;
  auto* whole = static_cast<const char*>(psFileMap("C:\\m.bin", &size));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(size, 70000u);
  EXPECT_EQ(memcmp(whole, data.data(), data.size()), 0);
  auto* part = static_cast<const char*>(psFileMapRange("C:\\m.bin", 65536, 100, nullptr));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(memcmp(part, data.data() + 65536, 100), 0);
  // The file's handle is closed: another may open it without sharing.
  DWORD err;
  HANDLE h = psFileOpen("C:\\m.bin", GENERIC_READ, 0, OPEN_EXISTING, 0, &err);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << err;
  psFileClose(h);
  // Both views have to go before the removal below, because Windows refuses to delete a file that
  // is still mapped.
  psFileUnmap(const_cast<char*>(whole));
  psFileUnmap(const_cast<char*>(part));
  EXPECT_EQ(psFileRemove("C:\\m.bin", nullptr), 0) << "no view left";

  EXPECT_EQ(psFileMap("C:\\none.bin", &size), nullptr);
  ASSERT_TRUE(put("C:\\m2.bin", data));
  startTrace();
  // 1000 is not a multiple of 65536, which gives error 1132 (ERROR_MAPPED_ALIGNMENT). The trace
  // line carries the name psFileMap for the range call as well.
  EXPECT_EQ(psFileMapRange("C:\\m2.bin", 1000, 10, nullptr), nullptr) << "an unaligned offset";
  EXPECT_NE(stopTrace().find("psFileMap: error 1132\n"), std::string::npos);
}

// ---- removal ----

TEST_F(FilePrim, RemoveReadOnlyAndMissing) {
  ASSERT_TRUE(put("C:\\ro.txt", "12345"));
  DWORD err;
  ASSERT_TRUE(uc_SetFileAttributes("C:\\ro.txt", FILE_ATTRIBUTE_READONLY, &err));
  uint64_t size = 0;
  EXPECT_EQ(psFileRemove("C:\\ro.txt", &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(linuxHas("ro.txt"));
  // The second removal finds no file: that counts as success, sets the size to 0 and logs nothing.
  size = 3;
  EXPECT_EQ(psFileRemove("C:\\ro.txt", &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(gLog.empty());
}

TEST_F(FilePrim, RemoveFailures) {
  ASSERT_TRUE(put("C:\\ro.txt", "12345"));
  DWORD err;
  ASSERT_TRUE(uc_SetFileAttributes("C:\\ro.txt", FILE_ATTRIBUTE_READONLY, &err));
  startTrace();
  // Still refused after the attribute is cleared: the file keeps it.
  hostFaultSet("DeleteFile", ERROR_ACCESS_DENIED, 2);
  // The two faults cover the first deletion and the one repeated after the attribute is cleared.
  // Access denied becomes 106, and the size is set to 0 because nothing was removed.
  uint64_t size = 8;
  EXPECT_EQ(psFileRemove("C:\\ro.txt", &size), 106);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(uc_GetFileAttributes("C:\\ro.txt", &err) & FILE_ATTRIBUTE_READONLY);
  // Now the first deletion is refused and clearing the attribute fails with 32. The returned code
  // follows the later error: 933, not 106.
  hostFaultSet("DeleteFile", ERROR_ACCESS_DENIED, 1);
  hostFaultSet("SetFileAttributes", ERROR_SHARING_VIOLATION, 1);
  EXPECT_EQ(psFileRemove("C:\\ro.txt", &size), 933);
  // With a single fault, a repeated deletion would succeed. The result 933 therefore shows that a
  // sharing violation ends the removal without a second try.
  hostFaultSet("DeleteFile", ERROR_SHARING_VIOLATION, 1);
  EXPECT_EQ(psFileRemove("C:\\ro.txt", &size), 933);
  std::string t = stopTrace();
  EXPECT_NE(t.find("psFileRemove: C:\\ro.txt\n"), std::string::npos);
  EXPECT_NE(t.find("psFileRemove: error 5\n"), std::string::npos);
  EXPECT_NE(t.find("psFileRemove(): SetFileAttributes: RC=32\n"), std::string::npos);
  EXPECT_NE(t.find("psFileRemove: error 32\n"), std::string::npos);
  // One message per failed removal, naming the call whose error decided the code. The refused
  // first deletion of the second case is not logged, because the attribute step came after it.
  EXPECT_EQ(gLog, (std::vector<std::string>{"TransWin32RC(): Win32 RC 5 from psFileRemove(): DeleteFile\n",
                                            "TransWin32RC(): Win32 RC 32 from psFileRemove(): SetFileAttributes\n",
                                            "TransWin32RC(): Win32 RC 32 from psFileRemove(): DeleteFile\n"}));
  EXPECT_TRUE(linuxHas("ro.txt"));
}

TEST_F(FilePrim, RemoveDir) {
  EXPECT_EQ(psFileRemoveDir("C:\\nodir"), 0);
  ASSERT_EQ(psMakeDir("C:\\d"), 0);
  ASSERT_TRUE(put("C:\\d\\f"));
  EXPECT_EQ(psFileRemoveDir("C:\\d"), 164) << "not empty";
  // The directory is still not empty, but the injected error comes first and shows that access
  // denied has its own code, 106, apart from the general 164.
  hostFaultSet("RemoveDirectory", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(psFileRemoveDir("C:\\d"), 106);
  ASSERT_EQ(psFileRemove("C:\\d\\f", nullptr), 0);
  EXPECT_EQ(psFileRemoveDir("C:\\d"), 0);
  EXPECT_FALSE(linuxHas("d"));
}

TEST_F(FilePrim, MakeDir) {
  EXPECT_EQ(psMakeDir("C:\\new"), 0);
  EXPECT_TRUE(linuxHas("new"));
  EXPECT_EQ(psMakeDir("C:\\new"), 0) << "already there";
  // One level is made per call; a missing parent is an error and is not created.
  EXPECT_EQ(psMakeDir("C:\\no\\such\\parent"), -1009);
}

// ---- renaming ----

TEST_F(FilePrim, RenameEx) {
  ASSERT_TRUE(put("C:\\a.txt", "A"));
  ASSERT_TRUE(put("C:\\b.txt", "B"));
  startTrace();
  // Without removeTarget an existing target makes MoveFile fail with 183 (ERROR_ALREADY_EXISTS),
  // reported as 164, and both files stay as they are.
  EXPECT_EQ(psFileRenameEx("C:\\a.txt", "C:\\b.txt", 0), 164);
  EXPECT_EQ(get("C:\\b.txt"), "B");
  DWORD err;
  ASSERT_TRUE(uc_SetFileAttributes("C:\\b.txt", FILE_ATTRIBUTE_READONLY, &err));
  EXPECT_EQ(psFileRenameEx("C:\\a.txt", "C:\\b.txt", 1), 0) << "a read-only target is removed first";
  EXPECT_EQ(get("C:\\b.txt"), "A");
  EXPECT_FALSE(linuxHas("a.txt"));
  EXPECT_EQ(psFileRenameEx("C:\\b.txt", "C:\\c.txt", 1), 0) << "no target to remove";
  // The fault waits for the next DeleteFile, which is the removal of d.txt inside the rename. The
  // removal's own code 933 is passed on and the rename is not tried.
  hostFaultSet("DeleteFile", ERROR_SHARING_VIOLATION, 1);
  ASSERT_TRUE(put("C:\\d.txt", "D"));
  EXPECT_EQ(psFileRenameEx("C:\\c.txt", "C:\\d.txt", 1), 933);
  std::string t = stopTrace();
  EXPECT_NE(t.find("psFileRenameEx: source=C:\\a.txt, target=C:\\b.txt, delete=FALSE\n"), std::string::npos);
  EXPECT_NE(t.find("psFileRenameEx: MoveFile() failed; rc=183\n"), std::string::npos);
  EXPECT_NE(t.find("psFileRenameEx: source=C:\\a.txt, target=C:\\b.txt, delete=TRUE\n"), std::string::npos);
  EXPECT_NE(t.find("psFileRenameEx: error 933 trying to remove target file C:\\d.txt before the rename.\n"),
            std::string::npos);
}

// Refused for the source's list: a list granting the user all specific
// rights is put on, the rename done, and the old list goes on the target.
TEST_F(FilePrim, AccessDeniedRenameMovesTheOldListAlong) {
  ASSERT_TRUE(put("C:\\src.txt", "S"));
  // Two entries with different masks and accounts, so that the comparison afterwards covers
  // entries, order and owner, not just the presence of a list.
  secure("C:\\src.txt", kAdmins, {{FILE_ALL_ACCESS, kEveryone}, {FILE_READ_DATA, kUsers}});
  Bytes before = descriptor("C:\\src.txt");
  ASSERT_FALSE(before.empty());
  // One fault: the first rename is refused and the one after the list was replaced goes through.
  hostFaultSet("MoveFile", ERROR_ACCESS_DENIED, 1);
  startTrace();
  EXPECT_EQ(psFileRenameEx("C:\\src.txt", "C:\\dst.txt", 0), 0);
  stopTrace();
  EXPECT_FALSE(linuxHas("src.txt"));
  EXPECT_EQ(get("C:\\dst.txt"), "S");
  EXPECT_EQ(descriptor("C:\\dst.txt"), before);

  // Owned by another account: the replaced list (0xFFFF holds no WRITE_DAC)
  // does not let the old one back by name; it goes back all the same.
  secure("C:\\dst.txt", kSystem, {{FILE_ALL_ACCESS, kEveryone}});
  before = descriptor("C:\\dst.txt");
  hostFaultSet("MoveFile", ERROR_ACCESS_DENIED, 1);
  startTrace();
  EXPECT_EQ(psFileRenameEx("C:\\dst.txt", "C:\\dst2.txt", 0), 0);
  std::string t = stopTrace();
  EXPECT_EQ(descriptor("C:\\dst2.txt"), before);
  EXPECT_EQ(t.find("SetFileSecurity error"), std::string::npos) << t;
}

// Takes the place of SetEntriesInAcl in the entry-point table. It records the first entry and then
// calls the system's function, so the list is really built and the rename goes on. The records are
// static because a plain function pointer carries no object, and the name is copied because its
// text belongs to the caller.
struct Spy {
  static DWORD setEntries(ULONG n, PEXPLICIT_ACCESS_A e, PACL old, PACL* out) {
    mask = e[0].grfAccessPermissions;
    mode = e[0].grfAccessMode;
    name = e[0].Trustee.ptstrName;
    return SetEntriesInAclA(n, e, old, out);
  }
  static inline DWORD mask = 0;
  static inline ACCESS_MODE mode = NOT_USED_ACCESS;
  static inline std::string name;
};

TEST_F(FilePrim, AccessDeniedRenameThatFailsAgainRestoresTheSource) {
  ASSERT_TRUE(put("C:\\src.txt", "S"));
  secure("C:\\src.txt", kAdmins, {{FILE_GENERIC_READ, kEveryone}});
  Bytes before = descriptor("C:\\src.txt");
  // Between the two renames the list grants the user 0xFFFF, nothing else.
  psAclEntryPoints ep{&BuildExplicitAccessWithNameA, &SetNamedSecurityInfoA, &Spy::setEntries};
  // The table is kept by pointer, so ep has to outlive the rename below.
  psSetAclEntryPoints(&ep);
  // Both renames are refused. The second refusal is reported as 164 even though its error is 5,
  // the same as the first.
  hostFaultSet("MoveFile", ERROR_ACCESS_DENIED, 2);
  startTrace();
  EXPECT_EQ(psFileRenameEx("C:\\src.txt", "C:\\dst.txt", 0), 164);
  std::string t = stopTrace();
  EXPECT_EQ(Spy::mask, 0xFFFFu);
  EXPECT_EQ(Spy::mode, SET_ACCESS);
  char user[UNLEN + 1];
  DWORD n = sizeof user;
  ASSERT_TRUE(GetUserNameA(user, &n));
  EXPECT_EQ(Spy::name, user);
  EXPECT_NE(t.find("psFileRenameEx(): second MoveFile failure, rc=5\n"), std::string::npos);
  EXPECT_TRUE(linuxHas("src.txt"));
  EXPECT_EQ(descriptor("C:\\src.txt"), before);
}

// The list cannot even be read: without TAKEOWNERSHIP the rename gives up;
// with it the Administrators group takes the file, and afterwards the file
// has its former owner and list again.
TEST_F(FilePrim, TakeOwnershipAndPutTheOwnerBack) {
  ASSERT_TRUE(put("C:\\locked.txt", "L"));
  // SYSTEM owns the file and the list grants nothing but reading data, not READ_CONTROL, so
  // reading the descriptor by name is refused with error 5.
  secure("C:\\locked.txt", kSystem, {{FILE_READ_DATA, kEveryone}});
  Bytes before = descriptor("C:\\locked.txt");
  startTrace();
  hostFaultSet("MoveFile", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(psFileRenameEx("C:\\locked.txt", "C:\\moved.txt", 0), 164);
  EXPECT_EQ(descriptor("C:\\locked.txt"), before) << "nothing was changed";

  testFlags[TF_TAKEOWNERSHIP].on = 1;
  hostFaultSet("MoveFile", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(psFileRenameEx("C:\\locked.txt", "C:\\moved.txt", 0), 0);
  EXPECT_EQ(get("C:\\moved.txt"), "L");
  EXPECT_EQ(descriptor("C:\\moved.txt"), before) << "owner SYSTEM and the old list";

  // And when the second rename fails, on the source.
  hostFaultSet("MoveFile", ERROR_ACCESS_DENIED, 2);
  EXPECT_EQ(psFileRenameEx("C:\\moved.txt", "C:\\again.txt", 0), 164);
  EXPECT_EQ(descriptor("C:\\moved.txt"), before);
  // Or a step between fails.
  hostFaultSet("MoveFile", ERROR_ACCESS_DENIED, 1);
  // This step comes after the ownership was taken, so the former owner and list have to be put
  // back although no second rename was tried.
  hostFaultSet("SetEntriesInAcl", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(psFileRenameEx("C:\\moved.txt", "C:\\again.txt", 0), 164);
  EXPECT_EQ(descriptor("C:\\moved.txt"), before);
  std::string t = stopTrace();
  EXPECT_NE(t.find("psFileRenameEx(): error 5\n"), std::string::npos);
  EXPECT_NE(t.find("psFileRenameEx(): SetEntriesInAcl failure, rc=8\n"), std::string::npos);
  EXPECT_EQ(t.find("SetFileSecurity error"), std::string::npos) << t;

  // The privilege left as it was found (disabled).
  HANDLE tok;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok));
  DWORD need = 0;
  // Asks for the required length first; the token's privilege list varies in size.
  GetTokenInformation(tok, TokenPrivileges, nullptr, 0, &need);
  std::vector<BYTE> buf(need);
  ASSERT_TRUE(GetTokenInformation(tok, TokenPrivileges, buf.data(), need, &need));
  CloseHandle(tok);
  auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
  for (DWORD i = 0; i < tp->PrivilegeCount; ++i) EXPECT_EQ(tp->Privileges[i].Attributes, 0u);
}

TEST_F(FilePrim, TakeOwnershipNeedsThePrivilege) {
  ASSERT_TRUE(put("C:\\locked.txt", "L"));
  secure("C:\\locked.txt", kSystem, {{FILE_READ_DATA, kEveryone}});
  // With the privilege denied, AdjustTokenPrivileges leaves error 1300 (ERROR_NOT_ALL_ASSIGNED).
  // The rename then returns 106, whereas without the test flag the same file gave 164.
  hostDenyPrivilege(SE_TAKE_OWNERSHIP_NAME, true);
  startTrace();
  EXPECT_EQ(TakeOwnership("C:\\locked.txt"), 0);
  testFlags[TF_TAKEOWNERSHIP].on = 1;
  hostFaultSet("MoveFile", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(psFileRenameEx("C:\\locked.txt", "C:\\moved.txt", 0), 106);
  hostDenyPrivilege(SE_TAKE_OWNERSHIP_NAME, false);
  std::string t = stopTrace();
  EXPECT_NE(t.find("AdjustTokenPrivileges failed: 1300\n"), std::string::npos);
  EXPECT_NE(t.find("TakeOwnership:  SetPrivilege failed; need to be a part of Administrators group.\n"),
            std::string::npos);
  EXPECT_NE(t.find("psFileRenameEx(): TakeOwnership failed.\n"), std::string::npos);
  EXPECT_TRUE(linuxHas("locked.txt"));
  EXPECT_EQ(TakeOwnership("C:\\locked.txt"), 1);
  Bytes d = descriptor("C:\\locked.txt");
  SECURITY_DESCRIPTOR_RELATIVE r;
  // In a self-relative descriptor, Owner is a byte offset from its start, so the SID is taken from
  // d at that offset, as many bytes as kAdmins has. The header is copied out because a byte vector
  // is no object of that type.
  memcpy(&r, d.data(), sizeof r);
  EXPECT_EQ(Bytes(d.begin() + r.Owner, d.begin() + r.Owner + kAdmins.size()), kAdmins);
}

TEST_F(FilePrim, AccessDeniedRenameOtherAnswers) {
  ASSERT_TRUE(put("C:\\src.txt"));
  startTrace();
  hostFaultSet("MoveFile", ERROR_ACCESS_DENIED, 1);
  // Reading the list fails with something other than access denied, so taking ownership would not
  // be the answer: the rename ends with 164.
  hostFaultSet("GetFileSecurity", ERROR_SHARING_VIOLATION, 1);
  EXPECT_EQ(psFileRenameEx("C:\\src.txt", "C:\\dst.txt", 0), 164);
  hostFaultSet("MoveFile", ERROR_ACCESS_DENIED, 1);
  // The new list cannot be put on the file, which ends the attempt before a second rename.
  hostFaultSet("SetFileSecurity", ERROR_WRITE_PROTECT, 1);
  EXPECT_EQ(psFileRenameEx("C:\\src.txt", "C:\\dst.txt", 0), 164);
  std::string t = stopTrace();
  EXPECT_NE(t.find("psFileRenameEx(): error 32\n"), std::string::npos);
  EXPECT_NE(t.find("psFileRenameEx(): SetFileSecurityDescriptor failure, rc=19\n"), std::string::npos);
  EXPECT_TRUE(linuxHas("src.txt"));
}

// ---- replace at reboot ----

TEST_F(FilePrim, ReplaceOnReboot) {
  ASSERT_TRUE(put("C:\\app.dll", "old"));
  ASSERT_TRUE(put("C:\\app.new", "new"));
  startTrace();
  EXPECT_EQ(pkReplaceOnReboot("C:\\app.dll", "C:\\app.new"), 0);
  std::string t = stopTrace();
  EXPECT_NE(t.find("pkReplaceOnReboot(): Replace 'C:\\app.new' -> 'C:\\app.dll' at system reboot\n"),
            std::string::npos);
  EXPECT_NE(t.find("pkReplaceOnReboot(): 'C:\\app.dll' will be replaced at system reboot\n"), std::string::npos);
  EXPECT_EQ(get("C:\\app.dll"), "old") << "nothing happens before the restart";
  EXPECT_EQ(get("C:\\app.new"), "new");

  // The pending list: the deletion first, then the rename.
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ, &k),
            0);
  char buf[2048];
  DWORD type = 0, len = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(k, "PendingFileRenameOperations", nullptr, &type, (LPBYTE)buf, &len), 0);
  RegCloseKey(k);
  EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
  // The value is a row of strings, each ended by a zero byte, in pairs of source and target.
  // Trailing zeros are dropped and the rest is split with empty strings kept, since an empty
  // target means deletion: "a", zero, zero, "b" becomes "a", "", "b".
  std::string all(buf, len);
  while (!all.empty() && all.back() == '\0') all.pop_back();
  std::vector<std::string> items;
  for (size_t p = 0, q; p <= all.size(); p = q + 1) {
    q = all.find('\0', p);
    if (q == std::string::npos) q = all.size();
    items.push_back(all.substr(p, q - p));
  }
  EXPECT_EQ(items, (std::vector<std::string>{"\\??\\C:\\app.dll", "", "\\??\\C:\\app.new", "\\??\\C:\\app.dll"}));

  // Two operations carried out: the deletion and the rename.
  EXPECT_EQ(hostReboot(), 2);
  EXPECT_EQ(get("C:\\app.dll"), "new");
  EXPECT_FALSE(linuxHas("app.new"));
}

TEST_F(FilePrim, ReplaceOnRebootRefused) {
  ASSERT_TRUE(put("C:\\app.dll", "old"));
  ASSERT_TRUE(put("C:\\app.new", "new"));
  hostSetAdmin(false);
  EXPECT_EQ(pkReplaceOnReboot("C:\\app.dll", "C:\\app.new"), 106);
  // A single message shows that the refusal of the first scheduling call ends the work; the
  // restart below then finds nothing to do.
  EXPECT_EQ(gLog, std::vector<std::string>{"TransWin32RC(): Win32 RC 5 from pkReplaceOnReboot(): MoveFileEx\n"});
  hostSetAdmin(true);
  EXPECT_EQ(hostReboot(), 0);
  EXPECT_EQ(get("C:\\app.dll"), "old");
}

// A replacement whose rename cannot be scheduled must not leave the
// target's deletion behind: the list is as it was, and the target (and any
// earlier entry) comes through the restart as before.
TEST_F(FilePrim, ReplaceOnRebootWithoutItsRenameKeepsTheTarget) {
  // 1303 characters, well over MAX_PATH. The short target's deletion can be scheduled, but the
  // rename from this name is refused with 206, which leads to code 119.
  const std::string tooLong = "C:\\" + std::string(1300, 'n');
  for (bool earlier : {false, true}) {
    SCOPED_TRACE(earlier);
    ASSERT_TRUE(put("C:\\app.dll", "old"));
    ASSERT_TRUE(put("C:\\other.tmp", "x"));
    if (earlier) {
      ASSERT_TRUE(MoveFileExA("C:\\other.tmp", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    }
    gLog.clear();
    EXPECT_EQ(pkReplaceOnReboot("C:\\app.dll", tooLong.c_str()), 119);
    EXPECT_EQ(gLog, std::vector<std::string>{"TransWin32RC(): Win32 RC 206 from pkReplaceOnReboot(): MoveFileEx\n"});
    HKEY k;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                            &k),
              0);
    char buf[512];
    DWORD type = 0, len = sizeof buf;
    LSTATUS rc = RegQueryValueExA(k, "PendingFileRenameOperations", nullptr, &type, (LPBYTE)buf, &len);
    RegCloseKey(k);
    if (earlier) {
      ASSERT_EQ(rc, 0);
      // The path with its prefix has 16 characters; the three zero bytes end it, stand for the
      // empty target and close the list, 19 in all. The explicit length is needed to keep those
      // zeros in the string.
      EXPECT_EQ(std::string(buf, len), std::string("\\??\\C:\\other.tmp\0\0\0", 19));
    } else {
      EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << "no list was there before";
    }
    EXPECT_EQ(hostReboot(), earlier ? 1 : 0);
    EXPECT_EQ(get("C:\\app.dll"), "old");
    // The earlier entry is still carried out: other.tmp disappears exactly when its deletion was
    // scheduled before the failed replacement.
    EXPECT_EQ(linuxHas("other.tmp"), !earlier);
  }
}

// ---- text lines ----

TEST_F(FilePrim, FgetsNeverOverflowsTheBuffer) {
  std::string longLine(100, 'a');
  std::string huge(3000, 'h');
  std::string text = longLine + "\ncaf\x82\n" + huge + "\n";
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  rewind(f);
  // Eight marker bytes follow the 16 that pkFgets is told about, so a write past the end becomes
  // visible.
  std::vector<char> small(16 + 8, '#');
  ASSERT_EQ(pkFgets(small.data(), 16, f), small.data());
  EXPECT_EQ(std::string(small.data()), std::string(15, 'a'));
  EXPECT_EQ(std::string(small.data() + 16, 8), std::string(8, '#')) << "nothing past the buffer";
  char rest[200];
  ASSERT_NE(pkFgets(rest, sizeof rest, f), nullptr);
  // The first call took 15 of the 100 letters, so 85 and the line feed remain: a long line is
  // continued by the next call, not cut.
  EXPECT_EQ(std::string(rest), std::string(85, 'a') + "\n");
  ASSERT_NE(pkFgets(rest, sizeof rest, f), nullptr);
  EXPECT_STREQ(rest, "caf\xe9\n") << "OEM 437 to ANSI 1252";
  std::vector<char> big(4096);
  ASSERT_NE(pkFgets(big.data(), (int)big.size(), f), nullptr);
  EXPECT_EQ(strlen(big.data()), 1023u) << "at most 1024 bytes in one call";
  ASSERT_NE(pkFgets(big.data(), (int)big.size(), f), nullptr);
  ASSERT_NE(pkFgets(big.data(), (int)big.size(), f), nullptr);
  // The 3000 letters come in pieces of 1023, 1023 and 954, the last one with the line feed: 955
  // bytes.
  EXPECT_EQ(strlen(big.data()), 3000u - 2 * 1023u + 1u);
  EXPECT_EQ(pkFgets(big.data(), (int)big.size(), f), nullptr);
  fclose(f);
}

TEST_F(FilePrim, FgetsFromTheConsoleOn9x) {
  hostSetOs("98", nullptr);
  psOsInfoReset();
  // The carriage return comes back as a line feed after "ab". A size of 3 then leaves room for
  // "cd" and the closing zero, and "ef" stays for the next call, which returns it without a line
  // feed because the input ends there.
  hostConsoleUseScript("ab\rcdef");
  char buf[10];
  ASSERT_EQ(pkFgets(buf, sizeof buf, stdin), buf);
  EXPECT_STREQ(buf, "ab\n");
  ASSERT_EQ(pkFgets(buf, 3, stdin), buf);
  EXPECT_STREQ(buf, "cd") << "size - 1 characters";
  ASSERT_EQ(pkFgets(buf, sizeof buf, stdin), buf);
  EXPECT_STREQ(buf, "ef") << "the input ended";
  EXPECT_EQ(pkFgets(buf, sizeof buf, stdin), nullptr);
}

TEST_F(FilePrim, FputsInOem) {
  nlsGlobal* g = nlGetGlobal();
  // The fixture does not save these two catalogue settings, so the test keeps them and writes them
  // back at its end.
  intptr_t savedLog = g->logInOem, savedDisplay = g->displayInOem;
  struct Case {
    int logInOem, displayInOem;
    // The temporary file is neither standard output nor standard error, so logInOem alone decides:
    // the third case sets displayInOem and the bytes still come out unconverted.
    const char* written;
  } cases[] = {{0, 0, "caf\xe9\n"}, {1, 0, "caf\x82\n"}, {0, 1, "caf\xe9\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    g->logInOem = c.logInOem;
    g->displayInOem = c.displayInOem;
    FILE* f = tmpfile();
    const char* text = "caf\xe9\n";
    EXPECT_GE(pkFputs(text, f), 0);
    EXPECT_STREQ(text, "caf\xe9\n") << "the caller's text is left alone";
    rewind(f);
    char back[16] = {};
    ASSERT_NE(fgets(back, sizeof back, f), nullptr);
    EXPECT_STREQ(back, c.written);
    fclose(f);
  }
  g->logInOem = savedLog;
  g->displayInOem = savedDisplay;
}

TEST_F(FilePrim, CopyTextFile) {
  // 1500 letters need several 512-byte pieces, 511 letters with their line feed are exactly 512
  // bytes, and the text has an empty line and a last line without an end. The zero byte at 700
  // would cut a copy that measured its pieces as C strings.
  std::string text = std::string(1500, 'L') + "\r\nshort\r\n\r\n" + std::string(511, 'x') + "\nno end";
  text[700] = '\0';  // bytes are copied as they are
  ASSERT_TRUE(put("C:\\in.txt", text));
  EXPECT_EQ(pkCopyTextFile("C:\\in.txt", "C:\\out.txt"), 1);
  EXPECT_EQ(get("C:\\out.txt"), text);
  // A missing source must not leave an empty target behind, as the next check confirms.
  EXPECT_EQ(pkCopyTextFile("C:\\none.txt", "C:\\out2.txt"), 0);
  EXPECT_FALSE(linuxHas("out2.txt"));
  EXPECT_EQ(pkCopyTextFile("C:\\in.txt", "C:\\nodir\\out.txt"), 0);
  hostFaultSet("WriteFile", ERROR_DISK_FULL, 1);
  EXPECT_EQ(pkCopyTextFile("C:\\in.txt", "C:\\out3.txt"), 0) << "a failed write is reported";
}

// ---- the rest ----

TEST_F(FilePrim, CacheDir) {
  char out[PS_CACHE_DIR_SIZE];
  EXPECT_EQ(psGetCacheDir(out), 0);
  EXPECT_STREQ(out, ".\\cache");
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\BackupClient", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            0);
  // An array rather than a pointer, so that sizeof counts the closing zero, which belongs to
  // REG_SZ data.
  const char path[] = "C:\\Program Files\\ORVA\\baclient";
  ASSERT_EQ(RegSetValueExA(k, "Path", 0, REG_SZ, (const BYTE*)path, sizeof path), 0);
  EXPECT_EQ(psGetCacheDir(out), 0);
  EXPECT_STREQ(out, "C:\\Program Files\\ORVA\\baclient\\cache");
  // The registered path has 30 characters and does not fit in 20 bytes, so the default "." is used
  // instead of part of a path.
  char small[20];
  EXPECT_EQ(psGetCacheDir(small, sizeof small), 0);
  EXPECT_STREQ(small, ".\\cache") << "a value that does not fit is not cut";
  // Kept with its closing backslash: one separator before the folder.
  const char closed[] = "C:\\Orva\\";
  ASSERT_EQ(RegSetValueExA(k, "Path", 0, REG_SZ, (const BYTE*)closed, sizeof closed), 0);
  EXPECT_EQ(psGetCacheDir(out), 0);
  EXPECT_STREQ(out, "C:\\Orva\\cache");
  RegCloseKey(k);
}

DWORD gFlags;
bool gCallback;
// Stands in for the library's function. It records what it was given, hands back the address of
// gFlags as a recognisable context and returns 1234, so the test can see that context and result
// are passed on unchanged.
DWORD fakeInit(NtFrsApiErrorCallBackFn cb, DWORD flags, PVOID* context) {
  gFlags = flags;
  gCallback = cb != nullptr;
  *context = &gFlags;
  return 1234;
}

TEST_F(FilePrim, FrsInitBackup) {
  frsEntryPoints fns{};
  frsContext ctx;
  // Filled with a pattern so that the null pointers and the size found later must have been
  // written by psFrsInitBackup, which happens even when the function slot is null.
  memset(&ctx, 0x5A, sizeof ctx);
  EXPECT_EQ(psFrsInitBackup(&fns, &ctx), (DWORD)ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(ctx.burContext, nullptr);
  EXPECT_EQ(ctx.currentSet, nullptr);
  EXPECT_EQ(ctx.dirSize, 2050u);
  fns.NtFrsApiInitializeBackupRestore = &fakeInit;
  memset(&ctx, 0x5A, sizeof ctx);
  EXPECT_EQ(psFrsInitBackup(&fns, &ctx), 1234u);
  // 0x20 (normal) and 0x100 (backup) combined.
  EXPECT_EQ(gFlags, 0x120u);
  EXPECT_FALSE(gCallback);
  EXPECT_EQ(ctx.burContext, &gFlags);
  EXPECT_EQ(ctx.currentSet, nullptr);
  EXPECT_EQ(ctx.dirSize, 2050u);
  EXPECT_EQ(psAlwaysTrue(), 1);
}

}  // namespace
