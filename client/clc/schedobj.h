// The schedule object: runs the SCHEDULE command.  It asks the server for
// the node's next scheduled event, waits for the query period, the event's
// window or a retry period (or, prompted, for the server to connect), runs
// the event (pre-schedule command, the action, post-schedule command) and
// reports its result to the server.  A table of ten operations over a
// private state block; one object per SCHEDULE command.
#pragma once
#include <cstdint>
#include <cstdio>
#include "datetime.h"
#include "verbs_sched.h"

struct sess;
struct optionBlock;
struct AcceptorObj;
struct schedObject;

// Runs one client command for the scheduler (the front end's parser and
// dispatcher): the command's result.
typedef int (*schedCmdCallback)(const char* command, void* data);

// States.
enum {
  SCHED_WAIT_QUERY = 1,
  SCHED_WAIT_WINDOW = 2,
  SCHED_WAIT_RETRY = 3,
  SCHED_QUERY = 4,
  SCHED_EXECUTE = 5,
  SCHED_PROMPTED_WAIT = 6,
  SCHED_WRITE_NEXT_FILE = 7,
  SCHED_STOP = 8,
};

// Client schedule modes.
#define SCHED_MODE_POLLING 1
#define SCHED_MODE_PROMPTED 2

// The mode answers of the server that do not fit the client's.
#define RC_SCHED_MODE_BOTH 303       // server mode 3 for a polling client
#define RC_SCHED_NOT_POLLING 304     // the server wants prompted
#define RC_SCHED_NOT_PROMPTED 305    // the server wants polling

#define SCHED_CMD_BUF_SIZE 1281
#define SCHED_COMMAND_SIZE 2048
#define SCHED_ADDR_SIZE 65
#define SCHED_PORT_SIZE 32
#define SCHED_PRUNE_FILE "bxmprune.log"
#define SCHED_SAVE_FILE "bxmsched.pru"
// The next-schedule reader takes at most this many characters of the
// first word.
#define SCHED_NEXT_WORD_MAX 9

struct schedState {
  int32_t state;
  schedRecord sched;
  int16_t clientMode;
  int16_t effectiveMode;
  int32_t lastSchedMode;
  int16_t maxCmdRetries;
  int16_t retryPeriod;       // minutes
  int16_t querySchedPeriod;  // hours
  int32_t running;
  uint32_t waitMinutes;
  DsTimer* waitTimer;        // armed while a wait without wait-in-place runs
  int32_t waitInPlace;
  int32_t nextFileMode;
  char* nextFilePath;
  int32_t executeFlag;
  sess* session;
  schedCmdCallback callback;
  void* callbackData;
  timerWaitCallback waitCallback;
  void* waitData;
  char listenAddr[SCHED_ADDR_SIZE];
  char listenPort[SCHED_PORT_SIZE];
  AcceptorObj* acceptor;
  char preCmd[SCHED_CMD_BUF_SIZE];
  char postCmd[SCHED_CMD_BUF_SIZE];
  schedObject* self;
};

struct schedObject {
  int (*schedInit)(schedObject* o);                              // 0
  int (*schedRun)(schedObject* o);                               // 1
  int (*schedStep)(schedObject* o);                              // 2
  int (*schedExecute)(schedObject* o);                           // 3
  int (*QueryPendingSchedule)(schedObject* o);                   // 4
  schedRecord* (*schedGetSchedule)(schedObject* o);              // 5
  int (*schedGetState)(schedObject* o);                          // 6
  void (*schedSetWaitInPlace)(schedObject* o, int flag);         // 7
  void (*schedSetNextFile)(schedObject* o, const char* path);    // 8
  int (*schedQuerySchedules)(sess* s);                           // 9
  schedState* priv;
};

schedObject* schedCreate(sess* s, schedCmdCallback callback, void* callbackData, timerWaitCallback waitCallback,
                         void* waitData);
void schedDestroy(schedObject* o);

int schedInit(schedObject* o);
// Steps until running is 0: 0, or 52, 53, 137 when they stopped it.
int schedRun(schedObject* o);
int schedStep(schedObject* o);
int schedExecute(schedObject* o);
int QueryPendingSchedule(schedObject* o);
schedRecord* schedGetSchedule(schedObject* o);
int schedGetState(schedObject* o);
void schedSetWaitInPlace(schedObject* o, int flag);
// Keeps the path and reads the file's first word: EXECUTE (any case) sets
// the execute flag.  Without memory for the path the file stays unused.
void schedSetNextFile(schedObject* o, const char* path);
// QUERY SCHEDULE: 0, or -1 after an error.
int schedQuerySchedules(sess* s);

// The execute mark of a next-schedule file's text (any bytes, any length):
// 1 when its first word is EXECUTE in any case.
int schedNextFileSaysExecute(const char* data, size_t length);

// Polling or prompted from SCHEDMODE: 0, or the acceptor's result.
int schedSetMode(schedObject* o, const optionBlock* ob);
// After a schedule query: the server's periods that were sent replace the
// object's and the option block's; the server's mode against the client's
// gives the effective mode, or 303, 304, 305.
int schedTakeServerValues(schedObject* o, optionBlock* ob);
// Blocks for the minutes through the wait callback: 1 when the time ran
// out, 0 when the callback stopped it.
int schedWaitMinutes(schedObject* o, long minutes);
// Prunes the schedule log by SCHEDLOGRETENTION: 0, or -1.
int schedPruneLog(const optionBlock* ob);
// The message for a failed schedule query, on standard error.
void ProcessGetSchedErr(int state, int rc);
// The session's restart hook for a scheduled session.
int schedRestartHook(sess* s);

// Texts of the QUERY SCHEDULE output (the buffer holds 64 bytes).
char* schedPeriodText(long count, int unit, char* buffer);
char* schedDayText(int day, char* buffer);
char* schedDateText(const DateTime* date, char* buffer);
