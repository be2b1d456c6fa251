// Byte-level differencing and the delta file format.
//
// Delta file: 0xC5 0x01, then records; a record starts with a byte b:
//   0x00         the end;
//   0x01..0x7F   a literal: the next b bytes;
//   0x80..0xFF   a copy from the base, the low five bits of b the low five
//                bits of the length, bits 5 and 6 the form:
//     0x80  offset BE16, length 0..31                              (3 bytes)
//     0xA0  offset BE16, length bits 5-12                          (4 bytes)
//     0xC0  offset BE24, length bits 5-12                          (5 bytes)
//     0xE0  offset BE32, length bits 21-28, 13-20, 5-12            (8 bytes)
// The smallest form that fits is written.
#include <cstring>
#include "bxmem.h"
#include "dcobj.h"
#include "dcpriv.h"
#include "fileprim.h"
#include "nlcat.h"
#include "trace.h"

namespace {

// Five length bits sit in the record's first byte and 24 in its last three, so the largest length
// is 536,870,911.
constexpr uint64_t kMaxCopyLength = (1u << 29) - 1;  // 29 length bits in the widest form
constexpr uint64_t kFourGiB = 1ull << 32;

// Writes the buffer out only when it is full, so a record may be split over two writes. The return
// value is the lasting out->error, not the result of this call alone.
int put(dcOut* out, const unsigned char* bytes, size_t n) {
  while (n > 0) {
    if (out->used == DC_OUT_BUFFER && dcOutFlush(out) != 0) return out->error;
    size_t room = DC_OUT_BUFFER - out->used;
    size_t take = n < room ? n : room;
    std::memcpy(out->buf + out->used, bytes, take);
    out->used += (uint32_t)take;
    bytes += take;
    n -= take;
  }
  return out->error;
}

}  // namespace

// The first error sticks: later calls return it without writing again. used goes back to 0 even
// after a short write, so those bytes are dropped and the output cannot be continued.
int dcOutFlush(dcOut* out) {
  if (!out) return CC_RC_BAD_ARG;
  if (out->error) return out->error;
  if (out->used == 0) return 0;
  DWORD err = 0;
  DWORD n = psFileWrite(out->h, out->buf, out->used, &err);
  if (n != out->used) out->error = CC_RC_WRITE;
  out->used = 0;
  return out->error;
}

int dcMapWhole(const char* path, dcMapping* m) {
  *m = dcMapping{};
  uint64_t size = 0;
  if (psFileSize(path, &size) != 0) return CC_RC_MAP;
  if (size >= kFourGiB) return CC_RC_TOO_LARGE;
  // Gives callers a non-null pointer to go with size 0. view stays null, so dcUnmap has nothing to
  // release.
  if (size == 0) {
    static const unsigned char kEmpty = 0;
    m->data = &kEmpty;
    return 0;
  }
  void* view = psFileMap(path, &size);
  if (!view) return CC_RC_MAP;
  if (size >= kFourGiB) {
    psFileUnmap(view);
    return CC_RC_TOO_LARGE;
  }
  m->data = static_cast<const unsigned char*>(view);
  m->size = size;
  m->view = view;
  return 0;
}

void dcUnmap(dcMapping* m) {
  if (m->view) psFileUnmap(m->view);
  *m = dcMapping{};
}

HANDLE dcCreateDelta(const char* deltaPath, int* rc, const char* who) {
  DWORD err = 0;
  // CREATE_NEW makes the existence test and the creation one step, so an existing file is reported
  // instead of overwritten.
  HANDLE h = psFileOpen(deltaPath, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS, &err);
  if (h != INVALID_HANDLE_VALUE) {
    // Its literals are the file's own bytes.
    ccMakeOwnerOnly(deltaPath);
    *rc = 0;
    return h;
  }
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
    TRACE(TR_DELTA, "dcHPCPDiff: ERROR - delta file %s already exists!\n", deltaPath);
    nlPrintMsg(1341, deltaPath);
    *rc = CC_RC_DELTA_EXISTS;
  } else {
    TRACE(TR_DELTA, "%s: cannot create delta file %s, error %d\n", who, deltaPath, (int)err);
    *rc = CC_RC_OPEN;
  }
  return INVALID_HANDLE_VALUE;
}

