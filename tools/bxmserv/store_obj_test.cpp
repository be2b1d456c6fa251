// The object store under a fixed clock: transactions with data, identical
// data kept once, versions and expiry by policy, the data check and the
// start-up cleaning, one node's rows kept from another.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include "bxmservfixture.h"
#include "datafile.h"
#include "match.h"
#include "orvawin.h"
#include "store.h"

namespace {

using namespace bxms;

constexpr int64_t kT0 = 1700000000;  // the fixed clock
constexpr int64_t kDay = 86400;

int countFiles(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

class StoreObjTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bxms-store-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_EQ(ST_OK, st_.open(dir_ + "/store"));
    for (const char* n : {"NODE1", "NODE2"}) {
      NodeRecord r;
      r.name = n;
      r.registered = r.passwordSet = 1;
      ASSERT_EQ(ST_OK, st_.addNode(r));
    }
    ASSERT_EQ(ST_OK, st_.nodePolicy("NODE1", &pol_));
    const MgmtClassRec* c = pol_.findName("STANDARD");
    ASSERT_NE(nullptr, c);
    cls_ = c->id;
    bcg_ = c->backup.id;
    acg_ = c->archive.id;
    fs1_ = addFs("NODE1", "\\\\host\\c$");
    fs2_ = addFs("NODE2", "\\\\other\\c$");
  }
  void TearDown() override {
    st_.close();
    std::filesystem::remove_all(dir_);
  }
  int64_t addFs(const std::string& node, const std::string& name) {
    std::vector<TxnOp> ops(1);
    ops[0].kind = OP_FSADD;
    ops[0].fs.name = name;
    ops[0].fs.type = "NTFS";
    uint8_t reason = 0;
    std::string why;
    EXPECT_EQ(ST_OK, st_.applyTxn(node, ops, kT0, &reason, &why)) << why;
    return ops[0].fs.fsid;
  }
  // An insert with data written through the data writer, as a session does.
  TxnOp insert(int64_t fsid, const std::string& ll, const std::string& bytes, int kind = COPY_BACKUP) {
    TxnOp op;
    op.kind = OP_INSERT;
    op.obj.fsid = fsid;
    op.obj.copyKind = kind;
    op.obj.objType = 1;
    op.obj.hl = "\\Dir";
    op.obj.ll = ll;
    op.obj.mgmtClass = cls_;
    op.obj.copyGroup = kind == COPY_BACKUP ? bcg_ : acg_;
    op.obj.attrs = std::string("\x06\x06\x14\x00", 4);
    if (!bytes.empty()) {
      DataWriter w;
      std::string why;
      EXPECT_EQ(0, w.open(st_.dataDir(), &why)) << why;
      EXPECT_EQ(0, w.write(bytes.data(), bytes.size(), &why));
      EXPECT_EQ(0, w.finish(&op.obj.dataHash, &op.obj.dataSize, &why));
      op.tempPath = w.release();
    }
    return op;
  }
  // The same, with a small stream kept for the data row as a session keeps it.
  TxnOp insertInRow(int64_t fsid, const std::string& ll, const std::string& bytes) {
    TxnOp op = insert(fsid, ll, "");
    DataWriter w;
    std::string why;
    EXPECT_EQ(0, w.open(st_.dataDir(), &why)) << why;
    EXPECT_EQ(0, w.write(bytes.data(), bytes.size(), &why));
    EXPECT_EQ(0, w.finish(&op.obj.dataHash, &op.obj.dataSize, &why));
    EXPECT_TRUE(w.inMemory());
    op.dataBytes = w.takeBytes();
    op.inlineData = true;
    return op;
  }
  // The data check's problems and counts; the test fails on any problem.
  void verifyCounts(int wantFiles, int wantRows) {
    std::vector<std::string> problems;
    int files = -1, rows = -1;
    ASSERT_EQ(ST_OK, st_.verifyData(&problems, &files, &rows));
    EXPECT_TRUE(problems.empty()) << problems[0];
    EXPECT_EQ(wantFiles, files);
    EXPECT_EQ(wantRows, rows);
  }
  TxnOp nameOp(OpKind k, int64_t fsid, const std::string& ll) {
    TxnOp op;
    op.kind = k;
    op.obj.fsid = fsid;
    op.obj.objType = 1;
    op.obj.hl = "\\DIR";
    op.obj.ll = ll;
    return op;
  }
  int commit(const std::string& node, std::vector<TxnOp> ops, int64_t now, uint8_t* reason = nullptr) {
    uint8_t r = 0;
    std::string why;
    int rc = st_.applyTxn(node, ops, now, &r, &why);
    if (reason) *reason = r;
    return rc;
  }
  std::vector<ObjectRec> versions(const std::string& node, int64_t fsid, const std::string& ll, uint8_t sel = 3,
                                  int64_t now = kT0) {
    Store::ObjQuery q;
    q.node = node;
    q.fsid = fsid;
    q.hl = "\\DIR";
    q.ll = ll;
    q.selector = sel;
    std::vector<ObjectRec> out;
    EXPECT_EQ(ST_OK, st_.queryObjects(q, now, &out));
    return out;
  }
  void setBackupPolicy(int verExists, int verDeleted, int retExtra, int retOnly) {
    CopyGroupRec b;
    b.copyKind = COPY_BACKUP;
    b.verExists = verExists;
    b.verDeleted = verDeleted;
    b.retExtra = retExtra;
    b.retOnly = retOnly;
    ASSERT_EQ(ST_OK, st_.defineCopyGroup("STANDARD", "STANDARD", "STANDARD", b));
    std::string why;
    ASSERT_EQ(ST_OK, st_.activatePolicySet("STANDARD", "STANDARD", kT0, &why)) << why;
  }
  std::string dir_;
  Store st_;
  PolicySetRec pol_;
  uint32_t cls_ = 0, bcg_ = 0, acg_ = 0;
  int64_t fs1_ = 0, fs2_ = 0;
};

// The versions and data rows as the store of before kept them: hashes as
// hex text, ids counted by SQLite (the tables as that code made them; rows,
// ids and the id counter as they are).
void toTextHashLayout(const std::string& dbPath) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dbPath.c_str(), &db));
  const char* sql = R"SQL(
PRAGMA foreign_keys=OFF;
BEGIN;
CREATE TEMP TABLE seq AS SELECT seq FROM sqlite_sequence WHERE name = 'objects';
DROP TRIGGER objects_unref; DROP INDEX objects_name; DROP INDEX objects_delta_base; DROP INDEX objdata_unref;
ALTER TABLE objects RENAME TO objects_new; ALTER TABLE objdata RENAME TO objdata_new;
CREATE TABLE objdata(
  hash TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  refs INTEGER NOT NULL DEFAULT 0,
  inrow INTEGER NOT NULL DEFAULT 0,
  bytes BLOB);
CREATE TABLE objects(
  objid INTEGER PRIMARY KEY AUTOINCREMENT,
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
  data_hash TEXT,
  data_size INTEGER NOT NULL DEFAULT 0,
  inserted INTEGER NOT NULL,
  deactivated INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 1,
  base_id INTEGER NOT NULL DEFAULT 0);
INSERT INTO objdata(rowid, hash, size, refs, inrow, bytes)
  SELECT rowid, lower(hex(digest)), size, refs, inrow, bytes FROM objdata_new ORDER BY rowid;
INSERT INTO objects SELECT objid, fsid, copy_kind, objtype, hl, ll, hl_key, ll_key, owner, mgmtclass, copygroup,
  description, attrs, size_estimate, insert_kind, group_leader, group_id,
  CASE WHEN data_digest IS NULL THEN NULL ELSE lower(hex(data_digest)) END, data_size, inserted, deactivated, active,
  base_id FROM objects_new ORDER BY objid;
DROP TABLE objects_new; DROP TABLE objdata_new;
DELETE FROM sqlite_sequence WHERE name IN ('objects', 'objects_new');
INSERT INTO sqlite_sequence(name, seq) SELECT 'objects', seq FROM seq;
CREATE INDEX objects_name ON objects(fsid, copy_kind, hl_key, ll_key, objtype);
CREATE INDEX objects_delta_base ON objects(base_id) WHERE base_id <> 0;
CREATE INDEX objdata_unref ON objdata(refs) WHERE refs <= 0;
CREATE TRIGGER objects_unref AFTER DELETE ON objects WHEN old.data_hash IS NOT NULL
  BEGIN UPDATE objdata SET refs = refs - 1 WHERE hash = old.data_hash; END;
UPDATE meta SET value = '4' WHERE key = 'schema';
COMMIT;
)SQL";
  char* msg = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, &msg)) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

