// The object conversation: restores.  ObjRtrv sends the versions a client
// names; a no-query restore streams what matches its request and stays
// restartable until it completes or is cancelled.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include "match.h"
#include "objconv.h"
#include "session.h"
#include "srvlog.h"
#include "srvverbs.h"
#include "verbs_backup.h"
#include "verbs_objdata.h"
#include "verbs_query.h"
#include "verbs_restore.h"
#include "verbs_rtrv.h"
#include "verbs_txn.h"

namespace bxms {

#define CLOG(...) \
  do { if (log_) log_->line(__VA_ARGS__); } while (0)

namespace {

std::string str(const vbText& t) { return t.ptr ? std::string(t.ptr, t.len) : std::string(); }

bool kindTakes(uint8_t kind, int copyKind) {
  switch (kind) {
    case 10: return copyKind == COPY_ARCHIVE;
    case 11:
    case 13: return copyKind == COPY_BACKUP;
    case 1:
    case 12: return true;
  }
  return false;
}

constexpr uint8_t kNqrEndCancelled = 101;
constexpr int kLeftOut = -100;  // streamOne: the object could not be announced
constexpr size_t kSetRequestsMax = 256, kSetBytesMax = 4u << 20;  // backup-set requests kept before the last
constexpr uint8_t kNqrEndNothing = 2;

}  // namespace

uint8_t ObjConv::streamData(const ObjectRec& o, int* end) {
  *end = kConvMore;
  if (o.dataHash.empty() || o.dataSize == 0) return OBJDATA_NO_DATA;  // nothing stored: the restore makes it empty
  // A cut after N data bytes of the restore: the verb that reaches N is
  // shortened to end there, and the connection is closed.
  const FaultRecord* cut = fault(FAULT_CUT);
  const int64_t cutAt = cut && cut->bytes > 0 ? cut->bytes : -1;
  // Counts `n` more data bytes of the restore; a cut fault shortens them to
  // its mark and says so.
  auto countBytes = [&](long& n) {
    const bool at = cutAt >= 0 && restoreBytes_ + n >= cutAt;
    if (at) n = (long)(cutAt - restoreBytes_);
    restoreBytes_ += n;
    return at;
  };
  auto cutEnds = [&] {
    CLOG("session %lld: fault: restore stream cut after %lld data bytes", (long long)id_, (long long)cutAt);
    *end = END_FAULT;
    return OBJDATA_FAILED;
  };
  auto hashWrong = [&] {
    CLOG("session %lld: object %lld: its data does not match its hash %s", (long long)id_, (long long)o.objid,
         o.dataHash.c_str());
    return OBJDATA_FAILED;
  };
  // A small object's stream is looked for in its data row first (a store
  // made before keeps it as a file), a larger one's in its file first.
  DataReader r;
  std::string why;
  const bool small = o.dataSize <= kInlineDataMax;
  bool inRow = small && store_.readInlineData(o.dataHash, &rowBytes_) == ST_OK;
  if (!inRow && r.open(store_.dataDir(), o.dataHash, o.dataSize, &why) != 0) {
    inRow = !small && store_.readInlineData(o.dataHash, &rowBytes_) == ST_OK;
    if (!inRow) {
      CLOG("session %lld: object %lld: %s", (long long)id_, (long long)o.objid, why.c_str());
      return OBJDATA_FAILED;
    }
  }
  if (inRow && rowBytes_.size() != o.dataSize) {
    CLOG("session %lld: object %lld: its data row is not of its recorded size", (long long)id_, (long long)o.objid);
    return OBJDATA_FAILED;
  }
  const uint32_t chunk = largeBuffers_ ? VB_EXTDATA_MAX : VB_DATA_MAX;
  const uint32_t hdr = largeBuffers_ ? VERB_HDR_EXT : VERB_HDR_SHORT;
  const size_t per = hdr + chunk;
  if (inRow) {
    size_t rowAt = 0;
    Sha256 rowSha;
    unsigned char* b = outBuf(per);
    while (rowAt < rowBytes_.size()) {
      long n = (long)std::min<size_t>(chunk, rowBytes_.size() - rowAt);
      std::memcpy(b + hdr, rowBytes_.data() + rowAt, (size_t)n);
      rowSha.update(b + hdr, (size_t)n);
      rowAt += (size_t)n;
      const bool cutNow = countBytes(n);
      uint32_t len = 0;
      if (n > 0) {
        if (vbBuildData(b, (uint32_t)per, b + hdr, (uint32_t)n, largeBuffers_, &len) != 0) return OBJDATA_FAILED;
        int e = send(b, len);
        if (e != kConvMore) {
          *end = e;
          return OBJDATA_FAILED;
        }
      }
      if (cutNow) return cutEnds();
    }
    if (rowSha.hex() != o.dataHash) return hashWrong();
    return OBJDATA_OK;
  }
  // A file is read a batch of verbs at a time straight into their places,
  // the verbs laid end to end and sent in one go.  Two batches take turns:
  // a large file is hashed on the reader's worker while its batch is sent
  // and the next one read, so a batch is reused only once hashed.
  constexpr size_t kBatchBytes = 1u << 20, kAsideFrom = 256u << 10;
  const size_t slots = std::max<size_t>(1, kBatchBytes / chunk);
  unsigned char* base = outBuf(2 * slots * per);
  if (o.dataSize >= kAsideFrom) r.hashAside();
  uint64_t readTo = 0, batchEnd[2] = {0, 0};
  struct iovec iov[64];
  std::vector<uint32_t> lens;
  lens.reserve(slots);
  for (int half = 0;; half ^= 1) {
    unsigned char* b = base + half * slots * per;
    r.hashedTo(batchEnd[half]);
    int k = 0;
    for (uint64_t left = o.dataSize - readTo; k < (int)slots && left; ++k) {
      const size_t n = (size_t)std::min<uint64_t>(chunk, left);
      iov[k] = {b + k * per + hdr, n};
      left -= n;
    }
    if (k == 0) break;
    size_t good = 0;
    const bool failed = r.readSpans(iov, k, &good) < 0;
    readTo += good;
    batchEnd[half] = readTo;
    // Only whole verbs' bytes go out: a read that fails sends none of its verb.
    lens.clear();
    bool cutNow = false;
    for (int i = 0; i < k && !cutNow; ++i) {
      long n = (long)iov[i].iov_len;
      if (good < (size_t)n) break;
      good -= (size_t)n;
      cutNow = countBytes(n);
      uint32_t len = 0;
      if (n > 0) {
        unsigned char* v = b + i * per;
        if (vbBuildData(v, (uint32_t)per, v + hdr, (uint32_t)n, largeBuffers_, &len) != 0) return OBJDATA_FAILED;
        lens.push_back(len);
      }
    }
    if (!lens.empty()) {
      int e = lens.size() == 1 ? send(b, lens[0]) : host_.convSendMany(b, lens);
      if (e != kConvMore) {
        *end = e;
        return OBJDATA_FAILED;
      }
    }
    if (cutNow) return cutEnds();
    if (failed) {
      CLOG("session %lld: object %lld: its data file cannot be read whole", (long long)id_, (long long)o.objid);
      return OBJDATA_FAILED;
    }
  }
  if (!r.verified()) return hashWrong();
  return OBJDATA_OK;
}

int ObjConv::onObjRtrv(const InVerb& v, bool inTxn) {
  vbObjRtrv q;
  if (vbReadObjRtrv(v.data, v.length, &q) != 0) return host_.convProtocol("malformed", v);
  // The ids are copied: the verb buffer is the session's.
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; i < q.count; ++i) {
    cuObjId id = vbObjRtrvId(q, i);
    ids.push_back((uint64_t)id.high << 32 | id.low);
  }
  restoreBytes_ = 0;
  // The two components of a subfile pair in one batch go in the order
  // `subfileorder` asks for, whatever order the client named them in.
  {
    std::map<uint64_t, uint64_t> deltaOfBase;  // both in the batch
    for (uint64_t id : ids) {
      ObjectRec d;
      if (store_.getObject(node_, (int64_t)id, now(), &d) == ST_OK && d.baseId &&
          std::find(ids.begin(), ids.end(), (uint64_t)d.baseId) != ids.end())
        deltaOfBase[(uint64_t)d.baseId] = id;
    }
    if (!deltaOfBase.empty()) {
      std::map<uint64_t, uint64_t> baseOfDelta;
      for (const auto& [b, d] : deltaOfBase) baseOfDelta[d] = b;
      std::vector<uint64_t> ordered;
      std::set<uint64_t> placed;
      for (uint64_t id : ids) {
        auto asBase = deltaOfBase.find(id);
        auto asDelta = baseOfDelta.find(id);
        if (asBase == deltaOfBase.end() && asDelta == baseOfDelta.end()) {
          ordered.push_back(id);
          continue;
        }
        if (placed.count(id)) continue;
        const uint64_t base = asBase != deltaOfBase.end() ? id : asDelta->second;
        const uint64_t delta = asBase != deltaOfBase.end() ? asBase->second : id;
        ordered.push_back(cfg_.deltaFirst ? delta : base);
        ordered.push_back(cfg_.deltaFirst ? base : delta);
        placed.insert(base);
        placed.insert(delta);
      }
      ids.swap(ordered);
    }
  }
  const FaultRecord* mount = fault(FAULT_MOUNT);
  const FaultRecord* cut = fault(FAULT_CUT);
  const FaultRecord* status = fault(FAULT_STATUS);
  const FaultRecord* abort = fault(FAULT_RESULT);
  constexpr uint8_t kMountWaits = 2;     // ObjRtrv's mount mode: the client waits for mounts
  constexpr uint8_t kReasonMedia = 9;    // the batch needs a mount the client does not wait for
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t id = ids[i];
    const size_t nth = i + 1;
    if (mount && (size_t)std::max(1, mount->value) == nth && q.flag != kMountWaits) {
      CLOG("session %lld: fault: object %llu needs a mount; the batch ends with reason 9", (long long)id_,
           (unsigned long long)id);
      return endBatch(TXN_VOTE_ABORT, kReasonMedia, inTxn);
    }
    ObjectRec o;
    bool found = store_.getObject(node_, (int64_t)id, now(), &o) == ST_OK && kindTakes(q.kind, o.copyKind);
    vbObjDataId bid{(uint32_t)(id >> 32), (uint32_t)id};
    unsigned char* b = outBuf(64);
    uint32_t len = 0;
    vbBuildBeginObjData(b, 64, &bid, &len);
    int end = send(b, len);
    if (end != kConvMore) return end;
    uint8_t st = OBJDATA_UNAVAILABLE;
    if (status && (size_t)std::max(1, status->object) == nth) {
      st = (uint8_t)status->value;
      CLOG("session %lld: fault: object %llu ends with status %u", (long long)id_, (unsigned long long)id, st);
    } else if (found) {
      store_.fsBusy(o.fsid, 1);
      st = streamData(o, &end);
      store_.fsBusy(o.fsid, -1);
      if (end != kConvMore) return end;
    } else {
      CLOG("session %lld: retrieve of object %llu, which node '%s' has not", (long long)id_, (unsigned long long)id,
           node_.c_str());
    }
    vbEndObjData e{bid.idHigh, bid.idLow, st};
    b = outBuf(64);
    vbBuildEndObjData(b, 64, &e, &len);
    end = send(b, len);
    if (end != kConvMore) return end;
    if (cut && cut->object > 0 && (size_t)cut->object == nth) {
      CLOG("session %lld: fault: retrieve cut after %zu objects", (long long)id_, nth);
      return END_FAULT;
    }
    if (abort && (size_t)std::max(1, abort->object) == nth && abort->value != 0) {
      CLOG("session %lld: fault: the batch ends after %zu objects with reason %d", (long long)id_, nth, abort->value);
      return endBatch(TXN_VOTE_ABORT, (uint8_t)abort->value, inTxn);
    }
  }
  return endList(true, inTxn);
}

