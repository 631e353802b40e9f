// A remote MP4 read by the transmuxer fragment by fragment, against a
// storage stand-in that answers one fragment at a time: a chunk asks for all
// of its fragments at once, is made once when the last arrived, asks for
// the next chunk's fragments on the way, and equals the chunk made from the
// same file on local disk; the chunk after it is made ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/seams/media_fragment_requests.h"
#include "vod/transmux_harness.h"

namespace {

using vodtest::Answer;
using vodtest::TransmuxHarness;

constexpr uint32_t kGranularity = 32 * 1024;

// Fills requested fragments from the file's bytes, one at a time, each
// after a pause, in the order asked.
class SlowStorage final : public IMediaFragmentRequests {
 public:
  SlowStorage(DataCache& cache, std::string bytes) : cache_(cache), bytes_(std::move(bytes)) {
    worker_ = std::thread([this] { Serve(); });
  }
  ~SlowStorage() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
    for (const Pending& pending : queue_) pending.item->Release();
  }

  int RequestFragment(CacheItem* item, uint32_t index, bool, const OriginSettings&, bool keep) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(index);
    if (item->IsFragmentAvailable(index)) return 1;
    for (const Pending& pending : queue_) {
      if (pending.index == index) {
        if (!keep) item->Release();
        return 2;
      }
    }
    if (!item->HasFragment(index) && !cache_.AllocateFragment(item, index)) return 0;
    if (keep) item->AddReference();
    queue_.push_back(Pending{item, index});
    wake_.notify_all();
    return 2;
  }

  std::vector<uint32_t> Asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  // What had been asked for when the first fragment was filled.
  std::vector<uint32_t> AskedBeforeFirstFill() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_before_fill_;
  }
  void Pause(bool paused) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      paused_ = paused;
    }
    wake_.notify_all();
  }

 private:
  struct Pending {
    CacheItem* item;
    uint32_t index;
  };

  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait_for(lock, std::chrono::milliseconds(50),
                     [this] { return stop_ || (!paused_ && !queue_.empty()); });
      if (stop_) return;
      if (paused_ || queue_.empty()) continue;
      const Pending next = queue_.front();
      queue_.pop_front();
      if (filled_ == 0) asked_before_fill_ = asked_;
      ++filled_;
      lock.unlock();
      // Long enough for the transmuxer to run between two arrivals.
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      const uint64_t from = uint64_t{next.index} * kGranularity;
      const uint64_t to = std::min<uint64_t>(from + kGranularity, bytes_.size());
      if (uint8_t* data = next.item->MapFragment(next.index, false)) {
        std::memcpy(data, bytes_.data() + from, to - from);
        next.item->ReleaseFragment(next.index, false);
        next.item->SetFragmentsAvailable(from, to);
      }
      next.item->Release();
      lock.lock();
    }
  }

  DataCache& cache_;
  const std::string bytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::vector<uint32_t> asked_;
  std::vector<uint32_t> asked_before_fill_;
  uint32_t filled_ = 0;
  bool paused_ = false;
  bool stop_ = false;
  std::thread worker_;
};

