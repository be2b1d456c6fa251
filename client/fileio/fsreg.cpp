// File-space registration with the server.
#include "fsreg.h"
#include <cstring>
#include <string>
#include "bxmem.h"
#include <cstdarg>
#include "ctobj.h"
#include "nlseam.h"
#include "fiosubsys.h"
#include "fsinfo.h"
#include "fspec.h"
#include "fsverbs.h"
#include "rc.h"
#include "sess.h"
#include "trace.h"

namespace {

// The numbers in this row go through logMessage; the others are passed to the trace calls.
constexpr int kMsgRenamed = 1053, kMsgRenameFailed = 1054, kMsgOtherDrive = 1055, kMsgBothExist = 1057;
constexpr int kMsgNoInfo = 21600, kMsgInfo1 = 21601, kMsgInfo2 = 21602, kMsgInfo3 = 21603;
constexpr int kMsgQry = 21605, kMsgAdd = 21606, kMsgReQry = 21607, kMsgAnswer = 21608, kMsgEnd = 21609;
constexpr int kMsgUpd = 21610, kMsgUpdSend = 21611, kMsgUpdQry = 21612, kMsgUpdAnswer = 21613,
              kMsgUpdEnd = 21614, kMsgKind = 21615, kMsgPrepare = 21953;

// A catalogue message to the error log, whatever its number.
void logMessage(unsigned num, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, num);
  nlSeamFormatV(buf, (int)sizeof buf, num, ap);
  va_end(ap);
  // The finished text is passed as an argument, not as the format, so a percent sign in a
  // file-space name is not interpreted.
  TRACE_LOG_ERROR(TR_FS, "%s", buf);
}

// Gives null when there is no session or it has no string getter; callers hand that on to the
// query as it is.
const char* nodeOf(sess* s) { return s && s->sessGetStr ? s->sessGetStr(s, SA_NODENAME) : nullptr; }

// One answer into q's buffers.
int answer(sess* s, fsQueryRecord* q) {
  // Must follow a successful cuFSQry. A return of 0 means a record was read, FS_RC_NO_MATCH that
  // the name is unknown, and RC_FINISHED that the answers are used up. The name and the
  // information length are received but dropped, so q->name keeps what the caller put there.
  uint16_t infoLength = 0;
  char name[CT_NAME_MAX + 1] = {};
  return fsVerbs()->cuFSQryResp(s, name, sizeof name, &q->fsID, q->fsType, q->fsType ? CT_TYPE_SIZE : 0,
                                q->fsInfo, &infoLength, &q->delimiter, &q->codePage, &q->backupDate1,
                                &q->backupDate2, &q->incrImageDate);
}

// The block is zero except for its last byte, the drive number counted from A = 1. fsMigrateName
// turns it back into a letter by adding 64, so 3 becomes 'C'.
void fillFsInfo(uint8_t* info, uint8_t driveNumber) {
  std::memset(info, 0, CT_FSINFO_SIZE);
  info[CT_FSINFO_SIZE - 1] = driveNumber;
}

