// The TCP/IP communication method.
#include "tcpip.h"
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>
#include "bxmem.h"
#include "errlog.h"
#include "nlseam.h"
#include "sslsock.h"
#include "trace.h"

namespace {

// Catalogue messages of the method.
enum : unsigned {
  // These numbers select texts in the message catalogue, so they must agree with it. Some texts
  // take inserts, which the call has to supply in order, such as the error and the socket for
  // MSG_FLUSH_FAILED.
  MSG_STARTUP_FAILED = 20575,
  MSG_STARTUP_SYSNOTREADY = 20576,
  MSG_STARTUP_VERNOTSUPPORTED = 20577,
  MSG_STARTUP_OTHER = 20578,
  MSG_STARTUP_DONE = 20579,
  MSG_STARTUP_HOOK = 20580,
  MSG_NO_SEND_BUFFER = 20583,
  MSG_OPEN_NO_SOCKET = 20584,
  MSG_OPEN_SOCKET = 20585,
  MSG_OPEN_WINDOW = 20586,
  MSG_OPEN_NO_ADDRESS = 20587,
  MSG_OPEN_CONNECTING = 20588,
  MSG_OPEN_ADDRESS = 20589,
  MSG_OPEN_PORT = 20590,
  MSG_OPEN_FAILED = 20591,
  MSG_OPEN_ERROR_TEXT = 20592,
  MSG_OPEN_CONNECTED = 20593,
  MSG_READ_RECEIVING = 20594,
  MSG_READ_ZERO = 20596,
  MSG_READ_CHUNK = 20597,
  MSG_READ_DUMP = 20598,
  MSG_WRITE_COPIED = 20599,
  MSG_WRITE_DUMP = 20600,
  MSG_FLUSH_FAILED = 20601,
  MSG_FLUSH_PARTIAL = 20602,
  MSG_FLUSH_SENT = 20603,
  MSG_FLUSH_DUMP = 20604,
  MSG_CLEANUP_FAILED = 20607,
  MSG_STARTUP_EINVAL = 20610,
  MSG_OPEN_CONNECT_FAILED = 20613,
  MSG_DUMP_FIRST = 20298,
  MSG_DUMP_LAST = 20299,
  MSG_READ_FAILED = 22001,
  MSG_CLOSE_SOCKET = 22006,
  MSG_CLOSE_BUFFER = 22008,
  MSG_ABORT = 22010,
  MSG_ACCEPT_QUIT_PROMPT = 11350,
  MSG_ACCEPT_CONTINUE = 11338
};

// Macros, not functions, so that __LINE__ is the line of the call. TRACE_MSG and LOG_MSG take a
// catalogue number, while LOG_TEXT takes a printf format.
#define TRACE_MSG(flag, ...) traceFlagMsg(ORVA_FILE, __LINE__, (flag), __VA_ARGS__)
#define LOG_MSG(...) traceLogErrorMsg(ORVA_FILE, __LINE__, TR_COMM, __VA_ARGS__)
#define LOG_TEXT(...) traceLogError(ORVA_FILE, __LINE__, TR_COMM, __VA_ARGS__)

// The limits given in seconds are counted in the method's own seconds, whose length is gSecondMs:
// with a length of 10 ms, 30 seconds pass in 300 ms.
constexpr int kConnectSeconds = 30;
constexpr int kLookupSeconds = 30;
constexpr int kZeroReadSeconds = 3;
constexpr int kReadAhead = 256 * 1024;  // bytes one small read may receive ahead
constexpr int kAcceptSeconds = 3600;
constexpr int kConnectTries = 5;
// Twice kDumpPart, so the two halves of a shortened dump cannot overlap: 193 bytes show the first
// 96 and the last 96 and leave out one.
constexpr int kDumpAll = 192;
constexpr int kDumpPart = 96;
// The option range of TCPBUFFSIZE starts at 1 KB; a block that never saw
// the options (all zero) still gets a buffer writes can fill.
constexpr uint32_t kMinSendBuffer = 1024;

// The Winsock start and the SSL context are shared by the whole process, not held per connection;
// TcpStartup fills this in and TcpCleanup takes it back.
tcpGlobal gTcp;
std::atomic<const tcpSslHooks*> gSsl{nullptr};  // null: the SSL layer's own

const tcpSslHooks* sslHooks() {
  const tcpSslHooks* h = gSsl.load();
  return h ? h : sslLayerHooks();
}
// Stretches or shortens Deadline and sleepSeconds only. The poll time in a connection is real time
// and does not follow it.
std::atomic<int> gSecondMs{1000};


// ---- a deadline in the method's seconds ----
struct Deadline {
  // An absolute tick count. The 64-bit clock is used because the 32-bit one wraps after about 49.7
  // days, which would break the comparison.
  ULONGLONG end;
  explicit Deadline(int seconds) : end(GetTickCount64() + (ULONGLONG)seconds * (ULONGLONG)gSecondMs.load()) {}
  bool passed() const { return GetTickCount64() >= end; }
  // The clock is read once and compared before subtracting; the values are unsigned, so a deadline
  // just passed would otherwise give a huge rest instead of 0.
  ULONGLONG left() const {
    ULONGLONG now = GetTickCount64();
    return now >= end ? 0 : end - now;
  }
};

void sleepSeconds(int seconds) { Sleep((DWORD)(seconds * gSecondMs.load())); }

// The flag and the socket can be changed by another thread through psTcpAbortSocket, so they are
// read with acquire and written with release, never as plain fields.
uint32_t loadU32(const volatile uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
SOCKET loadSocket(tcpConn* t) { return __atomic_load_n(&t->socket, __ATOMIC_ACQUIRE); }
void storeSocket(tcpConn* t, SOCKET s) { __atomic_store_n(&t->socket, s, __ATOMIC_RELEASE); }
bool isAborted(tcpConn* t) { return loadU32(&t->aborted) != 0; }

bool wouldBlock(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }

// To be called directly after the failing socket call, since a later call can replace the thread's
// error. The copy in the object is what TcpGetLastError returns.
int lastSocketError(commObj* c) {
  int e = WSAGetLastError();
  c->lastError = e;
  return e;
}

// What a dump must not show: spans of the data, and everything from
// `from` on when `tail` is set.
struct DumpMask {
  // Borrowed, not owned. Offsets count from the first byte of the dump, so spans of the caller's
  // data and spans of the send buffer are not interchangeable.
  const vbSpan* spans = nullptr;
  uint32_t count = 0;
  bool tail = false;
  uint32_t from = 0;
  bool any() const { return count > 0 || tail; }
};

// The traced dump of data moved: with COMMDETAIL at most 192 bytes whole,
// else the first and last 96; with COMMFULL alone everything.  Masked bytes
// are shown as COMM_DUMP_MASK; the data itself is not touched.
void dumpData(unsigned heading, const void* data, int n, const DumpMask& mask = DumpMask{}) {
  if (n <= 0 || !(TRACE_ON(TR_COMMDETAIL) || TRACE_ON(TR_COMMFULL))) return;
  const char* p = static_cast<const char*>(data);
  std::vector<char> shown;
  if (mask.any()) {
    // The masking is done on a copy, because the original may be the caller's data or the send
    // buffer itself.
    shown.assign(p, p + n);
    auto blank = [&](uint64_t at, uint64_t len) {
      // Without this test the unsigned n - at below would wrap. With n = 100, a span at 90 of
      // length 20 blanks only 10 bytes, and one at 100 or later blanks none.
      if (at >= (uint64_t)n) return;
      std::memset(shown.data() + at, COMM_DUMP_MASK, (size_t)std::min<uint64_t>(len, (uint64_t)n - at));
    };
    for (uint32_t i = 0; i < mask.count; ++i) blank(mask.spans[i].offset, mask.spans[i].length);
    if (mask.tail) blank(mask.from, (uint64_t)n);
    p = shown.data();
  }
  if (TRACE_ON(TR_COMMDETAIL)) {
    TRACE_MSG(TR_COMMDETAIL, heading);
    if (n <= kDumpAll) {
      traceDumpBuffer(p, n, 3);
    } else {
      TRACE_MSG(TR_COMMDETAIL, MSG_DUMP_FIRST);
      traceDumpBuffer(p, kDumpPart, 3);
      TRACE_MSG(TR_COMMDETAIL, MSG_DUMP_LAST);
      traceDumpBuffer(p + n - kDumpPart, kDumpPart, 3);
    }
  } else if (TRACE_ON(TR_COMMFULL)) {
    TRACE_MSG(TR_COMMFULL, heading);
    traceDumpBuffer(p, n, 3);
  }
}

// Records where the secret spans of the write in progress land in the send
// buffer: the piece [from, from + k) of the caller's buffer is about to be
// copied to writePtr.
void noteSecrets(tcpConn* t, const commObj* c, uint32_t from, uint32_t k) {
  // Must run before the copy moves writePtr, because the position in the send buffer is taken from
  // it.
  if (!c->secretSpans) return;
  const uint32_t at = (uint32_t)(t->writePtr - t->sendBuffer);
  for (uint32_t i = 0; i < c->secretCount; ++i) {
    // The span is cut to the piece being copied. A secret at 10 of length 8 and a piece from 12
    // with k = 4 give lo = 12 and hi = 16: four bytes starting at `at`. Its last two bytes are
    // noted when the next piece is copied.
    const uint64_t lo = std::max<uint64_t>(c->secretSpans[i].offset, from);
    const uint64_t hi = std::min<uint64_t>((uint64_t)c->secretSpans[i].offset + c->secretSpans[i].length,
                                           (uint64_t)from + k);
    if (lo >= hi) continue;
    const uint32_t start = at + (uint32_t)(lo - from);
    if (t->secretCount < TCP_MAX_SECRETS) {
      t->secrets[t->secretCount++] = vbSpan{start, (uint32_t)(hi - lo)};
    } else if (!t->maskTail || start < t->maskFrom) {
      // With the table full, everything from the lowest such position on is masked. That hides
      // harmless bytes too, but no secret is left out; maskFrom only ever moves down until the
      // next flush.
      t->maskTail = 1;
      t->maskFrom = start;
    }
  }
}

// The noted positions hold only for the present contents of the send buffer, so they are dropped
// whenever it starts again from the beginning.
void forgetSecrets(tcpConn* t) {
  t->secretCount = 0;
  t->maskTail = 0;
  t->maskFrom = 0;
}

// The system's text for a socket error, without its line end.
void errorText(int err, char* out, size_t size) {
  // The system's texts can contain insert marks such as %1, and no arguments are given for them,
  // hence FORMAT_MESSAGE_IGNORE_INSERTS.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)err, 0,
                           out, (DWORD)size, nullptr);
  if (n == 0) {
    snprintf(out, size, "Error %d", err);
    return;
  }
  while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n')) out[--n] = '\0';
}

// Half a second unless the test flag gives milliseconds: 2500 becomes 2 s and 500 ms, and a
// negative value becomes 0, which polls without waiting. The split keeps the microseconds for
// select below one million.
void setPollTime(tcpConn* t) {
  t->pollSeconds = 0;
  t->pollMilliseconds = 500;
  if (TEST_FLAG_ON(TF_POLLDELAYTIME)) {
    int v = TEST_FLAG_VALUE(TF_POLLDELAYTIME);
    if (v < 0) v = 0;
    t->pollSeconds = v >= 1000 ? v / 1000 : 0;
    t->pollMilliseconds = v >= 1000 ? v % 1000 : v;
  }
}

int maxRecvSize() {
  if (TEST_FLAG_ON(TF_MAXTCPRECVSIZE) && TEST_FLAG_VALUE(TF_MAXTCPRECVSIZE) > 0)
    return TEST_FLAG_VALUE(TF_MAXTCPRECVSIZE);
  return TCP_MAX_RECV_SIZE;
}

uint32_t sendBufferSize(uint32_t configured) { return std::max(configured, kMinSendBuffer); }

// Step 1 of every set-up: a fresh lock, clear flags, the receive size, the
// socket functions.  False when the lock cannot be had.
bool prepare(tcpConn* t, int methodCode) {
  // The old lock, buffers and SSL socket are overwritten, not freed, so a record still in use must
  // go through release() first. A failed lock is reported only at the end, when the other fields
  // already hold values that release() can work on.
  t->lock = pkMutexCreate();
  t->created = 0;
  // An abort marks the record, not just the socket. TcpOpen aborts between its tries, so without
  // this the next try would start out as aborted.
  __atomic_store_n(&t->aborted, 0u, __ATOMIC_RELEASE);
  t->quiet = 0;
  t->connected = 0;
  t->maxRecvSize = maxRecvSize();
  storeSocket(t, INVALID_SOCKET);
  t->sendBuffer = t->writePtr = t->secondPtr = nullptr;
  t->sendBufferSize = 0;
  t->count = 0;
  t->readAhead = nullptr;
  t->raNext = t->raEnd = 0;
  forgetSecrets(t);
  tcpBindSocketFuncs(t, methodCode);
  setPollTime(t);
  return t->lock != nullptr;
}

bool allocSendBuffer(tcpConn* t, uint32_t size) {
  // On failure the pointer stays null and the size 0, which TcpWrite and TcpFlush take as having
  // no buffer.
  t->sendBuffer = static_cast<char*>(BXM_ALLOC(size));
  if (!t->sendBuffer) return false;
  t->sendBufferSize = size;
  t->writePtr = t->secondPtr = t->sendBuffer;
  t->count = 0;
  return true;
}

void dropReadAhead(tcpConn* t) {
  if (t->readAhead) BXM_FREE(t->readAhead);
  t->readAhead = nullptr;
  t->raNext = t->raEnd = 0;
}

// The SSL socket of a connection whose socket is gone already (an abort
// closes the raw socket only).
void dropSslSocket(tcpConn* t) {
  if (!t->funcs.sslSocket) return;
  const tcpSslHooks* h = sslHooks();
  if (h && h->delete_SslSocketObj) h->delete_SslSocketObj(t->funcs.sslSocket);
  // Cleared so that a second call does nothing. That matters because the closing paths call this
  // after CloseSocket, which has normally deleted the SSL socket already.
  t->funcs.sslSocket = nullptr;
}

// Back to the state without a socket, buffer or lock, silently.
void release(tcpConn* t) {
  // CloseSocket comes first, while the socket is still stored, because the wrappers take it from
  // the record and the SSL one still needs it open. `bound` is tested since a record that was
  // never prepared has no wrappers to call.
  SOCKET s = loadSocket(t);
  if (t->funcs.bound && s != INVALID_SOCKET) t->funcs.CloseSocket(t);
  dropSslSocket(t);
  storeSocket(t, INVALID_SOCKET);
  if (t->sendBuffer) BXM_FREE(t->sendBuffer);
  t->sendBuffer = t->writePtr = t->secondPtr = nullptr;
  t->sendBufferSize = 0;
  dropReadAhead(t);
  if (t->lock) pkMutexDestroy(t->lock);
  t->lock = nullptr;
  t->created = t->connected = 0;
}

// ---- the socket functions' wrappers ----

SOCKET wAccept(tcpConn* l, tcpConn*, sockaddr* a, int* n) { return accept(loadSocket(l), a, n); }
int wBind(tcpConn* t, const sockaddr* a, int n) { return bind(loadSocket(t), a, n); }
int wCloseSocket(tcpConn* t) { return closesocket(loadSocket(t)); }
int wConnect(tcpConn* t, const sockaddr* a, int n) { return connect(loadSocket(t), a, n); }
int wListen(tcpConn* t, int backlog) { return listen(loadSocket(t), backlog); }
int wRecv(tcpConn* t, char* b, int n) { return recv(loadSocket(t), b, n, 0); }
int wSend(tcpConn* t, const char* b, int n) { return send(loadSocket(t), b, n, 0); }
// The first argument of select is ignored by Winsock, so 0 will do.
int wSelect(tcpConn*, fd_set* r, fd_set* w, fd_set* e, const timeval* tv) { return select(0, r, w, e, tv); }
int wSetSockOpt(tcpConn* t, int level, int name, const char* v, int n) {
  return setsockopt(loadSocket(t), level, name, v, n);
}
int wGetSockOpt(tcpConn* t, int level, int name, char* v, int* n) {
  return getsockopt(loadSocket(t), level, name, v, n);
}
SOCKET wSocket(tcpConn*) { return socket(AF_INET, SOCK_STREAM, 0); }
int wGetSockName(tcpConn* t, sockaddr_in* out) {
  int len = (int)sizeof *out;
  return getsockname(loadSocket(t), reinterpret_cast<sockaddr*>(out), &len);
}
int wGetHostByName(const char* name, in_addr* out) {
  hostent* h = gethostbyname(name);
  // The lookup can fail with no error set. WSANO_DATA stands in then, because a returned 0 would
  // tell the caller that an address was found.
  if (!h || !h->h_addr_list || !h->h_addr) return WSAGetLastError() ? WSAGetLastError() : WSANO_DATA;
  // Only the first address is used. It is copied at once, as the hostent belongs to Winsock and is
  // overwritten by the thread's next lookup.
  memcpy(out, h->h_addr, sizeof *out);
  return 0;
}
void wAddrToText(in_addr a, char* out) { snprintf(out, 16, "%s", inet_ntoa(a)); }
ULONG wTextToAddr(const char* text) { return inet_addr(text); }

// The SSL layer gets functions on a bare SOCKET because, while it sets up an accepted connection,
// the socket is not yet stored in any record.
int rawRead(SOCKET s, char* b, int n) { return recv(s, b, n, 0); }
int rawWrite(SOCKET s, const char* b, int n) { return send(s, b, n, 0); }

// Code 13: accepted sockets are wrapped; a socket the SSL layer refuses is
// closed and the accept fails.
SOCKET sslAccept(tcpConn* l, tcpConn* accepted, sockaddr* a, int* n) {
  SOCKET s = accept(loadSocket(l), a, n);
  if (s == INVALID_SOCKET) return s;
  const tcpSslHooks* h = sslHooks();
  void* ssl = (h && h->new_SslSocketObj) ? h->new_SslSocketObj(s, rawRead, rawWrite) : nullptr;
  if (!ssl) {
    // Closed before the error is set, since closesocket may change it. WSAECONNABORTED is not a
    // would-block, so TcpAccept logs it, waits out the second and goes on listening; one refused
    // peer does not end the accept.
    closesocket(s);
    WSASetLastError(WSAECONNABORTED);
    return INVALID_SOCKET;
  }
  // Kept in the new connection's record, not the listener's. tcpBindSocketFuncs clears this field,
  // so the target has to be prepared before the accept, not after it.
  accepted->funcs.sslSocket = ssl;
  return s;
}

int sslCloseSocket(tcpConn* t) {
  const tcpSslHooks* h = sslHooks();
  // The SSL socket goes first, while the raw socket is still open, so that its close notification
  // can reach the peer.
  if (t->funcs.sslSocket && h && h->delete_SslSocketObj) h->delete_SslSocketObj(t->funcs.sslSocket);
  t->funcs.sslSocket = nullptr;
  return closesocket(loadSocket(t));
}

int sslRecv(tcpConn* t, char* b, int n) {
  const tcpSslHooks* h = sslHooks();
  if (!t->funcs.sslSocket || !h || !h->sslSocketRead) return wRecv(t, b, n);
  int r = h->sslSocketRead(t->funcs.sslSocket, b, n);
  if (r < 0) {
    // Broken for good: a would-block left behind by the kit's own waits
    // must not make the method try again.
    WSASetLastError(WSAECONNRESET);
    return SOCKET_ERROR;
  }
  // A 0 is passed on as it is: TcpRead treats it as the peer's end and makes its recovery
  // attempts.
  return r;
}

int sslSend(tcpConn* t, const char* b, int n) {
  const tcpSslHooks* h = sslHooks();
  if (!t->funcs.sslSocket || !h || !h->sslSocketWrite) return wSend(t, b, n);
  int r = h->sslSocketWrite(t->funcs.sslSocket, b, n);
  if (r < 0) {
    // Broken for good: a would-block left behind by the kit's own waits
    // must not make the method try again.
    WSASetLastError(WSAECONNRESET);
    return SOCKET_ERROR;
  }
  return r;
}

// Winsock takes these timeouts as a DWORD of milliseconds, not as a timeval.
int setTimeout(tcpConn* t, int option, DWORD ms) {
  return t->funcs.SetSockOpt(t, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), (int)sizeof ms);
}

