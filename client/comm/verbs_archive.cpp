// The archive verbs: codec and the client's operations.
#include "verbs_archive.h"
#include <cstring>
#include "byteorder.h"
#include "fspecseam.h"
#include "sess.h"
#include "trace.h"
#include "verbs_cu.h"

namespace {

// Puts archive requests into their wire layout, reads those layouts back, and sends the requests
// on a session. A client operation gathers its arguments in a vbArch struct whose texts still
// point at the caller's memory, traces them, and has buildAndSend run the matching builder on the
// session's verb buffer. Numbers go to fixed offsets and texts into a data area behind them, found
// through four-byte references of offset and length. The readers mirror the builders' offsets, so
// a layout change has to be made on both sides. ArchUpd is sent only after the server's level has
// been checked.
constexpr int kBad = RC_INVALID_SESS_STATE;

// Accepts only a verb with the wanted code that reaches fixedEnd. The readers fetch fixed offsets
// right afterwards, so fixedEnd must cover the last of them: ArchIns passes 47 and its highest
// field is byte 46.
int openExpect(vbReader* r, const void* verb, size_t avail, uint32_t code, uint32_t fixedEnd) {
  if (vbrOpen(r, verb, avail) != 0 || r->code != code) return kBad;
  return vbrNeed(r, fixedEnd);
}

// Copies the struct as it lies in memory, so DateTime's layout is the wire layout. ArchQry's four
// slots start at 34, 41, 48 and 55, so a struct of more than 7 bytes would run into the next
// field.
void putDate(unsigned char* at, const DateTime& d) { std::memcpy(at, &d, sizeof d); }

}  // namespace

// ---- ArchDel ----

int vbBuildArchDel(unsigned char* buf, uint32_t capacity, const vbArchDel* in, uint32_t* length) {
  vbWriter w;
  // There is no text in this verb, so the code page passed here has nothing to act on.
  if (vbwOpen(&w, buf, capacity, VB_ARCHDEL_LEN, CP_ASCII) == 0) {
    SetFour(buf + 4, in->idHigh);
    SetFour(buf + 8, in->idLow);
  }
  return vbwFinish(&w, VB_ArchDel, length);
}

int vbReadArchDel(const void* verb, size_t avail, vbArchDel* out) {
  *out = vbArchDel{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_ArchDel, VB_ARCHDEL_LEN) != 0) return kBad;
  out->idHigh = vbrU32(&r, 4);
  out->idLow = vbrU32(&r, 8);
  return 0;
}

// ---- ArchIns ----

int vbBuildArchIns(unsigned char* buf, uint32_t capacity, int codePageType, const vbArchIns* in, uint32_t* length) {
  vbWriter w;
  // Fixed fields are stored only when the writer opened, since buf may otherwise be too small for
  // them. The builder's result comes from vbwFinish alone.
  if (vbwOpen(&w, buf, capacity, VB_ARCHINS_DATA, codePageType) == 0) {
    SetFour(buf + 4, in->fsID);
    buf[8] = in->objType;
    SetFour(buf + 17, in->copyGroup);
    SetFour(buf + 21, in->mgmtClass);
    SetFour(buf + 37, in->sizeHigh);
    SetFour(buf + 41, in->sizeLow);
    buf[46] = in->insertKind;
  }
  // The names, owner, description and attributes land in the data area in call order. Names "\D"
  // and "\F" give the bytes "\D\F" with references (0,3) and (3,1), so the delimiter that begins
  // ll is counted with hl.
  vbwObjNames(&w, 9, 13, in->objType, in->name, 0);
  vbwText(&w, 25, in->owner.ptr, in->owner.len, VBT_CONVERT);
  // Flag 0 keeps the description's bytes as they are, while the owner above is converted to the
  // server's code page.
  vbwText(&w, 29, in->description.ptr, in->description.len, 0);
  vbwText(&w, 33, in->attr.ptr, in->attr.len, 0);
  return vbwFinish(&w, VB_ArchIns, length);
}

