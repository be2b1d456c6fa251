// The "no block" mechanism, for rows whose code is not in place yet: every
// open reports size 0 and opens nothing, every write takes all bytes.
#pragma once
#include "mechs.h"

// Expands to the four functions that MECH_DECL declares for the prefix P, with matching
// signatures, so a table row can link against them. They are ordinary non-inline definitions, so
// one prefix may be expanded in a single source file of the program; a second expansion would
// define the same symbols twice. No state is kept: open hands back a null handle, read ends at
// once with RC_NO_MORE and zero bytes, and close ignores its argument, so that null handle is
// accepted.
#define MECH_NO_BLOCK(P)                                                                              \
  int P##Open(fileSpec*, fioAttrib*, uint16_t, uint64_t* size, void** mech, hlHandle*) {              \
    if (size) *size = 0;                                                                              \
    if (mech) *mech = nullptr;                                                                        \
    return 0;                                                                                         \
  }                                                                                                   \
  int P##Read(void*, uint8_t*, uint32_t, uint32_t* got) {                                             \
    if (got) *got = 0;                                                                                \
    return RC_NO_MORE;                                                                                \
  }                                                                                                   \
  int P##Write(void*, const uint8_t*, uint32_t len, uint32_t* written) {                              \
    if (written) *written = len;                                                                      \
    return 0;                                                                                         \
  }                                                                                                   \
  int P##Close(void*) { return 0; }
