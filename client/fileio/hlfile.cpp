// HlOpen and HlClose: the checks and open parameters of one object, and the
// restore of its metadata at close.
#include "hlfile.h"
#include <cstring>
#include <string>
#include "bxmem.h"
#include "fiosubsys.h"
#include "fioutil.h"
#include "fspec.h"
#include "mechs.h"
#include "rc.h"
#include "ucwrap.h"
#include "win32rc.h"

namespace {

// Incremented before use, so the first handle opened is number 1; the number ties trace lines to a
// handle.
int32_t g_seq = 0;

// EncryptFile is reached through a pointer in the subsystem globals, which HlClose tests for null
// before calling.
typedef BOOL (*fnEncryptFile)(LPCSTR);

// A reparse point that leads elsewhere by name (a junction, a link), as
// opposed to a volume mounted into the folder.
bool isNameJunction(const std::string& dir) {
  DWORD err = 0;
  // Access 0 suffices to query the reparse data. Backup semantics are needed to open a folder at
  // all, and FILE_FLAG_OPEN_REPARSE_POINT opens the link itself; without it the target would be
  // examined.
  HANDLE h = uc_CreateFile(dir.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr, &err);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint8_t buf[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, sizeof buf, &got, nullptr);
  CloseHandle(h);
  // With ERROR_MORE_DATA the buffer still holds the start of the data, which is all that is looked
  // at here.
  if (!ok && GetLastError() != ERROR_MORE_DATA) return false;
  if (got < 8) return false;
  // The tag is stored low byte first: 03 00 00 A0 reads as 0xA0000003, the mount point tag.
  uint32_t tag = (uint32_t)buf[0] | (uint32_t)buf[1] << 8 | (uint32_t)buf[2] << 16 | (uint32_t)buf[3] << 24;
  if (!(tag & 0x20000000u)) return false;  // not a name surrogate
  // Other name surrogates, such as symbolic links, count as leading elsewhere, and so does a mount
  // point too short to hold its name fields.
  if (tag != IO_REPARSE_TAG_MOUNT_POINT || got < 16) return true;
  // A mount point names a volume ("\??\Volume{...}") or a folder.
  uint16_t off = (uint16_t)(buf[8] | buf[9] << 8), len = (uint16_t)(buf[10] | buf[11] << 8);
  static const char kVolume[] = "\\??\\Volume{";
  // The prefix has 11 characters, hence 22 bytes in the UTF-16 name.
  const size_t n = sizeof kVolume - 1;
  // The name's offset and length are in bytes and count from byte 16, behind the fixed fields. got
  // is at least 16 here, so the subtraction cannot wrap. A name outside the data or shorter than
  // the prefix is treated as a folder.
  if ((size_t)off + len > got - 16 || len < 2 * n) return true;
  for (size_t i = 0; i < n; ++i) {
    uint16_t c = (uint16_t)(buf[16 + off + 2 * i] | buf[16 + off + 2 * i + 1] << 8);
    // Casting to char drops the high byte, so 0x0156 would pass for 'V' (0x56); the test against
    // 0x7f rules that out.
    if (fio::upper((char)c) != fio::upper(kVolume[i]) || c > 0x7f) return true;
  }
  return false;
}

// The first folder between the file space's root and the object that is a
// junction, or "" when there is none.  The walk's last level is the object's
// own folder: *parent is 1 when it saw that folder there, 0 when missing, -1
// when the walk ended before it (or it is not one of the levels).
std::string junctionAbove(fileSpec* spec, const std::string& full, int* parent) {
  *parent = -1;
  const size_t llLen = std::strlen(spec->ll);
  // The walk starts behind the file space's part of the path. For "C:\a\b\f" with hl "\a\b" and ll
  // "\f", tail is 6 and start is 2, so the levels tested are "C:\a" and "C:\a\b"; the second, at
  // position 6, is also parentAt.
  size_t tail = std::strlen(spec->hl) + llLen;
  if (tail > full.size()) return std::string();
  size_t start = full.size() - tail;
  const char d = spec->delimiter ? spec->delimiter : '\\';
  // Where the object's folder ends, when its path is the full path without ll.
  size_t parentAt = std::string::npos;
  // The shortcut holds only when ll is a single level led by a delimiter. Otherwise parentAt
  // matches no position, *parent stays -1 and HlOpen asks for the folder itself.
  if (spec->nameType != FM_NAME_DOTTED && *spec->hl && llLen > 1 && spec->ll[0] == d &&
      !std::strchr(spec->ll + 1, d))
    parentAt = full.size() - llLen;
  std::string dir;  // one buffer for every level
  for (size_t p = full.find(d, start + 1); p != std::string::npos; p = full.find(d, p + 1)) {
    if (p <= start) continue;
    dir.assign(full, 0, p);
    DWORD err = 0;
    DWORD a = uc_GetFileAttributes(dir.c_str(), &err);
    // A folder that refuses access does exist, so it counts as there. This is set before the
    // return below, which would otherwise lose the answer.
    if (p == parentAt) *parent = a != INVALID_FILE_ATTRIBUTES || err == ERROR_ACCESS_DENIED ? 1 : 0;
    // Nothing can be examined beneath a level without attributes, so the walk ends with no
    // junction found.
    if (a == INVALID_FILE_ATTRIBUTES) return std::string();
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) && isNameJunction(dir)) return dir;
  }
  return std::string();
}

}  // namespace

