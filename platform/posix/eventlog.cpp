// The event log of the simulated host, kept in SQLite.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include "kobject.h"
#include "orva/host.h"
#include "win/winevt.h"
#include "win/winfs.h"

namespace orva::k {
namespace {

// Writes reported events into an SQLite table and serves log backups from separate files. On the
// writing side a KEventSource handle carries the source and its log to report, which adds one row,
// and hostEventRecords reads the rows back. On the reading side a KEventLogRead handle names a
// log, whose bytes hostSetEventLogBytes stores and BackupEventLogA copies out; these bytes don't
// come from the table. The database connection is opened on first use and shared under gEvM.
struct KEventSource : KObject {
  std::string source, log;
  KEventSource() : KObject(KType::Other) {}
};

std::mutex gEvM;
sqlite3* gEvDb = nullptr;

void closeEvDb() {
  // Takes gEvM itself, so a reset must not be started by a thread that already holds it.
  std::lock_guard<std::mutex> g(gEvM);
  if (gEvDb) sqlite3_close(gEvDb);
  gEvDb = nullptr;
}

// The caller holds gEvM. Null means that the database couldn't be opened or its table not created;
// the next call then tries again.
sqlite3* evdb() {
  if (gEvDb) return gEvDb;
  static bool hooked = false;
  // The reset hook is registered once for the process, although the database may be opened again
  // after each reset.
  if (!hooked) {
    hostOnReset(closeEvDb);
    hooked = true;
  }
  std::string path = hostPath("eventlog.db");
  // Creates the file with access for its owner only before SQLite opens it, as SQLite would choose
  // wider permissions for a new file.
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  if (sqlite3_open(path.c_str(), &gEvDb) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it has to be closed too.
    sqlite3_close(gEvDb);
    gEvDb = nullptr;
    return nullptr;
  }
  // Waits up to 30 seconds for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(gEvDb, 30000);
  const char* schema =
      "CREATE TABLE IF NOT EXISTS events(log TEXT NOT NULL, record INTEGER NOT NULL, time INTEGER NOT NULL,"
      " type INTEGER, category INTEGER, event INTEGER, source TEXT, sid TEXT, strings BLOB, data BLOB,"
      " PRIMARY KEY(log, record));";
  if (sqlite3_exec(gEvDb, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(gEvDb);
    gEvDb = nullptr;
  }
  return gEvDb;
}

// "S-1-5-21-..." from a binary SID (revision, count, 6-byte authority,
// 32-bit sub-authorities).
std::string sidText(PSID p) {
  if (!p) return {};
  auto* b = static_cast<const BYTE*>(p);
  unsigned count = b[1];
  // Null, another revision or more than 15 sub-authorities gives an empty text, and the event is
  // stored without a SID.
  if (b[0] != 1 || count > 15) return {};
  unsigned long long auth = 0;
  // The authority is big-endian, the sub-authorities little-endian. Bytes 01 02, 00 00 00 00 00
  // 05, 20 00 00 00, 20 02 00 00 give "S-1-5-32-544".
  for (int i = 2; i < 8; ++i) auth = (auth << 8) | b[i];
  std::string s = "S-1-" + std::to_string(auth);
  for (unsigned i = 0; i < count; ++i) {
    DWORD sub;
    memcpy(&sub, b + 8 + 4 * i, 4);
    s += "-" + std::to_string(sub);
  }
  return s;
}

std::string logOfSource(const std::string& source) {
  // A source registered under a log other than Application names it.
  HKEY k;
  const char* logs[] = {"Application", "System", "Security"};
  for (const char* log : logs) {
    std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + log + "\\" + source;
    // The first log with a key for the source wins. An unregistered source falls back to
    // Application.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) == ERROR_SUCCESS) {
      RegCloseKey(k);
      return log;
    }
  }
  return "Application";
}

HANDLE registerSource(const std::string& server, const std::string& source) {
  if (!server.empty()) {
    std::string m = server;
    while (!m.empty() && m[0] == '\\') m.erase(0, 1);
    for (auto& c : m) c = (char)toupper((unsigned char)c);
    // Only this host is accepted: "\\\\myhost" is compared as "MYHOST". An empty server name skips
    // the check.
    if (m != hostComputerName()) {
      SetLastError(ERROR_BAD_NETPATH);
      return nullptr;
    }
  }
  if (DWORD e = hostFaultHit("RegisterEventSource")) {
    SetLastError(e);
    return nullptr;
  }
  if (source.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The handle owns this object until DeregisterEventSource releases it.
  auto* s = new KEventSource();
  s->source = source;
  s->log = logOfSource(source);
  return s;
}

KEventSource* asSource(HANDLE h) {
  // The cast also rejects valid handles of another kind, such as one from OpenEventLogA.
  auto* s = dynamic_cast<KEventSource*>(fromHandle(h));
  if (!s) SetLastError(ERROR_INVALID_HANDLE);
  return s;
}

BOOL report(HANDLE h, WORD type, WORD category, DWORD id, PSID sid, const std::vector<std::string>& strings,
            DWORD dataSize, LPVOID data) {
  KEventSource* s = asSource(h);
  if (!s) return FALSE;
  if (DWORD e = hostFaultHit("ReportEvent")) {
    SetLastError(e);
    return FALSE;
  }
  std::string joined;
  // Each string ends in a NUL, so {"a", "bc"} becomes 5 bytes and empty strings keep their place.
  // That is why the column is bound as a blob.
  for (auto& t : strings) joined += t + '\0';
  std::lock_guard<std::mutex> g(gEvM);
  sqlite3* d = evdb();
  if (!d) {
    SetLastError(ERROR_CANTWRITE);
    return FALSE;
  }
  // Takes the write lock before the highest record number is read, so two writers can't draw the
  // same one. Numbers start at 1 in each log.
  sqlite3_exec(d, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(d,
                     "INSERT INTO events VALUES(?1, (SELECT COALESCE(MAX(record),0)+1 FROM events WHERE log=?1),"
                     " ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     -1, &st, nullptr);
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // Turns 100 ns ticks since 1601 into seconds since 1970: 116444736000000000 ticks are
  // 11644473600 seconds and give 0.
  long long secs = (long long)((((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime) / 10000000ULL) - 11644473600LL;
  std::string sidT = sidText(sid);
  sqlite3_bind_text(st, 1, s->log.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, secs);
  sqlite3_bind_int(st, 3, type);
  sqlite3_bind_int(st, 4, category);
  sqlite3_bind_int64(st, 5, id);
  sqlite3_bind_text(st, 6, s->source.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 7, sidT.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(st, 8, joined.data(), (int)joined.size(), SQLITE_TRANSIENT);
  // A null pointer is stored as an empty blob, whatever size was passed.
  sqlite3_bind_blob(st, 9, data ? data : "", data ? (int)dataSize : 0, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE || sqlite3_exec(d, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // A failed insert or commit can leave the transaction open on the shared connection, where it
    // would make the next BEGIN fail.
    sqlite3_exec(d, "ROLLBACK", nullptr, nullptr, nullptr);
    SetLastError(ERROR_CANTWRITE);
    return FALSE;
  }
  return TRUE;
}

}  // namespace
}  // namespace orva::k

using namespace orva::k;

HANDLE RegisterEventSourceA(LPCSTR server, LPCSTR source) {
  return registerSource(server ? server : "", ansiToUtf8(source));
}
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
  return registerSource(utf16ToUtf8(server), utf16ToUtf8(source));
}

BOOL DeregisterEventSource(HANDLE h) {
  KEventSource* s = asSource(h);
  if (!s) return FALSE;
  s->release();
  return TRUE;
}

BOOL ReportEventA(HANDLE h, WORD type, WORD category, DWORD id, PSID sid, WORD n, DWORD dataSize, LPCSTR* strings,
                  LPVOID data) {
  std::vector<std::string> v;
  // Without a string array the event still gets n empty strings.
  for (WORD i = 0; i < n; ++i) v.push_back(ansiToUtf8(strings ? strings[i] : ""));
  return report(h, type, category, id, sid, v, dataSize, data);
}

BOOL ReportEventW(HANDLE h, WORD type, WORD category, DWORD id, PSID sid, WORD n, DWORD dataSize, LPCWSTR* strings,
                  LPVOID data) {
  std::vector<std::string> v;
  for (WORD i = 0; i < n; ++i) v.push_back(utf16ToUtf8(strings ? strings[i] : u""));
  return report(h, type, category, id, sid, v, dataSize, data);
}

std::vector<HostEventRecord> hostEventRecords(const char* log) {
  std::vector<HostEventRecord> out;
  std::lock_guard<std::mutex> g(gEvM);
  sqlite3* d = evdb();
  if (!d) return out;
  sqlite3_stmt* st = nullptr;
  // Rows come in the order they were written, across logs when log is null. SELECT * ties the
  // column numbers below to the order in the schema.
  sqlite3_prepare_v2(d,
                     log ? "SELECT * FROM events WHERE log=? ORDER BY rowid" : "SELECT * FROM events ORDER BY rowid",
                     -1, &st, nullptr);
  if (log) sqlite3_bind_text(st, 1, log, -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    HostEventRecord r;
    auto text = [&](int c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    auto blob = [&](int c) {
      const void* b = sqlite3_column_blob(st, c);
      return b ? std::string(static_cast<const char*>(b), (size_t)sqlite3_column_bytes(st, c)) : std::string();
    };
    r.log = text(0);
    r.record = sqlite3_column_int64(st, 1);
    r.time = sqlite3_column_int64(st, 2);
    r.type = (unsigned)sqlite3_column_int(st, 3);
    r.category = (unsigned)sqlite3_column_int(st, 4);
    r.eventId = (unsigned long)sqlite3_column_int64(st, 5);
    r.source = text(6);
    r.sid = text(7);
    std::string joined = blob(8);
    for (size_t i = 0; i < joined.size();) {
      size_t z = joined.find('\0', i);
      // Undoes the joining in report: each NUL closes one string, so the last one adds no empty
      // string. Bytes without a final NUL form the last string.
      if (z == std::string::npos) z = joined.size();
      r.strings.push_back(joined.substr(i, z - i));
      i = z + 1;
    }
    r.data = blob(9);
    out.push_back(r);
  }
  sqlite3_finalize(st);
  return out;
}

// ---- the reading side: saving a log to a file ----
namespace {

// A type of its own, so that the calls for event sources and those for opened logs reject each
// other's handles.
struct KEventLogRead : orva::k::KObject {
  std::string log;
  KEventLogRead() : KObject(orva::k::KType::Other) {}
};

// "Application", "Security" or "System" for any case of those, else "".
std::string logName(const char* name) {
  static const char* const kLogs[] = {"Application", "Security", "System"};
  if (!name) return {};
  for (const char* l : kLogs)
    if (strcasecmp(l, name) == 0) return l;
  return {};
}

std::string logFile(const std::string& log) { return hostPath("eventlogs/" + log + ".evt"); }

DWORD fault(const char* call, const std::string& log) {
  // A fault can be set for the call as a whole or for one log, as in "BackupEventLog:Security";
  // the general one is asked first.
  if (DWORD e = hostFaultHit(call)) return e;
  return hostFaultHit((std::string(call) + ":" + log).c_str());
}

}  // namespace

bool hostSetEventLogBytes(const char* log, const std::string& bytes) {
  std::string l = logName(log);
  if (l.empty()) return false;
  ::mkdir(hostPath("eventlogs").c_str(), 0700);
  // Replaces the log's earlier bytes. The events table isn't touched.
  std::ofstream f(logFile(l), std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), (std::streamsize)bytes.size());
  return (bool)f;
}

HANDLE OpenEventLogA(LPCSTR server, LPCSTR log) {
  if (DWORD e = hostFaultHit("OpenEventLog")) {
    SetLastError(e);
    return nullptr;
  }
  if (server && *server) {
    std::string m = server;
    while (!m.empty() && m[0] == '\\') m.erase(0, 1);
    for (auto& c : m) c = (char)toupper((unsigned char)c);
    if (m != hostComputerName()) {
      SetLastError(ERROR_BAD_NETPATH);
      return nullptr;
    }
  }
  // The standard spelling is kept from here on, as it goes into the file name and the fault name.
  std::string l = logName(log);
  if (l.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (DWORD e = hostFaultHit(("OpenEventLog:" + l).c_str())) {
    SetLastError(e);
    return nullptr;
  }
  auto* h = new KEventLogRead();
  h->log = l;
  return h;
}

BOOL BackupEventLogA(HANDLE h, LPCSTR backupFile) {
  auto* r = dynamic_cast<KEventLogRead*>(orva::k::fromHandle(h));
  if (!r) {
    // The fault is asked for even without a valid handle, so a configured code takes precedence
    // over ERROR_INVALID_HANDLE.
    if (DWORD e = hostFaultHit("BackupEventLog")) SetLastError(e);
    else SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (DWORD e = fault("BackupEventLog", r->log)) {
    SetLastError(e);
    return FALSE;
  }
  if (!backupFile || !*backupFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string bytes;
  {
    std::ifstream f(logFile(r->log), std::ios::binary);
    // A log without stored bytes is no error; its backup is an empty file.
    if (f) {
      std::ostringstream o;
      o << f.rdbuf();
      bytes = o.str();
    }
  }
  // CREATE_NEW refuses to overwrite an existing backup, which is reported as ERROR_ALREADY_EXISTS.
  HANDLE out = CreateFileA(backupFile, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_EXISTS) SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  DWORD done = 0;
  BOOL ok = bytes.empty() || (WriteFile(out, bytes.data(), (DWORD)bytes.size(), &done, nullptr) &&
                              done == (DWORD)bytes.size());
  // Saved before the handle is closed and the file deleted, as both may change the last error.
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(out);
  if (!ok) {
    // A partial backup isn't left behind. The handle is closed first, because it was opened
    // without sharing.
    DeleteFileA(backupFile);
    // A short write can succeed without an error code, so ERROR_WRITE_FAULT stands in for 0.
    SetLastError(err ? err : ERROR_WRITE_FAULT);
  }
  return ok;
}

BOOL CloseEventLog(HANDLE h) {
  // With a fault set the handle isn't released, so it can still be closed later.
  if (DWORD e = hostFaultHit("CloseEventLog")) {
    SetLastError(e);
    return FALSE;
  }
  auto* r = dynamic_cast<KEventLogRead*>(orva::k::fromHandle(h));
  if (!r) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  r->release();
  return TRUE;
}
