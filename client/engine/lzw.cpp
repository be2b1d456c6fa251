#include "lzw.h"
#include <cassert>
#include <cstdio>
#include <cstring>
#include "bxmem.h"
#include "errlog.h"
#include "trace.h"

#define FREE_BLOCK(p)      \
  do {                   \
    if (p) BXM_FREE(p);  \
  } while (0)

namespace {

constexpr int kClear = 256;
constexpr int kFirst = 257;
constexpr int kGroupMax = CM_LZW_MAX_CMP_BITS;  // bytes of the widest group

int clampBits(int bits) { return bits < CM_LZW_MIN_BITS ? CM_LZW_MIN_BITS : bits > 12 ? 12 : bits; }

// The compressor's table: four times the codes of the widest table, so
// that it stays sparse.
constexpr int kSlotBits = 14;
constexpr uint32_t kSlots = 1u << kSlotBits;

// A fixed scatter per byte: the slot is its byte's word over the prefix
// code, one exclusive-or on the path from one byte to the next.
struct MixTable {
  uint32_t v[256];
  constexpr MixTable() : v() {
    uint32_t x = 0x9E3779B9u;
    for (uint32_t& m : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      m = x & (kSlots - 1);
    }
  }
};
constexpr MixTable kMixTable;
constexpr const uint32_t* kMix = kMixTable.v;

// ---- compressor ----

enum { C_START = 1, C_OUT_FULL = 2, C_CLEAR_OWED = 3, C_FINISH_FULL = 4, C_INPUT_USED = 5, C_DONE = 6 };

struct cmCompPriv {
  int32_t hsize;
  int32_t nBits;
  int32_t maxBits;
  int32_t maxCode;     // largest code of the current width
  int32_t maxMaxCode;  // the code limit, 2^maxBits
  int32_t freeEnt;
  unsigned char* out;
  const unsigned char* in;
  uint32_t inLeft;
  uint32_t outCount;
  uint32_t outLen;
  uint8_t offset;  // bits used in the group
  // One word a slot, so a hit costs one load: the key (the byte over the
  // prefix code) above the code given to it; 0 is empty (codes start at 257).
  uint32_t* htab;
  int32_t tableSlots;  // slots allocated
  int32_t pending;     // bytes of a group waiting for room, 0 for none
  int32_t state;
  int32_t hshift;
  int32_t ent;  // the current prefix code
  uint8_t buf[kGroupMax];
};

cmCompPriv* cpriv(cmLzwObject* obj) { return obj ? static_cast<cmCompPriv*>(obj->priv) : nullptr; }

// The group (n bytes of buf) to the output when it fits, else held.
bool putGroup(cmCompPriv* p, int n) {
  if (p->outLen - p->outCount < (uint32_t)n) {
    p->pending = n;
    return false;
  }
  std::memcpy(p->out + p->outCount, p->buf, (size_t)n);
  p->outCount += (uint32_t)n;
  std::memset(p->buf, 0, sizeof p->buf);
  return true;
}

bool flushPending(cmCompPriv* p) {
  if (!p->pending) return true;
  int n = p->pending;
  p->pending = 0;
  return putGroup(p, n);
}

// Sends one code (-1: the end, which writes only the used bytes).  False
// when the output had no room: a group is then held for the next buffer.
inline __attribute__((always_inline)) bool outputCode(cmCompPriv* p, int32_t code, bool clear) {
  if (!flushPending(p)) return false;
  if (code < 0) {
    bool room = true;
    if (p->offset > 0) room = putGroup(p, (p->offset + 7) / 8);
    p->offset = 0;
    return room;
  }
  const int byte = p->offset >> 3, shift = p->offset & 7;
  const uint32_t word = (uint32_t)code << shift;
  p->buf[byte] |= (uint8_t)word;
  p->buf[byte + 1] |= (uint8_t)(word >> 8);
  if (word >> 16) p->buf[byte + 2] |= (uint8_t)(word >> 16);
  p->offset = (uint8_t)(p->offset + p->nBits);
  bool room = true;
  if (p->offset == p->nBits * 8) {
    room = putGroup(p, p->nBits);
    p->offset = 0;
  }
  if (p->freeEnt > p->maxCode || clear) {
    if (p->offset > 0) room = putGroup(p, p->nBits);
    p->offset = 0;
    if (clear) {
      p->nBits = CM_LZW_MIN_BITS;
      p->maxCode = (1 << CM_LZW_MIN_BITS) - 1;
    } else {
      ++p->nBits;
      p->maxCode = p->nBits == p->maxBits ? p->maxMaxCode : (1 << p->nBits) - 1;
    }
  }
  return room;
}

void restartOutput(cmCompPriv* p, unsigned char* out, uint32_t len) {
  p->out = out;
  p->outLen = len;
  p->outCount = 0;
}

void clearHash(cmCompPriv* p) { std::memset(p->htab, 0, (size_t)kSlots * sizeof(uint32_t)); }

// The main loop over the held input; status 3 when the output filled up.
int compressLoop(cmCompPriv* p, uint32_t* written, int* status) {
  // The hot state in locals: the stores into the output cannot alias them.
  const unsigned char* in = p->in;
  uint32_t left = p->inLeft;
  int32_t ent = p->ent;
  uint32_t* const htab = p->htab;
  const int32_t maxMax = p->maxMaxCode;
  while (left > 0) {
    const int32_t c = *in++;
    --left;
    const uint32_t key = ((uint32_t)c << 24) | ((uint32_t)ent << 12);
    // Linear probing in a table at most a quarter full on average: almost
    // every byte is settled by its first slot.
    uint32_t i = kMix[c] ^ (uint32_t)ent;
    uint32_t h = htab[i];
    // A hit leaves just the code: below 4,096 and never 0.
    uint32_t t = h ^ key;
    while (h != 0 && t - 1 >= 4095u) {
      i = (i + 1) & (kSlots - 1);
      h = htab[i];
      t = h ^ key;
    }
    if (h != 0) {
      ent = (int32_t)t;
      continue;
    }
    bool room = outputCode(p, ent, false);
    ent = c;
    bool clearOwed = false;
    if (p->freeEnt < maxMax) {
      htab[i] = key | (uint32_t)p->freeEnt++;
    } else {
      clearHash(p);
      p->freeEnt = kFirst;
      if (room)
        room = outputCode(p, kClear, true);
      else
        clearOwed = true;
    }
    if (!room) {
      p->in = in;
      p->inLeft = left;
      p->ent = ent;
      p->state = clearOwed ? C_CLEAR_OWED : C_OUT_FULL;
      *written = p->outCount;
      *status = CM_STATUS_OUTPUT_FULL;
      return 0;
    }
  }
  p->in = in;
  p->inLeft = 0;
  p->ent = ent;
  p->state = C_INPUT_USED;
  *written = p->outCount;
  *status = CM_STATUS_MORE_INPUT;
  return 0;
}

// ---- expander ----

enum { E_HEADER = 1, E_FIRST = 2, E_MORE_INPUT = 3, E_OUT_FULL = 4, E_DONE = 5 };

struct cmExpPriv {
  int32_t nBits;
  int32_t maxBits;     // configured (lowered to the stream's)
  int32_t streamMax;
  int32_t clearFlag;
  const unsigned char* in;
  uint32_t inLeft;
  uint32_t consumed;
  int32_t maxCode;
  int32_t maxMaxCode;
  int32_t freeEnt;
  int32_t state;
  int32_t missing;    // bytes still wanted for the group being read
  int32_t groupSize;  // bytes in the group
  int32_t groupBits;  // codes start below this bit
  int32_t offset;
  uint8_t buf[kGroupMax];
  int32_t compat;
  long codesRead;
  uint8_t saved[kGroupMax];
  const uint8_t* replay;
  int32_t replayCount;
  int32_t groupCount;
  uint16_t* prefix;
  uint8_t* suffix;
  uint8_t* stack;
  uint16_t* length;  // each code's string length, so that a string is written in place
  int64_t* pos;      // where each code's string last began in the output stream
  int64_t outBase;   // stream position of out[0]
  int64_t lastPos;   // where the previous code's string began
  int32_t tableSize;  // 2^configured width: every table's length
  int32_t stackLen;
  unsigned char* out;
  uint32_t outCount;
  uint32_t outLen;
  int32_t oldcode;
  int32_t finchar;
  int32_t inputEnded;
  int32_t ended;  // the last code was read
  uint8_t header[3];
  int32_t headerCount;
};

cmExpPriv* epriv(cmLzwObject* obj) { return obj ? static_cast<cmExpPriv*>(obj->priv) : nullptr; }

void takeInput(cmExpPriv* p, const unsigned char* in, uint32_t len) {
  p->in = in;
  p->inLeft = in ? len : 0;
  p->inputEnded = p->inLeft == 0;
}

// 1 with a code, 0 when more input is needed, -1 at the end of the stream.
inline __attribute__((always_inline)) int getCode(cmExpPriv* p, int32_t* code) {
  if (p->ended) return -1;
  if (p->missing == 0 && (p->clearFlag || p->offset >= p->groupBits || p->freeEnt > p->maxCode)) {
    const int32_t oldBits = p->nBits;
    if (p->freeEnt > p->maxCode) {
      ++p->nBits;
      p->maxCode = p->nBits == p->maxBits ? p->maxMaxCode : (1 << p->nBits) - 1;
    }
    if (p->clearFlag) {
      p->nBits = CM_LZW_MIN_BITS;
      p->maxCode = (1 << CM_LZW_MIN_BITS) - 1;
      p->clearFlag = 0;
    }
    if (p->nBits != oldBits) p->groupCount = 0;
    p->groupSize = 0;
    p->missing = p->nBits;
    std::memset(p->buf, 0, sizeof p->buf);
  }
  if (p->missing > 0) {
    while (p->missing > 0 && p->replayCount > 0) {
      p->buf[p->groupSize++] = *p->replay++;
      --p->replayCount;
      --p->missing;
    }
    uint32_t n = p->inLeft < (uint32_t)p->missing ? p->inLeft : (uint32_t)p->missing;
    if (n) std::memcpy(p->buf + p->groupSize, p->in, n);
    p->in += n;
    p->inLeft -= n;
    p->consumed += n;
    p->groupSize += (int32_t)n;
    p->missing -= (int32_t)n;
    if (p->missing > 0) {
      if (!p->inputEnded) return 0;
      p->missing = 0;  // the last group is short
    }
    p->groupBits = p->groupSize * 8 - p->nBits + 1;
    p->offset = 0;
    if (p->compat && ++p->groupCount == (1 << (p->maxBits - 4))) std::memcpy(p->saved, p->buf, sizeof p->saved);
    if (p->groupBits <= 0) {
      p->ended = 1;
      return -1;
    }
  }
  const int byte = p->offset >> 3, shift = p->offset & 7;
  uint32_t word = (uint32_t)p->buf[byte] | (uint32_t)p->buf[byte + 1] << 8;
  if (byte + 2 < kGroupMax) word |= (uint32_t)p->buf[byte + 2] << 16;
  *code = (int32_t)((word >> shift) & ((1u << p->nBits) - 1));
  p->offset += p->nBits;
  ++p->codesRead;
  return 1;
}

// Moves the stack to the output; true when the output is full.
// Where the entry being made begins in the output: the previous string's
// place, when that string's own chain is sound (only a damaged stream makes
// a chain that climbs or meets a stale entry; such strings are never copied,
// so they fail as the chain walk finds them).
inline int64_t madePos(const cmExpPriv* p) {
  const int32_t old = p->oldcode;
  const bool sound = old <= 255 || (old < p->freeEnt && p->pos[old] >= 0);
  return sound ? p->lastPos : -2;
}

bool popStack(cmExpPriv* p) {
  int32_t sp = p->stackLen;
  uint32_t n = p->outCount;
  const uint32_t end = p->outLen;
  unsigned char* const out = p->out;
  const uint8_t* const stack = p->stack;
  while (sp > 0 && n < end) out[n++] = stack[--sp];
  p->stackLen = sp;
  p->outCount = n;
  return n >= end;
}

int expandLoop(cmExpPriv* p, uint32_t* written, int* status) {
  auto full = [&] {
    p->state = E_OUT_FULL;
    *written = p->outCount;
    *status = CM_STATUS_OUTPUT_FULL;
    return 0;
  };
  if (popStack(p)) return full();
  for (;;) {
    int32_t code = 0;
    int r = getCode(p, &code);
    if (r == 0) {
      p->state = E_MORE_INPUT;
      *written = p->outCount;
      *status = CM_STATUS_MORE_INPUT;
      return 0;
    }
    if (r < 0) {
      p->state = E_DONE;
      *written = p->outCount;
      *status = CM_STATUS_OUTPUT_FULL;
      return 0;
    }
    if (code == kClear) {
      if (p->compat) {
        const int n = p->maxBits - 2;
        if (std::memcmp(p->buf + 2, p->saved + 2, (size_t)n) != 0) {
          std::memmove(p->saved, p->buf + 2, (size_t)n);
          p->replay = p->saved;
          p->replayCount = n;
        }
        p->groupCount = 0;
      }
      for (int c = 0; c < 256; ++c) p->prefix[c] = 0;
      p->clearFlag = 1;
      p->freeEnt = kClear;
      continue;
    }
    if (code > p->freeEnt) {
      char text[256];
      snprintf(text, sizeof text,
               "The %ldth code was found to be out of sequence.\nThe code (%d) was greater than (%d), the next "
               "available slot in the string table.\n",
               p->codesRead, (int)code, (int)p->freeEnt);
      LogMsg(text);
      code = p->freeEnt;
    }
    const int32_t incode = code;
    uint8_t* const stack = p->stack;
    const uint8_t* const suffix = p->suffix;
    const uint16_t* const prefix = p->prefix;
    const int32_t limit = p->tableSize;
    {
      // A string that fits is written in place, back to front.
      const bool kw = code >= p->freeEnt;
      int32_t c = kw ? p->oldcode : code;
      const uint32_t len = (uint32_t)p->length[c] + (kw ? 1u : 0u);
      if (len > 0 && len <= p->outLen - p->outCount) {
        unsigned char* const base = p->out + p->outCount;
        unsigned char* q = base + len - 1;
        if (kw) *q-- = (uint8_t)p->finchar;
        // A string seen earlier in this buffer is copied from there.
        const int64_t from = p->pos[c] - p->outBase;
        const uint32_t clen = (uint32_t)p->length[c];
        if (c > 255 && from >= 0 && (uint64_t)from + clen <= p->outCount && clen == (uint32_t)(q - base) + 1) {
          std::memcpy(base, p->out + from, clen);
          q = base;
          c = base[0];
        }
        while (c > 255 && q > base) {
          *q-- = suffix[c];
          c = prefix[c];
        }
        if (c <= 255 && q == base) {
          *q = (uint8_t)c;
          p->finchar = c;
          const int64_t here = p->outBase + p->outCount;
          p->outCount += len;
          if (p->freeEnt < p->maxMaxCode) {
            p->pos[p->freeEnt] = madePos(p);
            p->prefix[p->freeEnt] = (uint16_t)p->oldcode;
            p->suffix[p->freeEnt] = (uint8_t)c;
            const uint32_t l = (uint32_t)p->length[p->oldcode] + 1;
            p->length[p->freeEnt] = (uint16_t)(l > 0xFFFF ? 0xFFFF : l);
            ++p->freeEnt;
          }
          p->oldcode = incode;
          p->lastPos = here;
          if (p->outCount >= p->outLen) return full();
          continue;
        }
        // A length that does not match its chain: only a damaged stream;
        // the stack below finds out.
        code = incode;
      }
    }
    int32_t sp = p->stackLen;
    if (code >= p->freeEnt) {
      stack[sp++] = (uint8_t)p->finchar;
      code = p->oldcode;
    }
    // The stack holds a whole string: one that is longer than the table
    // only a damaged stream can make.
    while (code > 255 && sp < limit - 1) {
      stack[sp++] = suffix[code];
      code = prefix[code];
    }
    const bool ok = code <= 255;
    p->finchar = suffix[code];
    if (ok) stack[sp++] = (uint8_t)p->finchar;
    p->stackLen = sp;
    if (!ok) {
      // Only a damaged stream chains further than the table is long.
      TRACE(TR_COMPRESS, "cmExpandData: string of code %d longer than the table.\n", (int)incode);
      p->state = 0;
      return CM_RC_BAD_STATE;
    }
    if (p->freeEnt < p->maxMaxCode) {
      p->pos[p->freeEnt] = madePos(p);
      p->prefix[p->freeEnt] = (uint16_t)p->oldcode;
      p->suffix[p->freeEnt] = (uint8_t)p->finchar;
      const uint32_t l = (uint32_t)p->length[p->oldcode] + 1;
      p->length[p->freeEnt] = (uint16_t)(l > 0xFFFF ? 0xFFFF : l);
      ++p->freeEnt;
    }
    p->oldcode = incode;
    p->lastPos = p->outBase + p->outCount;
    if (popStack(p)) return full();
  }
}

}  // namespace

