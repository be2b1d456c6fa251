/*
 * Wraps Win32 file, security, mapping and registry calls in small functions that mostly take a
 * path or handle and report through a return code or an error slot. File names go mainly through
 * the uc_ calls; ansiName prepares them for the one security call that needs the ANSI code page. A
 * rename tries a plain move first, and only a refused one goes on to renameAccessDenied, which
 * loosens the source's access list, moves again and leaves the undoing to scope objects.
 * Privileges are switched on in the process token, so they are shared by all threads while held.
 * Replacement at the next start edits a system-wide registry list and takes back its first half
 * when the second fails.
 */
#include "fileprim.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "osinfo.h"
#include "rc.h"
#include "regutil.h"
#include "trace.h"
#include "ucwrap.h"
#include "win32rc.h"

namespace {

// These codes accompany 0 for success; psFileRemove and pkReplaceOnReboot pass the Win32 error
// through TransWin32RC instead.
constexpr int kNotFound = 104;      // no such file or path
constexpr int kAccessDenied = 106;
constexpr int kFileError = 164;     // any other file-system failure
constexpr int kCannotMakeDir = -1009;
// The low sixteen bits of an access mask, where the rights specific to one kind of object live.
constexpr DWORD kAllSpecificRights = 0xFFFF;
// Ample, because the new descriptor is built in absolute form: it holds a pointer to the access
// list, not the list itself.
constexpr DWORD kNewDescriptorSize = 4096;
// Counts the terminator, so one call returns at most 1023 characters.
constexpr int kLineMax = 1024;       // pkFgets
constexpr int kCopyLine = 512;       // pkCopyTextFile

// ---- ACL entry points ----

const psAclEntryPoints kSystemAcl = {&BuildExplicitAccessWithNameA, &SetNamedSecurityInfoA, &SetEntriesInAclA};
// Null selects kSystemAcl. Only the pointer is kept, so a table put here must outlive its use.
std::atomic<const psAclEntryPoints*> gAcl{nullptr};

// A substituted table is used as a whole: an entry left null in it is not filled in from
// kSystemAcl, which is why callers test the pointers before calling.
const psAclEntryPoints& aclFns() {
  const psAclEntryPoints* p = gAcl.load();
  return p ? *p : kSystemAcl;
}

// ---- privileges ----

// -1 not held, 0 held and disabled, 1 enabled.
int privilegeState(HANDLE token, const char* name) {
  LUID luid;
  if (!LookupPrivilegeValueA(nullptr, name, &luid)) return -1;
  DWORD need = 0;
  // Called without a buffer just to learn the size; its failure is expected, and a size still at 0
  // means the query itself did not work.
  GetTokenInformation(token, TokenPrivileges, nullptr, 0, &need);
  if (!need) return -1;
  std::vector<BYTE> buf(need);
  if (!GetTokenInformation(token, TokenPrivileges, buf.data(), need, &need)) return -1;
  auto* tp = reinterpret_cast<TOKEN_PRIVILEGES*>(buf.data());
  for (DWORD i = 0; i < tp->PrivilegeCount; ++i)
    if (tp->Privileges[i].Luid.LowPart == luid.LowPart && tp->Privileges[i].Luid.HighPart == luid.HighPart)
      return (tp->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) ? 1 : 0;
  return -1;
}

// Enables or disables one privilege of the token.  A privilege the token
// does not hold is a failure (AdjustTokenPrivileges says so only through
// ERROR_NOT_ALL_ASSIGNED).
BOOL setPrivilege(HANDLE token, const char* name, BOOL enable) {
  LUID luid;
  if (!LookupPrivilegeValueA(nullptr, name, &luid)) {
    TRACE(TR_FS, "LookupPrivilegeValue() error: %u\n", (unsigned)GetLastError());
    return FALSE;
  }
  TOKEN_PRIVILEGES tp;
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Luid = luid;
  tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  // AdjustTokenPrivileges can return TRUE without granting anything, so the last error is part of
  // its result and must not carry over from an earlier call.
  SetLastError(0);
  if (!AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr) ||
      GetLastError() == ERROR_NOT_ALL_ASSIGNED) {
    TRACE(TR_FS, "AdjustTokenPrivileges failed: %u\n", (unsigned)GetLastError());
    return FALSE;
  }
  return TRUE;
}