// The registration once the information record is in hand.
int registerWith(sess* s, fsQueryRecord* q, fileSpec* spec, fsStatInfo* info) {
  if (TRACE_ON(TR_FS)) {
    traceFlagMsg(ORVA_FILE, __LINE__, TR_FS, kMsgInfo1, q->name, info->delimiter, (int)info->codePage);
    traceFlagMsg(ORVA_FILE, __LINE__, TR_FS, kMsgInfo2, (unsigned long long)info->capacity,
                 (unsigned long long)info->occupancy);
    traceFlagMsg(ORVA_FILE, __LINE__, TR_FS, kMsgInfo3, info->fsType, info->hasLabel, info->remote);
  }
  // Comes before the query below, so a rename made here is already in effect when q->name is
  // looked up. A failure ends the registration.
  if (spec->isUNC) {
    int rc = fsMigrateName(s, spec, info);
    if (rc != 0) return rc;
  }
  char type[CT_TYPE_SIZE] = {};
  uint8_t fsInfo[CT_FSINFO_SIZE] = {};
  // Buffers lent to a record that came without them are taken back on
  // every way out: they die with this call.
  struct Lent {
    fsQueryRecord* q;
    char* type;
    uint8_t* info;
    ~Lent() {
      if (q->fsType == type) q->fsType = nullptr;
      if (q->fsInfo == info) q->fsInfo = nullptr;
    }
  } lent{q, type, fsInfo};
  // Both buffers must exist from here on, because the branch for a new file space copies into
  // them.
  if (!q->fsType) q->fsType = type;
  if (!q->fsInfo) q->fsInfo = fsInfo;
  const fsVerbOps* v = fsVerbs();
  int rc = v->cuFSQry(s, nodeOf(s), q->name);
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgQry);
    return rc;
  }
  // Decides the last step: a file space that was just added needs no update of its figures, one
  // that was found does.
  bool added = false;
  rc = answer(s, q);
  if (rc == FS_RC_NO_MATCH) {
    uint8_t block[CT_FSINFO_SIZE];
    fillFsInfo(block, q->driveNumber);
    // The 64-bit sizes travel as low and high halves: 0x100000005 is sent as 5 and then 1.
    rc = v->cuFSAdd(s, q->name, info->fsType, block, CT_FSINFO_SIZE, info->delimiter, info->codePage,
                    (uint32_t)info->capacity, (uint32_t)(info->capacity >> 32), (uint32_t)info->occupancy,
                    (uint32_t)(info->occupancy >> 32));
    // FS_RC_EXISTS is accepted because the name is then present on the server, which is all the
    // second query needs.
    if (rc != 0 && rc != FS_RC_EXISTS) {
      traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgAdd);
      return rc;
    }
    // The add call hands back no ID, so the file space is queried again to get it.
    rc = v->cuFSQry(s, nodeOf(s), q->name);
    if (rc != 0) {
      traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgReQry);
      return rc;
    }
    rc = answer(s, q);
    // The server said it added the file space but does not know it.
    if (rc == FS_RC_NO_MATCH) {
      traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgAnswer, rc);
      return rc;
    }
    if (rc == 0) {
      added = true;
      // The record is completed from the values that were sent, and the three dates are cleared.
      q->delimiter = info->delimiter;
      q->codePage = info->codePage;
      q->isNew = 1;
      std::strncpy(q->fsType, info->fsType, CT_TYPE_SIZE - 1);
      q->fsType[CT_TYPE_SIZE - 1] = '\0';
      std::memcpy(q->fsInfo, block, CT_FSINFO_SIZE);
      std::memset(&q->backupDate1, 0, sizeof q->backupDate1);
      std::memset(&q->backupDate2, 0, sizeof q->backupDate2);
      std::memset(&q->incrImageDate, 0, sizeof q->incrImageDate);
    }
  }
  // Reached with the result of the first answer or, after an add, of the second one; anything but
  // 0 ends here.
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgAnswer, rc);
    return rc;
  }
  // One name should give one record, so the next read has to report the end. It gets its own
  // buffers so that a surplus answer cannot overwrite q.
  fsQueryRecord extra = {};
  char extraType[CT_TYPE_SIZE] = {};
  uint8_t extraInfo[CT_FSINFO_SIZE] = {};
  extra.fsType = extraType;
  extra.fsInfo = extraInfo;
  if (answer(s, &extra) != RC_FINISHED) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgEnd);
    return FS_RC_EXTRA_ANSWER;
  }
  if (!added) {
    // cuFSUpd takes these by address, so it is given local copies and the caller's information
    // record is not exposed.
    uint64_t cap = info->capacity, occ = info->occupancy;
    uint8_t delim = info->delimiter;
    uint8_t block[CT_FSINFO_SIZE];
    fillFsInfo(block, q->driveNumber);
    rc = v->cuFSUpd(s, q->fsID, FS_UPD_STATS, nullptr, nullptr, block, CT_FSINFO_SIZE, &cap, &occ, &delim);
    if (rc != 0) {
      traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgUpd, rc);
      return rc;
    }
    q->isNew = 0;
  }
  // The specification gets its ID only after every step has succeeded; on an earlier return it
  // keeps the old one.
  fmSetFsID(spec, q->fsID);
  return 0;
}

