// The encoder thread's overhead against the bare x264 encoder it drives,
// measured in the same run: 600 decoded 720p frames held in memory, encoded
// by x264 ("ultrafast", "threads" 1) through an EncoderThread into a
// registered transcoder output live stream, against the same frames through
// an H264Encoder into a packet writer that drops every packet.
// Prints the frames-per-second ratio (thread / bare; target >= 0.95) and the
// heap allocations per packet above the bare path (target <= 0.1). The
// output stream's packaging belongs to the thread's path, so the same
// ratios are also printed against x264 pushing straight into an output
// stream: what the thread itself adds.
//   bench_transcoder_encoder_thread_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "malloc_counter.h"

#include "codecs/codec_libraries.h"
#include "codecs/h264_encoder.h"
#include "core/base/time_service.h"
#include "core/live/live_stream_manager.h"
#include "live/live_stream_info.h"
#include "support/test_support.h"
#include "transcoder/encoder_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 600;

class FixedTime : public ITimeService {
 public:
  int64_t Now() override { return 1000; }
};

class NullPacketWriter : public AvcPacketWriter {
 public:
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  void SetDecoderConfig(const uint8_t*, uint32_t) override {}
  void SetTimeBase(AVRational) override {}
  bool WritePacket(const AVPacketWrapperPtr&) override {
    ++packets;
    return true;
  }
  uint64_t packets = 0;
};

// Pushes straight into an output stream, as the thread's video face does
// (time base 1/1000 as x264 gets it from the frames): the packaging alone.
class PushingPacketWriter : public AvcPacketWriter {
 public:
  explicit PushingPacketWriter(std::shared_ptr<LiveStreamInfo> output) : output_(std::move(output)) {}
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  void SetDecoderConfig(const uint8_t* bytes, uint32_t length) override { output_->SetVideoAvc(bytes, length, 1000); }
  void SetTimeBase(AVRational) override {}
  bool WritePacket(const AVPacketWrapperPtr& wrapper) override {
    const AVPacket* packet = wrapper->Get();
    ++packets;
    return output_->PushVideoAvc(packet->data, static_cast<uint32_t>(packet->size), static_cast<uint64_t>(packet->dts),
                                 static_cast<uint32_t>(packet->pts - packet->dts),
                                 (packet->flags & AV_PKT_FLAG_KEY) ? 1 : 2);
  }
  uint64_t packets = 0;

 private:
  std::shared_ptr<LiveStreamInfo> output_;
};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// kFrames pictures of 720p sharing a few distinct ffmpeg pictures.
std::vector<AVFrameWrapperPtr> MakePictures(const test::TempDir& dir) {
  constexpr int kDistinct = 25;
  constexpr int kWidth = 1280, kHeight = 720;
  const std::string raw = dir.File("p.yuv");
  const test::RunResult made = test::Run(
      "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25",
                          "-frames:v", std::to_string(kDistinct), "-pix_fmt", "yuv420p", "-f", "rawvideo", raw},
      std::chrono::minutes(5));
  std::vector<AVFrameWrapperPtr> frames;
  if (made.exit_code != 0) return frames;
  const std::string bytes = test::ReadFile(raw);
  const size_t picture = size_t{kWidth} * kHeight * 3 / 2;
  std::vector<AVFrame*> distinct;
  for (int n = 0; n < kDistinct && (n + 1) * picture <= bytes.size(); ++n) {
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    frame->width = kWidth;
    frame->height = kHeight;
    frame->format = AV_PIX_FMT_YUV420P;
    if (AvUtilApi().av_frame_get_buffer(frame, 0) < 0) return frames;
    const char* source = bytes.data() + n * picture;
    for (int plane = 0; plane < 3; ++plane) {
      const int width = plane == 0 ? kWidth : kWidth / 2;
      const int rows = plane == 0 ? kHeight : kHeight / 2;
      for (int row = 0; row < rows; ++row) {
        std::memcpy(frame->data[plane] + static_cast<ptrdiff_t>(row) * frame->linesize[plane], source, width);
        source += width;
      }
    }
    distinct.push_back(frame);
  }
  if (distinct.empty()) return frames;
  for (int i = 0; i < kFrames; ++i) {
    AVFrame* frame = AvUtilApi().av_frame_clone(distinct[i % distinct.size()]);
    frame->pts = int64_t{i} * 40;
    frames.push_back(std::make_shared<AVFrameWrapper>(frame, AVRational{1, 1000}, AVRational{1, 25}, nullptr));
  }
  for (AVFrame* frame : distinct) AvUtilApi().av_frame_free(&frame);
  return frames;
}

const ParameterMap kParams = {{"preset", "ultrafast"}, {"threads", "1"}};

struct Run {
  double fps = 0;
  uint64_t packets = 0;
  uint64_t allocations = 0;
};

