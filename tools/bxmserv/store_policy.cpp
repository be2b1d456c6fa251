// The store's policy sets, option sets, schedules, events and restartable
// restores.
#include <algorithm>
#include <ctime>
#include "store.h"
#include "store_impl.h"

namespace bxms {

namespace {

// Keeps the policy, option, schedule, event and restore rows of the SQLite database behind Store,
// and brings an older database up to the present layout. Policy nests as domain, set, class and
// copy group: edits go to a named set, and activatePolicySet() copies that set under the empty
// name, which is what activePolicy() and nodePolicy() read. Schedules belong to a domain and are
// associated with nodes; nextWindow() weighs them against the recorded events to choose a window.
// A restore row lives from restoreBegin() to restoreEnd(), and session 0 marks one that no session
// holds. Methods that lock mu_ call one another, so that mutex must be recursive.
const char* kCgCols =
    "copy_kind, name, id, frequency, verexists, verdeleted, retextra, retonly, retver, serialization, mode, "
    "destination";

// Reads by position, so the indexes must follow the order of kCgCols. A column added in the middle
// of that list shifts each index after it.
CopyGroupRec readCg(Stmt& s) {
  CopyGroupRec c;
  c.copyKind = (int)s.col64(0);
  c.name = s.colText(1);
  c.id = (uint32_t)s.col64(2);
  c.frequency = (int)s.col64(3);
  c.verExists = (int)s.col64(4);
  c.verDeleted = (int)s.col64(5);
  c.retExtra = (int)s.col64(6);
  c.retOnly = (int)s.col64(7);
  c.retVer = (int)s.col64(8);
  c.serialization = (int)s.col64(9);
  c.mode = (int)s.col64(10);
  c.destination = s.colText(11);
  return c;
}

// readSched() depends on this order. The INSERT in defineSchedule() spells out the same columns
// for itself, so a new column has to go into both lists and into readSched().
const char* kSchedCols =
    "domain, name, description, action, objects, options, start, duration_min, period_min, priority, expiration, "
    "dayofweek";

// Expects a statement that stands on a row and was selected with kSchedCols. The numbers are read
// as 64 bits; start and expiration stay that wide because they are times in seconds.
ScheduleRec readSched(Stmt& s) {
  ScheduleRec r;
  r.domain = s.colText(0);
  r.name = s.colText(1);
  r.description = s.colText(2);
  r.action = (int)s.col64(3);
  r.objects = s.colText(4);
  r.options = s.colText(5);
  r.start = s.col64(6);
  r.durationMin = (int)s.col64(7);
  r.periodMin = (int)s.col64(8);
  r.priority = (int)s.col64(9);
  r.expiration = s.col64(10);
  r.dayOfWeek = (int)s.col64(11);
  return r;
}

}  // namespace

// Day codes of a schedule: 0 any day, 1 to 7 Sunday to Saturday, 99 Monday
// to Friday, 100 Saturday and Sunday; by the server's local time.
bool dayMatches(int code, int64_t when) {
  // Answered before the time is converted, so a schedule without a day rule does not depend on
  // localtime_r().
  if (code == 0) return true;
  time_t t = (time_t)when;
  struct tm tm;
  if (!localtime_r(&t, &tm)) return false;
  // tm_wday counts from 0 for Sunday, the codes from 1: code 1 matches tm_wday 0 and code 7
  // matches tm_wday 6.
  if (code >= 1 && code <= 7) return tm.tm_wday == code - 1;
  if (code == 99) return tm.tm_wday >= 1 && tm.tm_wday <= 5;
  if (code == 100) return tm.tm_wday == 0 || tm.tm_wday == 6;
  // A code outside the known ones matches no day, so nextWindow() finds no window for such a
  // schedule.
  return false;
}

// Stores of the first layer kept the later layers' tables empty: they are
// made again in their present form.
int Store::migrate() {
  std::string schema;
  {
    // The inner scope ends this statement before the tables are dropped below. Without a schema
    // row the string stays empty and the column checks still run.
    Stmt s(prepared("SELECT value FROM meta WHERE key = 'schema'"));
    if (s.ok() && s.step() == SQLITE_ROW) schema = s.colText(0);
  }
  if (schema == "1") {
    // SQLite refuses to drop a table while a statement is still active on the connection, so the
    // statements have to go first.
    dropStatements();
    // The version moves to '2' in the same batch as the drops, so the next call of migrate()
    // passes this branch by and goes on to the column checks. Tables that refer to others, such as
    // node_schedules, go before the ones they refer to.
    if (exec("DROP TABLE IF EXISTS node_schedules; DROP TABLE IF EXISTS schedule_events; "
             "DROP TABLE IF EXISTS schedules; DROP TABLE IF EXISTS copygroups; DROP TABLE IF EXISTS mgmtclasses; "
             "DROP TABLE IF EXISTS domains; DROP TABLE IF EXISTS objects; DROP TABLE IF EXISTS objdata; "
             "DROP TABLE IF EXISTS filespaces; UPDATE meta SET value = '2' WHERE key = 'schema';") != ST_OK)
      return ST_ERROR;
    // Returns before the ALTER steps, because tables they name, such as schedules and objects,
    // have just been dropped.
    return 1;  // the caller runs the schema again
  }
  // Columns that later commands added (the new tables come with the schema).
  static const char* const kAdded[][3] = {
      {"nodes", "maxmp", "INTEGER NOT NULL DEFAULT 0"},    {"nodes", "archdel", "INTEGER NOT NULL DEFAULT 1"},
      {"nodes", "fsdel", "INTEGER NOT NULL DEFAULT 1"},    {"faults", "skip", "INTEGER NOT NULL DEFAULT 0"},
      {"faults", "obj", "INTEGER NOT NULL DEFAULT 0"},     {"faults", "bytes", "INTEGER NOT NULL DEFAULT 0"},
      {"schedules", "dayofweek", "INTEGER NOT NULL DEFAULT 0"}, {"objects", "base_id", "INTEGER NOT NULL DEFAULT 0"},
      {"objdata", "inrow", "INTEGER NOT NULL DEFAULT 0"}, {"objdata", "bytes", "BLOB"},
      {"verb_log", "recs", "BLOB"}};
  // Set once a column had to be added; it makes the version be written again even if it already
  // reads '5'.
  bool added = false;
  // Each column is looked for before it is added, so the loop can run on any later layout and can
  // be repeated after a run that stopped halfway. SQLite accepts a NOT NULL column on an existing
  // table only with a non-null default, which is why those entries of kAdded carry one.
  for (const auto& a : kAdded) {
    bool have = false;
    {
      Stmt q(prepared(std::string("SELECT 1 FROM pragma_table_info('") + a[0] + "') WHERE name = ?1"));
      if (!q.ok()) return ST_ERROR;
      // The comma operator binds the name first and then yields the result of step(). A row means
      // the column is there. This bind-then-step form recurs in the methods below.
      have = (q.text(1, a[1]), q.step()) == SQLITE_ROW;
    }
    if (have) continue;
    added = true;
    if (exec((std::string("ALTER TABLE ") + a[0] + " ADD COLUMN " + a[1] + " " + a[2]).c_str()) != ST_OK)
      return ST_ERROR;
  }
  // Inserts count their references in the commit itself now.
  if (exec("DROP TRIGGER IF EXISTS objects_ref") != ST_OK) return ST_ERROR;
  // Indexes older stores kept on every version (replaced by objects_delta_base).
  if (exec("DROP INDEX IF EXISTS objects_data; DROP INDEX IF EXISTS objects_base;") != ST_OK) return ST_ERROR;
  if (rebuildObjects() != ST_OK) return ST_ERROR;
  // The version is written last. If a step above fails, the old value stays and the next start
  // goes through the steps again, which is why they all have to bear repeating.
  if (added || schema != "5") {
    if (exec("UPDATE meta SET value = '5' WHERE key = 'schema';") != ST_OK) return ST_ERROR;
  }
  return ST_OK;
}

// Draws the next number from the counter in meta, shared by classes and copy groups. The first
// call inserts '10' and returns 10, the second returns 11. 0 means failure, so callers can use 0
// for "no id yet". It takes no lock itself: the write and the read back are two statements, and
// the callers hold mu_ so that no other thread draws in between.
int64_t Store::nextId() {
  // meta keeps its values as text, hence the cast to a number for the addition and back again for
  // storage.
  Stmt u(prepared("INSERT INTO meta(key, value) VALUES('next_id', '10') ON CONFLICT(key) DO UPDATE SET value = "
                  "CAST(CAST(value AS INTEGER) + 1 AS TEXT)"));
  if (!u.ok() || u.step() != SQLITE_DONE) return 0;
  Stmt q(prepared("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'next_id'"));
  return q.ok() && q.step() == SQLITE_ROW ? q.col64(0) : 0;
}

// A fresh store: domain, set and default class STANDARD with both copy
// groups, active.  Object ids start above 2^32 so that both halves travel.
int Store::seedPolicy() {
  {
    // One domain of any name is enough to count the store as set up, so this can be called at each
    // start without touching policy that was changed since.
    Stmt q(prepared("SELECT COUNT(*) FROM domains"));
    if (!q.ok() || q.step() != SQLITE_ROW) return fail("read policy");
    if (q.col64(0) != 0) return ST_OK;
  }
  // sqlite_sequence holds the last id given out by an AUTOINCREMENT table. 4294967295 is 2^32 - 1,
  // so the next object gets 4294967296. An existing row is left alone, since setting it back could
  // hand out ids again.
  if (exec("INSERT OR IGNORE INTO sqlite_sequence(name, seq) SELECT 'objects', 4294967295 WHERE NOT EXISTS "
           "(SELECT 1 FROM sqlite_sequence WHERE name = 'objects')") != ST_OK)
    return ST_ERROR;
  // The order matters: each define call looks up its parent and returns ST_NOT_FOUND if it is
  // missing. The class is made the default here because activatePolicySet() turns down a set
  // without one.
  if (defineDomain("STANDARD", "") != ST_OK || definePolicySet("STANDARD", "STANDARD", "") != ST_OK ||
      defineClass("STANDARD", "STANDARD", "STANDARD", "", true) != ST_OK)
    return ST_ERROR;
  // Only the kind and the destination are set; the other fields keep the defaults of CopyGroupRec.
  // If no number was drawn before, class STANDARD gets id 10, this group 11 and the archive group
  // 12.
  CopyGroupRec b;
  b.copyKind = COPY_BACKUP;
  b.destination = "BACKUPPOOL";
  CopyGroupRec a;
  a.copyKind = COPY_ARCHIVE;
  a.destination = "ARCHIVEPOOL";
  if (defineCopyGroup("STANDARD", "STANDARD", "STANDARD", b) != ST_OK ||
      defineCopyGroup("STANDARD", "STANDARD", "STANDARD", a) != ST_OK)
    return ST_ERROR;
  std::string why;
  // Activation opens its own transaction, and SQLite does not nest BEGIN, so seedPolicy() must not
  // be called inside one.
  return activatePolicySet("STANDARD", "STANDARD", (int64_t)time(nullptr), &why);
}

// Reads one set with its classes and copy groups; the empty set name reads the active copy. The
// caller holds mu_ and fills in name, which is left unset here because the active copy is stored
// without its real one. *out is written only once the whole set has been put together, so on an
// error it keeps its old content.
int Store::loadPolicy(const std::string& domain, const std::string& set, PolicySetRec* out) {
  PolicySetRec p;
  p.domain = domain;
  {
    Stmt s(prepared("SELECT default_class, description FROM policysets WHERE domain = ?1 AND name = ?2"));
    if (!s.ok()) return fail("read policy");
    s.text(1, domain).text(2, set);
    int rc = s.step();
    if (rc == SQLITE_DONE) return ST_NOT_FOUND;
    if (rc != SQLITE_ROW) return fail("read policy");
    p.defaultClass = s.colText(0);
    p.description = s.colText(1);
  }
  {
    Stmt s(prepared("SELECT name, id, description FROM mgmtclasses WHERE domain = ?1 AND policyset = ?2 ORDER BY name"));
    if (!s.ok()) return fail("read policy");
    s.text(1, domain).text(2, set);
    while (s.step() == SQLITE_ROW) {
      MgmtClassRec c;
      c.name = s.colText(0);
      c.id = (uint32_t)s.col64(1);
      c.description = s.colText(2);
      p.classes.push_back(c);
    }
  }
  // The groups are read in a second pass, with one query for each class. c is a reference into
  // p.classes, so the vector must not grow during this loop.
  for (MgmtClassRec& c : p.classes) {
    std::string sql = std::string("SELECT ") + kCgCols +
                      " FROM copygroups WHERE domain = ?1 AND policyset = ?2 AND mgmtclass = ?3";
    Stmt s(prepared(sql));
    if (!s.ok()) return fail("read policy");
    s.text(1, domain).text(2, set).text(3, c.name);
    while (s.step() == SQLITE_ROW) {
      CopyGroupRec g = readCg(s);
      // The table holds one row for each kind in a class, so a slot is filled once. Any kind other
      // than COPY_BACKUP goes to the archive slot.
      if (g.copyKind == COPY_BACKUP) c.backup = g, c.hasBackup = true;
      else c.archive = g, c.hasArchive = true;
    }
  }
  *out = std::move(p);
  return ST_OK;
}

// Returns the policy in force for a domain. An unknown domain and one where no set was ever
// activated both give ST_NOT_FOUND.
int Store::activePolicy(const std::string& domain, PolicySetRec* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::string active;
  int64_t activated = 0;
  {
    Stmt s(prepared("SELECT active_set, activated FROM domains WHERE name = ?1"));
    if (!s.ok()) return fail("read policy");
    s.text(1, domain);
    int rc = s.step();
    if (rc == SQLITE_DONE) return ST_NOT_FOUND;
    if (rc != SQLITE_ROW) return fail("read policy");
    active = s.colText(0);
    activated = s.col64(1);
  }
  if (active.empty()) return ST_NOT_FOUND;
  // The active copy is kept under the empty set name.
  int rc = loadPolicy(domain, "", out);
  if (rc != ST_OK) return rc;
  // The copy does not know which set it came from, so the name and the time of activation are
  // taken from the domain's row.
  out->name = active;
  out->activated = activated;
  return ST_OK;
}

// Goes from the node to its domain and on to the active set there. A change made by
// setNodeDomain() therefore shows at the next call. Any failure to read the node is reported as
// ST_NOT_FOUND.
int Store::nodePolicy(const std::string& node, PolicySetRec* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  NodeRecord n;
  if (getNode(node, &n) != ST_OK) return ST_NOT_FOUND;
  return activePolicy(n.domain, out);
}

int Store::getPolicySet(const std::string& domain, const std::string& set, PolicySetRec* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // The empty name is reserved for the active copy. It is refused here so that callers reach that
  // copy through activePolicy(), which also gives it its real name.
  if (set.empty()) return ST_NOT_FOUND;
  int rc = loadPolicy(domain, set, out);
  if (rc == ST_OK) out->name = set;
  return rc;
}

std::vector<std::string> Store::listDomains() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<std::string> out;
  Stmt s(prepared("SELECT name FROM domains ORDER BY name"));
  while (s.ok() && s.step() == SQLITE_ROW) out.push_back(s.colText(0));
  return out;
}

