// The policy-set query, the scheduler's verbs and the prompted session.
#include "verbs_sched.h"
#include <cstdio>
#include <cstring>
#include "byteorder.h"
#include "nlseam.h"
#include "nlsstr.h"
#include "optblock.h"
#include "psconsole.h"
#include "sess.h"
#include "trace.h"
#include "verbs_cu.h"
#include "verbs_txn.h"

namespace {

// Builds, reads and exchanges the verbs of the policy-set query, the scheduler and the server's
// prompt. GetSchedCmd fills a schedRecord, and cuCSStartOp and cuCSResults later send the name and
// window start from that record back to the server. The two list queries work in pairs: cuPSQry or
// cuCSQrySchedules asks once, then cuGetPSQryResp or cuCSQrySchedResp is called until it stops
// returning 0. These exchanges share the session's one verb buffer, so what a reply points to
// lasts until the buffer is next used.
constexpr int kBad = RC_INVALID_SESS_STATE;

// Leaves r open on the verb for the caller. Once it returns 0 the code is the expected one and the
// fixed part is present up to fixedEnd, which the readers rely on when they fetch numbers by
// offset.
int openExpect(vbReader* r, const void* verb, size_t avail, uint32_t code, uint32_t fixedEnd) {
  if (vbrOpen(r, verb, avail) != 0 || r->code != code) return kBad;
  return vbrNeed(r, fixedEnd);
}

// The index is the action number as it travels, so the order is part of the protocol, and
// kActionMsgs has to keep the same order.
const char* const kActionNames[SCHED_ACTIONS] = {
    "Incremental", "Selective", "Archive", "Restore", "Retrieve", "Macro", "Command", "Os Command", "Backup Image",
    "Restore Image",
};
// A 0 means that there is no catalogue message and the stored name is used, as for the two image
// actions. "Command" and "Os Command" share one message.
const unsigned kActionMsgs[SCHED_ACTIONS] = {11041, 11042, 11043, 11139, 11140, 11169, 11170, 11170, 0, 0};

}  // namespace

// The range test belongs here because callers may pass a number straight from a verb. The other
// users of the table in these operations test the number before they index it.
const char* schedActionName(uint32_t action) { return action < SCHED_ACTIONS ? kActionNames[action] : nullptr; }

// ---- PSQry, PSQryResp ----

int vbBuildPSQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbText& name, uint32_t* length) {
  vbWriter w;
  // The results of the open and the text call are not tested one by one; the writer carries its
  // state along and vbwFinish gives the result.
  vbwOpen(&w, buf, capacity, VB_PSQRY_DATA, codePageType);
  vbwText(&w, 4, name.ptr, name.len, VBT_UPPER | VBT_CONVERT);
  return vbwFinish(&w, VB_PSQry, length);
}

int vbReadPSQry(const void* verb, size_t avail, vbText* name) {
  *name = vbText{"", 0};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_PSQry, VB_PSQRY_DATA) != 0) return kBad;
  return vbrText(&r, 4, VB_PSQRY_DATA, name);
}

int vbBuildPSQryResp(unsigned char* buf, uint32_t capacity, const vbText& data, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_PSQRYRESP_DATA, CP_ASCII);
  // Without flags the bytes go out as they are, neither converted nor upper-cased, since policy
  // data is handled as a block and not as text.
  vbwText(&w, 4, data.ptr, data.len, 0);
  return vbwFinish(&w, VB_PSQryResp, length);
}

int vbReadPSQryResp(const void* verb, size_t avail, vbText* data) {
  *data = vbText{"", 0};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_PSQryResp, VB_PSQRYRESP_DATA) != 0) return kBad;
  return vbrText(&r, 4, VB_PSQRYRESP_DATA, data);
}

// ---- CSQryPending, CSQryPendResp ----

