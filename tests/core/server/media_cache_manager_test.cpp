// The media cache manager against the python3 storage stub: objects fetched
// HEAD first and then range by range into fragment files, one request per
// object in flight with a queue behind it, S3 signatures the stub
// recomputes, and what storage failures leave in the cache.
#include "core/server/media_cache_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/client/http_stub_fixture.h"
#include "core/client/requestor_harness.h"
#include "core/client/s3_signing.h"
#include "core/client/url_request.h"
#include "core/server/server.h"
#include "support/test_support.h"
#include "core/base/time_service.h"

namespace {

using requestortest::Harness;
constexpr uint64_t kMiB = 1048576;

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return time(nullptr); }
};

// The requests processor as the first HTTP worker runs it: requests are
// queued by any thread and started by the loop, here the test's own.
class LoopProcessor final : public IUrlRequestHandler {
 public:
  bool RequestExternalResource(int32_t method, const std::string& url, bool is_https, IUrlRequestor* requestor,
                               uint64_t range_from, uint64_t range_to, uint8_t* buffer, uint32_t buffer_capacity,
                               const S3Credentials& credentials, const std::string& body,
                               uint64_t request_id) override {
    auto request = std::make_unique<UrlRequest>(method, url);
    request->is_https = request->is_https || is_https;
    request->range_from = range_from;
    request->range_to = range_to;
    request->buffer = buffer_capacity != 0 ? buffer : nullptr;
    request->buffer_size = buffer != nullptr ? buffer_capacity : 0;
    request->storage_credentials = credentials;
    request->body = body;
    request->request_id = request_id;
    return SendHttpRequest(std::move(request), requestor);
  }
  bool SendHttpRequest(std::unique_ptr<UrlRequest> request, IUrlRequestor* requestor) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuse) return false;
    queue_.emplace_back(std::move(request), requestor);
    return true;
  }
  void Pump(Harness& harness) {
    std::vector<std::pair<std::unique_ptr<UrlRequest>, IUrlRequestor*>> ready;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready.swap(queue_);
    }
    for (auto& [request, requestor] : ready) harness.Start(*request, requestor);
  }
  size_t Queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

  bool refuse = false;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::unique_ptr<UrlRequest>, IUrlRequestor*>> queue_;
};

struct StubRequest {
  std::string method, path, range, sig;
};

// tests/core/server/storage_stub.py serving root.
class StorageStub {
 public:
  StorageStub(const std::string& dir, const std::string& root, std::vector<std::string> options) : dir_(dir) {
    std::vector<std::string> args = {std::string(TARVEX_SOURCE_DIR) + "/tests/core/server/storage_stub.py",
                                     "--root", root, "--port-file", dir + "/port", "--log", dir + "/requests.log"};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<test::ChildProcess>("/usr/bin/python3", args, dir + "/stub.out");
    if (test::WaitFor([&] { return test::FileExists(dir + "/port"); })) port_ = std::stoi(test::ReadFile(dir + "/port"));
  }
  int port() const { return port_; }
  std::vector<StubRequest> Requests() const {
    std::vector<StubRequest> out;
    const std::string path = dir_ + "/requests.log";
    if (!test::FileExists(path)) return out;
    const std::string text = test::ReadFile(path);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      auto field = [&](const std::string& name) {
        const std::string tag = "\"" + name + "\": \"";
        const size_t at = line.find(tag);
        if (at == std::string::npos) return std::string();
        const size_t from = at + tag.size();
        return line.substr(from, line.find('"', from) - from);
      };
      out.push_back({field("method"), field("path"), field("range"), field("sig")});
    }
    return out;
  }
  std::string Ranges() const {
    std::string out;
    for (const StubRequest& r : Requests()) out += r.method + (r.range.empty() ? "" : " " + r.range) + ";";
    return out;
  }

 private:
  std::string dir_;
  std::unique_ptr<test::ChildProcess> process_;
  int port_ = 0;
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
  return bytes;
}

class MediaCacheManagerTest : public requestortest::StubTest {
 protected:
  void SetUp() override {
    StubTest::SetUp();
    root_ = StubDir("root");
    ASSERT_TRUE(nettest::RunShell("mkdir -p " + root_ + "/bucket"));
    cache_ = std::make_unique<DataCache>(64 * kMiB, &clock_);
    cache_->SetCachePath(StubDir("cache"));
    cache_->SetDiskLimit(256 * kMiB);
    cache_->CheckVersion();
    cache_->LoadFromDisk();
    server_.SetRequestsProcessor(&processor_);
    manager_ = std::make_unique<MediaCacheManager>(&server_, cache_.get());
  }
  void TearDown() override {
    for (CacheItem* item : held_) item->Release();
    manager_.reset();
  }

