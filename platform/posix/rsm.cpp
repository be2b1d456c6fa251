// The removable-storage manager of the simulated host (winrsm.h, and the
// host's side in orva/hostrsm.h).
//
// The database is one file, "rsm.db" in the host directory: a header, the
// objects (each its 896-byte information record, its member list and the
// bytes of its last on-media identifier) and the operator requests.  Every
// call reads it whole under an exclusive flock, works on the copy and writes
// it back when it changed, so the sessions of all processes of the host see
// one database and no call sees half of another's change.  Sessions, the
// call log and the session list are the process's own.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "fsint.h"
#include "orva/host.h"
#include "orva/hostrsm.h"
#include "win/wintypes.h"
#include "win/winerror.h"
#include "win/winbase.h"
#include "win/winfs.h"
#include "win/winnls.h"
#include "win/winsys.h"
#include "win/winrsm.h"

namespace {

// Goes first in rsm.db and in an export, and decode refuses bytes that begin otherwise. The
// records behind it are raw struct bytes, so a change to their layout or order needs a new value
// here, or old files would be read wrongly.
constexpr char kMagic[8] = {'O', 'R', 'S', 'M', 'D', 'B', '0', '1'};

struct Obj {
  // Holds type, id, name, state and the per-type data under Info. The count fields in the stored
  // record are not kept current; Tx::view fills them in on the way out.
  NTMS_OBJECTINFORMATIONA info;
  // Ids, not pointers, so an entry may name a media type that has since been removed. Readers look
  // each one up and skip those that are gone.
  std::vector<NTMS_GUID> members;  // a library's media types
  std::string blob;                // a logical medium's last identifier bytes
};

// What encode writes and decode reads. A default Db is the valid empty database that a missing or
// new file stands for.
struct Db {
  // Nonzero while the host has the service stopped. Opening a session, exporting and importing
  // check it; the other calls on an already open session do not.
  uint32_t stopped = 0;
  // Counter behind the ids of both objects and operator requests. It goes up by one for each id
  // and is saved with the database, so removing an object does not free its number for reuse.
  uint64_t next = 1;
  // Kept in order of creation, which is also the order of enumeration and of every first-match
  // search. Pointers and references into it hold until the next add or erase.
  std::vector<Obj> objs;
  std::vector<HostRsmOperatorRequest> reqs;
};

// An all-zero id means "none" throughout: no container, no parent pool, no medium in a drive, no
// restriction on the media type.
bool isZero(const NTMS_GUID& g) {
  for (BYTE b : g.id)
    if (b) return false;
  return true;
}
bool same(const NTMS_GUID& a, const NTMS_GUID& b) { return memcmp(a.id, b.id, 16) == 0; }

// Gives 32 lowercase digits. Each snprintf writes two digits and a terminator that the next round
// overwrites, so the last terminator lands at buf[32], well inside the 40 bytes.
std::string hexId(const NTMS_GUID& g) {
  char buf[40];
  for (int i = 0; i < 16; ++i) snprintf(buf + 2 * i, 3, "%02x", g.id[i]);
  return buf;
}

// ---- the file ----
struct Reader {
  const std::string& s;
  // Stays at or below s.size(), so the subtraction in the length checks cannot wrap, whatever
  // length a damaged file claims.
  size_t at = 0;
  // Goes false at the first short read and stays so. Callers can read a run of fields and test it
  // once at the end.
  bool ok = true;
  // On a short read the target is zeroed, so a count read past the end comes back as 0 and not as
  // leftover memory.
  void take(void* p, size_t n) {
    if (!ok || s.size() - at < n) {
      ok = false;
      memset(p, 0, n);
      return;
    }
    memcpy(p, s.data() + at, n);
    at += n;
  }
  uint32_t u32() {
    uint32_t v;
    take(&v, 4);
    return v;
  }
  // The length prefix is checked against the bytes that remain before anything is copied, so a
  // huge length from a damaged file fails here and does not allocate.
  std::string str() {
    uint32_t n = u32();
    if (!ok || s.size() - at < n) {
      ok = false;
      return {};
    }
    std::string r = s.substr(at, n);
    at += n;
    return r;
  }
};

void put(std::string& o, const void* p, size_t n) { o.append(static_cast<const char*>(p), n); }
void put32(std::string& o, uint32_t v) { put(o, &v, 4); }
// Layout is a 4-byte length and then the bytes, with no terminator, so blobs that contain zero
// bytes survive the round trip. Reader::str is the counterpart.
void putStr(std::string& o, const std::string& s) {
  put32(o, (uint32_t)s.size());
  o += s;
}

// Reads fields in exactly the order encode writes them; the two must be changed together. On
// failure db may be partly filled, and both callers throw that away: Tx starts a new Db,
// ImportNtmsDatabase drops its local one.
bool decode(const std::string& s, Db& db) {
  // A file that O_CREAT has just made is empty, and that counts as a fresh database.
  // ImportNtmsDatabase has to refuse empty input itself because of this.
  if (s.empty()) return true;
  Reader r{s};
  char magic[8];
  r.take(magic, 8);
  if (!r.ok || memcmp(magic, kMagic, 8) != 0) return false;
  db.stopped = r.u32();
  r.take(&db.next, 8);
  uint32_t n = r.u32();
  // Testing r.ok on every round ends the loop at the first short read, so a damaged count cannot
  // push billions of empty objects.
  for (uint32_t i = 0; r.ok && i < n; ++i) {
    Obj o;
    r.take(&o.info, sizeof o.info);
    uint32_t m = r.u32();
    for (uint32_t j = 0; r.ok && j < m; ++j) {
      NTMS_GUID g;
      r.take(&g, sizeof g);
      o.members.push_back(g);
    }
    o.blob = r.str();
    db.objs.push_back(std::move(o));
  }
  n = r.u32();
  for (uint32_t i = 0; r.ok && i < n; ++i) {
    HostRsmOperatorRequest q;
    q.type = r.u32();
    q.wide = r.u32() != 0;
    q.text = r.str();
    r.take(&q.arg1, 16);
    r.take(&q.arg2, 16);
    r.take(&q.id, 16);
    db.reqs.push_back(std::move(q));
  }
  return r.ok;
}

// Integers and records go out in the machine's own byte order and struct layout. An empty database
// takes 28 bytes: 8 magic, 4 stopped, 8 next, 4 object count, 4 request count. An object with two
// members and a 5-byte blob adds 896 + 4 + 32 + 4 + 5 = 941.
std::string encode(const Db& db) {
  std::string o;
  put(o, kMagic, 8);
  put32(o, db.stopped);
  put(o, &db.next, 8);
  put32(o, (uint32_t)db.objs.size());
  for (const Obj& x : db.objs) {
    put(o, &x.info, sizeof x.info);
    put32(o, (uint32_t)x.members.size());
    for (const auto& g : x.members) put(o, &g, sizeof g);
    putStr(o, x.blob);
  }
  put32(o, (uint32_t)db.reqs.size());
  for (const auto& q : db.reqs) {
    put32(o, q.type);
    put32(o, q.wide ? 1 : 0);
    putStr(o, q.text);
    put(o, &q.arg1, 16);
    put(o, &q.arg2, 16);
    put(o, &q.id, 16);
  }
  return o;
}

// The database held for one call.
class Tx {
 public:
  // Opens, locks and reads the database. A flock belongs to the open file, so a second Tx made by
  // the same thread while one is alive would wait for itself: make one Tx per call and pass it to
  // helpers.
  Tx() {
    std::string path = hostPath("rsm.db");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // With no file the object still works on an empty db, but ok() is false and the destructor
    // saves nothing.
    if (fd_ < 0) return;
    // A signal can interrupt the wait for another process's lock, so the wait is taken up again.
    while (flock(fd_, LOCK_EX) < 0 && errno == EINTR) {
    }
    std::string s;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      s.append(buf, (size_t)n);
    }
    if (!decode(s, db)) db = Db();  // an unreadable file starts a new database
  }
  // Saves when dirty is set, then closes. The close is what gives up the lock, so it must follow
  // the write, or another process could read a half-written file.
  ~Tx() {
    if (fd_ < 0) return;
    if (dirty) {
      std::string s = encode(db);
      if (ftruncate(fd_, 0) == 0) {
        size_t at = 0;
        while (at < s.size()) {
          // Writes at an explicit offset because reading has left the file position at the old
          // end; a plain write after the truncation would begin there and leave a gap of zeros.
          // Short writes continue from the bytes already stored.
          ssize_t n = pwrite(fd_, s.data() + at, s.size() - at, (off_t)at);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          at += (size_t)n;
        }
      }
    }
    ::close(fd_);
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  bool ok() const { return fd_ >= 0; }

  Db db;
  // Must be set by whatever changes db, directly or through add and touch; otherwise the change is
  // lost with the object. Calls that only read leave it false and the file is not rewritten.
  bool dirty = false;

  // A null or zero id gives null, so callers can pass optional arguments and unset link fields
  // straight in. Type 0 accepts any type.
  Obj* find(const NTMS_GUID* id, DWORD type = 0) {
    if (!id || isZero(*id)) return nullptr;
    for (Obj& o : db.objs)
      if (same(o.info.ObjectGuid, *id)) return (type == 0 || o.info.dwType == type) ? &o : nullptr;
    return nullptr;
  }
  // Appends a zeroed object with id, times and a ready, enabled state; the caller fills in the
  // per-type fields. The vector may reallocate, so earlier Obj pointers and references are void
  // afterwards, and the returned one holds only until the next add or erase.
  Obj& add(DWORD type, const char* name) {
    Obj o{};
    o.info.dwSize = sizeof o.info;
    o.info.dwType = type;
    uint64_t n = db.next++;
    // The id is the 8-byte counter, a 4-byte tag, the type's low byte and three zero bytes. On a
    // little-endian machine the first id begins, in hexId form, 0100000000000000 52534d4f. The tag
    // keeps object ids apart from request ids, which draw on the same counter.
    memcpy(o.info.ObjectGuid.id, &n, 8);
    memcpy(o.info.ObjectGuid.id + 8, "RSMO", 4);
    o.info.ObjectGuid.id[12] = (BYTE)type;
    GetSystemTime(&o.info.Created);
    o.info.Modified = o.info.Created;
    o.info.Enabled = TRUE;
    o.info.dwOperationalState = NTMS_READY;
    if (name) snprintf(o.info.szName, sizeof o.info.szName, "%s", name);
    db.objs.push_back(std::move(o));
    dirty = true;
    return db.objs.back();
  }
  // To be called after changing an object's fields: it stamps Modified and marks the database for
  // saving.
  void touch(Obj& o) {
    GetSystemTime(&o.info.Modified);
    dirty = true;
  }
  template <class F>
  std::vector<Obj*> all(DWORD type, F pred) {
    std::vector<Obj*> r;
    for (Obj& o : db.objs)
      if (o.info.dwType == type && pred(o)) r.push_back(&o);
    return r;
  }
  std::vector<Obj*> partitionsOfLogical(const NTMS_GUID& lm) {
    return all(NTMS_PARTITION, [&](Obj& p) { return same(p.info.Info.Partition.LogicalMedia, lm); });
  }
  std::vector<Obj*> partitionsOfPhysical(const NTMS_GUID& pm) {
    return all(NTMS_PARTITION, [&](Obj& p) { return same(p.info.Info.Partition.PhysicalMedia, pm); });
  }
  // A zero parent searches the top level, since pools without a parent store a zero Parent. Names
  // match without regard to case, so "Backup" and "BACKUP" under one parent are the same pool.
  Obj* childPool(const NTMS_GUID& parent, const std::string& name) {
    for (Obj& o : db.objs)
      if (o.info.dwType == NTMS_MEDIA_POOL && same(o.info.Info.MediaPool.Parent, parent) &&
          strcasecmp(o.info.szName, name.c_str()) == 0)
        return &o;
    return nullptr;
  }
  // The record as a query gives it: counts from the database.
  NTMS_OBJECTINFORMATIONA view(const Obj& o) {
    // Works on a copy, so the computed counts go to the caller and not into the stored record.
    NTMS_OBJECTINFORMATIONA i = o.info;
    const NTMS_GUID& id = o.info.ObjectGuid;
    // Each count scans the whole object list. Computing it on demand means that add, move and
    // remove have no counters to keep in step.
    auto count = [&](DWORD type, auto pred) { return (DWORD)all(type, pred).size(); };
    switch (o.info.dwType) {
      case NTMS_LIBRARY:
        i.Info.Library.dwNumberOfDrives = count(NTMS_DRIVE, [&](Obj& d) { return same(d.info.Info.Drive.Library, id); });
        i.Info.Library.dwNumberOfSlots =
            count(NTMS_STORAGESLOT, [&](Obj& s) { return same(s.info.Info.StorageSlot.Library, id); });
        // Counts the stored member ids, without checking that each still names an existing media
        // type.
        i.Info.Library.dwNumberOfMediaTypes = (DWORD)o.members.size();
        break;
      case NTMS_MEDIA_POOL:
        i.Info.MediaPool.dwNumberOfPhysicalMedia =
            count(NTMS_PHYSICAL_MEDIA, [&](Obj& m) { return same(m.info.Info.PhysicalMedia.MediaPool, id); });
        i.Info.MediaPool.dwNumberOfLogicalMedia =
            count(NTMS_LOGICAL_MEDIA, [&](Obj& m) { return same(m.info.Info.LogicalMedia.MediaPool, id); });
        i.Info.MediaPool.dwNumberOfMediaPools =
            count(NTMS_MEDIA_POOL, [&](Obj& m) { return same(m.info.Info.MediaPool.Parent, id); });
        break;
      case NTMS_LOGICAL_MEDIA:
        i.Info.LogicalMedia.dwNumberOfPartitions = (DWORD)partitionsOfLogical(id).size();
        break;
      case NTMS_PHYSICAL_MEDIA:
        i.Info.PhysicalMedia.dwNumberOfPartitions = (DWORD)partitionsOfPhysical(id).size();
        break;
      default:
        break;
    }
    return i;
  }

 private:
  int fd_ = -1;
};

// ---- sessions and the call log ----
struct Session {
  std::string application;
};
// Guards gSessions and gLog. It is not recursive, so logCall and sessionOk must not be called
// while it is held.
std::mutex gM;
// Owns the sessions. The handle given to a caller is the Session pointer itself, and being in this
// set is what makes it valid.
std::set<Session*> gSessions;
std::vector<std::string> gLog;

void logCall(const std::string& line) {
  std::lock_guard<std::mutex> g(gM);
  // Keeps the newest 4096 lines: when the log is full, the oldest is dropped before the new one
  // goes in.
  if (gLog.size() >= 4096) gLog.erase(gLog.begin());
  gLog.push_back(line);
}

// Compares the pointer value without following it, so a closed or invented handle is refused and
// not dereferenced.
bool sessionOk(HANDLE h) {
  std::lock_guard<std::mutex> g(gM);
  return gSessions.count(static_cast<Session*>(h)) != 0;
}

// Common entry of the session calls. A nonzero code from hostFaultHit becomes the call's result
// even when the session is invalid. Each call logs itself first, so failed calls appear in the log
// too.
#define RSM_ENTER(name, session)                     \
  if (DWORD e_ = hostFaultHit(name)) return e_;      \
  if (!sessionOk(session)) return ERROR_INVALID_HANDLE

std::string ansiToUtf8(const char* s) {
  // With a length of -1 the result counts the terminator: "abc" gives n = 4, the buffer gets 4
  // units, and the resize to 3 below drops the terminator.
  int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  // Text that cannot be converted is passed on byte for byte, so the message is not lost.
  if (n <= 0) return s;
  std::u16string w((size_t)n, u'\0');
  MultiByteToWideChar(CP_ACP, 0, s, -1, reinterpret_cast<LPWSTR>(w.data()), n);
  w.resize((size_t)n - 1);
  return orva::fs::toUtf8(w);
}

// Splits a pool path at backslashes: "A\B" gives A and B. A leading, trailing or doubled backslash
// makes an empty part and fails, as does a part of NTMS_OBJECTNAME_LENGTH bytes or more. On
// success there is at least one part, which lookupPool relies on.
bool splitPath(const char* name, std::vector<std::string>& parts) {
  if (!name || !*name) return false;
  std::string s(name), cur;
  // The added backslash closes the last part, so it goes through the same checks as the others.
  for (char c : s + "\\") {
    if (c != '\\') {
      cur += c;
      continue;
    }
    if (cur.empty() || cur.size() >= NTMS_OBJECTNAME_LENGTH) return false;
    parts.push_back(cur);
    cur.clear();
  }
  return true;
}

// A pool by its path; *parent gets the id of its parent (when it exists).
DWORD lookupPool(Tx& tx, const std::vector<std::string>& parts, NTMS_GUID& parent, Obj*& pool) {
  // Starts at the top level. The result tells two cases apart: an error means an ancestor is
  // missing, while 0 with a null pool means only the last part is missing and can be created under
  // parent.
  parent = NTMS_GUID{};
  pool = nullptr;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Obj* p = tx.childPool(parent, parts[i]);
    if (!p) return ERROR_OBJECT_NOT_FOUND;
    parent = p->info.ObjectGuid;
  }
  pool = tx.childPool(parent, parts.back());
  return 0;
}

