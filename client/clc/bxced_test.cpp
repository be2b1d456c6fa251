// The line editor on a scripted console: typing, overwrite and insert,
// deletions, word and tab moves, Esc, F3 and Ctrl-C, the history of 20
// lines without repeats, both prefix bytes, wrapping indented by the prompt,
// and when lines are read plainly.
#include "bxced.h"
#include <string>
#include <vector>
#include "clccon.h"
#include "clctest.h"
#include "osinfo.h"

namespace {

const std::string kE = "\xe0", kZ = std::string(1, '\0');
const std::string kUp = kE + "\x48", kDown = kE + "\x50", kLeft = kE + "\x4b", kRight = kE + "\x4d",
                  kHome = kE + "\x47", kEnd = kE + "\x4f", kInsert = kE + "\x52", kDelete = kE + "\x53",
                  kCtrlLeft = kE + "\x73", kCtrlRight = kE + "\x74", kCtrlDel = kE + "\x93", kF3 = kZ + "\x3d",
                  kShiftTab = kZ + "\x0f";

class Editor : public clctest::ClcTest {
 protected:
  void SetUp() override {
    ClcTest::SetUp();
    ASSERT_EQ(bxcEdNew(&bxcCommand, 0), 0);
    ed_ = bxcCommand.lineEditor;
    ASSERT_NE(ed_, nullptr);
    EXPECT_EQ(ed_->capacity, 20);
    EXPECT_EQ(ed_->prefix[0], 224);
    EXPECT_EQ(ed_->prefix[1], 0);
  }
  void TearDown() override {
    bxcEdFree(ed_);
    bxcCommand.lineEditor = nullptr;
    ClcTest::TearDown();
  }
  // One line typed on a fresh scripted console (the prompt shown first).
  std::string line(const std::string& keys, int size = BXC_LINE_SIZE) {
    hostConsoleUseScript(keys);
    clcConWrite("bxc> ");
    std::vector<char> buf((size_t)size + 4, '#');
    char* got = bxcEdReadLine(ed_, buf.data(), size, 5);
    EXPECT_EQ(buf[(size_t)size], '#') << "nothing written past the buffer";
    return got ? std::string(got) : std::string("<null>");
  }
  std::vector<std::string> history() const {
    std::vector<std::string> h;
    for (bxcHistEntry* e = ed_->head; e; e = e->next)
      if (e->text) h.push_back(e->text);
    return h;
  }
  bxcLineEditor* ed_ = nullptr;
};

TEST_F(Editor, KeysOfTheTable) {
  struct Case {
    std::string keys;
    std::string result;
  };
  const Case cases[] = {
      {"abc\r", "abc"},
      {"ac" + kLeft + "b\r", "ab"},                                // overwrite at the start
      {"ac" + kLeft + kInsert + "b\r", "abc"},                     // insert
      {"ab" + kInsert + kInsert + kLeft + "x\r", "ax"},            // Insert toggles back
      {"abc" + kLeft + "\b\r", "ac"},                              // Backspace before the cursor
      {"\b\bab\r", "ab"},                                          // nothing before the start
      {"abc" + kHome + kDelete + "\r", "bc"},
      {"abc" + kDelete + "\r", "abc"},                             // Delete at the end does nothing
      {"abc def" + kHome + "\x12\x04\r", "abc "},                  // Ctrl-R then Ctrl-D
      {"abc def" + kHome + kCtrlRight + kCtrlDel + "\r", "abc "},
      {"abc def ghi\x0cX\r", "abc def Xhi"},                       // Ctrl-L: back to the word
      {"abc def ghi" + kCtrlLeft + kCtrlLeft + kInsert + "X\r", "abc Xdef ghi"},
      {"abc def" + kHome + kCtrlRight + "X\r", "abc Xef"},
      {"abcdefgh" + kHome + "\tX\r", "abcdeXgh"},                  // Tab: 5 right
      {"abc" + kHome + "\tX\r", "abcX"},                           // not past the end
      {"abcdefgh" + kShiftTab + "X\r", "abcXefgh"},                // Shift-Tab: 5 left
      {"ab" + kShiftTab + "X\r", "Xb"},
      {"abc" + kHome + kEnd + "d\r", "abcd"},
      {"abc" + kLeft + kLeft + kRight + "X\r", "abX"},
      {"a" + kRight + kRight + "b\r", "ab"},                       // Right stops at the end
      {"ab\x1b" "cd\r", "\x1b"},                                   // Esc ends the line at once
      {"ab" + kF3 + "cd\r", "\x1b"},
      {"dir c:\x03" "more\r", "QUIT"},
      {"HKMPS\r", "HKMPS"},                                        // letters without a prefix are letters
      {"ab" + kZ + "K" + "X\r", "aX"},                             // prefix 0 then K is Left
      {"ab" + kE + "K" + "X\r", "aX"},                             // prefix 224 then K is Left
      {"a" + kE + "\x01" + "b\r", "ab"},                           // an extended code not listed is ignored
      {"\x01\x02" "a\x7f\r", "a\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(line(c.keys), c.result);
  }
}

TEST_F(Editor, HistoryOfTwentyWithoutRepeats) {
  EXPECT_EQ(line("one\r"), "one");
  EXPECT_EQ(line("two\r"), "two");
  EXPECT_EQ(line("two\r"), "two");
  EXPECT_EQ(line("\r"), "");
  EXPECT_EQ(line("\x1b"), "\x1b");
  EXPECT_EQ(history(), (std::vector<std::string>{"one", "two"})) << "repeats, empty and Esc lines are not kept";
  EXPECT_EQ(ed_->count, 2);
  EXPECT_EQ(line(kUp + "\r"), "two");
  EXPECT_EQ(line(kUp + kUp + "\r"), "one");
  EXPECT_EQ(history(), (std::vector<std::string>{"one", "two", "one"}));
  EXPECT_EQ(line(kUp + kUp + kDown + "\r"), "one");
  EXPECT_EQ(line(kUp + kDown + "x\r"), "x") << "down to the empty line being typed";
  std::string t = hostConsoleTranscript();
  EXPECT_EQ(t.find('\a'), std::string::npos);
  EXPECT_EQ(line(kDown + "y\r"), "y");
  EXPECT_NE(hostConsoleTranscript().find('\a'), std::string::npos) << "no newer line: the bell";
  // 21 more different lines: the oldest go.
  for (int i = 1; i <= 21; ++i) line("l" + std::to_string(i) + "\r");
  EXPECT_EQ(ed_->count, 20);
  std::vector<std::string> h = history();
  ASSERT_EQ(h.size(), 20u);
  EXPECT_EQ(h.front(), "l2");
  EXPECT_EQ(h.back(), "l21");
  std::string up20;
  for (int i = 0; i < 20; ++i) up20 += kUp;
  EXPECT_EQ(line(up20 + "\r"), "l2");
  EXPECT_EQ(hostConsoleTranscript().find('\a'), std::string::npos) << "20 Ups reach the oldest";
  EXPECT_EQ(line(kUp + "\r"), "l2") << "the line recalled last is the newest now";
  EXPECT_EQ(line(up20 + kUp + "\r"), "l3");
  EXPECT_NE(hostConsoleTranscript().find('\a'), std::string::npos) << "the 21st Up rings";
  // A recalled line is edited like a typed one.
  EXPECT_EQ(line(kUp + "\bx\r"), "lx");
}

TEST_F(Editor, RecallRedrawsOverALongerLine) {
  line("a\r");
  EXPECT_EQ(line("abcdefgh" + kUp + "\r"), "a");
  EXPECT_EQ(hostConsoleScreenRow(0).substr(0, 16), "bxc> a          ");
}

TEST_F(Editor, WrapIndentedByThePrompt) {
  std::string text(100, 'w');
  for (size_t i = 0; i < text.size(); ++i) text[i] = (char)('a' + i % 26);
  EXPECT_EQ(line(text + "\r"), text);
  // 80 columns: the prompt and 75 characters, then rows indented by 5.
  EXPECT_EQ(hostConsoleScreenRow(0), "bxc> " + text.substr(0, 75));
  EXPECT_EQ(hostConsoleScreenRow(1).substr(0, 30), "     " + text.substr(75, 25));
  // Moving left over the row's start goes to the row above.
  std::string lefts;
  for (int i = 0; i < 26; ++i) lefts += kLeft;
  EXPECT_EQ(line(text + lefts + "X\r"), text.substr(0, 74) + "X" + text.substr(75));
  EXPECT_EQ(hostConsoleScreenRow(0), "bxc> " + text.substr(0, 74) + "X");
}

TEST_F(Editor, FullLineRings) {
  EXPECT_EQ(line("abcdefghijk\r", 8), "abcdefg");
  EXPECT_NE(hostConsoleTranscript().find('\a'), std::string::npos);
  EXPECT_EQ(line(kInsert + "abcdefghijk\r", 8), "abcdefg");
  EXPECT_EQ(line("abcdefg" + kHome + kInsert + "X\r", 8), "abcdefg") << "insert needs room at the end";
  EXPECT_EQ(line("abcdefg" + kHome + "X\r", 8), "Xbcdefg") << "overwrite needs none";
}

TEST_F(Editor, EndOfInput) {
  EXPECT_EQ(line(""), "<null>");
  EXPECT_EQ(line("abc"), "abc") << "a line cut by the end of input is kept";
}

TEST_F(Editor, CursorSizes) {
  line("a" + kInsert);
  CONSOLE_CURSOR_INFO ci;
  ASSERT_TRUE(GetConsoleCursorInfo(GetStdHandle(STD_OUTPUT_HANDLE), &ci));
  EXPECT_EQ(ci.dwSize, 12u) << "overwrite's size after the line";
}

TEST_F(Editor, PlainInputWhenTheSystemEditsOrNoConsole) {
  hostConsoleUseScript("");
  EXPECT_EQ(bxcUsePlainInput(), 1) << "Windows NT";
  ASSERT_TRUE(hostSetOs("95", nullptr));
  psOsInfoReset();
  block()->editor = 1;
  EXPECT_EQ(bxcUsePlainInput(), 0);
  block()->editor = 0;
  EXPECT_EQ(bxcUsePlainInput(), 1) << "EDITOR off";
  block()->editor = 1;
  hostConsoleUseTerminal();
  if (!isatty(0)) {
    EXPECT_EQ(bxcUsePlainInput(), 1) << "standard input is not a console";
  }
  ASSERT_TRUE(hostSetOs("nt4", nullptr));
  psOsInfoReset();
  // Plain mode: the line with its line end, no history.
  clctest::StdinFeed in;
  in.feed("plain line\nsecond\n");
  ed_->plainMode = 1;
  char buf[64];
  ASSERT_NE(bxcEdReadLine(ed_, buf, sizeof buf, 5), nullptr);
  EXPECT_STREQ(buf, "plain line\n");
  ASSERT_NE(bxcEdReadLine(ed_, buf, sizeof buf, 5), nullptr);
  EXPECT_EQ(bxcEdReadLine(ed_, buf, sizeof buf, 5), nullptr);
  EXPECT_EQ(ed_->count, 0);
}

}  // namespace