int vbReadArchIns(const void* verb, size_t avail, vbArchIns* out) {
  *out = vbArchIns{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_ArchIns, VB_ARCHINS_DATA) != 0) return kBad;
  out->fsID = vbrU32(&r, 4);
  out->objType = vbrU8(&r, 8);
  out->copyGroup = vbrU32(&r, 17);
  out->mgmtClass = vbrU32(&r, 21);
  out->sizeHigh = vbrU32(&r, 37);
  out->sizeLow = vbrU32(&r, 41);
  out->insertKind = vbrU8(&r, 46);
  // objType has to be read before this call, because the name reader takes it as an argument. The
  // texts it yields point into the verb, so they last only as long as that buffer.
  if (vbrObjName(&r, 9, 13, VB_ARCHINS_DATA, out->objType, &out->name.hl, &out->name.ll) != 0) return kBad;
  if (vbrText(&r, 25, VB_ARCHINS_DATA, &out->owner) != 0) return kBad;
  if (vbrText(&r, 29, VB_ARCHINS_DATA, &out->description) != 0) return kBad;
  return vbrText(&r, 33, VB_ARCHINS_DATA, &out->attr);
}

// ---- ArchQry ----

int vbBuildArchQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbArchQry* in,
                   unsigned nameFlags, uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_ARCHQRY_DATA, codePageType) == 0) {
    SetFour(buf + 8, in->fsID);
    buf[12] = in->objType;
    SetFour(buf + 21, in->copyGroup);
    SetFour(buf + 25, in->mgmtClass);
    buf[33] = in->flag;
    putDate(buf + 34, in->lower1);
    putDate(buf + 41, in->upper1);
    putDate(buf + 48, in->lower2);
    putDate(buf + 55, in->upper2);
  }
  // The node's reference sits at byte 4, ahead of fsID, and its text is the first in the data
  // area: node "n" is stored as "N" with reference (0,1).
  vbwText(&w, 4, in->node.ptr, in->node.len, VBT_UPPER | VBT_CONVERT);
  // Wildcards are always turned on for query names, and the caller's flags only add to that. A '*'
  // goes out as 0x18 and a '?' as 0x19.
  vbwQueryNames(&w, 13, 17, in->objType, in->name, nameFlags | VBT_WILDCARDS);
  vbwText(&w, 29, in->owner.ptr, in->owner.len, VBT_WILDCARDS | VBT_CONVERT);
  vbwText(&w, 62, in->description.ptr, in->description.len, VBT_WILDCARDS);
  return vbwFinish(&w, VB_ArchQry, length);
}

int vbReadArchQry(const void* verb, size_t avail, vbArchQry* out) {
  *out = vbArchQry{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_ArchQry, VB_ARCHQRY_DATA) != 0) return kBad;
  out->fsID = vbrU32(&r, 8);
  out->objType = vbrU8(&r, 12);
  out->copyGroup = vbrU32(&r, 21);
  out->mgmtClass = vbrU32(&r, 25);
  out->flag = vbrU8(&r, 33);
  vbrDate(&r, 34, &out->lower1);
  vbrDate(&r, 41, &out->upper1);
  vbrDate(&r, 48, &out->lower2);
  vbrDate(&r, 55, &out->upper2);
  if (vbrText(&r, 4, VB_ARCHQRY_DATA, &out->node) != 0) return kBad;
  if (vbrObjName(&r, 13, 17, VB_ARCHQRY_DATA, out->objType, &out->name.hl, &out->name.ll) != 0) return kBad;
  if (vbrText(&r, 29, VB_ARCHQRY_DATA, &out->owner) != 0) return kBad;
  return vbrText(&r, 62, VB_ARCHQRY_DATA, &out->description);
}

// ---- ArchUpd ----

int vbBuildArchUpd(unsigned char* buf, uint32_t capacity, int codePageType, const vbArchUpd* in, uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_ARCHUPD_DATA, codePageType) == 0) {
    SetFour(buf + 4, in->idHigh);
    SetFour(buf + 8, in->idLow);
    SetTwo(buf + 12, in->selector);
  }
  // An absent text leaves its four reference bytes zero, which the reader hands back as a null
  // pointer. That differs from ArchIns, where an empty text still gets a reference with the
  // current offset and length 0.
  vbwOptText(&w, 14, in->description, VBT_CONVERT);
  vbwOptText(&w, 18, in->attr, 0);
  // This text gets its wildcards but no code page conversion: on an EBCDIC session "A*" goes out
  // as 'A' and 0x18.
  vbwOptText(&w, 22, in->second, VBT_WILDCARDS);
  return vbwFinish(&w, VB_ArchUpd, length);
}

