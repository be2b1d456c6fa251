// Reports to the Windows event log of the local machine under the client's
// event source: single texts, the start of a scheduled event, a failed run
// by its return code and the statistics of a finished backup or archive;
// and the rewriting of a path into the form the server knows it by.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"

struct sess;
struct specialChars;

#define PS_EVENT_SOURCE "OrvaClientService"
#define PS_EVENT_MAX_STRINGS 19

// Classes and the event identifiers they give; kinds 1 to 4 replace the
// identifier (the event type stays the class's).
#define PS_EVENT_CLASS_INFO 0
#define PS_EVENT_CLASS_WARNING 1
#define PS_EVENT_CLASS_ERROR 2
#define PS_EVENT_ID_INFO 0x40001001u
#define PS_EVENT_ID_WARNING 0x80001002u
#define PS_EVENT_ID_ERROR 0xC0001003u
#define PS_EVENT_KIND_SCHEDULE 1  // 0x40001004
#define PS_EVENT_KIND_STATS 2     // 0x40001005
#define PS_EVENT_ID_KIND_BASE 0x40001003u

// One text as an event of the class.  The texts are copied; line feeds
// become blanks in the copy.  Returns 1 when the event was written, 0 when
// not (event-log failures are otherwise silent).
int psReportEvent(const char* text, int eventClass);
// Up to 19 texts from a list ended by a null entry.
int psReportEventStrings(const char* const* texts, int eventClass, int kind);

// What the schedule object hands over for the start of a scheduled event:
// the schedule's name, its action, objects and options texts (null or ""
// shown as "(none)"), and its start.
struct schedEventRecord {
  const char* name;
  const char* action;
  const char* objects;
  const char* options;
  DateTime start;
};
// Six texts as class 0, kind 1, the six inserts of the schedule event's
// message: "<server> (<type>)", the name, action, objects, options and
// "<time> on <date>".
void LogScheduleToEventLog(const char* serverName, const char* serverType, const schedEventRecord* sched);

// The event of a failed client run: codes that end a run normally write
// nothing; the others write the catalogue message of the code as an error.
// Codes 124 and 133 take `value` (a name, null as "") as the message's
// insert.  Traced under GENERAL with the caller's line.
void LogErrorToEventLog(int rc, const char* value, int fromLine);
// The catalogue message LogErrorToEventLog writes for the code, 0 for none.
unsigned evErrorMessageFor(int rc);

// The statistics record of a finished backup or archive, as the
// backup-restore engine fills it from its statistics accumulator.
struct evStatsRecord {
  int32_t opType;            // 3 archive, otherwise backup
  uint32_t objectsInspected;
  uint32_t objectsDone;      // backed up or archived
  uint32_t objectsUpdated;
  uint32_t objectsRebound;
  uint32_t objectsDeleted;
  uint32_t objectsExpired;
  uint32_t objectsFailed;
  uint64_t bytesTransferred;
  double elapsedUsec;        // the whole operation
  double transferUsec;       // data transfer alone
  int32_t compressPercent;   // "objects compressed by"
  DateTime elapsed;          // the elapsed time in its time bytes
};
#define DCC_OP_ARCHIVE 3
// On Windows NT with EVENTLOGGING on: fifteen texts as class 0, kind 2 (the
// operation, "for schedule <name> " or " ", then the thirteen statistics
// lines in the order the console prints them, objects inspected first).
// Stops without writing when a copy cannot be allocated.
void LogStatsToEventLog(const evStatsRecord* stats, sess* session);

// The process-wide event-log switch: on while the client writes Windows
// event-log entries of its own (the failure reports of objects among them);
// off by default.
void psSetEventLogSwitch(int on);
int psEventLogSwitch();

// The name of the schedule a session runs for (null or "" for none),
// installed by the schedule object.
typedef const char* (*evSessionScheduleFn)(sess* session);
void evSetSessionScheduleHook(evSessionScheduleFn fn);

// The path under the name the server knows it by: a UNC path of this
// machine's administrative share of a fixed drive becomes "X:" and the
// rest; a path on a network drive becomes the drive's universal name and
// the rest, upper-cased.  Returns the new text's length (written into out,
// terminated, only when it fits in outSize), or 0 with out untouched when
// the path is to be used as it is.
uint16_t GetUncNameForPath(const char* source, char* out, size_t outSize, const specialChars* specials);
// The network name of a drive on a network connection: its universal name,
// else the name of the share it is connected to.  1 with the name in out,
// 0 when neither is known or the name does not fit.
int psDriveNetworkName(char letter, char* out, size_t size);
// The directory and drive separators of a set of platform special
// characters, installed by the option layer that defines them; without it
// (or for null specials) they are '\' and ':'.
typedef void (*evSpecialSepsFn)(const specialChars* specials, char* dirSep, char* driveSep);
void evSetSpecialSepsReader(evSpecialSepsFn fn);
