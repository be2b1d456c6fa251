/*
 * Checks the string table's slots, the format setters and the OEM/ANSI conversions under chosen
 * code pages. A test first fixes the pages with usePages, then calls the slots through t and
 * compares bytes, pointers or signs with worked-out results. The table, the code pages and the
 * test flags are process-wide, so the fixture refills the table before a test and puts all three
 * back after it. Pages must be set before text is handled, because the same bytes split into
 * different characters on 932 and on 1252.
 */
#include "nlsstr.h"
#include <gtest/gtest.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include "bxmem.h"
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"
#include "trace.h"

namespace {

class NlsStr : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    nlStrTableFill();
  }
  // The host's pages are reset before psInitCodePage runs, since that call fixes the process
  // pages; in the other order the last test's pages would stay in force for the next one.
  void TearDown() override {
    testFlags[TF_OEMNLSREPOS] = TestFlag{0, 0};
    testFlags[TF_ANSINLSREPOS] = TestFlag{0, 0};
    hostSetCodePages(0, 0);
    psInitCodePage();
    nlStrTableFill();
    HostTest::TearDown();
  }
  // ASSERT_EQ needs a void function and returns only from this helper: after a failure here the
  // calling test still runs on, with the failure recorded.
  static void usePages(unsigned acp, unsigned oemcp) {
    hostSetCodePages(acp, oemcp);
    ASSERT_EQ(psInitCodePage(), NLS_CP_CLASS_MBCS);
  }
  // The reference stays valid across nlStrTableInit and nlStrTableFill, as both rewrite the same
  // static record in place.
  nlsStrTable& t = *nlGetStrTable();
};

// Pairs the host's pages with the OEM page the process ends up using. 1252/437 gives 850 because
// 437 is neither the ANSI page nor 850, while 932/932 keeps 932 because the two are equal.
TEST_F(NlsStr, CodePageRule) {
  struct Case {
    unsigned acp, oem, processOem;
  } cases[] = {
      {1252, 437, 850}, {1252, 850, 850}, {932, 932, 932}, {1252, 1252, 1252}, {932, 437, 850}, {1250, 852, 850},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.acp << "/" << c.oem);
    usePages(c.acp, c.oem);
    EXPECT_EQ(psGetAnsiCodePage(), c.acp);
    EXPECT_EQ(psGetOemCodePage(), c.processOem);
  }
}

TEST_F(NlsStr, TableIsFilledAndClearable) {
  // 38 slots of 8-byte pointers after the data fields.
  constexpr size_t first = offsetof(nlsStrTable, strLen);
  // The count takes everything from strLen to the end of the record as slots, so data fields must
  // stay in front of strLen, and a new slot means changing 38 here and below.
  static_assert((sizeof(nlsStrTable) - first) / sizeof(void*) == 38);
  auto slotsSet = [&] {
    int set = 0;
    for (size_t off = first; off < sizeof(nlsStrTable); off += sizeof(void*)) {
      uintptr_t v;
      // Copying the bytes lets one loop test slots of different function types for null.
      std::memcpy(&v, reinterpret_cast<const char*>(&t) + off, sizeof v);
      set += v != 0;
    }
    return set;
  };
  EXPECT_EQ(slotsSet(), 38) << "usable before the catalogue's set-up";
  // From here until the refill every slot is null, so only data fields are read and no slot is
  // called.
  nlStrTableInit();
  EXPECT_EQ(slotsSet(), 0);
  EXPECT_EQ(t.codePageClass, 0);
  EXPECT_EQ(t.dateFormat[0], '\0');
  nlStrTableFill();
  EXPECT_EQ(slotsSet(), 38);
  EXPECT_EQ(t.codePageClass, NLS_CP_CLASS_MBCS);
  EXPECT_STREQ(t.dateFormat, "%m/%d/%Y");
  EXPECT_STREQ(t.timeFormat, "%H:%M:%S");
  EXPECT_EQ(t.dateSep, '/');
  EXPECT_EQ(t.timeSep, ':');
  EXPECT_EQ(t.noOpZero(), 0);
  EXPECT_EQ(t.noOpMinusOne(), -1);
}

