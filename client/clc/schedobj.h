// The schedule object of the SCHEDULE command: what the client's main loop
// and the query commands call.  (The object, its state block and its
// operations are the schedule object's own; these are their entry points.)
#pragma once
#include "clcutil.h"

struct sess;
struct schedObject;
struct schedRecord;

// Runs one client command of a scheduled event: (command text, data) ->
// the command's result.
typedef int (*schedCmdCallback)(const char* commandText, void* data);

// The object, or null when no memory.
schedObject* schedCreate(sess* session, schedCmdCallback callback, void* callbackData, bxcWaitFn waitCallback,
                         void* waitData);
void schedDestroy(schedObject* obj);
int schedInit(schedObject* obj);
// 0, or 52, 53, 137 when stopped by them.
int schedRun(schedObject* obj);
int schedStep(schedObject* obj);
int schedExecute(schedObject* obj);
int QueryPendingSchedule(schedObject* obj);
// The pending schedule's record (name, window start, ...).
schedRecord* schedGetSchedule(schedObject* obj);
int schedGetState(schedObject* obj);
void schedSetWaitInPlace(schedObject* obj, int flag);
// The next-schedule file: written instead of waiting, read for EXECUTE.
void schedSetNextFile(schedObject* obj, const char* path);
// QUERY SCHEDULE: 0, or -1 after an error.
int schedQuerySchedules(sess* session);
void ProcessGetSchedErr(int state, int rc);
