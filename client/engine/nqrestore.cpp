// The no-query restore and the backup-set receive loop.
#include "nqrestore.h"
#include <cstring>
#include <string>
#include <mutex>
#include "byteorder.h"
#include "ctobj.h"
#include "fileprim.h"
#include "fioattr.h"
#include "fsinfo.h"
#include "fspec.h"
#include "nlcat.h"
#include "optblock.h"
#include "psq.h"
#include "rc.h"
#include "rcdata.h"
#include "rlink.h"
#include "rquery.h"
#include "rtransfer.h"
#include "sdb.h"
#include "sess.h"
#include "sessctl.h"
#include "trace.h"
#include "verbs.h"
#include "verbs_objdata.h"
#include "verbs_query.h"
#include "verbs_restore.h"
#include "verbs_rtrv.h"
#include "verbs_cu.h"
#include "verbs_txn.h"

namespace {

// Takes the session's own option block when it offers one, else the current block. The callers
// still test the result for null and fall back to zeros.
optionBlock* options(sess* s) {
  optionBlock* b = s && s->sessGetOptionBlock ? s->sessGetOptionBlock(s) : nullptr;
  return b ? b : optGetCurrentOptionBlock();
}

// Copies with a cut: size 4 and "abcdef" give "abc". A null text gives an empty one. The size must
// be at least 1, since size - 1 is unsigned and would wrap at 0.
void copyText(char* out, size_t size, const char* in) {
  size_t n = in ? strnlen(in, size - 1) : 0;
  if (n) memcpy(out, in, n);
  out[n] = 0;
}

// Prompting (msgMode 1) needs both tapePrompt and msgMode set; with either missing, or no option
// block, it is 2. The session attribute carries the same choice as 1 or 0, which mediaMount reads
// back through mountAnswering.
void setMount(rmRestoreCtx* ctx, rmRestoreSpec* r) {
  optionBlock* o = options(ctx->session);
  r->msgMode = o && o->tapePrompt && o->msgMode ? 1 : 2;
  sess* s = ctx->session;
  if (s->sessSetULong) s->sessSetULong(s, SA_NOQUERYRESTORE, r->msgMode == 1 ? 1 : 0);
}

// A session without the getter counts as not answering, so mediaMount then sends no response.
uint32_t mountAnswering(sess* s) { return s->sessGetULong ? s->sessGetULong(s, SA_NOQUERYRESTORE) : 0; }

// Appends one u16 big-endian length (with the terminator) and the text.
bool putText(unsigned char* out, size_t room, size_t* at, const std::string& text, bool emptyIsZero) {
  // The count includes the terminator: "ab" is written as 0, 3, 'a', 'b', 0. An empty text becomes
  // length 0 alone with emptyIsZero, otherwise length 1 and a zero byte.
  const size_t n = text.empty() && emptyIsZero ? 0 : text.size() + 1;
  // Checked before anything is written, so a refused text leaves both the buffer and *at as they
  // were.
  if (n > 0xFFFF || *at + 2 + n > room) return false;
  SetTwo(out + *at, (uint16_t)n);
  *at += 2;
  if (n) {
    memcpy(out + *at, text.c_str(), n);
    *at += n;
  }
  return true;
}

// One object of the stream.
struct Obj {
  // The data path's state is made once by nqrReceive and serves all objects of the stream in turn;
  // freeObject leaves it alone.
  void* dp = nullptr;
  bool inObject = false;
  // Set for an object that is passed over: its data verbs are discarded and its end verb only
  // frees it.
  bool skipped = false;
  bool firstData = false;
  // Set by the first data verb even when its write failed, because destinationOpen needs it to
  // find a partly written file.
  bool dataCame = false;
  // Owned here; freeObject deletes it.
  fileSpec* dest = nullptr;
  fioAttrib attrib{};
  int type = 0;
  char hl[RST_NAME_SIZE] = "";
  char ll[RST_NAME_SIZE] = "";
  char fs[RST_NAME_SIZE] = "";     // the file space the insert names, if any
  char destHl[RST_NAME_SIZE] = "";
  char destLl[RST_NAME_SIZE] = "";
  // The subfile pair's record belongs to the subfile list; it is only forgotten here, not freed.
  void* sfRecord = nullptr;
  // 1 for a component of object type 9, 0 for one of type 10, 2 for an object that is no
  // component.
  int sfWhich = 2;
};

// The record gets pointers into o, its destination and the request, not copies. It is therefore
// valid only while those live, which is why freeObject and the end of nqrReceive clear the names.
void fillStatus(rmRestoreCtx* ctx, rmRestoreSpec* r, Obj& o) {
  restStatusRecord* st = ctx->statusRecord;
  st->fsID = r->srcSpec ? r->srcSpec->fsID : 0;
  st->fsName = r->srcSpec ? r->srcSpec->fs : "";
  st->hl = o.hl;
  st->ll = o.ll;
  st->destFs = o.dest ? o.dest->fs : st->fsName;
  st->destHl = o.dest ? o.dest->hl : o.hl;
  st->destLl = o.dest ? o.dest->ll : o.ll;
  st->attrib = &o.attrib;
  st->replace = r->replace;
  st->session = ctx->session;
  st->hasDestination = r->destSpec != nullptr;
  st->destSpec = o.dest;
  st->bytesDone = st->bytesTotal = 0;
  st->skipAllChoice = 1;
  st->secondFlag = 1;
  // Both media names are reset here, so mediaMount has to fill in the volumes after this call.
  copyText(st->media1, sizeof st->media1, "N/A");
  copyText(st->media2, sizeof st->media2, "N/A");
}

// Answers no for a skipped object, so a caller that still wants its file dropped has to ask before
// it sets skipped.
bool destinationOpen(const Obj& o) {
  const rpDataPath* dp = rpGetDataPath();
  return o.inObject && !o.skipped && o.dataCame && dp && dp->isOpen && dp->isOpen(o.dp);
}

void dropOpen(rmRestoreCtx* ctx, Obj& o) {
  const rpDataPath* dp = rpGetDataPath();
  if (destinationOpen(o) && dp->dropDestination) dp->dropDestination(ctx, o.dp);
}

void freeObject(rmRestoreCtx* ctx, Obj& o) {
  // The status record may still point into this destination, so its names are cleared before the
  // destination is deleted.
  if (o.dest && ctx->statusRecord->destSpec == o.dest) rpClearStatusNames(ctx);
  if (o.dest) fmDeleteFileSpec(o.dest);
  o.dest = nullptr;
  // With inObject false, data verbs are discarded until the next insert, and destinationOpen
  // answers no.
  o.inObject = o.skipped = o.firstData = o.dataCame = false;
  o.sfRecord = nullptr;
  o.sfWhich = 2;
}

// The local file-system table the destinations look up: made once per
// restore, as the removable drives stand when it is first used, and freed
// at its end (the memory it lives in does not outlast the engine).
std::mutex gLocalMutex;
// Guarded by gLocalMutex, as is the flag below.
ctObject* gLocalTable = nullptr;
// Kept apart from the pointer so that a table that could not be made is not tried again for each
// object.
bool gLocalLoaded = false;

struct LocalTableScope {
  // Runs on each way out of the function that holds the scope, so early returns free the table
  // too.
  ~LocalTableScope() {
    std::lock_guard<std::mutex> lock(gLocalMutex);
    if (gLocalTable) ctCliDestroy(gLocalTable);
    gLocalTable = nullptr;
    gLocalLoaded = false;
  }
};

// The local name of a file space: a removable volume's label gives the
// drive that holds it; another name stays as it is.
std::string localFsName(const char* fs) {
  std::lock_guard<std::mutex> lock(gLocalMutex);
  if (!gLocalLoaded) {
    gLocalLoaded = true;
    gLocalTable = ctCliCreate();
    // A failed load is only traced; the table stays and lookups go on with what it holds.
    if (gLocalTable && gLocalTable->cli->ctCliLoad(gLocalTable, FS_FILTER_REMOVABLE) != 0)
      TRACE(TR_GENERAL, "nqrDestSpec: the local file-system table did not load\n");
  }
  if (!gLocalTable || !fs || !*fs) return fs ? fs : "";
  localFsEntry* e = gLocalTable->cli->ctCliFind(gLocalTable, nullptr, fs, nullptr);
  const char* local = e ? gLocalTable->cli->ctCliGetFsName(gLocalTable, e) : nullptr;
  // The answer is copied into the returned string while the lock is held, so the caller keeps no
  // pointer into the table.
  return local && *local ? local : fs;
}

// The destination of one streamed object.  fsName is the file space the
// insert names (null or empty: the request's source's).
fileSpec* nqrDestSpec(rmRestoreSpec* r, const char* fsName, const char* hl, const char* ll, const fioAttrib* attrib) {
  // Without a requested destination the source is duplicated and given the object's names; with
  // one, that destination is the base and the insert's file space is not used. The caller owns the
  // result. Null means no memory or a UNC name that could not be parsed.
  const fileSpec* src = r->srcSpec;
  fileSpec* d;
  if (!r->destSpec) {
    d = fmDupFileSpec(src);
    if (!d) return nullptr;
    // The source names its own file space locally already; another one
    // the insert names, or a removable volume's label, is looked up.
    const bool own = !fsName || !*fsName || !src || strcmp(fsName, src->fs) == 0 ||
                     (r->serverFsName[0] && strcmp(fsName, r->serverFsName) == 0);
    // The object's own file space uses the source's local name rather than the server's, and that
    // too goes through the lookup, for volume labels.
    const std::string fs = localFsName(own ? (src ? src->fs : "") : fsName);
    if (!src || fs != src->fs) {
      fmSetFs(d, fs.c_str());
      const char dl = d->delimiter ? d->delimiter : '\\';
      // A name that begins with two delimiters is a UNC name, whose parts have to be parsed again
      // after the file space was replaced.
      if (fs.size() > 2 && fs[0] == dl && fs[1] == dl && fmReparseUNC(d) != 0) {
        fmDeleteFileSpec(d);
        return nullptr;
      }
    }
    fmSetHl(d, hl);
    fmSetLl(d, ll);
  } else {
    d = fmDupFileSpec(r->destSpec);
    if (!d) return nullptr;
    // The path below is built only on a destination that has a high-level name; an empty one stays
    // empty whatever preservePath says.
    std::string h = r->destSpec->hl;
    if (!h.empty()) {
      const char dl = src ? src->delimiter : '\\';
      const std::string srcHl = src ? src->hl : "";
      const size_t n = strlen(hl);
      switch (r->preservePath) {
        // The whole path is kept: destination "\new" and object "\a\b" give "\new\a\b".
        case 2:
          h += hl;
          break;
        case 1: {
          // Keeps the path from the source's last directory on. With source "\a\b" and object
          // "\a\b\c" the last delimiter is at 2, so "\b\c" is handed to rpPreservedPart. A source
          // without a delimiter starts at 0, and the test against n keeps the pointer inside hl.
          size_t at = srcHl.rfind(dl);
          at = at == std::string::npos ? 0 : at;
          if (at < n) h += rpPreservedPart(hl + at, dl);
          break;
        }
        case 3:
          // Keeps only what lies below the source's directory: source "\a\b" has length 4, so of
          // "\a\b\c" the part "\c" is handed on. An object directly in that directory adds
          // nothing.
          if (srcHl.size() < n) h += rpPreservedPart(hl + srcHl.size(), dl);
          break;
        default:
          break;
      }
    }
    fmSetHl(d, h.c_str());
    fmSetLl(d, ll);
    fmSetRestoreFlag(d, 1);
  }
  if (attrib) fmSetObjClass(d, attrib->objType & FIO_SCAN_STATE_MASK);
  return d;
}

// The kind found in the attributes wins; the insert's own type serves only when that is 0.
int fileTypeOf(const fioAttrib& a, uint8_t objType) {
  const int k = fioKind(&a);
  return k ? k : objType;
}

}  // namespace

