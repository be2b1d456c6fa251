// Windows Sockets 1.1 (IPv4, stream and datagram sockets) over the host's
// BSD sockets, and the IPX/SPX family (stream sockets only) over Unix
// domain sockets in the host directory.
//
// Every call but WSAStartup, WSACleanup, WSAGetLastError, WSASetLastError,
// the byte-order functions, inet_addr and inet_ntoa fails with
// WSANOTINITIALISED until WSAStartup has succeeded.  A failing call returns
// SOCKET_ERROR (INVALID_SOCKET, or null, for those that return a socket or
// a pointer) and leaves the Windows error number for WSAGetLastError, which
// is the thread's GetLastError slot, as on Windows.  Errors come from the
// host's errno values mapped to their Windows numbers (EWOULDBLOCK 10035,
// EINPROGRESS 10036, EADDRINUSE 10048, ECONNRESET 10054, ETIMEDOUT 10060,
// ECONNREFUSED 10061 and the rest); a name lookup that finds nothing gives
// 11001, one that should be tried again 11002.
//
// Each call can be made to fail by a test: hostFaultSet("connect",
// WSAECONNREFUSED, 1) makes the next connect fail with that error without
// doing anything (the names are those of the functions below).
//
// Blocking calls (accept, connect, recv, send, select) wait in the layer, so
// that another thread can end the wait: closing the socket with closesocket
// makes a call blocked on it fail at once with WSAEINTR, and a thread
// stopped with TerminateThread ends inside the call within 50 ms.
//
// As on Windows and unlike BSD:
// - a socket is a handle of the layer, not a descriptor, and is never used
//   again after closesocket;
// - SO_SNDBUF and SO_RCVBUF read back the size that was set (at most the
//   host's cap, hostSetSocketBufferCap in orva/host.h);
// - SO_DEBUG is kept but changes nothing;
// - a listening socket can be bound again once it is closed, even while
//   connections to its port linger;
// - an accepted socket has the listening socket's blocking mode;
// - a non-blocking connect answers WSAEWOULDBLOCK, and a failed one shows
//   in select's exception set;
// - getsockname of an unbound socket and listen on one fail with WSAEINVAL.
// IPX/SPX: socket(AF_IPX, SOCK_STREAM, NSPROTO_SPX or NSPROTO_SPXII); other
// types give WSAESOCKTNOSUPPORT, other protocols WSAEPROTONOSUPPORT.  An
// address is a SOCKADDR_IPX of 14 bytes (shorter: WSAEFAULT; another family:
// WSAEAFNOSUPPORT).  Every network, node and socket number is one endpoint
// "ipx/<net>/<node>.<socket>" (hex digits) in the host directory.  bind
// records the address (WSAEADDRINUSE when a socket listens there); listen
// makes the endpoint, and with it the network: a network exists once
// something listened on it.  connect to a network that does not exist gives
// WSAENETUNREACH, to one without a listener at the node and socket
// WSAECONNREFUSED; a listener of another user is refused with WSAEACCES.
// getsockname gives the bound address, getpeername the one connected to,
// accept the accepting socket's own.  Connections carry a byte stream, as
// SPX II sessions in stream mode do.
// Ports below 1024 follow the host's rules (a process without the right
// cannot bind them: WSAEACCES).
#pragma once
// The C library declares its own fd_set, FD_* and select; they are seen
// here first so that the Windows names below take over for what follows.
#include <sys/select.h>
#include <sys/types.h>
#include "wintypes.h"
#include "winlib.h"

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~(SOCKET)0))
#define SOCKET_ERROR (-1)

