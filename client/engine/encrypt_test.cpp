/*
 * Checks the DES stream object and the key ring against an independent OpenSSL computation,
 * expected state letters and return codes, and captured trace text. The fixture brings up memory,
 * pools, the DES seam, the key ring and a trace whose output lands in one shared string, and
 * releases them after each test. A stream goes through begin, one or more process calls with the
 * last one flagged, then finish; the misuse cases break that order. The expected cipher text uses
 * a key derived by the object itself, so the comparisons test the chaining and the held-back
 * bytes, not the key derivation.
 */
#include "encrypt.h"
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "bxmem.h"
#include "des.h"
#include "encconst.h"
#include "hostfixture.h"
#include "mempool.h"
#include "pswd.h"
#include "trace.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using Bytes = std::vector<unsigned char>;

// Shared by the whole test file: loops over several cases clear it first, or a message from an
// earlier case could satisfy a later search.
std::string gTrace;
int traceSink(int phase, const char* text, void*) {
  if (phase == 1 && text) gTrace += text;
  return 0;
}

class Encryption : public orva::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    psThreadInit(1);
    ASSERT_EQ(bxmemInit(), 0);
    mpInit();
    desInstallSeam();
    keyInitKeyRing();
    gTrace.clear();
    ASSERT_EQ(traceInit(), 0);
    traceSetConsoleSink(traceSink, nullptr);
    ASSERT_EQ(traceOpenFile("CONSOLE"), 0);
    traceNoConsoleEcho();
  }
  void TearDown() override {
    keyTermKeyRing();
    // The trace flags are process-wide, so a flag switched on by one test would otherwise stay on
    // in the next.
    memset(traceFlags, 0, sizeof traceFlags);
    traceClose();
    traceTerm();
    mpTerm();
    HostTest::TearDown();
  }
};

// The DES key the object derives from a text.
Bytes keyOf(const char* text) {
  desObj* d = new_DesObj();
  Bytes k(8);
  EXPECT_EQ(d->desKeyFromText(d, text, strlen(text), k.data()), 0);
  delete_DesObj(d);
  return k;
}

// OpenSSL's CBC over the whole blocks, then the tail XORed with the
// encryption of the last cipher block (the chaining value when none).
Bytes osslStream(const Bytes& key, const Bytes& plain) {
  // For 21 bytes, whole is 16: OpenSSL chains bytes 0 to 15, then cipher bytes 8 to 15 are
  // encrypted once more and their first 5 bytes are XORed onto bytes 16 to 20. The output is
  // therefore as long as the input.
  DES_cblock k, iv;
  memcpy(k, key.data(), 8);
  encInitialChain(iv);
  DES_key_schedule ks;
  // The unchecked form takes a key whatever its parity bits, which a key derived from text need
  // not have right.
  DES_set_key_unchecked(&k, &ks);
  const size_t whole = plain.size() / 8 * 8;
  Bytes out(plain.size());
  DES_cblock chain;
  // A copy is kept because DES_ncbc_encrypt updates iv in place; with fewer than 8 bytes this
  // initial chain is what gets encrypted for the tail.
  memcpy(chain, iv, 8);
  if (whole) {
    DES_ncbc_encrypt(plain.data(), out.data(), (long)whole, &ks, &iv, DES_ENCRYPT);
    memcpy(chain, out.data() + whole - 8, 8);
  }
  if (whole < plain.size()) {
    DES_cblock pad;
    DES_ecb_encrypt(&chain, &pad, &ks, DES_ENCRYPT);
    for (size_t i = whole; i < plain.size(); ++i) out[i] = plain[i] ^ pad[i - whole];
  }
  return out;
}

Bytes textBytes(const char* s) { return Bytes(s, s + strlen(s)); }

// Runs pieces through a begun object; returns what came out, in order.
Bytes runPieces(encObject* e, int direction, const Bytes& data, const std::vector<size_t>& pieces) {
  // The piece sizes must add up to the size of data; nothing here checks it. A piece of 0 is
  // allowed and only passes on the last flag.
  Bytes out;
  size_t at = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    // The output of a call can be longer than its input: with 5 bytes held from an earlier piece,
    // a last piece of 3 yields 8. The extra room is for those held bytes.
    Bytes buf(pieces[i] + ENC_RESERVE + 8);
    memcpy(buf.data(), data.data() + at, pieces[i]);
    at += pieces[i];
    size_t len = pieces[i];
    int rc = -1;
    // len goes in as the number of new bytes and comes back as the number of bytes ready at the
    // front of buf, which is what gets appended.
    int letter = e->process(e, direction, buf.data(), buf.size(), last ? 1 : 0, &len, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(letter, last ? ENC_STATE_LAST_DONE : ENC_STATE_WORKING);
    out.insert(out.end(), buf.begin(), buf.begin() + len);
  }
  return out;
}

