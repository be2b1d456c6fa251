/*
 * Drives the backup, archive and expiry of one operand at a time. baProcessSpec first prepares the
 * file space under the session lock, then baDispatch opens a function specification with the
 * producer, runs the routine for the backup type and closes the specification. An incremental
 * loads the server's inventory into a directory tree and merges it with the local listing of each
 * directory; selective, archive and by-date runs use the local listing alone. Results travel as
 * calls through the gP table, which adds objects to transactions that are flushed on success and
 * abandoned on failure. The session is shared, so server exchanges happen under its lock, and the
 * lock is given back before the walk starts. In most results here 140 means "go on" and is folded
 * to 0, while a negative code means a lost connection.
 */
#include "badriver.h"
#include <cstdarg>
#include <cstdio>
#include <vector>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include "bacontrol.h"
#include "bxmem.h"
#include "ctobj.h"
#include "dirscan.h"
#include "errlog.h"
#include "fioattr.h"
#include "fsinfo.h"
#include "fsreg.h"
#include "fspec.h"
#include "mempool.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "optblock.h"
#include "osinfo.h"
#include "parse.h"
#include "bindrec.h"
#include "psq.h"
#include "sess.h"
#include "sessctl.h"
#include "srvquery.h"
#include "trace.h"
#include "txnprod.h"
#include "verbs_backup.h"
#include "verbs_query.h"
#include "verbs_rtrv.h"
#include "verbs_signon.h"
#include "verbs_txn.h"

namespace {

// ---- the operations of the units beside the driver ----
const baProducerOps kProducer = {
    txnLockSession,  txnNew,         txnStartFuncSpec, txnRestartFuncSpec, txnAddBackupObject,
    txnAddArchiveObject, txnAddRebind, tlBackImage,     txnEnsureParents,   txnFlush,
    txnAbandon,      txnEndSpec,     txnSetKind,       txnSetV2Archive,    txnSetCompression,
    txnSetEnsureParents, txnNewSysObj,
};
// The table that the driver calls through. It starts as a full copy of kProducer, so calls work
// before baInstallProducerOps has run.
baProducerOps gP = kProducer;

// Stands in for the step hook, so gSysObj.step can be called without a null check. The three scan
// hooks have no such default and must be tested, as PrivPSObjEnumBack does.
int sysObjNotBuilt(int, sess*, engStatusCallback, void*, baSpec*) { return BA_RC_NOT_BUILT; }
baSysObjSeam gSysObj = {sysObjNotBuilt, nullptr, nullptr, nullptr};

// The buffer is emptied first, so a formatter that writes nothing leads to no log line instead of
// one made of stack leftovers.
void logMsgNum(unsigned num, ...) {
  char text[NL_OUTBUF_SIZE];
  va_list ap;
  va_start(ap, num);
  text[0] = '\0';
  nlVSPrintMsg(text, num, ap);
  va_end(ap);
  if (text[0]) LogMsg(text);
}

// Room for one name part of a server answer, terminator included. PrivPSObjEnumBack takes one byte
// more for a whole path.
constexpr size_t kName = 1025;
// Upper limit for file space name plus directory path together, checked in walkLevel before it
// goes one level down.
constexpr size_t kMaxPath = 1024;

// Object-kind word of an attribute record.
int objType(const fioAttrib& a) { return a.objType & 7; }
// Bits 3 to 5 of the same word whose low three bits are the type. For 0x4A the type is 2, the
// class is 8, bit 6 is set and bit 7 is clear. Classes are compared unshifted, so they are
// multiples of 8.
int objClass(const fioAttrib& a) { return a.objType & 0x38; }
bool bit6(const fioAttrib& a) { return (a.objType & 0x40) != 0; }
bool bit7(const fioAttrib& a) { return (a.objType & 0x80) != 0; }
// The include/exclude verdict that bindListed and bindListedDir store in the low three flag bits.
// A file whose verdict is 0 is removed from the listing by dropUnwanted.
int binding(const fioAttrib& a) { return (int)(a.flags & 7); }

// Wraps plain attributes in the record type that the producer takes. The remaining fields are
// zeroed, so no stack contents go along with them.
dirAttrRecord recordOf(const fioAttrib& a) {
  dirAttrRecord r;
  std::memset(&r, 0, sizeof r);
  r.attrib = a;
  return r;
}

// Yields null without a session. The bind hooks and bindSysObjFile return early on a null policy
// set and leave the object unbound.
psqObj* policy(sess* s) { return s ? static_cast<psqObj*>(s->sessGetPolicySet(s)) : nullptr; }
mgmtClass* classOf(sess* s, const fioAttrib& a) { return psqClassFromHandle(policy(s), a.mgmtClass); }

// Clearing bit 0x20 folds the case of an ASCII letter, so 'c' (0x63) and 'C' (0x43) compare equal.
// Without system information, or with an empty system directory, the answer is false.
bool isSystemDrive(char letter) {
  psOsInfo* os = psGetOsInfo();
  const char c = os ? os->systemDir[0] : 0;
  return c && (c & ~0x20) == (letter & ~0x20);
}

int icmp(const char* a, const char* b) { return nlGetStrTable()->strICmp(a, b); }

// ---- the session lock ----
int lock(incrDriver* d) { return gP.lockSession(d->txnQueue, d->session); }
// Taking the lock goes through the operations table and involves the transaction queue; giving it
// back is a plain call on the session. Each successful lock() needs exactly one unlock().
void unlock(incrDriver* d) { d->session->sessLock(d->session, SESS_FREELOCK); }

// ---- status ----
int report(incrDriver* d, int code, fileSpec* fs, const char* name, int rc, const fioAttrib* a) {
  // Without a callback the answer is 140, the same as a callback that wants to continue, so
  // callers need no special case for it.
  if (!d->callback) return 140;
  engStatusObject o;
  std::memset(&o, 0, sizeof o);
  // The three name parts come from the file spec, but a name passed by the caller replaces the
  // last part. The walk uses this to report a listed object through its directory's spec without
  // building a spec for the object.
  o.fileSpec = fs;
  o.fsPart = fs ? fs->fs : "";
  o.pathPart = fs ? fs->hl : "";
  o.namePart = name ? name : (fs ? fs->ll : "");
  o.rc = rc;
  if (a) {
    o.size = a->size;
    o.typeField = (uint16_t)objType(*a);
  }
  return d->callback(code, &o, d->tasklet);
}

int restartCb(sess* s, int code, void* userData, const char* text) {
  return engRestartCallback(s, code, userData, text);
}

}  // namespace

void baInstallProducerOps(const baProducerOps* ops) {
  // Starts again from the defaults, so operations from an earlier install do not linger. A null
  // table therefore restores the standard set, and a partly filled one replaces just the members
  // it names.
  gP = kProducer;
  if (!ops) return;
#define BA_TAKE(f) \
  if (ops->f) gP.f = ops->f;
  BA_TAKE(lockSession)
  BA_TAKE(txnNew)
  BA_TAKE(startFuncSpec)
  BA_TAKE(restartFuncSpec)
  BA_TAKE(addBackup)
  BA_TAKE(addArchive)
  BA_TAKE(addRebind)
  BA_TAKE(backImage)
  BA_TAKE(ensureParents)
  BA_TAKE(flush)
  BA_TAKE(abandon)
  BA_TAKE(endSpec)
  BA_TAKE(setKind)
  BA_TAKE(setV2Archive)
  BA_TAKE(setCompression)
  BA_TAKE(setEnsureParents)
  BA_TAKE(newSysObj)
#undef BA_TAKE
}

void baInstallSysObjSeam(const baSysObjSeam* seam) {
  // The step falls back to sysObjNotBuilt and thus stays callable. The scan hooks are taken over
  // as they are, null included.
  gSysObj.step = seam && seam->step ? seam->step : sysObjNotBuilt;
  gSysObj.beginScan = seam ? seam->beginScan : nullptr;
  gSysObj.nextScan = seam ? seam->nextScan : nullptr;
  gSysObj.endScan = seam ? seam->endScan : nullptr;
}

// ==== the keep-alive ====

void baKeepAlive(incrDriver* d) {
  // With a limit of N, calls 1 to N only count and call N+1 goes on to ping. The counter is reset
  // before the lock is tried, so a busy session is left alone for another full round instead of
  // being tried again at the next object.
  if (++d->objectCounter <= BA_KEEPALIVE_OBJECTS) return;
  d->objectCounter = 0;
  sess* s = d->session;
  if (s->sessLock(s, SESS_TRYLOCK) != 0) return;  // another thread talks to the server
  engRestartAdapter adapter{d->callback, d->tasklet};
  // A negative ping means the connection is lost. The session is then restarted and pinged again
  // until a ping succeeds or the restart itself fails. Nothing is returned, so a session that
  // stays down shows up at the caller's next server exchange.
  int rc = cuPing(s);
  while (rc < 0) {
    if (restartSession(s, restartCb, &adapter) != 0) break;
    rc = cuPing(s);
  }
  s->sessLock(s, SESS_FREELOCK);
}

static int processed(incrDriver* d, fileSpec* fs, const char* name, const fioAttrib* a) {
  // The callback's answer is kept across the keep-alive, because callers use it to decide whether
  // the run goes on.
  int rc = report(d, ENG_STATUS_PROCESSED, fs, name, 0, a);
  baKeepAlive(d);
  return rc;
}

// ==== binding the listed objects ====

namespace {
// The walk lists with the session's policy set as the scan's object: each
// object gets its include/exclude verdict and class, each directory the
// directory class.
int bindListed(void* ie, fileSpec* spec, fioDirEntry* e, int opKind) {
  auto* o = static_cast<psqObj*>(ie);
  // Without a policy set the entry stays as the scan made it, so its verdict bits are not touched.
  if (!o) return 0;
  const char* dir = fmGetDirPath(spec);
  std::string path = dir ? dir : "";
  // The top of a whole file space ends in its delimiter already.
  const char dl = e->delimiter ? e->delimiter : '\\';
  if (path.empty() || path.back() != dl) path += dl;
  path += e->name;
  bindRecord r{};
  // Operation kind 3 is passed on as 3 and any other kind as 1, the same pair that baBackupFsRoot
  // uses for archive and for backup.
  psqBindMC(o, path.c_str(), &r, opKind == 3 ? 3 : 1);
  e->attr.mgmtClass = psqClassHandle(r.mgmtClass);
  e->attr.mgmtClassId = r.classId;
  e->attr.copyGroupId = r.copyGroupId;
  // Replaces only the three verdict bits. Flags 0x1F with a bind word of 2 become 0x1A, so the
  // other flag bits survive.
  e->attr.flags = (e->attr.flags & ~7u) | (r.bindWord & 7u);
  return 0;
}
int bindListedDir(void* ie, fioDirEntry* e) {
  auto* o = static_cast<psqObj*>(ie);
  if (!o) return 0;
  psqBindDefaultMCFile(o, &e->attr, 1);
  e->attr.flags = (e->attr.flags & ~7u) | (uint32_t)BIND_VERDICT_DIR;
  return 0;
}
}  // namespace

// Hooks the two binders into the directory scan. The hooks belong to the process and not to a
// driver, which is why baCreateDriver runs this just once.
void baInstallScanBinding() {
  fioScanSeamOps ops{};
  ops.bindMC = bindListed;
  ops.bindDefaultMCFile = bindListedDir;
  fioScanSeamInstall(&ops);
}

// ==== construction ====