// ---- compressor operations ----

int cmCompressInit(cmLzwObject* obj, int maxBits) {
  cmCompPriv* p = cpriv(obj);
  if (!p) return CM_RC_BAD_STATE;
  const int bits = clampBits(maxBits);
  const int32_t size = (int32_t)kSlots;
  if (p->tableSlots < size) {
    FREE_BLOCK(p->htab);
    p->htab = static_cast<uint32_t*>(BXM_ALLOC((size_t)size * sizeof(uint32_t)));
    if (!p->htab) {
      p->tableSlots = 0;
      return 102;
    }
    p->tableSlots = size;
  }
  p->hsize = size;
  p->maxBits = bits;
  p->hshift = bits - 8;
  p->nBits = CM_LZW_MIN_BITS;
  p->maxCode = (1 << CM_LZW_MIN_BITS) - 1;
  p->maxMaxCode = 1 << bits;
  p->freeEnt = kFirst;
  p->state = C_START;
  p->out = nullptr;
  p->in = nullptr;
  p->inLeft = p->outCount = p->outLen = 0;
  p->offset = 0;
  p->pending = 0;
  p->ent = 0;
  std::memset(p->buf, 0, sizeof p->buf);
  clearHash(p);
  return 0;
}

int cmCompressData(cmLzwObject* obj, const unsigned char* input, uint32_t inputLength, unsigned char* output,
                   uint32_t outputLength, uint32_t* written, int* status) {
  cmCompPriv* p = cpriv(obj);
  uint32_t dummyWritten;
  int dummyStatus;
  if (!written) written = &dummyWritten;
  if (!status) status = &dummyStatus;
  *written = 0;
  assert(outputLength >= CM_LZW_MAX_CMP_BITS);
  if (!p || !p->htab || !output || outputLength < CM_LZW_MAX_CMP_BITS) return CM_RC_BAD_STATE;
  switch (p->state) {
    case C_START:
      if (!input || inputLength == 0) {
        p->state = C_DONE;
        *status = CM_STATUS_END;
        return 121;
      }
      restartOutput(p, output, outputLength);
      p->out[0] = CM_LZW_MAGIC0;
      p->out[1] = CM_LZW_MAGIC1;
      p->out[2] = (unsigned char)(CM_LZW_FLAGS | p->maxBits);
      p->outCount = 3;
      p->ent = input[0];
      p->in = input + 1;
      p->inLeft = inputLength - 1;
      return compressLoop(p, written, status);
    case C_OUT_FULL:
      restartOutput(p, output, outputLength);
      flushPending(p);
      return compressLoop(p, written, status);
    case C_CLEAR_OWED:
      restartOutput(p, output, outputLength);
      // The group held back and the clear's own group may not both fit.
      if (!outputCode(p, kClear, true)) {
        p->state = C_OUT_FULL;
        *written = p->outCount;
        *status = CM_STATUS_OUTPUT_FULL;
        return 0;
      }
      return compressLoop(p, written, status);
    case C_FINISH_FULL:
      restartOutput(p, output, outputLength);
      outputCode(p, -1, false);
      p->state = C_DONE;
      *written = p->outCount;
      *status = CM_STATUS_OUTPUT_FULL;
      return 0;
    case C_INPUT_USED: {
      // The output goes on where the last call left it in the same buffer.
      if (p->outCount > outputLength) return CM_RC_BAD_STATE;
      p->out = output;
      p->outLen = outputLength;
      if (input && inputLength > 0) {
        p->in = input;
        p->inLeft = inputLength;
        return compressLoop(p, written, status);
      }
      bool room = outputCode(p, p->ent, false);
      if (room) room = outputCode(p, -1, false);
      p->state = room ? C_DONE : C_FINISH_FULL;
      *written = p->outCount;
      *status = CM_STATUS_OUTPUT_FULL;
      return 0;
    }
    case C_DONE:
      *status = CM_STATUS_END;
      return 121;
    default: {
      char text[128];
      snprintf(text, sizeof text, "cmCompressData: Invalid compress state: compressState = %d\n", (int)p->state);
      LogMsg(text);
      return CM_RC_BAD_STATE;
    }
  }
}

