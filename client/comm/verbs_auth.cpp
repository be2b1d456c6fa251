// The access-rule verbs: codec and the client's operations.
#include "verbs_auth.h"
#include <cstring>
#include <string>
#include "byteorder.h"
#include "fspecseam.h"
#include "nlsstr.h"
#include "psconsole.h"
#include "rc.h"
#include "sess.h"
#include "trace.h"
#include "verbs_backup.h"
#include "verbs_cu.h"
#include "verbs_txn.h"

namespace {

// Defines, deletes and queries access rules: it builds and reads the verbs and runs the requests
// in transactions. cuAuthDef and cuAuthDel hand a build callback and its context to cuTxnRequest.
// A query is split instead: cuAuthQry begins the transaction and sends the request, then
// cuAuthQryResp is called repeatedly, giving one rule per call until it returns something other
// than 0. Both verbs that carry names store them in a shifted form, which writeShifted and
// readShifted must keep in step.
constexpr int kBad = RC_INVALID_SESS_STATE;

// hl then ll, hl's reference one byte longer and ll's one byte later and
// shorter: the delimiter that begins ll travels with hl.
int writeShifted(vbWriter* w, uint32_t hlRefAt, uint32_t llRefAt, const vbText& hl, const vbText& ll) {
  // An earlier failure stops here, before the cursor is used to change bytes in place.
  if (w->rc != 0) return w->rc;
  // With node "N" and user "U" already stored, start is 2. For "\D" and "\F" the plain references
  // would be (2,2) and (4,2), and the shift makes them (2,3) and (5,1). The text itself does not
  // move.
  const uint32_t start = w->fill;
  unsigned char* at = vbwCursor(w);
  if (vbwText(w, hlRefAt, hl.ptr, hl.len, 0) != 0) return w->rc;
  // The cursor was taken before the write because vbwText advances it. Wildcards are replaced in
  // place, so the length must stay the same.
  cuConvertWildcards(reinterpret_cast<char*>(at), hl.len);
  at = vbwCursor(w);
  if (vbwText(w, llRefAt, ll.ptr, ll.len, 0) != 0) return w->rc;
  cuConvertWildcards(reinterpret_cast<char*>(at), ll.len);
  // With no ll there is no delimiter to lend. Going on would wrap ll.len - 1 to 65535 and let hl
  // claim a byte that was not written.
  if (ll.len == 0) return 0;
  unsigned char* v = w->verb;
  SetTwo(v + hlRefAt + 2, (uint16_t)(hl.len + 1));
  SetTwo(v + llRefAt, (uint16_t)(start + hl.len + 1));
  SetTwo(v + llRefAt + 2, (uint16_t)(ll.len - 1));
  return 0;
}

// The shift undone: hl's text is one byte shorter, ll's starts one byte
// earlier.  An empty ll reference with nothing borrowed stays as it is.
int readShifted(const vbReader* r, uint32_t hlRefAt, uint32_t llRefAt, uint32_t dataArea, vbText* hl, vbText* ll) {
  if (vbrText(r, hlRefAt, dataArea, hl) != 0 || vbrText(r, llRefAt, dataArea, ll) != 0) return kBad;
  // Two empty names are valid and stay empty. An ll without any hl is refused, as hl must hold at
  // least the borrowed delimiter.
  if (hl->len == 0) {
    if (ll->len == 0) return 0;
    return kBad;
  }
  // ll's text starts one byte before its reference, inside the data area.
  const char* dataStart = reinterpret_cast<const char*>(vbrAt(r, dataArea));
  // An ll at the very start of the data area has no byte before it, and stepping back would reach
  // into the fixed fields.
  if (ll->ptr <= dataStart) return kBad;
  hl->len -= 1;
  ll->ptr -= 1;
  ll->len += 1;
  return 0;
}

// 0x18 and 0x19 back to '*' and '?', character by character.
void wildcardsBack(char* t) {
  // Works in place on a null-terminated text in the local code page.
  for (size_t i = 0; t[i];) {
    const unsigned char b = (unsigned char)t[i];
    // A double-byte character is skipped whole, so a second byte that equals a wildcard code is
    // not changed. Testing t[i + 1] keeps the step from passing the terminator when a lead byte
    // comes last.
    if (psIsLeadByte(b) && t[i + 1]) {
      i += 2;
      continue;
    }
    if (b == WIRE_ANYCHARS) t[i] = '*';
    if (b == WIRE_ONECHAR) t[i] = '?';
    ++i;
  }
}

}  // namespace

