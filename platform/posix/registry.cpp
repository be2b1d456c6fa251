// The registry of the simulated host, kept in SQLite.
#include <sqlite3.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>
#include "fsint.h"
#include "kobject.h"
#include "orva/host.h"

namespace orva::k {
namespace {

// Root rows: fixed ids, parent 0.
struct Root {
  // The predefined handles are constants and not objects, so keyId and RegCloseKey compare a
  // handle with this table before they treat it as a KObject.
  HKEY h;
  // Must agree with the ids that prepareSchema inserts for the four roots.
  int64_t id;
  const char* name;
  // Read only by hostRegDenyKey, which takes either form of the name.
  const char* shortName;
};
const Root kRoots[] = {
    {HKEY_CLASSES_ROOT, 1, "HKEY_CLASSES_ROOT", "HKCR"},
    {HKEY_CURRENT_USER, 2, "HKEY_CURRENT_USER", "HKCU"},
    {HKEY_LOCAL_MACHINE, 3, "HKEY_LOCAL_MACHINE", "HKLM"},
    {HKEY_USERS, 4, "HKEY_USERS", "HKU"},
};

// An open key is no more than its row id. Each call reads the row anew, so two handles to one key
// see the same state, and a handle can outlive its row.
struct KRegKey : KObject {
  int64_t id;
  KRegKey(int64_t i) : KObject(KType::Other), id(i) {}
};

// Guards gDb and holds the several statements of one operation together against other threads.
// Other processes are kept apart by SQLite's own locks, through the BEGIN IMMEDIATE of Txn and the
// busy timeout set in db().
std::recursive_mutex gDbM;
// Null until the first db() call and again after closeDb; the next db() then opens the store anew.
sqlite3* gDb = nullptr;

void closeDb() {
  std::lock_guard<std::recursive_mutex> g(gDbM);
  // sqlite3_close refuses a connection that still has unfinalized statements. The functions here
  // declare each Stmt after taking gDbM, so it is finalized before the lock is let go and none is
  // alive at this point; new code has to keep that order.
  if (gDb) sqlite3_close(gDb);
  gDb = nullptr;
}

// Names match as Windows matches them: by their simple upper case, beyond
// ASCII too ("\xC3\x84BC" and "\xC3\xA4bc" name one key).  Each row keeps
// the name as given and its folded form, which the lookups and the unique
// constraints use.
std::string fold(const std::string& name) { return orva::fs::toUtf8(orva::fs::upper(orva::fs::fromUtf8(name))); }

// Gives SQL the same folding as the C++ lookups, so that rows converted by prepareSchema are found
// by childId and getValue. An SQL NULL folds as the empty name.
void foldFunction(sqlite3_context* c, int, sqlite3_value** v) {
  const unsigned char* t = sqlite3_value_text(v[0]);
  std::string f = fold(t ? std::string(reinterpret_cast<const char*>(t), (size_t)sqlite3_value_bytes(v[0])) : "");
  // SQLITE_TRANSIENT makes SQLite copy the text at once, as f is gone when the function returns.
  sqlite3_result_text(c, f.data(), (int)f.size(), SQLITE_TRANSIENT);
}

// Compared with the store's user_version. A store that has reached this number skips kTables, so a
// change to those tables does not touch existing stores unless the number goes up and a conversion
// comes with it.
constexpr int kSchemaVersion = 1;
// UNIQUE(parent, fold) allows one child per folded name and also serves as the index for childId.
// seq holds the order in which a key's values were first set, which RegEnumValueA and saveTree
// follow.
const char* const kTables =
    "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL,"
    " class TEXT NOT NULL DEFAULT '', written INTEGER NOT NULL DEFAULT 0, denied INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(parent, fold));"
    "CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL, fold TEXT NOT NULL, type INTEGER NOT NULL,"
    " data BLOB, seq INTEGER NOT NULL, PRIMARY KEY(key, fold));";

// Makes the tables of a new store, or brings a store of the first layout
// (names compared in ASCII only) to this one.  Two names that only the new
// rule makes equal keep the older row.
bool prepareSchema(sqlite3* d) {
  // The journal mode is switched first because SQLite cannot enter WAL mode inside a transaction.
  // BEGIN IMMEDIATE then takes the write lock before the version is read, so two processes cannot
  // both find an old store and convert it.
  if (sqlite3_exec(d, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  auto scalar = [d](const char* sql) {
    sqlite3_stmt* s = nullptr;
    long long v = -1;
    if (sqlite3_prepare_v2(d, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return v;
  };
  std::string sql;
  // A database just created has user_version 0, which is below 1, so new stores and stores of the
  // first layout both come in here.
  if (scalar("PRAGMA user_version") < kSchemaVersion) {
    if (scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='keys'") > 0) {
      // The old tables step aside because kTables uses the same names. Ids are copied unchanged,
      // which keeps the parent links and the key column of vals right. OR IGNORE with ORDER BY id
      // lets the lower id win: of ids 7 and 9 with one fold under one parent, 7 stays.
      sql = "ALTER TABLE keys RENAME TO keys_old; ALTER TABLE vals RENAME TO vals_old;";
      sql += kTables;
      sql +=
          "INSERT OR IGNORE INTO keys(id, parent, name, fold, class, written, denied)"
          " SELECT id, parent, name, orva_fold(name), class, written, denied FROM keys_old ORDER BY id;"
          "INSERT OR IGNORE INTO vals(key, name, fold, type, data, seq)"
          " SELECT key, name, orva_fold(name), type, data, seq FROM vals_old ORDER BY seq;"
          "DROP TABLE keys_old; DROP TABLE vals_old;";
    } else {
      sql = kTables;
    }
    // OR IGNORE leaves root rows that came over from an old store as they are.
    sql +=
        "INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES"
        " (1,0,'HKEY_CLASSES_ROOT','HKEY_CLASSES_ROOT'),(2,0,'HKEY_CURRENT_USER','HKEY_CURRENT_USER'),"
        " (3,0,'HKEY_LOCAL_MACHINE','HKEY_LOCAL_MACHINE'),(4,0,'HKEY_USERS','HKEY_USERS');";
    sql += "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
  }
  // These tables stand outside the version check: IF NOT EXISTS adds them at each open to a store
  // that lacks them.
  sql +=
      "CREATE TABLE IF NOT EXISTS keysec(key INTEGER PRIMARY KEY, sd BLOB NOT NULL);"
      "CREATE TABLE IF NOT EXISTS hivepending(seq INTEGER PRIMARY KEY AUTOINCREMENT, key INTEGER NOT NULL,"
      " newfile TEXT NOT NULL, oldfile TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS hivetaken(seq INTEGER PRIMARY KEY, bytes BLOB NOT NULL);";
  sql += "COMMIT;";
  if (sqlite3_exec(d, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    // sqlite3_exec stops at the first failing statement with the transaction still open. Rolling
    // back undoes a half-made conversion, frees the write lock and lets db() call prepareSchema
    // again.
    sqlite3_exec(d, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

// Returns the one shared connection, opened and prepared on first use, or null on failure. A
// failure leaves gDb null as well, so the next call starts afresh instead of returning a
// half-ready connection.
sqlite3* db() {
  std::lock_guard<std::recursive_mutex> g(gDbM);
  if (gDb) return gDb;
  // Static, so that reopening after a reset does not register closeDb a second time.
  static bool hooked = false;
  if (!hooked) {
    hostOnReset(closeDb);
    hooked = true;
  }
  std::string path = hostPath("registry.db");
  // Creating the file before SQLite does keeps a new store to its owner, since SQLite's own
  // default mode is wider. A file that is already there keeps its mode.
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  if (sqlite3_open_v2(path.c_str(), &gDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a connection even when the open fails, and that one has to be
    // closed too.
    if (gDb) sqlite3_close(gDb);
    gDb = nullptr;
    return nullptr;
  }
  // A statement that meets another process's lock waits up to 30 seconds before it answers busy.
  sqlite3_busy_timeout(gDb, 30000);
  // Has to come before prepareSchema, whose conversion calls orva_fold.
  bool ready = sqlite3_create_function(gDb, "orva_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, foldFunction,
                                       nullptr, nullptr) == SQLITE_OK;
  // Another process making or converting the store at the same moment can
  // make the journal switch answer busy at once: try again for a while.
  for (int i = 0; ready && !prepareSchema(gDb); ++i) {
    // Gives up at the 501st failed try. The 500 pauses of 20 ms between tries add up to about 10
    // seconds, besides the time spent in the tries themselves.
    if (i == 500) ready = false;
    else usleep(20000);
  }
  if (!ready) {
    sqlite3_close(gDb);
    gDb = nullptr;
  }
  return gDb;
}

// Owns one prepared statement and finalizes it at the end of its scope. Parameters count from 1
// and columns from 0. If the prepare fails, s stays null and step returns neither SQLITE_ROW nor
// SQLITE_DONE, so callers that test the result see a missing row or a failed write.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* d, const char* sql) { sqlite3_prepare_v2(d, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt& bind(int i, int64_t v) { sqlite3_bind_int64(s, i, v); return *this; }
  Stmt& bind(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), (int)v.size(), SQLITE_TRANSIENT); return *this; }
  // Binding a null pointer would store SQL NULL. The empty string in its place makes zero-length
  // data an empty blob.
  Stmt& blob(int i, const void* p, int n) { sqlite3_bind_blob(s, i, p ? p : "", n, SQLITE_TRANSIENT); return *this; }
  int step() { return sqlite3_step(s); }
  int64_t i64(int c) { return sqlite3_column_int64(s, c); }
  // The length comes from SQLite and not from a search for a zero byte, so text with a zero inside
  // is kept whole. sqlite3_column_bytes is called after the text is fetched, because it measures
  // the form last converted.
  std::string text(int c) {
    const unsigned char* t = sqlite3_column_text(s, c);
    return t ? std::string(reinterpret_cast<const char*>(t), (size_t)sqlite3_column_bytes(s, c)) : std::string();
  }
  // SQLite returns a null pointer for an empty blob as well as for NULL, so both read as "". A
  // caller that must tell them apart selects a flag of its own, as applyPendingHives does.
  std::string bytes(int c) {
    const void* b = sqlite3_column_blob(s, c);
    return b ? std::string(static_cast<const char*>(b), (size_t)sqlite3_column_bytes(s, c)) : std::string();
  }
};

// Windows 95 and 98 have no privileges to hold.
bool win9x() { return (GetVersion() & 0x80000000u) != 0; }

// A write transaction that rolls back unless committed.
struct Txn {
  sqlite3* d;
  bool done = false;
  // IMMEDIATE takes the write lock at the start, so what an operation reads before it writes
  // cannot be changed by another process in between. SQLite does not nest BEGIN, so helpers that
  // run under a Txn, such as touch and loadInto, must not open another.
  explicit Txn(sqlite3* x) : d(x) { sqlite3_exec(d, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); }
  bool commit() {
    // A failed commit leaves done false and the destructor rolls back, just as it does for every
    // early return in the callers.
    done = sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return done;
  }
  ~Txn() {
    if (!done) sqlite3_exec(d, "ROLLBACK", nullptr, nullptr, nullptr);
  }
};

int64_t nowFiletime() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // High and low halves make one number: high 1 and low 2 give 4294967298. RegEnumKeyExA and
  // RegQueryInfoKeyA split it again.
  return (int64_t)(((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime);
}

// Key id behind a handle, or 0.
int64_t keyId(HKEY h) {
  for (auto& r : kRoots)
    if (r.h == h) return r.id;
  KObject* o = fromHandle(h);
  // KRegKey shares KType::Other with KProcess, so the type tag cannot tell them apart; the cast
  // can. A null object or one of another kind ends as 0, which callers answer with
  // ERROR_INVALID_HANDLE.
  auto* k = dynamic_cast<KRegKey*>(o);
  return k ? k->id : 0;
}

// Empty parts drop out, so "\A\\B\" and "A\B" both give A and B. An empty path gives no parts, and
// openKey then makes a second handle to the starting key itself.
std::vector<std::string> splitPath(const std::string& p) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : p) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// These three types are stored as UTF-16 and converted for the ANSI calls. Data of other types
// passes through byte for byte.
bool isStringType(DWORD t) { return t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ; }

// ANSI string data (bytes as given) to the stored UTF-16 form.
std::string ansiDataToStored(const BYTE* data, DWORD cb) {
  if (!data || cb == 0) return {};
  // The first call measures and the second converts. Terminators that the caller counted in cb are
  // converted like other characters, so "AB" with its zero is 3 bytes in and 6 bytes stored.
  int n = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(data), (int)cb, nullptr, 0);
  std::string out((size_t)n * 2, '\0');
  MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(data), (int)cb, reinterpret_cast<LPWSTR>(out.data()), n);
  return out;
}

std::string storedToAnsiData(const std::string& w) {
  // Counts whole UTF-16 units, so an odd last byte is left out: 5 stored bytes give 2 units.
  int units = (int)(w.size() / 2);
  if (units == 0) return {};
  int m = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(w.data()), units, nullptr, 0, nullptr, nullptr);
  std::string out((size_t)m, '\0');
  WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(w.data()), units, out.data(), m, nullptr, nullptr);
  return out;
}

// Finds one path step by its folded name. 0 means no such child, and *denied is then left as it
// was, so callers set it to false beforehand.
int64_t childId(sqlite3* d, int64_t parent, const std::string& name, bool* denied = nullptr) {
  Stmt s(d, "SELECT id, denied FROM keys WHERE parent=? AND fold=?");
  s.bind(1, parent).bind(2, fold(name));
  if (s.step() != SQLITE_ROW) return 0;
  if (denied) *denied = s.i64(1) != 0;
  return s.i64(0);
}

bool keyDenied(sqlite3* d, int64_t id) {
  Stmt s(d, "SELECT denied FROM keys WHERE id=?");
  s.bind(1, id);
  return s.step() == SQLITE_ROW && s.i64(0) != 0;
}

// openKey and createKey both end here, so a fault set for RegOpenKeyEx also reaches creates.
// createKey has committed by then, and its new keys stay even when this returns the fault.
LSTATUS newHandle(int64_t id, PHKEY out) {
  if (DWORD e = hostFaultHit("RegOpenKeyEx")) return (LSTATUS)e;
  *out = new KRegKey(id);
  return ERROR_SUCCESS;
}

// An empty result means that no descriptor is stored, which sdAllows takes as permission for any
// access.
std::string keySd(sqlite3* d, int64_t id) {
  Stmt s(d, "SELECT sd FROM keysec WHERE key=?");
  s.bind(1, id);
  return s.step() == SQLITE_ROW ? s.bytes(0) : std::string();
}

// The key's own descriptor decides every open, with or without the
// backup-restore option; MAXIMUM_ALLOWED asks for reading at least.
bool sdAllows(sqlite3* d, int64_t id, REGSAM sam) {
  std::string sd = keySd(d, id);
  if (sd.empty()) return true;
  // MAXIMUM_ALLOWED is a request and not a right, so it leaves the mask before the check:
  // MAXIMUM_ALLOWED with KEY_WRITE is checked as KEY_READ with KEY_WRITE.
  DWORD want = sam & ~(DWORD)MAXIMUM_ALLOWED;
  if (sam & MAXIMUM_ALLOWED) want |= KEY_READ;
  return orva::fs::keySdAllows(sd, want);
}

// Walks sub from the row of key, one part at a time. The denied flag is tested on each step below
// the starting key, and the backup option passes it; the stored descriptor is tested on the last
// key only, whatever the options.
LSTATUS openKey(HKEY key, const std::string& sub, DWORD options, PHKEY result, REGSAM sam = 0) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  for (auto& part : splitPath(sub)) {
    bool denied = false;
    id = childId(d, id, part, &denied);
    if (!id) return ERROR_FILE_NOT_FOUND;
    if (denied && !(options & REG_OPTION_BACKUP_RESTORE)) return ERROR_ACCESS_DENIED;
  }
  if (!sdAllows(d, id, sam)) return ERROR_ACCESS_DENIED;
  return newHandle(id, result);
}

// Walks like openKey but inserts each missing step with the class cls. The whole walk is one Txn,
// so a refusal halfway leaves none of the new keys behind. Unlike openKey, it also tests the
// denied flag of the starting key.
LSTATUS createKey(HKEY key, const std::string& sub, const std::string& cls, DWORD options, PHKEY result,
                  LPDWORD disposition, REGSAM sam = 0) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  if (DWORD e = hostFaultHit("RegCreateKeyEx")) return (LSTATUS)e;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  Txn t(d);
  bool created = false;
  if (keyDenied(d, id) && !(options & REG_OPTION_BACKUP_RESTORE)) return ERROR_ACCESS_DENIED;
  for (auto& part : splitPath(sub)) {
    bool denied = false;
    int64_t next = childId(d, id, part, &denied);
    if (!next) {
      Stmt ins(d, "INSERT INTO keys(parent, name, fold, class, written) VALUES(?,?,?,?,?)");
      ins.bind(1, id).bind(2, part).bind(3, fold(part)).bind(4, cls).bind(5, nowFiletime());
      if (ins.step() != SQLITE_DONE) return ERROR_REGISTRY_CORRUPT;
      // Gives the id of this connection's latest insert; gDbM keeps another thread's insert from
      // coming between.
      next = sqlite3_last_insert_rowid(d);
      created = true;
    } else if (denied && !(options & REG_OPTION_BACKUP_RESTORE)) {
      return ERROR_ACCESS_DENIED;
    }
    id = next;
  }
  // The descriptor is tested only for a key that was there before. The maker of a new key gets its
  // handle whatever sam asks for.
  if (!created && !sdAllows(d, id, sam)) return ERROR_ACCESS_DENIED;
  if (!t.commit()) return ERROR_REGISTRY_CORRUPT;
  // Whatever lies below a new key is new too, so created, set at any step, also speaks for the
  // last key.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return newHandle(id, result);
}

// Runs inside the caller's Txn, so the write time and the change it marks are saved or dropped
// together.
void touch(sqlite3* d, int64_t id) {
  Stmt s(d, "UPDATE keys SET written=? WHERE id=?");
  s.bind(1, nowFiletime()).bind(2, id);
  s.step();
}

// Expects data in its stored form: UTF-16 for the string types, plain bytes for the others. The
// ANSI entry point converts before it calls.
LSTATUS setValue(HKEY key, const std::string& name, DWORD type, const std::string& stored) {
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  if (DWORD e = hostFaultHit("RegSetValueEx")) return (LSTATUS)e;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  Txn t(d);
  // REPLACE removes the old row and adds a new one, so the old seq is read first and put back.
  // Setting a, then b, then a again leaves a at 1 and b at 2, and the enumeration order stays.
  Stmt seq(d, "SELECT seq FROM vals WHERE key=? AND fold=?");
  seq.bind(1, id).bind(2, fold(name));
  int64_t order;
  if (seq.step() == SQLITE_ROW) {
    order = seq.i64(0);
  } else {
    // A key without values gives 0 + 1 = 1, and a highest seq of 5 gives 6. The numbers are
    // counted for each key apart.
    Stmt mx(d, "SELECT COALESCE(MAX(seq),0)+1 FROM vals WHERE key=?");
    mx.bind(1, id);
    mx.step();
    order = mx.i64(0);
  }
  Stmt s(d, "INSERT OR REPLACE INTO vals(key, name, fold, type, data, seq) VALUES(?,?,?,?,?,?)");
  s.bind(1, id).bind(2, name).bind(3, fold(name)).bind(4, (int64_t)type).blob(5, stored.data(), (int)stored.size());
  s.bind(6, order);
  if (s.step() != SQLITE_DONE) return ERROR_REGISTRY_CORRUPT;
  touch(d, id);
  return t.commit() ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

// *type and *stored are written only on success. The entry points do the conversion and apply the
// size rules.
LSTATUS getValue(HKEY key, const std::string& name, DWORD* type, std::string* stored) {
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  if (DWORD e = hostFaultHit("RegQueryValueEx")) return (LSTATUS)e;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  Stmt s(d, "SELECT type, data FROM vals WHERE key=? AND fold=?");
  s.bind(1, id).bind(2, fold(name));
  if (s.step() != SQLITE_ROW) return ERROR_FILE_NOT_FOUND;
  *type = (DWORD)s.i64(0);
  *stored = s.bytes(1);
  return ERROR_SUCCESS;
}

// Copies `bytes` out with Win32's size rules.
LSTATUS deliver(const std::string& bytes, LPBYTE data, LPDWORD cbData) {
  // With neither buffer nor size the call only tests that the value exists. A buffer without a
  // size is refused, since its room is unknown.
  if (!cbData) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD need = (DWORD)bytes.size();
  if (!data) {
    *cbData = need;
    return ERROR_SUCCESS;
  }
  // A short buffer gets no part of the data: 10 bytes for a buffer of 4 set *cbData to 10 and
  // return ERROR_MORE_DATA, so the caller can try again with enough room.
  if (*cbData < need) {
    *cbData = need;
    return ERROR_MORE_DATA;
  }
  if (need) memcpy(data, bytes.data(), need);
  *cbData = need;
  return ERROR_SUCCESS;
}

LSTATUS copyName(const std::string& ansi, LPSTR buf, LPDWORD cch) {
  if (!buf || !cch) return ERROR_INVALID_PARAMETER;
  // *cch counts the terminator on the way in and leaves it out on the way back: "Name" needs at
  // least 5 and returns 4. A buffer that is too small leaves both buf and *cch unchanged.
  if (*cch <= ansi.size()) {
    return ERROR_MORE_DATA;
  }
  memcpy(buf, ansi.c_str(), ansi.size() + 1);
  *cch = (DWORD)ansi.size();
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace orva::k

using namespace orva::k;

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD options, REGSAM sam, PHKEY result) {
  return openKey(key, ansiToUtf8(sub), options, result, sam);
}
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub, DWORD options, REGSAM sam, PHKEY result) {
  return openKey(key, utf16ToUtf8(sub), options, result, sam);
}
LSTATUS RegOpenKeyA(HKEY key, LPCSTR sub, PHKEY result) { return RegOpenKeyExA(key, sub, 0, KEY_ALL_ACCESS, result); }

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD, LPSTR cls, DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES,
                        PHKEY result, LPDWORD disposition) {
  return createKey(key, ansiToUtf8(sub), ansiToUtf8(cls), options, result, disposition, sam);
}
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub, DWORD, LPWSTR cls, DWORD options, REGSAM sam, LPSECURITY_ATTRIBUTES,
                        PHKEY result, LPDWORD disposition) {
  return createKey(key, utf16ToUtf8(sub), utf16ToUtf8(cls), options, result, disposition, sam);
}
LSTATUS RegCreateKeyA(HKEY key, LPCSTR sub, PHKEY result) {
  return RegCreateKeyExA(key, sub, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LSTATUS RegCloseKey(HKEY key) {
  // Closing a root succeeds and changes nothing, so the constant can be used again afterwards.
  for (auto& r : kRoots)
    if (r.h == key) return ERROR_SUCCESS;
  KObject* o = fromHandle(key);
  if (!dynamic_cast<KRegKey*>(o)) return ERROR_INVALID_HANDLE;
  // Gives up the handle's reference only; the key's row stays in the store.
  o->release();
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  DWORD t = 0;
  std::string stored;
  LSTATUS rc = getValue(key, ansiToUtf8(name ? name : ""), &t, &stored);
  if (rc != ERROR_SUCCESS) return rc;
  // Set before the data is delivered, so a caller whose buffer is too small still learns the type.
  if (type) *type = t;
  // Converting first makes *cbData count ANSI bytes: "AB" with its zero takes 6 bytes in the store
  // and 3 here.
  return deliver(isStringType(t) ? storedToAnsiData(stored) : stored, data, cbData);
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  DWORD t = 0;
  std::string stored;
  LSTATUS rc = getValue(key, utf16ToUtf8(name), &t, &stored);
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = t;
  return deliver(stored, data, cbData);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD cb) {
  // Null data is accepted with a size of 0 and sets an empty value.
  if (cb && !data) return ERROR_INVALID_PARAMETER;
  std::string stored = isStringType(type) ? ansiDataToStored(data, cb)
                                          : std::string(reinterpret_cast<const char*>(data ? data : (const BYTE*)""), cb);
  return setValue(key, ansiToUtf8(name ? name : ""), type, stored);
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD cb) {
  if (cb && !data) return ERROR_INVALID_PARAMETER;
  // Wide string data is already in the stored form and cb counts bytes, so nothing is converted or
  // measured again.
  return setValue(key, utf16ToUtf8(name), type,
                  std::string(reinterpret_cast<const char*>(data ? data : (const BYTE*)""), cb));
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR name) {
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  Txn t(d);
  Stmt s(d, "DELETE FROM vals WHERE key=? AND fold=?");
  s.bind(1, id).bind(2, fold(ansiToUtf8(name ? name : "")));
  s.step();
  // sqlite3_changes speaks of the latest write, so it has to be read before touch runs its own
  // UPDATE. Returning here drops the Txn, and the key's write time stays as it was.
  if (sqlite3_changes(d) == 0) return ERROR_FILE_NOT_FOUND;
  touch(d, id);
  return t.commit() ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR sub) {
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  // An empty path would leave id on the open key itself, so it is refused before the walk.
  if (!sub || !*sub) return ERROR_INVALID_PARAMETER;
  if (DWORD e = hostFaultHit("RegDeleteKey")) return (LSTATUS)e;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  Txn t(d);
  for (auto& part : splitPath(ansiToUtf8(sub))) {
    bool denied = false;
    id = childId(d, id, part, &denied);
    if (!id) return ERROR_FILE_NOT_FOUND;
    // There is no backup option to pass the flag here, so a denied step stops the deletion of that
    // key and of keys below it.
    if (denied) return ERROR_ACCESS_DENIED;
  }
  Stmt kids(d, "SELECT COUNT(*) FROM keys WHERE parent=?");
  kids.bind(1, id);
  kids.step();
  // A key with subkeys is refused and nothing is deleted, so a caller that wants a whole tree gone
  // works from the leaves upward.
  if (kids.i64(0) > 0) return ERROR_ACCESS_DENIED;
  Stmt dv(d, "DELETE FROM vals WHERE key=?");
  dv.bind(1, id);
  dv.step();
  Stmt dk(d, "DELETE FROM keys WHERE id=?");
  dk.bind(1, id);
  dk.step();
  return t.commit() ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD, LPSTR cls, LPDWORD cchClass,
                      PFILETIME lastWrite) {
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  // index is a position in the present sorted list and not a lasting number. Once item 0 is
  // deleted, the former item 1 answers to 0, so a caller that deletes as it goes asks for 0 again
  // or counts down.
  Stmt s(d, "SELECT name, class, written FROM keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?");
  s.bind(1, id).bind(2, (int64_t)index);
  if (s.step() != SQLITE_ROW) return ERROR_NO_MORE_ITEMS;
  LSTATUS rc = copyName(utf8ToAnsi(s.text(0)), name, cchName);
  if (rc != ERROR_SUCCESS) return rc;
  if (cls && cchClass) {
    rc = copyName(utf8ToAnsi(s.text(1)), cls, cchClass);
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (lastWrite) {
    // Takes the stored number apart into the two halves that nowFiletime joined.
    auto v = (ULONGLONG)s.i64(2);
    lastWrite->dwLowDateTime = (DWORD)v;
    lastWrite->dwHighDateTime = (DWORD)(v >> 32);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD, LPDWORD type, LPBYTE data,
                      LPDWORD cbData) {
  if (DWORD e = hostFaultHit("RegEnumValue")) return (LSTATUS)e;
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  // OFFSET counts rows and not seq numbers, so gaps left by deleted values do not matter: with seq
  // 1 and 3 left, index 1 gives the value with 3.
  Stmt s(d, "SELECT name, type, data FROM vals WHERE key=? ORDER BY seq LIMIT 1 OFFSET ?");
  s.bind(1, id).bind(2, (int64_t)index);
  if (s.step() != SQLITE_ROW) return ERROR_NO_MORE_ITEMS;
  LSTATUS rc = copyName(utf8ToAnsi(s.text(0)), name, cchName);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD t = (DWORD)s.i64(1);
  if (type) *type = t;
  std::string stored = s.bytes(2);
  return deliver(isStringType(t) ? storedToAnsiData(stored) : stored, data, cbData);
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD cchClass, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                         LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD securityDescriptor, PFILETIME lastWrite) {
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  Stmt k(d, "SELECT class, written FROM keys WHERE id=?");
  k.bind(1, id);
  // The handle holds only an id, and the row may have been deleted through another handle since
  // the open.
  if (k.step() != SQLITE_ROW) return ERROR_KEY_DELETED;
  if (cls && cchClass) {
    LSTATUS rc = copyName(utf8ToAnsi(k.text(0)), cls, cchClass);
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (lastWrite) {
    auto v = (ULONGLONG)k.i64(1);
    lastWrite->dwLowDateTime = (DWORD)v;
    lastWrite->dwHighDateTime = (DWORD)(v >> 32);
  }
  // MAX over no rows is NULL, which COALESCE turns into 0 for a key without subkeys. The lengths
  // are in characters, without a terminator.
  Stmt sk(d, "SELECT COUNT(*), COALESCE(MAX(LENGTH(name)),0), COALESCE(MAX(LENGTH(class)),0) FROM keys WHERE parent=?");
  sk.bind(1, id);
  sk.step();
  if (subKeys) *subKeys = (DWORD)sk.i64(0);
  if (maxSubKeyLen) *maxSubKeyLen = (DWORD)sk.i64(1);
  if (maxClassLen) *maxClassLen = (DWORD)sk.i64(2);
  // LENGTH counts characters in text but bytes in a blob, so data is measured as stored: 3 ASCII
  // characters in a string value count as 6.
  Stmt sv(d, "SELECT COUNT(*), COALESCE(MAX(LENGTH(name)),0), COALESCE(MAX(LENGTH(data)),0) FROM vals WHERE key=?");
  sv.bind(1, id);
  sv.step();
  if (values) *values = (DWORD)sv.i64(0);
  if (maxValueNameLen) *maxValueNameLen = (DWORD)sv.i64(1);
  if (maxValueLen) *maxValueLen = (DWORD)sv.i64(2);
  if (securityDescriptor) *securityDescriptor = 0;
  return ERROR_SUCCESS;
}

namespace orva::k {
namespace {
// Each server of the share table has a registry of its own: its
// HKEY_LOCAL_MACHINE and HKEY_USERS are rows with parent 0 named
// "\\SERVER\HKEY_LOCAL_MACHINE" (out of reach of this computer's roots),
// made on the first connect.
LSTATUS remoteRoot(const std::string& server, const char* rootName, int64_t* id) {
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  // Folding the server name makes "alpha" and "ALPHA" share one row, with a name such as
  // "\\ALPHA\HKEY_USERS".
  std::string name = "\\\\" + fold(server) + "\\" + rootName;
  // The name is looked up whole, backslashes included. splitPath cuts at backslashes, so no part
  // of an ordinary path can equal it.
  if ((*id = childId(d, 0, name))) return ERROR_SUCCESS;
  Txn t(d);
  Stmt ins(d, "INSERT INTO keys(parent, name, fold, written) VALUES(0,?,?,?)");
  ins.bind(1, name).bind(2, fold(name)).bind(3, nowFiletime());
  if (ins.step() != SQLITE_DONE) return ERROR_REGISTRY_CORRUPT;
  *id = sqlite3_last_insert_rowid(d);
  return t.commit() ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}
}  // namespace
}  // namespace orva::k

LSTATUS RegConnectRegistryA(LPCSTR machine, HKEY key, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // These are the two roots that remoteRoot keeps for a server; the others are refused for this
  // computer as well.
  if (key != HKEY_LOCAL_MACHINE && key != HKEY_USERS) return ERROR_INVALID_HANDLE;
  std::u16string m = orva::fs::fromUtf8(ansiToUtf8(machine ? machine : ""));
  while (!m.empty() && m[0] == u'\\') m.erase(0, 1);
  // A name that is empty, or nothing but backslashes, means this computer.
  bool local = m.empty() || orva::fs::isThisComputer(m);
  if (!local && !orva::fs::isKnownServer(m)) return ERROR_BAD_NETPATH;
  if (DWORD e = hostFaultHit("RegConnectRegistry")) return (LSTATUS)e;
  // The local answer is the root constant itself and no new object. A remote root is a KRegKey,
  // which the caller has to release with RegCloseKey.
  if (local) {
    *result = key;
    return ERROR_SUCCESS;
  }
  int64_t id = 0;
  LSTATUS rc = remoteRoot(orva::fs::toUtf8(m), key == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_USERS", &id);
  if (rc != ERROR_SUCCESS) return rc;
  *result = new KRegKey(id);
  return ERROR_SUCCESS;
}

// There is nothing left to write: a change that reported success was committed before its call
// returned. Only the handle is checked.
LSTATUS RegFlushKey(HKEY key) { return keyId(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }

// Sets or clears the denied flag that openKey, createKey and RegDeleteKeyA test. The path starts
// with a root in its long or short form, in either case, as in "hklm\Software". Missing keys are
// made on the way, and an unknown root is ignored.
void hostRegDenyKey(const char* path, bool deny) {
  std::string p(path ? path : "");
  auto parts = splitPath(p);
  if (parts.empty()) return;
  int64_t id = 0;
  for (auto& r : kRoots)
    if (strcasecmp(parts[0].c_str(), r.name) == 0 || strcasecmp(parts[0].c_str(), r.shortName) == 0) id = r.id;
  if (!id) return;
  HKEY k;
  std::string rest;
  // Joins the parts after the root again: HKLM, A and B give "A\B".
  for (size_t i = 1; i < parts.size(); ++i) rest += (i > 1 ? "\\" : "") + parts[i];
  HKEY root = id == 1 ? HKEY_CLASSES_ROOT : id == 2 ? HKEY_CURRENT_USER : id == 3 ? HKEY_LOCAL_MACHINE : HKEY_USERS;
  // The backup option lets the walk pass keys that are already denied; without it a denied flag
  // could not be cleared again.
  if (createKey(root, rest, "", REG_OPTION_BACKUP_RESTORE, &k, nullptr) != ERROR_SUCCESS) return;
  int64_t kid = keyId(k);
  RegCloseKey(k);
  sqlite3* d = db();
  std::lock_guard<std::recursive_mutex> g(gDbM);
  Stmt s(d, "UPDATE keys SET denied=? WHERE id=?");
  s.bind(1, deny ? 1 : 0).bind(2, kid);
  s.step();
}

// ---- hive files, key security and replacement at the next restart ----

namespace orva::k {
namespace {

// Low byte first by shifting, whatever the machine's own order, to match Reader::u: 0x1234 is
// written as 34 12.
void putU16(std::string& o, uint16_t v) { o.push_back((char)(v & 0xff)), o.push_back((char)(v >> 8)); }
void putU32(std::string& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back((char)((v >> (8 * i)) & 0xff));
}
void putText(std::string& o, const std::string& t) {
  // The length goes into 16 bits and counts bytes, not characters, so a name or class may have at
  // most 65,535 bytes of UTF-8.
  putU16(o, (uint16_t)t.size());
  o += t;
}

// Writes one key record: name, class, the number of values and the values, then the number of
// subkeys and each subkey as a record of the same form. loadInto reads in this order, so the two
// have to change together.
void saveTree(sqlite3* d, int64_t id, const std::string& name, const std::string& cls, std::string& o) {
  putText(o, name);
  putText(o, cls);
  // The rows are gathered before any is written, because the count stands in front of them.
  std::vector<std::tuple<std::string, int64_t, std::string>> vals;
  {
    Stmt v(d, "SELECT name, type, data FROM vals WHERE key=? ORDER BY seq");
    v.bind(1, id);
    while (v.step() == SQLITE_ROW) vals.emplace_back(v.text(0), v.i64(1), v.bytes(2));
  }
  putU32(o, (uint32_t)vals.size());
  for (auto& [n, t, data] : vals) {
    putText(o, n);
    putU32(o, (uint32_t)t);
    putU32(o, (uint32_t)data.size());
    o += data;
  }
  // Gathered first for the count, and also so that no statement of this level stays open while the
  // recursion goes down.
  std::vector<std::tuple<int64_t, std::string, std::string>> kids;
  {
    Stmt k(d, "SELECT id, name, class FROM keys WHERE parent=? ORDER BY fold");
    k.bind(1, id);
    while (k.step() == SQLITE_ROW) kids.emplace_back(k.i64(0), k.text(1), k.text(2));
  }
  putU32(o, (uint32_t)kids.size());
  for (auto& [kid, n, c] : kids) saveTree(d, kid, n, c, o);
}

// The mark takes 8 bytes and the version 4, so the first record begins at offset 12, where
// applyPendingHives starts to read. The top record carries an empty name and class. Write times,
// denied flags and security descriptors are not saved.
std::string hiveBytes(sqlite3* d, int64_t id) {
  std::string o = "ORVAHIVE";
  putU32(o, 1);
  saveTree(d, id, "", "", o);
  return o;
}

// A cursor over hive bytes. It holds a reference, so the string has to outlive it. A read past the
// end leaves at in place, gives 0 or "" and clears ok, which nothing sets again, so a caller can
// make several reads and test ok once.
struct Reader {
  const std::string& b;
  size_t at = 0;
  bool ok = true;
  uint32_t u(int n) {
    if (at + n > b.size()) return ok = false, 0;
    uint32_t v = 0;
    // Puts the lowest byte first: the bytes 2C 01 give 0x2C + 0x01 * 256 = 300.
    for (int i = 0; i < n; ++i) v |= (uint32_t)(unsigned char)b[at + i] << (8 * i);
    at += n;
    return v;
  }
  std::string text(size_t n) {
    if (at + n > b.size()) return ok = false, std::string();
    std::string t = b.substr(at, n);
    at += n;
    return t;
  }
};

// Empties a key but keeps its own row and descriptor. Subkeys go depth first with their values and
// descriptors. It opens no transaction, so the caller's Txn makes the whole removal one step.
void dropChildren(sqlite3* d, int64_t id) {
  // The ids are collected first, so the rows are not deleted from under a running SELECT.
  std::vector<int64_t> kids;
  {
    Stmt k(d, "SELECT id FROM keys WHERE parent=?");
    k.bind(1, id);
    while (k.step() == SQLITE_ROW) kids.push_back(k.i64(0));
  }
  for (int64_t k : kids) {
    dropChildren(d, k);
    Stmt dk(d, "DELETE FROM keys WHERE id=?");
    dk.bind(1, k);
    dk.step();
    Stmt ds(d, "DELETE FROM keysec WHERE key=?");
    ds.bind(1, k);
    ds.step();
  }
  Stmt dv(d, "DELETE FROM vals WHERE key=?");
  dv.bind(1, id);
  dv.step();
}

// Reads one key record into the key `id` (its values and subkeys); false
// on a malformed file.
bool loadInto(sqlite3* d, int64_t id, Reader& r, int depth) {
  // The nesting is set by the file, so it is bounded to protect the stack. The top record is depth
  // 0, and a record at depth 513 fails the whole load.
  if (depth > 512) return false;
  uint32_t nvals = r.u(4);
  for (uint32_t i = 0; r.ok && i < nvals; ++i) {
    // The inner read takes the length and the outer one that many bytes.
    std::string n = r.text(r.u(2));
    uint32_t type = r.u(4);
    std::string data = r.text(r.u(4));
    // Tested before the insert, so a value cut off by the end of the file is not stored.
    if (!r.ok) return false;
    Stmt s(d, "INSERT OR REPLACE INTO vals(key, name, fold, type, data, seq) VALUES(?,?,?,?,?,?)");
    s.bind(1, id).bind(2, n).bind(3, fold(n)).bind(4, (int64_t)type).blob(5, data.data(), (int)data.size());
    // seq starts again at 1 in file order. saveTree wrote the values by seq, so the enumeration
    // order survives, without any gaps.
    s.bind(6, (int64_t)i + 1);
    s.step();
  }
  uint32_t nkids = r.u(4);
  for (uint32_t i = 0; r.ok && i < nkids; ++i) {
    std::string n = r.text(r.u(2));
    std::string c = r.text(r.u(2));
    // splitPath gives no empty part, so a key with an empty name could not be opened by path.
    if (!r.ok || n.empty()) return false;
    Stmt ins(d, "INSERT OR IGNORE INTO keys(parent, name, fold, class, written) VALUES(?,?,?,?,?)");
    ins.bind(1, id).bind(2, n).bind(3, fold(n)).bind(4, c).bind(5, nowFiletime());
    ins.step();
    // Looked up by name because an ignored insert yields no new id. Two names in the file that
    // fold alike therefore end in one key, which takes the values and subkeys of both.
    int64_t kid = childId(d, id, n);
    if (!kid || !loadInto(d, kid, r, depth + 1)) return false;
  }
  return r.ok;
}

bool validHive(const std::string& b) {
  if (b.size() < 12 || b.compare(0, 8, "ORVAHIVE") != 0) return false;
  Reader r{b};
  r.at = 8;
  if (r.u(4) != 1) return false;
  // A dry run into a transaction that is rolled back.
  return true;
}

bool readFile(const std::string& linux, std::string& out) {
  FILE* f = fopen(linux.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  out.clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return true;
}

DWORD writeNewFile(const std::string& windowsName, const std::string& bytes) {
  std::string linux = hostLinuxPath(windowsName);
  if (linux.empty()) return ERROR_PATH_NOT_FOUND;
  struct stat st;
  // A file that is already there is not overwritten; the caller gets ERROR_ALREADY_EXISTS.
  if (stat(linux.c_str(), &st) == 0) return ERROR_ALREADY_EXISTS;
  std::string parent = linux.substr(0, linux.find_last_of('/'));
  if (parent.empty() || stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  // O_EXCL makes the test again as one step with the creation, in case the file appeared after the
  // stat.
  int fd = open(linux.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED;
  bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
  // close stands first in the condition so that it runs even when the write failed, and its own
  // error counts as a failure too.
  ok = close(fd) == 0 && ok;
  return ok ? 0 : ERROR_WRITE_FAULT;
}

std::string keyPathOf(sqlite3* d, int64_t id) {
  std::string path;
  // Climbs to parent 0 and puts each name in front: "B", then "A\B", then
  // "HKEY_LOCAL_MACHINE\A\B". A missing row ends the climb with the part found so far.
  while (id) {
    Stmt s(d, "SELECT parent, name FROM keys WHERE id=?");
    s.bind(1, id);
    if (s.step() != SQLITE_ROW) break;
    path = s.text(1) + (path.empty() ? "" : "\\" + path);
    id = s.i64(0);
  }
  return path;
}

}  // namespace

// Carries out the hive replacements recorded by RegReplaceKey, in order;
// how many were made.
int applyPendingHives() {
  sqlite3* d = db();
  if (!d) return 0;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  struct Todo {
    int64_t id;
    std::string file, bytes;
    bool taken;
  };
  std::vector<Todo> todo;
  {
    // The LEFT JOIN keeps the entries without stored bytes. The last column tells the two kinds
    // apart: a taken hive comes from the store, the other is read from its file now.
    Stmt s(d,
           "SELECT p.key, p.newfile, t.bytes, t.seq IS NOT NULL FROM hivepending p LEFT JOIN hivetaken t"
           " ON t.seq = p.seq ORDER BY p.seq");
    while (s.step() == SQLITE_ROW) todo.push_back({s.i64(0), s.text(1), s.bytes(2), s.i64(3) != 0});
  }
  int done = 0;
  for (auto& [id, file, takenBytes, taken] : todo) {
    std::string bytes = takenBytes;
    if (!taken && !readFile(hostLinuxPath(file), bytes)) continue;
    if (!validHive(bytes)) continue;
    // Each replacement has its own transaction, so one that fails does not undo those before it.
    Txn t(d);
    Reader r{bytes};
    // Steps over the 8 bytes of mark and 4 of version.
    r.at = 12;
    r.text(r.u(2)), r.text(r.u(2));  // the saved root's own name and class
    dropChildren(d, id);
    // If the records turn out to be malformed, loadInto gives false and t rolls back. That also
    // undoes dropChildren, so the key keeps its former content.
    if (r.ok && loadInto(d, id, r, 0) && t.commit()) ++done;
  }
  // The list is emptied whether or not each entry succeeded, so a replacement is tried once.
  Stmt clear(d, "DELETE FROM hivepending");
  clear.step();
  Stmt clearTaken(d, "DELETE FROM hivetaken");
  clearTaken.step();
  return done;
}

}  // namespace orva::k

LSTATUS RegSaveKeyA(HKEY key, LPCSTR file, LPSECURITY_ATTRIBUTES) {
  if (DWORD e = hostFaultHit("RegSaveKey")) return (LSTATUS)e;
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  if (!file || !*file) return ERROR_INVALID_PARAMETER;
  // The privilege is asked for only where GetVersion reports the NT line.
  if (!win9x() && !privilegeEnabled(SE_BACKUP_NAME)) return ERROR_PRIVILEGE_NOT_HELD;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::string bytes;
  {
    std::lock_guard<std::recursive_mutex> g(gDbM);
    // The lock covers the reading alone, so the bytes show one state of the tree among this
    // process's threads, and the file is written without holding up the others.
    bytes = hiveBytes(d, id);
  }
  return (LSTATUS)writeNewFile(ansiToUtf8(file), bytes);
}

// Saves the key's present content to oldFile and records the replacement. The key itself keeps its
// content until applyPendingHives runs.
LSTATUS RegReplaceKeyA(HKEY key, LPCSTR sub, LPCSTR newFile, LPCSTR oldFile) {
  if (DWORD e = hostFaultHit("RegReplaceKey")) return (LSTATUS)e;
  if (!keyId(key)) return ERROR_INVALID_HANDLE;
  if (!newFile || !oldFile || !*newFile || !*oldFile) return ERROR_INVALID_PARAMETER;
  if (!win9x() && !privilegeEnabled(SE_RESTORE_NAME)) return ERROR_PRIVILEGE_NOT_HELD;
  HKEY k = nullptr;
  LSTATUS rc = openKey(key, ansiToUtf8(sub ? sub : ""), REG_OPTION_BACKUP_RESTORE, &k);
  if (rc != ERROR_SUCCESS) return rc;
  // Only the id is needed from here on. Closing the handle at once spares each later return from
  // doing it.
  int64_t id = keyId(k);
  RegCloseKey(k);
  std::string bytes;
  // The new file is read and its header checked before oldFile is written, so a refusal here
  // leaves no file behind.
  if (!readFile(hostLinuxPath(ansiToUtf8(newFile)), bytes)) return ERROR_FILE_NOT_FOUND;
  if (!validHive(bytes)) return ERROR_BADDB;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  // Comes before the record is made, so a recorded replacement has its saved copy. A failure here
  // returns with nothing recorded.
  if (DWORD e = writeNewFile(ansiToUtf8(oldFile), hiveBytes(d, id))) return (LSTATUS)e;
  Txn t(d);
  Stmt s(d, "INSERT INTO hivepending(key, newfile, oldfile) VALUES(?,?,?)");
  s.bind(1, id).bind(2, ansiToUtf8(newFile)).bind(3, ansiToUtf8(oldFile));
  if (s.step() != SQLITE_DONE) return ERROR_REGISTRY_CORRUPT;
  if (win9x()) {
    // Windows 95 and 98 take the new hive in at the call: the file may go.
    Stmt k(d, "INSERT INTO hivetaken(seq, bytes) VALUES(last_insert_rowid(), ?)");
    // last_insert_rowid() in that statement is the seq of the hivepending row just added, which
    // applyPendingHives joins on. No other insert may come between the two, and t saves both or
    // neither.
    k.blob(1, bytes.data(), (int)bytes.size());
    if (k.step() != SQLITE_DONE) return ERROR_REGISTRY_CORRUPT;
  }
  return t.commit() ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, LPDWORD size) {
  if (DWORD e = hostFaultHit("RegGetKeySecurity")) return (LSTATUS)e;
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  return (LSTATUS)orva::fs::keySdGet(keySd(d, id), what, sd, size ? *size : 0, size);
}

LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd) {
  if (DWORD e = hostFaultHit("RegSetKeySecurity")) return (LSTATUS)e;
  int64_t id = keyId(key);
  if (!id) return ERROR_INVALID_HANDLE;
  sqlite3* d = db();
  if (!d) return ERROR_REGISTRY_CORRUPT;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  std::string bytes;
  // The lock is held from reading the old descriptor to storing the new one, so two threads that
  // set different parts do not lose each other's change. On an error the stored row stays as it
  // was.
  if (DWORD e = orva::fs::keySdSet(keySd(d, id), what, sd, &bytes)) return (LSTATUS)e;
  Stmt s(d, "INSERT OR REPLACE INTO keysec(key, sd) VALUES(?,?)");
  s.bind(1, id).blob(2, bytes.data(), (int)bytes.size());
  return s.step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
}

std::vector<HostHiveReplacement> hostPendingHiveReplacements() {
  std::vector<HostHiveReplacement> out;
  sqlite3* d = db();
  if (!d) return out;
  std::lock_guard<std::recursive_mutex> g(gDbM);
  Stmt s(d, "SELECT key, newfile, oldfile FROM hivepending ORDER BY seq");
  while (s.step() == SQLITE_ROW) {
    int64_t id = s.i64(0);
    std::string nf = s.text(1), of = s.text(2);
    // keyPathOf runs statements of its own while s is still stepping, which SQLite allows on one
    // connection.
    out.push_back({keyPathOf(d, id), nf, of});
  }
  return out;
}

// Adds both registry entries of a user: the profile path below ProfileList and a key named by
// sidText below HKEY_USERS. Keys that exist are reused, so a second call only sets the path again.
// If the second part fails, the first one stays.
bool hostAddUserProfile(const char* sidText, const char* profilePath) {
  if (!sidText || !*sidText || !profilePath) return false;
  HKEY k = nullptr;
  std::string path = std::string("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + sidText;
  if (createKey(HKEY_LOCAL_MACHINE, path, "", REG_OPTION_BACKUP_RESTORE, &k, nullptr) != ERROR_SUCCESS) return false;
  // The value goes through the ANSI call, so the path is converted to UTF-16, and the added 1
  // stores the terminator with it.
  LSTATUS rc = RegSetValueExA(k, "ProfileImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(profilePath),
                              (DWORD)strlen(profilePath) + 1);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return false;
  if (createKey(HKEY_USERS, sidText, "", REG_OPTION_BACKUP_RESTORE, &k, nullptr) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}
