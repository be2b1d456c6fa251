// Every layout is written out byte by byte here, from the verb layouts, and
// compared with what the builders make and what the readers take; then the
// client's operations run on a session over the scripted method.
#include "verbs_signon.h"
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "bxmem.h"
#include "commobj.h"
#include "desseam.h"
#include "errlog.h"
#include "hostfixture.h"
#include "mempool.h"
#include "nlseam.h"
#include "optblock.h"
#include "orva/host.h"
#include "osinfo.h"
#include "scriptcomm.h"
#include "sess.h"
#include "trace.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Joins the parts in order. The length bytes in the headers are written by hand and not computed
// here, so whoever adds or removes a byte in a golden verb must correct its header as well.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes zeros(size_t n) { return Bytes(n, 0); }
// Copies by length, because a text read from a verb has no terminator and points into the verb's
// own bytes.
std::string str(const vbText& t) { return std::string(t.ptr, t.len); }

// The year is split high byte first, as it travels: 2003 is 0x07D3, so year[0] is 0x07 and year[1]
// is 0xD3. The casts cut each value to a byte without a range check.
DateTime dt(int y, int mo, int d, int h, int mi, int s) {
  DateTime t;
  t.year[0] = (uint8_t)(y >> 8);
  t.year[1] = (uint8_t)y;
  t.mon = (uint8_t)mo;
  t.day = (uint8_t)d;
  t.hour = (uint8_t)h;
  t.min = (uint8_t)mi;
  t.sec = (uint8_t)s;
  return t;
}
// Compares raw bytes, so it relies on DateTime holding nothing but the fields that dt sets one by
// one.
bool same(const DateTime& a, const DateTime& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Runs one builder on a fresh buffer and returns just the bytes it reports as its verb. The build
// argument is a lambda that binds the verb's own parameters and leaves buffer, room and length to
// this helper. The default room of 512 exceeds the largest verb built here, a SignOnEResp of 29 +
// 125 = 154 bytes.
template <class Build>
Bytes built(Build build, uint32_t room = 512) {
  // The filler is not zero, so a reserved byte that a builder forgets to clear shows up as 0xEE in
  // the comparison with the golden bytes.
  std::vector<unsigned char> buf(room, 0xEE);
  uint32_t len = 0;
  int rc = build(buf.data(), room, &len);
  EXPECT_EQ(rc, 0);
  // After a failed build the result is empty, so the caller's comparison fails too and does not
  // look at filler.
  buf.resize(rc == 0 ? len : 0);
  return buf;
}

// ---- header-only verbs ----

TEST(SignOnCodec, HeaderOnlyVerbs) {
  // The short header is a two-byte length with the high byte first, the verb code and 0xA5. Here
  // the length is 4, the header itself, and the code is 0x1D.
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildIdentify(b, n, l); }),
            (Bytes{0x00, 0x04, 0x1D, 0xA5}));
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildPing(b, n, l); }),
            (Bytes{0x00, 0x04, 0x18, 0xA5}));
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildTimeQry(b, n, l); }),
            (Bytes{0x00, 0x04, 0xB6, 0xA5}));
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildSignOff(b, n, l); }),
            (Bytes{0x00, 0x04, 0x14, 0xA5}));
  // The extended header has a zero length and code 8 in the short positions. The real code follows
  // as four bytes, 0x00010002, then the total length as four bytes, 0x0C = 12.
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildGetClientInfo(b, n, l); }),
            (Bytes{0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0C}));

  // The Ping bytes are well formed, so the 136 from vbReadIdentify comes from the code alone.
  Bytes identify{0x00, 0x04, 0x1D, 0xA5}, ping{0x00, 0x04, 0x18, 0xA5};
  EXPECT_EQ(vbReadIdentify(identify.data(), identify.size()), 0);
  EXPECT_EQ(vbReadIdentify(ping.data(), ping.size()), 136);
  EXPECT_EQ(vbReadPing(ping.data(), ping.size()), 0);
  // The virtual server's 33-byte GetClientInfo: only the code counts.
  Bytes gci = cat({{0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x21}, zeros(21)});
  EXPECT_EQ(vbReadGetClientInfo(gci.data(), gci.size()), 0);
  // Three bytes cannot hold even the four-byte header, so the builder has to refuse.
  unsigned char small[3];
  uint32_t len = 99;
  EXPECT_EQ(vbBuildPing(small, sizeof small, &len), 136);
}

// ---- IdentifyResp ----

// The virtual server's answer: 75 bytes, code page 21, version 1.1.1.1.
const Bytes kVsIdentifyResp = cat({
    {0x00, 0x4B, 0x1E, 0xA5},
    {0x66, 0x15},
    {0x07, 0xD3, 0x05, 0x14, 0x0A, 0x1E, 0x00},  // 2003-05-20 10:30:00
    {0x00, 0x00, 0x00, 0x0E},                    // "Virtual Server" at 0
    {0x00, 0x0E, 0x00, 0x10},                    // "Virtual Platform" at 14
    {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01},
    {0x06, 0x21, 0x20, 0x00},
    zeros(12),  // capability bits 5, 6, 10, 15, 18
    text("Virtual Server"),
    text("Virtual Platform"),
});

// Reads and builds against the same hand-written bytes, so a layout mistake made alike in reader
// and builder still shows. The fixed part is 45 bytes and the texts follow it: 45 + 14 + 16 = 75,
// or 0x4B in the header. Text offsets count from the end of the fixed part, which is why the name
// is at 0 and the type at 14.
TEST(SignOnCodec, IdentifyRespBothWays) {
  ASSERT_EQ(kVsIdentifyResp.size(), 75u);
  vbIdentifyResp r;
  ASSERT_EQ(vbReadIdentifyResp(kVsIdentifyResp.data(), kVsIdentifyResp.size(), &r), 0);
  EXPECT_EQ(r.identifyByte, 102);
  EXPECT_EQ(r.codePage, 21);
  EXPECT_TRUE(same(r.serverDate, dt(2003, 5, 20, 10, 30, 0)));
  EXPECT_EQ(str(r.serverName), "Virtual Server");
  EXPECT_EQ(str(r.serverType), "Virtual Platform");
  EXPECT_EQ(r.version, 1);
  EXPECT_EQ(r.release, 1);
  EXPECT_EQ(r.level, 1);
  EXPECT_EQ(r.sublevel, 1);
  // Capability bits count from the high end of each byte. 0x06 in byte 0 gives bits 5 and 6, 0x21
  // in byte 1 gives 10 and 15, and 0x20 in byte 2 gives 18.
  EXPECT_EQ(r.caps[0], 0x06);
  EXPECT_EQ(r.caps[2], 0x20);

  vbIdentifyResp in{};
  in.identifyByte = 102;
  in.codePage = CP_ASCII;
  in.serverDate = dt(2003, 5, 20, 10, 30, 0);
  in.serverName = vbTextOf("Virtual Server");
  in.serverType = vbTextOf("Virtual Platform");
  in.version = in.release = in.level = in.sublevel = 1;
  in.caps[0] = 0x06;
  in.caps[1] = 0x21;
  in.caps[2] = 0x20;
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildIdentifyResp(b, n, &in, l); }),
            kVsIdentifyResp);
}

// This builder takes no code-page argument: the codePage field of the structure both travels in
// the verb and selects the conversion. The size is 45 + 2 + 1 = 48.
TEST(SignOnCodec, EbcdicServerTextsAreConverted) {
  vbIdentifyResp in{};
  in.codePage = CP_EBCDIC;
  in.serverName = vbTextOf("AB");
  in.serverType = vbTextOf("z");
  Bytes v = built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildIdentifyResp(b, n, &in, l); });
  ASSERT_EQ(v.size(), 48u);
  EXPECT_EQ(Bytes(v.begin() + 45, v.end()), (Bytes{0xC1, 0xC2, 0xA9}));
  vbIdentifyResp r;
  ASSERT_EQ(vbReadIdentifyResp(v.data(), v.size(), &r), 0);
  char name[8];
  // The reader hands the name back as it travelled, C1 C2, and vbTextCopy converts it with the
  // code page read from the same verb.
  vbTextCopy(r.serverName, r.codePage, name, sizeof name);
  EXPECT_STREQ(name, "AB");
}

// ---- SignOn ----