Run BareRun(const std::vector<AVFrameWrapperPtr>& frames) {
  auto writer = std::make_shared<NullPacketWriter>();
  H264Encoder encoder(writer);
  encoder.SetParameters(kParams);
  bench::g_allocations = 0;
  bench::g_counting = true;
  const auto start = Clock::now();
  for (const AVFrameWrapperPtr& frame : frames) encoder.Write(frame);
  const auto end = Clock::now();
  bench::g_counting = false;
  return {static_cast<double>(writer->packets) / Seconds(end - start), writer->packets, bench::g_allocations.load()};
}

Run PushRun(const std::vector<AVFrameWrapperPtr>& frames) {
  LiveStreamManager registry;
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  LiveStreamInfoPtr info = registry.registerStream("live", "push", kLiveProtocolEncoder, true, true, "", "", "");
  auto writer = std::make_shared<PushingPacketWriter>(AsLiveStreamInfo(info));
  Run run;
  {
    H264Encoder encoder(writer);
    encoder.SetParameters(kParams);
    bench::g_allocations = 0;
    bench::g_counting = true;
    const auto start = Clock::now();
    for (const AVFrameWrapperPtr& frame : frames) encoder.Write(frame);
    const auto end = Clock::now();
    bench::g_counting = false;
    run = {static_cast<double>(writer->packets) / Seconds(end - start), writer->packets, bench::g_allocations.load()};
  }
  registry.unregisterStream(info);
  return run;
}

Run ThreadRun(const std::vector<AVFrameWrapperPtr>& frames) {
  LiveStreamManager registry;
  registry.SetLiveStreamInfoFactory(MakeLiveStreamInfo);
  LiveStreamInfoPtr info = registry.registerStream("live", "bench", kLiveProtocolEncoder, true, true, "", "", "");
  std::shared_ptr<LiveStreamInfo> output = AsLiveStreamInfo(info);
  FrameBufferLimits limits;
  limits.items = static_cast<uint32_t>(frames.size()) + 1;
  auto buffer = std::make_shared<TranscoderFrameBuffer>("live/cam", limits);
  for (const AVFrameWrapperPtr& frame : frames) buffer->Write(frame);
  FixedTime time;
  auto thread = std::make_shared<EncoderThread>(nullptr, &time, "live", "bench", output, nullptr);
  // The whole input waits at once: no shedding here.
  thread->SetSheddingLimits(limits.items, 100);
  EncoderTrackConfig track;
  track.output.codec = "h264";
  track.output.params = kParams;
  track.output.key_frame_alignment = kAlignNone;
  track.frame_buffer = buffer;
  thread->SetVideoOutput(track);
  const RtmpStreamBufferPtr ring = output->GetRing();
  const uint64_t before = ring->GetWriteCounter();
  bench::g_allocations = 0;
  bench::g_counting = true;
  const auto start = Clock::now();
  thread->Start();
  // Until the ring stops moving for two seconds (at most ten minutes).
  uint64_t last = before;
  auto moved = Clock::now();
  auto last_write = start;
  while (Clock::now() - start < std::chrono::minutes(10) && Clock::now() - moved < std::chrono::seconds(2)) {
    const uint64_t now = ring->GetWriteCounter();
    if (now != last) {
      last = now;
      moved = last_write = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bench::g_counting = false;
  const uint64_t allocations = bench::g_allocations.load();
  thread->RequestStop();
  thread->Join();
  registry.unregisterStream(info);
  // Every frame became one packet (the ring also holds the headers).
  const uint64_t packets = std::min<uint64_t>(last - before, frames.size());
  return {static_cast<double>(packets) / Seconds(last_write - start), packets, allocations};
}

}  // namespace

int main() {
  if (!InitTranscoding() || !bench::MallocCounterWorks()) {
    std::fprintf(stderr, "FFmpeg or the allocation counter is not available\n");
    return 1;
  }
  test::TempDir dir;
  const std::vector<AVFrameWrapperPtr> frames = MakePictures(dir);
  if (frames.size() != static_cast<size_t>(kFrames)) {
    std::fprintf(stderr, "could not make the pictures\n");
    return 1;
  }
  const Run bare = BareRun(frames);
  const Run push = PushRun(frames);
  const Run thread = ThreadRun(frames);
  auto per_packet = [](const Run& run) {
    return run.packets == 0 ? 0.0 : static_cast<double>(run.allocations) / static_cast<double>(run.packets);
  };
  std::printf("bare x264: %.1f fps, x264 pushing into the output: %.1f fps, encoder thread: %.1f fps (%llu packets)\n",
              bare.fps, push.fps, thread.fps, static_cast<unsigned long long>(thread.packets));
  std::printf("fps ratio (thread / bare): %.3f (target >= 0.95)\n", thread.fps / bare.fps);
  std::printf("allocations per packet above the bare path: %.3f (target <= 0.1)\n", per_packet(thread) - per_packet(bare));
  std::printf("the thread alone, against x264 pushing into the output: fps ratio %.3f, allocations per packet %.3f\n",
              thread.fps / push.fps, per_packet(thread) - per_packet(push));
  return 0;
}