void cmCompressTerm(cmLzwObject* obj) {
  cmCompPriv* p = cpriv(obj);
  if (!p) return;
  FREE_BLOCK(p->htab);
  p->htab = nullptr;
  p->tableSlots = 0;
}

// ---- expander operations ----

int cmExpandInit(cmLzwObject* obj, int maxBits) {
  cmExpPriv* p = epriv(obj);
  if (!p) return CM_RC_BAD_STATE;
  const int bits = clampBits(maxBits);
  const int32_t size = 1 << bits;
  if (p->tableSize != size) {
    cmExpandTerm(obj);
    p->prefix = static_cast<uint16_t*>(BXM_ALLOC((size_t)size * sizeof(uint16_t)));
    p->suffix = static_cast<uint8_t*>(BXM_ALLOC((size_t)size));
    p->stack = static_cast<uint8_t*>(BXM_ALLOC((size_t)size));
    p->length = static_cast<uint16_t*>(BXM_ALLOC((size_t)size * sizeof(uint16_t)));
    p->pos = static_cast<int64_t*>(BXM_ALLOC((size_t)size * sizeof(int64_t)));
    if (!p->prefix || !p->suffix || !p->stack || !p->length || !p->pos) {
      cmExpandTerm(obj);
      return 102;
    }
    p->tableSize = size;
  }
  uint16_t* prefix = p->prefix;
  uint8_t* suffix = p->suffix;
  uint8_t* stack = p->stack;
  uint16_t* length = p->length;
  int64_t* pos = p->pos;
  std::memset(p, 0, sizeof *p);
  p->pos = pos;
  p->prefix = prefix;
  p->suffix = suffix;
  p->stack = stack;
  p->length = length;
  std::memset(p->length, 0, (size_t)size * sizeof(uint16_t));
  // Never inside an output buffer until made.
  for (int32_t c = 0; c < size; ++c) p->pos[c] = -1;
  for (int c = 0; c < 256; ++c) p->length[c] = 1;
  p->tableSize = size;
  // Codes of a damaged stream may name entries never made: they read as 0.
  std::memset(p->prefix, 0, (size_t)size * sizeof(uint16_t));
  std::memset(p->suffix, 0, (size_t)size);
  p->maxBits = bits;
  p->nBits = CM_LZW_MIN_BITS;
  p->maxCode = (1 << CM_LZW_MIN_BITS) - 1;
  p->maxMaxCode = size;
  p->freeEnt = kFirst;
  p->state = E_HEADER;
  return 0;
}

