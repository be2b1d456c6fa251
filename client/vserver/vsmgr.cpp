// The virtual-server session manager.
#include "vsmgr.h"
#include <cstring>
#include <new>
#include "byteorder.h"
#include "bxmem.h"
#include "evlog.h"
#include "inclexcl.h"
#include "mxmatch.h"
#include "optblock.h"
#include "parse.h"
#include "pvrsess.h"
#include "rc.h"
#include "trace.h"
#include "verbs.h"

// Result of a session that ends on a verb its state does not accept. vsMapEndTxnReason has no case
// for it, so a client sees reason 1.
#define RC_VS_BAD_VERB 113

namespace {

// Verbs accepted in state 0, before sign-on. A normal session goes from 0 to 1 on Identify, from 1
// to 2 on SignOn, stays in 2 while it works and leaves with SignOff.
const vsStateEntry kRow0[] = {{vsv::Identify, 1, 1}, {vsv::Ping, 0, 0}};
const vsStateEntry kRow1[] = {{vsv::SignOn, 2, 2}};
const vsStateEntry kRow2[] = {{vsv::ObjectDescQry, 2, 2}, {vsv::ObjectSetQuery, 2, 2},
                              {vsv::ObjNoQryRestore, 2, 2}, {vsv::SignOff, 8, 8},
                              {vsv::BeginTxn, 2, 2},       {vsv::Ping, 2, 2}};
// Indexed by state. The empty rows accept no verb, and no entry leads to them. SignOff's state 8
// lies past these eight rows, so the loop has to end before it looks up a row again.
const vsStateRow kTable[VS_STATE_ROWS] = {{2, kRow0}, {1, kRow1}, {6, kRow2}, {0, nullptr},
                                          {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr}};

unsigned char* vbuf(vssess* s) {
  DFccBuffer* b = s->getVerbBuffer();
  return b && b->data ? (unsigned char*)b->data : nullptr;
}

// A string of a backup-set verb: 0, or -1 when it does not lie in the verb.
int verbText(const unsigned char* v, int o, int l, int area, const char** text, int* n) {
  // The text is returned as a pointer into the verb without a terminating zero, so it holds only
  // until the buffer is overwritten.
  uint32_t code, length;
  int header;
  vsVerbHeader(v, &code, &length, &header);
  uint32_t off = GetTwo(v + o), len = GetTwo(v + l);
  // Summed in 64 bits so it cannot wrap. With area 122, offset 10 and length 20 the verb must be
  // at least 152 bytes long.
  if ((uint32_t)area > length || (uint64_t)area + off + len > length) return -1;
  *text = (const char*)v + area + off;
  *n = (int)len;
  return 0;
}

bool append(char* out, int outSize, int* used, const char* t, int n) {
  // Keeps one byte for the terminating zero: with outSize 8 and 5 used, 2 more characters fit and
  // 3 are refused. A refusal leaves the output as it was.
  if (*used + n >= outSize) return false;
  memcpy(out + *used, t, n);
  *used += n;
  out[*used] = 0;
  return true;
}

int handleIdentify(DccVirtualServerCU* cu, vssess* s) {
  // The session loop has already received this verb, hence the 0; handleSignOn passes 1 for the
  // enhanced verb, which is still to come at that point.
  int rc = cu->vscuGetIdentifyRequest(s, 0);
  if (rc != 0) return rc;
  return cu->vscuSendIdentifyResp(s);
}

int handlePing(DccVirtualServerCU* cu, vssess* s) {
  int rc = cu->vscuGetPingRequest(s, 0);
  if (rc != 0) return rc;
  return cu->vscuSendPingResp(s);
}

int handleBeginTxn(DccVirtualServerCU* cu, vssess* s) { return cu->vscuGetBeginTxnRequest(s, 0); }

int handleSignOn(DccVirtualServerCU* cu, vssess* s) {
  vsSignOn so{};
  int rc = cu->vscuGetSignOn(s, 0, CP_ASCII, &so);
  if (rc != 0) return rc;
  s->setString(VSA_NODENAME, so.identity.buf ? so.identity.text() : "");
  s->setString(VSA_OWNER, so.owner.buf ? so.owner.text() : "");
  s->setString(VSA_PLATFORM, so.platform.buf ? so.platform.text() : "");
  s->setString(VSA_LANGUAGE, so.language.buf ? so.language.text() : "");
  s->setU8(VSA_SIGNON_B9, so.byte9);
  s->setU8(VSA_SIGNON_IDTYPE, so.idType);
  s->setU8(VSA_SIGNON_B19, so.byte19);
  s->setU8b(VSA_SIGNON_B24, so.byte24);
  s->setU8b(VSA_SIGNON_B25, so.byte25);
  s->setVector(VSA_CAPS, so.caps);
  vsSignOnE se{};
  rc = cu->vscuGetSignOnEnhanced(s, 1, CP_ASCII, &se);
  if (rc != 0) return rc;
  s->setString(VSA_SIGNON_E_NAME, se.name2.buf ? se.name2.text() : "");
  s->setU8(VSA_SIGNON_E_B16, se.byte16);
  s->setU16(VSA_SIGNON_E_U16, se.w21);
  if ((rc = cu->vscuSendSignOnEnhancedResp(s)) != 0) return rc;
  if ((rc = cu->vscuSendSignOnResp(s)) != 0) return rc;
  // Both names start empty, so two missing names compare equal. The comparison is case-sensitive:
  // NODE1 with NODE1 gets the extended result, NODE1 with node1 the plain one.
  char a[64] = "", b[64] = "";
  DFccString n1, n2;
  s->getString(VSA_NODENAME, &n1);
  s->getString(VSA_SIGNON_E_NAME, &n2);
  if (n1.buf) n1.copyTo(a, sizeof a);
  if (n2.buf) n2.copyTo(b, sizeof b);
  return strcmp(a, b) != 0 ? cu->vscuSendAuthResult(s) : cu->vscuSendAuthResultEx(s);
}

// The session's backup-set reader with its first volume open: 0, 102, or
// the open result.
int getReader(vssess* s, DccPvrSession** out) {
  // The reader is kept in a session word, so later requests of the session reuse it.
  auto* r = static_cast<DccPvrSession*>(s->getWord(VSA_PVRSESS));
  if (!r) {
    r = new (std::nothrow) DccPvrSession(s);
    if (!r) return RC_NO_MEMORY;
    // The constructor shows a failed allocation as a null member. Such a reader is deleted before
    // it is stored, so the session does not come to hold a half-built one.
    if (!r->pvr || !r->staging || !r->carry || !r->cu || !r->staging->data || !r->carry->data) {
      delete r;
      return RC_NO_MEMORY;
    }
  }
  // Stored before the volume is opened: after a failed open the reader still belongs to the
  // session, and vsSessionManager deletes it at the end.
  s->setWord(VSA_PVRSESS, r);
  *out = r;
  // Reading starts again at the first volume, so bytes carried over from an earlier pass must be
  // dropped.
  r->carry->reset();
  return r->openVolume(s, nullptr, VS_VOLUME_FIRST, 1);
}

// The first verb of the backup set, read through the staging buffer and
// copied into the session's verb buffer (where the answers are built).
int readFirstVerb(DccPvrSession* r, vssess* s) {
  int rc = r->readVerb(r->staging);
  // RC_FINISHED is let through because a verb may have arrived together with the end of the data.
  if (rc != 0 && rc != RC_FINISHED) return rc;
  // Fewer than 4 bytes are no verb header. Nothing is copied then, so on RC_FINISHED the verb
  // buffer still holds the client's request and the callers' check for ObjectSetInsNorm fails.
  if (r->staging->stored < 4) return rc == 0 ? RC_INVALID_SESS_STATE : rc;
  DFccBuffer* vb = s->getVerbBuffer();
  memcpy(vb->data, r->staging->data, r->staging->stored);
  return rc;
}

int handleObjectDesc(DccVirtualServerCU* cu, vssess* s) {
  int rc = cu->vscuGetObjectDescQryRequest(s, 0);
  if (rc != 0) return rc;
  DccPvrSession* r = nullptr;
  rc = getReader(s, &r);
  if (rc != 0) {
    cu->vscuSendEndTxnResp(s, vsMapEndTxnReason(rc));
    s->sessFlush();
    return rc;
  }
  rc = readFirstVerb(r, s);
  unsigned char* v = vbuf(s);
  if ((rc == 0 || rc == RC_FINISHED) && vsVerbCode(v) == vsv::ObjectSetInsNorm) {
    // The description is copied out because it points into the session's verb buffer, where the
    // answer is about to be built. One outside the verb becomes empty, and one too long is cut to
    // fit with its zero.
    char desc[VS_PATTERN_WORK];
    const char* t;
    int n = 0;
    if (verbText(v, 35, 37, 122, &t, &n) != 0) n = 0;
    if (n >= (int)sizeof desc) n = sizeof desc - 1;
    if (n) memcpy(desc, t, n);
    desc[n] = 0;
    // The description is sent on a plain 0; with RC_FINISHED the client gets just the EndTxn with
    // the mapped code.
    int last = rc;
    if (rc == 0) last = cu->vscuSendObjectDescQryResp(s, desc, n);
    return cu->vscuSendEndTxnResp(s, vsMapEndTxnReason(last));
  }
  r->closeVolume();
  cu->vscuSendEndTxnResp(s, vsMapEndTxnReason(RC_PVR_BAD_MODE));
  s->sessFlush();
  return rc;
}

int handleObjectSetQuery(DccVirtualServerCU* cu, vssess* s) {
  int rc = cu->vscuGetObjectSetQueryRequest(s, 0);
  if (rc != 0) return rc;
  DccPvrSession* r = nullptr;
  rc = getReader(s, &r);
  if (rc != 0) {
    cu->vscuSendEndTxnResp(s, vsMapEndTxnReason(rc));
    s->sessFlush();
    return rc;
  }
  rc = readFirstVerb(r, s);
  if ((rc == 0 || rc == RC_FINISHED) && vsVerbCode(vbuf(s)) == vsv::ObjectSetInsNorm) {
    // As for the description query, the answer goes out on a plain 0, and its own result then
    // decides the EndTxn reason.
    int last = rc;
    if (rc == 0) last = cu->vscuSendObjectSetQueryResp(s);
    return cu->vscuSendEndTxnResp(s, vsMapEndTxnReason(last));
  }
  cu->vscuSendEndTxnResp(s, 42);
  s->sessFlush();
  r->closeVolume();
  return rc;
}

// The closing sequence of a no-query restore: EndTxn, one verb from the
// client, the end-of-restore verb, flush.
void endRestore(DccVirtualServerCU* cu, vssess* s, DFccBuffer* into, int reason) {
  cu->vscuSendEndTxnResp(s, reason);
  // Before a reader exists there is no staging buffer, and the client's verb is received into the
  // session's verb buffer instead. With one, it overwrites the last content verb, so callers must
  // be done with that.
  unsigned char* dst = into && into->data ? (unsigned char*)into->data : vbuf(s);
  s->recvVerb(dst);
  cu->vscuSendEndObjectNoQueryResp(s, reason);
  s->sessFlush();
}

// The object's name: file space, ":" unless a UNC name, high-level and
// low-level names.  false when a string lies outside the verb or the name
// does not fit.
bool objectName(const unsigned char* v, char* out, int outSize) {
  const char *fs, *hl, *ll;
  int nfs, nhl, nll;
  if (verbText(v, 26, 28, 149, &fs, &nfs) || verbText(v, 36, 38, 149, &hl, &nhl) ||
      verbText(v, 40, 42, 149, &ll, &nll))
    return false;
  int used = 0;
  out[0] = 0;
  if (!append(out, outSize, &used, fs, nfs)) return false;
  // File space DATA with \dir and \f gives DATA:\dir\f, while \\srv\share gives \\srv\share\dir\f.
  // vsBuildRestorePattern places the colon to suit, so the two must change together.
  if (!(nfs >= 2 && fs[0] == '\\' && fs[1] == '\\') && !append(out, outSize, &used, ":", 1)) return false;
  return append(out, outSize, &used, hl, nhl) && append(out, outSize, &used, ll, nll);
}

// Serves a no-query restore: builds a pattern from the request, reads the backup set verb by verb
// into the staging buffer and passes on the set header, the file spaces and the matching objects
// with their data. Once the request has been read, each way out sends the client the closing
// sequence, since it waits for an EndTxn and an end-of-restore verb.
int BackupSet(DccVirtualServerCU* cu, vssess* s) {
  vsNqrRequest req{};
  int rc = cu->vscuGetObjectNoQueryRestoreRequest(s, 0, &req);
  if (rc != 0) return rc;
  char* path = (char*)bxmemAlloc(VS_PATH_SIZE, ORVA_FILE, __LINE__);
  if (!path) {
    endRestore(cu, s, nullptr, vsMapEndTxnReason(RC_NO_MEMORY));
    TRACE_LOG_ERROR(TR_SESSION, "vsObjectNoQueryRestore: Error allocating %d bytes of memory.\n", VS_PATH_SIZE);
    return RC_NO_MEMORY;
  }
  // Frees the path on each of the returns below.
  struct PathFree {
    char* p;
    ~PathFree() { bxmemFree(p, ORVA_FILE, __LINE__); }
  } pathFree{path};
  DccPvrSession* r = nullptr;
  rc = getReader(s, &r);
  if (rc != 0) {
    endRestore(cu, s, nullptr, vsMapEndTxnReason(rc));
    return rc;
  }
  DFccBuffer* stage = r->getStagingBuffer();
  // Missing strings become "", because the pattern builder looks at their first character.
  const char* fs = req.fsName.buf ? req.fsName.text() : "";
  const char* hl = req.hlName.buf ? req.hlName.text() : "";
  const char* ll = req.llName.buf ? req.llName.text() : "";
  if (!vsBuildRestorePattern(fs, hl, ll, path, VS_PATH_SIZE)) {
    // A request whose pattern does not fit the path buffer is refused.
    endRestore(cu, s, stage, vsMapEndTxnReason(RC_PVR_BAD_MODE));
    return RC_PVR_BAD_MODE;
  }
  auto* list = static_cast<vsPattern*>(s->getWord(VSA_PATTERNS));
  rc = vsAddPattern(&list, path, VS_PATTERN_INCLUDE);
  // Stored back even on failure: vsAddPattern then leaves the head unchanged. With patternFree set
  // beside it, the list belongs to the session and is not freed here.
  s->setWord(VSA_PATTERNS, list);
  s->patternFree = vsFreePatterns;
  if (rc != 0) {
    endRestore(cu, s, stage, vsMapEndTxnReason(rc));
    return rc;
  }

  rc = r->readVerb(stage);
  unsigned char* v = (unsigned char*)stage->data;
  // Code 0 stands for a read too short for a header, and takes the error path below.
  uint32_t code = stage->stored >= 4 ? vsVerbCode(v) : 0;
  if ((rc != 0 && rc != RC_FINISHED) || code != vsv::ObjectSetInsNorm) {
    cu->vscuSendEndTxnResp(s, 42);
    s->recvVerb(v);
    cu->vscuSendEndObjectNoQueryResp(s, 42);
    s->sessFlush();
    r->closeVolume();
    TRACE_LOG_ERROR(TR_VERBINFO, "Error: Verb %d received, but expected verb %d.\n", (int)code,
                    (int)vsv::ObjectSetInsNorm);
    return 42;
  }
  TRACE(TR_VERBINFO, "BackupSet: Received %s verb\n", vsContentVerbName(code));
  int sent = 0;
  // The set's own header goes to the client ahead of any object.
  rc = s->sendVerb(v);
  // Tells whether the latest object was sent, as the verbs after it carry no name to match. If A
  // matches and B does not, the verbs after A are forwarded and those after B dropped.
  bool lastSent = false;
  if (rc == 0) {
    char* name = (char*)bxmemAlloc(VS_NAME_SIZE, ORVA_FILE, __LINE__);
    if (!name) rc = RC_NO_MEMORY;
    for (; rc == 0;) {
      rc = r->readVerb(stage);
      if (rc != 0) break;
      code = vsVerbCode(v);
      TRACE(TR_VERBINFO, "BackupSet: Received %s verb\n", vsContentVerbName(code));
      if (code == vsv::ObjectInsNorm) {
        uint32_t vlen, c2;
        int hs;
        vsVerbHeader(v, &c2, &vlen, &hs);
        // A verb too short to hold byte 35 counts as type 0.
        uint8_t type = vlen > 35 ? v[35] : 0;
        // File spaces are forwarded without matching and are not counted in sent, so a restore
        // that finds nothing else still ends with 2.
        if (type == VS_OBJ_FILESPACE) {
          lastSent = true;
          rc = s->sendVerb(v);
          continue;
        }
        // Cleared before the tests below, so an object skipped by type, by name or by pattern also
        // loses its data verbs.
        lastSent = false;
        if (req.objType != VS_OBJ_ANY && req.objType != type) continue;
        if (!objectName(v, name, VS_PATH_SIZE)) {
          TRACE(TR_VERBINFO, "BackupSet: object name does not fit; object skipped\n");
          continue;
        }
        if (vsMatchPatterns(list, name)) {
          lastSent = true;
          ++sent;
          rc = s->sendVerb(v);
        }
      } else if (code == vsv::ObjectSetTOC || code == vsv::ObjectSetTOCIndex) {
        // The table of contents ends the part that holds objects, so reading stops with rc still
        // 0.
        break;
      } else if (lastSent) {
        rc = s->sendVerb(v);
      }
    }
    if (name) bxmemFree(name, ORVA_FILE, __LINE__);
  }
  // The end of the data is the normal end. It has to become 0 before the next test, or an empty
  // result would not be reported as 2.
  if (rc == RC_FINISHED) rc = 0;
  if (rc == 0 && sent == 0) rc = 2;
  endRestore(cu, s, stage, vsMapEndTxnReason(rc));
  return rc;
}

typedef int (*vsHandler)(DccVirtualServerCU* cu, vssess* s);

// SignOff is accepted by the state table but has no handler here; the loop simply moves to its end
// state.
vsHandler handlerOf(uint32_t verb) {
  switch (verb) {
    case vsv::Identify: return handleIdentify;
    case vsv::Ping: return handlePing;
    case vsv::SignOn: return handleSignOn;
    case vsv::ObjectDescQry: return handleObjectDesc;
    case vsv::ObjectSetQuery: return handleObjectSetQuery;
    case vsv::ObjNoQryRestore: return BackupSet;
    case vsv::BeginTxn: return handleBeginTxn;
    default: return nullptr;
  }
}

}  // namespace

