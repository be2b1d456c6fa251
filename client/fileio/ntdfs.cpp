// The targets of an MS DFS junction, block 34: u16 1, u16 length, then one
// 3,076-byte entry per storage {u32 number of storages, server[1024],
// share[1024], the junction's comment[1024]}.  On restore every entry is
// added back to the DFS at once; problems show only on the console, in the
// error log and in the trace, never as a failed restore.
#include <strings.h>
#include <atomic>
#include <cstdio>
#include <string>
#include "bxmem.h"
#include "dfsmnt.h"
#include "fionet.h"
#include "mechs.h"
#include "mechutil.h"
#include "ntmeta.h"
#include "trace.h"

namespace {

using namespace mech;

constexpr uint32_t kBlockHead = 4;
// Offsets inside one entry, after its u32 count: 4, 1028 and 2052 with 1,024-byte fields, so the
// comment ends at 3,076.
constexpr uint32_t kServerAt = 4, kShareAt = 4 + DFS_NAME_FIELD, kCommentAt = 4 + 2 * DFS_NAME_FIELD;

std::atomic<int32_t> gSeq{0};

// hl and attr are borrowed and must outlive the handle. rec is owned by the handle until a write
// shares it with hl->pendingDfs; from then on the high-level handle owns it.
struct ntDfsHandle {
  uint32_t magic;
  int32_t id;
  int32_t delivered;
  ntBlobRec* rec;
  hlHandle* hl;
  fioAttrib* attr;
};

ntDfsHandle* handleOf(void* mech) {
  auto* h = static_cast<ntDfsHandle*>(mech);
  return h && h->magic == MECH_MAGIC_DFS ? h : nullptr;
}

// Accepts null, and a record without data, which is what open creates.
void freeRec(ntBlobRec* r) {
  if (!r) return;
  if (r->data) BXM_FREE(r->data);
  BXM_FREE(r);
}

// A name into its zero-padded field, always terminated inside it.
void putName(uint8_t* field, const std::string& s) {
  // Copies at most 1,023 bytes and writes no terminator itself, so the field must already be
  // zeroed; the entries come from BXM_CALLOC for this reason.
  size_t n = s.size() < DFS_NAME_FIELD - 1 ? s.size() : DFS_NAME_FIELD - 1;
  std::memcpy(field, s.data(), n);
}
std::string getName(const uint8_t* field) {
  // The bound keeps a field that has no terminator from running into the next one.
  return std::string(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), DFS_NAME_FIELD - 1));
}

}  // namespace

// Decides from the scanned attributes alone whether there is a block, without asking the DFS.
// Success with a null handle means there is none.
int NTMSDfsOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, hlHandle* hl) {
  if (mech) *mech = nullptr;
  Names n(spec ? spec : hl ? hl->spec : nullptr);
  TRACE(TR_FILEOPS, "NTMSDfsOpen(%s%s%s): Entry.\n", n.fs, n.hl, n.ll);
  const bool reading = isReadMode(mode);
  if (reading && size) *size = 0;
  if (!hl || hl->ntBackupFormat || !hl->isNT) return 0;
  if (reading && !attr) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NTMSDfs pointer\n");
    return RC_FIO_INVALID_PARM;
  }
  const uint16_t blockSize = attr ? depGet16(attr, DEP_DFS_SIZE) : 0;
  if (blockSize == 0) return 0;
  auto* rec = static_cast<ntBlobRec*>(BXM_CALLOC(1, sizeof(ntBlobRec)));
  if (!rec) return RC_NO_MEMORY;
  auto* h = static_cast<ntDfsHandle*>(BXM_CALLOC(1, sizeof(ntDfsHandle)));
  if (!h) {
    BXM_FREE(rec);
    return RC_NO_MEMORY;
  }
  if (reading) {
    if (size) *size = blockSize;
    // The record's length leaves out the head: a block of 3,080 bytes gives 3,076, one entry. A
    // size below 4 gives 0 instead of wrapping.
    rec->length = blockSize >= kBlockHead ? (uint16_t)(blockSize - kBlockHead) : 0;
  }
  h->magic = MECH_MAGIC_DFS;
  h->id = ++gSeq;
  h->rec = rec;
  h->hl = hl;
  h->attr = attr;
  TRACE(TR_FILEOPS, "NTMSDfsOpen(): Opening '\\%s\\%s\\%s' to %s MSDfs Data on seqNum: %ld.%ld\n", n.fs, n.hl, n.ll,
        reading ? "read" : "write", (long)hl->seqNum, (long)h->id);
  *mech = h;
  return 0;
}

