// The file-data mechanism (block 2) and the Macintosh stream mechanisms
// (blocks 19 to 23).
#include <cstring>
#include <new>
#include <string>
#include "bxmem.h"
#include "fioutil.h"
#include "fspec.h"
#include "mechs.h"
#include "rc.h"
#include "ucwrap.h"
#include "win32rc.h"

namespace {

// State of one open data block, made by FileOpen and freed by FileClose. The file handle itself
// lives in hl, which is only borrowed here. pos counts every byte of the block, including those
// passed over in holes, while filePos tracks where the system's file pointer stands; in a sparse
// restore the two drift apart.
struct fileDataHandle {
  // Compared on entry by read, write and close, which refuse a pointer made by another mechanism.
  uint32_t magic;
  int32_t id;
  uint16_t mode;
  uint32_t transferred;
  fioAttrib attrib;
  int32_t flags;           // 0x01: no attribute record
  hlHandle* hl;
  uint16_t fsType;
  int32_t sparse;
  uint64_t pos;            // where the next buffer of the block starts
  uint64_t filePos;        // the file pointer
  // A pointer, because the record comes zeroed from BXM_CALLOC and no constructor runs for a
  // member; FileClose deletes it before freeing the record.
  std::string* path;
};

int32_t g_fileId = 0, g_afpId = 0;
fioFileOpenHookFn g_ntdsHook = nullptr, g_certHook = nullptr;

// Decides both which path FileOpen opens and whether FileClose deletes that file, so the two must
// keep using the same test.
bool isDelta(fileSpec* spec, hlHandle* hl) { return spec->deltaFileType == 1 && !hl->isDir; }

// Skips the system call when the pointer is already there, the usual case in sequential writing.
// filePos changes only after a successful move. FileRead does not maintain it, so it holds only
// for handles in write mode.
bool seekTo(fileDataHandle* f, uint64_t target) {
  if (f->filePos == target) return true;
  LARGE_INTEGER d;
  d.QuadPart = (LONGLONG)target;
  if (!SetFilePointerEx(f->hl->fileHandle, d, nullptr, FILE_BEGIN)) return false;
  f->filePos = target;
  return true;
}

// Writes at the current pointer; callers seek first. A general I/O error is narrowed to a write
// error and logged with the object's name, other codes pass through as translated.
int writeAll(fileDataHandle* f, const uint8_t* buf, uint32_t len) {
  DWORD done = 0;
  if (!WriteFile(f->hl->fileHandle, buf, len, &done, nullptr)) {
    DWORD err = GetLastError();
    int rc = TransWin32RC((long)err, "FileWrite(): WriteFile");
    if (rc == RC_FIO_IO_ERROR) {
      fileSpec* s = f->hl->spec;
      TRACE_LOG_ERROR(TR_FILEOPS, "File IO Error on file '%s%s%s' from WriteFile\n", s->fs, s->hl, s->ll);
      return RC_FIO_WRITE_ERROR;
    }
    return rc;
  }
  // Advanced even on a short write, since the system pointer has moved by that much. A write that
  // succeeds with fewer bytes than asked is taken as a full disk.
  f->filePos += done;
  if (done < len) return RC_FIO_DISK_FULL;
  return 0;
}

// Writes the bytes of [pos, pos + len) that lie in an allocated range and
// passes over the rest; ranges are in file order.
int writeSparse(fileDataHandle* f, ntSparseRec* r, const uint8_t* buf, uint32_t len) {
  // Example: pos 100, len 100, ranges 50 to 130 and 180 to 280. The first writes 30 bytes from
  // buf+0 at 100; the second writes 20 bytes from buf+80 at 180. The bytes for 130 to 179 are not
  // written.
  const uint64_t w = f->pos, s = w + len;
  uint64_t cur = w;
  // r->current outlives the call, so each buffer resumes at the range where the last one stopped.
  // This works only if buffers arrive in file order.
  while (cur < s && r->current < r->count) {
    const fioRange& rg = r->ranges[r->current];
    const uint64_t v = rg.offset, e = rg.offset + rg.length;
    if (e <= cur) {
      ++r->current;
      continue;
    }
    // The range begins behind this buffer; it stays current for a later one.
    if (v >= s) break;
    const uint64_t from = v > cur ? v : cur, to = e < s ? e : s;
    if (!seekTo(f, from)) return TransWin32RC((long)GetLastError(), "FileWrite(): SetFilePointer");
    int rc = writeAll(f, buf + (from - w), (uint32_t)(to - from));
    if (rc) return rc;
    cur = to;
    // Moves on only when the range is used up; in the example the second range ends at 280, so it
    // stays current for the buffer starting at 200.
    if (cur == e) ++r->current;
  }
  return 0;
}

}  // namespace