// start is a position in version. Each round writes a count byte and that many bytes: 300 bytes go
// out as 127, 127 and 46, and 128 as 127 and 1.
int dcEmitLiteral(dcObject* dc, uint64_t start, uint64_t length, const unsigned char* version, dcOut* out) {
  if (!dc || !out || (length && !version)) return CC_RC_BAD_ARG;
  // A literal of length 0 would read as the end record.
  while (length > 0) {
    const unsigned char n = length >= 128 ? 127 : (unsigned char)length;
    if (int rc = put(out, &n, 1)) return rc;
    if (int rc = put(out, version + start, n)) return rc;
    start += n;
    length -= n;
  }
  return 0;
}

int dcEmitCopy(dcObject* dc, uint64_t offset, uint64_t length, dcOut* out) {
  if (!dc || !out) return CC_RC_BAD_ARG;
  while (length > 0) {
    // Tested in each round because offset grows with the pieces: a later piece may start past what
    // four offset bytes can hold, after earlier ones are already buffered.
    if (offset >= kFourGiB) return CC_RC_WRITE;
    // A copy longer than the widest form goes as several.
    const uint64_t len = length > kMaxCopyLength ? kMaxCopyLength : length;
    unsigned char r[8];
    size_t n;
    const unsigned char low = (unsigned char)(len & 31);
    if (offset <= 0xFFFF && len <= 31) {
      r[0] = 0x80 | low;
      r[1] = (unsigned char)(offset >> 8);
      r[2] = (unsigned char)offset;
      n = 3;
    } else if (offset <= 0xFFFF && len <= 8191) {
      r[0] = 0xA0 | low;
      r[1] = (unsigned char)(offset >> 8);
      r[2] = (unsigned char)offset;
      // Drops the five bits already in the first byte. Offset 340 and length 100 give low = 4 and
      // 100 >> 5 = 3, so the record is A4 01 54 03.
      r[3] = (unsigned char)(len >> 5);
      n = 4;
    } else if (offset <= 0xFFFFFF && len <= 8191) {
      r[0] = 0xC0 | low;
      r[1] = (unsigned char)(offset >> 16);
      r[2] = (unsigned char)(offset >> 8);
      r[3] = (unsigned char)offset;
      r[4] = (unsigned char)(len >> 5);
      n = 5;
    } else {
      r[0] = 0xE0 | low;
      r[1] = (unsigned char)(offset >> 24);
      r[2] = (unsigned char)(offset >> 16);
      r[3] = (unsigned char)(offset >> 8);
      r[4] = (unsigned char)offset;
      // Three bytes take the upper 24 length bits, highest first: 65,536 has only bit 16 set,
      // which lands in the middle byte as 65,536 >> 13 = 8.
      r[5] = (unsigned char)(len >> 21);
      r[6] = (unsigned char)(len >> 13);
      r[7] = (unsigned char)(len >> 5);
      n = 8;
    }
    if (int rc = put(out, r, n)) return rc;
    offset += len;
    length -= len;
  }
  return 0;
}

int dcEmitEnd(dcObject* dc, dcOut* out) {
  if (!dc || !out) return CC_RC_BAD_ARG;
  const unsigned char end = 0;
  if (int rc = put(out, &end, 1)) return rc;
  // The emitters leave their records in the buffer, so without this flush the tail of the delta
  // would not reach the file.
  return dcOutFlush(out);
}

int fixupInit(dcObject* dc, dcFixup** hold) {
  if (!dc || !hold) return CC_RC_BAD_ARG;
  *hold = static_cast<dcFixup*>(BXM_CALLOC(1, sizeof(dcFixup)));
  if (!*hold) return 102;
  (*hold)->held.type = DC_HOLD_EMPTY;
  return 0;
}

int fixupFree(dcObject* dc, dcFixup* hold) {
  if (!dc) return CC_RC_BAD_ARG;
  DC_FREE(hold);
  return 0;
}