// Fills the record at fixed offsets: date at 7, object type at 14, mount mode at 15, restore mode
// at 16, the restore flag at 17 and two four-byte limits at 20 and 24. nqrOptionsFromRecord reads
// the same offsets, so the two have to change together.
void nqrBuildOptions(rmRestoreCtx* ctx, rmRestoreSpec* r, unsigned char rec[NQR_OPTION_RECORD_SIZE]) {
  memset(rec, 0, NQR_OPTION_RECORD_SIZE);
  DateTime pit;
  // Without a point in time the smallest date is sent instead of leaving zeros.
  if (r->pitDateSet) pit = r->pitDate;
  else dateSetMin(&pit);
  memcpy(rec + 7, &pit, sizeof pit);
  rec[14] = ctx->queryType == 255 ? 5 : ctx->queryType;
  rec[15] = (unsigned char)r->msgMode;
  rec[16] = r->filesOnly ? 0 : 2;
  // nqrNoQryRestore overwrites this byte with 1 on a restart and computes it again, by this same
  // rule, when it starts from the beginning.
  rec[17] = r->ifNewer || r->replace == 3 ? 1 : 0;
  optionBlock* o = options(ctx->session);
  SetFour(rec + 20, o ? o->maxTxnByteLimit : 0);
  SetFour(rec + 24, o ? (uint32_t)o->comfirmFileSize : 0);
}

void nqrOptionsFromRecord(const unsigned char rec[NQR_OPTION_RECORD_SIZE], nqrOptions* out) {
  memset(out, 0, sizeof *out);
  memcpy(&out->date, rec + 7, sizeof out->date);
  out->objType = rec[14];
  // Only an exact 1 asks for prompting; the 2 that setMount stores, or another value, means none.
  out->mountPrompt = rec[15] == 1 ? NQR_MOUNT_PROMPT : NQR_NO_MOUNT_PROMPT;
  out->restoreMode = rec[16];
  out->restoreAsked = rec[17];
  out->maxTxnByteLimit = GetFour(rec + 20);
  out->comfirmFileSize = GetFour(rec + 24);
}

