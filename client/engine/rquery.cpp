// The restore query and the restore list.
#include "rquery.h"
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "dirtree.h"
#include "fioattr.h"
#include "fspec.h"
#include "hashtbl.h"
#include "mempool.h"
#include "rc.h"
#include "rcdata.h"
#include "rlink.h"
#include "sess.h"
#include "trace.h"
#include "verbs_archive.h"
#include "verbs_backup.h"
#include "verbs_query.h"
#include "verbs_rtrv.h"
#include "verbs_txn.h"

namespace {

// Copies at most size - 1 bytes and terminates the result; null gives an empty string. With size
// 4, "abcdef" becomes "abc". size must be at least 1, as size - 1 would wrap at 0.
void copyText(char* out, size_t size, const char* in) {
  size_t n = in ? strnlen(in, size - 1) : 0;
  if (n) memcpy(out, in, n);
  out[n] = 0;
}

// Compares without regard to case for the letters A to Z alone; other bytes compare by unsigned
// value, so those from 0x80 up sort after ASCII. "a" against "AB" is negative, because the
// terminator meets 'b'.
int foldCmp(const char* a, const char* b) {
  for (;; a++, b++) {
    int x = (unsigned char)*a, y = (unsigned char)*b;
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y || !x) return x - y;
  }
}

// Falls back to the backslash when there is no source spec or it has no delimiter set.
char delimOf(const rmRestoreSpec* r) {
  return r->srcSpec && r->srcSpec->delimiter ? r->srcSpec->delimiter : '\\';
}

void dateBounds(DateTime* lo, DateTime* hi) {
  dateSetMin(lo);
  dateSetMax(hi);
}

// The query of one pass or completion step: BeginTxn and the verb.
int sendQuery(rmRestoreCtx* ctx, rmRestoreSpec* r, const fileSpec* spec, uint8_t objType, int enhanced) {
  // Sends the query and returns without reading. After a 0 the caller has to read the answers up
  // to their end code before it sends the next query.
  sess* s = ctx->session;
  int rc = cuBeginTxn(s);
  if (rc != 0) return rc;
  DateTime lo, hi;
  dateBounds(&lo, &hi);
  if (r->kind == RM_KIND_RESTORE || r->kind == RM_KIND_SYSOBJ) {
    // Without a date set in the request, the lowest possible date goes out in its place.
    const DateTime* pit = r->pitDateSet ? &r->pitDate : &lo;
    if (enhanced)
      return cuBackQryEnh(s, r->node, spec, objType, 0, 0, r->owner, ctx->queryClass, 1, pit, r->passThrough1,
                          r->passThrough2);
    return cuBackQry(s, r->node, spec, objType, 0, 0, r->owner, ctx->queryClass, 2, pit);
  }
  // An archive query carries the from and to dates itself, which is why its answers are not
  // filtered by date again in takeAnswer. The second pair of dates stays wide open, and an empty
  // description turns into the pattern "*".
  const uint8_t selector = r->kind == RM_KIND_DELARCHIVE ? 2 : 1;
  return cuArchQry(s, r->node, spec, objType, 0, 0, r->owner, selector, r->fromDateSet ? &r->fromDate : &lo,
                   r->toDateSet ? &r->toDate : &hi, &lo, &hi, r->description[0] ? r->description : "*");
}

int archiveKind(const rmRestoreSpec* r) { return r->kind == RM_KIND_RETRIEVE || r->kind == RM_KIND_DELARCHIVE; }

// A work spec in the shape of base (delimiters, flags) with other names.
fileSpec* workSpec(const fileSpec* base, const char* fs, const char* hl, const char* ll) {
  // A copy of base keeps everything but the three names, which are then overwritten. The caller
  // owns the result and must delete it.
  fileSpec* w = base ? fmDupFileSpec(base) : fmNewFileSpec(fs, hl, ll);
  if (!w) return nullptr;
  if (base) {
    fmSetFs(w, fs);
    fmSetHl(w, hl);
    fmSetLl(w, ll);
  }
  return w;
}

// Looks for the destination object and fetches its attributes. local is meaningful just when the
// result is true.
bool destExists(const fileSpec* base, const rpDest& d, fioAttrib* local) {
  fileSpec* w = workSpec(base, d.fs, d.hl, d.ll);
  if (!w) return false;
  bool found = fioGetAttrib(w, local, 0) == 0;
  fmDeleteFileSpec(w);
  return found;
}

bool dirExists(const fileSpec* base, const rpDest& d) {
  fileSpec* w = workSpec(base, d.fs, d.hl, d.ll);
  if (!w) return false;
  bool found = fioAccess(w, 0) == 0;
  fmDeleteFileSpec(w);
  return found;
}

// The kind in the attributes wins; the server's object type counts when the attributes give none.
// 0 means neither says anything.
int answerType(const sAttr* facts, const fioAttrib* attrib) {
  const int k = attrib ? fioKind(attrib) : 0;
  if (k) return k;
  return facts ? facts->objType : 0;
}

bool isFileType(int t) { return t == 1 || t == 4 || (t & 0x100); }

// Drains the answers after a cancel.
int cancelled(rmRestoreCtx* ctx) {
  cuWaitEndTxn(ctx->session);
  return RC_ABORT_BY_USER;
}

}  // namespace

// Tells whether a name from the server may become part of a local path; null passes. With a
// backslash as delimiter, "\a" passes the prefix test, while "\\srv" and "/\srv" are refused. With
// '/' as delimiter, a backslash is an ordinary character.
int rpServerNameSafe(const char* name, char d) {
  if (!name) return 1;
  // On Windows a colon can start a drive or a stream name, so it is refused anywhere in the name
  // and for either delimiter.
  if (strchr(name, ':')) return 0;
  // Windows separates a path at '/' as well as at '\'.
  auto delim = [d](char c) { return c == d || (d == '\\' && c == '/'); };
  // A second delimiter right after the leading one is another UNC prefix.
  if (delim(name[0]) && delim(name[1])) return 0;
  if (rcPathClimbs(name, d)) return 0;
  return 1;
}

