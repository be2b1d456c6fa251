// The IPX/SPX communication method.
#include "ipxspx.h"
#include <algorithm>
#include <cstring>
#include "bxmem.h"
#include "osinfo.h"
#include "rc.h"
#include "tcpip.h"
#include "trace.h"

namespace {

// A macro and not a function, so that __LINE__ gives the line of the call.
#define LOG_TEXT(...) traceLogError(ORVA_FILE, __LINE__, TR_COMM, __VA_ARGS__)

// The option range starts above this; a block that never saw the options
// still gets a buffer writes can fill.
constexpr uint32_t kMinBuffer = 512;

// Flag on selects SPX, off SPXII. IpxOpen asks once and keeps the answer, so that the socket and
// the trace texts agree.
bool usesSpx() { return TEST_FLAG_ON(TF_USESPX); }

// Gives a complete log line as a string literal, which nobody has to free. Codes without a case of
// their own end in the UNKNOWN line; the caller logs the number separately.
const char* recvErrorText(int e) {
  switch (e) {
    case WSAEINTR: return "IpxRead(): recv(): rc=WSAEINTR\n";
    case WSAEINVAL: return "IpxRead(): recv(): rc=WSAEINVAL\n";
    case WSAEWOULDBLOCK: return "IpxRead(): recv(): rc=WSAEWOULDBLOCK\n";
    case WSAEINPROGRESS: return "IpxRead(): recv(): rc=WSAEINPROGRESS\n";
    case WSAENOTSOCK: return "IpxRead(): recv(): rc=WSAENOTSOCK\n";
    case WSAEMSGSIZE: return "IpxRead(): recv(): rc=WSAEMSGSIZE\n";
    case WSAEOPNOTSUPP: return "IpxRead(): recv(): rc=WSAEOPNOTSUPP\n";
    case WSAENETDOWN: return "IpxRead(): recv(): rc=WSANENETDOWN\n";
    case WSAECONNABORTED: return "IpxRead(): recv(): rc=WSAECONNABORTED\n";
    case WSAECONNRESET: return "IpxRead(): recv(): rc=WSAECONNRESET\n";
    case WSAENOTCONN: return "IpxRead(): recv(): rc=WSAENOTCONN\n";
    case WSAESHUTDOWN: return "IpxRead(): recv(): rc=WSAESHUTDOWN\n";
    case WSANOTINITIALISED: return "IpxRead(): recv(): rc=WSANOTINITIALIZED\n";
    default: return "IpxRead(): recv(): rc=UNKNOWN\n";
  }
}

// Used by failed opens and by the close. Null and zero are set afterwards, so a second call is
// harmless and IpxFlush finds nothing to send. The held entries refer to positions in the buffer
// and go with it.
void freeBuffer(ipxConn* x) {
  if (x->sendBuffer) BXM_FREE(x->sendBuffer);
  x->sendBuffer = nullptr;
  x->fill = 0;
  x->held.clear();
}

int ipxOpenEntry(commObj* c) { return IpxOpen(c); }
int ipxReadEntry(commObj* c, void* b, int n) { return IpxRead(c, b, n); }
int ipxWriteEntry(commObj* c, const void* b, int n) { return IpxWrite(c, b, n); }
int ipxFlushEntry(commObj* c) { return IpxFlush(c); }
int ipxCloseEntry(commObj* c) { return IpxClose(c); }

// Takes over only the IPX part of the block. IpxOpen reads the address and the buffer size from
// it, so options applied later do not change a connection that is already open.
int ipxApplyOptions(commObj* c, const commMethodInfo* block) {
  c->commMethodInfo.ipx = block->ipx;
  return 0;
}

int ipxLastError(commObj* c) { return c->lastError; }

// Filled by position, so the entries must keep the order of the members of commFunc. A null marks
// an operation this method does not supply.
const commFunc kIpxOps = {
    nullptr,       IpxInit,       ipxOpenEntry, ipxReadEntry, nullptr, ipxWriteEntry,
    ipxFlushEntry, ipxCloseEntry, nullptr,      IpxEnd,       nullptr, nullptr,
    nullptr,       nullptr,       ipxApplyOptions, nullptr,   nullptr, ipxLastError,
};

}  // namespace

