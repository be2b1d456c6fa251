// Windows Sockets over the host's BSD sockets (bsdsock.cpp): socket
// handles, Windows' states and options, blocking calls that another thread
// can end.
#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>
#include "bsdsock.h"
#include "kobject.h"
#include "orva/host.h"

namespace {

using namespace orva::bsd;

// Callers get SOCKET ids that a table maps to shared Sock records, each with a host descriptor and
// a wake descriptor. A typical call goes through enter, which checks that WSAStartup has run and
// finds the record, then takes the record's mutex to check and copy state. Blocking is built here:
// when the host answers would-block, waitFor polls both descriptors without the mutex and the call
// tries again. Host helpers mostly return negated Winsock codes, which become the thread's last
// error. Closing takes a record out of the table and wakes its waiters, while their shared
// pointers keep the descriptors open.
constexpr LONG kFionbio = (LONG)0x8004667E;
constexpr LONG kFionread = (LONG)0x4004667F;
constexpr LONG kSiocatmark = (LONG)0x40047307;
// How long a blocked call sleeps between looks at TerminateThread.
constexpr int kSliceMs = 50;

// Shared by the table and by the calls now using the socket. The id, descriptors and stream flag
// are filled in by makeSock before the record enters the table, so they are read without the
// mutex; closed is atomic because waiters test it without the mutex too.
struct Sock {
  SOCKET id = INVALID_SOCKET;
  int fd = -1;
  // Polled next to fd by waitFor and select. It is signalled on closing, and nothing here drains
  // it, so several waiters can see the same signal.
  int wake = -1;
  bool stream = true;
  std::atomic<bool> closed{false};
  std::mutex m;  // the fields below
  // Kept here alone and not passed to the host descriptor. It decides whether a would-block answer
  // is returned or waited out.
  bool nonBlocking = false;
  bool bound = false;
  bool listening = false;
  // A connect under way ends in connected or connectFailed, and settleConnect makes that change.
  bool connecting = false;
  bool connected = false;
  // Stays set after SO_ERROR has been read, so select goes on reporting the failure in the
  // exception set until the next connect clears it.
  bool connectFailed = false;
  int connectError = 0;  // kept for SO_ERROR after a failed non-blocking connect
  bool shutSend = false;
  bool shutRecv = false;
  // The size the program asked for, before the cap; -1 means it never asked, and getsockopt then
  // reads the host's value.
  int askedSnd = -1;
  int askedRcv = -1;
  // Milliseconds handed to waitFor as its limit, where 0 waits without end.
  DWORD sndTimeo = 0;
  DWORD rcvTimeo = 0;
  int debug = 0;
  int reuse = 0;
  int keepalive = 0;
  int lingerOn = 0;
  // Survives SO_DONTLINGER, so that lingering can be turned on again with the same time.
  int lingerSecs = 0;
  // The IPX/SPX family: the bound and the connected address (network,
  // node, socket: 12 bytes), and the endpoint a listener made.
  bool ipx = false;
  unsigned char ipxLocal[12] = {};
  unsigned char ipxPeer[12] = {};
  // Filled after a successful listen and empty otherwise, so closing a socket that merely bound or
  // connected removes no endpoint file.
  std::string ipxPath;
  // Runs when the last shared pointer goes, which can be in a thread that was blocked on the
  // socket and not in the one that called closesocket.
  ~Sock() {
    closeFd(fd);
    closeFd(wake);
  }
};
using SockP = std::shared_ptr<Sock>;

// Number of successful WSAStartup calls not yet matched by WSACleanup; the other calls need it
// above zero.
std::atomic<int> gStarted{0};
// Guards gTab and gNextId. It is not held together with a Sock's mutex anywhere here, so the two
// have no lock order to keep; code that nests them would create one.
std::mutex gTabM;
std::map<SOCKET, SockP> gTab;
// Rises by 4 with each new socket (0x100, 0x104, 0x108), so a closed id is not handed out again at
// once and a stale one fails with WSAENOTSOCK.
SOCKET gNextId = 0x100;
// Upper limit in bytes for socket buffer sizes, with 0 for no limit.
std::atomic<long> gBufferCap{0};

void defaultBlockingHook() {}
std::mutex gHookM;
// Stored and returned for programs that chain hooks, under gHookM.
FARPROC gHook = defaultBlockingHook;

// Returns SOCKET_ERROR so that a failing call can set its error and leave in one statement.
int setErr(int e) {
  WSASetLastError(e);
  return SOCKET_ERROR;
}

// The common start of a call: started, not failed by a test, a socket of
// the layer.  False with the last error set.
bool enter(const char* call) {
  if (gStarted.load() <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return false;
  }
  // A non-zero answer becomes the call's error before a socket is looked up or touched. The start
  // check comes first, so a call before WSAStartup reports WSANOTINITIALISED and does not ask for
  // a fault.
  if (DWORD e = hostFaultHit(call)) {
    WSASetLastError((int)e);
    return false;
  }
  return true;
}

// Copies the shared pointer while the table is locked. The record then outlives a closesocket that
// erases the entry a moment later.
SockP find(SOCKET s) {
  std::lock_guard<std::mutex> g(gTabM);
  auto it = gTab.find(s);
  return it == gTab.end() ? nullptr : it->second;
}

// On success the caller's pointer keeps the socket alive for the whole call, even if another
// thread closes it meanwhile.
bool enter(const char* call, SOCKET s, SockP* out) {
  if (!enter(call)) return false;
  *out = find(s);
  if (!*out) {
    WSASetLastError(WSAENOTSOCK);
    return false;
  }
  return true;
}

// Takes over fd in every case: on failure it is closed here and the last error is set, so callers
// must not close it again.
SockP makeSock(int fd, bool stream) {
  int wake = wakeCreate();
  if (wake < 0) {
    closeFd(fd);
    WSASetLastError(-wake);
    return nullptr;
  }
  auto sp = std::make_shared<Sock>();
  sp->fd = fd;
  sp->wake = wake;
  sp->stream = stream;
  std::lock_guard<std::mutex> g(gTabM);
  // Id and table entry are made under one lock, so two threads cannot get the same id.
  sp->id = gNextId;
  gNextId += 4;
  gTab[sp->id] = sp;
  return sp;
}

void markClosed(const SockP& sp) {
  {
    // The endpoint goes at once, so that the address can be listened on
    // again while a call still holds the socket.
    std::lock_guard<std::mutex> g(sp->m);
    // The path is cleared after the unlink so that a second pass cannot delete a file that a later
    // listener has made at the same address.
    if (!sp->ipxPath.empty()) ::unlink(sp->ipxPath.c_str());
    sp->ipxPath.clear();
  }
  // The flag is set before the signal, so a thread woken by the signal finds the socket marked
  // closed.
  sp->closed.store(true);
  wakeSignal(sp->wake);
}

// Waits for the events (or an error or hang-up on the socket).  0, or
// WSAEINTR when the socket was closed, WSAETIMEDOUT after limitMs (0: no
// limit).  A terminated thread ends here.
int waitFor(Sock& s, int want, DWORD limitMs) {
  orva::k::ThreadRec* self = orva::k::self();
  ULONGLONG start = GetTickCount64();
  for (;;) {
    orva::k::checkpoint(self);
    if (s.closed.load()) return WSAEINTR;
    int slice = kSliceMs;
    if (limitMs) {
      ULONGLONG spent = GetTickCount64() - start;
      if (spent >= limitMs) return WSAETIMEDOUT;
      // The last slice is cut to the time left: a limit of 120 ms gives slices of about 50, 50 and
      // 20 ms. Without a limit the slices just repeat, so that checkpoint is reached regularly.
      slice = (int)std::min<ULONGLONG>(kSliceMs, limitMs - spent);
    }
    PollItem items[2] = {{s.fd, want, 0}, {s.wake, EV_IN, 0}};
    int n = pollItems(items, 2, slice);
    if (n < 0) return -n;
    // Closing wins over readiness: a socket that has data and was closed in the same slice still
    // gives WSAEINTR.
    if (s.closed.load() || items[1].got) return WSAEINTR;
    // Errors and hang-ups count as ready too; the repeated host call then delivers the real error
    // code.
    if (items[0].got) return 0;
  }
}

// Settles a non-blocking connect that was under way: connected, failed, or
// still going.  Called with s.m held.
void settleConnect(Sock& s, int got) {
  if (!s.connecting) return;
  // Without one of these events the attempt is still going, and asking for the pending error now
  // would read 0 and be taken for success.
  if (!(got & (EV_OUT | EV_ERR | EV_HUP))) return;
  int e = pendingError(s.fd);
  s.connecting = false;
  if (e == 0) {
    s.connected = true;
  } else {
    s.connectFailed = true;
    s.connectError = e;
  }
}

// Looks without waiting, with s.m held. Calls run it before they test the connection flags, so a
// program that never calls select still sees its non-blocking connect finish.
void pollConnect(Sock& s) {
  if (!s.connecting) return;
  PollItem it{s.fd, EV_OUT, 0};
  if (pollItems(&it, 1, 0) > 0) settleConnect(s, it.got);
}

// Address and port are handed on as they stand in the structure, in network byte order. On failure
// the last error is set and the outputs are untouched.
bool readAddr(const sockaddr* name, int len, ULONG* addr, u_short* port) {
  if (!name || len < (int)sizeof(sockaddr_in)) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(name);
  if (in->sin_family != AF_INET) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  *addr = in->sin_addr.s_addr;
  *port = in->sin_port;
  return true;
}

// A null name means the caller does not want the address and counts as success. Otherwise the
// buffer must hold a whole sockaddr_in; nothing is cut short to fit.
bool writeAddr(sockaddr* name, int* len, ULONG addr, u_short port) {
  if (!name) return true;
  if (!len || *len < (int)sizeof(sockaddr_in)) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  // Built in a zeroed local and copied as bytes, so the padding field goes out as zeros and the
  // caller's buffer needs no special alignment.
  sockaddr_in in;
  memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  in.sin_port = port;
  in.sin_addr.s_addr = addr;
  memcpy(name, &in, sizeof in);
  *len = (int)sizeof in;
  return true;
}

// ---- the IPX/SPX family ----
bool readIpx(const sockaddr* name, int len, unsigned char out[12]) {
  if (!name || len < (int)sizeof(sockaddr_ipx)) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  const auto* a = reinterpret_cast<const sockaddr_ipx*>(name);
  if (a->sa_family != AF_IPX) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  // Fixes the 12-byte form used for IPX addresses here: network in bytes 0 to 3, node in 4 to 9,
  // socket in 10 and 11, in the order they have in memory. writeIpx and ipxEndpoint rely on the
  // same offsets.
  memcpy(out, a->sa_netnum, 4);
  memcpy(out + 4, a->sa_nodenum, 6);
  memcpy(out + 10, &a->sa_socket, 2);
  return true;
}

// Same contract as writeAddr, for the 12-byte form: a null name succeeds without writing.
bool writeIpx(sockaddr* name, int* len, const unsigned char in[12]) {
  if (!name) return true;
  if (!len || *len < (int)sizeof(sockaddr_ipx)) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  sockaddr_ipx a;
  memset(&a, 0, sizeof a);
  a.sa_family = AF_IPX;
  memcpy(a.sa_netnum, in, 4);
  memcpy(a.sa_nodenum, in + 4, 6);
  memcpy(&a.sa_socket, in + 10, 2);
  memcpy(name, &a, sizeof a);
  *len = (int)sizeof a;
  return true;
}

// Two lower-case digits for each byte with leading zeros kept, so the bytes 0a ff give "0aff" and
// names built from addresses have a fixed length.
std::string hexOf(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string t;
  for (size_t i = 0; i < n; ++i) {
    t += kHex[p[i] >> 4];
    t += kHex[p[i] & 15];
  }
  return t;
}

// One directory for each network number. listen creates it, and connect takes its absence to mean
// that the network cannot be reached.
std::string ipxNetDir(const unsigned char a[12]) { return hostPath("ipx") + "/" + hexOf(a, 4); }
// Maps an address to a file name, so that listener and connector meet without a registry. Network
// 00000001, node 020000000005 and socket bytes 40 10 give "00000001/020000000005.4010" below the
// ipx directory.
std::string ipxEndpoint(const unsigned char a[12]) {
  return ipxNetDir(a) + "/" + hexOf(a + 4, 6) + "." + hexOf(a + 10, 2);
}

// With a cap of 8192, 65536 becomes 8192 and 4096 stays; with a cap of 0 both stay.
int capped(int v) {
  long cap = gBufferCap.load();
  return (cap > 0 && v > cap) ? (int)cap : v;
}

// ---- the calling thread's name records ----
struct HostRecord {
  hostent h;
  char name[256];
  char aliasText[8][256];
  // One slot more than there are alias texts, so the list always ends in a null pointer; addrList
  // has the same spare slot for its 35 addresses.
  char* aliases[9];
  ULONG addrs[35];
  char* addrList[36];
};
thread_local HostRecord tHost;
// Fits the longest dotted address, 15 characters, and its terminator.
thread_local char tNtoa[16];

// Builds the hostent in the calling thread's own record, so the result holds until that thread's
// next lookup and must not be freed. Names longer than 255 characters are cut, and aliases beyond
// 8 and addresses beyond 35 are dropped.
hostent* fillHost(const HostInfo& info) {
  HostRecord& r = tHost;
  // The zeros also supply the null pointers that end both lists.
  memset(&r, 0, sizeof r);
  snprintf(r.name, sizeof r.name, "%s", info.name.c_str());
  size_t na = std::min<size_t>(info.aliases.size(), 8);
  for (size_t i = 0; i < na; ++i) {
    snprintf(r.aliasText[i], sizeof r.aliasText[i], "%s", info.aliases[i].c_str());
    r.aliases[i] = r.aliasText[i];
  }
  size_t n = std::min<size_t>(info.addrs.size(), 35);
  for (size_t i = 0; i < n; ++i) {
    r.addrs[i] = info.addrs[i];
    // Points into the record itself, so a copy of the structure would still refer to this thread's
    // storage.
    r.addrList[i] = reinterpret_cast<char*>(&r.addrs[i]);
  }
  r.h.h_name = r.name;
  r.h.h_aliases = r.aliases;
  r.h.h_addrtype = AF_INET;
  r.h.h_length = 4;
  r.h.h_addr_list = r.addrList;
  return &r.h;
}

void resetCap() { gBufferCap.store(0); }

}  // namespace

