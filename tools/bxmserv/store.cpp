// The test server's SQLite store.
#include "store.h"
#include <sqlite3.h>
#include "store_impl.h"
#include "match.h"
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace bxms {

namespace {

// Tables of the sign-on layer and of the object layer (file spaces, object
// versions and their data, policy, option sets, schedules, events and
// restartable restores).  Names and other client bytes are kept as blobs.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS nodes(
  name TEXT PRIMARY KEY,
  key BLOB NOT NULL,
  key_cp INTEGER NOT NULL,
  contact TEXT NOT NULL DEFAULT '',
  domain TEXT NOT NULL DEFAULT 'STANDARD',
  registered INTEGER NOT NULL,
  pw_set INTEGER NOT NULL,
  pw_expires INTEGER NOT NULL DEFAULT 0,
  locked INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  last_access INTEGER NOT NULL DEFAULT 0,
  maxmp INTEGER NOT NULL DEFAULT 0,
  archdel INTEGER NOT NULL DEFAULT 1,
  fsdel INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS sessions(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  server_pid INTEGER NOT NULL,
  peer TEXT NOT NULL,
  node TEXT NOT NULL DEFAULT '',
  client_type INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  started INTEGER NOT NULL,
  last_verb TEXT NOT NULL DEFAULT '',
  last_active INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS faults(
  verb INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  value INTEGER NOT NULL,
  value2 INTEGER NOT NULL DEFAULT -1,
  remaining INTEGER NOT NULL DEFAULT 0,
  skip INTEGER NOT NULL DEFAULT 0,
  obj INTEGER NOT NULL DEFAULT 0,
  bytes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(verb, kind));
-- recs: a run of one session's verbs in one row (9 bytes each: direction,
-- code and size, big-endian); rows of older stores hold one verb each in
-- dir, code and size.
CREATE TABLE IF NOT EXISTS verb_log(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  session INTEGER NOT NULL,
  node TEXT NOT NULL,
  dir TEXT NOT NULL,
  code INTEGER NOT NULL,
  size INTEGER NOT NULL,
  recs BLOB);
CREATE INDEX IF NOT EXISTS verb_log_session ON verb_log(session);
CREATE TABLE IF NOT EXISTS session_peaks(
  node TEXT PRIMARY KEY,
  peak INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sched_contacts(
  node TEXT PRIMARY KEY,
  address TEXT NOT NULL,
  port INTEGER NOT NULL,
  updated INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sched_prompts(
  node TEXT NOT NULL,
  schedule TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY(node, schedule, window_start));
CREATE TABLE IF NOT EXISTS filespaces(
  fsid INTEGER PRIMARY KEY AUTOINCREMENT,
  node TEXT NOT NULL REFERENCES nodes(name) ON DELETE CASCADE,
  name BLOB NOT NULL,
  type BLOB NOT NULL DEFAULT x'',
  info BLOB NOT NULL DEFAULT x'',
  delimiter INTEGER NOT NULL DEFAULT 92,
  codepage INTEGER NOT NULL DEFAULT 0,
  occupancy INTEGER NOT NULL DEFAULT 0,
  capacity INTEGER NOT NULL DEFAULT 0,
  backup_start INTEGER NOT NULL DEFAULT 0,
  backup_end INTEGER NOT NULL DEFAULT 0,
  image_date INTEGER NOT NULL DEFAULT 0,
  UNIQUE(node, name));
-- inrow 1: the stream of a small object is kept in bytes, not as a file.
-- A commit counts the references its inserts add; the trigger below counts
-- those deletions take away.
-- digest: the data hash's 32 bytes (half the index its hex made).
CREATE TABLE IF NOT EXISTS objdata(
  digest BLOB PRIMARY KEY,
  size INTEGER NOT NULL,
  refs INTEGER NOT NULL DEFAULT 0,
  inrow INTEGER NOT NULL DEFAULT 0,
  bytes BLOB);
-- objid: from the 'objects' row of sqlite_sequence, read and written once
-- per commit, not by SQLite at every insert; ids are never used twice.
CREATE TABLE IF NOT EXISTS objects(
  objid INTEGER PRIMARY KEY,
  fsid INTEGER NOT NULL REFERENCES filespaces(fsid) ON DELETE CASCADE,
  copy_kind INTEGER NOT NULL,
  objtype INTEGER NOT NULL,
  hl BLOB NOT NULL,
  ll BLOB NOT NULL,
  hl_key BLOB NOT NULL,
  ll_key BLOB NOT NULL,
  owner BLOB NOT NULL DEFAULT x'',
  mgmtclass INTEGER NOT NULL DEFAULT 0,
  copygroup INTEGER NOT NULL DEFAULT 0,
  description BLOB NOT NULL DEFAULT x'',
  attrs BLOB NOT NULL DEFAULT x'',
  size_estimate INTEGER NOT NULL DEFAULT 0,
  insert_kind INTEGER NOT NULL DEFAULT 0,
  group_leader BLOB,
  group_id INTEGER NOT NULL DEFAULT 0,
  data_digest BLOB,
  data_size INTEGER NOT NULL DEFAULT 0,
  inserted INTEGER NOT NULL,
  deactivated INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1,
  base_id INTEGER NOT NULL DEFAULT 0);
-- data_digest names its objdata row without a foreign key: the commit checks
-- the row is there, and with no index by hash a key would make every data
-- row collected read every version.
CREATE INDEX IF NOT EXISTS objects_name ON objects(fsid, copy_kind, hl_key, ll_key, objtype);
-- Dropping a version asks whether a delta names it as its base; only deltas
-- have one.  (The data check counts a hash's versions in one pass: no index
-- by hash, which every insert would write to at a random place.)
CREATE INDEX IF NOT EXISTS objects_delta_base ON objects(base_id) WHERE base_id <> 0;
-- The collection after each commit looks only at rows no object names.
CREATE INDEX IF NOT EXISTS objdata_unref ON objdata(refs) WHERE refs <= 0;
CREATE TRIGGER IF NOT EXISTS objects_unref AFTER DELETE ON objects WHEN old.data_digest IS NOT NULL
  BEGIN UPDATE objdata SET refs = refs - 1 WHERE digest = old.data_digest; END;
CREATE TABLE IF NOT EXISTS domains(
  name TEXT PRIMARY KEY,
  description TEXT NOT NULL DEFAULT '',
  active_set TEXT NOT NULL DEFAULT '',
  activated INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS policysets(
  domain TEXT NOT NULL REFERENCES domains(name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  default_class TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(domain, name));
CREATE TABLE IF NOT EXISTS mgmtclasses(
  domain TEXT NOT NULL,
  policyset TEXT NOT NULL,
  name TEXT NOT NULL,
  id INTEGER NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(domain, policyset, name),
  FOREIGN KEY(domain, policyset) REFERENCES policysets(domain, name) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS copygroups(
  domain TEXT NOT NULL,
  policyset TEXT NOT NULL,
  mgmtclass TEXT NOT NULL,
  copy_kind INTEGER NOT NULL,
  name TEXT NOT NULL DEFAULT 'STANDARD',
  id INTEGER NOT NULL,
  frequency INTEGER NOT NULL DEFAULT 0,
  verexists INTEGER NOT NULL DEFAULT 2,
  verdeleted INTEGER NOT NULL DEFAULT 1,
  retextra INTEGER NOT NULL DEFAULT 30,
  retonly INTEGER NOT NULL DEFAULT 60,
  retver INTEGER NOT NULL DEFAULT 365,
  serialization INTEGER NOT NULL DEFAULT 2,
  mode INTEGER NOT NULL DEFAULT 1,
  destination TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(domain, policyset, mgmtclass, copy_kind),
  FOREIGN KEY(domain, policyset, mgmtclass) REFERENCES mgmtclasses(domain, policyset, name) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS node_options(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  node TEXT NOT NULL REFERENCES nodes(name) ON DELETE CASCADE,
  optid INTEGER NOT NULL,
  value BLOB NOT NULL,
  force INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS schedules(
  domain TEXT NOT NULL REFERENCES domains(name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  action INTEGER NOT NULL,
  objects TEXT NOT NULL DEFAULT '',
  options TEXT NOT NULL DEFAULT '',
  start INTEGER NOT NULL,
  duration_min INTEGER NOT NULL DEFAULT 60,
  period_min INTEGER NOT NULL DEFAULT 1440,
  priority INTEGER NOT NULL DEFAULT 5,
  expiration INTEGER NOT NULL DEFAULT 0,
  dayofweek INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(domain, name));
CREATE TABLE IF NOT EXISTS node_schedules(
  node TEXT NOT NULL REFERENCES nodes(name) ON DELETE CASCADE,
  domain TEXT NOT NULL,
  schedule TEXT NOT NULL,
  PRIMARY KEY(node, domain, schedule),
  FOREIGN KEY(domain, schedule) REFERENCES schedules(domain, name) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS schedule_events(
  node TEXT NOT NULL,
  domain TEXT NOT NULL,
  schedule TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  started INTEGER NOT NULL DEFAULT 0,
  completed INTEGER NOT NULL DEFAULT 0,
  result INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(node, domain, schedule, window_start));
CREATE TABLE IF NOT EXISTS events(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  node TEXT NOT NULL,
  session INTEGER NOT NULL,
  at INTEGER NOT NULL,
  msgno INTEGER NOT NULL,
  severity INTEGER NOT NULL,
  inserts BLOB NOT NULL,
  text BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS restores(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  node TEXT NOT NULL REFERENCES nodes(name) ON DELETE CASCADE,
  fsid INTEGER NOT NULL,
  started INTEGER NOT NULL,
  last_run INTEGER NOT NULL,
  request BLOB NOT NULL,
  block BLOB NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  session INTEGER NOT NULL DEFAULT 0);
-- access rules a node granted: what AuthQry lists.
CREATE TABLE IF NOT EXISTS accessrules(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  node TEXT NOT NULL REFERENCES nodes(name) ON DELETE CASCADE,
  type INTEGER NOT NULL,
  grantee BLOB NOT NULL,
  user BLOB NOT NULL,
  fsid INTEGER NOT NULL,
  hl BLOB NOT NULL,
  ll BLOB NOT NULL,
  UNIQUE(node, type, grantee, user, fsid, hl, ll));
-- backup sets kept for a node: what ObjectSetQuery lists.
CREATE TABLE IF NOT EXISTS objectsets(
  node TEXT NOT NULL REFERENCES nodes(name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  fslist TEXT NOT NULL DEFAULT '',
  retention INTEGER NOT NULL DEFAULT 30,
  created INTEGER NOT NULL,
  PRIMARY KEY(node, name));
INSERT OR IGNORE INTO meta(key, value) VALUES('schema', '5');
)SQL";

// Reads by position, so a query passed here must select verb, kind, value, value2, remaining,
// skip, obj and bytes in that order, as listFaults() does. A new column goes at the end of both.
FaultRecord readFault(Stmt& s) {
  FaultRecord f;
  f.verb = (uint32_t)s.col64(0);
  f.kind = (int)s.col64(1);
  f.value = (int)s.col64(2);
  f.value2 = (int)s.col64(3);
  f.remaining = (int)s.col64(4);
  f.skip = (int)s.col64(5);
  f.object = (int)s.col64(6);
  f.bytes = s.col64(7);
  return f;
}

// getNode() and listNodes() both build their SELECT from this list, and readNode() takes the
// columns by position. A name added or moved here needs the same change to the indexes there.
const char* kNodeCols =
    "name, key, key_cp, contact, domain, registered, pw_set, pw_expires, locked, failed, last_access, maxmp, "
    "archdel, fsdel";

// The indexes 0 to 13 are the places of the names in kNodeCols. The flags are stored as integers,
// and any value but zero reads as true.
NodeRecord readNode(Stmt& s) {
  NodeRecord n;
  n.name = s.colText(0);
  s.colBlob(1, n.key, sizeof n.key);
  n.keyCodePage = (int)s.col64(2);
  n.contact = s.colText(3);
  n.domain = s.colText(4);
  n.registered = s.col64(5);
  n.passwordSet = s.col64(6);
  n.passwordExpires = s.col64(7);
  n.locked = s.col64(8) != 0;
  n.failedSignOns = (int)s.col64(9);
  n.lastAccess = s.col64(10);
  n.maxMountPoints = (int)s.col64(11);
  n.archiveDelete = s.col64(12) != 0;
  n.fsDelete = s.col64(13) != 0;
  return n;
}

}  // namespace

// The methods below bind node names as they are given, and SQLite compares such text byte by byte,
// so "node-a" and "NODE-A" would be two nodes unless the caller folds them first. The cast to
// unsigned char is needed because toupper() is undefined for negative values, which a plain char
// above 127 can be.
std::string storeNodeName(const std::string& name) {
  std::string out = name;
  for (char& c : out) c = (char)std::toupper((unsigned char)c);
  return out;
}

Store::~Store() { close(); }

namespace {
// With the 16384-byte pages of a new store this is about 16 MB of log.
constexpr int kCheckpointPages = 1000;  // SQLite's own automatic threshold
// With 16384-byte pages this is about 1 GB of log, 64 times the size at which the thread is first
// woken.
constexpr int kWalPagesMost = 64000;    // past this a commit checkpoints itself
}  // namespace

// Needs an open store: without db_ it returns ST_ERROR, and a second call while the thread runs
// changes nothing and returns ST_OK. The checkpoints get a connection of their own, so the long
// copy runs without mu_ and other threads can go on using db_ meanwhile.
int Store::startCheckpointer() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!db_ || ckptDb_) return db_ ? ST_OK : ST_ERROR;
  const std::string db = dir_ + "/bxmserv.db";
  if (sqlite3_open_v2(db.c_str(), &ckptDb_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    // sqlite3_open_v2() usually hands back a connection even when it fails, and that has to be
    // closed too. The message is set by hand because fail() would ask db_, which is not the
    // connection that failed.
    sqlite3_close(ckptDb_);
    ckptDb_ = nullptr;
    err_ = "cannot open the database for checkpoints";
    return ST_ERROR;
  }
  // A connection that has read nothing yet has not opened the log, and its
  // checkpoints do nothing at all.  Commits wait for the short step that
  // restarts the log; it gives up soon when they are busy, and while it
  // holds commits it waits for readers in short steps, not growing sleeps.
  sqlite3_busy_handler(ckptDb_, &Store::onBusy, reinterpret_cast<void*>(intptr_t{100'000}));
  // Like the commits, checkpoints sync nothing: the store outlives the
  // server's crash, not the machine's, and a sync here would be waited for
  // by every commit the short step holds.
  if (sqlite3_exec(ckptDb_, "PRAGMA synchronous=OFF; SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    sqlite3_close(ckptDb_);
    ckptDb_ = nullptr;
    err_ = "cannot read the database for checkpoints";
    return ST_ERROR;
  }
  // Both are set without ckptMu_, which is possible only because the thread that reads them does
  // not exist yet and the hook that writes walPages_ is not installed yet.
  ckptStop_ = false;
  walPages_ = 0;
  ckptThread_ = std::thread([this] { checkpointLoop(); });
  sqlite3_wal_hook(db_, &Store::onWal, this);  // replaces the automatic checkpoint
  return ST_OK;
}

// After each commit of this connection, with the frames the log holds.
int Store::onWal(void* self, sqlite3* db, const char* name, int pages) {
  // SQLite calls this on the committing thread, inside the call that committed. It returns
  // SQLITE_OK on every path, whatever the checkpoint gave: an error from the hook would be
  // reported by the statement although its commit has already happened.
  Store* st = static_cast<Store*>(self);
  if (pages >= kWalPagesMost) {
    // The thread falls behind: this commit waits for a copy of its own.
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (pages >= kCheckpointPages) {
    {
      // The committing thread holds mu_ here and takes ckptMu_ second. Nothing may take mu_ while
      // it holds ckptMu_, or the two could wait for each other; stopCheckpointer() lets go of
      // ckptMu_ before it locks mu_ for the same reason.
      std::lock_guard<std::mutex> g(st->ckptMu_);
      st->walPages_ = pages;
    }
    st->ckptCv_.notify_one();
  }
  return SQLITE_OK;
}

void Store::checkpointLoop() {
  std::unique_lock<std::mutex> lk(ckptMu_);
  for (;;) {
    // The condition is tested before sleeping, so a count stored while the thread was busy copying
    // is not missed even though its notification found nobody waiting. A stop is looked at first,
    // so a checkpoint still asked for is then left undone.
    ckptCv_.wait(lk, [this] { return ckptStop_ || walPages_ >= kCheckpointPages; });
    if (ckptStop_) return;
    // Cleared before the copy, not after it: a commit that stores a new count during the copy then
    // starts another round instead of having its request wiped.
    walPages_ = 0;
    // onWal() needs ckptMu_, so keeping it through the copy would make every commit that reaches
    // the threshold wait for the whole checkpoint.
    lk.unlock();
    // The copy runs beside the commits; then the few frames they added are
    // copied with commits held, so that the next commit writes the log from
    // its start again.  A log only ever appended to puts every frame on a
    // page the kernel has to allocate (and the file grows without end).
    sqlite3_wal_checkpoint_v2(ckptDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // The result of either call is not looked at. If readers or commits keep the log busy, its
    // frames stay where they are, and the next commit that finds 1000 pages or more in the log
    // asks again.
    sqlite3_wal_checkpoint_v2(ckptDb_, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    lk.lock();
  }
}

// The thread itself never takes mu_, so it can be joined even when the caller holds that lock, as
// open() does through close(). The order matters: the thread is joined first, and only then is the
// connection it was using closed.
void Store::stopCheckpointer() {
  // Without a running thread there is nothing to undo, since startCheckpointer() closes its
  // connection itself when it fails. This also makes a second call harmless.
  if (!ckptThread_.joinable()) return;
  {
    // Set under the lock so that it cannot fall between the thread's test of the condition and its
    // going to sleep. The notification would be lost there and join() would wait for a later one.
    std::lock_guard<std::mutex> g(ckptMu_);
    ckptStop_ = true;
  }
  ckptCv_.notify_one();
  ckptThread_.join();
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Removing the hook does not bring back SQLite's automatic checkpoint, which is itself such a
  // hook and was replaced by onWal().
  if (db_) sqlite3_wal_hook(db_, nullptr, nullptr);
  sqlite3_close(ckptDb_);
  ckptDb_ = nullptr;
}

// Can be called repeatedly and on a store that was never opened, because each handle is reset once
// it is released; open() relies on this at its start and on its failing paths. err_ is left alone,
// so a message set before the call can still be read after it.
void Store::close() {
  stopCheckpointer();
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Has to come before sqlite3_close(), which refuses with SQLITE_BUSY and leaves the connection
  // open while any prepared statement is left.
  dropStatements();
  faultsLoaded_ = false;
  // The log header and the count kept with it belong to this connection. Carried over to the next
  // one, they could make version() report a stale number.
  logHeaderSeen_ = othersKept_ = false;
  faults_.clear();
  if (dataLockFd_ >= 0) ::close(dataLockFd_);
  dataLockFd_ = -1;
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

// stmts_ is what finalizes the statements; the entries of hot_ are only cleared, so that none is
// left pointing at a finalized one. No pointer obtained from prepared() may be used after this.
void Store::dropStatements() {
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  for (sqlite3_stmt*& st : hot_) st = nullptr;
}

// Keeps one statement per exact SQL text and lends it out: the map owns it, so callers must not
// finalize it, and two uses of the same text at the same time would share one cursor. Values
// belong in bound parameters, since each different text stays in the map until dropStatements().
// Returns null when the store is closed or the SQL does not compile, which callers find with ok();
// a failure is not remembered, so the next call tries again.
sqlite3_stmt* Store::prepared(const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (!db_ || sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  stmts_.emplace(sql, st);
  return st;
}

// Other connections' commits are counted by SQLite only inside a read
// transaction; most asks find the log index as it was at the last one and
// take the count kept then.  The header is read before the count, so that a
// commit between the two still shows as a change at the next ask.
int64_t Store::version() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Called first and unconditionally, because it also stores the header for the next comparison;
  // inside the condition below, a short circuit would skip that.
  const bool same = logHeaderSame();
  if (!othersKept_ || !same) {
    Stmt s(prepared("PRAGMA data_version"));
    othersKept_ = s.ok() && s.step() == SQLITE_ROW;
    others_ = othersKept_ ? s.col64(0) : 0;
  }
  return others_ + ownWrites_;
}

std::string Store::lastError() const { return err_; }

// The last argument of 1 resets each counter as it is read, so the result covers the time since
// the previous call. Steps of statements finalized in between by dropStatements() are not
// included.
int64_t Store::fullScanSteps() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  int64_t n = 0;
  for (auto& [sql, st] : stmts_) n += sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
  return n;
}

// sqlite3_errmsg() describes the latest call on the connection, so this must run directly after
// the one that failed, before any rollback or close. It returns ST_ERROR so that callers can
// report and leave in one statement.
int Store::fail(const char* what) {
  err_ = std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
  return ST_ERROR;
}

// Runs several statements separated by semicolons and stops at the first that fails. Those before
// it keep their effect unless the caller has opened a transaction, and err_ then holds SQLite's
// text without the name of the operation.
int Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    err_ = msg ? msg : "sqlite error";
    sqlite3_free(msg);
    return ST_ERROR;
  }
  return ST_OK;
}

// A lock another connection holds (the checkpointer's short step, an
// administration command) is asked for again every 200 us, for about the
// time given (microseconds, in the pointer): SQLite's own time-out sleeps
// ever longer (to 100 ms a try), and a commit that meets a lock held for a
// few milliseconds would wait tens.
int Store::onBusy(void* mostUs, int tries) {
  constexpr int kStepUs = 200;
  // tries starts at 0, so a limit of 10'000'000 allows 50000 waits and one of 100'000 allows 500.
  // Returning 0 makes SQLite give up, and the waiting call gets SQLITE_BUSY. The time is a lower
  // bound, as usleep() may sleep longer than asked.
  if ((int64_t)tries * kStepUs >= (int64_t)reinterpret_cast<intptr_t>(mostUs)) return 0;
  usleep(kStepUs);
  return 1;
}

namespace {
// A hash's hex as its 32 bytes, for the rebuild; anything else keeps its
// own bytes, and the data check reports it.
void digestFn(sqlite3_context* c, int, sqlite3_value** v) {
  // Null stays null: a version without data has no data row, and the objects_unref trigger skips
  // it for the same reason.
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) {
    sqlite3_result_null(c);
    return;
  }
  // The text is fetched before its length is asked for, because the conversion to text can change
  // the number of bytes.
  const unsigned char* t = sqlite3_value_text(v[0]);
  const std::string h(t ? (const char*)t : "", t ? (size_t)sqlite3_value_bytes(v[0]) : 0);
  unsigned char d[kDigestSize];
  // 64 hex digits become 32 bytes. SQLITE_TRANSIENT makes SQLite take its own copy, which it needs
  // because both buffers are locals of this function.
  if (digestOfHex(h, d)) sqlite3_result_blob(c, d, kDigestSize, SQLITE_TRANSIENT);
  else sqlite3_result_blob(c, h.data(), (int)h.size(), SQLITE_TRANSIENT);
}
}  // namespace

// Stores of before kept data hashes as hex text, had SQLite count the ids,
// and older ones named the data row through a foreign key: both tables are made again in their
// present form, rows, ids and the id sequence kept, in one SQLite
// transaction (a kill midway leaves the old layout, and the next open
// starts again).
int Store::rebuildObjects() {
  // The layout counts as current when objects has no foreign key to objdata, its stored CREATE
  // text does not contain AUTOINCREMENT, and objdata has a digest column. The second test reads
  // the text itself, so that word must not appear anywhere inside the statement that creates
  // objects, not even in a comment. A query that cannot be prepared counts as not current.
  auto current = [this] {
    {
      Stmt k(prepared("SELECT 1 FROM pragma_foreign_key_list('objects') WHERE \"table\" = 'objdata'"));
      if (!k.ok() || k.step() == SQLITE_ROW) return false;
    }
    {
      Stmt a(prepared("SELECT 1 FROM sqlite_master WHERE name = 'objects' AND sql LIKE '%AUTOINCREMENT%'"));
      if (!a.ok() || a.step() == SQLITE_ROW) return false;
    }
    Stmt d(prepared("SELECT 1 FROM pragma_table_info('objdata') WHERE name = 'digest'"));
    return d.ok() && d.step() == SQLITE_ROW;
  };
  if (current()) return ST_OK;
  // The cached statements were compiled for the old tables, and one still open on them could get
  // in the way of renaming or dropping them. The same is done again below because current() has
  // filled the cache anew.
  dropStatements();
  // The columns that have the same name in both layouts. The hash is left out because it changes
  // from data_hash to data_digest and is converted; the copy adds it last in both lists so that
  // the positions still match.
  static const char* kCols =
      "objid, fsid, copy_kind, objtype, hl, ll, hl_key, ll_key, owner, mgmtclass, copygroup, description, attrs, "
      "size_estimate, insert_kind, group_leader, group_id, data_size, inserted, deactivated, active, base_id";
  if (sqlite3_create_function_v2(db_, "bxms_digest", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &digestFn,
                                 nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("rebuild objects");
  // Keys are not checked while the tables are copied (and cannot be
  // switched inside a transaction).
  if (exec("PRAGMA foreign_keys=OFF") != ST_OK) return ST_ERROR;
  // IMMEDIATE takes the write lock at once. The answer of current() just below therefore stays
  // true until the commit, since no other process can change the tables in between.
  int rc = exec("BEGIN IMMEDIATE");
  // Another process may have made them again while this one waited.
  if (rc == ST_OK && current()) {
    rc = exec("COMMIT");
  } else if (rc == ST_OK) {
    dropStatements();
    // The reference counts are copied as they stand: inserting into objects does not touch them,
    // as the only trigger acts on deletion. The rowid of each data row is carried over as well.
    const std::string copy = std::string("INSERT INTO objdata(rowid, digest, size, refs, inrow, bytes) SELECT rowid, "
                                         "bxms_digest(hash), size, refs, inrow, bytes FROM objdata_old; "
                                         "INSERT INTO objects(") +
                             kCols + ", data_digest) SELECT " + kCols + ", bxms_digest(data_hash) FROM objects_old;";
    // The sequence is saved before the rename, which changes the name in its row as well. The
    // trigger and the indexes must go first because they would follow the renamed tables and keep
    // their names, and the IF NOT EXISTS clauses of kSchema would then leave the new tables
    // without them.
    rc = exec("CREATE TEMP TABLE objects_seq AS SELECT seq FROM sqlite_sequence WHERE name = 'objects';"
              "DROP TRIGGER IF EXISTS objects_unref; DROP INDEX IF EXISTS objects_name; "
              "DROP INDEX IF EXISTS objects_delta_base; DROP INDEX IF EXISTS objdata_unref; "
              "ALTER TABLE objects RENAME TO objects_old; ALTER TABLE objdata RENAME TO objdata_old;");
    // Only what is absent is created, which at this point includes the two renamed tables with
    // their indexes and trigger. The other tables are left as they are.
    if (rc == ST_OK) rc = exec(kSchema);
    if (rc == ST_OK) rc = exec(copy.c_str());
    if (rc == ST_OK)
      rc = exec("DROP TABLE objects_old; DROP TABLE objdata_old; "
                "DELETE FROM sqlite_sequence WHERE name IN ('objects', 'objects_old');"
                "INSERT INTO sqlite_sequence(name, seq) SELECT 'objects', seq FROM objects_seq;"
                "DROP TABLE objects_seq;");
    // The saved sequence is back in place by now, so an id is not reused even if its row is gone:
    // with a sequence of 900 and 850 as the highest id left, numbering still goes on after 900.
    if (rc == ST_OK) rc = exec("COMMIT");
    if (rc != ST_OK) {
      // A ROLLBACK that fails too would overwrite err_, and the first error is the one that tells
      // what went wrong.
      std::string e = err_;
      exec("ROLLBACK");
      err_ = e;
    }
  }
  std::string e = err_;
  // Registering null callbacks removes the function again. This and the switch below are reached
  // whether the copy worked or not: foreign keys must be on again in either case, because deleting
  // a node relies on their cascades.
  sqlite3_create_function_v2(db_, "bxms_digest", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
  if (exec("PRAGMA foreign_keys=ON") != ST_OK) return ST_ERROR;
  err_ = e;
  return rc;
}

// Name keys fold the letters of code page 1252 beside ASCII's; a store
// whose keys folded ASCII alone has them made again once.
int Store::rekeyNames() {
  {
    // The marker in meta makes this a one-time job. A new store has none either, so its first open
    // goes through an empty table and writes it.
    Stmt q(prepared("SELECT 1 FROM meta WHERE key = 'namekeys' AND value = '1252'"));
    if (!q.ok()) return fail("read name keys");
    if (q.step() == SQLITE_ROW) return ST_OK;
  }
  if (exec("BEGIN IMMEDIATE") != ST_OK) return ST_ERROR;
  int rc = ST_OK;
  struct Key {
    int64_t objid;
    std::string hl, ll;
  };
  // The changed rows are gathered first and written after the scan has ended, so that the table is
  // not updated while it is being read. Memory use grows with the number of keys that differ, not
  // with the number of versions.
  std::vector<Key> changed;
  {
    Stmt s(prepared("SELECT objid, hl, ll, hl_key, ll_key FROM objects"));
    if (!s.ok()) rc = fail("read name keys");
    while (rc == ST_OK && s.step() == SQLITE_ROW) {
      std::string hl = nameKey(s.colBytes(1)), ll = nameKey(s.colBytes(2));
      // Rows whose keys already match are left alone, which spares an update of the objects_name
      // index for each of them.
      if (hl != s.colBytes(3) || ll != s.colBytes(4)) changed.push_back(Key{s.col64(0), std::move(hl), std::move(ll)});
    }
  }
  for (const Key& k : changed) {
    if (rc != ST_OK) break;
    Stmt u(prepared("UPDATE objects SET hl_key = ?2, ll_key = ?3 WHERE objid = ?1"));
    // The comma expression binds the three values and then steps; its value is the result of the
    // step.
    if (!u.ok() || (u.i64(1, k.objid).bytes(2, k.hl).bytes(3, k.ll), u.step()) != SQLITE_DONE) rc = fail("write name keys");
  }
  // Written in the same transaction as the keys, so a kill midway leaves neither, and the next
  // open does the whole job again.
  if (rc == ST_OK) rc = exec("INSERT OR REPLACE INTO meta(key, value) VALUES('namekeys', '1252')");
  if (rc == ST_OK) rc = exec("COMMIT");
  if (rc != ST_OK) {
    std::string e = err_;
    exec("ROLLBACK");
    err_ = e;
  }
  return rc;
}

// With create false a missing directory or database is an error and neither is made. Opening an
// open store closes it first. If SQLite cannot open or set up the database, db_ is null again
// afterwards and the reason is in err_. The memory statistics must be switched off before SQLite
// initialises itself, hence the static ahead of everything else, which runs once per process.
int Store::open(const std::string& dir, bool create) {
  // No allocation statistics: they cost a global mutex per allocation.
  static const int kNoMemStatus = (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0), 0);
  (void)kNoMemStatus;
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Runs with mu_ already held, which works because the mutex is recursive.
  close();
  dir_ = dir;
  std::string db = dir + "/bxmserv.db";
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (!create) {
      err_ = "no store in '" + dir + "'";
      return ST_ERROR;
    }
    // Makes one level only: the parent directory has to exist.
    if (mkdir(dir.c_str(), 0700) != 0) {
      err_ = "cannot open store directory '" + dir + "': " + std::strerror(errno);
      return ST_ERROR;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    err_ = "'" + dir + "' is not a directory";
    return ST_ERROR;
  }
  // An empty file counts as new too, such as one left by a start that ended between creating the
  // file and SQLite's first write. Its page size can still be chosen, which is no longer so once
  // the database has content in WAL mode.
  const bool fresh = stat(db.c_str(), &st) != 0 || st.st_size == 0;
  if (stat(db.c_str(), &st) != 0) {
    if (!create) {
      err_ = "no store in '" + dir + "' (start it with: bxmserv serve --store " + dir + ")";
      return ST_ERROR;
    }
    // Made owner-only before SQLite first writes to it.
    int fd = ::open(db.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      err_ = "cannot create '" + db + "': " + std::strerror(errno);
      return ST_ERROR;
    }
    // The mode given to open() is reduced by the process's umask, and does not apply at all to a
    // file that already exists. This sets exactly 0600 in both cases.
    fchmod(fd, 0600);
    ::close(fd);
  }
  std::string data = dataDir();
  if (stat(data.c_str(), &st) != 0 && mkdir(data.c_str(), 0700) != 0) {
    err_ = "cannot create '" + data + "': " + std::strerror(errno);
    return ST_ERROR;
  }
  // Every use of the connection is under mu_: SQLite's own lock on each
  // call (a bind, a step, a reset) is not needed.
  if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // The message is taken before close(), since fail() reads it from db_.
    int rc = fail("cannot open database");
    close();
    return rc;
  }
  sqlite3_busy_handler(db_, &Store::onBusy, reinterpret_cast<void*>(intptr_t{10'000'000}));
  // A new database gets pages that hold a small object's stream whole and
  // take fewer log frames per commit; older stores keep theirs.
  if (fresh && exec("PRAGMA page_size=16384") != ST_OK) {
    int rc = fail("cannot set the page size");
    close();
    return rc;
  }
  // Each step of the chain runs only if the one before it succeeded. A result of 1 from migrate()
  // has the schema run once more and then migrate() again, whose second result is only checked for
  // ST_ERROR. The foreign_keys setting belongs to the connection and not to the file, so it has to
  // be made at each open; the negative cache size is in KiB, here 8 MiB.
  int mig = ST_OK;
  if (exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;"
           "PRAGMA cache_size=-8192;") != ST_OK ||
      exec(kSchema) != ST_OK || (mig = migrate()) == ST_ERROR || (mig == 1 && (exec(kSchema) != ST_OK || migrate() == ST_ERROR)) ||
      seedPolicy() != ST_OK || rekeyNames() != ST_OK) {
    std::string e = err_;
    close();
    err_ = "cannot initialise the store: " + e;
    return ST_ERROR;
  }
  // The WAL side files inherit nothing from the database's mode: keep them private too.
  for (const char* sfx : {"-wal", "-shm"}) chmod((db + sfx).c_str(), 0600);
  return ST_OK;
}

// ---- settings ----

int Store::setSetting(const std::string& name, const std::string& value) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // The name is the primary key, so setting it again replaces the value in place instead of adding
  // a row.
  Stmt s(prepared("INSERT INTO settings(name, value) VALUES(?1, ?2) "
              "ON CONFLICT(name) DO UPDATE SET value = excluded.value"));
  if (!s.ok()) return fail("set setting");
  s.text(1, name).text(2, value);
  ++ownWrites_;
  return s.step() == SQLITE_DONE ? ST_OK : fail("set setting");
}

// The default is returned when the name is not there and also when the read fails. A setting
// stored as an empty string is found and comes back empty, not as the default.
std::string Store::getSetting(const std::string& name, const std::string& def) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("SELECT value FROM settings WHERE name = ?1"));
  if (!s.ok()) return def;
  s.text(1, name);
  return s.step() == SQLITE_ROW ? s.colText(0) : def;
}

std::vector<std::pair<std::string, std::string>> Store::listSettings() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  Stmt s(prepared("SELECT name, value FROM settings ORDER BY name"));
  while (s.ok() && s.step() == SQLITE_ROW) out.emplace_back(s.colText(0), s.colText(1));
  return out;
}

// ---- nodes ----

int Store::addNode(const NodeRecord& n) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // maxmp, archdel and fsdel are not in the list, so a new node gets the table's defaults of 0, 1
  // and 1 whatever the record holds. setNodeMountPoints() and setNodePermission() change them
  // afterwards.
  Stmt s(prepared("INSERT INTO nodes(name, key, key_cp, contact, domain, registered, pw_set, pw_expires, "
              "locked, failed, last_access) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
  if (!s.ok()) return fail("add node");
  s.text(1, n.name).blob(2, n.key, sizeof n.key).i64(3, n.keyCodePage).text(4, n.contact);
  s.text(5, n.domain.empty() ? "STANDARD" : n.domain).i64(6, n.registered).i64(7, n.passwordSet);
  s.i64(8, n.passwordExpires).i64(9, n.locked).i64(10, n.failedSignOns).i64(11, n.lastAccess);
  int rc = s.step();
  // The name is the primary key, so a second node of the same name is refused here and the
  // existing row stays untouched. err_ is not set for this result.
  if (rc == SQLITE_CONSTRAINT) return ST_EXISTS;
  return rc == SQLITE_DONE ? ST_OK : fail("add node");
}

// out may be null, which makes this a test of whether the node exists. ST_NOT_FOUND leaves both
// *out and err_ as they were.
int Store::getNode(const std::string& name, NodeRecord* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::string sql = std::string("SELECT ") + kNodeCols + " FROM nodes WHERE name = ?1";
  Stmt s(prepared(sql.c_str()));
  if (!s.ok()) return fail("read node");
  s.text(1, name);
  int rc = s.step();
  if (rc == SQLITE_DONE) return ST_NOT_FOUND;
  if (rc != SQLITE_ROW) return fail("read node");
  if (out) *out = readNode(s);
  return ST_OK;
}

// The node's file spaces, versions, options and restores go with it; data
// files that no version names any more are removed.
int Store::removeNode(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // The data lock is taken before the transaction and given back after the files are unlinked, so
  // it spans both the decision which data is unused and its removal. Every way out from here on
  // has to release it.
  if (lockData() != ST_OK) return ST_ERROR;
  if (exec("BEGIN IMMEDIATE") != ST_OK) {
    unlockData();
    return ST_ERROR;
  }
  int rc = ST_OK;
  {
    Stmt s(prepared("DELETE FROM nodes WHERE name = ?1"));
    // The rows go through ON DELETE CASCADE, which works only with foreign_keys on. Deleting the
    // versions fires objects_unref, which lowers the reference counts that the collection below
    // depends on. Tables without a reference to nodes, such as events and session_peaks, keep
    // their rows.
    if (!s.ok() || (s.text(1, name), s.step()) != SQLITE_DONE) rc = fail("remove node");
    else if (sqlite3_changes(db_) == 0) rc = ST_NOT_FOUND;
  }
  if (rc == ST_OK) {
    // Where its scheduler listened is no longer the node's to be prompted at.
    Stmt s(prepared("DELETE FROM sched_contacts WHERE node = ?1"));
    if (!s.ok() || (s.text(1, name), s.step()) != SQLITE_DONE) rc = fail("remove node");
  }
  std::vector<std::string> gone;
  if (rc == ST_OK) rc = gcData(&gone);
  // Files are unlinked only once the commit has succeeded. A rollback brings back rows but not
  // files, so removing them earlier could leave versions without their data.
  if (rc == ST_OK && exec("COMMIT") != ST_OK) rc = ST_ERROR;
  if (rc != ST_OK) exec("ROLLBACK");
  else unlinkData(gone);
  unlockData();
  return rc;
}

std::vector<NodeRecord> Store::listNodes() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<NodeRecord> out;
  std::string sql = std::string("SELECT ") + kNodeCols + " FROM nodes ORDER BY name";
  Stmt s(prepared(sql.c_str()));
  while (s.ok() && s.step() == SQLITE_ROW) out.push_back(readNode(s));
  return out;
}

int Store::setNodeKey(const std::string& name, const unsigned char key[8], int codePage, int64_t now,
                      int64_t expires) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Neither the lock nor the count of failed sign-ons is touched: a locked node stays locked after
  // a new password.
  Stmt s(prepared("UPDATE nodes SET key = ?2, key_cp = ?3, pw_set = ?4, pw_expires = ?5 WHERE name = ?1"));
  if (!s.ok()) return fail("update password");
  s.text(1, name).blob(2, key, 8).i64(3, codePage).i64(4, now).i64(5, expires);
  if (s.step() != SQLITE_DONE) return fail("update password");
  // SQLite counts the rows an UPDATE matched, even if the values were the same as before, so zero
  // means that there is no such node. Holding mu_ keeps another thread's write from changing the
  // count before it is read.
  return sqlite3_changes(db_) ? ST_OK : ST_NOT_FOUND;
}

int Store::setNodeLocked(const std::string& name, bool locked) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Unlocking also clears the failure count. With a limit of 3 and a count still at 3, the very
  // next wrong password would make it 4 and lock the node again.
  Stmt s(prepared(locked ? "UPDATE nodes SET locked = 1 WHERE name = ?1"
                     : "UPDATE nodes SET locked = 0, failed = 0 WHERE name = ?1"));
  if (!s.ok()) return fail("lock node");
  s.text(1, name);
  if (s.step() != SQLITE_DONE) return fail("lock node");
  return sqlite3_changes(db_) ? ST_OK : ST_NOT_FOUND;
}

int Store::setNodeMountPoints(const std::string& name, int maxMountPoints) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("UPDATE nodes SET maxmp = ?2 WHERE name = ?1"));
  if (!s.ok() || (s.text(1, name).i64(2, maxMountPoints), s.step()) != SQLITE_DONE) return fail("set mount points");
  return sqlite3_changes(db_) ? ST_OK : ST_NOT_FOUND;
}

int Store::setNodePermission(const std::string& name, bool archiveDelete, bool fsDelete) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("UPDATE nodes SET archdel = ?2, fsdel = ?3 WHERE name = ?1"));
  if (!s.ok() || (s.text(1, name).i64(2, archiveDelete).i64(3, fsDelete), s.step()) != SQLITE_DONE)
    return fail("set node permission");
  return sqlite3_changes(db_) ? ST_OK : ST_NOT_FOUND;
}

int Store::setNodeExpires(const std::string& name, int64_t expires) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Changes the expiry alone; the key and the time it was set stay as they are.
  Stmt s(prepared("UPDATE nodes SET pw_expires = ?2 WHERE name = ?1"));
  if (!s.ok()) return fail("expire password");
  s.text(1, name).i64(2, expires);
  if (s.step() != SQLITE_DONE) return fail("expire password");
  return sqlite3_changes(db_) ? ST_OK : ST_NOT_FOUND;
}

int Store::noteSignOnSuccess(const std::string& name, int64_t now) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Clears the failures but not the lock, which only setNodeLocked() takes off. A name that does
  // not exist is not reported: the update matches nothing and the result is ST_OK.
  Stmt s(prepared("UPDATE nodes SET failed = 0, last_access = ?2 WHERE name = ?1"));
  if (!s.ok()) return fail("note sign-on");
  s.text(1, name).i64(2, now);
  return s.step() == SQLITE_DONE ? ST_OK : fail("note sign-on");
}

int Store::noteSignOnFailure(const std::string& name, int lockAfter, int* count, bool* locked) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // The transaction keeps the update and the read together, so the count and lock state handed
  // back are those this failure produced, even if another process counts one at the same time.
  if (exec("BEGIN IMMEDIATE") != ST_OK) return ST_ERROR;
  int rc = ST_OK;
  {
    // The right-hand sides see the row as it was before the update, hence failed + 1 in the test.
    // With lockAfter 3 and a count of 2, the count becomes 3 and the node is locked. A lockAfter
    // of 0 or less never locks, and a node locked already stays so.
    Stmt u(prepared("UPDATE nodes SET failed = failed + 1, "
                "locked = CASE WHEN ?2 > 0 AND failed + 1 >= ?2 THEN 1 ELSE locked END "
                "WHERE name = ?1"));
    Stmt q(prepared("SELECT failed, locked FROM nodes WHERE name = ?1"));
    if (!u.ok() || !q.ok()) {
      rc = fail("count failed sign-on");
    } else {
      u.text(1, name).i64(2, lockAfter);
      if (u.step() != SQLITE_DONE) rc = fail("count failed sign-on");
      q.text(1, name);
      if (rc == ST_OK) {
        int r = q.step();
        if (r == SQLITE_ROW) {
          if (count) *count = (int)q.col64(0);
          if (locked) *locked = q.col64(1) != 0;
        } else {
          // No row means the update matched nothing either. *count and *locked are set only when
          // the row was read; both pointers may be null.
          rc = r == SQLITE_DONE ? ST_NOT_FOUND : fail("count failed sign-on");
        }
      }
    }
  }
  exec(rc == ST_OK ? "COMMIT" : "ROLLBACK");
  return rc;
}

// ---- sessions ----

int64_t Store::sessionBegin(int64_t serverPid, const std::string& peer, int64_t now) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Returns the new id, or 0 on failure. AUTOINCREMENT ids start at 1 in an empty table, so 0
  // cannot be mistaken for a session.
  Stmt s(prepared("INSERT INTO sessions(server_pid, peer, state, started, last_active) "
              "VALUES(?1, ?2, 'connected', ?3, ?3)"));
  if (!s.ok()) return (fail("record session"), 0);
  s.i64(1, serverPid).text(2, peer).i64(3, now);
  if (s.step() != SQLITE_DONE) return (fail("record session"), 0);
  return sqlite3_last_insert_rowid(db_);
}

