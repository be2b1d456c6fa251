// The character buffer and the tokenizer.
#include "cgstring.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "codepagetest.h"
#include "nlsstr.h"
#include "orva/host.h"

namespace {

class CgStringTest : public orva::test::CodePageTest {};

// ---- buffer ----

TEST_F(CgStringTest, NewBufferIsEmpty) {
  DFccStringBuffer b(16);
  EXPECT_EQ(b.cap, 16);
  EXPECT_EQ(b.len, 0);
  EXPECT_EQ(b.length(), 0);
  EXPECT_STREQ(b.text, "");
  EXPECT_EQ(b.spare, nullptr);
  EXPECT_STREQ(b.toString().text(), "");
}

TEST_F(CgStringTest, AppendGrowsByDoublingPlusOne) {
  struct Case {
    int cap;
    std::vector<std::string> pieces;
    int wantCap;
  };
  // An append needs the total length plus 1. In the last row "ab" needs 3 bytes and fits in 4,
  // "cd" needs 5 and takes the block to 9, and "efgh" needs exactly those 9.
  const Case cases[] = {
      // 8 -> 17 is still below 21 bytes, so once more: 35.
      {8, {"0123456789abcdefghij"}, 35},
      {8, {"1234567"}, 8},          // text and terminator just fit
      {8, {"12345678"}, 17},        // one byte more
      {1, {"a", "b", "c"}, 7},      // 1 -> 3 -> 7
      {4, {"ab", "cd", "efgh"}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    DFccStringBuffer b(c.cap);
    std::string want;
    for (const std::string& p : c.pieces) {
      // A failed append ends the test here, because want would no longer match the buffer.
      ASSERT_EQ(b.append(p.c_str()), 1);
      want += p;
    }
    EXPECT_EQ(b.cap, c.wantCap);
    EXPECT_EQ(b.length(), (int)want.size());
    EXPECT_STREQ(b.text, want.c_str());
    EXPECT_STREQ(b.toString().text(), want.c_str());
  }
}

TEST_F(CgStringTest, ReserveKeepsTheTextAndNeverShrinks) {
  DFccStringBuffer b(4);
  ASSERT_EQ(b.append("abc"), 1);
  // Only compared before the first growth, since reserve(10) frees this block.
  char* before = b.text;
  EXPECT_EQ(b.reserve(4), 1);
  EXPECT_EQ(b.text, before) << "enough room: nothing moves";
  EXPECT_EQ(b.reserve(2), 1);
  EXPECT_EQ(b.cap, 4);
  EXPECT_EQ(b.reserve(10), 1);
  EXPECT_EQ(b.cap, 19);  // 4 -> 9 -> 19
  EXPECT_STREQ(b.text, "abc");
}

TEST_F(CgStringTest, WhatAWriterPutsIntoDataIsMeasured) {
  DFccStringBuffer b(32);
  ASSERT_EQ(b.append("old"), 1);
  char* block = b.data();
  // Read from the field, because length() would measure the text and replace the -1.
  EXPECT_EQ(b.len, -1);
  std::strcpy(block, "C:\\Program Files\\x");
  EXPECT_EQ(b.length(), 18);
  EXPECT_EQ(b.cap, 32);
  // Lands behind the 18 measured bytes, not behind the 3 of "old". 18 + 1 + 1 = 20 bytes fit in
  // 32, so the block stays where it is.
  ASSERT_EQ(b.append("y"), 1);
  EXPECT_STREQ(b.text, "C:\\Program Files\\xy");
  EXPECT_STREQ(b.toString().text(), "C:\\Program Files\\xy");
  // toString after data() measures too.
  std::strcpy(b.data(), "short");
  DFccString s = b.toString();
  EXPECT_STREQ(s.text(), "short");
  // The field itself shows that toString() stored the new length.
  EXPECT_EQ(b.len, 5);
}

using CgStringDeathTest = CgStringTest;

TEST_F(CgStringDeathTest, BufferMisuseEndsTheProgram) {
  // In this style googletest starts the test program anew for the death statement instead of only
  // forking it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is searched for in stderr, where classAssert() writes its report before it aborts.
  EXPECT_DEATH(DFccStringBuffer b(0), "Assertion failed: cap > 0, file DFccStringBuffer");
  EXPECT_DEATH(DFccStringBuffer b(-3), "cap > 0");
  // A writer that filled the whole block without a terminator went past it.
  EXPECT_DEATH(
      {
        DFccStringBuffer b(4);
        std::memset(b.data(), 'x', 4);
        b.length();
      },
      "length < cap");
}

// ---- tokenizer ----

std::vector<std::string> tokens(const char* text, const char* delims, int returnDelims) {
  // Needs a name of its own: the tokenizer keeps the address of src, while the delimiters may be a
  // temporary because it holds its own DFccString for them.
  DFccString src(text);
  DFccStringTokenizer t(src, DFccString(delims), returnDelims);
  std::vector<std::string> out;
  // The guard bounds the loop, so a tokenizer that stopped advancing gives a wrong list instead of
  // a hang.
  for (int guard = 0; t.hasMoreTokens() && guard < 100; ++guard) out.emplace_back(t.nextToken().text());
  return out;
}

TEST_F(CgStringTest, TokenizerSplits) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* text;
    const char* delims;
    int returnDelims;
    V want;
  };
  // In "a,, ;b" the call that returns "a" also skips the four delimiters behind it, so the next
  // one starts at "b". With ",,," the constructor already reaches the end and no token is asked
  // for.
  const Case cases[] = {
      {"plain", "a,b,c", ",", 0, V{"a", "b", "c"}},
      {"leading delimiters skipped", ",,a,b", ",", 0, V{"a", "b"}},
      {"runs are one separator", "a,, ;b", ", ;", 0, V{"a", "b"}},
      {"trailing delimiters", "a,b,,", ",", 0, V{"a", "b"}},
      {"only delimiters", ",,,", ",", 0, V{}},
      {"empty", "", ",", 0, V{}},
      {"no delimiter in text", "abc", ",", 0, V{"abc"}},
      {"delimiters come back", "a,b", ",", 1, V{"a", ",", "b"}},
      {"each delimiter alone", ",a,,b", ",", 1, V{",", "a", ",", ",", "b"}},
      {"several kinds", "x=1 y", "= ", 1, V{"x", "=", "1", " ", "y"}},
      {"no delimiters at all", "a b", "", 0, V{"a b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokens(c.text, c.delims, c.returnDelims), c.want);
  }
}

TEST_F(CgStringTest, TokenizerWalksDoubleByteCharacters) {
  useCodePage(932);
  // "\x82\x5C" is one character whose trail byte is a backslash: it is no
  // delimiter and is never cut.
  using V = std::vector<std::string>;
  // After "a" one backslash is skipped and the cursor stands on 0x82. nextChar() then steps over
  // both bytes to "b", so the 0x5C is not compared. The literal is split before "b" because b is a
  // hex digit and would be read as part of the escape.
  EXPECT_EQ(tokens("a\\\x82\x5C" "b\\c", "\\", 0), (V{"a", "\x82\x5C" "b", "c"}));
  // A double-byte delimiter counts by its first byte.
  EXPECT_EQ(tokens("x\x82\xA0y", "\x82\xA0", 1), (V{"x", "\x82\xA0", "y"}));
}

TEST_F(CgStringTest, NextTokenAtTheEndIsEmpty) {
  DFccString src("a");
  DFccStringTokenizer t(src, DFccString(","), 0);
  EXPECT_EQ(t.hasMoreTokens(), 1);
  EXPECT_STREQ(t.nextToken().text(), "a");
  EXPECT_EQ(t.hasMoreTokens(), 0);
  // At the end start and stop are the same, so the token has length 0 and the cursor does not
  // move.
  DFccString end = t.nextToken();
  ASSERT_NE(end.buf, nullptr);
  EXPECT_STREQ(end.text(), "");
  EXPECT_EQ(t.source, &src);
}

TEST_F(CgStringDeathTest, TokenizerNeedsASourceBody) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DFccString none;
  EXPECT_DEATH(DFccStringTokenizer t(none, DFccString(","), 0),
               "Assertion failed: str.buf != NULL, file DFccStringTokenizer");
  // hasMoreTokens() answers 0 for a null pos, but nextToken() asserts. The public field is set by
  // hand to get there.
  DFccString src("a");
  EXPECT_DEATH(
      {
        DFccStringTokenizer t(src, DFccString(","), 0);
        t.pos = nullptr;
        t.nextToken();
      },
      "pos != NULL");
}

}  // namespace
