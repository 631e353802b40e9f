// Local VOD requests over one HTTP/2 connection (in-memory seam) with a
// worker whose passes the test runs, a real cache and a transmux queue the
// test reads: what is queued and under which key, streams parked on an
// item until the test makes it Ready or Canceled, transmuxed playlists and
// manifests rewritten per viewer, a refused queue, protected streams, and
// file replies whose viewer is terminated mid-transfer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/cache/cache_item.h"
#include "core/cache/data_cache.h"
#include "core/http/vod_services.h"
#include "core/http/worker_thread.h"
#include "core/http2/http2_connection.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "core/server/transmuxer_request.h"
#include "core/seams/media_fragment_requests.h"
#include "support/test_support.h"
#include "tests/core/http2/h2_seam_fixture.h"

namespace {

using h2seam::Answer;

constexpr uint32_t kGranularity = 32768;

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// Fragment requests as the media cache manager would take them: recorded;
// the test delivers the fragments itself.
class RecordedFragmentRequests final : public IMediaFragmentRequests {
 public:
  int RequestFragment(CacheItem*, uint32_t index, bool, const OriginSettings&, bool) override {
    requested.push_back(index);
    return 2;
  }
  bool RequestItem(const std::string& key, bool, const OriginSettings&) override {
    items.push_back(key);
    return true;
  }
  std::vector<uint32_t> requested;
  std::vector<std::string> items;
};

// A SMIL set of two remote sources (what VOD packaging reads from the
// cached SMIL file).
class RemoteSmil final : public IVodServices {
 public:
  std::shared_ptr<DashSmilInfo> LoadSmilRenditions(const VodRoot&, const std::string&, const std::string& prefix,
                                                   const std::string&, const std::string&) override {
    auto info = std::make_shared<DashSmilInfo>();
    for (const char* name : {"a.mp4", "b.mp4"}) {
      DashSmilRendition rendition;
      rendition.file_name = name;
      rendition.path = prefix + name;
      info->renditions.push_back(rendition);
    }
    return info;
  }
  bool MakeSmilHlsPlaylist(const VodRoot&, bool, const std::string&, const std::string&, const std::string&,
                           std::string&, const std::string&, const std::string&, int32_t, int32_t,
                           const QueryParams&) override {
    return false;
  }
  bool EnsureStreamProtection(const std::string&, const std::string&) override { return false; }
  bool IsHlsAes128Enabled(const std::string&) override { return false; }
};

// Protection through a key server for every stream (DRM is above the core).
class ProtectedVod final : public IVodServices {
 public:
  std::shared_ptr<DashSmilInfo> LoadSmilRenditions(const VodRoot&, const std::string&, const std::string&,
                                                   const std::string&, const std::string&) override {
    return nullptr;
  }
  bool MakeSmilHlsPlaylist(const VodRoot&, bool, const std::string&, const std::string&, const std::string&,
                           std::string&, const std::string&, const std::string&, int32_t, int32_t,
                           const QueryParams&) override {
    return false;
  }
  bool EnsureStreamProtection(const std::string&, const std::string&) override { return true; }
  bool IsHlsAes128Enabled(const std::string&) override { return false; }
};

class Http2VodTest : public h2seam::SeamConnectionTest {
 protected:
  Http2VodTest() : data_cache_(64 << 20, &clock_) {}
  void SetUp() override {
    data_cache_.SetCachePath(cache_dir_.path());
    data_cache_.SetDiskLimit(256 << 20);
    DataCache::SetInstance(&data_cache_);
    SetMediaFragmentRequests(&fragments_);
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_);
    file_.resize(300000);
    for (size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<char>('a' + i % 26);
    test::WriteFile(root_ + "/movie.mp4", file_);
    Configure("restrict_session_ip = false\nabsolute_path = cdn.example\n");
    mapper_.Add("/vod/", {RouteKind::Origin, "file://", root_ + "/"});
    server_.SetTransmuxQueue(std::make_unique<TransmuxerQueue>(2));
    shared_.data_cache = &data_cache_;
    shared_.session_manager = &sessions_;
    shared_.url_mapper = &mapper_;
    worker_thread_ = std::make_unique<WorkerThread>(&server_, "work1", &queue_, shared_);
    worker_ = worker_thread_.get();
    cache_ = &data_cache_;
    Open();
  }
  void TearDown() override {
    connection_.reset();
    SetVodServices(nullptr);
    SetMediaFragmentRequests(nullptr);
    DataCache::SetInstance(nullptr);
  }
  // "?tarvexsessionid=N" of a new viewer of movie.mp4, through its master
  // playlist (made here once, as the transmuxer would).
  std::string Viewer() {
    const std::string key = root_ + "/movie.mp4/playlist.m3u8_0_0";
    CacheItem* made = data_cache_.Find(key);
    if (made == nullptr) {
      CacheItem* item = nullptr;
      EXPECT_EQ(data_cache_.GetOrReserve(key, &item, false), 2);
      item->Release();
      Produce(key, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nchunk.m3u8\n", "application/vnd.apple.mpegurl");
    } else {
      made->Release();
    }
    const Answer master = Get("/vod/movie.mp4/playlist.m3u8");
    EXPECT_EQ(master.frame, "HEADERS 200");
    return "?tarvexsessionid=" + IdOf(master.body);
  }
  // The request of a parked stream (what a test drives by hand).
  Http2Connection::RequestServerReply& Parked(uint32_t stream) {
    return static_cast<Http2Connection::RequestServerReply&>(*connection_->Streams().at(stream));
  }
  // The item a parked chunk request waits on, queued for the transmuxer:
  // the test produces it instead; its reference is the test's.
  CacheItem* TakeQueuedItem() {
    const TransmuxerRequestPtr request = Queued();
    EXPECT_NE(request, nullptr);
    return request == nullptr ? nullptr : data_cache_.Find(request->cache_item_key);
  }
  // Makes item a fragmented remote object of content's size.
  void MakeFragmented(CacheItem* item, const std::string& content, const std::vector<uint32_t>& ready) {
    ASSERT_TRUE(data_cache_.AllocateItemData(item, content.size(), kCacheProtocolPd, CacheItemKind::Vod,
                                             kCacheFragmented, 0, kGranularity));
    item->SetContentType("video/mp4");
    item->SetBeingDownloaded();
    for (const uint32_t index : ready) Deliver(item, content, index);
    item->SetFragmented();
  }
  void Deliver(CacheItem* item, const std::string& content, uint32_t index) {
    const uint64_t from = static_cast<uint64_t>(index) * kGranularity;
    const uint64_t to = std::min<uint64_t>(from + kGranularity, content.size());
    if (!item->HasFragment(index)) {
      ASSERT_TRUE(data_cache_.AllocateFragment(item, index));
    }
    uint8_t* data = item->MapFragment(index, false);
    ASSERT_NE(data, nullptr);
    std::memcpy(data, content.data() + from, to - from);
    item->ReleaseFragment(index, true);
    item->SetFragmentsAvailable(from, to);
  }
  void Credit(uint32_t stream, uint32_t increment) {
    seam_.records.push_back(h2seam::Frame(8, 0, 0, h2seam::U32(increment)) +
                            h2seam::Frame(8, 0, stream, h2seam::U32(increment)));
    connection_->ProcessEvent(77, OS::kEventIn, now_);
  }
  Answer Pass() {
    worker_->RunPass(0);
    return Collect();
  }
  TransmuxerRequestPtr Queued() { return server_.GetTransmuxQueue()->Pop(); }
  // Makes the reserved item under key Ready with text, as a tmux thread.
  void Produce(const std::string& key, const std::string& text, const std::string& type) {
    CacheItem* item = data_cache_.Find(key);
    ASSERT_NE(item, nullptr) << key;
    ASSERT_TRUE(data_cache_.AllocateItemData(item, text.size(), 1, CacheItemKind::Vod));
    item->SetContentType(type);
    item->SetBeingDownloaded();
    std::memcpy(item->Data(), text.data(), text.size());
    item->SetSize(text.size());
    item->SetLastModified(1700000000);
    item->SetReady();
    item->Release();
  }
  void Cancel(const std::string& key, uint32_t reason) {
    CacheItem* item = data_cache_.Find(key);
    ASSERT_NE(item, nullptr) << key;
    item->SetCanceled(reason);
    item->Release();
  }
  std::string Status(const Answer& answer, uint32_t stream) const {
    for (const std::string& frame : answer.all) {
      if (frame.rfind(std::to_string(stream) + ":", 0) == 0) return frame.substr(frame.find(':') + 1);
    }
    return std::string();
  }
  static std::string IdOf(const std::string& text) {
    const size_t at = text.find("tarvexsessionid=");
    if (at == std::string::npos) return std::string();
    return text.substr(at + 16, text.find_first_not_of("0123456789", at + 16) - at - 16);
  }

  std::string root_;
  std::string file_;
  test::TempDir cache_dir_;
  RecordedFragmentRequests fragments_;
  DataCache data_cache_;
  WorkerSharedObjects shared_;
  Server server_;
  AcceptedClientsQueue queue_{100};
  std::unique_ptr<WorkerThread> worker_thread_;
};

TEST_F(Http2VodTest, AChunkListIsQueuedOnceAndEveryWaitingStreamGetsItRewritten) {
  const uint32_t first = Send("/vod/movie.mp4/chunk.m3u8");
  const uint32_t second = Send("/vod/movie.mp4/chunk.m3u8");
  EXPECT_TRUE(Collect().all.empty());
  EXPECT_EQ(server_.GetTransmuxQueue()->Size(), 1u);
  const TransmuxerRequestPtr request = Queued();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->file, root_ + "/movie.mp4");
  EXPECT_EQ(request->chunk_name, "chunk.m3u8");
  EXPECT_EQ(request->cache_item_key, root_ + "/movie.mp4/chunk.m3u8_0_0");
  EXPECT_EQ(connection_->CacheWaitCount(), 1u);