// Keeps one hook per type and ignores other types. A null fn removes the hook, as FileOpen calls
// only those that are set.
void fioSetFileOpenHook(int32_t sysObjType, fioFileOpenHookFn fn) {
  if (sysObjType == FM_SYSOBJ_NTDS) g_ntdsHook = fn;
  if (sysObjType == FM_SYSOBJ_CERTSRV) g_certHook = fn;
}

// A return of 0 with *mech null means there is nothing to transfer, and FileClose accepts that
// null. Otherwise the handle is put in hl and a record is returned through mech, which must not be
// null then. An attribute record is required for reading but optional for writing.
int FileOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, hlHandle* hl) {
  if (mech) *mech = nullptr;
  if (!spec || !hl) return RC_FIO_INVALID_PARM;
  const bool delta = isDelta(spec, hl);
  const char* p = delta ? spec->deltaBasePath : fmGetFullPath(spec);
  if (!p) return RC_NO_MEMORY;
  std::string path = p;
  TRACE(TR_FILEOPS, "FileOpen(%s): Entry.\n", path.c_str());
  const bool readMode = fioIsReadMode(mode);
  if (readMode && !attr) {
    TRACE(TR_FILEOPS, "FileOpen(): NULL attrib pointer\n");
    return RC_FIO_INVALID_PARM;
  }
  if (readMode && size) *size = 0;
  // These formats carry no plain data block; on a read the size has already been set to 0.
  if (hl->ntBackupFormat || (readMode && hl->rawEncrypted)) return 0;
  if (readMode) {
    // For a delta, the size is that of the delta file, not the one in the attribute record. An
    // empty file is not even opened.
    uint64_t n = delta ? spec->deltaFileSize : attr->size;
    if (size) *size = n;
    if (n == 0) return 0;
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  int32_t sparse = 0;
  if (!hl->isDir) {
    DWORD err = 0;
    h = uc_CreateFile(path.c_str(), hl->desiredAccess, hl->shareMode, nullptr, hl->disposition, hl->flagsAndAttribs,
                      nullptr, &err);
    if (h == INVALID_HANDLE_VALUE) {
      // Both codes mean that somebody else holds the file; they share one return code so that the
      // caller can tell this from a refusal.
      if (err == ERROR_SHARING_VIOLATION || err == ERROR_USER_MAPPED_FILE) {
        TRACE(TR_FILEOPS, "FileOpen(): File '%s' is in use by another process.\n", path.c_str());
        return RC_FIO_IN_USE;
      }
      return TransWin32RC((long)err, "FileOpen(): CreateFile");
    }
    // CreateFile can also open devices and pipes. The handle is closed before hl learns of it, so
    // hl never holds a rejected one.
    if (GetFileType(h) != FILE_TYPE_DISK) {
      CloseHandle(h);
      TRACE(TR_FILEOPS, "FileOpen(): File '%s' is not a disk file.\n", path.c_str());
      return RC_FIO_NOT_DISK_FILE;
    }
    hl->fileHandle = h;
    if (!readMode && attr && (fioAttrWord(attr) & FILE_ATTRIBUTE_SPARSE_FILE) && (hl->fsCaps & HL_CAP_SPARSE)) {
      FILE_SET_SPARSE_BUFFER sb = {TRUE};
      DWORD got = 0;
      // Has to precede the first write, for the stretches passed over to become holes. A refusal
      // is logged but not fatal: sparse stays 0 and FileWrite then writes every byte.
      if (DeviceIoControl(h, FSCTL_SET_SPARSE, &sb, sizeof sb, nullptr, 0, &got, nullptr)) {
        sparse = 1;
        TRACE(TR_FILEOPS, "FileOpen(): File '%s' is sparse.\n", path.c_str());
      } else {
        TRACE_LOG_ERROR(TR_FILEOPS, "FileOpen(): Mark file '%s' to sparse failed, DeviceIoControl: Win32 RC=%d.\n",
                        path.c_str(), (int)GetLastError());
      }
    }
  }
  // Closes the handle and clears it in hl too, so that nobody closes it a second time. For a
  // directory no handle was opened and hl is left alone.
  auto undo = [&](int rc) {
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      hl->fileHandle = INVALID_HANDLE_VALUE;
    }
    return rc;
  };
  // The hook runs after the open, so it finds the handle in hl; a nonzero result cancels the open
  // and is handed to the caller.
  if (spec->isSystemObject) {
    fioFileOpenHookFn hook = spec->sysObjType == FM_SYSOBJ_NTDS      ? g_ntdsHook
                             : spec->sysObjType == FM_SYSOBJ_CERTSRV ? g_certHook
                                                                     : nullptr;
    if (hook) {
      int rc = hook(spec, hl, mode);
      if (rc) return undo(rc);
    }
  }
  // Zero filling sets pos and filePos to 0, which matches the pointer of a newly opened file.
  fileDataHandle* f = (fileDataHandle*)BXM_CALLOC(1, sizeof(fileDataHandle));
  std::string* kept = f ? new (std::nothrow) std::string(path) : nullptr;
  if (!f || !kept) {
    if (f) BXM_FREE(f);
    return undo(RC_NO_MEMORY);
  }
  f->magic = MECH_MAGIC_FILE;
  f->id = ++g_fileId;
  f->mode = mode;
  if (attr)
    f->attrib = *attr;
  else
    f->flags |= 0x01;
  f->hl = hl;
  f->fsType = hl->fsType;
  f->sparse = sparse;
  f->path = kept;
  TRACE(TR_FILEOPS, "FileOpen(): Open Successful, seqNum: %ld.%ld\n", (long)hl->seqNum, (long)f->id);
  *mech = f;
  return 0;
}

