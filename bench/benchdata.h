// The benchmark data sets of the shared mkdata.py (the "mixed" tree, the
// "big" file pair): found under ORVA_BENCH_DATA, else made once under the
// build tree's bench-data folder with the script (ORVA_BENCH_MKDATA).
#pragma once
#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchdata {

inline bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

inline std::string dataDir() {
  if (const char* d = std::getenv("ORVA_BENCH_DATA")) return d;
  return std::string(ORVA_BINARY_DIR) + "/bench-data";
}

inline std::string script() { return exists(ORVA_BENCH_MKDATA) ? ORVA_BENCH_MKDATA : ""; }

// The path of the set's file (made when missing): "" when it cannot be had.
inline std::string ensure(const std::string& kind, const std::string& target, const std::string& probe) {
  const std::string dir = dataDir();
  const std::string path = dir + "/" + probe;
  if (exists(path)) return path;
  const std::string s = script();
  if (s.empty()) {
    std::fprintf(stderr, "no data: set ORVA_BENCH_DATA or provide shared/bench/mkdata.py\n");
    return "";
  }
  std::string cmd = "mkdir -p '" + dir + "' && cd '" + dir + "' && python3 '" + s + "' " + kind + " " + target;
  std::fprintf(stderr, "making the %s set: %s\n", kind.c_str(), cmd.c_str());
  if (std::system(cmd.c_str()) != 0 || !exists(path)) return "";
  return path;
}

inline std::vector<unsigned char> readAll(const std::string& path) {
  std::vector<unsigned char> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::fseek(f, 0, SEEK_END);
  long n = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  out.resize(n > 0 ? (size_t)n : 0);
  if (n > 0 && std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
  std::fclose(f);
  return out;
}

inline double seconds(const std::chrono::steady_clock::time_point& a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// The median of three runs of fn (seconds).
template <class F>
double median3(F fn) {
  double t[3];
  for (double& x : t) {
    auto a = std::chrono::steady_clock::now();
    fn();
    x = seconds(a);
  }
  if (t[0] > t[1]) std::swap(t[0], t[1]);
  if (t[1] > t[2]) std::swap(t[1], t[2]);
  if (t[0] > t[1]) std::swap(t[0], t[1]);
  return t[1];
}

inline long long fileSize(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

}  // namespace benchdata
