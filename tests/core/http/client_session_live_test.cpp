// Live HLS requests of the HTTP/1.x session on a real worker: blocking
// playlist reloads that time out or lose their stream, parts asked for
// while the stream produces them, clients that leave while waiting, HLS
// keys and live thumbnails. The stream is a fake in the process-wide
// registry whose low-latency tracker the test drives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/client_session_harness.h"
#include "core/seams/hls_key_source.h"
#include "core/http_common/http_helpers.h"
#include "core/live/hls_sequence_tracker.h"
#include "core/live/live_stream_manager.h"
#include "core/net/net_fixture.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/session_test_support.h"
#include "core/sessions/statistics.h"
#include "core/live/live_test_fakes.h"

namespace {

using namespace std::chrono_literals;
using sessiontest::Curl;
using sessiontest::SessionHarness;
using sessiontest::TableMapper;

class FixedKey final : public IHlsKeySource {
 public:
  bool GetHlsKey(const std::string& app, uint8_t key[16]) override {
    if (app != "ll") return false;
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xC0 + i);
    return true;
  }
};

class LiveSessionTest : public nettest::LoggedTest {
 protected:
  LiveSessionTest() : cache_(64 << 20, &clock_) {
    mapper_.Add("/ll/", {RouteKind::LiveHls, "cameras://", "/ll/"});
    mapper_.Add("/ll/s1/hls.key", {RouteKind::HlsKey, "127.0.0.1", "/ll/s1/hls.key"});
    mapper_.Add("/thumbs/", {RouteKind::ThumbnailJpg, "cameras://", "/ll/"});
    registry_.SetLiveStreamInfoFactory(factory_.Get());
    stream_ = registry_.registerStream("ll", "s1", kLiveProtocolRtmp, false, false, "", "", "");
    // 1-s chunks: a blocking request gives up after 3 s.
    tracker_ = std::make_shared<HlsSequenceTracker>(1, 500);
    tracker_->Publish(5, 1);
    test::AsFake(stream_).part_target = tracker_;
  }
  ~LiveSessionTest() override {
    registry_.unregisterStream(stream_);
    SetHlsKeySource(nullptr);
  }
  WorkerSharedObjects Shared() {
    WorkerSharedObjects shared;
    shared.url_mapper = &mapper_;
    shared.session_manager = &sessions_;
    shared.data_cache = &cache_;
    return shared;
  }
  // A ready item under key, stored as the packager stores parts.
  void Store(const std::string& key, size_t size) {
    CacheItem* item = nullptr;
    if (cache_.GetOrReserve(key, &item, false) != 2) {
      item = cache_.Find(key);
      ASSERT_NE(item, nullptr);
    }
    ASSERT_TRUE(cache_.AllocateItemData(item, size, 1, CacheItemKind::Live));
    item->SetContentType("video/MP2T");
    item->SetBeingDownloaded();
    std::memset(item->Data(), 0x47, size);
    item->SetSize(size);
    item->SetLastModified(1700000000);
    item->SetReady();
    item->Release();
  }
  // Opens a viewer session through the master playlist, as players do:
  // chunk and key names carry its id.
  std::string Session(SessionHarness& harness) {
    const sessiontest::CurlResult master = Curl(dir_, {harness.Url("/ll/s1/playlist.m3u8")});
    const size_t at = master.body.find("tarvexsessionid=");
    EXPECT_NE(at, std::string::npos) << master.headers << master.body;
    if (at == std::string::npos) return "?";
    return "?" + master.body.substr(at, master.body.find_first_not_of("0123456789", at + 16) - at);
  }
  size_t CountLogged(const std::string& text) const { return test::CountOccurrences(Log(), text); }

  TableMapper mapper_;
  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
  DataCache cache_;
  test::FakeStreamFactory factory_;
  LiveStreamManager& registry_ = LiveStreamManager::GetInstance();
  LiveStreamInfoPtr stream_;
  std::shared_ptr<HlsSequenceTracker> tracker_;
};

