// Interleaving cost per frame on the feeding thread: two tracks in step
// (AAC every 21.333 ms, 400 bytes; video at 25 fps, 20 KB), pushed from one
// reused buffer through the two interleaving queues into a sink. Reports ns
// per frame, the ratio to handing the same frames straight to the sink
// (the reference, made the same way, measured in the same run), copies of
// frame bytes per frame (must be 0: frames in step are released at once)
// and heap allocations per frame (counted by a malloc hook).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/live/interleaved_message_queue.h"
#include "malloc_counter.h"

namespace {

constexpr uint32_t kVideoSize = 20000;
constexpr uint32_t kAudioSize = 400;
constexpr int kFramesPerRound = 1000;

class CountingSink : public IInterleavedMessageStream {
 public:
  bool OnInterleavedMessage(int32_t, const InterleavedMessagePtr& message) override {
    ++frames;
    if (message->OwnsData()) ++copies;
    checksum += message->GetData()[0];
    return true;
  }
  uint64_t frames = 0;
  uint64_t copies = 0;
  uint64_t checksum = 0;
};

struct Results {
  double queue_ns = 0;
  double direct_ns = 0;
  double copies_per_frame = -1;
  double allocations_per_frame = -1;
};
Results g_results;

// The next frame of two tracks in step: audio at 1024/48000 s, video at
// 40 ms, in timestamp order as an encoder sends them.
struct Clock {
  uint64_t audio_us = 0;
  uint64_t video_us = 0;
  bool NextIsVideo() const { return video_us <= audio_us; }
};

InterleavedMessagePtr MakeFrame(Clock& clock, const std::vector<uint8_t>& buffer, bool& video) {
  auto message = std::make_shared<InterleavedMessage>();
  video = clock.NextIsVideo();
  if (video) {
    message->SetData(buffer.data(), kVideoSize);
    message->track = kInterleavedTrackVideo;
    message->timestamp = clock.video_us / 1000;
    clock.video_us += 40000;
  } else {
    message->SetData(buffer.data(), kAudioSize);
    message->track = kInterleavedTrackAudio;
    message->timestamp = clock.audio_us / 1000;
    clock.audio_us += 21333;
  }
  return message;
}

void BM_InterleavedTracks(benchmark::State& state) {
  std::vector<uint8_t> buffer(kVideoSize, 0x42);
  CountingSink sink;
  InterleavedMessageQueue video(&sink);
  InterleavedMessageQueue audio(&sink);
  video.Configure(100, 1000, 2500, kInterleavedAvc, 1000);
  audio.Configure(100, 1000, 2500, kInterleavedAac, 1000);
  Clock clock;
  uint64_t pushed = 0;
  bench::g_allocations = 0;
  bench::g_counting = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerRound; ++i) {
      bool is_video = false;
      InterleavedMessagePtr frame = MakeFrame(clock, buffer, is_video);
      const bool ok = is_video ? video.Push(frame, audio) : audio.Push(frame, video);
      benchmark::DoNotOptimize(ok);
      ++pushed;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  bench::g_counting = false;
  // The first frame waits for the other track; everything else flowed.
  g_results.queue_ns = std::chrono::duration<double, std::nano>(elapsed).count() / pushed;
  g_results.copies_per_frame = static_cast<double>(sink.copies) / pushed;
  g_results.allocations_per_frame = static_cast<double>(bench::g_allocations.load()) / pushed;
  state.counters["copies_per_frame"] = g_results.copies_per_frame;
  state.counters["allocations_per_frame"] = g_results.allocations_per_frame;
  state.counters["held"] = static_cast<double>(video.GetSize() + audio.GetSize());
  benchmark::DoNotOptimize(sink.checksum);
}

// The reference: the same frames, made the same way, straight to the sink.
void BM_DirectToSink(benchmark::State& state) {
  std::vector<uint8_t> buffer(kVideoSize, 0x42);
  CountingSink sink;
  Clock clock;
  uint64_t pushed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerRound; ++i) {
      bool is_video = false;
      InterleavedMessagePtr frame = MakeFrame(clock, buffer, is_video);
      const bool ok = sink.OnInterleavedMessage(is_video ? kInterleavedAvc : kInterleavedAac, frame);
      benchmark::DoNotOptimize(ok);
      ++pushed;
    }
  }
  g_results.direct_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / pushed;
  benchmark::DoNotOptimize(sink.checksum);
}

BENCHMARK(BM_DirectToSink)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterleavedTracks)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  if (g_results.queue_ns > 0 && g_results.direct_ns > 0) {
    std::printf("interleave: %.1f ns per frame, %.2f x straight to the sink (%.1f ns); copies per frame: %g; "
                "heap allocations per frame: %g\n",
                g_results.queue_ns, g_results.queue_ns / g_results.direct_ns, g_results.direct_ns,
                g_results.copies_per_frame, g_results.allocations_per_frame);
  }
  benchmark::Shutdown();
  return 0;
}
