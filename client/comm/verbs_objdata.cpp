// The verbs of an object's data.
#include "verbs_objdata.h"
#include <cstring>
#include "byteorder.h"
#include "verbs_txn.h"

namespace {

// The codec's one refusal code; the tests see it as 136. A null buffer, too little room, a foreign
// code and a short verb all give this value, so a caller cannot tell them apart.
constexpr int kBad = RC_INVALID_SESS_STATE;

// Starts a verb of fixed length. *length is cleared before the checks, so a refused build leaves 0
// there when length is given. The builders store their fields only after a 0 return, because only
// then is buf known to hold len bytes.
int fixedVerb(unsigned char* buf, uint32_t capacity, uint32_t code, uint32_t len, uint32_t* length) {
  if (length) *length = 0;
  if (!buf || capacity < len) return kBad;
  // Clears the whole verb, so bytes that no builder sets go out as zero and not as old buffer
  // content.
  std::memset(buf, 0, len);
  int rc = vbSetHeader(buf, code, len);
  if (rc == 0 && length) *length = len;
  return rc;
}

// Accepts a verb only if its header form, its code and its minimum length fit. The extended verbs
// must pass VERB_HDR_EXT. A verb longer than len passes, which the layouts with a data area behind
// the fixed part depend on.
int openFixed(vbReader* r, const void* verb, size_t avail, uint32_t code, uint32_t len,
              uint32_t layoutHdr = VERB_HDR_SHORT) {
  if (vbrOpen(r, verb, avail, layoutHdr) != 0 || r->code != code || vbrNeed(r, len) != 0) return kBad;
  return 0;
}

}  // namespace

int vbBuildBeginObjData(unsigned char* buf, uint32_t capacity, const vbObjDataId* in, uint32_t* length) {
  int rc = fixedVerb(buf, capacity, VB_BeginObjData, VB_BEGINOBJDATA_LEN, length);
  if (rc == 0) {
    SetFour(buf + 4, in->idHigh);
    SetFour(buf + 8, in->idLow);
  }
  return rc;
}

int vbReadBeginObjData(const void* verb, size_t avail, vbObjDataId* out) {
  vbReader r;
  if (openFixed(&r, verb, avail, VB_BeginObjData, VB_BEGINOBJDATA_LEN) != 0) return kBad;
  out->idHigh = vbrU32(&r, 4);
  out->idLow = vbrU32(&r, 8);
  return 0;
}

int vbBuildEndObjData(unsigned char* buf, uint32_t capacity, const vbEndObjData* in, uint32_t* length) {
  int rc = fixedVerb(buf, capacity, VB_EndObjData, VB_ENDOBJDATA_LEN, length);
  if (rc == 0) {
    SetFour(buf + 4, in->idHigh);
    SetFour(buf + 8, in->idLow);
    buf[12] = in->status;
  }
  return rc;
}

int vbReadEndObjData(const void* verb, size_t avail, vbEndObjData* out) {
  vbReader r;
  if (openFixed(&r, verb, avail, VB_EndObjData, VB_ENDOBJDATA_LEN) != 0) return kBad;
  out->idHigh = vbrU32(&r, 4);
  out->idLow = vbrU32(&r, 8);
  out->status = vbrU8(&r, 12);
  return 0;
}

int vbBuildEndNoQueryRestore(unsigned char* buf, uint32_t capacity, uint8_t status, uint32_t* length) {
  int rc = fixedVerb(buf, capacity, VB_EndNoQueryRestore, VB_ENDNOQUERYRESTORE_LEN, length);
  if (rc == 0) buf[4] = status;
  return rc;
}

int vbReadEndNoQueryRestore(const void* verb, size_t avail, uint8_t* status) {
  vbReader r;
  if (openFixed(&r, verb, avail, VB_EndNoQueryRestore, VB_ENDNOQUERYRESTORE_LEN) != 0) return kBad;
  *status = vbrU8(&r, 4);
  return 0;
}