// One value of a query on the database file (empty when no row).
std::string sqlValue(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW &&
        sqlite3_column_text(q, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return out;
}

TEST(BxmServMatch, WildcardsWithoutCase) {
  struct Case {
    const char* pat;
    const char* text;
    bool match;
  } cases[] = {
      {"\\A.TXT", "\\a.txt", true},   {"\\\x18", "\\a.txt", true},      {"\\\x18.TXT", "\\b.TxT", true},
      {"\\\x19.TXT", "\\ab.txt", false}, {"\\\x19\x19.TXT", "\\ab.txt", true}, {"\x18", "", true},
      {"\\A\x18", "\\", false},       {"\x18\x18X", "aaaaaaaaaaaaax", true}, {"\\A", "\\A\\B", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.match, wildMatch(nameKey(c.pat), c.text)) << c.pat << " / " << c.text;
}

// The client upper-cases its patterns in its code page (1252 by default):
// a name folds exactly as the client folds each byte, so a name kept in
// its own case matches the client's pattern of it.
TEST(BxmServMatch, NamesFoldAsTheClientsCodePageUpperCases) {
  ASSERT_EQ(1252u, GetACP());
  for (unsigned c = 1; c < 256; ++c) {
    char b[2] = {(char)c, 0};
    CharUpperBuffA(b, 1);
    EXPECT_EQ(std::string(1, b[0]), nameKey(std::string(1, (char)c))) << "byte " << c;
  }
  EXPECT_TRUE(wildMatch(nameKey("\\DONN\xC9" "ES\x18"), "\\donn\xe9" "es \xe0 garder"));
  EXPECT_TRUE(wildMatch(nameKey("\\\xC9T\xC9.TXT"), "\\\xe9t\xe9.txt"));
  EXPECT_FALSE(wildMatch(nameKey("\\\xC9T\xC9.TXT"), "\\\xe8t\xe9.txt"));
}

// A store whose name keys folded ASCII alone gets them made again once:
// a literal directory asked in the client's upper case finds its versions.
TEST_F(StoreObjTest, NameKeysOfAnOlderStoreAreMadeAgain) {
  TxnOp a = insert(fs1_, "\\caf\xe9", "x"), b = insert(fs1_, "\\tea", "y");
  a.obj.hl = b.obj.hl = "\\d\xe9j\xe0";
  ASSERT_EQ(ST_OK, commit("NODE1", {a, b}, kT0));
  st_.close();
  const std::string db = dir_ + "/store/bxmserv.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &raw));
  // The keys as ASCII folding made them.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "UPDATE objects SET hl_key = x'5C44E94AE0'; UPDATE objects SET ll_key = "
                                         "x'5C434146E9' WHERE ll = x'5C636166E9'; DELETE FROM meta WHERE key = 'namekeys';",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(raw);
  ASSERT_EQ(ST_OK, st_.open(dir_ + "/store", false));
  Store::ObjQuery q;
  q.node = "NODE1";
  q.fsid = fs1_;
  q.copyKind = COPY_BACKUP;
  q.hl = "\\D\xC9J\xC0";  // a literal directory: found by its key
  q.ll = "\x18";
  q.selector = 1;
  std::vector<ObjectRec> rows;
  ASSERT_EQ(ST_OK, st_.queryObjects(q, kT0, &rows));
  EXPECT_EQ(2u, rows.size());
  EXPECT_EQ("\x5C\x43\x41\x46\xC9", sqlValue(db, "SELECT ll_key FROM objects WHERE ll = x'5C636166E9'"));
  EXPECT_EQ("1252", sqlValue(db, "SELECT value FROM meta WHERE key = 'namekeys'"));
}

TEST_F(StoreObjTest, ACommitKeepsDataOnceAndTheFirstIdHasBothHalves) {
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\A.TXT", "same bytes"), insert(fs1_, "\\B.TXT", "same bytes")},
                          kT0));
  auto a = versions("NODE1", fs1_, "\\A.TXT");
  auto b = versions("NODE1", fs1_, "\\B.TXT");
  ASSERT_EQ(1u, a.size());
  ASSERT_EQ(1u, b.size());
  EXPECT_EQ(a[0].dataHash, b[0].dataHash);
  EXPECT_EQ(4294967296LL, std::min(a[0].objid, b[0].objid));  // high half 1, low half 0
  EXPECT_EQ(1, countFiles(st_.dataDir()));                    // one file, two references
  EXPECT_TRUE(std::filesystem::exists(dataPath(st_.dataDir(), a[0].dataHash)));
  std::vector<std::string> problems;
  ASSERT_EQ(ST_OK, st_.verifyData(&problems));
  EXPECT_TRUE(problems.empty()) << problems[0];
}

TEST_F(StoreObjTest, AFailedTransactionKeepsNothingAndNoFile) {
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\KEEP.TXT", "kept")}, kT0));
  struct Case {
    const char* name;
    std::function<TxnOp()> bad;
    uint8_t reason;
  } cases[] = {
      {"update of a missing object", [&] { return nameOp(OP_BACKUPD, fs1_, "\\NONE.TXT"); }, TXR_NO_MATCH},
      {"delete of a missing object", [&] { return nameOp(OP_BACKDEL, fs1_, "\\NONE.TXT"); }, TXR_NO_MATCH},
      {"insert into another node's file space", [&] { return insert(fs2_, "\\X.TXT", "x"); }, TXR_NO_MATCH},
      {"unknown class",
       [&] {
         TxnOp o = insert(fs1_, "\\Y.TXT", "y");
         o.obj.mgmtClass = 999;
         return o;
       },
       TXR_POLICY},
      {"archive copy group on a backup",
       [&] {
         TxnOp o = insert(fs1_, "\\Z.TXT", "z");
         o.obj.copyGroup = acg_;
         return o;
       },
       TXR_POLICY},
  };
  for (Case& c : cases) {
    uint8_t reason = 0;
    EXPECT_EQ(ST_INVALID, commit("NODE1", {insert(fs1_, "\\NEW.TXT", std::string("new ") + c.name), c.bad()},
                                 kT0 + 5, &reason))
        << c.name;
    EXPECT_EQ(c.reason, reason) << c.name;
    EXPECT_TRUE(versions("NODE1", fs1_, "\\NEW.TXT").empty()) << c.name;
    EXPECT_EQ(1, countFiles(st_.dataDir())) << c.name;  // only the kept one; no temporary left
  }
  EXPECT_EQ(1u, versions("NODE1", fs1_, "\\KEEP.TXT", 1).size());
}

// Counts at each commit, days at expiry: a table of policies over the same
// history.  Three backups of one name at days 0, 1 and 2, then its deletion
// at day 3; expiry at the given day.
// The streamed inventory is queryObjects' answer for every active backup
// version, field by field and in its order, however the versions lie: other
// file spaces and nodes, inactive versions, archive copies, object types.
TEST_F(StoreObjTest, TheStreamedInventoryIsTheActiveQueryRowByRow) {
  const int64_t fs3 = addFs("NODE1", "\\\\host\\d$");
  std::vector<TxnOp> ops;
  for (const char* ll : {"\\b", "\\A", "\\c"}) ops.push_back(insert(fs1_, ll, std::string("data of ") + ll));
  ops.push_back(insert(fs1_, "\\arch", "kept", COPY_ARCHIVE));
  ops.push_back(insert(fs3, "\\other", "x"));
  TxnOp dir = insert(fs1_, "\\Sub", "");
  dir.obj.objType = 2;
  dir.obj.owner = "someone";
  dir.obj.description = "a folder";
  ops.push_back(dir);
  ops.push_back(insert(fs1_, "\\SUB", "a file of the folder's name"));
  ASSERT_EQ(ST_OK, commit("NODE1", ops, kT0));
  ASSERT_EQ(ST_OK, commit("NODE2", {insert(fs2_, "\\A", "theirs")}, kT0));
  // A second version of \A deactivates the first; \c is deleted.
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\A", "newer")}, kT0 + 10));
  ASSERT_EQ(ST_OK, commit("NODE1", {nameOp(OP_BACKDEL, fs1_, "\\C")}, kT0 + 20));
  struct Case {
    int64_t fsid;
    uint8_t objType;
    size_t want;
  } cases[] = {{fs1_, 255, 4}, {fs1_, 5, 4}, {fs1_, 1, 3}, {fs1_, 2, 1}, {fs3, 255, 1}, {0, 255, 5}, {fs2_, 255, 0}, {9999, 255, 0}};
  // Chunks of every size up to past the rows: each row once, in order,
  // however a chunk ends (between the folder and the file of one name too).
  for (size_t chunk : {1, 2, 3, 5, 4096})
  for (const Case& c : cases) {
    SCOPED_TRACE(chunk);
    Store::ObjQuery q;
    q.node = "NODE1";
    q.fsid = c.fsid;
    q.objType = c.objType;
    q.hl = q.ll = "\x18";
    q.selector = 1;
    std::vector<ObjectRec> want;
    ASSERT_EQ(ST_OK, st_.queryObjects(q, kT0 + 30, &want));
    ASSERT_EQ(c.want, want.size()) << c.fsid << " " << (int)c.objType;
    std::vector<ObjectRec> got;
    ASSERT_EQ(ST_OK, st_.eachActiveBackup(
                         "NODE1", c.fsid, c.objType,
                         [&](const ObjectRec& o) {
                           got.push_back(o);
                           return true;
                         },
                         chunk));
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const ObjectRec &w = want[i], &g = got[i];
      EXPECT_EQ(w.objid, g.objid);
      EXPECT_EQ(w.fsid, g.fsid);
      EXPECT_EQ(w.copyKind, g.copyKind);
      EXPECT_EQ(w.objType, g.objType);
      EXPECT_EQ(w.hl, g.hl);
      EXPECT_EQ(w.ll, g.ll);
      EXPECT_EQ(w.owner, g.owner);
      EXPECT_EQ(w.description, g.description);
      EXPECT_EQ(w.attrs, g.attrs);
      EXPECT_EQ(w.mgmtClass, g.mgmtClass);
      EXPECT_EQ(w.copyGroup, g.copyGroup);
      EXPECT_EQ(w.sizeEstimate, g.sizeEstimate);
      EXPECT_EQ(w.insertKind, g.insertKind);
      EXPECT_EQ(w.groupLeader, g.groupLeader);
      EXPECT_EQ(w.groupId, g.groupId);
      EXPECT_EQ(w.dataHash, g.dataHash);
      EXPECT_EQ(w.dataSize, g.dataSize);
      EXPECT_EQ(w.inserted, g.inserted);
      EXPECT_EQ(w.deactivated, g.deactivated);
      EXPECT_EQ(w.active, g.active);
      EXPECT_EQ(w.expires, g.expires);
      EXPECT_EQ(w.baseId, g.baseId);
      EXPECT_EQ(w.node, g.node);
    }
  }
  // A record reused between rows keeps nothing of the row before: the
  // folder's owner and description do not stay on the files after it.
  for (size_t chunk : {1, 4096}) {
    std::vector<std::string> owners;
    ASSERT_EQ(ST_OK, st_.eachActiveBackup(
                         "NODE1", fs1_, 255,
                         [&](const ObjectRec& o) {
                           owners.push_back(o.ll + "=" + o.owner + "/" + o.description);
                           return true;
                         },
                         chunk));
    EXPECT_EQ((std::vector<std::string>{"\\A=/", "\\b=/", "\\SUB=/", "\\Sub=someone/a folder"}), owners) << chunk;
  }
  // false from the callback ends the rows.
  int seen = 0;
  ASSERT_EQ(ST_OK, st_.eachActiveBackup("NODE1", fs1_, 255, [&](const ObjectRec&) { return ++seen < 2; }));
  EXPECT_EQ(2, seen);
}

