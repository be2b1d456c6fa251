// The backup stream: fioOpen, fioRead (producer), fioWrite (consumer),
// fioReopen, fioClose, and fioMkDirPath.
#include "sdb.h"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include "bxmem.h"
#include "fioutil.h"
#include "fspec.h"
#include "hlfile.h"
#include "mechs.h"
#include "nlcat.h"
#include "rc.h"
#include "ucwrap.h"

namespace {

// Read in fioOpen for FIO_MODE_WRITE_RO: a directory record goes through the access probe and
// attribute change only while this is 1. It is shared by the whole process, not kept per handle.
int g_dirReadOnlyReset = 0;

// h->row must index a real table entry. fioRead stops at the SDB_OP_END row before moving past it,
// and fioWrite limits its search to SDB_ROW_LANDING.
const sdbMechanism& rowOf(const fioHandle* h) { return sdbVector[h->row]; }
// The pointer leads into the handle itself, so it stays valid until fioClose frees the handle.
// Null stands for an open that was given no attributes.
fioAttrib* attrOf(fioHandle* h) { return (h->flags & FIOH_NO_ATTRIB) ? nullptr : &h->attrib; }
bool fileOrOther(const fioHandle* h) { return (h->flags & FIOH_NO_ATTRIB) || fioIsFileKind(&h->attrib); }

// Most significant byte first, whatever the host's byte order: 0x00000102 becomes 00 00 01 02.
// getBE32 is the exact inverse.
void putBE32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
uint32_t getBE32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Writes the long header: one type byte, then the 64-bit size as two big-endian halves. A size of
// 0x100000002 gives 00 00 00 01 00 00 00 02 after the type. The caller must have SDB_HEADER bytes
// free at p.
void putHeader(uint8_t* p, uint32_t type, uint64_t size) {
  p[0] = (uint8_t)type;
  putBE32(p + 1, (uint32_t)(size >> 32));
  putBE32(p + 5, (uint32_t)size);
}

// The special object whose stream carries one block type only.
uint32_t sysObjOnlyType(const fileSpec* spec) {
  if (!spec->isSystemObject) return 0;
  if (spec->sysObjType == FM_SYSOBJ_NTDS) return BLOCK_NTDS;
  if (spec->sysObjType == FM_SYSOBJ_CERTSRV) return BLOCK_CERTSRV;
  return 0;
}
// Looks at the type only, so the caller has to test isSystemObject as well, as fioWrite does.
bool sysObjAsFileData(const fileSpec* spec) {
  return spec->sysObjType == FM_SYSOBJ_NTDS || spec->sysObjType == FM_SYSOBJ_CERTSRV;
}

// The special-object test comes first and overrides the row's own settings: for such an object the
// one matching block type applies and the other rows are skipped without looking at readOp or
// applicability.
bool rowApplies(const fioHandle* h, const sdbMechanism& row) {
  if (uint32_t only = sysObjOnlyType(h->spec)) {
    if (row.blockType == only) return true;
    TRACE(TR_SDB, "fioRead(): Operation type set to DONT PERFORM\n");
    return false;
  }
  if (row.readOp == DONT_PERFORM) return false;
  // Without attributes the kind is 0 and the row's applicability decides alone.
  const int kind = (h->flags & FIOH_NO_ATTRIB) ? 0 : fioKind(&h->attrib);
  switch (row.applicability) {
    case SDB_APPLY_FILES: return kind == FIO_KIND_FILE || kind == FIO_KIND_OTHER;
    case SDB_APPLY_DIRS: return kind == FIO_KIND_DIR;
    case SDB_APPLY_SYSOBJ: return false;
    default: return true;
  }
}

// Must run before h->row changes, because both the trace and the close function are looked up
// through the current row. It leaves h->remaining alone, so a caller can still see how much of the
// block was outstanding. The state is reset even when the close function reports an error.
int closeMech(fioHandle* h) {
  int rc = 0;
  TRACE(TR_SDB, "SDB type %u: %llu bytes processed\n", (unsigned)rowOf(h).blockType,
        (unsigned long long)h->processed);
  if (h->mech && rowOf(h).close) rc = rowOf(h).close(h->mech);
  h->mech = nullptr;
  h->flags &= ~(uint32_t)(FIOH_MECH_OPEN | FIOH_HEADER_DONE);
  h->padding = 0;
  h->collectEnd = 0;
  return rc;
}

// The empty data part: a file that gets streams or other metadata before (or
// without) its data needs its unnamed data to exist first.
int emptyDataPart(fioHandle* h) {
  // Goes straight to the file row with a local mech, so h->row, h->mech and the flags of the block
  // being handled are not disturbed. Clearing FIOH_DATA_PENDING is left to the caller.
  const sdbMechanism& file = sdbVector[SDB_ROW_FILE];
  void* mech = nullptr;
  int rc = file.open(h->spec, attrOf(h), h->mode, nullptr, &mech, h->hl);
  if (rc) return rc;
  if (mech) rc = file.close(mech);  // an open that made nothing is not closed
  return rc;
}

// Compares whole components, split at either slash: "a\..\b" and "./x" match, while "a..b" and
// "..." do not. A null name has no components and gives false.
bool hasDotComponent(const char* name) {
  if (!name) return false;
  const char* p = name;
  while (*p) {
    while (*p == '\\' || *p == '/') ++p;
    const char* e = p;
    while (*e && *e != '\\' && *e != '/') ++e;
    size_t n = (size_t)(e - p);
    if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return true;
    p = e;
  }
  return false;
}

// A missing record counts as a plain file, so the file checks in fioOpen still run for it.
int kindOfRecord(const fioAttrib* a) { return a ? fioKind(a) : FIO_KIND_FILE; }

// What fioNoteAbsent was told: a path and when.  Kept per thread, so only the
// caller's own open uses it, and only for a short while.
struct AbsentNote {
  std::string path;
  std::chrono::steady_clock::time_point at;
};
thread_local AbsentNote t_absent;
constexpr std::chrono::milliseconds kAbsentFor{500};

// Whether the note stands for `full` now; the note is ended either way.
bool takeAbsentNote(const char* full) {
  if (t_absent.path.empty()) return false;
  // The comparison is exact, including case. A path that differs merely in spelling falls back to
  // the normal existence probe.
  const bool same = t_absent.path == full && std::chrono::steady_clock::now() - t_absent.at < kAbsentFor;
  t_absent.path.clear();
  return same;
}

}  // namespace