baSpec* baInitBackupSpec(baSpec* spec, fileSpec* fs, uint32_t backupType) {
  if (!spec) return nullptr;
  // Zeroing gives each field that is not set below its neutral value: no pattern flags, no
  // system-object group, no description.
  std::memset(spec, 0, sizeof *spec);
  spec->fileSpec = fs;
  spec->backupType = backupType;
  spec->objectType = BA_OBJTYPE_FS;
  spec->ensureParents = 1;
  // Mode 2 keeps only directories in the tree and asks for the server's files directory by
  // directory; mode 1 loads the files of the whole file space up front. FillDirTree and
  // baIncremental can both change a 1 back to 2 during a run.
  spec->treeMode = 2;
  if (optionBlock* ob = optGetCurrentOptionBlock()) {
    spec->compression = (uint8_t)ob->compression;
    spec->compressAlways = (uint32_t)ob->compressal;
  }
  return spec;
}

incrDriver* baCreateDriver(sess* session, engStatusCallback callback, void* tasklet) {
  auto* d = static_cast<incrDriver*>(BXM_CALLOC(1, sizeof(incrDriver)));
  if (!d) return nullptr;
  d->session = session;
  d->callback = callback;
  d->tasklet = tasklet;
  // The scan hooks have to be in place before the first listing, and several drivers may be
  // created at once, so the first creation installs them and the others wait for it.
  static std::once_flag bound;
  std::call_once(bound, baInstallScanBinding);
  d->producer = txnCreate(session, callback, 0, tasklet);
  // A driver without its producer is of no use, so the half-built one is freed and the caller sees
  // null, just as when the allocation fails.
  if (!d->producer) {
    BXM_FREE(d);
    return nullptr;
  }
  optionBlock* ob = optGetCurrentOptionBlock();
  // A byte limit of 0, or no option block at all, selects the built-in default. The object limit
  // comes from the session and is 0 when there is none.
  const uint32_t limit = ob && ob->maxTxnByteLimit ? ob->maxTxnByteLimit : TXN_DEFAULT_BYTE_LIMIT;
  txnSetLimits(d->producer, limit, session ? session->sessGetUShort(session, SA_OBJSPERTXN) : 0,
               ob ? ob->msgMode : 0);
  return d;
}

void baFreeDriver(incrDriver* d) {
  // Accepts null. The inventory tree is not freed here, because baIncremental destroys the tree it
  // creates before it returns.
  if (!d) return;
  if (d->pattern) BXM_FREE(d->pattern);
  if (d->producer) txnDestroy(d->producer);
  BXM_FREE(d);
}

void baSetTxnQueue(incrDriver* d, FifoQueue* q) {
  if (!d) return;
  // The queue is held twice: the driver uses its copy to take the session lock, the producer gets
  // its own. Both have to name the same queue, so change it through this function only.
  d->txnQueue = q;
  if (d->producer) txnSetQueue(d->producer, q);
}

// ==== the name filter ====

int baBuildPattern(incrDriver* d, const char* ll) {
  // The old pattern is freed and the pointer cleared before the new allocation. If that fails with
  // 102, baFreeDriver finds null and does not free the old block again.
  if (d->pattern) BXM_FREE(d->pattern);
  d->pattern = nullptr;
  const size_t n = std::strlen(ll ? ll : "");
  d->pattern = static_cast<char*>(BXM_ALLOC(n + 1));
  if (!d->pattern) return 102;
  // Turns the typed wildcards into the one-character codes that wireMatch looks for and
  // upper-cases a to z. For example \ab*.t?t becomes \AB, the "any" code, .T, the "one" code and
  // T. baMatchPattern upper-cases names by the same ASCII rule, and the two must stay alike.
  for (size_t i = 0; i < n; ++i) {
    char c = ll[i];
    if (c == '*') c = BA_WIRE_ANY;
    else if (c == '?') c = BA_WIRE_ONE;
    else if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    d->pattern[i] = c;
  }
  d->pattern[n] = 0;
  return 0;
}

