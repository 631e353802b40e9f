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
      if (it == run.counters.end()) continue;
      rates_[run.benchmark_name()] = it->second.value;
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        double& best = best_[run.benchmark_name()];
        if (it->second.value > best) best = it->second.value;
      }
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
  // The highest counter of the repetitions of name (exactly); 0 when there
  // is none. Other programs on the machine only ever slow a run down, so
  // the best repetition is the one closest to the code's own speed.
  // name is the benchmark's and then the run's arguments after any
  // "/repeats:N" (e.g. "BM_X" and "real_time/threads:8").
  double BestRate(const std::string& name, const std::string& arguments) const {
    for (const auto& [run_name, rate] : best_) {
      if (run_name.rfind(name + "/", 0) != 0) continue;
      std::string rest = run_name.substr(name.size() + 1);
      if (rest.rfind("repeats:", 0) == 0) {
        const size_t slash = rest.find('/');
        rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
      }
      if (rest == arguments) return rate;
    }
    return 0;
  }

 private:
  std::string counter_;
  std::map<std::string, double> rates_;
  std::map<std::string, double> best_;
};

// The wall-clock time one thread spends per item of name, run with
// ->Threads(1)->Threads(threads)->UseRealTime() and items per second
// counted, at 1 and at threads threads (the threads' rate shared out among
// them), from the best repetition of each. False when a run is missing.
inline bool ThreadScaling(const RateReporter& reporter, const char* name, int threads, double& one_ns,
                          double& many_ns) {
  const double one = reporter.BestRate(name, "real_time/threads:1");
  const double many = reporter.BestRate(name, "real_time/threads:" + std::to_string(threads));
  if (one <= 0 || many <= 0) return false;
  one_ns = 1e9 / one;
  many_ns = 1e9 * threads / many;
  return true;
}

// For each benchmark: both times and their ratio (1.0: the threads do not
// slow each other down). note follows the line of the first name.
inline void PrintThreadScaling(const RateReporter& reporter, std::initializer_list<const char*> names,
                               const char* note = "", int threads = 8) {
  bool first = true;
  for (const char* name : names) {
    double one_ns = 0, many_ns = 0;
    if (ThreadScaling(reporter, name, threads, one_ns, many_ns)) {
      std::printf("%-15s %9.1f ns/op at 1 thread, %9.1f ns/op per thread at %d threads, %d/1-thread ratio x%.2f%s\n",
                  name, one_ns, many_ns, threads, threads, many_ns / one_ns, first ? note : "");
    }
    first = false;
  }
}

}  // namespace bench