void hostSetSocketBufferCap(long bytes) {
  static std::once_flag once;
  // Registers resetCap a single time, however often the cap is set.
  std::call_once(once, [] { hostOnReset(resetCap); });
  // Zero or a negative size removes the cap. Open sockets keep the buffers they have, but
  // getsockopt applies the new cap to what it reports from then on.
  gBufferCap.store(bytes > 0 ? bytes : 0);
}

// ---- start-up ----

int WSAStartup(WORD version, LPWSADATA data) {
  // Errors from this call are returned directly and not left in the last error, as Winsock defines
  // for WSAStartup.
  if (DWORD e = hostFaultHit("WSAStartup")) return (int)e;
  if (!data) return WSAEFAULT;
  // The major version is in the low byte: 0x0101 asks for 1.1 and 0x0002 for 2.0.
  BYTE major = LOBYTE(version), minor = HIBYTE(version);
  if (major < 1) return WSAVERNOTSUPPORTED;
  memset(data, 0, sizeof *data);
  // Requests above 1.1 are answered with 1.1, so 2.0 gets 1.1, while 1.0 is granted as asked.
  data->wVersion = (major > 1 || minor > 1) ? MAKEWORD(1, 1) : version;
  data->wHighVersion = MAKEWORD(1, 1);
  data->iMaxSockets = 32767;
  data->iMaxUdpDg = 65467;
  snprintf(data->szDescription, sizeof data->szDescription, "Windows Sockets over host sockets");
  snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  // Counted after the checks, so a failed start needs no WSACleanup.
  gStarted.fetch_add(1);
  return 0;
}

