// The restore verbs: codec and the client's operations.
#include "verbs_restore.h"
#include <cstring>
#include <string>
#include "byteorder.h"
#include "fspecseam.h"
#include "nlsstr.h"
#include "parse.h"
#include "psconsole.h"
#include "sess.h"
#include "trace.h"
#include "verbs_backup.h"
#include "verbs_cu.h"
#include "verbs_txn.h"

namespace {

// Turns restore requests and answers into verb bytes and back, and exchanges them over a session.
// Apart from GetVolumeInfo, builders work through a vbWriter: fixed fields go to set byte offsets,
// variable text is appended behind them, and an error stays in the writer's rc until vbwFinish.
// Readers clear their output, let openExpect vet the verb, then fill a struct from it. The client
// operations build and receive in one session buffer, so pointers into a received verb last only
// until that buffer is reused. A restart list takes one cuRestoreQry, then cuRestoreQryResp calls
// for as long as they return 0.
constexpr int kBad = RC_INVALID_SESS_STATE;

// layoutHdr tells the reader which header size the caller's offsets were written for: the short
// header by default, VERB_HDR_EXT for the extended verbs. fixedEnd is the end of the fixed part,
// which has to be present before a caller picks fields out of it.
int openExpect(vbReader* r, const void* verb, size_t avail, uint32_t code, uint32_t fixedEnd,
               uint32_t layoutHdr = VERB_HDR_SHORT) {
  // The code is compared only once the open has succeeded, because r is not filled in before that.
  if (vbrOpen(r, verb, avail, layoutHdr) != 0 || r->code != code) return kBad;
  return vbrNeed(r, fixedEnd);
}

// A name of the name list: u16 length, then the bytes, upper-cased (when
// asked) and wildcard-converted where they lie.
int appendListName(vbWriter* w, const std::string& name, unsigned flags) {
  // The length prefix has 16 bits, so a longer name is refused before a byte is written. An error
  // already in the writer is kept, so the first failure is the one reported.
  if (name.size() > 0xFFFF) {
    if (w->rc == 0) w->rc = kBad;
    return w->rc;
  }
  unsigned char len[2];
  SetTwo(len, (uint16_t)name.size());
  if (vbwAppend(w, len, 2) != 0) return w->rc;
  // Taken after the prefix and before the name is appended, so it points at the first byte of the
  // copy. The changes below are then made in the verb and leave the caller's string as it was.
  char* at = reinterpret_cast<char*>(vbwCursor(w));
  if (vbwAppend(w, name.data(), (uint32_t)name.size()) != 0) return w->rc;
  // Both steps work in place over the same byte count, which keeps the prefix already written
  // correct. A 6-byte name takes 8 bytes in the list with or without them.
  if (flags & VBT_UPPER) strUpperN(at, name.size());
  cuConvertWildcards(at, name.size());
  return 0;
}

// The length decides, not the pointer, so a text of length 0 may carry a null pointer.
std::string text(const vbText& t) { return t.len ? std::string(t.ptr, t.len) : std::string(); }

// Whether the text's last character is the single byte c: a double-byte
// character whose trail byte equals c does not count.
bool endsWith(const std::string& s, char c) {
  // The scan has to run from the front, since a trail byte cannot be told from a single byte by
  // looking at the end. With a lead byte followed by a trail byte equal to c, i jumps from 0 to 2,
  // single stays false and the answer is no. A lead byte with nothing after it counts as single.
  // An empty string never enters the loop, so back() is not called on it.
  bool single = false;
  for (size_t i = 0; i < s.size();) {
    single = !(psIsLeadByte((unsigned char)s[i]) && i + 1 < s.size());
    i += single ? 1 : 2;
  }
  return single && s.back() == c;
}

// ll without its leading delimiter.
std::string bareLl(const vbText& ll, char delimiter) {
  std::string s = text(ll);
  // Takes off one delimiter at most: with '/' as delimiter, "/a.txt" becomes "a.txt", and "a.txt"
  // is unchanged.
  if (!s.empty() && s[0] == delimiter) s.erase(0, 1);
  return s;
}

}  // namespace

// ---- NoQueryRestore ----

