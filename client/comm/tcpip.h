// The TCP/IP communication method (codes 1 and 13): outgoing sessions to
// the server and inbound connections for the acceptor.  Output is gathered
// in one send buffer and sent when it is full or flushed; every read sends
// what is buffered first, so a request is out before its reply is awaited.
#pragma once
#include <cstdint>
#include "commobj.h"
#include "orvawin.h"
#include "psthread.h"
#include "rc.h"
#include "verbs.h"

// Results besides 0.
#define TCP_RC_FAILED (-50)       // not connected, or the connection broke
#define TCP_RC_NO_SERVER (-53)    // the server address cannot be resolved
#define TCP_RC_ABORTED (-58)      // aborted while data was being moved
#define TCP_RC_CLEANUP_FAILED 206

#define TCP_DEFAULT_CLIENT_PORT 1501
#define TCP_MAX_RECV_SIZE 1049600
#define TCP_ABORT_TIMEOUT_MS 30000
#define TCP_LISTEN_BACKLOG 16
#define TCP_MAX_WINDOW_KB 63
#define TCP_MAX_SECRETS 8         // secret spans the send buffer keeps track of

struct tcpConn;

// Raw socket I/O handed to the SSL layer (receive or send, no flags).
typedef int (*tcpRawReadFn)(SOCKET s, char* buffer, int n);
typedef int (*tcpRawWriteFn)(SOCKET s, const char* buffer, int n);

// The SSL layer's entry points, for code 13 (sslsock.h unless a test
// installs others).
struct tcpSslHooks {
  void* (*new_SslGlobalObj)();
  void (*delete_SslGlobalObj)(void* global);
  void* (*new_SslSocketObj)(SOCKET s, tcpRawReadFn rawRead, tcpRawWriteFn rawWrite);
  void (*delete_SslSocketObj)(void* sslSocket);
  int (*sslSocketRead)(void* sslSocket, char* buffer, int n);         // bytes, or -50
  int (*sslSocketWrite)(void* sslSocket, const char* buffer, int n);  // bytes, or -50
};
// Installs other entries for the SSL layer (null: the SSL layer's own).
void tcpSetSslHooks(const tcpSslHooks* hooks);

// The socket functions of a connection: the platform's socket library, and
// the wrappers the method calls (for code 13 the accept wrapper wraps each
// accepted socket in an SSL socket and receive, send and close go through
// it).
struct tcpSocketFuncs {
  void* sslSocket;     // the connection's SSL socket (code 13 only)
  uint32_t bound;      // the functions below are set
  uint32_t ssl;        // bound for code 13
  SOCKET (*accept)(SOCKET, sockaddr*, int*);
  int (*bind)(SOCKET, const sockaddr*, int);
  int (*closesocket)(SOCKET);
  int (*connect)(SOCKET, const sockaddr*, int);
  u_short (*htons)(u_short);
  ULONG (*inet_addr)(const char*);
  char* (*inet_ntoa)(in_addr);
  int (*listen)(SOCKET, int);
  int (*recv)(SOCKET, char*, int, int);
  int (*send)(SOCKET, const char*, int, int);
  int (*setsockopt)(SOCKET, int, int, const char*, int);
  int (*getsockopt)(SOCKET, int, int, char*, int*);
  SOCKET (*socket)(int, int, int);
  hostent* (*gethostbyname)(const char*);
  int (*getpeername)(SOCKET, sockaddr*, int*);
  int (*getsockname)(SOCKET, sockaddr*, int*);
  int (*ioctlsocket)(SOCKET, LONG, ULONG*);
  int (*select)(int, fd_set*, fd_set*, fd_set*, const timeval*);
  // The wrappers.
  SOCKET (*Accept)(tcpConn* listening, tcpConn* accepted, sockaddr* addr, int* len);
  int (*Bind)(tcpConn* c, const sockaddr* addr, int len);
  int (*CloseSocket)(tcpConn* c);
  int (*Connect)(tcpConn* c, const sockaddr* addr, int len);
  int (*Listen)(tcpConn* c, int backlog);
  int (*Recv)(tcpConn* c, char* buffer, int n);
  int (*Send)(tcpConn* c, const char* buffer, int n);
  int (*Select)(tcpConn* c, fd_set* r, fd_set* w, fd_set* e, const timeval* t);
  int (*SetSockOpt)(tcpConn* c, int level, int name, const char* value, int len);
  int (*GetSockOpt)(tcpConn* c, int level, int name, char* value, int* len);
  SOCKET (*Socket)(tcpConn* c);
  int (*GetSockName)(tcpConn* c, sockaddr_in* out);
  // 0 with the first address of the name, or the socket error.
  int (*GetHostByName)(const char* name, in_addr* out);
  // Dotted text into out (16 bytes), and back (INADDR_NONE for no address).
  void (*AddrToText)(in_addr a, char* out);
  ULONG (*TextToAddr)(const char* text);
};

