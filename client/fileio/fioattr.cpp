// The attribute record: field access, its byte form, reading it from the
// disk, comparing two of them, and the small services around it.
#include "fioattr.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "dfsmnt.h"
#include "fiosubsys.h"
#include "fioutil.h"
#include "fmt.h"
#include "fsinfo.h"
#include "fspec.h"
#include "mechs.h"
#include "nlsstr.h"
#include "psthread.h"
#include "rc.h"
#include "ucwrap.h"
#include "win32rc.h"

using fio::ErrorModeGuard;

// ---- field access ----

namespace {

// Builds the value from the highest byte down, so the result does not depend on the host's byte
// order. The bytes 34 12 give 0x12 first and then 0x1234. n may be at most 8, or the leading bytes
// are shifted out.
uint64_t getLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
// Mirror of getLE: the lowest byte goes first and bits above n bytes are dropped without notice,
// so v must fit the field.
void putLE(uint8_t* p, int n, uint64_t v) {
  for (int i = 0; i < n; ++i) {
    p[i] = (uint8_t)v;
    v >>= 8;
  }
}
// The whole field must lie inside dep, not just its first byte: a 4-byte field may start no later
// than FIO_ATTRIB_DEP_SIZE - 4.
bool inDep(int off, int n) { return off >= 0 && off + n <= FIO_ATTRIB_DEP_SIZE; }

}  // namespace

// The getters answer 0 for an offset outside dep, which a caller cannot tell from a stored zero.
uint8_t depGet8(const fioAttrib* a, int off) { return inDep(off, 1) ? a->dep[off] : 0; }
uint16_t depGet16(const fioAttrib* a, int off) { return inDep(off, 2) ? (uint16_t)getLE(a->dep + off, 2) : 0; }
uint32_t depGet32(const fioAttrib* a, int off) { return inDep(off, 4) ? (uint32_t)getLE(a->dep + off, 4) : 0; }
uint64_t depGet64(const fioAttrib* a, int off) { return inDep(off, 8) ? getLE(a->dep + off, 8) : 0; }
// The setters drop a write that would leave dep and report nothing, so a wrong offset shows up
// later as a field that reads 0.
void depSet8(fioAttrib* a, int off, uint8_t v) {
  if (inDep(off, 1)) a->dep[off] = v;
}
void depSet16(fioAttrib* a, int off, uint16_t v) {
  if (inDep(off, 2)) putLE(a->dep + off, 2, v);
}
void depSet32(fioAttrib* a, int off, uint32_t v) {
  if (inDep(off, 4)) putLE(a->dep + off, 4, v);
}
void depSet64(fioAttrib* a, int off, uint64_t v) {
  if (inDep(off, 8)) putLE(a->dep + off, 8, v);
}
// A file time is kept as two 32-bit halves, low half first, which is the same byte order as one
// 64-bit little-endian value. Each half is range-checked on its own.
FILETIME depGetTime(const fioAttrib* a, int off) {
  FILETIME t;
  t.dwLowDateTime = depGet32(a, off);
  t.dwHighDateTime = depGet32(a, off + 4);
  return t;
}
void depSetTime(fioAttrib* a, int off, const FILETIME& t) {
  depSet32(a, off, t.dwLowDateTime);
  depSet32(a, off + 4, t.dwHighDateTime);
}

// Offsets of the object-independent part.
namespace {
// The fields lie back to back without padding: the size takes bytes 3 to 10, the object type 11
// and 12, and the insertion date has the 7 bytes from 25 to 31 before the flags. Moving one offset
// changes the byte form for both fioAttribEncode and fioAttribDecode.
enum {
  AT_TYPE = 0, AT_FSTYPE = 1, AT_VERSION = 2, AT_SIZE = 3, AT_OBJTYPE = 11, AT_MGMTCLASS = 13,
  AT_MGMTCLASSID = 17, AT_COPYGROUP = 21, AT_INSDATE = 25, AT_FLAGS = 32, AT_DEP = 36
};
}  // namespace

// Writes field by field instead of copying the struct, so compiler padding and host byte order
// stay out of the result. The array bound in the signature is not enforced by C++; the caller must
// supply FIO_ATTRIB_SIZE bytes.
void fioAttribEncode(const fioAttrib* a, uint8_t out[FIO_ATTRIB_SIZE]) {
  out[AT_TYPE] = a->attribType;
  out[AT_FSTYPE] = a->fsType;
  out[AT_VERSION] = a->version;
  putLE(out + AT_SIZE, 8, a->size);
  putLE(out + AT_OBJTYPE, 2, a->objType);
  putLE(out + AT_MGMTCLASS, 4, a->mgmtClass);
  putLE(out + AT_MGMTCLASSID, 4, a->mgmtClassId);
  putLE(out + AT_COPYGROUP, 4, a->copyGroupId);
  std::memcpy(out + AT_INSDATE, &a->insDate, sizeof a->insDate);
  putLE(out + AT_FLAGS, 4, a->flags);
  // dep is copied as it stands because the depSet functions already keep its numbers in
  // little-endian form.
  std::memcpy(out + AT_DEP, a->dep, FIO_ATTRIB_DEP_SIZE);
}

// Reads the same offsets as fioAttribEncode and accepts whatever it finds: type and version are
// handed over unchecked, so a caller that cares must test them afterwards.
void fioAttribDecode(const uint8_t in[FIO_ATTRIB_SIZE], fioAttrib* a) {
  a->attribType = in[AT_TYPE];
  a->fsType = in[AT_FSTYPE];
  a->version = in[AT_VERSION];
  a->size = getLE(in + AT_SIZE, 8);
  a->objType = (uint16_t)getLE(in + AT_OBJTYPE, 2);
  a->mgmtClass = (uint32_t)getLE(in + AT_MGMTCLASS, 4);
  a->mgmtClassId = (uint32_t)getLE(in + AT_MGMTCLASSID, 4);
  a->copyGroupId = (uint32_t)getLE(in + AT_COPYGROUP, 4);
  std::memcpy(&a->insDate, in + AT_INSDATE, sizeof a->insDate);
  a->flags = (uint32_t)getLE(in + AT_FLAGS, 4);
  std::memcpy(a->dep, in + AT_DEP, FIO_ATTRIB_DEP_SIZE);
}

// ---- the file I/O lock ----

namespace {
// Null until fioLockCreate succeeds and again after fioLockDestroy. In that state fioLock and
// fioUnlock do nothing, so the cache below is unguarded.
pkMutex* g_fioLock = nullptr;
}

// A repeated call keeps the existing mutex and returns 0. The test and the assignment are not
// themselves serialised, so this belongs in start-up, before threads share the layer.
int fioLockCreate() {
  if (!g_fioLock) g_fioLock = pkMutexCreate();
  return g_fioLock ? 0 : RC_NO_MEMORY;
}
// Clearing the pointer turns later lock calls into no-ops and lets fioLockCreate make a new mutex.
// No thread may hold or wait for the lock at this point.
void fioLockDestroy() {
  if (g_fioLock) pkMutexDestroy(g_fioLock);
  g_fioLock = nullptr;
}
pkMutex* fioGetLock() { return g_fioLock; }
void fioLock() {
  if (g_fioLock) pkMutexAcquire(g_fioLock);
}
void fioUnlock() {
  if (g_fioLock) pkMutexRelease(g_fioLock);
}

// ---- the file-system type cache ----