int WSACleanup() {
  if (gStarted.load() <= 0) return setErr(WSANOTINITIALISED);
  if (DWORD e = hostFaultHit("WSACleanup")) return setErr((int)e);
  // fetch_sub gives the count before the call, so 1 marks the last user. With two starts, the
  // first cleanup leaves the sockets open and the second closes them.
  if (gStarted.fetch_sub(1) == 1) {
    std::map<SOCKET, SockP> all;
    {
      std::lock_guard<std::mutex> g(gTabM);
      // The table is emptied under its lock and the sockets are marked closed afterwards, which
      // keeps gTabM and the sockets' mutexes apart.
      all.swap(gTab);
    }
    for (auto& [id, sp] : all) markClosed(sp);
    std::lock_guard<std::mutex> g(gHookM);
    gHook = defaultBlockingHook;
  }
  return 0;
}

// Winsock errors share the thread's GetLastError slot, so another layer call that sets the last
// error in between replaces them.
int WSAGetLastError() { return (int)GetLastError(); }
void WSASetLastError(int err) { SetLastError((DWORD)err); }

FARPROC WSASetBlockingHook(FARPROC hook) {
  if (!enter("WSASetBlockingHook")) return nullptr;
  if (!hook) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(gHookM);
  FARPROC old = gHook;
  gHook = hook;
  return old;
}

int WSAUnhookBlockingHook() {
  if (!enter("WSAUnhookBlockingHook")) return SOCKET_ERROR;
  std::lock_guard<std::mutex> g(gHookM);
  gHook = defaultBlockingHook;
  return 0;
}

BOOL WSAIsBlocking() { return FALSE; }

int WSACancelBlockingCall() {
  if (!enter("WSACancelBlockingCall")) return SOCKET_ERROR;
  // The hook never runs, so no call of this thread is ever seen blocking.
  return setErr(WSAEINVAL);
}

// The set is a list of ids and not a bit mask, so membership is a search. The second bound keeps
// the loop inside the array if fd_count is too large.
int WSAFDIsSet(SOCKET s, fd_set* set) {
  if (!set) return 0;
  for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i)
    if (set->fd_array[i] == s) return 1;
  return 0;
}

// ---- sockets ----

