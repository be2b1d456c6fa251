#include "mxmatch.h"
#include "mxref.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "errlog.h"
#include "hostfixture.h"
#include "nlsstr.h"
#include "optmgr.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Shift-JIS characters whose trail byte is the backslash.
const std::string kSo = "\x83\x5C";   // katakana SO
const std::string kHyo = "\x95\x5C";  // "table"

// The helpers and sc_ are public because differential, a free function, calls match through a
// fixture pointer.
class MxMatch : public orva::test::HostTest {
 protected:
  // Page 1252 has no double-byte characters, so a test that needs them switches to 932 itself.
  void SetUp() override {
    HostTest::SetUp();
    usePage(1252);
    ASSERT_EQ(mxGetSpecialChars(22, &sc_), 0);
  }
  // Runs after a failed ASSERT too, so a hook or sink that a test left installed does not reach
  // the next one.
  void TearDown() override {
    mxSetUncNameHook(nullptr);
    logMsgSetSink(nullptr);
    hostSetCodePages(0, 0);
    psInitCodePage();
    HostTest::TearDown();
  }
  // psInitCodePage comes second so that it sees the pages just set. A program depends on the page
  // it was compiled under: kSo + "X" counts 3 fixed characters on 932 and 4 on 1252, so compile
  // again after a switch.
  static void usePage(unsigned cp) {
    hostSetCodePages(cp, cp);
    psInitCodePage();
  }

 public:
  // Compiles into a heap block of exactly the compiled length, so that a
  // matcher reading past the program trips the address sanitizer.
  std::vector<unsigned char> compile(const std::string& pattern, int platform = 0,
                                     const specialChars* sc = nullptr) {
    // This is the size a statement gets. A pattern that needs more has to call mxCompile with its
    // own buffer, as BufferLimit does.
    unsigned char buf[MX_MAX_PATTERN];
    uint32_t len = 0;
    int rc = mxCompile(pattern.c_str(), buf, sizeof buf, &len, sc ? sc : &sc_, platform);
    EXPECT_EQ(rc, 0) << pattern;
    // The empty program makes match return -1, which equals neither 0 nor 1, so a pattern that
    // fails to compile cannot pass as "no match".
    if (rc) return {};
    return std::vector<unsigned char>(buf, buf + len);
  }
  int compileRc(const std::string& pattern, int platform = 0, uint32_t size = MX_MAX_PATTERN) {
    // At least one byte is allocated so that data() is not null for size 0; a null buffer would
    // give 109 and hide the 146 under test. The size passed on is still 0.
    std::vector<unsigned char> buf(size ? size : 1);
    uint32_t len = 0;
    return mxCompile(pattern.c_str(), buf.data(), size, &len, &sc_, platform);
  }
  std::string decompile(const std::vector<unsigned char>& prog) {
    char out[4096];
    EXPECT_EQ(mxDecompile(prog.data(), out, sizeof out), 0);
    return out;
  }
  // The name in a heap block of exactly its size.
  int match(const std::vector<unsigned char>& prog, const std::string& name,
            const specialChars* sc = nullptr) {
    if (prog.empty()) return -1;
    // The block ends right after the terminator, so the address sanitizer reports a matcher that
    // reads beyond it.
    std::unique_ptr<char[]> exact(new char[name.size() + 1]);
    std::memcpy(exact.get(), name.c_str(), name.size() + 1);
    // The program is copied as well, since a vector can own more memory than its size: the one
    // BufferLimit shrinks with resize keeps its 100000 bytes of capacity.
    std::unique_ptr<unsigned char[]> code(new unsigned char[prog.size()]);
    std::memcpy(code.get(), prog.data(), prog.size());
    return mxMatch(code.get(), exact.get(), sc ? sc : &sc_);
  }

  // The characters of type 22, used by compile and match when no other set is passed.
  specialChars sc_{};
};

