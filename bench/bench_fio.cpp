// The file I/O layer against the tools that do the same work, timed in one
// run:
//  - the incremental scan: fioGetDirList over 100,000 files in 1,000
//    folders (shared/bench/mkdata.py many; NTFS, security and stream sizes
//    read), descending into every directory, against
//    `find DIR -printf '%s %T@ %m\n'`;
//  - the backup stream of a 1 GiB file (mkdata.py big) read by fioRead in
//    the engine's 256 KiB buffers, warm cache, against `cat FILE > /dev/null`;
//  - that stream, held in memory as the restore receives it, written back
//    by fioWrite against `cat FILE > NEW` on the same file system;
//  - and, for reference only, `tar -cf - FILE | cat > /dev/null`.
// The pairs run in rounds, anchor first; each run carries its ratio to the
// anchor run before it, and the median of the rounds is printed at the end
// (on standard error for JSON and CSV).  BM_fioReadVsTar is fioRead again,
// set against tar.
//
// Trees: $ORVA_BENCH_DATA (default /tmp/orva-bench) holds "many" and "big",
// made by $ORVA_BENCH_MKDATA when missing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "bxmem.h"
#include "dirscan.h"
#include "errlog.h"
#include "fiosubsys.h"
#include "fspec.h"
#include "mempool.h"
#include "nlcat.h"
#include "nlsstr.h"
#include "optblock.h"
#include "orva/host.h"
#include "osinfo.h"
#include "ratioreporter.h"
#include "sdb.h"