TEST_F(NlsStr, CountsCharactersNotBytes) {
  usePages(932, 932);
  const char* s = "\x82\xA0\x95\x5Cx";  // two double-byte characters and 'x'
  EXPECT_EQ(t.strLen(s), 5u);
  EXPECT_EQ(t.strSafeLen(s), 5u);
  EXPECT_EQ(t.strCharCount(s), 3u);
  EXPECT_EQ(t.strCharCount("a\x82"), 2u) << "a lead byte before the terminator counts alone";
  EXPECT_EQ(t.strCharCount(nullptr), 0u);
  EXPECT_EQ(t.strSafeLen(nullptr), 0u);
  EXPECT_EQ(t.strIsEmpty(nullptr), 1);
  EXPECT_EQ(t.strIsEmpty(""), 1);
  EXPECT_EQ(t.strIsEmpty("a"), 0);
  usePages(1252, 850);
  EXPECT_EQ(t.strCharCount(s), 5u) << "single bytes on 1252";
}

TEST_F(NlsStr, LeadByteTest) {
  usePages(932, 932);
  // The literal is split because b is a hexadecimal digit and would otherwise be taken into the
  // \xA0 escape.
  const char* s = "a\x82\xA0" "b";
  // The walk visits offsets 0, 1, 3 and 4. Offset 2 is stepped over, hence answer 2; offset 4 is
  // the terminator, which is reached and is no lead byte; for 5 the walk meets the terminator
  // first and gives -1.
  struct Case {
    size_t n;
    int answer;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 0}, {5, -1}};
  for (const Case& c : cases) EXPECT_EQ(t.isLeadByteAt(s, c.n), c.answer) << c.n;
  EXPECT_EQ(t.isLeadByteAt("\x95", 0), 1) << "a lone lead byte is still a lead byte";
}

TEST_F(NlsStr, DateFormats) {
  struct Case {
    int n;
    const char* format;
    char sep;
  } cases[] = {
      {0, "%m/%d/%Y", '/'}, {1, "%m/%d/%Y", '/'}, {2, "%d-%m-%Y", '-'},
      {3, "%Y-%m-%d", '-'}, {4, "%d.%m.%Y", '.'}, {5, "%Y.%m.%d", '.'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.setDateFormat(c.n), 0);
    EXPECT_STREQ(t.dateFormat, c.format) << c.n;
    EXPECT_EQ(t.dateSep, c.sep) << c.n;
  }
  // Numbers 6 and -1 lie outside the format list, so the copy is skipped and the separator is
  // taken again from the kept text, giving '-'.
  t.setDateFormat(3);
  t.setDateFormat(6);
  t.setDateFormat(-1);
  EXPECT_STREQ(t.dateFormat, "%Y-%m-%d") << "other numbers keep the format";
  EXPECT_EQ(t.dateSep, '-');
}

TEST_F(NlsStr, TimeFormats) {
  struct Case {
    int n;
    const char* format;
    char sep;
    const char* am;
    const char* pm;
  } cases[] = {
      {4, "%I:%M:%S%p", ':', "AM", "PM"}, {1, "%H:%M:%S", ':', "", ""}, {2, "%H,%M,%S", ',', "", ""},
      {3, "%H.%M.%S", '.', "", ""},       {0, "%H:%M:%S", ':', "", ""},
  };
  // The 12-hour format comes first so that the empty texts expected of the next case prove that AM
  // and PM were cleared, not merely never set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(t.setTimeFormat(c.n), 0);
    EXPECT_STREQ(t.timeFormat, c.format);
    EXPECT_EQ(t.timeSep, c.sep);
    EXPECT_STREQ(t.amText, c.am);
    EXPECT_STREQ(t.pmText, c.pm);
  }
  t.setTimeFormat(2);
  t.setTimeFormat(5);
  EXPECT_STREQ(t.timeFormat, "%H,%M,%S");
  // A kept 12-hour format keeps its texts: times must stay distinguishable.
  t.setTimeFormat(4);
  // The setter clears both texts before it looks at the number, then restores them because the
  // kept format is still the 12-hour one.
  t.setTimeFormat(9);
  EXPECT_STREQ(t.timeFormat, "%I:%M:%S%p");
  EXPECT_STREQ(t.amText, "AM");
  EXPECT_STREQ(t.pmText, "PM");
}

