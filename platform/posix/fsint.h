// The file services' own interface between paths.cpp, attrstore.cpp,
// files.cpp, find.cpp and fdio.cpp.  Private to the layer.
#pragma once
#include <sys/stat.h>
#include <sys/xattr.h>
#include <cerrno>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "kobject.h"
#include "orva/host.h"

namespace orva::fs {

// ---- text ----
// UTF-8 <-> UTF-16.  Reversible for Linux names that are not UTF-8: each
// byte that does not decode becomes U+DC00 + byte, and back.
std::u16string fromUtf8(std::string_view s);
std::string toUtf8(std::u16string_view w);
// The code page of the A functions (ANSI, or OEM after SetFileApisToOEM).
UINT fileApiCodePage();
// An A function's name in UTF-16: 0, ERROR_PATH_NOT_FOUND for null, or
// ERROR_FILENAME_EXCED_RANGE for MAX_PATH characters or more.
DWORD nameIn(LPCSTR s, std::u16string& out);
// Text in the file API code page ('?' for what it lacks).
std::string textOut(std::u16string_view w);
std::u16string textIn(LPCSTR s);
// Windows' simple upper-casing of one UTF-16 unit, and of a text.
char16_t upcase(char16_t c);
std::u16string upper(std::u16string_view s);
bool sameNoCase(std::u16string_view a, std::u16string_view b);
inline std::u16string u16(const char* ascii) {
  std::u16string r;
  while (*ascii) r += (char16_t)(unsigned char)*ascii++;
  return r;
}
// False under the Windows 95 and 98 personalities.
bool isNt();
// Copies a result into a caller's buffer of `size` units: the length
// without the terminator, or the size needed with it when it does not fit.
DWORD putText(std::u16string_view s, LPWSTR buf, DWORD size);
DWORD putText(std::string_view s, LPSTR buf, DWORD size);

// ---- names ----
struct WinName {
  enum Kind { Drive, Unc, Device, Volume } kind = Drive;
  char16_t drive = 0;                  // upper-case letter
  std::u16string server, share;
  std::u16string volume;               // "Volume{...}" of a "\\?\Volume{...}\" name
  std::vector<std::u16string> parts;   // below the root
  bool trailingSep = false;
  bool prefixed = false;               // came with "\\?\"
  std::u16string device;               // "NUL", "pipe\name", "C:" ...
  // "file:stream[:$DATA]" (kStream only): the stream's name, "" for the
  // unnamed data ("file::$DATA").
  bool hasStream = false;
  std::u16string stream;
  // "C:\a\b", "\\srv\share\a", "\\.\NUL"; the root alone keeps its
  // backslash ("C:\").
  std::u16string full() const;
  // "C:\" or "\\srv\share\".
  std::u16string root() const;
};
enum ParseFlags : unsigned {
  kWild = 1,     // wildcards allowed in the last part, kept as given
  kLenient = 2,  // no check of the characters
  kStream = 4,   // the last part may name a stream
  // lookup: a file (not a folder) the cache knows may come back unchecked
  // (Found::unchecked); the caller opens it and compares its fstat.
  kCheckedByOpen = 8,
  // lookup: a folder's answer may be one whose times and size are behind
  // (names made in it since); its kind, mode, owner and record still hold.
  kFolderWay = 16,
};
// Parses a name and completes it against the current directory.  0, or
// ERROR_PATH_NOT_FOUND (empty), ERROR_INVALID_NAME, ERROR_BAD_PATHNAME (a
// UNC name without its share), ERROR_FILENAME_EXCED_RANGE (a part over 255).
DWORD parseName(std::u16string_view in, WinName& out, unsigned flags = 0);
// A folder's parse whose parts a parse of its entries' names keeps as they
// are (a drive's, no part with a trailing dot unless literal): a serial for
// the listing, else 0.  Its entry's name `full` (dir.full(), a '\\' unless at
// the root, `leaf`; with "\\?\" before it for a literal folder) then parses
// as `dir` with `leaf` added, when `leaf` too is such a part and no device:
// the calls by that name which follow on this thread need no parse.
unsigned parsesAsItself(const WinName& dir);
void rememberParsed(const WinName& dir, unsigned serial, std::u16string_view full, std::u16string_view leaf);
// The W functions' length rules: 0, ERROR_PATH_NOT_FOUND or
// ERROR_FILENAME_EXCED_RANGE.
DWORD checkLength(std::u16string_view in, const WinName& n, bool createDir = false);

// A name on the Linux side.
struct Found {
  std::string root;           // the drive's or share's Linux folder
  std::string path;           // found parts in their on-disk case, the rest as given
  bool exists = false;        // the whole name
  bool parentExists = false;  // every part but the last, as folders
  bool parentIsFile = false;  // the last part's folder is a file
  struct stat st {};          // the object's (links followed) when it exists
  // The volume the object lies on: its key in the volume table ("c",
  // "{guid}") and its root as reached ("C:\", "C:\mnt\vol\"), after the
  // mount points crossed on the way.
  std::string vol;
  std::u16string volRoot;
  bool atMountPoint = false;  // the object is a mount point that was passed into
  // Below a DFS link: the link's target ("server\share"), and whether the
  // object is the link itself (a root, as a mount point is).
  std::u16string dfsTarget;
  bool atDfsLink = false;
  // A stream name: the stream's Linux file ("" when it has none yet), and
  // whether it exists.
  std::string streamPath;
  bool streamExists = false;
  // From the cache without a stat (kCheckedByOpen): st is as last seen.
  bool unchecked = false;
  // Reached from the root through plain folders, no link or mount point on
  // the way: watching those folders tells every change of the answer.
  bool direct = false;
};
// 0, or the root's error (ERROR_PATH_NOT_FOUND unknown drive,
// ERROR_NOT_READY its folder missing, ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME,
// ERROR_FILE_NOT_FOUND an unknown device).
// `followLast`: a last part that is a mount point is passed into as well
// (CreateFile without FILE_FLAG_OPEN_REPARSE_POINT).  More than 31 mount
// points on the way: ERROR_CANT_RESOLVE_FILENAME.
DWORD findName(const WinName& n, Found& f, bool followLast = false, bool folderWay = false);
// The lookups of one public call read the watch queue once: what a later
// lookup of the call would find is as concurrent with the call as what the
// first found.  Nests; only the outermost counts.
struct CallScope {
  CallScope();
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};
// Lookups of names on drives and volumes are cached (paths.cpp); a change
// of drive links, volumes or mount points drops the cache.  rememberFound
// adds what a listing found (FindNextFile), for followLast false.
void dropLookupCache();
// A handle that could change its object was closed: the watches have most
// likely queued events, so the next read of the queue skips asking for its
// length first.
void noteChangesQueued();
// This process removed or renamed a name: recent answers are checked again.
void noteNameChange();
void rememberFound(const WinName& n, const Found& f);
// The same for a name on a drive or volume (no stream) given as n.full();
// `events` is watchEvents() taken before the object was looked at.
unsigned watchEvents();
void rememberFoundAs(const std::u16string& full, const Found& f, unsigned events);
// Lookups answered by a look at the disk rather than from the cache (tests
// and benches tell by it that an answer was kept).
unsigned lookupsFromDisk();
// An existing object's Linux path and stat, or a kept miss's error, when
// the name was parsed last on this thread and its watched answer stands:
// no copies of the parsed name or the answer.  false: ask lookup().
bool lookupHit(std::u16string_view in, std::string& path, struct stat& st, DWORD& err);
// lookup(in, kStream | kCheckedByOpen, followLast)'s answer for a file (no
// folder, no stream) the cache knows, named as parsed last on this thread:
// path, st (unchecked), vol, exists and parentExists set, nothing else; no
// copy of the parse or the whole answer.  false: ask lookup().
bool lookupOpenHit(std::u16string_view in, bool followLast, Found& f);
// parseName + checkLength + findName.
DWORD lookup(std::u16string_view in, WinName& n, Found& f, unsigned flags = 0, bool createDir = false,
             bool followLast = false);
// What a missing object reports: ERROR_FILE_NOT_FOUND when only the last
// part is missing, else ERROR_PATH_NOT_FOUND.
inline DWORD missingError(const Found& f) { return f.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND; }
// The Linux parent folder and last name of a path.
std::string parentOf(const std::string& path);
std::string leafOf(const std::string& path);
// The object is a drive's or share's root.
inline bool isRoot(const WinName& n) { return n.kind != WinName::Device && n.parts.empty(); }

// ---- drives, shares, volumes ----
// The Linux folder of a drive: "" with ERROR_PATH_NOT_FOUND (not mapped) or
// ERROR_NOT_READY (folder missing).
std::string driveFolder(char16_t letter, DWORD* err);
unsigned driveType(char16_t letter);
struct Volume {
  std::u16string label;
  DWORD serial = 0;
  std::u16string fileSystem;
  DWORD flags = 0;
  unsigned type = 3;
  DWORD maxComponent = 255;
  std::string key;  // in the volume table ("" for shares)
};
Volume volumeOf(const WinName& n);
// The volume an object found lies on (a mounted volume after a mount point).
Volume volumeOf(const WinName& n, const Found& f);
bool isNtfs(const Volume& v);
// The volume table: the key of a volume name ("Volume{...}", any case) or
// a drive letter, "" when unknown; a volume's Linux root folder ("" with
// the error); its name "\\?\Volume{...}\".
std::string volumeKey(std::u16string_view volumeName);
std::string volumeKeyOfDrive(char16_t letter);
std::string volumeFolder(const std::string& key, DWORD* err);
std::u16string volumeName(const std::string& key);
// The volume key a drive's own volume has: "" for remote and substituted
// drives, which have none.
bool driveHasVolume(char16_t letter);
// Mount points: (volume key of the folder's volume, path below its root
// with '\' separators and no trailing one, mounted volume key).
struct MountEntry {
  std::string onVolume;
  std::u16string path;
  std::string target;
};
std::vector<MountEntry> mountTable();
// The keys of the volumes without a letter.
std::vector<std::string> letterlessVolumes();
// Gives a letterless volume a drive letter (to: the letter's key), or takes
// a drive's letter away (to ""; the volume keeps `folder`).  false when the
// volume is unknown.
bool moveVolumeKey(const std::string& from, const std::string& to, const std::string& folder);
void addMount(const MountEntry& m);
void removeMount(const std::string& onVolume, std::u16string_view path);
// Shares of the share table (netapi.cpp): their remark and type, and the
// registry mirror of this computer's shares.
void noteShare(const std::string& server, const std::string& share, const std::string& folder,
               const std::string& remark, unsigned type);
void forgetShare(const std::string& server, const std::string& share);
bool isThisComputer(const std::u16string& server);
// A server of the share table (one with a share), this computer aside.
bool isKnownServer(const std::u16string& server);
// The folder of a share ("" with ERROR_BAD_NETPATH or ERROR_BAD_NET_NAME).
DWORD shareFolder(const std::u16string& server, const std::u16string& share, std::string& out);
// A path \\server\share\link\... below a DFS root names the share of
// the link's first online target: true with that share.
bool dfsLinkTarget(const std::u16string& server, const std::u16string& share, const std::u16string& link,
                   std::u16string& targetServer, std::u16string& targetShare);
// The Linux folder a drive letter's link names (without checking it).
std::string driveLink(char16_t letter);
// The current directory's Linux folder is `path` (RemoveDirectory).
bool isCurrentDirectory(const std::string& path);

// ---- stored attributes and times ----
struct Stored {
  bool has = false;
  DWORD attrs = 0;        // without DIRECTORY
  ULONGLONG created = 0;  // FILETIME value, 0 = none
  DWORD tag = 0;          // reparse tag, 0 = none
  bool hasObjectId = false;
  unsigned char objectId[16] = {};
  std::string id;         // the store entry ("ntfs/<id>/"), "" = none
};
Stored readStored(const std::string& path);
// The same for an object whose stat the caller has: a record read before
// and unchanged since (same ctime) comes from memory.
Stored readStored(const std::string& path, const struct stat& st);
void rememberStored(const struct stat& st, const Stored& s);
// The file system of `path` keeps user extended attributes (else the side
// tables hold the records); known per device after the first look.
bool userXattrs(const std::string& path, dev_t dev);
// The layer's extended-attribute calls.  While the fault "xattr" is set
// (hostFaultSet("xattr", err, -1)) every file system answers as one
// without user extended attributes: ENOTSUP.
inline bool xattrsOff() {
  if (!hostFaultHit("xattr")) return false;
  errno = ENOTSUP;
  return true;
}
inline ssize_t xGet(const std::string& p, const char* name, void* v, size_t n) {
  return xattrsOff() ? -1 : getxattr(p.c_str(), name, v, n);
}
inline int xSet(const std::string& p, const char* name, const void* v, size_t n) {
  return xattrsOff() ? -1 : setxattr(p.c_str(), name, v, n, 0);
}
inline ssize_t xList(const std::string& p, char* names, size_t n) {
  return xattrsOff() ? -1 : listxattr(p.c_str(), names, n);
}
// The memos kept by inode hash their (device, inode) keys with this.
struct DevInoHash {
  size_t operator()(const std::pair<dev_t, ino_t>& k) const {
    return (size_t)((unsigned long long)k.second * 0x9E3779B97F4A7C15ull ^ (unsigned long long)k.first);
  }
};
// The object has no descriptor of its own (secfile.cpp): it answers the
// default one until its ctime changes.
void rememberNoDescriptor(const struct stat& st);
// Objects seen with neither a record nor a descriptor of their own, by
// inode with the ctime then (either attribute, set, moves the ctime; the
// layer's own writes drop the entry): a listing that finds one unchanged
// needs no look at its attribute names.  Kept for a whole tree's walk.
bool knownBare(const struct stat& st);
void rememberBare(const struct stat& st);
void forgetBare(dev_t dev, ino_t ino);
bool anyBare();
// 0 or the Win32 error.
DWORD writeStored(const std::string& path, const Stored& s);
// An object's identity and birth time (0: none), as the record keeps them.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  long long birth = 0;
};
FileId fileIdOf(const struct statx& sx);
// The stat record a statx answer holds.
struct stat statOfStatx(const struct statx& sx);
// The same through an open descriptor; `path` (its /proc name serves)
// for the side table.  `id`: from the caller's own statx, else one is made.
Stored readStoredFd(int fd, const std::string& path);
DWORD writeStoredFd(int fd, const std::string& path, const Stored& s, const FileId* id = nullptr);
// What an object leaves behind when its last name goes: its side-table
// entries and its store entry.  Taken before the name is removed.
struct ObjRef {
  struct stat st {};
  std::string id;
};
ObjRef objRef(const std::string& path, const struct stat& st);
// After the name was removed: drops what the object kept when that was its
// last name.
void forgetObject(const ObjRef& r);
// Removes a store entry no object refers to any more (streams, reparse
// data, large descriptor).
void dropEntry(const std::string& id);