// End of file shows as a return of 0 with *got 0, and so does a root or a missing file handle.
int FileRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  fileDataHandle* f = (fileDataHandle*)mech;
  if (got) *got = 0;
  if (!f || f->magic != MECH_MAGIC_FILE) return RC_FIO_INVALID_HANDLE;
  if (!fioIsReadMode(f->mode)) return RC_FIO_ACCESS_DENIED;
  if (f->hl->isRoot || f->hl->fileHandle == INVALID_HANDLE_VALUE) return 0;
  DWORD n = 0;
  if (!ReadFile(f->hl->fileHandle, buf, len, &n, nullptr)) {
    int rc = TransWin32RC((long)GetLastError(), "FileRead(): ReadFile");
    return rc == RC_FIO_IO_ERROR ? RC_FIO_READ_ERROR : rc;
  }
  f->transferred += n;
  if (got) *got = n;
  return 0;
}

int FileWrite(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written) {
  fileDataHandle* f = (fileDataHandle*)mech;
  if (written) *written = 0;
  if (!f || f->magic != MECH_MAGIC_FILE) return RC_FIO_INVALID_HANDLE;
  if (!fioIsWriteMode(f->mode)) return RC_FIO_ACCESS_DENIED;
  // Without a file handle, as for a directory, the data is reported as written so that the caller
  // can go on through the block.
  if (f->hl->fileHandle == INVALID_HANDLE_VALUE) {
    if (written) *written = len;
    return 0;
  }
  ntSparseRec* r = f->hl->pendingSparse;
  int rc;
  if (f->sparse && r && r->ranges) {
    rc = writeSparse(f, r, buf, len);
  } else {
    // Without a range list the data is written as it came.
    rc = seekTo(f, f->pos) ? writeAll(f, buf, len) : TransWin32RC((long)GetLastError(), "FileWrite(): SetFilePointer");
  }
  if (rc) return rc;
  // Advances by the full len even where holes were passed over; otherwise the next buffer would
  // land too early. After an error pos is unchanged.
  f->pos += len;
  f->transferred += len;
  if (written) *written = len;
  return 0;
}

