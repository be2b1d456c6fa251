// Byte order, 64-bit helpers, restore order and the UTF conversions.
#include "byteorder.h"

// Stores and loads integers as big-endian bytes, does 64-bit arithmetic, fills five-word restore
// orders and converts text between UTF-16 and UTF-8. The functions share no mutable state; results
// go to the return value or the caller's buffers. The two converters advance local cursors one
// whole character at a time and store them back on every exit. After a full target or a cut-off
// source, the caller's pointers therefore sit on a character boundary, and the call can be
// repeated from there.
uint16_t SetTwo(unsigned char* buffer, uint16_t value) {
  buffer[0] = (unsigned char)(value >> 8);
  buffer[1] = (unsigned char)value;
  return value;
}

uint16_t GetTwo(const unsigned char* buffer) { return (uint16_t)((buffer[0] << 8) | buffer[1]); }

unsigned char* SetFour(unsigned char* buffer, uint32_t value) {
  buffer[0] = (unsigned char)(value >> 24);
  buffer[1] = (unsigned char)(value >> 16);
  buffer[2] = (unsigned char)(value >> 8);
  buffer[3] = (unsigned char)value;
  return buffer;
}

uint32_t GetFour(const unsigned char* buffer) {
  // The casts come before the shifts because a byte promotes to signed int, where a top byte of
  // 0x80 or more shifted by 24 would not fit.
  return ((uint32_t)buffer[0] << 24) | ((uint32_t)buffer[1] << 16) | ((uint32_t)buffer[2] << 8) | buffer[3];
}

uint64_t Incr64(uint64_t value, uint32_t amount) { return value + amount; }
uint64_t Add64(uint64_t a, uint64_t b) { return a + b; }
uint64_t Sub64(uint64_t a, uint64_t b) { return a - b; }
uint64_t Mul64(uint64_t a, uint64_t b) { return a * b; }

uint64_t Div64(uint64_t dividend, uint64_t divisor, uint64_t* remainder) {
  if (dividend == 0 || divisor == 0) {
    if (remainder) *remainder = 0;
    return 0;
  }
  if (remainder) *remainder = dividend % divisor;
  return dividend / divisor;
}

double Ratio64(uint64_t value, uint64_t divisor) {
  if (value == 0 || divisor == 0) return 0.0;
  return (double)value / (double)divisor;
}

// The whole is tested first, so 0 of 0 gives 100. The division truncates: 2 of 3 is 200 / 3,
// giving 66.
uint32_t Percent64(uint64_t part, uint64_t whole) {
  if (whole == 0) return 100;
  if (part == 0) return 0;
  // Wide product: byte counts near 2^64 must not wrap before the division.
  unsigned __int128 q = (unsigned __int128)part * 100u / whole;
  return q > UINT32_MAX ? UINT32_MAX : (uint32_t)q;
}

