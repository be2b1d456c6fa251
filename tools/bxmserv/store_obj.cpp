// The store's object layer: file spaces, transactions, versions, queries,
// expiry and the data check.
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <set>
#include "datafile.h"
#include "match.h"
#include "store.h"
#include "store_impl.h"

namespace bxms {

namespace {

// The readers below take these columns by position, 0 (objid) to 22 (base_id), so a new column
// goes at the end and into readObjectInto as well. The text needs objects aliased as o and joined
// to filespaces as f. eachActiveBackup appends two more columns and reads them as 23 and 24.
const char* kObjCols =
    "o.objid, o.fsid, o.copy_kind, o.objtype, o.hl, o.ll, o.owner, o.mgmtclass, o.copygroup, o.description, "
    "o.attrs, o.size_estimate, o.insert_kind, o.group_leader, o.group_id, o.data_digest, o.data_size, o.inserted, "
    "o.deactivated, o.active, f.node, f.delimiter, o.base_id";

// SQLite gives a null pointer for NULL and for a zero-length blob, so both leave the string empty.
// The bytes are copied because the column's memory lasts only until the statement steps or is
// reset. Assigning into an existing string lets its capacity be used again.
void assignBytes(Stmt& s, int i, std::string& to) {
  const void* p = sqlite3_column_blob(s.raw(), i);
  if (p)
    to.assign((const char*)p, (size_t)sqlite3_column_bytes(s.raw(), i));
  else
    to.clear();
}

// Into the record's own strings: a reader of many rows keeps their room.
void readObjectInto(Stmt& s, ObjectRec& o, uint8_t* delimiter = nullptr) {
  o.objid = s.col64(0);
  o.fsid = s.col64(1);
  o.copyKind = (int)s.col64(2);
  o.objType = (uint8_t)s.col64(3);
  assignBytes(s, 4, o.hl);
  assignBytes(s, 5, o.ll);
  assignBytes(s, 6, o.owner);
  o.mgmtClass = (uint32_t)s.col64(7);
  o.copyGroup = (uint32_t)s.col64(8);
  assignBytes(s, 9, o.description);
  assignBytes(s, 10, o.attrs);
  o.sizeEstimate = (uint64_t)s.col64(11);
  o.insertKind = (uint8_t)s.col64(12);
  // The insert stores an empty group leader as NULL, and here NULL turns back into an empty
  // string.
  if (s.colNull(13))
    o.groupLeader.clear();
  else
    assignBytes(s, 13, o.groupLeader);
  o.groupId = (uint64_t)s.col64(14);
  // Becomes 64 hex digits, or an empty string for a version without data.
  o.dataHash = s.colDigest(15);
  o.dataSize = (uint64_t)s.col64(16);
  o.inserted = s.col64(17);
  o.deactivated = s.col64(18);
  o.active = s.col64(19) != 0;
  o.node = s.colText(20);
  // The delimiter belongs to the file space and has no field in the record, so a caller that
  // matches names with it asks for it separately.
  if (delimiter) *delimiter = (uint8_t)s.col64(21);
  o.baseId = s.col64(22);
}

// Makes a fresh record per row, for callers that keep the rows. A loop that reuses its records
// calls readObjectInto instead.
ObjectRec readObject(Stmt& s, uint8_t* delimiter = nullptr) {
  ObjectRec o;
  readObjectInto(s, o, delimiter);
  return o;
}

// Read by position in readFs, so both change together. The names carry no alias, which suits
// statements over filespaces alone.
const char* kFsCols =
    "fsid, node, name, type, info, delimiter, codepage, occupancy, capacity, backup_start, backup_end, image_date";

// Name, type and info are read as blobs, the way OP_FSADD and OP_FSUPD bind them. The node is read
// as text.
FileSpaceRec readFs(Stmt& s) {
  FileSpaceRec f;
  f.fsid = s.col64(0);
  f.node = s.colText(1);
  f.name = s.colBytes(2);
  f.type = s.colBytes(3);
  f.info = s.colBytes(4);
  f.delimiter = (uint8_t)s.col64(5);
  f.codePage = (uint16_t)s.col64(6);
  f.occupancy = (uint64_t)s.col64(7);
  f.capacity = (uint64_t)s.col64(8);
  f.backupStart = s.col64(9);
  f.backupEnd = s.col64(10);
  f.imageDate = s.col64(11);
  return f;
}

// Null means no policy set, no such class, or a class without a copy group of this kind. A kind
// other than COPY_BACKUP is taken as archive. The result points into the class record of the
// policy set, so it must not outlive that set.
const CopyGroupRec* copyGroupOf(const PolicySetRec* pol, uint32_t classId, int kind) {
  if (!pol) return nullptr;
  const MgmtClassRec* c = pol->findId(classId);
  if (!c) return nullptr;
  if (kind == COPY_BACKUP) return c->hasBackup ? &c->backup : nullptr;
  return c->hasArchive ? &c->archive : nullptr;
}

// Times are kept in seconds and retention in days: 30 days come to 2,592,000.
constexpr int64_t kDay = 86400;

}  // namespace

// ---- the data lock: whoever installs or removes data files holds it, in
// the server and in the administration commands alike ----

int Store::lockData() {
  // The descriptor is opened at the first use and kept for later calls. O_CLOEXEC keeps it out of
  // programs this process starts, which would otherwise share the open file and so the lock.
  if (dataLockFd_ < 0) {
    std::string p = dir_ + "/data.lock";
    dataLockFd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (dataLockFd_ < 0) {
      err_ = "cannot open '" + p + "'";
      return ST_ERROR;
    }
  }
  // Waits until another holder lets go, and starts again when a signal interrupts the wait. The
  // lock belongs to the open file, so a second call on the same descriptor succeeds at once and
  // does not nest: one unlock releases it. Threads sharing this Store are kept apart by mu_, not
  // by this lock.
  while (flock(dataLockFd_, LOCK_EX) != 0)
    if (errno != EINTR) {
      err_ = "cannot lock the data";
      return ST_ERROR;
    }
  return ST_OK;
}

// The file stays open for the next lockData. Without an earlier successful open this does nothing.
void Store::unlockData() {
  if (dataLockFd_ >= 0) flock(dataLockFd_, LOCK_UN);
}

// Rows of no reference go, inside the caller's SQLite transaction; their
// files are removed by the caller once it committed.
int Store::gcData(std::vector<std::string>* unlinkLater, int* dropped) {
  {
    // The digests are read before the DELETE, since afterwards nothing would say which files to
    // remove. The inner scope resets this statement before the rows it read are deleted.
    Stmt s(prepared("SELECT digest, inrow FROM objdata WHERE refs <= 0"));
    if (!s.ok()) return fail("collect data");
    while (s.step() == SQLITE_ROW) {
      // Counts rows kept inline as well as those with a file. Only the latter are put on the list,
      // because an inline row has no file to unlink.
      if (dropped) ++*dropped;
      if (!s.col64(1)) unlinkLater->push_back(s.colDigest(0));
    }
  }
  // Takes the same condition as the SELECT. Inside one write transaction no other connection can
  // change refs between the two, so the rows deleted are the rows listed.
  Stmt d(prepared("DELETE FROM objdata WHERE refs <= 0"));
  if (!d.ok() || d.step() != SQLITE_DONE) return fail("collect data");
  return ST_OK;
}

// To be called after the commit and before unlockData. Unlinking before a commit that then fails
// would leave a row naming a file that is gone. A failed unlink is ignored: the file is then one
// no row names, which cleanData removes later.
void Store::unlinkData(const std::vector<std::string>& hashes) {
  for (const std::string& h : hashes) {
    std::string p = dataPath(dataDir(), h);
    if (!p.empty()) unlink(p.c_str());
  }
}

// ---- file spaces ----

int Store::addAccessRule(AccessRuleRec* r) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // OR IGNORE turns a duplicate rule into an insert of no row instead of an error. Grantee, user
  // and the two name parts are bound as blobs, and SQLite holds a blob and a text of the same
  // bytes to be different values, so other statements comparing these columns must bind blobs too.
  Stmt s(prepared("INSERT OR IGNORE INTO accessrules(node, type, grantee, user, fsid, hl, ll) "
                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  if (!s.ok()) return fail("add access rule");
  s.text(1, r->node).i64(2, r->type);
  s.blob(3, r->grantee.data(), (int)r->grantee.size()).blob(4, r->user.data(), (int)r->user.size());
  s.i64(5, r->fsid).blob(6, r->hl.data(), (int)r->hl.size()).blob(7, r->ll.data(), (int)r->ll.size());
  if (s.step() != SQLITE_DONE) return fail("add access rule");
  // Tested before the row id is read: after an ignored insert, sqlite3_last_insert_rowid would
  // still give the id of some earlier insert.
  if (!sqlite3_changes(db_)) return ST_EXISTS;
  r->id = sqlite3_last_insert_rowid(db_);
  return ST_OK;
}

// The node is part of the condition, so an id that belongs to another node's rule gives
// ST_NOT_FOUND and deletes nothing.
int Store::deleteAccessRule(const std::string& node, int64_t id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("DELETE FROM accessrules WHERE node = ?1 AND id = ?2"));
  // The comma expression binds and then steps, and || keeps it from running on a statement that
  // failed to prepare. The same form is used throughout the file.
  if (!s.ok() || (s.text(1, node).i64(2, id), s.step()) != SQLITE_DONE) return fail("delete access rule");
  return sqlite3_changes(db_) ? ST_OK : ST_NOT_FOUND;
}

// The rules come in the order of their ids. If the statement cannot be prepared the list is empty,
// the same as for a node without rules.
std::vector<AccessRuleRec> Store::listAccessRules(const std::string& node) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<AccessRuleRec> out;
  Stmt s(prepared("SELECT id, node, type, grantee, user, fsid, hl, ll FROM accessrules WHERE node = ?1 ORDER BY id"));
  if (!s.ok()) return out;
  s.text(1, node);
  while (s.step() == SQLITE_ROW) {
    AccessRuleRec r;
    r.id = s.col64(0);
    r.node = s.colBytes(1);
    r.type = (int)s.col64(2);
    r.grantee = s.colBytes(3);
    r.user = s.colBytes(4);
    r.fsid = s.col64(5);
    r.hl = s.colBytes(6);
    r.ll = s.colBytes(7);
    out.push_back(r);
  }
  return out;
}