// The refusals and the registration common to both prepare operations.
int prepare(sess* s, ctObject* localTable, ctObject* serverTable, fileSpec* spec, char* nameOut,
            const char* displayName, fsStatInfo* info, fsQueryRecord* query) {
  if (!localTable || !serverTable || !spec) return 109;
  // The mode is changed only if the session can be asked and says no. Without a session or without
  // that callback it stays as it is.
  if (s && s->sessServerSupports && !s->sessServerSupports(s, FS_SRVCAP_RESTORE_MODE)) spec->restoreMode = 5;
  localFsEntry* e = nullptr;
  // An information record marks the virtual case: the entry is built from the caller's data
  // instead of from the local file system.
  int rc = info ? localTable->cli->ctCliAddVirtual(localTable, spec, info, &e)
                : localTable->cli->ctCliAddLocal(localTable, spec, &e);
  if (rc == FS_RC_NO_DRIVE) return FS_RC_FS_NOT_AVAILABLE;
  if (rc != 0) return rc;
  const bool letter = spec->driveLetter != 0;
  // The cluster option splits the disks in two: with it on, only cluster disks pass, and with it
  // off, only the others. The drive letter merely selects which of two codes reports the refusal.
  if (fioGetClusterNodeOpt()) {
    if (!e->isClusterDisk) return letter ? FS_RC_CLUSTER_NOT_DISK : FS_RC_CLUSTER_NOT_DISK_UNC;
  } else if (e->isClusterDisk) {
    return letter ? FS_RC_CLUSTER_DISK : FS_RC_CLUSTER_DISK_UNC;
  }
  // An alias is refused for local drives only; a remote one passes.
  if (e->alias && !e->remote) return FS_RC_ALIAS_DRIVE;
  if (e->removable && !e->hasLabel) return FS_RC_NO_LABEL;
  if (e->duplicateLabel) return FS_RC_DUP_LABEL;
  const char* name = info ? spec->fs : e->name;
  if (nameOut) {
    // nameOut needs room for FS_TEXT_SIZE characters. It is filled before the server is contacted,
    // so it is set even if the registration below fails.
    std::strncpy(nameOut, name, FS_TEXT_SIZE - 1);
    nameOut[FS_TEXT_SIZE - 1] = '\0';
  }
  if (TRACE_ON(TR_FS))
    traceFlagMsg(ORVA_FILE, __LINE__, TR_FS, kMsgPrepare, displayName ? displayName : "", spec->fs, spec->hl,
                 spec->ll);
  // The entry's mark remembers the server's ID, with 0 meaning not registered yet. A second call
  // for the same entry skips the server, and a virtual caller's query record is then left
  // untouched.
  uint32_t fsID = (uint32_t)e->mark;
  if (fsID == 0) {
    // Letters become numbers from A = 1, so 'C' (67) gives 3; without a letter the number is 0.
    uint8_t drive = e->driveLetter ? (uint8_t)(e->driveLetter - 64) : 0;
    rc = info ? serverTable->srv->ctSrvAddVirtual(s, serverTable, nullptr, 0, &fsID, spec, query, info)
              : serverTable->srv->ctSrvAddRegistered(s, serverTable, e->name, drive, &fsID, spec);
    if (rc != 0) return rc;
    // Stored only on success, so a failed registration is tried again next time.
    e->mark = (int32_t)fsID;
  }
  fmSetFsID(spec, fsID);
  fmSetFsEntry(spec, e);
  // fmFindDelim returns a count, so this holds when ll has more than one component. With hl "\d"
  // and ll "\a\b", the whole ll is appended to give "\d\a\b", and the split then leaves hl "\d\a"
  // and ll "\b".
  if (spec->tsaType == FM_TSA_SERVER && fmFindDelim(spec->ll, spec->delimiter, spec->escapeChar) > 1) {
    // Works on a copy, since the text being appended belongs to the specification that
    // fmAppendName changes.
    std::string ll = spec->ll;
    if (fmAppendName(spec, ll.c_str(), FM_COMP_HL) != 0 || fmSplitHlLl(spec) != 0) return RC_NO_MEMORY;
  }
  return 0;
}

}  // namespace

int fsPrepareFilespace(sess* s, ctObject* localTable, ctObject* serverTable, fileSpec* spec, char* nameOut,
                       const char* displayName) {
  TRACE(TR_FS, "=========> Entering fsPrepareFilespace()\n");
  // The two nulls select the local route in prepare.
  return prepare(s, localTable, serverTable, spec, nameOut, displayName, nullptr, nullptr);
}

int fsPrepareVirtualFS(sess* s, ctObject* localTable, ctObject* serverTable, fileSpec* spec, char* nameOut,
                       const char* displayName, fsStatInfo* info, fsQueryRecord* query) {
  if (!info || !query) return 109;
  return prepare(s, localTable, serverTable, spec, nameOut, displayName, info, query);
}

