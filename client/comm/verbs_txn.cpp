// The transaction verbs: codec and the client's operations.
#include "verbs_txn.h"
#include <cstring>
#include "byteorder.h"
#include "psconsole.h"
#include "sess.h"
#include "trace.h"
#include "verbs_cu.h"

namespace {

// Encodes and decodes the fixed-length transaction verbs and runs the client's exchanges built on
// them. The builders go through fixed, which zeroes the verb and writes its header before fields
// are stored at their byte offsets; the readers check code and length before they fetch a field.
// Client operations that just send build the verb in a local array, while those that wait for an
// answer use the session's buffer, where the answer replaces the request. That buffer is shared,
// so a verb built there has to be sent before the next one is built or received.
constexpr int kBad = RC_INVALID_SESS_STATE;

// A fixed-length verb: zeroed, header written.
int fixed(unsigned char* buf, uint32_t capacity, uint32_t code, uint32_t len, uint32_t* length) {
  // Cleared first, so a refused build reports length 0 instead of a stale value. The caller may
  // pass null when it does not need the length.
  if (length) *length = 0;
  // Refused before a byte is written: a 6-byte EndTxn offered 5 bytes of room gives 136 and leaves
  // the buffer as it was.
  if (!buf || capacity < len) return kBad;
  // The builders rely on this for the bytes they do not set. EndTxnEnhanced stores bytes 4 to 7 of
  // 26, and the last 18 must go out as zeros, not as leftovers of an earlier verb in the same
  // buffer.
  std::memset(buf, 0, len);
  // The extended header is chosen only when the code does not fit in one byte and the verb has
  // room for that header; otherwise the short one is written.
  int rc = len >= VERB_HDR_EXT && code > 0xFF ? vbSetExtHeader(buf, code, len) : vbSetShortHeader(buf, code, len);
  if (rc == 0 && length) *length = len;
  return rc;
}

// The code is compared before the length is looked at, so another verb is refused whatever its
// size. Callers may fetch fields at offsets below len only after this returns 0.
int openFixed(vbReader* r, const void* verb, size_t avail, uint32_t code, uint32_t len) {
  if (vbrOpen(r, verb, avail) != 0 || r->code != code) return kBad;
  return vbrNeed(r, len);
}

}  // namespace

// ---- codec ----

int vbBuildBeginTxn(unsigned char* buf, uint32_t capacity, uint32_t* length) {
  return fixed(buf, capacity, VB_BeginTxn, VB_BEGINTXN_LEN, length);
}

int vbReadBeginTxn(const void* verb, size_t avail) {
  vbReader r;
  // Does not use openFixed, because the length must equal 4 here, not merely reach it: a BeginTxn
  // whose header says 5 is refused.
  if (vbrOpen(&r, verb, avail) != 0 || r.code != VB_BeginTxn || r.length != VB_BEGINTXN_LEN) return kBad;
  return 0;
}

int vbBuildBeginTxnEnhanced(unsigned char* buf, uint32_t capacity, const vbBeginTxnEnhanced* in,
                            uint32_t* length) {
  int rc = fixed(buf, capacity, VB_BeginTxnEnhanced, VB_BEGINTXNENH_LEN, length);
  if (rc != 0) return rc;
  // High goes first, in bytes 4 to 7, and low follows in 8 to 11. Bytes 13 to 19, after the flag,
  // keep the zeros from fixed.
  SetFour(buf + 4, in->high);
  SetFour(buf + 8, in->low);
  buf[12] = in->flag;
  return 0;
}

// The output is cleared before the verb is checked, so a refusal leaves zeros in it. The other
// readers with outputs do the same, and none of them accepts a null output.
int vbReadBeginTxnEnhanced(const void* verb, size_t avail, vbBeginTxnEnhanced* out) {
  *out = vbBeginTxnEnhanced{};
  vbReader r;
  if (openFixed(&r, verb, avail, VB_BeginTxnEnhanced, VB_BEGINTXNENH_LEN) != 0) return kBad;
  out->high = vbrU32(&r, 4);
  out->low = vbrU32(&r, 8);
  out->flag = vbrU8(&r, 12);
  return 0;
}

int vbBuildEndTxn(unsigned char* buf, uint32_t capacity, const vbEndTxn* in, uint32_t* length) {
  int rc = fixed(buf, capacity, VB_EndTxn, VB_ENDTXN_LEN, length);
  if (rc != 0) return rc;
  buf[4] = in->vote;
  buf[5] = in->reason;
  return 0;
}

