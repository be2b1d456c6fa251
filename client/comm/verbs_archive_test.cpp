// Archive verbs: the layouts byte by byte and the server-level test of
// ArchUpd.
#include "verbs_archive.h"
#include "verbtest.h"

namespace {

using namespace verbtest;

// Checks the archive verbs by running the client operations on a test session and comparing the
// bytes sent with layouts written out by hand. Some tests feed those bytes to the readers as well,
// so builder and reader are held to the same offsets. The level helper sets the session's server
// version, which decides whether ArchUpd is sent at all.
class ArchiveVerbs : public VerbClient {
 protected:
  void level(uint16_t v, uint16_t r, uint16_t l, uint16_t sl) { s_->sessSetServerVersion(s_, v, r, l, sl); }
};

TEST_F(ArchiveVerbs, ArchDelCarriesTheIdHighHalfFirst) {
  ASSERT_EQ(cuArchDel(s_, 2, 1), 0);
  EXPECT_EQ(sentBytes(), (Bytes{0x00, 0x0C, 0x88, 0xA5, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}));
}

TEST_F(ArchiveVerbs, ArchUpdWithOnlyAnAttributeBlock) {
  level(3, 1, 2, 1);
  const unsigned char attr[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(cuArchUpd(s_, 2, 1, nullptr, attr, 10, nullptr, 8), 0);
  Bytes v = sentBytes();
  // The length 0x24 is 36: 26 fixed bytes and 10 of attributes. The two absent texts show as four
  // zero bytes each.
  EXPECT_EQ(v, cat({{0x00, 0x24, 0x8A, 0xA5}, u32(1), u32(2), u16(8), zeros(4), ref(0, 10), zeros(4),
                    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}));
  EXPECT_EQ(v.size(), 36u);
  vbArchUpd r;
  ASSERT_EQ(vbReadArchUpd(v.data(), v.size(), &r), 0);
  EXPECT_EQ(r.description.ptr, nullptr);
  EXPECT_EQ(r.attr.len, 10u);
}

TEST_F(ArchiveVerbs, ArchUpdServerLevel) {
  struct Case {
    uint16_t v, r, l, sl;
    int rc;
  };
  const Case cases[] = {
      {3, 1, 2, 0, 58}, {3, 1, 2, 1, 0}, {3, 1, 1, 9, 58}, {3, 2, 0, 0, 0}, {5, 0, 0, 0, 0},
      {2, 12, 0, 0, 58},  // release 12 does not make 2.12 newer than 3.1.2.1
      {66, 0, 0, 0, 0},   // nor does version 66 wrap below it
      {3, 1, 10, 0, 0},
  };
  unsigned char* buf = s_->sessGetVerbBuffer(s_);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << "." << c.r << "." << c.l << "." << c.sl);
    level(c.v, c.r, c.l, c.sl);
    // The pattern is laid down afresh for each case, as an accepted case overwrites the buffer
    // with its verb.
    std::memset(buf, 0x5A, 64);
    EXPECT_EQ(cuArchUpd(s_, 2, 1, "d", nullptr, 0, nullptr, 8), c.rc);
    if (c.rc == 58) {
      EXPECT_EQ(sent(), "");
      EXPECT_EQ(buf[0], 0x5A);  // nothing was written to the verb buffer
      // Byte 13 is the end of the selector, so this covers the fixed fields as well as the header.
      EXPECT_EQ(buf[13], 0x5A);
    } else {
      EXPECT_EQ(sentBytes()[2], VB_ArchUpd);
    }
  }
}

