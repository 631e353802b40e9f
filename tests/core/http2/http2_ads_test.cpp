// Live advertisement chunks over HTTP/2 against a fake advertising side:
// streams of one connection waiting for one ad playlist share its
// registration and each goes on with what it holds (the item it reserved,
// or the item another stream's job fills); failures answer 500 and leave
// no registration or reservation behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/ad_chunk_names.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_test_fakes.h"
#include "core/seams/advertising_chunks.h"
#include "core/seams/advertising_sessions.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "support/test_support.h"
#include "tests/core/http2/h2_ads_fakes.h"
#include "tests/core/http2/h2_seam_fixture.h"
#include "tests/core/sessions/session_test_support.h"

namespace {

using h2seam::Answer;
using h2ads::FakeMaker;
using namespace std::chrono_literals;

class Http2AdsTest : public h2seam::SeamConnectionTest {
 protected:
  Http2AdsTest() : data_cache_(64 << 20, &clock_) {}
  void SetUp() override {
    Configure("restrict_session_ip = false\nadvertising_url = file:///ads/rules.json\n");
    mapper_.Add("/live/", {RouteKind::LiveHls, "cameras://", "/live/"});
    sessions_.SetAdvertising(&advertising_);
    registry_.SetLiveStreamInfoFactory(factory_.Get());
    stream_ = registry_.registerStream("live", "s1", kLiveProtocolRtmp, false, false, "", "", "");
    shared_.data_cache = &data_cache_;
    shared_.session_manager = &sessions_;
    shared_.url_mapper = &mapper_;
    worker_thread_ = std::make_unique<WorkerThread>(&server_, "work1", &queue_, shared_);
    worker_ = worker_thread_.get();
    cache_ = &data_cache_;
    ads_chunks_ = &maker_;
    Open();
    const Answer master = Get("/live/s1/playlist.m3u8");
    const size_t at = master.body.find("tarvexsessionid=");
    ASSERT_NE(at, std::string::npos) << master.body;
    q_ = "?" + master.body.substr(at, master.body.find_first_not_of("0123456789", at + 16) - at);
  }
  void TearDown() override {
    connection_.reset();
    registry_.unregisterStream(stream_);
  }
  Answer Pass() {
    worker_->RunPass(0);
    return Collect();
  }
  void Fill(CacheItem* item, const std::string& bytes) {
    ASSERT_TRUE(data_cache_.AllocateItemData(item, bytes.size(), 1, CacheItemKind::Live));
    item->SetContentType("video/MP2T");
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), bytes.data(), bytes.size());
    item->SetSize(bytes.size());
    item->SetReady();
  }
  static std::string Status(const Answer& answer, uint32_t stream) {
    for (const std::string& frame : answer.all) {
      if (frame.rfind(std::to_string(stream) + ":", 0) == 0) return frame.substr(frame.find(':') + 1);
    }
    return std::string();
  }

  sessiontest::FakeClock clock_;
  DataCache data_cache_;
  FakeMaker maker_;
  sessiontest::FakeAdvertising advertising_;
  test::FakeStreamFactory factory_;
  LiveStreamManager& registry_ = LiveStreamManager::GetInstance();
  LiveStreamInfoPtr stream_;
  WorkerSharedObjects shared_;
  Server server_;
  AcceptedClientsQueue queue_{100};
  std::unique_ptr<WorkerThread> worker_thread_;
  std::string q_;
};