// The operator's answer while the acceptor waits: 1 when Q was pressed
// twice.
bool operatorQuits() {
  // Without a key waiting this returns at once, so the accept loop is not held up. After a first
  // Q, the second _getch waits for a key, and accepting stands still until the operator answers.
  if (!_kbhit()) return false;
  int k = _getch();
  if (k != 'q' && k != 'Q') return false;
  nlSeamPrint(MSG_ACCEPT_QUIT_PROMPT);
  int again = _getch();
  if (again == 'q' || again == 'Q') return true;
  nlSeamPrint(MSG_ACCEPT_CONTINUE);
  return false;
}

// Filled by position, so the order must be that of commFunc's members; two swapped entries of the
// same type would compile unnoticed.
const commFunc kTcpOps = {
    nullptr,        TcpStartup,  TcpOpen,         TcpReadExact,   TcpRead,
    TcpWrite,       TcpFlush,    TcpClose,        TcpAbort,       TcpCleanup,
    TcpInitInbound, TcpAccept,   TcpTermInbound,  TcpCSPmtGetClientAddress,
    TcpApplyOptions, TcpSetOption, TcpGetOption,  TcpGetLastError,
};

}  // namespace

// ---- settings ----

void tcpSetSslHooks(const tcpSslHooks* hooks) { gSsl.store(hooks); }
tcpGlobal* tcpGetGlobal() { return &gTcp; }
// Zero or less brings back the normal second. A length of 0 would make each deadline pass at once.
void tcpSetSecondLength(int ms) { gSecondMs.store(ms > 0 ? ms : 1000); }
int tcpGetSecondLength() { return gSecondMs.load(); }
const commFunc* tcpMethodOps() { return &kTcpOps; }