void fioSetDirReadOnlyReset(int on) { g_dirReadOnlyReset = on ? 1 : 0; }

// Lets the next fioOpen on this thread skip its existence probe for FIO_MODE_WRITE_NEW. A null
// spec, or a path that cannot be built, withdraws an earlier note instead of leaving it in force.
void fioNoteAbsent(fileSpec* spec) {
  const char* full = spec ? fmGetFullPath(spec) : nullptr;
  if (!full) {
    t_absent.path.clear();
    return;
  }
  t_absent.path = full;
  t_absent.at = std::chrono::steady_clock::now();
}

// ---- open ----

int fioOpen(fileSpec* spec, fioAttrib* attr, uint16_t mode, int, fioHandle** out) {
  if (!spec || !out) return RC_INVALID_PARM;
  const char* full = fmGetFullPath(spec);
  if (!full) return RC_NO_MEMORY;
  TRACE(TR_SDB, "fioOpen(%s)\n----S t a r t  S D B  T r a c e ----\n\n", full);
  // Taken before the mode is looked at, so an open in whatever mode ends the note.
  const bool seenAbsent = takeAbsentNote(full);
  fioAttrib own;
  fioAttrib saved;
  bool cleared = false;
  const bool writing = mode == FIO_MODE_WRITE || mode == FIO_MODE_WRITE_NEW || mode == FIO_MODE_WRITE_RO ||
                       mode == FIO_MODE_MFS_WRITE || mode == FIO_MODE_WRITE_X;
  // Names from the server never climb out of the destination.
  if (writing && (hasDotComponent(spec->hl) || hasDotComponent(spec->ll))) {
    TRACE_LOG_ERROR(TR_FILEOPS, "fioOpen(): '%s' has a '.' or '..' component and is not restored.\n", full);
    return RC_INVALID_PARM;
  }
  switch (mode) {
    case FIO_MODE_READ:
    case FIO_MODE_READ_RO: {
      if (!attr) {
        int rc = fioGetAttrib(spec, &own, 0);
        if (rc) return rc;
        // own is a local, which is enough because the record is copied into h->attrib further
        // down.
        attr = &own;
      }
      if (!fioIsFilesizeSupported(attr)) {
        TRACE_LOG_ERROR(TR_FILEOPS,
                        "fioOpen(): File '%s' is too large to be backed up, size exceeds the maximum supported by "
                        "the filesystem.\n",
                        full);
        return RC_FILE_TOO_LARGE;
      }
      int rc = fioAccess(spec, FIO_ACCESS_READ);
      if (rc) return rc;
      break;
    }
    case FIO_MODE_WRITE:
      if (kindOfRecord(attr) == FIO_KIND_FILE || kindOfRecord(attr) == FIO_KIND_OTHER) {
        int rc = fioAccess(spec, FIO_ACCESS_WRITE);
        if (rc == RC_FIO_ACCESS_DENIED || rc == 907) return RC_FIO_ACCESS_DENIED;
      }
      break;
    case FIO_MODE_WRITE_NEW:
      fmSetAttribType(spec, FIO_ATTRIB_TYPE_PLATFORM);
      // The order of the tests matters: seenAbsent comes before fioAccess, so a fresh note saves
      // the probe of the file system. Directories skip the test, so one that already exists is not
      // reported as RC_FILE_EXISTS here.
      if ((kindOfRecord(attr) == FIO_KIND_FILE || kindOfRecord(attr) == FIO_KIND_OTHER) && !seenAbsent &&
          fioAccess(spec, FIO_ACCESS_EXISTS) == 0)
        return RC_FILE_EXISTS;
      break;
    case FIO_MODE_MFS_READ:
    case FIO_MODE_MFS_WRITE: {
      const optionBlock* o = fio::opt();
      if (!o || o->mfsDevFd <= 0) {
        TRACE_LOG_ERROR(TR_GENERAL, "fioOpen(): assertion failed: optP->mfsDevFd > 0\n");
        return RC_INVALID_PARM;
      }
      break;
    }
    case FIO_MODE_WRITE_RO: {
      // From here on the handle is an ordinary write handle. The mode tests after the switch and
      // in fioClose see FIO_MODE_WRITE and need no case of their own for this mode.
      mode = FIO_MODE_WRITE;
      const int kind = kindOfRecord(attr);
      if (kind == FIO_KIND_FILE || kind == FIO_KIND_OTHER || (kind == FIO_KIND_DIR && g_dirReadOnlyReset)) {
        if (fioAccess(spec, FIO_ACCESS_WRITE) == RC_FIO_ACCESS_DENIED) {
          // The attributes are read before fioSetAttribFlags changes them, so that a later failure
          // in this function can put them back through FIOChgAttrib. If either step fails the open
          // is refused as access denied.
          if (fioGetAttrib(spec, &saved, 0) || fioSetAttribFlags(spec)) return RC_FIO_ACCESS_DENIED;
          cleared = true;
        }
      }
      break;
    }
    default: break;
  }

  fioHandle* h = (fioHandle*)BXM_CALLOC(1, sizeof(fioHandle));
  if (!h) {
    if (cleared) FIOChgAttrib(spec, &saved);
    return RC_NO_MEMORY;
  }
  h->magic = FIO_HANDLE_MAGIC;
  h->mode = mode;
  h->row = 0;
  // Set until the object's unnamed data has been dealt with. fioWrite clears it when a data or
  // security block arrives or an empty data part is made, and fioClose acts on it if it is still
  // set.
  h->flags = FIOH_DATA_PENDING;
  if (attr)
    h->attrib = *attr;
  else
    h->flags |= FIOH_NO_ATTRIB;
  h->spec = spec;
  int rc = HlOpen(spec, attrOf(h), mode, 0, &h->remaining, &h->hl);
  // A missing file on a write usually means a missing directory. The parent path is created and
  // HlOpen is tried once more; a failure of that second try is returned as it is.
  if (rc == RC_FIO_FILE_NOT_FOUND && (mode == FIO_MODE_WRITE || mode == FIO_MODE_WRITE_NEW)) {
    fileSpec* parent = fmDupFileSpec(spec);
    if (!parent) {
      rc = RC_NO_MEMORY;
    } else {
      // With a file name present the parent is the same hl with an empty ll. Without one the
      // object is itself a directory, so the last component of hl is dropped: "\a\b" becomes "\a",
      // and "\a" becomes empty.
      if (*spec->ll) {
        fmSetLl(parent, "");
      } else {
        std::string hl = spec->hl;
        size_t cut = hl.find_last_of(spec->delimiter ? spec->delimiter : '\\');
        fmSetHl(parent, cut == std::string::npos ? "" : hl.substr(0, cut).c_str());
      }
      rc = fioMkDirPath(parent, nullptr);
      fmDeleteFileSpec(parent);
      if (rc == 0) rc = HlOpen(spec, attrOf(h), mode, 0, &h->remaining, &h->hl);
    }
  }
  if (rc) {
    if (cleared) FIOChgAttrib(spec, &saved);
    // The magic is overwritten before the memory is released, as in fioClose, so the block no
    // longer carries the mark of a live handle.
    h->magic = FIO_MAGIC_CLOSED;
    BXM_FREE(h);
    return rc;
  }
  h->flags |= FIOH_HL_OPEN;
  *out = h;
  return 0;
}

