// The backup command drivers the dispatcher calls: each takes the command
// session and reads the parsed command from bxcCommand.  0 all went
// through, 4 something failed, -1 nothing started, 1 the session check
// failed, else an engine code (already reported).
#pragma once

struct sess;
struct fileSpec;
class DccBackupController;
class DclBStatusOutput;
struct ctObject;

int BxcIncrBack(sess* session);
int BxcSelBack(sess* session);
int BxcArchive(sess* session);
// BACKUP by subcommand (IMAGE, the system objects, ...).
int BxcBackupCmd(sess* session);
int BxcIncrByImageDate(sess* session);
int BxcSelImage(sess* session);
// Always 0: prints the message of a backup failure.
int BxcBackupErrorMsg(int rc, fileSpec* failed, void* spec);
// Frees what a driver made (each may be absent; pool -1 for none).  The
// exit handler calls it with the record's controller and status output.
void BxcBackupCleanup(DccBackupController* controller, DclBStatusOutput* statusOutput, int pool,
                      ctObject* localTable, ctObject* serverTable);
