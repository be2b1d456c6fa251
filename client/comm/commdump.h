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