int vbBuildCSQryPending(unsigned char* buf, uint32_t capacity, int codePageType, const vbCSQryPending* in,
                        uint32_t* length) {
  vbWriter w;
  // SetFour writes straight into buf, so it runs only once the open has succeeded.
  if (vbwOpen(&w, buf, capacity, VB_CSQRYPENDING_DATA, codePageType) == 0) SetFour(buf + 8, in->specific);
  vbwText(&w, 4, in->node.ptr, in->node.len, VBT_UPPER | VBT_CONVERT);
  // Without specific the two names are left out even if the caller filled them in. Note the
  // crossing: second has its reference at 12 and first at 16, and the reader must keep to the same
  // places.
  if (in->specific) {
    vbwText(&w, 12, in->second.ptr, in->second.len, VBT_UPPER | VBT_CONVERT);
    vbwText(&w, 16, in->first.ptr, in->first.len, VBT_UPPER | VBT_CONVERT);
  }
  return vbwFinish(&w, VB_CSQryPending, length);
}

int vbReadCSQryPending(const void* verb, size_t avail, vbCSQryPending* out) {
  *out = vbCSQryPending{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_CSQryPending, VB_CSQRYPENDING_DATA) != 0) return kBad;
  out->specific = vbrU32(&r, 8);
  if (vbrText(&r, 4, VB_CSQRYPENDING_DATA, &out->node) != 0) return kBad;
  if (vbrText(&r, 12, VB_CSQRYPENDING_DATA, &out->second) != 0) return kBad;
  return vbrText(&r, 16, VB_CSQRYPENDING_DATA, &out->first);
}

int vbBuildCSQryPendResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbCSQryPendResp* in,
                         uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_CSQRYPENDRESP_DATA, codePageType) == 0) {
    // The date starts at 12 and value1 at 19, so DateTime has to be exactly 7 bytes without
    // padding. The gap from 31 to 38 is for the two references written below.
    std::memcpy(buf + 12, &in->windowStart, sizeof(DateTime));
    SetFour(buf + 19, in->value1);
    SetFour(buf + 23, in->value2);
    SetFour(buf + 27, in->action);
    SetTwo(buf + 39, in->value3);
    SetTwo(buf + 41, in->value4);
    SetTwo(buf + 43, in->value5);
    SetFour(buf + 45, in->value6);
  }
  vbwText(&w, 8, in->name.ptr, in->name.len, VBT_CONVERT);
  vbwText(&w, 31, in->options.ptr, in->options.len, VBT_CONVERT);
  vbwText(&w, 35, in->objects.ptr, in->objects.len, VBT_CONVERT);
  return vbwFinish(&w, VB_CSQryPendResp, length);
}

int vbReadCSQryPendResp(const void* verb, size_t avail, vbCSQryPendResp* out) {
  *out = vbCSQryPendResp{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_CSQryPendResp, VB_CSQRYPENDRESP_DATA) != 0) return kBad;
  vbrDate(&r, 12, &out->windowStart);
  out->value1 = vbrU32(&r, 19);
  out->value2 = vbrU32(&r, 23);
  out->action = vbrU32(&r, 27);
  out->value3 = vbrU16(&r, 39);
  out->value4 = vbrU16(&r, 41);
  out->value5 = vbrU16(&r, 43);
  out->value6 = vbrU32(&r, 45);
  if (vbrText(&r, 8, VB_CSQRYPENDRESP_DATA, &out->name) != 0) return kBad;
  // An empty name means that no schedule was sent. The numbers read so far are still valid, and
  // the other texts are not looked at.
  if (out->name.len == 0) return 0;
  if (vbrText(&r, 31, VB_CSQRYPENDRESP_DATA, &out->options) != 0) return kBad;
  return vbrText(&r, 35, VB_CSQRYPENDRESP_DATA, &out->objects);
}

// ---- CSStartOp, CSResults ----

namespace {

// Serves both verbs, which share their layout up to offset 19. CSResults then adds a two-byte
// success mark and the four-byte result: a result of 0 is sent as 1 and 0, a result of 12 as 0 and
// 12.
int buildStart(unsigned char* buf, uint32_t capacity, int cp, const vbCSStartOp* in, bool results, uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, results ? VB_CSRESULTS_DATA : VB_CSSTARTOP_DATA, cp) == 0) {
    std::memcpy(buf + 12, &in->windowStart, sizeof(DateTime));
    if (results) {
      SetTwo(buf + 19, in->result == 0 ? 1 : 0);
      SetFour(buf + 21, in->result);
    }
  }
  // The schedule name goes first, although its reference comes second.
  vbwText(&w, 8, in->schedule.ptr, in->schedule.len, VBT_UPPER | VBT_CONVERT);
  // The order of these calls decides where the text lands, while the second argument says where
  // its reference goes. The node is therefore found through offset 4 although its characters
  // follow the schedule's.
  vbwText(&w, 4, in->node.ptr, in->node.len, VBT_UPPER | VBT_CONVERT);
  return vbwFinish(&w, results ? VB_CSResults : VB_CSStartOp, length);
}

