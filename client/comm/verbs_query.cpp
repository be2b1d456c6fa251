// The query answers: codec, the server's attribute record, and the
// client's readers.
#include "verbs_query.h"
#include <cstring>
#include "fioattrib.h"
#include "fspecseam.h"
#include "nlsstr.h"
#include "optblock.h"
#include "psconsole.h"
#include "sess.h"
#include "trace.h"
#include "verbs_cu.h"
#include "verbs_backup.h"
#include "verbs_txn.h"

namespace {

// Turns the server's answers about backed-up and archived objects into the names, attributes and
// facts a client works with. One table of offsets describes the answer verbs, and builder and
// reader both go by it. The client's three entry points share a loop that receives a verb, ends on
// EndTxn, checks that the verb suits the query, copies the names and decodes the attribute record
// inside it. An object that cannot be handed on is skipped and the next verb is received, so one
// call may use up several verbs. Texts of a decoded answer point into the session's verb buffer
// and are used before the next receive.
constexpr int kBad = RC_INVALID_SESS_STATE;
constexpr int kNone = -1;

// Where each answer keeps its fields (offsets as the layouts give them;
// kNone for a field the answer does not carry).  orderWords is 2 for the
// answers that carry restore-order words 4 and 5 only.
struct AnswerLayout {
  // data is both the length of the fixed part and the place where the text data starts. hl, ll,
  // traced, attr, desc and baseAttr are the places of references into that data; the other offsets
  // hold the value itself.
  uint32_t code, data;
  int fsID, objType, hl, ll, copyGroup, mgmtClass, traced, idHigh, idLow, order, orderWords, media, state, insDate,
      expDate, tracedByte, attr, desc, delta, baseHigh, baseLow, baseOrder, baseAttr;
};

// The values follow the member order of AnswerLayout, and a misplaced one shifts those after it.
// As a check, order at 37 with 2 words ends at 45, where media stands in the first row; with 5
// words it ends at 57.
constexpr AnswerLayout kLayouts[] = {
    // code                        data  fs type  hl  ll  cg  mc  txt  idH idL ord n  med st  ins exp  tb  attr desc dlt bH  bL  bOrd bAttr
    {VB_BackQryResp, 66,            4,   8,   9, 13, 17, 21, 25,  29, 33, 37, 2, 45, 46, 47, 54,  61, 62, kNone, kNone, kNone, kNone, kNone, kNone},
    {VB_BackQryRespEnhanced2, 94,   4,   8,   9, 13, 17, 21, 25,  29, 33, 37, 5, 57, 58, 59, 66,  73, 74, kNone, kNone, kNone, kNone, kNone, kNone},
    {VB_BackQryRespEnhanced3, 131,  4,   8,   9, 13, 17, 21, 25,  29, 33, 37, 5, 57, 58, 59, 66,  73, 74, kNone, 78, 79, 83, 87, 107},
    {VB_BackActiveQryResp, 36, kNone, kNone, 4, 8, 12, 16, 20, kNone, kNone, kNone, 0, kNone, kNone, 24, kNone, 31, 32, kNone, kNone, kNone, kNone, kNone, kNone},
    {VB_ArchQryResp, 69,            4,   8,   9, 13, 17, 21, kNone, 29, 33, 37, 2, 45, kNone, 46, 53, 64, 65, 60, kNone, kNone, kNone, kNone, kNone},
    {VB_ArchQryRespEnhanced2, 97,   4,   8,   9, 13, 17, 21, 25,  29, 33, 37, 5, 57, kNone, 58, 65, 76, 77, 72, kNone, kNone, kNone, kNone, kNone},
    {VB_PITReconQryResp, 61,    kNone, kNone, 5,  9, kNone, kNone, kNone, 13, 17, 21, 5, kNone, 4, kNone, kNone, kNone, 41, kNone, kNone, kNone, kNone, kNone, kNone},
    {VB_PITReconQryRespEnh, 99, kNone, 45,    5,  9, kNone, kNone, kNone, 13, 17, 21, 5, kNone, 4, kNone, kNone, kNone, 41, kNone, 46, 47, 51, 55, 75},
};

// A null result means the code is no object answer; builder and reader both refuse it on that
// ground.
const AnswerLayout* layoutOf(uint32_t code) {
  for (const AnswerLayout& l : kLayouts)
    if (l.code == code) return &l;
  return nullptr;
}

// The flag alone is not enough: the layout must carry it and the object must be of type 9. For
// other objects the base fields are left unread.
bool deltaOf(const AnswerLayout& l, uint8_t deltaFlag, uint8_t objType) {
  return l.delta != kNone && deltaFlag == 1 && objType == 9;
}

// The struct is copied as it lies in memory, so its size is part of the layout: insDate at 47 and
// expDate at 54 leave exactly 7 bytes.
void putDate(unsigned char* at, const DateTime& d) { std::memcpy(at, &d, sizeof d); }

}  // namespace