// Layout: three option bytes, the source text, the destination text, the ifNewer byte and the
// working directory, each text with its length in front. Source {"DATA"}\a\f is 12 characters and
// takes 2 + 13 bytes; with no destination and no working directory the area is 3 + 15 + 2 + 1 + 2
// = 23 bytes. On failure the length stays 0.
int nqrBuildRestartArea(rmRestoreCtx* ctx, rmRestoreSpec* r, unsigned char* out, size_t room, uint16_t* length) {
  *length = 0;
  if (room < 3 || !r->srcSpec) return 131;
  out[0] = (unsigned char)r->preservePath;
  out[1] = r->replace;
  out[2] = (unsigned char)r->subdirs;
  size_t at = 3;
  const fileSpec* s = r->srcSpec;
  // The file space is set in braces and quotes in front of the path; the server's name for it goes
  // before the local one when known.
  std::string src = std::string("{\"") + (r->serverFsName[0] ? r->serverFsName : s->fs) + "\"}" + s->hl + s->ll;
  if (!putText(out, room, &at, src, false)) return 131;
  std::string dest;
  if (r->destSpec) {
    fileSpec* d = r->destSpec;
    dest = fmGetFullPath(d);
    // A destination with a high-level name but no low-level name is a directory, and the trailing
    // delimiter marks it as one.
    if (!d->ll[0] && d->hl[0]) dest += d->delimiter;
  }
  if (!putText(out, room, &at, dest, true)) return 131;
  if (at + 1 > room) return 131;
  out[at++] = (unsigned char)r->ifNewer;
  if (!putText(out, room, &at, ctx->workingDirectory, true)) return 131;
  *length = (uint16_t)at;
  return 0;
}

// Drops the table outside a LocalTableScope; clearing the flag as well makes the next lookup load
// it afresh.
void nqrResetLocalFsTable() {
  std::lock_guard<std::mutex> lock(gLocalMutex);
  if (gLocalTable) ctCliDestroy(gLocalTable);
  gLocalTable = nullptr;
  gLocalLoaded = false;
}

// Answers 1 while the stream is still before the object the last attempt reached. That object
// itself answers 0 and is restored again, since it may have been cut short: with "\a\2" as the
// last name, "\a\1" is skipped while "\a\2" and what follows are restored.
int nqrRestartSkip(nqrRestartState* st, const char* name) {
  // No name was recorded, so there is nothing to skip to and the restart takes effect with the
  // first object.
  if (!st->lastName[0]) {
    st->restarting = 0;
    copyText(st->lastName, sizeof st->lastName, name);
    return 0;
  }
  if (strcmp(name, st->lastName) == 0) {
    st->restarting = 0;
    return 0;
  }
  return 1;
}

// Decides whether the stream goes on after a failed object: 0 means continue with the next verb,
// another answer ends the loop in nqrReceive. The argument open tells whether a destination is
// left to drop; without it some failures are passed over with no message to the user.
int nqrObjectError(rmRestoreCtx* ctx, void* recv, int code, int open) {
  const rpDataPath* dp = rpGetDataPath();
  switch (code) {
    case 122: case 137: case 150: case 172: case 274: case 935: case -250:
      return 0;
    case -1066: {
      // The user's answer decides; RC_DATA_PRESENT from rmStatus means go on, as elsewhere in this
      // code.
      int a = rmStatus(ctx, cgMsgFailed, -1066);
      return a == RC_DATA_PRESENT ? 0 : a;
    }
    case -1065:
      // The log and the message come for each such object, but the drop and the failure status
      // only when its destination was open.
      TRACE_LOG_ERROR(TR_GENERAL, "Wrong encryption key for '%s%s'\n", ctx->statusRecord->hl ? ctx->statusRecord->hl : "",
                      ctx->statusRecord->ll ? ctx->statusRecord->ll : "");
      nlPrintMsg(1469);
      if (open) {
        if (dp && dp->dropDestination) dp->dropDestination(ctx, recv);
        rmStatus(ctx, cgMsgFailed, 0);
      }
      return 0;
    case 144: case 159:
      if (open) {
        if (dp && dp->dropDestination) dp->dropDestination(ctx, recv);
        rmStatus(ctx, cgMsgFailed, code);
      }
      return 0;
    default:
      if ((code >= 104 && code <= 110) || (code >= 116 && code <= 119) || (code >= 128 && code <= 130) ||
          (code >= 164 && code <= 167))
        return 0;
      // Codes not listed above end the restore, unless the test flag asks to continue.
      return TEST_FLAG_ON(TF_CONTINUERESTORE) ? 0 : code;
  }
}

