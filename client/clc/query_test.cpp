/*
 * Checks the API size text, the paged line printer and the backup answer loop by comparing two
 * streams: listing lines caught from standard output, and messages such as headers and prompts
 * collected by captured(). The printer's behaviour hangs on the global bxcCommand, the option
 * block and a state counter that the caller carries from one call to the next, so the fixtures set
 * these before each test prints. The answer tests add a session whose input is scripted in advance
 * and then run the real loop over it.
 */
#include "query.h"
#include <string>
#include <vector>
#include "bxcmain.h"
#include "datetime.h"
#include "clctest.h"
#include "fspec.h"
#include "optblock.h"
#include "rtest.h"
#include "scriptcomm.h"
#include "sess.h"

namespace {

using clctest::captured;
using clctest::msg;

struct SizeCase {
  uint64_t size;
  const char* text;
};

// Each limit appears with its last value in one unit and its first in the next: 99,614,720 still
// prints in B, while one byte more is divided by 1000 and cut to 99,614 K. The values 2^32 - 1 and
// 2^64 - 1 stand for an unknown size, although their neighbours print as ordinary numbers.
TEST(ApiSizeText, EveryUnitAndItsBoundaries) {
  const SizeCase cases[] = {
      {0, "API           0 B"},
      {1500, "API       1,500 B"},
      {99614720ull, "API  99,614,720 B"},
      {99614721ull, "API      99,614 K"},
      {4294967294ull, "API   4,294,967 K"},
      {4294967295ull, "API     UNKNOWN  "},
      {4294967296ull, "API   4,294,967 K"},
      // Past 10^11 the separated text would not fit: plain digits.
      {1099511627776ull, "API  1099511627 K"},
      {1099511627777ull, "API   1,099,511 M"},
      {70368744177664ull, "API  70,368,744 M"},
      {70368744177665ull, "API      70,368 G"},
      {72057594037927936ull, "API  72,057,594 G"},
      // T divides by 999,999,999,968, not 10^12.
      {72057594037927937ull, "API      72,057 T"},
      {18446744073709551614ull, "API  18,446,744 T"},
      {~0ull, "API     UNKNOWN  "},
  };
  for (const SizeCase& c : cases) {
    char out[BXC_API_SIZE_TEXT] = "";
    EXPECT_STREQ(bxcApiSizeText(c.size, out), c.text) << c.size;
    // The width stays 17 even for UNKNOWN, whose unit letter is a blank; the listing's size column
    // relies on this.
    EXPECT_EQ(std::strlen(out), 17u) << c.size;
  }
}

// Fixture for the line printer. QUERY BACKUP is the default command, so header() holds the two
// messages expected whenever a listing starts from state 0.
class PageLine : public clctest::ClcTest {
 protected:
  void SetUp() override {
    ClcTest::SetUp();
    // A clear-screen left pending by an earlier test's scroll prompt would otherwise carry over
    // into this one.
    bxcPageReset();
    bxcCommand.cmdCode = BXC_CMD_QUERY;
    bxcCommand.subCode = BXC_SUB_BACKUP;
  }
  // Prints the texts on a scripted 80 x 25 console; what reached standard
  // output.
  std::string print(const std::vector<std::string>& texts, int* state, std::vector<int>* results = nullptr) {
    testing::internal::CaptureStdout();
    for (const std::string& t : texts) {
      int rc = bxcPageLine(t.c_str(), state);
      if (results) results->push_back(rc);
      // Stops as a listing would; the quit code is already in results, so a test can see at which
      // text it came.
      if (rc == BXC_PAGE_QUIT) break;
    }
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  std::string header() { return msg(11017) + msg(11018); }
};

// An 80-column console takes 79 characters a piece, so 200 characters become 79 + 79 + 42. The
// trailing blanks and newline are dropped first, and state counts the pieces printed, here 3, not
// the calls.
TEST_F(PageLine, CutsToTheConsoleWidthAndCountsEveryPiece) {
  hostConsoleUseScript("");
  int state = 0;
  const std::string text(200, 'a');
  std::string out = print({text + "  \n"}, &state);
  EXPECT_EQ(out, std::string(79, 'a') + "\n" + std::string(79, 'a') + "\n" + std::string(42, 'a') + "\n");
  EXPECT_EQ(state, 3);
  EXPECT_EQ(captured(), header());
  // A second line: no header once the state is past 0.
  captured().clear();
  out = print({"b"}, &state);
  EXPECT_EQ(out, "b\n");
  EXPECT_EQ(captured(), "");
  EXPECT_EQ(state, 4);
}

// Neither an empty nor a null text moves state, so the header stays due for the first real line. A
// command that has no header drops its text, yet returns 0 and not 999.
TEST_F(PageLine, EmptyTextsAndCommandsWithoutHeader) {
  int state = 0;
  EXPECT_EQ(bxcPageLine("", &state), BXC_PAGE_EMPTY);
  EXPECT_EQ(bxcPageLine(nullptr, &state), BXC_PAGE_EMPTY);
  EXPECT_EQ(state, 0);
  bxcCommand.cmdCode = BXC_CMD_SELECTIVE;
  std::vector<int> rc;
  EXPECT_EQ(print({"dropped"}, &state, &rc), "");
  EXPECT_EQ(rc, std::vector<int>{0});
  EXPECT_EQ(state, 0);
  EXPECT_EQ(captured(), "");
}

// State restarts at 0 for each row because the header is chosen and printed only then.
TEST_F(PageLine, HeadersByCommand) {
  struct Row {
    uint32_t cmd, sub;
    std::string header;
  };
  const Row rows[] = {
      {BXC_CMD_QUERY, BXC_SUB_ARCHIVE, msg(11015) + msg(11016)},
      {BXC_CMD_QUERY, BXC_SUB_SYSVOL, msg(11017) + msg(11018)},
      {BXC_CMD_QUERY, BXC_SUB_ACCESS, msg(11009) + msg(11010)},
      {BXC_CMD_QUERY, BXC_SUB_RESTORE, msg(11560)},
      {BXC_CMD_QUERY, BXC_SUB_BACKUPSET, msg(1176)},
      {BXC_CMD_RESTORE, BXC_SUB_NONE, msg(11560)},
      {BXC_CMD_RESTART, BXC_SUB_RESTORE, msg(11560)},
      {BXC_CMD_CANCEL, BXC_SUB_RESTORE, msg(11560)},
      {BXC_CMD_DELETE, BXC_SUB_ACCESS, msg(11011) + msg(11012)},
  };
  for (const Row& r : rows) {
    bxcCommand.cmdCode = r.cmd;
    bxcCommand.subCode = r.sub;
    captured().clear();
    int state = 0;
    EXPECT_EQ(print({"x"}, &state), "x\n");
    EXPECT_EQ(captured(), r.header) << r.cmd << " " << r.sub;
  }
}

TEST_F(PageLine, LongTextsAreKeptTo2047Characters) {
  // Standard output is not a console here: 9999 columns, no prompt.
  block()->PromptOnScroll = 1;
  // On a console, a limit of one line would prompt before "second"; the missing prompt message
  // shows that redirected output ignores it.
  block()->ScrollLines = 1;
  int state = 0;
  std::string out = print({std::string(3000, 'z'), "second"}, &state);
  EXPECT_EQ(out, std::string(2047, 'z') + "\nsecond\n");
  EXPECT_EQ(state, 2);
  EXPECT_EQ(captured(), header());
}

TEST_F(PageLine, ScrollPromptGoOnWithoutPrompts) {
  hostConsoleUseScript("");
  block()->PromptOnScroll = 1;
  block()->ScrollLines = 20;
  clctest::StdinFeed in;
  in.feed("N\n");
  int state = 0;
  std::vector<std::string> lines;
  for (int i = 1; i <= 45; ++i) lines.push_back("line " + std::to_string(i));
  std::vector<int> rc;
  std::string out = print(lines, &state, &rc);
  std::string expected;
  for (int i = 1; i <= 45; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(rc, std::vector<int>(45, 0));
  // One prompt before line 21, then neither prompts nor headers.
  EXPECT_EQ(captured(), header() + msg(11320) + msg(11322));
  EXPECT_EQ(bxcCommand.noMorePrompting, 1);
  EXPECT_EQ(state, 25);
}

TEST_F(PageLine, ScrollPromptQuitAndContinue) {
  hostConsoleUseScript("");
  block()->PromptOnScroll = 1;
  block()->ScrollLines = 2;
  clctest::StdinFeed in;
  in.feed("\nQ\n");
  int state = 0;
  std::vector<int> rc;
  std::string out = print({"1", "2", "3", "4", "5", "6"}, &state, &rc);
  // Enter: the state starts again with the header; Q stops before line 5.
  EXPECT_EQ(out, "1\n2\n3\n4\n");
  EXPECT_EQ(rc, (std::vector<int>{0, 0, 0, 0, BXC_PAGE_QUIT}));
  EXPECT_EQ(captured(), header() + msg(11320) + header() + msg(11320));
  EXPECT_EQ(bxcCommand.noMorePrompting, 0);
}

TEST_F(PageLine, NoPromptWhenOutputIsRedirected) {
  block()->PromptOnScroll = 1;
  block()->ScrollLines = 2;
  int state = 0;
  std::string out = print({"1", "2", "3", "4", "5"}, &state);
  EXPECT_EQ(out, "1\n2\n3\n4\n5\n");
  EXPECT_EQ(captured(), header());
}


// A quit at the scroll prompt in the middle of a listing: the rest of the
// server's answers are read to the end of the transaction (11323, 11324),
// so that the session can go on.
class QueryAnswers : public PageLine {
 protected:
  // The scripted method is chosen before the communication object is fetched, and the script is
  // attached before the session is initialised and opened. The answer loop takes no session
  // argument, so the session is published in bxcCommand.
  void SetUp() override {
    PageLine::SetUp();
    s_ = new_SessObj(block());
    ASSERT_NE(s_, nullptr);
    s_->sessSetUShort(s_, SA_COMMMETHOD, COMM_SCRIPTED);
    scriptCommAttach(s_->sessGetCommObj(s_), &sc_);
    ASSERT_EQ(s_->sessInit(s_), 0);
    ASSERT_EQ(s_->sessOpen(s_), 0);
    bxcCommand.session = s_;
    spec_ = fmNewFileSpec("\\\\host\\c$", "\\a", "\\*");
    ASSERT_NE(spec_, nullptr);
  }
  void TearDown() override {
    fmDeleteFileSpec(spec_);
    // Cleared before the delete so that the global never points at a freed session.
    bxcCommand.session = nullptr;
    delete_SessObj(s_);
    PageLine::TearDown();
  }
  // Queues n backup answers named \a\f1 to \a\fn, then the EndTxn at which the loop stops reading.
  void answers(int n) {
    for (int i = 1; i <= n; ++i) {
      rtest::Answer a;
      a.hl = "\\a";
      a.ll = "\\f" + std::to_string(i);
      a.id = (uint64_t)i;
      const rtest::Bytes b = rtest::backAnswer(a);
      sc_.input.append((const char*)b.data(), b.size());
    }
    const rtest::Bytes end = rtest::endTxn(1, 0);
    sc_.input.append((const char*)end.data(), end.size());
  }
  sess* s_ = nullptr;
  scriptComm sc_;
  fileSpec* spec_ = nullptr;
};

// The prompt comes before the third of five answers. Answers 3 to 5 are read but not printed; any
// left in the input would be taken for the reply to the session's next request.
TEST_F(QueryAnswers, AQuitDrainsTheRestOfTheAnswers) {
  hostConsoleUseScript("");
  block()->PromptOnScroll = 1;
  block()->ScrollLines = 2;
  answers(5);
  clctest::StdinFeed in;
  in.feed("Q\n");
  int state = 0;
  testing::internal::CaptureStdout();
  const int rc = BxcQueryBackArchAnswers(spec_, BXC_QUERY_BACKUP, &state);
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, BXC_PAGE_QUIT);
  EXPECT_NE(out.find("\\a\\f2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("\\a\\f3"), std::string::npos) << "stopped before the third\n" << out;
  EXPECT_EQ(captured(), header() + msg(11320) + msg(11323) + msg(11324));
  EXPECT_TRUE(sc_.input.empty()) << "every answer and the EndTxn read";
  EXPECT_TRUE(s_->sessIsSignedOn(s_));
}

// Reaching EndTxn normally returns 0 and leaves out the two drain messages, 11323 and 11324.
TEST_F(QueryAnswers, AListingToItsEndNeedsNoDrain) {
  answers(3);
  int state = 0;
  testing::internal::CaptureStdout();
  const int rc = BxcQueryBackArchAnswers(spec_, BXC_QUERY_BACKUP, &state);
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  for (const char* f : {"\\a\\f1\n", "\\a\\f2\n", "\\a\\f3\n"}) EXPECT_NE(out.find(f), std::string::npos) << out;
  EXPECT_EQ(captured(), header());
  EXPECT_TRUE(sc_.input.empty());
}

// The QUERY BACKUP line of each answer: size (or the API size text for a
// record of format 2), date, time, class, A or I, the full name; the
// client's own FROMDATE and TODATE filter drops the others.
TEST_F(QueryAnswers, EachBackupAnswersLineAndTheDateFilter) {
  struct Row {
    const char* ll;
    uint8_t state;
    uint64_t size;
    uint8_t format;
    int year;
  } rows[] = {{"\\old", 1, 7, 1, 1999},      {"\\active", 1, 1234567, 1, 2005},
              {"\\inactive", 2, 20, 1, 2006}, {"\\api", 1, 1500, 2, 2007},
              {"\\apiunknown", 2, 4294967295ull, 2, 2008}, {"\\late", 1, 9, 1, 2030}};
  std::string expected;
  for (const Row& r : rows) {
    rtest::Answer a;
    a.hl = "\\a";
    a.ll = r.ll;
    a.state = r.state;
    dateSetYear(&a.ins, (uint16_t)r.year);
    a.ins.mon = 6;
    a.ins.day = 15;
    a.ins.hour = 10;
    a.attr = rtest::srvRecord(r.size, FIO_OBJTYPE_FILE);
    // Overwrites the record's format byte; 2 selects the API size text, 1 the plain separated
    // number.
    a.attr[7] = r.format;
    const rtest::Bytes b = rtest::backAnswer(a);
    sc_.input.append((const char*)b.data(), b.size());
    // The answer is already queued here, so the 1999 and 2030 rows do reach the loop and must be
    // dropped by its date filter.
    if (r.year < 2000 || r.year > 2010) continue;
    char dateText[32] = "", timeText[32] = "";
    dateToText(&a.ins, dateText, timeText);
    char size[40] = "";
    if (r.format == 2) {
      bxcApiSizeText(r.size, size);
    } else {
      // Only two sizes of format 1 survive the date check, so their separated forms are written
      // out by hand.
      std::snprintf(size, sizeof size, "%s", r.size == 20 ? "20" : "1,234,567");
    }
    char line[512];
    // The class is empty in these answers and prints as ten blanks, which keeps the state letter
    // in its column.
    std::snprintf(line, sizeof line, "%17s  %10s %-10s  %-10.10s  %c  %s%s%s", size, dateText, timeText, "",
                  r.state == 1 ? 'A' : 'I', "\\\\host\\c$", "\\a", r.ll);
    expected += std::string(line) + "\n";
  }
  const rtest::Bytes end = rtest::endTxn(1, 0);
  sc_.input.append((const char*)end.data(), end.size());
  bxcCommand.fromDateGiven = bxcCommand.toDateGiven = 1;
  dateSetMin(&bxcCommand.fromDate);
  dateSetYear(&bxcCommand.fromDate, 2000);
  bxcCommand.fromDate.mon = bxcCommand.fromDate.day = 1;
  dateSetMin(&bxcCommand.toDate);
  dateSetYear(&bxcCommand.toDate, 2010);
  bxcCommand.toDate.mon = bxcCommand.toDate.day = 1;
  int state = 0;
  testing::internal::CaptureStdout();
  const int rc = BxcQueryBackArchAnswers(spec_, BXC_QUERY_BACKUP, &state);
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // The flags live in the global command block, so they are cleared once the loop has run.
  bxcCommand.fromDateGiven = bxcCommand.toDateGiven = 0;
  EXPECT_EQ(rc, 0);
  // Six answers less the two outside the dates; filtered ones do not count as lines.
  EXPECT_EQ(state, 4);
  EXPECT_EQ(out, expected);
  // The expected lines were built with bxcApiSizeText itself, so this literal checks the unknown
  // size independently.
  EXPECT_NE(out.find("API     UNKNOWN  "), std::string::npos) << out;
}

}  // namespace