TEST(SignOnCodec, SignOnGoldenAndEmptyNodeReference) {
  vbSignOn in{};
  in.kind = SIGNON_KIND_NODE;
  in.platform = vbTextOf("WinNT");
  in.clientType = 4;
  in.signOnForm = 2;
  in.node = vbTextOf("node1");
  in.owner = vbTextOf("");
  in.signOnByte = 1;
  in.language = vbTextOf("AMENG");
  in.flag1 = 0x11;
  in.flag2 = 0x22;
  in.caps[0] = 0xDD;
  in.caps[1] = 0xF4;
  // The 42-byte fixed part and 15 bytes of text make 57, or 0x39. Each reference is a two-byte
  // offset and a two-byte length, and texts are packed without gaps. The empty owner takes no room
  // but still carries the running offset 10, the same one the language then uses. The node was
  // given in lower case and travels as NODE1.
  const Bytes golden = cat({
      {0x00, 0x39, 0x1A, 0xA5},
      {0x66},
      {0x00, 0x00, 0x00, 0x05},  // platform at 0
      {0x04, 0x02},
      {0x00, 0x05, 0x00, 0x05},  // node at 5
      {0x00, 0x0A, 0x00, 0x00},  // owner: empty, at 10
      {0x01},
      {0x00, 0x0A, 0x00, 0x05},  // language at 10
      {0x11, 0x22},
      {0xDD, 0xF4},
      zeros(14),
      text("WinNTNODE1AMENG"),
  });
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildSignOn(b, n, CP_ASCII, &in, l); }),
            golden);

  // The structure is left uninitialised on purpose of the check: what is compared below has to
  // have been set by the reader.
  vbSignOn r;
  ASSERT_EQ(vbReadSignOn(golden.data(), golden.size(), &r), 0);
  EXPECT_EQ(r.kind, 0x66);
  EXPECT_EQ(str(r.platform), "WinNT");
  EXPECT_EQ(str(r.node), "NODE1");
  EXPECT_EQ(r.owner.len, 0u);
  EXPECT_EQ(str(r.language), "AMENG");
  EXPECT_EQ(r.clientType, 4);
  EXPECT_EQ(r.flag2, 0x22);
  EXPECT_EQ(r.caps[1], 0xF4);

  // An empty node name: its reference points at the end of the platform name.
  in.node = vbTextOf("");
  // The node reference starts at byte 11, after the header (4), kind (1), platform reference (4),
  // client type (1) and sign-on form (1).
  Bytes v = built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildSignOn(b, n, CP_ASCII, &in, l); });
  EXPECT_EQ(Bytes(v.begin() + 11, v.begin() + 15), (Bytes{0x00, 0x05, 0x00, 0x00}));
}

TEST(SignOnCodec, SignOnEnhancedWithAndWithoutSecondIdentity) {
  vbSignOnEnhanced in{};
  in.version = 4;
  in.release = 1;
  in.level = 1;
  in.sublevel = 0;
  in.osVersion = vbTextOf("4.00");
  in.appKind = 1;
  in.signOnWord = 0x0102;
  // Without a second identity both its reference and its mark are zero. The reference is (0, 0)
  // and not (4, 0), unlike the empty owner in SignOn, which keeps the running offset. The length
  // is 33 + 4 = 37, or 0x25.
  const Bytes plain = cat({
      {0x00, 0x25, 0x1B, 0xA5},
      {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00},
      {0x00, 0x00, 0x00, 0x04},
      {0x01},
      {0x00, 0x00, 0x00, 0x00},
      {0x00, 0x00},
      {0x01, 0x02},
      zeros(8),
      text("4.00"),
  });
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) {
              return vbBuildSignOnEnhanced(b, n, CP_ASCII, &in, l);
            }),
            plain);
  in.hasSecondId = 1;
  in.secondId = vbTextOf("joe");
  // The second identity follows the version text, so its reference is offset 4, length 3. The mark
  // becomes 14 (0x0E), and the total 33 + 4 + 3 = 40, or 0x28.
  const Bytes two = cat({
      {0x00, 0x28, 0x1B, 0xA5},
      {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00},
      {0x00, 0x00, 0x00, 0x04},
      {0x01},
      {0x00, 0x04, 0x00, 0x03},
      {0x00, 0x0E},
      {0x01, 0x02},
      zeros(8),
      text("4.00JOE"),
  });
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) {
              return vbBuildSignOnEnhanced(b, n, CP_ASCII, &in, l);
            }),
            two);
  vbSignOnEnhanced r;
  ASSERT_EQ(vbReadSignOnEnhanced(two.data(), two.size(), &r), 0);
  EXPECT_TRUE(r.hasSecondId);
  EXPECT_EQ(str(r.secondId), "JOE");
  EXPECT_EQ(str(r.osVersion), "4.00");
  // The structure still holds the values of the verb with two identities, so this call also shows
  // that the reader clears hasSecondId when the mark is 0.
  ASSERT_EQ(vbReadSignOnEnhanced(plain.data(), plain.size(), &r), 0);
  EXPECT_FALSE(r.hasSecondId);
  EXPECT_EQ(r.signOnWord, 0x0102);
}

// ---- SignOnResp and SignOnEResp ----

TEST(SignOnCodec, SignOnRespMinimalAnswer) {
  // The fixed part alone: the text reference in bytes 4 to 7, the result in byte 8, single-byte
  // settings in 9 to 15, and the objects per transaction in 16 and 17, where 0x0028 is 40.
  const Bytes minimal{0x00, 0x12, 0x1C, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x02, 0x03, 0x03, 0x01, 0x02, 0x02, 0x00, 0x00, 0x28};
  vbSignOnResp r;
  ASSERT_EQ(vbReadSignOnResp(minimal.data(), minimal.size(), &r), 0);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.registration, 2);
  EXPECT_EQ(r.compression, 3);
  EXPECT_EQ(r.byte11, 3);
  EXPECT_EQ(r.byte12, 1);
  EXPECT_EQ(r.byte13, 2);
  EXPECT_EQ(r.byte14, 2);
  EXPECT_EQ(r.authentication, 0);
  EXPECT_EQ(r.objsPerTxn, 40);
  EXPECT_EQ(r.serverText.len, 0u);

  // Starts from the answer just read and changes two fields, so the built bytes may differ from
  // the minimal verb just in length, text reference, result and text. 18 + 5 = 23 gives 0x17, and
  // result 19 gives 0x13.
  vbSignOnResp in = r;
  in.serverText = vbTextOf("hello");
  in.result = 19;
  const Bytes withText{0x00, 0x17, 0x1C, 0xA5, 0x00, 0x00, 0x00, 0x05, 0x13, 0x02, 0x03, 0x03,
                       0x01, 0x02, 0x02, 0x00, 0x00, 0x28, 'h',  'e',  'l',  'l',  'o'};
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildSignOnResp(b, n, CP_ASCII, &in, l); }),
            withText);
}

// The 29 bytes are the header, the result (byte 4), the event vector's reference (5 to 8), the
// timeout in four bytes (0x3C = 60), band value, sign-on word, delta mode (byte 17) and eleven
// reserved zeros. Other tests patch and reuse these bytes, so a change of layout has to be carried
// there too.
const Bytes kEResp = cat({
    {0x00, 0x1D, 0x1F, 0xA5},
    {0x00},
    {0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x3C},
    {0x00, 0x05},
    {0x12, 0x34},
    {0x02},
    zeros(11),
});

TEST(SignOnCodec, SignOnERespShortAndExtended) {
  vbSignOnEResp r;
  ASSERT_EQ(vbReadSignOnEResp(kEResp.data(), kEResp.size(), &r), 0);
  EXPECT_EQ(r.commTimeout, 60u);
  EXPECT_EQ(r.bandValue, 5);
  EXPECT_EQ(r.signOnWord, 0x1234);
  EXPECT_EQ(r.deltaMode, 2);
  EXPECT_EQ(r.eventVector.len, 0u);

  vbSignOnEResp in = r;
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildSignOnEResp(b, n, &in, l); }),
            kEResp);

  // The same body behind an extended header.
  Bytes ext = cat({{0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x25},
                   Bytes(kEResp.begin() + 4, kEResp.end())});
  // The 12-byte header and the 25 body bytes make 37, or 0x25. The fields all sit 8 bytes later
  // than with the short header, and the reader must allow for that.
  ASSERT_EQ(vbReadSignOnEResp(ext.data(), ext.size(), &r), 0);
  EXPECT_EQ(r.commTimeout, 60u);
  EXPECT_EQ(r.deltaMode, 2);

  // An event vector of 125 bytes in the data area.
  Bytes vec(125, 0);
  vec[0] = 0x80;
  // The vbText borrows the bytes of vec, which therefore has to live until the verb is built.
  in.eventVector = vbText{(const char*)vec.data(), 125};
  Bytes v = built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildSignOnEResp(b, n, &in, l); });
  ASSERT_EQ(v.size(), 29u + 125u);
  EXPECT_EQ(Bytes(v.begin() + 5, v.begin() + 9), (Bytes{0x00, 0x00, 0x00, 0x7D}));
  // The data area starts right after the 29 fixed bytes, so byte 29 is the first byte of the
  // vector.
  EXPECT_EQ(v[29], 0x80);
}

// ---- authentication verbs ----