int vbBuildNoQueryRestore(unsigned char* buf, uint32_t capacity, int codePageType, const vbNoQueryRestore* in,
                          const vbText& hl, const vbText& ll, char delimiter, unsigned nameFlags, uint32_t* length) {
  vbWriter w;
  // Fixed fields are stored only after a successful open, which has checked the buffer against the
  // 58-byte fixed part. Bytes 30, 42 and 44 wait until later because they depend on how much text
  // has been appended.
  if (vbwOpen(&w, buf, capacity, VB_NOQUERYRESTORE_DATA, codePageType) == 0) {
    SetFour(buf + 8, in->fsID);
    buf[12] = in->objType;
    // The date sits at an odd offset and is copied as raw bytes. It must fill exactly bytes 17 to
    // 23, as the next field starts at 24.
    std::memcpy(buf + 17, &in->pitDate, sizeof(DateTime));
    buf[24] = in->opt24;
    buf[25] = in->opt25;
    buf[26] = in->opt26;
    buf[27] = in->mountPrompt;
    // The pair count is always written as 1, whatever in->nameCount holds; the reader refuses
    // another count.
    SetTwo(buf + 28, 1);
    buf[32] = in->opt32;
    buf[33] = in->flag33;
    SetFour(buf + 34, in->maxTxnByteLimit);
    SetFour(buf + 38, in->comfirmFileSize);
  }
  vbwText(&w, 4, in->node.ptr, in->node.len, VBT_UPPER | VBT_CONVERT);
  vbwText(&w, 13, in->owner.ptr, in->owner.len, VBT_WILDCARDS | VBT_CONVERT);
  // Start of the name list, relative to the data area. It has to be taken after node and owner are
  // appended and before the first list name. The narrowing cast is covered further down: fill only
  // grows, so a value too large here also fails the blockAt test.
  if (w.rc == 0) SetTwo(buf + 30, (uint16_t)w.fill);
  std::string hlPattern = text(hl);
  if (hlPattern.empty()) hlPattern.assign(1, delimiter);
  else if (!endsWith(hlPattern, '*')) hlPattern += delimiter;
  appendListName(&w, hlPattern, nameFlags);
  appendListName(&w, bareLl(ll, delimiter), nameFlags);
  const uint32_t blockAt = w.fill;
  // The block's offset and length each travel in 16 bits, so either one above 65535 fails the
  // build instead of being cut off.
  if (in->block.len > 0xFFFF || blockAt > 0xFFFF) {
    if (w.rc == 0) w.rc = kBad;
  }
  vbwAppend(&w, in->block.ptr, in->block.len);
  // An empty block still gets an offset, the current end of the data, with length 0. The reader
  // accepts that.
  if (w.rc == 0) {
    SetTwo(buf + 42, (uint16_t)blockAt);
    SetTwo(buf + 44, (uint16_t)in->block.len);
  }
  return vbwFinish(&w, VB_NoQueryRestore, length);
}

// The fixed fields are stored before the texts are checked, so a failed read can leave out partly
// filled; use it only when the result is 0. Names come back as they travel, with the wildcard
// bytes and added delimiter still in them.
int vbReadNoQueryRestore(const void* verb, size_t avail, vbNoQueryRestore* out) {
  *out = vbNoQueryRestore{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_NoQueryRestore, VB_NOQUERYRESTORE_DATA) != 0) return kBad;
  out->fsID = vbrU32(&r, 8);
  out->objType = vbrU8(&r, 12);
  vbrDate(&r, 17, &out->pitDate);
  out->opt24 = vbrU8(&r, 24);
  out->opt25 = vbrU8(&r, 25);
  out->opt26 = vbrU8(&r, 26);
  out->mountPrompt = vbrU8(&r, 27);
  out->nameCount = vbrU16(&r, 28);
  out->opt32 = vbrU8(&r, 32);
  out->flag33 = vbrU8(&r, 33);
  out->maxTxnByteLimit = vbrU32(&r, 34);
  out->comfirmFileSize = vbrU32(&r, 38);
  if (vbrText(&r, 4, VB_NOQUERYRESTORE_DATA, &out->node) != 0) return kBad;
  if (vbrText(&r, 13, VB_NOQUERYRESTORE_DATA, &out->owner) != 0) return kBad;
  // The loop below reads exactly one hl and ll pair, so another count would leave the list
  // misread.
  if (out->nameCount != 1) return kBad;
  // The name pair, each a u16 length and its bytes.
  const uint64_t data = (uint64_t)VB_NOQUERYRESTORE_DATA + r.shift;
  // Offsets from the verb are added in 64 bits so that the range checks cannot be defeated by
  // wrap-around. With shift 0 and 8 in byte 30 the list starts at 66; a 6-byte hl then fills 68 to
  // 73 and the ll length is read at 74.
  uint64_t at = data + vbrU16(&r, 30);
  vbText* names[2] = {&out->hl, &out->ll};
  for (vbText* n : names) {
    // Two checks are needed: the length field must lie inside the verb before it is read, and the
    // bytes it announces must too. In an 80-byte verb with at = 70, a length of 8 just fits and 9
    // is refused.
    if (at + 2 > r.length) return kBad;
    uint32_t len = GetTwo(r.verb + at);
    if (at + 2 + len > r.length) return kBad;
    *n = vbText{reinterpret_cast<const char*>(r.verb + at + 2), len};
    at += 2 + len;
  }
  const uint64_t blockAt = data + vbrU16(&r, 42);
  const uint32_t blockLen = vbrU16(&r, 44);
  // A block may end exactly at the end of the verb, and an empty one may start there.
  if (blockAt + blockLen > r.length) return kBad;
  out->block = vbText{reinterpret_cast<const char*>(r.verb + blockAt), blockLen};
  return 0;
}