// ---- the producer ----

int fioRead(fioHandle* h, uint8_t* buf, uint32_t len, uint32_t* produced) {
  if (produced) *produced = 0;
  if (!h || h->magic != FIO_HANDLE_MAGIC) {
    FIO_TRACE_MSG2(TR_FILEOPS, TR_GENERAL, 20524);
    return RC_INVALID_HANDLE;
  }
  if (!fioIsReadMode(h->mode)) return RC_FIO_ACCESS_DENIED;
  if (!buf) return RC_INVALID_PARM;
  // The version byte and the first header go into one buffer together: a
  // first buffer of exactly one header would be overrun.  Under 9 bytes
  // nothing starts at all.
  if (!(h->flags & FIOH_DMH_DONE) && len == SDB_HEADER) return RC_INVALID_PARM;
  uint32_t count = 0;
  auto done = [&](int rc) {
    if (produced) *produced = count;
    return rc;
  };
  // A pass starts only if a full header would fit. With a 100-byte first buffer, the version byte,
  // a 9-byte header and 85 data bytes make 95; the last 5 bytes stay unused and the next block
  // starts in the next buffer.
  while (len - count >= SDB_HEADER) {
    if (!(h->flags & FIOH_MECH_OPEN)) {
      const sdbMechanism& row = rowOf(h);
      // The end is reported on a call of its own: bytes already in the buffer are returned with 0
      // first, and the following call gives RC_NO_MORE with nothing produced.
      if (row.readOp == SDB_OP_END) return done(count ? 0 : RC_NO_MORE);
      if (!rowApplies(h, row)) {
        ++h->row;
        continue;
      }
      h->remaining = 0;
      void* mech = nullptr;
      int rc = row.open(h->spec, attrOf(h), h->mode, &h->remaining, &mech, h->hl);
      if (rc) return done(rc);
      // Collected rows depend on this too: their open must report a nonzero size to be read at
      // all, although that figure is later replaced by what the read returned.
      if (h->remaining == 0) {  // no block of this type; nothing is open
        ++h->row;
        continue;
      }
      h->mech = mech;
      h->flags |= FIOH_MECH_OPEN;
      if (!(h->flags & FIOH_DMH_DONE)) {
        buf[count++] = SDB_VERSION;
        h->flags |= FIOH_DMH_DONE;
      }
    }
    const sdbMechanism& row = rowOf(h);
    bool ended = false;
    if (row.readOp == SDB_OP_STREAMED) {
      if (!(h->flags & FIOH_HEADER_DONE)) {
        // The size from open is now fixed in the stream, so exactly that many bytes must follow,
        // whatever the object does meanwhile.
        putHeader(buf + count, row.blockType, h->remaining);
        count += SDB_HEADER;
        h->processed = 0;
        h->announced = h->remaining;
        h->flags |= FIOH_HEADER_DONE;
        // The buffer ended exactly after the header. FIOH_HEADER_DONE makes the next call go on
        // with the data instead of writing the header again.
        if (count == len) return done(0);
      }
      uint32_t want = (uint32_t)std::min<uint64_t>(h->remaining, len - count);
      uint32_t got = 0;
      int rc = 0;
      // Padding replaces the reads until the announced size is reached. If 100 bytes were
      // announced and the object ended after 60, remaining is 40 and the next pass writes up to 40
      // zeros.
      if (h->padding) {
        std::memset(buf + count, 0, want);
        got = want;
      } else {
        rc = row.read(h->mech, buf + count, want, &got);
        if (rc != 0 && rc != RC_NO_MORE) {
          FIO_TRACE_MSG2(TR_FILEOPS, TR_GENERAL, 20525);
          return done(rc);
        }
        if (got > want) got = want;
      }
      h->remaining -= got;
      h->processed += got;
      count += got;
      if (h->remaining == 0) {
        ended = true;
      } else if (!h->padding && (got == 0 || rc == RC_NO_MORE)) {
        // The object shrank: the header announced more.  Zeros keep the
        // stream whole; the engine's compare after the send sees the change.
        TRACE(TR_FILEOPS, "fioRead(): block type %u ended %llu bytes early; padding with zeros.\n",
              (unsigned)row.blockType, (unsigned long long)h->remaining);
        h->padding = 1;
      }
    } else {  // collected
      // The size is not known in advance here, so one read fills the collect buffer and its result
      // becomes one block with its own header. A long object yields several blocks of the same
      // type in a row.
      if (!(h->flags & FIOH_HEADER_DONE)) {
        if (!h->collect) {
          h->collect = (uint8_t*)BXM_ALLOC(SDB_COLLECT_SIZE);
          if (!h->collect) return done(RC_NO_MEMORY);
        }
        uint32_t got = 0;
        int rc = row.read(h->mech, h->collect, SDB_COLLECT_SIZE, &got);
        if (rc != 0 && rc != RC_NO_MORE) {
          FIO_TRACE_MSG2(TR_FILEOPS, TR_GENERAL, 20525);
          return done(rc);
        }
        if (got > SDB_COLLECT_SIZE) got = SDB_COLLECT_SIZE;
        h->remaining = got;
        h->processed = 0;
        h->collectOffset = 0;
        // RC_NO_MORE may arrive together with the last bytes. It is remembered so that the
        // mechanism is closed only after those bytes have been copied out, possibly some calls
        // later.
        h->collectEnd = rc == RC_NO_MORE;
        if (got == 0) {
          ended = true;
        } else {
          putHeader(buf + count, row.blockType, h->remaining);
          count += SDB_HEADER;
          h->announced = got;
          h->flags |= FIOH_HEADER_DONE;
          if (count == len) return done(0);
        }
      }
      if (!ended) {
        uint32_t n = (uint32_t)std::min<uint64_t>(h->remaining, len - count);
        std::memcpy(buf + count, h->collect + h->collectOffset, n);
        h->remaining -= n;
        h->processed += n;
        h->collectOffset += n;
        count += n;
        if (h->remaining == 0) {
          // The block is drained but the mechanism stays open, so the next pass reads the next
          // block from it unless the end was already seen.
          h->flags &= ~(uint32_t)FIOH_HEADER_DONE;
          if (h->collectEnd) ended = true;
        }
      }
    }
    if (ended) {
      // Closing comes before the row is advanced because closeMech finds the close function
      // through h->row.
      int rc = closeMech(h);
      if (h->remaining) {
        TRACE(TR_FILEOPS, "fioRead(): closed mechanism (%d) with %u.%u bytes remaining.\n", (int)h->row,
              (unsigned)(h->remaining >> 32), (unsigned)h->remaining);
        h->remaining = 0;
      }
      if (rc) return done(rc);
      ++h->row;
    }
  }
  TRACE(TR_SDB, "fioRead(): Read buffer is full, returning\n");
  return done(0);
}