// A path whose double-byte character has the backslash's code as its trail
// byte: "C:\" + 0x95 0x5C + "\x".
const char kPath[] = "C:\\\x95\x5C\\x";

TEST_F(NlsStr, TrailByteIsNoBackslash) {
  usePages(932, 932);
  // Offsets on page 932: C 0, colon 1, backslash 2, the double-byte character 3 and 4, backslash
  // 5, x 6, terminator 7. Offset 4 holds 0x5C but is never the start of a character.
  const char* s = kPath;
  EXPECT_EQ(t.strChr(s + 3, '\\'), s + 5);
  EXPECT_EQ(t.strRChr(s, '\\'), s + 5);
  EXPECT_EQ(t.strNextChar(s + 3), s + 5);
  EXPECT_EQ(t.strPrevChar(s, s + 5), s + 3);
  EXPECT_EQ(t.strPrevChar(s, s + 4), s + 3) << "inside a character: its start";
  EXPECT_EQ(t.strCSpn(s + 3, "\\"), 2u);
  EXPECT_EQ(t.strPBrk(s + 3, "\\/"), s + 5);
  EXPECT_EQ(t.strStr(s, "\\x"), s + 5);
  // Bytes 4 and 5 are both 0x5C, yet the search moves from offset 3 straight to 5 and so never
  // tries a match at 4.
  EXPECT_EQ(t.strStr(s, "\\\\"), nullptr) << "0x5C 0x5C only across a character";
  EXPECT_EQ(t.strChr(s, 0x955C), s + 3) << "a double-byte character by its code";
  // The code is compared before the end is tested, so searching for 0 finds the terminator, as
  // strchr does.
  EXPECT_EQ(t.strChr(s, 0), s + 7);
  EXPECT_EQ(t.strChr(s, 'z'), nullptr);
  // strTok writes zeros over the delimiters, so it works on a copy; sizeof takes the terminator
  // along.
  char buf[sizeof kPath];
  std::memcpy(buf, kPath, sizeof kPath);
  EXPECT_STREQ(t.strTok(buf, "\\"), "C:");
  EXPECT_STREQ(t.strTok(nullptr, "\\"), "\x95\x5C");
  EXPECT_STREQ(t.strTok(nullptr, "\\"), "x");
  EXPECT_EQ(t.strTok(nullptr, "\\"), nullptr);
  // The same bytes on 1252 are single characters.
  usePages(1252, 850);
  EXPECT_EQ(t.strRChr(s, '\\'), s + 5);
  EXPECT_EQ(t.strChr(s + 3, '\\'), s + 4);
  EXPECT_EQ(t.strNextChar(s + 3), s + 4);
}

TEST_F(NlsStr, StepsAndLengths) {
  usePages(932, 932);
  const char* s = "a\x82\xA0";
  EXPECT_EQ(t.strNextChar(s), s + 1);
  EXPECT_EQ(t.strNextChar(s + 1), s + 3);
  EXPECT_EQ(t.strNextChar(s + 3), nullptr);
  EXPECT_EQ(t.strNextChar(nullptr), nullptr);
  const char* lone = "\x82";
  EXPECT_EQ(t.strNextChar(lone), lone + 1) << "one byte for an invalid character";
  EXPECT_EQ(t.strPrevChar(s, s + 3), s + 1);
  EXPECT_EQ(t.strPrevChar(s, s + 1), s);
  EXPECT_EQ(t.strPrevChar(s, s), nullptr);
  EXPECT_EQ(t.strCharLen(s), 1);
  EXPECT_EQ(t.strCharLen(s + 1), 2);
  EXPECT_EQ(t.strCharLen(lone), 1);
  EXPECT_EQ(t.strCharLen(nullptr), 0);
  EXPECT_EQ(t.strIsSingleByte("abc"), 1);
  EXPECT_EQ(t.strIsSingleByte(s), 0);
  EXPECT_EQ(t.isSpace(' '), 1);
  EXPECT_EQ(t.isSpace('\t'), 1);
  EXPECT_EQ(t.isSpace('a'), 0);
  // Codes above 0xFF are split into lead and trail byte and converted through the ANSI page, so
  // this result depends on 932 being set: 0x8140 becomes U+3000.
  EXPECT_EQ(t.isSpace(0x8140), 1) << "the ideographic space";
  EXPECT_EQ(t.isSpace(0x82A0), 0);
  usePages(1252, 850);
  EXPECT_EQ(t.strIsSingleByte(s), 1);
}