// Drops a leading piece of a name, because a tail cut out in the middle of one would be glued to
// the destination's last directory. "ta\sub" becomes "\sub", "ta" becomes empty, and "\sub" stays
// as it is.
std::string rpPreservedPart(const std::string& part, char d) {
  if (part.empty() || part[0] == d) return part;
  const size_t at = part.find(d);
  return at == std::string::npos ? std::string() : part.substr(at);
}

// A subfile entry whose attributes name a kind reports that kind and not its objType of 9 or 10.
int rpEntryType(const rpListEntry* e) { return answerType(nullptr, &e->attrib) ? answerType(nullptr, &e->attrib) : e->objType; }

// Points the record at the entry's own strings and attributes instead of copying them, so the
// entry has to live as long as the record is read. An entry without a request gets an empty file
// space name and replace 0.
void rpFillStatusRecord(rmRestoreCtx* ctx, rpListEntry* e) {
  restStatusRecord* st = ctx->statusRecord;
  rmRestoreSpec* r = e->request;
  st->fsID = e->fsID;
  st->fsName = r && r->srcSpec ? r->srcSpec->fs : "";
  st->hl = e->hl;
  st->ll = e->ll;
  st->destFs = e->destFs;
  st->destHl = e->destHl;
  st->destLl = e->destLl;
  st->attrib = &e->attrib;
  st->replace = r ? r->replace : 0;
  st->session = ctx->session;
  st->hasDestination = e->hasDestination;
  st->destSpec = r ? r->destSpec : nullptr;
  // Starts the counters anew, so the progress of the object before does not show up with this one.
  st->bytesDone = st->bytesTotal = 0;
  st->skipAllChoice = 0;
  st->secondFlag = 1;
  copyText(st->media1, sizeof st->media1, "N/A");
  copyText(st->media2, sizeof st->media2, "N/A");
}

// The names become empty strings, not null, so they can still be printed. Called before the
// entries behind them are given up.
void rpClearStatusNames(rmRestoreCtx* ctx) {
  restStatusRecord* st = ctx->statusRecord;
  st->fsName = st->hl = st->ll = st->destFs = st->destHl = st->destLl = "";
  st->attrib = nullptr;
  st->destSpec = nullptr;
}

// ---- destination names ----
int rpDestNames(rmRestoreSpec* r, const fileSpec* dest, const char* hl, const char* ll, rpDest* out) {
  const char d = delimOf(r);
  // Both server names are tested before anything is built from them; out is left unwritten when
  // one is refused.
  if (!rpServerNameSafe(hl, d) || !rpServerNameSafe(ll, d)) return RP_RC_BAD_NAME;
  const fileSpec* src = r->srcSpec;
  if (!dest) {
    copyText(out->fs, sizeof out->fs, src ? src->fs : "");
    copyText(out->hl, sizeof out->hl, hl);
    copyText(out->ll, sizeof out->ll, ll);
    // A side effect on the request: with neither wildcard nor subdirectories it is marked as being
    // for one object. Callers that only probe for names save the flag and put it back.
    if (!r->hasWildcard && !r->subdirs) r->singleObject = 1;
    return 0;
  }
  copyText(out->fs, sizeof out->fs, dest->fs);
  std::string h = dest->hl;
  const std::string srcHl = src ? src->hl : "";
  const size_t hlLen = strlen(hl);
  std::string tail;
  // A destination with a low-level name of its own gives each object exactly that name, and the
  // server's names are not used. Name type 7 does not turn the request into a single-object one.
  if (dest->ll[0]) {
    copyText(out->ll, sizeof out->ll, dest->ll);
    if (dest->nameType != 7) r->singleObject = 1;
    copyText(out->hl, sizeof out->hl, h.c_str());
    return 0;
  }
  if (r->hasWildcard || r->subdirs) {
    // With source path "\a\b", object path "\a\b\c" and destination "\x", mode 1 keeps the last
    // source directory and gives "\x\b\c", mode 2 the full path "\x\a\b\c", and mode 3 the part
    // below the source, "\x\c". Other modes leave "\x".
    switch (r->preservePath) {
      case 1: {
        size_t at = srcHl.rfind(d);
        at = at == std::string::npos ? 0 : at;
        // The object's path can be shorter than the source's, as for a parent directory. Without
        // the bound, substr would throw for a start beyond the end.
        tail = std::string(hl).substr(std::min(at, hlLen));
        break;
      }
      case 2:
        tail = hl;
        break;
      case 3:
        tail = srcHl.empty() ? std::string(hl) : std::string(hl).substr(std::min(srcHl.size(), hlLen));
        break;
      default:
        break;
    }
  } else if (r->preservePath == 2) {
    tail = hl;
  } else {
    r->singleObject = 1;
  }
  h += rpPreservedPart(tail, d);
  // Refused instead of cut: copyText would shorten the path without a word, and the object would
  // land in another directory.
  if (h.size() >= sizeof out->hl) return RP_RC_BAD_NAME;
  copyText(out->hl, sizeof out->hl, h.c_str());
  copyText(out->ll, sizeof out->ll, ll);
  // The composed names stay under the destination's root.
  if (!rpServerNameSafe(out->hl, d) && rpServerNameSafe(dest->hl, d)) return RP_RC_BAD_NAME;
  return 0;
}

