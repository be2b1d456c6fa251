/*
 * Checks msgCompile by comparing the bytes it produces with bytes worked out by hand. The compile
 * helper fails the test when a source is refused, and messageBytes follows the index of the
 * finished repository to one message, so a test can ignore the rest of the layout. One test fixes
 * a whole small repository, others cover long bodies, insert descriptors, code page conversion and
 * line handling, and the last two expect refusal with a given line number and part of the error
 * text.
 */
#include "msgcomp.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The check is an EXPECT, so a refused source is reported with its line and text and the caller
// still goes on with whatever is in out.
std::vector<uint8_t> compile(const std::string& src) {
  std::vector<uint8_t> out;
  msgCompileError err{};
  EXPECT_EQ(msgCompile(src, &out, &err), 0) << err.line << ": " << err.text;
  return out;
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The bytes of the record where message n starts, up to the next record
// boundary past `len` bytes.
std::vector<uint8_t> messageBytes(const std::vector<uint8_t>& repo, unsigned n, size_t len) {
  // Index entries are two bytes, low byte first, starting at byte 64: message 33 has its entry at
  // 64 + 2 * 32 = 128.
  unsigned rec = repo[64 + 2 * (n - 1)] | repo[65 + 2 * (n - 1)] << 8;
  // Record numbers count from 1, so record 4 starts at byte 192.
  size_t at = (size_t)(rec - 1) * 64;
  // A message that would run past the end gives an empty vector, which the callers' size checks
  // turn into a failure instead of a read out of range.
  if (at + len > repo.size()) return {};
  return std::vector<uint8_t>(repo.begin() + (long)at, repo.begin() + (long)(at + len));
}

TEST(MsgCompTest, GoldenRepository) {
  auto repo = compile(
      "#!defaults date=3 time=2 number=5\n"
      "1 I Hello %s\n"
      "33 E {YN} Two %2$s then %1$s\\n\n");
  std::vector<uint8_t> want(320, 0);
  // Control record: magic, default formats at 20, 21 and 22.
  want[0] = 0x26, want[1] = 0x41, want[2] = 0x55, want[3] = 0x63;
  want[20] = 3, want[21] = 2, want[22] = 5;
  // Index from byte 64: message 1 at byte 64, message 33 at byte 128; the
  // index ends at byte 130, so the messages start in record 4 (byte 192).
  want[64] = 4;
  // Message 1 takes 2 + 9 = 11 bytes of record 4, and the next message starts on a fresh record,
  // so message 33 is in record 5, at byte 256.
  want[128] = 5;
  // Message 1: header (length 9, severity I = 4), printf form.
  std::string m1 = std::string("\x09\x20", 2) + "\x01Hello %s";
  std::copy(m1.begin(), m1.end(), want.begin() + 192);
  // Message 33: length 28, response 2, severity E = 6: 0x321C; then "YN"
  // and the encoded body: form 0, two inserts, order 1 0, two descriptors,
  // three template pieces.
  std::string m33 = std::string("\x1C\x32", 2) + "YN" + std::string("\x00\x02\x01\x00", 4) +
                    std::string("\x00\x00%s\x00", 5) + std::string("\x00\x00%s\x00", 5) +
                    std::string("Two \x00 then \x00\n\x00", 14);
  ASSERT_EQ(m33.size(), 32u);
  std::copy(m33.begin(), m33.end(), want.begin() + 256);
  EXPECT_EQ(repo, want);
}

TEST(MsgCompTest, DefaultsWithoutDirectiveAndEmptySource) {
  auto repo = compile("");
  std::vector<uint8_t> want(64, 0);
  want[0] = 0x26, want[1] = 0x41, want[2] = 0x55, want[3] = 0x63;
  want[20] = want[21] = want[22] = 1;
  EXPECT_EQ(repo, want);
}

TEST(MsgCompTest, LongBodiesAreSplitInto255BytePieces) {
  struct Case {
    size_t textLen;  // body = form byte + text
    // Expected piece lengths. A 764-byte text makes a 765-byte body, exactly three full pieces,
    // and no empty fourth piece may follow.
    std::vector<size_t> pieces;
  } cases[] = {{253, {254}}, {254, {255}}, {255, {255, 1}}, {599, {255, 255, 90}}, {764, {255, 255, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.textLen);
    auto repo = compile("7 S {ABC} " + std::string(c.textLen, 'a') + "\n");
    size_t total = 0;
    // Each piece has its own two-byte header, but the three response bytes come only with the
    // first: 599 characters give 3 * 2 + 600 + 3 = 609 bytes.
    for (size_t i = 0; i < c.pieces.size(); ++i) total += 2 + c.pieces[i] + (i == 0 ? 3 : 0);
    auto got = messageBytes(repo, 7, total);
    ASSERT_EQ(got.size(), total);
    size_t at = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      bool more = i + 1 < c.pieces.size();
      // Length in the low byte, response length from bit 8, severity S = 7 from bit 11, and the
      // top bit set while another piece follows. A full first piece with a successor has 0xBBFF.
      unsigned hdr = (unsigned)c.pieces[i] | (i == 0 ? 3u << 8 : 0u) | 7u << 11 | (more ? 0x8000u : 0u);
      EXPECT_EQ(got[at], hdr & 0xFF);
      EXPECT_EQ(got[at + 1], hdr >> 8);
      at += 2;
      if (i == 0) {
        EXPECT_EQ(std::string(got.begin() + (long)at, got.begin() + (long)at + 3), "ABC");
        at += 3;
        EXPECT_EQ(got[at], 1);  // the form byte
      }
      at += c.pieces[i];
    }
    // The record after the message is padding to a 64-byte boundary.
    EXPECT_EQ(repo.size() % 64, 0u);
  }
}

TEST(MsgCompTest, DescriptorsCarryExtrasAndValueKinds) {
  // Fourteen arguments make only eleven descriptors, because 5, 7 and 8 are width and precision
  // arguments that belong to the values 6 and 9.
  auto repo = compile("9 I %3$s|%1$d|%2$u|%4$lld|%6$-*5$s|%9$*7$.*8$f|%10$I64u|%11$c|%12$p|%13$hd|%14$08X|%%\n");
  std::string body = std::string("\x00\x0B", 2);
  // Arguments in call order fill descriptors 1, 2, 0, 3, 4, 5, ...
  body += std::string("\x01\x02\x00\x03\x04\x05\x06\x07\x08\x09\x0A", 11);
  const char* descs[][3] = {{"\x00", "\x00", "%s"},    {"\x00", "\x01", "%d"},    {"\x00", "\x02", "%u"},
                            {"\x00", "\x03", "%lld"},  {"\x01", "\x00", "%-*s"},  {"\x02", "\x03", "%*.*f"},
                            {"\x00", "\x03", "%I64u"}, {"\x00", "\x01", "%c"},    {"\x00", "\x00", "%p"},
                            {"\x00", "\x01", "%hd"},   {"\x00", "\x02", "%08X"}};
  for (auto& d : descs) {
    body += std::string(d[0], 1) + std::string(d[1], 1) + d[2];
    body += '\0';
  }
  body += std::string(1, '\0');                 // piece 0
  // Indexing the literal with 0 yields just the bar, so each round adds a one-character piece and
  // its terminator.
  for (int i = 0; i < 10; ++i) body += "|\0"[0], body += '\0';
  body += std::string("|%\0", 3);               // "%%" is one "%" in a template
  auto got = messageBytes(repo, 9, 2 + body.size());
  ASSERT_EQ(got.size(), 2 + body.size());
  EXPECT_EQ(got[0], body.size() & 0xFF);
  EXPECT_EQ(std::string(got.begin() + 2, got.end()), body);
}

TEST(MsgCompTest, TextsInCodePage850) {
  auto repo = compile("5 T \\t\\\"\\\\\\x41\xC3\xA9\xE2\x82\xAC\xC3\xBC\\xff 100%%\n");
  // The euro sign has no place in code page 850 and becomes a question mark. In the printf form
  // "%%" stays doubled, since the formatter reduces it later.
  std::string want = std::string("\x0F\x08", 2) + "\x01\t\"\\A\x82?\x81\xFF 100%%";
  auto got = messageBytes(repo, 5, want.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
}

TEST(MsgCompTest, CommentsBlankLinesCrLfAndBom) {
  auto repo = compile("\xEF\xBB\xBF# comment\r\n\r\n   \n2   K {} hi \r\n");
  // The carriage return is dropped but the blank before it belongs to the text, so the body is the
  // form byte and three characters.
  std::string want = std::string("\x04\x18", 2) + "\x01hi ";
  auto got = messageBytes(repo, 2, want.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), want);
  // A line with no text after the severity is an empty message.
  repo = compile("3 Z\n");
  got = messageBytes(repo, 3, 3);
  EXPECT_EQ(got, bytes(std::string("\x01\x00\x01", 3)));
}

// The three UTF-8 cases are a sequence cut short, an overlong form and an encoded surrogate. For a
// duplicate number the error carries the line of the second definition and its text names the
// first.
TEST(MsgCompTest, ErrorsNameTheirLine) {
  struct Case {
    std::string src;
    int line;
    std::string says;
  } cases[] = {
      {"1 I a\n# c\n\n1 I b\n", 4, "already defined on line 1"},
      {"x I a\n", 1, "number"},
      {"0 I a\n", 1, "out of range"},
      {"70000 I a\n", 1, "out of range"},
      {"1I a\n", 1, "blank"},
      {"1 Q a\n", 1, "unknown severity"},
      {"1 IE a\n", 1, "one letter"},
      {"1 I {ABCDEFGH} a\n", 1, "longer than 7"},
      {"1 I {AB a\n", 1, "'}'"},
      {"2 I ok\n1 I %s %1$s\n", 2, "mixed"},
      {"1 I %1$s %3$s\n", 1, "missing or used twice"},
      {"1 I %1$s %1$s\n", 1, "missing or used twice"},
      {"1 I %2$*3$s\n", 1, "just before"},
      {"1 I %2$*s\n", 1, "numbered '*'"},
      {"1 I %*2$s\n", 1, "numbered width"},
      {"1 I %n\n", 1, "%n"},
      {"1 I %k\n", 1, "unknown conversion"},
      {"1 I abc%\n", 1, "without a type"},
      {"1 I \\q\n", 1, "unknown escape"},
      {"1 I \\x4\n", 1, "two hexadecimal"},
      {"1 I \\x00\n", 1, "NUL"},
      {"1 I a\\\n", 1, "backslash at the end"},
      {"1 I \xC3\n", 1, "UTF-8"},
      {"1 I \xC0\xAF\n", 1, "UTF-8"},
      {"1 I \xED\xA0\x80\n", 1, "UTF-8"},
      {"#!defaults date=x\n", 1, "bad value"},
      {"#!defaults color=1\n", 1, "unknown key"},
      {"#!defaults date\n", 1, "key=value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    std::vector<uint8_t> out;
    msgCompileError err{};
    EXPECT_EQ(msgCompile(c.src, &out, &err), 1);
    EXPECT_EQ(err.line, c.line);
    EXPECT_NE(err.text.find(c.says), std::string::npos) << err.text;
  }
  // 256 inserts do not fit in the count byte.
  std::string many = "1 I";
  for (int i = 1; i <= 256; ++i) many += " %" + std::to_string(i) + "$d";
  std::vector<uint8_t> out;
  msgCompileError err{};
  EXPECT_EQ(msgCompile(many, &out, &err), 1);
  EXPECT_NE(err.text.find("255"), std::string::npos);
}

TEST(MsgCompTest, TooManyRecords) {
  // Messages of 64 bytes each: 65535 records cannot hold them and the index.
  std::string src;
  // The index alone needs 131070 bytes, or 2048 records, and every message takes one more, so the
  // total passes what a 16-bit record number can reach.
  for (int n = 1; n <= 65535; ++n) src += std::to_string(n) + " Z x\n";
  std::vector<uint8_t> out;
  msgCompileError err{};
  EXPECT_EQ(msgCompile(src, &out, &err), 1);
  EXPECT_EQ(err.line, 0);
  EXPECT_NE(err.text.find("65535 records"), std::string::npos);
}

}  // namespace
