// Named pipes over Unix domain stream sockets in the host directory.
//
// The server process of a name keeps a listening socket and an acceptor
// thread.  A client connects and sends one request byte: 'C' to take a free
// instance (answered 'M' or 'B' by the pipe's type, an instance being bound
// to the connection, or 'X' when none is free) or 'W' to ask whether one is
// free ('Y' or 'X').  On a connection every message goes as a 4-byte
// little-endian length and its bytes; the length 0xFFFFFFFF tells the
// client that the server disconnected it.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include "fsint.h"
#include "pipesock.h"
#include "orva/host.h"
#include "win/winpipe.h"

namespace orva::k {
namespace {

// readCore compares each length with this value before using it as a size, so the marker is never
// taken for a message.
constexpr uint32_t kDisconnected = 0xFFFFFFFFu;
constexpr int kHandshakeMs = 5000;
constexpr DWORD kDefaultWaitMs = 50;
constexpr size_t kNameMax = 256;

// One connection between a client and an instance.
struct PipeConn {
  int fd;
  std::mutex rm, wm;          // one reader and one writer at a time
  uint32_t remaining = 0;     // bytes of the current message not read yet
  bool disconnected = false;  // the server disconnected (under rm)
  std::atomic<bool> closing{false};
  explicit PipeConn(int f) : fd(f) {}
  ~PipeConn() {
    if (fd >= 0) psock::closeFd(fd);
  }
  // Wakes a reader blocked on the socket without closing the descriptor. The flag is set before
  // the shutdown so that the woken recvAll reports ERROR_OPERATION_ABORTED, not ERROR_BROKEN_PIPE.
  // The descriptor itself stays open until the last shared_ptr goes, so its number cannot be
  // reused under a thread still reading.
  void shut() {
    closing = true;
    psock::shutdownBoth(fd);
  }
};

struct PipeName;

struct KPipe : KFd {
  // A server instance starts in Listening, so a client may bind to it before ConnectNamedPipe is
  // called. serveOne moves it to Connected and DisconnectNamedPipe to Disconnected, where serveOne
  // passes over it until ConnectNamedPipe sets Listening again. A client handle is set to
  // Connected when opened.
  enum State { Listening, Connected, Disconnected };
  bool server = false;
  bool overlappedIo = false;
  // messageType is how writes are framed and is fixed at creation; messageRead is how reads report
  // a partly read message and can be changed by SetNamedPipeHandleState.
  bool messageType = false;
  bool messageRead = false;
  State st = Listening;
  std::shared_ptr<PipeConn> conn;  // under the name's lock on a server
  std::shared_ptr<PipeName> name;  // server handles
  KPipe() : KFd(-1) {
    pipe = true;
    namedPipe = true;
    // The descriptor belongs to PipeConn, whose destructor closes it; the fd kept in this object
    // is only a copy.
    ownsFd = false;
  }
  ~KPipe() override;
};

// A served name of this process.
struct PipeName {
  std::string key, path;
  int listenFd = -1;
  std::thread acceptor;
  std::atomic<bool> stop{false};
  // Guards the instance list and the st and conn of its server instances, which the acceptor
  // thread and the API calls both change. Where gNamesM is needed too, it is taken first.
  std::mutex m;
  std::condition_variable cv;
  // Not owning: a handle is added by CreateNamedPipeA and takes itself out in its destructor.
  std::vector<KPipe*> instances;
  DWORD maxInstances = 1;
  bool messageType = false;
};

std::mutex gNamesM;
std::map<std::string, std::shared_ptr<PipeName>> gNames;

// The name's key (lower case, after the prefix), or empty when it is not a
// pipe's name.
std::string keyOf(const std::string& name) {
  static const char kPrefix[] = "\\\\.\\pipe\\";
  const size_t n = sizeof kPrefix - 1;
  // The prefix alone names no pipe, so a key has at least one character and an empty result can
  // stand for failure.
  if (name.size() <= n) return {};
  for (size_t i = 0; i < n; ++i)
    if (tolower((unsigned char)name[i]) != tolower((unsigned char)kPrefix[i])) return {};
  std::string k = name.substr(n);
  if (k.size() > kNameMax) return {};
  // Lower case makes names that differ only in case share one map entry and one socket path:
  // \\.\pipe\Foo and \\.\PIPE\FOO both give "foo".
  for (char& c : k) c = (char)tolower((unsigned char)c);
  return k;
}

// Client and server must reach the same path from the key alone. Hashing it to 64 bits gives a
// file name of exactly 16 hex digits, so neither the length of the key nor a slash in it affects
// the path.
std::string pathOf(const std::string& key) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", (unsigned long long)h);
  return hostPath("pipes") + "/" + hex;
}

bool waitFd(int fd, int ms) { return psock::waitReadable(fd, ms); }
bool sendAll(int fd, const void* data, size_t n) { return psock::sendAll(fd, data, n); }

// Connects to the name's socket and sends the request byte; the answer
// byte, or 0 with the error.
char ask(const std::string& key, char request, DWORD* error) {
  const std::string path = pathOf(key);
  if (path.size() > psock::pathMax()) return *error = ERROR_FILENAME_EXCED_RANGE, 0;
  int fd = psock::connectTo(path);
  if (fd < 0) {
    *error = fd == -ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE : ERROR_FILE_NOT_FOUND;
    return 0;
  }
  // Only a server of the host's own user is trusted with the pipe.
  if (!psock::peerIsSameUser(fd)) {
    psock::closeFd(fd);
    *error = ERROR_ACCESS_DENIED;
    return 0;
  }
  char answer = 0;
  // The wait is bounded so that a server which accepts but does not answer cannot hang the caller.
  // Any failure here is reported as if the pipe did not exist.
  if (!sendAll(fd, &request, 1) || !waitFd(fd, kHandshakeMs) || psock::recvSome(fd, &answer, 1) != 1) {
    psock::closeFd(fd);
    *error = ERROR_FILE_NOT_FOUND;
    return 0;
  }
  // For a granted 'C' the error slot carries the open descriptor, and the caller takes over
  // closing it. In every other case the socket is closed here.
  if (request == 'C' && (answer == 'M' || answer == 'B')) {
    *error = (DWORD)fd;  // the connection itself
    return answer;
  }
  psock::closeFd(fd);
  *error = 0;
  return answer;
}

void serveOne(PipeName* pn, int fd) {
  char request = 0;
  // The acceptor thread serves one connection at a time, so a client that sends nothing may hold
  // up the others for a second at most here.
  if (!waitFd(fd, 1000) || psock::recvSome(fd, &request, 1) != 1) {
    psock::closeFd(fd);
    return;
  }
  // Held from the search to the binding, so the instance found cannot be disconnected or destroyed
  // in between.
  std::lock_guard<std::mutex> g(pn->m);
  KPipe* free = nullptr;
  for (KPipe* p : pn->instances)
    if (p->st == KPipe::Listening && !p->conn) {
      free = p;
      break;
    }
  if (request == 'C' && free) {
    char answer = pn->messageType ? 'M' : 'B';
    // The answer is sent before the instance is bound. If sending fails the instance simply stays
    // free, and no message can get ahead of the answer byte because connOf needs this lock to see
    // the connection.
    if (!sendAll(fd, &answer, 1)) {
      psock::closeFd(fd);
      return;
    }
    free->conn = std::make_shared<PipeConn>(fd);
    free->fd = fd;
    free->st = KPipe::Connected;
    // Wakes ConnectNamedPipe. The condition variable is shared by all instances of the name, so
    // each waiter checks its own state again.
    pn->cv.notify_all();
    return;
  }
  // 'W' reserves nothing: after a 'Y' another client may take the instance first, and a later 'C'
  // can still get 'X'. A 'C' without a free instance and any unknown request byte also end here
  // with 'X'.
  char answer = request == 'W' && free ? 'Y' : 'X';
  sendAll(fd, &answer, 1);
  psock::closeFd(fd);
}

// The short wait lets an idle loop see stop within about 100 ms. The raw pointer stays valid
// because the last instance's destructor joins this thread before letting go of the name.
void acceptLoop(PipeName* pn) {
  while (!pn->stop.load()) {
    if (!waitFd(pn->listenFd, 100)) continue;
    int fd = psock::acceptFrom(pn->listenFd);
    if (fd >= 0) serveOne(pn, fd);
  }
}

// Receives exactly n bytes: 0, ERROR_BROKEN_PIPE at the other end's close,
// ERROR_OPERATION_ABORTED when this end is being closed.
DWORD recvAll(PipeConn& c, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    waitReadable(c.fd);
    long r = psock::recvSome(c.fd, p, n);
    // recvSome gives errors as negative errno values. These two only mean try again; 0 is the
    // other end's close.
    if (r == -EINTR || r == -EAGAIN) continue;
    if (r <= 0) return c.closing.load() ? ERROR_OPERATION_ABORTED : ERROR_BROKEN_PIPE;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

// Reads from one message at most, even in byte mode, and keeps the unread rest in c.remaining.
// With a 10-byte message and n = 4 in message mode, the calls return 4 bytes with ERROR_MORE_DATA,
// 4 with ERROR_MORE_DATA, then 2 with success. In byte mode the same calls all return success.
DWORD readCore(PipeConn& c, bool messageRead, char* buf, DWORD n, DWORD* got) {
  std::lock_guard<std::mutex> g(c.rm);
  *got = 0;
  if (c.disconnected) return ERROR_PIPE_NOT_CONNECTED;
  // A new header is read only once the previous message is used up; otherwise message bytes would
  // be taken for a length.
  if (c.remaining == 0) {
    unsigned char h[4];
    if (DWORD e = recvAll(c, h, 4)) return e;
    uint32_t len = (uint32_t)h[0] | (uint32_t)h[1] << 8 | (uint32_t)h[2] << 16 | (uint32_t)h[3] << 24;
    if (len == kDisconnected) {
      // Remembered so that later reads fail at once instead of waiting on the socket.
      c.disconnected = true;
      return ERROR_PIPE_NOT_CONNECTED;
    }
    c.remaining = len;
    if (len == 0) return 0;  // an empty message
  }
  DWORD k = std::min<DWORD>(n, c.remaining);
  if (k > 0)
    if (DWORD e = recvAll(c, buf, k)) return e;
  c.remaining -= k;
  *got = k;
  return messageRead && c.remaining > 0 ? ERROR_MORE_DATA : 0;
}

DWORD writeCore(PipeConn& c, bool messageType, const void* buf, DWORD n) {
  // On a byte pipe an empty write sends nothing, since a zero length would make the other end's
  // read return with no bytes. On a message pipe it is a real, empty message.
  if (n == 0 && !messageType) return 0;
  // Keeps a header and its bytes together when several threads write. The length goes low byte
  // first: 300 is sent as 2c 01 00 00.
  std::lock_guard<std::mutex> g(c.wm);
  unsigned char h[4] = {(unsigned char)n, (unsigned char)(n >> 8), (unsigned char)(n >> 16), (unsigned char)(n >> 24)};
  if (!sendAll(c.fd, h, 4) || !sendAll(c.fd, buf, n)) return ERROR_NO_DATA;
  return 0;
}

// The object's type and the namedPipe flag are checked before the casts, so another kind of handle
// gives null.
KPipe* pipeOf(HANDLE h) {
  KObject* o = fromHandle(h);
  if (!o || o->type != KType::File || !static_cast<KFd*>(o)->namedPipe) return nullptr;
  return static_cast<KPipe*>(o);
}

// The connection of a handle, or null with the error of a server handle
// that has none.
std::shared_ptr<PipeConn> connOf(KPipe* p, DWORD* error) {
  *error = 0;
  // A client's connection is set once when it is opened and never replaced, so it needs no lock. A
  // server's can be bound or dropped by other threads. The returned shared_ptr keeps it alive for
  // the caller after the lock is released.
  if (!p->server) return p->conn;
  std::lock_guard<std::mutex> g(p->name->m);
  if (!p->conn) *error = p->st == KPipe::Listening ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
  return p->conn;
}

// The order matters: the count is written before the status, whose release store pairs with the
// acquire load in GetOverlappedResult, and the event is set last. Whoever sees a final status or
// wakes on the event therefore finds the count in place.
void complete(OVERLAPPED* ov, DWORD error, DWORD moved) {
  ov->InternalHigh = moved;
  __atomic_store_n(&ov->Internal, (ULONG_PTR)error, __ATOMIC_RELEASE);
  if (ov->hEvent) SetEvent(ov->hEvent);
}

BOOL result(DWORD error) {
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  SetLastError(0);
  return TRUE;
}

}  // namespace

KPipe::~KPipe() {
  if (!server) {
    if (conn) conn->shut();
    return;
  }
  // Held to the end, so CreateNamedPipeA cannot start serving the same name while its old socket
  // is still being taken down; the unlink below would otherwise remove the new socket.
  std::lock_guard<std::mutex> names(gNamesM);
  bool last;
  {
    std::lock_guard<std::mutex> g(name->m);
    name->instances.erase(std::remove(name->instances.begin(), name->instances.end(), this), name->instances.end());
    if (conn) conn->shut();
    conn.reset();
    last = name->instances.empty();
  }
  // The name's own lock is already released here. serveOne takes that lock, so joining the
  // acceptor while holding it could wait forever.
  if (!last) return;
  auto it = gNames.find(name->key);
  if (it != gNames.end() && it->second == name) gNames.erase(it);
  name->stop = true;
  if (name->acceptor.joinable()) name->acceptor.join();
  psock::closeFd(name->listenFd);
  ::unlink(name->path.c_str());
}

bool isPipeName(const std::string& name) {
  static const char kPrefix[] = "\\\\.\\pipe\\";
  const size_t n = sizeof kPrefix - 1;
  if (name.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower((unsigned char)name[i]) != tolower((unsigned char)kPrefix[i])) return false;
  return true;
}

HANDLE namedPipeOpen(const std::string& name, DWORD flags) {
  std::string key = keyOf(name);
  if (key.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  DWORD e = 0;
  char answer = ask(key, 'C', &e);
  if (answer != 'M' && answer != 'B') {
    // 'X' means the server is there but has no free instance; otherwise e holds the error from
    // ask.
    SetLastError(answer == 'X' ? ERROR_PIPE_BUSY : e);
    return INVALID_HANDLE_VALUE;
  }
  auto* p = new KPipe();
  // After a granted 'C', e is the descriptor and not an error code.
  p->conn = std::make_shared<PipeConn>((int)e);
  p->fd = (int)e;
  p->st = KPipe::Connected;
  // The type comes from the server's answer. messageRead stays false, so a client reads in byte
  // mode until it calls SetNamedPipeHandleState.
  p->messageType = answer == 'M';
  p->overlappedIo = (flags & FILE_FLAG_OVERLAPPED) != 0;
  SetLastError(0);
  return p;
}

BOOL namedPipeRead(KFd* f, LPVOID buf, DWORD n, LPDWORD got, LPVOID ovp) {
  auto* p = static_cast<KPipe*>(f);
  if (got) *got = 0;
  DWORD e = 0;
  std::shared_ptr<PipeConn> c = connOf(p, &e);
  if (!c) return result(e);
  auto* ov = static_cast<OVERLAPPED*>(ovp);
  const bool message = p->messageRead;
  // Without an OVERLAPPED, or on a handle not opened for overlapped use, the read blocks and the
  // structure is left untouched.
  if (!ov || !p->overlappedIo) {
    DWORD k = 0;
    e = readCore(*c, message, static_cast<char*>(buf), n, &k);
    if (got) *got = k;
    return result(e);
  }
  bool ready;
  {
    std::lock_guard<std::mutex> g(c->rm);
    ready = c->remaining > 0 || c->disconnected || waitFd(c->fd, 0);
  }
  if (ready) {
    DWORD k = 0;
    e = readCore(*c, message, static_cast<char*>(buf), n, &k);
    if (got) *got = k;
    // The structure is filled in even when the read finishes at once, so GetOverlappedResult works
    // the same either way. With ERROR_MORE_DATA the call returns FALSE although k bytes were
    // delivered.
    complete(ov, e, k);
    return result(e);
  }
  ov->InternalHigh = 0;
  // Pending status and event reset must come before the thread starts, or they could overwrite a
  // result it has already stored.
  __atomic_store_n(&ov->Internal, (ULONG_PTR)STATUS_PENDING, __ATOMIC_RELEASE);
  if (ov->hEvent) ResetEvent(ov->hEvent);
  KObject* ev = fromHandle(ov->hEvent);
  // The extra reference keeps the event alive until the thread has set it, even if the caller
  // closes its handle first.
  if (ev) ev->addRef();
  // The thread owns a share of the connection, so closing the pipe handle does not free it; the
  // shutdown ends the read with ERROR_OPERATION_ABORTED instead. The buffer and the OVERLAPPED are
  // the caller's and must stay valid until the status is no longer pending. The read mode is the
  // one in force when the read began.
  std::thread([c, buf, n, ov, ev, message] {
    DWORD k = 0;
    DWORD err = readCore(*c, message, static_cast<char*>(buf), n, &k);
    ov->InternalHigh = k;
    __atomic_store_n(&ov->Internal, (ULONG_PTR)err, __ATOMIC_RELEASE);
    if (ev) {
      SetEvent(ev);
      ev->release();
    }
  }).detach();
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL namedPipeWrite(KFd* f, LPCVOID buf, DWORD n, LPDWORD put, LPVOID ovp) {
  auto* p = static_cast<KPipe*>(f);
  if (put) *put = 0;
  DWORD e = 0;
  std::shared_ptr<PipeConn> c = connOf(p, &e);
  // A write differs from a read here: with no connection, any state other than Listening gives
  // ERROR_NO_DATA.
  if (!c) return result(e == ERROR_PIPE_LISTENING ? ERROR_PIPE_LISTENING : ERROR_NO_DATA);
  e = writeCore(*c, p->messageType, buf, n);
  if (put && !e) *put = n;
  // Writes are done before returning even on an overlapped handle, so ERROR_IO_PENDING is never
  // reported for them.
  if (auto* ov = static_cast<OVERLAPPED*>(ovp); ov && p->overlappedIo) complete(ov, e, e ? 0 : n);
  return result(e);
}

}  // namespace orva::k

using namespace orva::k;

HANDLE CreateNamedPipeA(LPCSTR nm, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD, DWORD, DWORD,
                        LPSECURITY_ATTRIBUTES sa) {
  auto fail = [](DWORD e) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  };
  if (DWORD e = hostFaultHit("CreateNamedPipe")) return fail(e);
  std::string key = nm ? keyOf(nm) : std::string();
  if (key.empty()) return fail(ERROR_INVALID_NAME);
  if (maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES) return fail(ERROR_INVALID_PARAMETER);
  const bool message = (pipeMode & PIPE_TYPE_MESSAGE) != 0;
  // Message read mode needs message boundaries, which a byte-type pipe does not promise.
  if (!message && (pipeMode & PIPE_READMODE_MESSAGE)) return fail(ERROR_INVALID_PARAMETER);
  // Held to the end, so creators run one at a time and the last instance's destructor cannot take
  // the name down between the lookup and the push into its list.
  std::lock_guard<std::mutex> names(gNamesM);
  std::shared_ptr<PipeName> pn;
  if (auto it = gNames.find(key); it != gNames.end()) {
    pn = it->second;
    if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) return fail(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> g(pn->m);
    // Every instance must give the same limit as the first one; a different limit is refused with
    // the same error as a full list.
    if (maxInstances != pn->maxInstances || pn->instances.size() >= pn->maxInstances) return fail(ERROR_PIPE_BUSY);
  } else {
    std::string dir = hostPath("pipes");
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoToWin32(errno));
    pn = std::make_shared<PipeName>();
    pn->key = key;
    pn->path = pathOf(key);
    pn->maxInstances = maxInstances;
    pn->messageType = message;
    if (pn->path.size() > orva::psock::pathMax()) return fail(ERROR_FILENAME_EXCED_RANGE);
    DWORD probe = 0;
    // The name is not in gNames, so an answer must come from elsewhere. 'Y' and 'X' both prove a
    // live server; whether it has a free instance does not matter.
    if (ask(key, 'W', &probe) != 0) return fail(ERROR_ACCESS_DENIED);  // served by another process
    ::unlink(pn->path.c_str());  // a socket left by a process that died
    pn->listenFd = orva::psock::listenOn(pn->path);
    if (pn->listenFd < 0) return fail(errnoToWin32(-pn->listenFd));
    PipeName* raw = pn.get();
    pn->acceptor = std::thread([raw] { acceptLoop(raw); });
    // Registered only after listening has succeeded and the thread has started, so the failures
    // above leave no entry behind.
    gNames[key] = pn;
  }
  auto* p = new KPipe();
  p->server = true;
  p->name = pn;
  p->messageType = message;
  p->messageRead = (pipeMode & PIPE_READMODE_MESSAGE) != 0;
  p->overlappedIo = (openMode & FILE_FLAG_OVERLAPPED) != 0;
  p->inheritable = sa && sa->bInheritHandle;
  {
    // Added last, once the fields are filled in, because from here on serveOne may bind a client
    // to the instance.
    std::lock_guard<std::mutex> g(pn->m);
    pn->instances.push_back(p);
  }
  SetLastError(0);
  return p;
}

