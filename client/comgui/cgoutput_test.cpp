// The output sink joins the engine's console trace texts into lines, opens
// its window once, drops texts before that, and writes the lines to a file;
// the string list's index walk and bounds.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "cgbitmap.h"
#include "cgoutput.h"
#include "cgwintest.h"
#include "orva/host.h"
#include "trace.h"

namespace {

std::vector<std::string> linesOf(DcgStringList& l) {
  std::vector<std::string> v;
  for (int i = 0; i < l.cgGetCount(); ++i) v.push_back(l.cgGetAt(i) ? l.cgGetAt(i) : "<null>");
  return v;
}

class StringList : public cgwintest::WindowTest {};

TEST_F(StringList, AppendGetSetAndBounds) {
  DcgStringList l;
  EXPECT_EQ(l.cgGetCount(), 0);
  EXPECT_EQ(l.cgGetAt(0), nullptr);
  l.cgAppend("one");
  l.cgAppend(nullptr);   // stored as the empty text
  l.cgAppend("three");
  EXPECT_EQ(linesOf(l), (std::vector<std::string>{"one", "", "three"}));
  EXPECT_EQ(l.cgGetAt(-1), nullptr);
  EXPECT_EQ(l.cgGetAt(3), nullptr);
  // Both calls are out of range, on either side of the valid indexes 0 to 2, and must leave the
  // list as it is.
  l.cgSetAt(-1, "x");
  l.cgSetAt(3, "x");
  EXPECT_EQ(linesOf(l), (std::vector<std::string>{"one", "", "three"}));
  // Walk forward from the cursor, then back from the head.
  EXPECT_STREQ(l.cgGetAt(2), "three");
  EXPECT_EQ(l.cursorIndex, 2);
  EXPECT_STREQ(l.cgGetAt(0), "one");
  EXPECT_EQ(l.cursorIndex, 0);
  l.cgSetAt(1, "two");
  // A null replacement is stored as the empty text, so the entry stays and the count is still 3.
  l.cgSetAt(2, nullptr);
  EXPECT_EQ(linesOf(l), (std::vector<std::string>{"one", "two", ""}));
  l.cgAppend("four");
  EXPECT_EQ(l.cursorIndex, -1);   // an append resets the cursor
  EXPECT_EQ(l.cursorNode, nullptr);
  l.cgClear();
  EXPECT_EQ(l.cgGetCount(), 0);
  EXPECT_EQ(l.head, nullptr);
  EXPECT_EQ(l.tail, nullptr);
  EXPECT_EQ(l.cgGetAt(0), nullptr);
}

TEST_F(StringList, WriteFileGivesEachLineAndANewline) {
  DcgStringList l;
  l.cgAppend("ab ");
  l.cgAppend("");
  l.cgAppend("c");
  // A node whose copy failed has no text and is written as a bare newline.
  BXM_FREE(l.head->next->text);
  // Set to null after the free, so that cgClear does not free the same text a second time.
  l.head->next->text = nullptr;
  ASSERT_EQ(l.cgWriteFile("C:\\out.txt"), 0);
  EXPECT_EQ(orva::test::readFile(hostLinuxPath("C:\\out.txt")), "ab \n\nc\n");
  // An existing file is replaced.
  l.cgClear();
  l.cgAppend("z");
  ASSERT_EQ(l.cgWriteFile("C:\\out.txt"), 0);
  EXPECT_EQ(orva::test::readFile(hostLinuxPath("C:\\out.txt")), "z\n");
  EXPECT_EQ(l.cgWriteFile(nullptr), -1);
  // The folder does not exist, so the open itself fails.
  EXPECT_EQ(l.cgWriteFile("C:\\no such folder\\out.txt"), -1);
}

class OutputSink : public cgwintest::WindowTest {
 protected:
  // The base fixture is set up before the sink and torn down after it, because deleting the sink
  // also deletes its output window.
  void SetUp() override {
    WindowTest::SetUp();
    sink = new DcgOutputSink();
  }
  void TearDown() override {
    delete sink;
    WindowTest::TearDown();
  }
  DcgOutputSink* sink = nullptr;
};

TEST_F(OutputSink, TextsBeforeTheWindowAreDropped) {
  EXPECT_EQ(sink->tracingOn, 1);
  EXPECT_EQ(linesOf(*sink->lines), std::vector<std::string>{""});
  // A dropped text is no error to the engine: the callback still answers 0.
  EXPECT_EQ(cgTraceSinkCallback(1, "early\n", sink), 0);
  EXPECT_EQ(linesOf(*sink->lines), std::vector<std::string>{""});
  EXPECT_EQ(sink->window, nullptr);
  EXPECT_EQ(sink->opened, 0);
}

TEST_F(OutputSink, JoinsTextsIntoLines) {
  ASSERT_EQ(cgTraceSinkCallback(0, nullptr, sink), 0);
  ASSERT_NE(sink->window, nullptr);
  EXPECT_EQ(sink->window->sink, sink);
  EXPECT_EQ(sink->opened, 1);
  EXPECT_EQ(linesOf(*sink->lines), std::vector<std::string>{""});
  // Each case lists the texts sent and the lines expected. In "x\ny" the newline sits in the
  // middle, yet the text stays one line, "x y", and an empty line follows. Two lone newlines give
  // two lines of one blank each, then the empty one. A null text adds nothing, so "q" stands
  // alone.
  struct Case {
    std::vector<const char*> texts;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a", "b\n", "c"}, {"ab ", "c"}},
      {{"x\ny"}, {"x y", ""}},
      {{"\n", "\n"}, {" ", " ", ""}},
      {{nullptr, "q"}, {"q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    // Reset by hand, because a second phase 0 returns early once the window is open and would not
    // empty the list.
    sink->lines->cgClear();
    sink->lines->cgAppend("");
    for (const char* t : c.texts) EXPECT_EQ(sink->cgTraceEvent(1, t), 0);
    EXPECT_EQ(linesOf(*sink->lines), c.lines);
  }
  // The window shows every text as one trimmed entry.
  CWnd* list = sink->window->GetDlgItem(1777);
  ASSERT_NE(list, nullptr);
  // The window's list is not emptied between cases, so its first entries come from the first case:
  // "a", then "b\n" without its newline.
  EXPECT_EQ(list->items.front(), "a");
  EXPECT_EQ(list->items[1], "b");
}

TEST_F(OutputSink, OpensOnceAndOtherPhasesDoNothing) {
  // Puts a second entry into the list before the opening, to show that opening throws it away.
  sink->lines->cgAppend("left over");
  ASSERT_EQ(sink->cgTraceEvent(0, nullptr), 0);
  EXPECT_EQ(linesOf(*sink->lines), std::vector<std::string>{""});   // every opening starts afresh
  DOutputWindow* first = sink->window;
  sink->cgTraceEvent(1, "kept\n");
  EXPECT_EQ(sink->cgTraceEvent(0, nullptr), 0);
  EXPECT_EQ(sink->window, first);
  // The second phase 0 must not have made another window.
  EXPECT_EQ(countOf("window 3059"), 1u);
  EXPECT_EQ(linesOf(*sink->lines), (std::vector<std::string>{"kept ", ""}));
  EXPECT_EQ(sink->cgTraceEvent(2, nullptr), 0);
  // Phase 7 carries a text with a newline, so a sink that took it for phase 1 would show it in the
  // lines below.
  EXPECT_EQ(sink->cgTraceEvent(7, "x\n"), 0);
  EXPECT_EQ(linesOf(*sink->lines), (std::vector<std::string>{"kept ", ""}));
  EXPECT_EQ(sink->window, first);   // closing the trace leaves the window
  EXPECT_EQ(sink->cgReserved(1, 2), 0);
}

TEST_F(OutputSink, WindowFailureGives102AndDropsTexts) {
  // Makes the creation of the window fail, so that the error path of cgOpenWindow runs.
  hostFaultSet("CreateDialog", ERROR_NOT_ENOUGH_MEMORY, 1);
  EXPECT_EQ(cgTraceSinkCallback(0, nullptr, sink), 102);
  EXPECT_EQ(sink->opened, 0);
  EXPECT_EQ(sink->window, nullptr);
  // Without a window, cgAddText returns before it reaches the line list.
  sink->cgTraceEvent(1, "lost\n");
  EXPECT_EQ(linesOf(*sink->lines), std::vector<std::string>{""});
}

TEST_F(OutputSink, ToggleSwitchesTheEngineTrace) {
  ASSERT_EQ(traceInit(), 0);
  // Brings the engine's trace in step with the sink, whose tracingOn starts at 1.
  traceEnable();
  sink->cgToggleTracing();
  EXPECT_EQ(sink->tracingOn, 0);
  EXPECT_EQ(traceIsEnabled(), 0);
  sink->cgToggleTracing();
  EXPECT_EQ(sink->tracingOn, 1);
  EXPECT_EQ(traceIsEnabled(), 1);
  traceTerm();
}

TEST_F(OutputSink, EngineConsoleTraceReachesTheSink) {
  ASSERT_EQ(traceInit(), 0);
  // The sink has to be set before the console is opened, because that opening sends the phase 0
  // that makes the window.
  traceSetConsoleSink(cgTraceSinkCallback, sink);
  ASSERT_EQ(traceSetFlags("GENERAL"), 0);
  ASSERT_EQ(traceOpenFile("console"), 0);
  ASSERT_NE(sink->window, nullptr);
  bool seen = false;
  for (const std::string& l : linesOf(*sink->lines)) seen = seen || l.find("Trace output enabled.") != std::string::npos;
  EXPECT_TRUE(seen);
  // Ends the trace while the sink is still alive; TearDown deletes the object that the engine was
  // given as user data.
  traceTerm();
}

}  // namespace