// Two sets of functions are filled in: the Winsock ones under their own names, and capitalised
// wrappers that take the record. Code 13 differs in four wrappers only, Accept, CloseSocket, Recv
// and Send; the rest of the method does not need to know which kind it has.
void tcpBindSocketFuncs(tcpConn* t, int methodCode) {
  tcpSocketFuncs& f = t->funcs;
  f.sslSocket = nullptr;
  f.ssl = methodCode == COMM_TCPIP_SSL;
  f.accept = accept;
  f.bind = bind;
  f.closesocket = closesocket;
  f.connect = connect;
  f.htons = htons;
  f.inet_addr = inet_addr;
  f.inet_ntoa = inet_ntoa;
  f.listen = listen;
  f.recv = recv;
  f.send = send;
  f.setsockopt = setsockopt;
  f.getsockopt = getsockopt;
  f.socket = socket;
  f.gethostbyname = gethostbyname;
  f.getpeername = getpeername;
  f.getsockname = getsockname;
  f.ioctlsocket = ioctlsocket;
  f.select = select;
  f.Accept = f.ssl ? sslAccept : wAccept;
  f.Bind = wBind;
  f.CloseSocket = f.ssl ? sslCloseSocket : wCloseSocket;
  f.Connect = wConnect;
  f.Listen = wListen;
  f.Recv = f.ssl ? sslRecv : wRecv;
  f.Send = f.ssl ? sslSend : wSend;
  f.Select = wSelect;
  f.SetSockOpt = wSetSockOpt;
  f.GetSockOpt = wGetSockOpt;
  f.Socket = wSocket;
  f.GetSockName = wGetSockName;
  f.GetHostByName = wGetHostByName;
  f.AddrToText = wAddrToText;
  f.TextToAddr = wTextToAddr;
  // Set last: it tells release(), TcpClose and TcpRead that the wrappers above can be called.
  f.bound = 1;
}

