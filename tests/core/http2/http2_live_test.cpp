// Live HLS and DASH requests over one HTTP/2 connection (in-memory seam)
// with a worker whose passes the test runs and whose clocks it sets: held
// requests and what ends them (the stream's re-check, blocking reload and
// part conditions, cache items the test stores, reserves and cancels),
// client resets of held streams, and what a destroyed connection leaves
// registered. The streams are fakes in the process-wide registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/live/hls_sequence_tracker.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_test_fakes.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "support/test_support.h"
#include "tests/core/http2/h2_seam_fixture.h"

namespace {

using namespace std::chrono_literals;
using h2seam::Answer;

class Http2LiveTest : public h2seam::SeamConnectionTest {
 protected:
  Http2LiveTest() : data_cache_(64 << 20, &clock_) {}
  void SetUp() override {
    // The seam has no peer address to tie sessions to.
    Configure("restrict_session_ip = false\n");
    mapper_.Add("/ll/", {RouteKind::LiveHls, "cameras://", "/ll/"});
    mapper_.Add("/dash/", {RouteKind::LiveDash, "localhost", "/dash/"});
    registry_.SetLiveStreamInfoFactory(factory_.Get());
    hls_ = registry_.registerStream("ll", "s1", kLiveProtocolRtmp, false, false, "", "", "");
    dash_ = registry_.registerStream("dash", "s1", kLiveProtocolRtmp, false, false, "", "", "");
    other_ = registry_.registerStream("dash", "s2", kLiveProtocolRtmp, false, false, "", "", "");
    // 1-s chunks: a blocking request gives up after 3 s.
    tracker_ = std::make_shared<HlsSequenceTracker>(1, 500);
    tracker_->Publish(5, 1);
    test::AsFake(hls_).part_target = tracker_;
    for (const LiveStreamInfoPtr& dash : {dash_, other_}) {
      test::FakeStream& fake = test::AsFake(dash);
      fake.dash.enabled = true;
      fake.dash.ready = true;
      fake.dash.start_time = fake.dash.last_segment_time = std::chrono::system_clock::now();
      fake.dash_video = "video";
      fake.dash_video_init = {'i', 'n', 'i', 't'};
    }
    shared_.data_cache = &data_cache_;
    shared_.session_manager = &sessions_;
    shared_.url_mapper = &mapper_;
    worker_thread_ = std::make_unique<WorkerThread>(&server_, "work1", &queue_, shared_);
    worker_ = worker_thread_.get();
    worker_->SetClocks([this] { return wall_; }, [this] { return steady_; });
    cache_ = &data_cache_;
    Open();
  }
  void TearDown() override {
    connection_.reset();
    for (LiveStreamInfoPtr* stream : {&hls_, &dash_, &other_}) registry_.unregisterStream(*stream);
  }
  // One worker pass, 20 ms later on the steady clock (conditions are
  // polled at most every 10 ms), then what the connection wrote.
  Answer Pass() {
    steady_ += 20ms;
    worker_->RunPass(0);
    return Collect();
  }
  // An item under key being produced (Reserved); the test holds a reference.
  CacheItem* Reserve(const std::string& key) {
    CacheItem* item = nullptr;
    EXPECT_EQ(data_cache_.GetOrReserve(key, &item, false), 2);
    return item;
  }
  // Fills a reserved item with size bytes of 0x47 and makes it Ready.
  void Fill(CacheItem* item, size_t size) {
    ASSERT_TRUE(data_cache_.AllocateItemData(item, size, 1, CacheItemKind::Live));
    item->SetContentType("video/MP2T");
    item->SetBeingDownloaded();
    std::memset(item->Data(), 0x47, size);
    item->SetSize(size);
    item->SetLastModified(1700000000);
    item->SetReady();
  }
  void Store(const std::string& key, size_t size) {
    CacheItem* item = Reserve(key);
    ASSERT_NE(item, nullptr);
    Fill(item, size);
    item->Release();
  }
  void Reset(uint32_t stream) {
    seam_.records.push_back(h2seam::Frame(3, 0, stream, h2seam::U32(8)));
    connection_->ProcessEvent(77, OS::kEventIn, now_);
  }
  // Opens a viewer session through a playlist, as players do: chunk and
  // segment names carry its id. "tarvexsessionid=N".
  std::string Session(const std::string& playlist) {
    const Answer answer = Get(playlist);
    const size_t at = answer.body.find("tarvexsessionid=");
    EXPECT_NE(at, std::string::npos) << answer.body;
    if (at == std::string::npos) return "tarvexsessionid=0";
    return answer.body.substr(at, answer.body.find_first_not_of("0123456789", at + 16) - at);
  }
  size_t CountLogged(const std::string& text) const { return test::CountOccurrences(Log(), text); }
  bool NothingRegistered() const {
    return connection_->LiveWaitCount() == 0 && connection_->CacheWaitCount() == 0 &&
           connection_->ConditionCount() == 0 && connection_->ObservedLiveStream().empty();
  }
  std::string Status(const Answer& answer, uint32_t stream) const {
    for (const std::string& frame : answer.all) {
      if (frame.rfind(std::to_string(stream) + ":", 0) == 0) return frame.substr(frame.find(':') + 1);
    }
    return std::string();
  }