int Store::sessionUpdate(int64_t id, const std::string& node, int clientType, const std::string& state) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("UPDATE sessions SET node = ?2, client_type = ?3, state = ?4 WHERE id = ?1"));
  if (!s.ok()) return fail("update session");
  s.i64(1, id).text(2, node).i64(3, clientType).text(4, state);
  if (s.step() != SQLITE_DONE) return fail("update session");
  // The session's own row is updated before this point, so the count below includes it. A session
  // whose state changes to anything else leaves the peak alone.
  if (node.empty() || state != "signed on") return ST_OK;
  // The node's sessions signed on now; the peak keeps the most.
  Stmt p(prepared("INSERT INTO session_peaks(node, peak) SELECT ?1, COUNT(*) FROM sessions WHERE node = ?1 AND "
                  "state = 'signed on' ON CONFLICT(node) DO UPDATE SET peak = MAX(peak, excluded.peak)"));
  // With a peak of 3 and 2 sessions signed on now, MAX keeps 3. If this statement fails, the
  // session row has already been changed, as the two are not in one transaction.
  if (!p.ok() || (p.text(1, node), p.step()) != SQLITE_DONE) return fail("note session peak");
  return ST_OK;
}

// One row per run of the same session and node: a row per verb cost the
// store more than the verbs it logs.
int Store::appendVerbLog(const std::vector<VerbLogRec>& rows) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (rows.empty()) return ST_OK;
  // The batch is kept as a whole or not at all, and costs one commit instead of one for each row.
  if (exec("BEGIN IMMEDIATE") != ST_OK) return ST_ERROR;
  int rc = ST_OK;
  {
    // The empty dir and the zeros only satisfy NOT NULL. A recs that is not null tells
    // listVerbLog() to ignore them.
    Stmt s(prepared("INSERT INTO verb_log(session, node, dir, code, size, recs) VALUES(?1, ?2, '', 0, 0, ?3)"));
    std::string recs;
    for (size_t i = 0; i < rows.size() && rc == ST_OK;) {
      size_t j = i;
      recs.clear();
      // Only neighbours are joined, which keeps the order of the verbs across rows. Sessions 5, 5,
      // 5, 7, 5 of one node give three rows with 27, 9 and 9 bytes. The first pass always matches
      // itself, so j ends past i and the outer loop moves on.
      for (; j < rows.size() && rows[j].session == rows[i].session && rows[j].node == rows[i].node; ++j) {
        const VerbLogRec& r = rows[j];
        // One byte of direction, then code and size with the high byte first: a code of 0x0102 is
        // kept as 00 00 01 02. listVerbLog() takes this layout apart again, so the two must change
        // together.
        const char rec[9] = {r.dir,
                             (char)(r.code >> 24), (char)(r.code >> 16), (char)(r.code >> 8), (char)r.code,
                             (char)(r.size >> 24), (char)(r.size >> 16), (char)(r.size >> 8), (char)r.size};
        recs.append(rec, sizeof rec);
      }
      if (!s.ok()) {
        rc = fail("keep verb log");
        break;
      }
      s.i64(1, rows[i].session).text(2, rows[i].node).blobStatic(3, recs.data(), (int)recs.size());
      if (s.step() != SQLITE_DONE) rc = fail("keep verb log");
      // SQLite refuses new bindings on a statement that was stepped and not reset. It also ends
      // the use of recs, which the next run clears and fills again.
      s.reset();
      i = j;
    }
  }
  exec(rc == ST_OK ? "COMMIT" : "ROLLBACK");
  return rc;
}

