/*
 * Checks date-time values, their parsing and text forms, the timers with the wait loop, and the
 * clock stamps, mostly through tables of cases run in a loop. The fixture puts known date and time
 * formats into the shared string table before a test and resets the host clock offset after it.
 * Parsing and formatting tests then rewrite that table for each case, so the code under test must
 * read it afresh. Timer tests move the clock by setting the offset where a real wait would be
 * slow, and a scripted callback records the phases of the wait loop for comparison.
 */
#include "datetime.h"
#include <gtest/gtest.h>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include "hostfixture.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "orvawin.h"

namespace {

// Values are narrowed without checks, so invalid dates such as month 13 or hour 99 can be built on
// purpose. The seven assignments fill the whole struct, which matters where raw bytes are
// compared.
DateTime mk(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0) {
  DateTime t;
  dateSetYear(&t, (uint16_t)y);
  t.mon = (uint8_t)mo;
  t.day = (uint8_t)d;
  t.hour = (uint8_t)h;
  t.min = (uint8_t)mi;
  t.sec = (uint8_t)s;
  return t;
}

// Dates are compared as this text in many tests, so a failure prints readable values instead of
// raw bytes.
std::string show(const DateTime& t) {
  char b[48];
  std::snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u", dateGetYear(&t), t.mon, t.day, t.hour, t.min, t.sec);
  return b;
}

// Gives the object's memory as it lies, which works as a wire check because DateTime is seven
// single bytes without padding.
std::vector<unsigned char> bytesOf(const DateTime& t) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&t);
  return {p, p + sizeof t};
}

class DateTimeTest : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    nlStrTableInit();
    // Fixed formats replace those present after nlStrTableInit, so a test that sets none still has
    // a known starting point.
    useDate("%m/%d/%Y", '/');
    useTime("%H:%M:%S", ':', "", "");
  }
  void TearDown() override {
    // The offset outlives a single test unless it is put back, and a shifted clock would then
    // reach the next one.
    hostSetClockOffset(0);
    HostTest::TearDown();
  }
  static void useDate(const char* fmt, char sep) {
    // Writes through the same pointer the parser and formatter obtain, so a change takes effect at
    // their next call.
    nlsStrTable* t = nlGetStrTable();
    std::snprintf(t->dateFormat, sizeof t->dateFormat, "%s", fmt);
    t->dateSep = sep;
  }
  static void useTime(const char* fmt, char sep, const char* am, const char* pm) {
    nlsStrTable* t = nlGetStrTable();
    std::snprintf(t->timeFormat, sizeof t->timeFormat, "%s", fmt);
    t->timeSep = sep;
    std::snprintf(t->amText, sizeof t->amText, "%s", am);
    std::snprintf(t->pmText, sizeof t->pmText, "%s", pm);
  }
};

TEST_F(DateTimeTest, WireBytesHaveBigEndianYear) {
  DateTime t = mk(2001, 2, 3, 4, 5, 6);
  // 2001 is 0x07D1, so the high byte 07 must come first whatever the host's byte order.
  EXPECT_EQ(bytesOf(t), (std::vector<unsigned char>{0x07, 0xD1, 0x02, 0x03, 0x04, 0x05, 0x06}));
  dateSetMax(&t);
  EXPECT_EQ(bytesOf(t), (std::vector<unsigned char>{0xFF, 0xFF, 0, 0, 0, 0, 0}));
  dateSetMin(&t);
  EXPECT_EQ(bytesOf(t), (std::vector<unsigned char>(7, 0)));

  DateTime src = mk(2001, 2, 3, 4, 5, 6), back;
  DateTimeNative n;
  dateToNative(&src, &n);
  // The native form must hold the year as a plain number; the trip back then has to restore the
  // same seven bytes.
  EXPECT_EQ(n.year, 2001);
  EXPECT_EQ(n.mon, 2);
  EXPECT_EQ(n.sec, 6);
  dateFromNative(&n, &back);
  EXPECT_EQ(bytesOf(back), bytesOf(src));
}