// The node is looked up first, so an unknown node gives ST_NOT_FOUND, while a set of that node and
// name already there gives ST_EXISTS through the ignored insert.
int Store::defineObjectSet(const ObjectSetRec& set) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  {
    Stmt q(prepared("SELECT 1 FROM nodes WHERE name = ?1"));
    if (!q.ok() || (q.text(1, set.node), q.step()) != SQLITE_ROW) return ST_NOT_FOUND;
  }
  Stmt s(prepared("INSERT OR IGNORE INTO objectsets(node, name, description, fslist, retention, created) "
                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"));
  if (!s.ok()) return fail("define backup set");
  s.text(1, set.node).text(2, set.name).text(3, set.description).text(4, set.fsList).i64(5, set.retention).i64(6, set.created);
  if (s.step() != SQLITE_DONE) return fail("define backup set");
  return sqlite3_changes(db_) ? ST_OK : ST_EXISTS;
}

// An empty node lists the sets of all nodes, because ?1 = '' is then true for each row.
std::vector<ObjectSetRec> Store::listObjectSets(const std::string& node) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<ObjectSetRec> out;
  Stmt s(prepared("SELECT node, name, description, fslist, retention, created FROM objectsets "
                  "WHERE ?1 = '' OR node = ?1 ORDER BY node, name"));
  if (!s.ok()) return out;
  s.text(1, node);
  while (s.step() == SQLITE_ROW) {
    ObjectSetRec r;
    r.node = s.colBytes(0);
    r.name = s.colBytes(1);
    r.description = s.colBytes(2);
    r.fsList = s.colBytes(3);
    r.retention = s.col64(4);
    r.created = s.col64(5);
    out.push_back(r);
  }
  return out;
}

// An empty node lists the file spaces of all nodes, grouped by node.
std::vector<FileSpaceRec> Store::listFileSpaces(const std::string& node) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<FileSpaceRec> out;
  std::string sql = std::string("SELECT ") + kFsCols + " FROM filespaces WHERE ?1 = '' OR node = ?1 ORDER BY node, fsid";
  Stmt s(prepared(sql));
  if (!s.ok()) return out;
  s.text(1, node);
  while (s.step() == SQLITE_ROW) out.push_back(readFs(s));
  return out;
}

// The lookup needs both the id and the owning node, so another node's file space reads as
// ST_NOT_FOUND. applyOne relies on this for its ownership checks. A null out asks just whether it
// exists.
int Store::getFileSpace(const std::string& node, int64_t fsid, FileSpaceRec* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::string sql = std::string("SELECT ") + kFsCols + " FROM filespaces WHERE fsid = ?1 AND node = ?2";
  Stmt s(prepared(sql));
  if (!s.ok()) return fail("read file space");
  s.i64(1, fsid).text(2, node);
  int rc = s.step();
  if (rc == SQLITE_DONE) return ST_NOT_FOUND;
  if (rc != SQLITE_ROW) return fail("read file space");
  if (out) *out = readFs(s);
  return ST_OK;
}

// The name is bound as a blob, as OP_FSADD stores it. Bound as text it would not compare equal to
// the stored value.
int Store::findFileSpace(const std::string& node, const std::string& name, FileSpaceRec* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::string sql = std::string("SELECT ") + kFsCols + " FROM filespaces WHERE node = ?1 AND name = ?2";
  Stmt s(prepared(sql));
  if (!s.ok()) return fail("read file space");
  s.text(1, node).bytes(2, name);
  int rc = s.step();
  if (rc == SQLITE_DONE) return ST_NOT_FOUND;
  if (rc != SQLITE_ROW) return fail("read file space");
  if (out) *out = readFs(s);
  return ST_OK;
}

// Runs as a one-operation transaction, so it gets the busy check, the data lock and the collection
// of unreferenced data that a client's deletion gets. Selector 1 is the one that removes the file
// space's own row. The time is passed as 0 since OP_FSDEL does not read it.
int Store::deleteFileSpace(const std::string& node, int64_t fsid) {
  std::vector<TxnOp> ops(1);
  ops[0].kind = OP_FSDEL;
  ops[0].fs.fsid = fsid;
  ops[0].selector = 1;
  uint8_t reason = 0;
  std::string why;
  int rc = applyTxn(node, ops, 0, &reason, &why);
  // A refusal for a missing file space becomes ST_NOT_FOUND. Other refusals, such as a file space
  // in use, stay ST_INVALID, and their text is copied to err_ if that is empty.
  if (rc == ST_INVALID && reason == TXR_NO_MATCH) return ST_NOT_FOUND;
  if (rc != ST_OK && err_.empty()) err_ = why;
  return rc;
}

// Counts users per file space: +1, +1, -1 leaves 1 and the space is still busy. The entry is
// erased at zero, because fsIsBusy and OP_FSDEL test only whether an entry is there, not its
// value.
void Store::fsBusy(int64_t fsid, int delta) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  int& n = busyFs_[fsid];
  n += delta;
  if (n <= 0) busyFs_.erase(fsid);
}

bool Store::fsIsBusy(int64_t fsid) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return busyFs_.count(fsid) != 0;
}

// ---- transactions ----