namespace {

#define FS_CACHE_NAME_SIZE 513
// A failed query leaves type at -1, so the next look-up for that drive asks again.
struct driveEntry {
  int16_t type;        // -1 until looked up
  uint32_t flags;
};
// An empty name marks a free entry. A name with type -1 is an entry already claimed whose query
// has not succeeded yet.
struct netEntry {      // 519 bytes as the record keeps them
  char name[FS_CACHE_NAME_SIZE];
  int16_t type;        // -1 until a query succeeded
  uint32_t flags;
};
// Indexed by upper-case letter minus 'A', so drive C uses entry 2.
driveEntry g_drives[26];
netEntry g_nets[26];
// Static storage starts as zeros, and a type of 0 would pass for an answer already looked up. This
// flag makes cacheInit put the -1 markers in before first use.
bool g_cacheReady = false;

// Both callers hold the file I/O lock here, since the flag and the tables change together.
void cacheInit() {
  if (g_cacheReady) return;
  for (driveEntry& d : g_drives) d = {-1, 0};
  for (netEntry& n : g_nets) {
    n.name[0] = '\0';
    n.type = -1;
    n.flags = 0;
  }
  g_cacheReady = true;
}

// Asks the file system of spec's file space.
bool queryFs(fileSpec* spec, int16_t* type, uint32_t* flags) {
  // The query works on a duplicate, so fioStatFS is not handed the caller's own spec. On false the
  // two outputs are left unset and must not be read.
  fileSpec* scratch = fmDupFileSpec(spec);
  if (!scratch) return false;
  fsStatInfo* info = (fsStatInfo*)BXM_CALLOC(1, sizeof(fsStatInfo));
  bool ok = false;
  if (info) {
    int rc = fioStatFS(scratch, info);
    // An alias answer counts as success too, and its type code and flags are used like those of a
    // plain 0.
    if (rc == 0 || rc == FS_RC_ALIAS) {
      *type = info->typeCode;
      *flags = info->fsFlags;
      ok = true;
    }
    BXM_FREE(info);
  }
  fmDeleteFileSpec(scratch);
  return ok;
}

// Ties the lock to a scope, so each early return in fioLookupFsType releases it.
struct LockGuard {
  LockGuard() { fioLock(); }
  ~LockGuard() { fioUnlock(); }
};

}  // namespace

// Dropping the flag first is what makes cacheInit refill the tables instead of returning at once.
// Both steps sit under the lock, so no look-up that takes it sees half-cleared tables.
void fioResetFsTypeCache() {
  LockGuard g;
  g_cacheReady = false;
  cacheInit();
}

int fioLookupFsType(fileSpec* spec, int16_t* typeCode, uint32_t* fsFlags) {
  *typeCode = -1;
  *fsFlags = 0;
  // From here a return of -1 leaves the outputs at -1 and 0 as set above, while a return of 0
  // means both were filled or, for a system object, the type alone.
  if (!spec) return -1;
  if (spec->isSystemObject) {
    *typeCode = FS_CODE_NTFS;
    return 0;
  }
  // The lock is held across the file-system query as well, so two threads cannot fill the same
  // entry at once. The price is that a slow query holds up other look-ups.
  LockGuard g;
  cacheInit();
  const char* fs = spec->fs ? spec->fs : "";
  bool unc = fs[0] == '\\' && fs[1] == '\\';
  char letter = spec->driveLetter;
  // A spec without a drive letter may still name a drive through fs, but just in the exact form
  // "X:"; anything longer is looked up by name.
  if (!letter && fio::isLetter(fs[0]) && fs[1] == ':' && !fs[2]) letter = fs[0];
  // A UNC name uses the drive table when it is marked local. A volume mount point is kept out
  // because its volume can have another file system than the drive it hangs under.
  if (letter && (!unc || spec->isLocal) && !spec->isVolMount) {
    char l = fio::upper(letter);
    if (l < 'A' || l > 'Z') return -1;
    driveEntry& d = g_drives[l - 'A'];
    if (d.type == -1) {
      int16_t t;
      uint32_t f;
      // Nothing is stored on failure, so the entry stays at -1 and the query is repeated next
      // time.
      if (!queryFs(spec, &t, &f)) return -1;
      d = {t, f};
    }
    *typeCode = d.type;
    *fsFlags = d.flags;
    return 0;
  }
  // Without a name there is no key to look up, and an empty one would look like a free entry.
  if (!*fs) return -1;
  if (std::strlen(fs) >= FS_CACHE_NAME_SIZE) {
    // No entry can keep the name: asked each time, the entries left alone
    // (a cut name would never match again and take one per look-up).
    int16_t t;
    uint32_t f;
    if (!queryFs(spec, &t, &f)) return -1;
    *typeCode = t;
    *fsFlags = f;
    return 0;
  }
  netEntry* slot = nullptr;
  for (netEntry& n : g_nets) {
    // The empty-name test skips free entries. Names match without regard to case, so differently
    // typed forms of one share use the same entry.
    if (n.name[0] && nlGetStrTable()->strICmp(n.name, fs) == 0) {
      slot = &n;
      break;
    }
  }
  if (!slot) {
    // The first free entry is claimed before the query runs, and it keeps the name even if the
    // query then fails. The length test above ensures that the name fits uncut.
    for (netEntry& n : g_nets)
      if (!n.name[0]) {
        slot = &n;
        std::snprintf(n.name, sizeof n.name, "%s", fs);
        break;
      }
  }
  // With all 26 entries taken, a new name gets -1 without a query until fioResetFsTypeCache
  // empties the table.
  if (!slot) return -1;
  if (slot->type == -1) {  // asked again after a failure
    int16_t t;
    uint32_t f;
    if (!queryFs(spec, &t, &f)) return -1;
    slot->type = t;
    slot->flags = f;
  }
  *typeCode = slot->type;
  *fsFlags = slot->flags;
  return 0;
}

// ---- reading the record ----

namespace {

// The DOS date and time of a file time taken as local time.
void dosOf(const FILETIME& utc, uint16_t* date, uint16_t* time) {
  FILETIME local = {};
  WORD d = 0, t = 0;
  // d and t begin at 0, so when the conversion to local time fails the recorded date and time are
  // both 0.
  if (FileTimeToLocalFileTime(&utc, &local)) FileTimeToDosDateTime(&local, &d, &t);
  *date = d;
  *time = t;
}

// The DOS pair is derived from the write time and must be stored along with it: fioCmpAttribs and
// fioIsNewer compare the pair, not the full file time.
void takeTimes(fioAttrib* a, const FILETIME& c, const FILETIME& acc, const FILETIME& w) {
  depSetTime(a, DEP_CREATE_TIME, c);
  depSetTime(a, DEP_ACCESS_TIME, acc);
  depSetTime(a, DEP_WRITE_TIME, w);
  uint16_t date, time;
  dosOf(w, &date, &time);
  depSet16(a, DEP_DOS_TIME, time);
  depSet16(a, DEP_DOS_DATE, date);
}

bool ntBackupFormatOn() { return fioGetSubSysGlobal()->ntBackupFormat != 0; }

}  // namespace

