// The numbered file-space list: its line layout and its pages under
// SCROLLPROMPT (Enter goes on with the header again, N stops asking, Q ends
// the listing).
#include "bxcfs.h"
#include <cstring>
#include <string>
#include <vector>
#include "clctest.h"
#include "datetime.h"

namespace {

using clctest::captured;
using clctest::msg;

std::vector<serverFsEntry> gEntries;
std::vector<std::string> gNames;

int fakeCount(ctObject*) { return (int)gEntries.size(); }
uint32_t fakeId(ctObject*, serverFsEntry* e) { return e->fsID; }
const char* fakeName(ctObject*, serverFsEntry* e) { return e->name; }
const char* fakeType(ctObject*, serverFsEntry* e) { return e->fsType; }
DateTime* fakeDate2(DateTime* out, ctObject*, serverFsEntry* e) {
  *out = e->backupDate2;
  return out;
}

class FsList : public clctest::ClcTest {
 protected:
  void SetUp() override {
    ClcTest::SetUp();
    ops_.ctSrvCount = fakeCount;
    ops_.ctSrvGetFsID = fakeId;
    ops_.ctSrvGetName = fakeName;
    ops_.ctSrvGetFsType = fakeType;
    ops_.ctSrvGetDate2 = fakeDate2;
    table_.srv = &ops_;
  }
  void make(int n) {
    gEntries.assign((size_t)n, serverFsEntry{});
    gNames.clear();
    for (int i = 0; i < n; ++i) gNames.push_back("\\\\node1\\fs" + std::to_string(i + 1));
    for (int i = 0; i < n; ++i) {
      gEntries[(size_t)i].fsID = (uint32_t)(100 + i);
      gEntries[(size_t)i].name = gNames[(size_t)i].data();
      gEntries[(size_t)i].fsType = const_cast<char*>("NTFS");
      DateTime d{};
      dateSetYear(&d, 2026);
      d.mon = 12;
      d.day = 28;
      d.hour = 9;
      d.min = 5;
      d.sec = 7;
      gEntries[(size_t)i].backupDate2 = d;
      sorted_.push_back(&gEntries[(size_t)i]);
    }
  }
  int list(const std::string& answers) {
    clctest::StdinFeed in;
    in.feed(answers);
    captured().clear();
    testing::internal::CaptureStdout();
    const int rc = BxcListFilespaces(&table_, sorted_.data());
    fflush(stdout);
    out_ = testing::internal::GetCapturedStdout();
    return rc;
  }
  size_t lines() const {
    size_t n = 0;
    for (char c : out_) n += c == '\n';
    return n;
  }
  ctSrvOps ops_{};
  ctObject table_{};
  std::vector<serverFsEntry*> sorted_;
  std::string out_;
};

TEST_F(FsList, TheLineLayout) {
  make(1);
  block()->PromptOnScroll = 0;
  EXPECT_EQ(list(""), 0);
  char date[DT_DATE_TEXT_SIZE], time[DT_TIME_TEXT_SIZE];
  dateToText(&gEntries[0].backupDate2, date, time);
  EXPECT_EQ(out_, std::string("  1   ") + date + " " + time + "  NTFS     \\\\node1\\fs1 \n") << "the name in 12 columns";
  EXPECT_EQ(captured(), msg(11002) + msg(11003));
  EXPECT_EQ(BxcListFilespaces(nullptr, nullptr), 124);
}

TEST_F(FsList, PagesUnderScrollPrompt) {
  make(25);
  block()->PromptOnScroll = 1;
  block()->ScrollLines = 10;
  // Enter after ten lines (the header again), then N: no more prompts.
  EXPECT_EQ(list("\nn\n"), 0);
  EXPECT_EQ(lines(), 25u) << out_;
  const std::string head = msg(11002) + msg(11003);
  EXPECT_EQ(captured(), head + msg(11320) + head + msg(11320) + msg(11322) + head);
  // Q ends the listing at the first prompt.
  EXPECT_EQ(list("q\n"), 0);
  EXPECT_EQ(lines(), 10u);
  EXPECT_EQ(captured(), head + msg(11320));
}

}  // namespace
