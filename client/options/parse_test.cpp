/*
 * Checks the text readers, word tests, switch parser, case folding, name hash and path routines
 * against tables of input and expected output. Most cases give a reader both its result and the
 * text left at the cursor, since callers read on from there. The fixture fills the string table
 * that the routines step through, and a test that needs double-byte text switches to code page 932
 * for itself; teardown resets the code page for the next test. Routines that work in place get a
 * writable copy of each case. The switch tests add a message catalogue where an error text is
 * compared.
 */
#include "parse.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "hostfixture.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "trace.h"

#ifndef ORVA_BIN_DIR
#error ORVA_BIN_DIR must name the directory of the compiled repository
#endif

namespace {

// On code page 932: a character whose trail byte is a backslash, one whose
// trail byte is a lower-case "a", and the ideographic space.
const char kHyo[] = "\x95\x5C";
const char kTrailA[] = "\x83\x61";
const char kWideSpace[] = "\x81\x40";

class Parse : public orva::test::HostTest {
 protected:
  // The string table is filled after the base fixture is up, because the routines under test step
  // through text with it.
  void SetUp() override {
    HostTest::SetUp();
    nlStrTableFill();
  }
  // Undoes useDbcs for the next test. The code pages are set back first and the code page class is
  // then worked out again from them, all before the base fixture goes down.
  void TearDown() override {
    hostSetCodePages(0, 0);
    psInitCodePage();
    HostTest::TearDown();
  }
  // Switches the process to code page 932 and confirms that 0x95, the lead byte of kHyo, is known
  // as one. A failed ASSERT here returns from this helper only, so the calling test still runs on
  // and reports its own failures too.
  static void useDbcs() {
    hostSetCodePages(932, 932);
    ASSERT_EQ(psInitCodePage(), NLS_CP_CLASS_MBCS);
    ASSERT_TRUE(psIsLeadByte(0x95));
  }
};

// Makes a std::string of a constant, because two character arrays cannot be joined with +.
std::string S(const std::string& a) { return a; }

// ---- word and token readers ----

TEST_F(Parse, NextWord) {
  // The blank that ends a word stays in the rest. A quote means nothing to this reader, so the
  // text "a b" in quotes breaks at its inner blank.
  struct Case {
    std::string text;
    std::string word;
    std::string rest;
  } cases[] = {
      {"  abc def", "abc", " def"},
      {"abc", "abc", ""},
      {"", "", ""},
      {" \t\r\n ", "", ""},
      {"\"a b\" c", "\"a", " b\" c"},
      {"x\ty", "x", "\ty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[32];
    const char* p = c.text.c_str();
    EXPECT_EQ(parseNextWord(&p, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), c.word);
    EXPECT_EQ(std::string(p), c.rest);
  }
}

TEST_F(Parse, NextWordTooLongIsCutAndConsumed) {
  // Room for three characters and the terminator: "abc" is kept, "defg" is dropped, and the cursor
  // still lands on the blank before "h".
  char out[4];
  const char* p = "abcdefg h";
  EXPECT_EQ(parseNextWord(&p, out, sizeof out), RC_TOKEN_TOO_LONG);
  EXPECT_STREQ(out, "abc");
  EXPECT_STREQ(p, " h");
  // The smallest buffer allowed holds the terminator alone, so any non-empty word is too long for
  // it.
  char one[1];
  p = "abc";
  EXPECT_EQ(parseNextWord(&p, one, sizeof one), RC_TOKEN_TOO_LONG);
  EXPECT_EQ(one[0], '\0');
}

TEST_F(Parse, NextWordDoubleByte) {
  useDbcs();
  std::string text = S(kHyo) + "x" + kWideSpace + "y";
  const char* p = text.c_str();
  char out[16];
  EXPECT_EQ(parseNextWord(&p, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), S(kHyo) + "x");  // the ideographic space ends the word
  EXPECT_EQ(parseNextWord(&p, out, sizeof out), 0);
  EXPECT_STREQ(out, "y");
  // A character that does not fit whole is not split.
  std::string two = "a" + S(kHyo) + kHyo;
  p = two.c_str();
  // "a" and the first double-byte character take three bytes and the terminator a fourth. The
  // fifth byte could hold only the lead byte of the next character, so it stays unused.
  char small[5];
  EXPECT_EQ(parseNextWord(&p, small, sizeof small), RC_TOKEN_TOO_LONG);
  EXPECT_EQ(std::string(small), "a" + S(kHyo));
}

TEST_F(Parse, NextToken) {
  // A closing quote ends the token without a blank after it, which leaves "x" in one case. A quote
  // that turns up inside an unquoted token stops the copy and stays under the cursor, while an
  // unclosed opening quote uses up the whole text.
  struct Case {
    std::string text;
    int rc;
    std::string token;
    std::string rest;
  } cases[] = {
      {"'a b'", 0, "a b", ""},
      {"ab\"c", RC_UNCLOSED_QUOTE, "ab", "\"c"},
      {"ab'c d", RC_UNCLOSED_QUOTE, "ab", "'c d"},
      {"  \"it's here\" next", 0, "it's here", " next"},
      {"'say \"hi\"'x", 0, "say \"hi\"", "x"},
      {"\"open to the end", RC_UNCLOSED_QUOTE, "open to the end", ""},
      {"'", RC_UNCLOSED_QUOTE, "", ""},
      {"\"\" b", 0, "", " b"},
      {"plain word", 0, "plain", " word"},
      {"", 0, "", ""},
      {"   ", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[32];
    const char* p = c.text.c_str();
    EXPECT_EQ(parseNextToken(&p, out, sizeof out), c.rc);
    EXPECT_EQ(std::string(out), c.token);
    EXPECT_EQ(std::string(p), c.rest);
  }
}

TEST_F(Parse, NextTokenBoundsAndDoubleByte) {
  char out[4];
  const char* p = "'abcdef' g";
  EXPECT_EQ(parseNextToken(&p, out, sizeof out), RC_TOKEN_TOO_LONG);
  EXPECT_STREQ(out, "abc");
  // The cut token is consumed together with its closing quote, so reading can go on at the next
  // one.
  EXPECT_STREQ(p, " g");
  useDbcs();
  std::string text = "'" + S(kHyo) + " " + kTrailA + "' z";
  p = text.c_str();
  char big[16];
  EXPECT_EQ(parseNextToken(&p, big, sizeof big), 0);
  EXPECT_EQ(std::string(big), S(kHyo) + " " + kTrailA);
  EXPECT_STREQ(p, " z");
}

TEST_F(Parse, NextTokenRaw) {
  // Unlike parseNextToken, the raw reader also steps over one delimiter: "abc def" leaves "def".
  // After a quoted token that delimiter is the closing quote, so the blank stays and " c" is left.
  struct Case {
    std::string text;
    int rc;
    std::string token;
    std::string rest;
  } cases[] = {
      {"abc def", 0, "abc", "def"},
      {"'a b' c", 0, "a b", " c"},
      {"\"a b\"", 0, "a b", ""},
      {"abc", 0, "abc", ""},
      {"ab\"c", RC_UNCLOSED_QUOTE, "ab", "\"c"},
      {"'abc", RC_UNCLOSED_QUOTE, "abc", ""},
      {"", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[PARSE_RAW_TOKEN_MAX + 1];
    const char* p = c.text.c_str();
    EXPECT_EQ(parseNextTokenRaw(&p, out, sizeof out), c.rc);
    EXPECT_EQ(std::string(out), c.token);
    EXPECT_EQ(std::string(p), c.rest);
  }
}

TEST_F(Parse, NextTokenRawLimit) {
  // The buffer is larger than the limit by 100 bytes, so that the character limit decides here and
  // not the buffer size.
  std::vector<char> out(PARSE_RAW_TOKEN_MAX + 100);
  std::string ok(PARSE_RAW_TOKEN_MAX, 'x');
  const char* p = ok.c_str();
  EXPECT_EQ(parseNextTokenRaw(&p, out.data(), out.size()), 0);
  EXPECT_EQ(std::string(out.data()), ok);
  // One character over the limit, in quotes. The token is refused whole and out is empty, yet the
  // cursor moves past the closing quote.
  std::string over = "'" + std::string(PARSE_RAW_TOKEN_MAX + 1, 'y') + "' next";
  p = over.c_str();
  EXPECT_EQ(parseNextTokenRaw(&p, out.data(), out.size()), RC_TOKEN_TOO_LONG);
  EXPECT_STREQ(out.data(), "");
  EXPECT_STREQ(p, " next");
  // A small buffer is a limit too.
  char small[4];
  p = "abcd";
  // "abcd" needs five bytes with its terminator. The result is empty and not "abc", because the
  // raw reader copies in one piece or not at all.
  EXPECT_EQ(parseNextTokenRaw(&p, small, sizeof small), RC_TOKEN_TOO_LONG);
  EXPECT_STREQ(small, "");
}

TEST_F(Parse, ReadersTakeNullCursor) {
  // Filled beforehand, so that an empty result proves the reader wrote the terminator even without
  // any text.
  char out[8] = "junk";
  EXPECT_EQ(parseNextWord(static_cast<const char**>(nullptr), out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // Here the cursor itself exists but points at no text, which counts as empty text.
  const char* p = nullptr;
  EXPECT_EQ(parseNextToken(&p, out, sizeof out), 0);
  EXPECT_EQ(parseNextTokenRaw(&p, out, sizeof out), 0);
}

// ---- words ----

TEST_F(Parse, AbbrevMatch) {
  // The compare runs over the longer of word length and minimum, terminator included. With minimum
  // 11 the ten letters of E2AOBJNAME must be followed by the end of the word, so no abbreviation
  // passes: E2AOBJNAM ends where the name still has its last E. "ALL" with minimum 5 passes
  // because both texts end together. An empty word fails even with minimum 0.
  struct Case {
    const char* word;
    const char* name;
    size_t minimum;
    int match;
  } cases[] = {
      {"PRES", "PRESCHEDULECMD", 4, 1},
      {"PRE", "PRESCHEDULECMD", 4, 0},
      {"PRESCHEDULECMD", "PRESCHEDULECMD", 4, 1},
      {"PRESCHEDULECMDX", "PRESCHEDULECMD", 4, 0},
      {"PRESX", "PRESCHEDULECMD", 4, 0},
      {"pres", "PRESCHEDULECMD", 4, 0},
      {"", "ALL", 0, 0},
      {"AL", "ALL", 2, 1},
      {"A", "ALL", 2, 0},
      {"ALL", "ALL", 5, 1},  // shorter than the minimum but the whole name
      {"E2AOBJNAME", "E2AOBJNAME", 11, 1},
      {"E2AOBJNAM", "E2AOBJNAME", 11, 0},
      {"P", "PP", 0, 1},
      {"P", "PP", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " / " + c.name);
    EXPECT_EQ(parseAbbrevMatch(c.word, c.name, c.minimum), c.match);
  }
  EXPECT_EQ(parseAbbrevMatch(nullptr, "ALL", 2), 0);
  EXPECT_EQ(parseAbbrevMatch("ALL", nullptr, 2), 0);
}

TEST_F(Parse, YesNoWords) {
  const char* yes[] = {"YES", "YE", "Y", "YUP", "TRUE", "T", "ON", "YOUBETCHA", "OUI", "SI",
                       "JA", "1", "COOL", "AFFIRMATIVE", "10-4", "WAY", "EXCELLENT", "BODACIOUS", "SURE"};
  const char* no[] = {"NO", "N", "NOPE", "FALSE", "F", "OFF", "OF", "NOWAYMAN", "NON", "NEIN", "0",
                      "UNCOOL", "NEGATIVE", "BOGUS"};
  for (const char* w : yes) {
    std::string lower(w);
    // The cast keeps the argument in the range tolower accepts where char is signed.
    for (char& ch : lower) ch = (char)tolower((unsigned char)ch);
    std::vector<char> buf(lower.begin(), lower.end());
    buf.push_back('\0');
    // The values 7 and 3 differ from 1 and 0, which shows that the caller's own numbers come back.
    EXPECT_EQ(parseYesNo(buf.data(), 7, 3), 7) << w;
    EXPECT_STREQ(buf.data(), w);  // upper-cased in place
  }
  for (const char* w : no) {
    std::vector<char> buf(w, w + std::strlen(w) + 1);
    EXPECT_EQ(parseYesNo(buf.data(), 7, 3), 3) << w;
  }
  // Words match whole, not by prefix: NOWAY is refused although NOWAYMAN is a no-word and WAY a
  // yes-word. A leading blank is not skipped either.
  for (const char* w : {"maybe", "YESS", "", " YES", "10-5", "NOWAY", "OUIOUI"}) {
    std::vector<char> buf(w, w + std::strlen(w) + 1);
    EXPECT_EQ(parseYesNo(buf.data(), 7, 3), PARSE_NO_MATCH) << w;
  }
  char on[] = "on";
  EXPECT_EQ(parseYesNo(on, 1, 0), 1);
  EXPECT_EQ(parseYesNo(nullptr, 1, 0), PARSE_NO_MATCH);
}

// ---- switches ----

class Switches : public Parse {
 protected:
  // Releases in the reverse order of loadCatalogue: the repository first, then the global state,
  // then the base fixture.
  void TearDown() override {
    nlCloseRepository();
    nlGlobalTerm();
    Parse::TearDown();
  }
  // Loads the message texts that parseSwitches prints from. The global state comes first, and the
  // drive must be mapped before NLInit can open the file by its Y: name.
  void loadCatalogue() {
    ASSERT_NE(nlGlobalInit(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    // The programs' folder as a drive: the repository is found by Windows name.
    ASSERT_TRUE(hostMapDrive('Y', ORVA_BIN_DIR));
    ASSERT_EQ(NLInit("Y:\\bxcameng.txt", 10, nullptr), 0);
  }
};

TEST_F(Switches, QuotedValueOnlyForTheMatchedRow) {
  parseSwitch t3[] = {{"OPTFILE", nullptr, 3}, {"X", nullptr, 1}, {nullptr, nullptr, 0}};
  ASSERT_EQ(parseSwitches(t3, "-opt=\"a b\" -x"), 0);
  ASSERT_NE(t3[0].value, nullptr);
  EXPECT_STREQ(t3[0].value, "a b");
  ASSERT_NE(t3[1].value, nullptr);
  EXPECT_STREQ(t3[1].value, "");  // no "=": an empty value
  parseSwitchesFree(t3);
  EXPECT_EQ(t3[0].value, nullptr);

  // With minimum 4 the three letters of "opt" no longer reach OPTFILE. An unknown switch is no
  // error: the result is 0 and the row stays null.
  parseSwitch t4[] = {{"OPTFILE", nullptr, 4}, {nullptr, nullptr, 0}};
  ASSERT_EQ(parseSwitches(t4, "-opt=\"a b\" -x"), 0);
  EXPECT_EQ(t4[0].value, nullptr);
}

TEST_F(Switches, Forms) {
  // Not a bxmem block, so this also shows that parseSwitches overwrites old values without freeing
  // them. A caller that uses a table again must call parseSwitchesFree first, or the earlier
  // copies are lost.
  static char stale[] = "stale";
  parseSwitch t[] = {{"PRENSCHEDULECMD", stale, 4},
                     {"PRESCHEDULECMD", stale, 4},
                     {"POSTSCHEDULECMD", stale, 5},
                     {"QUIET", stale, 1},
                     {nullptr, nullptr, 0}};
  // "pres" reaches the second row only, since the first differs at the fourth letter. The hyphen
  // inside "a-b" starts no new switch, and words without a leading slash or hyphen are passed
  // over.
  ASSERT_EQ(parseSwitches(t, "sched \"skip -quiet\" /pres='run x.cmd' word -postsch=a-b /pres=last"), 0);
  EXPECT_EQ(t[0].value, nullptr);  // cleared, not matched
  ASSERT_NE(t[1].value, nullptr);
  EXPECT_STREQ(t[1].value, "last");  // the last of two wins
  ASSERT_NE(t[2].value, nullptr);
  EXPECT_STREQ(t[2].value, "a-b");
  EXPECT_EQ(t[3].value, nullptr);  // inside a quoted word
  parseSwitchesFree(t);
  EXPECT_EQ(parseSwitches(t, nullptr), 0);
  EXPECT_EQ(parseSwitches(t, ""), 0);
  EXPECT_EQ(t[1].value, nullptr);
}

TEST_F(Switches, BadQuotePrintsMessage1125) {
  loadCatalogue();
  // The message shows the value from its first character, opening quote included, and not the
  // switch name. The third case has no switch at all: an unclosed quote in a plain word fails the
  // call as well.
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"-optfile=\"abc def", "\"abc def"},
      {"-optfile=ab'c", "ab'c"},
      {"x \"never closed", "\"never closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    parseSwitch t[] = {{"OPTFILE", nullptr, 3}, {nullptr, nullptr, 0}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseSwitches(t, c.text), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("VQS1125E The quoted value ") + c.shown + " is not closed.\n");
    EXPECT_EQ(t[0].value, nullptr);
  }
}

// ---- split name ----

TEST_F(Parse, SplitName) {
  char a[16], b[16];
  EXPECT_EQ(parseSplitName("SRV\\PUB\\A\\B", a, sizeof a, b, sizeof b, nullptr), 0);
  EXPECT_STREQ(a, "srv");
  EXPECT_STREQ(b, "pub\\a\\b");
  // With a cursor the second part ends at the next backslash, and the cursor is left on that
  // backslash for the caller to go on from. Without one, the second part takes all the rest.
  const char* cur = nullptr;
  EXPECT_EQ(parseSplitName("SRV\\PUB\\A\\B", a, sizeof a, b, sizeof b, &cur), 0);
  EXPECT_STREQ(a, "srv");
  EXPECT_STREQ(b, "pub");
  EXPECT_STREQ(cur, "\\A\\B");
  EXPECT_EQ(parseSplitName("Host", a, sizeof a, b, sizeof b, &cur), 0);
  EXPECT_STREQ(a, "host");
  EXPECT_STREQ(b, "");
  // With no backslash in the text the cursor is set to the terminator, not to null.
  EXPECT_STREQ(cur, "");
  // Only the part that did not fit is cut: "server" becomes "se", while "sh" still comes out
  // whole.
  char tiny[3];
  EXPECT_EQ(parseSplitName("SERVER\\SH", tiny, sizeof tiny, b, sizeof b, nullptr), RC_TOKEN_TOO_LONG);
  EXPECT_STREQ(tiny, "se");
  EXPECT_STREQ(b, "sh");
}

TEST_F(Parse, SplitNameDoubleByte) {
  useDbcs();
  std::string text = S(kHyo) + "A\\" + kTrailA + "B";
  char a[16], b[16];
  EXPECT_EQ(parseSplitName(text.c_str(), a, sizeof a, b, sizeof b, nullptr), 0);
  EXPECT_EQ(std::string(a), S(kHyo) + "a");  // the trail byte is no backslash
  EXPECT_EQ(std::string(b), S(kTrailA) + "b");  // nor is "a" as a trail byte a letter
}

// ---- case and helpers ----

TEST_F(Parse, CaseFolding) {
  char t[] = "abc-XyZ 1";
  EXPECT_STREQ(strUpper(t), "ABC-XYZ 1");
  EXPECT_STREQ(strLower(t), "abc-xyz 1");
  char n[] = "abcdef";
  // The length counts bytes from the start, so "def" stays as it was.
  strUpperN(n, 3);
  EXPECT_STREQ(n, "ABCdef");
  EXPECT_EQ(strUpper(nullptr), nullptr);
  EXPECT_EQ(strUpperN(nullptr, 4), nullptr);
}

TEST_F(Parse, CaseFoldingStepsOverDoubleByte) {
  useDbcs();
  std::string text = "x" + S(kTrailA) + "y";
  std::vector<char> b(text.begin(), text.end());
  b.push_back('\0');
  strUpper(b.data());
  EXPECT_EQ(std::string(b.data()), "X" + S(kTrailA) + "Y");
  strLower(b.data());
  EXPECT_EQ(std::string(b.data()), "x" + S(kTrailA) + "y");
  strUpperN(b.data(), b.size() - 1);
  EXPECT_EQ(std::string(b.data()), "X" + S(kTrailA) + "Y");
  // A lead byte at the end of the length does not pull its trail in.
  std::string cut = "a\x83" "a";
  std::vector<char> c(cut.begin(), cut.end());
  c.push_back('\0');
  strUpperN(c.data(), 2);
  EXPECT_EQ(std::string(c.data()), "A\x83" "a");
}

TEST_F(Parse, SmallHelpers) {
  EXPECT_EQ(strIsEmpty(nullptr), 1);
  EXPECT_EQ(strIsEmpty(""), 1);
  EXPECT_EQ(strIsEmpty(" "), 0);
  EXPECT_EQ(strCompareCb("abc", "ABC"), 0);
  EXPECT_LT(strCompareCb("abc", "ABD"), 0);
  EXPECT_GT(strCompareCb("b", "A"), 0);
  char r[] = "a/b/c/d";
  // The count limits the characters looked at, not the replacements: the first three are "a/b", so
  // the slash after b stays.
  EXPECT_STREQ(strReplaceChar(r, '/', '\\', 3), "a\\b/c/d");
  EXPECT_STREQ(strReplaceChar(r, '/', '\\', 100), "a\\b\\c\\d");
  EXPECT_STREQ(strReplaceChar(r, '\\', '\\', 100), "a\\b\\c\\d");
  // The ":" name is hidden for an empty, null or backslash-led path but shown before "x". Other
  // names are shown whatever the path is.
  struct Case {
    const char* fs;
    const char* path;
    const char* shown;
  } cases[] = {
      {":", "", ""}, {":", "\\x", ""}, {":", nullptr, ""}, {":", "x", ":"},
      {"C:", "\\x", "C:"}, {"\\\\h\\c$", "", "\\\\h\\c$"}, {nullptr, "\\x", ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(fsNameForDisplay(c.fs, c.path), c.shown);
}

TEST_F(Parse, ReplaceCharSkipsTrailBytes) {
  useDbcs();
  // The bytes are 95 5C 5C 95 5C, and only the middle 5C is a backslash of its own.
  std::string text = S(kHyo) + "\\" + kHyo;
  std::vector<char> b(text.begin(), text.end());
  b.push_back('\0');
  strReplaceChar(b.data(), '\\', '/', 100);
  EXPECT_EQ(std::string(b.data()), S(kHyo) + "/" + kHyo);
  EXPECT_EQ(strCompareCb((S(kHyo) + "a").c_str(), (S(kHyo) + "A").c_str()), 0);
}

// ---- password-file name ----

TEST_F(Parse, NameHashGolden) {
  // CRC-32/BZIP2 check value.
  EXPECT_EQ(crcNameCrc("123456789", 9), 0xFC891918u);
  // The first case traced: 1824960942 ends in the eight digits 24960942, which written backwards
  // give 24906942. In the second, 03871658 keeps its zero, so the text is eight digits long. 64
  // letters fill the hashed bytes completely, whereas 63 leave one zero byte and give another
  // number.
  struct Case {
    std::string name;
    const char* digits;
  } cases[] = {
      {"", "24906942"},         // 0x6CC6B1AE = 1824960942
      {"BXMSERV", "85617830"},  // 0xB30B71AA = 3003871658
      {"SERVER1", "42183914"},  // 0x55F23ACC = 1441938124
      {std::string(64, 'A'), "80049694"},  // 0x4486F038 = 1149694008
      {std::string(63, 'A'), "44954885"},  // 0x74C19DF8 = 1958845944
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char out[CRC_DIGITS_SIZE];
    crcNameToDigits(c.name.c_str(), out);
    EXPECT_STREQ(out, c.digits);
  }
  char a[CRC_DIGITS_SIZE], b[CRC_DIGITS_SIZE];
  // Bytes after the 64th do not count, so names that agree up to there get the same digits.
  crcNameToDigits((std::string(64, 'A') + "X").c_str(), a);
  crcNameToDigits((std::string(64, 'A') + "YZ").c_str(), b);
  EXPECT_STREQ(a, "80049694");
  EXPECT_STREQ(b, "80049694");
  crcNameToDigits(nullptr, a);
  EXPECT_STREQ(a, "24906942");
}

// ---- path normaliser ----

TEST_F(Parse, NormalizePath) {
  struct Case {
    const char* in;
    char sep;
    const char* out;
  } cases[] = {
      {"C:\\A\\.\\B\\..\\C\\", '\\', "C:\\A\\C\\"},
      {"C:\\A\\..\\..\\B", '\\', "B"},
      {"C:\\A\\B", '\\', "C:\\A\\B"},
      {"C:\\..", '\\', ""},
      {"..\\A", '\\', "A"},
      {".", '\\', ""},
      {"A\\..\\", '\\', ""},
      {"\\A\\..\\", '\\', "\\"},
      {"\\A\\..\\..\\B", '\\', "\\B"},
      {"\\\\srv\\share\\.\\x\\..\\y", '\\', "\\\\srv\\share\\y"},
      {"\\\\srv\\share\\..\\x", '\\', "\\\\srv\\x"},
      {"\\\\", '\\', "\\\\"},
      {"{\\\\srv\\c$}\\a\\..\\b", '\\', "{\\\\srv\\c$}\\b"},
      {"{\"\\x\\..\\y", '\\', "{\"\\y"},
      {"{\"\\\\x\\.\\y", '\\', "{\"\\\\x\\y"},
      {"{DATA}\\a\\.\\b", '\\', "{DATA}\\a\\b"},
      {"A\\\\B", '\\', "A\\B"},
      {"C:\\\\X\\", '\\', "C:\\X\\"},
      {"\\\\\\x", '\\', "\\\\x"},
      {"C:\\A.B\\..C\\...", '\\', "C:\\A.B\\..C\\..."},
      {"/a/./b/../c/", '/', "/a/c/"},
      {"C:\\a/../b", '/', "b"},
      {"", '\\', ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<char> b(c.in, c.in + std::strlen(c.in) + 1);
    EXPECT_STREQ(parseNormalizePath(b.data(), c.sep), c.out);
  }
  EXPECT_EQ(parseNormalizePath(nullptr, '\\'), nullptr);
}

TEST_F(Parse, NormalizePathDoubleByte) {
  useDbcs();
  // The trail byte 0x5C of the second component is no separator.
  std::string in = "C:\\" + S(kHyo) + "\\..\\D\\" + kHyo + ".\\.";
  std::vector<char> b(in.begin(), in.end());
  b.push_back('\0');
  // The last component is a double-byte character and a dot, which is not the "." component and so
  // stays. The path ended in "." and not in a separator, so none is added.
  EXPECT_EQ(std::string(parseNormalizePath(b.data(), '\\')), "C:\\D\\" + S(kHyo) + ".");
}

// ---- path iterator ----

std::vector<std::string> components(parsePathIter& it, const std::string& path) {
  // Each component is copied into a string at once, because the iterator's component buffer is
  // used again by the next call.
  std::vector<std::string> got;
  EXPECT_EQ(parsePath(&it, path.c_str()), nullptr);
  while (const char* c = parsePath(&it, nullptr)) got.push_back(c);
  EXPECT_EQ(parsePath(&it, nullptr), nullptr);  // stays at the end
  return got;
}

TEST_F(Parse, PathIterator) {
  // Zero-initialised, so no escape character is set for the first cases.
  parsePathIter it{};
  EXPECT_EQ(components(it, "\\A\\BC\\\\D\\"), (std::vector<std::string>{"\\A", "\\BC", "\\D"}));
  EXPECT_EQ(it.separator, '\\');
  EXPECT_EQ(components(it, ""), std::vector<std::string>{});
  EXPECT_EQ(components(it, "/usr/x"), (std::vector<std::string>{"/usr", "/x"}));
  // The escape stays set over later loads. The escaped slash remains in the component together
  // with its escape character, and an escape at the very end of the path has nothing to act on.
  it.escape = '\\';
  EXPECT_EQ(components(it, "/a\\/b/c\\"), (std::vector<std::string>{"/a\\/b", "/c\\"}));
  it.escape = '^';
  // The separator is whatever character the path begins with, here a dot.
  EXPECT_EQ(components(it, ".a^.b.c"), (std::vector<std::string>{".a^.b", ".c"}));
  EXPECT_EQ(parsePath(nullptr, "x"), nullptr);
}

TEST_F(Parse, PathIteratorDoubleByteAndLongPath) {
  useDbcs();
  parsePathIter it{};
  EXPECT_EQ(components(it, "\\" + S(kHyo) + "\\x"), (std::vector<std::string>{"\\" + S(kHyo), "\\x"}));
  // Longer than the copy: cut, every component within its buffer.
  std::string longPath = "\\" + std::string(3000, 'a');
  std::vector<std::string> got = components(it, longPath);
  ASSERT_EQ(got.size(), 1u);
  // The 3001 characters are cut to 1024: the leading separator and 1023 letters.
  EXPECT_EQ(got[0].size(), (size_t)PARSE_PATH_MAX);
}

TEST_F(Parse, PathIteratorTraces) {
  ASSERT_EQ(traceInit(), 0);
  std::string path = hostLinuxPath("C:\\trace.out");
  ASSERT_EQ(traceOpenFile("C:\\trace.out"), 0);
  // Set before the iterator is used, since both expected lines are written during the calls: one
  // on loading, one for the component returned.
  traceSetFlags("DIRDETAIL");
  parsePathIter it{};
  parsePath(&it, "\\A\\B");
  parsePath(&it, nullptr);
  // The trace is closed before its file is read back through the host path.
  traceClose();
  traceTerm();
  std::string out = orva::test::readFile(path);
  EXPECT_NE(out.find("parsePath: path: '\\A\\B'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("parsePath: Returning '\\A'\n"), std::string::npos) << out;
}

}  // namespace