TEST(SignOnCodec, SignOnAuthAndEx) {
  Bytes data(16);
  for (int i = 0; i < 16; ++i) data[i] = (unsigned char)(0xA0 + i);
  // Header and reference take 8 bytes, so 16 bytes of data give a length of 24, or 0x18.
  const Bytes golden = cat({{0x00, 0x18, 0x16, 0xA5, 0x00, 0x00, 0x00, 0x10}, data});
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) {
              return vbBuildSignOnAuth(b, n, data.data(), 16, l);
            }),
            golden);
  vbText t;
  ASSERT_EQ(vbReadSignOnAuth(golden.data(), golden.size(), &t), 0);
  EXPECT_EQ(Bytes(t.ptr, t.ptr + t.len), data);
  unsigned char big[200];
  uint32_t len;
  // 65 is one more than the limit. The 200-byte buffer would hold the 73 bytes of such a verb, so
  // the refusal is about the data length and not about room.
  EXPECT_EQ(vbBuildSignOnAuth(big, sizeof big, big, 65, &len), 136);

  Bytes b2(8, 0x77);
  // The second block's offset is the first block's length, 16. The total is 32 + 16 + 8 = 56, or
  // 0x38.
  const Bytes ex = cat({{0x00, 0x38, 0x3A, 0xA5, 0x00, 0x00, 0x00, 0x10, 0x00, 0x10, 0x00, 0x08}, zeros(20), data, b2});
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) {
              return vbBuildSignOnAuthEx(b, n, data.data(), 16, b2.data(), 8, l);
            }),
            ex);
  vbText x1, x2;
  ASSERT_EQ(vbReadSignOnAuthEx(ex.data(), ex.size(), &x1, &x2), 0);
  EXPECT_EQ(Bytes(x1.ptr, x1.ptr + x1.len), data);
  EXPECT_EQ(Bytes(x2.ptr, x2.ptr + x2.len), b2);
  // Each block alone would be accepted. It is their sum, 129, that passes the limit of 128, while
  // the verb's 161 bytes would still fit the buffer.
  EXPECT_EQ(vbBuildSignOnAuthEx(big, sizeof big, big, 100, big, 29, &len), 136);
}

TEST(SignOnCodec, GetClientInfoResp) {
  // 37 fixed bytes and 8 of text make 45, or 0x2D. The version byte 1 is supplied by the builder,
  // which has no parameter for it.
  const Bytes golden = cat({{0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x2D},
                            {0x01},
                            {0x00, 0x00, 0x00, 0x08},
                            zeros(20),
                            text("SECRET12")});
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) {
              return vbBuildGetClientInfoResp(b, n, "SECRET12", 8, l);
            }),
            golden);
  uint8_t version = 0;
  vbText t;
  ASSERT_EQ(vbReadGetClientInfoResp(golden.data(), golden.size(), &version, &t), 0);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(str(t), "SECRET12");
  // The layout is written for the extended header: a short one is refused.
  Bytes shortForm = cat({{0x00, 0x25, 0x1C, 0xA5}, zeros(33)});
  EXPECT_EQ(vbReadGetClientInfoResp(shortForm.data(), shortForm.size(), &version, &t), 136);
}

TEST(SignOnCodec, AuthResultAndEx) {
  // A header of 4, a date of 7 and the result byte make 12. The date is a 29 February, which has
  // to pass through unchanged.
  const Bytes ar{0x00, 0x0C, 0x11, 0xA5, 0x07, 0xD4, 0x02, 0x1D, 0x17, 0x3B, 0x3A, 0x01};
  vbAuthResult in{dt(2004, 2, 29, 23, 59, 58), 1};
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildAuthResult(b, n, &in, l); }), ar);
  vbAuthResult r;
  ASSERT_EQ(vbReadAuthResult(ar.data(), ar.size(), &r), 0);
  EXPECT_TRUE(same(r.date, in.date));
  EXPECT_EQ(r.result, 1);

  // 44 fixed bytes and a block of 2 make 46, or 0x2E. Result 9 has no meaning of its own here: the
  // codec passes result bytes through as they are, and turning them into return codes is left to
  // cuAuthResultEx.
  const Bytes arx = cat({{0x00, 0x2E, 0x3B, 0xA5},
                         {0x07, 0xD4, 0x02, 0x1D, 0x17, 0x3B, 0x3A},
                         {0x07, 0xD5, 0x01, 0x01, 0x00, 0x00, 0x00},
                         {0x01, 0x09},
                         {0x00, 0x00, 0x00, 0x02},
                         zeros(20),
                         {0xBE, 0xEF}});
  vbAuthResultEx ix{};
  ix.date1 = dt(2004, 2, 29, 23, 59, 58);
  ix.date2 = dt(2005, 1, 1, 0, 0, 0);
  ix.result1 = 1;
  ix.result2 = 9;
  const unsigned char blk[2] = {0xBE, 0xEF};
  ix.block = vbText{(const char*)blk, 2};
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildAuthResultEx(b, n, &ix, l); }),
            arx);
  vbAuthResultEx rx;
  ASSERT_EQ(vbReadAuthResultEx(arx.data(), arx.size(), &rx), 0);
  EXPECT_EQ(rx.result1, 1);
  EXPECT_EQ(rx.result2, 9);
  EXPECT_TRUE(same(rx.date2, ix.date2));
  EXPECT_EQ(rx.block.len, 2u);
}

TEST(SignOnCodec, VerUpdAndTimeQryResp) {
  // The old password is at offset 0 with length 4 and the new one at 4 with length 6. With the 12
  // fixed bytes that makes 22, or 0x16. The codec places the bytes as given, so case, code page
  // and cipher have to be dealt with before.
  const Bytes vu = cat({{0x00, 0x16, 0xDA, 0xA5, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x06}, text("OLD1NEWPW1")});
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildVerUpd(b, n, "OLD1", 4, "NEWPW1", 6, l); }),
            vu);
  vbText o, nw;
  ASSERT_EQ(vbReadVerUpd(vu.data(), vu.size(), &o, &nw), 0);
  EXPECT_EQ(str(o), "OLD1");
  EXPECT_EQ(str(nw), "NEWPW1");
  // Without the old password: its reference is (0, 0).
  const Bytes only = cat({{0x00, 0x12, 0xDA, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06}, text("NEWPW1")});
  // A null pointer with length 0 is how a caller leaves the old password out. The new one then
  // starts the data area.
  EXPECT_EQ(built([](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildVerUpd(b, n, nullptr, 0, "NEWPW1", 6, l); }),
            only);

  const Bytes tr{0x00, 0x12, 0xB7, 0xA5, 0x07, 0xD3, 0x0C, 0x1F, 0x17, 0x00, 0x00,
                 0x07, 0xD4, 0x01, 0x01, 0x04, 0x00, 0x00};
  vbTimeQryResp t{dt(2003, 12, 31, 23, 0, 0), dt(2004, 1, 1, 4, 0, 0)};
  EXPECT_EQ(built([&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildTimeQryResp(b, n, &t, l); }), tr);
  vbTimeQryResp rt;
  ASSERT_EQ(vbReadTimeQryResp(tr.data(), tr.size(), &rt), 0);
  EXPECT_TRUE(same(rt.gmtDate, t.gmtDate));
}

