// The live track fragmenter over 2-s fragments of a 6 Mbit/s 1080p H.264
// track (one slice per frame, a 150 KB key frame and 49 frames of 27.5 KB)
// and a 128 kbit/s AAC track: samples added, the fragment prepared, closed
// into one reused buffer and reset, clear, 'cenc' and 'cbcs'. Reports MB/s
// of sample bytes with ratios to references measured in the same run: a
// memcpy of the same bytes (clear; target 0.3 or more) and a bare EVP
// AES-128-CTR or -CBC pass over the bytes each scheme encrypts (target 0.5
// or more), and heap allocations per sample in steady state (target 0).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "formats/isobmff_box.h"
#include "formats/isobmff_encryption.h"
#include "live/fmp4_track_fragmenter.h"
#include "malloc_counter.h"
#include "segment_sample_sizes.h"

namespace {

using Dash::ISOBMFF::FourCC;
using Dash::ISOBMFF::kSchemeCbcs;
using Dash::ISOBMFF::kSchemeCenc;

struct Track {
  std::vector<std::vector<uint8_t>> samples;
  uint64_t bytes = 0;
  uint32_t duration = 0;
  bool video = false;
};

Track g_video, g_audio;
const CencKey kKey(std::string("0123456789abcdef"), Cenc::MakeBlock16(std::string("key-id-key-id-01")));

Track MakeTrack(const std::vector<uint32_t>& sizes, uint32_t duration, bool video) {
  Track track;
  track.video = video;
  track.duration = duration;
  std::mt19937 random(video ? 1 : 2);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> bytes(sizes[i]);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    if (video) {
      const uint32_t nal = sizes[i] - 4;
      bytes[0] = uint8_t(nal >> 24), bytes[1] = uint8_t(nal >> 16), bytes[2] = uint8_t(nal >> 8), bytes[3] = uint8_t(nal);
      bytes[4] = i == 0 ? 0x65 : 0x41;
    }
    track.bytes += sizes[i];
    track.samples.push_back(std::move(bytes));
  }
  return track;
}

void MakeFixtures() {
  g_video = MakeTrack(bench::VideoFragmentSampleSizes(), 40, true);
  g_audio = MakeTrack(bench::AudioFragmentSampleSizes(), 1024, false);
}

struct Result {
  double mb_per_second = 0;
  double allocations_per_sample = -1;
  uint64_t encrypted_bytes = 0;  // per fragment
};
std::map<std::string, Result> g_results;

