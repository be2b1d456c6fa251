// The file services' own interface between paths.cpp, attrstore.cpp,
// files.cpp, find.cpp and fdio.cpp.  Private to the layer.
#pragma once
#include <sys/stat.h>
#include <atomic>
#include <string>
#include <string_view>
#include <vector>
#include "kobject.h"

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
  enum Kind { Drive, Unc, Device } kind = Drive;
  char16_t drive = 0;                  // upper-case letter
  std::u16string server, share;
  std::vector<std::u16string> parts;   // below the root
  bool trailingSep = false;
  bool prefixed = false;               // came with "\\?\"
  std::u16string device;               // "NUL", "pipe\name", "C:" ...
  // "C:\a\b", "\\srv\share\a", "\\.\NUL"; the root alone keeps its
  // backslash ("C:\").
  std::u16string full() const;
  // "C:\" or "\\srv\share\".
  std::u16string root() const;
};
enum ParseFlags : unsigned {
  kWild = 1,     // wildcards allowed in the last part, kept as given
  kLenient = 2,  // no check of the characters
};
// Parses a name and completes it against the current directory.  0, or
// ERROR_PATH_NOT_FOUND (empty), ERROR_INVALID_NAME, ERROR_BAD_PATHNAME (a
// UNC name without its share), ERROR_FILENAME_EXCED_RANGE (a part over 255).
DWORD parseName(std::u16string_view in, WinName& out, unsigned flags = 0);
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
};
// 0, or the root's error (ERROR_PATH_NOT_FOUND unknown drive,
// ERROR_NOT_READY its folder missing, ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME,
// ERROR_FILE_NOT_FOUND an unknown device).
DWORD findName(const WinName& n, Found& f);
// parseName + checkLength + findName.
DWORD lookup(std::u16string_view in, WinName& n, Found& f, unsigned flags = 0, bool createDir = false);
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
};
Volume volumeOf(const WinName& n);
// The current directory's Linux folder is `path` (RemoveDirectory).
bool isCurrentDirectory(const std::string& path);

// ---- stored attributes and times ----
struct Stored {
  bool has = false;
  DWORD attrs = 0;        // without DIRECTORY
  ULONGLONG created = 0;  // FILETIME value, 0 = none
};
Stored readStored(const std::string& path);
// 0 or the Win32 error.
DWORD writeStored(const std::string& path, const Stored& s);
// Drops the side-table entry of a file whose last name is gone.
void forgetStored(const struct stat& st);
// Bits that SetFileAttributes may change.
constexpr DWORD kSettable = 0x1 | 0x2 | 0x4 | 0x20 | 0x100 | 0x1000 | 0x2000;
// The Windows attributes of an object.
DWORD attributesOf(const struct stat& st, const Stored& s);
DWORD attributesOf(const std::string& path, const struct stat& st);
// The stored attributes to keep for `attrs` (DIRECTORY and NORMAL dropped),
// and the read-only mode bits applied to the file.  0 or the error.
DWORD storeAttributes(const std::string& path, const struct stat& st, DWORD attrs);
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
  std::u16string name;           // full Windows name
  DWORD access = 0;              // specific rights (generic ones mapped)
  DWORD share = 0;
  DWORD flags = 0;
  bool dir = false;
  bool canRead = false;
  bool canWrite = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int lockFd = -1;               // share-mode lock file (-1: none taken)
  std::string lockPath;
  bool deleteOnClose = false;
  std::atomic<bool> touched{false};  // ARCHIVE set since the open
  fs::Volume volume;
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
