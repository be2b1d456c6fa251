#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <sys/stat.h>
#include "fmt.h"
#include "mechs.h"
#include "ntmetatest.h"

namespace {

using fiotest::Bytes;
using fiotest::le16;
using fiotest::le32;
using fiotest::text;

constexpr const char* kShares = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";

class NtShare : public fiotest::NtMetaTest {
 protected:
  void SetUp() override {
    NtMetaTest::SetUp();
    for (const char* f : {"data", "pub", "public", "other"}) mkdir((host_ + "/" + f).c_str(), 0700);
    ASSERT_TRUE(hostMapShare("HOST", "Data", host_ + "/data", "Team data"));
    ASSERT_TRUE(hostMapShare("SRV", "Pub", host_ + "/pub", "Public"));
    ASSERT_TRUE(hostMapShare("SRV", "Public", host_ + "/public"));
    ASSERT_TRUE(hostMapShare("SRV2", "Pub", host_ + "/other"));
  }
  // A file-space root "\\server\share".
  static fileSpec* root(const std::string& fs) {
    fileSpec* s = fmNewFileSpec(fs.c_str(), "", "");
    fmSetIsRoot(s, 1);
    fmReparseUNC(s);
    return s;
  }
  // The share's value in its server's registry (machine null: this one).
  static Bytes value(const char* machine, const char* name, DWORD* type = nullptr) {
    HKEY m = nullptr, k = nullptr;
    if (RegConnectRegistryA(machine, HKEY_LOCAL_MACHINE, &m)) return {0xEE};
    LSTATUS rc = RegOpenKeyExA(m, kShares, 0, KEY_READ, &k);
    RegCloseKey(m);
    if (rc) return {0xEE};
    Bytes b(4096);
    DWORD n = (DWORD)b.size(), t = 0;
    rc = RegQueryValueExA(k, name, nullptr, &t, b.data(), &n);
    RegCloseKey(k);
    if (rc) return {0xEF};
    if (type) *type = t;
    b.resize(n);
    return b;
  }
  static void setValue(const char* machine, const char* name, DWORD type, const Bytes& data) {
    HKEY m = nullptr, k = nullptr;
    ASSERT_EQ(RegConnectRegistryA(machine, HKEY_LOCAL_MACHINE, &m), 0);
    ASSERT_EQ(RegCreateKeyExA(m, kShares, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    RegCloseKey(m);
    EXPECT_EQ(RegSetValueExA(k, name, 0, type, data.data(), (DWORD)data.size()), 0);
    RegCloseKey(k);
  }
  static Bytes block(const std::string& server, const std::string& share, DWORD type, const Bytes& data) {
    Bytes b;
    le16(b, 1);
    le16(b, 1);
    le32(b, (uint32_t)server.size());
    le32(b, (uint32_t)share.size());
    le32(b, (uint32_t)data.size());
    le32(b, type);
    text(b, server);
    text(b, share);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }
  // Restores the block onto the root: the mechanism's write result.
  int restoreBlock(const std::string& fs, const Bytes& b) {
    fileSpec* s = root(fs);
    fioAttrib attr = {};
    depSet32(&attr, DEP_SHARE_CRC, 1);
    attr.objType = FIO_OBJTYPE_DIR;
    Row x = openWrite(SDB_ROW_SHARE, s, &attr);
    int rc = x.openRc ? x.openRc : writeAll(x, b, b.size());
    closeRow(x);
    fmDeleteFileSpec(s);
    return rc;
  }
};

// This computer's share: the summary in the record, and the block from the
// layout (u16 1, u16 1, the three lengths, the type, then the names and the
// definition).
TEST_F(NtShare, LocalShareSummaryAndBlock) {
  DWORD type = 0;
  const Bytes def = value(nullptr, "Data", &type);
  ASSERT_GT(def.size(), 1u);
  ASSERT_EQ(type, (DWORD)REG_MULTI_SZ);
  fileSpec* s = root("\\\\host\\data");
  uint32_t len[3], crc = 0, want = 0;
  ASSERT_EQ(getFileShareInfo(s, len, &crc, nullptr, 1), 0);
  crc32Calc(def.data(), (unsigned long)def.size(), &want);
  EXPECT_EQ(crc, want);
  EXPECT_EQ(len[0], 4u);
  EXPECT_EQ(len[1], 4u);
  EXPECT_EQ(len[2], def.size());

  Row x = openRead(SDB_ROW_SHARE, s);
  ASSERT_EQ(x.openRc, 0);
  EXPECT_EQ(depGet32(&x.attr, DEP_SHARE_CRC), want);
  EXPECT_EQ(x.size, 4 + 4 + def.size() + 20);
  Bytes got;
  ASSERT_EQ(readAll(x, &got), 0);
  EXPECT_EQ(got, block("host", "data", REG_MULTI_SZ, def));
  EXPECT_EQ(closeRow(x), 0);
  fmDeleteFileSpec(s);
}

// Another server's share comes from that server's own registry.
TEST_F(NtShare, RemoteShareFromItsServersRegistry) {
  const Bytes def = value("SRV", "Pub");
  ASSERT_GT(def.size(), 1u);
  EXPECT_EQ(value(nullptr, "Pub"), Bytes{0xEF});
  fileSpec* s = root("\\\\srv\\pub");
  Row x = openRead(SDB_ROW_SHARE, s);
  ASSERT_EQ(x.openRc, 0);
  Bytes got;
  ASSERT_EQ(readAll(x, &got), 0);
  EXPECT_EQ(got, block("srv", "pub", REG_MULTI_SZ, def));
  closeRow(x);
  fmDeleteFileSpec(s);

  // An unknown server: logged, no share, no failure.
  fileSpec* u = root("\\\\nobox\\pub");
  uint32_t len[3], crc = 7;
  EXPECT_EQ(getFileShareInfo(u, len, &crc, nullptr, 1), 0);
  EXPECT_EQ(crc, 0u);
  EXPECT_TRUE(fiotest::logged("connectRegistry() for machine nobox failed, rc=53"));
  fmDeleteFileSpec(u);
}

// A definition too large for the enumeration's buffer is passed over; the
// shares after it are still found.
TEST_F(NtShare, LargeValueDoesNotHideTheNext) {
  setValue(nullptr, "Big", REG_BINARY, Bytes(2000, 'b'));
  ASSERT_TRUE(hostMapShare("HOST", "Later", host_ + "/other"));
  fileSpec* s = root("\\\\host\\later");
  uint32_t len[3], crc = 0;
  EXPECT_EQ(getFileShareInfo(s, len, &crc, nullptr, 1), 0);
  EXPECT_NE(crc, 0u);
  EXPECT_EQ(len[1], 5u);
  fmDeleteFileSpec(s);
  fileSpec* b = root("\\\\host\\big");
  EXPECT_EQ(getFileShareInfo(b, len, &crc, nullptr, 1), 0);
  EXPECT_EQ(crc, 0u);
  fmDeleteFileSpec(b);
}

// A registry that answers every index with "more data" ends the walk
// (its value count bounds it) with no share found.
TEST_F(NtShare, WalkOfValuesTooLongEnds) {
  ASSERT_TRUE(hostMapShare("HOST", "Later", host_ + "/other"));
  fileSpec* s = root("\\\\host\\later");
  hostFaultSet("RegEnumValue", ERROR_MORE_DATA, -1);
  auto walk = std::async(std::launch::async, [s] {
    uint32_t len[3] = {1, 1, 1}, crc = 1;
    int rc = getFileShareInfo(s, len, &crc, nullptr, 1);
    return std::make_pair(rc, crc);
  });
  bool ended = walk.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  hostFaultClear("RegEnumValue");  // lets a walk that did not end run out
  EXPECT_TRUE(ended);
  auto [rc, crc] = walk.get();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(crc, 0u);
  fmDeleteFileSpec(s);
}

// The block's lengths come from the read itself: a definition that grew
// since the scan is carried whole.
TEST_F(NtShare, BlockTakesTheFreshLengths) {
  fileSpec* s = root("\\\\host\\data");
  Row x = openRead(SDB_ROW_SHARE, s);
  ASSERT_EQ(x.openRc, 0);
  Bytes longer(300, 'L');
  setValue(nullptr, "Data", REG_BINARY, longer);
  Bytes got;
  ASSERT_EQ(readAll(x, &got), 0);
  EXPECT_EQ(got, block("host", "data", REG_BINARY, longer));
  closeRow(x);
  fmDeleteFileSpec(s);
}

// Restore writes the definition back only onto the very share it came from:
// the same server and share names, not a name it begins, and never empty.
TEST_F(NtShare, RestoreOnlyOntoTheSameShare) {
  const Bytes def = {'P', 'a', 't', 'h', '=', 'X', 0, 0};
  struct Case {
    const char* what;
    const char* fs;
    std::string server, share;
    const char* machine;
    const char* value;
    bool written;
  };
  const Case cases[] = {
      {"same share", "\\\\srv\\pub", "srv", "pub", "SRV", "Pub", true},
      {"same share, other case", "\\\\SRV\\Pub", "srv", "pub", "SRV", "Pub", true},
      {"the block's share begins the target's", "\\\\srv\\public", "srv", "pub", "SRV", "Public", false},
      {"the block's server begins the target's", "\\\\srv2\\pub", "srv", "pub", "SRV2", "Pub", false},
      {"empty names", "\\\\srv\\pub", "", "", "SRV", "Pub", false},
      {"another share", "\\\\srv\\pub", "srv", "public", "SRV", "Public", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes before = value(c.machine, c.value);
    ASSERT_GT(before.size(), 1u);
    EXPECT_EQ(restoreBlock(c.fs, block(c.server, c.share, REG_BINARY, def)), 0);
    if (c.written) {
      DWORD type = 0;
      EXPECT_EQ(value(c.machine, c.value, &type), def);
      EXPECT_EQ(type, (DWORD)REG_BINARY);
      setValue(c.machine, c.value, REG_MULTI_SZ, before);
    } else {
      EXPECT_EQ(value(c.machine, c.value), before);
    }
  }
}

// Lengths beyond the block's bytes are refused; a record without a share
// checksum has no block, and its bytes are dropped on restore.
TEST_F(NtShare, BadBlocksAndNoBlock) {
  Bytes b = block("srv", "pub", REG_BINARY, {1, 2, 3});
  for (size_t field : {size_t(4), size_t(8), size_t(12)}) {
    SCOPED_TRACE(field);
    Bytes bad = b;
    bad[field] = 0xFF;
    EXPECT_EQ(restoreBlock("\\\\srv\\pub", bad), RC_FIO_BAD_DATA);
  }
  EXPECT_EQ(restoreBlock("\\\\srv\\pub", Bytes(19, 0)), RC_FIO_BAD_DATA);

  fileSpec* s = root("\\\\srv\\pub");
  fioAttrib attr = {};
  attr.objType = FIO_OBJTYPE_DIR;
  Row x = openWrite(SDB_ROW_SHARE, s, &attr);
  EXPECT_EQ(x.openRc, 0);
  EXPECT_EQ(x.mech, nullptr);
  closeRow(x);
  fmDeleteFileSpec(s);
}

}  // namespace