TEST_F(Encryption, HeldBackBytesGoInFrontOfTheNextBuffer) {
  int rc = -1;
  encObject* e = new_EncObj("the key", 0, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(e->begin(e, &rc), ENC_STATE_READY);
  uint8_t type = 0;
  int32_t reserve = 0, residual = -1;
  EXPECT_EQ(e->getType(e, &type), 0);
  EXPECT_EQ(type, ENC_TYPE_DES56);
  EXPECT_EQ(e->getReserve(e, &reserve), 0);
  // An unfinished 8-byte block can hold at most 7 bytes, hence this reserve.
  EXPECT_EQ(reserve, 7);
  const Bytes plain = textBytes("0123456789ABCDEF");
  // 13 bytes, not the last: 8 processed, 5 held.
  Bytes buf(32);
  memcpy(buf.data(), plain.data(), 13);
  size_t len = 13;
  EXPECT_EQ(e->process(e, ENC_ENCRYPT, buf.data(), buf.size(), 0, &len, &rc), ENC_STATE_WORKING);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(e->getResidual(e, &residual), 0);
  EXPECT_EQ(residual, 5);
  Bytes out(buf.begin(), buf.begin() + 8);
  // 3 more, the last: 8 bytes with the 5 in front.
  memcpy(buf.data(), plain.data() + 13, 3);
  len = 3;
  EXPECT_EQ(e->process(e, ENC_ENCRYPT, buf.data(), buf.size(), 1, &len, &rc), ENC_STATE_LAST_DONE);
  EXPECT_EQ(len, 8u);
  out.insert(out.end(), buf.begin(), buf.begin() + 8);
  EXPECT_EQ(out, osslStream(keyOf("the key"), plain));
  EXPECT_EQ(e->finish(e, &rc), ENC_STATE_FINISHED);
  EXPECT_EQ(rc, 0);
  delete_EncObj(e);
}

TEST_F(Encryption, StreamsOfAnySplitMatchOpenSslAndDecryptBack) {
  // The pieces of a case sum to its size, for example 13 + 3 + 31 + 1 + 52 = 100. The case {13, 0}
  // makes the last call flush the 5 held bytes with no new input.
  struct Case {
    const char* name;
    size_t size;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"whole blocks", 64, {64}},
      {"a short tail", 21, {21}},
      {"odd pieces", 100, {13, 3, 31, 1, 52}},
      {"last call without new bytes", 13, {13, 0}},
      {"less than a block", 5, {5}},
      {"many one-byte pieces", 20, std::vector<size_t>(20, 1)},
  };
  const Bytes key = keyOf("k3y");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain(c.size);
    // 37 is odd, so the pattern repeats only after 256 bytes; within these sizes all bytes differ,
    // and a lost, doubled or swapped byte shows up.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = (unsigned char)(i * 37 + 11);
    int rc;
    encObject* e = new_EncObj("k3y", 0, &rc);
    ASSERT_EQ(e->begin(e, &rc), ENC_STATE_READY);
    Bytes cipher = runPieces(e, ENC_ENCRYPT, plain, c.pieces);
    EXPECT_EQ(e->finish(e, &rc), ENC_STATE_FINISHED);
    EXPECT_EQ(cipher, osslStream(key, plain));
    // Decrypted in other pieces, the stream gives the plain bytes back.
    ASSERT_EQ(e->begin(e, &rc), ENC_STATE_READY);
    // Halves put the cut at other places than the encryption did: 21 bytes become 10 and 11, so a
    // block straddles the two calls. The same object is reused, which works only because begin
    // starts the chain afresh.
    std::vector<size_t> other = {cipher.size() / 2, cipher.size() - cipher.size() / 2};
    EXPECT_EQ(runPieces(e, ENC_DECRYPT, cipher, other), plain);
    EXPECT_EQ(e->finish(e, &rc), ENC_STATE_FINISHED);
    delete_EncObj(e);
  }
}