// ---- routines used elsewhere ----

void psTcpAdjustWindowSize(int value, int minimum, int, int* out) {
  // 63 KB is the most either Windows family grants.
  const int maximum = TCP_MAX_WINDOW_KB;
  *out = value < minimum ? minimum : std::min(value, maximum);
}

int psTcpUseNonBlocking(int direction) { return direction == 1 ? 1 : 0; }

int psTcpSetNonBlocking(tcpConn* t) {
  ULONG on = 1;
  int rc = ioctlsocket(loadSocket(t), FIONBIO, &on);
  if (rc == 0) TRACE(TR_COMM, "psTcpSetNonBlocking: successfully set socket to be non-blocking.\n");
  return rc;
}

int psTcpWaitReady(tcpConn* t, int readWrite, int seconds, int milliseconds) {
  SOCKET s = loadSocket(t);
  // Answers at once without waiting, as select would fail on an invalid socket. This is also what
  // a waiting thread gets after psTcpAbortSocket took the socket away.
  if (s == INVALID_SOCKET) return 0;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv;
  tv.tv_sec = seconds;
  tv.tv_usec = milliseconds * 1000L;
  // 2 waits for data or a caller, any other value for room to send. A timeout and an error both
  // give 0, so callers try their socket call again to learn which it was.
  int n = select(0, readWrite == 2 ? &set : nullptr, readWrite == 2 ? nullptr : &set, nullptr, &tv);
  return n > 0 && FD_ISSET(s, &set) ? 1 : 0;
}

int psTcpAbortSocket(tcpConn* t) {
  // The flag is set before the socket closes, so a thread whose receive fails because of the close
  // already finds the connection aborted and does not wait and retry.
  __atomic_store_n(&t->aborted, 1u, __ATOMIC_RELEASE);
  // Taking the socket out and marking it gone is one step, so two aborts at the same time cannot
  // both close the handle.
  SOCKET s = __atomic_exchange_n(&t->socket, INVALID_SOCKET, __ATOMIC_ACQ_REL);
  // Only the raw socket: its owner frees what else the connection holds.
  if (s != INVALID_SOCKET) closesocket(s);
  return 0;
}

int GetHostnameOrNumber(tcpConn* t, const char* text, in_addr* out) {
  if (text && *text) {
    ULONG a = inet_addr(text);
    if (a != INADDR_NONE) {
      out->s_addr = a;
      return 0;
    }
  }
  const char* name = text ? text : "";
  auto lookup = (t && t->funcs.bound) ? t->funcs.GetHostByName : wGetHostByName;
  Deadline limit(kLookupSeconds);
  for (;;) {
    int rc = lookup(name, out);
    if (rc == 0) return 0;
    // Only a temporary failure is tried again, once a second for up to 30 of the method's seconds;
    // other errors end the lookup at once.
    if (rc == WSATRY_AGAIN && !limit.passed()) {
      sleepSeconds(1);
      continue;
    }
    LOG_TEXT("GetHostnameOrNumber(): gethostbyname(): errno = %d.\n", rc);
    return -1;
  }
}

// ---- process-wide start and end ----

void psTcpBlockingHook() {}

// Two independent steps: Winsock is started once, and the SSL context is made at the first load of
// code 13. If plain TCP was loaded before, a later load of code 13 adds only the context.
int TcpStartup(commObj*, int methodCode) {
  bool startedHere = false;
  if (!gTcp.started) {
    WSADATA data;
    // Winsock 1.1 is asked for because blocking hooks belong to that version and were dropped from
    // Winsock 2.
    int rc = WSAStartup(MAKEWORD(1, 1), &data);
    if (rc != 0) {
      gTcp.lastStartupError = rc;
      if (TRACE_ON(TR_COMM)) {
        TRACE_MSG(TR_COMM, MSG_STARTUP_FAILED);
        if (rc == WSAEINVAL) TRACE_MSG(TR_COMM, MSG_STARTUP_EINVAL);
        else if (rc == WSASYSNOTREADY) TRACE_MSG(TR_COMM, MSG_STARTUP_SYSNOTREADY);
        else if (rc == WSAVERNOTSUPPORTED) TRACE_MSG(TR_COMM, MSG_STARTUP_VERNOTSUPPORTED);
        else TRACE_MSG(TR_COMM, MSG_STARTUP_OTHER, rc);
      }
      return TCP_RC_FAILED;
    }
    TRACE_MSG(TR_COMM, MSG_STARTUP_DONE);
    if (!WSASetBlockingHook(psTcpBlockingHook)) {
      // Saved before WSACleanup, which can replace the error. The cleanup balances the WSAStartup
      // that succeeded above.
      gTcp.lastStartupError = WSAGetLastError();
      TRACE_MSG(TR_COMM, MSG_STARTUP_HOOK);
      WSACleanup();
      return TCP_RC_FAILED;
    }
    gTcp.hookSet = 1;
    gTcp.started = 1;
    startedHere = true;
  }
  if (methodCode == COMM_TCPIP_SSL && !gTcp.sslGlobal) {
    const tcpSslHooks* h = sslHooks();
    gTcp.sslGlobal = (h && h->new_SslGlobalObj) ? h->new_SslGlobalObj() : nullptr;
    if (!gTcp.sslGlobal) {
      // A load that fails leaves no start behind (no terminator will run
      // for it).
      if (startedHere) {
        // The undoing happens only if this call did the start; otherwise plain TCP connections are
        // still relying on it. The hook goes first, since it needs Winsock running.
        WSAUnhookBlockingHook();
        WSACleanup();
        gTcp.started = 0;
        gTcp.hookSet = 0;
      }
      return TCP_RC_FAILED;
    }
  }
  return 0;
}

int TcpCleanup(commObj*, int) {
  // A failed step does not stop the next one, and the flags are cleared in either case, so a
  // second call does not repeat the work. Connections have to be closed before this, as socket
  // calls fail once Winsock is down.
  int rc = 0;
  if (gTcp.started) {
    if (gTcp.hookSet && WSAUnhookBlockingHook() != 0) {
      gTcp.lastStartupError = WSAGetLastError();
      TRACE_MSG(TR_COMM, MSG_CLEANUP_FAILED);
      rc = TCP_RC_CLEANUP_FAILED;
    }
    if (WSACleanup() != 0) {
      gTcp.lastStartupError = WSAGetLastError();
      TRACE_MSG(TR_COMM, MSG_CLEANUP_FAILED);
      rc = TCP_RC_CLEANUP_FAILED;
    }
    gTcp.started = 0;
    gTcp.hookSet = 0;
  }
  if (gTcp.sslGlobal) {
    const tcpSslHooks* h = sslHooks();
    if (h && h->delete_SslGlobalObj) h->delete_SslGlobalObj(gTcp.sslGlobal);
    gTcp.sslGlobal = nullptr;
  }
  return rc;
}

// ---- outgoing connections ----

