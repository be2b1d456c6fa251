#include "fmt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hostfixture.h"
#include "nlseam.h"
#include "nlsstr.h"
#include "orva/host.h"
#include "sysobjseam.h"

namespace {

constexpr uint64_t kMax64 = 0xFFFFFFFFFFFFFFFFull;
// lo and hi split a 64-bit value into the halves the formatters take, low half first.
uint32_t lo(uint64_t v) { return (uint32_t)v; }
uint32_t hi(uint64_t v) { return (uint32_t)(v >> 32); }

class Fmt : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    nlStrTableFill();
  }
  void TearDown() override {
    // Undoes whatever a test may have changed, whether or not it did. The code pages are set back
    // before the string table is refilled, and the base class is torn down last, mirroring SetUp.
    sysObjSeamReset();
    nlSeamInstall(nullptr, nullptr);
    hostSetCodePages(0, 0);
    psInitCodePage();
    nlStrTableFill();
    HostTest::TearDown();
  }
  // The separators NLInit sets for the number formats 1 to 6.
  static void numberFormat(int f) {
    // Row 0 is a filler so that f can index the rows directly; format 5, for instance, gives '.'
    // for thousands and ',' for decimals.
    static const char kSeps[7][2] = {{0, 0}, {',', '.'}, {',', ','}, {' ', ','}, {' ', '.'}, {'.', ','}, {'\'', ','}};
    nlsStrTable* t = nlGetStrTable();
    // Writes into the shared table itself. The formatters read it on each call, so the next text
    // already uses the new separators, and they stay in force until TearDown refills the table.
    t->thousandsSep = kSeps[f][0];
    t->decimalSep = t->decimalSep2 = kSeps[f][1];
  }
};

// A buffer with guard bytes behind the length handed out, to catch writes
// past it.
struct Guarded {
  // Eight extra bytes follow the len usable ones, and all start as 0x5A. With len = 0 the buffer
  // consists of guard bytes alone, so a single written byte shows up.
  explicit Guarded(int len) : len(len), bytes((size_t)len + 8, '\x5A') {}
  char* buf() { return bytes.data(); }
  bool guardIntact() const {
    // Looks at the tail only; bytes below len may hold anything.
    for (size_t i = (size_t)len; i < bytes.size(); ++i)
      if (bytes[i] != '\x5A') return false;
    return true;
  }
  int len;
  std::string bytes;
};

}  // namespace

TEST_F(Fmt, UlongTextIsPlainDecimal) {
  char b[FMT_ULONG_TEXT_SIZE];
  EXPECT_STREQ(fmtUlongText(0, b), "0");
  EXPECT_EQ(fmtUlongText(4294967295ul, b), b);
  EXPECT_STREQ(b, "4294967295");
  // The expected text is computed because the width of unsigned long differs between platforms.
  EXPECT_STREQ(fmtUlongText(ULONG_MAX, b), std::to_string(ULONG_MAX).c_str());
}