int FileClose(void* mech) {
  fileDataHandle* f = (fileDataHandle*)mech;
  if (!f) return 0;  // an open that had nothing to do made no handle
  if (f->magic != MECH_MAGIC_FILE) return RC_FIO_INVALID_HANDLE;
  hlHandle* hl = f->hl;
  int rc = 0;
  if (!hl->isDir && hl->fileHandle != INVALID_HANDLE_VALUE) {
    if (fioIsWriteMode(f->mode)) {
      // Sets the length to the full block. If the last range ends at 1 MB and the block at 4 MB,
      // nothing was written behind 1 MB and the file would end there.
      if (!seekTo(f, f->pos) || !SetEndOfFile(hl->fileHandle))
        rc = TransWin32RC((long)GetLastError(), "FileClose(): SetEndOfFile");
    }
    if (fioIsWriteMode(f->mode) && hlKeepsDataHandle(hl)) {
      hl->flags |= HL_FLAG_DATA_KEPT;  // HlClose sets the times on it and closes it
    } else {
      if (!CloseHandle(hl->fileHandle)) rc = TransWin32RC((long)GetLastError(), "FileClose(): CloseHandle");
      hl->fileHandle = INVALID_HANDLE_VALUE;
    }
  }
  // Comes after the close above. The result of the deletion is not passed on, so a delta file left
  // behind does not make the close fail.
  if (hl->spec && isDelta(hl->spec, hl) && !TEST_FLAG_ON(TF_SAVEDELTAFILE)) {
    DWORD err = 0;
    uc_DeleteFile(f->path->c_str(), &err);
  }
  f->magic = 0xffffffffu;
  delete f->path;
  BXM_FREE(f);
  return rc;
}

// ---- Macintosh streams ----

namespace {

// Indexed by stream id, 0 to 4; the order is tied to the ids the open functions below pass and to
// the range check in AltStreamOpen.
const char* const kAfpNames[] = {"AFP_AFPInfo", "AFP_Info", "AFP_Resource", "AFP_DeskTop", "AFP_IndIndex"};

// State of one stream open. It owns stream, which AltStreamClose closes, and only borrows hl.
struct afpHandle {
  uint32_t magic;
  int32_t id;
  uint32_t count1, count2;
  uint16_t streamId;
  hlHandle* hl;
  HANDLE stream;
  uint8_t header[16];
};

}  // namespace

uint64_t GetStreamSize(const char*, uint16_t) { return 0; }

