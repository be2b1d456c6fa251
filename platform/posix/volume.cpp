// Volume names and volume mount points: GetVolumeNameForVolumeMountPoint,
// GetVolumePathName, SetVolumeMountPoint, DeleteVolumeMountPoint and the
// enumerations of volumes and of a volume's mount points.
#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include "fsint.h"
#include "orva/host.h"

using namespace orva::fs;
using namespace orva::k;

namespace {
// Answers the Win32 volume and mount point calls from the layer's name parser, mount table and
// stored reparse data. The A and W forms differ in text conversion and share inner functions, many
// of which return 0 or a Win32 error for the entry point to record. A folder mount is kept twice,
// as reparse data on the folder and as a row in the mount table, and setting or deleting it
// changes both. An enumeration copies its names into a handle object that First creates, Next
// steps through and Close releases.
BOOL fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

// GetVersion holds the major version in its low byte: 5.1 reads 0x0105 in the low word, and the
// mask leaves 5.
bool nt5() { return isNt() && (GetVersion() & 0xFF) >= 5; }

std::u16string wide(LPCWSTR s) { return s ? std::u16string(reinterpret_cast<const char16_t*>(s)) : std::u16string(); }

// A snapshot of names behind a find handle, used for volumes and mount points alike; later changes
// do not show in it. next is the index the following call returns.
struct KNames : KObject {
  std::vector<std::u16string> names;
  size_t next = 0;
  KNames() : KObject(KType::Other) {}
};

KNames* namesOf(HANDLE h) {
  KNames* k = dynamic_cast<KNames*>(fromHandle(h));
  if (!k) SetLastError(ERROR_INVALID_HANDLE);
  return k;
}

// The path of a full name below a volume root as reached ("C:\mnt\vol\"),
// without a trailing backslash.
std::u16string below(const std::u16string& full, const std::u16string& root) {
  // "C:\mnt\vol\sub\" under "C:\mnt\vol\" gives "sub". A name outside the root stays whole apart
  // from its trailing backslashes.
  std::u16string r = full;
  if (full.size() >= root.size() && sameNoCase(std::u16string_view(full).substr(0, root.size()), root))
    r = full.substr(root.size());
  while (!r.empty() && r.back() == '\\') r.pop_back();
  return r;
}

// The volume a root names: a drive root, a volume name or a mount point
// ("...\" in all cases).  0 or the error.
DWORD volumeAt(const std::u16string& root, std::string& key, std::u16string* asNamed = nullptr) {
  // "C:\mnt" without the closing backslash is refused before it is parsed.
  if (root.empty() || root.back() != '\\') return ERROR_INVALID_NAME;
  WinName n;
  if (DWORD e = parseName(root, n)) return e;
  if (n.kind == WinName::Device) return ERROR_INVALID_NAME;
  if (n.kind == WinName::Unc) return ERROR_INVALID_PARAMETER;
  if (n.parts.empty()) {
    if (n.kind == WinName::Volume) {
      key = volumeKey(n.volume);
      if (key.empty()) return ERROR_FILE_NOT_FOUND;
    } else {
      if (driveType(n.drive) == DRIVE_NO_ROOT_DIR) return ERROR_FILE_NOT_FOUND;
      if (!driveHasVolume(n.drive)) return ERROR_INVALID_PARAMETER;
      key = volumeKeyOfDrive(n.drive);
    }
    if (asNamed) *asNamed = n.root();
    return 0;
  }
  Found f;
  if (DWORD e = findName(n, f, true)) return e;
  if (!f.exists) return missingError(f);
  if (!f.atMountPoint) return S_ISDIR(f.st.st_mode) ? ERROR_NOT_A_REPARSE_POINT : ERROR_DIRECTORY;
  key = f.vol;
  if (asNamed) *asNamed = f.volRoot;
  return 0;
}

DWORD volumeNameFor(const std::u16string& mp, std::u16string& out) {
  std::string key;
  if (DWORD e = volumeAt(mp, key)) return e;
  out = volumeName(key);
  return 0;
}

DWORD volumePathOf(const std::u16string& name, std::u16string& out) {
  WinName n;
  if (DWORD e = parseName(name, n, kLenient | kStream)) return e;
  if (n.kind == WinName::Device) return ERROR_INVALID_NAME;
  Found f;
  if (DWORD e = findName(n, f, true)) {
    // The volume cannot be reached, but its root follows from the name alone, so the call still
    // succeeds.
    if (e == ERROR_NOT_READY || e == ERROR_BAD_NETPATH || e == ERROR_BAD_NET_NAME) {
      out = n.root();
      return 0;
    }
    return e;
  }
  out = f.volRoot.empty() ? n.root() : f.volRoot;
  return 0;
}

DWORD setMount(const std::u16string& mp, const std::u16string& volName) {
  if (mp.empty() || mp.back() != '\\') return ERROR_INVALID_NAME;
  std::string target = volumeKey(volName);
  if (target.empty()) return ERROR_INVALID_PARAMETER;
  WinName n;
  if (DWORD e = parseName(mp, n)) return e;
  if (n.kind == WinName::Device || n.kind == WinName::Unc) return ERROR_INVALID_PARAMETER;
  // Two kinds of target: a bare drive root assigns a letter, while a name with folders in it makes
  // a mount point.
  if (n.kind == WinName::Drive && n.parts.empty()) {
    // A drive letter for a volume that has none.
    if (driveType(n.drive) != DRIVE_NO_ROOT_DIR) return ERROR_DIR_NOT_EMPTY;
    if (target.size() == 1) return ERROR_INVALID_PARAMETER;
    DWORD e = 0;
    std::string folder = volumeFolder(target, &e);
    if (folder.empty()) return e;
    if (!moveVolumeKey(target, volumeKeyOfDrive(n.drive), folder)) return ERROR_INVALID_PARAMETER;
    return 0;
  }
  if (n.parts.empty()) return ERROR_INVALID_PARAMETER;
  Found f;
  // Looked up without the third argument volumeAt passes: f.path must be the folder itself, whose
  // own reparse data is read and written here.
  if (DWORD e = findName(n, f)) return e;
  if (!f.exists) return missingError(f);
  if (!S_ISDIR(f.st.st_mode)) return ERROR_DIRECTORY;
  Volume v = volumeOf(n, f);
  if (!(v.flags & FILE_SUPPORTS_REPARSE_POINTS)) return ERROR_INVALID_FUNCTION;
  // Any tag counts, so an existing mount point or link is not overwritten; it has to be removed
  // first.
  if (readStored(f.path).tag) return ERROR_REPARSE_ATTRIBUTE_CONFLICT;
  std::u16string vn = volumeName(target);  // "\\?\Volume{...}\"
  if (DWORD e = setReparseData(f.path, mountPointData(u"\\??\\" + vn.substr(4), u""))) return e;
  std::u16string path = below(n.full(), f.volRoot);
  addMount(MountEntry{f.vol, path, target});
  return 0;
}

DWORD deleteMount(const std::u16string& mp) {
  if (mp.empty() || mp.back() != '\\') return ERROR_INVALID_NAME;
  WinName n;
  if (DWORD e = parseName(mp, n)) return e;
  if (n.kind == WinName::Device || n.kind == WinName::Unc) return ERROR_INVALID_PARAMETER;
  if (n.kind == WinName::Drive && n.parts.empty()) {
    if (driveType(n.drive) == DRIVE_NO_ROOT_DIR) return ERROR_FILE_NOT_FOUND;
    std::string folder = driveLink(n.drive);
    if (!moveVolumeKey(volumeKeyOfDrive(n.drive), "", folder)) return ERROR_INVALID_PARAMETER;
    return 0;
  }
  if (n.parts.empty()) return ERROR_INVALID_PARAMETER;
  Found f;
  if (DWORD e = findName(n, f)) return e;
  if (!f.exists) return missingError(f);
  // Any other reparse tag, such as a symbolic link's, is left alone.
  if (readStored(f.path).tag != IO_REPARSE_TAG_MOUNT_POINT) return ERROR_NOT_A_REPARSE_POINT;
  if (DWORD e = removeReparseData(f.path, IO_REPARSE_TAG_MOUNT_POINT)) return e;
  // Built by below() as in setMount, so that it names the row written there.
  removeMount(f.vol, below(n.full(), f.volRoot));
  return 0;
}

DWORD mountPointsOf(const std::u16string& root, std::vector<std::u16string>& out) {
  std::string key;
  if (DWORD e = volumeAt(root, key)) return e;
  // Starting from the key, a drive root and a volume name for the same volume list the same
  // folders.
  std::u16string vroot = volumeName(key);
  for (const MountEntry& m : mountTable()) {
    if (m.onVolume != key) continue;
    // Only folders that still hold the mount point count.
    WinName n;
    // A row "mnt\vol" is looked up under the volume's name and listed as "mnt\vol\". Rows that
    // fail a check are passed over and stay in the table.
    if (parseName(vroot + m.path, n) != 0) continue;
    Found f;
    if (findName(n, f) != 0 || !f.exists || readStored(f.path).tag != IO_REPARSE_TAG_MOUNT_POINT) continue;
    std::string data;
    if (getReparseData(f.path, data) != 0) continue;
    out.push_back(m.path + u"\\");
  }
  std::sort(out.begin(), out.end(), [](const std::u16string& a, const std::u16string& b) { return upper(a) < upper(b); });
  return 0;
}

std::vector<std::u16string> allVolumes() {
  std::vector<std::u16string> v;
  // Volumes with a letter come first, then those without; the sort below orders by volume name, so
  // the letters do not show in the result.
  for (char16_t l = 'A'; l <= 'Z'; ++l)
    if (driveHasVolume(l)) v.push_back(volumeName(volumeKeyOfDrive(l)));
  for (const std::string& k : letterlessVolumes()) v.push_back(volumeName(k));
  std::sort(v.begin(), v.end());
  return v;
}

template <class Ch>
BOOL putName(const std::u16string& s, Ch* buf, DWORD size) {
  // size counts UTF-16 units here and bytes below, with room for the terminator: "C:\" has 3
  // characters and needs a size of 4. The narrow length is tested after conversion, as it can
  // differ.
  if constexpr (sizeof(Ch) == 2) {
    if (!buf || size <= s.size()) return fail(ERROR_FILENAME_EXCED_RANGE);
    putText(s, reinterpret_cast<LPWSTR>(buf), size);
  } else {
    std::string a = textOut(s);
    if (!buf || size <= a.size()) return fail(ERROR_FILENAME_EXCED_RANGE);
    putText(a, buf, size);
  }
  return TRUE;
}

template <class Ch>
HANDLE firstOf(std::vector<std::u16string> names, Ch* buf, DWORD size) {
  // An empty list is a failure, so a volume without mount points ends with ERROR_NO_MORE_FILES and
  // no handle.
  if (names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // The first name is written before the handle object is made, so a buffer too small leaves
  // nothing to release.
  if (!putName(names[0], buf, size)) return INVALID_HANDLE_VALUE;
  auto* k = new KNames();
  k->names = std::move(names);
  k->next = 1;
  return k;
}

template <class Ch>
BOOL nextOf(HANDLE h, Ch* buf, DWORD size) {
  KNames* k = namesOf(h);
  if (!k) return FALSE;
  if (k->next >= k->names.size()) return fail(ERROR_NO_MORE_FILES);
  if (!putName(k->names[k->next], buf, size)) return FALSE;
  // Moves on only after success, so the caller can repeat the call with a larger buffer and get
  // the same name.
  ++k->next;
  return TRUE;
}

BOOL closeOf(HANDLE h) {
  KNames* k = namesOf(h);
  if (!k) return FALSE;
  // Drops the reference the caller got from firstOf; the handle must not be used after this.
  k->release();
  return TRUE;
}
}  // namespace

BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName, DWORD size) {
  // The A and W forms ask for the same fault name. This comes before the version and argument
  // checks, so a fault wins over both.
  if (DWORD e = hostFaultHit("GetVolumeNameForVolumeMountPoint")) return fail(e);
  if (!nt5()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!mountPoint) return fail(ERROR_INVALID_PARAMETER);
  std::u16string out;
  if (DWORD e = volumeNameFor(wide(mountPoint), out)) return fail(e);
  return putName(out, volumeName, size);
}

