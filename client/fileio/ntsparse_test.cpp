#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>
#include "bxmem.h"
#include "mechs.h"
#include "ntmeta.h"
#include "ntmetatest.h"

namespace {

using fiotest::Bytes;
using fiotest::le16;
using fiotest::le32;
using fiotest::le64;

struct Range {
  uint64_t offset, length;
  bool operator==(const Range& o) const { return offset == o.offset && length == o.length; }
};

class NtSparse : public fiotest::NtMetaTest {
 protected:
  void SetUp() override {
    NtMetaTest::SetUp();
    windows("2000", "server");  // sparse files
    ASSERT_EQ(mkdir(lin("C:\\").append("/d").c_str(), 0700), 0);
  }
  // A sparse file of `size` bytes with `data` written at each offset.
  static bool makeSparse(const std::string& win, uint64_t size, const std::vector<std::pair<uint64_t, std::string>>& at) {
    HANDLE h = CreateFileA(win.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    bool ok = DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &n, nullptr) != FALSE;
    for (const auto& [off, bytes] : at) {
      LARGE_INTEGER p;
      p.QuadPart = (LONGLONG)off;
      ok = ok && SetFilePointerEx(h, p, nullptr, FILE_BEGIN) &&
           WriteFile(h, bytes.data(), (DWORD)bytes.size(), &n, nullptr);
    }
    LARGE_INTEGER end;
    end.QuadPart = (LONGLONG)size;
    ok = ok && SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    return ok;
  }
  static std::vector<Range> ranges(const std::string& win) {
    uint8_t* buf = nullptr;
    uint32_t bytes = 0;
    std::vector<Range> v;
    if (QueryAllocatedRanges(win.c_str(), &buf, &bytes) != 0) return {{~0ull, ~0ull}};
    for (uint32_t i = 0; i + 16 <= bytes; i += 16) {
      auto* r = reinterpret_cast<FILE_ALLOCATED_RANGE_BUFFER*>(buf + i);
      v.push_back({(uint64_t)r->FileOffset.QuadPart, (uint64_t)r->Length.QuadPart});
    }
    if (buf) BXM_FREE(buf);
    return v;
  }
  static Bytes block(const std::vector<Range>& v) {
    Bytes b;
    le16(b, 1);
    le32(b, (uint32_t)v.size());
    for (const Range& r : v) {
      le64(b, r.offset);
      le64(b, r.length);
    }
    return b;
  }
};

// More ranges than one 32 KB answer holds: the query grows its buffer and
// gets them all.
TEST_F(NtSparse, QueryGrowsPastThirtyTwoKilobytes) {
  std::vector<std::pair<uint64_t, std::string>> at;
  for (uint64_t k = 0; k < 3000; ++k) at.push_back({k * 65536, "x"});
  ASSERT_TRUE(makeSparse("C:\\d\\many", 3000 * 65536ull, at));
  std::vector<Range> v = ranges("C:\\d\\many");
  ASSERT_EQ(v.size(), 3000u);
  for (uint64_t k = 0; k < 3000; k += 999) EXPECT_EQ(v[k].offset, k * 65536);
  uint32_t bytes = 0;
  EXPECT_EQ(QueryAllocatedRanges("C:\\d\\none", nullptr, &bytes), 0);  // not found is no failure
  EXPECT_EQ(bytes, 0u);
}

// The block from the layout; a file that is not sparse has none.
TEST_F(NtSparse, BlockOfTheRangesAndNoneForPlainFiles) {
  ASSERT_TRUE(makeSparse("C:\\d\\s", 1 << 20, {{0, "head"}, {512 * 1024, "middle"}}));
  std::vector<Range> v = ranges("C:\\d\\s");
  ASSERT_EQ(v.size(), 2u);
  fileSpec* s = spec("C:", "\\d", "\\s");
  Row x = openRead(SDB_ROW_SPARSE, s);
  ASSERT_EQ(x.openRc, 0);
  EXPECT_EQ(x.size, 6u + 32);
  EXPECT_EQ(depGet32(&x.attr, DEP_SPARSE_SIZE), 6u + 32);
  Bytes got;
  ASSERT_EQ(readAll(x, &got), 0);
  EXPECT_EQ(got, block(v));
  EXPECT_EQ(closeRow(x), 0);
  fmDeleteFileSpec(s);

  put("C:\\d\\plain", std::string(5000, 'p'));
  fileSpec* p = spec("C:", "\\d", "\\plain");
  Row y = openRead(SDB_ROW_SPARSE, p);
  EXPECT_EQ(y.openRc, 0);
  EXPECT_EQ(y.size, 0u);
  EXPECT_EQ(y.mech, nullptr);
  closeRow(y);
  fmDeleteFileSpec(p);
}

// Ranges beyond what one block holds are joined, never dropped: the holes
// between joined ranges are written as the zeros the data carries.
TEST_F(NtSparse, TooManyRangesAreJoined) {
  ASSERT_TRUE(makeSparse("C:\\d\\j", 3 << 20, {{0, "a"}, {1 << 20, "b"}, {2 << 20, "c"}}));
  std::vector<Range> v = ranges("C:\\d\\j");
  ASSERT_EQ(v.size(), 3u);
  fileSpec* s = spec("C:", "\\d", "\\j");
  Row x = openRead(SDB_ROW_SPARSE, s);
  ASSERT_EQ(x.openRc, 0);
  Bytes got;
  ASSERT_EQ(readAll(x, &got, 6 + 2 * 16), 0);
  EXPECT_EQ(got, block({{v[0].offset, v[1].offset + v[1].length - v[0].offset}, v[2]}));
  closeRow(x);
  fmDeleteFileSpec(s);
}

// Restore: a count beyond the block is refused; ranges out of order or
// overlapping reach the data writer sorted and joined.
TEST_F(NtSparse, WriteChecksAndOrdersTheRanges) {
  put("C:\\d\\t", "");
  fileSpec* s = spec("C:", "\\d", "\\t");
  {
    Bytes bad = block({{0, 10}});
    bad[2] = 2;
    Row x = openWrite(SDB_ROW_SPARSE, s, nullptr);
    ASSERT_NE(x.mech, nullptr);
    EXPECT_EQ(writeAll(x, bad, bad.size()), RC_FIO_BAD_DATA);
    EXPECT_EQ(x.hl->pendingSparse, nullptr);
    closeRow(x);
  }
  {
    Bytes wrap = block({{~0ull - 4, 10}});
    Row x = openWrite(SDB_ROW_SPARSE, s, nullptr);
    EXPECT_EQ(writeAll(x, wrap, wrap.size()), RC_FIO_BAD_DATA);
    closeRow(x);
  }
  Row x = openWrite(SDB_ROW_SPARSE, s, nullptr);
  Bytes b = block({{9000, 100}, {0, 50}, {40, 20}, {5000, 0}});
  ASSERT_EQ(writeAll(x, b, b.size()), 0);
  ntSparseRec* r = x.hl->pendingSparse;
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->count, 2u);
  EXPECT_EQ(r->ranges[0].offset, 0u);
  EXPECT_EQ(r->ranges[0].length, 60u);
  EXPECT_EQ(r->ranges[1].offset, 9000u);
  EXPECT_EQ(r->ranges[1].length, 100u);
  EXPECT_EQ(closeRow(x), 0);
  fmDeleteFileSpec(s);
}

