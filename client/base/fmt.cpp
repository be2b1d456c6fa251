/*
 * Builds number, size, rate and time texts in buffers the caller owns, and answers a few
 * questions: a wildcard scan, a checksum, and whether a system object can be processed.
 * Right-aligned numbers pass through layOut, which fills the buffer backwards from its end;
 * layOutNumber adds error codes, and the size and rate texts reach layOut with values scaled to
 * hundredths. Separators are read from the shared string table on each call, so a change there
 * shows in the next text. The system-object check asks three replaceable function pointers, which
 * answer no until sysObjSeamInstall sets others.
 */
#include "fmt.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "byteorder.h"
#include "nlseam.h"
#include "nlsstr.h"
#include "sysobjseam.h"

namespace {

// A table that was never filled holds zeros: no grouping then, and the
// plain point and colon, rather than a terminator in the middle of a text.
char thousandsSep() { return nlGetStrTable()->thousandsSep; }
char decimalSep() {
  char c = nlGetStrTable()->decimalSep;
  return c ? c : '.';
}
char timeSep() {
  char c = nlGetStrTable()->timeSep;
  return c ? c : ':';
}

// Right-aligned layout of a decimal text ("-" allowed in front) in
// buf[0..len-1], terminator last.  Returns the first character, or null when
// it does not fit; the caller has checked buf and len.
char* layOut(const char* text, char* buf, int len, int decimals) {
  bool negative = text[0] == '-';
  std::string digits(negative ? text + 1 : text);
  size_t d = decimals > 0 ? (size_t)decimals : 0;
  // Blanks and terminator go in before the fit checks, so a refused layout still leaves a
  // terminated run of blanks.
  std::memset(buf, ' ', (size_t)len - 1);
  buf[len - 1] = '\0';
  // Digits beyond the buffer cannot fit anyway; this also keeps the padding
  // below from growing without bound.
  if (d >= (size_t)len) return nullptr;
  // Pads until one integer digit remains: "5" with d = 2 becomes "005" and ends up as "0.05".
  // intDigits is therefore at least 1, and intDigits - 1 below cannot wrap.
  if (digits.size() < d + 1) digits.insert(0, d + 1 - digits.size(), '0');
  const size_t intDigits = digits.size() - d;
  const char tsep = thousandsSep();
  const size_t seps = tsep ? (intDigits - 1) / 3 : 0;
  // The full length is known before the first digit is written, so the backward walk cannot pass
  // the front of buf. "1234567" with d = 2 needs 5 integer digits, 1 separator and 3 places for
  // the point and decimals: 9.
  const size_t need = (negative ? 1 : 0) + intDigits + seps + (d ? d + 1 : 0);
  if (need > (size_t)len - 1) return nullptr;
  char* p = buf + len - 1;
  size_t src = digits.size();
  for (size_t i = 0; i < d; ++i) *--p = digits[--src];
  if (d) *--p = decimalSep();
  for (size_t i = 0; i < intDigits; ++i) {
    // i counts integer digits from the right, so separators go in after the 3rd, 6th and so on,
    // and none ends up next to the sign: "-123456" gives "-123,456".
    if (tsep && i && i % 3 == 0) *--p = tsep;
    *--p = digits[--src];
  }
  if (negative) *--p = '-';
  return p;
}

// The layout with the error codes of the number formatters.
char* layOutNumber(const char* text, char* buf, int len, int decimals) {
  if (!buf) return nullptr;
  // The codes are distinct bits, so a sum can be taken apart again: an empty text with a one-byte
  // buffer gives 1 + 4 = 5.
  int err = 0;
  size_t n = text ? std::strlen(text) : 0;
  if (n == 0) err += FMT_ERR_NO_TEXT;
  if (n > FMT_MAX_NUMBER_TEXT) err += FMT_ERR_TEXT_TOO_LONG;
  if (len < 2) err += FMT_ERR_BUFFER_TOO_SHORT;
  if (err) {
    if (len >= 1) buf[0] = (char)err;  // a zero-length buffer has no byte to mark
    return nullptr;
  }
  char* p = layOut(text, buf, len, decimals);
  // The code replaces the first of the blanks layOut left, so callers must test for null before
  // they read the buffer as text.
  if (!p) buf[0] = (char)FMT_ERR_DOES_NOT_FIT;
  return p;
}

std::string digits64(uint64_t v) {
  char b[FORMAT64_SIZE];
  return Format64(v, b, 10);
}

char* skipBlanks(char* p) {
  while (*p == ' ') ++p;
  return p;
}

}  // namespace

