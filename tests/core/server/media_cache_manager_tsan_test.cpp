// Readers on several threads asking for the fragments of one remote object
// while the requests processor answers on its own thread: every range goes
// to the storage exactly once, every fragment arrives, and no reference is
// left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/client/url_request.h"
#include "core/http_common/http_response.h"
#include "core/server/media_cache_manager.h"
#include "core/server/server.h"
#include "support/main_log.h"
#include "support/test_support.h"

namespace {

class Clock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

// Answers each request on its own thread with a 206 of the asked bytes
// (byte i of the object is i mod 251).
class AnsweringProcessor final : public IUrlRequestHandler {
 public:
  ~AnsweringProcessor() override { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool RequestExternalResource(int32_t method, const std::string& url, bool, IUrlRequestor* requestor,
                               uint64_t range_from, uint64_t range_to, uint8_t*, uint32_t, const S3Credentials&,
                               const std::string&, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Item{method, url, requestor, range_from, range_to});
    ++sent_[std::to_string(range_from) + "-" + std::to_string(range_to)];
    wake_.notify_all();
    return true;
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest>, IUrlRequestor*) override { return false; }
  std::map<std::string, int> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

  uint64_t object_size = 0;

 private:
  struct Item {
    int32_t method;
    std::string url;
    IUrlRequestor* requestor;
    uint64_t from, to;
  };
  void Run() {
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = queue_.front();
        queue_.pop_front();
      }
      std::string response;
      if (item.method == kUrlRequestHead) {
        response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object_size) + "\r\n\r\n";
      } else {
        std::string body(item.to - item.from, '\0');
        for (uint64_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((item.from + i) % 251);
        response = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      HttpResponseParser parser;
      parser.Parse(response.data(), response.size(), true);
      parser.MarkMessageComplete();
      // The body as the requestor session presents it: one view of all of it.
      const size_t head = response.find("\r\n\r\n") + 4;
      parser.SetBodyPointer(response.data() + head);
      parser.SetBodyLength(response.size() - head);
      item.requestor->OnRequestProcessed(item.method, item.url, item.from, item.to, parser, 0, nullptr);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::map<std::string, int> sent_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(MediaCacheManagerThreads, ConcurrentReadersFetchEachRangeOnce) {
  test::MainLog log(kLogError);
  test::TempDir dir;
  Clock clock;
  DataCache cache(64 * 1048576ull, &clock);
  cache.SetCachePath(dir.path());
  cache.SetDiskLimit(64 * 1048576ull);
  cache.CheckVersion();
  cache.LoadFromDisk();
  Server server;
  AnsweringProcessor processor;
  constexpr uint64_t kGranularity = 4096;
  constexpr uint32_t kFragments = 64;
  processor.object_size = kGranularity * kFragments - 100;
  server.SetRequestsProcessor(&processor);
  MediaCacheManager manager(&server, &cache);
  processor.Start();

  const std::string key = "127.0.0.1:9/bucket/movie.mp4";
  CacheItem* item = nullptr;
  ASSERT_EQ(cache.FindOrReserve(key, &item, false), 2);
  ASSERT_TRUE(cache.AllocateItemData(item, processor.object_size, kCacheProtocolPd, CacheItemKind::Vod,
                                     kCacheFragmented, 0, kGranularity));
  item->SetBeingDownloaded();
  item->SetFragmented();

  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Each reader walks the object from another place, asking again
      // until every fragment is there; bounded in time.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (;;) {
        bool all = true;
        for (uint32_t n = 0; n < kFragments; ++n) {
          const uint32_t index = (n + static_cast<uint32_t>(t) * 16) % kFragments;
          if (item->IsFragmentAvailable(index)) continue;
          all = false;
          // Half hand their reference over, as transmuxers do.
          const bool keep = (t % 2) == 0;
          if (!keep) item->AddReference();
          const int result = manager.RequestFragment(item, index, false, S3Credentials(), keep);
          if (!keep && result != 2) item->Release();
          if (result == 0) ++failures;
        }
        if (all || std::chrono::steady_clock::now() > deadline) return;
        std::this_thread::yield();
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  processor.Stop();

  EXPECT_EQ(failures.load(), 0);
  for (uint32_t i = 0; i < kFragments; ++i) {
    ASSERT_TRUE(item->IsFragmentAvailable(i)) << i;
    uint8_t* data = item->MapFragment(i, true);
    ASSERT_NE(data, nullptr);
    const uint64_t first = uint64_t{i} * kGranularity;
    EXPECT_EQ(data[0], first % 251) << i;
    EXPECT_EQ(data[item->GetFragmentSize(i) - 1], (first + item->GetFragmentSize(i) - 1) % 251) << i;
    item->ReleaseFragment(i, false);
  }
  const std::map<std::string, int> sent = processor.Sent();
  EXPECT_EQ(sent.size(), kFragments);
  for (const auto& [range, count] : sent) EXPECT_EQ(count, 1) << range;
  EXPECT_EQ(manager.InFlightCount(), 0u);
  EXPECT_EQ(item->GetRefCount(), 1);
  item->Release();
}

}  // namespace
