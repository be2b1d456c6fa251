// The backup verbs: codec and the client's operations.
#include "verbs_backup.h"
#include <cstring>
#include "byteorder.h"
#include "fspecseam.h"
#include "nlsstr.h"
#include "optblock.h"
#include "sess.h"
#include "trace.h"
#include "verbs_cu.h"
#include "verbs_txn.h"

namespace {

// Turns backup requests into the byte layouts sent to the server and reads such layouts back into
// structs. A builder opens a vbWriter on the caller's buffer, stores the fixed fields at their
// offsets, appends the texts to the data area behind them and finishes with the verb's code; an
// error stays in the writer's rc, so the steps run on unchecked and vbwFinish gives the result. A
// reader first checks the code and the fixed length, then loads fields and resolves text
// references. The client operations check their ids, collect names from the file specification,
// build in the session's buffer and send.
constexpr int kBad = RC_INVALID_SESS_STATE;

// Keeps an earlier error and sets kBad only when there is none, so the caller gets the first cause
// and a nonzero result.
int fail(vbWriter* w) {
  if (w->rc == 0) w->rc = kBad;
  return w->rc;
}

// Checks the verb's code and that all bytes up to fixedEnd are present, which is why the readers
// load their fixed fields without testing each one. layoutHdr names the header form the layout is
// based on.
int openExpect(vbReader* r, const void* verb, size_t avail, uint32_t code, uint32_t fixedEnd,
               uint32_t layoutHdr = VERB_HDR_SHORT) {
  if (vbrOpen(r, verb, avail, layoutHdr) != 0 || r->code != code) return kBad;
  return vbrNeed(r, fixedEnd);
}

// A reference is four bytes: the offset within the data area, then the length. Both are cut to 16
// bits here, so the callers must have checked the range.
void setRef(unsigned char* verb, uint32_t refAt, uint32_t off, uint32_t len) {
  SetTwo(verb + refAt, (uint16_t)off);
  SetTwo(verb + refAt + 2, (uint16_t)len);
}

// The length test comes first, so an empty ll gives false and its pointer is not read.
bool beginsWithDelimiter(const vbObjName& n) { return n.ll.len > 0 && n.ll.ptr[0] == n.delimiter; }

}  // namespace

// ---- object names ----

int vbwAppend(vbWriter* w, const void* bytes, uint32_t len) {
  if (w->rc) return w->rc;
  // Summed in 64 bits so that a huge len cannot wrap around and pass the capacity test.
  uint64_t end = (uint64_t)w->dataArea + w->fill + len;
  // The second limit keeps offsets and lengths within the 16 bits of a reference. A null pointer
  // is accepted only with length 0.
  if (end > w->capacity || (uint64_t)w->fill + len > 0xFFFF || (len && !bytes)) return fail(w);
  if (len) std::memmove(vbwCursor(w), bytes, len);
  // No reference is written for these bytes; the caller has to stretch one over them, as
  // vbwQueryNames does.
  w->fill += len;
  return 0;
}

int vbwObjNames(vbWriter* w, uint32_t hlRefAt, uint32_t llRefAt, uint8_t objType, const vbObjName& n,
                unsigned flags) {
  if (w->rc) return w->rc;
  const bool shift = vbObjTypeShiftsDelimiter(objType);
  // A shifted pair gives ll's first byte to hl, so that byte must be the delimiter. This also
  // rules out an empty ll, whose length minus one would wrap, and leaves room for hl's length plus
  // one in 16 bits.
  if (shift && (!beginsWithDelimiter(n) || n.hl.len >= 0xFFFF)) return fail(w);
  // Remembered before the texts are appended, because the rewritten references are computed from
  // it.
  const uint32_t start = w->fill;
  if (vbwText(w, hlRefAt, n.hl.ptr, n.hl.len, flags) != 0) return w->rc;
  if (vbwText(w, llRefAt, n.ll.ptr, n.ll.len, flags) != 0) return w->rc;
  // The bytes stay where they are and only the references change. With start 0, hl "\DIR" and ll
  // "\F" are first referenced as (0,4) and (4,2), then as (0,5) and (5,1).
  if (shift) {
    setRef(w->verb, hlRefAt, start, n.hl.len + 1);
    setRef(w->verb, llRefAt, start + n.hl.len + 1, n.ll.len - 1);
  }
  return 0;
}

// Unlike vbwObjNames, accepts an ll without its leading delimiter for a shifting type, and
// supplies the delimiter itself. Types that do not shift, and an ll that already has it, take the
// ordinary path.
int vbwQueryNames(vbWriter* w, uint32_t hlRefAt, uint32_t llRefAt, uint8_t objType, const vbObjName& n,
                  unsigned flags) {
  if (w->rc) return w->rc;
  const bool shift = vbObjTypeShiftsDelimiter(objType);
  if (!shift || beginsWithDelimiter(n)) return vbwObjNames(w, hlRefAt, llRefAt, objType, n, flags);
  if (n.hl.len >= 0xFFFF) return fail(w);
  const uint32_t start = w->fill;
  if (vbwText(w, hlRefAt, n.hl.ptr, n.hl.len, flags) != 0) return w->rc;
  // Must come between the two texts so that the byte adjoins hl. For hl "\DIR" and ll "F" the data
  // is "\DIR\F" with references (0,5) and (5,1), the same as for ll "\F".
  if (vbwAppend(w, &n.delimiter, 1) != 0) return w->rc;
  // Widens hl's reference over the appended delimiter; an empty hl gets length 1.
  setRef(w->verb, hlRefAt, start, n.hl.len + 1);
  return vbwText(w, llRefAt, n.ll.ptr, n.ll.len, flags);
}

