// Protecting a stored segment (VOD, DVR): MakeCencMediaSegment over a 6-s
// 1080p H.264 segment, 'cenc' and 'cbcs', against the bare cipher over the
// same protected ranges plus one copy of the segment, measured in the same
// run. Prints the bytes per second of both and their ratio (goal >= 0.5),
// then the heap allocations of one conversion, per segment and per sample
// (goal: none per sample; the output buffer is the segment's own).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drm/cenc_encryption.h"
#include "drm/drm_manager.h"
#include "flv_fixture.h"
#include "formats/isobmff_box.h"
#include "formats/isobmff_encryption.h"
#include "live/fmp4_init_segments.h"
#include "live/fmp4_track_fragmenter.h"
#include "malloc_counter.h"
#include "rate_reporter.h"

namespace {

using Dash::ISOBMFF::FourCC;

struct Fixture {
  bool ok = false;
  std::vector<uint8_t> init;
  std::vector<uint8_t> segment;
  // The samples inside segment, for the reference.
  std::vector<std::pair<uint32_t, uint32_t>> samples;  // offset, size
  std::shared_ptr<const AvcSyntaxParser> parser;
};

const Fixture& GetFixture() {
  static const Fixture fixture = [] {
    Fixture f;
    bench::FlvFrames flv;
    if (!bench::MakeFlvFrames("-f lavfi -i testsrc2=s=1920x1080:r=25 -t 6 -an -c:v libx264 -preset ultrafast "
                              "-g 150 -bf 0 -pix_fmt yuv420p",
                              flv)) {
      return f;
    }
    f.init.resize(GetVideoInitSegmentSize(FourCC("avc1"), static_cast<uint32_t>(flv.avcc.size())));
    const uint32_t init_size =
        BuildVideoInitSegment(f.init.data(), static_cast<uint32_t>(f.init.size()), 1000, 1920, 1080, flv.avcc.data(),
                              static_cast<uint32_t>(flv.avcc.size()), FourCC("avc1"));
    f.init.resize(init_size);
    f.parser = BuildAvcSyntaxParser(flv.avcc.data(), static_cast<uint32_t>(flv.avcc.size()));
    Fmp4TrackFragmenter fragmenter(true);
    fragmenter.SetBaseTime(0, 0, 1000);
    uint64_t last = 0;
    for (const bench::FlvFrame& frame : flv.frames) {
      if (!frame.video) continue;
      fragmenter.AddVideoSample(frame.data.data(), static_cast<uint32_t>(frame.data.size()), frame.timestamp,
                                static_cast<uint32_t>(frame.composition));
      last = frame.timestamp;
    }
    const uint32_t size = fragmenter.PrepareSegment();
    f.segment.resize(size);
    if (size == 0 || fragmenter.CloseFragment(last + 40, 0, f.segment.data(), size) != size) return f;
    // The samples follow each other in the mdat, in frame order.
    const std::string bytes(f.segment.begin(), f.segment.end());
    uint32_t offset = static_cast<uint32_t>(bytes.find("mdat") + 4);
    for (const bench::FlvFrame& frame : flv.frames) {
      if (!frame.video) continue;
      f.samples.emplace_back(offset, static_cast<uint32_t>(frame.data.size()));
      offset += static_cast<uint32_t>(frame.data.size());
    }
    f.ok = offset == f.segment.size();
    return f;
  }();
  return fixture;
}

CencSegmentParams Params(bool cbcs) {
  CencSegmentParams params;
  params.enabled = true;
  params.scheme = cbcs ? Dash::ISOBMFF::kSchemeCbcs : Dash::ISOBMFF::kSchemeCenc;
  params.constant_key = true;
  params.keys.emplace_back(std::string("0123456789abcdef"), Cenc::MakeBlock16(std::string("key-id-0123456789")));
  Cenc::Block16 iv{};
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(i * 7);
  params.iv = iv;
  return params;
}

void BM_Convert(benchmark::State& state) {
  const Fixture& f = GetFixture();
  if (!f.ok) {
    state.SkipWithError("no fixture (ffmpeg)");
    return;
  }
  const CencSegmentParams params = Params(state.range(0) == 1);
  for (auto _ : state) {
    auto out = MakeCencMediaSegment(true, f.segment.data(), static_cast<uint32_t>(f.segment.size()), f.init.data(),
                                    static_cast<uint32_t>(f.init.size()), params, FourCC("avc1"));
    if (!out) {
      state.SkipWithError("conversion failed");
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.segment.size()));
}

// The reference: the protected ranges of the same maps, enciphered with one
// EVP context, after one copy of the segment.
void BM_BareCipher(benchmark::State& state) {
  const Fixture& f = GetFixture();
  if (!f.ok) {
    state.SkipWithError("no fixture (ffmpeg)");
    return;
  }
  const bool cbcs = state.range(0) == 1;
  const CencSegmentParams params = Params(cbcs);
  std::vector<SampleEncryptionEntry> maps(f.samples.size());
  for (size_t i = 0; i < f.samples.size(); ++i) {
    maps[i].Reset(true);
    const uint8_t* sample = f.segment.data() + f.samples[i].first;
    if (cbcs) {
      maps[i].SetAvcContext(f.parser.get());
      BuildAvcCbcsSubsamples(maps[i], sample, f.samples[i].second);
    } else {
      BuildAvcCencSubsamples(maps[i], sample, f.samples[i].second);
    }
  }
  std::vector<uint8_t> out(f.segment.size());
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  const uint8_t* key = params.keys[0].key.data();
  const uint8_t* iv = params.iv->data();
  for (auto _ : state) {
    std::memcpy(out.data(), f.segment.data(), out.size());
    for (size_t i = 0; i < maps.size(); ++i) {
      uint8_t* p = out.data() + f.samples[i].first;
      int written = 0;
      if (!cbcs) EVP_EncryptInit_ex(context, EVP_aes_128_ctr(), nullptr, key, iv);
      for (const auto& sub : maps[i].GetSubsamples()) {
        p += sub.clear_bytes;
        if (cbcs) {
          EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key, iv);
          EVP_CIPHER_CTX_set_padding(context, 0);
          for (uint32_t at = 0; at + 16 <= sub.protected_bytes; at += 160) {
            EVP_EncryptUpdate(context, p + at, &written, p + at, 16);
          }
        } else {
          EVP_EncryptUpdate(context, p, &written, p, static_cast<int>(sub.protected_bytes));
        }
        p += sub.protected_bytes;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.segment.size()));
}

BENCHMARK(BM_BareCipher)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const Fixture& f = GetFixture();
  if (!f.ok) {
    std::printf("no fixture: ffmpeg could not make the segment\n");
    return 1;
  }
  std::printf("segment: %zu bytes, %zu samples\n", f.segment.size(), f.samples.size());
  for (int scheme = 0; scheme < 2; ++scheme) {
    const char* name = scheme == 1 ? "cbcs" : "cenc";
    const double convert = reporter.Rate("BM_Convert/" + std::to_string(scheme));
    const double bare = reporter.Rate("BM_BareCipher/" + std::to_string(scheme));
    std::printf("%s: MakeCencMediaSegment / bare cipher + copy = %.2f (goal >= 0.5)\n", name,
                bare > 0 ? convert / bare : 0.0);
    const CencSegmentParams params = Params(scheme == 1);
    // A first conversion on this thread sizes its buffers; the second is
    // the steady state.
    for (int pass = 0; pass < 2; ++pass) {
      const bool counter_works = bench::MallocCounterWorks();
      bench::g_allocations = 0;
      bench::g_counting = true;
      auto out = MakeCencMediaSegment(true, f.segment.data(), static_cast<uint32_t>(f.segment.size()), f.init.data(),
                                      static_cast<uint32_t>(f.init.size()), params, FourCC("avc1"));
      bench::g_counting = false;
      if (pass == 1) {
        const uint64_t count = bench::g_allocations;
        std::printf("%s: allocations per conversion %llu, per sample %.3f (goal 0)%s\n", name,
                    static_cast<unsigned long long>(count), static_cast<double>(count) / f.samples.size(),
                    counter_works ? "" : " [counter not working]");
      }
      benchmark::DoNotOptimize(out);
    }
  }
  return 0;
}
