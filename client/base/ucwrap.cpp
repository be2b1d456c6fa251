/*
 * Gives the client one narrow-character way to call Win32 file functions on both Windows families.
 * Off NT a path goes unchanged to the A call; on NT it is first turned into a wide name in a stack
 * buffer and passed to the W call. That name is read as UTF-8 or as native code page text,
 * depending on one process-wide mode, and the same choice decides how names found by a directory
 * search are turned back. A name that cannot be converted is refused before the file system is
 * touched, and reported like a failed call.
 */
#include "ucwrap.h"
#include <atomic>
#include <cstring>
#include "byteorder.h"
#include "osinfo.h"
#include "trace.h"
#include "win32rc.h"

namespace {

// Read afresh for each name, so a change during a directory search also changes the encoding of
// the names still to be returned.
std::atomic<int> gUnicodeNames{0};

bool onNt() { return psIsWinNT() != 0; }

// Names travel as UTF-8 only in Unicode mode, unless the test flag asks
// for the native code page.
bool utf8Names() { return gUnicodeNames.load(std::memory_order_relaxed) && testFlags[TF_DISPLAYNATIVECP].on != 1; }

// Callers may pass a null error pointer when they do not want the code.
void setErr(DWORD* error, DWORD e) {
  if (error) *error = e;
}

// UTF-8 into `length` units of `wide`: 0, or the converter's code (1 the
// text ends inside a sequence, 2 it does not fit).
int utf8To16(WCHAR* wide, const char* text, int length) {
  // With no room even for the terminator, the limit passed to the converter below would lie before
  // the buffer.
  if (length <= 0) return UTF_CONV_TARGET_FULL;
  memset(wide, 0, (size_t)length * sizeof(WCHAR));
  auto* s = reinterpret_cast<const unsigned char*>(text);
  WCHAR* t = wide;
  // The limit keeps back one unit for the terminator: with a length of 4, "abc" fits and "abcd" is
  // reported as too long.
  int rc = psUtf8ToUtf16Conv(&s, s + strlen(text), &t, wide + length - 1);
  if (rc != UTF_CONV_OK) {
    // A failed conversion may have written part of the name; emptying it keeps a shortened path
    // from being used.
    wide[0] = 0;
    return rc;
  }
  *t = 0;
  return 0;
}

// The wide name of a wrapper on Windows NT: 0, or the error that refuses
// it before any call.
DWORD wideName(const char* path, WCHAR* out, int utf16Units, size_t ansiLimit) {
  // Refused here because both branches below read the text.
  if (!path) return ERROR_PATH_NOT_FOUND;
  // The two modes use different limits: utf16Units counts wide units including the terminator,
  // ansiLimit counts bytes without it. The UTF-8 branch adds no long-path prefix; only
  // psToWideLongPath does. That function assumes a buffer of UC_WIDE_PATH_SIZE units, whatever
  // utf16Units says.
  if (utf8Names()) {
    int rc = utf8To16(out, path, utf16Units);
    if (rc == UTF_CONV_SOURCE_EXHAUSTED) return ERROR_NO_UNICODE_TRANSLATION;
    return rc ? ERROR_FILENAME_EXCED_RANGE : 0;
  }
  if (strlen(path) > ansiLimit) return ERROR_FILENAME_EXCED_RANGE;
  return psToWideLongPath(path, out) ? 0 : ERROR_FILENAME_EXCED_RANGE;
}

// A wrapper's result: records the error of a failed call.
BOOL result(BOOL ok, DWORD* error) {
  // The last error must be fetched before any other Win32 call can replace it. On success the 0
  // stored at the start of the wrapper stays.
  if (!ok) setErr(error, GetLastError());
  return ok;
}

// Also sets the thread's last error, so callers who ask GetLastError see a refused name just as
// they would see a failed system call.
BOOL refuse(DWORD e, DWORD* error) {
  setErr(error, e);
  SetLastError(e);
  return FALSE;
}

// The names of a wide find record into the narrow one: 0 or 206.
DWORD narrowNames(const WIN32_FIND_DATAW& w, ucFindData* out) {
  out->dwFileAttributes = w.dwFileAttributes;
  out->ftCreationTime = w.ftCreationTime;
  out->ftLastAccessTime = w.ftLastAccessTime;
  out->ftLastWriteTime = w.ftLastWriteTime;
  out->nFileSizeHigh = w.nFileSizeHigh;
  out->nFileSizeLow = w.nFileSizeLow;
  out->dwReserved0 = w.dwReserved0;
  out->dwReserved1 = w.dwReserved1;
  memset(out->cAlternateFileName, 0, sizeof out->cAlternateFileName);
  bool utf8 = utf8Names();
  bool ok = utf8 ? psUtf16ToUtf8(out->cFileName, w.cFileName, UC_FIND_NAME_SIZE) != nullptr
                 : psWideToAnsi(out->cFileName, w.cFileName, UC_FIND_NAME_SIZE) != nullptr;
  // An empty short name is skipped, leaving the zero fill from above as its value.
  if (ok && w.cAlternateFileName[0])
    ok = utf8 ? psUtf16ToUtf8(out->cAlternateFileName, w.cAlternateFileName, UC_FIND_ALT_SIZE) != nullptr
              : psWideToAnsi(out->cAlternateFileName, w.cAlternateFileName, UC_FIND_ALT_SIZE) != nullptr;
  return ok ? 0 : ERROR_FILENAME_EXCED_RANGE;
}

void copyAnsi(const WIN32_FIND_DATAA& a, ucFindData* out) {
  out->dwFileAttributes = a.dwFileAttributes;
  out->ftCreationTime = a.ftCreationTime;
  out->ftLastAccessTime = a.ftLastAccessTime;
  out->ftLastWriteTime = a.ftLastWriteTime;
  out->nFileSizeHigh = a.nFileSizeHigh;
  out->nFileSizeLow = a.nFileSizeLow;
  out->dwReserved0 = a.dwReserved0;
  out->dwReserved1 = a.dwReserved1;
  memset(out->cFileName, 0, sizeof out->cFileName);
  memset(out->cAlternateFileName, 0, sizeof out->cAlternateFileName);
  // The copied length leaves out the terminator; the zero fill before it ends the string.
  memcpy(out->cFileName, a.cFileName, strnlen(a.cFileName, sizeof a.cFileName));
  memcpy(out->cAlternateFileName, a.cAlternateFileName,
         strnlen(a.cAlternateFileName, sizeof out->cAlternateFileName - 1));
}

}  // namespace

