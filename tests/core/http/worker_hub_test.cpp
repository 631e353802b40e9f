// The worker as a hub: one producer registration per subject, deliveries
// on the worker's thread from queued reports, the once-a-second re-check of
// HLS waits, the authorisation relay, and the requests processor running
// outgoing requests on the first worker against a python3 HTTP server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/time_service.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http_common/http_response.h"
#include "core/live/http_live_manager.h"
#include "core/net/net_fixture.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "core/client/url_request.h"
#include "core/seams/websocket_live_client.h"
#include "core/http/worker_thread.h"
#include "platform/process_info.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

// Records its notifications; leaves every registry it joined when deleted,
// as sessions must.
class Watcher : public ISession {
 public:
  explicit Watcher(WorkerThread& worker) : worker_(worker) {}
  ~Watcher() override {
    for (const std::string& key : cache_keys) worker_.RemoveObserver(key, this);
    for (const auto& [kind, key] : streams) worker_.RemoveStreamObserver(kind, key, this);
    if (deleted != nullptr) ++*deleted;
  }
  bool IsFinished() const override { return finished; }
  void ProcessEvent(int, uint32_t, int64_t) override {}
  void Finish() override { finished = true; }
  int64_t GetLastActivityTime() const override { return 0; }
  int64_t GetLastStreamCheckTime() const override { return last_check; }
  void OnCacheItemUpdated(const std::string& key, int64_t) override {
    updates.push_back(key);
    if (throw_on_update) throw std::runtime_error("update");
    if (finish_on_update) finished = true;
  }
  void OnStreamChunkAdded(int64_t now) override {
    chunk_calls.push_back(now);
    if (check_on_call) last_check = now;
  }
  void OnStreamUnregistered() override { ++unregistered_calls; }

  bool Observe(const std::string& key) {
    if (!worker_.AddObserver(key, this)) return false;
    cache_keys.push_back(key);
    return true;
  }
  void Forget(const std::string& key) {
    worker_.RemoveObserver(key, this);
    cache_keys.erase(std::find(cache_keys.begin(), cache_keys.end(), key));
  }
  bool ObserveStream(int kind, const std::string& key) {
    if (!worker_.AddStreamObserver(kind, key, this)) return false;
    streams.emplace_back(kind, key);
    return true;
  }

  WorkerThread& worker_;
  std::vector<std::string> cache_keys;
  std::vector<std::pair<int, std::string>> streams;
  std::vector<std::string> updates;
  std::vector<int64_t> chunk_calls;
  int unregistered_calls = 0;
  int64_t last_check = 0;
  bool check_on_call = false;
  bool finished = false;
  bool throw_on_update = false;
  bool finish_on_update = false;
  int* deleted = nullptr;
};

class WorkerHubTest : public nettest::LoggedTest {
 protected:
  WorkerHubTest() : cache_(64 << 20, &clock_), queue_(10), worker_(&server_, "work1", &queue_, Shared()) {
    worker_.SetClocks([this] { return wall_; }, nullptr);
  }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.data_cache = &cache_;
    return shared;
  }
  size_t CountLogged(const std::string& text) const { return test::CountOccurrences(Log(), text); }
  // A ready RAM item of the given bytes, made the way producers make them.
  void Produce(const std::string& key, const std::string& bytes) {
    CacheItem* item = nullptr;
    ASSERT_EQ(cache_.GetOrReserve(key, &item, false), 2);
    ASSERT_TRUE(cache_.AllocateItemData(item, bytes.size(), 1, CacheItemKind::Vod));
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), bytes.data(), bytes.size());
    item->SetSize(bytes.size());
    item->SetReady();
    item->Release();
  }

  FixedClock clock_;
  DataCache cache_;
  Server server_;
  AcceptedClientsQueue queue_;
  int64_t wall_ = 1700000000;
  WorkerThread worker_;
};

