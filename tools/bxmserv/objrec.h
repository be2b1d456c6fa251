// The object layer's records: file spaces, object versions, policy, option
// sets, schedules, events and restartable restores as the store keeps them,
// and the staged operations of a transaction.  Texts that come from a
// client are kept as the bytes that arrived (std::string as a byte string).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace bxms {

// Object types of a subfile pair: the client sends a delta as type 9 (it
// is kept as a version of its file, type 1); a restore stream names the
// components 9 (delta) and 10 (base).
constexpr uint8_t kTypeFile = 1, kTypeDelta = 9, kTypeBase = 10;

// Copy kinds of an object version.
enum : int { COPY_BACKUP = 1, COPY_ARCHIVE = 2 };

// The longest restore insert the server builds: ObjectInsNorm, whose
// extended header could say more, is held to it too (its text references
// count from a data area of 16-bit offsets).
constexpr uint32_t kInsertVerbMax = 65535;

// What the answers of one version carry beside their fixed parts.
struct AnswerTexts {
  int copyKind = COPY_BACKUP;
  uint64_t texts = 0;          // names, owner, attribute block, an archive copy's description
  uint64_t baseAttrs = 0;      // a subfile delta's base's attribute block (BackQryRespEnhanced3)
  bool objectInserts = false;  // restores announce backup versions with ObjectInsNorm (`inserts object`)
  uint64_t fsName = 0;         // the file space's name, which ObjectInsNorm carries
};
// Whether every answer that may carry the version fits a verb: the longest
// query answer of its copy kind (BackQryRespEnhanced3, ArchQryRespEnhanced2)
// and, with `inserts object`, ObjectInsNorm.  A version no answer can carry
// is never found again.
bool answerCarries(const AnswerTexts& t);

// Values of the copy-group counts and days that mean "no limit".
constexpr int kNoLimit = 65535;

struct FileSpaceRec {
  int64_t fsid = 0;
  std::string node;
  std::string name;       // as the client sent it (server code page)
  std::string type;
  std::string info;       // the information block, as sent
  uint8_t delimiter = '\\';
  uint16_t codePage = 0;
  uint64_t occupancy = 0, capacity = 0;
  int64_t backupStart = 0, backupEnd = 0, imageDate = 0;  // unix seconds, 0 none
};

struct ObjectRec {
  int64_t objid = 0;
  int64_t fsid = 0;
  int copyKind = COPY_BACKUP;
  uint8_t objType = 1;
  std::string hl, ll;     // names as inserted (their case kept)
  std::string owner, description, attrs;
  uint32_t mgmtClass = 0, copyGroup = 0;
  uint64_t sizeEstimate = 0;
  uint8_t insertKind = 0;
  std::string groupLeader;  // 32 bytes or empty
  uint64_t groupId = 0;     // the BeginTxnEnhanced value of its transaction
  std::string dataHash;     // empty: no stored bytes
  uint64_t dataSize = 0;
  int64_t inserted = 0, deactivated = 0;
  bool active = true;
  int64_t expires = 0;      // computed from the policy; 0 none
  int64_t baseId = 0;       // a subfile delta: the version it was made against; 0 a whole copy
  std::string node;         // filled by the listings
};

struct CopyGroupRec {
  int copyKind = COPY_BACKUP;
  std::string name = "STANDARD";
  uint32_t id = 0;
  int frequency = 0;
  int verExists = 2, verDeleted = 1, retExtra = 30, retOnly = 60;  // backup
  int retVer = 365;                                                // archive
  int serialization = 2, mode = 1;
  std::string destination;
};

struct MgmtClassRec {
  std::string name;
  uint32_t id = 0;
  std::string description;
  bool hasBackup = false, hasArchive = false;
  CopyGroupRec backup, archive;
};

// A policy set as defined, or (set name empty in the store) a domain's
// active copy.
struct PolicySetRec {
  std::string domain, name, defaultClass, description;
  int64_t activated = 0;
  std::vector<MgmtClassRec> classes;
  const MgmtClassRec* findId(uint32_t id) const {
    for (const auto& c : classes)
      if (c.id == id) return &c;
    return nullptr;
  }
  const MgmtClassRec* findName(const std::string& n) const {
    for (const auto& c : classes)
      if (c.name == n) return &c;
    return nullptr;
  }
};
// The grace-period class id of every set, and the days its copies keep.
constexpr uint32_t kGraceClassId = 1;
constexpr int kGraceBackupDays = 30, kGraceArchiveDays = 365;