TEST_F(StoreObjTest, VersionsAndExpiryFollowThePolicy) {
  struct Case {
    const char* name;
    int verExists, verDeleted, retExtra, retOnly;
    bool deleteIt;
    int64_t expireDay;
    size_t afterCommits;  // versions after the commits
    size_t afterExpiry;
  } cases[] = {
      {"two versions kept while it exists", 2, 1, 30, 60, false, 0, 2, 2},
      {"one extra version expires after its days", 2, 1, 30, 60, false, 33, 2, 1},
      {"no limit keeps them all", kNoLimit, kNoLimit, kNoLimit, kNoLimit, false, 1000, 3, 3},
      {"deleted: verdeleted newest kept", 3, 2, 30, 60, true, 0, 2, 2},
      {"deleted: extra goes by retextra, the last by retonly", 3, 2, 10, 60, true, 14, 2, 1},
      {"deleted: the last goes after retonly", 3, 2, 10, 60, true, 64, 2, 0},
      {"deleted: retonly nolimit keeps the last", 3, 2, 10, kNoLimit, true, 5000, 2, 1},
      {"one version while it exists: the replaced ones go at once", 1, 1, 30, 60, false, 0, 1, 1},
      {"deleted: verdeleted 0 keeps none", 3, 0, 30, 60, true, 0, 0, 0},
      {"deleted: verdeleted 1 keeps the newest", 1, 1, 30, 60, true, 0, 1, 1},
      {"deleted: retonly 0 goes at the first expiry", 3, 1, 30, 0, true, 3, 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setBackupPolicy(c.verExists, c.verDeleted, c.retExtra, c.retOnly);
    std::string ll = "\\F" + std::to_string(n++) + ".TXT";
    for (int day = 0; day < 3; ++day) {
      ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, ll, "v" + std::to_string(day) + ll)}, kT0 + day * kDay));
    }
    if (c.deleteIt) {
      ASSERT_EQ(ST_OK, commit("NODE1", {nameOp(OP_BACKDEL, fs1_, ll)}, kT0 + 3 * kDay));
    }
    EXPECT_EQ(c.afterCommits, versions("NODE1", fs1_, ll).size());
    if (c.expireDay) {
      int gone = 0, files = 0;
      ASSERT_EQ(ST_OK, st_.expire(kT0 + c.expireDay * kDay, &gone, &files));
    }
    auto left = versions("NODE1", fs1_, ll);
    EXPECT_EQ(c.afterExpiry, left.size());
    // The answers' expiration dates: none for the active version.
    for (const ObjectRec& o : left) {
      if (o.active) {
        EXPECT_EQ(0, o.expires);
      }
    }
  }
  std::vector<std::string> problems;
  ASSERT_EQ(ST_OK, st_.verifyData(&problems));
  EXPECT_TRUE(problems.empty()) << problems[0];
}

