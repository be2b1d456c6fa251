// HELP against small help files: the file by language, the menu of topics,
// a topic's text through its chain of entries, the answers, and files that
// are missing, damaged or loop.
#include "bxchelp.h"
#include <cstring>
#include <string>
#include <vector>
#include "clctest.h"

namespace {

using clctest::captured;
using clctest::msg;

struct HEntry {
  uint16_t type, next;
  std::vector<std::string> lines;  // each padded to the line length
  std::string title;
};
struct HRow {
  uint16_t topicEntry, firstText;
};

void put16(std::string& s, uint16_t v) {
  s += (char)(v >> 8);
  s += (char)(v & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  put16(s, (uint16_t)(v >> 16));
  put16(s, (uint16_t)v);
}

// The file's bytes: header, index rows, entries, then every entry's text.
std::string helpFile(const std::vector<HRow>& rows, const std::vector<HEntry>& entries, uint16_t L) {
  std::string s;
  put16(s, (uint16_t)(rows.size() + 1));
  put16(s, (uint16_t)entries.size());
  put16(s, L);
  for (const HRow& r : rows) {
    put16(s, 7);
    put16(s, r.topicEntry);
    put16(s, r.firstText);
  }
  uint32_t offset = (uint32_t)(6 * (rows.size() + 1) + 60 * entries.size());
  std::string texts;
  for (const HEntry& e : entries) {
    put16(s, e.type);
    put16(s, e.next);
    put32(s, offset);
    put32(s, (uint32_t)e.lines.size());
    std::string title = e.title;
    title.resize(48, '\0');
    s += title;
    for (std::string l : e.lines) {
      l.resize(L, ' ');
      texts += l;
      offset += L;
    }
  }
  return s + texts;
}

class Help : public clctest::ClcTest {
 protected:
  void SetUp() override {
    ClcTest::SetUp();
    ASSERT_TRUE(CreateDirectoryA("C:\\prog", nullptr));
    std::strcpy(block()->ds_dir, "C:\\prog");
  }
  void TearDown() override {
    bxcHelpUnload();
    ClcTest::TearDown();
  }
  // HELP with the answers given; the printed text (catalogue messages and
  // the plain lines, in order) in out_.
  int help(const std::string& answers) {
    clctest::StdinFeed in;
    in.feed(answers);
    captured().clear();
    testing::internal::CaptureStdout();
    const int rc = bxcHelp(1);
    fflush(stdout);
    out_ = testing::internal::GetCapturedStdout();
    return rc;
  }
  // Three topics of type 1 (entries 0, 2 and 4) make a menu of three: the
  // first three entries of type 1 or 3 in file order (0, 1 and 2).  Entry
  // 2's text runs over two entries (2 then 3).
  void writeThreeTopics() {
    std::vector<HEntry> e = {
        {1, 0, {"zero one"}, "Zero"},
        {3, 0, {"three"}, std::string(48, 'T')},
        {1, 3, {"first a", "first b"}, "First topic"},
        {0, 0, {"first c"}, ""},
        {1, 0, {"beyond"}, "Beyond the menu"},
    };
    writeFile("C:\\prog\\bxmc.hlp", helpFile({{0, 0}, {1, 1}, {2, 2}, {4, 4}}, e, 10));
  }
  std::string out_;
};

TEST(HelpFile, NameByLanguageMarker) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\prog\\bxcjapan.txt", "bxmc_jpn.hlp"}, {"xxdeuyy", "bxmc_deu.hlp"}, {"sve", "bxmc_sve.hlp"},
      {"fra", "bxmc_fra.hlp"}, {"esp", "bxmc_esp.hlp"}, {"ita", "bxmc_ita.hlp"}, {"sch", "bxmc_sch.hlp"},
      {"cht", "bxmc_cht.hlp"}, {"kor", "bxmc_kor.hlp"}, {"ptb", "bxmc_ptb.hlp"},
      // The first marker in the order wins; no marker, or a text in upper
      // case, gives the default.
      {"deufra", "bxmc_deu.hlp"}, {"bxcameng.txt", "bxmc.hlp"}, {"DEU", "bxmc.hlp"}, {"", "bxmc.hlp"}};
  for (auto [language, file] : cases) EXPECT_STREQ(bxcHelpFileName(language), file) << language;
}

TEST_F(Help, AMissingFileIsNamedAndTriedAgainNextTime) {
  EXPECT_EQ(help("q\n"), -1);
  EXPECT_EQ(captured(), msg(1110, "C:\\prog\\bxmc.hlp"));
  writeThreeTopics();
  EXPECT_EQ(help("q\n"), 0) << captured();
  EXPECT_NE(out_.find(" 2 - First topic\n"), std::string::npos) << out_;
}

TEST_F(Help, TheMenuListsTheTopicsAndATopicItsWholeChain) {
  writeThreeTopics();
  // Topic 2, the Enter that ends it, then Q.
  EXPECT_EQ(help("2\n\nq\n"), 0) << captured();
  std::string listing = "             0 - Zero\n             1 - " + std::string(48, 'T') +
                        "\n             2 - First topic\n\n";
  // The menu twice (before and after the topic), the topic's three lines.
  EXPECT_EQ(out_, listing + "first a   \nfirst b   \nfirst c   \n\n\n" + listing) << out_;
  EXPECT_EQ(captured(), msg(11162) + msg(11164) + msg(11162));
}