// Returns the oldest scratch pool whose media type equals the one asked for; a zero media type
// finds only a scratch pool that has none itself.
Obj* scratchPoolFor(Tx& tx, const NTMS_GUID& mediaType) {
  for (Obj& o : tx.db.objs)
    if (o.info.dwType == NTMS_MEDIA_POOL && o.info.Info.MediaPool.PoolType == NTMS_POOLTYPE_SCRATCH &&
        same(o.info.Info.MediaPool.MediaType, mediaType))
      return &o;
  return nullptr;
}

Obj* availablePartition(Tx& tx, const NTMS_GUID& pool) {
  // Takes the oldest usable side of the oldest usable medium. A disabled medium rules out all its
  // sides, whatever their own state.
  for (Obj* m : tx.all(NTMS_PHYSICAL_MEDIA, [&](Obj& m) { return same(m.info.Info.PhysicalMedia.MediaPool, pool); })) {
    if (!m->info.Enabled) continue;
    for (Obj* p : tx.partitionsOfPhysical(m->info.ObjectGuid))
      if (p->info.Info.Partition.State == NTMS_PARTSTATE_AVAILABLE && p->info.Enabled) return p;
  }
  return nullptr;
}

// The drive a partition is in (mounted or loaded), or null.
Obj* driveHolding(Tx& tx, const NTMS_GUID& partition) {
  for (Obj* d : tx.all(NTMS_DRIVE, [&](Obj& d) {
         // A dismounted drive is passed over even if it still has a saved partition id, which
         // hostRsmSetDrive can leave there.
         return d.info.Info.Drive.State != NTMS_DRIVESTATE_DISMOUNTED && same(d.info.Info.Drive.SavedPartitionId, partition);
       }))
    return d;
  return nullptr;
}

