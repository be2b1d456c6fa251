// BACKUP of a system object.  This client has no system-state layer yet:
// the command stops with the code that says so.
#include <cstdint>
#include "badrivers.h"
#include "clcutil.h"

int BxcSelSystemObject(sess* session, uint32_t /*subCode*/) {
  constexpr int kNoSystemObjects = 4312;
  PROCESS_ERROR(kNoSystemObjects, session, nullptr, nullptr, nullptr, nullptr);
  return kNoSystemObjects;
}