// ---- the store entries "ntfs/<id>/" of the host directory ----
// Named streams ("s/<name>"), reparse data ("reparse") and large
// descriptors ("sd").  A new store id is 32 random hex digits.
std::string storeDir(const std::string& id);
// The object's store id; with `create` one is made and recorded when it
// has none.  0 or the error.
DWORD storeIdOf(const std::string& path, bool create, std::string& id);
// Stream names: up to 255 characters, none of '\', '/', ':' or
// controls, not "." or ".." (Linux also needs its UTF-8 within 255 bytes).
bool validStreamName(std::u16string_view name);
// The Linux file of the object's stream `name` (compared without case):
// the existing one, or the one to make ("" when the object has no entry
// and `create` is false).
std::string streamFileOf(const std::string& id, std::u16string_view name, bool* exists);
struct StreamFile {
  std::u16string name;
  std::string path;
  struct stat st;
};
std::vector<StreamFile> streamsOf(const std::string& id);
// Removes every named stream of the object.
void dropStreams(const std::string& id);
// A whole file of the entry, replaced through a rename ("reparse", "sd");
// empty data removes it.  0 or the error; `exists` false when missing.
DWORD writeEntryFile(const std::string& id, const char* name, const std::string& data);
bool readEntryFile(const std::string& id, const char* name, std::string& data);
// Copies the named streams and the reparse data of one object to another
// (which gets its own id).  0 or the error.
DWORD copyEntry(const std::string& fromId, const std::string& toPath);
// Reparse data of an object (ntfs.cpp).  set: checks the data as
// FSCTL_SET_REPARSE_POINT does (winfs.h) and stores it, with the tag and
// REPARSE_POINT in the stored record (a mount-point folder also gets the
// sticky bit that lookups look for); get: ERROR_NOT_A_REPARSE_POINT when
// none; remove: `tag` must match.  0 or the error.
DWORD setReparseData(const std::string& path, const std::string& data);
DWORD getReparseData(const std::string& path, std::string& data);
DWORD removeReparseData(const std::string& path, DWORD tag);
// The mount-point reparse data for a substitute name ("\??\Volume{...}\").
std::string mountPointData(std::u16string_view substitute, std::u16string_view print);
// Whether a self-relative descriptor is sound and lies wholly within `room`
// bytes (secfile.cpp).
bool descriptorWithin(const void* sd, size_t room);
// Registry keys' descriptors (secfile.cpp): the parts asked for of a stored
// one ("" is the default), a change of some parts checked against the
// stored one, and an access check of an open.
DWORD keySdGet(const std::string& stored, DWORD what, void* sd, DWORD length, DWORD* needed);
DWORD keySdSet(const std::string& stored, DWORD what, void* in, std::string* out);
bool keySdAllows(const std::string& stored, DWORD desired);
// Copies one object's security descriptor to another (secfile.cpp).
DWORD copyDescriptor(const std::string& from, const std::string& to);
// An object's descriptor with the parts asked for, self-relative, and its
// length (secfile.cpp).
std::string descriptorBytes(const std::string& path, DWORD what);
DWORD descriptorLength(const std::string& path, DWORD what, const struct stat* st = nullptr);
// Copies a Linux file's bytes to another, keeping holes (files.cpp).
DWORD copyBytes(int in, int out, off_t size);
// Bits that SetFileAttributes may change.
constexpr DWORD kSettable = 0x1 | 0x2 | 0x4 | 0x20 | 0x100 | 0x1000 | 0x2000;
// The Windows attributes of an object.
DWORD attributesOf(const struct stat& st, const Stored& s);
DWORD attributesOf(const std::string& path, const struct stat& st);
// The stored attributes to keep for `attrs` (DIRECTORY and NORMAL dropped),
// and the read-only mode bits applied to the file.  0 or the error.
DWORD storeAttributes(const std::string& path, const struct stat& st, DWORD attrs, const Stored* read = nullptr);
ULONGLONG creationTime(const std::string& path, const struct stat& st, const Stored& s);
// FILETIME values of Linux times (host clock offset applied) and back.
ULONGLONG toFileTime(const struct timespec& ts);
struct timespec fromFileTime(ULONGLONG ft);
inline ULONGLONG ftValue(const FILETIME& ft) { return ((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime; }
inline FILETIME ftOf(ULONGLONG v) { return FILETIME{(DWORD)v, (DWORD)(v >> 32)}; }
ULONGLONG nowFileTime();

// ---- folders, short names, wildcards ----
struct DirEntry {
  std::string disk;          // the name as on disk
  std::u16string name;       // in UTF-16
  std::u16string up;         // upper-cased
  std::u16string shortName;  // "" when the name is a valid 8.3 name
};
// The entries of a Linux folder (without "." and ".."), sorted by their
// upper-cased names, with short names.  0 or the Win32 error.
DWORD listFolder(const std::string& dir, std::vector<DirEntry>& out);
// The on-disk name in `dir` of `name`, compared without case, or its short
// name; "" when none.
std::string matchEntry(const std::string& dir, std::u16string_view name);
// Names this process makes keep the folder's kept listing good for misses:
// listingCurrent before the change (whether the kept listing still stands
// for the folder), noteMade after it.  A folder this process just made is
// known empty.
bool listingCurrent(const std::string& dir);
void noteMade(const std::string& dir, const std::string& disk, bool current);
void noteNewFolder(const std::string& dir);
// The short name of an entry of `dir` ("" for a valid 8.3 name).
std::u16string shortNameIn(const std::string& dir, std::u16string_view name);
bool is83(std::u16string_view name);
// A FindFirstFile pattern against a name (without case, Windows' rules).
bool wildMatch(std::u16string_view pattern, std::u16string_view name);
bool hasWild(std::u16string_view s);

}  // namespace orva::fs

namespace orva::k {

// A file or folder opened by CreateFile.
struct KFile : KFd {
  std::string path;              // Linux path at open
  DWORD access = 0;              // specific rights (generic ones mapped)
  DWORD share = 0;
  DWORD flags = 0;
  bool dir = false;
  bool canRead = false;
  bool canWrite = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;               // st_mode at the open (0: not known)
  bool hasFileId = false;        // fileId: the open's statx (dev, ino, birth)
  fs::FileId fileId;
  int lockFd = -1;               // share-mode lock file (-1: none taken)
  std::string lockPath;
  bool deleteOnClose = false;
  std::atomic<bool> touched{false};  // ARCHIVE set since the open
  fs::Volume volume;
  // A named stream's handle: the file the stream belongs to, whose
  // attributes the stream's writes touch.
  std::string mainPath;
  bool isStream() const { return !mainPath.empty(); }
  // Where the object's stored record is read and written.
  std::string attrPath() const { return isStream() ? mainPath : "/proc/self/fd/" + std::to_string(fd); }
  // fd is an O_PATH descriptor (an attribute-only open): no data through it.
  bool pathOnly = false;
  long long pathPos = 0;  // the file pointer of a pathOnly handle (lseek cannot move one)
  explicit KFile(int f) : KFd(f) {}
  ~KFile() override;
  BOOL ioctl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) override;
};
// The file object behind a handle, or null (no error set).
KFile* fileOf(HANDLE h);
// After a write: the file is marked ARCHIVE (once per handle).
void noteWritten(KFile* f);
// A view of the file is mapped in this process (/proc/self/maps).
bool fileIsMapped(dev_t dev, ino_t ino);

}  // namespace orva::k
