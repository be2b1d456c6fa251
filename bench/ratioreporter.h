// Ratios to an anchor measured in the same run, in every output mode.
//
// RatioReporter hands every run to the reporter the flags choose (console,
// JSON or CSV; or the one it is given) after adding, to each run of a
// subject whose anchor already ran, the counters "ratio" (real time over
// the anchor's) and "cpu_ratio" (CPU time over the anchor's).  A subject is
// named by its benchmark name (what comes before the first '/'); its anchor
// run is the one with the same rest of the name and of the same kind (one
// measurement, or the mean or median of repetitions), so register the
// anchor first.  Benchmarks registered as "NAME/round:N" alternate the two
// sides; summary() prints one line per subject with the median of the
// rounds' ratios, on standard output for the console and on standard error
// for JSON and CSV, so those stay parseable.
#pragma once
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::BenchmarkReporter {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;  // subject, anchor

  explicit RatioReporter(Pairs pairs = {}, benchmark::BenchmarkReporter* out = nullptr)
      : pairs_(std::move(pairs)), out_(out ? out : benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override {
    out_->SetOutputStream(&GetOutputStream());
    out_->SetErrorStream(&GetErrorStream());
    return out_->ReportContext(context);
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown(runs);
    for (Run& r : shown) {
      if (r.error_occurred) continue;
      const std::string kind = kindOf(r);
      if (kind.empty()) continue;  // spreads, not times
      const std::string name = r.run_name.str();
      const double real = r.GetAdjustedRealTime(), cpu = r.GetAdjustedCPUTime();
      times_[name + "|" + kind] = {real, cpu};
      if (r.run_type == Run::RT_Iteration)
        last[name] = real;
      else if (kind == "median")
        median[name] = real;
      std::string anchor;
      if (!anchorOf(r, &anchor)) continue;
      auto a = times_.find(anchor + "|" + kind);
      if (a == times_.end() || a->second.first <= 0 || a->second.second <= 0) continue;
      const double rr = real / a->second.first, cr = cpu / a->second.second;
      r.counters["ratio"] = benchmark::Counter(rr);
      r.counters["cpu_ratio"] = benchmark::Counter(cr);
      Result& res = results_[key(r)];
      res.anchor = anchorKey(r);
      res.kinds[kind].push_back({rr, cr});
    }
    // CSV has one column per counter and wants it in every row: 1 for an
    // anchor, nothing known for the rest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (dynamic_cast<benchmark::CSVReporter*>(out_)) {
#pragma GCC diagnostic pop
      for (Run& r : shown) {
        if (r.counters.count("ratio")) continue;
        const double v = isAnchor(r) && !kindOf(r).empty() ? 1.0 : std::nan("");
        r.counters["ratio"] = benchmark::Counter(v);
        r.counters["cpu_ratio"] = benchmark::Counter(v);
      }
    }
    out_->ReportRuns(shown);
  }

  void Finalize() override { out_->Finalize(); }

  // One line per subject: the ratios of its medians when repeated, else of
  // its means, else of its single measurements; over rounds, the median.
  void summary() const {
    FILE* to = dynamic_cast<benchmark::ConsoleReporter*>(out_) ? stdout : stderr;
    fflush(stdout);
    for (const auto& [subject, res] : results_) {
      const std::vector<std::pair<double, double>>* v = nullptr;
      for (const char* k : {"median", "mean", "one"}) {
        auto it = res.kinds.find(k);
        if (it != res.kinds.end()) {
          v = &it->second;
          break;
        }
      }
      if (!v || v->empty()) continue;
      std::vector<double> rr, cr;
      for (const auto& [a, b] : *v) {
        rr.push_back(a);
        cr.push_back(b);
      }
      if (v->size() > 1)
        fprintf(to, "ratio %s / %s: %.2f (CPU %.2f), median of %zu rounds (%.2f to %.2f)\n", subject.c_str(),
                res.anchor.c_str(), mid(rr), mid(cr), v->size(), *std::min_element(rr.begin(), rr.end()),
                *std::max_element(rr.begin(), rr.end()));
      else
        fprintf(to, "ratio %s / %s: %.2f (CPU %.2f)\n", subject.c_str(), res.anchor.c_str(), rr[0], cr[0]);
    }
    fflush(to);
  }

  // The real time of a run by its full name: the median of its repetitions,
  // else its last measurement; 0 when it did not run.
  double time(const std::string& name) const {
    auto m = median.find(name);
    if (m != median.end()) return m->second;
    auto l = last.find(name);
    return l != last.end() ? l->second : 0;
  }
  std::map<std::string, double> last, median;

  // The reporter for --benchmark_out in the format --benchmark_out_format
  // names (JSON by default), or null without --benchmark_out.  Read the
  // arguments before benchmark::Initialize takes its flags out of them.
  static std::unique_ptr<benchmark::BenchmarkReporter> fileReporter(int argc, char** argv) {
    bool out = false;
    std::string format = "json";
    for (int i = 1; i < argc; ++i) {
      if (std::strncmp(argv[i], "--benchmark_out=", 16) == 0) out = true;
      if (std::strncmp(argv[i], "--benchmark_out_format=", 23) == 0) format = argv[i] + 23;
    }
    if (!out) return nullptr;
    if (format == "console") return std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_None);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (format == "csv") return std::make_unique<benchmark::CSVReporter>();
#pragma GCC diagnostic pop
    return std::make_unique<benchmark::JSONReporter>();
  }

 private:
  struct Result {
    std::string anchor;
    std::map<std::string, std::vector<std::pair<double, double>>> kinds;
  };

  static std::string kindOf(const Run& r) {
    if (r.run_type == Run::RT_Iteration) return "one";
    if (r.aggregate_name == "mean" || r.aggregate_name == "median") return r.aggregate_name;
    return "";
  }
  static std::string baseOf(const std::string& function) { return function.substr(0, function.find('/')); }
  // The function name without its "/round:N" part.
  static std::string withoutRound(const std::string& function) {
    std::string f = function;
    size_t at = f.find("/round:");
    if (at != std::string::npos) {
      size_t end = f.find('/', at + 1);
      f.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    return f;
  }
  bool isAnchor(const Run& r) const {
    const std::string base = baseOf(r.run_name.function_name);
    for (const auto& [s, a] : pairs_)
      if (a == base) return true;
    return false;
  }
  const std::string* anchorBase(const Run& r) const {
    const std::string base = baseOf(r.run_name.function_name);
    for (const auto& [s, a] : pairs_)
      if (s == base) return &a;
    return nullptr;
  }
  bool anchorOf(const Run& r, std::string* anchor) const {
    const std::string* a = anchorBase(r);
    if (!a) return false;
    benchmark::BenchmarkName n = r.run_name;
    n.function_name = *a + n.function_name.substr(baseOf(n.function_name).size());
    *anchor = n.str();
    return true;
  }
  // Subject and anchor by name, rounds left out: the summary's lines.
  static std::string roundless(const Run& r, const std::string& function) {
    benchmark::BenchmarkName n = r.run_name;
    n.function_name = withoutRound(function);
    return n.str();
  }
  std::string key(const Run& r) const { return roundless(r, r.run_name.function_name); }
  std::string anchorKey(const Run& r) const {
    const std::string* a = anchorBase(r);
    const std::string& f = r.run_name.function_name;
    return roundless(r, *a + f.substr(baseOf(f).size()));
  }
  static double mid(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  Pairs pairs_;
  benchmark::BenchmarkReporter* out_;
  std::map<std::string, std::pair<double, double>> times_;
  std::map<std::string, Result> results_;
};

// Runs the registered benchmarks through ratio reporters on the display and,
// with --benchmark_out, on the file; prints the summary.  Call in place of
// benchmark::Initialize and benchmark::RunSpecifiedBenchmarks.  1 on bad
// arguments, else 0.
inline int runWithRatios(int argc, char** argv, const RatioReporter::Pairs& pairs) {
  std::unique_ptr<benchmark::BenchmarkReporter> file = RatioReporter::fileReporter(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter display(pairs);
  std::unique_ptr<RatioReporter> toFile;
  if (file) toFile = std::make_unique<RatioReporter>(pairs, file.get());
  benchmark::RunSpecifiedBenchmarks(&display, toFile.get());
  display.summary();
  benchmark::Shutdown();
  return 0;
}