// Leaves out the empty name, so an activated set is listed once and not a second time as its copy.
// A failed query gives an empty list, the same as an unknown domain.
std::vector<std::string> Store::listPolicySets(const std::string& domain) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<std::string> out;
  Stmt s(prepared("SELECT name FROM policysets WHERE domain = ?1 AND name <> '' ORDER BY name"));
  if (!s.ok()) return out;
  s.text(1, domain);
  while (s.step() == SQLITE_ROW) out.push_back(s.colText(0));
  return out;
}

int Store::defineDomain(const std::string& domain, const std::string& description) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("INSERT INTO domains(name, description) VALUES(?1, ?2)"));
  if (!s.ok()) return fail("define domain");
  s.text(1, domain).text(2, description);
  int rc = s.step();
  // The insert itself detects a duplicate: the database refuses the row, and that is reported as
  // ST_EXISTS, apart from real failures, which go through fail().
  if (rc == SQLITE_CONSTRAINT) return ST_EXISTS;
  return rc == SQLITE_DONE ? ST_OK : fail("define domain");
}

int Store::definePolicySet(const std::string& domain, const std::string& set, const std::string& description) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // A set stored under the empty name would pass for the active copy of the domain, and the next
  // activation would delete it.
  if (set.empty()) return ST_INVALID;
  {
    Stmt q(prepared("SELECT 1 FROM domains WHERE name = ?1"));
    if (!q.ok() || (q.text(1, domain), q.step()) != SQLITE_ROW) return ST_NOT_FOUND;
  }
  Stmt s(prepared("INSERT INTO policysets(domain, name, description) VALUES(?1, ?2, ?3)"));
  if (!s.ok()) return fail("define policy set");
  s.text(1, domain).text(2, set).text(3, description);
  int rc = s.step();
  if (rc == SQLITE_CONSTRAINT) return ST_EXISTS;
  return rc == SQLITE_DONE ? ST_OK : fail("define policy set");
}