SOCKET socket(int af, int type, int protocol) {
  if (!enter("socket")) return INVALID_SOCKET;
  if (af == AF_IPX) {
    // SPX is carried over a local stream socket of the host, so stream is the one type accepted
    // for this family.
    if (type != SOCK_STREAM) {
      WSASetLastError(WSAESOCKTNOSUPPORT);
      return INVALID_SOCKET;
    }
    if (protocol != NSPROTO_SPX && protocol != NSPROTO_SPXII) {
      WSASetLastError(WSAEPROTONOSUPPORT);
      return INVALID_SOCKET;
    }
    int fd = openLocalStream();
    if (fd < 0) {
      WSASetLastError(-fd);
      return INVALID_SOCKET;
    }
    SockP sp = makeSock(fd, true);
    if (!sp) return INVALID_SOCKET;
    sp->ipx = true;
    return sp->id;
  }
  if (af != AF_INET) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    WSASetLastError(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  bool stream = type == SOCK_STREAM;
  // Protocol 0 picks the default for the type; otherwise TCP goes with streams and UDP with
  // datagrams.
  if (protocol != 0 && protocol != (stream ? IPPROTO_TCP : IPPROTO_UDP)) {
    WSASetLastError(WSAEPROTONOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = openSocket(stream);
  if (fd < 0) {
    WSASetLastError(-fd);
    return INVALID_SOCKET;
  }
  SockP sp = makeSock(fd, stream);
  return sp ? sp->id : INVALID_SOCKET;
}

// Uses the plain enter and does its own lookup, because finding and erasing must happen under one
// lock: of two threads closing the same id, one succeeds and the other gets WSAENOTSOCK.
int closesocket(SOCKET s) {
  if (!enter("closesocket")) return SOCKET_ERROR;
  SockP sp;
  {
    std::lock_guard<std::mutex> g(gTabM);
    auto it = gTab.find(s);
    if (it == gTab.end()) return setErr(WSAENOTSOCK);
    sp = it->second;
    gTab.erase(it);
  }
  // A call blocked on the socket wakes and fails; the descriptor closes
  // when the last such call has let go of it.
  markClosed(sp);
  return 0;
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  SockP sp;
  if (!enter("bind", s, &sp)) return SOCKET_ERROR;
  if (sp->ipx) {
    unsigned char a[12];
    if (!readIpx(name, namelen, a)) return SOCKET_ERROR;
    std::lock_guard<std::mutex> g(sp->m);
    if (sp->bound) return setErr(WSAEINVAL);
    // For IPX, bind checks for a live listener and records the address; the endpoint itself is
    // made in listen.
    if (localListening(ipxEndpoint(a))) return setErr(WSAEADDRINUSE);
    memcpy(sp->ipxLocal, a, 12);
    sp->bound = true;
    return 0;
  }
  ULONG addr;
  u_short port;
  if (!readAddr(name, namelen, &addr, &port)) return SOCKET_ERROR;
  std::lock_guard<std::mutex> g(sp->m);
  if (sp->bound) return setErr(WSAEINVAL);
  int rc = bindTo(sp->fd, addr, port);
  if (rc < 0) return setErr(-rc);
  sp->bound = true;
  return 0;
}

int listen(SOCKET s, int backlog) {
  // The checks run from socket type to connection state to binding, and this order decides which
  // error a socket with several problems reports.
  SockP sp;
  if (!enter("listen", s, &sp)) return SOCKET_ERROR;
  std::lock_guard<std::mutex> g(sp->m);
  if (!sp->stream) return setErr(WSAEOPNOTSUPP);
  if (sp->connected || sp->connecting) return setErr(WSAEISCONN);
  if (!sp->bound) return setErr(WSAEINVAL);
  if (sp->ipx) {
    const std::string path = ipxEndpoint(sp->ipxLocal);
    // Tested before the directories are made, so an address whose path cannot fit leaves nothing
    // behind on disk.
    if (path.size() > localPathMax()) return setErr(WSAENAMETOOLONG);
    ::mkdir(hostPath("ipx").c_str(), 0700);
    ::mkdir(ipxNetDir(sp->ipxLocal).c_str(), 0700);
    // A backlog of zero or less is raised to 1.
    int rc = listenLocal(sp->fd, path, backlog < 1 ? 1 : backlog);
    if (rc < 0) return setErr(-rc);
    // Remembered once the listener exists, which makes this socket the one that removes the file
    // on closing.
    sp->ipxPath = path;
    sp->listening = true;
    return 0;
  }
  int rc = listenOn(sp->fd, backlog < 1 ? 1 : backlog);
  if (rc < 0) return setErr(-rc);
  sp->listening = true;
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  SockP sp;
  if (!enter("accept", s, &sp)) return INVALID_SOCKET;
  // Checked before a connection is taken, because a bad address buffer found later would cost the
  // caller a connection already accepted. It also lets the address be written below without a
  // second check.
  if (addr && (!addrlen || *addrlen < (sp->ipx ? (int)sizeof(sockaddr_ipx) : (int)sizeof(sockaddr_in)))) {
    WSASetLastError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  bool nonBlocking;
  int askedSnd, askedRcv;
  {
    std::lock_guard<std::mutex> g(sp->m);
    if (!sp->listening) {
      WSASetLastError(WSAEINVAL);
      return INVALID_SOCKET;
    }
    // Copied under the mutex and later given to the accepted socket, which inherits the listener's
    // blocking mode and requested buffer sizes.
    nonBlocking = sp->nonBlocking;
    askedSnd = sp->askedSnd;
    askedRcv = sp->askedRcv;
  }
  for (;;) {
    ULONG peer = 0;
    u_short port = 0;
    int fd = acceptFrom(sp->fd, &peer, &port);
    if (fd >= 0) {
      // If this fails the accepted descriptor has already been closed and the error set.
      SockP np = makeSock(fd, true);
      if (!np) return INVALID_SOCKET;
      {
        std::lock_guard<std::mutex> g(np->m);
        np->nonBlocking = nonBlocking;
        np->bound = np->connected = true;
        np->askedSnd = askedSnd;
        np->askedRcv = askedRcv;
        if (sp->ipx) {
          np->ipx = true;
          memcpy(np->ipxLocal, sp->ipxLocal, 12);
        }
      }
      if (sp->ipx) writeIpx(addr, addrlen, sp->ipxLocal);
      else writeAddr(addr, addrlen, peer, port);
      return np->id;
    }
    if (fd != -WSAEWOULDBLOCK) {
      // A close by another thread can surface as some host error; it is reported as WSAEINTR, the
      // same as for a call woken while waiting.
      WSASetLastError(sp->closed.load() ? WSAEINTR : -fd);
      return INVALID_SOCKET;
    }
    if (nonBlocking) {
      WSASetLastError(WSAEWOULDBLOCK);
      return INVALID_SOCKET;
    }
    // Loops after a successful wait, since another thread may have accepted the connection first.
    if (int w = waitFor(*sp, EV_IN, 0)) {
      WSASetLastError(w);
      return INVALID_SOCKET;
    }
  }
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  SockP sp;
  if (!enter("connect", s, &sp)) return SOCKET_ERROR;
  if (sp->ipx) {
    unsigned char a[12];
    if (!readIpx(name, namelen, a)) return SOCKET_ERROR;
    std::lock_guard<std::mutex> g(sp->m);
    if (sp->listening) return setErr(WSAEINVAL);
    if (sp->connected) return setErr(WSAEISCONN);
    struct stat st;
    // Tells two failures apart: without a directory for the network the answer is WSAENETUNREACH,
    // while a missing listener in an existing one is left to connectLocal to report.
    if (::stat(ipxNetDir(a).c_str(), &st) != 0) return setErr(WSAENETUNREACH);
    int rc = connectLocal(sp->fd, ipxEndpoint(a));
    if (rc < 0) return setErr(-rc);
    memcpy(sp->ipxPeer, a, 12);
    sp->connected = true;
    return 0;
  }
  ULONG addr;
  u_short port;
  if (!readAddr(name, namelen, &addr, &port)) return SOCKET_ERROR;
  bool nonBlocking;
  {
    std::lock_guard<std::mutex> g(sp->m);
    if (sp->listening) return setErr(WSAEINVAL);
    // Settles an earlier attempt first, so a repeated connect gets WSAEISCONN once a stream is
    // through and WSAEALREADY while it is still pending.
    pollConnect(*sp);
    if (sp->connecting) return setErr(WSAEALREADY);
    // Datagram sockets may connect again to change their peer.
    if (sp->connected && sp->stream) return setErr(WSAEISCONN);
    if (addr == INADDR_ANY || port == 0) return setErr(WSAEADDRNOTAVAIL);
    nonBlocking = sp->nonBlocking;
    // A new attempt clears the marks of the last failure, which select would otherwise go on
    // reporting.
    sp->connectFailed = false;
    sp->connectError = 0;
    int rc = connectTo(sp->fd, addr, port);
    if (rc == 0) {
      sp->connected = sp->bound = true;
      return 0;
    }
    if (rc != -WSAEINPROGRESS) return setErr(-rc);
    sp->bound = true;
    sp->connecting = true;
    // The host's "in progress" becomes WSAEWOULDBLOCK for the program. The connecting flag stays
    // set, and a later select or pollConnect settles it.
    if (nonBlocking) return setErr(WSAEWOULDBLOCK);
  }
  // The mutex is free during the wait, so other threads can use or close the socket.
  int w = waitFor(*sp, EV_OUT, 0);
  std::lock_guard<std::mutex> g(sp->m);
  if (w) {
    sp->connecting = false;
    return setErr(w);
  }
  // Does nothing if another thread's call has already settled the attempt; the flags tested next
  // hold the result either way.
  settleConnect(*sp, EV_OUT);
  if (sp->connected) return 0;
  // The caller gets this error directly, so both marks are cleared and neither SO_ERROR nor
  // select's exception set reports it a second time.
  sp->connectFailed = false;
  int e = sp->connectError;
  sp->connectError = 0;
  return setErr(e);
}

int send(SOCKET s, const char* buf, int len, int flags) {
  SockP sp;
  if (!enter("send", s, &sp)) return SOCKET_ERROR;
  if (len < 0) return setErr(WSAEINVAL);
  if (!buf && len > 0) return setErr(WSAEFAULT);
  bool nonBlocking;
  DWORD limit;
  {
    std::lock_guard<std::mutex> g(sp->m);
    if (sp->shutSend) return setErr(WSAESHUTDOWN);
    pollConnect(*sp);
    if (sp->stream && !sp->connected) return setErr(WSAENOTCONN);
    // Mode and limit are copied once, so changing them from another thread affects later calls and
    // not this one.
    nonBlocking = sp->nonBlocking;
    limit = sp->sndTimeo;
  }
  int sent = 0;
  while (sent < len) {
    long n = sendOn(sp->fd, buf + sent, (size_t)(len - sent), flags);
    if (n >= 0) {
      sent += (int)n;
      // A non-blocking send hands back what the host took at once: 4000 of 10000 bytes returns
      // 4000. A blocking one goes on with the remaining 6000.
      if (nonBlocking) break;
      continue;
    }
    int e = (int)-n;
    if (e == WSAEWOULDBLOCK) {
      if (nonBlocking) return sent > 0 ? sent : setErr(WSAEWOULDBLOCK);
      // The limit runs anew for each wait, so a long send that keeps making progress can last
      // longer than it.
      e = waitFor(*sp, EV_OUT, limit);
      if (e == 0) continue;
    }
    if (sp->closed.load()) e = WSAEINTR;
    // Bytes already sent win over the error. If the connection breaks after 4000 of 10000 bytes,
    // the call returns 4000 and sets no error, so the caller knows what has gone out.
    return sent > 0 ? sent : setErr(e);
  }
  return sent;
}

int recv(SOCKET s, char* buf, int len, int flags) {
  SockP sp;
  if (!enter("recv", s, &sp)) return SOCKET_ERROR;
  if (len < 0) return setErr(WSAEINVAL);
  if (!buf && len > 0) return setErr(WSAEFAULT);
  bool nonBlocking;
  DWORD limit;
  {
    std::lock_guard<std::mutex> g(sp->m);
    if (sp->shutRecv) return setErr(WSAESHUTDOWN);
    pollConnect(*sp);
    if (sp->stream && !sp->connected) return setErr(WSAENOTCONN);
    nonBlocking = sp->nonBlocking;
    limit = sp->rcvTimeo;
  }
  for (;;) {
    long n = recvOn(sp->fd, buf, (size_t)len, flags);
    // Returns after the first successful read, even if it is shorter than len. A 0, such as the
    // end of a stream, is passed on as success.
    if (n >= 0) return (int)n;
    int e = (int)-n;
    if (e == WSAEWOULDBLOCK && !nonBlocking) {
      e = waitFor(*sp, EV_IN, limit);
      if (e == 0) continue;
    }
    if (sp->closed.load()) e = WSAEINTR;
    return setErr(e);
  }
}

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  SockP sp;
  if (!enter("sendto", s, &sp)) return SOCKET_ERROR;
  // A stream ignores the address, and a datagram socket without one uses the peer set by connect;
  // send does the work in both cases.
  if (sp->stream || !to) return send(s, buf, len, flags);
  ULONG addr;
  u_short port;
  if (!readAddr(to, tolen, &addr, &port)) return SOCKET_ERROR;
  if (len < 0) return setErr(WSAEINVAL);
  bool nonBlocking;
  DWORD limit;
  {
    std::lock_guard<std::mutex> g(sp->m);
    nonBlocking = sp->nonBlocking;
    limit = sp->sndTimeo;
    // The host gives an unbound socket a local port when it sends, so from here on recvfrom and
    // getsockname accept it.
    sp->bound = true;
  }
  for (;;) {
    long n = sendToAddr(sp->fd, buf, (size_t)len, flags, addr, port);
    if (n >= 0) return (int)n;
    int e = (int)-n;
    if (e == WSAEWOULDBLOCK && !nonBlocking) {
      e = waitFor(*sp, EV_OUT, limit);
      if (e == 0) continue;
    }
    return setErr(e);
  }
}

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  SockP sp;
  if (!enter("recvfrom", s, &sp)) return SOCKET_ERROR;
  if (sp->stream) {
    // Streams take their data from recv and the sender's address from the connected peer.
    int n = recv(s, buf, len, flags);
    if (n >= 0 && from) {
      int e = getpeername(s, from, fromlen);
      if (e) return e;
    }
    return n;
  }
  if (len < 0) return setErr(WSAEINVAL);
  // Checked before the read, because a datagram taken from the host could not be put back if its
  // address then had nowhere to go.
  if (from && (!fromlen || *fromlen < (int)sizeof(sockaddr_in))) return setErr(WSAEFAULT);
  bool nonBlocking;
  DWORD limit;
  {
    std::lock_guard<std::mutex> g(sp->m);
    if (!sp->bound) return setErr(WSAEINVAL);
    nonBlocking = sp->nonBlocking;
    limit = sp->rcvTimeo;
  }
  for (;;) {
    ULONG addr = 0;
    u_short port = 0;
    long n = recvFromAddr(sp->fd, buf, (size_t)len, flags, &addr, &port);
    if (n >= 0) {
      writeAddr(from, fromlen, addr, port);
      return (int)n;
    }
    int e = (int)-n;
    if (e == WSAEWOULDBLOCK && !nonBlocking) {
      e = waitFor(*sp, EV_IN, limit);
      if (e == 0) continue;
    }
    return setErr(e);
  }
}

int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval* timeout) {
  if (!enter("select")) return SOCKET_ERROR;
  // One entry for each socket in each set. The shared pointer keeps the socket alive while select
  // waits without the table lock.
  struct Entry {
    SockP sp;
    int set;  // 0 read, 1 write, 2 exception
    bool ready;
  };
  fd_set* sets[3] = {readfds, writefds, exceptfds};
  std::vector<Entry> entries;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    for (u_int i = 0; i < sets[k]->fd_count && i < FD_SETSIZE; ++i) {
      SockP sp = find(sets[k]->fd_array[i]);
      // An unknown id fails the whole call, with the caller's sets still unchanged.
      if (!sp) return setErr(WSAENOTSOCK);
      entries.push_back({sp, k, false});
    }
  }
  if (entries.empty()) return setErr(WSAEINVAL);
  long long limitMs = -1;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return setErr(WSAEINVAL);
    // Microseconds are rounded up, so a short wait does not become none: 1 s and 500 us give 1001
    // ms. The value -1 stands for no limit.
    limitMs = (long long)timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000;
  }
  orva::k::ThreadRec* self = orva::k::self();
  ULONGLONG start = GetTickCount64();
  // Entry i owns slot 2i for its socket and slot 2i+1 for its wake descriptor.
  std::vector<PollItem> items(entries.size() * 2);
  for (;;) {
    orva::k::checkpoint(self);
    // Only what Windows reports is looked at: an unconnected socket's
    // hang-up and a connected one's writability are not news to every set.
    bool readyNow = false;
    for (size_t i = 0; i < entries.size(); ++i) {
      Sock& s = *entries[i].sp;
      std::lock_guard<std::mutex> g(s.m);
      int want = 0;
      bool eligible;
      if (entries[i].set == 0) {
        // Decides per set whether the socket can have news at all, for example no reads on a
        // stream that is neither connected, connecting nor listening.
        eligible = !s.stream || s.connected || s.listening || s.connecting;
        want = EV_IN;
      } else if (entries[i].set == 1) {
        eligible = !s.stream || s.connected || s.connecting;
        want = EV_OUT;
      } else {
        eligible = s.connecting || s.connected;
        want = EV_PRI;
        // A failure already recorded needs no further event, so the poll below does not wait.
        readyNow = readyNow || s.connectFailed;
      }
      // A pending connect is watched for writability from each of the three sets, so it gets
      // settled whichever set the socket is in.
      if (s.connecting) want |= EV_OUT;
      // A descriptor of -1 makes poll skip the slot, and its events are read as 0 further down.
      // The wake slot stays active, so closing still ends the call.
      items[2 * i] = {eligible ? s.fd : -1, want, 0};
      items[2 * i + 1] = {s.wake, EV_IN, 0};
    }
    int slice = kSliceMs;
    if (limitMs >= 0) {
      long long left = limitMs - (long long)(GetTickCount64() - start);
      // With a limit of 120 ms and 100 ms spent, the slice is 20 ms. Past the limit it is 0, so a
      // zero timeout still gets one look at the sockets.
      slice = (int)std::max<long long>(0, std::min<long long>(kSliceMs, left));
    }
    int n = pollItems(items.data(), items.size(), readyNow ? 0 : slice);
    if (n < 0) return setErr(-n);
    int count = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      Entry& en = entries[i];
      Sock& s = *en.sp;
      if (s.closed.load() || items[2 * i + 1].got) return setErr(WSAEINTR);
      int got = items[2 * i].fd >= 0 ? items[2 * i].got : 0;
      std::lock_guard<std::mutex> g(s.m);
      // Must come before the readiness tests, which depend on whether the connect has just
      // succeeded or failed.
      settleConnect(s, got);
      if (en.set == 0) {
        // A hang-up or error counts as readable so that the program calls recv and learns of it. A
        // failed connect is left to the exception set.
        en.ready = !s.connecting && !s.connectFailed && (got & (EV_IN | EV_HUP | EV_ERR));
      } else if (en.set == 1) {
        en.ready = !s.connecting && !s.connectFailed && (!s.stream || s.connected) &&
                   (got & (EV_OUT | EV_HUP | EV_ERR));
      } else {
        en.ready = s.connectFailed || (got & EV_PRI);
      }
      // Counts entries and not sockets: one that is both readable and writable adds 2.
      if (en.ready) ++count;
    }
    bool timedOut = limitMs >= 0 && (long long)(GetTickCount64() - start) >= limitMs;
    // The caller's sets are rewritten here and nowhere earlier, so the error returns leave them as
    // passed. On a timeout they come back empty with a result of 0.
    if (count > 0 || timedOut) {
      for (int k = 0; k < 3; ++k)
        if (sets[k]) sets[k]->fd_count = 0;
      for (Entry& en : entries)
        if (en.ready) FD_SET(en.sp->id, sets[en.set]);
      return count;
    }
    // Events that are not news (a hang-up seen by the exception set) come
    // back at once; wait out the slice instead of spinning on them.
    if (n > 0 && slice > 0) Sleep((DWORD)slice);
  }
}