// ---- ObjNoQryRestore ----

int vbBuildObjNoQryRestore(unsigned char* buf, uint32_t capacity, int codePageType, const vbObjNoQryRestore* in,
                           const vbText& hl, const vbText& ll, char delimiter, uint32_t* length) {
  // Set first because the early returns below do not pass through vbwFinish.
  if (length) *length = 0;
  if (!buf) return kBad;
  // The capacity has not been checked yet, so the clearing stops at the smaller of the two sizes.
  std::memset(buf, 0, capacity < VB_OBJNOQRYRESTORE_ZERO ? capacity : VB_OBJNOQRYRESTORE_ZERO);
  std::string hlPattern = text(hl);
  // Here a pattern that already ends with the delimiter is left alone too: "/home/" stays, "/home"
  // becomes "/home/".
  if (hlPattern.empty()) hlPattern.assign(1, delimiter);
  else if (!endsWith(hlPattern, '*') && !endsWith(hlPattern, delimiter)) hlPattern += delimiter;
  // Measured after the delimiter is added: 1279 bytes pass, 1280 do not. The buffer has already
  // been cleared when this refuses.
  if (hlPattern.size() >= OBJNQR_HL_WORK) return kBad;
  const std::string llPattern = bareLl(ll, delimiter);
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_OBJNOQRYRESTORE_DATA, codePageType, VERB_HDR_EXT) == 0) {
    buf[12] = in->version;
    buf[25] = in->setType;
    buf[34] = in->objType;
    buf[54] = in->includeTopDir;
    buf[55] = in->confirmsRequested;
    SetFour(buf + 56, in->minFileSize);
    SetFour(buf + 60, in->maxTxnByteLimit);
    buf[64] = in->lastRequested;
  }
  // A text reference takes four bytes of the fixed part, which is why the offsets run 13, 17, 21
  // and 26, 30 around the single-byte fields at 25 and 34.
  vbwText(&w, 13, in->setNode.ptr, in->setNode.len, VBT_UPPER | VBT_CONVERT);
  vbwText(&w, 17, in->setOwner.ptr, in->setOwner.len, VBT_WILDCARDS | VBT_CONVERT);
  vbwText(&w, 21, in->setName.ptr, in->setName.len, VBT_UPPER | VBT_CONVERT);
  vbwText(&w, 26, in->node.ptr, in->node.len, VBT_UPPER | VBT_CONVERT);
  vbwText(&w, 30, in->owner.ptr, in->owner.len, VBT_WILDCARDS | VBT_CONVERT);
  vbwText(&w, 35, in->fsName.ptr, in->fsName.len, VBT_WILDCARDS);
  // hl and ll are upper-cased unconditionally, where the NoQueryRestore builder leaves that to
  // nameFlags. File space, hl and ll are also passed without VBT_CONVERT, unlike the node, owner
  // and set names.
  vbwText(&w, 39, hlPattern.data(), (uint32_t)hlPattern.size(), VBT_UPPER | VBT_WILDCARDS);
  vbwText(&w, 43, llPattern.data(), (uint32_t)llPattern.size(), VBT_UPPER | VBT_WILDCARDS);
  return vbwFinish(&w, VB_ObjNoQryRestore, length);
}

