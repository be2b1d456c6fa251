// A few bytes to a TCP listener.
#include "netsend.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace bxms {

// Connects to a numeric IPv4 address on a non-blocking socket, so that poll can bound the connect
// and each wait for send room. Returning 0 means that the kernel took the bytes, not that the
// listener read them.
int netSendOnce(const std::string& address, int port, const unsigned char* bytes, size_t len, std::string* why) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    *why = "bad address '" + address + "'";
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *why = std::string("no socket: ") + std::strerror(errno);
    return -1;
  }
  int rc = connect(fd, (sockaddr*)&a, sizeof a);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int soErr = 0;
    socklen_t l = sizeof soErr;
    // A socket turns writable after a failed connect too, so SO_ERROR decides; when it holds no
    // error, the failure is reported as a timeout.
    if (poll(&p, 1, 5000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &l) == 0 && soErr == 0) rc = 0;
    else errno = soErr ? soErr : ETIMEDOUT;
  }
  if (rc != 0) {
    *why = "cannot reach " + address + " port " + std::to_string(port) + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  size_t sent = 0;
  while (sent < len) {
    pollfd p{fd, POLLOUT, 0};
    // The 5 s bound one wait, so a slow listener can hold the whole call longer.
    if (poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::send(fd, bytes + sent, len - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += (size_t)n;
  }
  close(fd);
  if (sent != len) {
    *why = "the bytes did not go out whole";
    return -1;
  }
  return 0;
}

}  // namespace bxms
