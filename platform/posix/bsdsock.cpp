// The host's BSD sockets for the layer's Windows Sockets.  No Win32 header
// is seen here (their socket names are the C library's).
#include "bsdsock.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orva::bsd {
namespace {

// Windows Sockets numbers (winsock.h is not visible here).
enum {
  // The W_ prefix is needed because errno.h defines the plain names as macros, which would be
  // replaced by the host's numbers inside this enum.
  W_EINTR = 10004, W_EBADF = 10009, W_EACCES = 10013, W_EFAULT = 10014, W_EINVAL = 10022,
  W_EMFILE = 10024, W_EWOULDBLOCK = 10035, W_EINPROGRESS = 10036, W_EALREADY = 10037,
  W_ENOTSOCK = 10038, W_EDESTADDRREQ = 10039, W_EMSGSIZE = 10040, W_EPROTOTYPE = 10041,
  W_ENOPROTOOPT = 10042, W_EPROTONOSUPPORT = 10043, W_ESOCKTNOSUPPORT = 10044,
  W_EOPNOTSUPP = 10045, W_EPFNOSUPPORT = 10046, W_EAFNOSUPPORT = 10047, W_EADDRINUSE = 10048,
  W_EADDRNOTAVAIL = 10049, W_ENETDOWN = 10050, W_ENETUNREACH = 10051, W_ENETRESET = 10052,
  W_ECONNABORTED = 10053, W_ECONNRESET = 10054, W_ENOBUFS = 10055, W_EISCONN = 10056,
  W_ENOTCONN = 10057, W_ESHUTDOWN = 10058, W_ETOOMANYREFS = 10059, W_ETIMEDOUT = 10060,
  W_ECONNREFUSED = 10061, W_ELOOP = 10062, W_ENAMETOOLONG = 10063, W_EHOSTDOWN = 10064,
  W_EHOSTUNREACH = 10065, W_ENOTEMPTY = 10066, W_EDQUOT = 10069, W_ESTALE = 10070,
  W_EREMOTE = 10071, W_HOST_NOT_FOUND = 11001, W_TRY_AGAIN = 11002, W_NO_RECOVERY = 11003,
  W_NO_DATA = 11004
};

// Gives the positive Windows number; fail() negates it. Several host errors share one result, and
// one that is not listed becomes W_EINVAL, so the mapping cannot be reversed.
int wsaOf(int e) {
  switch (e) {
    case EINTR: return W_EINTR;
    // A closed or invalid descriptor is reported as "not a socket", the same answer as for a
    // descriptor of another kind.
    case EBADF: return W_ENOTSOCK;
    case EACCES: case EPERM: return W_EACCES;
    case EFAULT: return W_EFAULT;
    case EINVAL: return W_EINVAL;
    case EMFILE: case ENFILE: return W_EMFILE;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this label serves both and a second
    // one would not compile.
    case EAGAIN: return W_EWOULDBLOCK;
    case EINPROGRESS: return W_EINPROGRESS;
    case EALREADY: return W_EALREADY;
    case ENOTSOCK: return W_ENOTSOCK;
    case EDESTADDRREQ: return W_EDESTADDRREQ;
    case EMSGSIZE: return W_EMSGSIZE;
    case EPROTOTYPE: return W_EPROTOTYPE;
    case ENOPROTOOPT: return W_ENOPROTOOPT;
    case EPROTONOSUPPORT: return W_EPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return W_ESOCKTNOSUPPORT;
    case EOPNOTSUPP: return W_EOPNOTSUPP;
    case EPFNOSUPPORT: return W_EPFNOSUPPORT;
    case EAFNOSUPPORT: return W_EAFNOSUPPORT;
    case EADDRINUSE: return W_EADDRINUSE;
    case EADDRNOTAVAIL: return W_EADDRNOTAVAIL;
    case ENETDOWN: return W_ENETDOWN;
    case ENETUNREACH: return W_ENETUNREACH;
    case ENETRESET: return W_ENETRESET;
    case ECONNABORTED: return W_ECONNABORTED;
    case ECONNRESET: case EPIPE: return W_ECONNRESET;
    case ENOBUFS: case ENOMEM: return W_ENOBUFS;
    case EISCONN: return W_EISCONN;
    case ENOTCONN: return W_ENOTCONN;
    case ESHUTDOWN: return W_ESHUTDOWN;
    case ETOOMANYREFS: return W_ETOOMANYREFS;
    case ETIMEDOUT: return W_ETIMEDOUT;
    case ECONNREFUSED: return W_ECONNREFUSED;
    case ELOOP: return W_ELOOP;
    case ENAMETOOLONG: return W_ENAMETOOLONG;
    case EHOSTDOWN: return W_EHOSTDOWN;
    case EHOSTUNREACH: return W_EHOSTUNREACH;
    case ENOTEMPTY: return W_ENOTEMPTY;
    case EDQUOT: return W_EDQUOT;
    case ESTALE: return W_ESTALE;
    case EREMOTE: return W_EREMOTE;
    default: return W_EINVAL;
  }
}

// Reads errno, so it must run before any other call that may change it. The negative result keeps
// errors apart from descriptors and byte counts, which are zero or more.
int fail() { return -wsaOf(errno); }

int msgFlags(int w) {
  // MSG_NOSIGNAL makes a send on a broken connection return EPIPE instead of raising SIGPIPE,
  // which would end the process by default. MSG_DONTWAIT keeps this single call from blocking.
  int f = MSG_NOSIGNAL | MSG_DONTWAIT;
  // The tested bits are the Windows values and are translated one by one; other bits of w are
  // dropped. For example, 0x3 yields MSG_OOB and MSG_PEEK on top of the two fixed flags.
  if (w & 0x1) f |= MSG_OOB;
  if (w & 0x2) f |= MSG_PEEK;
  if (w & 0x4) f |= MSG_DONTROUTE;
  return f;
}

// Address and port are stored as given, already in network order, so converting them here would
// swap them twice on a little-endian machine.
sockaddr_in inet(uint32_t addr, uint16_t port) {
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  sa.sin_addr.s_addr = addr;
  return sa;
}

// On false, level and name are left unset, so callers must test the result before using them. A
// new Opt value needs a case here or it ends as W_ENOPROTOOPT.
bool optOf(Opt o, int* level, int* name) {
  switch (o) {
    case OPT_KEEPALIVE: *level = SOL_SOCKET; *name = SO_KEEPALIVE; return true;
    case OPT_DONTROUTE: *level = SOL_SOCKET; *name = SO_DONTROUTE; return true;
    case OPT_BROADCAST: *level = SOL_SOCKET; *name = SO_BROADCAST; return true;
    case OPT_OOBINLINE: *level = SOL_SOCKET; *name = SO_OOBINLINE; return true;
    case OPT_SNDBUF: *level = SOL_SOCKET; *name = SO_SNDBUF; return true;
    case OPT_RCVBUF: *level = SOL_SOCKET; *name = SO_RCVBUF; return true;
    case OPT_SNDLOWAT: *level = SOL_SOCKET; *name = SO_SNDLOWAT; return true;
    case OPT_RCVLOWAT: *level = SOL_SOCKET; *name = SO_RCVLOWAT; return true;
    case OPT_TYPE: *level = SOL_SOCKET; *name = SO_TYPE; return true;
    case OPT_NODELAY: *level = IPPROTO_TCP; *name = TCP_NODELAY; return true;
    case OPT_REUSEPORT: *level = SOL_SOCKET; *name = SO_REUSEPORT; return true;
    case OPT_REUSEADDR: *level = SOL_SOCKET; *name = SO_REUSEADDR; return true;
  }
  return false;
}

int gaiToWsa(int rc) {
  switch (rc) {
    case EAI_NONAME: return W_HOST_NOT_FOUND;
    case EAI_AGAIN: return W_TRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA: return W_NO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return W_NO_DATA;
#endif
    // EAI_SYSTEM means the real cause is in errno, so this function has to be called straight
    // after the failed lookup.
    case EAI_SYSTEM: return errno == EAGAIN ? W_TRY_AGAIN : W_NO_RECOVERY;
    default: return W_NO_RECOVERY;
  }
}

}  // namespace

