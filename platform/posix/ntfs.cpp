// The store entries of the NTFS model: "ntfs/<id>/" in the host directory
// holds what an object keeps beside its data and its extended attributes:
// its named streams ("s/<name>", each a Linux file), its reparse data and
// a descriptor too large for the extended attribute.  The id is recorded
// in the object's stored record, so hard links share the entry.
#include <sys/random.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include "fsint.h"
#include "orva/host.h"

namespace orva::fs {
namespace {
// Held while an object is given its id. Without it two threads could each make one, and the later
// record would orphan the streams stored under the first.
std::mutex gIdM;

// Ids become folder names below "ntfs/", so the check also keeps out separators, dots and the
// empty string. Upper-case digits fail, as newId writes lower case only.
bool allHex(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string newId() {
  unsigned char r[16];
  size_t got = 0;
  while (got < sizeof r) {
    // getrandom may deliver fewer bytes than asked for or be interrupted; the loop goes on from
    // what it has.
    ssize_t n = getrandom(r + got, sizeof r - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  if (got < sizeof r) {  // no random source: time and counter still differ per call
    // The counter needs no lock of its own: storeIdOf calls newId with gIdM held.
    static unsigned long long counter = 0;
    unsigned long long v[2] = {(unsigned long long)time(nullptr) ^ ((unsigned long long)getpid() << 32), ++counter};
    memcpy(r, v, sizeof r);
  }
  // Each snprintf writes two digits and a NUL that the next one overwrites; the last NUL lands in
  // hx[32], hence 33 bytes.
  char hx[33];
  for (int i = 0; i < 16; ++i) snprintf(hx + 2 * i, 3, "%02x", r[i]);
  return std::string(hx, 32);
}

void mkdirs(const std::string& path) {
  // For "/a/b" this makes "/a", then "/a/b"; starting at 1 skips the leading slash. Results are
  // ignored because existing folders fail too, and a folder that is really missing shows when a
  // file in it is opened.
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
}

DWORD writeAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return orva::k::errnoToWin32(errno);
    done += (size_t)w;
  }
  return 0;
}
}  // namespace

std::string storeDir(const std::string& id) { return hostPath("ntfs/" + id); }

// Without create, an object that has no id yields success and an empty id, so callers must test
// the id as well as the result.
DWORD storeIdOf(const std::string& path, bool create, std::string& id) {
  Stored s = readStored(path);
  if (allHex(s.id)) {
    id = s.id;
    return 0;
  }
  id.clear();
  if (!create) return 0;
  std::lock_guard<std::mutex> g(gIdM);
  // Another thread may have given the object its id while this one waited for the lock, so the
  // record is read again.
  s = readStored(path);
  if (allHex(s.id)) {
    id = s.id;
    return 0;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return orva::k::errnoToWin32(errno);
  // A first record has to carry the attributes and creation time the object shows now, or writing
  // the id would replace them with defaults. The directory bit follows from the file type, and
  // NORMAL only means that no other bit is set, so neither is stored.
  if (!s.has) {
    s.has = true;
    s.attrs = attributesOf(st, s) & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL);
    s.created = creationTime(path, st, s);
  }
  s.id = newId();
  // The folder is made before the id is recorded. If writing the record fails, only an unused
  // folder is left and the caller's id stays empty.
  mkdirs(storeDir(s.id) + "/s");
  if (DWORD e = writeStored(path, s)) return e;
  id = s.id;
  return 0;
}

bool validStreamName(std::u16string_view name) {
  if (name.empty() || name.size() > 255 || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c < 0x20 || c == '\\' || c == '/' || c == ':') return false;
  // The name becomes a Linux file name, limited in bytes: 100 euro signs are 100 characters but
  // 300 bytes, and are refused.
  return toUtf8(name).size() <= 255;
}

// Gives a path even when the stream does not exist, so that the caller can create it there; only a
// malformed id gives an empty one.
std::string streamFileOf(const std::string& id, std::u16string_view name, bool* exists) {
  if (exists) *exists = false;
  if (!allHex(id)) return {};
  std::string dir = storeDir(id) + "/s";
  std::string exact = dir + "/" + toUtf8(name);
  struct stat st;
  // The exact spelling is tried first: it saves reading the folder and wins over a name that
  // differs only in case.
  if (lstat(exact.c_str(), &st) == 0) {
    if (exists) *exists = true;
    return exact;
  }
  if (DIR* d = opendir(dir.c_str())) {
    std::string found;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
      if (sameNoCase(fromUtf8(e->d_name), name)) {
        found = dir + "/" + e->d_name;
        break;
      }
    }
    closedir(d);
    if (!found.empty()) {
      if (exists) *exists = true;
      return found;
    }
  } else {
    // The folder is missing, so it is made now for a caller about to create the stream.
    mkdirs(dir);
  }
  return exact;
}

std::vector<StreamFile> streamsOf(const std::string& id) {
  std::vector<StreamFile> v;
  if (!allHex(id)) return v;
  std::string dir = storeDir(id) + "/s";
  DIR* d = opendir(dir.c_str());
  if (!d) return v;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
    StreamFile f;
    f.name = fromUtf8(e->d_name);
    f.path = dir + "/" + e->d_name;
    // The stat result is kept in the entry; copyEntry takes the stream's size from it.
    if (stat(f.path.c_str(), &f.st) != 0 || !S_ISREG(f.st.st_mode)) continue;
    v.push_back(std::move(f));
  }
  closedir(d);
  // readdir promises no order; sorting by the upper-cased name gives listings a stable one.
  std::sort(v.begin(), v.end(), [](const StreamFile& a, const StreamFile& b) { return upper(a.name) < upper(b.name); });
  return v;
}

