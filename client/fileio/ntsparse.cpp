// The allocated ranges of a sparse file, carried in block 29 (u16 1, u32
// count, then per range a 64-bit offset and a 64-bit length).  On restore
// they wait in the high-level handle, and the file-data writer writes only
// the bytes inside them.
#include <algorithm>
#include <atomic>
#include <vector>
#include "bxmem.h"
#include "mechs.h"
#include "mechutil.h"
#include "ntmeta.h"
#include "trace.h"
#include "ucwrap.h"
#include "win32rc.h"

namespace {

using namespace mech;

constexpr uint32_t kQueryStep = 32768;
constexpr uint32_t kRange = 16;
constexpr uint32_t kBlockHead = 6;

std::atomic<int32_t> gSeq{0};

struct ntSparseHandle {
  uint32_t magic;
  int32_t id;
  int32_t delivered;
  ntSparseRec* rec;
  hlHandle* hl;
  uint8_t* ranges;     // read: the system's range records
  uint32_t bytes;
};

ntSparseHandle* handleOf(void* mech) {
  auto* h = static_cast<ntSparseHandle*>(mech);
  return h && h->magic == MECH_MAGIC_SPARSE ? h : nullptr;
}

void freeRec(ntSparseRec* r) {
  if (!r) return;
  if (r->ranges) BXM_FREE(r->ranges);
  BXM_FREE(r);
}

// Joins neighbouring ranges until at most `max` remain; the holes between
// joined ranges are carried as the zeros the file data reads there.
void joinRanges(std::vector<fioRange>& v, size_t max) {
  while (v.size() > max) {
    std::vector<fioRange> out;
    for (size_t i = 0; i < v.size(); i += 2) {
      if (i + 1 < v.size())
        out.push_back({v[i].offset, v[i + 1].offset + v[i + 1].length - v[i].offset});
      else
        out.push_back(v[i]);
    }
    v.swap(out);
  }
}

}  // namespace

int QueryAllocatedRanges(const char* path, uint8_t** ranges, uint32_t* byteSize) {
  if (ranges) *ranges = nullptr;
  if (byteSize) *byteSize = 0;
  DWORD err = 0;
  HANDLE f = uc_CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr, &err);
  if (f == INVALID_HANDLE_VALUE) {
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      TRACE(TR_FILEOPS, "QueryAllocatedRanges(): File '%s' not found.\n", path);
      return 0;
    }
    return TransWin32RC((long)err, "QueryAllocatedRanges(): CreateFile");
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(f, &size)) {
    err = GetLastError();
    CloseHandle(f);
    return TransWin32RC((long)err, "QueryAllocatedRanges(): GetFileSize");
  }
  FILE_ALLOCATED_RANGE_BUFFER whole;
  whole.FileOffset.QuadPart = 0;
  whole.Length.QuadPart = size.QuadPart;
  uint32_t cap = kQueryStep;
  auto* buf = static_cast<uint8_t*>(BXM_ALLOC(cap));
  DWORD got = 0;
  int rc = 0;
  while (buf) {
    if (DeviceIoControl(f, FSCTL_QUERY_ALLOCATED_RANGES, &whole, sizeof whole, buf, cap, &got, nullptr)) break;
    err = GetLastError();
    if (err != ERROR_MORE_DATA) {
      rc = TransWin32RC((long)err, "QueryAllocatedRanges(): DeviceIoControl");
      break;
    }
    cap += kQueryStep;
    auto* bigger = static_cast<uint8_t*>(BXM_REALLOC(buf, cap));
    if (!bigger) BXM_FREE(buf);
    buf = bigger;
  }
  CloseHandle(f);
  if (!buf) return RC_NO_MEMORY;
  if (rc) {
    BXM_FREE(buf);
    return rc;
  }
  got -= got % kRange;
  if (byteSize) *byteSize = got;
  if (ranges && got)
    *ranges = buf;
  else
    BXM_FREE(buf);
  return 0;
}

int NTSparseOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, hlHandle* hl) {
  if (mech) *mech = nullptr;
  const bool reading = isReadMode(mode);
  if (reading && size) *size = 0;
  if (!hl || hl->ntBackupFormat) return 0;
  if (reading && !attr) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NTSparseOpen(): NULL attrib pointer\n");
    return RC_FIO_INVALID_PARM;
  }
  // The sparse flag lives in the record this client made, not in what the
  // server keeps, so only the backup asks for it.
  if (reading && !(attr->flags & FIO_FLAG_SPARSE)) return 0;
  uint8_t* ranges = nullptr;
  uint32_t bytes = 0;
  if (reading) {
    int rc = QueryAllocatedRanges(pathOf(spec ? spec : hl->spec), &ranges, &bytes);
    if (rc) return rc;
  }
  auto* h = static_cast<ntSparseHandle*>(BXM_CALLOC(1, sizeof(ntSparseHandle)));
  if (!h) {
    if (ranges) BXM_FREE(ranges);
    return RC_NO_MEMORY;
  }
  h->magic = MECH_MAGIC_SPARSE;
  h->id = ++gSeq;
  h->hl = hl;
  h->ranges = ranges;
  h->bytes = bytes;
  if (reading && size) {
    uint64_t count = bytes / kRange;
    if (count > NT_SPARSE_MAX_RANGES) count = NT_SPARSE_MAX_RANGES;
    *size = count * kRange + kBlockHead;
  }
  *mech = h;
  return 0;
}

int NTSparseRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  ntSparseHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (!isReadMode(h->hl->mode)) return RC_FIO_ACCESS_DENIED;
  if (h->delivered) return 0;
  h->delivered = 1;
  std::vector<fioRange> v(h->bytes / kRange);
  for (size_t i = 0; i < v.size(); ++i) {
    // The system's records: two 64-bit integers each.
    const auto* r = reinterpret_cast<const FILE_ALLOCATED_RANGE_BUFFER*>(h->ranges + i * kRange);
    v[i] = {(uint64_t)r->FileOffset.QuadPart, (uint64_t)r->Length.QuadPart};
  }
  size_t max = (len - kBlockHead) / kRange;
  joinRanges(v, max < NT_SPARSE_MAX_RANGES ? max : NT_SPARSE_MAX_RANGES);
  put16(buf, 1);
  put32(buf + 2, (uint32_t)v.size());
  uint32_t at = kBlockHead;
  for (const fioRange& r : v) {
    put64(buf + at, r.offset);
    put64(buf + at + 8, r.length);
    at += kRange;
  }
  if (got) *got = at;
  TRACE(TR_FILEOPS, "NTSparseRead(): Created a %d byte Sparse SDB\n", (int)at);
  return 0;
}

int NTSparseWrite(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  ntSparseHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  hlHandle* hl = h->hl;
  if (isReadMode(hl->mode)) return RC_FIO_ACCESS_DENIED;
  if (len < kBlockHead) return RC_FIO_BAD_DATA;
  const uint32_t count = get32(buf + 2);
  if ((uint64_t)count * kRange > len - kBlockHead) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NTSparseWrite(): Sparse SDB of '%s' announces %u ranges in %u bytes.\n",
                    pathOf(hl->spec), (unsigned)count, len);
    return RC_FIO_BAD_DATA;
  }
  std::vector<fioRange> v;
  v.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = buf + kBlockHead + (size_t)i * kRange;
    fioRange r{get64(p), get64(p + 8)};
    if (r.length == 0) continue;
    if (r.offset + r.length < r.offset || r.offset + r.length > (uint64_t)INT64_MAX) {
      TRACE_LOG_ERROR(TR_FILEOPS, "NTSparseWrite(): Sparse SDB of '%s' holds a range beyond any file.\n",
                      pathOf(hl->spec));
      return RC_FIO_BAD_DATA;
    }
    v.push_back(r);
  }
  // The writer walks the ranges in file order: sorted, overlaps joined.
  std::sort(v.begin(), v.end(), [](const fioRange& a, const fioRange& b) { return a.offset < b.offset; });
  std::vector<fioRange> merged;
  for (const fioRange& r : v) {
    if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
      uint64_t end = std::max(merged.back().offset + merged.back().length, r.offset + r.length);
      merged.back().length = end - merged.back().offset;
    } else {
      merged.push_back(r);
    }
  }
  auto* rec = static_cast<ntSparseRec*>(BXM_CALLOC(1, sizeof(ntSparseRec)));
  if (!rec) return RC_NO_MEMORY;
  rec->count = (uint32_t)merged.size();
  rec->ranges = static_cast<fioRange*>(BXM_ALLOC(merged.size() ? merged.size() * sizeof(fioRange) : 1));
  if (!rec->ranges) {
    BXM_FREE(rec);
    return RC_NO_MEMORY;
  }
  if (!merged.empty()) std::memcpy(rec->ranges, merged.data(), merged.size() * sizeof(fioRange));
  ntSparseRec* old = hl->pendingSparse;
  if (h->rec != old) freeRec(h->rec);
  freeRec(old);
  h->rec = hl->pendingSparse = rec;
  TRACE(TR_FILEOPS, "NTSparseWrite(): Extracted a %d byte from sparse file SDB\n", (int)len);
  if (written) *written = len;
  return 0;
}

int NTSparseClose(void* mech) {
  if (!mech) return 0;
  ntSparseHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (h->rec && h->rec == h->hl->pendingSparse)
    TRACE(TR_FILEOPS, "NTSparseClose(): Sparse File Information Write Pending.\n");
  else
    freeRec(h->rec);
  if (h->ranges) BXM_FREE(h->ranges);
  h->magic = FIO_MAGIC_CLOSED;
  BXM_FREE(h);
  return 0;
}