// Decides whether a directory answer goes into the list, from the lengths of the source and
// destination names. It reads singleObject, so rpDestNames has to run first.
int rpWantDirectory(rmRestoreSpec* r, const fileSpec* dest, const rpDest* c, const char* hl, const char* ll) {
  if (dest && dest->nameType == 7) return 1;
  const size_t sh = strlen(hl), sl = strlen(ll);
  const size_t dh = strlen(c->hl), dl = strlen(c->ll);
  // The root of the source is not restored onto a directory further down in the destination.
  if (sh <= 1 && sl <= 1 && !(dh <= 1 && dl <= 1)) return 0;
  if (r->dirsOnly) return 1;
  const size_t destPath = dh + dl;
  const size_t srcHl = r->srcSpec ? strlen(r->srcSpec->hl) : 0;
  if (!r->singleObject) {
    if (r->preservePath == 0) {
      if (dest) return 0;
      // Just paths longer than the part known to exist are wanted. With a prefix length of 6, a
      // path of 6 characters is left out and one of 7 is taken; a negative length counts as 0.
      return destPath > (size_t)std::max(0, r->existingPrefixLength);
    }
    // True for the source directory itself and those above it. For source path "\a\b", length 4,
    // the names "\a" and "\b" add up to 4, the directory itself; mode 1 takes that one, because
    // its last name is kept, but none above it.
    if (sh + sl <= srcHl) {
      if (r->preservePath == 2) return 1;
      if (dest) return r->preservePath == 1 && sh + sl == srcHl;
      return destPath > (size_t)std::max(0, r->existingPrefixLength);
    }
    return 1;
  }
  // One object going to another place brings just itself along, not its parents. The comparison is
  // exact in case.
  if (dest && r->preservePath != 2) {
    const fileSpec* s = r->srcSpec;
    return s && strcmp(hl, s->hl) == 0 && strcmp(ll, s->ll) == 0;
  }
  return 1;
}

// ---- the list ----
int rpAddEntry(rmRestoreCtx* ctx, rmRestoreSpec* r, uint32_t fsID, const char* hl, const char* ll, const char* destFs,
               const char* destHl, const char* destLl, const fioAttrib* attrib, const sAttr* facts, int isBase,
               rpListEntry** out) {
  // Cleared first, so the caller finds null after each of the error returns below.
  if (out) *out = nullptr;
  if (ctx->listBusy) return 131;
  // Running out of memory gives up the whole list, not just this entry: the array, the counters
  // and the request state go. Entry pointers from earlier calls must not be used after
  // RC_NO_MEMORY.
  auto fail = [&]() {
    TRACE(TR_MEMORY, "rpAddEntry: no memory at entry %u\n", (unsigned)ctx->listCount);
    if (ctx->requestBuffer) bxmemFree(ctx->requestBuffer, ORVA_FILE, __LINE__);
    ctx->requestBuffer = nullptr;
    ctx->listCount = ctx->listCapacity = 0;
    rmResetRequestState(ctx);
    return RC_NO_MEMORY;
  };
  if (ctx->requestPool == MEMPOOL_INVALID) {
    ctx->requestPool = mpCreate(RP_POOL_KB);
    if (ctx->requestPool == MEMPOOL_INVALID) return fail();
  }
  if (!ctx->nameHash) {
    ctx->nameHash = htCreate(0);
    if (!ctx->nameHash) return fail();
  }
  if (ctx->listCount >= ctx->listCapacity) {
    // Just the array of pointers moves when it grows. The entries stay where they are in the pool,
    // so pointers handed out before remain good.
    const uint32_t cap = ctx->listCapacity + RP_LIST_STEP;
    auto* a = static_cast<rpListEntry**>(bxmemAlloc(cap * sizeof(rpListEntry*), ORVA_FILE, __LINE__));
    if (!a) return fail();
    if (ctx->listCount) memcpy(a, ctx->requestBuffer, ctx->listCount * sizeof(rpListEntry*));
    if (ctx->requestBuffer) bxmemFree(ctx->requestBuffer, ORVA_FILE, __LINE__);
    ctx->requestBuffer = a;
    ctx->listCapacity = cap;
  }
  auto* e = static_cast<rpListEntry*>(mpAlloc(ctx->requestPool, sizeof(rpListEntry)));
  if (!e) return fail();
  memset(e, 0, sizeof *e);
  int added = 0;
  const int pool = ctx->requestPool;
  // Directory and file space names repeat a lot and are shared through the hash table, while the
  // last name is copied each time. The entry keeps none of the caller's buffers, so a reader can
  // use them again for its next answer.
  e->hl = htFindOrAdd(ctx->nameHash, pool, hl ? hl : "", &added);
  e->ll = mpStrdup(pool, ll ? ll : "");
  e->destFs = htFindOrAdd(ctx->nameHash, pool, destFs ? destFs : "", &added);
  // A missing destination name falls back to the source name.
  e->destHl = htFindOrAdd(ctx->nameHash, pool, destHl ? destHl : (hl ? hl : ""), &added);
  e->destLl = mpStrdup(pool, destLl ? destLl : (ll ? ll : ""));
  if (!e->hl || !e->ll || !e->destFs || !e->destHl || !e->destLl) return fail();
  e->fsID = fsID;
  if (attrib) e->attrib = *attrib;
  if (facts) {
    e->objType = facts->objType;
    e->objKind = facts->objType == 9 || facts->objType == 10 ? facts->objType : 0;
    e->isSubfile = e->objKind != 0;
    // A delta answer can yield two entries whose ids cross over. With object 50 and base 40, the
    // delta's entry has objId 50 and pairedId 40, the base's entry objId 40 and pairedId 50.
    // rpPairSubfileEntries finds them again by this.
    if (isBase) {
      e->objId = facts->baseObjId;
      e->order = facts->baseOrder;
      e->pairedId = facts->objId;
      e->isBase = 1;
      e->objKind = 10;
    } else {
      e->objId = facts->objId;
      e->order = facts->order;
      // Set for entries other than bases; a base keeps 0. byName uses it to choose between
      // versions of the same second.
      e->active = facts->versionState == 1;
      e->pairedId = e->objKind == 9 ? facts->baseObjId : 0;
      e->baseOrder = facts->baseOrder;
    }
  }
  if (r) {
    e->nameType = r->srcSpec ? (uint32_t)r->srcSpec->nameType : 0;
    e->tsaType = r->srcSpec ? (uint8_t)r->srcSpec->tsaType : 0;
    e->deltaFileType = r->srcSpec ? r->srcSpec->deltaFileType : 0;
    e->mountWait = r->msgMode == 0;
    e->hasDestination = r->destSpec != nullptr;
  }
  e->request = r;
  ctx->requestBuffer[ctx->listCount++] = e;
  TRACE(TR_FILELISTS, "restOrder %u.%u.%u.%u.%u ll '%s'\n", e->order.word[0], e->order.word[1], e->order.word[2],
        e->order.word[3], e->order.word[4], e->ll);
  if (out) *out = e;
  return 0;
}