int cmExpandData(cmLzwObject* obj, const unsigned char* input, uint32_t inputLength, unsigned char* output,
                 uint32_t outputLength, uint32_t* written, int* status) {
  cmExpPriv* p = epriv(obj);
  uint32_t dummyWritten;
  int dummyStatus;
  if (!written) written = &dummyWritten;
  if (!status) status = &dummyStatus;
  *written = 0;
  if (!p || !p->prefix || !output || outputLength == 0) return CM_RC_BAD_STATE;
  switch (p->state) {
    case E_HEADER: {
      takeInput(p, input, inputLength);
      p->out = output;
      p->outLen = outputLength;
      p->outCount = 0;
      while (p->headerCount < 3 && p->inLeft > 0) {
        p->header[p->headerCount++] = *p->in++;
        --p->inLeft;
        ++p->consumed;
      }
      if (p->headerCount < 3) {
        if (!p->inputEnded) {
          *status = CM_STATUS_MORE_INPUT;
          return 0;
        }
        if (p->headerCount > 0) return CM_RC_BAD_HEADER;
        p->state = E_DONE;
        *status = CM_STATUS_END;
        return 121;
      }
      if (p->header[0] != CM_LZW_MAGIC0 || p->header[1] != CM_LZW_MAGIC1) return CM_RC_BAD_HEADER;
      p->streamMax = p->header[2] & 0x1F;
      if (p->streamMax > p->maxBits) return CM_RC_TOO_WIDE;
      if (p->streamMax < CM_LZW_MIN_BITS) return CM_RC_BAD_HEADER;
      p->maxBits = p->streamMax;
      p->compat = (p->header[2] & 0x40) == 0;
      p->maxMaxCode = 1 << p->maxBits;
      for (int c = 0; c < 256; ++c) {
        p->prefix[c] = 0;
        p->suffix[c] = (uint8_t)c;
      }
      p->freeEnt = kFirst;
      p->state = E_FIRST;
      break;
    }
    case E_FIRST:
      takeInput(p, input, inputLength);
      break;
    case E_MORE_INPUT:
      takeInput(p, input, inputLength);
      return expandLoop(p, written, status);
    case E_OUT_FULL:
      p->outBase += p->outCount;
      p->out = output;
      p->outLen = outputLength;
      p->outCount = 0;
      return expandLoop(p, written, status);
    case E_DONE:
      *status = CM_STATUS_END;
      return 121;
    default:
      return CM_RC_BAD_STATE;
  }
  // The first code: its byte starts the output.
  int32_t code = 0;
  int r = getCode(p, &code);
  if (r == 0) {
    p->state = E_FIRST;
    *status = CM_STATUS_MORE_INPUT;
    return 0;
  }
  if (r < 0) {
    p->state = E_DONE;
    *written = p->outCount;
    *status = CM_STATUS_OUTPUT_FULL;
    return 0;
  }
  if (code > 255) {
    // The first code of a stream is always a byte.
    TRACE(TR_COMPRESS, "cmExpandData: first code %d is not a byte.\n", (int)code);
    p->state = 0;
    return CM_RC_BAD_STATE;
  }
  p->lastPos = p->outBase + p->outCount;
  p->out[p->outCount++] = (unsigned char)code;
  p->oldcode = code;
  p->finchar = code & 0xFF;
  return expandLoop(p, written, status);
}

