// DVR playlists of a 24-hour archive (14,400 video and 14,400 audio
// segments of 6 s, stored through the archive's own operations in a
// scratch directory, storage format 2): the time to render chunks_dvr.m3u8
// against a bare loop writing the same lines with std::to_chars into a
// reserved string (aim: at most 2x), and a segment lookup by name over 24 h
// against the same lookup over 10 min (aim: at most 2x, the searches being
// binary); and the 24-hour manifest_dvr.mpd against the same bare loop
// (aim: at most 2x; the manifest walks both tracks' 28,800 segments).
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "dvr/dvr_archive.h"
#include "dvr/dvr_url.h"

namespace {

constexpr uint64_t kT0 = 1600000000000;

std::shared_ptr<DvrStreamProperties> Props(bool video) {
  auto props = std::make_shared<DvrStreamProperties>();
  if (video) {
    props->timescale = 90000;
    props->width = 1280;
    props->height = 720;
    props->object_type = 1;
    props->avc_profile_indication = 100;
    props->avc_level_indication = 31;
  } else {
    props->timescale = 48000;
    props->object_type = 1;
    props->aac_object_type = 2;
    props->sampling_rate = 48000;
    props->channels = 2;
  }
  return props;
}

struct Archive {
  std::filesystem::path dir;
  std::shared_ptr<DvrArchive> archive;
  ~Archive() {
    archive.reset();
    std::error_code error;
    std::filesystem::remove_all(dir, error);
  }
};

std::unique_ptr<Archive> MakeArchive(int segments, const char* name) {
  auto made = std::make_unique<Archive>();
  made->dir = std::filesystem::temp_directory_path() / (std::string("tarvex-dvr-bench-") + name);
  std::filesystem::remove_all(made->dir);
  DvrStreamSettings settings;
  settings.app = "bench";
  settings.stream = name;
  settings.storage_format = 2;
  settings.max_file_size = 1ull << 30;
  settings.max_bucket_size = 1ull << 40;
  made->archive = std::make_shared<DvrArchive>("bench", name, made->dir.string(), settings);
  made->archive->SetClock([] { return kT0 / 1000 + 100000; });
  made->archive->LoadArchive();
  made->archive->ResetPeriod();
  const uint8_t bytes[64] = {};
  made->archive->AddSegment(kDvrVideoInit, bytes, 64, kT0, 0, 0, Props(true), 0, 0, nullptr, nullptr);
  made->archive->AddSegment(kDvrAudioInit, bytes, 64, kT0, 0, 0, Props(false), 0, 0, nullptr, nullptr);
  for (int i = 0; i < segments; ++i) {
    const uint64_t t = kT0 + static_cast<uint64_t>(i) * 6000;
    made->archive->AddSegment(kDvrAudioSegment, bytes, 64, t, static_cast<uint64_t>(i) * 288000, 288000, nullptr, 0,
                              0, nullptr, nullptr);
    made->archive->AddSegment(kDvrVideoSegment, bytes, 64, t, static_cast<uint64_t>(i) * 540000, 540000, nullptr, 0,
                              0, nullptr, nullptr);
  }
  return made;
}

std::unique_ptr<Archive> g_day;
std::unique_ptr<Archive> g_ten_minutes;
double g_list_ns = 0;
double g_reference_ns = 0;
double g_day_lookup_ns = 0;
double g_short_lookup_ns = 0;
double g_manifest_ns = 0;
double g_manifest_reference_ns = 0;

void Prepare() {
  if (!g_day) g_day = MakeArchive(14400, "day");
  if (!g_ten_minutes) g_ten_minutes = MakeArchive(100, "ten-minutes");
}

// The same lines as the list, with nothing to decide.
std::string ReferenceList(int segments) {
  std::string out;
  out.reserve(static_cast<size_t>(segments) * 40 + 128);
  out += "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1\n";
  char number[24];
  for (int i = 0; i < segments; ++i) {
    out += "#EXTINF:6,\ndvr_v_p1_";
    out.append(number, std::to_chars(number, number + sizeof number, static_cast<uint64_t>(i) * 540000).ptr);
    out += ".ts\n";
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

void BM_ChunklistOf24Hours(benchmark::State& state) {
  Prepare();
  DvrArchive& archive = *g_day->archive;
  size_t bytes = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(archive.GetMutex());
    const std::string list =
        archive.GetHlsChunklist("", "/bench/day/chunks_dvr.m3u8", false, static_cast<int>(DvrUrlType::HlsChunklist));
    bytes = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  g_list_ns = bench::NanosecondsPerCall(20, [&] {
    std::lock_guard<std::mutex> guard(archive.GetMutex());
    const std::string list =
        archive.GetHlsChunklist("", "/bench/day/chunks_dvr.m3u8", false, static_cast<int>(DvrUrlType::HlsChunklist));
    benchmark::DoNotOptimize(list.data());
  });
  g_reference_ns = bench::NanosecondsPerCall(20, [] {
    const std::string list = ReferenceList(14400);
    benchmark::DoNotOptimize(list.data());
  });
  state.counters["list_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChunklistOf24Hours)->Unit(benchmark::kMillisecond);

void BM_DashManifestOf24Hours(benchmark::State& state) {
  Prepare();
  DvrArchive& archive = *g_day->archive;
  auto render = [&] {
    std::lock_guard<std::mutex> guard(archive.GetMutex());
    return archive.GetDashManifest("/bench/day/manifest_dvr.mpd", false, "");
  };
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = render();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  g_manifest_ns = bench::NanosecondsPerCall(20, [&] { benchmark::DoNotOptimize(render().data()); });
  g_manifest_reference_ns = bench::NanosecondsPerCall(20, [] {
    const std::string list = ReferenceList(14400);
    benchmark::DoNotOptimize(list.data());
  });
  state.counters["manifest_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DashManifestOf24Hours)->Unit(benchmark::kMillisecond);

double LookupNs(DvrArchive& archive, int segments) {
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) {
    names.push_back("dvr_v_p1_" + std::to_string(static_cast<uint64_t>(i * 7919 % segments) * 540000) + ".fmp4");
  }
  size_t next = 0;
  return bench::NanosecondsPerCall(200000, [&] {
    DvrSegmentRef ref;
    std::lock_guard<std::mutex> guard(archive.GetMutex());
    benchmark::DoNotOptimize(archive.GetSegmentByChunkName(names[next++ % names.size()], ref));
  });
}

void BM_SegmentLookup(benchmark::State& state) {
  Prepare();
  for (auto _ : state) {
    DvrSegmentRef ref;
    std::lock_guard<std::mutex> guard(g_day->archive->GetMutex());
    benchmark::DoNotOptimize(g_day->archive->GetSegmentByChunkName("dvr_v_p1_540000.fmp4", ref));
  }
  g_day_lookup_ns = LookupNs(*g_day->archive, 14400);
  g_short_lookup_ns = LookupNs(*g_ten_minutes->archive, 100);
}
BENCHMARK(BM_SegmentLookup);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_reference_ns > 0) {
    std::printf("chunks_dvr.m3u8 of 24 h: %.0f us, bare to_chars loop %.0f us, ratio %.2f (aim <= 2)\n",
                g_list_ns / 1000, g_reference_ns / 1000, g_list_ns / g_reference_ns);
  }
  if (g_short_lookup_ns > 0) {
    std::printf("GetSegmentByChunkName: %.0f ns/op over 24 h, %.0f ns/op over 10 min, ratio %.2f (aim <= 2)\n",
                g_day_lookup_ns, g_short_lookup_ns, g_day_lookup_ns / g_short_lookup_ns);
  }
  if (g_manifest_reference_ns > 0) {
    std::printf("manifest_dvr.mpd of 24 h: %.0f us, bare to_chars loop %.0f us, ratio %.2f (aim <= 2)\n",
                g_manifest_ns / 1000, g_manifest_reference_ns / 1000, g_manifest_ns / g_manifest_reference_ns);
  }
  g_day.reset();
  g_ten_minutes.reset();
  return 0;
}
