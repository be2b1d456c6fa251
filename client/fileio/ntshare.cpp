// Share definitions of a network file space's root: the value that the
// share's server keeps under LanmanServer\Shares, measured for the
// attribute record, carried in block 26 and written back when the root is
// restored onto the same server and share.  Registry failures never fail a
// backup or a restore: they are logged and the share is left alone.
#include <strings.h>
#include <atomic>
#include <string>
#include "bxmem.h"
#include "fmt.h"
#include "mechs.h"
#include "mechutil.h"
#include "nlsstr.h"
#include "regutil.h"
#include "trace.h"

namespace {

using namespace mech;

// Looks up one share's registry value by name and moves it between the registry and a flat block
// through an open, read or write, close handle. On backup, getFileShareInfo first measures the
// value as lengths and a checksum; NtShareOpen sizes the block from those attributes, and
// NtShareRead queries the registry again and packs the result. On restore, NtShareWrite unpacks
// the block into the handle's record and hands it to setFileShareInfo if server and share match.
// NtShareOpen must come first, and NtShareClose releases the handle with its record.
constexpr const char* kSharesKey = "SYSTEM\\CurrentControlSet\\Services\\LanmanServer\\Shares";
constexpr DWORD kNameBuffer = 256;   // 255 characters and the terminator
// Definitions above this size make RegEnumValueA return ERROR_MORE_DATA and are left out of the
// backup.
constexpr DWORD kDataBuffer = 1024;
// Bytes ahead of the three variable parts: two 16-bit fields at 0 and 2, then 32-bit server, share
// and data lengths at 4, 8 and 12 and the value type at 16, so 2*2 + 4*4 = 20.
constexpr uint32_t kBlockHead = 20;

std::atomic<int32_t> gSeq{0};

// State of one open share stream, passed to callers as an opaque pointer and checked by its magic
// on the way back in.
struct ntShareHandle {
  uint32_t magic;
  int32_t id;
  // Set by the first read; later reads then return 0 bytes, which is how the end of the stream is
  // signalled.
  int32_t delivered;
  // Owned by the handle: allocated in NtShareOpen, freed in NtShareClose.
  ntShareRec* rec;
  // Borrowed, not freed here. Its mode, spec and seqNum are read on later calls, so it has to
  // outlive this handle.
  hlHandle* hl;
};

ntShareHandle* handleOf(void* mech) {
  auto* h = static_cast<ntShareHandle*>(mech);
  return h && h->magic == MECH_MAGIC_SHARE ? h : nullptr;
}

// Frees the three buffers but not the record itself. Resetting the fields to null and zero lets
// the same record be cleared again or refilled.
void clearRec(ntShareRec* r) {
  if (r->server) BXM_FREE(r->server);
  if (r->share) BXM_FREE(r->share);
  if (r->data) BXM_FREE(r->data);
  *r = ntShareRec{};
}

std::string lower(std::string s) {
  if (!s.empty()) nlGetStrTable()->strLwr(s.data());
  return s;
}

// The machine whose registry holds the share: none (this computer) when
// the file space's server is this computer.
const char* machineOf(const fileSpec* spec) {
  const char* server = spec->serverName ? spec->serverName : "";
  char me[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = sizeof me;
  // An empty server name counts as local. If GetComputerNameA fails, the name is treated as remote
  // and returned, so the registry is then reached by that name.
  if (!*server || (GetComputerNameA(me, &n) && strcasecmp(server, me) == 0)) return nullptr;
  return server;
}

// Copies by length, so zero bytes inside binary data survive. The extra terminator also means that
// n = 0 still yields a buffer, so a null result signals failed memory and not empty data.
char* copyText(const char* p, size_t n) {
  auto* c = static_cast<char*>(BXM_ALLOC(n + 1));
  if (!c) return nullptr;
  std::memcpy(c, p, n);
  c[n] = '\0';
  return c;
}

// Equal, non-empty names without regard to case; `block` holds `n` bytes.
bool sameName(const char* mine, const char* block, uint32_t n) {
  // The length test comes first, so mine[i] is in range for each i below n: "data" against a
  // 5-byte "data1" fails here.
  if (!mine || n == 0 || std::strlen(mine) != n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    char a = mine[i], b = block[i];
    if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = (char)(b - 'A' + 'a');
    if (a != b || b == '\0') return false;
  }
  return true;
}

}  // namespace

// Returns 0 on every path, so callers judge by the output: lengths and checksum stay 0, or
// rec->share stays null in a cleared record, when nothing was found. With summary set, rec is
// ignored; without it, lengths and checksum remain 0.
int getFileShareInfo(fileSpec* spec, uint32_t lengths[3], uint32_t* checksum, ntShareRec* rec, int summary) {
  if (lengths) lengths[0] = lengths[1] = lengths[2] = 0;
  if (checksum) *checksum = 0;
  if (!spec) return 0;
  TRACE(TR_FILEOPS, "getFileShareInfo(%s): Entry.\n", pathOf(spec));
  // Comes before serverName and volume are used to choose the machine and the share.
  fmReparseUNC(spec);
  const char* machine = machineOf(spec);
  const char* shown = spec->serverName ? spec->serverName : "";
  HKEY root = nullptr, key = nullptr;
  LONG r = 0;
  if (!connectRegistry(machine, HKEY_LOCAL_MACHINE, &root, &r)) {
    TRACE_LOG_ERROR(TR_FILEOPS,
                    "getFileShareInfo(): connectRegistry() for machine %s failed, rc=%d. Registry will not be backed "
                    "up. Error is ignored.\n",
                    shown, (int)r);
    return 0;
  }
  if (!RegOpenPathEx(root, kSharesKey, &key, &r)) {
    TRACE_LOG_ERROR(TR_FILEOPS,
                    "getFileShareInfo(): RegOpenPathEx() for share %s failed, rc=%d. Registry will not be backed up. "
                    "Error is ignored.\n",
                    spec->volume, (int)r);
    RegCloseKey(root);
    return 0;
  }
  const std::string want = lower(spec->volume ? spec->volume : "");
  char name[kNameBuffer];
  uint8_t data[kDataBuffer];
  DWORD type = 0, nameLen = 0, dataLen = 0;
  bool found = false;
  // Values too long are stepped over; the key's value count ends the walk.
  const DWORD values = regValueCount(key);
  for (DWORD i = 0; !found && i < values; ++i) {
    // Both lengths are in-out parameters that the previous call overwrote with actual sizes, so
    // they must be reset to the full capacity each time round.
    nameLen = kNameBuffer;
    dataLen = kDataBuffer;
    LONG e = RegEnumValueA(key, i, name, &nameLen, nullptr, &type, data, &dataLen);
    // A value too large for the buffer is not this client's to carry, but
    // the shares after it still are.
    if (e == ERROR_MORE_DATA) continue;
    if (e != ERROR_SUCCESS) break;
    std::string lowered = lower(std::string(name, nameLen));
    // An empty volume must match nothing, as a key's default value has an empty name.
    if (!want.empty() && lowered == want) {
      found = true;
      // The block carries the lowercased name. Registry value names ignore case, so a restore
      // still hits the existing value.
      std::memcpy(name, lowered.data(), nameLen);
    }
  }
  if (found && summary) {
    if (lengths) {
      lengths[0] = (uint32_t)std::strlen(shown);
      lengths[1] = nameLen;
      lengths[2] = dataLen;
    }
    uint32_t crc = 0;
    // The checksum covers the definition's bytes alone, not the names or the value type.
    crc32Calc(data, dataLen, &crc);
    if (checksum) *checksum = crc;
  } else if (found && rec) {
    clearRec(rec);
    rec->server = copyText(shown, std::strlen(shown));
    rec->share = copyText(name, nameLen);
    rec->data = reinterpret_cast<uint8_t*>(copyText(reinterpret_cast<const char*>(data), dataLen));
    // Empty data still has a one-byte buffer, so a null here means an allocation failed. The
    // record is then emptied whole, and the caller sees it as no share found.
    if (!rec->server || !rec->share || !rec->data) {
      TRACE(TR_FILEOPS, "getFileShareInfo(): no memory for the share of %s, rc=%d.\n", pathOf(spec), RC_NO_MEMORY);
      clearRec(rec);
    } else {
      rec->serverLen = (uint32_t)std::strlen(shown);
      rec->shareLen = nameLen;
      rec->dataLen = dataLen;
      rec->valueType = type;
    }
  }
  RegCloseKey(key);
  RegCloseKey(root);
  return 0;
}

// Expects the caller to have matched the share and reparsed the spec already, as NtShareWrite
// does. The target machine comes from the spec, the value name from the record; failures are
// logged and 0 is returned.
int setFileShareInfo(fileSpec* spec, const ntShareRec* rec) {
  if (!spec || !rec || !rec->share) return 0;
  TRACE(TR_FILEOPS, "setFileShareInfo(\\\\%s\\%s): Entry.\n", rec->server ? rec->server : "", rec->share);
  const char* machine = machineOf(spec);
  HKEY root = nullptr, key = nullptr;
  LONG r = 0;
  if (!connectRegistry(machine, HKEY_LOCAL_MACHINE, &root, &r)) {
    TRACE_LOG_ERROR(TR_FILEOPS,
                    "setFileShareInfo(): connectRegistry() for machine %s failed, rc=%d. Registry will not be "
                    "restored. Error is ignored.\n",
                    spec->serverName, (int)r);
    return 0;
  }
  if (!RegOpenPathEx(root, kSharesKey, &key, &r)) {
    TRACE_LOG_ERROR(TR_FILEOPS,
                    "setFileShareInfo(): RegOpenPathEx() for share %s failed, rc=%d. Registry will not be restored. "
                    "Error is ignored.\n",
                    rec->share, (int)r);
    RegCloseKey(root);
    return 0;
  }
  // The definition goes back byte for byte with its own type.
  r = RegSetValueExA(key, rec->share, 0, rec->valueType, rec->data, rec->dataLen);
  if (r != ERROR_SUCCESS)
    TRACE_LOG_ERROR(TR_FILEOPS,
                    "setFileShareInfo(): RegSetValueEx() for share %s failed, rc=%d. Registry will not be restored. "
                    "Error is ignored.\n",
                    rec->share, (int)r);
  RegCloseKey(key);
  RegCloseKey(root);
  return 0;
}

// Success does not imply a handle: with nothing to carry it returns 0 and leaves *mech null, which
// NtShareClose accepts but NtShareRead and NtShareWrite reject.
int NtShareOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, uint64_t* size, void** mech, hlHandle* hl) {
  if (mech) *mech = nullptr;
  Names n(spec);
  TRACE(TR_FILEOPS, "NtShareOpen(%s%s%s): Entry.\n", n.fs, n.hl, n.ll);
  const bool reading = isReadMode(mode);
  if (reading && size) *size = 0;
  if (reading && !attr) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NtShareOpen(): NULL attrib pointer\n");
    return RC_FIO_INVALID_PARM;
  }
  // A zero checksum in the attributes stands for no share definition, so no stream is opened in
  // either direction.
  if (!attr || !hl || depGet32(attr, DEP_SHARE_CRC) == 0) return 0;
  auto* rec = static_cast<ntShareRec*>(BXM_CALLOC(1, sizeof(ntShareRec)));
  if (!rec) return RC_NO_MEMORY;
  if (reading) {
    rec->serverLen = depGet32(attr, DEP_SHARE_SERVER_LEN);
    rec->shareLen = depGet32(attr, DEP_SHARE_NAME_LEN);
    rec->dataLen = depGet32(attr, DEP_SHARE_DATA_LEN);
    // Widened to 64 bits before adding so that the sum cannot wrap. Lengths of 6, 4 and 90 give 6
    // + 4 + 90 + 20 = 120.
    uint64_t total = (uint64_t)rec->serverLen + rec->shareLen + rec->dataLen + kBlockHead;
    if (size) *size = total;
    TRACE(TR_FILEOPS, "NTShareOpen(): Size of File Share SDB is %s\n", std::to_string(total).c_str());
  }
  auto* h = static_cast<ntShareHandle*>(BXM_CALLOC(1, sizeof(ntShareHandle)));
  if (!h) {
    BXM_FREE(rec);
    return RC_NO_MEMORY;
  }
  h->magic = MECH_MAGIC_SHARE;
  h->id = ++gSeq;
  h->rec = rec;
  h->hl = hl;
  TRACE(TR_FILEOPS, "NtShareOpen(): Opening '%s%s%s' to %s Share Data, seqNum: %ld.%ld\n", n.fs, n.hl, n.ll,
        reading ? "read" : "write", (long)hl->seqNum, (long)h->id);
  *mech = h;
  return 0;
}