// The end of a retrieve batch with the server's own vote and reason.
int ObjConv::endBatch(uint8_t vote, uint8_t reason, bool inTxn) {
  if (inTxn) {
    if (hasWork()) dropWork();
    inTxn_ = false;
    host_.convTxnEnded();
  }
  return sendEndTxn(vote, reason);
}

// ---- no-query restores ----

namespace {
// Whether a stored request asks for the same objects as a new one.
// A request rebuilt from the restartable-restores list carries the
// restore's start date (VB_RestoreQryResp's second date) as its
// point-in-time date.
bool sameRequest(const vbNoQueryRestore& a, const vbNoQueryRestore& b, const DateTime& started) {
  return a.fsID == b.fsID && a.objType == b.objType && str(a.hl) == str(b.hl) && str(a.ll) == str(b.ll) &&
         str(a.owner) == str(b.owner) && str(a.block) == str(b.block) &&
         (std::memcmp(&a.pitDate, &b.pitDate, sizeof a.pitDate) == 0 ||
          std::memcmp(&started, &b.pitDate, sizeof started) == 0);
}

uint64_t orderKey(const ObjectRec& o) {
  uint32_t depth = 0;
  for (char c : o.hl + o.ll) depth += c == '\\' || c == '/';
  return (uint64_t)(o.objType == 2 ? 0 : 1) << 56 | (uint64_t)std::min<uint32_t>(depth, 0xFFFF) << 40 |
         ((uint64_t)o.objid & 0xFFFFFFFFFFull);
}
}  // namespace

