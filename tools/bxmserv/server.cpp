// The TCP side of the test server.
#include "server.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include "config.h"
#include "prompter.h"
#include "session.h"
#include "srvlog.h"
#include "store.h"

namespace bxms {

namespace {

// Session threads need little stack; a small one keeps idle sessions cheap.
constexpr size_t kSessionStack = 1024 * 1024;

// Deadlines use the steady clock, so a change of the system's date neither cuts a wait short nor
// stretches it.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Milliseconds left to a deadline, for poll (0 when it passed).
int msLeft(int64_t deadline) {
  int64_t left = deadline - nowMs();
  // The cap keeps the cast to int from overflowing when the deadline is very far off.
  return left <= 0 ? 0 : (int)std::min<int64_t>(left, 1 << 30);
}

// Invariant: the unread bytes are in_[inPos_, inEnd_), and peek, consume and readExact share them,
// so a caller may mix the three. Receives and sends do not block; the waiting is done in poll,
// against a deadline fixed when the call starts.
class SocketTransport : public Transport {
 public:
  SocketTransport(Server::Conn& conn, Server& server, int sendTimeoutMs)
      : fd_(conn.fd), conn_(conn), server_(server), sendTimeoutMs_(sendTimeoutMs) {}
  ~SocketTransport() override { wipeIn(); }  // it held the sign-on verbs too
  // The writes go through a volatile pointer because the compiler could otherwise drop them as
  // dead stores just before the memory is freed.
  void wipeIn() {
    volatile unsigned char* v = in_.data();
    for (size_t i = 0; i < in_.size(); ++i) v[i] = 0;
  }
  // The verbs of a burst are taken from one receive, in place.
  int peek(size_t n, const unsigned char** p, size_t* have, int timeoutMs) override {
    if (inEnd_ - inPos_ < n) {
      // The move, and the resize below, can change where the bytes lie, so a pointer from an
      // earlier peek does not outlast the next one.
      if (inPos_ > 0) {  // the unread bytes move to the front
        std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
        inEnd_ -= inPos_;
        inPos_ = 0;
      }
      // Data verbs come in streams: a larger buffer takes more of one per
      // receive.
      const size_t room = std::max(n, n >= kDirectFrom ? kStreamBuf : kInBuf);
      // The buffer is grown to at least n, or the loop below could not finish: n = 20000 asks for
      // 256 KB, n = 300000 for exactly 300000 bytes.
      if (in_.size() < room) in_.resize(room);
      const int64_t deadline = nowMs() + timeoutMs;
      // Here inEnd_ < n <= in_.size(), so recv is never asked for zero bytes and a result of 0
      // means that the client closed.
      while (inEnd_ < n) {
        ssize_t got = ::recv(fd_, in_.data() + inEnd_, in_.size() - inEnd_, MSG_DONTWAIT);
        // Shrinking needs an empty buffer, or received bytes would be lost, and an n that still
        // fits into kInBuf.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && inEnd_ == 0 && in_.size() > kInBuf &&
            n <= kInBuf) {
          // A stream that pauses gives the larger buffer back.
          struct pollfd pfd = {fd_, POLLIN, 0};
          // After the shrink the size no longer exceeds kInBuf, so the next empty receive goes to
          // waitIn, which waits out what is left of the same deadline.
          if (poll(&pfd, 1, std::min(kKeepStreamMs, msLeft(deadline))) == 0) {
            wipeIn();
            in_.assign(kInBuf, 0);
            in_.shrink_to_fit();
          }
          continue;
        }
        // waitIn reads the errno that recv left, so no other call may come between them.
        int rc = got > 0 ? TR_OK : waitIn(got, deadline);
        if (rc == kAgain) continue;
        if (rc != TR_OK) {
          *have = inEnd_;
          // On failure *have tells how much of the verb had come, and *p is left unset. The
          // partial bytes stay buffered.
          return rc;
        }
        if (int end = ended()) return *have = inEnd_, end;
        inEnd_ += (size_t)got;
      }
    }
    *p = in_.data() + inPos_;
    *have = inEnd_ - inPos_;
    return TR_OK;
  }
  // Only the position moves. The bytes stay where they are, so a pointer from peek can still be
  // read until the next peek or readExact.
  void consume(size_t n) override { inPos_ += std::min(n, inEnd_ - inPos_); }
  // Reads go through a small buffer, so that the short verbs a client
  // sends back to back cost one receive between them; a long read goes
  // straight into the caller's buffer.
  int readExact(void* buf, size_t n, int timeoutMs) override {
    unsigned char* p = (unsigned char*)buf;
    // Buffered bytes go first to keep the stream in order. If n is still above zero afterwards,
    // the buffer is empty and the loop may overwrite it.
    const size_t have = std::min(n, inEnd_ - inPos_);
    if (have) {
      std::memcpy(p, in_.data() + inPos_, have);
      inPos_ += have;
      p += have;
      n -= have;
    }
    const int64_t deadline = nowMs() + timeoutMs;
    while (n > 0) {
      // Chosen anew on each turn from what is still missing: of 20000 bytes with 5000 received,
      // the remaining 15000 are below 16384 and go through the buffer.
      const bool direct = n >= kDirectFrom;
      // A buffer that is not empty already has at least kInBuf bytes, since peek never makes it
      // smaller; the receive below relies on that.
      if (!direct && in_.empty()) in_.resize(kInBuf);
      ssize_t got = direct ? ::recv(fd_, p, n, MSG_DONTWAIT) : ::recv(fd_, in_.data(), kInBuf, MSG_DONTWAIT);
      if (got <= 0) {
        int rc = waitIn(got, deadline);
        if (rc == kAgain) continue;
        return rc;
      }
      if (int end = ended()) return end;
      if (direct) {
        p += got;
        n -= (size_t)got;
        continue;
      }
      // What the receive brought beyond this read stays between inPos_ and inEnd_ for the next
      // call.
      inPos_ = 0;
      inEnd_ = (size_t)got;
      const size_t take = std::min(n, inEnd_);
      std::memcpy(p, in_.data(), take);
      inPos_ = take;
      p += take;
      n -= take;
    }
    return TR_OK;
  }
  // A client that takes nothing has the send time-out, not forever.
  int writeAll(const void* buf, size_t n) override {
    const unsigned char* p = (const unsigned char*)buf;
    // One deadline covers the whole buffer; partial progress does not renew it.
    const int64_t deadline = nowMs() + sendTimeoutMs_;
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the whole process.
      ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put < 0) {
        if (errno == EINTR) continue;
        // A stop or a displacement shuts the socket down, which fails the send too, so ended() is
        // asked first for the real reason.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ended() ? ended() : TR_ERROR;
        struct pollfd pfd = {fd_, POLLOUT, 0};
        int pr = poll(&pfd, 1, msLeft(deadline));
        if (int end = ended()) return end;
        if (pr == 0) return TR_TIMEOUT;
        if (pr < 0 && errno != EINTR) return TR_ERROR;
        continue;
      }
      p += put;
      n -= (size_t)put;
    }
    return TR_OK;
  }
  bool pause(int ms) override { return server_.pauseFor(ms); }

  // An internal result that must differ from the TR_ codes waitIn can return, as its callers
  // compare against it.
  static constexpr int kAgain = 1;
  // After a receive that gave nothing: kAgain once more may come, else why not.
  int waitIn(ssize_t got, int64_t deadline) {
    // shutdown() from another thread also reads as end of stream; the flags tell it apart from a
    // client that closed.
    if (got == 0) return ended() ? ended() : TR_CLOSED;
    if (errno == EINTR) return kAgain;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (int end = ended()) return end;
      return errno == ECONNRESET ? TR_CLOSED : TR_ERROR;
    }
    // All that came is taken: acknowledge it now, not after the delay
    // the kernel would wait for an answer to carry it.  A client that
    // holds back a short segment until its data is acknowledged
    // would otherwise wait out that delay at each pause.
    int one = 1;
    // Quick acknowledgement is not a lasting setting on Linux, so it is asked for again before
    // each wait.
    setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    struct pollfd pfd = {fd_, POLLIN, 0};
    int pr = poll(&pfd, 1, msLeft(deadline));
    if (int end = ended()) return end;
    if (pr == 0) return TR_TIMEOUT;
    if (pr < 0 && errno != EINTR) return TR_ERROR;
    return kAgain;
  }
  // From here on makeRoom no longer picks this connection to be ended.
  void signedOn() override { conn_.signedOn.store(true); }

 private:
  // Returns 0 when the session may go on. Whoever ends a session sets its flag before shutting the
  // socket down, so a thread woken by the shutdown finds the reason here.
  int ended() const {
    if (server_.stopping()) return TR_STOPPING;
    if (conn_.displaced.load()) return TR_DISPLACED;
    return 0;
  }
  // A receive takes many of the short verbs a burst brings (a backup's
  // small objects come many to a megabyte); a long read skips the copy, and
  // the buffer stays small enough that a large verb's bytes copied through
  // it are few.
  static constexpr size_t kInBuf = 64 * 1024;
  static constexpr size_t kDirectFrom = 16 * 1024;
  static constexpr size_t kStreamBuf = 256 * 1024;
  static constexpr int kKeepStreamMs = 200;
  std::vector<unsigned char> in_;
  size_t inPos_ = 0, inEnd_ = 0;
  int fd_;
  Server::Conn& conn_;
  Server& server_;
  int sendTimeoutMs_;
};

