// The test server's state: one SQLite database in the store directory, and
// the directory for object data beside it (see README.md).
//
// A Store is one connection; its operations are serialised by an internal
// mutex, so the session threads of one server share it.  Other processes
// (the administration commands) open their own; WAL mode and a busy time-out
// let them work while the server runs.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>
#include "objrec.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bxms {

// Store results: 0 done, or one of these.
enum : int {
  ST_OK = 0,
  ST_ERROR = 1,      // SQLite or file-system failure (message in lastError)
  ST_NOT_FOUND = 2,  // no such node / fault
  ST_EXISTS = 3,     // the node is registered already
  ST_INVALID = 4,    // a value outside its range
};

// Whether a window starting at `when` lies on a day of the schedule's day code.
bool dayMatches(int code, int64_t when);

// The node names the client sends are upper-cased; the store keeps them so.
std::string storeNodeName(const std::string& name);

struct NodeRecord {
  std::string name;
  unsigned char key[8] = {};  // DES key of the handshake, derived from the password
  int keyCodePage = 21;       // code-page type the key was derived under
  std::string contact;
  std::string domain;         // policy domain
  int64_t registered = 0;     // unix seconds
  int64_t passwordSet = 0;
  int64_t passwordExpires = 0;  // 0 never
  bool locked = false;
  int failedSignOns = 0;
  int64_t lastAccess = 0;     // 0 never signed on
  int maxMountPoints = 0;     // sessions of the node that may store data at once; 0 no limit
  bool archiveDelete = true;  // the node may delete its archive copies (SignOnResp byte 12)
  bool fsDelete = true;       // the node may delete its file spaces
  bool expiredAt(int64_t now) const { return passwordExpires != 0 && passwordExpires <= now; }
};

struct SessionRecord {
  int64_t id = 0;
  int64_t serverPid = 0;
  std::string peer;
  std::string node;
  int clientType = 0;
  std::string state;
  int64_t started = 0;
  std::string lastVerb;
  int64_t lastActive = 0;
};

// Fault kinds.
// FAULT_MOUNT: a restore asks for a media mount before its value-th object.
// FAULT_CUT: a restore stream is cut (the connection closed) after `object`
// objects or `bytes` data bytes.  FAULT_STATUS: the restore's `object`-th
// object ends with EndObjData status value and no data.
enum FaultKind : int { FAULT_RESULT = 1, FAULT_DROP = 2, FAULT_DELAY = 3, FAULT_MOUNT = 4, FAULT_CUT = 5,
                       FAULT_STATUS = 6 };
struct FaultRecord {
  uint32_t verb = 0;
  int kind = 0;
  int value = 0;    // result byte, or delay in ms
  int value2 = -1;  // second result byte (AuthResultEx), -1 = same as value
  int remaining = 0;  // uses left; 0 = every time
  int skip = 0;       // arrivals of the verb that pass before the fault applies (--after N: N-1)
  int object = 0;     // restores: the object the fault is about (1 the first)
  int64_t bytes = 0;  // FAULT_CUT: data bytes after which the stream is cut
};

// A backup set of a node: its name (upper case), description, the file
// spaces it holds (one text), retention in days (10000: no limit) and when
// it was made.
// An access rule of a node: the node (and user) it lets restore or
// retrieve the copies (type 11 backup, 10 archive) below a path; texts as
// the client sent them (the wire's wildcard bytes, the server's code page).
struct AccessRuleRec {
  int64_t id = 0;
  std::string node;
  int type = 0;
  std::string grantee, user;
  int64_t fsid = 0;
  std::string hl, ll;
};