int openSocket(bool stream) {
  // Setting both flags at creation leaves no moment in which another thread could fork and exec
  // with the descriptor still inheritable.
  int fd = ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail();
  if (stream) {
    // Windows binds a listening port again while old connections to it
    // linger; Linux needs this for that (it still refuses a port on which
    // another socket listens).
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  return fd;
}

void closeFd(int fd) {
  // Negative values are ignored, so the error result of a failed open may be passed in.
  if (fd >= 0) ::close(fd);
}

int bindTo(int fd, uint32_t addr, uint16_t port) {
  sockaddr_in sa = inet(addr, port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : fail();
}

int listenOn(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : fail(); }

int acceptFrom(int fd, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so the flags
  // are asked for again.
  int n = ::accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (n < 0) return fail();
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = sa.sin_port;
  return n;
}

int connectTo(int fd, uint32_t addr, uint16_t port) {
  sockaddr_in sa = inet(addr, port);
  // A TCP connect normally ends here with EINPROGRESS, returned as -10036. The outcome comes
  // later: once poll reports the socket writable, pendingError tells whether it succeeded.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  return fail();
}

namespace {
bool unixAddr(const std::string& path, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // A path as long as the array is refused because the last byte must stay zero as terminator; the
  // memset above supplies it. With Linux's 108-byte sun_path, the longest path is 107, the same
  // limit localPathMax reports.
  if (path.size() >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}
}  // namespace

size_t localPathMax() { return sizeof(sockaddr_un{}.sun_path) - 1; }

int openLocalStream() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd < 0 ? fail() : fd;
}

// Looked up in the kernel's table of Unix sockets, not by connecting: a
// probe connection would be the next one the listener accepts.
bool localListening(const std::string& path) {
  FILE* f = fopen("/proc/net/unix", "re");
  if (!f) return false;
  char line[4096];
  bool found = false;
  // The leading space makes the path match as a whole field: a search for /tmp/a is not satisfied
  // by a line ending in /x/tmp/a.
  const std::string tail = " " + path;
  while (!found && fgets(line, sizeof line, f)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.size() < tail.size() || l.compare(l.size() - tail.size(), tail.size(), tail) != 0) continue;
    unsigned long num = 0, refs = 0, protocol = 0, flags = 0;
    // A line counts only if all four hexadecimal fields parse and this flag bit is set. Otherwise
    // the search goes on, since several entries can carry the same path.
    if (sscanf(l.c_str(), "%lx: %lx %lx %lx", &num, &refs, &protocol, &flags) == 4 && (flags & 0x10000)) found = true;
  }
  fclose(f);
  return found;
}

int listenLocal(int fd, const std::string& path, int backlog) {
  sockaddr_un a;
  if (!unixAddr(path, &a)) return -W_ENAMETOOLONG;
  // Has to come before the unlink, which would otherwise take the path away from a live listener.
  // The unlink itself is needed because bind fails on an existing file even when its owner has
  // ended.
  if (localListening(path)) return -W_EADDRINUSE;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail();
  if (::listen(fd, backlog) != 0) {
    // The error is saved first, because unlink may change errno.
    int e = fail();
    ::unlink(path.c_str());
    return e;
  }
  return 0;
}

int connectLocal(int fd, const std::string& path) {
  sockaddr_un a;
  if (!unixAddr(path, &a)) return -W_ENAMETOOLONG;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A missing file, a file nobody listens on and, on Linux, a full backlog (EAGAIN) all become
    // "refused". Passing EAGAIN through fail() would give -10035 and look like a call still to be
    // waited for.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return -W_ECONNREFUSED;
    return fail();
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // The check can only be made once connected, so on -10013 the descriptor is still connected and
  // stays the caller's to close.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) return -W_EACCES;
  return 0;
}

// Returns a positive number, unlike the calls that use fail(). Reading SO_ERROR also clears it, so
// a second call gives 0 unless a new error has arrived.
int pendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return wsaOf(errno);
  return err ? wsaOf(err) : 0;
}