namespace {

// One insert of the stream, whichever of its four forms came.
struct Insert {
  vbBackIns ins{};
  vbText fsName{nullptr, 0};
  bool pairs = false;       // the form carries a subfile pair id
  // Meaningful only when pairs is set.
  uint32_t pairHigh = 0, pairLow = 0;
  bool migrated = false;
};

// Brings the insert forms to one layout, so beginObject need not care which came. An unreadable
// verb gives 131.
int readInsert(const unsigned char* verb, uint32_t code, uint32_t len, Insert* out) {
  *out = Insert{};
  if (code == VB_ObjectInsNorm) {
    vbObjectInsNorm v;
    if (vbReadObjectInsNorm(verb, len, &v) != 0) return 131;
    out->ins = v.ins.ins;
    out->fsName = v.fsName;
    out->pairs = true;
    out->pairHigh = v.ins.pairHigh;
    out->pairLow = v.ins.pairLow;
    return 0;
  }
  if (code == VB_MigrInsNorm) {
    vbMigrInsNorm m;
    if (vbReadMigrInsNorm(verb, len, &m) != 0) return 131;
    // One full path, split at its last '/'; that slash is the one the
    // high-level name gives the low-level name.
    uint32_t cut = 0;
    // cut ends up one past the last '/'. For "/a/b/f" it is 5, so the high-level name is the first
    // 4 bytes, "/a/b", and the low-level name starts at 4, "/f". Without a slash it stays 0 and
    // the whole path becomes the low-level name.
    for (uint32_t i = 0; i < m.path.len; i++)
      if (m.path.ptr[i] == '/') cut = i + 1;
    out->ins.objType = m.objType;
    // Both names are views on the one path, not copies; beginObject copies them before the next
    // verb is received.
    out->ins.name.hl = vbText{m.path.ptr, cut ? cut - 1 : 0};
    out->ins.name.ll = vbText{m.path.ptr + (cut ? cut - 1 : 0), m.path.len - (cut ? cut - 1 : 0)};
    out->ins.attr = m.attr;
    out->ins.sizeHigh = m.sizeHigh;
    out->ins.sizeLow = m.sizeLow;
    out->migrated = true;
    return 0;
  }
  // The plain and the enhanced form share a reader, which reports whether a pair id was present.
  vbBackInsNorm b;
  bool enhanced = false;
  if (vbReadBackInsNorm(verb, len, &b, &enhanced) != 0) return 131;
  out->ins = b.ins;
  out->pairs = enhanced;
  out->pairHigh = b.pairHigh;
  out->pairLow = b.pairLow;
  return 0;
}

// Begins one object from its insert verb.  0 (also for an object that is
// not restored), 101, 122 or a code.
int beginObject(rmRestoreCtx* ctx, rmRestoreSpec* r, nqrRestartState* st, Obj& o, const unsigned char* verb,
                uint32_t code, uint32_t len) {
  // An object whose end verb never came is released here before the new one takes its place.
  freeObject(ctx, o);
  o.inObject = true;
  rmMarkProcessed(r);
  // Only a subfile component's lines carry the subfile note.
  ctx->statusRecord->subfile = 0;
  Insert in;
  if (readInsert(verb, code, len, &in) != 0) {
    o.skipped = true;
    // nqrObjectError ends the stream for this code unless the test flag is set: after an
    // unreadable insert the object cannot be named.
    return 131;
  }
  const vbBackIns& ins = in.ins;
  if (code == VB_ObjectInsNorm && ins.objType == 8) {
    // A file space's own entry in a backup set: nothing to write.
    o.skipped = true;
    return 0;
  }
  // A length equal to the buffer is refused as well, since the terminator needs a byte. Code 122
  // loses only this object; the stream goes on.
  if (ins.name.hl.len >= sizeof o.hl || ins.name.ll.len >= sizeof o.ll || in.fsName.len >= sizeof o.fs) {
    o.skipped = true;
    return 122;
  }
  // The names travel as the backup sent them, never in the server's code
  // page (the layout is BackIns's).
  vbTextCopy(ins.name.hl, CP_ASCII, o.hl, sizeof o.hl);
  vbTextCopy(ins.name.ll, CP_ASCII, o.ll, sizeof o.ll);
  if (in.migrated) {
    // A path without a slash is a low-level name alone; the path's '/'
    // become this file space's delimiter.
    const size_t n = strlen(o.ll);
    if (o.ll[0] != '/') {
      // The slash in front needs one byte beyond the name and its terminator: "f" becomes "/f" and
      // takes three.
      if (n + 1 >= sizeof o.ll) {
        o.skipped = true;
        return 122;
      }
      // Moves n + 1 bytes so that the terminator goes along.
      memmove(o.ll + 1, o.ll, n + 1);
      o.ll[0] = '/';
    }
    const char dl = r->srcSpec && r->srcSpec->delimiter ? r->srcSpec->delimiter : '\\';
    for (char* p = o.hl; *p; ++p)
      if (*p == '/') *p = dl;
    for (char* p = o.ll; *p; ++p)
      if (*p == '/') *p = dl;
  }
  o.fs[0] = 0;
  if (in.fsName.len) {
    memcpy(o.fs, in.fsName.ptr, in.fsName.len);
    o.fs[in.fsName.len] = 0;
  }
  // The name is compared and recorded before cuGetAttrNames may replace its parts, so a restart
  // matches the same form that the earlier attempt stored.
  const std::string full = std::string(o.hl) + o.ll;
  if (st->restarting && nqrRestartSkip(st, full.c_str())) {
    o.skipped = true;
    return 0;
  }
  copyText(st->lastName, sizeof st->lastName, full.c_str());
  memset(&o.attrib, 0, sizeof o.attrib);
  // A failure is kept and acted on only further down, once the destination and the status record
  // can name the object in the message.
  const int attrRc = cuGetObjAttribs(&o.attrib, reinterpret_cast<const unsigned char*>(ins.attr.ptr), ins.attr.len);
  if (attrRc == 0 && !cuv::apiClient())
    cuGetAttrNames(reinterpret_cast<const unsigned char*>(ins.attr.ptr), ins.attr.len, o.hl, sizeof o.hl, o.ll,
                   sizeof o.ll, o.attrib.attribType);
  // The insert's class as the node's policy set knows it.
  sess* s = ctx->session;
  psqObj* ps = s->sessGetPolicySet ? static_cast<psqObj*>(s->sessGetPolicySet(s)) : nullptr;
  o.attrib.mgmtClass = psqClassHandle(ps ? psqFindMCById(ps, ins.mgmtClass, 0) : nullptr);
  o.attrib.mgmtClassId = ins.mgmtClass;
  o.attrib.copyGroupId = ins.copyGroup;
  // This form brings no policy data, so class and copy group are cleared, the insert date is set
  // to the minimum and the low four flag bits are replaced by FIO_FLAG_QUERIED.
  if (in.migrated) {
    o.attrib.mgmtClass = o.attrib.mgmtClassId = o.attrib.copyGroupId = 0;
    dateSetMin(&o.attrib.insDate);
    o.attrib.flags = (o.attrib.flags & ~0x0Fu) | FIO_FLAG_QUERIED;
    TRACE(TR_GENERAL, "MigrInsNorm: fsID: %lu, alias: %s\n", (unsigned long)(r->srcSpec ? r->srcSpec->fsID : 0),
          "<none>");
  }
  o.type = fileTypeOf(o.attrib, ins.objType);
  const char d = r->srcSpec ? r->srcSpec->delimiter : '\\';
  // Checked after the last step that can change the names and before a destination is built from
  // them. A refused object is reported and passed over; only an abort by the user ends the
  // restore.
  if (!rpServerNameSafe(o.hl, d) || !rpServerNameSafe(o.ll, d) || rcPathClimbs(o.fs, d)) {  // a file-space name that leads out of it
    TRACE_LOG_ERROR(TR_GENERAL, "Server name refused: '%s' '%s' '%s'\n", o.fs, o.hl, o.ll);
    o.skipped = true;
    fillStatus(ctx, r, o);
    int a = rmStatus(ctx, cgMsgFailed, RP_RC_BAD_NAME);
    return a == RC_ABORT_BY_USER ? a : 0;
  }
  const rpSubfileOps* sf = rpGetSubfileOps();
  if (in.pairs && (ins.objType == 9 || ins.objType == 10) && ctx->subfileList && sf && sf->findOrAddPair) {
    // A pair id of 0/0 is looked up as all ones.
    const uint64_t pair = in.pairHigh == 0 && in.pairLow == 0 ? 0xFFFFFFFFFFFFFFFFull : Make64(in.pairHigh, in.pairLow);
    int which = 2;
    void* rec = sf->findOrAddPair(ctx->subfileList, pair, &which, ins.objType == 9);
    if (rec) {
      // A pair handled already, or whose final file cannot be written,
      // takes no further component.
      if ((sf->recordHandled && sf->recordHandled(rec)) || (sf->recordFinalFailed && sf->recordFinalFailed(rec))) {
        o.skipped = true;
        return 0;
      }
      o.sfRecord = rec;
      o.sfWhich = ins.objType == 9 ? 1 : 0;
    }
  }
  o.dest = nqrDestSpec(r, o.fs, o.hl, o.ll, &o.attrib);
  if (!o.dest) return RC_NO_MEMORY;
  fillStatus(ctx, r, o);
  // The data path knows the object (and its pair) before any question
  // about it: the question of a pair's second component reads the pair.
  const rpDataPath* dp = rpGetDataPath();
  if (dp && dp->beginObject) dp->beginObject(o.dp, o.dest, &o.attrib, o.sfRecord, o.sfWhich);
  // Now the message can name the object. The returned 122 makes nqrObjectError go on with the next
  // one.
  if (attrRc != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "attributes of an object of file space %u unreadable\n", r->srcSpec ? r->srcSpec->fsID : 0);
    o.skipped = true;
    rmStatus(ctx, cgMsgRestoring, 122);
    return 122;
  }
  // A version 2 record whose size is all ones, in 32 or in 64 bits, is let through without the
  // size check.
  if (!(o.attrib.version == 2 && (o.attrib.size == 0xFFFFFFFFull || o.attrib.size == ~0ull)) &&
      !fioIsFilesizeSupported(&o.attrib)) {
    o.skipped = true;
    int a = rmStatus(ctx, cgMsgSizeExceeded, 0);
    return a == RC_DATA_PRESENT ? 0 : a;
  }
  if (o.type == 1 || o.type == 4 || (o.type & 0x100)) {
    fioAttrib local;
    const int look = fioGetAttrib(o.dest, &local, 0);
    const bool exists = look == 0;
    // The open of a new file need not ask again what was just asked here.
    fioNoteAbsent(look == RC_FIO_FILE_NOT_FOUND || look == RC_FIO_PATH_NOT_FOUND ? o.dest : nullptr);
    // For a subfile pair only the type 9 component is compared with the local file. The skip is
    // noted in the pair's record, where the later component's insert can find it.
    if (exists && r->ifNewer && (!o.sfRecord || o.sfWhich == 1) && !fioIsNewer(&o.attrib, &local)) {
      o.skipped = true;
      ctx->statusRecord->replace = 3;
      int a = rmStatus(ctx, cgMsgFileExists, 144);
      if (o.sfRecord && sf && sf->noteSkippedNewer) sf->noteSkippedNewer(o.sfRecord);
      return a == RC_ABORT_BY_USER ? a : 0;
    }
    if (exists) {
      if (r->replace == 3) {
        // Skip all (or REPLACE NO) holds for the rest of the request; the
        // user is told of each file skipped, without a question.
        o.skipped = true;
        // The other component of the pair stays silent, so the user hears of the file once.
        if (o.sfRecord && o.sfWhich != 1) return 0;
        if (ctx->statusRecord->replace == 1) ctx->statusRecord->replace = 3;
        int a = rmStatus(ctx, cgMsgFileExists, RC_FIO_FILE_EXISTS);
        return a == RC_ABORT_BY_USER ? a : 0;
      }
      if (r->replaceMode == 0) {
        // Without a data path that can ask, the file counts as refused with 159. That answer skips
        // just this object; other codes go back to nqrReceive.
        int a = dp && dp->askReplaceExisting ? dp->askReplaceExisting(ctx, r, o.dp) : 159;
        if (a != 0) {
          o.skipped = true;
          return a == 159 ? 0 : a;
        }
      }
    } else if (o.sfRecord) {
      r->replaceMode = 1;
    }
  } else if (o.type == 2) {
    // Decides with both the destination's names and the server's whether the directory is wanted
    // at all; an unwanted one is skipped without a message.
    rpDest cd;
    copyText(cd.fs, sizeof cd.fs, o.dest->fs);
    copyText(cd.hl, sizeof cd.hl, o.dest->hl);
    copyText(cd.ll, sizeof cd.ll, o.dest->ll);
    if (!rpWantDirectory(r, r->destSpec, &cd, o.hl, o.ll)) {
      o.skipped = true;
      return 0;
    }
  }
  // Reached only by an object that will be written; each refusal above has returned already.
  o.firstData = true;
  return 0;
}

