// The service wizard's page sets for the NT and Windows 95 controllers and
// every flag alone, the help contexts, the finish messages and the list
// filled from the last name to the first.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "cgsvcwiz.h"

namespace {

// Turns the steps into pairs, which compare with ==; DcgServicePageStep has no such operator. The
// vector keeps the order, so a page added at another place fails too.
std::vector<std::pair<int, int>> pagesOf(int flags) {
  DcgServicePageStep s[CG_SERVICE_PAGE_MAX];
  int n = cgServicePageSet(flags, s);
  std::vector<std::pair<int, int>> v;
  for (int i = 0; i < n; ++i) v.emplace_back(s[i].pageId, s[i].nextPage);
  return v;
}

TEST(ServicePages, SetByFlags) {
  using P = std::vector<std::pair<int, int>>;
  // Flags 4 and 8 also change the Next of a page that is there anyway: 3112 goes to 3127, 3129 to
  // 3128. Flags 1 and 2 only append pages behind the four fixed ones.
  struct Case {
    int flags;
    P pages;
  } cases[] = {
      {15,
       {{3124, 3137}, {3115, 0}, {3127, 3129}, {3112, 3127}, {3128, 3115}, {3129, 3128}, {3126, 3112},
        {3125, 3112}, {3136, 3115}, {3137, 3112}}},
      {4, {{3124, 3137}, {3115, 0}, {3127, 3129}, {3112, 3127}, {3129, 3115}}},
      {0, {{3124, 3137}, {3115, 0}, {3112, 3129}, {3129, 3115}}},
      {8, {{3124, 3137}, {3115, 0}, {3112, 3129}, {3128, 3115}, {3129, 3128}}},
      {2, {{3124, 3137}, {3115, 0}, {3112, 3129}, {3129, 3115}, {3126, 3112}}},
      {1, {{3124, 3137}, {3115, 0}, {3112, 3129}, {3129, 3115}, {3125, 3112}, {3136, 3115}, {3137, 3112}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(pagesOf(c.flags), c.pages);
  }
}

TEST(ServicePages, HelpContextsAndFinishMessages) {
  struct Case {
    int page;
    unsigned ctx;
  } cases[] = {{3112, 0x80000906u}, {3115, 0x800008FFu}, {3124, 0x80000910u}, {3125, 0x8000090Cu},
               {3126, 0x8000090Du}, {3127, 0x80000954u}, {3128, 0x8000090Fu}, {3129, 0x8000090Bu},
               {3136, 0x8000090Eu}, {3137, 0x80000911u}, {3140, 0},           {0, 0}};
  // 3140 and 0 stand for ids outside the switch, which give 0.
  for (const Case& c : cases) EXPECT_EQ(cgServicePageHelp(c.page), c.ctx) << c.page;
  EXPECT_EQ(cgServiceFinishMsg(1), 24373);
  EXPECT_EQ(cgServiceFinishMsg(2), 24375);
  EXPECT_EQ(cgServiceFinishMsg(4), 24374);
  // Modes are compared as whole values, not as bits, so 3 is not taken as 1 and 2 together.
  EXPECT_EQ(cgServiceFinishMsg(3), 0);
  EXPECT_EQ(cgServiceFinishMsg(0), 0);
}

TEST(ServicePages, ListFilledLastToFirst) {
  CWnd list;
  list.kind = UI_LISTBOX;
  // This row must be gone after the fill, which shows that the old content is dropped first.
  list.AddString("stale");
  DFccString names[3] = {DFccString("A"), DFccString("B"), DFccString("C")};
  cgFillServiceList(&list, names, 3);
  EXPECT_EQ(list.items, (std::vector<std::string>{"C", "B", "A"}));
  // With a count of 0 nothing is added, so only the reset shows.
  cgFillServiceList(&list, nullptr, 0);
  EXPECT_TRUE(list.items.empty());
}

}  // namespace
