// Return codes to messages: which catalogue message explains a failed
// object's return code, and the printing of that message with the object's
// name to the console, the server, the Windows event log and the error log.
#pragma once
#include <cstdint>

struct sess;

#define RCMAP_NO_MESSAGE 11573  // "no message for return code %d", logged
#define RCMAP_FALLBACK 11574    // what the user is shown instead
#define RCMAP_ROWS 446

class DccRCMap {
 public:
  // The message of the code; a code without a row is logged (error log,
  // Windows event log) with message 11573 and gives 11574.
  static uint16_t ccMap(int32_t rc);
  // The row of the code: 1 with its message, 0 when there is none (tests
  // and tools that list the table).
  static int ccLookup(int32_t rc, uint16_t* msg);
  // The table's rows in code order.
  static const int32_t (*rows(int* count))[2];
};

class DccRCLog {
 public:
  // Prints message msgNum for the object (the parts may be null) with
  // cuLogEvent(flags, ...): the file-space part alone for codes 124, 133,
  // 600 and 601, else all three parts; the code's low byte as a last insert
  // for 14014 and 14015.  Any extra caches the server's copy on the session.
  // On Windows NT with the event-log switch and EVENTLOGGING on, the failure
  // also goes to the Windows event log, also for message 0, which prints
  // nothing.  The printer's result.
  static int ccLog(sess* session, int flags, uint16_t msgNum, int32_t rc, const char* fsPart,
                   const char* pathPart, const char* namePart, const void* extra, int sourceLine);
};
