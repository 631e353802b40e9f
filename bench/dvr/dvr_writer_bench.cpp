// How many 6 Mbit/s streams one DVR writer thread keeps up with: N rings,
// each fed one second of a looped ffmpeg-made FLV (H.264 at 6 Mbit/s and
// AAC) before every pass, each pass running DvrContext::Process for every
// context, archives on local disk (storage format 1, 6-s segments).
// Figures:
// Pass figures are taken after a warm-up of 8 passes (the first segments of
// a context grow its buffers once).
// - pass_ms_p99 and streams_sustained (N x 1 s over the mean pass time: the
//   streams a writer could serve with passes under a second);
// - ref_ratio: media bytes recorded per second of passes over a bare loop
//   writing the same bytes as one file per stream and 6-s segment plus a
//   record line (at least 0.5 wanted);
// - allocs_per_frame: heap allocations per frame in the passes that cut no
//   segment, after a warm-up (0 wanted: frames are taken from the ring by
//   reference and the fragmenters reuse their buffers; a cut costs one
//   buffer of the segment's size plus the archive's record).
// BM_LookupsDuringLoad: the manager's lookups (archive present, variant
// info) from 4 threads, 99th percentile per call, alone and while a 7-day
// archive loads for a newly published stream ("p99_ratio", at most 2
// wanted: the archive is registered under the lock and read outside it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "core/base/file_utils.h"
#include "flv_fixture.h"
#include "malloc_counter.h"
#include "seven_day_archive.h"
#include "dvr/dvr_context.h"
#include "dvr/dvr_manager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp ? tmp : "/tmp") + "/tarvex-dvr-writer-bench-" + std::to_string(getpid());
  fs::create_directories(root);
  return root;
}

const bench::FlvFrames& Media() {
  static bench::FlvFrames* frames = [] {
    auto* made = new bench::FlvFrames();
    if (!bench::MakeFlvFrames("-f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i sine=r=48000 -t 12 -pix_fmt yuv420p "
                              "-c:v libx264 -preset ultrafast -b:v 6M -maxrate 6M -bufsize 6M -g 50 -c:a aac "
                              "-b:a 128k",
                              *made)) {
      made->frames.clear();
    }
    return made;
  }();
  return *frames;
}

// One second of the looped file into the ring; returns its payload bytes.
uint64_t FeedSecond(RtmpStreamBuffer& ring, const bench::FlvFrames& media, int second, uint32_t loop_ms) {
  static constexpr uint8_t kAacHeader[2] = {0xAF, 0x01};
  uint64_t bytes = 0;
  const uint64_t from = static_cast<uint64_t>(second) * 1000;
  const uint64_t to = from + 1000;
  for (uint64_t base = (from / loop_ms) * loop_ms; base < to; base += loop_ms) {
    for (const bench::FlvFrame& frame : media.frames) {
      const uint64_t ts = base + frame.timestamp;
      if (ts < from || ts >= to) continue;
      const auto size = static_cast<uint32_t>(frame.data.size());
      if (frame.video) {
        ring.AddAvcFrame(frame.data.data(), size, ts, static_cast<uint32_t>(std::max(0, frame.composition)),
                         frame.key ? 1 : 2);
      } else {
        ring.AddAudioFrame(kAacHeader, 2, frame.data.data(), size, ts);
      }
      bytes += size;
    }
  }
  return bytes;
}