int vbBuildAuthDef(unsigned char* buf, uint32_t capacity, int codePageType, const vbAuthDef* in, uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_AUTHDEF_DATA, codePageType) == 0) {
    buf[4] = in->type;
    SetFour(buf + 13, in->fsID);
  }
  // The node is upper-cased but the user keeps its case. Both may hold wildcards and go out in the
  // server's code page.
  vbwText(&w, 5, in->node.ptr, in->node.len, VBT_UPPER | VBT_WILDCARDS | VBT_CONVERT);
  vbwText(&w, 9, in->user.ptr, in->user.len, VBT_WILDCARDS | VBT_CONVERT);
  // hl and ll get no code page conversion, which is why cuAuthQryResp later copies them out as
  // CP_ASCII.
  writeShifted(&w, 17, 21, in->hl, in->ll);
  return vbwFinish(&w, VB_AuthDef, length);
}

int vbReadAuthDef(const void* verb, size_t avail, vbAuthDef* out) {
  *out = vbAuthDef{};
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0 || r.code != VB_AuthDef || vbrNeed(&r, VB_AUTHDEF_DATA) != 0) return kBad;
  out->type = vbrU8(&r, 4);
  out->fsID = vbrU32(&r, 13);
  if (vbrText(&r, 5, VB_AUTHDEF_DATA, &out->node) || vbrText(&r, 9, VB_AUTHDEF_DATA, &out->user)) return kBad;
  return readShifted(&r, 17, 21, VB_AUTHDEF_DATA, &out->hl, &out->ll);
}

int vbBuildAuthDel(unsigned char* buf, uint32_t capacity, uint32_t ruleId, uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_AUTHDEL_LEN, CP_ASCII) == 0) SetFour(buf + 4, ruleId);
  return vbwFinish(&w, VB_AuthDel, length);
}

int vbReadAuthDel(const void* verb, size_t avail, uint32_t* ruleId) {
  vbReader r;
  // ruleId is set only after the verb has passed these checks, so on failure the caller's value is
  // unchanged.
  if (vbrOpen(&r, verb, avail) != 0 || r.code != VB_AuthDel || vbrNeed(&r, VB_AUTHDEL_LEN) != 0) return kBad;
  *ruleId = vbrU32(&r, 4);
  return 0;
}

int vbBuildAuthQry(unsigned char* buf, uint32_t capacity, uint32_t* length) {
  vbWriter w;
  // The request is a bare four-byte header without fields.
  vbwOpen(&w, buf, capacity, 4, CP_ASCII);
  return vbwFinish(&w, VB_AuthQry, length);
}

int vbBuildAuthQryResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbAuthQryResp* in,
                       uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_AUTHQRYRESP_DATA, codePageType) == 0) {
    SetFour(buf + 4, in->ruleId);
    buf[8] = in->type;
    SetFour(buf + 17, in->fsID);
  }
  // Unlike in AuthDef, the node is stored in the case it is given.
  vbwText(&w, 9, in->node.ptr, in->node.len, VBT_WILDCARDS | VBT_CONVERT);
  vbwText(&w, 13, in->user.ptr, in->user.len, VBT_WILDCARDS | VBT_CONVERT);
  writeShifted(&w, 21, 25, in->hl, in->ll);
  return vbwFinish(&w, VB_AuthQryResp, length);
}

int vbReadAuthQryResp(const void* verb, size_t avail, vbAuthQryResp* out) {
  *out = vbAuthQryResp{};
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0 || r.code != VB_AuthQryResp || vbrNeed(&r, VB_AUTHQRYRESP_DATA) != 0) return kBad;
  out->ruleId = vbrU32(&r, 4);
  out->type = vbrU8(&r, 8);
  out->fsID = vbrU32(&r, 17);
  if (vbrText(&r, 9, VB_AUTHQRYRESP_DATA, &out->node) || vbrText(&r, 13, VB_AUTHQRYRESP_DATA, &out->user))
    return kBad;
  return readShifted(&r, 21, 25, VB_AUTHQRYRESP_DATA, &out->hl, &out->ll);
}

// ==== client operations ====

namespace {

// Any type other than archive is shown as "Backup". The result is used for trace lines only.
const char* typeName(uint8_t type) { return type == AUTH_TYPE_ARCHIVE ? "Archive" : "Backup"; }

// Carries the request to buildDef through cuTxnRequest's untyped pointer. Its texts borrow from
// cuAuthDef's arguments and the fileSpec, so those must stay alive until the request returns.
struct DefCtx {
  vbAuthDef in;
};
int buildDef(sess* s, void* ctx) {
  uint32_t len = 0;
  return vbBuildAuthDef(cuv::buf(s), cuv::room(s), cuv::cp(s), &static_cast<DefCtx*>(ctx)->in, &len);
}
int buildDel(sess* s, void* ctx) {
  uint32_t len = 0;
  // The context is the address of cuAuthDel's own ruleId parameter, so the cast must match that
  // type.
  return vbBuildAuthDel(cuv::buf(s), cuv::room(s), *static_cast<uint32_t*>(ctx), &len);
}

}  // namespace

