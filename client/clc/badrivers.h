// The backup command drivers the dispatcher calls: each takes the command
// session and reads the parsed command from bxcCommand.  0 all went
// through, 4 something failed, -1 nothing started, 1 the session check
// failed, else an engine code (already reported).
#pragma once
#include <atomic>
#include <cstdint>

struct sess;
struct fileSpec;
struct baSpec;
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
// BACKUP of a system object (sysobj.h).
int BxcSelSystemObject(sess* session, uint32_t subCode);

// What a driver has made, released in one place.
struct BxcBackupWork {
  DccBackupController* controller = nullptr;
  DclBStatusOutput* output = nullptr;
  int pool = -1;  // MEMPOOL_INVALID
  ctObject* local = nullptr;
  ctObject* server = nullptr;
  std::atomic<int> finished{0};
  void release();
};
// The set-up every backup driver shares: controller, bacInit, status
// output, both file-space tables (and a pool), the local table loaded.  0,
// or the code already reported (everything released).
int bxcBackupSetUp(BxcBackupWork& w, sess* session, int32_t statsKind, bool withPool);
// Whether the active policy set has a backup copy group.
bool bxcPolicyHasBackup(sess* session);

// ---- the spec table ----
enum { BXC_DRV_INCREMENTAL = 0, BXC_DRV_SELECTIVE = 1, BXC_DRV_ARCHIVE = 2, BXC_DRV_IMAGE_BY_DATE = 3 };

// What of the command and the options goes into a spec.
struct bxcSpecInputs {
  int32_t dirsOnly;
  int32_t filesOnly;
  int32_t incrByDate;
  int32_t volInformation;
  int32_t deleteFiles;
  int32_t v2Archive;
  int32_t subdirYes;   // SUBDIR is 1 for yes, 2 for no
  int32_t slowIncr;
  char* description;   // ARCHIVE
  ctObject* serverFsTable;
  ctObject* localFsTable;
};

// Sets the fields the driver decides for the file spec (the spec is
// already initialised for its backup type).  The file spec's names are
// read, not changed.
void bxcFillBackupSpec(baSpec* spec, fileSpec* fs, int driver, const bxcSpecInputs* in);

// The operand iterator: the command's operands, or a domain list.
struct optListNode;
struct BxcOperandIterator {
  int count;
  int index;
  optListNode* domainEntry;
  const char* current;
  char** operands;
  bool fromDomain;
};
// -1 when there are no operands and the list is empty.
int opIterInit(BxcOperandIterator* it, int count, char** operands, optListNode* domain);
// 0 with the next text in current, 121 at the end.
int opIterNext(BxcOperandIterator* it);
