/*
 * Runs a program as a child process and collects its exit code and both output streams. runTool
 * prepares pipes, arguments and environment, forks, and then serves all pipes from one poll loop
 * until both outputs end or the deadline passes. It leaves SIGPIPE ignored for the whole test
 * process.
 */
#include "toolrun.h"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace orva::test {

std::string toolPath(const std::string& name) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // If the link cannot be read, "." has no slash, so the whole of it is kept and the result is
  // "./name".
  std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string(".");
  return dir.substr(0, dir.rfind('/')) + "/" + name;
}

ToolResult runTool(const std::string& program, const std::vector<std::string>& args, const std::string& hostDir,
                   int seconds, const std::string& input) {
  ToolResult r;
  // The -1 in `in` means no input pipe; the child, the poll loop and the final closing all test
  // for it.
  int out[2], err[2], in[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  if (!input.empty() && pipe2(in, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    return r;
  }
  std::vector<std::string> argvs{program};
  argvs.insert(argvs.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvs) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string host = "ORVA_HOST_DIR=" + hostDir;
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (std::string(*e).rfind("ORVA_HOST_DIR=", 0) != 0) envp.push_back(*e);
  envp.push_back(host.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  // The strings were built before the fork, so the child makes only system calls. dup2 copies do
  // not carry close-on-exec, while the original pipe ends vanish at execve.
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int nul = in[0] >= 0 ? in[0] : open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, the reads would never see end of file.
  close(out[1]);
  close(err[1]);
  // The input is fed as the program takes it, so a program that writes
  // before it reads cannot block both sides.
  size_t fed = 0;
  if (in[0] >= 0) {
    close(in[0]);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  // Writing to a program that has ended then fails with EPIPE instead of killing the test process.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // At most 100 ms, so the deadline is looked at even when the child is silent.
    if (poll(fds, fds[2].fd >= 0 ? 3 : 2, 100) <= 0) continue;
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = (fds[2].revents & POLLOUT) ? write(fds[2].fd, input.data() + fed, input.size() - fed) : -1;
      if (put > 0) fed += (size_t)put;
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || fed == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i ? r.err : r.out).append(buf, (size_t)got);
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  if (open > 0) kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  // A timeout or death by a signal leaves rc at -1.
  if (open == 0 && WIFEXITED(status)) r.rc = WEXITSTATUS(status);
  return r;
}

}  // namespace orva::test