// The password bytes of the verbs that carry one, from the layouts.
TEST(SignOnCodec, SecretSpansOfOutgoingVerbs) {
  // The expected spans are pairs of offset and length, counted from the start of the verb and not
  // from its data area.
  struct Case {
    const char* what;
    Bytes verb;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
  };
  // The references are relative to the data area, so the spans add the fixed part: 12 + 0 and 12 +
  // 4 for VerUpd, and 8 more behind the extended header, 20 and 24. For OpenReg only the first
  // text is a password, so "anyone" stays uncovered. The broken VerUpd has 18 bytes, hence (4,
  // 14). A bare header has nothing behind it to cover and gives no span.
  const Case cases[] = {
      {"VerUpd, old and new",
       cat({{0x00, 0x16, 0xDA, 0xA5, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x06}, text("OLD1NEWPW1")}),
       {{12, 4}, {16, 6}}},
      {"VerUpd, new only",
       cat({{0x00, 0x12, 0xDA, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06}, text("NEWPW1")}),
       {{12, 6}}},
      {"VerUpd, extended header",
       cat({{0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x00, 0xDA, 0x00, 0x00, 0x00, 0x1E},
            {0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x06}, text("OLD1NEWPW1")}),
       {{20, 4}, {24, 6}}},
      {"OpenReg",
       cat({{0x00, 0x18, 0xDD, 0xA5, 0x00, 0x00, 0x00, 0x06, 0x00, 0x06, 0x00, 0x06}, text("SECRETanyone")}),
       {{12, 6}}},
      {"GetClientInfoResp",
       cat({{0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x2D}, {0x01},
            {0x00, 0x00, 0x00, 0x08}, zeros(20), text("SECRET12")}),
       {{37, 8}}},
      {"VerUpd whose reference runs past the end: all after the header",
       cat({{0x00, 0x12, 0xDA, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40}, text("NEWPW1")}),
       {{4, 14}}},
      {"OpenReg cut inside its fixed part", Bytes{0x00, 0x08, 0xDD, 0xA5, 0x00, 0x00, 0x00, 0x04}, {{4, 4}}},
      {"another verb", cat({{0x00, 0x0A, 0x1A, 0xA5}, text("SECRET")}), {}},
      {"a header alone", Bytes{0x00, 0x04, 0xDA, 0xA5}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vbSpan out[VB_MAX_SECRET_SPANS];
    int n = vbSecretSpans(c.verb.data(), (uint32_t)c.verb.size(), out, VB_MAX_SECRET_SPANS);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (int i = 0; i < n; ++i) got.emplace_back(out[i].offset, out[i].length);
    // The order of the spans counts too: the old password comes before the new one.
    EXPECT_EQ(got, c.spans);
  }
  // Room for fewer spans than the verb has: everything after the header.
  const Bytes both = cases[0].verb;
  // With room for one span, reporting the old password alone would leave the new one readable in a
  // trace. The single span therefore covers 22 - 4 = 18 bytes.
  vbSpan one[1];
  ASSERT_EQ(vbSecretSpans(both.data(), (uint32_t)both.size(), one, 1), 1);
  EXPECT_EQ(one[0].offset, 4u);
  EXPECT_EQ(one[0].length, (uint32_t)both.size() - 4);
}

// ---- readers against malformed answers ----

TEST(SignOnCodec, MalformedAnswersAreRefused) {
  struct Case {
    const char* what;
    Bytes verb;
    int (*read)(const Bytes&);
  };
  // The lambdas capture nothing, so the unary plus in the table can turn each into the plain
  // function pointer that Case holds. Each one gives its reader the exact number of bytes that
  // arrived.
  auto identifyResp = [](const Bytes& v) {
    vbIdentifyResp r;
    return vbReadIdentifyResp(v.data(), v.size(), &r);
  };
  auto signOnResp = [](const Bytes& v) {
    vbSignOnResp r;
    return vbReadSignOnResp(v.data(), v.size(), &r);
  };
  auto eresp = [](const Bytes& v) {
    vbSignOnEResp r;
    return vbReadSignOnEResp(v.data(), v.size(), &r);
  };
  auto authEx = [](const Bytes& v) {
    vbText a, b;
    return vbReadSignOnAuthEx(v.data(), v.size(), &a, &b);
  };
  auto authResult = [](const Bytes& v) {
    vbAuthResult r;
    return vbReadAuthResult(v.data(), v.size(), &r);
  };
  auto timeResp = [](const Bytes& v) {
    vbTimeQryResp r;
    return vbReadTimeQryResp(v.data(), v.size(), &r);
  };
  Bytes nameTooLong = kVsIdentifyResp;
  nameTooLong[16] = 0x40;  // name length 64: past the verb
  Bytes typeOffsetHuge = kVsIdentifyResp;
  // This is the high byte of the type's offset, so the offset becomes 0xFF0E = 65294 while the
  // length stays a plausible 16.
  typeOffsetHuge[17] = 0xFF;
  Bytes cut(kVsIdentifyResp.begin(), kVsIdentifyResp.begin() + 40);
  cut[1] = 40;  // a verb whose fixed part stops at 40
  Bytes lengthLies = kVsIdentifyResp;
  lengthLies[1] = 0x60;  // claims 96 bytes, 75 arrived
  Bytes wrongCode = kVsIdentifyResp;
  // 0x1C is the code of SignOnResp. The rest is still a valid IdentifyResp, so the code alone must
  // cause the refusal.
  wrongCode[2] = 0x1C;
  Bytes eventVectorOut = kEResp;
  eventVectorOut[8] = 0x7D;  // 125 bytes of event vector that never came
  Bytes authExBlocks = cat({{0x00, 0x22, 0x3A, 0xA5, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x02}, zeros(20), {1, 2}});
  Bytes shortAuth{0x00, 0x0B, 0x11, 0xA5, 0, 0, 0, 0, 0, 0, 0};
  Bytes shortTime{0x00, 0x0B, 0xB7, 0xA5, 0, 0, 0, 0, 0, 0, 0};
  // The remaining cases miss by little. A SignOnResp of 17 bytes lacks one of its 18, and an
  // AuthResult of 11 lacks its twelfth. In the SignOnAuthEx the second block claims offset 1 and
  // length 2, ending at 3 where 2 bytes of data exist.
  Case cases[] = {
      {"name past the verb", nameTooLong, +identifyResp},
      {"type offset past the verb", typeOffsetHuge, +identifyResp},
      {"fixed part cut", cut, +identifyResp},
      {"length beyond what arrived", lengthLies, +identifyResp},
      {"other code", wrongCode, +identifyResp},
      {"SignOnResp of 17 bytes", Bytes{0x00, 0x11, 0x1C, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, +signOnResp},
      {"event vector past the verb", eventVectorOut, +eresp},
      {"second block past the verb", authExBlocks, +authEx},
      {"AuthResult without its result byte", shortAuth, +authResult},
      {"TimeQryResp cut", shortTime, +timeResp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly the bytes that arrived, on the heap, so that an overread shows.
    Bytes heap(c.verb);
    EXPECT_EQ(c.read(heap), 136);
  }
}

// ---- password encoding ----

// A stand-in cipher: XOR with key and chaining value, so that the test can
// see which of them were used (the real cipher is tested on its own).
struct FakeDes {
  // The object is just a heap int, so that callers get a non-null pointer to hold. Each one made
  // has to be given back through drop.
  static void* make() { return new int(0); }
  static void drop(void* p) { delete static_cast<int*>(p); }
  // XOR undoes itself, so the same routine enciphers and deciphers and mode can be ignored. The
  // chaining value is read but not advanced, and n need not be a multiple of 8, so a three-byte
  // password keeps its length.
  static int cipher(void*, int mode, const unsigned char* key, unsigned char* chain, unsigned char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) data[i] ^= (unsigned char)(key[i % 8] ^ chain[i % 8]);
    return 0;
  }
  // Folds the text into 8 bytes by XOR. The result depends on the exact bytes, so a password that
  // was not upper-cased or not converted gives another key.
  static int fromText(void*, const char* t, size_t n, unsigned char* key) {
    std::memset(key, 0, 8);
    for (size_t i = 0; i < n; ++i) key[i % 8] ^= (unsigned char)t[i];
    return 0;
  }
  static void random(void*, unsigned char* key) { std::memset(key, 0x42, 8); }
};
// The entries are positional and have to stay in the order of the members of desSeamOps.
const desSeamOps kFakeDes{FakeDes::make, FakeDes::drop, FakeDes::cipher, FakeDes::fromText, FakeDes::random};

// Installs the XOR cipher for each test and takes it out again afterwards, since the seam is
// shared by the whole process and would otherwise leak into the next test.
class SignOnPasswords : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    desSeamInstall(&kFakeDes);
  }
  void TearDown() override {
    desSeamInstall(nullptr);
    HostTest::TearDown();
  }
};

TEST_F(SignOnPasswords, EncodeUpperCasesConvertsAndEnciphers) {
  const unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char work[64];
  uint32_t len = 0;
  void* des = desSeamNew();
  ASSERT_EQ(vbEncodeVerUpdPassword(des, "abc", CP_ASCII, 0, key, work, &len), 0);
  EXPECT_EQ(Bytes(work, work + len), text("ABC"));
  ASSERT_EQ(vbEncodeVerUpdPassword(des, "abc", CP_EBCDIC, 0, key, work, &len), 0);
  EXPECT_EQ(Bytes(work, work + len), (Bytes{0xC1, 0xC2, 0xC3}));
  // With variant 1 the cipher works on the converted bytes in the same work area: the first byte
  // is 0x41 ^ 0x01 ^ cuVerUpdChain[0]. Key and chaining value both enter, so leaving out either
  // one would show.
  ASSERT_EQ(vbEncodeVerUpdPassword(des, "abc", CP_ASCII, 1, key, work, &len), 0);
  Bytes expect{(unsigned char)('A' ^ 1 ^ cuVerUpdChain[0]), (unsigned char)('B' ^ 2 ^ cuVerUpdChain[1]),
               (unsigned char)('C' ^ 3 ^ cuVerUpdChain[2])};
  EXPECT_EQ(Bytes(work, work + len), expect);

  // The limits from both sides: lengths 0 and 65 are refused, while 64 is accepted and fills the
  // work area to its last byte.
  EXPECT_EQ(vbEncodeVerUpdPassword(des, "", CP_ASCII, 0, key, work, &len), RC_PASSWORD_LENGTH);
  EXPECT_EQ(vbEncodeVerUpdPassword(des, std::string(65, 'x').c_str(), CP_ASCII, 0, key, work, &len),
            RC_PASSWORD_LENGTH);
  ASSERT_EQ(vbEncodeVerUpdPassword(des, std::string(64, 'x').c_str(), CP_ASCII, 0, key, work, &len), 0);
  EXPECT_EQ(len, 64u);
  desSeamDelete(des);

  // The receiving end undoes it.
  des = desSeamNew();
  ASSERT_EQ(vbEncodeVerUpdPassword(des, "pw9", CP_EBCDIC, 1, key, work, &len), 0);
  desSeamDelete(des);
  char out[65];
  // No cipher object is passed, because the decoding side makes its own, and the encoder's has
  // already been deleted. The 65 bytes of out hold the longest password and its terminator.
  ASSERT_EQ(vbDecodeVerUpdPassword(vbText{(const char*)work, len}, CP_EBCDIC, 1, key, out, sizeof out), 0);
  EXPECT_STREQ(out, "PW9");
  std::string tooLong(65, 'x');
  // The receiving end answers 136 for a password that is too long, where the sending end answers
  // 113.
  EXPECT_EQ(vbDecodeVerUpdPassword(vbText{tooLong.data(), 65}, CP_ASCII, 0, key, out, sizeof out), 136);
}

