// The object conversation: queries and their answers, file spaces, the
// option and policy sets, schedules and the event log.
#include <algorithm>
#include <cstring>
#include <map>
#include "match.h"
#include "objconv.h"
#include "session.h"
#include "srvlog.h"
#include "srvrecords.h"
#include "srvverbs.h"
#include "verbs_archive.h"
#include "verbs_auth.h"
#include "verbs_backup.h"
#include "verbs_fs.h"
#include "verbs_objset.h"
#include "verbs_opt.h"
#include "verbs_query.h"
#include "verbs_restore.h"
#include "verbs_sched.h"
#include "verbs_txn.h"

namespace bxms {

// Answers a client's query verbs from the store and takes in its access rules, schedule reports
// and event messages. A handler decodes the verb, turns a malformed one into a protocol error (or,
// for access rules, an aborted transaction), and mostly checks that the node named is the
// session's own before reading the store. Object versions share one gathering buffer and must pass
// through beginAnswers, addAnswer and finishAnswers in that order; other lists go verb by verb,
// and option and policy sets as blocks cut between records. A send result other than kConvMore
// ends the handler.
#define CLOG(...) \
  do { if (log_) log_->line(__VA_ARGS__); } while (0)

namespace {

// A text with a null pointer becomes an empty string; building a std::string straight from a null
// pointer and a length would be undefined.
std::string str(const vbText& t) { return t.ptr ? std::string(t.ptr, t.len) : std::string(); }

// A received text in the local code page.
std::string local(const vbText& t, int codePage) {
  // The conversion works in place on this copy, so the received verb keeps its bytes and the text
  // its length.
  std::string s = str(t);
  cuConvertFromServerCP(codePage, s.data(), s.size());
  return s;
}

constexpr uint8_t kMediaFixed = 0x10;
constexpr size_t kBlockMax = 32000;   // the records of one answer: within the client's 32 KB verb buffer
// Slightly more than the 65535 bytes the builders are told they may fill, so one verb of the
// greatest length always fits.
constexpr size_t kAnswerRoom = 65536 + 64;
// A threshold, not a ceiling: a batch goes out once it has reached this size, so the last answer
// added may carry it past by almost a whole verb.
constexpr size_t kBatchMax = 256 * 1024;
constexpr uint8_t kNoSuchSet = 42;
constexpr uint8_t kRuleExists = 28;
constexpr uint8_t kNoSuchRule = 2;  // answer bytes gathered before a write

}  // namespace

bool ObjConv::ownNode(const vbText& node) const {
  // An empty node name means the session's own node. Any other name is converted and folded with
  // nameKey first, so node_ has to be held in that folded form for the comparison to work.
  if (node.len == 0) return true;
  return nameKey(local(node, cfg_.codePage)) == node_;
}

// The restore order: directories before files, shallow before deep, then
// the order of insertion.
void ObjConv::fillAnswer(const ObjectRec& o, vbObjAnswer* a) const {
  *a = vbObjAnswer{};
  a->fsID = (uint32_t)o.fsid;
  a->objType = o.objType;
  // The texts in the answer point into the record and are not copied: the record must stay alive
  // and unchanged until the verb has been built.
  a->hl = vbText{o.hl.data(), (uint32_t)o.hl.size()};
  a->ll = vbText{o.ll.data(), (uint32_t)o.ll.size()};
  a->copyGroup = o.copyGroup;
  a->mgmtClass = o.mgmtClass;
  a->tracedText = vbText{o.owner.data(), (uint32_t)o.owner.size()};
  // The 64-bit id travels as two halves: 4294967301 (2^32 + 5) gives high 1 and low 5. onBackQry
  // joins such halves again when a query names a group leader.
  a->idHigh = (uint32_t)((uint64_t)o.objid >> 32);
  a->idLow = (uint32_t)o.objid;
  // Depth is the number of separators, of either kind, in both parts of the name.
  uint32_t depth = 0;
  for (const std::string* part : {&o.hl, &o.ll})
    for (char c : *part) depth += c == '\\' || c == '/';
  // The type sits above the 16-bit depth, so it outweighs depth in a comparison: a directory with
  // three separators gets 0x00003, a file with one gets 0x10001. The cap at 0xFFFF keeps a very
  // deep name from spilling into the type bit.
  a->order[3] = (o.objType == 2 ? 0u : 1u) << 16 | std::min<uint32_t>(depth, 0xFFFF);
  // The low half of the id settles the order between objects of equal type and depth.
  a->order[4] = (uint32_t)o.objid;
  a->mediaClass = kMediaFixed;
  // Archive copies have no inactive state and always answer 1; a backup version answers 1 when
  // active and 2 when not.
  a->versionState = o.copyKind == COPY_ARCHIVE ? 1 : o.active ? 1 : 2;
  a->insDate = srvDateOrZero(o.inserted);
  a->expDate = srvDateOrZero(o.expires);
  a->tracedByte = o.insertKind;
  a->attr = vbText{o.attrs.data(), (uint32_t)o.attrs.size()};
  a->description = vbText{o.description.data(), (uint32_t)o.description.size()};
  // A subfile delta answers as type 9 with its base's id, restore order and
  // attribute block.
  if (o.baseId && store_.getObject(node_, o.baseId, now(), &baseScratch_) == ST_OK) {
    vbObjAnswer b;
    // The base is filled from a copy whose baseId is cleared, so the nested call stops after one
    // level and does not load another record over baseScratch_. If the base cannot be read, the
    // version is answered under its own type with no base fields.
    ObjectRec base = baseScratch_;
    base.baseId = 0;
    fillAnswer(base, &b);
    a->objType = kTypeDelta;
    a->deltaFlag = 1;
    a->baseIdHigh = b.idHigh;
    a->baseIdLow = b.idLow;
    std::memcpy(a->baseOrder, b.order, sizeof a->baseOrder);
    // This text points into baseScratch_, not into the local copy, which is gone when the function
    // returns. It holds until the next delta is filled, so an answer has to be built before
    // fillAnswer runs again.
    a->baseAttr = vbText{baseScratch_.attrs.data(), (uint32_t)baseScratch_.attrs.size()};
  }
}

// One answer per version, then the end of the list.  A version whose
// answer cannot be built (an empty low-level name, a verb too long) is
// left out with a log line.
int ObjConv::sendAnswers(uint32_t code, const std::vector<ObjectRec>& rows, uint8_t stateOverride, bool inTxn) {
  beginAnswers();
  // The first send that reports something other than kConvMore stops the list, and no end of list
  // follows.
  for (const ObjectRec& o : rows) {
    const int end = addAnswer(code, o, stateOverride);
    if (end != kConvMore) return end;
  }
  return finishAnswers(inTxn);
}

void ObjConv::beginAnswers() {
  // Clearing here also drops whatever an earlier list left behind when a failed send made it
  // return early.
  batchLens_.clear();
  batchUsed_ = 0;
  answersSent_ = 0;
}

// Answers go out gathered, many to a write.
int ObjConv::addAnswer(uint32_t code, const ObjectRec& o, uint8_t stateOverride) {
  vbObjAnswer a;
  fillAnswer(o, &a);
  // Zero keeps the state worked out by fillAnswer; onPITQry passes 1 or 2 to say what the client
  // is to do with the version.
  if (stateOverride) a.versionState = stateOverride;
  // Room for a full verb is made before the pointer is taken, because a resize may move the
  // buffer. The vector is never shrunk here, so later answers reuse its memory.
  if (batch_.size() < batchUsed_ + kAnswerRoom) batch_.resize(batchUsed_ + kAnswerRoom);
  unsigned char* b = batch_.data() + batchUsed_;
  uint32_t len = 0;
  // Stored texts are in the server's code page already.
  if (vbBuildObjAnswer(b, 65535, CP_ASCII, code, &a, &len) != 0) {
    CLOG("session %lld: object %lld left out of the answers: its answer cannot be built", (long long)id_,
         (long long)o.objid);
    return kConvMore;
  }
  // The batch advances only after a successful build, so the next answer overwrites whatever a
  // failed one left. batchLens_ holds the length of each verb, which marks the boundaries inside
  // the joined bytes.
  batchUsed_ += len;
  batchLens_.push_back(len);
  // Counts built answers, not rows: a list whose versions were all left out ends as an empty one.
  ++answersSent_;
  if (batchUsed_ >= kBatchMax) {
    int end = host_.convSendMany(batch_.data(), batchLens_);
    if (end != kConvMore) return end;
    batchUsed_ = 0;
    batchLens_.clear();
  }
  return kConvMore;
}

int ObjConv::finishAnswers(bool inTxn) {
  // Sends the remainder below the threshold; nothing is left if the last answer happened to
  // trigger a write.
  if (!batchLens_.empty()) {
    int end = host_.convSendMany(batch_.data(), batchLens_);
    batchLens_.clear();
    batchUsed_ = 0;
    if (end != kConvMore) return end;
  }
  return endList(answersSent_ > 0, inTxn);
}

int ObjConv::onBackQry(const InVerb& v, bool inTxn) {
  vbBackQry q;
  const bool enh3 = v.code == VB_BackQryEnhanced3;
  if ((enh3 ? vbReadBackQryEnhanced3(v.data, v.length, &q) : vbReadBackQry(v.data, v.length, &q)) != 0)
    return host_.convProtocol("malformed", v);
  // A query about another node leaves this empty and is answered as an empty list, not as an
  // error.
  std::vector<ObjectRec> rows;
  if (enh3 && q.objType == 12 && ownNode(q.node)) {
    // The members of the group whose leader has the given id.
    const int64_t leaderId = (int64_t)((uint64_t)q.versionHigh << 32 | q.versionLow);
    // The leader is looked for among all the versions of the file space, so its pointer is valid
    // only as long as this vector.
    std::vector<ObjectRec> all = store_.listObjects(node_, q.fsID, now());
    const ObjectRec* leader = nullptr;
    for (const ObjectRec& o : all)
      if (o.objid == leaderId) leader = &o;
    // Members are looked up only when the leader's group id has its top bit set. A member shares
    // that id and is an active backup version; the leader itself and objects of type 11 are passed
    // over.
    if (leader && leader->groupId >> 63)
      for (const ObjectRec& o : all)
        if (o.objid != leaderId && o.groupId == leader->groupId && o.copyKind == COPY_BACKUP && o.active &&
            o.objType != 11)
          rows.push_back(o);
  } else if (ownNode(q.node)) {
    Store::ObjQuery sq;
    sq.node = node_;
    sq.fsid = q.fsID;
    sq.copyKind = COPY_BACKUP;
    sq.objType = q.objType;
    sq.hl = str(q.name.hl);
    sq.ll = str(q.name.ll);
    sq.owner = str(q.owner);
    sq.mgmtClass = q.mgmtClass;
    sq.copyGroup = q.copyGroup;
    sq.selector = q.selector;
    // The date is passed on for selector 0xFF alone; with other selectors the point in time stays
    // unset.
    if (q.selector == 0xFF) sq.pitDate = srvDateToUnix(q.pitDate);
    // Rows gathered before a store failure are discarded, so the client gets an empty list and not
    // a partial one.
    if (store_.queryObjects(sq, now(), &rows) != ST_OK) rows.clear();
  }
  // An Enhanced3 query gets its Enhanced3 answer even when plainAnswers is set; that setting
  // affects only the older query verb.
  uint32_t code = enh3 ? VB_BackQryRespEnhanced3 : cfg_.plainAnswers ? VB_BackQryResp : VB_BackQryRespEnhanced2;
  return sendAnswers(code, rows, 0, inTxn);
}

int ObjConv::onActiveQry(const InVerb& v, bool inTxn) {
  vbBackActiveQry q;
  if (vbReadBackActiveQry(v.data, v.length, &q) != 0) return host_.convProtocol("malformed", v);
  // Each version is answered as it is read: the inventory of a whole file
  // space is not gathered first.
  beginAnswers();
  // Kept outside the callback so that a failed send survives it: the callback returns false, and
  // the handler then returns the value without finishing the list. File space 0 reads nothing and
  // gives an empty list.
  int end = kConvMore;
  if (q.fsID != 0)
    store_.eachActiveBackup(node_, q.fsID, q.objType, [&](const ObjectRec& o) {
      end = addAnswer(VB_BackActiveQryResp, o, 0);
      return end == kConvMore;
    });
  if (end != kConvMore) return end;
  return finishAnswers(inTxn);
}

int ObjConv::onArchQry(const InVerb& v, bool inTxn) {
  vbArchQry q;
  if (vbReadArchQry(v.data, v.length, &q) != 0) return host_.convProtocol("malformed", v);
  std::vector<ObjectRec> rows;
  if (ownNode(q.node)) {
    Store::ObjQuery sq;
    sq.node = node_;
    sq.fsid = q.fsID;
    sq.copyKind = COPY_ARCHIVE;
    sq.objType = q.objType;
    sq.hl = str(q.name.hl);
    sq.ll = str(q.name.ll);
    sq.owner = str(q.owner);
    sq.mgmtClass = q.mgmtClass;
    sq.copyGroup = q.copyGroup;
    sq.selector = 3;
    // A date that converts to a negative time is taken as 0, so the four bounds are never
    // negative.
    auto lo = [](const DateTime& d) { return std::max<int64_t>(0, srvDateToUnix(d)); };
    sq.insLo = lo(q.lower1);
    sq.insHi = lo(q.upper1);
    sq.expLo = lo(q.lower2);
    sq.expHi = lo(q.upper2);
    // Tells the store whether a description was given at all, which the empty string alone could
    // not show.
    sq.descGiven = q.description.len > 0;
    sq.description = str(q.description);
    if (store_.queryObjects(sq, now(), &rows) != ST_OK) rows.clear();
  }
  return sendAnswers(cfg_.plainAnswers ? VB_ArchQryResp : VB_ArchQryRespEnhanced2, rows, 0, inTxn);
}

// Point-in-time reconciliation.  Selector 1: the names that had a version
// at the first date (or, with none, before the second) and have none at
// the second: the client deletes them (state 1).  Selector 2: the versions
// of the second date's inventory inserted after the first date: the client
// restores them (state 2).
int ObjConv::onPITQry(const InVerb& v, bool inTxn) {
  vbPITReconQry q;
  if (vbReadPITReconQry(v.data, v.length, &q) != 0) return host_.convProtocol("malformed", v);
  std::vector<ObjectRec> out;
  // Zero here stands for no first date, which changes the test for an earlier version below. A
  // missing second date becomes the present time.
  const int64_t d1 = std::max<int64_t>(0, srvDateToUnix(q.date1));
  int64_t d2 = srvDateToUnix(q.date2);
  if (d2 <= 0) d2 = now();
  if (ownNode(q.node)) {
    Store::ObjQuery sq;
    sq.node = node_;
    sq.fsid = q.fsID;
    sq.objType = q.objType;
    // The wildcard byte in both parts takes in names of the whole file space; the dates are
    // applied afterwards, on the rows.
    sq.hl = sq.ll = "\x18";
    sq.selector = 3;
    std::vector<ObjectRec> rows;
    if (store_.queryObjects(sq, now(), &rows) == ST_OK) {
      auto activeAt = [](const ObjectRec& o, int64_t t) {
        // A version counts from its insertion up to, but not including, its deactivation: inserted
        // at 100 and deactivated at 200, it is active at 100 and 199 but not at 200.
        return o.inserted <= t && (o.active || (o.deactivated != 0 && o.deactivated > t));
      };
      std::map<std::string, std::vector<const ObjectRec*>> names;
      // Versions are grouped by type and folded name, so differences that nameKey folds away do
      // not split an object. The zero byte between the parts keeps "a" + "bc" apart from "ab" +
      // "c". The groups point into rows, which must not change from here on.
      for (const ObjectRec& o : rows)
        names[std::to_string(o.objType) + nameKey(o.hl) + '\0' + nameKey(o.ll)].push_back(&o);
      for (auto& [key, vs] : names) {
        const ObjectRec* atD2 = nullptr;
        const ObjectRec* before = nullptr;
        for (const ObjectRec* o : vs) {
          if (activeAt(*o, d2)) atD2 = o;
          if (d1 ? activeAt(*o, d1) : o->inserted <= d2) before = o;
        }
        // With d1 = 100 and d2 = 300, a name whose one version was inserted at 50 and deactivated
        // at 200 is found at the first date but not at the second, so selector 1 reports it. A
        // version inserted at 250 and still active goes out under selector 2, since 250 > 100.
        if (q.selector == 1 && before && !atD2) out.push_back(*before);
        if (q.selector == 2 && atD2 && atD2->inserted > d1) out.push_back(*atD2);
      }
    }
  }
  uint32_t code = cfg_.plainAnswers ? VB_PITReconQryResp : VB_PITReconQryRespEnh;
  // The state tells the client what to do and replaces the version's own: 1 for names to delete, 2
  // for versions to restore.
  return sendAnswers(code, out, q.selector == 1 ? 1 : 2, inTxn);
}

// ---- file spaces ----

int ObjConv::onFSQry(const InVerb& v, bool inTxn) {
  vbFSQry q;
  if (vbReadFSQry(v.data, v.length, &q) != 0) return host_.convProtocol("malformed", v);
  size_t sent = 0;
  if (ownNode(q.node)) {
    const std::string pat = str(q.pattern);
    for (const FileSpaceRec& f : store_.listFileSpaces(node_)) {
      if (!wildMatch(nameKey(pat), f.name)) continue;
      vbFSQryResp r{};
      r.enhanced = !cfg_.plainAnswers;
      r.name = vbText{f.name.data(), (uint32_t)f.name.size()};
      r.fsID = (uint32_t)f.fsid;
      r.type = vbText{f.type.data(), (uint32_t)f.type.size()};
      r.info = vbText{f.info.data(), (uint32_t)f.info.size()};
      r.delimiter = f.delimiter;
      r.codePage = f.codePage;
      r.backup1 = srvDateOrZero(f.backupStart);
      r.backup2 = srvDateOrZero(f.backupEnd);
      r.imageDate = srvDateOrZero(f.imageDate);
      unsigned char* b = outBuf(kAnswerRoom);
      uint32_t len = 0;
      // A file space whose answer cannot be built is skipped and not counted, so it does not make
      // an otherwise empty list look filled.
      if (vbBuildFSQryResp(b, 65535, CP_ASCII, &r, &len) != 0) continue;
      int end = send(b, len);
      if (end != kConvMore) return end;
      ++sent;
    }
  }
  return endList(sent > 0, inTxn);
}

// ---- access rules ----

int ObjConv::onAuthQry(const InVerb& v, bool inTxn) {
  (void)v;
  size_t sent = 0;
  for (const AccessRuleRec& r : store_.listAccessRules(node_)) {
    // Texts go back as the client sent them (the codec converts nothing
    // here: they are in the server's code page already, wildcards on the
    // wire).
    vbAuthQryResp a{};
    a.ruleId = (uint32_t)r.id;
    a.type = (uint8_t)r.type;
    a.node = vbText{r.grantee.data(), (uint32_t)r.grantee.size()};
    a.user = vbText{r.user.data(), (uint32_t)r.user.size()};
    a.fsID = (uint32_t)r.fsid;
    a.hl = vbText{r.hl.data(), (uint32_t)r.hl.size()};
    a.ll = vbText{r.ll.data(), (uint32_t)r.ll.size()};
    unsigned char* b = outBuf(kAnswerRoom);
    uint32_t len = 0;
    if (vbBuildAuthQryResp(b, 65535, CP_ASCII, &a, &len) != 0) continue;
    int end = send(b, len);
    if (end != kConvMore) return end;
    ++sent;
  }
  // No rules is an empty list, not a failure.
  if (inTxn) {
    // The list is closed here by hand and not through endList, so the transaction is marked as
    // ended before the commit vote goes out.
    inTxn_ = false;
    host_.convTxnEnded();
  }
  return sendEndTxn(TXN_VOTE_COMMIT, 0);
}

int ObjConv::onAuthOp(const InVerb& v) {
  // Once the transaction is marked bad, further rule verbs are dropped unread. Nothing is sent in
  // reply to a single rule: errors go to abortTxn, and the conversation carries on with kConvMore.
  if (bad_) return kConvMore;
  if (v.code == VB_AuthDel) {
    uint32_t id = 0;
    if (vbReadAuthDel(v.data, v.length, &id) != 0) {
      abortTxn(TXR_BAD_CONTENT, "malformed AuthDel");
      return kConvMore;
    }
    if (store_.deleteAccessRule(node_, id) != ST_OK) abortTxn(kNoSuchRule, "no such access rule");
    return kConvMore;
  }
  vbAuthDef d;
  // A rule without a grantee is refused like a malformed verb.
  if (vbReadAuthDef(v.data, v.length, &d) != 0 || d.node.len == 0) {
    abortTxn(TXR_BAD_CONTENT, "malformed AuthDef");
    return kConvMore;
  }
  AccessRuleRec r;
  r.node = node_;
  r.type = d.type;
  r.grantee = str(d.node);
  r.user = str(d.user);
  r.fsid = d.fsID;
  r.hl = str(d.hl);
  r.ll = str(d.ll);
  // A rule names a file space of the node's, or none (every file space).
  FileSpaceRec f;
  // Only types 10 and 11 are accepted, and the file space is looked up under the session's node,
  // so a rule cannot name one that belongs to another node.
  if ((r.type != 10 && r.type != 11) || (r.fsid != 0 && store_.getFileSpace(node_, r.fsid, &f) != ST_OK)) {
    abortTxn(TXR_BAD_CONTENT, "access rule of an unknown type or file space");
    return kConvMore;
  }
  if (store_.addAccessRule(&r) == ST_EXISTS) abortTxn(kRuleExists, "access rule exists");
  return kConvMore;
}

// ---- backup sets ----

// Each set of the node whose name and description match, as its first
// verb (ObjectSetInsNorm).  A name without a wildcard that names no set is
// answered with reason 42 (no such set), any other empty answer with 2.
int ObjConv::onObjectSetQuery(const InVerb& v, bool inTxn) {
  vbObjectSetQuery q;
  if (vbReadObjectSetQuery(v.data, v.length, &q) != 0) return host_.convProtocol("malformed", v);
  size_t sent = 0;
  const std::string namePat = nameKey(local(q.setName, cfg_.codePage));
  // The description pattern travels in the client's own code page.
  const std::string descrPat = nameKey(str(q.descr));
  if (ownNode(q.node)) {
    for (const ObjectSetRec& set : store_.listObjectSets(node_)) {
      // An empty name or description pattern matches all sets; a pattern that is given must match
      // the folded text.
      if (!namePat.empty() && !wildMatch(namePat, set.name)) continue;
      if (!descrPat.empty() && !wildMatch(descrPat, nameKey(set.description))) continue;
      // The client takes these texts as they stand: they stay in its code page.
      const std::string name = set.name, node = set.node, dom = "STANDARD", fsList = set.fsList;
      vbObjectSetInsNorm a{};
      a.version = 1;
      a.node = vbText{node.data(), (uint32_t)node.size()};
      a.owner = vbText{"", 0};
      a.domain = vbText{dom.data(), (uint32_t)dom.size()};
      a.setName = vbText{name.data(), (uint32_t)name.size()};
      a.setType = q.setType;
      a.tocExists = 0;
      a.fsNameList = vbText{fsList.data(), (uint32_t)fsList.size()};
      a.descr = vbText{set.description.data(), (uint32_t)set.description.size()};
      a.command = vbText{"", 0};
      a.langAttr = vbText{"", 0};
      a.retention = (uint32_t)set.retention;
      a.generationsDate = srvDateOrZero(set.created);
      unsigned char* b = outBuf(kAnswerRoom);
      uint32_t len = 0;
      if (vbBuildObjectSetInsNorm(b, 65535, &a, &len) != 0) continue;
      int end = send(b, len);
      if (end != kConvMore) return end;
      ++sent;
    }
  }
  // These two bytes are the wildcards as they travel in a verb. A plain name that finds nothing
  // gets reason 42, while the same name followed by \x18 is a search and ends as an ordinary empty
  // list.
  const bool wild = namePat.find('\x18') != std::string::npos || namePat.find('\x19') != std::string::npos;
  if (sent == 0 && !wild && !namePat.empty()) {
    if (inTxn) {
      inTxn_ = false;
      host_.convTxnEnded();
    }
    return sendEndTxn(TXN_VOTE_ABORT, kNoSuchSet);
  }
  return endList(sent > 0, inTxn);
}

// ---- option and policy sets: blocks split between whole records ----

int ObjConv::blockList(uint32_t code, const std::string& block, const std::vector<size_t>& starts, bool inTxn) {
  // Sends the block in parts of at most kBlockMax bytes, cutting only where a record starts.
  // Relies on starts being in ascending order, since the last one within reach wins. With 70000
  // bytes and starts at 0, 20000, 31000, 45000 and 60000, the parts are 0-31000, 31000-60000 and
  // 60000-70000.
  size_t at = 0, sent = 0;
  while (at < block.size()) {
    size_t end = block.size();
    if (end - at > kBlockMax) {
      end = at;
      for (size_t s : starts)
        if (s > at && s - at <= kBlockMax) end = s;
      // No later start lies within reach, so the next record is too long for one answer. The loop
      // must stop here, as it would otherwise never advance; parts already sent stand and the list
      // is ended.
      if (end == at) {
        CLOG("session %lld: a record of %zu bytes does not fit an answer", (long long)id_, block.size() - at);
        break;
      }
    }
    vbText part{block.data() + at, (uint32_t)(end - at)};
    unsigned char* b = outBuf(kAnswerRoom);
    uint32_t len = 0;
    int rc = code == VB_OptQryResp ? vbBuildOptQryResp(b, 65535, part, &len) : vbBuildPSQryResp(b, 65535, part, &len);
    if (rc != 0) break;
    int e = send(b, len);
    if (e != kConvMore) return e;
    ++sent;
    at = end;
  }
  return endList(sent > 0, inTxn);
}

int ObjConv::onOptQry(const InVerb& v, bool inTxn) {
  if (vbReadOptQry(v.data, v.length) != 0) return host_.convProtocol("malformed", v);
  SrvRecordWriter w;
  // Values are converted with toServer before they enter the records, because blockList sends the
  // bytes as they are.
  for (const NodeOptionRec& o : store_.listNodeOptions(node_)) w.option(o.id, o.force, toServer(o.value));
  return blockList(VB_OptQryResp, w.data(), w.starts(), inTxn);
}

int ObjConv::onPSQry(const InVerb& v, bool inTxn) {
  vbText name;
  if (vbReadPSQry(v.data, v.length, &name) != 0) return host_.convProtocol("malformed", v);
  NodeRecord n;
  PolicySetRec p;
  const std::string asked = nameKey(local(name, cfg_.codePage));
  // The order matters: getNode fills the domain that the next two tests use. The client may ask by
  // no name, by its node name or by its domain; any other name leaves the writer empty, which
  // blockList turns into an empty list.
  bool have = store_.getNode(node_, &n) == ST_OK && (asked.empty() || asked == node_ || asked == n.domain) &&
              store_.activePolicy(n.domain, &p) == ST_OK;
  SrvRecordWriter w;
  if (have) {
    // Points into p.classes; if the default class is not in the set, the id goes out as 0.
    const MgmtClassRec* def = p.findName(p.defaultClass);
    w.text(PSI_DOMAIN, toServer(p.domain));
    w.text(PSI_SET, toServer(p.name));
    DateTime act = srvDateOrZero(p.activated);
    w.bytes(PSI_ACTIVATED, &act, sizeof act);
    w.text(PSI_DEFAULT_NAME, toServer(p.defaultClass));
    w.u32(PSI_DEFAULT_ID, def ? def->id : 0);
    w.u32(PSI_GRACE_ID, kGraceClassId);
    w.u16(PSI_SET_VALUE1, kGraceBackupDays);
    w.u16(PSI_SET_VALUE2, kGraceArchiveDays);
    for (const MgmtClassRec& c : p.classes) {
      // Items nest: the copy groups are written inside their class, so each begin needs its end
      // before the next class starts.
      w.begin(PSI_CLASS);
      w.text(PSI_CLASS_NAME, toServer(c.name));
      w.u32(PSI_CLASS_ID, c.id);
      w.text(PSI_CLASS_DESC, toServer(c.description));
      w.u8(PSI_CLASS_TECHNIQUE, 3);  // no space management
      w.u16(PSI_CLASS_VALUE, 0);
      w.u8(PSI_CLASS_FLAG1, 0);
      w.u8(PSI_CLASS_FLAG2, 0);
      // A copy group the class lacks appears as a null pointer and is skipped; when both exist,
      // backup comes before archive.
      for (const CopyGroupRec* g : {c.hasBackup ? &c.backup : nullptr, c.hasArchive ? &c.archive : nullptr}) {
        if (!g) continue;
        const bool backup = g->copyKind == COPY_BACKUP;
        w.begin(backup ? PSI_BACKUP_CG : PSI_ARCHIVE_CG);
        w.text(PSI_CG_NAME, toServer(g->name));
        w.u32(PSI_CG_ID, g->id);
        w.u16(PSI_CG_FREQUENCY, (uint16_t)g->frequency);
        if (backup) {
          // The casts keep kNoLimit intact, as 65535 is the largest 16-bit value.
          w.u16(PSI_CG_VALUE1, (uint16_t)g->verExists);
          w.u16(PSI_CG_VALUE2, (uint16_t)g->verDeleted);
          w.u16(PSI_CG_VALUE3, (uint16_t)g->retExtra);
          w.u16(PSI_CG_VALUE4, (uint16_t)g->retOnly);
        } else {
          w.u16(PSI_CG_ARCHVALUE, (uint16_t)g->retVer);
        }
        w.u8(PSI_CG_SERIALIZATION, (uint8_t)g->serialization);
        w.u8(PSI_CG_MODE, (uint8_t)g->mode);
        w.text(PSI_CG_DESTINATION, toServer(g->destination));
        w.u8(PSI_CG_LANFREE, 0);
        w.end();
      }
      w.end();
    }
    // Checked once after all the items are written: a set that did not fit is withheld as a whole,
    // so the client never works from part of a policy.
    if (!w.ok()) {
      CLOG("session %lld: the policy set of domain '%s' does not fit its items", (long long)id_, p.domain.c_str());
      return endList(false, inTxn);
    }
  }
  return blockList(VB_PSQryResp, w.data(), w.starts(), inTxn);
}

// ---- schedules ----

namespace {
// A duration in minutes as a count and a unit of the schedule list (0
// minutes, 1 hours, 2 days, 3 weeks, 7 once).
void periodOf(int minutes, uint32_t* count, uint32_t* unit) {
  // The largest unit that divides evenly wins, so weeks are tried first: a multiple of 10080 is
  // also one of 1440 and 60. 20160 gives 2 weeks, 2880 gives 2 days, 120 gives 2 hours and 90
  // stays 90 minutes. Zero or less means once. The comma expressions keep each branch a single
  // statement, as the else chain needs.
  if (minutes <= 0) *count = 1, *unit = 7;
  else if (minutes % 10080 == 0) *count = (uint32_t)minutes / 10080, *unit = 3;
  else if (minutes % 1440 == 0) *count = (uint32_t)minutes / 1440, *unit = 2;
  else if (minutes % 60 == 0) *count = (uint32_t)minutes / 60, *unit = 1;
  else *count = (uint32_t)minutes, *unit = 0;
}
}  // namespace

int ObjConv::onCSQryPending(const InVerb& v) {
  vbCSQryPending q;
  if (vbReadCSQryPending(v.data, v.length, &q) != 0) return host_.convProtocol("malformed", v);
  // Zeroed first: when no window is found, the answer still goes out, with an empty schedule name
  // and the client settings below.
  vbCSQryPendResp r{};
  r.value3 = cfg_.maxCmdRetries;     // 0xFFFF: not sent
  r.value4 = cfg_.retryPeriod;
  r.value5 = cfg_.querySchedPeriod;
  r.value6 = cfg_.schedMode;
  ScheduleRec s;
  int64_t ws = 0;
  const int64_t t = schedNow();
  // The verb carries the port first and the address second, the reverse of noteContact's
  // parameters. The contact is noted even if no window is pending.
  if (ownNode(q.node) && q.specific == 1) noteContact(str(q.second), str(q.first));
  if (ownNode(q.node) && store_.nextWindow(node_, t, &s, &ws) == ST_OK) {
    r.name = vbText{s.name.data(), (uint32_t)s.name.size()};
    r.windowStart = srvDateOrZero(ws);
    // Minutes until the window, rounded up so that the client does not come too early: 60 seconds
    // give 1, 61 give 2. A window already open gives 0.
    r.value1 = ws > t ? (uint32_t)((ws - t + 59) / 60) : 0;
    r.value2 = (uint32_t)s.durationMin;
    r.action = (uint32_t)s.action;
    r.options = vbText{s.options.data(), (uint32_t)s.options.size()};
    r.objects = vbText{s.objects.data(), (uint32_t)s.objects.size()};
  }
  unsigned char* b = outBuf(kAnswerRoom);
  uint32_t len = 0;
  if (vbBuildCSQryPendResp(b, 65535, cfg_.codePage, &r, &len) != 0) return host_.convProtocol("cannot answer", v);
  return send(b, len);
}

int ObjConv::onCSStartOp(const InVerb& v, bool results) {
  vbCSStartOp q;
  if ((results ? vbReadCSResults(v.data, v.length, &q) : vbReadCSStartOp(v.data, v.length, &q)) != 0)
    return host_.convProtocol("malformed", v);
  const std::string sched = nameKey(local(q.schedule, cfg_.codePage));
  const int64_t ws = std::max<int64_t>(0, srvDateToUnix(q.windowStart));
  // Stays in place when the verb names another node, so that such a report is refused.
  int rc = ST_NOT_FOUND;
  // A result fault refuses the verb with that answer byte; nothing is kept.
  const FaultRecord* f = fault(FAULT_RESULT);
  // A fault record whose value is CONFIRM_YES changes nothing, and the verb is handled as usual.
  if (f && f->value != CONFIRM_YES) {
    CLOG("session %lld: fault: %s of schedule '%s' refused with %d", (long long)id_, results ? "CSResults" : "CSStartOp",
         sched.c_str(), f->value);
    unsigned char* b = outBuf(16);
    uint32_t len = 0;
    vbBuildConfirmResp(b, 16, (uint8_t)f->value, &len);
    return send(b, len);
  }
  if (ownNode(q.node))
    rc = results ? store_.noteScheduleResult(node_, sched, ws, (int)q.result, schedNow())
                 : store_.noteScheduleStart(node_, sched, ws, schedNow());
  if (rc == ST_OK)
    CLOG("session %lld: node '%s' schedule '%s' %s%s", (long long)id_, node_.c_str(), sched.c_str(),
         results ? "ended with result " : "started", results ? std::to_string(q.result).c_str() : "");
  unsigned char* b = outBuf(16);
  uint32_t len = 0;
  // The client is told only yes or refused; whatever the store's reason was, it gets the same
  // refusal.
  vbBuildConfirmResp(b, 16, rc == ST_OK ? CONFIRM_YES : CONFIRM_REFUSE, &len);
  return send(b, len);
}

int ObjConv::onCSQrySchedules(const InVerb& v, bool inTxn) {
  vbText node;
  if (vbReadCSQrySchedules(v.data, v.length, &node) != 0) return host_.convProtocol("malformed", v);
  size_t sent = 0;
  if (ownNode(node)) {
    const int64_t t = schedNow();
    ScheduleRec next;
    int64_t nextWs = 0;
    // One upcoming window is found for the whole node, so only the schedule it belongs to can show
    // a waiting time; the others show 0.
    const bool haveNext = store_.nextWindow(node_, t, &next, &nextWs) == ST_OK;
    for (const ScheduleRec& s : store_.nodeSchedules(node_)) {
      vbCSQrySchedResp r{};
      r.name = vbText{s.name.data(), (uint32_t)s.name.size()};
      r.description = vbText{s.description.data(), (uint32_t)s.description.size()};
      r.value = (uint32_t)s.priority;
      r.action = (uint32_t)s.action;
      r.options = vbText{s.options.data(), (uint32_t)s.options.size()};
      r.objects = vbText{s.objects.data(), (uint32_t)s.objects.size()};
      int64_t mins = haveNext && next.name == s.name && nextWs > t ? (nextWs - t + 59) / 60 : 0;
      // The field has 16 bits, so a longer wait is capped and does not wrap: 60 days are 86400
      // minutes and go out as 65535.
      r.value16 = (uint16_t)std::min<int64_t>(mins, 0xFFFF);
      periodOf(s.durationMin, &r.values[0], &r.values[1]);
      periodOf(s.periodMin, &r.values[2], &r.values[3]);
      r.values[4] = (uint32_t)s.dayOfWeek;
      r.date = srvDateOrZero(s.expiration);
      unsigned char* b = outBuf(kAnswerRoom);
      uint32_t len = 0;
      if (vbBuildCSQrySchedResp(b, 65535, cfg_.codePage, &r, &len) != 0) continue;
      int end = send(b, len);
      if (end != kConvMore) return end;
      ++sent;
    }
  }
  return endList(sent > 0, inTxn);
}

// Prompted mode: the client's scheduler listens at the address and port it
// sent; an address that names no host of its own (empty, 0.0.0.0) is the
// connection's.
void ObjConv::noteContact(const std::string& addressText, const std::string& portText) {
  std::string address = local(vbText{addressText.data(), (uint32_t)addressText.size()}, cfg_.codePage);
  std::string port = local(vbText{portText.data(), (uint32_t)portText.size()}, cfg_.codePage);
  long p = 0;
  // At most five digits keeps the number small for strtol, and a text with other characters leaves
  // p at 0. The range check then refuses both that and values such as 70000.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits &= c >= '0' && c <= '9';
  if (digits) p = std::strtol(port.c_str(), nullptr, 10);
  if (p < 1 || p > 65535 || address.size() > 255) {
    CLOG("session %lld: node '%s' asked for prompted mode without a usable address and port", (long long)id_,
         node_.c_str());
    return;
  }
  // The comparison with the peer's address is textual, so letter case must not matter.
  for (char& c : address) c = (char)std::tolower((unsigned char)c);
  // Cuts the port off at the last colon, so colons within the address itself are kept.
  const std::string from = peer_.substr(0, peer_.rfind(':'));
  // Done before the check below, so that a client which names no host passes it with its own
  // address.
  if (address.empty() || address == "0.0.0.0" || address == "*") address = from;
  // The server connects only back to where the session came from (a
  // loopback client may name any loopback address): a client cannot send
  // the server's prompts elsewhere.
  auto loopback = [](const std::string& a) { return a.rfind("127.", 0) == 0; };
  if (address != from && !(loopback(from) && loopback(address))) {
    CLOG("session %lld: node '%s' named %s for its prompts, not the address it came from (%s): not kept",
         (long long)id_, node_.c_str(), address.c_str(), from.c_str());
    return;
  }
  SchedContactRec c;
  c.node = node_;
  c.address = address;
  c.port = (int)p;
  c.updated = schedNow();
  if (store_.setSchedContact(c) != ST_OK)
    CLOG("session %lld: contact of node '%s' not kept: %s", (long long)id_, node_.c_str(), store_.lastError().c_str());
}

// ---- the event log ----

int ObjConv::onEventLog(const InVerb& v) {
  vbEventLog e;
  if (vbReadEventLog(v.data, v.length, &e) != 0) return host_.convProtocol("malformed", v);
  EventRec r;
  // Node, session and time are taken from the server's side of the session, not from the verb.
  r.node = node_;
  r.session = id_;
  r.at = now();
  r.msgNo = e.msgNum;
  r.severity = e.severity;
  r.inserts = str(e.inserts);
  r.text = str(e.text);
  // The client gets no reply to an event, so a store failure shows only in the log and the session
  // goes on.
  if (store_.addEvent(r) != ST_OK) CLOG("session %lld: event %u not kept: %s", (long long)id_, e.msgNum,
                                        store_.lastError().c_str());
  return kConvMore;
}

}  // namespace bxms