BOOL GetVolumeNameForVolumeMountPointA(LPCSTR mountPoint, LPSTR volumeName, DWORD size) {
  if (DWORD e = hostFaultHit("GetVolumeNameForVolumeMountPoint")) return fail(e);
  if (!nt5()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!mountPoint) return fail(ERROR_INVALID_PARAMETER);
  std::u16string out;
  if (DWORD e = volumeNameFor(textIn(mountPoint), out)) return fail(e);
  return putName(out, volumeName, size);
}

BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePath, DWORD size) {
  if (DWORD e = hostFaultHit("GetVolumePathName")) return fail(e);
  if (!nt5()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!fileName) return fail(ERROR_INVALID_PARAMETER);
  std::u16string out;
  if (DWORD e = volumePathOf(wide(fileName), out)) return fail(e);
  return putName(out, volumePath, size);
}

BOOL GetVolumePathNameA(LPCSTR fileName, LPSTR volumePath, DWORD size) {
  if (DWORD e = hostFaultHit("GetVolumePathName")) return fail(e);
  if (!nt5()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!fileName) return fail(ERROR_INVALID_PARAMETER);
  std::u16string out;
  if (DWORD e = volumePathOf(textIn(fileName), out)) return fail(e);
  return putName(out, volumePath, size);
}

