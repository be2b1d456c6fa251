// The defaults of the services that later subsystems provide.
#include "engseams.h"
#include <cstring>
#include "anchor.h"
#include "orvawin.h"
#include "psconsole.h"
#include "trace.h"

namespace {

void noOp() {}
int zero() { return 0; }
void noArgs(int, char**) {}

int noCluster(char* name, size_t size) {
  if (name && size) name[0] = '\0';
  return 0;
}

int clusterModeFromInfo(int) {
  char name[256];
  return engGetSeams()->fioClusterInfo(name, sizeof name) == 1 ? 0 : 1;
}

// The registry value the application interface's set-up writes.
void apiPathFromRegistry(char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\Api", 0, KEY_READ,
                    &key) != ERROR_SUCCESS)
    return;
  DWORD type = 0;
  DWORD bytes = (DWORD)size;
  LSTATUS rc = RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<LPBYTE>(out), &bytes);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    out[0] = '\0';
    return;
  }
  out[size - 1] = '\0';
}

// Until the operating-system layer installs its own: the console trace
// sink is registered once, while the option manager is not yet in place.
int processInit(EngineStartRecord*) {
  Anchor* a = anchorGetProcessAnchor();
  if (a && anchorGetSlot(a, ANCHOR_OPTION_MANAGER)) return 0;
  traceSetConsoleSink(traceConsoleSink, nullptr);
  return 0;
}

const engSeams kDefaults = {
    noOp,  zero, noOp, noOp,                        // communication
    zero,  noOp, zero, zero, zero,                  // file subsystem
    noCluster, clusterModeFromInfo,                 // cluster record
    zero,  noOp, apiPathFromRegistry,               // stored passwords
    noOp,  noOp,                                    // plug-in table
    noOp,  noOp, noOp, noOp,                        // delta holder, key ring
    noArgs, processInit, noOp,                      // operating-system information
};

engSeams gSeams = kDefaults;

}  // namespace

engSeams* engGetSeams() { return &gSeams; }
void engSeamsReset() { gSeams = kDefaults; }