long sendOn(int fd, const void* buf, size_t len, int flags) {
  ssize_t n = ::send(fd, buf, len, msgFlags(flags));
  return n >= 0 ? (long)n : fail();
}

long recvOn(int fd, void* buf, size_t len, int flags) {
  // On a stream, 0 for a non-empty buffer means the peer has finished sending; no data yet is
  // -10035 instead.
  ssize_t n = ::recv(fd, buf, len, msgFlags(flags));
  return n >= 0 ? (long)n : fail();
}

long sendToAddr(int fd, const void* buf, size_t len, int flags, uint32_t addr, uint16_t port) {
  sockaddr_in sa = inet(addr, port);
  ssize_t n = ::sendto(fd, buf, len, msgFlags(flags), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return n >= 0 ? (long)n : fail();
}

long recvFromAddr(int fd, void* buf, size_t len, int flags, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa;
  // Cleared because a connected stream socket may not fill in the sender; the caller then gets
  // address and port 0 instead of stack contents.
  memset(&sa, 0, sizeof sa);
  socklen_t sl = sizeof sa;
  ssize_t n = ::recvfrom(fd, buf, len, msgFlags(flags), reinterpret_cast<sockaddr*>(&sa), &sl);
  if (n < 0) return fail();
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = sa.sin_port;
  return (long)n;
}

int shutdownFd(int fd, int how) {
  // Any value other than 0 or 1 shuts down both directions.
  int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(fd, h) == 0 ? 0 : fail();
}

int setIntOpt(int fd, Opt opt, int value) {
  int level, name;
  if (!optOf(opt, &level, &name)) return -W_ENOPROTOOPT;
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : fail();
}

int getIntOpt(int fd, Opt opt, int* value) {
  int level, name;
  if (!optOf(opt, &level, &name)) return -W_ENOPROTOOPT;
  socklen_t len = sizeof *value;
  return ::getsockopt(fd, level, name, value, &len) == 0 ? 0 : fail();
}

int setLinger(int fd, bool on, int seconds) {
  struct linger l;
  l.l_onoff = on ? 1 : 0;
  // With on set and 0 seconds, closing a TCP socket resets the connection and discards unsent
  // data.
  l.l_linger = seconds;
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : fail();
}

// After binding to port 0 this is how the port chosen by the system is learned.
int localName(int fd, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail();
  *addr = sa.sin_addr.s_addr;
  *port = sa.sin_port;
  return 0;
}

int peerName(int fd, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail();
  *addr = sa.sin_addr.s_addr;
  *port = sa.sin_port;
  return 0;
}

int bytesWaiting(int fd, int* count) {
  // The count goes through a local so that the caller's value is untouched on failure.
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return fail();
  *count = n;
  return 0;
}

int wakeCreate() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd >= 0 ? fd : fail();
}

