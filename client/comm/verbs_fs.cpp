// The file-space verbs: codec and the client's operations.
#include "verbs_fs.h"
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include "byteorder.h"
#include "bxmem.h"
#include "dumpbuf.h"
#include "nlsstr.h"
#include "osinfo.h"
#include "psconsole.h"
#include "sess.h"
#include "trace.h"
#include "verbs_backup.h"
#include "verbs_cu.h"
#include "verbs_txn.h"

namespace {

// Lays out the file-space verbs and runs the client's operations on them. Builders store fixed
// fields at their offsets and then append the texts; readers check code and fixed length before
// taking a field. Add, delete and update go through cuTxnRequest, with a TxnCtx carrying the input
// to the builder. The query is split: cuFSQry opens the transaction and sends, then cuFSQryResp is
// called until it returns nonzero. Both share a locked set of sessions that tells an empty result
// from the end of a list.
constexpr int kBad = RC_INVALID_SESS_STATE;

// Refuses a verb with another code or without its whole fixed part. The readers take fixed fields
// without checking each one, so this has to come first.
int openExpect(vbReader* r, const void* verb, size_t avail, uint32_t code, uint32_t fixedEnd) {
  if (vbrOpen(r, verb, avail) != 0 || r->code != code) return kBad;
  return vbrNeed(r, fixedEnd);
}

}  // namespace

// ---- FSAdd ----

int vbBuildFSAdd(unsigned char* buf, uint32_t capacity, int codePageType, const vbFSAdd* in, uint32_t* length) {
  vbWriter w;
  // These stores don't check the capacity themselves, so they run only when vbwOpen succeeded. The
  // result comes from vbwFinish alone.
  if (vbwOpen(&w, buf, capacity, VB_FSADD_DATA, codePageType) == 0) {
    buf[16] = in->delimiter;
    // Fields are packed without padding: two bytes at 17, then four each at 19, 23, 27 and 31,
    // which ends at 35, VB_FSADD_DATA.
    SetTwo(buf + 17, in->codePage);
    SetFour(buf + 19, in->occupancyHigh);
    SetFour(buf + 23, in->occupancyLow);
    SetFour(buf + 27, in->capacityHigh);
    SetFour(buf + 31, in->capacityLow);
  }
  // Call order fixes the order in the data area: a 6-byte name and a 4-byte type put the
  // information block at offset 10.
  vbwText(&w, 4, in->name.ptr, in->name.len, VBT_CONVERT);
  vbwText(&w, 8, in->type.ptr, in->type.len, VBT_CONVERT);
  // No VBT_CONVERT: the block is binary and must arrive unchanged.
  vbwText(&w, 12, in->info.ptr, in->info.len, 0);
  return vbwFinish(&w, VB_FSAdd, length);
}

int vbReadFSAdd(const void* verb, size_t avail, vbFSAdd* out) {
  *out = vbFSAdd{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_FSAdd, VB_FSADD_DATA) != 0) return kBad;
  out->delimiter = vbrU8(&r, 16);
  out->codePage = vbrU16(&r, 17);
  out->occupancyHigh = vbrU32(&r, 19);
  out->occupancyLow = vbrU32(&r, 23);
  out->capacityHigh = vbrU32(&r, 27);
  out->capacityLow = vbrU32(&r, 31);
  if (vbrText(&r, 4, VB_FSADD_DATA, &out->name) != 0 || vbrText(&r, 8, VB_FSADD_DATA, &out->type) != 0) return kBad;
  return vbrText(&r, 12, VB_FSADD_DATA, &out->info);
}

// ---- FSDel ----

int vbBuildFSDel(unsigned char* buf, uint32_t capacity, const vbFSDel* in, uint32_t* length) {
  vbWriter w;
  // The verb carries no text, so the code page given here is only a placeholder and callers pass
  // none.
  if (vbwOpen(&w, buf, capacity, VB_FSDEL_LEN, CP_ASCII) == 0) {
    SetFour(buf + 4, in->fsID);
    buf[8] = in->kind;
  }
  return vbwFinish(&w, VB_FSDel, length);
}

int vbReadFSDel(const void* verb, size_t avail, vbFSDel* out) {
  *out = vbFSDel{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_FSDel, VB_FSDEL_LEN) != 0) return kBad;
  out->fsID = vbrU32(&r, 4);
  out->kind = vbrU8(&r, 8);
  return 0;
}