  Produce(request->cache_item_key, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nn_0_0_0.ts\n#EXT-X-ENDLIST\n",
          "application/vnd.apple.mpegurl");
  const Answer ready = Pass();
  EXPECT_EQ(Status(ready, first), "HEADERS 200");
  EXPECT_EQ(Status(ready, second), "HEADERS 200");
  for (const uint32_t stream : {first, second}) {
    const std::string& body = ready.bodies.at(stream);
    const std::string id = IdOf(body);
    EXPECT_FALSE(id.empty()) << body;
    EXPECT_NE(body.find("\nn_0_0_0.ts?tarvexsessionid=" + id + "\n"), std::string::npos) << body;
  }
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);
  // Now it is stored: answered at once, nothing queued.
  EXPECT_EQ(Get("/vod/movie.mp4/chunk.m3u8").frame, "HEADERS 200");
  EXPECT_EQ(server_.GetTransmuxQueue()->Size(), 0u);
}

TEST_F(Http2VodTest, CanceledItemsAnswerByReasonAndARefusedQueueLeavesNothingBehind) {
  const uint32_t missing = Send("/vod/movie.mp4/n_0_0_0.ts" + Viewer());
  const uint32_t broken = Send("/vod/movie.mp4/n_0_0_1.ts" + Viewer());
  TransmuxerRequestPtr a = Queued();
  TransmuxerRequestPtr b = Queued();
  ASSERT_TRUE(a && b);
  Cancel(a->cache_item_key, 0);
  Cancel(b->cache_item_key, 2);
  const Answer ended = Pass();
  EXPECT_EQ(Status(ended, missing), "HEADERS 404");
  EXPECT_EQ(Status(ended, broken), "HEADERS 500");

  // A full queue: 500, no observation left, and the reservation is given
  // up so that a later request may queue it again.
  for (const char* name : {"y", "z"}) {
    auto filler = std::make_shared<TransmuxerRequest>();
    filler->file = "x";
    filler->chunk_name = name;
    ASSERT_TRUE(server_.GetTransmuxQueue()->Push(filler));
  }
  EXPECT_EQ(Get("/vod/movie.mp4/n_0_0_2.ts" + Viewer()).frame, "HEADERS 500");
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);
  CacheItem* item = data_cache_.Find(root_ + "/movie.mp4/n_0_0_2.ts");
  if (item != nullptr) {
    EXPECT_EQ(item->GetState(), CacheItemState::Canceled);
    item->Release();
  }
  Queued();
  Queued();
  const uint32_t again = Send("/vod/movie.mp4/n_0_0_2.ts" + Viewer());
  const TransmuxerRequestPtr retry = Queued();
  ASSERT_NE(retry, nullptr);
  Produce(retry->cache_item_key, std::string(376, '\x47'), "video/mpegts");
  const Answer chunk = Pass();
  EXPECT_EQ(Status(chunk, again), "HEADERS 200");
  EXPECT_EQ(chunk.types.at(again), "video/mpegts");
  EXPECT_EQ(chunk.bodies.at(again).size(), 376u);
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