std::vector<VerbLogRec> Store::listVerbLog(int64_t session, const std::string& node) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<VerbLogRec> out;
  // A session of 0 and an empty node each switch their filter off, so 0 and "" list the whole log.
  // Ordering by seq gives the rows in the order they were added.
  Stmt s(prepared("SELECT session, node, dir, code, size, recs FROM verb_log WHERE (?1 = 0 OR session = ?1) AND "
                  "(?2 = '' OR node = ?2) ORDER BY seq"));
  if (!s.ok()) return out;
  s.i64(1, session).text(2, node);
  // The casts keep the shifts unsigned: a first byte of 0x80 or more moved up by 24 bits would not
  // fit an int.
  auto be32 = [](const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  };
  while (s.step() == SQLITE_ROW) {
    VerbLogRec r;
    r.session = s.col64(0);
    r.node = s.colText(1);
    // A null recs marks a row of an older store, which holds a single verb in its own columns and
    // is read further down.
    if (!s.colNull(5)) {
      const unsigned char* p = (const unsigned char*)sqlite3_column_blob(s.raw(), 5);
      const size_t n = (size_t)sqlite3_column_bytes(s.raw(), 5);
      // 27 bytes give records at 0, 9 and 18. A tail shorter than 9 bytes is left out, and p is
      // null for an empty blob. The pointer is valid only until the next step, so everything is
      // copied out here; session and node in r are shared by all records of the row.
      for (size_t at = 0; p && at + 9 <= n; at += 9) {
        r.dir = (char)p[at];
        r.code = be32(p + at + 1);
        r.size = be32(p + at + 5);
        out.push_back(r);
      }
      continue;
    }
    std::string d = s.colText(2);
    r.dir = d.empty() ? '?' : d[0];
    r.code = (uint32_t)s.col64(3);
    r.size = (uint32_t)s.col64(4);
    out.push_back(r);
  }
  return out;
}