TEST_F(SignOnPasswords, HandshakeKeyFromTheUpperCasedPassword) {
  unsigned char k1[8], k2[8];
  ASSERT_EQ(cuDeriveHandshakeKey("secret", CP_ASCII, k1), 0);
  ASSERT_EQ(cuDeriveHandshakeKey("SECRET", CP_ASCII, k2), 0);
  EXPECT_EQ(0, std::memcmp(k1, k2, 8));
  // The same password gives another key in the other code page, because the conversion comes
  // before the key derivation. Client and server therefore have to agree on the server code page
  // before either derives the key.
  ASSERT_EQ(cuDeriveHandshakeKey("SECRET", CP_EBCDIC, k2), 0);
  EXPECT_NE(0, std::memcmp(k1, k2, 8));
  EXPECT_EQ(cuDeriveHandshakeKey("", CP_ASCII, k1), 109);
  // No cipher installed is not a short memory.
  desSeamInstall(nullptr);
  EXPECT_EQ(cuDeriveHandshakeKey("secret", CP_ASCII, k1), RC_SEAM_DES);
  char out[65];
  EXPECT_EQ(vbDecodeVerUpdPassword(vbText{"PW", 2}, CP_ASCII, 1, k1, out, sizeof out), RC_SEAM_DES);
  EXPECT_EQ(vbDecodeVerUpdPassword(vbText{"PW", 2}, CP_ASCII, 0, k1, out, sizeof out), 0) << "no cipher needed";
  EXPECT_STREQ(out, "PW");
}

// ==== client operations on a session ====

const std::map<unsigned, const char*> kFormats = {
    {20411, "%d"}, {20412, "%d"}, {20417, "%d"}, {20423, "%d"}, {20431, "%d"}, {20436, "%d"},
};
// Writes "#number " and then the arguments, where kFormats knows their types. Message 20417 with
// argument 24 becomes "#20417 24", which is what the tests look for in the log. A number that is
// not in the table gets no arguments, so a new message needs an entry before its value can be
// checked.
int testFormat(char* buf, int size, unsigned num, va_list ap) {
  auto it = kFormats.find(num);
  int n = std::snprintf(buf, (size_t)size, "#%u ", num);
  if (it != kFormats.end()) n += std::vsnprintf(buf + n, (size_t)(size - n), it->second, ap);
  return n;
}
int testPrint(unsigned, va_list) { return 0; }
std::vector<std::string> gLog;
// The sink is a plain function without a context pointer, so the lines go to a global that SetUp
// empties.
int logSink(const char* t) {
  gLog.push_back(t);
  return 0;
}
// Looks for a piece of text in the lines logged since gLog was last cleared. Tests that repeat a
// message clear it themselves between cases.
bool logged(const std::string& piece) {
  for (const std::string& l : gLog)
    if (l.find(piece) != std::string::npos) return true;
  return false;
}

// Builds from a range and not from a C string, so the zero bytes that fill these verbs are kept.
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Gives each test an open session whose traffic runs over a scripted channel: answers are queued
// in sc_.input and the bytes sent are collected in sc_. Answers have to be queued before the
// operation that reads them, since it runs to its end in one call.
class SignOnClient : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
    // These flags are global to the process. One test below sets a test flag and does not take it
    // back, so it is this clearing that keeps it from shifting dates elsewhere.
    std::memset(traceFlags, 0, sizeof traceFlags);
    std::memset(testFlags, 0, sizeof testFlags);
    gLog.clear();
    nlSeamInstall(testFormat, testPrint);
    logMsgSetSink(logSink);
    desSeamInstall(&kFakeDes);
    options_ = std::make_unique<optionBlock>();
    s_ = new_SessObj(options_.get());
    ASSERT_NE(s_, nullptr);
    // The scripted method is chosen and the script attached before sessInit and sessOpen, so the
    // session already opens over the script.
    s_->sessSetUShort(s_, SA_COMMMETHOD, COMM_SCRIPTED);
    scriptCommAttach(s_->sessGetCommObj(s_), &sc_);
    ASSERT_EQ(s_->sessInit(s_), 0);
    ASSERT_EQ(s_->sessOpen(s_), 0);
  }
  void TearDown() override {
    // The session goes first, while the seams, the option objects and the memory pools it was
    // created with still exist. The rest is taken down after it.
    delete_SessObj(s_);
    if (optObj_) {
      optSetProcessOptionObject(nullptr);
      delete_OptionObject(optObj_);
    }
    desSeamInstall(nullptr);
    logMsgSetSink(nullptr);
    nlSeamInstall(nullptr, nullptr);
    mpTerm();
    bxmemTerm();
    HostTest::TearDown();
  }
  // The engine's client type, through a process option object.
  void engineType(int ct) {
    optObj_ = new_OptionObject(ct, nullptr);
    ASSERT_NE(optObj_, nullptr);
    optSetProcessOptionObject(optObj_);
  }
  // The bytes the client sent since the last call (reads flush first).
  std::string sent() {
    // Sent bytes may still be waiting in the session's buffer, so without the flush they would be
    // missing from the result.
    s_->sessFlushVerb(s_);
    return sc_.takeSent();
  }
  // Appends, so several answers can be queued and are read in the order given.
  void answer(const Bytes& verb) { sc_.input += S(verb); }
  void caps(std::initializer_list<int> bits) {
    unsigned char v[16] = {};
    // Bit 0 is the highest bit of byte 0: capability 10 goes to byte 1 as 0x80 >> 2 = 0x20. The
    // whole vector is replaced, so caps({}) withdraws what an earlier call granted.
    for (int b : bits) v[b / 8] |= (unsigned char)(0x80 >> (b % 8));
    s_->sessSetServerCaps(s_, v);
  }

  std::unique_ptr<optionBlock> options_;
  optionObject* optObj_ = nullptr;
  scriptComm sc_;
  sess* s_ = nullptr;
};

TEST_F(SignOnClient, IdentifyAndItsAnswer) {
  ASSERT_EQ(cuIdentify(s_), 0);
  EXPECT_EQ(sent(), S({0x00, 0x04, 0x1D, 0xA5}));
  answer(kVsIdentifyResp);
  ASSERT_EQ(cuIdentifyResp(s_), 0);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_IDENTIFYBYTE), 102);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_SERVERCP), 21);
  DateTime d;
  EXPECT_TRUE(same(*s_->sessGetDate(&d, s_, SA_SERVERDATE), dt(2003, 5, 20, 10, 30, 0)));
  EXPECT_STREQ(s_->sessGetStr(s_, SA_SERVERNAME), "Virtual Server");
  EXPECT_STREQ(s_->sessGetStr(s_, SA_SERVERTYPE), "Virtual Platform");
  uint16_t v, r, l, sl;
  s_->sessGetServerVersion(s_, &v, &r, &l, &sl);
  // Four components of 1 each.
  EXPECT_EQ(v + r + l + sl, 4);
  for (int bit : {5, 6, 10, 15, 18}) EXPECT_EQ(s_->sessServerSupports(s_, bit), 1) << bit;
  EXPECT_EQ(s_->sessServerSupports(s_, 7), 0);

  // The test flag BUMPDAYS shifts the server's date.
  testFlags[TF_BUMPDAYS] = {1, 12};
  answer(kVsIdentifyResp);
  ASSERT_EQ(cuIdentifyResp(s_), 0);
  // 20 May plus 12 days is 1 June, so the shift has to carry into the next month. The time of day
  // stays.
  EXPECT_TRUE(same(*s_->sessGetDate(&d, s_, SA_SERVERDATE), dt(2003, 6, 1, 10, 30, 0)));
}

TEST_F(SignOnClient, IdentifyRespFromAnEbcdicServer) {
  // Byte 5, 0x16 = 22, announces EBCDIC for the texts of this same verb, so the session has to use
  // the code page it has just read. The length is 45 + 3 + 2 = 50, or 0x32.
  Bytes v = cat({{0x00, 0x32, 0x1E, 0xA5, 0x00, 0x16},
                 zeros(7),
                 {0x00, 0x00, 0x00, 0x03, 0x00, 0x03, 0x00, 0x02},
                 zeros(24),
                 {0xE2, 0xD9, 0xE5, 0xD4, 0xE5}});  // "SRV", "MV"
  answer(v);
  ASSERT_EQ(cuIdentifyResp(s_), 0);
  EXPECT_STREQ(s_->sessGetStr(s_, SA_SERVERNAME), "SRV");
  EXPECT_STREQ(s_->sessGetStr(s_, SA_SERVERTYPE), "MV");
  EXPECT_EQ(s_->sessGetUChar(s_, SA_SERVERCP), 22);
}

TEST_F(SignOnClient, UnexpectedAndMalformedAnswers) {
  answer({0x00, 0x04, 0x18, 0xA5});
  EXPECT_EQ(cuIdentifyResp(s_), 136);
  // The message names the code that did arrive: 0x18 is 24.
  EXPECT_TRUE(logged("#20417 24"));
  // Still connected: a wrong verb is the caller's to judge.
  EXPECT_EQ(s_->sessIsSignedOn(s_), 1);
  Bytes bad = kVsIdentifyResp;
  bad[20] = 0x40;  // server type 64 bytes long: past the verb
  answer(bad);
  EXPECT_EQ(cuIdentifyResp(s_), 136);
  // The name's own reference was good and just the type's was wrong. The attribute is still empty,
  // so nothing is stored before the whole verb has been checked.
  EXPECT_STREQ(s_->sessGetStr(s_, SA_SERVERNAME), "");
  // A receive failure is returned as it is.
  EXPECT_EQ(cuIdentifyResp(s_), -50);
}

