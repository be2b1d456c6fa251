// The restore, retrieve and delete-archive drivers the dispatcher calls:
// each makes one restore request from the parsed command (bxcCommand) and
// runs it in a restore context, as a no-query restore when the request
// allows one, else by querying the server first.  0 success, -1 refused or
// failed after a message, 121 no restartable restore, 500 the session is
// lost after the pick list, else the engine's code (already reported).
#pragma once
#include <cstdint>

struct sess;
struct rList;
struct rListEntry;
struct rmRestoreSpec;
struct rmRestoreCtx;

int BxcRestoreCmd(sess* session);
int BxcRestore(sess* session);
int BxcRetrieve(sess* session);
int BxcDeleteArchive(sess* session);
// RESTORE BACKUPSET name [source [destination]]: one no-query restore of
// kind 4 from a set of the server or of local volumes.  0 (also when
// nothing matched), -1 refused, 4212/4213 for an unknown set, or the
// run's code (reported).
int BxcRestoreBackupSet(sess* session);
// Copies the command into the request (the server's file-space name as
// the operand parser gave it).
void BxcFillRestoreSpec(rmRestoreSpec* request, const char* serverFsName);
// mode 0 restart, 1 cancel: 0 with *entry set, 101 quit, -1 none.
int BxcChooseRestartEntry(rList* list, rListEntry** entry, int mode);

// Dispatch rows: DELETE (ARCHIVE here) and RESTART (RESTORE here).
int BxcDeleteCmd(sess* session);
int BxcRestartCmd(sess* session);

// The no-query choice of a prepared request on this session.
int bxcNoQueryAllowed(sess* session, const rmRestoreSpec* request);

#define BXC_RC_NO_RESTARTABLE 121
#define BXC_RC_SESSION_LOST 500
