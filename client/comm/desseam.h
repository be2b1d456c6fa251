// The seam through which the verb code reaches the DES cipher object.  The
// cipher unit fills a desSeamOps with its own operations and installs it
// once (commInstallSeams, the test server, a test's set-up); until then
// desSeamNewObj answers RC_SEAM_DES (traced once), which the callers pass
// on, so that a missing cipher is not taken for a short memory (102).
//
// Contract of the operations, as the cipher object defines them:
// - newObj: a new cipher object, or null when memory is short;
// - deleteObj: frees one (null accepted);
// - cipher(obj, mode, key8, chain8, data, length): DES in cipher block
//   chaining mode, in place.  Mode bit 0 set encrypts, clear decrypts; mode
//   bit 4 (DES_MODE_CHAIN_OUT) set writes the last ciphertext block back into
//   chain8, clear leaves chain8 untouched.  The first block is chained with
//   chain8.  A final partial block is XORed with the encryption of the last
//   full ciphertext block (of chain8 when there is none).  Returns 0;
// - keyFromText(obj, text, length, key8): the CBC-MAC of the zero-padded text
//   under the fixed key and chaining value; 0, 109 for an empty text, 102;
// - randomKey(obj, key8): a random 8-byte value.
#pragma once
#include <cstddef>
#include "rc.h"
#include "seams.h"

#define DES_MODE_DECRYPT 0
#define DES_MODE_ENCRYPT 1
#define DES_MODE_CHAIN_OUT 16

struct desSeamOps {
  void* (*newObj)();
  void (*deleteObj)(void* obj);
  int (*cipher)(void* obj, int mode, const unsigned char* key8, unsigned char* chain8,
                unsigned char* data, size_t length);
  int (*keyFromText)(void* obj, const char* text, size_t length, unsigned char* key8);
  void (*randomKey)(void* obj, unsigned char* key8);
};

inline const desSeamOps* gDesSeam = nullptr;

// Installs the cipher (null takes it away again).  Not synchronised: install
// before sessions run.
inline void desSeamInstall(const desSeamOps* ops) {
  gDesSeam = ops;
  seamSetInstalled(SEAM_DES, ops != nullptr);
}
inline const desSeamOps* desSeamGet() { return gDesSeam; }
// 1 when a whole cipher is installed.
inline int desSeamReady() {
  return gDesSeam && gDesSeam->newObj && gDesSeam->deleteObj && gDesSeam->cipher && gDesSeam->keyFromText &&
                 gDesSeam->randomKey
             ? 1
             : 0;
}
// RC_SEAM_DES (traced once) when no cipher is installed, else 0.
inline int desSeamCheck(const char* call) { return desSeamReady() ? 0 : seamMissing(SEAM_DES, call); }

// A new cipher object into *obj: 0; RC_SEAM_DES without a cipher; 102 when
// memory is short.  *obj is null on failure.
inline int desSeamNewObj(void** obj, const char* call) {
  *obj = nullptr;
  if (int rc = desSeamCheck(call)) return rc;
  *obj = gDesSeam->newObj();
  return *obj ? 0 : RC_NO_MEMORY;
}
// The object alone, null on either failure.
inline void* desSeamNew() {
  void* obj = nullptr;
  desSeamNewObj(&obj, "desSeamNew");
  return obj;
}
inline void desSeamDelete(void* obj) {
  if (obj && gDesSeam && gDesSeam->deleteObj) gDesSeam->deleteObj(obj);
}
// Only valid with an object from desSeamNew.
inline int desSeamCipher(void* obj, int mode, const unsigned char* key8, unsigned char* chain8,
                         unsigned char* data, size_t length) {
  return gDesSeam->cipher(obj, mode, key8, chain8, data, length);
}
