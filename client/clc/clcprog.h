// The front end's end-to-end tests run the built client program and the
// test server: both with deadlines.
#pragma once
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <vector>
#include "bxmservfixture.h"

namespace clctest {

// The server on a port the client takes (up to 32767): a few tries in
// 20000-31999.
inline int startInRange(orva::test::BxmServ& server, std::string* error) {
  static unsigned seed = (unsigned)getpid() * 7u;
  for (int attempt = 0; attempt < 8; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    int port = 20000 + (int)((seed >> 8) % 12000);
    if (server.start(error, {"--port", std::to_string(port)}) == 0 && server.port() == port) return 0;
    if (server.running()) server.stop();
  }
  return -1;
}

// Runs the bxc program with the input; its exit code, or -100 when it did
// not end within the deadline (it is then killed).  Standard output and
// error both in out.
inline int program(const std::vector<std::string>& args, const std::string& input, std::string* out,
                   int seconds = 60) {
  int inPipe[2], outPipe[2];
  if (pipe(inPipe) != 0) return -101;
  if (pipe(outPipe) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return -101;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(outPipe[1], 2);
    close(inPipe[1]);
    close(outPipe[0]);
    std::string prog = std::string(ORVA_BIN_DIR) + "/bxc";
    std::vector<char*> argv{prog.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  if (!input.empty() && write(inPipe[1], input.data(), input.size()) != (ssize_t)input.size()) {
    close(inPipe[1]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(outPipe[0]);
    return -102;
  }
  close(inPipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string text;
  int status = 0;
  for (;;) {
    struct pollfd pf{outPipe[0], POLLIN, 0};
    if (poll(&pf, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = read(outPipe[0], buf, sizeof buf);
      if (n > 0) text.append(buf, (size_t)n);
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      close(outPipe[0]);
      return -100;
    }
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(outPipe[0], buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
  close(outPipe[0]);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -103;
}

}  // namespace clctest