// Adds a class to a named set. Nodes do not see it until the set is activated, because they read
// the copy. Defining a class that is already in the set returns ST_EXISTS, and since its id is
// found first, no number is used up.
int Store::defineClass(const std::string& domain, const std::string& set, const std::string& cls,
                       const std::string& description, bool makeDefault) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (set.empty()) return ST_INVALID;
  {
    Stmt q(prepared("SELECT 1 FROM policysets WHERE domain = ?1 AND name = ?2"));
    if (!q.ok() || (q.text(1, domain).text(2, set), q.step()) != SQLITE_ROW) return ST_NOT_FOUND;
  }
  // A class keeps its id across sets of the domain, so that versions bound
  // to it stay bound when another set is activated.
  int64_t id = 0;
  {
    // The search does not look at the set, so the active copy counts too. If a class has id 10 in
    // one set, defining the same name in a second set of the domain gives it 10 again.
    Stmt q(prepared("SELECT id FROM mgmtclasses WHERE domain = ?1 AND name = ?2 LIMIT 1"));
    if (q.ok() && (q.text(1, domain).text(2, cls), q.step()) == SQLITE_ROW) id = q.col64(0);
  }
  if (id == 0 && (id = nextId()) == 0) return fail("define class");
  Stmt s(prepared("INSERT INTO mgmtclasses(domain, policyset, name, id, description) VALUES(?1, ?2, ?3, ?4, ?5)"));
  if (!s.ok()) return fail("define class");
  s.text(1, domain).text(2, set).text(3, cls).i64(4, id).text(5, description);
  int rc = s.step();
  if (rc == SQLITE_CONSTRAINT) return ST_EXISTS;
  if (rc != SQLITE_DONE) return fail("define class");
  ++ownWrites_;
  // Done after the insert, so the default never names a class that could not be added. An earlier
  // default of the set is replaced.
  if (makeDefault) {
    Stmt u(prepared("UPDATE policysets SET default_class = ?3 WHERE domain = ?1 AND name = ?2"));
    if (!u.ok() || (u.text(1, domain).text(2, set).text(3, cls), u.step()) != SQLITE_DONE)
      return fail("define class");
  }
  return ST_OK;
}