// pthread_create passes a single pointer, so both values travel in this. sessionMain deletes it,
// or run() when no thread could be started.
struct Start {
  Server* server;
  Server::Conn* conn;
};

// A session over another method's connection.
class SideTransport : public Transport {
 public:
  SideTransport(SideConn& conn, Server& server) : conn_(conn), server_(server) {}
  int readExact(void* buf, size_t n, int timeoutMs) override {
    unsigned char* p = (unsigned char*)buf;
    const int64_t deadline = nowMs() + timeoutMs;
    size_t got = 0;
    while (got < n) {
      if (server_.stopping()) return TR_STOPPING;
      const int64_t left = deadline - nowMs();
      if (left <= 0) return TR_TIMEOUT;
      // Each read waits 500 ms at most, so a stop is noticed well before a long time-out ends. A
      // result of -2 counts as nothing yet, and the loop tries again.
      long k = conn_.read(p + got, n - got, (int)std::min<int64_t>(left, 500));
      if (k > 0) got += (size_t)k;
      else if (k == 0) return TR_CLOSED;
      else if (k != -2) return TR_ERROR;
    }
    return TR_OK;
  }
  int writeAll(const void* buf, size_t n) override {
    if (server_.stopping()) return TR_STOPPING;
    return conn_.write(buf, n) == 0 ? TR_OK : TR_ERROR;
  }
  bool pause(int ms) override { return server_.pauseFor(ms); }