int Store::applyTxn(const std::string& node, std::vector<TxnOp>& ops, int64_t now, uint8_t* reason,
                    std::string* why, bool objectInserts) {
  // The order is the mutex, then the data lock, then the SQLite transaction, the same as in expire
  // and cleanData, so that two callers cannot each wait for what the other holds. The mutex is
  // recursive because applyOne calls getFileSpace, findFileSpace and getObject, which lock it
  // again.
  std::lock_guard<std::recursive_mutex> g(mu_);
  *reason = 0;
  // The operations' temporary files belong to this call once it starts, so the failure paths
  // remove them. Clearing the path keeps a file that was already dealt with from being unlinked
  // under a name that may be in use again.
  auto dropTemps = [&] {
    for (TxnOp& op : ops)
      if (!op.tempPath.empty()) {
        unlink(op.tempPath.c_str());
        op.tempPath.clear();
      }
  };
  if (lockData() != ST_OK) {
    dropTemps();
    *why = err_;
    return ST_ERROR;
  }
  // Read once, before the transaction, and used for the whole of it. When it cannot be read a
  // default-made set goes to applyOne in its place.
  PolicySetRec pol;
  bool havePolicy = nodePolicy(node, &pol) == ST_OK;
  // These members hold answers of one transaction. The cache was filled for the node of the
  // previous call, and another process may have given out object ids since, so both start afresh;
  // -1 means the counter has not been read.
  ownFsCache_.clear();
  objectInserts_ = objectInserts;
  objSeq_ = objSeqRead_ = -1;
  // IMMEDIATE takes SQLite's write lock at once. What the operations read is then still true when
  // they write, and the transaction cannot fail halfway for want of the lock.
  if (exec("BEGIN IMMEDIATE") != ST_OK) {
    dropTemps();
    unlockData();
    *why = err_;
    return ST_ERROR;
  }
  // Hashes whose files were put in place here. The rollback cannot undo a file, so the failure
  // path below goes through this list.
  std::vector<std::string> installed;
  std::vector<std::pair<int64_t, std::string>> touched;  // (fsid, name identity)
  // Cannot be mistaken for a class: class ids are 32-bit unsigned, so widened to 64 bits they are
  // 0 or more.
  constexpr int64_t kNotOnlyInserts = -1;
  // Per name touched, in order: the inserting op's class, or kNotOnlyInserts.
  std::vector<int64_t> touchKind;
  const PolicySetRec none;
  const PolicySetRec& usePol = havePolicy ? pol : none;
  int rc = ST_OK;
  for (TxnOp& op : ops) {
    unsigned char digest[kDigestSize];
    // Data comes in three ways: bytes to keep in the row, a temporary file to install, or a bare
    // hash of data already stored. In each case the reference is counted before applyOne inserts
    // the version naming it, and an error later undoes both with the rollback.
    const bool hasData = op.kind == OP_INSERT && !op.obj.dataHash.empty();
    if (hasData && !digestOfHex(op.obj.dataHash, digest)) {
      err_ = "record data: no data of hash " + op.obj.dataHash;
      rc = ST_ERROR;
      break;
    }
    if (hasData) {
      // The data row with the reference this version adds.  Identical data
      // kept either way serves: a file of that hash stays one.
      if (op.inlineData) {
        // A second version of the same bytes takes the conflict branch: refs goes from 1 to 2,
        // while size, inrow and bytes stay as they were. The true argument skips clearing the
        // bindings at scope end, so the three parameters must be bound on each use. Static binding
        // works because digest and dataBytes outlive the step.
        Stmt d(hot(HS_DATA_IN_ROW, "INSERT INTO objdata(digest, size, refs, inrow, bytes) VALUES(?1, ?2, 1, 1, ?3) "
                        "ON CONFLICT(digest) DO UPDATE SET refs = refs + 1"), true);
        if (d.ok()) d.blobStatic(1, digest, kDigestSize).i64(2, (int64_t)op.obj.dataSize).blobStatic(3, op.dataBytes.data(), (int)op.dataBytes.size());
        if (!d.ok() || d.step() != SQLITE_DONE) {
          rc = fail("record data");
          break;
        }
      } else if (!op.tempPath.empty()) {
        bool inRow = false;
        {
          // Asked before the install, because a file must not be put beside a row that already
          // holds the same bytes: verifyData would report it as a file no row names.
          Stmt q(prepared("SELECT inrow FROM objdata WHERE digest = ?1"));
          inRow = q.ok() && (q.blobStatic(1, digest, kDigestSize), q.step()) == SQLITE_ROW && q.col64(0) != 0;
        }
        if (inRow) {  // the same bytes are kept in their row already
          unlink(op.tempPath.c_str());
          op.tempPath.clear();
        } else if (dataInstall(dataDir(), op.tempPath, op.obj.dataHash, why) != 0) {
          *reason = TXR_NO_DATA_ROOM;
          rc = ST_INVALID;
          break;
        }
        // The path is still set only when the file branch was taken, since the in-row branch
        // cleared it. Clearing it now hands the file over to the data directory, so dropTemps will
        // not touch it.
        if (!op.tempPath.empty()) installed.push_back(op.obj.dataHash);
        op.tempPath.clear();
        // Also serves the in-row case: the conflict branch raises refs and leaves the existing row
        // inline.
        Stmt d(hot(HS_DATA_FILE, "INSERT INTO objdata(digest, size, refs) VALUES(?1, ?2, 1) ON CONFLICT(digest) DO UPDATE SET refs = refs + 1"), true);
        if (!d.ok() || (d.blobStatic(1, digest, kDigestSize).i64(2, (int64_t)op.obj.dataSize), d.step()) != SQLITE_DONE) {
          rc = fail("record data");
          break;
        }
      } else {
        // Data the store has already: its row must exist.
        Stmt d(hot(HS_DATA_REF, "UPDATE objdata SET refs = refs + 1 WHERE digest = ?1"), true);
        if (!d.ok() || (d.blobStatic(1, digest, kDigestSize), d.step()) != SQLITE_DONE) {
          rc = fail("record data");
          break;
        }
        // An UPDATE that matches no row still ends in SQLITE_DONE, so the change count is what
        // tells an unknown hash from a known one.
        if (sqlite3_changes(db_) == 0) {
          err_ = "record data: no data of hash " + op.obj.dataHash;
          rc = ST_ERROR;
          break;
        }
      }
    }
    // applyOne adds a name or none. Remembering the old size lets touchKind grow by the same
    // number, so that touchKind[i] keeps describing touched[i].
    const size_t before = touched.size();
    rc = applyOne(node, op, hasData ? digest : nullptr, now, usePol, reason, why, &touched);
    if (rc != ST_OK) break;
    for (size_t i = before; i < touched.size(); ++i)
      touchKind.push_back(op.kind == OP_INSERT ? (int64_t)op.obj.mgmtClass : kNotOnlyInserts);
  }
  // An active version with no limit on the versions kept beside it (or a
  // class that is gone): nothing to drop.
  auto unlimited = [&](int64_t cls) {
    // Answers for an active version alone. After a deletion, rename or rebind the name may have no
    // active version or another class, so it is counted in full.
    if (cls == kNotOnlyInserts) return false;
    const CopyGroupRec* cg = copyGroupOf(&pol, (uint32_t)cls, COPY_BACKUP);
    // enforceCounts would return without deleting anything in both of these cases, so skipping the
    // name changes no result.
    return !cg || cg->verExists == kNoLimit;
  };
  // A transaction of inserts only, each of such a class, leaves every
  // name's versions as they may be (the common backup): nothing to count.
  const bool countNone = std::all_of(touchKind.begin(), touchKind.end(), unlimited);
  if (rc == ST_OK && !countNone) {
    // Names this transaction only inserted into: the last insert is their
    // active version, and its class says whether counts can drop anything.
    std::map<std::pair<int64_t, std::string>, int64_t> insertedClass;  // the last insert's class
    // Inserts with class 3 and then class 5 leave 5 for the name, as the newest version carries
    // the class that counts. One other operation on the name, before or after the inserts, leaves
    // kNotOnlyInserts, which later inserts do not replace.
    for (size_t i = 0; i < touched.size(); ++i) {
      if (touchKind[i] != kNotOnlyInserts) {
        auto it = insertedClass.find(touched[i]);
        if (it == insertedClass.end()) insertedClass.emplace(touched[i], touchKind[i]);
        else if (it->second != kNotOnlyInserts) it->second = touchKind[i];
      } else {
        insertedClass[touched[i]] = kNotOnlyInserts;
      }
    }
    // Sorted only now, because the loop above pairs touched with touchKind by index. Removing
    // duplicates makes a name that was changed several times count once.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const auto& t : touched) {
      const auto& [fsid, ident] = t;
      auto only = insertedClass.find(t);
      if (only != insertedClass.end() && unlimited(only->second)) continue;
      // identity: type byte, then hl key, 0, ll key
      size_t z = ident.find('\0', 1);
      // Limits are applied after the last operation, so they judge the state the transaction
      // leaves and not the steps in between. For type 1, key "/home" and key "/a.txt" the
      // separator is at z = 6: characters 1 to 5 are the first key and the rest from 7 is the
      // second.
      rc = enforceCounts(fsid, ident.substr(1, z - 1), ident.substr(z + 1), (unsigned char)ident[0], pol);
      if (rc != ST_OK) break;
    }
  }
  // Written once per transaction instead of once per insert. Without inserts both members are
  // still -1 and the statement is skipped.
  if (rc == ST_OK && objSeq_ != objSeqRead_) {
    Stmt u(prepared("UPDATE sqlite_sequence SET seq = ?1 WHERE name = 'objects'"));
    if (!u.ok() || (u.i64(1, objSeq_), u.step()) != SQLITE_DONE) rc = fail("count object ids");
  }
  std::vector<std::string> gone;
  // Comes after the counts, because versions dropped there can leave data without a reference. The
  // files are just listed here and wait for the commit.
  if (rc == ST_OK) rc = gcData(&gone);
  if (rc == ST_OK && exec("COMMIT") != ST_OK) rc = ST_ERROR;
  if (rc != ST_OK) {
    // A refusal has filled why already. A store error has usually left its text in err_ alone, and
    // it is copied before ROLLBACK and the queries below can overwrite it.
    if (rc == ST_ERROR && why->empty()) *why = err_;
    exec("ROLLBACK");
    // Files put in place for this transaction that no committed row names.
    for (const std::string& h : installed) {
      unsigned char digest[kDigestSize];
      if (!digestOfHex(h, digest)) continue;
      // Run after the rollback, so it sees committed rows only. A file that an earlier version
      // still names is kept, and a query that fails keeps the file too, since only SQLITE_DONE
      // proves there is no row.
      Stmt q(prepared("SELECT 1 FROM objdata WHERE digest = ?1"));
      if (q.ok() && (q.blobStatic(1, digest, kDigestSize), q.step()) == SQLITE_DONE) unlinkData({h});
    }
    dropTemps();
    unlockData();
    return rc;
  }
  ++ownWrites_;
  // Still under the data lock. Otherwise another process could install a file of the same hash
  // between the commit and the unlink, and lose it.
  unlinkData(gone);
  unlockData();
  return ST_OK;
}

// Inside applyTxn's transaction: the counter is read at the first insert,
// and never gives an id at or below one in use.
int64_t Store::nextObjId() {
  // The counter is then advanced in memory, and applyTxn writes it back once at the end. Zero
  // means failure, which is why the first id ever given is 1.
  if (objSeq_ < 0) {
    // Takes the larger of the recorded sequence and the highest id present: with a sequence of 40
    // and a highest id of 57, the next id is 58.
    Stmt q(prepared("SELECT max(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'objects'), 0), "
                    "COALESCE((SELECT max(objid) FROM objects), 0))"));
    if (!q.ok() || q.step() != SQLITE_ROW) return 0;
    objSeq_ = q.col64(0);
    // Makes the sequence row if there is none, because applyTxn's closing UPDATE can change only a
    // row that exists.
    Stmt r(prepared("INSERT INTO sqlite_sequence(name, seq) SELECT 'objects', ?1 WHERE NOT EXISTS "
                    "(SELECT 1 FROM sqlite_sequence WHERE name = 'objects')"));
    if (!r.ok() || (r.i64(1, objSeq_), r.step()) != SQLITE_DONE) return 0;
    objSeqRead_ = objSeq_;
  }
  return ++objSeq_;
}