// memcpy keeps the machine's byte order, which is what the header and the literal lengths use.
std::vector<unsigned char> u16(uint16_t v) {
  unsigned char b[2];
  std::memcpy(b, &v, 2);
  return {b[0], b[1]};
}
std::vector<unsigned char> cat(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One literal run: opcode, length, bytes. ".TMP" takes 1 + 2 + 4 = 7 bytes.
std::vector<unsigned char> lit(const std::string& s) {
  return cat({{MX_OP_LITERAL}, u16((uint16_t)s.size()), std::vector<unsigned char>(s.begin(), s.end())});
}

// The value 77 in the leading column marks the types that must not touch leading_dirsep. Any other
// value there has to be written by mxGetSpecialChars itself.
TEST_F(MxMatch, SpecialCharactersByPlatformType) {
  struct Case {
    int type;
    char one, dirsep, drivesep, maybedir;
    int leading;
  } cases[] = {
      {11, '%', 0, 0, 0, 77},       {21, '%', 0, 0, 0, 77},       {12, '?', '/', 0, '.', 1},
      {13, '?', '\\', ':', '.', 1}, {14, '?', '\\', ':', '.', 1}, {20, '?', '\\', ':', '.', 1},
      {22, '?', '\\', ':', '.', 1}, {18, '?', ':', 0, '.', 0},    {23, '?', '/', 0, '.', 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    specialChars s{};
    s.leading_dirsep = 77;  // types without a rule leave it as it is
    ASSERT_EQ(mxGetSpecialChars(c.type, &s), 0);
    EXPECT_EQ(s.onechar, c.one);
    EXPECT_EQ(s.anychars, '*');
    EXPECT_EQ(s.dirsep, c.dirsep);
    EXPECT_EQ(s.drivesep, c.drivesep);
    EXPECT_EQ(s.maybedir, c.maybedir);
    EXPECT_EQ(s.leading_dirsep, c.leading);
    EXPECT_EQ(s.openclass, '[');
    EXPECT_EQ(s.range, '-');
    EXPECT_EQ(s.closeclass, ']');
    EXPECT_EQ(s.literal, '\\');
    EXPECT_EQ(s.unc1, '\\');
    EXPECT_EQ(s.unc2, '\\');
  }
  // An unknown type must leave the caller's structure alone, which the 'x' planted here proves
  // after the calls.
  specialChars s{};
  s.onechar = 'x';
  for (int bad : {0, 10, 15, 19, 24, -1}) EXPECT_EQ(mxGetSpecialChars(bad, &s), 109) << bad;
  EXPECT_EQ(s.onechar, 'x');
}

// Compiled bytes written from the layout: header {fixed, wildcards} in
// machine order, then the operations.
TEST_F(MxMatch, CompiledBytes) {
  std::vector<unsigned char> abcSet(MX_CLASS_BYTES, 0);
  // 'A' is 65, so A to C are bits 1 to 3 of byte 8, which becomes 0x0E.
  abcSet['A' / 8] |= (unsigned char)((1 << ('A' % 8)) | (1 << ('B' % 8)) | (1 << ('C' % 8)));
  struct Case {
    const char* pattern;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"C:\\DIR\\*", cat({u16(7), u16(1), lit("C:\\DIR\\"), {MX_OP_ANY, MX_OP_END}})},
      {"*.TMP", cat({u16(5), u16(3), {MX_OP_DRIVE}, lit("\\"), {MX_OP_DIRWILD}, lit("\\"), {MX_OP_ANY},
                     lit(".TMP"), {MX_OP_END}})},
      {"C:*.TMP", cat({u16(7), u16(2), lit("C:\\"), {MX_OP_DIRWILD}, lit("\\"), {MX_OP_ANY}, lit(".TMP"),
                       {MX_OP_END}})},
      {"\\DIR\\?", cat({u16(6), u16(1), {MX_OP_DRIVE}, lit("\\DIR\\"), {MX_OP_ONE, MX_OP_END}})},
      // "?:" is the drive wildcard and no longer a fixed character.
      {"?:\\X", cat({u16(2), u16(1), {MX_OP_DRIVE}, lit("\\X"), {MX_OP_END}})},
      {"C:\\D\\...\\*", cat({u16(5), u16(2), lit("C:\\D\\"), {MX_OP_DIRWILD}, lit("\\"), {MX_OP_ANY},
                            {MX_OP_END}})},
      {"C:\\[A-C]", cat({u16(4), u16(0), lit("C:\\"), {MX_OP_CLASS}, abcSet, {MX_OP_END}})},
      // A class never holds a separator, however it was written.
      {"C:\\[\\\\:A-C]", cat({u16(4), u16(0), lit("C:\\"), {MX_OP_CLASS}, abcSet, {MX_OP_END}})},
      {"\\\\SRV\\SH\\*", cat({u16(9), u16(1), lit("\\\\SRV\\SH\\"), {MX_OP_ANY, MX_OP_END}})},
      // Share without a path: the any-depth prefix waits for the '*'.
      {"\\\\SRV\\SH*", cat({u16(9), u16(2), lit("\\\\SRV\\SH\\"), {MX_OP_DIRWILD}, lit("\\"), {MX_OP_ANY},
                            {MX_OP_END}})},
  };
  // The header counts can be worked out by hand. "*.TMP" becomes drive, \, any levels, \, any
  // characters, .TMP. Its fixed count is 5, not 6, because the wildcard for levels can match
  // nothing and then both separators are the same character. Its wildcard count is 3. A '?' or a
  // class adds one to the fixed count and nothing to the wildcard count: "\DIR\?" has 5 + 1 = 6
  // fixed characters and 1 wildcard, the drive.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(compile(c.pattern), c.bytes);
  }
}