// A text that is not given is no error: its reference stays as vbwOpen left it. An earlier error
// is passed on.
int vbwOptText(vbWriter* w, uint32_t refAt, const vbText& t, unsigned flags) {
  if (w->rc || !vbTextGiven(t)) return w->rc;
  return vbwText(w, refAt, t.ptr, t.len, flags);
}

int vbrOptText(const vbReader* r, uint32_t refAt, uint32_t dataArea, vbText* out) {
  *out = vbText{nullptr, 0};
  // Both halves of the reference must lie inside the verb before its length is looked at.
  if (vbrNeed(r, refAt + 4) != 0) return kBad;
  // Length 0 means the text was not sent, whatever the offset says; out keeps its null pointer and
  // the call succeeds.
  if (vbrU16(r, refAt + 2) == 0) return 0;
  return vbrText(r, refAt, dataArea, out);
}

// ---- BackActiveQry ----

int vbBuildBackActiveQry(unsigned char* buf, uint32_t capacity, const vbBackActiveQry* in, uint32_t* length) {
  vbWriter w;
  // The fixed fields are stored straight into buf, past the writer's own checks, so this may
  // happen only after vbwOpen has accepted the buffer. The other builders follow the same pattern.
  if (vbwOpen(&w, buf, capacity, VB_BACKACTIVEQRY_LEN, CP_ASCII) == 0) {
    SetFour(buf + 4, in->fsID);
    buf[8] = in->objType;
  }
  return vbwFinish(&w, VB_BackActiveQry, length);
}

int vbReadBackActiveQry(const void* verb, size_t avail, vbBackActiveQry* out) {
  *out = vbBackActiveQry{};
  vbReader r;
  // This verb has no data area, so the fixed end is the whole length.
  if (openExpect(&r, verb, avail, VB_BackActiveQry, VB_BACKACTIVEQRY_LEN) != 0) return kBad;
  out->fsID = vbrU32(&r, 4);
  out->objType = vbrU8(&r, 8);
  return 0;
}

// ---- BackDel ----

int vbBuildBackDel(unsigned char* buf, uint32_t capacity, const vbBackDel* in, unsigned nameFlags, uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_BACKDEL_DATA, CP_ASCII) == 0) {
    SetFour(buf + 4, in->fsID);
    buf[8] = in->objType;
    SetFour(buf + 17, in->copyGroup);
  }
  // Runs even when vbwOpen failed; the writer's rc makes it return at once. The references take
  // bytes 9 to 12 and 13 to 16, between the object type and the copy group.
  vbwObjNames(&w, 9, 13, in->objType, in->name, nameFlags);
  return vbwFinish(&w, VB_BackDel, length);
}

int vbReadBackDel(const void* verb, size_t avail, vbBackDel* out) {
  *out = vbBackDel{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_BackDel, VB_BACKDEL_DATA) != 0) return kBad;
  out->fsID = vbrU32(&r, 4);
  out->objType = vbrU8(&r, 8);
  out->copyGroup = vbrU32(&r, 17);
  // The object type has to be loaded before this call, because it decides whether the delimiter is
  // moved back from hl to ll.
  return vbrObjName(&r, 9, 13, VB_BACKDEL_DATA, out->objType, &out->name.hl, &out->name.ll);
}

// ---- BackIns, BackInsEnhanced ----

namespace {

// Stores the fields that both insert layouts keep at the same offsets. The gaps at 9 to 16 and 25
// to 32 belong to the references that buildIns fills afterwards.
void putInsFixed(unsigned char* buf, const vbBackIns* in) {
  SetFour(buf + 4, in->fsID);
  buf[8] = in->objType;
  SetFour(buf + 17, in->copyGroup);
  SetFour(buf + 21, in->mgmtClass);
  // The size travels as two 32-bit halves: 5 GiB is high 1 and low 0x40000000.
  SetFour(buf + 33, in->sizeHigh);
  SetFour(buf + 37, in->sizeLow);
  buf[41] = 0;
  buf[42] = in->insertKind;
}

// Serves both insert verbs. The enhanced one differs in its code, in the start of its data area
// and in one more reference at 43; since offsets count from the data area, the texts need no other
// change.
int buildIns(unsigned char* buf, uint32_t capacity, int cp, const vbBackIns* in, unsigned nameFlags,
             bool enhanced, uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, enhanced ? VB_BACKINSENH_DATA : VB_BACKINS_DATA, cp) == 0) putInsFixed(buf, in);
  vbwObjNames(&w, 9, 13, in->objType, in->name, nameFlags);
  vbwText(&w, 25, in->owner.ptr, in->owner.len, VBT_CONVERT);
  // Attributes are opaque bytes and go with flags 0, while the owner above is converted to the
  // server's code page.
  vbwText(&w, 29, in->attr.ptr, in->attr.len, 0);
  // A null group leader writes no reference, and readIns then hands back a null pointer.
  if (enhanced && !cuGroupLeaderIsNull(in->groupLeader))
    vbwText(&w, 43, in->groupLeader, GROUP_LEADER_ID_SIZE, 0);
  return vbwFinish(&w, enhanced ? VB_BackInsEnhanced : VB_BackIns, length);
}

