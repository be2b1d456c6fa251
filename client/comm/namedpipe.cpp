// The named-pipe communication method.
#include "namedpipe.h"
#include <algorithm>
#include <atomic>
#include <cstring>
#include "bxmem.h"
#include "commdump.h"
#include "rc.h"
#include "trace.h"

namespace {

// A macro, not a function, so that __LINE__ is the line of the call that failed.
#define LOG_TEXT(...) traceLogError(ORVA_FILE, __LINE__, TR_COMM, __VA_ARGS__)

// Atomic, because npSetBusyWaits may store new values while an open on another thread reads them.
std::atomic<int> gBusySleepMs{500};
std::atomic<int> gBusyWaitMs{50000};

// Opened with identification only: a server cannot act as this process's
// account with the connection.
constexpr DWORD kOpenFlags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// The pipe call's result: 0 with the byte count, or the Win32 error.  A
// pending operation is waited for.
DWORD finish(npConn* p, BOOL ok, OVERLAPPED* ov, DWORD* moved) {
  if (ok) return 0;
  DWORD e = GetLastError();
  if (e != ERROR_IO_PENDING) return e;
  // TRUE makes this block until the operation ends, with no time limit. The buffer and the
  // OVERLAPPED therefore stay in use by the system no longer than the call does.
  if (GetOverlappedResult(p->pipe, ov, moved, TRUE)) return 0;
  return GetLastError();
}

HANDLE openPipe(const char* name) {
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, kOpenFlags, nullptr);
}

void closeEvents(npConn* p) {
  // The handles are cleared after closing, so a second call finds nothing to close. A failed
  // NpOpen and NpClose both come through here.
  if (p->readOv.hEvent) CloseHandle(p->readOv.hEvent);
  if (p->writeOv.hEvent) CloseHandle(p->writeOv.hEvent);
  p->readOv.hEvent = p->writeOv.hEvent = nullptr;
}

// The held bytes written and the buffer emptied, under the handle lock.
int flushHeld(commObj* c) {
  npConn* p = npConnOf(c);
  if (!p->sendBuffer) return 0;
  if (p->lock) pkMutexAcquire(p->lock);
  int rc = 0;
  const int held = (int)(p->fillPtr - p->sendBuffer);
  if (held > 0) rc = NpFlush(c, p->sendBuffer, held);
  // The buffer is emptied whatever NpFlush returned, so the same bytes are not sent again by a
  // later flush. Clearing bufferedWrite sends later writes straight to the pipe.
  p->fillPtr = p->sendBuffer;
  p->bufferedWrite = 0;
  if (p->lock) pkMutexRelease(p->lock);
  return rc;
}

// Secret spans are measured from the start of the whole write, while a dump shows one piece of it
// that begins at from. Each span is cut to the piece and shifted. A span at 8190 of length 10
// gives {8190, 2} in the piece from 0 and {0, 8} in the piece from 8192.
void dumpPiece(commObj* c, const char* heading, const void* data, int n, uint32_t from) {
  if (!commDumpWanted()) return;
  vbSpan spans[8];
  commDumpMask mask;
  uint32_t k = 0;
  bool all = false;
  for (uint32_t i = 0; c->secretSpans && i < c->secretCount; ++i) {
    // The sums are made in 64 bits, so an offset plus a length near the 32-bit limit does not wrap
    // and drop a span from the mask.
    const uint64_t lo = std::max<uint64_t>(c->secretSpans[i].offset, from);
    const uint64_t hi = std::min<uint64_t>((uint64_t)c->secretSpans[i].offset + c->secretSpans[i].length,
                                           (uint64_t)from + (uint64_t)n);
    if (lo >= hi) continue;
    // The table holds eight spans. If a ninth falls in the piece, the whole piece is masked, so
    // that no secret is left out of the mask.
    if (k == 8) {
      all = true;
      break;
    }
    spans[k++] = vbSpan{(uint32_t)(lo - from), (uint32_t)(hi - lo)};
  }
  vbSpan whole{0, (uint32_t)n};
  mask.spans = all ? &whole : spans;
  mask.count = all ? 1 : k;
  commDumpDataText(heading, data, n, mask);
}

