// Reparse data of an object, carried in block 30 (u16 1, u16 length, the
// data as the get-reparse-point control gives it) and set again by HlClose.
#include <atomic>
#include "bxmem.h"
#include "mechs.h"
#include "mechutil.h"
#include "ntmeta.h"
#include "trace.h"
#include "ucwrap.h"
#include "win32rc.h"

namespace {

using namespace mech;

constexpr uint32_t kReparseBuffer = 32768;
constexpr uint32_t kBlockHead = 4;

std::atomic<int32_t> gSeq{0};

// hl is borrowed. rec is the record this handle made last; while it is also hl->pendingReparse it
// belongs to the high-level handle.
struct ntReparseHandle {
  uint32_t magic;
  int32_t id;
  int32_t delivered;
  ntBlobRec* rec;
  hlHandle* hl;
};

ntReparseHandle* handleOf(void* mech) {
  auto* h = static_cast<ntReparseHandle*>(mech);
  return h && h->magic == MECH_MAGIC_REPARSE ? h : nullptr;
}

void freeRec(ntBlobRec* r) {
  if (!r) return;
  if (r->data) BXM_FREE(r->data);
  BXM_FREE(r);
}

// GetReparsePoint, telling whether a failure is the control's own Windows
// error (*systemError) rather than a code already mapped.
int getReparsePoint(const char* path, uint8_t** data, uint16_t* length, uint32_t* mountPoint, bool* systemError);

}  // namespace

// A failure may be a Windows error or a mapped code, and this form does not tell which. The caller
// frees the data with BXM_FREE; 0 with null data means the object was not found.
int GetReparsePoint(const char* path, uint8_t** data, uint16_t* length, uint32_t* mountPoint) {
  bool systemError = false;
  return getReparsePoint(path, data, length, mountPoint, &systemError);
}

namespace {

int getReparsePoint(const char* path, uint8_t** data, uint16_t* length, uint32_t* mountPoint, bool* systemError) {
  *systemError = false;
  if (data) *data = nullptr;
  if (length) *length = 0;
  if (mountPoint) *mountPoint = 0;
  DWORD err = 0;
  // Backup semantics let a directory be opened, and FILE_FLAG_OPEN_REPARSE_POINT opens the object
  // itself instead of following it.
  HANDLE f = uc_CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr, &err);
  if (f == INVALID_HANDLE_VALUE) {
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      TRACE(TR_FILEOPS, "GetReparsePoint(): File '%s' not found.\n", path);
      return 0;
    }
    return TransWin32RC((long)err, "GetReparsePoint(): CreateFile");
  }
  auto* buf = static_cast<uint8_t*>(BXM_ALLOC(kReparseBuffer));
  if (!buf) {
    CloseHandle(f);
    return RC_NO_MEMORY;
  }
  DWORD got = 0;
  if (!DeviceIoControl(f, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf, kReparseBuffer, &got, nullptr)) {
    // Fetched first, because the clean-up calls may change the last error.
    err = GetLastError();
    CloseHandle(f);
    BXM_FREE(buf);
    TRACE(TR_FILEOPS, "GetReparsePoint(): DeviceIoControl(): Win32 RC=%d.\n", (int)err);
    *systemError = true;
    return (int)err;
  }
  CloseHandle(f);
  if (length) *length = (uint16_t)got;
  if (mountPoint && got >= 4) *mountPoint = get32(buf) == IO_REPARSE_TAG_MOUNT_POINT ? 1 : 0;
  // A caller that wants just the length, as NTReparseOpen does, passes null and the buffer is
  // freed here.
  if (data)
    *data = buf;
  else
    BXM_FREE(buf);
  return 0;
}

}  // namespace

