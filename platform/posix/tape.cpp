// Tape drives over image files of the host (layout in orva/hosttape.h,
// behaviour in win/wintape.h).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "kobject.h"
#include "orva/host.h"
#include "orva/hosttape.h"
#include "win/wintape.h"

namespace orva::k {
namespace {

constexpr uint64_t kRecords = 512;        // where the records begin
constexpr uint32_t kFilemark = 0;
constexpr uint32_t kSetmark = 0xFFFFFFFEu;
constexpr uint32_t kFlagProtected = 1, kFlagLoaded = 2, kFlagEcc = 4, kFlagCompression = 8, kFlagPadding = 16,
                   kFlagReportSmks = 32, kFlagVendor = 64;

// Valid tape names are "Tape" followed by one to three digits (any case).
bool tapeName(const std::string& n) {
  if (n.size() < 5 || n.size() > 7) return false;
  for (int i = 0; i < 4; ++i)
    if (tolower((unsigned char)n[i]) != "tape"[i]) return false;
  for (size_t i = 4; i < n.size(); ++i)
    if (!isdigit((unsigned char)n[i])) return false;
  return true;
}

std::string canonical(const std::string& n) { return "Tape" + n.substr(4); }

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
uint32_t get32(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t get64(const unsigned char* p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }
void putText(unsigned char* p, size_t room, const std::string& s) {
  memset(p, ' ', room);
  memcpy(p, s.data(), s.size() < room ? s.size() : room);
}

// Object kinds met on the medium.
enum class Obj { Data, Filemark, Setmark, End };

struct KTape : KDevice {
  int img = -1;
  bool canRead = false, canWrite = false;
  unsigned char hdr[kRecords] = {};

  ~KTape() override {
    if (img >= 0) ::close(img);  // closes the lock with it; nothing is written
  }

  uint32_t flags() const { return get32(hdr + 12); }
  void setFlag(uint32_t f, bool on) { put32(hdr + 12, on ? (flags() | f) : (flags() & ~f)); }
  bool loaded() const { return flags() & kFlagLoaded; }
  uint64_t capacity() const { return get64(hdr + 16); }
  uint32_t eotWarning() const { return get32(hdr + 24); }
  uint32_t minBlock() const { return get32(hdr + 32); }
  uint32_t maxBlock() const { return get32(hdr + 36); }
  uint32_t blockSize() const { return get32(hdr + 40); }
  uint64_t pos() const { return get64(hdr + 56); }
  void setPos(uint64_t p) { put64(hdr + 56, p); }

  DWORD saveHeader() {
    if (pwrite(img, hdr, sizeof hdr, 0) != (ssize_t)sizeof hdr) return ERROR_IO_DEVICE;
    return 0;
  }
  uint64_t end() const {
    struct stat st;
    if (fstat(img, &st) != 0 || (uint64_t)st.st_size < kRecords) return kRecords;
    return (uint64_t)st.st_size;
  }
  bool word(uint64_t at, uint32_t* w) const {
    unsigned char b[4];
    if (pread(img, b, 4, (off_t)at) != 4) return false;
    *w = get32(b);
    return true;
  }
  // The object at p going forward: its kind, its data length and the
  // position after it.
  Obj next(uint64_t p, uint32_t* len, uint64_t* after) const {
    uint32_t w = 0;
    if (p >= end() || !word(p, &w)) return Obj::End;
    *len = 0;
    *after = p + 4;
    if (w == kFilemark) return Obj::Filemark;
    if (w == kSetmark) return Obj::Setmark;
    *len = w;
    *after = p + 8 + w;
    return Obj::Data;
  }
  // The object before p: its kind and where it starts (End at the beginning).
  Obj prev(uint64_t p, uint64_t* start) const {
    uint32_t w = 0;
    if (p <= kRecords || !word(p - 4, &w)) return Obj::End;
    if (w == kFilemark || w == kSetmark) {
      *start = p - 4;
      return w == kFilemark ? Obj::Filemark : Obj::Setmark;
    }
    *start = p - 8 - w;
    return Obj::Data;
  }
  uint64_t logicalAt(uint64_t p) const {
    uint64_t n = 0, at = kRecords, after = 0;
    uint32_t len = 0;
    while (at < p && next(at, &len, &after) != Obj::End) {
      at = after;
      ++n;
    }
    return n;
  }

  DWORD medium() const { return loaded() ? 0 : ERROR_NO_MEDIA_IN_DRIVE; }

  // Cuts the data at the position: the new end of data.
  DWORD cut() {
    if (ftruncate(img, (off_t)pos()) != 0) return ERROR_IO_DEVICE;
    return 0;
  }
  DWORD appendRaw(const unsigned char* p, size_t n) {
    if (pwrite(img, p, n, (off_t)pos()) != (ssize_t)n) return ERROR_IO_DEVICE;
    setPos(pos() + n);
    return 0;
  }
  DWORD appendRecord(const unsigned char* data, uint32_t n) {
    std::vector<unsigned char> r(8 + (size_t)n);
    put32(r.data(), n);
    memcpy(r.data() + 4, data, n);
    put32(r.data() + 4 + n, n);
    return appendRaw(r.data(), r.size());
  }

  BOOL fail(DWORD e) {
    SetLastError(e);
    return FALSE;
  }

  BOOL read(LPVOID buf, DWORD n, LPDWORD got) override {
    if (got) *got = 0;
    if (!canRead) return fail(ERROR_ACCESS_DENIED);
    if (DWORD e = medium()) return fail(e);
    uint32_t bs = blockSize();
    unsigned char* out = static_cast<unsigned char*>(buf);
    if (bs == 0) {
      uint32_t len = 0;
      uint64_t after = 0;
      Obj o = next(pos(), &len, &after);
      if (o == Obj::End) return fail(ERROR_NO_DATA_DETECTED);
      setPos(after);
      saveHeader();
      if (o == Obj::Filemark) return fail(ERROR_FILEMARK_DETECTED);
      if (o == Obj::Setmark) return fail(ERROR_SETMARK_DETECTED);
      DWORD take = len < n ? len : n;
      if (take && pread(img, out, take, (off_t)(after - 4 - len)) != (ssize_t)take) return fail(ERROR_IO_DEVICE);
      if (got) *got = take;
      if (len > n) return fail(ERROR_MORE_DATA);
      SetLastError(0);
      return TRUE;
    }
    if (n % bs != 0) return fail(ERROR_INVALID_PARAMETER);
    DWORD done = 0;
    while (done < n) {
      uint32_t len = 0;
      uint64_t after = 0;
      Obj o = next(pos(), &len, &after);
      if (o != Obj::Data && done > 0) break;  // the mark is met by the next read
      if (o == Obj::End) return fail(ERROR_NO_DATA_DETECTED);
      if (o != Obj::Data) {
        setPos(after);
        saveHeader();
        return fail(o == Obj::Filemark ? ERROR_FILEMARK_DETECTED : ERROR_SETMARK_DETECTED);
      }
      if (len != bs) {
        setPos(after);
        saveHeader();
        if (got) *got = done;
        return fail(ERROR_INVALID_BLOCK_LENGTH);
      }
      if (pread(img, out + done, len, (off_t)(after - 4 - len)) != (ssize_t)len) return fail(ERROR_IO_DEVICE);
      setPos(after);
      done += len;
    }
    saveHeader();
    if (got) *got = done;
    SetLastError(0);
    return TRUE;
  }

  // Whether the data, once written up to `upto`, is inside the warning zone
  // or beyond the capacity.
  DWORD room(uint64_t upto, bool* warn) const {
    uint64_t used = upto - kRecords;
    if (used > capacity()) return ERROR_END_OF_MEDIA;
    *warn = eotWarning() > 0 && used + eotWarning() > capacity();
    return 0;
  }

  BOOL write(LPCVOID buf, DWORD n, LPDWORD put) override {
    if (put) *put = 0;
    if (!canWrite) return fail(ERROR_ACCESS_DENIED);
    if (DWORD e = medium()) return fail(e);
    if (flags() & kFlagProtected) return fail(ERROR_WRITE_PROTECT);
    if (n == 0) return SetLastError(0), TRUE;
    uint32_t bs = blockSize();
    if (bs != 0 && n % bs != 0) return fail(ERROR_INVALID_PARAMETER);
    uint32_t rec = bs ? bs : n;
    if (rec > maxBlock() || rec < minBlock()) return fail(ERROR_INVALID_PARAMETER);
    uint64_t records = n / rec;
    bool warn = false;
    if (DWORD e = room(pos() + n + 8 * records, &warn)) return fail(e);
    if (DWORD e = cut()) return fail(e);
    const unsigned char* p = static_cast<const unsigned char*>(buf);
    for (uint64_t i = 0; i < records; ++i)
      if (DWORD e = appendRecord(p + i * rec, rec)) return fail(e);
    saveHeader();
    if (put) *put = n;
    if (warn) return fail(ERROR_END_OF_MEDIA);
    SetLastError(0);
    return TRUE;
  }

  DWORD marks(DWORD type, DWORD count) {
    if (DWORD e = medium()) return e;
    if (type > TAPE_LONG_FILEMARKS) return ERROR_INVALID_PARAMETER;
    if (count == 0) return 0;  // a flush: everything is on the medium already
    if (!canWrite) return ERROR_ACCESS_DENIED;
    if (flags() & kFlagProtected) return ERROR_WRITE_PROTECT;
    bool warn = false;
    if (DWORD e = room(pos() + 4ull * count, &warn)) return e;
    if (DWORD e = cut()) return e;
    unsigned char w[4];
    put32(w, type == TAPE_SETMARKS ? kSetmark : kFilemark);
    for (DWORD i = 0; i < count; ++i)
      if (DWORD e = appendRaw(w, 4)) return e;
    saveHeader();
    return warn ? ERROR_END_OF_MEDIA : 0;
  }

  // Spaces over data records by a signed count.
  DWORD spaceBlocks(int32_t count) {
    uint64_t p = pos();
    DWORD rc = 0;
    if (count > 0) {
      for (int32_t i = 0; i < count; ++i) {
        uint32_t len = 0;
        uint64_t after = 0;
        Obj o = next(p, &len, &after);
        if (o == Obj::End) {
          rc = ERROR_NO_DATA_DETECTED;
          break;
        }
        p = after;
        if (o != Obj::Data) {
          rc = o == Obj::Filemark ? ERROR_FILEMARK_DETECTED : ERROR_SETMARK_DETECTED;
          break;
        }
      }
    } else {
      for (int64_t i = 0; i < -(int64_t)count; ++i) {
        uint64_t start = 0;
        Obj o = prev(p, &start);
        if (o == Obj::End) {
          rc = ERROR_BEGINNING_OF_MEDIA;
          break;
        }
        p = start;
        if (o != Obj::Data) {
          rc = o == Obj::Filemark ? ERROR_FILEMARK_DETECTED : ERROR_SETMARK_DETECTED;
          break;
        }
      }
    }
    setPos(p);
    saveHeader();
    return rc;
  }

  // Spaces over marks of one kind by a signed count; backwards it stops
  // before the last mark passed.
  DWORD spaceMarks(int32_t count, Obj kind) {
    uint64_t p = pos();
    DWORD rc = 0;
    if (count > 0) {
      int32_t seen = 0;
      while (seen < count) {
        uint32_t len = 0;
        uint64_t after = 0;
        Obj o = next(p, &len, &after);
        if (o == Obj::End) {
          rc = ERROR_NO_DATA_DETECTED;
          break;
        }
        p = after;
        if (o == kind) ++seen;
      }
    } else if (count < 0) {
      int64_t seen = 0;
      while (seen < -(int64_t)count) {
        uint64_t start = 0;
        Obj o = prev(p, &start);
        if (o == Obj::End) {
          rc = ERROR_BEGINNING_OF_MEDIA;
          break;
        }
        p = start;
        if (o == kind) ++seen;
      }
    }
    setPos(p);
    saveHeader();
    return rc;
  }

  DWORD locate(uint64_t object) {
    uint64_t p = kRecords, after = 0;
    uint32_t len = 0;
    for (uint64_t i = 0; i < object; ++i) {
      if (next(p, &len, &after) == Obj::End) {
        setPos(p);
        saveHeader();
        return ERROR_NO_DATA_DETECTED;
      }
      p = after;
    }
    setPos(p);
    saveHeader();
    return 0;
  }

  BOOL ioctl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) override;
};

KTape* tapeOf(HANDLE h, DWORD* err) {
  KObject* o = fromHandle(h);
  KTape* t = o && o->type == KType::File ? dynamic_cast<KTape*>(static_cast<KFd*>(o)) : nullptr;
  *err = t ? 0 : ERROR_INVALID_HANDLE;
  return t;
}

DWORD done(DWORD e) {
  SetLastError(e);
  return e;
}

// Fixed-format sense data of 18 bytes.
void sense(unsigned char* s, unsigned key, unsigned asc) {
  memset(s, 0, 18);
  s[0] = 0x70;
  s[2] = (unsigned char)key;
  s[7] = 10;
  s[12] = (unsigned char)asc;
}

BOOL KTape::ioctl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
  if (returned) *returned = 0;
  switch (code) {
    case IOCTL_SCSI_GET_ADDRESS: {
      if (!out || outSize < sizeof(SCSI_ADDRESS)) return fail(ERROR_INSUFFICIENT_BUFFER);
      SCSI_ADDRESS a{};
      a.Length = sizeof a;
      a.PortNumber = hdr[64];
      a.PathId = hdr[65];
      a.TargetId = hdr[66];
      a.Lun = hdr[67];
      memcpy(out, &a, sizeof a);
      if (returned) *returned = sizeof a;
      SetLastError(0);
      return TRUE;
    }
    case IOCTL_SCSI_PASS_THROUGH: {
      if (!in || inSize < sizeof(SCSI_PASS_THROUGH) || !out || outSize < sizeof(SCSI_PASS_THROUGH))
        return fail(ERROR_INVALID_PARAMETER);
      SCSI_PASS_THROUGH sp;
      memcpy(&sp, in, sizeof sp);
      if (sp.Length != sizeof(SCSI_PASS_THROUGH) || sp.CdbLength == 0 || sp.CdbLength > 16)
        return fail(ERROR_INVALID_PARAMETER);
      // The sense and data areas must lie inside the buffers given.
      DWORD room = inSize < outSize ? inSize : outSize;
      if (sp.DataTransferLength > 0 &&
          (sp.DataBufferOffset < sizeof sp || sp.DataBufferOffset > room ||
           sp.DataTransferLength > room - sp.DataBufferOffset))
        return fail(ERROR_INVALID_PARAMETER);
      if (sp.SenseInfoLength > 0 &&
          (sp.SenseInfoOffset < sizeof sp || sp.SenseInfoOffset > room || sp.SenseInfoLength > room - sp.SenseInfoOffset))
        return fail(ERROR_INVALID_PARAMETER);
      unsigned char* base = static_cast<unsigned char*>(out);
      if (out != in) memcpy(base, in, room);
      unsigned char s[18];
      bool check = false;
      DWORD moved = 0;
      const unsigned char op = sp.Cdb[0];
      if (op == 0x12 && sp.CdbLength >= 6 && !(sp.Cdb[1] & 1)) {  // standard INQUIRY
        unsigned char d[56] = {};
        d[0] = 0x01;  // sequential-access device
        d[1] = 0x80;  // removable medium
        d[2] = 0x02;
        d[3] = 0x02;
        d[4] = sizeof d - 5;
        memcpy(d + 8, hdr + 68, 48);  // vendor, product, revision, vendor specific
        DWORD want = sp.Cdb[4];
        moved = sizeof d;
        if (moved > want) moved = want;
        if (moved > sp.DataTransferLength) moved = sp.DataTransferLength;
        if (sp.DataIn != SCSI_IOCTL_DATA_IN) moved = 0;
        memcpy(base + sp.DataBufferOffset, d, moved);
      } else if (op == 0x00) {  // TEST UNIT READY
        if (!loaded()) {
          check = true;
          sense(s, 0x02, 0x3A);  // not ready, medium not present
        }
      } else {
        check = true;
        sense(s, 0x05, 0x20);  // illegal request, invalid command operation code
      }
      sp.ScsiStatus = check ? 0x02 : 0x00;
      sp.DataTransferLength = moved;
      if (check) {
        DWORD n = sp.SenseInfoLength < sizeof s ? sp.SenseInfoLength : (DWORD)sizeof s;
        memcpy(base + sp.SenseInfoOffset, s, n);
        sp.SenseInfoLength = (UCHAR)n;
      } else {
        sp.SenseInfoLength = 0;
      }
      memcpy(base, &sp, sizeof sp);
      if (returned) *returned = (DWORD)(moved ? sp.DataBufferOffset + moved : sizeof sp);
      SetLastError(0);
      return TRUE;
    }
    case IOCTL_TAPE_VENDOR_IDENTIFY: {
      if (!(flags() & kFlagVendor)) return fail(ERROR_INVALID_FUNCTION);
      if (!out || outSize < TAPE_VENDOR_IDENTIFY_SIZE) return fail(ERROR_INSUFFICIENT_BUFFER);
      unsigned char* b = static_cast<unsigned char*>(out);
      if (in && in != out) memcpy(b, in, inSize < TAPE_VENDOR_IDENTIFY_SIZE ? inSize : TAPE_VENDOR_IDENTIFY_SIZE);
      memcpy(b + 12, hdr + 68, 48);
      if (returned) *returned = TAPE_VENDOR_IDENTIFY_SIZE;
      SetLastError(0);
      return TRUE;
    }
    case IOCTL_TAPE_VENDOR_PREPARE: {
      if (!(flags() & kFlagVendor)) return fail(ERROR_INVALID_FUNCTION);
      if (!out || outSize < 4) return fail(ERROR_INSUFFICIENT_BUFFER);
      if (DWORD e = medium()) return fail(e);
      put32(static_cast<unsigned char*>(out), 0);
      if (returned) *returned = 4;
      SetLastError(0);
      return TRUE;
    }
    default:
      return fail(ERROR_INVALID_FUNCTION);
  }
}

}  // namespace