int readStart(const void* verb, size_t avail, vbCSStartOp* out, bool results) {
  *out = vbCSStartOp{};
  vbReader r;
  const uint32_t data = results ? VB_CSRESULTS_DATA : VB_CSSTARTOP_DATA;
  if (openExpect(&r, verb, avail, results ? VB_CSResults : VB_CSStartOp, data) != 0) return kBad;
  vbrDate(&r, 12, &out->windowStart);
  // Takes the result from 21 and passes over the mark at 19, which the builder derives from the
  // same number.
  if (results) out->result = vbrU32(&r, 21);
  if (vbrText(&r, 4, data, &out->node) != 0) return kBad;
  return vbrText(&r, 8, data, &out->schedule);
}

}  // namespace

int vbBuildCSStartOp(unsigned char* buf, uint32_t capacity, int codePageType, const vbCSStartOp* in,
                     uint32_t* length) {
  return buildStart(buf, capacity, codePageType, in, false, length);
}
int vbReadCSStartOp(const void* verb, size_t avail, vbCSStartOp* out) { return readStart(verb, avail, out, false); }
int vbBuildCSResults(unsigned char* buf, uint32_t capacity, int codePageType, const vbCSStartOp* in,
                     uint32_t* length) {
  return buildStart(buf, capacity, codePageType, in, true, length);
}
int vbReadCSResults(const void* verb, size_t avail, vbCSStartOp* out) { return readStart(verb, avail, out, true); }

// ---- CSQrySchedules, CSQrySchedResp ----

int vbBuildCSQrySchedules(unsigned char* buf, uint32_t capacity, int codePageType, const vbText& node,
                          uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_CSQRYSCHEDULES_DATA, codePageType);
  vbwText(&w, 4, node.ptr, node.len, VBT_UPPER | VBT_CONVERT);
  return vbwFinish(&w, VB_CSQrySchedules, length);
}

int vbReadCSQrySchedules(const void* verb, size_t avail, vbText* node) {
  *node = vbText{"", 0};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_CSQrySchedules, VB_CSQRYSCHEDULES_DATA) != 0) return kBad;
  return vbrText(&r, 4, VB_CSQRYSCHEDULES_DATA, node);
}

int vbBuildCSQrySchedResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbCSQrySchedResp* in,
                          uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_CSQRYSCHEDRESP_DATA, codePageType) == 0) {
    SetFour(buf + 16, in->value);
    SetFour(buf + 20, in->action);
    SetTwo(buf + 32, in->value16);
    // Five values of four bytes fill 34 to 53, the last one starting at 50, so the date follows at
    // 54 without a gap.
    for (int i = 0; i < 5; ++i) SetFour(buf + 34 + 4 * i, in->values[i]);
    std::memcpy(buf + 54, &in->date, sizeof(DateTime));
  }
  // Schedule texts keep their case in a reply; the names in the client's own requests are
  // upper-cased.
  vbwText(&w, 8, in->name.ptr, in->name.len, VBT_CONVERT);
  vbwText(&w, 12, in->description.ptr, in->description.len, VBT_CONVERT);
  vbwText(&w, 24, in->options.ptr, in->options.len, VBT_CONVERT);
  vbwText(&w, 28, in->objects.ptr, in->objects.len, VBT_CONVERT);
  return vbwFinish(&w, VB_CSQrySchedResp, length);
}

int vbReadCSQrySchedResp(const void* verb, size_t avail, vbCSQrySchedResp* out) {
  *out = vbCSQrySchedResp{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_CSQrySchedResp, VB_CSQRYSCHEDRESP_DATA) != 0) return kBad;
  out->value = vbrU32(&r, 16);
  out->action = vbrU32(&r, 20);
  out->value16 = vbrU16(&r, 32);
  for (int i = 0; i < 5; ++i) out->values[i] = vbrU32(&r, 34 + 4 * i);
  vbrDate(&r, 54, &out->date);
  const uint32_t d = VB_CSQRYSCHEDRESP_DATA;
  // Stops at the first bad reference, so after a failure some texts may be set and others still
  // empty.
  if (vbrText(&r, 8, d, &out->name) || vbrText(&r, 12, d, &out->description) || vbrText(&r, 24, d, &out->options) ||
      vbrText(&r, 28, d, &out->objects))
    return kBad;
  return 0;
}