void ucSetUnicodeFilenameMode(int on) { gUnicodeNames.store(on ? 1 : 0); }
int ucGetUnicodeFilenameMode() { return gUnicodeNames.load(); }

// ---- conversions ----

WCHAR* psToWideLongPath(const char* path, WCHAR* wide) {
  // Paths with a drive and backslash, or a server name, get the prefix that lifts the usual
  // MAX_PATH limit. Relative paths and forms such as C:/dir pass without one, since Windows does
  // not normalise what follows the prefix.
  wide[0] = 0;
  if (!path) return nullptr;
  const char* prefix = "";
  const char* rest = path;
  // The tests run left to right and stop at the first mismatch, so a short path is never read past
  // its terminator.
  bool prefixed = path[0] == '\\' && path[1] == '\\' && (path[2] == '?' || path[2] == '.') && path[3] == '\\';
  if (prefixed) {
    // Already a literal or device name: a second prefix would break it.
  } else if (path[0] && path[1] == ':' && path[2] == '\\') {
    prefix = "\\\\?\\";
  } else if (path[0] == '\\' && path[1] == '\\') {
    // One of the two leading backslashes is dropped because the prefix replaces it: \\srv\share
    // becomes \\?\UNC\srv\share.
    prefix = "\\\\?\\UNC";
    rest = path + 1;
  }
  int n = 0;
  for (; prefix[n]; ++n) wide[n] = (WCHAR)prefix[n];
  // The length of -1 makes the call convert the terminator too, so it must fit in what the n
  // prefix units leave free. A return of 0 means failure, including a name that is too long.
  if (MultiByteToWideChar(CP_ACP, 0, rest, -1, wide + n, UC_WIDE_PATH_SIZE - n) == 0) {
    wide[0] = 0;
    return nullptr;
  }
  return wide;
}