TEST_F(Http2VodTest, ATransmuxedManifestGetsTheLocationAndTheViewersQuery) {
  const uint32_t stream = Send("/vod/movie.mp4/manifest.mpd");
  const TransmuxerRequestPtr request = Queued();
  ASSERT_NE(request, nullptr);
  Produce(request->cache_item_key,
          "<MPD><%Location%><Period><AdaptationSet><SegmentTemplate media=\"v_$Number$.m4s?tarvexsessionid=0\" "
          "initialization=\"v_i.m4s?tarvexsessionid=0\"/></AdaptationSet></Period></MPD>",
          "application/dash+xml");
  const Answer answer = Pass();
  ASSERT_EQ(Status(answer, stream), "HEADERS 200");
  const std::string& body = answer.bodies.at(stream);
  const std::string id = IdOf(body);
  ASSERT_FALSE(id.empty()) << body;
  EXPECT_NE(body.find("<Location>https://cdn.example/vod/movie.mp4/manifest.mpd?tarvexsessionid=" + id +
                      "</Location>"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("media=\"v_$Number$.m4s?tarvexsessionid=" + id + "\""), std::string::npos) << body;
  EXPECT_NE(body.find("initialization=\"v_i.m4s?tarvexsessionid=" + id + "\""), std::string::npos) << body;
  EXPECT_EQ(body.find("%Location%"), std::string::npos) << body;
}

TEST_F(Http2VodTest, KeyServerProtectionRefusesMpegtsAndKeysFmp4WithCenc) {
  ProtectedVod services;
  SetVodServices(&services);
  EXPECT_EQ(Get("/vod/movie.mp4/playlist.m3u8").frame, "HEADERS 403");
  EXPECT_EQ(Get("/vod/movie.mp4/chunk.m3u8").frame, "HEADERS 403");
  Send("/vod/movie.mp4/video.m3u8");
  const TransmuxerRequestPtr request = Queued();
  ASSERT_NE(request, nullptr);
  EXPECT_NE(request->cache_item_key.find("_cenc"), std::string::npos) << request->cache_item_key;
}

TEST_F(Http2VodTest, ATerminatedViewerLosesItsFileStreamAndTheConnectionGoesOn) {
  const Answer redirect = Get("/vod/movie.mp4");
  ASSERT_EQ(redirect.frame, "HEADERS 302");
  const std::string id = IdOf(redirect.fields.at("location"));
  ASSERT_FALSE(id.empty());
  const uint32_t stream = Send("/vod/movie.mp4?tarvexsessionid=" + id);
  const Answer started = Collect();
  EXPECT_EQ(Status(started, stream), "HEADERS 200");
  EXPECT_EQ(started.fields.at("content-length"), std::to_string(file_.size()));
  // The client's initial window (65535) is all that went.
  ASSERT_EQ(started.bodies.at(stream).size(), 65535u);
  EXPECT_EQ(started.bodies.at(stream), file_.substr(0, 65535));

  // More credit while the viewer is still allowed: more bytes.
  Credit(stream, 100000);
  const Answer more = Collect();
  EXPECT_EQ(more.bodies.at(stream), file_.substr(65535, 100000));

  sessions_.DeleteSessions({static_cast<uint32_t>(std::stoul(id))});
  now_ += 3;
  Credit(stream, 100000);
  const Answer refused = Collect();
  EXPECT_EQ(refused.all, std::vector<std::string>{std::to_string(stream) + ":RST_STREAM 7"});
  EXPECT_TRUE(refused.body.empty());
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
  EXPECT_EQ(connection_->Streams().count(stream), 0u);

  // Ranges on the same connection for a new viewer.
  const Answer again = Get("/vod/movie.mp4");
  const std::string other = IdOf(again.fields.at("location"));
  const Answer range = Get("/vod/movie.mp4?tarvexsessionid=" + other, "GET", "localhost", {{"range", "bytes=-10"}});
  EXPECT_EQ(range.frame, "HEADERS 206");
  EXPECT_EQ(range.fields.at("content-range"),
            "bytes " + std::to_string(file_.size() - 10) + "-" + std::to_string(file_.size() - 1) + "/" +
                std::to_string(file_.size()));
  EXPECT_EQ(range.body, file_.substr(file_.size() - 10));
  const Answer past = Get("/vod/movie.mp4?tarvexsessionid=" + other, "GET", "localhost", {{"range", "bytes=900000-"}});
  EXPECT_EQ(past.frame, "HEADERS 416");
  EXPECT_EQ(past.fields.at("content-range"), "bytes */" + std::to_string(file_.size()));
  const Answer head = Get("/vod/movie.mp4?tarvexsessionid=" + other, "HEAD");
  EXPECT_EQ(head.frame, "HEADERS 200");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(Http2VodTest, AFragmentedItemIsSentFromTheRangeAsItsFragmentsArrive) {
  const std::string content = Pattern(200000);
  const uint32_t stream = Send("/vod/movie.mp4/n_0_0_0.ts" + Viewer(), "GET", "localhost", {{"range", "bytes=40000-"}});
  CacheItem* item = TakeQueuedItem();
  ASSERT_NE(item, nullptr);
  MakeFragmented(item, content, {1});
  const Answer first = Pass();
  EXPECT_EQ(Status(first, stream), "HEADERS 206");
  EXPECT_EQ(first.fields.at("content-range"), "bytes 40000-199999/200000");
  EXPECT_EQ(first.fields.at("content-length"), "160000");
  // The first window ends where the range's fragment ends.
  EXPECT_TRUE(first.bodies.at(stream) == content.substr(40000, 2 * kGranularity - 40000));
  EXPECT_EQ(fragments_.requested, std::vector<uint32_t>{2});

  // Credit given while the stream waits counts when it goes on.
  Credit(stream, 200000);
  Deliver(item, content, 3);
  EXPECT_TRUE(Pass().all.empty());
  EXPECT_EQ(fragments_.requested, std::vector<uint32_t>{2}) << "asked once";
  for (const uint32_t index : {2u, 4u, 5u, 6u}) Deliver(item, content, index);
  const Answer rest = Pass();
  EXPECT_TRUE(rest.bodies.at(stream) == content.substr(2 * kGranularity)) << rest.bodies.at(stream).size();
  EXPECT_EQ(fragments_.requested, std::vector<uint32_t>{2});
  EXPECT_EQ(connection_->Streams().count(stream), 0u);
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);
  item->Release();
}

TEST_F(Http2VodTest, AFailedFragmentEndsItsStreamFirstOneIncluded) {
  const std::string content = Pattern(100000);
  const uint32_t first = Send("/vod/movie.mp4/n_0_0_0.ts" + Viewer());
  CacheItem* item = TakeQueuedItem();
  ASSERT_NE(item, nullptr);
  ASSERT_TRUE(data_cache_.AllocateItemData(item, content.size(), kCacheProtocolPd, CacheItemKind::Vod,
                                           kCacheFragmented, 0, kGranularity));
  item->SetContentType("video/mp4");
  item->SetBeingDownloaded();
  item->SetFragmentsFailed(0, kGranularity, true);
  item->SetFragmented();
  const Answer failed = Pass();
  EXPECT_EQ(failed.all, (std::vector<std::string>{std::to_string(first) + ":HEADERS 200",
                                                   std::to_string(first) + ":RST_STREAM 2"}));
  EXPECT_TRUE(Logged("cache item key='" + item->GetKey() + "' fragment=0 is failed")) << Log();
  EXPECT_TRUE(fragments_.requested.empty());
  item->Release();

  // A later fragment that fails while the stream waits for it.
  const uint32_t second = Send("/vod/movie.mp4/n_0_0_1.ts" + Viewer());
  CacheItem* other = TakeQueuedItem();
  ASSERT_NE(other, nullptr);
  MakeFragmented(other, content, {0});
  const Answer started = Pass();
  EXPECT_TRUE(started.bodies.at(second) == content.substr(0, kGranularity));
  EXPECT_EQ(fragments_.requested, std::vector<uint32_t>{1});
  other->SetFragmentsFailed(kGranularity, 2 * kGranularity, true);
  EXPECT_EQ(Pass().all, std::vector<std::string>{std::to_string(second) + ":RST_STREAM 2"});
  EXPECT_TRUE(Logged("cache item key='" + other->GetKey() + "' fragment=1 is failed")) << Log();
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);
  other->Release();
}