BOOL ConnectNamedPipe(HANDLE h, LPOVERLAPPED ov) {
  if (DWORD e = hostFaultHit("ConnectNamedPipe")) return result(e);
  KPipe* p = pipeOf(h);
  if (!p || !p->server) return result(ERROR_INVALID_HANDLE);
  std::unique_lock<std::mutex> g(p->name->m);
  // The client came before this call. The pipe is usable, but the call returns FALSE with
  // ERROR_PIPE_CONNECTED, which callers have to treat as connected.
  if (p->st == KPipe::Connected) {
    g.unlock();
    if (ov) complete(ov, ERROR_PIPE_CONNECTED, 0);
    return result(ERROR_PIPE_CONNECTED);
  }
  // Makes an instance that was disconnected available to serveOne again. The wait below releases
  // the lock, which lets the acceptor bind a client.
  p->st = KPipe::Listening;
  while (p->st != KPipe::Connected) p->name->cv.wait_for(g, std::chrono::milliseconds(100));
  g.unlock();
  if (ov) complete(ov, 0, 0);
  return result(0);
}

BOOL DisconnectNamedPipe(HANDLE h) {
  if (DWORD e = hostFaultHit("DisconnectNamedPipe")) return result(e);
  KPipe* p = pipeOf(h);
  if (!p || !p->server) return result(ERROR_INVALID_HANDLE);
  std::shared_ptr<PipeConn> c;
  {
    std::lock_guard<std::mutex> g(p->name->m);
    // Taken out under the lock but used after it, so sending to the client does not hold up the
    // acceptor or the other instances. A read in progress keeps its own share.
    c = std::move(p->conn);
    p->fd = -1;
    p->st = KPipe::Disconnected;
  }
  if (c) {
    unsigned char h4[4] = {0xff, 0xff, 0xff, 0xff};
    {
      // The writer's lock keeps the marker from landing inside a message. It must go out before
      // shut(), after which nothing more can be sent.
      std::lock_guard<std::mutex> w(c->wm);
      sendAll(c->fd, h4, 4);
    }
    c->shut();
  }
  return result(0);
}

