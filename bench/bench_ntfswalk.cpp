// The incremental-scan walk over the platform layer's NTFS model against
// find(1): 100,000 files in 1,000 folders (shared/bench/mkdata.py many),
// listed with FindFirstFileW/FindNextFileW; for each entry its attributes,
// the sizes of its owner, group and DACL descriptors (GetFileSecurityW)
// and its streams (the "bxmntapi.dll" enumeration through a handle).  The
// anchor is `find DIR -printf '%s %T@ %m\n'`, timed in the same run, in
// rounds that alternate the two; each run carries its ratio to the find
// before it, and the median over the rounds is printed at the end (on
// standard error for JSON and CSV).
//
// The tree is $ORVA_BENCH_DATA/many (default /tmp/orva-bench/many), as for
// the other benches; it is made once when it is missing, by
// $ORVA_BENCH_MKDATA (default the path CMake was given as ORVA_BENCH_MKDATA).
#include <benchmark/benchmark.h>
#include "ratioreporter.h"
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "orva/host.h"
#include "orvawin.h"

namespace {

std::string gData;
long gEntries = 0;
BXM_FIND_FIRST_STREAM_FN gFirst;
BXM_FIND_NEXT_STREAM_FN gNext;
BXM_FIND_STREAM_CLOSE_FN gClose;

std::u16string u(const std::string& s) { return std::u16string(s.begin(), s.end()); }
LPCWSTR w(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

struct Totals {
  long entries = 0, streams = 0;
  unsigned long long sdBytes = 0, attrs = 0;
};

void walk(const std::u16string& dir, Totals& t) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(w(dir + u"\\*"), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::u16string name(reinterpret_cast<const char16_t*>(fd.cFileName));
    if (name == u"." || name == u"..") continue;
    std::u16string full = dir + u"\\" + name;
    ++t.entries;
    t.attrs += fd.dwFileAttributes;
    for (SECURITY_INFORMATION what : {OWNER_SECURITY_INFORMATION, GROUP_SECURITY_INFORMATION, DACL_SECURITY_INFORMATION}) {
      DWORD need = 0;
      if (!GetFileSecurityW(w(full), what, nullptr, 0, &need) && GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        t.sdBytes += need;
    }
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      walk(full, t);
      continue;
    }
    HANDLE f = CreateFileW(w(full), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (f == INVALID_HANDLE_VALUE) continue;
    BXM_BACKUP_STREAM rec;
    LPVOID search = nullptr;
    if (gFirst(f, &rec, &search)) {
      do ++t.streams;
      while (gNext(search, &rec));
      gClose(search);
    }
    CloseHandle(f);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

void BM_walk(benchmark::State& state) {
  Totals t;
  for (auto _ : state) {
    t = Totals();
    walk(u("W:"), t);
    benchmark::DoNotOptimize(t.sdBytes);
  }
  gEntries = t.entries;
  state.counters["entries"] = (double)t.entries;
  state.counters["streams"] = (double)t.streams;
  state.SetItemsProcessed(state.iterations() * t.entries);
}

void BM_find(benchmark::State& state) {
  std::string cmd = "find '" + gData + "' -printf '%s %T@ %m\\n' > /dev/null";
  for (auto _ : state)
    if (system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  state.SetItemsProcessed(state.iterations() * (gEntries ? gEntries : 101000));
}

bool prepare() {
  const char* d = getenv("ORVA_BENCH_DATA");
  gData = std::string(d && *d ? d : "/tmp/orva-bench") + "/many";
  struct stat st;
  if (stat((gData + "/a99/b9").c_str(), &st) != 0) {
    std::string parent = gData.substr(0, gData.find_last_of('/'));
    const char* mk = getenv("ORVA_BENCH_MKDATA");
    std::string script = mk && *mk ? mk : ORVA_BENCH_MKDATA;
    std::string cmd = "mkdir -p '" + parent + "' && python3 '" + script + "' many '" + gData + "'";
    fprintf(stderr, "making %s\n", gData.c_str());
    if (system(cmd.c_str()) != 0) return false;
  }
  char host[] = "/tmp/orva-bench-host-XXXXXX";
  if (!mkdtemp(host)) return false;
  setenv("ORVA_HOST_DIR", host, 1);
  hostReset();
  hostSetOs("2000", "server");
  if (!hostMapDrive('W', gData)) return false;
  HMODULE m = LoadLibraryA("bxmntapi.dll");
  if (!m) return false;
  gFirst = reinterpret_cast<BXM_FIND_FIRST_STREAM_FN>(GetProcAddress(m, MAKEINTRESOURCEA(BXMNTAPI_FIND_FIRST_STREAM)));
  gNext = reinterpret_cast<BXM_FIND_NEXT_STREAM_FN>(GetProcAddress(m, MAKEINTRESOURCEA(BXMNTAPI_FIND_NEXT_STREAM)));
  gClose = reinterpret_cast<BXM_FIND_STREAM_CLOSE_FN>(GetProcAddress(m, MAKEINTRESOURCEA(BXMNTAPI_FIND_STREAM_CLOSE)));
  return gFirst && gNext && gClose;
}

}  // namespace

int main(int argc, char** argv) {
  if (!prepare()) {
    fprintf(stderr, "cannot prepare the tree or the host\n");
    return 1;
  }
  constexpr int kRounds = 5;
  for (int r = 1; r <= kRounds; ++r) {
    const std::string round = "/round:" + std::to_string(r);
    benchmark::RegisterBenchmark(("BM_find" + round).c_str(), BM_find)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("BM_walk" + round).c_str(), BM_walk)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  int rc = runWithRatios(argc, argv, {{"BM_walk", "BM_find"}});
  std::string cleanup = "rm -rf '" + hostDirectory() + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", hostDirectory().c_str());
  return rc;
}
