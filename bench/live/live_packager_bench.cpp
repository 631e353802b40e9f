// The live packager's frame path: 1080p H.264 (about 8 Mbit/s) and AAC
// frames (an FLV that ffmpeg makes at start, held in memory and looped with
// rising timestamps) pushed through a stream's entries with HLS MPEG-TS and
// continuous MPEG-TS on (protocol flags 2|0x40), with interleaving off and
// on. Each frame reaches the ring and both chunk buffers as PES. Reports
// frames/s, the ratio to a memcpy of the same frame bytes measured in the
// same run, and heap allocations per frame (counted by a malloc hook; the
// ring item is the one expected). A third run adds the side outputs (Icecast
// chunks with a title block, and an MP4 thumbnail every 2 s) and reports
// its frames/s and allocations against the plain run of the same process.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "live/live_stream_info.h"
#include "live/live_fixture.h"
#include "malloc_counter.h"

namespace {

bench::LiveFixture g_fixture;

struct Results {
  double frames_per_second = 0;
  double allocations_per_frame = -1;
};
Results g_direct;
Results g_interleaved;
Results g_side_outputs;

// An Icecast output that keeps nothing: the run measures the packager.
class NullIcecastOutput final : public IIcecastLiveOutput {
 public:
  void UnregisterStream(const std::string&) override {}
  void SetStreamInfo(const std::string&, const std::string&, const IcecastStreamInfo&, const std::string&) override {}
};
NullIcecastOutput g_icecast;
double g_memcpy_frames_per_second = 0;

std::shared_ptr<LiveStreamInfo> MakeStream(bool interleaving, bool side_outputs = false) {
  LiveStreamInfoParams params;
  params.app = "bench";
  params.stream = side_outputs ? "side" : interleaving ? "interleaved" : "direct";
  params.protocols = LiveProtocolFlags::kHlsMpegts | LiveProtocolFlags::kMpeg2ts;
  if (side_outputs) {
    params.protocols |= LiveProtocolFlags::kIcecast;
    params.icecast_metadata = true;
    params.icecast_output = &g_icecast;
    params.mp4_thumbnail_interval = 2;
  }
  auto stream = AsLiveStreamInfo(MakeLiveStreamInfo(params));
  stream->SetInterleavingSettings(InterleavedCompensation{interleaving, 1000, 2500, 100});
  bench::SetLiveFixtureCodecs(*stream, g_fixture);
  return stream;
}

uint64_t FeedPass(LiveStreamInfo& stream, uint64_t pass) { return bench::FeedLivePass(stream, g_fixture, pass); }

void RunPackager(benchmark::State& state, bool interleaving, Results& results, bool side_outputs = false) {
  auto stream = MakeStream(interleaving, side_outputs);
  if (side_outputs) stream->FillIcecastMetadata("Artist - Song", "");
  uint64_t pass = 0;
  // Warm-up: the ring fills, the chunk buffers reach their size.
  for (int i = 0; i < 3; ++i) FeedPass(*stream, pass++);
  uint64_t frames = 0;
  bench::g_allocations = 0;
  bench::g_counting = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) frames += FeedPass(*stream, pass++);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bench::g_counting = false;
  results.frames_per_second = frames / seconds;
  results.allocations_per_frame = static_cast<double>(bench::g_allocations.load()) / frames;
  state.counters["frames_per_second"] = results.frames_per_second;
  state.counters["allocations_per_frame"] = results.allocations_per_frame;
}

void BM_PackagerDirect(benchmark::State& state) { RunPackager(state, false, g_direct); }
void BM_PackagerInterleaved(benchmark::State& state) { RunPackager(state, true, g_interleaved); }
void BM_PackagerSideOutputs(benchmark::State& state) { RunPackager(state, false, g_side_outputs, true); }

void BM_MemcpyFrames(benchmark::State& state) {
  g_memcpy_frames_per_second = bench::MemcpyLiveFrames(state, g_fixture);
}

BENCHMARK(BM_MemcpyFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackagerDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackagerInterleaved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackagerSideOutputs)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::StartLiveBench(&argc, argv,
                              "-f lavfi -i testsrc2=s=1920x1080:r=25 -f lavfi -i sine=r=48000 -t 4 "
                              "-vf noise=alls=12:allf=t -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 8M "
                              "-maxrate 8M -bufsize 8M -g 50 -c:a aac -ar 48000",
                              g_fixture)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  const double mb = g_fixture.bytes / 1048576.0;
  std::printf("fixture: %zu frames, %.1f MB, %u ms\n", g_fixture.frames.size(), mb, g_fixture.duration_ms);
  for (const auto& [name, results] : {std::pair<const char*, Results&>{"interleaving off", g_direct},
                                      std::pair<const char*, Results&>{"interleaving on", g_interleaved}}) {
    if (results.frames_per_second <= 0 || g_memcpy_frames_per_second <= 0) continue;
    std::printf("packager, %s: %.0f frames/s, %.3f of memcpy of the same bytes (%.0f frames/s); "
                "heap allocations per frame: %.3f\n",
                name, results.frames_per_second, results.frames_per_second / g_memcpy_frames_per_second,
                g_memcpy_frames_per_second, results.allocations_per_frame);
  }
  if (g_side_outputs.frames_per_second > 0 && g_direct.frames_per_second > 0) {
    std::printf("packager with Icecast and 2-s MP4 thumbnails: %.0f frames/s, %.3f of the same without them "
                "(target at least 0.9); heap allocations per frame: %.3f, %+.3f (target at most +0.02)\n",
                g_side_outputs.frames_per_second, g_side_outputs.frames_per_second / g_direct.frames_per_second,
                g_side_outputs.allocations_per_frame,
                g_side_outputs.allocations_per_frame - g_direct.allocations_per_frame);
  }
  benchmark::Shutdown();
  return 0;
}