bool vbIsBackAnswer(uint32_t code) {
  return code == VB_BackQryResp || code == VB_BackQryRespEnhanced2 || code == VB_BackQryRespEnhanced3 ||
         code == VB_BackActiveQryResp;
}
bool vbIsArchAnswer(uint32_t code) { return code == VB_ArchQryResp || code == VB_ArchQryRespEnhanced2; }
bool vbIsPITAnswer(uint32_t code) { return code == VB_PITReconQryResp || code == VB_PITReconQryRespEnh; }

// Goes by a.code, which vbReadObjAnswer sets; an answer filled in by hand needs its code too.
bool vbAnswerIsDelta(const vbObjAnswer& a) {
  const AnswerLayout* l = layoutOf(a.code);
  return l && deltaOf(*l, a.deltaFlag, a.objType);
}

int vbBuildObjAnswer(unsigned char* buf, uint32_t capacity, int codePageType, uint32_t code, const vbObjAnswer* in,
                     uint32_t* length) {
  if (length) *length = 0;
  const AnswerLayout* l = layoutOf(code);
  // ll must not be empty, because its first byte is taken as the delimiter below.
  if (!l || in->ll.len == 0) return kBad;
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, l->data, codePageType) == 0) {
    // The helpers pass over a field the layout lacks, so the same run of stores serves every row
    // of the table.
    auto u8 = [&](int at, uint8_t v) { if (at != kNone) buf[at] = v; };
    auto u32 = [&](int at, uint32_t v) { if (at != kNone) SetFour(buf + at, v); };
    auto date = [&](int at, const DateTime& d) { if (at != kNone) putDate(buf + at, d); };
    u32(l->fsID, in->fsID);
    u8(l->objType, in->objType);
    u32(l->copyGroup, in->copyGroup);
    u32(l->mgmtClass, in->mgmtClass);
    u32(l->idHigh, in->idHigh);
    u32(l->idLow, in->idLow);
    // Two-word layouts carry the last two of the five words: with orderWords 2, order[3] goes to
    // 37 and order[4] to 41. With 5 the index starts at 0.
    if (l->order != kNone)
      for (int i = 0; i < l->orderWords; ++i) SetFour(buf + l->order + 4 * i, in->order[5 - l->orderWords + i]);
    u8(l->media, in->mediaClass);
    u8(l->state, in->versionState);
    date(l->insDate, in->insDate);
    date(l->expDate, in->expDate);
    u8(l->tracedByte, in->tracedByte);
    u8(l->delta, in->deltaFlag);
    // The base fields are written whatever deltaFlag says; the reader decides whether they count.
    u32(l->baseHigh, in->baseIdHigh);
    u32(l->baseLow, in->baseIdLow);
    if (l->baseOrder != kNone)
      for (int i = 0; i < 5; ++i) SetFour(buf + l->baseOrder + 4 * i, in->baseOrder[i]);
  }
  // Answers always move ll's delimiter to hl, whatever the object type.
  vbObjName n{in->hl, in->ll, in->ll.ptr[0]};
  vbwObjNames(&w, (uint32_t)l->hl, (uint32_t)l->ll, 1, n, 0);
  if (l->traced != kNone) vbwText(&w, (uint32_t)l->traced, in->tracedText.ptr, in->tracedText.len, VBT_CONVERT);
  if (l->desc != kNone) vbwText(&w, (uint32_t)l->desc, in->description.ptr, in->description.len, 0);
  // Texts are laid into the data in the order of these calls: names, traced text, description,
  // attributes, base attributes. Attribute records are binary and must go without conversion.
  vbwText(&w, (uint32_t)l->attr, in->attr.ptr, in->attr.len, 0);
  if (l->baseAttr != kNone) vbwText(&w, (uint32_t)l->baseAttr, in->baseAttr.ptr, in->baseAttr.len, 0);
  return vbwFinish(&w, code, length);
}