int vbReadEndTxn(const void* verb, size_t avail, vbEndTxn* out) {
  *out = vbEndTxn{};
  vbReader r;
  if (openFixed(&r, verb, avail, VB_EndTxn, VB_ENDTXN_LEN) != 0) return kBad;
  out->vote = vbrU8(&r, 4);
  out->reason = vbrU8(&r, 5);
  return 0;
}

int vbBuildEndTxnEnhanced(unsigned char* buf, uint32_t capacity, const vbEndTxnEnhanced* in, uint32_t* length) {
  int rc = fixed(buf, capacity, VB_EndTxnEnhanced, VB_ENDTXNENH_LEN, length);
  if (rc != 0) return rc;
  buf[4] = in->vote;
  buf[5] = in->reason;
  buf[6] = in->deferredVote;
  buf[7] = in->deferredReason;
  return 0;
}

int vbReadEndTxnEnhanced(const void* verb, size_t avail, vbEndTxnEnhanced* out) {
  *out = vbEndTxnEnhanced{};
  vbReader r;
  if (openFixed(&r, verb, avail, VB_EndTxnEnhanced, VB_ENDTXNENH_LEN) != 0) return kBad;
  out->vote = vbrU8(&r, 4);
  out->reason = vbrU8(&r, 5);
  out->deferredVote = vbrU8(&r, 6);
  out->deferredReason = vbrU8(&r, 7);
  return 0;
}

int vbBuildConfirm(unsigned char* buf, uint32_t capacity, uint32_t* length) {
  return fixed(buf, capacity, VB_Confirm, VB_CONFIRM_LEN, length);
}

int vbReadConfirm(const void* verb, size_t avail) {
  vbReader r;
  return openFixed(&r, verb, avail, VB_Confirm, VB_CONFIRM_LEN);
}

int vbBuildConfirmResp(unsigned char* buf, uint32_t capacity, uint8_t answer, uint32_t* length) {
  int rc = fixed(buf, capacity, VB_ConfirmResp, VB_CONFIRMRESP_LEN, length);
  // Stored only after a successful build, since on failure the buffer may be null or shorter than
  // five bytes.
  if (rc == 0) buf[4] = answer;
  return rc;
}

int vbReadConfirmResp(const void* verb, size_t avail, uint8_t* answer) {
  *answer = 0;
  vbReader r;
  if (openFixed(&r, verb, avail, VB_ConfirmResp, VB_CONFIRMRESP_LEN) != 0) return kBad;
  *answer = vbrU8(&r, 4);
  return 0;
}

int vbBuildConfirmRespNum(unsigned char* buf, uint32_t capacity, uint8_t answer, uint16_t count, uint32_t* length) {
  int rc = fixed(buf, capacity, VB_ConfirmRespNum, VB_CONFIRMRESPNUM_LEN, length);
  if (rc != 0) return rc;
  buf[4] = answer;
  // The count follows the answer directly at offset 5, high byte first: answer 3 with count 0x0102
  // gives 03 01 02.
  SetTwo(buf + 5, count);
  return 0;
}

int vbReadConfirmRespNum(const void* verb, size_t avail, uint8_t* answer, uint16_t* count) {
  *answer = 0;
  *count = 0;
  vbReader r;
  if (openFixed(&r, verb, avail, VB_ConfirmRespNum, VB_CONFIRMRESPNUM_LEN) != 0) return kBad;
  *answer = vbrU8(&r, 4);
  *count = vbrU16(&r, 5);
  return 0;
}

int vbBuildMediaMountResp(unsigned char* buf, uint32_t capacity, uint8_t answer, uint32_t* length) {
  int rc = fixed(buf, capacity, VB_MediaMountResp, VB_MEDIAMOUNTRESP_LEN, length);
  if (rc == 0) buf[4] = answer;
  return rc;
}

int vbReadMediaMountResp(const void* verb, size_t avail, uint8_t* answer) {
  *answer = 0;
  vbReader r;
  if (openFixed(&r, verb, avail, VB_MediaMountResp, VB_MEDIAMOUNTRESP_LEN) != 0) return kBad;
  *answer = vbrU8(&r, 4);
  return 0;
}

int vbBuildEndTxnResp(unsigned char* buf, uint32_t capacity, uint8_t first, uint8_t second, uint32_t* length) {
  int rc = fixed(buf, capacity, VB_EndTxnResp, VB_ENDTXNRESP_LEN, length);
  if (rc != 0) return rc;
  buf[4] = first;
  buf[5] = second;
  return 0;
}

