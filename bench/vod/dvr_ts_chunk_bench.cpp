// DVR TS chunk making: a 6 Mbit/s H.264 + AAC stream (an FLV made by ffmpeg
// at start) cut into 6-second fMP4 segments by the server's box writers,
// as the DVR archive stores them, then every video segment with its
// overlapping audio made into an MPEG-TS chunk, the output buffer reused.
// The reference, measured in the same run, muxes the same frames with the
// same TS writers straight from memory (what bench/formats/tsmux_bench.cpp
// measures): the chunk maker's ratio to it shows what reading the segments
// in place costs. Also reports heap allocations per chunk (a constant few:
// the init segments' parsed tracks; none per sample).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/socket_buffer.h"
#include "flv_fixture.h"
#include "formats/isobmff_box.h"
#include "formats/isobmff_init.h"
#include "formats/isobmff_segment.h"
#include "formats/mpeg2ts_mux.h"
#include "formats/mpeg2ts_tables.h"
#include "malloc_counter.h"
#include "support/flv_reader.h"
#include "vod/dvr_ts_chunks.h"

namespace {

using Frame = bench::FlvFrame;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSegmentMs = 6000;

struct Fixture {
  bench::FlvFrames flv;
  Bytes video_init, audio_init;
  std::vector<Bytes> video, audio;  // segment i of each track covers the same slot
  std::vector<std::vector<const Frame*>> video_frames, audio_frames;
  Bytes prefix;                // AUD + SPS + PPS, as the reference writes it
  uint64_t payload_bytes = 0;  // frames of the chunks, per pass
  uint32_t largest = 0;
};

Fixture g_fixture;
double g_chunk_rate = 0;  // payload MB/s
double g_mux_rate = 0;
double g_chunks_per_second = 0;
double g_allocations_per_chunk = -1;

Bytes WriteInit(Dash::ISOBMFF::TrackKind kind, const char (&format)[5], const Bytes& config) {
  Dash::ISOBMFF::InitSegmentTrack track;
  track.kind = kind;
  track.timescale = 1000;
  track.format = Dash::ISOBMFF::FourCC(format);
  track.width = 1280;
  track.height = 720;
  track.sample_rate = 48000;
  track.config = config.data();
  track.config_length = static_cast<uint32_t>(config.size());
  Bytes out(Dash::ISOBMFF::GetInitSegmentSize(track) + 64);
  out.resize(Dash::ISOBMFF::WriteInitSegment(track, out.data(), out.size()));
  return out;
}

Bytes WriteSegment(const std::vector<const Frame*>& frames, bool video, uint32_t next_time) {
  std::vector<Dash::ISOBMFF::MediaSegmentSample> rows;
  uint64_t bytes = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = *frames[i];
    const uint32_t end = i + 1 < frames.size() ? frames[i + 1]->timestamp : next_time;
    rows.push_back({frame.data.data(), static_cast<uint32_t>(frame.data.size()), end - frame.timestamp,
                    static_cast<uint32_t>(std::max(0, frame.composition))});
    bytes += frame.data.size();
  }
  Dash::ISOBMFF::MediaSegmentParams params;
  params.timescale = 1000;
  params.decode_time = params.presentation_time = frames.empty() ? 0 : frames.front()->timestamp;
  params.duration = frames.empty() ? 0 : next_time - frames.front()->timestamp;
  params.first_sample_flags = video;
  params.composition_offsets = video;
  Bytes out(bytes + 4096 + rows.size() * 16);
  out.resize(Dash::ISOBMFF::WriteMediaSegment(params, rows.data(), static_cast<uint32_t>(rows.size()), out.data(),
                                              out.size()));
  return out;
}

bool LoadFixture() {
  Fixture& f = g_fixture;
  if (!bench::MakeFlvFrames("-f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i sine=r=48000 -t 24 "
                            "-vf noise=alls=12:allf=t -pix_fmt yuv420p -c:v libx264 -preset ultrafast -b:v 6M "
                            "-maxrate 6M -bufsize 6M -g 50 -c:a aac",
                            f.flv)) {
    return false;
  }
  test::AvcDecoderConfig config;
  if (!test::ParseAvcDecoderConfig(f.flv.avcc.data(), f.flv.avcc.size(), config)) return false;
  f.prefix = test::AvcKeyFramePrefix(config);
  f.video_init = WriteInit(Dash::ISOBMFF::TrackKind::Video, "avc1", f.flv.avcc);
  f.audio_init = WriteInit(Dash::ISOBMFF::TrackKind::Audio, "mp4a", f.flv.asc);
  // Slots of 6 s: video cut at the first key frame of a slot, audio at the
  // same time, as the DVR writer cuts.
  std::vector<uint32_t> cuts = {0};
  for (const Frame& frame : f.flv.frames) {
    if (frame.video && frame.key && frame.timestamp >= cuts.back() + kSegmentMs) cuts.push_back(frame.timestamp);
  }
  const size_t count = cuts.size();
  f.video_frames.assign(count, {});
  f.audio_frames.assign(count, {});
  for (const Frame& frame : f.flv.frames) {
    size_t slot = 0;
    while (slot + 1 < count && frame.timestamp >= cuts[slot + 1]) ++slot;
    (frame.video ? f.video_frames : f.audio_frames)[slot].push_back(&frame);
  }
  const uint32_t end = f.flv.last_timestamp + 40;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t next = i + 1 < count ? cuts[i + 1] : end;
    f.video.push_back(WriteSegment(f.video_frames[i], true, next));
    f.audio.push_back(WriteSegment(f.audio_frames[i], false, next));
    for (const Frame* frame : f.video_frames[i]) f.payload_bytes += frame->data.size();
    for (const Frame* frame : f.audio_frames[i]) f.payload_bytes += frame->data.size();
  }
  for (const Bytes& segment : f.video) {
    if (segment.empty()) return false;
  }
  return count >= 3 && !f.video_init.empty() && !f.audio_init.empty();
}

