// Console utilities: answers by position with "*", "#" and the empty line,
// numbers, hidden input and its keys and bounds, the wait callback, the
// error reporter's silent codes, the option-error table, the operand list,
// the choice menu, the console size, the screen and the exit code.
#include "clcutil.h"
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include "clccon.h"
#include "clctest.h"
#include "msgcomp.h"
#include "optmgr.h"
#include "rcmsg.h"

namespace {

using clctest::captured;
using clctest::msg;

// Each key is the prefix 224 and a scan code. readHidden adds 128 to the second byte: 0x4b is 75
// and gives 203 for Left, 0x53 is 83 and gives 211 for Delete.
const std::string kLeft = "\xe0\x4b", kRight = "\xe0\x4d", kInsert = "\xe0\x52", kDelete = "\xe0\x53";

// Gives a test two separate inputs: answers() feeds standard input, which the prompts read by
// line, while hostConsoleUseScript supplies the single keys of hidden input.
class Console : public clctest::ClcTest {
 protected:
  void TearDown() override {
    // The feed is released while the base fixture is still set up, before its own TearDown runs.
    feed_.reset();
    ClcTest::TearDown();
  }
  // Each call starts a new feed, so a test can move on to its next case without input left over
  // from the last one.
  void answers(const std::string& text) {
    feed_ = std::make_unique<clctest::StdinFeed>();
    feed_->feed(text);
  }
  std::unique_ptr<clctest::StdinFeed> feed_;
};

// Prompts against response strings of our own.
class Answers : public Console {
 protected:
  // Compiles a small catalogue, writes it to a file and makes it the current one. The braces hold
  // the response string that bxcPromptChoice walks through; 11165 and 11292 are there because the
  // refusal text needs them.
  void SetUp() override {
    Console::SetUp();
    const std::string source =
        "#!defaults date=1 time=1 number=1\n"
        "9001 R {YN\\n} Yes, no or Enter:\\x20\n"
        "9002 R {Q#} Q or a number:\\x20\n"
        "9003 R {*} Any key:\\x20\n"
        "9004 R {QN*} Q, N or any:\\x20\n"
        "9005 R {#} A number:\\x20\n"
        "11165 E Please answer one of: %s\\n\n"
        "11166 R {YN} Do you want to continue? (Yes/No)\\x20\n"
        "11292 I <Enter>\\n\n";
    std::vector<uint8_t> bytes;
    msgCompileError err;
    ASSERT_EQ(msgCompile(source, &bytes, &err), 0) << err.line << ": " << err.text;
    // Binary mode matters, since the compiled bytes must reach the file without any change of line
    // ends.
    std::ofstream(hostLinuxPath("C:\\answers.txt"), std::ios::binary | std::ios::trunc)
        .write((const char*)bytes.data(), (std::streamsize)bytes.size());
    // The catalogue opened by the base fixture has to be closed before NLInit opens this one.
    nlCloseRepository();
    ASSERT_EQ(NLInit("C:\\answers.txt", 10, nullptr), 0);
  }
};

TEST_F(Answers, ByPositionStarHashAndEmptyLine) {
  struct Case {
    unsigned message;
    std::string typed;
    int answer;
    int refusals;  // answers refused with 11165 before the accepted one
  };
  // For 11166 an empty line is refused, but for 9001 the line end stands third in the string and
  // gives 3. "12a" meets "#" and fails as a number, "-3" does not start with a digit, and the
  // twenty nines are cut to ten, which is still above 0x7fffffff.
  const Case cases[] = {
      {11166, "y\n", 1, 0},    {11166, "Y\n", 1, 0},     {11166, "yes\n", 1, 0},  {11166, "   n\n", 2, 0},
      {11166, "x\nn\n", 2, 1}, {11166, "\ny\n", 1, 1},   {9001, "\n", 3, 0},      {9001, "N\n", 2, 0},
      {9002, "12\n", -12, 0},  {9002, "0\n", 0, 0},      {9002, "12a\nq\n", 1, 1}, {9002, "-3\nQ\n", 1, 1},
      {9003, "z\n", 'z' + 256, 0}, {9003, "\n", 256, 0}, {9004, "n\n", 2, 0},     {9004, "x\n", 'x' + 256, 0},
      {9005, "7\n", -7, 0},    {9005, "99999999999999999999\n7\n", -7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.message) + " " + c.typed);
    answers(c.typed);
    // Cleared for each case, as the refusals are counted in the captured text.
    captured().clear();
    EXPECT_EQ(bxcPromptChoice(c.message), c.answer);
    int refused = 0;
    // Counts how often the number of the refusal message appears; starting again at at + 1 moves
    // past the one just found.
    for (size_t at = captured().find("VQS1165E"); at != std::string::npos; at = captured().find("VQS1165E", at + 1))
      ++refused;
    EXPECT_EQ(refused, c.refusals) << captured();
  }
}

