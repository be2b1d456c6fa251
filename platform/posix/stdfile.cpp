// The C run-time's stream open by Windows name: a stdio stream over a
// CreateFileA handle, so that the name, the share modes, the attributes and
// the errors are those of every other file of the host.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include "orvawin.h"
#include "orva/host.h"

namespace {

// The C run-time's errno for a Win32 error.
int errnoOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE: case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH: case ERROR_BAD_NET_NAME: case ERROR_BAD_PATHNAME: case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_ACCESS_DENIED: case ERROR_CURRENT_DIRECTORY: case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE: case ERROR_SEEK_ON_DEVICE:
      return EACCES;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY: case ERROR_NOT_ENOUGH_QUOTA: return ENOMEM;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_BROKEN_PIPE: return EPIPE;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    default:
      // The write-protect to sharing-buffer range (locks, sharing, drives
      // not ready) is a refusal.
      return e >= ERROR_WRITE_PROTECT && e <= ERROR_SHARING_BUFFER_EXCEEDED ? EACCES : EINVAL;
  }
}

int failWith(DWORD e) {
  SetLastError(e);
  errno = errnoOf(e);
  return -1;
}

ssize_t readFn(void* c, char* buf, size_t size) {
  DWORD got = 0;
  DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : (DWORD)size;
  if (!ReadFile(static_cast<HANDLE>(c), buf, want, &got, nullptr)) {
    DWORD e = GetLastError();
    // The far end of a pipe gone is the end of the data, as for the C run-time.
    if (e == ERROR_BROKEN_PIPE) return 0;
    return failWith(e);
  }
  return (ssize_t)got;
}

ssize_t writeFn(void* c, const char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    DWORD put = 0;
    size_t left = size - done;
    DWORD n = left > 0x7FFFFFFF ? 0x7FFFFFFF : (DWORD)left;
    if (!WriteFile(static_cast<HANDLE>(c), buf + done, n, &put, nullptr)) {
      DWORD e = GetLastError();
      if (done) break;
      return failWith(e);
    }
    if (put == 0) break;
    done += put;
  }
  return (ssize_t)done;
}

int seekFn(void* c, off64_t* pos, int whence) {
  DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return failWith(ERROR_INVALID_PARAMETER);
  LARGE_INTEGER d, at;
  d.QuadPart = *pos;
  if (!SetFilePointerEx(static_cast<HANDLE>(c), d, &at, method)) return failWith(GetLastError());
  *pos = at.QuadPart;
  return 0;
}

int closeFn(void* c) { return CloseHandle(static_cast<HANDLE>(c)) ? 0 : failWith(GetLastError()); }

}  // namespace

FILE* _fsopen(const char* name, const char* mode, int shflag) {
  if (DWORD e = hostFaultHit("_fsopen")) {
    failWith(e);
    return nullptr;
  }
  if (!name || !mode) {
    failWith(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool plus = false, excl = false;
  char kind = mode[0];
  if (kind != 'r' && kind != 'w' && kind != 'a') {
    failWith(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  for (const char* m = mode + 1; *m; ++m) {
    switch (*m) {
      case '+': plus = true; break;
      case 'b': case 't': break;
      case 'x': excl = true; break;
      default:
        failWith(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
  }
  if (excl && kind != 'w') {
    failWith(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD share;
  switch (shflag) {
    case _SH_DENYNO: share = FILE_SHARE_READ | FILE_SHARE_WRITE; break;
    case _SH_DENYWR: share = FILE_SHARE_READ; break;
    case _SH_DENYRD: share = FILE_SHARE_WRITE; break;
    case _SH_DENYRW: share = 0; break;
    default:
      failWith(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
  DWORD access, disp;
  if (kind == 'r') {
    access = plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    disp = OPEN_EXISTING;
  } else if (kind == 'w') {
    access = plus ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
    disp = excl ? CREATE_NEW : CREATE_ALWAYS;
  } else {
    // Appending without the right to write elsewhere: every write lands at
    // the end, also between processes sharing the file.
    access = (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA) | (plus ? FILE_GENERIC_READ : 0);
    disp = OPEN_ALWAYS;
  }
  HANDLE h = CreateFileA(name, access, share, nullptr, disp, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failWith(GetLastError());
    return nullptr;
  }
  cookie_io_functions_t io = {readFn, writeFn, seekFn, closeFn};
  const char* how = plus ? "r+" : kind == 'r' ? "r" : "w";
  FILE* f = fopencookie(h, how, io);
  if (!f) {
    CloseHandle(h);
    failWith(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return f;
}
