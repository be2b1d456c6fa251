// A simulated host for the end-to-end benchmarks: its folder, drives
// mapped onto benchmark trees, the test server bxmserv on a free loopback
// port with the node registered and the options file written, and the
// small process helpers the benchmarks time with.
#pragma once
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace benchhost {

inline std::string bin() { return std::string(ORVA_BINARY_DIR) + "/bin"; }

inline std::string env(const char* name, const std::string& dflt) {
  const char* v = getenv(name);
  return v && *v ? v : dflt;
}

inline bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

inline int run(const std::string& cmd) {
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// The tree, made by mkdata.py when it is missing (probe: a file it holds).
inline bool ensureTree(const std::string& tree, const char* kind, const std::string& dflt, const char* probe) {
  if (exists(tree)) return true;
  if (tree != dflt) {
    fprintf(stderr, "no tree %s\n", tree.c_str());
    return false;
  }
  const std::string tmp = tree + ".making";
  const std::string cmd = "rm -rf '" + tmp + "' && mkdir -p \"$(dirname '" + tree + "')\" && python3 '" +
                          env("ORVA_BENCH_MKDATA", ORVA_BENCH_MKDATA) + "' " + kind + " '" + tmp + "' && mv '" + tmp +
                          "' '" + tree + "'";
  fprintf(stderr, "making the %s set: %s\n", kind, cmd.c_str());
  return run(cmd) == 0 && exists(tree + "/" + probe);
}

inline double childCpu() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// The work is in child processes: their CPU seconds (the client's and the
// plain command's; not the server's) are the counter child_cpu_s.  `before`
// runs untimed ahead of each iteration (a fresh destination).
inline void timed(benchmark::State& state, const std::string& cmd, const std::string& before = "") {
  const double cpu0 = childCpu();
  for (auto _ : state) {
    if (!before.empty()) {
      state.PauseTiming();
      const int prc = run(before);
      state.ResumeTiming();
      if (prc != 0) {
        state.SkipWithError(("failed (" + std::to_string(prc) + "): " + before).c_str());
        break;
      }
    }
    if (int rc = run(cmd); rc != 0) {
      state.SkipWithError(("failed (" + std::to_string(rc) + "): " + cmd).c_str());
      break;
    }
  }
  state.counters["child_cpu_s"] = benchmark::Counter(childCpu() - cpu0);
}

// One host: a work folder with the host directory and the server's store.
class Host {
 public:
  std::string work, store;

  // Drives: letter and the folder it maps; Y: is the programs' folder.
  bool prepare(const char* tag, const char* node, const std::vector<std::pair<char, std::string>>& drives) {
    std::string pattern = std::string("/tmp/orva-bench-") + tag + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return false;
    work = pattern;
    store = work + "/store";
    node_ = node;
    setenv("ORVA_HOST_DIR", (work + "/host").c_str(), 1);
    setenv("BXM_CONFIG", "C:\\bxm.opt", 1);
    setenv("BXM_DIR", "Y:\\", 1);
    setenv("BXM_LOG", "C:\\", 1);
    const std::string host = "'" + bin() + "/host' ";
    std::string cmd = "mkdir -p '" + store + "' && " + host + "name " + node_ + " >/dev/null && " + host + "drive Y '" +
                      bin() + "' >/dev/null";
    for (const auto& [letter, folder] : drives)
      cmd += " && " + host + "drive " + std::string(1, letter) + " '" + folder + "' >/dev/null";
    return run(cmd) == 0 && startServer();
  }

  // The host's C: drive as a Linux folder.
  std::string driveC() const { return work + "/host/drive_c"; }

  void finish() {
    stopServer();
    if (!work.empty()) run("rm -rf '" + work + "'");
    work.clear();
  }

  std::string bxc(const std::string& args, const std::string& out) const {
    return "cd '" + work + "' && '" + bin() + "/bxc' " + args + " </dev/null >" + out + " 2>&1";
  }

 private:
  bool startServer() {
    const std::string b = "'" + bin() + "/bxmserv' ";
    if (run(b + "set authentication off --store '" + store + "' >/dev/null") != 0) return false;
    if (run("echo secret | " + b + "node register " + node_ + " --store '" + store + "' >/dev/null") != 0) return false;
    // The client takes ports up to 32767: a few tries in 20000-31999.
    const std::string out = work + "/server.out";
    srand((unsigned)getpid());
    for (int attempt = 0; attempt < 8; ++attempt) {
      const int port = 20000 + rand() % 12000;
      const std::string portText = std::to_string(port);
      remove(out.c_str());
      server_ = fork();
      if (server_ == 0) {
        setpgid(0, 0);
        // A bench that is killed (a time-out) takes its server with it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (!freopen(out.c_str(), "w", stdout) || !freopen((work + "/server.log").c_str(), "w", stderr)) _exit(127);
        execl((bin() + "/bxmserv").c_str(), "bxmserv", "serve", "--store", store.c_str(), "--port", portText.c_str(),
              (char*)nullptr);
        _exit(127);
      }
      for (int i = 0; i < 50; ++i) {
        int st;
        if (waitpid(server_, &st, WNOHANG) == server_) {
          server_ = -1;
          break;
        }
        FILE* f = fopen(out.c_str(), "r");
        char line[64] = "";
        if (f) {
          if (!fgets(line, sizeof line, f)) line[0] = 0;
          fclose(f);
        }
        if (strncmp(line, "listening on port", 17) == 0) {
          FILE* o = fopen((driveC() + "/bxm.opt").c_str(), "w");
          if (!o) return false;
          fprintf(o,
                  "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT %d\nNODENAME %s\nPASSWORDACCESS GENERATE\n"
                  "ERRORLOGNAME C:\\bxmerror.log\n",
                  port, node_.c_str());
          fclose(o);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      stopServer();
    }
    return false;
  }
  void stopServer() {
    if (server_ <= 0) return;
    kill(server_, SIGTERM);
    int st;
    waitpid(server_, &st, 0);
    server_ = -1;
  }

  std::string node_;
  pid_t server_ = -1;
};

}  // namespace benchhost
