// The same 30 s of 1280x720 YUV420P (750 frames at 25 fps) encoded by x264
// "ultrafast" twice in one run, frames fed without pacing: in process
// through H264Encoder, and out of process through VideoEncoderProxy and the
// real tarvex_encoder beside the server. Prints the encoded frames per
// second of both and the out/in ratio (target at least 0.85).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "codecs/codec_libraries.h"
#include "codecs/h264_encoder.h"
#include "transcoder/encoder_proxies.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 750;
// Distinct pictures: the source loops over them (memory stays near 100 MB).
constexpr int kPictures = 75;

std::string WorkerPath() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "tarvex_encoder";
  std::string path(self, static_cast<size_t>(n));
  // build/bench/transcoder/<bench> -> build/tarvex_encoder
  for (int up = 0; up < 3; ++up) path = path.substr(0, path.rfind('/'));
  return path + "/tarvex_encoder";
}

const ParameterMap& Parameters() {
  static const ParameterMap parameters = {{"preset", "ultrafast"}, {"keyint", "50"}};
  return parameters;
}

std::vector<AVFrameWrapperPtr> MakePictures() {
  std::vector<AVFrameWrapperPtr> pictures;
  for (int i = 0; i < kPictures; ++i) {
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    AvUtilApi().av_frame_get_buffer(frame, 0);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        frame->data[0][y * frame->linesize[0] + x] = static_cast<uint8_t>(((x + 4 * i) ^ (y - 2 * i)) + i);
      }
    }
    for (int plane = 1; plane < 3; ++plane) {
      for (int y = 0; y < kHeight / 2; ++y) {
        for (int x = 0; x < kWidth / 2; ++x) {
          frame->data[plane][y * frame->linesize[plane] + x] = static_cast<uint8_t>(128 + ((x * plane + y + i) & 63));
        }
      }
    }
    pictures.push_back(std::make_shared<AVFrameWrapper>(frame, AVRational{1, 25}, AVRational{1, 25}, nullptr));
  }
  return pictures;
}

// Frame n of the source: the picture, with its own time.
AVFrameWrapperPtr SourceFrame(const std::vector<AVFrameWrapperPtr>& pictures, int n) {
  AVFrame* frame = AvUtilApi().av_frame_clone(pictures[n % kPictures]->frame);
  frame->pts = n;
  return std::make_shared<AVFrameWrapper>(frame, AVRational{1, 25}, AVRational{1, 25}, nullptr);
}

class CountingWriter final : public AvcPacketWriter {
 public:
  int packets = 0;
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  void SetDecoderConfig(const uint8_t*, uint32_t) override {}
  void SetTimeBase(AVRational) override {}
  bool WritePacket(const AVPacketWrapperPtr&) override {
    ++packets;
    return true;
  }
};

