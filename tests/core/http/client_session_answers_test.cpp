// Answers of the HTTP/1.x session from a local file, a ready cache item and
// a fragmented cache item whose fragments arrive later, checked with curl
// on loopback: status, the Range rules, HEAD, Content-Disposition, and a
// failed fragment that ends the connection after the bytes already sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session_harness.h"
#include "core/seams/media_fragment_requests.h"
#include "core/net/net_fixture.h"
#include "core/sessions/session_test_support.h"

namespace {

using namespace std::chrono_literals;
using sessiontest::Curl;
using sessiontest::CurlResult;
using sessiontest::DispatchRecorder;
using sessiontest::Dispatched;
using sessiontest::SessionHarness;
using sessiontest::TableMapper;

constexpr uint32_t kGranularity = 65536;

std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (char& c : bytes) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

bool HasLine(const CurlResult& result, const std::string& line) {
  return result.headers.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Fragments of the remote file arrive some time after they are asked for,
// each on its own thread; the listed ones fail instead.
class LateFragments final : public IMediaFragmentRequests {
 public:
  explicit LateFragments(std::string content) : content_(std::move(content)) {}
  ~LateFragments() { Join(); }
  int RequestFragment(CacheItem* item, uint32_t index, bool, const OriginSettings&, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requested.push_back(index);
    threads_.emplace_back([this, item, index] { Deliver(item, index); });
    return 2;
  }
  void Join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }
  std::vector<uint32_t> failing;
  std::vector<uint32_t> requested;

 private:
  void Deliver(CacheItem* item, uint32_t index) {
    std::this_thread::sleep_for(30ms);
    const uint64_t from = static_cast<uint64_t>(index) * kGranularity;
    const uint64_t to = std::min<uint64_t>(from + kGranularity, content_.size());
    for (const uint32_t bad : failing) {
      if (bad == index) {
        item->SetFragmentsFailed(from, to, true);
        return;
      }
    }
    if (!item->HasFragment(index)) DataCache::Instance()->AllocateFragment(item, index);
    uint8_t* data = item->MapFragment(index, false);
    std::memcpy(data, content_.data() + from, to - from);
    item->ReleaseFragment(index, true);
    item->SetFragmentsAvailable(from, to);
  }

  std::string content_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

class AnswersTest : public nettest::LoggedTest {
 protected:
  AnswersTest() : cache_(64 << 20, &clock_) {
    cache_.SetCachePath(cache_dir_.path());
    cache_.SetDiskLimit(256 << 20);
    DataCache::SetInstance(&cache_);
    mapper_.Add("/files/", {RouteKind::Origin, "file:///", "/"});
    mapper_.Add("/cached/", {RouteKind::Origin, "file:///", "/"});
    mapper_.Add("/remote/", {RouteKind::Origin, "file_http://storage:81/", "/"});
  }
  ~AnswersTest() override { DataCache::SetInstance(nullptr); }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.url_mapper = &mapper_;
    shared.session_manager = &sessions_;
    shared.data_cache = &cache_;
    return shared;
  }
  // A ready RAM item under key.
  void Produce(const std::string& key, const std::string& bytes, const std::string& type,
               CacheItemKind kind = CacheItemKind::Other) {
    CacheItem* item = nullptr;
    ASSERT_EQ(cache_.GetOrReserve(key, &item, false), 2);
    ASSERT_TRUE(cache_.AllocateItemData(item, bytes.size(), 1, kind));
    item->SetContentType(type);
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), bytes.data(), bytes.size());
    item->SetSize(bytes.size());
    item->SetReady();
    item->Release();
  }
  // A fragmented item with no fragment yet; the producer's reference is
  // returned (released by the test).
  CacheItem* Fragmented(const std::string& key, uint64_t capacity) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_.GetOrReserve(key, &item, false), 2);
    EXPECT_TRUE(cache_.AllocateItemData(item, capacity, kCacheProtocolPd, CacheItemKind::Vod, kCacheFragmented, 0,
                                        kGranularity));
    item->SetContentType("video/mp4");
    item->SetBeingDownloaded();
    item->SetFragmented();
    return item;
  }

  test::TempDir dir_;
  test::TempDir files_;
  test::TempDir cache_dir_;
  TableMapper mapper_;
  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
  DataCache cache_;
};