  sessiontest::FakeClock clock_;
  DataCache data_cache_;
  test::FakeStreamFactory factory_;
  LiveStreamManager& registry_ = LiveStreamManager::GetInstance();
  LiveStreamInfoPtr hls_;
  LiveStreamInfoPtr dash_;
  LiveStreamInfoPtr other_;
  std::shared_ptr<HlsSequenceTracker> tracker_;
  WorkerSharedObjects shared_;
  Server server_;
  AcceptedClientsQueue queue_{100};
  std::unique_ptr<WorkerThread> worker_thread_;
  int64_t wall_ = 1000;
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
};

TEST_F(Http2LiveTest, PlaylistsManifestsAndSegmentsAreAnsweredAtOnce) {
  const Answer master = Get("/ll/s1/playlist.m3u8");
  EXPECT_EQ(master.frame, "HEADERS 200");
  EXPECT_EQ(master.fields.at("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(master.body.find("live master of ll/s1"), std::string::npos) << master.body;
  const Answer chunks = Get("/ll/s1/chunks.m3u8");
  EXPECT_EQ(chunks.frame, "HEADERS 200");
  EXPECT_NE(chunks.body.find("list 0 of ll/s1"), std::string::npos) << chunks.body;
  const Answer manifest = Get("/dash/s1/manifest.mpd");
  EXPECT_EQ(manifest.frame, "HEADERS 200");
  EXPECT_EQ(manifest.fields.at("content-type"), "application/dash+xml");
  const std::string q = "?" + Session("/ll/s1/playlist.m3u8");
  const std::string d = "?" + Session("/dash/s1/manifest.mpd");
  const Answer init = Get("/dash/s1/y_" + std::to_string(dash_->GetDashStreamId()) + ".m4s" + d);
  EXPECT_EQ(init.frame, "HEADERS 200");
  EXPECT_EQ(init.fields.at("content-type"), "video/mp4");
  EXPECT_EQ(init.body, "init");
  const Answer segment = Get("/ll/s1/video_7.mp4" + q);
  EXPECT_EQ(segment.fields.at("content-type"), "video/mp4");
  EXPECT_EQ(segment.body, std::string("v\x07", 2));
  // A segment the stream keeps a cache item of is answered from it, with
  // the same headers.
  test::AsFake(hls_).fmp4_keyed_from = 10;
  Store("/ll/s1/fmp4_v_12", 5000);
  const Answer from_item = Get("/ll/s1/video_12.mp4" + q);
  EXPECT_EQ(from_item.frame, "HEADERS 200");
  EXPECT_EQ(from_item.fields.at("content-type"), "video/mp4");
  EXPECT_EQ(from_item.fields.count("last-modified"), 0u);
  EXPECT_EQ(from_item.body.size(), 5000u);

  Store("/ll/s1/l_100_5_0.ts", 188 * 4);
  const Answer chunk = Get("/ll/s1/l_100_5_0.ts" + q);
  EXPECT_EQ(chunk.frame, "HEADERS 200");
  EXPECT_EQ(chunk.fields.at("content-type"), "video/MP2T");
  ASSERT_EQ(chunk.body.size(), 188u * 4);
  EXPECT_EQ(static_cast<uint8_t>(chunk.body[0]), 0x47);

  // The DASH names that are no segment, and the segment of another stream
  // asked under this one's name, are 404 on their own stream only.
  const std::string other = std::to_string(other_->GetDashStreamId());
  Store("/dash/s2/v_" + other + "_3.m4s", 100);
  for (const std::string& path :
        {"/dash/s1/y_0.m4s" + d, "/dash/s1/y_.m4s" + d, "/dash/s1/y_abc.m4s" + d, "/dash/s1/manifest_number.mpd" + d,
        "/dash/s1/v_" + other + "_3.m4s" + d, std::string("/ll/nobody/chunks.m3u8"), "/ll/s1/l_1_2_3_4.ts" + q}) {
    EXPECT_EQ(Get(path).frame, "HEADERS 404") << path;
  }
  // Without advertising_url an "ad_" name is a chunk like any other, here
  // one the stream does not have.
  EXPECT_EQ(Get("/ll/s1/ad_1_2.ts" + q).frame, "HEADERS 404");
  EXPECT_EQ(Get("/dash/s2/v_" + other + "_3.m4s?" + Session("/dash/s2/manifest.mpd")).frame, "HEADERS 200");
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
  EXPECT_EQ(Get("/dash/s1/manifest.mpd").frame, "HEADERS 200");
  EXPECT_TRUE(NothingRegistered());
}

TEST_F(Http2LiveTest, BlockingReloadIsHeldWhileOtherStreamsAreServed) {
  const uint32_t held = Send("/ll/s1/chunks.m3u8?_HLS_msn=6&_HLS_part=0");
  EXPECT_TRUE(Collect().all.empty());
  EXPECT_EQ(connection_->ConditionCount(), 1u);
  // The master on the same connection does not wait for it.
  const uint32_t master = Send("/ll/s1/playlist.m3u8");
  EXPECT_EQ(Collect().all, std::vector<std::string>{std::to_string(master) + ":HEADERS 200"});
  EXPECT_TRUE(Pass().all.empty());
  tracker_->Publish(6, 0);
  const Answer reached = Pass();
  EXPECT_EQ(Status(reached, held), "HEADERS 200");
  EXPECT_NE(reached.bodies.at(held).find("list 0 of ll/s1"), std::string::npos);

  // Out of range or unreadable: 400 at once.
  for (const char* query : {"?_HLS_msn=9", "?_HLS_msn=abc", "?_HLS_msn=7&_HLS_part=x"}) {
    EXPECT_EQ(Get(std::string("/ll/s1/chunks.m3u8") + query).frame, "HEADERS 400") << query;
  }
  // No progress for three chunk durations: 503. The condition takes its
  // deadline from the real clock as the request arrives, the passes their
  // time from the test's clock, which therefore starts again from the real
  // one after the request: else the time this case took to get here stood
  // between the two, and past 180 ms (a loaded sanitizer run) the 3.1 s
  // below did not reach the deadline.
  const uint32_t late = Send("/ll/s1/chunks.m3u8?_HLS_msn=7");
  steady_ = std::chrono::steady_clock::now();
  EXPECT_TRUE(Pass().all.empty());
  steady_ += 3100ms;
  EXPECT_EQ(Status(Pass(), late), "HEADERS 503");
  // Conditions take their deadline from the real clock.
  steady_ = std::chrono::steady_clock::now();
  // The stream's list ends while a request waits: 404.
  const uint32_t closed = Send("/ll/s1/chunks.m3u8?_HLS_msn=7");
  EXPECT_TRUE(Pass().all.empty());
  tracker_->Close();
  EXPECT_EQ(Status(Pass(), closed), "HEADERS 404");
  EXPECT_TRUE(NothingRegistered());
}

// Viewers without a query of their own (an HTTP origin app's) are sent the
// stream's one shared rendering, also when woken from a blocking reload; a
// tracked viewer's list is rendered with its session id.
TEST_F(Http2LiveTest, ViewersWithoutAQueryAreSentTheSharedList) {
  test::FakeStream& fake = test::AsFake(hls_);
  fake.share_lists = true;
  const std::string tracked = Session("/ll/s1/playlist.m3u8");
  ASSERT_TRUE(sessions_.SetHttpOriginApps("h1", {"ll"}));
  const uint32_t held = Send("/ll/s1/chunks.m3u8?_HLS_msn=6&_HLS_part=0");
  EXPECT_TRUE(Pass().all.empty());
  tracker_->Publish(6, 0);
  const Answer reached = Pass();
  EXPECT_EQ(Status(reached, held), "HEADERS 200");
  EXPECT_EQ(reached.bodies.at(held), "shared list 0 of ll/s1\n");
  const Answer video = Get("/ll/s1/video.m3u8");
  EXPECT_EQ(video.frame, "HEADERS 200");
  EXPECT_EQ(video.body, "shared list 1 of ll/s1\n");
  EXPECT_EQ(fake.shares.load(), 2);

  ASSERT_TRUE(sessions_.SetHttpOriginApps("h2", {}));
  const Answer own = Get("/ll/s1/chunks.m3u8?" + tracked);
  EXPECT_EQ(own.frame, "HEADERS 200");
  EXPECT_NE(own.body.find("list 0 of ll/s1 query='" + tracked), std::string::npos) << own.body;
  EXPECT_EQ(fake.shares.load(), 2);
  EXPECT_TRUE(NothingRegistered());
}

TEST_F(Http2LiveTest, PartsAreHeldUntilStoredOrKnownMissing) {
  const std::string q = "?" + Session("/ll/s1/playlist.m3u8");
  // The announced next part, not stored yet: held on a condition.
  tracker_->PublishNext(5, 2, HlsPartName(0, false, 0, 100, 5, 2));
  const uint32_t next = Send("/ll/s1/l_100_5_2.ts" + q);
  EXPECT_TRUE(Pass().all.empty());
  Store("/ll/s1/l_100_5_2.ts", 188 * 3);
  tracker_->Publish(5, 2);
  const Answer stored = Pass();
  EXPECT_EQ(Status(stored, next), "HEADERS 200");
  ASSERT_EQ(stored.bodies.at(next).size(), 188u * 3);
  EXPECT_EQ(static_cast<uint8_t>(stored.bodies.at(next)[0]), 0x47);
  // Reached, but the part never came: 404 rather than a second wait.
  tracker_->PublishNext(5, 3, HlsPartName(0, false, 0, 100, 5, 3));
  const uint32_t lost = Send("/ll/s1/l_100_5_3.ts" + q);
  EXPECT_TRUE(Pass().all.empty());
  tracker_->Publish(5, 3);
  EXPECT_EQ(Status(Pass(), lost), "HEADERS 404");
  EXPECT_TRUE(NothingRegistered());
}

TEST_F(Http2LiveTest, ReservedChunksEndByTheirItemsState) {
  struct Case {
    const char* name;
    int end;  // 0 Ready, else Canceled with reason end - 1
    const char* status;
  };
  const Case cases[] = {{"ready", 0, "HEADERS 200"}, {"no room", 2, "HEADERS 500"}, {"unprocessable", 3, "HEADERS 500"},
                        {"missing", 1, "HEADERS 404"}};
  const std::string q = "?" + Session("/ll/s1/playlist.m3u8");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "l_200_" + std::to_string(index++) + ".ts";
    CacheItem* item = Reserve("/ll/s1/" + file);
    ASSERT_NE(item, nullptr);
    const uint32_t stream = Send("/ll/s1/" + file + q);
    EXPECT_TRUE(Pass().all.empty());
    EXPECT_EQ(connection_->CacheWaitCount(), 1u);
    if (c.end == 0) {
      Fill(item, 188);
    } else {
      item->SetCanceled(static_cast<uint32_t>(c.end - 1));
    }
    const Answer answer = Pass();
    EXPECT_EQ(answer.all, std::vector<std::string>{std::to_string(stream) + ":" + c.status});
    if (c.end == 0) {
      EXPECT_EQ(answer.bodies.at(stream).size(), 188u);
    }
    EXPECT_EQ(connection_->CacheWaitCount(), 0u);
    item->Release();
  }
}

TEST_F(Http2LiveTest, StreamsOnOneKeyShareOneRegistration) {
  const std::string q = "?" + Session("/ll/s1/playlist.m3u8");
  CacheItem* item = Reserve("/ll/s1/l_300_0.ts");
  ASSERT_NE(item, nullptr);
  const uint32_t first = Send("/ll/s1/l_300_0.ts" + q);
  const uint32_t second = Send("/ll/s1/l_300_0.ts" + q);
  EXPECT_TRUE(Pass().all.empty());
  EXPECT_EQ(CountLogged("[WrkT::AddO] key='/ll/s1/l_300_0.ts'"), 1u);
  Fill(item, 376);
  const Answer answer = Pass();
  EXPECT_EQ(answer.all, (std::vector<std::string>{std::to_string(first) + ":HEADERS 200",
                                                  std::to_string(second) + ":HEADERS 200"}));
  EXPECT_EQ(answer.bodies.at(first).size(), 376u);
  EXPECT_EQ(answer.bodies.at(second).size(), 376u);
  EXPECT_TRUE(Logged("[WrkT::RemO] key='/ll/s1/l_300_0.ts'"));
  EXPECT_TRUE(NothingRegistered());
  item->Release();
}

TEST_F(Http2LiveTest, StreamWaitsShareOneObserverAndEndWithTheRecheck) {
  test::AsFake(hls_).playlist_result = 2;
  test::AsFake(dash_).dash.ready = false;
  const uint32_t chunks = Send("/ll/s1/chunks.m3u8");
  const uint32_t manifest = Send("/dash/s1/manifest.mpd");
  EXPECT_TRUE(Pass().all.empty());
  EXPECT_EQ(connection_->LiveWaitCount(), 2u);
  EXPECT_EQ(CountLogged("WorkerThread::AddStreamObserver stream='ll/s1'"), 1u);
  EXPECT_EQ(CountLogged("WorkerThread::AddStreamObserver"), 1u);
  // Re-checked once a second: still not ready, still held.
  wall_ += 1;
  EXPECT_TRUE(Pass().all.empty());
  test::AsFake(hls_).playlist_result = 0;
  test::AsFake(dash_).dash.ready = true;
  wall_ += 1;
  const Answer answer = Pass();
  EXPECT_EQ(Status(answer, chunks), "HEADERS 200");
  EXPECT_EQ(Status(answer, manifest), "HEADERS 200");
  EXPECT_EQ(answer.types.at(chunks), "application/vnd.apple.mpegurl");
  EXPECT_EQ(answer.types.at(manifest), "application/dash+xml");
  EXPECT_TRUE(Logged("WorkerThread::RemoveStreamObserver stream='ll/s1'"));
  EXPECT_TRUE(NothingRegistered());
}

TEST_F(Http2LiveTest, ResetHeldStreamsTakeTheirRegistrationsWithThem) {
  const std::string q = "?" + Session("/ll/s1/playlist.m3u8");
  test::AsFake(hls_).playlist_result = 2;
  CacheItem* item = Reserve("/ll/s1/l_400_0.ts");
  ASSERT_NE(item, nullptr);
  const long trackers = tracker_.use_count();
  const uint32_t on_stream = Send("/ll/s1/chunks.m3u8");
  const uint32_t on_condition = Send("/ll/s1/chunks.m3u8?_HLS_msn=6");
  const uint32_t on_item = Send("/ll/s1/l_400_0.ts" + q);
  EXPECT_TRUE(Pass().all.empty());
  EXPECT_EQ(connection_->LiveWaitCount(), 1u);
  EXPECT_EQ(connection_->ConditionCount(), 1u);
  EXPECT_EQ(connection_->CacheWaitCount(), 1u);
  // The condition, and the worker's place in the tracker's wake list.
  EXPECT_EQ(tracker_.use_count(), trackers + 2);
  for (const uint32_t stream : {on_stream, on_condition, on_item}) Reset(stream);
  EXPECT_TRUE(NothingRegistered());
  EXPECT_EQ(tracker_.use_count(), trackers) << "the worker dropped the condition";
  EXPECT_TRUE(Logged("[WrkT::RemO] key='/ll/s1/l_400_0.ts'"));
  EXPECT_TRUE(Logged("WorkerThread::RemoveStreamObserver stream='ll/s1'"));
  // What they waited for comes: nothing is answered.
  test::AsFake(hls_).playlist_result = 0;
  tracker_->Publish(6, 0);
  Fill(item, 188);
  wall_ += 2;
  EXPECT_TRUE(Pass().all.empty());
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
  item->Release();
}

TEST_F(Http2LiveTest, DestroyedConnectionLeavesNoRegistration) {
  const std::string q = "?" + Session("/ll/s1/playlist.m3u8");
  test::AsFake(hls_).playlist_result = 2;
  CacheItem* item = Reserve("/ll/s1/l_500_0.ts");
  ASSERT_NE(item, nullptr);
  const long trackers = tracker_.use_count();
  Send("/ll/s1/chunks.m3u8");
  Send("/ll/s1/chunks.m3u8?_HLS_msn=6");
  Send("/ll/s1/l_500_0.ts" + q);
  EXPECT_TRUE(Pass().all.empty());
  Http2Connection* gone = connection_.get();
  connection_.reset();
  EXPECT_EQ(tracker_.use_count(), trackers);
  // The worker no longer knows the connection for the key or the stream.
  const size_t errors = CountLogged("not found");
  worker_->RemoveObserver("/ll/s1/l_500_0.ts", gone);
  worker_->RemoveStreamObserver(1, "ll/s1", gone);
  EXPECT_EQ(CountLogged("not found"), errors + 2);
  item->Release();
}

// Players poll playlists while segments are under way: a playlist asked
// on a later stream goes out before the rest of a segment queued on an
// earlier one when the client's connection window opens again.
TEST_F(Http2LiveTest, PlaylistGoesBeforeTheRestOfAQueuedSegment) {
  const std::string q = "?" + Session("/ll/s1/playlist.m3u8");
  Store("/ll/s1/l_600_0.ts", 188 * 1000);
  const uint32_t segment = Send("/ll/s1/l_600_0.ts" + q);
  const size_t first = Collect().bodies.at(segment).size();
  EXPECT_GT(first, 60000u);
  EXPECT_EQ(connection_->GetSendWindow(), 0u);
  const uint32_t playlist = Send("/ll/s1/chunks.m3u8" + q);
  EXPECT_EQ(Collect().bodies.count(playlist), 0u) << "no window left";
  seam_.records.push_back(h2seam::Frame(8, 0, segment, h2seam::U32(200000)) +
                          h2seam::Frame(8, 0, 0, h2seam::U32(200000)));
  connection_->ProcessEvent(77, OS::kEventIn, now_);
  for (int i = 0; i < 500 && connection_->WriteEventsOn(); ++i) connection_->ProcessEvent(77, OS::kEventOut, now_);
  const std::vector<std::string> frames = seam_.Frames();
  const std::string playlist_end = "0/1/" + std::to_string(playlist);
  const auto ended = std::find(frames.begin(), frames.end(), playlist_end);
  ASSERT_NE(ended, frames.end()) << ::testing::PrintToString(frames);
  const auto first_segment_data = std::find_if(frames.begin(), frames.end(), [&](const std::string& frame) {
    return frame.rfind("0/", 0) == 0 && frame.substr(frame.rfind('/') + 1) == std::to_string(segment);
  });
  EXPECT_LT(ended - frames.begin(), first_segment_data - frames.begin()) << ::testing::PrintToString(frames);
  const Answer rest = Collect();
  EXPECT_EQ(rest.bodies.at(segment).size(), 188u * 1000 - first);
}

}  // namespace
