// What the exports of medikor share: the library's state, the status block
// writer, the initialisation check and buffer helpers.  Private to medikor.
#pragma once
#include <cstring>
#include <string>
#include "medikor.h"

namespace medikor {

// Process-wide, written only by rsmSysInitialize.
struct LibraryState {
  bool initialised = false;
  rsmInitRecord record{};
  char rootPath[390] = "";         // poolRoot "\" instanceName
  char applicationName[326] = "";  // applicationName "_" instanceName
};
LibraryState& state();

// Writes the step's name (cut to 32 bytes, zero-padded), its result and its
// location.  A null block is skipped.
void setStatus(rsmStatus* status, const char* text, uint32_t apiResult, uint32_t location);
int rsmCheckInit(rsmStatus* status);

// The root pool path and a name below it.
std::string poolPath(const char* below1, const char* below2 = nullptr);

// An information record set up for a query of one type.
void prepareInfo(NTMS_OBJECTINFORMATIONA& info, DWORD type);

// A zeroed array of `count` ids from the local heap, or null.
NTMS_GUID* allocIds(size_t count);
void freeIds(NTMS_GUID* ids);

bool isZeroId(const NTMS_GUID& id);

// A failed session open: the manager not ready or not reachable, or another failure.
inline int sessionOpenFailure(DWORD err) {
  return (err == ERROR_NOT_READY || err == ERROR_NO_NETWORK || err == ERROR_NOT_CONNECTED) ? RSM_RC_NOT_READY
                                                                                           : RSM_RC_FAILED;
}

}  // namespace medikor