int vbReadObjNoQryRestore(const void* verb, size_t avail, vbObjNoQryRestore* out) {
  *out = vbObjNoQryRestore{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_ObjNoQryRestore, VB_OBJNOQRYRESTORE_DATA, VERB_HDR_EXT) != 0) return kBad;
  out->version = vbrU8(&r, 12);
  out->setType = vbrU8(&r, 25);
  out->objType = vbrU8(&r, 34);
  out->includeTopDir = vbrU8(&r, 54);
  out->confirmsRequested = vbrU8(&r, 55);
  out->minFileSize = vbrU32(&r, 56);
  out->maxTxnByteLimit = vbrU32(&r, 60);
  out->lastRequested = vbrU8(&r, 64);
  // The data area's start, against which the references are resolved. The chain below stops at the
  // first text that fails.
  const uint32_t d = VB_OBJNOQRYRESTORE_DATA;
  if (vbrText(&r, 13, d, &out->setNode) || vbrText(&r, 17, d, &out->setOwner) || vbrText(&r, 21, d, &out->setName) ||
      vbrText(&r, 26, d, &out->node) || vbrText(&r, 30, d, &out->owner) || vbrText(&r, 35, d, &out->fsName) ||
      vbrText(&r, 39, d, &out->hl) || vbrText(&r, 43, d, &out->ll))
    return kBad;
  return 0;
}

// ---- GetVolumeInfo, GetVolumeInfoResp ----

int vbBuildGetVolumeInfo(unsigned char* buf, uint32_t capacity, const vbGetVolumeInfo* in, uint32_t* length) {
  if (length) *length = 0;
  // There is no variable text, so no writer is used and the size check is made here, before the
  // clearing. The length stays 0 unless the header could be set.
  if (!buf || capacity < VB_GETVOLUMEINFO_LEN) return kBad;
  std::memset(buf, 0, VB_GETVOLUMEINFO_LEN);
  int rc = vbSetExtHeader(buf, VB_GetVolumeInfo, VB_GETVOLUMEINFO_LEN);
  if (rc != 0) return rc;
  buf[12] = in->version;
  buf[13] = in->kind;
  buf[14] = in->sequence;
  if (length) *length = VB_GETVOLUMEINFO_LEN;
  return 0;
}

int vbReadGetVolumeInfo(const void* verb, size_t avail, vbGetVolumeInfo* out) {
  *out = vbGetVolumeInfo{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_GetVolumeInfo, VB_GETVOLUMEINFO_LEN, VERB_HDR_EXT) != 0) return kBad;
  out->version = vbrU8(&r, 12);
  out->kind = vbrU8(&r, 13);
  out->sequence = vbrU8(&r, 14);
  return 0;
}

int vbBuildGetVolumeInfoResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbGetVolumeInfoResp* in,
                             uint32_t* length) {
  vbWriter w;
  // Only two fixed bytes and the reference at 14 to 17 are filled in; the data area begins at 38.
  if (vbwOpen(&w, buf, capacity, VB_GETVOLUMEINFORESP_DATA, codePageType, VERB_HDR_EXT) == 0) {
    buf[12] = in->version;
    buf[13] = in->volumeType;
  }
  vbwText(&w, 14, in->volumeName.ptr, in->volumeName.len, VBT_CONVERT);
  return vbwFinish(&w, VB_GetVolumeInfoResp, length);
}

int vbReadGetVolumeInfoResp(const void* verb, size_t avail, vbGetVolumeInfoResp* out) {
  *out = vbGetVolumeInfoResp{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_GetVolumeInfoResp, VB_GETVOLUMEINFORESP_DATA, VERB_HDR_EXT) != 0) return kBad;
  out->version = vbrU8(&r, 12);
  out->volumeType = vbrU8(&r, 13);
  // Hands on vbrText's own result, so callers should test for nonzero, not for one particular
  // code.
  return vbrText(&r, 14, VB_GETVOLUMEINFORESP_DATA, &out->volumeName);
}

