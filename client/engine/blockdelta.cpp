// Block-level delta and the 256-bit block checksum.  A file above the byte
// method's boundary is kept in the cache as its block checksums (u32 block
// size, then 32 bytes per block); a new version is compared block by block
// with the checksum at the same position, equal blocks becoming copies,
// others literals, in the delta format of the byte method.
#include <cstring>
#include <new>
#include "dcobj.h"
#include "dcpriv.h"
#include "fileprim.h"
#include "trace.h"

namespace {

// Views are this long at most, except that a larger block gets a view of its own size.
constexpr uint32_t kViewMax = 65536;

inline uint32_t le32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Eight words of running state, with additions wrapping at 32 bits. The stored checksums depend on
// these exact shifts and their order: after a change, old checksum files would no longer match and
// unchanged blocks would go out as literals.
struct Mix {
  uint32_t a, b, c, d, e, f, g, h;
  inline void once() {
    a ^= b << 11; d += a; b += c;
    b ^= c >> 2;  e += b; c += d;
    c ^= d << 8;  f += c; d += e;
    d ^= e >> 16; g += d; e += f;
    e ^= f << 10; h += e; f += g;
    f ^= g >> 4;  a += f; g += h;
    g ^= h << 8;  b += g; h += a;
    h ^= a >> 9;  c += h; a += b;
  }
  // lastShift is 0 for full 32-byte groups and 8 for the tail, which leaves the low byte of the
  // last word free for the length.
  inline void add(const unsigned char* p, uint32_t lastShift) {
    a += le32(p);
    b += le32(p + 4);
    c += le32(p + 8);
    d += le32(p + 12);
    e += le32(p + 16);
    f += le32(p + 20);
    g += le32(p + 24);
    h += le32(p + 28) << lastShift;
  }
  inline void four() {
    once();
    once();
    once();
    once();
  }
};

void putLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

// Checksums read from the checksum file in bulk; 0 bytes left means no more.
struct ChecksumReader {
  HANDLE h;
  // Room for 2048 checksums.
  unsigned char buf[32 * 2048];
  uint32_t have = 0, at = 0;
  bool ended = false;
  // 1 with a checksum, 0 when none is left, -1023 for a short one.
  int next(ccChecksum* out) {
    if (ended) return 0;
    if (have - at < 32) {
      // An unread remainder moves to the front, so a checksum split across two reads is put
      // together again. With 2100 checksums in the file the first fill holds 2048 and the second
      // 52.
      const uint32_t rest = have - at;
      std::memmove(buf, buf + at, rest);
      have = rest;
      at = 0;
      while (have < sizeof buf) {
        DWORD err = 0;
        DWORD n = psFileRead(h, buf + have, (DWORD)(sizeof buf - have), &err);
        if (n == 0) break;
        have += n;
      }
      if (have == 0) {
        ended = true;
        return 0;
      }
      if (have < 32) {
        TRACE(TR_DELTA, "dcBlock2Delta: read bad block from base file; size = %d\n", (int)have);
        return CC_RC_READ;
      }
    }
    for (int i = 0; i < 8; ++i) out->w[i] = le32(buf + at + 4 * i);
    at += 32;
    return 1;
  }
};

}  // namespace

// Hashes full 32-byte groups, then a zero-padded tail with the length. For n = 70 that is two
// groups and a tail of 6 bytes and 26 zeros. A null state starts all eight words at CC_HASH_START.
void ccHash256(const unsigned char* data, uint64_t n, const uint32_t* state, ccChecksum* out) {
  Mix m;
  if (state) {
    m = Mix{state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7]};
  } else {
    m = Mix{CC_HASH_START, CC_HASH_START, CC_HASH_START, CC_HASH_START,
            CC_HASH_START, CC_HASH_START, CC_HASH_START, CC_HASH_START};
  }
  uint64_t left = n;
  const unsigned char* p = data;
  while (left >= 32) {
    m.add(p, 0);
    m.four();
    p += 32;
    left -= 32;
  }
  unsigned char tail[32] = {};
  if (left) std::memcpy(tail, p, (size_t)left);
  // The tail is added even when nothing is left over, so the length is mixed in for every input.
  // At most 31 bytes remain, so the last tail byte is zero and the shift by 8 loses no data.
  m.add(tail, 8);
  m.h += (uint32_t)n;
  m.four();
  const uint32_t w[8] = {m.a, m.b, m.c, m.d, m.e, m.f, m.g, m.h};
  std::memcpy(out->w, w, sizeof w);
}