// Delivers the whole block in a single call; there is no partial read to resume.
int NtShareRead(void* mech, uint8_t* buf, uint32_t len, uint32_t* got) {
  if (got) *got = 0;
  ntShareHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (!isReadMode(h->hl->mode)) return RC_FIO_ACCESS_DENIED;
  if (h->delivered) return 0;
  TRACE(TR_FILEOPS, "NtShareRead(): Reading up to %hu bytes of NT Share data from seqNum: %ld.%ld\n",
        (unsigned short)len, (long)h->hl->seqNum, (long)h->id);
  // The block takes the lengths of this read, which may differ from the
  // attribute scan's when the share changed since.
  ntShareRec* r = h->rec;
  clearRec(r);
  getFileShareInfo(h->hl->spec, nullptr, nullptr, r, 0);
  // Set before the outcome is known, so a share that has vanished or a buffer that is too small
  // also ends the stream.
  h->delivered = 1;
  if (!r->share) return 0;
  uint64_t total = (uint64_t)kBlockHead + r->serverLen + r->shareLen + r->dataLen;
  // Checked before the first byte is stored, as the copies below have no bounds test of their own.
  if (total > len) return RC_FIO_BAD_DATA;
  put16(buf, 1);
  put16(buf + 2, 1);
  put32(buf + 4, r->serverLen);
  put32(buf + 8, r->shareLen);
  put32(buf + 12, r->dataLen);
  put32(buf + 16, r->valueType);
  uint32_t at = kBlockHead;
  std::memcpy(buf + at, r->server, r->serverLen);
  at += r->serverLen;
  std::memcpy(buf + at, r->share, r->shareLen);
  at += r->shareLen;
  std::memcpy(buf + at, r->data, r->dataLen);
  at += r->dataLen;
  if (got) *got = at;
  TRACE(TR_FILEOPS, "NtShareRead(): Created a %d byte Share SDB\n", (int)at);
  return 0;
}

