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
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include "config.h"
#include "session.h"
#include "srvlog.h"
#include "store.h"

namespace bxms {

namespace {

// Session threads need little stack; a small one keeps idle sessions cheap.
constexpr size_t kSessionStack = 1024 * 1024;

class SocketTransport : public Transport {
 public:
  SocketTransport(int fd, Server& server) : fd_(fd), server_(server) {}
  int readExact(void* buf, size_t n, int timeoutMs) override {
    unsigned char* p = (unsigned char*)buf;
    while (n > 0) {
      struct pollfd pfd = {fd_, POLLIN, 0};
      int pr = poll(&pfd, 1, timeoutMs);
      if (server_.stopping()) return TR_STOPPING;
      if (pr == 0) return TR_TIMEOUT;
      if (pr < 0) {
        if (errno == EINTR) continue;
        return TR_ERROR;
      }
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got == 0) return server_.stopping() ? TR_STOPPING : TR_CLOSED;
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        if (server_.stopping()) return TR_STOPPING;
        return errno == ECONNRESET ? TR_CLOSED : TR_ERROR;
      }
      p += got;
      n -= (size_t)got;
    }
    return TR_OK;
  }
  int writeAll(const void* buf, size_t n) override {
    const unsigned char* p = (const unsigned char*)buf;
    while (n > 0) {
      ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EINTR) continue;
        return TR_ERROR;
      }
      p += put;
      n -= (size_t)put;
    }
    return TR_OK;
  }
  bool pause(int ms) override { return server_.pauseFor(ms); }

 private:
  int fd_;
  Server& server_;
};

struct Start {
  Server* server;
  int fd;
  std::string peer;
};

std::string peerText(const struct sockaddr_storage& ss) {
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
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

Server::Server(Store& store, SrvLog& log) : store_(store), log_(log) {}

Server::~Server() {
  if (listenFd_ >= 0) close(listenFd_);
  for (int fd : wakeFds_)
    if (fd >= 0) close(fd);
}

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
  getsockname(fd, (struct sockaddr*)&ss, &sl);
  port_ = ss.ss_family == AF_INET6 ? ntohs(((struct sockaddr_in6*)&ss)->sin6_port)
                                   : ntohs(((struct sockaddr_in*)&ss)->sin_port);
  if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(fd);
    *error = std::string("cannot make the wake-up pipe: ") + std::strerror(errno);
    return 1;
  }
  listenFd_ = fd;
  return 0;
}

void Server::stop() {
  stopping_.store(true);
  if (wakeFds_[1] >= 0) {
    char c = 1;
    ssize_t ignored = write(wakeFds_[1], &c, 1);
    (void)ignored;
  }
}

bool Server::pauseFor(int ms) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
  return !stopping_.load();
}

int Server::activeSessions() {
  std::lock_guard<std::mutex> g(mu_);
  return active_;
}

void Server::run() {
  ServerConfig limits = configLoad(store_);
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
    reap();
    std::string peer = peerText(ss);
    limits.maxSessions = configLoad(store_).maxSessions;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (active_ >= limits.maxSessions) {
        log_.line("connection from %s refused: %d sessions in progress", peer.c_str(), active_);
        close(fd);
        continue;
      }
      ++active_;
      fds_.insert(fd);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSessionStack);
    pthread_t th;
    Start* st = new Start{this, fd, peer};
    if (pthread_create(&th, &attr, &Server::sessionMain, st) != 0) {
      log_.line("connection from %s refused: no thread for it", peer.c_str());
      delete st;
      std::lock_guard<std::mutex> g(mu_);
      fds_.erase(fd);
      --active_;
      close(fd);
    }
    pthread_attr_destroy(&attr);
  }
  // Stop: no new sessions, end the running ones, wait for their threads.
  stopping_.store(true);
  close(listenFd_);
  listenFd_ = -1;
  std::unique_lock<std::mutex> g(mu_);
  for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
  if (!cv_.wait_for(g, std::chrono::seconds(30), [this] { return active_ == 0; })) {
    log_.line("%d sessions did not end in time", active_);
    return;
  }
  g.unlock();
  reap();
}

// Joins the session threads that ended, so that each one has finished
// entirely (its thread-local state released) before the server goes on.
void Server::reap() {
  std::vector<pthread_t> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    done.swap(finished_);
  }
  for (pthread_t t : done) pthread_join(t, nullptr);
}

void* Server::sessionMain(void* arg) {
  Start* st = (Start*)arg;
  st->server->serve(st->fd, st->peer);
  delete st;
  return nullptr;
}

void Server::serve(int fd, const std::string& peer) {
  ServerConfig cfg = configLoad(store_);
  int64_t id = store_.sessionBegin((int64_t)getpid(), peer, (int64_t)time(nullptr));
  log_.line("session %lld: connection from %s", (long long)id, peer.c_str());
  {
    SocketTransport io(fd, *this);
    Session s(store_, cfg, io, &log_, id, peer);
    s.run();
  }
  store_.sessionEnd(id);
  std::lock_guard<std::mutex> g(mu_);
  fds_.erase(fd);
  close(fd);
  --active_;
  finished_.push_back(pthread_self());
  cv_.notify_all();
}

}  // namespace bxms