// The floor of one frame in flight: a frame's bytes over a Unix socket pair
// to another process and a one-byte answer back, with the pipe module's
// 4 MB buffers and nothing else. Seconds per frame; 0 when it fails.
double BareFrameRoundTripSeconds() {
  constexpr size_t kFrameBytes = size_t{kWidth} * kHeight * 3 / 2;
  constexpr int kRounds = 300;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  const int buffer = 4 << 20;
  for (const int fd : pair) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  }
  std::vector<uint8_t> bytes(kFrameBytes, 1);
  const pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    close(pair[0]);
    for (int round = 0; round < kRounds; ++round) {
      size_t got = 0;
      while (got < kFrameBytes) {
        const ssize_t n = recv(pair[1], bytes.data() + got, kFrameBytes - got, MSG_WAITALL);
        if (n <= 0) _exit(1);
        got += static_cast<size_t>(n);
      }
      const uint8_t answer = 0;
      if (send(pair[1], &answer, 1, MSG_NOSIGNAL) != 1) _exit(1);
    }
    _exit(0);
  }
  close(pair[1]);
  bool ok = true;
  const auto begin = Clock::now();
  for (int round = 0; ok && round < kRounds; ++round) {
    size_t sent = 0;
    while (ok && sent < kFrameBytes) {
      const ssize_t n = send(pair[0], bytes.data() + sent, kFrameBytes - sent, MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) sent += static_cast<size_t>(n);
    }
    uint8_t answer = 0;
    ok = ok && recv(pair[0], &answer, 1, MSG_WAITALL) == 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  close(pair[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return ok ? seconds / kRounds : 0;
}

struct Run {
  double seconds = 0;
  // Until the first frame was taken: the encoder's opening, and out of
  // process the worker's start, library loading and pipe connection.
  double start_seconds = 0;
  int packets = 0;
  bool ok = false;
};

Run Encode(const std::vector<AVFrameWrapperPtr>& pictures, bool out_of_process) {
  Run run;
  auto writer = std::make_shared<CountingWriter>();
  std::shared_ptr<VideoEncoder> encoder;
  if (out_of_process) {
    encoder = std::make_shared<VideoEncoderProxy>("x264", "h264", writer, WorkerPath());
  } else {
    encoder = std::make_shared<H264Encoder>(writer);
  }
  encoder->SetParameters(Parameters());
  encoder->SetName("bench/out");
  const auto begin = Clock::now();
  run.ok = true;
  for (int n = 0; run.ok && n < kFrames; ++n) {
    run.ok = encoder->Write(SourceFrame(pictures, n));
    if (n == 0) run.start_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  }
  run.ok = run.ok && encoder->Flush();
  run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  encoder.reset();
  run.packets = writer->packets;
  return run;
}

void BM_OutOfProcessEncoding(benchmark::State& state) {
  if (!InitTranscoding()) {
    state.SkipWithError("no FFmpeg or x264 libraries");
    return;
  }
  const std::vector<AVFrameWrapperPtr> pictures = MakePictures();
  double in_seconds = 0;
  double out_seconds = 0;
  double in_start = 0;
  double out_start = 0;
  for (auto _ : state) {
    const Run in = Encode(pictures, false);
    const Run out = Encode(pictures, true);
    if (!in.ok || !out.ok) {
      state.SkipWithError("an encoding run failed (is tarvex_encoder built beside the server?)");
      return;
    }
    in_seconds += in.seconds;
    out_seconds += out.seconds;
    in_start += in.start_seconds;
    out_start += out.start_seconds;
  }
  const double round_trip = BareFrameRoundTripSeconds();
  const double runs = static_cast<double>(state.iterations());
  const double in_fps = kFrames * runs / in_seconds;
  const double out_fps = kFrames * runs / out_seconds;
  state.counters["in_process_fps"] = in_fps;
  state.counters["out_of_process_fps"] = out_fps;
  state.counters["ratio"] = out_fps / in_fps;
  std::printf("x264 ultrafast 1280x720, %d frames: in process %.1f frames/s, out of process %.1f frames/s, "
              "out/in %.3f (target >= 0.85)\n",
              kFrames, in_fps, out_fps, out_fps / in_fps);
  // The start is inside the figures above; without it the rate is that of
  // the frame path alone.
  const double in_steady = (kFrames - 1) * runs / (in_seconds - in_start);
  const double out_steady = (kFrames - 1) * runs / (out_seconds - out_start);
  std::printf("first frame taken after: in process %.1f ms, out of process %.1f ms; after it: in process %.1f "
              "frames/s, out of process %.1f frames/s, out/in %.3f\n",
              in_start * 1000 / runs, out_start * 1000 / runs, in_steady, out_steady, out_steady / in_steady);
  // With one frame in flight, the frame's journey to the worker and the
  // answer back add to every frame's encoding time.
  if (round_trip > 0) {
    const double in_frame = 1 / in_steady;
    std::printf("bare socket round trip of one frame (same run): %.0f us; one frame in flight bounds out/in at "
                "%.3f\n",
                round_trip * 1e6, in_frame / (in_frame + round_trip));
  }
}
BENCHMARK(BM_OutOfProcessEncoding)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
