// NT security of an object: the four descriptors (owner, group, DACL,
// SACL) measured for the attribute record, carried in block 14 and, on
// restore, kept in the high-level handle until HlClose writes them last.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "fmt.h"
#include "mechs.h"
#include "mechutil.h"
#include "ntmeta.h"
#include "trace.h"
#include "ucwrap.h"
#include "win32rc.h"

namespace {

using namespace mech;

constexpr DWORD kKinds[SEC_PARTS] = {OWNER_SECURITY_INFORMATION, GROUP_SECURITY_INFORMATION,
                                     DACL_SECURITY_INFORMATION, SACL_SECURITY_INFORMATION};
constexpr const char* kSizeFailed[SEC_PARTS] = {
    "getFileSecurityInfo(): Get Owner SID Size Failed.\n", "getFileSecurityInfo(): Get Group SID Size Failed.\n",
    "getFileSecurityInfo(): Get DACL Size Failed.\n", "getFileSecurityInfo(): Get SACL Size Failed.\n"};
constexpr const char* kReadFailed[SEC_PARTS] = {
    "getFileSecurityInfo(): Get Owner SID Failed, rc=%d\n", "getFileSecurityInfo(): Get Group SID Failed, rc=%d\n",
    "getFileSecurityInfo(): Get DACL Failed, rc=%d\n", "getFileSecurityInfo(): Get SACL Failed, rc=%d\n"};
constexpr const char* kReadLabel[SEC_PARTS] = {
    "NtSecurityRead(): getSecurityDescriptor() for Owner SID SD",
    "NtSecurityRead(): getSecurityDescriptor() for Group SID SD",
    "NtSecurityRead(): getSecurityDescriptor() for DACL SD",
    "NtSecurityRead(): getSecurityDescriptor() for SACL SD"};

// The Windows answer of a size query that needed no buffer.
constexpr int kNoBufferNeeded = 1903;
constexpr uint32_t kBlockHead = 16;

std::atomic<int32_t> gSeq{0};

struct ntSecHandle {
  uint32_t magic;
  int32_t id;
  int32_t delivered;
  ntSecurityRec* rec;
  hlHandle* hl;
};

void freeDescriptors(ntSecurityRec* r) {
  for (int i = 0; i < SEC_PARTS; ++i) {
    if (r->sd[i]) BXM_FREE(r->sd[i]);
    r->sd[i] = nullptr;
  }
}
void freeRec(ntSecurityRec* r) {
  if (!r) return;
  freeDescriptors(r);
  BXM_FREE(r);
}

ntSecHandle* handleOf(void* mech) {
  auto* h = static_cast<ntSecHandle*>(mech);
  return h && h->magic == MECH_MAGIC_SECURITY ? h : nullptr;
}

// A descriptor's control word says the part is there (descriptors too
// short to hold one say nothing is).
bool controlHas(const uint8_t* sd, uint32_t len, uint16_t bit) { return sd && len >= 4 && (get16(sd + 2) & bit); }

// A self-relative descriptor whose parts all lie within its `len` bytes:
// the system reads a descriptor without being told its length, so one from
// a backup stream is checked before it is handed over.
bool sdFits(const uint8_t* sd, uint32_t len) {
  constexpr uint32_t kHead = 20;
  if (len < kHead || sd[0] != SECURITY_DESCRIPTOR_REVISION || !(get16(sd + 2) & SE_SELF_RELATIVE)) return false;
  const uint16_t control = get16(sd + 2);
  auto sidFits = [&](uint32_t off) {
    if (!off) return true;
    if (off < kHead || off > len || len - off < 8) return false;
    return sd[off] == 1 && sd[off + 1] <= 15 && 8u + 4u * sd[off + 1] <= len - off;
  };
  auto aclFits = [&](uint32_t off, uint16_t present) {
    if (!off || !(control & present)) return true;
    if (off < kHead || off > len || len - off < 8) return false;
    uint16_t size = get16(sd + off + 2);
    return size >= 8 && size <= len - off;
  };
  return sidFits(get32(sd + 4)) && sidFits(get32(sd + 8)) && aclFits(get32(sd + 12), SE_SACL_PRESENT) &&
         aclFits(get32(sd + 16), SE_DACL_PRESENT);
}

// The security through a handle opened with access to the system security
// list, for when the name-based call is refused.
bool getFileObjectSecurity(const char* path, DWORD kind, uint8_t* buf, DWORD len, DWORD* needed, DWORD* err) {
  HANDLE h = uc_CreateFile(path, GENERIC_READ | ACCESS_SYSTEM_SECURITY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr, err);
  if (h == INVALID_HANDLE_VALUE) {
    TRACE(TR_FILEOPS, "getFileObjectSecurity(): CreateFile(%s): Win32 RC=%d\n", path, (int)*err);
    return false;
  }
  bool ok = GetKernelObjectSecurity(h, kind, buf, len, needed) != FALSE;
  if (!ok) {
    *err = GetLastError();
    TRACE(TR_FILEOPS, "getFileObjectSecurity(): GetKernelObjectSecurity(%s): Win32 RC=%d\n", path, (int)*err);
  }
  CloseHandle(h);
  return ok;
}

bool setFileObjectSecurity(const char* path, DWORD kind, uint8_t* sd, DWORD* err) {
  HANDLE h = uc_CreateFile(path, GENERIC_READ | ACCESS_SYSTEM_SECURITY | WRITE_OWNER | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr, err);
  if (h == INVALID_HANDLE_VALUE) {
    TRACE(TR_FILEOPS, "setFileObjectSecurity(): CreateFile(%s): Win32 RC=%d\n", path, (int)*err);
    return false;
  }
  bool ok = SetKernelObjectSecurity(h, kind, sd) != FALSE;
  if (!ok) {
    *err = GetLastError();
    TRACE(TR_FILEOPS, "setFileObjectSecurity(): SetKernelObjectSecurity(%s): Win32 RC=%d\n", path, (int)*err);
  }
  CloseHandle(h);
  return ok;
}

}  // namespace

