#pragma once
// The CPUs this process may run on: a container or taskset often allows
// fewer than the machine has, and "threads = cores" benchmarks that start
// more threads than that measure waiting, not the code.
#include <sched.h>

#include <thread>

namespace bench {

inline int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? static_cast<int>(machine) : 1;
}

}  // namespace bench