TEST_F(WorkerHubTest, OneCacheRegistrationPerKey) {
  auto* first = new Watcher(worker_);
  auto* second = new Watcher(worker_);
  ASSERT_TRUE(first->Observe("/vod/a.mp4"));
  ASSERT_TRUE(second->Observe("/vod/a.mp4"));
  EXPECT_FALSE(worker_.AddObserver("/vod/a.mp4", first)) << "already registered";
  EXPECT_FALSE(cache_.AddObserver("/vod/a.mp4", &worker_)) << "the worker is registered with the cache once";

  second->Forget("/vod/a.mp4");
  EXPECT_EQ(CountLogged("empty set"), 0u);
  EXPECT_FALSE(cache_.AddObserver("/vod/a.mp4", &worker_)) << "the first removal keeps the registration";
  first->Forget("/vod/a.mp4");
  EXPECT_TRUE(Logged("[WrkT::RemO] key='/vod/a.mp4' p=")) << Log();
  EXPECT_EQ(CountLogged("empty set"), 1u);
  EXPECT_TRUE(cache_.AddObserver("/vod/a.mp4", &worker_)) << "the second removal unregistered the worker";
  cache_.RemoveObserver("/vod/a.mp4", &worker_);

  worker_.RemoveObserver("/vod/unknown", first);
  EXPECT_TRUE(Logged("WorkerThread::RemoveObserver key='/vod/unknown' session=")) << Log();
  delete first;
  delete second;
}

TEST_F(WorkerHubTest, ItemFilledOnAnotherThreadWakesItsSessionInOnePass) {
  auto* watcher = new Watcher(worker_);
  ASSERT_TRUE(watcher->Observe("/vod/b.mp4"));
  std::thread producer([this] { Produce("/vod/b.mp4", "0123456789"); });
  producer.join();
  EXPECT_TRUE(watcher->updates.empty()) << "producers only queue";
  worker_.RunPass(0);
  ASSERT_FALSE(watcher->updates.empty());
  EXPECT_EQ(watcher->updates.back(), "/vod/b.mp4");
  EXPECT_TRUE(Logged("[WrkT::PN] key='/vod/b.mp4' p=")) << Log();
  const size_t seen = watcher->updates.size();
  worker_.RunPass(0);
  EXPECT_EQ(watcher->updates.size(), seen) << "a delivered report is not delivered again";
  delete watcher;
}

TEST_F(WorkerHubTest, SessionsFinishedOrThrowingInADeliveryAreDeletedAndTheRestServed) {
  int deleted = 0;
  auto* finishing = new Watcher(worker_);
  auto* throwing = new Watcher(worker_);
  auto* plain = new Watcher(worker_);
  for (Watcher* w : {finishing, throwing, plain}) {
    w->deleted = &deleted;
    ASSERT_TRUE(w->Observe("/k"));
  }
  finishing->finish_on_update = true;
  throwing->throw_on_update = true;
  worker_.OnCacheItemUpdated("/k");
  worker_.RunPass(0);
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(plain->updates.size(), 1u);
  EXPECT_TRUE(Logged("unknown exception while processing session=")) << Log();
  delete plain;
  EXPECT_EQ(deleted, 3);
}

TEST_F(WorkerHubTest, ChunkAddedAndUnregisteredBeforeADeliveryGiveOneUnregistered) {
  auto* watcher = new Watcher(worker_);
  auto* other = new Watcher(worker_);
  ASSERT_TRUE(watcher->ObserveStream(5, "live/s"));
  ASSERT_TRUE(other->ObserveStream(5, "live/t"));
  BaseHTTPLiveManager& manager = GetMpegtsHttpLiveManager();
  EXPECT_FALSE(manager.AddObserver("live/s", &worker_)) << "the worker registered with the kind-5 manager";
  std::thread producer([&] {
    manager.NotifyStreamChunkAdded("live/s");
    manager.NotifyStreamUnregistered("live/s");
    manager.NotifyStreamChunkAdded("live/t");
    manager.NotifyStreamChunkAdded("live/t");
  });
  producer.join();
  worker_.RunPass(0);
  EXPECT_EQ(watcher->unregistered_calls, 1);
  EXPECT_TRUE(watcher->chunk_calls.empty());
  EXPECT_EQ(other->chunk_calls.size(), 1u) << "repeated reports collapse";
  EXPECT_EQ(other->unregistered_calls, 0);
  delete watcher;
  delete other;
  EXPECT_TRUE(manager.AddObserver("live/s", &worker_)) << "the last removal unregistered the worker";
  manager.RemoveObserver("live/s", &worker_);
}

