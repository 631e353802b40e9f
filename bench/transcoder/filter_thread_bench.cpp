// The filter and audio decoder threads' overhead against the bare FFmpeg
// work they wrap, measured in the same run:
//  - 600 decoded 1080p frames through a VideoFilterThread running
//    "scale=1280:720", against the same VideoFilter graph driven by a bare
//    loop over the same frames;
//  - an AAC ring through an AudioDecoderThread, against a bare
//    FFmpegAudioDecoder loop over the same packets.
// Prints both frames-per-second ratios (thread / bare; target >= 0.95).
//   bench_transcoder_filter_thread_bench [AAC_SECONDS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/codec_libraries.h"
#include "codecs/codec_parameters.h"
#include "codecs/ffmpeg_audio_decoder.h"
#include "core/base/time_service.h"
#include "support/flv_reader.h"
#include "support/test_support.h"
#include "transcoder/audio_decoder_thread.h"
#include "transcoder/filter_thread_count.h"
#include "transcoder/video_filter_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingWriter : public FrameWriter {
 public:
  bool Write(const AVFrameWrapperPtr&) override {
    frames.fetch_add(1, std::memory_order_relaxed);
    last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return true;
  }
  Clock::time_point Last() const { return Clock::time_point(Clock::duration(last_ns.load())); }
  std::atomic<uint64_t> frames{0};
  std::atomic<Clock::rep> last_ns{0};
};

class FixedTime : public ITimeService {
 public:
  int64_t Now() override { return 1000; }
};