// Carries out one operation inside applyTxn's open transaction and never commits or rolls back
// itself. It may have written rows before it refuses, and relies on the caller undoing the whole
// transaction on any result but ST_OK. Names whose version counts may have changed are added to
// touched; archive copies have no such counts and add nothing.
int Store::applyOne(const std::string& node, TxnOp& op, const unsigned char* digest, int64_t now, const PolicySetRec& pol, uint8_t* reason,
                    std::string* why, std::vector<std::pair<int64_t, std::string>>* touched) {
  // For requests that do not fit the store's state or policy: the caller gets ST_INVALID with a
  // reason code for the client. Failures of SQLite go through fail instead.
  auto refuse = [&](uint8_t r, const std::string& w) {
    *reason = r;
    *why = w;
    return ST_INVALID;
  };
  // The length of the name of a file space of the node (-1: not the
  // node's), asked once per transaction.
  auto fsNameLen = [&](int64_t fsid) {
    auto it = ownFsCache_.find(fsid);
    if (it != ownFsCache_.end()) return it->second;
    FileSpaceRec f;
    // A file space with an empty name has length 0 and still counts as the node's own, which is
    // why ownFs tests for >= 0. The answer for a foreign one, -1, is cached as well.
    const int64_t len = getFileSpace(node, fsid, &f) == ST_OK ? (int64_t)f.name.size() : -1;
    ownFsCache_[fsid] = len;
    return len;
  };
  auto ownFs = [&](int64_t fsid) { return fsNameLen(fsid) >= 0; };
  // Whether the answers can carry a version of these texts (and a delta's
  // base's attribute block) under a file-space name of this length.
  auto carries = [&](int copyKind, uint64_t texts, uint64_t baseAttrs, int64_t fsName) {
    AnswerTexts t;
    t.copyKind = copyKind;
    t.texts = texts;
    t.baseAttrs = baseAttrs;
    t.objectInserts = objectInserts_;
    t.fsName = (uint64_t)std::max<int64_t>(fsName, 0);
    return answerCarries(t);
  };
  ObjectRec& o = op.obj;
  // A subfile delta is a version of its file, made against the newest
  // whole copy of that file.
  const bool delta = op.kind == OP_INSERT && o.copyKind == COPY_BACKUP && o.objType == kTypeDelta;
  // Stored under the plain file type so that the delta shares its name, its active flag and its
  // version counts with the whole copies. What marks it as a delta from here on is its non-zero
  // base_id. This has to come before objType is used in the lookups below.
  if (delta) o.objType = kTypeFile;
  // Lookups and comparisons go by these keys, while hl and ll are stored beside them as the client
  // sent them. A statement finding versions by name must use the key columns.
  const std::string hlKey = nameKey(o.hl), llKey = nameKey(o.ll);
  // applyTxn takes this string apart again, so the layout must change in both places.
  auto ident = [](uint8_t type, const std::string& h, const std::string& l) {
    return std::string(1, (char)type) + h + std::string(1, '\0') + l;
  };
  // The active backup version of the op's name.
  auto activeOf = [&](int64_t* objid) {
    Stmt s(prepared("SELECT objid FROM objects WHERE fsid = ?1 AND copy_kind = 1 AND hl_key = ?2 AND ll_key = ?3 "
                    "AND objtype = ?4 AND active = 1 ORDER BY objid DESC LIMIT 1"));
    if (!s.ok()) return fail("find version");
    s.i64(1, o.fsid).bytes(2, hlKey).bytes(3, llKey).i64(4, o.objType);
    int r = s.step();
    if (r == SQLITE_ROW) {
      *objid = s.col64(0);
      return (int)ST_OK;
    }
    return r == SQLITE_DONE ? (int)ST_NOT_FOUND : fail("find version");
  };

  switch (op.kind) {
    case OP_INSERT: {
      if (!ownFs(o.fsid)) return refuse(TXR_NO_MATCH, "no such file space of the node");
      // Whatever the record came with is dropped: 0 marks a whole version, and a delta gets its
      // base from the query below.
      o.baseId = 0;
      uint64_t baseAttrs = 0;
      if (delta) {
        // The condition base_id = 0 admits whole copies only, so a delta never rests on another
        // delta. With whole version 10 and delta 12 made on it, the next delta also takes 10. The
        // base need not be active.
        Stmt b(prepared("SELECT objid, length(attrs) FROM objects WHERE fsid = ?1 AND copy_kind = 1 AND hl_key = ?2 "
                        "AND ll_key = ?3 AND objtype = 1 AND base_id = 0 ORDER BY objid DESC LIMIT 1"));
        if (!b.ok()) return fail("find delta base");
        b.i64(1, o.fsid).bytes(2, hlKey).bytes(3, llKey);
        if (b.step() == SQLITE_ROW) {
          o.baseId = b.col64(0);
          baseAttrs = (uint64_t)b.col64(1);
        }
        if (!o.baseId) return refuse(TXR_NO_MATCH, "a subfile delta of a file without a whole version to base it on");
      }
      {
        // The description counts for archive copies alone. For a delta the base's attributes are
        // added to the check, since its answer has to carry them too.
        uint64_t texts = o.hl.size() + o.ll.size() + o.owner.size() + o.attrs.size();
        if (o.copyKind == COPY_ARCHIVE) texts += o.description.size();
        if (!carries(o.copyKind, texts, baseAttrs, fsNameLen(o.fsid)))
          return refuse(TXR_BAD_CONTENT, delta ? "a subfile delta no answer could carry with its base's attributes"
                                               : "an insert of a version no answer could carry");
      }
      // The class must exist in the active set with a copy group of this kind, and the client must
      // have named that very group. An insert prepared under a different group id is refused.
      if (!copyGroupOf(&pol, o.mgmtClass, o.copyKind) || copyGroupOf(&pol, o.mgmtClass, o.copyKind)->id != o.copyGroup)
        return refuse(TXR_POLICY, "class " + std::to_string(o.mgmtClass) + " with copy group " +
                                      std::to_string(o.copyGroup) + " is not in the node's active policy set");
      if (o.copyKind == COPY_BACKUP) {
        // The active version is the name's newest unless a deletion ended
        // it: read from the newest down, not through every version.
        Stmt u(hot(HS_DEACTIVATE, "UPDATE objects SET active = 0, deactivated = ?5 WHERE objid = (SELECT objid FROM objects "
                        "WHERE fsid = ?1 AND copy_kind = 1 AND hl_key = ?2 AND ll_key = ?3 AND objtype = ?4 AND "
                        "active = 1 ORDER BY objid DESC LIMIT 1)"), true);
        if (!u.ok()) return fail("deactivate version");
        // Changes nothing when the name has no active version, as on a first backup. The keys are
        // bound without a copy, which holds because hlKey and llKey live until applyOne returns.
        // The operation's type is part of the match, so a file and a directory of one name do not
        // replace each other.
        u.i64(1, o.fsid).bytesKept(2, hlKey).bytesKept(3, llKey).i64(4, o.objType).i64(5, now);
        if (u.step() != SQLITE_DONE) return fail("deactivate version");
        // Recorded even if nothing was deactivated. applyTxn uses the insert's class to decide
        // whether the counting can be left out.
        touched->emplace_back(o.fsid, ident(o.objType, hlKey, llKey));
      }
      const int64_t objid = nextObjId();
      if (!objid) return fail("count object ids");
      // The literals 0 and 1 make the new row active with no deactivation time. The statement
      // keeps its bindings between uses, so all 21 parameters must be set for each row; a
      // parameter left out would repeat the previous version's value.
      Stmt s(hot(HS_INSERT, "INSERT INTO objects(fsid, copy_kind, objtype, hl, ll, hl_key, ll_key, owner, mgmtclass, "
                      "copygroup, description, attrs, size_estimate, insert_kind, group_leader, group_id, data_digest, "
                      "data_size, inserted, deactivated, active, base_id, objid) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                      "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, 0, 1, ?20, ?21)"), true);
      if (!s.ok()) return fail("insert version");
      s.i64(21, objid);
      s.i64(1, o.fsid).i64(2, o.copyKind).i64(3, o.objType).bytesKept(4, o.hl).bytesKept(5, o.ll).bytesKept(6, hlKey);
      s.bytesKept(7, llKey).bytesKept(8, o.owner).i64(9, o.mgmtClass).i64(10, o.copyGroup).bytesKept(11, o.description);
      s.bytesKept(12, o.attrs).i64(13, (int64_t)o.sizeEstimate).i64(14, o.insertKind);
      // The NULL must be bound explicitly, as the leader of the version inserted before would
      // otherwise still be bound here.
      if (o.groupLeader.empty()) s.null(15);
      else s.bytesKept(15, o.groupLeader);
      s.i64(16, (int64_t)o.groupId);
      // For the same reason a version without data binds NULL, and does not just skip the
      // parameter.
      if (!digest) s.null(17);
      else s.blobStatic(17, digest, kDigestSize);
      s.i64(18, (int64_t)o.dataSize).i64(19, now).i64(20, o.baseId);
      if (s.step() != SQLITE_DONE) return fail("insert version");
      return ST_OK;
    }
    case OP_BACKUPD: {
      // Alters the active version in place. No version is added or ended, so the name is not put
      // on the touched list.
      if (!ownFs(o.fsid)) return refuse(TXR_NO_MATCH, "no such file space of the node");
      int64_t id = 0;
      int r = activeOf(&id);
      if (r == ST_NOT_FOUND) return refuse(TXR_NO_MATCH, "update of an object without an active version");
      if (r != ST_OK) return r;
      if (op.hasOwner) {
        Stmt u(prepared("UPDATE objects SET owner = ?2 WHERE objid = ?1"));
        if (!u.ok() || (u.i64(1, id).bytes(2, o.owner), u.step()) != SQLITE_DONE) return fail("update version");
      }
      if (op.hasAttrs) {
        Stmt u(prepared("UPDATE objects SET attrs = ?2 WHERE objid = ?1"));
        if (!u.ok() || (u.i64(1, id).bytes(2, o.attrs), u.step()) != SQLITE_DONE) return fail("update version");
      }
      if (op.hasOwner || op.hasAttrs) {
        // The sizes are read back after the updates, so fields the client did not send count with
        // their stored length. length() gives bytes for blobs, which is one reason names and
        // attributes are bound as blobs. A refusal here undoes the updates through the rollback.
        Stmt n(prepared("SELECT length(o.hl) + length(o.ll) + length(o.owner) + length(o.attrs), COALESCE((SELECT "
                        "length(b.attrs) FROM objects b WHERE b.objid = o.base_id), 0) FROM objects o WHERE o.objid = ?1"));
        if (!n.ok() || (n.i64(1, id), n.step()) != SQLITE_ROW) return fail("update version");
        if (!carries(COPY_BACKUP, (uint64_t)n.col64(0), (uint64_t)n.col64(1), fsNameLen(o.fsid)))
          return refuse(TXR_BAD_CONTENT, "an update leaving a version no answer could carry");
      }
      return ST_OK;
    }
    case OP_BACKDEL: {
      if (!ownFs(o.fsid)) return refuse(TXR_NO_MATCH, "no such file space of the node");
      int64_t id = 0;
      int r = activeOf(&id);
      if (r == ST_NOT_FOUND) return refuse(TXR_NO_MATCH, "deletion of an object without an active version");
      if (r != ST_OK) return r;
      // The version stays as an inactive one, and its retention runs from this time. As the name
      // is touched, the limit for deleted files is applied before the commit.
      Stmt u(prepared("UPDATE objects SET active = 0, deactivated = ?2 WHERE objid = ?1"));
      if (!u.ok() || (u.i64(1, id).i64(2, now), u.step()) != SQLITE_DONE) return fail("deactivate version");
      touched->emplace_back(o.fsid, ident(o.objType, hlKey, llKey));
      return ST_OK;
    }
    case OP_BACKRENAME: {
      if (!ownFs(o.fsid)) return refuse(TXR_NO_MATCH, "no such file space of the node");
      const std::string nh = nameKey(op.newHl), nl = nameKey(op.newLl);
      // If both keys stay the same, just the spelling in hl and ll changes. The search is skipped
      // then, as it would find the object's own versions and refuse.
      if (nh != hlKey || nl != llKey) {
        // Inactive versions of the target name block the rename too; merging them would mix two
        // histories under one name.
        Stmt q(prepared("SELECT 1 FROM objects WHERE fsid = ?1 AND copy_kind = 1 AND hl_key = ?2 AND ll_key = ?3 "
                        "AND objtype = ?4"));
        if (!q.ok()) return fail("rename");
        q.i64(1, o.fsid).bytes(2, nh).bytes(3, nl).i64(4, o.objType);
        if (q.step() == SQLITE_ROW) return refuse(TXR_FS_EXISTS, "the new name has versions already");
      }
      {
        // Every version renamed must stay answerable under its new name.
        Stmt n(prepared("SELECT length(o.owner) + length(o.attrs), COALESCE((SELECT length(b.attrs) FROM objects b "
                        "WHERE b.objid = o.base_id), 0) FROM objects o WHERE o.fsid = ?1 AND o.copy_kind = 1 AND "
                        "o.hl_key = ?2 AND o.ll_key = ?3 AND o.objtype = ?4"));
        if (!n.ok()) return fail("rename");
        n.i64(1, o.fsid).bytes(2, hlKey).bytes(3, llKey).i64(4, o.objType);
        int r;
        // Checked before the update, using the new names' lengths with each version's own owner
        // and attributes. Leaving the loop with something other than SQLITE_DONE means the read
        // failed, and not that the versions were all examined.
        while ((r = n.step()) == SQLITE_ROW)
          if (!carries(COPY_BACKUP, op.newHl.size() + op.newLl.size() + (uint64_t)n.col64(0), (uint64_t)n.col64(1),
                       fsNameLen(o.fsid)))
            return refuse(TXR_BAD_CONTENT, "a rename leaving a version no answer could carry");
        if (r != SQLITE_DONE) return fail("rename");
      }
      // Active and inactive versions move together. Deltas need no change, because base_id refers
      // to an object id and not to a name.
      Stmt u(prepared("UPDATE objects SET hl = ?5, ll = ?6, hl_key = ?7, ll_key = ?8 WHERE fsid = ?1 AND "
                      "copy_kind = 1 AND hl_key = ?2 AND ll_key = ?3 AND objtype = ?4"));
      if (!u.ok()) return fail("rename");
      u.i64(1, o.fsid).bytes(2, hlKey).bytes(3, llKey).i64(4, o.objType).bytes(5, op.newHl).bytes(6, op.newLl);
      u.bytes(7, nh).bytes(8, nl);
      if (u.step() != SQLITE_DONE) return fail("rename");
      if (sqlite3_changes(db_) == 0) return refuse(TXR_NO_MATCH, "rename of an object without versions");
      // The new name is recorded: the rows are under the new keys now, and counting the old ones
      // would find nothing.
      touched->emplace_back(o.fsid, ident(o.objType, nh, nl));
      return ST_OK;
    }
    case OP_BACKREBIND: {
      if (!ownFs(o.fsid)) return refuse(TXR_NO_MATCH, "no such file space of the node");
      // The copy group the client names is the versions' own (the one it
      // was told in their answers): the new class's backup copy group
      // takes its place.
      const CopyGroupRec* cg = copyGroupOf(&pol, o.mgmtClass, COPY_BACKUP);
      if (!cg)
        return refuse(TXR_POLICY, "rebind to class " + std::to_string(o.mgmtClass) +
                                      ", which has no such backup copy group in the node's active policy set");
      // All versions of the name change class together, so the limits applied at the commit are
      // those of the new class. A rebind to a class with fewer versions can therefore drop some in
      // this same transaction.
      Stmt u(prepared("UPDATE objects SET mgmtclass = ?5, copygroup = ?6 WHERE fsid = ?1 AND copy_kind = 1 AND "
                      "hl_key = ?2 AND ll_key = ?3 AND objtype = ?4"));
      if (!u.ok()) return fail("rebind");
      u.i64(1, o.fsid).bytes(2, hlKey).bytes(3, llKey).i64(4, o.objType).i64(5, o.mgmtClass).i64(6, cg->id);
      if (u.step() != SQLITE_DONE) return fail("rebind");
      if (sqlite3_changes(db_) == 0) return refuse(TXR_NO_MATCH, "rebind of an object without versions");
      touched->emplace_back(o.fsid, ident(o.objType, hlKey, llKey));
      return ST_OK;
    }
    case OP_ARCHDEL:
    case OP_ARCHUPD: {
      ObjectRec cur;
      // getObject looks only among the node's own objects. The kind is tested as well, so a backup
      // version's id cannot be deleted or altered through the archive operations.
      if (getObject(node, o.objid, now, &cur) != ST_OK || cur.copyKind != COPY_ARCHIVE)
        return refuse(TXR_NO_MATCH, "no such archive copy of the node");
      if (op.kind == OP_ARCHDEL) {
        // The copy's data is not touched here; gcData takes what has no reference left before the
        // commit.
        Stmt d(prepared("DELETE FROM objects WHERE objid = ?1"));
        if (!d.ok() || (d.i64(1, o.objid), d.step()) != SQLITE_DONE) return fail("delete archive copy");
        return ST_OK;
      }
      if (op.hasDesc) {
        Stmt u(prepared("UPDATE objects SET description = ?2 WHERE objid = ?1"));
        if (!u.ok() || (u.i64(1, o.objid).bytes(2, o.description), u.step()) != SQLITE_DONE)
          return fail("update archive copy");
      }
      if (op.hasAttrs) {
        Stmt u(prepared("UPDATE objects SET attrs = ?2 WHERE objid = ?1"));
        if (!u.ok() || (u.i64(1, o.objid).bytes(2, o.attrs), u.step()) != SQLITE_DONE)
          return fail("update archive copy");
      }
      if (op.hasDesc || op.hasAttrs) {
        Stmt n(prepared("SELECT length(hl) + length(ll) + length(owner) + length(description) + length(attrs) FROM "
                        "objects WHERE objid = ?1"));
        if (!n.ok() || (n.i64(1, o.objid), n.step()) != SQLITE_ROW) return fail("update archive copy");
        // There is no delta base for an archive copy, and -1 leaves the file-space name out of the
        // sum, since carries raises it to 0.
        if (!carries(COPY_ARCHIVE, (uint64_t)n.col64(0), 0, -1))
          return refuse(TXR_BAD_CONTENT, "an update leaving a copy no answer could carry");
      }
      return ST_OK;
    }
    case OP_FSADD: {
      if (findFileSpace(node, op.fs.name, nullptr) == ST_OK) return refuse(TXR_FS_EXISTS, "the file space exists");
      Stmt s(prepared("INSERT INTO filespaces(node, name, type, info, delimiter, codepage, occupancy, capacity) "
                      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
      if (!s.ok()) return fail("add file space");
      s.text(1, node).bytes(2, op.fs.name).bytes(3, op.fs.type).bytes(4, op.fs.info).i64(5, op.fs.delimiter);
      s.i64(6, op.fs.codePage).i64(7, (int64_t)op.fs.occupancy).i64(8, (int64_t)op.fs.capacity);
      if (s.step() != SQLITE_DONE) return fail("add file space");
      // Written back into the operation, where the caller of applyTxn can read the new id.
      op.fs.fsid = sqlite3_last_insert_rowid(db_);
      // An earlier operation may have asked for this id while it did not exist, and the cached -1
      // would turn away inserts that follow in the same transaction.
      ownFsCache_.clear();
      return ST_OK;
    }
    case OP_FSUPD: {
      FileSpaceRec cur;
      if (getFileSpace(node, op.fs.fsid, &cur) != ST_OK) return refuse(TXR_NO_MATCH, "no such file space of the node");
      // A bit mask of the fields to change. Selector 24, which is 8 + 16, sets both backup times
      // to now. Fields carrying client values also need their own flag, or for the name a
      // non-empty string; without it the stored value stays.
      const unsigned k = op.selector;
      if ((k & 1) && !op.fs.name.empty()) {
        FileSpaceRec other;
        // Finding the same file space under the name is no conflict, so an update repeating the
        // current name passes.
        if (findFileSpace(node, op.fs.name, &other) == ST_OK && other.fsid != cur.fsid)
          return refuse(TXR_FS_EXISTS, "a file space of the new name exists");
        // A shorter or equal name cannot make an answer longer, so the versions are looked at only
        // when the name grows.
        if (objectInserts_ && op.fs.name.size() > cur.name.size()) {
          // ObjectInsNorm carries the file space's name with each version.
          Stmt n(prepared("SELECT max(length(hl) + length(ll) + length(owner) + length(attrs)) FROM objects WHERE "
                          "fsid = ?1 AND copy_kind = 1"));
          if (!n.ok() || (n.i64(1, cur.fsid), n.step()) != SQLITE_ROW) return fail("update file space");
          // max() returns one row even without versions, holding NULL, which reads as 0 and skips
          // the check. Testing the longest version is enough, as the others need less room.
          if (n.col64(0) > 0 && !carries(COPY_BACKUP, (uint64_t)n.col64(0), 0, (int64_t)op.fs.name.size()))
            return refuse(TXR_BAD_CONTENT, "a file-space name leaving a version no answer could carry");
        }
        cur.name = op.fs.name;
        // The cache holds the old name's length, which later inserts of this transaction would
        // otherwise be measured with.
        ownFsCache_.erase(cur.fsid);
      }
      if ((k & 2) && op.hasType) cur.type = op.fs.type;
      if ((k & 4) && op.hasInfo) cur.info = op.fs.info;
      if (k & 8) cur.backupStart = now;
      if (k & 16) cur.backupEnd = now;
      if ((k & 32) && op.hasSizes) cur.capacity = op.fs.capacity;
      if ((k & 64) && op.hasSizes) cur.occupancy = op.fs.occupancy;
      if ((k & 128) && op.hasDelimiter) cur.delimiter = op.fs.delimiter;
      if (k & 256) cur.imageDate = now;
      // Writes the whole row back from cur, so fields that were not selected get the value read
      // above. The open write transaction keeps another process from changing them in between.
      Stmt u(prepared("UPDATE filespaces SET name = ?2, type = ?3, info = ?4, delimiter = ?5, occupancy = ?6, "
                      "capacity = ?7, backup_start = ?8, backup_end = ?9, image_date = ?10 WHERE fsid = ?1"));
      if (!u.ok()) return fail("update file space");
      u.i64(1, cur.fsid).bytes(2, cur.name).bytes(3, cur.type).bytes(4, cur.info).i64(5, cur.delimiter);
      u.i64(6, (int64_t)cur.occupancy).i64(7, (int64_t)cur.capacity).i64(8, cur.backupStart);
      u.i64(9, cur.backupEnd).i64(10, cur.imageDate);
      if (u.step() != SQLITE_DONE) return fail("update file space");
      return ST_OK;
    }
    case OP_FSDEL: {
      if (getFileSpace(node, op.fs.fsid, nullptr) != ST_OK) return refuse(TXR_NO_MATCH, "no such file space of the node");
      // Reads the counts kept by fsBusy. The mutex applyTxn holds keeps them from changing before
      // the deletion is done.
      if (busyFs_.count(op.fs.fsid)) return refuse(TXR_FS_IN_USE, "the file space is in use");
      const char* sql = nullptr;
      // Selector 1 removes the file space row itself. The others keep it and delete versions: 10
      // those of copy kind 2, 11 and 13 those of copy kind 1, 12 both kinds.
      switch (op.selector) {
        case 1: sql = "DELETE FROM filespaces WHERE fsid = ?1"; break;
        case 10: sql = "DELETE FROM objects WHERE fsid = ?1 AND copy_kind = 2"; break;
        case 11:
        case 13: sql = "DELETE FROM objects WHERE fsid = ?1 AND copy_kind = 1"; break;
        case 12: sql = "DELETE FROM objects WHERE fsid = ?1"; break;
        default: return refuse(TXR_BAD_CONTENT, "unknown file-space delete kind " + std::to_string(op.selector));
      }
      Stmt d(prepared(sql));
      if (!d.ok() || (d.i64(1, op.fs.fsid), d.step()) != SQLITE_DONE) return fail("delete file space");
      // After selector 1 a cached length would let later operations of this transaction treat the
      // file space as still there.
      ownFsCache_.clear();
      if (op.selector == 1) {
        // Removes the file space's saved restores that have session 0, the same table
        // OP_CANCELRESTORE deletes from.
        Stmt r(prepared("DELETE FROM restores WHERE fsid = ?1 AND session = 0"));
        if (!r.ok() || (r.i64(1, op.fs.fsid), r.step()) != SQLITE_DONE) return fail("delete file space");
      }
      return ST_OK;
    }
    case OP_CANCELRESTORE: {
      // Here objid carries the id of a restore, not of an object. With the node in the condition,
      // another node's restore is reported as not found.
      Stmt d(prepared("DELETE FROM restores WHERE id = ?1 AND node = ?2"));
      if (!d.ok() || (d.i64(1, o.objid).text(2, node), d.step()) != SQLITE_DONE) return fail("cancel restore");
      if (sqlite3_changes(db_) == 0) return refuse(TXR_NO_MATCH, "no such restartable restore of the node");
      return ST_OK;
    }
  }
  return refuse(TXR_BAD_CONTENT, "unknown operation");
}

// Version counts of one name at a commit: while an active version exists
// it and the newest verExists-1 inactive ones stay; without one, the newest
// verDeleted inactive ones.  The copy group is that of the newest version.
// Whether a version is the base of a subfile delta that is kept.
bool Store::isBase(int64_t objid) {
  // base_id 0 stands for "no base", and the second condition keeps it from matching the whole
  // versions. The answer changes as deltas are deleted, so callers ask again right before each
  // deletion.
  Stmt q(prepared("SELECT 1 FROM objects WHERE base_id = ?1 AND base_id <> 0 LIMIT 1"));
  return q.ok() && (q.i64(1, objid), q.step()) == SQLITE_ROW;
}

int Store::enforceCounts(int64_t fsid, const std::string& hlKey, const std::string& llKey, int objType,
                         const PolicySetRec& pol) {
  // A name has a few versions: they are put in order here, not by a sort
  // SQLite would set up for each name.
  Stmt s(prepared("SELECT objid, active, mgmtclass, deactivated FROM objects WHERE fsid = ?1 AND copy_kind = 1 AND "
                  "hl_key = ?2 AND ll_key = ?3 AND objtype = ?4"));
  if (!s.ok()) return fail("count versions");
  s.i64(1, fsid).bytes(2, hlKey).bytes(3, llKey).i64(4, objType);
  struct Version {
    int64_t objid, active, deactivated;
    uint32_t cls;
  };
  std::vector<Version> all;
  // The struct's fields are in another order than the columns: deactivated comes from column 3 and
  // the class from column 2.
  while (s.step() == SQLITE_ROW)
    all.push_back(Version{s.col64(0), s.col64(1), s.col64(3), (uint32_t)s.col64(2)});
  // Newest first: the active one, then by deactivation, then by id.
  std::sort(all.begin(), all.end(), [](const Version& a, const Version& b) {
    if (a.active != b.active) return a.active > b.active;
    if (a.deactivated != b.deactivated) return a.deactivated > b.deactivated;
    return a.objid > b.objid;
  });
  std::vector<int64_t> inactive;
  bool hasActive = false;
  // The first after sorting is the active version if there is one, otherwise the most recently
  // deactivated. Its class decides for the whole name, even if older versions were bound to other
  // classes.
  const uint32_t cls = all.empty() ? 0 : all.front().cls;
  for (const Version& v : all) {
    if (v.active) hasActive = true;
    else inactive.push_back(v.objid);
  }
  const CopyGroupRec* cg = copyGroupOf(&pol, cls, COPY_BACKUP);
  if (!cg) return ST_OK;  // a class that is gone keeps its versions (grace period)
  // With verExists 3 and an active version, keep is 2: of four inactive ones the two newest stay
  // and two go. With verDeleted 1 and no active version, just the newest inactive one stays. The
  // two tests that follow return before keep is used when the limit in question is kNoLimit.
  int keep = hasActive ? cg->verExists - 1 : cg->verDeleted;
  if (cg->verExists == kNoLimit && hasActive) return ST_OK;
  if (cg->verDeleted == kNoLimit && !hasActive) return ST_OK;
  // verExists of 0 gives -1 here, which as a size_t would become a huge index and delete nothing.
  if (keep < 0) keep = 0;
  // Goes from newer to older, so a delta dropped in this loop is normally gone before its older
  // base is tested, and the base can go in the same pass. A base kept for a delta stays beyond the
  // limit and does not take the place of another version.
  for (size_t i = (size_t)keep; i < inactive.size(); ++i) {
    if (isBase(inactive[i])) continue;  // a kept delta needs it
    Stmt d(prepared("DELETE FROM objects WHERE objid = ?1"));
    if (!d.ok() || (d.i64(1, inactive[i]), d.step()) != SQLITE_DONE) return fail("drop version");
  }
  return ST_OK;
}

// ---- objects ----

int64_t Store::expiresOf(const ObjectRec& o, const PolicySetRec* pol, bool lastInactive) {
  // Returns the moment of expiry in seconds, or 0 for never. Archive copies are measured from
  // their insertion, inactive backup versions from their deactivation. Without a copy group the
  // grace days apply.
  const CopyGroupRec* cg = copyGroupOf(pol, o.mgmtClass, o.copyKind);
  if (o.copyKind == COPY_ARCHIVE) {
    int days = cg ? cg->retVer : kGraceArchiveDays;
    return days == kNoLimit ? 0 : o.inserted + days * kDay;
  }
  if (o.active) return 0;
  // A name's last remaining version has its own retention, retOnly, and the others have retExtra.
  // With retExtra 30, a version deactivated at 1,000,000 expires at 3,592,000.
  int days = cg ? (lastInactive ? cg->retOnly : cg->retExtra) : kGraceBackupDays;
  return days == kNoLimit ? 0 : o.deactivated + days * kDay;
}

namespace {
// The newest inactive version of a name that has no active one is its last.
struct NameState {
  bool hasActive = false;
  int64_t newestInactive = 0;  // objid
};
}  // namespace

// SQL narrows the rows by node, file space, kind, type, class and literal directory. The loop at
// the end applies what SQL cannot: patterns, point in time and expiry dates. Results come in the
// order of the ORDER BY, so versions of a name stand together with rising ids.
int Store::queryObjects(const ObjQuery& q, int64_t now, std::vector<ObjectRec>* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  out->clear();
  // A literal directory (an incremental asks one per directory) and a
  // given file space reach the rows through the name index; patterns are
  // matched below.
  const std::string hlKey = nameKey(q.hl);
  // The bytes 0x18 and 0x19 mark a pattern. With restoreNames the directory is compared with its
  // delimiter appended, so equality with the stored key would not be the right test.
  const bool literalHl = !q.restoreNames && hlKey.find_first_of("\x18\x19") == std::string::npos;
  // Only active versions are asked for: the others are not read at all.
  const bool activeOnly = q.copyKind == COPY_BACKUP && q.selector == 1;
  // Zero means no restriction for the file space, class and copy group, as do 255 and 5 for the
  // type. The text " AND ?2 = 0" keeps the parameter in use when no file space is given, so the
  // bindings are the same either way.
  std::string sql = std::string("SELECT ") + kObjCols + " FROM objects o JOIN filespaces f ON o.fsid = f.fsid WHERE f.node = ?1" +
                    (q.fsid ? " AND o.fsid = ?2" : " AND ?2 = 0") +
                    " AND o.copy_kind = ?3 AND (?4 = 255 OR ?4 = 5 OR o.objtype = ?4) AND (?5 = 0 OR o.mgmtclass = ?5)"
                    " AND (?6 = 0 OR o.copygroup = ?6)" +
                    (literalHl ? " AND o.hl_key = ?7" : "") + (activeOnly ? " AND o.active = 1" : "") + " ORDER BY o.fsid, o.hl_key, o.ll_key, o.objtype, o.objid";
  Stmt s(prepared(sql));
  if (!s.ok()) return fail("query objects");
  s.text(1, q.node).i64(2, q.fsid).i64(3, q.copyKind).i64(4, q.objType).i64(5, q.mgmtClass).i64(6, q.copyGroup);
  // Parameter 7 is in the text only for a literal directory, so it is bound under the same
  // condition.
  if (literalHl) s.bytes(7, hlKey);
  // All rows are collected before any is filtered: whether an inactive version is its name's last
  // one is known only when the name's other versions have been seen.
  std::vector<ObjectRec> rows;
  std::vector<uint8_t> delims;
  while (s.step() == SQLITE_ROW) {
    uint8_t d = 0;
    rows.push_back(readObject(s, &d));
    delims.push_back(d);
  }
  PolicySetRec pol;
  const bool havePol = nodePolicy(q.node, &pol) == ST_OK;
  // Per name: whether it has an active version and its newest inactive one.
  // Only an inactive backup version's expiration date needs it.
  const bool pit = q.selector == 0xFF && q.pitDate != 0;
  // Selector 1 without a date returns active versions, which do not expire, so the map is saved.
  // For selector 2 the SQL still reads the active versions, as hasActive depends on them.
  const bool needNames = q.copyKind == COPY_BACKUP && (pit || q.selector != 1);
  std::map<std::string, NameState> names;
  // Runs parallel to rows. The pointers stay good while names grows, since a std::map does not
  // move its elements.
  std::vector<NameState*> nameOf;
  if (needNames) {
    nameOf.reserve(rows.size());
    std::map<std::string, int64_t> newestAt;
    std::string ident;
    for (const ObjectRec& o : rows) {
      // The type is part of the identity, so a directory and a file of the same name are judged
      // apart.
      ident = std::to_string(o.fsid);
      ident += ':';
      ident += std::to_string(o.objType);
      ident += ':';
      ident += nameKey(o.hl);
      ident += '\0';
      ident += nameKey(o.ll);
      NameState& n = names[ident];
      nameOf.push_back(&n);
      if (o.active) n.hasActive = true;
      else {
        auto [at, fresh] = newestAt.try_emplace(ident, o.deactivated);
        // On equal times the later row wins, and with the ORDER BY that is the higher id, the same
        // choice enforceCounts makes.
        if (fresh || o.deactivated >= at->second) {
          at->second = o.deactivated;
          n.newestInactive = o.objid;
        }
      }
    }
  }
  const std::string hlPat = nameKey(q.hl), llPat = nameKey(q.ll), ownPat = nameKey(q.owner);
  for (size_t i = 0; i < rows.size(); ++i) {
    ObjectRec& o = rows[i];
    if (q.copyKind == COPY_BACKUP) {
      // 0xFF without a date is just "both".
      if (pit) {
        // Keeps versions that were current at the date. One inserted at 100 and deactivated at 200
        // is returned for 150 but not for 200. An inactive version with no deactivation time
        // cannot be placed and is left out.
        if (o.inserted > q.pitDate || (o.deactivated != 0 && o.deactivated <= q.pitDate) ||
            (o.active == false && o.deactivated == 0))
          continue;
      } else if (q.selector == 1 && !o.active) {
        continue;
      } else if (q.selector == 2 && o.active) {
        continue;
      }
    }
    if (q.restoreNames) {
      // Moves the delimiter from the start of ll to the end of hl: with '/', the pair "/home" and
      // "/a" is matched as "/home/" and "a".
      std::string h = o.hl + std::string(1, (char)delims[i]);
      std::string l = !o.ll.empty() && (uint8_t)o.ll[0] == delims[i] ? o.ll.substr(1) : o.ll;
      if (!wildMatch(hlPat, h) || !wildMatch(llPat, l)) continue;
    } else if (!wildMatch(hlPat, o.hl) || !wildMatch(llPat, o.ll)) {
      continue;
    }
    if (!ownPat.empty() && !wildMatch(ownPat, o.owner)) continue;
    if (q.descGiven && !q.description.empty() && !wildMatch(nameKey(q.description), o.description)) continue;
    const NameState* ns = needNames ? nameOf[i] : nullptr;
    // Without a name state the last-version flag is false, which makes no difference for the
    // active versions and archive copies this applies to.
    o.expires = expiresOf(o, havePol ? &pol : nullptr, ns && !ns->hasActive && ns->newestInactive == o.objid);
    if (q.insLo && o.inserted < q.insLo) continue;
    if (q.insHi && o.inserted > q.insHi) continue;
    // A version that never expires has 0 here and passes both bounds, and a bound of 0 is not
    // applied. The limits are inclusive.
    if (q.expLo && o.expires && o.expires < q.expLo) continue;
    if (q.expHi && o.expires && o.expires > q.expHi) continue;
    (void)now;
    // The row is not read again after the move. The limit counts rows that passed the filters, and
    // 0 means no limit.
    out->push_back(std::move(o));
    if (q.limit && out->size() >= q.limit) break;
  }
  return ST_OK;
}

int Store::eachActiveBackup(const std::string& node, int64_t fsid, uint8_t objType,
                            const std::function<bool(const ObjectRec&)>& fn, size_t chunk) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // queryObjects' statement for selector 1 of every name, read a chunk at
  // a time: no statement stays open while fn runs (what it writes, such as
  // the verb log, needs the connection free of readers).  The lock held
  // throughout keeps the rows one moment's.
  const std::string base = std::string("SELECT ") + kObjCols +
                           ", o.hl_key, o.ll_key FROM objects o JOIN filespaces f ON o.fsid = f.fsid WHERE f.node = ?1" +
                           (fsid ? " AND o.fsid = ?2" : " AND ?2 = 0") +
                           " AND o.copy_kind = ?3 AND (?4 = 255 OR ?4 = 5 OR o.objtype = ?4) AND (?5 = 0 OR o.mgmtclass = ?5)"
                           " AND (?6 = 0 OR o.copygroup = ?6) AND o.active = 1";
  const std::string order = " ORDER BY o.fsid, o.hl_key, o.ll_key, o.objtype, o.objid LIMIT ?12";
  const std::string firstSql = base + order;
  // After the last row given: the same order's next rows.
  // With one file space its name index holds them in that order (the file
  // space's own column left out, so that the index is entered there).
  const std::string nextSql =
      base + (fsid ? " AND ?7 = ?7 AND (o.hl_key, o.ll_key, o.objtype, o.objid) > (?8, ?9, ?10, ?11)"
                   : " AND (o.fsid, o.hl_key, o.ll_key, o.objtype, o.objid) > (?7, ?8, ?9, ?10, ?11)") +
      order;
  // A chunk of 0 would make LIMIT 0, and the test for a short chunk at the bottom could never end
  // the loop.
  const size_t kChunk = chunk ? chunk : 1;
  // One set of records serves all chunks, so their strings keep the room they have gained.
  std::vector<ObjectRec> rows(kChunk);
  int64_t lastFs = 0, lastType = 0, lastId = 0;
  std::string lastHl, lastLl;
  for (bool first = true;; first = false) {
    size_t n = 0;
    {
      Stmt s(prepared(first ? firstSql : nextSql));
      if (!s.ok()) return fail("query objects");
      s.text(1, node).i64(2, fsid).i64(3, COPY_BACKUP).i64(4, objType).i64(5, 0).i64(6, 0).i64(12, (int64_t)kChunk);
      // The position after the last row takes the sort keys, bound as blobs to match the stored
      // columns. With one file space the text holds parameter 7 only as ?7 = ?7, so that both
      // texts take the same bindings.
      if (!first) s.i64(7, lastFs).blob(8, lastHl.data(), (int)lastHl.size()).blob(9, lastLl.data(), (int)lastLl.size())
                      .i64(10, lastType).i64(11, lastId);
      int rc = SQLITE_DONE;
      // The count is tested before the step, so a full chunk ends without reading past it and rc
      // stays SQLITE_ROW. The check for an error below therefore looks only at chunks that came up
      // short.
      while (n < kChunk && (rc = s.step()) == SQLITE_ROW) {
        ObjectRec& o = rows[n++];
        readObjectInto(s, o);
        o.expires = 0;  // an active backup version does not expire
        // Saved while the statement is on the chunk's last row. Columns 23 and 24 are the two keys
        // added after kObjCols, and they are needed because the record holds hl and ll but not the
        // keys the order goes by.
        if (n == kChunk) {
          lastFs = o.fsid;
          assignBytes(s, 23, lastHl);
          assignBytes(s, 24, lastLl);
          lastType = s.col64(3);
          lastId = o.objid;
        }
      }
      if (n < kChunk && rc != SQLITE_DONE) return fail("query objects");
    }
    // A false from fn ends the walk early and still counts as success. The record passed is
    // overwritten by the next chunk, so fn must copy what it wants to keep.
    for (size_t i = 0; i < n; ++i)
      if (!fn(rows[i])) return ST_OK;
    // A short chunk is the last one. With 200 rows and a chunk of 100, a third read finds nothing
    // and ends the loop.
    if (n < kChunk) return ST_OK;
  }
}

// The join with the file space ties the object to its node, so another node's id gives
// ST_NOT_FOUND. The expiry date is not worked out here, unlike in queryObjects. A null out just
// tests for existence.
int Store::getObject(const std::string& node, int64_t objid, int64_t now, ObjectRec* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::string sql = std::string("SELECT ") + kObjCols +
                    " FROM objects o JOIN filespaces f ON o.fsid = f.fsid WHERE o.objid = ?1 AND f.node = ?2";
  Stmt s(prepared(sql));
  if (!s.ok()) return fail("read object");
  s.i64(1, objid).text(2, node);
  int rc = s.step();
  if (rc == SQLITE_DONE) return ST_NOT_FOUND;
  if (rc != SQLITE_ROW) return fail("read object");
  ObjectRec o = readObject(s);
  (void)now;
  if (out) *out = std::move(o);
  return ST_OK;
}

std::vector<ObjectRec> Store::listObjects(const std::string& node, int64_t fsid, int64_t now) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<ObjectRec> all;
  // An empty node stands for all nodes. They are asked one by one, since queryObjects takes the
  // policy of a single node for the expiry dates.
  for (const std::string& n : [&] {
         std::vector<std::string> ns;
         if (!node.empty()) ns.push_back(node);
         else
           for (const NodeRecord& r : listNodes()) ns.push_back(r.name);
         return ns;
       }()) {
    for (int kind : {COPY_BACKUP, COPY_ARCHIVE}) {
      ObjQuery q;
      q.node = n;
      q.fsid = fsid;
      q.copyKind = kind;
      q.hl = q.ll = "\x18";
      // Selector 3 is neither 1, 2 nor 0xFF, so no filter on the active state applies and both
      // kinds of version come back.
      q.selector = 3;
      std::vector<ObjectRec> part;
      queryObjects(q, now, &part);
      all.insert(all.end(), part.begin(), part.end());
    }
  }
  return all;
}

int Store::expire(int64_t now, int* versionsGone, int* filesGone) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  *versionsGone = *filesGone = 0;
  // Candidates are gathered before the data lock and the transaction, which keeps the time others
  // are shut out short. The mutex is held throughout, so this Store changes nothing in between.
  std::vector<int64_t> doomed;
  for (const NodeRecord& n : listNodes()) {
    for (int kind : {COPY_BACKUP, COPY_ARCHIVE}) {
      ObjQuery q;
      q.node = n.name;
      q.copyKind = kind;
      q.hl = q.ll = "\x18";
      // Active backup versions have no expiry date, so selector 2 leaves them out of the result.
      q.selector = kind == COPY_BACKUP ? 2 : 3;
      std::vector<ObjectRec> rows;
      if (queryObjects(q, now, &rows) != ST_OK) return ST_ERROR;
      for (const ObjectRec& o : rows)
        if (o.expires != 0 && o.expires <= now) doomed.push_back(o.objid);
    }
  }
  if (lockData() != ST_OK) return ST_ERROR;
  if (exec("BEGIN IMMEDIATE") != ST_OK) {
    unlockData();
    return ST_ERROR;
  }
  int rc = ST_OK;
  // A base goes with the last delta made against it: once the deltas of
  // this run are gone, the bases they held are looked at again.
  int deleted = 0;
  // Say base 10 and its delta 12 are both due. The first pass holds back 10 and deletes 12, and
  // the second deletes 10. If the delta is not due, a pass makes no progress, the loop ends and
  // the base stays for a later run.
  std::vector<int64_t> pending = doomed, held;
  bool progress = true;
  while (rc == ST_OK && progress && !pending.empty()) {
    progress = false;
    held.clear();
    for (int64_t id : pending) {
      if (isBase(id)) {
        held.push_back(id);
        continue;
      }
      Stmt d(prepared("DELETE FROM objects WHERE objid = ?1"));
      if (!d.ok() || (d.i64(1, id), d.step()) != SQLITE_DONE) {
        rc = fail("expire");
        break;
      }
      ++deleted;
      progress = true;
    }
    pending.swap(held);
  }
  std::vector<std::string> gone;
  // Counts the data rows removed, those kept inline included, so filesGone can be larger than the
  // number of files unlinked.
  int dropped = 0;
  if (rc == ST_OK) rc = gcData(&gone, &dropped);
  if (rc == ST_OK && exec("COMMIT") != ST_OK) rc = ST_ERROR;
  if (rc != ST_OK) {
    exec("ROLLBACK");
    unlockData();
    return rc;
  }
  unlinkData(gone);
  unlockData();
  *versionsGone = deleted;
  *filesGone = dropped;
  return ST_OK;
}