// Delivers the whole block in one call, so the buffer must hold all of it; the next call returns 0
// with no bytes.
int NTMSDfsRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  ntDfsHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (!isReadMode(h->hl->mode)) return RC_FIO_ACCESS_DENIED;
  if (h->delivered) return 0;
  // Set before the lookup, so a junction that yields nothing is not queried again on the next
  // call.
  h->delivered = 1;
  const char* path = pathOf(h->hl->spec);
  DFS_INFO_4* info = nullptr;
  int rc = GetDfsInfo(path, nullptr, nullptr, &info);
  if (rc || !info) {
    // Network failures never fail the backup: the junction goes without.
    TRACE(TR_FILEOPS, "NTMSDfsRead(): No MS Dfs data for '%s', rc=%d.\n", path, rc == DFS_RC_NO_SUCH_VOLUME ? -1 : rc);
    return 0;
  }
  // Only the junction itself, not a folder below one.
  std::string entry = fioToNarrow(info->EntryPath);
  const uint32_t storages = info->NumberOfStorages;
  // Computed in 64 bits so that a large storage count cannot wrap before the check below. The
  // block's length field is a u16: 21 entries take 64,596 bytes and fit, 22 would take 67,672.
  const uint64_t dataLen = (uint64_t)storages * DFS_ENTRY_SIZE;
  if (strcasecmp(entry.c_str(), path) != 0 || storages == 0) {
    fioDfsFree(info);
    return 0;
  }
  if (storages > DFS_MAX_STORAGES || dataLen + kBlockHead > len) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NTMSDfsRead(): Junction '%s' has %u storages, more than one SDB holds (%u).\n", path,
                    (unsigned)storages, (unsigned)DFS_MAX_STORAGES);
    fioDfsFree(info);
    return 0;
  }
  // The entries, sized from the number of storages.
  auto* data = static_cast<uint8_t*>(BXM_CALLOC(1, dataLen));
  if (!data) {
    fioDfsFree(info);
    return RC_NO_MEMORY;
  }
  const std::string comment = fioToNarrow(info->Comment);
  for (uint32_t i = 0; i < storages; ++i) {
    uint8_t* e = data + (size_t)i * DFS_ENTRY_SIZE;
    // The total is repeated in each entry, not the entry's own index.
    put32(e, storages);
    putName(e + kServerAt, fioToNarrow(info->Storage[i].ServerName));
    putName(e + kShareAt, fioToNarrow(info->Storage[i].ShareName));
    putName(e + kCommentAt, comment);
  }
  fioDfsFree(info);
  // Reached only once the entries are built, so the flag is not set by the early returns above.
  if (h->attr) depSet32(h->attr, DEP_DFS_FLAG, 1);
  put16(buf, 1);
  put16(buf + 2, (uint16_t)dataLen);
  std::memcpy(buf + kBlockHead, data, dataLen);
  BXM_FREE(data);
  if (got) *got = (uint32_t)(dataLen + kBlockHead);
  TRACE(TR_FILEOPS, "NTMSDfsRead(): Created a %d byte MS Dfs SDB\n", (int)(dataLen + kBlockHead));
  return 0;
}

// Expects the complete block in one call, because the announced length is checked against this
// buffer.
int NTMSDfsWrite(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  ntDfsHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  hlHandle* hl = h->hl;
  if (isReadMode(hl->mode)) return RC_FIO_ACCESS_DENIED;
  const char* path = pathOf(hl->spec);
  if (len < kBlockHead) return RC_FIO_BAD_DATA;
  const uint16_t dataLen = get16(buf + 2);
  // With len 3,080 a length of 3,076 passes; 3,077 exceeds the buffer and 3,000 is not a whole
  // number of entries. Zero passes and adds nothing.
  if ((uint32_t)dataLen > len - kBlockHead || dataLen % DFS_ENTRY_SIZE) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NTMSDfsWrite(): MS Dfs SDB of '%s' announces %u bytes in %u.\n", path,
                    (unsigned)dataLen, len);
    return RC_FIO_BAD_DATA;
  }
  auto* rec = static_cast<ntBlobRec*>(BXM_CALLOC(1, sizeof(ntBlobRec)));
  // At least one byte is requested, so a null pointer can only mean that memory ran out.
  if (rec) rec->data = static_cast<uint8_t*>(BXM_ALLOC(dataLen ? dataLen : 1));
  if (!rec || !rec->data) {
    if (rec) BXM_FREE(rec);
    return RC_NO_MEMORY;
  }
  rec->length = dataLen;
  std::memcpy(rec->data, buf + kBlockHead, dataLen);
  ntBlobRec* old = hl->pendingDfs;
  // After an earlier write both pointers name the same record; the comparison keeps it from being
  // freed twice.
  if (h->rec != old) freeRec(h->rec);
  freeRec(old);
  h->rec = hl->pendingDfs = rec;

  // Holds the result of the latest entry, so the console message below speaks for the last target;
  // earlier failures are in the error log.
  int last = 0;
  for (uint32_t at = 0; at < dataLen; at += DFS_ENTRY_SIZE) {
    const uint8_t* e = rec->data + at;
    std::string server = getName(e + kServerAt), share = getName(e + kShareAt), comment = getName(e + kCommentAt);
    last = AddDfsJunction(path, server.c_str(), share.c_str(), comment.empty() ? nullptr : comment.c_str());
    // The junction is made by its first storage; the others join it.
    if (last == NERR_DfsVolumeAlreadyExists) last = AddDfsStorage(path, server.c_str(), share.c_str());
    // Each target that did not go back is noted, not only the last.
    if (last)
      TRACE_LOG_ERROR(TR_FILEOPS, "NTMSDfsWrite(): Adding \\\\%s\\%s to junction %s failed, rc=%d.\n",
                      server.c_str(), share.c_str(), path, last);
  }
  if (last == NERR_DfsVolumeAlreadyExists || last == NERR_DfsDuplicateService)
    std::printf("\n  Junction %s exists, metadata not restored  ", path);
  else if (last)
    std::printf("MSDfsWrite(): wrote %s dwRC = %d\n", path, last);
  // The junction message ends without a newline, so a line-buffered console would hold it back.
  std::fflush(stdout);
  TRACE(TR_FILEOPS, "NTMSDfsWrite(): Addedd junction for %s \n", path);
  // The full length is reported even when targets failed, which keeps the restore going.
  if (written) *written = len;
  return 0;
}

int NTMSDfsClose(void* mech) {
  if (!mech) return 0;
  ntDfsHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  // A record still pending on the high-level handle is left to it; any other is freed here. This
  // reads h->hl, so close must come before that handle is released.
  if (!(h->rec && h->rec == h->hl->pendingDfs)) freeRec(h->rec);
  h->magic = FIO_MAGIC_CLOSED;
  BXM_FREE(h);
  return 0;
}