  void Put(const std::string& name, const std::string& bytes) { test::WriteFile(root_ + "/bucket/" + name, bytes); }
  StorageStub& Start(std::vector<std::string> options = {}) {
    stub_.reset();
    stub_ = std::make_unique<StorageStub>(StubDir("stub" + std::to_string(++stubs_)), root_, std::move(options));
    EXPECT_GT(stub_->port(), 0);
    return *stub_;
  }
  std::string Key(const std::string& name) const {
    return "127.0.0.1:" + std::to_string(stub_->port()) + "/bucket/" + name;
  }
  // Reserves the item and starts its fetch; the test keeps a reference to
  // look at it, released at the end.
  CacheItem* Fetch(const std::string& name, bool tls = false, const S3Credentials& credentials = S3Credentials()) {
    CacheItem* item = nullptr;
    EXPECT_EQ(cache_->FindOrReserve(Key(name), &item, false), 2);
    if (item == nullptr) return nullptr;
    CacheItem* watched = cache_->Find(Key(name));
    held_.push_back(watched);
    EXPECT_TRUE(manager_->RequestItem(Key(name), tls, credentials));
    item->Release();  // the reservation's reference, as the sessions do
    return watched;
  }
  bool Drive(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      processor_.Pump(harness_);
      if (done()) return true;
      harness_.Step();
    }
    return done();
  }
  bool Settled(CacheItem* item) {
    const CacheItemState state = item->GetState();
    return state != CacheItemState::Reserved && state != CacheItemState::BeingDownloaded;
  }
  bool Idle() { return manager_->InFlightCount() == 0 && processor_.Queued() == 0 && harness_.SessionCount() == 0; }
  std::string FragmentBytes(CacheItem* item, uint32_t index) {
    uint8_t* data = item->MapFragment(index, true);
    if (data == nullptr) return std::string();
    std::string out(reinterpret_cast<char*>(data), item->GetFragmentSize(index));
    item->ReleaseFragment(index, false);
    return out;
  }
  void SetGranularity(int mib) { LoadConfig("cache_granularity_for_remote_vod = " + std::to_string(mib) + "\n"); }

  FixedClock clock_;
  std::string root_;
  std::unique_ptr<DataCache> cache_;
  Server server_;
  LoopProcessor processor_;
  Harness harness_;
  std::unique_ptr<MediaCacheManager> manager_;
  std::unique_ptr<StorageStub> stub_;
  std::vector<CacheItem*> held_;
  int stubs_ = 0;
};

const S3Credentials kV4{"AK", "SK", "us-east-1", "v4"};
const S3Credentials kV2{"AK", "SK", "us-east-1", ""};

// A 2.5 MiB object, read whole: one HEAD, then every range once in order,
// each fragment file under cache_path/pd holding the object's bytes, every
// signature accepted by the stub.
TEST_F(MediaCacheManagerTest, FetchesAnObjectRangeByRangeIntoFragmentFiles) {
  struct Case {
    int granularity_mib;
    S3Credentials credentials;
    const char* sig;
    const char* ranges;
  };
  const Case cases[] = {
      {1, kV4, "v4", "HEAD;GET bytes=0-1048575;GET bytes=1048576-2097151;GET bytes=2097152-2621439;"},
      {2, kV2, "v2", "HEAD;GET bytes=0-2097151;GET bytes=2097152-2621439;"},
  };
  const std::string object = Pattern(2621440);
  Put("movie.mp4", object);
  Start({"--access-key", "AK", "--secret", "SK"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    SetGranularity(c.granularity_mib);
    const std::string name = std::string("movie-") + c.sig + ".mp4";
    Put(name, object);
    CacheItem* item = Fetch(name, false, c.credentials);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(Drive([&] { return Settled(item); })) << Log();
    ASSERT_EQ(item->GetState(), CacheItemState::Fragmented);
    const uint32_t count = item->GetFragmentsCount();
    ASSERT_EQ(count, c.granularity_mib == 1 ? 3u : 2u);
    for (uint32_t i = 1; i < count; ++i) EXPECT_EQ(manager_->RequestFragment(item, i, false, c.credentials, true), 2);
    ASSERT_TRUE(Drive([&] { return Idle(); })) << Log();
    std::string joined;
    for (uint32_t i = 0; i < count; ++i) {
      EXPECT_TRUE(item->IsFragmentAvailable(i)) << i;
      joined += FragmentBytes(item, i);
      EXPECT_TRUE(test::FileExists(cache_->GetCachePath() + "/pd/127.0.0.1%3A" + std::to_string(stub_->port()) +
                                   "/bucket/" + name + ".tarvex-fragments/" + std::to_string(i)))
          << i;
    }
    EXPECT_TRUE(joined == object);
    std::string seen;
    for (const StubRequest& r : stub_->Requests()) {
      if (r.path != "/bucket/" + name) continue;
      seen += r.method + (r.range.empty() ? "" : " " + r.range) + ";";
      EXPECT_EQ(r.sig, c.sig);
    }
    EXPECT_EQ(seen, c.ranges);
    // The manager keeps no reference once the fetches are over.
    EXPECT_EQ(item->GetRefCount(), 1);
  }
}

// MP3 and AAC files are fetched whole into the item's own storage.
TEST_F(MediaCacheManagerTest, FetchesAudioFilesWholeWithOneGet) {
  const std::string song = Pattern(1500001);
  Put("song.mp3", song);
  Start();
  CacheItem* item = Fetch("song.mp3");
  ASSERT_TRUE(Drive([&] { return Settled(item) && Idle(); })) << Log();
  ASSERT_EQ(item->GetState(), CacheItemState::Ready);
  EXPECT_FALSE(item->IsFragmented());
  ASSERT_EQ(item->GetSize(), song.size());
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(item->Data()), song.size()) == song);
  EXPECT_EQ(stub_->Ranges(), "HEAD;GET bytes=0-1500000;");
}