// Shows what the compiler adds to a short pattern. A bare name gets any drive and any depth, a
// leading separator gets any drive, and C: without a separator gets any depth below that drive.
// Class members come back in byte order, so "[A-]" turns into "[-A]" ('-' is 45, 'A' is 65), and a
// class of separators alone becomes "[]".
TEST_F(MxMatch, DecompiledText) {
  struct Case {
    const char* pattern;
    const char* text;
  } cases[] = {
      {"*.TMP", "#\\...\\*.TMP"},
      {"\\DIR\\*", "#\\DIR\\*"},
      {"C:*.TMP", "C:\\...\\*.TMP"},
      {"C:\\DIR\\*", "C:\\DIR\\*"},
      {"DIR\\*.TMP", "#\\...\\DIR\\*.TMP"},
      {"FILE.TXT", "#\\...\\FILE.TXT"},
      {"C:\\DIR\\...\\*", "C:\\DIR\\...\\*"},
      {"*:\\DIR\\*", "#\\DIR\\*"},
      {"C:", "C:\\...\\"},
      {"C:DIR\\X?", "C:\\...\\DIR\\X?"},
      {"\\\\SRV\\SH\\DIR\\*", "\\\\SRV\\SH\\DIR\\*"},
      {"\\\\SRV\\SH", "\\\\SRV\\SH\\...\\"},
      {"\\\\SRV\\", "\\\\SRV\\"},
      {"[D-F]:\\X", "[DEF]:\\X"},
      {"[]A]", "#\\...\\[A]]"},
      {"C:\\[-]", "C:\\[-]"},
      {"C:\\[A-]", "C:\\[-A]"},
      {"C:\\A[\\\\]B", "C:\\A[]B"},
      {"C:\\...\\...\\X", "C:\\...\\...\\X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(decompile(compile(c.pattern)), c.text);
  }
}

// The same text can differ by platform flag. Without DFS, "...." is the three-dot wildcard
// followed by a dot where a separator is due, hence 148; with it, the four dots are the wildcard
// and may end the pattern.
TEST_F(MxMatch, CompileErrors) {
  struct Case {
    const char* pattern;
    int platform;
    int rc;
  } cases[] = {
      {"C:\\DIR\\...X", 0, RC_MX_NO_SEP_AFTER},
      {"A...\\X", 0, RC_MX_NO_SEP_BEFORE},
      {"C:\\*...\\X", 0, RC_MX_NO_SEP_BEFORE},
      {"[ABC", 0, RC_MX_OPEN},
      {"C:\\[", 0, RC_MX_OPEN},
      {"C:\\[A-", 0, RC_MX_OPEN},
      {"C:\\[\\", 0, RC_MX_OPEN},
      {"C:\\DIR\\...", 0, RC_MX_OPEN},
      {"C:\\DIR\\....", 0, RC_MX_NO_SEP_AFTER},
      {"C:\\DIR\\....", MX_PLATFORM_DFS, 0},
      {"C:\\DIR\\....X", MX_PLATFORM_DFS, RC_MX_NO_SEP_AFTER},
      {"C:\\DIR\\...", MX_PLATFORM_DFS, 0},  // three dots are plain text there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(compileRc(c.pattern, c.platform), c.rc);
  }
  // The switch is needed because on page 1252 the two bytes of kSo are two separate characters and
  // 176 could not arise. The second pattern covers a double-byte character as the end of a range.
  usePage(932);
  EXPECT_EQ(compileRc("C:\\[" + kSo + "]"), RC_MX_DBCS_IN_CLASS);
  EXPECT_EQ(compileRc("C:\\[A-" + kSo + "]"), RC_MX_DBCS_IN_CLASS);
}

TEST_F(MxMatch, BufferLimit) {
  // 70 classes of 33 bytes cannot fit in a statement's 2048 bytes.
  std::string classes;
  for (int i = 0; i < 70; ++i) classes += "[A]";
  EXPECT_EQ(compileRc("C:\\" + classes), RC_MX_NO_ROOM);
  // The single literal holds 3 + 2040 bytes. With its opcode and length (3), the header (4) and
  // the end mark (1) that makes 2051, three more than fit.
  EXPECT_EQ(compileRc("C:\\" + std::string(2040, 'A')), RC_MX_NO_ROOM);

  // Every byte counts, the header and the end mark too.
  std::vector<unsigned char> prog = compile("*.TMP");
  // 23 bytes here: header 4, drive 1, separator 4, levels 1, separator 4, any 1, ".TMP" 7, end 1.
  // So 22 must fail, and 3 cannot even hold the header.
  uint32_t size = (uint32_t)prog.size();
  EXPECT_EQ(compileRc("*.TMP", 0, size), 0);
  EXPECT_EQ(compileRc("*.TMP", 0, size - 1), RC_MX_NO_ROOM);
  EXPECT_EQ(compileRc("*.TMP", 0, 3), RC_MX_NO_ROOM);
  EXPECT_EQ(compileRc("*.TMP", 0, 0), RC_MX_NO_ROOM);

  // More fixed characters than the header's 16 bits can count.
  std::string tooMany = "C:\\" + std::string(70000, 'A');
  std::vector<unsigned char> big(100000);
  uint32_t len = 0;
  // The buffer would hold the 70003 bytes and their overhead, so the refusal can come from the
  // character count alone, which passes 65535.
  EXPECT_EQ(mxCompile(tooMany.c_str(), big.data(), (uint32_t)big.size(), &len, &sc_, 0), RC_MX_NO_ROOM);

  // A literal longer than one run's 16-bit length is carried in several
  // runs and still matches whole.
  usePage(932);
  // Two-byte characters make 80003 bytes out of 40003 characters: too long for one run's length,
  // yet still within the header's 16-bit count.
  std::string longName = "C:\\";
  for (int i = 0; i < 40000; ++i) longName += kHyo;
  ASSERT_EQ(mxCompile(longName.c_str(), big.data(), (uint32_t)big.size(), &len, &sc_, 0), 0);
  big.resize(len);
  EXPECT_EQ(mxMinLength(big.data()), 40003);
  EXPECT_EQ(match(big, longName), 1);
  EXPECT_EQ(match(big, longName + "A"), 0);
  // Swapping the last two-byte character for "AB" keeps the byte length, so the difference shows
  // up only when the end of the last run is compared.
  EXPECT_EQ(match(big, longName.substr(0, longName.size() - 2) + "AB"), 0);
}

// Pairs worth knowing before a change: '*' may match nothing, so "C:\DIR\*" accepts "C:\DIR\". Two
// "..." in a row may both stand for zero levels, so "C:\...\...\X" accepts "C:\X". "?:" is the
// drive wildcard and not one character, so it accepts "QQ:". A pattern with a drive wildcard
// rejects a name that has no drive or share.
TEST_F(MxMatch, MatchTable) {
  struct Case {
    const char* pattern;
    const char* name;
    int match;
  } cases[] = {
      {"*.TMP", "C:\\A\\B\\X.TMP", 1},
      {"*.TMP", "\\\\SRV\\SH\\X.TMP", 1},
      {"*.TMP", "C:\\X.TMP", 1},
      {"*.TMP", "C:\\A\\X.TMPL", 0},
      {"*.TMP", "X.TMP", 0},
      {"*.TMP", "C:\\A.TMP\\B", 0},
      {"C:\\DIR\\*", "C:\\DIR\\FILE", 1},
      {"C:\\DIR\\*", "C:\\DIR\\SUB\\FILE", 0},
      {"C:\\DIR\\*", "C:\\DIR\\", 1},
      {"C:\\DIR\\*", "D:\\DIR\\FILE", 0},
      {"C:\\DIR\\...\\*", "C:\\DIR\\SUB\\FILE", 1},
      {"C:\\DIR\\...\\*", "C:\\DIR\\A\\B\\C\\FILE", 1},
      {"C:\\DIR\\...\\*", "C:\\DIR\\FILE", 1},
      {"C:\\DIR\\...\\*", "C:\\DIRX\\FILE", 0},
      {"C:\\DIR\\...\\*", "C:\\X\\DIR\\FILE", 0},
      {"C:\\DIR\\...\\SUB\\*", "C:\\DIR\\A\\SUB\\F", 1},
      {"C:\\DIR\\...\\SUB\\*", "C:\\DIR\\SUB\\F", 1},
      {"C:\\DIR\\...\\SUB\\*", "C:\\DIR\\XSUB\\F", 0},
      {"C:\\...\\...\\X", "C:\\X", 1},
      {"C:\\...\\...\\X", "C:\\A\\B\\X", 1},
      {"C:*.TMP", "C:\\A\\B\\X.TMP", 1},
      {"C:*.TMP", "C:\\X.TMP", 1},
      {"C:*.TMP", "D:\\X.TMP", 0},
      {"\\DIR\\*", "C:\\DIR\\X", 1},
      {"\\DIR\\*", "\\\\SRV\\SH\\DIR\\X", 1},
      {"\\DIR\\*", "C:\\A\\DIR\\X", 0},
      {"\\DIR\\*", "\\\\SRV\\SH\\A\\DIR\\X", 0},
      {"\\DIR\\*", "\\DIR\\X", 0},
      {"DIR\\*.TMP", "D:\\X\\DIR\\A.TMP", 1},
      {"DIR\\*.TMP", "D:\\DIR\\A.TMP", 1},
      {"DIR\\*.TMP", "D:\\XDIR\\A.TMP", 0},
      {"*:\\X", "Q:\\X", 1},
      {"*:\\X", "\\\\S\\H\\X", 1},
      {"?:\\X", "QQ:\\X", 1},
      {"[A-C]:\\*", "B:\\X", 1},
      {"[A-C]:\\*", "D:\\X", 0},
      {"C:\\[A-C]", "C:\\B", 1},
      {"C:\\[A-C]", "C:\\D", 0},
      {"C:\\A[\\\\]B", "C:\\A\\B", 0},
      {"C:\\A[\\\\B]C", "C:\\ABC", 1},
      {"C:\\A?B", "C:\\A\\B", 0},
      {"C:\\A?B", "C:\\AXB", 1},
      {"C:\\A*B", "C:\\A\\B", 0},
      {"C:\\*\\*\\X", "C:\\A\\B\\X", 1},
      {"C:\\*A*B*", "C:\\XAYBZ", 1},
      {"C:\\*A*B", "C:\\AAAAAC", 0},
      {"C:\\*[0-9]", "C:\\ABC7", 1},
      {"C:\\*[0-9]", "C:\\AB\\7", 0},
      {"C:\\*?", "C:\\AB", 1},
      {"C:\\*?", "C:\\", 0},
      {"\\\\SRV\\SH*", "\\\\SRV\\SH\\A\\B.C", 1},
      {"\\\\SRV\\SH\\*", "\\\\SRV\\SH\\A", 1},
      {"\\\\SRV\\SH\\*", "\\\\SRV\\SH\\A\\B", 0},
      {"\\\\SRV\\SH\\*", "\\\\SRV\\SHX\\A", 0},
      // Exact bytes: callers upper-case names and patterns.
      {"C:\\DIR\\*", "c:\\dir\\file", 0},
      // Fewer characters than the fixed ones.
      {"C:\\LONGNAME", "C:\\L", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(match(compile(c.pattern), c.name), c.match);
  }
}

// The separator before the four dots stays a fixed character, so "C:\DIR" itself does not match
// while "C:\DIR\" does, with zero levels. Three dots are compared as plain text in this mode.
TEST_F(MxMatch, DfsDirectoryWildcard) {
  std::vector<unsigned char> all = compile("C:\\DIR\\....", MX_PLATFORM_DFS);
  EXPECT_EQ(match(all, "C:\\DIR\\A\\B"), 1);
  EXPECT_EQ(match(all, "C:\\DIR\\"), 1);
  EXPECT_EQ(match(all, "C:\\DIR"), 0);
  EXPECT_EQ(match(all, "C:\\DIRX\\A"), 0);
  EXPECT_EQ(match(all, "D:\\DIR\\A"), 0);
  std::vector<unsigned char> dots = compile("C:\\DIR\\...\\X", MX_PLATFORM_DFS);
  EXPECT_EQ(match(dots, "C:\\DIR\\...\\X"), 1);
  EXPECT_EQ(match(dots, "C:\\DIR\\A\\X"), 0);
  std::vector<unsigned char> levels = compile("C:\\DIR\\....\\X", MX_PLATFORM_DFS);
  EXPECT_EQ(match(levels, "C:\\DIR\\A\\B\\X"), 1);
}

TEST_F(MxMatch, DoubleByteNames) {
  usePage(932);
  struct Case {
    std::string pattern, name;
    int match;
  } cases[] = {
      {"C:\\DIR\\*", "C:\\DIR\\" + kSo, 1},
      {"C:\\DIR\\*", "C:\\DIR\\" + kSo + kHyo + "X", 1},
      {"C:\\DIR\\?", "C:\\DIR\\" + kSo, 1},
      {"C:\\DIR\\??", "C:\\DIR\\" + kSo, 0},
      {"C:\\A*", "C:\\A" + kSo + "B", 1},
      {"C:\\A*\\B", "C:\\A" + kSo + "\\B", 1},
      {"C:\\" + kSo + "\\*", "C:\\" + kSo + "\\FILE", 1},
      {"C:\\" + kSo + "\\*", "C:\\" + kSo + "\\A\\B", 0},
      {"*" + kHyo, "C:\\A\\X" + kHyo, 1},
      {"C:\\[A-Z]", "C:\\" + kSo, 0},
      {"C:\\*[\\\\]", "C:\\A" + kSo, 0},
      {"C:\\...\\" + kSo, "C:\\A\\" + kSo, 1},
      // A lone lead byte at the end of a name is one character.
      {"C:\\?", "C:\\\x83", 1},
      {"C:\\*", "C:\\A\x83", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    EXPECT_EQ(match(compile(c.pattern), c.name), c.match);
  }
  // One character of the header each, and the trail byte never restarts a
  // drive part.
  std::vector<unsigned char> so = compile(kSo + "X");
  // The separator the compiler puts in front, kSo and X make 3.
  EXPECT_EQ(mxMinLength(so.data()), 3);
  EXPECT_EQ(decompile(so), "#\\...\\" + kSo + "X");

  // The same bytes on a single-byte page: 0x5C is a separator there.
  usePage(1252);
  // Here the name reads as a directory \x83 with nothing after its separator, and '*' may not
  // cross that separator.
  EXPECT_EQ(match(compile("C:\\DIR\\*"), "C:\\DIR\\" + kSo), 0);
  EXPECT_EQ(match(compile("C:\\A*"), "C:\\A" + kSo + "B"), 0);
  // Prefix separator, \x83, backslash and X now make 4.
  EXPECT_EQ(mxMinLength(compile(kSo + "X").data()), 4);
}

TEST_F(MxMatch, OtherPlatformTypes) {
  specialChars unix{};
  ASSERT_EQ(mxGetSpecialChars(12, &unix), 0);
  std::vector<unsigned char> c = compile("*.c", 0, &unix);
  EXPECT_EQ(decompile(c), "/.../*.c");
  EXPECT_EQ(match(c, "/a/b/x.c", &unix), 1);
  EXPECT_EQ(match(c, "/x.c", &unix), 1);
  EXPECT_EQ(match(c, "x.c", &unix), 0);
  std::vector<unsigned char> abs = compile("/src/*", 0, &unix);
  EXPECT_EQ(decompile(abs), "/src/*");
  EXPECT_EQ(match(abs, "/src/a/b", &unix), 0);
  // The escape takes the next character as it is.
  std::vector<unsigned char> star = compile("/a\\*", 0, &unix);
  // The backslash can act as the escape here because '/' is the separator. The program holds a
  // literal '*', so "/ab" fails.
  EXPECT_EQ(match(star, "/a*", &unix), 1);
  EXPECT_EQ(match(star, "/ab", &unix), 0);
  unsigned char buf[64];
  uint32_t len;
  // An escape with no character after it counts as left open.
  EXPECT_EQ(mxCompile("/a\\", buf, sizeof buf, &len, &unix, 0), RC_MX_OPEN);

  // Leading dots are allowed where relative patterns do not match at depth.
  specialChars flat{};
  ASSERT_EQ(mxGetSpecialChars(23, &flat), 0);
  std::vector<unsigned char> deep = compile(".../x", 0, &flat);
  EXPECT_EQ(match(deep, "a/b/x", &flat), 1);
  EXPECT_EQ(match(deep, "/x", &flat), 1);
  // With leading_dirsep 0 nothing is put in front of "x", so it matches at the top level and not
  // below it.
  EXPECT_EQ(match(compile("x", 0, &flat), "a/x", &flat), 0);

  // No separator at all: '%' is the one-character wildcard, '*' matches all.
  specialChars plain{};
  // Type 11 does not fill this field, so the value given here is the one the compiler sees.
  plain.leading_dirsep = 0;
  ASSERT_EQ(mxGetSpecialChars(11, &plain), 0);
  std::vector<unsigned char> p = compile("A%C*", 0, &plain);
  // The text form uses the characters of type 22 whatever type compiled the pattern, so '%' comes
  // back as '?'.
  EXPECT_EQ(decompile(p), "A?C*");
  // Without a separator '*' has nothing to stop at and takes the backslash along with the rest.
  EXPECT_EQ(match(p, "ABC\\D.E", &plain), 1);
  EXPECT_EQ(match(p, "AC", &plain), 0);
}

uint16_t fakeUnc(const char* src, char* out, size_t size, const specialChars*) {
  const char* prefix = "\\\\HOST\\C$";
  size_t n = std::strlen(prefix);
  if (std::strncmp(src, prefix, n) != 0) return 0;
  std::string r = std::string("C:") + (src + n);
  if (r.size() >= size) return 0;
  std::memcpy(out, r.c_str(), r.size());  // the length tells the end
  return (uint16_t)r.size();
}

TEST_F(MxMatch, PatternInFileLayerNamingForm) {
  mxSetUncNameHook(fakeUnc);
  std::vector<unsigned char> c = compile("\\\\HOST\\C$\\DIR\\*");
  EXPECT_EQ(decompile(c), "C:\\DIR\\*");
  EXPECT_EQ(match(c, "C:\\DIR\\X"), 1);
  EXPECT_EQ(decompile(compile("\\\\OTHER\\C$\\DIR\\*")), "\\\\OTHER\\C$\\DIR\\*");
  mxSetUncNameHook(nullptr);
  // With the default back, the pattern that fakeUnc turned into C: keeps its share name.
  EXPECT_EQ(decompile(compile("\\\\HOST\\C$\\DIR\\*")), "\\\\HOST\\C$\\DIR\\*");
}

// Without a hook the pattern is rewritten as the file layer names objects,
// from what the host knows of its drives and shares.
TEST_F(MxMatch, PatternsNameNetworkDrivesAndOwnSharesAsTheFileLayerDoes) {
  // This makes \\NODE1\C$ the machine's own share, which the table expects to become C:, while
  // \\OTHER\C$ has to stay.
  ASSERT_TRUE(hostSetComputerName("NODE1"));
  std::string share = host_ + "/exports";
  ASSERT_EQ(mkdir(share.c_str(), 0700), 0);
  ASSERT_TRUE(hostMapShare("srv", "data", share));
  // Z: and \\srv\data lead to the same directory, and that ties the drive to its network name. The
  // table expects the name in upper case although it was mapped in lower case.
  ASSERT_TRUE(hostMapDrive('Z', share, DRIVE_REMOTE));
  // Without an option object (no client type) nothing is rewritten.
  EXPECT_EQ(decompile(compile("Z:\\PUB\\*")), "Z:\\PUB\\*");

  // Created after the check above, so the test sees the default naming both without and with an
  // option object.
  optMgr* mgr = new_OptMgrObj(0, nullptr, nullptr);
  ASSERT_NE(mgr, nullptr);
  struct Case {
    const char* pattern;
    const char* compiled;
    const char* matches;
  };
  const Case cases[] = {
      {"Z:\\PUB\\*.TXT", "\\\\SRV\\DATA\\PUB\\*.TXT", "\\\\SRV\\DATA\\PUB\\A.TXT"},
      {"Z:PUB\\*", "\\\\SRV\\DATA\\PUB\\*", "\\\\SRV\\DATA\\PUB\\X"},
      {"\\\\NODE1\\C$\\DIR\\*", "C:\\DIR\\*", "C:\\DIR\\X"},
      {"\\\\node1\\c$\\DIR\\*", "c:\\DIR\\*", "c:\\DIR\\X"},  // the letter as written
      {"C:\\DIR\\*", "C:\\DIR\\*", "C:\\DIR\\X"},
      {"\\\\OTHER\\C$\\DIR\\*", "\\\\OTHER\\C$\\DIR\\*", "\\\\OTHER\\C$\\DIR\\X"},
      {"Q:\\DIR\\*", "Q:\\DIR\\*", "Q:\\DIR\\X"},  // no such drive
      {"*:\\DIR\\*", "#\\DIR\\*", "Z:\\DIR\\X"},  // the drive wildcard stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<unsigned char> p = compile(c.pattern);
    EXPECT_EQ(decompile(p), c.compiled);
    EXPECT_EQ(match(p, c.matches), 1);
  }
  // The options are reached through the manager's data, so they have to be freed while the manager
  // still exists.
  optMgrFreeOptions(mgr->data->options);
  delete_OptMgrObj(mgr);
  // The environment lasts as long as the process, so a name left here would reach later tests.
  unsetenv("ORVA_COMPUTERNAME");
}

std::vector<std::string> gLogged;
// Collects the log text in gLogged, which a test has to clear before it installs this sink.
int captureLog(const char* text) {
  gLogged.push_back(text);
  return 0;
}

TEST_F(MxMatch, DecompileLimitsAndUnknownOpcodes) {
  std::vector<unsigned char> c = compile("C:\\DIR\\...\\*");
  const std::string text = "C:\\DIR\\...\\*";
  // Exactly the 12 characters and the terminator. The same call with size 12 must fail, which
  // shows that the terminator is counted.
  std::vector<char> out(text.size() + 1, 'Z');
  EXPECT_EQ(mxDecompile(c.data(), out.data(), (uint32_t)out.size()), 0);
  EXPECT_EQ(std::string(out.data()), text);
  EXPECT_EQ(mxDecompile(c.data(), out.data(), (uint32_t)text.size()), RC_MX_NO_ROOM);
  EXPECT_EQ(mxDecompile(c.data(), out.data(), 3), RC_MX_NO_ROOM);
  EXPECT_LT(std::strlen(out.data()), 3u);  // terminated within the buffer

  // Zero header counts, the literal "A", then 3, which is no opcode. The zero minimum keeps
  // mxMatch from refusing the name by length, and the literal has to match "AB" before the matcher
  // gets to the 3.
  const unsigned char bad[] = {0, 0, 0, 0, MX_OP_LITERAL, 1, 0, 'A', 3, MX_OP_END};
  char small[32];
  EXPECT_EQ(mxDecompile(bad, small, sizeof small), RC_MX_INVALID_ARG);

  gLogged.clear();
  logMsgSetSink(captureLog);
  EXPECT_EQ(mxMatch(bad, "AB", &sc_), 0);
  logMsgSetSink(nullptr);
  ASSERT_EQ(gLogged.size(), 1u);
  EXPECT_NE(gLogged[0].find("mxCompile: We cannot be here -- flagbyte = 03\n"), std::string::npos);
}

// One argument is null in each call, so no check can hide another. mxMatch has no error code to
// give and answers 0, "no match".
TEST_F(MxMatch, NullArguments) {
  unsigned char buf[64];
  uint32_t len = 5;
  EXPECT_EQ(mxCompile(nullptr, buf, sizeof buf, &len, &sc_, 0), RC_MX_INVALID_ARG);
  EXPECT_EQ(mxCompile("A", nullptr, sizeof buf, &len, &sc_, 0), RC_MX_INVALID_ARG);
  EXPECT_EQ(mxCompile("A", buf, sizeof buf, &len, nullptr, 0), RC_MX_INVALID_ARG);
  std::vector<unsigned char> c = compile("C:\\*");
  EXPECT_EQ(mxMatch(c.data(), nullptr, &sc_), 0);
  EXPECT_EQ(mxMatch(nullptr, "C:\\A", &sc_), 0);
  EXPECT_EQ(mxMatch(c.data(), "C:\\A", nullptr), 0);
}

// ---- the matcher against a plain exhaustive reading of the program ----

// A name shaped after the decompiled text, mostly one that should match,
// sometimes with one character changed.
std::string nameFromText(const std::string& text, const std::vector<std::string>& chars, std::mt19937& rng) {
  std::string name;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // '#' is the drive operation, so both of its forms are produced: a drive letter and a server
    // with a share.
    if (c == '#') {
      name += (rng() % 2) ? "C:" : "\\\\S\\H";
    } else if (c == '*') {
      // The pieces can include separators, which '*' must not cross, so some of these names are
      // meant to fail.
      for (int n = (int)(rng() % 3); n > 0; --n) name += chars[rng() % chars.size()];
    } else if (c == '?') {
      name += chars[rng() % chars.size()];
    } else if (text.compare(i, 3, "...") == 0) {
      int levels = (int)(rng() % 3);
      if (levels == 0) ++i;  // the separator after it is the one before it
      else name += levels == 1 ? "A" : "A\\B";
      // Skips the dots. For zero levels i has already moved one further, so the separator after
      // them is dropped too: "C:\...\X" gives "C:\X", not "C:\\X".
      i += 2;
    } else if (c == '[') {
      // The search starts one past the first member, so in "[]]" the first ']' is taken as a
      // member and the second as the end.
      size_t end = text.find(']', i + 2);
      if (end == std::string::npos) end = text.size() - 1;
      std::string members = text.substr(i + 1, end - i - 1);
      name += members.empty() ? 'A' : members[rng() % members.size()];
      i = end;
    } else {
      name += c;
    }
  }
  // About one name in four gets a byte overwritten, which gives near misses. With kSo among the
  // pieces, this can also put a lead byte in front of an unrelated one.
  if (!name.empty() && rng() % 4 == 0) name[rng() % name.size()] = chars[rng() % chars.size()][0];
  return name;
}

// Builds up to 3000 patterns of 1 to 7 fragments and tries 20 names on each, half shaped after the
// pattern's text and half random. Patterns that do not compile are skipped. The counters add up
// over several calls, so the caller can check that enough was really compared.
void differential(MxMatch* t, const specialChars* sc, const std::vector<std::string>& fragments,
                  const std::vector<std::string>& nameChars, unsigned seed, int* compared,
                  int* matched) {
  // A fixed seed gives the same sequence on each run, so a reported failure can be repeated.
  std::mt19937 rng(seed);
  for (int round = 0; round < 3000; ++round) {
    std::string pattern;
    int n = 1 + (int)(rng() % 7);
    for (int i = 0; i < n; ++i) pattern += fragments[rng() % fragments.size()];
    unsigned char buf[MX_MAX_PATTERN];
    uint32_t len = 0;
    if (mxCompile(pattern.c_str(), buf, sizeof buf, &len, sc, 0) != 0) continue;
    std::vector<unsigned char> prog(buf, buf + len);
    char text[4096];
    if (mxDecompile(prog.data(), text, sizeof text) != 0) continue;
    for (int k = 0; k < 20; ++k) {
      std::string name;
      if (k % 2) {
        int m = (int)(rng() % 12);
        for (int i = 0; i < m; ++i) name += nameChars[rng() % nameChars.size()];
      } else {
        name = nameFromText(text, nameChars, rng);
      }
      // The reference reads operations only, so it starts past the header; mxMatch gets the whole
      // program.
      bool want = mxref::reference(prog.data() + MX_HEADER_SIZE, name.c_str(), name.size(), 0, sc);
      ASSERT_EQ(t->match(prog, name, sc), want ? 1 : 0) << "pattern " << pattern << " name " << name;
      ++*compared;
      *matched += want;
    }
  }
}

TEST_F(MxMatch, AgreesWithExhaustiveSearch) {
  int compared = 0, matched = 0;
  const std::vector<std::string> fragments = {"A", "B", "\\", "*", "?", "\\...\\", ":", "[AB]", "C:", "\\\\", "AB"};
  const std::vector<std::string> chars = {"A", "B", "\\", ":", "C", "\\\\"};
  differential(this, &sc_, fragments, chars, 1, &compared, &matched);
  usePage(932);
  // kSo next to a real separator, and a lone lead byte in the names, aim at the places where
  // stepping by bytes would go wrong.
  differential(this, &sc_, {"A", kSo, "\\", "*", "?", "\\...\\", ":", "\\\\"}, {"A", kSo, "\\", ":", "\x83"},
               2, &compared, &matched);
  // Guards against an empty success: if nearly all patterns failed to compile, or nearly all names
  // gave the same answer, agreement would prove little.
  EXPECT_GT(compared, 10000);
  EXPECT_GT(matched, 20000);  // both answers well represented
  EXPECT_LT(matched, compared - 20000);
}

// A '*' chain that cannot succeed gives up at once instead of trying every
// split of the name (which would take far longer than the test's limit).
TEST_F(MxMatch, HopelessPatternsEndQuickly) {
  // The name holds no B, so each way of placing the 30 A's among 1500 fails at the last step. The
  // exhaustive reference would not finish on this, so the expected answer is written down.
  std::string stars = "C:\\";
  for (int i = 0; i < 30; ++i) stars += "*A";
  stars += "*B";
  std::string name = "C:\\" + std::string(1500, 'A');
  EXPECT_EQ(match(compile(stars), name), 0);
  std::string deep = "C:\\";
  for (int i = 0; i < 20; ++i) deep += "...\\A\\";
  deep += "B";
  std::string path = "C:";
  for (int i = 0; i < 300; ++i) path += "\\A";
  EXPECT_EQ(match(compile(deep), path), 0);
  // The 20 fixed A levels are found and the wildcards absorb the other 280, so giving up early
  // must not lose a match that exists.
  EXPECT_EQ(match(compile(deep), path + "\\B"), 1);
}

}  // namespace