TEST_F(Encryption, MisuseGivesTheErrorState) {
  struct Case {
    const char* name;
    std::vector<int> lastFlags;  // the process calls
    bool roomForResidual;
    int processRc;  // of the final process call
    int finishLetter;
    const char* traced;
  };
  const Case cases[] = {
      {"finish before the last buffer", {0}, true, 0, ENC_STATE_ERROR,
       "des56EncDataTerm: encrypt block state is not yet encDone."},
      {"process after the last buffer", {1, 0}, true, ENC_RC_MISUSE, ENC_STATE_ERROR,
       "des56EncData: encrypt state is already encDone."},
      {"no room for the held bytes", {0, 0}, false, ENC_RC_MISUSE, ENC_STATE_ERROR,
       "size of data to be encrypted is more than BufSize"},
  };
  traceFlags[TR_ENCRYPT] = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gTrace.clear();
    int rc;
    encObject* e = new_EncObj("key", 0, &rc);
    ASSERT_EQ(e->begin(e, &rc), ENC_STATE_READY);
    int last = 0;
    for (size_t i = 0; i < c.lastFlags.size(); ++i) {
      Bytes buf(16, 'x');
      size_t len = 13;
      const bool final = i + 1 == c.lastFlags.size();
      // In the third case the final call has room for its own 13 bytes only, while 5 are held from
      // the call before: 18 bytes do not fit.
      size_t room = final && !c.roomForResidual ? 13 : buf.size();
      last = e->process(e, ENC_ENCRYPT, buf.data(), room, c.lastFlags[i], &len, &rc);
      if (!final) {
        ASSERT_EQ(rc, 0);
      }
    }
    // rc still belongs to the final process call here; finish overwrites it below and reports
    // misuse in all three cases, even where process itself succeeded.
    EXPECT_EQ(rc, c.processRc);
    if (c.processRc) {
      EXPECT_EQ(last, ENC_STATE_ERROR);
    }
    EXPECT_EQ(e->finish(e, &rc), c.finishLetter);
    EXPECT_EQ(rc, ENC_RC_MISUSE);
    EXPECT_NE(gTrace.find(c.traced), std::string::npos) << gTrace;
    delete_EncObj(e);
  }
}

TEST_F(Encryption, BeginWithoutAKeyOrObjectFails) {
  int rc;
  // A null key still yields an object; begin is what refuses, and it succeeds once setKey has
  // supplied a key.
  encObject* e = new_EncObj(nullptr, 0, &rc);
  EXPECT_EQ(e->begin(e, &rc), ENC_STATE_ERROR);
  EXPECT_EQ(e->setKey(e, "now"), 0);
  EXPECT_EQ(e->begin(e, &rc), ENC_STATE_READY);
  EXPECT_NE(e->workArea(e), nullptr);
  // Without its private block every operation answers 109.
  encPriv* saved = e->priv;
  e->priv = nullptr;
  uint8_t type;
  int32_t n;
  EXPECT_EQ(e->begin(e, &rc), ENC_STATE_ERROR);
  EXPECT_EQ(rc, 109);
  EXPECT_EQ(e->getType(e, &type), 109);
  EXPECT_EQ(e->getReserve(e, &n), 109);
  EXPECT_EQ(e->getResidual(e, &n), 109);
  EXPECT_EQ(e->setKey(e, "x"), 109);
  // The private block goes back before the delete, so the object is released with it.
  e->priv = saved;
  delete_EncObj(e);
}

TEST_F(Encryption, TheTraceNeverShowsPlainData) {
  traceFlags[TR_ENCRYPTDETAIL] = 1;
  const Bytes plain = textBytes("SECRET-PLAINTEXT-IN-A-BUFFER-THAT-IS-LONGER-THAN-SIXTY-FOUR-BYTES-OF-DATA!!");
  int rc;
  encObject* e = new_EncObj("key", 0, &rc);
  for (int direction : {ENC_ENCRYPT, ENC_DECRYPT}) {
    SCOPED_TRACE(direction);
    gTrace.clear();
    ASSERT_EQ(e->begin(e, &rc), ENC_STATE_READY);
    // For decryption the input is cipher text, so the plain text first exists in the output
    // buffer.
    Bytes data = direction == ENC_ENCRYPT ? plain : osslStream(keyOf("key"), plain);
    runPieces(e, direction, data, {data.size()});
    e->finish(e, &rc);
    // Proves that the buffer was traced at all; an empty trace would pass the searches below.
    EXPECT_NE(gTrace.find(direction == ENC_ENCRYPT ? "Buffer before encrypt" : "Buffer after decrypt"),
              std::string::npos);
    for (const char* piece : {"SECRET", "PLAIN", "5345435245"})  // text and hex of "SECRE"
      EXPECT_EQ(gTrace.find(piece), std::string::npos) << gTrace;
  }
  delete_EncObj(e);
}