int vbReadArchUpd(const void* verb, size_t avail, vbArchUpd* out) {
  *out = vbArchUpd{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_ArchUpd, VB_ARCHUPD_DATA) != 0) return kBad;
  out->idHigh = vbrU32(&r, 4);
  out->idLow = vbrU32(&r, 8);
  out->selector = vbrU16(&r, 12);
  if (vbrOptText(&r, 14, VB_ARCHUPD_DATA, &out->description) != 0) return kBad;
  if (vbrOptText(&r, 18, VB_ARCHUPD_DATA, &out->attr) != 0) return kBad;
  return vbrOptText(&r, 22, VB_ARCHUPD_DATA, &out->second);
}

// ==== client operations ====

namespace {

// Runs the builder on the session's own verb buffer and sends the result. A builder error is
// returned before anything is sent. The length only satisfies the builder's signature and is not
// passed on, as send gets just the buffer.
template <class Build>
int buildAndSend(sess* s, unsigned msg, Build build) {
  uint32_t len = 0;
  int rc = build(cuv::buf(s), cuv::room(s), &len);
  if (rc != 0) return rc;
  return cuv::send(s, cuv::buf(s), msg);
}

void traceDate(const char* label, const DateTime& d) {
  char date[DT_DATE_TEXT_SIZE], time[DT_TIME_TEXT_SIZE];
  dateToText(&d, date, time);
  TRACE(TR_VERBINFO, "              %s: %s %s\n", label, date, time);
}

}  // namespace

int cuArchDel(sess* s, uint32_t idLow, uint32_t idHigh) {
  // The struct takes the high half first while the function takes the low half first. cuArchDel(s,
  // 2, 1) therefore puts 1 at byte 4 and 2 at byte 8.
  vbArchDel in{idHigh, idLow};
  TRACE(TR_VERBINFO, "cuArchDel: objId: %lu.%lu\n", (unsigned long)idHigh, (unsigned long)idLow);
  return buildAndSend(s, 20055, [&](unsigned char* b, uint32_t n, uint32_t* l) { return vbBuildArchDel(b, n, &in, l); });
}

int cuArchIns(sess* s, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass, uint32_t copyGroup,
              const char* owner, const char* description, const void* attr, uint32_t attrLen, uint32_t sizeLow,
              uint32_t sizeHigh, uint8_t insertKind) {
  vbArchIns in{};
  in.fsID = fspecVerbSeam()->specFsId(spec);
  // All three ids must be nonzero. The checks stop at the first that fails, and nothing has been
  // built or sent by then.
  if (!CU_CHECK(in.fsID != 0, "fileSpec->fsID != NULL_FSID") || !CU_CHECK(mgmtClass != 0, "mgmtClass != NULL_MGMTCLASS") ||
      !CU_CHECK(copyGroup != 0, "copyGroup != NULL_COPYGROUP"))
    return RC_BAD_ARGUMENT;
  in.objType = objType;
  in.name = cuSpecNames(spec);
  in.copyGroup = copyGroup;
  in.mgmtClass = mgmtClass;
  in.owner = vbTextOf(owner);
  in.description = vbTextOf(description);
  // Without a pointer the length is ignored, so a stray attrLen cannot describe bytes that do not
  // exist.
  in.attr = attr ? vbText{static_cast<const char*>(attr), attrLen} : vbText{nullptr, 0};
  in.sizeHigh = sizeHigh;
  in.sizeLow = sizeLow;
  in.insertKind = insertKind;
  TRACE(TR_VERBINFO, "cuArchIns: fsID: %lu, hl: '%s', ll: '%s', owner: '%s', description: '%s'\n",
        (unsigned long)in.fsID, fspecVerbSeam()->specHl(spec), fspecVerbSeam()->specLl(spec), owner ? owner : "",
        description ? description : "");
  TRACE(TR_VERBINFO, "              mgmtClass: %lu, copyGroup: %lu, %s\n", (unsigned long)mgmtClass,
        (unsigned long)copyGroup, insertKind == 2 ? "true" : "false");
  const int cp = cuv::cp(s);
  return buildAndSend(s, 20061, [&](unsigned char* b, uint32_t n, uint32_t* l) {
    return vbBuildArchIns(b, n, cp, &in, l);
  });
}