// Adds a copy group to a class or changes the one of the same kind, so unlike the other define
// calls it has no ST_EXISTS. The change is made in the named set and takes effect when that set is
// activated.
int Store::defineCopyGroup(const std::string& domain, const std::string& set, const std::string& cls,
                           const CopyGroupRec& cg) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (set.empty()) return ST_INVALID;
  {
    Stmt q(prepared("SELECT 1 FROM mgmtclasses WHERE domain = ?1 AND policyset = ?2 AND name = ?3"));
    if (!q.ok() || (q.text(1, domain).text(2, set).text(3, cls), q.step()) != SQLITE_ROW) return ST_NOT_FOUND;
  }
  int64_t id = 0;
  {
    // As with classes, the id is shared by all sets of the domain, here for each class and copy
    // kind.
    Stmt q(prepared("SELECT id FROM copygroups WHERE domain = ?1 AND mgmtclass = ?2 AND copy_kind = ?3 LIMIT 1"));
    if (q.ok() && (q.text(1, domain).text(2, cls).i64(3, cg.copyKind), q.step()) == SQLITE_ROW) id = q.col64(0);
  }
  if (id == 0 && (id = nextId()) == 0) return fail("define copy group");
  // The conflict key is domain, set, class and kind. On a conflict the name and the id of the
  // stored row stay as they are, and only the attributes and the destination are replaced.
  Stmt s(prepared("INSERT INTO copygroups(domain, policyset, mgmtclass, copy_kind, name, id, frequency, verexists, "
                  "verdeleted, retextra, retonly, retver, serialization, mode, destination) VALUES(?1, ?2, ?3, ?4, "
                  "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) ON CONFLICT(domain, policyset, mgmtclass, "
                  "copy_kind) DO UPDATE SET frequency = excluded.frequency, verexists = excluded.verexists, "
                  "verdeleted = excluded.verdeleted, retextra = excluded.retextra, retonly = excluded.retonly, "
                  "retver = excluded.retver, serialization = excluded.serialization, mode = excluded.mode, "
                  "destination = excluded.destination"));
  if (!s.ok()) return fail("define copy group");
  s.text(1, domain).text(2, set).text(3, cls).i64(4, cg.copyKind).text(5, cg.name).i64(6, id).i64(7, cg.frequency);
  s.i64(8, cg.verExists).i64(9, cg.verDeleted).i64(10, cg.retExtra).i64(11, cg.retOnly).i64(12, cg.retVer);
  s.i64(13, cg.serialization).i64(14, cg.mode).text(15, cg.destination);
  ++ownWrites_;
  return s.step() == SQLITE_DONE ? ST_OK : fail("define copy group");
}

