// The constants the encrypting sender and the decrypting restore share:
// the initial chaining value of every object's data and the check value
// that finds the right key on restore.  Data written with other values
// reads as "wrong key", so both sides take them from here only.
#pragma once
#include <cstddef>
#include <cstdint>

// The chaining value is built at run time from two words (big-endian, the
// byte order of DES blocks), so it appears nowhere as one 8-byte literal.
#define ENC_ICV_HIGH 0x6A09E667u
#define ENC_ICV_LOW 0xBB67AE85u

inline void encInitialChain(unsigned char out[8]) {
  const uint32_t words[2] = {ENC_ICV_HIGH, ENC_ICV_LOW};
  for (int w = 0; w < 2; ++w)
    for (int b = 0; b < 4; ++b) out[w * 4 + b] = (unsigned char)(words[w] >> (24 - 8 * b));
}

// Check value: a product over the bytes modulo a prime, starting at 1; a
// zero byte counts as ENC_CHECK_ZERO (above 255) so that zeros still move it.
#define ENC_CHECK_ZERO 257u
#define ENC_CHECK_MODULUS 4294967291u  // the largest prime below 2^32

inline uint32_t encCheckProduct(const unsigned char* bytes, size_t length) {
  uint64_t v = 1;
  for (size_t i = 0; i < length; ++i) {
    const uint64_t f = bytes[i] ? bytes[i] : ENC_CHECK_ZERO;
    v = v * f % ENC_CHECK_MODULUS;
  }
  return (uint32_t)v;
}

// The bytes of an object's data the check value covers.
#define ENC_CHECK_BYTES 10