int endObject(rmRestoreCtx* ctx, rmRestoreSpec* r, Obj& o, const unsigned char* verb, uint32_t code, uint32_t len,
              uint32_t hdr) {
  uint8_t status;
  if (code == VB_EndObjData) {
    // The status is the byte at offset 12, or 23 in the other form, so 13 or 24 bytes are the
    // least that may be read.
    if (len < 13) return 131;
    status = verb[12];
  } else if (code == NQR_VB_ENDOBJ) {
    if (len < 24) return 131;
    status = verb[23];
  } else {
    TRACE_LOG_ERROR(TR_GENERAL, "Internal system error: verb %d not expected.\n", (int)code);
    return 131;
  }
  const rpDataPath* dp = rpGetDataPath();
  // A skipped object ends quietly whatever status the server sends: its outcome was settled when
  // it was skipped.
  if (!o.inObject || o.skipped) {
    freeObject(ctx, o);
    return 0;
  }
  int rc = 0;
  if (o.dataCame && dp && dp->writeData) {
    // The last argument 1 marks the end verb, which lets the data path write out what it still
    // holds. RC_FINISHED is success here.
    int f = dp->writeData(ctx, r, o.dp, code, verb, len, hdr, 1);
    if (f != 0 && f != RC_FINISHED) {
      TRACE(TR_GENERAL, "flush of the object's data: %d\n", f);
      rc = f;
    }
  }
  fillStatus(ctx, r, o);
  if (rc == 0 && status == OBJDATA_NO_DATA) {
    int c = 0;
    // A file of size zero gets no data verb, so nothing has created it yet.
    if (!o.dataCame && fioEstimateStreamSize(&o.attrib) == 0)
      c = dp && dp->createZeroLength ? dp->createZeroLength(ctx, r, o.dp) : 131;
    int cl = dp && dp->closeDestination ? dp->closeDestination(ctx, o.dp) : 0;
    // A close failure counts only when there was none before it, so the first error is the one
    // reported.
    if ((c == 0 || c == RC_DATA_PRESENT) && cl != 0 && cl != RC_DATA_PRESENT) c = cl;
    if (c == 0 || c == RC_DATA_PRESENT) {
      rmStatus(ctx, cgMsgRestored, 0);
      rc = 0;
    } else if (c == RC_ABORT_BY_USER) {
      rc = c;
    } else if (c == 144 || c == 159) {
      int a = rmStatus(ctx, cgMsgFailed, c);
      rc = a == RC_DATA_PRESENT ? 0 : a;
    } else {
      rmStatus(ctx, cgMsgFailed, c);
      rc = c;
    }
  } else if (rc == 0 && status == OBJDATA_SKIPPED) {
    TRACE(TR_GENERAL, "ProcessEndObjDataVerb: Data Skipped '%s'\n", o.ll);
    dropOpen(ctx, o);
    rmStatus(ctx, cgMsgDataSkipped, 40);
  } else if (rc == 0 && status != 0) {
    TRACE(TR_GENERAL, "ProcessEndObjDataVerb: status %d\n", status);
    dropOpen(ctx, o);
    // The server's status is handed back as the result, and nqrObjectError decides whether it ends
    // the stream.
    rc = status;
  } else if (rc == 0) {
    // Read before the close and used after it, when a failed close has to decide whether the
    // destination is dropped.
    const bool original = rcWritesBesideOriginal(ctx);
    int cl = dp && dp->closeDestination ? dp->closeDestination(ctx, o.dp) : 131;
    if (cl != 0 && cl != RC_DATA_PRESENT) {
      // What was written is not the object: it is not left behind.
      if (!original && dp && dp->dropDestination) dp->dropDestination(ctx, o.dp);
      rc = cl;
    } else {
      if (o.type == 1 || o.type == 2 || o.type == 4) rmStatus(ctx, cgMsgRestored, 0);
      const rpSubfileOps* sf = rpGetSubfileOps();
      if (o.sfRecord && sf && sf->componentArrived) {
        // Runs after the close, when the component is complete on disk. A failure here is reported
        // but does not change the object's result.
        int p = sf->componentArrived(ctx, ctx->subfileList, o.sfRecord, o.sfWhich);
        if (p != 0) rmStatus(ctx, cgMsgFailed, p);
      }
    }
  } else {
    // The flush failed, so the partly written destination goes.
    dropOpen(ctx, o);
  }
  // After this the object is no longer open for the caller, so nqrObjectError neither drops nor
  // reports it a second time.
  freeObject(ctx, o);
  return rc;
}

