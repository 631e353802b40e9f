// 1080p NV12 VideoFrame messages from NamedPipeWriter to an asynchronous
// reader over a worker pipe, against a bare write/read loop of the same
// bytes over a socketpair in the same run. Prints frames per second, the
// ratio to the reference (target at most 1.3) and the reader's heap
// allocations per message once its body buffer has grown (target 0).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "codecs/codec_libraries.h"
#include "core/base/socket_buffer.h"
#include "malloc_counter.h"
#include "platform/named_pipe.h"
#include "workers/named_pipe_reader_async.h"
#include "workers/named_pipe_writer.h"
#include "workers/pipe_messages.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 120;
constexpr int kWarmup = 4;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class CountingReader final : public BaseNamedPipeReaderAsync {
 public:
  CountingReader(const std::string& name, int stop_after) : BaseNamedPipeReaderAsync(name), stop_after_(stop_after) {}
  int messages = 0;
  uint64_t checksum = 0;
  // Allocations seen from the warm-up on, while messages arrive.
  uint64_t allocations = 0;

 private:
  void OnMessage(const std::shared_ptr<SocketBuffer>& body) override {
    ++messages;
    checksum += body->Data()[body->Size() / 2];
    if (messages == kWarmup) {
      bench::g_allocations = 0;
      bench::g_counting = true;
    }
    if (messages >= stop_after_) {
      bench::g_counting = false;
      allocations = bench::g_allocations.load();
      return;
    }
    ReadMessage();
  }
  int stop_after_;
};

AVFrameWrapperPtr MakeFrame() {
  AVFrame* frame = AvUtilApi().av_frame_alloc();
  frame->format = kPipePixNv12;
  frame->width = kWidth;
  frame->height = kHeight;
  frame->linesize[0] = kWidth;
  frame->linesize[1] = kWidth;
  AVBufferRef* buffer = AvUtilApi().av_buffer_alloc(kWidth * kHeight * 3 / 2);
  for (size_t i = 0; i < buffer->size; ++i) buffer->data[i] = static_cast<uint8_t>(i * 7);
  frame->buf[0] = buffer;
  frame->data[0] = buffer->data;
  frame->data[1] = buffer->data + kWidth * kHeight;
  return std::make_shared<AVFrameWrapper>(frame, AVRational{1, 90000}, AVRational{1, 30}, nullptr);
}

// The pipe: the writer in a child process (so that the allocation counter
// sees the reader alone), the reader on this process's context.
double PipeSeconds(const AVFrameWrapperPtr& frame, uint64_t& bytes, uint64_t& allocations, bool& ok) {
  const std::string name = VideoFramePipeName(1);
  auto reader = std::make_shared<CountingReader>(name, kFrames);
  NamedPipeWriter writer(name);
  ok = reader->Create() && writer.Open() && reader->Connect(1000);
  if (!ok) return 0;
  boost::asio::io_context context;
  int gate[2];
  if (pipe(gate) != 0) return 0;
  const pid_t child = fork();
  if (child == 0) {
    // Started only once the parent's clock runs, so fork is not measured.
    char go = 0;
    if (read(gate[0], &go, 1) != 1) _exit(1);
    for (int i = 0; i < kFrames; ++i) {
      if (!writer.WriteVideoFrame(frame, false, i)) _exit(1);
    }
    _exit(0);
  }
  writer.Close();
  const auto begin = Clock::now();
  if (write(gate[1], "g", 1) != 1) ok = false;
  close(gate[0]);
  close(gate[1]);
  ok = ok && child > 0 && reader->Start(context);
  if (ok) context.run();
  const double took = Seconds(Clock::now() - begin);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  ok = ok && reader->messages == kFrames;
  bytes = 8 + 1 + 45 + 8 + uint64_t{kWidth} * kHeight * 3 / 2 + 4;
  allocations = reader->allocations;
  reader->Close();
  return took;
}

// The reference: the same bytes per frame written by a child process and
// read whole with blocking reads over a socketpair with the same buffer
// sizes, as the worker and the server sit in two processes too.
double ReferenceSeconds(uint64_t bytes_per_frame) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int size = Platform::kPipeSocketBuffer;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  std::vector<uint8_t> out(bytes_per_frame, 0x5a);
  std::vector<uint8_t> in(bytes_per_frame);
  int gate[2];
  if (pipe(gate) != 0) return 0;
  const pid_t child = fork();
  if (child == 0) {
    char go = 0;
    if (read(gate[0], &go, 1) != 1) _exit(1);
    for (int i = 0; i < kFrames; ++i) {
      size_t done = 0;
      while (done < out.size()) {
        const ssize_t n = write(fds[0], out.data() + done, out.size() - done);
        if (n <= 0) _exit(1);
        done += static_cast<size_t>(n);
      }
    }
    _exit(0);
  }
  close(fds[0]);
  const auto begin = Clock::now();
  if (write(gate[1], "g", 1) != 1) return 0;
  for (int i = 0; i < kFrames; ++i) {
    size_t done = 0;
    while (done < in.size()) {
      const ssize_t n = read(fds[1], in.data() + done, in.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  const double took = Seconds(Clock::now() - begin);
  if (child > 0) waitpid(child, nullptr, 0);
  close(fds[1]);
  close(gate[0]);
  close(gate[1]);
  return took;
}

void BM_PipeFrames(benchmark::State& state) {
  if (!InitTranscoding() || !bench::MallocCounterWorks()) {
    state.SkipWithError("no FFmpeg libraries or no allocation counter");
    return;
  }
  const AVFrameWrapperPtr frame = MakeFrame();
  double pipe = 0, reference = 0;
  uint64_t bytes = 0, allocations = 0;
  bool ok = true;
  for (auto _ : state) {
    pipe += PipeSeconds(frame, bytes, allocations, ok);
    reference += ReferenceSeconds(bytes);
  }
  if (!ok || pipe <= 0 || reference <= 0) {
    state.SkipWithError("pipe run failed");
    return;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["frames_per_s"] = kFrames * runs / pipe;
  state.counters["reference_frames_per_s"] = kFrames * runs / reference;
  state.counters["ratio"] = pipe / reference;
  state.counters["reader_allocs_per_msg"] =
      static_cast<double>(allocations) / static_cast<double>(kFrames - kWarmup);
  std::printf("pipe %.1f frames/s, reference %.1f frames/s, ratio %.2f (target <= 1.3, >= 60 frames/s), "
              "reader allocations per message %.2f (target 0)\n",
              kFrames * runs / pipe, kFrames * runs / reference, pipe / reference,
              static_cast<double>(allocations) / static_cast<double>(kFrames - kWarmup));
}
BENCHMARK(BM_PipeFrames)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