 private:
  SideConn& conn_;
  Server& server_;
};

std::string peerText(const struct sockaddr_storage& ss, std::string* address) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = (const struct sockaddr_in*)&ss;
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = (const struct sockaddr_in6*)&ss;
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  *address = host;
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

Server::Server(Store& store, SrvLog& log) : store_(store), log_(log) {}

Server::~Server() {
  if (listenFd_ >= 0) close(listenFd_);
  for (int fd : wakeFds_)
    if (fd >= 0) close(fd);
}

// Returns 0, or 1 with *error set. The resolved addresses are tried in order, and the first that
// can be bound and listened on is used.
int Server::listen(const std::string& address, int port, std::string* error) {
  if (port < 0 || port > 65535) {
    *error = "bad port " + std::to_string(port);
    return 1;
  }
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  struct addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  int gai = getaddrinfo(address.c_str(), portText.c_str(), &hints, &res);
  if (gai != 0) {
    *error = "cannot resolve address '" + address + "': " + gai_strerror(gai);
    return 1;
  }
  int fd = -1;
  std::string why;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 64) == 0) break;
    // errno is saved before close() can change it.
    why = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    *error = "cannot listen on " + address + " port " + portText + ": " + why;
    return 1;
  }
  struct sockaddr_storage ss;
  socklen_t sl = sizeof ss;
  // With port 0 the kernel picks a free port, so the real number is read back from the socket.
  getsockname(fd, (struct sockaddr*)&ss, &sl);
  port_ = ss.ss_family == AF_INET6 ? ntohs(((struct sockaddr_in6*)&ss)->sin6_port)
                                   : ntohs(((struct sockaddr_in*)&ss)->sin_port);
  // Non-blocking, so that stop() cannot hang on a full pipe.
  if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(fd);
    *error = std::string("cannot make the wake-up pipe: ") + std::strerror(errno);
    return 1;
  }
  listenFd_ = fd;
  return 0;
}