// Only reports and repairs nothing. ST_OK means the check ran to its end, even with entries in
// problems; other results mean it could not be done.
int Store::verifyData(std::vector<std::string>* problems, int* files, int* inRows) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  problems->clear();
  int filesHere = 0, rowsHere = 0;
  // The caller may pass null for either counter. A local then takes its place, so the code below
  // need not test for it.
  if (!files) files = &filesHere;
  if (!inRows) inRows = &rowsHere;
  *files = *inRows = 0;
  // Keeps other processes from installing or removing files while the rows and the directory are
  // compared, which would show up as false problems.
  if (lockData() != ST_OK) return ST_ERROR;
  std::set<std::string> known;
  {
    // The LEFT JOIN keeps data rows no version names. They come out with a count of 0, so a wrong
    // refs value is found on them too.
    Stmt s(prepared("WITH n(digest, versions) AS (SELECT data_digest, COUNT(*) FROM objects WHERE data_digest IS NOT "
                    "NULL GROUP BY data_digest) SELECT d.digest, d.size, d.refs, COALESCE(n.versions, 0), d.inrow, "
                    "d.bytes FROM objdata d LEFT JOIN n ON n.digest = d.digest ORDER BY d.digest"));
    if (!s.ok()) {
      unlockData();
      return fail("verify");
    }
    while (s.step() == SQLITE_ROW) {
      std::string h = s.colDigest(0);
      uint64_t size = (uint64_t)s.col64(1);
      int64_t refs = s.col64(2), count = s.col64(3);
      std::string p = dataPath(dataDir(), h);
      if (p.empty()) {
        problems->push_back("row names no valid hash: '" + h + "'");
        continue;
      }
      std::string got, what = "data file " + p;
      uint64_t gotSize = 0;
      bool read = true;
      if (s.col64(4)) {
        // Kept in the row: a file of that hash would be one no row names.
        if (s.colNull(5)) {
          problems->push_back("data " + h + " has no row of bytes");
          continue;
        }
        std::string b = s.colBytes(5);
        Sha256 sha;
        sha.update(b.data(), b.size());
        got = sha.hex();
        gotSize = b.size();
        what = "data in row " + h;
        ++*inRows;
      } else {
        // Only rows with a file are entered, so the directory scan below also reports a file whose
        // bytes are kept in a row.
        known.insert(h);
        ++*files;
        read = dataHashFile(p, &got, &gotSize) == 0;
      }
      // Reports the first of absent, altered and wrong length. The reference count is independent
      // of these and is compared in any case.
      if (!read) problems->push_back("missing data file " + p);
      else if (got != h) problems->push_back(what + " holds other bytes (hash " + got + ")");
      else if (gotSize != size)
        problems->push_back(what + " has " + std::to_string(gotSize) + " bytes, its row " + std::to_string(size));
      if (refs != count)
        problems->push_back("data " + h + " counts " + std::to_string(refs) + " references, " +
                            std::to_string(count) + " versions name it");
    }
  }
  {
    // No key holds a version to its data row: the commit checks it, and so
    // does this.
    Stmt s(prepared("SELECT DISTINCT data_digest FROM objects o WHERE data_digest IS NOT NULL AND NOT EXISTS "
                    "(SELECT 1 FROM objdata d WHERE d.digest = o.data_digest) ORDER BY data_digest"));
    if (!s.ok()) {
      unlockData();
      return fail("verify");
    }
    while (s.step() == SQLITE_ROW) problems->push_back("versions name data " + s.colDigest(0) + " the store does not have");
  }
  DIR* top = opendir(dataDir().c_str());
  // If the data directory cannot be opened top is null and the scan is skipped; missing files were
  // already reported from the rows.
  while (top) {
    dirent* e = readdir(top);
    if (!e) break;
    std::string sub = e->d_name;
    if (sub == "." || sub == ".." || sub == "tmp") continue;
    std::string subPath = dataDir() + "/" + sub;
    // Data files lie one level down, so an entry that does not open as a directory is out of
    // place.
    DIR* d = opendir(subPath.c_str());
    if (!d) {
      problems->push_back("stray entry " + subPath);
      continue;
    }
    while (dirent* f = readdir(d)) {
      std::string name = f->d_name;
      if (name == "." || name == "..") continue;
      // A file belongs in the directory named by the first two digits of its hash: a name starting
      // with "ab" is right in "ab" and reported elsewhere, even if a row names it.
      if (!dataHashValid(name) || name.compare(0, 2, sub) != 0 || !known.count(name))
        problems->push_back("data file no row names: " + subPath + "/" + name);
    }
    closedir(d);
  }
  if (top) closedir(top);
  unlockData();
  return ST_OK;
}

