// The object-set verbs: codec and the client's operations.
#include "verbs_objset.h"
#include <cstring>
#include <string>
#include "byteorder.h"
#include "psconsole.h"
#include "rc.h"
#include "sess.h"
#include "trace.h"
#include "verbs_cu.h"
#include "verbs_restore.h"
#include "verbs_txn.h"

namespace {

// Packs and unpacks the two object-set verbs at fixed byte offsets, and runs the client's query on
// top of that codec. cuObjectSetQuery builds the request in the session's verb buffer and sends
// it; cuObjectSetQryResp then receives one verb per call into the same buffer, so a caller repeats
// it while it returns 0. The first nonzero result ends that loop: the end of the list, an abort, a
// volume request or an error. Because both directions share the one buffer, whatever a received
// verb holds must be used before the next send or receive.
constexpr int kBad = RC_INVALID_SESS_STATE;

// Copies the struct's raw bytes, so its size is part of the wire layout. The query's dates start
// at 30, 37, 44 and 51, which leaves 7 bytes for each; a larger or padded DateTime would run into
// the next field.
void putDate(unsigned char* at, const DateTime& d) { std::memcpy(at, &d, sizeof d); }

}  // namespace

// ---- ObjectSetQuery ----

int vbBuildObjectSetQuery(unsigned char* buf, uint32_t capacity, int codePageType, const vbObjectSetQuery* in,
                          uint32_t* length) {
  vbWriter w;
  // The direct stores go past the writer's own calls, so they are made only once the open has
  // succeeded for this capacity.
  if (vbwOpen(&w, buf, capacity, VB_OBJECTSETQUERY_DATA, codePageType, VERB_HDR_EXT) == 0) {
    buf[12] = in->version;
    buf[25] = in->setType;
    putDate(buf + 30, in->insLower);
    putDate(buf + 37, in->insUpper);
    putDate(buf + 44, in->expLower);
    putDate(buf + 51, in->expUpper);
  }
  // The text calls run even after a failed open and their results are not looked at; what
  // vbwFinish returns is all the caller learns. Each reference takes 4 bytes, so node fills 13-16
  // and owner starts at 17.
  vbwText(&w, 13, in->node.ptr, in->node.len, VBT_UPPER | VBT_CONVERT);
  vbwText(&w, 17, in->owner.ptr, in->owner.len, VBT_WILDCARDS | VBT_CONVERT);
  vbwText(&w, 21, in->setName.ptr, in->setName.len, VBT_UPPER | VBT_WILDCARDS | VBT_CONVERT);
  vbwText(&w, 26, in->descr.ptr, in->descr.len, VBT_WILDCARDS);
  return vbwFinish(&w, VB_ObjectSetQuery, length);
}

// Clears the output first, then checks the verb code and that the whole fixed part up to 90 is
// present before reading a field. On failure the output may be partly filled, so use it only when
// the result is 0.
int vbReadObjectSetQuery(const void* verb, size_t avail, vbObjectSetQuery* out) {
  *out = vbObjectSetQuery{};
  vbReader r;
  if (vbrOpen(&r, verb, avail, VERB_HDR_EXT) != 0 || r.code != VB_ObjectSetQuery ||
      vbrNeed(&r, VB_OBJECTSETQUERY_DATA) != 0)
    return kBad;
  out->version = vbrU8(&r, 12);
  out->setType = vbrU8(&r, 25);
  vbrDate(&r, 30, &out->insLower);
  vbrDate(&r, 37, &out->insUpper);
  vbrDate(&r, 44, &out->expLower);
  vbrDate(&r, 51, &out->expUpper);
  const uint32_t d = VB_OBJECTSETQUERY_DATA;
  // The chain stops at the first text that fails, leaving those after it as they were cleared.
  if (vbrText(&r, 13, d, &out->node) || vbrText(&r, 17, d, &out->owner) || vbrText(&r, 21, d, &out->setName) ||
      vbrText(&r, 26, d, &out->descr))
    return kBad;
  return 0;
}

// ---- ObjectSetInsNorm ----

