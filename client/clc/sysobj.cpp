/*
 * Backs up and restores Windows system objects such as the registry, the event logs and the system
 * volume, each picked by a subcommand number. A row of kRows turns that number into an object
 * code, a display name and the backup spec's settings. Backup turns the command's operands into
 * one or more requests, queues them on a controller and then pumps it until it reports. Restore
 * checks the session and the support, fills a restore spec, and makes its request in two calls
 * with an optional version query between them. The outside steps go through the gOps table, which
 * bxcInstallSysObjOps can replace.
 */
#include "sysobj.h"
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <new>
#include "bacontrol.h"
#include "badriver.h"
#include "badrivers.h"
#include "bastatus.h"
#include "bxcparse.h"
#include "clcutil.h"
#include "ctobj.h"
#include "fioattr.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "nlcat.h"
#include "optblock.h"
#include "optvalues.h"
#include "rc.h"
#include "rsdrivers.h"
#include "rsstatus.h"
#include "osinfo.h"
#include "sess.h"
#include "sessctl.h"
#include "sysstate.h"
#include "taskstat.h"
#include "verbs_backup.h"
#include "verbs_query.h"
#include "verbs_txn.h"

namespace {

constexpr int kNotAvailable = 922;
constexpr int kNotValidHere = 4312;
constexpr int kAdLive = 4320;
constexpr int kCertLive = 4329;
constexpr int kNothingFound = 104;

// One bit for each kind of object. The same value goes to the support check, the backup spec's
// objectType and the restore spec's objectCode.
enum : uint32_t {
  kRegistry = 0x20, kEventLog = 0x40, kRsm = 0x80, kClusterDb = 0x100, kNtds = 0x200, kFrs = 0x1000,
  kSysvol = 0x2000, kSysFiles = 0x4000, kComplus = 0x8000, kCertSrv = 0x10000,
};

// One subcommand: its code, type-name message, the availability word it
// needs (-1 none), and the fields of its backup spec.
struct Row {
  uint32_t sub;
  uint32_t code;
  unsigned nameMsg;
  int availability;
  uint32_t backupType;
  // dirFlags is one value for three fields: the backup copies it to dirContents, wildcard and
  // subdir alike.
  uint32_t filesOnly, ensureParents, dirFlags;
};
constexpr Row kRows[] = {
    {23, kComplus, 13011, SYSOBJ_COMPLUS, 2, 1, 0, 0},   {24, kCertSrv, 13003, -1, 7, 1, 1, 0},
    {25, kEventLog, 13004, -1, 2, 1, 1, 0},              {26, kFrs, 13005, -1, 18, 1, 1, 0},
    {27, kClusterDb, 13010, SYSOBJ_CLUSTERDB, 2, 0, 0, 1}, {28, kSysFiles, 13012, -1, 18, 1, 1, 0},
    {29, kSysvol, 13007, SYSOBJ_SYSVOL, 2, 0, 0, 1},     {30, kNtds, 13006, -1, 7, 1, 1, 0},
    {31, kRegistry, 13008, -1, 2, 1, 1, 0},              {32, kRsm, 13009, SYSOBJ_RSM, 2, 0, 0, 0},
};

const Row* rowOf(uint32_t sub) {
  // Only the low byte picks the row: 0x11F gives 0x1F, which is 31, the registry. A number outside
  // the table gives null, which the callers must handle.
  const uint32_t low = sub & 0xFF;
  for (const Row& r : kRows)
    if (r.sub == low) return &r;
  return nullptr;
}

// ---- the steps outside this unit ----
int availableWord(uint32_t code) {
  // Goes from the object code back to its availability word. A code whose row has -1, or that has
  // no row, counts as available.
  for (const Row& r : kRows)
    if (r.code == code) return r.availability < 0 ? 1 : fioIsSysObjAvailable(r.availability);
  return 1;
}
int policyHasBackup(sess* s) { return bxcPolicyHasBackup(s) ? 1 : 0; }
int loadTable(sess* s, ctObject* t) { return t->srv->ctSrvLoad(s, t); }
int parseArgs(uint32_t code, char** operands, int count, rmRestoreSpec* r) {
  psRestoreRequest v{};
  v.objectCode = r->objectCode;
  v.srcSpec = r->srcSpec;
  v.sysObjQuery = r->sysObjQuery;
  v.defaultDestWord = 1;
  int rc = psParseSysObjRestoreArgs(code, operands, count, &v);
  // The parser may have set a destination even when it failed, so it is freed here whatever the
  // result; it is handed to the restore spec only after a clean parse.
  if (v.destSpec) {
    if (rc == 0) rc = rmSetRequestFileSpecs(r, nullptr, v.destSpec);
    fmDeleteFileSpec(v.destSpec);
  }
  r->regSelection = v.regSelection;
  r->regKeyMask = v.regKeyMask;
  r->eventLogMask = v.eventLogMask;
  const optionBlock* ob = optGetCurrentOptionBlock();
  r->activateKey = ob ? ob->bActivateKey : 0;
  return rc;
}
// Filled by position, so the order here must follow the member order of bxcSysObjOps.
constexpr bxcSysObjOps kDefaults = {availableWord,    psSysObjCheckSupported, checkSession,
                                    policyHasBackup,  loadTable,              rmRestoreRequest,
                                    BxcQuerySysObjVersion, parseArgs,         cgRestoreStatus};
bxcSysObjOps gOps = kDefaults;

// The result can be null when there is no current block, so callers test it before use.
optionBlock* optionsOf(sess* s) { return s ? s->sessGetOptionBlock(s) : optGetCurrentOptionBlock(); }
bool verbose(const optionBlock* ob) { return ob && ob->msgMode == 4; }

// Hands rc back unchanged, so that a caller can report and return in one statement.
int report(int rc, sess* s) {
  PROCESS_ERROR(rc, s, nullptr, nullptr, nullptr, nullptr);
  return rc;
}

void copyText(char* out, size_t size, const char* text) {
  // Cuts the text to size - 1 characters and takes null as empty. The size must be at least 1,
  // since size - 1 would wrap round at 0.
  const size_t n = strnlen(text ? text : "", size - 1);
  memcpy(out, text ? text : "", n);
  out[n] = '\0';
}

// The availability check both drivers make first: 0, or 922 after 13014.
int availabilityCheck(const Row* row, const char* name) {
  // An unknown subcommand passes here; the drivers turn it into 4312 further on.
  if (!row || row->availability < 0 || gOps.available(row->code)) return 0;
  nlFPrintMsg(stderr, 13014, name);
  return kNotAvailable;
}

// The spec goes to the controller with a file spec of its own: the
// controller frees what it was given, and several selections share one
// template.  The template stays the caller's.
int queueOne(DccBackupController* controller, sess* s, baSpec* spec, int* queued) {
  fileSpec* shared = spec->fileSpec;
  fileSpec* own = fmDupFileSpec(shared);
  if (!own) return RC_NO_MEMORY;
  spec->fileSpec = own;
  const int rc = controller->bacRequestHandler(s, spec);
  // The template goes back before rc is looked at, so the spec is fit for the next selection and
  // for an error message on both paths.
  spec->fileSpec = shared;
  if (rc != 0) {
    fmDeleteFileSpec(own);  // not queued: still ours
    return rc;
  }
  // Counts accepted requests only. The backup driver uses it to tell a command that failed
  // outright from one that failed part of the way.
  ++*queued;
  return 0;
}

bool is(const char* text, const char* keyword) { return text && strcasecmp(text, keyword) == 0; }

struct HiveMask {
  const char* hive;
  const char* subkey;
  uint32_t win9x, nt;  // 0: not on that platform
};
constexpr HiveMask kHives[] = {
    {"MACHINE", "CONFIG", 0x100, 0},         {"MACHINE", "ENUM", 0xC0, 0},
    {"MACHINE", "HARDWARE", 0x80, 0},        {"MACHINE", "NETWORK", 0x40, 0},
    {"MACHINE", "SECURITY", 0x20, 0x2000000}, {"MACHINE", "SOFTWARE", 0x10, 0x8000000},
    {"MACHINE", "SYSTEM", 0x8, 0x4000000},   {"MACHINE", "SAM", 0, 0x1000000},
    {"USER", ".DEFAULT", 0x4, 0x800000},     {"USER", "CURUSER", 0x2, 0x400000},
};

uint32_t hiveMask(const char* hive, const char* subkey, bool win9x) {
  // 0 stands for an unknown pair and also for a key the platform lacks: MACHINE SAM gives 0 on
  // Windows 9x and 0x1000000 on NT.
  for (const HiveMask& h : kHives)
    if (is(hive, h.hive) && is(subkey, h.subkey)) return win9x ? h.win9x : h.nt;
  return 0;
}

struct EventMask {
  const char* log;
  uint32_t mask;
};
constexpr EventMask kLogs[] = {{"APPLICATION", 0x8000000}, {"SECURITY", 0x4000000}, {"SYSTEM", 0x2000000}};
// The masks of kLogs joined: 0x8000000 + 0x4000000 + 0x2000000. A log added to that table has to
// be added here too.
constexpr uint32_t kAllLogs = 0xE000000;

// Null means that no event is written. Some objects log a failure but not a success; the
// registry's success has its own message in the backup driver.
const char* backupEvent(uint32_t code, bool ok) {
  switch (code) {
    case kComplus: return ok ? nullptr : "COMPlus database backup failed.";
    case kFrs: return ok ? "FRS successfully backed up." : "FRS backup failed.";
    case kClusterDb: return ok ? nullptr : "MSCS Cluster database backup failed.";
    case kSysvol: return ok ? "System Volume successfully backed up." : "System Volume backup failed.";
    case kNtds: return ok ? nullptr : "NTDS backup failed.";
    case kRsm: return ok ? "RSM database successfully backed up." : "RSM database backup failed.";
    default: return nullptr;
  }
}

}  // namespace