int vbReadObjAnswer(const void* verb, size_t avail, vbObjAnswer* out) {
  *out = vbObjAnswer{};
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0) return kBad;
  const AnswerLayout* l = layoutOf(r.code);
  // The whole fixed part must be there before the fields are read. A later failure leaves out
  // partly filled, so callers have to go by the return code.
  if (!l || vbrNeed(&r, l->data) != 0) return kBad;
  out->code = r.code;
  // A field the layout lacks reads as 0. An answer without an object type therefore has objType 0
  // and can never count as a delta.
  auto u8 = [&](int at) -> uint8_t { return at == kNone ? 0 : vbrU8(&r, (uint32_t)at); };
  auto u32 = [&](int at) -> uint32_t { return at == kNone ? 0 : vbrU32(&r, (uint32_t)at); };
  auto date = [&](int at, DateTime* d) {
    if (at != kNone) vbrDate(&r, (uint32_t)at, d);
  };
  out->fsID = u32(l->fsID);
  out->objType = u8(l->objType);
  out->copyGroup = u32(l->copyGroup);
  out->mgmtClass = u32(l->mgmtClass);
  out->idHigh = u32(l->idHigh);
  out->idLow = u32(l->idLow);
  // For two-word layouts the words land in order[3] and order[4], and order[0] to order[2] stay 0.
  if (l->order != kNone)
    for (int i = 0; i < l->orderWords; ++i) out->order[5 - l->orderWords + i] = vbrU32(&r, (uint32_t)(l->order + 4 * i));
  out->mediaClass = u8(l->media);
  out->versionState = u8(l->state);
  date(l->insDate, &out->insDate);
  date(l->expDate, &out->expDate);
  out->tracedByte = u8(l->tracedByte);
  out->deltaFlag = u8(l->delta);
  if (vbrObjName(&r, (uint32_t)l->hl, (uint32_t)l->ll, l->data, 1, &out->hl, &out->ll) != 0) return kBad;
  if (l->traced != kNone && vbrText(&r, (uint32_t)l->traced, l->data, &out->tracedText) != 0) return kBad;
  if (l->desc != kNone && vbrText(&r, (uint32_t)l->desc, l->data, &out->description) != 0) return kBad;
  if (vbrText(&r, (uint32_t)l->attr, l->data, &out->attr) != 0) return kBad;
  // Comes after deltaFlag and objType have been read, as both decide it. For other objects the
  // base fields stay zero even if the verb has bytes there.
  if (deltaOf(*l, out->deltaFlag, out->objType)) {
    out->baseIdHigh = u32(l->baseHigh);
    out->baseIdLow = u32(l->baseLow);
    for (int i = 0; i < 5; ++i) out->baseOrder[i] = vbrU32(&r, (uint32_t)(l->baseOrder + 4 * i));
    if (vbrText(&r, (uint32_t)l->baseAttr, l->data, &out->baseAttr) != 0) return kBad;
  }
  return 0;
}

// ---- the server's attribute record ----