// ---- the prompt verb ----

int vbBuildServerPrompt(unsigned char* buf, uint32_t capacity, int codePageType, const vbText& node,
                        uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_SERVERPROMPT_DATA, codePageType);
  // Converted but not upper-cased, unlike the node name in the client's queries.
  vbwText(&w, 4, node.ptr, node.len, VBT_CONVERT);
  return vbwFinish(&w, VB_ServerPrompt, length);
}

int vbReadServerPrompt(const void* verb, size_t avail, vbText* node) {
  *node = vbText{"", 0};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_ServerPrompt, VB_SERVERPROMPT_DATA) != 0) return kBad;
  return vbrText(&r, 4, VB_SERVERPROMPT_DATA, node);
}

// ==== client operations ====

namespace {

// A received text into a record field, converted; false when it does not
// fit or holds a NUL, which would cut it short (the field is left empty).
bool fit(const vbText& t, int cp, char* out, size_t size) {
  // Emptied before the tests, so that a refused text leaves a valid empty string and nothing
  // older.
  out[0] = '\0';
  // The sum is made in 64 bits so that a huge length cannot wrap to a small one. One byte is kept
  // for the NUL: a 31-byte field takes up to 30 characters. The length guard keeps memchr away
  // from an empty text.
  if ((uint64_t)t.len + 1 > size || (t.len && std::memchr(t.ptr, 0, t.len))) return false;
  vbTextCopy(t, cp, out, size);
  return true;
}

// The catalogue text of an action for the schedule list, without the
// message prefix; the stored name when the catalogue has none.
void listActionText(uint32_t action, char* out, size_t size) {
  // Stored first, so the early returns below leave a usable name. The action indexes both tables
  // without a test here, so the caller must have checked it against SCHED_ACTIONS.
  std::snprintf(out, size, "%s", kActionNames[action]);
  if (!kActionMsgs[action]) return;
  char text[256];
  if (nlSeamFormat(text, sizeof text, kActionMsgs[action]) <= 0) return;
  const char* body = text;
  // "VQS1041I " and the like.
  if (std::strlen(text) > 9 && std::strncmp(text, "VQS", 3) == 0 && text[8] == ' ') body = text + 9;
  // Keeps just the first line of the message. Where there is no line break, strcspn gives the full
  // length and the whole text is used.
  size_t n = std::strcspn(body, "\r\n");
  std::snprintf(out, size, "%.*s", (int)n, body);
}

// Waits for the one ConfirmResp that follows a start or a result. Yes gives 0 and a different
// answer gives RC_SCHED_REFUSED, so a caller can tell the server's refusal from a failed receive,
// whose own code is returned.
int confirmAnswer(sess* s, const char* fn) {
  int rc = s->sessRecvVerb(s, cuv::buf(s));
  if (rc != 0) return rc;
  if (cuv::code(s) != VB_ConfirmResp) {
    TRACE_LOG_ERROR(TR_VERBINFO, "%s: Out of sequence verb received: %X\n", fn, cuv::code(s));
    psVerbErrorHook();
    return RC_INVALID_SESS_STATE;
  }
  uint8_t answer = 0;
  if (vbReadConfirmResp(cuv::buf(s), cuv::received(s), &answer) != 0) return cuv::malformed(s, fn);
  TRACE(TR_VERBINFO, "%s: %s\n", fn, answer == CONFIRM_YES ? "Confirm=Yes" : "Confirm=No");
  return answer == CONFIRM_YES ? 0 : RC_SCHED_REFUSED;
}

// The node comes from the session, and the schedule name and window start from the record, so the
// record must be one that GetSchedCmd filled with a name. Build, send and confirmation run in that
// order, and the first failure ends the call.
int sendStart(sess* s, const schedRecord* rec, bool results, uint32_t result) {
  vbCSStartOp in{};
  in.node = vbTextOf(s->sessGetStr(s, SA_NODENAME));
  // strnlen stops at the end of the field, so a name that fills it without a NUL is not read past.
  in.schedule = vbText{rec->name, (uint32_t)strnlen(rec->name, sizeof rec->name)};
  in.windowStart = rec->windowStart;
  // Has no effect for a start, because buildStart writes the result only into CSResults.
  in.result = result;
  const char* fn = results ? "cuCSResults" : "cuCSStartOp";
  if (TRACE_ON(TR_VERBINFO)) {
    char d[DT_DATE_TEXT_SIZE], t[DT_TIME_TEXT_SIZE];
    dateToText(&rec->windowStart, d, t);
    TRACE(TR_VERBINFO, "%s: node: '%s', schedule: '%.*s', window start: %s %s\n", fn,
          s->sessGetStr(s, SA_NODENAME), (int)in.schedule.len, in.schedule.ptr, d, t);
  }
  uint32_t len = 0;
  int rc = results ? vbBuildCSResults(cuv::buf(s), cuv::room(s), cuv::cp(s), &in, &len)
                   : vbBuildCSStartOp(cuv::buf(s), cuv::room(s), cuv::cp(s), &in, &len);
  if (rc != 0) return rc;
  rc = s->sessSendVerb(s, cuv::buf(s));
  if (rc != 0) return rc;
  return confirmAnswer(s, fn);
}

}  // namespace