// ---- VB_RestoreQry ----

int vbBuildRestoreQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbRestoreQry* in,
                      uint32_t* length) {
  vbWriter w;
  // The result is not tested because no fixed field is stored directly; a failed open is left in
  // the writer for vbwFinish to report.
  vbwOpen(&w, buf, capacity, VB_RESTOREQRY_DATA, codePageType);
  vbwText(&w, 4, in->node.ptr, in->node.len, VBT_UPPER | VBT_CONVERT);
  vbwText(&w, 8, in->owner.ptr, in->owner.len, VBT_WILDCARDS | VBT_CONVERT);
  return vbwFinish(&w, VB_RestoreQry, length);
}

int vbReadRestoreQry(const void* verb, size_t avail, vbRestoreQry* out) {
  *out = vbRestoreQry{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_RestoreQry, VB_RESTOREQRY_DATA) != 0) return kBad;
  if (vbrText(&r, 4, VB_RESTOREQRY_DATA, &out->node) != 0) return kBad;
  return vbrText(&r, 8, VB_RESTOREQRY_DATA, &out->owner);
}

// ---- VB_RestoreQryResp ----

int vbBuildRestoreQryResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbRestoreQryResp* in,
                          uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_RESTOREQRYRESP_DATA, codePageType) == 0) {
    buf[12] = in->optA;
    // The two dates lie back to back, bytes 17 to 23 and 24 to 30, so the size of DateTime is part
    // of the layout.
    std::memcpy(buf + 17, &in->date1, sizeof(DateTime));
    std::memcpy(buf + 24, &in->date2, sizeof(DateTime));
    buf[31] = in->optB;
    buf[32] = in->optC;
    buf[33] = in->optD;
    buf[34] = in->optE;
    buf[39] = in->optF;
    SetFour(buf + 41, in->wordA);
    SetFour(buf + 45, in->wordB);
    SetFour(buf + 53, in->wordC);
  }
  vbwText(&w, 4, in->node.ptr, in->node.len, VBT_CONVERT);
  vbwText(&w, 13, in->owner.ptr, in->owner.len, VBT_CONVERT);
  // No flags: the block is opaque data and must not be upper-cased, wildcard-converted or
  // translated to another code page.
  vbwText(&w, 49, in->block.ptr, in->block.len, 0);
  return vbwFinish(&w, VB_RestoreQryResp, length);
}

int vbReadRestoreQryResp(const void* verb, size_t avail, vbRestoreQryResp* out) {
  *out = vbRestoreQryResp{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_RestoreQryResp, VB_RESTOREQRYRESP_DATA) != 0) return kBad;
  out->optA = vbrU8(&r, 12);
  vbrDate(&r, 17, &out->date1);
  vbrDate(&r, 24, &out->date2);
  out->optB = vbrU8(&r, 31);
  out->optC = vbrU8(&r, 32);
  out->optD = vbrU8(&r, 33);
  out->optE = vbrU8(&r, 34);
  out->optF = vbrU8(&r, 39);
  out->wordA = vbrU32(&r, 41);
  out->wordB = vbrU32(&r, 45);
  out->wordC = vbrU32(&r, 53);
  const uint32_t d = VB_RESTOREQRYRESP_DATA;
  // These texts are still in the server's code page; cuRestoreQryResp converts the node and owner
  // when it copies them out.
  if (vbrText(&r, 4, d, &out->node) || vbrText(&r, 13, d, &out->owner) || vbrText(&r, 49, d, &out->block)) return kBad;
  return 0;
}

// ---- CancelRestore ----

int vbBuildCancelRestore(unsigned char* buf, uint32_t capacity, const vbCancelRestore* in, uint32_t* length) {
  vbWriter w;
  // The fixed part is the whole verb, so the data area stays empty. The code page argument has no
  // text to act on.
  if (vbwOpen(&w, buf, capacity, VB_CANCELRESTORE_LEN, CP_ASCII) == 0) {
    SetFour(buf + 4, in->restoreId);
    std::memcpy(buf + 8, &in->date, sizeof(DateTime));
  }
  return vbwFinish(&w, VB_CancelRestore, length);
}