// Two readers of one object: one request in flight, the rest queued once,
// and the queue drained in order with each fragment fetched once.
TEST_F(MediaCacheManagerTest, QueuesFragmentRequestsBehindTheOneInFlight) {
  Put("movie.mp4", Pattern(4 * kMiB + 5));
  Start();
  CacheItem* item = Fetch("movie.mp4");
  ASSERT_TRUE(Drive([&] { return Settled(item) && Idle(); })) << Log();
  ASSERT_EQ(item->GetState(), CacheItemState::Fragmented);
  const std::string key = Key("movie.mp4");

  EXPECT_EQ(manager_->RequestFragment(item, 0, false, S3Credentials(), true), 1);
  EXPECT_EQ(manager_->RequestFragment(item, 1, false, S3Credentials(), true), 2);
  EXPECT_EQ(manager_->RequestFragment(item, 3, false, S3Credentials(), true), 2);
  EXPECT_TRUE(Logged("enqueued request for item key='" + key + "' fi=3 queue_size=1")) << Log();
  EXPECT_EQ(manager_->RequestFragment(item, 3, false, S3Credentials(), true), 2);
  EXPECT_TRUE(Logged("request for item key='" + key + "' fi=3 is already pending")) << Log();
  EXPECT_EQ(manager_->RequestFragment(item, 1, false, S3Credentials(), true), 2);
  EXPECT_TRUE(Logged("request for item key='" + key + "' fi=1 is already active")) << Log();
  // A transmuxer hands its reference over; a duplicate's is dropped at once.
  const int32_t before = item->GetRefCount();
  item->AddReference();
  EXPECT_EQ(manager_->RequestFragment(item, 3, false, S3Credentials(), false), 2);
  EXPECT_EQ(item->GetRefCount(), before);
  item->AddReference();
  EXPECT_EQ(manager_->RequestFragment(item, 4, false, S3Credentials(), false), 2);
  EXPECT_EQ(manager_->QueuedCount(key), 2u);
  EXPECT_EQ(manager_->InFlightCount(), 1u);

  ASSERT_TRUE(Drive([&] { return Idle(); })) << Log();
  for (uint32_t i : {0u, 1u, 3u, 4u}) EXPECT_TRUE(item->IsFragmentAvailable(i)) << i;
  EXPECT_FALSE(item->IsFragmentAvailable(2));
  EXPECT_EQ(stub_->Ranges(),
            "HEAD;GET bytes=0-1048575;GET bytes=1048576-2097151;GET bytes=3145728-4194303;GET bytes=4194304-4194308;");
  EXPECT_EQ(FragmentBytes(item, 4), Pattern(4 * kMiB + 5).substr(4 * kMiB));
  EXPECT_EQ(item->GetRefCount(), 1);
}