// One transaction's counts: a name's versions are counted after its last
// insert unless that insert's class keeps any number while the file
// exists; a deletion is always counted.  Transactions that only insert
// under such classes count nothing at all.
TEST_F(StoreObjTest, ATransactionsCountsFollowEachNamesLastInsert) {
  setBackupPolicy(kNoLimit, kNoLimit, kNoLimit, kNoLimit);
  ASSERT_EQ(ST_OK, st_.defineClass("STANDARD", "STANDARD", "SECOND", "", false));
  CopyGroupRec b;
  b.copyKind = COPY_BACKUP;
  b.verExists = 2;
  b.verDeleted = 1;
  ASSERT_EQ(ST_OK, st_.defineCopyGroup("STANDARD", "STANDARD", "SECOND", b));
  std::string why;
  ASSERT_EQ(ST_OK, st_.activatePolicySet("STANDARD", "STANDARD", kT0, &why)) << why;
  PolicySetRec p;
  ASSERT_EQ(ST_OK, st_.nodePolicy("NODE1", &p));
  const MgmtClassRec* second = p.findName("SECOND");
  ASSERT_NE(nullptr, second);
  struct Case {
    const char* name;
    const char* ops;  // name letter, then s (insert, no limit), S (insert, SECOND) or d (deletion)
    bool bSecond;     // B's earlier versions are of SECOND
    size_t a, b;      // versions after the transaction
  } cases[] = {
      {"inserts of a class without a limit only", "As Bs", false, 3, 3},
      {"an insert of a class with a limit beside one without", "As BS", false, 3, 2},
      {"the name's last insert has no limit", "AS As", false, 4, 2},
      {"the name's last insert has a limit", "As AS", false, 2, 2},
      {"a deletion beside an insert without a limit", "As Bd", true, 3, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = "\\A" + std::to_string(n), bn = "\\B" + std::to_string(n);
    ++n;
    auto ins = [&](const std::string& ll, bool sec, const std::string& bytes) {
      TxnOp op = insert(fs1_, ll, bytes);
      if (sec) {
        op.obj.mgmtClass = second->id;
        op.obj.copyGroup = second->backup.id;
      }
      return op;
    };
    for (int day = 0; day < 2; ++day) {
      const std::string d = std::to_string(n) + "/" + std::to_string(day);
      ASSERT_EQ(ST_OK, commit("NODE1", {ins(a, false, "a" + d), ins(bn, c.bSecond, "b" + d)}, kT0 + day * kDay));
    }
    ASSERT_EQ(2u, versions("NODE1", fs1_, a).size());
    ASSERT_EQ(2u, versions("NODE1", fs1_, bn).size());
    std::vector<TxnOp> ops;
    int k = 0;
    for (const char* o = c.ops; *o; o += (o[2] ? 3 : 2)) {
      const std::string& ll = o[0] == 'A' ? a : bn;
      if (o[1] == 'd') ops.push_back(nameOp(OP_BACKDEL, fs1_, ll));
      else ops.push_back(ins(ll, o[1] == 'S', "t" + std::to_string(n) + "/" + std::to_string(k++)));
    }
    ASSERT_EQ(ST_OK, commit("NODE1", ops, kT0 + 2 * kDay));
    EXPECT_EQ(c.a, versions("NODE1", fs1_, a).size());
    EXPECT_EQ(c.b, versions("NODE1", fs1_, bn).size());
  }
  std::vector<std::string> problems;
  ASSERT_EQ(ST_OK, st_.verifyData(&problems));
  EXPECT_TRUE(problems.empty()) << problems[0];
}

// Days run from the moment of deactivation: a version goes at the second
// its days end, not one second before.
TEST_F(StoreObjTest, ExpiryTakesAVersionAtTheSecondItsDaysEnd) {
  setBackupPolicy(3, 2, 5, 7);
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\X.TXT", "x0")}, kT0));
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\X.TXT", "x1")}, kT0 + 100));
  ASSERT_EQ(ST_OK, commit("NODE1", {nameOp(OP_BACKDEL, fs1_, "\\X.TXT")}, kT0 + 200));
  // x0 went inactive at +100 (an extra one: 5 days), x1 at +200 (the last: 7 days).
  struct Step {
    int64_t at;
    size_t left;
  } steps[] = {{kT0 + 100 + 5 * kDay - 1, 2}, {kT0 + 100 + 5 * kDay, 1}, {kT0 + 200 + 7 * kDay - 1, 1},
               {kT0 + 200 + 7 * kDay, 0}};
  for (const Step& s : steps) {
    int gone = 0, files = 0;
    ASSERT_EQ(ST_OK, st_.expire(s.at, &gone, &files));
    EXPECT_EQ(s.left, versions("NODE1", fs1_, "\\X.TXT").size()) << "at " << s.at - kT0;
  }
}

// A delta holds its base past the base's days; when both are due in one
// run they go together, and the count says what went.
TEST_F(StoreObjTest, ExpiryTakesABaseWithItsLastDelta) {
  setBackupPolicy(2, 1, 10, 20);
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\S.TXT", "base")}, kT0));
  TxnOp delta = insert(fs1_, "\\S.TXT", "delta");
  delta.obj.objType = 9;
  ASSERT_EQ(ST_OK, commit("NODE1", {delta}, kT0 + kDay));
  ASSERT_EQ(ST_OK, commit("NODE1", {nameOp(OP_BACKDEL, fs1_, "\\S.TXT")}, kT0 + 2 * kDay));
  // The base went inactive at day 1 (an extra one: due at day 11), the delta
  // at day 2 (the last: due at day 22).
  ASSERT_EQ(2u, versions("NODE1", fs1_, "\\S.TXT").size());
  struct Step {
    int64_t day;
    int gone;
    size_t left;
  } steps[] = {{12, 0, 2}, {22, 2, 0}};
  for (const Step& s : steps) {
    int gone = -1, files = -1;
    ASSERT_EQ(ST_OK, st_.expire(kT0 + s.day * kDay, &gone, &files));
    EXPECT_EQ(s.gone, gone) << "day " << s.day;
    EXPECT_EQ(s.left, versions("NODE1", fs1_, "\\S.TXT").size()) << "day " << s.day;
  }
  verifyCounts(0, 0);
}

// An insert ends the name's active version, found from the newest down:
// after deletions, inserts in one transaction or in several, one version
// is active, the newest, and each older one was ended when the next came.
TEST_F(StoreObjTest, AnInsertEndsTheActiveVersionWhereverItStands) {
  setBackupPolicy(kNoLimit, kNoLimit, kNoLimit, kNoLimit);
  struct Case {
    const char* name;
    std::vector<std::vector<char>> commits;  // 'i' insert, 'd' delete
    size_t versions;
    bool active;
  } cases[] = {
      {"inserts one by one", {{'i'}, {'i'}, {'i'}}, 3, true},
      {"inserts in one transaction", {{'i', 'i', 'i'}}, 3, true},
      {"deleted, inserted again", {{'i'}, {'i'}, {'d'}, {'i'}}, 3, true},
      {"deleted and inserted in one", {{'i', 'i'}, {'d', 'i', 'i'}}, 4, true},
      {"deleted last", {{'i'}, {'i', 'd'}}, 2, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ll = "\\N" + std::to_string(n++);
    int64_t t = kT0;
    std::vector<int64_t> ended;  // by version, oldest first: when it was ended (0 active)
    for (const auto& ops : c.commits) {
      std::vector<TxnOp> txn;
      ++t;
      for (char k : ops) {
        txn.push_back(k == 'i' ? insert(fs1_, ll, "") : nameOp(OP_BACKDEL, fs1_, ll));
        if (!ended.empty() && ended.back() == 0) ended.back() = t;
        if (k == 'i') ended.push_back(0);
      }
      ASSERT_EQ(ST_OK, commit("NODE1", std::move(txn), t));
    }
    std::vector<ObjectRec> all = versions("NODE1", fs1_, ll);
    ASSERT_EQ(c.versions, all.size());
    ASSERT_EQ(ended.size(), all.size());
    std::sort(all.begin(), all.end(), [](const ObjectRec& a, const ObjectRec& b) { return a.objid < b.objid; });
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(ended[i] == 0, all[i].active) << i;
      EXPECT_EQ(ended[i], all[i].deactivated) << i;
    }
    EXPECT_EQ(c.active ? 1u : 0u, versions("NODE1", fs1_, ll, 1).size());
  }
}

TEST_F(StoreObjTest, PointInTimeSelectsTheVersionsAliveThen) {
  setBackupPolicy(kNoLimit, kNoLimit, kNoLimit, kNoLimit);
  for (int day = 0; day < 3; ++day)
    ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\PIT", "v" + std::to_string(day))}, kT0 + day * kDay));
  auto at = [&](int64_t date) {
    Store::ObjQuery q;
    q.node = "NODE1";
    q.fsid = fs1_;
    q.hl = "\\DIR";
    q.ll = "\\PIT";
    q.selector = 0xFF;
    q.pitDate = date;
    std::vector<ObjectRec> out;
    EXPECT_EQ(ST_OK, st_.queryObjects(q, kT0 + 5 * kDay, &out));
    return out;
  };
  auto mid = at(kT0 + kDay + kDay / 2);
  ASSERT_EQ(1u, mid.size());
  EXPECT_FALSE(mid[0].active);
  EXPECT_EQ(kT0 + kDay, mid[0].inserted);
  EXPECT_TRUE(at(kT0 - kDay).empty()) << "before the first backup";
  EXPECT_EQ(3u, at(0).size()) << "no date: every version";
}

TEST_F(StoreObjTest, ExpirationDatesOfInactiveVersions) {
  setBackupPolicy(3, 2, 10, 60);
  for (int day = 0; day < 2; ++day) ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\E.TXT", "e" + std::to_string(day))}, kT0 + day * kDay));
  auto v = versions("NODE1", fs1_, "\\E.TXT", 2);
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ(kT0 + 1 * kDay + 10 * kDay, v[0].expires);  // an extra version: retextra from its deactivation
  ASSERT_EQ(ST_OK, commit("NODE1", {nameOp(OP_BACKDEL, fs1_, "\\E.TXT")}, kT0 + 5 * kDay));
  v = versions("NODE1", fs1_, "\\E.TXT", 2);
  ASSERT_EQ(2u, v.size());
  for (const ObjectRec& o : v) {
    if (o.deactivated == kT0 + 5 * kDay) {
      EXPECT_EQ(kT0 + 65 * kDay, o.expires);  // the last: retonly
    } else {
      EXPECT_EQ(kT0 + 11 * kDay, o.expires);
    }
  }
}

TEST_F(StoreObjTest, RenameRebindAndUpdateChangeTheVersions) {
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\Old.txt", "r")}, kT0));
  TxnOp ren = nameOp(OP_BACKRENAME, fs1_, "\\OLD.TXT");
  ren.newHl = "\\Dir";
  ren.newLl = "\\New.txt";
  TxnOp upd = nameOp(OP_BACKUPD, fs1_, "\\NEW.TXT");
  upd.hasAttrs = true;
  upd.obj.attrs = "new attributes";
  ASSERT_EQ(ST_OK, commit("NODE1", {ren, upd}, kT0 + 1));
  EXPECT_TRUE(versions("NODE1", fs1_, "\\OLD.TXT").empty());
  auto v = versions("NODE1", fs1_, "\\NEW.TXT");
  ASSERT_EQ(1u, v.size());
  EXPECT_EQ("\\New.txt", v[0].ll);  // the case as the rename gave it
  EXPECT_EQ("new attributes", v[0].attrs);
  // A rebind names the versions' copy group and the new class: they take
  // the new class and its backup copy group.
  ASSERT_EQ(ST_OK, st_.defineClass("STANDARD", "STANDARD", "OTHER", "", false));
  CopyGroupRec b;
  b.copyKind = COPY_BACKUP;
  ASSERT_EQ(ST_OK, st_.defineCopyGroup("STANDARD", "STANDARD", "OTHER", b));
  std::string why;
  ASSERT_EQ(ST_OK, st_.activatePolicySet("STANDARD", "STANDARD", kT0, &why)) << why;
  PolicySetRec pol;
  ASSERT_EQ(ST_OK, st_.nodePolicy("NODE1", &pol));
  const MgmtClassRec* other = pol.findName("OTHER");
  ASSERT_TRUE(other != nullptr);
  ASSERT_NE(bcg_, other->backup.id);
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\NEW.TXT", "r2")}, kT0 + 2));  // one active, one inactive
  TxnOp move = nameOp(OP_BACKREBIND, fs1_, "\\NEW.TXT");
  move.obj.mgmtClass = other->id;
  move.obj.copyGroup = bcg_;
  ASSERT_EQ(ST_OK, commit("NODE1", {move}, kT0 + 3));
  v = versions("NODE1", fs1_, "\\NEW.TXT");
  ASSERT_EQ(2u, v.size());
  for (const ObjectRec& o : v) {
    EXPECT_EQ(other->id, o.mgmtClass);
    EXPECT_EQ(other->backup.id, o.copyGroup);
  }
  // A rebind to a class the set lacks aborts.
  TxnOp reb = nameOp(OP_BACKREBIND, fs1_, "\\NEW.TXT");
  reb.obj.mgmtClass = 4242;
  uint8_t reason = 0;
  EXPECT_EQ(ST_INVALID, commit("NODE1", {reb}, kT0 + 4, &reason));
  EXPECT_EQ(TXR_POLICY, reason);
}

TEST_F(StoreObjTest, ANodeSeesOnlyItsOwnObjectsAndFileSpaces) {
  ASSERT_EQ(ST_OK, commit("NODE2", {insert(fs2_, "\\SECRET.TXT", "theirs")}, kT0));
  auto theirs = versions("NODE2", fs2_, "\x18");
  ASSERT_EQ(1u, theirs.size());
  EXPECT_TRUE(versions("NODE1", fs2_, "\x18").empty());
  EXPECT_EQ(ST_NOT_FOUND, st_.getObject("NODE1", theirs[0].objid, kT0, nullptr));
  EXPECT_EQ(ST_NOT_FOUND, st_.getFileSpace("NODE1", fs2_, nullptr));
  TxnOp del;
  del.kind = OP_FSDEL;
  del.fs.fsid = fs2_;
  del.selector = 1;
  uint8_t reason = 0;
  EXPECT_EQ(ST_INVALID, commit("NODE1", {del}, kT0, &reason));
  EXPECT_EQ(TXR_NO_MATCH, reason);
  EXPECT_EQ(1u, versions("NODE2", fs2_, "\x18").size());
}

TEST_F(StoreObjTest, DeletingAFileSpaceDropsItsDataFiles) {
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\A.TXT", "a"), insert(fs1_, "\\B.TXT", "b", COPY_ARCHIVE)}, kT0));
  ASSERT_EQ(2, countFiles(st_.dataDir()));
  struct Step {
    unsigned kind;
    size_t backups, archives;
    int files;
  } steps[] = {{10, 1, 0, 1}, {11, 0, 0, 0}};
  for (const Step& s : steps) {
    TxnOp del;
    del.kind = OP_FSDEL;
    del.fs.fsid = fs1_;
    del.selector = (uint16_t)s.kind;
    ASSERT_EQ(ST_OK, commit("NODE1", {del}, kT0));
    EXPECT_EQ(s.backups, versions("NODE1", fs1_, "\x18").size()) << s.kind;
    EXPECT_EQ(s.files, countFiles(st_.dataDir())) << s.kind;
  }
  EXPECT_EQ(ST_OK, st_.getFileSpace("NODE1", fs1_, nullptr));  // kinds 10 and 11 keep the file space
  // Kind 1 removes the file space with what it holds, its files too.
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\C.TXT", "c")}, kT0));
  ASSERT_EQ(1, countFiles(st_.dataDir()));
  EXPECT_EQ(ST_OK, st_.deleteFileSpace("NODE1", fs1_));
  EXPECT_EQ(ST_NOT_FOUND, st_.getFileSpace("NODE1", fs1_, nullptr));
  EXPECT_EQ(0, countFiles(st_.dataDir()));
  // And a node's removal takes its file spaces and their data.
  ASSERT_EQ(ST_OK, commit("NODE2", {insert(fs2_, "\\D.TXT", "d")}, kT0));
  SchedContactRec contact;
  contact.node = "NODE2";
  contact.address = "127.0.0.1";
  contact.port = 1501;
  ASSERT_EQ(ST_OK, st_.setSchedContact(contact));
  ASSERT_EQ(ST_OK, st_.removeNode("NODE2"));
  EXPECT_EQ(0, countFiles(st_.dataDir()));
  EXPECT_EQ(ST_NOT_FOUND, st_.getSchedContact("NODE2", nullptr)) << "a removed node is not prompted";
  std::vector<std::string> problems;
  ASSERT_EQ(ST_OK, st_.verifyData(&problems));
  EXPECT_TRUE(problems.empty());
}

TEST_F(StoreObjTest, StartUpCleaningAndTheDataCheck) {
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\A.TXT", "alpha")}, kT0));
  std::string hash = versions("NODE1", fs1_, "\\A.TXT")[0].dataHash;
  // What a crash leaves: a temporary file and a file no row names.
  DataWriter w;
  std::string why, h2;
  uint64_t n2 = 0;
  ASSERT_EQ(0, w.open(st_.dataDir(), &why));
  ASSERT_EQ(0, w.write("orphan", 6, &why));
  ASSERT_EQ(0, w.finish(&h2, &n2, &why));
  std::string orphanTemp = w.release();
  ASSERT_EQ(0, w.open(st_.dataDir(), &why));
  ASSERT_EQ(0, w.write("half", 4, &why));
  std::string halfTemp = w.release();
  ASSERT_EQ(0, dataInstall(st_.dataDir(), orphanTemp, h2, &why));
  std::vector<std::string> problems;
  ASSERT_EQ(ST_OK, st_.verifyData(&problems));
  ASSERT_EQ(1u, problems.size());
  EXPECT_NE(std::string::npos, problems[0].find("no row names")) << problems[0];
  int temps = 0, orphans = 0;
  ASSERT_EQ(ST_OK, st_.cleanData(&temps, &orphans));
  EXPECT_EQ(1, temps);
  EXPECT_EQ(1, orphans);
  EXPECT_FALSE(std::filesystem::exists(halfTemp));
  ASSERT_EQ(ST_OK, st_.verifyData(&problems));
  EXPECT_TRUE(problems.empty());
  // A file whose bytes changed is named by the check.
  { std::ofstream(dataPath(st_.dataDir(), hash), std::ios::binary | std::ios::trunc) << "alphx"; }
  ASSERT_EQ(ST_OK, st_.verifyData(&problems));
  ASSERT_EQ(1u, problems.size());
  EXPECT_NE(std::string::npos, problems[0].find("other bytes")) << problems[0];
}

TEST_F(StoreObjTest, SmallDataIsKeptInItsRowOnceAndGoesWithItsLastVersion) {
  const std::string same(kInlineDataMax, 's');
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\A.TXT", same), insertInRow(fs1_, "\\B.TXT", same),
                                    insertInRow(fs1_, "\\C.TXT", std::string("\0c\0", 3))},
                          kT0));
  EXPECT_EQ(0, countFiles(st_.dataDir()));
  verifyCounts(0, 2);  // two rows, the first with two references
  const std::string h = versions("NODE1", fs1_, "\\A.TXT")[0].dataHash;
  EXPECT_EQ(h, versions("NODE1", fs1_, "\\B.TXT")[0].dataHash);
  std::string got;
  ASSERT_EQ(ST_OK, st_.readInlineData(h, &got));
  EXPECT_EQ(same, got);
  ASSERT_EQ(ST_OK, st_.readInlineData(versions("NODE1", fs1_, "\\C.TXT")[0].dataHash, &got));
  EXPECT_EQ(std::string("\0c\0", 3), got);
  // A failed transaction leaves no row behind.
  uint8_t reason = 0;
  const TxnOp lost = insertInRow(fs1_, "\\D.TXT", "lost");
  EXPECT_EQ(ST_INVALID, commit("NODE1", {lost, nameOp(OP_BACKDEL, fs1_, "\\NONE.TXT")}, kT0, &reason));
  EXPECT_EQ(ST_NOT_FOUND, st_.readInlineData(lost.obj.dataHash, &got));
  // One of two references gone keeps the row; the last one takes it.
  ASSERT_EQ(ST_OK, commit("NODE1", {nameOp(OP_BACKDEL, fs1_, "\\A.TXT")}, kT0 + 1));
  int versionsGone = 0, gone = 0;
  ASSERT_EQ(ST_OK, st_.expire(kT0 + 400 * kDay, &versionsGone, &gone));
  EXPECT_EQ(1, versionsGone);
  EXPECT_EQ(0, gone);
  verifyCounts(0, 2);
  TxnOp del;
  del.kind = OP_FSDEL;
  del.fs.fsid = fs1_;
  del.selector = 11;
  ASSERT_EQ(ST_OK, commit("NODE1", {del}, kT0 + 2));
  EXPECT_EQ(ST_NOT_FOUND, st_.readInlineData(h, &got));
  verifyCounts(0, 0);
}

