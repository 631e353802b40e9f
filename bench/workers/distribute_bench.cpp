// A 1080p UYVY frame as the NDI reader receives it, handed to 1, 4 and 16
// subscribers through VideoDecoderContextWriters::Distribute (writers that
// drop the frame), against a bare loop of av_frame_clone and a frame wrapper
// per subscriber in the same run. Prints the time per frame of both and
// their ratio (target <= 1.2 at every count).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "codecs/codec_libraries.h"
#include "workers/decoder_context_writers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 20000;

struct DroppingWriter final : FrameWriter {
  bool Write(const AVFrameWrapperPtr& frame) override {
    last_pts = frame->frame->pts;
    return false;
  }
  int64_t last_pts = 0;
};

void NoFree(void*, uint8_t*) {}

struct Received {
  Received() : message(std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(kWidth) * 2 * kHeight, 128)) {
    frame = AvUtilApi().av_frame_alloc();
    frame->format = 15;
    frame->width = kWidth;
    frame->height = kHeight;
    frame->linesize[0] = kWidth * 2;
    frame->data[0] = message->data();
    frame->buf[0] = AvUtilApi().av_buffer_create(message->data(), message->size(), NoFree, nullptr, 0);
  }
  ~Received() { AvUtilApi().av_frame_free(&frame); }
  std::shared_ptr<std::vector<uint8_t>> message;
  AVFrame* frame = nullptr;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double DistributeSeconds(Received& received, int subscribers) {
  std::mutex mutex;
  VideoDecoderContextWriters writers(&mutex);
  std::vector<SourceSwitchSyncPtr> syncs;
  for (int i = 0; i < subscribers; ++i) {
    syncs.push_back(std::make_shared<SourceSwitchSync>());
    writers.Add(syncs.back(), {std::make_shared<DroppingWriter>()});
  }
  const auto begin = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    received.frame->pts = 3600 * i;
    if (writers.Refresh()) {
      writers.Distribute(received.frame, AVRational{1, 90000}, AVRational{1, 25}, nullptr, received.message);
    }
  }
  return Seconds(Clock::now() - begin);
}

double ReferenceSeconds(Received& received, int subscribers) {
  std::vector<FrameWriterPtr> writers;
  for (int i = 0; i < subscribers; ++i) writers.push_back(std::make_shared<DroppingWriter>());
  const auto begin = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    received.frame->pts = 3600 * i;
    for (const FrameWriterPtr& writer : writers) {
      AVFrame* copy = AvUtilApi().av_frame_clone(received.frame);
      auto wrapper = std::make_shared<AVFrameWrapper>(copy, AVRational{1, 90000}, AVRational{1, 25}, received.message);
      writer->Write(wrapper);
    }
  }
  return Seconds(Clock::now() - begin);
}

void BM_Distribute(benchmark::State& state) {
  if (!InitTranscoding()) {
    state.SkipWithError("no FFmpeg libraries");
    return;
  }
  const int subscribers = static_cast<int>(state.range(0));
  Received received;
  double distribute = 0, reference = 0;
  for (auto _ : state) {
    // Alternate, so a slower stretch of the machine hits both.
    reference += ReferenceSeconds(received, subscribers);
    distribute += DistributeSeconds(received, subscribers);
  }
  const double frames = static_cast<double>(kFrames) * static_cast<double>(state.iterations());
  state.counters["distribute_ns_per_frame"] = 1e9 * distribute / frames;
  state.counters["reference_ns_per_frame"] = 1e9 * reference / frames;
  state.counters["ratio"] = distribute / reference;
  std::printf("%2d subscribers: distribute %.0f ns/frame, reference %.0f ns/frame, ratio %.2f (target <= 1.2)\n",
              subscribers, 1e9 * distribute / frames, 1e9 * reference / frames, distribute / reference);
}
BENCHMARK(BM_Distribute)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