TEST_F(Fmt, UInt64SepGroupsFromTheRightAndNeedsRoomForTheSeparators) {
  struct Case {
    uint64_t v;
    const char* text;
  } cases[] = {{0, "0"},
               {999, "999"},
               {1000, "1,000"},
               {1234567, "1,234,567"},
               {100000, "100,000"},
               {kMax64, "18,446,744,073,709,551,615"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The exact size includes the terminator, so "1,000" needs 6 bytes.
    const int exact = (int)std::strlen(c.text) + 1;
    Guarded g(exact);
    EXPECT_EQ(fmtUInt64Sep(lo(c.v), hi(c.v), g.buf(), exact), g.buf());
    EXPECT_STREQ(g.buf(), c.text);
    EXPECT_TRUE(g.guardIntact());
    // One byte less must be refused without touching the guard. For "1,000" that is 5 bytes,
    // enough for the plain digits and terminator but not for the separator.
    Guarded shortBy1(exact - 1);
    EXPECT_EQ(fmtUInt64Sep(lo(c.v), hi(c.v), shortBy1.buf(), exact - 1), nullptr);
    EXPECT_TRUE(shortBy1.guardIntact());
  }
  char b[4];
  EXPECT_EQ(fmtUInt64Sep(1234, 0, b, 4), nullptr) << "not larger than the plain digits";
  EXPECT_EQ(fmtUInt64Sep(1, 0, nullptr, 10), nullptr);
  numberFormat(5);
  char c[16];
  EXPECT_STREQ(fmtUInt64Sep(1234567, 0, c, sizeof c), "1.234.567");
}

TEST_F(Fmt, NumberFormatsOneToSixTakeTheTableSeparators) {
  // Entry 0 is never read, as the loop starts at format 1.
  const char* expected[7] = {nullptr, "12,345.67", "12,345,67", "12 345,67", "12 345.67", "12.345,67", "12'345,67"};
  for (int f = 1; f <= 6; ++f) {
    SCOPED_TRACE(f);
    numberFormat(f);
    char b[16];
    char* p = fmtUlongNum(1234567, b, sizeof b, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, expected[f]);
    // The terminator sits at b[15], so a text of 9 characters has to start at b + 6.
    EXPECT_EQ(p, b + 15 - std::strlen(expected[f])) << "right-aligned, terminator last";
    EXPECT_EQ(std::string(b, p), std::string(p - b, ' '));
    EXPECT_EQ(b[15], '\0');
  }
}

TEST_F(Fmt, LongNumLayout) {
  // The rows cover zero padding (5 with 2 decimals is "0.05"), a sign in front of a full group of
  // three ("-123,456" without a leading separator) and negative decimals, which count as none. The
  // LONG_MIN row takes long to have 64 bits: 19 digits, 6 separators and the sign make 26
  // characters.
  struct Case {
    long v;
    int decimals;
    const char* text;
  } cases[] = {{5, 2, "0.05"},           {0, 0, "0"},
               {0, 3, "0.000"},          {-5, 2, "-0.05"},
               {-123456, 0, "-123,456"}, {-1234567, 0, "-1,234,567"},
               {999, 0, "999"},          {1000, 1, "100.0"},
               {-1, -3, "-1"},           {LONG_MIN, 0, "-9,223,372,036,854,775,808"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char b[35];
    char* p = fmtLongNum(c.v, b, sizeof b, c.decimals);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, c.text);
  }
  char u[35];
  EXPECT_STREQ(fmtUlongNum(ULONG_MAX, u, sizeof u, 0), "18,446,744,073,709,551,615");
}

TEST_F(Fmt, NumberErrorCodesInTheFirstByte) {
  // "12,345.67" is 9 characters: 10 bytes hold it, 9 do not.
  char fits[10];
  EXPECT_EQ(fmtUlongNum(1234567, fits, sizeof fits, 2), fits);
  EXPECT_STREQ(fits, "12,345.67");
  Guarded tight(9);
  EXPECT_EQ(fmtUlongNum(1234567, tight.buf(), 9, 2), nullptr);
  EXPECT_EQ(tight.buf()[0], FMT_ERR_DOES_NOT_FIT);
  EXPECT_TRUE(tight.guardIntact());

  // One byte leaves room for the error code but not for a digit and a terminator.
  Guarded one(1);
  EXPECT_EQ(fmtLongNum(7, one.buf(), 1, 0), nullptr);
  EXPECT_EQ(one.buf()[0], FMT_ERR_BUFFER_TOO_SHORT);
  EXPECT_TRUE(one.guardIntact());

  // With length 0 even the error code must not be stored, as it would land in the first guard
  // byte.
  Guarded none(0);
  EXPECT_EQ(fmtLongNum(7, none.buf(), 0, 0), nullptr);
  EXPECT_TRUE(none.guardIntact()) << "a zero-length buffer is not written";

  EXPECT_EQ(fmtLongNum(7, nullptr, 10, 0), nullptr);
  EXPECT_EQ(fmtUlongNum(7, nullptr, 10, 0), nullptr);

  // The layout has to refuse before it pads: otherwise the one digit would first grow to 1,000,001
  // characters.
  Guarded big(8);
  EXPECT_EQ(fmtUlongNum(1, big.buf(), 8, 1000000), nullptr) << "decimals beyond the buffer";
  EXPECT_EQ(big.buf()[0], FMT_ERR_DOES_NOT_FIT);
  EXPECT_TRUE(big.guardIntact());
}

TEST_F(Fmt, ScaledNumberAndUInt64NumTakeTheWholeRange) {
  const char* all = "18,446,744,073,709,551,615";  // 26 characters
  char b[40];
  EXPECT_STREQ(fmtScaledNumber(lo(kMax64), hi(kMax64), b, 27, 0), all);
  EXPECT_EQ(fmtScaledNumber(lo(kMax64), hi(kMax64), b, 26, 0), nullptr);
  // Three decimals leave 17 integer digits with 5 separators; with the point and the decimals that
  // is again 26 characters.
  EXPECT_STREQ(fmtScaledNumber(lo(kMax64), hi(kMax64), b, 40, 3), "18,446,744,073,709,551.615");
  EXPECT_STREQ(fmtScaledNumber(5, 0, b, 10, 2), "0.05");
  EXPECT_EQ(fmtScaledNumber(5, 0, b, 1, 0), nullptr);
  EXPECT_EQ(fmtScaledNumber(5, 0, nullptr, 10, 0), nullptr);
  // "12,345.67" has 9 characters and the terminator is at index 15, so the text starts at 15 - 9 =
  // 6.
  char* p = fmtScaledNumber(1234567, 0, b, 16, 2);
  EXPECT_EQ(p, b + 6);
  EXPECT_EQ(b[15], '\0');

  char n[35];
  p = fmtUInt64Num(lo(kMax64), hi(kMax64), n, sizeof n);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, all);
  // The terminator takes index 34 and the 26 characters stand right before it.
  EXPECT_EQ(p, n + 34 - 26);
  Guarded tight(26);
  EXPECT_EQ(fmtUInt64Num(lo(kMax64), hi(kMax64), tight.buf(), 26), nullptr);
  EXPECT_EQ(tight.buf()[0], FMT_ERR_DOES_NOT_FIT);
  EXPECT_TRUE(tight.guardIntact());
}