char* psWideToAnsi(char* narrow, const WCHAR* wide, int size) {
  if (size <= 0) return nullptr;
  narrow[0] = 0;
  if (!wide) return nullptr;
  // Characters missing from the code page do not fail the call; the system substitutes a default
  // character, so the result may not name the same file.
  if (WideCharToMultiByte(CP_ACP, 0, wide, -1, narrow, size, nullptr, nullptr) == 0) {
    narrow[0] = 0;
    return nullptr;
  }
  return narrow;
}

// On failure the result is null and, if length is positive, the buffer holds an empty string.
WCHAR* psUtf8ToUtf16(WCHAR* wide, const char* text, int length) {
  if (!text) {
    if (length > 0) memset(wide, 0, (size_t)length * sizeof(WCHAR));
    return nullptr;
  }
  return utf8To16(wide, text, length) == 0 ? wide : nullptr;
}

char* psUtf16ToUtf8(char* text, const WCHAR* wide, int size) {
  if (size <= 0) return nullptr;
  memset(text, 0, (size_t)size);
  if (!wide) return nullptr;
  const WCHAR* end = wide;
  while (*end) ++end;
  const WCHAR* s = wide;
  auto* t = reinterpret_cast<unsigned char*>(text);
  // One byte is held back for the terminator. The size counts bytes, and a single UTF-16 unit can
  // take up to three of them in UTF-8.
  if (psUtf16ToUtf8Conv(&s, end, &t, reinterpret_cast<unsigned char*>(text) + size - 1) != UTF_CONV_OK) {
    text[0] = 0;
    return nullptr;
  }
  *t = 0;
  return text;
}

// ---- wrappers ----

HANDLE uc_CreateFile(const char* path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                     DWORD disposition, DWORD flags, HANDLE templateFile, DWORD* error) {
  setErr(error, 0);
  HANDLE h;
  if (!onNt()) {
    h = CreateFileA(path, access, share, security, disposition, flags, templateFile);
  } else {
    WCHAR w[UC_WIDE_PATH_SIZE];
    if (DWORD e = wideName(path, w, UC_UTF16_CREATEFILE, UC_MAX_NAME)) {
      refuse(e, error);
      return INVALID_HANDLE_VALUE;
    }
    h = CreateFileW(w, access, share, security, disposition, flags, templateFile);
  }
  // Only the handle decides failure. CreateFile can succeed and still leave ERROR_ALREADY_EXISTS
  // as the last error, and that does not reach the caller's error value.
  if (h == INVALID_HANDLE_VALUE) setErr(error, GetLastError());
  return h;
}

BOOL uc_CreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security, DWORD* error) {
  setErr(error, 0);
  if (!onNt()) return result(CreateDirectoryA(path, security), error);
  WCHAR w[UC_WIDE_PATH_SIZE];
  // Directories have a length limit of their own in native mode, UC_MAX_DIR_NAME instead of
  // UC_MAX_NAME.
  if (DWORD e = wideName(path, w, UC_UTF16_OTHER, UC_MAX_DIR_NAME)) return refuse(e, error);
  return result(CreateDirectoryW(w, security), error);
}

BOOL uc_DeleteFile(const char* path, DWORD* error) {
  setErr(error, 0);
  if (!onNt()) return result(DeleteFileA(path), error);
  WCHAR w[UC_WIDE_PATH_SIZE];
  if (DWORD e = wideName(path, w, UC_UTF16_OTHER, UC_MAX_NAME)) return refuse(e, error);
  return result(DeleteFileW(w), error);
}