int ObjConv::onNoQueryRestore(const InVerb& v, bool inTxn) {
  vbNoQueryRestore n;
  if (vbReadNoQueryRestore(v.data, v.length, &n) != 0) return host_.convProtocol("malformed", v);
  const std::string request((const char*)v.data, v.length);
  const bool mountPrompting = n.mountPrompt == NQR_MOUNT_PROMPT;
  if (inTxn) {
    inTxn_ = false;
    host_.convTxnEnded();
  }
  auto finish = [&](uint8_t status) {
    unsigned char* b = outBuf(64);
    uint32_t len = 0;
    if (cfg_.restoreEndStream) vbBuildEndNqrStream(b, 64, status, &len);
    else vbBuildEndNoQueryRestore(b, 64, status, &len);
    return send(b, len);
  };
  if (!ownNode(n.node)) return finish(kNqrEndNothing);

  RestoreRec rec;
  int64_t start = 0;
  if (n.flag33 == 1) {
    bool found = false;
    for (const RestoreRec& r : store_.listRestores(node_)) {
      vbNoQueryRestore old;
      if (vbReadNoQueryRestore(r.request.data(), r.request.size(), &old) == 0 &&
          sameRequest(old, n, srvDateOrZero(r.started))) {
        rec = r;
        found = true;
      }
    }
    if (!found) {
      CLOG("session %lld: restart of a no-query restore node '%s' has not", (long long)id_, node_.c_str());
      return finish(NQR_END_CANNOT_RESTART);
    }
    store_.attachRestore(rec.id, id_);
    start = rec.done;
    CLOG("session %lld: restore %lld restarted after %lld objects", (long long)id_, (long long)rec.id,
         (long long)start);
  } else {
    rec.node = node_;
    rec.fsid = n.fsID;
    rec.started = rec.lastRun = now();
    rec.request = request;
    rec.block = str(n.block);
    rec.session = id_;
    rec.id = store_.restoreBegin(rec);
    if (rec.id == 0) return finish(kNqrEndNothing);
  }
  restoreId_ = rec.id;

  Store::ObjQuery sq;
  sq.node = node_;
  sq.fsid = n.fsID;
  sq.objType = n.objType;
  sq.hl = str(n.hl);
  sq.ll = str(n.ll);
  sq.owner = str(n.owner);
  sq.restoreNames = true;
  const int64_t pit = srvDateToUnix(n.pitDate);
  sq.selector = pit > 0 ? 0xFF : 1;
  sq.pitDate = pit;
  std::vector<ObjectRec> rows;
  if (store_.queryObjects(sq, now(), &rows) != ST_OK) rows.clear();
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ObjectRec& a, const ObjectRec& b) { return orderKey(a) < orderKey(b); });
  if (rows.empty()) {
    store_.restoreEnd(rec.id);
    restoreId_ = 0;
    return finish(kNqrEndNothing);
  }
  store_.fsBusy(n.fsID, 1);
  struct Unbusy {
    Store& s;
    int64_t fs;
    ~Unbusy() { s.fsBusy(fs, -1); }
  } unbusy{store_, (int64_t)n.fsID};
  return streamRestore(rows, (size_t)start, rec.id, mountPrompting, finish);
}