bool getNTFileSecurity(const char* path, uint32_t kind, uint8_t* buf, uint32_t len, uint32_t* needed, DWORD* err) {
  DWORD need = 0, e = 0;
  bool ok = uc_GetFileSecurity(path, kind, buf, len, &need, &e) != FALSE;
  if (!ok && e == ERROR_ACCESS_DENIED) {
    TRACE(TR_FILEOPS,
          "getNTFileSecurity(): Access to NTFS SD for file '%s' denied, attempting to bypass FS security.\n", path);
    ok = getFileObjectSecurity(path, kind, buf, len, &need, &e);
  }
  if (needed) *needed = need;
  if (err) *err = ok ? 0 : e;
  return ok;
}

bool setNTFileSecurity(const char* path, uint32_t kind, uint8_t* sd, DWORD* err) {
  DWORD e = 0;
  bool ok = uc_SetFileSecurity(path, kind, sd, &e) != FALSE;
  if (!ok && e == ERROR_ACCESS_DENIED) {
    TRACE(TR_FILEOPS,
          "setNTFileSecurity(): Access to NTFS SD for file '%s' denied, attempting to bypass FS security.\n", path);
    ok = setFileObjectSecurity(path, kind, sd, &e);
  }
  if (err) *err = ok ? 0 : e;
  return ok;
}

