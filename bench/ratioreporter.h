// A console reporter that keeps each run's real time per iteration (the
// median when repeated), so a benchmark can print ratios of two runs.
#pragma once
#include <benchmark/benchmark.h>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration)
        last[r.run_name.str()] = r.GetAdjustedRealTime();
      else if (r.aggregate_name == "median")
        median[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    auto m = median.find(name);
    if (m != median.end()) return m->second;
    auto l = last.find(name);
    return l != last.end() ? l->second : 0;
  }
  std::map<std::string, double> last, median;
};