namespace {
bool wireMatch(const char* p, const char* s) {
  // Iterative match with one backtrack point per run of "any".
  const char *star = nullptr, *mark = nullptr;
  while (*s) {
    // A literal that differs falls through to the later branches. Testing *p first keeps an
    // exhausted pattern from being advanced past its terminator.
    if (*p == BA_WIRE_ONE || (*p && *p != BA_WIRE_ANY && *p == *s)) {
      ++p;
      ++s;
    } else if (*p == BA_WIRE_ANY) {
      // Remembers where the "any" stands and which name character it has reached; at first it
      // covers no characters at all.
      star = p++;
      mark = s;
    } else if (star) {
      // The last "any" takes one more character and the rest of the pattern is tried again. With
      // A, any, BC against AXBBC, the first B matches but C fails on the second B, so the retry
      // starts at that second B and succeeds. Earlier "any" codes need no retry.
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (*p == BA_WIRE_ANY) ++p;
  // The name is used up here. The pattern fits only if nothing but "any" codes was left, so A
  // followed by "any" matches plain A.
  return *p == 0;
}
}  // namespace

int baMatchPattern(const char* pattern, const char* name) {
  // No pattern means that each name passes. A null name is matched as an empty string.
  if (!pattern) return 1;
  std::string up(name ? name : "");
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return wireMatch(pattern, up.c_str()) ? 1 : 0;
}

static bool twoNameForms(const fileSpec* f) { return f && (f->nameMode == 2 || f->nameMode == 4); }

static bool passes(incrDriver* d, baSpec* spec, const char* name) {
  // A whole file space skips the pattern test. This matters in baIncremental, which builds no
  // pattern for a whole file space.
  return spec->wholeFs || baMatchPattern(d->pattern, name);
}

// ==== sending by kind ====

// The object's own name below its directory: "\NAME".
static std::string component(const char* name, char delimiter) {
  // A name that already starts with the delimiter is returned unchanged, so the function may be
  // applied twice. Server names carry the delimiter and listed names may not, and both must look
  // alike before they are compared.
  if (name && name[0] == delimiter) return name;
  return std::string(1, delimiter) + (name ? name : "");
}

static fileSpec* objectSpec(incrDriver*, baSpec* spec, fileSpec* dir, const char* name) {
  // The caller owns the result and deletes it; null means that memory ran out. The copy comes from
  // the directory, or from the operand when no directory is given, and so inherits its file space
  // fields.
  fileSpec* f = fmDupFileSpec(dir ? dir : spec->fileSpec);
  if (!f) return nullptr;
  const char d = f->delimiter ? f->delimiter : '\\';
  // The walk lists a whole file space's root as the separator; the objects
  // in it have no high-level name ("\\NAME" would not open).
  const char root[2] = {d, '\0'};
  if (std::strcmp(f->hl, root) == 0 && fmSetHl(f, "") != 0) {
    fmDeleteFileSpec(f);
    return nullptr;
  }
  if (fmSetLl(f, component(name, d).c_str()) != 0) {
    fmDeleteFileSpec(f);
    return nullptr;
  }
  return f;
}

int baSendByKind(incrDriver* d, fileSpec* f, const fioAttrib& a) {
  // Chooses the transaction object kind from class and type. Class 8 is sent as a file for types 1
  // and 4 and as a directory for type 2. Its other types, and classes not named below, are traced
  // and answered with 140, which the callers count as "go on".
  const dirAttrRecord r = recordOf(a);
  const int cls = objClass(a), type = objType(a);
  if (cls == 8) {
    if (type == 1 || type == 4) return gP.addBackup(d->producer, TXN_OBJ_FILE, f, &r);
    if (type == 2) return gP.addBackup(d->producer, TXN_OBJ_DIR, f, &r);
  }
  if (cls == 0x10) return gP.addBackup(d->producer, TXN_OBJ_CLASS10, f, &r);
  // These two classes are sent as directories, and success is turned into 140. The comparing
  // callers fold that back to 0, while a real failure passes through.
  if (cls == 0x18 || cls == 0x20) {
    int rc = gP.addBackup(d->producer, TXN_OBJ_DIR, f, &r);
    return rc == 0 ? 140 : rc;
  }
  if (cls == 0x28) return gP.addBackup(d->producer, TXN_OBJ_CLASS28, f, &r);
  traceMsg(ORVA_FILE, __LINE__, 21809, f->fs, f->hl, f->ll);
  return 140;
}

// ==== expiring ====

int baExpireObject(incrDriver* d, fileSpec* f, const dirAttrRecord* server) {
  // Works on a copy, because the class may be replaced below and the caller's record, which can
  // live in the tree, must keep what the server said.
  dirAttrRecord r = *server;
  // The server names a class for the object, but the lookup finds none in the active policy. The
  // object is then rebound to a default class before it is expired: directories through the
  // directory default, other objects through the policy set's default class.
  if (r.attrib.mgmtClassId != 0 && !classOf(d->session, r.attrib)) {
    psqObj* o = policy(d->session);
    if (objType(r.attrib) == 2) {
      psqBindDefaultMCFile(o, &r.attrib, 1);
    } else {
      bindRecord b{};
      psqBindDefaultMC(o, &b, 1);
      policySet* ps = psqGetPolicySet(o, 0);
      mgmtClass* def = ps ? ps->defaultClass : nullptr;
      r.attrib.mgmtClass = psqClassHandle(def);
      if (def) r.attrib.mgmtClassId = def->id;
    }
    if (r.attrib.mgmtClassId != 0) {
      // The rebind has to come before the expire. A result of 140 is no failure here, but any
      // other nonzero result stops before the object is expired.
      int rc = gP.addRebind(d->producer, f, &r, r.attrib.mgmtClassId);
      if (rc != 0 && rc != 140) return rc;
    }
  }
  return gP.addBackup(d->producer, TXN_OBJ_EXPIRE, f, &r);
}

int baExpireDirByQuery(incrDriver* d, fileSpec* dirSpec, const dirAttrRecord* dirAttr);

namespace {
struct ExpireCtx {
  incrDriver* d;
};
// Adapter for the tree traversal: 140 from the producer becomes 0, so that it is not taken for an
// error.
int expireVisit(void* context, fileSpec* f, const dirAttrRecord* a) {
  auto* c = static_cast<ExpireCtx*>(context);
  int rc = baExpireObject(c->d, f, a);
  return rc == 140 ? 0 : rc;
}

// Used when the tree holds directories alone. Each directory is expired together with the files
// that a fresh query lists for it.
int expireDirVisit(void* context, fileSpec* f, const dirAttrRecord* a) {
  if ((a->attrib.objType & 7) != 2) return 0;  // its directory's query finds it
  auto* c = static_cast<ExpireCtx*>(context);
  int rc = baExpireDirByQuery(c->d, f, a);
  return rc == 140 ? 0 : rc;
}

// The tree's objects under a directory; a directory of the root is named
// below the separator, which the tree's paths do not repeat.
int forEachUnder(dirTree* t, fileSpec* f, dirtreeVisitFn fn, void* context) {
  const char dl = f->delimiter ? f->delimiter : '\\';
  if (!(f->hl && f->hl[0] == dl && f->hl[1] == '\0')) return dirtreeForEachUnder(t, f, fn, context);
  fileSpec* top = fmDupFileSpec(f);
  if (!top || fmSetHl(top, "") != 0) {
    fmDeleteFileSpec(top);
    return 102;
  }
  int rc = dirtreeForEachUnder(t, top, fn, context);
  fmDeleteFileSpec(top);
  return rc;
}

// The owner filter for server queries. "*" stands in when the session has no owner, and also for
// directories (kind 2) when the server supports version 3; otherwise the session's own owner is
// used.
const char* ownerFor(sess* s, int kind) {
  const char* owner = s->sessGetStr(s, SA_OWNER);
  if (!owner || !*owner) return "*";
  if (kind == 2 && s->sessServerSupports(s, SRVCAP_VERSION3)) return "*";
  return owner;
}
}  // namespace

// The server's files of a directory that vanished: each expired, then the
// directory itself.
int baExpireDirByQuery(incrDriver* d, fileSpec* dirSpec, const dirAttrRecord* dirAttr) {
  sess* s = d->session;
  fileSpec* q = fmDupFileSpec(dirSpec);
  if (!q) return 102;
  const char dl = q->delimiter ? q->delimiter : '\\';
  const bool top = q->hl[0] == dl && q->hl[1] == '\0';  // a directory of the root
  std::string hl = std::string(top ? "" : q->hl) + q->ll;
  fmSetHl(q, hl.c_str());
  fmSetLl(q, std::string(1, dl).append("*").c_str());
  struct Found {
    std::string hl, ll;
    dirAttrRecord a;
  };
  // The answers are collected first and expired only after the lock is given back, since adding an
  // object can wait on the transaction queue while its consumer needs the session.
  std::vector<Found> found;
  int rc = lock(d);
  if (rc == 0) {
    rc = cuBeginTxn(s);
    if (rc == 0) rc = cuBackQry(s, s->sessGetStr(s, SA_NODENAME), q, 1, 0, 0, ownerFor(s, 1), 1, 0, nullptr);
    int n = 0;
    while (rc == 0) {
      char h[kName], l[kName];
      fioAttrib a, base;
      sAttr facts;
      uint32_t fsID = 0;
      rc = cuBackQryResp(s, &fsID, h, sizeof h, l, sizeof l, &a, &base, &facts);
      if (rc != 0) break;
      found.push_back({h, l, recordOf(a)});
      // Each hundredth answer gives the callback a chance to stop a long query. On any answer but
      // 140 the rest of the response is drained before the lock is released, so that the session
      // is ready for its next user.
      if (++n % 100 == 0) {
        engTimerRecord t{18, 0, 0, 0};
        int cb = d->callback ? d->callback(ENG_STATUS_TIMER, &t, d->tasklet) : 140;
        if (cb != 140) {
          cuWaitEndTxn(s);
          rc = cb;
          break;
        }
      }
    }
    unlock(d);
  }
  // 121 and 2 end the list or report an empty one. Neither is an error, so a directory without
  // files is still expired itself.
  if (rc == 121 || rc == 2) rc = 0;
  // The query spec is reused to name each file in turn. The first real failure ends the loop, and
  // then the directory is not expired either.
  for (size_t i = 0; rc == 0 && i < found.size(); ++i) {
    fmSetHl(q, found[i].hl.c_str());
    fmSetLl(q, found[i].ll.c_str());
    rc = baExpireObject(d, q, &found[i].a);
    if (rc == 140) rc = 0;
  }
  fmDeleteFileSpec(q);
  if (rc != 0) return rc;
  // The directory goes last, after its files have been added without error.
  return baExpireObject(d, dirSpec, dirAttr);
}

// ==== the server's inventory ====

int FillDirTree(incrDriver* d, int kind, baSpec* spec) {
  // Loads one kind of object into the tree: 1 for files, 2 for directories. The caller must hold
  // the session lock and d->tree must exist. The result is 0 also for an empty inventory, 102 when
  // memory runs out, negative when the connection is lost, or the callback's answer when it stops
  // the load.
  sess* s = d->session;
  const char* owner = ownerFor(s, kind);
  int rc = cuBeginTxn(s);
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_GENERAL, 21803, rc);
    return rc;
  }
  fileSpec* q = fmDupFileSpec(spec->fileSpec);
  if (!q) return 102;
  const char dl = q->delimiter ? q->delimiter : '\\';
  const std::string sep(1, dl);
  if (std::strcmp(q->hl, sep.c_str()) == 0) fmSetHl(q, "");
  const char* ownerName = s->sessGetStr(s, SA_OWNER);
  const bool noOwner = !ownerName || !*ownerName;
  // The query for all active objects is used only without an owner and for a whole file space. In
  // mode 1 it serves both kinds, in mode 2 only directories.
  const bool active = noOwner && spec->wholeFs && (spec->treeMode == 1 || (spec->treeMode == 2 && kind == 2));
  bool twoStep = false;
  std::string hlWild;
  if (active) {
    rc = cuBackActiveQry(s, q->fsID, (uint8_t)kind);
  } else {
    // Written into the caller's spec on purpose to be seen later: baIncremental loads all files up
    // front only if the mode is still 1 after the directories were loaded.
    spec->treeMode = 2;
    // With a wildcard operand the server is asked for all names in the directory. The narrowing is
    // done later by passes(), on local and server names alike.
    if (spec->wildcard) fmSetLl(q, (sep + "*").c_str());
    if (kind == 2 && spec->subdir) {
      // First the directories right below the operand, then all further down.
      twoStep = true;
      // For the operand \DATA the first pass asks for \* in \DATA, and the second asks for * in
      // \DATA\*, which covers the deeper levels.
      fmSetLl(q, (sep + "*").c_str());
      hlWild = std::string(q->hl) + sep + "*";
    }
    rc = cuBackQry(s, s->sessGetStr(s, SA_NODENAME), q, (uint8_t)kind, 0, 0, owner, 1, 0, nullptr);
  }
  const bool hlHasWild = std::strpbrk(spec->fileSpec->hl, "*?") != nullptr;
  int entries = 0;
  for (int pass = 0; rc == 0 && pass < (twoStep ? 2 : 1); ++pass) {
    if (pass == 1) {
      // The second query is an exchange of its own and needs its own begin. The first pass has
      // been read to its end by now.
      rc = cuBeginTxn(s);
      if (rc != 0) break;
      fmSetHl(q, hlWild.c_str());
      fmSetLl(q, "*");
      rc = cuBackQry(s, s->sessGetStr(s, SA_NODENAME), q, (uint8_t)kind, 0, 0, owner, 1, 0, nullptr);
      if (rc != 0) break;
    }
    int n = 0;
    for (;;) {
      char h[kName], l[kName];
      fioAttrib a, base;
      sAttr facts;
      uint32_t fsID = 0;
      rc = cuBackQryResp(s, &fsID, h, sizeof h, l, sizeof l, &a, &base, &facts);
      if (rc != 0) break;
      if (++n % 100 == 0) {
        engTimerRecord t{18, 0, 0, 0};
        int cb = d->callback ? d->callback(ENG_STATUS_TIMER, &t, d->tasklet) : 140;
        if (cb != 140) {
          cuWaitEndTxn(s);
          rc = cb;
          break;
        }
      }
      const dirAttrRecord r = recordOf(a);
      int arc = 0;
      if (kind == 1) {
        // A directory path that holds * or ? acts as a pattern in the query, so files of other
        // directories can come back. Those whose path does not equal the wanted one are skipped.
        if (spec->treeMode == 2 && hlHasWild && icmp(h, spec->fileSpec->hl) != 0) continue;
        arc = dirtreeAddFile(d->tree, h, l, &r);
        // -1 means no memory here, never a lost connection.
        if (arc == -1) arc = 102;
      } else {
        if (q->tsaType == FM_TSA_DIRECTORY && icmp(l, ".Schema") == 0) continue;
        const std::string path = std::strcmp(h, sep.c_str()) == 0 || !*h ? std::string(l) : std::string(h) + l;
        arc = dirtreeAddDir(d->tree, path.c_str(), &r);
        // A directory that is in the tree already is no error, which also lets a load be repeated
        // after a session restart.
        if (arc == DIRTREE_RC_ALREADY) arc = 0;
      }
      // The rest of the response is drained before giving up, so the session can be used again.
      // baIncremental relies on this when it answers 102 from the full file load by switching to
      // mode 2.
      if (arc == 102) {
        cuWaitEndTxn(s);
        rc = 102;
        break;
      }
      ++entries;
    }
    // The end-of-list codes are cleared after each pass; otherwise the loop condition would keep
    // the second pass from running.
    if (rc == 121 || rc == 2) rc = 0;
  }
  fmDeleteFileSpec(q);
  traceFlagMsg(ORVA_FILE, __LINE__, TR_INCR, 21806, entries, kind == 1 ? "file" : "sub-directory");
  return rc;
}

// Repeats the load after a session restart while it answers a lost
// connection; a restart that answers 500 gives back the first result.
static int fillWithRestart(incrDriver* d, int kind, baSpec* spec) {
  int rc = FillDirTree(d, kind, spec);
  const int first = rc;
  engRestartAdapter adapter{d->callback, d->tasklet};
  // Only negative results are retried. The load then starts from the beginning on the same tree,
  // and any restart failure other than 500 is returned in place of the load's own result.
  while (rc < 0) {
    int r = restartSession(d->session, restartCb, &adapter);
    if (r == 500) return first;
    if (r != 0) return r;
    rc = FillDirTree(d, kind, spec);
  }
  return rc;
}

// ==== comparing ====

namespace {
// Least number of days between two backups of an object. Without a class or a backup copy group it
// is 0, which holds back nothing backed up today or earlier.
uint16_t frequencyOf(const mgmtClass* mc) { return mc && mc->backupCG ? mc->backupCG->frequency : 0; }
// In absolute mode an object is sent even when it has not changed.
bool absoluteMode(const mgmtClass* mc) { return mc && mc->backupCG && mc->backupCG->mode == PSQ_MODE_ABSOLUTE; }
}  // namespace

// Name mode 4: the object also goes under its names in their letter case;
// the sender swaps them in for the insert.
static int markAltNames(fileSpec* f) {
  // Copies the names into the alternate fields and sets the flag only after both copies have
  // succeeded, so the flag does not stand for a half-set pair.
  if (fmSetAltHl(f, f->hl) != 0 || fmSetAltLl(f, f->ll) != 0) return 102;
  f->altNamesActive = 1;
  return 0;
}