TEST_F(StoreObjTest, SmallDataSentAgainIsServedByTheFileOfItsHash) {
  // Data kept as a file (a store of before, or a transaction past its
  // bound for rows) serves the same bytes when they come again small.
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\A.TXT", "shared")}, kT0));
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\B.TXT", "shared")}, kT0 + 1));
  verifyCounts(1, 0);
  std::string got;
  EXPECT_EQ(ST_NOT_FOUND, st_.readInlineData(versions("NODE1", fs1_, "\\B.TXT")[0].dataHash, &got));
  // And a file of bytes a row keeps is not put in place.
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\C.TXT", "in a row")}, kT0 + 2));
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\D.TXT", "in a row")}, kT0 + 3));
  verifyCounts(1, 1);
  EXPECT_EQ(1, countFiles(st_.dataDir()));
}

TEST_F(StoreObjTest, AStoreOfBeforeRowsOfDataOpensAndCountsItsReferences) {
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\A.TXT", "old")}, kT0));
  st_.close();
  // The layout of before: no data kept in rows, references counted by a trigger.
  toTextHashLayout(dir_ + "/store/bxmserv.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/store/bxmserv.db").c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                    "ALTER TABLE objdata DROP COLUMN bytes; ALTER TABLE objdata DROP COLUMN inrow; "
                                    "CREATE TRIGGER objects_ref AFTER INSERT ON objects WHEN new.data_hash IS NOT NULL "
                                    "BEGIN UPDATE objdata SET refs = refs + 1 WHERE hash = new.data_hash; END;",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(db);
  ASSERT_EQ(ST_OK, st_.open(dir_ + "/store", false));
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\B.TXT", "old"), insertInRow(fs1_, "\\C.TXT", "new")},
                          kT0 + 1));
  verifyCounts(1, 1);  // each reference counted once
  std::string got;
  ASSERT_EQ(ST_OK, st_.readInlineData(versions("NODE1", fs1_, "\\C.TXT")[0].dataHash, &got));
  EXPECT_EQ("new", got);
}

TEST_F(StoreObjTest, ActivationNeedsADefaultClass) {
  ASSERT_EQ(ST_OK, st_.defineDomain("D2", ""));
  ASSERT_EQ(ST_OK, st_.definePolicySet("D2", "S", ""));
  ASSERT_EQ(ST_OK, st_.defineClass("D2", "S", "C", "", false));
  std::string why;
  EXPECT_EQ(ST_INVALID, st_.activatePolicySet("D2", "S", kT0, &why));
  EXPECT_NE(std::string::npos, why.find("default class"));
  PolicySetRec p;
  EXPECT_EQ(ST_NOT_FOUND, st_.activePolicy("D2", &p));
  ASSERT_EQ(ST_OK, st_.defineClass("D2", "S", "DEF", "", true));
  EXPECT_EQ(ST_OK, st_.activatePolicySet("D2", "S", kT0, &why)) << why;
  ASSERT_EQ(ST_OK, st_.activePolicy("D2", &p));
  EXPECT_EQ("S", p.name);
  EXPECT_EQ("DEF", p.defaultClass);
  EXPECT_EQ(2u, p.classes.size());
  // The active copy stays as activated while the set changes.
  ASSERT_EQ(ST_OK, st_.defineClass("D2", "S", "LATER", "", false));
  ASSERT_EQ(ST_OK, st_.activePolicy("D2", &p));
  EXPECT_EQ(2u, p.classes.size());
}

// Every dropped version asks whether a delta names it as its base: without
// an index that is a scan of all versions each time, and a backup that
// replaces many versions slows down with the store's size.
TEST_F(StoreObjTest, TheBaseLookupOfADroppedVersionUsesAnIndex) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((dir_ + "/store/bxmserv.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(SQLITE_OK,
            sqlite3_prepare_v2(db, "EXPLAIN QUERY PLAN SELECT 1 FROM objects WHERE base_id = ?1 AND base_id <> 0 LIMIT 1",
                               -1, &q, nullptr));
  std::string plan;
  while (sqlite3_step(q) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(q, 3));
  sqlite3_finalize(q);
  sqlite3_close(db);
  EXPECT_NE(std::string::npos, plan.find("INDEX objects_delta_base")) << plan;
}

namespace {
std::vector<std::string> indexesOf(const std::string& dbPath) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'objects' ORDER BY name", -1,
                     &q, nullptr);
  while (q && sqlite3_step(q) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  sqlite3_close(db);
  return out;
}
}  // namespace

// Stores of before kept an index by data hash and one by base on every
// version; they open without them, and the check and the deltas' bases
// work as before.
TEST_F(StoreObjTest, AStoreWithTheVersionIndexesOfBeforeOpensWithoutThem) {
  ASSERT_EQ(ST_OK, commit("NODE1", {insert(fs1_, "\\A.TXT", "kept"), insertInRow(fs1_, "\\B.TXT", "kept")}, kT0));
  const std::string db = dir_ + "/store/bxmserv.db";
  EXPECT_EQ((std::vector<std::string>{"objects_delta_base", "objects_name"}), indexesOf(db));
  st_.close();
  toTextHashLayout(db);
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &raw));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw,
                                    "DROP INDEX objects_delta_base; CREATE INDEX objects_data ON objects(data_hash); "
                                    "CREATE INDEX objects_base ON objects(base_id);",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(raw);
  ASSERT_EQ(ST_OK, st_.open(dir_ + "/store", false));
  EXPECT_EQ((std::vector<std::string>{"objects_delta_base", "objects_name"}), indexesOf(db));
  verifyCounts(1, 0);  // the second insert is served by the file of its hash
}

namespace {
// Rows scanned while the store's collection deletes a data row of no
// reference (one added for it, then rolled back).
int64_t versionsReadByCollection(const std::string& dbPath) {
  sqlite3* db = nullptr;
  int64_t steps = -1;
  if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) return steps;
  sqlite3_stmt* d = nullptr;
  const bool digest = !sqlValue(dbPath, "SELECT 1 FROM pragma_table_info('objdata') WHERE name = 'digest'").empty();
  const std::string add = "PRAGMA foreign_keys=ON; BEGIN; INSERT INTO objdata(" + std::string(digest ? "digest" : "hash") +
                          ", size, refs) VALUES(" + (digest ? "X'" : "'") + std::string(64, 'f') + "', 0, 0);";
  if (sqlite3_exec(db, add.c_str(), nullptr, nullptr, nullptr) ==
          SQLITE_OK &&
      sqlite3_prepare_v2(db, "DELETE FROM objdata WHERE refs <= 0", -1, &d, nullptr) == SQLITE_OK &&
      sqlite3_step(d) == SQLITE_DONE)
    steps = sqlite3_stmt_status(d, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
  sqlite3_finalize(d);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return steps;
}

bool objectsKeyedToData(const std::string& dbPath) {
  sqlite3* db = nullptr;
  bool keyed = false;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return keyed;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM pragma_foreign_key_list('objects') WHERE \"table\" = 'objdata'", -1, &q,
                         nullptr) == SQLITE_OK)
    keyed = sqlite3_step(q) == SQLITE_ROW;
  sqlite3_finalize(q);
  sqlite3_close(db);
  return keyed;
}
}  // namespace