// Takes no lock: it sets the flag and wakes the poll in run(), which does the rest. The byte is
// never read, so the pipe stays readable and a stop that comes before run() polls is not missed.
void Server::stop() {
  stopping_.store(true);
  if (wakeFds_[1] >= 0) {
    char c = 1;
    ssize_t ignored = write(wakeFds_[1], &c, 1);
    (void)ignored;
  }
}

// Returns false when the server is stopping. run() notifies cv_ at the stop, which cuts the sleep
// short; the predicate sends other wake-ups back to waiting.
bool Server::pauseFor(int ms) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
  return !stopping_.load();
}

ServerConfig Server::config() {
  std::lock_guard<std::mutex> g(cfgMu_);
  // The version is read before the load: a change that lands between the two leaves the older
  // number here, and the next call loads again.
  int64_t v = store_.version();
  if (v != cfgVersion_) {
    cfg_ = configLoad(store_);
    cfgVersion_ = v;
  }
  return cfg_;
}

// The caller holds mu_. Connections are appended as they are accepted, so the first one found that
// is not signed on is the oldest. With maxperaddress 3 and three sessions from the address, the
// oldest not signed on is ended; if all three are signed on, the newcomer is refused.
bool Server::makeRoom(const std::string& address, const ServerConfig& cfg, std::string* why) {
  int all = 0, here = 0;
  Conn* oldestAll = nullptr;
  Conn* oldestHere = nullptr;
  for (Conn* c : conns_) {
    // A displaced connection stays listed until its thread ends, but its place is already given
    // away.
    if (c->displaced.load()) continue;
    const bool mine = c->address == address;
    ++all;
    here += mine;
    if (c->signedOn.load()) continue;
    if (!oldestAll) oldestAll = c;
    if (mine && !oldestHere) oldestHere = c;
  }
  Conn* victim = nullptr;
  if (here >= cfg.maxPerAddress) {
    if (!oldestHere) {
      *why = std::to_string(here) + " sessions from that address, all signed on";
      return false;
    }
    victim = oldestHere;
  } else if (all >= cfg.maxSessions) {
    if (!oldestAll) {
      *why = std::to_string(all) + " sessions in progress, all signed on";
      return false;
    }
    victim = oldestAll;
  }
  if (victim) {
    log_.line("connection from %s ended to make room: %s", victim->peer.c_str(),
              here >= cfg.maxPerAddress ? "its address is at maxperaddress" : "the server is at maxsessions");
    // The flag goes before the shutdown, so the woken thread sees why. The descriptor is not
    // closed here; its session thread does that.
    victim->displaced.store(true);
    shutdown(victim->fd, SHUT_RDWR);
  }
  return true;
}

int Server::activeSessions() {
  std::lock_guard<std::mutex> g(mu_);
  return active_;
}