// A sparse file backed up and restored elsewhere: every byte of every
// range, also two ranges inside one restore buffer, and its holes.
TEST_F(NtSparse, RoundTripKeepsDataAndHoles) {
  const std::string a(3000, 'A'), b(2000, 'B'), c(100, 'C');
  ASSERT_TRUE(makeSparse("C:\\d\\src", 900000, {{4096, a}, {16384, b}, {800000, c}}));
  fileSpec* s = spec("C:", "\\d", "\\src");
  fioAttrib attr;
  ASSERT_EQ(fioGetAttrib(s, &attr, 0), 0);
  Bytes stream;
  ASSERT_EQ(backup(s, &stream), 0);
  ASSERT_EQ(fiotest::blocksOf(stream).count(BLOCK_SPARSE), 1u);
  // Restore buffers that cut the ranges anywhere, and ones that hold two.
  for (size_t piece : {size_t(65536), size_t(1000), size_t(4096), size_t(333)}) {
    SCOPED_TRACE(piece);
    const std::string dst = "\\dst" + std::to_string(piece);
    fileSpec* t = spec("C:", "\\d", dst.c_str());
    ASSERT_EQ(restore(t, &attr, stream, piece), 0);
    EXPECT_EQ(get("C:\\d" + dst), get("C:\\d\\src"));
    EXPECT_EQ(ranges("C:\\d" + dst), ranges("C:\\d\\src"));
    EXPECT_TRUE(GetFileAttributesA(("C:\\d" + dst).c_str()) & FILE_ATTRIBUTE_SPARSE_FILE);
    fmDeleteFileSpec(t);
  }
  fmDeleteFileSpec(s);
}

}  // namespace
