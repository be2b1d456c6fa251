// Translation of the server's stored dependent attributes.
#include "srvattr.h"
#include <cstring>
#include "trace.h"

namespace {

// Copies [from, from + n) of the stored part to `to`, as far as the part
// reaches.
void take(uint8_t* dep, int to, const uint8_t* src, uint32_t srcLen, int from, int n) {
  // Also keeps the subtraction below from wrapping when the part ends before this range starts.
  if ((uint32_t)from >= srcLen) return;
  uint32_t avail = srcLen - (uint32_t)from;
  std::memcpy(dep + to, src + from, avail < (uint32_t)n ? avail : (uint32_t)n);
}

// Needs both bytes inside the record: offset 14 takes a length of at least 16. On false, *v keeps
// its old value.
bool readLE16(const uint8_t* p, uint32_t len, int off, uint16_t* v) {
  if ((uint32_t)off + 2 > len) return false;
  *v = (uint16_t)(p[off] | p[off + 1] << 8);
  return true;
}

void setLE(uint8_t* p, int off, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[off + i] = (uint8_t)(v >> (8 * i));
}

}  // namespace

void transSrvAttribDep(const uint8_t*, fioAttrib* attr, const uint8_t* dep, uint32_t depLen) {
  if (!attr) return;
  uint8_t* out = attr->dep;
  // A null or empty part gets -1, so it is cleared and logged like an unknown version.
  const int version = dep && depLen ? dep[0] : -1;
  std::memset(out, 0, FIO_ATTRIB_DEP_SIZE);
  // Returns before the end of the function, so the version byte stays 6 or 100 and the flags are
  // untouched.
  if (version == 6 || version == 100) {
    take(out, 0, dep, depLen, 0, FIO_ATTRIB_DEP_SIZE);
    return;
  }
  if (version < 0 || version > 5) {
    TRACE_LOG_ERROR(TR_GENERAL, "transSrvAttribDep(): Unknown Dep Attrib, setting to 0.\n");
    return;
  }
  switch (version) {
    case 0:
    case 1: take(out, 0, dep, depLen, 0, 53); break;
    case 2: take(out, 0, dep, depLen, 0, 89); break;
    case 3: take(out, 0, dep, depLen, 0, 105); break;
    case 4:
      take(out, 0, dep, depLen, 0, 115);
      // Stored bytes 115 to 140 land at DEP_NTBACKUP; the gap before it stays zero from the
      // memset.
      take(out, DEP_NTBACKUP, dep, depLen, 115, 26);  // no DFS fields in version 4
      break;
    case 5:
      take(out, 0, dep, depLen, 0, 147);
      // Stored bytes 147 to 160 are dropped, and 161 to 192 move up by two to fill the part to its
      // last byte, 194.
      take(out, 163, dep, depLen, 161, 32);
      break;
  }
  // The copies above brought the old version number along in byte 0, so this must come after them.
  out[DEP_VERSION] = FIO_ATTRIB_DEP_VERSION;
  attr->flags |= FIO_FLAG_OLD_FORMAT;
}

int buildSrvAttribDep(uint8_t* depOut, const uint8_t* stored, uint32_t storedLen, uint32_t, uint32_t,
                      int attribType, int headerVersion) {
  if (!depOut) return RC_FIO_INVALID_PARM;
  std::memset(depOut, 0, FIO_ATTRIB_DEP_SIZE);
  if (attribType != 13 && attribType != 14) return RC_FIO_BAD_ATTRIB_TYPE;
  const bool newer = headerVersion == 5 || headerVersion == 6;
  int timeAt, dateAt, attrAt;
  if (attribType == 14) {
    timeAt = newer ? 2 : 1;
    dateAt = newer ? 4 : 3;
    attrAt = newer ? 1 : 0;
  } else if (!newer) {
    timeAt = 14;
    dateAt = 12;
    attrAt = 24;
  } else {
    const int sub = stored && storedLen ? stored[0] : 0;
    if (sub == 1) {
      timeAt = 23;
      dateAt = 21;
      attrAt = 33;
    } else if (sub == 2) {
      timeAt = 24;
      dateAt = 22;
      attrAt = 34;
    } else {
      return 0;  // a form this client does not know: nothing taken
    }
  }
  uint16_t dosTime = 0, dosDate = 0;
  // All three fields must lie inside the record. Otherwise the result is 0 with the whole part
  // clear, version byte included.
  if (!stored || !readLE16(stored, storedLen, timeAt, &dosTime) || !readLE16(stored, storedLen, dateAt, &dosDate) ||
      (uint32_t)attrAt >= storedLen)
    return 0;
  const uint8_t attrByte = stored[attrAt];
  FILETIME local = {}, utc = {};
  // If either conversion fails, the three file times stay zero, but the version, attributes and
  // DOS fields below are still set.
  if (DosDateTimeToFileTime(dosDate, dosTime, &local) && LocalFileTimeToFileTime(&local, &utc)) {
    uint64_t t = (uint64_t)utc.dwHighDateTime << 32 | utc.dwLowDateTime;
    setLE(depOut, DEP_CREATE_TIME, t, 8);
    setLE(depOut, DEP_ACCESS_TIME, t, 8);
    setLE(depOut, DEP_WRITE_TIME, t, 8);
  }
  depOut[DEP_VERSION] = FIO_ATTRIB_DEP_VERSION;
  // The single byte is widened to four, low byte first: 0x21 is stored as 21 00 00 00.
  setLE(depOut, DEP_ATTRIBUTES, attrByte, 4);
  setLE(depOut, DEP_DOS_TIME, dosTime, 2);
  setLE(depOut, DEP_DOS_DATE, dosDate, 2);
  return 0;
}

int copySrvAttribDep(uint8_t* dst, const uint8_t* src) {
  // With a null pointer nothing is copied, yet the size is still returned.
  if (dst && src) std::memmove(dst, src, FIO_ATTRIB_DEP_SIZE);
  return FIO_ATTRIB_DEP_SIZE;
}
