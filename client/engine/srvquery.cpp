/*
 * Holds three kinds of exchange with the server: finding the newest version of an object, updating
 * an archived object and listing backup sets. Each opens a transaction with cuBeginTxn and sends
 * its verb, then either reads answers until a nonzero code ends the loop or closes with cuEndTxn.
 * The newest version is gathered in local buffers and handed over after the loop, while backup
 * sets are appended to the caller's list as they arrive. The point-in-time pointer is state that
 * outlives a call, so it has to be set before a version query and cleared afterwards.
 */
#include "srvquery.h"
#include <cstring>
#include "fioattrib.h"
#include "fspec.h"
#include "sess.h"
#include "trace.h"
#include "verbs_archive.h"
#include "verbs_backup.h"
#include "verbs_query.h"
#include "verbs_txn.h"
#include "bxmem.h"
#include "linklist.h"
#include "mempool.h"
#include "psconsole.h"
#include "rc.h"
#include "verbs_objset.h"
#include "verbs_restore.h"
#include "verbs_rtrv.h"

namespace {

// Borrowed, with null meaning no limit: the date itself is not copied, so the caller's DateTime
// must stay alive until the limit is cleared or replaced.
const DateTime* gPit = nullptr;

constexpr size_t kNameSize = 1025;

}  // namespace

void setQueryPitDate(const DateTime* date) { gPit = date; }
void clearQueryPitDate() { gPit = nullptr; }
const DateTime* queryPitDate() { return gPit; }

int QueryNewestVersion(sess* s, int kind, fileSpec* spec, uint8_t queryClass, const char* node, const char* owner,
                       uint8_t queryType, sAttr* serverAttr, fioAttrib* attr, const char* description) {
  // Any other kind would leave the session inside a transaction.
  if (kind != QRY_KIND_BACKUP && kind != QRY_KIND_ARCHIVE) return 0;
  int rc = cuBeginTxn(s);
  if (rc != 0) return rc;
  DateTime earliest, latest;
  // The full range keeps the dates from narrowing the query; the point-in-time limit is not sent
  // but applied to the answers below.
  dateSetMin(&earliest);
  dateSetMax(&latest);
  if (kind == QRY_KIND_BACKUP)
    rc = cuBackQry(s, node, spec, 2, 0, 0, owner, queryClass, queryType, &earliest);
  else
    rc = cuArchQry(s, node, spec, 2, 0, 0, owner, 2, &earliest, &latest, &earliest, &latest, description);
  if (rc != 0) return rc;
  fioAttrib kept;
  std::memset(&kept, 0, sizeof kept);
  sAttr keptFacts;
  std::memset(&keptFacts, 0, sizeof keptFacts);
  // Cleared only once the query has been sent: a search that finds nothing leaves zeros, while an
  // earlier failure leaves the caller's records untouched.
  if (attr) std::memset(attr, 0, sizeof *attr);
  if (serverAttr) std::memset(serverAttr, 0, sizeof *serverAttr);
  bool any = false;
  // One set of buffers per thread. Text from an earlier call may remain in them, but the kept
  // names are read only once any is set.
  static thread_local char hl[kNameSize], ll[kNameSize], keptHl[kNameSize], keptLl[kNameSize];
  for (;;) {
    fioAttrib a, base;
    sAttr facts;
    uint32_t fsID = 0;
    rc = kind == QRY_KIND_BACKUP ? cuBackQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &base, &facts)
                                 : cuArchQryResp(s, &fsID, hl, sizeof hl, ll, sizeof ll, &a, &facts, nullptr, 0);
    // A version kept before a failure is still handed to the caller, together with the error code.
    if (rc != 0) break;
    const DateTime date = a.insDate;
    // A date equal to the limit passes. The skipped answer has already been read, so the loop
    // still reaches the end of the list.
    if (gPit && std::memcmp(&date, gPit, sizeof date) > 0) continue;
    // Strictly greater, so of two versions with the same date the first one received stays.
    if (!any || std::memcmp(&date, &kept.insDate, sizeof date) > 0) {
      // The names go with the record they belong to.
      kept = a;
      keptFacts = facts;
      std::memcpy(keptHl, hl, sizeof hl);
      std::memcpy(keptLl, ll, sizeof ll);
      any = true;
    }
  }
  if (any) {
    if (attr) *attr = kept;
    if (serverAttr) *serverAttr = keptFacts;
    // The specification is also the query's input, so its names change only after the last answer,
    // and not at all when nothing was found.
    if (spec) {
      fmSetHl(spec, keptHl);
      fmSetLl(spec, keptLl);
    }
  }
  TRACE(TR_GENERAL, "QueryNewestVersion: kind %d, rc %d, %s\n", kind, rc, any ? "found" : "none");
  // The end of the list, or the server's "nothing matched".
  return rc == 121 || rc == 2 ? 0 : rc;
}