// Empties a drive: its medium goes back to its home slot.
void unloadDrive(Tx& tx, Obj& drive) {
  // The medium is reached through the saved partition, so this must come before the id is cleared
  // below. If the partition or medium no longer exists, the drive is emptied all the same.
  if (Obj* p = tx.find(&drive.info.Info.Drive.SavedPartitionId, NTMS_PARTITION))
    if (Obj* m = tx.find(&p->info.Info.Partition.PhysicalMedia, NTMS_PHYSICAL_MEDIA)) {
      m->info.Info.PhysicalMedia.Location = m->info.Info.PhysicalMedia.HomeSlot;
      m->info.Info.PhysicalMedia.LocationType = NTMS_STORAGESLOT;
      tx.touch(*m);
    }
  drive.info.Info.Drive.State = NTMS_DRIVESTATE_DISMOUNTED;
  drive.info.Info.Drive.SavedPartitionId = NTMS_GUID{};
  tx.touch(drive);
}

DWORD submitRequest(HANDLE session, DWORD request, const std::string& text, bool wide, const NTMS_GUID* arg1,
                    const NTMS_GUID* arg2, LPNTMS_GUID requestId) {
  // A range test, which takes the request constants as consecutive from NEWMEDIA to MESSAGE.
  if (request < NTMS_OPREQ_NEWMEDIA || request > NTMS_OPREQ_MESSAGE) return ERROR_INVALID_PARAMETER;
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  HostRsmOperatorRequest q;
  q.type = request;
  q.wide = wide;
  q.text = text;
  if (arg1) q.arg1 = *arg1;
  if (arg2) q.arg2 = *arg2;
  // Built like an object id, from the same counter but with its own tag, so a request and an
  // object cannot share an id.
  uint64_t n = tx.db.next++;
  memcpy(q.id.id, &n, 8);
  memcpy(q.id.id + 8, "RSMQ", 4);
  tx.db.reqs.push_back(q);
  tx.dirty = true;
  if (requestId) *requestId = q.id;
  return 0;
}

}  // namespace

// ---- the calls ----

HANDLE OpenNtmsSessionA(LPCSTR server, LPCSTR application, DWORD options) {
  logCall(std::string("OpenNtmsSessionA application=") + (application ? application : "(null)"));
  if (DWORD e = hostFaultHit("OpenNtmsSessionA")) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  if (!application) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // A null or empty server means this host. Leading backslashes are dropped, so "\\HOST" and
  // "HOST" are the same, and case does not matter.
  if (server && *server) {
    const char* s = server;
    while (*s == '\\') ++s;
    if (strcasecmp(s, hostComputerName().c_str()) != 0) {
      SetLastError(ERROR_BAD_NETPATH);
      return INVALID_HANDLE_VALUE;
    }
  }
  {
    // The inner block ends the Tx, and with it the file lock, before the session is registered;
    // the session itself is not part of the database.
    Tx tx;
    if (!tx.ok() || tx.db.stopped) {
      SetLastError(ERROR_NOT_READY);
      return INVALID_HANDLE_VALUE;
    }
  }
  auto* s = new Session{application};
  std::lock_guard<std::mutex> g(gM);
  gSessions.insert(s);
  SetLastError(ERROR_SUCCESS);
  return s;
}