int baCompareIncremental(incrDriver* d, baSpec* spec, fileSpec* dir, int pass, const char* localName,
                         fioAttrib* local, const char* serverName, dirAttrRecord* server, int* advance) {
  // One step of the merge of local and server names. It sets *advance to 2 when only the local
  // side is used up, 0 for only the server side and 1 for both. At least one name must be given,
  // and both lists must come in the order of icmp, or an object present on both sides would look
  // new and deleted.
  const char dl = dir->delimiter ? dir->delimiter : '\\';
  const std::string lname = localName ? component(localName, dl) : std::string();
  int order;
  if (!localName) order = 1;
  else if (!serverName) order = -1;
  else order = icmp(lname.c_str(), serverName);

  if (order < 0) {  // new
    *advance = 2;
    // *advance is set before the filter is asked, so a name that the pattern rejects is passed
    // over and the merge does not stand still.
    if (!passes(d, spec, lname.c_str())) return 0;
    fileSpec* f = objectSpec(d, spec, dir, lname.c_str());
    if (!f) return 102;
    int rc = baSendByKind(d, f, *local);
    fmDeleteFileSpec(f);
    return rc == 140 ? 0 : rc;
  }
  if (order > 0) {  // gone from the disk
    *advance = 0;
    if (!passes(d, spec, serverName)) return 0;
    fileSpec* f = objectSpec(d, spec, dir, serverName);
    if (!f) return 102;
    int rc = 0;
    // Pass 1 handles directories. In name mode 4 only the directory object itself is expired; in
    // the other modes everything below it goes first.
    if (pass == 1 && spec->fileSpec->nameMode == 4) {
      rc = baExpireObject(d, f, server);
    } else if (pass == 1) {
      // In mode 1 the tree knows the files too, so each object below can be expired straight from
      // it without another query.
      if (spec->treeMode == 1) {
        ExpireCtx c{d};
        rc = forEachUnder(d->tree, f, expireVisit, &c);
        if (rc == 0) rc = baExpireObject(d, f, server);
      } else {
        // The tree holds the directories alone: each one below, deepest
        // first, goes with the files the server lists for it.
        ExpireCtx c{d};
        rc = forEachUnder(d->tree, f, expireDirVisit, &c);
        if (rc == 0) rc = baExpireDirByQuery(d, f, server);
      }
    } else {
      rc = baExpireObject(d, f, server);
    }
    fmDeleteFileSpec(f);
    return rc == 140 ? 0 : rc;
  }

  *advance = 1;
  // The code acts on two results: 1 sends the object again with its data, and -1 updates only its
  // stored attributes. Anything else means there is nothing to send for a change.
  int cmp = fioCmpAttribs(&server->attrib, local);
  const int32_t kind = dir->objClass;
  // Directories of these three object classes skip the attribute result, and their objects count
  // as changed.
  if (kind == 6 || kind == 8 || kind == 9) cmp = 1;
  if (std::strcmp(lname.c_str(), serverName) != 0) {
    TRACE(TR_INCR, "File names don't compare!, client= %s, server= %s \n", lname.c_str(), serverName);
    cmp = 1;
  }
  mgmtClass* mc = classOf(d->session, *local);
  // Taken anew from the bound class, so the copy group id that travels with the object fits the
  // class it is sent under; 0 when the class has no backup copy group.
  local->copyGroupId = mc && mc->backupCG ? mc->backupCG->id : 0;
  DateTime today;
  d->session->sessGetDate(&today, d->session, SA_SERVERDATE);
  // Both dates come from the server, so a wrong local clock does not change the interval.
  const long days = dateDaysBetween(&today, &server->attrib.insDate);
  const bool filter = passes(d, spec, lname.c_str());
  // The object's own specification only when something goes to the producer.
  fileSpec* f = nullptr;
  // Builds the spec at first use and hands out the same one afterwards, because a send and a
  // rebind can both need it. It stays null for an unchanged object, which spares a copy for each
  // of them.
  auto object = [&]() -> fileSpec* {
    if (!f) f = objectSpec(d, spec, dir, lname.c_str());
    return f;
  };
  int rc = 0;
  // With a frequency of 3, an object stored two days ago is held back even if it changed, and one
  // stored three days ago is sent. Absolute mode lifts the need for a change, but not the waiting
  // time.
  if (days >= frequencyOf(mc) && (cmp == 1 || absoluteMode(mc)) && filter) {
    rc = object() ? 0 : 102;
    if (rc == 0 && spec->fileSpec->nameMode == 4) rc = markAltNames(f);
    if (rc == 0) rc = baSendByKind(d, f, *local);
  } else if (cmp == -1 && filter && days >= frequencyOf(mc)) {
    // Only attributes differ, so the object is updated without sending its data again. The same
    // waiting time applies.
    const dirAttrRecord r = recordOf(*local);
    rc = object() ? gP.addBackup(d->producer, TXN_OBJ_UPDATE, f, &r) : 102;
  }
  if (rc == 140) rc = 0;
  // The class assigned now differs from the one on the server. This is independent of a send, so
  // an unchanged file follows a changed include rule as well. A local class id of 0 means there is
  // no class to move to.
  if (rc == 0 && filter && server->attrib.mgmtClassId != local->mgmtClassId && local->mgmtClassId != 0) {
    rc = object() ? gP.addRebind(d->producer, f, server, local->mgmtClassId) : 102;
  } else if (rc == 0 && (!mc || !mc->backupCG) && server->attrib.mgmtClassId != 0) {
    // The object's present class is missing or has no backup copy group, so its server copy is
    // moved to the policy set's default class.
    policySet* ps = psqGetPolicySet(policy(d->session), 0);
    if (ps && ps->defaultClass) rc = object() ? gP.addRebind(d->producer, f, server, ps->defaultClass->id) : 102;
  }
  fmDeleteFileSpec(f);
  return rc == 140 ? 0 : rc;
}

int baCompareByDate(incrDriver* d, baSpec* spec, fileSpec* dir, const char* localName, fioAttrib* local,
                    const DateTime* date) {
  // Decides from local facts alone, so there is no tree and nothing expires. An object goes if it
  // was written after the date or its class is in absolute mode; a write time equal to the date is
  // skipped. A result of 0 covers sent, skipped and filtered objects.
  const char dl = dir->delimiter ? dir->delimiter : '\\';
  const std::string lname = component(localName, dl);
  if (!passes(d, spec, lname.c_str())) return 0;
  mgmtClass* mc = classOf(d->session, *local);
  DateTime mod;
  fioGetAttribDate(local, &mod, FIO_DATE_WRITE);
  const bool send = absoluteMode(mc) || dateCompare(&mod, date) > 0;
  if (TRACE_ON(TR_INCR)) {
    char a[32], b[32], c[32], e[32];
    dateToText(date, a, b);
    dateToText(&mod, c, e);
    tracePrintf(ORVA_FILE, __LINE__, "Compare last incr %s %s vs. date of %s %s %s", a, b, c, e, lname.c_str());
    tracePrintf(ORVA_FILE, __LINE__, send ? " = send\n" : " = skip\n");
  }
  if (!send) return 0;
  fileSpec* f = objectSpec(d, spec, dir, lname.c_str());
  if (!f) return 102;
  int rc = baSendByKind(d, f, *local);
  fmDeleteFileSpec(f);
  return rc == 140 ? 0 : rc;
}

int baSelectObject(incrDriver* d, baSpec* spec, fileSpec* dir, const char* localName, fioAttrib* local) {
  const char dl = dir->delimiter ? dir->delimiter : '\\';
  const std::string lname = component(localName, dl);
  if (!passes(d, spec, lname.c_str())) return 0;
  const int cls = objClass(*local), type = objType(*local);
  fileSpec* f = objectSpec(d, spec, dir, lname.c_str());
  if (!f) return 102;
  const dirAttrRecord r = recordOf(*local);
  int rc = 0;
  // Only classes 8, 0x10 and 0x28 are sent, without type 6 and without bit 7. An object that fails
  // this test is passed over silently, apart from class 0x30 below.
  if ((cls == 8 || cls == 0x10 || cls == 0x28) && type != 6 && !bit7(*local)) {
    // Tells endSpec, through baDispatch, that the operand matched something.
    spec->touched = 1;
    if (spec->backupType == BA_ARCHIVE) {
      uint32_t kind;
      // For an archive the directory type is looked at before the class, and deleteFiles has no
      // effect on directories. For a backup, below, the class comes first: class 0x10 with type 2
      // is archived as ARCHDIR but backed up as CLASS10.
      if (type == 2) kind = TXN_OBJ_ARCHDIR;
      else if (spec->deleteFiles) kind = cls == 0x10 ? TXN_OBJ_ARCHCLASS10DEL : TXN_OBJ_ARCHDELETE;
      else kind = cls == 0x10 ? TXN_OBJ_ARCHCLASS10 : TXN_OBJ_ARCHFILE;
      rc = gP.addArchive(d->producer, kind, f, &r, spec->description);
    } else if (spec->backupType == BA_EXPIRE) {
      rc = gP.addBackup(d->producer, TXN_OBJ_EXPIRE, f, &r);
    } else {
      uint32_t kind = TXN_OBJ_FILE;
      if (cls == 0x10) kind = TXN_OBJ_CLASS10;
      else if (cls == 0x28) kind = TXN_OBJ_CLASS28;
      else if (type == 2) kind = TXN_OBJ_DIR;
      rc = gP.addBackup(d->producer, kind, f, &r);
    }
    // 814 is left out of the trace but is still returned and ends the run like any other failure.
    if (rc != 0 && rc != 140 && rc != 814)
      traceMsg(ORVA_FILE, __LINE__, 21965, spec->backupType == BA_ARCHIVE ? "Archive" : "Backup", rc);
  } else if (cls == 0x30) {
    // Class 0x30 cannot be sent and is reported as failed with 118. If the callback answers 140
    // the walk goes on, and any other answer is returned.
    int cb = report(d, ENG_STATUS_FAILED, f, nullptr, 118, local);
    rc = cb == 140 ? 0 : cb;
  }
  fmDeleteFileSpec(f);
  return rc == 140 ? 0 : rc;
}

int baProcessEntries(incrDriver* d, baSpec* spec, fileSpec* dir, int kind, fioDirList* list, const DateTime* date,
                     int mode) {
  // Runs one listing through the chosen mode: 0 merges it with the tree, 1 goes by date and 2 is
  // selective. In mode 0 the caller must have set the tree's cursors to this directory, because
  // dirtreeNext just continues from there. Kind 1 stands for directories and 2 for files.
  fioDirEntry* e = list ? list->head : nullptr;
  dirAttrRecord server;
  const char* sname = mode == 0 ? dirtreeNext(d->tree, kind, &server) : nullptr;
  while (e || sname) {
    int rc = 0;
    if (mode == 0) {
      int advance = 0;
      const char dl = dir->delimiter ? dir->delimiter : '\\';
      // A side that has run out counts as behind the other, so the remaining entries come out as
      // all new or all gone.
      const int order = e && sname ? icmp(component(e->name, dl).c_str(), sname) : e ? -1 : 1;
      if (e && (e->flags & FIO_ENTRY_UNREADABLE) && order <= 0) {
        // Listed but not readable (in use, refused, gone while measured):
        // neither sent nor taken for deleted.
        advance = order == 0 ? 1 : 2;
      } else {
        rc = baCompareIncremental(d, spec, dir, kind, e ? e->name : nullptr, e ? &e->attr : nullptr, sname,
                                  &server, &advance);
      }
      // With A and C on disk and B and C on the server, A gives 2, B gives 0 and C gives 1. The
      // local entry moves on for 1 and 2, the server entry for 0 and 1.
      if (advance != 0) {
        int cb = processed(d, dir, e ? e->name : nullptr, e ? &e->attr : nullptr);
        // A failure of the comparison itself outranks the callback's answer, which is only taken
        // when there was no failure.
        if (rc == 0 && cb != 140) rc = cb;
        e = e->next;
      } else {
        // The deleted object is reported from the server's record. This has to happen before
        // dirtreeNext below fills that record with the next one.
        int cb = processed(d, dir, sname, &server.attrib);
        if (rc == 0 && cb != 140) rc = cb;
      }
      if (advance != 2) sname = dirtreeNext(d->tree, kind, &server);
    } else {
      if (!e) break;
      if (!(e->flags & FIO_ENTRY_UNREADABLE))
        rc = mode == 1 ? baCompareByDate(d, spec, dir, e->name, &e->attr, date)
                       : baSelectObject(d, spec, dir, e->name, &e->attr);
      int cb = processed(d, dir, e->name, &e->attr);
      if (rc == 0 && cb != 140) rc = cb;
      e = e->next;
    }
    // The first failure, or an answer other than 140 from the callback, ends the directory and
    // with it the walk.
    if (rc != 0) return rc;
  }
  return 0;
}

// ==== the local walk ====