const vsStateRow* vsStateTable() { return kTable; }

// Turns an internal code into the reason sent in EndTxn: 109 gives 43, while a code without a
// case, such as 113, gives 1.
int vsMapEndTxnReason(int code) {
  switch (code) {
    case 0: return 0;
    case 2: return 2;
    case 42: return 42;
    case RC_ABORT_BY_USER: return 3;
    case 109: case 110: case 112: case 114: case 4203: case 4204: case 4205: case 4206: case 4207: case 4210:
      return 43;
    default: return 1;
  }
}

// With an empty file space, high-level name \docs\* and an empty low-level name the result is
// *:\DOCS\...\*; with low-level name \a.txt it is *:\DOCS\...\A.TXT. Returns 1, or 0 with an empty
// output when the text does not fit.
int vsBuildRestorePattern(const char* fs, const char* hl, const char* ll, char* out, int outSize) {
  int used = 0;
  out[0] = 0;
  // A whole-set request leaves the file space and the low-level name empty:
  // they name every file space ("*:" stands for any drive or share) and
  // every name, as the empty texts of the request do.
  if (!fs[0]) fs = "*";
  if (!ll[0]) ll = "*";
  size_t nfs = strlen(fs);
  bool ok = append(out, outSize, &used, fs, (int)nfs);
  bool unc = nfs >= 2 && fs[0] == '\\' && fs[1] == '\\';
  // A UNC file space gets no colon unless it ends in a star; any other gets one, as in objectName.
  if (ok && ((nfs > 0 && fs[nfs - 1] == '*') || !unc)) ok = append(out, outSize, &used, ":", 1);
  ok = ok && append(out, outSize, &used, hl, (int)strlen(hl));
  // A final star of the high-level name means the whole tree below, so it is replaced by "...",
  // which stands for any depth of directories.
  if (ok && used > 0 && out[used - 1] == '*') {
    out[--used] = 0;
    // "...\" already ends in the separator a low-level name begins with:
    // a doubled one could match no name at all.
    ok = append(out, outSize, &used, ll[0] == '\\' ? "..." : "...\\", ll[0] == '\\' ? 3 : 4);
  }
  ok = ok && append(out, outSize, &used, ll, (int)strlen(ll));
  if (!ok) {
    out[0] = 0;
    return 0;
  }
  // vsMatchPatterns puts object names in upper case too, so the match ignores case.
  strUpper(out);
  return 1;
}