// Holds a privilege enabled for a scope and puts it back as it was.
class PrivilegeScope {
 public:
  // Enables the privilege only when it is held but disabled (state 0). In state 1 enabledHere_
  // stays false and the destructor leaves it on for whoever enabled it; in state -1 nothing
  // happens. No failure is reported: the caller finds out when the operation needing the privilege
  // is refused.
  explicit PrivilegeScope(const char* name) : name_(name) {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
      token_ = nullptr;
      return;
    }
    if (privilegeState(token_, name) == 0) enabledHere_ = setPrivilege(token_, name, TRUE);
  }
  ~PrivilegeScope() {
    if (!token_) return;
    if (enabledHere_) setPrivilege(token_, name_, FALSE);
    CloseHandle(token_);
  }
  // A copy would disable the privilege early and close the same token handle twice.
  PrivilegeScope(const PrivilegeScope&) = delete;
  PrivilegeScope& operator=(const PrivilegeScope&) = delete;

 private:
  // Not copied, so the string must live as long as the scope; the callers pass literals.
  const char* name_;
  HANDLE token_ = nullptr;
  bool enabledHere_ = false;
};

// ---- names for the ANSI security calls ----

// The name in the ANSI code page (names are UTF-8 in Unicode mode).
std::string ansiName(const char* path) {
  // The name is already usable as it is when names are not kept in UTF-8, or when the test flag is
  // on.
  if (!ucGetUnicodeFilenameMode() || testFlags[TF_DISPLAYNATIVECP].on == 1) return path;
  std::vector<WCHAR> w(UC_WIDE_PATH_SIZE);
  std::vector<char> a(UC_FIND_NAME_SIZE * 2);
  // The conversion goes through UTF-16; if either half fails, the unconverted name is returned and
  // the security call gets to judge it.
  if (!psUtf8ToUtf16(w.data(), path, (int)w.size()) || !psWideToAnsi(a.data(), w.data(), (int)a.size()))
    return path;
  return a.data();
}

// ---- descriptors of the access-denied rename ----

constexpr SECURITY_INFORMATION kOwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// The file's owner, group and DACL before anything is changed: by name, or
// when that is refused through a handle opened for backup.  Empty when
// neither works.
std::vector<BYTE> saveDescriptor(const char* path) {
  std::vector<BYTE> sd;
  DWORD need = 0, err = 0;
  // The first call asks for the size; only ERROR_INSUFFICIENT_BUFFER means that need was filled
  // in.
  if (!uc_GetFileSecurity(path, kOwnerGroupDacl, nullptr, 0, &need, &err) && err == ERROR_INSUFFICIENT_BUFFER) {
    sd.resize(need);
    if (uc_GetFileSecurity(path, kOwnerGroupDacl, sd.data(), need, &need, &err)) return sd;
  }
  // The vector may have been sized by a first call whose second one failed; emptied, it cannot be
  // mistaken for a descriptor.
  sd.clear();
  // Must be enabled before the open below, because the privilege is checked when the handle is
  // made.
  PrivilegeScope backup(SE_BACKUP_NAME);
  // Backup semantics let the backup privilege override the access list, and are also needed to
  // open a directory.
  HANDLE h = uc_CreateFile(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr, &err);
  if (h == INVALID_HANDLE_VALUE) return sd;
  need = 0;
  if (!GetKernelObjectSecurity(h, kOwnerGroupDacl, nullptr, 0, &need) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    sd.resize(need);
    if (!GetKernelObjectSecurity(h, kOwnerGroupDacl, sd.data(), need, &need)) sd.clear();
  }
  CloseHandle(h);
  return sd;
}

// Puts parts of a descriptor back on a file: by name, and when that is
// refused (the replaced list may not let us write it, another owner needs
// the restore privilege) through a handle opened for restore.  0 or the
// first error.
DWORD putDescriptor(const char* path, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd) {
  // Kept as the result if the second way fails too, so the caller sees why the normal call was
  // refused and not the error of the fallback.
  DWORD err = 0;
  if (uc_SetFileSecurity(path, what, sd, &err)) return 0;
  // Lets the open below get WRITE_DAC and WRITE_OWNER despite the file's list, and allows an owner
  // to be set that is not one of the process's own identities.
  PrivilegeScope restore(SE_RESTORE_NAME);
  DWORD e2 = 0;
  HANDLE h = uc_CreateFile(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr, &e2);
  if (h == INVALID_HANDLE_VALUE) return err;
  BOOL ok = SetKernelObjectSecurity(h, what, sd);
  CloseHandle(h);
  return ok ? 0 : err;
}

// What the access-denied rename changed on the file, put back wherever the
// file is when the rename ends, whichever way it ends.
struct SecurityRestore {
  const char* path = nullptr;            // where the file is now
  // Points into a buffer owned by renameAccessDenied, which must therefore be freed after this
  // object is destroyed.
  PSECURITY_DESCRIPTOR oldDacl = nullptr;  // the list read before the change
  bool daclReplaced = false;
  std::vector<BYTE> original;            // owner, group and DACL before any change
  // Set once TakeOwnership has succeeded; until then the owner is left alone.
  bool ownerTaken = false;