// ---- FSUpd ----

int vbBuildFSUpd(unsigned char* buf, uint32_t capacity, int codePageType, const vbFSUpd* in, uint32_t* length) {
  vbWriter w;
  if (vbwOpen(&w, buf, capacity, VB_FSUPD_DATA, codePageType) == 0) {
    SetFour(buf + 4, in->fsID);
    SetTwo(buf + 8, in->kind);
    buf[22] = in->delimiter;
    SetFour(buf + 23, in->occupancyHigh);
    SetFour(buf + 27, in->occupancyLow);
    SetFour(buf + 31, in->capacityHigh);
    SetFour(buf + 35, in->capacityLow);
  }
  // A null pointer means not given; its reference at 10, 14 or 18 then stays zero.
  vbwOptText(&w, 10, in->text1, VBT_CONVERT);
  vbwOptText(&w, 14, in->text2, VBT_CONVERT);
  vbwOptText(&w, 18, in->info, 0);
  return vbwFinish(&w, VB_FSUpd, length);
}

int vbReadFSUpd(const void* verb, size_t avail, vbFSUpd* out) {
  *out = vbFSUpd{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_FSUpd, VB_FSUPD_DATA) != 0) return kBad;
  out->fsID = vbrU32(&r, 4);
  out->kind = vbrU16(&r, 8);
  out->delimiter = vbrU8(&r, 22);
  out->occupancyHigh = vbrU32(&r, 23);
  out->occupancyLow = vbrU32(&r, 27);
  out->capacityHigh = vbrU32(&r, 31);
  out->capacityLow = vbrU32(&r, 35);
  if (vbrOptText(&r, 10, VB_FSUPD_DATA, &out->text1) != 0 || vbrOptText(&r, 14, VB_FSUPD_DATA, &out->text2) != 0)
    return kBad;
  return vbrOptText(&r, 18, VB_FSUPD_DATA, &out->info);
}

// ---- FSQry ----

int vbBuildFSQry(unsigned char* buf, uint32_t capacity, int codePageType, const vbFSQry* in, uint32_t* length) {
  vbWriter w;
  vbwOpen(&w, buf, capacity, VB_FSQRY_DATA, codePageType);
  vbwOptText(&w, 4, in->node, VBT_UPPER | VBT_CONVERT);
  // VBT_WILDCARDS recodes the pattern's wildcards: "C*" goes out as 'C' followed by 0x18.
  vbwText(&w, 8, in->pattern.ptr, in->pattern.len, VBT_WILDCARDS | VBT_CONVERT);
  return vbwFinish(&w, VB_FSQry, length);
}

int vbReadFSQry(const void* verb, size_t avail, vbFSQry* out) {
  *out = vbFSQry{};
  vbReader r;
  if (openExpect(&r, verb, avail, VB_FSQry, VB_FSQRY_DATA) != 0) return kBad;
  if (vbrOptText(&r, 4, VB_FSQRY_DATA, &out->node) != 0) return kBad;
  return vbrText(&r, 8, VB_FSQRY_DATA, &out->pattern);
}

// ---- FSQryResp, FSQryRespEnhanced ----

int vbBuildFSQryResp(unsigned char* buf, uint32_t capacity, int codePageType, const vbFSQryResp* in,
                     uint32_t* length) {
  vbWriter w;
  // Both forms share the offsets below 53; the enhanced one adds its image date there and starts
  // its texts at 76.
  if (vbwOpen(&w, buf, capacity, in->enhanced ? VB_FSQRYRESPENH_DATA : VB_FSQRYRESP_DATA, codePageType) == 0) {
    SetFour(buf + 8, in->fsID);
    buf[20] = in->delimiter;
    SetTwo(buf + 21, in->codePage);
    // The date's bytes in memory are the bytes in the verb, 7 of them (23 to 30), so DateTime's
    // layout must not change.
    std::memcpy(buf + 23, &in->backup1, sizeof(DateTime));
    std::memcpy(buf + 30, &in->backup2, sizeof(DateTime));
    if (in->enhanced) std::memcpy(buf + 53, &in->imageDate, sizeof(DateTime));
  }
  vbwText(&w, 4, in->name.ptr, in->name.len, VBT_CONVERT);
  vbwText(&w, 12, in->type.ptr, in->type.len, VBT_CONVERT);
  vbwText(&w, 16, in->info.ptr, in->info.len, 0);
  return vbwFinish(&w, in->enhanced ? VB_FSQryRespEnhanced : VB_FSQryResp, length);
}