int ObjConv::buildInsert(const ObjectRec& o, uint8_t objType, uint64_t pair, unsigned char* b, uint32_t* len) {
  vbObjDataId id{(uint32_t)((uint64_t)o.objid >> 32), (uint32_t)o.objid};
  vbBackInsNorm ins{};
  ins.ins.fsID = (uint32_t)o.fsid;
  ins.ins.objType = objType;
  ins.ins.name = vbObjName{{o.hl.data(), (uint32_t)o.hl.size()}, {o.ll.data(), (uint32_t)o.ll.size()},
                           o.ll.empty() ? '\\' : o.ll[0]};
  ins.ins.copyGroup = o.copyGroup;
  ins.ins.mgmtClass = o.mgmtClass;
  ins.ins.owner = {o.owner.data(), (uint32_t)o.owner.size()};
  ins.ins.attr = {o.attrs.data(), (uint32_t)o.attrs.size()};
  ins.ins.sizeHigh = (uint32_t)(o.sizeEstimate >> 32);
  ins.ins.sizeLow = (uint32_t)o.sizeEstimate;
  ins.ins.insertKind = o.insertKind;
  ins.ins.groupLeader = o.groupLeader.size() == GROUP_LEADER_ID_SIZE ? (const unsigned char*)o.groupLeader.data()
                                                                   : nullptr;
  ins.pairHigh = (uint32_t)(pair >> 32);
  ins.pairLow = (uint32_t)pair;
  // The names go as stored: for the shifted types the low-level name
  // keeps its leading delimiter.  A verb over kInsertVerbMax is not built.
  if (cfg_.inserts == INSERTS_OBJECT) {
    // The backup-set form: the file space's name travels with the object.
    FileSpaceRec f;
    std::string fsName = store_.getFileSpace(node_, o.fsid, &f) == ST_OK ? f.name : std::string();
    vbObjectInsNorm on{};
    on.version = 1;
    on.ins = ins;
    on.fsName = {fsName.data(), (uint32_t)fsName.size()};
    on.idHigh = id.idHigh;
    on.idLow = id.idLow;
    return vbBuildObjectInsNorm(b, kInsertVerbMax, CP_ASCII, &on, len);
  } else if (cfg_.inserts == INSERTS_MIGR) {
    // A migrated object's one path, with '/' between its components.
    FileSpaceRec f;
    const char d = store_.getFileSpace(node_, o.fsid, &f) == ST_OK ? (char)f.delimiter : '\\';
    std::string path = o.hl + o.ll;
    for (char& c : path)
      if (c == d) c = '/';
    vbMigrInsNorm m{objType, {path.data(), (uint32_t)path.size()}, ins.ins.attr, ins.ins.sizeHigh, ins.ins.sizeLow};
    return vbBuildMigrInsNorm(b, kInsertVerbMax, &m, len);
  }
  return vbBuildBackInsNorm(b, kInsertVerbMax, CP_ASCII, &ins, !cfg_.plainAnswers, len);
}