bool tapeDeviceOpen(const std::u16string& nm, DWORD access, DWORD disp, LPSECURITY_ATTRIBUTES sa, HANDLE* out) {
  // "\\.\TapeN" with either separator.
  if (nm.size() < 9) return false;
  auto sep = [](char16_t c) { return c == '\\' || c == '/'; };
  if (!sep(nm[0]) || !sep(nm[1]) || nm[2] != '.' || !sep(nm[3])) return false;
  std::string rest;
  for (size_t i = 4; i < nm.size(); ++i) {
    if (nm[i] > 0x7F) return false;
    rest += (char)nm[i];
  }
  if (!tapeName(rest)) return false;
  *out = INVALID_HANDLE_VALUE;
  if (disp != OPEN_EXISTING && disp != OPEN_ALWAYS) return SetLastError(ERROR_INVALID_PARAMETER), true;
  // Reserved bits of the access mask.
  if (access & 0x0CE00000u) return SetLastError(ERROR_INVALID_PARAMETER), true;
  std::string path = hostTapeImagePath(rest);
  bool rd = access & (GENERIC_READ | GENERIC_ALL | 0x0001u);
  bool wr = access & (GENERIC_WRITE | GENERIC_ALL | 0x0002u);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : errnoToWin32(errno)), true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return SetLastError(ERROR_SHARING_VIOLATION), true;
  }
  auto* t = new KTape();
  t->img = fd;
  t->canRead = rd;
  t->canWrite = wr;
  t->inheritable = sa && sa->bInheritHandle;
  if (pread(fd, t->hdr, sizeof t->hdr, 0) != (ssize_t)sizeof t->hdr || memcmp(t->hdr, "ORVATAPE", 8) != 0) {
    delete t;
    return SetLastError(ERROR_NOT_READY), true;
  }
  if (t->pos() < kRecords || t->pos() > t->end()) t->setPos(kRecords);
  SetLastError(0);
  *out = t;
  return true;
}

}  // namespace orva::k