int vbReadFSQryResp(const void* verb, size_t avail, vbFSQryResp* out) {
  *out = vbFSQryResp{};
  vbReader r;
  if (vbrOpen(&r, verb, avail) != 0) return kBad;
  // openExpect doesn't fit here: two codes are accepted, and the fixed length to require depends
  // on which one came.
  if (r.code != VB_FSQryResp && r.code != VB_FSQryRespEnhanced) return kBad;
  out->enhanced = r.code == VB_FSQryRespEnhanced;
  const uint32_t data = out->enhanced ? VB_FSQRYRESPENH_DATA : VB_FSQRYRESP_DATA;
  if (vbrNeed(&r, data) != 0) return kBad;
  out->fsID = vbrU32(&r, 8);
  out->delimiter = vbrU8(&r, 20);
  out->codePage = vbrU16(&r, 21);
  vbrDate(&r, 23, &out->backup1);
  vbrDate(&r, 30, &out->backup2);
  // The plain form has no image date; the minimum date gives callers a defined value.
  if (out->enhanced) vbrDate(&r, 53, &out->imageDate);
  else dateSetMin(&out->imageDate);
  if (vbrText(&r, 4, data, &out->name) != 0 || vbrText(&r, 12, data, &out->type) != 0) return kBad;
  return vbrText(&r, 16, data, &out->info);
}

// ==== client operations ====

namespace {

// The sessions that have read an answer since their last cuFSQry.
std::mutex gSeenLock;
// Keyed by address only; the sessions are neither owned nor accessed through it.
std::unordered_set<const sess*> gSeen;

void setSeen(const sess* s, bool seen) {
  std::lock_guard<std::mutex> g(gSeenLock);
  if (seen) gSeen.insert(s);
  else gSeen.erase(s);
}

// Reads and clears the mark in one locked step; erase returns 1 if the session was marked, else 0.
bool takeSeen(const sess* s) {
  std::lock_guard<std::mutex> g(gSeenLock);
  return gSeen.erase(s) != 0;
}

// The type text is lower-cased on the 9x systems (either of the two flags).
bool lowerCaseType() {
  psOsInfo* info = psGetOsInfo();
  return info && (info->win9x == 1 || info->win98 == 1);
}

const char* kindName(uint8_t k) {
  switch (k) {
    case FSDEL_ALL: return "ALL";
    case FSDEL_ARCHIVE: return "ARCHIVE";
    case FSDEL_BACKUP: return "BACKUP";
    case FSDEL_ANYMATCH: return "ANYMATCH";
    case FSDEL_DISASTERBACKUP: return "DISASTERBACKUP";
    default: return "???";
  }
}

template <class In>
struct TxnCtx {
  // Points at the operation's local struct, which must outlive the request.
  const In* in;
  int (*build)(unsigned char*, uint32_t, int, const In*, uint32_t*);
};

template <class In>
int buildIn(sess* s, void* ctx) {
  // The cast is unchecked: buildIn<In> must be paired with a TxnCtx of the same In.
  auto* c = static_cast<TxnCtx<In>*>(ctx);
  uint32_t len = 0;
  // len is dropped because the verb's header carries its length.
  return c->build(cuv::buf(s), cuv::room(s), cuv::cp(s), c->in, &len);
}

// Drops the code page so that FSDel's builder fits TxnCtx's signature.
int buildDel(unsigned char* b, uint32_t n, int, const vbFSDel* in, uint32_t* l) { return vbBuildFSDel(b, n, in, l); }

}  // namespace