TEST_F(AnswersTest, LocalFiles) {
  const std::string content = Pattern(307200, 1);
  test::WriteFile(files_.File("big.mp4"), content);
  test::WriteFile(files_.File("empty.mp4"), "");
  DispatchRecorder recorder([this](ClientSession& session, const Dispatched& d) {
    session.SendFile(files_.path() + d.args.path.substr(std::strlen("/files")));
  });
  SessionHarness harness(Shared());
  const std::string url = harness.Url("/files/big.mp4");

  CurlResult whole = Curl(dir_, {url});
  EXPECT_EQ(whole.headers.find("HTTP/1.1 200 OK\r\n"), 0u) << whole.headers;
  EXPECT_TRUE(HasLine(whole, "Content-Length: 307200")) << whole.headers;
  EXPECT_TRUE(HasLine(whole, "Content-Type: video/mp4")) << whole.headers;
  EXPECT_TRUE(HasLine(whole, "Accept-Ranges: bytes")) << whole.headers;
  EXPECT_EQ(whole.body, content) << "identical bytes";
  EXPECT_EQ(test::Run("/usr/bin/cmp", {dir_.File("body"), files_.File("big.mp4")}).exit_code, 0);

  CurlResult middle = Curl(dir_, {"-r", "100-199", url});
  EXPECT_EQ(middle.headers.find("HTTP/1.1 206 Partial Content\r\n"), 0u) << middle.headers;
  EXPECT_TRUE(HasLine(middle, "Content-Range: bytes 100-199/307200")) << middle.headers;
  EXPECT_EQ(middle.body, content.substr(100, 100));

  CurlResult suffix = Curl(dir_, {"-r", "-500", url});
  EXPECT_TRUE(HasLine(suffix, "Content-Range: bytes 306700-307199/307200")) << suffix.headers;
  EXPECT_EQ(suffix.body, content.substr(307200 - 500));

  CurlResult one = Curl(dir_, {"-r", "0-0", url});
  EXPECT_TRUE(HasLine(one, "Content-Range: bytes 0-0/307200")) << one.headers;
  EXPECT_EQ(one.body, content.substr(0, 1));

  CurlResult past = Curl(dir_, {"-r", "307200-", url});
  EXPECT_EQ(past.headers.find("HTTP/1.1 416 "), 0u) << past.headers;
  EXPECT_TRUE(HasLine(past, "Content-Range: bytes */307200")) << past.headers;
  CurlResult backwards = Curl(dir_, {"-H", "Range: bytes=5-2", url});
  EXPECT_EQ(backwards.headers.find("HTTP/1.1 416 "), 0u) << backwards.headers;
  EXPECT_TRUE(HasLine(backwards, "Content-Range: bytes */307200")) << backwards.headers;

  CurlResult empty = Curl(dir_, {harness.Url("/files/empty.mp4")});
  EXPECT_EQ(empty.headers.find("HTTP/1.1 200 OK\r\n"), 0u) << empty.headers;
  EXPECT_TRUE(HasLine(empty, "Content-Length: 0")) << empty.headers;
  EXPECT_EQ(empty.body, "");

  // curl -I writes the header block as its output: nothing follows it.
  CurlResult head = Curl(dir_, {"-I", url});
  EXPECT_TRUE(HasLine(head, "Content-Length: 307200")) << head.headers;
  EXPECT_EQ(head.body, head.headers);
  EXPECT_EQ(head.exit_code, 0);

  CurlResult attached = Curl(dir_, {url + "?attachment=TRUE"});
  EXPECT_TRUE(HasLine(attached, "Content-Disposition: attachment")) << attached.headers;
  CurlResult not_attached = Curl(dir_, {url + "?attachment=1"});
  EXPECT_EQ(not_attached.headers.find("Content-Disposition"), std::string::npos) << not_attached.headers;

  CurlResult missing = Curl(dir_, {harness.Url("/files/none.mp4")});
  EXPECT_EQ(missing.headers.find("HTTP/1.1 404 "), 0u) << missing.headers;
  EXPECT_TRUE(Logged("failed to open file='")) << Log();
}