TEST_F(Fmt, ByteSizeUnitsAndThresholds) {
  // The rows pair each unit's first value with the one just below it. Truncation shows at 1048575:
  // 104857500 / 1024 gives 102399, so the text is "1,023.99 KB" and does not round up to 1,024.00.
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1023, "1023"},  // the plain count: no separator
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1,023.99 KB"},
      {1048576, "1.00 MB"},
      {1073741823, "1,023.99 MB"},
      {1610612736, "1.50 GB"},
      {(1ull << 40) - 1, "1,023.99 GB"},
      {(1ull << 40), "1.00 TB"},
      {(1ull << 40) + (1ull << 39), "1.00 TB"},  // whole terabytes
      {(1ull << 50) - 1, "1,023.00 TB"},
      {(1ull << 50), "1.00 PB"},
      {kMax64, "16,383.00 PB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char b[FMT_BYTESIZE_SIZE];
    EXPECT_STREQ(fmtByteSize(lo(c.bytes), hi(c.bytes), b, 0), c.text);
  }
}

TEST_F(Fmt, ByteSizeWidthPadsTheNumberPart) {
  char b[FMT_BYTESIZE_SIZE];
  char* p = fmtByteSize(1024, 0, b, 8);
  // The width of 8 applies to the number alone: four blanks and "1.00", then a blank and the unit,
  // 11 characters in total.
  EXPECT_STREQ(b, "    1.00 KB");
  EXPECT_EQ(p, b + 4);
  p = fmtByteSize(1023, 0, b, 10);
  EXPECT_STREQ(b, "      1023");
  EXPECT_STREQ(p, "1023");
  p = fmtByteSize(lo(kMax64), hi(kMax64), b, 8);
  EXPECT_STREQ(b, "16,383.00 PB") << "a number wider than the width is not cut";
  // No padding was needed, so the returned pointer is the start of the buffer.
  EXPECT_EQ(p, b);

  Guarded g(FMT_BYTESIZE_SIZE);
  fmtByteSize(1024, 0, g.buf(), 1000);
  // Width 1000 is cut to 40; with the blank and the unit the text has 43 characters, and its
  // terminator takes the last of the 44 bytes.
  EXPECT_EQ(std::strlen(g.buf()), (size_t)FMT_BYTESIZE_MAX_WIDTH + 3);
  EXPECT_TRUE(g.guardIntact());

  numberFormat(5);
  EXPECT_STREQ(fmtByteSize(1536, 0, b, 0), "1,50 KB");
  EXPECT_STREQ(fmtByteSize(1048575, 0, b, 0), "1.023,99 KB");
}