char* fmtUlongText(unsigned long value, char* buffer) {
  std::snprintf(buffer, FMT_ULONG_TEXT_SIZE, "%lu", value);
  return buffer;
}

char* fmtUInt64Sep(uint32_t low, uint32_t high, char* buffer, int length) {
  if (!buffer) return nullptr;
  const std::string d = digits64(Make64(high, low));
  const char tsep = thousandsSep();
  const size_t seps = tsep ? (d.size() - 1) / 3 : 0;
  // The plain digits alone fitting is not enough: the separators go into
  // the same buffer.
  if (length <= 0 || (size_t)length < d.size() + seps + 1) return nullptr;
  char* p = buffer;
  for (size_t i = 0; i < d.size(); ++i) {
    // d.size() - i is the number of digits still to write: for "1234567" it is 6 at i = 1 and 3 at
    // i = 4, giving "1,234,567". Testing i keeps a separator from the front of "123456".
    if (tsep && i && (d.size() - i) % 3 == 0) *p++ = tsep;
    *p++ = d[i];
  }
  *p = '\0';
  return buffer;
}

char* fmtScaledNumber(uint32_t low, uint32_t high, char* buffer, int length, int decimals) {
  // This path skips layOutNumber, so a null result comes without an error code in the buffer.
  if (!buffer || length <= 1) return nullptr;
  return layOut(digits64(Make64(high, low)).c_str(), buffer, length, decimals);
}

char* fmtLongNum(long value, char* buffer, int length, int decimals) {
  // One byte more than the unsigned text, for the minus sign.
  char text[FMT_ULONG_TEXT_SIZE + 1];
  std::snprintf(text, sizeof text, "%ld", value);
  return layOutNumber(text, buffer, length, decimals);
}

char* fmtUlongNum(unsigned long value, char* buffer, int length, int decimals) {
  char text[FMT_ULONG_TEXT_SIZE];
  std::snprintf(text, sizeof text, "%lu", value);
  return layOutNumber(text, buffer, length, decimals);
}

char* fmtUInt64Num(uint32_t low, uint32_t high, char* buffer, int length) {
  return layOutNumber(digits64(Make64(high, low)).c_str(), buffer, length, 0);
}

char* fmtByteSize(uint32_t low, uint32_t high, char* buffer, int width) {
  const uint64_t b = Make64(high, low);
  if (width < 0) width = 0;
  // The cap keeps the longest text inside FMT_BYTESIZE_SIZE: 40 places, a blank, a two-letter unit
  // and the terminator make 44.
  if (width > FMT_BYTESIZE_MAX_WIDTH) width = FMT_BYTESIZE_MAX_WIDTH;
  if (b < 1024) {
    std::snprintf(buffer, FMT_BYTESIZE_SIZE, "%*s", width, digits64(b).c_str());
    return skipBlanks(buffer);
  }
  uint64_t hundredths;
  const char* unit;
  if (b < (1ull << 20)) {
    // Here and in the next two branches b is below 2^40, so b * 100 cannot overflow. 1536 gives
    // 153600 / 1024 = 150, shown as "1.50 KB".
    hundredths = b * 100 / 1024;
    unit = "KB";
  } else if (b < (1ull << 30)) {
    hundredths = b * 100 / (1ull << 20);
    unit = "MB";
  } else if (b < (1ull << 40)) {
    hundredths = b * 100 / (1ull << 30);
    unit = "GB";
  } else if (b < (1ull << 50)) {
    hundredths = (b >> 40) * 100;  // whole terabytes
    unit = "TB";
  } else {
    // The shift comes first because b * 100 would overflow 64 bits for the largest counts. The
    // largest count gives 16383 * 100, "16,383.00 PB".
    hundredths = (b >> 50) * 100;  // whole petabytes
    unit = "PB";
  }
  char num[FMT_MAX_NUMBER_TEXT + 1];
  // hundredths is at most 1,638,300 here, so the cast loses nothing even where unsigned long has
  // 32 bits.
  char* p = fmtUlongNum((unsigned long)hundredths, num, sizeof num, 2);
  std::snprintf(buffer, FMT_BYTESIZE_SIZE, "%*s %s", width, p ? skipBlanks(p) : "", unit);
  return skipBlanks(buffer);
}