int vbReadCancelRestore(const void* verb, size_t avail, vbCancelRestore* out) {
  *out = vbCancelRestore{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_CancelRestore, VB_CANCELRESTORE_LEN) != 0) return kBad;
  out->restoreId = vbrU32(&r, 4);
  vbrDate(&r, 8, &out->date);
  return 0;
}

// ==== client operations ====

namespace {

// Called with 13 just before a send and 14 just after it, so the trace brackets the time spent
// sending.
void instr(unsigned state) {
  if (TRACE_ON(TR_INSTR_CLIENT_DETAIL)) traceInstrClientDetail(state);
}

}  // namespace

int cuNoQueryRestore(sess* s, const fileSpec* spec, const char* node, const char* owner, const nqrOptions* options,
                     int flag, const void* block, uint16_t blockLen, const DateTime* pitDate) {
  vbNoQueryRestore in{};
  // The server is told the file space by id, so a specification whose id is still 0 is refused
  // before anything is built.
  in.fsID = fspecVerbSeam()->specFsId(spec);
  if (!CU_CHECK(in.fsID != 0, "fileSpec->fsID != NULL_FSID") || !CU_CHECK(options, "nqrOptions != NULL"))
    return RC_BAD_ARGUMENT;
  in.node = vbTextOf(node);
  in.objType = options->objType == 255 ? 5 : options->objType;
  in.owner = vbTextOf(owner);
  // The date comes from this argument; options->date is not read here. Without one, the field
  // stays zero from the initialization of in.
  if (pitDate) in.pitDate = *pitDate;
  in.opt24 = options->zero1;
  in.opt25 = options->restoreAsked;
  in.opt26 = options->zero2;
  in.mountPrompt = options->mountPrompt;
  in.opt32 = options->restoreMode;
  // Only 1 sets the byte; another nonzero flag, such as 2, is sent as 0.
  in.flag33 = flag == 1 ? 1 : 0;
  in.maxTxnByteLimit = options->maxTxnByteLimit;
  in.comfirmFileSize = options->comfirmFileSize;
  // With a null block, blockLen is ignored and an empty text is used.
  in.block = block ? vbText{static_cast<const char*>(block), blockLen} : vbText{"", 0};
  const vbObjName names = cuSpecNames(spec);
  uint32_t len = 0;
  int rc = vbBuildNoQueryRestore(cuv::buf(s), cuv::room(s), cuv::cp(s), &in, names.hl, names.ll, names.delimiter,
                                 cuQueryNameFlags(spec), &len);
  if (rc != 0) return rc;
  instr(13);
  rc = cuv::send(s, cuv::buf(s), 22181);
  // Reported before rc is looked at, so a failed send also closes the pair opened by 13.
  instr(14);
  return rc;
}