using namespace orva::k;

std::string hostTapeImagePath(const std::string& name) {
  if (!tapeName(name)) return "";
  return hostPath("tapes/" + canonical(name) + ".tap");
}

bool hostTapeCreate(const HostTapeConfig& c) {
  if (!tapeName(c.name)) return false;
  std::string dir = hostPath("tapes");
  mkdir(dir.c_str(), 0700);
  unsigned char h[kRecords] = {};
  memcpy(h, "ORVATAPE", 8);
  put32(h + 8, 1);
  uint32_t f = (c.writeProtected ? kFlagProtected : 0) | (c.loaded ? kFlagLoaded : 0) | (c.ecc ? kFlagEcc : 0) |
               (c.compression ? kFlagCompression : 0) | (c.padding ? kFlagPadding : 0) |
               (c.reportSetmarks ? kFlagReportSmks : 0) | (c.vendorDriver ? kFlagVendor : 0);
  put32(h + 12, f);
  put64(h + 16, c.capacity);
  put32(h + 24, c.eotWarning);
  put32(h + 28, c.defaultBlock);
  put32(h + 32, c.minBlock);
  put32(h + 36, c.maxBlock);
  put32(h + 40, c.blockSize);
  uint32_t low = TAPE_DRIVE_FIXED_BLOCK | TAPE_DRIVE_VARIABLE_BLOCK | TAPE_DRIVE_ERASE_LONG | TAPE_DRIVE_ERASE_SHORT |
                 TAPE_DRIVE_WRITE_PROTECT | TAPE_DRIVE_GET_LOGICAL_BLK | TAPE_DRIVE_GET_ABSOLUTE_BLK |
                 TAPE_DRIVE_TAPE_CAPACITY | TAPE_DRIVE_TAPE_REMAINING | (c.ecc ? TAPE_DRIVE_ECC : 0) |
                 (c.compression ? TAPE_DRIVE_COMPRESSION : 0) | (c.padding ? TAPE_DRIVE_PADDING : 0) |
                 (c.reportSetmarks ? TAPE_DRIVE_REPORT_SMKS : 0);
  uint32_t high = (TAPE_DRIVE_LOAD_UNLOAD | TAPE_DRIVE_TENSION | TAPE_DRIVE_LOCK_UNLOCK | TAPE_DRIVE_SET_BLOCK_SIZE |
                   TAPE_DRIVE_ABSOLUTE_BLK | TAPE_DRIVE_LOGICAL_BLK | TAPE_DRIVE_END_OF_DATA |
                   TAPE_DRIVE_RELATIVE_BLKS | TAPE_DRIVE_FILEMARKS | TAPE_DRIVE_SETMARKS |
                   TAPE_DRIVE_REVERSE_POSITION | TAPE_DRIVE_WRITE_FILEMARKS | TAPE_DRIVE_WRITE_SETMARKS) &
                  ~TAPE_DRIVE_HIGH_FEATURES;
  put32(h + 44, low);
  put32(h + 48, high);
  put32(h + 52, 1);
  put64(h + 56, kRecords);
  h[64] = (unsigned char)c.port;
  h[65] = (unsigned char)c.path;
  h[66] = (unsigned char)c.target;
  h[67] = (unsigned char)c.lun;
  putText(h + 68, 8, c.vendor);
  putText(h + 76, 16, c.product);
  putText(h + 92, 4, c.revision);
  putText(h + 96, 20, c.vendorSpecific);
  std::string name = canonical(c.name);
  memcpy(h + 116, name.data(), name.size());
  std::string path = hostTapeImagePath(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, h, sizeof h) == (ssize_t)sizeof h;
  ::close(fd);
  if (!ok) return false;
  char key[160];
  snprintf(key, sizeof key, "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port %u\\Scsi Bus %u\\Target Id %u\\Logical Unit Id %u",
           c.port, c.path, c.target, c.lun);
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  LSTATUS rc = RegSetValueExA(k, "DeviceName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                              (DWORD)name.size() + 1);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

DWORD SetTapePosition(HANDLE h, DWORD method, DWORD partition, DWORD low, DWORD high, BOOL) {
  if (DWORD e = hostFaultHit("SetTapePosition")) return done(e);
  DWORD e = 0;
  KTape* t = tapeOf(h, &e);
  if (!t) return done(e);
  if (DWORD m = t->medium()) return done(m);
  switch (method) {
    case TAPE_REWIND:
      t->setPos(kRecords);
      t->saveHeader();
      return done(0);
    case TAPE_ABSOLUTE_BLOCK:
    case TAPE_LOGICAL_BLOCK:
    case TAPE_PSEUDO_LOGICAL_BLOCK:
      if (method != TAPE_ABSOLUTE_BLOCK && partition > 1) return done(ERROR_INVALID_PARAMETER);
      return done(t->locate((uint64_t)high << 32 | low));
    case TAPE_SPACE_END_OF_DATA:
      t->setPos(t->end());
      t->saveHeader();
      return done(0);
    case TAPE_SPACE_RELATIVE_BLOCKS:
      return done(t->spaceBlocks((int32_t)low));
    case TAPE_SPACE_FILEMARKS:
      return done(t->spaceMarks((int32_t)low, Obj::Filemark));
    case TAPE_SPACE_SETMARKS:
      return done(t->spaceMarks((int32_t)low, Obj::Setmark));
    case TAPE_SPACE_SEQUENTIAL_FMKS:
    case TAPE_SPACE_SEQUENTIAL_SMKS:
      return done(ERROR_INVALID_FUNCTION);
    default:
      return done(ERROR_INVALID_PARAMETER);
  }
}

DWORD GetTapePosition(HANDLE h, DWORD type, LPDWORD partition, LPDWORD low, LPDWORD high) {
  if (DWORD e = hostFaultHit("GetTapePosition")) return done(e);
  DWORD e = 0;
  KTape* t = tapeOf(h, &e);
  if (!t) return done(e);
  if (!partition || !low || !high) return done(ERROR_INVALID_PARAMETER);
  if (type > TAPE_PSEUDO_LOGICAL_POSITION) return done(ERROR_INVALID_PARAMETER);
  if (DWORD m = t->medium()) return done(m);
  uint64_t n = t->logicalAt(t->pos());
  *partition = type == TAPE_ABSOLUTE_POSITION ? 0 : 1;
  *low = (DWORD)n;
  *high = (DWORD)(n >> 32);
  return done(0);
}

DWORD PrepareTape(HANDLE h, DWORD op, BOOL) {
  if (DWORD e = hostFaultHit("PrepareTape")) return done(e);
  DWORD e = 0;
  KTape* t = tapeOf(h, &e);
  if (!t) return done(e);
  switch (op) {
    case TAPE_LOAD:
      t->setFlag(kFlagLoaded, true);
      t->setPos(kRecords);
      break;
    case TAPE_UNLOAD:
      if (DWORD m = t->medium()) return done(m);
      t->setFlag(kFlagLoaded, false);
      t->setPos(kRecords);
      break;
    case TAPE_TENSION:
      if (DWORD m = t->medium()) return done(m);
      t->setPos(kRecords);
      break;
    case TAPE_LOCK:
    case TAPE_UNLOCK:
      return done(t->medium());
    case TAPE_FORMAT:
      return done(ERROR_INVALID_FUNCTION);
    default:
      return done(ERROR_INVALID_PARAMETER);
  }
  return done(t->saveHeader());
}

DWORD EraseTape(HANDLE h, DWORD type, BOOL) {
  if (DWORD e = hostFaultHit("EraseTape")) return done(e);
  DWORD e = 0;
  KTape* t = tapeOf(h, &e);
  if (!t) return done(e);
  if (type != TAPE_ERASE_SHORT && type != TAPE_ERASE_LONG) return done(ERROR_INVALID_PARAMETER);
  if (DWORD m = t->medium()) return done(m);
  if (!t->canWrite) return done(ERROR_ACCESS_DENIED);
  if (t->flags() & kFlagProtected) return done(ERROR_WRITE_PROTECT);
  return done(t->cut());
}

DWORD WriteTapemark(HANDLE h, DWORD type, DWORD count, BOOL) {
  if (DWORD e = hostFaultHit("WriteTapemark")) return done(e);
  DWORD e = 0;
  KTape* t = tapeOf(h, &e);
  if (!t) return done(e);
  return done(t->marks(type, count));
}

DWORD GetTapeParameters(HANDLE h, DWORD op, LPDWORD size, LPVOID info) {
  if (DWORD e = hostFaultHit("GetTapeParameters")) return done(e);
  DWORD e = 0;
  KTape* t = tapeOf(h, &e);
  if (!t) return done(e);
  if (!size) return done(ERROR_INVALID_PARAMETER);
  const unsigned char* hd = t->hdr;
  if (op == GET_TAPE_DRIVE_INFORMATION) {
    if (*size < sizeof(TAPE_GET_DRIVE_PARAMETERS) || !info) {
      *size = sizeof(TAPE_GET_DRIVE_PARAMETERS);
      return done(ERROR_MORE_DATA);
    }
    TAPE_GET_DRIVE_PARAMETERS d{};
    uint32_t f = t->flags();
    d.ECC = (f & kFlagEcc) != 0;
    d.Compression = (f & kFlagCompression) != 0;
    d.DataPadding = (f & kFlagPadding) != 0;
    d.ReportSetmarks = (f & kFlagReportSmks) != 0;
    d.DefaultBlockSize = get32(hd + 28);
    d.MaximumBlockSize = get32(hd + 36);
    d.MinimumBlockSize = get32(hd + 32);
    d.MaximumPartitionCount = get32(hd + 52);
    d.FeaturesLow = get32(hd + 44);
    d.FeaturesHigh = get32(hd + 48) & ~TAPE_DRIVE_HIGH_FEATURES;
    d.EOTWarningZoneSize = get32(hd + 24);
    memcpy(info, &d, sizeof d);
    *size = sizeof d;
    return done(0);
  }
  if (op == GET_TAPE_MEDIA_INFORMATION) {
    if (*size < sizeof(TAPE_GET_MEDIA_PARAMETERS) || !info) {
      *size = sizeof(TAPE_GET_MEDIA_PARAMETERS);
      return done(ERROR_MORE_DATA);
    }
    if (DWORD m = t->medium()) return done(m);
    TAPE_GET_MEDIA_PARAMETERS m{};
    uint64_t used = t->end() - kRecords;
    m.Capacity.QuadPart = (LONGLONG)t->capacity();
    m.Remaining.QuadPart = used >= t->capacity() ? 0 : (LONGLONG)(t->capacity() - used);
    m.BlockSize = t->blockSize();
    m.PartitionCount = 1;
    m.WriteProtected = (t->flags() & kFlagProtected) != 0;
    memcpy(info, &m, sizeof m);
    *size = sizeof m;
    return done(0);
  }
  return done(ERROR_INVALID_PARAMETER);
}

DWORD SetTapeParameters(HANDLE h, DWORD op, LPVOID info) {
  if (DWORD e = hostFaultHit("SetTapeParameters")) return done(e);
  DWORD e = 0;
  KTape* t = tapeOf(h, &e);
  if (!t) return done(e);
  if (!info) return done(ERROR_INVALID_PARAMETER);
  if (op == SET_TAPE_MEDIA_INFORMATION) {
    if (DWORD m = t->medium()) return done(m);
    DWORD bs = static_cast<TAPE_SET_MEDIA_PARAMETERS*>(info)->BlockSize;
    if (bs != 0 && (bs < t->minBlock() || bs > t->maxBlock())) return done(ERROR_INVALID_PARAMETER);
    put32(t->hdr + 40, bs);
    return done(t->saveHeader());
  }
  if (op == SET_TAPE_DRIVE_INFORMATION) {
    auto* d = static_cast<TAPE_SET_DRIVE_PARAMETERS*>(info);
    t->setFlag(kFlagEcc, d->ECC);
    t->setFlag(kFlagCompression, d->Compression);
    t->setFlag(kFlagPadding, d->DataPadding);
    t->setFlag(kFlagReportSmks, d->ReportSetmarks);
    put32(t->hdr + 24, d->EOTWarningZoneSize);
    return done(t->saveHeader());
  }
  return done(ERROR_INVALID_PARAMETER);
}

DWORD GetTapeStatus(HANDLE h) {
  if (DWORD e = hostFaultHit("GetTapeStatus")) return done(e);
  DWORD e = 0;
  KTape* t = tapeOf(h, &e);
  if (!t) return done(e);
  return done(t->medium());
}