// ---- the consumer ----

int fioWrite(fioHandle* h, const uint8_t* buf, uint32_t len, uint32_t* consumed) {
  if (consumed) *consumed = 0;
  if (!h || h->magic != FIO_HANDLE_MAGIC) {
    FIO_TRACE_MSG2(TR_FILEOPS, TR_GENERAL, 20526);
    return RC_INVALID_HANDLE;
  }
  if (!fioIsWriteMode(h->mode)) return RC_FIO_ACCESS_DENIED;
  if (len && !buf) return RC_INVALID_PARM;
  uint32_t used = 0;
  auto done = [&](int rc) {
    if (consumed) *consumed = used;
    return rc;
  };
  if (!(h->flags & FIOH_DMH_DONE)) {
    if (len == 0) return done(0);
    uint8_t v = buf[0];
    if (v < 1 || v > SDB_VERSION) {
      traceLogErrorMsg(ORVA_FILE, __LINE__, TR_FILEOPS, 20527, fmGetFullPath(h->spec));
      return done(RC_BAD_SDB_VERSION);
    }
    h->version = v;
    // Version 1 headers carry a 32-bit size and later ones a 64-bit size, so the version byte
    // fixes the header length for the rest of the stream.
    h->headerSize = v == 1 ? SDB_HEADER_V1 : SDB_HEADER;
    used = 1;
    h->flags |= FIOH_DMH_DONE;
    h->gathered = 0;
  }
  // The second condition lets a zero-length block finish when its header was the last thing in the
  // buffer. Without it the block would wait for a further call, and its open or collected write
  // might not happen.
  while (used < len || ((h->flags & FIOH_HEADER_DONE) && h->remaining == 0)) {
    if (!(h->flags & FIOH_HEADER_DONE)) {
      // A header may be split between buffers. With a 9-byte header and 4 bytes left, 4 are
      // gathered now and the other 5 on the next call.
      uint32_t take = std::min<uint32_t>((uint32_t)(h->headerSize - h->gathered), len - used);
      std::memcpy(h->header + h->gathered, buf + used, take);
      h->gathered += (int32_t)take;
      used += take;
      // The type is replaced as soon as its byte is there, before the row lookup, so these objects
      // are restored through the file data row whatever type the stream names.
      if (h->gathered >= 1 && sysObjAsFileData(h->spec) && h->spec->isSystemObject) h->header[0] = BLOCK_FILE_DATA;
      if (h->gathered < h->headerSize) {
        TRACE(TR_SDB,
              "fioWrite(): Write buffer is full, Datablock header is incomplete, %d byte(s) left to process, "
              "returning\n",
              (int)(h->headerSize - h->gathered));
        return done(0);
      }
      const uint32_t type = h->header[0];
      int r = 0;
      while (r < SDB_ROW_LANDING && sdbVector[r].blockType != type) ++r;
      // Consecutive blocks of one row share an open mechanism; a change of row closes it. This
      // must precede the assignment of h->row, and also the setting of FIOH_HEADER_DONE, which
      // closeMech clears.
      if ((h->flags & FIOH_MECH_OPEN) && r != h->row) {
        int rc = closeMech(h);
        if (rc) {
          FIO_TRACE_MSG2(TR_FILEOPS, TR_GENERAL, 20528);
          return done(rc);
        }
      }
      h->row = r;
      h->remaining = h->version == 1 ? getBE32(h->header + 1)
                                     : (uint64_t)getBE32(h->header + 1) << 32 | getBE32(h->header + 5);
      h->announced = h->remaining;
      h->processed = 0;
      h->gathered = 0;
      h->flags |= FIOH_HEADER_DONE;
      if (type == BLOCK_EOF) {
        // The end block must be the last thing in the buffer; bytes behind it make the stream
        // invalid.
        if (used < len) {
          TRACE_LOG_ERROR(TR_FILEOPS,
                          "fioWrite(): Unrecoverable error: %d Bytes left in receive buffer with a BLOCK_EOF sdb "
                          "type.\n\n",
                          (int)(len - used));
          return done(RC_UNRECOVERABLE);
        }
        h->flags &= ~(uint32_t)FIOH_HEADER_DONE;
        return done(0);
      }
      const sdbMechanism& row = rowOf(h);
      // This check bounds the copy into the collect buffer below. The offset starts at 0 for each
      // block, so a block within the limit cannot run past the buffer, however many pieces it
      // arrives in.
      if (row.writeOp == SDB_OP_COLLECTED && h->remaining > SDB_COLLECT_SIZE) {
        TRACE_LOG_ERROR(TR_FILEOPS,
                        "fioWrite(): A block of type %u announces %llu bytes, more than the %d a block of its kind "
                        "may hold.\n",
                        (unsigned)type, (unsigned long long)h->remaining, SDB_COLLECT_SIZE);
        return done(RC_UNRECOVERABLE);
      }
      // Data and security blocks settle the question themselves. For a plain file, another known
      // block type arriving first causes the empty data part to be made before that block is
      // written.
      if (type == BLOCK_FILE_DATA || type == BLOCK_SECURITY) {
        h->flags &= ~(uint32_t)FIOH_DATA_PENDING;
      } else if (r != SDB_ROW_LANDING && (h->flags & FIOH_DATA_PENDING) &&
                 ((h->flags & FIOH_NO_ATTRIB) || fioKind(&h->attrib) == FIO_KIND_FILE)) {
        int rc = emptyDataPart(h);
        if (rc) return done(rc);
        h->flags &= ~(uint32_t)FIOH_DATA_PENDING;
      }
    }
    const sdbMechanism& row = rowOf(h);
    const uint32_t n = (uint32_t)std::min<uint64_t>(h->remaining, len - used);
    // The block is skipped by counting its bytes, which keeps the parser in step with the next
    // header.
    if (row.writeOp == DONT_PERFORM) {
      h->remaining -= n;
      h->processed += n;
      used += n;
      h->flags &= ~(uint32_t)FIOH_MECH_OPEN;
      if (h->remaining == 0) h->flags &= ~(uint32_t)FIOH_HEADER_DONE;
    } else if (row.writeOp == SDB_OP_STREAMED) {
      if (!(h->flags & FIOH_MECH_OPEN)) {
        void* mech = nullptr;
        int rc = row.open(h->spec, attrOf(h), h->mode, nullptr, &mech, h->hl);
        if (rc) return done(rc);
        h->mech = mech;
        h->flags |= FIOH_MECH_OPEN;
      }
      // An open may succeed without giving a mechanism. w then stays at n, so the data counts as
      // consumed and is dropped.
      uint32_t w = n;
      if (h->mech && n) {
        w = 0;
        int rc = row.write(h->mech, buf + used, n, &w);
        if (rc) {
          FIO_TRACE_MSG2(TR_FILEOPS, TR_GENERAL, 20529);
          return done(rc);
        }
        if (w > n) w = n;
        if (w == 0) return done(RC_DISK_FULL);  // a writer that takes nothing would never end
      }
      // A short write is not an error: the loop comes round again with the rest of the bytes.
      h->remaining -= w;
      h->processed += w;
      used += w;
      if (h->remaining == 0) h->flags &= ~(uint32_t)FIOH_HEADER_DONE;
    } else {  // collected
      if (!(h->flags & FIOH_MECH_OPEN)) {
        if (!h->collect) {
          h->collect = (uint8_t*)BXM_ALLOC(SDB_COLLECT_SIZE);
          if (!h->collect) return done(RC_NO_MEMORY);
        }
        void* mech = nullptr;
        int rc = row.open(h->spec, attrOf(h), h->mode, nullptr, &mech, h->hl);
        if (rc) return done(rc);
        h->mech = mech;
        h->flags |= FIOH_MECH_OPEN;
        h->collectOffset = 0;
      }
      std::memcpy(h->collect + h->collectOffset, buf + used, n);
      h->collectOffset += n;
      h->remaining -= n;
      h->processed += n;
      used += n;
      // The mechanism gets the whole block in a single write, however the stream was cut. It stays
      // open afterwards, as another block of the same type may follow.
      if (h->remaining == 0) {
        if (h->mech) {
          uint32_t w = 0;
          int rc = row.write(h->mech, h->collect, h->collectOffset, &w);
          if (rc) {
            FIO_TRACE_MSG2(TR_FILEOPS, TR_GENERAL, 20529);
            return done(rc);
          }
          // Unlike the streamed case there is no second try, so a partial write counts as a full
          // disk.
          if (w < h->collectOffset) return done(RC_DISK_FULL);
        }
        h->collectOffset = 0;
        h->flags &= ~(uint32_t)FIOH_HEADER_DONE;
      }
    }
  }
  return done(0);
}