  // The list goes back before the owner: an owner may rewrite the list whatever it says, and that
  // right leaves with the ownership. The two steps are independent, so a failure after the
  // ownership change but before the list was replaced restores just the owner. Failures are traced
  // only, since the result of the rename is already decided.
  ~SecurityRestore() {
    if (daclReplaced && oldDacl)
      if (DWORD e = putDescriptor(path, DACL_SECURITY_INFORMATION, oldDacl))
        TRACE(TR_FS, "psFileRenameEx: SetFileSecurity error, rc=%d", (int)e);
    if (!ownerTaken) return;
    if (original.empty()) {
      TRACE(TR_FS, "psFileRenameEx: former owner of %s unknown; not restored\n", path);
      return;
    }
    // The saved descriptor also holds the group and list, but the flag limits the write to the
    // owner.
    if (DWORD e = putDescriptor(path, OWNER_SECURITY_INFORMATION, original.data()))
      TRACE(TR_FS, "psFileRenameEx: SetFileSecurity error, rc=%d", (int)e);
  }
};

// Frees a BXM_ALLOC block on every return path; null means nothing was allocated.
struct Freer {
  void* p = nullptr;
  ~Freer() {
    if (p) BXM_FREE(p);
  }
};

// Second attempt at a refused move: reads the source's access list, replaces it with one that
// names just the current user, and moves again. If even reading the list is refused, ownership is
// taken first, provided the TF_TAKEOWNERSHIP flag is on. From the first change onward each return
// passes through the guard's destructor.
int renameAccessDenied(const char* source, const char* target) {
  Freer oldSd, newSd;  // outlive the guard, which reads the old list
  SecurityRestore guard;
  guard.path = source;
  DWORD need = 0, err = 0;
  if (!uc_GetFileSecurity(source, DACL_SECURITY_INFORMATION, nullptr, 0, &need, &err) && err == ERROR_ACCESS_DENIED) {
    if (!TEST_FLAG_ON(TF_TAKEOWNERSHIP)) {
      TRACE(TR_FS, "psFileRenameEx(): error %d\n", (int)err);
      return kFileError;
    }
    // Must come before TakeOwnership, which overwrites the owner recorded here. An empty result
    // does not stop the rename; the guard then traces that the owner is unknown.
    guard.original = saveDescriptor(source);
    if (!TakeOwnership(source)) {
      TRACE(TR_FS, "psFileRenameEx(): TakeOwnership failed.\n");
      return kAccessDenied;
    }
    guard.ownerTaken = true;
    // Asks for the size again, now that the new owner may read the list; err is judged by the
    // common test below.
    need = 0;
    uc_GetFileSecurity(source, DACL_SECURITY_INFORMATION, nullptr, 0, &need, &err);
  }
  // With no buffer given, this is the sole outcome that yields a size to allocate; anything else
  // is a real failure.
  if (err != ERROR_INSUFFICIENT_BUFFER) {
    TRACE(TR_FS, "psFileRenameEx(): error %d\n", (int)err);
    return kFileError;
  }

  oldSd.p = BXM_ALLOC(need);
  newSd.p = BXM_ALLOC(kNewDescriptorSize);
  if (!oldSd.p || !newSd.p) {
    TRACE(TR_FS, "psFileRenameEx(): no memory to allocate security  buffer.\n");
    return RC_NO_MEMORY;
  }
  if (!uc_GetFileSecurity(source, DACL_SECURITY_INFORMATION, oldSd.p, need, &need, &err)) {
    TRACE(TR_FS, "psFileRenameEx: unable to obtain file security; rc=%d\n", (int)err);
    return kAccessDenied;
  }
  // The guard has the old list now but does not write it back until daclReplaced is set.
  guard.oldDacl = oldSd.p;

  char user[UNLEN + 1];
  DWORD userLen = sizeof user;
  if (!GetUserNameA(user, &userLen)) {
    TRACE(TR_FS, "psFileRenameEx(): GetUserName failure, rc=%d\n", (int)GetLastError());
    return kFileError;
  }
  const psAclEntryPoints& fns = aclFns();
  EXPLICIT_ACCESS_A ea;
  PACL newAcl = nullptr;
  // Stays in place when the table lacks either function, so a missing entry takes the same failure
  // path as a failed call.
  DWORD rc = ERROR_PROC_NOT_FOUND;
  if (fns.BuildExplicitAccessWithNameA && fns.SetEntriesInAclA) {
    fns.BuildExplicitAccessWithNameA(&ea, user, kAllSpecificRights, SET_ACCESS, NO_INHERITANCE);
    // No old list is merged in, so the new one contains the current user's entry and nothing else.
    rc = fns.SetEntriesInAclA(1, &ea, nullptr, &newAcl);
  }
  if (rc != 0) {
    TRACE(TR_FS, "psFileRenameEx(): SetEntriesInAcl failure, rc=%d\n", (int)rc);
    return kFileError;
  }
  // The list was allocated by SetEntriesInAclA and must go back through LocalFree. It has to live
  // until the descriptor has been written to the file, because newSd merely points to it.
  struct AclFree {
    PACL p;
    ~AclFree() {
      if (p) LocalFree(p);
    }
  } aclFree{newAcl};
  if (!InitializeSecurityDescriptor(newSd.p, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(newSd.p, TRUE, newAcl, FALSE)) {
    TRACE(TR_FS, "psFileRenameEx(): InitializeSecurityDescriptor failure, rc=%d\n", (int)GetLastError());
    return kFileError;
  }
  if (!uc_SetFileSecurity(source, DACL_SECURITY_INFORMATION, newSd.p, &err)) {
    TRACE(TR_FS, "psFileRenameEx(): SetFileSecurityDescriptor failure, rc=%d\n", (int)err);
    return kFileError;
  }
  // Set after the write succeeded, so an earlier failure does not rewrite a list that was never
  // changed.
  guard.daclReplaced = true;

  if (!uc_MoveFile(source, target, &err)) {
    TRACE(TR_FS, "psFileRenameEx(): second MoveFile failure, rc=%d\n", (int)err);
    return kFileError;  // the guard puts the list back on the source
  }
  // The file now lives under the target name, so the guard must put the old list, and the owner if
  // taken, back there.
  guard.path = target;
  return 0;
}

// ---- mapping ----

void* mapView(const char* path, bool whole, uint64_t offset, size_t length, uint64_t* size) {
  // Opens and maps a file read-only. If the open fails, *size is left untouched; after that it is
  // set even when mapping fails. An empty file cannot be mapped, so it gives null with a size of
  // 0.
  DWORD err = 0;
  HANDLE f = uc_CreateFile(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr, &err);
  if (f == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE m = CreateFileMappingA(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (size) {
    LARGE_INTEGER s;
    *size = GetFileSizeEx(f, &s) ? (uint64_t)s.QuadPart : 0;
  }
  // The mapping keeps the file open by itself, and the view does the same for the mapping, so both
  // handles can be closed here and psFileUnmap needs just the view.
  CloseHandle(f);
  if (!m) {
    TRACE(TR_FS, "psFileMap: error %d\n", (int)GetLastError());
    return nullptr;
  }
  // The offset is passed in two halves: 0x100010000 becomes high 1 and low 0x10000. Windows
  // requires it to be a multiple of the allocation granularity. A length of 0 maps from the offset
  // to the end of the file.
  void* view = MapViewOfFile(m, FILE_MAP_READ, whole ? 0 : (DWORD)(offset >> 32), whole ? 0 : (DWORD)offset,
                             whole ? 0 : length);
  if (!view) TRACE(TR_FS, "psFileMap: error %d\n", (int)GetLastError());
  CloseHandle(m);
  return view;
}

// ---- lines over handles (pkCopyTextFile) ----

class LineReader {
 public:
  // The handle stays the caller's to close.
  explicit LineReader(HANDLE h) : h_(h) {}
  // Up to size - 1 bytes ending at a line feed (terminated): their count, 0
  // at the end or on an error (failed() tells).
  int next(char* out, int size) {
    // A line longer than the buffer comes out in pieces: with size 512, a 600-byte line gives 511
    // bytes and then 89. Callers must use the count, since the data may itself contain zero bytes.
    int n = 0;
    while (n < size - 1) {
      if (pos_ == len_) {
        DWORD got = 0;
        if (!ReadFile(h_, buf_, sizeof buf_, &got, nullptr)) {
          // Bytes already gathered are still returned, so a count above 0 does not rule out an
          // error; failed() is to be asked once the reading has ended.
          failed_ = true;
          break;
        }
        // End of file: a last line without a line feed is returned as it stands, and the next call
        // returns 0.
        if (got == 0) break;
        pos_ = 0;
        len_ = got;
      }
      char c = buf_[pos_++];
      out[n++] = c;
      if (c == '\n') break;
    }
    out[n] = 0;
    return n;
  }
  bool failed() const { return failed_; }

 private:
  HANDLE h_;
  char buf_[4096];
  // Equal positions mean the buffer is used up, which is also the starting state.
  DWORD pos_ = 0, len_ = 0;
  bool failed_ = false;
};

// ---- the moves pending for the next start ----

constexpr char kSessionManager[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char kPendingMovesA[] = "PendingFileRenameOperations";
constexpr WCHAR kPendingMovesW[] = u"PendingFileRenameOperations";

// The system's list of moves at the next start, sources and targets in
// pairs (a deletion has an empty target): false when it cannot be read.
bool readPendingMoves(std::vector<std::u16string>* out) {
  out->clear();
  HKEY k = nullptr;
  LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, &k);
  // A missing key, like a missing value further down, means that no moves are pending; it is a
  // valid empty list, not a failure.
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  std::u16string buf;
  rc = RegQueryValueExW(k, kPendingMovesW, nullptr, &type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    // Sized in characters from a byte count, with one to spare for a value whose byte count is
    // odd.
    buf.assign(size / sizeof(WCHAR) + 1, u'\0');
    rc = RegQueryValueExW(k, kPendingMovesW, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &size);
    buf.resize(size / sizeof(WCHAR));
  }
  RegCloseKey(k);
  if (rc == ERROR_FILE_NOT_FOUND) return true;
  if (rc != ERROR_SUCCESS || type != REG_MULTI_SZ) return false;
  // An empty target is an entry of its own: only the closing terminators
  // end the list.
  while (!buf.empty() && buf.back() == u'\0') buf.pop_back();
  if (buf.empty()) return true;
  for (size_t i = 0;;) {
    size_t j = buf.find(u'\0', i);
    out->push_back(buf.substr(i, j == std::u16string::npos ? std::u16string::npos : j - i));
    if (j == std::u16string::npos) break;
    i = j + 1;
  }
  // Stripping the terminators also removed an empty target at the very end. Stored as A, 0, 0, 0,
  // a single deletion of A is cut to "A", read as one entry, and gets its empty target back here
  // to make the pair.
  if (out->size() % 2) out->push_back(std::u16string());
  return true;
}

// Takes back the deletion that the first half of a replacement scheduled:
// the list goes back to `before` when it is still that list with one
// deletion added.  false when the deletion stays.
bool withdrawPendingDeletion(const std::vector<std::u16string>& before) {
  std::vector<std::u16string> now;
  // One deletion adds exactly two entries, the last of them empty. If the list differs in any
  // other way, someone else changed it too, and it is left alone rather than losing their moves.
  if (!readPendingMoves(&now) || now.size() != before.size() + 2 || !now.back().empty() ||
      !std::equal(before.begin(), before.end(), now.begin()))
    return false;
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return false;
  LSTATUS rc;
  // An empty list is represented by the absence of the value, so the value is deleted rather than
  // written empty.
  if (before.empty()) {
    rc = RegDeleteValueA(k, kPendingMovesA);
  } else {
    // Each entry gets its terminator and the list one more: the pair "A" and "" is written as A,
    // 0, 0, 0.
    std::u16string data;
    for (const std::u16string& e : before) {
      data += e;
      data += u'\0';
    }
    data += u'\0';
    rc = RegSetValueExW(k, kPendingMovesW, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                        (DWORD)(data.size() * sizeof(WCHAR)));
  }
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- data --

HANDLE psFileOpen(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, DWORD* error) {
  return uc_CreateFile(path, access, share, nullptr, disposition, flags, nullptr, error);
}

// Accepts the result of a failed open, so callers need not test before closing.
void psFileClose(HANDLE h) {
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// A result of 0 means either end of file or failure; *error, which is 0 on success, tells them
// apart.
DWORD psFileRead(HANDLE h, void* buffer, DWORD length, DWORD* error) {
  if (error) *error = 0;
  DWORD got = 0;
  if (!ReadFile(h, buffer, length, &got, nullptr)) {
    if (error) *error = GetLastError();
    return 0;
  }
  return got;
}

// Returns the bytes actually written, which the caller should compare with length.
DWORD psFileWrite(HANDLE h, const void* buffer, DWORD length, DWORD* error) {
  if (error) *error = 0;
  DWORD put = 0;
  if (!WriteFile(h, buffer, length, &put, nullptr)) {
    if (error) *error = GetLastError();
    return 0;
  }
  return put;
}

// Without a high half the distance is a signed 32-bit value and the result is the low half of the
// new position; psFileSeek64 covers larger files.
DWORD psFileSeek(HANDLE h, LONG distance, DWORD method) { return SetFilePointer(h, distance, nullptr, method); }

// Returns 1 on success and 0 on failure, the reverse of the time functions below. A null position
// is refused before the pointer moves.
int psFileSeek64(HANDLE h, int64_t distance, DWORD method, uint64_t* position) {
  if (!position) return 0;
  LARGE_INTEGER d, now;
  d.QuadPart = distance;
  if (!SetFilePointerEx(h, d, &now, method)) return 0;
  *position = (uint64_t)now.QuadPart;
  return 1;
}

// Reads just the last-write time; returns 0 or the Win32 error.
int psFileGetTime(HANDLE h, FILETIME* time) {
  return GetFileTime(h, nullptr, nullptr, time) ? 0 : (int)GetLastError();
}

// The two nulls leave the creation and last-access times unchanged.
int psFileSetTime(HANDLE h, const FILETIME* time) {
  return SetFileTime(h, nullptr, nullptr, time) ? 0 : (int)GetLastError();
}

// --------------------------------------------------------------- names --

int psFileExists(const char* path) {
  // Directories count as existing. Any failure to read the attributes counts as absence, whatever
  // its cause.
  DWORD err;
  return uc_GetFileAttributes(path, &err) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int psFileSize(const char* path, uint64_t* size) {
  if (size) *size = 0;
  DWORD err = 0;
  // Asking for no access rights lets the size be queried without permission to read the data;
  // backup semantics admit directories.
  HANDLE h = uc_CreateFile(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr, &err);
  if (h != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER s;
    BOOL ok = GetFileSizeEx(h, &s);
    CloseHandle(h);
    if (ok) {
      if (size) *size = (uint64_t)s.QuadPart;
      return 0;
    }
  }
  // An object that cannot be opened may still be listed.
  ucFindData fd;
  // A wildcard would make the search return the size of some other file that matches, so such a
  // name is reported as not found.
  HANDLE f = strpbrk(path, "*?") ? INVALID_HANDLE_VALUE : uc_FindFirstFile(path, &fd, &err);
  if (f == INVALID_HANDLE_VALUE) return kNotFound;
  FindClose(f);
  // Joins the halves of the size: high 1 and low 5 give 4294967301.
  if (size) *size = ((uint64_t)fd.nFileSizeHigh << 32) | fd.nFileSizeLow;
  return 0;
}

DWORD psGetAllocGranularity() {
  // Two threads may both find 0 here, but each stores the same system constant, so no lock is
  // needed.
  static std::atomic<DWORD> granularity{0};
  DWORD g = granularity.load(std::memory_order_acquire);
  if (!g) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    g = si.dwAllocationGranularity;
    granularity.store(g, std::memory_order_release);
  }
  return g;
}

void* psFileMap(const char* path, uint64_t* size) { return mapView(path, true, 0, 0, size); }

// The offset must be a multiple of psGetAllocGranularity(). *size receives the length of the whole
// file, not of the range.
void* psFileMapRange(const char* path, uint64_t offset, size_t length, uint64_t* size) {
  return mapView(path, false, offset, length, size);
}

void psFileUnmap(void* view) {
  if (view) UnmapViewOfFile(view);
}

// A file that is not there counts as removed. *size reports the bytes freed and stays 0 on any
// failure.
int psFileRemove(const char* path, uint64_t* size) {
  TRACE(TR_FS, "psFileRemove: %s\n", path);
  if (size) *size = 0;
  if (!psFileExists(path)) return 0;
  uint64_t had = 0;
  // Has to be read before the deletion; if it cannot be read, the removal goes on and reports 0.
  psFileSize(path, &had);
  DWORD err = 0;
  if (!uc_DeleteFile(path, &err)) {
    if (err == ERROR_ACCESS_DENIED) {
      // A read-only attribute also causes access denied, so the attributes are noted, cleared for
      // one more attempt, and put back if that fails as well.
      DWORD attrs = uc_GetFileAttributes(path, nullptr);
      if (!uc_SetFileAttributes(path, FILE_ATTRIBUTE_NORMAL, &err)) {
        TRACE(TR_FS, "psFileRemove(): SetFileAttributes: RC=%d\n", (int)err);
        return TransWin32RC((long)err, "psFileRemove(): SetFileAttributes");
      }
      if (uc_DeleteFile(path, &err)) {
        if (size) *size = had;
        return 0;
      }
      // Still there: it keeps its read-only attribute.
      if (attrs != INVALID_FILE_ATTRIBUTES) uc_SetFileAttributes(path, attrs, nullptr);
    }
    // Putting the attributes back was given no error slot, so err still belongs to the last
    // deletion attempt.
    TRACE(TR_FS, "psFileRemove: error %d\n", (int)err);
    return TransWin32RC((long)err, "psFileRemove(): DeleteFile");
  }
  if (size) *size = had;
  return 0;
}

int psFileRemoveDir(const char* path) {
  if (!psFileExists(path)) return 0;
  DWORD err = 0;
  if (uc_RemoveDirectory(path, &err)) return 0;
  TRACE(TR_FS, "psFileRemoveDir: error %d\n", (int)err);
  return err == ERROR_ACCESS_DENIED ? kAccessDenied : kFileError;
}

// Returns 0 or an error code. With removeTarget set, the target is deleted before the move is
// tried, and a failure there ends the rename with the source untouched.
int psFileRenameEx(const char* source, const char* target, int removeTarget) {
  TRACE(TR_FS, "psFileRenameEx: source=%s, target=%s, delete=%s\n", source, target, removeTarget ? "TRUE" : "FALSE");
  if (removeTarget) {
    if (int rc = psFileRemove(target, nullptr)) {
      TRACE(TR_FS, "psFileRenameEx: error %d trying to remove target file %s before the rename.\n", rc, target);
      return rc;
    }
  }
  DWORD err = 0;
  if (uc_MoveFile(source, target, &err)) return 0;
  TRACE(TR_FS, "psFileRenameEx: MoveFile() failed; rc=%d\n", (int)err);
  // Other failures, such as a missing source, would not be helped by changing the access list.
  if (err != ERROR_ACCESS_DENIED) return kFileError;
  return renameAccessDenied(source, target);
}

// Makes the Administrators group the owner of the file and returns 1, or 0 on failure. The
// privilege is enabled around the one call that needs it, and the caller is responsible for
// restoring the former owner.
int TakeOwnership(const char* path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    TRACE(TR_FS, "TakeOwnership:  OpenProcessToken failed.\n");
    return 0;
  }
  if (!setPrivilege(token, SE_TAKE_OWNERSHIP_NAME, TRUE)) {
    TRACE(TR_FS, "TakeOwnership:  SetPrivilege failed; need to be a part of Administrators group.\n");
    CloseHandle(token);
    return 0;
  }
  int ok = 0;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  // Two sub-authorities build the well-known identifier S-1-5-32-544, the local Administrators
  // group, whose name varies with the system language.
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins)) {
    TRACE(TR_FS, "TakeOwnership:  AllocateAndInitailize Sid failed; rc=%d\n", (int)GetLastError());
  } else {
    const psAclEntryPoints& fns = aclFns();
    // A local copy, because the call takes a pointer to non-const characters.
    std::string name = ansiName(path);
    DWORD rc = fns.SetNamedSecurityInfoA
                   ? fns.SetNamedSecurityInfoA(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, admins,
                                               nullptr, nullptr, nullptr)
                   : (DWORD)ERROR_PROC_NOT_FOUND;
    if (rc != 0)
      TRACE(TR_FS, "TakeOwnership:  SetNamedSecurityInfo failed; rc=%d\n", (int)rc);
    else
      ok = 1;
    FreeSid(admins);
  }
  // A failure here is only traced; the result already tells whether the owner was changed.
  if (!setPrivilege(token, SE_TAKE_OWNERSHIP_NAME, FALSE))
    TRACE(TR_FS, "TakeOwnership:  SetPrivilege failed; need to be a part of Administrators group.\n");
  CloseHandle(token);
  return ok;
}

int psMakeDir(const char* path) {
  // Creates the last folder of the path only; its parents must exist.
  if (!psFileExists(path) && _mkdir(path) != 0) return kCannotMakeDir;
  return 0;
}

int psGetCacheDir(char* out, size_t size) {
  static const char kSub[] = "\\cache";
  // sizeof kSub is 7 with the terminator, so the smallest usable buffer is 8 bytes, enough for
  // ".\cache". With less, out is left untouched, and the result is 0 as in every other case.
  if (!out || size < sizeof kSub + 1) return 0;
  // The zeroed extra byte keeps the value terminated even if the registry data is not.
  unsigned char value[REG_VALUE_MAX + 1] = {};
  HKEY key = nullptr;
  LONG result = 0;
  DWORD type = 0, len = 0;
  bool got = false;
  if (RegOpenPathEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmar\\ORVA\\CurrentVersion\\BackupClient", &key, &result)) {
    // A value of another type is not text and is treated as missing, which leads to the current
    // folder.
    got = getRegValue(key, "Path", value, &type, &len, &result) && (type == REG_SZ || type == REG_EXPAND_SZ);
    RegCloseKey(key);
  }
  const char* base = got ? reinterpret_cast<const char*>(value) : ".";
  // Reserves room for the backslash, the name and the terminator: a base of 10 characters needs a
  // size of 17.
  if (strlen(base) + sizeof kSub > size) {
    // Cutting the configured folder would name another one.
    TRACE(TR_FS, "psGetCacheDir(): Path '%s' too long\n", base);
    base = ".";
  }
  strcpy(out, base);
  // An installation path kept with its closing backslash ("C:\\Orva\\")
  // takes the folder name without a second one.
  const size_t n = strlen(out);
  // Skipping the first character of kSub drops its backslash, so "C:\Data\" becomes
  // "C:\Data\cache".
  strcat(out, n && out[n - 1] == '\\' ? kSub + 1 : kSub);
  return 0;
}

int psAlwaysTrue() { return 1; }

// Null switches back to the system's functions. The table is not copied.
void psSetAclEntryPoints(const psAclEntryPoints* entryPoints) { gAcl.store(entryPoints); }

DWORD psFrsInitBackup(const frsEntryPoints* functions, frsContext* context) {
  // The fields are set before anything can fail, so the caller finds null pointers after an error.
  context->burContext = nullptr;
  context->currentSet = nullptr;
  context->dirSize = FRS_DIR_BUFFER_SIZE;
  if (!functions || !functions->NtFrsApiInitializeBackupRestore) return ERROR_PROC_NOT_FOUND;
  return functions->NtFrsApiInitializeBackupRestore(nullptr, NTFRSAPI_BUR_FLAGS_BACKUP | NTFRSAPI_BUR_FLAGS_NORMAL,
                                                    &context->burContext);
}

// --------------------------------------------------------------- lines --

int pkFputs(const char* text, FILE* stream) {
  nlsGlobal* g = nlGetGlobal();
  // The console and log files have separate settings for the OEM code page; without the global
  // settings the text is written unchanged.
  bool console = stream == stdout || stream == stderr;
  bool oem = g && (console ? g->displayInOem == 1 : g->logInOem == 1);
  if (!oem) return fputs(text, stream);
  // Converted in a copy because the caller's text is const.
  std::string copy(strlen(text) + 1, '\0');
  psAnsiToOem(copy.data(), text);
  return fputs(copy.c_str(), stream);
}

// Like fgets, keeps the line feed and returns null when nothing could be read. The direct keyboard
// loop is used just for stdin on a system that is not Windows NT.
char* pkFgets(char* buffer, int size, FILE* stream) {
  if (!buffer || size <= 0) return nullptr;
  if (psIsWinNT() || stream != stdin) {
    char line[kLineMax];
    // Limited by both buffers: a caller offering more than 1024 bytes still gets a longer line in
    // pieces.
    int n = size < kLineMax ? size : kLineMax;
    if (!fgets(line, n, stream)) return nullptr;
    psOemToAnsi(buffer, line);
    return buffer;
  }
  int n = 0;
  while (n < size - 1) {
    int c = _getch();
    if (c < 0) break;
    // _getch does not echo, so each key is shown here.
    putchar(c);
    // Enter arrives as a carriage return and is stored as a line feed, so the caller sees the same
    // ending as from fgets.
    if (c == '\r') {
      buffer[n++] = '\n';
      break;
    }
    buffer[n++] = (char)c;
  }
  fflush(stdout);
  buffer[n] = 0;
  // A size of 1 has room for the terminator alone and gives an empty string rather than null.
  return n == 0 && size > 1 ? nullptr : buffer;
}

// Returns 1 when everything was copied, otherwise 0; a partly written target is left in place. The
// source is opened first, so a missing source does not truncate an existing target.
int pkCopyTextFile(const char* source, const char* target) {
  DWORD err = 0;
  HANDLE in = uc_CreateFile(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr, &err);
  if (in == INVALID_HANDLE_VALUE) return 0;
  HANDLE out = uc_CreateFile(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr, &err);
  if (out == INVALID_HANDLE_VALUE) {
    CloseHandle(in);
    return 0;
  }
  LineReader r(in);
  char line[kCopyLine];
  bool ok = true;
  while (ok) {
    DWORD len = (DWORD)r.next(line, sizeof line), put = 0;
    if (!len) break;
    // Writes by count, so zero bytes inside a line survive; a short write, as on a full disk,
    // counts as a failure.
    ok = WriteFile(out, line, len, &put, nullptr) && put == len;
  }
  // The loop ends with a length of 0 both at the end of the file and on a read error, so the two
  // are told apart here.
  ok = ok && !r.failed();
  CloseHandle(in);
  // The close stands first so that it runs even when ok is already false.
  ok = CloseHandle(out) && ok;
  return ok ? 1 : 0;
}

// Schedules two operations that are carried out in this order at the next start: delete the
// target, then move the new file to its name. Returns 0 or a translated error.
int pkReplaceOnReboot(const char* target, const char* newFile) {
  TRACE(TR_NTREGISTRY, "pkReplaceOnReboot(): Replace '%s' -> '%s' at system reboot\n", newFile, target);
  DWORD err = 0;
  std::vector<std::u16string> before;
  // Must be taken before the first request, as it is what withdrawPendingDeletion compares with
  // and restores. If it cannot be read, the scheduling still goes ahead but cannot be undone.
  const bool listKnown = readPendingMoves(&before);
  if (!uc_MoveFileEx(target, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT, &err))
    return TransWin32RC((long)err, "pkReplaceOnReboot(): MoveFileEx");
  if (!uc_MoveFileEx(newFile, target, MOVEFILE_DELAY_UNTIL_REBOOT, &err)) {
    // Without its replacement the target must survive the next start.
    if (!listKnown || !withdrawPendingDeletion(before))
      TRACE(TR_NTREGISTRY, "pkReplaceOnReboot(): the deletion of '%s' at system reboot could not be withdrawn\n",
            target);
    return TransWin32RC((long)err, "pkReplaceOnReboot(): MoveFileEx");
  }
  TRACE(TR_NTREGISTRY, "pkReplaceOnReboot(): '%s' will be replaced at system reboot\n", target);
  return 0;
}
