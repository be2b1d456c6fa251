/*
 * Checks big-endian reads and writes, 64-bit arithmetic and formatting, and the UTF-8/UTF-16
 * converters against fixed expected values. The conversion tests go through toUtf8 and toUtf16,
 * which hand the converter a source and a target range and turn the two advanced pointers back
 * into counts. A test can so check three things together: the status, the output, and how much of
 * the source was consumed. Malformed input is tried both from a table and by running through byte
 * combinations, and random well-formed text closes the circle from one encoding to the other and
 * back.
 */
#include "byteorder.h"
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Units = std::vector<WCHAR>;

// The fields lie at offsets 1, 3 and 7, so they are unaligned and touch each other. The 0xAA fill
// shows a write that strays: bytes 0 and 11 must still hold it at the end.
TEST(ByteOrder, SetAndGetAreBigEndianAtAnyOffset) {
  unsigned char buf[12];
  std::memset(buf, 0xAA, sizeof buf);
  // The two setters answer differently: SetTwo gives back the value, SetFour the address it wrote
  // to.
  EXPECT_EQ(SetTwo(buf + 1, 0x1234), 0x1234);
  EXPECT_EQ(SetFour(buf + 3, 0x01020304u), buf + 3);
  SetFour(buf + 7, 0xFEDCBA98u);
  const unsigned char want[12] = {0xAA, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xFE, 0xDC, 0xBA, 0x98, 0xAA};
  EXPECT_EQ(0, std::memcmp(buf, want, sizeof want));
  EXPECT_EQ(GetTwo(buf + 1), 0x1234);
  EXPECT_EQ(GetFour(buf + 3), 0x01020304u);
  EXPECT_EQ(GetFour(buf + 7), 0xFEDCBA98u);
  // Read in the opposite byte order these bytes would give 65536, not 256.
  const unsigned char b256[4] = {0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(GetFour(b256), 256u);
  // With the top bit set, a result widened as a signed 16-bit number would be -2 and fail the
  // comparison.
  const unsigned char bfffe[2] = {0xFF, 0xFE};
  EXPECT_EQ(GetTwo(bfffe), 0xFFFE);
}

constexpr uint64_t kMax = UINT64_MAX;

TEST(Value64, ArithmeticWrapsModulo2To64) {
  EXPECT_EQ(Incr64(kMax, 1), 0u);
  EXPECT_EQ(Incr64(0xFFFFFFFFull, 1), 0x100000000ull);
  EXPECT_EQ(Add64(kMax, 2), 1u);
  EXPECT_EQ(Sub64(0, 1), kMax);
  // 2^32 times 2^32 is 2^64, which wraps to 0. The next product, (2^32 + 1) * 3, must keep both
  // its halves: 3 * 2^32 + 3.
  EXPECT_EQ(Mul64(0x100000000ull, 0x100000000ull), 0u);
  EXPECT_EQ(Mul64(0x100000001ull, 3), 0x300000003ull);
}

TEST(Value64, DivisionRatioAndPercentZeroRules) {
  struct DivCase { uint64_t a, b, q, r; };
  // Dividing by zero is defined here: quotient and remainder are both 0. The last case splits a
  // value at 2^32, so quotient and remainder are the upper and the lower half.
  const DivCase divs[] = {{10, 0, 0, 0}, {0, 5, 0, 0}, {17, 5, 3, 2}, {kMax, 1, kMax, 0}, {kMax, 0x100000000ull, 0xFFFFFFFFull, 0xFFFFFFFFull}};
  for (const auto& c : divs) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    // Preset to 99, which no case expects, so a remainder that is not written shows up, also after
    // a division by zero.
    uint64_t r = 99;
    EXPECT_EQ(Div64(c.a, c.b, &r), c.q);
    EXPECT_EQ(r, c.r);
  }
  EXPECT_EQ(Div64(9, 4, nullptr), 2u);

  // A zero on either side gives 0.0, so a zero divisor yields no infinity.
  EXPECT_EQ(Ratio64(0, 4), 0.0);
  EXPECT_EQ(Ratio64(4, 0), 0.0);
  EXPECT_DOUBLE_EQ(Ratio64(1, 4), 0.25);

  struct PctCase { uint64_t part, whole; uint32_t pct; };
  // A whole of 0 counts as 100 percent, whatever the part. Other results are cut off, not rounded
  // (2 of 3 is 66), and may exceed 100 (300 of 100 is 300).
  const PctCase pcts[] = {{0, 0, 100}, {5, 0, 100}, {0, 7, 0}, {1, 3, 33}, {2, 3, 66},
                          {kMax, kMax, 100},                // part * 100 would wrap in 64 bits
                          {0x8000000000000000ull, kMax, 50}, {300, 100, 300}};
  for (const auto& c : pcts) {
    SCOPED_TRACE(testing::Message() << c.part << " of " << c.whole);
    EXPECT_EQ(Percent64(c.part, c.whole), c.pct);
  }
}