struct NodeOptionRec {
  int64_t seq = 0;
  uint16_t id = 0;
  std::string value;
  bool force = false;
};

struct ScheduleRec {
  std::string domain, name, description;
  int action = 0;
  std::string objects, options;
  int64_t start = 0;       // unix seconds of the first window
  int durationMin = 60;
  int periodMin = 1440;    // 0: once
  int priority = 5;
  int64_t expiration = 0;  // 0 never
  int dayOfWeek = 0;       // 0 any, 1-7 Sunday to Saturday, 99 Monday to Friday, 100 Saturday and Sunday
};

// Where a node's scheduler listens in prompted mode (from its CSQryPending).
struct SchedContactRec {
  std::string node, address;
  int port = 0;
  int64_t updated = 0;
};

// One verb of a session's log: '<' received, '>' sent.
struct VerbLogRec {
  int64_t session = 0;
  std::string node;
  char dir = '<';
  uint32_t code = 0;
  uint32_t size = 0;
};

struct ScheduleEventRec {
  std::string node, domain, schedule;
  int64_t windowStart = 0, started = 0, completed = 0;
  int result = 0;
};

struct EventRec {
  int64_t id = 0;
  std::string node;
  int64_t session = 0, at = 0;
  int msgNo = 0, severity = 0;
  std::string inserts, text;
};

struct RestoreRec {
  int64_t id = 0;
  std::string node;
  int64_t fsid = 0;
  int64_t started = 0, lastRun = 0;
  std::string request;  // the NoQueryRestore verb as it arrived
  std::string block;    // the client's request block in it
  int64_t done = 0;     // objects the client acknowledged
  int64_t session = 0;  // the session running it, 0 none
};

// ---- a transaction's staged operations ----
enum OpKind : int {
  OP_INSERT = 1,   // BackIns, BackInsEnhanced, ArchIns (obj; data in tempPath or dataBytes)
  OP_BACKUPD,      // name, type, copy group; owner / attrs when given
  OP_BACKDEL,
  OP_BACKRENAME,   // name -> newHl/newLl
  OP_BACKREBIND,   // name -> mgmtClass/copyGroup
  OP_ARCHDEL,      // objid
  OP_ARCHUPD,      // objid; description / attrs when given
  OP_FSADD,        // fs
  OP_FSUPD,        // fs.fsid, kind, fields
  OP_FSDEL,        // fs.fsid, kind
  OP_CANCELRESTORE,  // objid = restore id
};

struct TxnOp {
  OpKind kind = OP_INSERT;
  ObjectRec obj;           // names, type, fsid, class ids, ...
  std::string newHl, newLl;
  bool hasOwner = false, hasAttrs = false, hasDesc = false;
  uint16_t selector = 0;   // BackUpd / ArchUpd / FSUpd kind / FSDel kind
  std::string tempPath;    // the data file, written and hashed
  std::string dataBytes;   // or the whole stream of a small object (inlineData)
  bool inlineData = false;
  FileSpaceRec fs;
  bool hasType = false, hasInfo = false, hasDelimiter = false, hasSizes = false;
};

// Reasons of an aborted transaction (EndTxn vote 2) of the object layer.
enum : uint8_t {
  TXR_NO_MATCH = 2,         // no such object, file space or restore
  TXR_FS_EXISTS = 19,       // FSAdd of a name the node has
  TXR_FS_IN_USE = 20,       // FSDel of a file space another session works on
  TXR_POLICY = 31,          // a class or copy group the node's active set lacks
  TXR_NOT_ALLOWED = 27,     // the node may not delete file spaces or archive copies
  TXR_TOO_MANY = 32,        // more object verbs than objspertxn
  TXR_MOUNT_POINTS = 41,    // the node's sessions hold all its mount points
  TXR_NO_DATA_ROOM = 33,    // the data could not be written
  TXR_BAD_CONTENT = 136,    // a malformed or out-of-place verb
};

}  // namespace bxms
