#pragma once
// What the live packaging benchmarks share: an FLV that ffmpeg makes at
// start, held in memory as frames and looped with rising timestamps through
// a stream's entries, and the reference of a memcpy of each frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/logger.h"
#include "flv_fixture.h"
#include "malloc_counter.h"
#include "live/live_stream_info.h"

namespace bench {

struct LiveFixture {
  std::vector<FlvFrame> frames;
  std::vector<uint8_t> avcc;
  std::vector<uint8_t> asc;
  uint64_t bytes = 0;
  // One frame's time past the last, so the next pass follows on.
  uint32_t duration_ms = 0;
};

// arguments: the ffmpeg input and codec options (H.264 and AAC).
inline bool LoadLiveFixture(const std::string& arguments, LiveFixture& fixture) {
  FlvFrames flv;
  if (!MakeFlvFrames(arguments, flv)) return false;
  fixture.frames = std::move(flv.frames);
  fixture.avcc = std::move(flv.avcc);
  fixture.asc = std::move(flv.asc);
  fixture.bytes = flv.payload_bytes;
  fixture.duration_ms = flv.last_timestamp + 40;
  return !fixture.asc.empty();
}

// The start of a live benchmark's main: arguments, the allocation hook,
// quiet logs, the fixture. False (with the reason on stderr) to stop.
inline bool StartLiveBench(int* argc, char** argv, const std::string& arguments, LiveFixture& fixture) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  if (!MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return false;
  }
  SetLogLevel(kLogError);
  if (!LoadLiveFixture(arguments, fixture)) {
    std::fprintf(stderr, "cannot make the FLV fixture with ffmpeg\n");
    return false;
  }
  return true;
}

inline void SetLiveFixtureCodecs(LiveStreamInfo& stream, const LiveFixture& fixture) {
  stream.SetVideoAvc(fixture.avcc.data(), static_cast<uint32_t>(fixture.avcc.size()), 1000);
  stream.SetAudioAac(fixture.asc.data(), static_cast<uint32_t>(fixture.asc.size()), 1000);
}

// One pass over the fixture, timestamps moved on by the passes before.
inline uint64_t FeedLivePass(LiveStreamInfo& stream, const LiveFixture& fixture, uint64_t pass) {
  const uint64_t offset = pass * fixture.duration_ms;
  uint64_t fed = 0;
  for (const FlvFrame& frame : fixture.frames) {
    const auto size = static_cast<uint32_t>(frame.data.size());
    const bool ok = frame.video ? stream.PushVideoAvc(frame.data.data(), size, offset + frame.timestamp,
                                                      static_cast<uint32_t>(frame.composition), frame.key ? 1 : 2)
                                : stream.PushAudio(frame.data.data(), size, offset + frame.timestamp);
    if (!ok) std::fprintf(stderr, "frame refused\n");
    ++fed;
  }
  return fed;
}

// The reference: each frame's bytes copied once into a reused buffer;
// returns frames/s.
inline double MemcpyLiveFrames(benchmark::State& state, const LiveFixture& fixture) {
  std::vector<uint8_t> target(4 << 20);
  uint64_t frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const FlvFrame& frame : fixture.frames) {
      std::memcpy(target.data(), frame.data.data(), frame.data.size());
      benchmark::ClobberMemory();
      ++frames;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per_second = frames / seconds;
  state.counters["frames_per_second"] = per_second;
  return per_second;
}

}  // namespace bench