TEST(Value64, Format64DecimalOnly) {
  struct Case { uint64_t v; const char* text; };
  // The largest value has 20 digits, so FORMAT64_SIZE must leave room for 21 characters with the
  // closing NUL.
  const Case cases[] = {{0, "0"}, {7, "7"}, {1000, "1000"}, {4294967296ull, "4294967296"}, {kMax, "18446744073709551615"}};
  for (const auto& c : cases) {
    char buf[FORMAT64_SIZE];
    EXPECT_EQ(Format64(c.v, buf, 10), buf);
    EXPECT_STREQ(buf, c.text);
  }
  // A radix other than 10, tried here with 16 and 0, answers null and must leave the buffer as it
  // was.
  char buf[FORMAT64_SIZE] = "untouched";
  EXPECT_EQ(Format64(kMax, buf, 16), nullptr);
  EXPECT_EQ(Format64(5, buf, 0), nullptr);
  EXPECT_STREQ(buf, "untouched");
}

TEST(Value64, HalvesAndRestoreOrder) {
  // The two builders take their halves in opposite order: Make64LowHigh the low one first, Make64
  // the high one first. Swapping them gives 4294967298 instead of 8589934593.
  EXPECT_EQ(Make64LowHigh(1, 2), 2ull * 4294967296ull + 1);
  EXPECT_EQ(Make64(2, 1), 2ull * 4294967296ull + 1);
  EXPECT_EQ(Make64(0xFFFFFFFFu, 0), 0xFFFFFFFF00000000ull);
  EXPECT_EQ(Get64Hi(1, 2), 2u);
  EXPECT_EQ(Get64Hi(0x123456789ABCDEF0ull), 0x12345678u);

  restOrder o;
  // The fill makes sure that the values checked below were written by the calls and were not there
  // by chance.
  std::memset(&o, 0x5A, sizeof o);
  EXPECT_EQ(sizeof o, 20u);
  EXPECT_EQ(SetRestOrder(&o, 1, 2, 3, 4, 5), &o);
  EXPECT_EQ(o.word[0], 1u);
  EXPECT_EQ(o.word[4], 5u);
  // InitRestOrder runs over the words 1 to 5 left by SetRestOrder, so the four zeros prove that it
  // clears them. Only the last word takes the argument.
  EXPECT_EQ(InitRestOrder(&o, 77), &o);
  const uint32_t want[5] = {0, 0, 0, 0, 77};
  EXPECT_EQ(0, std::memcmp(o.word, want, sizeof want));
}

// Runs the UTF-16 -> UTF-8 conversion over a whole input.
int toUtf8(const Units& in, Bytes& out, size_t room, size_t* srcUsed = nullptr) {
  // The output gets exactly `room` units and is cut to what was written, so comparing it also
  // checks the length. The converter moves s and t; their distance from the start gives the
  // counts.
  out.assign(room, 0);
  const WCHAR* s = in.data();
  unsigned char* t = out.data();
  int rc = psUtf16ToUtf8Conv(&s, in.data() + in.size(), &t, out.data() + room);
  out.resize((size_t)(t - out.data()));
  if (srcUsed) *srcUsed = (size_t)(s - in.data());
  return rc;
}