TEST_F(Http2AdsTest, StreamsWaitingForOnePlaylistGoOnWithWhatTheyHold) {
  server_.SetAdvertisingQueue(std::make_unique<AdvertisingRequestsQueue>(10));
  const uint32_t first = Send("/live/s1/ad_ad1_2_0_0.ts" + q_);
  const uint32_t same = Send("/live/s1/ad_ad1_2_0_1.ts" + q_);  // the item the first reserved
  const uint32_t other = Send("/live/s1/ad_ad1_2_1_0.ts" + q_);
  EXPECT_TRUE(Collect().all.empty());
  EXPECT_EQ(connection_->AdsPlaylistWaitCount(), 1u);
  EXPECT_EQ(maker_.playlist->ObserverCount(), 1u);  // the worker, once

  maker_.playlist->Finish(1);
  EXPECT_TRUE(Pass().all.empty());
  EXPECT_EQ(connection_->AdsPlaylistWaitCount(), 0u);
  EXPECT_EQ(maker_.playlist->ObserverCount(), 0u);
  ASSERT_EQ(maker_.made.size(), 2u);  // one job per item
  for (size_t i = 0; i < maker_.made.size(); ++i) {
    Fill(maker_.made[i], maker_.made[i]->GetKey() == "ad_ad1_2_0.ts" ? "zero" : "one");
  }
  const Answer answered = Pass();
  EXPECT_EQ(Status(answered, first), "HEADERS 200");
  EXPECT_EQ(Status(answered, same), "HEADERS 200");
  EXPECT_EQ(Status(answered, other), "HEADERS 200");
  EXPECT_EQ(answered.bodies.at(first), "zero");
  EXPECT_EQ(answered.bodies.at(same), "zero");
  EXPECT_EQ(answered.bodies.at(other), "one");
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);

  // A playlist that fails: 500, and the reservation goes.
  maker_.playlist->state = 0;
  const uint32_t failing = Send("/live/s1/ad_ad1_2_2_0.ts" + q_);
  maker_.playlist->Finish(2);
  EXPECT_EQ(Status(Pass(), failing), "HEADERS 500");
  EXPECT_TRUE(Logged("failed to get advertising playlist, playlist_id=ad1_2ts"));
  EXPECT_EQ(data_cache_.Find("ad_ad1_2_2.ts"), nullptr);

  // A ready playlist: the job is queued at once; a reset stream drops its
  // wait on the item.
  maker_.lookup = IAdvertisingChunkMaker::kPlaylistReady;
  const uint32_t reset = Send("/live/s1/ad_ad1_2_3_0.ts" + q_);
  EXPECT_EQ(connection_->CacheWaitCount(), 1u);
  seam_.records.push_back(h2seam::Frame(3, 0, reset, h2seam::U32(8)));
  connection_->ProcessEvent(77, OS::kEventIn, now_);
  Fill(maker_.made.back(), "late");
  EXPECT_TRUE(Pass().all.empty());
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

TEST_F(Http2AdsTest, AChunkOfAListedBreakIsReportedOnceSentWhole) {
  const uint32_t id = static_cast<uint32_t>(std::stoul(q_.substr(q_.find('=') + 1)));
  const std::shared_ptr<AdsHlsContext> context = sessions_.GetAdsHlsContext(id, "live", "s1");
  ASSERT_NE(context, nullptr);
  auto info = std::make_shared<AdvertisingLoggerInfo>("r1");
  for (const char* name : {"ad_ad1_2_5_0.ts", "ad_ad1_2_5_1.ts", "ad_ad1_2_6_0.ts"}) {
    context->AddAdChunk("live/s1", name, info);
  }
  CacheItem* item = nullptr;
  ASSERT_EQ(data_cache_.GetOrReserve("ad_ad1_2_5.ts", &item, false), 2);
  Fill(item, "five");
  item->Release();
  // A HEAD sends no body: nothing is reported.
  EXPECT_EQ(Get("/live/s1/ad_ad1_2_5_0.ts" + q_, "HEAD").frame, "HEADERS 200");
  EXPECT_TRUE(advertising_.shown.empty());
  EXPECT_FALSE(info->flag.load());
  for (const char* name : {"ad_ad1_2_5_0.ts", "ad_ad1_2_5_1.ts", "ad_ad1_2_5_2.ts"}) {
    EXPECT_EQ(Get(std::string("/live/s1/") + name + q_).body, "five") << name;
  }
  EXPECT_TRUE(info->flag.load());
  ASSERT_EQ(advertising_.shown.size(), 1u);
  EXPECT_EQ(advertising_.shown[0].find(std::to_string(id) + " live/s1 "), 0u) << advertising_.shown[0];
  EXPECT_NE(advertising_.shown[0].find(" ad1 r1 file:///ads/ad1.mp4"), std::string::npos) << advertising_.shown[0];
}

TEST_F(Http2AdsTest, RefusedJobsAndUnknownContentsAnswer500) {
  // No advertisement queue: the playlist job is refused and dropped.
  maker_.lookup = IAdvertisingChunkMaker::kPlaylistCreated;
  const uint32_t refused = Send("/live/s1/ad_ad1_2_0_0.ts" + q_);
  EXPECT_EQ(Status(Collect(), refused), "HEADERS 500");
  EXPECT_TRUE(maker_.build_job.expired());
  EXPECT_EQ(connection_->AdsPlaylistWaitCount(), 0u);
  EXPECT_EQ(maker_.playlist->ObserverCount(), 0u);
  EXPECT_EQ(data_cache_.Find("ad_ad1_2_0.ts"), nullptr);
  EXPECT_TRUE(Logged("failed to process advertising playlist request content=ad1"));
  for (const std::string name : {"ad_nobody_2_0_0.ts", "ad_ad1_x_0_0.ts"}) {
    EXPECT_EQ(Get("/live/s1/" + name + q_).frame, "HEADERS 500") << name;
  }
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

}  // namespace