TEST_F(Help, AnswersThatNameNoTopicRingTheBell) {
  writeThreeTopics();
  EXPECT_EQ(help("3\nx\nq\n"), 0);
  const std::string bell = "\r\a" + std::string(79, ' ') + "\r";
  // "3" is no topic; "x" is no answer at all (asked again).
  EXPECT_NE(out_.find(bell), std::string::npos) << out_;
  EXPECT_NE(captured().find(msg(11165, "Q, D, U, #")), std::string::npos) << captured();
}

TEST_F(Help, EndOfInputLeavesTheMenu) {
  writeThreeTopics();
  EXPECT_EQ(help(""), 0);
  EXPECT_EQ(help("0\n"), 0) << "the end of input ends the topic and the menu";
  EXPECT_NE(out_.find("zero one"), std::string::npos) << out_;
}

TEST_F(Help, DamagedFilesAreRefused) {
  const std::vector<HEntry> one = {{1, 0, {"x"}, "One"}};
  std::string whole = helpFile({{0, 0}}, one, 4);
  const std::vector<std::string> files = {
      whole.substr(0, 4),              // header cut
      whole.substr(0, 6 + 6 + 30),     // entry table ends early
      std::string("\0\0\0\1\0\4", 6),  // no header row counted
  };
  for (const std::string& f : files) {
    SCOPED_TRACE(f.size());
    writeFile("C:\\prog\\bxmc.hlp", f);
    EXPECT_EQ(help("q\n"), -1);
    EXPECT_EQ(captured(), msg(1111));
  }
}

TEST_F(Help, TopicsWhoseTextCannotBeRead) {
  // Entry 0's topic has no index row; entry 1's chain loops (1 -> 2 -> 1);
  // entry 3's text lies beyond the end of the file.
  std::vector<HEntry> e = {
      {1, 0, {"a"}, "No row"}, {1, 2, {"b"}, "Loop"}, {0, 1, {"c"}, ""}, {1, 0, {"d"}, "Short"}};
  std::string f = helpFile({{1, 1}, {3, 3}}, e, 4);
  f.resize(f.size() - 2);
  for (const char* answer : {"0\n", "1\n", "2\n"}) {
    SCOPED_TRACE(answer);
    writeFile("C:\\prog\\bxmc.hlp", f);
    bxcHelpUnload();
    EXPECT_EQ(help(answer), 0);
    EXPECT_EQ(captured(), msg(11162) + msg(1097));
  }
}

TEST_F(Help, AFileWithoutEntriesShowsAnEmptyMenu) {
  writeFile("C:\\prog\\bxmc.hlp", helpFile({}, {}, 8));
  EXPECT_EQ(help("d\nu\n0\nq\n"), 0) << captured();
  EXPECT_EQ(captured(), msg(11162) + msg(11162) + msg(11162) + msg(11162));
}

TEST_F(Help, TheLanguagesFileIsRead) {
  std::strcpy(block()->language, "C:\\prog\\bxcdeu.txt");
  writeFile("C:\\prog\\bxmc_deu.hlp", helpFile({{0, 0}}, {{1, 0, {"Hilfe"}, "Thema"}}, 5));
  EXPECT_EQ(help("0\n\nq\n"), 0) << captured();
  EXPECT_NE(out_.find("Hilfe\n"), std::string::npos) << out_;
}

// On a console of 25 rows (reported 24) the menu shows 19 topics a page and
// a topic 22 lines a page, the page's last line again at the top of the
// next; the next page after the last is the first, the previous page from
// the first is the last.
TEST_F(Help, PagesFollowTheConsoleSize) {
  std::vector<HEntry> e;
  std::vector<HRow> rows;
  for (uint16_t i = 0; i < 25; ++i) {
    HEntry t{1, 0, {"only"}, "T" + std::to_string(i)};
    if (i == 0) {
      t.lines.clear();
      for (int l = 1; l <= 30; ++l) t.lines.push_back("L" + std::to_string(l));
    }
    e.push_back(t);
    rows.push_back({i, i});
  }
  writeFile("C:\\prog\\bxmc.hlp", helpFile(rows, e, 4));
  hostConsoleUseScript("");
  // Next, next (back to the first), previous (the last), topic 0 with
  // "C" to go on and Enter at its end, then Q.
  EXPECT_EQ(help("d\nd\nu\n0\nc\n\nq\n"), 0) << captured();
  std::string expected;
  auto menu = [&](int from, int to) {
    for (int n = from; n < to; ++n) {
      char line[64];
      std::snprintf(line, sizeof line, "            %2d - T%d\n", n, n);
      expected += line;
    }
    expected += "\n";
  };
  auto lines = [&](int from, int to) {
    for (int l = from; l <= to; ++l) {
      std::string t = "L" + std::to_string(l);
      t.resize(4, ' ');
      expected += t + "\n";
    }
    expected += "\n\n";
  };
  menu(0, 19);
  menu(19, 25);
  menu(0, 19);
  menu(6, 25);
  lines(1, 22);
  lines(22, 30);
  menu(6, 25);
  EXPECT_EQ(out_, expected);
  EXPECT_EQ(captured(), msg(11162) + msg(11162) + msg(11162) + msg(11162) + msg(11163) + msg(11164) + msg(11162));
}

}  // namespace