BOOL uc_RemoveDirectory(const char* path, DWORD* error) {
  setErr(error, 0);
  if (!onNt()) return result(RemoveDirectoryA(path), error);
  WCHAR w[UC_WIDE_PATH_SIZE];
  if (DWORD e = wideName(path, w, UC_UTF16_OTHER, UC_MAX_NAME)) return refuse(e, error);
  return result(RemoveDirectoryW(w), error);
}

BOOL uc_MoveFile(const char* from, const char* to, DWORD* error) {
  setErr(error, 0);
  if (!onNt()) return result(MoveFileA(from, to), error);
  WCHAR wf[UC_WIDE_PATH_SIZE], wt[UC_WIDE_PATH_SIZE];
  if (DWORD e = wideName(from, wf, UC_UTF16_OTHER, UC_MAX_NAME)) return refuse(e, error);
  // Both names are converted before the move, so a bad target is refused with the source
  // untouched.
  if (DWORD e = wideName(to, wt, UC_UTF16_OTHER, UC_MAX_NAME)) return refuse(e, error);
  return result(MoveFileW(wf, wt), error);
}

BOOL uc_MoveFileEx(const char* from, const char* to, DWORD flags, DWORD* error) {
  setErr(error, 0);
  if (!onNt()) return result(MoveFileExA(from, to, flags), error);
  WCHAR wf[UC_WIDE_PATH_SIZE], wt[UC_WIDE_PATH_SIZE];
  if (DWORD e = wideName(from, wf, UC_UTF16_OTHER, UC_MAX_NAME)) return refuse(e, error);
  // A null target is allowed here, unlike in uc_MoveFile: with MOVEFILE_DELAY_UNTIL_REBOOT it asks
  // for deletion at restart. The second buffer is then never filled, so the call below must pass
  // null in its place.
  if (to)
    if (DWORD e = wideName(to, wt, UC_UTF16_OTHER, UC_MAX_NAME)) return refuse(e, error);
  return result(MoveFileExW(wf, to ? wt : nullptr, flags), error);
}

BOOL uc_SetFileAttributes(const char* path, DWORD attributes, DWORD* error) {
  setErr(error, 0);
  if (!onNt()) return result(SetFileAttributesA(path, attributes), error);
  WCHAR w[UC_WIDE_PATH_SIZE];
  if (DWORD e = wideName(path, w, UC_UTF16_OTHER, UC_MAX_NAME)) return refuse(e, error);
  return result(SetFileAttributesW(w, attributes), error);
}

DWORD uc_GetFileAttributes(const char* path, DWORD* error) {
  setErr(error, 0);
  DWORD a;
  if (!onNt()) {
    a = GetFileAttributesA(path);
  } else {
    WCHAR w[UC_WIDE_PATH_SIZE];
    if (DWORD e = wideName(path, w, UC_UTF16_OTHER, UC_MAX_NAME)) {
      refuse(e, error);
      return INVALID_FILE_ATTRIBUTES;
    }
    a = GetFileAttributesW(w);
  }
  if (a == INVALID_FILE_ATTRIBUTES) setErr(error, GetLastError());
  return a;
}

BOOL uc_GetFileSecurity(const char* path, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                        DWORD* needed, DWORD* error) {
  setErr(error, 0);
  if (!onNt()) return refuse(ERROR_CALL_NOT_IMPLEMENTED, error);
  WCHAR w[UC_WIDE_PATH_SIZE];
  if (DWORD e = wideName(path, w, UC_UTF16_OTHER, UC_MAX_NAME)) return refuse(e, error);
  // GetFileSecurityW requires somewhere to store the needed length, even when the caller does not
  // ask for it. If the descriptor buffer is too small the call fails and that value tells how much
  // to allocate.
  DWORD scratch = 0;
  return result(GetFileSecurityW(w, what, descriptor, length, needed ? needed : &scratch), error);
}