// 0 with *mech null means this row has nothing to do. A restore without a record still gets a
// handle, since there is no reparse attribute to check.
int NTReparseOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, hlHandle* hl) {
  if (mech) *mech = nullptr;
  (void)spec;
  const bool reading = isReadMode(mode);
  if (reading && size) *size = 0;
  if (!hl || hl->ntBackupFormat) return 0;
  if (reading && !attr) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NTReparseOpen(): NULL attrib pointer\n");
    return RC_FIO_INVALID_PARM;
  }
  if (attr && !(fioAttrWord(attr) & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
  uint64_t blockSize = attr ? depGet16(attr, DEP_REPARSE_SIZE) : 0;
  if (reading && blockSize == 0) {
    // The record's measurement failed: measure again, so that a reparse
    // point that cannot be read fails the backup instead of going missing.
    uint16_t n = 0;
    bool systemError = false;
    int rc = getReparsePoint(pathOf(spec ? spec : hl->spec), nullptr, &n, nullptr, &systemError);
    if (rc) return systemError ? TransWin32RC(rc, "NTReparseOpen(): DeviceIoControl") : rc;
    if (n == 0) return 0;
    // The record's size is used as it stands, but a measured length needs the head added: 26 bytes
    // of data make a block of 30.
    blockSize = (uint64_t)n + kBlockHead;
  }
  auto* h = static_cast<ntReparseHandle*>(BXM_CALLOC(1, sizeof(ntReparseHandle)));
  if (!h) return RC_NO_MEMORY;
  h->magic = MECH_MAGIC_REPARSE;
  h->id = ++gSeq;
  h->hl = hl;
  if (reading && size) *size = blockSize;
  *mech = h;
  return 0;
}

// Gives the whole block in one call; the next returns 0 bytes as the end. The data is fetched here
// and not kept from open.
int NTReparseRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  ntReparseHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (!isReadMode(h->hl->mode)) return RC_FIO_ACCESS_DENIED;
  if (h->delivered) return 0;
  // Set before the fetch, so a failed read is not tried again through this handle.
  h->delivered = 1;
  uint8_t* data = nullptr;
  uint16_t n = 0;
  uint32_t mount = 0;
  bool systemError = false;
  int rc = getReparsePoint(pathOf(h->hl->spec), &data, &n, &mount, &systemError);
  // The engine is given its own codes, never a bare Windows error.
  if (rc) return systemError ? TransWin32RC(rc, "NTReparseRead(): DeviceIoControl") : rc;
  if (!data || n == 0 || (uint32_t)n + kBlockHead > len) {
    if (data) BXM_FREE(data);
    return 0;
  }
  put16(buf, 1);
  put16(buf + 2, n);
  std::memcpy(buf + kBlockHead, data, n);
  BXM_FREE(data);
  if (got) *got = n + kBlockHead;
  TRACE(TR_FILEOPS, "NTReparseRead(): Created a %d byte Reparse SDB\n", (int)(n + kBlockHead));
  return 0;
}

// Takes a whole block per call, since the head is parsed each time, and parks the data on the
// high-level handle without touching the object. A second block replaces the first.
int NTReparseWrite(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  ntReparseHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  hlHandle* hl = h->hl;
  if (isReadMode(hl->mode)) return RC_FIO_ACCESS_DENIED;
  if (len < kBlockHead) return RC_FIO_BAD_DATA;
  const uint16_t n = get16(buf + 2);
  // len is at least 4 here, so the subtraction cannot wrap; a block of 30 bytes may announce up to
  // 26.
  if ((uint32_t)n > len - kBlockHead) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NTReparseWrite(): Reparse SDB of '%s' announces %u bytes in %u.\n",
                    pathOf(hl->spec), (unsigned)n, len);
    return RC_FIO_BAD_DATA;
  }
  auto* rec = static_cast<ntBlobRec*>(BXM_CALLOC(1, sizeof(ntBlobRec)));
  if (rec) rec->data = static_cast<uint8_t*>(BXM_ALLOC(n ? n : 1));
  if (!rec || !rec->data) {
    if (rec) BXM_FREE(rec);
    return RC_NO_MEMORY;
  }
  rec->length = n;
  std::memcpy(rec->data, buf + kBlockHead, n);
  ntBlobRec* old = hl->pendingReparse;
  // When both are the same record it is freed once, through old.
  if (h->rec != old) freeRec(h->rec);
  freeRec(old);
  h->rec = hl->pendingReparse = rec;
  TRACE(TR_FILEOPS, "NTReparseWrite(): Extracted a %d byte from reparse point SDB\n", (int)len);
  if (written) *written = len;
  return 0;
}

// Has to run before HlClose, because it looks at h->hl. Null is accepted, as open gives no handle
// when the row has nothing to do.
int NTReparseClose(void* mech) {
  if (!mech) return 0;
  ntReparseHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  // A record still pending is left for HlClose; freeing it here would leave pendingReparse
  // dangling.
  if (h->rec && h->rec == h->hl->pendingReparse)
    TRACE(TR_FILEOPS, "NTReparseClose(): Reparse Point Information Write Pending.\n");
  else
    freeRec(h->rec);
  h->magic = FIO_MAGIC_CLOSED;
  BXM_FREE(h);
  return 0;
}