// A base comes along with its delta and is not an item of its own to pick, so it is left out of
// the count.
uint32_t rpCountPickItems(const rmRestoreCtx* ctx) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < ctx->listCount; i++) n += !ctx->requestBuffer[i]->isBase;
  return n;
}

int rpFinishRestoreSpec(rmRestoreCtx* ctx) {
  if (ctx->listBusy) return 113;
  // The status record points into the entries, so its names are cleared before the request state
  // behind them is reset.
  rpClearStatusNames(ctx);
  if (ctx->requestBuffer) bxmemFree(ctx->requestBuffer, ORVA_FILE, __LINE__);
  ctx->requestBuffer = nullptr;
  ctx->listCount = ctx->listCapacity = 0;
  rmResetRequestState(ctx);
  return 0;
}

namespace {

// One answer through the filters and into the list.  Gives 0 (added or
// skipped), 101, or a code.
int takeAnswer(rmRestoreCtx* ctx, rmRestoreSpec* r, fileSpec* dest, dirTree* tree, uint32_t fsID, const char* hl,
               const char* ll, const fioAttrib* attrib, const sAttr* facts, bool dateFilter) {
  rpDest d;
  int rc = 0;
  fileSpec* sysDest = nullptr;
  const rpSysObjOps* so = rpGetSysObjOps();
  // The system object hook may choose the destination itself. When it gives 0 but no spec, the
  // usual naming applies. It works on a copy of the attributes, so the listed ones stay as the
  // server sent them.
  if (r->sysObjQuery && so && so->setDestSpec) {
    fioAttrib copy = *attrib;
    rc = so->setDestSpec(r, hl, ll, &sysDest, &copy);
    if (rc == 0 && sysDest) {
      copyText(d.fs, sizeof d.fs, sysDest->fs);
      copyText(d.hl, sizeof d.hl, sysDest->hl);
      copyText(d.ll, sizeof d.ll, sysDest->ll);
      fmDeleteFileSpec(sysDest);
    } else if (rc == 0) {
      rc = rpDestNames(r, dest, hl, ll, &d);
    }
  } else {
    rc = rpDestNames(r, dest, hl, ll, &d);
  }
  // A refused name is reported as a failed object and skipped, and the query goes on; a user abort
  // in the status call ends it.
  if (rc == RP_RC_BAD_NAME) {
    TRACE_LOG_ERROR(TR_GENERAL, "Server name refused: '%s' '%s'\n", hl, ll);
    restStatusRecord* st = ctx->statusRecord;
    st->fsID = fsID;
    st->fsName = r->srcSpec ? r->srcSpec->fs : "";
    st->hl = st->destHl = hl;
    st->ll = st->destLl = ll;
    st->destFs = st->fsName;
    int a = rmStatus(ctx, cgMsgFailed, RP_RC_BAD_NAME);
    return a == RC_ABORT_BY_USER ? cancelled(ctx) : 0;
  }
  if (rc != 0) return rc;
  // A backup query does not carry the from and to dates, so they are applied here. Both bounds are
  // inclusive: an object inserted exactly at either date stays.
  if (dateFilter && facts) {
    if (r->fromDateSet && dateCompare(&facts->insDate, &r->fromDate) < 0) return 0;
    if (r->toDateSet && dateCompare(&facts->insDate, &r->toDate) > 0) return 0;
  }
  const int type = answerType(facts, attrib);
  const fileSpec* base = dest ? dest : r->srcSpec;
  if (isFileType(type)) {
    fioAttrib local;
    const bool checkIfNewer = r->ifNewer != 0;
    // Applies to type 1 alone, while the check for newer objects covers each type isFileType
    // accepts.
    const bool checkReplace = r->replace == 3 && type == 1;
    if ((checkIfNewer || checkReplace) && destExists(base, d, &local)) {
      // REPLACE NO keeps an existing file also when the server's copy is newer.
      const bool notNewer = checkIfNewer && !fioIsNewer(attrib, &local);
      // A newer server copy passes the first test and is still held back with replace 3. With
      // another replace value it goes on into the list and the question is left to the transfer.
      if (notNewer || checkReplace) {
        rpListEntry tmp{};
        tmp.fsID = fsID;
        tmp.hl = hl, tmp.ll = ll, tmp.destFs = d.fs, tmp.destHl = d.hl, tmp.destLl = d.ll;
        tmp.attrib = *attrib;
        tmp.request = r;
        tmp.hasDestination = dest != nullptr;
        rpFillStatusRecord(ctx, &tmp);
        // An object held back for not being newer is reported as replace 3, whatever the request
        // has.
        ctx->statusRecord->replace = notNewer ? 3 : r->replace;
        int a = rmStatus(ctx, cgMsgFileExists, 0);
        if (a == RC_ABORT_BY_USER) return cancelled(ctx);
        return 0;
      }
    }
  } else if (type == 2) {
    if (!rpWantDirectory(r, dest, &d, hl, ll)) return 0;
  }
  TRACE(TR_GENERAL, "Requesting restore/retrieve of fsID: %lu\n\t", (unsigned long)fsID);
  TRACE(TR_GENERAL, "'%s' '%s' '%s' as '%s' '%s' '%s'\n", r->srcSpec ? r->srcSpec->fs : "", hl, ll, d.fs, d.hl, d.ll);
  rpListEntry* e = nullptr;
  rc = rpAddEntry(ctx, r, fsID, hl, ll, d.fs, d.hl, d.ll, attrib, facts, 0, &e);
  if (rc != 0) return rc;
  // Such a delta cannot be rebuilt without its base, so the one answer brings two entries. The
  // delta is added first, since rpPairSubfileEntries searches for the base behind it.
  if (facts && !archiveKind(r) && facts->objType == 9 && facts->deltaFlag == 1) {
    const rpSubfileOps* sf = rpGetSubfileOps();
    if (ctx->subfileList && sf && sf->addDelta) {
      rc = sf->addDelta(ctx->subfileList, e);
      if (rc != 0) return rc;
    }
    TRACE(TR_DELTASTAT, "Adding BASE file to restore list:\n");
    rc = rpAddEntry(ctx, r, fsID, hl, ll, d.fs, d.hl, d.ll, attrib, facts, 1, nullptr);
    if (rc != 0) return rc;
  }
  if ((!dest || !r->singleObject) && tree) {
    // A directory answer enters the tree with its attributes, a file just puts its directory there
    // without any. What still has none at the end was needed but not received, and treeWalk asks
    // for it.
    if (type == 2) {
      std::string full = std::string(hl) + ll;
      dirAttrRecord rec{};
      rec.attrib = *attrib;
      dirtreeAddDir(tree, full.c_str(), &rec);
    } else if (hl[0]) {
      dirtreeAddDir(tree, hl, nullptr);
    }
  }
  r->objectsFound = 1;
  return 0;
}

}  // namespace

