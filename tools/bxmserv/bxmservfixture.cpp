// Test fixture: a bxmserv process with a fresh store.
#include "bxmservfixture.h"
#include <sqlite3.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Runs a bxmserv child process on a store of its own and gives tests plain TCP ends to talk to it.
// BxmServ owns a temporary directory with the store, the server's log and the files that carry a
// command's input and output; start spawns the server and learns its port from its first output
// line, while admin runs a single command on the same store. RawConnection is a client whose sends
// and reads work against a deadline, and RawListener takes in a connection and collects its bytes.
// BxmServTest wraps each test in start and stop, and the destructor stops the server before it
// deletes the directory.
extern char** environ;

namespace orva::test {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The result points into the strings of args, so args must stay alive and unchanged until the
// spawn has returned. The null pointer at the end is how the spawn finds the end of the list.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as a wait without end; a deadline that has
// passed gives 0, a single look.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : (int)left;
}

// The exit code, or -1 (killed, or not a normal exit).  *late is set when
// the process was still running at the deadline and had to be killed.
int waitExit(pid_t pid, int timeoutMs, bool* late) {
  *late = false;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  for (;;) {
    // waitpid has no timeout of its own, so the loop asks without blocking and sleeps 5 ms between
    // tries.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      *late = true;
      kill(pid, SIGKILL);
      // The killed child still has to be reaped, or it would stay as a zombie. SIGKILL cannot be
      // caught, so a blocking wait will do.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int kStopMs = 20000;
constexpr int kAdminMs = 30000;

}  // namespace

std::string BxmServ::binary() {
  // The environment wins over the path compiled in, and an empty variable counts as unset.
  if (const char* e = std::getenv("BXMSERV_BIN"); e && *e) return e;
#ifdef BXMSERV_BIN
  return BXMSERV_BIN;
#else
  return "bxmserv";
#endif
}

BxmServ::BxmServ() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bxmserv-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a zero
  // byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (mkdtemp(buf.data())) root_ = buf.data();
  store_ = root_ + "/store";
}

BxmServ::~BxmServ() {
  stop();
  if (!root_.empty()) {
    // The overload with an error code does not throw on a failed deletion, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

int BxmServ::start(std::string* error, const std::vector<std::string>& extraArgs) {
  // A second start while the server runs changes nothing, and extraArgs are then ignored.
  if (pid_ > 0) return 0;
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; only the copy made on descriptor 1
  // survives there.
  if (pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string logPath = root_ + "/serve.log";
  // Appending keeps the output of earlier runs when a test restarts the server, so log returns all
  // of them.
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = {binary(), "serve", "--store", store_, "--port", "0", "--address", "127.0.0.1"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv = argvOf(args);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end. Otherwise a server that dies early would never
  // show as end of file, and the loop below would wait its full 30 seconds.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    if (error) *error = "cannot start " + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  pid_ = pid;
  // Kept open until the server ends, since a later write by the server to a pipe with no reader
  // would raise SIGPIPE.
  stdoutFd_ = out[0];
  // The first line tells the port.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                   .count();
    struct pollfd pfd = {stdoutFd_, POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, left) <= 0) break;
    char c[128];
    ssize_t n = read(stdoutFd_, c, sizeof c);
    // End of file here means that the server closed its output, usually by exiting. With nothing
    // read, the line is empty and fails the prefix check below.
    if (n <= 0) break;
    line.append(c, (size_t)n);
  }
  const char* prefix = "listening on port ";
  if (line.compare(0, std::strlen(prefix), prefix) != 0) {
    if (error) *error = "bxmserv did not start: " + line + log();
    stop();
    return -1;
  }
  // For "listening on port 40123", atoi starts after the prefix and stops at the newline, giving
  // 40123.
  port_ = std::atoi(line.c_str() + std::strlen(prefix));
  return 0;
}

// Returns the server's exit code, or -1 when none is running or it did not exit normally. That
// makes the destructor's call harmless after a test has stopped the server itself.
int BxmServ::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  bool late;
  int rc = waitExit(pid_, kStopMs, &late);
  if (late) ADD_FAILURE() << "bxmserv did not stop within " << kStopMs / 1000 << " s of SIGTERM; killed\n" << log();
  pid_ = -1;
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
  return rc;
}

// Ends the server as a crash would, with no chance to finish its work. The store stays in place,
// so start can then bring up a new server on it.
void BxmServ::kill9() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
}

std::string BxmServ::log() const { return slurp(root_ + "/serve.log"); }

int BxmServ::admin(const std::vector<std::string>& cmd, const std::string& stdinText, std::string* out,
                   std::string* err) {
  return adminAt(store_, cmd, stdinText, out, err);
}