DWORD CloseNtmsSession(HANDLE session) {
  logCall("CloseNtmsSession");
  if (DWORD e = hostFaultHit("CloseNtmsSession")) return e;
  std::lock_guard<std::mutex> g(gM);
  // The lookup comes before the delete, so closing a handle twice gives ERROR_INVALID_HANDLE and
  // does not free it again.
  auto it = gSessions.find(static_cast<Session*>(session));
  if (it == gSessions.end()) return ERROR_INVALID_HANDLE;
  delete *it;
  gSessions.erase(it);
  return 0;
}

DWORD CreateNtmsMediaPoolA(HANDLE session, LPCSTR poolName, const NTMS_GUID* mediaType, DWORD action,
                           LPSECURITY_ATTRIBUTES, LPNTMS_GUID poolId) {
  logCall(std::string("CreateNtmsMediaPoolA name=") + (poolName ? poolName : "(null)") +
          " mediaType=" + (mediaType && !isZero(*mediaType) ? hexId(*mediaType) : "none") +
          " action=" + std::to_string(action));
  RSM_ENTER("CreateNtmsMediaPoolA", session);
  // The bounds take OPEN_EXISTING as the lowest action and OPEN_ALWAYS as the highest. Which of
  // them applies is decided below, once it is known whether the pool exists.
  if (!poolId || action < NTMS_OPEN_EXISTING || action > NTMS_OPEN_ALWAYS) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> parts;
  if (!splitPath(poolName, parts)) return ERROR_INVALID_NAME;
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  NTMS_GUID parent;
  Obj* pool;
  // A missing ancestor fails for every action: creating a pool does not create the pools above it.
  if (DWORD e = lookupPool(tx, parts, parent, pool)) return e;
  // An existing pool is returned as it is; the media type passed in is neither checked nor
  // applied.
  if (pool) {
    if (action == NTMS_CREATE_NEW) return ERROR_ALREADY_EXISTS;
    *poolId = pool->info.ObjectGuid;
    return 0;
  }
  if (action == NTMS_OPEN_EXISTING) return ERROR_OBJECT_NOT_FOUND;
  if (mediaType && !isZero(*mediaType) && !tx.find(mediaType, NTMS_MEDIA_TYPE)) return ERROR_OBJECT_NOT_FOUND;
  // Safe to fill through the reference because nothing is added after it. The parent id is a copy
  // made by lookupPool, so the reallocation does not affect it.
  Obj& o = tx.add(NTMS_MEDIA_POOL, parts.back().c_str());
  o.info.Info.MediaPool.PoolType = NTMS_POOLTYPE_APPLICATION;
  if (mediaType) o.info.Info.MediaPool.MediaType = *mediaType;
  o.info.Info.MediaPool.Parent = parent;
  *poolId = o.info.ObjectGuid;
  return 0;
}

DWORD DeleteNtmsMediaPool(HANDLE session, const NTMS_GUID* poolId) {
  logCall("DeleteNtmsMediaPool");
  RSM_ENTER("DeleteNtmsMediaPool", session);
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  Obj* pool = tx.find(poolId, NTMS_MEDIA_POOL);
  if (!pool) return ERROR_OBJECT_NOT_FOUND;
  // Pools of other types, such as the scratch pools, cannot be deleted through this call.
  if (pool->info.Info.MediaPool.PoolType != NTMS_POOLTYPE_APPLICATION) return ERROR_ACCESS_DENIED;
  // The stored counts are not current, so emptiness has to be judged on the view.
  NTMS_OBJECTINFORMATIONA v = tx.view(*pool);
  if (v.Info.MediaPool.dwNumberOfMediaPools || v.Info.MediaPool.dwNumberOfPhysicalMedia ||
      v.Info.MediaPool.dwNumberOfLogicalMedia)
    return ERROR_DIR_NOT_EMPTY;
  // A copy, because erase_if moves elements while it compares, and pool points into that same
  // vector.
  NTMS_GUID id = pool->info.ObjectGuid;
  std::erase_if(tx.db.objs, [&](const Obj& o) { return same(o.info.ObjectGuid, id); });
  tx.dirty = true;
  return 0;
}

