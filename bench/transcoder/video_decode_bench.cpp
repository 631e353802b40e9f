// The video decoder thread's cost against ffmpeg's: a 1080p25 H.264 FLV
// that ffmpeg makes is put into a live ring as ingest would, and a
// VideoDecoderThread decodes all of it into a writer that only counts; the
// reference is `ffmpeg -threads N -i f.flv -f null -` on the same file with
// the same thread count, measured in the same run. Prints the CPU-seconds
// ratio (target <= 1.05) and the heap allocations per packet on the
// thread's own side (a run whose decoder does no work, so FFmpeg's own
// allocations do not count).
//   bench_transcoder_video_decode_bench [SECONDS] [THREADS]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_libraries.h"
#include "malloc_counter.h"
#include "support/flv_reader.h"
#include "support/test_support.h"
#include "transcoder/video_decoder_thread.h"
#include "usable_cores.h"

namespace {

class CountingWriter : public FrameWriter {
 public:
  bool Write(const AVFrameWrapperPtr&) override {
    frames.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<uint64_t> frames{0};
};

// Takes every packet and decodes nothing.
class IdleDecoder : public VideoDecoder {
 public:
  bool WritePacket(const AVPacketWrapperPtr&) override {
    packets.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void SetParameterSets(const NalUnitList&, const NalUnitList&, const NalUnitList&) override {}
  int64_t GetFrameDuration() override { return 40; }
  std::atomic<uint64_t> packets{0};
};

class IdleFactory : public VideoDecoderFactory {
 public:
  std::shared_ptr<VideoDecoder> MakeSoftware(AVCodecID, int32_t) override {
    decoder = std::make_shared<IdleDecoder>();
    return decoder;
  }
  std::shared_ptr<IdleDecoder> decoder;
};

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

RtmpStreamBufferPtr FillRing(const std::vector<test::FlvTag>& tags, size_t& frames) {
  LiveRingSettings settings;
  settings.capacity = 20480;
  settings.decoder_initial_offset = 20480;  // read from the oldest item
  auto ring = std::make_shared<RtmpStreamBuffer>("live", "bench", "", false, 1, settings);
  ring->SetVideoTimescale(1000);
  frames = 0;
  for (const test::FlvTag& tag : tags) {
    test::FlvVideoTag video;
    if (tag.type != test::kFlvTagVideo || !test::ParseFlvVideoTag(tag.body, video)) continue;
    const auto size = static_cast<uint32_t>(video.size);
    if (video.packet_type == 0) {
      ring->SetAvcSequenceHeader(video.data, size, video.data, size);
    } else if (video.packet_type == 1) {
      ring->AddAvcFrame(video.data, size, tag.timestamp, static_cast<uint32_t>(std::max(video.composition_time, 0)),
                        video.key_frame() ? 1 : 2);
      ++frames;
    }
  }
  return ring;
}

// Waits (bounded) until the count reaches target or stops moving.
template <typename Count>
void WaitForCount(Count&& count, uint64_t target) {
  uint64_t last = 0;
  auto still_since = std::chrono::steady_clock::now();
  const auto deadline = still_since + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const uint64_t now = count();
    if (now >= target) return;
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since > std::chrono::seconds(2)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int threads = argc > 2 ? std::atoi(argv[2]) : bench::UsableCores();
  if (!InitTranscoding()) {
    std::fprintf(stderr, "codec libraries did not load\n");
    return 1;
  }
  test::TempDir dir;
  const std::string flv = dir.File("f.flv");
  const test::RunResult made = test::Run(
      "/usr/bin/ffmpeg",
      {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25", "-t", std::to_string(seconds),
       "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-f", "flv", flv},
      std::chrono::minutes(10));
  if (made.exit_code != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", made.output.c_str());
    return 1;
  }
  test::FlvReader reader;
  std::vector<test::FlvTag> tags;
  if (!reader.Open(flv) || !reader.ReadAll(tags)) {
    std::fprintf(stderr, "reading %s failed\n", flv.c_str());
    return 1;
  }
  size_t packets = 0;
  const std::string thread_count = std::to_string(threads);

  // The thread, decoding with FFmpeg.
  auto ring = FillRing(tags, packets);
  auto writer = std::make_shared<CountingWriter>();
  const double before = CpuSeconds(RUSAGE_SELF);
  auto decoder_thread = std::make_unique<VideoDecoderThread>(nullptr, nullptr, ring, std::vector<FrameWriterPtr>{writer},
                                                             1, ParameterMap{{"threads", thread_count}}, nullptr, false);
  decoder_thread->Start();
  // Frames still inside the decoder when the stream ends stay there.
  WaitForCount([&] { return writer->frames.load(); }, packets);
  decoder_thread->RequestStop();
  decoder_thread->Join();
  const double own = CpuSeconds(RUSAGE_SELF) - before;

  // The reference.
  const double children = CpuSeconds(RUSAGE_CHILDREN);
  const test::RunResult reference = test::Run(
      "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-threads", thread_count, "-i", flv, "-f", "null", "-"},
      std::chrono::minutes(10));
  const double ffmpeg = CpuSeconds(RUSAGE_CHILDREN) - children;
  if (reference.exit_code != 0) {
    std::fprintf(stderr, "ffmpeg reference failed: %s\n", reference.output.c_str());
    return 1;
  }

  // The thread's own allocations: the same ring through a decoder that
  // does nothing.
  auto idle = std::make_shared<IdleFactory>();
  auto idle_ring = FillRing(tags, packets);
  auto idle_thread = std::make_unique<VideoDecoderThread>(nullptr, nullptr, idle_ring, std::vector<FrameWriterPtr>{},
                                                          1, ParameterMap{}, nullptr, false, idle);
  const bool counter_works = bench::MallocCounterWorks();
  bench::g_allocations = 0;
  bench::g_counting = true;
  idle_thread->Start();
  WaitForCount([&] { return idle->decoder != nullptr ? idle->decoder->packets.load() : 0; }, packets);
  bench::g_counting = false;
  idle_thread->RequestStop();
  idle_thread->Join();
  const uint64_t sent = idle->decoder != nullptr ? idle->decoder->packets.load() : 0;

  std::printf("1080p25 H.264, %zu packets, %d threads\n", packets, threads);
  std::printf("decoder thread: %llu frames, %.2f CPU s\n", static_cast<unsigned long long>(writer->frames.load()), own);
  std::printf("ffmpeg -f null: %.2f CPU s\n", ffmpeg);
  std::printf("CPU ratio thread/ffmpeg: %.3f (target <= 1.05)\n", ffmpeg > 0 ? own / ffmpeg : 0.0);
  if (counter_works && sent > 0) {
    std::printf("thread-side allocations per packet: %.2f (target 0)\n",
                static_cast<double>(bench::g_allocations.load()) / static_cast<double>(sent));
  }
  return 0;
}