double Rate(uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? bytes / seconds / 1e6 : 0;
}

void BM_DvrTsChunks(benchmark::State& state) {
  const Fixture& f = g_fixture;
  SocketBuffer output(1 << 20, 64 << 20);
  std::vector<AudioSegmentRef> audio;
  audio.reserve(2);
  uint64_t chunks = 0;
  bool failed = false;
  bench::g_allocations = 0;
  bench::g_counting = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < f.video.size(); ++i) {
      VideoSegmentRef video;
      video.segment_data = f.video[i].data();
      video.segment_size = f.video[i].size();
      video.init_data = f.video_init.data();
      video.init_size = f.video_init.size();
      video.psi_continuity_counter = static_cast<uint8_t>(i & 15);
      audio.clear();
      for (size_t a = i; a < f.audio.size() && a <= i + 1; ++a) {
        AudioSegmentRef one;
        one.segment_data = f.audio[a].data();
        one.segment_size = f.audio[a].size();
        one.init_data = f.audio_init.data();
        one.init_size = f.audio_init.size();
        audio.push_back(one);
      }
      output.Clear();
      if (!MakeAvcAudioTsChunk(output, video, audio, nullptr, {})) failed = true;
      benchmark::DoNotOptimize(output.Data());
      ++chunks;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  bench::g_counting = false;
  if (failed) state.SkipWithError("a chunk failed");
  g_allocations_per_chunk = chunks > 0 ? static_cast<double>(bench::g_allocations.load()) / chunks : -1;
  g_chunk_rate = Rate(f.payload_bytes * state.iterations(), elapsed);
  g_chunks_per_second = chunks / std::chrono::duration<double>(elapsed).count();
  state.SetBytesProcessed(static_cast<int64_t>(f.payload_bytes * state.iterations()));
  state.counters["allocations_per_chunk"] = g_allocations_per_chunk;
}

// The reference: the same frames, segment by segment, through the same TS
// writers from memory into one reused buffer.
void BM_TsMuxSameFrames(benchmark::State& state) {
  const Fixture& f = g_fixture;
  uint32_t largest = 0;
  for (const Frame& frame : f.flv.frames) largest = std::max<uint32_t>(largest, frame.data.size());
  const uint32_t capacity = (largest + static_cast<uint32_t>(f.prefix.size())) / 150 * 188 + 8 * 188;
  std::vector<uint8_t> buffer(capacity);
  uint8_t video_counter = 0, audio_counter = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < f.video_frames.size(); ++i) {
      Mpeg2tsMux::WritePatPmt(0x1B, 0x0F, buffer.data(), static_cast<uint8_t>(i & 15), false, nullptr, {}, nullptr,
                              nullptr);
      for (const auto* list : {&f.video_frames[i], &f.audio_frames[i]}) {
        for (const Frame* frame : *list) {
          uint32_t position = 0;
          if (frame->video) {
            Mpeg2tsMux::WriteAvcPes(buffer.data(), capacity, position, frame->data.data(),
                                    static_cast<uint32_t>(frame->data.size()), video_counter, Mpeg2tsMux::kVideoPid,
                                    frame->key, frame->timestamp, frame->composition, 1000, f.prefix.data(),
                                    static_cast<uint32_t>(f.prefix.size()));
          } else {
            Mpeg2tsMux::WriteAudioPes(buffer.data(), capacity, position, frame->data.data(),
                                      static_cast<uint32_t>(frame->data.size()), audio_counter, Mpeg2tsMux::kAudioPid,
                                      false, frame->timestamp, 0, 1000, frame->adts, sizeof(frame->adts), nullptr);
          }
          benchmark::DoNotOptimize(buffer.data());
        }
      }
    }
  }
  g_mux_rate = Rate(f.payload_bytes * state.iterations(), std::chrono::steady_clock::now() - start);
  state.SetBytesProcessed(static_cast<int64_t>(f.payload_bytes * state.iterations()));
}

BENCHMARK(BM_TsMuxSameFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DvrTsChunks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!LoadFixture()) {
    std::fprintf(stderr, "could not make the FLV fixture or its segments (is ffmpeg installed?)\n");
    return 1;
  }
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  std::printf("fixture: %zu video segments of %u s, %.2f Mbit/s of payload\n", g_fixture.video.size(),
              kSegmentMs / 1000, g_fixture.flv.payload_bytes * 8.0 / (g_fixture.flv.last_timestamp / 1000.0) / 1e6);
  benchmark::RunSpecifiedBenchmarks();
  if (g_chunk_rate > 0 && g_mux_rate > 0) {
    std::printf(
        "dvr ts chunks: %.1f chunks/s, %.0f MB/s per core, %.3f of TS muxing the same frames "
        "(%.0f MB/s); heap allocations per chunk: %g\n",
        g_chunks_per_second, g_chunk_rate, g_chunk_rate / g_mux_rate, g_mux_rate, g_allocations_per_chunk);
  }
  benchmark::Shutdown();
  return 0;
}
