// The first viewer of an ad chunk waits for it to be made: an ad chunk job
// against the VOD maker it wraps, and the two remainders of a live chunk
// that a break cuts against one bare demultiplexing pass over that chunk.
//
// The targets hold for a cache that has been running a while: the chunks
// and remainders of earlier breaks, like live chunks, expire all the time
// and new items take their memory (the cache keeps it for that). The jobs
// do all their work there too: reserve, allocate, make, fit, make ready.
// Figures:
// - chunk_ratio / chunk_aes_ratio: AdvertisingChunkRequest::Process over
//   every 6-s chunk of a 60-s 720p ad (clear; AES-128) against
//   MP4Loader::MakeMpegtsChunk (+ DrmManager::GetAes128Key) for the same
//   chunks, both into reused buffers (at most 1.2 wanted: the job makes
//   the chunk straight into the cache item, or encrypts into it);
// - remainder_ratio: a leading plus a trailing remainder of a 6-s 720p
//   chunk against one demultiplexing pass that only counts PES bytes (at
//   most 3 wanted: the parts' buffers are the thread's, reused, and the
//   frames of each part are written straight into its item);
// - chunk_cold_ratio, chunk_aes_cold_ratio, remainder_cold_ratio: the same
//   in a cache that never let anything go, as right after start, where
//   every item is memory new to the process and its pages are set up on
//   first use (about 2 ms per 2.5 MB in a virtual machine, more than making
//   the chunk);
// - chunk_stored_ratio, remainder_stored_ratio: those cold jobs against
//   the reference plus storing the same bytes into fresh cache items on
//   their own: what is left is the jobs' own cost;
// - fresh_ratio: the maker alone into one buffer per chunk that is not in
//   the core's caches (as cache items are) against the reference, whose
//   one buffer stays in them: what the memory the chunks go to costs,
//   without the cache (clear chunk_ratio is about this; the cipher hides
//   it in chunk_aes_ratio);
// - chunk_allocs / chunk_ref_allocs: heap allocations per clear chunk of
//   a steady job and of the reference; chunk_faults: page faults per
//   steady clear chunk (0 when the cache's kept memory is reused).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ads/advertising_chunk_requests.h"
#include "ads/advertising_content.h"
#include "ads/advertising_remainder_requests.h"
#include "core/base/socket_buffer.h"
#include "core/base/time_service.h"
#include "core/cache/data_cache.h"
#include "drm/drm_manager.h"
#include "vod/vod_file_sources.h"
#include "support/test_support.h"
#include "malloc_counter.h"

namespace {

using Clock = std::chrono::steady_clock;

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return now; }
  int64_t now = 1000000;
};

constexpr uint32_t kWorkBuffer = 64u << 20;
constexpr int kColdRounds = 3;
// Minima over more rounds: the machine is shared.
constexpr int kSteadyRounds = 25;

void Make(const std::string& arguments, const std::string& path) {
  test::Run("/bin/sh", {"-c", "ffmpeg -nostdin -v error -y " + arguments + " '" + path + "'"},
            std::chrono::minutes(5));
}

void InstallAes(bool on) {
  std::istringstream in(on ? "drm {\napp = live\ntype = hls_aes128\nkey = 000102030405060708090a0b0c0d0e0f\n}\n"
                           : "");
  DrmProtectionTable table;
  DrmManager::ParseConfig(in, "bench", table);
  DrmManager::Instance().ReplaceProtections(table);
}

class CountingListener final : public IMpeg2TSTransportListener {
 public:
  bool WantsProgramUpdates(Mpeg2tsTransportStream&) override { return false; }
  void OnPesPacket(const std::string&, uint16_t, const uint8_t*, uint32_t size, int64_t, int64_t, bool) override {
    bytes += size;
  }
  void OnProgramsUpdated(Mpeg2tsTransportStream&, const Mpeg2tsTypeMap& types, const Mpeg2tsDescriptorMap&,
                         const Mpeg2tsDescriptorMap&, const Mpeg2tsExtraDescriptorMap&,
                         Mpeg2tsPidSet& selected) override {
    for (const auto& entry : types) selected.insert(entry.first);
  }
  uint64_t bytes = 0;
};

