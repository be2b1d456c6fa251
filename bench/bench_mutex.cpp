// The platform mutex (psMutex) and the recursive mutex on it (pkMutex)
// against pthread_mutex_t, the anchor, and std::mutex: a short critical
// section on shared data and a little work outside it, with 1 thread (the
// uncontended cost) and 8 threads (contention, where a spinning lock burns
// CPU time that a parking one does not).  Wall and CPU time are both
// reported; the ratios to pthread_mutex_t are printed per round and as the
// median of the rounds, whose sides alternate.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include "ratioreporter.h"
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include "psthread.h"

namespace {

constexpr int kRounds = 5;
constexpr double kRoundSeconds = 0.3;

struct alignas(64) Shared {
  uint64_t words[4] = {1, 2, 3, 4};
};
Shared gShared;

// A few dependent steps on the shared words, and as many on a local value.
inline void inside() {
  for (uint64_t& w : gShared.words) w = w * 6364136223846793005u + 1442695040888963407u;
}
inline uint64_t outside(uint64_t v) {
  for (int i = 0; i < 4; ++i) v = v * 6364136223846793005u + 1442695040888963407u;
  return v;
}

pthread_mutex_t gPthread = PTHREAD_MUTEX_INITIALIZER;
std::mutex gStd;
psMutex gPs;
pkMutex* gPk = nullptr;

struct Pthread {
  static void lock() { pthread_mutex_lock(&gPthread); }
  static void unlock() { pthread_mutex_unlock(&gPthread); }
};
struct Std {
  static void lock() { gStd.lock(); }
  static void unlock() { gStd.unlock(); }
};
struct Ps {
  static void lock() { psMutexLock(&gPs); }
  static void unlock() { psMutexUnlock(&gPs); }
};
struct Pk {
  static void lock() { pkMutexAcquire(gPk); }
  static void unlock() { pkMutexRelease(gPk); }
};

template <class M>
void run(benchmark::State& state) {
  uint64_t v = (uint64_t)state.thread_index() + 1;
  for (auto _ : state) {
    M::lock();
    inside();
    M::unlock();
    v = outside(v);
  }
  benchmark::DoNotOptimize(v);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  // The C library takes its own locks without atomic operations until a
  // second thread exists; the engine's mutexes matter only once one does.
  std::thread([] {}).join();
  psThreadInit(1);
  if (psMutexCreate(&gPs) != 0 || !(gPk = pkMutexCreate())) {
    fprintf(stderr, "bench_mutex: cannot create the mutexes\n");
    return 1;
  }
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> sides[] = {
      {"BM_pthread", run<Pthread>}, {"BM_stdmutex", run<Std>}, {"BM_psMutex", run<Ps>}, {"BM_pkMutex", run<Pk>}};
  for (int r = 1; r <= kRounds; ++r)
    for (int threads : {1, 8})
      for (const auto& [name, fn] : sides)
        benchmark::RegisterBenchmark((std::string(name) + "/round:" + std::to_string(r)).c_str(), fn)
            ->Threads(threads)
            ->MinTime(kRoundSeconds)
            ->UseRealTime();
  int rc = runWithRatios(argc, argv,
                         {{"BM_stdmutex", "BM_pthread"}, {"BM_psMutex", "BM_pthread"}, {"BM_pkMutex", "BM_pthread"}});
  pkMutexDestroy(gPk);
  psMutexDestroy(&gPs);
  return rc;
}