int vbReadEndTxnResp(const void* verb, size_t avail, uint8_t* first, uint8_t* second) {
  *first = *second = 0;
  vbReader r;
  if (openFixed(&r, verb, avail, VB_EndTxnResp, VB_ENDTXNRESP_LEN) != 0) return kBad;
  *first = vbrU8(&r, 4);
  *second = vbrU8(&r, 5);
  return 0;
}

// ---- client operations ----

int cuBeginTxn(sess* s) {
  // A local array, not the session's buffer: cuTxnRequest calls this while its own verb is already
  // waiting there, and building BeginTxn in that buffer would destroy it.
  unsigned char b[VB_BEGINTXN_LEN];
  uint32_t len = 0;
  vbBuildBeginTxn(b, sizeof b, &len);
  return s->sessSendVerb(s, b);
}

int cuBeginTxnEnhanced(sess* s, uint32_t low, uint32_t high, uint8_t flag) {
  unsigned char b[VB_BEGINTXNENH_LEN];
  // The parameters come low first but the struct takes high first, so the order is turned here.
  // Without the capability a flag of 9 goes out as 0, and the call still succeeds.
  vbBeginTxnEnhanced in{high, low, s->sessServerSupports(s, SRVCAP_TXN_FLAG) ? flag : (uint8_t)0};
  uint32_t len = 0;
  vbBuildBeginTxnEnhanced(b, sizeof b, &in, &len);
  TRACE(TR_VERBINFO, "cuBeginTxnEnhanced(%d.%d): Sending a BeginTxnEnhanced Verb.\n", (int)high, (int)low);
  return s->sessSendVerb(s, b);
}

int cuGetEndTxn(sess* s, uint8_t* vote, uint8_t* reason) {
  int rc = s->sessRecvVerb(s, cuv::buf(s));
  if (rc != 0) return rc;
  // Decoded into a local because vbReadEndTxn clears its output even when it refuses. The caller's
  // vote and reason therefore change only when an EndTxn has really been read.
  vbEndTxn in;
  if (vbReadEndTxn(cuv::buf(s), cuv::received(s), &in) != 0) {
    TRACE(TR_TXN, "cuGetEndTxn: Out of sequence verb: verb: %X\n", cuv::code(s));
    return RC_INVALID_SESS_STATE;
  }
  *vote = in.vote;
  *reason = in.reason;
  TRACE(TR_VERBINFO, "cuGetEndTxn: Received vote: %d, reason: %d\n", *vote, *reason);
  return 0;
}

int cuEndTxn(sess* s, uint8_t* vote, uint8_t* reason) {
  // The caller's two bytes are copied into the verb first, as the same pointers later receive the
  // server's vote and reason.
  vbEndTxn out{*vote, *reason};
  uint32_t len = 0;
  vbBuildEndTxn(cuv::buf(s), cuv::room(s), &out, &len);
  int rc = s->sessSendVerb(s, cuv::buf(s));
  if (rc != 0) return rc;
  return cuGetEndTxn(s, vote, reason);
}

int cuEndTxnEnhanced(sess* s, uint8_t* vote, uint8_t* reason, uint8_t* deferredVote, uint8_t* deferredReason) {
  vbEndTxnEnhanced out{*vote, *reason, 0, 0};
  uint32_t len = 0;
  vbBuildEndTxnEnhanced(cuv::buf(s), cuv::room(s), &out, &len);
  int rc = s->sessSendVerb(s, cuv::buf(s));
  if (rc != 0) return rc;
  rc = s->sessRecvVerb(s, cuv::buf(s));
  if (rc != 0) return rc;
  vbEndTxnEnhanced in;
  if (vbReadEndTxnEnhanced(cuv::buf(s), cuv::received(s), &in) != 0) {
    TRACE(TR_TXN, "cuEndTxnEnhanced: Out of sequence verb: verb: %X\n", cuv::code(s));
    return RC_INVALID_SESS_STATE;
  }
  *vote = in.vote;
  *reason = in.reason;
  // The deferred pair is optional and may be null; vote and reason are read and written without a
  // check, so they must point to real bytes.
  if (deferredVote) *deferredVote = in.deferredVote;
  if (deferredReason) *deferredReason = in.deferredReason;
  TRACE(TR_VERBINFO, "cuEndTxnEnhanced: Received vote: %d, reason: %d, deferred vote: %d, deferred reason: %d\n",
        in.vote, in.reason, in.deferredVote, in.deferredReason);
  return 0;
}

