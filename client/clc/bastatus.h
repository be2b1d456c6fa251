// The command line's status output for backups and archives: a line per
// object sent, system-object and image texts, failures, media-wait and key
// prompts, reopen notices, a small progress indicator while nothing else
// is printed, and "Q" pressed twice to stop the task.
#pragma once
#include <cstdint>
#include "datetime.h"
#include "taskstat.h"

// The indicator's frames, each printed with the bytes transferred.
#define BAS_FRAME_COUNT 4
#define BAS_QUIT_SECONDS 3
#define BAS_INSPECTED_STEP 500

class DclBStatusOutput : public DccBStatusOutput {
 public:
  DclBStatusOutput();
  ~DclBStatusOutput() override;
  int ccProcessMsg(DccStatsAccumulator* acc, DccStatusMsg* msg) override;
  int ccPeriodicUpdate(DccStatsAccumulator* acc) override;
  int ccMsgSent(DccStatsAccumulator* acc, DccStatusMsg* msg) override;
  int ccMsgStatus(DccStatsAccumulator* acc, DccStatusMsg* msg) override;
  int ccMsgFailed(DccStatsAccumulator* acc, DccStatusMsg* msg) override;
  int ccMsgWait(DccStatsAccumulator* acc, DccStatusMsg* msg) override;
  int ccMsgKey(DccStatsAccumulator* acc, DccStatusMsg* msg) override;
  int ccMsgReopen(DccStatsAccumulator* acc, DccStatusMsg* msg) override;

  bool quiet() const { return kind() != 0; }
  // The stop check: 1 once the user pressed "Q" twice.
  int ccQuitCheck();

  int32_t stdoutRedirected = 0;
  int32_t rows = 0;
  int32_t columns = 0;      // the console's columns less one
  int32_t indicatorWidth = 0;
  DsTimer* updateTimer = nullptr;
  DsTimer* quitTimer = nullptr;
  int16_t frame = 0;
  int32_t reopenPending = 0;
  int32_t lastInspectedShown = 0;
  // Backup specs that ended with failures (nothing found among them).
  int32_t specsFailed = 0;
};

extern const char* const dclIndicatorFrames[BAS_FRAME_COUNT];