TEST_F(WorkerHubTest, HlsWaitsAreRecheckedOnceASecond) {
  auto* waiting = new Watcher(worker_);
  waiting->last_check = wall_;
  ASSERT_TRUE(waiting->ObserveStream(1, "live/h"));
  worker_.RunPass(0);
  EXPECT_TRUE(waiting->chunk_calls.empty()) << "checked 0 seconds ago";
  wall_ += 1;
  worker_.RunPass(0);
  worker_.RunPass(0);
  worker_.RunPass(0);
  ASSERT_EQ(waiting->chunk_calls.size(), 1u) << "once in that second, though it kept its old check time";
  wall_ += 1;
  worker_.RunPass(0);
  EXPECT_EQ(waiting->chunk_calls.size(), 2u);

  // A session that records its checks is offered the next one a second
  // after its own check.
  auto* checking = new Watcher(worker_);
  checking->check_on_call = true;
  checking->last_check = wall_ - 5;
  ASSERT_TRUE(checking->ObserveStream(7, "live/d"));
  worker_.RunPass(0);
  EXPECT_EQ(checking->chunk_calls.size(), 1u);
  worker_.RunPass(0);
  EXPECT_EQ(checking->chunk_calls.size(), 1u);
  wall_ += 1;
  worker_.RunPass(0);
  EXPECT_EQ(checking->chunk_calls.size(), 2u);

  // Removed waiters are never called again.
  const size_t calls = waiting->chunk_calls.size();
  worker_.RemoveStreamObserver(1, "live/h", waiting);
  waiting->streams.clear();
  wall_ += 5;
  worker_.RunPass(0);
  EXPECT_EQ(waiting->chunk_calls.size(), calls);
  delete waiting;
  delete checking;
}

// ------------------------------------------------------------ advertising

class FakeAdsRegistry final : public IAdvertisingObserverRegistry {
 public:
  bool AddContentObserver(const std::string& key, IAdvertisingContentObserver* observer) override {
    content.push_back("+" + key);
    content_observer = observer;
    return !refuse;
  }
  void RemoveContentObserver(const std::string& key, IAdvertisingContentObserver*) override {
    content.push_back("-" + key);
  }
  bool AddRulesRequestObserver(uint32_t id, IAdvertisingRulesRequestObserver* observer) override {
    rules.push_back("+" + std::to_string(id));
    rules_observer = observer;
    return true;
  }
  void RemoveRulesRequestObserver(uint32_t id, IAdvertisingRulesRequestObserver*) override {
    rules.push_back("-" + std::to_string(id));
  }
  std::vector<std::string> content;
  std::vector<std::string> rules;
  IAdvertisingContentObserver* content_observer = nullptr;
  IAdvertisingRulesRequestObserver* rules_observer = nullptr;
  bool refuse = false;
};

class FakePlaylist final : public IObservableAdvertisingPlaylist {
 public:
  const std::string& GetId() const override { return id_; }
  int GetState() const override { return 0; }
  void AddObserver(IAdvertisingPlaylistObserver* observer) override { observers.push_back(observer); }
  void RemoveObserver(IAdvertisingPlaylistObserver* observer) override {
    observers.erase(std::find(observers.begin(), observers.end(), observer));
  }
  std::vector<IAdvertisingPlaylistObserver*> observers;

 private:
  std::string id_ = "pl-1";
};

class FakeJob final : public IObservableAdvertisingTransmuxerRequest {
 public:
  int GetRequestId() const override { return 77; }
  void SetObserver(IAdvertisingTransmuxerRequestObserver* o) override { observer = o; }
  IAdvertisingTransmuxerRequestObserver* observer = nullptr;
};

