#include "seams.h"
#include <atomic>
#include "trace.h"

namespace {

constexpr unsigned kAllTypes = 0x1FF;                          // client types 0 to 8
constexpr unsigned kNotAdmin = kAllTypes & ~((1u << 1) | (1u << 3));  // the administrative clients ask for neither

enum { REQUIRED = 0, PENDING = 1 };

struct SeamRow {
  const char* name;
  int rc;
  unsigned types;  // bit n: client type n uses the seam
  int state;       // a unit that lands turns its PENDING into REQUIRED
};

const SeamRow kSeams[SEAM_COUNT] = {
    {"communication", RC_SEAM_COMM, kAllTypes, REQUIRED},
    {"DES cipher", RC_SEAM_DES, kAllTypes, REQUIRED},
    {"stored passwords", RC_SEAM_PSWD, kAllTypes, REQUIRED},
    {"file subsystem", RC_SEAM_FIO, kAllTypes, REQUIRED},
    {"server options", RC_SEAM_SERVER_OPTIONS, kNotAdmin, REQUIRED},
    {"policy set", RC_SEAM_POLICY, kNotAdmin, REQUIRED},
    {"backup-restore engine", RC_SEAM_BACKUP_ENGINE, kAllTypes, REQUIRED},
};

std::atomic<int> gMarked[SEAM_COUNT];
// Once per seam for a call that found it missing, once for the pending list.
std::atomic<int> gTracedCall[SEAM_COUNT];
std::atomic<int> gTracedPending[SEAM_COUNT];

bool valid(int kind) { return kind >= 0 && kind < SEAM_COUNT; }

// True for the first caller only, and only while the trace would show it:
// a seam met before the trace is set up is still reported later.
bool firstTrace(std::atomic<int>& flag) {
  if (!TRACE_ON(TR_GENERAL)) return false;
  return flag.exchange(1) == 0;
}

}  // namespace

const char* seamName(int kind) { return valid(kind) ? kSeams[kind].name : nullptr; }
int seamRc(int kind) { return valid(kind) ? kSeams[kind].rc : 0; }
int seamIsPending(int kind) { return valid(kind) && kSeams[kind].state == PENDING ? 1 : 0; }

int seamNeededBy(int kind, int clientType) {
  if (!valid(kind) || clientType < 0 || clientType > 8) return 0;
  return (kSeams[kind].types >> clientType) & 1u ? 1 : 0;
}

void seamSetInstalled(int kind, int installed) {
  if (valid(kind)) gMarked[kind].store(installed ? 1 : 0);
}
int seamIsMarked(int kind) { return valid(kind) ? gMarked[kind].load() : 0; }

int seamMissing(int kind, const char* call) {
  if (!valid(kind)) return 0;
  if (firstTrace(gTracedCall[kind]))
    TRACE(TR_GENERAL, "%s(): the %s seam is not installed; answering %d.\n", call ? call : "?", kSeams[kind].name,
          kSeams[kind].rc);
  return kSeams[kind].rc;
}

void seamTracePending(int kind) {
  if (!valid(kind) || !firstTrace(gTracedPending[kind])) return;
  TRACE(TR_GENERAL, "Pending: the %s seam is not installed; its steps are skipped.\n", kSeams[kind].name);
}

void seamResetTraced() {
  for (auto& t : gTracedCall) t.store(0);
  for (auto& t : gTracedPending) t.store(0);
}