int getFileSecurityDescriptor(const char* path, uint32_t kind, uint8_t** buf, uint32_t* length, int sizeOnly) {
  if (buf) *buf = nullptr;
  if (!length) return ERROR_INVALID_PARAMETER;
  uint32_t want = *length;
  if (sizeOnly || want == 0) {
    uint32_t needed = 0;
    DWORD err = 0;
    if (getNTFileSecurity(path, kind, nullptr, 0, &needed, &err)) return kNoBufferNeeded;
    if (err != ERROR_INSUFFICIENT_BUFFER) {
      TRACE(TR_FILEOPS, "getFileSecurityDescriptor(): GetFileSecurity: rc=%d\n", (int)err);
      return (int)err;
    }
    *length = needed;
    if (sizeOnly) return 0;
    want = needed;
  }
  if (!buf) return ERROR_INVALID_PARAMETER;
  auto* p = static_cast<uint8_t*>(BXM_CALLOC(1, want ? want : 1));
  if (!p) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t needed = 0;
  DWORD err = 0;
  if (!getNTFileSecurity(path, kind, p, want, &needed, &err)) {
    BXM_FREE(p);
    TRACE(TR_FILEOPS, "getFileSecurityDescriptor(): GetFileSecurity: rc=%d\n", (int)err);
    return (int)err;
  }
  // The descriptor as it is now; it may have shrunk since it was measured.
  *length = needed && needed < want ? needed : want;
  *buf = p;
  return 0;
}

namespace {

constexpr uint32_t kHead = 20;

// Where one part lies in a self-relative descriptor with every part, and
// the control its own descriptor would carry.
struct PartSpan {
  uint32_t off;
  uint32_t bytes;
  uint16_t control;
  uint32_t size() const { return kHead + (off ? bytes : 0); }
};

constexpr uint32_t kOffsetAt[SEC_PARTS] = {4, 8, 16, 12};

// The descriptor of one part as the system gives that part on its own is
// the header (its control with the part's bits, the part at offset 20) and
// the part.  False when the whole one is not laid out as expected.
bool spanOf(const uint8_t* sd, uint32_t len, int part, PartSpan* out) {
  if (len < kHead || sd[0] != SECURITY_DESCRIPTOR_REVISION || !(get16(sd + 2) & SE_SELF_RELATIVE)) return false;
  const uint16_t control = get16(sd + 2);
  static constexpr uint16_t kPresent[SEC_PARTS] = {0, 0, SE_DACL_PRESENT, SE_SACL_PRESENT};
  static constexpr uint16_t kBits[SEC_PARTS] = {SE_OWNER_DEFAULTED, SE_GROUP_DEFAULTED,
                                                 SE_DACL_PRESENT | SE_DACL_DEFAULTED,
                                                 SE_SACL_PRESENT | SE_SACL_DEFAULTED};
  uint32_t off = get32(sd + kOffsetAt[part]), bytes = 0;
  if (kPresent[part] && !(control & kPresent[part])) off = 0;
  if (off) {
    if (off < kHead || off > len || len - off < 8) return false;
    if (kPresent[part]) {
      bytes = get16(sd + off + 2);
      if (bytes < 8) return false;
    } else {
      if (sd[off] != 1 || sd[off + 1] > 15) return false;
      bytes = 8u + 4u * sd[off + 1];
    }
    if (bytes > len - off) return false;
  }
  *out = {off, bytes, (uint16_t)(SE_SELF_RELATIVE | (control & kBits[part]))};
  return true;
}

// Writes the part's own descriptor, span.size() bytes, at `out`.
void putPart(const uint8_t* sd, int part, const PartSpan& span, uint8_t* out) {
  std::memset(out, 0, kHead);
  out[0] = SECURITY_DESCRIPTOR_REVISION;
  out[2] = (uint8_t)(span.control & 0xFF);
  out[3] = (uint8_t)(span.control >> 8);
  if (span.off) {
    out[kOffsetAt[part]] = (uint8_t)kHead;
    std::memcpy(out + kHead, sd + span.off, span.bytes);
  }
}

// The whole descriptor as one read gives it; most fit the buffer on the
// stack.
struct WholeSd {
  uint8_t small[4096];
  std::vector<uint8_t> big;
  const uint8_t* sd = small;
  uint32_t len = 0;
  PartSpan span[SEC_PARTS];
};

// The whole descriptor read once and its four parts found in it: the read's
// Windows error (0 when it succeeded); *cut is false when its layout could
// not be cut.
DWORD wholeInParts(const char* path, WholeSd& w, bool* cut) {
  constexpr DWORD kAll =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;
  uint8_t* buf = w.small;
  uint32_t have = sizeof w.small, needed = 0;
  DWORD err = 0;
  *cut = false;
  if (!getNTFileSecurity(path, kAll, buf, have, &needed, &err)) {
    if (err != ERROR_INSUFFICIENT_BUFFER || needed <= have) return err;
    w.big.resize(needed);
    buf = w.big.data();
    have = needed;
    if (!getNTFileSecurity(path, kAll, buf, have, &needed, &err)) return err;
  }
  w.sd = buf;
  w.len = needed && needed < have ? needed : have;
  for (int i = 0; i < SEC_PARTS; ++i)
    if (!spanOf(w.sd, w.len, i, &w.span[i])) return 0;
  *cut = true;
  return 0;
}

// The checksum of joined parts. Objects of a tree mostly share one
// descriptor: the bytes of the last one and their checksum are kept per
// thread, and equal bytes give the kept checksum without running it again.
uint32_t joinedCrc(const uint8_t* bytes, uint32_t total) {
  struct Last {
    std::vector<uint8_t> bytes;
    uint32_t crc = 0;
    bool set = false;
  };
  thread_local Last last;
  if (last.set && last.bytes.size() == total && (total == 0 || std::memcmp(last.bytes.data(), bytes, total) == 0))
    return last.crc;
  uint32_t c = 0;
  crc32Calc(bytes, (unsigned long)total, &c);
  if (total <= 64 * 1024) {
    last.bytes.assign(bytes, bytes + total);
    last.crc = c;
    last.set = true;
  }
  return c;
}

// The four parts from one read of the whole descriptor: one look-up of the
// name instead of eight.  Returns -1 when the layout did not allow it (the
// caller then asks part by part), else 0 or the error.
int securityInOneRead(const char* path, uint32_t sizes[SEC_PARTS], uint32_t* checksum, bool crc) {
  WholeSd w;
  bool cut = false;
  if (DWORD err = wholeInParts(path, w, &cut)) return (int)err;
  if (!cut) return -1;
  uint32_t total = 0;
  for (int i = 0; i < SEC_PARTS; ++i) {
    sizes[i] = w.span[i].size();
    total += sizes[i];
  }
  if (crc) {
    // The checksum runs over the parts joined, as the part-by-part reads
    // give them.
    uint8_t joined[4096 + SEC_PARTS * kHead];
    std::vector<uint8_t> bigJoined;
    uint8_t* at = joined;
    if (total > sizeof joined) {
      bigJoined.resize(total);
      at = bigJoined.data();
    }
    uint8_t* const first = at;
    for (int i = 0; i < SEC_PARTS; ++i) {
      putPart(w.sd, i, w.span[i], at);
      at += sizes[i];
    }
    if (checksum) *checksum = joinedCrc(first, total);
  }
  return 0;
}

}  // namespace