// Serves data kept in the row only. ST_NOT_FOUND also covers a malformed hash and data kept as a
// file, so it does not mean that the store lacks the data. The output is changed only on success.
int Store::readInlineData(const std::string& hash, std::string* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  unsigned char digest[kDigestSize];
  if (!digestOfHex(hash, digest)) return ST_NOT_FOUND;
  Stmt s(prepared("SELECT bytes FROM objdata WHERE digest = ?1 AND inrow = 1"));
  if (!s.ok()) return fail("read data");
  s.blobStatic(1, digest, kDigestSize);
  int rc = s.step();
  if (rc == SQLITE_DONE) return ST_NOT_FOUND;
  if (rc != SQLITE_ROW) return fail("read data");
  const void* p = sqlite3_column_blob(s.raw(), 0);
  // SQLite gives a null pointer for an empty blob, and assign then gets "" with a length of 0.
  out->assign(p ? (const char*)p : "", (size_t)sqlite3_column_bytes(s.raw(), 0));
  return ST_OK;
}

int Store::cleanData(int* temps, int* orphans) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  *temps = *orphans = 0;
  if (lockData() != ST_OK) return ST_ERROR;
  // Empties the temporary directory. The counter goes up only for entries really removed, so one
  // that cannot be unlinked is not reported as cleaned.
  std::string tmp = dataTempDir(dataDir());
  if (DIR* d = opendir(tmp.c_str())) {
    while (dirent* f = readdir(d)) {
      std::string name = f->d_name;
      if (name == "." || name == "..") continue;
      if (unlink((tmp + "/" + name).c_str()) == 0) ++*temps;
    }
    closedir(d);
  }
  std::vector<std::string> gone;
  // Rows without a reference are dropped in a transaction of their own, and their files go only
  // after its commit.
  if (exec("BEGIN IMMEDIATE") == ST_OK) {
    if (gcData(&gone) == ST_OK && exec("COMMIT") == ST_OK) unlinkData(gone);
    else exec("ROLLBACK");
  }
  std::set<std::string> known;
  {
    // Read after the collection above, so that files of rows just dropped no longer count as
    // known. Inline rows are left out, which makes a file of the same hash an orphan.
    Stmt s(prepared("SELECT digest FROM objdata WHERE inrow = 0"));
    while (s.ok() && s.step() == SQLITE_ROW) known.insert(s.colDigest(0));
  }
  DIR* top = opendir(dataDir().c_str());
  while (top) {
    dirent* e = readdir(top);
    if (!e) break;
    std::string sub = e->d_name;
    if (sub == "." || sub == ".." || sub == "tmp") continue;
    std::string subPath = dataDir() + "/" + sub;
    DIR* d = opendir(subPath.c_str());
    // An entry that is not a directory is passed over and stays; verifyData is what reports it.
    if (!d) continue;
    while (dirent* f = readdir(d)) {
      std::string name = f->d_name;
      if (name == "." || name == "..") continue;
      // Applies the placement rule of verifyData: a file whose hash is known but which lies under
      // the wrong two digits is removed as well, since a reader looks for it at the path made from
      // its hash.
      if (!known.count(name) || name.compare(0, 2, sub) != 0) {
        if (unlink((subPath + "/" + name).c_str()) == 0) ++*orphans;
      }
    }
    closedir(d);
  }
  if (top) closedir(top);
  *orphans += (int)gone.size();
  unlockData();
  return ST_OK;
}

}  // namespace bxms