TEST_F(NlsStr, CompareByCharacters) {
  usePages(932, 932);
  // Half-width katakana 0xB1 is a smaller code than the pair 0x81 0x40,
  // though its byte is larger.
  EXPECT_LT(t.strCmp("\xB1", "\x81\x40"), 0);
  EXPECT_GT(t.strCmp("\x81\x40", "\xB1"), 0);
  EXPECT_EQ(t.strCmp("\x82\xA0x", "\x82\xA0x"), 0);
  EXPECT_LT(t.strCmp("ab", "abc"), 0);
  EXPECT_EQ(t.strNCmp("\x82\xA0X", "\x82\xA0Y", 1), 0) << "n counts characters";
  EXPECT_LT(t.strNCmp("\x82\xA0X", "\x82\xA0Y", 2), 0);
  EXPECT_EQ(t.strNICmp("\x82\xA0x", "\x82\xA0X", 2), 0);
  EXPECT_NE(t.strICmp("\x82\x81", "\x82\x60"), 0) << "double-byte letters are not folded";
  usePages(1252, 850);
  EXPECT_EQ(t.strICmp("ABC\xC9", "abc\xE9"), 0);  // É and é
  // The direction of folding shows here: '_' is 0x5F, below 'a' at 0x61 but above 'A' at 0x41, so
  // folding to upper case would turn the sign round.
  EXPECT_LT(t.strICmp("_", "A"), 0) << "letters fold to lower case";
  EXPECT_GT(t.strICmp("b", "A"), 0);
  EXPECT_EQ(t.strNICmp("abcX", "ABCY", 3), 0);
}

// Characters both strings share are stepped over whole: what follows
// them compares by character code under the table in use, and folding
// still applies to letters only.
TEST_F(NlsStr, SharedPrefixKeepsCharactersWhole) {
  // Marks the cases that go to the slots without a length; any other n goes to the counted ones.
  constexpr size_t kAll = (size_t)-1;
  struct Case {
    unsigned acp;
    bool fold;
    // Counts characters, not bytes: with n 2 the two shared pairs, four bytes, use up the count
    // and the result is 0, while n 3 reaches X against Y.
    size_t n;
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {932, false, kAll, "\x82\xA0\xB1", "\x82\xA0\x81\x40", -1},  // code order, not byte order
      {932, false, kAll, "\x82\x61", "\x82\xA0", -1},              // same lead, trails differ
      {932, false, kAll, "x\x82", "x\x82\x40", -1},                // a lone lead byte before the end
      {932, false, kAll, "ab\x82", "ab\x82", 0},
      {932, true, kAll, "\x8A\x61", "\x8A\x41", 1},          // a trail byte is no letter
      {932, true, kAll, "\x81\x81" "a", "\x81\x81" "B", -1},  // the trail is itself a lead value
      {932, true, kAll, "\x82\xA0" "A", "\x82\xA0" "a", 0},
      {932, false, 2, "\x82\xA0\x82\xA0X", "\x82\xA0\x82\xA0Y", 0},
      {932, false, 3, "\x82\xA0\x82\xA0X", "\x82\xA0\x82\xA0Y", -1},
      {1252, true, kAll, "\x82\x41", "\x82\x61", 0},  // no lead bytes: each byte is a character
      {1252, false, kAll, "\x82\x41", "\x82\x61", -1},
      {1252, true, kAll, "caf\xC9", "caf\xE9", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.acp) + " \"" + c.a + "\" \"" + c.b + "\" n=" + std::to_string(c.n));
    usePages(c.acp, c.acp == 932 ? 932 : 850);
    int ab = c.fold ? (c.n == kAll ? t.strICmp(c.a, c.b) : t.strNICmp(c.a, c.b, c.n))
                    : (c.n == kAll ? t.strCmp(c.a, c.b) : t.strNCmp(c.a, c.b, c.n));
    // The same pair the other way round must give the opposite sign, which catches a shortcut that
    // treats its two sides differently.
    int ba = c.fold ? (c.n == kAll ? t.strICmp(c.b, c.a) : t.strNICmp(c.b, c.a, c.n))
                    : (c.n == kAll ? t.strCmp(c.b, c.a) : t.strNCmp(c.b, c.a, c.n));
    EXPECT_EQ((ab > 0) - (ab < 0), c.sign);
    EXPECT_EQ((ba > 0) - (ba < 0), -c.sign);
  }
}

