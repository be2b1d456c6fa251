// Helpers shared by the metadata mechanisms (security, shares, DFS, named
// streams, sparse ranges, reparse data, raw encrypted files, NT backup
// streams): little-endian fields of their blocks, the options they test,
// and the names they trace.
#pragma once
#include <cstdint>
#include <cstring>
#include "fioattr.h"
#include "fspec.h"
#include "hlfile.h"
#include "optblock.h"
#include "osinfo.h"
#include "rc.h"
#include "sdb.h"

namespace mech {

inline uint16_t get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
inline uint64_t get64(const uint8_t* p) { return get32(p) | (uint64_t)get32(p + 4) << 32; }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
inline void put64(uint8_t* p, uint64_t v) {
  put32(p, (uint32_t)v);
  put32(p + 4, (uint32_t)(v >> 32));
}

inline bool skipNTPermissions() {
  const optionBlock* o = optGetCurrentOptionBlock();
  return o && o->skipNTPermissions;
}
inline bool skipNTSecurityCRC() {
  const optionBlock* o = optGetCurrentOptionBlock();
  return o && o->skipNTSecurityCRC;
}

inline bool isReadMode(uint16_t mode) { return mode == FIO_MODE_READ || mode == FIO_MODE_READ_RO; }

// The object's full path ("" without a specification).
inline const char* pathOf(fileSpec* spec) {
  const char* p = spec ? fmGetFullPath(spec) : nullptr;
  return p ? p : "";
}
// The three parts the traces show as "%s%s%s": file space, hl, ll.
struct Names {
  const char* fs;
  const char* hl;
  const char* ll;
  explicit Names(const fileSpec* s)
      : fs(s && s->fs ? s->fs : ""), hl(s && s->hl ? s->hl : ""), ll(s && s->ll ? s->ll : "") {}
};

// The file system of the handle is NTFS under Windows NT.
inline bool ntfsOnNT(const hlHandle* hl) { return hl && hl->isNT && hl->fsType == FIO_FS_NTFS; }

}  // namespace mech