const commFunc* ipxMethodOps() { return &kIpxOps; }

// Copies the configured bytes as they stand, without turning them round: they must already be in
// network order. Socket bytes 12 and 34 go out as 12 34 on any machine.
void ipxServerSockaddr(const commObj* c, sockaddr_ipx* a) {
  const commIpxInfo& info = c->commMethodInfo.ipx;
  memset(a, 0, sizeof *a);
  a->sa_family = AF_IPX;
  memcpy(a->sa_netnum, &info.ipxServerNet, 4);
  memcpy(a->sa_nodenum, info.ipxServerNode, 6);
  unsigned char sock[2] = {info.ipxServerSock0, info.ipxServerSock1};
  memcpy(&a->sa_socket, sock, 2);
}

int IpxInit(commObj*, int) {
  TRACE(TR_ENTER, "IpxInit(): Entry.\n");
  WSADATA data;
  // Asks for version 1.1 because blocking hooks belong to that interface; Winsock 2 dropped them,
  // and the call below depends on them.
  int rc = WSAStartup(MAKEWORD(1, 1), &data);
  // WSAStartup returns its error directly, since WSAGetLastError cannot be relied on before the
  // library has started. Nothing was started, so there is nothing to clean up here either.
  if (rc != 0) {
    LOG_TEXT("IpxInit(): WSAStartup(): rc=%d\n", rc);
    if (rc == WSAEINVAL) LOG_TEXT("IpxInit(): WSAStartup: rc=WSAEINVAL\n");
    else if (rc == WSASYSNOTREADY) LOG_TEXT("IpxInit(): WSAStartup: rc=WSASYSNOTREADY\n");
    else if (rc == WSAVERNOTSUPPORTED) LOG_TEXT("IpxInit(): WSAStartup: rc=WSAVERNOTSUPPORTED\n");
    else LOG_TEXT("IpxInit(): WSAStartup: Unknown Error\n");
    TRACE(TR_ENTER, "IpxInit(): Exit.\n");
    return IPX_RC_FAILED;
  }
  if (!WSASetBlockingHook(psTcpBlockingHook)) {
    LOG_TEXT("IpxInit(): WSASetBlockingHook(): Winsock RC =%d .\n", WSAGetLastError());
    // Balances the successful WSAStartup above, as a failed init leaves nothing started. The error
    // code is read before this call.
    WSACleanup();
    TRACE(TR_ENTER, "IpxInit(): Exit.\n");
    return IPX_RC_FAILED;
  }
  TRACE(TR_COMM, "IpxInit(): Set Ipx Blocking Hook function.\n");
  TRACE(TR_ENTER, "IpxInit(): Exit.\n");
  return 0;
}

