// Test fixture: a bxmserv process with a fresh store.
#include "bxmservfixture.h"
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

extern char** environ;

namespace orva::test {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string BxmServ::binary() {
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
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (mkdtemp(buf.data())) root_ = buf.data();
  store_ = root_ + "/store";
}

BxmServ::~BxmServ() {
  stop();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

int BxmServ::start(std::string* error) {
  if (pid_ > 0) return 0;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string logPath = root_ + "/serve.log";
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> args = {binary(), "serve", "--store", store_, "--port", "0", "--address", "127.0.0.1"};
  std::vector<char*> argv = argvOf(args);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    if (error) *error = "cannot start " + args[0] + ": " + std::strerror(rc);
    return -1;
  }
  pid_ = pid;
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
    if (n <= 0) break;
    line.append(c, (size_t)n);
  }
  const char* prefix = "listening on port ";
  if (line.compare(0, std::strlen(prefix), prefix) != 0) {
    if (error) *error = "bxmserv did not start: " + line + log();
    stop();
    return -1;
  }
  port_ = std::atoi(line.c_str() + std::strlen(prefix));
  return 0;
}

int BxmServ::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int rc = waitExit(pid_);
  pid_ = -1;
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
  return rc;
}

std::string BxmServ::log() const { return slurp(root_ + "/serve.log"); }

int BxmServ::admin(const std::vector<std::string>& cmd, const std::string& stdinText, std::string* out,
                   std::string* err) {
  std::string inPath = root_ + "/admin.in", outPath = root_ + "/admin.out", errPath = root_ + "/admin.err";
  {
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
  args.push_back(store_);
  std::vector<char*> argv = argvOf(args);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  rc = waitExit(pid);
  if (out) *out = slurp(outPath);
  if (err) *err = slurp(errPath);
  std::remove(inPath.c_str());
  return rc;
}

int BxmServ::registerNode(const std::string& node, const std::string& password) {
  return admin({"node", "register", node}, password + "\n");
}

int BxmServ::set(const std::string& name, const std::string& value) { return admin({"set", name, value}); }

bool RawConnection::connect(int port) {
  close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, (struct sockaddr*)&a, sizeof a) != 0) {
    close();
    return false;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(const std::vector<unsigned char>& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

bool RawConnection::readExact(unsigned char* p, size_t n, int timeoutMs) {
  while (n > 0) {
    struct pollfd pfd = {fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) return false;
    ssize_t got = ::recv(fd_, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= (size_t)got;
  }
  return true;
}

std::vector<unsigned char> RawConnection::recv(int timeoutMs) {
  std::vector<unsigned char> b(4);
  if (!readExact(b.data(), 4, timeoutMs)) return {};
  uint32_t len = (uint32_t)b[0] << 8 | b[1];
  if (b[2] == 8) {
    b.resize(12);
    if (!readExact(b.data() + 4, 8, timeoutMs)) return {};
    len = (uint32_t)b[8] << 24 | (uint32_t)b[9] << 16 | (uint32_t)b[10] << 8 | b[11];
  }
  size_t have = b.size();
  if (len < have || len > (1u << 21)) return {};
  b.resize(len);
  if (len > have && !readExact(b.data() + have, len - have, timeoutMs)) return {};
  return b;
}

bool RawConnection::closedByPeer(int timeoutMs) {
  unsigned char c;
  struct pollfd pfd = {fd_, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) return false;
  return ::recv(fd_, &c, 1, 0) <= 0;
}

void BxmServTest::SetUp() {
  std::string error;
  ASSERT_EQ(0, server_.start(&error)) << error;
}

void BxmServTest::TearDown() { EXPECT_EQ(0, server_.stop()) << server_.log(); }

}  // namespace orva::test