int Store::verbLogClear() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return exec("DELETE FROM verb_log");
}

std::vector<std::pair<std::string, int>> Store::listSessionPeaks() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<std::pair<std::string, int>> out;
  Stmt s(prepared("SELECT node, peak FROM session_peaks ORDER BY node"));
  while (s.ok() && s.step() == SQLITE_ROW) out.emplace_back(s.colText(0), (int)s.col64(1));
  return out;
}

// Counts in memory only, so the numbers start at nothing with each Store object and are not seen
// by other processes. With a limit of 2 the third call returns false and counts nothing; a limit
// of 0 or less means no limit. Each call that returned true needs one mountPointGive().
bool Store::mountPointTake(const std::string& node, int limit) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  int& n = mountPoints_[node];
  if (limit > 0 && n >= limit) return false;
  ++n;
  return true;
}

void Store::mountPointGive(const std::string& node) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = mountPoints_.find(node);
  // An entry that reaches zero is erased, so the map holds just the nodes that have something
  // taken. Giving back for a node without an entry does nothing.
  if (it != mountPoints_.end() && --it->second <= 0) mountPoints_.erase(it);
}

int Store::sessionTouch(int64_t id, const std::string& lastVerb, int64_t now) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Session writes do not raise ownWrites_, so they do not change version() and do not make
  // takeFaults() read its table again. An id that no longer exists is not an error.
  Stmt s(prepared("UPDATE sessions SET last_verb = ?2, last_active = ?3 WHERE id = ?1"));
  if (!s.ok()) return fail("update session");
  s.i64(1, id).text(2, lastVerb).i64(3, now);
  return s.step() == SQLITE_DONE ? ST_OK : fail("update session");
}