namespace {

// Owns the two memory pools of one directory level and destroys them on each way out of walkLevel.
// Lists and specs taken from them must not be used after that level has returned.
struct WalkPools {
  int a = MEMPOOL_INVALID, b = MEMPOOL_INVALID;
  ~WalkPools() {
    if (a != MEMPOOL_INVALID) mpDestroy(a);
    if (b != MEMPOOL_INVALID) mpDestroy(b);
  }
};

// Drops what is not backed up, reporting each dropped object as processed.
int dropUnwanted(incrDriver* d, fileSpec* dir, fioDirList* list, bool dirs) {
  // Walks by the address of the link, so the first entry is removed in the same way as a later
  // one. Directories stay if they are class 8 with bit 6 set, files if they are type 1 with a
  // nonzero verdict. In an incremental a dropped file is missing from the merge, so its server
  // copy is treated as gone and expires.
  fioDirEntry** link = &list->head;
  fioDirEntry* prev = nullptr;
  while (*link) {
    fioDirEntry* e = *link;
    // An unreadable entry stays so that its server copy is not expired.
    const bool keep = (e->flags & FIO_ENTRY_UNREADABLE) ||
                      (dirs ? (objClass(e->attr) == 8 && bit6(e->attr))
                            : (objType(e->attr) == 1 && binding(e->attr) != 0));
    if (keep) {
      prev = e;
      link = &e->next;
      continue;
    }
    *link = e->next;
    --list->count;
    // When the last entry goes, the tail moves back to the last one kept, or to null when none is
    // left.
    if (list->tail == e) list->tail = prev;
    int cb = processed(d, dir, e->name, &e->attr);
    if (cb != 140) return cb;
  }
  return 0;
}

// The server's subdirectories and files of a directory ("" the root) are
// next in the tree.
void treeCurrent(dirTree* t, const std::string& here) {
  if (here.empty()) {
    t->dirCursor = t->root ? t->root->child : nullptr;
    t->fileCursor = t->root ? t->root->files : nullptr;
  } else if (dirtreeSetCurrent(t, here.c_str()) != 1) {
    // The server knows no such directory. The cursors are cleared, or the entries of the directory
    // visited before would be merged into this one and expired.
    t->dirCursor = nullptr;
    t->fileCursor = nullptr;
  }
}

// Codes with which a listing says that the directory is no longer there or cannot be named.
// walkLevel then returns 0 and leaves the directory's contents alone, on both sides.
bool vanished(int rc) { return rc == 104 || rc == 106 || rc == RC_FIO_NAME_LONG; }

}  // namespace

static int walk(incrDriver* d, baSpec* spec, fileSpec* dir, const DateTime* date, bool selective, int scanKind);

// One directory level: dir names the directory (hl) and the name pattern
// (ll).
static int walkLevel(incrDriver* d, baSpec* spec, fileSpec* dir, const DateTime* date, bool selective,
                     int scanKind) {
  WalkPools pools;
  pools.a = mpCreate(32);
  pools.b = mpCreate(32);
  if (pools.a == MEMPOOL_INVALID || pools.b == MEMPOOL_INVALID) return 102;
  fileSpec* list = fmCopyFileSpecToPool(pools.a, dir);
  if (!list) return 102;
  const char dl = list->delimiter ? list->delimiter : '\\';
  const std::string sep(1, dl);
  // For a wildcard incremental all names are listed and the pattern is applied during the merge. A
  // local list narrowed beforehand would have to agree exactly with the filter on the server
  // names, or files would look deleted.
  if (spec->wildcard && !selective) fmSetLl(list, (sep + "*").c_str());
  void* ie = policy(d->session);
  fioDirList dirs{}, files{};
  int rc;
  // With subdirectories below a partial operand two listings are needed: the files follow the
  // operand's pattern, but the directories must all be found so that the walk can descend. For
  // \DATA\*.TXT a directory \DATA\SUB does not match the pattern and would otherwise be missed.
  if (spec->subdir && !spec->wholeFs) {
    rc = fioGetDirList(ie, pools.a, pools.b, list, nullptr, &files, scanKind, 0, 1, 1, 0);
    if (rc == 0) {
      fileSpec* all = fmCopyFileSpecToPool(pools.a, dir);
      if (!all) return 102;
      fmSetLl(all, (sep + "*").c_str());
      rc = fioGetDirList(ie, pools.a, pools.b, all, &dirs, nullptr, scanKind, 1, 1, 1, 0);
    }
  } else {
    fmSetLl(list, (sep + "*").c_str());
    rc = fioGetDirList(ie, pools.a, pools.b, list, &dirs, &files, scanKind, 1, 1, 1, 0);
  }
  if (vanished(rc)) return 0;
  if (rc != 0) {
    logMsgNum(21808, rc, dir->fs, dir->hl, dir->ll ? dir->ll : "");
    return rc;
  }
  // Filtering comes before any processing, so the descent below also skips the directories dropped
  // here.
  rc = dropUnwanted(d, dir, &dirs, true);
  if (rc == 0) rc = dropUnwanted(d, dir, &files, false);
  if (rc != 0) return rc;

  // The directory's own path, for the tree and for the level below.
  std::string here = std::string(dir->hl);
  // The root is kept as an empty path, so that adding a separator and a name gives \NAME and not
  // two separators in a row.
  if (here == sep) here.clear();
  if (!spec->filesOnly) {
    if (selective) {
      rc = baProcessEntries(d, spec, dir, 1, &dirs, nullptr, 2);
    } else if (date) {
      rc = baProcessEntries(d, spec, dir, 1, &dirs, date, 1);
    } else {
      treeCurrent(d->tree, here);
      rc = baProcessEntries(d, spec, dir, 1, &dirs, nullptr, 0);
    }
    if (rc != 0) return rc;
  }
  if (!spec->dirsOnly) {
    if (selective) {
      rc = baProcessEntries(d, spec, dir, 2, &files, nullptr, 2);
    } else if (date) {
      rc = baProcessEntries(d, spec, dir, 2, &files, date, 1);
    } else {
      if (spec->treeMode == 2) {
        // A copy, since the flags are narrowed to this one directory and FillDirTree may write to
        // the spec. The caller's spec must stay as it is for the directories still to come.
        baSpec one = *spec;
        fileSpec* q = fmCopyFileSpecToPool(pools.a, dir);
        if (!q) return 102;
        fmSetLl(q, (sep + "*").c_str());
        one.fileSpec = q;
        one.wholeFs = 0;
        one.wildcard = 0;
        one.subdir = 0;
        // The files loaded for this directory go into this level's pool and are released with it,
        // so memory does not grow with the size of the file space. The former pool is set back
        // even when the load fails.
        int old = dirtreeSetEntryPool(d->tree, pools.b);
        // The lock is held only for the query and is given back before objects are added.
        rc = lock(d);
        if (rc == 0) {
          rc = fillWithRestart(d, 1, &one);
          unlock(d);
        }
        dirtreeSetEntryPool(d->tree, old);
        if (rc != 0) return rc;
      }
      // The cursors are set again because the directory pass has moved them and the files were
      // loaded only just now.
      treeCurrent(d->tree, here);
      rc = baProcessEntries(d, spec, dir, 2, &files, nullptr, 0);
    }
    if (rc != 0) return rc;
  }
  if (!spec->subdir) return 0;
  // Descends after the directory's own objects have been handled. The list lives in this level's
  // pools, which therefore stay alive during the whole recursion below.
  for (fioDirEntry* e = dirs.head; e; e = e->next) {
    if (e->flags & FIO_ENTRY_UNREADABLE) continue;
    // Reparse points and DFS roots were handled as objects above but are not entered, which also
    // keeps a link to a parent from sending the walk round in circles.
    if (fioGetReparseTag(&e->attr) || fioAttribIsDfsRoot(&e->attr)) continue;
    std::string hl = here + sep + e->name;
    // The length counts the file space name and the new directory path, without the file names in
    // it. Going over the limit is logged and ends the walk with 128.
    if (hl.size() + std::strlen(dir->fs) > kMaxPath) {
      logMsgNum(21808, 128, dir->fs, hl.c_str(), "");
      return 128;
    }
    // A copy of the present spec with a new directory part, so the name pattern of the operand
    // applies on the next level as well.
    fileSpec* sub = fmDupFileSpec(dir);
    if (!sub) return 102;
    fmSetHl(sub, hl.c_str());
    rc = walk(d, spec, sub, date, selective, scanKind);
    fmDeleteFileSpec(sub);
    if (rc != 0) return rc;
  }
  return 0;
}

static int walk(incrDriver* d, baSpec* spec, fileSpec* dir, const DateTime* date, bool selective, int scanKind) {
  return walkLevel(d, spec, dir, date, selective, scanKind);
}

// ==== the file space's root ====

int baBackupFsRoot(incrDriver* d, baSpec* spec, const DateTime* date) {
  fileSpec* f = fmDupFileSpec(spec->fileSpec);
  if (!f) return 102;
  // For these two file space types no root object is sent, and the answer is plain success.
  if (f->tsaType == 7 || f->tsaType == 8) {
    fmDeleteFileSpec(f);
    return 0;
  }
  const char dl = f->delimiter ? f->delimiter : '\\';
  // The root is named by an empty high-level name and the separator as low-level name, the form in
  // which objects directly in the root are named too.
  fmSetHl(f, "");
  fmSetLl(f, std::string(1, dl).c_str());
  fmSetObjClass(f, 7);
  fioAttrib a;
  std::memset(&a, 0, sizeof a);
  int rc = fioGetAttrib(f, &a, 0);
  if (rc == 104 || rc == 106) {
    fmDeleteFileSpec(f);
    return 0;
  }
  if (rc == 0) {
    // Bound with operation kind 3 for an archive and 1 otherwise, as in bindListed.
    psqBindDefaultMCFile(policy(d->session), &a, spec->backupType == BA_ARCHIVE ? 3 : 1);
    // A directory's binding, as the walk gives the directories it lists: a
    // selective or archive transaction refuses an object bound to nothing.
    a.flags = (a.flags & ~7u) | (uint32_t)BIND_VERDICT_DIR;
    processed(d, f, nullptr, &a);
    const dirAttrRecord r = recordOf(a);
    if (spec->backupType == BA_INCREMENTAL) {
      dirAttrRecord server;
      dirtreeSetCurrent(d->tree, nullptr);
      const char* root = dirtreeNext(d->tree, 1, &server);
      // The tree can have a root node just to hang other directories on. Only the flag tells that
      // the server really listed the root and that its attributes can be compared.
      const bool known = root && (d->tree->root->flags & DIRNODE_HAS_ATTRIBUTES);
      if (!known || fioCmpAttribs(&d->tree->root->attributes.attrib, &a) != 0) {
        if (known && twoNameForms(spec->fileSpec) && spec->fileSpec->nameForm == 1) {
          // The root stored under the other name form goes first.
          fileSpec* other = fmDupFileSpec(f);
          rc = other ? 0 : 102;
          if (other) {
            other->nameForm = 2;
            rc = baExpireObject(d, other, &d->tree->root->attributes);
            fmDeleteFileSpec(other);
          }
          if (rc == 140) rc = 0;
        }
        // An incremental sends the root only if the server does not have it or its attributes
        // differ, and only after the expire above has gone well.
        if (rc == 0) rc = gP.addBackup(d->producer, TXN_OBJ_DIR, f, &r);
      }
    } else if (spec->backupType == BA_INCR_BY_DATE) {
      DateTime mod;
      fioGetAttribDate(&a, &mod, FIO_DATE_WRITE);
      // Without a date the root is sent regardless; otherwise only if it was written after the
      // date.
      if (!date || dateCompare(&mod, date) > 0) rc = gP.addBackup(d->producer, TXN_OBJ_DIR, f, &r);
    } else if (spec->backupType == BA_ARCHIVE) {
      sess* s = d->session;
      // The query answers 0 whether or not it found one: the record says.
      fioAttrib found;
      // Zeroed so that a query which finds nothing leaves an all-zero record. That is compared
      // with an equally empty one below, and the root is archived only if none is stored yet under
      // this description.
      std::memset(&found, 0, sizeof found);
      int q = QueryNewestVersion(s, QRY_KIND_ARCHIVE, f, 1, s->sessGetStr(s, SA_NODENAME), ownerFor(s, 2), 0,
                                 nullptr, &found, spec->description);
      static const fioAttrib none{};
      if (q == 0 && std::memcmp(&found, &none, sizeof found) == 0)
        rc = gP.addArchive(d->producer, TXN_OBJ_ARCHDIR, f, &r, spec->description);
      else if (q != 0)
        rc = q;
    } else {
      rc = gP.addBackup(d->producer, TXN_OBJ_DIR, f, &r);
    }
  }
  fmDeleteFileSpec(f);
  return rc == 140 ? 0 : rc;
}

