// Object retrieve, open registration, the drain loops and the object-type
// names.
#include "verbs_rtrv.h"
#include <cstring>
#include "byteorder.h"
#include "nlsstr.h"
#include "psconsole.h"
#include "sess.h"
#include "trace.h"
#include "verbs_cu.h"
#include "verbs_signon.h"
#include "verbs_txn.h"

namespace {

// Builds and reads the verbs for object retrieve and open registration, and runs the exchanges
// that carry them. The client operations build in the session's single verb buffer, which also
// receives the replies, so a verb has to be sent before the next receive. cuOpenReg runs a whole
// transaction of its own, whereas cuObjRtrv just sends its request and leaves the replies to the
// caller. drain serves both waiting calls and turns down server requests until an ending verb
// arrives. Builders and readers report bad input with kBad.
constexpr int kBad = RC_INVALID_SESS_STATE;

// Writes through a volatile pointer, because an optimizer may drop plain stores to memory that is
// not read again and the password would then stay in the buffer.
void wipe(void* p, size_t n) {
  volatile unsigned char* q = static_cast<volatile unsigned char*>(p);
  while (n--) *q++ = 0;
}

}  // namespace

// ---- ObjRtrv ----

int vbBuildObjRtrv(unsigned char* buf, uint32_t capacity, const vbObjRtrv* in, uint32_t* length) {
  if (length) *length = 0;
  // The product is taken in 64 bits, since count * 8 could wrap in 32: a count of 0x20000000 would
  // give 0. The list length travels in two bytes, so 8,191 ids (65,528 bytes) pass and 8,192 are
  // refused. A null list is accepted just for a count of 0.
  if ((uint64_t)in->count * 8 > 0xFFFF || (in->count && !in->ids)) return kBad;
  vbWriter w;
  // These two bytes are stored directly in buf and not through the writer, so they may be written
  // only after the open has succeeded.
  if (vbwOpen(&w, buf, capacity, VB_OBJRTRV_DATA, CP_ASCII) == 0) {
    buf[4] = in->kind;
    buf[5] = in->flag;
  }
  const uint32_t listLen = in->count * 8;
  // The loop below also writes past the writer's own checks, so the room for the whole list has to
  // be tested first.
  if (w.rc == 0 && (uint64_t)VB_OBJRTRV_DATA + listLen > capacity) w.rc = kBad;
  if (w.rc == 0) {
    unsigned char* p = vbwCursor(&w);
    for (uint32_t i = 0; i < in->count; ++i) {
      // The high word travels first although cuObjId holds the low word first: {low 2, high 1} is
      // sent as 1, then 2.
      SetFour(p + 8 * i, in->ids[i].high);
      SetFour(p + 8 * i + 4, in->ids[i].low);
    }
    // The ids already stand where they belong. The call is still needed to write the reference at
    // offset 6 and to count the list into the verb.
    vbwText(&w, 6, p, listLen, 0);  // in place: a self-move
  }
  return vbwFinish(&w, VB_ObjRtrv, length);
}

int vbReadObjRtrv(const void* verb, size_t avail, vbObjRtrv* out) {
  *out = vbObjRtrv{};
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0 || r.code != VB_ObjRtrv || vbrNeed(&r, VB_OBJRTRV_DATA) != 0) return kBad;
  out->kind = vbrU8(&r, 4);
  out->flag = vbrU8(&r, 5);
  vbText list;
  if (vbrText(&r, 6, VB_OBJRTRV_DATA, &list) != 0 || list.len % 8 != 0) return kBad;
  out->count = list.len / 8;
  // The ids are not copied here, so the verb has to outlive the result.
  out->list = reinterpret_cast<const unsigned char*>(list.ptr);
  return 0;
}

cuObjId vbObjRtrvId(const vbObjRtrv& r, uint32_t i) {
  // A result that holds no list, or an index past its end, gives the id 0,0.
  if (!r.list || i >= r.count) return cuObjId{0, 0};
  return cuObjId{GetFour(r.list + 8 * i + 4), GetFour(r.list + 8 * i)};
}

// ---- OpenReg ----

int vbBuildOpenReg(unsigned char* buf, uint32_t capacity, int codePageType, const vbText& password,
                   const vbText& contact, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_OPENREG_DATA, codePageType);
  // Only the password is upper-cased; the contact text keeps its case.
  vbwText(&w, 4, password.ptr, password.len, VBT_UPPER | VBT_CONVERT);
  vbwText(&w, 8, contact.ptr, contact.len, VBT_CONVERT);
  return vbwFinish(&w, VB_OpenReg, length);
}

int vbReadOpenReg(const void* verb, size_t avail, vbText* password, vbText* contact) {
  *password = *contact = vbText{"", 0};
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0 || r.code != VB_OpenReg || vbrNeed(&r, VB_OPENREG_DATA) != 0) return kBad;
  if (vbrText(&r, 4, VB_OPENREG_DATA, password) != 0) return kBad;
  return vbrText(&r, 8, VB_OPENREG_DATA, contact);
}

// ==== client operations ====

int cuObjRtrv(sess* s, const cuObjId* ids, uint32_t count, uint8_t kind, uint8_t flag) {
  vbObjRtrv in{kind, flag, ids, count, nullptr};
  uint32_t len = 0;
  int rc = vbBuildObjRtrv(cuv::buf(s), cuv::room(s), &in, &len);
  if (rc != 0) return rc;
  if (TRACE_ON(TR_VERBINFO)) {
    const char* k = kind == RTRV_BACKUP ? "BACKUP" : kind == RTRV_ARCHIVE ? "ARCHIVE" : kind == RTRV_DISASTERBACKUP ? "DISASTERBACKUP"
                    : kind == RTRV_ANYMATCH ? "ANYMATCH" : kind == RTRV_ALL ? "ALL" : "???";
    TRACE(TR_VERBINFO, "cuObjRtrv: kind: %s, flag: %s, objects: %u\n", k, flag == 2 ? "true" : "false", count);
  }
  if (TRACE_ON(TR_INSTR_CLIENT_DETAIL)) traceInstrClientDetail(13);
  rc = cuv::send(s, cuv::buf(s), 20129);
  if (TRACE_ON(TR_INSTR_CLIENT_DETAIL)) traceInstrClientDetail(14);
  return rc;
}