int shutdown(SOCKET s, int how) {
  SockP sp;
  if (!enter("shutdown", s, &sp)) return SOCKET_ERROR;
  if (how < SD_RECEIVE || how > SD_BOTH) return setErr(WSAEINVAL);
  std::lock_guard<std::mutex> g(sp->m);
  // A non-blocking connect that has just finished must count as connected before the test below.
  pollConnect(*sp);
  if (sp->stream && !sp->connected) return setErr(WSAENOTCONN);
  int rc = shutdownFd(sp->fd, how);
  if (rc < 0) return setErr(-rc);
  // SD_BOTH passes both tests and sets both flags. They are set after the host call succeeds, and
  // recv and send then refuse with WSAESHUTDOWN.
  if (how != SD_SEND) sp->shutRecv = true;
  if (how != SD_RECEIVE) sp->shutSend = true;
  return 0;
}

namespace {

bool intArg(const char* val, int len, int* out) {
  if (!val || len < (int)sizeof(int)) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  // Copied as bytes, because the caller's char pointer need not be aligned for an int.
  memcpy(out, val, sizeof(int));
  return true;
}

// Writes the value and its size, or sets WSAEFAULT and leaves the buffer alone if it cannot hold
// an int.
bool intOut(char* val, int* len, int v) {
  if (!val || !len || *len < (int)sizeof(int)) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  memcpy(val, &v, sizeof v);
  *len = (int)sizeof v;
  return true;
}

// Lists the options that go to the host with an unchanged value. A false result makes both option
// calls answer WSAENOPROTOOPT, so an option with its own handling must have its case before the
// default.
bool passOpt(int name, Opt* o) {
  switch (name) {
    case SO_KEEPALIVE: *o = OPT_KEEPALIVE; return true;
    case SO_DONTROUTE: *o = OPT_DONTROUTE; return true;
    case SO_BROADCAST: *o = OPT_BROADCAST; return true;
    case SO_OOBINLINE: *o = OPT_OOBINLINE; return true;
    case SO_SNDLOWAT: *o = OPT_SNDLOWAT; return true;
    case SO_RCVLOWAT: *o = OPT_RCVLOWAT; return true;
    default: return false;
  }
}

}  // namespace