TEST_F(NlsStr, CaseFolding) {
  usePages(932, 932);
  // Full-width a (0x82 0x81) and a kanji with trail byte 'a' (0x8A 0x61)
  // stay as they are.
  char s[] = "ab\x82\x81\x8A\x61z";
  EXPECT_EQ(t.strUpr(s), s);
  EXPECT_STREQ(s, "AB\x82\x81\x8A\x61Z");
  t.strLwr(s);
  EXPECT_STREQ(s, "ab\x82\x81\x8A\x61z");
  EXPECT_EQ(t.toUpperChar(0x8281), 0x8281u);
  EXPECT_EQ(t.isAlpha(0x8281), 0);
  usePages(1252, 850);
  char e[] = "\xE9t\xE9 \xFF";  // été ÿ
  t.strUpr(e);
  // The capital of 0xFF is 0x9F on page 1252, not the byte 0x20 below it as with 0xE9 and 0xC9, so
  // plain arithmetic on the byte would fail here.
  EXPECT_STREQ(e, "\xC9T\xC9 \x9F");
  t.strLwr(e);
  EXPECT_STREQ(e, "\xE9t\xE9 \xFF");
  EXPECT_EQ(t.toUpperChar(0xE9), 0xC9u);
  EXPECT_EQ(t.toLowerChar('Q'), (unsigned)'q');
  EXPECT_EQ(t.isAlpha(0xE9), 1);
  EXPECT_EQ(t.isAlpha('3'), 0);
  EXPECT_EQ(t.isLower(0xE9), 1);
  EXPECT_EQ(t.isUpper(0xE9), 0);
  EXPECT_EQ(t.isUpper(0xC9), 1);
  EXPECT_EQ(t.strUpr(nullptr), nullptr);
}

TEST_F(NlsStr, ReverseKeepsCharactersWhole) {
  usePages(932, 932);
  char s[] = "a\x82\xA0" "b\x95\x5C";
  // The slot first swaps the bytes within each pair, giving a A0 82 b 5C 95, then reverses all
  // bytes, which puts every lead byte back in front of its trail.
  EXPECT_EQ(t.strRev(s), s);
  EXPECT_STREQ(s, "\x95\x5C" "b\x82\xA0" "a");
  char one[] = "x";
  EXPECT_STREQ(t.strRev(one), "x");
}

TEST_F(NlsStr, CopyAndAppendKeepCharactersWhole) {
  usePages(932, 932);
  char d[8];
  // The '#' filling shows which bytes a copy wrote and which it left alone.
  std::memset(d, '#', sizeof d);
  // Three bytes hold one whole pair and half of the next; the half is dropped and its byte becomes
  // zero padding.
  EXPECT_EQ(t.strNCpy(d, "\x82\xA0\x82\xA2", 3), d);
  EXPECT_EQ(std::string(d, 4), std::string("\x82\xA0\0#", 4)) << "the split character is not copied";
  std::memset(d, '#', sizeof d);
  t.strNCpy(d, "ab", 4);
  EXPECT_EQ(std::string(d, 5), std::string("ab\0\0#", 5)) << "padded like strncpy";
  std::memset(d, '#', sizeof d);
  t.strNCpy(d, "abcd", 2);
  EXPECT_EQ(std::string(d, 3), "ab#") << "not terminated like strncpy";

  char c[16] = "x";
  EXPECT_EQ(t.strNCat(c, "\x82\xA0\x82\xA2", 3), c);
  EXPECT_STREQ(c, "x\x82\xA0");
  EXPECT_EQ(t.strCat(c, "yz"), c);
  EXPECT_STREQ(c, "x\x82\xA0yz");
  char lone[16] = "ab\x82";  // ends in a lead byte without its trail
  // The append point is the lone 0x82 at offset 2, not the terminator. Appending after it would
  // make 0x82 and 'c' one double-byte character.
  t.strCat(lone, "cd");
  EXPECT_STREQ(lone, "abcd");
  char lone2[16] = "ab\x82";
  t.strNCat(lone2, "cdef", 2);
  EXPECT_STREQ(lone2, "abcd");
  char p[8];
  EXPECT_EQ(t.strCpy(p, "\x82\xA0z"), p);
  EXPECT_STREQ(p, "\x82\xA0z");
}