namespace {

constexpr uint32_t kBuffer = 256 * 1024;
std::string gRoot, gMany, gBig, gStream, gOut;
long gEntries = 0;

void quiet(const char*) {}
int quietLog(const char*) { return 0; }

fileSpec* localSpec(const char* fs, const char* hl, const char* ll) {
  fileSpec* s = fmNewFileSpec(fs, hl, ll);
  fmSetDriveLetter(s, fs[0]);
  fmSetIsLocal(s, 1);
  return s;
}

long listTree(const std::string& hl) {
  fileSpec* s = localSpec("W:", hl.c_str(), "");
  int dirPool = mpCreate(64), objPool = mpCreate(64);
  fioDirList dirs = {}, objs = {};
  long n = 0;
  if (fioGetDirList(nullptr, dirPool, objPool, s, &dirs, &objs, 1, 1, 1, 1, 0) == 0) {
    n += objs.count;
    for (const fioDirEntry* e = dirs.head; e; e = e->next) n += listTree(hl + "\\" + e->name);
  }
  mpDestroy(dirPool);
  mpDestroy(objPool);
  fmDeleteFileSpec(s);
  return n;
}

void BM_dirlist(benchmark::State& state) {
  long n = 0;
  for (auto _ : state) n = listTree("");
  gEntries = n;
  state.counters["objects"] = (double)n;
}

void BM_find(benchmark::State& state) {
  std::string cmd = "find '" + gMany + "' -printf '%s %T@ %m\\n' > /dev/null";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("find failed");
}

void BM_fioRead(benchmark::State& state) {
  std::vector<uint8_t> buf(kBuffer);
  int64_t bytes = 0;
  for (auto _ : state) {
    fileSpec* s = localSpec("B:", "", "\\big");
    fioHandle* h = nullptr;
    if (fioOpen(s, nullptr, FIO_MODE_READ, 0, &h) != 0) {
      state.SkipWithError("fioOpen failed");
      fmDeleteFileSpec(s);
      break;
    }
    uint64_t total = 0;
    for (;;) {
      uint32_t n = 0;
      int rc = fioRead(h, buf.data(), kBuffer, &n);
      total += n;
      if (rc) break;
    }
    fioClose(h);
    fmDeleteFileSpec(s);
    benchmark::DoNotOptimize(total);
    bytes += (int64_t)total;
  }
  state.SetBytesProcessed(bytes);
}

void BM_cat(benchmark::State& state) {
  std::string cmd = "cat '" + gBig + "' > /dev/null";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
}

// The stream as the restore gets it: in memory, handed over a buffer at a
// time (mapped once, outside the timing).
const uint8_t* gStreamData = nullptr;
size_t gStreamSize = 0;

void BM_fioWrite(benchmark::State& state) {
  for (auto _ : state) {
    unlink((gRoot + "/restored").c_str());
    fileSpec* s = localSpec("B:", "", "\\restored");
    fioHandle* h = nullptr;
    if (!gStreamData || fioOpen(s, nullptr, FIO_MODE_WRITE, 0, &h) != 0) {
      state.SkipWithError("open failed");
      fmDeleteFileSpec(s);
      break;
    }
    for (size_t at = 0; at < gStreamSize; at += kBuffer) {
      uint32_t n = (uint32_t)std::min<size_t>(kBuffer, gStreamSize - at), used = 0;
      if (fioWrite(h, gStreamData + at, n, &used) != 0) {
        state.SkipWithError("fioWrite failed");
        break;
      }
    }
    fioClose(h);
    fmDeleteFileSpec(s);
  }
}

void BM_catNew(benchmark::State& state) {
  std::string cmd = "cat '" + gBig + "' > '" + gRoot + "/catcopy'";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  unlink((gRoot + "/catcopy").c_str());
}

void BM_tar(benchmark::State& state) {
  std::string cmd = "tar -C '" + gRoot + "' -cf - big | cat > /dev/null";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("tar failed");
}

bool make(const std::string& kind, const std::string& target, const std::string& probe) {
  struct stat st;
  if (stat(probe.c_str(), &st) == 0) return true;
  const char* mk = getenv("ORVA_BENCH_MKDATA");
  std::string script = mk && *mk ? mk : ORVA_BENCH_MKDATA;
  std::string cmd = "mkdir -p '" + gRoot + "' && python3 '" + script + "' " + kind + " '" + target + "'";
  fprintf(stderr, "making %s\n", target.c_str());
  return system(cmd.c_str()) == 0;
}

bool prepare() {
  const char* d = getenv("ORVA_BENCH_DATA");
  gRoot = d && *d ? d : "/tmp/orva-bench";
  gMany = gRoot + "/many";
  gBig = gRoot + "/big";
  gStream = gRoot + "/big.stream";
  if (!make("many", gMany, gMany + "/a99/b9") || !make("big", gBig, gBig + ".changed")) return false;
  char host[] = "/tmp/orva-bench-host-XXXXXX";
  if (!mkdtemp(host)) return false;
  setenv("ORVA_HOST_DIR", host, 1);
  hostReset();
  hostSetOs("2000", "server");
  if (!hostMapDrive('W', gMany) || !hostMapDrive('B', gRoot)) return false;
  bxmemInit();
  mpInit();
  nlGlobalInit(quiet, quiet, quiet, quiet, quiet, quiet, quiet, quiet, quiet);
  nlStrTableFill();
  logMsgSetSink(quietLog);
  fioInstallSeams();
  fioLockCreate();
  static optionObject* opts = new_OptionObject(ctCLBackup, nullptr);
  optSetProcessOptionObject(opts);
  enablePrivilege("SeSecurityPrivilege");
  enablePrivilege("SeBackupPrivilege");
  enablePrivilege("SeRestorePrivilege");
  // The stream fioWrite restores: the one fioRead makes of the big file.
  struct stat st;
  if (stat(gStream.c_str(), &st) != 0 || st.st_size < (1ll << 30)) {
    FILE* out = fopen(gStream.c_str(), "wb");
    fileSpec* s = localSpec("B:", "", "\\big");
    fioHandle* h = nullptr;
    if (!out || fioOpen(s, nullptr, FIO_MODE_READ, 0, &h) != 0) return false;
    std::vector<uint8_t> buf(kBuffer);
    for (;;) {
      uint32_t n = 0;
      int rc = fioRead(h, buf.data(), kBuffer, &n);
      fwrite(buf.data(), 1, n, out);
      if (rc) break;
    }
    fioClose(h);
    fmDeleteFileSpec(s);
    fclose(out);
  }
  int fd = open(gStream.c_str(), O_RDONLY);
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  void* m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return false;
  gStreamData = static_cast<const uint8_t*>(m);
  gStreamSize = (size_t)st.st_size;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!prepare()) {
    fprintf(stderr, "cannot prepare the trees or the host\n");
    return 1;
  }
  constexpr int kRounds = 3;
  auto add = [](const std::string& name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  for (int r = 1; r <= kRounds; ++r) {
    const std::string round = "/round:" + std::to_string(r);
    add("BM_find" + round, BM_find);
    add("BM_dirlist" + round, BM_dirlist);
    add("BM_cat" + round, BM_cat);
    add("BM_fioRead" + round, BM_fioRead);
    add("BM_catNew" + round, BM_catNew);
    add("BM_fioWrite" + round, BM_fioWrite);
    add("BM_tar" + round, BM_tar);
    add("BM_fioReadVsTar" + round, BM_fioRead);
  }
  int rc = runWithRatios(argc, argv,
                         {{"BM_dirlist", "BM_find"}, {"BM_fioRead", "BM_cat"}, {"BM_fioWrite", "BM_catNew"},
                          {"BM_fioReadVsTar", "BM_tar"}});
  unlink((gRoot + "/restored").c_str());
  std::string cleanup = "rm -rf '" + hostDirectory() + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", hostDirectory().c_str());
  return rc;
}
