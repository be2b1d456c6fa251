// Encrypted files in their raw form, block 36: one byte 1, then the raw
// export exactly as the system's raw read gives it.  The export happens at
// open into a cache (memory, or a temporary file for large files) that the
// block is then read from; on restore the block fills the cache and the
// import runs at close.
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>
#include "bxmem.h"
#include "fionet.h"
#include "fiosubsys.h"
#include "mechs.h"
#include "mechutil.h"
#include "ntmeta.h"
#include "trace.h"
#include "ucwrap.h"
#include "win32rc.h"


namespace {

using namespace mech;

// These system calls are reached through pointers from fioEntries() rather than linked directly,
// so an open on a system that lacks them can fail with ERROR_PROC_NOT_FOUND. The signatures must
// match the Windows prototypes, because fioFn casts to them unchecked by the compiler.
typedef DWORD (*fnOpenRaw)(LPCSTR, ULONG, PVOID*);
typedef DWORD (*fnReadRaw)(PFE_EXPORT_FUNC, PVOID, PVOID);
typedef DWORD (*fnWriteRaw)(PFE_IMPORT_FUNC, PVOID, PVOID);
typedef void (*fnCloseRaw)(PVOID);

constexpr uint8_t kHeaderByte = 1;
constexpr int kNameTries = 64;

// One open block in either direction. toFile decides which half of the fields is live: base,
// capacity, readAt and left for the memory cache, file and fileName for the file cache. count
// grows in both cases and never includes the header byte.
struct rawEfsHandle {
  uint32_t magic;
  int32_t calls;
  hlHandle* hl;
  uint16_t mode;
  uint8_t* base;          // memory cache
  uint64_t capacity;
  uint64_t readAt;        // next byte of the memory cache to hand out
  uint64_t count;         // bytes in the cache
  HANDLE file;            // file cache
  char fileName[MAX_PATH + 1];
  int32_t toFile;
  uint64_t left;          // memory cache: bytes the import has not taken
  // The system's raw-EFS context from the open call. It stays null until that call succeeds, which
  // is how release knows whether there is one to close.
  PVOID context;
  // Reading: the header byte was handed out. Writing: it was received and checked.
  int32_t headerDone;
  int32_t error;          // write: a failure was returned already
};

// Turns the caller's opaque pointer back into a handle, giving null for a null pointer or a wrong
// magic, so read, write and close can answer with RC_FIO_INVALID_HANDLE.
rawEfsHandle* handleOf(void* mech) {
  auto* h = static_cast<rawEfsHandle*>(mech);
  return h && h->magic == MECH_MAGIC_RAWEFS ? h : nullptr;
}

const char* fsName(int16_t code) {
  switch (code) {
    case 27: return "NTFS";
    case 20: case 28: return "FAT";
    case 21: return "HPFS";
    case 5: return "CDFS";
    default: return "unknown";
  }
}

// Shared by all opens in the process and atomic, so two threads opening in the same clock tick
// still get different sequence numbers.
std::atomic<uint32_t> gNameSeq{0};

// Only the user the engine runs as may open the cache file.
bool ownerOnly(HANDLE f) {
  HANDLE tok = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok)) return false;
  DWORD need = 0;
  // The first call only asks for the size and is expected to fail; need staying 0 is the real
  // failure, caught below.
  GetTokenInformation(tok, TokenUser, nullptr, 0, &need);
  std::vector<BYTE> user(need ? need : 1);
  bool ok = need && GetTokenInformation(tok, TokenUser, user.data(), need, &need);
  CloseHandle(tok);
  if (!ok) return false;
  // The SID points into the user buffer, so that vector has to live until the ACL has been built
  // from it.
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // ACCESS_ALLOWED_ACE already contains the first four bytes of the SID, so this sum is four bytes
  // more than one entry needs.
  DWORD aclSize = (DWORD)(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
  std::vector<BYTE> acl(aclSize);
  SECURITY_DESCRIPTOR sd;
  return InitializeAcl(reinterpret_cast<PACL>(acl.data()), aclSize, ACL_REVISION) &&
         AddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, FILE_ALL_ACCESS, sid) &&
         InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE) &&
         SetKernelObjectSecurity(f, DACL_SECURITY_INFORMATION, &sd);
}