int ObjConv::streamOne(const ObjectRec& o, uint8_t objType, uint64_t pair, size_t nth) {
  vbObjDataId id{(uint32_t)((uint64_t)o.objid >> 32), (uint32_t)o.objid};
  uint32_t len = 0;
  unsigned char* b = outBuf(kInsertVerbMax);
  if (buildInsert(o, objType, pair, b, &len) != 0) {
    CLOG("session %lld: object %lld left out of the restore: its insert cannot be built", (long long)id_,
         (long long)o.objid);
    return kLeftOut;
  }
  int end = send(b, len);
  if (end != kConvMore) return end;
  const FaultRecord* status = fault(FAULT_STATUS);
  uint8_t st;
  if (status && (size_t)std::max(1, status->object) == nth) {
    st = (uint8_t)status->value;
    CLOG("session %lld: fault: object %lld ends with status %u", (long long)id_, (long long)o.objid, st);
  } else {
    st = streamData(o, &end);
    if (end != kConvMore) return end;
  }
  vbEndObjData e{id.idHigh, id.idLow, st};
  b = outBuf(64);
  vbBuildEndObjData(b, 64, &e, &len);
  return send(b, len);
}

int ObjConv::streamRestore(const std::vector<ObjectRec>& rows, size_t start, int64_t recId, bool mountPrompting,
                           const std::function<int(uint8_t)>& finish) {
  restoreBytes_ = 0;
  const FaultRecord* mount = fault(FAULT_MOUNT);
  const FaultRecord* cut = fault(FAULT_CUT);
  const size_t mountAt = mount ? (size_t)std::max(1, mount->value) : 0;
  auto brokenOff = [&]() {
    if (recId) {
      restoreId_ = 0;
      store_.restoreDetach(recId);
    }
    return finish(kNqrEndCancelled);
  };
  // The client's answer to one of the server's requests; EventLog may come
  // in between.
  auto await = [&](uint32_t want, InVerb* got) {
    for (;;) {
      int e = host_.convRecv(got);
      if (e != kConvMore) return e;
      if (got->code == VB_EventLog) {
        e = onEventLog(*got);
        if (e != kConvMore) return e;
        continue;
      }
      if (got->code != want) return host_.convProtocol("unexpected in a no-query restore", *got);
      return kConvMore;
    }
  };
  // A group ends with EndTxn; its EndTxnResp makes the group's objects done.
  auto endGroup = [&](int64_t doneThrough, bool* refused) {
    int e = sendEndTxn(TXN_VOTE_COMMIT, 0);
    if (e != kConvMore) return e;
    InVerb a;
    if ((e = await(VB_EndTxnResp, &a)) != kConvMore) return e;
    uint8_t first = 0, second = 0;
    if (vbReadEndTxnResp(a.data, a.length, &first, &second) != 0) return host_.convProtocol("malformed", a);
    *refused = first == CONFIRM_REFUSE;
    if (!*refused && recId) store_.restoreProgress(recId, doneThrough);
    return kConvMore;
  };

  const size_t group = std::max<int>(1, cfg_.restoreGroup);
  size_t inGroup = 0, sinceConfirm = 0, sent = 0;
  for (size_t i = start; i < rows.size(); ++i) {
    const ObjectRec& o = rows[i];
    const size_t nth = i - start + 1;  // the fault's count: objects of this run
    vbObjDataId id{(uint32_t)((uint64_t)o.objid >> 32), (uint32_t)o.objid};
    unsigned char* b;
    uint32_t len = 0;
    int end;
    if (mountAt == nth && backupSet_) {
      // The next volume of the set: the client names it.
      vbGetVolumeInfo q{1, 2, (uint8_t)(nth + 1)};
      b = outBuf(64);
      vbBuildGetVolumeInfo(b, 64, &q, &len);
      if ((end = send(b, len)) != kConvMore) return end;
      InVerb a;
      if ((end = await(VB_GetVolumeInfoResp, &a)) != kConvMore) return end;
      vbGetVolumeInfoResp r;
      if (vbReadGetVolumeInfoResp(a.data, a.length, &r) != 0 || r.version != 1)
        return host_.convProtocol("malformed", a);
      std::string name = str(r.volumeName).substr(0, 64);
      for (char& c : name)
        if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E) c = '?';
      CLOG("session %lld: backup-set volume %u answered: class %u, volume '%s'", (long long)id_, q.sequence,
           r.volumeType, name.c_str());
    } else if (mountAt == nth && mountPrompting) {
      std::string vol = toServer("VOL" + std::to_string(o.objid % 1000000)), dev = toServer("FILE");
      vbMediaMount m{{vol.data(), (uint32_t)vol.size()}, {dev.data(), (uint32_t)dev.size()}, id.idHigh, id.idLow};
      b = outBuf(256);
      vbBuildMediaMount(b, 256, CP_ASCII, &m, &len);
      if ((end = send(b, len)) != kConvMore) return end;
      InVerb a;
      if ((end = await(VB_MediaMountResp, &a)) != kConvMore) return end;
      uint8_t answer = 0;
      if (vbReadMediaMountResp(a.data, a.length, &answer) != 0) return host_.convProtocol("malformed", a);
      CLOG("session %lld: media mount for object %lld answered %u", (long long)id_, (long long)o.objid, answer);
      if (answer == 2) return brokenOff();
      if (answer == 3) continue;  // the object is skipped
    }
    // A subfile delta travels with its base: two components of one pair
    // (enhanced inserts only), in the order `subfileorder` asks for.
    ObjectRec base;
    const bool pairs = cfg_.inserts == INSERTS_OBJECT || (cfg_.inserts == INSERTS_BACKINS && !cfg_.plainAnswers);
    if (o.baseId && pairs && store_.getObject(node_, o.baseId, now(), &base) == ST_OK) {
      base.hl = o.hl;
      base.ll = o.ll;
      const uint64_t pair = (uint64_t)o.baseId;
      const ObjectRec& first = cfg_.deltaFirst ? o : base;
      const ObjectRec& second = cfg_.deltaFirst ? base : o;
      const uint8_t firstType = cfg_.deltaFirst ? kTypeDelta : kTypeBase;
      const uint8_t secondType = cfg_.deltaFirst ? kTypeBase : kTypeDelta;
      // Half a pair restores nothing: both inserts must build before
      // either goes out.
      uint32_t l = 0;
      if (buildInsert(first, firstType, pair, outBuf(kInsertVerbMax), &l) != 0 ||
          buildInsert(second, secondType, pair, outBuf(kInsertVerbMax), &l) != 0) {
        CLOG("session %lld: subfile pair of object %lld left out of the restore: its inserts cannot be built",
             (long long)id_, (long long)o.objid);
        continue;
      }
      if ((end = streamOne(first, firstType, pair, nth)) != kConvMore) return end;
      if ((end = streamOne(second, secondType, pair, nth)) != kConvMore) return end;
    } else {
      if (o.baseId)
        CLOG("session %lld: object %lld is a subfile delta sent without its base (plain answers or no base)",
             (long long)id_, (long long)o.objid);
      end = streamOne(o, o.baseId ? kTypeDelta : o.objType, 0, nth);
      if (end == kLeftOut) continue;
      if (end != kConvMore) return end;
    }
    ++sent;
    if (cut && cut->object > 0 && (size_t)cut->object == nth) {
      CLOG("session %lld: fault: restore stream cut after %zu objects", (long long)id_, nth);
      return END_FAULT;
    }
    ++inGroup;
    ++sinceConfirm;
    if (cfg_.confirmEvery > 0 && sinceConfirm >= (size_t)cfg_.confirmEvery) {
      sinceConfirm = 0;
      b = outBuf(16);
      vbBuildConfirm(b, 16, &len);
      if ((end = send(b, len)) != kConvMore) return end;
      InVerb a;
      if ((end = await(VB_ConfirmRespNum, &a)) != kConvMore) return end;
      uint8_t answer = 0;
      uint16_t count = 0;
      if (vbReadConfirmRespNum(a.data, a.length, &answer, &count) != 0) return host_.convProtocol("malformed", a);
      if (answer == CONFIRM_REFUSE) return brokenOff();
    }
    if (inGroup >= group) {
      inGroup = 0;
      bool refused = false;
      if ((end = endGroup((int64_t)i + 1, &refused)) != kConvMore) return end;
      if (refused) return brokenOff();
    }
  }
  if (inGroup > 0) {
    bool refused = false;
    int end = endGroup((int64_t)rows.size(), &refused);
    if (end != kConvMore) return end;
    if (refused) return brokenOff();
  }
  if (recId) {
    store_.restoreEnd(recId);
    restoreId_ = 0;
  }
  CLOG("session %lld: restore %lld of node '%s' complete: %zu objects", (long long)id_, (long long)recId,
       node_.c_str(), sent);
  return finish(NQR_END_OK);
}