int TcpOpen(commObj* c) {
  tcpConn* t = tcpConnOf(c);
  const commTcpInfo& info = c->commMethodInfo.tcp;
  // A record still holding a connection is let go of first.
  if (t->funcs.bound && t->lock) release(t);
  // Each try starts from a fresh record, because the TcpAbort between tries frees the lock and the
  // buffer and leaves the record marked as aborted.
  for (int attempt = 1;; ++attempt) {
    if (!prepare(t, c->methodCode)) {
      LOG_MSG(MSG_NO_SEND_BUFFER);
      return RC_NO_MEMORY;
    }
    if (!allocSendBuffer(t, sendBufferSize(info.tcpBuffSize))) {
      LOG_MSG(MSG_NO_SEND_BUFFER);
      release(t);
      return RC_NO_MEMORY;
    }
    SOCKET s = t->funcs.Socket(t);
    if (s == INVALID_SOCKET) {
      int err = lastSocketError(c);
      LOG_TEXT("TcpOpen(): socket(): errno = %d\n", err);
      LOG_MSG(MSG_OPEN_NO_SOCKET);
      release(t);
      return TCP_RC_FAILED;
    }
    // Stored before any option is set, because the wrappers take the socket from the record and
    // not as an argument.
    storeSocket(t, s);
    TRACE_MSG(TR_COMM, MSG_OPEN_SOCKET);
    t->created = 1;

    // A refused option is logged but does not stop the connection; it then runs with the system's
    // own setting.
    bool optionFailed = false;
    if (info.tcpDebug != 0) {
      int v = (int)info.tcpDebug;
      if (t->funcs.SetSockOpt(t, SOL_SOCKET, SO_DEBUG, reinterpret_cast<const char*>(&v), (int)sizeof v) != 0) {
        LOG_TEXT("TcpOpen(): setsockopt(SO_DEBUG): errno = %d \n", lastSocketError(c));
        optionFailed = true;
      }
    }
    // A non-zero value sets TCP_NODELAY, which means that small segments are not held back.
    if (info.tcpDelay != 0) {
      int one = 1;
      if (t->funcs.SetSockOpt(t, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), (int)sizeof one) !=
          0) {
        LOG_TEXT("TcpOpen(): setsockopt(SO_TCP_NODELAY): errno = %d \n", lastSocketError(c));
        optionFailed = true;
      }
    }
    const int window = (int)info.tcpWindowSize;
    // Both start at the size asked for, and a failed option puts that value back, so the warning
    // below appears only when the system really reported a smaller size. The sizes are set before
    // connecting, as the receive buffer bounds the window announced to the server.
    int sndGot = window, rcvGot = window;
    for (int option : {SO_SNDBUF, SO_RCVBUF}) {
      int* got = option == SO_SNDBUF ? &sndGot : &rcvGot;
      int len = (int)sizeof *got;
      if (t->funcs.SetSockOpt(t, SOL_SOCKET, option, reinterpret_cast<const char*>(&window), (int)sizeof window) !=
              0 ||
          t->funcs.GetSockOpt(t, SOL_SOCKET, option, reinterpret_cast<char*>(got), &len) != 0) {
        lastSocketError(c);
        optionFailed = true;
        *got = window;
      }
    }
    if (sndGot < window || rcvGot < window)
      LOG_TEXT(
          "TcpOpen(): Warning. The TCP window size defined to ORVA is not supported by your system.\n It will be to "
          "set default size - %d \n",
          rcvGot);
    if (optionFailed) LOG_TEXT("TcpOpen(): setsockopt failed on one or more options\n");
    TRACE_MSG(TR_COMM, MSG_OPEN_WINDOW, window);

    in_addr server;
    if (GetHostnameOrNumber(t, info.tcpServerAddr, &server) != 0) {
      LOG_MSG(MSG_OPEN_NO_ADDRESS);
      TcpAbort(c);
      return TCP_RC_NO_SERVER;
    }
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = t->funcs.htons((u_short)info.tcpPortNum);
    sa.sin_addr = server;
    char dotted[16];
    t->funcs.AddrToText(server, dotted);
    TRACE_MSG(TR_COMM, MSG_OPEN_CONNECTING);
    TRACE_MSG(TR_COMM, MSG_OPEN_ADDRESS, dotted);
    TRACE_MSG(TR_COMM, MSG_OPEN_PORT, (int)info.tcpPortNum);

    // Started anew for each try, and shared by the repeated connects and the waiting for an
    // unfinished one.
    Deadline timer(kConnectSeconds);
    int err = 0;
    for (;;) {
      if (t->funcs.Connect(t, reinterpret_cast<sockaddr*>(&sa), (int)sizeof sa) == 0) {
        err = 0;
        break;
      }
      err = lastSocketError(c);
      if (wouldBlock(err)) {
        // Each round waits for one poll time until the socket can be written. SO_ERROR then tells
        // the outcome, 0 meaning connected. If the time runs out first, err keeps the would-block
        // code, which is not 0, and the open fails.
        while (!timer.passed()) {
          if (psTcpWaitReady(t, 1, t->pollSeconds, t->pollMilliseconds)) {
            int so = 0, len = (int)sizeof so;
            if (t->funcs.GetSockOpt(t, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &len) != 0)
              so = lastSocketError(c);
            err = so;
            break;
          }
        }
        break;
      }
      if (err == WSAETIMEDOUT && !timer.passed()) continue;
      break;
    }
    if (err == 0) {
      t->connected = 1;
      TRACE_MSG(TR_COMM, MSG_OPEN_CONNECTED);
      return 0;
    }
    // Needed because an error read through SO_ERROR has not gone through lastSocketError.
    c->lastError = err;
    if (err == WSAECONNREFUSED) {
      // Refusals 1 to 4 take everything down and try again with a new socket; the fifth falls
      // through to the failure below.
      if (attempt < kConnectTries) {
        TRACE(TR_COMM, "TcpOpen(): connect(): errno = %d. Re-trying connect %d\n", err, attempt + 1);
        TcpAbort(c);
        continue;
      }
      TRACE(TR_COMM, "TcpOpen(): connect(): errno = %d after %d attempts\n", err, kConnectTries);
    }
    TRACE_MSG(TR_COMM, MSG_OPEN_CONNECT_FAILED);
    LOG_MSG(MSG_OPEN_FAILED);
    char text[256];
    errorText(err, text, sizeof text);
    TRACE_MSG(TR_COMM, MSG_OPEN_ERROR_TEXT, text);
    TcpAbort(c);
    return TCP_RC_FAILED;
  }
}

// ---- moving data ----

