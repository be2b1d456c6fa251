// The string members of the set-up program: parts, joins, searches, case.
#include <gtest/gtest.h>
#include <climits>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "dfcc.h"
#include "codepagetest.h"
#include "nlsstr.h"
#include "orva/host.h"

namespace {

class DFccStrTest : public orva::test::CodePageTest {};

// On 932 "\x82\xA0" (A) and "\x82\xA2" (I) are characters of two bytes.
#define DA "\x82\xA0"
// As separate literals, the hex escapes end with each macro, so a letter such as "a" in the next
// literal can't be read as another hex digit.
#define DI "\x82\xA2"

TEST_F(DFccStrTest, PartOfATextBySkipAndCount) {
  struct Case {
    const char* name;
    unsigned cp;
    const char* text;
    int skip, count;
    const char* want;
    // -1 where the cut ran to the end of the text and nothing was counted; otherwise the number of
    // characters actually taken.
    int wantCount;  // the body's character count
  };
  const Case cases[] = {
      {"middle", 1252, "abcdef", 1, 3, "bcd", 3},
      {"rest", 1252, "abcdef", 2, -1, "cdef", -1},
      {"whole", 1252, "abcdef", 0, -1, "abcdef", -1},
      {"count past the end", 1252, "abc", 1, 10, "bc", 2},
      {"skip to the end", 1252, "abc", 3, -1, "", -1},
      {"skip past the end", 1252, "abc", 7, -1, "", -1},
      {"none taken", 1252, "abc", 1, 0, "", 0},
      {"double-byte skip", 932, "a" DA DI "z", 2, -1, DI "z", -1},
      {"double-byte count", 932, DA DI "z", 0, 2, DA DI, 2},
      {"1252 bytes are characters", 1252, "a" DA DI "z", 2, 2, "\xA0\x82", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useCodePage(c.cp);
    // In "count past the end", skip 1 and count 10 on "abc" take only "bc", so the body records 2,
    // not 10. In the last case each byte is a character, so skipping 2 lands in the middle of what
    // 932 would read as one pair.
    DFccString s(c.text, c.skip, c.count);
    ASSERT_NE(s.buf, nullptr);
    EXPECT_STREQ(s.text(), c.want);
    EXPECT_EQ(s.buf->length, (int)std::strlen(c.want));
    EXPECT_EQ(s.buf->charCount, c.wantCount);
    EXPECT_EQ(s.buf->ref.load(), 1);
    DFccString whole(c.text);
    DFccString sub = whole.substring(c.skip, c.count);
    EXPECT_STREQ(sub.text(), c.want) << "substring is the same cut";
  }
  // Without a text there is no body at all, unlike a skip past the end, which gives an empty one.
  DFccString none(nullptr, 0, -1);
  EXPECT_EQ(none.buf, nullptr);
}

TEST_F(DFccStrTest, CharAtGivesTheFirstByteOfACharacter) {
  useCodePage(932);
  DFccString s("a" DA "z");
  EXPECT_EQ(s.charAt(0), 'a');
  EXPECT_EQ(s.charAt(1), '\x82');
  EXPECT_EQ(s.charAt(2), 'z') << "index 2 is past the two-byte character";
  EXPECT_EQ(s.charAt(3), 0);
  // Any index past the end reads the terminator, while a negative one returns 0 before any
  // stepping.
  EXPECT_EQ(s.charAt(99), 0);
  EXPECT_EQ(s.charAt(-1), 0);
}

TEST_F(DFccStrTest, JoiningSharesWhenTheRightSideIsEmpty) {
  DFccString a("left");
  // Has a body of length 0. A string without a body would end the program in operator+ instead.
  DFccString empty("");
  DFccString r1 = a + empty;
  EXPECT_EQ(r1.buf, a.buf);
  DFccString r2 = a + "";
  EXPECT_EQ(r2.buf, a.buf);
  DFccString r3 = a + static_cast<const char*>(nullptr);
  EXPECT_EQ(r3.buf, a.buf);
  // One reference each for a, r1, r2 and r3: adding an empty string, an empty text or a null
  // pointer copies nothing.
  EXPECT_EQ(a.buf->ref.load(), 4);

  DFccString b("+right");
  DFccString j = a + b;
  EXPECT_NE(j.buf, a.buf);
  EXPECT_STREQ(j.text(), "left+right");
  // 4 bytes of "left" and 6 of "+right"; the terminator isn't counted.
  EXPECT_EQ(j.buf->length, 10);
  DFccString k = a + "\\x";
  EXPECT_STREQ(k.text(), "left\\x");
  EXPECT_STREQ(a.text(), "left") << "the operands stay as they were";

  // The C text in front: always a body of its own, even with nothing to add.
  DFccString f = "" + a;
  EXPECT_NE(f.buf, a.buf);
  EXPECT_STREQ(f.text(), "left");
  DFccString g = "pre-" + a;
  EXPECT_STREQ(g.text(), "pre-left");
  EXPECT_EQ(g.buf->length, 8);
  DFccString h = "x" + empty;
  EXPECT_STREQ(h.text(), "x");
}

TEST_F(DFccStrTest, CompareNoCase) {
  DFccString a("Program Files");
  DFccString b("PROGRAM files");
  DFccString c("Program");
  EXPECT_EQ(a.compareNoCase(b), 0);
  EXPECT_EQ(a.compareNoCase(a), 0);
  // "Program" is a prefix of the longer text, so the shorter one sorts first whichever side it is
  // on.
  EXPECT_GT(a.compareNoCase(c), 0);
  EXPECT_LT(c.compareNoCase(a), 0);
  EXPECT_NE(a.compare(b), 0) << "the plain comparison minds case";
}

TEST_F(DFccStrTest, LastIndexOf) {
  struct Case {
    const char* name;
    unsigned cp;
    const char* text;
    const char* pattern;
    // The last start position tried, itself included: with the backslash at 6, upTo 6 finds it and
    // upTo 5 falls back to the one at 2.
    int upTo;
    int want;
  };
  const Case cases[] = {
      {"last backslash", 1252, "c:\\dir\\file", "\\", 10, 6},
      {"up to before the last", 1252, "c:\\dir\\file", "\\", 5, 2},
      {"up to exactly the match", 1252, "c:\\dir\\file", "\\", 6, 6},
      {"none", 1252, "abc", "\\", 2, -1},
      {"longer pattern", 1252, "abcabc", "bc", 5, 4},
      {"pattern needs room", 1252, "abcab", "abc", 4, 0},
      {"no case", 1252, "a.TXT.txt", "TXT", 8, 6},
      {"empty pattern", 1252, "abc", "", 2, 2},
      {"empty pattern past the end", 1252, "abc", "", 7, 7},
      {"negative upTo", 1252, "abc", "a", -1, -1},
      {"double-byte positions", 932, DA "\\" DI "\\z", "\\", 4, 3},
      {"trail byte is no match", 932, DA "x", "\xA0", 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useCodePage(c.cp);
    DFccString s(c.text);
    // In "pattern needs room", position 3 holds only "ab", too short for "abc", so the match at 0
    // stands. In "double-byte positions", each pair is one position, which puts the second
    // backslash at 3 although it is byte 5. The lone trail byte isn't found because the walk
    // visits only the first byte of each character.
    EXPECT_EQ(s.lastIndexOf(DFccString(c.pattern), c.upTo), c.want);
  }
  // The edge the callers use: a one-character pattern up to length - 1.
  DFccString path("a\\b\\c");
  // The length is 5, so positions 0 to 4 are tried. The pattern literal is converted to a
  // temporary string for the call.
  EXPECT_EQ(path.lastIndexOf("\\", path.length() - 1), 3);
}

TEST_F(DFccStrTest, EndsWith) {
  struct Case {
    unsigned cp;
    const char* text;
    const char* suffix;
    int want;
  };
  const Case cases[] = {
      {1252, "bxmsched.log", ".log", 1},
      {1252, "bxmsched.log", ".LOG", 0},
      {1252, "log", "a.log", 0},
      {1252, "abc", "", 1},
      {1252, "", "", 1},
      {1252, "abc", "abc", 1},
      {1252, "abc", "ab", 0},
      // By characters: the suffix of one double-byte character.
      {932, "a" DA DI, DI, 1},
      {932, "a" DA DI, "\xA2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.suffix);
    useCodePage(c.cp);
    DFccString s(c.text);
    // Unlike lastIndexOf, this comparison minds case, so ".LOG" fails. A suffix longer than the
    // text gives a negative difference and returns 0 before any comparison.
    EXPECT_EQ(s.endsWith(DFccString(c.suffix)), c.want);
  }
}

TEST_F(DFccStrTest, ToLowerMakesANewBody) {
  DFccString a("MiXeD 1\\PATH");
  DFccString l = a.toLower();
  // Lower-casing works in place, so it needs its own copy; on a shared body it would change the
  // text of a as well.
  EXPECT_NE(l.buf, a.buf);
  EXPECT_STREQ(l.text(), "mixed 1\\path");
  EXPECT_STREQ(a.text(), "MiXeD 1\\PATH");
  EXPECT_EQ(l.buf->ref.load(), 1);
}

TEST_F(DFccStrTest, FromIntAndTheTextPointer) {
  struct Case {
    int value;
    const char* want;
  };
  // INT_MIN gives the longest text, 11 characters, and so tests the fixed block that fromInt
  // formats into.
  for (const Case& c : {Case{0, "0"}, Case{-17, "-17"}, Case{1500, "1500"}, Case{INT_MAX, "2147483647"},
                        Case{INT_MIN, "-2147483648"}}) {
    DFccString s = DFccString::fromInt(c.value);
    ASSERT_NE(s.buf, nullptr);
    // The cast goes through the conversion operator, which hands out the body's own text.
    EXPECT_STREQ(static_cast<const char*>(s), c.want);
    EXPECT_EQ(s.buf->length, (int)std::strlen(c.want));
    EXPECT_EQ(s.buf->charCount, -1);
  }
}

TEST_F(DFccStrTest, BodyConstructorsAndRecount) {
  // The limit of 3 bytes cuts the source short, and the character count is stored as passed in.
  DFccStringPriv* b = new DFccStringPriv("abcdef", 3, 3);
  EXPECT_STREQ(b->text, "abc");
  EXPECT_EQ(b->length, 3);
  EXPECT_EQ(b->charCount, 3);
  EXPECT_EQ(b->ref.load(), 1);
  EXPECT_EQ(b->spare, nullptr);
  // A shorter text: the rest is left for the caller, terminated at n.
  DFccStringPriv* c = new DFccStringPriv("ab", 5, -1);
  EXPECT_EQ(c->length, 5);
  EXPECT_EQ(c->text[5], '\0');
  EXPECT_STREQ(c->text, "ab");
  // Copies no terminator: the constructor zeroed everything after "ab", so byte 5 already ends the
  // text.
  std::memcpy(c->text + 2, "xyz", 3);
  EXPECT_STREQ(c->text, "abxyz");
  c->text[3] = '\0';
  // A deliberately wrong count, to show that recount discards the cached value instead of keeping
  // it.
  c->charCount = 9;
  c->recount();
  EXPECT_EQ(c->length, 3);
  EXPECT_EQ(c->charCount, -1);
  // The strings take over the two bodies and release them at the end of the test. A plain delete
  // would fail, as both counts are still 1.
  DFccString own(b), own2(c);
}

using DFccStrDeathTest = DFccStrTest;

TEST_F(DFccStrDeathTest, MembersNeedABody) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DFccString none;
  DFccString full("x");
  // The pattern is matched against stderr, where the assertion text is printed, so the wording of
  // each condition is part of what is tested.
  EXPECT_DEATH(none.charAt(0), "buf != NULL");
  EXPECT_DEATH(none + full, "buf && str.buf");
  EXPECT_DEATH(full + none, "buf && str.buf");
  EXPECT_DEATH(none + "x", "buf != NULL");
  EXPECT_DEATH("x" + none, "str2.buf != NULL");
  EXPECT_DEATH(none.compareNoCase(full), "buf && str.buf");
  EXPECT_DEATH(none.substring(0, 1), "buf != NULL");
  // The pattern is passed by value, so a string without a body is first copied and the check then
  // fails inside lastIndexOf.
  EXPECT_DEATH(full.lastIndexOf(none, 0), "buf && str.buf");
  EXPECT_DEATH(full.endsWith(none), "buf && suffix.buf");
  EXPECT_DEATH(none.toLower(), "buf != NULL");
  EXPECT_DEATH((void)static_cast<const char*>(none), "Assertion failed: buf != NULL, file DFccString");
  // These build or copy without asserting.
  DFccString copy(none);
  EXPECT_EQ(copy.buf, nullptr);
}

}  // namespace
