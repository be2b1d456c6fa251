// Date-time values, timers and clock stamps.
#include "datetime.h"
#include <cstdio>
#include <cstring>
#include <utility>
#include "bxmem.h"
#include "byteorder.h"
#include "nlsstr.h"
#include "rc.h"

namespace {

// Entry m holds the days of months 1 to m, so month m starts after entry m - 1. Row 1 is for leap
// years: 1 March is day 59 + 1 = 60 in row 0 and 60 + 1 = 61 in row 1.
constexpr uint16_t kCumDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

unsigned daysInYear(unsigned year) { return dateIsLeapYear(year) ? 366 : 365; }

// The month must be 1 to 12, as it indexes the table directly; dateParse checks it before calling.
// February 2000 gives 60 - 31 = 29.
unsigned daysInMonth(unsigned year, unsigned month) {
  const int leap = dateIsLeapYear(year);
  return kCumDays[leap][month] - kCumDays[leap][month - 1];
}

// Days of the years 0 .. year-1 (year 0 is a leap year).
int64_t daysBeforeYear(int64_t year) {
  if (year <= 0) return 0;
  // The divisions round up so that year 0 counts among the multiples of 4, 100 and 400. For year 5
  // this is 1825 + 2 - 1 + 1 = 1827: five years with two leap days, those of years 0 and 4.
  return 365 * year + (year + 3) / 4 - (year + 99) / 100 + (year + 399) / 400;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* skipBlanks(const char* p) {
  while (isBlank(*p)) ++p;
  return p;
}

// Reads blanks, an optional sign and at least one digit.  Values saturate
// far above any valid field so long texts cannot overflow.
bool readNumber(const char*& p, long& value, bool allowSign = true) {
  // Works on a copy, so a failed read leaves both p and value as they were. readFields depends on
  // this to stay on a separator that no number follows.
  const char* q = skipBlanks(p);
  bool negative = false;
  if (allowSign && (*q == '+' || *q == '-')) negative = *q++ == '-';
  if (!isDigit(*q)) return false;
  long n = 0;
  // Digits past the limit are still consumed, so a long number is not split in two. The largest
  // value is 99999999 * 10 + 9 = 999999999, which fits a 32-bit long.
  for (; isDigit(*q); ++q)
    if (n < 100000000L) n = n * 10 + (*q - '0');
  value = negative ? -n : n;
  p = q;
  return true;
}

// Up to `max` numbers separated by `sep`; a separator counts only when a
// number follows it, else it is left for the caller to refuse.
int readFields(const char*& p, char sep, long* values, int max) {
  // On return p stands just after the last number taken. For "1/2/" that is the final slash with a
  // count of 2. A blank before a separator also ends the list, since only the start of a number
  // skips blanks.
  int count = 0;
  if (!readNumber(p, values[0])) return 0;
  count = 1;
  while (count < max && *p == sep) {
    const char* q = p + 1;
    if (!readNumber(q, values[count])) break;
    p = q;
    ++count;
  }
  return count;
}

// Position of the first of the given conversions in a format, or -1.
int formatPos(const char* format, const char* a, const char* b = nullptr) {
  // When both conversions occur the earlier one wins; when just one occurs its position is used.
  const char* f = std::strstr(format, a);
  if (b) {
    const char* g = std::strstr(format, b);
    if (!f || (g && g < f)) f = g;
  }
  return f ? (int)(f - format) : -1;
}

// Fields in the order a format names them.  False when one is missing.
bool fieldOrder(const int pos[3], int order[3]) {
  for (int i = 0; i < 3; ++i)
    if (pos[i] < 0) return false;
  // order[i] becomes the index of the field that stands i-th in the format. With day, month, year
  // as 0, 1, 2 and "%m/%d/%Y", pos is {3, 0, 6} and order ends as {1, 0, 2}.
  for (int i = 0; i < 3; ++i) order[i] = i;
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (pos[order[j]] < pos[order[i]]) std::swap(order[i], order[j]);
  return true;
}

// Folds ASCII letters alone and takes no account of the locale; other bytes must match exactly.
char foldCase(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

// The first text is given by length and needs no terminator, so a word can be compared inside a
// longer text. The length test comes first and keeps "P" from matching "PM".
bool equalsIgnoringCase(const char* a, size_t alen, const char* b) {
  if (std::strlen(b) != alen) return false;
  for (size_t i = 0; i < alen; ++i)
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  return true;
}

// Appends to a bounded text; false once it no longer fits.
struct TextOut {
  char* buf;
  size_t size;  // terminator included
  size_t len = 0;
  bool ok = true;
  void add(const char* s) {
    size_t n = std::strlen(s);
    // The 1 is for the terminator: with a size of 12, eleven characters fit and a twelfth does
    // not. After one refusal later pieces are refused too, so a short piece cannot slip in behind
    // a dropped one.
    if (!ok || len + n + 1 > size) {
      ok = false;
      return;
    }
    std::memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
  }
};

// Expands a strftime format for a date.  The numeric conversions and %p are
// done here (the AM/PM texts are the string table's, and a value such as
// the lowest date, month 0, must not reach the C library's name tables);
// anything else goes to strftime with fields brought into range.
void formatDate(const char* format, const DateTime* date, char* out, size_t size) {
  const nlsStrTable* table = nlGetStrTable();
  TextOut t{out, size};
  out[0] = '\0';
  const unsigned year = dateGetYear(date);
  char piece[64];
  for (const char* f = format; *f && t.ok; ++f) {
    // A lone percent sign at the end of the format is copied as it is, which also keeps the step
    // below from reading past the terminator.
    if (*f != '%' || f[1] == '\0') {
      piece[0] = *f;
      piece[1] = '\0';
      t.add(piece);
      continue;
    }
    const char c = *++f;
    switch (c) {
      case 'd': std::snprintf(piece, sizeof piece, "%02u", (unsigned)date->day); break;
      case 'm': std::snprintf(piece, sizeof piece, "%02u", (unsigned)date->mon); break;
      case 'Y': std::snprintf(piece, sizeof piece, "%u", year); break;
      case 'y': std::snprintf(piece, sizeof piece, "%02u", year % 100); break;
      case 'H': std::snprintf(piece, sizeof piece, "%02u", (unsigned)date->hour); break;
      // Hours 0 and 12 both show as 12, and 13 shows as 01.
      case 'I': std::snprintf(piece, sizeof piece, "%02u", date->hour % 12 == 0 ? 12u : date->hour % 12u); break;
      case 'M': std::snprintf(piece, sizeof piece, "%02u", (unsigned)date->min); break;
      case 'S': std::snprintf(piece, sizeof piece, "%02u", (unsigned)date->sec); break;
      case 'p': std::snprintf(piece, sizeof piece, "%s", date->hour < 12 ? table->amText : table->pmText); break;
      case '%': std::snprintf(piece, sizeof piece, "%%"); break;
      default: {
        struct tm tm;
        dateToTm(date, &tm);
        // A month of 0 arrives here as -1, because dateToTm subtracts 1.
        if (tm.tm_mon < 0 || tm.tm_mon > 11) tm.tm_mon = 0;
        if (tm.tm_mday < 1 || tm.tm_mday > 31) tm.tm_mday = 1;
        if (tm.tm_hour > 23) tm.tm_hour = 0;
        if (tm.tm_min > 59) tm.tm_min = 0;
        if (tm.tm_sec > 60) tm.tm_sec = 0;
        const char conv[3] = {'%', c, '\0'};
        // The buffer contents are unspecified when strftime returns 0, so the piece is emptied
        // before it is added.
        if (std::strftime(piece, sizeof piece, conv, &tm) == 0) piece[0] = '\0';
        break;
      }
    }
    t.add(piece);
  }
  if (!t.ok) out[0] = '\0';  // as strftime: a text that does not fit is not written
}

// A FILETIME counts units of 100 ns from 1601, so the division gives seconds and the subtraction
// moves the origin to 1970. The result is UTC, hence a daylight-saving change does not disturb a
// running timer, but setting the system clock does move it.
int64_t nowSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t v = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  return (int64_t)(v / 10000000ULL) - 11644473600LL;
}

}  // namespace

// Read and write the year through this pair. The two bytes are big-endian, and dateCompare depends
// on that order.
uint16_t dateGetYear(const DateTime* date) { return GetTwo(date->year); }
void dateSetYear(DateTime* date, uint16_t year) { SetTwo(date->year, year); }

// The result must be exactly 0 or 1, as it is used as the row index of kCumDays.
int dateIsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

void dateNow(DateTime* out) {
  SYSTEMTIME st;
  GetLocalTime(&st);
  dateSetYear(out, st.wYear);
  out->mon = (uint8_t)st.wMonth;
  out->day = (uint8_t)st.wDay;
  out->hour = (uint8_t)st.wHour;
  out->min = (uint8_t)st.wMinute;
  out->sec = (uint8_t)st.wSecond;
}

void dateFromTm(const struct tm* tm, DateTime* out) {
  long year = (long)tm->tm_year + 1900;
  // Clamped before the cast to 16 bits; otherwise a year of 65536 would wrap to 0.
  if (year < 0) year = 0;
  if (year > 65535) year = 65535;
  dateSetYear(out, (uint16_t)year);
  out->mon = (uint8_t)(tm->tm_mon + 1);
  out->day = (uint8_t)tm->tm_mday;
  out->hour = (uint8_t)tm->tm_hour;
  out->min = (uint8_t)tm->tm_min;
  out->sec = (uint8_t)tm->tm_sec;
}

void dateToTm(const DateTime* date, struct tm* out) {
  std::memset(out, 0, sizeof *out);
  out->tm_year = (int)dateGetYear(date) - 1900;
  out->tm_mon = (int)date->mon - 1;
  out->tm_mday = date->day;
  out->tm_hour = date->hour;
  out->tm_min = date->min;
  out->tm_sec = date->sec;
  out->tm_isdst = 1;
  out->tm_wday = 0;
  out->tm_yday = 0;
}

int dateCompare(const DateTime* a, const DateTime* b) {
  // The year is big-endian, so byte order is date order.
  const int c = std::memcmp(a, b, sizeof(DateTime));
  // memcmp promises just a sign, so the result is brought to the documented -1, 0 or 1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

uint32_t dateToDayNumber(const DateTime* date) {
  // Keeps the table index below in range; the day itself is not checked.
  if (date->mon < 1 || date->mon > 12) return 0;
  const unsigned year = dateGetYear(date);
  // With the year in the high half, two day numbers compare in date order. dateDaysBetween relies
  // on this.
  return ((uint32_t)year << 16) | (uint32_t)(kCumDays[dateIsLeapYear(year)][date->mon - 1] + date->day);
}

void dateFromDayNumber(uint32_t dayNumber, DateTime* out) {
  // Held in 32 bits so that rolling past 65535 can be seen and clamped below. Day 732 of 1999
  // rolls as 732 - 365 = 367 in 2000, then 367 - 366 = 1 in 2001.
  uint32_t year = dayNumber >> 16;
  uint32_t days = dayNumber & 0xFFFF;
  while (days > daysInYear(year)) {
    days -= daysInYear(year);
    ++year;
  }
  if (year > 65535) {
    dateSetYear(out, 65535);
    out->mon = 12;
    out->day = 31;
    return;
  }
  dateSetYear(out, (uint16_t)year);
  const int leap = dateIsLeapYear(year);
  int month = 0;  // stays 0 for day 0: no month holds it
  // Picks the last month that starts before the day. Day 60 of a leap year passes 0 and 31 but not
  // 60, so the month is 2 and the day 60 - 31 = 29.
  for (int m = 1; m <= 12; ++m)
    if (kCumDays[leap][m - 1] < days) month = m;
  out->mon = (uint8_t)month;
  out->day = (uint8_t)(month ? days - kCumDays[leap][month - 1] : 0);
}

void dateAddDays(const DateTime* source, long days, DateTime* destination) {
  const uint32_t dn = dateToDayNumber(source);
  const int64_t year = dn >> 16;
  // Converts to a count of days in which 1 January of year 0 is 0. The day of the year starts at
  // 1, hence the - 1 here and the + 1 when the result is packed again.
  int64_t abs = daysBeforeYear(year) + (int64_t)(dn & 0xFFFF) - 1 + days;
  const int64_t last = daysBeforeYear(65536) - 1;
  if (abs < 0) abs = 0;
  if (abs > last) abs = last;
  // Dividing by the longest year length cannot overshoot, so the loop only has to step up. For 1
  // January 2000 the count is 730485, the estimate 1995, and five steps reach 2000.
  int64_t y = abs / 366;
  while (daysBeforeYear(y + 1) <= abs) ++y;
  // The copy carries the time of day over and lets source and destination be the same object.
  DateTime d = *source;
  dateFromDayNumber(((uint32_t)y << 16) | (uint32_t)(abs - daysBeforeYear(y) + 1), &d);
  *destination = d;
}

long dateDaysBetween(const DateTime* first, const DateTime* second) {
  const uint32_t a = dateToDayNumber(first);
  const uint32_t b = dateToDayNumber(second);
  if (a < b) return 0;
  // The difference within the year may be negative until the year lengths are added. From 31
  // December 1999 to 1 January 2001 it is 1 - 365 = -364, then + 365 + 366 = 367.
  long days = (long)(a & 0xFFFF) - (long)(b & 0xFFFF);
  for (uint32_t y = b >> 16; y < (a >> 16); ++y) days += (long)daysInYear(y);
  return days;
}

int dateParse(const char* text, DateTime* out) {
  if (!text || !out) return 2;
  if (text[0] == '+') {
    const char* p = text + 1;
    long n = 0;
    // Signs are disallowed, so "+-3" is refused; blanks around the number are accepted.
    if (!readNumber(p, n, false) || *skipBlanks(p) != '\0') return 2;
    DateTime today, later;
    dateNow(&today);
    dateAddDays(&today, n, &later);
    // Copies the date bytes alone, so the time already in out survives.
    std::memcpy(out->year, later.year, 2);
    out->mon = later.mon;
    out->day = later.day;
    return 0;
  }
  const nlsStrTable* table = nlGetStrTable();
  enum { DAY, MONTH, YEAR };
  const int pos[3] = {formatPos(table->dateFormat, "%d"), formatPos(table->dateFormat, "%m"),
                      formatPos(table->dateFormat, "%Y", "%y")};
  int order[3];
  if (!fieldOrder(pos, order)) return 2;
  const char* p = text;
  long n[3];
  if (readFields(p, table->dateSep, n, 3) < 3) return 2;
  if (*skipBlanks(p) != '\0') return 2;
  long v[3];
  // n[i] is the i-th number typed and order[i] names its field. For "02/29/2000" under "%m/%d/%Y"
  // this sets month 2, day 29 and year 2000.
  for (int i = 0; i < 3; ++i) v[order[i]] = n[i];
  long year = v[YEAR];
  // Checked before the century is added: 0 to 89 become 2000 to 2089, 90 to 99 become 1990 to
  // 1999, and 100 to 1989 are refused.
  if (year < 0 || (year >= 100 && year < 1990) || year > 65535) return 2;
  if (year < 90) year += 2000;
  else if (year < 100) year += 1900;
  if (v[MONTH] < 1 || v[MONTH] > 12) return 2;
  // Needs the full year for the leap rule and a month already known to be 1 to 12. Nothing is
  // stored until this last check has passed.
  if (v[DAY] < 1 || v[DAY] > (long)daysInMonth((unsigned)year, (unsigned)v[MONTH])) return 2;
  dateSetYear(out, (uint16_t)year);
  out->mon = (uint8_t)v[MONTH];
  out->day = (uint8_t)v[DAY];
  return 0;
}

int timeParse(const char* text, DateTime* out) {
  if (!text || !out) return 2;
  const nlsStrTable* table = nlGetStrTable();
  const char* fmt = table->timeFormat;
  enum { HOUR, MINUTE, SECOND };
  const int pos[3] = {formatPos(fmt, "%H", "%I"), formatPos(fmt, "%M"), formatPos(fmt, "%S")};
  int order[3];
  if (!fieldOrder(pos, order)) return 2;
  const bool twelveHour = formatPos(fmt, "%I") >= 0 || formatPos(fmt, "%p") >= 0;

  const char* p = text;
  long n[3];
  const int count = readFields(p, table->timeSep, n, 3);
  long v[3] = {0, 0, 0};
  if (count == 1) {
    // A single number is the hour, wherever the format places it; minute and second stay 0.
    v[HOUR] = n[0];
  } else if (count == 2) {
    if (order[2] != SECOND) return 2;  // hour and minute must come first
    v[order[0]] = n[0];
    v[order[1]] = n[1];
  } else if (count == 3) {
    for (int i = 0; i < 3; ++i) v[order[i]] = n[i];
  } else {
    return 2;
  }

  p = skipBlanks(p);
  if (twelveHour) {
    const char* word = p;
    while (*p && !isBlank(*p)) ++p;
    const size_t len = (size_t)(p - word);
    if (len == 0 || len > 5) return 2;
    const bool am = equalsIgnoringCase(word, len, table->amText);
    const bool pm = !am && equalsIgnoringCase(word, len, table->pmText);
    if (!am && !pm) return 2;
    if (v[HOUR] < 1 || v[HOUR] > 12) return 2;
    // So 7 PM becomes 19, while 12 PM stays 12.
    if (pm && v[HOUR] < 12) v[HOUR] += 12;  // 12 AM stays 12
    p = skipBlanks(p);
  } else if (v[HOUR] < 0 || v[HOUR] > 23) {
    return 2;
  }
  if (*p != '\0') return 2;
  if (v[MINUTE] < 0 || v[MINUTE] > 59 || v[SECOND] < 0 || v[SECOND] > 59) return 2;
  out->hour = (uint8_t)v[HOUR];
  out->min = (uint8_t)v[MINUTE];
  out->sec = (uint8_t)v[SECOND];
  return 0;
}

void psDateTimeText(const DateTime* date, char* dateText, char* timeText) {
  const nlsStrTable* table = nlGetStrTable();
  if (dateText) {
    // A text that does not fit comes back empty and then receives the two blanks below. Padding
    // needs at most 8 + 2 + 1 = 11 of the 12 bytes.
    formatDate(table->dateFormat, date, dateText, DT_DATE_TEXT_SIZE);
    // Short (two-digit year) dates line up with the long ones in lists.
    if (std::strlen(dateText) <= 8) std::strcat(dateText, "  ");
  }
  if (timeText) formatDate(table->timeFormat, date, timeText, DT_TIME_TEXT_SIZE);
}

void dateToText(const DateTime* date, char* dateText, char* timeText) { psDateTimeText(date, dateText, timeText); }

char* dateTimeToText(const DateTime* date, char* buffer) {
  char d[DT_DATE_TEXT_SIZE], t[DT_TIME_TEXT_SIZE];
  psDateTimeText(date, d, t);
  // The caller's buffer must hold DT_DATETIME_TEXT_SIZE bytes. The longest result is 11 + 1 + 15
  // characters and a terminator, exactly 28.
  std::snprintf(buffer, DT_DATETIME_TEXT_SIZE, "%s %s", d, t);
  return buffer;
}

char* dateNativeToText(const DateTimeNative* date, char* buffer) {
  DateTime d;
  dateFromNative(date, &d);
  return dateTimeToText(&d, buffer);
}

void dateSetMin(DateTime* out) { std::memset(out, 0, sizeof *out); }

void dateSetMax(DateTime* out) {
  std::memset(out, 0, sizeof *out);
  dateSetYear(out, 65535);
}

void dateToNative(const DateTime* source, DateTimeNative* out) {
  out->year = dateGetYear(source);
  out->mon = source->mon;
  out->day = source->day;
  out->hour = source->hour;
  out->min = source->min;
  out->sec = source->sec;
}

void dateFromNative(const DateTimeNative* source, DateTime* out) {
  dateSetYear(out, source->year);
  out->mon = source->mon;
  out->day = source->day;
  out->hour = source->hour;
  out->min = source->min;
  out->sec = source->sec;
}

// The caller owns the timer and gives it back through timerDestroy, which pairs BXM_FREE with the
// allocation here.
DsTimer* timerCreate() {
  DsTimer* t = (DsTimer*)BXM_ALLOC(sizeof(DsTimer));
  if (!t) return nullptr;
  t->start = nowSeconds();
  t->interval = 0;
  t->armed = 0;
  return t;
}

void timerDestroy(DsTimer* timer) {
  if (timer) BXM_FREE(timer);
}

double timerElapsed(DsTimer* timer) {
  if (!timer) return 0;
  // Both ends are whole seconds, so the result can differ from the real time by nearly one second.
  return (double)(nowSeconds() - timer->start);
}

// A plain timer armed for 0 seconds never expires; only the wait loop
// treats a zero wait as over at once, as it would otherwise poll forever.
int timerExpired(DsTimer* timer) {
  if (!timer || !timer->armed || !(timer->interval > 0)) return 0;
  if (timerElapsed(timer) < timer->interval) return 0;
  // The new interval runs from now and not from the moment it was due, so several missed intervals
  // are reported as one expiry.
  timer->start = nowSeconds();
  return 1;
}

void timerStart(DsTimer* timer, double seconds) {
  if (!timer) return;
  timer->start = nowSeconds();
  timer->interval = seconds;
  timer->armed = 1;
}

double timerRemaining(DsTimer* timer) {
  if (!timer || !timer->armed) return 0;
  const double left = timer->interval - timerElapsed(timer);
  return left > 0 ? left : 0;
}

void secondsToHms(long seconds, long* hours, long* minutes, long* secs) {
  // Negative input counts as 0. Hours are not wrapped at 24: 90000 seconds give 25:00:00.
  if (seconds < 0) seconds = 0;
  if (hours) *hours = seconds / 3600;
  if (minutes) *minutes = (seconds % 3600) / 60;
  if (secs) *secs = seconds % 60;
}

int timerWaitLoop(long seconds, timerWaitCallback callback, void* userData) {
  DsTimer fallback{};
  DsTimer* heapTimer = timerCreate();
  // Without memory for a timer the wait still has to happen: use one here.
  DsTimer* timer = heapTimer ? heapTimer : &fallback;
  if (!heapTimer) fallback.start = nowSeconds();
  // Without a callback the answer is one that does not stop the loop, so the wait runs until the
  // timer expires.
  auto call = [&](int phase) { return callback ? callback(phase, timer, userData) : RC_DATA_PRESENT; };

  // Comes before timerStart, so time the callback spends in this phase is not taken from the wait.
  call(TIMER_WAIT_START);
  timerStart(timer, (double)seconds);
  int answer = RC_DATA_PRESENT;  // before the first poll
  // The rounds are as long as the callback makes them.
  for (;;) {
    // A zero wait is over at once; timerExpired alone would never say so.
    if (seconds <= 0 || timerExpired(timer)) break;
    // The poll's answer alone is kept; those of the other phases are dropped. A stop skips the
    // remaining phases of its round.
    answer = call(TIMER_WAIT_POLL);
    if (answer == RC_ABORT_BY_USER) break;
    call(TIMER_WAIT_AFTER_POLL);
    call(TIMER_WAIT_NEXT_ROUND);
  }
  int result;
  if (answer == RC_ABORT_BY_USER) {
    call(TIMER_WAIT_STOPPED);
    result = 0;
  } else {
    call(TIMER_WAIT_EXPIRED);
    result = 1;
  }
  // Must follow the last callback, which still receives the timer.
  timerDestroy(heapTimer);
  return result;
}

// Microseconds: per-verb send times are far below a millisecond.
void clockGetStamp(ClockStamp* out) {
  LARGE_INTEGER count, freq;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&freq);
  const long long f = freq.QuadPart > 0 ? freq.QuadPart : 1;
  const long long c = count.QuadPart;
  out->sec = (int64_t)(c / f);
  // Scaling just the remainder keeps the product far smaller than scaling the whole count. With f
  // = 10000000 and c = 25000001, sec is 2 and usec is 5000001 * 1000000 / 10000000 = 500000.
  out->usec = (int32_t)(((c % f) * 1000000LL) / f);
}

double clockDiffUsec(ClockStamp* later, const ClockStamp* earlier) {
  if (later->sec < earlier->sec) later->sec += 86400;
  // The microsecond part may be negative and is made up by the seconds: 10 s 0 us less 9 s 999000
  // us is 1000000 - 999000 = 1000.
  return (double)(later->sec - earlier->sec) * 1000000.0 + (double)(later->usec - earlier->usec);
}