int cuPSQry(sess* s, const char* name) {
  uint32_t len = 0;
  // Built before the transaction is opened, so a name that does not fit leaves no open transaction
  // behind. The verb then waits in the session buffer, which cuBeginTxn must leave untouched.
  int rc = vbBuildPSQry(cuv::buf(s), cuv::room(s), cuv::cp(s), vbTextOf(name), &len);
  if (rc != 0) return rc;
  rc = cuBeginTxn(s);
  if (rc != 0) {
    cuv::logMsg(20135);
    return rc;
  }
  return cuv::send(s, cuv::buf(s), 20137);
}

// Returns 0 with the data of one reply, RC_FINISHED at the normal end of the transaction, or an
// error. On success data points into the session's verb buffer, so it has to be used or copied
// before the next verb is built or received there.
int cuGetPSQryResp(sess* s, const unsigned char** data, uint16_t* length) {
  // Both outputs are optional, and are cleared first so that no stale pointer survives an early
  // return.
  if (data) *data = nullptr;
  if (length) *length = 0;
  int rc = cuv::recv(s, 20142);
  if (rc != 0) return rc;
  const uint32_t code = cuv::code(s);
  if (code == VB_EndTxn) {
    vbEndTxn e;
    if (vbReadEndTxn(cuv::buf(s), cuv::received(s), &e) != 0) return cuv::malformed(s, "cuGetPSQryResp");
    if (e.vote != TXN_VOTE_ABORT) return RC_FINISHED;
    cuv::logMsgInt(20140, e.reason);
    // An abort for want of a match gets a code of its own, so a caller can tell an absent policy
    // set from other refusals. Both are logged with the server's reason.
    return e.reason == RC_ABORT_NO_MATCH ? RC_NO_POLICY_SET : e.reason;
  }
  if (code != VB_PSQryResp) {
    cuv::logMsg(20141);
    psVerbErrorHook();
    return RC_INVALID_SESS_STATE;
  }
  vbText d;
  if (vbReadPSQryResp(cuv::buf(s), cuv::received(s), &d) != 0) return cuv::malformed(s, "cuGetPSQryResp");
  if (data) *data = reinterpret_cast<const unsigned char*>(d.ptr);
  if (length) *length = (uint16_t)d.len;
  TRACE(TR_VERBINFO, "cuGetPSQryResp: policy data length: %u\n", d.len);
  return 0;
}