int Store::sessionEnd(int64_t id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("DELETE FROM sessions WHERE id = ?1"));
  if (!s.ok()) return fail("end session");
  s.i64(1, id);
  return s.step() == SQLITE_DONE ? ST_OK : fail("end session");
}

int Store::sessionsClear() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Clears the sessions of all server processes that use the store, while sessionsClearPid()
  // removes those of one.
  return exec("DELETE FROM sessions");
}

int Store::sessionsClearPid(int64_t serverPid) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("DELETE FROM sessions WHERE server_pid = ?1"));
  if (!s.ok()) return fail("clear sessions");
  s.i64(1, serverPid);
  return s.step() == SQLITE_DONE ? ST_OK : fail("clear sessions");
}

std::vector<SessionRecord> Store::listSessions() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<SessionRecord> out;
  Stmt s(prepared("SELECT id, server_pid, peer, node, client_type, state, started, last_verb, last_active "
              "FROM sessions ORDER BY id"));
  while (s.ok() && s.step() == SQLITE_ROW) {
    SessionRecord r;
    r.id = s.col64(0);
    r.serverPid = s.col64(1);
    r.peer = s.colText(2);
    r.node = s.colText(3);
    r.clientType = (int)s.col64(4);
    r.state = s.colText(5);
    r.started = s.col64(6);
    r.lastVerb = s.colText(7);
    r.lastActive = s.col64(8);
    out.push_back(r);
  }
  return out;
}