TEST_F(DateTimeTest, CompareOrdersByEachFieldInTurn) {
  DateTime lo, hi;
  dateSetMin(&lo);
  dateSetMax(&hi);
  EXPECT_EQ(dateCompare(&lo, &hi), -1);
  EXPECT_EQ(dateCompare(&hi, &lo), 1);
  EXPECT_EQ(dateCompare(&hi, &hi), 0);
  struct Case { DateTime a, b; int want; };
  // The first row fails if the year bytes are swapped: 256 is 01 00 and 255 is 00 FF, and low byte
  // first would compare 00 with FF. The other rows let month, day, hour and second decide, and the
  // last is a tie.
  const Case cases[] = {
      {mk(256, 1, 1), mk(255, 12, 31, 23, 59, 59), 1},  // the year's high byte decides
      {mk(2000, 1, 31), mk(2000, 2, 1), -1},
      {mk(2000, 2, 1, 23), mk(2000, 2, 2, 0), -1},
      {mk(2000, 2, 1, 10, 59, 59), mk(2000, 2, 1, 11, 0, 0), -1},
      {mk(2000, 2, 1, 10, 5, 9), mk(2000, 2, 1, 10, 5, 8), 1},
      {mk(2000, 2, 1, 10, 5, 9), mk(2000, 2, 1, 10, 5, 9), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.a) + " vs " + show(c.b));
    EXPECT_EQ(dateCompare(&c.a, &c.b), c.want);
  }
}

TEST_F(DateTimeTest, DayNumbersFollowTheLeapRule) {
  struct Case { DateTime d; uint32_t dn; };
  // 1 March is day 61 in 2000 but 60 in 2001. The century years show both sides of the rule: 1900
  // ends on day 365 and 2400 on day 366.
  const Case cases[] = {
      {mk(2000, 1, 1), (2000u << 16) | 1},   {mk(2000, 3, 1), (2000u << 16) | 61},
      {mk(2001, 3, 1), (2001u << 16) | 60},  {mk(2000, 12, 31), (2000u << 16) | 366},
      {mk(1900, 12, 31), (1900u << 16) | 365}, {mk(2400, 12, 31), (2400u << 16) | 366},
      {mk(2004, 2, 29), (2004u << 16) | 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.d));
    EXPECT_EQ(dateToDayNumber(&c.d), c.dn);
    // Starts with a different date and a time of 07:08:09, so the date must be overwritten while
    // the time has to survive.
    DateTime out = mk(1, 1, 1, 7, 8, 9);
    dateFromDayNumber(c.dn, &out);
    EXPECT_EQ(show(out), show(mk(dateGetYear(&c.d), c.d.mon, c.d.day, 7, 8, 9)));  // time untouched
  }
  // Months 13 and 0 lie just outside the valid range on either side and must both give 0.
  DateTime bad = mk(2000, 13, 1);
  EXPECT_EQ(dateToDayNumber(&bad), 0u);
  bad.mon = 0;
  EXPECT_EQ(dateToDayNumber(&bad), 0u);

  // Day counts past the end of the year roll over into the next years.
  struct Roll { uint32_t dn; DateTime want; };
  // 365 in 1999 sits on the edge: it equals the year's length, so it stays 31 December. One more
  // than the length, as 367 in 2000 or 366 in 2003, is 1 January of the next year.
  const Roll rolls[] = {
      {(2000u << 16) | 367, mk(2001, 1, 1)},
      {(1999u << 16) | 732, mk(2001, 1, 1)},
      {(1999u << 16) | 365, mk(1999, 12, 31)},
      {(2003u << 16) | 366, mk(2004, 1, 1)},
  };
  for (const auto& r : rolls) {
    DateTime out = mk(0, 0, 0);
    dateFromDayNumber(r.dn, &out);
    EXPECT_EQ(show(out), show(r.want));
  }
}

