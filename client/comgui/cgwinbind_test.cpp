// A stand-in for the start-up glue's return-code map, for this binary when
// the glue is not linked in; weak, so the glue's own wins.
#include <cstdint>
#include "cgrcmap.h"

__attribute__((weak)) uint16_t DcgRCMap::cgMap(int32_t rc) {
  // Messages of the English catalogue, one per code the windows ask for.
  switch (rc) {
    case 423: return 15288;
    case 102: return 5054;
    case 105: return 5056;
    default: return 5028;
  }
}
