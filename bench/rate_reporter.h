#pragma once
// The console reporter of the benchmark programs that print a ratio after
// the table: it keeps one counter of every run by benchmark name.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(std::string counter = "items_per_second") : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find(counter_);
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The counter of the first benchmark whose name starts with prefix; 0
  // when there is none.
  double Rate(const std::string& prefix) const {
    for (const auto& [name, rate] : rates_) {
      if (name.rfind(prefix, 0) == 0) return rate;
    }
    return 0;
  }

 private:
  std::string counter_;
  std::map<std::string, double> rates_;
};

// For each benchmark run with ->Threads(1)->Threads(8)->UseRealTime() and
// items per second counted: the wall-clock time one thread spends per item
// at 1 and at 8 threads (the threads' rate shared out among them) and the
// ratio (1.0: the threads do not slow each other down). note follows the
// line of the first name.
inline void PrintThreadScaling(const RateReporter& reporter, std::initializer_list<const char*> names,
                               const char* note = "") {
  bool first = true;
  for (const char* name : names) {
    const std::string base = std::string(name) + "/real_time/threads:";
    const double one = reporter.Rate(base + "1");
    const double eight = reporter.Rate(base + "8");
    if (one > 0 && eight > 0) {
      const double one_ns = 1e9 / one;
      const double eight_ns = 1e9 * 8 / eight;
      std::printf("%-15s %9.1f ns/op at 1 thread, %9.1f ns/op per thread at 8 threads, 8/1-thread ratio x%.2f%s\n",
                  name, one_ns, eight_ns, eight_ns / one_ns, first ? note : "");
    }
    first = false;
  }
}

}  // namespace bench