// Asks for the next piece of scheduled work and stores the answer in rec. A return of 0 does not
// by itself mean that there is a schedule: the caller has to look at the name or at nameLen, which
// stay empty and 0 when none was sent.
int GetSchedCmd(sess* s, schedRecord* rec, int kind, const char* first, const char* second) {
  vbCSQryPending q{};
  q.node = vbTextOf(s->sessGetStr(s, SA_NODENAME));
  // first and second matter only for a specific query, since the builder leaves them out
  // otherwise.
  q.specific = kind == SCHED_QUERY_SPECIFIC ? 1 : 0;
  q.first = vbTextOf(first);
  q.second = vbTextOf(second);
  uint32_t len = 0;
  int rc = vbBuildCSQryPending(cuv::buf(s), cuv::room(s), cuv::cp(s), &q, &len);
  // A build failure and a send failure share the same log message; the return code tells them
  // apart.
  if (rc == 0) rc = s->sessSendVerb(s, cuv::buf(s));
  if (rc != 0) {
    cuv::logMsg(20446);
    return rc;
  }
  TRACE(TR_VERBINFO, "GetSchedCmd: node: '%s'\n", s->sessGetStr(s, SA_NODENAME));
  rc = cuv::recv(s, 20449);
  if (rc != 0) return rc;
  if (cuv::code(s) != VB_CSQryPendResp) return cuv::outOfSequence(s, 20450);
  vbCSQryPendResp a;
  if (vbReadCSQryPendResp(cuv::buf(s), cuv::received(s), &a) != 0) return cuv::malformed(s, "GetSchedCmd");
  // Cleared only after a valid reply has arrived, so the earlier failures leave the caller's
  // record as it was.
  std::memset(rec, 0, sizeof *rec);
  rec->value3 = a.value3;
  rec->value4 = a.value4;
  rec->value5 = a.value5;
  rec->value6 = a.value6;
  // Stands after the four numbers above on purpose, as they are delivered even when no schedule
  // is.
  if (a.name.len == 0) return 0;
  const int cp = cuv::cp(s);
  if (!fit(a.name, cp, rec->name, sizeof rec->name)) return cuv::malformed(s, "GetSchedCmd");
  rec->nameLen = (int16_t)a.name.len;
  rec->windowStart = a.windowStart;
  rec->value1 = a.value1;
  rec->value2 = a.value2;
  // Has to come before the table is indexed. The record then already holds the name and window,
  // but no action, options or objects.
  if (a.action >= SCHED_ACTIONS) return RC_BAD_SCHED_ACTION;
  std::snprintf(rec->action, sizeof rec->action, "%s", kActionNames[a.action]);
  // The objects are not tried once the options have failed. The field that did not fit is left
  // empty while the earlier ones stay filled, so after an error the record is incomplete.
  if (!fit(a.options, cp, rec->options, sizeof rec->options) || !fit(a.objects, cp, rec->objects, sizeof rec->objects))
    return cuv::malformed(s, "GetSchedCmd");
  if (TRACE_ON(TR_VERBINFO)) {
    char d[DT_DATE_TEXT_SIZE], t[DT_TIME_TEXT_SIZE];
    dateToText(&rec->windowStart, d, t);
    TRACE(TR_VERBINFO, "GetSchedCmd: schedule: '%s', window start: %s %s, action: %s\n", rec->name, d, t, rec->action);
  }
  return 0;
}

int cuCSStartOp(sess* s, const schedRecord* rec) { return sendStart(s, rec, false, 0); }
int cuCSResults(sess* s, const schedRecord* rec, uint32_t result) { return sendStart(s, rec, true, result); }

// Sends the question and does not wait. The replies are fetched with cuCSQrySchedResp, one
// schedule for each call.
int cuCSQrySchedules(sess* s) {
  uint32_t len = 0;
  int rc = vbBuildCSQrySchedules(cuv::buf(s), cuv::room(s), cuv::cp(s), vbTextOf(s->sessGetStr(s, SA_NODENAME)), &len);
  if (rc != 0) return rc;
  return s->sessSendVerb(s, cuv::buf(s));
}