void bxcInstallSysObjOps(const bxcSysObjOps* ops) {
  // Each call starts again from the defaults, so replacements do not add up over calls, and a null
  // table restores them all.
  gOps = kDefaults;
  if (!ops) return;
// A null member keeps its default, so a caller can replace a single step.
#define TAKE(f) \
  if (ops->f) gOps.f = ops->f;
  TAKE(available)
  TAKE(supported)
  TAKE(checkSession)
  TAKE(hasBackupCopyGroup)
  TAKE(loadServerTable)
  TAKE(restoreRequest)
  TAKE(queryVersion)
  TAKE(parseRestoreArgs)
  TAKE(statusCallback)
#undef TAKE
}

uint32_t BxcSysObjCode(uint32_t subCode) {
  const Row* r = rowOf(subCode);
  // No row has the code 0, so 0 can mark an unknown subcommand.
  return r ? r->code : 0;
}

// An unknown subcommand still fills the buffer, with the text of message 13013; only the result 0
// tells it apart.
int BxcSysObjTypeName(char* buffer, size_t size, uint32_t subCode) {
  if (!buffer || size == 0) return 0;
  const Row* r = rowOf(subCode);
  char text[NL_OUTBUF_SIZE];
  text[0] = '\0';
  nlSPrintMsg(text, r ? r->nameMsg : 13013);
  // The name goes inside other messages: without its own number.
  const char* name = text;
  // In a text like "VQS1234I Name" the blank is at index 8, so the name starts at index 9. A text
  // of any other shape is kept whole.
  if (strncmp(text, "VQS", 3) == 0 && strlen(text) >= 9 && text[8] == ' ') name = text + 9;
  copyText(buffer, size, name);
  return r ? 1 : 0;
}

