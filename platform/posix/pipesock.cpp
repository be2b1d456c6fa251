// The Unix domain sockets of the named pipes.  No Win32 header is seen
// here.
#include "pipesock.h"
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace orva::psock {
namespace {

// Opens, waits on and moves bytes through Unix domain stream sockets. connectTo and listenOn build
// their address with addressOf and return a close-on-exec descriptor that the caller ends with
// closeFd. Sending blocks until every byte is taken, while receiving and peeking return at once,
// so a reader that wants to block calls waitReadable first.
bool addressOf(const std::string& path, sockaddr_un& a) {
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // An equal size is refused too, because one zero byte must stay behind the path: an array of 108
  // bytes takes a path of 107.
  if (path.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

size_t pathMax() { return sizeof(sockaddr_un{}.sun_path) - 1; }

int connectTo(const std::string& path) {
  sockaddr_un a;
  if (!addressOf(path, a)) return -ENAMETOOLONG;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
    // close can overwrite errno, so the cause is kept first.
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

int listenOn(const std::string& path) {
  sockaddr_un a;
  if (!addressOf(path, a)) return -ENAMETOOLONG;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

int acceptFrom(int listenFd) {
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool waitWritable(int fd, int ms) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool sendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // send may take only a part: of 10 bytes with 4 taken, p moves on by 4 and n falls to 6.
    p += w;
    n -= (size_t)w;
  }
  return true;
}

long recvSome(int fd, void* data, size_t n) {
  // With nothing waiting this gives -EAGAIN, which keeps a quiet peer apart from the 0 of a closed
  // one.
  ssize_t r = ::recv(fd, data, n, MSG_DONTWAIT);
  return r >= 0 ? (long)r : -(long)errno;
}

long peekSome(int fd, void* data, size_t n) {
  ssize_t r = ::recv(fd, data, n, MSG_DONTWAIT | MSG_PEEK);
  return r >= 0 ? (long)r : -(long)errno;
}

bool peerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

void shutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }
void closeFd(int fd) { ::close(fd); }

}  // namespace orva::psock
