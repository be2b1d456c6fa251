// The DES object against published known answers and against OpenSSL's DES
// as an independent implementation.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "des.h"
#include "desseam.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads two hex digits a turn and stops at the terminator or before a lone last digit, so "4E6F"
// gives the two bytes 4E 6F and "4E6" gives 4E alone. The second character is looked at only when
// the first is not the terminator, which keeps the loop inside the string.
Bytes hex(const char* text) {
  Bytes out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    // Starts at 0 because sscanf leaves it alone when the pair is not hex; such a pair then counts
    // as a zero byte.
    unsigned v = 0;
    sscanf(text + i, "%2x", &v);
    out.push_back((unsigned char)v);
  }
  return out;
}

// Upper-case digits, high half of the byte first: 0x4E gives "4E". The known answers are compared
// as strings, so the case here has to match the case used in the tables. A length of 0 gives an
// empty string.
std::string toHex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

Bytes randomBytes(size_t n) {
  Bytes b(n);
  if (n) {
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(RAND_bytes(b.data(), (int)n), 1);
  }
  return b;
}

// Owns one cipher object for a scope, so it is freed also when an ASSERT leaves the test early.
// The pointer is a plain one and the destructor frees it: keep the holder as a local and do not
// copy it.
struct DesHolder {
  desObj* obj = new_DesObj();
  ~DesHolder() { delete_DesObj(obj); }
};

// One block under a key: what ECB gives (CBC with a zero chaining value).
std::string oneBlock(desObj* obj, int mode, const char* keyHex, const char* blockHex) {
  // The block is enciphered in place, so this copy is both input and result. The zero chaining
  // value changes nothing when XORed in, which is why the outcome is the bare block function. Key
  // and chain are fresh locals on each call; only the object carries anything from one call to the
  // next.
  Bytes key = hex(keyHex), block = hex(blockHex);
  unsigned char chain[8] = {0};
  EXPECT_EQ(desCipher(obj, mode, key.data(), chain, block.data(), 8, 8), 0);
  return toHex(block.data(), 8);
}

// OpenSSL's single-block DES.
Bytes osslEcb(const unsigned char* key8, const unsigned char* block8, int enc) {
  DES_cblock k;
  std::memcpy(k, key8, 8);
  DES_key_schedule ks;
  // The unchecked call takes the key as it is. Random keys have odd parity in all eight bytes only
  // once in 256 times, and the checked variant refuses the others.
  DES_set_key_unchecked(&k, &ks);
  DES_cblock in, out;
  std::memcpy(in, block8, 8);
  DES_ecb_encrypt(&in, &out, &ks, enc);
  return Bytes(out, out + 8);
}