// Data rows that lose their last version go at the commit that dropped it;
// with a key from the versions to their data row (and no index by hash),
// each such row read every version of the store, and a backup under a
// version limit slowed down with the store's size.  Stores of before lose
// the key, their versions, ids and references kept.
TEST_F(StoreObjTest, CollectingDataReadsNoVersionsAndStoresOfBeforeLoseTheKey) {
  std::vector<TxnOp> ops;
  for (int i = 0; i < 20; ++i) ops.push_back(insertInRow(fs1_, "\\F" + std::to_string(i), "bytes " + std::to_string(i)));
  ops.push_back(insert(fs1_, "\\FILE", "kept as a file"));
  ASSERT_EQ(ST_OK, commit("NODE1", std::move(ops), kT0));
  const std::string db = dir_ + "/store/bxmserv.db";
  EXPECT_FALSE(objectsKeyedToData(db));
  EXPECT_EQ(0, versionsReadByCollection(db));
  const std::vector<ObjectRec> before = versions("NODE1", fs1_, "\\\x18");
  ASSERT_EQ(21u, before.size());
  st_.close();
  // The layout of before: the same table with the key, the id sequence past
  // the ids in use (a version was deleted).
  toTextHashLayout(db);
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &raw));
  std::string def;
  {
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(raw, "SELECT sql FROM sqlite_master WHERE name = 'objects'", -1, &q, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
    def = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
  }
  const size_t at = def.find("data_hash TEXT,");
  ASSERT_NE(std::string::npos, at) << def;
  def.replace(at, 15, "data_hash TEXT REFERENCES objdata(hash),");
  def.replace(def.find("objects"), 7, "objects_key");
  const std::string sql = "PRAGMA foreign_keys=OFF; BEGIN; " + def +
                          "; INSERT INTO objects_key SELECT * FROM objects; DROP TABLE objects; "
                          "ALTER TABLE objects_key RENAME TO objects; "
                          "CREATE INDEX objects_name ON objects(fsid, copy_kind, hl_key, ll_key, objtype); "
                          "CREATE INDEX objects_delta_base ON objects(base_id) WHERE base_id <> 0; "
                          "CREATE TRIGGER objects_unref AFTER DELETE ON objects WHEN old.data_hash IS NOT NULL "
                          "BEGIN UPDATE objdata SET refs = refs - 1 WHERE hash = old.data_hash; END; "
                          "DELETE FROM sqlite_sequence WHERE name = 'objects'; "
                          "INSERT INTO sqlite_sequence(name, seq) VALUES('objects', " +
                          std::to_string(before.back().objid + 100) +
                          "); UPDATE meta SET value = '3' WHERE key = 'schema'; COMMIT;";
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(raw);
  sqlite3_close(raw);
  ASSERT_TRUE(objectsKeyedToData(db));
  EXPECT_GT(versionsReadByCollection(db), 0);  // the measure sees the scan the key costs
  ASSERT_EQ(ST_OK, st_.open(dir_ + "/store", false));
  EXPECT_FALSE(objectsKeyedToData(db));
  EXPECT_EQ(0, versionsReadByCollection(db));
  const std::vector<ObjectRec> after = versions("NODE1", fs1_, "\\\x18");
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].objid, after[i].objid);
    EXPECT_EQ(before[i].ll, after[i].ll);
    EXPECT_EQ(before[i].dataHash, after[i].dataHash);
    EXPECT_EQ(before[i].active, after[i].active);
  }
  verifyCounts(1, 20);
  // Ids go on past the sequence of before; the references stay exact as
  // versions come and go.
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\F0", "bytes 1"), nameOp(OP_BACKDEL, fs1_, "\\F2")}, kT0 + 1));
  const std::vector<ObjectRec> f0 = versions("NODE1", fs1_, "\\F0", 1);
  ASSERT_EQ(1u, f0.size());
  EXPECT_EQ(before.back().objid + 101, f0[0].objid);
  verifyCounts(1, 20);
  // Past the two versions kept, the oldest goes, and its data with it.
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\F0", "bytes 3")}, kT0 + 2));
  EXPECT_EQ(2u, versions("NODE1", fs1_, "\\F0").size());
  verifyCounts(1, 19);
  // A version naming data the store does not have keeps nothing.
  TxnOp lost = insert(fs1_, "\\LOST", "");
  lost.obj.dataHash = std::string(64, 'a');
  lost.obj.dataSize = 5;
  EXPECT_EQ(ST_ERROR, commit("NODE1", {insertInRow(fs1_, "\\NEW", "new bytes"), lost}, kT0 + 3));
  EXPECT_TRUE(versions("NODE1", fs1_, "\\NEW").empty());
  EXPECT_TRUE(versions("NODE1", fs1_, "\\LOST").empty());
  verifyCounts(1, 19);
}

// Hashes are kept as their 32 bytes: a store of before, with hashes as hex
// text and ids counted by SQLite, is made again on its first open with
// every version, id, hash, reference and the id counter as they were.
TEST_F(StoreObjTest, AStoreWithHashesAsTextKeepsItsRowsIdsAndCountsAsBytes) {
  setBackupPolicy(kNoLimit, kNoLimit, 30, 60);
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\A.TXT", "shared"), insertInRow(fs1_, "\\B.TXT", "shared"),
                                    insert(fs1_, "\\FILE", "kept as a file"), insert(fs1_, "\\EMPTY", "")},
                          kT0));
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\A.TXT", "second"), nameOp(OP_BACKDEL, fs1_, "\\B.TXT")},
                          kT0 + 1));
  const std::vector<ObjectRec> before = versions("NODE1", fs1_, "\\\x18");
  ASSERT_EQ(5u, before.size());
  verifyCounts(1, 2);
  st_.close();
  const std::string db = dir_ + "/store/bxmserv.db";
  // The id counter past the ids in use, as after a dropped version.
  const int64_t counter = before.back().objid + 7;
  toTextHashLayout(db);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &raw));
    const std::string sql = "UPDATE sqlite_sequence SET seq = " + std::to_string(counter) + " WHERE name = 'objects'";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(raw);
  }
  ASSERT_EQ("text", sqlValue(db, "SELECT typeof(data_hash) FROM objects WHERE data_hash IS NOT NULL LIMIT 1"));
  ASSERT_EQ(ST_OK, st_.open(dir_ + "/store", false));
  EXPECT_EQ("", sqlValue(db, "SELECT 1 FROM sqlite_master WHERE name = 'objects' AND sql LIKE '%AUTOINCREMENT%'"));
  EXPECT_EQ("", sqlValue(db, "SELECT 1 FROM objdata WHERE typeof(digest) <> 'blob' OR length(digest) <> 32"));
  EXPECT_EQ("", sqlValue(db, "SELECT 1 FROM objects WHERE data_digest IS NOT NULL AND (typeof(data_digest) <> 'blob' "
                             "OR length(data_digest) <> 32)"));
  EXPECT_EQ("5", sqlValue(db, "SELECT value FROM meta WHERE key = 'schema'"));
  const std::vector<ObjectRec> after = versions("NODE1", fs1_, "\\\x18");
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].objid, after[i].objid);
    EXPECT_EQ(before[i].ll, after[i].ll);
    EXPECT_EQ(before[i].dataHash, after[i].dataHash);  // the same hex outside
    EXPECT_EQ(before[i].dataSize, after[i].dataSize);
    EXPECT_EQ(before[i].active, after[i].active);
    EXPECT_EQ(before[i].deactivated, after[i].deactivated);
  }
  EXPECT_EQ("2", sqlValue(db, "SELECT refs FROM objdata WHERE digest = X'" + before[0].dataHash + "'"));
  verifyCounts(1, 2);  // references exact, the file still named by its row
  std::string got;
  ASSERT_EQ(ST_OK, st_.readInlineData(before[0].dataHash, &got));
  // Ids go on past the counter of before, one transaction after another.
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\C.TXT", "shared"), insertInRow(fs1_, "\\D.TXT", "d")},
                          kT0 + 2));
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\E.TXT", "e")}, kT0 + 3));
  EXPECT_EQ(counter + 1, versions("NODE1", fs1_, "\\C.TXT")[0].objid);
  EXPECT_EQ(counter + 2, versions("NODE1", fs1_, "\\D.TXT")[0].objid);
  EXPECT_EQ(counter + 3, versions("NODE1", fs1_, "\\E.TXT")[0].objid);
  EXPECT_EQ("3", sqlValue(db, "SELECT refs FROM objdata WHERE digest = X'" + before[0].dataHash + "'"));
  verifyCounts(1, 4);
}

// The store gives object ids itself: an id is never given twice, also when
// the newest versions are gone, and the count goes on across opens.
TEST_F(StoreObjTest, ObjectIdsAreNeverGivenTwice) {
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\A", "a"), insertInRow(fs1_, "\\B", "b")}, kT0));
  const int64_t last = versions("NODE1", fs1_, "\\B")[0].objid;
  TxnOp drop;
  drop.kind = OP_FSDEL;
  drop.fs.fsid = fs1_;
  drop.selector = 12;  // every version of the file space
  ASSERT_EQ(ST_OK, commit("NODE1", {drop}, kT0 + 1));
  ASSERT_TRUE(versions("NODE1", fs1_, "\\\x18").empty());
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\C", "c")}, kT0 + 2));
  EXPECT_EQ(last + 1, versions("NODE1", fs1_, "\\C")[0].objid);
  // A failed transaction gives its ids back with everything else.
  TxnOp lost = insert(fs1_, "\\LOST", "");
  lost.obj.dataHash = std::string(64, 'a');
  EXPECT_EQ(ST_ERROR, commit("NODE1", {insertInRow(fs1_, "\\X", "x"), lost}, kT0 + 3));
  st_.close();
  ASSERT_EQ(ST_OK, st_.open(dir_ + "/store", false));
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\D", "d")}, kT0 + 4));
  EXPECT_EQ(last + 2, versions("NODE1", fs1_, "\\D")[0].objid);
}

// A commit reaches the versions and data rows it changes through indexes:
// its statements step through no table whose size grows with the store.
TEST_F(StoreObjTest, ACommitScansNothingThatGrowsWithTheStore) {
  setBackupPolicy(2, 1, 30, 60);  // counts drop versions at the commit
  int made = 0;
  auto grow = [&](int n) {
    std::vector<TxnOp> ops;
    for (int i = 0; i < n; ++i, ++made)
      ops.push_back(insertInRow(fs1_, "\\G" + std::to_string(made), "grown " + std::to_string(made)));
    ASSERT_EQ(ST_OK, commit("NODE1", std::move(ops), kT0));
  };
  // The same mix each time on names of its own: new versions past the
  // limit, a deletion, data kept once and data as a file.
  auto measured = [&](const std::string& tag) {
    EXPECT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\D" + tag, "deleted " + tag)}, kT0 + 1));
    st_.fullScanSteps();
    EXPECT_EQ(ST_OK, commit("NODE1",
                            {insertInRow(fs1_, "\\N" + tag, "v1 " + tag), insertInRow(fs1_, "\\N" + tag, "v2 " + tag),
                             insertInRow(fs1_, "\\N" + tag, "v3 " + tag), insertInRow(fs1_, "\\S" + tag, "v3 " + tag),
                             nameOp(OP_BACKDEL, fs1_, "\\D" + tag), insert(fs1_, "\\F" + tag, "file " + tag)},
                            kT0 + 2));
    return st_.fullScanSteps();
  };
  grow(50);
  const int64_t small = measured("1");
  grow(500);
  const int64_t large = measured("2");
  EXPECT_EQ(small, large);
  EXPECT_EQ(2u, versions("NODE1", fs1_, "\\N2").size());
}