// ---- faults ----

int Store::setFault(const FaultRecord& f) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // One fault per verb and kind: setting it again replaces all its values, including what was left
  // of its skip and remaining counts.
  Stmt s(prepared("INSERT INTO faults(verb, kind, value, value2, remaining, skip, obj, bytes) VALUES(?1, ?2, ?3, ?4, "
                  "?5, ?6, ?7, ?8) ON CONFLICT(verb, kind) DO UPDATE SET value = excluded.value, value2 = "
                  "excluded.value2, remaining = excluded.remaining, skip = excluded.skip, obj = excluded.obj, "
                  "bytes = excluded.bytes"));
  if (!s.ok()) return fail("set fault");
  s.i64(1, f.verb).i64(2, f.kind).i64(3, f.value).i64(4, f.value2).i64(5, f.remaining).i64(6, f.skip);
  s.i64(7, f.object).i64(8, f.bytes);
  ++ownWrites_;
  // Dropped before the write is tried, so the next takeFaults() reads the table whatever the
  // outcome.
  faultsLoaded_ = false;
  return s.step() == SQLITE_DONE ? ST_OK : fail("set fault");
}

int Store::clearFaults(uint32_t verb, bool all) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared(all ? "DELETE FROM faults" : "DELETE FROM faults WHERE verb = ?1"));
  if (!s.ok()) return fail("clear faults");
  // The statement without a WHERE clause has no parameter, so there is nothing to bind when all
  // faults go.
  if (!all) s.i64(1, verb);
  ++ownWrites_;
  faultsLoaded_ = false;
  return s.step() == SQLITE_DONE ? ST_OK : fail("clear faults");
}