TEST_F(Http2VodTest, AGrowingItemIsSentUpToItsLastByteAndEndsWhenReady) {
  const std::string content = Pattern(50000);
  const uint32_t stream = Send("/vod/movie.mp4/n_0_0_0.ts" + Viewer());
  CacheItem* item = TakeQueuedItem();
  ASSERT_NE(item, nullptr);
  // The request follows the download (as an origin object's would).
  Parked(stream).wait_state = 10;
  ASSERT_TRUE(data_cache_.AllocateItemData(item, content.size(), 1, CacheItemKind::Vod));
  item->SetContentType("video/mp4");
  item->SetBeingDownloaded();
  const Answer headers = Pass();
  EXPECT_EQ(headers.all, std::vector<std::string>{std::to_string(stream) + ":HEADERS 200"});
  EXPECT_EQ(headers.fields.at("content-length"), "50000");

  std::memcpy(item->Data(), content.data(), 20000);
  item->SetSize(20000);
  data_cache_.NotifyObservers(item);
  EXPECT_TRUE(Pass().bodies.at(stream) == content.substr(0, 20000));
  std::memcpy(item->Data() + 20000, content.data() + 20000, 30000);
  item->SetSize(50000);
  item->SetReady();
  const Answer rest = Pass();
  EXPECT_TRUE(rest.bodies.at(stream) == content.substr(20000));
  EXPECT_EQ(connection_->Streams().count(stream), 0u);
  item->Release();

  // Canceled while it is being sent: the stream is reset.
  const uint32_t second = Send("/vod/movie.mp4/n_0_0_1.ts" + Viewer());
  CacheItem* other = TakeQueuedItem();
  ASSERT_NE(other, nullptr);
  Parked(second).wait_state = 10;
  ASSERT_TRUE(data_cache_.AllocateItemData(other, content.size(), 1, CacheItemKind::Vod));
  other->SetBeingDownloaded();
  std::memcpy(other->Data(), content.data(), 1000);
  other->SetSize(1000);
  data_cache_.NotifyObservers(other);
  EXPECT_EQ(Pass().bodies.at(second).size(), 1000u);
  other->SetCanceled(2);
  EXPECT_EQ(Pass().all, std::vector<std::string>{std::to_string(second) + ":RST_STREAM 2"});
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
  other->Release();
}