DWORD getRootAttrib(const char* path, DWORD* attributes, int* rc) {
  std::string root = path ? path : "";
  // The root needs its closing backslash, since on Windows "C:" alone means the current directory
  // of that drive. "C:" becomes "C:\" and an empty path becomes "\".
  if (root.empty() || root.back() != '\\') root += '\\';
  DWORD err = 0;
  DWORD a = uc_GetFileAttributes(root.c_str(), &err);
  // On failure the return value and *attributes are both 0, so callers should judge by *rc.
  if (a == INVALID_FILE_ATTRIBUTES) {
    TRACE_LOG_ERROR(TR_FILEOPS, "getRootAttrib(): Root directory %s not found\n", root.c_str());
    if (rc) *rc = RC_FIO_UNRECOVERABLE;
    if (attributes) *attributes = 0;
    return 0;
  }
  if (rc) *rc = 0;
  if (attributes) *attributes = a;
  return a;
}

// Fills the parts of the record that the scanner and fioGetAttrib share,
// from a find record (or a root's attribute word).  Returns 0 or a code.
int fioFillAttrib(fileSpec* spec, const char* path, const ucFindData* fd, DWORD rootAttr, bool isRoot,
                  fioAttrib* attr, bool scanner, int* secFailed) {
  // The record is not cleared here. Parts that do not apply keep what the caller left in them,
  // which is why fioGetAttrib zeroes the record first.
  int16_t fsType;
  uint32_t fsFlags;
  // An unknown file system becomes type 0, and the NTFS parts below are skipped rather than the
  // whole call failing.
  if (fioLookupFsType(spec, &fsType, &fsFlags) != 0) fsType = 0;
  const bool nt = psIsWinNT() != 0;
  const bool ntfs = fsType == FS_CODE_NTFS;
  const bool ntb = ntBackupFormatOn();
  // This decides both the DEP_NTSECURITY mark and whether security is read at all. The mark is
  // also set in NT backup format, where the sizes and the CRC are not read.
  const bool secApplies = ntfs && nt && !fio::skipNTPermissions() && spec->sysObjType != 0x20;

  attr->attribType = FIO_ATTRIB_TYPE_LOCAL;
  attr->fsType = (uint8_t)fsType;
  attr->version = 1;
  DWORD attrs = fd ? fd->dwFileAttributes : rootAttr;
  // A root has no find record, so its size and times stay as the caller set them.
  if (fd) {
    // Joins the two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
    attr->size = fio::u64(fd->nFileSizeHigh, fd->nFileSizeLow);
    takeTimes(attr, fd->ftCreationTime, fd->ftLastAccessTime, fd->ftLastWriteTime);
  }
  // A directory gets size 0 whatever the find record says, so the size test in fioCmpAttribs does
  // not react to it.
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) attr->size = 0;
  depSet8(attr, DEP_VERSION, FIO_ATTRIB_DEP_VERSION);
  depSet32(attr, DEP_ATTRIBUTES, attrs);
  attr->objType = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? FIO_OBJTYPE_DIR : FIO_OBJTYPE_FILE;
  // A root counts as a directory even if its attribute word lacks the directory bit.
  if (isRoot) attr->objType = FIO_OBJTYPE_DIR;
  depSet32(attr, DEP_NTBACKUP, ntb ? 1 : 0);
  depSet32(attr, DEP_NTSECURITY, secApplies ? 1 : 0);
  // This is the first character of the path: a drive letter for "C:\x", a backslash for a UNC
  // path.
  depSet8(attr, DEP_DRIVE, (uint8_t)(path && *path ? path[0] : 0));
  // Cleared first because the flag is set again below just for a sparse file outside NT backup
  // format; a reused record would otherwise keep an old mark.
  attr->flags &= ~(uint32_t)FIO_FLAG_SPARSE;

  if (ntfs && nt && !ntb && secApplies) {
    uint32_t sizes[SEC_PARTS] = {};
    uint32_t crc = 0;
    int rc = getFileSecurityInfo(path, sizes, &crc);
    if (rc != 0) {
      // The scanner goes on with the entry and reports the failure through secFailed, leaving CRC
      // and sizes unset. For fioGetAttrib the same failure ends the call.
      if (scanner) {
        TRACE(TR_FILEOPS, "fioScanDirEntry(): Error accessing file security information for NTFS object '%s%s%s'\n",
              path, "", "");
        if (secFailed) *secFailed = 1;
      } else {
        TRACE_LOG_ERROR(TR_FILEOPS, "fioGetAttrib(): getFileSecurityInfo(%s%s%s) failed\n", spec->fs, spec->hl,
                        spec->ll);
        if (rc == RC_NO_MEMORY) return rc;
        // These three Win32 errors keep their own translated code, so the caller can tell a denied
        // or busy object from a general security failure.
        if (rc == ERROR_ACCESS_DENIED || rc == ERROR_SHARING_VIOLATION || rc == ERROR_PRIVILEGE_NOT_HELD)
          return TransWin32RC(rc, "fioGetAttrib(): getFileSecurityInfo");
        return RC_FIO_SEC_FAILED;
      }
    } else {
      depSet32(attr, DEP_SEC_CRC, crc);
      depSet32(attr, DEP_OWNER_SIZE, sizes[SEC_OWNER]);
      depSet32(attr, DEP_GROUP_SIZE, sizes[SEC_GROUP]);
      depSet32(attr, DEP_DACL_SIZE, sizes[SEC_DACL]);
      depSet32(attr, DEP_SACL_SIZE, sizes[SEC_SACL]);
    }
  }

  // Share data is gathered for roots and not during a scan. The lengths and the CRC start at 0, so
  // if the call fills nothing, the record shows no share data.
  if (isRoot && nt && !scanner) {
    uint32_t len[3] = {};
    uint32_t crc = 0;
    getFileShareInfo(spec, len, &crc, nullptr, 1);
    depSet32(attr, DEP_SHARE_CRC, crc);
    depSet32(attr, DEP_SHARE_SERVER_LEN, len[0]);
    depSet32(attr, DEP_SHARE_NAME_LEN, len[1]);
    depSet32(attr, DEP_SHARE_DATA_LEN, len[2]);
  }

  if ((attrs & FILE_ATTRIBUTE_SPARSE_FILE) && !ntb) {
    attr->flags |= FIO_FLAG_SPARSE;
    uint32_t bytes = 0;
    // Adds 6 to the byte count of the ranges, so 32 bytes are recorded as 38.
    // fioEstimateStreamSize later adds the recorded figure unchanged. If the query fails, the
    // field is not touched.
    if (QueryAllocatedRanges(path, nullptr, &bytes) == 0) depSet32(attr, DEP_SPARSE_SIZE, bytes + 6);
  }

  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    uint16_t len = 0;
    uint32_t mp = 0;
    int rc = GetReparsePoint(path, nullptr, &len, &mp);
    // The value is stored even when the call reports an error, while the size below needs rc 0.
    // fioDirIsEmpty depends on this field being nonzero for a mount point.
    depSet32(attr, DEP_MOUNT_POINT, mp);
    // The stored size is the data length plus 4: 100 bytes of reparse data are recorded as 104.
    if (rc == 0 && !ntb) depSet16(attr, DEP_REPARSE_SIZE, (uint16_t)(len + 4));
  }

  // The test for two leading backslashes limits this to directories reached by a UNC path, and the
  // option must be exactly 1.
  if (ntfs && psIsNT5() && (attrs & FILE_ATTRIBUTE_DIRECTORY) && path && path[0] == '\\' && path[1] == '\\') {
    const optionBlock* o = fio::opt();
    if (o && o->dfsBackUpMntPnt == 1) {
      uint16_t size = 0;
      if (fioGetDfsSize(path, &size) == 0 && !ntb) {
        depSet32(attr, DEP_DFS_FLAG, 1);
        depSet16(attr, DEP_DFS_SIZE, (uint16_t)(size + 4));
      }
    }
  }

  if ((ntfs && nt) || ntb) {
    // These two system object types end here with success and without a stream query, so their
    // stream and aggregate fields keep the values they came in with.
    if (spec->sysObjType == FM_SYSOBJ_NTDS || spec->sysObjType == FM_SYSOBJ_CERTSRV) return 0;
    uint32_t count = 0;
    uint64_t named = 0, all = 0;
    // In NT backup format the aggregate of all streams is stored; otherwise the count and size of
    // the named streams are. The fields of the other format are not written.
    BOOL ok = ntb ? GetBackupStreamSize(path, isRoot, 0, nullptr, &named, &all, nullptr)
                  : GetBackupStreamSize(path, isRoot, 0, &count, &named, nullptr, nullptr);
    if (!ok) {
      // The last error is read before anything else can replace it.
      int rc = TransWin32RC((long)GetLastError(), "fioGetAttrib(): GetBackupStreamInfo");
      if (!scanner) return rc;
      return rc;
    }
    if (ntb) {
      depSet64(attr, DEP_BACKUP_SIZE, all);
    } else {
      depSet16(attr, DEP_STREAM_COUNT, (uint16_t)count);
      depSet64(attr, DEP_STREAM_SIZE, named);
    }
  }
  return 0;
}