TEST_F(Encryption, CheckValueIsTheProductModuloThePrime) {
  int rc;
  encObject* e = new_EncObj("key", 0, &rc);
  const unsigned char small[] = {0, 1, 2};
  // The zero byte counts as 257, so it does not turn the whole product into 0.
  EXPECT_EQ(e->checkValue(e, small, 3), 514u);  // 257 x 1 x 2
  unsigned char big[10];
  memset(big, 0xFF, sizeof big);
  uint64_t v = 1;
  // v stays below 2^32 and the factor is 255, so the product fits easily in 64 bits. 255^4 is
  // still under the modulus; the reduction first takes effect at the fifth byte.
  for (int i = 0; i < 10; ++i) v = v * 255 % 4294967291u;
  EXPECT_EQ(e->checkValue(e, big, 10), (uint32_t)v);
  delete_EncObj(e);
}

class KeyRingTest : public Encryption {};

TEST_F(KeyRingTest, KeysComeInTurnAndAgainAfterAReset) {
  int rc;
  keyObject* k = new_KeyObj("NODE1", 0, 0, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(k->promptAllowed, 1);
  EXPECT_EQ(k->saveFlag, 0);
  EXPECT_EQ(k->getKey(k), nullptr) << "empty ring, prompt mode";
  strcpy(k->keyBuffer, "first");
  EXPECT_STREQ(k->putKey(k), "first");
  // The text returned by putKey is the ring's own copy, since the buffer it came from is zeroed by
  // now.
  EXPECT_EQ(std::string(k->keyBuffer, ENC_KEY_SIZE), std::string(ENC_KEY_SIZE, '\0')) << "wiped after put";
  strcpy(k->keyBuffer, "second");
  EXPECT_STREQ(k->putKey(k), "second");
  k->reset(k);
  EXPECT_STREQ(k->getKey(k), "first");
  EXPECT_STREQ(k->getKey(k), "second");
  EXPECT_EQ(k->getKey(k), nullptr);
  k->reset(k);
  EXPECT_STREQ(k->getKey(k), "first");
  keyRing* r = keyGetKeyRing();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->head->number, 1);
  EXPECT_EQ(r->head->next->number, 2);
  delete_KeyObj(k);
  // A long key is cut to 63 bytes.
  keyObject* k2 = new_KeyObj("NODE1", 0, 1, &rc);
  EXPECT_EQ(k2->promptAllowed, 0);
  // Fills the buffer to its last byte with no terminating zero, so putKey has to set the end
  // itself.
  memset(k2->keyBuffer, 'z', ENC_KEY_SIZE);
  EXPECT_EQ(strlen(k2->putKey(k2)), 63u);
  delete_KeyObj(k2);
}

TEST_F(KeyRingTest, TheSavingModeStoresAGivenKeyAndReadsItInAnotherRun) {
  int rc;
  keyObject* k = new_KeyObj("SAVER", 1, 0, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(k->getKey(k), nullptr) << "nothing stored yet";
  strcpy(k->keyBuffer, "remember me");
  EXPECT_STREQ(k->putKey(k), "remember me");
  delete_KeyObj(k);
  // A new process: an empty ring, the stored key comes from local storage.
  keyTermKeyRing();
  keyInitKeyRing();
  k = new_KeyObj("SAVER", 1, 0, &rc);
  EXPECT_STREQ(k->getKey(k), "remember me");
  EXPECT_EQ(keyGetKeyRing()->head->number, 1);
  delete_KeyObj(k);
  // The prompting mode never reads it.
  keyTermKeyRing();
  keyInitKeyRing();
  k = new_KeyObj("SAVER", 0, 0, &rc);
  EXPECT_EQ(k->getKey(k), nullptr);
  delete_KeyObj(k);
}

TEST_F(KeyRingTest, TeardownWipesTheKeys) {
  // Another block keeps the memory manager's segment alive so that the
  // freed node can be read afterwards.
  void* pin = BXM_ALLOC(64);
  int rc;
  keyObject* k = new_KeyObj("NODE1", 0, 0, &rc);
  // SECRET starts at offset 37, beyond the first 24 bytes that the check below leaves out.
  strcpy(k->keyBuffer, "0123456789abcdefghijklmnopqrstuvwxyz-SECRET-KEY");
  const char* text = k->putKey(k);
  ASSERT_NE(text, nullptr);
  const unsigned char* node = reinterpret_cast<const unsigned char*>(text);
  delete_KeyObj(k);
  void* pin2 = BXM_ALLOC(64);
  keyTermKeyRing();
  // Past the free block's links, nothing of the key is left.
  std::string rest(reinterpret_cast<const char*>(node) + 24, ENC_KEY_SIZE - 24);
  EXPECT_EQ(rest.find("SECRET"), std::string::npos);
  EXPECT_EQ(rest.find("mnop"), std::string::npos);
  BXM_FREE(pin);
  BXM_FREE(pin2);
}

}  // namespace