TEST(VodTransmuxRemote, ChunkAsksForAllItsFragmentsAtOnceAndIsMadeOnce) {
  const std::string path = vodtest::Fixture("movie.mp4");
  const std::string bytes = test::ReadFile(path);
  ASSERT_GT(bytes.size(), 20u * kGranularity);
  TransmuxHarness h;
  const std::string key = "storage:9000/bucket/movie.mp4";
  CacheItem* item = nullptr;
  ASSERT_EQ(h.Cache().GetOrReserve(key, &item, false), 2);
  CacheItemRef held(item);
  ASSERT_TRUE(h.Cache().AllocateItemData(item, bytes.size(), kCacheProtocolPd, CacheItemKind::Vod, kCacheFragmented, 0,
                                         kGranularity));
  item->SetBeingDownloaded();
  item->SetFragmented();
  // The file's first fragment and its movie box (at its end) are there
  // already: the list needs no fetch, and nothing is read ahead for it.
  const auto put = [&](uint32_t f) {
    if (!item->HasFragment(f)) {
      ASSERT_TRUE(h.Cache().AllocateFragment(item, f));
    }
    const uint64_t from = uint64_t{f} * kGranularity;
    const uint64_t to = std::min<uint64_t>(from + kGranularity, bytes.size());
    uint8_t* data = item->MapFragment(f, false);
    ASSERT_NE(data, nullptr);
    std::memcpy(data, bytes.data() + from, to - from);
    item->ReleaseFragment(f, false);
    item->SetFragmentsAvailable(from, to);
  };
  uint64_t moov = 0;
  for (uint64_t at = 0; at + 8 <= bytes.size();) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const uint64_t size = (uint64_t{b[0]} << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    if (bytes.compare(at + 4, 4, "moov") == 0) moov = at;
    if (size < 8) break;
    at += size;
  }
  ASSERT_GT(moov, 4u * kGranularity) << "the movie box at the end";
  put(0);
  for (uint64_t f = moov / kGranularity; f * kGranularity < bytes.size(); ++f) put(static_cast<uint32_t>(f));
  SlowStorage storage(h.Cache(), bytes);
  SetMediaFragmentRequests(&storage);
  // Whatever way the test ends, the threads stop asking before the storage
  // goes.
  struct StopFirst {
    TransmuxHarness& h;
    ~StopFirst() {
      h.Stop();
      SetMediaFragmentRequests(nullptr);
    }
  } stop_first{h};
  h.Start();

  h.file_is_cache_key = true;
  const Answer list = h.Ask(key, "chunk.m3u8");
  ASSERT_TRUE(list.ready()) << h.Log();
  ASSERT_NE(list.body.find("\nn_1_0_0.ts\n"), std::string::npos) << list.body;

  // Chunk 1: nothing of it is there yet; the storage holds its answers
  // until the transmuxer has asked, then fills one fragment at a time.
  storage.Pause(true);
  const size_t asked_for_list = storage.Asked().size();
  CacheItem* chunk = nullptr;
  const std::string chunk_key = "/vod" + key + "/0_0_/n_1_0_0.ts";
  ASSERT_EQ(h.Cache().GetOrReserve(chunk_key, &chunk, false), 2);
  CacheItemRef chunk_held(chunk);
  ASSERT_TRUE(h.GetServer().PushTransmuxRequest(key, true, "n_1_0_0.ts", chunk_key, 0, 0, "", nullptr, false,
                                                S3Credentials(), "vod", "stream", false));
  const std::regex needs("chunk=1 of item key='" + key + "' needs fragments ([0-9]+)-([0-9]+) missing=([0-9]+)");
  std::smatch found;
  std::string log;
  for (int i = 0; i < 500; ++i) {
    log = h.Log();
    if (std::regex_search(log, found, needs)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(found.empty()) << log;
  const uint32_t first = static_cast<uint32_t>(std::stoul(found[1].str()));
  const uint32_t last = static_cast<uint32_t>(std::stoul(found[2].str()));
  ASSERT_GE(last, first + 2) << "a chunk of several fragments";
  EXPECT_EQ(std::stoul(found[3].str()), last - first + 1);
  // The asks follow the log line; nothing is filled while paused, so all of
  // them arriving now shows none waited for an earlier fragment.
  const auto asked_while_paused = [&] {
    std::vector<uint32_t> asked = storage.Asked();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(std::min(asked_for_list, asked.size())));
    const std::set<uint32_t> asked_set(asked.begin(), asked.end());
    for (uint32_t f = first; f <= last + 1; ++f) {
      if (asked_set.count(f) == 0) return false;
    }
    return true;
  };
  for (int i = 0; i < 500 && !asked_while_paused(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  storage.Pause(false);
  const Answer made = h.Ask(key, "n_1_0_0.ts");
  ASSERT_TRUE(made.ready()) << h.Log();

  // Every fragment of the chunk was asked for before the first one came.
  std::vector<uint32_t> early = storage.AskedBeforeFirstFill();
  early.erase(early.begin(), early.begin() + static_cast<std::ptrdiff_t>(std::min(asked_for_list, early.size())));
  const std::set<uint32_t> early_set(early.begin(), early.end());
  for (uint32_t f = first; f <= last; ++f) EXPECT_EQ(early_set.count(f), 1u) << f;
  // And the next chunk's fragments too, before anyone asked for it.
  EXPECT_EQ(early_set.count(last + 1), 1u);
  // Run once to ask and park, once to make it: not again per arrival.
  EXPECT_EQ(test::CountOccurrences(h.Log(), "chunk='n_1_0_0.ts'"), 2u) << h.Log();
  EXPECT_EQ(test::CountOccurrences(h.Log(), "chunk=1 of item"), 1u);

  // The same bytes as the chunk of the file on local disk.
  h.file_is_cache_key = false;
  const Answer local = h.Ask(path, "n_1_0_0.ts");
  ASSERT_TRUE(local.ready());
  EXPECT_TRUE(local.body == made.body) << local.body.size() << " " << made.body.size();

  // The next chunk is made ahead, unasked; a viewer then finds it made,
  // and it does not read further ahead by itself.
  const std::string next_key = "/vod" + key + "/0_0_/n_2_0_0.ts";
  CacheItem* next = nullptr;
  for (int i = 0; i < 1000 && next == nullptr; ++i) {
    next = h.Cache().Find(next_key);
    if (next == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(next, nullptr) << h.Log();
  CacheItemRef next_held(next);
  for (int i = 0; i < 1000 && next->GetState() != CacheItemState::Ready; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(next->GetState(), CacheItemState::Ready) << h.Log();
  EXPECT_TRUE(h.Logged("reading ahead chunk='n_2_0_0.ts' key='" + next_key + "'"));
  const size_t made_next = test::CountOccurrences(h.Log(), "chunk='n_2_0_0.ts'");
  h.file_is_cache_key = true;
  EXPECT_TRUE(h.Ask(key, "n_2_0_0.ts").ready()) << h.Log();
  EXPECT_EQ(test::CountOccurrences(h.Log(), "chunk='n_2_0_0.ts'"), made_next);
  EXPECT_FALSE(h.Logged("reading ahead chunk='n_3_0_0.ts'"));
}

}  // namespace