TEST_F(DateTimeTest, AddDaysAndDaysBetween) {
  struct Add { DateTime from; long days; DateTime want; };
  // The last row spans ten years with the leap days of 2000, 2004 and 2008. Ten calendar years are
  // 3653 days, so 3650 days land three days short of 15 June, on 12 June 2009.
  const Add adds[] = {
      {mk(2000, 12, 31, 13, 14, 15), 1, mk(2001, 1, 1, 13, 14, 15)},
      {mk(2000, 2, 28), 1, mk(2000, 2, 29)},
      {mk(2001, 2, 28), 1, mk(2001, 3, 1)},
      {mk(2000, 1, 1), 366, mk(2001, 1, 1)},
      {mk(1999, 12, 31), 0, mk(1999, 12, 31)},
      {mk(2001, 1, 1), -1, mk(2000, 12, 31)},
      {mk(2000, 3, 1), -1, mk(2000, 2, 29)},
      {mk(1999, 6, 15), 3650, mk(2009, 6, 12)},
  };
  for (const auto& a : adds) {
    SCOPED_TRACE(show(a.from) + " + " + std::to_string(a.days));
    DateTime out;
    dateAddDays(&a.from, a.days, &out);
    EXPECT_EQ(show(out), show(a.want));
  }

  struct Between { DateTime first, second; long days; };
  // The first two rows differ by the leap day: 61 - 59 = 2 in 2000 and 60 - 59 = 1 in 2001. The
  // last shows that the time of day plays no part.
  const Between bs[] = {
      {mk(2000, 3, 1), mk(2000, 2, 28), 2},
      {mk(2001, 3, 1), mk(2001, 2, 28), 1},
      {mk(2000, 2, 28), mk(2000, 3, 1), 0},   // first earlier
      {mk(2001, 1, 1), mk(1999, 12, 31), 367},
      {mk(2005, 5, 5, 1), mk(2005, 5, 5, 23), 0},
  };
  for (const auto& b : bs) {
    SCOPED_TRACE(show(b.first) + " - " + show(b.second));
    EXPECT_EQ(dateDaysBetween(&b.first, &b.second), b.days);
  }
}

TEST_F(DateTimeTest, TmConversions) {
  DateTime d = mk(2000, 2, 29, 13, 5, 7);
  struct tm tm;
  // Filled with a non-zero pattern so that the fields expected to be 0 or 1 cannot pass by having
  // been so beforehand.
  std::memset(&tm, 0x55, sizeof tm);
  dateToTm(&d, &tm);
  EXPECT_EQ(tm.tm_year, 100);
  EXPECT_EQ(tm.tm_mon, 1);
  EXPECT_EQ(tm.tm_mday, 29);
  EXPECT_EQ(tm.tm_hour, 13);
  EXPECT_EQ(tm.tm_min, 5);
  EXPECT_EQ(tm.tm_sec, 7);
  EXPECT_EQ(tm.tm_isdst, 1);
  EXPECT_EQ(tm.tm_wday, 0);
  EXPECT_EQ(tm.tm_yday, 0);
  DateTime back;
  // Goes back through the C form; the flag, weekday and day of the year do not take part in it.
  dateFromTm(&tm, &back);
  EXPECT_EQ(bytesOf(back), bytesOf(d));
}