// What a look found: no fault when want < 0, else one with that value.
void expectFault(const std::vector<FaultRecord>& got, int want, int step) {
  if (want < 0) {
    EXPECT_TRUE(got.empty()) << "step " << step;
  } else {
    ASSERT_EQ(1u, got.size()) << "step " << step;
    EXPECT_EQ(want, got[0].value) << "step " << step;
  }
}

// The faults are kept in memory, read again when any connection committed:
// a change by another connection (an administration command, or plain SQL)
// shows at this connection's very next look, with this one's own commits
// in between.
TEST_F(StoreObjTest, FaultsChangedByAnotherConnectionShowAtTheNextLook) {
  constexpr uint32_t kVerb = 0x4D;
  Store admin;
  ASSERT_EQ(ST_OK, admin.open(dir_ + "/store", false));
  EXPECT_TRUE(st_.takeFaults(kVerb).empty());
  const std::string db = dir_ + "/store/bxmserv.db";
  auto rawSql = [&](const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &raw));
    sqlite3_busy_timeout(raw, 5000);
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  };
  struct Step {
    std::function<void()> change;
    int wantValue;  // -1: no fault
  };
  const Step steps[] = {
      {[&] {
         FaultRecord f;
         f.verb = kVerb;
         f.kind = FAULT_RESULT;
         f.value = 7;
         ASSERT_EQ(ST_OK, admin.setFault(f));
       },
       7},
      {[&] { rawSql("UPDATE faults SET value = 9 WHERE verb = " + std::to_string(kVerb)); }, 9},
      {[&] { ASSERT_EQ(ST_OK, admin.clearFaults(kVerb, false)); }, -1},
      {[&] { rawSql("INSERT INTO faults(verb, kind, value) VALUES(" + std::to_string(kVerb) + ", 1, 11)"); }, 11},
      {[&] { rawSql("DELETE FROM faults"); }, -1},
  };
  int n = 0;
  for (const Step& step : steps) {
    // This connection's own commits and looks before the change.
    ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\L" + std::to_string(n), "look " + std::to_string(n))},
                            kT0));
    st_.takeFaults(kVerb);
    st_.takeFaults(kVerb);  // nothing committed since the last look
    step.change();
    expectFault(st_.takeFaults(kVerb), step.wantValue, n);
    ++n;
  }
  admin.close();
}

// Faults an administration command sets from its own process, between
// looks of a store whose log the checkpointer restarts, show at the next look.
TEST_F(StoreObjTest, FaultsSetByAnotherProcessShowAtTheNextLook) {
  constexpr uint32_t kEndTxn = 19, kIdentify = 29;
  ASSERT_EQ(ST_OK, st_.startCheckpointer());
  orva::test::BxmServ admin;  // only its administration command, over this test's store
  struct Step {
    std::vector<std::string> command;
    bool restartLog;  // the log begins again from its start before the change
    int wantValue;    // -1: no fault
  };
  const Step steps[] = {
      {{"fault", "set", "--verb", "EndTxn", "--result", "5"}, false, 5},
      {{"fault", "set", "--verb", "EndTxn", "--result", "6"}, true, 6},
      {{"fault", "clear", "--verb", "EndTxn"}, true, -1},
      {{"fault", "set", "--verb", "EndTxn", "--result", "8", "--times", "1"}, false, 8},
  };
  int n = 0;
  for (const Step& step : steps) {
    ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\P" + std::to_string(n), "look " + std::to_string(n))},
                            kT0));
    if (step.restartLog) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/store/bxmserv.db").c_str(), &raw));
      sqlite3_busy_timeout(raw, 5000);
      EXPECT_EQ(SQLITE_OK, sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr));
      sqlite3_close(raw);
    }
    st_.takeFaults(kIdentify);
    st_.takeFaults(kIdentify);  // nothing committed since the last look
    ASSERT_EQ(0, admin.adminAt(dir_ + "/store", step.command)) << "step " << n;
    expectFault(st_.takeFaults(kEndTxn), step.wantValue, n);
    ++n;
  }
  // The counted use went to the table: nothing is left for the next look.
  EXPECT_TRUE(st_.takeFaults(kEndTxn).empty());
}

// The check counts each hash's versions against its reference count: a
// count off either way, and a row no version names, are reported.
TEST_F(StoreObjTest, TheDataCheckComparesReferencesWithTheVersionsNamingEachHash) {
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\A.TXT", "two"), insertInRow(fs1_, "\\B.TXT", "two"),
                                    insertInRow(fs1_, "\\C.TXT", "one")},
                          kT0));
  const std::string two = versions("NODE1", fs1_, "\\A.TXT")[0].dataHash;
  const std::string one = versions("NODE1", fs1_, "\\C.TXT")[0].dataHash;
  verifyCounts(0, 2);
  st_.close();
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/store/bxmserv.db").c_str(), &raw));
  const std::string sql = "UPDATE objdata SET refs = 5 WHERE digest = X'" + two +
                          "'; UPDATE objects SET data_digest = X'" + two + "' WHERE data_digest = X'" + one + "';";
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr));
  sqlite3_close(raw);
  ASSERT_EQ(ST_OK, st_.open(dir_ + "/store", false));
  std::vector<std::string> problems;
  ASSERT_EQ(ST_OK, st_.verifyData(&problems));
  std::sort(problems.begin(), problems.end());
  ASSERT_EQ(2u, problems.size());
  EXPECT_EQ("data " + one + " counts 1 references, 0 versions name it", problems[two < one ? 1 : 0]);
  EXPECT_EQ("data " + two + " counts 5 references, 3 versions name it", problems[two < one ? 0 : 1]);
}

// A version naming data the store does not have is reported.
TEST_F(StoreObjTest, TheDataCheckFindsVersionsNamingDataTheStoreLacks) {
  ASSERT_EQ(ST_OK, commit("NODE1", {insertInRow(fs1_, "\\A.TXT", "a"), insertInRow(fs1_, "\\B.TXT", "b")}, kT0));
  verifyCounts(0, 2);
  st_.close();
  const std::string lost(64, 'c');
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/store/bxmserv.db").c_str(), &raw));
  const std::string sql = "UPDATE objects SET data_digest = X'" + lost + "' WHERE ll_key = CAST('\\B.TXT' AS BLOB)";
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr));
  ASSERT_EQ(1, sqlite3_changes(raw));
  sqlite3_close(raw);
  ASSERT_EQ(ST_OK, st_.open(dir_ + "/store", false));
  std::vector<std::string> problems;
  ASSERT_EQ(ST_OK, st_.verifyData(&problems));
  EXPECT_NE(std::find(problems.begin(), problems.end(), "versions name data " + lost + " the store does not have"),
            problems.end());
}

// The server's checkpoints copy the log back into the database beside the
// commits, and the log starts over: a store that takes data all the time
// keeps a log of about the checkpoint's size, not one that grows with all
// it ever took.
TEST_F(StoreObjTest, TheCheckpointerKeepsTheLogFromGrowingWithTheData) {
  ASSERT_EQ(ST_OK, st_.startCheckpointer());
  const std::string wal = dir_ + "/store/bxmserv.db-wal";
  constexpr int kTxns = 40, kPerTxn = 64;  // 40 MiB of rows, the log checkpointed each ~16 MiB
  std::string bytes(kInlineDataMax, 0);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int t = 0; t < kTxns; ++t) {
    std::vector<TxnOp> ops;
    for (int i = 0; i < kPerTxn; ++i) {
      for (size_t k = 0; k < bytes.size(); k += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&bytes[k], &x, 8);
      }
      ops.push_back(insertInRow(fs1_, "\\F" + std::to_string(t * kPerTxn + i), bytes));
    }
    ASSERT_EQ(ST_OK, commit("NODE1", std::move(ops), kT0 + t));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // as a client's next transaction takes a while
  }
  const auto size = std::filesystem::file_size(wal);
  EXPECT_LT(size, 28u << 20) << "the log holds " << size << " bytes after " << (kTxns * kPerTxn * kInlineDataMax >> 20)
                             << " MiB were stored";
  verifyCounts(0, kTxns * kPerTxn);
}

// A commit that meets the write lock of another connection (the
// checkpointer's short step, an administration command) goes on soon after
// the lock is given back, not after a sleep that grew while it waited.
TEST_F(StoreObjTest, ACommitGoesOnSoonAfterAnotherConnectionsLockIsGivenBack) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/store/bxmserv.db").c_str(), &raw));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  using Clock = std::chrono::steady_clock;
  std::atomic<int64_t> releasedNs{0};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(35));
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    releasedNs = Clock::now().time_since_epoch().count();
  });
  const int rc = commit("NODE1", {insertInRow(fs1_, "\\A.TXT", "after the lock")}, kT0);
  const int64_t doneNs = Clock::now().time_since_epoch().count();
  holder.join();
  sqlite3_close(raw);
  ASSERT_EQ(ST_OK, rc);
  // SQLite's own time-out would try again 53 ms after the lock was met.
  EXPECT_LT(doneNs - releasedNs.load(), 8'000'000) << "the commit went on " << (doneNs - releasedNs) / 1000
                                                   << " us after the lock was given back";
  EXPECT_EQ(1u, versions("NODE1", fs1_, "\\A.TXT").size());
}

