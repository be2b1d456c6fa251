/*
 * Tests the block that carries a DFS junction's storages, as backup reads it and as restore writes
 * it. The fixture makes a mapped share a DFS root, which has to exist before junction() adds
 * anything to it. block() builds the expected bytes without the mechanism's help; the tests
 * compare them with what readAll gives or feed them to writeAll. storagesOf() reads the junction
 * back to show what a restore really did.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <string>
#include <vector>
#include "dfsmnt.h"
#include "fiosubsys.h"
#include "fionet.h"
#include "mechs.h"
#include "ntmeta.h"
#include "ntmetatest.h"

namespace {

using fiotest::Bytes;
using fiotest::le16;
using fiotest::le32;

struct Storage {
  std::string server, share;
};

class NtDfs : public fiotest::NtMetaTest {
 protected:
  void SetUp() override {
    NtMetaTest::SetUp();
    windows("2000", "server");
    ASSERT_EQ(fioSubSysInit(), 0);
    mkdir((host_ + "/dfsroot").c_str(), 0700);
    ASSERT_TRUE(hostMapShare("HOST", "dfsroot", host_ + "/dfsroot"));
    ASSERT_TRUE(hostAddDfsRoot("HOST", "dfsroot"));
    options()->dfsBackUpMntPnt = 1;
  }
  // Widens byte by byte, which is right for ASCII names only.
  static std::u16string w(const std::string& s) { return std::u16string(s.begin(), s.end()); }
  // A junction of the root with its storages (the first makes it).
  static void junction(const std::string& path, const std::vector<Storage>& storages, const std::string& comment) {
    // The first storage carries DFS_ADD_VOLUME and the comment, because it creates the junction;
    // later ones pass flag 0 and a null comment and join the junction that now exists.
    bool first = true;
    for (const Storage& st : storages) {
      std::u16string p = w(path), sv = w(st.server), sh = w(st.share), c = w(comment);
      ASSERT_EQ(NetDfsAdd(reinterpret_cast<LPWSTR>(p.data()), reinterpret_cast<LPWSTR>(sv.data()),
                          reinterpret_cast<LPWSTR>(sh.data()), first ? reinterpret_cast<LPWSTR>(c.data()) : nullptr,
                          first ? DFS_ADD_VOLUME : 0),
                (NET_API_STATUS)NERR_Success);
      first = false;
    }
  }
  static std::vector<Storage> storagesOf(const std::string& path) {
    DFS_INFO_4* info = nullptr;
    std::vector<Storage> v;
    if (GetDfsInfo(path.c_str(), nullptr, nullptr, &info) != 0) return {{"<none>", ""}};
    for (DWORD i = 0; i < info->NumberOfStorages; ++i)
      v.push_back({fioToNarrow(info->Storage[i].ServerName), fioToNarrow(info->Storage[i].ShareName)});
    fioDfsFree(info);
    return v;
  }
  static void removeAll(const std::string& path) {
    for (const Storage& st : storagesOf(path)) {
      std::u16string p = w(path), sv = w(st.server), sh = w(st.share);
      NetDfsRemove(reinterpret_cast<LPWSTR>(p.data()), reinterpret_cast<LPWSTR>(sv.data()),
                   reinterpret_cast<LPWSTR>(sh.data()));
    }
  }
  // The head is u16 1 and a u16 length that leaves out the head itself. Each entry is a u32
  // storage count and three zero-padded 1,024-byte fields, 4 + 3 x 1,024 = 3,076 bytes, and
  // repeats the count and the comment. Names must fit their field.
  static Bytes block(const std::vector<Storage>& v, const std::string& comment) {
    Bytes b;
    le16(b, 1);
    le16(b, (uint16_t)(v.size() * 3076));
    for (const Storage& st : v) {
      le32(b, (uint32_t)v.size());
      for (const std::string* name : {&st.server, &st.share, &comment}) {
        Bytes field(1024, 0);
        std::copy(name->begin(), name->end(), field.begin());
        b.insert(b.end(), field.begin(), field.end());
      }
    }
    return b;
  }
  // The caller frees the spec with fmDeleteFileSpec. The host is in lower case while the junctions
  // are made under HOST, so the lookups must not depend on case.
  static fileSpec* dir(const char* ll) {
    fileSpec* s = fmNewFileSpec("\\\\host\\dfsroot", "", ll);
    fmReparseUNC(s);
    return s;
  }
};

const std::vector<Storage> kThree = {{"SRV", "pub"}, {"SRV2", "pub"}, {"OTHER", "x"}};

// Three storages make a block of 4 + 3 x 3,076 = 9,232 bytes, while the
// record's DFS size says 3 x 48 + 4 = 148.
TEST_F(NtDfs, ThreeStoragesGiveTheBlockOf9232Bytes) {
  junction("\\\\HOST\\dfsroot\\docs", kThree, "The documents");
  fileSpec* s = dir("\\docs");
  Row x = openRead(SDB_ROW_DFS, s);
  ASSERT_EQ(x.openRc, 0);
  EXPECT_EQ(depGet16(&x.attr, DEP_DFS_SIZE), 148);
  EXPECT_EQ(x.size, 148u);
  Bytes got;
  ASSERT_EQ(readAll(x, &got), 0);
  ASSERT_EQ(got.size(), 9232u);
  EXPECT_EQ(got, block(kThree, "The documents"));
  EXPECT_EQ(depGet32(&x.attr, DEP_DFS_FLAG), 1u);
  EXPECT_EQ(closeRow(x), 0);
  fmDeleteFileSpec(s);
}

// Restore adds every storage back; onto a junction that is there already
// it says so on the console, logs each target it could not add, and the
// restore goes on.
TEST_F(NtDfs, RestoreAddsBackAndReportsAnExistingJunction) {
  junction("\\\\HOST\\dfsroot\\docs", kThree, "c");
  const Bytes b = block(kThree, "c");
  removeAll("\\\\HOST\\dfsroot\\docs");
  ASSERT_EQ(storagesOf("\\\\HOST\\dfsroot\\docs").size(), 1u);  // "<none>"
  fileSpec* s = dir("\\docs");
  // The junction is gone, so the record cannot come from the disk and is made by hand.
  fioAttrib attr = {};
  attr.objType = FIO_OBJTYPE_DIR;
  depSet16(&attr, DEP_DFS_SIZE, 148);
  {
    Row x = openWrite(SDB_ROW_DFS, s, &attr);
    ASSERT_NE(x.mech, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(writeAll(x, b, b.size()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(x.hl->pendingDfs, nullptr);
    closeRow(x);
  }
  // Read back after closeRow and compared by index, so the order of the storages counts too.
  std::vector<Storage> now = storagesOf("\\\\HOST\\dfsroot\\docs");
  ASSERT_EQ(now.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(now[i].server + "\\" + now[i].share, kThree[i].server + "\\" + kThree[i].share);

  fiotest::errorLog().clear();
  Row x = openWrite(SDB_ROW_DFS, s, &attr);
  testing::internal::CaptureStdout();
  EXPECT_EQ(writeAll(x, b, b.size()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n  Junction \\\\host\\dfsroot\\docs exists, metadata not restored  ");
  size_t failed = 0;
  // Each matching line adds 1. The count is taken before closeRow, so the write itself must have
  // tried all three targets.
  for (const std::string& l : fiotest::errorLog()) failed += l.find("to junction \\\\host\\dfsroot\\docs failed") != std::string::npos;
  EXPECT_EQ(failed, 3u);
  closeRow(x);
  fmDeleteFileSpec(s);
}

// Bad lengths are refused; a junction of more storages than a block holds
// gets no block and a log line.
TEST_F(NtDfs, LengthsAndLimits) {
  fileSpec* s = dir("\\docs");
  fioAttrib attr = {};
  attr.objType = FIO_OBJTYPE_DIR;
  depSet16(&attr, DEP_DFS_SIZE, 52);
  Bytes b = block({{"SRV", "pub"}}, "");
  // The block holds one entry, so 3,076 is the right length: 3,077 and 3,075 are no multiple of
  // it, and 6,152 announces two entries where one follows.
  for (uint16_t len : {uint16_t(3077), uint16_t(3075), uint16_t(6152)}) {
    SCOPED_TRACE(len);
    Bytes bad = b;
    bad[2] = (uint8_t)len;
    bad[3] = (uint8_t)(len >> 8);
    Row x = openWrite(SDB_ROW_DFS, s, &attr);
    ASSERT_NE(x.mech, nullptr);
    EXPECT_EQ(writeAll(x, bad, bad.size()), RC_FIO_BAD_DATA);
    closeRow(x);
  }
  fmDeleteFileSpec(s);

  std::vector<Storage> many;
  // 65,535 / 3,076 gives 21, so this makes 22 storages, whose 67,672 bytes would not fit the u16
  // length.
  for (int i = 0; i < DFS_MAX_STORAGES + 1; ++i) many.push_back({"S" + std::to_string(i), "share"});
  junction("\\\\HOST\\dfsroot\\big", many, "");
  fileSpec* big = dir("\\big");
  Row x = openRead(SDB_ROW_DFS, big);
  ASSERT_EQ(x.openRc, 0);
  Bytes got;
  ASSERT_EQ(readAll(x, &got), 0);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(fiotest::logged("more than one SDB holds"));
  closeRow(x);
  fmDeleteFileSpec(big);

}

}  // namespace
