// The NDI player's send path: 1080p UYVY frames of the stand-in NDI runtime
// (tests/programs/ndi/fake_ndi) through NDIPipeWriter into a worker pipe,
// read by a bare reader, against a bare write of the same bytes over a
// socketpair in the same run. The frame only borrows the NDI buffer, so the
// writer's one copy into the socket should leave the ratio at most 1.3.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "codecs/codec_libraries.h"
#include "platform/named_pipe.h"
#include "programs/ndi/ndi_pipe_writer.h"
#include "programs/ndi/ndi_runtime.h"
#include "workers/pipe_messages.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 120;
constexpr int32_t kId = 1;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads whole messages (header, then body) until count arrived.
bool ReadMessages(int fd, int count, std::vector<uint8_t>& body) {
  for (int i = 0; i < count; ++i) {
    uint8_t header[8];
    size_t done = 0;
    while (done < sizeof(header)) {
      const ssize_t n = read(fd, header + done, sizeof(header) - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    const uint64_t length = GetLE(header, 8);
    if (length > body.size()) body.resize(length);
    done = 0;
    while (done < length) {
      const ssize_t n = read(fd, body.data() + done, length - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
  }
  return true;
}

// One frame captured from the stand-in, kept for the run.
struct CapturedFrame {
  const NdiFunctionTable* table = nullptr;
  NdiHandle receiver = nullptr;
  NdiVideoFrame video;
  bool ok = false;
};

CapturedFrame CaptureOne() {
  CapturedFrame out;
  setenv("NDI_RUNTIME_DIR_V5", TARVEX_FAKE_NDI_DIR, 1);
  setenv("FAKE_NDI_WIDTH", "1920", 1);
  setenv("FAKE_NDI_HEIGHT", "1080", 1);
  setenv("FAKE_NDI_REALTIME", "0", 1);
  setenv("FAKE_NDI_AUDIO_CHANNELS", "0", 1);
  if (!LoadNDILibraries()) return out;
  out.table = GetNdiFunctionTable();
  if (out.table == nullptr || !out.table->initialize()) return out;
  NdiReceiverSettings settings;
  settings.source_to_connect_to.ndi_name = "BENCH (Camera 1)";
  out.receiver = out.table->recv_create(&settings);
  out.ok = out.receiver != nullptr &&
           out.table->recv_capture(out.receiver, &out.video, nullptr, nullptr, 1000) == kNdiFrameVideo;
  return out;
}

double PipeSeconds(const CapturedFrame& captured, uint64_t& bytes, bool& ok) {
  Platform::PipeListener listener(Platform::PipePath(NdiFramePipeName(kId)));
  NDIPipeWriter writer(kId);
  ok = listener.Create() && writer.Open() && listener.Connect(1000);
  if (!ok) return 0;
  const int fd = listener.TakeConnection();
  int gate[2];
  if (pipe(gate) != 0) return 0;
  const pid_t child = fork();
  if (child == 0) {
    char go = 0;
    if (read(gate[0], &go, 1) != 1) _exit(1);
    NdiVideoFrame video = captured.video;
    for (int i = 0; i < kFrames; ++i) {
      video.timestamp = captured.video.timestamp + int64_t{i} * 333667;
      if (!writer.WriteVideoFrame(video)) _exit(1);
    }
    _exit(0);
  }
  writer.Close();
  std::vector<uint8_t> body;
  const auto begin = Clock::now();
  if (write(gate[1], "g", 1) != 1) ok = false;
  ok = ok && ReadMessages(fd, kFrames, body);
  const double took = Seconds(Clock::now() - begin);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  close(fd);
  close(gate[0]);
  close(gate[1]);
  bytes = 8 + 1 + 45 + 4 + uint64_t{1920} * 2 * 1080 + 4;
  return took;
}

double ReferenceSeconds(uint64_t bytes_per_frame) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int size = Platform::kPipeSocketBuffer;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  std::vector<uint8_t> out(bytes_per_frame, 0x5a);
  PutLE(out.data(), bytes_per_frame - 8, 8);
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
  std::vector<uint8_t> body;
  const auto begin = Clock::now();
  if (write(gate[1], "g", 1) != 1) return 0;
  const bool ok = ReadMessages(fds[1], kFrames, body);
  const double took = Seconds(Clock::now() - begin);
  if (child > 0) waitpid(child, nullptr, 0);
  close(fds[1]);
  close(gate[0]);
  close(gate[1]);
  return ok ? took : 0;
}

void BM_NdiPlayerFrames(benchmark::State& state) {
  if (!InitTranscoding()) {
    state.SkipWithError("no FFmpeg libraries");
    return;
  }
  static const CapturedFrame captured = CaptureOne();
  if (!captured.ok) {
    state.SkipWithError("the stand-in NDI runtime gave no frame");
    return;
  }
  double pipe = 0, reference = 0;
  uint64_t bytes = 0;
  bool ok = true;
  for (auto _ : state) {
    pipe += PipeSeconds(captured, bytes, ok);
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
  std::printf("ndi player %.1f frames/s, reference %.1f frames/s, ratio %.2f (target <= 1.3)\n", kFrames * runs / pipe,
              kFrames * runs / reference, pipe / reference);
}
BENCHMARK(BM_NdiPlayerFrames)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