// ---- the method table's entries ----

int npOpenMethod(commObj* c) {
  npConn* p = npConnOf(c);
  // The record is cleared without releasing anything, so it must not hold an open session. Zero
  // also means no pipe and writes that are not gathered.
  memset(p, 0, sizeof *p);
  p->lock = pkMutexCreate();
  p->closed = 0;
  p->sendBuffer = static_cast<char*>(BXM_ALLOC(NP_SEND_BUFFER_SIZE));
  if (!p->sendBuffer) {
    LOG_TEXT("NpOpen: Insufficient memory for send buffer.\n");
    if (p->lock) pkMutexDestroy(p->lock);
    p->lock = nullptr;
    return RC_NO_MEMORY;
  }
  p->fillPtr = p->sendBuffer;
  const char* name = c->commMethodInfo.pipe.pipeName;
  // The name may fill its field with no terminating zero, so the copy has one byte more and is
  // ended by hand.
  char nameCopy[sizeof c->commMethodInfo.pipe.pipeName + 1];
  memcpy(nameCopy, name, sizeof c->commMethodInfo.pipe.pipeName);
  nameCopy[sizeof c->commMethodInfo.pipe.pipeName] = '\0';
  if (NpOpen(c, nameCopy) != 0) {
    // NpOpen has already closed its events and cleared the pipe when it fails; the buffer and the
    // lock are what remains to be released.
    BXM_FREE(p->sendBuffer);
    p->sendBuffer = p->fillPtr = nullptr;
    // No close follows a failed open: the lock goes here.
    if (p->lock) pkMutexDestroy(p->lock);
    p->lock = nullptr;
    return NP_RC_FAILED;
  }
  TRACE(TR_COMM, "NpOpen: Named Pipe %s successfully open\n", nameCopy);
  return 0;
}

int npReadMethod(commObj* c, void* buffer, int n) {
  int rc = NpRead(c, buffer, n);
  if (rc != 0) TRACE(TR_COMM, "NpRead: Error - 0 bytes read.\n");
  return rc;
}

int npWriteMethod(commObj* c, const void* buffer, int n) { return NpWrite(c, buffer, n); }
int npFlushMethod(commObj* c) { return flushHeld(c); }
int npCloseMethod(commObj* c) { return NpClose(c); }

int npApplyOptions(commObj* c, const commMethodInfo* block) {
  memcpy(c->commMethodInfo.pipe.pipeName, block->pipe.pipeName, sizeof block->pipe.pipeName);
  return 0;
}
// The option number is ignored, since the pipe name is the one option handled here. The whole
// field is copied, not a string up to its zero, so value must point to as many bytes as pipeName
// has; npGetOption needs the same room to write.
int npSetOption(commObj* c, int, const void* value) {
  memcpy(c->commMethodInfo.pipe.pipeName, value, sizeof c->commMethodInfo.pipe.pipeName);
  return 0;
}
int npGetOption(commObj* c, int, void* value) {
  memcpy(value, c->commMethodInfo.pipe.pipeName, sizeof c->commMethodInfo.pipe.pipeName);
  return 0;
}

// The entries are matched by position, so their order must follow commFunc. A null entry is an
// operation this method does not supply.
const commFunc kNpOps = {
    nullptr,        nullptr,        npOpenMethod, npReadMethod, nullptr,     npWriteMethod,
    npFlushMethod,  npCloseMethod,  nullptr,      nullptr,      nullptr,     nullptr,
    nullptr,        nullptr,        npApplyOptions, npSetOption, npGetOption, nullptr,
};

}  // namespace

void npSetBusyWaits(int sleepMs, int waitMs) {
  gBusySleepMs.store(sleepMs > 0 ? sleepMs : 500);
  gBusyWaitMs.store(waitMs > 0 ? waitMs : 50000);
}

const commFunc* npMethodOps() { return &kNpOps; }