char* Format64(uint64_t value, char* buffer, int radix) {
  if (radix != 10) return nullptr;
  char digits[FORMAT64_SIZE];
  int n = 0;
  // Digits come out lowest first, so 305 is collected as 5, 0, 3 and reversed below. Testing after
  // the body makes 0 yield one digit. The largest value has 20 digits, which leaves one byte of
  // FORMAT64_SIZE for the terminator.
  do {
    digits[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
  buffer[n] = '\0';
  return buffer;
}

uint64_t Make64(uint32_t high, uint32_t low) { return ((uint64_t)high << 32) | low; }
// Takes the halves in the opposite order to Make64. Both are uint32_t, so the compiler does not
// notice a swap.
uint64_t Make64LowHigh(uint32_t low, uint32_t high) { return ((uint64_t)high << 32) | low; }
uint32_t Get64Hi(uint32_t low, uint32_t high) { return (uint32_t)(Make64LowHigh(low, high) >> 32); }
uint32_t Get64Hi(uint64_t value) { return (uint32_t)(value >> 32); }

restOrder* SetRestOrder(restOrder* order, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4) {
  order->word[0] = w0;
  order->word[1] = w1;
  order->word[2] = w2;
  order->word[3] = w3;
  order->word[4] = w4;
  return order;
}

restOrder* InitRestOrder(restOrder* order, uint32_t value) { return SetRestOrder(order, 0, 0, 0, 0, value); }

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool isHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Sequence length by lead byte; 0 for a byte that cannot start one.
int leadLength(unsigned char b) {
  // The tests ascend, so each needs only its upper bound. 0xFE and 0xFF also end up as length 6,
  // which the decoder turns into U+FFFD.
  if (b < 0x80) return 1;
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  if (b < 0xFC) return 5;
  return 6;
}

// Smallest value each length may carry; below it the form is overlong.
constexpr uint32_t kMinValue[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
// Payload bits of the lead byte, indexed by sequence length; entry 0 is a filler.
constexpr unsigned char kLeadMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};

}  // namespace

int psUtf16ToUtf8Conv(const WCHAR** sourceStart, const WCHAR* sourceEnd, unsigned char** targetStart,
                      unsigned char* targetEnd) {
  const WCHAR* src = *sourceStart;
  unsigned char* dst = *targetStart;
  int rc = UTF_CONV_OK;
  while (src < sourceEnd) {
    uint32_t cp = (uint16_t)*src;
    int units = 1;
    // The bounds test must precede the read of src[1]. A high surrogate in the last unit is
    // encoded alone, in three bytes.
    if (isHighSurrogate(cp) && src + 1 < sourceEnd && isLowSurrogate((uint16_t)src[1])) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + ((uint16_t)src[1] - 0xDC00);
      units = 2;
    }
    int bytes = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // Checked before any byte is written, so a character is never split across the target's end.
    if (targetEnd - dst < bytes) {
      rc = UTF_CONV_TARGET_FULL;
      break;
    }
    switch (bytes) {
      case 1:
        dst[0] = (unsigned char)cp;
        break;
      case 2:
        dst[0] = (unsigned char)(0xC0 | (cp >> 6));
        dst[1] = (unsigned char)(0x80 | (cp & 0x3F));
        break;
      case 3:
        dst[0] = (unsigned char)(0xE0 | (cp >> 12));
        dst[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        dst[2] = (unsigned char)(0x80 | (cp & 0x3F));
        break;
      default:
        dst[0] = (unsigned char)(0xF0 | (cp >> 18));
        dst[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
        dst[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        dst[3] = (unsigned char)(0x80 | (cp & 0x3F));
        break;
    }
    dst += bytes;
    src += units;
  }
  *sourceStart = src;
  *targetStart = dst;
  return rc;
}

// Names are checked and split in their UTF-8 form before they reach the wide
// file calls, so a decode must never produce a character (a separator, a
// dot, a NUL) that the bytes do not spell: every malformed or overlong
// sequence becomes U+FFFD, and a lead byte never swallows a following byte
// that is not a continuation byte.
int psUtf8ToUtf16Conv(const unsigned char** sourceStart, const unsigned char* sourceEnd, WCHAR** targetStart,
                      WCHAR* targetEnd) {
  const unsigned char* src = *sourceStart;
  WCHAR* dst = *targetStart;
  int rc = UTF_CONV_OK;
  while (src < sourceEnd) {
    const unsigned char lead = *src;
    const int len = leadLength(lead);
    const ptrdiff_t avail = sourceEnd - src;
    uint32_t cp;
    int used;
    if (len == 1) {
      cp = lead;
      used = 1;
    } else if (len == 0) {
      cp = kReplacement;
      used = 1;
    } else {
      int k = 1;
      while (k < len && k < avail && isContinuation(src[k])) ++k;
      // Exhausted means every byte present was valid and the input simply ended: E2 82 stops here
      // with src still on E2. E2 41 instead yields U+FFFD with one byte used, and 41 is decoded
      // next.
      if (k < len && k == avail) {
        rc = UTF_CONV_SOURCE_EXHAUSTED;
        break;
      }
      used = k;
      if (k < len) {
        cp = kReplacement;
      } else {
        cp = lead & kLeadMask[len];
        for (int i = 1; i < len; ++i) cp = (cp << 6) | (src[i] & 0x3Fu);
        // C0 AF carries 0x2F, below the two-byte minimum of 0x80, so it becomes U+FFFD rather than
        // a slash. The whole sequence still counts as used.
        if (len > 4 || cp < kMinValue[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
      }
    }
    const int units = cp > 0xFFFF ? 2 : 1;
    // src has not moved yet, so a character that does not fit is decoded again on the next call.
    if (targetEnd - dst < units) {
      rc = UTF_CONV_TARGET_FULL;
      break;
    }
    if (units == 2) {
      // Removing the offset leaves 20 bits, ten per unit: 0x1F600 becomes 0xF600, split into 0x3D
      // and 0x200, giving D83D DE00.
      cp -= 0x10000;
      dst[0] = (WCHAR)(0xD800 + (cp >> 10));
      dst[1] = (WCHAR)(0xDC00 + (cp & 0x3FF));
    } else {
      dst[0] = (WCHAR)cp;
    }
    dst += units;
    src += used;
  }
  *sourceStart = src;
  *targetStart = dst;
  return rc;
}