int rpReadQueryAnswers(rmRestoreCtx* ctx, rmRestoreSpec* r, fileSpec* src, fileSpec* dest, dirTree* tree,
                       int archive) {
  (void)src;
  sess* s = ctx->session;
  char hl[RST_NAME_SIZE], ll[RST_NAME_SIZE], desc[RST_DESCRIPTION_SIZE];
  uint64_t answers = 0;
  // Left by return alone. RC_FINISHED is the normal end and 2 means no match; callers turn these
  // into their own results.
  for (;;) {
    uint32_t fsID = 0;
    fioAttrib attr{};
    sAttr facts{};
    int rc = archive ? cuArchQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &facts, desc, sizeof desc)
                     : cuBackQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, nullptr, &facts);
    if (rc != 0) return rc;
    TRACE(TR_GENERAL, "Received query response for file '%s' '%s' '%s'\n", r->srcSpec ? r->srcSpec->fs : "", hl, ll);
    if (archive) TRACE(TR_GENERAL, "with description: '%s'\n", desc);
    // Counts the answers before any filter, so the number shown can exceed the length of the list.
    // Without a callback the reading just goes on.
    if (++answers % RP_ANSWER_PROGRESS == 0) {
      ctx->statusRecord->count = answers;
      int a = ctx->statusCallback
                  ? ctx->statusCallback(cgMsgFilesProcessed, ctx->statusRecord, ctx->userData, 0, nullptr, nullptr,
                                        answers, 0)
                  : RC_DATA_PRESENT;
      if (a == RC_ABORT_BY_USER) return cancelled(ctx);
    }
    rc = takeAnswer(ctx, r, dest, tree, fsID, hl, ll, &attr, &facts, !archive);
    if (rc != 0) return rc;
  }
}

namespace {

// Deleting needs no destination, so the answers skip takeAnswer with its naming and filters, and
// the source names serve as both sides of the entry.
int readDeleteArchiveAnswers(rmRestoreCtx* ctx, rmRestoreSpec* r) {
  sess* s = ctx->session;
  char hl[RST_NAME_SIZE], ll[RST_NAME_SIZE];
  for (;;) {
    uint32_t fsID = 0;
    fioAttrib attr{};
    sAttr facts{};
    int rc = cuArchQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, &facts, nullptr, 0);
    if (rc != 0) return rc;
    // A pick list for deletion shows no directories.
    if (r->pick && answerType(&facts, &attr) == 2) continue;
    rc = rpAddEntry(ctx, r, fsID, hl, ll, r->srcSpec ? r->srcSpec->fs : "", hl, ll, &attr, &facts, 0, nullptr);
    if (rc != 0) return rc;
    r->objectsFound = 1;
  }
}

// The end of the answers and an empty answer are both fine for the completion steps; other codes
// pass through.
int endOk(int rc) { return rc == RC_FINISHED || rc == 2 ? 0 : rc; }

// One directory queried on its own, its answers read without a tree.
int queryDirectory(rmRestoreCtx* ctx, rmRestoreSpec* r, const fileSpec* spec, fileSpec* dest) {
  fileSpec* q = fmDupFileSpec(spec);
  if (!q) return RC_NO_MEMORY;
  int rc = sendQuery(ctx, r, q, 2, 0);
  if (rc == 0) rc = rpReadQueryAnswers(ctx, r, q, dest, nullptr, archiveKind(r));
  fmDeleteFileSpec(q);
  return rc;
}

