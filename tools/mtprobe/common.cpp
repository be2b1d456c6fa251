// The settings record, the C library's error numbers and the trace switch.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include "gp.h"

namespace {
// Keeps the settings and counters that the commands and the device layer share, and converts error
// numbers between Win32, Linux and the Windows C library. gpInit() returns all of it to the
// starting values. A Win32 failure passes through setErrnoFromWin32() into errno, and crtErrno()
// then gives that errno in Windows numbering. ttrace() and syntaxError() work on the same record,
// through gp.
GlobalParms gRecord;
}

GlobalParms* gp = &gRecord;
int32_t gBlockSize = 1024;
int32_t gBlockCount = 1;
unsigned char gBlockId[8] = {};
int32_t gWriteCounter = 0;
int32_t gLastTransfer = 0;
SCSI_ADDRESS gScsiAddress = {};
unsigned char gInquiryData[256] = {};
char gProductId[17] = {};

void gpInit() {
  // Closing has to come before the record is replaced, since that would lose the handle.
  if (gp->handle != INVALID_HANDLE_VALUE && gp->fd != -1) CloseHandle(gp->handle);
  *gp = GlobalParms();
  gBlockSize = 1024;
  gBlockCount = 1;
  memset(gBlockId, 0, sizeof gBlockId);
  gWriteCounter = 0;
  gLastTransfer = 0;
  gScsiAddress = SCSI_ADDRESS{};
  memset(gInquiryData, 0, sizeof gInquiryData);
  memset(gProductId, 0, sizeof gProductId);
  // Fills the whole buffer with pseudo-random bytes as the default write data.
  for (int i = 0; i < kDataBufferSize; ++i) gp->dataBuffer[i] = (unsigned char)(rand() & 0xFF);
}

// Cases go by name: ENOTEMPTY, for instance, is 39 on Linux and comes back as 41. Other values
// pass unchanged.
int crtErrno() {
  // Linux numbers above 34 differ from the Windows C library's.
  switch (errno) {
    case EDEADLK: return 36;
    case ENAMETOOLONG: return 38;
    case ENOLCK: return 39;
    case ENOSYS: return 40;
    case ENOTEMPTY: return 41;
    case EILSEQ: return 42;
    default: return errno;
  }
}

// The named cases win over the range: 21, not ready, becomes EACCES, while 1101, a filemark, is
// above 36 and becomes EINVAL.
void setErrnoFromWin32(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE: case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: case ERROR_FILENAME_EXCED_RANGE:
      errno = ENOENT;
      break;
    case ERROR_TOO_MANY_OPEN_FILES: errno = EMFILE; break;
    case ERROR_ACCESS_DENIED: errno = EACCES; break;
    case ERROR_INVALID_HANDLE: errno = EBADF; break;
    case ERROR_NOT_ENOUGH_MEMORY: case ERROR_OUTOFMEMORY: errno = ENOMEM; break;
    case ERROR_DISK_FULL: errno = ENOSPC; break;
    case ERROR_BROKEN_PIPE: errno = EPIPE; break;
    default:
      // Write protect to sharing-buffer (19-36) are refusals, the rest invalid.
      errno = e >= ERROR_WRITE_PROTECT && e <= 36 ? EACCES : EINVAL;
  }
}

void ttrace(FILE* out, const char* fmt, ...) {
  // A null stream is accepted and prints nothing.
  if (!gp->trace || !out) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
}

void syntaxError() {
  // Turns on both failure switches whatever the batch file had set, and records -2 as the result
  // of the run.
  gp->returnErrorWhenFail = 1;
  gp->exitOnUnexpectedResult = 1;
  printf("batch file syntax error, line %d \n", gp->lineNumber);
  gp->runResult = -2;
}
