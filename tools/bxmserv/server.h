// The TCP side of the test server: one listening socket, one thread per
// session, a clean stop that ends every session and waits for its thread.
//
// Connections are limited in all and per client address.  At a limit the
// new connection takes the place of the oldest one (in that scope) that has
// not signed on, so idle or slow connections cannot lock a normal client
// out; only when every connection there has signed on is the new one closed.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "config.h"
#include "sidenet.h"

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
  // A listener of another communication method (sidenet.h): its
  // connections are served from run() on, as the TCP ones are, until stop().
  void addSide(std::unique_ptr<SideListener> listener);
  // Each session's verbs, both ways, in hex to DIR/session-<id>.hex.
  void setCapture(const std::string& dir) { captureDir_ = dir; }

  // For the session threads.
  bool stopping() const { return stopping_.load(); }
  bool pauseFor(int ms);

  // One accepted connection.  The accepting thread reads it and the list
  // under mu_; the flags are what the session thread and it tell each other.
  struct Conn {
    int fd = -1;
    std::string address;  // the client's address, without the port
    std::string peer;     // address:port, for the log
    uint64_t seq = 0;     // accept order
    std::atomic<bool> signedOn{false};
    std::atomic<bool> displaced{false};
  };

 private:
  static void* sessionMain(void* arg);
  void reap();
  void serve(Conn* conn);
  // The settings as stored now (read again only when the store changed).
  ServerConfig config();
  // Room for a connection from address: true when there is, after
  // displacing the oldest connection not signed on where a limit is reached.
  bool makeRoom(const std::string& address, const ServerConfig& cfg, std::string* why);
  Store& store_;
  SrvLog& log_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Conn*> conns_;  // accept order; displaced ones stay until their thread ends
  int active_ = 0;          // session threads running
  uint64_t seq_ = 0;
  std::mutex cfgMu_;
  ServerConfig cfg_;
  int64_t cfgVersion_ = -1;
  std::vector<pthread_t> finished_;  // session threads that ended, to be joined
  std::string captureDir_;
  void sideLoop(SideListener* l);
  void serveSide(SideConn* c);
  std::vector<std::unique_ptr<SideListener>> sides_;
  std::vector<std::thread> sideThreads_;    // one per listener
  std::vector<std::thread> sideSessions_;   // one per connection (under mu_)
  std::list<SideConn*> sideConns_;          // under mu_
  // Prompted mode: a thread that prompts nodes as their windows open.
  void promptLoop();
  std::thread prompter_;
  std::mutex promptMu_;
  std::condition_variable promptCv_;
};

}  // namespace bxms