double calcDataRate(uint32_t low, uint32_t high, double elapsedUsec) {
  // Written as a negated test so that NaN, which fails any such comparison, also gives 0.
  if (!(elapsedUsec > 0)) return 0;
  return ((double)Make64(high, low) / 1024.0) / (elapsedUsec / 1000000.0);
}

char* fmtDataRate(uint32_t low, uint32_t high, double elapsedUsec, char* buffer) {
  if (!(elapsedUsec > 0)) {
    std::snprintf(buffer, FMT_RATE_SIZE, "0.00");
    return buffer;
  }
  const double h = calcDataRate(low, high, elapsedUsec) * 100.0 + 0.5;
  // As a double the constant is 2^64, and casting a value that large to uint64_t is undefined, so
  // the rate is held at UINT64_MAX. Its text with separators has 26 characters and fits num.
  const uint64_t hundredths = h >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t)h;
  char num[FMT_RATE_SIZE];
  char* p = layOut(digits64(hundredths).c_str(), num, sizeof num, 2);
  std::snprintf(buffer, FMT_RATE_SIZE, "%s", p ? p : "0.00");
  return buffer;
}

double calcProgressPct(double value, double maximum) {
  // A maximum of 0 would give 0/0; nothing to measure against means no
  // progress shown.
  if (!(maximum > 0)) return 0;
  if (!(value > 0)) value = 0;
  if (value > maximum) value = maximum;
  // 1.57 is just under pi / 2: the curve rises fast and then flattens. Half the maximum gives
  // about 70.68, and the full maximum stays slightly below 100.
  return std::sin(value / maximum * 1.57) * 100.0;
}

void calcElapsedHms(DateTime* record, ClockStamp* stamp, const ClockStamp* start) {
  clockGetStamp(stamp);
  double usec = clockDiffUsec(stamp, start);
  // A start later than the fresh stamp counts as no time, which also keeps a negative value out of
  // the unsigned cast.
  if (!(usec > 0)) usec = 0;
  const uint64_t secs = (uint64_t)(usec / 1000000.0);
  const uint64_t hours = secs / 3600;
  record->hour = (uint8_t)(hours > 255 ? 255 : hours);
  record->min = (uint8_t)(secs / 60 % 60);
  record->sec = (uint8_t)(secs % 60);
}

char* fmtTimeOfDay(const DateTime* dateTime, char* buffer) {
  const char sep = timeSep();
  // Two digits at least, zero-padded: the "%02.2d" of the display.
  std::snprintf(buffer, FMT_TIME_OF_DAY_SIZE, "%.2d%c%.2d%c%.2d", dateTime->hour, sep, dateTime->min, sep,
                dateTime->sec);
  return buffer;
}

char* fmtTodayMsg(char* buffer) {
  DateTime now;
  dateNow(&now);
  char date[DT_DATE_TEXT_SIZE];
  psDateTimeText(&now, date, nullptr);
  nlSeamFormat(buffer, FMT_TODAY_MSG_SIZE, 11174, date);
  return buffer;
}