uint32_t ntSecCutPart(const uint8_t* sd, uint32_t len, int part, uint8_t* out, uint32_t room) {
  PartSpan span;
  if (!sd || part < 0 || part >= SEC_PARTS || !spanOf(sd, len, part, &span)) return 0;
  if (out) {
    if (room >= span.size()) {
      putPart(sd, part, span, out);
    } else {
      std::vector<uint8_t> cut(span.size());
      putPart(sd, part, span, cut.data());
      std::memcpy(out, cut.data(), room);
    }
  }
  return span.size();
}

int getFileSecurityInfo(const char* path, uint32_t sizes[SEC_PARTS], uint32_t* checksum) {
  if (checksum) *checksum = 0;
  for (int i = 0; i < SEC_PARTS; ++i) sizes[i] = 0;
  const int one = securityInOneRead(path, sizes, checksum, !skipNTSecurityCRC());
  if (one >= 0) {
    if (one) TRACE(TR_FILEOPS, "getFileSecurityInfo(): GetFileSecurity: rc=%d\n", one);
    return one;
  }
  for (int i = 0; i < SEC_PARTS; ++i) sizes[i] = 0;
  for (int i = 0; i < SEC_PARTS; ++i) {
    uint32_t len = 0;
    int rc = getFileSecurityDescriptor(path, kKinds[i], nullptr, &len, 1);
    if (rc) {
      TRACE(TR_FILEOPS, "%s", kSizeFailed[i]);
      return rc;
    }
    sizes[i] = len;
  }
  if (skipNTSecurityCRC()) return 0;
  ntSecurityRec parts = {};
  int rc = 0;
  uint64_t total = 0;
  for (int i = 0; i < SEC_PARTS && !rc; ++i) {
    parts.len[i] = sizes[i];
    rc = getFileSecurityDescriptor(path, kKinds[i], &parts.sd[i], &parts.len[i], 0);
    if (rc)
      TRACE(TR_FILEOPS, kReadFailed[i], rc);
    else
      total += parts.len[i];
  }
  if (!rc) {
    auto* all = static_cast<uint8_t*>(BXM_ALLOC(total ? total : 1));
    if (!all) {
      rc = RC_NO_MEMORY;
    } else {
      uint64_t at = 0;
      for (int i = 0; i < SEC_PARTS; ++i) {
        if (parts.len[i]) std::memcpy(all + at, parts.sd[i], parts.len[i]);
        at += parts.len[i];
      }
      uint32_t crc = 0;
      crc32Calc(all, (unsigned long)total, &crc);
      if (checksum) *checksum = crc;
      BXM_FREE(all);
    }
  }
  freeDescriptors(&parts);
  return rc;
}