int setsockopt(SOCKET s, int level, int name, const char* val, int len) {
  SockP sp;
  if (!enter("setsockopt", s, &sp)) return SOCKET_ERROR;
  std::lock_guard<std::mutex> g(sp->m);
  int v = 0;
  if (level == IPPROTO_TCP) {
    if (name != TCP_NODELAY) return setErr(WSAENOPROTOOPT);
    if (!sp->stream) return setErr(WSAENOPROTOOPT);
    if (!intArg(val, len, &v)) return SOCKET_ERROR;
    int rc = setIntOpt(sp->fd, OPT_NODELAY, v ? 1 : 0);
    return rc < 0 ? setErr(-rc) : 0;
  }
  if (level != SOL_SOCKET) return setErr(WSAEINVAL);
  Opt o;
  switch (name) {
    case SO_DEBUG:
      if (!intArg(val, len, &v)) return SOCKET_ERROR;
      sp->debug = v;
      return 0;
    case SO_REUSEADDR: {
      // Windows lets such a socket bind a port that another one uses.
      if (!intArg(val, len, &v)) return SOCKET_ERROR;
      int rc = setIntOpt(sp->fd, OPT_REUSEPORT, v ? 1 : 0);
      if (rc < 0) return setErr(-rc);
      sp->reuse = v ? 1 : 0;
      return 0;
    }
    case SO_LINGER: {
      if (!val || len < (int)sizeof(linger)) return setErr(WSAEFAULT);
      linger l;
      memcpy(&l, val, sizeof l);
      int rc = setLinger(sp->fd, l.l_onoff != 0, l.l_linger);
      if (rc < 0) return setErr(-rc);
      // Recorded after the host accepts the setting, so getsockopt does not report one that
      // failed.
      sp->lingerOn = l.l_onoff != 0;
      sp->lingerSecs = l.l_linger;
      return 0;
    }
    case SO_DONTLINGER: {
      if (!intArg(val, len, &v)) return SOCKET_ERROR;
      // The inverse of SO_LINGER with the stored time. After a linger of 5 s, a value of 1 turns
      // lingering off, and a later 0 turns it on again with 5 s.
      int rc = setLinger(sp->fd, v == 0, sp->lingerSecs);
      if (rc < 0) return setErr(-rc);
      sp->lingerOn = v == 0;
      return 0;
    }
    case SO_SNDBUF:
    case SO_RCVBUF: {
      if (!intArg(val, len, &v)) return SOCKET_ERROR;
      if (v < 0) return setErr(WSAEINVAL);
      // The host gets the capped size while the full request is remembered, so getsockopt can
      // apply whatever cap holds at that time.
      int rc = setIntOpt(sp->fd, name == SO_SNDBUF ? OPT_SNDBUF : OPT_RCVBUF, capped(v));
      if (rc < 0) return setErr(-rc);
      (name == SO_SNDBUF ? sp->askedSnd : sp->askedRcv) = v;
      return 0;
    }
    case SO_SNDTIMEO:
    case SO_RCVTIMEO: {
      // Not passed to the host: the value is stored in milliseconds and takes effect as waitFor's
      // limit in later calls.
      if (!intArg(val, len, &v)) return SOCKET_ERROR;
      (name == SO_SNDTIMEO ? sp->sndTimeo : sp->rcvTimeo) = (DWORD)v;
      return 0;
    }
    default:
      if (!passOpt(name, &o)) return setErr(WSAENOPROTOOPT);
      if (!intArg(val, len, &v)) return SOCKET_ERROR;
      if (name == SO_KEEPALIVE) sp->keepalive = v ? 1 : 0;
      int rc = setIntOpt(sp->fd, o, v);
      return rc < 0 ? setErr(-rc) : 0;
  }
}