std::vector<FaultRecord> Store::listFaults() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<FaultRecord> out;
  // Reads the table and not the copy in faults_, which is what lets takeFaults() use it to refill
  // that copy. The columns are in the order readFault() expects.
  Stmt s(prepared("SELECT verb, kind, value, value2, remaining, skip, obj, bytes FROM faults ORDER BY verb, kind"));
  while (s.ok() && s.step() == SQLITE_ROW) out.push_back(readFault(s));
  return out;
}

// The log index (region 0 of the database's shared memory) begins with
// two copies of a 48-byte header that every commit rewrites, whichever
// connection or process makes it.  Unchanged since the last look: nothing
// was committed in between.  A copy torn by a commit under way only reads
// as a change.  False when the index is not mapped (no log yet).
bool Store::logHeaderSame() {
  // The fourth argument to xShmMap is 0, which asks for the region only if it exists and does not
  // create it. Shared memory methods came with version 2 of the file methods, hence that test
  // before the pointer is used.
  sqlite3_file* f = nullptr;
  volatile void* region = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods ||
      f->pMethods->iVersion < 2 || !f->pMethods->xShmMap ||
      f->pMethods->xShmMap(f, 0, 32768, 0, &region) != SQLITE_OK || !region) {
    // Forgetting the last header makes the next look that finds a mapped index report a change,
    // since there is nothing to compare it with.
    logHeaderSeen_ = false;
    return false;
  }
  // 24 words of 4 bytes are 96 bytes, the two 48-byte copies together.
  uint32_t now[24];
  const volatile uint32_t* words = static_cast<const volatile uint32_t*>(region);
  // Other processes can write this memory at any moment, so each word is loaded once, atomically,
  // into a private array, and the comparison and the copy below work on the same values.
  for (int i = 0; i < 24; ++i) now[i] = __atomic_load_n(words + i, __ATOMIC_ACQUIRE);
  const bool same = logHeaderSeen_ && std::memcmp(now, logHeader_, sizeof now) == 0;
  std::memcpy(logHeader_, now, sizeof now);
  logHeaderSeen_ = true;
  return same;
}