class AdWatcher final : public Watcher {
 public:
  using Watcher::Watcher;
  void OnAdvertisingPlaylistStateChanged(const std::string& id, int64_t) override { seen.push_back("pl " + id); }
  void OnAdvertisingContentLoaded(const std::string& id, int64_t) override { seen.push_back("content " + id); }
  void OnAdvertisingTransmuxerRequestCompleted(int id, int64_t) override {
    seen.push_back("job " + std::to_string(id));
  }
  void OnAdvertisingRulesRequestCompleted(int id, int64_t) override { seen.push_back("rules " + std::to_string(id)); }
  std::vector<std::string> seen;
};

TEST_F(WorkerHubTest, AdvertisingSubjectsAreRegisteredOnceAndDelivered) {
  FakeAdsRegistry registry;
  WorkerSharedObjects shared = Shared();
  shared.ads_observers = &registry;
  WorkerThread worker(&server_, "work2", &queue_, shared);
  AdWatcher a(worker);
  AdWatcher b(worker);
  auto playlist = std::make_shared<FakePlaylist>();
  auto job = std::make_shared<FakeJob>();

  EXPECT_TRUE(worker.AddAdvertisingContentObserver("ad1", &a));
  EXPECT_TRUE(worker.AddAdvertisingContentObserver("ad1", &b));
  EXPECT_FALSE(worker.AddAdvertisingContentObserver("ad1", &b));
  EXPECT_EQ(registry.content, std::vector<std::string>{"+ad1"});
  EXPECT_TRUE(worker.AddAdvertisingPlaylistObserver(playlist, &a));
  EXPECT_TRUE(worker.AddAdvertisingPlaylistObserver(playlist, &b));
  EXPECT_EQ(playlist->observers.size(), 1u);
  EXPECT_TRUE(worker.AddAdvertisingTransmuxerRequestObserver(job, &a));
  EXPECT_FALSE(worker.AddAdvertisingTransmuxerRequestObserver(job, &b)) << "one session per job";
  EXPECT_EQ(job->observer, static_cast<IAdvertisingTransmuxerRequestObserver*>(&worker));
  worker.AddAdvertisingRulesRequestObserver(9, &a);
  worker.AddAdvertisingRulesRequestObserver(9, &b);
  EXPECT_EQ(registry.rules, std::vector<std::string>{"+9"});

  std::thread producers([&] {
    registry.content_observer->OnAdvertisingContentLoaded("ad1");
    playlist->observers[0]->OnAdvertisingPlaylistStateChanged("pl-1");
    job->observer->OnAdvertisingTransmuxerRequestCompleted(77);
    registry.rules_observer->OnAdvertisingRulesRequestCompleted(9);
  });
  producers.join();
  worker.RunPass(0);
  EXPECT_EQ(a.seen, (std::vector<std::string>{"pl pl-1", "content ad1", "job 77", "rules 9"}));
  EXPECT_EQ(b.seen, (std::vector<std::string>{"pl pl-1", "content ad1", "rules 9"}));

  for (AdWatcher* w : {&a, &b}) {
    worker.RemoveAdvertisingContentObserver("ad1", w);
    worker.RemoveAdvertisingPlaylistObserver(playlist, w);
    worker.RemoveAdvertisingRulesRequestObserver(9, w);
  }
  worker.RemoveAdvertisingTransmuxerRequestObserver(job, &a);
  EXPECT_EQ(registry.content, (std::vector<std::string>{"+ad1", "-ad1"}));
  EXPECT_EQ(registry.rules, (std::vector<std::string>{"+9", "-9"}));
  EXPECT_TRUE(playlist->observers.empty());
  EXPECT_EQ(job->observer, nullptr);
  worker.RemoveAdvertisingContentObserver("ad1", &a);
  EXPECT_TRUE(Logged("[WrkT::RemAdsCoO] key='ad1' session=")) << Log();

  registry.refuse = true;
  EXPECT_FALSE(worker.AddAdvertisingContentObserver("ad2", &a)) << "a refused registration registers nothing";
  registry.refuse = false;
  EXPECT_TRUE(worker.AddAdvertisingContentObserver("ad2", &a));
  worker.RemoveAdvertisingContentObserver("ad2", &a);
}