// A directory whose creation time equals its last-access time is looked at
// again: those times may be stale in the directory's own listing.
void fioRereadDirTimes(const char* path, fioAttrib* attr) {
  ucFindData fd;
  DWORD err = 0;
  HANDLE h = uc_FindFirstFile(path, &fd, &err);
  // A failed find is no error here: the times already in the record stay.
  if (h == INVALID_HANDLE_VALUE) return;
  FindClose(h);
  // Going through takeTimes refreshes the DOS pair too, so it keeps matching the write time.
  takeTimes(attr, fd.ftCreationTime, fd.ftLastAccessTime, fd.ftLastWriteTime);
}

int fioGetAttrib(fileSpec* spec, fioAttrib* attr, int) {
  if (!spec || !attr) return RC_FIO_INVALID_PARM;
  // fioFillAttrib writes just the fields that apply, so the rest must start at zero; fioCmpAttribs
  // and the size estimate read them all the same.
  std::memset(attr, 0, sizeof *attr);
  attr->version = 1;
  ErrorModeGuard mode;
  // Must come before fmGetFullPath, so that the path is built from the reparsed parts.
  if (spec->isUNC) fmReparseUNC(spec);
  const char* full = fmGetFullPath(spec);
  if (!full) return RC_NO_MEMORY;
  // Copied, so the path no longer depends on the buffer behind fmGetFullPath while spec is passed
  // to other functions.
  std::string path = full;
  const bool isRoot = spec->isRoot != 0;

  ucFindData fd;
  DWORD rootAttr = 0;
  // FindFirstFile cannot open a root directory, so a root is asked for its attribute word instead
  // and fd stays unfilled.
  if (isRoot) {
    int rc = 0;
    getRootAttrib(path.c_str(), &rootAttr, &rc);
    if (rc) {
      attr->objType = FIO_OBJTYPE_NOTFOUND;
      return rc;
    }
  } else {
    DWORD err = 0;
    HANDLE h = uc_FindFirstFile(path.c_str(), &fd, &err);
    if (h == INVALID_HANDLE_VALUE) {
      // The type says not found for each kind of find failure, access errors included; the return
      // code tells them apart.
      attr->objType = FIO_OBJTYPE_NOTFOUND;
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
        TRACE_LOG_ERROR(TR_FILEOPS, "fioGetAttrib(%s%s%s) failed.\n", spec->fs, spec->hl, spec->ll);
      if (err == ERROR_MORE_DATA) {
        TRACE(TR_FILEOPS, "fioGetAttrib(): FindFirst: Win32 API Bug, remapping rc=%d to rc=%d\n", (int)err,
              (int)ERROR_FILENAME_EXCED_RANGE);
        // Remapped before translation, so the caller gets the code for a name that is too long
        // instead of one about a short buffer.
        err = ERROR_FILENAME_EXCED_RANGE;
      }
      if (err == ERROR_BAD_NET_NAME)
        TRACE_LOG_ERROR(TR_FILEOPS, "fioGetAttrib(): FindFirst: Share path name %s is no longer exists\n",
                        path.c_str());
      return TransWin32RC((long)err, "fioGetAttrib():FindFirstFile");
    }
    FindClose(h);
  }
  int rc = fioFillAttrib(spec, path.c_str(), isRoot ? nullptr : &fd, rootAttr, isRoot, attr, false, nullptr);
  if (rc) return rc;
  // The root test must stay first, because fd holds nothing for a root.
  if (!isRoot && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && attr->fsType == FS_CODE_NTFS &&
      psIsWinNT() && fio::sameTime(fd.ftCreationTime, fd.ftLastAccessTime))
    fioRereadDirTimes(path.c_str(), attr);
  return 0;
}

// ---- comparison ----

namespace {

// Each attribute takes two characters in a fixed place, so the old and new words line up in the
// trace. A hidden directory reads "D --H " followed by twelve dashes.
std::string attrMarks(uint32_t a) {
  std::string s;
  s += (a & FILE_ATTRIBUTE_DIRECTORY) ? "D " : "--";
  s += (a & FILE_ATTRIBUTE_ARCHIVE) ? "A " : "--";
  s += (a & FILE_ATTRIBUTE_HIDDEN) ? "H " : "--";
  s += (a & FILE_ATTRIBUTE_SYSTEM) ? "S " : "--";
  s += (a & FILE_ATTRIBUTE_READONLY) ? "R " : "--";
  s += (a & FILE_ATTRIBUTE_COMPRESSED) ? "XC" : "--";
  s += (a & FILE_ATTRIBUTE_SPARSE_FILE) ? "XS" : "--";
  s += (a & FILE_ATTRIBUTE_REPARSE_POINT) ? "XR" : "--";
  s += (a & FILE_ATTRIBUTE_ENCRYPTED) ? "XE" : "--";
  return s;  // 18 characters; the trace pads to 22
}

// Unpacks the DOS bit fields: date 0x5821 is year 44 after 1980, month 1, day 1, so 01/01/2024,
// and time 0x6B2A is 13:25:20. Seconds are stored halved, hence the factor 2.
void traceDate(const char* which, const fioAttrib* a) {
  uint16_t d = depGet16(a, DEP_DOS_DATE), t = depGet16(a, DEP_DOS_TIME);
  traceRawPrintf("%s date/time: %02d/%02d/%04d %02d:%02d:%02d\n", which, (d >> 5) & 0xF, d & 0x1F,
                 1980 + (d >> 9), t >> 11, (t >> 5) & 0x3F, (t & 0x1F) * 2);
}

const char* yes(bool b) { return b ? "changed" : "unchanged"; }

}  // namespace

