// The seams between the engine and the units that fill them: each seam is a
// record of operations that a unit above the caller puts in place when it is
// set up.  A seam nobody filled must not pass for one that worked: its calls
// answer the seam's own return code and say so once in the trace (GENERAL),
// and the engine start refuses a client type that needs a required seam
// which is missing.  A seam whose unit is not built yet is pending: the
// engine start lists it once and skips its steps.
#pragma once

enum seamKind {
  SEAM_COMM = 0,        // communication methods, session control (commInstallSeams)
  SEAM_DES,             // the DES cipher object (desInstallSeam)
  SEAM_PSWD,            // stored passwords: lock, password source
  SEAM_FIO,             // the file subsystem: lock, set-up, system libraries
  SEAM_SERVER_OPTIONS,  // the server's option set (optSendQuery)
  SEAM_POLICY,          // the policy set of a session
  SEAM_BACKUP_ENGINE,   // the backup-restore engine's delta holder and key ring
  SEAM_COUNT
};

// What a call of a seam that is not installed answers, one code per seam.
#define RC_SEAM_COMM 9901
#define RC_SEAM_DES 9902
#define RC_SEAM_PSWD 9903
#define RC_SEAM_FIO 9904
#define RC_SEAM_SERVER_OPTIONS 9905
#define RC_SEAM_POLICY 9906
#define RC_SEAM_BACKUP_ENGINE 9908

// The seam's name as messages show it ("DES cipher"), null for a bad kind.
const char* seamName(int kind);
// The seam's return code (RC_SEAM_*), 0 for a bad kind.
int seamRc(int kind);
// 1 while the seam's unit is not built (its steps are skipped at the
// engine start), 0 once the seam is required.
int seamIsPending(int kind);
// 1 when the engine client type (0 to 8) uses the seam.
int seamNeededBy(int kind, int clientType);

// Marks kept for the seams whose record lives above the engine start (the
// cipher, the server options, the policy set); the installer sets them.
void seamSetInstalled(int kind, int installed);
int seamIsMarked(int kind);

// The answer of a seam that is not installed: traces once per seam, naming
// the call, and returns seamRc(kind).  Safe from any thread.
int seamMissing(int kind, const char* call);
// Traces once per seam that its unit is pending and its steps are skipped.
void seamTracePending(int kind);
// Forgets which seams were traced (tests).
void seamResetTraced();