int getsockopt(SOCKET s, int level, int name, char* val, int* len) {
  SockP sp;
  if (!enter("getsockopt", s, &sp)) return SOCKET_ERROR;
  std::lock_guard<std::mutex> g(sp->m);
  int v = 0;
  if (level == IPPROTO_TCP) {
    if (name != TCP_NODELAY || !sp->stream) return setErr(WSAENOPROTOOPT);
    int rc = getIntOpt(sp->fd, OPT_NODELAY, &v);
    if (rc < 0) return setErr(-rc);
    return intOut(val, len, v ? 1 : 0) ? 0 : SOCKET_ERROR;
  }
  if (level != SOL_SOCKET) return setErr(WSAEINVAL);
  switch (name) {
    case SO_DEBUG: v = sp->debug; break;
    case SO_REUSEADDR: v = sp->reuse; break;
    case SO_ACCEPTCONN: v = sp->listening ? 1 : 0; break;
    case SO_TYPE: v = sp->stream ? SOCK_STREAM : SOCK_DGRAM; break;
    case SO_SNDTIMEO: v = (int)sp->sndTimeo; break;
    case SO_RCVTIMEO: v = (int)sp->rcvTimeo; break;
    case SO_LINGER: {
      if (!val || !len || *len < (int)sizeof(linger)) return setErr(WSAEFAULT);
      linger l;
      l.l_onoff = (u_short)sp->lingerOn;
      l.l_linger = (u_short)sp->lingerSecs;
      memcpy(val, &l, sizeof l);
      *len = (int)sizeof l;
      return 0;
    }
    case SO_DONTLINGER: v = sp->lingerOn ? 0 : 1; break;
    case SO_ERROR:
      // Lets a program that polls SO_ERROR see the outcome of a connect without calling select.
      pollConnect(*sp);
      if (sp->connectError) {
        v = sp->connectError;
        // Reading the error clears it, so a second query falls through to the host's pending
        // error.
        sp->connectError = 0;
      } else {
        v = pendingError(sp->fd);
      }
      break;
    case SO_SNDBUF:
    case SO_RCVBUF: {
      int asked = name == SO_SNDBUF ? sp->askedSnd : sp->askedRcv;
      if (asked >= 0) {
        // Reports the program's own request, limited by the cap: 100000 asked with a cap of 65536
        // gives 65536.
        v = capped(asked);
      } else {
        // The host reports twice what it keeps for data.
        int rc = getIntOpt(sp->fd, name == SO_SNDBUF ? OPT_SNDBUF : OPT_RCVBUF, &v);
        if (rc < 0) return setErr(-rc);
        // Halved before the cap is applied, so a host value of 131072 is reported as 65536 when no
        // cap is set.
        v = capped(v / 2);
      }
      break;
    }
    default: {
      Opt o;
      if (!passOpt(name, &o)) return setErr(WSAENOPROTOOPT);
      int rc = getIntOpt(sp->fd, o, &v);
      if (rc < 0) return setErr(-rc);
      // These are on/off options, so a non-zero host value becomes 1; the low-water marks keep
      // their numbers.
      if (name == SO_KEEPALIVE || name == SO_OOBINLINE || name == SO_DONTROUTE || name == SO_BROADCAST)
        v = v ? 1 : 0;
    }
  }
  return intOut(val, len, v) ? 0 : SOCKET_ERROR;
}

int ioctlsocket(SOCKET s, LONG cmd, ULONG* argp) {
  SockP sp;
  if (!enter("ioctlsocket", s, &sp)) return SOCKET_ERROR;
  if (!argp) return setErr(WSAEFAULT);
  std::lock_guard<std::mutex> g(sp->m);
  if (cmd == kFionbio) {
    // Changes the stored flag alone. A call already waiting keeps the mode it copied at its start.
    sp->nonBlocking = *argp != 0;
    return 0;
  }
  if (cmd == kFionread) {
    // A listener has no byte stream to measure, so the host is not asked.
    if (sp->listening) {
      *argp = 0;
      return 0;
    }
    int n = 0;
    int rc = bytesWaiting(sp->fd, &n);
    if (rc < 0) return setErr(-rc);
    *argp = (ULONG)n;
    return 0;
  }
  if (cmd == kSiocatmark) {
    // Out-of-band data is not kept apart from the stream here.
    *argp = 1;
    return 0;
  }
  return setErr(WSAEINVAL);
}

// Serves callers whose unsigned long is wider than ULONG, as on 64-bit Unix hosts. The value
// passes through a ULONG copy and is written back on success only.
int ioctlsocket(SOCKET s, LONG cmd, unsigned long* argp) {
  // The cast selects the other overload, which checks the socket before it reports the null
  // pointer.
  if (!argp) return ioctlsocket(s, cmd, static_cast<ULONG*>(nullptr));
  ULONG v = (ULONG)*argp;
  int rc = ioctlsocket(s, cmd, &v);
  if (rc == 0) *argp = v;
  return rc;
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
  SockP sp;
  if (!enter("getsockname", s, &sp)) return SOCKET_ERROR;
  if (sp->ipx) {
    std::lock_guard<std::mutex> g(sp->m);
    if (!sp->bound) return setErr(WSAEINVAL);
    return writeIpx(name, namelen, sp->ipxLocal) ? 0 : SOCKET_ERROR;
  }
  if (!name || !namelen || *namelen < (int)sizeof(sockaddr_in)) return setErr(WSAEFAULT);
  std::lock_guard<std::mutex> g(sp->m);
  // A socket without a local address gives WSAEINVAL and not a zero address. Connecting or sending
  // a datagram also counts as binding for AF_INET sockets.
  if (!sp->bound) return setErr(WSAEINVAL);
  ULONG addr;
  u_short port;
  int rc = localName(sp->fd, &addr, &port);
  if (rc < 0) return setErr(-rc);
  writeAddr(name, namelen, addr, port);
  return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
  SockP sp;
  if (!enter("getpeername", s, &sp)) return SOCKET_ERROR;
  if (sp->ipx) {
    std::lock_guard<std::mutex> g(sp->m);
    if (!sp->connected) return setErr(WSAENOTCONN);
    return writeIpx(name, namelen, sp->ipxPeer) ? 0 : SOCKET_ERROR;
  }
  if (!name || !namelen || *namelen < (int)sizeof(sockaddr_in)) return setErr(WSAEFAULT);
  std::lock_guard<std::mutex> g(sp->m);
  // Needed so that the peer of a non-blocking connect is available as soon as the host has
  // finished it.
  pollConnect(*sp);
  if (!sp->connected) return setErr(WSAENOTCONN);
  ULONG addr;
  u_short port;
  int rc = peerName(sp->fd, &addr, &port);
  if (rc < 0) return setErr(-rc);
  writeAddr(name, namelen, addr, port);
  return 0;
}