// Makes a named set the one in force by copying its rows to the empty set name. Because it is a
// copy, later edits of the set have no effect on nodes until it is activated again. *why is filled
// when the set is missing or has no usable default class; database errors leave it alone. It must
// not be called inside an open transaction.
int Store::activatePolicySet(const std::string& domain, const std::string& set, int64_t now, std::string* why) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  PolicySetRec p;
  int rc = getPolicySet(domain, set, &p);
  if (rc == ST_NOT_FOUND) {
    *why = "no policy set " + domain + " " + set;
    return rc;
  }
  if (rc != ST_OK) return rc;
  // The default is stored as a plain name, so it is also checked that the set really has a class
  // of that name.
  if (p.defaultClass.empty() || !p.findName(p.defaultClass)) {
    *why = "the policy set " + domain + " " + set + " has no default class";
    return ST_INVALID;
  }
  // IMMEDIATE takes the write lock at the start, so another writer makes this fail here and not
  // halfway through the copy.
  if (exec("BEGIN IMMEDIATE") != ST_OK) return ST_ERROR;
  rc = ST_OK;
  // Runs one step of the copy. After the first failure the remaining steps do nothing and rc keeps
  // that first error. withSet tells whether the SQL has a second parameter for the set name.
  auto run = [&](const char* sql, bool withSet) {
    if (rc != ST_OK) return;
    Stmt s(prepared(sql));
    if (!s.ok()) {
      rc = fail("activate");
      return;
    }
    s.text(1, domain);
    if (withSet) s.text(2, set);
    if (s.step() != SQLITE_DONE) rc = fail("activate");
  };
  // The old copy has to go before the new one is inserted under the same empty name.
  run("DELETE FROM policysets WHERE domain = ?1 AND name = ''", false);
  run("INSERT INTO policysets(domain, name, default_class, description) SELECT domain, '', default_class, "
      "description FROM policysets WHERE domain = ?1 AND name = ?2",
      true);
  // The classes and copy groups are copied with their ids, so a class has the same id in the
  // active copy as in the set it came from.
  run("INSERT INTO mgmtclasses(domain, policyset, name, id, description) SELECT domain, '', name, id, description "
      "FROM mgmtclasses WHERE domain = ?1 AND policyset = ?2",
      true);
  run("INSERT INTO copygroups(domain, policyset, mgmtclass, copy_kind, name, id, frequency, verexists, verdeleted, "
      "retextra, retonly, retver, serialization, mode, destination) SELECT domain, '', mgmtclass, copy_kind, name, "
      "id, frequency, verexists, verdeleted, retextra, retonly, retver, serialization, mode, destination FROM "
      "copygroups WHERE domain = ?1 AND policyset = ?2",
      true);
  // The domain's row changes in the same transaction as the copy, so active_set cannot name a set
  // whose rows were not copied. The row keeps the real set name, as the copy itself has none.
  if (rc == ST_OK) {
    Stmt u(prepared("UPDATE domains SET active_set = ?2, activated = ?3 WHERE name = ?1"));
    if (!u.ok() || (u.text(1, domain).text(2, set).i64(3, now), u.step()) != SQLITE_DONE) rc = fail("activate");
  }
  if (rc == ST_OK && exec("COMMIT") != ST_OK) rc = ST_ERROR;
  // Also reached when COMMIT fails, so that no transaction stays open on the connection; the next
  // BEGIN would fail otherwise.
  if (rc != ST_OK) exec("ROLLBACK");
  ++ownWrites_;
  return rc;
}

// Moves a node to another domain. ST_INVALID means the domain is unknown, ST_NOT_FOUND the node.
int Store::setNodeDomain(const std::string& node, const std::string& domain) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  {
    Stmt q(prepared("SELECT 1 FROM domains WHERE name = ?1"));
    if (!q.ok() || (q.text(1, domain), q.step()) != SQLITE_ROW) return ST_INVALID;
  }
  Stmt s(prepared("UPDATE nodes SET domain = ?2 WHERE name = ?1"));
  if (!s.ok() || (s.text(1, node).text(2, domain), s.step()) != SQLITE_DONE) return fail("set domain");
  // SQLite counts the rows matched by the WHERE clause, even if the value stays the same, so
  // setting the present domain again is ST_OK.
  return sqlite3_changes(db_) ? ST_OK : ST_NOT_FOUND;
}

// ---- option sets ----

std::vector<NodeOptionRec> Store::listNodeOptions(const std::string& node) {
  // Sorted by seq, so several values of one option come back in the order in which they were
  // added.
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<NodeOptionRec> out;
  Stmt s(prepared("SELECT seq, optid, value, force FROM node_options WHERE node = ?1 ORDER BY seq"));
  if (!s.ok()) return out;
  s.text(1, node);
  while (s.step() == SQLITE_ROW) {
    NodeOptionRec r;
    r.seq = s.col64(0);
    r.id = (uint16_t)s.col64(1);
    r.value = s.colBytes(2);
    r.force = s.col64(3) != 0;
    out.push_back(r);
  }
  return out;
}

// Sets an option of a node. Without additive the new value replaces every value stored for that
// id; with it the value is put after the others. With A and B stored, adding C gives A, B, C,
// while setting C leaves only C.
int Store::setNodeOption(const std::string& node, uint16_t id, const std::string& value, bool force,
                         bool additive) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (getNode(node, nullptr) != ST_OK) return ST_NOT_FOUND;
  // The delete and the insert share a transaction, so a failed insert does not lose the old
  // values.
  if (exec("BEGIN IMMEDIATE") != ST_OK) return ST_ERROR;
  int rc = ST_OK;
  if (!additive) {
    Stmt d(prepared("DELETE FROM node_options WHERE node = ?1 AND optid = ?2"));
    if (!d.ok() || (d.text(1, node).i64(2, id), d.step()) != SQLITE_DONE) rc = fail("set option");
  }
  if (rc == ST_OK) {
    Stmt s(prepared("INSERT INTO node_options(node, optid, value, force) VALUES(?1, ?2, ?3, ?4)"));
    if (!s.ok() || (s.text(1, node).i64(2, id).bytes(3, value).i64(4, force), s.step()) != SQLITE_DONE)
      rc = fail("set option");
  }
  exec(rc == ST_OK ? "COMMIT" : "ROLLBACK");
  return rc;
}

