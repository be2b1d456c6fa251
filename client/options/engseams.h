// The services the engine start and the options-file readers call in
// subsystems that sit above this library (communication methods, stored
// passwords, the file subsystem, the backup-restore engine's process-wide
// records).  Each subsystem puts its own functions into this record when it
// is set up.  Until then an entry answers its
// seam's return code and traces once (seams.h); the entries with a default
// of their own say so below.
#pragma once
#include <cstddef>
#include "seams.h"

struct engSeams {
  // Communication methods: clear the method registry; create and destroy
  // the communication lock; run every registered method's terminator.
  void (*commInitMethodTable)();
  int (*commInitLock)();
  void (*commTermLock)();
  void (*commUnloadAllMethods)();
  // Stops the servers that methods run inside this process (the virtual
  // server) before the engine ends the threads left.  Default: none.
  void (*commStopInProcessServers)();

  // File subsystem: the file I/O lock; the per-run set-up, the step after
  // the options are in place and the release of its system libraries
  // (0 or a return code each).
  int (*fioLockCreate)();
  void (*fioLockDestroy)();
  int (*fioSubSysInit)();
  int (*fioSubSysPostOptions)();
  int (*fioSubSysFreeLibs)();
  // The file subsystem's cluster record: 1 with the cluster's name when this
  // machine is a member of a running cluster, else 0.  Default: the
  // operating-system layer's cluster name (psGetClusterName).
  int (*fioClusterInfo)(char* name, size_t size);
  // Hands the CLUSTERNODE value to the cluster record as the cluster-node
  // mode: 0 when the cluster mode is switched on, non-zero when the cluster
  // is not available.  Default: as fioClusterInfo says.
  int (*fioSetClusterNodeMode)(int value);

  // Stored passwords: the password lock; the application interface's
  // installation directory from the registry ("" when it has none).
  int (*pswdInitLock)();
  void (*pswdTermLock)();
  void (*psGetApiPath)(char* out, size_t size);

  // The backup-restore engine's delta-compression holder and key ring.
  void (*dc_InitDcGlobal)();
  void (*dc_TermDcGlobal)();
  void (*keyInitKeyRing)();
  void (*keyTermKeyRing)();
};

// The process-wide record.
engSeams* engGetSeams();
// Puts every default back.
void engSeamsReset();
// 1 when the seam of that kind is installed: for the seams of this record,
// every entry of its group was replaced; for the others, the installer's
// mark (seamIsMarked).
int engSeamInstalled(int kind);