// The mirror of toUtf8. After an incomplete or unfitting character, srcUsed tells where the
// converter stopped.
int toUtf16(const Bytes& in, Units& out, size_t room, size_t* srcUsed = nullptr) {
  out.assign(room, 0);
  const unsigned char* s = in.data();
  WCHAR* t = out.data();
  int rc = psUtf8ToUtf16Conv(&s, in.data() + in.size(), &t, out.data() + room);
  out.resize((size_t)(t - out.data()));
  if (srcUsed) *srcUsed = (size_t)(s - in.data());
  return rc;
}

TEST(Utf, Utf16ToUtf8Encodings) {
  struct Case { Units in; Bytes out; };
  // A pair is joined before encoding: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four
  // bytes. A lone surrogate is no error in this direction; it is written as three bytes and the
  // status stays OK.
  const Case cases[] = {
      {{0x41}, {0x41}},
      {{0x00E9}, {0xC3, 0xA9}},
      {{0x07FF}, {0xDF, 0xBF}},
      {{0x20AC}, {0xE2, 0x82, 0xAC}},
      {{0xD83D, 0xDE00}, {0xF0, 0x9F, 0x98, 0x80}},
      {{0xDBFF, 0xDFFF}, {0xF4, 0x8F, 0xBF, 0xBF}},
      {{0xD800}, {0xED, 0xA0, 0x80}},                    // unpaired high at the end
      {{0xDC00, 0x41}, {0xED, 0xB0, 0x80, 0x41}},        // unpaired low
      {{0xD83D, 0x41}, {0xED, 0xA0, 0xBD, 0x41}},        // high not followed by a low
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "first unit " << std::hex << (unsigned)c.in[0]);
    Bytes out;
    size_t used = 0;
    EXPECT_EQ(toUtf8(c.in, out, 16, &used), UTF_CONV_OK);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(used, c.in.size());
  }
}

