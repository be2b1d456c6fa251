// The defaults of the services that later subsystems provide.
#include "engseams.h"
#include <cstring>
#include "orvawin.h"
#include "osinfo.h"

namespace {

// The entries of a seam nobody installed.
void noCommMethodTable() { seamMissing(SEAM_COMM, "commInitMethodTable"); }
// An entry with a result passes on seamMissing's code, so the caller sees the failure; the void
// ones can only leave the trace.
int noCommLock() { return seamMissing(SEAM_COMM, "commInitLock"); }
void noCommTermLock() { seamMissing(SEAM_COMM, "commTermLock"); }
void noCommUnload() { seamMissing(SEAM_COMM, "commUnloadAllMethods"); }
// Silent on purpose, unlike its neighbours: having no such servers is a normal state, not a
// missing seam.
void noInProcessServers() {}
int noFioLock() { return seamMissing(SEAM_FIO, "fioLockCreate"); }
void noFioLockDestroy() { seamMissing(SEAM_FIO, "fioLockDestroy"); }
int noFioInit() { return seamMissing(SEAM_FIO, "fioSubSysInit"); }
int noFioPostOptions() { return seamMissing(SEAM_FIO, "fioSubSysPostOptions"); }
int noFioFreeLibs() { return seamMissing(SEAM_FIO, "fioSubSysFreeLibs"); }
int noPswdLock() { return seamMissing(SEAM_PSWD, "pswdInitLock"); }
void noPswdTermLock() { seamMissing(SEAM_PSWD, "pswdTermLock"); }
void noDcInit() { seamMissing(SEAM_BACKUP_ENGINE, "dc_InitDcGlobal"); }
void noDcTerm() { seamMissing(SEAM_BACKUP_ENGINE, "dc_TermDcGlobal"); }
void noKeyInit() { seamMissing(SEAM_BACKUP_ENGINE, "keyInitKeyRing"); }
void noKeyTerm() { seamMissing(SEAM_BACKUP_ENGINE, "keyTermKeyRing"); }

// Ignores the value and asks through the live record, so a replaced fioClusterInfo is honoured.
// The result is turned round: 1 for a member becomes 0 for success.
int clusterModeFromInfo(int) {
  char name[256];
  return engGetSeams()->fioClusterInfo(name, sizeof name) == 1 ? 0 : 1;
}

// The registry value the application interface's set-up writes.
void apiPathFromRegistry(char* out, size_t size) {
  if (!out || size == 0) return;
  // Set before the registry is touched, so the early return leaves an empty string.
  out[0] = '\0';
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\Api", 0, KEY_READ,
                    &key) != ERROR_SUCCESS)
    return;
  DWORD type = 0;
  DWORD bytes = (DWORD)size;
  LSTATUS rc = RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<LPBYTE>(out), &bytes);
  RegCloseKey(key);
  // A failed query or a value of another type may already have put bytes in the buffer, so it is
  // emptied again.
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    out[0] = '\0';
    return;
  }
  out[size - 1] = '\0';
}

// Filled by position, so the order must follow struct engSeams. Many entries share a signature,
// and two of them swapped would still compile. It also serves as the reference that
// engSeamInstalled compares against.
const engSeams kDefaults = {
    noCommMethodTable, noCommLock, noCommTermLock, noCommUnload, noInProcessServers,  // communication
    noFioLock, noFioLockDestroy, noFioInit, noFioPostOptions, noFioFreeLibs,  // file subsystem
    psGetClusterName, clusterModeFromInfo,                            // cluster record
    noPswdLock, noPswdTermLock, apiPathFromRegistry,                  // stored passwords
    noDcInit, noDcTerm, noKeyInit, noKeyTerm,                         // delta holder, key ring
};

engSeams gSeams = kDefaults;

}  // namespace

engSeams* engGetSeams() { return &gSeams; }
// Overwrites the record in place: pointers from engGetSeams stay valid, but every subsystem's
// functions are gone until installed again.
void engSeamsReset() { gSeams = kDefaults; }

// A group replaced only in part counts as not installed: four of the five file entries still give
// 0. Entries whose default is usable, such as fioClusterInfo, psGetApiPath and
// commStopInProcessServers, are not checked, so leaving them alone does not matter.
int engSeamInstalled(int kind) {
  const engSeams& s = gSeams;
  const engSeams& d = kDefaults;
  // Each entry of the group is there and is not the default.
  auto set = [](auto mine, auto standIn) { return mine != nullptr && mine != standIn; };
  switch (kind) {
    case SEAM_COMM:
      return set(s.commInitMethodTable, d.commInitMethodTable) && set(s.commInitLock, d.commInitLock) &&
             set(s.commTermLock, d.commTermLock) && set(s.commUnloadAllMethods, d.commUnloadAllMethods);
    case SEAM_FIO:
      return set(s.fioLockCreate, d.fioLockCreate) && set(s.fioLockDestroy, d.fioLockDestroy) &&
             set(s.fioSubSysInit, d.fioSubSysInit) && set(s.fioSubSysPostOptions, d.fioSubSysPostOptions) &&
             set(s.fioSubSysFreeLibs, d.fioSubSysFreeLibs);
    case SEAM_PSWD:
      return set(s.pswdInitLock, d.pswdInitLock) && set(s.pswdTermLock, d.pswdTermLock);
    case SEAM_BACKUP_ENGINE:
      return set(s.dc_InitDcGlobal, d.dc_InitDcGlobal) && set(s.dc_TermDcGlobal, d.dc_TermDcGlobal) &&
             set(s.keyInitKeyRing, d.keyInitKeyRing) && set(s.keyTermKeyRing, d.keyTermKeyRing);
    default:
      return seamIsMarked(kind);
  }
}