int BxmServ::adminAt(const std::string& storeDir, const std::vector<std::string>& cmd, const std::string& stdinText,
                     std::string* out, std::string* err) {
  // The three names are the same for every call, so commands on one BxmServ must run one after
  // another.
  std::string inPath = root_ + "/admin.in", outPath = root_ + "/admin.out", errPath = root_ + "/admin.err";
  {
    // The inner block closes the stream, which puts the text on disk before the child opens the
    // file. Using files instead of pipes also means that neither side can block on a full pipe.
    std::ofstream f(inPath, std::ios::binary | std::ios::trunc);
    f << stdinText;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {binary()};
  args.insert(args.end(), cmd.begin(), cmd.end());
  args.push_back("--store");
  args.push_back(storeDir);
  std::vector<char*> argv = argvOf(args);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The command never ran: out and err keep whatever the caller had in them.
  if (rc != 0) return -1;
  bool late;
  rc = waitExit(pid, kAdminMs, &late);
  // Copied before the check for lateness, so a killed command still hands back what it had
  // printed.
  if (out) *out = slurp(outPath);
  if (err) *err = slurp(errPath);
  if (late) {
    std::string what;
    for (const std::string& a : cmd) what += " " + a;
    std::string msg = "bxmserv" + what + " did not finish within " + std::to_string(kAdminMs / 1000) + " s; killed";
    ADD_FAILURE() << msg;
    if (err) *err += msg;
  }
  // registerNode sends the password through this file, so it does not stay behind in the
  // directory.
  std::remove(inPath.c_str());
  return rc;
}

int BxmServ::registerNode(const std::string& node, const std::string& password) {
  return admin({"node", "register", node}, password + "\n");
}

int BxmServ::set(const std::string& name, const std::string& value) {
  return admin({"set", name, value});
}

int BxmServ::standardPolicyIds(uint32_t* cls, uint32_t* bcg, uint32_t* acg) {
  std::string out;
  if (admin({"policy", "show"}, "", &out) != 0) return -1;
  // Reads the number right after the key: with "class STANDARD id 7" in the output the result is
  // 7. A key that is not found gives 0, which the caller takes as no id.
  auto id = [&](const std::string& key) -> uint32_t {
    const size_t at = out.find(key);
    return at == std::string::npos ? 0 : (uint32_t)std::strtoul(out.c_str() + at + key.size(), nullptr, 10);
  };
  *cls = id("class STANDARD id ");
  *bcg = id("backup STANDARD id ");
  // The archive id is optional: if it is missing, acg receives 0 and the call still succeeds,
  // unlike the other two.
  if (acg) *acg = id("archive STANDARD id ");
  return *cls && *bcg ? 0 : -1;
}

// Looks first for a file named by the hash under a directory of its first two characters, so ab12
// would be data/ab/ab12, and then for a row that holds the bytes in the database. The query
// compares lower-case hex, so the hash must be given in lower case. An empty result can mean not
// found or no bytes.
std::string BxmServ::storedData(const std::string& hash) const {
  if (hash.size() < 2) return std::string();
  std::ifstream f(store_ + "/data/" + hash.substr(0, 2) + "/" + hash, std::ios::binary);
  if (f) {
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
  }
  std::string out;
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2((store_ + "/bxmserv.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT bytes FROM objdata WHERE lower(hex(digest)) = ?1 AND inrow = 1", -1, &st, nullptr) == SQLITE_OK) {
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy; hash outlives the
    // statement, which is finalized below.
    sqlite3_bind_text(st, 1, hash.data(), (int)hash.size(), SQLITE_STATIC);
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_blob(st, 0))
      out.assign((const char*)sqlite3_column_blob(st, 0), (size_t)sqlite3_column_bytes(st, 0));
  }
  // The statement goes before the connection, which would refuse to close while one is open. Both
  // calls accept null, so a failed open or prepare takes the same way out.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

bool RawConnection::connect(int port, const std::string& from) {
  close();
  error_.clear();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  if (!from.empty()) {
    struct sockaddr_in src;
    std::memset(&src, 0, sizeof src);
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 || bind(fd_, (struct sockaddr*)&src, sizeof src) != 0) {
      error_ = "cannot bind to " + from + ": " + std::strerror(errno);
      close();
      return false;
    }
  }
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, (struct sockaddr*)&a, sizeof a) != 0) {
    // A server that does not accept leaves the connect waiting: 5 s at most.
    struct pollfd pfd = {fd_, POLLOUT, 0};
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    // errno is tested first, before poll can change it. A failed connect also makes the socket
    // writable, so SO_ERROR has to tell success from failure.
    if (errno != EINPROGRESS || poll(&pfd, 1, 5000) != 1 ||
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0 || soErr != 0) {
      error_ = "cannot connect to port " + std::to_string(port);
      close();
      return false;
    }
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(const std::vector<unsigned char>& b, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < b.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the whole test program.
    ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      struct pollfd pfd = {fd_, POLLOUT, 0};
      if (poll(&pfd, 1, msUntil(deadline)) > 0) continue;
      error_ = "the server took " + std::to_string(done) + " of " + std::to_string(b.size()) + " bytes in " +
               std::to_string(timeoutMs) + " ms";
      return false;
    }
    error_ = std::string("send failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool RawConnection::readExact(unsigned char* p, size_t n, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t want = n, got = 0;
  // Tells recv afterwards whether a failed read ran out of time or lost the connection.
  timedOut_ = false;
  while (got < want) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    int pr = poll(&pfd, 1, msUntil(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timedOut_ = true;
      error_ = "nothing more within " + std::to_string(timeoutMs) + " ms (" + std::to_string(got) + " of " +
               std::to_string(want) + " bytes came)";
      return false;
    }
    ssize_t r = ::recv(fd_, p + got, want - got, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) {
      error_ = "connection closed by the server (" + std::to_string(got) + " of " + std::to_string(want) +
               " bytes came)";
      return false;
    }
    got += (size_t)r;
  }
  return true;
}

std::vector<unsigned char> RawConnection::recv(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Only a timeout fails the test here. A closed connection just gives an empty result, which a
  // test may be waiting for.
  auto fail = [&]() -> std::vector<unsigned char> {
    if (timedOut_)
      ADD_FAILURE() << "no whole verb from the server within " << timeoutMs << " ms: " << error_;
    return {};
  };
  std::vector<unsigned char> b(4);
  // Each read gets what is left of one deadline, so timeoutMs limits the whole verb and not each
  // part of it.
  if (!readExact(b.data(), 4, msUntil(deadline))) return fail();
  // The length is big-endian and counts the header: 00 1D means 29 bytes in all, 25 of them still
  // to come. An 8 in the third byte marks the 12-byte header, whose length is in bytes 8 to 11, so
  // 00 10 00 08 there means 1048584.
  uint32_t len = (uint32_t)b[0] << 8 | b[1];
  if (b[2] == 8) {
    b.resize(12);
    if (!readExact(b.data() + 4, 8, msUntil(deadline))) return fail();
    len = (uint32_t)b[8] << 24 | (uint32_t)b[9] << 16 | (uint32_t)b[10] << 8 | b[11];
  }
  size_t have = b.size();
  // A length shorter than the header already read cannot be right, and the limit of 2097152 bytes
  // keeps a garbled header from causing a huge allocation.
  if (len < have || len > (1u << 21)) {
    error_ = "bad verb length " + std::to_string(len);
    return {};
  }
  b.resize(len);
  if (len > have && !readExact(b.data() + have, len - have, msUntil(deadline))) return fail();
  return b;
}

// Data still waiting counts as not closed, and one byte of it is lost, so read all expected
// answers first. A reset counts as closed.
bool RawConnection::closedByPeer(int timeoutMs) {
  unsigned char c;
  struct pollfd pfd = {fd_, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) return false;
  return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
}

bool RawConnection::drainToClose(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char buf[65536];
  for (;;) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    int pr = poll(&pfd, 1, msUntil(deadline));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) return false;
    ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return true;
  }
}