int cuArchQry(sess* s, const char* node, const fileSpec* spec, uint8_t objType, uint32_t mgmtClass,
              uint32_t copyGroup, const char* owner, uint8_t flag, const DateTime* lower1, const DateTime* upper1,
              const DateTime* lower2, const DateTime* upper2, const char* description) {
  vbArchQry in{};
  in.fsID = fspecVerbSeam()->specFsId(spec);
  // Only the file space is required here. A query may pass 0 for mgmtClass and copyGroup, which
  // cuArchIns refuses.
  if (!CU_CHECK(in.fsID != 0, "fileSpec->fsID != NULL_FSID")) return RC_BAD_ARGUMENT;
  in.node = vbTextOf(node);
  in.objType = objType;
  in.name = cuSpecNames(spec);
  in.copyGroup = copyGroup;
  in.mgmtClass = mgmtClass;
  in.owner = vbTextOf(owner);
  in.flag = flag;
  // A null bound leaves the value-initialised DateTime in place, and that is still written to the
  // verb.
  if (lower1) in.lower1 = *lower1;
  if (upper1) in.upper1 = *upper1;
  if (lower2) in.lower2 = *lower2;
  if (upper2) in.upper2 = *upper2;
  in.description = vbTextOf(description);
  // The test around the block saves formatting four dates when this trace is off, because
  // traceDate builds its text before it reaches TRACE.
  if (TRACE_ON(TR_VERBINFO)) {
    TRACE(TR_VERBINFO, "cuArchQry: fsID: %lu, hl: '%s', ll: '%s', owner: '%s', description: '%s'\n",
          (unsigned long)in.fsID, fspecVerbSeam()->specHl(spec), fspecVerbSeam()->specLl(spec), owner ? owner : "",
          description ? description : "");
    TRACE(TR_VERBINFO, "              mgmtClass: %lu, copyGroup: %lu, flag: %s\n", (unsigned long)mgmtClass,
          (unsigned long)copyGroup, flag == 1 ? "true" : "false");
    traceDate("from", in.lower1);
    traceDate("to", in.upper1);
    traceDate("from", in.lower2);
    traceDate("to", in.upper2);
  }
  const int cp = cuv::cp(s);
  const unsigned flags = cuQueryNameFlags(spec);
  return buildAndSend(s, 20063, [&](unsigned char* b, uint32_t n, uint32_t* l) {
    return vbBuildArchQry(b, n, cp, &in, flags, l);
  });
}

int cuServerTakesArchUpd(sess* s) {
  uint16_t v = 0, r = 0, l = 0, sl = 0;
  s->sessGetServerVersion(s, &v, &r, &l, &sl);
  // In order, so that a release or level of 10 and more counts as it is.
  const uint16_t have[4] = {v, r, l, sl};
  const uint16_t need[4] = {ARCHUPD_MIN_VERSION, ARCHUPD_MIN_RELEASE, ARCHUPD_MIN_LEVEL, ARCHUPD_MIN_SUBLEVEL};
  for (int i = 0; i < 4; ++i)
    if (have[i] != need[i]) return have[i] > need[i];
  return 1;
}

int cuArchUpd(sess* s, uint32_t idLow, uint32_t idHigh, const char* description, const void* attr,
              uint32_t attrLen, const char* second, uint16_t selector) {
  // This has to stay ahead of the build: on a refusal the verb buffer must be left untouched.
  if (!cuServerTakesArchUpd(s)) return RC_SERVER_DOWNLEVEL;
  vbArchUpd in{};
  in.idHigh = idHigh;
  in.idLow = idLow;
  in.selector = selector;
  // Null means absent here, and the null pointer carries that to vbwOptText.
  in.description = description ? vbTextOf(description) : vbText{nullptr, 0};
  in.attr = attr ? vbText{static_cast<const char*>(attr), attrLen} : vbText{nullptr, 0};
  in.second = second ? vbTextOf(second) : vbText{nullptr, 0};
  TRACE(TR_VERBINFO, "cuArchUpd: objId: %lu.%lu, selector: %u%s\n", (unsigned long)idHigh, (unsigned long)idLow,
        selector, attr ? ", attributes UPDATING" : "");
  const int cp = cuv::cp(s);
  return buildAndSend(s, 20099, [&](unsigned char* b, uint32_t n, uint32_t* l) {
    return vbBuildArchUpd(b, n, cp, &in, l);
  });
}
