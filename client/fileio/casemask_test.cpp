#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fiotest.h"
#include "fspec.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CaseMask : public fiotest::FioTest {
 protected:
  void TearDown() override {
    hostSetCodePages(0, 0);
    psInitCodePage();
    nlStrTableFill();
    FioTest::TearDown();
  }
  static Bytes mask(std::string& name) {
    uint8_t m[FM_CASEMASK_MAX] = {};
    size_t n = 0;
    EXPECT_EQ(fmGetCaseMask(name.data(), m, sizeof m, &n), 0);
    return Bytes(m, m + n);
  }
};

// The bytes the server stores, written from the layout: marker in bits 0-1,
// then one bit per letter from bit 2 on, set for lower case.
TEST_F(CaseMask, Vectors) {
  struct Case {
    const char* name;
    Bytes mask;
    const char* upper;
  } cases[] = {
      {"ABC", {0x00}, "ABC"},
      {"abc", {0x02}, "ABC"},
      {"aBc", {0x15}, "ABC"},
      {"123", {0x01}, "123"},
      {"", {0x01}, ""},
      {"Abcdefgh", {0xF9, 0x03}, "ABCDEFGH"},
      // The byte after bit 7 counts as soon as bit 7 is written.
      {"Abcdef", {0xF9, 0x00}, "ABCDEF"},
      {"Abcde", {0x79}, "ABCDE"},
      {"a.B-1_c", {0x15}, "A.B-1_C"},
      {"AbcdefghijklmN", {0xF9, 0x7F, 0x00}, "ABCDEFGHIJKLMN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = c.name;
    EXPECT_EQ(mask(name), c.mask);
    EXPECT_EQ(name, c.upper);
  }
}

TEST_F(CaseMask, RoundTrip) {
  for (const char* original : {"ABC", "abc", "aBc", "Program Files", "readme.TXT", "x1Y2z3", "AbcdefghijklmnopQ",
                               "__init__.py", "12345"}) {
    SCOPED_TRACE(original);
    std::string name = original;
    Bytes m = mask(name);
    fmApplyCaseMask(name.data(), m.data(), m.size());
    EXPECT_EQ(name, original);
  }
}

// A mask shorter than the name's letters (from a damaged server record)
// is read up to its own end, never beyond.
TEST_F(CaseMask, ShortMaskStopsAtItsEnd) {
  std::string name = "ABCDEFGHIJ";
  uint8_t m[1] = {0xFD};  // mixed, letters 1 to 6 lower
  fmApplyCaseMask(name.data(), m, 1);
  EXPECT_EQ(name, "abcdefGHIJ");
  std::string same = "ABC";
  fmApplyCaseMask(same.data(), m, 0);
  EXPECT_EQ(same, "ABC");
  uint8_t marker3 = 0x03;
  fmApplyCaseMask(same.data(), &marker3, 1);
  EXPECT_EQ(same, "ABC");
}

TEST_F(CaseMask, MaskThatDoesNotFitIsRefused) {
  std::string name = "Abcdefgh";
  uint8_t m[1] = {0xEE};
  size_t n = 77;
  EXPECT_EQ(fmGetCaseMask(name.data(), m, sizeof m, &n), 113);
  EXPECT_EQ(m[0], 0xEE);
  EXPECT_EQ(n, 77u);
  std::string longName(2100, 'a');
  longName[0] = 'A';
  uint8_t big[512];
  EXPECT_EQ(fmGetCaseMask(longName.data(), big, sizeof big, &n), 113);  // over 255 bytes
}

// A double-byte character takes no bit and makes the mask mixed; its trail
// byte is never taken for a letter.
TEST_F(CaseMask, DoubleByteCharacters) {
  hostSetCodePages(932, 932);
  ASSERT_EQ(psInitCodePage(), NLS_CP_CLASS_MBCS);
  nlStrTableFill();
  std::string name = "a\x83\x61" "b";  // a, a character whose trail byte is 'a', b
  Bytes m = mask(name);
  EXPECT_EQ(m, Bytes({0x0D}));
  EXPECT_EQ(name, "A\x83\x61" "B");
  fmApplyCaseMask(name.data(), m.data(), m.size());
  EXPECT_EQ(name, "a\x83\x61" "b");
  std::string upperOnly = "\x83\x61" "X";
  EXPECT_EQ(mask(upperOnly), Bytes({0x01}));
}

}  // namespace