TEST_F(SignOnClient, PingRoundTrip) {
  // The answer is queued first because cuPing sends and then reads within the one call.
  answer({0x00, 0x04, 0x18, 0xA5});
  EXPECT_EQ(cuPing(s_), 0);
  EXPECT_EQ(sent(), S({0x00, 0x04, 0x18, 0xA5}));
  // A well-formed verb with code 0x13 = 19, which is not the answer to a Ping.
  answer({0x00, 0x06, 0x13, 0xA5, 0x01, 0x00});
  EXPECT_EQ(cuPing(s_), 136);
  EXPECT_TRUE(logged("#20423 19"));
}

TEST_F(SignOnClient, SignOnFromTheSessionAttributes) {
  s_->sessSetSignOnParms(s_, "srv", 1500, "node1", COMM_SCRIPTED, 1, "AMENG");
  s_->sessSetSignOnBytes(s_, 0x11, 0x22, 1);
  s_->sessSetStr(s_, SA_OWNER, "someone");
  ASSERT_EQ(cuSignOn(s_), 0);
  const Bytes golden = cat({
      {0x00, 0x39, 0x1A, 0xA5, 0x66},
      {0x00, 0x00, 0x00, 0x05},
      {0x04, 0x02},
      {0x00, 0x05, 0x00, 0x05},
      {0x00, 0x0A, 0x00, 0x00},
      {0x01},
      {0x00, 0x0A, 0x00, 0x05},
      {0x11, 0x22},
      {0xDD, 0xF4},
      zeros(14),
      text("WinNTNODE1AMENG"),
  });
  EXPECT_EQ(sent(), S(golden));
  // The owner goes only for an API client; otherwise it is emptied.
  EXPECT_STREQ(s_->sessGetStr(s_, SA_OWNER), "");

  // Large buffers off: bit 7 is cleared in the verb only.
  s_->sessSetULong(s_, SA_LARGEBUFFERS, 0);
  ASSERT_EQ(cuSignOn(s_), 0);
  std::string v = sent();
  // The capability vector starts at byte 26. Bit 7 is the lowest bit of its first byte, so 0xDD
  // becomes 0xDC. The attribute keeps 0xDD, so turning large buffers on again needs no repair.
  EXPECT_EQ((unsigned char)v[26], 0xDC);
  EXPECT_EQ((unsigned char)s_->sessGetStr(s_, SA_CLIENTCAPS)[0], 0xDD);

  // The administrator form: 0x67, and the flags are not sent.
  s_->sessSetUChar(s_, SA_SIGNONFORM, 1);
  ASSERT_EQ(cuSignOn(s_), 0);
  v = sent();
  // Byte 4 is the kind, byte 10 the sign-on form, and bytes 24 and 25 the two flags, which were
  // 0x11 and 0x22 in the node form.
  EXPECT_EQ((unsigned char)v[4], 0x67);
  EXPECT_EQ(v[10], 1);
  EXPECT_EQ(v[24], 0);
  EXPECT_EQ(v[25], 0);
}

TEST_F(SignOnClient, SignOnOwnerOfAnApiClientAndEbcdic) {
  engineType(ctCLAPI);
  s_->sessSetSignOnParms(s_, "srv", 1500, "n1", COMM_SCRIPTED, 1, "");
  s_->sessSetStr(s_, SA_OWNER, "Ab");
  s_->sessSetUChar(s_, SA_SERVERCP, CP_EBCDIC);
  ASSERT_EQ(cuSignOn(s_), 0);
  std::string v = sent();
  ASSERT_EQ(v.size(), 42u + 5 + 2 + 2);
  // The owner's reference: offset 7, after "WinNT" (5) and "N1" (2), with length 2. The language
  // is empty, so the owner ends the verb.
  EXPECT_EQ(v.substr(15, 4), S({0x00, 0x07, 0x00, 0x02}));
  // "WinNT", "N1" upper-cased, "Ab" as it is, all in the server's code page.
  EXPECT_EQ(v.substr(42), S({0xE6, 0x89, 0x95, 0xD5, 0xE3, 0xD5, 0xF1, 0xC1, 0x82}));
  EXPECT_STREQ(s_->sessGetStr(s_, SA_OWNER), "Ab");
}

TEST_F(SignOnClient, SignOnEnhancedVersionTextAndSecondIdentity) {
  s_->sessSetUShort(s_, SA_SIGNONWORD, 0x0203);
  ASSERT_EQ(cuSignOnEhanched(s_), 0);
  const Bytes plain = cat({{0x00, 0x25, 0x1B, 0xA5, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00},
                           {0x00, 0x00, 0x00, 0x04, 0x01},
                           zeros(6),
                           {0x02, 0x03},
                           zeros(8),
                           text("4.00")});
  EXPECT_EQ(sent(), S(plain));

  // Two identities: password sign-on, server capability 10, a second id.
  s_->sessSetULong(s_, SA_PSWDAUTH, 1);
  caps({10});
  s_->sessSetUChar(s_, SA_SECONDIDSTATE, 2);
  s_->sessSetStr(s_, SA_SECONDID, "user7");
  ASSERT_EQ(cuSignOnEhanched(s_), 0);
  std::string v = sent();
  // Byte 17 is where the second identity's reference starts: offset 4, length 5, followed by the
  // mark 14.
  EXPECT_EQ(v.substr(17, 6), S({0x00, 0x04, 0x00, 0x05, 0x00, 0x0E}));
  EXPECT_EQ(v.substr(33), "4.00USER7");
  // Without capability 10 the second identity stays home.
  caps({});
  ASSERT_EQ(cuSignOnEhanched(s_), 0);
  // 33 fixed bytes and "4.00", the same size as the plain form, although the second identity is
  // still set in the session.
  EXPECT_EQ(sent().size(), 37u);
}

TEST_F(SignOnClient, SignOnEnhancedApplicationKind) {
  struct Case {
    const char* os;
    int engine;
    const char* text;
    int kind;
  } cases[] = {{"2000", ctCLAPI, "5.00", 3}, {"nt4", ctCLSpaceMGT, "4.00", 2}, {"98", ctCLBackup, "4.10", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    hostSetOs(c.os, "workstation");
    // The system information has to be reset after each change of the host's system, and again at
    // the end, where nt4 is put back because other tests expect "WinNT" and "4.00".
    psOsInfoReset();
    // From the second case on, the option object of the case before is still installed. It has to
    // go before engineType overwrites the pointer.
    if (optObj_) {
      optSetProcessOptionObject(nullptr);
      delete_OptionObject(optObj_);
    }
    engineType(c.engine);
    ASSERT_EQ(cuSignOnEhanched(s_), 0);
    std::string v = sent();
    EXPECT_EQ(v[16], c.kind);
    EXPECT_EQ(v.substr(33), c.text);
  }
  hostSetOs("nt4", "workstation");
  psOsInfoReset();
}

TEST_F(SignOnClient, SignOnRespStoresTheServerAnswer) {
  answer({0x00, 0x15, 0x1C, 0xA5, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x02, 0x03, 0x01, 0x02, 0x02, 0x01, 0x00, 0x28,
          'h', 'e', 'y'});
  ASSERT_EQ(cuSignOnResp(s_), 0);
  EXPECT_STREQ(s_->sessGetStr(s_, SA_SIGNONRESPTEXT), "hey");
  EXPECT_EQ(s_->sessGetUChar(s_, SA_REGISTRATION), 1);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_COMPRESSION), 2);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_RESP11), 3);
  // These attribute names follow the attribute numbers and not the byte positions: SA_RESP13 comes
  // from byte 12, SA_RESP14 from byte 13 and SA_RESP15 from byte 14.
  EXPECT_EQ(s_->sessGetUChar(s_, SA_RESP13), 1);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_RESP14), 2);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_RESP15), 2);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_AUTHENTICATION), 1);
  EXPECT_EQ(s_->sessGetUShort(s_, SA_OBJSPERTXN), 40);
}

