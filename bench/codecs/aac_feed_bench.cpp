// The AAC encoding driver of bench/codecs/aac_vs_ffmpeg.sh: reads 48 kHz
// stereo f32le PCM, cuts it into 960-sample planar float frames in memory,
// then times only the encoding: every frame through FFmpegAudioEncoder::Write
// (FeedFrame, 1024-sample AAC frames, 128 kbit/s) and the final Flush.
//
//   bench_codecs_aac_feed_bench PCM_FILE
//
// Prints "cpu_seconds=... packets=... allocations_per_frame=..." on one
// line; the script compares the CPU time with ffmpeg's on the same file.
#include <time.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "codecs/codec_libraries.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "codecs/ffmpeg_audio_encoder.h"
#include "malloc_counter.h"

namespace {

// Counts packets and keeps nothing, as a writer that copies elsewhere would.
class CountingWriter : public AudioPacketWriter {
 public:
  bool SetAudioConfig(const uint8_t*, uint32_t) override { return true; }
  void SetTimeBase(AVRational) override {}
  bool WritePacket(const AVPacketWrapperPtr& packet) override {
    bytes += static_cast<uint64_t>(packet->Get()->size);
    ++packets;
    return true;
  }
  void SetAudioFormat(int32_t) override {}
  void SetSampleRate(int32_t) override {}
  void SetChannelCount(int32_t) override {}
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PCM_FILE (f32le, 48000 Hz, stereo)\n", argv[0]);
    return 2;
  }
  if (!InitTranscoding()) {
    std::fprintf(stderr, "FFmpeg did not load\n");
    return 1;
  }
  std::ifstream input(argv[1], std::ios::binary);
  input.seekg(0, std::ios::end);
  const auto bytes = static_cast<size_t>(input.tellg());
  input.seekg(0);
  std::vector<float> pcm(bytes / sizeof(float));
  input.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * sizeof(float)));
  constexpr int kFrame = 960;
  const size_t frame_count = pcm.size() / 2 / kFrame;
  if (frame_count == 0) {
    std::fprintf(stderr, "no samples in %s\n", argv[1]);
    return 1;
  }

  std::vector<AVFrameWrapperPtr> frames;
  frames.reserve(frame_count);
  for (size_t f = 0; f < frame_count; ++f) {
    AVFrame* frame = AllocAudioFrame(kFrame, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 48000);
    if (frame == nullptr) return 1;
    auto* left = reinterpret_cast<float*>(frame->extended_data[0]);
    auto* right = reinterpret_cast<float*>(frame->extended_data[1]);
    const float* source = pcm.data() + f * kFrame * 2;
    for (int i = 0; i < kFrame; ++i) {
      left[i] = source[2 * i];
      right[i] = source[2 * i + 1];
    }
    frame->pts = static_cast<int64_t>(f) * kFrame;
    frames.push_back(std::make_shared<AVFrameWrapper>(frame, AVRational{1, 48000}));
  }

  auto writer = std::make_shared<CountingWriter>();
  FFmpegAudioEncoder encoder(writer, "");
  encoder.SetName("bench/aac");
  encoder.SetParameters({{"b", "128k"}});
  // The first frame opens the encoder; opening is not per-frame work.
  if (!encoder.Write(frames[0])) return 1;
  const bool counter_works = bench::MallocCounterWorks();
  bench::g_allocations = 0;
  const double start = CpuSeconds();
  bench::g_counting = true;
  for (size_t f = 1; f < frames.size(); ++f) {
    if (!encoder.Write(frames[f])) return 1;
  }
  bench::g_counting = false;
  const uint64_t allocations = bench::g_allocations.load();
  if (!encoder.Flush()) return 1;
  const double cpu = CpuSeconds() - start;
  std::printf("cpu_seconds=%.3f packets=%llu bytes=%llu allocations_per_frame=%.2f%s\n", cpu,
              static_cast<unsigned long long>(writer->packets), static_cast<unsigned long long>(writer->bytes),
              static_cast<double>(allocations) / static_cast<double>(frames.size() - 1),
              counter_works ? "" : " (allocation counter inactive)");
  return 0;
}