// What the storage's failures leave: the item canceled while nothing of it
// was stored, only the failed range marked once it was, and in every case
// the URL's queue going on.
TEST_F(MediaCacheManagerTest, FailedRangeIsMarkedAndTheQueueGoesOn) {
  Put("movie.mp4", Pattern(3 * kMiB));
  Start({"--fail-range", "1048576-2097151"});
  CacheItem* item = Fetch("movie.mp4");
  ASSERT_TRUE(Drive([&] { return Settled(item) && Idle(); })) << Log();
  ASSERT_EQ(item->GetState(), CacheItemState::Fragmented);
  EXPECT_EQ(manager_->RequestFragment(item, 1, false, S3Credentials(), true), 2);
  EXPECT_EQ(manager_->RequestFragment(item, 2, false, S3Credentials(), true), 2);
  ASSERT_TRUE(Drive([&] { return Idle(); })) << Log();
  EXPECT_TRUE(item->IsFragmentFailed(1));
  EXPECT_FALSE(item->IsFragmentAvailable(1));
  EXPECT_TRUE(item->IsFragmentAvailable(2));
  EXPECT_EQ(item->GetState(), CacheItemState::Fragmented);
  // A later attempt of the failed range goes out again.
  EXPECT_EQ(manager_->RequestFragment(item, 1, false, S3Credentials(), true), 2);
  ASSERT_TRUE(Drive([&] { return Idle(); })) << Log();
  EXPECT_EQ(stub_->Ranges(),
            "HEAD;GET bytes=0-1048575;GET bytes=1048576-2097151;GET bytes=2097152-3145727;GET bytes=1048576-2097151;");
  EXPECT_EQ(item->GetRefCount(), 1);
}

TEST_F(MediaCacheManagerTest, AnswerOfTheWrongLengthFailsTheRangeAndTheQueueGoesOn) {
  Put("movie.mp4", Pattern(3 * kMiB));
  Start({"--short-range", "1048576-2097151"});
  CacheItem* item = Fetch("movie.mp4");
  ASSERT_TRUE(Drive([&] { return Settled(item) && Idle(); })) << Log();
  EXPECT_EQ(manager_->RequestFragment(item, 1, false, S3Credentials(), true), 2);
  EXPECT_EQ(manager_->RequestFragment(item, 2, false, S3Credentials(), true), 2);
  ASSERT_TRUE(Drive([&] { return Idle(); })) << Log();
  EXPECT_TRUE(Logged("invalid state for url='" + Key("movie.mp4") + "' capacity=3145728 range_from=1048576 "
                     "range_to=2097152 content_length=1048575"))
      << Log();
  EXPECT_TRUE(item->IsFragmentFailed(1));
  EXPECT_FALSE(item->IsFragmentAvailable(1));
  EXPECT_TRUE(item->IsFragmentAvailable(2));
  EXPECT_EQ(item->GetRefCount(), 1);
}

