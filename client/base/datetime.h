// The engine's date-time value with its conversions, arithmetic, parsing and
// text forms; the interval timer and the wait loop built on it; and the
// process-clock stamp for elapsed times.
#pragma once
#include <cstdint>
#include <ctime>
#include "orvawin.h"

// 7 bytes, also on the wire: year big-endian, then month (1-12), day (1-31),
// hour, minute, second.
struct DateTime {
  uint8_t year[2];
  uint8_t mon;
  uint8_t day;
  uint8_t hour;
  uint8_t min;
  uint8_t sec;
};
static_assert(sizeof(DateTime) == 7, "DateTime is 7 bytes on the wire");

// The same with the year in host byte order, as some records hold it.
#pragma pack(push, 1)
struct DateTimeNative {
  uint16_t year;
  uint8_t mon;
  uint8_t day;
  uint8_t hour;
  uint8_t min;
  uint8_t sec;
};
#pragma pack(pop)
static_assert(sizeof(DateTimeNative) == 7, "DateTimeNative is 7 bytes");

uint16_t dateGetYear(const DateTime* date);
void dateSetYear(DateTime* date, uint16_t year);

void dateNow(DateTime* out);  // local date and time
// Month 0-11 and year from 1900 on the C side; dateToTm sets the
// daylight-saving flag to 1 and weekday and day of the year to 0.  Do not
// hand its result to mktime as it is: set tm_isdst to -1 first.
void dateFromTm(const struct tm* tm, DateTime* out);
void dateToTm(const DateTime* date, struct tm* out);
// -1, 0 or 1 by year, month, day, hour, minute, second.
int dateCompare(const DateTime* a, const DateTime* b);
// The date `days` later (earlier when negative), time of day kept.  Clamped
// to 1 January of year 0 and 31 December 65535.
void dateAddDays(const DateTime* source, long days, DateTime* destination);
// Whole days from the second date to the first; 0 when the first is earlier.
long dateDaysBetween(const DateTime* first, const DateTime* second);

// Year in the high 16 bits, day of the year (1 for 1 January) in the low.
uint32_t dateToDayNumber(const DateTime* date);  // 0 for a month outside 1..12
void dateFromDayNumber(uint32_t dayNumber, DateTime* out);  // time bytes untouched
int dateIsLeapYear(unsigned year);

// By the string table's date and time formats and separators.  0, or 2 for
// a text that is not a valid date (time); only the date (time) bytes are
// stored.  A date text "+N" is today plus N days.
int dateParse(const char* text, DateTime* out);
int timeParse(const char* text, DateTime* out);

// Buffer sizes for the text forms (terminator included).
#define DT_DATE_TEXT_SIZE 12
#define DT_TIME_TEXT_SIZE 16
#define DT_DATETIME_TEXT_SIZE (DT_DATE_TEXT_SIZE + DT_TIME_TEXT_SIZE)

// Date text (at most 11 characters; 8 or fewer get two trailing blanks) and
// time text by the string table's formats.  A null buffer is skipped.
void psDateTimeText(const DateTime* date, char* dateText, char* timeText);
void dateToText(const DateTime* date, char* dateText, char* timeText);
// "<date text> <time text>"; return the buffer.
char* dateTimeToText(const DateTime* date, char* buffer);
char* dateNativeToText(const DateTimeNative* date, char* buffer);

void dateSetMin(DateTime* out);  // all zero
void dateSetMax(DateTime* out);  // year 65535, the rest zero
void dateToNative(const DateTime* source, DateTimeNative* out);
void dateFromNative(const DateTimeNative* source, DateTime* out);

// Interval timer on the seconds of the system clock.
struct DsTimer {
  int64_t start;    // seconds of the system clock
  double interval;  // seconds
  int armed;
};

DsTimer* timerCreate();  // started now, not armed; null without memory
void timerDestroy(DsTimer* timer);
double timerElapsed(DsTimer* timer);  // seconds since the start; 0 for no timer
// 1 when armed with a positive interval that has passed, and the timer then
// restarts; else 0.  A timer armed for 0 (or fewer) seconds never expires.
int timerExpired(DsTimer* timer);
void timerStart(DsTimer* timer, double seconds);  // restarts and arms
double timerRemaining(DsTimer* timer);  // never below 0; 0 when not armed
void secondsToHms(long seconds, long* hours, long* minutes, long* secs);

// Phases of the wait callback.
#define TIMER_WAIT_START 0
#define TIMER_WAIT_POLL 1       // answer 101 stops the wait
#define TIMER_WAIT_AFTER_POLL 2
#define TIMER_WAIT_STOPPED 3
#define TIMER_WAIT_EXPIRED 4
#define TIMER_WAIT_NEXT_ROUND 5

typedef int (*timerWaitCallback)(int phase, DsTimer* timer, void* userData);

// Waits `seconds`, calling back as the phases say.  1 when the time ran out,
// 0 when the poll answered 101.  A wait of 0 (or fewer) seconds ends at once
// as expired.  The loop itself never sleeps: a round lasts as long as the
// callback takes (a caller that polls every 100 ms sleeps 100 ms in it).
int timerWaitLoop(long seconds, timerWaitCallback callback, void* userData);

// Process clock, milliseconds resolution.
struct ClockStamp {
  int64_t sec;
  int32_t usec;
};
void clockGetStamp(ClockStamp* out);
// Microseconds from earlier to later.  When later has fewer seconds it is
// taken as the next day: 86,400 seconds are added to it (in place).
double clockDiffUsec(ClockStamp* later, const ClockStamp* earlier);