int readIns(const void* verb, size_t avail, vbBackIns* out, bool enhanced) {
  *out = vbBackIns{};
  vbReader r;
  const uint32_t data = enhanced ? VB_BACKINSENH_DATA : VB_BACKINS_DATA;
  if (openExpect(&r, verb, avail, enhanced ? VB_BackInsEnhanced : VB_BackIns, data) != 0) return kBad;
  out->fsID = vbrU32(&r, 4);
  out->objType = vbrU8(&r, 8);
  out->copyGroup = vbrU32(&r, 17);
  out->mgmtClass = vbrU32(&r, 21);
  out->sizeHigh = vbrU32(&r, 33);
  out->sizeLow = vbrU32(&r, 37);
  out->insertKind = vbrU8(&r, 42);
  if (vbrObjName(&r, 9, 13, data, out->objType, &out->name.hl, &out->name.ll) != 0) return kBad;
  // Owner and attributes are read as required references here, unlike in vbReadBackUpd, where
  // either may be missing.
  if (vbrText(&r, 25, data, &out->owner) != 0 || vbrText(&r, 29, data, &out->attr) != 0) return kBad;
  if (enhanced) {
    vbText g;
    if (vbrOptText(&r, 43, data, &g) != 0) return kBad;
    // A group leader is either absent or exactly GROUP_LEADER_ID_SIZE bytes; another length
    // refuses the whole verb, so users of the pointer need no length.
    if (g.ptr && g.len != GROUP_LEADER_ID_SIZE) return kBad;
    // Takes over the pointer that vbrOptText gave; nothing is copied here.
    out->groupLeader = reinterpret_cast<const unsigned char*>(g.ptr);
  }
  return 0;
}

}  // namespace

int vbBuildBackIns(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackIns* in,
                   unsigned nameFlags, uint32_t* length) {
  return buildIns(buf, capacity, codePageType, in, nameFlags, false, length);
}
int vbReadBackIns(const void* verb, size_t avail, vbBackIns* out) { return readIns(verb, avail, out, false); }
int vbBuildBackInsEnhanced(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackIns* in,
                           unsigned nameFlags, uint32_t* length) {
  return buildIns(buf, capacity, codePageType, in, nameFlags, true, length);
}
int vbReadBackInsEnhanced(const void* verb, size_t avail, vbBackIns* out) { return readIns(verb, avail, out, true); }

// ---- BackRebind ----

int vbBuildBackRebind(unsigned char* buf, uint32_t capacity, const vbBackRebind* in, unsigned nameFlags,
                      uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_BACKREBIND_DATA, CP_ASCII) == 0) {
    SetFour(buf + 4, in->fsID);
    buf[8] = in->objType;
    SetFour(buf + 17, in->copyGroup);
    SetFour(buf + 21, in->newMgmtClass);
  }
  // Only names are appended, with no owner or node to convert, so the writer was opened with
  // CP_ASCII instead of the session's code page.
  vbwObjNames(&w, 9, 13, in->objType, in->name, nameFlags);
  return vbwFinish(&w, VB_BackRebind, length);
}

int vbReadBackRebind(const void* verb, size_t avail, vbBackRebind* out) {
  *out = vbBackRebind{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_BackRebind, VB_BACKREBIND_DATA) != 0) return kBad;
  out->fsID = vbrU32(&r, 4);
  out->objType = vbrU8(&r, 8);
  out->copyGroup = vbrU32(&r, 17);
  out->newMgmtClass = vbrU32(&r, 21);
  return vbrObjName(&r, 9, 13, VB_BACKREBIND_DATA, out->objType, &out->name.hl, &out->name.ll);
}

// ---- BackUpd ----

int vbBuildBackUpd(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackUpd* in,
                   unsigned nameFlags, uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_BACKUPD_DATA, codePageType) == 0) {
    SetFour(buf + 4, in->fsID);
    buf[8] = in->objType;
    SetFour(buf + 17, in->copyGroup);
    SetTwo(buf + 21, in->selector);
  }
  vbwObjNames(&w, 9, 13, in->objType, in->name, nameFlags);
  // Owner and attributes are written only when given, so an update can carry one, both or neither.
  // A text of length 0 reads back as one that was not sent.
  vbwOptText(&w, 23, in->owner, VBT_CONVERT);
  vbwOptText(&w, 27, in->attr, 0);
  return vbwFinish(&w, VB_BackUpd, length);
}

int vbReadBackUpd(const void* verb, size_t avail, vbBackUpd* out) {
  *out = vbBackUpd{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_BackUpd, VB_BACKUPD_DATA) != 0) return kBad;
  out->fsID = vbrU32(&r, 4);
  out->objType = vbrU8(&r, 8);
  out->copyGroup = vbrU32(&r, 17);
  out->selector = vbrU16(&r, 21);
  if (vbrObjName(&r, 9, 13, VB_BACKUPD_DATA, out->objType, &out->name.hl, &out->name.ll) != 0) return kBad;
  // A missing owner is accepted, but a reference that cannot be resolved still refuses the verb.
  if (vbrOptText(&r, 23, VB_BACKUPD_DATA, &out->owner) != 0) return kBad;
  return vbrOptText(&r, 27, VB_BACKUPD_DATA, &out->attr);
}

// ---- BackRename ----