int ccHashFile(dcObject* dc, const char* path, ccChecksum* out) {
  if (!dc || !path || !out) return CC_RC_BAD_ARG;
  dcMapping m;
  int rc = dcMapWhole(path, &m);
  if (rc != 0) return CC_RC_MAP;
  ccHash256(m.data, (uint32_t)m.size, nullptr, out);
  dcUnmap(&m);
  return 0;
}

// A null checksum equals nothing, not even another null.
int ccHashEqual(dcObject*, const ccChecksum* a, const ccChecksum* b) {
  if (!a || !b) return 0;
  return std::memcmp(a->w, b->w, sizeof a->w) == 0 ? 1 : 0;
}

// Picks the block size so that the checksums stay near the limit. Up to 8 MiB the block is 4096
// bytes (8 MiB gives exactly 65536 bytes of checksums). 16 MiB gives 8193, which at a granularity
// of 65536 is raised to 16384.
uint32_t ccBlockSize(dcObject*, uint64_t s) {
  uint64_t base = 4096, limit = 65536;
  if (TEST_FLAG_ON(TF_DELTABLOCKSIZE) && TEST_FLAG_VALUE(TF_DELTABLOCKSIZE) > 0) {
    base = (uint64_t)TEST_FLAG_VALUE(TF_DELTABLOCKSIZE);
    limit = 1048576;
  }
  uint64_t bs;
  if (32 * s / base <= limit) {
    bs = base;
  } else {
    bs = 32 * s / limit + 1;
    if (bs > 65536) bs = 65536;
  }
  // Larger files are mapped in several views, whose offsets must fit the allocation granularity. A
  // block size that divides it, or is a multiple of it, keeps the views on such offsets; a smaller
  // file is one view at offset 0.
  if (s > 65536) {
    const uint64_t g = psGetAllocGranularity();
    if (g && g < bs)
      bs = bs / g * g;
    else if (g > bs)
      while (g % bs) ++bs;
  }
  return (uint32_t)bs;
}

// A view holds whole blocks, so no block is split between two mappings: blocks of 24576 bytes give
// a view of 49152.
uint32_t ccViewSize(dcObject*, uint32_t blockSize, uint64_t fileSize) {
  if (fileSize <= kViewMax) return (uint32_t)fileSize;
  if (blockSize == 0) return kViewMax;
  // A block as large as a view or larger is a view of its own.
  if (blockSize >= kViewMax) return blockSize;
  if (kViewMax % blockSize == 0) return kViewMax;
  return kViewMax / blockSize * blockSize;
}