int vbBuildObjectSetInsNorm(unsigned char* buf, uint32_t capacity, const vbObjectSetInsNorm* in, uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_OBJECTSETINSNORM_DATA, CP_ASCII, VERB_HDR_EXT) == 0) {
    buf[12] = in->version;
    buf[29] = in->setType;
    buf[30] = in->tocExists;
    SetFour(buf + 47, in->retention);
    putDate(buf + 51, in->generationsDate);
  }
  // No flags here, unlike in the query: no upper-casing, wildcard or code page handling is asked
  // for.
  vbwText(&w, 13, in->node.ptr, in->node.len, 0);
  vbwText(&w, 17, in->owner.ptr, in->owner.len, 0);
  vbwText(&w, 21, in->domain.ptr, in->domain.len, 0);
  vbwText(&w, 25, in->setName.ptr, in->setName.len, 0);
  vbwText(&w, 31, in->fsNameList.ptr, in->fsNameList.len, 0);
  vbwText(&w, 35, in->descr.ptr, in->descr.len, 0);
  vbwText(&w, 39, in->command.ptr, in->command.len, 0);
  vbwText(&w, 43, in->langAttr.ptr, in->langAttr.len, 0);
  return vbwFinish(&w, VB_ObjectSetInsNorm, length);
}

int vbReadObjectSetInsNorm(const void* verb, size_t avail, vbObjectSetInsNorm* out) {
  *out = vbObjectSetInsNorm{};
  vbReader r;
  // The layout's fixed part ends at 58; what lies between it and the data
  // area is not read, and a verb written by a volume may keep it short.
  if (vbrOpen(&r, verb, avail, VERB_HDR_EXT) != 0 || r.code != VB_ObjectSetInsNorm || vbrNeed(&r, 58) != 0)
    return kBad;
  out->version = vbrU8(&r, 12);
  out->setType = vbrU8(&r, 29);
  out->tocExists = vbrU8(&r, 30);
  out->retention = vbrU32(&r, 47);
  vbrDate(&r, 51, &out->generationsDate);
  const uint32_t d = VB_OBJECTSETINSNORM_DATA;
  if (vbrText(&r, 13, d, &out->node) || vbrText(&r, 17, d, &out->owner) || vbrText(&r, 21, d, &out->domain) ||
      vbrText(&r, 25, d, &out->setName) || vbrText(&r, 31, d, &out->fsNameList) || vbrText(&r, 35, d, &out->descr) ||
      vbrText(&r, 39, d, &out->command) || vbrText(&r, 43, d, &out->langAttr))
    return kBad;
  return 0;
}

// ==== client operations ====

namespace {

// Keeps a null pointer away from the %s of the trace calls, where it would be undefined behaviour.
const char* orEmpty(const char* t) { return t ? t : ""; }

// Both arrays start as empty strings, so they can be printed even if the conversion writes
// nothing.
struct DateTexts {
  char date[DT_DATE_TEXT_SIZE + 4] = "";
  char time[DT_TIME_TEXT_SIZE + 4] = "";
  explicit DateTexts(const DateTime& d) { dateToText(&d, date, time); }
};

// The received text cut to the buffer, as it stands.
void copyOut(const vbText& t, char* out, size_t size) {
  // A null buffer or a size of 0 means the caller does not want this text, and it is skipped.
  if (out && size) vbTextCopy(t, CP_ASCII, out, size);
}

}  // namespace

int cuObjectSetQuery(sess* s, const char* node, const char* owner, const char* setName, uint8_t setType,
                     const char* descr, const DateTime* insLower, const DateTime* insUpper, const DateTime* expLower,
                     const DateTime* expUpper) {
  // The four dates are dereferenced below, so this check has to come first. An open range still
  // needs real DateTime values at both ends.
  if (!CU_CHECK(insLower && insUpper && expLower && expUpper, "date ranges != NULL")) return RC_BAD_ARGUMENT;
  vbObjectSetQuery in{};
  in.version = 1;
  in.node = vbTextOf(node);
  in.owner = vbTextOf(owner);
  in.setName = vbTextOf(setName);
  in.setType = setType;
  in.descr = vbTextOf(descr);
  in.insLower = *insLower;
  in.insUpper = *insUpper;
  in.expLower = *expLower;
  in.expUpper = *expUpper;
  if (TRACE_ON(TR_VERBINFO)) {
    TRACE(TR_VERBINFO, "cuObjectSetQuery: version: '%u', node: '%s', owner: '%s'\n", 1u, orEmpty(node),
          orEmpty(owner));
    TRACE(TR_VERBINFO, "                  objectSetName: '%s', objectSetType: '%u'\n", orEmpty(setName), setType);
    TRACE(TR_VERBINFO, "                  desc: '%s'\n", orEmpty(descr));
    const DateTexts il(*insLower), iu(*insUpper), el(*expLower), eu(*expUpper);
    TRACE(TR_VERBINFO, "           insDateLower: %s %s, insDateUpper: %s %s\n", il.date, il.time, iu.date, iu.time);
    TRACE(TR_VERBINFO, "           expDateLower: %s %s, expDateUpper: %s %s\n", el.date, el.time, eu.date, eu.time);
  }
  uint32_t len = 0;
  int rc = vbBuildObjectSetQuery(cuv::buf(s), cuv::room(s), cuv::cp(s), &in, &len);
  // Sent only if the build succeeded. Either failure ends in the same log line, so its "trying to
  // send" can also mean that the verb was never built.
  if (rc == 0) rc = s->sessSendVerb(s, cuv::buf(s));
  if (rc != 0) TRACE_LOG_ERROR(TR_VERBINFO, "cuObjectSetQuery: Received rc: %d trying to send ObjectSetQuery verb\n", rc);
  return rc;
}