int vbBuildBackRename(unsigned char* buf, uint32_t capacity, const vbBackRename* in, unsigned nameFlags,
                      uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_BACKRENAME_DATA, CP_ASCII) == 0) {
    SetFour(buf + 4, in->fsID);
    buf[8] = in->objType;
  }
  vbwObjNames(&w, 9, 13, in->objType, in->oldName, nameFlags);
  // Both pairs share one data area and one object type, so both are shifted or neither is.
  // Renaming "\A" "\b" to "\A" "\c" with a shifting type gives (0,3) and (3,1) for the old name,
  // (4,3) and (7,1) for the new.
  vbwObjNames(&w, 17, 21, in->objType, in->newName, nameFlags);
  return vbwFinish(&w, VB_BackRename, length);
}

int vbReadBackRename(const void* verb, size_t avail, vbBackRename* out) {
  *out = vbBackRename{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_BackRename, VB_BACKRENAME_DATA) != 0) return kBad;
  out->fsID = vbrU32(&r, 4);
  out->objType = vbrU8(&r, 8);
  if (vbrObjName(&r, 9, 13, VB_BACKRENAME_DATA, out->objType, &out->oldName.hl, &out->oldName.ll) != 0) return kBad;
  return vbrObjName(&r, 17, 21, VB_BACKRENAME_DATA, out->objType, &out->newName.hl, &out->newName.ll);
}

// ---- BackQry, BackQryEnhanced3 ----

namespace {

// The minimum date stands for "no date"; sendQry stores it when its caller passes none.
bool dateGiven(const DateTime& d) {
  DateTime zero;
  dateSetMin(&zero);
  return dateCompare(&d, &zero) != 0;
}

// The two layouts differ by an 8-byte shift of the same fields (node to
// the point-in-time date) and Enhanced3's further fields.
int buildQry(unsigned char* buf, uint32_t capacity, int cp, const vbBackQry* in, unsigned nameFlags, bool enh3,
             uint32_t* length) {
  // Added to the offsets both layouts share: fsID is at 8 or 16, the owner's reference at 29 or
  // 37.
  const uint32_t k = enh3 ? 8 : 0;
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, enh3 ? VB_BACKQRYENH3_DATA : VB_BACKQRY_DATA, cp,
              enh3 ? VERB_HDR_EXT : VERB_HDR_SHORT) == 0) {
    SetFour(buf + 8 + k, in->fsID);
    buf[12 + k] = in->objType;
    SetFour(buf + 21 + k, in->copyGroup);
    SetFour(buf + 25 + k, in->mgmtClass);
    // The date does not follow k: 36 + 8 would be 44, but Enhanced3 has it at 42, right behind the
    // selector at 41. BackQry puts its ordering byte at 35, before the date.
    const uint32_t dateAt = enh3 ? 42 : 36;
    std::memcpy(buf + dateAt, &in->pitDate, sizeof(DateTime));
    // A given date overrides the caller's selector, so an active or inactive query with a date
    // goes out as BACKQRY_PIT. The date bytes themselves are written in either case.
    buf[33 + k] = dateGiven(in->pitDate) ? (uint8_t)BACKQRY_PIT : in->selector;
    if (enh3) {
      SetFour(buf + 49, in->versionHigh);
      SetFour(buf + 53, in->versionLow);
      // Derived from the object type alone; in->groupMember is not consulted when building, though
      // readQry fills it from this byte.
      buf[57] = in->objType == 12 ? 2 : 0;
      buf[59] = in->ordering;
    } else {
      buf[35] = in->ordering;
    }
  }
  vbwText(&w, 4 + k, in->node.ptr, in->node.len, VBT_UPPER | VBT_CONVERT);
  // Query names may hold patterns, so wildcards are converted whatever the caller's flags, and
  // vbwQueryNames copes with an ll that lacks its delimiter.
  vbwQueryNames(&w, 13 + k, 17 + k, in->objType, in->name, nameFlags | VBT_WILDCARDS);
  vbwText(&w, 29 + k, in->owner.ptr, in->owner.len, VBT_WILDCARDS | VBT_CONVERT);
  return vbwFinish(&w, enh3 ? VB_BackQryEnhanced3 : VB_BackQry, length);
}

int readQry(const void* verb, size_t avail, vbBackQry* out, bool enh3) {
  *out = vbBackQry{};
  const uint32_t k = enh3 ? 8 : 0;
  const uint32_t data = enh3 ? VB_BACKQRYENH3_DATA : VB_BACKQRY_DATA;
  vbReader r;
  if (openExpect(&r, verb, avail, enh3 ? VB_BackQryEnhanced3 : VB_BackQry, data,
                 enh3 ? VERB_HDR_EXT : VERB_HDR_SHORT) != 0)
    return kBad;
  out->fsID = vbrU32(&r, 8 + k);
  out->objType = vbrU8(&r, 12 + k);
  out->copyGroup = vbrU32(&r, 21 + k);
  out->mgmtClass = vbrU32(&r, 25 + k);
  // A query built with a date gives BACKQRY_PIT here; the selector its caller asked for is not in
  // the verb.
  out->selector = vbrU8(&r, 33 + k);
  // The same exception to k as in buildQry, so the two offsets must be changed together.
  vbrDate(&r, enh3 ? 42 : 36, &out->pitDate);
  if (enh3) {
    out->versionHigh = vbrU32(&r, 49);
    out->versionLow = vbrU32(&r, 53);
    out->groupMember = vbrU8(&r, 57);
    out->ordering = vbrU8(&r, 59);
  } else {
    out->ordering = vbrU8(&r, 35);
  }
  if (vbrText(&r, 4 + k, data, &out->node) != 0 || vbrText(&r, 29 + k, data, &out->owner) != 0) return kBad;
  // Comes after objType is loaded, which tells vbrObjName whether the pair was shifted.
  return vbrObjName(&r, 13 + k, 17 + k, data, out->objType, &out->name.hl, &out->name.ll);
}

}  // namespace

int vbBuildBackQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackQry* in,
                   unsigned nameFlags, uint32_t* length) {
  return buildQry(buf, capacity, codePageType, in, nameFlags, false, length);
}
int vbReadBackQry(const void* verb, size_t avail, vbBackQry* out) { return readQry(verb, avail, out, false); }
int vbBuildBackQryEnhanced3(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackQry* in,
                            unsigned nameFlags, uint32_t* length) {
  return buildQry(buf, capacity, codePageType, in, nameFlags, true, length);
}
int vbReadBackQryEnhanced3(const void* verb, size_t avail, vbBackQry* out) { return readQry(verb, avail, out, true); }

// ---- PITReconQry ----

int vbBuildPITReconQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbPITReconQry* in,
                       uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_PITRECONQRY_DATA, codePageType) == 0) {
    SetFour(buf + 8, in->fsID);
    buf[12] = in->objType;
    buf[13] = in->selector;
    std::memcpy(buf + 14, &in->date1, sizeof(DateTime));
    // The dates lie back to back as raw bytes: 14 plus a 7-byte DateTime is 21. Padding or a new
    // field in DateTime would make the first copy run into the second.
    std::memcpy(buf + 21, &in->date2, sizeof(DateTime));
  }
  vbwText(&w, 4, in->node.ptr, in->node.len, VBT_UPPER | VBT_CONVERT);
  return vbwFinish(&w, VB_PITReconQry, length);
}

int vbReadPITReconQry(const void* verb, size_t avail, vbPITReconQry* out) {
  *out = vbPITReconQry{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_PITReconQry, VB_PITRECONQRY_DATA) != 0) return kBad;
  out->fsID = vbrU32(&r, 8);
  out->objType = vbrU8(&r, 12);
  out->selector = vbrU8(&r, 13);
  vbrDate(&r, 14, &out->date1);
  vbrDate(&r, 21, &out->date2);
  return vbrText(&r, 4, VB_PITRECONQRY_DATA, &out->node);
}

// ---- GroupHandler ----

int vbBuildGroupHandler(unsigned char* buf, uint32_t capacity, const vbGroupHandler* in, uint32_t* length) {
  vbWriter w;
  // The layout uses the extended header, so the verb's own fields start at 12; reader and builder
  // must name the same header form.
  if (vbwOpen(&w, buf, capacity, VB_GROUPHANDLER_LEN, CP_ASCII, VERB_HDR_EXT) == 0) {
    SetTwo(buf + 12, in->action);
    buf[14] = in->groupType;
  }
  return vbwFinish(&w, VB_GroupHandler, length);
}

int vbReadGroupHandler(const void* verb, size_t avail, vbGroupHandler* out) {
  *out = vbGroupHandler{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_GroupHandler, VB_GROUPHANDLER_LEN, VERB_HDR_EXT) != 0) return kBad;
  out->action = vbrU16(&r, 12);
  out->groupType = vbrU8(&r, 14);
  return 0;
}

// ==== client operations ====

namespace {

// For trace lines only: every type except 1 and 2 shows as "AGGR".
const char* typeName(uint8_t t) { return t == 1 ? "FILE" : t == 2 ? "DIR" : "AGGR"; }

// Names from an API client keep their case; for other clients they are upper-cased. Used by rebind
// and rename.
unsigned upperUnlessApi() { return cuv::apiClient() ? 0u : VBT_UPPER; }

// Builds in the session's buffer and sends; msg on a send failure.
template <class Build>
int buildAndSend(sess* s, unsigned msg, Build build) {
  uint32_t len = 0;
  // Building happens in the session's own send buffer, limited by its room. A failed build returns
  // here, so nothing is sent and msg is not used.
  int rc = build(cuv::buf(s), cuv::room(s), &len);
  if (rc != 0) return rc;
  return cuv::send(s, cuv::buf(s), msg);
}

// Keeps null apart from a text, so that vbwOptText can leave the field out. block does the same
// for raw bytes and ignores the length when the pointer is null.
vbText given(const char* text) { return text ? vbTextOf(text) : vbText{nullptr, 0}; }
vbText block(const void* p, uint32_t len) {
  return p ? vbText{static_cast<const char*>(p), len} : vbText{nullptr, 0};
}

}  // namespace

vbObjName cuSpecNames(const fileSpec* spec) {
  const fspecVerbOps* f = fspecVerbSeam();
  vbObjName n;
  n.hl = vbTextOf(f->specHl(spec));
  n.ll = vbTextOf(f->specLl(spec));
  // The delimiter comes from the specification and not from ll's first byte, because a query's ll
  // may lack it and vbwQueryNames then has to add it.
  n.delimiter = fspecSeam()->specDelimiter(spec);
  return n;
}