void dropStreams(const std::string& id) {
  // The list is complete before the first unlink, so no folder is being read while its entries go.
  for (auto& f : streamsOf(id)) unlink(f.path.c_str());
}

DWORD writeEntryFile(const std::string& id, const char* name, const std::string& data) {
  if (!allHex(id)) return ERROR_INVALID_PARAMETER;
  std::string dir = storeDir(id);
  std::string path = dir + "/" + name;
  // Empty data means removal, and a file that is already gone counts as success.
  if (data.empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return orva::k::errnoToWin32(errno);
    return 0;
  }
  mkdirs(dir);
  // Written beside the target and renamed over it, so a reader sees the old data or the new, not a
  // part. The process id keeps two processes off the same temporary file.
  std::string tmp = path + ".new" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return orva::k::errnoToWin32(errno);
  DWORD e = writeAll(fd, data);
  // close runs in either case, but its error counts only when the write succeeded, so the first
  // failure is the one reported.
  if (close(fd) != 0 && !e) e = orva::k::errnoToWin32(errno);
  if (!e && rename(tmp.c_str(), path.c_str()) != 0) e = orva::k::errnoToWin32(errno);
  if (e) unlink(tmp.c_str());
  return e;
}

bool readEntryFile(const std::string& id, const char* name, std::string& data) {
  data.clear();
  if (!allHex(id)) return false;
  int fd = open((storeDir(id) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, (size_t)n);
  }
  close(fd);
  return true;
}

DWORD copyEntry(const std::string& fromId, const std::string& toPath) {
  if (!allHex(fromId)) return 0;
  std::vector<StreamFile> streams = streamsOf(fromId);
  std::string reparse;
  bool hasReparse = readEntryFile(fromId, "reparse", reparse);
  // With nothing to copy the target is not given an id or a store folder.
  if (streams.empty() && !hasReparse) return 0;
  std::string to;
  if (DWORD e = storeIdOf(toPath, true, to)) return e;
  // Streams the target had before must not survive among the copied ones.
  dropStreams(to);
  for (auto& sf : streams) {
    bool exists = false;
    std::string target = streamFileOf(to, sf.name, &exists);
    int in = open(sf.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return orva::k::errnoToWin32(errno);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      DWORD e = orva::k::errnoToWin32(errno);
      close(in);
      return e;
    }
    DWORD e = copyBytes(in, out, sf.st.st_size);
    close(in);
    close(out);
    if (e) return e;
  }
  // Without reparse data in the source, the empty string removes the target's old file. Only the
  // data is copied; the tag in the target's record is not set here.
  return writeEntryFile(to, "reparse", hasReparse ? reparse : std::string());
}

namespace {
bool emptyDir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return true;
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
    empty = false;
    break;
  }
  closedir(d);
  return empty;
}

// The sticky bit marks mount-point folders, so that the path lookup reads the stored record of
// those alone. Other objects are left as they are, and chmod is skipped when the mode already
// fits.
void setSticky(const std::string& path, bool on) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  mode_t m = st.st_mode & 07777;
  mode_t want = on ? (m | S_ISVTX) : (m & ~(mode_t)S_ISVTX);
  if (want != m) chmod(path.c_str(), want);
}
}  // namespace

// With 7 and 3 characters, subLen is 14, printLen 6, dataLen 8+14+2+6+2 = 32 and the whole buffer
// 40 bytes; printOff is 16, so the print name starts at byte 32.
std::string mountPointData(std::u16string_view substitute, std::u16string_view print) {
  WORD subLen = (WORD)(substitute.size() * 2), printLen = (WORD)(print.size() * 2);
  WORD dataLen = (WORD)(8 + subLen + 2 + printLen + 2);
  // The zero fill supplies both terminating NULs and the reserved word at byte 6.
  std::string d(8 + (size_t)dataLen, '\0');
  DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  WORD subOff = 0, printOff = (WORD)(subLen + 2);
  memcpy(&d[0], &tag, 4);
  memcpy(&d[4], &dataLen, 2);
  memcpy(&d[8], &subOff, 2);
  memcpy(&d[10], &subLen, 2);
  memcpy(&d[12], &printOff, 2);
  memcpy(&d[14], &printLen, 2);
  memcpy(&d[16], substitute.data(), subLen);
  memcpy(&d[16 + subLen + 2], print.data(), printLen);
  return d;
}

