#pragma once
// Timing shared by the benchmark programs: the mean wall-clock cost of a
// call over a fixed number of calls, for the references that a benchmark
// measures beside its own code in the same run.
#include <chrono>
#include <cstdint>

namespace bench {

template <typename Function>
double NanosecondsPerCall(int64_t calls, Function&& function) {
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < calls; ++i) function();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(calls);
}

}  // namespace bench