TEST_F(LiveSessionTest, BlockingReloadAnswersWhenReachedAndGivesUpAfterThreeTargetDurations) {
  SessionHarness harness(Shared());
  // Reached while waiting: the list comes without asking again.
  std::thread producer([&] {
    if (harness.WaitForClients(ClientSession::kStateWaitBlockingReload)) tracker_->Publish(6, 0);
  });
  sessiontest::CurlResult reached = Curl(dir_, {harness.Url("/ll/s1/chunks.m3u8?_HLS_msn=6&_HLS_part=0")});
  producer.join();
  EXPECT_NE(reached.headers.find("HTTP/1.1 200"), std::string::npos) << reached.headers;
  EXPECT_NE(reached.headers.find("application/vnd.apple.mpegurl"), std::string::npos);
  EXPECT_NE(reached.body.find("list 0 of ll/s1"), std::string::npos) << reached.body;

  // Never reached: 503 with its page after 3 s.
  sessiontest::CurlResult late = Curl(dir_, {harness.Url("/ll/s1/chunks.m3u8?_HLS_msn=8")});
  EXPECT_NE(late.headers.find("HTTP/1.1 503"), std::string::npos) << late.headers;
  EXPECT_EQ(late.body.size(), 92u);
  // Out of range or unreadable: 400 at once.
  for (const char* query : {"?_HLS_msn=9", "?_HLS_msn=abc", "?_HLS_msn=6&_HLS_part=x"}) {
    sessiontest::CurlResult refused = Curl(dir_, {harness.Url(std::string("/ll/s1/chunks.m3u8") + query)});
    EXPECT_NE(refused.headers.find("HTTP/1.1 400"), std::string::npos) << query << refused.headers;
  }
  // The stream stops while a request waits: 404.
  std::thread stopper([&] {
    if (harness.WaitForClients(ClientSession::kStateWaitBlockingReload)) tracker_->Close();
  });
  sessiontest::CurlResult closed = Curl(dir_, {harness.Url("/ll/s1/chunks.m3u8?_HLS_msn=7")});
  stopper.join();
  EXPECT_NE(closed.headers.find("HTTP/1.1 404"), std::string::npos) << closed.headers;
}

// Viewers without a query of their own (an HTTP origin app's, as edges ask)
// are sent the stream's one shared rendering, also when woken from a
// blocking reload or by the re-check of a stream not listing yet; a
// tracked viewer's list carries its session id and is rendered for it.
TEST_F(LiveSessionTest, ViewersWithoutAQueryAreSentTheSharedList) {
  test::FakeStream& fake = test::AsFake(stream_);
  fake.share_lists = true;
  SessionHarness harness(Shared());
  const std::string tracked = Session(harness);
  ASSERT_TRUE(sessions_.SetHttpOriginApps("h1", {"ll"}));
  std::thread producer([&] {
    if (harness.WaitForClients(ClientSession::kStateWaitBlockingReload)) tracker_->Publish(6, 0);
  });
  // Two requests on one connection: the shared text is held by the first
  // answer only while it is sent.
  const sessiontest::CurlResult woken =
      Curl(dir_, {harness.Url("/ll/s1/chunks.m3u8?_HLS_msn=6&_HLS_part=0"), "-o", dir_.File("second"),
                  harness.Url("/ll/s1/video.m3u8")});
  producer.join();
  EXPECT_EQ(test::CountOccurrences(woken.headers, "HTTP/1.1 200"), 2u) << woken.headers;
  EXPECT_EQ(woken.body, "shared list 0 of ll/s1\n");
  EXPECT_EQ(test::ReadFile(dir_.File("second")), "shared list 1 of ll/s1\n");
  EXPECT_EQ(fake.shares.load(), 2);
  // A list asked before the stream has one waits for the worker's
  // re-check, which sends the shared one too.
  harness.RunOnWorker([&] { fake.playlist_result = 2; });
  std::thread ready([&] {
    if (harness.WaitForClients(ClientSession::kStateWaitLiveStream)) {
      harness.RunOnWorker([&] { fake.playlist_result = 0; });
    }
  });
  const sessiontest::CurlResult waited = Curl(dir_, {harness.Url("/ll/s1/audio.m3u8")});
  ready.join();
  EXPECT_NE(waited.headers.find("HTTP/1.1 200"), std::string::npos) << waited.headers;
  EXPECT_EQ(waited.body, "shared list 2 of ll/s1\n");
  EXPECT_EQ(fake.shares.load(), 3);

  ASSERT_TRUE(sessions_.SetHttpOriginApps("h2", {}));
  const sessiontest::CurlResult own = Curl(dir_, {harness.Url("/ll/s1/chunks.m3u8" + tracked)});
  EXPECT_NE(own.headers.find("HTTP/1.1 200"), std::string::npos) << own.headers;
  EXPECT_NE(own.body.find("list 0 of ll/s1 query='" + tracked.substr(1)), std::string::npos) << own.body;
  EXPECT_EQ(fake.shares.load(), 3);
}