int fsPrepareFilespaceForRestore(sess*, ctObject* serverTable, serverFsEntry* entry, fileSpec* spec,
                                 char* nameOut) {
  TRACE(TR_FS, "=========> Entering fsPrepareFilespaceForRestore()\n");
  // Nothing is sent to the server: the ID comes from the given entry or from the server table. The
  // table is searched by ID if the specification has one, otherwise by file-space name.
  if (!spec) return 109;
  if (!entry && serverTable)
    entry = serverTable->srv->ctSrvFind(serverTable, spec->fsID, spec->fsID ? nullptr : spec->fs);
  // An entry with ID 0 is treated the same as no entry.
  if (!entry || entry->fsID == 0) return FS_RC_NO_MATCH;
  fmSetFsID(spec, entry->fsID);
  if (nameOut) {
    std::strncpy(nameOut, entry->name, FS_TEXT_SIZE - 1);
    nameOut[FS_TEXT_SIZE - 1] = '\0';
  }
  return 0;
}

// Collects the file system's figures itself and then follows the same path as fsRegisterVirtualFS.
// The information record is temporary and is freed whether or not the registration worked.
int fsRegisterFilespace(sess* s, fsQueryRecord* query, fileSpec* spec) {
  if (!query || !spec) return 109;
  auto* info = static_cast<fsStatInfo*>(BXM_ALLOC(sizeof(fsStatInfo)));
  if (!info) return RC_NO_MEMORY;
  std::memset(info, 0, sizeof *info);
  int rc = fioStatFS(spec, info);
  if (rc != 0) traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgNoInfo, spec->fs);
  else rc = registerWith(s, query, spec, info);
  BXM_FREE(info);
  return rc;
}

// The caller supplies the information record and still owns it afterwards.
int fsRegisterVirtualFS(sess* s, fsQueryRecord* query, fileSpec* spec, fsStatInfo* info) {
  if (!query || !spec || !info) return 109;
  return registerWith(s, query, spec, info);
}

// The update goes by fsID; fsName serves only to read the record back when dateOut is given.
// dateOut must have room for a DateTime and is written only on full success.
int fsUpdateFilespace(sess* s, uint32_t fsID, const char* fsName, uint16_t kind, void* dateOut) {
  if (dateOut && kind != FS_UPD_DATE1 && kind != FS_UPD_DATE2 && kind != FS_UPD_IMAGE_DATE) {
    // Refused before anything goes to the server.
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgKind);
    return FS_RC_BAD_DATE_KIND;
  }
  const fsVerbOps* v = fsVerbs();
  // Apart from the ID and the kind nothing is supplied, so there is no date of the client's own in
  // this request.
  int rc = v->cuFSUpd(s, fsID, kind, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgUpdSend);
    return rc;
  }
  // The date is fetched with a fresh query, so the caller gets the value the server holds.
  if (!dateOut) return 0;
  rc = v->cuFSQry(s, nodeOf(s), fsName);
  if (rc != 0) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgUpdQry);
    return rc;
  }
  char type[CT_TYPE_SIZE] = {};
  uint8_t info[CT_FSINFO_SIZE] = {};
  fsQueryRecord q = {};
  q.fsType = type;
  q.fsInfo = info;
  rc = answer(s, &q);
  if (rc != 0 && rc != FS_RC_NO_MATCH) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgUpdAnswer);
    return rc;
  }
  if (rc == FS_RC_NO_MATCH) return rc;  // the answers are over: nothing to copy
  fsQueryRecord extra = {};
  char etype[CT_TYPE_SIZE] = {};
  uint8_t eblock[CT_FSINFO_SIZE] = {};
  extra.fsType = etype;
  extra.fsInfo = eblock;
  if (answer(s, &extra) != RC_FINISHED) {
    traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FS, kMsgUpdEnd);
    return FS_RC_EXTRA_ANSWER;
  }
  // Other kinds were refused at the top when dateOut is set, so the last branch can only be the
  // image date.
  const DateTime* d = kind == FS_UPD_DATE1 ? &q.backupDate1 : kind == FS_UPD_DATE2 ? &q.backupDate2
                                                                                     : &q.incrImageDate;
  std::memcpy(dateOut, d, sizeof(DateTime));
  return 0;
}

