/*
 * Checks the translation of stored attribute parts byte by byte, using input in which a byte's
 * value tells its offset. Target buffers are mostly filled with 0xEE first, so a byte that should
 * have been cleared but was not shows up in the comparison. The cases cover old, current and
 * unknown versions, parts cut short, records built from other platforms' dates, and the plain
 * copy. The last test makes the same calls through the function table that the verb readers use.
 */
#include "srvattr.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "fiotest.h"
#include "fspecseam.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SrvAttr : public fiotest::FioTest {};

// A stored part of `len` bytes whose byte i is (i * 7 + 3) & 0xff, version first.
Bytes stored(uint8_t version, size_t len) {
  Bytes b(len);
  // Since 7 is odd, the values repeat only after 256 bytes, so within one part no two pattern
  // bytes are equal and a shifted copy cannot pass by chance.
  for (size_t i = 0; i < len; ++i) b[i] = (uint8_t)(i * 7 + 3);
  if (len) b[0] = version;
  return b;
}
// The pattern value expected from stored offset i: at(115) is 808 & 0xff, which is 40.
uint8_t at(size_t i) { return (uint8_t)(i * 7 + 3); }

// Each version row: which bytes of version 6 come from where.
TEST_F(SrvAttr, EveryVersionRow) {
  struct Case {
    uint8_t version;
    size_t len;
    std::vector<std::pair<int, int>> map;  // (v6 offset, stored offset) of every byte taken
  };
  auto range = [](int to, int from, int n) {
    std::vector<std::pair<int, int>> v;
    for (int i = 0; i < n; ++i) v.push_back({to + i, from + i});
    return v;
  };
  auto join = [](std::vector<std::pair<int, int>> a, const std::vector<std::pair<int, int>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Ranges start at 1 because byte 0 is rewritten to 6. The first four rows are longer than what
  // is taken, so the surplus must be dropped; rows 4 and 5 end exactly where their last range
  // does, at 115 + 26 = 141 and 161 + 32 = 193.
  const Case cases[] = {
      {0, 120, range(1, 1, 52)},
      {1, 60, range(1, 1, 52)},
      {2, 120, range(1, 1, 88)},
      {3, 120, range(1, 1, 104)},
      {4, 141, join(range(1, 1, 114), range(121, 115, 26))},
      {5, 193, join(range(1, 1, 146), range(163, 161, 32))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Bytes s = stored(c.version, c.len);
    fioAttrib a;
    std::memset(&a, 0xEE, sizeof a);
    // The translation only ORs its flag in, so the record has to start from zero for the exact
    // comparison below.
    a.flags = 0;
    transSrvAttribDep(nullptr, &a, s.data(), (uint32_t)s.size());
    Bytes want(FIO_ATTRIB_DEP_SIZE, 0);
    want[0] = 6;
    // Offsets missing from the map keep the zero of want, so gaps such as 115 to 120 in version 4
    // are checked as well.
    for (auto [to, from] : c.map) want[to] = at(from);
    EXPECT_EQ(Bytes(a.dep, a.dep + FIO_ATTRIB_DEP_SIZE), want);
    EXPECT_EQ(+a.flags, (uint32_t)FIO_FLAG_OLD_FORMAT);
  }
}

TEST_F(SrvAttr, Version4NtBackupFlagMovesTo121) {
  Bytes s(141, 0);
  s[0] = 4;
  // The first byte after the 115 that keep their place. Copied straight across it would miss
  // DEP_NTBACKUP and land among the fields that must stay zero.
  s[115] = 1;
  fioAttrib a = {};
  transSrvAttribDep(nullptr, &a, s.data(), (uint32_t)s.size());
  EXPECT_EQ(depGet32(&a, DEP_NTBACKUP), 1u);
  EXPECT_EQ(depGet16(&a, DEP_DFS_SIZE), 0u);
  EXPECT_EQ(depGet32(&a, DEP_DFS_FLAG), 0u);
  EXPECT_TRUE(+a.flags & FIO_FLAG_OLD_FORMAT);
}

TEST_F(SrvAttr, CurrentVersionsTakenAsTheyAre) {
  for (uint8_t v : {uint8_t(6), uint8_t(100)}) {
    SCOPED_TRACE(v);
    Bytes s = stored(v, FIO_ATTRIB_DEP_SIZE);
    fioAttrib a = {};
    transSrvAttribDep(nullptr, &a, s.data(), (uint32_t)s.size());
    EXPECT_EQ(Bytes(a.dep, a.dep + FIO_ATTRIB_DEP_SIZE), s);
    EXPECT_EQ(+a.flags, 0u);
    // A short part: the rest is zero, never what the record held before.
    std::memset(a.dep, 0xEE, FIO_ATTRIB_DEP_SIZE);
    // The buffer still holds the full part; only the length passed says 40, so bytes from 40 on
    // must not be taken.
    transSrvAttribDep(nullptr, &a, s.data(), 40);
    Bytes want(s.begin(), s.begin() + 40);
    want.resize(FIO_ATTRIB_DEP_SIZE, 0);
    EXPECT_EQ(Bytes(a.dep, a.dep + FIO_ATTRIB_DEP_SIZE), want);
  }
}

TEST_F(SrvAttr, UnknownVersionsCleared) {
  // 7, 99 and 101 are the direct neighbours of the accepted 6 and 100; 255 is the largest value a
  // version byte can hold.
  for (int v : {7, 50, 99, 101, 255}) {
    SCOPED_TRACE(v);
    // Emptied for each version, so that a message logged for an earlier one cannot satisfy the
    // check below.
    fiotest::errorLog().clear();
    Bytes s = stored((uint8_t)v, FIO_ATTRIB_DEP_SIZE);
    fioAttrib a;
    std::memset(&a, 0xEE, sizeof a);
    a.flags = 0;
    transSrvAttribDep(nullptr, &a, s.data(), (uint32_t)s.size());
    EXPECT_EQ(Bytes(a.dep, a.dep + FIO_ATTRIB_DEP_SIZE), Bytes(FIO_ATTRIB_DEP_SIZE, 0));
    EXPECT_EQ(+a.flags, 0u);
    EXPECT_TRUE(fiotest::logged("transSrvAttribDep(): Unknown Dep Attrib, setting to 0.\n"));
  }
}

// Short old parts: only what is there is taken.
TEST_F(SrvAttr, ShortOldPartsAreBounded) {
  // The tail would start at stored offset 161, past the end at 150, so nothing of it is copied.
  // Bytes 147 to 149 are present but belong to no range that version 5 takes.
  Bytes s = stored(5, 150);  // version 5 but without its tail
  fioAttrib a = {};
  transSrvAttribDep(nullptr, &a, s.data(), (uint32_t)s.size());
  for (int i = 1; i < 147; ++i) ASSERT_EQ(a.dep[i], at(i)) << i;
  for (int i = 147; i < FIO_ATTRIB_DEP_SIZE; ++i) ASSERT_EQ(a.dep[i], 0) << i;
}

TEST_F(SrvAttr, BuildFromOtherPlatforms) {
  // 15 June 2001 as a DOS date, with years counted from 1980: 21 << 9 | 6 << 5 | 15 is 0x2ACF.
  const uint16_t dosDate = (uint16_t)((2001 - 1980) << 9 | 6 << 5 | 15);
  // 13:45:20 as a DOS time; seconds are kept in units of two, so 10 stands for 20 and the value is
  // 0x6DAA.
  const uint16_t dosTime = (uint16_t)(13 << 11 | 45 << 5 | 10);
  struct Case {
    int type, headerVersion;
    uint8_t sub;
    int timeAt, dateAt, attrAt;
  };
  const Case cases[] = {{14, 5, 0, 2, 4, 1}, {14, 6, 0, 2, 4, 1}, {14, 3, 0, 1, 3, 0}, {13, 5, 1, 23, 21, 33},
                        {13, 6, 2, 24, 22, 34}, {13, 4, 0, 14, 12, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.headerVersion));
    Bytes s(40, 0);
    // Written before the fields because in the row for type 14 with header version 3 the attribute
    // byte is at offset 0 and must replace it. Only type 13 with header version 5 or 6 reads this
    // byte as a form number.
    s[0] = c.sub;
    s[c.timeAt] = (uint8_t)dosTime;
    s[c.timeAt + 1] = (uint8_t)(dosTime >> 8);
    s[c.dateAt] = (uint8_t)dosDate;
    s[c.dateAt + 1] = (uint8_t)(dosDate >> 8);
    s[c.attrAt] = 0x21;
    uint8_t dep[FIO_ATTRIB_DEP_SIZE];
    ASSERT_EQ(buildSrvAttribDep(dep, s.data(), (uint32_t)s.size(), 0, 0, c.type, c.headerVersion), 0);
    fioAttrib a = {};
    std::memcpy(a.dep, dep, sizeof dep);
    EXPECT_EQ(depGet8(&a, DEP_VERSION), 6);
    EXPECT_EQ(depGet32(&a, DEP_ATTRIBUTES), 0x21u);
    EXPECT_EQ(depGet16(&a, DEP_DOS_TIME), dosTime);
    EXPECT_EQ(depGet16(&a, DEP_DOS_DATE), dosDate);
    FILETIME local, utc;
    // The expected time comes from the same two conversions, so the test holds in whatever time
    // zone it runs.
    ASSERT_TRUE(DosDateTimeToFileTime(dosDate, dosTime, &local));
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
    for (int off : {DEP_CREATE_TIME, DEP_ACCESS_TIME, DEP_WRITE_TIME}) {
      EXPECT_EQ(depGet32(&a, off), utc.dwLowDateTime);
      EXPECT_EQ(depGet32(&a, off + 4), utc.dwHighDateTime);
    }
  }
}

TEST_F(SrvAttr, BuildRefusalsAndUnknownForms) {
  Bytes s(40, 0x11);
  uint8_t dep[FIO_ATTRIB_DEP_SIZE];
  std::memset(dep, 0xEE, sizeof dep);
  // The buffer is cleared before the type is checked, so even a refused call leaves zeros and not
  // the 0xEE fill.
  EXPECT_EQ(buildSrvAttribDep(dep, s.data(), 40, 0, 0, 22, 5), RC_FIO_BAD_ATTRIB_TYPE);
  EXPECT_EQ(Bytes(dep, dep + sizeof dep), Bytes(sizeof dep, 0));
  s[0] = 9;  // a type-13 form this client does not know
  std::memset(dep, 0xEE, sizeof dep);
  EXPECT_EQ(buildSrvAttribDep(dep, s.data(), 40, 0, 0, 13, 6), 0);
  EXPECT_EQ(Bytes(dep, dep + sizeof dep), Bytes(sizeof dep, 0));
  // Offsets beyond a short record are not read.
  std::memset(dep, 0xEE, sizeof dep);
  // Type 13 with header version 4 has its time at offset 14, beyond the 10 bytes announced. The
  // buffer really holds 0x11 there, so a read past the length would leave a nonzero part.
  EXPECT_EQ(buildSrvAttribDep(dep, s.data(), 10, 0, 0, 13, 4), 0);
  EXPECT_EQ(Bytes(dep, dep + sizeof dep), Bytes(sizeof dep, 0));
}

TEST_F(SrvAttr, CopyTakes195Bytes) {
  Bytes src = stored(6, 200), dst(200, 0);
  EXPECT_EQ(copySrvAttribDep(dst.data(), src.data()), 195);
  EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 195), Bytes(src.begin(), src.begin() + 195));
  // Source byte 195 is 88 in the pattern, so copying one byte too many would show here.
  EXPECT_EQ(dst[195], 0);
}

// The verb readers reach the translation through the seam the file layer
// installs.
TEST_F(SrvAttr, VerbReadersGetTheTranslation) {
  Bytes s = stored(3, 120);
  fioAttrib a = {};
  fspecVerbSeam()->transSrvAttribDep(nullptr, &a, s.data(), (uint32_t)s.size());
  EXPECT_EQ(a.dep[0], 6);
  // Version 3 keeps 105 bytes: offset 104 is the last one taken and 105 the first left zero,
  // although the stored part goes on to 120.
  EXPECT_EQ(a.dep[104], at(104));
  EXPECT_EQ(a.dep[105], 0);
  EXPECT_TRUE(+a.flags & FIO_FLAG_OLD_FORMAT);
  uint8_t dep[FIO_ATTRIB_DEP_SIZE];
  EXPECT_EQ(fspecVerbSeam()->buildSrvAttribDep(dep, s.data(), 40, 0, 0, 22, 5), RC_FIO_BAD_ATTRIB_TYPE);
}

}  // namespace