TEST_F(AnswersTest, ReadyCacheItems) {
  // A small item goes out from memory; a large live one from its shared
  // memory with sendfile, ranges included.
  struct Case {
    std::string path;
    size_t size;
    CacheItemKind kind;
    bool from_file;
  };
  const Case cases[] = {
      {"/cached/a.mp4", 5000, CacheItemKind::Other, false},
      {"/cached/live.mp4", 300000, CacheItemKind::Live, true},
  };
  DispatchRecorder recorder([this](ClientSession& session, const Dispatched& d) {
    CacheItem* item = cache_.Find(d.args.path);
    if (item == nullptr) {
      session.SetResponseBody("missing");
      session.SendResponse(false, "text/plain", nullptr, 0, 404, "");
      return;
    }
    session.SetCacheItem(item, false);
    session.SendCachedItem("max-age=5");
  });
  SessionHarness harness(Shared());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string content = Pattern(c.size, 2);
    Produce(c.path, content, "video/mp4", c.kind);
    const std::string size = std::to_string(c.size);
    const size_t sent_from_file = CountOf(Log(), "sendf s=");
    // The first two answers of an item copy it: its buffer stays
    // recyclable for items nobody else asks for.
    for (int i = 0; i < 2; ++i) {
      CurlResult whole = Curl(dir_, {harness.Url(c.path)});
      EXPECT_EQ(whole.headers.find("HTTP/1.1 200 OK\r\n"), 0u) << whole.headers;
      EXPECT_TRUE(HasLine(whole, "Cache-Control: max-age=5")) << whole.headers;
      EXPECT_EQ(whole.body, content);
    }
    EXPECT_EQ(CountOf(Log(), "sendf s="), sent_from_file);
    CurlResult whole = Curl(dir_, {harness.Url(c.path)});
    EXPECT_EQ(whole.body, content);
    CurlResult part = Curl(dir_, {"-r", "10-19", harness.Url(c.path)});
    EXPECT_TRUE(HasLine(part, "Content-Range: bytes 10-19/" + size)) << part.headers;
    EXPECT_EQ(part.body, content.substr(10, 10));
    CurlResult tail = Curl(dir_, {"-r", "4000-", harness.Url(c.path)});
    EXPECT_EQ(tail.body, content.substr(4000));
    CurlResult head = Curl(dir_, {"-I", harness.Url(c.path)});
    EXPECT_TRUE(HasLine(head, "Content-Length: " + size)) << head.headers;
    EXPECT_EQ(head.body, head.headers);
    CurlResult past = Curl(dir_, {"-r", size + "-", harness.Url(c.path)});
    EXPECT_EQ(past.headers.find("HTTP/1.1 416 "), 0u) << past.headers;
    EXPECT_TRUE(HasLine(past, "Content-Range: bytes */" + size)) << past.headers;
    EXPECT_EQ(CountOf(Log(), "sendf s=") > sent_from_file, c.from_file);
  }
}