int setFileSecurityInformation(const char* path, const ntSecurityRec* rec) {
  if (!rec) return 0;
  DWORD err = 0;
  for (int i = 0; i < SEC_PARTS; ++i) {
    if (!rec->sd[i] || !rec->len[i]) continue;
    if (i == SEC_DACL && !controlHas(rec->sd[i], rec->len[i], SE_DACL_PRESENT)) continue;
    if (i == SEC_SACL && !controlHas(rec->sd[i], rec->len[i], SE_SACL_PRESENT)) continue;
    if (!setNTFileSecurity(path, kKinds[i], rec->sd[i], &err)) return (int)err;
  }
  return 0;
}

namespace {

// The four parts for the block from one read of the whole descriptor, cut
// as the system gives each part on its own: one look-up of the name instead
// of four.  -1 when that cannot stand for the part-by-part reads (a part
// without a measured size, one that grew past it, a layout not cut, a
// missing privilege, which only the SACL's read meets): the caller then
// reads part by part.  Else 0, or the error the owner's read would give.
int readPartsAtOnce(const char* path, ntSecurityRec* r) {
  for (int i = 0; i < SEC_PARTS; ++i)
    if (r->len[i] == 0) return -1;
  WholeSd w;
  bool cut = false;
  if (DWORD err = wholeInParts(path, w, &cut)) {
    if (err == ERROR_INSUFFICIENT_BUFFER || err == ERROR_PRIVILEGE_NOT_HELD) return -1;
    TRACE(TR_FILEOPS, "getFileSecurityDescriptor(): GetFileSecurity: rc=%d\n", (int)err);
    return (int)err;
  }
  if (!cut) return -1;
  for (int i = 0; i < SEC_PARTS; ++i)
    if (w.span[i].size() > r->len[i]) return -1;
  for (int i = 0; i < SEC_PARTS; ++i) {
    r->sd[i] = static_cast<uint8_t*>(BXM_CALLOC(1, r->len[i]));
    if (!r->sd[i]) return ERROR_NOT_ENOUGH_MEMORY;
    putPart(w.sd, i, w.span[i], r->sd[i]);
    r->len[i] = w.span[i].size();
  }
  return 0;
}

}  // namespace

int NtSecurityOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, hlHandle* hl) {
  if (mech) *mech = nullptr;
  Names n(spec);
  TRACE(TR_FILEOPS, "NtSecurityOpen(%s%s%s): Entry.\n", n.fs, n.hl, n.ll);
  const bool reading = isReadMode(mode);
  if (reading && !attr) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NtSecurityOpen(): NULL attrib pointer\n");
    return RC_FIO_INVALID_PARM;
  }
  if (reading && size) *size = 0;
  if (!hl || hl->ntBackupFormat || skipNTPermissions() || (spec && spec->sysObjType == FIO_SYSOBJ_REGISTRY) ||
      !hl->ntfsSecurity)
    return 0;
  auto* rec = static_cast<ntSecurityRec*>(BXM_CALLOC(1, sizeof(ntSecurityRec)));
  if (!rec) return RC_NO_MEMORY;
  if (reading) {
    uint64_t total = kBlockHead;
    for (int i = 0; i < SEC_PARTS; ++i) {
      rec->len[i] = depGet32(attr, DEP_OWNER_SIZE + 4 * i);
      total += rec->len[i];
    }
    if (size) *size = total;
    TRACE(TR_FILEOPS, "NtSecurityOpen(): Size of File Security SDB is %s\n", std::to_string(total).c_str());
  }
  auto* h = static_cast<ntSecHandle*>(BXM_CALLOC(1, sizeof(ntSecHandle)));
  if (!h) {
    BXM_FREE(rec);
    return RC_NO_MEMORY;
  }
  h->magic = MECH_MAGIC_SECURITY;
  h->id = ++gSeq;
  h->rec = rec;
  h->hl = hl;
  TRACE(TR_FILEOPS, "NtSecurityOpen(): Opening '%s%s%s' to %s Security Data, seqNum: %ld.%ld\n", n.fs, n.hl, n.ll,
        reading ? "read" : "write", (long)hl->seqNum, (long)h->id);
  *mech = h;
  return 0;
}

int NtSecurityRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  ntSecHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (!isReadMode(h->hl->mode)) return RC_FIO_ACCESS_DENIED;
  if (h->delivered || skipNTPermissions()) {
    h->delivered = 1;
    return 0;
  }
  TRACE(TR_FILEOPS, "NtSecurityRead(): Reading up to %hu bytes of NT Security data from deqNum: %ld.%ld\n",
        (unsigned short)len, (long)h->hl->seqNum, (long)h->id);
  const char* path = pathOf(h->hl->spec);
  ntSecurityRec* r = h->rec;
  const int whole = readPartsAtOnce(path, r);
  if (whole > 0) {
    freeDescriptors(r);
    return TransWin32RC(whole, kReadLabel[SEC_OWNER]);
  }
  for (int i = 0; i < SEC_PARTS && whole < 0; ++i) {
    int rc = getFileSecurityDescriptor(path, kKinds[i], &r->sd[i], &r->len[i], 0);
    if (rc) {
      freeDescriptors(r);
      int mapped = TransWin32RC(rc, kReadLabel[i]);
      if (i == SEC_OWNER || rc == ERROR_PRIVILEGE_NOT_HELD) return mapped;
      return RC_FIO_SEC_FAILED;
    }
  }
  uint64_t total = kBlockHead;
  for (int i = 0; i < SEC_PARTS; ++i) total += r->len[i];
  if (total > len) {
    // Descriptors that grew past one block cannot be carried whole.
    TRACE_LOG_ERROR(TR_FILEOPS, "NtSecurityRead(): Security data of '%s' (%llu bytes) does not fit one SDB.\n", path,
                    (unsigned long long)total);
    freeDescriptors(r);
    return RC_FIO_SEC_FAILED;
  }
  uint32_t at = kBlockHead;
  for (int i = 0; i < SEC_PARTS; ++i) {
    put32(buf + 4 * i, r->len[i]);
    if (r->len[i]) std::memcpy(buf + at, r->sd[i], r->len[i]);
    at += r->len[i];
  }
  freeDescriptors(r);
  if (got) *got = at;
  TRACE(TR_FILEOPS, "NtSecurityRead(): Created a %d byte Security SDB\n", (int)at);
  h->delivered = 1;
  return 0;
}