BOOL SetVolumeMountPointW(LPCWSTR mountPoint, LPCWSTR volumeName) {
  if (DWORD e = hostFaultHit("SetVolumeMountPoint")) return fail(e);
  if (!nt5()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!mountPoint || !volumeName) return fail(ERROR_INVALID_PARAMETER);
  DWORD e = setMount(wide(mountPoint), wide(volumeName));
  return e ? fail(e) : TRUE;
}

BOOL SetVolumeMountPointA(LPCSTR mountPoint, LPCSTR volumeName) {
  if (DWORD e = hostFaultHit("SetVolumeMountPoint")) return fail(e);
  if (!nt5()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!mountPoint || !volumeName) return fail(ERROR_INVALID_PARAMETER);
  DWORD e = setMount(textIn(mountPoint), textIn(volumeName));
  return e ? fail(e) : TRUE;
}

BOOL DeleteVolumeMountPointW(LPCWSTR mountPoint) {
  if (DWORD e = hostFaultHit("DeleteVolumeMountPoint")) return fail(e);
  if (!nt5()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!mountPoint) return fail(ERROR_INVALID_PARAMETER);
  DWORD e = deleteMount(wide(mountPoint));
  return e ? fail(e) : TRUE;
}

BOOL DeleteVolumeMountPointA(LPCSTR mountPoint) {
  if (DWORD e = hostFaultHit("DeleteVolumeMountPoint")) return fail(e);
  if (!nt5()) return fail(ERROR_CALL_NOT_IMPLEMENTED);
  if (!mountPoint) return fail(ERROR_INVALID_PARAMETER);
  DWORD e = deleteMount(textIn(mountPoint));
  return e ? fail(e) : TRUE;
}