void RawConnection::setReceiveBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

// A closed connection makes the socket readable, so true means that neither data nor a close came
// in that time.
bool RawConnection::quietFor(int ms) {
  struct pollfd pfd = {fd_, POLLIN, 0};
  return fd_ >= 0 && poll(&pfd, 1, ms) == 0;
}

void BxmServTest::SetUp() {
  std::string error;
  ASSERT_EQ(0, server_.start(&error)) << error;
}

// stop gives -1 when no server is running, so a test that stops or kills the server itself must
// start it again before it ends.
void BxmServTest::TearDown() { EXPECT_EQ(0, server_.stop()) << server_.log(); }

RawListener::~RawListener() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawListener::listen() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel choose, and getsockname then fills in the port it chose.
  if (bind(fd_, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(fd_, (struct sockaddr*)&a, &len) != 0 ||
      ::listen(fd_, 4) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  return true;
}

// Takes one connection and reads until the other side closes or the deadline, shared by the accept
// and the reads, has passed. Bytes that came before a timeout are returned, so a short result does
// not show which of the two ended it.
std::vector<unsigned char> RawListener::acceptAndRead(int timeoutMs) {
  std::vector<unsigned char> got;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  struct pollfd p = {fd_, POLLIN, 0};
  if (fd_ < 0 || poll(&p, 1, msUntil(deadline)) != 1) return got;
  int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return got;
  for (;;) {
    struct pollfd q = {c, POLLIN, 0};
    if (poll(&q, 1, msUntil(deadline)) != 1) break;
    unsigned char buf[4096];
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(c);
  return got;
}

}  // namespace orva::test