// Asks the server for the directories the tree knows by name but not by attributes, leaving out
// those unwanted or already on disk.
int treeWalk(rmRestoreCtx* ctx, rmRestoreSpec* r) {
  dirTree* t = ctx->tree;
  const char* parent = nullptr;
  const char* name = nullptr;
  const dirAttrRecord* attrs = nullptr;
  int depth = 0, last = 0;
  // The walk is one at a time: collect first, query after.
  std::vector<std::pair<std::string, std::string>> missing;
  int rc = dirtreeWalk(t, &parent, &name, &attrs, nullptr, &depth, &last);
  while (rc == 0) {
    if (name && name[0] && !attrs) missing.emplace_back(parent ? parent : "", name);
    rc = dirtreeWalk(nullptr, &parent, &name, &attrs, nullptr, &depth, &last);
  }
  // The walk ends with its own done code; anything else is an error, and the collected names are
  // not used.
  if (rc != DIRTREE_RC_DONE) return rc;
  for (auto& [hl, ll] : missing) {
    rpDest d;
    // rpDestNames may mark the request as being for one object. That must not stick from a mere
    // parent directory, as rpWantDirectory decides differently by it.
    const int saved = r->singleObject;
    if (rpDestNames(r, r->destSpec, hl.c_str(), ll.c_str(), &d) != 0) continue;
    r->singleObject = saved;
    if (!rpWantDirectory(r, r->destSpec, &d, hl.c_str(), ll.c_str())) continue;
    if (dirExists(r->destSpec ? r->destSpec : r->srcSpec, d)) continue;
    fileSpec* q = workSpec(r->srcSpec, r->srcSpec->fs, hl.c_str(), ll.c_str());
    if (!q) return RC_NO_MEMORY;
    rc = endOk(queryDirectory(ctx, r, q, r->destSpec));
    fmDeleteFileSpec(q);
    if (rc != 0) return rc;
  }
  return 0;
}

// Climbs from the source path towards the root, splitting off one directory per turn, and asks for
// those the destination lacks. Used where no tree was kept.
int parentWalk(rmRestoreCtx* ctx, rmRestoreSpec* r) {
  if (r->filesOnly || !r->srcSpec || !r->srcSpec->hl[0]) return 0;
  fileSpec* w = fmDupFileSpec(r->srcSpec);
  if (!w) return RC_NO_MEMORY;
  int rc = 0;
  while (w->hl[0]) {
    if (fmSplitHlLl(w) != 0) break;
    rpDest d;
    const int saved = r->singleObject;
    if (rpDestNames(r, r->destSpec, w->hl, w->ll, &d) != 0) break;
    r->singleObject = saved;
    // The first directory not wanted ends the climb, while one that exists is just passed over and
    // the search goes on above it.
    if (!rpWantDirectory(r, r->destSpec, &d, w->hl, w->ll)) break;
    if (dirExists(r->destSpec ? r->destSpec : r->srcSpec, d)) continue;
    rc = queryDirectory(ctx, r, w, r->destSpec);
    // A directory the server does not have gives 2, which does not stop the climb.
    if (rc != RC_FINISHED && rc != 2 && rc != 0) break;
    rc = 0;
  }
  fmDeleteFileSpec(w);
  return endOk(rc);
}

}  // namespace

