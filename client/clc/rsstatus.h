// The command line's restore status display: one callback for every
// restore, retrieve, delete-archive, image, backup-set and system-object
// restore.  It prints the per-object lines and the progress indicator,
// asks what the engine needs answered, counts into bxcRestStats and lets
// the user stop the command with "Q" pressed twice.
#pragma once
#include <cstdint>
#include "perfshm.h"
#include "rcontext.h"

struct DsTimer;

#define RS_OPWORD_SIZE 40
#define RS_RESTORED_STEP 50
#define RS_QUIT_FIRST_SECONDS 1
#define RS_QUIT_SECONDS 3

// The display record of one command (owned by the driver).
struct DcgRestoreStats {
  char opWord[RS_OPWORD_SIZE];
  uint64_t curSize;
  uint64_t curDone;
  int16_t frame;
  DsTimer* progressTimer;
  DsTimer* quitTimer;
  uint8_t msgMode;
  int32_t perfFlag;
  transferStats perf;
};

void cgInitRestoreStatus(DcgRestoreStats* stats);
// The engine's status callback; userData is the display record.
int cgRestoreStatus(int type, restStatusRecord* status, void* userData, int rc, void* fifth, void* sixth,
                    uint64_t value, int mode);

extern const char* const cgIndicatorFrames[4];