// Tracked viewers woken by one part each get their own list, rendered
// one after the other in the worker's one buffer: a viewer whose socket
// takes only the start of its list at once still gets the whole of its
// own afterwards, and every connection goes on to its next request.
TEST_F(LiveSessionTest, ViewersWokenTogetherGetTheirOwnListsWhole) {
  test::FakeStream& fake = test::AsFake(stream_);
  fake.list_padding = std::string(1 << 20, '#') + "\n";
  SessionHarness harness(Shared());
  // The slow reader: a small receive buffer, read only once every other
  // viewer has its answer.
  const std::string slow_query = Session(harness);
  const int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(slow, 0);
  const int small = 4096;
  setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(harness.Port()));
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string request =
      "GET /ll/s1/chunks.m3u8" + slow_query + "&_HLS_msn=6&_HLS_part=0 HTTP/1.1\r\nHost: test\r\n\r\n";
  ASSERT_EQ(send(slow, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(harness.WaitForClients(ClientSession::kStateWaitBlockingReload, 1));
  // Its connection's send buffer small too: the list goes out in many
  // writes.
  bool shrunk = false;
  harness.RunOnWorker([&] {
    for (const auto& [fd, session] : harness.Worker().GetSessions()) {
      auto* client = dynamic_cast<ClientSession*>(session);
      if (client != nullptr && client->GetState() == ClientSession::kStateWaitBlockingReload) {
        shrunk = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)) == 0;
      }
    }
  });
  ASSERT_TRUE(shrunk);

  constexpr int kViewers = 6;
  std::vector<std::string> queries;
  for (int i = 0; i < kViewers; ++i) queries.push_back(Session(harness));
  std::vector<sessiontest::CurlResult> results(kViewers);
  std::vector<std::unique_ptr<test::TempDir>> dirs;
  std::vector<std::thread> viewers;
  for (int i = 0; i < kViewers; ++i) {
    dirs.push_back(std::make_unique<test::TempDir>());
    viewers.emplace_back([&, i] {
      // The second request rides the same connection once the first is
      // answered.
      results[i] = Curl(*dirs[i], {harness.Url("/ll/s1/chunks.m3u8" + queries[i] + "&_HLS_msn=6&_HLS_part=0"), "-o",
                                   dirs[i]->File("next"), harness.Url("/ll/s1/video.m3u8" + queries[i])});
    });
  }
  const bool parked = harness.WaitForClients(ClientSession::kStateWaitBlockingReload, kViewers + 1);
  tracker_->Publish(6, 0);
  for (std::thread& viewer : viewers) viewer.join();
  ASSERT_TRUE(parked);
  // The viewer's own first line (its session id in the query), then the
  // whole rest.
  const auto whole = [&](const std::string& body, int kind, const std::string& query) {
    const std::string head = "\nlist " + std::to_string(kind) + " of ll/s1 query='" + query.substr(1);
    const size_t at = body.find(head);
    const size_t line = at == std::string::npos ? at : body.find('\n', at + 1);
    if (at > 100 || line == std::string::npos) return false;
    const size_t own = body.find("query='", at);
    const std::string tail = fake.list_padding + "end " + body.substr(own, line + 1 - own);
    return body.compare(line + 1, std::string::npos, tail) == 0;
  };
  for (int i = 0; i < kViewers; ++i) {
    EXPECT_EQ(test::CountOccurrences(results[i].headers, "HTTP/1.1 200"), 2u) << results[i].headers;
    EXPECT_TRUE(whole(results[i].body, 0, queries[i])) << "viewer " << i << ": " << results[i].body.size()
                                                       << " bytes: " << results[i].body.substr(0, 80);
    const std::string next = test::ReadFile(dirs[i]->File("next"));
    EXPECT_TRUE(whole(next, 1, queries[i])) << "viewer " << i << ": " << next.substr(0, 80);
  }

  // Now the slow reader takes its whole answer.
  timeval wait{20, 0};
  setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string answer;
  char buffer[65536];
  size_t want = 0;
  while (want == 0 || answer.size() < want) {
    const ssize_t n = recv(slow, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    const size_t end = answer.find("\r\n\r\n");
    const size_t length = answer.find("Content-Length: ");
    if (want == 0 && end != std::string::npos && length != std::string::npos && length < end) {
      want = end + 4 + std::strtoull(answer.c_str() + length + 16, nullptr, 10);
    }
  }
  close(slow);
  ASSERT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer.substr(0, 200);
  const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_TRUE(whole(body, 0, slow_query)) << body.size() << " bytes: " << body.substr(0, 80);
}