// Works out one flag per kind of change, then picks the strongest answer: back up the object,
// update just its attributes, or nothing. The flags are computed before the trace, which prints
// them without affecting the result.
int fioCmpAttribs(const fioAttrib* o, const fioAttrib* n) {
  // Without both records there is nothing to compare, so the object is backed up.
  if (!o || !n) return ATTRIBS_BACKUP;
  const bool nt = psIsWinNT() != 0, w2k = psIsNT5() != 0;
  const bool skipSec = fio::skipNTPermissions();
  const uint32_t oa = fioAttrWord(o), na = fioAttrWord(n);
  const bool bothNtb = depGet32(o, DEP_NTBACKUP) == 1 && depGet32(n, DEP_NTBACKUP) == 1;

  // With two NT backup records the aggregate size stands in for the separate size, security,
  // stream and extended-attribute tests. If one record has the other format, the detailed tests
  // apply.
  const bool aggInForce = nt && bothNtb;
  const bool agg = aggInForce && depGet64(o, DEP_BACKUP_SIZE) != depGet64(n, DEP_BACKUP_SIZE);
  // The DOS pair counts in steps of two seconds, so two writes within the same step show no date
  // change.
  bool date = depGet16(o, DEP_DOS_DATE) != depGet16(n, DEP_DOS_DATE) ||
              depGet16(o, DEP_DOS_TIME) != depGet16(n, DEP_DOS_TIME);
  // The test flag suppresses the date for directories, judged by the old record's attribute word.
  if (TEST_FLAG_ON(TF_IGNOREDIRTIME) && (oa & FILE_ATTRIBUTE_DIRECTORY)) date = false;
  const bool size = o->size != n->size;
  const uint32_t extBits = FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_COMPRESSED |
                           FILE_ATTRIBUTE_ENCRYPTED;
  // XOR leaves a bit set where the two words differ, and the mask keeps the four extended
  // attributes.
  const bool ext = ((oa ^ na) & extBits) != 0;
  const bool dfs = w2k && bothNtb && depGet16(o, DEP_DFS_SIZE) != depGet16(n, DEP_DFS_SIZE);
  bool sec = false, streams = false;
  bool toShare = false;  // the security test sent us straight to the share test
  if (!skipSec) {
    for (int off : {DEP_OWNER_SIZE, DEP_GROUP_SIZE, DEP_DACL_SIZE, DEP_SACL_SIZE})
      if (depGet32(o, off) != depGet32(n, off)) sec = true;
    // With an old CRC of 0 the CRCs are not compared, and the four sizes alone decide about
    // security.
    if (depGet32(o, DEP_SEC_CRC) != 0) {
      if (o->fsType != FS_CODE_NTFS)
        toShare = true;
      else if (nt && depGet32(o, DEP_SEC_CRC) != depGet32(n, DEP_SEC_CRC))
        sec = true;
    }
  }
  if (!toShare && o->fsType == FS_CODE_NTFS && nt)
    streams = depGet64(o, DEP_STREAM_SIZE) != depGet64(n, DEP_STREAM_SIZE);
  const bool share = nt && depGet32(o, DEP_SHARE_CRC) != depGet32(n, DEP_SHARE_CRC);
  const bool enc = w2k && ((oa ^ na) & FILE_ATTRIBUTE_ENCRYPTED) != 0;

  bool backup;
  if (aggInForce)
    backup = agg || date || share || enc || dfs;
  else
    backup = size || date || sec || streams || ext || enc || dfs || share;
  // Past the backup tests, a difference in the archive bit is ignored. Old 0x20 against new 0x21
  // differs in the read-only bit and gives UPDATE; old 0x20 against new 0 differs in the archive
  // bit alone and gives EQUAL. An old-format record gives UPDATE even with equal words.
  int result;
  if (backup)
    result = ATTRIBS_BACKUP;
  else if ((o->flags & FIO_FLAG_OLD_FORMAT) || ((oa ^ na) & ~(uint32_t)FILE_ATTRIBUTE_ARCHIVE) != 0)
    result = ATTRIBS_UPDATE;
  else
    result = ATTRIBS_EQUAL;

  if (TRACE_ON(TR_FIOATTRIBS)) {
    traceRawPrintf("***** A t r i b  T r a c e *****\n");
    traceRawPrintf("fioCmpAttribs(): Archive bit is %s.\n\n", "Ignored");
    if (aggInForce)
      traceRawPrintf("Aggregate size: %s old %llu new %llu\n", yes(agg),
                     (unsigned long long)depGet64(o, DEP_BACKUP_SIZE), (unsigned long long)depGet64(n, DEP_BACKUP_SIZE));
    traceRawPrintf("Date/time: %s\n", yes(date));
    traceDate("Old", o);
    traceDate("New", n);
    traceRawPrintf("Size: %s old %llu new %llu\n", yes(size), (unsigned long long)o->size,
                   (unsigned long long)n->size);
    // This line says changed for the archive bit too, although that bit has no say in the result.
    traceRawPrintf("Attributes: %s old %-22s new %-22s\n", yes(ext || oa != na), attrMarks(oa).c_str(),
                   attrMarks(na).c_str());
    static const char* const kParts[] = {"Owner SID", "Group SID", "DACL", "SACL"};
    // Steps through the sizes 4 bytes apart, so owner, group, DACL and SACL must stay adjacent and
    // in the order of kParts.
    for (int i = 0; i < 4; ++i) {
      traceRawPrintf("Old %s Size: %u\n", kParts[i], (unsigned)depGet32(o, DEP_OWNER_SIZE + 4 * i));
      traceRawPrintf("New %s Size: %u\n", kParts[i], (unsigned)depGet32(n, DEP_OWNER_SIZE + 4 * i));
    }
    traceRawPrintf("Security: %s old crc %08x new crc %08x\n", yes(sec), (unsigned)depGet32(o, DEP_SEC_CRC),
                   (unsigned)depGet32(n, DEP_SEC_CRC));
    traceRawPrintf("Named streams: %s old %llu new %llu\n", yes(streams),
                   (unsigned long long)depGet64(o, DEP_STREAM_SIZE), (unsigned long long)depGet64(n, DEP_STREAM_SIZE));
    traceRawPrintf("Share: %s\n", yes(share));
    traceRawPrintf("Encryption: %s\n", yes(enc));
    traceRawPrintf("Dfs: %s\n", yes(dfs));
    traceRawPrintf("***** A t r i b  T r a c e  E n d *****\n");
    traceRawPrintf("fioCmpAttribs(): returning %s\n", result == ATTRIBS_BACKUP   ? "ATTRIBS_BACKUP"
                                                      : result == ATTRIBS_UPDATE ? "ATTRIBS_UPDATE"
                                                                                 : "ATTRIBS_EQUAL");
  }
  return result;
}

int fioCopyAttrib(fioAttrib* dst, const fioAttrib* src) {
  if (!dst || !src) return RC_FIO_INVALID_PARM;
  // memmove allows dst and src to be the same record or to overlap.
  std::memmove(dst, src, sizeof *dst);
  return 0;
}

int fioInitSysObjAttrib(fileSpec*, fioAttrib* attr) {
  if (!attr) return RC_FIO_INVALID_PARM;
  std::memset(attr, 0, sizeof *attr);
  // The format of every record this layer makes: the server gives it
  // back in the object's answers, which read only known formats.
  attr->version = 1;
  attr->attribType = FIO_ATTRIB_TYPE_LOCAL;
  attr->fsType = FIO_FS_SYSOBJ;
  attr->objType = FIO_OBJTYPE_FILE;
  return 0;
}