TEST_F(Fmt, DataRates) {
  EXPECT_DOUBLE_EQ(calcDataRate(1024, 0, 1000000.0), 1.0);
  // 1048576 bytes are 1024 KB, and 2,000,000 microseconds are 2 seconds, hence 512.
  EXPECT_DOUBLE_EQ(calcDataRate(1048576, 0, 2000000.0), 512.0);
  EXPECT_EQ(calcDataRate(1048576, 0, 0.0), 0.0);
  EXPECT_EQ(calcDataRate(1048576, 0, -5.0), 0.0);
  // NaN is not greater than 0, so it takes the same path as no elapsed time.
  EXPECT_EQ(calcDataRate(1048576, 0, NAN), 0.0);

  char b[FMT_RATE_SIZE];
  EXPECT_STREQ(fmtDataRate(1048576, 0, 0.0, b), "0.00");
  EXPECT_STREQ(fmtDataRate(0, 0, 0.0, b), "0.00");
  EXPECT_STREQ(fmtDataRate(1048576, 0, 2000000.0, b), "512.00");
  const uint64_t many = 1024ull * 12345;
  EXPECT_STREQ(fmtDataRate(lo(many), hi(many), 1000000.0, b), "12,345.00");
  numberFormat(3);
  EXPECT_STREQ(fmtDataRate(lo(many), hi(many), 1000000.0, b), "12 345,00");

  Guarded g(FMT_RATE_SIZE);
  // The largest count in one microsecond gives a rate whose hundredths exceed 64 bits, so this
  // goes through the cap at UINT64_MAX. The text must still end inside the buffer.
  fmtDataRate(lo(kMax64), hi(kMax64), 1.0, g.buf());
  EXPECT_LT(std::strlen(g.buf()), (size_t)FMT_RATE_SIZE);
  EXPECT_TRUE(g.guardIntact());
}

TEST_F(Fmt, ProgressPercentage) {
  // Half way gives sin(0.785) x 100, not 50, because the scale follows a sine curve.
  EXPECT_NEAR(calcProgressPct(50, 100), 70.68, 0.01);
  EXPECT_EQ((int)calcProgressPct(5000, 5000), 99) << "sin(1.57) x 100 truncated";
  EXPECT_EQ((int)calcProgressPct(6000, 5000), 99) << "clamped to the maximum";
  EXPECT_EQ(calcProgressPct(-5, 100), 0.0);
  EXPECT_EQ(calcProgressPct(0, 100), 0.0);
  EXPECT_EQ(calcProgressPct(50, 0), 0.0) << "a maximum of 0 is 0, not 0/0";
  EXPECT_EQ(calcProgressPct(0, 0), 0.0);
  EXPECT_EQ(calcProgressPct(50, -10), 0.0);
  // A NaN value fails the "greater than 0" test and is treated as 0 before the clamp to the
  // maximum.
  EXPECT_EQ(calcProgressPct(NAN, 100), 0.0);
}

TEST_F(Fmt, ElapsedHoursMinutesSeconds) {
  ClockStamp now;
  clockGetStamp(&now);
  ClockStamp start = now;
  // Moves the start 7384 seconds back, which splits into 2 hours, 3 minutes and 4 seconds.
  start.sec -= 2 * 3600 + 3 * 60 + 4;
  DateTime rec{};
  // A marker outside the time bytes, checked after the call.
  rec.day = 9;
  ClockStamp stamp{};
  calcElapsedHms(&rec, &stamp, &start);
  EXPECT_GE(stamp.sec, now.sec) << "a fresh stamp is taken";
  EXPECT_EQ(rec.hour, 2);
  EXPECT_EQ(rec.min, 3);
  // The function takes its own, later stamp, so one more second may have passed since now was
  // read.
  EXPECT_GE(rec.sec, 4);
  EXPECT_LE(rec.sec, 5);
  EXPECT_EQ(rec.day, 9) << "only the time bytes change";

  start = now;
  // 300 hours do not fit the one-byte hour field, which has to stop at 255 and not wrap to 44.
  start.sec -= 300 * 3600;
  calcElapsedHms(&rec, &stamp, &start);
  EXPECT_EQ(rec.hour, 255);
}

TEST_F(Fmt, TimeOfDayUsesTheTimeSeparator) {
  DateTime t{};
  t.hour = 1;
  t.min = 2;
  t.sec = 3;
  char b[FMT_TIME_OF_DAY_SIZE];
  EXPECT_STREQ(fmtTimeOfDay(&t, b), "01:02:03");
  nlGetStrTable()->timeSep = '.';
  EXPECT_STREQ(fmtTimeOfDay(&t, b), "01.02.03");
  // The two digits are a minimum, so a three-digit hour is printed in full; FMT_TIME_OF_DAY_SIZE
  // leaves room for that in all three fields.
  t.hour = 255;
  EXPECT_STREQ(fmtTimeOfDay(&t, b), "255.02.03");
}