int NpOpen(commObj* c, const char* name) {
  npConn* p = npConnOf(c);
  memset(&p->readOv, 0, sizeof p->readOv);
  memset(&p->writeOv, 0, sizeof p->writeOv);
  // Reads and writes have separate events, so the end of one cannot wake a wait for the other.
  // They are auto-reset and start unsignalled.
  p->readOv.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  p->writeOv.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  p->pipe = openPipe(name);
  if (p->pipe != INVALID_HANDLE_VALUE) {
    TRACE(TR_COMM, "NpOpen : Named Pipe %s successfully open\n", name);
    return 0;
  }
  DWORD e = GetLastError();
  // Busy means that every instance of the pipe is taken. With the default times the open sleeps
  // 500 ms, waits up to 50 seconds for a free instance and tries once more. Another client can
  // take that instance first, and then the open fails.
  if (e == ERROR_PIPE_BUSY) {
    Sleep((DWORD)gBusySleepMs.load());
    if (WaitNamedPipeA(name, (DWORD)gBusyWaitMs.load())) {
      p->pipe = openPipe(name);
      if (p->pipe != INVALID_HANDLE_VALUE) {
        TRACE(TR_COMM, "NpOpen : Named Pipe %s successfully open after wait.\n", name);
        return 0;
      }
      LOG_TEXT("NpOpen: Named pipe error connecting to server INVALID HANDLE.\n"
               "NpOpen: call failed with return code:%d pipe name %s\n",
               (int)GetLastError(), name);
    } else {
      LOG_TEXT("NpOpen: Named pipe error connecting to server WaitOnPipe failed.\n"
               "NpOpen: call failed with return code:%d pipe name %s\n",
               (int)GetLastError(), name);
    }
  } else {
    LOG_TEXT("NpOpen: Named pipe error connecting to server INVALID HANDLE.\n"
             "NpOpen: call failed with return code:%d pipe name %s\n",
             (int)e, name);
  }
  // A failed open leaves null here, not INVALID_HANDLE_VALUE, because NpRead and NpWrite test for
  // null.
  p->pipe = nullptr;
  closeEvents(p);
  return NP_RC_FAILED;
}

int NpRead(commObj* c, void* buffer, int n) {
  npConn* p = npConnOf(c);
  if (n <= 0) return 0;
  if (p->closed || !p->pipe) return NP_RC_FAILED;
  // Held bytes go out before the read, since the server may need them before it can answer;
  // otherwise both sides could wait for each other.
  if (p->sendBuffer && p->fillPtr > p->sendBuffer && flushHeld(c) != 0) return NP_RC_FAILED;
  char* at = static_cast<char*>(buffer);
  int got = 0;
  while (got < n) {
    TRACE(TR_COMM, "NpRead: issuing read for %d bytes.\n", n - got);
    DWORD k = 0;
    BOOL ok = ReadFile(p->pipe, at + got, (DWORD)(n - got), &k, &p->readOv);
    DWORD e = finish(p, ok, &p->readOv, &k);
    // ERROR_MORE_DATA means that a message was longer than the room given. The bytes that arrived
    // are good, and the next ReadFile continues the same message.
    if (e != 0 && e != ERROR_MORE_DATA) {
      LOG_TEXT("NpRead: Error reading data, rc=%d\n", (int)e);
      return NP_RC_FAILED;
    }
    // An empty read brings the loop no nearer to n, so it ends the call as a failure.
    if (k == 0) {
      TRACE(TR_COMM, "NpRead: Zero byte buffer read.\n");
      return NP_RC_FAILED;
    }
    TRACE(TR_COMM, "NpRead: %d bytes read of %d requested.\n", (int)k, n);
    commDumpDataText("NpRead: data:", at + got, (int)k);
    got += (int)k;
  }
  return 0;
}

