// The restore path end to end: the trees of shared/bench/mkdata.py backed
// up once by the console client to the test server over loopback, then
// restored into a fresh folder, each against `tar -xf` of a tar of the same
// tree into a fresh folder on the same file system, in the same run:
//   mixed:  `bxc restore` (no-query path) / tar -xf;  also LATEST (query path)
//   many:   `bxc restore` with the status display running / tar -xf
// Every restored tree must equal its source by scripts/hashwalk.sh (names,
// sizes, modification times, SHA-256); a difference fails the benchmark.
//
// Environment: ORVA_BENCH_MIXED and ORVA_BENCH_MANY name the trees (made by
// mkdata.py when missing; default /tmp/orva-bench/mixed and .../many).
// ORVA_BENCH_SYSCALLS=1 runs each side once more, untimed, under `perf stat`
// and adds the counter syscalls_per_entry (system calls of every thread of
// the process over the tree's directories and files): a figure that stays
// put on a busy machine where wall times do not.
// --benchmark_filter picks the pairs.
#include <benchmark/benchmark.h>
#include "benchhost.h"
#include "ratioreporter.h"
#include <tuple>

namespace {

using benchhost::run;
benchhost::Host gHost;
std::string gMixed, gMany;

std::string walk() { return "bash '" + std::string(ORVA_SOURCE_DIR) + "/scripts/hashwalk.sh' "; }
std::string fresh(const std::string& dir) { return "rm -rf '" + dir + "' && mkdir -p '" + dir + "'"; }

// The restored tree against the source's walk, made once in prepare().
void verify(benchmark::State& state, const std::string& restored, const char* source) {
  const std::string got = gHost.work + "/walk.got";
  if (run(walk() + "'" + restored + "' > '" + got + "'") != 0 ||
      run("cmp -s '" + got + "' '" + gHost.work + "/walk." + source + "'") != 0) {
    run("diff '" + gHost.work + "/walk." + source + "' '" + got + "' | head -5 >&2");
    state.SkipWithError(("the restored tree differs from " + std::string(source)).c_str());
    return;
  }
  state.counters["identical"] = 1;
}

// Entries of a tree: the lines of its walk.
double entriesOf(const char* set) {
  FILE* f = fopen((gHost.work + "/walk." + set).c_str(), "r");
  if (!f) return 0;
  double n = 0;
  for (int c; (c = fgetc(f)) != EOF;)
    if (c == '\n') ++n;
  fclose(f);
  return n;
}

// `cmd` (after `before`) once more under perf stat, untimed: its system
// calls per entry of the set as a counter.  Nothing when not asked for or
// when perf cannot count.
void countCalls(benchmark::State& state, const std::string& before, const std::string& cmd, const char* set) {
  if (benchhost::env("ORVA_BENCH_SYSCALLS", "") != "1" || state.error_occurred()) return;
  const std::string out = gHost.work + "/perf.calls", script = gHost.work + "/perf.sh";
  remove(out.c_str());
  FILE* sh = fopen(script.c_str(), "w");
  if (!sh) return;
  fprintf(sh, "%s\n", cmd.c_str());
  fclose(sh);
  if (run(before) != 0 || run("perf stat -e raw_syscalls:sys_enter -x, -o '" + out + "' -- sh '" + script + "'") != 0)
    return;
  FILE* f = fopen(out.c_str(), "r");
  if (!f) return;
  char line[512];
  double calls = -1;
  while (fgets(line, sizeof line, f))
    if (strstr(line, ",raw_syscalls:sys_enter,")) calls = strtod(line, nullptr);
  fclose(f);
  const double entries = entriesOf(set);
  if (calls >= 0 && entries > 0) state.counters["syscalls_per_entry"] = benchmark::Counter(calls / entries);
}

void tarx(benchmark::State& state, const char* set) {
  const std::string dir = gHost.work + "/tarx";
  const std::string cmd = "tar -xf '" + gHost.work + "/" + set + ".tar' -C '" + dir + "'";
  benchhost::timed(state, cmd, fresh(dir));
  verify(state, dir, set);
  countCalls(state, fresh(dir), cmd, set);
}

// Restores drive `letter` into C:\<into>\; verbose output goes to a file,
// as a redirected console's would.
void restore(benchmark::State& state, char letter, const char* into, const std::string& extra, const char* set) {
  const std::string dir = gHost.driveC() + "/" + into;
  const std::string args = std::string("restore '") + letter + ":\\*' 'C:\\" + into + "\\' -subdir=yes " + extra;
  const std::string cmd = gHost.bxc(args, "'" + gHost.work + "/" + into + ".out'");
  benchhost::timed(state, cmd, "rm -rf '" + dir + "'");
  verify(state, dir, set);
  countCalls(state, "rm -rf '" + dir + "'", cmd, set);
}

void BM_tarx_mixed(benchmark::State& state) { tarx(state, "mixed"); }
void BM_restore_mixed(benchmark::State& state) { restore(state, 'M', "rm", "-quiet", "mixed"); }
void BM_latest_mixed(benchmark::State& state) { restore(state, 'M', "lm", "-quiet -latest", "mixed"); }
void BM_tarx_many(benchmark::State& state) { tarx(state, "many"); }
void BM_restore_many(benchmark::State& state) { restore(state, 'N', "rn", "", "many"); }

// Each measured once: one run of a whole restore is the figure asked for.
BENCHMARK(BM_tarx_mixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_restore_mixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_latest_mixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_tarx_many)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_restore_many)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

bool prepare() {
  gMixed = benchhost::env("ORVA_BENCH_MIXED", "/tmp/orva-bench/mixed");
  gMany = benchhost::env("ORVA_BENCH_MANY", "/tmp/orva-bench/many");
  if (!benchhost::ensureTree(gMixed, "mixed", "/tmp/orva-bench/mixed", "large/l3.bin") ||
      !benchhost::ensureTree(gMany, "many", "/tmp/orva-bench/many", "a99/b9"))
    return false;
  if (!gHost.prepare("restore", "BENCH", {{'M', gMixed}, {'N', gMany}})) return false;
  const std::string& w = gHost.work;
  for (const auto& [set, tree, letter] : {std::tuple{"mixed", gMixed, 'M'}, std::tuple{"many", gMany, 'N'}}) {
    fprintf(stderr, "backing up and walking the %s set\n", set);
    const std::string args = std::string("selective '") + letter + ":\\*' -subdir=yes -quiet";
    if (run(gHost.bxc(args, "'" + w + "/backup." + set + ".out'")) != 0 ||
        run("tar -cf '" + w + "/" + set + ".tar' -C '" + tree + "' .") != 0 ||
        run(walk() + "'" + tree + "' > '" + w + "/walk." + set + "'") != 0)
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!prepare()) {
    fprintf(stderr, "bench_restore: could not set up the host, the trees, the server or the backups\n");
    gHost.finish();
    return 1;
  }
  printf("mixed: %s, many: %s\n", gMixed.c_str(), gMany.c_str());
  int rc = runWithRatios(argc, argv,
                         {{"BM_restore_mixed", "BM_tarx_mixed"},
                          {"BM_latest_mixed", "BM_tarx_mixed"},
                          {"BM_restore_many", "BM_tarx_many"}});
  gHost.finish();
  return rc;
}
