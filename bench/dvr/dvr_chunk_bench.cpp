// MPEG-TS chunks of a 10-minute DVR archive (H.264 320x180 and AAC, 2-s
// segments made by ffmpeg and the fmp4_segmenter test tool, stored through
// the archive's own operations): every chunk made through a dvrtmux
// thread's request path into a cache item, against ffmpeg remuxing the same
// init + segments to MPEG-TS ("-c copy -f mpegts") in the same run. Prints
// MB/s of chunks and the ratio ffmpeg time / our time (aim: at least 1.5).
//
// Run from the build tree: the segmenter is found relative to the bench, in
// <build>/tests/tools.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/time_service.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "dvr/dvr_archive.h"
#include "dvr/dvr_transmuxer_thread.h"

namespace {

namespace fs = std::filesystem;
constexpr uint64_t kT0 = 1600000000000;

std::string g_tools;
double g_ours_ns = 0;
double g_ffmpeg_ns = 0;
uint64_t g_bytes = 0;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

class Source final : public IDvrTransmuxSource {
 public:
  explicit Source(DvrArchive& archive) : archive_(archive) {}
  std::string GetHlsChunklist(const std::string&, const std::string&, const std::string&, int) override {
    return std::string();
  }
  bool GetSegmentByChunkName(const std::string&, const std::string& name, DvrSegmentRef& out) override {
    std::lock_guard<std::mutex> guard(archive_.GetMutex());
    return archive_.GetSegmentByChunkName(name, out);
  }
  bool GetDvrSegmentsForHlsChunk(const std::string&, const std::string& name, DvrHlsChunkSegments& out) override {
    std::lock_guard<std::mutex> guard(archive_.GetMutex());
    return archive_.GetDvrSegmentsForHlsChunk(name, &out);
  }