// ---- select's socket sets: a count and the sockets, as Windows has them ----
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE 64
struct winsock_fd_set {
  u_int fd_count;
  SOCKET fd_array[FD_SETSIZE];
};
#define fd_set winsock_fd_set
// 1 when the socket is in the set.
int WSAFDIsSet(SOCKET s, fd_set* set);
inline void winsockFdSetAdd(SOCKET s, fd_set* set) {
  for (u_int i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return;
  if (set->fd_count < FD_SETSIZE) set->fd_array[set->fd_count++] = s;
}
inline void winsockFdSetRemove(SOCKET s, fd_set* set) {
  for (u_int i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) {
      for (; i + 1 < set->fd_count; ++i) set->fd_array[i] = set->fd_array[i + 1];
      --set->fd_count;
      return;
    }
}
#define FD_ZERO(set) (((fd_set*)(set))->fd_count = 0)
#define FD_SET(s, set) winsockFdSetAdd((SOCKET)(s), (fd_set*)(set))
#define FD_CLR(s, set) winsockFdSetRemove((SOCKET)(s), (fd_set*)(set))
#define FD_ISSET(s, set) WSAFDIsSet((SOCKET)(s), (fd_set*)(set))
// select's time-out is the C library's struct timeval (seconds, microseconds).
typedef struct timeval TIMEVAL;

// ---- addresses ----
#define AF_UNSPEC 0
#define AF_INET 2
#define PF_UNSPEC AF_UNSPEC
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define INADDR_ANY ((ULONG)0x00000000)
#define INADDR_LOOPBACK ((ULONG)0x7f000001)
#define INADDR_BROADCAST ((ULONG)0xffffffff)
#define INADDR_NONE ((ULONG)0xffffffff)

// An IPv4 address in network order, with Windows' byte and word views.
struct in_addr {
  union {
    struct {
      u_char s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      u_short s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;
  } S_un;
};
#define s_addr S_un.S_addr
#define s_host S_un.S_un_b.s_b2
#define s_net S_un.S_un_b.s_b1
#define s_imp S_un.S_un_w.s_w2
#define s_impno S_un.S_un_b.s_b4
#define s_lh S_un.S_un_b.s_b3

struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};
struct sockaddr_in {
  short sin_family;
  u_short sin_port;  // network order
  struct in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is 16 bytes");

struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;  // addresses in network order, null-terminated
};
#undef h_addr
#define h_addr h_addr_list[0]

struct linger {
  u_short l_onoff;
  u_short l_linger;  // seconds
};

typedef struct sockaddr SOCKADDR;
typedef struct sockaddr* PSOCKADDR;
typedef struct sockaddr* LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;
typedef struct sockaddr_in* PSOCKADDR_IN;
typedef struct sockaddr_in* LPSOCKADDR_IN;
typedef struct in_addr IN_ADDR;
typedef struct hostent HOSTENT;
typedef struct hostent* PHOSTENT;
typedef struct hostent* LPHOSTENT;
typedef struct linger LINGER;

// IPX/SPX (the family's own address: 4-byte network, 6-byte node, socket
// number in network order).
#define AF_IPX 6
#define PF_IPX AF_IPX
#define NSPROTO_IPX 1000
#define NSPROTO_SPX 1256
#define NSPROTO_SPXII 1257
struct sockaddr_ipx {
  short sa_family;
  char sa_netnum[4];
  char sa_nodenum[6];
  unsigned short sa_socket;
};
static_assert(sizeof(sockaddr_ipx) == 14, "an IPX address is 14 bytes");
typedef struct sockaddr_ipx SOCKADDR_IPX;
typedef struct sockaddr_ipx* PSOCKADDR_IPX;
typedef struct sockaddr_ipx* LPSOCKADDR_IPX;

// ---- options ----
#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_USELOOPBACK 0x0040
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_DONTLINGER ((int)(~SO_LINGER))
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDLOWAT 0x1003
#define SO_RCVLOWAT 0x1004
#define SO_SNDTIMEO 0x1005  // DWORD milliseconds, 0 = none
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define TCP_NODELAY 0x0001

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4
#define SOMAXCONN 5
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

// ioctlsocket commands (Windows' values; a file of the layer that saw the
// C library's own ioctl numbers first keeps those).
#ifndef FIONBIO
#define FIONBIO ((LONG)0x8004667E)
#endif
#ifndef FIONREAD
#define FIONREAD ((LONG)0x4004667F)
#endif
#ifndef SIOCATMARK
#define SIOCATMARK ((LONG)0x40047307)
#endif

// ---- errors ----
#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETOOMANYREFS 10059
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAENOTEMPTY 10066
#define WSAEPROCLIM 10067
#define WSAEUSERS 10068
#define WSAEDQUOT 10069
#define WSAESTALE 10070
#define WSAEREMOTE 10071
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAEDISCON 10101
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004
#define WSANO_ADDRESS WSANO_DATA

// ---- start-up ----
#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
// The 64-bit order of the fields.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA* LPWSADATA;

// Starts the library for the caller (counted: each start needs a
// WSACleanup).  Returns 0, or the error itself (the last error is not set):
// WSAVERNOTSUPPORTED for a version below 1.0, WSAEFAULT for a null data
// record, or what a test injected (WSASYSNOTREADY, WSAEINVAL, ...).  The
// version used is the one asked for, at most 1.1.
int WSAStartup(WORD versionRequested, LPWSADATA data);
// Ends one start; the last one closes every socket still open.
// SOCKET_ERROR with WSANOTINITIALISED when the library is not started.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int err);
// The blocking hook of Windows Sockets 1.1: kept, never called (blocking
// calls wait in the layer).  WSASetBlockingHook returns the previous hook,
// null with WSAEFAULT for a null one.
FARPROC WSASetBlockingHook(FARPROC hook);
int WSAUnhookBlockingHook();
BOOL WSAIsBlocking();
int WSACancelBlockingCall();

// ---- sockets ----
// AF_INET only (WSAEAFNOSUPPORT), SOCK_STREAM or SOCK_DGRAM
// (WSAESOCKTNOSUPPORT), the type's protocol or 0 (WSAEPROTONOSUPPORT).
// A new socket is blocking.
SOCKET socket(int af, int type, int protocol);
// WSAEFAULT for a short address, WSAEINVAL when already bound,
// WSAEADDRINUSE when another socket listens on the port.
int bind(SOCKET s, const struct sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
// The address may be null; *addrlen below 16 gives WSAEFAULT.
SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
// WSAEADDRNOTAVAIL for address 0 or port 0, WSAEISCONN when connected,
// WSAEALREADY while a non-blocking connect is under way.
int connect(SOCKET s, const struct sockaddr* name, int namelen);
// A blocking send sends everything (or fails; the bytes sent before a
// failure are counted); a non-blocking one what fits now, or
// WSAEWOULDBLOCK.  SO_SNDTIMEO ends a blocking wait with WSAETIMEDOUT.
int send(SOCKET s, const char* buf, int len, int flags);
// 0 when the peer closed the connection; SO_RCVTIMEO ends a blocking wait
// with WSAETIMEDOUT.
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen);
// nfds is ignored; a null time-out waits without limit.  The sets keep only
// the sockets that are ready; the result is their count.  WSAEINVAL when
// all sets are empty, WSAENOTSOCK for a socket that is not open, WSAEINTR
// when one of them is closed during the wait.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           const struct timeval* timeout);
int closesocket(SOCKET s);
int shutdown(SOCKET s, int how);
// Options by level and name above; a value shorter than the option's gives
// WSAEFAULT, an unknown option WSAENOPROTOOPT.  getsockopt sets *optlen.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
// FIONBIO (non-zero: non-blocking), FIONREAD (bytes waiting), SIOCATMARK.
int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp);
int ioctlsocket(SOCKET s, LONG cmd, unsigned long* argp);
int getsockname(SOCKET s, struct sockaddr* name, int* namelen);
int getpeername(SOCKET s, struct sockaddr* name, int* namelen);

// ---- names ----
// The records are the calling thread's, valid until its next call.  A
// dotted address is taken as it is; "" names the local host.
struct hostent* gethostbyname(const char* name);
struct hostent* gethostbyaddr(const char* addr, int len, int type);
// The host's name.  Pass the length as an int: with a size_t the C
// library's own gethostname is the better match.
int gethostname(char* name, int namelen);
// "a.b.c.d" (or the shorter BSD forms, parts in decimal, octal or hex) in
// network order; INADDR_NONE when the text is not an address.
ULONG inet_addr(const char* cp);
// The dotted text, in the calling thread's buffer.
char* inet_ntoa(struct in_addr in);

u_short htons(u_short v);
u_short ntohs(u_short v);
ULONG htonl(ULONG v);
ULONG ntohl(ULONG v);