TEST_F(DateTimeTest, ParseDatesByTheDateFormat) {
  // want is looked at only when rc is 0; the refused rows carry an empty date.
  struct Case { const char* fmt; char sep; const char* text; int rc; DateTime want; };
  const DateTime none = mk(0, 0, 0);
  // The year rows sit on the limits: 89 and 90 fall in different centuries, 100 and 1989 are
  // refused, 1990 is the first four-digit year accepted. With '-' as separator, the dash after a
  // number is taken as the separator and not as a sign. "02.29.2000" fails under a day-first
  // format because 29 is read as the month.
  const Case cases[] = {
      {"%m/%d/%Y", '/', "02/29/2001", 2, none},
      {"%m/%d/%Y", '/', "02/29/2000", 0, mk(2000, 2, 29)},
      {"%m/%d/%Y", '/', "1/2/95", 0, mk(1995, 1, 2)},
      {"%m/%d/%Y", '/', "1/2/89", 0, mk(2089, 1, 2)},
      {"%m/%d/%Y", '/', "1/2/0", 0, mk(2000, 1, 2)},
      {"%m/%d/%Y", '/', "1/2/90", 0, mk(1990, 1, 2)},
      {"%m/%d/%Y", '/', "1/2/99", 0, mk(1999, 1, 2)},
      {"%m/%d/%Y", '/', "1/2/100", 2, none},
      {"%m/%d/%Y", '/', "1/2/1989", 2, none},
      {"%m/%d/%Y", '/', "1/2/1990", 0, mk(1990, 1, 2)},
      {"%m/%d/%Y", '/', "1/2/-1", 2, none},
      {"%m/%d/%Y", '/', "1/2/65536", 2, none},
      {"%m/%d/%Y", '/', "13/1/2000", 2, none},
      {"%m/%d/%Y", '/', "0/1/2000", 2, none},
      {"%m/%d/%Y", '/', "4/31/2000", 2, none},
      {"%m/%d/%Y", '/', "4/30/2000", 0, mk(2000, 4, 30)},
      {"%m/%d/%Y", '/', "4/0/2000", 2, none},
      {"%m/%d/%Y", '/', "2/29/1900", 2, none},
      {"%m/%d/%Y", '/', "2/29/2400", 0, mk(2400, 2, 29)},
      {"%m/%d/%Y", '/', "1/2", 2, none},
      {"%m/%d/%Y", '/', "1/2/", 2, none},
      {"%m/%d/%Y", '/', "", 2, none},
      {"%m/%d/%Y", '/', "1-2-2000", 2, none},
      {"%m/%d/%Y", '/', "1/2/2000x", 2, none},
      {"%m/%d/%Y", '/', "1/2/2000/5", 2, none},
      {"%d.%m.%Y", '.', "29.02.2000", 0, mk(2000, 2, 29)},
      {"%d.%m.%Y", '.', "02.29.2000", 2, none},
      {"%Y-%m-%d", '-', "2000-02-29", 0, mk(2000, 2, 29)},
      {"%Y-%m-%d", '-', "95-1-2", 0, mk(1995, 1, 2)},
      {"%d-%m-%y", '-', "2-1-95", 0, mk(1995, 1, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fmt) + " \"" + c.text + "\"");
    useDate(c.fmt, c.sep);
    // The time 11:22:33 is put in first, as a successful parse must leave it alone.
    DateTime out = mk(0, 0, 0, 11, 22, 33);
    EXPECT_EQ(dateParse(c.text, &out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(show(out), show(mk(dateGetYear(&c.want), c.want.mon, c.want.day, 11, 22, 33)));
    }
  }
}

// Today in the test's own terms: the C library's local time of the host
// clock, moved by whole days at noon so that DST cannot shift the date.
DateTime expectedToday(long plusDays) {
  time_t now = time(nullptr) + (time_t)hostClockOffset();
  struct tm tm = *localtime(&now);
  // The day may run past the end of the month here; mktime normalizes it into the right month and
  // year.
  tm.tm_mday += (int)plusDays;
  tm.tm_hour = 12;
  // Lets the C library work out whether daylight saving applies on the resulting date.
  tm.tm_isdst = -1;
  mktime(&tm);
  return mk((unsigned)tm.tm_year + 1900, (unsigned)tm.tm_mon + 1, (unsigned)tm.tm_mday);
}

TEST_F(DateTimeTest, PlusDaysCountsFromTheHostClock) {
  // Ten days and an hour ahead, so a parser that took today's date from anywhere but the shifted
  // host clock would give another day.
  hostSetClockOffset(10LL * 86400 + 3600);
  struct Case { const char* text; long days; };
  // 400 days must cross a year end, whatever day the test runs on.
  const Case cases[] = {{"+3", 3}, {"+0", 0}, {"+400", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DateTime out = mk(0, 0, 0, 1, 2, 3);
    DateTime want = expectedToday(c.days);
    // Stops the test on failure, since out would hold no date worth comparing.
    ASSERT_EQ(dateParse(c.text, &out), 0);
    EXPECT_EQ(show(out), show(mk(dateGetYear(&want), want.mon, want.day, 1, 2, 3)));
  }
  DateTime out;
  // Refused for lack of a digit, for a letter in place of the number, and for text after it.
  EXPECT_EQ(dateParse("+", &out), 2);
  EXPECT_EQ(dateParse("+x", &out), 2);
  EXPECT_EQ(dateParse("+3d", &out), 2);
}

TEST_F(DateTimeTest, ParseTimesByTheTimeFormat) {
  // h, m and s matter only when rc is 0.
  struct Case { const char* fmt; const char* text; int rc; unsigned h, m, s; };
  const Case cases[] = {
      {"%I:%M:%S%p", "1:05:00 pm", 0, 13, 5, 0},
      {"%I:%M:%S%p", "1:05:00PM", 0, 13, 5, 0},
      {"%I:%M:%S%p", "13:00:00 PM", 2, 0, 0, 0},
      {"%I:%M:%S%p", "12:00:00 AM", 0, 12, 0, 0},  // 12 AM stays 12
      {"%I:%M:%S%p", "12:30:00 pm", 0, 12, 30, 0},
      {"%I:%M:%S%p", "11:59:59 am", 0, 11, 59, 59},
      {"%I:%M:%S%p", "0:10:00 am", 2, 0, 0, 0},
      {"%I:%M:%S%p", "1:05:00", 2, 0, 0, 0},        // no AM/PM word
      {"%I:%M:%S%p", "1:05 pm", 0, 13, 5, 0},
      {"%I:%M:%S%p", "7 pm", 0, 19, 0, 0},
      {"%I:%M:%S%p", "1:05:00 xm", 2, 0, 0, 0},
      {"%I:%M:%S%p", "1:05:00 pmpmpm", 2, 0, 0, 0},
      {"%I:%M:%S%p", "1:05:00 pm x", 2, 0, 0, 0},
      {"%I:%M:%S%p", "1:60:00 pm", 2, 0, 0, 0},
      {"%H:%M:%S", "7", 0, 7, 0, 0},
      {"%H:%M:%S", " 7  ", 0, 7, 0, 0},
      {"%H:%M:%S", "7:30", 0, 7, 30, 0},
      {"%H:%M:%S", "23:59:59", 0, 23, 59, 59},
      {"%H:%M:%S", "0:0:0", 0, 0, 0, 0},
      {"%H:%M:%S", "24:00:00", 2, 0, 0, 0},
      {"%H:%M:%S", "7:30:60", 2, 0, 0, 0},
      {"%H:%M:%S", "7:-1", 2, 0, 0, 0},
      {"%H:%M:%S", "-1", 2, 0, 0, 0},
      {"%H:%M:%S", "7:", 2, 0, 0, 0},
      {"%H:%M:%S", "7 pm", 2, 0, 0, 0},
      {"%H:%M:%S", "1:2:3:4", 2, 0, 0, 0},
      {"%H:%M:%S", "", 2, 0, 0, 0},
      {"%H:%M:%S", "x", 2, 0, 0, 0},
      {"%M:%H:%S", "30:07", 0, 7, 30, 0},           // hour and minute first, either order
      {"%S:%M:%H", "5:6", 2, 0, 0, 0},              // two numbers need hour and minute first
      {"%S:%M:%H", "5", 0, 5, 0, 0},                // one number is the hour
      {"%S:%M:%H", "1:2:3", 0, 3, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fmt) + " \"" + c.text + "\"");
    // The AM and PM texts are present in every case, also under 24-hour formats, where "7 pm" must
    // be refused because of the text left over.
    useTime(c.fmt, ':', "AM", "PM");
    // 99 is no valid hour, minute or second, so an unwanted store shows at once. The date part has
    // to survive success and failure alike.
    DateTime out = mk(2000, 2, 29, 99, 99, 99);
    EXPECT_EQ(timeParse(c.text, &out), c.rc);
    const DateTime want = c.rc == 0 ? mk(2000, 2, 29, c.h, c.m, c.s) : mk(2000, 2, 29, 99, 99, 99);
    EXPECT_EQ(show(out), show(want));  // nothing stored on failure
  }
  // The separator comes from the table and not from the format, so it is changed along with it;
  // the colon form must then be refused.
  useTime("%H.%M.%S", '.', "", "");
  DateTime out = mk(2000, 1, 1);
  EXPECT_EQ(timeParse("7.30.15", &out), 0);
  EXPECT_EQ(show(out), show(mk(2000, 1, 1, 7, 30, 15)));
  EXPECT_EQ(timeParse("7:30:15", &out), 2);
}

TEST_F(DateTimeTest, TextFormsFollowTheStringTable) {
  const DateTime d = mk(2000, 2, 29, 13, 5, 7);
  struct Case { const char* dfmt; const char* tfmt; DateTime when; const char* dtext; const char* ttext; };
  // Midnight and noon both print hour 12 and differ by the word alone. "00/00/65535" has 11
  // characters and fills the 12-byte buffer exactly. Three years in a row need 12 characters, so
  // that text is dropped and just the two padding blanks remain.
  const Case cases[] = {
      {"%m/%d/%Y", "%H:%M:%S", d, "02/29/2000", "13:05:07"},
      {"%m/%d/%y", "%H:%M:%S", d, "02/29/00  ", "13:05:07"},
      {"%d.%m.%Y", "%H.%M.%S", d, "29.02.2000", "13.05.07"},
      {"%Y-%m-%d", "%I:%M:%S%p", d, "2000-02-29", "01:05:07PM"},
      {"%Y-%m-%d", "%I:%M:%S%p", mk(2000, 2, 29, 0, 1, 2), "2000-02-29", "12:01:02AM"},
      {"%Y-%m-%d", "%I:%M:%S%p", mk(2000, 2, 29, 12, 0, 0), "2000-02-29", "12:00:00PM"},
      {"%m/%d/%Y", "%H:%M:%S", mk(65535, 0, 0), "00/00/65535", "00:00:00"},
      {"%Y%Y%Y", "%H:%M:%S", d, "  ", "13:05:07"},  // too long for 11 characters: empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dfmt) + " " + c.tfmt);
    useDate(c.dfmt, '/');
    useTime(c.tfmt, ':', "AM", "PM");
    // Exact-size heap buffers so any overrun is caught.
    std::vector<char> dt(DT_DATE_TEXT_SIZE), tt(DT_TIME_TEXT_SIZE);
    dateToText(&c.when, dt.data(), tt.data());
    EXPECT_STREQ(dt.data(), c.dtext);
    EXPECT_STREQ(tt.data(), c.ttext);
  }
  useDate("%m/%d/%Y", '/');
  useTime("%H:%M:%S", ':', "", "");
  // Filled with 'x' so that the terminator has to come from the call and not from a zeroed buffer.
  std::vector<char> tt(DT_TIME_TEXT_SIZE, 'x');
  psDateTimeText(&d, nullptr, tt.data());
  EXPECT_STREQ(tt.data(), "13:05:07");
  std::vector<char> dt(DT_DATE_TEXT_SIZE);
  psDateTimeText(&d, dt.data(), nullptr);
  EXPECT_STREQ(dt.data(), "02/29/2000");

  std::vector<char> both(DT_DATETIME_TEXT_SIZE);
  // The returned pointer must be the buffer passed in, so the call can be used inside an
  // expression.
  EXPECT_EQ(dateTimeToText(&d, both.data()), both.data());
  EXPECT_STREQ(both.data(), "02/29/2000 13:05:07");
  DateTimeNative n;
  dateToNative(&d, &n);
  EXPECT_STREQ(dateNativeToText(&n, both.data()), "02/29/2000 13:05:07");
  useDate("%m/%d/%y", '/');
  // Three blanks stand between the parts: two pad the eight-character date and one separates it
  // from the time.
  EXPECT_STREQ(dateTimeToText(&d, both.data()), "02/29/00   13:05:07");
}

TEST_F(DateTimeTest, TimersRunOnTheHostClock) {
  DsTimer* t = timerCreate();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->armed, 0);
  EXPECT_EQ(timerRemaining(t), 0);
  // Moves the timer's clock on without waiting; the offset counts in seconds.
  hostSetClockOffset(100000);
  EXPECT_EQ(timerExpired(t), 0);  // never armed
  EXPECT_GE(timerElapsed(t), 99999);

  timerStart(t, 5);
  EXPECT_EQ(t->armed, 1);
  EXPECT_LE(timerRemaining(t), 5);
  // Real time goes on between the calls, so one second may already have been used up.
  EXPECT_GE(timerRemaining(t), 4);
  EXPECT_EQ(timerExpired(t), 0);
  // Five seconds past the offset at which the timer was started, which is exactly its interval.
  hostSetClockOffset(100005);
  EXPECT_EQ(timerExpired(t), 1);
  // The expiry just reported began a new interval, so asking again at once gives 0.
  EXPECT_EQ(timerExpired(t), 0);  // restarted
  EXPECT_GE(timerRemaining(t), 4);
  hostSetClockOffset(100100);
  EXPECT_EQ(timerRemaining(t), 0);  // never below 0
  // 95 seconds have passed since the restart. Asking for the remaining time just before did not
  // restart the timer.
  EXPECT_EQ(timerExpired(t), 1);

  timerStart(t, 0);
  hostSetClockOffset(999999);
  EXPECT_EQ(timerExpired(t), 0);  // a zero interval never expires
  // A negative interval behaves like zero: the timer is armed, yet does not expire.
  timerStart(t, -3);
  hostSetClockOffset(2000000);
  EXPECT_EQ(timerExpired(t), 0);
  timerDestroy(t);
  timerDestroy(nullptr);

  EXPECT_EQ(timerElapsed(nullptr), 0);
  EXPECT_EQ(timerExpired(nullptr), 0);
  EXPECT_EQ(timerRemaining(nullptr), 0);
}