int cuFSAdd(sess* s, const char* name, const char* type, const uint8_t* info, uint16_t infoLength, uint8_t delimiter,
            uint16_t codePage, uint32_t capacityLo, uint32_t capacityHi, uint32_t occupancyLo, uint32_t occupancyHi) {
  // A copy, because lower-casing works in place and the caller's text must stay as it is.
  std::string typeText = type ? type : "";
  if (lowerCaseType()) nlGetStrTable()->strLwr(typeText.data());
  vbFSAdd in{};
  in.name = vbTextOf(name);
  // Points into typeText, which must not change or go away until the request is done.
  in.type = vbText{typeText.c_str(), (uint32_t)typeText.size()};
  in.info = info ? vbText{reinterpret_cast<const char*>(info), infoLength} : vbText{"", 0};
  in.delimiter = delimiter;
  in.codePage = codePage;
  // Parameters come low half first, capacity before occupancy, all of one type, so a swap compiles
  // silently. Occupancy 400, 1 means 4294967696.
  in.occupancyHigh = occupancyHi;
  in.occupancyLow = occupancyLo;
  in.capacityHigh = capacityHi;
  in.capacityLow = capacityLo;
  TRACE(TR_VERBINFO, "cuFSAdd: name: '%s', type: '%s', delimiter: '%c', code page: %u\n", name ? name : "",
        typeText.c_str(), delimiter ? delimiter : ' ', codePage);
  TxnCtx<vbFSAdd> ctx{&in, vbBuildFSAdd};
  return cuTxnRequest(s, buildIn<vbFSAdd>, &ctx, cuTxnMsgs{20107, 20108, 20109, 20110});
}

int cuFSDel(sess* s, uint32_t fsID, uint8_t kind) {
  if (!CU_CHECK(fsID != 0, "fsID != NULL_FSID")) return RC_BAD_ARGUMENT;
  vbFSDel in{fsID, kind};
  TRACE(TR_VERBINFO, "cuFSDel: fsID: %lu, kind: %s\n", (unsigned long)fsID, kindName(kind));
  TxnCtx<vbFSDel> ctx{&in, buildDel};
  return cuTxnRequest(s, buildIn<vbFSDel>, &ctx, cuTxnMsgs{20111, 20112, 20113, 20114});
}

int cuFSUpd(sess* s, uint32_t fsID, uint16_t kind, const char* text1, const char* text2, const uint8_t* info,
            uint16_t infoLength, const uint64_t* capacity, const uint64_t* occupancy, const uint8_t* delimiter) {
  if (!CU_CHECK(fsID != 0, "fsID != NULL_FSID")) return RC_BAD_ARGUMENT;
  vbFSUpd in{};
  in.fsID = fsID;
  in.kind = kind;
  // A null pointer, not an empty text, marks an argument as not given.
  in.text1 = text1 ? vbTextOf(text1) : vbText{nullptr, 0};
  in.text2 = text2 ? vbTextOf(text2) : vbText{nullptr, 0};
  in.info = info ? vbText{reinterpret_cast<const char*>(info), infoLength} : vbText{nullptr, 0};
  in.delimiter = delimiter ? *delimiter : 0;
  if (occupancy) {
    // A value of (5 << 32) | 6 is split into high 5 and low 6; an absent one stays 0 from the
    // initialisation.
    in.occupancyHigh = (uint32_t)(*occupancy >> 32);
    in.occupancyLow = (uint32_t)*occupancy;
  }
  if (capacity) {
    in.capacityHigh = (uint32_t)(*capacity >> 32);
    in.capacityLow = (uint32_t)*capacity;
  }
  TRACE(TR_VERBINFO, "cuFSUpd: fsID: %lu, kind: %u\n", (unsigned long)fsID, kind);
  TxnCtx<vbFSUpd> ctx{&in, vbBuildFSUpd};
  return cuTxnRequest(s, buildIn<vbFSUpd>, &ctx, cuTxnMsgs{20124, 20125, 20126, 20127});
}

int cuFSQry(sess* s, const char* nodeName, const char* pattern) {
  // Cleared before anything can fail. A mark left by a list abandoned halfway would make a
  // following empty list end with 121 instead of 2.
  setSeen(s, false);
  vbFSQry in{};
  in.node = nodeName ? vbTextOf(nodeName) : vbText{nullptr, 0};
  in.pattern = vbTextOf(pattern);
  uint32_t len = 0;
  // Built before the transaction opens, so a verb that can't be built sends nothing. It waits in
  // the session buffer meanwhile, which cuBeginTxn must therefore leave alone.
  int rc = vbBuildFSQry(cuv::buf(s), cuv::room(s), cuv::cp(s), &in, &len);
  if (rc != 0) return rc;
  rc = cuBeginTxn(s);
  if (rc != 0) {
    cuv::logMsg(20115);
    return rc;
  }
  // The transaction stays open after this; the server's EndTxn, read by cuFSQryResp, closes the
  // list.
  return cuv::send(s, cuv::buf(s), 20116);
}