TEST_F(NlsStr, SpanAndSets) {
  usePages(932, 932);
  EXPECT_EQ(t.strSpn("aab\x82\xA0", "ab"), 3u);
  EXPECT_EQ(t.strSpn("a\x82\xA0" "b!", "\x82\xA0" "ab"), 4u) << "a double-byte member";
  EXPECT_EQ(t.strSpn("\x82\x61", "\x61"), 0u) << "a trail byte is no member";
  EXPECT_EQ(t.strCSpn("abc", "xyz"), 3u);
  EXPECT_EQ(t.strPBrk("abc", "xyz"), nullptr);
  const char* s = "ab\x82\xA0";
  EXPECT_EQ(t.strPBrk(s, "\x82\xA0"), s + 2);
  EXPECT_EQ(t.strStr(s, ""), s);
  // Matches are tried at offsets 0, 1 and 2 only; offset 3, where 0xA0 stands, lies inside the
  // pair.
  EXPECT_EQ(t.strStr(s, "\xA0"), nullptr) << "a trail byte alone never matches";
}

TEST_F(NlsStr, TokeniserStateIsPerThread) {
  char a[] = "one two three";
  EXPECT_STREQ(t.strTok(a, " "), "one");
  std::string other;
  // The inner thread runs a whole tokenising between two calls on the outer one, which must still
  // continue at "two". Its tokens point into its own b, so they are copied into a string before b
  // goes away.
  std::thread([&] {
    char b[] = "x,y";
    other = t.strTok(b, ",");
    other += t.strTok(nullptr, ",");
  }).join();
  EXPECT_EQ(other, "xy");
  EXPECT_STREQ(t.strTok(nullptr, " "), "two");
  EXPECT_STREQ(t.strTok(nullptr, " "), "three");
  EXPECT_EQ(t.strTok(nullptr, " "), nullptr);
  char d[] = "  ";
  EXPECT_EQ(t.strTok(d, " "), nullptr);
}

TEST_F(NlsStr, DuplicateComesFromTheHeap) {
  // The duplicate is allocated from bxmem, so the heap must be up before strDup and the text freed
  // before bxmemTerm.
  ASSERT_EQ(bxmemInit(), 0);
  const char* s = "\x82\xA0text";
  char* d = t.strDup(s);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d, s);
  EXPECT_STREQ(d, s);
  BXM_FREE(d);
  EXPECT_EQ(t.strDup(nullptr), nullptr);
  bxmemTerm();
}

TEST_F(NlsStr, RepositoryTextToAnsi) {
  usePages(1252, 437);  // the process uses OEM 850
  char s[] = "\x82t\x82";
  EXPECT_EQ(psReposTextToAnsi(s), s);
  EXPECT_STREQ(s, "\xE9t\xE9");
  char box[] = "\xC4";  // 850's box line has no 1252 character
  psReposTextToAnsi(box);
  EXPECT_STREQ(box, "?");
  EXPECT_EQ(psReposTextToAnsi(nullptr), nullptr);
}

TEST_F(NlsStr, RepositoryPagesFromTestFlags) {
  usePages(1252, 850);
  // Source page forced to the target page: nothing changes.
  testFlags[TF_OEMNLSREPOS] = TestFlag{1, 1252};
  char same[] = "\x82t\x82";
  psReposTextToAnsi(same);
  EXPECT_STREQ(same, "\x82t\x82");
  // A flag that is on with value 0 does not count.
  testFlags[TF_OEMNLSREPOS] = TestFlag{1, 0};
  char dflt[] = "\x82";
  psReposTextToAnsi(dflt);
  EXPECT_STREQ(dflt, "\xE9");
  // Target 932: 850's box line is a double-byte character there, and the
  // text may not grow.
  testFlags[TF_ANSINLSREPOS] = TestFlag{1, 932};
  // The box line needs two bytes on 932, but only one is left in the text, so it is dropped whole.
  // The '#' behind the terminator shows that nothing was written past the end.
  char grow[4] = {'a', '\xC4', '\0', '#'};
  psReposTextToAnsi(grow);
  EXPECT_STREQ(grow, "a");
  EXPECT_EQ(grow[3], '#');
  // Two box lines would need four bytes; the text has room for two, so just the first is kept.
  char fits[] = "\xC4\xC4";
  psReposTextToAnsi(fits);
  EXPECT_STREQ(fits, "\x84\x9F");
  // A page the system does not know leaves the text alone.
  testFlags[TF_ANSINLSREPOS] = TestFlag{1, 4242};
  char bad[] = "\x82";
  psReposTextToAnsi(bad);
  EXPECT_STREQ(bad, "\x82");
}