void BM_WriterPasses(benchmark::State& state) {
  const bench::FlvFrames& media = Media();
  if (media.frames.empty() || !bench::MallocCounterWorks()) {
    state.SkipWithError("no media (ffmpeg) or no allocation counter");
    return;
  }
  const int streams = static_cast<int>(state.range(0));
  // The first segments of a context grow its fragmenters' buffers (a
  // one-off per stream); figures are taken after them.
  constexpr int kPasses = 26;
  constexpr int kWarmup = 8;
  // The loop length: whole seconds, so key frames stay on the same grid.
  const uint32_t loop_ms = (media.last_timestamp / 1000) * 1000;
  const std::string root = TempRoot();
  std::vector<double> passes;
  double pass_total = 0;
  uint64_t media_bytes = 0;
  uint64_t quiet_allocations = 0;
  uint64_t quiet_frames = 0;
  std::vector<uint64_t> bytes_per_pass(kPasses, 0);
  for (auto _ : state) {
    DvrStreamSettings settings;
    settings.segment_duration = 6;
    settings.storage_format = 1;
    std::vector<std::shared_ptr<DvrArchive>> archives;
    std::vector<RtmpStreamBufferPtr> rings;
    std::vector<std::shared_ptr<DvrContext>> contexts;
    uint64_t now_ms = 1700000000000ull;
    for (int i = 0; i < streams; ++i) {
      const std::string name = "s" + std::to_string(i);
      settings.stream = name;
      auto archive = std::make_shared<DvrArchive>("app", name, root + "/" + name, settings);
      archive->SetClock([&now_ms] { return now_ms / 1000; });
      archive->LoadArchive();
      LiveRingSettings ring_settings;
      ring_settings.capacity = 1024;
      ring_settings.dvr_initial_offset = 1024;
      auto ring = std::make_shared<RtmpStreamBuffer>("app", name, "", false, static_cast<uint64_t>(i + 1),
                                                     ring_settings);
      ring->SetAvcSequenceHeader(media.avcc.data(), static_cast<uint32_t>(media.avcc.size()), media.avcc.data(),
                                 static_cast<uint32_t>(media.avcc.size()));
      ring->SetAacSequenceHeader(nullptr, media.asc.data(), static_cast<uint32_t>(media.asc.size()),
                                 media.asc[0] >> 3, ((media.asc[0] & 7) << 1) | (media.asc[1] >> 7),
                                 (media.asc[1] >> 3) & 15);
      contexts.push_back(std::make_shared<DvrContext>(ring, settings, archive, [&now_ms] { return now_ms; }, 1 << 22));
      archives.push_back(std::move(archive));
      rings.push_back(std::move(ring));
    }
    for (int second = 0; second < kPasses; ++second) {
      uint64_t frames_before = 0;
      for (int i = 0; i < streams; ++i) {
        const uint64_t counter = rings[i]->GetWriteCounter();
        bytes_per_pass[second] += FeedSecond(*rings[i], media, second, loop_ms);
        frames_before += rings[i]->GetWriteCounter() - counter;
      }
      std::vector<uint32_t> segments_before(streams);
      for (int i = 0; i < streams; ++i) {
        std::lock_guard<std::mutex> lock(archives[i]->GetMutex());
        segments_before[i] = archives[i]->GetSegmentCounter() + archives[i]->GetAudioSegmentCounter();
      }
      now_ms += 1000;
      bench::g_allocations = 0;
      bench::g_counting = true;
      const auto begin = Clock::now();
      for (auto& context : contexts) context->Process();
      const double took = Seconds(Clock::now() - begin);
      bench::g_counting = false;
      const uint64_t allocations = bench::g_allocations.load();
      if (second >= kWarmup) {
        passes.push_back(took);
        pass_total += took;
        media_bytes += bytes_per_pass[second];
      }
      bool cut = false;
      for (int i = 0; i < streams; ++i) {
        std::lock_guard<std::mutex> lock(archives[i]->GetMutex());
        cut = cut || archives[i]->GetSegmentCounter() + archives[i]->GetAudioSegmentCounter() != segments_before[i];
      }
      if (second >= kWarmup && !cut) {
        quiet_allocations += allocations;
        quiet_frames += frames_before;
      }
    }
    contexts.clear();
  }
  // The reference: the same bytes appended the way the archive lays them
  // out, without the writer: per stream and 6-s segment one file written
  // from a buffer of its own (prepared beforehand, not cache-hot) and one
  // record line appended to a database.
  const std::string ref_dir = root + "/ref";
  fs::create_directories(ref_dir);
  const int segments = (kPasses - kWarmup + 5) / 6;
  const uint64_t per_segment = segments > 0 ? media_bytes / static_cast<uint64_t>(streams * segments) : 0;
  std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(streams),
                                            std::vector<uint8_t>(per_segment, 0x5A));
  const std::string line(200, 'r');
  const auto begin = Clock::now();
  for (int segment = 0; segment < segments; ++segment) {
    for (int i = 0; i < streams; ++i) {
      uint64_t offset = 0;
      const std::string prefix = ref_dir + "/" + std::to_string(i);
      Utils::AppendFile(prefix + "_" + std::to_string(segment) + ".m4v", buffers[i].data(),
                        static_cast<uint32_t>(buffers[i].size()), offset);
      Utils::AppendFile(prefix + ".db", line.data(), static_cast<uint32_t>(line.size()), offset);
    }
  }
  const double ref = Seconds(Clock::now() - begin);
  std::sort(passes.begin(), passes.end());
  const double mean = passes.empty() ? 0 : pass_total / static_cast<double>(passes.size());
  state.counters["pass_ms_p99"] = passes.empty() ? 0 : passes[passes.size() * 99 / 100] * 1000;
  state.counters["pass_ms_mean"] = mean * 1000;
  state.counters["streams_sustained"] = mean > 0 ? streams / mean : 0;
  state.counters["bytes_per_s"] = pass_total > 0 ? media_bytes / pass_total : 0;
  state.counters["ref_bytes_per_s"] = ref > 0 ? media_bytes / ref : 0;
  state.counters["ref_ratio"] = pass_total > 0 && ref > 0 ? (media_bytes / pass_total) / (media_bytes / ref) : 0;
  state.counters["allocs_per_frame"] =
      quiet_frames > 0 ? static_cast<double>(quiet_allocations) / static_cast<double>(quiet_frames) : -1;
  fs::remove_all(root);
}
BENCHMARK(BM_WriterPasses)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

