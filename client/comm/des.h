// The DES cipher object: the Data Encryption Standard (56-bit keys) in
// cipher block chaining mode, and two key services built on it: a key
// derived from a text (the sign-on handshake's password key) and a random
// 8-byte value (session keys and challenges).  The password store and the
// password-update verb encrypt with it too.
//
// Blocks, keys and chaining values are big-endian word pairs, the standard
// byte order of DES blocks, so results agree with any standard DES.
#pragma once
#include <cstddef>
#include <cstdint>

#define DES_BLOCK_SIZE 8
#define DES_KEY_SIZE 8
#define DES_ROUNDS 16

// desCipher modes: bit 0 encrypts (clear decrypts); bit 4 writes the last
// full ciphertext block back into the caller's chaining value.
#define DES_DECRYPT 0
#define DES_ENCRYPT 1
#define DES_CHAIN_OUT 16

// desCipher's answer for a buffer that cannot hold what the call writes.
#define DES_RC_BUFFER_SHORT 109
// desKeyFromText's answer for an empty text.
#define DES_RC_EMPTY_TEXT 109

struct desObj;

typedef int (*desCipherFn)(desObj* obj, int mode, const unsigned char* key8, unsigned char* chain8,
                           unsigned char* data, size_t length, size_t bufferSize);
typedef int (*desKeyFromTextFn)(desObj* obj, const char* text, size_t length, unsigned char* key8);
typedef void (*desRandomKeyFn)(desObj* obj, unsigned char* key8);

// The front of the object belongs to a caller that streams data through it
// between calls (the data encryption keeps its state here).  The cipher
// itself never reads or writes it: the key expansion works on its own.
struct desWorkArea {
  uint8_t state;              // the streaming caller's state letter
  uint8_t chain[8];           // its running chaining value
  int32_t residual;           // bytes held back, 0..7
  uint8_t residualBytes[7];
  uint8_t key[8];             // its DES key
  const char* keyText;        // the text the key came from
};

struct desObj {
  desWorkArea work;
  // Encryption schedule: 16 rounds of two words (the round key's even 6-bit
  // groups in bits 24, 16, 8 and 0 of the first, its odd ones likewise in
  // the second); the decryption schedule is the same in reverse order.
  uint32_t encSchedule[2 * DES_ROUNDS];
  uint32_t decSchedule[2 * DES_ROUNDS];
  uint8_t scheduleKey[DES_KEY_SIZE];   // the key the schedules were built for
  int32_t hasSchedule;                 // 0 until the first key
  uint32_t scheduleBuilds;             // times both schedules were built
  desCipherFn desCipher;
  desKeyFromTextFn desKeyFromText;
  desRandomKeyFn desRandomKey;
};

// A new object from the memory manager, or null when memory is short.
desObj* new_DesObj();
// Wipes the key material and frees the object (null accepted).
void delete_DesObj(desObj* obj);

// CBC over `length` bytes at data, in place; the first block is chained with
// chain8.  With mode bit 4 the last full ciphertext block (in either
// direction) is written back into chain8, so that the next call continues
// the chain; without it chain8 is left as it was.  A final partial block is
// XORed with the encryption of the last full ciphertext block (of chain8
// when there is none), in both directions: the operation reads and writes 8
// bytes at the tail's position, so bufferSize, the room at data, must reach
// the next multiple of 8.  Returns 0, or DES_RC_BUFFER_SHORT (nothing done)
// when the buffer is shorter than that or data is null.
int desCipher(desObj* obj, int mode, const unsigned char* key8, unsigned char* chain8, unsigned char* data,
              size_t length, size_t bufferSize);
// The key of a text: the last block of the zero-padded text encrypted in CBC
// mode under the fixed key with the fixed chaining value (a CBC-MAC); the
// text may hold zero bytes.  0, DES_RC_EMPTY_TEXT for length 0, 102 when
// memory is short.
int desKeyFromText(desObj* obj, const char* text, size_t length, unsigned char* key8);
// 24 bytes of the strong random source encrypted in CBC mode under the fixed
// key with the fixed chaining value; the last block is the key.
void desRandomKey(desObj* obj, unsigned char* key8);

// The platform's cryptographically strong random source, shared with the
// password generator: 0, or -1 when it cannot give the bytes.
int desRandomBytes(void* out, size_t length);

// Puts this object's operations into the verb code's cipher seam
// (desseam.h); engine start and tests call it once before sessions run.
void desInstallSeam();