void BM_AdChunks(benchmark::State& state) {
  if (!bench::MallocCounterWorks()) {
    state.SkipWithError("the allocation counter sees nothing");
    return;
  }
  test::TempDir dir;
  // Noise keeps the bit rate near what real ads have (about 3 Mbit/s).
  Make("-f lavfi -i testsrc=size=1280x720:rate=25:duration=60 -f lavfi -i sine=duration=60 -vf noise=alls=12:allf=t "
       "-c:v libx264 -preset ultrafast -b:v 3M -maxrate 3M -bufsize 6M -g 25 -pix_fmt yuv420p -c:a aac -b:a 128k",
       dir.File("ad.mp4"));
  Make("-f lavfi -i testsrc=size=1280x720:rate=25:duration=6 -f lavfi -i sine=duration=6 -vf noise=alls=12:allf=t "
       "-c:v libx264 -preset ultrafast -b:v 3M -maxrate 3M -bufsize 6M -g 25 -pix_fmt yuv420p -c:a aac -b:a 128k "
       "-streamid 0:256 -streamid 1:257 -muxdelay 0 "
       "-muxpreload 0 -output_ts_offset 120 -f mpegts",
       dir.File("live.ts"));
  FixedClock clock;
  DataCache cache(4ull << 30, &clock);
  auto content = std::make_shared<AdvertisingContent>("ad1", "file://" + dir.File("ad.mp4"), &cache);
  if (!content->Load()) {
    state.SkipWithError("ad did not load");
    return;
  }
  auto playlist = std::make_shared<AdvertisingPlaylist>("ad1_6ts");
  std::vector<uint8_t> work(kWorkBuffer);
  AdvertisingPlaylistRequest(content, 6, 0, 0, playlist).Process(cache, nullptr, &clock, work.data(), kWorkBuffer);
  const uint32_t chunks = playlist->GetChunkCount();
  SocketBuffer encrypted(0x40000, kWorkBuffer);
  std::vector<uint8_t> copy(kWorkBuffer);

  int round = 0;
  auto jobs = [&](const std::string& prefix) {
    const auto start = Clock::now();
    for (uint32_t i = 0; i < chunks; ++i) {
      CacheItem* item = nullptr;
      cache.GetOrReserve(prefix + std::to_string(round) + "_" + std::to_string(i) + ".ts", &item, false);
      AdvertisingChunkRequest(content, playlist, i, CacheItemRef(item))
          .Process(cache, nullptr, &clock, work.data(), kWorkBuffer);
    }
    ++round;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto reference = [&](bool aes) {
    const auto start = Clock::now();
    for (uint32_t i = 0; i < chunks; ++i) {
      uint32_t size = 0;
      content->GetMP4Loader()->MakeMpegtsChunk(playlist->GetStructure(), i, true, work.data(), kWorkBuffer, size);
      bool was = false;
      std::string url;
      DrmManager::Instance().GetAes128Key(work.data(), size, encrypted, i, was, aes ? "live" : "", "", 0, url);
      benchmark::DoNotOptimize(encrypted.Data());
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  // What storing alone costs: the chunk's bytes into fresh cache items,
  // the way every stored chunk goes (reserve, allocate, fill, ready).
  int cache_round = 0;
  auto cache_only = [&] {
    uint32_t size = 0;
    content->GetMP4Loader()->MakeMpegtsChunk(playlist->GetStructure(), 0, true, work.data(), kWorkBuffer, size);
    const auto start = Clock::now();
    for (uint32_t i = 0; i < chunks; ++i) {
      CacheItem* item = nullptr;
      cache.GetOrReserve("x" + std::to_string(cache_round) + "_" + std::to_string(i), &item, false);
      CacheItemRef ref(item);
      cache.AllocateItemData(item, size, kCacheProtocolAds, CacheItemKind::Vod, kCacheGenerated, 0, 0x100000);
      item->SetBeingDownloaded();
      PrefaultRange(item->Data(), size, true);
      std::memcpy(item->Data(), work.data(), size);
      item->SetSize(size);
      item->SetReady();
    }
    ++cache_round;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double cache_ms = 1e9;

  const std::string live = test::ReadFile(dir.File("live.ts"));
  std::vector<uint64_t> part_sizes;
  // The parts' bytes stored into fresh cache items on their own.
  int part_round = 0;
  auto store_parts = [&] {
    const auto start = Clock::now();
    for (size_t i = 0; i < part_sizes.size(); ++i) {
      CacheItem* item = nullptr;
      cache.GetOrReserve("/live/s1/p" + std::to_string(part_round) + "_" + std::to_string(i), &item, false);
      CacheItemRef ref(item);
      cache.AllocateItemData(item, part_sizes[i], kCacheProtocolHls, CacheItemKind::Live);
      item->SetBeingDownloaded();
      PrefaultRange(item->Data(), part_sizes[i], true);
      std::memcpy(item->Data(), live.data(), std::min<uint64_t>(part_sizes[i], live.size()));
      item->SetSize(part_sizes[i]);
      item->SetReady();
    }
    ++part_round;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto remainders = [&](int sequence) {
    const std::string key = "/live/s1/l_1_120000_" + std::to_string(sequence) + ".ts";
    CacheItem* item = nullptr;
    cache.GetOrReserve(key, &item, false);
    cache.AllocateItemData(item, live.size(), kCacheProtocolHls, CacheItemKind::Live);
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), live.data(), live.size());
    item->SetSize(live.size());
    item->SetReady();
    CacheItemRef source(item);
    const auto start = Clock::now();
    AdvertisingRemainderResultPtr lead, trail;
    item->AddReference();
    AdvertisingMpegtsLeadingRemainderRequest(CacheItemRef(item), sequence, 1, 120000, DecimalSeconds(6, 0), 4000,
                                             lead)
        .Process(cache, nullptr, &clock, nullptr, 0);
    item->AddReference();
    AdvertisingMpegtsTrailingRemainderRequest(CacheItemRef(item), sequence, 1, 120000, DecimalSeconds(6, 0), 4000,
                                              trail)
        .Process(cache, nullptr, &clock, nullptr, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    part_sizes.clear();
    for (const auto& result : {lead, trail}) {
      if (result->info && result->info->item) part_sizes.push_back(result->info->item->GetSize());
    }
    return seconds;
  };
  auto demux = [&] {
    const auto start = Clock::now();
    CountingListener listener;
    Mpeg2tsTransportStream stream;
    stream.Create(&listener, std::string(), true, std::string());
    for (size_t at = 0; at + 188 <= live.size(); at += 188) {
      stream.ProcessPacket(reinterpret_cast<const uint8_t*>(live.data()) + at);
    }
    stream.Flush();
    benchmark::DoNotOptimize(listener.bytes);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  // Everything stored so far expires; the cache keeps its memory for the
  // next items.
  auto expire_all = [&] {
    clock.now += 3 * 86400;
    for (int pass = 0; pass < 10000 && cache.Invalidate(); ++pass) {
    }
  };
  double clear_steady = 1e9, aes_steady = 1e9, parts_steady = 1e9;
  // One buffer per chunk, each written once before: memory of the process
  // that the chunks before it have pushed out of the core's caches.
  std::vector<std::vector<uint8_t>> fresh(chunks);
  for (uint32_t i = 0; i < chunks; ++i) {
    fresh[i].assign(MpegtsChunkSizeBound(playlist->GetStructure().GetChunks()[i], false), 1);
  }
  auto fresh_chunks = [&] {
    const auto start = Clock::now();
    for (uint32_t i = 0; i < chunks; ++i) {
      uint32_t size = 0;
      content->GetMP4Loader()->MakeMpegtsChunk(playlist->GetStructure(), i, true, fresh[i].data(),
                                               uint32_t(fresh[i].size()), size);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  double fresh_best = 1e9;
  uint64_t job_allocs = 0, ref_allocs = 0;
  long job_faults = 0;
  auto minor_faults = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };

  double parts_store = 1e9;
  double clear = 1e9, clear_ref = 1e9, aes = 1e9, aes_ref = 1e9, parts = 1e9, parts_ref = 1e9;
  for (auto _ : state) {
    for (int r = 0; r < kColdRounds; ++r) {
      InstallAes(false);
      clear_ref = std::min(clear_ref, reference(false));
      cache_ms = std::min(cache_ms, cache_only());
      clear = std::min(clear, jobs("ad_ad1_6_"));
      InstallAes(true);
      aes_ref = std::min(aes_ref, reference(true));
      aes = std::min(aes, jobs("/live/ad_ad1_6_"));
      InstallAes(false);
      parts_ref = std::min(parts_ref, demux());
      parts = std::min(parts, remainders(100 + r));
      parts_store = std::min(parts_store, store_parts());
    }
    for (int r = 0; r < kSteadyRounds; ++r) {
      InstallAes(false);
      clear_ref = std::min(clear_ref, reference(false));
      fresh_best = std::min(fresh_best, fresh_chunks());
      expire_all();
      const long faults = minor_faults();
      bench::g_allocations = 0;
      bench::g_counting = true;
      clear_steady = std::min(clear_steady, jobs("ad_ad1_6_"));
      bench::g_counting = false;
      job_allocs = bench::g_allocations.load();
      job_faults = minor_faults() - faults;
      bench::g_allocations = 0;
      bench::g_counting = true;
      reference(false);
      bench::g_counting = false;
      ref_allocs = bench::g_allocations.load();
      InstallAes(true);
      aes_ref = std::min(aes_ref, reference(true));
      expire_all();
      aes_steady = std::min(aes_steady, jobs("/live/ad_ad1_6_"));
      InstallAes(false);
      parts_ref = std::min(parts_ref, demux());
      expire_all();
      parts_steady = std::min(parts_steady, remainders(200 + r));
    }
  }
  state.counters["chunks"] = chunks;
  state.counters["chunk_ms"] = clear_steady * 1000;
  state.counters["chunk_ref_ms"] = clear_ref * 1000;
  state.counters["parts_ms"] = parts_steady * 1000;
  state.counters["parts_ref_ms"] = parts_ref * 1000;
  state.counters["chunk_ratio"] = clear_steady / clear_ref;
  state.counters["chunk_aes_ratio"] = aes_steady / aes_ref;
  state.counters["remainder_ratio"] = parts_steady / parts_ref;
  state.counters["cache_cold_ms"] = cache_ms * 1000;
  state.counters["chunk_cold_ratio"] = clear / clear_ref;
  state.counters["chunk_aes_cold_ratio"] = aes / aes_ref;
  state.counters["remainder_cold_ratio"] = parts / parts_ref;
  state.counters["fresh_ratio"] = fresh_best / clear_ref;
  state.counters["chunk_allocs"] = double(job_allocs) / chunks;
  state.counters["chunk_ref_allocs"] = double(ref_allocs) / chunks;
  state.counters["chunk_faults"] = double(job_faults) / chunks;
  state.counters["chunk_stored_ratio"] = clear / (clear_ref + cache_ms);
  state.counters["remainder_stored_ratio"] = parts / (parts_ref + parts_store);
}

BENCHMARK(BM_AdChunks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