// A new cache file of a name of its own in the file subsystem's temporary
// folder: made new (never an existing name or a link planted there), owner
// only, removed when closed.
int openCacheFile(rawEfsHandle* h) {
  std::string dir = fioGetSubSysGlobal()->tempDir;
  if (dir.empty()) {
    char tmp[MAX_PATH + 1] = {};
    // GetTempPath returns the length it needs when the buffer is too small, so a result of sizeof
    // tmp or more means tmp holds no usable path.
    DWORD n = GetTempPathA(sizeof tmp, tmp);
    if (n && n < sizeof tmp) dir = tmp;
  }
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  DWORD err = ERROR_FILE_EXISTS;
  // Only a name that already exists leads to another try. A different error from the create
  // changes err and ends the loop, and is what gets reported.
  for (int i = 0; i < kNameTries && err == ERROR_FILE_EXISTS; ++i) {
    // Process id, clock and sequence number are mixed into 32 bits. The sequence number moves on
    // with each try, so a retry within the same tick does not simply repeat the name that was
    // taken.
    uint32_t tag = (uint32_t)getpid() * 2654435761u ^ (uint32_t)GetTickCount() ^ (++gNameSeq * 40503u);
    char leaf[32];
    std::snprintf(leaf, sizeof leaf, "Efs%08X.tmp", tag);
    std::string name = dir + leaf;
    // WRITE_DAC is requested because ownerOnly replaces the descriptor through this same handle.
    // Share mode 0 keeps other opens out while the handle is held.
    HANDLE f = uc_CreateFile(name.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_DELETE_ON_CLOSE,
                             nullptr, &err);
    if (f == INVALID_HANDLE_VALUE) continue;
    if (!ownerOnly(f)) {
      err = GetLastError();
      CloseHandle(f);
      break;
    }
    h->file = f;
    std::snprintf(h->fileName, sizeof h->fileName, "%s", name.c_str());
    h->toFile = 1;
    return 0;
  }
  TRACE_LOG_ERROR(TR_FILEOPS, "RawEfsOpen(): Error creating cache file\n");
  return TransWin32RC((long)err, "RawEfsOpen(): CreateFile");
}

// Room for `more` bytes in the memory cache: it grows by four times a large
// piece, else by 32 KB, keeping what it holds.
bool growFor(rawEfsHandle* h, uint64_t more, bool traceIt) {
  // One pass is enough, since the step is at least as large as the piece. With 32 KB growth, a
  // 10-byte piece on a full cache adds 32 KB, and a 40 KB piece adds 160 KB.
  while (h->count + more > h->capacity) {
    uint64_t step = more >= RAWEFS_GROWTH ? 4 * more : RAWEFS_GROWTH;
    uint64_t cap = h->capacity + step;
    auto* p = static_cast<uint8_t*>(BXM_REALLOC(h->base, (long)cap));
    if (traceIt)
      TRACE(TR_FILEOPS, "RawEfsWrite(): Reallocating raw encryption buffer, old size=%d, new size=%d .\n",
            (int)h->capacity, (int)cap);
    // base is replaced only on success, so after a failure the handle still holds the old block
    // for release to free.
    if (!p) return false;
    h->base = p;
    h->capacity = cap;
  }
  return true;
}

// Frees what the handle owns but not the handle itself; callers do that next. It copes with a
// half-built handle, because each resource is tested first, and resets each field afterwards.
// Closing the context must come after any import or export that uses it.
void release(rawEfsHandle* h) {
  if (h->file && h->file != INVALID_HANDLE_VALUE) {
    CloseHandle(h->file);
    DWORD err = 0;
    uc_DeleteFile(h->fileName, &err);
  }
  h->file = INVALID_HANDLE_VALUE;
  if (h->base) BXM_FREE(h->base);
  h->base = nullptr;
  if (h->context) {
    if (auto f = fioFn<fnCloseRaw>(fioEntries()->CloseEncryptedFileRaw)) f(h->context);
  }
  h->context = nullptr;
}