// Needs the complete block in one call, since nothing is gathered across calls. The two leading
// 16-bit fields are not examined.
int NtShareWrite(void* mech, const uint8_t* buf, uint32_t len, uint32_t* written) {
  if (written) *written = 0;
  ntShareHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  if (isReadMode(h->hl->mode)) return RC_FIO_ACCESS_DENIED;
  fileSpec* spec = h->hl->spec;
  // Must precede the subtraction below: with len = 10, len - 20 would wrap to a huge unsigned
  // value and let the length test pass.
  if (len < kBlockHead) return RC_FIO_BAD_DATA;
  const uint32_t nServer = get32(buf + 4), nShare = get32(buf + 8), nData = get32(buf + 12);
  // The 64-bit sum matters: 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and look like a fit. Bytes
  // beyond the announced parts are tolerated.
  if ((uint64_t)nServer + nShare + nData > len - kBlockHead) {
    TRACE_LOG_ERROR(TR_FILEOPS, "NtShareWrite(): Share SDB of '%s' announces more than its %u bytes.\n",
                    pathOf(spec), len);
    return RC_FIO_BAD_DATA;
  }
  ntShareRec* r = h->rec;
  clearRec(r);
  const char* p = reinterpret_cast<const char*>(buf + kBlockHead);
  r->server = copyText(p, nServer);
  r->share = copyText(p + nServer, nShare);
  r->data = reinterpret_cast<uint8_t*>(copyText(p + nServer + nShare, nData));
  if (!r->server || !r->share || !r->data) {
    clearRec(r);
    return RC_NO_MEMORY;
  }
  r->serverLen = nServer;
  r->shareLen = nShare;
  r->dataLen = nData;
  r->valueType = get32(buf + 16);
  TRACE(TR_FILEOPS, "NtShareWrite(): Extracted a %d byte from share SDB\n", (int)len);
  fmReparseUNC(spec);
  // Only the very share the block came from: the same server and the same
  // share name, neither empty (a mere prefix would rewrite another share).
  if (spec && sameName(spec->serverName, r->server, nServer) && sameName(spec->volume, r->share, nShare)) {
    TRACE(TR_FILEOPS, "HLClose(): Updating registry share information ...\n");
    setFileShareInfo(spec, r);
    TRACE(TR_FILEOPS, "NTShareWrite(): Registry share information updated.\n");
  }
  // The block counts as consumed even when it belongs to another share or the registry update
  // failed, so the restore carries on.
  if (written) *written = len;
  return 0;
}

// A null handle is a normal case, since NtShareOpen can succeed without creating one.
int NtShareClose(void* mech) {
  if (!mech) return 0;
  ntShareHandle* h = handleOf(mech);
  if (!h) return RC_FIO_INVALID_HANDLE;
  TRACE(TR_FILEOPS, "NtShareClose(): Closing seqNum: %ld.%ld\n", (long)h->hl->seqNum, (long)h->id);
  if (h->rec) {
    // The buffers go first, because freeing the record loses the pointers to them.
    clearRec(h->rec);
    BXM_FREE(h->rec);
  }
  h->magic = FIO_MAGIC_CLOSED;
  BXM_FREE(h);
  return 0;
}
