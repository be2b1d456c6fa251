// The host's BSD sockets behind the layer's Windows Sockets (winsock.cpp).
// Kept apart because the C library's socket declarations share their names
// with the Windows ones: this interface uses plain types only, and every
// failure comes back as a negative Windows Sockets error number (-10061 for
// ECONNREFUSED ...).  Descriptors are always non-blocking; winsock.cpp does
// the waiting.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orva::bsd {

// Windows-side option names this layer passes down (level, name pairs are
// mapped here).
enum Opt {
  OPT_KEEPALIVE, OPT_DONTROUTE, OPT_BROADCAST, OPT_OOBINLINE, OPT_SNDBUF, OPT_RCVBUF,
  OPT_SNDLOWAT, OPT_RCVLOWAT, OPT_TYPE, OPT_NODELAY, OPT_REUSEPORT, OPT_REUSEADDR
};

// AF_INET stream (stream true) or datagram socket, non-blocking, close on
// exec.  The descriptor or -error.
int openSocket(bool stream);
void closeFd(int fd);
// Addresses and ports in network order.
int bindTo(int fd, uint32_t addr, uint16_t port);
int listenOn(int fd, int backlog);
// A non-blocking accepted descriptor, or -error (-10035 when none waits).
int acceptFrom(int fd, uint32_t* addr, uint16_t* port);
// 0, -10036 while in progress (non-blocking), or -error.
int connectTo(int fd, uint32_t addr, uint16_t port);
// The pending error of the socket as a Windows number (0 when none).
int pendingError(int fd);
// Bytes moved, or -error (-10035 when it would block).  Flags are Windows'
// MSG_OOB/MSG_PEEK/MSG_DONTROUTE bits.
long sendOn(int fd, const void* buf, size_t len, int flags);
long recvOn(int fd, void* buf, size_t len, int flags);
long sendToAddr(int fd, const void* buf, size_t len, int flags, uint32_t addr, uint16_t port);
long recvFromAddr(int fd, void* buf, size_t len, int flags, uint32_t* addr, uint16_t* port);
int shutdownFd(int fd, int how);
int setIntOpt(int fd, Opt opt, int value);
int getIntOpt(int fd, Opt opt, int* value);
int setLinger(int fd, bool on, int seconds);
int localName(int fd, uint32_t* addr, uint16_t* port);
int peerName(int fd, uint32_t* addr, uint16_t* port);
int bytesWaiting(int fd, int* count);

// Unix domain stream sockets (the emulated IPX/SPX family): a non-blocking
// descriptor, or -error.
int openLocalStream();
// Binds and listens on the path (a socket left there by a process that
// ended is replaced): 0 or -error (-10048 when one listens there).
int listenLocal(int fd, const std::string& path, int backlog);
// 0, or -error (-10061 when nobody listens at the path); a peer of another
// user is refused (-10013).
int connectLocal(int fd, const std::string& path);
// Whether a socket at the path accepts connections.
bool localListening(const std::string& path);
size_t localPathMax();

// A descriptor that makes poll return when signalled (another thread closes
// the socket).
int wakeCreate();
void wakeSignal(int fd);

// Waits at most ms for each descriptor's events; in-events and out-events
// below.  Returns the number of descriptors with events, 0 on time-out, or
// -error.
enum { EV_IN = 1, EV_OUT = 2, EV_PRI = 4, EV_ERR = 8, EV_HUP = 16 };
struct PollItem {
  int fd;
  int want;
  int got;
};
int pollItems(PollItem* items, size_t count, int ms);

// Name service.  0, or a Windows number (11001 not found, 11002 try again,
// 11003 no recovery, 11004 no address of that family).
struct HostInfo {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<uint32_t> addrs;  // network order
};
int lookupName(const char* name, HostInfo* out);
int lookupAddr(uint32_t addr, HostInfo* out);
// The host's name; false when it cannot be had.
bool hostName(std::string* out);

}  // namespace orva::bsd