int ccBlockCache(dcObject* dc, uint32_t blockSize, const char* source, const char* checksumPath, uint64_t size,
                 uint64_t* bytes) {
  if (!dc || !source || !checksumPath || blockSize == 0) return CC_RC_BAD_ARG;
  if (bytes) *bytes = 0;
  DWORD err = 0;
  // CREATE_NEW fails when the file exists, so an existing base is not overwritten.
  HANDLE h = psFileOpen(checksumPath, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_FLAG_BACKUP_SEMANTICS, &err);
  if (h == INVALID_HANDLE_VALUE) {
    TRACE(TR_DELTA, "ccBlockCache: Failed to open file %s for block cache operation.", checksumPath);
    return CC_RC_OPEN;
  }
  ccMakeOwnerOnly(checksumPath);
  dcOut* out = static_cast<dcOut*>(BXM_ALLOC(sizeof(dcOut)));
  int rc = out ? 0 : 102;
  uint64_t written = 0;
  if (rc == 0) {
    out->h = h;
    out->error = 0;
    out->used = 0;
    unsigned char b[4];
    putLe32(b, blockSize);
    std::memcpy(out->buf, b, 4);
    out->used = 4;
    written = 4;
    const uint32_t view = ccViewSize(dc, blockSize, size);
    for (uint64_t at = 0; at < size && rc == 0; at += view) {
      const uint64_t len = size - at < view ? size - at : view;
      void* v = psFileMapRange(source, at, (size_t)len, nullptr);
      if (!v) {
        rc = CC_RC_MAP;
        break;
      }
      const unsigned char* p = static_cast<const unsigned char*>(v);
      for (uint64_t o = 0; o < len && rc == 0; o += blockSize) {
        // The last block of the file may be short and is hashed with its true length, so it stops
        // matching once the file grows.
        const uint64_t l = len - o < blockSize ? len - o : blockSize;
        ccChecksum c;
        ccHash256(p + o, l, nullptr, &c);
        TRACE(TR_DELTASTAT, "ccBlockCache: generated checksum: %#8.8x %#8.8x ... %#8.8x\n", c.w[0], c.w[1], c.w[7]);
        // Flushed before the checksum is stored, since a checksum must fit into the buffer whole.
        if (out->used + 32 > DC_OUT_BUFFER) rc = dcOutFlush(out);
        if (rc == 0) {
          for (int i = 0; i < 8; ++i) putLe32(out->buf + out->used + 4 * i, c.w[i]);
          out->used += 32;
          written += 32;
        }
      }
      psFileUnmap(v);
    }
    if (rc == 0) rc = dcOutFlush(out);
  }
  DC_FREE(out);
  psFileClose(h);
  if (rc != 0) {
    // A partial checksum file would pass for a shorter base, so it is removed, after the handle is
    // closed.
    psFileRemove(checksumPath, nullptr);
    return rc;
  }
  if (bytes) *bytes = written;
  return 0;
}

// The block size chosen here is written into the checksum file. dcBlock2Delta reads it from there,
// because the new version's own size could lead to another one.
int ccBlockCopy(dcObject* dc, int32_t key, uint64_t size, const char* path, uint64_t* bytes) {
  if (!dc || !path) return CC_RC_BAD_ARG;
  char base[CC_NAME_SIZE];
  if (dc->ccFileName(dc, key, 1, base) != 0) return CC_RC_NO_BASE_NAME;
  int rc = ccBlockCache(dc, ccBlockSize(dc, size), path, base, size, bytes);
  if (rc != 0) TRACE(TR_DELTA, "ccBlockCopy: Error %d from ccBlockCache().\n", rc);
  return rc;
}

// Reads the block through the file handle in pieces of 8128 bytes; 65536 bytes make eight of them
// and one of 512. A file that has become shorter ends in CC_RC_READ.
int ccEmitBlockLiteral(dcObject* dc, uint64_t offset, uint64_t length, HANDLE version, dcOut* delta) {
  if (!dc || !delta) return CC_RC_BAD_ARG;
  uint64_t pos = 0;
  // The handle stands where the previous literal ended, and copied blocks in between do not move
  // it.
  if (!psFileSeek64(version, (int64_t)offset, FILE_BEGIN, &pos)) return CC_RC_READ;
  unsigned char chunk[127 * 64];
  while (length > 0) {
    const uint64_t want = length < sizeof chunk ? length : sizeof chunk;
    DWORD err = 0;
    uint64_t got = 0;
    while (got < want) {
      DWORD n = psFileRead(version, chunk + got, (DWORD)(want - got), &err);
      if (n == 0) break;
      got += n;
    }
    if (got != want) return CC_RC_READ;
    if (int rc = dcEmitLiteral(dc, 0, want, chunk, delta)) return rc;
    length -= want;
  }
  return 0;
}