// Appends to the cache: 0 or a Windows error (callback) / mapped code.
DWORD appendFile(rawEfsHandle* h, const uint8_t* data, uint32_t n, bool callback) {
  DWORD done = 0;
  if (!WriteFile(h->file, data, n, &done, nullptr) || done < n) {
    // A short write can come without an error code, and is then treated as a full disk.
    DWORD err = done < n && GetLastError() == 0 ? ERROR_DISK_FULL : GetLastError();
    if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) {
      TRACE_LOG_ERROR(TR_FILEOPS, callback
                                      ? "RawEfsBackupCallback(): Disk full error writing to the encryption cache file.\n"
                                      : "RawEfsWrite(): Disk full error writing to the encryption cache file\n");
      return callback ? ERROR_DISK_FULL : RC_FIO_DISK_FULL;
    }
    if (callback) {
      TRACE_LOG_ERROR(TR_FILEOPS, "RawEfsBackupCallback(): WriteFile(): Win32 RC=%d\n", (int)err);
      return err;
    }
    return (DWORD)TransWin32RC((long)err, "RawEfsWrite(): WriteFile");
  }
  h->count += n;
  return 0;
}

// Switches the cache from being filled to being drained, from its first byte. It runs after the
// export on a read and before the import on a restore; without it a file cache would be read from
// its end and yield nothing.
bool rewind(rawEfsHandle* h) {
  h->readAt = 0;
  h->left = h->count;
  if (!h->toFile) return true;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return SetFilePointerEx(h->file, zero, nullptr, FILE_BEGIN) != FALSE;
}

}  // namespace