// Asks for upper case only when the specification has a directory type name and the client is not
// an API client. cuBackDel uses it as well as the queries.
unsigned cuQueryNameFlags(const fileSpec* spec) {
  if (!fspecVerbSeam()->isDirTypeName(spec) || cuv::apiClient()) return 0;
  return VBT_UPPER;
}

int cuBackActiveQry(sess* s, uint32_t fsID, uint8_t objType) {
  // A zero fsID is refused before the session's buffer is touched; the other operations make the
  // same test.
  if (!CU_CHECK(fsID != 0, "fsID != NULL_FSID")) return RC_BAD_ARGUMENT;
  vbBackActiveQry in{fsID, objType};
  return buildAndSend(s, 20082, [&](unsigned char* b, uint32_t n, uint32_t* l) {
    return vbBuildBackActiveQry(b, n, &in, l);
  });
}

int cuBackDel(sess* s, const fileSpec* spec, uint8_t objType, uint32_t copyGroup) {
  vbBackDel in{};
  in.fsID = fspecVerbSeam()->specFsId(spec);
  if (!CU_CHECK(in.fsID != 0, "fileSpec->fsID != NULL_FSID")) return RC_BAD_ARGUMENT;
  in.objType = objType;
  in.name = cuSpecNames(spec);
  in.copyGroup = copyGroup;
  TRACE(TR_VERBINFO, "cuBackDel: fsID: %lu, objType: %s, hl: '%s', ll: '%s'\n", (unsigned long)in.fsID,
        typeName(objType), fspecVerbSeam()->specHl(spec), fspecVerbSeam()->specLl(spec));
  return buildAndSend(s, 20083, [&](unsigned char* b, uint32_t n, uint32_t* l) {
    return vbBuildBackDel(b, n, &in, cuQueryNameFlags(spec), l);
  });
}

namespace {

int sendIns(sess* s, const fileSpec* spec, uint32_t fsID, uint8_t objType, uint32_t mgmtClass, uint32_t copyGroup,
            const char* owner, const void* attr, uint32_t attrLen, uint32_t sizeLow, uint32_t sizeHigh,
            uint8_t insertKind, const unsigned char* groupLeader, bool enhanced) {
  // The checks run in order and stop at the first id that is 0, before anything is built.
  if (!CU_CHECK(fsID != 0, "fsID != NULL_FSID") || !CU_CHECK(mgmtClass != 0, "mgmtClass != NULL_MGMTCLASS") ||
      !CU_CHECK(copyGroup != 0, "copyGroup != NULL_COPYGROUP"))
    return RC_BAD_ARGUMENT;
  vbBackIns in{};
  in.fsID = fsID;
  in.objType = objType;
  in.name = cuSpecNames(spec);
  in.copyGroup = copyGroup;
  in.mgmtClass = mgmtClass;
  in.owner = vbTextOf(owner);
  in.attr = block(attr, attrLen);
  in.sizeHigh = sizeHigh;
  in.sizeLow = sizeLow;
  in.insertKind = insertKind;
  in.groupLeader = groupLeader;
  TRACE(TR_VERBINFO, "%s: fsID: %lu, objType: %s, hl: '%s', ll: '%s', mgmtClass: %lu, copyGroup: %lu, %s\n",
        enhanced ? "cuBackInsEnhanced" : "cuBackIns", (unsigned long)fsID, typeName(objType),
        fspecVerbSeam()->specHl(spec), fspecVerbSeam()->specLl(spec), (unsigned long)mgmtClass,
        (unsigned long)copyGroup, insertKind == 2 ? "true" : "false");
  const int cp = cuv::cp(s);
  return buildAndSend(s, enhanced ? 20085 : 20084, [&](unsigned char* b, uint32_t n, uint32_t* l) {
    // Both forms pass name flags 0, so an inserted name keeps its case, while rebind and rename
    // may upper-case theirs.
    return enhanced ? vbBuildBackInsEnhanced(b, n, cp, &in, 0, l) : vbBuildBackIns(b, n, cp, &in, 0, l);
  });
}

}  // namespace

int cuBackIns(sess* s, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass, uint32_t copyGroup,
              const char* owner, const void* attr, uint32_t attrLen, uint32_t sizeLow, uint32_t sizeHigh,
              uint8_t insertKind) {
  return sendIns(s, spec, fspecVerbSeam()->specFsId(spec), objType, mgmtClass, copyGroup, owner, attr, attrLen,
                 sizeLow, sizeHigh, insertKind, nullptr, false);
}

int cuBackInsEnhanced(sess* s, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass, uint32_t copyGroup,
                      const char* owner, const void* attr, uint32_t attrLen, uint32_t sizeLow, uint32_t sizeHigh,
                      uint8_t insertKind, const unsigned char* groupLeader, const fileSpec* alt, int useAlt) {
  // A server without grouping gets a plain BackIns: the group leader is dropped, and the fsID is
  // the one in spec even if useAlt is set.
  if (!s->sessServerSupports(s, SRVCAP_GROUPING))
    return cuBackIns(s, spec, objType, mgmtClass, copyGroup, owner, attr, attrLen, sizeLow, sizeHigh, insertKind);
  // Only the fsID is taken from alt; the names still come from spec. useAlt with a null alt falls
  // back to spec.
  const uint32_t fsID = fspecVerbSeam()->specFsId(useAlt && alt ? alt : spec);
  return sendIns(s, spec, fsID, objType, mgmtClass, copyGroup, owner, attr, attrLen, sizeLow, sizeHigh, insertKind,
                 groupLeader, true);
}

