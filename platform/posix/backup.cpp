// Backup streams of the NTFS model: BackupRead and BackupWrite in the
// Windows record layout, the raw form of encrypted files, EncryptFile and
// DecryptFile, and the stream enumeration of "bxmntapi.dll".
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include "fsint.h"
#include "orva/host.h"

using namespace orva::fs;
using namespace orva::k;

namespace {

// Returns FALSE so that a BOOL function can set the error and leave in one statement, `return
// fail(e)`. The raw encryption calls return the code itself and don't use it.
BOOL fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

// The fixed part before the name: id at byte 0, attributes at 4, data size at 8, name length in
// bytes at 16. sizeof(WIN32_STREAM_ID) would count the name array and padding as well.
constexpr size_t kHeader = WIN32_STREAM_ID_HEADER_SIZE;

// ------------------------------------------------------------ reading --

// One record: its data is `prefix`, then `len` bytes of `fd` from `off`.
struct Piece {
  DWORD id = 0, attrs = 0;
  std::u16string name;
  std::string prefix;
  int fd = -1;
  off_t off = 0;
  ULONGLONG len = 0;
  // What the header announces: prefix and file bytes, without header or name. A sparse block with
  // 4096 bytes of data has an 8-byte prefix, so its size is 4104 and its total is kHeader + 4104.
  ULONGLONG size() const { return prefix.size() + len; }
  ULONGLONG total() const { return kHeader + name.size() * 2 + size(); }
};

// The records still to be given, with the read position kept between calls. The destructor closes
// `fds`, so a copy would close them twice: pass a Plan by reference. Descriptors that belong to a
// caller's handle stay out of `fds`.
struct Plan {
  std::vector<Piece> pieces;
  std::vector<int> fds;  // opened for the plan
  size_t at = 0;         // piece
  ULONGLONG in = 0;      // bytes of it given
  ~Plan() {
    for (int fd : fds) close(fd);
  }
};

// Choices of the caller. The raw export switches `extras` off; the stream enumeration switches
// `open` off, because it reports sizes and reads no data.
struct Want {
  bool security = false;
  DWORD securityParts = 0;
  bool extras = true;  // object id and reparse data
  bool open = true;    // open the streams to read them (not to count them)
};

// The records of an object.  `fd` reads the unnamed data (-1: not read);
// `fdReads` false: it is an O_PATH descriptor, which tells the object's
// state but reads nothing.
DWORD plan(const std::string& path, int fd, const Want& w, Plan& p, bool fdReads = true) {
  // Pieces are added in the order they are given out: security, data or sparse blocks, alternate
  // streams, object id, reparse data. After an error, whatever was already put in p.fds is closed
  // by the Plan's destructor.
  struct stat st;
  if ((fd >= 0 ? fstat(fd, &st) : stat(path.c_str(), &st)) != 0) return errnoToWin32(errno);
  // The record and the descriptor through the file's descriptor where there
  // is one: a file renamed since its open answers for itself, not for what
  // took its name.
  const std::string record = fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : path;
  Stored s = readStored(record, st);
  bool dir = S_ISDIR(st.st_mode);
  p.pieces.reserve(2);  // most objects: a descriptor and their data
  if (w.security) {
    Piece x;
    x.id = BACKUP_SECURITY_DATA;
    x.attrs = STREAM_CONTAINS_SECURITY;
    // A plan that only counts puts the length in `len` and keeps no bytes; size() comes out the
    // same either way.
    if (w.open)
      x.prefix = descriptorBytes(record, w.securityParts);
    else
      x.len = descriptorLength(record, w.securityParts, &st);
    p.pieces.push_back(std::move(x));
  }
  // A directory has no unnamed data and so gets no data record, but it can still have alternate
  // streams and the records after them.
  if (!dir) {
    ULONGLONG size = (ULONGLONG)st.st_size;
    if (attributesOf(st, s) & FILE_ATTRIBUTE_SPARSE_FILE) {
      // Counting needs the ranges too.
      const bool own = fd < 0 || !fdReads;
      int rfd = !own ? fd
                     : open(fd >= 0 ? ("/proc/self/fd/" + std::to_string(fd)).c_str() : path.c_str(), O_RDONLY | O_CLOEXEC);
      off_t pos = 0;
      while (rfd >= 0 && (ULONGLONG)pos < size) {
        off_t data = lseek(rfd, pos, SEEK_DATA);
        if (data < 0) {
          // ENXIO means that no data follows `pos`: the rest is one hole, which the closing record
          // covers. After another error the rest is taken as data from `pos`, which copies more
          // but loses nothing.
          if (errno == ENXIO) break;
          data = pos;
        }
        off_t hole = lseek(rfd, data, SEEK_HOLE);
        // A file that grew since its fstat can report a hole past `size`; the range is cut there
        // so the blocks agree with the closing record.
        if (hole < 0 || (ULONGLONG)hole > size) hole = (off_t)size;
        // `pos` must move forward on each turn. Data that starts at or past `size` gives an empty
        // or negative range after the cut above, and ends the loop.
        if (hole <= data) break;
        Piece x;
        x.id = BACKUP_SPARSE_BLOCK;
        x.attrs = STREAM_SPARSE_ATTRIBUTE;
        // The data of a sparse block starts with its 8-byte file offset. In a 1048576-byte file
        // with data only from 65536 to 131072, one block has offset 65536 and len 65536, and the
        // closing block has offset 1048576 and no data.
        LONGLONG o = data;
        x.prefix.assign(reinterpret_cast<const char*>(&o), 8);
        x.fd = rfd;
        x.off = data;
        x.len = (ULONGLONG)(hole - data);
        p.pieces.push_back(std::move(x));
        pos = hole;
      }
      // A counting plan closes the descriptor at once, though its pieces keep the number. Such a
      // plan may be measured but must not go to readPlan.
      if (rfd >= 0 && own) {
        if (w.open)
          p.fds.push_back(rfd);
        else
          close(rfd);
      }
      // A closing block with the file size as offset and no data. Writer::end extends the file to
      // that offset, which restores a hole at the end; for a file that is all hole it is the only
      // block.
      Piece end;
      end.id = BACKUP_SPARSE_BLOCK;
      end.attrs = STREAM_SPARSE_ATTRIBUTE;
      LONGLONG o = (LONGLONG)size;
      end.prefix.assign(reinterpret_cast<const char*>(&o), 8);
      p.pieces.push_back(std::move(end));
    } else {
      // An empty file gets this record too, with size 0.
      Piece x;
      x.id = BACKUP_DATA;
      x.fd = fd;
      x.len = size;
      p.pieces.push_back(std::move(x));
    }
  }
  if (!s.id.empty()) {
    for (const StreamFile& sf : streamsOf(s.id)) {
      Piece x;
      x.id = BACKUP_ALTERNATE_DATA;
      // The record carries the full form of the name: a stream "abc" becomes ":abc:$DATA", 10
      // units or 20 bytes. Writer::begin and fillRecord take the same 7 units off again.
      x.name = u":" + sf.name + u":$DATA";
      x.len = (ULONGLONG)sf.st.st_size;
      // Opened now and owned by the plan, so the data can be read over many later calls. A stream
      // that can't be opened fails the whole plan.
      if (w.open) {
        x.fd = open(sf.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (x.fd < 0) return errnoToWin32(errno);
        p.fds.push_back(x.fd);
      }
      p.pieces.push_back(std::move(x));
    }
  }
  if (w.extras && s.hasObjectId) {
    Piece x;
    x.id = BACKUP_OBJECT_ID;
    // The object id also stands in as birth object id; the other fields stay zero. On the way back
    // Writer::end uses only the first 16 bytes.
    FILE_OBJECTID_BUFFER b{};
    memcpy(b.ObjectId, s.objectId, 16);
    memcpy(b.BirthObjectId, s.objectId, 16);
    x.prefix.assign(reinterpret_cast<const char*>(&b), sizeof b);
    p.pieces.push_back(std::move(x));
  }
  if (w.extras && s.tag) {
    // The reparse data of the record just read (as getReparseData finds it).
    std::string data;
    // Reparse data begins with an 8-byte header (tag, length, reserved); anything shorter gets no
    // record.
    if (!s.id.empty() && readEntryFile(s.id, "reparse", data) && data.size() >= 8) {
      Piece x;
      x.id = BACKUP_REPARSE_DATA;
      x.prefix = data;
      p.pieces.push_back(std::move(x));
    }
  }
  return 0;
}

// The next bytes of the plan; 0 at the end.  A piece whose file gives
// fewer bytes than it announced (it shrank) is filled with zeros, so the
// records that follow stay where their headers say.
DWORD readPlan(Plan& p, BYTE* out, DWORD want, DWORD& got) {
  // Each turn copies from one region of the current piece: header and name, then prefix, then file
  // data. `p.in` counts through all three, so a call may stop at any byte, even inside a header,
  // and the next one goes on from there.
  got = 0;
  while (got < want && p.at < p.pieces.size()) {
    const Piece& x = p.pieces[p.at];
    ULONGLONG nameBytes = x.name.size() * 2;
    ULONGLONG headEnd = kHeader + nameBytes, prefixEnd = headEnd + x.prefix.size();
    ULONGLONG total = x.total();
    // Tested before any copying, so a piece without data is left as soon as its header is out. A
    // piece that ends exactly at the end of the buffer is stepped over by the next call.
    if (p.in >= total) {
      ++p.at;
      p.in = 0;
      continue;
    }
    DWORD room = want - got;
    // The header is built again for each call that starts inside it, as a small buffer may have
    // taken only part of it.
    if (p.in < headEnd) {
      BYTE head[kHeader + 520];
      DWORD id = x.id, attrs = x.attrs, ns = (DWORD)nameBytes;
      ULONGLONG size = x.size();
      memcpy(head, &id, 4);
      memcpy(head + 4, &attrs, 4);
      memcpy(head + 8, &size, 8);
      memcpy(head + 16, &ns, 4);
      memcpy(head + kHeader, x.name.data(), nameBytes);
      DWORD n = (DWORD)std::min<ULONGLONG>(room, headEnd - p.in);
      memcpy(out + got, head + p.in, n);
      got += n;
      p.in += n;
    } else if (p.in < prefixEnd) {
      DWORD n = (DWORD)std::min<ULONGLONG>(room, prefixEnd - p.in);
      memcpy(out + got, x.prefix.data() + (p.in - headEnd), n);
      got += n;
      p.in += n;
    } else {
      // Position within the file part, without header, name and prefix. pread takes an explicit
      // offset, so the pieces of a sparse file can share one descriptor.
      ULONGLONG done = p.in - prefixEnd;
      DWORD n = (DWORD)std::min<ULONGLONG>(room, x.len - done);
      ssize_t r = 0;
      // Without a descriptor `r` stays 0 and all `n` bytes are filled with zeros below.
      while (x.fd >= 0) {
        r = pread(x.fd, out + got, n, x.off + (off_t)done);
        if (r < 0 && errno == EINTR) continue;
        break;
      }
      if (r < 0) return errnoToWin32(errno);
      if ((DWORD)r < n) memset(out + got + r, 0, n - (DWORD)r);
      got += n;
      p.in += n;
    }
  }
  return 0;
}

// ------------------------------------------------------------ writing --

// Applies a backup stream to an object as it arrives.
class Writer {
 public:
  // `fd` is borrowed: the caller closes it, after the Writer is gone. It is -1 for a directory.
  // `handle` is needed only to set security and may be null.
  Writer(std::string path, int fd, bool dir, KFile* handle, bool security)
      : path_(std::move(path)), fd_(fd), dir_(dir), handle_(handle), security_(security) {}
  // Closes an alternate stream that is still open when the input breaks off inside its record.
  ~Writer() { closeStream(); }

  // Takes input cut at any point, down to single bytes. `have_`, `name_` and `done_` tell whether
  // the next byte belongs to a header, a name or data. Returns 0 or a Win32 error.
  DWORD write(const BYTE* in, DWORD n) {
    DWORD i = 0;
    while (i < n) {
      if (have_ < kHeader) {
        DWORD k = std::min<DWORD>(n - i, (DWORD)(kHeader - have_));
        memcpy(head_ + have_, in + i, k);
        have_ += k;
        i += k;
        if (have_ == kHeader) {
          memcpy(&id_, head_, 4);
          memcpy(&size_, head_ + 8, 8);
          memcpy(&nameSize_, head_ + 16, 4);
          // UTF-16 names have an even number of bytes. Sizes of 2^62 and more are refused, so that
          // `size_` stays positive when it is cast to off_t.
          if ((nameSize_ & 1) || nameSize_ > 514 || (size_ >> 62)) return ERROR_INVALID_DATA;
          name_.clear();
          done_ = 0;
          // A record with a name waits for the name branch below; one without would never get
          // there, so it begins here.
          if (nameSize_ == 0)
            if (DWORD e = started()) return e;
        }
        continue;
      }
      if (name_.size() < nameSize_) {
        DWORD k = std::min<DWORD>(n - i, (DWORD)(nameSize_ - name_.size()));
        name_.append(reinterpret_cast<const char*>(in + i), k);
        i += k;
        if (name_.size() == nameSize_)
          if (DWORD e = started()) return e;
        continue;
      }
      // `k` is at least 1: records without data are finished in started() and never reach this
      // point.
      DWORD k = (DWORD)std::min<ULONGLONG>(n - i, size_ - done_);
      if (DWORD e = data(in + i, k)) return e;
      i += k;
      // Advanced only after data(), which uses `done_` as the offset of the chunk's first byte
      // within the record.
      done_ += k;
      if (done_ == size_) {
        if (DWORD e = end()) return e;
        // Back at a boundary: the next byte starts a new header.
        have_ = 0;
      }
    }
    return 0;
  }
  // Between records (a stream that ends here is complete).
  bool atBoundary() const { return have_ == 0; }

 private:
  // Header and name are in: a record without data is done at once.
  DWORD started() {
    if (DWORD e = begin()) return e;
    if (size_ != 0) return 0;
    have_ = 0;
    return end();
  }

  // Prepares the place the record's data goes to. Where `target_` stays -1, data() drops the bytes
  // of a data record; a directory's BACKUP_DATA is passed over in this way.
  DWORD begin() {
    collect_.clear();
    target_ = -1;
    if (id_ == BACKUP_DATA && !dir_ && fd_ >= 0) {
      // Emptied first because put() skips blocks of zeros: old contents would show through where
      // nothing is written.
      if (ftruncate(fd_, 0) != 0) return errnoToWin32(errno);
      target_ = fd_;
      base_ = 0;
    } else if (id_ == BACKUP_SPARSE_BLOCK && !dir_ && fd_ >= 0) {
      // Only the first sparse block empties the file; the later ones add their ranges to it. The
      // sparse attribute makes a later plan() describe the file in blocks again.
      if (!sparse_) {
        sparse_ = true;
        if (ftruncate(fd_, 0) != 0) return errnoToWin32(errno);
        Stored s = readStored(path_);
        struct stat st;
        if (stat(path_.c_str(), &st) == 0)
          storeAttributes(path_, st, (attributesOf(st, s) & ~(DWORD)FILE_ATTRIBUTE_DIRECTORY) | FILE_ATTRIBUTE_SPARSE_FILE);
      }
    } else if (id_ == BACKUP_ALTERNATE_DATA) {
      std::u16string nm(nameSize_ / 2, u'\0');
      memcpy(nm.data(), name_.data(), nameSize_);
      // The shortest valid name has 8 units: a colon, one character and ":$DATA". For ":ab:$DATA"
      // (9 units) the suffix starts at unit 3, and the substr below takes 2 units from unit 1,
      // "ab".
      if (nm.size() < 8 || nm[0] != ':' || !sameNoCase(std::u16string_view(nm).substr(nm.size() - 6), u":$DATA"))
        return ERROR_INVALID_DATA;
      std::u16string stream = nm.substr(1, nm.size() - 7);
      if (!validStreamName(stream)) return ERROR_INVALID_DATA;
      std::string id;
      if (DWORD e = storeIdOf(path_, true, id)) return e;
      bool exists = false;
      std::string file = streamFileOf(id, stream, &exists);
      closeStream();
      stream_ = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (stream_ < 0) return errnoToWin32(errno);
      target_ = stream_;
      base_ = 0;
    }
    return 0;
  }

  // `p` holds the record's data from offset `done_` on.
  DWORD data(const BYTE* p, DWORD n) {
    switch (id_) {
      case BACKUP_DATA:
      case BACKUP_ALTERNATE_DATA:
        return target_ >= 0 ? put(target_, base_ + (off_t)done_, p, n) : 0;
      case BACKUP_SPARSE_BLOCK: {
        if (dir_ || fd_ < 0) return 0;
        // The first 8 data bytes are the file offset and may come in parts. With chunks of 5 and
        // 100 bytes, the first only fills `collect_`; the second gives 3 more (k = 3), and its
        // other 97 go to at + (5 + 3 - 8) = at. The next chunk has done_ = 105 and k = 0, and goes
        // to at + 97.
        DWORD k = 0;
        while (done_ + k < 8 && k < n) collect_ += (char)p[k++];
        if (done_ + k < 8) return 0;
        LONGLONG at;
        memcpy(&at, collect_.data(), 8);
        if (at < 0) return ERROR_INVALID_DATA;
        return k < n ? put(fd_, (off_t)at + (off_t)(done_ + k - 8), p + k, n - k) : 0;
      }
      case BACKUP_SECURITY_DATA:
      case BACKUP_OBJECT_ID:
      case BACKUP_REPARSE_DATA:
        // These records are kept in memory until end(); the limit of 1 MiB (1048576 bytes) stops a
        // huge announced size from using it up.
        if (collect_.size() + n > (1u << 20)) return ERROR_INVALID_DATA;
        collect_.append(reinterpret_cast<const char*>(p), n);
        return 0;
      default:
        return 0;  // unknown records are passed over
    }
  }

  DWORD end() {
    switch (id_) {
      case BACKUP_DATA:
        // Sets the length, as zeros at the end may not have been written: 8192 aligned zero bytes
        // cause no write at all, and the file gets its 8192 bytes only here.
        if (target_ >= 0 && ftruncate(target_, (off_t)size_) != 0) return errnoToWin32(errno);
        return 0;
      case BACKUP_ALTERNATE_DATA: {
        // The error is taken before closeStream(), because close can change errno.
        DWORD e = target_ >= 0 && ftruncate(target_, (off_t)size_) != 0 ? errnoToWin32(errno) : 0;
        closeStream();
        return e;
      }
      case BACKUP_SPARSE_BLOCK: {
        // With fewer than 8 bytes there is no complete offset in `collect_` to read.
        if (dir_ || fd_ < 0 || size_ < 8) return 0;
        LONGLONG at;
        memcpy(&at, collect_.data(), 8);
        off_t endAt = (off_t)at + (off_t)(size_ - 8);
        struct stat st;
        // Only extends, never shortens: an earlier block may reach further than this one.
        if (fstat(fd_, &st) == 0 && st.st_size < endAt && ftruncate(fd_, endAt) != 0) return errnoToWin32(errno);
        return 0;
      }
      case BACKUP_SECURITY_DATA:
        return security_ ? applySecurity() : 0;
      case BACKUP_OBJECT_ID: {
        // Only the id itself is used, so both a bare 16-byte id and a whole FILE_OBJECTID_BUFFER
        // are accepted.
        if (collect_.size() < 16) return ERROR_INVALID_DATA;
        Stored s = readStored(path_);
        struct stat st;
        // Without stored values, the present attributes and creation time are put in first;
        // otherwise the record written below would hold defaults in their place.
        if (!s.has && stat(path_.c_str(), &st) == 0) {
          s.has = true;
          s.attrs = attributesOf(st, s) & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
          s.created = creationTime(path_, st, s);
        }
        s.hasObjectId = true;
        memcpy(s.objectId, collect_.data(), 16);
        return writeStored(path_, s);
      }
      case BACKUP_REPARSE_DATA:
        return setReparseData(path_, collect_);
      default:
        return 0;
    }
  }

  // Sets the parts that the descriptor really has; an absent owner, group or list is not named in
  // `what`, so the object keeps its own.
  DWORD applySecurity() {
    if (!handle_) return 0;
    if (collect_.size() < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return ERROR_INVALID_DATA;
    SECURITY_DESCRIPTOR_RELATIVE r;
    memcpy(&r, collect_.data(), sizeof r);
    // Only the self-relative form holds offsets into the collected bytes; the absolute form holds
    // pointers, which mean nothing here.
    if (!(r.Control & SE_SELF_RELATIVE)) return ERROR_INVALID_DATA;
    SECURITY_INFORMATION what = 0;
    if (r.Owner) what |= OWNER_SECURITY_INFORMATION;
    if (r.Group) what |= GROUP_SECURITY_INFORMATION;
    if (r.Control & SE_DACL_PRESENT) what |= DACL_SECURITY_INFORMATION;
    if (r.Control & SE_SACL_PRESENT) what |= SACL_SECURITY_INFORMATION;
    if (!what) return 0;
    // The descriptor must lie within what came.
    if (!descriptorWithin(collect_.data(), collect_.size())) return ERROR_INVALID_SECURITY_DESCR;
    return SetKernelObjectSecurity(handle_, what, collect_.data()) ? 0 : GetLastError();
  }

  // Writes, leaving whole blocks of zeros as holes.
  static DWORD put(int fd, off_t at, const BYTE* p, DWORD n) {
    // Blocks are counted from the start of the file, not of the buffer. For at = 4000 and n =
    // 10000 the steps are 96, 4096, 4096 and 1712 bytes, and only the two whole blocks can become
    // holes. The caller must have emptied the file before, or old data would stay in a skipped
    // block.
    static const BYTE zeros[4096] = {};
    DWORD i = 0;
    while (i < n) {
      off_t pos = at + (off_t)i;
      DWORD k = std::min<DWORD>(n - i, (DWORD)(4096 - (pos % 4096)));
      if (k == 4096 && memcmp(p + i, zeros, 4096) == 0) {
        i += k;
        continue;
      }
      ssize_t w = pwrite(fd, p + i, k, pos);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno == ENOSPC ? ERROR_DISK_FULL : errnoToWin32(errno);
      // After a short write the next turn goes on from the new position, up to the same block
      // boundary.
      i += (DWORD)w;
    }
    return 0;
  }

  void closeStream() {
    if (stream_ >= 0) close(stream_);
    stream_ = -1;
    // `target_` may be the stream just closed; it must not be used after that, as the number can
    // be given to another file.
    if (target_ != fd_) target_ = -1;
  }

  std::string path_;
  int fd_;
  bool dir_;
  KFile* handle_;
  bool security_;
  BYTE head_[kHeader] = {};
  // Header bytes received: 0 between records, kHeader while name and data come in.
  DWORD have_ = 0;
  DWORD id_ = 0, nameSize_ = 0;
  ULONGLONG size_ = 0, done_ = 0;
  // `name_` holds the raw name bytes; `collect_` holds a record that is applied as a whole, or the
  // offset of a sparse block.
  std::string name_, collect_;
  // `stream_` is owned by the Writer; `target_` only repeats it or `fd_`.
  int stream_ = -1, target_ = -1;
  off_t base_ = 0;
  bool sparse_ = false;
};

// The context behind BackupRead's and BackupWrite's LPVOID.
struct BackupContext {
  static constexpr uint32_t kMagic = 0x4B435542;  // "BUCK"
  uint32_t magic = kMagic;
  // One of the two is set, by the call that makes the context. BackupRead refuses a context made
  // by BackupWrite, and the other way round.
  std::unique_ptr<Plan> reading;
  std::unique_ptr<Writer> writing;
};

// Gives null both for an empty context and for one with the wrong magic; callers look at *ctx to
// tell the two apart.
BackupContext* contextOf(LPVOID* ctx) {
  auto* c = static_cast<BackupContext*>(*ctx);
  return c && c->magic == BackupContext::kMagic ? c : nullptr;
}

// Also clears the caller's pointer, so a second abort finds nothing to release and a later call
// starts anew.
void endContext(LPVOID* ctx) {
  if (BackupContext* c = contextOf(ctx)) {
    c->magic = 0;
    delete c;
  }
  *ctx = nullptr;
}

// ------------------------------------------------------- raw encryption --

struct RawContext {
  static constexpr uint32_t kMagic = 0x57415243;
  uint32_t magic = kMagic;
  bool import = false;
  // For an export this comes from the object found, for an import from CREATE_FOR_DIR.
  bool dir = false;
  std::string path;
};

RawContext* rawOf(PVOID ctx) {
  auto* c = static_cast<RawContext*>(ctx);
  return c && c->magic == RawContext::kMagic ? c : nullptr;
}

// An export needs an existing encrypted object and changes nothing. An import creates or empties
// the target here and marks it encrypted; the contents follow in WriteEncryptedFileRaw. `ctx` is
// set only on success.
DWORD openRaw(const std::u16string& name, ULONG flags, PVOID* ctx) {
  if (!ctx) return ERROR_INVALID_PARAMETER;
  *ctx = nullptr;
  WinName n;
  Found f;
  if (DWORD e = lookup(name, n, f)) return e;
  if (n.kind == WinName::Device) return ERROR_ACCESS_DENIED;
  auto c = std::make_unique<RawContext>();
  c->import = (flags & CREATE_FOR_IMPORT) != 0;
  c->dir = (flags & CREATE_FOR_DIR) != 0;
  if (!c->import) {
    if (!f.exists) return missingError(f);
    if (!(attributesOf(f.path, f.st) & FILE_ATTRIBUTE_ENCRYPTED)) return ERROR_FILE_NOT_ENCRYPTED;
    c->dir = S_ISDIR(f.st.st_mode);
    c->path = f.path;
    *ctx = c.release();
    return 0;
  }
  if (!(volumeOf(n, f).flags & FILE_SUPPORTS_ENCRYPTION)) return ERROR_VOLUME_NOT_SUPPORT_EFS;
  if (!f.exists && !f.parentExists) return ERROR_PATH_NOT_FOUND;
  if (f.exists) {
    DWORD a = attributesOf(f.path, f.st);
    // An import doesn't turn a file into a directory or a directory into a file.
    if (S_ISDIR(f.st.st_mode) != c->dir) return ERROR_ACCESS_DENIED;
    if (a & FILE_ATTRIBUTE_READONLY) return ERROR_ACCESS_DENIED;
    if ((a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) && !(flags & OVERWRITE_HIDDEN)) return ERROR_ACCESS_DENIED;
  }
  std::u16string full = n.full();
  if (c->dir) {
    if (!f.exists && !CreateDirectoryW(reinterpret_cast<LPCWSTR>(full.c_str()), nullptr)) return GetLastError();
  } else {
    // CREATE_ALWAYS empties an existing file. Its attributes are passed along because CreateFile
    // refuses to overwrite a hidden or system file when they are not given.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(full.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           f.exists ? (attributesOf(f.path, f.st) & kSettable) : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
  }
  // Looked up again: `f` still describes the state before the target was created or emptied.
  if (DWORD e = findName(n, f)) return e;
  if (!f.exists) return ERROR_FILE_NOT_FOUND;
  // Directory is a property of the object, and normal means that no other attribute is set, so
  // neither is stored with the encrypted flag.
  DWORD a = attributesOf(f.path, f.st) & ~(DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
  if (DWORD e = storeAttributes(f.path, f.st, a | FILE_ATTRIBUTE_ENCRYPTED)) return e;
  c->path = f.path;
  *ctx = c.release();
  return 0;
}

// Changes only the attribute; the file's data is neither read nor written here. Setting a state
// that is already there succeeds.
DWORD markEncrypted(const std::u16string& name, bool on) {
  WinName n;
  Found f;
  if (DWORD e = lookup(name, n, f)) return e;
  if (n.kind == WinName::Device) return ERROR_ACCESS_DENIED;
  if (!f.exists) return missingError(f);
  if (!(volumeOf(n, f).flags & FILE_SUPPORTS_ENCRYPTION)) return ERROR_VOLUME_NOT_SUPPORT_EFS;
  DWORD a = attributesOf(f.path, f.st);
  // Read-only stops the change for files, but not for directories.
  if ((a & FILE_ATTRIBUTE_READONLY) && !S_ISDIR(f.st.st_mode)) return ERROR_ACCESS_DENIED;
  a &= ~(DWORD)(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
  return storeAttributes(f.path, f.st, on ? (a | FILE_ATTRIBUTE_ENCRYPTED) : (a & ~(DWORD)FILE_ATTRIBUTE_ENCRYPTED));
}

std::u16string wide(LPCWSTR s) { return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string(); }

// ------------------------------------------------------------ bxmntapi --

struct StreamSearch {
  static constexpr uint32_t kMagic = 0x53524553;
  uint32_t magic = kMagic;
  Plan plan;
  size_t next = 0;
};

StreamSearch* searchOf(LPVOID s) {
  auto* x = static_cast<StreamSearch*>(s);
  return x && x->magic == StreamSearch::kMagic ? x : nullptr;
}

void fillRecord(const Piece& x, BXM_BACKUP_STREAM* r) {
  memset(r, 0, sizeof *r);
  r->streamId = x.id;
  r->size = x.size();
  // Takes off the leading colon and ":$DATA", 7 units in all. Other records keep an empty name.
  if (x.id == BACKUP_ALTERNATE_DATA && x.name.size() > 7) {
    std::string bare = textOut(std::u16string_view(x.name).substr(1, x.name.size() - 7));
    // A long name is cut so that the last byte stays zero from the memset; `nameSize` counts the
    // bytes copied, without that zero.
    size_t n = std::min(bare.size(), sizeof r->name - 1);
    memcpy(r->name, bare.data(), n);
    r->nameSize = (DWORD)n;
  }
}

BOOL WINAPI bxmFindFirstStream(HANDLE file, BXM_BACKUP_STREAM* record, LPVOID* search) {
  if (DWORD e = hostFaultHit("FindFirstBackupStream")) return fail(e);
  KFile* k = fileOf(file);
  if (!k || k->path == "/dev/null") return fail(ERROR_INVALID_HANDLE);
  if (!record || !search) return fail(ERROR_INVALID_PARAMETER);
  *search = nullptr;
  auto s = std::make_unique<StreamSearch>();
  Want w;
  // Without READ_CONTROL the security record is left out and the enumeration goes on, whereas
  // BackupRead fails when security is asked for without that right.
  w.security = (k->access & READ_CONTROL) != 0;
  w.securityParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                    ((k->access & ACCESS_SYSTEM_SECURITY) ? SACL_SECURITY_INFORMATION : 0);
  w.open = false;
  // A handle to a named stream lists the streams of its main file. It passes -1 because its own
  // descriptor would give the stream's size as that of the unnamed data.
  const std::string& path = k->isStream() ? k->mainPath : k->path;
  if (DWORD e = plan(path, k->isStream() ? -1 : k->fd, w, s->plan, !k->pathOnly)) return fail(e);
  // Possible for a directory: without a security record, streams or extras there is nothing to
  // report.
  if (s->plan.pieces.empty()) return fail(ERROR_NO_MORE_FILES);
  fillRecord(s->plan.pieces[0], record);
  s->next = 1;
  *search = s.release();
  return TRUE;
}

BOOL WINAPI bxmFindNextStream(LPVOID search, BXM_BACKUP_STREAM* record) {
  if (DWORD e = hostFaultHit("FindNextBackupStream")) return fail(e);
  StreamSearch* s = searchOf(search);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!record) return fail(ERROR_INVALID_PARAMETER);
  // `next` stays at the end, so further calls give the same error until the search is closed.
  if (s->next >= s->plan.pieces.size()) return fail(ERROR_NO_MORE_FILES);
  fillRecord(s->plan.pieces[s->next++], record);
  return TRUE;
}

BOOL WINAPI bxmFindStreamClose(LPVOID search) {
  StreamSearch* s = searchOf(search);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  s->magic = 0;
  delete s;
  return TRUE;
}

}  // namespace

namespace orva::fs {
// The exports of "bxmntapi.dll" (builtin.cpp registers them by ordinal).
void* bxmntapiExport(int ordinal) {
  // Gives null for an ordinal that isn't exported.
  switch (ordinal) {
    case BXMNTAPI_FIND_FIRST_STREAM: return reinterpret_cast<void*>(&bxmFindFirstStream);
    case BXMNTAPI_FIND_NEXT_STREAM: return reinterpret_cast<void*>(&bxmFindNextStream);
    case BXMNTAPI_FIND_STREAM_CLOSE: return reinterpret_cast<void*>(&bxmFindStreamClose);
    default: return nullptr;
  }
}
}  // namespace orva::fs

BOOL BackupRead(HANDLE file, LPBYTE buffer, DWORD toRead, LPDWORD read, BOOL abort, BOOL processSecurity,
                LPVOID* context) {
  if (!context) return fail(ERROR_INVALID_PARAMETER);
  if (read) *read = 0;
  // An abort only releases the context: it cannot fail.
  if (abort) {
    endContext(context);
    return TRUE;
  }
  if (DWORD e = hostFaultHit("BackupRead")) return fail(e);
  KFile* k = fileOf(file);
  if (!k || k->path == "/dev/null") return fail(ERROR_INVALID_HANDLE);
  if (!read || (!buffer && toRead)) return fail(ERROR_INVALID_PARAMETER);
  if (!(k->access & FILE_READ_DATA)) return fail(ERROR_ACCESS_DENIED);
  if (processSecurity && !(k->access & READ_CONTROL)) return fail(ERROR_ACCESS_DENIED);
  BackupContext* c = contextOf(context);
  // A context that isn't null but has the wrong magic is refused, not replaced by a new one.
  if (*context && !c) return fail(ERROR_INVALID_PARAMETER);
  // The plan is made on the first call and kept, so `processSecurity` chooses the records only
  // then. *context is set only once the plan is complete; after a failure here there is nothing to
  // release.
  if (!c) {
    auto fresh = std::make_unique<BackupContext>();
    fresh->reading = std::make_unique<Plan>();
    Want w;
    w.security = processSecurity != FALSE;
    w.securityParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                      ((k->access & ACCESS_SYSTEM_SECURITY) ? SACL_SECURITY_INFORMATION : 0);
    // A handle to a named stream reads as a single unnamed data record, without the main file's
    // other records. The descriptor still belongs to the handle, so it is not added to `fds`.
    if (k->isStream()) {
      Piece x;
      x.id = BACKUP_DATA;
      x.fd = k->fd;
      struct stat st;
      x.len = fstat(k->fd, &st) == 0 ? (ULONGLONG)st.st_size : 0;
      fresh->reading->pieces.push_back(x);
    } else if (DWORD e = plan(k->path, k->dir ? -1 : k->fd, w, *fresh->reading)) {
      return fail(e);
    }
    c = fresh.release();
    *context = c;
  }
  if (!c->reading) return fail(ERROR_INVALID_PARAMETER);
  DWORD got = 0;
  // At the end of the records this succeeds with *read = 0; the context stays until the caller
  // aborts.
  if (DWORD e = readPlan(*c->reading, buffer, toRead, got)) return fail(e);
  *read = got;
  return TRUE;
}

BOOL BackupWrite(HANDLE file, LPBYTE buffer, DWORD toWrite, LPDWORD written, BOOL abort, BOOL processSecurity,
                 LPVOID* context) {
  if (!context) return fail(ERROR_INVALID_PARAMETER);
  if (written) *written = 0;
  // An abort only releases the context: it cannot fail.
  if (abort) {
    endContext(context);
    return TRUE;
  }
  if (DWORD e = hostFaultHit("BackupWrite")) return fail(e);
  KFile* k = fileOf(file);
  if (!k || k->path == "/dev/null" || k->isStream()) return fail(ERROR_INVALID_HANDLE);
  if (!written || (!buffer && toWrite)) return fail(ERROR_INVALID_PARAMETER);
  if (!(k->access & FILE_WRITE_DATA)) return fail(ERROR_ACCESS_DENIED);
  BackupContext* c = contextOf(context);
  if (*context && !c) return fail(ERROR_INVALID_PARAMETER);
  if (!c) {
    c = new BackupContext();
    // Security handling is fixed by the first call. The context is given out before any data is
    // written, so after a failed write the caller still has to release it with an abort.
    c->writing = std::make_unique<Writer>(k->path, k->dir ? -1 : k->fd, k->dir, k, processSecurity != FALSE);
    *context = c;
  }
  if (!c->writing) return fail(ERROR_INVALID_PARAMETER);
  if (DWORD e = c->writing->write(buffer, toWrite)) return fail(e);
  *written = toWrite;
  if (toWrite) noteWritten(k);
  return TRUE;
}

DWORD OpenEncryptedFileRawW(LPCWSTR fileName, ULONG flags, PVOID* context) {
  if (DWORD e = hostFaultHit("OpenEncryptedFileRaw")) return e;
  // The low byte of GetVersion is the major version; these calls exist from Windows 2000 (5.0) on.
  // The error is returned, not set as last error.
  if (!isNt() || (GetVersion() & 0xFF) < 5) return ERROR_CALL_NOT_IMPLEMENTED;
  if (!fileName) return ERROR_INVALID_PARAMETER;
  return openRaw(wide(fileName), flags, context);
}

DWORD OpenEncryptedFileRawA(LPCSTR fileName, ULONG flags, PVOID* context) {
  if (DWORD e = hostFaultHit("OpenEncryptedFileRaw")) return e;
  if (!isNt() || (GetVersion() & 0xFF) < 5) return ERROR_CALL_NOT_IMPLEMENTED;
  std::u16string w;
  if (DWORD e = nameIn(fileName, w)) return e;
  return openRaw(w, flags, context);
}

DWORD ReadEncryptedFileRaw(PFE_EXPORT_FUNC exportFn, PVOID callbackContext, PVOID context) {
  if (DWORD e = hostFaultHit("ReadEncryptedFileRaw")) return e;
  RawContext* c = rawOf(context);
  if (!c || c->import || !exportFn) return ERROR_INVALID_PARAMETER;
  int fd = c->dir ? -1 : open(c->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!c->dir && fd < 0) return errnoToWin32(errno);
  Plan p;
  // Owned by the plan, so every return below closes it.
  if (fd >= 0) p.fds.push_back(fd);
  Want w;
  // Only data and alternate streams are exported: `security` is false by default, and object id
  // and reparse data are left out.
  w.extras = false;
  if (DWORD e = plan(c->path, fd, w, p)) return e;
  std::vector<BYTE> buf(65536);
  DWORD magic = EFS_RAW_MAGIC;
  // The export starts with 4 magic bytes, so the first chunk has room for 65532 bytes of records
  // and the later ones for 65536.
  memcpy(buf.data(), &magic, 4);
  DWORD got = 0;
  if (DWORD e = readPlan(p, buf.data() + 4, (DWORD)buf.size() - 4, got)) return e;
  got += 4;
  // The first chunk goes out even if there are no records, as `got` is then 4. The loop ends when
  // readPlan gives 0 bytes; a nonzero result of the callback stops the export and is returned.
  while (got > 0) {
    if (DWORD e = exportFn(buf.data(), callbackContext, got)) return e;
    if (DWORD e = readPlan(p, buf.data(), (DWORD)buf.size(), got)) return e;
  }
  return 0;
}

DWORD WriteEncryptedFileRaw(PFE_IMPORT_FUNC importFn, PVOID callbackContext, PVOID context) {
  if (DWORD e = hostFaultHit("WriteEncryptedFileRaw")) return e;
  RawContext* c = rawOf(context);
  if (!c || !c->import || !importFn) return ERROR_INVALID_PARAMETER;
  int fd = c->dir ? -1 : open(c->path.c_str(), O_RDWR | O_CLOEXEC);
  if (!c->dir && fd < 0) return errnoToWin32(errno);
  DWORD err = 0;
  {
    // Lives in its own block so that it is destroyed before `fd` is closed. No handle and no
    // security: a security record in the input is passed over.
    Writer w(c->path, fd, c->dir, nullptr, false);
    std::vector<BYTE> buf(65536);
    BYTE magic[4];
    DWORD haveMagic = 0;
    bool checked = false;
    for (;;) {
      // Going in, `len` is the room in the buffer; coming back, the bytes supplied, with 0 for the
      // end of the input.
      ULONG len = (ULONG)buf.size();
      if ((err = importFn(buf.data(), callbackContext, &len)) != 0) break;
      if (len == 0) break;
      if (len > buf.size()) {
        err = ERROR_INVALID_PARAMETER;
        break;
      }
      DWORD i = 0;
      while (haveMagic < 4 && i < len) magic[haveMagic++] = buf[i++];
      // The magic may be spread over several chunks, so it is checked once, when its fourth byte
      // is in. Until then nothing is left over for the Writer, which gets a length of 0.
      if (haveMagic == 4 && !checked) {
        DWORD m;
        memcpy(&m, magic, 4);
        checked = true;
        if (m != EFS_RAW_MAGIC) {
          err = ERROR_INVALID_DATA;
          break;
        }
      }
      if ((err = w.write(buf.data() + i, len - i)) != 0) break;
    }
    // Input that ends within the magic or inside a record is an error, though the parts already
    // written stay in the file.
    if (!err && (haveMagic < 4 || !w.atBoundary())) err = ERROR_INVALID_DATA;
  }
  if (fd >= 0) close(fd);
  return err;
}

void CloseEncryptedFileRaw(PVOID context) {
  // A null context, or one with the wrong magic, is ignored, as there is no way to return an
  // error.
  if (RawContext* c = rawOf(context)) {
    c->magic = 0;
    delete c;
  }
}

BOOL EncryptFileW(LPCWSTR fileName) {
  if (DWORD e = hostFaultHit("EncryptFile")) return fail(e);
  if (!isNt() || (GetVersion() & 0xFF) < 5) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!fileName) return fail(ERROR_INVALID_PARAMETER);
  DWORD e = markEncrypted(wide(fileName), true);
  return e ? fail(e) : TRUE;
}

BOOL EncryptFileA(LPCSTR fileName) {
  if (DWORD e = hostFaultHit("EncryptFile")) return fail(e);
  if (!isNt() || (GetVersion() & 0xFF) < 5) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  std::u16string w;
  if (DWORD e = nameIn(fileName, w)) return fail(e);
  DWORD e = markEncrypted(w, true);
  return e ? fail(e) : TRUE;
}

// The second parameter is ignored.
BOOL DecryptFileW(LPCWSTR fileName, DWORD) {
  if (DWORD e = hostFaultHit("DecryptFile")) return fail(e);
  if (!isNt() || (GetVersion() & 0xFF) < 5) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!fileName) return fail(ERROR_INVALID_PARAMETER);
  DWORD e = markEncrypted(wide(fileName), false);
  return e ? fail(e) : TRUE;
}

BOOL DecryptFileA(LPCSTR fileName, DWORD) {
  if (DWORD e = hostFaultHit("DecryptFile")) return fail(e);
  if (!isNt() || (GetVersion() & 0xFF) < 5) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  std::u16string w;
  if (DWORD e = nameIn(fileName, w)) return fail(e);
  DWORD e = markEncrypted(w, false);
  return e ? fail(e) : TRUE;
}
