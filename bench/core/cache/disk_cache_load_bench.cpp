// The start-up load of a large disk cache: 100,000 small objects (each a
// data file and its metadata, spread over nested directories) under a
// scratch cache path, loaded one LoadFromDisk step at a time as the utility
// thread does. Each step holds the cache mutex throughout, so the longest
// step is the longest wait live traffic can see (target: under 250 ms).
// The reference, measured in the same run over the same tree: a bare loop
// that walks it and reads every metadata file (target: load <= 2.0 x that).
// Run by hand; the page cache is warmed by a first walk so both sides read
// from memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/config.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kObjects = 100000;

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000100; }
};

std::string MakeTree() {
  char pattern[] = "/tmp/tarvex-cache-bench-XXXXXX";
  const std::string root = mkdtemp(pattern);
  for (int i = 0; i < kObjects; ++i) {
    const std::string key = "/vod/app" + std::to_string(i % 20) + "/s" + std::to_string(i % 500) + "/seg" +
                            std::to_string(i) + ".ts";
    const std::string path = root + "/hls" + key;
    if (i < 10000) fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(188, 'x');
    std::ofstream(path + ".tarvex-meta", std::ios::binary)
        << "Key: " << key << "\nContent-Type: video/mp2t\nSize: 188\nCapacity: 188\nCached-Time: 1700000000\n"
        << "Last-Access-Time: " << 1700000000 + i % 100 << "\n";
  }
  std::ofstream(root + "/.tarvex-cache-version") << "1.2";
  return root;
}

// The reference: walk, and read each metadata file whole.
size_t WalkAndRead(const std::string& root) {
  size_t bytes = 0;
  char buffer[4096];
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string& path = it->path().native();
    if (path.size() < 12 || path.compare(path.size() - 12, 12, ".tarvex-meta") != 0) continue;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) bytes += static_cast<size_t>(got);
    close(fd);
  }
  return bytes;
}

std::string g_root;

void BM_DiskCacheLoad(benchmark::State& state) {
  if (g_root.empty()) g_root = MakeTree();
  const std::string& root = g_root;
  WalkAndRead(root);  // warm
  double longest_ms = 0, total_ms = 0, reference_ms = 0;
  size_t steps = 0, items = 0;
  for (auto _ : state) {
    const auto walk_start = Clock::now();
    benchmark::DoNotOptimize(WalkAndRead(root));
    reference_ms = std::chrono::duration<double, std::milli>(Clock::now() - walk_start).count();

    FixedClock clock;
    DataCache cache(0, &clock);
    cache.SetCachePath(root);
    cache.SetDiskLimit(uint64_t{1} << 40);
    const auto load_start = Clock::now();
    steps = 0;
    longest_ms = 0;
    while (!cache.IsLoaded()) {
      const auto step_start = Clock::now();
      cache.LoadFromDisk();
      longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(Clock::now() - step_start).count());
      ++steps;
    }
    total_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
    items = cache.GetItemCount();
  }
  state.counters["longest_step_ms"] = longest_ms;
  state.counters["load_ms"] = total_ms;
  state.counters["reference_ms"] = reference_ms;
  state.counters["ratio"] = total_ms / reference_ms;
  std::printf("loaded %zu objects in %zu steps: longest step (mutex held) %.1f ms (target < 250), total %.0f ms, "
              "reference walk+read %.0f ms, ratio %.2f (target <= 2.0)\n",
              items, steps, longest_ms, total_ms, reference_ms, total_ms / reference_ms);
}
BENCHMARK(BM_DiskCacheLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  return 0;
}