int dcBlock2Delta(dcObject* dc, const char* checksumPath, const char* versionPath, const char* deltaPath,
                  uint64_t versionSize) {
  if (!dc || !checksumPath || !versionPath || !deltaPath) return CC_RC_BAD_ARG;
  DWORD err = 0;
  HANDLE sums = psFileOpen(checksumPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           &err);
  if (sums == INVALID_HANDLE_VALUE) {
    TRACE(TR_DELTA, "dcBlock2Delta: Exiting with rc = %d\n", CC_RC_OPEN);
    return CC_RC_OPEN;
  }
  int rc = 0;
  HANDLE delta = dcCreateDelta(deltaPath, &rc, "dcBlock2Delta");
  if (rc != 0) {
    psFileClose(sums);
    TRACE(TR_DELTA, "dcBlock2Delta: Exiting with rc = %d\n", rc);
    return rc;
  }
  HANDLE version = INVALID_HANDLE_VALUE;
  dcOut* out = static_cast<dcOut*>(BXM_ALLOC(sizeof(dcOut)));
  auto* reader = static_cast<ChecksumReader*>(BXM_ALLOC(sizeof(ChecksumReader)));
  if (!out || !reader) rc = 102;
  if (rc == 0) {
    out->h = delta;
    out->error = 0;
    // The two fixed leading bytes are already in the buffer, so the first emit lands behind them.
    out->used = 2;
    out->buf[0] = 0xC5;
    out->buf[1] = 0x01;
    version = psFileOpen(versionPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, &err);
    if (version == INVALID_HANDLE_VALUE) rc = CC_RC_OPEN;
  }
  uint32_t blockSize = 0;
  if (rc == 0) {
    // The allocation is raw memory: this sets have, at and ended, and must come before h is
    // assigned.
    new (reader) ChecksumReader{};
    reader->h = sums;
    unsigned char b[4];
    DWORD got = 0, n;
    while (got < 4 && (n = psFileRead(sums, b + got, 4 - got, &err)) > 0) got += n;
    if (got != 4) rc = CC_RC_READ;
    blockSize = le32(b);
    // A block size of 0 would keep the block loop from advancing.
    if (rc == 0 && blockSize == 0) rc = CC_RC_READ;
  }
  if (rc == 0) {
    const uint32_t view = ccViewSize(dc, blockSize, versionSize);
    bool sumsLeft = true;
    for (uint64_t at = 0; at < versionSize && rc == 0; at += view) {
      const uint64_t len = versionSize - at < view ? versionSize - at : view;
      void* v = psFileMapRange(versionPath, at, (size_t)len, nullptr);
      if (!v) {
        rc = CC_RC_MAP;
        break;
      }
      const unsigned char* p = static_cast<const unsigned char*>(v);
      for (uint64_t o = 0; o < len && rc == 0; o += blockSize) {
        const uint64_t l = len - o < blockSize ? len - o : blockSize;
        bool same = false;
        if (sumsLeft) {
          ccChecksum was;
          int r = reader->next(&was);
          if (r < 0) {
            // Leaves just the block loop, so that the view is still unmapped below.
            rc = r;
            break;
          }
          if (r == 0) {
            // The version is longer than the base. With 3 checksums and 5 blocks, the last two go
            // out as literals without being hashed.
            sumsLeft = false;
          } else {
            ccChecksum now;
            ccHash256(p + o, l, nullptr, &now);
            same = ccHashEqual(dc, &now, &was) == 1;
          }
        }
        if (same) {
          // Blocks are compared at equal positions, so the offset in the version is also the
          // offset in the base.
          rc = dcEmitCopy(dc, at + o, l, out);
          if (rc) TRACE(TR_DELTA, "dcBlock2Delta: copy emit returned rc=%d\n", rc);
        } else {
          rc = ccEmitBlockLiteral(dc, at + o, l, version, out);
          if (rc) TRACE(TR_DELTA, "dcBlock2Delta: block emit returned rc=%d\n", rc);
        }
      }
      psFileUnmap(v);
    }
    if (rc == 0) rc = dcEmitEnd(dc, out);
  }
  if (version != INVALID_HANDLE_VALUE) psFileClose(version);
  psFileClose(sums);
  psFileClose(delta);
  DC_FREE(out);
  DC_FREE(reader);
  if (rc != 0) {
    // No partial delta is left behind; the handle is closed first.
    psFileRemove(deltaPath, nullptr);
    TRACE(TR_DELTA, "dcBlock2Delta: Exiting with rc = %d\n", rc);
  }
  return rc;
}