int cuAuthDef(sess* s, uint8_t type, const char* node, const char* user, const fileSpec* spec) {
  // Checked first because the file space id and both names are read from the spec below.
  if (!CU_CHECK(spec != nullptr, "fileSpec != NULL")) return RC_BAD_ARGUMENT;
  DefCtx ctx{};
  ctx.in.type = type;
  ctx.in.node = vbTextOf(node);
  ctx.in.user = vbTextOf(user);
  ctx.in.fsID = fspecVerbSeam()->specFsId(spec);
  ctx.in.hl = vbTextOf(fspecVerbSeam()->specHl(spec));
  ctx.in.ll = vbTextOf(fspecVerbSeam()->specLl(spec));
  TRACE(TR_VERBINFO, "cuAuthDef: type: %s, node: '%s', user: '%s', fsID: %lu, hl: '%s', ll: '%s'\n", typeName(type),
        node ? node : "", user ? user : "", (unsigned long)ctx.in.fsID, fspecVerbSeam()->specHl(spec),
        fspecVerbSeam()->specLl(spec));
  return cuTxnRequest(s, buildDef, &ctx, cuTxnMsgs{20065, 20066, 20067, 20068});
}

int cuAuthDel(sess* s, uint32_t ruleId) {
  TRACE(TR_VERBINFO, "cuAuthDel: rule id: %lu\n", (unsigned long)ruleId);
  return cuTxnRequest(s, buildDel, &ruleId, cuTxnMsgs{20069, 20070, 20071, 20072});
}

int cuAuthQry(sess* s) {
  // The transaction must be open before the query is sent. On success it is left open, and its end
  // arrives through cuAuthQryResp.
  int rc = cuBeginTxn(s);
  if (rc != 0) {
    cuv::logMsg(20073);
    return rc;
  }
  uint32_t len = 0;
  rc = vbBuildAuthQry(cuv::buf(s), cuv::room(s), &len);
  if (rc != 0) return rc;
  return cuv::send(s, cuv::buf(s), 20074);
}

int cuAuthQryResp(sess* s, cuAuthRule* rule) {
  int rc = cuv::recv(s, 20077);
  if (rc != 0) return rc;
  const uint32_t code = cuv::code(s);
  // EndTxn closes the list. Any vote but abort gives RC_FINISHED, the normal end after the last
  // rule.
  if (code == VB_EndTxn) {
    vbEndTxn e;
    if (vbReadEndTxn(cuv::buf(s), cuv::received(s), &e) != 0) return cuv::malformed(s, "cuAuthQryResp");
    if (e.vote != TXN_VOTE_ABORT) return RC_FINISHED;
    // Finding no match is an expected outcome, so it is returned without a log message, as is
    // reason 0.
    if (e.reason != RC_ABORT_NO_MATCH && e.reason != 0) cuv::logMsgInt(20078, e.reason);
    return cuv::abortReason(s, e.reason, "cuAuthQryResp");
  }
  if (code != VB_AuthQryResp) return cuv::outOfSequence(s, 20079);
  vbAuthQryResp a;
  if (vbReadAuthQryResp(cuv::buf(s), cuv::received(s), &a) != 0) return cuv::malformed(s, "cuAuthQryResp");
  // Without a rule to fill, the response has still been received and checked, and is then dropped.
  if (!rule) return 0;
  *rule = cuAuthRule{};
  rule->ruleId = a.ruleId;
  rule->type = a.type;
  rule->fsID = a.fsID;
  const int cp = cuv::cp(s);
  // Node and user come in the server's code page and are converted while being copied out of the
  // verb buffer.
  vbTextCopy(a.node, cp, rule->node, sizeof rule->node);
  vbTextCopy(a.user, cp, rule->user, sizeof rule->user);
  // hl and ll are not in the server's code page.
  vbTextCopy(a.hl, CP_ASCII, rule->hl, sizeof rule->hl);
  vbTextCopy(a.ll, CP_ASCII, rule->ll, sizeof rule->ll);
  // This comes after the copies because wildcardsBack needs terminated, local text and changes it
  // in place. A node received as 'A' and 0x18 ends up as "A*".
  wildcardsBack(rule->node);
  wildcardsBack(rule->user);
  wildcardsBack(rule->hl);
  wildcardsBack(rule->ll);
  TRACE(TR_VERBINFO, "cuAuthQryResp: rule id: %lu, type: %s, node: '%s', user: '%s'\n", (unsigned long)rule->ruleId,
        typeName(rule->type), rule->node, rule->user);
  TRACE(TR_VERBINFO, "               fsID: %lu, hl: '%s', ll: '%s'\n", (unsigned long)rule->fsID, rule->hl, rule->ll);
  return 0;
}