namespace {

// The two case masks from at on: a length byte and the hl mask, a length
// byte and the ll mask.  Nothing left: no masks.
int parseMasks(const unsigned char* rec, uint32_t recLen, uint32_t at, srvAttribLayout* out) {
  out->hasMasks = false;
  out->hasLlAlt = false;
  // The record ends with the dependent part, which is valid and means no case information.
  if (at == recLen) return 0;
  if ((uint64_t)at + 1 > recLen) return RC_UNKNOWN_LAYOUT;
  uint32_t hlLen = rec[at];
  uint64_t llAt = (uint64_t)at + 1 + hlLen;
  if (llAt >= recLen) return RC_UNKNOWN_LAYOUT;  // every name has a mask of a byte at least
  out->hasMasks = true;
  out->hlMaskAt = at + 1;
  out->hlMaskLen = hlLen;
  // First reading: the ll mask has no length byte and takes the rest of the record. With at = 20,
  // recLen = 25 and rec[20] = 1, the hl mask is byte 21 and the ll mask bytes 22 to 24.
  out->llMaskAt = (uint32_t)llAt;
  out->llMaskLen = recLen - (uint32_t)llAt;
  // Second reading: the byte at llAt is a length that fills the record exactly. In the same record
  // rec[22] = 2 gives 22 + 1 + 2 = 25, so bytes 23 and 24 may be the mask. Both readings are kept,
  // because the choice needs the name.
  if (llAt < recLen && llAt + 1 + rec[llAt] == recLen) {
    out->hasLlAlt = true;
    out->llAltAt = (uint32_t)llAt + 1;
    out->llAltLen = rec[llAt];
  }
  return 0;
}

// Whether a mask of n bytes can be the case mask of a name with this many
// letters: one byte all upper or all lower (or mixed for up to five
// letters), or the mixed mask's own length.
bool maskFits(const unsigned char* mask, uint32_t n, uint32_t letters, bool multiByte) {
  if (n == 0) return true;
  // Two marker bits and one bit per letter: 5 letters give 1 + 7/8 = 1 byte, 6 give 1 + 8/8 = 2,
  // 14 give 3.
  const uint32_t mixedLen = 1 + (letters + 2) / 8;
  const unsigned marker = mask[0] & 3u;
  // Markers 0 and 2 stand for a name in a single case and need one byte. With multi-byte
  // characters in the name this short form is not accepted as a fit.
  if (n == 1 && !multiByte && (marker == 0 || marker == 2)) return true;
  return n == mixedLen && marker == 1;
}

}  // namespace

int cuParseSrvAttrib(const unsigned char* rec, uint32_t recLen, int clientType, srvAttribLayout* out) {
  *out = srvAttribLayout{};
  if (!rec || recLen == 0) return RC_UNKNOWN_LAYOUT;
  // The first byte selects the layout: 5 and 6 the new one, 1 and 2 the old one; others are
  // refused.
  const uint8_t platform = rec[0];
  out->platform = platform;
  if (platform == 5 || platform == 6) {
    if (recLen < SRVATTR_NEW_MIN) return RC_UNKNOWN_LAYOUT;
    const uint8_t version = rec[7];
    if (!(version == 1 || (version == 2 && clientType != ctGUIBackup))) return RC_UNKNOWN_LAYOUT;
    out->newLayout = true;
    // In the new layout the record itself says where its dependent part begins, so that offset is
    // checked against the fixed fields before it and, with the length, against the record's end.
    out->depAt = rec[2];
    out->depLen = GetTwo(rec + 3);
    if (out->depAt < SRVATTR_NEW_MIN || (uint64_t)out->depAt + out->depLen > recLen) return RC_UNKNOWN_LAYOUT;
    out->attribType = rec[5];
    out->fsType = rec[6];
    out->version = version;
    out->size = Make64(GetFour(rec + 8), GetFour(rec + 12));
    out->objType = GetTwo(rec + 16);
    out->flags = rec[18];
    // The masks start right behind the dependent part and run to the end of the record, so recLen
    // must be the record's exact length.
    return parseMasks(rec, recLen, out->depAt + out->depLen, out);
  }
  if (platform == 1 || platform == 2) {
    if (recLen < SRVATTR_OLD_MIN) return RC_UNKNOWN_LAYOUT;
    out->depAt = SRVATTR_OLD_MIN;
    out->depLen = rec[1];
    if ((uint64_t)out->depAt + out->depLen > recLen) return RC_UNKNOWN_LAYOUT;
    out->attribType = rec[2];
    out->fsType = rec[3];
    out->version = 1;
    out->size = GetFour(rec + 4);
    out->objType = GetTwo(rec + 8);
    // Old records of platform 1 are not searched for masks; bytes after their dependent part are
    // ignored and hasMasks stays false.
    if (platform == 2) return parseMasks(rec, recLen, out->depAt + out->depLen, out);
    return 0;
  }
  return RC_UNKNOWN_LAYOUT;
}