struct ObjectSetRec {
  std::string node, name, description, fsList;
  int64_t retention = 30;
  int64_t created = 0;
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating when missing) the store directory, its data directory
  // and the database; the database file is made owner-only.  create = false
  // refuses a directory without a database.
  int open(const std::string& dir, bool create = true);
  void close();
  // The server's store: the write-ahead log is copied back into the
  // database by a thread of its own, not by the commit that fills it.
  int startCheckpointer();
  const std::string& dir() const { return dir_; }
  std::string dataDir() const { return dir_ + "/data"; }
  std::string lastError() const;
  // Changes whenever the settings or faults were changed, by this
  // connection or by another one (an administration command): a cache of
  // either is still good while this stays the same.
  int64_t version();

  // ---- settings (text values; defaults apply for names never set) ----
  int setSetting(const std::string& name, const std::string& value);
  // The stored value, or def when it was never set.
  std::string getSetting(const std::string& name, const std::string& def);
  std::vector<std::pair<std::string, std::string>> listSettings();

  // ---- nodes ----
  int addNode(const NodeRecord& node);
  int getNode(const std::string& name, NodeRecord* out);
  int removeNode(const std::string& name);
  std::vector<NodeRecord> listNodes();
  int setNodeKey(const std::string& name, const unsigned char key[8], int codePage, int64_t now,
                 int64_t expires);
  int setNodeLocked(const std::string& name, bool locked);  // unlocking clears the failure count
  int setNodeExpires(const std::string& name, int64_t expires);
  // A successful sign-on: failure count back to 0, last access now.
  int noteSignOnSuccess(const std::string& name, int64_t now);
  // A failed authentication: the count grows; at lockAfter (> 0) the node is
  // locked.  *count and *locked tell the outcome.
  int noteSignOnFailure(const std::string& name, int lockAfter, int* count, bool* locked);
  // Per-node limits and permissions.
  int setNodeMountPoints(const std::string& name, int maxMountPoints);
  int setNodePermission(const std::string& name, bool archiveDelete, bool fsDelete);

  // ---- sessions in progress ----
  int64_t sessionBegin(int64_t serverPid, const std::string& peer, int64_t now);
  int sessionUpdate(int64_t id, const std::string& node, int clientType, const std::string& state);
  int sessionTouch(int64_t id, const std::string& lastVerb, int64_t now);
  int sessionEnd(int64_t id);
  int sessionsClear();  // a starting server drops what an earlier one left
  int sessionsClearPid(int64_t serverPid);
  std::vector<SessionRecord> listSessions();
  // A session's verbs, appended in one SQLite transaction.
  int appendVerbLog(const std::vector<VerbLogRec>& rows);
  std::vector<VerbLogRec> listVerbLog(int64_t session, const std::string& node);  // 0 / empty: all
  int verbLogClear();
  // The most sessions of each node signed on at once (kept across servers).
  std::vector<std::pair<std::string, int>> listSessionPeaks();
  // Mount points: a session that stores data takes one of its node's for
  // the transaction; false when the node's limit is reached.
  bool mountPointTake(const std::string& node, int limit);
  void mountPointGive(const std::string& node);

  // ---- faults ----
  int setFault(const FaultRecord& fault);
  int clearFaults(uint32_t verb, bool all);
  std::vector<FaultRecord> listFaults();
  // The faults for a verb, from memory (read again when the store changed);
  // uses are counted down (a fault with one use left is removed as it is
  // taken).
  std::vector<FaultRecord> takeFaults(uint32_t verb);


  // ======== the object layer ========
  // Every operation that names a node acts on that node's rows only.

  // ---- file spaces ----
  std::vector<FileSpaceRec> listFileSpaces(const std::string& node);  // empty node: all
  int getFileSpace(const std::string& node, int64_t fsid, FileSpaceRec* out);
  int findFileSpace(const std::string& node, const std::string& name, FileSpaceRec* out);
  // Removes a file space with what it holds (administration).
  int deleteFileSpace(const std::string& node, int64_t fsid);

  // Access rules: ST_OK (the new id in rule->id), ST_EXISTS for a rule the
  // node has; deleting an id that is not the node's gives ST_NOT_FOUND.
  int addAccessRule(AccessRuleRec* rule);
  int deleteAccessRule(const std::string& node, int64_t id);
  std::vector<AccessRuleRec> listAccessRules(const std::string& node);

  // Backup sets: ST_OK, ST_EXISTS for a name the node has, ST_NOT_FOUND
  // for an unknown node.
  int defineObjectSet(const ObjectSetRec& set);
  std::vector<ObjectSetRec> listObjectSets(const std::string& node);  // "" every node

  // ---- transactions ----
  // Applies the staged operations of one transaction in one SQLite
  // transaction: data files are put in place first, the rows follow, the
  // version counts of the node's policy apply, and files that no row names
  // any more are removed after the commit.  ST_OK, or ST_INVALID with
  // *reason (nothing is kept), or ST_ERROR.  Staged data files are consumed
  // either way.  objectInserts: the session's restores announce versions
  // with ObjectInsNorm, whose room a version must fit too (answerCarries).
  int applyTxn(const std::string& node, std::vector<TxnOp>& ops, int64_t now, uint8_t* reason,
               std::string* why, bool objectInserts = false);

  // ---- objects ----
  struct ObjQuery {
    std::string node;
    int64_t fsid = 0;          // 0 any file space of the node
    int copyKind = COPY_BACKUP;
    uint8_t objType = 255;     // 255 and 5 any
    std::string hl, ll, owner; // patterns (0x18, 0x19), upper-cased; empty owner any
    bool restoreNames = false; // hl matched with the delimiter after it, ll without its leading one
    uint32_t mgmtClass = 0, copyGroup = 0;  // 0 any
    uint8_t selector = 1;      // 1 active, 2 inactive, 0xFF at pitDate (when set), else both
    int64_t pitDate = 0;
    int64_t insLo = 0, insHi = 0, expLo = 0, expHi = 0;  // archive date ranges, 0 open
    bool descGiven = false;
    std::string description;   // pattern
    size_t limit = 0;          // 0 all
  };
  int queryObjects(const ObjQuery& q, int64_t now, std::vector<ObjectRec>* out);
  // The active backup versions of a file space of the node (objType 255
  // or 5: any), as queryObjects gives them, handed to fn one at a time,
  // read `chunk` rows at a time: a whole file space's inventory is never
  // held at once.  The store stays locked until the last (the answer is one
  // moment's); records are reused between chunks; fn's false stops the rows.
  int eachActiveBackup(const std::string& node, int64_t fsid, uint8_t objType,
                       const std::function<bool(const ObjectRec&)>& fn, size_t chunk = 4096);
  // One version of the node's (ST_NOT_FOUND for an unknown id or another node's).
  int getObject(const std::string& node, int64_t objid, int64_t now, ObjectRec* out);
  std::vector<ObjectRec> listObjects(const std::string& node, int64_t fsid, int64_t now);
  // Ends the versions whose days are over; counts what went.
  int expire(int64_t now, int* versionsGone, int* filesGone);
  // The data check: every file against its name and size, every row
  // against the files and references.  Problems as lines.
  // *files and *inRows: the data kept as files and in rows.
  int verifyData(std::vector<std::string>* problems, int* files = nullptr, int* inRows = nullptr);
  // Start-up: temporary files, files no row names and rows of no reference
  // are removed.  The counts removed.
  int cleanData(int* temps, int* orphans);
  // The stream of a small object kept in its data row: ST_OK with the
  // bytes, ST_NOT_FOUND when that data is a file (or unknown).
  int readInlineData(const std::string& hash, std::string* out);

  // ---- policy ----
  // The domain's active set (ST_NOT_FOUND when it has none).
  int activePolicy(const std::string& domain, PolicySetRec* out);
  int nodePolicy(const std::string& node, PolicySetRec* out);
  int getPolicySet(const std::string& domain, const std::string& set, PolicySetRec* out);
  std::vector<std::string> listDomains();
  std::vector<std::string> listPolicySets(const std::string& domain);
  int defineDomain(const std::string& domain, const std::string& description);
  int definePolicySet(const std::string& domain, const std::string& set, const std::string& description);
  int defineClass(const std::string& domain, const std::string& set, const std::string& cls,
                  const std::string& description, bool makeDefault);
  int defineCopyGroup(const std::string& domain, const std::string& set, const std::string& cls,
                      const CopyGroupRec& cg);
  // Copies the set to the domain's active set; ST_INVALID without a default class.
  int activatePolicySet(const std::string& domain, const std::string& set, int64_t now, std::string* why);
  int setNodeDomain(const std::string& node, const std::string& domain);

  // ---- option sets ----
  std::vector<NodeOptionRec> listNodeOptions(const std::string& node);
  // additive: kept beside earlier values of the same option, else it replaces them.
  int setNodeOption(const std::string& node, uint16_t id, const std::string& value, bool force, bool additive);
  int removeNodeOption(const std::string& node, uint16_t id);  // ST_NOT_FOUND when none

  // ---- schedules ----
  int defineSchedule(const ScheduleRec& s);
  int associateSchedule(const std::string& domain, const std::string& name, const std::string& node);
  std::vector<ScheduleRec> listSchedules(const std::string& domain);  // empty: all
  std::vector<ScheduleRec> nodeSchedules(const std::string& node);
  int noteScheduleStart(const std::string& node, const std::string& schedule, int64_t windowStart, int64_t now);
  int noteScheduleResult(const std::string& node, const std::string& schedule, int64_t windowStart, int result,
                         int64_t now);
  std::vector<ScheduleEventRec> listScheduleEvents(const std::string& node);  // empty: all
  // The node's next window at now: ST_NOT_FOUND when none.
  int nextWindow(const std::string& node, int64_t now, ScheduleRec* sched, int64_t* windowStart);
  // Prompted mode: where the node listens, and the windows it was prompted for.
  int setSchedContact(const SchedContactRec& c);
  int getSchedContact(const std::string& node, SchedContactRec* out);
  std::vector<SchedContactRec> listSchedContacts();
  // true the first time for a node's window (it is noted), false after.
  bool notePrompt(const std::string& node, const std::string& schedule, int64_t windowStart, int64_t now);

  // ---- events ----
  int addEvent(const EventRec& e);
  std::vector<EventRec> listEvents(const std::string& node);  // empty: all

  // ---- restartable restores ----
  int64_t restoreBegin(const RestoreRec& r);
  int restoreProgress(int64_t id, int64_t done);
  int restoreDetach(int64_t id);  // broken off: restartable
  int restoreEnd(int64_t id);     // completed or cancelled
  // The node's restores that no live session runs.
  std::vector<RestoreRec> listRestores(const std::string& node);
  int getRestore(const std::string& node, int64_t id, RestoreRec* out);
  int attachRestore(int64_t id, int64_t session);
  int restoresDetachAll();  // start-up

  // Rows this connection's statements stepped through in full table scans
  // since the last call (for tests of the plans).
  int64_t fullScanSteps();

  // Which file spaces sessions work on right now (FSDel gives 20 for them).
  void fsBusy(int64_t fsid, int delta);
  bool fsIsBusy(int64_t fsid);
 private:
  int exec(const char* sql);
  int migrate();
  int rebuildObjects();
  int seedPolicy();
  int rekeyNames();
  int64_t nextId();
  // Rows of no reference go; the hashes of those kept as files are added
  // to *unlinkLater; *dropped counts all.
  int gcData(std::vector<std::string>* unlinkLater, int* dropped = nullptr);
  void unlinkData(const std::vector<std::string>& hashes);
  int lockData();
  void unlockData();
  int loadPolicy(const std::string& domain, const std::string& set, PolicySetRec* out);
  // digest: the insert's data hash as bytes (nullptr: none).
  int applyOne(const std::string& node, TxnOp& op, const unsigned char* digest, int64_t now, const PolicySetRec& pol, uint8_t* reason,
               std::string* why, std::vector<std::pair<int64_t, std::string>>* touched);
  int enforceCounts(int64_t fsid, const std::string& hlKey, const std::string& llKey, int objType,
                    const PolicySetRec& pol);
  int64_t expiresOf(const ObjectRec& o, const PolicySetRec* pol, bool lastInactive);
  bool isBase(int64_t objid);
  int fail(const char* what);
  // The statement for a text, prepared on first use and kept until close.
  sqlite3_stmt* prepared(const std::string& sql);
  // The statements every insert runs, found by their place here rather
  // than by their text; sql is the text for the first use.
  enum HotStmt : int { HS_DATA_IN_ROW, HS_DATA_FILE, HS_DATA_REF, HS_DEACTIVATE, HS_INSERT, HS_COUNT };
  sqlite3_stmt* hot(HotStmt which, const char* sql) {
    if (!hot_[which]) hot_[which] = prepared(sql);
    return hot_[which];
  }
  sqlite3_stmt* hot_[HS_COUNT] = {};
  void dropStatements();
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_;
  int64_t ownWrites_ = 0;
  std::vector<FaultRecord> faults_;
  bool faultsLoaded_ = false;
  int64_t faultsVersion_ = 0;
  // Both copies of the log index's header as last seen: every commit of
  // any connection changes them, and reading them takes no lock.
  bool logHeaderSame();
  uint32_t logHeader_[24] = {};
  bool logHeaderSeen_ = false;
  // Other connections' count of commits when the header was last seen.
  int64_t others_ = 0;
  bool othersKept_ = false;
  std::string dir_;
  std::string err_;
  std::recursive_mutex mu_;
  int dataLockFd_ = -1;
  std::map<int64_t, int> busyFs_;
  std::map<std::string, int> mountPoints_;
  // Within one applyTxn: the length of a file space's name, -1 for one
  // that is not the node's; and applyTxn's objectInserts.
  std::map<int64_t, int64_t> ownFsCache_;
  bool objectInserts_ = false;
  // The last object id given, within one applyTxn (-1: not read yet);
  // objSeqRead_ the value read from the counter.
  int64_t objSeq_ = -1, objSeqRead_ = -1;
  int64_t nextObjId();
  // The checkpointer: its own connection and thread.
  static int onWal(void* self, sqlite3* db, const char* name, int pages);
  static int onBusy(void* mostUs, int tries);
  void checkpointLoop();
  void stopCheckpointer();
  sqlite3* ckptDb_ = nullptr;
  std::thread ckptThread_;
  std::mutex ckptMu_;
  std::condition_variable ckptCv_;
  bool ckptStop_ = false;
  int walPages_ = 0;  // frames in the log after the last commit
};

}  // namespace bxms
