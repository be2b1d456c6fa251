// The defaults of the services that later subsystems provide.
#include "engseams.h"
#include <cstring>
#include "orvawin.h"
#include "osinfo.h"

namespace {

void noOp() {}
int zero() { return 0; }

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

const engSeams kDefaults = {
    noOp,  zero, noOp, noOp,                        // communication
    zero,  noOp, zero, zero, zero,                  // file subsystem
    psGetClusterName, clusterModeFromInfo,          // cluster record
    zero,  noOp, apiPathFromRegistry,               // stored passwords
    noOp,  noOp,                                    // plug-in table
    noOp,  noOp, noOp, noOp,                        // delta holder, key ring
};

engSeams gSeams = kDefaults;

}  // namespace

engSeams* engGetSeams() { return &gSeams; }
void engSeamsReset() { gSeams = kDefaults; }
