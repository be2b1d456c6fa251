// The option query (OptQry and its answer OptQryResp, which carries the
// server's option records) and the event-log verb with cuLogEvent, which
// reports one catalogue message to the server's activity log, the Windows
// event log or both.  Codec as in verbs_signon.h, then the client's
// operations.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include "verbs.h"

struct sess;

#define VB_OPTQRY_LEN 16
#define VB_OPTQRYRESP_DATA 20
#define VB_EVENTLOG_DATA 30
#define VB_EVENTLOG_MAX 3542
#define EVENTLOG_FORMAT_BUF 7168
#define EVENTLOG_MSG_MAX (VB_EVENTLOG_MAX - VB_EVENTLOG_DATA)   // 3,512 formatted bytes
#define MSG_TOO_LONG_FOR_SERVER 14999

// cuLogEvent flags.
#define LOGEVENT_CONSOLE 2    // also shown, as the message's severity says
#define LOGEVENT_WINDOWS 4    // the Windows event log (an error entry)
#define LOGEVENT_SERVER 8     // the server, when it asked for the message
#define LOGEVENT_QUEUE 16     // queued on the session instead of sent
// Server capability bit of the event-log verb.
#define SRVCAP_EVENTLOG 6

#define RC_NO_MSG_TEXT 616
#define RC_MSG_TOO_LONG 623

// ---- codec ----
int vbBuildOptQry(unsigned char* buf, uint32_t capacity, uint32_t* length);
int vbReadOptQry(const void* verb, size_t avail);
// The option records as a binary block.
int vbBuildOptQryResp(unsigned char* buf, uint32_t capacity, const vbText& records, uint32_t* length);
int vbReadOptQryResp(const void* verb, size_t avail, vbText* records);

struct vbEventLog {
  uint16_t msgNum;
  uint8_t severity;
  uint16_t insertCount;
  uint8_t codePage;        // 21: the client's code page
  vbText inserts;          // the insert items
  vbText text;             // the message text
};
// 136 also for a verb longer than 3,542 bytes.
int vbBuildEventLog(unsigned char* buf, uint32_t capacity, const vbEventLog* in, uint32_t* length);
// The two references must lie within the verb (the insert block first).
int vbReadEventLog(const void* verb, size_t avail, vbEventLog* out);

// ---- client operations ----
// BeginTxn (message 20135 on failure), then OptQry (20137).
int cuOptQry(sess* s);
// One verb: OptQryResp gives the records (pointing into the verb buffer
// until the next verb) and 140; EndTxn with a vote other than abort 0 (no
// option set); abort its reason; another verb 136.
int cuGetOptQryResp(sess* s, const unsigned char** records, uint16_t* length);
// Reports message msgNum with its inserts (see the flags): 0 or the send's
// or queue's result, 616 when the message formats to nothing, 623 when it
// is too long for the server (message 14999 goes in its place), 102 when
// no buffer can be had.  Reporting is never fatal to the caller.
int cuLogEvent(int flags, sess* s, unsigned msgNum, ...);
int cuVLogEvent(int flags, sess* s, unsigned msgNum, va_list ap);