TEST_F(DateTimeTest, SecondsToHms) {
  struct Case { long in, h, m, s; };
  const Case cases[] = {{0, 0, 0, 0}, {59, 0, 0, 59}, {60, 0, 1, 0}, {3661, 1, 1, 1}, {86399, 23, 59, 59}, {90000, 25, 0, 0}};
  for (const auto& c : cases) {
    // Preset to -1, which no case expects, so an output left unwritten is noticed.
    long h = -1, m = -1, s = -1;
    secondsToHms(c.in, &h, &m, &s);
    EXPECT_EQ(h, c.h) << c.in;
    EXPECT_EQ(m, c.m) << c.in;
    EXPECT_EQ(s, c.s) << c.in;
  }
}

// A scripted wait callback: records phases, answers polls from a script and
// can move the host clock on at a chosen phase-5 call.
struct Script {
  std::vector<int> phases;
  std::vector<int> pollAnswers;  // answers to phase 1, in turn; 140 once used up
  // This and otherAnswer let a case return 101 in phases other than the poll, where it must not
  // end the wait.
  int startAnswer = 140;
  int otherAnswer = 140;
  int advanceAtRound = -1;       // phase-5 call (1-based) that moves the clock
  long long advanceBy = 0;
  int sleepInRound = 0;          // ms slept in phase 5
  size_t polls = 0;
  int rounds = 0;
  // The timer's interval as seen at each poll, or -1 if it was not armed at that moment.
  std::vector<double> intervals;
  // Static so that it fits the plain function pointer type; the script itself arrives through the
  // user data.
  static int cb(int phase, DsTimer* timer, void* data) {
    auto* s = static_cast<Script*>(data);
    s->phases.push_back(phase);
    if (phase == TIMER_WAIT_START) return s->startAnswer;
    if (phase == TIMER_WAIT_POLL) {
      s->intervals.push_back(timer->armed ? timer->interval : -1);
      // The index moves on only while answers remain, so an empty script keeps the wait going
      // until the timer expires.
      return s->polls < s->pollAnswers.size() ? s->pollAnswers[s->polls++] : 140;
    }
    if (phase == TIMER_WAIT_NEXT_ROUND) {
      ++s->rounds;
      if (s->sleepInRound) Sleep((DWORD)s->sleepInRound);
      // The clock moves at the end of a round, so the loop notices the expiry at the top of the
      // next one, before another poll.
      if (s->rounds == s->advanceAtRound) hostSetClockOffset(hostClockOffset() + s->advanceBy);
    }
    return s->otherAnswer;
  }
};

