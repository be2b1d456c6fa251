// The backup path end to end: the console client bxc over loopback to the
// test server bxmserv, on a simulated host whose drives map the trees of
// shared/bench/mkdata.py, each against a plain command over the same tree
// in the same run (warm cache, one measurement each):
//   full:    `bxc selective` of `mixed`            / tar -cf - TREE | cat
//   incr:    unchanged `bxc incremental N:` (the whole file space, as a
//            nightly incremental runs) of `many` / find TREE -printf '%s %T@\n'
//   verbose: `bxc selective` of `many`, verbose    / the same, -quiet
// The options file holds what a user tuning a backup over a fast link
// would set (kOptions, printed at the start): without TCPNODELAY every
// EndTxn waits for the server's delayed acknowledgement of the data before
// it, and the default TXNBYTELIMIT (2 MB) commits about every 2 MB.
// Then the crash test (backup_crash_test.sh): kill -9 of the client at N
// random moments of a backup of `mixed`.
//
// Environment: ORVA_BENCH_MIXED and ORVA_BENCH_MANY name the trees (made by
// mkdata.py when missing; default /tmp/orva-bench/mixed and .../many), any
// smaller tree for a quick run (a few of mixed's folders and a tenth of
// many take minutes, the whole sets much longer); ORVA_BENCH_CRASH the
// number of kills (20; 0 skips the crash test); ORVA_BENCH_CRASH_TREE its
// tree (the mixed one).  --benchmark_filter picks the pairs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <fstream>
#include <sstream>
#include "benchhost.h"
#include "ratioreporter.h"

namespace {

using benchhost::run;
using benchhost::timed;
benchhost::Host gHost;
std::string gMixed, gMany;
const char* const kOptions = "TCPNODELAY YES\nTXNBYTELIMIT 2097152\n";

std::string bxc(const std::string& verb, char drive, const std::string& extra, const std::string& out) {
  return gHost.bxc(verb + " '" + drive + ":\\*' -subdir=yes " + extra, out);
}

// The drive as a whole file space: the server's inventory comes in one
// query, not one per directory as for a `X:\*` operand.
std::string bxcFs(const std::string& verb, char drive, const std::string& extra, const std::string& out) {
  return gHost.bxc(verb + " " + drive + ": " + extra, out);
}

// CPU seconds of our processes of one name, each thread apart: the server
// (bxmserv, a child) or the client (bxc, started through a shell, so a
// grandchild).  The server outlives each run, so its counters are taken
// around it; a thread that ends (a session thread, or any of the client's)
// keeps the last figure a sampler saw (every 10 ms).
struct ProcCpu {
  double total = 0;
  std::vector<std::pair<long, double>> threads;  // (tid, seconds)
};
// The fields of a /proc stat file after the command's closing ')': the
// state (field 3) first; empty when it cannot be read.
std::vector<std::string> statFields(const std::string& statPath) {
  std::ifstream f(statPath);
  std::string line, field;
  std::vector<std::string> out;
  if (!std::getline(f, line)) return out;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 2));
  while (rest >> field) out.push_back(field);
  return out;
}
double statSeconds(const std::string& statPath) {
  static const double tick = (double)sysconf(_SC_CLK_TCK);
  const std::vector<std::string> f = statFields(statPath);
  if (f.size() < 13) return -1.0;
  return (atof(f[11].c_str()) + atof(f[12].c_str())) / tick;  // utime (14), stime (15)
}
long parentOf(long pid) {
  const std::vector<std::string> f = statFields("/proc/" + std::to_string(pid) + "/stat");
  return f.size() < 2 ? -1 : atol(f[1].c_str());  // ppid (4)
}
// depth 1: our children; 2: also their children.
ProcCpu procCpu(const char* comm, int depth) {
  ProcCpu c;
  const std::string tag = std::string("(") + comm + ")";
  DIR* d = opendir("/proc");
  if (!d) return c;
  while (dirent* e = readdir(d)) {
    const long pid = atol(e->d_name);
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::ifstream st(base + "/stat");
    std::string line;
    if (!std::getline(st, line) || line.find(tag) == std::string::npos) continue;
    bool ours = false;
    for (long p = parentOf(pid), i = 0; p > 1 && i < depth && !ours; p = parentOf(p), ++i) ours = p == getpid();
    if (!ours) continue;
    c.total += statSeconds(base + "/stat");
    if (DIR* t = opendir((base + "/task").c_str())) {
      while (dirent* te = readdir(t)) {
        const long tid = atol(te->d_name);
        if (tid > 0) c.threads.emplace_back(tid, statSeconds(base + "/task/" + te->d_name + "/stat"));
      }
      closedir(t);
    }
  }
  closedir(d);
  return c;
}