// The three fields are 16-digit hex strings, in upper case because they are compared with toHex
// output. The struct only points at them, so the strings must outlive the table.
struct Kat {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Runs each row forwards and backwards through one shared object, so a schedule left over from the
// previous row's key would show up as a wrong answer. The ASSERT ends this helper only; the
// calling test goes on after it.
void checkKats(const std::vector<Kat>& table) {
  DesHolder d;
  ASSERT_NE(d.obj, nullptr);
  for (const Kat& k : table) {
    // Names the row in a failure message, as the checks below all report the same source lines.
    SCOPED_TRACE(std::string(k.key) + " " + k.plain);
    EXPECT_EQ(oneBlock(d.obj, DES_ENCRYPT, k.key, k.plain), k.cipher);
    EXPECT_EQ(oneBlock(d.obj, DES_DECRYPT, k.key, k.cipher), k.plain);
  }
}

TEST(DesKnownAnswer, ClassicVectors) {
  checkKats({
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
  });
}

// The NBS variable-plaintext table: key 01..01, one plaintext bit set.
TEST(DesKnownAnswer, VariablePlaintext) {
  static const char* kCipher[64] = {
      "95F8A5E5DD31D900", "DD7F121CA5015619", "2E8653104F3834EA", "4BD388FF6CD81D4F", "20B9E767B2FB1456",
      "55579380D77138EF", "6CC5DEFAAF04512F", "0D9F279BA5D87260", "D9031B0271BD5A0A", "424250B37C3DD951",
      "B8061B7ECD9A21E5", "F15D0F286B65BD28", "ADD0CC8D6E5DEBA1", "E6D5F82752AD63D1", "ECBFE3BD3F591A5E",
      "F356834379D165CD", "2B9F982F20037FA9", "889DE068A16F0BE6", "E19E275D846A1298", "329A8ED523D71AEC",
      "E7FCE22557D23C97", "12A9F5817FF2D65D", "A484C3AD38DC9C19", "FBE00A8A1EF8AD72", "750D079407521363",
      "64FEED9C724C2FAF", "F02B263B328E2B60", "9D64555A9A10B852", "D106FF0BED5255D7", "E1652C6B138C64A5",
      "E428581186EC8F46", "AEB5F5EDE22D1A36", "E943D7568AEC0C5C", "DF98C8276F54B04B", "B160E4680F6C696F",
      "FA0752B07D9C4AB8", "CA3A2B036DBC8502", "5E0905517BB59BCF", "814EEB3B91D90726", "4D49DB1532919C9F",
      "25EB5FC3F8CF0621", "AB6A20C0620D1C6F", "79E90DBC98F92CCA", "866ECEDD8072BB0E", "8B54536F2F3E64A8",
      "EA51D3975595B86B", "CAFFC6AC4542DE31", "8DD45A2DDF90796C", "1029D55E880EC2D0", "5D86CB23639DBEA9",
      "1D1CA853AE7C0C5F", "CE332329248F3228", "8405D1ABE24FB942", "E643D78090CA4207", "48221B9937748A23",
      "DD7C0BBD61FAFD54", "2FBC291A570DB5C4", "E07C30D7E4E26E12", "0953E2258E8E90A1", "5B711BC4CEEBF2EE",
      "CC083F1E6D9E85F6", "D2FD8867D50D2DFE", "06E7EA22CE92708F", "166B40B44ABA4BD6"};
  // Filled completely before the table takes pointers into it. Growing the vector moves its
  // strings, so a c_str() taken during the first loop could be left dangling.
  std::vector<std::string> plains;
  std::vector<Kat> table;
  for (int bit = 0; bit < 64; ++bit) {
    unsigned char p[8] = {0};
    // Bit 0 is the top bit of the first byte, as DES numbers them. Bit 10 falls in byte 1 as 0x80
    // >> 2 = 0x20, which gives the text "0020000000000000".
    p[bit / 8] = (unsigned char)(0x80 >> (bit % 8));
    plains.push_back(toHex(p, 8));
  }
  for (int bit = 0; bit < 64; ++bit) table.push_back({"0101010101010101", plains[bit].c_str(), kCipher[bit]});
  checkKats(table);
}

// The NBS variable-key table: plaintext 0, one key bit set (parity bits
// stay odd, so the 56 key bits each appear once).
TEST(DesKnownAnswer, VariableKey) {
  // Seven rows for each key byte, from 80 down to 02. The set bit replaces the 01 and does not
  // join it: 80 has one bit set and so has odd parity, while 81 would have two.
  static const Kat kTable[] = {
      {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
      {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
      {"2001010101010101", "0000000000000000", "7AD16FFB79C45926"},
      {"1001010101010101", "0000000000000000", "D3746294CA6A6CF3"},
      {"0801010101010101", "0000000000000000", "809F5F873C1FD761"},
      {"0401010101010101", "0000000000000000", "C02FAFFEC989D1FC"},
      {"0201010101010101", "0000000000000000", "4615AA1D33E72F10"},
      {"0180010101010101", "0000000000000000", "2055123350C00858"},
      {"0140010101010101", "0000000000000000", "DF3B99D6577397C8"},
      {"0120010101010101", "0000000000000000", "31FE17369B5288C9"},
      {"0110010101010101", "0000000000000000", "DFDD3CC64DAE1642"},
      {"0108010101010101", "0000000000000000", "178C83CE2B399D94"},
      {"0104010101010101", "0000000000000000", "50F636324A9B7F80"},
      {"0102010101010101", "0000000000000000", "A8468EE3BC18F06D"},
      {"0101800101010101", "0000000000000000", "A2DC9E92FD3CDE92"},
      {"0101400101010101", "0000000000000000", "CAC09F797D031287"},
      {"0101200101010101", "0000000000000000", "90BA680B22AEB525"},
      {"0101100101010101", "0000000000000000", "CE7A24F350E280B6"},
      {"0101080101010101", "0000000000000000", "882BFF0AA01A0B87"},
      {"0101040101010101", "0000000000000000", "25610288924511C2"},
      {"0101020101010101", "0000000000000000", "C71516C29C75D170"},
      {"0101018001010101", "0000000000000000", "5199C29A52C9F059"},
      {"0101014001010101", "0000000000000000", "C22F0A294A71F29F"},
      {"0101012001010101", "0000000000000000", "EE371483714C02EA"},
      {"0101011001010101", "0000000000000000", "A81FBD448F9E522F"},
      {"0101010801010101", "0000000000000000", "4F644C92E192DFED"},
      {"0101010401010101", "0000000000000000", "1AFA9A66A6DF92AE"},
      {"0101010201010101", "0000000000000000", "B3C1CC715CB879D8"},
      {"0101010180010101", "0000000000000000", "19D032E64AB0BD8B"},
      {"0101010140010101", "0000000000000000", "3CFAA7A7DC8720DC"},
      {"0101010120010101", "0000000000000000", "B7265F7F447AC6F3"},
      {"0101010110010101", "0000000000000000", "9DB73B3C0D163F54"},
      {"0101010108010101", "0000000000000000", "8181B65BABF4A975"},
      {"0101010104010101", "0000000000000000", "93C9B64042EAA240"},
      {"0101010102010101", "0000000000000000", "5570530829705592"},
      {"0101010101800101", "0000000000000000", "8638809E878787A0"},
      {"0101010101400101", "0000000000000000", "41B9A79AF79AC208"},
      {"0101010101200101", "0000000000000000", "7A9BE42F2009A892"},
      {"0101010101100101", "0000000000000000", "29038D56BA6D2745"},
      {"0101010101080101", "0000000000000000", "5495C6ABF1E5DF51"},
      {"0101010101040101", "0000000000000000", "AE13DBD561488933"},
      {"0101010101020101", "0000000000000000", "024D1FFA8904E389"},
      {"0101010101018001", "0000000000000000", "D1399712F99BF02E"},
      {"0101010101014001", "0000000000000000", "14C1D7C1CFFEC79E"},
      {"0101010101012001", "0000000000000000", "1DE5279DAE3BED6F"},
      {"0101010101011001", "0000000000000000", "E941A33F85501303"},
      {"0101010101010801", "0000000000000000", "DA99DBBC9A03F379"},
      {"0101010101010401", "0000000000000000", "B7FC92F91D8E92E9"},
      {"0101010101010201", "0000000000000000", "AE8E5CAA3CA04E85"},
      {"0101010101010180", "0000000000000000", "9CC62DF43B6EED74"},
      {"0101010101010140", "0000000000000000", "D863DBB5C59A91A0"},
      {"0101010101010120", "0000000000000000", "A1AB2190545B91D7"},
      {"0101010101010110", "0000000000000000", "0875041E64C570F7"},
      {"0101010101010108", "0000000000000000", "5A594528BEBEF1CC"},
      {"0101010101010104", "0000000000000000", "FCDB3291DE21F0C0"},
      {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
  };
  checkKats(std::vector<Kat>(std::begin(kTable), std::end(kTable)));
}

// The published CBC example: "Now is the time for all " under 0123456789ABCDEF
// with the chaining value 1234567890ABCDEF.
TEST(DesKnownAnswer, CbcExample) {
  DesHolder d;
  Bytes key = hex("0123456789ABCDEF"), iv = hex("1234567890ABCDEF");
  const char* text = "Now is the time for all ";
  // 24 characters are three whole blocks, so the rule for a partial tail plays no part; the
  // string's terminator is not copied.
  Bytes data(text, text + 24);
  unsigned char chain[8];
  std::memcpy(chain, iv.data(), 8);
  ASSERT_EQ(desCipher(d.obj, DES_ENCRYPT, key.data(), chain, data.data(), 24, 24), 0);
  EXPECT_EQ(toHex(data.data(), 24), "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6");
  EXPECT_EQ(toHex(chain, 8), "1234567890ABCDEF");  // bit 4 clear: untouched
  // Decrypts with the same chain array and no reload. That works only because the encryption, run
  // without DES_CHAIN_OUT, left the starting value in it.
  ASSERT_EQ(desCipher(d.obj, DES_DECRYPT, key.data(), chain, data.data(), 24, 24), 0);
  EXPECT_EQ(std::string(data.begin(), data.end()), text);
}

TEST(DesOracle, EcbAgreesWithOpenSsl) {
  DesHolder d;
  for (int i = 0; i < 500; ++i) {
    Bytes key = randomBytes(8), block = randomBytes(8);
    Bytes want = osslEcb(key.data(), block.data(), DES_ENCRYPT);
    // The cipher works in place, so it gets a copy and the original block remains for the
    // comparison after decryption.
    Bytes got = block;
    unsigned char chain[8] = {0};
    ASSERT_EQ(desCipher(d.obj, DES_ENCRYPT, key.data(), chain, got.data(), 8, 8), 0);
    // The key is random on each run, so the message carries it; without it a failure could not be
    // repeated.
    ASSERT_EQ(toHex(got.data(), 8), toHex(want.data(), 8)) << "key " << toHex(key.data(), 8);
    ASSERT_EQ(desCipher(d.obj, DES_DECRYPT, key.data(), chain, got.data(), 8, 8), 0);
    ASSERT_EQ(got, block);
  }
}

TEST(DesOracle, CbcAgreesWithOpenSslBothDirectionsAndChainOut) {
  DesHolder d;
  for (int i = 0; i < 200; ++i) {
    // Runs through 1 to 12 blocks: i = 0 gives 1, i = 11 gives 12 and i = 12 starts again at 1.
    // Lengths stay multiples of 8 because the tail rule of desCipher is its own and has no
    // counterpart in the OpenSSL call.
    size_t blocks = 1 + (size_t)(i % 12);
    Bytes key = randomBytes(8), iv = randomBytes(8), plain = randomBytes(blocks * 8);
    Bytes want(plain.size());
    DES_cblock k, ivc;
    std::memcpy(k, key.data(), 8);
    // OpenSSL overwrites its chaining value, so it works on a copy; iv itself is needed twice more
    // to load chain.
    std::memcpy(ivc, iv.data(), 8);
    DES_key_schedule ks;
    DES_set_key_unchecked(&k, &ks);
    DES_ncbc_encrypt(plain.data(), want.data(), (long)plain.size(), &ks, &ivc, DES_ENCRYPT);
    // OpenSSL leaves the last ciphertext block in ivc.

    Bytes got = plain;
    unsigned char chain[8];
    std::memcpy(chain, iv.data(), 8);
    ASSERT_EQ(desCipher(d.obj, DES_ENCRYPT | DES_CHAIN_OUT, key.data(), chain, got.data(), got.size(), got.size()),
              0);
    ASSERT_EQ(got, want);
    EXPECT_EQ(toHex(chain, 8), toHex(ivc, 8));

    // The encryption has put the last ciphertext block into chain, so the starting value must be
    // loaded again before decrypting.
    std::memcpy(chain, iv.data(), 8);
    ASSERT_EQ(desCipher(d.obj, DES_DECRYPT | DES_CHAIN_OUT, key.data(), chain, got.data(), got.size(), got.size()),
              0);
    ASSERT_EQ(got, plain);
    // Decrypting, the chain continues from the last ciphertext block too.
    EXPECT_EQ(toHex(chain, 8), toHex(want.data() + want.size() - 8, 8));
  }
}

// Two calls with bit 4 continue one chain: the same as one call over both.
TEST(DesCipher, ChainOutContinuesTheChain) {
  DesHolder d;
  Bytes key = randomBytes(8), iv = randomBytes(8), plain = randomBytes(64);
  // The same random bytes serve both directions: any 8-byte block is a valid input to DES
  // decryption, so they need not be real ciphertext.
  for (int mode : {DES_ENCRYPT, DES_DECRYPT}) {
    SCOPED_TRACE(mode);
    Bytes whole = plain, split = plain;
    unsigned char c1[8], c2[8];
    std::memcpy(c1, iv.data(), 8);
    std::memcpy(c2, iv.data(), 8);
    ASSERT_EQ(desCipher(d.obj, mode, key.data(), c1, whole.data(), 64, 64), 0);
    // The split falls after 24 bytes, a block boundary. A cut inside a block would make the first
    // call treat the rest as a partial tail, and the results would differ. The room passed is the
    // 64 bytes still available from this pointer.
    ASSERT_EQ(desCipher(d.obj, mode | DES_CHAIN_OUT, key.data(), c2, split.data(), 24, 64), 0);
    // The remaining 40 bytes start from what the first call left in c2, the third ciphertext
    // block. When decrypting, that block is input which the in-place work overwrites, so the
    // cipher has to keep it before replacing it.
    ASSERT_EQ(desCipher(d.obj, mode | DES_CHAIN_OUT, key.data(), c2, split.data() + 24, 40, 40), 0);
    EXPECT_EQ(whole, split);
    EXPECT_EQ(Bytes(c1, c1 + 8), iv);  // bit 4 clear leaves the caller's value
  }
}

TEST(DesCipher, RoundTripOf64BytesKeepsTheChainingValue) {
  DesHolder d;
  Bytes key = randomBytes(8), iv = randomBytes(8), plain = randomBytes(64);
  Bytes data = plain;
  unsigned char chain[8];
  std::memcpy(chain, iv.data(), 8);
  ASSERT_EQ(desCipher(d.obj, DES_ENCRYPT, key.data(), chain, data.data(), 64, 64), 0);
  // Without this check a cipher that did nothing at all would pass the round trip.
  EXPECT_NE(data, plain);
  EXPECT_EQ(Bytes(chain, chain + 8), iv);
  ASSERT_EQ(desCipher(d.obj, DES_DECRYPT, key.data(), chain, data.data(), 64, 64), 0);
  EXPECT_EQ(data, plain);
  EXPECT_EQ(Bytes(chain, chain + 8), iv);
}

// The tail: XORed with the encryption of the last full ciphertext block (of
// the chaining value without one), 8 bytes wide, in both directions.
TEST(DesCipher, PartialTailRule) {
  DesHolder d;
  struct Case {
    size_t length;
  };
  // 13, 23 and 63 have full blocks before the tail; 5 and 1 have none and so use the chaining
  // value. Every length must leave a tail: with 16, full and room would both be 16 and the pad
  // loop below would run past the end of want.
  for (Case c : {Case{13}, Case{5}, Case{1}, Case{23}, Case{63}}) {
    SCOPED_TRACE(c.length);
    // Rounds up to whole blocks, and the next line rounds down: 13 gives room 16 and full 8, while
    // 5 gives room 8 and full 0.
    size_t room = (c.length + 7) / 8 * 8;
    size_t full = c.length / 8 * 8;
    // The plaintext fills the whole room, so the bytes behind the given length are random too and
    // any change to them can be seen.
    Bytes key = randomBytes(8), iv = randomBytes(8), plain = randomBytes(room);
    Bytes data = plain;
    unsigned char chain[8];
    std::memcpy(chain, iv.data(), 8);
    ASSERT_EQ(desCipher(d.obj, DES_ENCRYPT | DES_CHAIN_OUT, key.data(), chain, data.data(), c.length, room), 0);

    // Expected from OpenSSL: CBC over the full blocks, then the pad.
    Bytes want = plain;
    unsigned char last[8];
    std::memcpy(last, iv.data(), 8);
    for (size_t off = 0; off < full; off += 8) {
      // Plain CBC by hand: XOR with the previous ciphertext block, encipher, and keep the result
      // for the next turn. For length 13 the loop runs once, at offset 0; for length 5 not at all,
      // which leaves iv in last.
      for (int j = 0; j < 8; ++j) want[off + j] ^= last[j];
      Bytes e = osslEcb(key.data(), want.data() + off, DES_ENCRYPT);
      std::memcpy(want.data() + off, e.data(), 8);
      std::memcpy(last, e.data(), 8);
    }
    Bytes pad = osslEcb(key.data(), last, DES_ENCRYPT);
    // The pad covers all 8 bytes. With length 13, bytes 8 to 15 change although only 8 to 12
    // belong to the data, so the comparison below runs over the room and not over the length.
    for (size_t j = 0; j < 8; ++j) want[full + j] ^= pad[j];
    EXPECT_EQ(toHex(data.data(), room), toHex(want.data(), room));
    // The chaining value out is the last full ciphertext block.
    EXPECT_EQ(toHex(chain, 8), toHex(full ? want.data() + full - 8 : iv.data(), 8));

    std::memcpy(chain, iv.data(), 8);
    // XORing the same pad again restores the tail, so decryption also needs the DES encryption of
    // the last ciphertext block, not its decryption. The bytes behind the length come back as
    // well, hence the comparison of the whole buffer.
    ASSERT_EQ(desCipher(d.obj, DES_DECRYPT, key.data(), chain, data.data(), c.length, room), 0);
    EXPECT_EQ(data, plain);
  }
}

TEST(DesCipher, TooShortBufferIsRefusedUntouched) {
  DesHolder d;
  Bytes key = randomBytes(8), iv = randomBytes(8), plain = randomBytes(16);
  struct Case {
    size_t length, room;
  };
  // The need is the length rounded up to 8: 13 needs 16, so rooms 13 and 15 are both too small,
  // and 5 needs 8. In 16/15 even the data does not fit.
  for (Case c : {Case{13, 13}, Case{13, 15}, Case{5, 7}, Case{16, 15}, Case{9, 0}}) {
    SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.room));
    // The vector really holds 16 bytes whatever room is claimed, enough for the rounded length of
    // each case. A write that should not happen stays inside it and is caught by the comparison.
    Bytes data = plain;
    unsigned char chain[8];
    std::memcpy(chain, iv.data(), 8);
    // DES_CHAIN_OUT is set on purpose: without it the chaining value would stay unchanged anyway
    // and the check on it would show nothing.
    EXPECT_EQ(desCipher(d.obj, DES_ENCRYPT | DES_CHAIN_OUT, key.data(), chain, data.data(), c.length, c.room),
              DES_RC_BUFFER_SHORT);
    EXPECT_EQ(data, plain);
    EXPECT_EQ(Bytes(chain, chain + 8), iv);
  }
  unsigned char chain[8] = {0};
  // A null buffer gets the same answer as a short one, even though the claimed room of 8 would be
  // enough.
  EXPECT_EQ(desCipher(d.obj, DES_ENCRYPT, key.data(), chain, nullptr, 8, 8), DES_RC_BUFFER_SHORT);
  // Whole blocks need no more room than their length.
  Bytes data = plain;
  EXPECT_EQ(desCipher(d.obj, DES_ENCRYPT, key.data(), chain, data.data(), 16, 16), 0);
}

TEST(DesCipher, SchedulesAreRebuiltOnlyForANewKey) {
  DesHolder d;
  Bytes k1 = hex("0123456789ABCDEF"), k2 = hex("133457799BBCDFF1");
  unsigned char chain[8] = {0}, block[8] = {0};
  EXPECT_EQ(d.obj->scheduleBuilds, 0u);
  desCipher(d.obj, DES_ENCRYPT, k1.data(), chain, block, 8, 8);
  // The direction changes but the key does not, so the count stays at 1: one build serves both
  // encryption and decryption.
  desCipher(d.obj, DES_DECRYPT, k1.data(), chain, block, 8, 8);
  EXPECT_EQ(d.obj->scheduleBuilds, 1u);
  desCipher(d.obj, DES_ENCRYPT, k2.data(), chain, block, 8, 8);
  EXPECT_EQ(d.obj->scheduleBuilds, 2u);
  EXPECT_EQ(0, std::memcmp(d.obj->scheduleKey, k2.data(), 8));
  // Both directions follow the new key.
  EXPECT_EQ(oneBlock(d.obj, DES_ENCRYPT, "133457799BBCDFF1", "0123456789ABCDEF"), "85E813540F0AB405");
  EXPECT_EQ(oneBlock(d.obj, DES_DECRYPT, "133457799BBCDFF1", "85E813540F0AB405"), "0123456789ABCDEF");
  EXPECT_EQ(d.obj->scheduleBuilds, 2u);
  // The decryption schedule is the encryption one reversed.
  for (int r = 0; r < DES_ROUNDS; ++r) {
    // Each round owns two neighbouring words. The order of the rounds is reversed but not the
    // order inside a pair: with the 16 rounds of DES, words 0 and 1 here equal encryption words 30
    // and 31.
    EXPECT_EQ(d.obj->decSchedule[2 * r], d.obj->encSchedule[2 * (DES_ROUNDS - 1 - r)]);
    EXPECT_EQ(d.obj->decSchedule[2 * r + 1], d.obj->encSchedule[2 * (DES_ROUNDS - 1 - r) + 1]);
  }
}

TEST(DesCipher, OperationsTableAndWorkAreaUntouched) {
  DesHolder d;
  ASSERT_NE(d.obj, nullptr);
  // The table must hold the free functions themselves, since these tests call the cipher both ways
  // and treat the two as the same thing.
  EXPECT_EQ(d.obj->desCipher, &desCipher);
  EXPECT_EQ(d.obj->desKeyFromText, &desKeyFromText);
  EXPECT_EQ(d.obj->desRandomKey, &desRandomKey);
  // A streaming caller's state survives the cipher's key changes.
  d.obj->work.state = 'e';
  std::memset(d.obj->work.chain, 0x5A, 8);
  d.obj->work.residual = 5;
  Bytes key = randomBytes(8), data = randomBytes(32);
  unsigned char chain[8] = {0}, out[8];
  d.obj->desCipher(d.obj, DES_ENCRYPT, key.data(), chain, data.data(), 32, 32);
  d.obj->desKeyFromText(d.obj, "secret", 6, out);
  d.obj->desRandomKey(d.obj, out);
  EXPECT_EQ(d.obj->work.state, 'e');
  EXPECT_EQ(d.obj->work.chain[7], 0x5A);
  EXPECT_EQ(d.obj->work.residual, 5);
  // Null is accepted and ignored, as with delete; reaching the end of the test is the whole check.
  delete_DesObj(nullptr);
}

TEST(DesKeyFromText, ZeroPaddedTextsGiveTheSameKey) {
  DesHolder d;
  unsigned char a[8], b[8], c[8], e[8];
  ASSERT_EQ(desKeyFromText(d.obj, "abc", 3, a), 0);
  // The length is given, so the five zeros count as text. "abc" with length 3 is padded to this
  // same 8-byte block, and the keys must therefore agree.
  ASSERT_EQ(desKeyFromText(d.obj, "abc\0\0\0\0\0", 8, b), 0);
  ASSERT_EQ(desKeyFromText(d.obj, "abd", 3, c), 0);
  EXPECT_EQ(toHex(a, 8), toHex(b, 8));
  EXPECT_NE(toHex(a, 8), toHex(c, 8));
  // Another object, another call: the same key (the server derives it too).
  DesHolder other;
  ASSERT_EQ(desKeyFromText(other.obj, "abc", 3, e), 0);
  EXPECT_EQ(toHex(a, 8), toHex(e, 8));
  // Every block counts, not only the last.
  unsigned char l1[8], l2[8];
  ASSERT_EQ(desKeyFromText(d.obj, "PASSWORD12345678", 16, l1), 0);
  // Differs from the other text only in its eighth character, the end of the first block; the
  // second blocks are equal. The keys can differ only if the first block's result is chained into
  // the second.
  ASSERT_EQ(desKeyFromText(d.obj, "PASSWORX12345678", 16, l2), 0);
  EXPECT_NE(toHex(l1, 8), toHex(l2, 8));
}

// The key is the last block of CBC under fixed values: two 16-byte texts
// whose second blocks differ by the difference of their first blocks' keys
// chain into the same last block.  This holds whatever the fixed values are.
TEST(DesKeyFromText, IsACbcMac) {
  DesHolder d;
  for (int i = 0; i < 20; ++i) {
    Bytes a = randomBytes(8), a2 = randomBytes(8), b = randomBytes(8);
    unsigned char ka[8], ka2[8];
    ASSERT_EQ(desKeyFromText(d.obj, reinterpret_cast<const char*>(a.data()), 8, ka), 0);
    ASSERT_EQ(desKeyFromText(d.obj, reinterpret_cast<const char*>(a2.data()), 8, ka2), 0);
    Bytes t1 = a, t2 = a2;
    for (int j = 0; j < 8; ++j) {
      t1.push_back(b[j]);
      // With E for the fixed-key encryption, the first text ends in E(b ^ ka). The second block
      // here is b ^ ka ^ ka2 and is chained with ka2, which cancels and leaves E(b ^ ka) again. In
      // one byte: b = 10, ka = 22 and ka2 = 31 (hex) give 03, and 03 ^ 31 = 32 = 10 ^ 22.
      t2.push_back((unsigned char)(b[j] ^ ka[j] ^ ka2[j]));
    }
    unsigned char m1[8], m2[8];
    ASSERT_EQ(desKeyFromText(d.obj, reinterpret_cast<const char*>(t1.data()), 16, m1), 0);
    ASSERT_EQ(desKeyFromText(d.obj, reinterpret_cast<const char*>(t2.data()), 16, m2), 0);
    EXPECT_EQ(toHex(m1, 8), toHex(m2, 8));
    // DES under one key maps different blocks to different results, so unequal texts of one block
    // must give unequal keys. Only an equal random draw has to be left out.
    if (a != a2) {
      EXPECT_NE(toHex(ka, 8), toHex(ka2, 8));
    }
  }
}

TEST(DesKeyFromText, EmptyTextIsRefused) {
  DesHolder d;
  unsigned char k[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The length decides, not the pointer: "abc" with length 0 is an empty text. The key buffer must
  // keep its old content.
  EXPECT_EQ(desKeyFromText(d.obj, "abc", 0, k), DES_RC_EMPTY_TEXT);
  EXPECT_EQ(k[0], 1);
}

TEST(DesRandomKey, KeysDifferAndUseTheWholeRange) {
  DesHolder d;
  std::vector<std::string> seen;
  int highBit = 0;
  for (int i = 0; i < 64; ++i) {
    unsigned char k[8] = {0};
    d.obj->desRandomKey(d.obj, k);
    seen.push_back(toHex(k, 8));
    // Collects the top bit of the first byte over 64 keys. It stays 0 only if no key ever has it
    // set, as with a generator limited to 7-bit values; for fair bits the chance is 1 in 2 to the
    // 64th.
    highBit |= k[0] & 0x80;
  }
  std::sort(seen.begin(), seen.end());
  // unique finds only neighbouring duplicates, hence the sort before it. It returns the end when
  // there are none.
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_NE(highBit, 0);
  unsigned char b[32] = {0}, z[32] = {0};
  EXPECT_EQ(desRandomBytes(b, sizeof b), 0);
  EXPECT_NE(std::memcmp(b, z, sizeof b), 0);
  EXPECT_EQ(desRandomBytes(nullptr, 0), 0);
}

// The verb code reaches the object through the seam; its callers do not
// pass their room, so a tail is written over its own bytes only, with the
// same result bytes.
TEST(DesSeam, InstalledOperationsMatchTheObject) {
  // Has to come before desSeamNew, which gives null as long as no cipher is installed.
  desInstallSeam();
  ASSERT_NE(desSeamGet(), nullptr);
  void* s = desSeamNew();
  ASSERT_NE(s, nullptr);
  DesHolder d;
  Bytes key = randomBytes(8), iv = randomBytes(8), plain = randomBytes(64);
  // Two lengths of whole blocks and two with a tail, one after a full block (13) and one without
  // any (5).
  for (size_t len : {size_t(64), size_t(16), size_t(13), size_t(5)}) {
    SCOPED_TRACE(len);
    Bytes viaSeam = plain, direct = plain;
    unsigned char c1[8], c2[8];
    std::memcpy(c1, iv.data(), 8);
    std::memcpy(c2, iv.data(), 8);
    EXPECT_EQ(desSeamCipher(s, DES_MODE_ENCRYPT, key.data(), c1, viaSeam.data(), len), 0);
    // The direct call is told of all 64 bytes, so it may write the tail 8 bytes wide: for length
    // 13 it changes bytes 13 to 15 as well. Only the first len bytes can therefore be compared
    // with the seam's result.
    EXPECT_EQ(desCipher(d.obj, DES_ENCRYPT, key.data(), c2, direct.data(), len, 64), 0);
    EXPECT_EQ(toHex(viaSeam.data(), len), toHex(direct.data(), len));
    // Behind the length the seam's buffer must still hold the plaintext. For length 64 both
    // strings are empty and the check holds by itself.
    EXPECT_EQ(toHex(viaSeam.data() + len, 64 - len), toHex(plain.data() + len, 64 - len));
    // c1 still holds the starting value because the mode had no chain-out bit, so it can be used
    // again for decryption.
    EXPECT_EQ(desSeamCipher(s, DES_MODE_DECRYPT, key.data(), c1, viaSeam.data(), len), 0);
    EXPECT_EQ(viaSeam, plain);
  }
  unsigned char k1[8], k2[8];
  EXPECT_EQ(desSeamGet()->keyFromText(s, "abc", 3, k1), 0);
  EXPECT_EQ(desKeyFromText(d.obj, "abc", 3, k2), 0);
  EXPECT_EQ(toHex(k1, 8), toHex(k2, 8));
  EXPECT_EQ(desSeamGet()->keyFromText(s, "", 0, k1), 109);
  // Deleted before the operations are taken away: desSeamDelete does nothing once no cipher is
  // installed, and the object would be lost.
  desSeamDelete(s);
  // The seam is one pointer for the whole process, so it is emptied again for whatever runs next.
  desSeamInstall(nullptr);
}

}  // namespace