TEST(Utf, Utf16ToUtf8TargetFullStopsBeforeTheUnit) {
  Bytes out;
  size_t used = 9;
  // The pair needs four bytes and has three, so neither half is consumed and nothing is written.
  // Below, 'A' fits but leaves two bytes for a character of three.
  EXPECT_EQ(toUtf8({0xD83D, 0xDE00}, out, 3, &used), UTF_CONV_TARGET_FULL);
  EXPECT_EQ(used, 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(toUtf8({0x41, 0x20AC}, out, 3, &used), UTF_CONV_TARGET_FULL);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(out, (Bytes{0x41}));
  EXPECT_EQ(toUtf8({0x41, 0x20AC}, out, 4, &used), UTF_CONV_OK);
}

TEST(Utf, Utf8ToUtf16WellFormed) {
  struct Case { Bytes in; Units out; };
  // Holds the lowest character of each multi-byte length (C2 80, E0 A0 80, F0 90 80 80) and the
  // highest of all, U+10FFFF, where a wrong bound would show first.
  const Case cases[] = {
      {{0x41, 0x2F, 0x2E, 0x5C}, {0x41, 0x2F, 0x2E, 0x5C}},
      {{0xC2, 0x80}, {0x0080}},
      {{0xC3, 0xA9}, {0x00E9}},
      {{0xE0, 0xA0, 0x80}, {0x0800}},
      {{0xE2, 0x82, 0xAC}, {0x20AC}},
      {{0xEF, 0xBF, 0xBF}, {0xFFFF}},
      {{0xF0, 0x9F, 0x98, 0x80}, {0xD83D, 0xDE00}},
      {{0xF0, 0x90, 0x80, 0x80}, {0xD800, 0xDC00}},
      {{0xF4, 0x8F, 0xBF, 0xBF}, {0xDBFF, 0xDFFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "lead " << std::hex << (unsigned)c.in[0]);
    Units out;
    size_t used = 0;
    EXPECT_EQ(toUtf16(c.in, out, 8, &used), UTF_CONV_OK);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(used, c.in.size());
  }
}

TEST(Utf, Utf8MalformedAndOverlongBecomeReplacement) {
  const WCHAR R = 0xFFFD;
  struct Case { Bytes in; Units out; };
  // A lead with all its continuation bytes gives one replacement, however long the form; a stray
  // continuation byte gives one each. A sequence broken off early gives one, and the byte that
  // broke it is decoded afresh: E2 82 2E becomes R and '.'. Encoded surrogates are replaced singly
  // and never joined to a pair.
  const Case cases[] = {
      {{0xC0, 0xAF}, {R}},                                  // overlong '/'
      {{0xC0, 0xAE}, {R}},                                  // overlong '.'
      {{0xC1, 0x9C}, {R}},                                  // overlong '\'
      {{0xC0, 0x80}, {R}},                                  // overlong NUL
      {{0xE0, 0x80, 0xAE}, {R}},                            // 3-byte overlong '.'
      {{0xE0, 0x81, 0x9C}, {R}},
      {{0xE0, 0x9F, 0xBF}, {R}},                            // 3-byte overlong U+07FF
      {{0xF0, 0x80, 0x80, 0xAF}, {R}},                      // 4-byte overlong '/'
      {{0xF0, 0x8F, 0xBF, 0xBF}, {R}},                      // 4-byte overlong U+FFFF
      {{0xF8, 0x80, 0x80, 0x80, 0xAE}, {R}},                // 5-byte forms
      {{0xFC, 0x80, 0x80, 0x80, 0x80, 0xAF}, {R}},          // 6-byte forms
      {{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, {R}},
      {{0xF4, 0x90, 0x80, 0x80}, {R}},                      // above U+10FFFF
      {{0xF7, 0xBF, 0xBF, 0xBF}, {R}},
      {{0xED, 0xA0, 0x80}, {R}},                            // encoded surrogates
      {{0xED, 0xBF, 0xBF}, {R}},
      {{0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, {R, R}},
      {{0x80}, {R}},                                        // stray continuation bytes
      {{0xBF, 0x2F}, {R, 0x2F}},
      {{0x80, 0x80, 0x41}, {R, R, 0x41}},
      {{0xC3, 0x2F}, {R, 0x2F}},                            // a lead never swallows a separator
      {{0xE2, 0x82, 0x2E}, {R, 0x2E}},
      {{0xF0, 0x9F, 0x5C, 0x41}, {R, 0x5C, 0x41}},
      {{0xC3, 0xC3, 0xA9}, {R, 0x00E9}},
      {{0xFE, 0x41}, {R, 0x41}},
      {{0xFF, 0x5C}, {R, 0x5C}},
      {{0x61, 0xC0, 0xAE, 0xC0, 0xAE, 0x62}, {0x61, R, R, 0x62}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case starting " << std::hex << (unsigned)c.in[0] << " length " << c.in.size());
    Units out;
    size_t used = 0;
    EXPECT_EQ(toUtf16(c.in, out, 8, &used), UTF_CONV_OK);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(used, c.in.size());
  }
}

// Whatever the bytes, a '/', '.', '\' or NUL comes out only where the input
// holds that very byte.
bool decodesToUnspelledSpecial(const Bytes& in) {
  Units out;
  int rc = toUtf16(in, out, 16);
  // The inputs are at most four bytes long, so a target of 16 units reported as full counts as a
  // failure.
  if (rc == UTF_CONV_TARGET_FULL) return true;
  auto count = [](auto& v, unsigned c) { size_t n = 0; for (auto x : v) n += (unsigned)x == c; return n; };
  for (unsigned c : {0x2Fu, 0x2Eu, 0x5Cu, 0x00u})
    if (count(out, c) != count(in, c)) return true;
  return false;
}

TEST(Utf, Utf8NoSequenceForgesSeparatorsDotsOrNul) {
  int bad = 0;
  for (unsigned a = 0; a < 256; ++a)
    for (unsigned b = 0; b < 256; ++b)
      if (decodesToUnspelledSpecial({(unsigned char)a, (unsigned char)b})) ++bad;
  // Three-byte forms of every lead from E0 up, with every pair of continuation bytes.
  for (unsigned a = 0xE0; a < 0x100; ++a)
    for (unsigned b = 0x80; b < 0xC0; ++b)
      for (unsigned c = 0x80; c < 0xC0; ++c) {
        Bytes in{(unsigned char)a, (unsigned char)b, (unsigned char)c};
        if (decodesToUnspelledSpecial(in)) ++bad;
        if (a >= 0xF0) {
          // The low six bits of these bytes are those of NUL, '\', '.' and '/', the last bytes an
          // overlong form of them would have.
          for (unsigned d : {0x80u, 0x9Cu, 0xAEu, 0xAFu})
            if (decodesToUnspelledSpecial({(unsigned char)a, (unsigned char)b, (unsigned char)c, (unsigned char)d}))
              ++bad;
        }
      }
  EXPECT_EQ(bad, 0);
}

TEST(Utf, Utf8TruncatedSourceGivesOneAndConvertsNothingOfIt) {
  struct Case { Bytes in; size_t used; Units out; };
  // The unfinished sequence stays unread from its lead byte on, while what precedes it is
  // converted. Even FC, which would end as a replacement, is waited for until its sixth byte.
  const Case cases[] = {
      {{0xF0, 0x9F, 0x98}, 0, {}},
      {{0x41, 0xF0, 0x9F, 0x98}, 1, {0x41}},
      {{0xE2}, 0, {}},
      {{0x41, 0xE2, 0x82}, 1, {0x41}},
      {{0xFC, 0x80, 0x80, 0x80, 0x80}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.in.size());
    Units out;
    size_t used = 99;
    EXPECT_EQ(toUtf16(c.in, out, 8, &used), UTF_CONV_SOURCE_EXHAUSTED);
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Utf, Utf8TargetFullNeedsRoomForTheWholePair) {
  Units out;
  size_t used = 9;
  EXPECT_EQ(toUtf16({0xF0, 0x9F, 0x98, 0x80}, out, 1, &used), UTF_CONV_TARGET_FULL);
  EXPECT_EQ(used, 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(toUtf16({0x41, 0xC3, 0xA9}, out, 1, &used), UTF_CONV_TARGET_FULL);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(out, (Units{0x41}));
  // A replacement needs room like any other unit; without it the malformed bytes are not consumed.
  EXPECT_EQ(toUtf16({0xC0, 0xAF}, out, 0, &used), UTF_CONV_TARGET_FULL);
  EXPECT_EQ(used, 0u);
}

TEST(Utf, WellFormedTextRoundTrips) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 200; ++round) {
    Units in;
    int n = (int)(rng() % 20);
    for (int i = 0; i < n; ++i) {
      uint32_t cp;
      // Surrogate values are drawn again, since alone they would come back as replacements.
      do cp = rng() % 0x110000; while (cp >= 0xD800 && cp <= 0xDFFF);
      if (cp > 0xFFFF) {
        // For U+1F600 the offset is 0xF600: its upper bits 0x3D give D83D, its lower ten bits
        // 0x200 give DE00.
        in.push_back((WCHAR)(0xD800 + ((cp - 0x10000) >> 10)));
        in.push_back((WCHAR)(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        in.push_back((WCHAR)cp);
      }
    }
    Bytes mid;
    // One unit takes at most three bytes and a pair four, so three per unit suffice. The extra one
    // keeps the buffer non-empty when n is 0.
    ASSERT_EQ(toUtf8(in, mid, in.size() * 3 + 1), UTF_CONV_OK);
    Units back;
    ASSERT_EQ(toUtf16(mid, back, in.size() + 1), UTF_CONV_OK);
    EXPECT_EQ(back, in);
  }
}

}  // namespace