TEST_F(ArchiveVerbs, DescriptionsAndCodePages) {
  level(3, 1, 2, 1);
  s_->sessSetUChar(s_, SA_SERVERCP, CP_EBCDIC);
  // ArchUpd: the description in the server code page, the second text with
  // wildcards only.
  ASSERT_EQ(cuArchUpd(s_, 0, 0, "A", nullptr, 0, "A*", 8), 0);
  // On an EBCDIC session the description 'A' becomes 0xC1, while the second text keeps its 'A'.
  // The length 0x1D is 26 + 1 + 2.
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x1D, 0x8A, 0xA5}, zeros(8), u16(8), ref(0, 1), zeros(4), ref(1, 2),
                              {0xC1, 'A', 0x18}}));
  // ArchIns: the description as it is, the owner converted.
  TestSpec t;
  t.fsID = 3;
  t.hl = "\\D";
  t.ll = "\\F";
  ASSERT_EQ(cuArchIns(s_, asSpec(&t), 1, 4, 5, "A", "A", nullptr, 0, 10, 0, 1), 0);
  // The call passes mgmtClass 4 before copyGroup 5, but the wire has copyGroup first. The length
  // 0x35 is 47 + 6.
  EXPECT_EQ(sentBytes(), cat({{0x00, 0x35, 0x89, 0xA5}, u32(3), {0x01}, ref(0, 3), ref(3, 1), u32(5), u32(4), ref(4, 1),
                              ref(5, 1), ref(6, 0), u32(0), u32(10), {0x00, 0x01}, text("\\D\\F"), {0xC1, 'A'}}));
  // A missing owner and description are empty texts.
  ASSERT_EQ(cuArchIns(s_, asSpec(&t), 1, 4, 5, nullptr, nullptr, nullptr, 0, 0, 0, 1), 0);
  Bytes v = sentBytes();
  // Bytes 25 to 36 hold the owner, description and attribute references. Each has offset 4, just
  // past the names, and length 0.
  EXPECT_EQ(Bytes(v.begin() + 25, v.begin() + 37), cat({ref(4, 0), ref(4, 0), ref(4, 0)}));
}

TEST_F(ArchiveVerbs, ArchQryWithoutOwnerOrDescription) {
  TestSpec t;
  t.fsID = 3;
  t.hl = "\\d";
  t.ll = "*";
  const DateTime lo = dt(2001, 1, 1), hi = dt(2002, 2, 2), min = dt(0, 0, 0), max = dt(65535, 0, 0);
  ASSERT_EQ(cuArchQry(s_, "n", asSpec(&t), 1, 0, 0, nullptr, 1, &lo, &hi, &min, &max, nullptr), 0);
  Bytes v = sentBytes();
  // The length 0x48 is 67 + 5: "N", then "\D\", then 0x18. The delimiter counts with hl, so its
  // reference is (1,3).
  EXPECT_EQ(hex(v), hex(cat({{0x00, 0x48, 0x46, 0xA5}, ref(0, 1), u32(3), {0x01}, ref(1, 3), ref(4, 1), u32(0),
                              u32(0), ref(5, 0), {0x01}, dateBytes(lo), dateBytes(hi), dateBytes(min), dateBytes(max),
                              ref(5, 0), {0x00}, text("N\\D\\"), {0x18}})));
  vbArchQry r;
  ASSERT_EQ(vbReadArchQry(v.data(), v.size(), &r), 0);
  // The reader gives the delimiter back to ll.
  EXPECT_EQ(str(r.name.hl), "\\D");
  EXPECT_EQ(str(r.name.ll), "\\\x18");
  EXPECT_TRUE(same(r.upper2, max));
  // The description pattern: wildcards, not the code page.
  s_->sessSetUChar(s_, SA_SERVERCP, CP_EBCDIC);
  ASSERT_EQ(cuArchQry(s_, "n", asSpec(&t), 1, 0, 0, nullptr, 0, &lo, &hi, &min, &max, "B?"), 0);
  v = sentBytes();
  // The description is written last, so it ends the verb. Its 'B' stays unconverted despite the
  // EBCDIC session.
  EXPECT_EQ(Bytes(v.end() - 2, v.end()), (Bytes{'B', 0x19}));
}

}  // namespace
