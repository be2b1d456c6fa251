/*
 * Checks conversion between bytes and UTF-16, lead-byte tests, character stepping, case mapping
 * and OEM to ANSI translation, mainly on pages 437, 850, 932, 1252 and UTF-8. Many tests are
 * tables of cases, and the conversion tables go through toWide and toBytes, which ask for the size
 * first and then convert, so they also check that both passes agree. The ANSI and OEM pages are
 * process-wide state. A test that needs others must set them before it calls a function without a
 * page argument, such as CharUpperA or OemToCharA, and the fixture restores the defaults
 * afterwards.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>
#include "orva/host.h"
#include "orvawin.h"

namespace {

using Bytes = std::string;

// Each test picks the system pages it needs and gives the host's back.
class Nls : public ::testing::Test {
 protected:
  // Zeros select the defaults, 1252 and 437. This runs even when an assertion ended the test
  // early, so a changed page does not reach the next test.
  void TearDown() override { hostSetCodePages(0, 0); }
};

// Passes the length explicitly, so no terminator is converted or counted and zero bytes may appear
// in the input. Empty input also yields "<fail>", because a source length of zero is an error.
std::u16string toWide(UINT cp, const Bytes& in, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, in.data(), (int)in.size(), nullptr, 0);
  if (n <= 0) return u"<fail>";
  std::u16string w((size_t)n, u'\0');
  EXPECT_EQ(MultiByteToWideChar(cp, flags, in.data(), (int)in.size(), w.data(), n), n);
  return w;
}

// The reverse of toWide. For UTF-8 leave usedDefault and dflt null, as that page refuses a default
// character and the flag that reports one.
Bytes toBytes(UINT cp, const std::u16string& in, BOOL* usedDefault = nullptr, LPCSTR dflt = nullptr) {
  int n = WideCharToMultiByte(cp, 0, in.data(), (int)in.size(), nullptr, 0, dflt, usedDefault);
  if (n <= 0) return "<fail>";
  Bytes b((size_t)n, '\0');
  EXPECT_EQ(WideCharToMultiByte(cp, 0, in.data(), (int)in.size(), b.data(), n, dflt, usedDefault), n);
  return b;
}

TEST_F(Nls, SystemPagesDefaultAndSettable) {
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(GetOEMCP(), 437u);
  hostSetCodePages(932, 932);
  EXPECT_EQ(GetACP(), 932u);
  EXPECT_EQ(GetOEMCP(), 932u);
  hostSetCodePages(0, 0);
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(GetOEMCP(), 437u);
}

TEST_F(Nls, CodePageInfo) {
  CPINFO ci;
  ASSERT_TRUE(GetCPInfo(932, &ci));
  EXPECT_EQ(ci.MaxCharSize, 2u);
  EXPECT_EQ(ci.DefaultChar[0], '?');
  // Lead-byte ranges are inclusive pairs, here 81 to 9F and E0 to FC, ended by zeros. The rest of
  // the array is zero-filled, so the comparison also checks that no further range follows.
  const BYTE lead932[MAX_LEADBYTES] = {0x81, 0x9F, 0xE0, 0xFC};
  EXPECT_EQ(std::memcmp(ci.LeadByte, lead932, MAX_LEADBYTES), 0);
  for (UINT cp : {1252u, 437u, 850u}) {
    ASSERT_TRUE(GetCPInfo(cp, &ci)) << cp;
    EXPECT_EQ(ci.MaxCharSize, 1u);
    EXPECT_EQ(ci.LeadByte[0], 0);
    EXPECT_EQ(ci.LeadByte[1], 0);
  }
  ASSERT_TRUE(GetCPInfo(CP_UTF8, &ci));
  EXPECT_EQ(ci.MaxCharSize, 4u);
  // The two pages differ in character size, so a mix-up of CP_ACP and CP_OEMCP would show.
  hostSetCodePages(932, 850);
  ASSERT_TRUE(GetCPInfo(CP_ACP, &ci));
  EXPECT_EQ(ci.MaxCharSize, 2u);
  ASSERT_TRUE(GetCPInfo(CP_OEMCP, &ci));
  EXPECT_EQ(ci.MaxCharSize, 1u);

  SetLastError(0);
  EXPECT_FALSE(GetCPInfo(12345, &ci));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  for (UINT cp : {437u, 850u, 932u, 1252u, 65001u, 1250u, 866u}) EXPECT_TRUE(IsValidCodePage(cp)) << cp;
  // 0 and 1 are the aliases CP_ACP and CP_OEMCP. GetCPInfo resolves them, but they are not pages
  // themselves.
  for (UINT cp : {0u, 1u, 12345u, 65000u}) EXPECT_FALSE(IsValidCodePage(cp)) << cp;
}

// Golden values from the published layouts of the pages.
TEST_F(Nls, DecodesKnownBytes) {
  // The 932 rows include 5C both alone, as a backslash, and as the trail byte of 95 5C, where it
  // is half of one kanji. Single bytes without a character still decode: 80 to U+0080, A0 and FD
  // to private-use codes.
  struct Case {
    UINT cp;
    Bytes in;
    std::u16string out;
  } cases[] = {
      {1252, "\xE9", u"\u00E9"},        {1252, "\x80", u"\u20AC"},
      {1252, "\x9F", u"\u0178"},        {1252, "\x81", u"\u0081"},  // undefined byte: U+0081
      {437, "\x82", u"\u00E9"},         {437, "\x9B", u"\u00A2"},
      {437, "\xB0", u"\u2591"},         {437, "\xE1", u"\u00DF"},
      {850, "\x82", u"\u00E9"},         {850, "\x9B", u"\u00F8"},
      {850, "\xD5", u"\u0131"},         {932, "\x82\xA0", u"\u3042"},
      {932, "\x95\x5C", u"\u8868"},     {932, "\x5C", u"\\"},
      {932, "\xB1", u"\uFF71"},         {932, "\x81\x40", u"\u3000"},
      {932, "\x81\x5F", u"\uFF3C"},     {932, "\x87\x54", u"\u2160"},
      {932, "\xFA\x40", u"\u2170"},     {932, "\xF0\x40", u"\uE000"},
      {932, "\x80", u"\u0080"},         {932, "\xA0", u"\uF8F0"},
      {932, "\xFD", u"\uF8F1"},         {65001, "\xC3\xA9", u"\u00E9"},
      {65001, "\xE3\x81\x82", u"\u3042"}, {65001, "\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const Case& c : cases) {
    // Prints the bytes in escaped form, since many of them are not valid text in a log.
    SCOPED_TRACE(testing::Message() << c.cp << " " << testing::PrintToString(c.in));
    EXPECT_EQ(toWide(c.cp, c.in), c.out);
  }
}

TEST_F(Nls, EncodesKnownCharacters) {
  struct Case {
    UINT cp;
    std::u16string in;
    Bytes out;
  } cases[] = {
      {1252, u"\u00E9", "\xE9"},  {437, u"\u00E9", "\x82"},  {850, u"\u00E9", "\x82"},
      {65001, u"\u00E9", "\xC3\xA9"}, {932, u"\u3042", "\x82\xA0"}, {1252, u"\u20AC", "\x80"},
      // Characters with two codes on 932 take the one Windows writes.
      {932, u"\u2170", "\xFA\x40"}, {932, u"\u2160", "\x87\x54"}, {932, u"\uFFE2", "\x81\xCA"},
      {932, u"\u2235", "\x81\xE6"}, {932, u"\u7E8A", "\xFA\x5C"},
      {65001, u"\U0001F600", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    // Starts as TRUE so that FALSE afterwards proves the call wrote it. UTF-8 is given a null
    // pointer instead.
    BOOL used = TRUE;
    EXPECT_EQ(toBytes(c.cp, c.in, c.cp == CP_UTF8 ? nullptr : &used), c.out);
    if (c.cp != CP_UTF8) {
      EXPECT_FALSE(used);
    }
  }
}

TEST_F(Nls, RoundTripsSampleTexts) {
  struct Case {
    UINT cp;
    std::u16string text;
  } cases[] = {
      {1252, u"Caf\u00E9 \u00C5ngstr\u00F6m \u20AC5 \u0152uvre \u00FF"},
      {437, u"Caf\u00E9 \u00C7a \u2591\u2592\u2593 \u03B1\u00DF\u03C0 \u00A3"},
      {850, u"Caf\u00E9 \u00D8re \u00E3\u00F5 \u0131 \u00A9"},
      {932, u"C:\\\u8868\\\u30D5\u30A1\u30A4\u30EB \uFF71\uFF72 \u2160\u3000x"},
      {65001, u"Caf\u00E9 \u3042 \U0001F600 \u20AC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    // Starts as FALSE because UTF-8 leaves it untouched and the check below runs for every page.
    BOOL used = FALSE;
    Bytes b = toBytes(c.cp, c.text, c.cp == CP_UTF8 ? nullptr : &used);
    EXPECT_FALSE(used);
    EXPECT_EQ(toWide(c.cp, b), c.text);
  }
  // And every byte of a single-byte page comes back as itself.
  for (UINT cp : {1252u, 437u, 850u}) {
    // Bytes 1 to 255. Undefined ones survive too: 81 on 1252 decodes to U+0081 and encodes back to
    // 81.
    Bytes all;
    for (int i = 1; i < 256; ++i) all += (char)i;
    EXPECT_EQ(toBytes(cp, toWide(cp, all)), all) << cp;
  }
}

TEST_F(Nls, MissingCharactersBecomeTheDefault) {
  BOOL used = FALSE;
  // 932 has no é, so it becomes the page's own default, a question mark; the 1252 case below
  // supplies an asterisk instead.
  EXPECT_EQ(toBytes(932, u"\u00E9x", &used), "?x");
  EXPECT_TRUE(used);
  used = FALSE;
  EXPECT_EQ(toBytes(1252, u"\u3042", &used, "*"), "*");
  EXPECT_TRUE(used);
  // A character beyond U+FFFF is one character: one default.
  EXPECT_EQ(toBytes(1252, u"a\U0001F600b"), "a?b");
  // A lone surrogate on UTF-8 becomes U+FFFD, or fails when asked to.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  char out[16];
  // Five bytes: one for a, three for U+FFFD (EF BF BD) and one for b.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, lone, 3, out, sizeof out, nullptr, nullptr), 5);
  EXPECT_EQ(Bytes(out, 5), "a\xEF\xBF\xBD" "b");
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, out, sizeof out, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
}

// Each input is converted twice: leniently, where bad bytes are replaced, and with
// MB_ERR_INVALID_CHARS, where the whole call fails. UTF-8 substitutes U+FFFD, 932 U+30FB. E3 81 is
// a valid beginning and counts as one error, but ED A0 80 goes wrong at its second byte, so each
// of its three bytes counts. After a bad trail byte decoding resumes at that byte, which is why
// the space after 82 survives.
TEST_F(Nls, InvalidSequences) {
  struct Case {
    UINT cp;
    Bytes in;
    std::u16string lenient;
  } cases[] = {
      {65001, "a\xC3", u"a\uFFFD"},
      {65001, "\xE3\x81x", u"\uFFFDx"},              // a cut sequence is one bad character
      {65001, "\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong
      {65001, "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {65001, "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {932, "\x85\x40", u"\u30FB"},                  // unassigned pair
      {932, "a\x82", u"a\u30FB"},                    // lead byte at the end
      {932, "\x82 ", u"\u30FB "},                    // a trail byte that cannot be one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cp << " " << testing::PrintToString(c.in));
    EXPECT_EQ(toWide(c.cp, c.in), c.lenient);
    WCHAR w[16];
    SetLastError(0);
    // Sixteen units are ample for each case, so a failure here comes from the input and not from a
    // short buffer.
    EXPECT_EQ(MultiByteToWideChar(c.cp, MB_ERR_INVALID_CHARS, c.in.data(), (int)c.in.size(), w, 16), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
  }
}

TEST_F(Nls, LengthsAndErrors) {
  WCHAR w[8];
  char b[8];
  // -1: the terminator is converted and counted.
  EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, nullptr, 0), 4);
  // The pair gives one unit, z another and the terminator the third, so w[2] is zero.
  EXPECT_EQ(MultiByteToWideChar(932, 0, "\x82\xA0z", -1, w, 8), 3);
  EXPECT_EQ(w[0], 0x3042);
  EXPECT_EQ(w[2], 0);
  // Counted in bytes: two for the kana, one for z and one for the terminator.
  EXPECT_EQ(WideCharToMultiByte(932, 0, u"\u3042z", -1, nullptr, 0, nullptr, nullptr), 4);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u3042", 1, nullptr, 0, nullptr, nullptr), 3);

  // Each row holds a call that must return 0 and the error it must leave. The lambdas capture w
  // and b by reference and run only in the loop below. In the double-byte row a takes one byte and
  // the kana two, so three are needed and two are offered.
  struct Err {
    const char* what;
    std::function<int()> call;
    DWORD err;
  } errs[] = {
      {"short wide buffer", [&] { return MultiByteToWideChar(1252, 0, "abcd", 4, w, 3); }, ERROR_INSUFFICIENT_BUFFER},
      {"short byte buffer", [&] { return WideCharToMultiByte(1252, 0, u"abcd", 4, b, 3, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
      {"double-byte does not fit", [&] { return WideCharToMultiByte(932, 0, u"a\u3042", 2, b, 2, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
      {"unknown page", [&] { return MultiByteToWideChar(12345, 0, "a", 1, w, 8); }, ERROR_INVALID_PARAMETER},
      {"null source", [&] { return MultiByteToWideChar(1252, 0, nullptr, 1, w, 8); }, ERROR_INVALID_PARAMETER},
      {"zero source length", [&] { return MultiByteToWideChar(1252, 0, "a", 0, w, 8); }, ERROR_INVALID_PARAMETER},
      {"null output with a length", [&] { return MultiByteToWideChar(1252, 0, "a", 1, nullptr, 8); },
       ERROR_INVALID_PARAMETER},
      {"same buffer", [&] { return MultiByteToWideChar(1252, 0, b, 2, (LPWSTR)b, 4); }, ERROR_INVALID_PARAMETER},
      {"UTF-8 default char", [&] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, b, 8, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"composed and precomposed", [&] { return MultiByteToWideChar(1252, MB_PRECOMPOSED | MB_COMPOSITE, "a", 1, w, 8); },
       ERROR_INVALID_FLAGS},
      {"UTF-8 precomposed", [&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, w, 8); },
       ERROR_INVALID_FLAGS},
      {"unknown flag", [&] { return MultiByteToWideChar(1252, 0x100, "a", 1, w, 8); }, ERROR_INVALID_FLAGS},
      {"WC_ERR_INVALID_CHARS off UTF-8",
       [&] { return WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, u"a", 1, b, 8, nullptr, nullptr); },
       ERROR_INVALID_FLAGS},
  };
  // Some rows pass b as a source, so it needs defined contents before the loop.
  std::memset(b, 'a', sizeof b);
  for (const Err& e : errs) {
    SCOPED_TRACE(e.what);
    // Cleared before each call so that an error left by the previous row cannot satisfy this one.
    SetLastError(0);
    EXPECT_EQ(e.call(), 0);
    EXPECT_EQ(GetLastError(), e.err);
  }
}

TEST_F(Nls, LeadBytesOf932) {
  // The values sit on both sides of each range edge: 80 and 81, 9F and A0, DF and E0, FC and FD.
  struct Case {
    BYTE b;
    BOOL lead;
  } cases[] = {{0x40, FALSE}, {0x5C, FALSE}, {0x80, FALSE}, {0x81, TRUE}, {0x9F, TRUE}, {0xA0, FALSE},
               {0xDF, FALSE}, {0xE0, TRUE},  {0xFC, TRUE},  {0xFD, FALSE}};
  for (const Case& c : cases) EXPECT_EQ(IsDBCSLeadByteEx(932, c.b), c.lead) << (int)c.b;
  EXPECT_FALSE(IsDBCSLeadByteEx(1252, 0x81));
  EXPECT_FALSE(IsDBCSLeadByteEx(CP_UTF8, 0xE3));
  // Without a page argument the answer follows the ANSI page: 95 is an ordinary character on 1252
  // and a lead byte once 932 is set.
  EXPECT_FALSE(IsDBCSLeadByte(0x95));
  hostSetCodePages(932, 932);
  EXPECT_TRUE(IsDBCSLeadByte(0x95));
  EXPECT_TRUE(IsDBCSLeadByteEx(CP_ACP, 0x95));
}

TEST_F(Nls, StepsOverDoubleByteCharacters) {
  hostSetCodePages(932, 932);
  // 'a', the pair 95 5C (its trail byte is the backslash's code), '\', 'b'.
  const char s[] = "a\x95\x5C\\b";
  // Offsets in s: a is at 0, the pair at 1 and 2, the backslash at 3, b at 4 and the terminator at
  // 5.
  EXPECT_EQ(CharNextA(s), s + 1);
  EXPECT_EQ(CharNextA(s + 1), s + 3);
  EXPECT_EQ(CharNextA(s + 5), s + 5) << "stays on the terminator";
  // The byte just before s + 3 is 5C, which alone looks like a backslash. Only by knowing where
  // the string starts can the call tell it is a trail byte and go back two.
  EXPECT_EQ(CharPrevA(s, s + 3), s + 1);
  EXPECT_EQ(CharPrevA(s, s + 4), s + 3);
  // At the start there is nothing to step back over, so the pointer stays.
  EXPECT_EQ(CharPrevA(s, s), s);
  const char lone[] = "x\x95";
  EXPECT_EQ(CharNextA(lone + 1), lone + 2) << "a lead byte before the terminator stands alone";
  // On 1252 the same bytes are single characters.
  EXPECT_EQ(CharNextExA(1252, s + 1, 0), s + 2);
  // On 1252 the 5C at s + 2 is a character of its own, so the step back is one byte.
  EXPECT_EQ(CharPrevExA(1252, s, s + 3, 0), s + 2);
  EXPECT_EQ(CharNextExA(932, s + 1, 0), s + 3);
}

TEST_F(Nls, CaseMappingOn1252) {
  char s[] = "\xE0\xE9\xFF\x9A\x9C abc \xDF\xB5";  // àéÿšœ abc ßµ
  CharUpperA(s);
  EXPECT_STREQ(s, "\xC0\xC9\x9F\x8A\x8C ABC \xDF\xB5");  // ß and µ have no capital here
  CharLowerA(s);
  EXPECT_STREQ(s, "\xE0\xE9\xFF\x9A\x9C abc \xDF\xB5");
  // An argument whose high part is zero is taken as a single character, not an address, and the
  // mapped character is returned the same way.
  EXPECT_EQ((UINT_PTR)CharUpperA((LPSTR)(UINT_PTR)0xE9), 0xC9u);
  EXPECT_EQ((UINT_PTR)CharLowerA((LPSTR)(UINT_PTR)'Q'), (UINT_PTR)'q');
  char buf[] = {'a', '\0', 'b'};
  // The counted form goes past the zero byte, so b after it is mapped too; the comparison needs
  // explicit lengths for the same reason.
  EXPECT_EQ(CharUpperBuffA(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), std::string("A\0B", 3));

  // D7, the multiplication sign, lies among the capitals but is no letter, while DF is lower case
  // although it has no capital.
  struct Case {
    BYTE c;
    BOOL alpha, upper, lower, alnum;
  } cases[] = {
      {'a', 1, 0, 1, 1},  {'Z', 1, 1, 0, 1},  {'7', 0, 0, 0, 1},  {'_', 0, 0, 0, 0},
      {0xE9, 1, 0, 1, 1}, {0xC9, 1, 1, 0, 1}, {0xD7, 0, 0, 0, 0}, {0xDF, 1, 0, 1, 1},
      {0x8A, 1, 1, 0, 1}, {0xA9, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((int)c.c);
    // Compared for equality, so these calls must return exactly 1 for yes, not merely a nonzero
    // value.
    EXPECT_EQ(IsCharAlphaA((CHAR)c.c), c.alpha);
    EXPECT_EQ(IsCharUpperA((CHAR)c.c), c.upper);
    EXPECT_EQ(IsCharLowerA((CHAR)c.c), c.lower);
    EXPECT_EQ(IsCharAlphaNumericA((CHAR)c.c), c.alnum);
  }
}

TEST_F(Nls, CaseMappingFollowsTheAnsiPage) {
  // The case functions take no page argument, so the same call reads 82 as é on 437 and as a lead
  // byte on 932.
  hostSetCodePages(437, 437);
  char oem[] = "\x82\x87";  // é ç
  CharUpperA(oem);
  EXPECT_STREQ(oem, "\x90\x80");  // É Ç
  hostSetCodePages(932, 932);
  // Full-width letters map; a trail byte with a letter's code is not a
  // letter.
  char s[] = "a\x82\x81\x8A\x61";  // a, full-width a, a kanji with trail 0x61
  // The first a goes from 61 to 41 and the full-width one from 82 81 to 82 60, but the 61 after 8A
  // must stay, or the kanji would become another character.
  CharUpperA(s);
  EXPECT_STREQ(s, "A\x82\x60\x8A\x61");
  CharLowerA(s);
  EXPECT_STREQ(s, "a\x82\x81\x8A\x61");
  EXPECT_TRUE(IsCharAlphaA((CHAR)0xB1));  // half-width katakana
  EXPECT_FALSE(IsCharAlphaA((CHAR)0x82)) << "a lead byte alone is no letter";
}

TEST_F(Nls, OemAndAnsiConversions) {
  char s[8] = "\x82t\x82";  // été in 437
  // Source and destination may be the same buffer here, since each 437 byte gives one 1252 byte.
  ASSERT_TRUE(OemToCharA(s, s));
  EXPECT_STREQ(s, "\xE9t\xE9");
  char o[8];
  ASSERT_TRUE(CharToOemA(s, o));
  EXPECT_STREQ(o, "\x82t\x82");
  ASSERT_TRUE(CharToOemA("\x80", o));  // the euro sign is not on 437
  EXPECT_STREQ(o, "?");
  // No terminator in this array: the count of 2 limits the conversion and the X must remain.
  char buf[3] = {'\x82', '\x87', 'X'};
  ASSERT_TRUE(OemToCharBuffA(buf, buf, 2));
  EXPECT_EQ(std::string(buf, 3), "\xE9\xE7X");
  SetLastError(0);
  EXPECT_FALSE(OemToCharA(nullptr, o));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Nls, OemToAnsiNeverGrows) {
  // 437's box line is a double-byte character on 932.
  hostSetCodePages(932, 437);
  // Each C4 becomes the two bytes 84 9F on 932. Two lines would need four bytes where the string
  // has two, so only the first is kept.
  char two[] = "\xC4\xC4";
  ASSERT_TRUE(OemToCharA(two, two));
  EXPECT_STREQ(two, "\x84\x9F");
  // After x one byte of the original length is left, too little for 84 9F. The # beyond the
  // terminator is a sentinel that shows whether the call wrote past the string.
  char s[4] = {'x', '\xC4', '\0', '#'};
  ASSERT_TRUE(OemToCharA(s, s));
  EXPECT_STREQ(s, "x") << "a character that does not fit whole is dropped";
  EXPECT_EQ(s[3], '#');
}

}  // namespace