// Removes all values of the option, including those added one by one. ST_NOT_FOUND means that none
// was stored.
int Store::removeNodeOption(const std::string& node, uint16_t id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt d(prepared("DELETE FROM node_options WHERE node = ?1 AND optid = ?2"));
  if (!d.ok() || (d.text(1, node).i64(2, id), d.step()) != SQLITE_DONE) return fail("remove option");
  return sqlite3_changes(db_) ? ST_OK : ST_NOT_FOUND;
}

// ---- schedules ----

int Store::defineSchedule(const ScheduleRec& r) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  {
    Stmt q(prepared("SELECT 1 FROM domains WHERE name = ?1"));
    if (!q.ok() || (q.text(1, r.domain), q.step()) != SQLITE_ROW) return ST_NOT_FOUND;
  }
  Stmt s(prepared("INSERT INTO schedules(domain, name, description, action, objects, options, start, duration_min, "
                  "period_min, priority, expiration, dayofweek) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                  "?12)"));
  if (!s.ok()) return fail("define schedule");
  s.text(1, r.domain).text(2, r.name).text(3, r.description).i64(4, r.action).text(5, r.objects).text(6, r.options);
  s.i64(7, r.start).i64(8, r.durationMin).i64(9, r.periodMin).i64(10, r.priority).i64(11, r.expiration);
  s.i64(12, r.dayOfWeek);
  int rc = s.step();
  if (rc == SQLITE_CONSTRAINT) return ST_EXISTS;
  return rc == SQLITE_DONE ? ST_OK : fail("define schedule");
}

// Links a node to a schedule. ST_NOT_FOUND means the node is unknown, ST_INVALID the schedule.
// Repeating a link is ST_OK, because OR IGNORE passes over the row that is already there.
int Store::associateSchedule(const std::string& domain, const std::string& name, const std::string& node) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (getNode(node, nullptr) != ST_OK) return ST_NOT_FOUND;
  {
    Stmt q(prepared("SELECT 1 FROM schedules WHERE domain = ?1 AND name = ?2"));
    if (!q.ok() || (q.text(1, domain).text(2, name), q.step()) != SQLITE_ROW) return ST_INVALID;
  }
  Stmt s(prepared("INSERT OR IGNORE INTO node_schedules(node, domain, schedule) VALUES(?1, ?2, ?3)"));
  if (!s.ok() || (s.text(1, node).text(2, domain).text(3, name), s.step()) != SQLITE_DONE)
    return fail("associate schedule");
  return ST_OK;
}

std::vector<ScheduleRec> Store::listSchedules(const std::string& domain) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<ScheduleRec> out;
  // An empty domain lists the schedules of all domains; the test is part of the SQL, so one
  // statement serves both cases.
  std::string sql = std::string("SELECT ") + kSchedCols + " FROM schedules WHERE ?1 = '' OR domain = ?1 ORDER BY domain, name";
  Stmt s(prepared(sql));
  if (!s.ok()) return out;
  s.text(1, domain);
  while (s.step() == SQLITE_ROW) out.push_back(readSched(s));
  return out;
}

std::vector<ScheduleRec> Store::nodeSchedules(const std::string& node) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<ScheduleRec> out;
  // Domain and name are compared as a pair, since a name alone could also pick a schedule of
  // another domain. nextWindow() relies on the sort order to settle ties.
  std::string sql = std::string("SELECT ") + kSchedCols +
                    " FROM schedules WHERE (domain, name) IN (SELECT domain, schedule FROM node_schedules WHERE node "
                    "= ?1) ORDER BY domain, name";
  Stmt s(prepared(sql));
  if (!s.ok()) return out;
  s.text(1, node);
  while (s.step() == SQLITE_ROW) out.push_back(readSched(s));
  return out;
}

// Records that a node began a window. The domain is not passed in but taken from the node's
// association; without one the SELECT gives no row, nothing is inserted and the result is
// ST_NOT_FOUND. A second start of the same window only renews the time.
int Store::noteScheduleStart(const std::string& node, const std::string& schedule, int64_t windowStart,
                             int64_t now) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("INSERT INTO schedule_events(node, domain, schedule, window_start, started) SELECT ?1, domain, ?2, "
                  "?3, ?4 FROM node_schedules WHERE node = ?1 AND schedule = ?2 LIMIT 1 ON CONFLICT(node, domain, "
                  "schedule, window_start) DO UPDATE SET started = excluded.started"));
  if (!s.ok() || (s.text(1, node).text(2, schedule).i64(3, windowStart).i64(4, now), s.step()) != SQLITE_DONE)
    return fail("note schedule start");
  return sqlite3_changes(db_) ? ST_OK : ST_NOT_FOUND;
}

// Records the end of a window. It works without an earlier noteScheduleStart(), as the row is then
// made here; if there is one, its started time is kept. The completed time is what makes
// nextWindow() pass over the window, whatever the result was.
int Store::noteScheduleResult(const std::string& node, const std::string& schedule, int64_t windowStart, int result,
                              int64_t now) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("INSERT INTO schedule_events(node, domain, schedule, window_start, completed, result) SELECT ?1, "
                  "domain, ?2, ?3, ?4, ?5 FROM node_schedules WHERE node = ?1 AND schedule = ?2 LIMIT 1 ON "
                  "CONFLICT(node, domain, schedule, window_start) DO UPDATE SET completed = excluded.completed, "
                  "result = excluded.result"));
  if (!s.ok() ||
      (s.text(1, node).text(2, schedule).i64(3, windowStart).i64(4, now).i64(5, result), s.step()) != SQLITE_DONE)
    return fail("note schedule result");
  return sqlite3_changes(db_) ? ST_OK : ST_NOT_FOUND;
}

