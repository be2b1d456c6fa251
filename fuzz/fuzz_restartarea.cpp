// The restart area of a restartable restore comes back from the server in
// its list answer: the reader must take any bytes, never reading past the
// area nor writing past the entry's fields.
#include <cstdint>
#include <cstring>
#include <vector>
#include "nqrestore.h"
#include "rcontext.h"

namespace {
volatile unsigned gSink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  // An exactly sized copy: a read one byte past the area is caught.
  std::vector<uint8_t> area(data, data + size);
  rListEntry e;
  std::memset(&e, 0x5A, sizeof e);
  if (rmParseRestartArea(&e, area.data(), (uint16_t)area.size()) == 0) {
    unsigned sum = e.preservePath + e.replace + e.subdirs + e.ifNewer;
    sum += (unsigned)std::strlen(e.srcOperand) + (unsigned)std::strlen(e.destOperand) +
           (unsigned)std::strlen(e.workingDirectory);
    gSink = sum;
  }
  return 0;
}