// Compiles the pattern and puts it at the head of the list. On any failure the list is untouched
// and what was allocated here is freed.
int vsAddPattern(vsPattern** list, const char* pattern, int mode) {
  char* work1 = (char*)bxmemAlloc(VS_PATTERN_WORK, ORVA_FILE, __LINE__);
  char* work2 = (char*)bxmemAlloc(VS_PATTERN_WORK, ORVA_FILE, __LINE__);
  unsigned char* compiled = (unsigned char*)bxmemAlloc(VS_PATTERN_COMPILED, ORVA_FILE, __LINE__);
  auto freeWork = [&]() {
    if (work1) bxmemFree(work1, ORVA_FILE, __LINE__);
    if (work2) bxmemFree(work2, ORVA_FILE, __LINE__);
  };
  if (!work1 || !work2 || !compiled) {
    freeWork();
    if (compiled) bxmemFree(compiled, ORVA_FILE, __LINE__);
    return RC_NO_MEMORY;
  }
  int rc = 0;
  if (strlen(pattern) >= VS_PATTERN_WORK) {
    rc = RC_MX_NO_ROOM;
  } else {
    strcpy(work1, pattern);
    optionObject* obj = optGetProcessOptionObject();
    // Conversion works on the copy in work1, so the caller's pattern stays as given; that
    // unconverted text is what the record keeps and duplicates are compared by. If conversion
    // returns null, work1 is compiled.
    char* conv = obj && obj->optConvertPattern ? obj->optConvertPattern(obj, work1) : optConvertPattern(obj, work1);
    if (!conv) conv = work1;
    specialChars sc{};
    mxGetSpecialChars(MX_PLATFORM_TYPE_THIS, &sc);
    uint32_t len = 0;
    rc = mxCompile(conv, compiled, VS_PATTERN_COMPILED, &len, &sc, 0);
  }
  if (rc != 0) {
    TRACE_LOG_ERROR(TR_CONFIG, "Pattern compilation failed, mxCompile rc= %d\n", rc);
    freeWork();
    bxmemFree(compiled, ORVA_FILE, __LINE__);
    switch (rc) {
      // A pattern too long for the work buffer arrives here as RC_MX_NO_ROOM too, and so also
      // gives 411.
      case RC_MX_NO_ROOM: return 411;
      case RC_MX_OPEN: return 412;
      case RC_MX_NO_SEP_AFTER: case RC_MX_NO_SEP_BEFORE: case RC_MX_DBCS_IN_CLASS: return rc;
      default:
        TRACE_LOG_ERROR(TR_CONFIG, "Unknown error from mxCompile, rc = %d\n", rc);
        return 411;
    }
  }
  freeWork();
  // The same text in the same mode is already present: that counts as success, and the new
  // compiled form is dropped.
  for (vsPattern* p = *list; p; p = p->next)
    if (p->mode == mode && strcmp(p->text, pattern) == 0) {
      bxmemFree(compiled, ORVA_FILE, __LINE__);
      return 0;
    }
  auto* rec = (vsPattern*)bxmemAlloc(sizeof(vsPattern), ORVA_FILE, __LINE__);
  char* text = bxmemStrdup(pattern, ORVA_FILE, __LINE__);
  // Both allocations were tried before this check, so either may have succeeded and is freed on
  // its own.
  if (!rec || !text) {
    if (rec) bxmemFree(rec, ORVA_FILE, __LINE__);
    if (text) bxmemFree(text, ORVA_FILE, __LINE__);
    bxmemFree(compiled, ORVA_FILE, __LINE__);
    return RC_NO_MEMORY;
  }
  // New patterns go first, and vsMatchPatterns stops at the first hit, so a later pattern
  // overrides an earlier one.
  rec->next = *list;
  rec->mode = (uint8_t)mode;
  rec->text = text;
  // The record now owns the compiled form and the text; vsFreePatterns releases both.
  rec->compiled = compiled;
  *list = rec;
  return 0;
}

