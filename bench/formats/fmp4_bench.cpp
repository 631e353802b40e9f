// Media segment writing speed: a 2-s, 50-sample 6 Mbit/s video segment and
// a 2-s AAC segment (94 samples) written again and again into one reused
// buffer, clear and with 'cenc' boxes (IVs and one subsample per sample; the
// encryption itself is not measured here). Reports microseconds per
// segment, MB/s of sample bytes with the ratio to a memcpy of the same
// sample bytes measured in the same run, and heap allocations per segment
// (counted by a malloc hook; they must be 0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "formats/isobmff_encryption.h"
#include "formats/isobmff_segment.h"
#include "malloc_counter.h"
#include "segment_sample_sizes.h"

namespace {

using namespace Dash::ISOBMFF;

struct Entry {
  uint8_t iv[8] = {};
  CencSubsample subsample;
  SampleEncryptionView GetEncryptionView() const {
    SampleEncryptionView view;
    view.iv = iv;
    view.iv_present = true;
    view.subsamples_present = true;
    view.subsamples = &subsample;
    view.subsample_count = 1;
    return view;
  }
};

struct Track {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<MediaSegmentSample> samples;
  std::vector<Entry> entries;
  uint64_t sample_bytes = 0;
  bool video = false;
};

Track g_video, g_audio;

// Deterministic pseudo-random sample bytes of the given sizes.
Track MakeTrack(const std::vector<uint32_t>& sizes, uint32_t duration, bool video) {
  Track track;
  track.video = video;
  std::mt19937 random(video ? 1 : 2);
  for (uint32_t size : sizes) {
    std::vector<uint8_t> bytes(size);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    track.sample_bytes += size;
    track.bytes.push_back(std::move(bytes));
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    track.samples.push_back({track.bytes[i].data(), sizes[i], duration, video ? 80u : 0u});
    Entry entry;
    std::memcpy(entry.iv, &i, sizeof(entry.iv) < sizeof(i) ? sizeof(entry.iv) : sizeof(i));
    entry.subsample = {5, sizes[i] - 5};
    track.entries.push_back(entry);
  }
  return track;
}

void MakeFixtures() {
  g_video = MakeTrack(bench::VideoFragmentSampleSizes(), 40, true);
  g_audio = MakeTrack(bench::AudioFragmentSampleSizes(), 1024, false);
}

struct Result {
  double us_per_segment = 0;
  double mb_per_second = 0;
  double allocations_per_segment = -1;
};
std::map<std::string, Result> g_results;

double Seconds(std::chrono::steady_clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

void Record(const std::string& name, uint64_t segments, uint64_t bytes, std::chrono::steady_clock::duration elapsed,
            double allocations) {
  Result& result = g_results[name];
  result.us_per_segment = Seconds(elapsed) * 1e6 / static_cast<double>(segments);
  result.mb_per_second = static_cast<double>(bytes) / Seconds(elapsed) / 1e6;
  result.allocations_per_segment = allocations;
}

// The reference: the same sample bytes, sample by sample, into a reused
// buffer of the segment's size.
void BM_MemcpySamples(benchmark::State& state, const Track* track, const char* name) {
  std::vector<uint8_t> buffer(track->sample_bytes + 4096);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint8_t* out = buffer.data();
    for (const MediaSegmentSample& sample : track->samples) {
      std::memcpy(out, sample.data, sample.size);
      out += sample.size;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  Record(name, state.iterations(), track->sample_bytes * state.iterations(), std::chrono::steady_clock::now() - start,
         -1);
  state.SetBytesProcessed(static_cast<int64_t>(track->sample_bytes * state.iterations()));
}

void BM_WriteSegment(benchmark::State& state, const Track* track, bool cenc, const char* name) {
  MediaSegmentProtection protection;
  protection.scheme = kSchemeCenc;
  protection.sample_group = true;
  static const uint8_t kKeyId[16] = {1};
  protection.key_id = kKeyId;
  protection.entries = SampleEncryptionList(track->entries);
  protection.subsamples = true;
  MediaSegmentParams params;
  params.first_sample_flags = track->video;
  params.composition_offsets = track->video;
  params.timescale = track->video ? 1000 : 48000;
  params.protection = cenc ? &protection : nullptr;
  const uint32_t count = static_cast<uint32_t>(track->samples.size());
  const uint64_t size = GetMediaSegmentLayout(params, track->samples.data(), count).segment_size;
  std::vector<uint8_t> buffer(size);
  uint64_t segments = 0;
  bench::g_allocations = 0;
  bench::g_counting = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    params.sequence_number = static_cast<uint32_t>(segments);
    params.decode_time = segments * 2000;
    params.presentation_time = params.decode_time;
    if (WriteMediaSegment(params, track->samples.data(), count, buffer.data(), buffer.size()) != size) {
      state.SkipWithError("segment not written");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    ++segments;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  bench::g_counting = false;
  const uint64_t allocation_count = bench::g_allocations.load();
  Record(name, segments, track->sample_bytes * segments, elapsed,
         segments > 0 ? static_cast<double>(allocation_count) / segments : -1);
  state.SetBytesProcessed(static_cast<int64_t>(track->sample_bytes * segments));
  state.counters["allocations_per_segment"] = g_results[name].allocations_per_segment;
}

BENCHMARK_CAPTURE(BM_MemcpySamples, video, &g_video, "memcpy video")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteSegment, video, &g_video, false, "video")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteSegment, video_cenc_boxes, &g_video, true, "video cenc boxes")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MemcpySamples, audio, &g_audio, "memcpy audio")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteSegment, audio, &g_audio, false, "audio")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WriteSegment, audio_cenc_boxes, &g_audio, true, "audio cenc boxes")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  MakeFixtures();
  std::printf("video segment: %zu samples, %.2f Mbit/s; audio segment: %zu samples\n", g_video.samples.size(),
              g_video.sample_bytes * 8.0 / 2 / 1e6, g_audio.samples.size());
  benchmark::RunSpecifiedBenchmarks();
  for (const char* kind : {"video", "video cenc boxes", "audio", "audio cenc boxes"}) {
    const std::string reference = std::string("memcpy ") + (kind[0] == 'v' ? "video" : "audio");
    if (!g_results.count(kind) || !g_results.count(reference)) continue;
    const Result& result = g_results[kind];
    const Result& copy = g_results[reference];
    std::printf("fmp4 %s: %.1f us per segment, %.0f MB/s, %.3f of memcpy (%.0f MB/s); heap allocations per segment: "
                "%g\n",
                kind, result.us_per_segment, result.mb_per_second, result.mb_per_second / copy.mb_per_second,
                copy.mb_per_second, result.allocations_per_segment);
  }
  benchmark::Shutdown();
  return 0;
}
