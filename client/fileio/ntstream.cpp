// An object's backup streams as the system's enumeration ("bxmntapi.dll",
// by ordinal) lists them, and the named data streams of an object carried
// in block 32: u16 1, u32 count, then per stream a 16-byte header {magic,
// name length N, size low, size high}, the name and its terminator, and
// the stream's bytes.  Every piece may arrive split over any number of
// calls, in both directions.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "mechs.h"
#include "mechutil.h"
#include "ntmeta.h"
#include "trace.h"
#include "ucwrap.h"
#include "win32rc.h"


namespace {

using namespace mech;

constexpr const char* kMountMgrDb = "$MountMgrRemoteDataBase";
std::atomic<int32_t> gSeq{0};

// ---- the enumeration ----

struct StreamLib {
  HMODULE module = nullptr;
  BXM_FIND_FIRST_STREAM_FN first = nullptr;
  BXM_FIND_NEXT_STREAM_FN next = nullptr;
  BXM_FIND_STREAM_CLOSE_FN close = nullptr;
  DWORD error = 0;
  StreamLib() {
    char dir[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryA(dir, sizeof dir);
    std::string path = n && n < sizeof dir ? std::string(dir) + "\\bxmntapi.dll" : "bxmntapi.dll";
    module = LoadLibraryA(path.c_str());
    if (!module) {
      error = GetLastError();
      return;
    }
    first = reinterpret_cast<BXM_FIND_FIRST_STREAM_FN>(
        GetProcAddress(module, MAKEINTRESOURCEA(BXMNTAPI_FIND_FIRST_STREAM)));
    next = reinterpret_cast<BXM_FIND_NEXT_STREAM_FN>(
        GetProcAddress(module, MAKEINTRESOURCEA(BXMNTAPI_FIND_NEXT_STREAM)));
    close = reinterpret_cast<BXM_FIND_STREAM_CLOSE_FN>(
        GetProcAddress(module, MAKEINTRESOURCEA(BXMNTAPI_FIND_STREAM_CLOSE)));
    if (!first || !next || !close) error = ERROR_PROC_NOT_FOUND;
  }
  bool ok() const { return error == 0; }
};

// Loaded once: the enumeration runs for every object a scan looks at.
const StreamLib& streamLib() {
  static const StreamLib* lib = new StreamLib();
  return *lib;
}

// Bytes the system's backup read gives for one record: its header, its
// name (":name:$DATA" in UTF-16 for a named stream) and its data.
uint64_t recordBytes(const BXM_BACKUP_STREAM& r) {
  uint64_t name = 0;
  if (r.streamId == BACKUP_ALTERNATE_DATA && r.nameSize) {
    UINT cp = AreFileApisANSI() ? CP_ACP : CP_OEMCP;
    int w = MultiByteToWideChar(cp, 0, r.name, (int)r.nameSize, nullptr, 0);
    name = 2 * ((uint64_t)(w > 0 ? w : (int)r.nameSize) + 7);
  }
  return WIN32_STREAM_ID_HEADER_SIZE + name + r.size;
}

// ---- the named-stream block ----

enum Phase { kHead, kStreamHead, kName, kData, kDone };

struct ntStreamHandle {
  uint32_t magic;
  int32_t id;
  hlHandle* hl;
  uint16_t mode;
  int32_t active;           // write: the streams are written (else dropped)
  int32_t failed;           // write: a failure was returned already
  Phase phase;
  uint32_t count, index;
  uint8_t head[NT_STREAM_BLOCK_HEAD];
  uint32_t headAt;
  ntStreamName* list;       // read: the streams, in block order
  ntStreamName* cur;
  uint8_t sHead[NT_STREAM_HEAD];
  uint32_t sHeadAt;
  char name[NT_STREAM_NAME_BYTES + 1];
  uint32_t nameLen, nameAt;
  uint64_t size, done;
  char* path;
  HANDLE stream;
};

ntStreamHandle* handleOf(void* mech) {
  auto* h = static_cast<ntStreamHandle*>(mech);
  return h && h->magic == MECH_MAGIC_STREAMS ? h : nullptr;
}

void closeStream(ntStreamHandle* h) {
  if (h->stream != INVALID_HANDLE_VALUE && h->stream) CloseHandle(h->stream);
  h->stream = INVALID_HANDLE_VALUE;
}

// Copies what is left of `src` (n bytes, `at` done) into the buffer.
uint32_t emit(const uint8_t* src, uint32_t n, uint32_t& at, uint8_t* buf, uint32_t room) {
  uint32_t k = n - at < room ? n - at : room;
  std::memcpy(buf, src + at, k);
  at += k;
  return k;
}
uint32_t gather(uint8_t* dst, uint32_t n, uint32_t& at, const uint8_t* buf, uint32_t avail) {
  uint32_t k = n - at < avail ? n - at : avail;
  std::memcpy(dst + at, buf, k);
  at += k;
  return k;
}

// The next stream's header into sHead, or the end.
void startStream(ntStreamHandle* h) {
  if (!h->cur) {
    h->phase = kDone;
    return;
  }
  put32(h->sHead, MECH_MAGIC_STREAMS);
  put32(h->sHead + 4, h->cur->nameLen);
  put32(h->sHead + 8, (uint32_t)h->cur->size);
  put32(h->sHead + 12, (uint32_t)(h->cur->size >> 32));
  h->sHeadAt = 0;
  h->nameAt = 0;
  h->done = 0;
  h->phase = kStreamHead;
}

int readData(ntStreamHandle* h, uint8_t* buf, uint32_t room, uint32_t* got) {
  *got = 0;
  if (h->stream == INVALID_HANDLE_VALUE) {
    int rc = openNamedStream(h->path, h->cur->name, h->hl->desiredAccess, h->hl->shareMode, h->hl->disposition,
                             h->hl->flagsAndAttribs, &h->stream);
    if (rc) return rc;
  }
  uint64_t left = h->cur->size - h->done;
  uint32_t want = left < room ? (uint32_t)left : room;
  DWORD n = 0;
  if (!ReadFile(h->stream, buf, want, &n, nullptr))
    return TransWin32RC((long)GetLastError(), "NTNamedStreamRead(): ReadFile");
  if (n == 0 && want) {
    // The stream shrank since it was measured: zeros keep the streams
    // behind it where their headers say.
    TRACE(TR_FILEOPS, "NTNamedStreamRead(): Stream '%s' of '%s' ended %llu bytes early, padded with zeros.\n",
          h->cur->name, h->path, (unsigned long long)left);
    std::memset(buf, 0, want);
    n = want;
  }
  *got = n;
  return 0;
}

int failWrite(ntStreamHandle* h, int rc) {
  h->failed = 1;
  closeStream(h);
  return rc;
}

}  // namespace

bool ntStreamNameValid(const char* name, uint32_t length) {
  if (!name || length == 0 || length > NT_STREAM_NAME_BYTES) return false;
  const bool utf8 = ucGetUnicodeFilenameMode() != 0;
  uint32_t chars = 0;
  for (uint32_t i = 0; i < length; ++i) {
    char c = name[i];
    if (!utf8 || ((unsigned char)c & 0xC0) != 0x80) ++chars;
    if (c == '\0' || c == '\\' || c == '/' || c == ':') return false;
    if (c == '.' && i + 1 < length && name[i + 1] == '.') return false;
  }
  return chars <= NT_STREAM_NAME_MAX;
}

int openNamedStream(const char* path, const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                    HANDLE* out) {
  *out = INVALID_HANDLE_VALUE;
  std::string full = std::string(path ? path : "") + ":" + (name ? name : "");
  DWORD err = 0;
  HANDLE h = uc_CreateFile(full.c_str(), access, share, nullptr, disposition, flags, nullptr, &err);
  if (h == INVALID_HANDLE_VALUE) return TransWin32RC((long)err, "openNamedStream(): CreateFile");
  *out = h;
  return 0;
}

void ntFreeStreamNames(ntStreamName* list) {
  while (list) {
    ntStreamName* next = list->next;
    if (list->name) BXM_FREE(list->name);
    BXM_FREE(list);
    list = next;
  }
}

namespace {

// The stream library names streams in the ANSI code page; in Unicode
// file-name mode the engine's names (and so the stream opens) are UTF-8.
std::string engineStreamName(const char* name, uint32_t length) {
  std::string ansi(name, strnlen(name, length));
  if (!ucGetUnicodeFilenameMode() || ansi.empty()) return ansi;
  WCHAR wide[NT_STREAM_NAME_MAX + 2] = {};
  if (MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, wide, NT_STREAM_NAME_MAX + 2) <= 0) return ansi;
  char utf8[NT_STREAM_NAME_BYTES + 1];
  return psUtf16ToUtf8(utf8, wide, sizeof utf8) ? std::string(utf8) : ansi;
}

}  // namespace

