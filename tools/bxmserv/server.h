// The TCP side of the test server: one listening socket, one thread per
// session, a clean stop that ends every session and waits for its thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <vector>
#include <set>
#include <string>

namespace bxms {

class Store;
class SrvLog;

class Server {
 public:
  Server(Store& store, SrvLog& log);
  ~Server();
  // Binds and listens.  Port 0 takes any free port.  0, or 1 with *error.
  int listen(const std::string& address, int port, std::string* error);
  int port() const { return port_; }
  // Accepts until stop(); then ends every session and returns.
  void run();
  // Safe from a signal handler.
  void stop();
  int activeSessions();

  // For the session threads.
  bool stopping() const { return stopping_.load(); }
  bool pauseFor(int ms);

 private:
  static void* sessionMain(void* arg);
  void reap();
  void serve(int fd, const std::string& peer);
  Store& store_;
  SrvLog& log_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> fds_;
  int active_ = 0;
  std::vector<pthread_t> finished_;  // session threads that ended, to be joined
};

}  // namespace bxms