namespace {
// Stands in for the message catalogue: it knows number 11174 alone and gives an empty text for
// others, so a wrong number would make the comparison fail.
int fakeFormat(char* buf, int size, unsigned num, va_list ap) {
  if (num != 11174) {
    buf[0] = '\0';
    return 0;
  }
  return std::vsnprintf(buf, (size_t)size, "Archive Date: %s", ap);
}
}  // namespace

TEST_F(Fmt, TodayMessageCarriesTodaysDateText) {
  nlSeamInstall(fakeFormat, nullptr);
  DateTime now;
  dateNow(&now);
  char date[DT_DATE_TEXT_SIZE];
  psDateTimeText(&now, date, nullptr);
  char b[FMT_TODAY_MSG_SIZE];
  EXPECT_EQ(fmtTodayMsg(b), b);
  EXPECT_EQ(std::string(b), std::string("Archive Date: ") + date);

  nlSeamInstall(nullptr, nullptr);
  // Filling the buffer first proves that the empty text was written by the call and was not there
  // before.
  std::memset(b, 'x', sizeof b);
  EXPECT_STREQ(fmtTodayMsg(b), "") << "no catalogue: an empty text";
}

TEST_F(Fmt, WildcardWithinTheLengthByCharacters) {
  // On these single-byte pages 0x82 is a character of its own, so a "?" or "*" behind it counts as
  // a wildcard.
  hostSetCodePages(1252, 850);
  psInitCodePage();
  struct Case {
    const char* text;
    int length;
    int expected;
  } cases[] = {{"abc", 3, 0},      {"a*c", 3, 1},  {"ab?", 2, 0}, {"ab?", 3, 1},
               {"*", 0, 0},        {"?", 1, 1},    {"ab\0*", 4, 0}, {"x\x82?", 3, 1},
               {"x\x82" "*", 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strHasWildcard(c.text, c.length), c.expected);
  }
  EXPECT_EQ(strHasWildcard(nullptr, 5), 0);

  // On a double-byte page 0x82 leads a character: what follows it is its
  // second byte, not a wildcard.
  hostSetCodePages(932, 932);
  psInitCodePage();
  EXPECT_EQ(strHasWildcard("x\x82?", 3), 0);
  EXPECT_EQ(strHasWildcard("x\x82" "*", 3), 0);
  // 0x82 0xA0 form one character, so the "?" after them starts a new one and counts. With length 2
  // the walk stops before reaching it.
  EXPECT_EQ(strHasWildcard("\x82\xA0?", 3), 1);
  EXPECT_EQ(strHasWildcard("\x82\xA0?", 2), 0);
}