TEST_F(SignOnClient, SignOnResultCodes) {
  // A refusal r is returned as r + 50: 2 gives 52 and 11 gives 61. Result 19 is special. With
  // SA_SECONDARY 0 the call succeeds and sets SA_RESULT19, and with SA_SECONDARY 1 it is an
  // ordinary refusal, 19 + 50 = 69.
  struct Case {
    uint8_t result;
    uint32_t secondary;
    int rc;
    uint32_t result19;
  } cases[] = {{0, 0, 0, 0}, {19, 0, 0, 1}, {19, 1, 69, 0}, {2, 0, 52, 0}, {3, 0, 53, 0}, {11, 0, 61, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE((int)c.result);
    s_->sessSetULong(s_, SA_SECONDARY, c.secondary);
    // Cleared for each case, or the mark set by the second case would still be there in the ones
    // after it.
    s_->sessSetULong(s_, SA_RESULT19, 0);
    gLog.clear();
    answer({0x00, 0x12, 0x1C, 0xA5, 0x00, 0x00, 0x00, 0x00, c.result, 0x02, 0x03, 0x03, 0x01, 0x02, 0x02, 0x00,
            0x00, 0x28});
    EXPECT_EQ(cuSignOnResp(s_), c.rc);
    EXPECT_EQ(s_->sessGetULong(s_, SA_RESULT19), c.result19);
    if (c.rc > 0) {
      EXPECT_TRUE(logged("#20436 " + std::to_string(c.rc)));
    }
    if (c.result19) {
      // Byte 8 is the result in the session's verb buffer. It is zeroed along with the mark, so
      // later code that looks at the buffer sees an accepted sign-on.
      EXPECT_EQ(s_->sessGetVerbBuffer(s_)[8], 0);
    }
  }
  s_->sessSetULong(s_, SA_SECONDARY, 0);
  answer({0x00, 0x04, 0x18, 0xA5});
  EXPECT_EQ(cuSignOnResp(s_), 136);
  EXPECT_TRUE(logged("#20431 24"));
}

TEST_F(SignOnClient, SignOnERespTimeoutDeltaBandAndEvents) {
  caps({10});
  answer(kEResp);
  ASSERT_EQ(cuSignOnEResp(s_), 0);
  EXPECT_EQ(s_->sessGetLong(s_, SA_COMMTIMEOUT), 60);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_DELTAMODE), 2);
  EXPECT_EQ(s_->sessGetUShort(s_, SA_BANDVALUE), 5);
  EXPECT_EQ(s_->sessGetUShort(s_, SA_SIGNONWORD), 0x1234);

  // Without capability 10 band and word are not read; an event vector of
  // 125 bytes enables its messages; the extended header is accepted.
  caps({});
  s_->sessSetUShort(s_, SA_BANDVALUE, 0);
  s_->sessSetUShort(s_, SA_SIGNONWORD, 0);
  Bytes vec(125, 0);
  vec[112] = 0x80;  // message 14896
  // Result 3 makes the call return 53, yet the timeout 0x1E = 30, the delta mode 1 and the event
  // vector are stored all the same, as the checks below show. Band value and sign-on word are
  // present in the bytes but must be passed over without capability 10.
  Bytes body = cat({{0x03, 0x00, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x05, 0x12, 0x34, 0x01}, zeros(11),
                    vec});
  // 12 + 25 + 125 = 162, which still fits the single length byte written here.
  answer(cat({{0x00, 0x00, 0x08, 0xA5, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, (unsigned char)(12 + body.size())},
              body}));
  EXPECT_EQ(cuSignOnEResp(s_), 53);
  EXPECT_EQ(s_->sessGetUShort(s_, SA_BANDVALUE), 0);
  EXPECT_EQ(s_->sessGetUShort(s_, SA_SIGNONWORD), 0);
  EXPECT_EQ(s_->sessGetLong(s_, SA_COMMTIMEOUT), 30);
  EXPECT_EQ(s_->sessGetUChar(s_, SA_DELTAMODE), 1);
  // The bit set is number 112 * 8 = 896 of the vector. The message just below it belongs to the
  // byte before and stays off.
  EXPECT_EQ(s_->sessIsMsgEnabled(s_, 14896), 1);
  EXPECT_EQ(s_->sessIsMsgEnabled(s_, 14895), 0);
}

TEST_F(SignOnClient, SignOnAuthVerbsAndTheirLimits) {
  Bytes data(16, 0x5A);
  ASSERT_EQ(cuSignOnAuth(s_, data.data(), 16), 0);
  EXPECT_EQ(sent(), S(cat({{0x00, 0x18, 0x16, 0xA5, 0x00, 0x00, 0x00, 0x10}, data})));
  Bytes big(200, 1);
  EXPECT_EQ(cuSignOnAuth(s_, big.data(), 65), 136);
  EXPECT_EQ(cuSignOnAuthEx(s_, big.data(), 100, big.data(), 29), 136);
  // Both calls were refused before a byte reached the channel, so an oversized block leaves the
  // conversation as it was.
  EXPECT_EQ(sent(), "");
  // An empty first block may be a null pointer. The second block then starts the data area at
  // offset 0, and the length is 32 + 16 = 48, or 0x30.
  ASSERT_EQ(cuSignOnAuthEx(s_, nullptr, 0, data.data(), 16), 0);
  EXPECT_EQ(sent(), S(cat({{0x00, 0x30, 0x3A, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}, zeros(20), data})));
}

const Bytes kGetClientInfo{0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0C};
// Builds a server's SignOnAuthEx by hand, with the second block placed right behind the first. The
// high length byte is fixed at zero, so the two blocks together may not exceed 223 bytes.
Bytes authExAnswer(const Bytes& b1, const Bytes& b2) {
  return cat({{0x00, (unsigned char)(32 + b1.size() + b2.size()), 0x3A, 0xA5, 0x00, 0x00, 0x00,
               (unsigned char)b1.size(), 0x00, (unsigned char)b1.size(), 0x00, (unsigned char)b2.size()},
              zeros(20), b1, b2});
}

TEST_F(SignOnClient, GetSignOnAuthAnswersOneGetClientInfoOnTheInProcessChannel) {
  s_->sessSetPassword(s_, "pw1");
  // Changes just the method number that the session reports. The bytes still travel over the
  // script attached in SetUp.
  s_->sessSetUShort(s_, SA_COMMMETHOD, COMM_METHOD_QVTEM);
  Bytes a1(16, 0x11), a2(16, 0x22);
  answer(kGetClientInfo);
  answer(authExAnswer(a1, a2));
  unsigned char b1[16], b2[16];
  uint32_t l1 = sizeof b1, l2 = sizeof b2;
  ASSERT_EQ(cuGetSignOnAuth(s_, b1, &l1, b2, &l2), 0);
  EXPECT_EQ(Bytes(b1, b1 + l1), a1);
  EXPECT_EQ(Bytes(b2, b2 + l2), a2);
  // The session password goes out upper-cased. The length is 37 + 3 = 40, or 0x28.
  EXPECT_EQ(sent(), S(cat({{0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x28},
                           {0x01, 0x00, 0x00, 0x00, 0x03},
                           zeros(20),
                           text("PW1")})));
  // A second GetClientInfo is out of sequence.
  answer(kGetClientInfo);
  answer(kGetClientInfo);
  // The lengths are room on entry and size on return, so they have to be set again before each
  // call.
  l1 = l2 = 16;
  EXPECT_EQ(cuGetSignOnAuth(s_, b1, &l1, b2, &l2), 136);
  EXPECT_TRUE(logged("cuGetSignOnAuth: Out of sequence verb received. Verb # 2: "));
}

TEST_F(SignOnClient, GetClientInfoFromTheNetworkGetsNoPassword) {
  s_->sessSetPassword(s_, "pw1");
  // The session still has the scripted method here, so even the first GetClientInfo is refused and
  // no password leaves the client.
  answer(kGetClientInfo);
  unsigned char b1[16], b2[16];
  uint32_t l1 = 16, l2 = 16;
  EXPECT_EQ(cuGetSignOnAuth(s_, b1, &l1, b2, &l2), 136);
  EXPECT_EQ(sent(), "");
}

TEST_F(SignOnClient, GetSignOnAuthBoundsTheCallersBuffers) {
  // 17 bytes for a room of 16: the call has to refuse, since copying would run over b1 by one
  // byte.
  answer(authExAnswer(Bytes(17, 1), Bytes(8, 2)));
  unsigned char b1[16], b2[16];
  uint32_t l1 = 16, l2 = 16;
  EXPECT_EQ(cuGetSignOnAuth(s_, b1, &l1, b2, &l2), 136);
  answer(authExAnswer(Bytes(16, 1), Bytes(8, 2)));
  l1 = l2 = 16;
  ASSERT_EQ(cuGetSignOnAuth(s_, b1, &l1, b2, &l2), 0);
  EXPECT_EQ(l1, 16u);
  EXPECT_EQ(l2, 8u);
}

TEST_F(SignOnClient, AuthResultByClientType) {
  struct Case {
    uint8_t result;
    uint8_t clientType;
    // Results 3 and 4 become 52 and 61 for client types 6 and 7. For types 4 and 5 the same
    // results give the general refusal 137, and so does the unknown result 0.
    int rc;
  } cases[] = {{1, 4, 0}, {3, 6, 52}, {4, 7, 61}, {3, 7, 52}, {4, 6, 61}, {3, 4, 137}, {4, 5, 137}, {0, 6, 137}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + "/" + std::to_string(c.clientType));
    s_->sessSetUChar(s_, SA_CLIENTTYPE, c.clientType);
    answer({0x00, 0x0C, 0x11, 0xA5, 0x07, 0xD4, 0x02, 0x1D, 0x17, 0x3B, 0x3A, c.result});
    DateTime d{};
    EXPECT_EQ(cuAuthResult(s_, &d), c.rc);
    if (c.rc == 0) {
      EXPECT_TRUE(same(d, dt(2004, 2, 29, 23, 59, 58)));
    }
  }
  answer({0x00, 0x04, 0x18, 0xA5});
  DateTime d;
  EXPECT_EQ(cuAuthResult(s_, &d), 136);
  EXPECT_TRUE(logged("#20411 24"));
}