HANDLE FindFirstVolumeMountPointW(LPCWSTR root, LPWSTR mountPoint, DWORD size) {
  // The comma sets the error and yields INVALID_HANDLE_VALUE; fail() gives FALSE, which does not
  // mark failure for a find handle.
  if (DWORD e = hostFaultHit("FindFirstVolumeMountPoint")) return SetLastError(e), INVALID_HANDLE_VALUE;
  if (!nt5()) return SetLastError(ERROR_CALL_NOT_IMPLEMENTED), INVALID_HANDLE_VALUE;
  if (!root) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  std::vector<std::u16string> v;
  if (DWORD e = mountPointsOf(wide(root), v)) return SetLastError(e), INVALID_HANDLE_VALUE;
  return firstOf(std::move(v), mountPoint, size);
}

HANDLE FindFirstVolumeMountPointA(LPCSTR root, LPSTR mountPoint, DWORD size) {
  if (DWORD e = hostFaultHit("FindFirstVolumeMountPoint")) return SetLastError(e), INVALID_HANDLE_VALUE;
  if (!nt5()) return SetLastError(ERROR_CALL_NOT_IMPLEMENTED), INVALID_HANDLE_VALUE;
  if (!root) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
  std::vector<std::u16string> v;
  if (DWORD e = mountPointsOf(textIn(root), v)) return SetLastError(e), INVALID_HANDLE_VALUE;
  return firstOf(std::move(v), mountPoint, size);
}

BOOL FindNextVolumeMountPointW(HANDLE find, LPWSTR mountPoint, DWORD size) {
  if (DWORD e = hostFaultHit("FindNextVolumeMountPoint")) return fail(e);
  // No version check is needed: the handle has to come from a First call, which made it.
  return nextOf(find, mountPoint, size);
}

BOOL FindNextVolumeMountPointA(HANDLE find, LPSTR mountPoint, DWORD size) {
  if (DWORD e = hostFaultHit("FindNextVolumeMountPoint")) return fail(e);
  return nextOf(find, mountPoint, size);
}

BOOL FindVolumeMountPointClose(HANDLE find) { return closeOf(find); }

HANDLE FindFirstVolumeA(LPSTR volumeName, DWORD size) {
  if (DWORD e = hostFaultHit("FindFirstVolume")) return SetLastError(e), INVALID_HANDLE_VALUE;
  if (!nt5()) return SetLastError(ERROR_CALL_NOT_IMPLEMENTED), INVALID_HANDLE_VALUE;
  return firstOf(allVolumes(), volumeName, size);
}

BOOL FindNextVolumeA(HANDLE find, LPSTR volumeName, DWORD size) {
  if (DWORD e = hostFaultHit("FindNextVolume")) return fail(e);
  return nextOf(find, volumeName, size);
}

// Volume and mount point handles share one object type, so either Close call accepts both.
BOOL FindVolumeClose(HANDLE find) { return closeOf(find); }