int cuBackRebind(sess* s, const fileSpec* spec, uint8_t objType, uint32_t copyGroup, uint32_t newMgmtClass) {
  vbBackRebind in{};
  in.fsID = fspecVerbSeam()->specFsId(spec);
  // All three ids must be nonzero; the object type is passed on unchecked.
  if (!CU_CHECK(in.fsID != 0, "fileSpec->fsID != NULL_FSID") ||
      !CU_CHECK(newMgmtClass != 0, "newMgmtClass != NULL_MGMTCLASS") ||
      !CU_CHECK(copyGroup != 0, "copyGroup != NULL_COPYGROUP"))
    return RC_BAD_ARGUMENT;
  in.objType = objType;
  in.name = cuSpecNames(spec);
  in.copyGroup = copyGroup;
  in.newMgmtClass = newMgmtClass;
  TRACE(TR_VERBINFO, "cuBackRebind: fsID: %lu, objType: %s, newMgmtClass: %lu\n", (unsigned long)in.fsID,
        typeName(objType), (unsigned long)newMgmtClass);
  return buildAndSend(s, 20086, [&](unsigned char* b, uint32_t n, uint32_t* l) {
    return vbBuildBackRebind(b, n, &in, upperUnlessApi(), l);
  });
}

int cuBackUpd(sess* s, const fileSpec* spec, uint8_t objType, uint32_t copyGroup, const char* owner,
              const void* attr, uint32_t attrLen, uint16_t selector) {
  vbBackUpd in{};
  in.fsID = fspecVerbSeam()->specFsId(spec);
  if (!CU_CHECK(in.fsID != 0, "fileSpec->fsID != NULL_FSID") ||
      !CU_CHECK(copyGroup != 0, "copyGroup != NULL_COPYGROUP"))
    return RC_BAD_ARGUMENT;
  in.objType = objType;
  in.name = cuSpecNames(spec);
  in.copyGroup = copyGroup;
  in.selector = selector;
  // A null owner or attr means that field is not part of the update, which the trace below shows
  // by leaving out its "UPDATING".
  in.owner = given(owner);
  in.attr = block(attr, attrLen);
  TRACE(TR_VERBINFO, "cuBackUpd: fsID: %lu, objType: %s, selector: %u%s%s\n", (unsigned long)in.fsID,
        typeName(objType), selector, owner ? ", owner UPDATING" : "", attr ? ", attributes UPDATING" : "");
  const int cp = cuv::cp(s);
  return buildAndSend(s, 20087, [&](unsigned char* b, uint32_t n, uint32_t* l) {
    return vbBuildBackUpd(b, n, cp, &in, 0, l);
  });
}

int cuBackRename(sess* s, uint32_t fsID, uint8_t objType, const char* oldHl, const char* oldLl, const char* newHl,
                 const char* newLl) {
  if (!CU_CHECK(fsID != 0, "fsID != NULL_FSID")) return RC_BAD_ARGUMENT;
  nlsStrTable* st = nlGetStrTable();
  auto same = [&](const char* a, const char* b) { return st->strCmp(a ? a : "", b ? b : "") == 0; };
  // A rename to the same name succeeds without sending anything. Null and empty names count as
  // equal.
  if (same(oldHl, newHl) && same(oldLl, newLl)) return 0;
  vbBackRename in{};
  in.fsID = fsID;
  in.objType = objType;
  // Both pairs use the delimiter the old low-level name begins with.
  const char delimiter = oldLl && *oldLl ? oldLl[0] : '\\';
  in.oldName = vbObjName{vbTextOf(oldHl), vbTextOf(oldLl), delimiter};
  // The new name is held to the old one's delimiter: for a shifting type, old ll "/a" with new ll
  // "\b" makes vbwObjNames fail, and nothing is sent. An empty old ll fails for such a type too.
  in.newName = vbObjName{vbTextOf(newHl), vbTextOf(newLl), delimiter};
  TRACE(TR_VERBINFO, "cuBackRename: fsID: %lu, objType: %s\n", (unsigned long)fsID, typeName(objType));
  TRACE(TR_VERBINFO, "              old: '%s%s'\n              new: '%s%s'\n", oldHl ? oldHl : "",
        oldLl ? oldLl : "", newHl ? newHl : "", newLl ? newLl : "");
  uint32_t len = 0;
  int rc = vbBuildBackRename(cuv::buf(s), cuv::room(s), &in, upperUnlessApi(), &len);
  if (rc != 0) return rc;
  // Sends directly instead of through buildAndSend, so a send failure is logged here and has no
  // message number.
  rc = s->sessSendVerb(s, cuv::buf(s));
  if (rc != 0) TRACE_LOG_ERROR(TR_VERBINFO, "cuBackRename: Received rc: %d trying to send BackRename verb\n", rc);
  return rc;
}