// Does the steps of fixedVerb itself, since this verb takes the extended header of 12 bytes. That
// puts the status at 12 instead of 4, and the rest stays zero from the memset: 12 + 1 + 16 = 29.
int vbBuildEndNqrStream(unsigned char* buf, uint32_t capacity, uint8_t status, uint32_t* length) {
  if (length) *length = 0;
  if (!buf || capacity < VB_ENDNQRSTREAM_LEN) return kBad;
  std::memset(buf, 0, VB_ENDNQRSTREAM_LEN);
  int rc = vbSetExtHeader(buf, VB_EndNoQryRestoreStream, VB_ENDNQRSTREAM_LEN);
  if (rc == 0) {
    buf[12] = status;
    if (length) *length = VB_ENDNQRSTREAM_LEN;
  }
  return rc;
}

int vbReadEndNqrStream(const void* verb, size_t avail, uint8_t* status) {
  vbReader r;
  if (openFixed(&r, verb, avail, VB_EndNoQryRestoreStream, VB_ENDNQRSTREAM_LEN, VERB_HDR_EXT) != 0) return kBad;
  *status = vbrU8(&r, 12);
  return 0;
}

// The BackIns layouts under the restore codes.
int vbBuildBackInsNorm(unsigned char* buf, uint32_t capacity, int codePageType, const vbBackInsNorm* in,
                       bool enhanced, uint32_t* length) {
  int rc = enhanced ? vbBuildBackInsEnhanced(buf, capacity, codePageType, &in->ins, 0, length)
                    : vbBuildBackIns(buf, capacity, codePageType, &in->ins, 0, length);
  if (rc != 0) return rc;
  // Byte 2 holds the code in the short header, and both restore codes, 143 and 197, fit in one
  // byte.
  buf[2] = (unsigned char)(enhanced ? VB_BackInsNormEnhanced : VB_BackInsNorm);
  if (enhanced) {
    // These eight bytes follow the group leader reference at 43 to 46 and end before the data area
    // at 79, so they overwrite no text.
    SetFour(buf + 47, in->pairHigh);
    SetFour(buf + 51, in->pairLow);
  }
  return 0;
}

// Reads both forms with one set of offsets: the fields up to byte 42 are common, and the code
// decides whether the data area starts at 43 or 79. *out is reset first, so a plain verb leaves
// the pair id at zero. A failure can leave *out partly filled, and *enhanced is written on success
// only.
int vbReadBackInsNorm(const void* verb, size_t avail, vbBackInsNorm* out, bool* enhanced) {
  *out = vbBackInsNorm{};
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0 || (r.code != VB_BackInsNorm && r.code != VB_BackInsNormEnhanced)) return kBad;
  const bool enh = r.code == VB_BackInsNormEnhanced;
  const uint32_t data = enh ? VB_BACKINSENH_DATA : VB_BACKINS_DATA;
  if (vbrNeed(&r, data) != 0) return kBad;
  vbBackIns& in = out->ins;
  in.fsID = vbrU32(&r, 4);
  in.objType = vbrU8(&r, 8);
  in.copyGroup = vbrU32(&r, 17);
  in.mgmtClass = vbrU32(&r, 21);
  in.sizeHigh = vbrU32(&r, 33);
  in.sizeLow = vbrU32(&r, 37);
  in.insertKind = vbrU8(&r, 42);
  if (vbrObjName(&r, 9, 13, data, in.objType, &in.name.hl, &in.name.ll) != 0) return kBad;
  if (vbrText(&r, 25, data, &in.owner) != 0 || vbrText(&r, 29, data, &in.attr) != 0) return kBad;
  if (enh) {
    vbText g;
    if (vbrOptText(&r, 43, data, &g) != 0) return kBad;
    // An absent group leader is allowed and gives a null pointer. One that is present must have
    // the exact size, because in.groupLeader keeps no length.
    if (g.ptr && g.len != GROUP_LEADER_ID_SIZE) return kBad;
    in.groupLeader = reinterpret_cast<const unsigned char*>(g.ptr);
    out->pairHigh = vbrU32(&r, 47);
    out->pairLow = vbrU32(&r, 51);
  }
  if (enhanced) *enhanced = enh;
  return 0;
}

