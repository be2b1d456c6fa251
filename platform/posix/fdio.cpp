// Pipes, descriptor and file handles: CreatePipe, ReadFile, WriteFile,
// FlushFileBuffers, and the errno to Win32 error mapping.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include "fsint.h"
#include "orva/host.h"

namespace orva::k {
// Closes the descriptor when the handle owns it; a negative fd means there is nothing to close.
// For a KFile the derived destructor has already run by now, so its delete-on-close work and share
// locks are dealt with while the descriptor is still open.
KFd::~KFd() {
  if (ownsFd && fd >= 0) ::close(fd);
}

// Unlisted values fall to ERROR_GEN_FAILURE. On Linux EWOULDBLOCK equals EAGAIN and EOPNOTSUPP
// equals ENOTSUP, so adding those names would give duplicate case labels. EBUSY becomes ERROR_BUSY
// here, while errnoHere in files.cpp turns it into a sharing violation first.
DWORD errnoToWin32(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC: case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case EILSEQ: return ERROR_INVALID_NAME;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EBUSY: return ERROR_BUSY;
    case EAGAIN: return ERROR_NO_DATA;
    case EMLINK: return ERROR_TOO_MANY_LINKS;
    case EDEADLK: return ERROR_POSSIBLE_DEADLOCK;
    case ENOLCK: return ERROR_SHARING_BUFFER_EXCEEDED;
    case ESPIPE: return ERROR_SEEK_ON_DEVICE;
    case EIO: return ERROR_IO_DEVICE;
    case ENXIO: case ENODEV: return ERROR_DEV_NOT_EXIST;
    case ENOMEDIUM: return ERROR_NO_MEDIA_IN_DRIVE;
    case ESTALE: return ERROR_FILE_INVALID;
    case EFAULT: return ERROR_NOACCESS;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
    case ENOSYS: return ERROR_INVALID_FUNCTION;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ECONNRESET: return ERROR_NETNAME_DELETED;
    default: return ERROR_GEN_FAILURE;
  }
}

// Fallback for descriptor objects without controls of their own: DeviceIoControl calls it through
// the object, and KFile replaces it. The count is cleared so that a caller reads no stale number
// after the failure.
BOOL KFd::ioctl(DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD returned) {
  if (returned) *returned = 0;
  SetLastError(ERROR_INVALID_FUNCTION);
  return FALSE;
}

// The static_cast rests on the rule that an object of type KType::File is a KFd.
KFd* asFd(HANDLE h) {
  KObject* o = fromHandle(h);
  if (!o || o->type != KType::File) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return static_cast<KFd*>(o);
}
}  // namespace orva::k

using namespace orva::k;

BOOL CreatePipe(PHANDLE r, PHANDLE w, LPSECURITY_ATTRIBUTES sa, DWORD) {
  if (!r || !w) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (DWORD e = hostFaultHit("CreatePipe")) {
    SetLastError(e);
    return FALSE;
  }
  int fds[2];
  // O_CLOEXEC keeps the ends from slipping into an exec'd program by themselves; what a child may
  // get is recorded in inheritable instead. A stray copy of the write end would keep the reader
  // from seeing the end of the pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(errnoToWin32(errno));
    return FALSE;
  }
  auto* rd = new KFd(fds[0]);
  auto* wr = new KFd(fds[1]);
  rd->inheritable = wr->inheritable = sa && sa->bInheritHandle;
  // ReadFile needs this mark to turn the end of data into ERROR_BROKEN_PIPE, and FlushFileBuffers
  // to return without an fsync.
  rd->pipe = wr->pipe = true;
  *r = rd;
  *w = wr;
  return TRUE;
}

BOOL SetHandleInformation(HANDLE h, DWORD mask, DWORD flags) {
  KFd* f = asFd(h);
  if (!f) return FALSE;
  if (mask & HANDLE_FLAG_INHERIT) f->inheritable = (flags & HANDLE_FLAG_INHERIT) != 0;
  return TRUE;
}

BOOL GetHandleInformation(HANDLE h, LPDWORD flags) {
  KFd* f = asFd(h);
  if (!f || !flags) return FALSE;
  *flags = f->inheritable ? HANDLE_FLAG_INHERIT : 0;
  return TRUE;
}