void cuTransSrvAttrib(const unsigned char* rec, fioAttrib* attr, const unsigned char* dep, uint32_t depLen) {
  fspecVerbSeam()->transSrvAttribDep(rec, attr, dep, depLen);
}

int cuGetObjAttribs(fioAttrib* attr, const unsigned char* rec, uint32_t recLen) {
  srvAttribLayout l;
  // Parsed into a local layout first, so a record that is refused leaves attr untouched.
  if (cuParseSrvAttrib(rec, recLen, cuv::clientType(), &l) != 0) return RC_UNKNOWN_LAYOUT;
  attr->attribType = l.attribType;
  attr->fsType = l.fsType;
  attr->version = l.version;
  attr->size = l.size;
  attr->objType = l.objType;
  // Server bits from an earlier record must go first, because the new ones are only OR-ed in.
  attr->flags &= ~FIO_FLAG_SERVER_MASK;
  if (l.newLayout) {
    attr->flags |= ((uint32_t)l.flags & 0x3Fu) << FIO_FLAG_SERVER_SHIFT;
  } else {
    attr->flags |= FIO_FLAG_OLD_FORMAT;
  }
  const unsigned char* dep = rec + l.depAt;
  if (l.attribType == FIO_ATTRIB_TYPE_LOCAL) {
    cuTransSrvAttrib(rec, attr, dep, l.depLen);
  } else {
    // The 64-bit size is passed as low half, then high half: 0x100000002 goes as 2 and 1.
    fspecVerbSeam()->buildSrvAttribDep(attr->dep, dep, l.depLen, (uint32_t)l.size, (uint32_t)(l.size >> 32),
                                       l.attribType, l.platform);
  }
  return 0;
}

void cuGetAttrNames(const unsigned char* rec, uint32_t recLen, char* hl, size_t hlSize, char* ll, size_t llSize,
                    int attribType) {
  // Names of this type are upper-cased as a whole, and the record is not looked at.
  if (attribType == 14) {
    nlsStrTable* st = nlGetStrTable();
    if (hl && hlSize) st->strUpr(hl);
    if (ll && llSize) st->strUpr(ll);
    return;
  }
  srvAttribLayout l;
  // Without masks, or with a record that cannot be parsed, the names stay as they came.
  if (cuParseSrvAttrib(rec, recLen, cuv::clientType(), &l) != 0 || !l.hasMasks) return;
  if (hl && hlSize) fspecVerbSeam()->applyCaseMask(hl, rec + l.hlMaskAt, l.hlMaskLen);
  if (ll && llSize) {
    uint32_t at = l.llMaskAt, len = l.llMaskLen;
    if (l.hasLlAlt) {
      // Both readings fit the record: the name's letters decide.
      nlsStrTable* st = nlGetStrTable();
      uint32_t letters = 0;
      bool multiByte = false;
      for (const char* p = ll; *p;) {
        // Counts the single-byte letters that have a case, the number the mask's length depends
        // on. A longer character is stepped over whole, and a length of 0 or less counts as one
        // byte so that the loop moves on.
        int n = st->strCharLen(p);
        if (n != 1) {
          multiByte = true;
          p += n > 0 ? n : 1;
          continue;
        }
        unsigned c = (unsigned char)*p++;
        if (st->isLower(c) || st->isUpper(c)) ++letters;
      }
      // The length-byte reading wins only if the first does not fit and it does; otherwise the
      // first stands. For "ReadMe", six letters, a mixed mask has 2 bytes: a rest of 3 bytes
      // starting with 2 fails the first reading, and the 2 bytes behind it fit if their marker is
      // 1.
      if (!maskFits(rec + at, len, letters, multiByte) && maskFits(rec + l.llAltAt, l.llAltLen, letters, multiByte)) {
        at = l.llAltAt;
        len = l.llAltLen;
      }
    }
    fspecVerbSeam()->applyCaseMask(ll, rec + at, len);
  }
}