// The server's AuthResultEx with fixed dates in 2004 and 2005, different so that a mix-up of the
// two shows. The optional block follows the 44 fixed bytes at offset 0 of the data area.
Bytes authResultEx(uint8_t r1, uint8_t r2, const Bytes& block = {}) {
  return cat({{0x00, (unsigned char)(44 + block.size()), 0x3B, 0xA5},
              {0x07, 0xD4, 0x02, 0x1D, 0x17, 0x3B, 0x3A},
              {0x07, 0xD5, 0x01, 0x01, 0x00, 0x00, 0x00},
              {r1, r2, 0x00, 0x00, 0x00, (unsigned char)block.size()},
              zeros(20),
              block});
}

TEST_F(SignOnClient, AuthResultExMapping) {
  struct Case {
    uint8_t b1, b2;
    // Each result is translated on its own: 1 to 0, 3 to 52, 4 to 61 and 9 to 137. The call itself
    // returns 0 when one result is 1 and the other unknown, and also for 3 with 4, so callers have
    // to look at r1 and r2 and not just at the return value. Two unknown results give 137.
    int rc, r1, r2;
  } cases[] = {{1, 9, 0, 0, 137}, {9, 9, 137, 137, 137}, {3, 4, 0, 52, 61}, {1, 1, 0, 0, 0}, {4, 3, 0, 61, 52}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.b1) + "/" + std::to_string(c.b2));
    answer(authResultEx(c.b1, c.b2));
    int r1 = -1, r2 = -1;
    DateTime d1{}, d2{};
    EXPECT_EQ(cuAuthResultEx(s_, &r1, &r2, &d1, &d2, nullptr, nullptr), c.rc);
    EXPECT_EQ(r1, c.r1);
    EXPECT_EQ(r2, c.r2);
    EXPECT_TRUE(same(d2, dt(2005, 1, 1, 0, 0, 0)));
  }
  // The block, bounded by the caller's room.
  unsigned char buf[4];
  uint32_t len = sizeof buf;
  int r1, r2;
  DateTime d1, d2;
  answer(authResultEx(1, 1, {0xAB, 0xCD}));
  ASSERT_EQ(cuAuthResultEx(s_, &r1, &r2, &d1, &d2, buf, &len), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(buf[1], 0xCD);
  answer(authResultEx(1, 1, {1, 2, 3, 4, 5}));
  // The call before left the block's length, 2, in len, so the room has to be stated again. Five
  // bytes then do not fit into four.
  len = sizeof buf;
  EXPECT_EQ(cuAuthResultEx(s_, &r1, &r2, &d1, &d2, buf, &len), 136);
}

TEST_F(SignOnClient, AuthResultExAcceptsAnAuthResultOnlyWithAuthenticationOff) {
  // The result byte is 5, which is no known result. With authentication off it is not looked at:
  // both results come back as 0 and the one date is given for both.
  const Bytes ar{0x00, 0x0C, 0x11, 0xA5, 0x07, 0xD4, 0x02, 0x1D, 0x17, 0x3B, 0x3A, 0x05};
  int r1 = -1, r2 = -1;
  DateTime d1{}, d2{};
  s_->sessSetUChar(s_, SA_AUTHENTICATION, 0);
  answer(ar);
  ASSERT_EQ(cuAuthResultEx(s_, &r1, &r2, &d1, &d2, nullptr, nullptr), 0);
  EXPECT_EQ(r1, 0);
  EXPECT_EQ(r2, 0);
  EXPECT_TRUE(same(d1, dt(2004, 2, 29, 23, 59, 58)));
  EXPECT_TRUE(same(d2, d1));
  s_->sessSetUChar(s_, SA_AUTHENTICATION, 1);
  answer(ar);
  EXPECT_EQ(cuAuthResultEx(s_, &r1, &r2, &d1, &d2, nullptr, nullptr), 136);
  EXPECT_TRUE(logged("#20411 17"));
  // Authentication off admits the plain AuthResult as a substitute, but not just another verb.
  s_->sessSetUChar(s_, SA_AUTHENTICATION, 0);
  answer({0x00, 0x04, 0x18, 0xA5});
  EXPECT_EQ(cuAuthResultEx(s_, &r1, &r2, &d1, &d2, nullptr, nullptr), 136);
}

const std::string kBeginTxn = S({0x00, 0x04, 0x12, 0xA5});
const std::string kEndTxn = S({0x00, 0x06, 0x13, 0xA5, 0x01, 0x00});

TEST_F(SignOnClient, PasswordUpdateInATransaction) {
  s_->sessSetPassword(s_, "old1");
  // An array and not a literal, because the call upper-cases the password in place.
  char newPw[] = "new2";
  answer({0x00, 0x06, 0x13, 0xA5, 0x01, 0x00});
  ASSERT_EQ(cuPasswordUpdate(s_, newPw), 0);
  EXPECT_STREQ(newPw, "NEW2");
  // The update travels as a transaction of its own, with BeginTxn, VerUpd and EndTxn in one go.
  // The VerUpd has 12 + 4 + 4 = 20 bytes, or 0x14.
  EXPECT_EQ(sent(), kBeginTxn +
                        S({0x00, 0x14, 0xDA, 0xA5, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 'O', 'L', 'D', '1',
                           'N', 'E', 'W', '2'}) +
                        kEndTxn);
  // The server's abort gives its reason; only the new password in mode 0.
  answer({0x00, 0x06, 0x13, 0xA5, 0x02, 0x07});
  char other[] = "x";
  EXPECT_EQ(cuVerUpd(s_, other, 0), 7);
  EXPECT_EQ(sent(), kBeginTxn +
                        S({0x00, 0x0D, 0xDA, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'X'}) + kEndTxn);
}

TEST_F(SignOnClient, PasswordUpdateEnciphersUnderTheSessionKey) {
  const unsigned char key[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  s_->sessSetSessionKey(s_, key);
  s_->sessSetUChar(s_, SA_AUTHVARIANT, 1);
  s_->sessSetUChar(s_, SA_SERVERCP, CP_EBCDIC);
  char newPw[] = "ab";
  answer({0x00, 0x06, 0x13, 0xA5, 0x01, 0x00});
  ASSERT_EQ(cuVerUpd(s_, newPw, 0), 0);
  std::string v = sent();
  // BeginTxn takes 4 bytes, VerUpd 12 and the two password bytes, and EndTxn 6. The first
  // enciphered byte is therefore at 4 + 12.
  ASSERT_EQ(v.size(), 4u + 14u + 6u);
  // 'A' and 'B' in the server's code page (C1, C2), then the stand-in
  // cipher's XOR with key and chaining value.
  EXPECT_EQ((unsigned char)v[4 + 12], (unsigned char)(0xC1 ^ 0x10 ^ cuVerUpdChain[0]));
  EXPECT_EQ((unsigned char)v[4 + 13], (unsigned char)(0xC2 ^ 0x20 ^ cuVerUpdChain[1]));
}

TEST_F(SignOnClient, PasswordUpdateRefusals) {
  std::string tooLong(65, 'p');
  std::vector<char> pw(tooLong.begin(), tooLong.end());
  pw.push_back('\0');
  EXPECT_EQ(cuVerUpd(s_, pw.data(), 0), RC_PASSWORD_LENGTH);
  char empty[] = "";
  EXPECT_EQ(cuVerUpd(s_, empty, 0), RC_PASSWORD_LENGTH);
  // Mode 1 needs a session password.
  char ok[] = "ok";
  EXPECT_EQ(cuVerUpd(s_, ok, 1), RC_PASSWORD_LENGTH);
  // Length and session password are checked before the transaction is opened, so these refusals
  // send nothing.
  EXPECT_EQ(sent(), "");
  // Without a cipher: the cipher seam's code after the BeginTxn went out.
  desSeamInstall(nullptr);
  EXPECT_EQ(cuVerUpd(s_, ok, 0), RC_SEAM_DES);
  EXPECT_EQ(sent(), kBeginTxn);
}

TEST_F(SignOnClient, TimeQuery) {
  answer({0x00, 0x12, 0xB7, 0xA5, 0x07, 0xD3, 0x0C, 0x1F, 0x17, 0x00, 0x00, 0x07, 0xD4, 0x01, 0x01, 0x04, 0x00, 0x00});
  DateTime sd{}, gd{};
  ASSERT_EQ(cuTimeQryResp(s_, &sd, &gd), 0);
  EXPECT_EQ(sent(), S({0x00, 0x04, 0xB6, 0xA5}));
  EXPECT_TRUE(same(sd, dt(2003, 12, 31, 23, 0, 0)));
  EXPECT_TRUE(same(gd, dt(2004, 1, 1, 4, 0, 0)));
  answer({0x00, 0x12, 0xB7, 0xA5, 0x07, 0xD3, 0x0C, 0x1F, 0x17, 0x00, 0x00, 0x07, 0xD4, 0x01, 0x01, 0x04, 0x00, 0x00});
  // Either date may be left out with a null pointer. The answer is still read from the channel, so
  // the next operation finds its own.
  EXPECT_EQ(cuTimeQryResp(s_, nullptr, nullptr), 0);
  gLog.clear();
  answer({0x00, 0x04, 0x18, 0xA5});
  EXPECT_EQ(cuTimeQryResp(s_, &sd, &gd), 136);
  // Unlike the other operations tested here with a wrong verb, this one returns 136 without a
  // message, so the caller has to report it.
  EXPECT_TRUE(gLog.empty());
}

}  // namespace