int cuOpenReg(sess* s, char* password, const char* contact) {
  const size_t pwLen = password ? std::strlen(password) : 0;
  const size_t contactLen = contact ? std::strlen(contact) : 0;
  // Runs ahead of strUpr, so a null password, counted as length 0, does not get that far.
  if (pwLen == 0 || pwLen > CU_PASSWORD_MAX || contactLen > OPENREG_CONTACT_MAX) return RC_PASSWORD_LENGTH;
  nlGetStrTable()->strUpr(password);
  unsigned char* b = cuv::buf(s);
  uint32_t len = 0;
  int rc = vbBuildOpenReg(b, cuv::room(s), cuv::cp(s), vbText{password, (uint32_t)pwLen},
                          vbText{contact ? contact : "", (uint32_t)contactLen}, &len);
  if (rc != 0) {
    // A failed build may have left part of the password behind, and len cannot be relied on here.
    // The wipe covers the fixed part plus the password, 12 + 6 = 18 bytes for six characters, but
    // no more than the buffer holds.
    wipe(b, cuv::room(s) < VB_OPENREG_DATA + pwLen ? cuv::room(s) : VB_OPENREG_DATA + pwLen);
    return rc;
  }
  // The finished OpenReg verb is waiting in the session buffer during this call, so cuBeginTxn
  // must not build anything there.
  rc = cuBeginTxn(s);
  if (rc != 0) {
    wipe(b, len);
    cuv::logMsg(20131);
    return rc;
  }
  rc = s->sessSendVerb(s, b);
  // Comes before the result is tested, so the password is removed after a failed send too.
  wipe(b, len);
  if (rc != 0) {
    cuv::logMsg(20132);
    return rc;
  }
  uint8_t vote = TXN_VOTE_COMMIT, reason = 0;
  vbEndTxn out{vote, reason};
  vbBuildEndTxn(b, cuv::room(s), &out, &len);
  rc = s->sessSendVerb(s, b);
  if (rc != 0) {
    cuv::logMsg(20133);
    return rc;
  }
  rc = cuGetEndTxn(s, &vote, &reason);
  if (rc != 0) {
    if (rc == kBad) psVerbErrorHook();
    cuv::logMsg(20134);
    return rc;
  }
  return vote == TXN_VOTE_ABORT ? reason : 0;
}

namespace {

// One pass over the server's requests: ends at one of the ending codes.
int drain(sess* s, bool noQueryRestore) {
  traceFlagMsg(ORVA_FILE, __LINE__, TR_SESSION, 20145);
  for (;;) {
    int rc = s->sessRecvVerb(s, cuv::buf(s));
    if (rc != 0) return rc;
    const uint32_t code = cuv::code(s);
    psVerbErrorHook();
    if (!noQueryRestore) {
      // The vote is not looked at, so a return of 0 says that the transaction ended, not that it
      // was committed.
      if (code == VB_EndTxn) return 0;
      if (code == VB_Confirm) {
        rc = cuConfirmResp(s, CONFIRM_REFUSE);
        if (rc != 0) return rc;
      }
      // Other verbs, media mounts and data among them, are dropped without an answer.
      continue;
    }
    if (code == VB_EndNoQueryRestore || code == VB_EndNoQryRestoreStream) return 0;
    // rc is still 0 from the receive, so a verb that matches no branch is skipped. In this mode an
    // EndTxn is answered and the loop goes on, because just the two codes above end it.
    if (code == VB_Confirm) rc = cuConfirmRespNum(s, CONFIRM_REFUSE, 0);
    else if (code == VB_MediaMount && s->sessGetULong(s, SA_NOQUERYRESTORE) != 0) rc = cuMediaMountResp(s, CONFIRM_REFUSE);
    else if (code == VB_EndTxn) rc = cuEndTxnResp(s, 2, 0);
    if (rc != 0) return rc;
  }
}

}  // namespace

int cuWaitEndTxn(sess* s) { return drain(s, false); }
int cuWaitEndNoQueryRestore(sess* s) { return drain(s, true); }

char* cuObjTypeName(char* buffer, uint8_t objType) {
  const char* name;
  switch (objType) {
    case 1: name = "FILE"; break;
    case 2: name = "DIRECTORY"; break;
    case 4: name = "VIRT VOLUME"; break;
    case 5: name = "NQR FILES+DIRS"; break;
    case 6: name = "IMAGE"; break;
    case 7: name = "BACKUPSET"; break;
    case 8: name = "FILESPACE"; break;
    case 9: name = "DELTA"; break;
    case 10: name = "BASE"; break;
    case 11: name = "GROUP LEADER"; break;
    case 12: name = "GROUP MEMBER"; break;
    case 254: name = "WILDCARD"; break;
    case 255: name = "QRY FILES+DIRS"; break;
    default: name = "UNKNOWN"; break;
  }
  // The longest names have 14 characters, such as "NQR FILES+DIRS", and need 15 bytes with the
  // NUL. A longer name would have to respect the 16 bytes callers are told to provide.
  std::strcpy(buffer, name);
  return buffer;
}
