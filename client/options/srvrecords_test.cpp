// Option records and policy items against their bytes, and the walker
// over blocks that lie.
#include "srvrecords.h"
#include <gtest/gtest.h>

namespace {

// Takes ints so that byte values above 127, such as 222, can stand in the braces without a
// narrowing error.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += (char)c;
  return s;
}

TEST(SrvRecords, OptionRecordsAndNestedItemsAgainstTheirBytes) {
  SrvRecordWriter w;
  w.option(222, false, "EXCLUDE *");
  w.option(130, true, "YES");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(B({0, 14, 0, 222, 0}) + "EXCLUDE *" + B({0, 8, 0, 130, 1}) + "YES", w.data());
  // The first record takes 5 + 9 = 14 bytes, so the second starts at 14.
  EXPECT_EQ((std::vector<size_t>{0, 14}), w.starts());

  SrvRecordWriter p;
  p.text(PSI_DEFAULT_NAME, "STD");
  p.begin(PSI_CLASS);
  p.u32(PSI_CLASS_ID, 0x0A0B0C0D);
  p.begin(PSI_BACKUP_CG);
  p.u16(PSI_CG_VALUE1, 2);
  p.u8(PSI_CG_MODE, 1);
  p.end();
  p.end();
  ASSERT_TRUE(p.ok());
  // 2040 (7); 3000 { 3020 (8); 4000 { 4040 (6); 4100 (5) } (15) } (27)
  EXPECT_EQ(B({0, 7, 2040 >> 8, 2040 & 255}) + "STD" + B({0, 27, 3000 >> 8, 3000 & 255, 0, 8, 3020 >> 8, 3020 & 255,
                                                            10, 11, 12, 13, 0, 15, 4000 >> 8, 4000 & 255, 0, 6,
                                                            4040 >> 8, 4040 & 255, 0, 2, 0, 5, 4100 >> 8, 4100 & 255, 1}),
            p.data());
  EXPECT_EQ((std::vector<size_t>{0, 7}), p.starts());  // top-level items only

  SrvRecordWriter open;
  open.begin(PSI_CLASS);
  EXPECT_FALSE(open.ok());  // an item left open
}

TEST(SrvRecords, TheWalkerStopsAtARecordThatLies) {
  // good counts the records returned before the walk stopped. The second record of the first row
  // has length 5, a header with no value, and is valid. In "length past the block" the header
  // claims 9 bytes where 5 are left.
  struct Case {
    const char* name;
    std::string block;
    int good;
    bool bad;
  } cases[] = {
      {"two records", B({0, 6, 0, 1, 0, 'A', 0, 5, 0, 2, 1}), 2, false},
      {"length below the header", B({0, 6, 0, 1, 0, 'A', 0, 4, 0, 2, 1}), 1, true},
      {"length past the block", B({0, 6, 0, 1, 0, 'A', 0, 9, 0, 2, 1}), 1, true},
      {"a header cut short", B({0, 6, 0, 1, 0, 'A', 0, 5}), 1, true},
      {"empty", "", 0, false},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    SrvRecord r;
    bool bad = false;
    int n = 0;
    while (srvNextOption((const unsigned char*)c.block.data(), c.block.size(), &pos, &r, &bad)) ++n;
    EXPECT_EQ(c.good, n) << c.name;
    // The walker returns false both at a proper end and at a broken record, so a caller has to
    // look at bad after the loop. The empty block must leave it false.
    EXPECT_EQ(c.bad, bad) << c.name;
  }
}

}  // namespace
