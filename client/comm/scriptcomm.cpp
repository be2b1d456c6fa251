// The scripted in-process method.
#include "scriptcomm.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Runs a connection entirely in memory: the entries of one commFunc table work on a scriptComm
// that a test fills and inspects. Written bytes go to written and pending, a flush moves pending
// to sent and hands it to onSend, and both read entries flush before they take bytes from the
// front of input. The script's mutex guards these buffers, and its condition variable wakes a
// waiting read when input, the end mark or an abort arrives. A connection finds its script through
// the record in its commObj and must be opened or accepted before it transfers bytes.
constexpr int kAborted = -58;
constexpr int kFailed = -50;

// The connection record inside the commObj.
struct scriptConn {
  scriptComm* script;
  uint32_t open;
  uint16_t port;
};
// The cast in rec() lays the record over conn, so a record larger than COMM_CONN_SIZE would
// overwrite what follows that area.
static_assert(sizeof(scriptConn) <= COMM_CONN_SIZE, "fits the connection area");

std::atomic<scriptComm*> gDefault{nullptr};

scriptConn* rec(commObj* c) { return reinterpret_cast<scriptConn*>(c->conn); }

scriptComm* scriptOf(commObj* c) {
  scriptConn* r = rec(c);
  // The first use binds the default, so a later scriptCommUse does not move a connection that
  // already has a script. With no default the record stays null and the next call looks again.
  if (!r->script) r->script = gDefault.load();
  return r->script;
}

// Sends what was written since the last flush.
int flushPending(scriptComm* s) {
  std::string flushed;
  {
    std::lock_guard<std::mutex> g(s->m);
    if (s->aborted) return kAborted;
    if (s->flushResult) return s->flushResult;
    // Nothing pending is a success without a count or a callback, so several reads after one
    // request report it to onSend once.
    if (s->pending.empty()) return 0;
    flushed.swap(s->pending);
    s->sent += flushed;
    s->sends.push_back(flushed);
    ++s->flushes;
  }
  // Called with the mutex released, because the callback may answer through addInput, which takes
  // the same mutex.
  if (s->onSend) s->onSend(*s, flushed);
  return 0;
}

int sOpen(commObj* c) {
  scriptComm* s = scriptOf(c);
  if (!s) return kFailed;
  std::lock_guard<std::mutex> g(s->m);
  ++s->opens;
  if (s->openResult) return s->openResult;
  s->aborted = false;
  rec(c)->open = 1;
  return 0;
}

// Takes n bytes (exactly, or up to n when `exact` is false) from the input.
int take(scriptComm* s, char* out, int n, bool exact, int* got) {
  std::unique_lock<std::mutex> g(s->m);
  ++s->reads;
  // Fixed before the loop, so input that arrives in small pieces does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s->readTimeoutMs);
  for (;;) {
    if (s->aborted) return kAborted;
    size_t have = s->input.size();
    // With 3 bytes there, an exact read of 4 waits or fails, while a read that is not exact takes
    // the 3.
    if ((exact && have >= (size_t)n) || (!exact && have > 0)) break;
    if (!s->waitForInput || s->inputEnded) {
      if (exact) return s->shortReadResult;
      *got = 0;
      return 0;
    }
    // A timeout counts only while the request is still unmet; bytes that came at the last moment
    // are taken by another turn of the loop.
    if (s->cv.wait_until(g, deadline) == std::cv_status::timeout && !s->aborted && !s->inputEnded &&
        s->input.size() < (exact ? (size_t)n : 1)) {
      ++s->readTimeouts;
      fprintf(stderr, "scriptcomm: a read of %d bytes had %zu after %d ms; no more input came (a request not flushed?)\n",
              n, s->input.size(), s->readTimeoutMs);
      return s->shortReadResult;
    }
  }
  size_t k = exact ? (size_t)n : std::min<size_t>((size_t)n, s->input.size());
  memcpy(out, s->input.data(), k);
  s->input.erase(0, k);
  *got = (int)k;
  return 0;
}

int sReadExact(commObj* c, void* buffer, int n) {
  scriptComm* s = scriptOf(c);
  if (!s || !rec(c)->open) return kFailed;
  if (n <= 0) return 0;
  int rc = flushPending(s);
  if (rc) return rc;
  int got = 0;
  return take(s, static_cast<char*>(buffer), n, true, &got);
}

int sRead(commObj* c, void* buffer, int n, int* error) {
  *error = 0;
  scriptComm* s = scriptOf(c);
  if (!s || !rec(c)->open) {
    *error = kFailed;
    return -1;
  }
  int rc = flushPending(s);
  if (rc) {
    *error = rc;
    return -1;
  }
  int got = 0;
  rc = take(s, static_cast<char*>(buffer), n, false, &got);
  if (rc) {
    *error = rc;
    return -1;
  }
  return got;
}