TEST_F(NlsStr, EqualPagesChangeNothing) {
  usePages(932, 932);
  char s[] = "\x82\xA0\x95\x5C";
  EXPECT_EQ(psReposTextToAnsi(s), s);
  EXPECT_STREQ(s, "\x82\xA0\x95\x5C");
  char d[8];
  psOemToAnsi(d, s);
  EXPECT_STREQ(d, s);
}

TEST_F(NlsStr, OemAnsiConversions) {
  usePages(1252, 437);
  char d[8];
  psOemToAnsi(d, "\x82\x87");
  EXPECT_STREQ(d, "\xE9\xE7");
  psAnsiToOem(d, "\xE9\xE7");
  EXPECT_STREQ(d, "\x82\x87");
  // A known text in d shows that a null source leaves the destination untouched.
  std::memcpy(d, "keep", 5);
  psOemToAnsi(nullptr, "x");
  psOemToAnsi(d, nullptr);
  psAnsiToOem(d, nullptr);
  EXPECT_STREQ(d, "keep");
  char s[] = "\xE9t\xE9";
  EXPECT_EQ(psToOem(s), s);
  EXPECT_STREQ(s, "\x82t\x82");
  char p[] = "\xE9t\xE9\n";
  testing::internal::CaptureStdout();
  EXPECT_EQ(psPrintOem(p), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\x82t\x82\n");
  EXPECT_STREQ(p, "\x82t\x82\n") << "converted in place";
}

// A plain ASCII line takes no round through UTF-16, yet comes out as the
// pages' conversion gives it, for every pair and after a change of pages.
TEST_F(NlsStr, AsciiLinesConvertAsThePagesDo) {
  std::string all;
  // Starts at 1 because a zero byte would end the text for the conversions under test.
  for (int c = 1; c < 128; ++c) all += (char)c;
  const std::string texts[] = {all, "Restoring        290 \\\\bench\\n$\\a00\\n001 --> C:\\rn\\n001 [Done]\n",
                               "caf\xE9 ~\\"};
  // 1252 comes back at the end so that anything remembered from the pages in between would show as
  // a wrong result.
  for (unsigned acp : {1252u, 932u, 1251u, 28591u, (unsigned)CP_UTF8, 1252u}) {
    SCOPED_TRACE(acp);
    usePages(acp, 437);
    ASSERT_EQ(psGetOemCodePage(), 850u);
    for (const std::string& text : texts) {
      WCHAR wide[512];
      const int wn = MultiByteToWideChar(acp, 0, text.data(), (int)text.size(), wide, 512);
      ASSERT_GT(wn, 0);
      char want[1024];
      // The expected bytes come from the system's own conversion by way of UTF-16, to be compared
      // with what the table's page functions deliver.
      const int on = WideCharToMultiByte(850, 0, wide, wn, want, sizeof want, nullptr, nullptr);
      ASSERT_GT(on, 0);
      char got[1024];
      psAnsiToOem(got, text.c_str());
      // The converted text never grows, so the reference can be compared only when it is no longer
      // than the source.
      if ((size_t)on <= text.size()) {
        EXPECT_EQ(std::string(got), std::string(want, (size_t)on));
      }
      // The in-place form must agree with the copying one in every case, including those where the
      // reference was too long to compare.
      std::vector<char> inPlace(text.begin(), text.end());
      inPlace.push_back('\0');
      psToOem(inPlace.data());
      EXPECT_STREQ(inPlace.data(), got);
    }
  }
}

}  // namespace