std::vector<ScheduleEventRec> Store::listScheduleEvents(const std::string& node) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<ScheduleEventRec> out;
  // An empty node name lists the events of all nodes.
  Stmt s(prepared("SELECT node, domain, schedule, window_start, started, completed, result FROM schedule_events "
                  "WHERE ?1 = '' OR node = ?1 ORDER BY window_start, node, schedule"));
  if (!s.ok()) return out;
  s.text(1, node);
  while (s.step() == SQLITE_ROW) {
    ScheduleEventRec e;
    e.node = s.colText(0);
    e.domain = s.colText(1);
    e.schedule = s.colText(2);
    e.windowStart = s.col64(3);
    e.started = s.col64(4);
    e.completed = s.col64(5);
    e.result = (int)s.col64(6);
    out.push_back(e);
  }
  return out;
}

// The earliest window of the node's schedules that has not closed and has
// no result yet; a tie goes to the lower priority number.
int Store::nextWindow(const std::string& node, int64_t now, ScheduleRec* sched, int64_t* windowStart) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  bool found = false;
  for (const ScheduleRec& r : nodeSchedules(node)) {
    // Minutes become seconds. A duration of 0 counts as one minute, since a window without length
    // would be closed the moment it opens.
    const int64_t period = (int64_t)r.periodMin * 60, dur = (int64_t)std::max(1, r.durationMin) * 60;
    int64_t k = 0;
    // Jumps to the last window that has begun instead of counting up from the start. With start
    // 1000, a period of 60 minutes and now 9000, k is 8000 / 3600 = 2 and the window begins at
    // 8200. A start in the future leaves k at 0.
    if (now > r.start && period > 0) k = (now - r.start) / period;
    // Both counters move on at each continue: tries bounds the search for one schedule, k selects
    // the window.
    for (int tries = 0; tries < 400; ++tries, ++k) {
      // A period of 0 means a single window, the one at start.
      if (period == 0 && k > 0) break;
      // A window on a day the schedule does not run is passed over (a
      // week of daily windows at most).
      const int64_t ws = r.start + k * period;
      // An expiration of 0 means no end. Otherwise only the beginning of the window counts: one
      // that opens before the expiration is still offered, even if it closes later.
      if (r.expiration && ws >= r.expiration) break;
      // With a duration of 30 minutes, the window at 8200 closes at 10000. At 9000 it is still
      // open and is returned although it began in the past; at 10000 it is over and the search
      // moves to 11800.
      if (ws + dur <= now) continue;
      // The day is that of the window's beginning, not of now, so a window that opens late on
      // Saturday still counts as Saturday after midnight.
      if (!dayMatches(r.dayOfWeek, ws)) continue;
      Stmt q(prepared("SELECT completed FROM schedule_events WHERE node = ?1 AND schedule = ?2 AND window_start = ?3"));
      bool done = false;
      // Only a completed time closes a window. One that was started but has no result yet is
      // offered again.
      if (q.ok() && (q.text(1, node).text(2, r.name).i64(3, ws), q.step()) == SQLITE_ROW) done = q.col64(0) != 0;
      if (done) continue;
      // found is tested first, so *sched and *windowStart are not read before they have been set;
      // when no window is found they stay untouched. With equal time and priority the earlier
      // schedule by domain and name stays.
      if (!found || ws < *windowStart || (ws == *windowStart && r.priority < sched->priority)) {
        *sched = r;
        *windowStart = ws;
        found = true;
      }
      // The later windows of this schedule cannot begin earlier, so the first one that fits is
      // enough.
      break;
    }
  }
  return found ? ST_OK : ST_NOT_FOUND;
}

// Keeps one contact for each node: a new one replaces the address, port and time of the last.
int Store::setSchedContact(const SchedContactRec& c) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("INSERT INTO sched_contacts(node, address, port, updated) VALUES(?1, ?2, ?3, ?4) ON CONFLICT(node) "
                  "DO UPDATE SET address = excluded.address, port = excluded.port, updated = excluded.updated"));
  if (!s.ok() || (s.text(1, c.node).text(2, c.address).i64(3, c.port).i64(4, c.updated), s.step()) != SQLITE_DONE)
    return fail("keep schedule contact");
  return ST_OK;
}

std::vector<SchedContactRec> Store::listSchedContacts() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<SchedContactRec> out;
  Stmt s(prepared("SELECT node, address, port, updated FROM sched_contacts ORDER BY node"));
  while (s.ok() && s.step() == SQLITE_ROW) {
    SchedContactRec c;
    c.node = s.colText(0);
    c.address = s.colText(1);
    c.port = (int)s.col64(2);
    c.updated = s.col64(3);
    out.push_back(c);
  }
  return out;
}

// Searches the full list, which takes the lock itself. out may be null when the caller only asks
// whether there is a contact.
int Store::getSchedContact(const std::string& node, SchedContactRec* out) {
  for (const SchedContactRec& c : listSchedContacts())
    if (c.node == node) {
      if (out) *out = c;
      return ST_OK;
    }
  return ST_NOT_FOUND;
}

// Tells the caller whether this prompt is new. The first call for a window inserts a row and
// returns true; when the row already exists, OR IGNORE changes nothing and the result is false. A
// database error gives false as well.
bool Store::notePrompt(const std::string& node, const std::string& schedule, int64_t windowStart, int64_t now) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("INSERT OR IGNORE INTO sched_prompts(node, schedule, window_start, at) VALUES(?1, ?2, ?3, ?4)"));
  if (!s.ok() || (s.text(1, node).text(2, schedule).i64(3, windowStart).i64(4, now), s.step()) != SQLITE_DONE)
    return false;
  return sqlite3_changes(db_) > 0;
}