 private:
  DvrArchive& archive_;
};

struct Media {
  fs::path dir;
  std::string video_init, audio_init;
  std::vector<std::string> video, audio;
  ~Media() {
    std::error_code error;
    fs::remove_all(dir, error);
  }
};

std::unique_ptr<Media> MakeMedia() {
  auto media = std::make_unique<Media>();
  media->dir = fs::temp_directory_path() / "tarvex-dvr-chunk-bench";
  fs::remove_all(media->dir);
  fs::create_directories(media->dir);
  const std::string flv = (media->dir / "in.flv").string();
  const std::string encode =
      "ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=320x180:r=25 -f lavfi -i sine=r=48000 -t 600 "
      "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 50 -c:a aac -f flv '" + flv + "'";
  const std::string cut = g_tools + "/fmp4_segmenter flv '" + flv + "' '" + media->dir.string() + "' >/dev/null";
  if (std::system(encode.c_str()) != 0 || std::system(cut.c_str()) != 0) return nullptr;
  media->video_init = Read(media->dir / "v_init.mp4");
  media->audio_init = Read(media->dir / "a_init.mp4");
  for (int i = 1; fs::exists(media->dir / ("v_" + std::to_string(i) + ".m4s")); ++i) {
    media->video.push_back(Read(media->dir / ("v_" + std::to_string(i) + ".m4s")));
  }
  for (int i = 1; fs::exists(media->dir / ("a_" + std::to_string(i) + ".m4s")); ++i) {
    media->audio.push_back(Read(media->dir / ("a_" + std::to_string(i) + ".m4s")));
  }
  // ffmpeg's input: each track's init and segments in one file.
  for (const auto& [name, init, list] : {std::tuple{"video.mp4", &media->video_init, &media->video},
                                         std::tuple{"audio.mp4", &media->audio_init, &media->audio}}) {
    std::ofstream out(media->dir / name, std::ios::binary);
    out << *init;
    for (const std::string& segment : *list) out << segment;
  }
  return media;
}

std::shared_ptr<DvrStreamProperties> Props(bool video) {
  auto props = std::make_shared<DvrStreamProperties>();
  props->timescale = 1000;
  props->object_type = 1;
  if (video) {
    props->width = 320;
    props->height = 180;
    props->avc_profile_indication = 66;
    props->avc_level_indication = 30;
  } else {
    props->aac_object_type = 2;
    props->sampling_rate = 48000;
    props->channels = 1;
  }
  return props;
}

const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

void BM_TsChunksOf10Minutes(benchmark::State& state) {
  const auto media = MakeMedia();
  if (!media || media->video.empty()) {
    state.SkipWithError("no media (ffmpeg or fmp4_segmenter missing)");
    return;
  }
  DvrStreamSettings settings;
  settings.app = "bench";
  settings.stream = "chunks";
  settings.storage_format = 2;
  auto archive = std::make_shared<DvrArchive>("bench", "chunks", (media->dir / "archive").string(), settings);
  archive->LoadArchive();
  archive->ResetPeriod();
  archive->AddSegment(kDvrVideoInit, Bytes(media->video_init), static_cast<uint32_t>(media->video_init.size()), kT0,
                      0, 0, Props(true), 0, 0, nullptr, nullptr);
  archive->AddSegment(kDvrAudioInit, Bytes(media->audio_init), static_cast<uint32_t>(media->audio_init.size()), kT0,
                      0, 0, Props(false), 0, 0, nullptr, nullptr);
  std::vector<std::string> names;
  for (size_t i = 0; i < media->video.size(); ++i) {
    const uint64_t start = i * 2000;
    archive->AddSegment(kDvrVideoSegment, Bytes(media->video[i]), static_cast<uint32_t>(media->video[i].size()),
                        kT0 + start, start, 2000, nullptr, 0, 0, nullptr, nullptr);
    if (i < media->audio.size()) {
      archive->AddSegment(kDvrAudioSegment, Bytes(media->audio[i]), static_cast<uint32_t>(media->audio[i].size()),
                          kT0 + start, start, 2000, nullptr, 0, 0, nullptr, nullptr);
    }
    names.push_back("dvr_v_p1_" + std::to_string(start) + ".ts");
  }
  FixedClock clock;
  DataCache cache(1ull << 30, &clock);
  cache.SetCachePath((media->dir / "cache/").string());
  Server server;
  DvrTransmuxerQueue queue(16);
  Source source(*archive);
  DvrTransmuxerThread thread(&server, "dvrtmux1", &cache, &source, nullptr, &queue);
  uint64_t round = 0;
  auto make_all = [&] {
    uint64_t bytes = 0;
    ++round;
    for (const std::string& name : names) {
      const std::string key = "/bench/chunks/" + name + "." + std::to_string(round);
      CacheItem* item = nullptr;
      if (cache.GetOrReserve(key, &item, false) != 2) continue;
      auto request = std::make_shared<DvrTransmuxerRequest>();
      request->app_stream = "bench/chunks";
      request->chunk_name = name;
      request->cache_item_key = key;
      thread.ProcessRequest(request);
      if (item->GetState() == CacheItemState::Ready) bytes += item->GetSize();
      item->Release();
    }
    return bytes;
  };
  for (auto _ : state) benchmark::DoNotOptimize(g_bytes = make_all());

  const auto ours_start = std::chrono::steady_clock::now();
  g_bytes = make_all();
  g_ours_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - ours_start).count();
  const std::string remux = "ffmpeg -nostdin -v error -i '" + (media->dir / "video.mp4").string() + "' -i '" +
                            (media->dir / "audio.mp4").string() +
                            "' -map 0:v -map 1:a -c copy -f mpegts -y /dev/null";
  const auto ffmpeg_start = std::chrono::steady_clock::now();
  if (std::system(remux.c_str()) != 0) state.SkipWithError("ffmpeg remux failed");
  g_ffmpeg_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - ffmpeg_start).count();
  state.counters["chunks"] = static_cast<double>(names.size());
}
BENCHMARK(BM_TsChunksOf10Minutes)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  g_tools = (fs::absolute(argv[0]).parent_path() / "../../tests/tools").lexically_normal().string();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours_ns > 0 && g_ffmpeg_ns > 0) {
    std::printf("TS chunks of 10 min: %.1f MB in %.0f ms (%.0f MB/s); ffmpeg -c copy -f mpegts %.0f ms; "
                "ratio %.2f (aim >= 1.5)\n",
                static_cast<double>(g_bytes) / 1e6, g_ours_ns / 1e6, static_cast<double>(g_bytes) / 1e6 /
                (g_ours_ns / 1e9), g_ffmpeg_ns / 1e6, g_ffmpeg_ns / g_ours_ns);
  }
  return 0;
}
