// Return codes to the set-up program's messages, element by element, and
// the hand-over of every other code to the engine's own table.
#include "cgrcmap.h"
#include <gtest/gtest.h>
#include "rcmsg.h"

namespace {

// Checks the return code table from three sides: listed codes against their messages, the number
// of codes held, and the hand-over of other codes to the engine's table. The list has fewer codes
// than the table, so the count is what notices a dropped or added code that is not listed.
TEST(CgMap, CodesOfTheTableMapOneToOne) {
  // Codes may share a message: -150, 131, 139 and 145 to 147 give 5080, so a message cannot be
  // turned back into its code.
  const struct {
    int rc;
    unsigned msg;
  } cases[] = {
      {-153, 5106}, {-150, 5080}, {-58, 5053},  {-54, 5105},   {-50, 5101},   {0, 5028},     {5, 5033},
      {15, 5043},   {16, 5117},   {17, 5118},   {18, 5121},    {20, 5122},    {23, 5125},    {26, 5091},
      {29, 5092},   {30, 5093},   {32, 5150},   {38, 5151},    {51, 5044},    {54, 5047},    {55, 5049},
      {58, 5052},   {59, 5109},   {62, 5093},   {63, 5094},    {64, 5120},    {65, 5119},    {67, 5152},
      {70, 5153},   {101, 5053},  {102, 5054},  {104, 5055},   {111, 5062},   {113, 5063},   {117, 5067},
      {118, 5159},  {119, 5068},  {131, 5080},  {133, 5082},   {135, 5083},   {137, 5085},   {139, 5080},
      {140, 5086},  {144, 5090},  {145, 5080},  {146, 5080},   {147, 5080},   {150, 5095},   {155, 5100},
      {156, 5111},  {159, 5114},  {162, 5115},  {163, 5116},   {164, 5110},   {165, 5107},   {166, 5108},
      {168, 5155},  {172, 5175},  {175, 5163},  {184, 5128},   {185, 5127},   {186, 5129},   {189, 5003},
      {190, 5004},  {265, 5166},  {267, 5173},  {268, 5174},   {274, 5179},   {280, 5220},   {407, 5025},
      {415, 5026},  {423, 15288}, {600, 5126},  {645, 15308},  {646, 15309},  {821, 5154},   {925, 5158},
      {933, 15599}, {935, 5180},  {939, 5186},  {951, 1256},   {4208, 5181},  {4209, 5182},  {4321, 5201},
      {4323, 5203}, {4324, 5206}, {4325, 5205}, {4326, 5204},  {4330, 5197},  {4331, 5198},  {4332, 5209},
      {4333, 5210},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc);
    EXPECT_EQ(DcgRCMap::cgMap(c.rc), c.msg);
  }
}

TEST(CgMap, TheTableHolds146Codes) {
  int held = 0;
  // cgLookup gives 1 for a held code and 0 otherwise, so the sum is the count. The message pointer
  // may be null when just the answer matters.
  for (int rc = -1000; rc <= 5000; ++rc) held += DcgRCMap::cgLookup(rc, nullptr);
  EXPECT_EQ(held, 146);
}

TEST(CgMap, OtherCodesGoToTheEngineTable) {
  for (int rc : {19, 24, 406, 420, 1000, -1}) {
    SCOPED_TRACE(rc);
    uint16_t m = 0;
    EXPECT_EQ(DcgRCMap::cgLookup(rc, &m), 0);
    EXPECT_EQ(DcgRCMap::cgMap(rc), DccRCMap::ccMap(rc));
  }
  // The engine's own message for a missing options file.
  EXPECT_EQ(DcgRCMap::cgMap(406), 1035);
}

}  // namespace
