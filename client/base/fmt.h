// Number, size, rate and time texts for the statistics, query and progress
// output, by the separators of the string table (nlGetStrTable); the CRC-32
// of the file layer; the wildcard test; and the check whether a system
// object can be processed in this run.
//
// 64-bit values come as a low and a high 32-bit half.  Texts are built in
// the caller's buffer and never run past the length given.
#pragma once
#include <cstdint>
#include "datetime.h"

struct sess;

// The error codes that the number layout stores in the first byte of the
// buffer when it gives null (added together when several apply).
#define FMT_ERR_NO_TEXT 1
#define FMT_ERR_TEXT_TOO_LONG 2  // more than FMT_MAX_NUMBER_TEXT characters
#define FMT_ERR_BUFFER_TOO_SHORT 4  // a buffer length below 2
#define FMT_ERR_DOES_NOT_FIT 16
#define FMT_MAX_NUMBER_TEXT 34

// Buffer sizes (terminator included) that always suffice.
#define FMT_ULONG_TEXT_SIZE 21
#define FMT_BYTESIZE_MAX_WIDTH 40  // larger widths are taken as this
#define FMT_BYTESIZE_SIZE (FMT_BYTESIZE_MAX_WIDTH + 4)
#define FMT_RATE_SIZE 32
#define FMT_TIME_OF_DAY_SIZE 12  // any byte value, up to three digits each
#define FMT_TODAY_MSG_SIZE 256

// "%lu" of value; returns buffer (FMT_ULONG_TEXT_SIZE bytes suffice).
char* fmtUlongText(unsigned long value, char* buffer);

// The value in decimal with the thousands separator between groups of three
// digits counted from the right ("1,234,567"), from the start of the buffer.
// Null when the text with its separators and terminator does not fit in
// length bytes (so always when length is not larger than the plain digits).
char* fmtUInt64Sep(uint32_t low, uint32_t high, char* buffer, int length);

// The value right-aligned in the buffer, the terminator in its last
// position, blanks to the left: the decimal separator before the last
// `decimals` digits (the digits padded with zeros to at least decimals + 1),
// the thousands separator between groups of three integer digits.  Returns
// the first character of the text; null when the buffer is too short or its
// length is 1 or less.
char* fmtScaledNumber(uint32_t low, uint32_t high, char* buffer, int length, int decimals);

// The common number layout of "%ld" / "%lu" texts, as fmtScaledNumber, with
// error codes in the first byte (FMT_ERR_*) when the result is null: a text
// longer than FMT_MAX_NUMBER_TEXT or a buffer length below 2 give 2 and 4
// (added), a text that does not fit gives 16.  A null buffer gives null.
char* fmtLongNum(long value, char* buffer, int length, int decimals);
char* fmtUlongNum(unsigned long value, char* buffer, int length, int decimals);
// A 64-bit value in the same layout without decimals (a buffer of 35 holds
// any value).
char* fmtUInt64Num(uint32_t low, uint32_t high, char* buffer, int length);

// A byte count as a text of the given width: below 1,024 the plain count
// right-aligned ("%*s"); then KB, MB and GB with two decimals (bytes x 100 /
// 1,024^n, truncated), then whole TB and PB shown with ".00"; the number
// part carries the string table's separators, the unit follows a blank.
// The buffer needs FMT_BYTESIZE_SIZE bytes.  Returns a pointer past the
// leading blanks.
char* fmtByteSize(uint32_t low, uint32_t high, char* buffer, int width);

// Kilobytes (bytes / 1,024) per second; 0 when no time elapsed.
double calcDataRate(uint32_t low, uint32_t high, double elapsedUsec);
// The same as a text with two decimals and the string table's separators,
// "0.00" when no time elapsed (FMT_RATE_SIZE bytes).  Returns buffer.
char* fmtDataRate(uint32_t low, uint32_t high, double elapsedUsec, char* buffer);

// sin(value / maximum x 1.57) x 100 with value clamped to 0..maximum; 0 for
// a maximum of 0 or less.
double calcProgressPct(double value, double maximum);

// Takes a fresh clock stamp into `stamp` and stores the hours, minutes and
// seconds since `start` in the time bytes of `record` (hours above 255 are
// kept as 255).
void calcElapsedHms(DateTime* record, ClockStamp* stamp, const ClockStamp* start);

// "hh:mm:ss" from the time bytes with the string table's time separator
// (FMT_TIME_OF_DAY_SIZE bytes).  Returns buffer.
char* fmtTimeOfDay(const DateTime* dateTime, char* buffer);

// Message 11174 with today's date text (FMT_TODAY_MSG_SIZE bytes); an empty
// text when the catalogue has no such message.  Returns buffer.
char* fmtTodayMsg(char* buffer);

// 1 when one of the characters in the first `length` bytes (up to the
// terminator) is "*" or "?"; the walk goes by characters, so the trail byte
// of a double-byte character never counts.
int strHasWildcard(const char* text, int length);

// The file layer's CRC-32: the reflected table of polynomial 0x04C11DB7,
// started at 0 and without a final complement ("123456789" gives
// 0x2DFD2D88).  0, or 109 for a null value pointer or null data with a
// length.
int crc32Calc(const void* data, unsigned long length, uint32_t* value);

// 0 when the system object selected by `bit` (a `sysObjCode` bit) can be
// processed, 3030 when the session's server does not support system-object
// backup, 4312 when this machine cannot.  The facts come from the queries of
// sysobjseam.h.
int sysObjCheckSupported(uint32_t bit, sess* session);
// The object type a selection bit stands for (13 for any other value).
int sysObjTypeOfBit(uint32_t bit);