// The schema object of a "DIRECTORY:" file space.
int baBackupSchema(incrDriver* d, baSpec* spec) {
  // Other file space types have no such object and succeed at once. When it exists it is sent
  // without a comparison with the server or the date, and when it does not the answer is 0 as
  // well.
  if (spec->fileSpec->tsaType != FM_TSA_DIRECTORY) return 0;
  fileSpec* f = fmDupFileSpec(spec->fileSpec);
  if (!f) return 102;
  const char dl = f->delimiter ? f->delimiter : '\\';
  fmSetHl(f, "");
  fmSetLl(f, (std::string(1, dl) + ".Schema").c_str());
  fmSetObjClass(f, 10);
  fioAttrib a;
  std::memset(&a, 0, sizeof a);
  int rc = fioGetAttrib(f, &a, 0);
  if (rc == 0) {
    const bool archive = spec->backupType == BA_ARCHIVE;
    psqBindDefaultMCFile(policy(d->session), &a, archive ? 3 : 1);
    processed(d, f, nullptr, &a);
    const dirAttrRecord r = recordOf(a);
    if (archive) rc = gP.addArchive(d->producer, TXN_OBJ_ARCHDIR, f, &r, spec->description);
    else if (spec->backupType <= BA_SELECTIVE) rc = gP.addBackup(d->producer, TXN_OBJ_DIR, f, &r);
  } else if (rc == 104 || rc == 106) {
    rc = 0;
  }
  fmDeleteFileSpec(f);
  return rc == 140 ? 0 : rc;
}

// ==== the processing of the backup types ====

// The operand's own directory (its contents are the operand): when the
// disk no longer has it but the server does, the directory goes from the
// server with everything below it and nothing is left to walk (*gone).
// The caller's session lock is given back (release) before the objects
// are added: a full transaction queue must not wait on a lock its consumer
// needs.
static int baProcessOperandDir(incrDriver* d, baSpec* spec, bool* gone, const std::function<void()>& release) {
  *gone = false;
  fileSpec* fs = spec->fileSpec;
  const char dl = fs->delimiter ? fs->delimiter : '\\';
  const std::string hl = fs->hl ? fs->hl : "";
  const size_t cut = hl.find_last_of(dl);
  // The operand's path is split at its last separator: \DATA\OLD gives \DATA and \OLD, and \OLD
  // gives an empty name and \OLD. The root itself is shorter than two characters and has no parent
  // to look in, so there is nothing to check.
  if (hl.size() < 2 || cut == std::string::npos) return 0;
  fileSpec* dir = fmDupFileSpec(fs);
  if (!dir) return 102;
  auto out = [&](int rc) {
    fmDeleteFileSpec(dir);
    return rc;
  };
  if (fmSetHl(dir, hl.substr(0, cut).c_str()) != 0 || fmSetLl(dir, hl.substr(cut).c_str()) != 0) return out(102);
  fioAttrib local;
  std::memset(&local, 0, sizeof local);
  // Only a clear "file not found" counts as deleted. Any other failure could be a passing one, and
  // acting on it would expire a tree that still exists.
  if (fioGetAttrib(dir, &local, 0) != RC_FIO_FILE_NOT_FOUND) return out(0);  // there, or not readable
  fileSpec* asked = fmDupFileSpec(dir);
  if (!asked) return out(102);
  sess* s = d->session;
  fioAttrib found;
  std::memset(&found, 0, sizeof found);
  sAttr facts{};
  int rc = QueryNewestVersion(s, QRY_KIND_BACKUP, asked, BACKQRY_ACTIVE, s->sessGetStr(s, SA_NODENAME), "*",
                              FIO_KIND_DIR, &facts, &found, nullptr);
  fmDeleteFileSpec(asked);
  static const fioAttrib none{};
  // An all-zero record means that the server does not know the directory either. *gone stays
  // false, and the caller goes on with its normal walk.
  if (rc != 0 || std::memcmp(&found, &none, sizeof found) == 0) return out(rc);
  // Needs the caller's lock, so it runs before release(). The tree tells which directories lie
  // below the vanished one.
  rc = fillWithRestart(d, 2, spec);
  if (rc != 0) return out(rc);
  const dirAttrRecord server = recordOf(found);
  release();
  ExpireCtx c{d};
  rc = spec->treeMode == 1 ? forEachUnder(d->tree, dir, expireVisit, &c)
                           : forEachUnder(d->tree, dir, expireDirVisit, &c);
  // The operand's directory goes after everything below it. In mode 2 its files are not in the
  // tree and are found by a query.
  if (rc == 0) rc = spec->treeMode == 1 ? baExpireObject(d, dir, &server) : baExpireDirByQuery(d, dir, &server);
  if (rc == 140) rc = 0;
  // Set only after full success. The caller then flushes, while any error makes it abandon the
  // transaction.
  if (rc == 0) *gone = true;
  return out(rc);
}

int baIncremental(incrDriver* d, baSpec* spec, const DateTime* date) {
  // The order of the steps counts: open the transaction, build the tree, load the directories,
  // handle the root, load the files in mode 1, give back the lock, then walk. A null date means a
  // full comparison with the server; with a date the tree stays empty.
  int rc = lock(d);
  if (rc != 0) return rc;
  bool locked = true;
  // May be called again without harm, because the flag keeps the lock from being given back twice.
  // It is also handed to baProcessOperandDir, which has to release at a point of its own.
  auto release = [&] {
    if (locked) unlock(d);
    locked = false;
  };
  spec->touched = 1;
  gP.setKind(d->producer, TXN_KIND_INCREMENTAL);
  rc = gP.txnNew(d->producer);
  if (rc != 0) {
    release();
    return rc;
  }
  fileSpec* fs = spec->fileSpec;
  optionBlock* ob = optGetCurrentOptionBlock();
  // Only for a whole file space on the system drive, and only with the option set. A failure of
  // this step, other than the hook not being installed, ends the backup before any file is looked
  // at.
  if (spec->wholeFs && ob && ob->bBackupReg && fs->driveLetter && isSystemDrive(fs->driveLetter)) {
    engSysObjStatus st{7, 32, fs->fs, fs->hl, fs->ll, 0, 0};
    if (d->callback) d->callback(ENG_STATUS_SYSOBJ, &st, d->tasklet);
    rc = gSysObj.step(BA_SYSOBJ_SYSDRIVE, d->session, d->callback, d->tasklet, spec);
    // Without the staging unit the drive's files are still backed up.
    if (rc == BA_RC_NOT_BUILT) {
      TRACE(TR_GENERAL, "baIncremental: registry staging is not built; the drive goes without it\n");
      rc = 0;
    }
    if (rc != 0) {
      engSysObjStatus failed{6, 32, fs->fs, fs->hl, fs->ll, 0, rc};
      if (d->callback) d->callback(ENG_STATUS_SYSOBJ, &failed, d->tasklet);
      release();
      return rc;
    }
  }
  d->tree = dirtreeCreate(fs->fsID, fs->fs);
  if (!d->tree) {
    release();
    return 102;
  }
  // By date nothing is compared with the server, so nothing is expired.
  if (!date && spec->dirContents && !spec->wholeFs && !spec->filesOnly && !spec->noHl) {
    bool gone = false;
    rc = baProcessOperandDir(d, spec, &gone, release);
    if (rc != 0 || gone) {
      // Has no effect if baProcessOperandDir released the lock already. When the operand is gone
      // its expirations are flushed and the walk is left out.
      release();
      if (rc != 0) gP.abandon(d->producer);
      else rc = gP.flush(d->producer);
      dirtreeDestroy(d->tree);
      d->tree = nullptr;
      return rc;
    }
  }
  gP.setV2Archive(d->producer, spec->v2Archive);
  if (!spec->wholeFs) {
    // ensureParents runs without the lock and the lock is taken again afterwards. If either step
    // fails, locked stays false and the release further down does nothing.
    release();
    rc = gP.ensureParents(d->producer, d->session, fs, QRY_KIND_BACKUP, nullptr);
    if (rc == 0) rc = lock(d);
    if (rc == 0) locked = true;
    if (rc == 0) rc = baBuildPattern(d, fs->ll);
  }
  if (rc == 0 && !date) {
    rc = fillWithRestart(d, 2, spec);
    if (rc == 0 && (TRACE_ON(TR_DIROPS) || TRACE_ON(TR_DIRDETAIL))) {
      tracePrintf(ORVA_FILE, __LINE__, "\nBuilt the following directory tree...\n");
      dirtreeDump(d->tree);
    }
  }
  if (rc == 0 && spec->fsRoot) rc = baBackupFsRoot(d, spec, date);
  if (rc == 0 && spec->fsRoot) rc = baBackupSchema(d, spec);
  // The mode is read again here because loading the directories may have set it to 2.
  if (rc == 0 && !date && spec->treeMode == 1) {
    const bool mode4 = fs->nameMode == 4;
    // In name mode 4 the tree's lookup mode is 0 while the files are loaded and is set back to 1
    // before the comparison, whether or not the load succeeded.
    if (mode4) dirtreeSetLookupMode(d->tree, 0);
    rc = fillWithRestart(d, 1, spec);
    if (mode4) dirtreeSetLookupMode(d->tree, 1);
    if (rc == 102) {
      // Too large for memory: the files are asked for per directory.
      spec->treeMode = 2;
      rc = 0;
    }
  }
  // The walk must start without the lock, since walkLevel takes it itself for each directory query
  // and adds objects in between.
  release();
  if (rc == 0) {
    fileSpec* top = fmDupFileSpec(fs);
    if (!top) {
      rc = 102;
    } else {
      if (spec->wholeFs) {
        const char dl = top->delimiter ? top->delimiter : '\\';
        // A whole file space starts at the separator, whatever directory part the operand had.
        fmSetHl(top, std::string(1, dl).c_str());
      }
      rc = walk(d, spec, top, date, false, 0);
      fmDeleteFileSpec(top);
    }
  }
  if (rc != 0) gP.abandon(d->producer);
  else rc = gP.flush(d->producer);
  dirtreeDestroy(d->tree);
  d->tree = nullptr;
  return rc;
}