// Every second: the windows that opened since are prompted for.
void Server::promptLoop() {
  std::unique_lock<std::mutex> g(promptMu_);
  while (!stopping_.load()) {
    // Prompting connects to clients and can take long, and run() needs promptMu_ to begin the
    // stop.
    g.unlock();
    const ServerConfig cfg = config();
    promptOpenWindows(store_, cfg, schedClock(cfg, (int64_t)time(nullptr)), &log_);
    g.lock();
    promptCv_.wait_for(g, std::chrono::seconds(1), [this] { return stopping_.load(); });
  }
}

// To be called before run(), which walks sides_ without a lock.
void Server::addSide(std::unique_ptr<SideListener> listener) { sides_.push_back(std::move(listener)); }

void Server::sideLoop(SideListener* l) {
  while (!stopping_.load()) {
    // The short wait lets the loop look at the stop flag again; a null result just means another
    // turn.
    std::unique_ptr<SideConn> c = l->accept(200);
    if (!c) continue;
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_.load()) break;
    SideConn* raw = c.release();
    sideConns_.push_back(raw);
    ++active_;
    sideSessions_.emplace_back([this, raw] { serveSide(raw); });
  }
}

void Server::serveSide(SideConn* conn) {
  ServerConfig cfg = config();
  const std::string peer = conn->peer();
  int64_t id = store_.sessionBegin((int64_t)getpid(), peer, (int64_t)time(nullptr));
  log_.line("session %lld: connection from %s", (long long)id, peer.c_str());
  {
    SideTransport io(*conn, *this);
    Session s(store_, cfg, io, &log_, id, peer);
    s.run();
  }
  store_.sessionEnd(id);
  // Deleting under mu_ keeps run() from calling shut() on a connection that is already gone.
  std::lock_guard<std::mutex> g(mu_);
  sideConns_.remove(conn);
  delete conn;
  --active_;
  cv_.notify_all();
}

// Needs a successful listen() first. Blocks until a stop or a poll failure, then ends the sessions
// and waits up to 30 seconds for them.
void Server::run() {
  prompter_ = std::thread([this] { promptLoop(); });
  for (auto& l : sides_) {
    SideListener* raw = l.get();
    log_.line("listening on %s", raw->name().c_str());
    sideThreads_.emplace_back([this, raw] { sideLoop(raw); });
  }
  while (!stopping_.load()) {
    struct pollfd pfd[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int pr = poll(pfd, 2, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      log_.line("poll on the listening socket failed: %s", std::strerror(errno));
      break;
    }
    if (pfd[1].revents) break;
    if (!(pfd[0].revents & POLLIN)) continue;
    struct sockaddr_storage ss;
    socklen_t sl = sizeof ss;
    int fd = accept4(listenFd_, (struct sockaddr*)&ss, &sl, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
        log_.line("accept failed: %s", std::strerror(errno));
      continue;
    }
    // Done at each new connection, so that ended threads do not pile up while the server runs.
    reap();
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    conn->peer = peerText(ss, &conn->address);
    const ServerConfig cfg = config();
    {
      // The check and the insertion share one lock, so the counts makeRoom saw still hold when the
      // connection is added.
      std::lock_guard<std::mutex> g(mu_);
      std::string why;
      if (!makeRoom(conn->address, cfg, &why)) {
        log_.line("connection from %s refused: %s", conn->peer.c_str(), why.c_str());
        close(fd);
        continue;
      }
      conn->seq = ++seq_;
      conns_.push_back(conn.get());
      // Counted before the thread exists, because the session's own decrement may come at once.
      ++active_;
    }
    int one = 1;
    // Short answers go out at once and do not wait for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSessionStack);
    pthread_t th;
    Start* st = new Start{this, conn.get()};
    if (pthread_create(&th, &attr, &Server::sessionMain, st) != 0) {
      log_.line("connection from %s refused: no thread for it", conn->peer.c_str());
      delete st;
      std::lock_guard<std::mutex> g(mu_);
      conns_.remove(conn.get());
      --active_;
      close(fd);
    } else {
      // The session may already have ended and deleted the connection; release() only gives up the
      // pointer and does not touch the object.
      conn.release();  // the session thread owns it now
    }
    pthread_attr_destroy(&attr);
  }
  // Stop: no new sessions, end the running ones, wait for their threads.
  {
    // Setting the flag under promptMu_ means the prompter either sees it before it waits or is
    // already waiting for the notify. This also covers the way here after a poll failure, where
    // stop() was not called.
    std::lock_guard<std::mutex> pg(promptMu_);
    stopping_.store(true);
  }
  promptCv_.notify_all();
  if (prompter_.joinable()) prompter_.join();
  // Joined before sideConns_ is walked, so that no side connection can be added afterwards.
  for (std::thread& t : sideThreads_) t.join();
  sideThreads_.clear();
  close(listenFd_);
  listenFd_ = -1;
  std::unique_lock<std::mutex> g(mu_);
  // shutdown() wakes threads blocked on their sockets; each then closes its own descriptor.
  for (Conn* c : conns_) shutdown(c->fd, SHUT_RDWR);
  for (SideConn* c : sideConns_) c->shut();
  cv_.notify_all();
  // The wait gives mu_ up, which the ending sessions need to count themselves out.
  if (!cv_.wait_for(g, std::chrono::seconds(30), [this] { return active_ == 0; })) {
    log_.line("%d sessions did not end in time", active_);
    // Destroying a std::thread that is still joinable would terminate the process.
    for (std::thread& t : sideSessions_) t.detach();
    sideSessions_.clear();
    return;
  }
  std::vector<std::thread> sessions;
  sessions.swap(sideSessions_);
  // reap() below locks mu_ itself, so it must be free by then.
  g.unlock();
  for (std::thread& t : sessions) t.join();
  sides_.clear();
  reap();
}

// Joins the session threads that ended, so that each one has finished
// entirely (its thread-local state released) before the server goes on.
void Server::reap() {
  std::vector<pthread_t> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Swapping the list out means each thread is joined once, and the joins run without mu_, which
    // other sessions need in order to end.
    done.swap(finished_);
  }
  for (pthread_t t : done) pthread_join(t, nullptr);
}

