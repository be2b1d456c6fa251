// The test server's state: one SQLite database in the store directory, and
// the directory for object data beside it (see README.md).
//
// A Store is one connection; its operations are serialised by an internal
// mutex, so the session threads of one server share it.  Other processes
// (the administration commands) open their own; WAL mode and a busy time-out
// let them work while the server runs.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
enum FaultKind : int { FAULT_RESULT = 1, FAULT_DROP = 2, FAULT_DELAY = 3 };
struct FaultRecord {
  uint32_t verb = 0;
  int kind = 0;
  int value = 0;    // result byte, or delay in ms
  int value2 = -1;  // second result byte (AuthResultEx), -1 = same as value
  int remaining = 0;  // uses left; 0 = every time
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

  // ---- sessions in progress ----
  int64_t sessionBegin(int64_t serverPid, const std::string& peer, int64_t now);
  int sessionUpdate(int64_t id, const std::string& node, int clientType, const std::string& state);
  int sessionTouch(int64_t id, const std::string& lastVerb, int64_t now);
  int sessionEnd(int64_t id);
  int sessionsClear();  // a starting server drops what an earlier one left
  int sessionsClearPid(int64_t serverPid);
  std::vector<SessionRecord> listSessions();

  // ---- faults ----
  int setFault(const FaultRecord& fault);
  int clearFaults(uint32_t verb, bool all);
  std::vector<FaultRecord> listFaults();
  // The faults for a verb, from memory (read again when the store changed);
  // uses are counted down (a fault with one use left is removed as it is
  // taken).
  std::vector<FaultRecord> takeFaults(uint32_t verb);

 private:
  int exec(const char* sql);
  int fail(const char* what);
  // The statement for a text, prepared on first use and kept until close.
  sqlite3_stmt* prepared(const std::string& sql);
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_;
  int64_t ownWrites_ = 0;
  std::vector<FaultRecord> faults_;
  bool faultsLoaded_ = false;
  int64_t faultsVersion_ = 0;
  std::string dir_;
  std::string err_;
  std::recursive_mutex mu_;
};

}  // namespace bxms
