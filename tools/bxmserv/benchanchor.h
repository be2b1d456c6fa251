// The anchor of the server benchmark: plain loopback TCP exchanges of given
// sizes, answered by a peer that does nothing else.  Apart from the bench
// because it speaks sockets, which the codec's headers rename.
#pragma once
#include <cstddef>
#include <thread>
#include <vector>

namespace bench {

// One exchange: bytes sent, bytes received (0: no answer).
struct Exchange {
  size_t sent, received;
};

class AnchorPeer {
 public:
  // Listens on a free loopback port; a few threads accept in turn and
  // answer each exchange of shape with that many bytes.
  explicit AnchorPeer(const std::vector<Exchange>& shape);
  ~AnchorPeer();
  AnchorPeer(const AnchorPeer&) = delete;
  AnchorPeer& operator=(const AnchorPeer&) = delete;
  int port() const { return port_; }  // 0 when it could not listen

 private:
  void serve();
  const std::vector<Exchange>& shape_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

// The exchanges of shape over a fresh connection to port; true when every
// answer came whole.
bool anchorOnce(int port, const std::vector<Exchange>& shape);

}  // namespace bench