using TimerWait = DateTimeTest;

TEST_F(TimerWait, PhasesForStopExpiryAndZeroWait) {
  struct Case {
    const char* name;
    long seconds;
    std::vector<int> polls;
    int startAnswer, otherAnswer, advanceAt;
    int result;
    std::vector<int> phases;
  };
  // A stop goes from phase 1 straight to 3, without 2 and 5. An expiry is found between rounds, so
  // 4 follows a 5. For zero or negative seconds the scripted 101 is not reached, because the loop
  // ends before its first poll.
  const Case cases[] = {
      {"stop on the third poll", 60, {140, 140, 101}, 140, 140, -1, 0, {0, 1, 2, 5, 1, 2, 5, 1, 3}},
      {"stop on the first poll", 60, {101}, 140, 140, -1, 0, {0, 1, 3}},
      {"expiry after two rounds", 5, {}, 140, 140, 2, 1, {0, 1, 2, 5, 1, 2, 5, 4}},
      {"101 outside a poll does not stop", 5, {}, 101, 101, 1, 1, {0, 1, 2, 5, 4}},
      {"zero seconds end at once", 0, {101}, 140, 140, -1, 1, {0, 4}},
      {"negative seconds end at once", -7, {101}, 140, 140, -1, 1, {0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have moved the clock, so each one starts from the same offset.
    hostSetClockOffset(0);
    Script s;
    s.pollAnswers = c.polls;
    s.startAnswer = c.startAnswer;
    s.otherAnswer = c.otherAnswer;
    s.advanceAtRound = c.advanceAt;
    // One second more than the wait, so a single move takes the timer past its interval.
    s.advanceBy = c.seconds + 1;
    EXPECT_EQ(timerWaitLoop(c.seconds, &Script::cb, &s), c.result);
    EXPECT_EQ(s.phases, c.phases);
    for (double iv : s.intervals) EXPECT_EQ(iv, (double)c.seconds);  // armed for the wait during polls
  }
}

TEST_F(TimerWait, RoundsLastAsLongAsTheCallerMakesThem) {
  // A caller polling every 100 ms: five rounds, then the stop.  Paced to a
  // second a round, this would take five seconds.
  Script s;
  // The sixth poll stops the wait before its own phase 5, which leaves five rounds. The 600-second
  // wait is far too long to end the loop first.
  s.pollAnswers = {140, 140, 140, 140, 140, 101};
  s.sleepInRound = 100;
  ULONGLONG t0 = GetTickCount64();
  EXPECT_EQ(timerWaitLoop(600, &Script::cb, &s), 0);
  ULONGLONG spent = GetTickCount64() - t0;
  EXPECT_EQ(s.rounds, 5);
  // Five sleeps of 100 ms, with a little allowance for the coarse steps of the tick count.
  EXPECT_GE(spent, 500u - 5);
  EXPECT_LT(spent, 1500u);

  // A callback that does not wait is polled again at once.
  Script fast;
  // Fifty rounds without any sleep must finish well within a second, which shows that the loop
  // adds no pause of its own.
  fast.pollAnswers = std::vector<int>(50, 140);
  fast.pollAnswers.push_back(101);
  t0 = GetTickCount64();
  EXPECT_EQ(timerWaitLoop(600, &Script::cb, &fast), 0);
  EXPECT_EQ(fast.rounds, 50);
  EXPECT_LT(GetTickCount64() - t0, 1000u);
}

// Uses no fixture, as stamps need neither the string table nor the clock offset.
TEST(ClockStampTest, StampsAndDifferences) {
  ClockStamp a, b;
  clockGetStamp(&a);
  EXPECT_GE(a.usec, 0);
  EXPECT_LT(a.usec, 1000000);
  // Microsecond resolution: two stamps within one millisecond tell apart.
  bool finer = false;
  // One close pair is enough. The repeats allow for two equal stamps, or for the thread being held
  // up between the two calls.
  for (int i = 0; i < 100000 && !finer; ++i) {
    ClockStamp x, y;
    clockGetStamp(&x);
    clockGetStamp(&y);
    const double d = clockDiffUsec(&y, &x);
    finer = d > 0 && d < 1000;
  }
  EXPECT_TRUE(finer);
  Sleep(30);
  clockGetStamp(&b);
  // The bound lies below the 30 ms slept, so a slightly early wake-up does not fail the test.
  EXPECT_GE(clockDiffUsec(&b, &a), 25000.0);

  struct Case { ClockStamp later, earlier; double usec; int64_t laterSecAfter; };
  // The last two rows cross midnight: 5 + 86400 - 86395 is 10 seconds. In the last, one second
  // less 998000 microseconds leaves 2000.
  const Case cases[] = {
      {{10, 500000}, {9, 250000}, 1250000.0, 10},
      {{10, 0}, {9, 999000}, 1000.0, 10},
      {{7, 7000}, {7, 7000}, 0.0, 7},
      {{5, 0}, {86395, 0}, 10000000.0, 86405},          // past midnight
      {{0, 1000}, {86399, 999000}, 2000.0, 86400},
  };
  for (const auto& c : cases) {
    // A copy is needed because the call may write to its first argument, and the table is const.
    ClockStamp later = c.later;
    EXPECT_DOUBLE_EQ(clockDiffUsec(&later, &c.earlier), c.usec);
    EXPECT_EQ(later.sec, c.laterSecAfter);  // the later stamp is moved in place
  }
}

}  // namespace