double Seconds(std::chrono::steady_clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

void BM_Memcpy(benchmark::State& state, const Track* track, const char* name) {
  std::vector<uint8_t> buffer(track->bytes);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    uint8_t* out = buffer.data();
    for (const auto& sample : track->samples) {
      std::memcpy(out, sample.data(), sample.size());
      out += sample.size();
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  g_results[name].mb_per_second =
      static_cast<double>(track->bytes * state.iterations()) / Seconds(std::chrono::steady_clock::now() - start) / 1e6;
}

// The bare cipher over as many bytes as the scheme encrypts per fragment;
// MB/s counted over the fragment's sample bytes, as for the fragmenter.
void BM_Cipher(benchmark::State& state, const Track* track, bool ctr, const char* scheme_name, const char* name) {
  const uint64_t encrypted = g_results[scheme_name].encrypted_bytes;
  std::vector<uint8_t> in(encrypted + 16, 0x5A), out(encrypted + 32);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  uint8_t iv[16] = {};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    EVP_EncryptInit_ex(context, ctr ? EVP_aes_128_ctr() : EVP_aes_128_cbc(), nullptr, kKey.key.data(), iv);
    EVP_CIPHER_CTX_set_padding(context, 0);
    int produced = 0;
    EVP_EncryptUpdate(context, out.data(), &produced, in.data(), static_cast<int>(encrypted));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(context);
  g_results[name].mb_per_second =
      static_cast<double>(track->bytes * state.iterations()) / Seconds(std::chrono::steady_clock::now() - start) / 1e6;
}

void BM_Fragment(benchmark::State& state, const Track* track, uint32_t scheme, const char* name) {
  // No syntax parser attached: 'cbcs' maps keep the fixed 31-byte slice
  // header clear (the random sample bytes hold no real slice headers).
  Fmp4TrackFragmenter fragmenter(track->video);
  CencSegmentParams params;
  if (scheme != 0) {
    params.enabled = true;
    params.scheme = scheme;
    params.keys.push_back(kKey);
    fragmenter.SetCodec(FourCC("avc1"), scheme);
  }
  std::vector<uint8_t> buffer(track->bytes + 65536);
  uint64_t time = 0, fragments = 0, samples = 0;
  // One fragment first: buffers and vectors reach their steady size.
  auto one = [&]() {
    if (scheme != 0) fragmenter.SetCencParams(params);
    fragmenter.SetBaseTime(time, 0, 1000);
    for (const auto& sample : track->samples) {
      if (track->video) {
        fragmenter.AddVideoSample(sample.data(), static_cast<uint32_t>(sample.size()), time, 0);
      } else {
        fragmenter.AddAudioSample(sample.data(), static_cast<uint32_t>(sample.size()), time);
      }
      time += track->duration;
    }
    const uint32_t size = fragmenter.PrepareSegment();
    const bool ok = size != 0 && size <= buffer.size() &&
                    fragmenter.CloseFragment(time, 0, buffer.data(), static_cast<uint32_t>(buffer.size())) == size;
    fragmenter.Reset(time, 0, true);
    return ok;
  };
  if (!one()) {
    state.SkipWithError("fragment not written");
    return;
  }
  bench::g_allocations = 0;
  bench::g_counting = true;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!one()) {
      state.SkipWithError("fragment not written");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
    ++fragments;
    samples += track->samples.size();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  bench::g_counting = false;
  Result& result = g_results[name];
  result.mb_per_second = static_cast<double>(track->bytes * fragments) / Seconds(elapsed) / 1e6;
  result.allocations_per_sample =
      samples > 0 ? static_cast<double>(bench::g_allocations.load()) / static_cast<double>(samples) : -1;
  // What the scheme encrypted: the whole blocks of the protected ranges.
  uint64_t encrypted = 0;
  if (scheme == kSchemeCenc) {
    for (const auto& sample : track->samples) {
      const uint64_t size = sample.size();
      encrypted += track->video ? (size - 4 - 1 - 31) / 16 * 16 : size;
    }
  } else if (scheme == kSchemeCbcs) {
    for (const auto& sample : track->samples) {
      const uint64_t range = track->video ? sample.size() - 4 - 1 - 5 : sample.size();
      encrypted += track->video ? (range / 160) * 16 + (range % 160 >= 16 ? 16 : 0) : range / 16 * 16;
    }
  }
  result.encrypted_bytes = encrypted;
  state.counters["allocations_per_sample"] = result.allocations_per_sample;
}

BENCHMARK_CAPTURE(BM_Memcpy, video, &g_video, "memcpy video")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Fragment, video, &g_video, 0u, "video clear")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Fragment, video_cenc, &g_video, kSchemeCenc, "video cenc")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Cipher, video_ctr, &g_video, true, "video cenc", "ctr video")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Fragment, video_cbcs, &g_video, kSchemeCbcs, "video cbcs")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Cipher, video_cbc, &g_video, false, "video cbcs", "cbc video")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Memcpy, audio, &g_audio, "memcpy audio")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Fragment, audio, &g_audio, 0u, "audio clear")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Fragment, audio_cenc, &g_audio, kSchemeCenc, "audio cenc")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Cipher, audio_ctr, &g_audio, true, "audio cenc", "ctr audio")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Fragment, audio_cbcs, &g_audio, kSchemeCbcs, "audio cbcs")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Cipher, audio_cbc, &g_audio, false, "audio cbcs", "cbc audio")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  MakeFixtures();
  benchmark::RunSpecifiedBenchmarks();
  struct Line {
    const char* name;
    const char* reference;
  } lines[] = {{"video clear", "memcpy video"}, {"video cenc", "ctr video"}, {"video cbcs", "cbc video"},
               {"audio clear", "memcpy audio"}, {"audio cenc", "ctr audio"}, {"audio cbcs", "cbc audio"}};
  for (const Line& line : lines) {
    if (!g_results.count(line.name) || !g_results.count(line.reference)) continue;
    const Result& result = g_results[line.name];
    const Result& reference = g_results[line.reference];
    std::printf("fragmenter %s: %.0f MB/s, %.3f of %s (%.0f MB/s); heap allocations per sample: %g\n", line.name,
                result.mb_per_second, result.mb_per_second / reference.mb_per_second, line.reference,
                reference.mb_per_second, result.allocations_per_sample);
  }
  benchmark::Shutdown();
  return 0;
}
