// A recording backup controller for this folder's tests.  Weak, so that
// the real one takes its place where it is linked in.
#include "clcdoubles.h"
#include <cstring>
#include "bacontrol.h"
#include "bxcparse.h"
#include "clcutil.h"
#include "fspec.h"

#define WEAK __attribute__((weak))

namespace clcdouble {
// The local static is built on first use, so every caller shares one recorder whatever the order
// of static initialisation.
Recorder& rec() {
  static Recorder r;
  return r;
}
}  // namespace clcdouble

using clcdouble::rec;

// ---- the recording controller ----
WEAK DccBackupController::DccBackupController() { rec().calls.push_back("construct"); }
WEAK DccBackupController::~DccBackupController() {
  rec().calls.push_back("delete");
  // The queued specs' file specs are the controller's.
  for (fileSpec* fs : rec().owned) fmDeleteFileSpec(fs);
  // The recorder outlives the controller; without this, the next controller's destructor would
  // delete the same file specs again.
  rec().owned.clear();
}
WEAK int DccBackupController::bacSetFirstFailure(int rc, fileSpec* spec) { return 0; }
WEAK fileSpec* DccBackupController::bacGetFailedFileSpec() {
  rec().calls.push_back("bacGetFailedFileSpec");
  return nullptr;
}
WEAK int DccBackupController::bacAdjustCount(int, int) { return 0; }
WEAK int DccBackupController::bacFlag(int code) {
  rec().calls.push_back("bacFlag " + std::to_string(code));
  return 0;
}
WEAK int DccBackupController::bacRequestThread(int) { return 0; }
WEAK int DccBackupController::bacStartThread(bacThreadFn, const char*, sess*) { return 0; }
WEAK FifoQueue* DccBackupController::bacGetQueue(int) { return nullptr; }
// The three numbers are logged in argument order: showStats 1, kind 2 and scheduled 0 give
// "bacSetStatusOutput 1 2 0".
WEAK void DccBackupController::bacSetStatusOutput(DccStatusOutputBase* output, int showStats, int32_t kind,
                                                  int scheduled) {
  rec().calls.push_back("bacSetStatusOutput " + std::to_string(showStats) + " " + std::to_string(kind) + " " +
                        std::to_string(scheduled));
  if (output) output->ccSetKind(kind);
}
// The pointer arguments are left out of the log; a test sets rec().initRc beforehand to choose the
// result.
WEAK int DccBackupController::bacInit(ThreadManager*, std::atomic<int>*, sess*, sess*, uint32_t flags, int ru,
                                      int32_t statsKind) {
  rec().calls.push_back("bacInit " + std::to_string(flags) + " " + std::to_string(ru) + " " +
                        std::to_string(statsKind));
  return rec().initRc;
}
WEAK int DccBackupController::bacRequestHandler(sess*, const baSpec* spec) {
  rec().calls.push_back("bacRequestHandler");
  clcdouble::SpecSeen seen;
  // Copies the structure only, so its pointers still refer to the caller's data; the lines below
  // copy the texts.
  seen.spec = *spec;
  // A null file spec or a null part is recorded as an empty string, so a test cannot tell null
  // from empty here.
  seen.fs = spec->fileSpec && spec->fileSpec->fs ? spec->fileSpec->fs : "";
  seen.hl = spec->fileSpec && spec->fileSpec->hl ? spec->fileSpec->hl : "";
  seen.ll = spec->fileSpec && spec->fileSpec->ll ? spec->fileSpec->ll : "";
  seen.description = spec->description ? spec->description : "";
  rec().specs.push_back(seen);
  // Ownership passes only on success. With a nonzero requestRc the file spec stays with the
  // caller, and the destructor leaves it alone.
  if (rec().requestRc == 0) rec().owned.push_back(spec->fileSpec);
  return rec().requestRc;
}
WEAK int DccBackupController::bacPumpStatus() {
  rec().calls.push_back("bacPumpStatus");
  return rec().pumpRc;
}
WEAK void DccBackupController::bacAbort() {}