int fioGetSysObjExtAttrib(fileSpec*, fioAttrib*) { return 0; }
int fioGetLocalAttribType(const fioAttrib*) { return FIO_ATTRIB_TYPE_PLATFORM; }

// ---- setting ----

int fioSetAttrib(fileSpec* spec, uint32_t attributes) {
  if (!spec) return RC_FIO_INVALID_PARM;
  const char* path = fmGetFullPath(spec);
  if (!path) return RC_NO_MEMORY;
  // A root is left alone and reported as success. fioSetDirAttrib does the same before it touches
  // the times.
  if (spec->isRoot) return 0;
  DWORD err = 0;
  if (!uc_SetFileAttributes(path, attributes, &err)) return TransWin32RC((long)err, "fioSetAttrib(): SetFileAttributes");
  return 0;
}

// Setting the normal attribute clears the others that can be set this way, such as read-only and
// hidden.
int fioSetAttribFlags(fileSpec* spec) { return fioSetAttrib(spec, FILE_ATTRIBUTE_NORMAL); }

// Sets the times first, through a directory handle and on NT alone, and then the attribute word by
// path. A failure with the times returns before the attributes are changed.
int fioSetDirAttrib(fileSpec* spec, const fioAttrib* attr) {
  if (!spec || !attr) return RC_FIO_INVALID_PARM;
  const char* full = fmGetFullPath(spec);
  if (!full) return RC_NO_MEMORY;
  if (spec->isRoot) return 0;
  std::string path = full;
  if (psIsWinNT()) {
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD err = getDirectoryHandle(path.c_str(), &h);
    if (err) return TransWin32RC((long)err, "fioSetDirAttrib(): getDirectoryHandle()");
    int16_t type = 0;
    uint32_t flags = 0;
    if (fioLookupFsType(spec, &type, &flags) != 0) type = 0;  // unknown: not NTFS
    FILETIME c = depGetTime(attr, DEP_CREATE_TIME), a = depGetTime(attr, DEP_ACCESS_TIME),
             w = depGetTime(attr, DEP_WRITE_TIME);
    int rc = 0;
    // Off NTFS the write time is rebuilt from the recorded DOS date and time, read as local time.
    // That restores the same clock reading even if the offset from UTC has changed since the
    // record was made.
    if (type != FS_CODE_NTFS) {
      FILETIME local;
      if (!DosDateTimeToFileTime(depGet16(attr, DEP_DOS_DATE), depGet16(attr, DEP_DOS_TIME), &local))
        rc = TransWin32RC((long)GetLastError(), "fioSetDirAttrib(): DosDateTimeToFileTime");
      else if (!LocalFileTimeToFileTime(&local, &w))
        rc = TransWin32RC((long)GetLastError(), "fioSetDirAttrib(): LocalFileTimeToFileTime");
    }
    // Skipped after a failed conversion, when w is not usable. The error is translated before
    // CloseHandle, which could replace the last error.
    if (!rc && !SetFileTime(h, &c, &a, &w)) rc = TransWin32RC((long)GetLastError(), "fioSetDirAttrib(): SetFileTime");
    CloseHandle(h);
    if (rc) return rc;
  }
  return fioSetAttrib(spec, fioAttrWord(attr));
}

// Best effort: a failure is traced and the caller still gets 0, so the return value says nothing
// about whether the attributes were set.
int FIOChgAttrib(fileSpec* spec, const fioAttrib* attr) {
  if (!spec || !attr) return 0;
  int rc = fioKind(attr) == FIO_KIND_DIR ? fioSetDirAttrib(spec, attr) : fioSetAttrib(spec, fioAttrWord(attr));
  if (rc) TRACE(TR_FILEOPS, "FIOChgAttrib(%s%s%s): rc=%d\n", spec->fs, spec->hl, spec->ll, rc);
  return 0;
}

int fioDelete(fileSpec* spec) {
  if (!spec) return RC_FIO_INVALID_PARM;
  const char* full = fmGetFullPath(spec);
  if (!full) return RC_NO_MEMORY;
  std::string path = full;
  DWORD err = 0;
  DWORD a = uc_GetFileAttributes(path.c_str(), &err);
  if (a == INVALID_FILE_ATTRIBUTES) return TransWin32RC((long)err, "fioDelete(): GetFileAttributes");
  // A directory is left in place and the call still returns 0, so success does not mean that the
  // object is gone.
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    TRACE(TR_FILEOPS, "fioDelete(): '%s%s%s' is a Directory. Can't delete.\n", spec->fs, spec->hl, spec->ll);
    return 0;
  }
  // Windows refuses to delete a read-only file, so its attributes are reset first. If the deletion
  // then fails, the file stays behind with normal attributes.
  if (!uc_SetFileAttributes(path.c_str(), FILE_ATTRIBUTE_NORMAL, &err))
    return TransWin32RC((long)err, "fioDelete(): SetFileAttributes");
  if (!uc_DeleteFile(path.c_str(), &err)) return TransWin32RC((long)err, "fioDelete(): DeleteFile");
  return 0;
}

int fioMakeDirectory(const char* path) {
  DWORD err = 0;
  if (!uc_CreateDirectory(path, nullptr, &err)) {
    TRACE_LOG_ERROR(TR_FILEOPS, "CreateDirectory(): Win32 RC=%d .\n", (int)err);
    return TransWin32RC((long)err, "fioMakeDirectory:uc_CreateDirectory");
  }
  return 0;
}

// ---- existence and access ----

bool fioFileExists(const char* path, DWORD* win32Error) {
  DWORD err = 0;
  DWORD a = uc_GetFileAttributes(path, &err);
  if (win32Error) *win32Error = a == INVALID_FILE_ATTRIBUTES ? err : 0;
  // Access denied counts as existing, because something is there to refuse access. *win32Error
  // still carries the error in that case, so it can be nonzero together with true.
  return a != INVALID_FILE_ATTRIBUTES || err == ERROR_ACCESS_DENIED;
}