int TcpRead(commObj* c, void* buffer, int n, int* error) {
  // There are two ways to fail: a lost binding or a failed flush sets *error, while a failed
  // receive returns -1 with *error still 0. A return of 0 means the peer ended the connection, or
  // that nothing was asked for.
  tcpConn* t = tcpConnOf(c);
  *error = 0;
  if (!t->funcs.bound) {
    *error = TCP_RC_FAILED;
    return -1;
  }
  // Nothing asked: not a closed connection.
  if (n <= 0) return 0;
  // After an abort the receive gets a timeout, so that it cannot block for good.
  if (isAborted(t)) setTimeout(t, SO_RCVTIMEO, TCP_ABORT_TIMEOUT_MS);
  // What was written goes out before waiting for data: if the peer's answer depends on a request
  // still lying in this buffer, both sides would wait for each other.
  if (t->sendBuffer && t->writePtr > t->sendBuffer) {
    int rc = TcpFlush(c);
    if (rc != 0) {
      *error = rc;
      return -1;
    }
  }
  TRACE_MSG(TR_COMM, MSG_READ_RECEIVING);
  char* const out = static_cast<char*>(buffer);
  // With raNext = 3 and raEnd = 10, a read of 20 returns the 7 bytes left and does not wait for
  // more. The buffer is refilled only once it is used up, so no received byte is overwritten.
  if (t->raNext < t->raEnd) {  // received before: no socket call
    int k = std::min<int>(n, (int)(t->raEnd - t->raNext));
    memcpy(out, t->readAhead + t->raNext, (size_t)k);
    t->raNext += (uint32_t)k;
    TRACE(TR_COMM, "TcpRead: %ld bytes read.\n", (long)k);
    return k;
  }
  // A small read receives up to a read-ahead's worth into the connection's
  // buffer (one receive for a verb's header and body, and fewer window
  // updates), never more than one receive may take.
  const int ahead = std::min<int>(kReadAhead, std::max(t->maxRecvSize, 1));
  // Allocated at the first small read and kept until the connection closes. If there is no memory,
  // the read simply goes straight into the caller's buffer, as large reads do.
  if (n < ahead && !t->readAhead) t->readAhead = static_cast<char*>(BXM_ALLOC((size_t)ahead));
  const bool viaAhead = n < ahead && t->readAhead;
  char* buf = viaAhead ? t->readAhead : out;
  const int want = viaAhead ? ahead : n;
  int err = 0;
  // One receive; a non-blocking socket without data waits for it.
  auto receive = [&]() {
    int r = t->funcs.Recv(t, buf, want);
    while (r < 0) {
      err = lastSocketError(c);
      if (!wouldBlock(err) || isAborted(t)) break;
      // The result is not looked at: after a timeout the receive is tried again, and the loop's
      // test then notices an abort.
      psTcpWaitReady(t, 2, t->pollSeconds, t->pollMilliseconds);
      r = t->funcs.Recv(t, buf, want);
    }
    return r;
  };
  int r = receive();
  if (r == 0) {
    TRACE(TR_COMM, "Attempting to recover from 0 byte read...\n");
    int waited = 0;
    // At most three tries, one of the method's seconds apart. The receive is repeated only when
    // select reports the socket readable, which it also does after the peer has closed; then r is
    // 0 again and the loop runs to its end.
    while (r == 0 && waited < kZeroReadSeconds) {
      sleepSeconds(1);
      ++waited;
      if (psTcpWaitReady(t, 2, t->pollSeconds, t->pollMilliseconds)) r = receive();
    }
    if (r == 0) {
      TRACE(TR_COMM, "Unable to recover from 0 byte read; Waited %d seconds for data.\n", waited);
      LOG_MSG(MSG_READ_ZERO);
      return 0;
    }
    if (r > 0) TRACE(TR_COMM, "Successfully recovered from 0 byte read; Waited %d seconds for data.\n", waited);
  }
  if (r < 0) {
    LOG_MSG(MSG_READ_FAILED, err);
    return -1;
  }
  if (viaAhead && r > 0) {
    // A read of 8 that received 100 bytes returns 8 and leaves raNext = 8 and raEnd = 100, so the
    // other 92 serve the following reads.
    const int k = std::min(n, r);
    memcpy(out, t->readAhead, (size_t)k);
    t->raNext = (uint32_t)k;
    t->raEnd = (uint32_t)r;
    r = k;
  }
  TRACE(TR_COMM, "TcpRead: %ld bytes read.\n", (long)r);
  return r;
}

int TcpReadExact(commObj* c, void* buffer, int n) {
  tcpConn* t = tcpConnOf(c);
  if (n <= 0) return 0;
  char* buf = static_cast<char*>(buffer);
  int got = 0;
  while (got < n) {
    // A long read is split into pieces of at most maxRecvSize, and TcpRead may return less than
    // asked, so the loop goes on until all n bytes are there.
    int want = std::min(n - got, std::max(t->maxRecvSize, 1));
    int error = 0;
    int r = TcpRead(c, buf + got, want, &error);
    if (error != 0) return error;
    // Looked at after the read, so bytes that arrived together with an abort do not count. On each
    // failure the buffer may be partly filled, and the caller is not told how far.
    if (isAborted(t)) return TCP_RC_ABORTED;
    if (r <= 0) return TCP_RC_FAILED;
    TRACE_MSG(TR_COMM, MSG_READ_CHUNK);
    got += r;
  }
  dumpData(MSG_READ_DUMP, buf, n);
  return 0;
}

namespace {

// Sends [p, p + total) whole, holding t->lock: the flush of the send buffer,
// or a full buffer's worth sent straight from the caller's data.
int sendSpanLocked(commObj* c, tcpConn* t, const char* p, int total) {
  // The caller holds t->lock. An abort from another thread does not take that lock, so the flag is
  // checked here and again after each send; the timeout keeps a late send from blocking for good.
  if (isAborted(t)) setTimeout(t, SO_SNDTIMEO, TCP_ABORT_TIMEOUT_MS);
  const char* const from = p;
  int rc = 0;
  int left = total;
  while (left > 0) {
    int r = t->funcs.Send(t, p, left);
    int err = 0;
    if (r == SOCKET_ERROR) {
      err = lastSocketError(c);
      if (wouldBlock(err) && !isAborted(t)) {
        // Nothing was sent, so p and left stay as they are and the same bytes are tried again.
        psTcpWaitReady(t, 1, t->pollSeconds, t->pollMilliseconds);
        continue;
      }
    }
    if (isAborted(t)) {
      rc = TCP_RC_ABORTED;
      break;
    }
    // A send that moves 0 bytes counts as a failure as well; going on with it could loop without
    // end.
    if (r < 1) {
      LOG_MSG(MSG_FLUSH_FAILED, err, (int)loadSocket(t));
      rc = TCP_RC_FAILED;
      break;
    }
    if (r < left) TRACE_MSG(TR_COMM, MSG_FLUSH_PARTIAL);
    // Send may take only part: with 1000 left and r = 600, the next round sends the remaining 400.
    p += r;
    left -= r;
  }
  if (rc == 0 && total > 0) {
    TRACE_MSG(TR_COMM, MSG_FLUSH_SENT, total, (int)loadSocket(t));
    DumpMask mask;
    // These positions count from the start of the send buffer. They also suit a direct send from
    // TcpWrite, which happens only with an empty buffer and no secret spans, when nothing is
    // noted.
    mask.spans = t->secrets;
    mask.count = t->secretCount;
    mask.tail = t->maskTail != 0;
    mask.from = t->maskFrom;
    dumpData(MSG_FLUSH_DUMP, from, total, mask);
  }
  return rc;
}

}  // namespace

int TcpWrite(commObj* c, const void* buffer, int n) {
  tcpConn* t = tcpConnOf(c);
  if (n <= 0) return 0;
  // There is no send buffer before an open or an accept, nor after a close, so writing fails in
  // those states.
  if (!t->sendBuffer) return TCP_RC_FAILED;
  const char* p = static_cast<const char*>(buffer);
  char* end = t->sendBuffer + t->sendBufferSize;
  int left = n;
  while (left > 0) {
    // Flushed only when full and more is still to come: a write that exactly fills the buffer
    // returns without sending, and the data waits for the next write, read, flush or close.
    if (t->writePtr >= end && TcpFlush(c) != 0) return TCP_RC_FAILED;
    // A full buffer's worth with more behind it would be copied and flushed
    // at once: it goes out from the caller's data, in the same send.
    if (t->writePtr == t->sendBuffer && left > (int)t->sendBufferSize && !c->secretSpans && t->lock) {
      // With a 1024-byte buffer, 2500 bytes go out as two direct sends of 1024, and the last 452
      // are copied into the buffer. Data with secret spans takes the copying way, where their
      // positions are noted for the dump at the flush.
      pkMutexAcquire(t->lock);
      const int rc = sendSpanLocked(c, t, p, (int)t->sendBufferSize);
      pkMutexRelease(t->lock);
      if (rc != 0) return TCP_RC_FAILED;
      p += t->sendBufferSize;
      left -= (int)t->sendBufferSize;
      continue;
    }
    int k = std::min<long>(left, end - t->writePtr);
    // Has to come before the copy below, while writePtr still points to where this piece will
    // begin.
    noteSecrets(t, c, (uint32_t)(p - static_cast<const char*>(buffer)), (uint32_t)k);
    memcpy(t->writePtr, p, (size_t)k);
    t->writePtr += k;
    p += k;
    left -= k;
  }
  TRACE_MSG(TR_COMM, MSG_WRITE_COPIED);
  DumpMask mask;
  // Here the dump shows the caller's own data, so the spans apply unshifted, unlike the positions
  // noted for the send buffer.
  mask.spans = c->secretSpans;
  mask.count = c->secretSpans ? c->secretCount : 0;
  dumpData(MSG_WRITE_DUMP, buffer, n, mask);
  return 0;
}