int cuFSQryResp(sess* s, char* name, size_t nameSize, uint32_t* fsID, char* type, size_t typeSize, uint8_t* info,
                uint16_t* infoLength, uint8_t* delimiter, uint16_t* codePage, DateTime* date1, DateTime* date2,
                DateTime* imageDate) {
  int rc = cuv::recv(s, 20119);
  if (rc != 0) {
    setSeen(s, false);
    return rc;
  }
  const uint32_t code = cuv::code(s);
  if (code == VB_EndTxn) {
    // Taken before the verb is parsed, so that each return below leaves the mark cleared.
    const bool seen = takeSeen(s);
    vbEndTxn e;
    if (vbReadEndTxn(cuv::buf(s), cuv::received(s), &e) != 0) return cuv::malformed(s, "cuFSQryResp");
    if (e.vote == TXN_VOTE_ABORT) {
      if (e.reason == 0) return cuv::abortReason(s, e.reason, "cuFSQryResp");
      // No match is an ordinary outcome and is returned without a log entry.
      if (e.reason != RC_ABORT_NO_MATCH) cuv::logMsgInt(20120, e.reason);
      return e.reason;
    }
    return seen ? RC_FINISHED : RC_ABORT_NO_MATCH;
  }
  if (code != VB_FSQryResp && code != VB_FSQryRespEnhanced) {
    setSeen(s, false);
    return cuv::outOfSequence(s, 20121);
  }
  vbFSQryResp a;
  // Outputs are written only after the whole answer has parsed, so a failed call leaves them
  // untouched.
  if (vbReadFSQryResp(cuv::buf(s), cuv::received(s), &a) != 0) {
    setSeen(s, false);
    return cuv::malformed(s, "cuFSQryResp");
  }
  const int cp = cuv::cp(s);
  if (name && nameSize) vbTextCopy(a.name, cp, name, nameSize);
  if (fsID) *fsID = a.fsID;
  if (type && typeSize) {
    // Staged in the work area first: the type text is at most 35 bytes.
    char work[FS_TYPE_WORK];
    vbTextCopy(a.type, cp, work, sizeof work);
    // Cut twice: to 35 characters by work, then to the caller's room. With typeSize 3, "NTFS"
    // becomes "NT"; the terminator is set separately because a cut copy can fill both bytes.
    nlGetStrTable()->strNCpy(type, work, typeSize - 1);
    type[typeSize - 1] = '\0';
  }
  if (info) {
    uint32_t n = a.info.len < FS_INFO_SIZE ? a.info.len : FS_INFO_SIZE;
    // info has no size parameter: the caller must provide 8 bytes even for a shorter block, whose
    // tail is zeroed.
    std::memset(info, 0, FS_INFO_SIZE);
    if (n) std::memcpy(info, a.info.ptr, n);
  }
  // The full length, 12 for a 12-byte block although only 8 bytes were copied. Don't use it as the
  // count of valid bytes in info.
  if (infoLength) *infoLength = (uint16_t)a.info.len;
  if (delimiter) *delimiter = a.delimiter;
  if (codePage) *codePage = a.codePage;
  if (date1) *date1 = a.backup1;
  if (date2) *date2 = a.backup2;
  if (imageDate) *imageDate = a.imageDate;
  // From here on, an EndTxn with a commit vote means the list is finished, not that nothing
  // matched.
  setSeen(s, true);
  if (TRACE_ON(TR_VERBINFO)) {
    // 288 bytes; a longer name is cut in the trace only.
    char n[FS_TYPE_WORK * 8];
    vbTextCopy(a.name, cp, n, sizeof n);
    char d1[DT_DATE_TEXT_SIZE], t1[DT_TIME_TEXT_SIZE], d2[DT_DATE_TEXT_SIZE], t2[DT_TIME_TEXT_SIZE];
    char di[DT_DATE_TEXT_SIZE], ti[DT_TIME_TEXT_SIZE];
    dateToText(&a.backup1, d1, t1);
    dateToText(&a.backup2, d2, t2);
    dateToText(&a.imageDate, di, ti);
    TRACE(TR_VERBINFO, "cuFSQryResp: name: '%s', fsID: %lu, backup dates: %s %s, %s %s\n", n, (unsigned long)a.fsID,
          d1, t1, d2, t2);
    TRACE(TR_VERBINFO, "incrImageDate :%s %s\n", di, ti);
    traceDumpBuffer(a.info.ptr, (int)a.info.len, 2);
  }
  return 0;
}
