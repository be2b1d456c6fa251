// The traced dump of the data a communication method moves: with
// COMMDETAIL a piece of at most 192 bytes whole, a longer one as its first
// and last 96 bytes; with COMMFULL alone the whole piece.  Bytes of secret
// spans are shown as COMM_DUMP_MASK; the data itself is not touched.
#pragma once
#include <cstdint>
#include "commobj.h"
#include "verbs.h"

struct commDumpMask {
  const vbSpan* spans = nullptr;  // offsets relative to the dumped data
  uint32_t count = 0;
};

// Whether a dump would show anything (COMMDETAIL or COMMFULL on).
bool commDumpWanted();
// Headed by the catalogue message `heading`.
void commDumpData(unsigned heading, const void* data, int n, const commDumpMask& mask = commDumpMask{});
// Headed by a text of the method's own.
void commDumpDataText(const char* heading, const void* data, int n, const commDumpMask& mask = commDumpMask{});

// The secret spans of the commWrite in progress that fall in the piece
// [from, from + n) of its buffer, relative to the piece (at most `room`;
// more masks the whole piece as one span).  The count.
uint32_t commPieceSecrets(const commObj* c, uint32_t from, uint32_t n, vbSpan* out, uint32_t room);

// Where secret bytes of earlier writes lie in a method's send buffer, so a
// dump of the buffer masks them; cleared when the buffer is sent.
struct commHeldSecrets {
  static constexpr uint32_t kRoom = 8;
  vbSpan spans[kRoom];
  uint32_t count = 0;
  bool tail = false;  // more than kRoom: everything from `from` on
  uint32_t from = 0;
  // The piece [srcFrom, srcFrom + k) of the write in progress was copied to
  // offset `at` of the buffer.
  void note(const commObj* c, uint32_t srcFrom, uint32_t k, uint32_t at);
  void clear() { count = 0, tail = false, from = 0; }
  // The mask for a dump of the buffer's first n bytes.
  commDumpMask mask(vbSpan* scratch, uint32_t n) const;
};
