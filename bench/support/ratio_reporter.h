// A console reporter that also keeps each run's bytes per second by its printed name, for the
// benchmarks that set a result beside a yardstick run in the same process.
#ifndef BENCH_SUPPORT_RATIO_REPORTER_H
#define BENCH_SUPPORT_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace nbbench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration) speed_[run.benchmark_name()] = it->second.value;
    }
  }
  // Bytes per second of the run named so ("BM_Name" or "BM_Name/arg"); 0 when it did not run.
  double speed(const std::string& name) const {
    auto it = speed_.find(name);
    return it == speed_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> speed_;
};

}  // namespace nbbench

#endif