TEST_F(LiveSessionTest, PartsBeingProducedAreAnsweredOnceStored) {
  SessionHarness harness(Shared());
  const std::string q = Session(harness);
  // The announced next part, not stored yet: held until it is.
  tracker_->PublishNext(5, 2, HlsPartName(0, false, 0, 100, 5, 2));
  std::thread producer([&] {
    if (!harness.WaitForClients(ClientSession::kStateWaitBlockingReload)) return;
    Store("/ll/s1/l_100_5_2.ts", 188 * 3);
    tracker_->Publish(5, 2);
  });
  sessiontest::CurlResult part = Curl(dir_, {harness.Url("/ll/s1/l_100_5_2.ts" + q)});
  producer.join();
  EXPECT_NE(part.headers.find("HTTP/1.1 200"), std::string::npos) << part.headers;
  EXPECT_NE(part.headers.find("Content-Type: video/MP2T"), std::string::npos) << part.headers;
  ASSERT_EQ(part.body.size(), 188u * 3);
  EXPECT_EQ(static_cast<uint8_t>(part.body[0]), 0x47);

  // A part whose item is being filled: held on the item.
  CacheItem* reserved = nullptr;
  ASSERT_EQ(cache_.GetOrReserve("/ll/s1/l_100_5_3.ts", &reserved, false), 2);
  reserved->Release();
  std::thread filler([&] {
    if (harness.WaitForClients(ClientSession::kStateWaitPartItem)) Store("/ll/s1/l_100_5_3.ts", 188);
  });
  sessiontest::CurlResult filled = Curl(dir_, {harness.Url("/ll/s1/l_100_5_3.ts" + q)});
  filler.join();
  EXPECT_NE(filled.headers.find("HTTP/1.1 200"), std::string::npos) << filled.headers;
  EXPECT_EQ(filled.body.size(), 188u);

  // A name the stream never announced: 404 at once.
  EXPECT_NE(Curl(dir_, {harness.Url("/ll/s1/l_1_2_3_4.ts" + q)}).headers.find("HTTP/1.1 404"), std::string::npos);
  // A stored chunk with If-Modified-Since at its time.
  LoadConfig("enable_ims_processing = true\n");
  sessiontest::CurlResult same =
      Curl(dir_, {"-H", "If-Modified-Since: " + FormatHttpDate(1700000000), harness.Url("/ll/s1/l_100_5_2.ts" + q)});
  EXPECT_NE(same.headers.find("HTTP/1.1 304"), std::string::npos) << same.headers;
}

TEST_F(LiveSessionTest, ClientLeavingDuringAPartWaitEndsItsSession) {
  SessionHarness harness(Shared());
  const std::string q = Session(harness);
  tracker_->PublishNext(5, 2, HlsPartName(0, false, 0, 100, 5, 2));
  CacheItem* reserved = nullptr;
  ASSERT_EQ(cache_.GetOrReserve("/ll/s1/l_100_5_9.ts", &reserved, false), 2);
  reserved->Release();
  for (const char* path : {"/ll/s1/l_100_5_2.ts", "/ll/s1/l_100_5_9.ts"}) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(harness.Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string request = std::string("GET ") + path + q + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    const uint32_t state = std::strstr(path, "_9.ts") != nullptr ? ClientSession::kStateWaitPartItem
                                                                 : ClientSession::kStateWaitBlockingReload;
    ASSERT_TRUE(harness.WaitForClients(state)) << path;
    close(fd);
    EXPECT_TRUE(test::WaitFor([&] { return harness.SessionCount() == 0; }, 20s)) << path;
  }
  EXPECT_EQ(CountLogged("need to process kEventConnClosed"), 0u);
}