DWORD setReparseData(const std::string& path, const std::string& data) {
  if (data.size() < REPARSE_DATA_BUFFER_HEADER_SIZE || data.size() > MAXIMUM_REPARSE_DATA_BUFFER_SIZE)
    return ERROR_INVALID_REPARSE_DATA;
  DWORD tag;
  WORD len;
  memcpy(&tag, data.data(), 4);
  memcpy(&len, data.data() + 4, 2);
  if (tag == IO_REPARSE_TAG_RESERVED_ZERO || tag == IO_REPARSE_TAG_RESERVED_ONE) return ERROR_REPARSE_TAG_INVALID;
  size_t head = IsReparseTagMicrosoft(tag) ? REPARSE_DATA_BUFFER_HEADER_SIZE : REPARSE_GUID_DATA_BUFFER_HEADER_SIZE;
  // The recorded length must account for the buffer exactly: 32 bytes of data behind an 8-byte
  // header need a buffer of 40.
  if (data.size() < head || (size_t)len + head != data.size()) return ERROR_INVALID_REPARSE_DATA;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return orva::k::errnoToWin32(errno);
  bool dir = S_ISDIR(st.st_mode);
  if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
    if (!dir) return ERROR_DIRECTORY;
    // The four words read next take up the first 8 bytes of the data.
    if (len < 8) return ERROR_INVALID_REPARSE_DATA;
    WORD so, sl, po, pl;
    memcpy(&so, data.data() + 8, 2);
    memcpy(&sl, data.data() + 10, 2);
    memcpy(&po, data.data() + 12, 2);
    memcpy(&pl, data.data() + 14, 2);
    size_t room = data.size() - 16;
    // Offsets count from byte 16. Or-ing the four values finds an odd one among them in a single
    // test, as UTF-16 text needs even offsets and lengths.
    if ((size_t)so + sl > room || (size_t)po + pl > room || (so | sl | po | pl) & 1 || sl == 0)
      return ERROR_INVALID_REPARSE_DATA;
  }
  Stored s = readStored(path);
  if (s.tag && s.tag != tag) return ERROR_REPARSE_TAG_MISMATCH;
  // Only the first tag asks for an empty folder; data with the same tag may be replaced later.
  if (!s.tag && dir && !emptyDir(path)) return ERROR_DIR_NOT_EMPTY;
  std::string id;
  if (DWORD e = storeIdOf(path, true, id)) return e;
  // The data goes in before the tag: if a later step fails on a first call, getReparseData still
  // finds no tag and reports no reparse point.
  if (DWORD e = writeEntryFile(id, "reparse", data)) return e;
  // storeIdOf may have just written a new record; saving the older copy would lose the id.
  s = readStored(path);
  s.tag = tag;
  s.attrs = (attributesOf(st, s) & ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_REPARSE_POINT;
  if (DWORD e = writeStored(path, s)) return e;
  setSticky(path, tag == IO_REPARSE_TAG_MOUNT_POINT);
  // Lookups cached before this would still lead to the plain folder.
  dropLookupCache();
  return 0;
}

DWORD getReparseData(const std::string& path, std::string& data) {
  data.clear();
  Stored s = readStored(path);
  // A missing tag, id, file or header all give the same answer, so callers need to handle one
  // error only.
  if (!s.tag || s.id.empty() || !readEntryFile(s.id, "reparse", data) || data.size() < 8) return ERROR_NOT_A_REPARSE_POINT;
  return 0;
}

DWORD removeReparseData(const std::string& path, DWORD tag) {
  Stored s = readStored(path);
  if (!s.tag) return ERROR_NOT_A_REPARSE_POINT;
  if (s.tag != tag) return ERROR_REPARSE_TAG_MISMATCH;
  // The data goes first here: if the record then cannot be written, the tag remains but
  // getReparseData already reports no reparse point. The id stays, as named streams may still use
  // the entry.
  if (!s.id.empty())
    if (DWORD e = writeEntryFile(s.id, "reparse", "")) return e;
  s.tag = 0;
  s.attrs &= ~(DWORD)FILE_ATTRIBUTE_REPARSE_POINT;
  if (DWORD e = writeStored(path, s)) return e;
  setSticky(path, false);
  dropLookupCache();
  return 0;
}

}  // namespace orva::fs
