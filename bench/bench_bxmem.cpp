// bxmem against the C library's malloc on a mixed small-block workload:
// mostly 8..512 bytes, some up to 4 KB, freed in random order, with 1 and 8
// threads.  The ratios (bxmem time / malloc time) are printed with each run
// and, as the median of alternating rounds, at the end.
#include <benchmark/benchmark.h>
#include "ratioreporter.h"
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "bxmem.h"
#include "psthread.h"

namespace {

constexpr int kMaxThreads = 8;
constexpr unsigned kSlots = 2048;     // live blocks per thread
constexpr unsigned kOps = 1u << 16;   // length of each thread's recorded sequence

struct Workload {
  std::vector<unsigned> slot;
  std::vector<long> size;
};
Workload gWork[kMaxThreads];

void makeWorkloads() {
  for (int t = 0; t < kMaxThreads; ++t) {
    std::mt19937 rng(1000 + t);
    Workload& w = gWork[t];
    w.slot.resize(kOps);
    w.size.resize(kOps);
    for (unsigned i = 0; i < kOps; ++i) {
      w.slot[i] = rng() % kSlots;
      unsigned r = rng() % 100;
      w.size[i] = r < 90 ? 8 + (long)(rng() % 505) : 513 + (long)(rng() % 3584);
    }
  }
}

struct Malloc {
  static void* alloc(long n) { return malloc((size_t)n); }
  static void release(void* p) { free(p); }
};
struct Bxmem {
  static void* alloc(long n) { return bxmemAlloc(n, "bench.cpp", 1); }
  static void release(void* p) { bxmemFree(p, "bench.cpp", 2); }
};

// One iteration frees a random live block and allocates its replacement.
template <class A>
void mixed(benchmark::State& state) {
  const Workload& w = gWork[state.thread_index() % kMaxThreads];
  std::vector<void*> live(kSlots, nullptr);
  for (unsigned s = 0; s < kSlots; ++s) live[s] = A::alloc(w.size[s]);
  unsigned i = 0;
  for (auto _ : state) {
    unsigned s = w.slot[i];
    A::release(live[s]);
    void* p = A::alloc(w.size[i]);
    *static_cast<char*>(p) = (char)i;
    live[s] = p;
    benchmark::DoNotOptimize(p);
    i = (i + 1) & (kOps - 1);
  }
  for (void* p : live) A::release(p);
  state.SetItemsProcessed(state.iterations());
}

void BM_Malloc(benchmark::State& state) { mixed<Malloc>(state); }
void BM_Bxmem(benchmark::State& state) { mixed<Bxmem>(state); }
// The same with the thread layer single-threaded, where the heap's mutex
// does nothing: the allocator's own share of the cost.
void BM_BxmemNoLock(benchmark::State& state) {
  psThreadInit(0);
  mixed<Bxmem>(state);
  psThreadInit(1);
}

constexpr int kRounds = 5;
constexpr double kRoundSeconds = 0.3;

// Rounds that alternate the sides, so that a change in the machine's load
// falls on both; the summary gives the median of the rounds' ratios.
void registerRounds() {
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> sides[] = {
      {"BM_Malloc", BM_Malloc}, {"BM_Bxmem", BM_Bxmem}, {"BM_BxmemNoLock", BM_BxmemNoLock}};
  for (int r = 1; r <= kRounds; ++r)
    for (int threads : {1, 8})
      for (const auto& [name, fn] : sides) {
        if (fn == BM_BxmemNoLock && threads != 1) continue;
        benchmark::RegisterBenchmark((std::string(name) + "/round:" + std::to_string(r)).c_str(), fn)
            ->Threads(threads)
            ->MinTime(kRoundSeconds)
            ->UseRealTime();
      }
}

}  // namespace

int main(int argc, char** argv) {
  // Both sides in a process that has a second thread, as the engine is
  // when its heap lock is live: the C library skips its own atomic
  // operations until one exists.
  std::thread([] {}).join();
  makeWorkloads();
  registerRounds();
  if (bxmemInit() != 0) {
    fprintf(stderr, "bxmemInit failed\n");
    return 1;
  }
  int rc = runWithRatios(argc, argv, {{"BM_Bxmem", "BM_Malloc"}, {"BM_BxmemNoLock", "BM_Malloc"}});
  bxmemTerm();
  return rc;
}