TEST_F(Http2VodTest, ADashManifestOfARemoteSmilSetAsksForItsSourcesAndWaits) {
  RemoteSmil services;
  SetVodServices(&services);
  Viewer();  // stream 1, answered: its id is reused below
  const std::string smil_key = "storage:81/sets/set.smil";
  CacheItem* reserved = nullptr;
  ASSERT_EQ(data_cache_.GetOrReserve(smil_key, &reserved, false), 2);
  reserved->Release();
  Produce(smil_key, "<smil/>", "application/smil");

  Http2Connection::StreamRequest request;
  request.session_type = 7;
  request.effective_url = request.path = request.path_without_query = "/vod/sets/set.smil/manifest.mpd";
  auto reply = std::make_unique<Http2Connection::RequestServerReply>(1, AccessLogEntry(false), "", request,
                                                                     Http2Connection::kMethodGet);
  ASSERT_TRUE(connection_->RequestVodItems(std::move(reply), smil_key + "/manifest.mpd", smil_key, ""));
  EXPECT_EQ(fragments_.items, (std::vector<std::string>{"storage:81/sets/a.mp4", "storage:81/sets/b.mp4"}));
  Http2Connection::RequestServerReply& parked = Parked(1);
  EXPECT_EQ(parked.wait_state, 8);
  EXPECT_EQ(parked.required_items.size(), 2u);
  EXPECT_EQ(parked.smil_source_key, smil_key);
  EXPECT_EQ(connection_->CacheWaitCount(), 2u);
  EXPECT_EQ(server_.GetTransmuxQueue()->Size(), 0u) << "queued only once the sources are there";
  const std::string manifest_key = parked.item->GetKey();
  EXPECT_EQ(parked.item->GetState(), CacheItemState::Reserved);

  // The client gives up: nothing stays registered, the reservation goes.
  seam_.records.push_back(h2seam::Frame(3, 0, 1, h2seam::U32(8)));
  connection_->ProcessEvent(77, OS::kEventIn, now_);
  EXPECT_EQ(connection_->CacheWaitCount(), 0u);
  EXPECT_EQ(connection_->Streams().count(1), 0u);
  EXPECT_EQ(data_cache_.Find(manifest_key), nullptr);
  EXPECT_EQ(connection_->GetState(), Http2Connection::kOpen);
}

}  // namespace