int IpxOpen(commObj* c) {
  TRACE(TR_ENTER, "IpxOpen(): Entry.\n");
  ipxConn* x = ipxConnOf(c);
  // Wipes the whole connection without looking at it. An earlier connection must have been closed
  // first, or its socket and buffer would be lost.
  memset(static_cast<void*>(x), 0, sizeof *x);
  x->socket = INVALID_SOCKET;
  const uint32_t wanted = c->commMethodInfo.ipx.ipxBuffSize;  // packed: by value
  // A configured 0 gives 512, and 4096 stays 4096. With a size of 0 IpxWrite would never end: the
  // buffer would count as full, the flush would find nothing to send, and each turn would copy 0
  // bytes.
  x->bufSize = std::max(wanted, kMinBuffer);
  x->sendBuffer = static_cast<char*>(BXM_ALLOC(x->bufSize));
  if (!x->sendBuffer) {
    LOG_TEXT("IpxOpen(): No Memory to allocate comm buffer.\n");
    TRACE(TR_ENTER, "IpxOpen(): Exit.\n");
    return RC_NO_MEMORY;
  }
  TRACE(TR_COMM, "IpxOpen(): Allocated %d Byte comm buffer.\n", (int)x->bufSize);
  x->fill = 0;
  const bool spx = usesSpx();
  TRACE(TR_COMM, "IpxOpen(): Creating an IPX/SPX family stream socket for the %s protocol ...\n",
        spx ? "SPX" : "SPXII");
  SOCKET s = socket(AF_IPX, SOCK_STREAM, spx ? NSPROTO_SPX : NSPROTO_SPXII);
  if (s == INVALID_SOCKET) {
    c->lastError = WSAGetLastError();
    LOG_TEXT("IpxOpen: socket(): rc=%d\n", c->lastError);
    // The socket library stays started: it belongs to the method's
    // process-wide set-up, which later opens still need.
    freeBuffer(x);
    TRACE(TR_ENTER, "IpxOpen(): Exit.\n");
    return IPX_RC_FAILED;
  }
  x->socket = s;
  TRACE(TR_COMM, "IpxOpen(): Successfully created IPX socket %u .\n", (unsigned)s);
  sockaddr_ipx server;
  ipxServerSockaddr(c, &server);
  TRACE(TR_COMM, "IpxOpen(): Attempting to bind socket %u ...\n", (unsigned)s);
  // A failed bind is only recorded, and the open goes on; the result of connect decides what the
  // caller gets.
  if (bind(s, reinterpret_cast<const sockaddr*>(&server), (int)sizeof server) == SOCKET_ERROR) {
    int e = WSAGetLastError();
    TRACE(TR_COMM, "IpxOpen(): bind failed .\n");
    if (psIsWin9x()) TRACE(TR_COMM, "IpxOpen(): bind(): rc=%d\n", e);
    else LOG_TEXT("IpxOpen(): bind(): rc=%d\n", e);
  }
  const unsigned char* net = reinterpret_cast<const unsigned char*>(server.sa_netnum);
  const unsigned char* node = reinterpret_cast<const unsigned char*>(server.sa_nodenum);
  const unsigned char* sock = reinterpret_cast<const unsigned char*>(&server.sa_socket);
  TRACE(TR_COMM,
        "IpxOpen(): Attempting IPX Server Connection ...\n"
        "   Protocol: %s\n   Client socket: %u\n   Server network: %02X%02X%02X%02X\n"
        "   Server node: %02X%02X%02X%02X%02X%02X\n   Server socket: %02X%02X\n",
        spx ? "SPX" : "SPX 2", (unsigned)s, net[0], net[1], net[2], net[3], node[0], node[1], node[2], node[3],
        node[4], node[5], sock[0], sock[1]);
  if (connect(s, reinterpret_cast<const sockaddr*>(&server), (int)sizeof server) == 0) {
    TRACE(TR_COMM, "IpxOpen(): IPX Socket connection successful.\n");
    TRACE(TR_ENTER, "IpxOpen(): Exit.\n");
    return 0;
  }
  // Saved at once, because closesocket and the other calls below may replace the thread's last
  // error, and the return code is chosen from it at the end.
  int e = WSAGetLastError();
  c->lastError = e;
  LOG_TEXT("IpxOpen(): connect(): Winsock RC=%d\n", e);
  // A failed open leaves no socket behind.
  closesocket(s);
  x->socket = INVALID_SOCKET;
  freeBuffer(x);
  TRACE(TR_ENTER, "IpxOpen(): Exit.\n");
  // Three causes have codes of their own. For all others the caller gets IPX_RC_FAILED and finds
  // the Winsock number in lastError.
  if (e == WSAENETUNREACH) return IPX_RC_UNREACHABLE;
  if (e == WSAETIMEDOUT) return IPX_RC_TIMEDOUT;
  if (e == WSAECONNREFUSED) return IPX_RC_REFUSED;
  return IPX_RC_FAILED;
}