BOOL ReadFile(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, LPVOID overlapped) {
  KFd* f = asFd(h);
  // Cleared before the handle check, so the early failures below report zero bytes.
  if (got) *got = 0;
  if (!f) return FALSE;
  if (f->console) {
    // The console's input goes through the console back end.
    return ReadConsoleA(h, buf, n, got, nullptr);
  }
  if (DWORD e = hostFaultHit("ReadFile")) {
    SetLastError(e);
    return FALSE;
  }
  if (f->device) return static_cast<KDevice*>(f)->read(buf, n, got);
  if (f->namedPipe) return namedPipeRead(f, buf, n, got, overlapped);
  if (KFile* k = fileOf(h)) {
    if (k->dir) return SetLastError(ERROR_INVALID_FUNCTION), FALSE;
    if (!k->canRead) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
    // A disk file gives what it has; only its end makes a read short.
    char* p = static_cast<char*>(buf);
    DWORD done = 0;
    while (done < n) {
      // Asked for 100 bytes with 60 left, the first read gives 60, the next gives 0, and the call
      // succeeds with 60. At the end of the file it succeeds with 0 bytes.
      ssize_t r = ::read(f->fd, p + done, n - done);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        if (got) *got = done;
        SetLastError(errnoToWin32(errno));
        return FALSE;
      }
      if (r == 0) break;
      done += (DWORD)r;
    }
    if (got) *got = done;
    return TRUE;
  }
  // Pipes and devices block until data comes: wait in the layer.
  for (;;) {
    // A zero-byte read does not wait, as it asks for no data.
    if (n > 0) waitReadable(f->fd);
    ssize_t r = ::read(f->fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      SetLastError(errnoToWin32(errno));
      return FALSE;
    }
    // The count is stored before the pipe test, so a closed pipe reports 0 bytes along with its
    // error.
    if (got) *got = (DWORD)r;
    if (r == 0 && n > 0 && f->pipe) {
      // Windows reports the writer's close of a pipe as an error.
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    return TRUE;
  }
}

BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, LPVOID overlapped) {
  KFd* f = asFd(h);
  if (put) *put = 0;
  if (!f) return FALSE;
  if (f->console) return WriteConsoleA(h, buf, n, put, nullptr);
  if (DWORD e = hostFaultHit("WriteFile")) {
    SetLastError(e);
    return FALSE;
  }
  if (f->device) return static_cast<KDevice*>(f)->write(buf, n, put);
  if (f->namedPipe) return namedPipeWrite(f, buf, n, put, overlapped);
  KFile* k = fileOf(h);
  if (k) {
    if (k->dir) return SetLastError(ERROR_INVALID_FUNCTION), FALSE;
    if (!k->canWrite) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
    if (n == 0) return TRUE;  // a zero-byte write changes nothing
  }
  const char* p = static_cast<const char*>(buf);
  DWORD done = 0;
  // Linux may take part of the data at a time, so the rest is offered again until the whole buffer
  // is written. On an error the caller learns how much went out before it.
  while (done < n) {
    ssize_t w = ::write(f->fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      SetLastError(errnoToWin32(errno));
      if (put) *put = done;
      return FALSE;
    }
    done += (DWORD)w;
  }
  if (put) *put = done;
  // k is null for pipes and other plain descriptors, which have no attribute record to update.
  if (k) noteWritten(k);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
  KFd* f = asFd(h);
  if (!f) return FALSE;
  if (DWORD e = hostFaultHit("FlushFileBuffers")) {
    SetLastError(e);
    return FALSE;
  }
  KFile* k = fileOf(h);
  // Flushing a file needs write access, while a folder handle is let through without it.
  if (k && !k->canWrite && !k->dir) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  if (f->console || f->pipe) return TRUE;
  // EINVAL is what fsync gives for a descriptor that cannot be synced, and EROFS stands for a
  // read-only file system; both count as flushed.
  if (fsync(f->fd) != 0 && errno != EINVAL && errno != EROFS) {
    SetLastError(errnoToWin32(errno));
    return FALSE;
  }
  return TRUE;
}