void BxcLogSysObjEvent(const char* text, int kind) {
  if (!text || !psIsWinNT()) return;
  // Kind 2 is what the backup driver passes for a failure; any other kind is logged as 4.
  psLogEventText(kind == 2 ? 6 : 4, text);  // checks EVENTLOGGING itself; failures ignored
}

// ---- the operands ----

int BxcRegistryOperands(char** operands, int count, baSpec* spec, sess* s, DccBackupController* controller,
                        int* queued) {
  const bool win9x = psIsWin9x() != 0;
  // These are the platform's columns of kHives joined: 0x1FE (510) on Windows 9x, 0xFC00000 on NT.
  // A new hive row means a change here as well.
  const uint32_t all = win9x ? 510 : 0xFC00000;
  spec->name1[0] = spec->name2[0] = '\0';
  if (count <= 0 || !operands) {
    spec->registryKind = 3;
    spec->registryMask = all;
    return queueOne(controller, s, spec, queued);
  }
  copyText(spec->name1, sizeof spec->name1, operands[0]);
  if (is(operands[0], "ENTIRE")) {
    // ENTIRE must stand alone; it selects the same as giving no operands.
    if (count > 1) return 4303;
    spec->registryKind = 3;
    spec->registryMask = all;
    return queueOne(controller, s, spec, queued);
  }
  const bool machine = is(operands[0], "MACHINE");
  if (!machine && !is(operands[0], "USER")) return 4300;
  if (count < 2) return 4305;
  // Each key becomes a request of its own, and those already queued stay queued when a later one
  // is bad. On NT, MACHINE SOFTWARE FOO queues 0x8000000 and then returns 4301 with one more in
  // *queued.
  for (int i = 1; i < count; ++i) {
    // Copied before the check, so that the spec given to the error message holds the refused key.
    copyText(spec->name2, sizeof spec->name2, operands[i]);
    const uint32_t mask = hiveMask(operands[0], operands[i], win9x);
    if (mask == 0) return 4301;
    spec->registryKind = machine ? 1 : 2;
    spec->registryMask = mask;
    const int rc = queueOne(controller, s, spec, queued);
    if (rc != 0) return rc;
  }
  return 0;
}