// count carries the room in list on entry and the number of objects on return. With three drives,
// a count of 2 gives ERROR_INSUFFICIENT_BUFFER, sets count to 3 and copies nothing; a count of 5
// copies three and sets count to 3.
DWORD EnumerateNtmsObject(HANDLE session, const NTMS_GUID* container, LPNTMS_GUID list, LPDWORD count, DWORD type,
                          DWORD options) {
  logCall("EnumerateNtmsObject type=" + std::to_string(type) +
          " container=" + (container && !isZero(*container) ? hexId(*container) : "none") +
          " count=" + (count ? std::to_string(*count) : "(null)"));
  RSM_ENTER("EnumerateNtmsObject", session);
  // A null list is accepted with a count of 0, which is how a caller asks for the size. No id is
  // written in that case, since any find at all exceeds 0.
  if (!count || (!list && *count)) return ERROR_INVALID_PARAMETER;
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  Obj* c = nullptr;
  if (container && !isZero(*container)) {
    // The container may be of any type here. One that does not fit the requested type mostly gives
    // an empty list and success, not an error.
    c = tx.find(container);
    if (!c) return ERROR_OBJECT_NOT_FOUND;
  }
  NTMS_GUID cid = c ? c->info.ObjectGuid : NTMS_GUID{};
  DWORD ct = c ? c->info.dwType : 0;
  std::vector<Obj*> found;
  auto any = [](Obj&) { return true; };
  switch (type) {
    case NTMS_LIBRARY:
      found = tx.all(type, any);
      break;
    case NTMS_DRIVE:
      found = tx.all(type, [&](Obj& d) { return !c || same(d.info.Info.Drive.Library, cid); });
      break;
    case NTMS_STORAGESLOT:
      found = tx.all(type, [&](Obj& s) { return !c || same(s.info.Info.StorageSlot.Library, cid); });
      break;
    case NTMS_MEDIA_TYPE:
      if (!c) {
        found = tx.all(type, any);
      } else if (ct == NTMS_LIBRARY) {
        // Follows the order of the library's own list and leaves out types that have been removed
        // since.
        for (const auto& g : c->members)
          if (Obj* m = tx.find(&g, NTMS_MEDIA_TYPE)) found.push_back(m);
      }
      break;
    case NTMS_MEDIA_POOL:
      // Without a container cid is zero, so this lists the top-level pools, where the other types
      // list every object. Nested pools are reached by asking again with their parent.
      found = tx.all(type, [&](Obj& p) { return same(p.info.Info.MediaPool.Parent, cid); });
      break;
    case NTMS_PHYSICAL_MEDIA:
      found = tx.all(type, [&](Obj& m) {
        return !c || (ct == NTMS_MEDIA_POOL && same(m.info.Info.PhysicalMedia.MediaPool, cid)) ||
               (ct == NTMS_LIBRARY && same(m.info.Info.PhysicalMedia.CurrentLibrary, cid));
      });
      break;
    case NTMS_LOGICAL_MEDIA:
      found = tx.all(type, [&](Obj& m) { return !c || same(m.info.Info.LogicalMedia.MediaPool, cid); });
      break;
    case NTMS_PARTITION:
      found = tx.all(type, [&](Obj& p) {
        if (!c) return true;
        const auto& pi = p.info.Info.Partition;
        if (ct == NTMS_PHYSICAL_MEDIA) return same(pi.PhysicalMedia, cid);
        if (ct == NTMS_LOGICAL_MEDIA) return same(pi.LogicalMedia, cid);
        // A partition does not record a pool; it belongs to the one its physical medium is in at
        // the moment.
        if (ct == NTMS_MEDIA_POOL) {
          Obj* m = tx.find(&pi.PhysicalMedia, NTMS_PHYSICAL_MEDIA);
          return m && same(m->info.Info.PhysicalMedia.MediaPool, cid);
        }
        return false;
      });
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  if (found.size() > *count) {
    *count = (DWORD)found.size();
    return ERROR_INSUFFICIENT_BUFFER;
  }
  for (size_t i = 0; i < found.size(); ++i) list[i] = found[i]->info.ObjectGuid;
  *count = (DWORD)found.size();
  return 0;
}

DWORD GetNtmsObjectInformationA(HANDLE session, const NTMS_GUID* id, LPNTMS_OBJECTINFORMATIONA info) {
  logCall("GetNtmsObjectInformationA type=" + std::to_string(info ? info->dwType : 0));
  RSM_ENTER("GetNtmsObjectInformationA", session);
  // The caller must fill in dwSize and dwType before the call; the type has to match the object's,
  // so the right part of Info gets read.
  if (!info || !id || info->dwSize != sizeof(NTMS_OBJECTINFORMATIONA)) return ERROR_INVALID_PARAMETER;
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  Obj* o = tx.find(id);
  if (!o) return ERROR_OBJECT_NOT_FOUND;
  if (o->info.dwType != info->dwType) return ERROR_INVALID_PARAMETER;
  *info = tx.view(*o);
  return 0;
}

// Takes over the name, description, enabled flag and, for pools, the two policies. Everything else
// in the caller's record is ignored, including ids, states and counts, so a record from a query
// can be edited and passed back.
DWORD SetNtmsObjectInformationA(HANDLE session, const NTMS_GUID* id, LPNTMS_OBJECTINFORMATIONA info) {
  logCall("SetNtmsObjectInformationA type=" + std::to_string(info ? info->dwType : 0));
  RSM_ENTER("SetNtmsObjectInformationA", session);
  if (!info || !id || info->dwSize != sizeof(NTMS_OBJECTINFORMATIONA)) return ERROR_INVALID_PARAMETER;
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  Obj* o = tx.find(id);
  if (!o) return ERROR_OBJECT_NOT_FOUND;
  if (o->info.dwType != info->dwType) return ERROR_INVALID_PARAMETER;
  // The precision limits how much is read from the caller's array, so one without a terminator is
  // not read past its end.
  snprintf(o->info.szName, sizeof o->info.szName, "%.*s", (int)sizeof info->szName - 1, info->szName);
  snprintf(o->info.szDescription, sizeof o->info.szDescription, "%.*s", (int)sizeof info->szDescription - 1,
           info->szDescription);
  o->info.Enabled = info->Enabled;
  if (o->info.dwType == NTMS_MEDIA_POOL) {
    o->info.Info.MediaPool.AllocationPolicy = info->Info.MediaPool.AllocationPolicy;
    o->info.Info.MediaPool.DeallocationPolicy = info->Info.MediaPool.DeallocationPolicy;
  }
  tx.touch(*o);
  return 0;
}

// Picks a free partition, creates a logical medium in the pool and links the two. The partition is
// the one named by the caller, or a free one in the pool, or one drawn from scratch when the
// pool's policy allows it.
DWORD AllocateNtmsMedia(HANDLE session, const NTMS_GUID* pool, const NTMS_GUID* partition, LPNTMS_GUID logicalMedia,
                        DWORD options, DWORD timeoutMs, LPVOID) {
  logCall("AllocateNtmsMedia options=" + std::to_string(options) + " timeout=" + std::to_string(timeoutMs) +
          " partition=" + (partition && !isZero(*partition) ? hexId(*partition) : "none"));
  RSM_ENTER("AllocateNtmsMedia", session);
  if (!logicalMedia) return ERROR_INVALID_PARAMETER;
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  Obj* p = tx.find(pool, NTMS_MEDIA_POOL);
  if (!p) return ERROR_OBJECT_NOT_FOUND;
  NTMS_GUID poolId = p->info.ObjectGuid;
  Obj* part = nullptr;
  if (partition && !isZero(*partition)) {
    part = tx.find(partition, NTMS_PARTITION);
    if (!part) return ERROR_OBJECT_NOT_FOUND;
    Obj* m = tx.find(&part->info.Info.Partition.PhysicalMedia, NTMS_PHYSICAL_MEDIA);
    // A named partition must already be in the pool; the scratch pool is not consulted on this
    // path.
    if (!m || !same(m->info.Info.PhysicalMedia.MediaPool, poolId)) return ERROR_INVALID_MEDIA;
    if (part->info.Info.Partition.State != NTMS_PARTSTATE_AVAILABLE || !m->info.Enabled) return ERROR_MEDIA_UNAVAILABLE;
  } else {
    part = availablePartition(tx, poolId);
    if (!part && (p->info.Info.MediaPool.AllocationPolicy & NTMS_ALLOCATE_FROMSCRATCH))
      if (Obj* s = scratchPoolFor(tx, p->info.Info.MediaPool.MediaType)) {
        NTMS_GUID sid = s->info.ObjectGuid;
        part = availablePartition(tx, sid);
        if (part)
          if (Obj* m = tx.find(&part->info.Info.Partition.PhysicalMedia, NTMS_PHYSICAL_MEDIA)) {
            // The whole medium changes pool, not just the side. With a two-sided medium the second
            // side is then found in this pool by the next allocation.
            m->info.Info.PhysicalMedia.MediaPool = poolId;
            tx.touch(*m);
          }
      }
    // The call does not wait. While it holds the lock no other process could free a medium, so a
    // nonzero timeout only changes which error is returned.
    if (!part) return timeoutMs ? ERROR_TIMEOUT : ERROR_MEDIA_UNAVAILABLE;
  }
  // Taken before the add below, which may reallocate the list and leave part dangling.
  NTMS_GUID partId = part->info.ObjectGuid;
  Obj& lm = tx.add(NTMS_LOGICAL_MEDIA, nullptr);
  lm.info.Info.LogicalMedia.MediaPool = poolId;
  NTMS_GUID lmId = lm.info.ObjectGuid;
  part = tx.find(&partId);  // the list may have moved
  part->info.Info.Partition.LogicalMedia = lmId;
  part->info.Info.Partition.State = NTMS_PARTSTATE_ALLOCATED;
  ++part->info.Info.Partition.dwAllocateCount;
  tx.touch(*part);
  *logicalMedia = lmId;
  return 0;
}

DWORD DeallocateNtmsMedia(HANDLE session, const NTMS_GUID* logicalMedia, DWORD options) {
  logCall("DeallocateNtmsMedia options=" + std::to_string(options));
  RSM_ENTER("DeallocateNtmsMedia", session);
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  Obj* lm = tx.find(logicalMedia, NTMS_LOGICAL_MEDIA);
  if (!lm) return ERROR_OBJECT_NOT_FOUND;
  // Both ids are copied because they are needed up to the end, where the erase destroys the object
  // they come from.
  NTMS_GUID lmId = lm->info.ObjectGuid, poolId = lm->info.Info.LogicalMedia.MediaPool;
  auto parts = tx.partitionsOfLogical(lmId);
  // Checks every partition before changing any, so a refusal leaves the database as it was. A
  // drive that is merely loaded, after a deferred dismount, does not stand in the way.
  for (Obj* p : parts)
    if (Obj* d = driveHolding(tx, p->info.ObjectGuid))
      if (d->info.Info.Drive.State == NTMS_DRIVESTATE_MOUNTED) return ERROR_BUSY;
  std::vector<NTMS_GUID> media;
  for (Obj* p : parts) {
    p->info.Info.Partition.LogicalMedia = NTMS_GUID{};
    p->info.Info.Partition.State = NTMS_PARTSTATE_AVAILABLE;
    media.push_back(p->info.Info.Partition.PhysicalMedia);
    tx.touch(*p);
  }
  Obj* pool = tx.find(&poolId, NTMS_MEDIA_POOL);
  if (pool && (pool->info.Info.MediaPool.DeallocationPolicy & NTMS_DEALLOCATE_TOSCRATCH))
    for (const auto& mid : media) {
      Obj* m = tx.find(&mid, NTMS_PHYSICAL_MEDIA);
      if (!m) continue;
      // A medium goes back to scratch only when all its sides are free. If side 0 is released
      // while side 1 is still allocated, the medium stays in its pool until side 1 is released
      // too.
      bool free = true;
      for (Obj* p : tx.partitionsOfPhysical(mid)) free = free && p->info.Info.Partition.State == NTMS_PARTSTATE_AVAILABLE;
      Obj* s = free ? scratchPoolFor(tx, m->info.Info.PhysicalMedia.MediaType) : nullptr;
      if (s) {
        m->info.Info.PhysicalMedia.MediaPool = s->info.ObjectGuid;
        tx.touch(*m);
      }
    }
  // Comes last because the erase shifts the list and voids the pointers used above.
  std::erase_if(tx.db.objs, [&](const Obj& o) { return same(o.info.ObjectGuid, lmId); });
  tx.dirty = true;
  return 0;
}

DWORD MoveToNtmsMediaPool(HANDLE session, const NTMS_GUID* physicalMedia, const NTMS_GUID* pool) {
  logCall("MoveToNtmsMediaPool");
  RSM_ENTER("MoveToNtmsMediaPool", session);
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  Obj* m = tx.find(physicalMedia, NTMS_PHYSICAL_MEDIA);
  Obj* p = tx.find(pool, NTMS_MEDIA_POOL);
  if (!m || !p) return ERROR_OBJECT_NOT_FOUND;
  const NTMS_GUID& mt = p->info.Info.MediaPool.MediaType;
  // A pool without a media type takes any medium; otherwise the types must be equal.
  if (!isZero(mt) && !same(mt, m->info.Info.PhysicalMedia.MediaType)) return ERROR_INVALID_MEDIA;
  m->info.Info.PhysicalMedia.MediaPool = p->info.ObjectGuid;
  tx.touch(*m);
  return 0;
}

DWORD MountNtmsMedia(HANDLE session, const NTMS_GUID* media, LPNTMS_GUID drives, DWORD count, DWORD options,
                     int priority, DWORD timeoutMs, LPVOID) {
  logCall("MountNtmsMedia count=" + std::to_string(count) + " options=" + std::to_string(options) +
          " priority=" + std::to_string(priority) + " timeout=" + std::to_string(timeoutMs));
  RSM_ENTER("MountNtmsMedia", session);
  // drives must have room for count entries; drives[i] receives the drive chosen for media[i].
  if (!media || !drives || count == 0) return ERROR_INVALID_PARAMETER;
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  for (DWORD i = 0; i < count; ++i) {
    Obj* lm = tx.find(&media[i], NTMS_LOGICAL_MEDIA);
    if (!lm) return ERROR_OBJECT_NOT_FOUND;
    auto parts = tx.partitionsOfLogical(lm->info.ObjectGuid);
    if (parts.empty()) return ERROR_INVALID_MEDIA;
    // Mounts the oldest partition when a logical medium has several.
    Obj* part = parts.front();
    NTMS_GUID partId = part->info.ObjectGuid;
    Obj* pm = tx.find(&part->info.Info.Partition.PhysicalMedia, NTMS_PHYSICAL_MEDIA);
    if (!pm) return ERROR_INVALID_MEDIA;
    Obj* lib = tx.find(&pm->info.Info.PhysicalMedia.CurrentLibrary, NTMS_LIBRARY);
    if (!lib || lib->info.Info.Library.LibraryType == NTMS_LIBRARYTYPE_OFFLINE ||
        lib->info.dwOperationalState != NTMS_READY || !lib->info.Enabled)
      return ERROR_DEVICE_NOT_AVAILABLE;
    NTMS_GUID libId = lib->info.ObjectGuid;
    // Drives are tried in this order: the one that already holds the partition, an empty one, then
    // a loaded one that is emptied first. Mounted drives are not taken from others. With D1 loaded
    // and D2 empty, the first of two new media gets D2 and the second displaces what D1 held.
    Obj* drive = driveHolding(tx, partId);
    auto inLib = [&](DWORD state) {
      for (Obj* d : tx.all(NTMS_DRIVE, [&](Obj& d) {
             return same(d.info.Info.Drive.Library, libId) && d.info.Enabled &&
                    d.info.dwOperationalState == NTMS_READY && d.info.Info.Drive.State == state;
           }))
        return d;
      return (Obj*)nullptr;
    };
    if (!drive) drive = inLib(NTMS_DRIVESTATE_DISMOUNTED);
    if (!drive) {
      drive = inLib(NTMS_DRIVESTATE_LOADED);
      if (drive) unloadDrive(tx, *drive);
    }
    if (!drive)
      return (timeoutMs == 0 || (options & NTMS_MOUNT_ERROR_NOT_AVAILABLE)) ? ERROR_DEVICE_NOT_AVAILABLE : ERROR_TIMEOUT;
    drive->info.Info.Drive.State = NTMS_DRIVESTATE_MOUNTED;
    // Marking the drive at once keeps later media in the same call from being given it as well.
    drive->info.Info.Drive.SavedPartitionId = partId;
    ++drive->info.Info.Drive.dwMountCount;
    tx.touch(*drive);
    // Must follow unloadDrive: if the displaced partition was another side of this same medium,
    // that call has just set its location back to the home slot.
    pm->info.Info.PhysicalMedia.Location = drive->info.ObjectGuid;
    pm->info.Info.PhysicalMedia.LocationType = NTMS_DRIVE;
    tx.touch(*pm);
    part = tx.find(&partId);
    // The touches above have already marked the database for saving, so the count is stored while
    // the partition's Modified time stays as it was.
    ++part->info.Info.Partition.dwMountCount;
    drives[i] = drive->info.ObjectGuid;
  }
  return 0;
}

DWORD DismountNtmsMedia(HANDLE session, const NTMS_GUID* media, DWORD count, DWORD options) {
  logCall("DismountNtmsMedia count=" + std::to_string(count) + " options=" + std::to_string(options));
  RSM_ENTER("DismountNtmsMedia", session);
  if (!media || count == 0) return ERROR_INVALID_PARAMETER;
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  for (DWORD i = 0; i < count; ++i) {
    Obj* lm = tx.find(&media[i], NTMS_LOGICAL_MEDIA);
    if (!lm) return ERROR_OBJECT_NOT_FOUND;
    for (Obj* p : tx.partitionsOfLogical(lm->info.ObjectGuid)) {
      Obj* d = driveHolding(tx, p->info.ObjectGuid);
      // A medium that is in no drive is skipped, so dismounting it again succeeds.
      if (!d) continue;
      if (options & NTMS_DISMOUNT_DEFERRED) {
        // The medium stays in the drive with its partition id, so the next mount finds it through
        // driveHolding without a move. Until then the drive may be emptied for another medium.
        d->info.Info.Drive.State = NTMS_DRIVESTATE_LOADED;
        tx.touch(*d);
      } else {
        unloadDrive(tx, *d);
      }
    }
  }
  return 0;
}

DWORD UpdateNtmsOmidInfo(HANDLE session, const NTMS_GUID* logicalMedia, DWORD labelType, DWORD numberOfBytes,
                         LPVOID labelInfo) {
  logCall("UpdateNtmsOmidInfo labelType=" + std::to_string(labelType) + " bytes=" + std::to_string(numberOfBytes));
  RSM_ENTER("UpdateNtmsOmidInfo", session);
  // At least a whole NTMS_FILESYSTEM_INFOA is needed, since one is copied out below; bytes after
  // it are allowed up to 65536 in total.
  if (labelType != NTMS_OMID_TYPE_FILESYSTEM_INFO || !labelInfo || numberOfBytes < sizeof(NTMS_FILESYSTEM_INFOA) ||
      numberOfBytes > 65536)
    return ERROR_INVALID_PARAMETER;
  Tx tx;
  if (!tx.ok()) return ERROR_NOT_READY;
  Obj* lm = tx.find(logicalMedia, NTMS_LOGICAL_MEDIA);
  if (!lm) return ERROR_OBJECT_NOT_FOUND;
  // All the caller's bytes are kept, including what follows the struct, and hostRsmOmidInfo
  // returns them unchanged. The partitions get just the type and id taken from them.
  lm->blob.assign(static_cast<const char*>(labelInfo), numberOfBytes);
  tx.touch(*lm);
  NTMS_FILESYSTEM_INFOA fs;
  memcpy(&fs, labelInfo, sizeof fs);
  // Both fields may fill their arrays with no terminator, so their lengths are bounded.
  size_t typeLen = strnlen(fs.FileSystemType, sizeof fs.FileSystemType);
  size_t idLen = strnlen(fs.VolumeName, NTMS_OMIDLABELID_LENGTH);
  for (Obj* p : tx.partitionsOfLogical(lm->info.ObjectGuid)) {
    auto& pi = p->info.Info.Partition;
    memset(pi.szOmidLabelType, 0, sizeof pi.szOmidLabelType);
    memcpy(pi.szOmidLabelType, fs.FileSystemType, std::min(typeLen, sizeof pi.szOmidLabelType - 1));
    memset(pi.OmidLabelId, 0, sizeof pi.OmidLabelId);
    // The id is counted, not terminated: volume name TAPE7 gives five bytes and a length of 5. The
    // rest was zeroed first, so nothing of a longer earlier label stays behind.
    memcpy(pi.OmidLabelId, fs.VolumeName, idLen);
    pi.dwOmidLabelIdLength = (DWORD)idLen;
    tx.touch(*p);
  }
  return 0;
}

DWORD SubmitNtmsOperatorRequestA(HANDLE session, DWORD request, LPCSTR message, const NTMS_GUID* arg1,
                                 const NTMS_GUID* arg2, LPNTMS_GUID requestId) {
  logCall("SubmitNtmsOperatorRequestA request=" + std::to_string(request));
  RSM_ENTER("SubmitNtmsOperatorRequestA", session);
  if (!message) return ERROR_INVALID_PARAMETER;
  // submitRequest opens its own Tx, so none may be open here. The text is stored as UTF-8 from
  // both variants, and the flag records which one was called.
  return submitRequest(session, request, ansiToUtf8(message), false, arg1, arg2, requestId);
}

DWORD SubmitNtmsOperatorRequestW(HANDLE session, DWORD request, LPCWSTR message, const NTMS_GUID* arg1,
                                 const NTMS_GUID* arg2, LPNTMS_GUID requestId) {
  logCall("SubmitNtmsOperatorRequestW request=" + std::to_string(request));
  RSM_ENTER("SubmitNtmsOperatorRequestW", session);
  if (!message) return ERROR_INVALID_PARAMETER;
  return submitRequest(session, request, orva::fs::toUtf8(reinterpret_cast<const char16_t*>(message)), true, arg1,
                       arg2, requestId);
}

namespace {

// The export folder as a Linux path ("" when the system directory does not
// map); made with its parents when `make` is set.
std::string exportFolder(bool make) {
  char sys[MAX_PATH + 1] = {};
  UINT n = GetSystemDirectoryA(sys, sizeof sys);
  // A result of sizeof sys or more means the buffer was too small and holds no usable path.
  if (n == 0 || n >= sizeof sys) return {};
  std::string linux = hostLinuxPath(std::string(sys) + "\\NtmsData\\Export");
  if (make && !linux.empty()) {
    std::error_code ec;
    // An error is not reported here; if the folder could not be made, the caller's fopen fails.
    std::filesystem::create_directories(linux, ec);
  }
  return linux;
}

}  // namespace

DWORD ExportNtmsDatabase(HANDLE session) {
  logCall("ExportNtmsDatabase");
  RSM_ENTER("ExportNtmsDatabase", session);
  Tx tx;
  if (!tx.ok() || tx.db.stopped) return ERROR_NOT_READY;
  std::string dir = exportFolder(true);
  if (dir.empty()) return ERROR_PATH_NOT_FOUND;
  // Same format as rsm.db. The Tx stays open while the file is written, so no other call changes
  // the database during the export, and as dirty stays false the database itself is not rewritten.
  std::string bytes = encode(tx.db);
  FILE* f = fopen((dir + "/" + RSM_EXPORT_FILE_NAME).c_str(), "wb");
  if (!f) return ERROR_ACCESS_DENIED;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the disk only at the close, so its result counts too. fclose stands
  // first in the condition so that it runs even after a failed write.
  ok = fclose(f) == 0 && ok;
  return ok ? 0 : ERROR_WRITE_FAULT;
}

DWORD ImportNtmsDatabase(HANDLE session) {
  logCall("ImportNtmsDatabase");
  RSM_ENTER("ImportNtmsDatabase", session);
  Tx tx;
  if (!tx.ok() || tx.db.stopped) return ERROR_NOT_READY;
  std::string dir = exportFolder(false);
  FILE* f = dir.empty() ? nullptr : fopen((dir + "/" + RSM_EXPORT_FILE_NAME).c_str(), "rb");
  if (!f) return ERROR_FILE_NOT_FOUND;
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  // Decodes into a separate Db, so bad data leaves the current database untouched.
  Db db;
  if (bytes.empty() || !decode(bytes, db)) return ERROR_INVALID_DATA;
  // Whether the service runs is the host's setting and must not come from the file. Everything
  // else is replaced: objects, requests and the id counter that belongs to them.
  db.stopped = tx.db.stopped;
  tx.db = std::move(db);
  tx.dirty = true;
  return 0;
}

// ---- the host's side ----

void hostRsmSetRunning(bool running) {
  // The host's functions from here on need no session, write no log line and do not consult
  // hostFaultHit.
  Tx tx;
  tx.db.stopped = running ? 0 : 1;
  tx.dirty = true;
}

NTMS_GUID hostRsmAddMediaType(const char* name, DWORD sides) {
  Tx tx;
  Obj& o = tx.add(NTMS_MEDIA_TYPE, name);
  o.info.Info.MediaType.NumberOfSides = sides;
  return o.info.ObjectGuid;
}

NTMS_GUID hostRsmAddLibrary(const char* name, DWORD libraryType, DWORD operationalState,
                            const std::vector<NTMS_GUID>& mediaTypes) {
  Tx tx;
  Obj& o = tx.add(NTMS_LIBRARY, name);
  o.info.Info.Library.LibraryType = libraryType;
  // Replaces the ready state set by add; MountNtmsMedia refuses a library in any other state.
  o.info.dwOperationalState = operationalState;
  o.members = mediaTypes;
  return o.info.ObjectGuid;
}

NTMS_GUID hostRsmAddDrive(const NTMS_GUID& library, const char* name, const char* deviceName) {
  Tx tx;
  if (!tx.find(&library, NTMS_LIBRARY)) return {};
  // Counted before the add, so the new drive does not count itself: the first drive of a library
  // gets number 0, the third gets 2.
  DWORD n = (DWORD)tx.all(NTMS_DRIVE, [&](Obj& d) { return same(d.info.Info.Drive.Library, library); }).size();
  Obj& o = tx.add(NTMS_DRIVE, name);
  o.info.Info.Drive.Library = library;
  o.info.Info.Drive.Number = n;
  snprintf(o.info.Info.Drive.szDeviceName, sizeof o.info.Info.Drive.szDeviceName, "%s", deviceName ? deviceName : "");
  return o.info.ObjectGuid;
}

NTMS_GUID hostRsmAddSlot(const NTMS_GUID& library, DWORD number) {
  Tx tx;
  if (!tx.find(&library, NTMS_LIBRARY)) return {};
  Obj& o = tx.add(NTMS_STORAGESLOT, ("Slot " + std::to_string(number)).c_str());
  o.info.Info.StorageSlot.Library = library;
  o.info.Info.StorageSlot.Number = number;
  return o.info.ObjectGuid;
}

NTMS_GUID hostRsmAddPool(const char* path, DWORD poolType, const NTMS_GUID* mediaType) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return {};
  Tx tx;
  NTMS_GUID parent;
  Obj* pool;
  if (lookupPool(tx, parts, parent, pool) != 0) return {};
  // An existing pool is returned unchanged, whatever type or media type was asked for. As in
  // CreateNtmsMediaPoolA, the pools above it must exist already.
  if (pool) return pool->info.ObjectGuid;
  Obj& o = tx.add(NTMS_MEDIA_POOL, parts.back().c_str());
  o.info.Info.MediaPool.PoolType = poolType;
  if (mediaType) o.info.Info.MediaPool.MediaType = *mediaType;
  o.info.Info.MediaPool.Parent = parent;
  return o.info.ObjectGuid;
}