void* Server::sessionMain(void* arg) {
  Start* st = (Start*)arg;
  // serve() deletes the connection, so st->conn must not be used after it.
  st->server->serve(st->conn);
  delete st;
  return nullptr;
}

void Server::serve(Conn* conn) {
  // The settings are taken once; a later change applies to new sessions only.
  ServerConfig cfg = config();
  int64_t id = store_.sessionBegin((int64_t)getpid(), conn->peer, (int64_t)time(nullptr));
  log_.line("session %lld: connection from %s", (long long)id, conn->peer.c_str());
  {
    SocketTransport io(*conn, *this, cfg.sendTimeout * 1000);
    Session s(store_, cfg, io, &log_, id, conn->peer);
    FILE* cap = nullptr;
    if (!captureDir_.empty()) {
      std::string path = captureDir_ + "/session-" + std::to_string(id) + ".hex";
      // Owner-only: the verbs show node names, file names and data.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      cap = fd < 0 ? nullptr : fdopen(fd, "w");
      // When fdopen fails, the descriptor still belongs to this method.
      if (fd >= 0 && !cap) ::close(fd);
      if (!cap) log_.line("session %lld: cannot write '%s'", (long long)id, path.c_str());
      s.setCapture(cap);
    }
    s.run();
    if (cap) fclose(cap);
  }
  store_.sessionEnd(id);
  std::lock_guard<std::mutex> g(mu_);
  conns_.remove(conn);
  // Closed under mu_ and after leaving conns_, so that makeRoom and run() cannot shut down a
  // descriptor number that was reused.
  close(conn->fd);
  delete conn;
  --active_;
  // Queued under the same lock as the decrement: once run() sees active_ at 0, its last reap()
  // finds all these threads.
  finished_.push_back(pthread_self());
  cv_.notify_all();
}

}  // namespace bxms