int mediaMount(rmRestoreCtx* ctx, rmRestoreSpec* r, nqrRestartState* st, Obj& o, const unsigned char* verb,
               uint32_t len) {
  sess* s = ctx->session;
  vbMediaMount m;
  if (vbReadMediaMount(verb, len, &m) != 0) return 131;
  // Volume names are in the server's code page, unlike the object names in beginObject.
  const int cp = s->sessGetUChar ? s->sessGetUChar(s, SA_SERVERCP) : 0;
  char v1[RST_MEDIA_TEXT_SIZE], v2[RST_MEDIA_TEXT_SIZE];
  vbTextCopy(m.volume, cp, v1, sizeof v1);
  vbTextCopy(m.second, cp, v2, sizeof v2);
  fillStatus(ctx, r, o);
  copyText(ctx->statusRecord->media1, sizeof ctx->statusRecord->media1, v1);
  copyText(ctx->statusRecord->media2, sizeof ctx->statusRecord->media2, v2);
  const bool answering = mountAnswering(s) == 1;
  // Sends an answer only while the session expects one; otherwise it reports success so that the
  // caller goes on alike.
  auto respond = [&](uint8_t a) {
    if (!answering) return 0;
    int rc = cuMediaMountResp(s, a);
    if (rc != 0) TRACE_LOG_ERROR(TR_GENERAL, "MediaMountResp not sent: %d\n", rc);
    return rc;
  };
  // An object that a restart passes over needs no volume, so the mount is declined without a
  // question.
  if (st->restarting && o.inObject && o.skipped) return respond(3);
  int mode = ctx->mediaWaitMode;
  // A skipped volume is remembered by both names. After volume A was skipped, another mount of A
  // is declined at once, while one of B asks again.
  if (mode == RST_SKIP_VOLUME && strcmp(v1, st->volume1) == 0 && strcmp(v2, st->volume2) == 0) return respond(3);
  int answer = mode;
  // These three modes ask anew at each mount; the others reuse the earlier answer. When no answer
  // is expected, the mode stands as it is.
  if (mode == RST_SKIP_VOLUME || mode == RST_WAIT_ASK || mode == RST_SKIP_OBJECT) {
    if (answering) {
      answer = rmStatus(ctx, cgMsgWait, 0);
      if (answer == RST_SKIP_VOLUME) {
        copyText(st->volume1, sizeof st->volume1, v1);
        copyText(st->volume2, sizeof st->volume2, v2);
      }
    }
  }
  int rc = 0;
  switch (answer) {
    case RST_WAIT_ASK:
      rc = respond(1);
      rmStatus(ctx, cgMsgWaitMsg, 0);
      break;
    case RST_WAIT_NOASK:
      rc = respond(4);
      // From here on mountAnswering reads 0, so later mounts are neither asked about nor answered.
      if (s->sessSetULong) s->sessSetULong(s, SA_NOQUERYRESTORE, 0);
      rmStatus(ctx, cgMsgWaitMsg, 0);
      break;
    case RST_SKIP_OBJECT: case RST_SKIP_VOLUME: case RST_SKIP_MOUNT:
      rc = respond(3);
      rmStatus(ctx, cgMsgFailed, 159);
      rmWakeup(ctx->statusCallback, ctx->statusRecord, ctx->userData, o.attrib.size, 0, 3);
      dropOpen(ctx, o);
      // The object it was asked for is left: its end is no restore.
      if (o.inObject) o.skipped = true;
      break;
    case RC_ABORT_BY_USER:
      // The abort is returned whether or not the response could be sent.
      respond(2);
      rc = RC_ABORT_BY_USER;
      break;
    default:
      // An unknown answer sends no response and puts the mode back to asking.
      ctx->mediaWaitMode = RST_WAIT_ASK;
      return 0;
  }
  // Kept for the next mount, where it becomes the mode.
  ctx->mediaWaitMode = answer;
  return rc == RC_DATA_PRESENT ? 0 : rc;
}

int getVolumeInfo(rmRestoreCtx* ctx, const unsigned char* verb, uint32_t len) {
  vbGetVolumeInfo v;
  if (vbReadGetVolumeInfo(verb, len, &v) != 0) return 131;
  restStatusRecord* st = ctx->statusRecord;
  // Kinds other than 1 and 3 are treated as 2.
  st->volumeType = v.kind == 1 ? 1 : v.kind == 3 ? 3 : 2;
  st->volumeSeq = v.sequence;
  const int a = rmStatus(ctx, cgMsgBackupSetGetVolume, 0);
  const int c = st->deviceClass;
  // Classes 1 to 6 go out one higher, so 3 is sent as 4; a class outside that range is sent as 1.
  const uint8_t cls = c >= 1 && c <= 5 ? (uint8_t)(c + 1) : c == 6 ? 7 : 1;
  const int sent = cuSendGetVolumeInfoResp(ctx->session, cls, st->volumeName);
  if (sent != 0) TRACE_LOG_ERROR(TR_GENERAL, "nqrGetVolumeInfo: GetVolumeInfoResp not sent: %d\n", sent);
  // The response is sent even when the user gave another answer, such as an abort; only then is
  // that answer returned.
  return a == RC_DATA_PRESENT ? sent : a;
}

}  // namespace

