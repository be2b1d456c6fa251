// The DES cipher object.
#include "des.h"
#include "handshake.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "bxmem.h"
#include "desseam.h"
#include "rc.h"
#include "trace.h"

namespace {

// ---- the standard's tables (bit 1 is the most significant) ----

constexpr uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4, 7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1,  5, 8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9, 14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4, 14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1, 13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Moves bit table[i] of an inBits-wide input to bit i of the output (both
// counted from the most significant end).  Only the tables below and the key
// schedule use it; blocks go through the tables.
constexpr uint64_t permute(uint64_t in, const uint8_t* table, int outBits, int inBits) {
  uint64_t out = 0;
  for (int i = 0; i < outBits; ++i) out = (out << 1) | ((in >> (inBits - table[i])) & 1u);
  return out;
}

constexpr uint32_t rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }
constexpr uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The rounds keep both halves rotated right by 3 bits.  The expansion's
// eight 6-bit groups of R are then windows that start on byte boundaries:
// the even groups (0, 2, 4, 6) in bits 24, 16, 8, 0 of the rotated half,
// the odd ones (1, 3, 5, 7) in the same places of the half rotated back
// left by 4.  So the
// expansion costs one rotation and the round key is two words laid out
// the same way.
constexpr int kRot = 3;

// The two words of a rotated half are the standard's expansion, group by
// group; checked on every single bit, as both are linear.
constexpr bool windowsAreTheExpansion() {
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t r = 1u << bit;
    const uint32_t even = rotr(r, kRot), odd = rotl(even, 4);
    uint64_t windows = 0;
    for (int g = 0; g < 8; ++g) windows = (windows << 6) | (((g % 2 ? odd : even) >> (24 - 8 * (g / 2))) & 0x3F);
    if (windows != permute(r, kE, 48, 32)) return false;
  }
  return true;
}
static_assert(windowsAreTheExpansion());

// S-box and P combined, in the rotated form: kSP[box][six input bits] is the
// box's output moved to its place in the 32-bit round result.
struct SpTable {
  uint32_t v[8][64];
};
constexpr SpTable makeSp() {
  SpTable t{};
  for (int box = 0; box < 8; ++box) {
    for (int in = 0; in < 64; ++in) {
      int row = ((in >> 4) & 2) | (in & 1);
      int col = (in >> 1) & 15;
      uint32_t s = (uint32_t)kS[box][row * 16 + col] << (28 - 4 * box);
      t.v[box][in] = rotr((uint32_t)permute(s, kP, 32, 32), kRot);
    }
  }
  return t;
}
constexpr SpTable kSP = makeSp();

// The initial and final permutations, a byte of input at a time: each is a
// bit permutation, so the result is the OR of what each input byte gives.
// The initial one hands out the halves rotated; the final one takes them so.
struct ByteTable {
  uint64_t v[8][256];
};
constexpr uint64_t rotateHalves(uint64_t x, bool right) {
  uint32_t hi = (uint32_t)(x >> 32), lo = (uint32_t)x;
  hi = right ? rotr(hi, kRot) : rotl(hi, kRot);
  lo = right ? rotr(lo, kRot) : rotl(lo, kRot);
  return ((uint64_t)hi << 32) | lo;
}
constexpr ByteTable makeIp() {
  ByteTable t{};
  for (int pos = 0; pos < 8; ++pos)
    for (int b = 0; b < 256; ++b)
      t.v[pos][b] = rotateHalves(permute((uint64_t)b << (56 - 8 * pos), kIP, 64, 64), true);
  return t;
}
constexpr ByteTable makeFp() {
  ByteTable t{};
  for (int pos = 0; pos < 8; ++pos)
    for (int b = 0; b < 256; ++b)
      t.v[pos][b] = permute(rotateHalves((uint64_t)b << (56 - 8 * pos), false), kFP, 64, 64);
  return t;
}
constexpr ByteTable kIPT = makeIp();
constexpr ByteTable kFPT = makeFp();

inline uint64_t byBytes(const ByteTable& t, uint64_t x) {
  return t.v[0][x >> 56] | t.v[1][(x >> 48) & 0xFF] | t.v[2][(x >> 40) & 0xFF] | t.v[3][(x >> 32) & 0xFF] |
         t.v[4][(x >> 24) & 0xFF] | t.v[5][(x >> 16) & 0xFF] | t.v[6][(x >> 8) & 0xFF] | t.v[7][x & 0xFF];
}

// Big-endian word pairs, inline: the block loop must not call out per block.
inline uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
inline void store64(unsigned char* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = (unsigned char)v;
    v >>= 8;
  }
}

