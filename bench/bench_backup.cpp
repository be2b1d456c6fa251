// The backup path end to end: the console client bxc over loopback to the
// test server bxmserv, on a simulated host whose drives map the trees of
// shared/bench/mkdata.py, each against a plain command over the same tree
// in the same run (warm cache, one measurement each):
//   full:    `bxc selective` of `mixed`            / tar -cf - TREE | cat
//   incr:    unchanged `bxc incremental N:` (the whole file space, as a
//            nightly incremental runs) of `many` / find TREE -printf '%s %T@\n'
//   verbose: `bxc selective` of `many`, verbose    / the same, -quiet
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
#include "ratioreporter.h"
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

namespace {

std::string gBin = std::string(ORVA_BINARY_DIR) + "/bin";
std::string gMixed, gMany, gWork, gStore;
pid_t gServer = -1;

std::string env(const char* name, const std::string& dflt) {
  const char* v = getenv(name);
  return v && *v ? v : dflt;
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

int run(const std::string& cmd) {
  int rc = system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
}

// The tree, made by mkdata.py when it is missing (probe: a file it holds).
bool ensureTree(const std::string& tree, const char* kind, const std::string& dflt, const char* probe) {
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

std::string bxc(const std::string& verb, char drive, const std::string& extra, const std::string& out) {
  return "cd '" + gWork + "' && '" + gBin + "/bxc' " + verb + " '" + drive + ":\\*' -subdir=yes " + extra +
         " </dev/null >" + out + " 2>&1";
}

// The drive as a whole file space: the server's inventory comes in one
// query, not one per directory as for a `X:\*` operand.
std::string bxcFs(const std::string& verb, char drive, const std::string& extra, const std::string& out) {
  return "cd '" + gWork + "' && '" + gBin + "/bxc' " + verb + " " + drive + ": " + extra + " </dev/null >" + out +
         " 2>&1";
}

double childCpu() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// The work is in child processes: their CPU seconds (the client's and the
// plain command's; not the server's) are the counter child_cpu_s.
void timed(benchmark::State& state, const std::string& cmd) {
  const double cpu0 = childCpu();
  for (auto _ : state)
    if (int rc = run(cmd); rc != 0) {
      state.SkipWithError(("failed (" + std::to_string(rc) + "): " + cmd).c_str());
      break;
    }
  state.counters["child_cpu_s"] = benchmark::Counter(childCpu() - cpu0);
}

void BM_tar(benchmark::State& state) { timed(state, "tar -cf - -C '" + gMixed + "' . | cat > /dev/null"); }
void BM_full(benchmark::State& state) { timed(state, bxc("selective", 'M', "-quiet", "/dev/null")); }

void BM_find(benchmark::State& state) { timed(state, "find '" + gMany + "' -printf '%s %T@\\n' > /dev/null"); }
void BM_incr(benchmark::State& state) {
  // The first incremental sends the tree; the measured one finds it unchanged.
  if (run(bxcFs("incremental", 'N', "-quiet", "/dev/null")) != 0) {
    state.SkipWithError("the first incremental failed");
    return;
  }
  timed(state, bxcFs("incremental", 'N', "-quiet", "/dev/null"));
}

void BM_quiet(benchmark::State& state) { timed(state, bxc("selective", 'N', "-quiet", "/dev/null")); }
// The verbose lines go to a file, as a redirected console's would.
void BM_verbose(benchmark::State& state) { timed(state, bxc("selective", 'N', "", "'" + gWork + "/verbose.out'")); }

// Each measured once: one run of a whole backup is the figure asked for.
BENCHMARK(BM_tar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_full)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_incr)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_quiet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_verbose)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void stopServer();

bool startServer() {
  const std::string b = "'" + gBin + "/bxmserv' ";
  if (run(b + "set authentication off --store '" + gStore + "' >/dev/null") != 0) return false;
  if (run("echo secret | " + b + "node register BENCH --store '" + gStore + "' >/dev/null") != 0) return false;
  // The client takes ports up to 32767: a few tries in 20000-31999.
  const std::string out = gWork + "/server.out";
  srand((unsigned)getpid());
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int port = 20000 + rand() % 12000;
    const std::string portText = std::to_string(port);
    remove(out.c_str());
    gServer = fork();
    if (gServer == 0) {
      setpgid(0, 0);
      // A bench that is killed (a time-out) takes its server with it.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (!freopen(out.c_str(), "w", stdout) || !freopen((gWork + "/server.log").c_str(), "w", stderr)) _exit(127);
      execl((gBin + "/bxmserv").c_str(), "bxmserv", "serve", "--store", gStore.c_str(), "--port", portText.c_str(),
            (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 50; ++i) {
      int st;
      if (waitpid(gServer, &st, WNOHANG) == gServer) {
        gServer = -1;
        break;
      }
      FILE* f = fopen(out.c_str(), "r");
      char line[64] = "";
      if (f) {
        if (!fgets(line, sizeof line, f)) line[0] = 0;
        fclose(f);
      }
      if (strncmp(line, "listening on port", 17) == 0) {
        FILE* o = fopen((gWork + "/host/drive_c/bxm.opt").c_str(), "w");
        if (!o) return false;
        fprintf(o, "COMMMETHOD TCPIP\nTCPSERVERADDRESS 127.0.0.1\nTCPPORT %d\nNODENAME BENCH\nERRORLOGNAME C:\\bxmerror.log\n",
                port);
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
  if (gServer <= 0) return;
  kill(gServer, SIGTERM);
  int st;
  waitpid(gServer, &st, 0);
  gServer = -1;
}

bool prepare() {
  gMixed = env("ORVA_BENCH_MIXED", "/tmp/orva-bench/mixed");
  gMany = env("ORVA_BENCH_MANY", "/tmp/orva-bench/many");
  if (!ensureTree(gMixed, "mixed", "/tmp/orva-bench/mixed", "large/l3.bin") ||
      !ensureTree(gMany, "many", "/tmp/orva-bench/many", "a99/b9"))
    return false;
  char work[] = "/tmp/orva-bench-backup-XXXXXX";
  if (!mkdtemp(work)) return false;
  gWork = work;
  gStore = gWork + "/store";
  setenv("ORVA_HOST_DIR", (gWork + "/host").c_str(), 1);
  setenv("BXM_CONFIG", "C:\\bxm.opt", 1);
  setenv("BXM_DIR", "Y:\\", 1);
  setenv("BXM_LOG", "C:\\", 1);
  const std::string host = "'" + gBin + "/host' ";
  if (run("mkdir -p '" + gStore + "' && " + host + "name BENCH >/dev/null && " + host + "drive M '" + gMixed +
          "' >/dev/null && " + host + "drive N '" + gMany + "' >/dev/null && " + host + "drive Y '" + gBin +
          "' >/dev/null") != 0)
    return false;
  if (!startServer()) return false;
  // Warm the cache: both trees read once.
  run("tar -cf - -C '" + gMixed + "' . | cat > /dev/null; tar -cf - -C '" + gMany + "' . | cat > /dev/null");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!prepare()) {
    fprintf(stderr, "bench_backup: could not set up the host, the trees or the server\n");
    stopServer();
    return 1;
  }
  printf("mixed: %s, many: %s\n", gMixed.c_str(), gMany.c_str());
  int rc = runWithRatios(argc, argv, {{"BM_full", "BM_tar"}, {"BM_incr", "BM_find"}, {"BM_verbose", "BM_quiet"}});
  stopServer();
  run("rm -rf '" + gWork + "'");
  const int kills = atoi(env("ORVA_BENCH_CRASH", "20").c_str());
  if (rc == 0 && kills > 0) {
    const std::string cmd = "bash '" + std::string(ORVA_SOURCE_DIR) + "/bench/backup_crash_test.sh' '" + gBin + "' '" +
                            env("ORVA_BENCH_CRASH_TREE", gMixed) + "' " + std::to_string(kills);
    fflush(stdout);
    rc = run(cmd);
  }
  return rc;
}