int BxcEventLogOperands(char** operands, int count, baSpec* spec, sess* s, DccBackupController* controller,
                        int* queued) {
  if (psIsWin9x()) return 4314;
  // ENTIRE counts only as the first operand: SYSTEM ENTIRE queues the system log and then returns
  // 4307.
  if (count <= 0 || !operands || is(operands[0], "ENTIRE")) {
    if (count > 1) return 4308;
    spec->eventLogMask = kAllLogs;
    return queueOne(controller, s, spec, queued);
  }
  for (int i = 0; i < count; ++i) {
    uint32_t mask = 0;
    for (const EventMask& l : kLogs)
      if (is(operands[i], l.log)) mask = l.mask;
    if (mask == 0) return 4307;
    spec->eventLogMask = mask;
    const int rc = queueOne(controller, s, spec, queued);
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- BACKUP ----

int BxcSelSystemObject(sess* s, uint32_t subCode) {
  const Row* row = rowOf(subCode);
  char name[NL_OUTBUF_SIZE];
  BxcSysObjTypeName(name, sizeof name, subCode);
  int rc = availabilityCheck(row, name);
  if (rc != 0) return rc;
  const optionBlock* ob = optionsOf(s);
  if (verbose(ob)) nlPrintMsg(1910, name);
  rc = gOps.checkSession(s, 1);
  if (rc != 0) return report(rc, s);
  const uint32_t code = row ? row->code : 0;
  // Here any nonzero answer refuses, for every object. The restore reads the same check
  // differently for two of them.
  rc = gOps.supported(code, s);
  if (rc != 0) return report(rc, s);
  if (!gOps.hasBackupCopyGroup(s)) {
    nlFPrintMsg(stderr, 1263);
    return -1;
  }
  BxcBackupWork w;
  rc = bxcBackupSetUp(w, s, 0, false);
  if (rc != 0) return rc;
  fileSpec* fs = fmNewFileSpec("", "", "");
  fileSpec* sysFs = fmNewFileSpec("", "", "");
  baSpec spec;
  auto freeSpecs = [&] {
    fmDeleteFileSpec(fs);
    fmDeleteFileSpec(sysFs);
  };
  if (!fs || !sysFs) {
    w.release();
    freeSpecs();
    return report(RC_NO_MEMORY, s);
  }
  baInitBackupSpec(&spec, fs, BA_SELECTIVE);
  spec.objectType = code;
  spec.dirsOnly = 0;
  spec.fsRoot = 0;
  spec.wholeFs = 0;
  spec.treeMode = 2;
  spec.serverFsTable = w.server;
  spec.localFsTable = w.local;
  spec.sysObjFileSpec = sysFs;
  int queued = 0;
  int requestRc;
  // With nothing queued, this leaves through the error branch below and never reaches the pump.
  if (!row) {
    requestRc = kNotValidHere;
  } else {
    spec.backupType = row->backupType;
    spec.filesOnly = row->filesOnly;
    spec.ensureParents = row->ensureParents;
    spec.dirContents = spec.wildcard = spec.subdir = row->dirFlags;
    if (code == kRegistry)
      requestRc = BxcRegistryOperands(bxcCommand.operands, bxcCommand.operandCount, &spec, s, w.controller, &queued);
    else if (code == kEventLog)
      requestRc = BxcEventLogOperands(bxcCommand.operands, bxcCommand.operandCount, &spec, s, w.controller, &queued);
    else
      requestRc = queueOne(w.controller, s, &spec, &queued);
  }
  if (requestRc != 0 && queued == 0) {
    w.release();
    BxcBackupErrorMsg(requestRc, nullptr, &spec);
    // Freed after the message, because spec still points to both file specs.
    freeSpecs();
    return requestRc;
  }
  // What was queued before a bad operand is still backed up; the bad
  // operand is the backup's first failure.
  bool failed = false;
  if (requestRc != 0) {
    BxcBackupErrorMsg(requestRc, nullptr, &spec);
    failed = true;
  }
  w.controller->bacFlag(8);
  const int pumpRc = w.controller->bacPumpStatus();
  if (pumpRc != 0) {
    BxcBackupErrorMsg(pumpRc, w.controller->bacGetFailedFileSpec(), &spec);
    failed = true;
  }
  DccTaskStatus* ts = w.controller->bacGetTaskStatus();
  // A zero from the pump is not enough: failures of single objects are only counted, so the
  // counters are read too, before w is released.
  if (ts && ts->accumulator && ts->accumulator->objectsFailed > 0) failed = true;
  // An object whose files were not found (or whose spec failed otherwise)
  // was not backed up.
  if (w.output && w.output->specsFailed > 0) failed = true;
  if (verbose(ob)) nlPrintMsg(failed ? 13015 : 13017, name);
  if (const char* text = backupEvent(code, !failed)) BxcLogSysObjEvent(text, failed ? 2 : 1);
  if (!failed && code == kRegistry) psLogEventMsg(1427, 4);
  w.release();
  freeSpecs();
  // A partial failure returns 4 whatever its cause, while a command that queued nothing returned
  // its own code above.
  return failed ? 4 : 0;
}

// ---- RESTORE ----

int BxcQuerySysObjVersion(sess* s, rmRestoreSpec* r) {
  // The caller must have a source spec in place; the answer's object id and attributes are written
  // back into r.
  if (!s || !r || !r->srcSpec) return 109;
  int rc = cuBeginTxn(s);
  if (rc != 0) return rc;
  DateTime earliest;
  dateSetMin(&earliest);
  // Without a point-in-time date the query carries the minimum date instead.
  rc = cuBackQry(s, r->node, r->srcSpec, 11, 0, 0, r->owner, 1, 2, r->pitDateSet ? &r->pitDate : &earliest);
  if (rc != 0) return rc;
  bool taken = false;
  // Reads on after the first answer until the server ends the list, so that no answer is left on
  // the session for the next exchange.
  for (;;) {
    uint32_t fsID = 0;
    char hl[RST_NAME_SIZE], ll[RST_NAME_SIZE];
    fioAttrib attr{};
    sAttr facts{};
    rc = cuBackQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &attr, nullptr, &facts);
    // A list the server ended because nothing matched is an empty one.
    if (rc == RC_FINISHED || rc == RC_ABORT_NO_MATCH) return taken ? 0 : kNothingFound;
    if (rc != 0) return rc;
    if (taken) continue;  // only the first answer counts
    // The 64-bit id is split into halves: 0x500000007 gives 7 here and 5 in passThrough2.
    r->passThrough1 = (uint32_t)facts.objId;
    r->passThrough2 = (uint32_t)(facts.objId >> 32);
    fioCopyAttrib(&r->singleAttrib, &attr);
    taken = true;
  }
}

int BxcRestoreSystemObject(sess* s, uint32_t subCode) {
  const Row* row = rowOf(subCode);
  char name[NL_OUTBUF_SIZE];
  BxcSysObjTypeName(name, sizeof name, subCode);
  int rc = availabilityCheck(row, name);
  if (rc != 0) return rc;
  const optionBlock* ob = optionsOf(s);
  if (verbose(ob)) nlPrintMsg(1911, name);
  // The context is given the address of this local, so every path frees ctx before returning.
  DcgRestoreStats display{};
  rmRestoreCtx* ctx = rmNewRestoreCtx(s, 0, gOps.statusCallback, &display);
  if (!ctx) {
    report(RC_NO_MEMORY, s);
    return -1;
  }
  rc = gOps.checkSession(s, 0);
  if (rc != 0) {
    report(rc, s);
    rmFreeRestoreCtx(ctx);
    return -1;
  }
  // Active Directory and the certificate server cannot be put back while
  // they are live: there a 0 of the support check refuses.
  const uint32_t code = row ? row->code : 0;
  // An unknown subcommand is not put to the support check; its 4312 is refused by the last branch
  // below.
  const int supported = row ? gOps.supported(code, s) : kNotValidHere;
  int refusal = 0;
  if (code == kNtds) refusal = supported == 0 ? kAdLive : 0;
  else if (code == kCertSrv) refusal = supported == 0 ? kCertLive : 0;
  else if (supported != 0) refusal = kNotValidHere;
  if (refusal != 0) {
    report(refusal, s);
    rmFreeRestoreCtx(ctx);
    return refusal;
  }
  const char* fromNode = bxcCommand.fromNode[0] ? bxcCommand.fromNode : ob ? ob->fromNode : "";
  const char* fromOwner = bxcCommand.fromOwner[0] ? bxcCommand.fromOwner : ob ? ob->fromOwner : "";
  // The command's node comes first, then the option's, then the session's own, so the from-node is
  // set on every restore. The owner is left as it was when neither source names one.
  s->sessSetStr(s, SA_FROMNODE, fromNode[0] ? fromNode : s->sessGetStr(s, SA_NODENAME));
  if (fromOwner[0]) s->sessSetStr(s, SA_FROMOWNER, fromOwner);
  // The session is checked again now that the from-node and owner have been set.
  rc = gOps.checkSession(s, 1);
  if (rc != 0) {
    report(rc, s);
    rmFreeRestoreCtx(ctx);
    return -1;
  }
  auto* r = new (std::nothrow) rmRestoreSpec{};
  fileSpec* src = fmNewFileSpec("", "", "");
  fileSpec* dest = fmNewFileSpec("", "", "");
  ctObject* table = nullptr;
  // The nothrow new gives null on failure, so one test covers all three allocations.
  if (r && src && dest) rc = rmInitRestoreSpec(ctx, r, src, dest, RM_KIND_SYSOBJ);
  else rc = RC_NO_MEMORY;
  fmDeleteFileSpec(src);
  fmDeleteFileSpec(dest);
  // From here every return goes through done. The spec is freed before the table, since it points
  // to it through fsTable, and the context goes last.
  auto done = [&](int result) {
    if (r) rmFreeRestoreSpec(r);
    delete r;
    if (table) ctSrvDestroy(table);
    rmFreeRestoreCtx(ctx);
    return result;
  };
  if (rc != 0) return done(report(rc, s));
  cgInitRestoreStatus(&display);
  BxcFillRestoreSpec(r, "");
  // Made for r->node, so the spec has to be filled in first.
  table = ctSrvCreate(r->node);
  if (!table) return done(report(RC_NO_MEMORY, s));
  ctSrvSetNodeName(table, r->node);
  r->fsTable = table;
  rc = gOps.loadServerTable(s, table);
  if (rc != 0) return done(report(rc, s));
  r->objectCode = code;
  // The saved event logs land in the restore directory itself.
  if (code == kEventLog) r->preservePath = BXC_PP_NONE;
  r->replace = code == kSysvol ? 4 : 2;
  r->replaceMode = 2;
  // Only these two objects take operands on a restore. A parse error goes back to the caller
  // without report().
  if (code == kEventLog || code == kRegistry) {
    rc = gOps.parseRestoreArgs(code, bxcCommand.operands, bxcCommand.operandCount, r);
    if (rc != 0) return done(rc);
  }
  rc = gOps.restoreRequest(ctx, r, 0);
  if (rc != 0) {
    // A source whose file space the server does not know is named.
    if (rc == 133 && r->srcSpec) {
      PROCESS_ERROR(rc, s, r->srcSpec->fs, nullptr, nullptr, nullptr);
      return done(rc);
    }
    return done(report(rc, s));
  }
  if (r->sysObjQuery) {
    // Runs between the two request calls, so that r carries the object's id and attributes into
    // the second. An empty list ends the restore with 104.
    rc = gOps.queryVersion(s, r);
    if (rc != 0) return done(rc);
    rmSetQueryType(ctx, 12);
  }
  rc = gOps.restoreRequest(ctx, r, 1);
  // Only the registry's failure is reported at this point; for the other objects the code is just
  // returned.
  if (code == kRegistry) {
    if (rc != 0) report(rc, s);
    else if (ob && ob->bActivateKey && verbose(ob)) nlPrintMsg(1430);
  }
  return done(rc);
}
