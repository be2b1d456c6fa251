/*
 * Checks the console helpers through their output transcript, the Win32 cursor state and the flags
 * they set. The fixture switches the host console to script input for a test and back to the
 * terminal afterwards, closing the trace console in between. The trace tests follow the standard
 * handles through open, write and close, then poll the log file for the text that arrived.
 */
#include "psconsole.h"
#include <gtest/gtest.h>
#include <string>
#include "hostfixture.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

class PsConsole : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    hostConsoleUseScript("");
  }
  void TearDown() override {
    // Closing returns 0 even when nothing is open, so this also serves tests that never opened the
    // trace console.
    traceConsoleSink(2, nullptr, nullptr);
    hostConsoleUseTerminal();
    HostTest::TearDown();
  }
};

TEST_F(PsConsole, PutCharWrapsAtRightEdgeWithIndent) {
  int column = 0, lines = 0;
  // From 0 to 79 the column just advances. The next character is still written at column 79, and
  // then the wrap sets column 5, counts a line and writes 5 blanks.
  for (int i = 0; i < 79; ++i) psEdPutChar('a', &column, 79, 5, &lines, 5);
  EXPECT_EQ(column, 79);
  EXPECT_EQ(lines, 0);
  psEdPutChar('b', &column, 79, 5, &lines, 5);  // the 80th character
  EXPECT_EQ(column, 5);
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(hostConsoleTranscript(), std::string(79, 'a') + "b" + std::string(5, ' '));
}

TEST_F(PsConsole, CursorHelpers) {
  int n, i;
  // 0x10C has the low byte 0x0C, so the normal size is 12 and the insert size 12 + 20 = 32.
  psEdSetCursorSize(0x10C);  // low byte only
  psEdGetCursorSizes(&n, &i);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(i, 32);
  psEdGetCursorLines(&n, &i);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(i, 12);
  psEdHideCursor();
  CONSOLE_CURSOR_INFO ci;
  GetConsoleCursorInfo(GetStdHandle(STD_OUTPUT_HANDLE), &ci);
  EXPECT_FALSE(ci.bVisible);
  psEdShowCursor();
  GetConsoleCursorInfo(GetStdHandle(STD_OUTPUT_HANDLE), &ci);
  EXPECT_TRUE(ci.bVisible);

  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  // From row 4 the cursor goes to row 3. Its old column 3 plays no part, and the line count drops
  // from 2 to 1.
  SetConsoleCursorPosition(out, COORD{3, 4});
  int col = -1, lines = 2;
  psEdCursorPrevLine(79, &col, &lines);
  CONSOLE_SCREEN_BUFFER_INFO info;
  GetConsoleScreenBufferInfo(out, &info);
  EXPECT_EQ(info.dwCursorPosition.X, 79);
  EXPECT_EQ(info.dwCursorPosition.Y, 3);
  EXPECT_EQ(col, 79);
  EXPECT_EQ(lines, 1);
}

TEST_F(PsConsole, KeyClassification) {
  struct Case {
    int key;
    int flag;
  } cases[] = {{4, 1}, {12, 1}, {18, 1}, {'a', 0}, {13, 0}, {3, 0}};
  for (auto c : cases) {
    SCOPED_TRACE(c.key);
    int flag = 0;
    psEdClassifyKey(c.key, &flag);
    EXPECT_EQ(flag, c.flag);
  }
  const unsigned char ends[2] = {224, 0};
  int a = 5, b = 5, x = 5;
  // On a match the third flag keeps its 5; the miss below clears it as well.
  psEdCheckEndKey(ends, 224, &a, &b, &x);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(x, 5);
  psEdCheckEndKey(ends, 'q', &a, &b, &x);
  EXPECT_EQ(a + b + x, 0);
}

TEST_F(PsConsole, SinkWritesOnlyWhenOpen) {
  EXPECT_EQ(traceConsoleSink(1, "early\n", nullptr), -1);
  EXPECT_EQ(traceConsoleSink(7, "x", nullptr), -1);
  EXPECT_EQ(traceConsoleSink(2, nullptr, nullptr), 0);
}

TEST_F(PsConsole, TraceConsoleReceivesLinesAndKeepsOurStdin) {
  // Taken before the open: our standard input must stay the same, while standard error changes
  // until the close restores it.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_EQ(traceConsoleSink(0, nullptr, nullptr), 0);
  EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), in);
  EXPECT_NE(GetStdHandle(STD_ERROR_HANDLE), err) << "standard error goes to the trace console";
  EXPECT_EQ(traceConsoleSink(1, "line one\n", nullptr), 0);
  EXPECT_EQ(traceConsoleSink(2, nullptr, nullptr), 0);
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), err);
  std::string want = "ORVA Trace Started\r\nline one\n";
  std::string got;
  // The log is written by another process, so it is polled, for about 4 seconds at most (200 x 20
  // ms).
  for (int i = 0; i < 200 && got != want; ++i) {
    Sleep(20);
    got = orva::test::readFile(host_ + "/tracewin.log");
  }
  EXPECT_EQ(got, want);
}

// A second open keeps the console that runs: one start line, and the close
// gives back the standard error of before the first open.
TEST_F(PsConsole, SecondOpenKeepsTheRunningConsole) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_EQ(traceConsoleSink(0, nullptr, nullptr), 0);
  HANDLE pipe = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_EQ(traceConsoleSink(0, nullptr, nullptr), 0);
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), pipe);
  EXPECT_EQ(traceConsoleSink(1, "after\n", nullptr), 0);
  EXPECT_EQ(traceConsoleSink(2, nullptr, nullptr), 0);
  EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), err);
  EXPECT_EQ(traceConsoleSink(1, "closed\n", nullptr), -1);
  std::string want = "ORVA Trace Started\r\nafter\n";
  std::string got;
  for (int i = 0; i < 200 && got != want; ++i) {
    Sleep(20);
    got = orva::test::readFile(host_ + "/tracewin.log");
  }
  EXPECT_EQ(got, want);
}

}  // namespace
