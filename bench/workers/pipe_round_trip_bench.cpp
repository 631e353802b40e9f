// The cost an out-of-process encoder pays per frame besides encoding: one
// 1280x720 YUV420P VideoFrame message from the encoder proxy's side
// (NamedPipeWriter) into the worker's reader (NamedPipeReader, planes into
// its own buffers), answered by Ready and awaited through
// VideoPktPipeReader::WaitReady, one frame in flight, on the worker pipes of
// this process. Reference in the same run: the same bytes and a 9-byte
// answer over a bare socketpair. Prints the round trip per frame, its ratio
// to the reference, and the out/in ratio that round trip alone leaves an
// encoder running at a given in-process rate: in/(in + round trip x in) as
// rates, the ceiling of bench/transcoder/out_of_process_bench.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "codecs/codec_libraries.h"
#include "platform/named_pipe.h"
#include "workers/named_pipe_reader.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"
#include "workers/pkt_pipe_readers.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFrames = 600;
constexpr int32_t kPipeId = 920001;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class NullWriter final : public AvcPacketWriter {
 public:
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  void SetDecoderConfig(const uint8_t*, uint32_t) override {}
  void SetTimeBase(AVRational) override {}
  bool WritePacket(const AVPacketWrapperPtr&) override { return true; }
};

// Frames distinct enough that the source is not one cached picture.
std::vector<AVFrameWrapperPtr> MakeFrames() {
  std::vector<AVFrameWrapperPtr> frames;
  for (int i = 0; i < 16; ++i) {
    AVFrame* frame = AvUtilApi().av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    AvUtilApi().av_frame_get_buffer(frame, 0);
    for (int p = 0; p < 3; ++p) {
      std::memset(frame->data[p], 16 + i, static_cast<size_t>(frame->linesize[p]) * kHeight / (p > 0 ? 2 : 1));
    }
    frames.push_back(std::make_shared<AVFrameWrapper>(frame, AVRational{1, 25}, AVRational{1, 25}, nullptr));
  }
  return frames;
}

// Seconds per frame through the worker pipes; negative when the pipes failed.
double PipeRoundTrip(const std::vector<AVFrameWrapperPtr>& frames) {
  auto pkt = std::make_shared<VideoPktPipeReader>(VideoPktPipeName(kPipeId), std::make_shared<NullWriter>());
  if (!pkt->Create()) return -1;
  bool worker_ok = true;
  std::thread worker([&] {
    NamedPipeReader frame_reader(VideoFramePipeName(kPipeId));
    NamedPipeWriter pkt_writer(VideoPktPipeName(kPipeId));
    worker_ok = frame_reader.Create() && pkt_writer.Open() && pkt_writer.WriteReady() && frame_reader.Open();
    while (worker_ok) {
      uint64_t length = 0;
      uint8_t type = 0;
      if (!frame_reader.ReadHeader(length, type)) break;  // the proxy closed: done
      frame_reader.BeginBody(length - 1);
      AVFrame* frame = AvUtilApi().av_frame_alloc();
      AVRational time_base{}, duration{};
      uint8_t key = 0;
      worker_ok = frame_reader.ReadVideoFrameToBuffer(frame, time_base, duration, key) && frame_reader.SkipBody();
      AvUtilApi().av_frame_free(&frame);
      worker_ok = worker_ok && pkt_writer.WriteReady();
    }
  });
  NamedPipeWriter frame_writer(VideoFramePipeName(kPipeId));
  bool ok = pkt->Connect(1000) && pkt->WaitReady() && frame_writer.Open();
  Clock::time_point begin;
  for (int n = 0; ok && n <= kFrames; ++n) {
    if (n == 1) begin = Clock::now();  // the first frame warms buffers up
    ok = frame_writer.WriteVideoFrame(frames[n % frames.size()], false, n) && pkt->WaitReady();
  }
  const double seconds = Seconds(Clock::now() - begin);
  frame_writer.Close();
  worker.join();
  return ok && worker_ok ? seconds / kFrames : -1;
}

// The same bytes and a 9-byte answer over a bare socketpair.
double SocketPairRoundTrip(const std::vector<AVFrameWrapperPtr>& frames) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  const int size = Platform::kPipeSocketBuffer;
  for (int fd : sv) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 3 / 2;
  std::thread peer([&] {
    std::vector<uint8_t> buffer(bytes);
    char answer[9] = {};
    for (int n = 0; n <= kFrames; ++n) {
      if (recv(sv[1], buffer.data(), bytes, MSG_WAITALL) != static_cast<ssize_t>(bytes)) return;
      if (write(sv[1], answer, sizeof(answer)) != static_cast<ssize_t>(sizeof(answer))) return;
    }
  });
  bool ok = true;
  Clock::time_point begin;
  for (int n = 0; ok && n <= kFrames; ++n) {
    if (n == 1) begin = Clock::now();
    const AVFrame* frame = frames[n % frames.size()]->frame;
    iovec planes[3];
    for (int p = 0; p < 3; ++p) {
      planes[p] = iovec{frame->data[p], static_cast<size_t>(frame->linesize[p]) * kHeight / (p > 0 ? 2 : 1)};
    }
    msghdr message{};
    message.msg_iov = planes;
    message.msg_iovlen = 3;
    char answer[9];
    ok = sendmsg(sv[0], &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes) &&
         recv(sv[0], answer, sizeof(answer), MSG_WAITALL) == static_cast<ssize_t>(sizeof(answer));
  }
  const double seconds = Seconds(Clock::now() - begin);
  close(sv[0]);
  peer.join();
  close(sv[1]);
  return ok ? seconds / kFrames : -1;
}

void BM_PipeRoundTrip(benchmark::State& state) {
  if (!InitTranscoding()) {
    state.SkipWithError("no FFmpeg libraries");
    return;
  }
  const std::vector<AVFrameWrapperPtr> frames = MakeFrames();
  double pipe = 0;
  double reference = 0;
  for (auto _ : state) {
    const double p = PipeRoundTrip(frames);
    const double r = SocketPairRoundTrip(frames);
    if (p < 0 || r < 0) {
      state.SkipWithError("a round trip failed");
      return;
    }
    pipe += p;
    reference += r;
  }
  const double runs = static_cast<double>(state.iterations());
  pipe /= runs;
  reference /= runs;
  state.counters["pipe_ms"] = pipe * 1000;
  state.counters["socketpair_ms"] = reference * 1000;
  std::printf("720p frame round trip, one in flight: worker pipes %.3f ms, bare socketpair %.3f ms, ratio %.2f\n",
              pipe * 1000, reference * 1000, pipe / reference);
  std::printf("out/in ceiling from the round trip alone:");
  for (const double in_fps : {300.0, 500.0, 700.0}) {
    std::printf(" %.0f frames/s in process -> %.3f;", in_fps, 1 / (1 + pipe * in_fps));
  }
  std::printf("\n");
}
BENCHMARK(BM_PipeRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