TEST_F(LiveSessionTest, HlsKeyAndThumbnails) {
  SessionHarness harness(Shared());
  const std::string q = Session(harness);
  EXPECT_NE(Curl(dir_, {harness.Url("/ll/s1/hls.key" + q)}).headers.find("HTTP/1.1 404"), std::string::npos);
  FixedKey keys;
  SetHlsKeySource(&keys);
  sessiontest::CurlResult key = Curl(dir_, {harness.Url("/ll/s1/hls.key" + q)});
  EXPECT_NE(key.headers.find("HTTP/1.1 200"), std::string::npos) << key.headers;
  EXPECT_NE(key.headers.find("Content-Type: application/octet-stream"), std::string::npos);
  ASSERT_EQ(key.body.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(key.body[15]), 0xCF);

  EXPECT_NE(Curl(dir_, {harness.Url("/thumbs/s1/thumbnail.jpg")}).headers.find("HTTP/1.1 404"), std::string::npos);
  registry_.SetJpegThumbnail("ll", "s1",
                             std::make_shared<const LiveThumbnailImage>(LiveThumbnailImage{{0xFF, 0xD8, 0xFF, 0xD9}, 1700000100}));
  LoadConfig("enable_ims_processing = true\n");
  sessiontest::CurlResult jpeg = Curl(dir_, {harness.Url("/thumbs/s1/thumbnail.jpg")});
  EXPECT_NE(jpeg.headers.find("HTTP/1.1 200"), std::string::npos) << jpeg.headers;
  EXPECT_NE(jpeg.headers.find("Content-Type: image/jpeg"), std::string::npos) << jpeg.headers;
  EXPECT_NE(jpeg.headers.find("Last-Modified: " + FormatHttpDate(1700000100)), std::string::npos) << jpeg.headers;
  EXPECT_NE(jpeg.headers.find("Tarvex-Thumbnail-Utc-Time: 1700000100"), std::string::npos) << jpeg.headers;
  EXPECT_EQ(jpeg.body, std::string("\xFF\xD8\xFF\xD9", 4));
  sessiontest::CurlResult same =
      Curl(dir_, {"-H", "If-Modified-Since: " + FormatHttpDate(1700000100), harness.Url("/thumbs/s1/thumbnail.jpg")});
  EXPECT_NE(same.headers.find("HTTP/1.1 304"), std::string::npos) << same.headers;
  LoadConfig("enable_ims_processing = false\n");
  sessiontest::CurlResult off =
      Curl(dir_, {"-H", "If-Modified-Since: " + FormatHttpDate(1700000100), harness.Url("/thumbs/s1/thumbnail.jpg")});
  EXPECT_NE(off.headers.find("HTTP/1.1 200"), std::string::npos) << off.headers;
}

// fMP4 HLS segments are answered from their cache items (the headers the
// copied answer had: the track's type, no Last-Modified); a segment the
// stream keeps no item of, or whose item left the cache, is what the
// stream copies (the fake copies any number).
TEST_F(LiveSessionTest, Fmp4SegmentsAreAnsweredFromTheirCacheItems) {
  SessionHarness harness(Shared());
  const std::string q = Session(harness);
  test::AsFake(stream_).fmp4_keyed_from = 10;
  Store("/ll/s1/fmp4_v_12", 300000);
  const sessiontest::CurlResult item = Curl(dir_, {harness.Url("/ll/s1/video_12.mp4" + q)});
  EXPECT_EQ(item.headers.find("HTTP/1.1 200 OK\r\n"), 0u) << item.headers;
  EXPECT_NE(item.headers.find("Content-Type: video/mp4\r\n"), std::string::npos) << item.headers;
  EXPECT_EQ(item.headers.find("Last-Modified:"), std::string::npos) << item.headers;
  EXPECT_EQ(item.body, std::string(300000, '\x47'));
  const sessiontest::CurlResult copied = Curl(dir_, {harness.Url("/ll/s1/audio_7.mp4" + q)});
  EXPECT_NE(copied.headers.find("Content-Type: audio/mp4\r\n"), std::string::npos) << copied.headers;
  EXPECT_EQ(copied.body, std::string("a\x07", 2));
  const sessiontest::CurlResult gone = Curl(dir_, {harness.Url("/ll/s1/video_13.mp4" + q)});
  EXPECT_EQ(gone.body, std::string("v\x0d", 2)) << gone.headers;
}

}  // namespace