// Failures before anything was stored cancel the item (its viewers get
// 404); the stub's verdict shows why.
TEST_F(MediaCacheManagerTest, FailuresBeforeTheFirstFragmentCancelTheItem) {
  struct Case {
    const char* name;
    std::vector<std::string> stub_options;
    S3Credentials credentials;
    bool tls;
    bool other_certificate;
    const char* stub_saw;
  };
  const Case cases[] = {
      {"missing object", {}, S3Credentials(), false, false, "HEAD;"},
      {"wrong secret", {"--access-key", "AK", "--secret", "SK"}, {"AK", "other", "us-east-1", "v4"}, false, false,
       "HEAD;"},
      {"storage ignores Range", {"--ignore-range"}, S3Credentials(), false, false, "HEAD;GET bytes=0-1048575;"},
      {"first range fails", {"--fail-range", "0-1048575"}, S3Credentials(), false, false,
       "HEAD;GET bytes=0-1048575;"},
      {"certificate for another name", {}, S3Credentials(), true, true, ""},
  };
  MakeCertificates();
  ASSERT_TRUE(nettest::MakeCertificate(dir_.File("other"), "other.example", "DNS:other.example", dir_.File("ca")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.stub_options;
    if (c.tls) {
      const std::string cert = dir_.File(c.other_certificate ? "other" : "srv");
      options.insert(options.end(), {"--cert", cert + ".crt", "--key", cert + ".key"});
    }
    Start(options);
    if (std::string(c.name) != "missing object") Put("movie.mp4", Pattern(2 * kMiB + 10));
    CacheItem* item = Fetch("movie.mp4", c.tls, c.credentials);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(Drive([&] { return Settled(item) && Idle(); })) << Log();
    EXPECT_EQ(item->GetState(), CacheItemState::Canceled);
    EXPECT_EQ(stub_->Ranges(), c.stub_saw);
    if (std::string(c.name) == "wrong secret") {
      EXPECT_EQ(stub_->Requests().at(0).sig, "bad");
    }
    EXPECT_EQ(item->GetRefCount(), 1);
    item->Release();
    held_.clear();
    nettest::RunShell("rm -f " + root_ + "/bucket/movie.mp4");
  }
}

// The queue's bound, refusals of the requests processor, and the
// references the manager still holds when it goes away.
TEST_F(MediaCacheManagerTest, QueueBoundRefusalsAndShutdown) {
  CacheItem* item = nullptr;
  const std::string key = "127.0.0.1:9/bucket/many.mp4";
  ASSERT_EQ(cache_->FindOrReserve(key, &item, false), 2);
  // Tiny fragments: 2100 of them without a large disk.
  ASSERT_TRUE(cache_->AllocateItemData(item, 16 * 2100, kCacheProtocolPd, CacheItemKind::Vod, kCacheFragmented, 0, 16));
  item->SetBeingDownloaded();
  item->SetFragmented();
  // Nothing is pumped: the first request stays in flight.
  EXPECT_EQ(manager_->RequestFragment(item, 0, false, S3Credentials(), true), 2);
  for (uint32_t i = 1; i <= MediaCacheManager::kMaxQueuedPerUrl; ++i) {
    ASSERT_EQ(manager_->RequestFragment(item, i, false, S3Credentials(), true), 2) << i;
  }
  EXPECT_EQ(manager_->RequestFragment(item, 2001, false, S3Credentials(), true), 0);
  EXPECT_TRUE(Logged("too many pending requests for url='" + key + "'"));
  EXPECT_EQ(item->GetRefCount(), 1 + 2001);
  EXPECT_EQ(manager_->RequestFragment(item, 2100, false, S3Credentials(), true), 0);  // past the end

  // Another object while the processor refuses: the range fails, the
  // caller keeps its reference; a whole-item request is refused too.
  CacheItem* other = nullptr;
  ASSERT_EQ(cache_->FindOrReserve("127.0.0.1:9/bucket/other.mp4", &other, false), 2);
  ASSERT_TRUE(cache_->AllocateItemData(other, 64, kCacheProtocolPd, CacheItemKind::Vod, kCacheFragmented, 0, 16));
  other->SetBeingDownloaded();
  other->SetFragmented();
  processor_.refuse = true;
  EXPECT_EQ(manager_->RequestFragment(other, 1, false, S3Credentials(), true), 0);
  EXPECT_TRUE(other->IsFragmentFailed(1));
  EXPECT_EQ(other->GetRefCount(), 1);
  CacheItem* reserved = nullptr;
  ASSERT_EQ(cache_->FindOrReserve("127.0.0.1:9/bucket/third.mp4", &reserved, false), 2);
  EXPECT_FALSE(manager_->RequestItem("127.0.0.1:9/bucket/third.mp4", false, S3Credentials()));
  EXPECT_EQ(reserved->GetState(), CacheItemState::Reserved);
  EXPECT_EQ(reserved->GetRefCount(), 1);
  EXPECT_FALSE(manager_->RequestItem("127.0.0.1:9/bucket/nothing.mp4", false, S3Credentials()));

  manager_.reset();
  EXPECT_EQ(item->GetRefCount(), 1);
  reserved->SetCanceled(0);
  reserved->Release();
  other->Release();
  item->Release();
}

// The Version 4 signature of the outgoing requests is the one botocore's
// own signer gives for the same request.
TEST_F(MediaCacheManagerTest, SignatureVersion4MatchesBotocore) {
  const std::string file = dir_.File("vector.json");
  ASSERT_TRUE(nettest::RunShell("/usr/bin/python3 " + std::string(TARVEX_SOURCE_DIR) +
                                "/tests/core/server/storage_stub.py --botocore-vector > " + file));
  const std::string out = test::ReadFile(file);
  auto field = [&](const std::string& name) {
    const std::string tag = "\"" + name + "\": \"";
    const size_t at = out.find(tag);
    return at == std::string::npos ? std::string() : out.substr(at + tag.size(), 64);
  };
  ASSERT_FALSE(field("botocore").empty()) << out;
  EXPECT_EQ(field("botocore"), field("stub"));
  tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 0;
  when.tm_mday = 1;
  when.tm_hour = 12;
  std::string headers;
  S3SignV4(headers, kUrlRequestGet, timegm(&when), "127.0.0.1:9000", "/bucket/movie.mp4", "AK", "SK", "us-east-1");
  EXPECT_NE(headers.find("x-amz-date: 20260101T120000Z"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Signature=" + field("botocore")), std::string::npos) << headers << "\n" << out;
}

}  // namespace