// Backup sets: the server keeps none of its own, so a set stands for the
// active backup versions of its node (which must be the session's), matched
// by the request's file-space name, names, type and owner.  Requests before
// the last are kept; the last streams what they all match, as a no-query
// restore does, but not restartable.
int ObjConv::onObjNoQryRestore(const InVerb& v, bool inTxn) {
  vbObjNoQryRestore n;
  if (vbReadObjNoQryRestore(v.data, v.length, &n) != 0) return host_.convProtocol("malformed", v);
  if (inTxn) {
    inTxn_ = false;
    host_.convTxnEnded();
  }
  // A client cannot make the server hold more than a bounded list.
  size_t held = v.length;
  for (const std::string& r : setRequests_) held += r.size();
  if (setRequests_.size() >= kSetRequestsMax || held > kSetBytesMax) {
    setRequests_.clear();
    return host_.convProtocol("too many backup-set requests", v);
  }
  setRequests_.emplace_back((const char*)v.data, v.length);
  if (!n.lastRequested) return kConvMore;
  std::vector<std::string> requests;
  requests.swap(setRequests_);
  auto finish = [&](uint8_t status) {
    unsigned char* b = outBuf(64);
    uint32_t len = 0;
    if (cfg_.restoreEndStream) vbBuildEndNqrStream(b, 64, status, &len);
    else vbBuildEndNoQueryRestore(b, 64, status, &len);
    return send(b, len);
  };
  std::vector<ObjectRec> rows;
  std::vector<int64_t> seen;
  for (const std::string& req : requests) {
    vbObjNoQryRestore r;
    if (vbReadObjNoQryRestore(req.data(), req.size(), &r) != 0) continue;
    if (!ownNode(r.setNode) || !ownNode(r.node)) continue;
    Store::ObjQuery sq;
    sq.node = node_;
    const std::string fsPattern = str(r.fsName);  // both in the server's code page
    sq.objType = r.objType;
    sq.hl = str(r.hl);
    sq.ll = str(r.ll);
    // The whole set goes as an empty low-level pattern (the client's empty
    // source spec): like the empty file-space name, it names everything.
    if (sq.ll.empty()) sq.ll = "\x18";
    sq.owner = str(r.owner);
    sq.restoreNames = true;
    sq.selector = 1;
    for (const FileSpaceRec& f : store_.listFileSpaces(node_)) {
      if (!fsPattern.empty() && !wildMatch(fsPattern, f.name)) continue;
      sq.fsid = f.fsid;
      std::vector<ObjectRec> part;
      if (store_.queryObjects(sq, now(), &part) != ST_OK) continue;
      for (ObjectRec& o : part)
        if (std::find(seen.begin(), seen.end(), o.objid) == seen.end()) {
          seen.push_back(o.objid);
          rows.push_back(std::move(o));
        }
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ObjectRec& a, const ObjectRec& b) { return orderKey(a) < orderKey(b); });
  if (rows.empty()) return finish(kNqrEndNothing);
  CLOG("session %lld: backup-set restore of node '%s': %zu objects from %zu requests", (long long)id_, node_.c_str(),
       rows.size(), requests.size());
  backupSet_ = true;
  const int end = streamRestore(rows, 0, 0, false, finish);
  backupSet_ = false;
  return end;
}

