// The command-line client's main: engine start with the front end's hooks,
// the long-lived objects, the command loop and the dispatch of each parsed
// command to its driver.
#pragma once
#include <cstdint>
#include "bxcparse.h"
#include "datetime.h"

struct sess;
struct Anchor;

// Statistics of one RESTORE or RETRIEVE (filled by the restore display).
struct bxcRestStatsRec {
  double transferTime;     // microseconds in data transfer
  double elapsedTime;      // microseconds from command start to print
  uint32_t objectsRestored;
  uint32_t objectsFailed;
  uint64_t bytes;
  ClockStamp startStamp;
  ClockStamp endStamp;
};
extern bxcRestStatsRec bxcRestStats;

// A driver of the dispatch table: takes the command session, returns its
// result (a 16-bit value widened to int).  The command record is bxcCommand.
typedef int (*bxcDriverFn)(sess* session);
struct bxcDispatchRow {
  uint32_t code;
  bxcDriverFn driver;
};
// The table in code order, ended by a row with code 0.
extern const bxcDispatchRow bxcDispatchTable[];
// Tests put a stand-in driver in a row: the driver used until then.
bxcDriverFn bxcSetDriver(uint32_t code, bxcDriverFn fn);

// The program's main: the result of the last command (or of the start).
int bxcmain(int argc, char** argv);
int bxcInit(int argc, char** argv);
int bxcMainLoop(int argc, char** argv);
int bxcDispatch(bxcCommandRec* cmd);
// The schedule object's callback: runs one scheduled client command.
int bxcSchedCallback(const char* commandText, void* data);
void bxcEndCommand();
void bxcPrintRestoreStats(bxcRestStatsRec* stats, sess* session, uint32_t cmdCode);
// Body of the "Signal waiting thread" (argument the anchor).
void bxcSignalWait(void* anchor);
// The main thread's exit handler (argument the command record).
void bxcExitHandler(void* cmd);

// Installs the lower layers' services the client runs on (communication,
// cipher, stored passwords, session units, file subsystem, engine); bxcmain
// calls it first.
void bxcInstallSeams();
// How bxcInit makes the command session (tests put a failing one in; null
// puts new_SessObj back).
struct optionBlock;
typedef sess* (*bxcNewSessFn)(optionBlock* options);
void bxcSetSessionFactory(bxcNewSessFn fn);
// The restore statistics event (schedule name null or "" when the command
// does not run under a schedule).
void BxcReportScheduleSummary(const bxcRestStatsRec* stats, const char* scheduleName);

// Result of the rows whose commands are not in this client yet: their
// message is printed and this is returned.
#define BXC_RC_NOT_AVAILABLE (-1)
// Prints that the command (its words, "SET ACCESS") is not in this client
// and returns BXC_RC_NOT_AVAILABLE.
int bxcNotAvailable(const char* command);