// The line end in the response string shows up as the text of message 11292, without that
// message's prefix and line end.
TEST_F(Answers, RefusalListsTheValidAnswers) {
  answers("x\ny\n");
  captured().clear();
  EXPECT_EQ(bxcPromptChoice(9001), 1);
  EXPECT_EQ(captured(), msg(11165, "Y, N, <Enter>"));
}

// The input ends at a prompt: nothing can answer any more (101).
TEST_F(Answers, EndOfInputCancels) {
  answers("");
  EXPECT_EQ(bxcPromptChoice(11166), CLC_RC_CANCEL);
  // Here one refusal comes first and the end of input is met on the second read, inside the loop.
  answers("x\n");
  EXPECT_EQ(bxcPromptChoice(11166), CLC_RC_CANCEL);
  answers("");
  // bxcAskYesNo turns the cancel into 0, so the end of input counts as a no.
  EXPECT_EQ(bxcAskYesNo(), 0);
  answers("yes\n");
  EXPECT_EQ(bxcAskYesNo(), 1);
}

TEST_F(Console, ReadAnswer) {
  // Eleven bytes for a length of 10: the terminator needs its own place.
  char buf[11];
  // The first line has leading blanks and is cut to ten characters, the second is longer than the
  // line buffer of bxcReadAnswer, and the third ends without a line end.
  answers("   hello world\n" + std::string(100, 'a') + "\nlast");
  ASSERT_EQ(bxcReadAnswer(buf, 10), 0);
  EXPECT_STREQ(buf, "hello worl");
  ASSERT_EQ(bxcReadAnswer(buf, 10), 0);
  EXPECT_STREQ(buf, "aaaaaaaaaa");
  ASSERT_EQ(bxcReadAnswer(buf, 10), 0) << "the rest of a long line is not a next answer";
  EXPECT_STREQ(buf, "last") << "a last line without its line end keeps every character";
  EXPECT_EQ(bxcReadAnswer(buf, 10), -1);
  // The failed read has emptied the buffer, so "last" is gone.
  EXPECT_STREQ(buf, "");
}

TEST_F(Console, ParseNumber) {
  struct Case {
    const char* text;
    int rc;
    long value;
  };
  // "+5" passes because strtol takes a sign, while "-1" is turned down for its value. "1.0" fails
  // although it is a whole number, since the point is left over after the 1.
  const Case cases[] = {{"0", 0, 0},   {"12", 0, 12},  {"007", 0, 7}, {"", 1, 0},        {"-1", 1, 0},
                        {"12a", 1, 0}, {"1e3", 1, 0},  {"1.0", 1, 0}, {"99999999999999999999", 1, 0},
                        {"+5", 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The value is compared for accepted texts only, so the -99 makes a success that stores
    // nothing show up.
    long v = -99;
    EXPECT_EQ(bxcParseNumber(c.text, &v), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value);
    }
  }
  EXPECT_NE(bxcParseNumber(nullptr, nullptr), 0);
}