NTMS_GUID hostRsmAddMedium(const HostRsmMedium& medium, std::vector<NTMS_GUID>* partitions) {
  Tx tx;
  Obj& m = tx.add(NTMS_PHYSICAL_MEDIA, medium.barCode.c_str());
  auto& pi = m.info.Info.PhysicalMedia;
  pi.MediaType = medium.mediaType;
  pi.MediaPool = medium.pool;
  pi.CurrentLibrary = medium.library;
  pi.HomeSlot = medium.slot;
  pi.Location = medium.slot;
  pi.LocationType = NTMS_STORAGESLOT;
  snprintf(pi.szBarCode, sizeof pi.szBarCode, "%s", medium.barCode.c_str());
  pi.BarCodeState = medium.barCodeReadable ? NTMS_BARCODESTATE_OK : NTMS_BARCODESTATE_UNREADABLE;
  snprintf(pi.szSequenceNumber, sizeof pi.szSequenceNumber, "%s", medium.sequenceNumber.c_str());
  // Copied now because the adds in the loop may move the list; m and pi must not be used after
  // this point.
  NTMS_GUID mid = m.info.ObjectGuid;
  // One partition per side, numbered from 0, all with the medium's label. Zero sides gives a
  // medium that cannot be allocated.
  for (DWORD s = 0; s < medium.sides; ++s) {
    Obj& p = tx.add(NTMS_PARTITION, nullptr);
    auto& q = p.info.Info.Partition;
    q.PhysicalMedia = mid;
    q.State = NTMS_PARTSTATE_AVAILABLE;
    q.Side = (WORD)s;
    size_t n = std::min(medium.labelId.size(), (size_t)NTMS_OMIDLABELID_LENGTH);
    memcpy(q.OmidLabelId, medium.labelId.data(), n);
    q.dwOmidLabelIdLength = (DWORD)n;
    snprintf(q.szOmidLabelType, sizeof q.szOmidLabelType, "%s", medium.labelType.c_str());
    if (partitions) partitions->push_back(p.info.ObjectGuid);
  }
  return mid;
}