// Sends all that IpxWrite has gathered, and returns 0 at once when there is nothing. The fill
// level goes back to 0 only after the last byte has been accepted.
int IpxFlush(commObj* c) {
  TRACE(TR_ENTER, "IpxFlush(): Entry.\n");
  ipxConn* x = ipxConnOf(c);
  if (!x->sendBuffer || x->fill == 0) {
    TRACE(TR_ENTER, "IpxFlush(): Exit.\n");
    return 0;
  }
  const uint32_t total = x->fill;
  TRACE(TR_COMM, "IpxFlush(): Starting send of %u Bytes.\n", total);
  uint32_t sent = 0;
  while (sent < total) {
    TRACE(TR_COMM, "IpxFlush():    Issuing send() for %u Bytes ...\n", total - sent);
    // send may take less than it is offered: of 1000 bytes it may accept 600, and the next turn
    // offers the 400 from offset 600.
    int n = send(x->socket, x->sendBuffer + sent, (int)(total - sent), 0);
    // A result of 0 counts as a failure too; otherwise the loop could go round without getting any
    // further.
    if (n == SOCKET_ERROR || n <= 0) {
      c->lastError = WSAGetLastError();
      LOG_TEXT("IpxFlush(): Winsock Error %d sending data on IPX Socket %u.\n", c->lastError,
               (unsigned)x->socket);
      TRACE(TR_ENTER, "IpxFlush(): Exit.\n");
      return IPX_RC_FAILED;
    }
    sent += (uint32_t)n;
    TRACE(TR_COMM, "IpxFlush():    %u Bytes sent, %u remain.\n", (unsigned)n, total - sent);
  }
  TRACE(TR_COMM, "IpxFlush(): %u Bytes successfully written to IPX Socket %u.\n", total, (unsigned)x->socket);
  if (TRACE_ON(TR_COMMDETAIL)) {
    vbSpan scratch[commHeldSecrets::kRoom + 1];
    // The mask is made from the held entries, which describe this buffer's content, so the dump
    // must come before they are cleared below.
    commDumpDataText("IpxFlush(): Sent Buffer Contents: \n", x->sendBuffer, (int)total, x->held.mask(scratch, total));
  }
  x->fill = 0;
  x->held.clear();
  TRACE(TR_ENTER, "IpxFlush(): Exit.\n");
  return 0;
}

// Returns 0 only when all n bytes have arrived. On a failure the caller's buffer may already hold
// the first part of them.
int IpxRead(commObj* c, void* buffer, int n) {
  TRACE(TR_ENTER, "IpxRead(): Entry.\n");
  ipxConn* x = ipxConnOf(c);
  if (x->socket == INVALID_SOCKET) {
    TRACE(TR_ENTER, "IpxRead(): Exit.\n");
    return IPX_RC_FAILED;
  }
  // Whatever is still buffered goes out first. The peer may be waiting for just that request, and
  // both sides would then wait for each other.
  if (IpxFlush(c) != 0) {
    TRACE(TR_ENTER, "IpxRead(): Exit.\n");
    return IPX_RC_FAILED;
  }
  char* at = static_cast<char*>(buffer);
  int got = 0;
  while (got < n) {
    TRACE(TR_COMM, "IpxRead(): Issuing recv() for %d Bytes ...\n", n - got);
    // A stream keeps no message borders, so recv may return fewer bytes than asked for: for 10
    // wanted and 4 received, the next call asks for 6 at offset 4.
    int k = recv(x->socket, at + got, n - got, 0);
    if (k == SOCKET_ERROR) {
      int e = WSAGetLastError();
      c->lastError = e;
      LOG_TEXT("IpxRead(): recv(): rc=%d\n", k);
      LOG_TEXT("IpxRead(): recv(): Winsock error=%d\n", e);
      LOG_TEXT("%s", recvErrorText(e));
      TRACE(TR_ENTER, "IpxRead(): Exit.\n");
      return IPX_RC_FAILED;
    }
    // At least one byte was asked for, so 0 means that the peer has closed the connection before
    // the data was complete. This is no Winsock error, and lastError keeps its former value.
    if (k == 0) {
      LOG_TEXT("IpxRead(): recv() returned zero byte buffer.\n");
      TRACE(TR_ENTER, "IpxRead(): Exit.\n");
      return IPX_RC_FAILED;
    }
    TRACE(TR_COMM, "IpxRead(): %ld bytes read of %u requested.\n", (long)k, (unsigned)n);
    if (TRACE_ON(TR_COMMDETAIL)) commDumpDataText("IpxRead(): Receive Buffer Contents: \n", at + got, k);
    got += k;
  }
  TRACE(TR_ENTER, "IpxRead(): Exit.\n");
  return 0;
}