// The busiest thread of the server and of the client, sampled while a run
// goes: which side limits the run.
class CpuSampler {
 public:
  CpuSampler() : before_(procCpu("bxmserv", 1)), thread_([this] {
    while (!stop_.load()) {
      for (const auto& [tid, s] : procCpu("bxmserv", 1).threads) server_[tid] = s;
      for (const auto& [tid, s] : procCpu("bxc", 2).threads) client_[tid] = s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }) {}
  void finish(benchmark::State& state, bool withServer) {
    stop_ = true;
    thread_.join();
    double busiest = 0;
    for (const auto& [tid, s] : server_) {
      double was = 0;
      for (const auto& [t0, s0] : before_.threads)
        if (t0 == tid) was = s0;
      busiest = std::max(busiest, s - was);
    }
    double clientBusiest = 0;
    for (const auto& [tid, s] : client_) clientBusiest = std::max(clientBusiest, s);
    if (withServer) {
      state.counters["server_cpu_s"] = benchmark::Counter(procCpu("bxmserv", 1).total - before_.total);
      state.counters["session_thread_cpu_s"] = benchmark::Counter(busiest);
    }
    state.counters["client_thread_cpu_s"] = benchmark::Counter(clientBusiest);
  }

 private:
  const ProcCpu before_;
  std::map<long, double> server_, client_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_tar(benchmark::State& state) { timed(state, "tar -cf - -C '" + gMixed + "' . | cat > /dev/null"); }
void BM_full(benchmark::State& state) {
  CpuSampler cpu;
  timed(state, bxc("selective", 'M', "-quiet", "/dev/null"));
  cpu.finish(state, true);
}

void BM_find(benchmark::State& state) { timed(state, "find '" + gMany + "' -printf '%s %T@\\n' > /dev/null"); }
void BM_incr(benchmark::State& state) {
  // The first incremental sends the tree; the measured one finds it unchanged.
  if (run(bxcFs("incremental", 'N', "-quiet", "/dev/null")) != 0) {
    state.SkipWithError("the first incremental failed");
    return;
  }
  CpuSampler cpu;
  timed(state, bxcFs("incremental", 'N', "-quiet", "/dev/null"));
  cpu.finish(state, false);
}

void BM_quiet(benchmark::State& state) { timed(state, bxc("selective", 'N', "-quiet", "/dev/null")); }
// The verbose lines go to a file, as a redirected console's would.
void BM_verbose(benchmark::State& state) {
  timed(state, bxc("selective", 'N', "", "'" + gHost.work + "/verbose.out'"));
}

// Each measured once: one run of a whole backup is the figure asked for.
BENCHMARK(BM_tar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_full)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_incr)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_quiet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_verbose)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

bool prepare() {
  gMixed = benchhost::env("ORVA_BENCH_MIXED", "/tmp/orva-bench/mixed");
  gMany = benchhost::env("ORVA_BENCH_MANY", "/tmp/orva-bench/many");
  if (!benchhost::ensureTree(gMixed, "mixed", "/tmp/orva-bench/mixed", "large/l3.bin") ||
      !benchhost::ensureTree(gMany, "many", "/tmp/orva-bench/many", "a99/b9"))
    return false;
  if (!gHost.prepare("backup", "BENCH", {{'M', gMixed}, {'N', gMany}})) return false;
  FILE* o = fopen((gHost.driveC() + "/bxm.opt").c_str(), "a");
  if (!o) return false;
  fputs(kOptions, o);
  fclose(o);
  // Warm the cache: both trees read once.
  run("tar -cf - -C '" + gMixed + "' . | cat > /dev/null; tar -cf - -C '" + gMany + "' . | cat > /dev/null");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!prepare()) {
    fprintf(stderr, "bench_backup: could not set up the host, the trees or the server\n");
    gHost.finish();
    return 1;
  }
  printf("mixed: %s, many: %s\noptions added: ", gMixed.c_str(), gMany.c_str());
  for (const char* c = kOptions; *c; ++c) putchar(*c == '\n' ? (c[1] ? ';' : '\n') : *c);
  int rc = runWithRatios(argc, argv, {{"BM_full", "BM_tar"}, {"BM_incr", "BM_find"}, {"BM_verbose", "BM_quiet"}});
  gHost.finish();
  const int kills = atoi(benchhost::env("ORVA_BENCH_CRASH", "20").c_str());
  if (rc == 0 && kills > 0) {
    const std::string cmd = "bash '" + std::string(ORVA_SOURCE_DIR) + "/bench/backup_crash_test.sh' '" +
                            benchhost::bin() + "' '" + benchhost::env("ORVA_BENCH_CRASH_TREE", gMixed) + "' " +
                            std::to_string(kills);
    fflush(stdout);
    rc = run(cmd);
  }
  return rc;
}