bool hostRsmSetOperationalState(const NTMS_GUID& id, DWORD state) {
  Tx tx;
  Obj* o = tx.find(&id);
  if (!o) return false;
  o->info.dwOperationalState = state;
  tx.touch(*o);
  return true;
}

// Sets the drive's record as given and leaves the medium's Location alone, unlike MountNtmsMedia
// and unloadDrive.
bool hostRsmSetDrive(const NTMS_GUID& drive, DWORD state, const NTMS_GUID& savedPartition) {
  Tx tx;
  Obj* o = tx.find(&drive, NTMS_DRIVE);
  if (!o) return false;
  o->info.Info.Drive.State = state;
  o->info.Info.Drive.SavedPartitionId = savedPartition;
  tx.touch(*o);
  return true;
}

bool hostRsmSetLibraryType(const NTMS_GUID& library, DWORD libraryType) {
  Tx tx;
  Obj* o = tx.find(&library, NTMS_LIBRARY);
  if (!o) return false;
  o->info.Info.Library.LibraryType = libraryType;
  tx.touch(*o);
  return true;
}

bool hostRsmRemove(const NTMS_GUID& id) {
  Tx tx;
  if (!tx.find(&id)) return false;
  // Removes just this object. Links to it in other objects stay, and find returns null for them
  // from then on.
  std::erase_if(tx.db.objs, [&](const Obj& o) { return same(o.info.ObjectGuid, id); });
  tx.dirty = true;
  return true;
}

