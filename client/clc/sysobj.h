// BACKUP and RESTORE of one kind of Windows system state (COMPLUSDB,
// CERTSERVERDB, EVENTLOG, FRS, CLUSTERDB, SYSFILES, SYSVOL,
// ACTIVEDIRECTORY, REGISTRY, RSM): the subcommand table, the backup specs
// per type, the registry and event-log operands, and the kind-5 restore
// request.  Staging and putting back is the system-state layer's work
// (client/sysstate).
#pragma once
#include <cstddef>
#include <cstdint>
#include "rcontext.h"

struct sess;
struct baSpec;
struct ctObject;
class DccBackupController;

// The subcommand's sysObjCode (only the low 8 bits of the argument count),
// 0 for a subcommand outside the table.
uint32_t BxcSysObjCode(uint32_t subCode);
// The type name into buffer (size bytes): 1, or message 13013 and 0.
int BxcSysObjTypeName(char* buffer, size_t size, uint32_t subCode);

int BxcSelSystemObject(sess* session, uint32_t subCode);
int BxcRestoreSystemObject(sess* session, uint32_t subCode);

// Each queues one spec per selection through controller->bacRequestHandler
// (every spec with its own copy of spec->fileSpec, which stays the
// caller's).  0, 4300, 4301, 4303, 4305 (registry), 4307, 4308, 4314
// (event logs), or the request's result; specs queued before a bad
// operand stay queued.  *queued counts them.
int BxcRegistryOperands(char** operands, int count, baSpec* spec, sess* session, DccBackupController* controller,
                        int* queued);
int BxcEventLogOperands(char** operands, int count, baSpec* spec, sess* session, DccBackupController* controller,
                        int* queued);

// kind 1 information, 2 error: the Windows event log on NT with event
// logging on; otherwise nothing.
void BxcLogSysObjEvent(const char* text, int kind);

// 0 with the first answer's version words and attributes in the request,
// 104 when the server has none, or the query's code.
int BxcQuerySysObjVersion(sess* session, rmRestoreSpec* request);

// The steps the drivers take outside this unit; null entries are the
// defaults (tests replace them).
struct bxcSysObjOps {
  int (*available)(uint32_t code);           // the availability word: 0 the library is missing
  int (*supported)(uint32_t code, sess* s);  // the support check
  int (*checkSession)(sess* s, int mode);
  int (*hasBackupCopyGroup)(sess* s);
  int (*loadServerTable)(sess* s, ctObject* table);
  int (*restoreRequest)(rmRestoreCtx* ctx, rmRestoreSpec* request, int run);
  int (*queryVersion)(sess* s, rmRestoreSpec* request);
  int (*parseRestoreArgs)(uint32_t code, char** operands, int count, rmRestoreSpec* request);
  restStatusCallback statusCallback;          // the restore's display
};
void bxcInstallSysObjOps(const bxcSysObjOps* ops);