BOOL GetBackupStreamSize(const char* path, int isRoot, int, uint32_t* count, uint64_t* namedSize, uint64_t* aggregate,
                         ntStreamName** list) {
  if (count) *count = 0;
  if (namedSize) *namedSize = 0;
  if (aggregate) *aggregate = 0;
  if (list) *list = nullptr;
  DWORD err = 0;
  // Measuring reads no data: attribute and descriptor access is enough, and
  // such a handle costs the scan far less than one opened for reading.  The
  // descriptor only counts toward the aggregate: the stream count and sizes
  // leave it unread.
  const DWORD access = aggregate ? FILE_READ_ATTRIBUTES | READ_CONTROL : FILE_READ_ATTRIBUTES;
  HANDLE file = uc_CreateFile(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr, &err);
  if (file == INVALID_HANDLE_VALUE) {
    TRACE_LOG_ERROR(TR_FILEOPS, "GetBackupStreamSize(%s): uc_CreateFile(): Win32 RC = %d.\n", path, (int)err);
    TransWin32RC((long)err, "GetBackupStreamSize(): uc_CreateFile");
    SetLastError(err);
    return FALSE;
  }
  const StreamLib& lib = streamLib();
  if (!lib.ok()) {
    CloseHandle(file);
    TRACE_LOG_ERROR(TR_FILEOPS, "GetBackupStreamSize(): FindFirstBackupStream(): Win32 RC = %d.\n", (int)lib.error);
    SetLastError(lib.error);
    return FALSE;
  }
  BXM_BACKUP_STREAM rec;
  LPVOID search = nullptr;
  BOOL ok = lib.first(file, &rec, &search);
  if (!ok) err = GetLastError();
  ntStreamName* head = nullptr;
  ntStreamName** tail = &head;
  uint32_t n = 0;
  uint64_t named = 0, all = 0;
  while (ok) {
    if (rec.streamId == BACKUP_ALTERNATE_DATA && (count || list) &&
        (isRoot || std::strncmp(rec.name, kMountMgrDb, sizeof rec.name) != 0)) {
      ++n;
      const std::string name = engineStreamName(rec.name, std::min<uint32_t>(rec.nameSize, sizeof rec.name));
      named += rec.size + name.size();
      if (list) {
        auto* e = static_cast<ntStreamName*>(BXM_CALLOC(1, sizeof(ntStreamName)));
        char* nm = e ? static_cast<char*>(BXM_ALLOC(name.size() + 1)) : nullptr;
        if (!nm) {
          if (e) BXM_FREE(e);
          TRACE_LOG_ERROR(TR_FILEOPS, "GetBackupStreamSize(): Memory Allocation failed.\n");
          err = ERROR_NOT_ENOUGH_MEMORY;
          break;
        }
        std::memcpy(nm, name.data(), name.size());
        nm[name.size()] = '\0';
        e->nameLen = (uint32_t)name.size();
        e->size = rec.size;
        e->name = nm;
        *tail = e;
        tail = &e->next;
      }
    }
    // The aggregate is the byte count of the object's NT backup stream.
    if (aggregate) all += recordBytes(rec);
    ok = lib.next(search, &rec);
    if (!ok) {
      err = GetLastError();
      if (err != ERROR_NO_MORE_FILES)
        TRACE_LOG_ERROR(TR_FILEOPS, "GetBackupStreamSize(): FindNextBackupStream(): Win32 RC = %d.\n", (int)err);
    }
  }
  if (search) lib.close(search);
  CloseHandle(file);
  if (!search && err != ERROR_NO_MORE_FILES)
    TRACE_LOG_ERROR(TR_FILEOPS, "GetBackupStreamSize(): FindFirstBackupStream(): Win32 RC = %d.\n", (int)err);
  if (err != ERROR_NO_MORE_FILES) {
    ntFreeStreamNames(head);
    SetLastError(err);
    return FALSE;
  }
  if (count) *count = n;
  if (namedSize) *namedSize = named;
  if (aggregate) *aggregate = all;
  if (list)
    *list = head;
  else
    ntFreeStreamNames(head);
  return TRUE;
}