TEST_F(Fmt, Crc32IsNotZlibs) {
  struct Case {
    const char* data;
    uint32_t crc;
  } cases[] = {{"123456789", 0x2DFD2D88u}, {"a", 0x3AB551CEu}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // A start value that no row expects, so the empty text proves that 0 is really stored.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(crc32Calc(c.data, std::strlen(c.data), &v), 0);
    EXPECT_EQ(v, c.crc);
  }
  uint32_t v = 1;
  ASSERT_EQ(crc32Calc("123456789", 9, &v), 0);
  // The common CRC-32 starts at all ones and complements the result; this one uses the same table
  // but neither of those steps.
  EXPECT_NE(v, 0xCBF43926u) << "zlib's value";
  // Started at 0 without a final complement, zero bytes leave the value 0.
  const unsigned char zeros[64] = {};
  // With a start of 0, each zero byte looks up table entry 0, which is 0, so the length of a run
  // of zeros does not show in the result.
  EXPECT_EQ(crc32Calc(zeros, sizeof zeros, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(crc32Calc(nullptr, 0, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(crc32Calc(nullptr, 4, &v), 109);
  EXPECT_EQ(crc32Calc("a", 1, nullptr), 109);
}

namespace {
std::set<int> gAvailable;
bool gServer = false;
bool gCluster = false;
sess* gSeenSession = nullptr;
int gSeenBit = -1;
int fakeServer(sess* s, int bit) {
  // Records the arguments so a test can check what was passed on, next to the answer it chose.
  gSeenSession = s;
  gSeenBit = bit;
  return gServer;
}
int fakeAvailable(int object) { return gAvailable.count(object) ? 1 : 0; }
int fakeCluster() { return gCluster; }

// Sets all three answers at once and clears the recorded call, so nothing carries over from an
// earlier setup in the same test. A gSeenBit of -1 means the server has not been asked.
void useFakes(std::set<int> available, bool server, bool cluster) {
  gAvailable = std::move(available);
  gServer = server;
  gCluster = cluster;
  gSeenSession = nullptr;
  gSeenBit = -1;
  sysObjSeamInstall(fakeServer, fakeAvailable, fakeCluster);
}
}  // namespace

TEST_F(Fmt, SysObjTypesOfTheSelectionBits) {
  const std::pair<uint32_t, int> map[] = {{0x20, 17},   {0x40, 10},   {0x80, 15},   {0x100, 11},
                                          {0x200, 33},  {0x1000, 29}, {0x2000, 28}, {0x4000, 30},
                                          {0x8000, 31}, {0x10000, 34}, {0, 13},     {0x80000000u, 13}};
  // The last two rows match no case of the switch and fall back to 13.
  for (auto [bit, type] : map) EXPECT_EQ(sysObjTypeOfBit(bit), type) << std::hex << bit;
}

TEST_F(Fmt, SysObjDefaultsAnswerNotAvailable) {
  for (uint32_t bit : {0x20u, 0x40u, 0x80u, 0x100u, 0x200u, 0x1000u, 0x2000u, 0x4000u, 0x8000u, 0x10000u, 0u})
    EXPECT_EQ(sysObjCheckSupported(bit, nullptr), 4312) << std::hex << bit;
  useFakes({0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13}, true, false);
  EXPECT_EQ(sysObjCheckSupported(0x200, nullptr), 0);
  sysObjSeamReset();
  EXPECT_EQ(sysObjCheckSupported(0x200, nullptr), 4312) << "reset puts the defaults back";
}

TEST_F(Fmt, SysObjRegistryAndEventLogsNeedOnlyTheirObject) {
  // The server answer is no throughout, and 0x20 still succeeds, since registry and event logs are
  // decided on this machine.
  useFakes({2}, false, false);
  EXPECT_EQ(sysObjCheckSupported(0x20, nullptr), 0) << "no server capability needed";
  EXPECT_EQ(sysObjCheckSupported(0x40, nullptr), 4312);
  useFakes({3}, false, false);
  EXPECT_EQ(sysObjCheckSupported(0x40, nullptr), 0);
  // Windows 95 without the registry object.
  useFakes({3}, true, false);
  EXPECT_EQ(sysObjCheckSupported(0x20, nullptr), 4312);
}

TEST_F(Fmt, SysObjServerCapabilityDecidesForTheOthers) {
  const std::pair<uint32_t, int> objects[] = {{0x80, 5},    {0x100, 4},   {0x200, 13},  {0x1000, 8},
                                              {0x2000, 9},  {0x4000, 10}, {0x8000, 11}, {0x10000, 12}};
  // An invented address that the fakes store and compare but never dereference.
  sess* session = reinterpret_cast<sess*>(0x1234);
  for (auto [bit, object] : objects) {
    SCOPED_TRACE(bit);
    useFakes({object}, true, false);
    EXPECT_EQ(sysObjCheckSupported(bit, session), 0);
    EXPECT_EQ(gSeenSession, session);
    EXPECT_EQ(gSeenBit, SYSOBJ_SERVER_CAPABILITY);
    // The object is present and the server says no, which is the one combination that gives 3030.
    useFakes({object}, false, false);
    EXPECT_EQ(sysObjCheckSupported(bit, session), 3030);
    // The reverse: the server agrees and the other listed objects are there, but the one this bit
    // needs is missing. This catches a wrong object number in the switch.
    std::set<int> others = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13};
    others.erase(object);
    useFakes(others, true, false);
    EXPECT_EQ(sysObjCheckSupported(bit, session), 4312) << "only its own object counts";
  }
}

TEST_F(Fmt, SysObjOtherNeedsObjectZeroAndNoClusterNode) {
  useFakes({0}, false, false);
  EXPECT_EQ(sysObjCheckSupported(0x80000000u, nullptr), 0);
  // 0x400 lies between known bits but has no case of its own, so it is treated like 0x80000000.
  EXPECT_EQ(sysObjCheckSupported(0x400, nullptr), 0);
  // Being a cluster node refuses this type even though object 0 is available and the server
  // agrees.
  useFakes({0}, true, true);
  EXPECT_EQ(sysObjCheckSupported(0x80000000u, nullptr), 4312);
  useFakes({1, 2, 3}, true, false);
  EXPECT_EQ(sysObjCheckSupported(0x80000000u, nullptr), 4312);
}