// ---- again, and the end ----

int fioReopen(fioHandle* h) {
  if (!h || h->magic != FIO_HANDLE_MAGIC) {
    FIO_TRACE_MSG2(TR_FILEOPS, TR_GENERAL, 20530);
    return RC_INVALID_HANDLE;
  }
  if (TRACE_ON(TR_FILEOPS)) traceMsg(ORVA_FILE, __LINE__, 20531);
  if (h->flags & FIOH_MECH_OPEN) closeMech(h);
  if (h->flags & FIOH_HL_OPEN) {
    int rc = HlClose(h->hl);
    h->hl = nullptr;
    // Cleared before the result is checked, so that fioClose does not close the same object again
    // after a failure here.
    h->flags &= ~(uint32_t)FIOH_HL_OPEN;
    if (rc) return rc;
  }
  int rc = HlOpen(h->spec, attrOf(h), h->mode, 0, &h->remaining, &h->hl);
  if (rc) return rc;
  h->row = 0;
  h->mech = nullptr;
  h->gathered = 0;
  h->padding = 0;
  h->collectEnd = 0;
  if (h->collect) BXM_FREE(h->collect);
  h->collect = nullptr;
  h->flags &= ~(uint32_t)(FIOH_MECH_OPEN | FIOH_DMH_DONE | FIOH_HEADER_DONE);
  h->flags |= FIOH_HL_OPEN;
  return 0;
}