// The node's restartable restores: each answer gives the request back as
// it came.  Word A is the restore's id and the second date (bytes 24 to 30)
// the date it began: CancelRestore names the restore by these two.
int ObjConv::onRestoreQry(const InVerb& v, bool inTxn) {
  vbRestoreQry q;
  if (vbReadRestoreQry(v.data, v.length, &q) != 0) return host_.convProtocol("malformed", v);
  size_t sent = 0;
  if (ownNode(q.node)) {
    const std::string node = toServer(node_);
    // The owner pattern (empty: any) against each request's owner; a
    // request for every owner (0x18 first) is any owner's too.
    const std::string ownerPat = nameKey(str(q.owner));
    for (const RestoreRec& r : store_.listRestores(node_)) {
      vbNoQueryRestore n;
      if (vbReadNoQueryRestore(r.request.data(), r.request.size(), &n) != 0) continue;
      const std::string owner = str(n.owner);
      if (!ownerPat.empty() && !(owner.size() && owner[0] == '\x18') && !wildMatch(ownerPat, owner)) continue;
      vbRestoreQryResp a{};
      a.node = {node.data(), (uint32_t)node.size()};
      a.owner = n.owner;
      a.optA = n.objType;
      a.optB = n.opt24;
      a.optC = n.opt25;
      a.optD = n.opt26;
      a.optE = n.mountPrompt;
      a.optF = n.opt32;
      a.date1 = srvDateOrZero(r.lastRun);
      a.date2 = srvDateOrZero(r.started);
      a.wordA = (uint32_t)r.id;
      a.wordB = n.maxTxnByteLimit;
      a.wordC = n.comfirmFileSize;
      a.block = {r.block.data(), (uint32_t)r.block.size()};
      unsigned char* b = outBuf(65536 + 64);
      uint32_t len = 0;
      if (vbBuildRestoreQryResp(b, 65535, CP_ASCII, &a, &len) != 0) continue;
      int end = send(b, len);
      if (end != kConvMore) return end;
      ++sent;
    }
  }
  return endList(sent > 0, inTxn);
}

int ObjConv::onCancelRestore(const InVerb& v, bool inTxn) {
  vbCancelRestore c;
  if (vbReadCancelRestore(v.data, v.length, &c) != 0) return host_.convProtocol("malformed", v);
  RestoreRec r;
  bool ok = false;
  if (store_.getRestore(node_, c.restoreId, &r) == ST_OK && r.session == 0) {
    DateTime began = srvDateOrZero(r.started);
    ok = std::memcmp(&began, &c.date, sizeof began) == 0 && store_.restoreEnd(r.id) == ST_OK;
  }
  CLOG("session %lld: cancel of restore %u %s", (long long)id_, c.restoreId, ok ? "done" : "refused: no such restore");
  return endList(ok, inTxn);
}

}  // namespace bxms