namespace {

// Binds a system object's file to its class by its full path (the walk's
// binding does the same for listed files).
void bindSysObjFile(incrDriver* d, fileSpec* fs, fioAttrib* a) {
  psqObj* o = policy(d->session);
  // Without a policy set the attributes stay unbound.
  if (!o) return;
  const char* path = fmGetFullPath(fs);
  bindRecord r{};
  psqBindMC(o, path ? path : "", &r, 1);
  a->mgmtClass = psqClassHandle(r.mgmtClass);
  a->mgmtClassId = r.classId;
  a->copyGroupId = r.copyGroupId;
  a->flags = (a->flags & ~7u) | (r.bindWord & 7u);
}

// The group leader's record: a system object's attributes, bound.
int sysObjLeader(incrDriver* d, baSpec* spec) {
  // A spec without a group, or without the group's file spec, needs no leader and succeeds with
  // its attributes untouched.
  if (!spec->sysObjGroup || !spec->sysObjFileSpec) return 0;
  fioAttrib a;
  int rc = fioInitSysObjAttrib(spec->sysObjFileSpec, &a);
  if (rc == 0) rc = fioGetSysObjExtAttrib(spec->sysObjFileSpec, &a);
  if (rc != 0) return rc;
  bindSysObjFile(d, spec->sysObjFileSpec, &a);
  // Kept in the spec because newSysObj receives its address; a local record would be gone once
  // this function returns.
  spec->sysObjAttributes = recordOf(a);
  return 0;
}

}  // namespace

// A new transaction that carries the spec's system-object fields.
static int sysObjTxnNew(incrDriver* d, baSpec* spec) {
  if (!spec->sysObjGroup) return gP.txnNew(d->producer);
  int rc = sysObjLeader(d, spec);
  if (rc != 0) return rc;
  // The four kind codes are packed into one word with the first in the lowest byte, so 1, 2, 3, 4
  // become 0x04030201. The casts come before the shifts, so the top byte is not shifted into a
  // sign bit.
  return gP.newSysObj(d->producer, (void*)(uintptr_t)spec->sysObjGroup, spec->sysObjFileSpec,
                      &spec->sysObjAttributes, (uint16_t)spec->sysObjGroupCount,
                      (uint32_t)spec->sysObjKinds[0] | ((uint32_t)spec->sysObjKinds[1] << 8) |
                          ((uint32_t)spec->sysObjKinds[2] << 16) | ((uint32_t)spec->sysObjKinds[3] << 24));
}

// One file of a system object: read, bound, reported and added as a file.
// A file that cannot be read is reported failed; the others still go.
static int sysObjAddFile(incrDriver* d, fileSpec* fs) {
  fioAttrib a;
  int rc = fioGetAttrib(fs, &a, 0);
  if (rc != 0) {
    TRACE(TR_GENERAL, "sysObjAddFile(): fioGetAttrib(%s%s%s) rc=%d\n", fs->fs, fs->hl, fs->ll, rc);
    // Only a cancel stops the object. Any other answer gives 0, and the caller goes on with its
    // next file.
    const int answer = report(d, ENG_STATUS_FAILED, fs, nullptr, rc, nullptr);
    return answer == ENG_CANCELLED ? ENG_CANCELLED : 0;
  }
  bindSysObjFile(d, fs, &a);
  if (processed(d, fs, nullptr, &a) == ENG_CANCELLED) return ENG_CANCELLED;
  dirAttrRecord r = recordOf(a);
  rc = gP.addBackup(d->producer, TXN_OBJ_FILE, fs, &r);
  return rc == ENG_GO_ON ? 0 : rc;
}

// The start both system-object backups share: the session lock, a
// selective transaction with the system-object fields.
static int sysObjStart(incrDriver* d, baSpec* spec) {
  int rc = lock(d);
  if (rc != 0) return rc;
  spec->touched = 1;
  // The transaction is opened first and then marked. The marks are set and the lock is given back
  // also when opening failed, so the caller just looks at the result.
  rc = sysObjTxnNew(d, spec);
  gP.setKind(d->producer, TXN_KIND_SELECTIVE);
  gP.setEnsureParents(d->producer, 0);
  unlock(d);
  return rc;
}

int baSingleSysObj(incrDriver* d, baSpec* spec) {
  int rc = sysObjStart(d, spec);
  if (rc == 0) {
    fileSpec* fs = spec->fileSpec;
    fioAttrib a;
    rc = fioGetAttrib(fs, &a, 0);
    // The object's data is its own stream, not a file of that name.
    if (rc == RC_FIO_FILE_NOT_FOUND || rc == RC_FIO_PATH_NOT_FOUND) rc = fioInitSysObjAttrib(fs, &a);
    // Adds the extended system-object attributes in both cases, whether the basic ones were read
    // from disk or made up above.
    if (rc == 0) rc = fioGetSysObjExtAttrib(fs, &a);
    if (rc == 0) {
      bindSysObjFile(d, fs, &a);
      if (processed(d, fs, nullptr, &a) == ENG_CANCELLED) rc = ENG_CANCELLED;
    }
    if (rc == 0) {
      dirAttrRecord r = recordOf(a);
      rc = gP.addBackup(d->producer, TXN_OBJ_FILE, fs, &r);
      if (rc == ENG_GO_ON) rc = 0;
    }
  }
  // Any failure, a cancel included, drops what has been added; only a complete object is flushed.
  if (rc != 0) gP.abandon(d->producer);
  else rc = gP.flush(d->producer);
  return rc;
}

int PrivPSObjEnumBack(incrDriver* d, baSpec* spec) {
  const int kind = spec->sysObjScanKind;
  // Checked before sysObjStart, so no transaction is opened when the enumeration cannot run.
  if (!gSysObj.beginScan || !gSysObj.nextScan || !gSysObj.endScan) return BA_RC_NOT_BUILT;
  int rc = sysObjStart(d, spec);
  void* scan = rc == 0 ? gSysObj.beginScan(kind) : nullptr;
  if (rc == 0 && !scan) rc = 102;
  if (rc == 0) {
    std::vector<char> path(kName + 1);
    const fileSpec* object = spec->fileSpec;
    while (rc == 0 && gSysObj.nextScan(scan, path.data(), (unsigned)path.size(), kind) == 1) {
      // An entry with an empty path names no file and is skipped. The scan itself ends when the
      // hook answers something other than 1.
      if (!path[0]) {
        TRACE(TR_GENERAL, "PrivPSObjEnumBack(): skipping sentinel scan entry\n");
        continue;
      }
      // Each path is parsed into a spec of its own, which is deleted once the file has been added.
      fileSpec* fs = ParseBackOperand(path.data());
      if (!fs) {
        rc = 102;
        break;
      }
      // Filed with the object: its file space and code.
      fmSetFsID(fs, object->fsID);
      fs->isSystemObject = object->isSystemObject;
      fmSetSysObjType(fs, object->sysObjType);
      rc = sysObjAddFile(d, fs);
      fmDeleteFileSpec(fs);
    }
    // Reached on errors and on a cancel as well, so a scan that was opened is also closed.
    gSysObj.endScan(scan, kind);
  }
  if (rc != 0) gP.abandon(d->producer);
  else rc = gP.flush(d->producer);
  return rc;
}

int baSelective(incrDriver* d, baSpec* spec) {
  // Refused before the lock is taken, so nothing has to be undone. A description with wildcards
  // would match other archives when it is used in a query.
  if (spec->backupType == BA_ARCHIVE && spec->description && std::strpbrk(spec->description, "*?")) return 924;
  int rc = lock(d);
  if (rc != 0) return rc;
  fileSpec* fs = spec->fileSpec;
  rc = sysObjTxnNew(d, spec);
  if (rc == 0) {
    gP.setV2Archive(d->producer, spec->v2Archive);
    rc = baBuildPattern(d, fs->ll);
  }
  const uint16_t kind = spec->backupType == BA_ARCHIVE ? TXN_KIND_ARCHIVE
                        : spec->backupType == BA_EXPIRE ? TXN_KIND_EXPIRE
                                                        : TXN_KIND_SELECTIVE;
  gP.setKind(d->producer, kind);
  // One name form only (the form word stays as it is).
  if (twoNameForms(fs)) fs->nameMode = spec->backupType == BA_ARCHIVE ? 1 : 3;
  gP.setEnsureParents(d->producer, spec->backupType == BA_ARCHIVE ? 1 : (int32_t)spec->ensureParents);
  if (rc == 0 && spec->fsRoot) rc = baBackupFsRoot(d, spec, nullptr);
  if (rc == 0 && spec->fsRoot) rc = baBackupSchema(d, spec);
  // The lock is given back whatever the result so far, since ensuring the parents and walking the
  // disk both go on without it.
  unlock(d);
  sess* s = d->session;
  if (rc == 0) {
    if (spec->backupType == BA_ARCHIVE) {
      // A version-2 archive on a server that supports archive updates needs no parent directories.
      // The same condition turns off directories in the walk below.
      if (!(spec->v2Archive && s->sessServerSupports(s, SRVCAP_ARCHIVE_UPDATE)))
        rc = gP.ensureParents(d->producer, s, fs, QRY_KIND_ARCHIVE, spec->description);
    } else {
      rc = gP.ensureParents(d->producer, s, fs, QRY_KIND_BACKUP, nullptr);
    }
  }
  if (rc == 0) {
    const int scanKind = spec->backupType == BA_ARCHIVE ? 3 : spec->backupType == BA_EXPIRE ? 12 : 0;
    const bool noDirs = spec->filesOnly || (spec->v2Archive && s->sessServerSupports(s, SRVCAP_ARCHIVE_UPDATE));
    const uint32_t filesOnly = spec->filesOnly;
    // walkLevel reads this field from the spec, so it is overridden for the walk and then set
    // back, which leaves the caller's value unchanged.
    spec->filesOnly = noDirs ? 1 : 0;
    fileSpec* top = fmDupFileSpec(fs);
    rc = top ? walk(d, spec, top, nullptr, true, scanKind) : 102;
    fmDeleteFileSpec(top);
    spec->filesOnly = filesOnly;
  }
  if (rc != 0) gP.abandon(d->producer);
  else rc = gP.flush(d->producer);
  return rc;
}

int baImgSelective(incrDriver* d, baSpec* spec) {
  TRACE(TR_ENTER, "=========> Entering baImgSelective()\n");
  // No walk takes place here that could set this field, so the image itself counts as the
  // operand's match.
  spec->touched = 1;
  int rc = gP.txnNew(d->producer);
  if (rc != 0) return rc;
  gP.setKind(d->producer, TXN_KIND_IMAGE);
  return gP.backImage(d->producer, TXN_OBJ_IMAGE);
}

int baImgIncrByDate(incrDriver* d, baSpec* spec) {
  // Chooses between two kinds of backup by the dates the server holds for the file space. An
  // earlier incremental is refused with 934, an earlier image leads to an incremental by that
  // image's date, and with neither a full image is made.
  sess* s = d->session;
  ctObject* table = ctSrvCreate(s->sessGetStr(s, SA_NODENAME));
  if (!table) return 102;
  // A consumer may share the session: every exchange under its lock.
  int rc = lock(d);
  if (rc != 0) {
    ctSrvDestroy(table);
    return rc;
  }
  rc = table->srv->ctSrvLoad ? table->srv->ctSrvLoad(s, table) : 0;
  unlock(d);
  DateTime incr{}, image{};
  if (rc == 0) {
    // A file space the server does not know leaves both dates zero and so ends in a full image.
    serverFsEntry* e = table->srv->ctSrvFind(table, spec->fileSpec->fsID, nullptr);
    if (e) {
      table->srv->ctSrvGetDate1(&incr, table, e);
      table->srv->ctSrvGetImageDate(&image, table, e);
    }
  }
  // The dates were copied into local variables, so the table can go before they are evaluated.
  ctSrvDestroy(table);
  if (rc != 0) return rc;
  const DateTime zero{};
  if (std::memcmp(&incr, &zero, sizeof zero) != 0) return 934;
  if (std::memcmp(&image, &zero, sizeof zero) != 0) {
    DateTime serverDate, gmt;
    rc = lock(d);
    if (rc != 0) return rc;
    rc = cuTimeQryResp(s, &serverDate, &gmt);
    unlock(d);
    if (rc != 0) return rc;
    // Set before baIncremental is called, because baBackupFsRoot reads the type from the spec and
    // must take its by-date branch.
    spec->backupType = BA_INCR_BY_DATE;
    rc = gP.restartFuncSpec(d->producer, spec->fileSpec, 1, 1, 0, (int)spec->imageMode, (int)spec->wholeFs);
    if (rc != 0) return rc;
    return baIncremental(d, spec, &image);
  }
  fmSetLl(spec->fileSpec, "");
  return baImgSelective(d, spec);
}