namespace {

int sendQry(sess* s, const char* node, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass, uint32_t copyGroup,
            const char* owner, uint8_t selector, uint8_t ordering, const DateTime* pitDate, uint32_t versionLow,
            uint32_t versionHigh, bool enh3) {
  vbBackQry in{};
  in.node = vbTextOf(node);
  in.fsID = fspecVerbSeam()->specFsId(spec);
  if (!CU_CHECK(in.fsID != 0, "fileSpec->fsID != NULL_FSID")) return RC_BAD_ARGUMENT;
  in.objType = objType;
  in.name = cuSpecNames(spec);
  in.copyGroup = copyGroup;
  in.mgmtClass = mgmtClass;
  in.owner = vbTextOf(owner);
  in.selector = selector;
  in.ordering = ordering;
  // With no date the minimum is stored, which dateGiven recognises, so the caller's selector stays
  // in force.
  if (pitDate) in.pitDate = *pitDate;
  else dateSetMin(&in.pitDate);
  in.versionHigh = versionHigh;
  in.versionLow = versionLow;
  if (TRACE_ON(TR_VERBINFO)) {
    // Shows the selector as the caller gave it, even where a date will make buildQry send
    // BACKQRY_PIT.
    char sel = selector == BACKQRY_ACTIVE ? 'A' : selector == BACKQRY_INACTIVE ? 'I' : '*';
    TRACE(TR_VERBINFO, "cuBackQryEnh: (%c), fsID: %lu, hl: '%s', ll: '%s'\n", sel, (unsigned long)in.fsID,
          fspecVerbSeam()->specHl(spec), fspecVerbSeam()->specLl(spec));
    TRACE(TR_VERBINFO, "              objType: %s, node: '%s', owner: %s\n", typeName(objType), node ? node : "",
          owner ? owner : "");
    TRACE(TR_VERBINFO, "              mgmtClass: %lu, copyGroup: %lu, ordering: %s\n", (unsigned long)mgmtClass,
          (unsigned long)copyGroup, ordering == 1 ? "true" : "false");
    if (enh3) TRACE(TR_VERBINFO, "              versId: %d.%d\n", (int)versionHigh, (int)versionLow);
  }
  const int cp = cuv::cp(s);
  const unsigned flags = cuQueryNameFlags(spec);
  return buildAndSend(s, enh3 ? 20089 : 20088, [&](unsigned char* b, uint32_t n, uint32_t* l) {
    return enh3 ? vbBuildBackQryEnhanced3(b, n, cp, &in, flags, l) : vbBuildBackQry(b, n, cp, &in, flags, l);
  });
}

}  // namespace

int cuBackQry(sess* s, const char* node, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass,
              uint32_t copyGroup, const char* owner, uint8_t selector, uint8_t ordering, const DateTime* pitDate) {
  // The short layout has no version fields, so the zeros are not sent.
  return sendQry(s, node, spec, objType, mgmtClass, copyGroup, owner, selector, ordering, pitDate, 0, 0, false);
}

int cuBackQryEnh(sess* s, const char* node, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass,
                 uint32_t copyGroup, const char* owner, uint8_t selector, uint8_t ordering, const DateTime* pitDate,
                 uint32_t versionLow, uint32_t versionHigh) {
  // Without grouping support the query falls back to BackQry, and the two version numbers are
  // silently left out.
  const bool enh3 = s->sessServerSupports(s, SRVCAP_GROUPING) != 0;
  return sendQry(s, node, spec, objType, mgmtClass, copyGroup, owner, selector, ordering, pitDate, versionLow,
                 versionHigh, enh3);
}

int cuPITReconQry(sess* s, const char* node, uint32_t fsID, uint8_t objType, uint8_t selector, const DateTime* date1,
                  const DateTime* date2) {
  if (!CU_CHECK(fsID != 0, "fsID != NULL_FSID")) return RC_BAD_ARGUMENT;
  vbPITReconQry in{};
  in.node = vbTextOf(node);
  in.fsID = fsID;
  in.objType = objType;
  in.selector = selector;
  // A null date keeps the value from in{}; dateSetMin is not called here as it is in sendQry.
  if (date1) in.date1 = *date1;
  if (date2) in.date2 = *date2;
  const int cp = cuv::cp(s);
  return buildAndSend(s, 20090, [&](unsigned char* b, uint32_t n, uint32_t* l) {
    return vbBuildPITReconQry(b, n, cp, &in, l);
  });
}

int cuGroupHandler(sess* s, uint16_t action, uint8_t groupType) {
  // Arguments are checked before the server's abilities, so a bad action gives RC_BAD_ARGUMENT on
  // any server. The range also bounds the index into kActions below.
  if (action < GROUP_BEGIN || action > GROUP_CLOSE || groupType != GROUP_TYPE_PEER) return RC_BAD_ARGUMENT;
  // No older verb can replace this one, so the caller gets an error, where cuBackInsEnhanced falls
  // back to a plain insert.
  if (!s->sessServerSupports(s, SRVCAP_GROUPING)) {
    TRACE(TR_VERBINFO, "cuGroupHandler: server downlevel.\n");
    return RC_SERVER_DOWNLEVEL;
  }
  // The empty first entry lets action serve as the index without subtracting one.
  static const char* const kActions[] = {"", "BEGIN", "OPEN", "CLOSE"};
  TRACE(TR_VERBINFO, "cuGroupHandler: action: %s, type: PEER\n", kActions[action]);
  vbGroupHandler in{action, groupType};
  uint32_t len = 0;
  int rc = vbBuildGroupHandler(cuv::buf(s), cuv::room(s), &in, &len);
  if (rc == 0) rc = s->sessSendVerb(s, cuv::buf(s));
  // Reached after a failed build as well as a failed send, so the trace covers both.
  if (rc != 0) TRACE(TR_VERBINFO, "Received rc: %d trying to send VB_GroupHandler\n", rc);
  return rc;
}