void wakeSignal(int fd) {
  uint64_t one = 1;
  // An eventfd takes exactly eight bytes and adds them to its counter, so the descriptor stays
  // readable until the counter is read. The write can fail for a full counter, but then it is
  // readable already.
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

int pollItems(PollItem* items, size_t count, int ms) {
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = items[i].fd;
    fds[i].events = (short)(((items[i].want & EV_IN) ? POLLIN : 0) | ((items[i].want & EV_OUT) ? POLLOUT : 0) |
                            ((items[i].want & EV_PRI) ? POLLPRI : 0));
    fds[i].revents = 0;
  }
  int n = ::poll(fds.data(), count, ms);
  // A signal is reported like a time-out, and the got fields keep their earlier values, so callers
  // must not read them after a result of 0.
  if (n < 0) return errno == EINTR ? 0 : fail();
  for (size_t i = 0; i < count; ++i) {
    int g = 0;
    if (fds[i].revents & POLLIN) g |= EV_IN;
    if (fds[i].revents & POLLOUT) g |= EV_OUT;
    if (fds[i].revents & POLLPRI) g |= EV_PRI;
    // poll reports these conditions without being asked, so got can hold EV_ERR or EV_HUP though
    // want did not. An invalid descriptor also shows up as EV_ERR.
    if (fds[i].revents & (POLLERR | POLLNVAL)) g |= EV_ERR;
    if (fds[i].revents & (POLLHUP | POLLRDHUP)) g |= EV_HUP;
    items[i].got = g;
  }
  return n;
}

int lookupName(const char* name, HostInfo* out) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) return gaiToWsa(rc);
  out->name = (res && res->ai_canonname) ? res->ai_canonname : name;
  out->aliases.clear();
  out->addrs.clear();
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    uint32_t v = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    // Repeated addresses are dropped while the resolver's order is kept.
    bool seen = false;
    for (uint32_t x : out->addrs) seen = seen || x == v;
    if (!seen) out->addrs.push_back(v);
  }
  ::freeaddrinfo(res);
  // If "web" is asked for and the canonical name is "host1", name becomes "host1" and "web" its
  // only alias.
  if (out->name != name) out->aliases.push_back(name);
  return out->addrs.empty() ? W_NO_DATA : 0;
}

int lookupAddr(uint32_t addr, HostInfo* out) {
  sockaddr_in sa = inet(addr, 0);
  char host[1025];
  // NI_NAMEREQD makes an address without a name fail, rather than come back as its own digits in
  // text form.
  int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) return gaiToWsa(rc);
  out->name = host;
  out->aliases.clear();
  out->addrs.assign(1, addr);
  return 0;
}

bool hostName(std::string* out) {
  // Zero filling and passing one byte less keep the text terminated even if the name is cut short.
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return false;
  *out = buf;
  return true;
}

}  // namespace orva::bsd
