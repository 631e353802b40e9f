// The DVR archive's two costs that grow with its size:
// - loading a 7-day archive (1008 buckets of 200 records, databases only; the
//   records name files that are not there), against json-c parsing the same
//   database texts alone, in storage formats 1 and 2: "x_ref_wall" is the
//   load's elapsed time over the reference's (at most 2 wanted), "x_ref" its
//   CPU time, counting every thread (the caller indexes while reader threads
//   parse the buckets ahead of it, one fewer than the cores and at most 3;
//   "readers"). Most of the CPU time beyond the reference is the first
//   touch of the index's memory (some 300 bytes per record), which a
//   virtual machine can make several times dearer than the parse itself.
//   Each load is best measured in a process of its own
//   (--benchmark_filter=Load.*/1, then /2): a second load in the same
//   process finds the heap the first one grew, pays fewer page faults and
//   shows a ratio some 0.8 lower than it would alone;
// - storing 6-s segments with the automatic cleanup at its limit, against a
//   bare loop appending the same bytes and record lines to files
//   ("ref_ratio", segments/s over the loop's, at least 0.5 wanted), with the
//   99th percentile of the time AddSegment holds the archive lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <json-c/json.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/file_utils.h"
#include "seven_day_archive.h"
#include "dvr/dvr_archive.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process's CPU time in seconds: the machine is shared, and time spent
// waiting for a core would count against whichever side it fell on. The
// load's database reader thread counts with the calling thread.
double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp ? tmp : "/tmp") + "/tarvex-dvr-bench-" + std::to_string(getpid());
  fs::create_directories(root);
  return root;
}

void BM_LoadSevenDays(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const std::string root = TempRoot();
  const std::string path = root + "/archive" + std::to_string(format);
  const std::vector<std::string> texts = bench::WriteSevenDayArchive(path, format);
  DvrStreamSettings settings;
  settings.storage_format = format;
  double own = 0;
  double wall = 0;
  for (auto _ : state) {
    DvrArchive archive("app", "stream", path, settings);
    const double begin = CpuSeconds();
    const auto wall_begin = Clock::now();
    benchmark::DoNotOptimize(archive.LoadArchive());
    own = CpuSeconds() - begin;
    wall = Seconds(Clock::now() - wall_begin);
  }
  const double begin = CpuSeconds();
  const auto wall_begin = Clock::now();
  for (const auto& text : texts) {
    json_object* parsed = json_tokener_parse(text.c_str());
    benchmark::DoNotOptimize(parsed);
    json_object_put(parsed);
  }
  const double ref = CpuSeconds() - begin;
  const double ref_wall = Seconds(Clock::now() - wall_begin);
  state.counters["load_s"] = own;
  state.counters["load_wall_s"] = wall;
  state.counters["json_s"] = ref;
  state.counters["x_ref"] = ref > 0 ? own / ref : 0;
  state.counters["x_ref_wall"] = ref_wall > 0 ? wall / ref_wall : 0;
  state.counters["readers"] = static_cast<double>(DvrArchive::GetLoadReaderThreads());
  fs::remove_all(root);
}
BENCHMARK(BM_LoadSevenDays)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StoreAtTheDepthLimit(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const std::string root = TempRoot();
  const std::string segment(200000, 's');
  const std::string init(700, 'i');
  DvrStreamSettings settings;
  settings.storage_format = format;
  settings.max_duration = 2;
  auto props = std::make_shared<DvrStreamProperties>();
  props->timescale = 90000;
  props->object_type = 1;
  constexpr int kSegments = 2000;
  double own = 0;
  std::vector<double> holds;
  for (auto _ : state) {
    DvrArchive archive("app", "stream", root + "/store", settings);
    archive.LoadArchive();
    const auto* bytes = reinterpret_cast<const uint8_t*>(segment.data());
    archive.AddSegment(kDvrVideoInit, reinterpret_cast<const uint8_t*>(init.data()), 700, 1000, 0, 0, props, 0, 0,
                       nullptr, nullptr);
    const auto begin = Clock::now();
    for (int i = 0; i < kSegments; ++i) {
      const auto one = Clock::now();
      archive.AddSegment(kDvrVideoSegment, bytes, static_cast<uint32_t>(segment.size()), 1000 + i * 6000ull,
                         i * 540000ull, 540000, nullptr, 0, 0, nullptr, nullptr);
      holds.push_back(Seconds(Clock::now() - one));
    }
    own = kSegments / Seconds(Clock::now() - begin);
  }
  // The reference: the same bytes and a record line per segment, appended.
  const std::string ref_dir = root + "/ref";
  fs::create_directories(ref_dir);
  const std::string line(160, 'r');
  const auto begin = Clock::now();
  for (int i = 0; i < kSegments; ++i) {
    uint64_t offset = 0;
    Utils::AppendFile(ref_dir + "/" + std::to_string(i) + ".m4v", segment.data(), static_cast<uint32_t>(segment.size()),
                      offset);
    Utils::AppendFile(ref_dir + "/db", line.data(), static_cast<uint32_t>(line.size()), offset);
    if (i >= 20) fs::remove(ref_dir + "/" + std::to_string(i - 20) + ".m4v");
  }
  const double ref = kSegments / Seconds(Clock::now() - begin);
  std::sort(holds.begin(), holds.end());
  state.counters["segments_per_s"] = own;
  state.counters["ref_per_s"] = ref;
  state.counters["ref_ratio"] = ref > 0 ? own / ref : 0;
  state.counters["p99_lock_us"] = holds.empty() ? 0 : holds[holds.size() * 99 / 100] * 1e6;
  fs::remove_all(root);
}
BENCHMARK(BM_StoreAtTheDepthLimit)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
