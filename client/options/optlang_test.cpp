// Language code to language number.
#include "optlang.h"
#include <gtest/gtest.h>
#include <cstring>
#include "nlsstr.h"

namespace {

// Runs the lookup over the whole code table, over text in capitals, and over unknown codes and
// null arguments. Each test fills the string table first, because the lookup lower-cases through
// it.
TEST(OptLanguageNumber, EveryCodeOfTheTable) {
  struct Case {
    const char* code;
    int number;
  };
  const Case cases[] = {{"ameng", 0}, {"deu", 1}, {"fra", 2}, {"esp", 3},  {"ita", 4},  {"sve", 5},
                        {"japan", 6}, {"sch", 7}, {"cht", 8}, {"kor", 9}, {"ptb", 10}};
  nlStrTableFill();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A writable copy, because the lookup lower-cases its argument in place.
    char name[26];
    std::strcpy(name, c.code);
    // Outside the table's 0 to 10, so even ameng's 0 proves that the lookup wrote the number.
    int n = -5;
    EXPECT_EQ(optLanguageNumber(name, &n, 0), 0);
    EXPECT_EQ(n, c.number);
  }
}

TEST(OptLanguageNumber, CapitalsAreLowerCasedInTheCallersText) {
  nlStrTableFill();
  char name[26] = "JAPAN";
  int n = -1;
  EXPECT_EQ(optLanguageNumber(name, &n, 0), 0);
  EXPECT_EQ(n, 6);
  EXPECT_STREQ(name, "japan");
}

TEST(OptLanguageNumber, UnknownCodesAndNullArguments) {
  nlStrTableFill();
  struct Case {
    const char* name;
    int mode;
    int rc;
  };
  // Full language words and prefixes are not codes.
  for (const Case& c : {Case{"german", 1, 0}, Case{"german", 0, 400}, Case{"de", 2, 400}, Case{"", 1, 0},
                        Case{"japanx", 0, 400}}) {
    SCOPED_TRACE(c.name);
    char name[26];
    std::strcpy(name, c.name);
    int n = 77;
    EXPECT_EQ(optLanguageNumber(name, &n, c.mode), c.rc);
    EXPECT_EQ(n, 0) << "the number is cleared first";
  }
  char name[26] = "deu";
  // A null name is refused before the number is cleared, so 5 survives here, while 77 became 0
  // above.
  int n = 5;
  EXPECT_EQ(optLanguageNumber(nullptr, &n, 1), 109);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(optLanguageNumber(name, nullptr, 1), 109);
}

}  // namespace
