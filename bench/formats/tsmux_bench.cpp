// Transport-stream muxing speed: a 6 Mbit/s H.264 + AAC stream (an FLV made
// by ffmpeg at start, held in memory and looped) muxed the way HLS segments
// are (PAT/PMT every 2 s, 90 kHz PES writers) into one reused buffer.
// Reports MB/s of payload per core, the ratio to a plain memcpy of the same
// payload bytes measured in the same run, and heap allocations per PES
// (counted by a malloc hook; they must be 0).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg2ts_tables.h"
#include "flv_fixture.h"
#include "malloc_counter.h"
#include "support/flv_reader.h"

namespace {

using Frame = bench::FlvFrame;

struct Fixture {
  std::vector<Frame> frames;
  std::vector<uint8_t> prefix;
  uint64_t payload_bytes = 0;
  uint32_t largest = 0;
  uint32_t duration_ms = 0;
};

Fixture g_fixture;
double g_mux_rate = 0;     // payload MB/s
double g_memcpy_rate = 0;  // MB/s
double g_allocations_per_pes = -1;

bool LoadFixture() {
  bench::FlvFrames flv;
  if (!bench::MakeFlvFrames("-f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i sine=r=48000 -t 8 "
                            "-vf noise=alls=12:allf=t -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 6M "
                            "-maxrate 6M -bufsize 6M -g 50 -c:a aac",
                            flv)) {
    return false;
  }
  test::AvcDecoderConfig config;
  if (!test::ParseAvcDecoderConfig(flv.avcc.data(), flv.avcc.size(), config)) return false;
  g_fixture.prefix = test::AvcKeyFramePrefix(config);
  g_fixture.frames = std::move(flv.frames);
  g_fixture.payload_bytes = flv.payload_bytes;
  g_fixture.largest = flv.largest;
  g_fixture.duration_ms = flv.last_timestamp;
  return !g_fixture.frames.empty() && !g_fixture.prefix.empty();
}

double Rate(uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? bytes / seconds / 1e6 : 0;
}

void BM_TsMuxHlsSegment(benchmark::State& state) {
  const Fixture& f = g_fixture;
  // Room for the largest PES plus the tables, reserved once.
  const uint32_t capacity =
      (f.largest + static_cast<uint32_t>(f.prefix.size())) / 150 * Mpeg2tsMux::kPacketSize + 8 * 188;
  std::vector<uint8_t> buffer(capacity);
  uint8_t video_counter = 0, audio_counter = 0, table_counter = 0;
  uint64_t loop_offset = 0;
  uint64_t pes_count = 0, output_bytes = 0;
  bench::g_allocations = 0;
  bench::g_counting = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint32_t next_tables = 0;
    for (const Frame& frame : f.frames) {
      uint32_t position = 0;
      const uint64_t time = loop_offset + frame.timestamp;
      if (frame.timestamp >= next_tables) {
        Mpeg2tsMux::WritePatPmt(0x1B, 0x0F, buffer.data(), table_counter, false, nullptr, {}, nullptr, nullptr);
        table_counter = static_cast<uint8_t>((table_counter + 1) & 0x0F);
        position = Mpeg2tsMux::kPatPmtSize;
        next_tables += 2000;
      }
      if (frame.video) {
        Mpeg2tsMux::WriteAvcPes(buffer.data(), capacity, position, frame.data.data(),
                                static_cast<uint32_t>(frame.data.size()), video_counter, Mpeg2tsMux::kVideoPid,
                                frame.key, time, frame.composition, 1000, f.prefix.data(),
                                static_cast<uint32_t>(f.prefix.size()));
      } else {
        Mpeg2tsMux::WriteAudioPes(buffer.data(), capacity, position, frame.data.data(),
                                  static_cast<uint32_t>(frame.data.size()), audio_counter, Mpeg2tsMux::kAudioPid,
                                  false, time, 0, 1000, frame.adts, sizeof(frame.adts), nullptr);
      }
      benchmark::DoNotOptimize(buffer.data());
      output_bytes += position;
      ++pes_count;
    }
    loop_offset += f.duration_ms + 40;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  bench::g_counting = false;
  g_allocations_per_pes = pes_count > 0 ? static_cast<double>(bench::g_allocations.load()) / pes_count : -1;
  g_mux_rate = Rate(f.payload_bytes * state.iterations(), elapsed);
  state.SetBytesProcessed(static_cast<int64_t>(f.payload_bytes * state.iterations()));
  state.counters["allocations_per_pes"] = g_allocations_per_pes;
  state.counters["ts_overhead_pct"] =
      100.0 * (static_cast<double>(output_bytes) / (f.payload_bytes * state.iterations()) - 1);
}

// The reference: the same payload bytes, frame by frame, into the same kind
// of reused buffer.
void BM_MemcpyPayload(benchmark::State& state) {
  const Fixture& f = g_fixture;
  std::vector<uint8_t> buffer(f.largest + 64);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const Frame& frame : f.frames) {
      std::memcpy(buffer.data(), frame.data.data(), frame.data.size());
      benchmark::DoNotOptimize(buffer.data());
      benchmark::ClobberMemory();
    }
  }
  g_memcpy_rate = Rate(f.payload_bytes * state.iterations(), std::chrono::steady_clock::now() - start);
  state.SetBytesProcessed(static_cast<int64_t>(f.payload_bytes * state.iterations()));
}

BENCHMARK(BM_MemcpyPayload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TsMuxHlsSegment)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!LoadFixture()) {
    std::fprintf(stderr, "could not make or read the FLV fixture (is ffmpeg installed?)\n");
    return 1;
  }
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  std::printf("fixture: %zu frames, %.2f Mbit/s of payload\n", g_fixture.frames.size(),
              g_fixture.payload_bytes * 8.0 / (g_fixture.duration_ms / 1000.0) / 1e6);
  benchmark::RunSpecifiedBenchmarks();
  if (g_mux_rate > 0 && g_memcpy_rate > 0) {
    std::printf("tsmux: %.0f MB/s per core, %.3f of memcpy (%.0f MB/s); heap allocations per PES: %g\n",
                g_mux_rate, g_mux_rate / g_memcpy_rate, g_memcpy_rate, g_allocations_per_pes);
  }
  benchmark::Shutdown();
  return 0;
}