bool hostRsmObject(const NTMS_GUID& id, NTMS_OBJECTINFORMATIONA* info) {
  Tx tx;
  Obj* o = tx.find(&id);
  if (!o || !info) return false;
  *info = tx.view(*o);
  return true;
}

std::vector<NTMS_GUID> hostRsmObjects(DWORD type) {
  Tx tx;
  // Holds ids and not pointers, because the objects go away with the Tx when the function returns.
  std::vector<NTMS_GUID> r;
  for (Obj* o : tx.all(type, [](Obj&) { return true; })) r.push_back(o->info.ObjectGuid);
  return r;
}

bool hostRsmFindPool(const char* path, NTMS_GUID* id) {
  std::vector<std::string> parts;
  if (!splitPath(path, parts)) return false;
  Tx tx;
  NTMS_GUID parent;
  Obj* pool;
  if (lookupPool(tx, parts, parent, pool) != 0 || !pool) return false;
  if (id) *id = pool->info.ObjectGuid;
  return true;
}

std::string hostRsmOmidInfo(const NTMS_GUID& logicalMedia) {
  Tx tx;
  Obj* o = tx.find(&logicalMedia, NTMS_LOGICAL_MEDIA);
  // An empty string can mean that there is no such medium or that no identifier has been written
  // to it.
  return o ? o->blob : std::string();
}

std::vector<HostRsmOperatorRequest> hostRsmOperatorRequests() {
  Tx tx;
  return tx.db.reqs;
}

std::vector<std::string> hostRsmCallLog() {
  std::lock_guard<std::mutex> g(gM);
  return gLog;
}

void hostRsmClearCallLog() {
  std::lock_guard<std::mutex> g(gM);
  gLog.clear();
}

std::vector<std::string> hostRsmSessions() {
  std::lock_guard<std::mutex> g(gM);
  std::vector<std::string> r;
  // The set is ordered by pointer value, so the names do not come in the order of opening.
  for (Session* s : gSessions) r.push_back(s->application);
  return r;
}
