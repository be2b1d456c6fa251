/*
 * Exercises the pick list in layers, from single answers to whole screens. The selection grammar
 * and the moves run on plain item arrays and a view struct, while drawings are compared with
 * captured standard output. The loop tests feed answers through standard input and then look at
 * the return code and at the flags or words the choice should have changed. The restore fixture
 * swaps in a recorder for the subfile list's markDone, and the image fixture reads its own buffers
 * back, so both see what an accepted choice writes.
 */
#include "picklist.h"
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include "clctest.h"
#include "fioattrib.h"
#include "imageobj.h"
#include "linklist.h"
#include "rcontext.h"
#include "rsubfile.h"

namespace {

using clctest::msg;

// Items numbered 1 to n, with the selections given as a string of 0 and 1.
struct Items {
  // Sizes texts before taking any pointer, because each item points straight into its string.
  // Growing texts later, or copying an Items object, would leave items pointing at the wrong
  // storage.
  explicit Items(const std::string& sel) {
    texts.resize(sel.size());
    for (size_t i = 0; i < sel.size(); ++i) {
      texts[i] = "item " + std::to_string(i + 1);
      items.push_back({sel[i] == '1' ? 1 : 0, texts[i].data()});
    }
  }
  std::string selection() const {
    std::string s;
    for (const bxcPickItem& i : items) s += i.selected ? '1' : '0';
    return s;
  }
  // Owns the characters behind items. A test that assigns a new text must set that item's pointer
  // again, since the assignment may move the characters.
  std::vector<std::string> texts;
  std::vector<bxcPickItem> items;
};

// The length of before is also the number of items, so it decides which numbers in the answer are
// out of range.
struct SelectCase {
  const char* before;
  const char* answer;
  const char* after;
};

// A bare number toggles, while "+" and "-" set and clear whatever the state was: "5" turns a
// selected item 5 off, "5+" leaves it on. A reversed range such as "7:3+" selects nothing, and a
// word with a stray letter ("2y") is passed over without spoiling the numbers after it.
TEST(PickSelect, Grammar) {
  const SelectCase cases[] = {
      {"0000000000", "3:7+", "0011111000"},
      {"1111111111", "3:7-", "1100000111"},
      {"0000000000", "5", "0000100000"},
      {"0000100000", "5", "0000000000"},
      {"0000100000", "5+", "0000100000"},
      {"0000100000", "5-", "0000000000"},
      {"0000000000", "3:7+ 9+", "0011111010"},
      {"0000000000", "7:3+", "0000000000"},
      {"0000000000", "1 3,5\t10", "1010100001"},
      // A range start waits across toggled numbers for its "+" or "-".
      {"0000000000", "2: 9 5+", "0111100010"},
      // Numbers outside the items do nothing; a range keeps its part inside.
      {"0000000000", "0 11 99", "0000000000"},
      {"0000000000", "8:15+", "0000000111"},
      {"0000000000", "", "0000000000"},
      {"0000000000", "x 2y 4", "0001000000"},
      {"0000000000", "3::6+", "0011110000"},
  };
  for (const SelectCase& c : cases) {
    Items it(c.before);
    bxcPickSelect(it.items.data(), (int)it.items.size(), c.answer);
    EXPECT_EQ(it.selection(), c.after) << "answer '" << c.answer << "'";
  }
}

// A starting view, one answer, and the view and return code expected after it; result is 1 for
// accepted, 0 for cancelled and -1 to go on.
struct MoveCase {
  int top, offset;
  const char* answer;
  int wantTop, wantOffset, result;
};

// top counts from 0 while the user counts from 1, so "G 12" gives top 11. "B" shows the last full
// page, 40 - 15 = 25, and "D" does not move on from there; "G 40" may still go past it, to 39.
// Sideways moves are clamped: 1050 + 20 stops at 1054, and 100 - 500 stops at 0.
TEST(PickAnswer, MovesAndEnds) {
  // 40 items on pages of 15.
  const MoveCase cases[] = {
      {20, 0, "t", 0, 0, -1},
      {0, 0, "B", 25, 0, -1},
      {30, 0, "B", 30, 0, -1},   // the last page is already shown
      {0, 0, "D", 15, 0, -1},
      {25, 0, "d", 25, 0, -1},
      {10, 0, "U", 0, 0, -1},
      {20, 0, "U", 5, 0, -1},
      {0, 0, "G 12", 11, 0, -1},
      {0, 0, "g:40", 39, 0, -1},
      {7, 0, "G 0", 7, 0, -1},
      {7, 0, "G 41", 7, 0, -1},
      {7, 0, "G", 7, 0, -1},
      {0, 0, "R", 0, 20, -1},
      {0, 10, "R 5", 0, 15, -1},
      {0, 1050, "R", 0, 1054, -1},
      {0, 100, "L 500", 0, 0, -1},
      {0, 30, "l", 0, 10, -1},
      {0, 0, "O", 0, 0, 1},
      {0, 0, "c", 0, 0, 0},
      {0, 0, "Q", 0, 0, 0},
  };
  for (const MoveCase& c : cases) {
    Items it(std::string(40, '0'));
    // Each case gets a new view and new items, so no move carries over into the next one.
    bxcPickView v{c.top, c.offset, 15};
    EXPECT_EQ(bxcPickAnswer(it.items.data(), 40, &v, c.answer), c.result) << c.answer;
    EXPECT_EQ(v.top, c.wantTop) << c.answer;
    EXPECT_EQ(v.offset, c.wantOffset) << c.answer;
  }
  // Here the view is kept between answers: ten steps of 20 from 1000 would reach 1200, but the
  // offset must hold at 1054. "+" and "-" on their own then select and clear all 40 items.
  Items it(std::string(40, '0'));
  bxcPickView v{0, 1000, 15};
  for (int i = 0; i < 10; ++i) bxcPickAnswer(it.items.data(), 40, &v, "R");
  EXPECT_EQ(v.offset, 1054);
  EXPECT_EQ(bxcPickAnswer(it.items.data(), 40, &v, "+"), -1);
  EXPECT_EQ(it.selection(), std::string(40, '1'));
  EXPECT_EQ(bxcPickAnswer(it.items.data(), 40, &v, "-"), -1);
  EXPECT_EQ(it.selection(), std::string(40, '0'));
}

class PickScreen : public clctest::ClcTest {
 protected:
  std::string draw(const Items& it, bxcPickView* v, int rows, int cols, int fullHelp, int* length = nullptr) {
    char headers[2][BXC_PICK_HEADER_SIZE] = {"Title\n", "Head of the lines\n"};
    testing::internal::CaptureStdout();
    int n = bxcPickDraw(it.items.data(), (int)it.items.size(), headers, fullHelp, v, rows, cols);
    if (length) *length = n;
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  // The help lines are cut to the console width, so the expected text loses its trailing newlines
  // first, is cut to n characters and gets exactly one newline back.
  static std::string cutMsg(unsigned num, size_t n) {
    std::string t = msg(num);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(0, n) + "\n";
  }
};

// The 14 rows divide into four heading lines, five list rows, one ruler and four help lines, which
// is where the page length of 5 comes from. The long text is cut to 28 characters, the 40 columns
// less 12. List rows past the last item keep their bar.
TEST_F(PickScreen, PageByteForByte) {
  Items it("010");
  it.texts[2] = "a longer line that runs past the width of this small screen";
  it.items[2].text = it.texts[2].data();
  bxcPickView v{0, 0, 0};
  int length = 0;
  std::string out = draw(it, &v, 14, 40, 1, &length);
  EXPECT_EQ(length, 5);
  std::string want = "Title\n\n";
  want += "     #    Head of the lines\n";
  want += "        " + std::string(32, '-') + "\n";
  want += "     1. | item 1\n";
  want += "x    2. | item 2\n";
  want += "     3. | " + it.texts[2].substr(0, 28) + "\n";
  want += "        | \n        | \n";
  want += "        0---------10--------20--------30\n";
  want += cutMsg(11300, 40) + cutMsg(11301, 40) + cutMsg(11302, 40) + msg(11303);
  EXPECT_EQ(out, want);
}

// The page is again the rows less nine, so 11 rows give two list rows even with the shorter help.
// With top 1 the first row is item 2, and offset 25 leaves the last five of its 30 q's before
// TAIL. The ruler scrolls along: its mark for 30 stands five places in.
TEST_F(PickScreen, ScrolledSidewaysWithShortHelp) {
  Items it("00");
  it.texts[1] = std::string(30, 'q') + "TAIL";
  it.items[1].text = it.texts[1].data();
  bxcPickView v{1, 25, 0};
  std::string out = draw(it, &v, 11, 30, 0);
  std::string want = "Title\n\n";
  want += "     #    \n";  // the second header is shorter than the offset
  want += "        " + std::string(22, '-') + "\n";
  want += "     2. | qqqqqTAIL\n";
  want += "        | \n";
  want += "        -----30--------40-----\n";
  want += cutMsg(11300, 30) + cutMsg(11411, 30) + msg(11303);
  EXPECT_EQ(out, want);
  // Offset past a text: one blank.
  Items one("0");
  // Ten rows less nine leave a single list row.
  bxcPickView far{0, 200, 0};
  out = draw(one, &far, 10, 30, 0);
  EXPECT_NE(out.find("     1. |  \n"), std::string::npos) << out;
}

TEST_F(PickScreen, ConsolePagesAndTheLoop) {
  // A scripted console of 80 x 25 reads as 79 x 24: pages of 15 lines.
  hostConsoleUseScript("");
  Items it(std::string(20, '0'));
  char headers[2][BXC_PICK_HEADER_SIZE] = {"T", "H"};
  clctest::StdinFeed in;
  in.feed("3:5+\nD\n20\nO\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(bxcPickList(it.items.data(), 20, headers, 1), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(it.selection(), "00111000000000000001");
  // Four drawings; after D the second page shows items 16 to 20 and ten
  // empty rows.
  size_t draws = 0;
  // Message 11303 ends each drawing, so counting it counts the screens: one before each of the
  // four answers.
  for (size_t p = out.find(msg(11303)); p != std::string::npos; p = out.find(msg(11303), p + 1)) ++draws;
  EXPECT_EQ(draws, 4u);
  EXPECT_NE(out.find("    16. | item 16\n"), std::string::npos);
  EXPECT_NE(out.find("    15. | item 15\n"), std::string::npos);
}

// A toggle followed by "C" must still give 0, and so must an input with nothing in it, where a
// loop that waited for a valid answer would hang the test.
TEST_F(PickScreen, CancelAndEndOfInputLeaveTheChoice) {
  Items it("000");
  char headers[2][BXC_PICK_HEADER_SIZE] = {"T", "H"};
  clctest::StdinFeed in;
  in.feed("1 2\nC\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(bxcPickList(it.items.data(), 3, headers, 1), 0);
  // Nobody answers any more: cancelled, not a wait for ever.
  clctest::StdinFeed none;
  none.feed("");
  EXPECT_EQ(bxcPickList(it.items.data(), 3, headers, 1), 0);
  testing::internal::GetCapturedStdout();
}

// Collects the (deltaId, value) pairs that markDone was called with. It is global because the
// recorder is a free function without a fixture to write to; SetUp empties it for each test.
std::vector<std::pair<uint64_t, int>> gMarked;
int recordMarkDone(dcSubfileRestoreList*, uint64_t deltaId, int value) {
  gMarked.push_back({deltaId, value});
  return 0;
}

class PickRestoreList : public clctest::ClcTest {
 protected:
  void SetUp() override {
    ClcTest::SetUp();
    hostConsoleUseScript("");
    gMarked.clear();
    // In list order: a base stored before its delta's name sorts in.
    add("\\c", 1, 0, 0, 0);
    add("\\b", 21, 0, 1, 20);  // the base of \b's delta
    add("\\b", 20, 1, 0, 21);  // the delta
    add("\\a", 2, 0, 0, 0);
    // Pointers are taken only once all entries are added, because a push_back may move the
    // vector's elements and leave earlier pointers dangling.
    for (auto& e : entries_) ptrs_.push_back(&e);
    ctx_.requestBuffer = ptrs_.data();
    ctx_.listCount = (uint32_t)ptrs_.size();
    subfiles_.markDone = recordMarkDone;
    ctx_.subfileList = &subfiles_;
  }
  // The id doubles as the size. Base and delta refer to each other by id through pairedId: 20
  // names 21 and 21 names 20.
  void add(const char* ll, uint64_t id, int isSubfile, int isBase, uint64_t paired) {
    rpListEntry e{};
    e.objId = id;
    e.hl = "\\d";
    e.ll = ll;
    e.attrib.version = 1;
    e.attrib.size = id;
    e.active = 1;
    e.isSubfile = isSubfile;
    e.isBase = isBase;
    e.pairedId = paired;
    entries_.push_back(e);
  }
  rpListEntry* byId(uint64_t id) {
    for (auto& e : entries_)
      if (e.objId == id) return &e;
    return nullptr;
  }
  int pick(const std::string& answers, std::string* screen) {
    clctest::StdinFeed in;
    in.feed(answers);
    testing::internal::CaptureStdout();
    int rc = bxcPickRestoreList(&ctx_, "FS", BXC_PICK_RESTORE);
    *screen = testing::internal::GetCapturedStdout();
    return rc;
  }
  std::vector<rpListEntry> entries_;
  std::vector<rpListEntry*> ptrs_;
  rmRestoreCtx ctx_{};
  dcSubfileRestoreList subfiles_{};
};

// Sorted by name the items are \a, \b and \c, so answer 2 picks the delta of \b. The done flag is
// the reverse of the choice: 0 for a picked object, 1 for one to leave out. The base takes its
// delta's flag, but markDone is called for the delta alone.
TEST_F(PickRestoreList, BaseHiddenAndFollowingItsDelta) {
  std::string screen;
  ASSERT_EQ(pick("2\nO\n", &screen), 1);
  // Three items by name; the base is not one of them.
  EXPECT_NE(screen.find("     1. | "), std::string::npos);
  EXPECT_NE(screen.find("x    2. | "), std::string::npos);
  EXPECT_NE(screen.find("FS\\d\\b\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("     3. | "), std::string::npos);
  EXPECT_EQ(screen.find("     4. | "), std::string::npos);
  EXPECT_EQ(byId(2)->done, 1);   // \a not picked
  EXPECT_EQ(byId(20)->done, 0);  // \b picked
  EXPECT_EQ(byId(21)->done, 0);  // its base follows
  EXPECT_EQ(byId(1)->done, 1);   // \c not picked
  EXPECT_EQ(gMarked, (std::vector<std::pair<uint64_t, int>>{{20, 0}}));
  for (auto& e : entries_) EXPECT_EQ(e.paired, 0);
}

// "+" selects all three and "2" takes \b off again, so delta and base both end with done 1 while
// \a keeps 0.
TEST_F(PickRestoreList, DeselectedDeltaTakesItsBaseAlong) {
  std::string screen;
  ASSERT_EQ(pick("+\n2\nO\n", &screen), 1);
  EXPECT_EQ(byId(20)->done, 1);
  EXPECT_EQ(byId(21)->done, 1);
  EXPECT_EQ(byId(2)->done, 0);
  EXPECT_EQ(gMarked, (std::vector<std::pair<uint64_t, int>>{{20, 1}}));
}

TEST_F(PickRestoreList, CancelLeavesEveryFlag) {
  // 7 is neither of the values an accepted choice writes, so a single stray write would show.
  for (auto& e : entries_) e.done = 7;
  std::string screen;
  EXPECT_EQ(pick("+\nQ\n", &screen), 0);
  for (auto& e : entries_) EXPECT_EQ(e.done, 7);
  EXPECT_TRUE(gMarked.empty());
}

// The size column is 13 characters wide, and RESTORE alone puts the active mark after it. With
// version 2 attributes both 0xFFFFFFFF and all ones read as an unknown size.
TEST(PickLineText, Formats) {
  DateTime d{};
  dateSetYear(&d, 2026);
  d.mon = 12, d.day = 27, d.hour = 3, d.min = 4, d.sec = 5;
  char date[DT_DATE_TEXT_SIZE + 4] = "", time[DT_TIME_TEXT_SIZE + 4] = "";
  dateToText(&d, date, time);
  // The expected date comes from the same dateToText call as the line's, so the test does not
  // depend on the date format in force.
  const std::string dt = std::string(date) + " " + time + " ";
  fioAttrib a{};
  a.version = 1;
  a.size = 500;
  char out[BXC_PICK_LINE_SIZE];
  bxcPickLineText(out, sizeof out, BXC_PICK_RESTORE, &d, &a, 'A', "\\\\n\\c$", "\\dir", "\\f.txt");
  EXPECT_EQ(out, dt + "          500  A   \\\\n\\c$\\dir\\f.txt");
  bxcPickLineText(out, sizeof out, BXC_PICK_RETRIEVE, &d, &a, 'A', "FS", "\\p", "\\n");
  EXPECT_EQ(out, dt + "          500   FS\\p\\n");
  a.version = 2;
  a.size = 0xFFFFFFFFull;
  bxcPickLineText(out, sizeof out, BXC_PICK_DELETE, &d, &a, 'I', "FS", "\\p", "\\n");
  EXPECT_EQ(out, dt + " API UNKNOWN    FS\\p\\n");
  a.size = ~0ull;
  bxcPickLineText(out, sizeof out, BXC_PICK_RESTORE, &d, &a, 'I', "FS", "\\p", "\\n");
  EXPECT_EQ(out, dt + " API UNKNOWN   I   FS\\p\\n");
}

// The image list: one line per image with its date, size, mark and file
// space; an accepted choice lands in each answer's selection word.
class PickImageList : public clctest::ClcTest {
 protected:
  void SetUp() override {
    ClcTest::SetUp();
    hostConsoleUseScript("");
    list_ = lnkCreate(nullptr);
    ASSERT_NE(list_, nullptr);
    add("\\\\host\\c$", 2048, 1, 1);
    add("\\\\host\\d$", 4096, 0, 1);
    add("\\\\host\\e$", 10, 1, 0);
  }
  void TearDown() override {
    lnkDestroy(list_);
    ClcTest::TearDown();
  }
  // Builds an element as the list expects it, a 4-byte head word and then the answer. The answer
  // is copied in with memcpy because its place at offset 4 need not suit its alignment. elements_
  // keeps each buffer at a fixed address, and picked() relies on the choice being written into
  // these same buffers.
  void add(const char* fs, uint64_t size, uint8_t active, uint32_t selected) {
    auto e = std::make_unique<unsigned char[]>(IMG_LIST_ELEMENT_SIZE);
    std::memset(e.get(), 0, IMG_LIST_ELEMENT_SIZE);
    piImgAnswer a{};
    a.size = size;
    a.selected = selected;
    a.active = active;
    a.backupDate = DateTimeNative{2026, 12, 27, 3, 4, 5};
    strcpy(a.fsName, fs);
    std::memcpy(e.get() + 4, &a, sizeof a);
    ASSERT_NE(list_->lnkAddTail(list_, e.get()), nullptr);
    elements_.push_back(std::move(e));
  }
  std::string picked() const {
    std::string s;
    for (const auto& e : elements_) {
      piImgAnswer a;
      std::memcpy(&a, e.get() + 4, sizeof a);
      s += a.selected ? '1' : '0';
    }
    return s;
  }
  int pick(const std::string& answers, int writeBack, std::string* screen) {
    clctest::StdinFeed in;
    in.feed(answers);
    testing::internal::CaptureStdout();
    int rc = bxcPickImageList(list_, writeBack);
    *screen = testing::internal::GetCapturedStdout();
    return rc;
  }
  LinkedList* list_ = nullptr;
  std::vector<std::unique_ptr<unsigned char[]>> elements_;
};

// The words start as 1, 1, 0, so a result of "011" also shows that the first image's old word was
// overwritten with 0.
TEST_F(PickImageList, EveryImageIsALineAndTheChoiceIsWrittenBack) {
  std::string screen;
  ASSERT_EQ(pick("2 3\nO\n", 1, &screen), 1);
  EXPECT_EQ(picked(), "011") << "items start unselected; 2 and 3 toggled on";
  EXPECT_NE(screen.find(msg(1160).substr(0, 20)), std::string::npos) << screen;
  DateTime d{};
  dateSetYear(&d, 2026);
  d.mon = 12, d.day = 27, d.hour = 3, d.min = 4, d.sec = 5;
  fioAttrib a{};
  a.version = 1;
  char line[BXC_PICK_LINE_SIZE];
  const struct {
    const char* fs;
    uint64_t size;
    char mark;
  } lines[] = {{"\\\\host\\c$", 2048, 'A'}, {"\\\\host\\d$", 4096, 'I'}, {"\\\\host\\e$", 10, 'A'}};
  // The file space is passed in the name's place with empty fs and path, which gives the line an
  // image is expected to show.
  for (const auto& l : lines) {
    a.size = l.size;
    bxcPickLineText(line, sizeof line, BXC_PICK_RESTORE, &d, &a, l.mark, "", "", l.fs);
    EXPECT_NE(screen.find(line), std::string::npos) << line << "\n" << screen;
  }
}

// Both picks run on the words SetUp stored: the first is accepted with writeBack 0, the second
// cancelled with writeBack 1, and neither may change them.
TEST_F(PickImageList, WithoutWriteBackOrAfterACancelTheWordsStay) {
  std::string screen;
  ASSERT_EQ(pick("1\nO\n", 0, &screen), 1);
  EXPECT_EQ(picked(), "110");
  EXPECT_NE(screen.find(msg(11412).substr(0, 10)), std::string::npos) << screen;
  EXPECT_EQ(pick("+\nQ\n", 1, &screen), 0);
  EXPECT_EQ(picked(), "110");
  LinkedList* none = lnkCreate(nullptr);
  EXPECT_EQ(bxcPickImageList(none, 1), 0) << "no images, no screen";
  lnkDestroy(none);
}

}  // namespace
