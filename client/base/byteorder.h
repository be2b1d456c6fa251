// Big-endian byte access for verbs and stream lengths, the 64-bit helpers the
// engine's arithmetic goes through, the restore order, and the UTF-8/UTF-16
// conversions for file names in Unicode mode.
#pragma once
#include <cstdint>
#include "orvawin.h"

// Big-endian, no alignment required.
uint16_t SetTwo(unsigned char* buffer, uint16_t value);        // returns value
uint16_t GetTwo(const unsigned char* buffer);
unsigned char* SetFour(unsigned char* buffer, uint32_t value);  // returns buffer
uint32_t GetFour(const unsigned char* buffer);

// Unsigned 64-bit values; all arithmetic is modulo 2^64.
uint64_t Incr64(uint64_t value, uint32_t amount);
uint64_t Add64(uint64_t a, uint64_t b);
uint64_t Sub64(uint64_t a, uint64_t b);
uint64_t Mul64(uint64_t a, uint64_t b);
// Quotient; quotient and remainder are 0 when either operand is 0.
// remainder may be null.
uint64_t Div64(uint64_t dividend, uint64_t divisor, uint64_t* remainder);
// value / divisor; 0 when either is 0.
double Ratio64(uint64_t value, uint64_t divisor);
// part * 100 / whole without intermediate overflow; 100 when whole is 0,
// 0 when only part is 0.  Saturates at UINT32_MAX.
uint32_t Percent64(uint64_t part, uint64_t whole);
// Decimal digits of value into buffer (room for FORMAT64_SIZE bytes).
// Only radix 10 is served: any other radix gives null, buffer untouched.
#define FORMAT64_SIZE 21
char* Format64(uint64_t value, char* buffer, int radix);
uint64_t Make64(uint32_t high, uint32_t low);
uint64_t Make64LowHigh(uint32_t low, uint32_t high);
uint32_t Get64Hi(uint32_t low, uint32_t high);
uint32_t Get64Hi(uint64_t value);

// The server's restore order of an object: five words, most significant
// first.
struct restOrder {
  uint32_t word[5];
};
restOrder* SetRestOrder(restOrder* order, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4);
// First four words 0, the fifth the value.
restOrder* InitRestOrder(restOrder* order, uint32_t value);

// UTF conversions.  The starts are advanced past what was converted; the
// ends point one past the last unit.
#define UTF_CONV_OK 0
#define UTF_CONV_SOURCE_EXHAUSTED 1  // source ends inside a sequence
#define UTF_CONV_TARGET_FULL 2

// 0 or 2.  A high surrogate followed by a low one becomes one code point;
// every other unit, an unpaired surrogate included, is encoded as it is.
int psUtf16ToUtf8Conv(const WCHAR** sourceStart, const WCHAR* sourceEnd, unsigned char** targetStart,
                      unsigned char* targetEnd);
// 0, 1 or 2.  The sequence length comes from the lead byte (up to 6).
// Malformed input never turns into a character it does not spell: a stray
// continuation byte, an invalid lead byte, a sequence cut short by a
// non-continuation byte (which is then decoded on its own), an overlong
// form, an encoded surrogate, or a value above 0x10FFFF each decode to one
// U+FFFD.  Values above 0xFFFF become a surrogate pair (both must fit).
int psUtf8ToUtf16Conv(const unsigned char** sourceStart, const unsigned char* sourceEnd, WCHAR** targetStart,
                      WCHAR* targetEnd);