BOOL uc_SetFileSecurity(const char* path, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR descriptor, DWORD* error) {
  setErr(error, 0);
  if (!onNt()) return refuse(ERROR_CALL_NOT_IMPLEMENTED, error);
  WCHAR w[UC_WIDE_PATH_SIZE];
  if (DWORD e = wideName(path, w, UC_UTF16_OTHER, UC_MAX_NAME)) return refuse(e, error);
  return result(SetFileSecurityW(w, what, descriptor), error);
}

// The caller owns a returned handle and must end the search with FindClose.
HANDLE uc_FindFirstFile(const char* pattern, ucFindData* found, DWORD* error) {
  setErr(error, 0);
  if (!onNt()) {
    WIN32_FIND_DATAA a;
    HANDLE h = FindFirstFileA(pattern, &a);
    if (h == INVALID_HANDLE_VALUE) {
      setErr(error, GetLastError());
      return h;
    }
    copyAnsi(a, found);
    return h;
  }
  WCHAR w[UC_WIDE_PATH_SIZE];
  if (DWORD e = wideName(pattern, w, UC_UTF16_OTHER, UC_MAX_NAME)) {
    refuse(e, error);
    return INVALID_HANDLE_VALUE;
  }
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(w, &d);
  if (h == INVALID_HANDLE_VALUE) {
    setErr(error, GetLastError());
    return h;
  }
  if (DWORD e = narrowNames(d, found)) {
    // The caller gets no handle on this path, so the search is closed here. Closing comes before
    // refuse so that it cannot disturb the last error being reported.
    FindClose(h);
    refuse(e, error);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL uc_FindNextFile(HANDLE search, ucFindData* found, DWORD* error) {
  setErr(error, 0);
  if (!onNt()) {
    WIN32_FIND_DATAA a;
    if (!result(FindNextFileA(search, &a), error)) return FALSE;
    copyAnsi(a, found);
    return TRUE;
  }
  WIN32_FIND_DATAW d;
  // The normal end of a search also arrives here, as FALSE with ERROR_NO_MORE_FILES.
  if (!result(FindNextFileW(search, &d), error)) return FALSE;
  // A name that cannot be converted also gives FALSE, but the search has already moved past that
  // entry and stays open. Callers must look at the code to tell this from the end of the listing.
  if (DWORD e = narrowNames(d, found)) return refuse(e, error);
  return TRUE;
}

// Returns the error code itself, 0 for success, and a refused name does not set the thread's last
// error. Backup semantics are what let CreateFileW open a directory, and ACCESS_SYSTEM_SECURITY
// needs the security privilege enabled in the caller's token. The caller closes the handle.
DWORD getDirectoryHandle(const char* path, HANDLE* handle) {
  TRACE(TR_FS, "getDirectoryHandle(%s): Entry.\n", path ? path : "");
  *handle = INVALID_HANDLE_VALUE;
  if (!onNt()) return ERROR_CALL_NOT_IMPLEMENTED;
  WCHAR w[UC_WIDE_PATH_SIZE];
  if (DWORD e = wideName(path, w, UC_UTF16_OTHER, UC_MAX_DIRHANDLE_NAME)) return e;
  *handle = CreateFileW(w, GENERIC_READ | GENERIC_WRITE | ACCESS_SYSTEM_SECURITY, FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return *handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

// ---- run-time loading ----

int DynaLoadLibrary(const char* name, HMODULE* handle) {
  *handle = LoadLibraryA(name);
  if (*handle) return 0;
  // The caller gets the translated return code, not the Win32 error; the handle is null in this
  // case.
  return TransWin32RC((long)GetLastError(), "DynaLoadLibrary() LoadLibrary");
}

// The address stays valid only while the library is loaded. On failure the slot is overwritten
// with null, so an earlier address in it is lost.
int DynaLoadFunction(HMODULE library, const char* name, FARPROC* slot) {
  *slot = GetProcAddress(library, name);
  if (*slot) return 0;
  return TransWin32RC((long)GetLastError(), "DynaLoadFunction() GetProcAddress");
}