// The two schedules of a key; the key's parity bits play no part.  Each
// round key is stored as two words in the rounds' layout: the even 6-bit
// groups at bits 24, 16, 8, 0 of the first, the odd ones likewise in the
// second.
void buildSchedules(desObj* obj, const unsigned char* key8) {
  uint64_t cd = permute(load64(key8), kPC1, 56, 64);
  uint32_t c = (uint32_t)(cd >> 28) & 0x0FFFFFFFu;
  uint32_t d = (uint32_t)cd & 0x0FFFFFFFu;
  for (int round = 0; round < DES_ROUNDS; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFFu;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFFu;
    }
    uint64_t k = permute(((uint64_t)c << 28) | d, kPC2, 48, 56);
    uint32_t even = 0, odd = 0;
    for (int g = 0; g < 8; g += 2) {
      even = (even << 8) | (uint32_t)((k >> (42 - 6 * g)) & 0x3F);
      odd = (odd << 8) | (uint32_t)((k >> (36 - 6 * g)) & 0x3F);
    }
    obj->encSchedule[2 * round] = even;
    obj->encSchedule[2 * round + 1] = odd;
    k = 0;
  }
  for (int round = 0; round < DES_ROUNDS; ++round) {
    obj->decSchedule[2 * round] = obj->encSchedule[2 * (DES_ROUNDS - 1 - round)];
    obj->decSchedule[2 * round + 1] = obj->encSchedule[2 * (DES_ROUNDS - 1 - round) + 1];
  }
  cd = 0;
  c = d = 0;
  std::memcpy(obj->scheduleKey, key8, DES_KEY_SIZE);
  obj->hasSchedule = 1;
  ++obj->scheduleBuilds;
}

void useKey(desObj* obj, const unsigned char* key8) {
  if (!obj->hasSchedule || std::memcmp(obj->scheduleKey, key8, DES_KEY_SIZE) != 0) buildSchedules(obj, key8);
}

// One round on rotated halves: the expansion is r itself for the even groups
// and r rotated left by 4 for the odd ones.
inline uint32_t roundFn(uint32_t r, uint32_t kEven, uint32_t kOdd) {
  uint32_t e = r ^ kEven;
  uint32_t o = rotl(r, 4) ^ kOdd;
  return kSP.v[0][(e >> 24) & 0x3F] ^ kSP.v[2][(e >> 16) & 0x3F] ^ kSP.v[4][(e >> 8) & 0x3F] ^
         kSP.v[6][e & 0x3F] ^ kSP.v[1][(o >> 24) & 0x3F] ^ kSP.v[3][(o >> 16) & 0x3F] ^
         kSP.v[5][(o >> 8) & 0x3F] ^ kSP.v[7][o & 0x3F];
}

inline uint64_t cryptBlock(const uint32_t* schedule, uint64_t block) {
  uint64_t ip = byBytes(kIPT, block);
  uint32_t l = (uint32_t)(ip >> 32);
  uint32_t r = (uint32_t)ip;
  for (int round = 0; round < DES_ROUNDS; round += 2) {
    l ^= roundFn(r, schedule[2 * round], schedule[2 * round + 1]);
    r ^= roundFn(l, schedule[2 * round + 2], schedule[2 * round + 3]);
  }
  // The halves are not swapped after the last round.
  return byBytes(kFPT, ((uint64_t)r << 32) | l);
}

// CBC over the buffer.  The partial tail is XORed over tailWidth bytes:
// 8 when the caller gave room for the whole block, else only its own bytes.
void runCbc(desObj* obj, int mode, const unsigned char* key8, unsigned char* chain8, unsigned char* data,
            size_t length, size_t tailWidth) {
  useKey(obj, key8);
  const size_t blocks = length / DES_BLOCK_SIZE;
  const size_t tail = length % DES_BLOCK_SIZE;
  unsigned char* tailAt = data + blocks * DES_BLOCK_SIZE;
  uint64_t chain = load64(chain8);
  uint64_t lastCipher = chain;  // the last full ciphertext block, or the chaining value
  if (mode & DES_ENCRYPT) {
    for (size_t i = 0; i < blocks; ++i) {
      unsigned char* p = data + i * DES_BLOCK_SIZE;
      lastCipher = cryptBlock(obj->encSchedule, load64(p) ^ lastCipher);
      store64(p, lastCipher);
    }
  } else {
    if (blocks) lastCipher = load64(data + (blocks - 1) * DES_BLOCK_SIZE);
    // Backwards, so that each block's predecessor is still ciphertext.
    for (size_t i = blocks; i-- > 0;) {
      unsigned char* p = data + i * DES_BLOCK_SIZE;
      uint64_t prev = i ? load64(p - DES_BLOCK_SIZE) : chain;
      store64(p, cryptBlock(obj->decSchedule, load64(p)) ^ prev);
    }
  }
  if (tail) {
    unsigned char pad[DES_BLOCK_SIZE];
    store64(pad, cryptBlock(obj->encSchedule, lastCipher));
    size_t n = tailWidth < DES_BLOCK_SIZE ? tail : DES_BLOCK_SIZE;
    for (size_t i = 0; i < n; ++i) tailAt[i] ^= pad[i];
    OPENSSL_cleanse(pad, sizeof pad);
  }
  if ((mode & DES_CHAIN_OUT) && blocks) store64(chain8, lastCipher);
}

void fixedKey(unsigned char out[8]) { std::memcpy(out, cuFixedKey, 8); }
void fixedChain(unsigned char out[8]) { std::memcpy(out, cuFixedChain, 8); }