// The direct stores need an opened writer. The text calls run even when opening failed; their
// results are not looked at here, and the caller gets what vbwFinish returns. The order of the
// text calls is the order in the data area: FS1, an empty owner, \Dir\a.txt and a two-byte
// attribute block give the references 0/3, 3/0, 3/5, 8/5 and 13/2.
int vbBuildObjectInsNorm(unsigned char* buf, uint32_t capacity, int codePageType, const vbObjectInsNorm* in,
                         uint32_t* length) {
  const vbBackIns& i = in->ins.ins;
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_OBJECTINSNORM_DATA, codePageType, VERB_HDR_EXT) == 0) {
    buf[12] = in->version;
    SetFour(buf + 13, i.fsID);
    SetFour(buf + 17, i.copyGroup);
    SetFour(buf + 21, i.mgmtClass);
    buf[34] = i.insertKind;
    buf[35] = i.objType;
    SetFour(buf + 56, i.sizeHigh);
    SetFour(buf + 60, i.sizeLow);
    SetFour(buf + 64, in->ins.pairHigh);
    SetFour(buf + 68, in->ins.pairLow);
    SetFour(buf + 72, in->idHigh);
    SetFour(buf + 76, in->idLow);
  }
  vbwText(&w, 26, in->fsName.ptr, in->fsName.len, 0);
  vbwText(&w, 30, i.owner.ptr, i.owner.len, VBT_CONVERT);
  vbwObjNames(&w, 36, 40, i.objType, i.name, 0);
  vbwText(&w, 44, i.attr.ptr, i.attr.len, 0);
  return vbwFinish(&w, VB_ObjectInsNorm, length);
}

int vbReadObjectInsNorm(const void* verb, size_t avail, vbObjectInsNorm* out) {
  *out = vbObjectInsNorm{};
  vbReader r;
  if (openFixed(&r, verb, avail, VB_ObjectInsNorm, VB_OBJECTINSNORM_DATA, VERB_HDR_EXT) != 0) return kBad;
  vbBackIns& i = out->ins.ins;
  out->version = vbrU8(&r, 12);
  i.fsID = vbrU32(&r, 13);
  i.copyGroup = vbrU32(&r, 17);
  i.mgmtClass = vbrU32(&r, 21);
  i.insertKind = vbrU8(&r, 34);
  // Must be read before the texts, because vbrObjName below takes the object type.
  i.objType = vbrU8(&r, 35);
  i.sizeHigh = vbrU32(&r, 56);
  i.sizeLow = vbrU32(&r, 60);
  out->ins.pairHigh = vbrU32(&r, 64);
  out->ins.pairLow = vbrU32(&r, 68);
  out->idHigh = vbrU32(&r, 72);
  out->idLow = vbrU32(&r, 76);
  const uint32_t d = VB_OBJECTINSNORM_DATA;
  if (vbrText(&r, 26, d, &out->fsName) != 0 || vbrText(&r, 30, d, &i.owner) != 0 ||
      vbrObjName(&r, 36, 40, d, i.objType, &i.name.hl, &i.name.ll) != 0 || vbrText(&r, 44, d, &i.attr) != 0)
    return kBad;
  return 0;
}

int vbBuildMigrInsNorm(unsigned char* buf, uint32_t capacity, const vbMigrInsNorm* in, uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_MIGRINSNORM_DATA, CP_ASCII) == 0) {
    buf[4] = in->objType;
    SetFour(buf + 13, in->sizeHigh);
    SetFour(buf + 17, in->sizeLow);
  }
  // The path is a single text, so no separator moves between two references: /Dir/a.txt gets one
  // reference of offset 0 and length 10.
  vbwText(&w, 5, in->path.ptr, in->path.len, 0);
  vbwText(&w, 9, in->attr.ptr, in->attr.len, 0);
  return vbwFinish(&w, VB_MigrInsNorm, length);
}