// Follows the C library's access(): 0 for success, otherwise -1 with errno set. Each failing path
// sets errno, and fioAccess relies on that.
int ntObjAccess(const char* path, DWORD* win32Error, int isRoot, int mode) {
  DWORD err = 0;
  if (win32Error) *win32Error = 0;
  if (mode == FIO_ACCESS_EXISTS) {
    if (fioFileExists(path, &err)) return 0;
    if (win32Error) *win32Error = err;
    // An object held open elsewhere is there, only not to be looked at now.
    errno = err == ERROR_SHARING_VIOLATION ? EACCES : ENOENT;
    return -1;
  }
  DWORD a = INVALID_FILE_ATTRIBUTES;
  if (isRoot) {
    int rc = 0;
    a = getRootAttrib(path, nullptr, &rc);
    if (rc) {
      a = INVALID_FILE_ATTRIBUTES;
      // getRootAttrib gives no Win32 error, so a failed root is reported as a missing path and
      // ends up as ENOENT.
      err = ERROR_PATH_NOT_FOUND;
    }
  } else if (mode == FIO_ACCESS_DIR_ATTR) {
    a = uc_GetFileAttributes(path, &err);
  } else {
    ucFindData fd;
    HANDLE h = uc_FindFirstFile(path, &fd, &err);
    if (h != INVALID_HANDLE_VALUE) {
      a = fd.dwFileAttributes;
      FindClose(h);
    }
  }
  if (win32Error) *win32Error = err;
  if (a == INVALID_FILE_ATTRIBUTES) {
    errno = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? ENOENT : EACCES;
    return -1;
  }
  // Modes 2 and 6 are the ones that ask for write access in access(), so a read-only object is
  // refused.
  if ((mode == 2 || mode == 6) && (a & FILE_ATTRIBUTE_READONLY)) {
    TRACE(TR_FILEOPS, "ntFileAccess(): Access to r/o file '%s' denied.\n", path);
    errno = EACCES;
    return -1;
  }
  if ((mode == FIO_ACCESS_DIR || mode == FIO_ACCESS_DIR_ATTR) && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    TRACE(TR_FILEOPS, "ntFileAccess(): Attemped access to file '%s' as a directory.\n", path);
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

int fioAccess(fileSpec* spec, int mode) {
  if (!spec) return RC_FIO_INVALID_PARM;
  const char* full = fmGetFullPath(spec);
  if (!full) return RC_NO_MEMORY;
  std::string path = full;
  DWORD err = 0;
  if (ntObjAccess(path.c_str(), &err, spec->isRoot, mode) == 0) return 0;
  // errno is meaningful here because ntObjAccess has just returned -1. Whatever is neither missing
  // nor a non-directory is split by the Win32 error into in use and access denied.
  if (errno == ENOENT) return RC_FIO_FILE_NOT_FOUND;
  if (errno == ENOTDIR) return RC_FIO_NOT_DIRECTORY;
  return err == ERROR_SHARING_VIOLATION ? RC_FIO_IN_USE : RC_FIO_ACCESS_DENIED;
}

// ---- dates ----

bool fioIsNewer(const fioAttrib* a, const fioAttrib* b) {
  // With the date in the upper half and the time in the lower, plain integer order is time order:
  // 0x5821 and 0x6B2A make 0x58216B2A. Equal pairs are not newer, and two seconds is the finest
  // difference seen.
  uint32_t da = (uint32_t)depGet16(a, DEP_DOS_DATE) << 16 | depGet16(a, DEP_DOS_TIME);
  uint32_t db = (uint32_t)depGet16(b, DEP_DOS_DATE) << 16 | depGet16(b, DEP_DOS_TIME);
  return da > db;
}

int fioGetAttribDate(const fioAttrib* attr, DateTime* out, int which) {
  // A value of which that is neither create nor access selects the write time.
  int off = which == FIO_DATE_CREATE ? DEP_CREATE_TIME : which == FIO_DATE_ACCESS ? DEP_ACCESS_TIME : DEP_WRITE_TIME;
  FILETIME ft = depGetTime(attr, off), local = {};
  WORD d = 0, t = 0;
  FileTimeToLocalFileTime(&ft, &local);
  FileTimeToDosDateTime(&local, &d, &t);
  unsigned year = 1980 + (d >> 9);
  // The year is stored high byte first, 2024 as 7 and 232, so the byte-wise comparison in
  // fioIsModified orders years correctly.
  out->year[0] = (uint8_t)(year >> 8);
  out->year[1] = (uint8_t)year;
  out->mon = (uint8_t)((d >> 5) & 0xF);
  out->day = (uint8_t)(d & 0x1F);
  out->hour = (uint8_t)(t >> 11);
  out->min = (uint8_t)((t >> 5) & 0x3F);
  out->sec = (uint8_t)((t & 0x1F) * 2);
  return 0;
}

bool fioIsModified(const fioAttrib* oldA, const fioAttrib* newA, const DateTime* date) {
  // Without a date any difference counts as modified, including one that calls for an attribute
  // update alone.
  if (!date) return fioCmpAttribs(oldA, newA) != ATTRIBS_EQUAL;
  DateTime d;
  fioGetAttribDate(newA, &d, FIO_DATE_WRITE);
  // memcmp gives time order only while DateTime holds its fields from year down to second without
  // padding. A file written exactly at the given date is not modified.
  return std::memcmp(&d, date, sizeof d) > 0;
}

// ---- names ----

namespace {

// The on-disk name of path's last component (a find of exactly that name).
int diskName(const std::string& path, std::string* name, std::string* longName) {
  ucFindData fd;
  DWORD err = 0;
  HANDLE h = uc_FindFirstFile(path.c_str(), &fd, &err);
  if (h == INVALID_HANDLE_VALUE) {
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return RC_FIO_PATH_NOT_FOUND;
    if (err == ERROR_MORE_DATA) {
      TRACE(TR_FILEOPS,
            "fioNameCase(): FindFirst: Win32 API Bug, remapping ERROR_MORE_DATA to ERROR_FILENAME_EXCED_RANGE\n");
      err = ERROR_FILENAME_EXCED_RANGE;
    }
    return TransWin32RC((long)err, "fioNameCase(): FindFirstFile");
  }
  FindClose(h);
  if (name) *name = fd.cFileName;
  if (longName) *longName = fd.cFileName;
  return 0;
}

// The path's part before hl: "X:", a UNC name or a mount point's volume.
int casePrefix(fileSpec* spec, std::string* prefix) {
  const char* full = fmGetFullPath(spec);
  if (!full) return RC_NO_MEMORY;
  std::string f = full;
  // Finds the prefix by cutting the lengths of hl and ll off the end of the full path. For
  // "c:\dir\file" with "\dir" and "\file", 11 - 4 - 5 leaves the 2 characters "c:", which then
  // become "C:".
  size_t tail = std::strlen(spec->hl) + std::strlen(spec->ll);
  // Guards the unsigned subtraction below against wrapping round.
  if (tail > f.size()) return RC_FIO_PATH_NOT_FOUND;
  *prefix = f.substr(0, f.size() - tail);
  bool drive = prefix->size() == 2 && fio::isLetter((*prefix)[0]) && (*prefix)[1] == ':';
  bool unc = prefix->size() > 2 && (*prefix)[0] == '\\' && (*prefix)[1] == '\\';
  if (!drive && !unc && !spec->isVolMount) return RC_FIO_PATH_NOT_FOUND;
  if (drive) (*prefix)[0] = fio::upper((*prefix)[0]);
  return 0;
}

// Looks up hl one component at a time, since a find returns the disk's spelling of the last
// component alone. walked is the corrected path so far and out the new hl.
int pathCase(fileSpec* spec, bool longNames) {
  std::string prefix;
  int rc = casePrefix(spec, &prefix);
  if (rc) return rc;
  std::string hl = spec->hl, out, walked = prefix;
  const char d = spec->delimiter ? spec->delimiter : '\\';
  size_t i = 0;
  while (i < hl.size()) {
    // Delimiters are copied one by one, so a leading or doubled one survives unchanged.
    if (hl[i] == d) {
      out += d;
      walked += d;
      ++i;
      continue;
    }
    size_t j = hl.find(d, i);
    if (j == std::string::npos) j = hl.size();
    std::string comp = hl.substr(i, j - i), disk;
    rc = diskName(walked + comp, &disk, nullptr);
    if (rc) return rc;
    // A different length means the disk name is not just another casing, as when a short name was
    // matched. Unless long names are wanted, the component then stays as given.
    if (!longNames && disk.size() != comp.size()) disk = comp;
    out += disk;
    walked += disk;
    i = j;
  }
  // spec is changed only after each component was found; an earlier error leaves hl as it was.
  return fmSetHl(spec, out.c_str());
}

}  // namespace

int fioPathCase2(fileSpec* spec) {
  if (!spec) return RC_FIO_INVALID_PARM;
  return pathCase(spec, true);
}

int fioPathCase(fileSpec* spec) {
  if (!spec) return RC_FIO_INVALID_PARM;
  // A tilde may mark a generated short name, so the long form is fetched. ll is tested as well,
  // yet hl alone is rewritten; fioNameCase handles ll.
  if (std::strchr(spec->hl, '~') || std::strchr(spec->ll, '~')) return fioPathCase2(spec);
  return pathCase(spec, false);
}

int NameCase(const char* path, char* name, size_t nameSize, int) {
  if (!path || !name || !nameSize) return RC_FIO_INVALID_PARM;
  std::string disk;
  int rc = diskName(path, &disk, nullptr);
  if (rc) return rc;
  // A name longer than the buffer is cut to nameSize - 1 characters, and the result is still 0.
  std::snprintf(name, nameSize, "%s", disk.c_str());
  return 0;
}

int fioNameCase(fileSpec* spec) {
  if (!spec) return RC_FIO_INVALID_PARM;
  const char* full = fmGetFullPath(spec);
  if (!full) return RC_NO_MEMORY;
  std::string disk;
  int rc = diskName(full, &disk, nullptr);
  if (rc) return rc;
  // ll carries its leading delimiter, so one is put before the name found on disk.
  std::string ll(1, spec->delimiter ? spec->delimiter : '\\');
  ll += disk;
  return fmSetLl(spec, ll.c_str());
}

// A null name sorts before any other, and two nulls are equal. Mode 1 compares case-sensitively;
// other modes use the string table's comparison without case.
int fioCmpNames(const char* a, const char* b, int mode) {
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  return mode == 1 ? std::strcmp(a, b) : nlGetStrTable()->strICmp(a, b);
}

// ---- sizes and facts ----

bool fioIsFilesizeSupported(const fioAttrib* attr) {
  // The limit applies to Windows 95 alone: 2147483647 bytes pass and 2147483648 do not. A null
  // record counts as supported.
  if (attr && psIsWin9x() && !psIsWin98() && attr->size >= (1ull << 31)) {
    TRACE_LOG_ERROR(TR_FILEOPS,
                    "fioIsFileSizeSupported():\nFile sizes greater than 2 Gigabytes are not supported on Windows 95.\n");
    return false;
  }
  return true;
}

uint64_t fioRawEfsEstimate(const fioAttrib* attr) {
  // The test flag's value is in kilobytes and overrides the estimate whatever the file size: 4
  // gives 4096.
  if (TEST_FLAG_ON(TF_EFSAPPROXSIZE)) return (uint64_t)TEST_FLAG_VALUE(TF_EFSAPPROXSIZE) * 1024;
  if (attr->size == 0) return 65536;
  uint64_t div = 5;
  // The test for a positive value keeps the divisor from being 0. With the default of 5, a file of
  // 1000000 bytes is estimated at 200000.
  if (TEST_FLAG_ON(TF_EFSSIZEESTIMATE) && TEST_FLAG_VALUE(TF_EFSSIZEESTIMATE) > 0)
    div = (uint64_t)TEST_FLAG_VALUE(TF_EFSSIZEESTIMATE);
  return attr->size / div;
}

// Adds the data sizes in the record to fixed overheads for each part. A plain file of 1000 bytes
// gives 1000 + 9, plus the final 1, so 1010.
uint64_t fioEstimateStreamSize(const fioAttrib* attr) {
  if (!attr) return 0;
  uint64_t total = 0;
  const bool nt = psIsWinNT() != 0;
  const bool dir = fioKind(attr) == FIO_KIND_DIR;
  if (depGet32(attr, DEP_NTBACKUP) == 1) {
    uint64_t agg = depGet64(attr, DEP_BACKUP_SIZE);
    if (agg) total = agg + 10;
  } else {
    if (!dir && attr->size) total = attr->size + 9;
    if (attr->fsType == FS_CODE_NTFS && nt) {
      uint32_t o = depGet32(attr, DEP_OWNER_SIZE), g = depGet32(attr, DEP_GROUP_SIZE),
               d = depGet32(attr, DEP_DACL_SIZE), s = depGet32(attr, DEP_SACL_SIZE);
      // Security counts only when all four parts have a size: 28 + 28 + 100 + 52 + 25 adds 233.
      if (o && g && d && s) total += (uint64_t)o + g + d + s + 25;
      // fioFillAttrib has already put the extra 6 or 4 bytes into these sizes, so no overhead is
      // added here.
      total += depGet32(attr, DEP_SPARSE_SIZE);
      total += depGet16(attr, DEP_REPARSE_SIZE);
      total += depGet16(attr, DEP_DFS_SIZE);
      uint16_t count = depGet16(attr, DEP_STREAM_COUNT);
      // Each named stream costs 17 bytes on top of its data, plus 6 for the group: two streams
      // holding 500 bytes add 540.
      if (count) total += (uint64_t)count * 17 + 6 + depGet64(attr, DEP_STREAM_SIZE);
      if (!dir && (fioAttrWord(attr) & FILE_ATTRIBUTE_ENCRYPTED)) total += 10 + fioRawEfsEstimate(attr);
    }
  }
  if (nt && depGet32(attr, DEP_SHARE_NAME_LEN))
    total += (uint64_t)depGet32(attr, DEP_SHARE_SERVER_LEN) + depGet32(attr, DEP_SHARE_NAME_LEN) +
             depGet32(attr, DEP_SHARE_DATA_LEN) + 29;
  // The closing byte is added only if there is something to send, so an empty result stays 0.
  if (total) total += 1;
  return total;
}

uint32_t fioGetReparseTag(const fioAttrib* attr) { return attr ? depGet32(attr, DEP_MOUNT_POINT) : 0; }
uint32_t fioAttribIsDfsRoot(const fioAttrib* attr) { return attr ? depGet32(attr, DEP_DFS_FLAG) : 0; }

int fioDirIsEmpty(const fioAttrib* attr, fileSpec* spec) {
  // The disk is read only for a record with a mount-point value. Other records, and a failure to
  // build the path or start the find, answer 1, so 1 is no proof that a directory is empty.
  if (!attr || depGet32(attr, DEP_MOUNT_POINT) == 0) return 1;
  const char* full = spec ? fmGetFullPath(spec) : nullptr;
  if (!full) return 1;
  std::string pattern = full;
  if (pattern.empty() || pattern.back() != '\\') pattern += '\\';
  pattern += '*';
  ucFindData fd;
  DWORD err = 0;
  HANDLE h = uc_FindFirstFile(pattern.c_str(), &fd, &err);
  if (h == INVALID_HANDLE_VALUE) return 1;
  int empty = 1;
  do {
    // Nearly every directory lists "." and "..", so they do not count as content.
    if (std::strcmp(fd.cFileName, ".") && std::strcmp(fd.cFileName, "..")) {
      empty = 0;
      break;
    }
  } while (uc_FindNextFile(h, &fd, &err));
  FindClose(h);
  return empty;
}

// Windows 9x is held at 0 in both the setter and the getter, whatever the caller asks for.
void fioSetUnicodeFilenameMode(int on) { ucSetUnicodeFilenameMode(psIsWin9x() ? 0 : on); }
int fioGetUnicodeFilenameMode() { return psIsWin9x() ? 0 : ucGetUnicodeFilenameMode(); }
