// The server's answers against bytes written from the verb layouts.
#include "srvverbs.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "bxmem.h"
#include "des.h"
#include "verbs_signon.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Sets up the memory layer and then the cipher, in its constructor. Without the cipher the
// handshake steps below would answer RC_SEAM_DES.
struct CipherSetUp {
  CipherSetUp() {
    bxmemInit();
    desInstallSeam();
  }
};
// Never read: it exists for its constructor, which runs during static initialization and so before
// gtest's main starts a test.
const CipherSetUp kCipher;

// The year is stored high byte first: 2024 is 0x07E8, so year[0] is 0x07 and year[1] is 0xE8.
// Values are not checked, which lets a test build the all-zero date.
DateTime date(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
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

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The terminating null is left out, as the verbs carry lengths instead.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes zeros(size_t n) { return Bytes(n, 0); }

// len is a reference on purpose. The build call and len are arguments of the same call, and their
// order of evaluation is unspecified: by value, len could be copied before the builder has set it.
Bytes built(int rc, const unsigned char* buf, const uint32_t& len) {
  // Does not stop the test: after a failed build the bytes are still compared, using whatever
  // length is in len.
  EXPECT_EQ(0, rc);
  return Bytes(buf, buf + len);
}

const DateTime kDate = date(2024, 3, 5, 14, 7, 9);
const Bytes kDateBytes = {0x07, 0xE8, 0x03, 0x05, 0x0E, 0x07, 0x09};

TEST(SrvVerbs, IdentifyRespAsciiWithTheDefaultCapabilities) {
  bxms::ServerConfig cfg;  // BXMSERV on Linux, 5.1.0.0, code page 21
  unsigned char buf[256];
  uint32_t len = 0;
  Bytes got = built(bxms::srvIdentifyResp(cfg, kDate, buf, sizeof buf, &len), buf, len);
  // Capability bits 0 1 3 5 6 7 | 9 10 12 15.
  Bytes caps = {0xD7, 0x69};
  // Bits count from the top of each byte: bit 0 is 0x80. Bits 0 1 3 5 6 7 add up to
  // 0x80+0x40+0x10+0x04+0x02+0x01 = 0xD7; the remaining 14 bytes are zero.
  caps.resize(16, 0);
  // Length 0x39 is 57: 6 bytes up to the code page, 7 of date, 8 of text references, 8 of version
  // numbers, 16 of capabilities, then 12 of text. Each reference is offset and length within the
  // text area: the name at 0 with 7 bytes, the type at 7 with 5.
  Bytes want = cat({{0x00, 0x39, 0x1E, 0xA5, 102, 21}, kDateBytes,
                    {0x00, 0x00, 0x00, 0x07, 0x00, 0x07, 0x00, 0x05},
                    {0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, caps, text("BXMSERV"), text("Linux")});
  EXPECT_EQ(want, got);
}

TEST(SrvVerbs, IdentifyRespEbcdicConvertsItsTexts) {
  bxms::ServerConfig cfg;
  cfg.codePage = 22;
  cfg.serverName = "BXMSERV";
  cfg.serverType = "Linux";
  std::memset(cfg.caps, 0, sizeof cfg.caps);
  unsigned char buf[256];
  uint32_t len = 0;
  Bytes got = built(bxms::srvIdentifyResp(cfg, kDate, buf, sizeof buf, &len), buf, len);
  // Must stop the test on a mismatch, because the lines below index into the answer and take an
  // iterator at 45.
  ASSERT_EQ(57u, got.size());
  EXPECT_EQ(22, got[5]);
  // B X M S E R V, then L i n u x, in the server code page.
  Bytes want = {0xC2, 0xE7, 0xD4, 0xE2, 0xC5, 0xD9, 0xE5, 0xD3, 0x89, 0x95, 0xA4, 0xA7};
  // The texts start at 45, after the fixed part. Their lengths are the same in both code pages, so
  // the total stays 57.
  EXPECT_EQ(want, Bytes(got.begin() + 45, got.end()));
}

// The virtual server's IdentifyResp, rebuilt through the server's settings.
TEST(SrvVerbs, IdentifyRespMatchesTheInProcessServersAnswer) {
  bxms::ServerConfig cfg;
  cfg.serverName = "Virtual Server";
  cfg.serverType = "Virtual Platform";
  cfg.version = cfg.release = cfg.level = cfg.sublevel = 1;
  std::memset(cfg.caps, 0, sizeof cfg.caps);
  unsigned char buf[256];
  uint32_t len = 0;
  Bytes got = built(bxms::srvIdentifyResp(cfg, date(0, 0, 0, 0, 0, 0), buf, sizeof buf, &len), buf, len);
  // 0x4B is 75: the fixed 45 bytes, 14 for the name and 16 for the type. The type's offset, 0x0E,
  // is the length of the name before it.
  Bytes want = cat({{0x00, 0x4B, 0x1E, 0xA5, 102, 21}, zeros(7), {0x00, 0x00, 0x00, 0x0E, 0x00, 0x0E, 0x00, 0x10},
                    {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01}, zeros(16), text("Virtual Server"),
                    text("Virtual Platform")});
  EXPECT_EQ(75u, got.size());
  EXPECT_EQ(want, got);
}

TEST(SrvVerbs, SignOnRespCarriesTheServersPolicy) {
  // In the expected bytes, offset 8 is the result, 9 the registration (1 open, 2 closed), 10 the
  // compression, 15 the authentication and 16 to 17 the objects per transaction, high byte first.
  // The text follows at 18, so BXMSERV gives 18 + 7 = 25 = 0x19, and an empty text leaves 18.
  struct Case {
    const char* name;
    bool open, auth;
    uint8_t result, compression;
    uint16_t objs;
    const char* text;
    Bytes want;
  } cases[] = {
      {"defaults", false, true, 0, 3, 256, "BXMSERV",
       cat({{0x00, 0x19, 0x1C, 0xA5, 0x00, 0x00, 0x00, 0x07, 0x00, 0x02, 0x03, 0x03, 0x01, 0x02, 0x02, 0x01, 0x01, 0x00},
            text("BXMSERV")})},
      {"in-process server form", false, false, 0, 3, 40, "null_platform",
       cat({{0x00, 0x1F, 0x1C, 0xA5, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x02, 0x03, 0x03, 0x01, 0x02, 0x02, 0x00, 0x00, 0x28},
            text("null_platform")})},
      {"not registered, registration open", true, true, 3, 1, 40, "",
       {0x00, 0x12, 0x1C, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x01, 0x03, 0x01, 0x02, 0x02, 0x01, 0x00, 0x28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bxms::ServerConfig cfg;
    cfg.registrationOpen = c.open;
    cfg.authentication = c.auth;
    cfg.compression = c.compression;
    cfg.objsPerTxn = c.objs;
    cfg.signOnText = c.text;
    unsigned char buf[128];
    uint32_t len = 0;
    // archiveDelete is left at its default of true, which is why byte 12 is 1 in every row.
    EXPECT_EQ(c.want, built(bxms::srvSignOnResp(cfg, c.result, buf, sizeof buf, &len), buf, len));
  }
}

TEST(SrvVerbs, SignOnERespIs29BytesWithoutAnEventVector) {
  bxms::ServerConfig cfg;
  cfg.commTimeout = 60000;
  cfg.bandValue = 0xFFFF;
  cfg.signOnWord = 0;
  cfg.deltaMode = 0;
  unsigned char buf[256];
  uint32_t len = 0;
  Bytes got = built(bxms::srvSignOnEResp(cfg, 0, buf, sizeof buf, &len), buf, len);
  // The timeout takes four bytes, high byte first: 60000 is 0x0000EA60. The event vector's
  // reference before it has offset 0 and length 0, and eleven zero bytes end the 29 (0x1D).
  Bytes want = cat({{0x00, 0x1D, 0x1F, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEA, 0x60, 0xFF, 0xFF, 0x00,
                     0x00, 0x00},
                    zeros(11)});
  EXPECT_EQ(want, got);
}

TEST(SrvVerbs, SignOnERespWithAnEventVectorAndAResult) {
  bxms::ServerConfig cfg;
  // Goes through the configuration parser, so the test also covers the way from event numbers to
  // bits.
  bxms::configApply(&cfg, "eventvector", "14000,14009,14999");
  cfg.commTimeout = 60;
  cfg.bandValue = 2;
  // Two different bytes, so that a wrong byte order would show.
  cfg.signOnWord = 0x0102;
  cfg.deltaMode = 2;
  unsigned char buf[256];
  uint32_t len = 0;
  Bytes got = built(bxms::srvSignOnEResp(cfg, 3, buf, sizeof buf, &len), buf, len);
  // 125 bytes are 1000 bits, one for each number from 14000 to 14999. An event's bit is its number
  // less 14000, counted from the top of each byte: 14009 is bit 9, so byte 1, mask 0x40.
  Bytes vec(125, 0);
  vec[0] = 0x80;           // 14000
  vec[1] = 0x40;           // 14009
  // 999 / 8 is 124 and 999 % 8 is 7, so this is the lowest bit of the last byte, 0x01.
  vec[999 / 8] = 0x80 >> (999 % 8);
  // 0x9A is 154: the 29 fixed bytes plus the vector's 125, whose length stands in the reference as
  // 0x7D.
  Bytes want = cat({{0x00, 0x9A, 0x1F, 0xA5, 0x03, 0x00, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x02, 0x01,
                     0x02, 0x02},
                    zeros(11), vec});
  EXPECT_EQ(want, got);
}

TEST(SrvVerbs, AuthResultAndAuthResultEx) {
  unsigned char buf[128];
  uint32_t len = 0;
  EXPECT_EQ(cat({{0x00, 0x0C, 0x11, 0xA5}, kDateBytes, {0x01}}),
            built(bxms::srvAuthResult(1, kDate, buf, sizeof buf, &len), buf, len));
  // Differs from kDate in every field, and the two results differ as well, so an exchange of the
  // identities cannot pass.
  DateTime d2 = date(1999, 12, 31, 23, 59, 58);
  // 0x2C is 44: 4 of header, two dates of 7, two results, and 24 zero bytes, as srvAuthResultEx
  // passes an empty block.
  Bytes want = cat({{0x00, 0x2C, 0x3B, 0xA5}, kDateBytes, {0x07, 0xCF, 0x0C, 0x1F, 0x17, 0x3B, 0x3A}, {0x02, 0x01},
                    zeros(24)});
  EXPECT_EQ(want, built(bxms::srvAuthResultEx(2, 1, kDate, d2, buf, sizeof buf, &len), buf, len));
}

TEST(SrvVerbs, TimeQryRespAndEndTxn) {
  unsigned char buf[64];
  uint32_t len = 0;
  // One hour off kDate, so only the hour byte (0x0D against 0x0E) tells the two dates apart and
  // proves their order.
  DateTime gmt = date(2024, 3, 5, 13, 7, 9);
  EXPECT_EQ(cat({{0x00, 0x12, 0xB7, 0xA5}, kDateBytes, {0x07, 0xE8, 0x03, 0x05, 0x0D, 0x07, 0x09}}),
            built(bxms::srvTimeQryResp(kDate, gmt, buf, sizeof buf, &len), buf, len));
  EXPECT_EQ((Bytes{0x00, 0x06, 0x13, 0xA5, 0x01, 0x00}), built(bxms::srvBuildEndTxn(1, 0, buf, sizeof buf, &len), buf, len));
  EXPECT_EQ((Bytes{0x00, 0x06, 0x13, 0xA5, 0x02, 0x2A}), built(bxms::srvBuildEndTxn(2, 42, buf, sizeof buf, &len), buf, len));
  // An EndTxn needs 6 bytes; a buffer one byte smaller must be refused.
  EXPECT_NE(0, bxms::srvBuildEndTxn(1, 0, buf, 5, &len));
}

// These verbs have no wrapper in srvverbs.h, so the test calls the codec's builders directly.
TEST(SrvVerbs, TheHandshakeVerbsTheServerSends) {
  unsigned char buf[256];
  uint32_t len = 0;
  unsigned char a[16], b[16];
  // The ranges 0x10 to 0x1F and 0x40 to 0x4F do not overlap, so a swapped or shifted block is
  // visible in the comparison.
  for (int i = 0; i < 16; ++i) a[i] = (unsigned char)(0x10 + i), b[i] = (unsigned char)(0x40 + i);
  EXPECT_EQ(cat({{0x00, 0x18, 0x16, 0xA5, 0x00, 0x00, 0x00, 0x10}, Bytes(a, a + 16)}),
            built(vbBuildSignOnAuth(buf, sizeof buf, a, 16, &len), buf, len));
  // 0x40 is 64: 4 of header, 8 of references, 20 zero bytes and two blocks of 16. The second
  // reference has offset 0x10, right behind the first block.
  EXPECT_EQ(cat({{0x00, 0x40, 0x3A, 0xA5, 0x00, 0x00, 0x00, 0x10, 0x00, 0x10, 0x00, 0x10}, zeros(20), Bytes(a, a + 16),
                 Bytes(b, b + 16)}),
            built(vbBuildSignOnAuthEx(buf, sizeof buf, a, 16, b, 16, &len), buf, len));
  // Only the second identity's answer: the first reference is empty.
  EXPECT_EQ(cat({{0x00, 0x30, 0x3A, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10}, zeros(20), Bytes(b, b + 16)}),
            built(vbBuildSignOnAuthEx(buf, sizeof buf, a, 0, b, 16, &len), buf, len));
  // The usual two-byte length is zero here; the size of the whole verb, 12, stands in the last
  // four bytes instead.
  EXPECT_EQ((Bytes{0x00, 0x00, 0x08, 0xA5, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x0C}),
            built(vbBuildGetClientInfo(buf, sizeof buf, &len), buf, len));
  EXPECT_EQ((Bytes{0x00, 0x04, 0x18, 0xA5}), built(vbBuildPing(buf, sizeof buf, &len), buf, len));
}

TEST(SrvVerbs, ReadsOpenRegAndEndTxn) {
  // OpenReg: password "SECRET" at offset 0, contact "Ann" at 6.
  Bytes reg = cat({{0x00, 0x15, 0xDD, 0xA5, 0x00, 0x00, 0x00, 0x06, 0x00, 0x06, 0x00, 0x03}, text("SECRET"), text("Ann")});
  vbText pw, contact;
  // Stops the test on failure, since pw and contact are uninitialized and would be read below.
  ASSERT_EQ(0, bxms::srvReadOpenReg(reg.data(), reg.size(), &pw, &contact));
  EXPECT_EQ("SECRET", std::string(pw.ptr, pw.len));
  EXPECT_EQ("Ann", std::string(contact.ptr, contact.len));
  unsigned char buf[64];
  uint32_t len = 0;
  // Building from the same texts must give back the very bytes that were read, so reader and
  // builder agree on the layout.
  EXPECT_EQ(reg, built(bxms::srvBuildOpenReg("SECRET", 6, "Ann", 3, buf, sizeof buf, &len), buf, len));

  uint8_t vote = 0, reason = 0;
  Bytes end = {0x00, 0x06, 0x13, 0xA5, 0x01, 0x00};
  ASSERT_EQ(0, bxms::srvReadEndTxn(end.data(), end.size(), &vote, &reason));
  EXPECT_EQ(1, vote);
  EXPECT_EQ(0, reason);
  // The temporary vector lives until the end of the full expression, so its data pointer holds for
  // the call.
  EXPECT_EQ(0, bxms::srvReadBeginTxn(Bytes{0x00, 0x04, 0x12, 0xA5}.data(), 4));
}

TEST(SrvVerbs, RefusesMalformedTransactionAndRegistrationVerbs) {
  // Each row breaks one rule. In the first, 16 bytes less the fixed 12 leave 4 of data, but the
  // password claims 9; in the third, the header claims 0x20 = 32 bytes where 12 arrived.
  struct Case {
    const char* name;
    Bytes verb;
  } cases[] = {
      {"OpenReg password past the end",
       {0x00, 0x10, 0xDD, 0xA5, 0x00, 0x00, 0x00, 0x09, 0x00, 0x09, 0x00, 0x00, 'A', 'B', 'C', 'D'}},
      {"OpenReg fixed part cut short", {0x00, 0x0A, 0xDD, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"OpenReg length beyond what arrived", {0x00, 0x20, 0xDD, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"OpenReg with another code", {0x00, 0x0C, 0xDA, 0xA5, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"OpenReg with a bad magic byte", {0x00, 0x0C, 0xDD, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vbText a, b;
    EXPECT_EQ(136, bxms::srvReadOpenReg(c.verb.data(), c.verb.size(), &a, &b));
  }
  uint8_t vote, reason;
  // The header's length agrees with the 5 bytes passed, so the refusal comes from the missing
  // reason byte and not from a length mismatch.
  Bytes shortEnd = {0x00, 0x05, 0x13, 0xA5, 0x01};
  EXPECT_EQ(136, bxms::srvReadEndTxn(shortEnd.data(), shortEnd.size(), &vote, &reason));
  // Well formed apart from its size: a BeginTxn is the 4-byte header alone, so two more bytes make
  // it invalid.
  Bytes beginWithBody = {0x00, 0x06, 0x12, 0xA5, 0x01, 0x00};
  EXPECT_EQ(136, bxms::srvReadBeginTxn(beginWithBody.data(), beginWithBody.size()));
}

// The handshake steps checked against the standard DES example (key
// 133457799BBCDFF1: 0123456789ABCDEF encrypts to 85E813540F0AB405), with the
// chaining value folded in by hand.
TEST(SrvVerbs, HandshakeStepsUseStandardDesChainedWithTheHandshakeInput) {
  const unsigned char key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  const unsigned char plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const unsigned char cipher[8] = {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05};
  unsigned char first[8], second[8];
  // CBC xors each block with the value before it. Folding that value in beforehand cancels the
  // xor, so the cipher sees the plain block of the example both times and must give the known
  // result both times.
  for (int i = 0; i < 8; ++i) {
    first[i] = plain[i] ^ cuHandshakeInput[i];  // CBC: the first block meets the chaining value
    second[i] = plain[i] ^ cipher[i];           // then the first ciphertext block
  }
  unsigned char proof[8];
  ASSERT_EQ(0, bxms::srvProof(key, first, proof));
  EXPECT_EQ(0, std::memcmp(proof, cipher, 8));

  unsigned char sealed[16];
  ASSERT_EQ(0, bxms::srvSealAuthBlock(key, first, second, sealed));
  EXPECT_EQ(0, std::memcmp(sealed, cipher, 8));
  // Equal halves prove the chaining: had the second block been mixed with the handshake input
  // again, it would not encrypt to the same bytes.
  EXPECT_EQ(0, std::memcmp(sealed + 8, cipher, 8));

  unsigned char sk[8], ch[8];
  // The reverse way: opening what was sealed must return both inputs, each in its own half.
  ASSERT_EQ(0, bxms::srvOpenAuthBlock(key, sealed, sk, ch));
  EXPECT_EQ(0, std::memcmp(sk, first, 8));
  EXPECT_EQ(0, std::memcmp(ch, second, 8));
}

TEST(SrvVerbs, KeysFromATypedPasswordAndFromTheWireAgree) {
  unsigned char typed[8], wire[8], other[8];
  ASSERT_EQ(0, bxms::srvKeyFromPassword("Secret1", CP_ASCII, typed));
  // Upper case, as a password travels. It equals the key of the typed "Secret1" only if the typed
  // one is upper-cased first.
  ASSERT_EQ(0, bxms::srvKeyFromWire("SECRET1", 7, wire));
  ASSERT_EQ(0, bxms::srvKeyFromWire("SECRET2", 7, other));
  EXPECT_EQ(0, std::memcmp(typed, wire, 8));
  // Guards against a derivation that ignores its input, which would pass the comparison above.
  EXPECT_NE(0, std::memcmp(typed, other, 8));
  // EBCDIC: the key is that of the converted text.
  unsigned char eb[8], ebWire[8];
  ASSERT_EQ(0, bxms::srvKeyFromPassword("abc", CP_EBCDIC, eb));
  // C1 C2 C3 is "ABC" in EBCDIC: the typed "abc" has to be upper-cased and converted before the
  // two keys agree.
  ASSERT_EQ(0, bxms::srvKeyFromWire("\xC1\xC2\xC3", 3, ebWire));
  EXPECT_EQ(0, std::memcmp(eb, ebWire, 8));
  EXPECT_NE(0, std::memcmp(eb, typed, 8));
}

TEST(SrvVerbs, DatesAreTheSevenByteForm) {
  DateTime d;
  // The GMT variant keeps the expected bytes independent of the time zone of the machine that runs
  // the test. Second 0 is 1970-01-01, and 1970 is 0x07B2.
  bxms::srvDateGmt(0, &d);
  EXPECT_EQ(0, std::memcmp(&d, Bytes{0x07, 0xB2, 0x01, 0x01, 0x00, 0x00, 0x00}.data(), 7));
  bxms::srvDateGmt(1709647629, &d);  // 2024-03-05 14:07:09 UTC
  EXPECT_EQ(0, std::memcmp(&d, kDateBytes.data(), 7));
}

}  // namespace