int cuObjNoQryRestore(sess* s, const char* setNode, const char* setOwner, const char* setName, uint8_t setType,
                      const char* node, const char* owner, uint8_t objType, const fileSpec* spec,
                      uint8_t includeTopDir, uint8_t confirmsRequested, uint32_t minFileSize,
                      uint32_t maxTxnByteLimit, uint8_t lastRequested) {
  vbObjNoQryRestore in{};
  in.version = 1;
  in.setNode = vbTextOf(setNode);
  in.setOwner = vbTextOf(setOwner);
  in.setName = vbTextOf(setName);
  in.setType = setType;
  in.node = vbTextOf(node);
  in.owner = vbTextOf(owner);
  in.objType = objType;
  in.fsName = vbTextOf(fspecVerbSeam()->specFs(spec));
  in.includeTopDir = includeTopDir;
  in.confirmsRequested = confirmsRequested;
  in.minFileSize = minFileSize;
  in.maxTxnByteLimit = maxTxnByteLimit;
  in.lastRequested = lastRequested;
  // These are the raw patterns from the specification; the builder adds or strips delimiters, so
  // they must not be adjusted here as well.
  const vbObjName names = cuSpecNames(spec);
  // The outer test skips the whole group when the trace class is off. Null strings are replaced by
  // "" because printing a null through %s is undefined.
  if (TRACE_ON(TR_VERBINFO)) {
    TRACE(TR_VERBINFO, "cuObjNoQryRestore: version: '%u', setNode: '%s', setOwner: '%s'\n", 1u, setNode ? setNode : "",
          setOwner ? setOwner : "");
    TRACE(TR_VERBINFO, "                   objectSetName: '%s', objectSetType: '%u'\n", setName ? setName : "",
          setType);
    TRACE(TR_VERBINFO, "                   node: '%s', owner: '%s', objType: '%u'\n", node ? node : "",
          owner ? owner : "", objType);
    TRACE(TR_VERBINFO, "                   fsName: '%s', hl: '%s', ll: '%s'\n", fspecVerbSeam()->specFs(spec),
          fspecVerbSeam()->specHl(spec), fspecVerbSeam()->specLl(spec));
    TRACE(TR_VERBINFO, "                   includeTopDir: '%u', confirmsRequested: '%u'\n", includeTopDir,
          confirmsRequested);
    TRACE(TR_VERBINFO, "                   minFileSize: '%lu', maxTxnByteLimit: '%lu'\n", (unsigned long)minFileSize,
          (unsigned long)maxTxnByteLimit);
    TRACE(TR_VERBINFO, "                   lastRequested: '%u'\n", lastRequested);
  }
  uint32_t len = 0;
  int rc = vbBuildObjNoQryRestore(cuv::buf(s), cuv::room(s), cuv::cp(s), &in, names.hl, names.ll, names.delimiter,
                                  &len);
  if (rc != 0) return rc;
  instr(13);
  // Only the buffer is handed over, not len: the verb's length is already in its header. No answer
  // is read here.
  rc = s->sessSendVerb(s, cuv::buf(s));
  instr(14);
  if (rc != 0)
    TRACE_LOG_ERROR(TR_VERBINFO, "cuObjNoQryRestore: Received rc: %d trying to send ObjNoQryRestore verb\n", rc);
  return rc;
}

// Only asks the question. The answers must be fetched with cuRestoreQryResp, one restore per call,
// before the session is used for something else.
int cuRestoreQry(sess* s, const char* node, const char* owner) {
  vbRestoreQry in{vbTextOf(node), vbTextOf(owner)};
  uint32_t len = 0;
  int rc = vbBuildRestoreQry(cuv::buf(s), cuv::room(s), cuv::cp(s), &in, &len);
  if (rc != 0) return rc;
  return s->sessSendVerb(s, cuv::buf(s));
}

int cuSendGetVolumeInfoResp(sess* s, uint8_t volumeType, const char* volumeName) {
  // Version is 1. The name is kept as a view of the caller's string until the builder copies it
  // into the session buffer.
  vbGetVolumeInfoResp in{1, volumeType, vbTextOf(volumeName)};
  TRACE(TR_VERBINFO, "cuSendGetVolumeInfoResp: version: '%u', volumeType: '%u'\n", in.version, in.volumeType);
  TRACE(TR_VERBINFO, "                         volumeName: '%s'\n", volumeName ? volumeName : "");
  uint32_t len = 0;
  int rc = vbBuildGetVolumeInfoResp(cuv::buf(s), cuv::room(s), cuv::cp(s), &in, &len);
  if (rc != 0) return rc;
  rc = s->sessSendVerb(s, cuv::buf(s));
  if (rc != 0)
    TRACE_LOG_ERROR(TR_VERBINFO, "cuSendGetVolumeInfoResp: Received rc: %d trying to send GetVolumeInfoResp verb\n", rc);
  return rc;
}