void cmExpandTerm(cmLzwObject* obj) {
  cmExpPriv* p = epriv(obj);
  if (!p) return;
  FREE_BLOCK(p->prefix);
  FREE_BLOCK(p->suffix);
  FREE_BLOCK(p->stack);
  FREE_BLOCK(p->length);
  FREE_BLOCK(p->pos);
  p->pos = nullptr;
  p->prefix = nullptr;
  p->suffix = nullptr;
  p->stack = nullptr;
  p->length = nullptr;
  p->tableSize = 0;
}

// ---- construction ----

namespace {

template <class Priv>
cmLzwObject* makeObject(cmLzwInitFn init, cmLzwProcessFn process, cmLzwTermFn term) {
  auto* obj = static_cast<cmLzwObject*>(BXM_CALLOC(1, sizeof(cmLzwObject)));
  if (!obj) return nullptr;
  obj->priv = BXM_CALLOC(1, sizeof(Priv));
  if (!obj->priv) {
    BXM_FREE(obj);
    return nullptr;
  }
  obj->init = init;
  obj->process = process;
  obj->term = term;
  return obj;
}

}  // namespace

cmLzwObject* new_cmLzwCompressor() {
  return makeObject<cmCompPriv>(cmCompressInit, cmCompressData, cmCompressTerm);
}

cmLzwObject* new_cmLzwExpander() { return makeObject<cmExpPriv>(cmExpandInit, cmExpandData, cmExpandTerm); }

void delete_cmLzwObject(cmLzwObject* obj) {
  if (!obj) return;
  if (obj->term) obj->term(obj);
  BXM_FREE(obj->priv);
  BXM_FREE(obj);
}
