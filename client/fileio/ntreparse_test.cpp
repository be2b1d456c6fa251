#include <gtest/gtest.h>
#include <sys/stat.h>
#include "bxmem.h"
#include "mechs.h"
#include "ntmetatest.h"
#include "win32rc.h"

namespace {

using fiotest::Bytes;
using fiotest::le16;
using fiotest::le32;

class NtReparse : public fiotest::NtMetaTest {
 protected:
  void SetUp() override {
    NtMetaTest::SetUp();
    windows("2000", "server");
    ASSERT_EQ(mkdir(lin("C:\\").append("/d").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(lin("C:\\").append("/target").c_str(), 0700), 0);
  }
  // Mount-point data naming `substitute` (e.g. "\??\C:\target").
  static Bytes junctionData(const std::string& substitute, const std::string& print) {
    Bytes names;
    for (char c : substitute) le16(names, (uint16_t)c);
    le16(names, 0);
    for (char c : print) le16(names, (uint16_t)c);
    le16(names, 0);
    Bytes b;
    le32(b, IO_REPARSE_TAG_MOUNT_POINT);
    le16(b, (uint16_t)(8 + names.size()));
    le16(b, 0);
    le16(b, 0);
    le16(b, (uint16_t)(2 * substitute.size()));
    le16(b, (uint16_t)(2 * substitute.size() + 2));
    le16(b, (uint16_t)(2 * print.size()));
    b.insert(b.end(), names.begin(), names.end());
    return b;
  }
  static bool setReparse(const std::string& win, const Bytes& data) {
    HANDLE h = CreateFileA(win.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, const_cast<uint8_t*>(data.data()), (DWORD)data.size(),
                              nullptr, 0, &n, nullptr);
    CloseHandle(h);
    return ok;
  }
  static Bytes reparseOf(const std::string& win, uint32_t* mount = nullptr) {
    uint8_t* data = nullptr;
    uint16_t len = 0;
    uint32_t mp = 0;
    if (GetReparsePoint(win.c_str(), &data, &len, &mp) != 0) return {0xEE};
    Bytes b(data, data + len);
    if (data) BXM_FREE(data);
    if (mount) *mount = mp;
    return b;
  }
  static Bytes block(const Bytes& data) {
    Bytes b;
    le16(b, 1);
    le16(b, (uint16_t)data.size());
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
};

// A junction's data as the control gives it, with the mount-point flag;
// the block wraps it in u16 1 and its length.
TEST_F(NtReparse, JunctionDataAndBlock) {
  ASSERT_EQ(mkdir(lin("C:\\d").append("/j").c_str(), 0700), 0);
  const Bytes data = junctionData("\\??\\C:\\target", "C:\\target");
  ASSERT_TRUE(setReparse("C:\\d\\j", data));
  uint32_t mount = 0;
  EXPECT_EQ(reparseOf("C:\\d\\j", &mount), data);
  EXPECT_EQ(mount, 1u);
  uint16_t len = 7;
  EXPECT_EQ(GetReparsePoint("C:\\d\\missing", nullptr, &len, &mount), 0);
  EXPECT_EQ(len, 0);

  fileSpec* s = spec("C:", "\\d", "\\j");
  Row x = openRead(SDB_ROW_REPARSE, s);
  ASSERT_EQ(x.openRc, 0);
  EXPECT_EQ(x.size, data.size() + 4);
  EXPECT_EQ(depGet32(&x.attr, DEP_MOUNT_POINT), 1u);
  Bytes got;
  ASSERT_EQ(readAll(x, &got), 0);
  EXPECT_EQ(got, block(data));
  EXPECT_EQ(closeRow(x), 0);
  fmDeleteFileSpec(s);
}

// A junction backed up and restored onto an empty directory of another name
// is a junction again after the close, naming the same target; the empty
// directory passes the mount-point test, a full one does not.
TEST_F(NtReparse, JunctionRestoredOntoAnEmptyDirectory) {
  ASSERT_EQ(mkdir(lin("C:\\d").append("/j").c_str(), 0700), 0);
  const Bytes data = junctionData("\\??\\C:\\target", "C:\\target");
  ASSERT_TRUE(setReparse("C:\\d\\j", data));
  fileSpec* s = spec("C:", "\\d", "\\j");
  fioAttrib attr;
  ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
  Bytes stream;
  ASSERT_EQ(backup(s, &stream), 0);
  EXPECT_EQ(fiotest::blocksOf(stream)[BLOCK_REPARSE], block(data));
  fmDeleteFileSpec(s);

  ASSERT_EQ(mkdir(lin("C:\\d").append("/j2").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(lin("C:\\d").append("/full").c_str(), 0700), 0);
  put("C:\\d\\full\\x", "x");
  fileSpec* t = spec("C:", "\\d", "\\j2");
  fileSpec* full = spec("C:", "\\d", "\\full");
  EXPECT_EQ(fioDirIsEmpty(&attr, t), 1);
  EXPECT_EQ(fioDirIsEmpty(&attr, full), 0);
  ASSERT_EQ(restore(t, &attr, stream, 3), 0);
  uint32_t mount = 0;
  EXPECT_EQ(reparseOf("C:\\d\\j2", &mount), data);
  EXPECT_EQ(mount, 1u);
  EXPECT_TRUE(GetFileAttributesA("C:\\d\\j2") & FILE_ATTRIBUTE_DIRECTORY);
  fmDeleteFileSpec(t);
  fmDeleteFileSpec(full);
}

// A tag of another maker on a file: backed up and restored elsewhere, the
// reparse point is set again at the close.
TEST_F(NtReparse, RoundTripOfAFileReparsePoint) {
  put("C:\\d\\src", "content");
  Bytes data;
  le32(data, 0x00001234);
  le16(data, 4);
  le16(data, 0);
  for (int i = 0; i < 16; ++i) data.push_back((uint8_t)(0x10 + i));  // the tag's GUID
  for (uint8_t c : {'d', 'a', 't', 'a'}) data.push_back(c);
  ASSERT_TRUE(setReparse("C:\\d\\src", data));
  fileSpec* s = spec("C:", "\\d", "\\src");
  fioAttrib attr;
  ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
  Bytes stream;
  ASSERT_EQ(backup(s, &stream), 0);
  EXPECT_EQ(fiotest::blocksOf(stream)[BLOCK_REPARSE], block(data));
  fileSpec* t = spec("C:", "\\d", "\\dst");
  ASSERT_EQ(restore(t, &attr, stream, 5), 0);
  EXPECT_EQ(reparseOf("C:\\d\\dst"), data);
  EXPECT_EQ(get("C:\\d\\dst"), "content");
  // A reparse point the system refuses is logged; the restore stands.
  fiotest::errorLog().clear();
  fileSpec* u = spec("C:", "\\d", "\\dst2");
  hostFaultSet("DeviceIoControl", ERROR_ACCESS_DENIED, 1);
  EXPECT_EQ(restore(u, &attr, stream), 0);
  hostFaultClear();
  EXPECT_TRUE(fiotest::logged("hlClose(): Setting reparse point for 'C:\\d\\dst2' failed, DeviceIoControl: Win32 RC=5 ."));
  EXPECT_FALSE(GetFileAttributesA("C:\\d\\dst2") & FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(get("C:\\d\\dst2"), "content");
  fmDeleteFileSpec(u);
  fmDeleteFileSpec(s);
  fmDeleteFileSpec(t);
}

// A length beyond the block is refused; a good block waits in the handle.
TEST_F(NtReparse, WriteChecksTheLength) {
  put("C:\\d\\t", "");
  fileSpec* s = spec("C:", "\\d", "\\t");
  Bytes good = block({1, 2, 3, 4, 5, 6, 7, 8});
  Bytes bad = good;
  bad[2] = 9;
  {
    Row x = openWrite(SDB_ROW_REPARSE, s, nullptr);
    ASSERT_NE(x.mech, nullptr);
    EXPECT_EQ(writeAll(x, bad, bad.size()), RC_FIO_BAD_DATA);
    EXPECT_EQ(writeAll(x, Bytes{1, 0, 0}, 3), RC_FIO_BAD_DATA);
    EXPECT_EQ(x.hl->pendingReparse, nullptr);
    closeRow(x);
  }
  Row x = openWrite(SDB_ROW_REPARSE, s, nullptr);
  ASSERT_EQ(writeAll(x, good, good.size()), 0);
  ASSERT_NE(x.hl->pendingReparse, nullptr);
  EXPECT_EQ(Bytes(x.hl->pendingReparse->data, x.hl->pendingReparse->data + x.hl->pendingReparse->length),
            Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  closeRow(x);
  fmDeleteFileSpec(s);
}

// A control that fails while the block is read gives the engine a mapped
// code, not the bare Windows error.
TEST_F(NtReparse, ReadFailureIsMapped) {
  ASSERT_EQ(mkdir(lin("C:\\d").append("/j").c_str(), 0700), 0);
  ASSERT_TRUE(setReparse("C:\\d\\j", junctionData("\\??\\C:\\target", "C:\\target")));
  fileSpec* s = spec("C:", "\\d", "\\j");
  for (DWORD err : {(DWORD)ERROR_ACCESS_DENIED, (DWORD)ERROR_NOT_A_REPARSE_POINT}) {
    SCOPED_TRACE(err);
    Row x = openRead(SDB_ROW_REPARSE, s);
    ASSERT_EQ(x.openRc, 0);
    ASSERT_NE(x.mech, nullptr);
    hostFaultSet("DeviceIoControl", err, 1);
    Bytes got;
    const int want = TransWin32RC((long)err, "test");
    ASSERT_NE(want, (int)err);
    EXPECT_EQ(readAll(x, &got), want);
    hostFaultClear();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(closeRow(x), 0);
  }
  fmDeleteFileSpec(s);
}

}  // namespace
