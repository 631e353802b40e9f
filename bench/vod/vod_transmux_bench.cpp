// The in-process half of bench/vod/vod_transmux.sh: one real transmuxer
// thread over a real cache asked, cold, for a file's master playlist, its
// chunk list and then every chunk in order, as HTTP sessions ask. Prints
// one line of figures the script compares with ffmpeg's:
//
//   bench_vod_vod_transmux_bench FILE
//   -> "first <s to the first chunk> all <s for list and every chunk> chunks <n>
//       miss <s, chunk list of a file not opened before> hit <s, the same list again>
//       allocations <heap allocations of the whole process per chunk, after the first>"
// (a 6-s chunk of the 720p file holds some 430 samples: a count far below
// that says none is made per sample).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/base/time_service.h"
#include "malloc_counter.h"
#include "core/cache/data_cache.h"
#include "core/server/server.h"
#include "core/server/transmuxer_thread.h"
#include "support/test_support.h"
#include "vod/playlists_cache.h"
#include "vod/vod_drm_adapter.h"
#include "vod/vod_transmux_work.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Bench {
 public:
  Bench() {
    cache_.SetCachePath(dir_.path() + "/");
    cache_.SetDiskLimit(4ull << 30);
    server_.SetTransmuxQueue(std::make_unique<TransmuxerQueue>(2000));
    thread_ = std::make_unique<TransmuxerThread>(
        &server_, "tmux1", &cache_, &drm_, server_.GetTransmuxQueue(), &clock_, true,
        [this](TransmuxerThread& t) { return MakeVodTransmuxWork(t, &playlists_); });
    thread_->Start();
  }
  ~Bench() {
    server_.Stop();
    thread_->Join();
  }

  // The body of file's name, empty when refused.
  std::string Ask(const std::string& file, const std::string& name) {
    const std::string key = "/bench/" + std::to_string(++serial_) + "/" + name;
    CacheItem* item = nullptr;
    if (cache_.GetOrReserve(key, &item, false) != 2) return std::string();
    CacheItemRef held(item);
    // Woken by the item's change as a session would be: no polling thread
    // competes with the transmuxer for a core.
    cache_.AddObserver(key, &waiter_);
    if (!server_.PushTransmuxRequest(file, false, name, key, 0, 0, "", nullptr, false, S3Credentials(), "bench", "s",
                                     false)) {
      cache_.RemoveObserver(key, &waiter_);
      return std::string();
    }
    {
      std::unique_lock<std::mutex> lock(waiter_.mutex);
      waiter_.changed.wait(lock, [&] {
        return item->GetState() == CacheItemState::Ready || item->GetState() == CacheItemState::Canceled;
      });
    }
    cache_.RemoveObserver(key, &waiter_);
    if (item->GetState() != CacheItemState::Ready) return std::string();
    // A chunk is only checked to be there: copying it out would be the
    // bench's own cost, not the transmuxer's.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".m3u8") != 0) return "ok";
    return std::string(reinterpret_cast<const char*>(item->Data()), item->GetSize());
  }

 private:
  struct Waiter final : public ICacheObserver {
    void OnCacheItemUpdated(const std::string&) override {
      std::lock_guard<std::mutex> lock(mutex);
      changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
  };
  class WallClock final : public ITimeService {
   public:
    int64_t Now() override { return time(nullptr); }
  };
  test::TempDir dir_;
  WallClock clock_;
  DataCache cache_{8ull << 30, &clock_};
  Server server_;
  PlaylistsCache playlists_{500};
  DrmManagerVodDrm drm_;
  Waiter waiter_;
  std::unique_ptr<TransmuxerThread> thread_;
  int serial_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [LONG_FILE]\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  if (!bench::MallocCounterWorks()) {
    std::fprintf(stderr, "the allocation hook is not in effect\n");
    return 1;
  }
  Bench bench;
  const auto start = Clock::now();
  if (bench.Ask(file, "playlist.m3u8").empty()) return 1;
  const std::string list = bench.Ask(file, "chunk.m3u8");
  if (list.empty()) return 1;
  double first = -1;
  int chunks = 0;
  std::istringstream lines(list);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (bench.Ask(file, line).empty()) {
      std::fprintf(stderr, "chunk %s refused\n", line.c_str());
      return 1;
    }
    if (chunks++ == 0) {
      first = Seconds(Clock::now() - start);
      bench::g_allocations = 0;
      bench::g_counting = true;
    }
  }
  bench::g_counting = false;
  const double allocations = chunks > 1 ? double(bench::g_allocations.load()) / (chunks - 1) : -1;
  const double all = Seconds(Clock::now() - start);
  double miss = -1;
  double hit = -1;
  if (argc > 2) {
    const auto cold = Clock::now();
    if (bench.Ask(argv[2], "chunk.m3u8").empty()) return 1;
    miss = Seconds(Clock::now() - cold);
    const auto warm = Clock::now();
    if (bench.Ask(argv[2], "chunk.m3u8").empty()) return 1;
    hit = Seconds(Clock::now() - warm);
  }
  std::printf("first %.6f all %.6f chunks %d miss %.6f hit %.6f allocations %.1f\n", first, all, chunks, miss, hit,
              allocations);
  return 0;
}