int NtSecurityWrite(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  ntSecHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  hlHandle* hl = h->hl;
  if (isReadMode(hl->mode)) return RC_FIO_ACCESS_DENIED;
  if (hl->isNT && hl->fsType == FIO_FS_NTFS) {
    if (skipNTPermissions()) {
      TRACE(TR_FILEOPS,
            "NtSecurityWrite(): skipNTPermissions is set to ON.NTFS Security information will not be restored.\n");
    } else {
      if (len < kBlockHead) return RC_FIO_BAD_DATA;
      uint64_t sum = 0;
      uint32_t lens[SEC_PARTS];
      for (int i = 0; i < SEC_PARTS; ++i) {
        lens[i] = get32(buf + 4 * i);
        sum += lens[i];
      }
      if (sum > len - kBlockHead) {
        TRACE_LOG_ERROR(TR_FILEOPS, "NtSecurityWrite(): Security SDB of '%s' announces %llu bytes, holds %u.\n",
                        pathOf(hl->spec), (unsigned long long)sum, len - kBlockHead);
        return RC_FIO_BAD_DATA;
      }
      uint32_t at = kBlockHead;
      for (int i = 0; i < SEC_PARTS; ++i) {
        if (lens[i] && !sdFits(buf + at, lens[i])) {
          TRACE_LOG_ERROR(TR_FILEOPS, "NtSecurityWrite(): Security SDB of '%s' holds a damaged descriptor (%d).\n",
                          pathOf(hl->spec), i);
          return RC_FIO_BAD_DATA;
        }
        at += lens[i];
      }
      auto* rec = static_cast<ntSecurityRec*>(BXM_CALLOC(1, sizeof(ntSecurityRec)));
      if (!rec) return RC_NO_MEMORY;
      at = kBlockHead;
      for (int i = 0; i < SEC_PARTS; ++i) {
        rec->len[i] = lens[i];
        if (lens[i]) {
          rec->sd[i] = static_cast<uint8_t*>(BXM_ALLOC(lens[i]));
          if (!rec->sd[i]) {
            freeRec(rec);
            return RC_NO_MEMORY;
          }
          std::memcpy(rec->sd[i], buf + at, lens[i]);
        }
        at += lens[i];
      }
      ntSecurityRec* old = hl->pendingSecurity;
      if (h->rec != old) freeRec(h->rec);
      freeRec(old);
      h->rec = hl->pendingSecurity = rec;
      TRACE(TR_FILEOPS, "NtSecurityWrite(): Extracted a %d byte security SDB,write deferred until HLClose()\n",
            (int)at);
    }
  } else if (hl->isNT) {
    TRACE(TR_FILEOPS,
          "NtSecurityWrite(): Destination Drive '%c:' is not an NTFS Drive, security information will not be "
          "written\n",
          hl->spec && hl->spec->driveLetter ? hl->spec->driveLetter : '?');
  } else {
    TRACE(TR_FILEOPS,
          "NtSecurityWrite(): Win32 Security APIs are only supported on Windows NT. Can't restore NTFS Security "
          "information.\n");
  }
  if (written) *written = len;
  return 0;
}

int NtSecurityClose(void* mech) {
  if (!mech) return 0;
  ntSecHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  TRACE(TR_FILEOPS, "NtSecurityClose(): Closing seqNum: %ld.%ld\n", (long)h->hl->seqNum, (long)h->id);
  if (h->rec && h->rec == h->hl->pendingSecurity)
    TRACE(TR_FILEOPS, "NtSecurityClose(): Security Information Write Pending.\n");
  else
    freeRec(h->rec);
  h->magic = FIO_MAGIC_CLOSED;
  BXM_FREE(h);
  return 0;
}
