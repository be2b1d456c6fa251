// The anchor of the server benchmark.
#include "benchanchor.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include "bxmservfixture.h"

namespace bench {

// Plays a list of exchange sizes over loopback TCP, with no work on either side beyond moving the
// bytes. The constructor listens on a port chosen by the kernel and starts eight threads that run
// serve; anchorOnce connects there and sends and awaits the same sizes. Both sides must use the
// same shape, since they count bytes and do not look at them. The peer holds only a reference to
// its shape, which must outlive it.
AnchorPeer::AnchorPeer(const std::vector<Exchange>& shape) : shape_(shape) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof a;
  if (fd_ < 0 || bind(fd_, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd_, 64) != 0 ||
      getsockname(fd_, (struct sockaddr*)&a, &sl) != 0)
    return;
  port_ = ntohs(a.sin_port);
  for (int i = 0; i < 8; ++i) threads_.emplace_back([this] { serve(); });
}

AnchorPeer::~AnchorPeer() {
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes the accepting threads
  for (std::thread& t : threads_) t.join();
  if (fd_ >= 0) close(fd_);
}

void AnchorPeer::serve() {
  std::vector<unsigned char> buf(65536);
  for (;;) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = true;
    for (const Exchange& e : shape_) {
      for (size_t got = 0; ok && got < e.sent;) {
        ssize_t n = ::recv(c, buf.data(), std::min(buf.size(), e.sent - got), 0);
        ok = n > 0;
        got += ok ? (size_t)n : 0;
      }
      if (ok && e.received) ok = ::send(c, buf.data(), e.received, MSG_NOSIGNAL) == (ssize_t)e.received;
    }
    // After a whole run, waits for the client to close first, discarding anything more it sends.
    while (ok && ::recv(c, buf.data(), buf.size(), 0) > 0) {
    }
    close(c);
  }
}

bool anchorOnce(int port, const std::vector<Exchange>& shape) {
  orva::test::RawConnection c;
  if (!c.connect(port)) return false;
  std::vector<unsigned char> in(65536);
  for (const Exchange& e : shape) {
    if (!c.send(std::vector<unsigned char>(e.sent, 0xA5))) return false;
    // An answer larger than the 65536-byte buffer counts as a failure and is not read in parts.
    if (e.received && (e.received > in.size() || !c.readExact(in.data(), e.received))) return false;
  }
  return true;
}

}  // namespace bench