// The parts of the descriptor are separate allocations and any may be null; they go before the
// record that points to them.
void hlFreeSecurity(ntSecurityRec* rec) {
  if (!rec) return;
  for (uint8_t* p : rec->sd)
    if (p) BXM_FREE(p);
  BXM_FREE(rec);
}
void hlFreeSparse(ntSparseRec* rec) {
  if (!rec) return;
  if (rec->ranges) BXM_FREE(rec->ranges);
  BXM_FREE(rec);
}
void hlFreeBlob(ntBlobRec* rec) {
  if (!rec) return;
  if (rec->data) BXM_FREE(rec->data);
  BXM_FREE(rec);
}

// Opens no file: it checks the object and works out access, sharing and disposition for the code
// that opens the data later, leaving fileHandle invalid. The attributes are copied into the
// handle, but spec is only pointed to and must live until HlClose. *out is set only on success.
int HlOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, int, uint64_t* size, hlHandle** out) {
  if (!spec || !out) return RC_FIO_INVALID_PARM;
  const char* fullp = fmGetFullPath(spec);
  if (!fullp) return RC_NO_MEMORY;
  std::string full = fullp;
  TRACE(TR_ENTER, "HlOpen(%s): Entry.\n", full.c_str());
  const bool readMode = mode == FIO_MODE_READ || mode == FIO_MODE_READ_RO;
  if (readMode && !attr) return RC_FIO_INVALID_PARM;
  // Keeps the system from showing a dialog for critical errors such as a drive without a medium.
  // From here on each failure must leave through fail, which puts the old mode back; on success
  // HlClose does it.
  UINT saved = SetErrorMode(SEM_FAILCRITICALERRORS);
  auto fail = [&](int rc) {
    SetErrorMode(saved);
    return rc;
  };

  const bool nt = psIsWinNT() != 0;
  const bool isDir = attr && fioKind(attr) == FIO_KIND_DIR;
  const bool ntbGlobal = fioGetSubSysGlobal()->ntBackupFormat != 0;
  uint32_t access = 0, share = 0, disposition = OPEN_EXISTING;
  int32_t hasData = 1, hasStreams = 0, raw = 0;
  if (readMode) {
    if (size) *size = ntbGlobal ? depGet64(attr, DEP_BACKUP_SIZE) : attr->size;
    // Records the total size of the object's backup streams in the caller's attributes, before
    // they are copied into the handle. If the size cannot be found, the former value stays.
    if (!ntbGlobal && spec->sysObjType != FM_SYSOBJ_NTDS && nt) {
      uint64_t agg = 0;
      if (GetBackupStreamSize(full.c_str(), spec->isRoot, 0, nullptr, nullptr, &agg, nullptr))
        depSet64(attr, DEP_BACKUP_SIZE, agg);
    }
    // Encrypted files are marked for raw reading; folders are not, as HlClose sets their
    // encryption separately.
    raw = (fioAttrWord(attr) & FILE_ATTRIBUTE_ENCRYPTED) && !isDir ? 1 : 0;
    access = GENERIC_READ;
    if (mode == FIO_MODE_READ) {
      TRACE(TR_FILEOPS, "HlOpen(): Opening file '%s' in Shared R/W Mode for Reading\n", full.c_str());
      share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    } else {
      TRACE(TR_FILEOPS, "HlOpen(): Opening file '%s' in Shared Read-Only Mode for Reading\n", full.c_str());
      // Without write sharing, the later open fails while another process has the file open for
      // writing.
      share = FILE_SHARE_READ;
    }
  } else if (mode == FIO_MODE_WRITE || mode == FIO_MODE_WRITE_NEW) {
    // The junction walk stats every folder above the object; its last level
    // answers whether the object's folder exists without asking again.
    int parentThere = -1;
    // Runs before anything is changed, so a refused restore leaves the existing object as it was.
    std::string junction = junctionAbove(spec, full, &parentThere);
    // The walk gives no answer when it stopped early, at a junction for example, or when the name
    // does not split plainly. A copy of the specification with an empty ll then names the folder
    // to test.
    if (!spec->isRoot && parentThere < 0) {
      fileSpec* parent = fmDupFileSpec(spec);
      if (!parent) return fail(RC_NO_MEMORY);
      fmSetLl(parent, "");
      parentThere = fioAccess(parent, FIO_ACCESS_EXISTS) == 0 ? 1 : 0;
      fmDeleteFileSpec(parent);
    }
    if (!spec->isRoot && !parentThere) return fail(RC_FIO_FILE_NOT_FOUND);
    // Writing through the junction would put the object wherever it leads, outside the folder tree
    // it belongs to.
    if (!junction.empty()) {
      TRACE_LOG_ERROR(TR_FILEOPS, "HlOpen(): '%s' lies beneath the junction '%s' and is not restored.\n",
                      full.c_str(), junction.c_str());
      return fail(RC_FIO_ACCESS_DENIED);
    }
    // Without attributes the object is assumed to have data and no named streams. HlClose picks
    // the disposition of its reopen from these two values.
    hasData = attr ? (attr->size != 0) : 1;
    hasStreams = attr ? (depGet16(attr, DEP_STREAM_COUNT) != 0) : 0;
    if (mode == FIO_MODE_WRITE) {
      TRACE(TR_FILEOPS, "HlOpen(): Opening file '%s' in Non-Shared mode for write with replace.\n", full.c_str());
      DWORD err = 0;
      // A root is not asked for its attributes; the invalid value takes it past the reset, and the
      // isRoot test below keeps that from counting as an error.
      DWORD a = spec->isRoot ? INVALID_FILE_ATTRIBUTES : uc_GetFileAttributes(full.c_str(), &err);
      if (a != INVALID_FILE_ATTRIBUTES) {
        // CREATE_ALWAYS is denied on an existing hidden or system file unless the same attributes
        // are passed, so they are cleared first. HlClose sets the final attributes.
        if (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
          TRACE(TR_FILEOPS, "HlOpen(): Resetting file attributes on file '%s'\n", full.c_str());
          if (!uc_SetFileAttributes(full.c_str(), FILE_ATTRIBUTE_NORMAL, &err))
            return fail(TransWin32RC((long)err, "HlOpen(): SetFileAttributes"));
        }
      } else if (!spec->isRoot && err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
        // A missing file is the normal case for a new object. With any other error its state is
        // unknown, and the open stops before overwriting it.
        return fail(TransWin32RC((long)err, "HlOpen(): GetFileAttributes"));
      }
      disposition = CREATE_ALWAYS;
    } else {
      TRACE(TR_FILEOPS, "HlOpen(): Opening file '%s' in Non-Shared mode for write without replace.\n",
            full.c_str());
      disposition = CREATE_NEW;
    }
    access = GENERIC_WRITE;
    share = 0;
    // CreateFile cannot create a folder, so for one both write modes come down to opening what
    // exists.
    if (isDir) disposition = OPEN_EXISTING;
  } else {
    return fail(RC_FIO_INVALID_PARM);
  }

  // Zeroed memory leaves the pending records null, so HlClose can free them whether or not they
  // were filled.
  hlHandle* hl = (hlHandle*)BXM_CALLOC(1, sizeof(hlHandle));
  if (!hl) return fail(RC_NO_MEMORY);
  int16_t fsType;
  uint32_t caps;
  // A failed lookup does not fail the open: with no capabilities, no security access is requested
  // and the features that depend on them are left out.
  if (fioLookupFsType(spec, &fsType, &caps) != 0) {
    fsType = 0;
    caps = 0;
  }
  hl->magic = HL_HANDLE_MAGIC;
  hl->seqNum = ++g_seq;
  hl->fileHandle = INVALID_HANDLE_VALUE;
  hl->mode = mode;
  if (attr)
    hl->attrib = *attr;
  else
    hl->flags |= HL_FLAG_NO_ATTRIB;
  hl->fsType = (uint16_t)fsType;
  hl->isDir = isDir;
  // These rights are needed to read or write the owner and the access lists, and are asked for
  // only where the file system has them and permissions are not skipped.
  if ((caps & HL_CAP_ACLS) && !fio::skipNTPermissions() && spec->sysObjType != 0x20)
    access |= ACCESS_SYSTEM_SECURITY | WRITE_OWNER | WRITE_DAC;
  hl->desiredAccess = access;
  hl->shareMode = share;
  hl->disposition = readMode ? OPEN_EXISTING : disposition;
  hl->flagsAndAttribs = FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL | (nt ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
  hl->ntfsSecurity = fsType == FIO_FS_NTFS && nt;
  hl->macStreams = hl->ntfsSecurity;
  hl->isNT = nt;
  hl->isRoot = spec->isRoot;
  // Reading follows the current setting, writing what was recorded with the object, so an object
  // is restored in the format it was saved in even if the setting has since changed.
  hl->ntBackupFormat = readMode ? ntbGlobal : (attr && depGet32(attr, DEP_NTBACKUP) == 1);
  hl->rawEncrypted = raw;
  hl->fsCaps = caps;
  hl->savedErrorMode = saved;
  hl->hasData = hasData;
  hl->hasNamedStreams = hasStreams;
  hl->spec = spec;
  hl->opt = optGetCurrentOptionBlock();
  TRACE(TR_FILEOPS, "HlOpen(): File successfully openened, seqNum: %ld\n", (long)hl->seqNum);
  *out = hl;
  return 0;
}

// Tells whether the data handle may stay open so that HlClose can set the times through it without
// reopening the file. HL_FLAG_CLOSING must be set, so the answer is false while data is still
// being written.
bool hlKeepsDataHandle(const hlHandle* hl) {
  if (!hl || !(hl->flags & HL_FLAG_CLOSING) || (hl->flags & HL_FLAG_NO_ATTRIB)) return false;
  if (hl->mode != FIO_MODE_WRITE && hl->mode != FIO_MODE_WRITE_NEW) return false;
  // The other dispositions of the reopen make the file over; a directory,
  // a root or an NT backup stream has no data handle of its own.
  if (hl->isDir || hl->isRoot || hl->ntBackupFormat || !hl->hasData) return false;
  const fileSpec* spec = hl->spec;
  if (!spec || spec->deltaFileType == 1 || spec->isSystemObject) return false;
  const uint32_t word = fioAttrWord(&hl->attrib);
  // Such files take the ordinary reopen in HlClose, which has read and write access and opens the
  // reparse point itself, as the compression and reparse controls there need.
  return !(word & (FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_ENCRYPTED));
}

// Restores the metadata in a fixed order: encryption of a folder, times, compression and reparse
// data, attributes, then security. A failed step does not stop the later ones, and rc holds the
// last failure recorded. A valid handle is freed whatever the result.
int HlClose(hlHandle* hl) {
  if (!hl || hl->magic != HL_HANDLE_MAGIC) return RC_FIO_INVALID_HANDLE;
  fileSpec* spec = hl->spec;
  const char* fullp = fmGetFullPath(spec);
  std::string path = fullp ? fullp : "";
  TRACE(TR_FILEOPS, "HlClose(%s): Entry.\n", path.c_str());
  int rc = 0;
  const bool writeMode = hl->mode == FIO_MODE_WRITE || hl->mode == FIO_MODE_WRITE_NEW;
  // The data handle left open by the file-data mechanism's last close:
  // closed here, its failure reported as that close would have.
  bool kept = (hl->flags & HL_FLAG_DATA_KEPT) && hl->fileHandle != INVALID_HANDLE_VALUE;
  // Can be called repeatedly, since kept is cleared first. It changes rc only when the close
  // fails.
  auto closeKept = [&]() {
    if (!kept) return;
    kept = false;
    if (!CloseHandle(hl->fileHandle)) rc = TransWin32RC((long)GetLastError(), "FileClose(): CloseHandle");
    hl->fileHandle = INVALID_HANDLE_VALUE;
  };
  // Tested before the flags are cleared below, because hlKeepsDataHandle requires HL_FLAG_CLOSING.
  // A handle that no longer qualifies is closed now, so the reopen cannot collide with its sharing
  // mode.
  if (kept && !(hlKeepsDataHandle(hl) && !(hl->isDir && psIsWin9x()))) closeKept();
  hl->flags &= ~(HL_FLAG_DATA_KEPT | HL_FLAG_CLOSING);
  if (writeMode && !(hl->flags & HL_FLAG_NO_ATTRIB)) {
    const fioAttrib* a = &hl->attrib;
    const uint32_t word = fioAttrWord(a);
    DWORD err = 0;

    // Marks the folder so that files created in it later are encrypted.
    if ((hl->fsCaps & HL_CAP_ENCRYPTION) && (word & FILE_ATTRIBUTE_ENCRYPTED) && hl->isDir) {
      TRACE(TR_FILEOPS, "HLClose(): Resetting directory encryption bit.");
      fnEncryptFile encrypt = (fnEncryptFile)fioGetSubSysGlobal()->EncryptFile;
      if (encrypt && !encrypt(path.c_str())) rc = TransWin32RC((long)GetLastError(), "HlClose(): EncryptFile");
    }

    // Windows 9x cannot open a folder with CreateFile, so its times are left alone, as are a
    // root's.
    if (!(hl->isDir && psIsWin9x()) && !hl->isRoot) {
      TRACE(TR_FILEOPS, "HLClose(): Resetting original date/time ...\n");
      DWORD disp;
      // OPEN_ALWAYS keeps written data. An empty file with named streams is truncated, which
      // spares those streams; CREATE_ALWAYS would drop them and is left for an object with
      // neither, whose file may not exist yet.
      if (hl->hasData || hl->isDir || hl->ntBackupFormat)
        disp = OPEN_ALWAYS;  // what the NT backup stream wrote stays
      else if (hl->hasNamedStreams)
        disp = TRUNCATE_EXISTING;
      else
        disp = CREATE_ALWAYS;
      // The written file's own handle is the object the reopen would find.
      HANDLE h = kept ? hl->fileHandle
                      : uc_CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, disp, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr,
                                      &err);
      if (h == INVALID_HANDLE_VALUE) {
        rc = TransWin32RC((long)err, "HlClose(): CreateFile");
        TRACE(TR_FILEOPS, "HLClose(): Unable to reset original date/time.\n");
      } else {
        int16_t nowType;
        uint32_t nowCaps;
        // Asked again because the lookup at open may have failed; if it fails now, the values
        // stored at open serve.
        if (fioLookupFsType(spec, &nowType, &nowCaps) != 0) {
          nowType = (int16_t)hl->fsType;
          nowCaps = hl->fsCaps;
        }
        const bool ntfsNow = nowType == FIO_FS_NTFS && hl->isNT;
        FILETIME c = depGetTime(a, DEP_CREATE_TIME), acc = depGetTime(a, DEP_ACCESS_TIME),
                 w = depGetTime(a, DEP_WRITE_TIME);
        bool timeOk = true;
        // FAT keeps local time, so off NTFS the write time is rebuilt from the DOS date and time
        // and converted to UTC. If that fails, no time is set at all.
        if (!ntfsNow) {
          FILETIME local;
          if (!DosDateTimeToFileTime(depGet16(a, DEP_DOS_DATE), depGet16(a, DEP_DOS_TIME), &local)) {
            rc = TransWin32RC((long)GetLastError(), "hlClose(): DosDateTimeToFileTime");
            timeOk = false;
          } else if (!LocalFileTimeToFileTime(&local, &w)) {
            rc = TransWin32RC((long)GetLastError(), "hlClose(): LocalFileTimeToFileTime");
            timeOk = false;
          }
        }
        if (timeOk && !SetFileTime(h, &c, &acc, &w)) {
          rc = TransWin32RC((long)GetLastError(), "hlClose(): SetFileTime");
          timeOk = false;
        }
        TRACE(TR_FILEOPS, timeOk ? "HLClose(): Original date/time reset.\n"
                                 : "HLClose(): Unable to reset original date/time.\n");
        if (ntfsNow && !hl->ntBackupFormat) {
          DWORD got = 0;
          // A failure here, or with the reparse data below, is only logged and leaves rc
          // unchanged.
          if (word & FILE_ATTRIBUTE_COMPRESSED) {
            USHORT format = COMPRESSION_FORMAT_DEFAULT;
            if (!DeviceIoControl(h, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &got, nullptr))
              TRACE_LOG_ERROR(TR_FILEOPS, "hlClose(): Compression of  '%s' failed, DeviceIoControl: Win32 RC=%d .\n",
                              path.c_str(), (int)GetLastError());
            else
              TRACE(TR_FILEOPS, "hlClose(): Compressed  '%s' .\n", path.c_str());
          }
          // The file system the object is on now must support reparse points; otherwise the
          // pending data is dropped.
          if ((word & FILE_ATTRIBUTE_REPARSE_POINT) && (nowCaps & HL_CAP_REPARSE) && hl->pendingReparse &&
              hl->pendingReparse->data) {
            if (!DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, hl->pendingReparse->data, hl->pendingReparse->length,
                                 nullptr, 0, &got, nullptr))
              TRACE_LOG_ERROR(TR_FILEOPS,
                              "hlClose(): Setting reparse point for '%s' failed, DeviceIoControl: Win32 RC=%d .\n",
                              path.c_str(), (int)GetLastError());
            else
              TRACE(TR_FILEOPS, "hlClose(): '%s' is set as a reparse point.\n", path.c_str());
          }
        }
        if (kept)
          closeKept();
        else
          CloseHandle(h);
      }
    }
    closeKept();

    TRACE(TR_FILEOPS, "HLClose(): Resetting original standard attributes ...\n");
    // Follows the reopen, because a read-only attribute set earlier would make opening the file
    // for writing fail.
    if (!hl->isRoot) {
      if (!uc_SetFileAttributes(path.c_str(), word, &err)) {
        rc = TransWin32RC((long)err, "HlClose(): SetFileAttributes");
        TRACE(TR_FILEOPS, "HLClose(): Unable to reset original standard attributes.\n");
      } else {
        TRACE(TR_FILEOPS, "HLClose(): Original standard attributes reset.\n");
      }
    }

    // Comes last, since the restored access list may deny this process the rights the steps above
    // needed.
    if (hl->pendingSecurity) {
      TRACE(TR_FILEOPS, "HLClose(): Resetting original NTFS Security Attributes ...\n");
      int werr = setFileSecurityInformation(path.c_str(), hl->pendingSecurity);
      if (werr) {
        rc = TransWin32RC(werr, "HlClose(): setFileSecurityInformation");
        if (werr == ERROR_ACCESS_DENIED)
          TRACE_LOG_ERROR(TR_FILEOPS,
                          "hlClose(): Access denied attempting to restore NTFS Security Attributes on object '%s'.\n",
                          path.c_str());
        else if (werr == ERROR_PRIVILEGE_NOT_HELD)
          TRACE_LOG_ERROR(TR_FILEOPS,
                          "hlClose(): A required privilege is not held for restoring NTFS Security Attributes on "
                          "object '%s'.\n",
                          path.c_str());
        else
          TRACE_LOG_ERROR(TR_FILEOPS, "hlClose(): Win32 RC %d occured restoring NTFS Security Attributes on object '%s'.\n",
                          werr, path.c_str());
        TRACE_LOG_ERROR(TR_FILEOPS, "hlClose(): Default NTFS Security Attributes have been set. \n");
      } else {
        TRACE(TR_FILEOPS, "HLClose(): Original NTFS Security Attributes Reset.\n");
      }
    }
  }
  closeKept();
  // The pending records belong to the handle and are freed in each mode, used or not; spec stays
  // with the caller.
  hlFreeSecurity(hl->pendingSecurity);
  hlFreeSparse(hl->pendingSparse);
  hlFreeBlob(hl->pendingReparse);
  hlFreeBlob(hl->pendingDfs);
  hl->magic = 0xffffffffu;
  SetErrorMode(hl->savedErrorMode);
  BXM_FREE(hl);
  return rc;
}