int TcpFlush(commObj* c) {
  tcpConn* t = tcpConnOf(c);
  // Nothing to send from is a success, so a flush on a closed or a listening record does no harm.
  if (!t->sendBuffer || !t->lock) return 0;
  pkMutexAcquire(t->lock);
  const int rc = sendSpanLocked(c, t, t->sendBuffer, (int)(t->writePtr - t->sendBuffer));
  // Also after a failure: what is left must never go out behind later data.
  t->writePtr = t->sendBuffer;
  forgetSecrets(t);
  pkMutexRelease(t->lock);
  return rc;
}

int TcpClose(commObj* c) {
  tcpConn* t = tcpConnOf(c);
  // The last data is sent on a normal close, but a failure does not stop the closing and is not
  // reported; a caller who needs to know must flush first. An aborted connection sends nothing
  // more.
  if (!isAborted(t) && t->funcs.bound) TcpFlush(c);
  if (t->funcs.bound && loadSocket(t) != INVALID_SOCKET) {
    if (!t->quiet) TRACE_MSG(TR_COMM, MSG_CLOSE_SOCKET);
    t->funcs.CloseSocket(t);
  }
  // Does the work when CloseSocket was skipped, as after psTcpAbortSocket: the raw socket is gone
  // then, but the SSL socket is still held.
  dropSslSocket(t);
  storeSocket(t, INVALID_SOCKET);
  if (t->sendBuffer) {
    BXM_FREE(t->sendBuffer);
    t->sendBuffer = t->writePtr = t->secondPtr = nullptr;
    t->sendBufferSize = 0;
    if (!t->quiet) TRACE_MSG(TR_COMM, MSG_CLOSE_BUFFER);
  }
  dropReadAhead(t);
  if (t->lock) pkMutexDestroy(t->lock);
  // A null lock marks the record as empty: TcpOpen, TcpAccept and TcpInitInbound release an old
  // connection only if there is one. A second close finds nothing left to free.
  t->lock = nullptr;
  t->created = t->connected = 0;
  return 0;
}

int TcpAbort(commObj* c) {
  tcpConn* t = tcpConnOf(c);
  // Set before the close so that TcpClose skips the flush; `quiet` drops its trace messages. As
  // this frees the buffers, it belongs to the connection's owner, while other threads use
  // psTcpAbortSocket.
  __atomic_store_n(&t->aborted, 1u, __ATOMIC_RELEASE);
  t->quiet = 1;
  TRACE_MSG(TR_COMM, MSG_ABORT);
  TcpClose(c);
  return 0;
}

// ---- inbound connections ----

int TcpInitInbound(commObj* c) {
  // A listener gets no send buffer, since data moves only on the connections accepted from it.
  tcpConn* t = tcpConnOf(c);
  if (t->funcs.bound && t->lock) release(t);
  if (!prepare(t, c->methodCode)) {
    release(t);
    return RC_NO_MEMORY;
  }
  SOCKET s = t->funcs.Socket(t);
  if (s == INVALID_SOCKET) {
    LOG_TEXT("Error creating TCP/IP acceptor socket, errno = %d\n", lastSocketError(c));
    fputs("Error creating TCP/IP acceptor socket\n", stdout);
    fflush(stdout);
    release(t);
    return TCP_RC_FAILED;
  }
  storeSocket(t, s);
  t->created = 1;
  const int port = (int)c->commMethodInfo.tcp.tcpClientPortNum;
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = INADDR_ANY;
  sa.sin_port = htons((u_short)port);
  if (t->funcs.Bind(t, reinterpret_cast<sockaddr*>(&sa), (int)sizeof sa) != 0) {
    int err = lastSocketError(c);
    // The second bind, with any port, is for the default port whatever the error, and for other
    // ports only when they are in use. A chosen port refused for another reason, such as missing
    // rights, is a failure.
    if (port != TCP_DEFAULT_CLIENT_PORT && err != WSAEADDRINUSE) {
      fprintf(stderr, "TCP/IP Acceptor was unable to bind port %hu ", (unsigned short)port);
      fputs("to the master socket.\n", stderr);
      fflush(stderr);
      LOG_TEXT("TcpInitInbound(): bind(): errno = %d\n", err);
      release(t);
      return TCP_RC_FAILED;
    }
    fputs("Re-trying bind with any port after finding default port number in-use.\n", stderr);
    sa.sin_port = 0;
    if (t->funcs.Bind(t, reinterpret_cast<sockaddr*>(&sa), (int)sizeof sa) != 0) {
      err = lastSocketError(c);
      fputs("TCP/IP Acceptor was unable to obtain a port \n", stderr);
      fflush(stderr);
      LOG_TEXT("TcpInitInbound(): bind(): errno = %d\n", err);
      release(t);
      return TCP_RC_FAILED;
    }
    fputs("Obtained new port number on which to listen.\n", stderr);
    fflush(stderr);
  }
  if (t->funcs.Listen(t, TCP_LISTEN_BACKLOG) != 0) {
    int err = lastSocketError(c);
    fputs("Error establishing queue length for TCP/IP acceptor socket.\n", stdout);
    fflush(stdout);
    LOG_TEXT("TcpInitInbound(): listen(): errno = %d\n", err);
    release(t);
    return TCP_RC_FAILED;
  }
  // The system may have picked the port, so the real number is asked for; users of the listener
  // read it from t->port. If asking fails, that is logged and the listener still runs.
  sockaddr_in bound;
  if (t->funcs.GetSockName(t, &bound) != 0) {
    LOG_TEXT("TcpInitInbound(): getsockname(): errno=%d", lastSocketError(c));
  } else {
    t->port = ntohs(bound.sin_port);
    TRACE(TR_COMM, "TCP Driver Ready for connections on Port %hu \n", (unsigned short)t->port);
  }
  return 0;
}

int TcpAccept(commObj* listening, commObj* newObj, int nonBlocking) {
  tcpConn* l = tcpConnOf(listening);
  tcpConn* n = tcpConnOf(newObj);
  if (n->funcs.bound && n->lock) release(n);
  // An SSL listener gives SSL connections, whatever the target was loaded
  // with (a session's own object accepts for the scheduler).
  int code = listening->methodCode == COMM_TCPIP_SSL ? (int)COMM_TCPIP_SSL
             : newObj->methodCode                    ? (int)newObj->methodCode
                                                     : (int)listening->methodCode;
  if (!prepare(n, code)) {
    release(n);
    return RC_NO_MEMORY;
  }
  // Without non-blocking mode the Accept below blocks, and the hour and the keyboard are looked at
  // only between its returns. Under Winsock an accepted socket inherits the mode, which is why
  // reading and sending have to cope with would-block errors.
  if (nonBlocking == 1 && !TEST_FLAG_ON(TF_DISABLENONBLOCKING)) {
    int rc = psTcpSetNonBlocking(l);
    if (rc != 0) {
      lastSocketError(listening);
      LOG_TEXT("Error setting socket to be nonblocking: rc %ld\n", (long)rc);
      TcpAbort(newObj);
      return rc;
    }
  }
  Deadline hour(kAcceptSeconds);
  bool errorLogged = false;
  int err = 0;
  SOCKET s = INVALID_SOCKET;
  sockaddr_in peer;
  for (;;) {
    if (hour.passed()) {
      LOG_TEXT("TCP/IP received rc %d trying to accept connection from server.\n", err);
      release(n);
      return TCP_RC_FAILED;
    }
    int len = (int)sizeof peer;
    // The target record goes along because the SSL variant stores its SSL socket there; the plain
    // variant ignores it.
    s = l->funcs.Accept(l, n, reinterpret_cast<sockaddr*>(&peer), &len);
    if (s != INVALID_SOCKET) break;
    err = lastSocketError(listening);
    // Logged once per accept at most, since the loop may meet the same error each second for an
    // hour.
    if (err != 0 && err != 4 && !wouldBlock(err) && !errorLogged) {
      LOG_TEXT("TCP/IP received rc %d trying to accept connection from server.\n", err);
      errorLogged = true;
    }
    // About once a second: wait for a caller for the poll time, look at the
    // keyboard, and wait out the rest of the second still ready for one.
    Deadline second(1);
    // A caller who arrives during the poll is accepted at once, without a look at the keyboard.
    if (wouldBlock(err) && psTcpWaitReady(l, 2, l->pollSeconds, l->pollMilliseconds)) continue;
    if (operatorQuits()) {
      // Swapped out instead of just closed, so that an abort of the listener at the same moment
      // cannot close the handle a second time.
      SOCKET ls = __atomic_exchange_n(&l->socket, INVALID_SOCKET, __ATOMIC_ACQ_REL);
      if (ls != INVALID_SOCKET) closesocket(ls);
      release(n);
      return RC_ABORT_BY_USER;
    }
    ULONGLONG rest = second.left();
    // The poll time and this rest together make about one second. On a would-block the wait is on
    // the socket, so a caller ends it early; after other errors it is a plain sleep, which keeps a
    // lasting error from spinning.
    if (rest > 0) {
      if (wouldBlock(err)) psTcpWaitReady(l, 2, (int)(rest / 1000), (int)(rest % 1000));
      else Sleep((DWORD)rest);
    }
  }
  storeSocket(n, s);
  n->created = 1;
  n->connected = 1;
  uint32_t size = newObj->commMethodInfo.tcp.tcpBuffSize ? newObj->commMethodInfo.tcp.tcpBuffSize
                                                         : listening->commMethodInfo.tcp.tcpBuffSize;
  if (!allocSendBuffer(n, sendBufferSize(size))) {
    LOG_MSG(MSG_NO_SEND_BUFFER);
    // Also closes the connection just accepted, since its socket is already stored in the record.
    release(n);
    return RC_NO_MEMORY;
  }
  // For an accepted connection this is the peer's port; for a listener the same field holds its
  // own.
  n->port = ntohs(peer.sin_port);
  return 0;
}