const char* cuMediaClassName(uint8_t mediaClass) {
  // The whole byte must match, so 0x11 is "UNKNOWN". So is the 0 read from an answer that carries
  // no media class.
  switch (mediaClass) {
    case 0x10: return "fixed";
    case 0x20: return "library";
    case 0x30: return "network";
    case 0x40: return "shelf";
    case 0x50: return "offsite";
    case 0xF0: return "unavailable";
    default: return "UNKNOWN";
  }
}

// ==== the client's readers ====

namespace {

// One lookup for the whole process. While it is null, mgmtClass is 0 and the caller has just the
// class id to go by.
cuMgmtClassLookupFn gLookup = nullptr;

// The values index kMsgs, so both must keep the same order.
enum Kind { kBack, kArch, kPIT };

struct ReaderMsgs {
  const char* name;
  unsigned aborted, unexpected, undecoded;
};
const ReaderMsgs kMsgs[] = {
    {"cuBackQryResp", 20731, 20732, 20727},
    {"cuArchQryResp", 20725, 20726, 20721},
    {"cuPITReconQryResp", 20731, 20732, 20729},
};

bool expected(Kind k, uint32_t code) {
  return k == kBack ? vbIsBackAnswer(code) : k == kArch ? vbIsArchAnswer(code) : vbIsPITAnswer(code);
}

// Names travel without conversion; one that does not fit or holds a NUL is
// not handed on.
bool copyName(const vbText& t, char* out, size_t size) {
  // The terminator needs a byte of its own: a name of 8 bytes needs a buffer of 9. An embedded NUL
  // would silently shorten the name to that of another object, so such a name is refused.
  if (!out || (uint64_t)t.len + 1 > size || std::memchr(t.ptr, 0, t.len)) return false;
  std::memcpy(out, t.ptr, t.len);
  out[t.len] = '\0';
  return true;
}

void fillOrder(restOrder* o, const uint32_t w[5]) { SetRestOrder(o, w[0], w[1], w[2], w[3], w[4]); }

void traceAnswer(const ReaderMsgs& m, const vbObjAnswer& a, const char* hl, const char* ll, const fioAttrib* attr) {
  // Leaves before the dates and the text are converted, as this runs for each object delivered.
  if (!TRACE_ON(TR_VERBINFO)) return;
  char ins[DT_DATE_TEXT_SIZE], insT[DT_TIME_TEXT_SIZE], exp[DT_DATE_TEXT_SIZE], expT[DT_TIME_TEXT_SIZE];
  dateToText(&a.insDate, ins, insT);
  dateToText(&a.expDate, exp, expT);
  char text[256];
  vbTextCopy(a.tracedText, CP_ASCII, text, sizeof text);
  const char* type = a.objType == 1 ? "FILE" : a.objType == 2 ? "DIR" : "AGGR";
  TRACE(TR_VERBINFO, "%s: fsID: %lu, hl: '%s', ll: '%s', type: %s\n", m.name, (unsigned long)a.fsID, hl, ll, type);
  TRACE(TR_VERBINFO, "   size: %llu, objType: %u, mgmtClass: %lu, copyGroup: %lu, inserted: %s %s\n",
        (unsigned long long)attr->size, attr->objType, (unsigned long)a.mgmtClass, (unsigned long)a.copyGroup, ins,
        insT);
  TRACE(TR_VERBINFO, "   text: '%s', %s, expires: %s %s, media: %s, objId: %lu.%lu, restOrder: %lu.%lu.%lu.%lu.%lu\n",
        text, a.tracedByte == 2 ? "true" : "false", exp, expT, cuMediaClassName(a.mediaClass),
        (unsigned long)a.idHigh, (unsigned long)a.idLow, (unsigned long)a.order[0], (unsigned long)a.order[1],
        (unsigned long)a.order[2], (unsigned long)a.order[3], (unsigned long)a.order[4]);
}

int readOne(sess* s, Kind kind, uint32_t* fsID, char* hl, size_t hlSize, char* ll, size_t llSize, fioAttrib* attr,
            fioAttrib* baseAttr, sAttr* facts, char* desc, size_t descSize, uint8_t* versionState) {
  const ReaderMsgs& m = kMsgs[kind];
  for (;;) {
    // Cleared on every pass, so nothing of a skipped object shows up in the next one or beside an
    // error code.
    if (attr) std::memset(attr, 0, sizeof *attr);
    if (baseAttr) std::memset(baseAttr, 0, sizeof *baseAttr);
    if (facts) std::memset(facts, 0, sizeof *facts);
    if (versionState) *versionState = 0;
    int rc = s->sessRecvVerb(s, cuv::buf(s));
    if (rc != 0) return rc;
    const uint32_t code = cuv::code(s);
    if (code == VB_EndTxn) {
      vbEndTxn e;
      if (vbReadEndTxn(cuv::buf(s), cuv::received(s), &e) != 0) return cuv::malformed(s, m.name);
      // A vote other than abort is the normal end of the answers. An abort without a reason is
      // handled apart, since its 0 would look like an object delivered; no match goes back without
      // a message.
      if (e.vote != TXN_VOTE_ABORT) return RC_FINISHED;
      if (e.reason == 0) return cuv::abortReason(s, e.reason, m.name);
      if (e.reason != RC_ABORT_NO_MATCH) cuv::logMsgInt(m.aborted, e.reason);
      return e.reason;
    }
    if (!expected(kind, code)) return cuv::outOfSequence(s, m.unexpected);
    vbObjAnswer a;
    if (vbReadObjAnswer(cuv::buf(s), cuv::received(s), &a) != 0) return cuv::malformed(s, m.name);
    // The active-backup and PIT layouts have no fsID, so for them the caller's value is left
    // alone.
    const bool carriesFs = code != VB_BackActiveQryResp && kind != kPIT;
    // Which outputs are needed depends on the verb, so they are checked after the receive. An
    // EndTxn is thus handled even when the outputs are null.
    if (!CU_CHECK(!carriesFs || fsID, "fsIDP != NULL") ||
        !CU_CHECK(code == VB_BackActiveQryResp || facts, "sAttrP != NULL") || !CU_CHECK(attr, "attribP != NULL"))
      return RC_BAD_ARGUMENT;
    // hl may already be overwritten when ll is refused, so the name buffers mean something only
    // after a return of 0.
    if (!copyName(a.hl, hl, hlSize) || !copyName(a.ll, ll, llSize)) {
      TRACE_LOG_ERROR(TR_VERBINFO, "%s: the name of an object of fsID %lu does not fit or holds a NUL; the object is skipped.\n",
                      m.name, (unsigned long)a.fsID);
      psVerbErrorHook();
      continue;
    }
    if (carriesFs) *fsID = a.fsID;
    if (code != VB_BackActiveQryResp) {
      facts->objId = Make64(a.idHigh, a.idLow);
      // Archive answers carry no version state, so 1 is given for them.
      facts->versionState = kind == kArch ? 1 : a.versionState;
      facts->insDate = a.insDate;
      facts->expDate = a.expDate;
      facts->objType = a.objType;
      fillOrder(&facts->order, a.order);
      facts->deltaFlag = a.deltaFlag;
      if (vbAnswerIsDelta(a)) {
        facts->baseObjId = Make64(a.baseIdHigh, a.baseIdLow);
        fillOrder(&facts->baseOrder, a.baseOrder);
      }
    }
    // PIT answers carry neither management class, copy group nor insert date, and these stay zero
    // in attr.
    if (kind != kPIT) {
      attr->mgmtClass = gLookup ? gLookup(s, a.mgmtClass, kind == kArch) : 0;
      attr->mgmtClassId = a.mgmtClass;
      attr->copyGroupId = a.copyGroup;
      attr->insDate = a.insDate;
    }
    attr->flags = (attr->flags | FIO_FLAG_QUERIED) & ~0x0Cu;
    if (kind == kPIT) {
      if (versionState) *versionState = a.versionState;
      // A PIT answer in state 1 is delivered without its attribute record being decoded: size and
      // type in attr are 0, and no trace line is written. Callers have to look at versionState
      // before they use attr.
      if (a.versionState == 1) return 0;
    }
    auto undecoded = [&]() {
      traceLogErrorMsg(ORVA_FILE, __LINE__, TR_VERBINFO, m.undecoded, a.fsID, hl, ll);
      psVerbErrorHook();
    };
    const auto* rec = reinterpret_cast<const unsigned char*>(a.attr.ptr);
    // The names and fsID already stand in the caller's buffers, which the message uses; the next
    // verb then overwrites them.
    if (cuGetObjAttribs(attr, rec, a.attr.len) != 0) {
      undecoded();
      continue;
    }
    if (vbAnswerIsDelta(a) && baseAttr) {
      // The base shares the object's class and copy group. The answer has no insert date for it,
      // so that is set to the minimum.
      if (code == VB_BackQryRespEnhanced3) {
        baseAttr->mgmtClass = attr->mgmtClass;
        baseAttr->mgmtClassId = attr->mgmtClassId;
        baseAttr->copyGroupId = attr->copyGroupId;
        dateSetMin(&baseAttr->insDate);
        baseAttr->flags = (baseAttr->flags | FIO_FLAG_QUERIED) & ~0x0Cu;
      }
      // A base record that cannot be decoded drops the whole object, even though its own
      // attributes were good.
      if (cuGetObjAttribs(baseAttr, reinterpret_cast<const unsigned char*>(a.baseAttr.ptr), a.baseAttr.len) != 0) {
        undecoded();
        continue;
      }
    }
    // Has to follow cuGetObjAttribs, which supplies attribType. PIT answers and API clients get
    // the names as they travelled.
    if (kind != kPIT && !cuv::apiClient()) cuGetAttrNames(rec, a.attr.len, hl, hlSize, ll, llSize, attr->attribType);
    if (kind == kArch && desc && descSize) vbTextCopy(a.description, CP_ASCII, desc, descSize);
    traceAnswer(m, a, hl, ll, attr);
    return 0;
  }
}

}  // namespace

