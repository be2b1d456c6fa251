// The option query and the event-log verb.
#include "verbs_opt.h"
#include <cstring>
#include "bxmem.h"
#include "byteorder.h"
#include "mempool.h"
#include "nlcat.h"
#include "osinfo.h"
#include "psconsole.h"
#include "sess.h"
#include "trace.h"
#include "verbs_cu.h"
#include "verbs_txn.h"

namespace {
// Builds and reads the option query, its answer and the event-log verb, and runs the client's side
// of them on a session. An option query opens a transaction, sends its verb and is then answered
// through the session's verb buffer, one verb per cuGetOptQryResp call. Event reporting formats a
// message once into a scratch buffer that holds the insert items followed by the text, and serves
// the requested destinations from there. The server is one destination among several: losing it
// does not stop the others.
constexpr int kBad = RC_INVALID_SESS_STATE;
}  // namespace

// ---- OptQry, OptQryResp ----

int vbBuildOptQry(unsigned char* buf, uint32_t capacity, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_OPTQRY_LEN, CP_ASCII);
  return vbwFinish(&w, VB_OptQry, length);
}

int vbReadOptQry(const void* verb, size_t avail) {
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0 || r.code != VB_OptQry) return kBad;
  return vbrNeed(&r, VB_OPTQRY_LEN);
}

// The records go out as they are, with no text treatment. Eight bytes of records give the
// reference (0,8) at byte 4 and a verb of 28 bytes.
int vbBuildOptQryResp(unsigned char* buf, uint32_t capacity, const vbText& records, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_OPTQRYRESP_DATA, CP_ASCII);
  vbwText(&w, 4, records.ptr, records.len, 0);
  return vbwFinish(&w, VB_OptQryResp, length);
}

// The result is emptied before the first check, so a refused verb leaves a zero-length text. On
// success it points into the verb and lives no longer than that buffer.
int vbReadOptQryResp(const void* verb, size_t avail, vbText* records) {
  *records = vbText{"", 0};
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0 || r.code != VB_OptQryResp || vbrNeed(&r, VB_OPTQRYRESP_DATA) != 0) return kBad;
  return vbrText(&r, 4, VB_OPTQRYRESP_DATA, records);
}

// ---- EventLog ----

int vbBuildEventLog(unsigned char* buf, uint32_t capacity, const vbEventLog* in, uint32_t* length) {
  vbWriter w;
  // These stores go straight to buf, so they must be skipped when the writer could not be opened.
  // They and the two references fill bytes 4 to 17; bytes 18 to 29 carry no field.
  if (vbwOpen(&w, buf, capacity, VB_EVENTLOG_DATA, CP_ASCII) == 0) {
    SetTwo(buf + 4, in->msgNum);
    buf[6] = in->severity;
    SetTwo(buf + 7, in->insertCount);
    buf[9] = in->codePage;
  }
  // The inserts are added before the text, which puts them at offset 0 and the text at offset
  // inserts.len.
  vbwText(&w, 10, in->inserts.ptr, in->inserts.len, 0);
  vbwText(&w, 14, in->text.ptr, in->text.len, 0);
  // The verb's own limit, whatever the capacity: 30 + 3512 = 3542 passes, one byte more does not.
  // Setting w.rc lets vbwFinish report it.
  if (w.rc == 0 && VB_EVENTLOG_DATA + w.fill > VB_EVENTLOG_MAX) w.rc = kBad;
  return vbwFinish(&w, VB_EventLog, length);
}

int vbReadEventLog(const void* verb, size_t avail, vbEventLog* out) {
  *out = vbEventLog{};
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0 || r.code != VB_EventLog || vbrNeed(&r, VB_EVENTLOG_DATA) != 0) return kBad;
  out->msgNum = vbrU16(&r, 4);
  out->severity = vbrU8(&r, 6);
  out->insertCount = vbrU16(&r, 7);
  out->codePage = vbrU8(&r, 9);
  if (vbrText(&r, 10, VB_EVENTLOG_DATA, &out->inserts) != 0) return kBad;
  return vbrText(&r, 14, VB_EVENTLOG_DATA, &out->text);
}

// ==== client operations ====

int cuOptQry(sess* s) {
  // The query needs an open transaction, so a failed BeginTxn ends the call before any query is
  // built.
  int rc = cuBeginTxn(s);
  if (rc != 0) {
    cuv::logMsg(20135);
    return rc;
  }
  uint32_t len = 0;
  vbBuildOptQry(cuv::buf(s), cuv::room(s), &len);
  return cuv::send(s, cuv::buf(s), 20137);
}

int cuGetOptQryResp(sess* s, const unsigned char** records, uint16_t* length) {
  // Cleared before the receive, so each return other than RC_DATA_PRESENT leaves a null pointer
  // and length 0.
  if (records) *records = nullptr;
  if (length) *length = 0;
  int rc = s->sessRecvVerb(s, cuv::buf(s));
  if (rc != 0) {
    TRACE(TR_VERBINFO, "cuGetOptQryResp: Received rc: %d from sessRecvVerb\n", rc);
    return rc;
  }
  const uint32_t code = cuv::code(s);
  if (code == VB_OptQryResp) {
    vbText recs;
    if (vbReadOptQryResp(cuv::buf(s), cuv::received(s), &recs) != 0) return cuv::malformed(s, "cuGetOptQryResp");
    if (records) *records = reinterpret_cast<const unsigned char*>(recs.ptr);
    if (length) *length = (uint16_t)recs.len;
    return RC_DATA_PRESENT;
  }
  if (code == VB_EndTxn) {
    vbEndTxn e;
    if (vbReadEndTxn(cuv::buf(s), cuv::received(s), &e) != 0) return cuv::malformed(s, "cuGetOptQryResp");
    if (e.vote != TXN_VOTE_ABORT) return 0;
    // No match is an ordinary outcome for a query and is returned without a trace line.
    if (e.reason != RC_ABORT_NO_MATCH)
      TRACE(TR_SESSION, "cuGetOptQryResp(): received reason code %d from server.\n", e.reason);
    return e.reason;
  }
  TRACE_LOG_ERROR(TR_VERBINFO, "cuGetOptQryResp: Out of sequence verb received; EndTxn wanted\n");
  psVerbErrorHook();
  return RC_INVALID_SESS_STATE;
}