int ntMeasureBackupStream(HANDLE file, bool security, uint64_t* total) {
  *total = 0;
  const StreamLib& lib = streamLib();
  if (!lib.ok()) return (int)lib.error;
  BXM_BACKUP_STREAM rec;
  LPVOID search = nullptr;
  BOOL ok = lib.first(file, &rec, &search);
  uint64_t all = 0;
  while (ok) {
    if (security || rec.streamId != BACKUP_SECURITY_DATA) all += recordBytes(rec);
    ok = lib.next(search, &rec);
  }
  DWORD err = GetLastError();
  if (search) lib.close(search);
  if (err != ERROR_NO_MORE_FILES) return (int)err;
  *total = all;
  return 0;
}

int NTNamedStreamOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, hlHandle* hl) {
  if (mech) *mech = nullptr;
  const bool reading = isReadMode(mode);
  if (reading && size) *size = 0;
  if (reading && !attr) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NTNamedStreamOpen(): NULL attrib pointer\n");
    return RC_FIO_INVALID_PARM;
  }
  if (!hl || hl->ntBackupFormat || !ntfsOnNT(hl)) return 0;
  if (attr && depGet16(attr, DEP_STREAM_COUNT) == 0) return 0;
  if (reading && hl->rawEncrypted) return 0;
  const char* path = pathOf(spec ? spec : hl->spec);
  ntStreamName* list = nullptr;
  uint32_t count = 0;
  uint64_t named = 0;
  if (reading) {
    if (!GetBackupStreamSize(path, hl->isRoot, 0, &count, &named, nullptr, &list))
      return TransWin32RC((long)GetLastError(), "NTNamedStreamOpen(): GetBackupStreamInfo");
    if (count == 0) return 0;
  }
  auto* h = static_cast<ntStreamHandle*>(BXM_CALLOC(1, sizeof(ntStreamHandle)));
  if (h) h->path = BXM_STRDUP(path);
  if (!h || !h->path) {
    if (h) BXM_FREE(h);
    ntFreeStreamNames(list);
    return RC_NO_MEMORY;
  }
  h->magic = MECH_MAGIC_STREAMS;
  h->id = ++gSeq;
  h->hl = hl;
  h->mode = mode;
  h->active = 1;
  h->phase = kHead;
  h->list = list;
  h->count = count;
  h->stream = INVALID_HANDLE_VALUE;
  if (reading) {
    put16(h->head, 1);
    put32(h->head + 2, count);
    if (size) *size = (uint64_t)count * (NT_STREAM_HEAD + 1) + NT_STREAM_BLOCK_HEAD + named;
  }
  *mech = h;
  return 0;
}

int NTNamedStreamRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  ntStreamHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (!isReadMode(h->mode)) return RC_FIO_ACCESS_DENIED;
  uint32_t out = 0;
  while (out < len && h->phase != kDone) {
    uint32_t room = len - out;
    switch (h->phase) {
      case kHead:
        out += emit(h->head, NT_STREAM_BLOCK_HEAD, h->headAt, buf + out, room);
        if (h->headAt == NT_STREAM_BLOCK_HEAD) {
          h->cur = h->list;
          startStream(h);
        }
        break;
      case kStreamHead:
        out += emit(h->sHead, NT_STREAM_HEAD, h->sHeadAt, buf + out, room);
        if (h->sHeadAt == NT_STREAM_HEAD) h->phase = kName;
        break;
      case kName: {
        // The name with its terminator.
        uint32_t n = h->cur->nameLen + 1;
        uint32_t k = n - h->nameAt < room ? n - h->nameAt : room;
        for (uint32_t i = 0; i < k; ++i) {
          uint32_t at = h->nameAt + i;
          buf[out + i] = at < h->cur->nameLen ? (uint8_t)h->cur->name[at] : 0;
        }
        h->nameAt += k;
        out += k;
        if (h->nameAt == n) {
          h->phase = kData;
          closeStream(h);
        }
        break;
      }
      case kData: {
        if (h->done < h->cur->size) {
          uint32_t n = 0;
          int rc = readData(h, buf + out, room, &n);
          if (rc) {
            if (got) *got = out;
            return rc;
          }
          h->done += n;
          out += n;
        }
        if (h->done >= h->cur->size) {
          closeStream(h);
          h->cur = h->cur->next;
          startStream(h);
        }
        break;
      }
      case kDone:
        break;
    }
  }
  if (got) *got = out;
  return 0;
}