// Call it until it returns something other than 0. RC_FINISHED marks the normal end of the list,
// and rec is not touched in that case.
int cuCSQrySchedResp(sess* s, schedListRecord* rec) {
  int rc = cuv::recv(s, 20460);
  if (rc != 0) return rc;
  const uint32_t code = cuv::code(s);
  if (code == VB_EndTxn) {
    vbEndTxn e;
    if (vbReadEndTxn(cuv::buf(s), cuv::received(s), &e) != 0) return cuv::malformed(s, "cuCSQrySchedResp");
    // An abort because nothing matched is taken as an empty list and ends like a commit, with
    // RC_FINISHED and no log message.
    if (e.vote == TXN_VOTE_ABORT && e.reason != RC_ABORT_NO_MATCH) {
      // An abort without a reason must not read as one more schedule.
      if (e.reason == 0) return cuv::abortReason(s, e.reason, "cuCSQrySchedResp");
      cuv::logMsgInt(20461, e.reason);
      return e.reason;
    }
    return RC_FINISHED;
  }
  if (code != VB_CSQrySchedResp) return cuv::outOfSequence(s, 20462);
  vbCSQrySchedResp a;
  if (vbReadCSQrySchedResp(cuv::buf(s), cuv::received(s), &a) != 0) return cuv::malformed(s, "cuCSQrySchedResp");
  // Clears what the previous schedule left behind, as callers may pass the same record for each
  // one.
  std::memset(rec, 0, sizeof *rec);
  const int cp = cuv::cp(s);
  if (!fit(a.name, cp, rec->name, sizeof rec->name) ||
      !fit(a.description, cp, rec->description, sizeof rec->description) ||
      !fit(a.options, cp, rec->options, sizeof rec->options) || !fit(a.objects, cp, rec->objects, sizeof rec->objects))
    return cuv::malformed(s, "cuCSQrySchedResp");
  rec->value = a.value;
  // Guards the table lookups in listActionText. The result here is -1, not the RC_BAD_SCHED_ACTION
  // of GetSchedCmd, and the numbers and date below are left at zero.
  if (a.action >= SCHED_ACTIONS) {
    TRACE_LOG_ERROR(TR_VERBINFO, "Invalid action in schedule\n");
    return -1;
  }
  listActionText(a.action, rec->action, sizeof rec->action);
  rec->value16 = a.value16;
  // The size is taken from the record, so its array must match the five values of the verb.
  std::memcpy(rec->values, a.values, sizeof rec->values);
  rec->date = a.date;
  return 0;
}

// Waits for the server to call this node and returns 0 only when the name in the prompt matches
// the session's own. RC_PROMPT_OTHER_NODE is an answer about the name, not a failure of the
// connection.
int cuGetServerPrompt(sess* s) {
  int rc = cuv::recv(s, 20457);
  if (rc != 0) return rc;
  if (cuv::code(s) != VB_ServerPrompt) {
    cuv::logMsgInt(20458, (int)cuv::code(s));
    return RC_INVALID_SESS_STATE;
  }
  vbText node;
  if (vbReadServerPrompt(cuv::buf(s), cuv::received(s), &node) != 0) return cuv::malformed(s, "cuGetServerPrompt");
  // A name too long for the buffer, or one a NUL would cut short, is not
  // this node's.
  if (node.len > PROMPT_NODE_MAX || (node.len && std::memchr(node.ptr, 0, node.len))) return RC_PROMPT_OTHER_NODE;
  // The length was limited to PROMPT_NODE_MAX above, and the extra byte is for the NUL.
  char name[PROMPT_NODE_MAX + 1];
  vbTextCopy(node, cuv::cp(s), name, sizeof name);
  const char* own = s->sessGetStr(s, SA_NODENAME);
  TRACE(TR_VERBINFO, "cuGetServerPrompt: node: '%s'\n", name);
  // A session without a node name is compared as an empty text, which keeps a null pointer out of
  // strCmp.
  return nlGetStrTable()->strCmp(name, own ? own : "") == 0 ? 0 : RC_PROMPT_OTHER_NODE;
}

int cuSchedSessInit(sess* s) {
  optionBlock* ob = optGetCurrentOptionBlock();
  // The sign-on values have to be in place before sessInit uses them. Without an option block the
  // session keeps the values it already has.
  if (ob)
    s->sessSetSignOnParms(s, ob->tcpServerAddr, (uint32_t)ob->tcpPortNum, ob->machineName, (uint16_t)ob->commMethod,
                          (uint32_t)ob->useExtendedDataVerb, ob->language);
  int rc = s->sessInit(s);
  // Initialization can fail after the sign-on has gone through. Then the session is closed before
  // it is terminated; one that never signed on is left as it is.
  if (rc != 0 && s->sessIsSignedOn(s)) {
    s->sessClose(s);
    s->sessTerminate(s);
  }
  // The caller gets the reason the initialization failed, whatever the clean-up did.
  return rc;
}