// Called by the system's raw read, once per piece of the export, while RawEfsOpen is still
// running. A nonzero return stops the export and fails the open.
DWORD RawEfsBackupCallback(PBYTE data, PVOID context, ULONG length) {
  auto* h = static_cast<rawEfsHandle*>(context);
  if (!h) return ERROR_INVALID_PARAMETER;
  ++h->calls;
  if (h->toFile) return appendFile(h, data, length, true);
  if (!growFor(h, length, false)) {
    TRACE_LOG_ERROR(TR_FILEOPS, "RawEfsBackupCallback(): Memory Allocation Error.\n");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  std::memcpy(h->base + h->count, data, length);
  h->count += length;
  return 0;
}

// Called by the system's raw write during RawEfsClose. On entry length is the room in data, on
// return the bytes supplied, and 0 with success tells the system the data has ended.
DWORD RawEfsRestoreCallback(PBYTE data, PVOID context, PULONG length) {
  auto* h = static_cast<rawEfsHandle*>(context);
  if (!h || !length) return ERROR_INVALID_PARAMETER;
  ++h->calls;
  if (h->toFile) {
    DWORD got = 0;
    if (!ReadFile(h->file, data, *length, &got, nullptr)) {
      DWORD err = GetLastError();
      TRACE_LOG_ERROR(TR_FILEOPS, "RawEfsRestoreCallback(): ReadFile(): Win32 RC=%d\n", (int)err);
      *length = 0;
      return err;
    }
    *length = got;
    return 0;
  }
  // With 10 bytes cached and requests for 4, the calls supply 4, 4, 2 and then 0, which ends the
  // import.
  uint64_t n = *length < h->left ? *length : h->left;
  if (h->readAt + n > h->count) {
    TRACE_LOG_ERROR(TR_FILEOPS, "RawEfsRestoreCallback(): Restore buffer is too small.\n");
    *length = 0;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  if (n) std::memcpy(data, h->base + h->readAt, (size_t)n);
  h->readAt += n;
  h->left -= n;
  *length = (ULONG)n;
  return 0;
}

// Success with a null handle means there is no block to process: a read of an object not flagged
// rawEncrypted, or a restore to a file system without encryption. Otherwise the order is cache
// first, then the raw context, then for a read the whole export, because the block's size has to
// be known before its first byte is read.
int RawEfsOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, hlHandle* hl) {
  if (mech) *mech = nullptr;
  const bool reading = isReadMode(mode);
  if (reading && size) *size = 0;
  if (!hl) return 0;
  Names n(spec ? spec : hl->spec);
  if (!reading && !(hl->fsCaps & HL_CAP_ENCRYPTION)) {
    TRACE_LOG_ERROR(TR_FILEOPS,
                    "RawEfsOpen(%s%s%s): Destination file system '%s' doesn't support encryption, encrypted data "
                    "will not be restored.\n",
                    n.fs, n.hl, n.ll, fsName((int16_t)hl->fsType));
    return 0;
  }
  if (reading && !attr) {
    TRACE_LOG_ERROR(TR_FILEOPS, "RawEfsOpen(): NULL attrib pointer\n");
    return RC_FIO_INVALID_PARM;
  }
  if (reading && !hl->rawEncrypted) return 0;
  auto openRaw = fioFn<fnOpenRaw>(fioEntries()->OpenEncryptedFileRawA);
  auto readRaw = fioFn<fnReadRaw>(fioEntries()->ReadEncryptedFileRaw);
  // The import and close functions are checked here too, so a missing one fails the open instead
  // of surfacing after the whole block has been received.
  if (!openRaw || !readRaw || !fioEntries()->WriteEncryptedFileRaw || !fioEntries()->CloseEncryptedFileRaw)
    return TransWin32RC(ERROR_PROC_NOT_FOUND, "RawEfsOpen(): OpenEncryptedFileRaw");
  auto* h = static_cast<rawEfsHandle*>(BXM_CALLOC(1, sizeof(rawEfsHandle)));
  if (!h) return RC_NO_MEMORY;
  h->magic = MECH_MAGIC_RAWEFS;
  h->hl = hl;
  h->mode = mode;
  h->file = INVALID_HANDLE_VALUE;

  // The cache.
  bool toFile = TEST_FLAG_ON(TF_EFSCACHETOFILE);
  uint64_t cap = RAWEFS_MEMORY_CACHE;
  if (!toFile) {
    // A configured size is in KB, so 64 gives 65536 bytes, and it overrides the choice by file
    // size below. A negative value counts as 0: one byte is allocated but capacity stays 0, so the
    // first piece makes the cache grow.
    if (TEST_FLAG_ON(TF_EFSCACHESIZE))
      cap = (uint64_t)(TEST_FLAG_VALUE(TF_EFSCACHESIZE) > 0 ? TEST_FLAG_VALUE(TF_EFSCACHESIZE) : 0) * 1024;
    else if (attr && attr->size + fioRawEfsEstimate(attr) >= RAWEFS_MEMORY_CACHE)
      toFile = true;
  }
  if (!toFile) {
    h->base = static_cast<uint8_t*>(BXM_ALLOC(cap ? cap : 1));
    if (h->base) {
      h->capacity = cap;
    } else {
      TRACE_LOG_ERROR(TR_FILEOPS, "RawEfsOpen(): Unabled to allocate encryption cache, cacheing to file.\n");
      toFile = true;
    }
  }
  int rc = 0;
  if (toFile) rc = openCacheFile(h);
  const char* path = pathOf(spec ? spec : hl->spec);
  if (!rc) {
    // Flags of 0 open the object for export. An import has to say so, and has to say as well when
    // the target is a directory.
    ULONG flags = reading ? 0 : CREATE_FOR_IMPORT | (hl->isDir ? CREATE_FOR_DIR : 0);
    DWORD e = openRaw(path, flags, &h->context);
    if (e) {
      // Cleared so that release does not try to close a context that was never opened.
      h->context = nullptr;
      rc = TransWin32RC((long)e, "RawEfsOpen(): OpenEncryptedFileRaw");
    }
  }
  if (!rc && reading) {
    DWORD e = readRaw(RawEfsBackupCallback, h, h->context);
    if (e) rc = TransWin32RC((long)e, "RawEfsOpen(): ReadEncryptedFileRaw");
    if (!rc && !rewind(h)) rc = TransWin32RC((long)GetLastError(), "RawEfsOpen(): SetFilePointer");
    // The extra 1 is the header byte, which is not in the cache: a 500-byte export is announced as
    // 501.
    if (!rc && size) *size = 1 + h->count;
  }
  if (rc) {
    release(h);
    h->magic = FIO_MAGIC_CLOSED;
    BXM_FREE(h);
    return rc;
  }
  *mech = h;
  return 0;
}

// Hands out the header byte once, then cache bytes. A call with len 1 returns just the header,
// leaving room at 0. At the end of the cache it succeeds with got at 0.
int RawEfsRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  rawEfsHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (!isReadMode(h->mode)) return RC_FIO_ACCESS_DENIED;
  uint32_t out = 0;
  if (!h->headerDone && len) {
    buf[out++] = kHeaderByte;
    h->headerDone = 1;
    TRACE(TR_FILEOPS, "RawEfsRead(): Set RAWEFS SDB Header Byte to %02x .\n", kHeaderByte);
  }
  uint32_t room = len - out;
  if (h->toFile) {
    DWORD n = 0;
    if (room && !ReadFile(h->file, buf + out, room, &n, nullptr))
      return TransWin32RC((long)GetLastError(), "RawEfsRead(): ReadFile");
    out += n;
  } else {
    uint64_t left = h->count - h->readAt;
    uint32_t n = left < room ? (uint32_t)left : room;
    if (n) std::memcpy(buf + out, h->base + h->readAt, n);
    h->readAt += n;
    out += n;
  }
  if (got) *got = out;
  return 0;
}