// Fills the list in passes: the source spec, then with subdirs the same below it, then completion
// with the volume root and missing parent directories, or for a deletion the directory itself.
// Each query is read out before the next is sent. After completion a restore or retrieve gives 0
// even if nothing matched; a deletion gives 2 when neither pass found anything.
int rpQueryRestoreSpec(rmRestoreCtx* ctx, rmRestoreSpec* r) {
  if (!r->srcSpec) return 131;
  if (!r->fromDateSet) dateSetMin(&r->fromDate);
  if (!r->toDateSet) dateSetMax(&r->toDate);
  // Keeps a tree when subdirectories are wanted and neither all of a directory nor files alone
  // were asked for; otherwise parentWalk supplies the directories.
  r->useDirTree = r->subdirs == 1 && !r->allInDir && !r->filesOnly;
  TRACE(TR_GENERAL, "Issuing query for node:'%s' owner:'%s'\n\t", r->node, r->owner);
  TRACE(TR_GENERAL, "fsID: %lu\n\tfs:'%s' hl:'%s' ll:'%s'\n", (unsigned long)r->srcSpec->fsID, r->srcSpec->fs,
        r->srcSpec->hl, r->srcSpec->ll);
  const bool del = r->kind == RM_KIND_DELARCHIVE;
  const int archive = archiveKind(r);
  dirTree* tree = r->useDirTree ? ctx->tree : nullptr;
  fileSpec* q = fmDupFileSpec(r->srcSpec);
  if (!q) return RC_NO_MEMORY;
  int rc = sendQuery(ctx, r, q, ctx->queryType, 1);
  if (rc != 0) {
    fmDeleteFileSpec(q);
    return rc;
  }
  rc = del ? readDeleteArchiveAnswers(ctx, r) : rpReadQueryAnswers(ctx, r, q, r->destSpec, tree, archive);
  fmDeleteFileSpec(q);
  if (rc == RC_FINISHED) rc = 0;
  int result = rc;
  if (rc != 0 && rc != 2) return rc;
  // Kept because the second pass overwrites rc. The result is 0 when either pass found something,
  // and 2 when both came up empty.
  const bool firstFound = rc == 0;
  if (r->subdirs == 1 && (!del || !r->dirsOnly)) {
    fileSpec* q2 = fmDupFileSpec(r->srcSpec);
    if (!q2) return RC_NO_MEMORY;
    char add[3] = {delimOf(r), '*', 0};
    // Adds a delimiter and a star to the path: "\a" becomes "\a\*", which stands for what lies
    // below "\a".
    fmAppendName(q2, add, FM_COMP_HL);
    rc = sendQuery(ctx, r, q2, ctx->queryType, 0);
    if (rc == 0) rc = del ? readDeleteArchiveAnswers(ctx, r) : rpReadQueryAnswers(ctx, r, q2, r->destSpec, tree, archive);
    fmDeleteFileSpec(q2);
    if (rc == RC_FINISHED) rc = 0;
    if (rc != 0 && rc != 2) return rc;
    result = firstFound || rc == 0 ? 0 : 2;
  }
  if (del && r->allInDir && r->subdirs) {
    if (r->srcSpec->hl[0]) {
      fileSpec* w = fmDupFileSpec(r->srcSpec);
      if (!w) return RC_NO_MEMORY;
      // Splitting the path makes the directory itself the object asked for. It is queried as type
      // 2 with open dates and any description, so the request's own limits do not hide it.
      fmSplitHlLl(w);
      rc = cuBeginTxn(ctx->session);
      DateTime lo, hi;
      dateBounds(&lo, &hi);
      if (rc == 0) rc = cuArchQry(ctx->session, r->node, w, 2, 0, 0, r->owner, 1, &lo, &hi, &lo, &hi, "*");
      if (rc == 0) rc = readDeleteArchiveAnswers(ctx, r);
      fmDeleteFileSpec(w);
      rc = endOk(rc);
      if (rc != 0) return rc;
    }
    return r->objectsFound ? 0 : result;
  }
  if (!del) {
    // The volume root.
    if (r->volInformation == 1 && !r->filesOnly && (!r->allInDir || r->srcSpec->hl[0])) {
      char root[2] = {delimOf(r), 0};
      fileSpec* s2 = workSpec(r->srcSpec, r->srcSpec->fs, "", root);
      fileSpec* d2 = r->destSpec ? workSpec(r->destSpec, r->destSpec->fs, "", root) : nullptr;
      if (!s2 || (r->destSpec && !d2)) {
        fmDeleteFileSpec(s2);
        fmDeleteFileSpec(d2);
        return RC_NO_MEMORY;
      }
      // Type 7 on the destination makes rpWantDirectory accept the root and keeps rpDestNames from
      // marking the request as being for one object.
      fmSetNameType(s2, 7);
      if (d2) fmSetNameType(d2, 7);
      const uint32_t keep = r->preservePath;
      // Borrowed for this one query and put back before its result is looked at, so an error does
      // not leave the request changed.
      r->preservePath = 3;
      rc = sendQuery(ctx, r, s2, 2, 0);
      if (rc == 0) rc = rpReadQueryAnswers(ctx, r, s2, d2, nullptr, archive);
      r->preservePath = keep;
      fmDeleteFileSpec(s2);
      fmDeleteFileSpec(d2);
      rc = endOk(rc);
      if (rc != 0) return rc;
    }
    if (r->useDirTree && ctx->tree) {
      // The source directory goes into the tree as well, without attributes, so the walk below
      // covers it.
      if (r->subdirs == 1 && !r->filesOnly && r->srcSpec->hl[0]) dirtreeAddDir(ctx->tree, r->srcSpec->hl, nullptr);
      rc = treeWalk(ctx, r);
    } else {
      rc = parentWalk(ctx, r);
    }
    if (rc != 0) return rc;
    return 0;
  }
  return result;
}

// Adds an object already known by name, without a query for it, then looks after its parent
// directories. With dirsOnly set there is nothing to add and the result is 0.
int rpAddSingleObject(rmRestoreCtx* ctx, rmRestoreSpec* r, const char* hl, const char* ll, const fioAttrib* attrib,
                      const sAttr* facts, int isBase) {
  if (r->dirsOnly) return 0;
  TRACE(TR_GENERAL, "Adding file for node:'%s' owner:'%s'\n\t", r->node, r->owner);
  TRACE(TR_GENERAL, "fsID: %lu\n\tfs:'%s' hl:'%s' ll:'%s'\n", (unsigned long)(r->srcSpec ? r->srcSpec->fsID : 0),
        r->srcSpec ? r->srcSpec->fs : "", hl, ll);
  sAttr local{};
  if (facts) local = *facts;
  else {
    // Without facts from the server, the ids kept in the request stand in, with type 1 when none
    // is set.
    local.objId = r->singleObjId;
    local.order = r->singleOrder;
    local.objType = r->singleObjType ? r->singleObjType : 1;
    local.insDate = attrib->insDate;
  }
  int rc;
  // A base goes straight to the list, as takeAnswer would add it as an object of its own and not
  // as a base. A refused name skips it with 0.
  if (isBase) {
    rpDest d;
    rc = rpDestNames(r, r->destSpec, hl, ll, &d);
    if (rc != 0) return rc == RP_RC_BAD_NAME ? 0 : rc;
    rc = rpAddEntry(ctx, r, r->srcSpec ? r->srcSpec->fsID : 0, hl, ll, d.fs, d.hl, d.ll, attrib, &local, 1, nullptr);
  } else {
    rc = takeAnswer(ctx, r, r->destSpec, nullptr, r->srcSpec ? r->srcSpec->fsID : 0, hl, ll, attrib, &local, true);
  }
  if (rc != 0) return rc;
  if (r->kind == RM_KIND_RESTORE || r->kind == RM_KIND_RETRIEVE) rc = parentWalk(ctx, r);
  return rc == 2 ? 0 : rc;
}

