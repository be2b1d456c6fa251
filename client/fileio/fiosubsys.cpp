// The file subsystem's process-wide record and its accessors.
#include <cstring>
#include "fiosubsys.h"
#include "nlsstr.h"
#include "psthread.h"

namespace {
fioGlobalRec gGlobal;
}  // namespace

fioGlobalRec* fioGetSubSysGlobal() { return &gGlobal; }

int fioSubSysInit() {
  if (gGlobal.initialised) return 0;
  // Clears everything set earlier, the CLUSTERNODE option and mode included, so those setters only
  // have a lasting effect after this call. The check above keeps a second call from wiping a live
  // record.
  std::memset(&gGlobal, 0, sizeof gGlobal);
  int rc = psFileSubSystemInit();
  // Set only on success, so a failed start can be tried again.
  if (rc == 0) gGlobal.initialised = 1;
  return rc;
}

int fioSubSysPostOptions() {
  if (gGlobal.initialised) psFileSubSystemPostOptions();
  return 0;
}

int fioSubSysFreeLibs() {
  psFileSubSystemTerm();
  // The next engine start loads everything again.
  gGlobal.initialised = 0;
  return 0;
}

int fioGetClusterName(char* out, size_t size) {
  if (!out || size == 0) return 0;
  std::strncpy(out, gGlobal.clusterName, size - 1);
  // strncpy writes no terminator when the name fills the space: CLUSTER1 into 5 bytes ends as
  // "clus".
  out[size - 1] = '\0';
  nlGetStrTable()->strLwr(out);
  return 0;
}

int fioIsClusterNodeMode() { return gGlobal.clusterNodeMode; }
void fioSetClusterNodeMode(int value) { gGlobal.clusterNodeMode = value; }
int fioGetClusterNodeOpt() { return gGlobal.clusterNodeOpt; }
void fioSetClusterNodeOpt(int value) { gGlobal.clusterNodeOpt = value; }
int fioIsClusterMember() { return gGlobal.clusterMember; }
int fioIsClusterDisk(char letter) { return fioClusterDiskWord(letter) != 0 ? 1 : 0; }

int fioIsSysObjAvailable(int number) {
  // The vector decides first: while the object's bit is clear, its own test is not run.
  if (!fioSysObjBit(gGlobal.sysObjVector, number)) return 0;
  return psIsSysObjAvailable(number);
}

void fioSetSessCapability(int value) { gGlobal.sessCapability = value; }

const char* psGetNullString() {
  static const char empty[1] = "";
  return empty;
}