// CBC under the fixed values; the last block of the buffer is the answer.
void macOf(desObj* obj, unsigned char* buffer, size_t length, unsigned char* key8) {
  unsigned char key[8], chain[8];
  fixedKey(key);
  fixedChain(chain);
  runCbc(obj, DES_ENCRYPT, key, chain, buffer, length, DES_BLOCK_SIZE);
  std::memcpy(key8, buffer + length - DES_BLOCK_SIZE, DES_KEY_SIZE);
  OPENSSL_cleanse(key, sizeof key);
}

// ---- the seam's operations ----

void* seamNew() { return new_DesObj(); }
void seamDelete(void* obj) { delete_DesObj(static_cast<desObj*>(obj)); }
// The seam's callers do not say how much room follows their data, so a
// partial tail is XORed over its own bytes only: the bytes of the result
// are the same, and nothing past the data is touched.
int seamCipher(void* obj, int mode, const unsigned char* key8, unsigned char* chain8, unsigned char* data,
               size_t length) {
  if (!obj || !key8 || !chain8 || (!data && length)) return DES_RC_BUFFER_SHORT;
  runCbc(static_cast<desObj*>(obj), mode, key8, chain8, data, length, 0);
  return 0;
}
int seamKeyFromText(void* obj, const char* text, size_t length, unsigned char* key8) {
  return desKeyFromText(static_cast<desObj*>(obj), text, length, key8);
}
void seamRandomKey(void* obj, unsigned char* key8) { desRandomKey(static_cast<desObj*>(obj), key8); }

const desSeamOps kSeamOps = {seamNew, seamDelete, seamCipher, seamKeyFromText, seamRandomKey};

}  // namespace

desObj* new_DesObj() {
  auto* obj = static_cast<desObj*>(BXM_ALLOC(sizeof(desObj)));
  if (!obj) return nullptr;
  std::memset(obj, 0, sizeof *obj);
  obj->desCipher = desCipher;
  obj->desKeyFromText = desKeyFromText;
  obj->desRandomKey = desRandomKey;
  return obj;
}

void delete_DesObj(desObj* obj) {
  if (!obj) return;
  OPENSSL_cleanse(obj, sizeof *obj);
  BXM_FREE(obj);
}

int desCipher(desObj* obj, int mode, const unsigned char* key8, unsigned char* chain8, unsigned char* data,
              size_t length, size_t bufferSize) {
  if (!obj || !key8 || !chain8) return DES_RC_BUFFER_SHORT;
  if (length == 0) return 0;
  size_t needed = (length + DES_BLOCK_SIZE - 1) / DES_BLOCK_SIZE * DES_BLOCK_SIZE;
  if (!data || bufferSize < needed) {
    TRACE(TR_ENCRYPT, "desCipher(): %lu bytes need a buffer of %lu, given %lu.\n", (unsigned long)length,
          (unsigned long)needed, (unsigned long)bufferSize);
    return DES_RC_BUFFER_SHORT;
  }
  runCbc(obj, mode, key8, chain8, data, length, DES_BLOCK_SIZE);
  return 0;
}

int desKeyFromText(desObj* obj, const char* text, size_t length, unsigned char* key8) {
  if (length == 0) return DES_RC_EMPTY_TEXT;
  if (!obj || !text || !key8) return DES_RC_EMPTY_TEXT;
  size_t padded = (length + DES_BLOCK_SIZE - 1) / DES_BLOCK_SIZE * DES_BLOCK_SIZE;
  if (padded < length) return RC_NO_MEMORY;
  auto* buffer = static_cast<unsigned char*>(BXM_ALLOC(padded));
  if (!buffer) return RC_NO_MEMORY;
  std::memset(buffer, 0, padded);
  std::memcpy(buffer, text, length);
  macOf(obj, buffer, padded, key8);
  // The buffer held the password.
  OPENSSL_cleanse(buffer, padded);
  BXM_FREE(buffer);
  return 0;
}

void desRandomKey(desObj* obj, unsigned char* key8) {
  if (!obj || !key8) return;
  unsigned char seed[24];
  if (desRandomBytes(seed, sizeof seed) != 0) {
    // A key that is not random would be guessable by anyone watching the
    // handshake: better no sign-on at all.
    TRACE_LOG_ERROR(TR_ENCRYPT, "desRandomKey(): the random source failed.\n");
    std::abort();
  }
  macOf(obj, seed, sizeof seed, key8);
  OPENSSL_cleanse(seed, sizeof seed);
}

int desRandomBytes(void* out, size_t length) {
  if (length == 0) return 0;
  if (!out) return -1;
  auto* p = static_cast<unsigned char*>(out);
  while (length > 0) {
    int n = length > 0x40000000u ? 0x40000000 : (int)length;
    if (RAND_bytes(p, n) != 1) return -1;
    p += n;
    length -= (size_t)n;
  }
  return 0;
}

void desInstallSeam() { desSeamInstall(&kSeamOps); }