int NTNamedStreamWrite(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  ntStreamHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (isReadMode(h->mode)) return RC_FIO_ACCESS_DENIED;
  if (h->failed) return RC_FIO_BAD_DATA;
  uint32_t in = 0;
  while (in < len) {
    uint32_t avail = len - in;
    switch (h->phase) {
      case kHead:
        in += gather(h->head, NT_STREAM_BLOCK_HEAD, h->headAt, buf + in, avail);
        if (h->headAt < NT_STREAM_BLOCK_HEAD) break;
        if (get16(h->head) != 1) {
          TRACE_LOG_ERROR(TR_FILEOPS, "NTNamedStreamWrite(): Invalid SDB Header Version %u for '%s'.\n",
                          (unsigned)get16(h->head), h->path);
          return failWrite(h, RC_FIO_BAD_DATA);
        }
        h->count = get32(h->head + 2);
        h->index = 0;
        h->sHeadAt = 0;
        h->phase = h->count ? kStreamHead : kDone;
        break;
      case kStreamHead:
        in += gather(h->sHead, NT_STREAM_HEAD, h->sHeadAt, buf + in, avail);
        if (h->sHeadAt < NT_STREAM_HEAD) break;
        h->nameLen = get32(h->sHead + 4);
        h->size = get32(h->sHead + 8) | (uint64_t)get32(h->sHead + 12) << 32;
        if (get32(h->sHead) != MECH_MAGIC_STREAMS || h->nameLen == 0 || h->nameLen > NT_STREAM_NAME_BYTES) {
          TRACE_LOG_ERROR(TR_FILEOPS, "NTNamedStreamWrite(): Invalid stream header %u of '%s'.\n",
                          (unsigned)h->index, h->path);
          return failWrite(h, RC_FIO_BAD_DATA);
        }
        h->nameAt = 0;
        h->done = 0;
        h->phase = kName;
        break;
      case kName: {
        uint32_t n = h->nameLen + 1;
        in += gather(reinterpret_cast<uint8_t*>(h->name), n, h->nameAt, buf + in, avail);
        if (h->nameAt < n) break;
        if (h->name[h->nameLen] != '\0' || !ntStreamNameValid(h->name, h->nameLen)) {
          h->name[NT_STREAM_NAME_BYTES] = '\0';
          TRACE_LOG_ERROR(TR_FILEOPS, "NTNamedStreamWrite(): Invalid stream name '%.*s' of '%s'.\n",
                          (int)h->nameLen, h->name, h->path);
          return failWrite(h, RC_FIO_BAD_DATA);
        }
        if (h->active) {
          int rc = openNamedStream(h->path, h->name, GENERIC_WRITE, 0, CREATE_ALWAYS, h->hl->flagsAndAttribs,
                                   &h->stream);
          if (rc) return failWrite(h, rc);
        }
        h->phase = kData;
        [[fallthrough]];
      }
      case kData: {
        uint64_t left = h->size - h->done;
        uint32_t k = left < len - in ? (uint32_t)left : len - in;
        if (k && h->active) {
          DWORD n = 0;
          if (!WriteFile(h->stream, buf + in, k, &n, nullptr))
            return failWrite(h, TransWin32RC((long)GetLastError(), "NTNamedStreamWrite(): WriteFile"));
          if (n < k) return failWrite(h, RC_FIO_DISK_FULL);
        }
        in += k;
        h->done += k;
        if (h->done == h->size) {
          closeStream(h);
          ++h->index;
          h->sHeadAt = 0;
          h->phase = h->index < h->count ? kStreamHead : kDone;
        }
        break;
      }
      case kDone:
        // Bytes past the last stream the header announced.
        TRACE_LOG_ERROR(TR_FILEOPS, "NTNamedStreamWrite(): %u bytes past the last stream of '%s'.\n", len - in,
                        h->path);
        return failWrite(h, RC_FIO_BAD_DATA);
    }
  }
  if (written) *written = in;
  return 0;
}

int NTNamedStreamClose(void* mech) {
  if (!mech) return 0;
  ntStreamHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  int rc = 0;
  if (!isReadMode(h->mode) && !h->failed && h->phase != kDone) {
    // A block that ended before the streams it announced.
    TRACE_LOG_ERROR(TR_FILEOPS, "NTNamedStreamClose(): Named stream SDB of '%s' ended early (stream %u of %u).\n",
                    h->path, (unsigned)h->index, (unsigned)h->count);
    rc = RC_FIO_BAD_DATA;
  }
  closeStream(h);
  ntFreeStreamNames(h->list);
  BXM_FREE(h->path);
  h->magic = FIO_MAGIC_CLOSED;
  BXM_FREE(h);
  return rc;
}