// Releases the handle even when it returns an error, so it must not be used or closed again. If
// several steps fail, the code of the latest one is returned.
int fioClose(fioHandle* h) {
  if (!h || h->magic != FIO_HANDLE_MAGIC) {
    FIO_TRACE_MSG2(TR_FILEOPS, TR_GENERAL, 20532);
    return RC_INVALID_HANDLE;
  }
  const bool writing = h->mode == FIO_MODE_WRITE || h->mode == FIO_MODE_WRITE_NEW;
  int rc = 0;
  // Nothing runs between the data's last close and HlClose: the data
  // handle may serve HlClose.
  if (writing && (h->flags & FIOH_HL_OPEN) && h->hl) h->hl->flags |= HL_FLAG_CLOSING;
  // A restore's last block may be finished only by its close (a raw import,
  // a block cut short): that failure is the restore's.
  if (h->flags & FIOH_MECH_OPEN) {
    int mrc = closeMech(h);
    // In read modes a failing mechanism close is dropped; only the result of HlClose can then make
    // the call fail.
    if (writing) rc = mrc;
  }
  TRACE(TR_SDB, "fioClose()----E n d  S D B  T r a c e---- \n\n");
  // Covers a file whose stream brought no block that settled its data, for example a version byte
  // followed directly by the end block. It has to happen while the object is still open.
  if (writing && (h->flags & FIOH_DATA_PENDING) && fileOrOther(h) && (h->flags & FIOH_HL_OPEN)) {
    int erc = emptyDataPart(h);
    rc = erc ? erc : rc;
  }
  if (h->flags & FIOH_HL_OPEN) {
    int hrc = HlClose(h->hl);
    rc = hrc ? hrc : rc;
  }
  h->magic = FIO_MAGIC_CLOSED;
  if (h->collect) BXM_FREE(h->collect);
  BXM_FREE(h);
  return rc;
}