// The connection record, at the start of the commObj.
struct tcpConn {
  pkMutex* lock;            // taken by flush
  SOCKET socket;            // INVALID_SOCKET when none
  char* sendBuffer;
  char* writePtr;           // next free byte
  char* secondPtr;          // set to the buffer start, not used further
  int32_t count;            // set to 0, not used further
  uint32_t created;
  volatile uint32_t aborted;  // set from other threads (psTcpAbortSocket)
  uint32_t quiet;           // no close traces
  uint32_t connected;
  uint32_t spare;
  int32_t pollSeconds;      // every wait on the socket
  int32_t pollMilliseconds;
  int32_t maxRecvSize;
  uint16_t port;            // listening port, or the peer's on an accepted one
  uint32_t sendBufferSize;  // bytes allocated for sendBuffer
  tcpSocketFuncs funcs;
  // Secret bytes copied into the send buffer (offsets from sendBuffer),
  // masked in its dump at the flush.  Beyond TCP_MAX_SECRETS, everything
  // from maskFrom to the end of the buffer is masked.
  vbSpan secrets[TCP_MAX_SECRETS];
  uint32_t secretCount;
  uint32_t maskTail;        // 1: mask from maskFrom on
  uint32_t maskFrom;
  // Bytes received ahead of the reads that asked for fewer (a verb's
  // header, then its body): readAhead[raNext, raEnd) is not handed out yet.
  char* readAhead;
  uint32_t raNext, raEnd;
};
static_assert(sizeof(tcpConn) <= COMM_CONN_SIZE, "the record fits the commObj's connection area");

inline tcpConn* tcpConnOf(commObj* c) { return reinterpret_cast<tcpConn*>(c->conn); }

// The method's operations (method table order).
// The blocking hook the socket library gets: it does nothing (the IPX/SPX
// method installs it too).
void psTcpBlockingHook();
int TcpStartup(commObj* c, int methodCode);
int TcpOpen(commObj* c);
int TcpReadExact(commObj* c, void* buffer, int n);
int TcpRead(commObj* c, void* buffer, int n, int* error);
int TcpWrite(commObj* c, const void* buffer, int n);
int TcpFlush(commObj* c);
int TcpClose(commObj* c);
int TcpAbort(commObj* c);
int TcpCleanup(commObj* c, int methodCode);
int TcpInitInbound(commObj* c);
int TcpAccept(commObj* listening, commObj* newObj, int nonBlocking);
int TcpTermInbound(commObj* c);
int TcpCSPmtGetClientAddress(commObj* c, int kind, char* buffer);
int TcpApplyOptions(commObj* c, const commMethodInfo* block);
int TcpSetOption(commObj* c, int optionId, const void* value);
int TcpGetOption(commObj* c, int optionId, void* value);
int TcpGetLastError(commObj* c);
// The operation set commLoad installs for codes 1 and 13.
const commFunc* tcpMethodOps();

// ---- routines used elsewhere ----
// out = minimum when value is below it, else the smaller of value and
// maximum (the maximum is 63 here whatever is passed).
void psTcpAdjustWindowSize(int value, int minimum, int maximum, int* out);
// 1 for inbound (1), 0 for outbound (0).
int psTcpUseNonBlocking(int direction);
// FIONBIO on the socket: the ioctl's result.
int psTcpSetNonBlocking(tcpConn* conn);
// 1 when the socket is ready (2 readable, 1 writable) within the time.
int psTcpWaitReady(tcpConn* conn, int readWrite, int seconds, int milliseconds);
// Marks the connection aborted and closes its socket at once, so that a
// thread blocked in a send or receive returns; safe from another thread.
int psTcpAbortSocket(tcpConn* conn);
// 0 with the address of a dotted text or a host name ("" the local host),
// or -1.
int GetHostnameOrNumber(tcpConn* conn, const char* text, in_addr* out);
// The socket functions, bound for the method code (13: through SSL).
void tcpBindSocketFuncs(tcpConn* conn, int methodCode);

// ---- process-wide record ----
struct tcpGlobal {
  int lastStartupError;
  uint32_t started;
  uint32_t hookSet;
  void* sslGlobal;  // SslGlobalObj, code 13
};
tcpGlobal* tcpGetGlobal();

// ---- timing ----
// The length of one second of the method's own waits (the zero-byte read's
// recovery, name-lookup retries, the accept loop and its one-hour limit,
// the 30-second connect timer), in milliseconds: 1000 unless a test
// shortens it.  Socket time-outs set on the socket itself are not scaled.
void tcpSetSecondLength(int milliseconds);
int tcpGetSecondLength();