// Sorts the received verb by its code before parsing it. The caller's buffers and values are
// written only when the result is 0; on any other result they keep their former contents.
int cuObjectSetQryResp(sess* s, const cuObjectSetBuffers* out, uint8_t* setType, uint8_t* tocExists,
                       uint32_t* retention, DateTime* generationsDate) {
  int rc = s->sessRecvVerb(s, cuv::buf(s));
  if (rc != 0) return rc;
  const uint32_t code = cuv::code(s);
  if (code == VB_EndTxn) {
    vbEndTxn e;
    if (vbReadEndTxn(cuv::buf(s), cuv::received(s), &e) != 0) return cuv::malformed(s, "cuObjectSetQryResp");
    // Any vote other than abort counts as the normal end of the list.
    if (e.vote != TXN_VOTE_ABORT) return RC_FINISHED;
    // A query that matched nothing is not traced as a server abort, though its reason is still
    // passed on through abortReason like any other.
    if (e.reason != RC_ABORT_NO_MATCH)
      TRACE(TR_VERBINFO, "cuObjectSetQryResp: Server aborted txn, reason: %d\n", e.reason);
    return cuv::abortReason(s, e.reason, "cuObjectSetQryResp");
  }
  // Returned before anything else touches the buffer, as the caller still has to read the volume
  // request from it.
  if (code == VB_GetVolumeInfo) return RC_NEXT_VOLUME;
  if (code != VB_ObjectSetInsNorm) {
    TRACE_LOG_ERROR(TR_VERBINFO, "cuObjectSetQryResp: Out of sequence verb received; EndTxn wanted\n");
    psVerbErrorHook();
    return RC_INVALID_SESS_STATE;
  }
  vbObjectSetInsNorm a;
  if (vbReadObjectSetInsNorm(cuv::buf(s), cuv::received(s), &a) != 0) return cuv::malformed(s, "cuObjectSetQryResp");
  // Every output is optional: a null struct skips all texts, and each value pointer is tested on
  // its own.
  if (out) {
    copyOut(a.node, out->node, out->nodeSize);
    copyOut(a.owner, out->owner, out->ownerSize);
    copyOut(a.domain, out->domain, out->domainSize);
    copyOut(a.setName, out->setName, out->setNameSize);
    copyOut(a.fsNameList, out->fsNameList, out->fsNameListSize);
    copyOut(a.descr, out->descr, out->descrSize);
    copyOut(a.command, out->command, out->commandSize);
    copyOut(a.langAttr, out->langAttr, out->langAttrSize);
  }
  if (setType) *setType = a.setType;
  if (tocExists) *tocExists = a.tocExists;
  if (retention) *retention = a.retention;
  if (generationsDate) *generationsDate = a.generationsDate;
  if (TRACE_ON(TR_VERBINFO)) {
    // The received texts are a pointer and a length, so they are copied into strings to gain the
    // terminator %s needs. The trace therefore shows them at full length, even where the caller's
    // buffer got a cut copy.
    const std::string node(a.node.ptr, a.node.len), domain(a.domain.ptr, a.domain.len),
        name(a.setName.ptr, a.setName.len), fsList(a.fsNameList.ptr, a.fsNameList.len),
        descr(a.descr.ptr, a.descr.len), cmd(a.command.ptr, a.command.len), lang(a.langAttr.ptr, a.langAttr.len);
    TRACE(TR_VERBINFO, "cuObjectSetQryResp: version: '%u', node: '%s', domainName: '%s'\n", a.version, node.c_str(),
          domain.c_str());
    TRACE(TR_VERBINFO, "                    objectSetName: '%s', objectSetType: '%u', tocExists: '%u'\n",
          name.c_str(), a.setType, a.tocExists);
    TRACE(TR_VERBINFO, "                    fsNameList: '%s', descr: '%s'\n", fsList.c_str(), descr.c_str());
    TRACE(TR_VERBINFO, "                    command: '%s', langAttr: '%s', retention: '%lu'\n", cmd.c_str(),
          lang.c_str(), (unsigned long)a.retention);
    const DateTexts g(a.generationsDate);
    TRACE(TR_VERBINFO, "                    generationsDate: %s %s\n", g.date, g.time);
  }
  return 0;
}