int fixupEmit(dcObject* dc, dcFixupRec* r, const unsigned char* version, dcOut* out) {
  if (!dc || !r) return CC_RC_BAD_ARG;
  int rc = 0;
  if (r->type == DC_HOLD_LITERAL)
    rc = dcEmitLiteral(dc, r->offset, r->length, version, out);
  else if (r->type == DC_HOLD_COPY)
    rc = dcEmitCopy(dc, r->offset, r->length, out);
  r->type = DC_HOLD_EMPTY;
  return rc;
}

int fixupFlush(dcObject* dc, const unsigned char* version, dcOut* out, dcFixup* hold) {
  if (!dc || !hold) return CC_RC_BAD_ARG;
  if (hold->held.type == DC_HOLD_EMPTY) return 0;
  return fixupEmit(dc, &hold->held, version, out);
}

// Holds back the newest copy so that the next one may absorb it. The caller must flush first if a
// literal lies between the two, since only pieces adjacent in the version may be joined.
int fixupQueueCopy(dcObject* dc, int type, uint64_t baseOffset, uint64_t length, uint64_t versionPos,
                   const unsigned char* version, const unsigned char* base, dcOut* out, dcFixup* hold) {
  if (!dc || !hold || !base || type != DC_HOLD_COPY) return CC_RC_BAD_ARG;
  dcFixupRec& h = hold->held;
  // A held copy of offset 0, length 40 and a new one of offset 380, length 60 become offset 340,
  // length 100 when base bytes 0..39 equal 340..379. The length test comes first to keep the
  // subtraction from going below the start of the base.
  if (h.type == DC_HOLD_COPY && h.length <= baseOffset &&
      std::memcmp(base + h.offset, base + baseOffset - h.length, h.length) == 0) {
    // The held copy's bytes lie just before the new source: one copy.
    baseOffset -= h.length;
    versionPos -= h.length;
    length += h.length;
    h.type = DC_HOLD_EMPTY;
  } else if (h.type == DC_HOLD_LITERAL && version) {
    uint64_t k = 0;
    while (k < h.length && k < baseOffset && version[h.offset + h.length - 1 - k] == base[baseOffset - 1 - k]) ++k;
    baseOffset -= k;
    versionPos -= k;
    length += k;
    h.length -= k;
    if (h.length == 0) h.type = DC_HOLD_EMPTY;
  }
  if (h.type != DC_HOLD_EMPTY)
    if (int rc = fixupEmit(dc, &h, version, out)) return rc;
  h.type = DC_HOLD_COPY;
  h.offset = baseOffset;
  h.length = length;
  h.versionPos = versionPos;
  return 0;
}