// An encoder's buffer that notes when the last frame arrived, so the
// measurement ends with the work, not with the next poll.
class TimedBuffer : public TranscoderFrameBuffer {
 public:
  explicit TimedBuffer(FrameBufferLimits limits) : TranscoderFrameBuffer("enc", limits) {}
  bool Write(const AVFrameWrapperPtr& frame) override {
    last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return TranscoderFrameBuffer::Write(frame);
  }
  Clock::time_point Last() const { return Clock::time_point(Clock::duration(last_ns.load())); }
  std::atomic<Clock::rep> last_ns{0};
};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Waits (bounded) until the count reaches target or stops moving.
template <typename Count>
void WaitForCount(Count&& count, uint64_t target) {
  uint64_t last = 0;
  auto still_since = Clock::now();
  const auto deadline = still_since + std::chrono::minutes(10);
  while (Clock::now() < deadline) {
    const uint64_t now = count();
    if (now >= target) return;
    if (now != last) {
      last = now;
      still_since = Clock::now();
    } else if (Clock::now() - still_since > std::chrono::seconds(2)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// count pictures of 1080p, made from a few distinct ffmpeg pictures that
// the frames share by reference (600 own copies would take 1.8 GB).
std::vector<AVFrameWrapperPtr> MakePictures(const test::TempDir& dir, int count) {
  constexpr int kDistinct = 25;
  constexpr int kWidth = 1920, kHeight = 1080;
  const std::string raw = dir.File("p.yuv");
  const test::RunResult made = test::Run(
      "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25",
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
  for (int i = 0; i < count; ++i) {
    AVFrame* frame = AvUtilApi().av_frame_clone(distinct[i % distinct.size()]);
    frame->pts = int64_t{i} * 40;
    frames.push_back(std::make_shared<AVFrameWrapper>(frame, AVRational{1, 1000}, AVRational{1, 25}, nullptr));
  }
  for (AVFrame* frame : distinct) AvUtilApi().av_frame_free(&frame);
  return frames;
}

double FilterThreadFps(const std::vector<AVFrameWrapperPtr>& frames) {
  FrameBufferLimits limits;
  limits.items = static_cast<uint32_t>(frames.size()) + 1;
  auto input = std::make_shared<TranscoderFrameBuffer>("live/cam", limits);
  for (const AVFrameWrapperPtr& frame : frames) input->Write(frame);
  FrameBufferLimits small;
  small.items = 4;
  auto output = std::make_shared<TimedBuffer>(small);
  FixedTime time;
  VideoFilterThread thread(nullptr, &time, "e1", "[in]scale=1280:720[o]", {{"in", input}}, {{"o", {output}}},
                           "live/cam", "k1");
  const auto start = Clock::now();
  thread.Start();
  WaitForCount([&] { return output->GetWriteCount(); }, frames.size());
  const auto end = output->Last();
  const uint64_t done = output->GetWriteCount();
  thread.RequestStop();
  thread.Join();
  return static_cast<double>(done) / Seconds(end - start);
}

double BareFilterFps(const std::vector<AVFrameWrapperPtr>& frames) {
  auto writer = std::make_shared<CountingWriter>();
  auto filter = std::make_shared<VideoFilter>("[in]scale=1280:720[o]", VideoFilterGraphThreads());
  filter->SetOutputWriters({{"o", {writer}}});
  VideoFilterInput input(filter, "in", true, "live/cam");
  const auto start = Clock::now();
  for (const AVFrameWrapperPtr& frame : frames) input.Write(frame);
  const auto end = Clock::now();
  return static_cast<double>(writer->frames.load()) / Seconds(end - start);
}

struct AacMedia {
  std::vector<uint8_t> config;
  std::vector<std::vector<uint8_t>> packets;  // without the 2-byte tag header
  std::vector<uint32_t> times;
};

AacMedia MakeAac(const test::TempDir& dir, int seconds) {
  AacMedia media;
  const std::string flv = dir.File("a.flv");
  const test::RunResult made =
      test::Run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:r=48000", "-ac",
                                    "2", "-t", std::to_string(seconds), "-c:a", "aac", "-f", "flv", flv},
                std::chrono::minutes(5));
  if (made.exit_code != 0) return media;
  test::FlvReader reader;
  std::vector<test::FlvTag> tags;
  if (!reader.Open(flv) || !reader.ReadAll(tags)) return media;
  for (const test::FlvTag& tag : tags) {
    if (tag.type != test::kFlvTagAudio || tag.body.size() < 2) continue;
    if (tag.body[1] == 0) {
      media.config.assign(tag.body.begin() + 2, tag.body.end());
    } else {
      media.packets.emplace_back(tag.body.begin() + 2, tag.body.end());
      media.times.push_back(tag.timestamp);
    }
  }
  return media;
}

double DecoderThreadFps(const AacMedia& media) {
  LiveRingSettings settings;
  settings.capacity = static_cast<uint32_t>(media.packets.size()) + 16;
  settings.decoder_initial_offset = static_cast<int32_t>(settings.capacity);  // from the oldest item
  auto ring = std::make_shared<RtmpStreamBuffer>("live", "bench", "", false, 1, settings);
  const uint8_t header[2] = {0xAF, 0x01};
  ring->SetAacSequenceHeader(nullptr, media.config.data(), static_cast<uint32_t>(media.config.size()), 2, 3, 2);
  for (size_t i = 0; i < media.packets.size(); ++i) {
    ring->AddAudioFrame(header, 2, media.packets[i].data(), static_cast<uint32_t>(media.packets[i].size()),
                        media.times[i]);
  }
  auto writer = std::make_shared<CountingWriter>();
  AudioDecoderThread thread(nullptr, nullptr, ring, {writer}, 1, {}, nullptr, false);
  const auto start = Clock::now();
  thread.Start();
  WaitForCount([&] { return writer->frames.load(); }, media.packets.size());
  const auto end = writer->Last();
  const uint64_t done = writer->frames.load();
  thread.RequestStop();
  thread.Join();
  return static_cast<double>(done) / Seconds(end - start);
}

double BareDecoderFps(const AacMedia& media) {
  auto writer = std::make_shared<CountingWriter>();
  FFmpegAudioDecoder decoder(AV_CODEC_ID_AAC, -1, std::string());
  decoder.SetTimeBase(AVRational{1, 1000});
  decoder.SetAudioConfig(media.config.data(), static_cast<uint32_t>(media.config.size()));
  decoder.SetOutputs({writer});
  auto packet = std::make_shared<AVPacketWrapper>();
  InitEmptyPacket(packet->Get());
  const auto start = Clock::now();
  for (size_t i = 0; i < media.packets.size(); ++i) {
    AVPacket* raw = packet->Get();
    raw->data = const_cast<uint8_t*>(media.packets[i].data());
    raw->size = static_cast<int>(media.packets[i].size());
    raw->pts = raw->dts = media.times[i];
    decoder.WritePacket(packet);
  }
  const auto end = Clock::now();
  return static_cast<double>(writer->frames.load()) / Seconds(end - start);
}

}  // namespace

int main(int argc, char** argv) {
  const int aac_seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  if (!InitTranscoding()) {
    std::fprintf(stderr, "codec libraries did not load\n");
    return 1;
  }
  test::TempDir dir;
  const std::vector<AVFrameWrapperPtr> pictures = MakePictures(dir, 600);
  if (pictures.size() != 600) {
    std::fprintf(stderr, "making the pictures failed\n");
    return 1;
  }
  // Warm both paths once (FFmpeg's lazy tables, the page cache).
  BareFilterFps(std::vector<AVFrameWrapperPtr>(pictures.begin(), pictures.begin() + 25));
  // Best of three each, alternating, so a busy moment of the machine does
  // not land on one side only.
  double bare_filter = 0, thread_filter = 0;
  for (int run = 0; run < 3; ++run) {
    bare_filter = std::max(bare_filter, BareFilterFps(pictures));
    thread_filter = std::max(thread_filter, FilterThreadFps(pictures));
  }

  const AacMedia aac = MakeAac(dir, aac_seconds);
  if (aac.packets.empty() || aac.config.empty()) {
    std::fprintf(stderr, "making the AAC stream failed\n");
    return 1;
  }
  double bare_decoder = 0, thread_decoder = 0;
  for (int run = 0; run < 3; ++run) {
    bare_decoder = std::max(bare_decoder, BareDecoderFps(aac));
    thread_decoder = std::max(thread_decoder, DecoderThreadFps(aac));
  }

  std::printf("video filter, 600 1080p frames, scale=1280:720, %d graph threads\n", VideoFilterGraphThreads());
  std::printf("  bare VideoFilter loop: %.1f fps\n  VideoFilterThread:     %.1f fps\n", bare_filter, thread_filter);
  std::printf("  ratio thread/bare: %.3f (target >= 0.95)\n", bare_filter > 0 ? thread_filter / bare_filter : 0.0);
  std::printf("AAC decoding, %zu packets\n", aac.packets.size());
  std::printf("  bare FFmpegAudioDecoder loop: %.1f fps\n  AudioDecoderThread:           %.1f fps\n", bare_decoder,
              thread_decoder);
  std::printf("  ratio thread/bare: %.3f (target >= 0.95)\n", bare_decoder > 0 ? thread_decoder / bare_decoder : 0.0);
  return 0;
}