// Faults are kept in memory and read again only when another connection
// (an administration command) has changed the store since.
std::vector<FaultRecord> Store::takeFaults(uint32_t verb) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Taken before the table is read. A commit that lands between the two is then perhaps already in
  // the list but not in the number, which costs one more reload; the other way round it could be
  // missed.
  const int64_t v = version();
  if (!faultsLoaded_ || v != faultsVersion_) {
    faults_ = listFaults();
    faultsLoaded_ = true;
    faultsVersion_ = v;
  }
  std::vector<FaultRecord> out;
  // A verb can have several faults of different kinds, and all that are due are returned together.
  // With skip 1 and remaining 2, the first arrival passes, the second and third return the fault,
  // and after the third it is gone.
  for (size_t i = 0; i < faults_.size();) {
    FaultRecord& f = faults_[i];
    if (f.verb != verb) {
      ++i;
      continue;
    }
    // The counts are lowered in the table and in faults_ alike without raising ownWrites_, so the
    // copy in memory stays valid and is not read again for its own changes.
    if (f.skip > 0) {
      // --after N: this arrival passes; the count goes to the table too.
      Stmt u(prepared("UPDATE faults SET skip = skip - 1 WHERE verb = ?1 AND kind = ?2"));
      if (u.ok()) {
        u.i64(1, f.verb).i64(2, f.kind);
        u.step();
      }
      --f.skip;
      ++i;
      continue;
    }
    // Copied before the count goes down, so the caller sees remaining with this use still
    // included.
    out.push_back(f);
    // A remaining of 0 means no limit: the fault is returned at each arrival until it is cleared
    // or replaced.
    if (f.remaining <= 0) {
      ++i;
      continue;
    }
    // A counted use goes to the table too, so that `fault list` and a
    // restarted server see what is left.
    Stmt u(prepared(f.remaining == 1 ? "DELETE FROM faults WHERE verb = ?1 AND kind = ?2"
                                     : "UPDATE faults SET remaining = remaining - 1 WHERE verb = ?1 AND kind = ?2"));
    if (u.ok()) {
      u.i64(1, f.verb).i64(2, f.kind);
      u.step();
    }
    // Erasing moves the next fault to index i, so i is advanced only when the entry stays. f
    // refers into the vector and must not be used after the erase.
    if (--f.remaining == 0) faults_.erase(faults_.begin() + (long)i);
    else ++i;
  }
  return out;
}

}  // namespace bxms