int TcpTermInbound(commObj* c) {
  tcpConn* t = tcpConnOf(c);
  t->quiet = 1;
  release(t);
  return 0;
}

// ---- addresses and options ----

int TcpCSPmtGetClientAddress(commObj* c, int kind, char* buffer) {
  // The return value says only whether the kind is known. With 1 the buffer can still be empty,
  // when there is no address or it cannot be found. The caller must provide 32 bytes for the port,
  // 16 for the peer, and the size of the option field plus one for the client.
  tcpConn* t = tcpConnOf(c);
  switch (kind) {
    case COMM_ADDR_CLIENT: {
      // One byte more than the field, which need not end in a null when it is full.
      char addr[sizeof c->commMethodInfo.tcp.tcpClientAddr + 1];
      memcpy(addr, c->commMethodInfo.tcp.tcpClientAddr, sizeof addr - 1);
      addr[sizeof addr - 1] = '\0';
      buffer[0] = '\0';
      if (!addr[0]) return 1;
      if (inet_addr(addr) != INADDR_NONE) {
        snprintf(buffer, sizeof addr, "%s", addr);
        return 1;
      }
      in_addr a;
      if (GetHostnameOrNumber(t, addr, &a) == 0) {
        snprintf(buffer, 16, "%s", inet_ntoa(a));
      } else {
        LOG_TEXT("TcpCSPmtGetClientAddress: Unable to resolve client address.\n");
        buffer[0] = '\0';
      }
      return 1;
    }
    case COMM_ADDR_PORT:
      memset(buffer, 0, 32);
      snprintf(buffer, 32, "%u", (unsigned)t->port);
      return 1;
    case COMM_ADDR_PEER: {
      sockaddr_in peer;
      int len = (int)sizeof peer;
      buffer[0] = '\0';
      SOCKET s = loadSocket(t);
      if (s != INVALID_SOCKET && getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
        snprintf(buffer, 16, "%s", inet_ntoa(peer.sin_addr));
      else
        lastSocketError(c);
      return 1;
    }
    default:
      return 0;
  }
}

int TcpApplyOptions(commObj* c, const commMethodInfo* block) {
  // Copies only the TCP part of the block. An open connection keeps its socket options and buffer;
  // the new values count from the next open or accept. A null block changes nothing and still
  // answers 1.
  if (block) memcpy(&c->commMethodInfo.tcp, &block->tcp, sizeof c->commMethodInfo.tcp);
  return 1;
}

namespace {

void putText(char* field, size_t size, const void* value) {
  const char* v = static_cast<const char*>(value);
  // At most size - 1 characters are taken and the rest is zeroed, so the field always ends in a
  // null: a field of 8 keeps 7 characters of a longer text. The value must not lie inside the
  // field, which is cleared before the copy.
  size_t n = strnlen(v, size - 1);
  memset(field, 0, size);
  memcpy(field, v, n);
}

}  // namespace

int TcpSetOption(commObj* c, int id, const void* value) {
  commTcpInfo& info = c->commMethodInfo.tcp;
  uint32_t v = 0;
  // Relies on the numeric options having consecutive ids. The others pass text or a block, from
  // which a number must not be read. memcpy puts no demand on the alignment of the value.
  if (id >= COMM_OPT_SERVER_PORT && id <= COMM_OPT_BUFF_SIZE) memcpy(&v, value, sizeof v);
  switch (id) {
    case COMM_OPT_SERVER_PORT: info.tcpPortNum = v; return 1;
    case COMM_OPT_CLIENT_PORT: info.tcpClientPortNum = v; return 1;
    case COMM_OPT_WINDOW_SIZE: info.tcpWindowSize = v; return 1;
    case COMM_OPT_DEBUG: info.tcpDebug = v; return 1;
    case COMM_OPT_NODELAY: info.tcpDelay = v; return 1;
    case COMM_OPT_BUFF_SIZE: info.tcpBuffSize = v; return 1;
    // Takes the whole field and does not stop at a null, so the caller must pass a block of at
    // least that size.
    case COMM_OPT_RBTQ_NAME: memcpy(info.rbtqServerName, value, sizeof info.rbtqServerName); return 1;
    case COMM_OPT_SERVER_ADDR: putText(info.tcpServerAddr, sizeof info.tcpServerAddr, value); return 1;
    case COMM_OPT_CLIENT_ADDR: putText(info.tcpClientAddr, sizeof info.tcpClientAddr, value); return 1;
    default: return 0;
  }
}

// The mirror of TcpSetOption: numbers are written as four bytes, while names and addresses fill
// their whole field, so the caller's buffer must be as large as that. An unknown id gives 0 and
// leaves the buffer alone.
int TcpGetOption(commObj* c, int id, void* value) {
  const commTcpInfo& info = c->commMethodInfo.tcp;
  uint32_t v;
  switch (id) {
    case COMM_OPT_SERVER_PORT: v = info.tcpPortNum; break;
    case COMM_OPT_CLIENT_PORT: v = info.tcpClientPortNum; break;
    case COMM_OPT_WINDOW_SIZE: v = info.tcpWindowSize; break;
    case COMM_OPT_DEBUG: v = info.tcpDebug; break;
    case COMM_OPT_NODELAY: v = info.tcpDelay; break;
    case COMM_OPT_BUFF_SIZE: v = info.tcpBuffSize; break;
    case COMM_OPT_RBTQ_NAME: memcpy(value, info.rbtqServerName, sizeof info.rbtqServerName); return 1;
    case COMM_OPT_SERVER_ADDR: memcpy(value, info.tcpServerAddr, sizeof info.tcpServerAddr); return 1;
    case COMM_OPT_CLIENT_ADDR: memcpy(value, info.tcpClientAddr, sizeof info.tcpClientAddr); return 1;
    default: return 0;
  }
  memcpy(value, &v, sizeof v);
  return 1;
}

// The last error recorded for this object. A later success does not clear it, so it means
// something only after a call that failed.
int TcpGetLastError(commObj* c) { return c->lastError; }