int cuRestoreQryResp(sess* s, char* node, size_t nodeSize, char* owner, size_t ownerSize, restartEntry* entry,
                     const unsigned char** block, uint16_t* blockLen) {
  // Cleared before the receive, so on an error the caller finds a zeroed entry, a null block and
  // length 0. The node and owner buffers are not cleared and keep their old content then.
  if (entry) std::memset(entry, 0, sizeof *entry);
  if (block) *block = nullptr;
  if (blockLen) *blockLen = 0;
  int rc = s->sessRecvVerb(s, cuv::buf(s));
  if (rc != 0) return rc;
  const uint32_t code = cuv::code(s);
  // The server closes the list with an EndTxn in place of another answer. A vote other than abort
  // is the normal end and gives RC_FINISHED.
  if (code == VB_EndTxn) {
    vbEndTxn e;
    if (vbReadEndTxn(cuv::buf(s), cuv::received(s), &e) != 0) return cuv::malformed(s, "cuRestoreQryResp");
    if (e.vote != TXN_VOTE_ABORT) return RC_FINISHED;
    // An abort with reason 0 cannot be returned as it is, since 0 would tell the caller that an
    // entry was received.
    if (e.reason == 0) return cuv::abortReason(s, e.reason, "cuRestoreQryResp");
    // No match is returned like other reasons but not logged: it just means there is nothing to
    // list.
    if (e.reason != RC_ABORT_NO_MATCH) cuv::logMsgInt(20120, e.reason);
    return e.reason;
  }
  if (code != VB_RestoreQryResp) return cuv::outOfSequence(s, 20732);
  vbRestoreQryResp a;
  // The block length is handed out in 16 bits, so a longer block is rejected here before the casts
  // below could shorten it.
  if (vbReadRestoreQryResp(cuv::buf(s), cuv::received(s), &a) != 0 || a.block.len > 0xFFFF)
    return cuv::malformed(s, "cuRestoreQryResp");
  // A wildcard owner stands for every owner: no owner of its own.
  vbText ownerText = a.owner.len && (unsigned char)a.owner.ptr[0] == WIRE_ANYCHARS ? vbText{"", 0} : a.owner;
  const int cp = cuv::cp(s);
  // The buffers and entry are independent; a caller may pass either, both or neither.
  if (node && nodeSize) vbTextCopy(a.node, cp, node, nodeSize);
  if (owner && ownerSize) vbTextCopy(ownerText, cp, owner, ownerSize);
  if (entry) {
    vbTextCopy(a.node, cp, entry->node, sizeof entry->node);
    vbTextCopy(ownerText, cp, entry->owner, sizeof entry->owner);
    // The order is crossed on purpose of the layout: the later field, date2, is the start date and
    // date1 the last date.
    entry->startDate = a.date2;
    entry->lastDate = a.date1;
    entry->queryType = a.optA;
    entry->msgMode = a.optE;
    entry->byte39 = a.optF;
    entry->byte32 = a.optC;
    entry->byte31 = a.optB;
    entry->byte33 = a.optD;
    entry->wordA = a.wordA;
    entry->wordB = a.wordB;
    entry->wordC = a.wordC;
    // Not a copy. Building any verb in the session buffer overwrites these bytes, and
    // cuCancelRestore does that, so a caller that needs the block afterwards must copy it first.
    entry->block = reinterpret_cast<const unsigned char*>(a.block.ptr);
    entry->blockLen = (uint16_t)a.block.len;
    // This pair is what cuCancelRestore sends back to identify the restore, so it must reach that
    // call unchanged.
    entry->restoreId = a.wordA;
    entry->cancelDate = a.date2;
  }
  if (block) *block = reinterpret_cast<const unsigned char*>(a.block.ptr);
  if (blockLen) *blockLen = (uint16_t)a.block.len;
  return 0;
}

int cuCancelRestore(sess* s, const restartEntry* entry) {
  if (!CU_CHECK(entry, "restartEntry != NULL")) return RC_BAD_ARGUMENT;
  // The cancel runs in a transaction of its own: begin, send, then read the server's vote. A
  // failure at one step returns at once, without trying the next.
  int rc = cuBeginTxn(s);
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_VERBINFO, "cuCancelRestore: Received rc: %d from cuBeginTxn\n", rc);
    return rc;
  }
  vbCancelRestore in{entry->restoreId, entry->cancelDate};
  uint32_t len = 0;
  vbBuildCancelRestore(cuv::buf(s), cuv::room(s), &in, &len);
  rc = s->sessSendVerb(s, cuv::buf(s));
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_VERBINFO, "cuCancelRestore: Received rc: %d trying to send CancelRestoreVerb\n", rc);
    return rc;
  }
  uint8_t vote = 0, reason = 0;
  // rc says only whether an EndTxn was read; whether the server accepted the cancel is in vote.
  rc = cuGetEndTxn(s, &vote, &reason);
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_VERBINFO, "cuCancelRestore: Received rc: %d trying to read a EndTxn verb\n", rc);
    return rc;
  }
  // On an abort vote abortReason turns the reason into the result; with another vote the reason is
  // ignored and the cancel counts as done.
  return vote == TXN_VOTE_ABORT ? cuv::abortReason(s, reason, "cuCancelRestore") : 0;
}
