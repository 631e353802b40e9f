// Per-request helpers: DVR URL classification and the chunk-list marker
// replace on a 2 KB path, the user-agent code of a 300-byte user agent, and
// mapping plus unmapping a 64 KiB range. Each benchmark also times a plain
// reference over the same input in the same run and reports "x_ref", its
// own time over the reference's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "bench_timing.h"
#include "core/base/mapped_file.h"
#include "core/base/regexes.h"
#include "core/base/string_utils.h"

namespace {

using bench::NanosecondsPerCall;

template <typename Function, typename Reference>
void Measure(benchmark::State& state, Function&& function, Reference&& reference) {
  for (auto _ : state) function();
  const int64_t calls = std::max<int64_t>(state.iterations(), 1000);
  double own = NanosecondsPerCall(calls, function);
  double ref = NanosecondsPerCall(calls, reference);
  state.counters["ns_per_op"] = own;
  state.counters["ref_ns"] = ref;
  state.counters["x_ref"] = ref > 0 ? own / ref : 0;
}

std::string LongPath(const std::string& tail) {
  std::string path = "http://origin.example";
  while (path.size() + tail.size() < 2048) path += "/segment_dir_0123456789";
  return path + tail;
}

// Reference: one scan of the path for a marker, what any classification must
// at least do.
size_t ScanFor(const std::string& path, const char* marker) {
  return std::string_view(path).find(marker);
}

void BM_DvrUrlClassification(benchmark::State& state) {
  const std::string path = LongPath("/app/stream/chunks_dvr_range-1700000000-now.m3u8");
  const boost::regex* order[] = {&kDvrPlaylistRegex,        &kDvrChunksRegex,   &kDvrIframeChunksRegex,
                                 &kDvrIframeFmp4ChunksRegex, &kDvrVideoFmp4Regex, &kDvrAudioFmp4Regex,
                                 &kDvrManifestRegex};
  Measure(
      state,
      [&] {
        int type = 0;
        for (const boost::regex* expression : order) {
          ++type;
          if (Utils::RegexMatch(path, *expression)) break;
        }
        benchmark::DoNotOptimize(type);
      },
      [&] { benchmark::DoNotOptimize(ScanFor(path, "_dvr_range-")); });
}
BENCHMARK(BM_DvrUrlClassification);

void BM_ChunklistMarkerReplace(benchmark::State& state) {
  const std::string path = LongPath("/live/s/chunklist_w123456.m3u8");
  std::string out;
  Measure(
      state,
      [&] {
        Utils::RegexReplaceTo(out, path, kOriginMediaOrChunklistRegex, "$1$2$5");
        benchmark::DoNotOptimize(out.data());
      },
      [&] {
        out.assign(path);
        benchmark::DoNotOptimize(out.data());
      });
}
BENCHMARK(BM_ChunklistMarkerReplace);

void BM_UserAgentCode(benchmark::State& state) {
  std::string ua =
      "Mozilla/5.0 (Linux; Android 13; SM-S918B Build/TP1A.220624.014; wv) AppleWebKit/537.36 "
      "(KHTML, like Gecko) Version/4.0 Chrome/116.0.5845.163 Mobile Safari/537.36 "
      "[FB_IAB/FB4A;FBAV/428.0.0.26.108;] ExoPlayerLib/2.18.7 ";
  while (ua.size() < 300) ua += 'x';
  ua.resize(300);
  Measure(
      state, [&] { benchmark::DoNotOptimize(Utils::UserAgentCode(ua)); },
      [&] {
        std::string lower(ua);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        benchmark::DoNotOptimize(lower.data());
      });
}
BENCHMARK(BM_UserAgentCode);

void BM_MapFileRegion64KiB(benchmark::State& state) {
  char dir_template[] = "/tmp/tarvex-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  std::string path = std::string(dir) + "/data.bin";
  {
    std::string content(4 << 20, 'd');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      state.SkipWithError("cannot write the data file");
      return;
    }
    close(fd);
  }
  const uint64_t offset = (1 << 20) + 1000;
  std::string buffer(65536, '\0');
  Measure(
      state,
      [&] {
        auto region = MapFileRegion(path, MapLength(65536), MapOffset(offset));
        benchmark::DoNotOptimize(region->Data()[65535]);
      },
      [&] {
        // What serving the range costs without a mapping: open, read, close.
        int fd = open(path.c_str(), O_RDONLY);
        benchmark::DoNotOptimize(pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)));
        close(fd);
      });
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_MapFileRegion64KiB);

}  // namespace

BENCHMARK_MAIN();
