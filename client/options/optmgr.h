// The option manager, which owns the process-wide option object and reads
// the client options file for the engine start, and the option-error record
// that carries a failing options-file line to the program's reporter.
#pragma once
#include <cstdint>
#include "optblock.h"

#define OPTERR_WORD_SIZE 1024
#define OPTERR_LINE_SIZE 1024
#define OPTERR_PATH_SIZE 1281

// ---- the option-error record ----
struct optErrObj {
  char optionWord[OPTERR_WORD_SIZE];  // first word of the line, upper case
  char lineText[OPTERR_LINE_SIZE];    // the line (secret values masked)
  char filePath[OPTERR_PATH_SIZE];    // the file being read
  int32_t lineNumber;
  int32_t resultCode;
  optErrObj* (*new_OptErrObj)();
  void (*optErrFree)(optErrObj* err);
  void (*optErrReset)(optErrObj* err);
  void (*optErrNoOp)(optErrObj* err);
};

// A new, reset record; null without memory.
optErrObj* new_OptErrObj();
// Frees it (null ignored).
void optErrFree(optErrObj* err);
// Clears every field and fills the four operations.
void optErrReset(optErrObj* err);
// Does nothing.
void optErrNoOp(optErrObj* err);

// ---- the option manager ----
struct optMgr;
// Called with the option object after every read of the client options file.
typedef void (*optMgrAfterReadFn)(optionObject* obj);
// The program's option-error reporter.
typedef void (*optMgrErrorReportFn)(optErrObj* err);

struct optMgrData {
  int32_t clientType;
  optionObject* options;  // the process option object (freed by the engine's shut-down)
  char* optFileName;      // owned copy, or null
};

struct optMgr {
  int (*optMgrReadUserFile)(optMgr* mgr, optionObject* obj);
  int (*optMgrReadSystemFile)(optMgr* mgr, optionObject* obj);
  int (*optMgrStartNls)(optMgr* mgr);
  optionObject* (*optMgrCreateOptions)(optMgr* mgr);
  int (*optMgrGetClientType)(optMgr* mgr);
  void (*optMgrSetOptFileName)(optMgr* mgr, const char* name);
  const char* (*optMgrGetOptFileName)(optMgr* mgr);
  optMgrAfterReadFn afterRead;      // may be null
  optMgrErrorReportFn errorReport;  // may be null
  optMgrData* data;                 // follows the manager in its allocation
};

// Creates the manager for a client type (0 to 8) and its option object,
// and publishes the object as the process option object.  Null, with
// everything freed, when the type is outside 0 to 8 or either part cannot
// be created.
optMgr* new_OptMgrObj(int clientType, optMgrAfterReadFn afterRead, optMgrErrorReportFn errorReport);
// Frees the options-file name and the manager; the option object stays.
void delete_OptMgrObj(optMgr* mgr);

// A new option object of the manager's client type over a new block, with
// its files located; null on failure.
optionObject* optMgrCreateOptions(optMgr* mgr);
// NLInit with the block's repository path, a cache of 10 and its error log.
int optMgrStartNls(optMgr* mgr);
int optMgrGetClientType(optMgr* mgr);
// The kept options-file name, or null.
const char* optMgrGetOptFileName(optMgr* mgr);
// Replaces the kept name; a null or blank name keeps none.
void optMgrSetOptFileName(optMgr* mgr, const char* name);
// Reads the client options file into obj (the default search unless a name
// is kept), then runs the after-read hook.  The read's result: 406 for a
// missing file is left to the caller; any other failure went to the
// reporter first.
int optMgrReadUserFile(optMgr* mgr, optionObject* obj);
// This platform has no system options file at start-up: 0.
int optMgrReadSystemFile(optMgr* mgr, optionObject* obj);
// One file of a kind (0 client, 1 user, 2 system, 3 plain) through the
// object's reader, as optMgrReadUserFile does for kind 0 (without the hook).
int optMgrReadFile(optMgr* mgr, optionObject* obj, int kind);

// The clean-up of a thread's own option object (thread-specific slot 1).
// The process option object is never passed here by the thread clean-ups.
void optMgrFreeOptions(void* obj);

// The option manager of the process anchor (slot 1), or null.
optMgr* optMgrGetProcessManager();