int sWrite(commObj* c, const void* buffer, int n) {
  scriptComm* s = scriptOf(c);
  if (!s || !rec(c)->open) return kFailed;
  std::lock_guard<std::mutex> g(s->m);
  if (s->aborted) return kAborted;
  if (s->writeResult) return s->writeResult;
  if (n > 0) {
    s->written.append(static_cast<const char*>(buffer), (size_t)n);
    s->pending.append(static_cast<const char*>(buffer), (size_t)n);
  }
  return 0;
}

int sFlush(commObj* c) {
  scriptComm* s = scriptOf(c);
  if (!s || !rec(c)->open) return 0;
  return flushPending(s);
}

int sClose(commObj* c) {
  scriptComm* s = scriptOf(c);
  if (!s) return 0;
  bool aborted;
  {
    std::lock_guard<std::mutex> g(s->m);
    aborted = s->aborted;
  }
  // An aborted connection drops its pending bytes. Otherwise they are flushed here, and a failed
  // flush does not stop the close.
  if (!aborted && rec(c)->open) flushPending(s);
  std::lock_guard<std::mutex> g(s->m);
  s->pending.clear();
  ++s->closes;
  rec(c)->open = 0;
  return 0;
}

int sAbort(commObj* c) {
  scriptComm* s = scriptOf(c);
  if (!s) return 0;
  {
    std::lock_guard<std::mutex> g(s->m);
    // Set before sClose runs, which then skips the flush and its onSend callback.
    s->aborted = true;
    ++s->aborts;
  }
  s->cv.notify_all();
  return sClose(c);
}

int sInitInbound(commObj* c) {
  rec(c)->open = 0;
  return 0;
}

int sAccept(commObj* listening, commObj* newObj, int) {
  // The new object's own script or the default comes first; the listener's is used when neither
  // exists.
  scriptComm* s = scriptOf(newObj);
  if (!s) s = scriptOf(listening);
  if (!s) return kFailed;
  rec(newObj)->script = s;
  {
    std::lock_guard<std::mutex> g(s->m);
    if (s->acceptResult) return s->acceptResult;
    s->aborted = false;
  }
  rec(newObj)->open = 1;
  return 0;
}

int sTermInbound(commObj*) { return 0; }

int sGetAddress(commObj* c, int kind, char* buffer) {
  scriptComm* s = scriptOf(c);
  switch (kind) {
    case COMM_ADDR_CLIENT: buffer[0] = '\0'; return 1;
    case COMM_ADDR_PORT:
      memset(buffer, 0, 32);
      snprintf(buffer, 32, "%u", (unsigned)rec(c)->port);
      return 1;
    case COMM_ADDR_PEER:
      if (s) {
        std::lock_guard<std::mutex> g(s->m);
        snprintf(buffer, 16, "%s", s->peerAddress.c_str());
      } else {
        buffer[0] = '\0';
      }
      return 1;
    default: return 0;
  }
}

int sApplyOptions(commObj*, const commMethodInfo*) { return 1; }
int sSetOption(commObj*, int, const void*) { return 1; }
int sGetOption(commObj*, int, void*) { return 1; }
int sGetLastError(commObj* c) { return c->lastError; }

const commFunc kScriptOps = {
    nullptr,     nullptr,  sOpen,    sReadExact,   sRead,        sWrite,        sFlush,
    sClose,      sAbort,   nullptr,  sInitInbound, sAccept,      sTermInbound,  sGetAddress,
    sApplyOptions, sSetOption, sGetOption, sGetLastError,
};

}  // namespace

void scriptComm::addInput(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> g(m);
    input += bytes;
  }
  cv.notify_all();
}

void scriptComm::endInput() {
  {
    std::lock_guard<std::mutex> g(m);
    inputEnded = true;
  }
  cv.notify_all();
}

std::string scriptComm::takeSent() {
  std::lock_guard<std::mutex> g(m);
  std::string out;
  out.swap(sent);
  return out;
}

void scriptCommUse(scriptComm* script) { gDefault.store(script); }
scriptComm* scriptCommOf(commObj* c) { return rec(c)->script; }
void scriptCommAttach(commObj* c, scriptComm* script) { rec(c)->script = script; }

// Leaves the open flag and the buffers to the owner, whose close resets them.
void scriptCommAbortConnection(commObj* c) {
  scriptComm* s = rec(c)->script;
  if (!s) return;
  {
    std::lock_guard<std::mutex> g(s->m);
    s->aborted = true;
  }
  s->cv.notify_all();
}

const commFunc* scriptCommOps() { return &kScriptOps; }