int cuConfirm(sess* s) {
  // Built and answered in the session's buffer, which holds any verb that
  // comes in the answer's place.
  unsigned char* b = cuv::buf(s);
  uint32_t len = 0;
  vbBuildConfirm(b, cuv::room(s), &len);
  int rc = cuv::send(s, b, 20101);
  if (rc != 0) return rc;
  rc = cuv::recv(s, 20102);
  if (rc != 0) return rc;
  uint8_t answer = 0;
  // The code is tested apart from the reader, which would also refuse it, to tell two failures
  // from each other: another verb is out of sequence, while a ConfirmResp that is too short is
  // malformed.
  if (cuv::code(s) != VB_ConfirmResp) return cuv::outOfSequence(s, 20103);
  if (vbReadConfirmResp(b, cuv::received(s), &answer) != 0) return cuv::malformed(s, "cuConfirm");
  TRACE(TR_VERBINFO, "cuConfirm: %s\n", answer == CONFIRM_YES ? "Confirm=Yes" : "Confirm=No");
  return answer == CONFIRM_YES ? 0 : RC_CONFIRM_REFUSED;
}

int cuConfirmResp(sess* s, uint8_t answer) {
  // Built outside the session's buffer, so composing an answer does not overwrite a request
  // received there. No reply is read after it.
  unsigned char b[VB_CONFIRMRESP_LEN];
  uint32_t len = 0;
  vbBuildConfirmResp(b, sizeof b, answer, &len);
  return s->sessSendVerb(s, b);
}

int cuConfirmRespNum(sess* s, uint8_t answer, uint16_t count) {
  unsigned char b[VB_CONFIRMRESPNUM_LEN];
  uint32_t len = 0;
  vbBuildConfirmRespNum(b, sizeof b, answer, count, &len);
  return s->sessSendVerb(s, b);
}

int cuMediaMountResp(sess* s, uint8_t answer) {
  unsigned char b[VB_MEDIAMOUNTRESP_LEN];
  uint32_t len = 0;
  vbBuildMediaMountResp(b, sizeof b, answer, &len);
  return s->sessSendVerb(s, b);
}

int cuEndTxnResp(sess* s, uint8_t first, uint8_t second) {
  unsigned char b[VB_ENDTXNRESP_LEN];
  uint32_t len = 0;
  vbBuildEndTxnResp(b, sizeof b, first, second, &len);
  return s->sessSendVerb(s, b);
}

int cuGroupLeaderIsNull(const unsigned char* id) {
  if (!id) return 1;
  // The id is binary, not a string, so a zero byte does not end the scan: 31 zeros followed by a 1
  // is not null. The caller must supply all 32 bytes.
  for (int i = 0; i < GROUP_LEADER_ID_SIZE; ++i)
    if (id[i]) return 0;
  return 1;
}

int cuTxnRequest(sess* s, int (*build)(sess* s, void* ctx), void* ctx, const cuTxnMsgs& msgs) {
  // Built before anything is sent, so a failing build leaves no transaction open on the server.
  int rc = build(s, ctx);
  if (rc != 0) return rc;
  rc = cuBeginTxn(s);
  if (rc != 0) {
    if (msgs.begin) cuv::logMsg(msgs.begin);
    return rc;
  }
  rc = cuv::send(s, cuv::buf(s), msgs.verb);
  if (rc != 0) return rc;
  vbEndTxn out{TXN_VOTE_COMMIT, 0};
  uint32_t len = 0;
  // The request has been sent by now, so EndTxn may take its place in the buffer. Nothing is
  // received in between: the request must be one the server answers with its EndTxn alone, as any
  // other verb makes cuGetEndTxn return 136.
  vbBuildEndTxn(cuv::buf(s), cuv::room(s), &out, &len);
  rc = cuv::send(s, cuv::buf(s), msgs.endSend);
  if (rc != 0) return rc;
  uint8_t vote = 0, reason = 0;
  rc = cuGetEndTxn(s, &vote, &reason);
  if (rc != 0) {
    if (msgs.endRecv) cuv::logMsg(msgs.endRecv);
    return rc;
  }
  // cuGetEndTxn returns 0 for an abort too, so the vote is tested here. Only vote 2 counts as
  // failure: with reason 19 the result is 19.
  return vote == TXN_VOTE_ABORT ? cuv::abortReason(s, reason, "cuTxnRequest") : 0;
}