int cuVLogEvent(int flags, sess* s, unsigned msgNum, va_list ap) {
  // The null test has to come first. After this step LOGEVENT_SERVER implies a session, which the
  // sending part below relies on when it uses s.
  if (!s || !s->sessServerSupports(s, SRVCAP_EVENTLOG) || !s->sessIsMsgEnabled(s, (int)msgNum))
    flags &= ~LOGEVENT_SERVER;
  // Zeroed, and one byte larger than the size given to the formatter, so the text is followed by a
  // NUL for the calls that take a plain string.
  auto* fmt = static_cast<char*>(BXM_CALLOC(1, EVENTLOG_FORMAT_BUF));
  if (!fmt) return RC_NO_MEMORY;
  nlLogCtl ctl{};
  ctl.msgNum = msgNum;
  ctl.flags = NL_LOG_ITEMS;
  char* cursor = fmt;
  // ap is needed again for the console, and a va_list can be walked once, so the formatter gets a
  // copy.
  va_list copy;
  va_copy(copy, ap);
  const int n = nlVLogPrintf(&ctl, &cursor, EVENTLOG_FORMAT_BUF - 1, copy);
  va_end(copy);
  if (n <= 0) {
    TRACE(TR_EVENT, "nlLogPrint() returned zero size.\n ");
    BXM_FREE(fmt);
    return RC_NO_MSG_TEXT;
  }
  // n counts inserts and text together, with the text last. 26 bytes of inserts and 59 of text
  // give n = 85 and a text at fmt + 26. The clamp keeps that pointer from falling before fmt.
  const uint32_t textLen = ctl.textLen <= (uint32_t)n ? ctl.textLen : (uint32_t)n;
  const char* text = fmt + n - textLen;
  // Tested before any destination is served, so a message over 3,512 bytes reaches neither the
  // Windows log nor the console, even when the server was not asked for.
  if (n > EVENTLOG_MSG_MAX) {
    char id[9] = {};
    std::memcpy(id, text, textLen < 8 ? textLen : 8);
    // Calls back into this function with the first eight characters of the text, such as
    // "VQS4014E", as the insert. The replacement passes its own enabled check, and its result does
    // not change the 623 returned here.
    cuLogEvent(flags, s, MSG_TOO_LONG_FOR_SERVER, id);
    TRACE(TR_EVENT, "unable to log msg %d size %d to server: too long\n", (int)msgNum, n);
    BXM_FREE(fmt);
    return RC_MSG_TOO_LONG;
  }
  TRACE(TR_EVENT, "return from nlLogPrintf:\n");
  TRACE(TR_EVENT, "   msg length : %5.5d\n", n);
  TRACE(TR_EVENT, "   arg num    : %5.5u\n", ctl.itemCount);
  TRACE(TR_EVENT, "   msg size   : %5.5u\n", textLen);
  TRACE(TR_EVENT, "   severity   : %u\n", ctl.severity);
  if (flags & LOGEVENT_WINDOWS) psLogEventText(6, text);
  if (flags & LOGEVENT_CONSOLE) {
    va_list shown;
    va_copy(shown, ap);
    nlVPrintMsg(stdout, msgNum, shown);
    va_end(shown);
  }
  int rc = 0;
  if (flags & LOGEVENT_SERVER) {
    vbEventLog ev{};
    ev.msgNum = (uint16_t)msgNum;
    ev.severity = (uint8_t)ctl.severity;
    ev.insertCount = (uint16_t)ctl.itemCount;
    ev.codePage = CP_ASCII;
    // Both ranges point into fmt, so fmt may be freed only after the verb has been built.
    ev.inserts = vbText{fmt, (uint32_t)n - textLen};
    ev.text = vbText{text, textLen};
    // A queued verb lives in the session's pool, which goes with the
    // session; one sent at once is freed here.
    const bool queue = (flags & LOGEVENT_QUEUE) != 0;
    auto* verb = static_cast<unsigned char*>(queue ? mpAlloc(s->poolHandle, VB_EVENTLOG_MAX)
                                                   : BXM_ALLOC(VB_EVENTLOG_MAX));
    if (!verb) {
      rc = RC_NO_MEMORY;
    } else {
      std::memset(verb, 0, VB_EVENTLOG_MAX);
      uint32_t len = 0;
      rc = vbBuildEventLog(verb, VB_EVENTLOG_MAX, &ev, &len);
      if (rc == 0) rc = queue ? s->sessCacheEvent(s, verb) : s->sessSendVerb(s, verb);
      if (!queue) BXM_FREE(verb);
    }
  }
  BXM_FREE(fmt);
  return rc;
}

int cuLogEvent(int flags, sess* s, unsigned msgNum, ...) {
  va_list ap;
  va_start(ap, msgNum);
  int rc = cuVLogEvent(flags, s, msgNum, ap);
  va_end(ap);
  return rc;
}