// ---- names ----

namespace {

// Accepts digits with exactly three dots, so "10.1" is looked up as a name. Empty parts such as
// "1..2.3" pass here and are turned down by inet_addr.
bool isDotted(const char* t) {
  int dots = 0;
  for (const char* p = t; *p; ++p) {
    if (*p == '.') ++dots;
    else if (*p < '0' || *p > '9') return false;
  }
  return dots == 3;
}

}  // namespace

hostent* gethostbyname(const char* name) {
  if (!enter("gethostbyname")) return nullptr;
  if (!name) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  HostInfo info;
  // A literal address is answered without the name service, and its text becomes the host name.
  if (*name && isDotted(name) && inet_addr(name) != INADDR_NONE) {
    info.name = name;
    info.addrs.push_back(inet_addr(name));
    return fillHost(info);
  }
  if (!*name) {
    // The local host: its name, or the loopback address when the host's
    // name is not one the name service knows.
    std::string self;
    if (!hostName(&self) || lookupName(self.c_str(), &info) != 0) {
      // Drops whatever a failed lookup may have left in info, so that the loopback address is the
      // single one returned.
      info = HostInfo();
      info.name = self.empty() ? "localhost" : self;
      info.addrs.push_back(htonl(INADDR_LOOPBACK));
    }
    return fillHost(info);
  }
  int rc = lookupName(name, &info);
  if (rc != 0) {
    WSASetLastError(rc);
    return nullptr;
  }
  return fillHost(info);
}

hostent* gethostbyaddr(const char* addr, int len, int type) {
  if (!enter("gethostbyaddr")) return nullptr;
  if (!addr || len < 4) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  if (type != AF_INET) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return nullptr;
  }
  ULONG a;
  // Copied as bytes because addr may be unaligned; the value stays in network byte order.
  memcpy(&a, addr, 4);
  HostInfo info;
  int rc = lookupAddr(a, &info);
  if (rc != 0) {
    WSASetLastError(rc);
    return nullptr;
  }
  return fillHost(info);
}

int gethostname(char* name, int namelen) {
  if (!enter("gethostname")) return SOCKET_ERROR;
  if (!name || namelen <= 0) return setErr(WSAEFAULT);
  std::string n;
  if (!hostName(&n)) return setErr(WSAENETDOWN);
  // The terminator must fit too: the name "alpha" needs a namelen of 6. A name that is too long is
  // refused, not cut.
  if ((int)n.size() + 1 > namelen) return setErr(WSAEFAULT);
  memcpy(name, n.c_str(), n.size() + 1);
  return 0;
}

// Reads one to four parts, each decimal, octal or hexadecimal, and returns the address in network
// byte order. The last part fills the bytes that the earlier ones leave over.
ULONG inet_addr(const char* cp) {
  if (!cp) return INADDR_NONE;
  uint32_t parts[4];
  int n = 0;
  const char* p = cp;
  for (;;) {
    // Each part must start with a digit, which rejects an empty string, "1..2" and a trailing dot.
    if (*p < '0' || *p > '9') return INADDR_NONE;
    uint64_t v = 0;
    int base = 10;
    if (*p == '0') {
      // A leading 0 means octal and 0x hexadecimal, so "010" is 8 and "0x1F" is 31. A lone "0"
      // also comes this way and ends with the value 0.
      base = 8;
      ++p;
      if (*p == 'x' || *p == 'X') {
        base = 16;
        ++p;
        if (!isxdigit((unsigned char)*p)) return INADDR_NONE;
      }
    }
    for (;; ++p) {
      int d;
      if (*p >= '0' && *p <= '9') d = *p - '0';
      else if (base == 16 && *p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
      else if (base == 16 && *p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
      else break;
      // Refuses 8 and 9 in an octal part, so "08" is not an address.
      if (d >= base) return INADDR_NONE;
      v = v * base + d;
      // Tested after each digit, so the 64-bit value cannot overflow however long the part is.
      if (v > 0xffffffffull) return INADDR_NONE;
    }
    // Stops a fifth part before it would be written past the array.
    if (n == 4) return INADDR_NONE;
    parts[n++] = (uint32_t)v;
    if (*p == '.') {
      ++p;
      continue;
    }
    break;
  }
  while (*p == ' ' || *p == '\t') ++p;
  // Blanks may follow the address; other text after it makes the whole string invalid.
  if (*p) return INADDR_NONE;
  uint32_t host;
  switch (n) {
    case 1: host = parts[0]; break;
    case 2:
      // With two parts the second covers 24 bits: "10.1" is 10.0.0.1.
      if (parts[0] > 255 || parts[1] > 0xffffff) return INADDR_NONE;
      host = parts[0] << 24 | parts[1];
      break;
    case 3:
      if (parts[0] > 255 || parts[1] > 255 || parts[2] > 0xffff) return INADDR_NONE;
      host = parts[0] << 24 | parts[1] << 16 | parts[2];
      break;
    default:
      for (int i = 0; i < 4; ++i)
        if (parts[i] > 255) return INADDR_NONE;
      host = parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
  }
  return htonl(host);
}

// The text lives in the calling thread's buffer and is overwritten by that thread's next call, so
// two results in one printf would show the same address.
char* inet_ntoa(in_addr in) {
  snprintf(tNtoa, sizeof tNtoa, "%u.%u.%u.%u", in.S_un.S_un_b.s_b1, in.S_un.S_un_b.s_b2,
           in.S_un.S_un_b.s_b3, in.S_un.S_un_b.s_b4);
  return tNtoa;
}

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
u_short htons(u_short v) { return v; }
ULONG htonl(ULONG v) { return v; }
#else
// The shift is done in int, and the cast drops the bits above 16: 0x1234 gives 0x123400 | 0x12,
// which is cut to 0x3412.
u_short htons(u_short v) { return (u_short)((v << 8) | (v >> 8)); }
ULONG htonl(ULONG v) { return __builtin_bswap32(v); }
#endif
// Swapping twice restores the value, so the same function serves both directions; htonl does so
// for ntohl.
u_short ntohs(u_short v) { return htons(v); }
ULONG ntohl(ULONG v) { return htonl(v); }