int vbReadMigrInsNorm(const void* verb, size_t avail, vbMigrInsNorm* out) {
  *out = vbMigrInsNorm{};
  vbReader r;
  if (openFixed(&r, verb, avail, VB_MigrInsNorm, VB_MIGRINSNORM_DATA) != 0) return kBad;
  out->objType = vbrU8(&r, 4);
  out->sizeHigh = vbrU32(&r, 13);
  out->sizeLow = vbrU32(&r, 17);
  if (vbrText(&r, 5, VB_MIGRINSNORM_DATA, &out->path) != 0 || vbrText(&r, 9, VB_MIGRINSNORM_DATA, &out->attr) != 0)
    return kBad;
  return 0;
}

int vbBuildMediaMount(unsigned char* buf, uint32_t capacity, int codePageType, const vbMediaMount* in,
                      uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_MEDIAMOUNT_DATA, codePageType) == 0) {
    SetFour(buf + 12, in->idHigh);
    SetFour(buf + 16, in->idLow);
  }
  vbwText(&w, 4, in->volume.ptr, in->volume.len, VBT_CONVERT);
  vbwText(&w, 8, in->second.ptr, in->second.len, VBT_CONVERT);
  return vbwFinish(&w, VB_MediaMount, length);
}

int vbReadMediaMount(const void* verb, size_t avail, vbMediaMount* out) {
  *out = vbMediaMount{};
  vbReader r;
  if (openFixed(&r, verb, avail, VB_MediaMount, VB_MEDIAMOUNT_DATA) != 0) return kBad;
  if (vbrText(&r, 4, VB_MEDIAMOUNT_DATA, &out->volume) != 0) return kBad;
  if (vbrText(&r, 8, VB_MEDIAMOUNT_DATA, &out->second) != 0) return kBad;
  out->idHigh = vbrU32(&r, 12);
  out->idLow = vbrU32(&r, 16);
  return 0;
}

int vbBuildData(unsigned char* buf, uint32_t capacity, const void* bytes, uint32_t n, bool extended,
                uint32_t* length) {
  if (length) *length = 0;
  const uint32_t hdr = extended ? VERB_HDR_EXT : VERB_HDR_SHORT;
  // Checking n before the sum keeps hdr + n from wrapping around. The largest totals are 4 + 32764
  // = 32768 and 12 + 1048564 = 1048576 bytes.
  if (!buf || n > (extended ? VB_EXTDATA_MAX : VB_DATA_MAX) || capacity < hdr + n) return kBad;
  // memmove lets the bytes already lie inside buf, even at buf + hdr. The move comes before the
  // header is written, so a source that overlaps the header bytes is read first. With n 0, bytes
  // may be null.
  if (n) std::memmove(buf + hdr, bytes, n);
  int rc = extended ? vbSetExtHeader(buf, VB_ExtendedData, hdr + n) : vbSetShortHeader(buf, VB_Data, hdr + n);
  if (rc == 0 && length) *length = hdr + n;
  return rc;
}

// The result lasts only as long as the caller's buffer keeps this verb.
int vbReadData(const void* verb, size_t avail, vbText* bytes) {
  verbFrame f;
  const unsigned char* v = static_cast<const unsigned char*>(verb);
  if (vbFrameParse(v, avail, 0xFFFFFFFFu, &f) != 0) return kBad;
  // Code and header form must agree: code 7 in an extended header is refused.
  if (!((f.code == VB_Data && f.hdrSize == VERB_HDR_SHORT) || (f.code == VB_ExtendedData && f.hdrSize == VERB_HDR_EXT)))
    return kBad;
  *bytes = vbText{reinterpret_cast<const char*>(v + f.hdrSize), f.length - f.hdrSize};
  return 0;
}
