// Live HLS packaging: 60 s of 1080p H.264 (about 8 Mbit/s) and AAC (an FLV
// that ffmpeg makes at start, held in memory and looped with rising
// timestamps) pushed through a stream with HLS (MPEG-TS chunks with 500-ms
// low-latency parts) and continuous MPEG-TS on, chunks and parts stored in
// a RAM DataCache, and the same feed as fMP4 HLS alone with 1000-ms parts.
// Reports frames/s and its ratio to a memcpy of each
// frame measured in the same run, heap allocations per frame (the ring
// item is one per frame; what chunks and parts add is shown apart), and the
// time of one full low-latency chunklist at capacity 10 with parts.
//
// Every chunk and part is copied once into its own cache item. The cache
// frees a live item only 45 s after its release, so within a run every copy
// lands on fresh pages: the page faults of those copies, not the muxing,
// set the time per frame here (see the live packager benchmark for the
// frame path alone).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "core/live/http_live_manager.h"
#include "live/hls_live_segment_store.h"
#include "live/live_stream_info.h"
#include "live/live_fixture.h"
#include "malloc_counter.h"

namespace {

bench::LiveFixture g_fixture;
double g_packager_frames_per_second = 0;
double g_allocations_per_frame = -1;
double g_memcpy_frames_per_second = 0;
double g_chunklist_ns = 0;
double g_fmp4_frames_per_second = 0;
double g_fmp4_allocations_per_frame = -1;
size_t g_chunklist_bytes = 0;

std::shared_ptr<LiveStreamInfo> MakeStream(const std::string& name, uint64_t chunk_count) {
  LiveStreamInfoParams params;
  params.app = "bench";
  params.stream = name;
  params.protocols = LiveProtocolFlags::kHls | LiveProtocolFlags::kMpeg2ts;
  params.chunk_duration = 2;
  params.chunk_count = chunk_count;
  params.part_duration = 500;
  params.mpegts_output = &GetMpegtsHttpLiveManager();
  auto stream = AsLiveStreamInfo(MakeLiveStreamInfo(params));
  bench::SetLiveFixtureCodecs(*stream, g_fixture);
  return stream;
}

uint64_t FeedPass(LiveStreamInfo& stream, uint64_t pass) { return bench::FeedLivePass(stream, g_fixture, pass); }

// Feeds passes while the state runs; frames/s and heap allocations per
// frame into the outputs and the counters.
void MeasurePackager(benchmark::State& state, LiveStreamInfo& stream, double& frames_per_second,
                     double& allocations_per_frame) {
  uint64_t pass = 0;
  FeedPass(stream, pass++);  // the buffers reach their size
  uint64_t frames = 0;
  bench::g_allocations = 0;
  bench::g_counting = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) frames += FeedPass(stream, pass++);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bench::g_counting = false;
  frames_per_second = frames / seconds;
  allocations_per_frame = static_cast<double>(bench::g_allocations.load()) / frames;
  state.counters["frames_per_second"] = frames_per_second;
  state.counters["allocations_per_frame"] = allocations_per_frame;
}

void BM_HlsPackager(benchmark::State& state) {
  auto stream = MakeStream("packager", 5);
  MeasurePackager(state, *stream, g_packager_frames_per_second, g_allocations_per_frame);
}

// fMP4 HLS with 1000-ms parts: every sample goes to its segment fragmenter
// and to its part fragmenter.
void BM_HlsFmp4Packager(benchmark::State& state) {
  LiveStreamInfoParams params;
  params.app = "bench";
  params.stream = "fmp4";
  params.protocols = LiveProtocolFlags::kHlsFmp4;
  params.chunk_duration = 2;
  params.chunk_count = 5;
  params.part_duration = 1000;
  auto stream = AsLiveStreamInfo(MakeLiveStreamInfo(params));
  bench::SetLiveFixtureCodecs(*stream, g_fixture);
  MeasurePackager(state, *stream, g_fmp4_frames_per_second, g_fmp4_allocations_per_frame);
}

void BM_MemcpyFrames(benchmark::State& state) {
  g_memcpy_frames_per_second = bench::MemcpyLiveFrames(state, g_fixture);
}

// The full chunklist of a stream with ten chunks and their parts, written
// into one reused stream buffer.
void BM_LowLatencyChunklist(benchmark::State& state) {
  // Made once: the cache keeps what every run would feed.
  static const std::shared_ptr<LiveStreamInfo> stream = [] {
    auto made = MakeStream("chunklist", 10);
    FeedPass(*made, 0);
    return made;
  }();
  std::ostringstream out;
  stream->Lock();
  const int written = stream->WriteLowLatencyChunklist(out, "");
  stream->Unlock();
  g_chunklist_bytes = written == 0 ? static_cast<size_t>(out.tellp()) : 0;
  uint64_t writes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    out.seekp(0);  // the buffer is reused
    stream->Lock();
    stream->WriteLowLatencyChunklist(out, "");
    stream->Unlock();
    benchmark::DoNotOptimize(out);
    ++writes;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_chunklist_ns = seconds * 1e9 / writes;
  state.counters["ns_per_chunklist"] = g_chunklist_ns;
}

BENCHMARK(BM_MemcpyFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HlsPackager)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HlsFmp4Packager)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowLatencyChunklist)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::StartLiveBench(&argc, argv,
                              "-f lavfi -i testsrc2=s=1920x1080:r=25 -f lavfi -i sine=r=48000 -t 60 "
                              "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 8M -maxrate 8M -bufsize 8M "
                              "-g 50 -bf 0 -c:a aac -ar 48000",
                              g_fixture)) {
    return 1;
  }
  TimeService clock;
  DataCache cache(uint64_t{1} << 30, &clock);
  DataCache::SetInstance(&cache);
  SetLiveChunkRingFactory(MakeLiveChunkRing);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("fixture: %zu frames, %.1f MB, %u ms\n", g_fixture.frames.size(), g_fixture.bytes / 1048576.0,
              g_fixture.duration_ms);
  if (g_packager_frames_per_second > 0 && g_memcpy_frames_per_second > 0) {
    std::printf("HLS + MPEG-TS with 500-ms parts: %.0f frames/s; time per frame %.2f x a memcpy of its bytes "
                "(target <= 10); heap allocations per frame %.3f (the ring item is 1; chunks and parts add %.3f)\n",
                g_packager_frames_per_second, g_memcpy_frames_per_second / g_packager_frames_per_second,
                g_allocations_per_frame, g_allocations_per_frame - 1.0);
  }
  if (g_fmp4_frames_per_second > 0 && g_memcpy_frames_per_second > 0) {
    std::printf("HLS_FMP4 with 1000-ms parts: %.0f frames/s; time per frame %.2f x a memcpy of its bytes "
                "(target <= 10); heap allocations per frame %.3f (the ring item is 1; segments and parts add "
                "%.3f)\n",
                g_fmp4_frames_per_second, g_memcpy_frames_per_second / g_fmp4_frames_per_second,
                g_fmp4_allocations_per_frame, g_fmp4_allocations_per_frame - 1.0);
  }
  std::printf("full low-latency chunklist at capacity 10 with parts: %.0f ns (%zu bytes)\n", g_chunklist_ns,
              g_chunklist_bytes);
  DataCache::SetInstance(nullptr);
  benchmark::Shutdown();
  return 0;
}