// ---- directories on the way ----

int fioMkDirPath(fileSpec* spec, char* failedPath) {
  if (!spec) return RC_INVALID_PARM;
  const char* dp = fmGetDirPath(spec);
  if (!dp) return RC_NO_MEMORY;
  std::string dir = dp;
  if (TRACE_ON(TR_FILEOPS)) traceMsg(ORVA_FILE, __LINE__, 20522, dir.c_str());
  if (spec->isRoot) return 0;
  auto report = [&](const std::string& path) {
    if (failedPath) std::snprintf(failedPath, FIO_MKDIR_PATH_SIZE, "%s", path.c_str());
  };
  if (dir.size() > 1024) {
    report(dir);
    return RC_FIO_PATH_TOO_LONG;
  }
  // The directory path is the file space's prefix followed by hl; what lies
  // in the prefix must exist already.
  const std::string hl = spec->hl;
  if (hl.size() > dir.size()) return RC_INVALID_PARM;
  // For example, "\\srv\c$\a\b" with the hl "\a\b" gives the prefix "\\srv\c$". The length check
  // above keeps the subtraction from wrapping.
  const std::string prefix = dir.substr(0, dir.size() - hl.size());
  const char d = spec->delimiter ? spec->delimiter : '\\';
  // The server forms put the server's name before the file space.
  const bool fsLeads = (spec->tsaType != FM_TSA_SERVER && spec->tsaType != FM_TSA_DIRECTORY) ||
                       dir.compare(0, std::strlen(spec->fs), spec->fs) == 0;

  fileSpec* scratch = fmDupFileSpec(spec);
  if (!scratch) return RC_NO_MEMORY;
  fmSetLl(scratch, "");
  std::string cand = hl;
  fioAttrib a;
  int rc = 0;
  bool cut = false;
  for (;;) {
    if (cand.empty() || cand == std::string(1, d)) {  // down to the prefix: taken as there
      if (!fsLeads) {
        // The path does not begin with the file space (the server form):
        // nothing of it is known to exist, and nothing is made.
        fmDeleteFileSpec(scratch);
        return RC_FIO_NO_DRIVE;
      }
      rc = 0;
      // The prefix is not probed. A made-up directory record stands in for it so that the kind
      // test after the loop passes.
      std::memset(&a, 0, sizeof a);
      a.objType = FIO_OBJTYPE_DIR;
      break;
    }
    fmSetHl(scratch, cand.c_str());
    rc = fioGetAttrib(scratch, &a, 0);
    // Access denied counts as missing here, since a level may refuse its attributes and yet exist.
    // The walk goes on upwards, and the creation loop sorts such levels out when making them
    // fails.
    if (rc != RC_FIO_FILE_NOT_FOUND && rc != RC_FIO_PATH_NOT_FOUND && rc != RC_FIO_ACCESS_DENIED) break;
    size_t p = cand.find_last_of(d);
    if (p == std::string::npos) {
      fmDeleteFileSpec(scratch);
      return RC_FIO_NO_DRIVE;
    }
    cand.resize(p);
    cut = true;
  }
  fmDeleteFileSpec(scratch);
  if (rc != 0 && rc != RC_FIO_FILE_NOT_FOUND && rc != RC_FIO_PATH_NOT_FOUND) return rc;
  // Something other than a directory, such as a file, occupies a level of the path, so nothing can
  // be created below it.
  if (fioKind(&a) != FIO_KIND_DIR) {
    report(prefix + cand);
    return RC_FIO_NOT_DIRECTORY;
  }
  if (!cut) return 0;
  // Create each missing level below the existing one.
  for (size_t p = cand.size() + 1; p <= hl.size(); ++p) {
    if (p < hl.size() && hl[p] != d) continue;
    std::string path = prefix + hl.substr(0, p);
    // Doubled or trailing delimiters would name the same level again, so they are passed over.
    if (path.empty() || path.back() == d) continue;
    int mrc = fioMakeDirectory(path.c_str());
    if (mrc) {
      DWORD err = 0;
      // A failed create is fatal only if no directory is there afterwards. Another process may
      // have made it, or it may be a level that the upward walk took for missing.
      DWORD attr = uc_GetFileAttributes(path.c_str(), &err);
      if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) continue;  // made meanwhile
      FIO_TRACE_MSG2(TR_GENERAL, TR_FILEOPS, 20523, mrc, path.c_str());
      report(path);
      return mrc == RC_FIO_ACCESS_DENIED ? RC_FIO_MKDIR_FAILED : mrc;
    }
  }
  return 0;
}