TEST_F(WorkerHubTest, WebsocketViewersGoToTheSendersQueue) {
  EXPECT_FALSE(worker_.PassWebsocketClient(-1, nullptr, nullptr, nullptr, "/live/s", 5, "", "UA", "1.2.3.4", ""));
  EXPECT_TRUE(worker_.PassWebsocketClient(1234, nullptr, nullptr, nullptr, "/live/s", 5, "ppv", "UA", "1.2.3.4", "tv",
                                          "early bytes"));
  const WSLSClientContext context = server_.GetWebsocketLiveQueue().Pop();
  EXPECT_EQ(context.socket, 1234);
  EXPECT_EQ(context.request_target, "/live/s");
  EXPECT_EQ(context.session_id, 5u);
  EXPECT_EQ(context.client_id, "ppv");
  EXPECT_EQ(context.user_agent, "UA");
  EXPECT_EQ(context.client_ip, "1.2.3.4");
  EXPECT_EQ(context.app_alias, "tv");
  EXPECT_EQ(context.bytes_read, "early bytes");
}

// ------------------------------------------------------ authorisation relay

class AnsweringAuth final : public IClientAuthManager {
 public:
  bool IsAuthRequired(const std::string&, bool* allow) override {
    if (allow != nullptr) *allow = true;
    return true;
  }
  uint64_t RequestAuth(const std::string& server_id, const std::string&, const std::string& url, const std::string&,
                       const std::string&, const std::string&, uint32_t, int32_t, ClientAuthClient* client) override {
    servers.push_back(server_id);
    urls.push_back(url);
    clients.push_back(client);
    return ++last_id;
  }
  void CancelRequest(uint64_t id) override { canceled.push_back(id); }

  uint64_t last_id = 0;
  std::vector<std::string> servers;
  std::vector<std::string> urls;
  std::vector<ClientAuthClient*> clients;
  std::vector<uint64_t> canceled;
};

class AuthWaiter final : public Watcher, public ClientAuthClient {
 public:
  using Watcher::Watcher;
  void OnAuthSuccess(uint64_t id) override { answers.push_back("ok " + std::to_string(id)); }
  void OnAuthFail(uint64_t id, uint16_t status, const std::string& location) override {
    answers.push_back("fail " + std::to_string(id) + " " + std::to_string(status) + " " + location);
    if (throw_on_answer) throw std::runtime_error("dispatch");
  }
  void OnAuthRequestFailed(uint64_t id) override { answers.push_back("failed " + std::to_string(id)); }
  std::vector<std::string> answers;
  bool throw_on_answer = false;
};

TEST_F(WorkerHubTest, AuthorisationAnswersReachTheirSessionsOnTheWorkerThread) {
  AnsweringAuth auth;
  WorkerSharedObjects shared = Shared();
  shared.client_auth_manager = &auth;
  WorkerThread worker(&server_, "work2", &queue_, shared);
  auto* session = new AuthWaiter(worker);
  bool allow = false;
  EXPECT_TRUE(worker.IsAuthRequired("/live/s", &allow));
  EXPECT_TRUE(allow);
  const uint64_t first = worker.RequestAuth("h", "/live/s.m3u8", "1.2.3.4", "UA", "", 0, 1, session, session);
  const uint64_t second = worker.RequestAuth("h", "/live/t.m3u8", "1.2.3.4", "UA", "", 0, 1, session, session);
  const uint64_t third = worker.RequestAuth("h", "/live/u.m3u8", "1.2.3.4", "UA", "", 0, 1, session, session);
  ASSERT_EQ(auth.clients.size(), 3u);
  EXPECT_EQ(auth.clients[0], static_cast<ClientAuthClient*>(&worker)) << "the worker asks on the session's behalf";
  worker.CancelAuthRequest(third);
  EXPECT_EQ(auth.canceled, std::vector<uint64_t>{third});

  std::thread handler([&] {
    auth.clients[0]->OnAuthSuccess(first);
    auth.clients[0]->OnAuthFail(second, 302, "http://x/y");
    auth.clients[0]->OnAuthRequestFailed(third);
  });
  handler.join();
  EXPECT_TRUE(session->answers.empty());
  worker.RunPass(0);
  EXPECT_EQ(session->answers,
            (std::vector<std::string>{"ok " + std::to_string(first), "fail " + std::to_string(second) + " 302 http://x/y"}));
  EXPECT_TRUE(Logged("auth client for request_id=" + std::to_string(third) + " not found")) << Log();

  // A throwing dispatch is caught: the session ends, the loop goes on.
  session->throw_on_answer = true;
  const uint64_t fourth = worker.RequestAuth("h", "/live/v.m3u8", "1.2.3.4", "UA", "", 0, 1, session, session);
  auth.clients[0]->OnAuthFail(fourth, 403, "");
  int deleted = 0;
  session->deleted = &deleted;
  worker.RunPass(0);
  EXPECT_EQ(deleted, 1) << "finished and deleted";
  EXPECT_TRUE(Logged("unknown exception while processing session=")) << Log();
}