// A session's verbs are kept a run to a row; rows of before (one verb
// each) still read, in the order they were written.
TEST_F(StoreObjTest, TheVerbLogKeepsRunsAndReadsRowsOfBefore) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir_ + "/store/bxmserv.db").c_str(), &raw));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw,
                                    "INSERT INTO verb_log(session, node, dir, code, size) VALUES(7, 'OLD', '<', 29, 4);"
                                    "INSERT INTO verb_log(session, node, dir, code, size) VALUES(7, 'OLD', '>', 30, 80);",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(raw);
  const std::vector<VerbLogRec> rows = {
      {8, "NODE1", '<', 29, 4},         {8, "NODE1", '>', 0x10005u, 0xFFFFFFFFu}, {9, "NODE2", '<', 0xA5, 0},
      {8, "NODE1", '<', 0x01020304u, 0x0A0B0C0Du}, {8, "NODE2", '>', 19, 6}};
  ASSERT_EQ(ST_OK, st_.appendVerbLog(rows));
  ASSERT_EQ(ST_OK, st_.appendVerbLog({{9, "NODE2", '>', 30, 1}}));
  auto text = [](const std::vector<VerbLogRec>& v) {
    std::string s;
    for (const VerbLogRec& r : v)
      s += std::to_string(r.session) + " " + r.node + " " + r.dir + " " + std::to_string(r.code) + " " +
           std::to_string(r.size) + "\n";
    return s;
  };
  EXPECT_EQ("7 OLD < 29 4\n7 OLD > 30 80\n8 NODE1 < 29 4\n8 NODE1 > 65541 4294967295\n9 NODE2 < 165 0\n"
            "8 NODE1 < 16909060 168496141\n8 NODE2 > 19 6\n9 NODE2 > 30 1\n",
            text(st_.listVerbLog(0, "")));
  EXPECT_EQ("9 NODE2 < 165 0\n9 NODE2 > 30 1\n", text(st_.listVerbLog(9, "")));
  EXPECT_EQ("9 NODE2 < 165 0\n8 NODE2 > 19 6\n9 NODE2 > 30 1\n", text(st_.listVerbLog(0, "NODE2")));
  EXPECT_EQ("7 OLD < 29 4\n7 OLD > 30 80\n", text(st_.listVerbLog(7, "OLD")));
  ASSERT_EQ(ST_OK, st_.verbLogClear());
  EXPECT_TRUE(st_.listVerbLog(0, "").empty());
}

TEST_F(StoreObjTest, ScheduleWindows) {
  ScheduleRec s;
  s.domain = "STANDARD";
  s.name = "NIGHTLY";
  s.action = 0;
  s.start = kT0;
  s.durationMin = 60;
  s.periodMin = 1440;
  ASSERT_EQ(ST_OK, st_.defineSchedule(s));
  ASSERT_EQ(ST_OK, st_.associateSchedule("STANDARD", "NIGHTLY", "NODE1"));
  ScheduleRec got;
  int64_t ws = 0;
  struct Case {
    int64_t now, window;
  } cases[] = {{kT0 - 100, kT0}, {kT0 + 30 * 60, kT0}, {kT0 + 61 * 60, kT0 + kDay}, {kT0 + 5 * kDay + 1, kT0 + 5 * kDay}};
  for (const Case& c : cases) {
    ASSERT_EQ(ST_OK, st_.nextWindow("NODE1", c.now, &got, &ws));
    EXPECT_EQ(c.window, ws) << c.now - kT0;
  }
  // A window with its result is done: the next one is pending.
  ASSERT_EQ(ST_OK, st_.noteScheduleResult("NODE1", "NIGHTLY", kT0, 0, kT0 + 10));
  ASSERT_EQ(ST_OK, st_.nextWindow("NODE1", kT0 + 20, &got, &ws));
  EXPECT_EQ(kT0 + kDay, ws);
  EXPECT_EQ(ST_NOT_FOUND, st_.nextWindow("NODE2", kT0, &got, &ws));
}

}  // namespace

// Large writes are hashed on a second thread, small ones on the writer's:
// the spans must still be hashed in order, whatever their mix, and a writer
// dropped in the middle of one must not hash into a freed state.
TEST(DataWriterTest, HashAndFileOfMixedWrites) {
  char tmpl[] = "/tmp/bxmserv-datawriter-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  std::string bytes(3u << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = (char)x;
  }
  const size_t cuts[][4] = {{1u << 20, 5, 1u << 20, 300 * 1024}, {7, 256 * 1024, 256 * 1024 - 1, 1u << 21},
                            {3u << 20, 0, 0, 0}, {4096, 4096, 4096, 4096}};
  Sha256 whole;
  whole.update(bytes.data(), bytes.size());
  const std::string want = whole.hex();
  for (const auto& cut : cuts) {
    DataWriter w;
    std::string why, hash;
    uint64_t size = 0;
    ASSERT_EQ(0, w.open(dir, &why)) << why;
    size_t at = 0;
    for (size_t n : cut) {
      ASSERT_EQ(0, w.write(bytes.data() + at, n, &why)) << why;
      at += n;
    }
    ASSERT_EQ(0, w.write(bytes.data() + at, bytes.size() - at, &why)) << why;
    ASSERT_EQ(0, w.finish(&hash, &size, &why)) << why;
    EXPECT_EQ(want, hash) << cut[0] << " " << cut[1];
    EXPECT_EQ(bytes.size(), size);
    std::string path = w.release(), fileHash;
    uint64_t fileSize = 0;
    ASSERT_EQ(0, dataHashFile(path, &fileHash, &fileSize));
    EXPECT_EQ(want, fileHash);
    EXPECT_EQ(bytes.size(), fileSize);
    std::remove(path.c_str());
  }
  // Up to kInlineDataMax bytes no file is made; one byte more and the
  // stream goes on in a temporary file holding all of it.
  for (size_t size : {kInlineDataMax, kInlineDataMax + 1}) {
    DataWriter w;
    std::string why, hash;
    uint64_t n = 0;
    ASSERT_EQ(0, w.open(dir, &why)) << why;
    ASSERT_EQ(0, w.write(bytes.data(), 100, &why)) << why;
    ASSERT_EQ(0, w.write(bytes.data() + 100, size - 100, &why)) << why;
    ASSERT_EQ(0, w.finish(&hash, &n, &why)) << why;
    Sha256 part;
    part.update(bytes.data(), size);
    EXPECT_EQ(part.hex(), hash);
    EXPECT_EQ(size, n);
    const bool inMemory = size <= kInlineDataMax;
    EXPECT_EQ(inMemory, w.inMemory()) << size;
    EXPECT_EQ(inMemory, !std::filesystem::exists(dataTempDir(dir)) || std::filesystem::is_empty(dataTempDir(dir)));
    if (inMemory) EXPECT_EQ(bytes.substr(0, size), w.takeBytes());
    else {
      std::string path = w.release(), fileHash;
      uint64_t fileSize = 0;
      ASSERT_EQ(0, dataHashFile(path, &fileHash, &fileSize));
      EXPECT_EQ(hash, fileHash);
      std::remove(path.c_str());
    }
  }
  {
    DataWriter w;
    std::string why;
    ASSERT_EQ(0, w.open(dir, &why));
    ASSERT_EQ(0, w.write(bytes.data(), 2u << 20, &why));
  }  // discarded while its last span may still be hashed
  std::filesystem::remove_all(dir);
}

// Versions of a class the active set no longer has keep every version and
// go by the set's grace days (30 for backups, 365 for archive copies).
TEST_F(StoreObjTest, AClassGoneFromTheActiveSetKeepsItsVersionsForTheGraceDays) {
  ASSERT_EQ(ST_OK, st_.defineClass("STANDARD", "STANDARD", "SECOND", "", false));
  CopyGroupRec b;
  b.copyKind = COPY_BACKUP;
  b.verExists = 2;
  b.retExtra = 5;
  ASSERT_EQ(ST_OK, st_.defineCopyGroup("STANDARD", "STANDARD", "SECOND", b));
  CopyGroupRec a;
  a.copyKind = COPY_ARCHIVE;
  a.retVer = 5;
  ASSERT_EQ(ST_OK, st_.defineCopyGroup("STANDARD", "STANDARD", "SECOND", a));
  std::string why;
  ASSERT_EQ(ST_OK, st_.activatePolicySet("STANDARD", "STANDARD", kT0, &why)) << why;
  PolicySetRec p;
  ASSERT_EQ(ST_OK, st_.nodePolicy("NODE1", &p));
  const MgmtClassRec* second = p.findName("SECOND");
  ASSERT_NE(nullptr, second);
  auto withSecond = [&](TxnOp op) {
    op.obj.mgmtClass = second->id;
    op.obj.copyGroup = op.obj.copyKind == COPY_BACKUP ? second->backup.id : second->archive.id;
    return op;
  };
  for (int day = 0; day < 2; ++day)
    ASSERT_EQ(ST_OK, commit("NODE1", {withSecond(insert(fs1_, "\\G.TXT", "g" + std::to_string(day)))}, kT0 + day * kDay));
  ASSERT_EQ(ST_OK, commit("NODE1", {withSecond(insert(fs1_, "\\ARC.TXT", "arc", COPY_ARCHIVE))}, kT0 + kDay));
  // A set of the domain without SECOND becomes the active one.
  ASSERT_EQ(ST_OK, st_.definePolicySet("STANDARD", "NARROW", ""));
  ASSERT_EQ(ST_OK, st_.defineClass("STANDARD", "NARROW", "STANDARD", "", true));
  ASSERT_EQ(ST_OK, st_.activatePolicySet("STANDARD", "NARROW", kT0 + kDay, &why)) << why;
  // Another insert of the name keeps every version: none is dropped by a
  // count the set no longer has.
  uint8_t reason = 0;
  EXPECT_EQ(ST_INVALID, commit("NODE1", {withSecond(insert(fs1_, "\\G.TXT", "g2"))}, kT0 + 2 * kDay, &reason));
  EXPECT_EQ(TXR_POLICY, reason);
  auto inactive = versions("NODE1", fs1_, "\\G.TXT", 2);
  ASSERT_EQ(1u, inactive.size());
  EXPECT_EQ(kT0 + kDay + 30 * kDay, inactive[0].expires);
  Store::ObjQuery q;
  q.node = "NODE1";
  q.copyKind = COPY_ARCHIVE;
  q.hl = q.ll = "\x18";
  q.selector = 3;
  std::vector<ObjectRec> arch;
  ASSERT_EQ(ST_OK, st_.queryObjects(q, kT0, &arch));
  ASSERT_EQ(1u, arch.size());
  EXPECT_EQ(kT0 + kDay + 365 * kDay, arch[0].expires);
  // Expiry: not at the class's own 5 days, at the grace days.
  int gone = 0, files = 0;
  ASSERT_EQ(ST_OK, st_.expire(kT0 + 20 * kDay, &gone, &files));
  EXPECT_EQ(0, gone);
  ASSERT_EQ(ST_OK, st_.expire(kT0 + 32 * kDay, &gone, &files));
  EXPECT_EQ(1, gone);
  EXPECT_EQ(1u, versions("NODE1", fs1_, "\\G.TXT").size());
  EXPECT_EQ(1u, versions("NODE1", fs1_, "\\G.TXT", 1).size());
  ASSERT_EQ(ST_OK, st_.expire(kT0 + 367 * kDay, &gone, &files));
  EXPECT_EQ(1, gone);  // the archive copy
  EXPECT_EQ(1u, versions("NODE1", fs1_, "\\G.TXT").size());  // an active version never expires
}