// Only copies into the send buffer; data leaves when the buffer is full and more is to come, or at
// an IpxFlush, IpxRead or IpxClose. A return of 0 therefore does not mean that the bytes were
// sent.
int IpxWrite(commObj* c, const void* buffer, int n) {
  TRACE(TR_ENTER, "IpxWrite(): Entry.\n");
  ipxConn* x = ipxConnOf(c);
  if (x->socket == INVALID_SOCKET || !x->sendBuffer) {
    TRACE(TR_ENTER, "IpxWrite(): Exit.\n");
    return IPX_RC_FAILED;
  }
  const char* src = static_cast<const char*>(buffer);
  uint32_t done = 0;
  // A negative count is taken as 0, so the unsigned arithmetic below cannot turn it into a huge
  // length.
  const uint32_t want = n > 0 ? (uint32_t)n : 0;
  while (done < want) {
    if (x->fill == x->bufSize && IpxFlush(c) != 0) {
      TRACE(TR_ENTER, "IpxWrite(): Exit.\n");
      return IPX_RC_FAILED;
    }
    // Takes what fits: with a buffer of 512 filled to 500, a write of 30 copies 12, flushes on the
    // next turn and then copies the other 18.
    const uint32_t k = std::min(x->bufSize - x->fill, want - done);
    memcpy(x->sendBuffer + x->fill, src + done, k);
    // Gets both the offset in the caller's data and the position in the buffer, so it must run
    // before fill and done are moved on.
    x->held.note(c, done, k, x->fill);
    if (TRACE_ON(TR_COMMDETAIL)) {
      vbSpan piece[commHeldSecrets::kRoom];
      commDumpMask m;
      m.spans = piece;
      m.count = commPieceSecrets(c, done, k, piece, commHeldSecrets::kRoom);
      commDumpDataText("IpxWrite(): Send Buffer Contents:\n", src + done, (int)k, m);
    }
    x->fill += k;
    done += k;
    TRACE(TR_COMM, "IpxWrite(): %u byte written of %u requested.\n", done, want);
  }
  TRACE(TR_ENTER, "IpxWrite(): Exit.\n");
  return 0;
}

int IpxClose(commObj* c) {
  TRACE(TR_ENTER, "IpxClose(): Entry.\n");
  ipxConn* x = ipxConnOf(c);
  if (x->socket != INVALID_SOCKET) {
    // The result is not looked at: the connection is given up either way, and the socket and
    // buffer must be released even if the last data cannot be sent. It has to precede closesocket,
    // which ends all sending.
    IpxFlush(c);
    TRACE(TR_COMM, "IpxClose(): Closing IPX Socket %u ...\n", (unsigned)x->socket);
    if (closesocket(x->socket) == SOCKET_ERROR)
      TRACE(TR_COMM, "IpxClose(): closesocket(): rc=%d.\n", WSAGetLastError());
  }
  x->socket = INVALID_SOCKET;
  // Also reached without a socket, so closing again after a failed open or an earlier close does
  // no harm.
  freeBuffer(x);
  TRACE(TR_ENTER, "IpxClose(): Exit.\n");
  return 0;
}

int IpxEnd(commObj*, int) {
  TRACE(TR_ENTER, "IpxEnd(): Entry.\n");
  // Undoes IpxInit in reverse order: the hook is removed while the library is still started, since
  // no Winsock call may count on working after the last WSACleanup.
  WSAUnhookBlockingHook();
  if (WSACleanup() == SOCKET_ERROR) TRACE(TR_COMM, "IpxEnd(): WSACleanup(): rc=%d.\n", WSAGetLastError());
  TRACE(TR_ENTER, "IpxEnd(): Exit.\n");
  return 0;
}