// Reads one verb after the other until the server ends the stream, a receive fails or
// nqrObjectError lets a code through. The caller keeps st, whose last name and streamEnded outlive
// the call, so a restart can resume from it.
int nqrReceive(rmRestoreCtx* ctx, rmRestoreSpec* r, nqrRestartState* st) {
  sess* s = ctx->session;
  const rpDataPath* dp = rpGetDataPath();
  // The one buffer is filled again by each receive, so views into a verb end there.
  unsigned char* buf = s->sessGetVerbBuffer(s);
  Obj o;
  o.dp = dp && dp->newState ? dp->newState(ctx) : nullptr;
  if (o.dp && dp->reset) dp->reset(ctx, r, o.dp);
  st->streamEnded = 0;
  int rc = 0;
  bool ended = false;
  while (!ended) {
    // The receive code goes straight to the caller without nqrObjectError, because no verb can
    // follow a lost connection.
    int got = s->sessRecvVerb(s, buf);
    if (got != 0) {
      TRACE_LOG_ERROR(TR_GENERAL, "nqrReceive: receive failed: %d\n", got);
      rc = got;
      break;
    }
    const uint32_t code = vbGetCode(buf);
    const uint32_t len = vbGetLength(buf);
    const uint32_t hdr = vbHeaderSize(buf);
    rc = 0;
    bool dataFailed = false;
    switch (code) {
      case VB_BackInsNorm:
      case VB_BackInsNormEnhanced:
      case NQR_VB_MIGRINSNORM:
      case NQR_VB_OBJECT:
        rc = beginObject(ctx, r, st, o, buf, code, len);
        break;
      case VB_Data:
      case VB_ExtendedData:
      case NQR_VB_DATA:
        // Data of a skipped object is still read from the session and thrown away, which keeps the
        // stream in step.
        if (!o.inObject || o.skipped) break;
        if (!dp || !dp->writeData) {
          rc = 131;
          break;
        }
        rc = dp->writeData(ctx, r, o.dp, code, buf, len, hdr, 0);
        o.firstData = false;
        o.dataCame = true;
        if (rc == 159 || rc == 144) o.skipped = true;
        dataFailed = rc != 0;
        break;
      case VB_Confirm:
        // Answers 1 inside an object and 3 between objects.
        rc = cuConfirmRespNum(s, o.inObject ? 1 : 3, 0);
        break;
      case VB_BeginTxn:
      case 0x1100:
      case 0x1200:
      case 0x1300:
        break;
      case VB_EndTxn: {
        vbEndTxn e;
        // An abort vote is only traced; the answer below is the same for either vote.
        if (vbReadEndTxn(buf, len, &e) == 0 && e.vote == 2)
          TRACE(TR_GENERAL, "nqrReceive: the server voted abort, reason %d\n", e.reason);
        if (s->sessFlushEvent) s->sessFlushEvent(s);
        rc = cuEndTxnResp(s, 1, 0);
        break;
      }
      case VB_EndObjData:
      case NQR_VB_ENDOBJ:
        rc = endObject(ctx, r, o, buf, code, len, hdr);
        break;
      case VB_MediaMount:
        rc = mediaMount(ctx, r, st, o, buf, len);
        break;
      case NQR_VB_GETVOLUMEINFO:
        rc = getVolumeInfo(ctx, buf, len);
        break;
      case VB_EndNoQueryRestore:
      case VB_EndNoQryRestoreStream: {
        uint8_t status = 0;
        int rr = code == VB_EndNoQueryRestore ? vbReadEndNoQueryRestore(buf, len, &status)
                                              : vbReadEndNqrStream(buf, len, &status);
        // Set even when the verb is unreadable, so the code goes back as it is, without
        // nqrObjectError and without waiting for an end that has already come.
        ended = true;
        st->streamEnded = 1;
        rc = rr != 0 ? 131 : status;
        if (rc) TRACE(TR_GENERAL, "nqrReceive: stream ended with %d\n", rc);
        break;
      }
      default:
        TRACE_LOG_ERROR(TR_GENERAL, "nqrReceive: verb %u not expected\n", code);
        rc = 131;
        break;
    }
    if (rc != 0 && !ended) {
      // Taken before skipped is set below, since destinationOpen answers no for a skipped object
      // and its file would stay.
      const bool open = destinationOpen(o);
      if (rc == -1065) o.skipped = true;
      // An abort by the user passes through unchanged; other codes may be turned into 0 here.
      int e = rc == RC_ABORT_BY_USER ? rc : nqrObjectError(ctx, o.dp, rc, open);
      if (rc == 144 || rc == 159 || rc == -1065) o.skipped = true;
      // An object whose data could not be taken is given up whole: what of
      // it is written goes, and the rest of its data is passed over (it
      // would otherwise be written behind the gap, or read as a header).
      if (e == 0 && dataFailed && o.inObject && !o.skipped) {
        dropOpen(ctx, o);
        o.skipped = true;
      }
      rc = e;
      if (rc != 0) break;
    }
  }
  const rpSubfileOps* sf = rpGetSubfileOps();
  if (ctx->subfileList && sf && sf->cleanUp) {
    const uint32_t mode = sf->getMode ? sf->getMode(ctx->subfileList) : 0;
    // Mode 2, set by nqrNoQryRestore, with a broken stream keeps the components received so far,
    // because a restart can still use them. In all other cases they are cleaned up.
    if (!(mode == 2 && !ended)) sf->cleanUp(ctx, ctx->subfileList);
  }
  // The loop stopped while the server was still sending, so the rest is read up to its end. A
  // negative code is not waited on.
  if (!ended && rc >= 0) cuWaitEndNoQueryRestore(s);
  // Must come before freeObject, which clears the flags destinationOpen looks at.
  dropOpen(ctx, o);
  freeObject(ctx, o);
  // The record points into the local o, which dies with this call.
  rpClearStatusNames(ctx);
  if (o.dp && dp->freeState) dp->freeState(o.dp);
  if (rc == -1066 || rc == -1065) {
    int a = rmStatus(ctx, cgMsgFailed, rc);
    if (a == RC_DATA_PRESENT) rc = 0;
  } else if (rc == 14) {
    restStatusRecord* stt = ctx->statusRecord;
    stt->fsName = r->srcSpec ? r->srcSpec->fs : "";
    stt->hl = r->srcSpec ? r->srcSpec->hl : "";
    stt->ll = r->srcSpec ? r->srcSpec->ll : "";
    // The message names the object by its destination fields.
    stt->destFs = stt->fsName;
    stt->destHl = stt->hl;
    stt->destLl = stt->ll;
    rmStatus(ctx, cgMsgDataUnavailable, 14);
  }
  return rc;
}

namespace {
// A restore that went to its end needs no working directory any more.  One
// kept by an earlier, broken attempt (a RESTART RESTORE in a new process
// that received no subfile component) is not known to the subfile list, so
// it is removed here, with the temporary folder above it, when empty.  The
// name came back from the server: only the "\~qvttemp\name" form is taken.
void removeWorkingDirectory(rmRestoreCtx* ctx, rmRestoreSpec* r) {
  const char* w = ctx->workingDirectory;
  // The working directory lies in the file space being written to: the destination's if there is
  // one, else the source's.
  const fileSpec* base = r->destSpec ? r->destSpec : r->srcSpec;
  if (!w[0] || !base) return;
  const char d = base->delimiter ? base->delimiter : '\\';
  const std::string temp = std::string(1, d) + RC_TEMP_DIR + d;
  const std::string path(w);
  // With '\' as delimiter "\~qvttemp\" alone and "\~qvttemp\a\b" are refused, as is a name with
  // '/', ':' or "..".
  if (path.compare(0, temp.size(), temp) != 0 || path.size() == temp.size() ||
      path.find_first_of(std::string("/:") + d, temp.size()) != std::string::npos || path.find("..") != std::string::npos)
    return;
  fileSpec* where = fmDupFileSpec(base);
  if (!where) return;
  if (fmSetHl(where, w) == 0 && fmSetLl(where, "") == 0) {
    if (const char* dir = fmGetDirPath(where)) {
      std::string full(dir);
      while (full.size() > 1 && full.back() == d) full.pop_back();
      // The folder above is tried only after this one has gone.
      if (psFileRemoveDir(full.c_str()) == 0) rcRemoveTempDirAbove(full.c_str());
    }
  }
  fmDeleteFileSpec(where);
}
}  // namespace