// Indexes the base by window hash, then walks the version: a match of at least one window becomes
// a copy, and bytes between matches become literals. Steps run only while rc is 0, so failures
// fall through to the one cleanup at the end.
int dcHPCPDiff(dcObject* dc, const char* basePath, const char* versionPath, const char* deltaPath) {
  if (!dc || !dc->priv || !basePath || !versionPath || !deltaPath) return CC_RC_BAD_ARG;
  dcFixup* hold = nullptr;
  dcMapping base, version;
  int32_t* index = nullptr;
  dcOut* out = nullptr;
  HANDLE h = INVALID_HANDLE_VALUE;
  bool created = false;
  int rc = fixupInit(dc, &hold);
  int32_t W = 0, M = 0;
  if (rc == 0) {
    dc->ccGetAttr(dc, CC_ATTR_WINDOW, &W);
    dc->ccGetAttr(dc, CC_ATTR_MODULUS, &M);
    // M sizes the index and divides the hashes, and W is the least match length, so neither may be
    // zero or negative.
    if (W <= 0 || M <= 0) rc = CC_RC_BAD_ARG;
  }
  if (rc == 0) rc = dcMapWhole(basePath, &base);
  if (rc == 0) rc = dcMapWhole(versionPath, &version);
  if (rc == 0) {
    h = dcCreateDelta(deltaPath, &rc, "dcHPCPDiff");
    created = rc == 0;
  }
  if (rc == 0) {
    out = static_cast<dcOut*>(BXM_ALLOC(sizeof(dcOut)));
    index = static_cast<int32_t*>(BXM_ALLOC((size_t)M * sizeof(int32_t)));
    if (!out || !index) rc = 102;
  }
  if (rc == 0) {
    out->h = h;
    out->error = 0;
    out->used = 0;
    const unsigned char magic[2] = {0xC5, 0x01};
    rc = put(out, magic, 2);
  }
  if (rc == 0) {
    const uint32_t m = (uint32_t)M, w = (uint32_t)W;
    std::memset(index, 0xFF, (size_t)M * sizeof(int32_t));
    uint32_t pw = 1;
    // 256 to the power w, modulo m: the weight a byte has when it leaves the window, needed to
    // subtract it as the hash rolls on.
    for (uint32_t i = 0; i < w; ++i) pw = (uint32_t)((uint64_t)pw * 256 % m);
    auto hashAt = [&](const unsigned char* p) {
      uint32_t hv = 0;
      for (uint32_t i = 0; i < w; ++i) hv = (uint32_t)(((uint64_t)hv * 256 + p[i]) % m);
      return hv;
    };
    const unsigned char* b = base.data;
    const unsigned char* v = version.data;
    const uint64_t bs = base.size, vs = version.size;
    if (bs > w) {
      uint32_t hv = hashAt(b);
      for (uint64_t i = 0; i < bs - w; ++i) {
        // The first position with a hash keeps the slot, so later windows with that hash are not
        // found. That may cost a longer delta but not a wrong one.
        if (index[hv] == -1) index[hv] = (int32_t)i;
        hv = (256u * hv + b[i + w] - pw * b[i]) % m;
      }
    }
    uint64_t lastEnd = 0;
    if (vs > w) {
      uint32_t hv = 0;
      uint64_t prev = UINT64_MAX;
      for (uint64_t p = 0; p < vs - w && rc == 0;) {
        // Rolling works only from the position just before; after a match p has jumped and the
        // hash is computed afresh. The UINT64_MAX test matters at p = 0, where prev + 1 would wrap
        // to 0 and v[p - 1] would lie before the data.
        if (prev != UINT64_MAX && p == prev + 1)
          hv = (256u * hv + v[p + w - 1] - pw * v[p - 1]) % m;
        else
          hv = hashAt(v + p);
        prev = p;
        const int32_t c = index[hv];
        if (c < 0) {
          ++p;
          continue;
        }
        uint64_t len = 0;
        while (p + len < vs && (uint64_t)c + len < bs && v[p + len] == b[c + len]) ++len;
        // Equal hashes do not mean equal windows, so fewer than w matching bytes is a collision
        // and the search moves on by one byte.
        if (len < w) {
          ++p;
          continue;
        }
        if (p > lastEnd) {
          // The held copy covers version bytes before this gap and must be written ahead of the
          // literal.
          rc = fixupFlush(dc, v, out, hold);
          if (rc == 0) rc = dcEmitLiteral(dc, lastEnd, p - lastEnd, v, out);
        }
        if (rc == 0) rc = fixupQueueCopy(dc, DC_HOLD_COPY, (uint64_t)c, len, p, v, b, out, hold);
        p += len;
        lastEnd = p;
      }
    }
    if (rc == 0) rc = fixupFlush(dc, v, out, hold);
    if (rc == 0 && vs > lastEnd) rc = dcEmitLiteral(dc, lastEnd, vs - lastEnd, v, out);
    if (rc == 0) rc = dcEmitEnd(dc, out);
  }
  if (h != INVALID_HANDLE_VALUE) psFileClose(h);
  // Only a file made by this call is removed, not one that was already there; the handle is closed
  // first.
  if (rc != 0 && created) psFileRemove(deltaPath, nullptr);
  TRACE(TR_DELTA, "dcHPCPDiff: Exiting with rc = %d\n", rc);
  DC_FREE(index);
  DC_FREE(out);
  fixupFree(dc, hold);
  dcUnmap(&base);
  dcUnmap(&version);
  return rc;
}