// A worker sends a hot live item from a copy of its own (in the cache
// directory) after its first answers from the shared pages, whether or not
// other workers run: the answers stay the same bytes, ranges included, and
// the worker keeps one copy.
TEST_F(AnswersTest, WorkersSendHotLiveItemsFromTheirOwnCopy) {
  DispatchRecorder recorder([this](ClientSession& session, const Dispatched& d) {
    session.SetCacheItem(cache_.Find(d.args.path), false);
    session.SendCachedItem("max-age=5");
  });
  for (const int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    LoadConfig("worker_threads = " + std::to_string(workers) + "\ncache_path = " + cache_dir_.path() + "\n");
    SessionHarness harness(Shared());
    const std::string content = Pattern(300000, 5 + workers);
    const std::string path = "/cached/hot" + std::to_string(workers) + ".mp4";
    Produce(path, content, "video/mp4", CacheItemKind::Live);
    for (int i = 0; i < 6; ++i) {
      CurlResult whole = Curl(dir_, {harness.Url(path)});
      EXPECT_EQ(whole.body, content) << "answer " << i;
    }
    CurlResult part = Curl(dir_, {"-r", "1000-1999", harness.Url(path)});
    EXPECT_EQ(part.body, content.substr(1000, 1000));
    CurlResult tail = Curl(dir_, {"-r", "299990-", harness.Url(path)});
    EXPECT_EQ(tail.body, content.substr(299990));
    size_t copies = 0;
    uint64_t bytes = 0;
    harness.RunOnWorker([&] {
      copies = harness.Worker().GetSendCopies().Count();
      bytes = harness.Worker().GetSendCopies().Bytes();
    });
    EXPECT_EQ(copies, 1u);
    EXPECT_EQ(bytes, content.size());
  }
}

TEST_F(AnswersTest, FragmentedItemsFollowTheirFragments) {
  const uint64_t capacity = 3 * kGranularity + 1000;
  const std::string content = Pattern(capacity, 3);
  CacheItem* item = Fragmented("/remote/movie.mp4", capacity);
  LateFragments fragments(content);
  fragments.failing.push_back(2);
  SetMediaFragmentRequests(&fragments);
  DispatchRecorder recorder([this](ClientSession& session, const Dispatched& d) {
    CacheItem* found = cache_.Find(d.args.path);
    session.SetCacheItem(found, false);
    session.SendFragmentedItem();
  });
  SessionHarness harness(Shared());
  // A player's ranges carry the session id its first request was sent to
  // (without one, the answer is that redirect).
  int32_t status = 0;
  const uint32_t id = sessions_.OpenSession(2, "127.0.0.1", "127.0.0.1", "/remote/movie.mp4", "curl", "", "", status,
                                            "GET /remote/movie.mp4", false, nullptr, false);
  ASSERT_NE(id, 0u);
  const std::string url = harness.Url("/remote/movie.mp4?tarvexsessionid=" + std::to_string(id));

  // From inside fragment 0 across fragment 1, which arrive later.
  const uint64_t first = 1000;
  const uint64_t last = kGranularity + 5000;
  CurlResult across = Curl(dir_, {"-r", std::to_string(first) + "-" + std::to_string(last), url});
  EXPECT_EQ(across.headers.find("HTTP/1.1 206 Partial Content\r\n"), 0u) << across.headers << Log();
  EXPECT_TRUE(HasLine(across, "Content-Range: bytes 1000-" + std::to_string(last) + "/" + std::to_string(capacity)))
      << across.headers;
  EXPECT_EQ(across.body, content.substr(first, last - first + 1));

  CurlResult backwards = Curl(dir_, {"-H", "Range: bytes=5-2", url});
  EXPECT_EQ(backwards.headers.find("HTTP/1.1 416 "), 0u) << backwards.headers;
  EXPECT_TRUE(HasLine(backwards, "Content-Range: bytes */" + std::to_string(capacity))) << backwards.headers;

  // The whole object: fragment 2 fails after 0 and 1 went out.
  CurlResult cut = Curl(dir_, {url});
  EXPECT_EQ(cut.headers.find("HTTP/1.1 200 OK\r\n"), 0u) << cut.headers;
  EXPECT_TRUE(HasLine(cut, "Content-Length: " + std::to_string(capacity))) << cut.headers;
  EXPECT_NE(cut.exit_code, 0) << "a body shorter than announced";
  EXPECT_EQ(cut.body, content.substr(0, 2 * kGranularity));
  EXPECT_TRUE(Logged("cache item key='/remote/movie.mp4' fragment=2 is failed")) << Log();

  fragments.Join();
  SetMediaFragmentRequests(nullptr);
  item->Release();
}

}  // namespace