// Per-call times of lookups from 4 threads until keep_going says no (at most
// 20 s); the 99th percentile in microseconds.
template <typename KeepGoing>
double LookupP99(DvrManager& manager, KeepGoing keep_going) {
  constexpr int kThreads = 4;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::vector<std::vector<double>> times(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = times[t];
      AbrDvrVariantInfo info;
      for (int i = 0; keep_going() && Clock::now() < deadline; ++i) {
        const auto begin = Clock::now();
        benchmark::DoNotOptimize(manager.HasArchive(i % 2 ? "live/small" : "live/absent"));
        benchmark::DoNotOptimize(manager.GetVariantInfo("live/small", 0, info));
        mine.push_back(Seconds(Clock::now() - begin));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (auto& mine : times) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  return all.empty() ? 0 : all[all.size() * 99 / 100] * 1e6;
}

void BM_LookupsDuringLoad(benchmark::State& state) {
  const std::string root = TempRoot();
  bench::WriteSevenDayArchive(root + "/live/big", 1);
  DvrManager manager;
  manager.SetDvrRoot(root);
  DvrStreamSettings settings;
  settings.app = "live";
  manager.SetSettings("b1", {settings});
  manager.CreateArchive("live", "small");
  double idle = 0, loading = 0;
  std::atomic<int> loads{0};
  for (auto _ : state) {
    const auto for_a_while = [](std::chrono::milliseconds span) {
      const auto end = Clock::now() + span;
      return [end] { return Clock::now() < end; };
    };
    LookupP99(manager, for_a_while(std::chrono::milliseconds(300)));  // warm-up
    idle = LookupP99(manager, for_a_while(std::chrono::milliseconds(2000)));
    std::thread loader([&] {
      for (int i = 0; i < 3; ++i) {
        manager.CreateArchive("live", "big");
        ++loads;
      }
    });
    loading = LookupP99(manager, [&] { return loads.load() < 3; });
    loader.join();
  }
  state.counters["p99_us_idle"] = idle;
  state.counters["p99_us_loading"] = loading;
  state.counters["p99_ratio"] = idle > 0 ? loading / idle : 0;
  state.counters["loads"] = loads.load();
  manager.DropArchives();
  fs::remove_all(root);
}
BENCHMARK(BM_LookupsDuringLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
