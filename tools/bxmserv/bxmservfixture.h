// Test fixture: a bxmserv process on a free loopback port with a fresh
// store of its own, stopped (SIGTERM) and removed at the end.
//
//   class MyTest : public orva::test::BxmServTest {};
//   TEST_F(MyTest, SignsOn) {
//     ASSERT_EQ(0, server_.registerNode("NODE1", "secret"));
//     ... connect to 127.0.0.1:server_.port() ...
//   }
#pragma once
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orva::test {

class BxmServ {
 public:
  BxmServ();   // makes the store directory; the server is not started yet
  ~BxmServ();  // stops the server and removes the directory
  BxmServ(const BxmServ&) = delete;
  BxmServ& operator=(const BxmServ&) = delete;

  // Starts `bxmserv serve` on port 0 and waits for its port.  0, or -1 with
  // *error set.
  int start(std::string* error = nullptr, const std::vector<std::string>& extraArgs = {});
  // SIGKILL and wait: a crash of the server, the store left as it was.
  void kill9();
  // SIGTERM and wait; the exit status (-1 when it was not running or did not
  // exit normally).  A server still running after 20 s is killed and the
  // test fails with a message.
  int stop();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& store() const { return store_; }
  // The server's standard error so far (its log).
  std::string log() const;

  // Runs `bxmserv ARGS --store DIR` with stdinText on standard input; the
  // exit code, standard output and standard error.  A command still running
  // after 30 s is killed: -1, with a message in *err and a test failure.
  int admin(const std::vector<std::string>& args, const std::string& stdinText = "", std::string* out = nullptr,
            std::string* err = nullptr);
  // The same over another store directory (one a test keeps open itself).
  int adminAt(const std::string& storeDir, const std::vector<std::string>& args, const std::string& stdinText = "",
              std::string* out = nullptr, std::string* err = nullptr);
  // Shorthands for the common administration.
  int registerNode(const std::string& node, const std::string& password);
  int set(const std::string& name, const std::string& value);
  // The ids of the standard class and its backup and archive copy groups,
  // from `policy show`: 0, or -1 when the listing lacks the class or the
  // backup group (*acg stays 0 without an archive group).
  int standardPolicyIds(uint32_t* cls, uint32_t* bcg, uint32_t* acg = nullptr);

  // The program the fixture runs (BXMSERV_BIN in the environment overrides).
  static std::string binary();
  // The stored bytes of a data hash in either form (a file, or its data
  // row); empty when there are none.
  std::string storedData(const std::string& hash) const;

 private:
  std::string root_, store_;
  pid_t pid_ = -1;
  int port_ = 0;
  int stdoutFd_ = -1;
};

// A plain loopback connection for tests that speak verbs byte by byte.
// Every wait has a deadline: nothing here blocks a test for good.
class RawConnection {
 public:
  RawConnection() = default;
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // Connects to 127.0.0.1:port within 5 s, from the loopback address `from`
  // (any 127.x.y.z; empty: the system's choice) when given.
  bool connect(int port, const std::string& from = "");
  void close();
  // All of bytes within timeoutMs (a server that reads nothing fills the
  // socket's buffers).
  bool send(const std::vector<unsigned char>& bytes, int timeoutMs = 10000);
  // Exactly n bytes within timeoutMs in all; false on close or time-out,
  // with the reason in error().
  bool readExact(unsigned char* p, size_t n, int timeoutMs = 10000);
  // One verb, header included (4- or 12-byte form); empty when the
  // connection closed or nothing came in time.  Nothing in time also fails
  // the test with a message (an answer lost, or a request never flushed).
  std::vector<unsigned char> recv(int timeoutMs = 10000);
  // True when the peer closed the connection within timeoutMs.
  bool closedByPeer(int timeoutMs = 5000);
  // True when the peer closed within timeoutMs, whatever it sent before
  // (read and dropped).
  bool drainToClose(int timeoutMs = 5000);
  // True when nothing arrives for ms and the connection stays open.
  bool quietFor(int ms);
  // A small receive buffer makes a client that never reads fill up soon.
  void setReceiveBuffer(int bytes);
  bool connected() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool timedOut_ = false;
  std::string error_;
};

// A loopback listener for tests in which the server connects to the
// client (the scheduler's prompt).
class RawListener {
 public:
  RawListener() = default;
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  // Listens on a free loopback port.
  bool listen();
  int port() const { return port_; }
  // Takes one connection within timeoutMs and reads until the peer closes
  // (or timeoutMs passes): the bytes it sent.
  std::vector<unsigned char> acceptAndRead(int timeoutMs = 5000);

 private:
  int fd_ = -1;
  int port_ = 0;
};

class BxmServTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  BxmServ server_;
};

}  // namespace orva::test
