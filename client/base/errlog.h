// The error log and the schedule log, and the file helpers they and the
// catalogue use for Windows-style names.
#pragma once
#include <cstdio>

#define RC_ERRLOG_OPEN 620
#define RC_ERRLOG_WRITE 621
#define RC_ERRLOG_NONAME 622
#define ERRLOG_NO_PRUNING 10000
#define ERRLOG_PRUNE_FILE "bxmprune.log"
#define ERRLOG_SAVE_FILE "bxmerlog.pru"
#define NL_MSG_NOT_SCHEDLOGGED 11025

// Appends one line to the error log: the number of characters written, 0
// when there is nothing to do (no catalogue record, no option object, the
// log switched off), 620 when the log cannot be opened, 621 when the write
// fails, 622 when no error-log name is set.  Prunes the log first once per
// catalogue session.
int LogMsg(const char* text);
// Appends one piece to the schedule log: 0, or 1 when it cannot be opened.
int LogSchedMsg(const char* text);

// Files by Windows name (drive, UNC or relative to the current directory).
// The stream as fopen gives it, null for an empty name.
FILE* nlFileOpen(const char* path, const char* mode);
// 0, or the Win32 error.
int nlFileRemove(const char* path);
// Replaces `to` atomically when it exists (under Windows 95 and 98, which
// lack the replacing move, `to` is removed first).  0, or the Win32 error.
int nlFileRename(const char* from, const char* to);

// A sink that takes the error log's place (tests of code that logs): while
// set, LogMsg hands it the text and returns its answer.  Null removes it.
typedef int (*LogMsgSink)(const char* text);
void logMsgSetSink(LogMsgSink sink);

// Pruning steps, for tests that stop the pruner where a crash could: the
// hook is called at each step and a non-zero answer abandons the pruning
// right there (open files are closed, nothing else is done).
enum {
  ERRLOG_PRUNE_OPENED = 1,     // log, save and work files open
  ERRLOG_PRUNE_LINE = 2,       // after each line judged
  ERRLOG_PRUNE_COPIED = 3,     // every line judged, files still open
  ERRLOG_PRUNE_CLOSED = 4,     // work and save files flushed and closed
  ERRLOG_PRUNE_SAVE_DONE = 5,  // empty save file removed
  ERRLOG_PRUNE_RENAMED = 6     // work file now the log
};
typedef int (*errlogPruneHookFn)(int step);
void errlogSetPruneHook(errlogPruneHookFn fn);