int NpWrite(commObj* c, const void* buffer, int n) {
  npConn* p = npConnOf(c);
  // Nothing to write: what is held goes out (never dropped).
  if (n <= 0) return flushHeld(c) == 0 ? 0 : NP_RC_FAILED;
  if (p->closed || !p->pipe) return NP_RC_FAILED;
  const char* src = static_cast<const char*>(buffer);
  if (p->bufferedWrite && p->sendBuffer) {
    int done = 0;
    while (done < n) {
      // With 8000 bytes held and 500 to write, 192 fill the buffer, the full 8192 go out, and the
      // other 308 stay held. A buffer that is exactly full is sent when the next byte needs room,
      // not before.
      int room = NP_SEND_BUFFER_SIZE - (int)(p->fillPtr - p->sendBuffer);
      if (room == 0) {
        if (pkMutexAcquire(p->lock) == 0) {
          int rc = NpFlush(c, p->sendBuffer, NP_SEND_BUFFER_SIZE);
          p->fillPtr = p->sendBuffer;
          pkMutexRelease(p->lock);
          if (rc != 0) return rc;
        }
        continue;
      }
      int k = std::min(room, n - done);
      memcpy(p->fillPtr, src + done, (size_t)k);
      p->fillPtr += k;
      done += k;
      TRACE(TR_COMM, "NpWrite: %u bytes written ( buffered ) of %u requested.\n", (unsigned)k, (unsigned)n);
    }
    return 0;
  }
  // Bytes held from before go first, so the order stays.
  if (p->sendBuffer && p->fillPtr > p->sendBuffer && flushHeld(c) != 0) return NP_RC_FAILED;
  int done = 0;
  while (done < n) {
    // A direct write goes out in pieces of at most 8192 bytes: 20000 bytes make 8192, 8192 and
    // 3616.
    const int k = std::min(NP_SEND_BUFFER_SIZE, n - done);
    DWORD put = 0;
    BOOL ok = WriteFile(p->pipe, src + done, (DWORD)k, &put, &p->writeOv);
    if (DWORD e = finish(p, ok, &p->writeOv, &put)) {
      LOG_TEXT("NpWrite: Error %d writing to named pipe\n", (int)e);
      return NP_RC_FAILED;
    }
    TRACE(TR_COMM, "NpWrite: %u bytes written of %u requested.\n", (unsigned)put, (unsigned)n);
    dumpPiece(c, "NpWrite: data:", src + done, k, (uint32_t)done);
    done += k;
  }
  return 0;
}

// Takes no lock and leaves fillPtr alone: flushHeld and NpWrite take the lock around the call and
// reset the pointer afterwards. An empty flush is refused, so callers check first that something
// is held.
int NpFlush(commObj* c, const char* data, int dataLen) {
  npConn* p = npConnOf(c);
  if (dataLen <= 0) {
    traceLogError(ORVA_FILE, __LINE__, TR_COMM, "Assertion failed: %s\n", "dataLen > 0");
    return NP_RC_FAILED;
  }
  DWORD put = 0;
  BOOL ok = WriteFile(p->pipe, data, (DWORD)dataLen, &put, &p->writeOv);
  if (DWORD e = finish(p, ok, &p->writeOv, &put)) {
    LOG_TEXT("NpFlush(): Error %d sending data on Pipe\n", (int)e);
    return NP_RC_FAILED;
  }
  TRACE(TR_COMM, "NpFlush(): %d bytes written.\n", (int)put);
  return 0;
}

int NpClose(commObj* c) {
  npConn* p = npConnOf(c);
  // A second close succeeds without touching the handles, which are gone by then. The mark stays
  // until the next open clears the record.
  if (p->closed) return 0;
  // The flush comes first, while the pipe, its write event and the lock still exist. Its result is
  // not passed on, so a close returns 0 even when the last bytes could not be sent.
  flushHeld(c);
  if (p->pipe && p->pipe != INVALID_HANDLE_VALUE) CloseHandle(p->pipe);
  p->pipe = nullptr;
  closeEvents(p);
  if (p->sendBuffer) BXM_FREE(p->sendBuffer);
  p->sendBuffer = p->fillPtr = nullptr;
  p->closed = 1;
  if (p->lock) pkMutexDestroy(p->lock);
  p->lock = nullptr;
  TRACE(TR_COMM, "NpClose: Np session closed.\n");
  return 0;
}