int ArchUpdateTxn(sess* s, uint16_t action, uint32_t c, uint32_t a, uint32_t b, const char* description,
                  uint32_t e, uint32_t f, const void* buffer) {
  (void)c;
  (void)f;
  // A server that does not take the verb is told nothing: no transaction is
  // left open.
  if (!cuServerTakesArchUpd(s)) return RC_SERVER_DOWNLEVEL;
  int rc = cuBeginTxn(s);
  if (rc != 0) return rc;
  rc = cuArchUpd(s, a, b, description, buffer, buffer ? e : 0, nullptr, action);
  if (rc != 0) return rc;
  // The vote goes out as commit and comes back as the server's, so rc 0 alone does not mean the
  // update was committed. An abort with reason 41 returns 41.
  uint8_t vote = TXN_VOTE_COMMIT, reason = 0;
  rc = cuEndTxn(s, &vote, &reason);
  if (rc != 0) return rc;
  return vote == TXN_VOTE_ABORT ? reason : 0;
}

namespace {

constexpr int kObjSetNotSupported = 906;
constexpr int kEmptyHookEvery = 50;

// The answer's texts: sizes generous for what a server or a volume holds.
struct ObjSetTexts {
  char node[65], owner[65], domain[65], setName[1282], fsNameList[8192], descr[1024], command[1024], langAttr[256];
};

char* poolText(int pool, const char* t) { return mpStrdup(pool, t ? t : ""); }

}  // namespace

int BxcQueryObjectSet(sess* s, LinkedList* list, int pool, const char* node, const char* owner, const char* setName,
                      uint8_t setType, const char* descr, DateTime* insLower, DateTime* insUpper, DateTime* expLower,
                      DateTime* expUpper, const char* volumeName, uint8_t volumeType) {
  if (!s->sessServerSupports(s, SRVCAP_VERSION35)) return kObjSetNotSupported;
  DateTime il, iu, el, eu;
  // Locals replace null pointers so that the resets below and the query have four dates to work
  // on.
  if (!insLower) insLower = &il;
  if (!insUpper) insUpper = &iu;
  if (!expLower) expLower = &el;
  if (!expUpper) expUpper = &eu;
  dateSetMin(insLower);
  dateSetMax(insUpper);
  dateSetMin(expLower);
  dateSetMax(expUpper);
  int rc = cuBeginTxn(s);
  if (rc != 0) return rc;
  rc = cuObjectSetQuery(s, node, owner, setName, setType, descr, insLower, insUpper, expLower, expUpper);
  if (rc != 0) return rc;
  // The texts take 11973 bytes in one block that is reused for each answer, which is why poolText
  // must copy them before the next read.
  auto* t = static_cast<ObjSetTexts*>(BXM_CALLOC(1, sizeof(ObjSetTexts)));
  if (!t) return 102;
  const cuObjectSetBuffers b{t->node,     sizeof t->node,     t->owner,      sizeof t->owner,
                             t->domain,   sizeof t->domain,   t->setName,    sizeof t->setName,
                             t->fsNameList, sizeof t->fsNameList, t->descr,  sizeof t->descr,
                             t->command,  sizeof t->command,  t->langAttr,   sizeof t->langAttr};
  int answers = 0;
  for (;;) {
    uint8_t type = 0, toc = 0;
    uint32_t retention = 0;
    DateTime gen{};
    rc = cuObjectSetQryResp(s, &b, &type, &toc, &retention, &gen);
    // The request takes the place of an answer, so it is neither counted nor listed.
    if (rc == RC_NEXT_VOLUME) {
      rc = cuSendGetVolumeInfoResp(s, volumeType, volumeName);
      if (rc != 0) break;
      continue;
    }
    if (rc != 0) break;
    if (++answers % kEmptyHookEvery == 0) psVerbErrorHook();
    auto* e = static_cast<objectSetEntry*>(mpAlloc(pool, (int)sizeof(objectSetEntry)));
    if (e) {
      e->node = poolText(pool, t->node);
      e->owner = poolText(pool, t->owner);
      e->objectSetName = poolText(pool, t->setName);
      e->objectSetType = type;
      e->tocExists = toc;
      e->fsNameList = poolText(pool, t->fsNameList);
      e->descr = poolText(pool, t->descr);
      e->command = poolText(pool, t->command);
      e->langAttr = poolText(pool, t->langAttr);
      e->retention = retention;
      e->generationsDate = gen;
    }
    // The list is tried last, so it gets no entry with a missing text. A partly filled entry is
    // not freed here because its memory belongs to the pool.
    if (!e || !e->node || !e->owner || !e->objectSetName || !e->fsNameList || !e->descr || !e->command ||
        !e->langAttr || !list->lnkAddTail(list, e)) {
      // The rest of the answers are read so that the session stays usable.
      cuWaitEndTxn(s);
      rc = 102;
      break;
    }
  }
  BXM_FREE(t);
  TRACE(TR_GENERAL, "BxcQueryObjectSet: %d answers, rc %d\n", answers, rc);
  // Unlike in QueryNewestVersion, code 2 is passed on. Entries added before a failure stay in the
  // list.
  return rc == RC_FINISHED ? 0 : rc;
}