// Returns 1 when the first matching pattern is an include, and 0 for another mode, for no match or
// for an empty list.
int vsMatchPatterns(vsPattern* list, const char* objectName) {
  specialChars sc{};
  mxGetSpecialChars(MX_PLATFORM_TYPE_THIS, &sc);
  char name[VS_NAME_SIZE];
  // On 0 the name is matched as it stands; one that does not fit the buffer matches nothing.
  if (GetUncNameForPath(objectName, name, sizeof name, &sc) == 0) {
    if (strlen(objectName) >= sizeof name) return 0;
    strcpy(name, objectName);
  }
  strUpper(name);
  for (vsPattern* p = list; p; p = p->next)
    if (mxMatch(p->compiled, name, &sc)) return p->mode == VS_PATTERN_INCLUDE ? 1 : 0;
  return 0;
}

void vsFreePatterns(void* list) {
  for (auto* p = static_cast<vsPattern*>(list); p;) {
    // The link is read before its record is freed. A null list does nothing.
    vsPattern* next = p->next;
    bxmemFree(p->text, ORVA_FILE, __LINE__);
    bxmemFree(p->compiled, ORVA_FILE, __LINE__);
    bxmemFree(p, ORVA_FILE, __LINE__);
    p = next;
  }
}

// Runs one session until sign-off (0), a failed receive (its code) or an unaccepted verb outside a
// transaction (113). The state picks the table row, and the row decides whether the verb is
// handled.
int vsSessionManager(DccVirtualServerCU* mgr, vssess* s) {
  TRACE(TR_ENTER, "=============> Entering vsSessionManager()\n");
  unsigned char* v = s ? vbuf(s) : nullptr;
  if (!v || !mgr) return RC_NO_MEMORY;
  uint32_t state = 0;
  bool inTxn = false;
  int result = 0;
  for (;;) {
    TRACE(TR_VERBINFO, "About to get next verb from client\n");
    int rc = s->recvVerb(v);
    if (rc != 0) {
      TRACE(TR_VERBINFO, "Rc from sessRecv() = %d\n", rc);
      result = rc;
      break;
    }
    // The code is taken out before the handler runs, because handlers build answers in the same
    // buffer; it is still needed afterwards to spot BeginTxn.
    uint32_t code, length;
    int header;
    vsVerbHeader(v, &code, &length, &header);
    TRACE(TR_VERBINFO, "Got the verb: verbType = %X, verbLen = %d, verbIsExt = %s, verbSize= %d\n", code,
          (int)length, header == 12 ? "TRUE" : "FALSE", header);
    const vsStateRow& row = kTable[state];
    const vsStateEntry* hit = nullptr;
    for (int i = 0; i < row.count; ++i)
      if (row.entries[i].verb == code) {
        hit = &row.entries[i];
        break;
      }
    if (hit) {
      if (vsHandler h = handlerOf(code)) h(mgr, s);
      if (code == vsv::BeginTxn) inTxn = true;
      state = hit->nextState;
      if (state == VS_STATE_END) {
        result = 0;
        break;
      }
      continue;
    }
    // EndTxn is in no table row, so it arrives here. After BeginTxn it gets reason 0 and any other
    // unlisted verb reason 1. Either closes the transaction with the state unchanged, so a second
    // unlisted verb ends the session.
    if (inTxn) {
      // The transaction's end is answered with a commit; any other verb
      // inside it did no work and must not be reported as committed.
      mgr->vscuSendEndTxnResp(s, vsMapEndTxnReason(code == vsv::EndTxn ? 0 : RC_VS_BAD_VERB));
      inTxn = false;
      continue;
    }
    result = RC_VS_BAD_VERB;
    break;
  }
  // Reached from each exit of the loop. The word is cleared after the delete so that the session
  // keeps no pointer to a reader that is gone.
  if (auto* r = static_cast<DccPvrSession*>(s->getWord(VSA_PVRSESS))) {
    r->closeVolume();
    delete r;
    s->setWord(VSA_PVRSESS, nullptr);
  }
  return result;
}