// Sends the request and receives its stream, again after each session that could be restarted. The
// option record, the duplicate spec and st outlive the rounds; the restart area and the options
// are made anew in each.
int nqrNoQryRestore(rmRestoreCtx* ctx, rmRestoreSpec* r) {
  LocalTableScope localTable;
  sess* s = ctx->session;
  if (rmStatus(ctx, cgMsgStart, 0) == RC_ABORT_BY_USER) return RC_ABORT_BY_USER;
  if (ctx->queryType == 255) ctx->queryType = 5;
  setMount(ctx, r);
  unsigned char rec[NQR_OPTION_RECORD_SIZE];
  nqrBuildOptions(ctx, r, rec);
  // A duplicate, because the wildcard below is meant for the request alone; messages, destinations
  // and the restart area use the source as given.
  fileSpec* spec = fmDupFileSpec(r->srcSpec);
  if (!spec) return RC_NO_MEMORY;
  if (r->subdirs) {
    char add[3] = {spec->delimiter ? spec->delimiter : '\\', '*', 0};
    fmAppendName(spec, add, FM_COMP_HL);
  }
  nqrRestartState st{};
  const rpDataPath* dp = rpGetDataPath();
  const rpSubfileOps* sf = rpGetSubfileOps();
  int rc = 0;
  bool firstRun = true;
  for (;;) {
    // A session was restarted. The mount attribute is set again, as mediaMount may have turned it
    // off, and st keeps the last name so that the stream is skipped up to it.
    if (rc == RST_TRY_AGAIN) {
      if (s->sessSetULong) s->sessSetULong(s, SA_NOQUERYRESTORE, r->msgMode == 1 ? 1 : 0);
      r->restarted = 1;
      rec[17] = 1;
      st.restartCount++;
      TRACE(TR_GENERAL, "nqrNoQryRestore: restart %u\n", st.restartCount);
    }
    // Also true in the first round when the caller asks for a restarted restore; st then holds no
    // name and skipping ends with the first object.
    if (r->restarted == 1) {
      TRACE(TR_GENERAL, "nqrNoQryRestore: restarted restore\n");
      st.restarting = 1;
    } else {
      r->restarted = 0;
    }
    if (ctx->subfileList && sf) {
      if (sf->setMode) sf->setMode(ctx->subfileList, 2);
      // Only a fresh first round makes a working directory. Later rounds and restarted restores
      // keep the one in ctx, where earlier components lie.
      if (firstRun && !r->restarted) {
        if (dp && dp->subfileTempPath) {
          char path[RST_WORKDIR_SIZE + 1] = "";
          if (dp->subfileTempPath(path, fmGetFullPath(r->srcSpec), "N") == 0)
            copyText(ctx->workingDirectory, sizeof ctx->workingDirectory, path);
        }
      } else {
        if (sf->setRestarting) sf->setRestarting(ctx->subfileList, 1);
        TRACE(TR_DELTASTAT, "nqrNoQryRestore: Starting a RESTART RESTORE\n");
        TRACE(TR_DELTASTAT, "nqrNoQryRestore: Working Dir '%s'\n", ctx->workingDirectory);
      }
      if (sf->setReconDir && ctx->workingDirectory[0]) sf->setReconDir(ctx->subfileList, ctx->workingDirectory);
    }
    firstRun = false;
    unsigned char area[NQR_RESTART_AREA_MAX];
    uint16_t areaLen = 0;
    // Built after the working directory is known, since the area carries it.
    rc = nqrBuildRestartArea(ctx, r, area, sizeof area, &areaLen);
    if (rc != 0) break;
    nqrOptions opts;
    nqrOptionsFromRecord(rec, &opts);
    rc = cuNoQueryRestore(s, spec, r->node, r->owner, &opts, r->restarted, area, areaLen,
                          r->pitDateSet ? &r->pitDate : nullptr);
    if (rc != 0) {
      TRACE_LOG_ERROR(TR_GENERAL, "nqrNoQryRestore: NoQueryRestore not sent: %d\n", rc);
    } else {
      if (rmStatus(ctx, cgMsgWaitForFiles, 0) == RC_ABORT_BY_USER) {
        // The request is already out, so the stream has to be read to its end before the session
        // can serve anything else.
        cuWaitEndNoQueryRestore(s);
        rc = RC_ABORT_BY_USER;
        break;
      }
      rc = nqrReceive(ctx, r, &st);
    }
    // Negative codes stand for a failed session, except the two that concern an object. If the
    // session comes back, the loop goes round as a restart; if not, the restart's own code is the
    // result.
    if (rc < 0 && rc != -1065 && rc != -1066) {
      int rs = restartSession(s, rpSessionRestartCallback, ctx);
      if (rs == 0) {
        rc = RST_TRY_AGAIN;
        continue;
      }
      rc = rs;
      break;
    }
    if (rc == 37) {
      int a = rmStatus(ctx, cgMsgRestartNotPossible, 37);
      if (a == RST_TRY_AGAIN) {
        // The server cannot resume. If the user agrees, the restart marks are undone, the flag
        // byte is computed as at first and st forgets the last name, so that nothing is skipped.
        r->restarted = 0;
        rec[17] = r->ifNewer || r->replace == 3 ? 1 : 0;
        st = nqrRestartState{};
        TRACE(TR_GENERAL, "nqrNoQryRestore: starting again from the beginning\n");
        // Not RST_TRY_AGAIN, so the restart branch at the top of the loop is not taken.
        rc = 0;
        continue;
      }
      rc = a;
    }
    break;
  }
  // The ways out of the loop all lead here, so the duplicate is freed once.
  fmDeleteFileSpec(spec);
  if (rc == 0) removeWorkingDirectory(ctx, r);
  // An abort by the user and code 2 get no closing message.
  if (rc != RC_ABORT_BY_USER && rc != 2) rmStatus(ctx, cgMsgFinished, rc);
  if (rc != 0) TRACE(TR_GENERAL, "nqrNoQryRestore: rc %d\n", rc);
  return rc;
}

// Only sends the request; nqrReceiveObjectSet reads the stream it starts. The flag last goes to
// the server as 1 or 0.
int nqrSendObjectSetRequest(rmRestoreCtx* ctx, rmRestoreSpec* r, int last) {
  LocalTableScope localTable;
  sess* s = ctx->session;
  if (rmStatus(ctx, cgMsgStart, 0) == RC_ABORT_BY_USER) return RC_ABORT_BY_USER;
  // The reverse of nqrNoQryRestore: here "all types" goes out as 255, not 5.
  if (ctx->queryType == 5 || ctx->queryType == 255) ctx->queryType = 255;
  setMount(ctx, r);
  fileSpec* spec = fmDupFileSpec(r->srcSpec);
  if (!spec) return RC_NO_MEMORY;
  if (r->subdirs) {
    char add[3] = {spec->delimiter ? spec->delimiter : '\\', '*', 0};
    fmAppendName(spec, add, FM_COMP_HL);
  }
  // Changes the duplicate only, so r->srcSpec keeps its local name for building destinations.
  if (r->serverFsName[0]) fmSetFs(spec, r->serverFsName);
  const rpSubfileOps* sf = rpGetSubfileOps();
  // With mode 3 nqrReceive cleans up the subfile components even after a broken stream, as this
  // path has no restart.
  if (ctx->subfileList && sf && sf->setMode) sf->setMode(ctx->subfileList, 3);
  optionBlock* o = options(s);
  int rc = cuObjNoQryRestore(s, r->node, r->owner, r->objectSetName, r->restoreType, r->node, r->owner, ctx->queryType,
                             spec, r->filesOnly ? 0 : 2, r->ifNewer || r->replace == 3 ? 1 : 0,
                             o ? (uint32_t)o->comfirmFileSize : 0, o ? o->maxTxnByteLimit : 0, last ? 1 : 0);
  fmDeleteFileSpec(spec);
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_GENERAL, "nqrSendObjectSetRequest: not sent: %d\n", rc);
    return rc;
  }
  const uint16_t method = s->sessGetUShort ? s->sessGetUShort(s, SA_COMMMETHOD) : 0;
  // With method 14 the waiting message is left out, and with it this chance to abort.
  if (method != 14 && rmStatus(ctx, cgMsgWaitForFiles, 0) == RC_ABORT_BY_USER) return RC_ABORT_BY_USER;
  return 0;
}

int nqrReceiveObjectSet(rmRestoreCtx* ctx, rmRestoreSpec* r) {
  // A fresh state has restarting off, so no object is skipped by name. A failed session is not
  // restarted here; its code goes to the caller.
  nqrRestartState st{};
  int rc = nqrReceive(ctx, r, &st);
  if (rc != RC_ABORT_BY_USER && rc != 2) rmStatus(ctx, cgMsgFinished, rc);
  return rc;
}
