/*
 * Runs objects through backup and restore in NT backup format and compares the result with what
 * the system itself reports. The fixture prepares a volume directory and switches the format on;
 * its static helpers read an object's backup stream, reparse data and descriptor straight from the
 * Windows calls, bypassing the mechanism under test. The tests scan attributes first, since backup
 * and restore both take them, then restore under another name in the same directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include "bxmem.h"
#include "fiosubsys.h"
#include "mechs.h"
#include "ntmetatest.h"

namespace {

using fiotest::Bytes;
using fiotest::le16;
using fiotest::le32;

class NtBackup : public fiotest::NtMetaTest {
 protected:
  // The base fixture must be set up first, because the platform choice and the path mapping used
  // here come from it. The format flag has to be on before a test scans or opens anything: without
  // it on the handle, NTBackupOpen reports no block.
  void SetUp() override {
    NtMetaTest::SetUp();
    windows("2000", "server");
    ASSERT_EQ(mkdir(lin("C:\\").append("/d").c_str(), 0700), 0);
    fioGetSubSysGlobal()->ntBackupFormat = 1;
  }
  // What the system's backup read gives for the object, with security.
  static Bytes backupRead(const std::string& win) {
    // ACCESS_SYSTEM_SECURITY is what lets the backup read include the SACL, and backup semantics
    // let the same call open directories too.
    HANDLE h = CreateFileA(win.c_str(), GENERIC_READ | ACCESS_SYSTEM_SECURITY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // The one-byte marker makes a failed open show up as a mismatch instead of passing for an
    // empty stream.
    if (h == INVALID_HANDLE_VALUE) return {0xEE};
    Bytes out;
    uint8_t buf[1000];
    DWORD n = 0;
    // The context must start null and go unchanged from call to call, since the system keeps its
    // position in the stream there. A successful read of zero bytes ends the loop.
    LPVOID ctx = nullptr;
    while (BackupRead(h, buf, sizeof buf, &n, FALSE, TRUE, &ctx) && n) out.insert(out.end(), buf, buf + n);
    // A last call with the abort flag set releases the context; closing the file handle alone
    // would leak it.
    BackupRead(h, nullptr, 0, &n, TRUE, TRUE, &ctx);
    CloseHandle(h);
    return out;
  }
  static Bytes reparseOf(const std::string& win) {
    uint8_t* data = nullptr;
    uint16_t len = 0;
    uint32_t mp = 0;
    // An object without reparse data returns 0 with a null pointer, so both are tested. The buffer
    // belongs to the caller and is freed after the copy.
    if (GetReparsePoint(win.c_str(), &data, &len, &mp) != 0 || !data) return {0xEE};
    Bytes b(data, data + len);
    BXM_FREE(data);
    return b;
  }
  static Bytes descriptor(const std::string& win) {
    DWORD need = 0, what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    // The first call is expected to fail; it is made for the length it leaves in need.
    GetFileSecurityA(win.c_str(), what, nullptr, 0, &need);
    Bytes b(need);
    if (!need || !GetFileSecurityA(win.c_str(), what, b.data(), need, &need)) return {0xEE};
    return b;
  }
};

// In NT backup format an object is one block: the byte 1 and its whole
// backup stream, announced at exactly its size; restored elsewhere it
// gives back data, named streams, reparse data, security and attributes.
TEST_F(NtBackup, WholeObjectRoundTrip) {
  put("C:\\d\\src", std::string(70000, 'n'));
  ASSERT_TRUE(putStream("C:\\d\\src", "extra", "named stream data"));
  Bytes rp;
  // Tag without the Microsoft bit, so the layout has a 16-byte GUID between the 8-byte head and
  // the data. The length field counts the data alone: 3 here, while the whole buffer is 4 + 2 + 2
  // + 16 + 3 = 27 bytes.
  le32(rp, 0x00004321);
  le16(rp, 3);
  le16(rp, 0);
  for (int i = 0; i < 16; ++i) rp.push_back((uint8_t)i);
  for (uint8_t c : {'r', 'p', '!'}) rp.push_back(c);
  HANDLE h = CreateFileA("C:\\d\\src", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, rp.data(), (DWORD)rp.size(), nullptr, 0, &n, nullptr));
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesA("C:\\d\\src", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));

  fileSpec* s = spec("C:", "\\d", "\\src");
  fioAttrib attr;
  ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
  EXPECT_EQ(depGet32(&attr, DEP_NTBACKUP), 1u);
  const Bytes system = backupRead("C:\\d\\src");
  Bytes stream;
  ASSERT_EQ(backup(s, &stream, 4096), 0);
  auto blocks = fiotest::blocksOf(stream);
  ASSERT_EQ(blocks.size(), 1u) << "one block, announced at its size";
  ASSERT_EQ(blocks.count(BLOCK_NTBACKUP), 1u);
  const Bytes& b = blocks[BLOCK_NTBACKUP];
  // The extra byte is the header byte that the mechanism puts before the system's stream.
  ASSERT_EQ(b.size(), system.size() + 1);
  EXPECT_EQ(b[0], 1);
  EXPECT_TRUE(Bytes(b.begin() + 1, b.end()) == system);

  fileSpec* t = spec("C:", "\\d", "\\dst");
  ASSERT_EQ(restore(t, &attr, stream, 777), 0);
  EXPECT_EQ(get("C:\\d\\dst"), get("C:\\d\\src"));
  EXPECT_EQ(getStream("C:\\d\\dst", "extra"), "named stream data");
  EXPECT_EQ(reparseOf("C:\\d\\dst"), rp);
  EXPECT_EQ(descriptor("C:\\d\\dst"), descriptor("C:\\d\\src"));
  // Masked to the two bits of interest, so other attributes, such as archive, may differ.
  EXPECT_EQ(GetFileAttributesA("C:\\d\\dst") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_REPARSE_POINT),
            (DWORD)(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_REPARSE_POINT));
  fmDeleteFileSpec(s);
  fmDeleteFileSpec(t);
}

// An empty file with only named streams keeps them (its close must not
// recreate it), and a block that does not start with 1 is refused.
TEST_F(NtBackup, StreamsOfAnEmptyFileAndABadHeader) {
  put("C:\\d\\e", "");
  ASSERT_TRUE(putStream("C:\\d\\e", "only", "xyz"));
  fileSpec* s = spec("C:", "\\d", "\\e");
  fioAttrib attr;
  ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
  Bytes stream;
  ASSERT_EQ(backup(s, &stream), 0);
  fileSpec* t = spec("C:", "\\d", "\\e2");
  ASSERT_EQ(restore(t, &attr, stream), 0);
  EXPECT_EQ(getStream("C:\\d\\e2", "only"), "xyz");
  EXPECT_EQ(get("C:\\d\\e2"), "");

  Bytes bad = stream;
  // Offset 10 is the block's first content byte, the header byte that NTBackupWrite checks; the
  // ten bytes before it are the stream's framing and stay intact.
  bad[10] = 2;
  fileSpec* u = spec("C:", "\\d", "\\e3");
  EXPECT_EQ(restore(u, &attr, bad), RC_FIO_BAD_DATA);
  EXPECT_TRUE(fiotest::logged("NTBackupWrite(): Invalid SDB Header Version Byte."));
  fmDeleteFileSpec(s);
  fmDeleteFileSpec(t);
  fmDeleteFileSpec(u);
}

}  // namespace