// ---------------------------------------------------------- requests processor

class Recorder final : public IUrlRequestor {
 public:
  void OnRequestProcessed(int32_t, const std::string& url, uint64_t, uint64_t, HttpResponseParser& response,
                          uint64_t request_id, std::shared_ptr<PeerSocket>) override {
    std::lock_guard<std::mutex> lock(mutex);
    thread = Platform::ThreadLogName();
    body.assign(response.GetBody(), response.GetBodyLength());
    this->url = url;
    id = request_id;
    done = true;
  }
  void OnRequestFailed(int32_t, const std::string& url, HttpResponseParser*, uint64_t, std::shared_ptr<PeerSocket>) override {
    std::lock_guard<std::mutex> lock(mutex);
    this->url = url;
    failed = true;
    done = true;
  }
  std::mutex mutex;
  std::string thread;
  std::string body;
  std::string url;
  uint64_t id = 0;
  bool done = false;
  bool failed = false;
};

TEST_F(WorkerHubTest, RequestsProcessorRunsOutgoingRequestsOnTheFirstWorker) {
  test::TempDir files;
  test::WriteFile(files.File("hello.txt"), "hello from the stub\n");
  const int port = test::FreeTcpPort();
  test::ChildProcess http("/usr/bin/python3", {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
                                              "--directory", files.path()});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hello.txt";
  ASSERT_TRUE(test::WaitFor([&] { return test::Run("/usr/bin/curl", {"-sf", "-o", "/dev/null", url}).exit_code == 0; },
                            20s));

  AcceptedClientsQueue queue(10);
  WorkerThread first(&server_, "work1", &queue, WorkerSharedObjects());
  WorkerThread second(&server_, "work2", &queue, WorkerSharedObjects());
  first.CreateRequestQueue();
  Recorder recorder;
  const S3Credentials none;
  EXPECT_FALSE(second.RequestExternalResource(1, url, false, &recorder, 0, 0, nullptr, 0, none, "", 9));
  EXPECT_FALSE(first.RequestExternalResource(1, "", false, &recorder, 0, 0, nullptr, 0, none, "", 9));
  EXPECT_FALSE(first.SendHttpRequest(std::make_unique<UrlRequest>(1, ""), &recorder));
  EXPECT_FALSE(first.RequestExternalResource(1, url, false, nullptr, 0, 0, nullptr, 0, none, "", 9));

  ASSERT_TRUE(first.Start());
  bool sent = false;
  std::thread other([&] { sent = first.RequestExternalResource(1, url, false, &recorder, 0, 0, nullptr, 0, none, "", 42); });
  other.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(test::WaitFor([&] {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    return recorder.done;
  }, 20s)) << Log();
  server_.Stop();
  first.Join();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  EXPECT_FALSE(recorder.failed) << Log();
  EXPECT_EQ(recorder.body, "hello from the stub\n");
  EXPECT_EQ(recorder.id, 42u);
  EXPECT_EQ(recorder.thread, "work1");
}

}  // namespace
