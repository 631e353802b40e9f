// 300 frames of 1280x720 YUV420P through x264 (veryfast, the same
// parameters) twice in the same run: in process through H264Encoder, and
// through tarvex_encoder driven as the encoder proxies drive it (frame pipe
// writer, packet pipe reader with the ready handshake). Prints the CPU time
// of harness and worker together against the in-process encoder's (target
// at most 1.10) and both frame rates.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_libraries.h"
#include "codecs/h264_encoder.h"
#include "platform/named_pipe.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"
#include "workers/pkt_pipe_readers.h"
#include "workers/worker_process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 300;
constexpr int32_t kWorkerId = 4242;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string WorkerPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "tarvex_encoder";
  std::string path(self, static_cast<size_t>(n));
  // build/bench/workers/<bench> -> build/tarvex_encoder
  for (int up = 0; up < 3; ++up) path = path.substr(0, path.rfind('/'));
  return path + "/tarvex_encoder";
}

const ParameterMap& Parameters() {
  static const ParameterMap parameters = {{"preset", "veryfast"}, {"keyint", "50"}};
  return parameters;
}

// Frames with some motion, made before either clock starts.
std::vector<AVFrameWrapperPtr> MakeFrames() {
  std::vector<AVFrameWrapperPtr> frames;
  for (int i = 0; i < kFrames; ++i) {
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    AvUtilApi().av_frame_get_buffer(frame, 0);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(x + y + 3 * i);
    }
    for (int plane = 1; plane < 3; ++plane) {
      for (int y = 0; y < kHeight / 2; ++y) {
        for (int x = 0; x < kWidth / 2; ++x) {
          frame->data[plane][y * frame->linesize[plane] + x] = static_cast<uint8_t>(128 + ((x * plane + i) & 31));
        }
      }
    }
    frame->pts = int64_t{3000} * i;
    frames.push_back(std::make_shared<AVFrameWrapper>(frame, AVRational{1, 90000}, AVRational{1, 30}, nullptr));
  }
  return frames;
}

class CountingWriter final : public AvcPacketWriter {
 public:
  uint64_t bytes = 0;
  int packets = 0;
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  void SetDecoderConfig(const uint8_t*, uint32_t length) override { bytes += length; }
  void SetTimeBase(AVRational) override {}
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    bytes += static_cast<uint64_t>(packet->Get()->size);
    ++packets;
    return true;
  }
};

struct Run {
  double wall = 0;
  double cpu = 0;
  int packets = 0;
  bool ok = false;
};

Run InProcess(const std::vector<AVFrameWrapperPtr>& frames) {
  Run run;
  auto writer = std::make_shared<CountingWriter>();
  auto encoder = std::make_shared<H264Encoder>(writer);
  encoder->SetParameters(Parameters());
  const double cpu = CpuSeconds(RUSAGE_SELF);
  const auto begin = Clock::now();
  run.ok = true;
  for (const AVFrameWrapperPtr& frame : frames) run.ok = run.ok && encoder->Encode(frame, false, frame->frame->pts);
  encoder.reset();
  run.wall = Seconds(Clock::now() - begin);
  run.cpu = CpuSeconds(RUSAGE_SELF) - cpu;
  run.packets = writer->packets;
  return run;
}

Run OutOfProcess(const std::vector<AVFrameWrapperPtr>& frames) {
  Run run;
  Platform::PipeListener log(Platform::PipePath(VideoLogPipeName(kWorkerId)));
  auto packets = std::make_shared<CountingWriter>();
  auto pkt = std::make_shared<VideoPktPipeReader>(VideoPktPipeName(kWorkerId), packets);
  NamedPipeWriter frame_writer(VideoFramePipeName(kWorkerId));
  if (!log.Create() || !pkt->Create()) return run;
  const double cpu_self = CpuSeconds(RUSAGE_SELF);
  const double cpu_children = CpuSeconds(RUSAGE_CHILDREN);
  const auto begin = Clock::now();
  std::string error;
  WorkerProcessOptions options;
  options.null_output = true;
  auto child = StartWorkerProcess({WorkerPath(), "--id=" + std::to_string(kWorkerId), "--stream=bench/out",
                                   "--encoder=libx264", "--codec=h264", "--type=video"},
                                  options, &error);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", WorkerPath().c_str(), error.c_str());
    return run;
  }
  log.SetExpectedPeer(child->id());
  pkt->SetExpectedPeer(child->id());
  run.ok = log.Connect(5000) && pkt->Connect(5000) && pkt->WaitReady() && frame_writer.Open() &&
           frame_writer.WriteLogLevel(1) && frame_writer.WriteEncoderParams(Parameters()) &&
           frame_writer.WriteForwardCea708(false);
  for (size_t i = 0; run.ok && i < frames.size(); ++i) {
    run.ok = frame_writer.WriteVideoFrame(frames[i], false, frames[i]->frame->pts) && pkt->WaitReady();
  }
  frame_writer.Close();
  // The worker ends once its frame pipe closes; one that does not fails the run.
  if (!child->WaitFor(60000)) {
    run.ok = false;
    child->Kill(5000);
  }
  run.wall = Seconds(Clock::now() - begin);
  run.cpu = (CpuSeconds(RUSAGE_SELF) - cpu_self) + (CpuSeconds(RUSAGE_CHILDREN) - cpu_children);
  run.packets = packets->packets;
  pkt->Close();
  return run;
}

void BM_EncoderWorker(benchmark::State& state) {
  if (!InitTranscoding()) {
    state.SkipWithError("no FFmpeg or x264 libraries");
    return;
  }
  const std::vector<AVFrameWrapperPtr> frames = MakeFrames();
  Run in_process, worker;
  for (auto _ : state) {
    const Run a = InProcess(frames);
    const Run b = OutOfProcess(frames);
    if (!a.ok || !b.ok) {
      state.SkipWithError("an encoding run failed");
      return;
    }
    in_process.wall += a.wall;
    in_process.cpu += a.cpu;
    worker.wall += b.wall;
    worker.cpu += b.cpu;
    in_process.packets = a.packets;
    worker.packets = b.packets;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cpu_ratio"] = worker.cpu / in_process.cpu;
  state.counters["in_process_fps"] = kFrames * runs / in_process.wall;
  state.counters["worker_fps"] = kFrames * runs / worker.wall;
  // The worker does not drain what x264 still holds when the pipe closes.
  std::printf("cpu ratio worker/in-process %.3f (target <= 1.10); in process %.1f frames/s, %.2f cpu s; "
              "worker %.1f frames/s, %.2f cpu s; packets %d / %d\n",
              worker.cpu / in_process.cpu, kFrames * runs / in_process.wall, in_process.cpu / runs,
              kFrames * runs / worker.wall, worker.cpu / runs, in_process.packets, worker.packets);
}
BENCHMARK(BM_EncoderWorker)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