void cuSetMgmtClassLookup(cuMgmtClassLookupFn fn) { gLookup = fn; }

int cuBackQryResp(sess* s, uint32_t* fsID, char* hl, size_t hlSize, char* ll, size_t llSize, fioAttrib* attr,
                  fioAttrib* baseAttr, sAttr* facts) {
  return readOne(s, kBack, fsID, hl, hlSize, ll, llSize, attr, baseAttr, facts, nullptr, 0, nullptr);
}

int cuArchQryResp(sess* s, uint32_t* fsID, char* hl, size_t hlSize, char* ll, size_t llSize, fioAttrib* attr,
                  sAttr* facts, char* desc, size_t descSize) {
  // readOne does not clear the description, so this keeps an old one from surviving an EndTxn or
  // an error.
  if (desc && descSize) desc[0] = '\0';
  return readOne(s, kArch, fsID, hl, hlSize, ll, llSize, attr, nullptr, facts, desc, descSize, nullptr);
}

int cuPITReconQryResp(sess* s, uint32_t* fsID, char* hl, size_t hlSize, char* ll, size_t llSize, fioAttrib* attr,
                      fioAttrib* baseAttr, sAttr* facts, uint8_t* versionState) {
  // Checked here because the check in readOne passes over this kind. It comes before the receive,
  // so a bad call uses up no verb.
  if (!CU_CHECK(fsID, "fsIDP != NULL")) return RC_BAD_ARGUMENT;
  return readOne(s, kPIT, fsID, hl, hlSize, ll, llSize, attr, baseAttr, facts, nullptr, 0, versionState);
}
