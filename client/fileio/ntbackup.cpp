// An object's whole NT backup stream, block 31, the only block an object
// carries in NT backup format: one byte 1, then what the system's backup
// read gives (security, data, named streams, object id, reparse data), fed
// back to the system's backup write on restore.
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

constexpr uint8_t kHeaderByte = 1;

struct ntBackupHandle {
  uint32_t magic;
  int32_t calls;
  hlHandle* hl;
  uint16_t mode;
  HANDLE file;
  int32_t processSecurity;
  LPVOID context;
  int32_t headerDone;
};

ntBackupHandle* handleOf(void* mech) {
  auto* h = static_cast<ntBackupHandle*>(mech);
  return h && h->magic == MECH_MAGIC_NTBACKUP ? h : nullptr;
}

}  // namespace

int NTBackupOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, hlHandle* hl) {
  if (mech) *mech = nullptr;
  const bool reading = isReadMode(mode);
  if (reading && size) *size = 0;
  if (!hl || !hl->ntBackupFormat) return 0;
  if (reading && !attr) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NTBackupOpen(): NULL attrib pointer\n");
    return RC_FIO_INVALID_PARM;
  }
  if (reading && depGet64(attr, DEP_BACKUP_SIZE) == 0) return 0;
  const char* path = pathOf(spec ? spec : hl->spec);
  TRACE(TR_FILEOPS, "NTBackupRead(): Opening Object '%s' ...\n", path);
  DWORD err = 0;
  HANDLE f = uc_CreateFile(path, hl->desiredAccess, hl->shareMode, nullptr, hl->disposition, hl->flagsAndAttribs,
                           nullptr, &err);
  if (f == INVALID_HANDLE_VALUE) return TransWin32RC((long)err, "NTBackupOpen(): CreateFile");
  const bool security = hl->ntfsSecurity && !skipNTPermissions();
  if (reading && size) {
    // The block's size is what the backup read will give through this very
    // handle: the scan's measure may count a security record (or a SACL)
    // that this read does not carry, or miss one it does.
    *size = depGet64(attr, DEP_BACKUP_SIZE) + 1;
    uint64_t exact = 0;
    if (ntMeasureBackupStream(f, security, &exact) == 0) *size = exact + 1;
  }
  auto* h = static_cast<ntBackupHandle*>(BXM_CALLOC(1, sizeof(ntBackupHandle)));
  if (!h) {
    CloseHandle(f);
    return RC_NO_MEMORY;
  }
  h->magic = MECH_MAGIC_NTBACKUP;
  h->hl = hl;
  h->mode = mode;
  h->file = f;
  h->processSecurity = security;
  *mech = h;
  return 0;
}

int NTBackupRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  ntBackupHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (!isReadMode(h->mode)) return RC_FIO_ACCESS_DENIED;
  ++h->calls;
  uint32_t out = 0;
  if (!h->headerDone && len) {
    buf[out++] = kHeaderByte;
    h->headerDone = 1;
    TRACE(TR_FILEOPS, "NTBackupRead(): Set NTBACKUP SDB Header Byte to %02x .\n", kHeaderByte);
  }
  DWORD n = 0;
  if (len > out && !BackupRead(h->file, buf + out, len - out, &n, FALSE, h->processSecurity, &h->context))
    return TransWin32RC((long)GetLastError(), "NTBackupRead(): BackupRead");
  if (got) *got = out + n;
  return 0;
}

int NTBackupWrite(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  if (!mech) {
    if (written) *written = len;
    return 0;
  }
  ntBackupHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (isReadMode(h->mode)) return RC_FIO_ACCESS_DENIED;
  ++h->calls;
  uint32_t in = 0;
  if (!h->headerDone && len) {
    if (buf[0] != kHeaderByte) {
      TRACE_LOG_ERROR(TR_FILEOPS, "NTBackupWrite(): Invalid SDB Header Version Byte.\n");
      return RC_FIO_BAD_DATA;
    }
    h->headerDone = 1;
    in = 1;
  }
  DWORD n = 0;
  if (len > in &&
      !BackupWrite(h->file, const_cast<LPBYTE>(buf + in), len - in, &n, FALSE, h->processSecurity, &h->context))
    return TransWin32RC((long)GetLastError(), "NTBackupWrite(): BackupWrite");
  if (n < len - in) return RC_FIO_DISK_FULL;
  if (written) *written = len;
  return 0;
}

int NTBackupClose(void* mech) {
  if (!mech) return 0;
  ntBackupHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (h->file != INVALID_HANDLE_VALUE) {
    DWORD n = 0;
    if (h->context) {
      if (isReadMode(h->mode))
        BackupRead(h->file, nullptr, 0, &n, TRUE, h->processSecurity, &h->context);
      else
        BackupWrite(h->file, nullptr, 0, &n, TRUE, h->processSecurity, &h->context);
    }
    CloseHandle(h->file);
  }
  h->magic = FIO_MAGIC_CLOSED;
  BXM_FREE(h);
  return 0;
}
