// Engine return codes to the set-up program's own messages.
#pragma once
#include <cstdint>

class DcgRCMap {
 public:
  // The set-up program's message for the code; a code it has no message
  // of its own for gets the engine's (DccRCMap::ccMap).
  static uint16_t cgMap(int32_t rc);
  // 1 with the message when the set-up program's table holds the code.
  static int cgLookup(int32_t rc, uint16_t* msg);
};