TEST_F(Console, HiddenInputKeys) {
  struct Case {
    std::string keys;
    int length;
    const char* upper;  // ReadHiddenInput
  };
  // A length of 4 leaves room for three characters. In the last case x goes between a and b, the
  // buffer is then full, and y and z are dropped. The split literal after \x7f keeps the b from
  // being read as another hex digit.
  const Case cases[] = {
      {"abc\r", 65, "ABC"},
      {"\b\bab\r", 65, "AB"},                                   // Backspace at the start does nothing
      {"abc\b\r", 65, "AB"},
      {"abc" + kLeft + kLeft + kDelete + "\r", 65, "AC"},       // Delete under the cursor
      {"abc" + kLeft + "\b\r", 65, "AC"},                       // Backspace before the cursor
      {"ac" + kLeft + "b\r", 65, "AB"},                         // overwrite at the start
      {"ac" + kLeft + kInsert + "b\r", 65, "ABC"},              // insert
      {"ab" + kLeft + kLeft + kRight + "x\r", 65, "AX"},        // Right only over entered characters
      {"a" + kRight + kRight + "b\r", 65, "AB"},
      {"a\x01\x7f" "b\r", 65, "AB"},                            // not printable
      {"abc", 65, "ABC"},                                       // the input ends without Enter
      {"abcdef\r", 4, "ABC"},                                   // overwrite mode keeps length - 1
      {kInsert + "abcdefgh\r", 4, "ABC"},                       // so does insert mode
      {"ab" + kLeft + kInsert + "xyz\r", 4, "AXB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upper);
    hostConsoleUseScript(c.keys);
    // Eight bytes beyond the length given to the function are filled with "#", so a write past the
    // end changes the first of them.
    std::vector<char> buf((size_t)c.length + 8, '#');
    EXPECT_EQ(ReadHiddenInput(buf.data(), c.length), 0);
    EXPECT_STREQ(buf.data(), c.upper);
    EXPECT_EQ(buf[(size_t)c.length], '#') << "nothing written past the buffer";
    // The transcript may hold stars, blanks and backspaces, but none of the characters typed.
    EXPECT_EQ(hostConsoleTranscript().find_first_of("abcxyzAB"), std::string::npos) << "only stars are shown";
  }
  // The same editor without upper-casing: the case stays as typed, and five keys give exactly five
  // stars.
  hostConsoleUseScript("MiXeD\r");
  char key[65];
  ReadHiddenKey(key, sizeof key);
  EXPECT_STREQ(key, "MiXeD");
  EXPECT_EQ(hostConsoleTranscript(), "*****");
}

TEST_F(Console, HiddenInputStopsAt64Characters) {
  // With 100 bytes the limit of 64 is met first. Six k and the Enter are still waiting afterwards.
  hostConsoleUseScript(std::string(70, 'k') + "\r");
  char big[100];
  ReadHiddenKey(big, sizeof big);
  EXPECT_EQ(std::string(big), std::string(64, 'k'));
  EXPECT_EQ(_kbhit(), 1) << "the keys after the 64th are left";
  hostConsoleUseScript(std::string(70, 'k') + "\rnext");
  // With 64 bytes only 63 characters fit, so the limit of 64 is never met. The surplus keys are
  // consumed up to and including Enter, and the next read therefore starts at "next".
  char small[64];
  ReadHiddenKey(small, sizeof small);
  EXPECT_EQ(std::string(small), std::string(63, 'k')) << "the 64th and later are ignored until Enter";
  char rest[8];
  ReadHiddenKey(rest, sizeof rest);
  EXPECT_STREQ(rest, "next");
}

TEST_F(Console, NewKeyAskedTwice) {
  hostConsoleUseScript("Secret\rSecret\r");
  char key[CLC_KEY_SIZE];
  EXPECT_EQ(bxcPromptNewKey(key), 0);
  EXPECT_STREQ(key, "Secret");
  // The first pair differs and brings message 11416; the second pair is equal and becomes the key.
  hostConsoleUseScript("one\rtwo\rtwo\rtwo\r");
  captured().clear();
  EXPECT_EQ(bxcPromptNewKey(key), 0);
  EXPECT_STREQ(key, "two");
  EXPECT_NE(captured().find(msg(11416)), std::string::npos);
  // Empty keys: the menu; 2 cancels.
  hostConsoleUseScript("\r\r");
  // The two empty keys come from the console script, but the answer to the menu that follows is
  // read from standard input.
  answers("2\n");
  EXPECT_EQ(bxcPromptNewKey(key), CLC_RC_CANCEL);
  hostConsoleUseScript("\r\r");
  answers("");
  EXPECT_EQ(bxcPromptNewKey(key), CLC_RC_CANCEL) << "the end of input cancels";
}

TEST_F(Console, WaitCallback) {
  DsTimer* t = timerCreate();
  ASSERT_NE(t, nullptr);
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, chosen so that all three parts of the
  // countdown are filled.
  timerStart(t, 3725);
  bxcCommandRec& cmd = bxcCommand;
  // A console: the messages, the countdown rewritten in place, Q stops.
  hostConsoleUseScript("xq");
  cmd.stdoutRedirected = 0;
  cmd.verboseOutput = 1;
  captured().clear();
  EXPECT_EQ(bxcWaitStatusCallback(0, t, &cmd), CLC_RC_CONTINUE);
  EXPECT_EQ(captured(), msg(11073));
  EXPECT_EQ(bxcWaitStatusCallback(1, t, &cmd), CLC_RC_CONTINUE) << "x is not Q";
  EXPECT_EQ(bxcWaitStatusCallback(1, t, &cmd), CLC_RC_CANCEL);
  EXPECT_EQ(bxcWaitStatusCallback(1, t, &cmd), CLC_RC_CONTINUE) << "no key waiting";
  EXPECT_EQ(bxcWaitStatusCallback(2, t, &cmd), CLC_RC_CONTINUE);
  // One second may or may not have passed. The length is the same either way, so only the part up
  // to "01:02:0" is compared with the transcript.
  std::string shown = msg(11074, 1, 2, 4);
  std::string tr = hostConsoleTranscript();
  ASSERT_GE(tr.size(), shown.size() * 2);
  // The countdown alone (a second may have gone), rewritten in place: no
  // message number.
  EXPECT_EQ(shown, "01:02:04");
  // Eight characters and eight backspaces make 16: the cursor is back at the start of the
  // countdown.
  EXPECT_EQ(tr.size(), shown.size() * 2);
  EXPECT_EQ(tr.substr(0, 7), "01:02:0");
  EXPECT_EQ(tr.substr(tr.size() - shown.size()), std::string(shown.size(), '\b'));
  captured().clear();
  EXPECT_EQ(bxcWaitStatusCallback(3, t, &cmd), CLC_RC_CONTINUE);
  EXPECT_EQ(captured(), msg(11347));
  captured().clear();
  // Phases 4 and 6 have no name and fall to the default branch. Phase 5 is left out here; it would
  // sleep for a second.
  EXPECT_EQ(bxcWaitStatusCallback(4, t, &cmd), CLC_RC_CONTINUE);
  EXPECT_EQ(bxcWaitStatusCallback(6, t, &cmd), CLC_RC_CONTINUE);
  EXPECT_EQ(captured(), "");
  // Redirected: nothing shown, and Q never stops the wait.
  hostConsoleUseScript("QQQ");
  cmd.stdoutRedirected = 1;
  for (int phase : {0, 1, 2, 3}) EXPECT_EQ(bxcWaitStatusCallback(phase, t, &cmd), CLC_RC_CONTINUE);
  EXPECT_EQ(captured(), "");
  EXPECT_EQ(hostConsoleTranscript(), "");
  EXPECT_EQ(_kbhit(), 1) << "the keys were not read";
  // Quiet output behaves the same.
  cmd.stdoutRedirected = 0;
  cmd.verboseOutput = 0;
  // The script still holds its Q keys, so a poll that read one would return the cancel code
  // instead.
  EXPECT_EQ(bxcWaitStatusCallback(1, t, &cmd), CLC_RC_CONTINUE);
  timerDestroy(t);
}

TEST_F(Console, ProcessError2SilentCodes) {
  for (int rc : {0, 121, 144, 159}) {
    captured().clear();
    // Silent means no text; the mapped message number is still returned.
    EXPECT_EQ(ProcessError2(rc, nullptr, "fs", "hl", "ll", nullptr, "here", 1), (int)DccRCMap::ccMap(rc));
    EXPECT_EQ(captured(), "") << rc;
  }
  captured().clear();
  int m = ProcessError2(106, nullptr, "C:", "\\dir", "\\file", nullptr, "here", 2);
  EXPECT_EQ(m, (int)DccRCMap::ccMap(106));
  EXPECT_EQ(captured(), msg((unsigned)m, "C:", "\\dir", "\\file")) << "the code's message is shown";
  // The trace flag is switched on for this one call and off again at once. The code 0 shows that
  // the trace line is written even for a silent code.
  traceFlags[TR_ENTER] = 1;
  ProcessError2(0, nullptr, nullptr, nullptr, nullptr, nullptr, "srcfile", 77);
  traceFlags[TR_ENTER] = 0;
  EXPECT_NE(clctest::traced().find("ProcessError2: rc=0, from=srcfile(77)\n"), std::string::npos) << clctest::traced();
}

TEST_F(Console, ProcessError2AsksForThePasswordOfTheServer) {
  // The session passed below is null, so the name has to come from the current option block.
  std::strcpy(block()->serverName, "SRV7");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ProcessError2(168, nullptr, "fs", nullptr, nullptr, nullptr, "here", 3), (int)DccRCMap::ccMap(168));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), msg(1503, "SRV7")) << "on standard error";
}