// Only collects the block in the cache; nothing is imported yet. The header byte is checked on the
// first nonempty piece and dropped. After a failure every later call returns RC_FIO_BAD_DATA.
int RawEfsWrite(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  rawEfsHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (isReadMode(h->mode)) return RC_FIO_ACCESS_DENIED;
  if (h->error) return RC_FIO_BAD_DATA;
  uint32_t in = 0;
  if (!h->headerDone && len) {
    if (buf[0] != kHeaderByte) {
      TRACE_LOG_ERROR(TR_FILEOPS, "RawEfsWrite(): Invalid SDB Header Version Byte.\n");
      h->error = 1;
      return RC_FIO_BAD_DATA;
    }
    h->headerDone = 1;
    in = 1;
  }
  uint32_t n = len - in;
  if (n) {
    if (h->toFile) {
      if (DWORD rc = appendFile(h, buf + in, n, false)) {
        h->error = 1;
        return (int)rc;
      }
    } else {
      if (!growFor(h, n, true)) {
        TRACE_LOG_ERROR(TR_FILEOPS, "RawEfsWrite(): Memory Allocation Error.\n");
        h->error = 1;
        return RC_NO_MEMORY;
      }
      std::memcpy(h->base + h->count, buf + in, n);
      h->count += n;
    }
  }
  // Counts the header byte as well, since the caller's whole piece was consumed.
  if (written) *written = len;
  return 0;
}

// For a restore this is where the import happens, so its errors appear only in this result and
// callers must check it. A null handle is accepted, matching opens that produced no block.
int RawEfsClose(void* mech) {
  if (!mech) return 0;
  rawEfsHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  int rc = 0;
  // After a failed write the cache is incomplete, so the import is skipped. The result is then 0,
  // as the write already returned the error.
  if (!isReadMode(h->mode) && !h->error) {
    if (!rewind(h)) {
      rc = TransWin32RC((long)GetLastError(), "RawEfsOpen(): SetFilePointer");
    } else if (auto writeRaw = fioFn<fnWriteRaw>(fioEntries()->WriteEncryptedFileRaw)) {
      DWORD e = writeRaw(RawEfsRestoreCallback, h, h->context);
      if (e) rc = TransWin32RC((long)e, "RawEfsClose(): WriteEncryptedFileRaw");
    }
  }
  release(h);
  h->magic = FIO_MAGIC_CLOSED;
  BXM_FREE(h);
  return rc;
}