// ---- events ----

int Store::addEvent(const EventRec& e) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("INSERT INTO events(node, session, at, msgno, severity, inserts, text) VALUES(?1, ?2, ?3, ?4, ?5, "
                  "?6, ?7)"));
  if (!s.ok()) return fail("keep event");
  s.text(1, e.node).i64(2, e.session).i64(3, e.at).i64(4, e.msgNo).i64(5, e.severity).bytes(6, e.inserts);
  s.bytes(7, e.text);
  return s.step() == SQLITE_DONE ? ST_OK : fail("keep event");
}

std::vector<EventRec> Store::listEvents(const std::string& node) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<EventRec> out;
  // An empty node name lists the events of all nodes. The inserts and the text are read as bytes,
  // the way addEvent() binds them.
  Stmt s(prepared("SELECT id, node, session, at, msgno, severity, inserts, text FROM events WHERE ?1 = '' OR node = "
                  "?1 ORDER BY id"));
  if (!s.ok()) return out;
  s.text(1, node);
  while (s.step() == SQLITE_ROW) {
    EventRec e;
    e.id = s.col64(0);
    e.node = s.colText(1);
    e.session = s.col64(2);
    e.at = s.col64(3);
    e.msgNo = (int)s.col64(4);
    e.severity = (int)s.col64(5);
    e.inserts = s.colBytes(6);
    e.text = s.colBytes(7);
    out.push_back(e);
  }
  return out;
}

// ---- restartable restores ----

int64_t Store::restoreBegin(const RestoreRec& r) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("INSERT INTO restores(node, fsid, started, last_run, request, block, done, session) VALUES(?1, ?2, "
                  "?3, ?4, ?5, ?6, ?7, ?8)"));
  if (!s.ok()) return (fail("keep restore"), 0);
  s.text(1, r.node).i64(2, r.fsid).i64(3, r.started).i64(4, r.lastRun).bytes(5, r.request).bytes(6, r.block);
  s.i64(7, r.done).i64(8, r.session);
  if (s.step() != SQLITE_DONE) return (fail("keep restore"), 0);
  // The value belongs to the connection, so it must be read while mu_ is still held; an insert by
  // another thread would replace it.
  return sqlite3_last_insert_rowid(db_);
}

// done is the new total, not an amount to add. An id without a row changes nothing and still gives
// ST_OK.
int Store::restoreProgress(int64_t id, int64_t done) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("UPDATE restores SET done = ?2 WHERE id = ?1"));
  return s.ok() && (s.i64(1, id).i64(2, done), s.step()) == SQLITE_DONE ? ST_OK : fail("restore progress");
}

// Lets go of the restore but keeps its row and progress, so listRestores() offers it again and
// attachRestore() can take it up.
int Store::restoreDetach(int64_t id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("UPDATE restores SET session = 0 WHERE id = ?1"));
  return s.ok() && (s.i64(1, id), s.step()) == SQLITE_DONE ? ST_OK : fail("detach restore");
}

// Deletes the row, after which the restore cannot be taken up again. Ending one that is already
// gone is ST_OK.
int Store::restoreEnd(int64_t id) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("DELETE FROM restores WHERE id = ?1"));
  return s.ok() && (s.i64(1, id), s.step()) == SQLITE_DONE ? ST_OK : fail("end restore");
}

namespace {
// listRestores() and getRestore() each spell out their column list; both must keep the order read
// here.
RestoreRec readRestore(Stmt& s) {
  RestoreRec r;
  r.id = s.col64(0);
  r.node = s.colText(1);
  r.fsid = s.col64(2);
  r.started = s.col64(3);
  r.lastRun = s.col64(4);
  r.request = s.colBytes(5);
  r.block = s.colBytes(6);
  r.done = s.col64(7);
  r.session = s.col64(8);
  return r;
}
}  // namespace

// Lists only restores that no session holds. An empty node name covers all nodes.
std::vector<RestoreRec> Store::listRestores(const std::string& node) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<RestoreRec> out;
  Stmt s(prepared("SELECT id, node, fsid, started, last_run, request, block, done, session FROM restores WHERE "
                  "(?1 = '' OR node = ?1) AND session = 0 ORDER BY id"));
  if (!s.ok()) return out;
  s.text(1, node);
  while (s.step() == SQLITE_ROW) out.push_back(readRestore(s));
  return out;
}

// Unlike listRestores(), this also finds a restore that a session holds. The node is part of the
// search, so the id of another node's restore gives ST_NOT_FOUND. out may be null for a mere
// check.
int Store::getRestore(const std::string& node, int64_t id, RestoreRec* out) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("SELECT id, node, fsid, started, last_run, request, block, done, session FROM restores WHERE id = "
                  "?1 AND node = ?2"));
  if (!s.ok()) return fail("read restore");
  s.i64(1, id).text(2, node);
  int rc = s.step();
  if (rc == SQLITE_DONE) return ST_NOT_FOUND;
  if (rc != SQLITE_ROW) return fail("read restore");
  if (out) *out = readRestore(s);
  return ST_OK;
}

// Ties the restore to a session and sets last_run to the present time. With a session other than 0
// it disappears from listRestores() until it is detached.
int Store::attachRestore(int64_t id, int64_t session) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  Stmt s(prepared("UPDATE restores SET session = ?2, last_run = ?3 WHERE id = ?1"));
  return s.ok() && (s.i64(1, id).i64(2, session).i64(3, (int64_t)time(nullptr)), s.step()) == SQLITE_DONE
             ? ST_OK
             : fail("attach restore");
}

// Frees every restore at once, whichever session held it; requests and progress stay as they are.
int Store::restoresDetachAll() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return exec("UPDATE restores SET session = 0");
}

}  // namespace bxms