// ---- orderings ----
namespace {

// The first word weighs most: 1.9.0.0.0 comes before 2.0.0.0.0.
int cmpOrder(const restOrder& a, const restOrder& b) {
  for (int i = 0; i < 5; i++)
    if (a.word[i] != b.word[i]) return a.word[i] < b.word[i] ? -1 : 1;
  return 0;
}

// Puts entries of one name side by side, ignoring case. It must agree with sameName on what one
// name is, since keepFirst looks at neighbours.
bool byName(const rpListEntry* a, const rpListEntry* b) {
  if (a->fsID != b->fsID) return a->fsID < b->fsID;
  int c = foldCmp(a->hl, b->hl);
  if (c) return c < 0;
  c = foldCmp(a->ll, b->ll);
  if (c) return c < 0;
  // Versions of one name newest first: the first per name is the latest
  // one, and a delta comes before the base it was made against.  Dates
  // count seconds: of two versions of one second the active one is the
  // latest, else the one the server gave the later id.
  c = memcmp(&a->attrib.insDate, &b->attrib.insDate, sizeof(DateTime));
  if (c) return c > 0;
  if (a->active != b->active) return a->active > b->active;
  return a->objId > b->objId;
}

bool sameName(const rpListEntry* a, const rpListEntry* b) {
  return a->fsID == b->fsID && foldCmp(a->hl, b->hl) == 0 && foldCmp(a->ll, b->ll) == 0;
}

}  // namespace

void rpSortEntriesByName(rmRestoreCtx* ctx) {
  std::stable_sort(ctx->requestBuffer, ctx->requestBuffer + ctx->listCount, byName);
}

// Entries of equal order keep their present sequence, because the sort is stable.
void rpSortByRestoreOrder(rmRestoreCtx* ctx) {
  std::stable_sort(ctx->requestBuffer, ctx->requestBuffer + ctx->listCount,
                   [](const rpListEntry* a, const rpListEntry* b) { return cmpOrder(a->order, b->order) < 0; });
}

namespace {
// Needs a list sorted by name. In each run of one name the first entry not yet done is kept, and
// later ones are marked done but not removed: mode 0 marks them all, other modes just the
// directories. In a run of done, A, B with mode 0, A stays and B is marked.
void keepFirst(rpListEntry** list, uint32_t n, int mode) {
  uint32_t i = 0;
  while (i < n) {
    uint32_t j = i + 1;
    while (j < n && sameName(list[i], list[j])) j++;
    bool kept = false;
    for (uint32_t k = i; k < j; k++) {
      if (list[k]->done) continue;
      if (!kept) {
        kept = true;
        continue;
      }
      if (mode == 0 || rpEntryType(list[k]) == 2) list[k]->done = 1;
    }
    i = j;
  }
}
}  // namespace

void rpKeepFirstPerName(rmRestoreCtx* ctx, int mode) { keepFirst(ctx->requestBuffer, ctx->listCount, mode); }

// Sorts just the directories at the head of the list and drops repeats among them. In dir, dir,
// file, dir the last one stays where it is and is not compared.
void rpSortLeadingDirs(rmRestoreCtx* ctx) {
  uint32_t n = 0;
  while (n < ctx->listCount && rpEntryType(ctx->requestBuffer[n]) == 2) n++;
  if (n > 1) {
    std::stable_sort(ctx->requestBuffer, ctx->requestBuffer + n, byName);
    keepFirst(ctx->requestBuffer, n, 1);
  }
}

// Directories come first, sorted by name so that a parent precedes what lies in it, then
// everything else by restore order.
void rpSortDirectoryForm(rmRestoreCtx* ctx) {
  rpListEntry** a = ctx->requestBuffer;
  const uint32_t n = ctx->listCount;
  std::stable_sort(a, a + n, [](const rpListEntry* x, const rpListEntry* y) {
    const bool dx = rpEntryType(x) == 2, dy = rpEntryType(y) == 2;
    if (dx != dy) return dx;
    if (dx) {
      int c = foldCmp(x->hl, y->hl);
      if (c) return c < 0;
      return foldCmp(x->ll, y->ll) < 0;
    }
    return cmpOrder(x->order, y->order) < 0;
  });
  int schema = -1;
  for (uint32_t i = 0; i < n && rpEntryType(a[i]) == 2; i++)
    if (foldCmp(a[i]->destLl, ".SCHEMA") == 0) schema = (int)i;
  // Moves that directory to the front and keeps the sequence of the others: a, b, .SCHEMA, c
  // becomes .SCHEMA, a, b, c. At index 0 it is already there, and -1 means there is none.
  if (schema > 0) std::rotate(a, a + schema, a + schema + 1);
}

// Ties each delta to a base entry of its own. It needs the list in its sorted form with deltas
// ahead of their bases, as the search runs from the delta onwards.
void rpPairSubfileEntries(rmRestoreCtx* ctx) {
  const rpSubfileOps* sf = rpGetSubfileOps();
  if (!ctx->subfileList || !sf) return;
  // The number of known pairs bounds the outer loop, so it can stop before the end of the list.
  // Without a count function nothing is paired.
  int remaining = sf->count ? sf->count(ctx->subfileList) : 0;
  rpListEntry** a = ctx->requestBuffer;
  for (uint32_t i = 0; i < ctx->listCount && remaining > 0; i++) {
    rpListEntry* d = a[i];
    if (!d->isSubfile || d->isBase) continue;
    remaining--;
    for (uint32_t j = i + 1; j < ctx->listCount; j++) {
      rpListEntry* b = a[j];
      // The paired mark keeps two deltas made against one base from taking the same entry, as each
      // brought its own.
      if (b->isBase && !b->paired && b->objId == d->pairedId) {
        // The base shares its delta's fate. Choosing one entry per name may have marked it done as
        // a further version, yet a delta still to be restored needs it.
        b->done = d->done;
        b->paired = 1;
        break;
      }
    }
  }
}