BOOL WaitNamedPipeA(LPCSTR nm, DWORD timeoutMs) {
  if (DWORD e = hostFaultHit("WaitNamedPipe")) return result(e);
  std::string key = nm ? keyOf(nm) : std::string();
  if (key.empty()) return result(ERROR_FILE_NOT_FOUND);
  // The default is a special value, not a duration, so it is replaced before the end time is
  // worked out. With a tick of 1000 and 50 ms, end is 1050 and the timeout is reported from tick
  // 1051 on.
  if (timeoutMs == NMPWAIT_USE_DEFAULT_WAIT) timeoutMs = kDefaultWaitMs;
  // Millisecond ticks: waiting until the tick passes the end makes the
  // wait at least the whole timeout.
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  for (;;) {
    DWORD e = 0;
    char answer = ask(key, 'W', &e);
    if (answer == 'Y') return result(0);
    // Only 'X', a server with no free instance, is worth waiting for. A name nobody serves fails
    // at once, whatever the timeout.
    if (answer != 'X') return result(e ? e : ERROR_FILE_NOT_FOUND);
    if (timeoutMs != NMPWAIT_WAIT_FOREVER && GetTickCount64() > end) return result(ERROR_SEM_TIMEOUT);
    Sleep(10);
  }
}

BOOL SetNamedPipeHandleState(HANDLE h, LPDWORD mode, LPDWORD maxCollection, LPDWORD collectTimeout) {
  if (DWORD e = hostFaultHit("SetNamedPipeHandleState")) return result(e);
  KPipe* p = pipeOf(h);
  if (!p) return result(ERROR_INVALID_HANDLE);
  // Refused before the mode is looked at, so a failed call changes nothing.
  if (maxCollection || collectTimeout) return result(ERROR_INVALID_PARAMETER);
  if (mode) {
    bool message = (*mode & PIPE_READMODE_MESSAGE) != 0;
    if (message && !p->messageType) return result(ERROR_INVALID_PARAMETER);
    p->messageRead = message;
  }
  return result(0);
}

BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  if (DWORD e = hostFaultHit("GetOverlappedResult")) return result(e);
  if (!ov || !fromHandle(h)) return result(ov ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
  // The status decides, not the event: the event wait is cut at 50 ms and the status read again,
  // so the loop ends even if the event was reset or used up by another waiter.
  while (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING) {
    if (!wait) return result(ERROR_IO_INCOMPLETE);
    if (ov->hEvent)
      WaitForSingleObject(ov->hEvent, 50);
    else
      Sleep(1);
  }
  // Read only after the acquire load has seen a final status. The count is also given on failure,
  // as with ERROR_MORE_DATA, where it tells how many bytes arrived.
  if (transferred) *transferred = (DWORD)ov->InternalHigh;
  return result((DWORD)__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE));
}