// ==== the two entry points ====

int baPrepareBackup(sess* s, baSpec* spec, FifoQueue* q, engStatusCallback cb, void* tasklet) {
  TRACE(TR_ENTER, "=========> Entering baPrepareBackup(),  objectType = %d\n", (int)spec->objectType);
  // Takes the lock straight from the operations table, as there is no driver here. From this point
  // all ways lead to the release below, since failures are only collected in rc.
  int rc = gP.lockSession(q, s);
  if (rc != 0) return rc;
  fileSpec* fs = spec->fileSpec;
  bool virtualFs = false;
  const uint32_t ot = spec->objectType;
  if (ot == 1 || ot == 2 || ot == 4) {
    if (fs->isUNC) rc = fmReparseUNC(fs);
  } else if ((ot == 8 || ot == 16 || ot == 1024) && spec->backupType == BA_IMAGE_NOFS) {
    // A volume without a file system: fixed capacity values, dated now.
    fsStatInfo info;
    std::memset(&info, 0, sizeof info);
    info.capacity = 3000000000ULL;
    info.occupancy = 3000000000ULL;
    std::snprintf(info.volumeLabel, sizeof info.volumeLabel, "%s", fs->volume ? fs->volume : "");
    // The query record only points to these buffers, so they have to live until fsPrepareVirtualFS
    // has returned.
    char type[CT_TYPE_SIZE] = {};
    uint8_t fsInfo[CT_FSINFO_SIZE] = {};
    fsQueryRecord query{};
    query.name = fs->fs;
    query.fsType = type;
    query.fsInfo = fsInfo;
    dateNow(&query.backupDate1);
    char name[FS_TEXT_SIZE] = {};
    rc = fsPrepareVirtualFS(s, spec->localFsTable, spec->serverFsTable, fs, name, fs->volume, &info, &query);
    virtualFs = true;
  } else if (ot >= 32 && ot <= 0x10000) {
    // System objects are set to a selective backup before the hook runs, since the hook is given
    // the spec as well.
    spec->backupType = BA_SELECTIVE;
    rc = gSysObj.step(BA_SYSOBJ_PREPARE, s, cb, tasklet, spec);
  }
  if (rc == 0 && !virtualFs) {
    char name[FS_TEXT_SIZE] = {};
    // A member of a system-object group is filed under the file space of the group's own spec, and
    // the id found there is copied back to the operand.
    fileSpec* target = spec->sysObjGroup && spec->sysObjFileSpec ? spec->sysObjFileSpec : fs;
    rc = fsPrepareFilespace(s, spec->localFsTable, spec->serverFsTable, target, name, nullptr);
    if (rc == 0 && target != fs) fmSetFsID(fs, target->fsID);
  }
  if (rc == 0 && spec->backupType == BA_INCREMENTAL && twoNameForms(fs) &&
      (!spec->wholeFs || spec->filesOnly || spec->dirsOnly)) {
    // Only a whole file space keeps both name forms in step; the form word
    // stays.
    fs->nameMode = 3;
  }
  if (rc == 0 && spec->backupType == BA_INCR_BY_DATE) {
    ctObject* t = spec->serverFsTable;
    serverFsEntry* e = t && t->srv ? t->srv->ctSrvFind(t, fs->fsID, nullptr) : nullptr;
    // Without a server entry there is no date to compare with, so the operand fails with 133
    // instead of sending everything.
    if (!e) rc = 133;
    else t->srv->ctSrvGetDate1(&spec->lastIncrDate, t, e);
  }
  s->sessLock(s, SESS_FREELOCK);
  // The tables are used only during preparation. The pointers are cleared so that the spec keeps
  // no reference to them; the date needed later has been copied into the spec above.
  spec->serverFsTable = nullptr;
  spec->localFsTable = nullptr;
  // A lost connection ends the backup as a failure: reported once, by the
  // command, rather than as one failed spec of a backup that succeeded.
  if (rc < 0) return rc;
  if (rc != 0 && rc != 140) {
    // The failure is reported here, and 140 then tells baProcessSpec that it has been reported. A
    // 140 that came from a step above counts as success and ends in 0.
    if (cb) {
      engStatusObject o;
      std::memset(&o, 0, sizeof o);
      o.fsPart = fs->fs;
      o.pathPart = fs->hl;
      o.namePart = fs->ll;
      o.rc = rc;
      cb(ENG_STATUS_FAILED, &o, tasklet);
    }
    return 140;
  }
  return 0;
}

// The operand's directory part arrives upper-cased from the parser; the
// objects under it are sent with case masks, so the directories take the
// case they have on disk (a component not found keeps what was typed).
static void baTakeDiskCase(fileSpec* fs) {
  if (!fs || !fs->hl || !*fs->hl || fmIsDirTypeName(fs) == 0) return;
  const char* dirPath = fmGetDirPath(fs);
  if (!dirPath) return;
  // Copied into strings, because the spec's own name is replaced at the end.
  const std::string dir = dirPath, hl = fs->hl;
  // The part before the directory name serves as the starting point on disk. With C:\DATA\OLD and
  // \DATA\OLD that is C:, and the parts \DATA and \OLD are looked up one after the other. If the
  // path does not end in the name, the spec is left as it is.
  if (hl.size() > dir.size() || dir.compare(dir.size() - hl.size(), hl.size(), hl) != 0) return;
  const char dl = fs->delimiter ? fs->delimiter : '\\';
  std::string path = dir.substr(0, dir.size() - hl.size()), out;
  size_t at = 0;
  while (at < hl.size()) {
    // The search starts one character on, past the delimiter that opens the present part.
    size_t next = hl.find(dl, at + 1);
    if (next == std::string::npos) next = hl.size();
    const std::string part = hl.substr(at, next - at);  // with its leading delimiter
    at = next;
    if (part.size() <= 1) {
      out += part;
      continue;
    }
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((path + part).c_str(), &fd);
    std::string name = part.substr(1);
    if (h != INVALID_HANDLE_VALUE) {
      // The name found replaces the typed one only if it belongs to a directory and differs in
      // case at most. The lookup also accepts short names, so PROGRA~1 can return Program Files,
      // and that must not rename the operand.
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && icmp(fd.cFileName, name.c_str()) == 0) name = fd.cFileName;
      FindClose(h);
    }
    // The path grows by the name just settled, so the next part is looked up inside this
    // directory.
    path += dl + name;
    out += dl + name;
  }
  if (out != hl) {
    TRACE(TR_GENERAL, "baTakeDiskCase: '%s' is '%s' on disk\n", fs->hl, out.c_str());
    fmSetHl(fs, out.c_str());
  }
}

int baDispatch(incrDriver* d, baSpec* spec) {
  // The function specification is opened first, the routine for the type runs, and endSpec closes
  // it. A failure before startFuncSpec has succeeded returns directly, as there is nothing to
  // close yet.
  sess* s = d->session;
  int rc = 0;
  if (spec->objectType >= 32 && spec->objectType <= 0x10000) {
    rc = lock(d);
    if (rc == 0) {
      rc = gSysObj.step(BA_SYSOBJ_BACKUP, s, d->callback, d->tasklet, spec);
      unlock(d);
    }
    if (rc != 0) {
      report(d, ENG_STATUS_FAILED, spec->fileSpec, nullptr, rc, nullptr);
      return rc;
    }
  }
  // Read after the system-object step, which is given the spec. From here on the copy decides,
  // even when baImgIncrByDate changes the type in the spec.
  const uint32_t t = spec->backupType;
  if (t == BA_INCREMENTAL || t == BA_INCR_BY_DATE || t == BA_SELECTIVE || t == BA_ARCHIVE)
    baTakeDiskCase(spec->fileSpec);
  rc = gP.startFuncSpec(d->producer, spec->fileSpec, t == 0 || t == 1, t == 1, t == 3 || t == 10,
                        (int)spec->imageMode, (int)spec->wholeFs);
  if (rc != 0) return rc;
  // Only an incremental of a whole file space, with or without a date, updates the file space on
  // the server before its objects are sent.
  if (spec->wholeFs && (t == 0 || t == 1)) {
    rc = lock(d);
    if (rc == 0) {
      rc = fsUpdateFilespace(s, spec->fileSpec->fsID, spec->fileSpec->fs, 8, nullptr);
      unlock(d);
    }
    if (rc != 0) return rc;
  }
  gP.setCompression(d->producer, spec->compression, (int)spec->compressAlways);
  switch (t) {
    case BA_INCREMENTAL: rc = baIncremental(d, spec, nullptr); break;
    case BA_INCR_BY_DATE: rc = baIncremental(d, spec, &spec->lastIncrDate); break;
    case BA_SELECTIVE:
    case BA_ARCHIVE:
    case BA_EXPIRE: rc = baSelective(d, spec); break;
    case BA_IMAGE:
    case BA_IMAGE_NOFS: rc = baImgSelective(d, spec); break;
    case BA_IMAGE_INCR_BY_DATE: rc = baImgIncrByDate(d, spec); break;
    case BA_SINGLE_SYSOBJ: rc = baSingleSysObj(d, spec); break;
    case BA_SYSOBJ_ENUM: rc = PrivPSObjEnumBack(d, spec); break;
    default: rc = 109; break;
  }
  if (rc != 0 && rc != 140 && d->producer && d->producer->funcSpec) {
    // The spec ended early: its last transaction must not mark the file
    // space as backed up, or the next incremental by date would trust it.
    txnFuncSpec* f = d->producer->funcSpec;
    psMutexLock(&f->mutex);
    // The first failure recorded is kept, so a code set earlier is not replaced by this later one.
    if (f->firstFailure == 0) f->firstFailure = rc;
    psMutexUnlock(&f->mutex);
  }
  // Runs after failed routines too, since the opened specification has to be closed. An error from
  // closing counts only if the routine itself succeeded.
  int end = gP.endSpec(d->producer, (int)spec->touched);
  if (rc == 0 && end != 0) rc = end;
  return rc;
}

int baProcessSpec(incrDriver* d, baSpec* spec) {
  // Preparation has to come first, because it settles the file space id, the name mode and the
  // last incremental date that baDispatch works with. The number 140 has two meanings here: from
  // the preparation it is a failure that has been reported, from the dispatch it means "go on" and
  // becomes 0.
  int rc = baPrepareBackup(d->session, spec, d->txnQueue, d->callback, d->tasklet);
  // A preparation failure was reported already; the spec goes no further,
  // and 140 tells the producer that its operand failed.
  if (rc == 140) return 140;
  if (rc != 0) return rc;
  rc = baDispatch(d, spec);
  return rc == 140 ? 0 : rc;
}