TEST_F(Console, SetPasswordTakesAtMostTwoOperands) {
  char a[] = "old", b[] = "new", c[] = "more";
  char* ops[] = {a, b, c};
  testing::internal::CaptureStderr();
  // The null session is not used, because the count is checked before the password change is
  // called.
  EXPECT_EQ(bxcSetPassword(ops, 3, nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), msg(1102)) << "on standard error";
  EXPECT_STREQ(a, "old") << "nothing is changed";
}

TEST_F(Console, OptionErrorTable) {
  struct Case {
    int code;
    std::vector<std::string> out;
  };
  // One record serves all cases; only its resultCode changes, while the word, file and line stay
  // the same.
  optErrObj* e = new_OptErrObj();
  ASSERT_NE(e, nullptr);
  std::strcpy(e->optionWord, "TCPPORT");
  std::strcpy(e->lineText, "TCPPORT abc");
  std::strcpy(e->filePath, "C:\\bxm.opt");
  e->lineNumber = 7;
  const std::string generic = msg(1036, "TCPPORT", "C:\\bxm.opt", 7, "TCPPORT abc");
  // Codes listed without the generic text must print their own message alone. 411 has two details
  // in a fixed order, and 4711 stands for a code without any detail.
  const Case cases[] = {
      {102, {msg(1098)}},  {162, {msg(1251)}},  {405, {msg(1218)}}, {406, {msg(1035, "C:\\bxm.opt")}},
      {409, {msg(1217)}},  {420, {msg(1838, "C:\\bxm.opt")}},       {421, {msg(1156)}}, {422, {msg(1155)}},
      {600, {msg(1131)}},  {601, {msg(1130)}},  {148, {generic, msg(1041)}}, {149, {generic, msg(1042)}},
      {176, {generic, msg(1050)}}, {400, {generic, msg(1038)}}, {402, {generic, msg(1043)}},
      {408, {generic, msg(1219)}}, {410, {generic, msg(1037)}}, {411, {generic, msg(1039), msg(1040)}},
      {412, {generic, msg(1040)}}, {4711, {generic}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    e->resultCode = c.code;
    captured().clear();
    clcOptionErrorReport(e);
    // The parts are joined in order, so the comparison covers the sequence and also any message
    // too many.
    std::string want;
    for (const auto& s : c.out) want += s;
    EXPECT_EQ(captured(), want);
  }
  optErrFree(e);
}

TEST_F(Console, GrowList) {
  char** list = nullptr;
  int count = 0, capacity = 0;
  // The first call creates the list: 20 slots, none in use.
  ASSERT_EQ(clcGrowList(&list, &count, &capacity, 1), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(capacity, 20);
  // Follows the rule of growing before each append. The list is enlarged when count reaches 20 and
  // again at 40, so 45 entries end with a capacity of 60.
  for (int i = 0; i < 45; ++i) {
    ASSERT_EQ(clcGrowList(&list, &count, &capacity, 1), 0);
    list[count++] = BXM_STRDUP("x");
  }
  EXPECT_EQ(capacity, 60);
  // Slots 45 to 59 were never filled and must read as null.
  for (int i = count; i < capacity; ++i) EXPECT_EQ(list[i], nullptr) << i;
  // The texts were allocated one by one above, so owned is 1 and they are freed together with the
  // array.
  clcFreeList(&list, count, 1);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Console, ChoiceMenu) {
  struct Case {
    std::string typed;
    int allow3, allow4, answer;
  };
  // "3" and "4" without their permission are passed over, and the second line of input then
  // decides: 5 gives 912, 6 cancels. The empty input cancels as well.
  const Case cases[] = {{"1\n", 0, 0, 908},    {"2\n", 0, 0, 909},      {"3\n", 1, 0, 910},
                        {"3\n5\n", 0, 0, 912}, {"4\n", 0, 1, 911},      {"4\n6\n", 0, 0, CLC_RC_CANCEL},
                        {"6\n", 1, 1, CLC_RC_CANCEL}, {"", 1, 1, CLC_RC_CANCEL}, {"9\n1\n", 0, 0, 908}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    answers(c.typed);
    captured().clear();
    EXPECT_EQ(clcChoiceMenu("one", "two", "three", c.allow3, c.allow4), c.answer);
    std::string head = msg(11381) + msg(11382) + msg(11383, "one") + msg(11384, "two") + msg(11385, "three") +
                       msg(11401) + msg(11387, 1) + msg(11388, 2) +
                       (c.allow3 ? msg(11406, 3) : msg(11393, 3)) + (c.allow4 ? msg(11390, 4) : msg(11394, 4)) +
                       msg(11391, 5) + msg(11410) + msg(11423);
    // Only the beginning is compared, because a choice that is passed over makes the question
    // appear again behind it.
    EXPECT_EQ(captured().substr(0, head.size()), head);
  }
}

TEST_F(Console, SizeScreenAndText) {
  int rows = 0, cols = 0;
  hostConsoleUseTerminal();
  // The test itself may run with its output on a real terminal, where the size is not 9999, so
  // this part is skipped there.
  if (!isatty(1)) {
    EXPECT_EQ(bxcGetConsoleSize(&rows, &cols), 9999);
    EXPECT_EQ(cols, 9999);
  }
  hostConsoleUseScript("");
  // The scripted console is 25 by 80, and the function gives each value less one.
  EXPECT_EQ(bxcGetConsoleSize(&rows, &cols), 24);
  EXPECT_EQ(cols, 79);
  EXPECT_EQ(bxcPutText("hello"), 5);
  bxcBackspace(2, 1);
  bxcBackspace(1, 0);
  // Two erasing steps remove "o" and the second "l"; the plain backspace only moves, so "hel"
  // stays on the screen.
  EXPECT_EQ(hostConsoleTranscript(), "hello\b \b\b \b\b");
  EXPECT_EQ(hostConsoleScreenRow(0).substr(0, 5), "hel  ");
  bxcClearScreen();
  EXPECT_EQ(hostConsoleScreenRow(0), std::string(80, ' '));
  bxcPutText("x");
  EXPECT_EQ(hostConsoleScreenRow(0).substr(0, 2), "x ") << "the cursor is home";
}

TEST_F(Console, ExitCodeOfMinusOneIsFour) {
  for (auto [given, code] : {std::pair{-1, 4}, {0, 0}, {11, 11}, {4, 4}}) {
    // This relies on an exit function that throws ExitCalled in place of ending the process.
    // Without it the first call would end the whole test run.
    try {
      bxcExit(given);
      FAIL() << "bxcExit returned";
    } catch (const clctest::ExitCalled& e) {
      EXPECT_EQ(e.code, code);
    }
  }
}

// An exit function for the child processes below. _exit skips the exit handlers and static
// destructors, so the streams are flushed by hand first.
void quickExit(int code) {
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

// The process itself ends: in a child.
TEST_F(Console, RealExitCodes) {
  // EXPECT_EXIT runs the block in a child, so the exit function set there does not reach the other
  // tests.
  EXPECT_EXIT(
      {
        bxcSetExitFunction(quickExit);
        bxcExit(-1);
      },
      testing::ExitedWithCode(4), "");
  // The report is printed on standard output, but EXPECT_EXIT matches standard error, so dup2
  // joins the two. The flush before it sends older text to the old target. The expected text is a
  // regular expression, hence the escaped brackets.
  EXPECT_EXIT(
      {
        bxcSetExitFunction(quickExit);
        fflush(stdout);
        dup2(2, 1);
        clcInitAllocFailure(352);
      },
      testing::ExitedWithCode(4),
      "CRITICAL ERROR: unable to allocate memory for initialization.\n"
      "                file \\(clcutil\\), line \\(352\\)\n");
}

}  // namespace