// Makes a handle only when writing to an object with macStreams set that is not a root; in the
// other cases it returns 0 with *mech null, which write and close accept.
int AltStreamOpen(fileSpec* spec, fioAttrib*, uint16_t mode, uint64_t* size, void** mech, hlHandle* hl,
                  uint16_t streamId) {
  if (mech) *mech = nullptr;
  if (size) *size = 0;
  if (!spec || !hl || fioIsReadMode(mode)) return 0;  // never a block on backup
  if (!hl->macStreams || hl->isRoot) return 0;
  if (streamId > 4) {
    TRACE(TR_FILEOPS, "AltStreamOpen(): Invalid Stream Id '%02x'\n", (unsigned)streamId);
    return RC_FIO_INVALID_PARM;
  }
  const char* full = fmGetFullPath(spec);
  if (!full) return RC_NO_MEMORY;
  // For C:\d\f and stream id 2 this gives C:\d\f:AFP_Resource.
  std::string path = std::string(full) + ":" + kAfpNames[streamId];
  DWORD err = 0;
  HANDLE h = uc_CreateFile(path.c_str(), hl->desiredAccess, hl->shareMode, nullptr,
                           CREATE_ALWAYS, hl->flagsAndAttribs, nullptr, &err);
  // A stream that is not found is no error: the handle is still made, with an invalid stream, and
  // the writes run through.
  if (h == INVALID_HANDLE_VALUE && err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
    return TransWin32RC((long)err, "AltStreamOpen(): CreateFile");
  afpHandle* a = (afpHandle*)BXM_CALLOC(1, sizeof(afpHandle));
  if (!a) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return RC_NO_MEMORY;
  }
  a->magic = MECH_MAGIC_AFP;
  a->id = ++g_afpId;
  a->streamId = streamId;
  a->hl = hl;
  a->stream = h;
  *mech = a;
  return 0;
}

// This and the next four bind a stream id, giving each stream an open function with the same
// parameters as FileOpen.
int AfpAfpInfoOpen(fileSpec* s, fioAttrib* a, uint16_t m, uint64_t* size, void** mech, hlHandle* hl) {
  if (size) *size = 0;
  return AltStreamOpen(s, a, m, size, mech, hl, 0);
}
int AfpInfoOpen(fileSpec* s, fioAttrib* a, uint16_t m, uint64_t* size, void** mech, hlHandle* hl) {
  return AltStreamOpen(s, a, m, size, mech, hl, 1);
}
int AfpResourceOpen(fileSpec* s, fioAttrib* a, uint16_t m, uint64_t* size, void** mech, hlHandle* hl) {
  return AltStreamOpen(s, a, m, size, mech, hl, 2);
}
int AfpDeskTopOpen(fileSpec* s, fioAttrib* a, uint16_t m, uint64_t* size, void** mech, hlHandle* hl) {
  return AltStreamOpen(s, a, m, size, mech, hl, 3);
}
int AfpIndIndexOpen(fileSpec* s, fioAttrib* a, uint16_t m, uint64_t* size, void** mech, hlHandle* hl) {
  return AltStreamOpen(s, a, m, size, mech, hl, 4);
}

int AltStreamRead(void* mech, uint8_t*, uint32_t, uint32_t* got) {
  if (got) *got = 0;
  afpHandle* a = (afpHandle*)mech;
  if (a && a->magic != MECH_MAGIC_AFP) return RC_FIO_INVALID_HANDLE;
  return RC_NO_MORE;
}

// Nothing goes to the stream: the bytes are counted and reported as written, so the restore moves
// past the block. A null handle is accepted too.
int AltStreamWrite(void* mech, const uint8_t*, uint32_t len, uint32_t* written) {
  afpHandle* a = (afpHandle*)mech;
  if (a && a->magic != MECH_MAGIC_AFP) return RC_FIO_INVALID_HANDLE;
  FIO_TRACE2(TR_FILEOPS, TR_GENERAL,
             "AltStreamWrite(): Platform/File System doesn't support alternate streams, skipping.\n");
  if (a) a->count1 += len;
  if (written) *written = len;
  return 0;
}

// Accepts the null of an open that made no handle. The record is freed even when closing the
// stream fails; that code is then returned.
int AltStreamClose(void* mech) {
  afpHandle* a = (afpHandle*)mech;
  if (!a) return 0;
  if (a->magic != MECH_MAGIC_AFP) return RC_FIO_INVALID_HANDLE;
  int rc = 0;
  if (a->stream != INVALID_HANDLE_VALUE && a->stream && !CloseHandle(a->stream))
    rc = TransWin32RC((long)GetLastError(), "AltStreamClose(): CloseHandle");
  a->magic = 0xffffffffu;
  BXM_FREE(a);
  return rc;
}