int strHasWildcard(const char* text, int length) {
  if (!text) return 0;
  int (*charLen)(const char*) = nlGetStrTable()->strCharLen;
  for (int i = 0; i < length && text[i];) {
    if (text[i] == '*' || text[i] == '?') return 1;
    int n = charLen ? charLen(text + i) : 1;
    // A step of at least one byte keeps the loop moving even when charLen gives 0 or less.
    i += n > 0 ? n : 1;
  }
  return 0;
}

int crc32Calc(const void* data, unsigned long length, uint32_t* value) {
  static uint32_t table[256];
  // The initialiser of a function-local static runs once, on the first call, so later calls find
  // the table filled.
  static const bool built = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)built;
  // On this error *value keeps its old content. Null data with length 0 is accepted and gives 0.
  if (!value || (!data && length)) return 109;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t crc = 0;
  for (unsigned long i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  *value = crc;
  return 0;
}

int sysObjTypeOfBit(uint32_t bit) {
  // Matches whole values, not single bits within a mask: 0x60 is neither 0x20 nor 0x40 and gives
  // 13.
  switch (bit) {
    case 0x20: return 17;     // registry
    case 0x40: return 10;     // event logs
    case 0x80: return 15;     // removable-storage database
    case 0x100: return 11;    // cluster database
    case 0x200: return 33;    // Active Directory
    case 0x1000: return 29;   // File Replication Service
    case 0x2000: return 28;   // SYSVOL
    case 0x4000: return 30;   // system files
    case 0x8000: return 31;   // COM+ database
    case 0x10000: return 34;  // certificate server
    default: return 13;
  }
}

int sysObjCheckSupported(uint32_t bit, sess* session) {
  const int type = sysObjTypeOfBit(bit);
  int object;
  // Types 17, 10 and 13 are settled by this machine alone. The others only pick an object number,
  // which differs from the type number (type 15 asks for object 5), and go on to the two checks
  // below.
  switch (type) {
    case 17: return sysObjSeamAvailable(2) ? 0 : 4312;
    case 10: return sysObjSeamAvailable(3) ? 0 : 4312;
    case 13: return sysObjSeamAvailable(0) && !sysObjSeamClusterNode() ? 0 : 4312;
    case 15: object = 5; break;
    case 11: object = 4; break;
    case 33: object = 13; break;
    case 29: object = 8; break;
    case 28: object = 9; break;
    case 30: object = 10; break;
    case 31: object = 11; break;
    default: object = 12; break;  // 34, certificate server
  }
  // Availability is tested first, so a missing object gives 4312 whatever the server supports, and
  // the server is not asked.
  if (!sysObjSeamAvailable(object)) return 4312;
  return sysObjSeamServerSupports(session, SYSOBJ_SERVER_CAPABILITY) ? 0 : 3030;
}

// The seam.

namespace {
int noServerSupport(sess*, int) { return 0; }
int noObject(int) { return 0; }
int notClusterNode() { return 0; }

sysObjServerSupportsFn gServerSupports = noServerSupport;
sysObjAvailableFn gAvailable = noObject;
sysObjClusterNodeFn gClusterNode = notClusterNode;
}  // namespace

void sysObjSeamInstall(sysObjServerSupportsFn serverSupports, sysObjAvailableFn available,
                       sysObjClusterNodeFn clusterNode) {
  // Null selects the default, so the pointers can be called at any time without a check.
  gServerSupports = serverSupports ? serverSupports : noServerSupport;
  gAvailable = available ? available : noObject;
  gClusterNode = clusterNode ? clusterNode : notClusterNode;
}

void sysObjSeamReset() { sysObjSeamInstall(nullptr, nullptr, nullptr); }

int sysObjSeamServerSupports(sess* session, int capabilityBit) { return gServerSupports(session, capabilityBit); }
int sysObjSeamAvailable(int object) { return gAvailable(object); }
int sysObjSeamClusterNode() { return gClusterNode(); }
