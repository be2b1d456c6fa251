// The include/exclude matcher against fnmatch(3): 10,000 paths, each tested
// against all 200 statements of a typical list.  The fnmatch patterns say
// the same with its own means ('*' also stands for "..." and the drive, the
// backslash is no escape).  Both report paths per second; the ratio
// (mxMatch time / fnmatch time) is printed per round and as the median of
// the rounds.
#include <benchmark/benchmark.h>
#include "ratioreporter.h"
#include <fnmatch.h>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>
#include "bxmem.h"
#include "mxmatch.h"
#include "nlsstr.h"

namespace {

constexpr int kStatements = 200;
constexpr int kPaths = 10000;

struct Statement {
  std::vector<unsigned char> compiled;
  std::string fn;  // the fnmatch form
};
std::vector<Statement> gStatements;
std::vector<std::string> gPaths;
specialChars gChars;

const char* const kDirs[] = {"USERS",  "ADMIN", "DOCS",  "TEMP",  "PROJECTS", "SRC",   "BUILD",
                             "CACHE",  "DATA",  "LOGS",  "WORK",  "PROGRAM FILES", "APP",
                             "CONFIG", "OLD",   "MAIL",  "PHOTOS", "BACKUP", "WINNT", "SYSTEM32"};
const char* const kExts[] = {".TMP", ".DOC", ".TXT", ".DLL", ".EXE", ".LOG", ".BAK", ".OBJ",
                             ".CPP", ".H",   ".JPG", ".XLS", ".PST", ".ZIP"};

std::string pick(std::mt19937& rng, const char* const* list, size_t n) { return list[rng() % n]; }
#define PICK(list) pick(rng, list, sizeof list / sizeof *list)

// The fnmatch form: its '*' crosses separators, so "\...\" becomes "\",
// and a relative pattern gets a leading "*\".
std::string fnForm(const std::string& pattern) {
  const bool absolute = pattern[0] == '\\' || (pattern.size() > 1 && pattern[1] == ':');
  std::string fn = (absolute || pattern[0] == '*') ? "" : "*\\";
  for (size_t i = 0; i < pattern.size(); ++i) {
    fn += pattern[i];
    if (pattern.compare(i, 5, "\\...\\") == 0) i += 4;  // keep one separator
  }
  return fn;
}

// Concatenation without temporaries (GCC 12 warns falsely about those).
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

void add(const std::string& pattern) {
  unsigned char buf[MX_MAX_PATTERN];
  uint32_t len = 0;
  if (mxCompile(pattern.c_str(), buf, sizeof buf, &len, &gChars, 0) != 0) {
    fprintf(stderr, "cannot compile %s\n", pattern.c_str());
    return;
  }
  gStatements.push_back({std::vector<unsigned char>(buf, buf + len), fnForm(pattern)});
}

void makeWorkload() {
  mxGetSpecialChars(MX_PLATFORM_TYPE_THIS, &gChars);
  std::mt19937 rng(42);
  for (int i = 0; (int)gStatements.size() < kStatements; ++i) {
    const std::string d = PICK(kDirs), d2 = PICK(kDirs), e = PICK(kExts);
    const std::string n = std::to_string(i);
    std::string p;
    switch (i % 8) {
      case 0:  // any file of a type anywhere
        p = join({"*", e});
        break;
      case 1:  // a tree of a drive
        p = join({"C:\\", d, n, "\\...\\*"});
        break;
      case 2:  // the files of one directory
        p = join({"C:\\", d, "\\", d2, n, "\\*"});
        break;
      case 3:  // a share's tree
        p = join({"\\\\FILESRV\\", d, n, "\\...\\*", e});
        break;
      case 4:  // every user's directory of a kind
        p = join({"C:\\USERS\\*\\", d, "\\...\\*"});
        break;
      case 5:  // a directory name at any depth
        p = join({d, n, "\\*", e});
        break;
      case 6:  // wildcards and classes within names
        p = join({"C:\\", d, "?\\[A-F]*", e});
        break;
      case 7:  // one file
        p = join({"D:\\", d, "\\", d2, "\\FILE", n, e});
        break;
    }
    add(p);
  }
  const char* const roots[] = {"C:", "C:", "C:", "D:", "\\\\FILESRV\\DOCS3", "\\\\FILESRV\\MAIL"};
  for (int i = 0; i < kPaths; ++i) {
    std::string p = PICK(roots);
    int depth = 1 + (int)(rng() % 7);
    for (int k = 0; k < depth; ++k) {
      p += "\\";
      p += PICK(kDirs);
      if (rng() % 4 == 0) p += std::to_string(rng() % 200);
    }
    p += "\\";
    p += (char)('A' + rng() % 26);
    p += "FILE";
    p += std::to_string(rng() % 300);
    p += PICK(kExts);
    gPaths.push_back(p);
  }
}

void BM_mxMatch(benchmark::State& state) {
  long matches = 0;
  for (auto _ : state) {
    for (const std::string& p : gPaths)
      for (const Statement& s : gStatements) matches += mxMatch(s.compiled.data(), p.c_str(), &gChars);
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
  state.counters["matches"] = (double)matches / (double)state.iterations();
}

void BM_fnmatch(benchmark::State& state) {
  long matches = 0;
  for (auto _ : state) {
    for (const std::string& p : gPaths)
      for (const Statement& s : gStatements) matches += fnmatch(s.fn.c_str(), p.c_str(), FNM_NOESCAPE) == 0;
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(state.iterations() * kPaths);
  state.counters["matches"] = (double)matches / (double)state.iterations();
}

// The two sides alternate in short rounds, so that a change in the machine's
// load falls on both; the median of the rounds' ratios is the figure.
constexpr int kRounds = 15;
constexpr double kRoundSeconds = 0.2;

}  // namespace

int main(int argc, char** argv) {
  if (bxmemInit() != 0) {
    fprintf(stderr, "bxmemInit failed\n");
    return 1;
  }
  psInitCodePage();
  makeWorkload();
  for (int r = 1; r <= kRounds; ++r) {
    const std::string round = "/round:" + std::to_string(r);
    using Fn = void (*)(benchmark::State&);
    for (auto [name, fn] : {std::pair<std::string, Fn>{"BM_fnmatch", BM_fnmatch}, {"BM_mxMatch", BM_mxMatch}})
      benchmark::RegisterBenchmark((name + round).c_str(), fn)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(kRoundSeconds)
          ->UseRealTime();
  }
  fprintf(stderr, "%d paths x %d statements per iteration\n", kPaths, (int)gStatements.size());
  return runWithRatios(argc, argv, {{"BM_mxMatch", "BM_fnmatch"}});
}