// Moves a file space stored under its volume label to its UNC name. Finding nothing to move counts
// as success, so 0 does not tell whether a rename took place.
int fsMigrateName(sess* s, fileSpec* spec, fsStatInfo* info) {
  if (!spec || !info) return 109;
  TRACE(TR_FS, "fsNameMigrate(%s): Entry.\n", info->uncName);
  if (!info->hasLabel || info->remote) return 0;
  const fsVerbOps* v = fsVerbs();
  char type[CT_TYPE_SIZE] = {};
  uint8_t block[CT_FSINFO_SIZE] = {};
  fsQueryRecord q = {};
  q.fsType = type;
  q.fsInfo = block;
  // Sends one query and reads one answer. FS_RC_NO_MATCH is returned without logging because it is
  // an expected outcome here. After a 0 the caller still has to read the end of the answers with
  // expectEnd.
  auto query = [&](const char* name, fsQueryRecord* rec) {
    int rc = v->cuFSQry(s, nodeOf(s), name);
    if (rc != 0) {
      TRACE_LOG_ERROR(TR_FS, "fsMigrateName(): received error from cuFSQry() RC=%d .\n", rc);
      return rc;
    }
    rc = answer(s, rec);
    if (rc != 0 && rc != FS_RC_NO_MATCH)
      TRACE_LOG_ERROR(TR_FS, "fsMigrateName(): received error from cuFSQryResp() RC=%d .\n", rc);
    return rc;
  };
  auto expectEnd = [&]() {
    fsQueryRecord extra = {};
    char etype[CT_TYPE_SIZE] = {};
    uint8_t eblock[CT_FSINFO_SIZE] = {};
    extra.fsType = etype;
    extra.fsInfo = eblock;
    int rc = answer(s, &extra);
    if (rc == RC_FINISHED) return 0;
    TRACE_LOG_ERROR(TR_FS, "fsMigrateName(): received more than one response\n");
    return (int)FS_RC_EXTRA_ANSWER;
  };
  int rc = query(info->volumeLabel, &q);
  if (rc == FS_RC_NO_MATCH) return 0;
  if (rc != 0) return rc;
  if ((rc = expectEnd()) != 0) return rc;
  // The stored number 3 gives 'C'. A stored 0 gives '@', which matches no drive letter.
  char stored = (char)(q.fsInfo[CT_FSINFO_SIZE - 1] + 64);
  // The same label on another drive is a different volume, so its file space is left alone and
  // registration may go on.
  if (stored != info->driveLetter) {
    logMessage(kMsgOtherDrive, info->volumeLabel, info->uncName, stored,
                     info->driveLetter);
    return 0;
  }
  uint32_t labelId = q.fsID;
  fsQueryRecord u = {};
  char utype[CT_TYPE_SIZE] = {};
  uint8_t ublock[CT_FSINFO_SIZE] = {};
  u.fsType = utype;
  u.fsInfo = ublock;
  rc = query(info->uncName, &u);
  // The UNC name is free, so the labelled file space can take it. The rename goes by ID, and a
  // failure is returned, which stops fsRegisterFilespace too.
  if (rc == FS_RC_NO_MATCH) {
    rc = v->cuFSUpd(s, labelId, FS_UPD_RENAME, info->uncName, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
    if (rc == 0) logMessage(kMsgRenamed, info->volumeLabel, info->uncName);
    else logMessage(kMsgRenameFailed, info->volumeLabel, info->uncName, rc);
    return rc;
  }
  if (rc != 0) return rc;
  // Both names are taken, so nothing is renamed. The message is logged, the second query's end is
  // read, and a clean end returns 0.
  logMessage(kMsgBothExist, info->volumeLabel, info->uncName);
  return expectEnd();
}

// out may be null when only the return code matters; otherwise it needs FS_TEXT_SIZE characters.
// It is emptied first, so it is a valid string even if an allocation fails.
int fsGetUncName(const char* fsName, char* out) {
  if (out) out[0] = '\0';
  fileSpec* spec = fmNewFileSpec(fsName, "", "");
  if (!spec) return RC_NO_MEMORY;
  auto* info = static_cast<fsStatInfo*>(BXM_ALLOC(sizeof(fsStatInfo)));
  if (!info) {
    fmDeleteFileSpec(spec);
    return RC_NO_MEMORY;
  }
  // Zeroed beforehand because uncName is copied out below even when fioStatFS reports an error.
  std::memset(info, 0, sizeof *info);
  int rc = fioStatFS(spec, info);
  if (out) {
    std::strncpy(out, info->uncName, FS_TEXT_SIZE - 1);
    out[FS_TEXT_SIZE - 1] = '\0';
  }
  BXM_FREE(info);
  fmDeleteFileSpec(spec);
  return rc;
}
