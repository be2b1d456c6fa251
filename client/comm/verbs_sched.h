// The policy-set query (PSQry and its answer PSQryResp, which carries the
// policy items), the central scheduler's verbs (CSQryPending and
// CSQryPendResp, CSStartOp, CSResults, CSQrySchedules and CSQrySchedResp),
// the server's prompt on a prompted session and the set-up of such a
// session.  Codec as in verbs_signon.h, then the client's operations; with
// the schedule object's records.
#pragma once
#include <cstddef>
#include <cstdint>
#include "datetime.h"
#include "verbs.h"

struct sess;

#define VB_PSQRY_DATA 8
#define VB_PSQRYRESP_DATA 8
#define VB_CSQRYPENDING_DATA 20
#define VB_CSQRYPENDRESP_DATA 49
#define VB_CSSTARTOP_DATA 19
#define VB_CSRESULTS_DATA 25
#define VB_CSQRYSCHEDULES_DATA 8
#define VB_CSQRYSCHEDRESP_DATA 61
#define VB_SERVERPROMPT_DATA 8

#define SCHED_QUERY_SPECIFIC 2     // the query kind that sends the two selectors
#define SCHED_ACTIONS 10           // actions 0 to 9

#define RC_NO_POLICY_SET 188
#define RC_BAD_SCHED_ACTION 302
#define RC_SCHED_REFUSED 306
#define RC_PROMPT_OTHER_NODE 307
#define PROMPT_NODE_MAX 64

// Texts of the records, terminator included.  The schedule name comes from
// the server and goes back to it: an answer whose texts do not fit is
// refused, not cut.
#define SCHED_NAME_SIZE 31
#define SCHED_ACTION_SIZE 32
#define SCHED_TEXT_SIZE 512
#define SCHED_DESC_SIZE 256

// The pending schedule (the schedule object's record).
struct schedRecord {
  char name[SCHED_NAME_SIZE];
  int16_t nameLen;               // 0: nothing is pending
  DateTime windowStart;
  uint32_t value1, value2;
  char action[SCHED_ACTION_SIZE];
  char options[SCHED_TEXT_SIZE];
  char objects[SCHED_TEXT_SIZE];
  uint16_t value3, value4, value5;
  uint32_t value6;
};

// One schedule of the node's list.
struct schedListRecord {
  char name[SCHED_NAME_SIZE];
  char description[SCHED_DESC_SIZE];
  uint32_t value;
  char action[SCHED_ACTION_SIZE];
  char options[SCHED_TEXT_SIZE];
  char objects[SCHED_TEXT_SIZE];
  uint32_t value16;              // the answer's u16, kept as u32
  uint32_t values[5];
  DateTime date;
};

// The name GetSchedCmd stores for an action ("Incremental" ... "Restore
// Image"); null outside 0 to 9.
const char* schedActionName(uint32_t action);

// ---- codec ----
int vbBuildPSQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbText& name, uint32_t* length);
int vbReadPSQry(const void* verb, size_t avail, vbText* name);
int vbBuildPSQryResp(unsigned char* buf, uint32_t capacity, const vbText& data, uint32_t* length);
int vbReadPSQryResp(const void* verb, size_t avail, vbText* data);

struct vbCSQryPending {
  vbText node;                   // upper-cased, server code page
  uint32_t specific;             // 1 for a specific schedule (the selectors travel)
  vbText second, first;          // selectors, upper-cased, server code page
};
int vbBuildCSQryPending(unsigned char* buf, uint32_t capacity, int codePageType, const vbCSQryPending* in,
                        uint32_t* length);
int vbReadCSQryPending(const void* verb, size_t avail, vbCSQryPending* out);

struct vbCSQryPendResp {
  vbText name;                   // empty: nothing is pending
  DateTime windowStart;
  uint32_t value1, value2, action;
  vbText options, objects;
  uint16_t value3, value4, value5;
  uint32_t value6;
};
int vbBuildCSQryPendResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbCSQryPendResp* in,
                         uint32_t* length);
// The texts are read only when the name is not empty.
int vbReadCSQryPendResp(const void* verb, size_t avail, vbCSQryPendResp* out);

// CSStartOp and CSResults: the data area holds the schedule name first.
struct vbCSStartOp {
  vbText node, schedule;         // upper-cased, server code page
  DateTime windowStart;
  uint32_t result;               // CSResults
};
int vbBuildCSStartOp(unsigned char* buf, uint32_t capacity, int codePageType, const vbCSStartOp* in, uint32_t* length);
int vbReadCSStartOp(const void* verb, size_t avail, vbCSStartOp* out);
int vbBuildCSResults(unsigned char* buf, uint32_t capacity, int codePageType, const vbCSStartOp* in, uint32_t* length);
int vbReadCSResults(const void* verb, size_t avail, vbCSStartOp* out);

int vbBuildCSQrySchedules(unsigned char* buf, uint32_t capacity, int codePageType, const vbText& node,
                          uint32_t* length);
int vbReadCSQrySchedules(const void* verb, size_t avail, vbText* node);

struct vbCSQrySchedResp {
  vbText name, description;
  uint32_t value, action;
  vbText options, objects;
  uint16_t value16;
  uint32_t values[5];
  DateTime date;
};
int vbBuildCSQrySchedResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbCSQrySchedResp* in,
                          uint32_t* length);
int vbReadCSQrySchedResp(const void* verb, size_t avail, vbCSQrySchedResp* out);

int vbBuildServerPrompt(unsigned char* buf, uint32_t capacity, int codePageType, const vbText& node,
                        uint32_t* length);
int vbReadServerPrompt(const void* verb, size_t avail, vbText* node);

// ---- client operations ----
// BeginTxn (message 20135 on failure), then PSQry for the name (20137).
int cuPSQry(sess* s, const char* name);
// One verb: PSQryResp gives the policy data (pointing into the verb buffer
// until the next verb) and 0; EndTxn with vote abort and reason 2 gives
// 188, with another reason that reason; another EndTxn 121; another verb
// 136.
int cuGetPSQryResp(sess* s, const unsigned char** data, uint16_t* length);
// CSQryPending for the session's node (kind 2 with the two selectors),
// then CSQryPendResp into rec: 0 (a name length of 0: nothing pending,
// only values 3 to 6 filled), 302 for an action above 9, 136 for another
// verb or texts that do not fit the record, or the first failure.
int GetSchedCmd(sess* s, schedRecord* rec, int kind, const char* first, const char* second);
// Send the verb for rec's schedule and read the server's ConfirmResp: 0
// when it accepts, 306 when it refuses, 136 for another verb.
int cuCSStartOp(sess* s, const schedRecord* rec);
int cuCSResults(sess* s, const schedRecord* rec, uint32_t result);
// CSQrySchedules for the session's node (the caller opened the
// transaction).
int cuCSQrySchedules(sess* s);
// One schedule: 0, 121 at the end (also an abort with reason 2), the
// server's reason for another abort, -1 for an action outside 0 to 9, 136
// for another verb or texts that do not fit the record.
int cuCSQrySchedResp(sess* s, schedListRecord* rec);
// The prompt verb of a prompted session: 0 when it names the session's
// node, 307 when it names another or a name of more than 64 bytes, 136 for
// another verb.
int cuGetServerPrompt(sess* s);
// The session's sign-on parameters from the current option block, then
// sessInit; when that fails on a session that is signed on, it is closed
// and terminated.  The sessInit result.
int cuSchedSessInit(sess* s);
