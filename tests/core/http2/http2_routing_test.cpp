// Request routing through the in-memory seam, with a table URL mapper and
// a real SessionManager: the refusal table, the answers given here, and
// what is handed back to HTTP/1.1 with HTTP_1_1_REQUIRED.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/hpack/hpack_decoder.h"
#include "core/http/worker_thread.h"
#include "core/http_common/http_helpers.h"
#include "core/live/live_stream_manager.h"
#include "core/live/live_test_fakes.h"
#include "core/seams/hls_key_source.h"
#include "core/server/requests_queue.h"
#include "core/server/server.h"
#include "core/seams/app_alias_resolver.h"
#include "core/seams/client_auth.h"
#include "core/hpack/hpack_encoder.h"
#include "core/http2/http2_connection.h"
#include "core/net/net_fixture.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"
#include "platform/selector.h"
#include "tests/core/http2/h2_seam.h"
#include "tests/core/http2/h2_seam_fixture.h"
#include "tests/core/http2/h2_table_mapper.h"
#include "tests/core/sessions/session_test_support.h"

namespace {

using h2seam::Frame;
using h2seam::MemorySeam;

using h2seam::TableMapper;

using h2seam::Answer;

class Http2RoutingTest : public h2seam::SeamConnectionTest {
 protected:
  void SetUp() override {
    Configure("");
    mapper_.Add("/vod/", {RouteKind::Origin, "file://", "/media/"});
    mapper_.Add("/live/", {RouteKind::LiveHls, "cameras://", "/live/"});
    mapper_.Add("/dash/", {RouteKind::LiveDash, "localhost", "/dash/"});
    mapper_.Add("/ts/", {RouteKind::LiveMpegts, "cameras://", "/ts/"});
    mapper_.Add("/ice/", {RouteKind::LiveIcecast, "cameras://", "/ice/"});
    mapper_.Add("/web/", {RouteKind::Origin, "origin.test:80", "/"});
    mapper_.Add("/s3/", {RouteKind::Origin, "file_https://store.test/base/", "/"});
    mapper_.Add("/s3bad/", {RouteKind::Origin, "file_https://store.test", "/"});
    mapper_.Add("/geo/", {RouteKind::Redirect, "other.test", "/moved/", true});
  }
};

TEST_F(Http2RoutingTest, RefusalTable) {
  Configure("fake_mpegts_vod_playlist_enabled = true\n");
  struct Case {
    const char* path;
    const char* method;
    const char* authority;
    const char* frame;
  };
  const Case cases[] = {
      {"/x", "PUT", "localhost", "RST_STREAM 7"},
      {"/x", "GET", "a/b", "HEADERS 400"},
      {"/x", "GET", "", "HEADERS 404"},
      {"/x", "GET", "localhost", "HEADERS 404"},
      {"/vod/a.mp4?tarvexsessionid=abc", "GET", "localhost", "HEADERS 403"},
      {"/vod/a.mp4?tarvexsessionid=17", "GET", "localhost", "HEADERS 403"},
      {"/vod/a.mp4?tarvexsessionid=4294967297", "GET", "localhost", "HEADERS 403"},
      {"/live/s/chunk.ts", "GET", "localhost", "HEADERS 404"},
      {"/vod/movie.mp4/index.m3u8", "GET", "localhost", "HEADERS 404"},
      {"/crossdomain.xml", "GET", "localhost", "RST_STREAM 13"},
      {"/clientaccesspolicy.xml", "GET", "localhost", "RST_STREAM 13"},
      {"/a/mpeg.2ts.m3u8", "GET", "localhost", "RST_STREAM 13"},
      {"/ts/s/stream.ts", "GET", "localhost", "RST_STREAM 13"},
      {"/ice/s/stream.mp3", "GET", "localhost", "RST_STREAM 13"},
      {"/web/movie.mp4", "GET", "localhost", "RST_STREAM 13"},
      {"/s3bad/movie.mp4", "GET", "localhost", "HEADERS 500"},
      {"/web/thing.bin", "GET", "localhost", "HEADERS 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + std::string(" ") + c.method + " @" + c.authority);
    EXPECT_EQ(Get(c.path, c.method, c.authority).frame, c.frame);
    EXPECT_FALSE(connection_->IsFinished());
  }
  EXPECT_TRUE(Logged("no route for url '':'/x'"));
  EXPECT_TRUE(Logged("no route for url 'localhost':'/x'"));
  EXPECT_TRUE(Logged("invalid URL '/live/s/chunk.ts' (not a playlist or supported video)"));
  EXPECT_TRUE(Logged("invalid Host header"));
  EXPECT_TRUE(Logged("not a GET/POST/DELETE/HEAD/OPTIONS request"));
}

// Without advertising the subtitle chunk is no media of any kind. (Before
// the tests that set advertising_url: the configuration is process-wide.)
TEST_F(Http2RoutingTest, AdSubtitleChunkWithoutAdvertising) {
  EXPECT_EQ(Get("/vod/app/ad_x.webvtt").frame, "HEADERS 404");
}

TEST_F(Http2RoutingTest, AnswersGivenHere) {
  Configure("advertising_url = http://ads.test/vast\nwebrtc_whip_support = false\n");
  const Answer redirect = Get("/geo/a.m3u8");
  EXPECT_EQ(redirect.frame, "HEADERS 302");
  EXPECT_EQ(redirect.fields.at("location"), "https://other.test/moved/a.m3u8");

  const Answer vtt = Get("/vod/app/ad_x.webvtt");
  EXPECT_EQ(vtt.frame, "HEADERS 200");
  EXPECT_EQ(vtt.fields.at("content-type"), "text/plain");
  EXPECT_EQ(vtt.body, "WEBVTT\n\n");

  const Answer options = Get("/anything", "OPTIONS");
  EXPECT_EQ(options.frame, "HEADERS 200");
  EXPECT_EQ(options.fields.at("allow"), "OPTIONS, GET, HEAD");
  EXPECT_EQ(options.fields.at("access-control-allow-methods"), "OPTIONS, GET, HEAD");
  EXPECT_FALSE(options.fields.at("date").empty());

}

// OPTIONS with WHIP on names its methods too; the CORS origin follows the
// configured one or the list.
TEST_F(Http2RoutingTest, OptionsWithWhipAndCors) {
  struct Case {
    const char* config;
    const char* origin;
    const char* allowed;
    bool vary;
  };
  for (const Case& c : {Case{"access_control_allow_origin = *\n", "https://b.test", "*", false},
                        Case{"access_control_allow_origin = https://a.test, https://b.test\n", "https://b.test",
                             "https://b.test", true},
                        Case{"access_control_allow_origin = https://a.test, https://b.test\n", "https://c.test",
                             "https://a.test", true}}) {
    SCOPED_TRACE(c.config);
    connection_.reset();
    Configure(std::string("webrtc_whip_support = true\n") + c.config);
    const Answer options = Get("/anything", "OPTIONS", "localhost", {{"origin", c.origin}});
    EXPECT_EQ(options.frame, "HEADERS 200");
    EXPECT_EQ(options.fields.at("allow"), "OPTIONS, GET, POST, DELETE, HEAD");
    EXPECT_EQ(options.fields.at("access-control-allow-methods"), "OPTIONS, GET, POST, DELETE, HEAD");
    EXPECT_EQ(options.fields.at("access-control-allow-origin"), c.allowed);
    EXPECT_EQ(options.fields.count("vary") == 1, c.vary);
  }
}

TEST_F(Http2RoutingTest, ViewerSessionsAreOpenedAndReused) {
  const size_t before = sessions_.GetActiveCount() + sessions_.GetInactiveCount();
  // No such live stream: answered here.
  EXPECT_EQ(Get("/dash/s/manifest.mpd").frame, "HEADERS 404");
  EXPECT_EQ(Get("/live/s/playlist.m3u8").frame, "HEADERS 404");
  // Remote storage is answered here too: progressive download of an MP4
  // is off by default.
  EXPECT_EQ(Get("/s3/movie.mp4").frame, "HEADERS 500");
  EXPECT_EQ(sessions_.GetActiveCount() + sessions_.GetInactiveCount(), before + 3);
  EXPECT_TRUE(Logged("o_host='store.test' o_url='/base/movie.mp4'"));
}

// The session redirect and the session query of generated URLs.
TEST_F(Http2RoutingTest, SessionRedirectAndQuery) {
  // Relative, as over HTTP/1: neither server_name nor the client's
  // :authority is named.
  Configure("server_name = *.wild.test h.test\n");
  Open();
  Http2Connection::StreamRequest request;
  request.authority = "evil.test";
  request.session_id = 42;
  for (const auto& [path, location] : std::vector<std::pair<std::string, std::string>>{
           {"/a/b.mp4", "/a/b.mp4?tarvexsessionid=42"},
           {"/a/b.mp4?x=1", "/a/b.mp4?x=1&tarvexsessionid=42"},
           {"//evil.test/b.mp4", "/evil.test/b.mp4?tarvexsessionid=42"}}) {
    request.path = path;
    const Http2Connection::RequestServerReply reply(next_stream_, AccessLogEntry(false), "", request,
                                                    Http2Connection::kMethodGet);
    next_stream_ += 2;
    ASSERT_TRUE(connection_->SendSessionRedirect(reply));
    std::string block = seam_.written.substr(9);
    const auto* cursor = reinterpret_cast<const uint8_t*>(block.data());
    std::map<std::string, std::string> fields;
    while (cursor < reinterpret_cast<const uint8_t*>(block.data()) + block.size()) {
      uint8_t field[1024];
      uint32_t name = 0;
      uint32_t value = 0;
      ASSERT_EQ(decoder_.Decode(&cursor, reinterpret_cast<const uint8_t*>(block.data()) + block.size(), field,
                                field + sizeof(field), &name, &value),
                0);
      fields[std::string(reinterpret_cast<char*>(field), name)] = std::string(reinterpret_cast<char*>(field) + name, value);
    }
    seam_.written.clear();
    EXPECT_EQ(fields[":status"], "302");
    EXPECT_EQ(fields["location"], location);
  }

  request.signature = "sig";
  request.video_index = "2";
  request.audio_index = "x";
  const Http2Connection::RequestServerReply reply(99, AccessLogEntry(false), "", request, Http2Connection::kMethodGet);
  const std::string query = Http2Connection::BuildSessionQuery(reply, false, false);
  // An audio index that is no number adds nothing.
  EXPECT_EQ(query, "tarvexsessionid=42&qorAuthSign=sig&tarvex_video_index=2");
  EXPECT_NE(Http2Connection::BuildSessionQuery(reply, true, false).find("&amp;"), std::string::npos);
  request.session_id = 0;
  request.signature.clear();
  request.no_session = true;
  const Http2Connection::RequestServerReply none(101, AccessLogEntry(false), "", request, Http2Connection::kMethodGet);
  EXPECT_EQ(Http2Connection::BuildSessionQuery(none, false, false), "");
}

// Behind a CDN the right-most X-Forwarded-For entry counts, never the
// client's own claims to its left, and nothing of it when the peer is not
// a trusted proxy; credentials in the target are masked in the logs.
TEST_F(Http2RoutingTest, ClientAddressAndMaskedCredentials) {
  Configure("cdn_origin = true\n");
  Get("/x?whipauth=user:secret&whipsign=s1&publishsign=p2", "GET", "localhost", {{"x-forwarded-for", "9.9.9.9, 1.1.1.1"}});
  EXPECT_EQ(mapper_.last_client_ip, "1.1.1.1");
  EXPECT_TRUE(Logged("'/x?whipauth=***&whipsign=***&publishsign=***'"));
  EXPECT_FALSE(Logged("secret"));

  connection_.reset();
  Configure("cdn_origin = true\ncdn_origin_trusted_proxies = 10.0.0.1\n");
  next_stream_ = 1;
  encoder_.Cleanup();
  encoder_.Init();
  decoder_.Cleanup();
  decoder_.Init();
  Get("/x", "GET", "localhost", {{"x-forwarded-for", "9.9.9.9"}});
  EXPECT_NE(mapper_.last_client_ip, "9.9.9.9");
}

class FixedKey final : public IHlsKeySource {
 public:
  bool GetHlsKey(const std::string& app, uint8_t key[16]) override {
    if (app != "ll") return false;
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xC0 + i);
    return true;
  }
};

class Http2LiveAnswersTest : public Http2RoutingTest {
 protected:
  void SetUp() override {
    Http2RoutingTest::SetUp();
    mapper_.Add("/ll/s1/hls.key", {RouteKind::HlsKey, "localhost", "/ll/s1/hls.key"});
    mapper_.Add("/thumbs/", {RouteKind::ThumbnailJpg, "cameras://", "/ll/"});
    mapper_.Add("/thumbmp4/", {RouteKind::ThumbnailMp4, "cameras://", "/ll/"});
    registry_.SetLiveStreamInfoFactory(factory_.Get());
    stream_ = registry_.registerStream("ll", "s1", kLiveProtocolRtmp, false, false, "", "", "");
  }
  void TearDown() override {
    connection_.reset();
    registry_.unregisterStream(stream_);
    SetHlsKeySource(nullptr);
  }
  test::FakeStreamFactory factory_;
  LiveStreamManager& registry_ = LiveStreamManager::GetInstance();
  LiveStreamInfoPtr stream_;
};

TEST_F(Http2LiveAnswersTest, HlsKeyAndThumbnails) {
  // The key is asked for within a viewer session (the seam's client has
  // no address to tie it to).
  Configure("restrict_session_ip = false\n");
  int32_t status = 0;
  const uint32_t id = sessions_.OpenSession(1, "", "localhost", "/ll/s1/playlist.m3u8", "", "", "", status, "GET",
                                            false, nullptr, false);
  ASSERT_NE(id, 0u);
  const std::string q = "?tarvexsessionid=" + std::to_string(id);
  EXPECT_EQ(Get("/ll/s1/hls.key").frame, "HEADERS 404") << "no session, no key";
  EXPECT_EQ(Get("/ll/s1/hls.key" + q).frame, "HEADERS 404") << "no key source";
  FixedKey keys;
  SetHlsKeySource(&keys);
  const Answer key = Get("/ll/s1/hls.key" + q);
  EXPECT_EQ(key.frame, "HEADERS 200");
  EXPECT_EQ(key.fields.at("content-type"), "application/octet-stream");
  ASSERT_EQ(key.body.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(key.body[15]), 0xCF);

  EXPECT_EQ(Get("/thumbs/s1/thumbnail.jpg").frame, "HEADERS 404");
  registry_.SetJpegThumbnail(
      "ll", "s1", std::make_shared<const LiveThumbnailImage>(LiveThumbnailImage{{0xFF, 0xD8, 0xFF, 0xD9}, 1700000100}));
  Configure("enable_ims_processing = true\n");
  const Answer jpeg = Get("/thumbs/s1/thumbnail.jpg");
  EXPECT_EQ(jpeg.frame, "HEADERS 200");
  EXPECT_EQ(jpeg.fields.at("content-type"), "image/jpeg");
  EXPECT_EQ(jpeg.fields.at("last-modified"), FormatHttpDate(1700000100));
  EXPECT_EQ(jpeg.fields.at("tarvex-thumbnail-utc-time"), "1700000100");
  EXPECT_EQ(jpeg.body, std::string("\xFF\xD8\xFF\xD9", 4));
  EXPECT_EQ(Get("/thumbs/s1/thumbnail.jpg", "GET", "localhost", {{"if-modified-since", FormatHttpDate(1700000100)}}).frame,
            "HEADERS 304");
  EXPECT_EQ(Get("/thumbs/s1/thumbnail.jpg", "GET", "localhost", {{"if-modified-since", FormatHttpDate(1700000099)}}).frame,
            "HEADERS 200");
}

// A 1 MiB MP4 thumbnail: whole, ranges, HEAD.
TEST_F(Http2LiveAnswersTest, MemoryRepliesOfALargeThumbnail) {
  std::vector<uint8_t> bytes(1 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + i / 4096);
  const std::string whole(bytes.begin(), bytes.end());
  test::AsFake(stream_).mp4_thumbnail =
      std::make_shared<const LiveThumbnailImage>(LiveThumbnailImage{bytes, 1700000100});
  // Windows wide open for the whole test (about 3 MiB go out).
  Open();
  seam_.records.push_back(Frame(4, 0, 0, std::string("\0\4\x7f\xff\xff\xff", 6)) +
                          Frame(8, 0, 0, h2seam::U32(0x7fffffff - 65535)));
  connection_->ProcessEvent(77, OS::kEventIn, 1000);
  seam_.written.clear();
  auto fetch = [&](std::vector<std::pair<std::string, std::string>> extra, const std::string& method = "GET") {
    return Get("/thumbmp4/s1/thumbnail.mp4", method, "localhost", extra);
  };
  const Answer all = fetch({});
  EXPECT_EQ(all.fields.at("content-type"), "video/mp4");
  EXPECT_EQ(all.body.size(), whole.size());
  EXPECT_TRUE(all.body == whole);
  struct Case {
    const char* range;
    const char* frame;
    size_t first, length;
    const char* content_range;
  };
  const Case cases[] = {
      {"bytes=100-", "HEADERS 206", 100, 1048476, "bytes 100-1048575/1048576"},
      {"bytes=-500", "HEADERS 206", 1048076, 500, "bytes 1048076-1048575/1048576"},
      {"bytes=0-0", "HEADERS 206", 0, 1, "bytes 0-0/1048576"},
      {"bytes=1048576-", "HEADERS 416", 0, 0, "bytes */1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Answer part = fetch({{"range", c.range}});
    EXPECT_EQ(part.frame, c.frame);
    EXPECT_EQ(part.fields.at("content-range"), c.content_range);
    if (c.length == 0) continue;
    EXPECT_EQ(part.body.size(), c.length);
    EXPECT_TRUE(part.body == whole.substr(c.first, c.length));
  }
  const Answer head = fetch({}, "HEAD");
  EXPECT_EQ(head.frame, "HEADERS 200");
  EXPECT_EQ(head.fields.at("content-length"), "1048576");
  EXPECT_TRUE(head.body.empty());
}

// Answers synchronously through the worker's queue, as the mode says; the
// worker hands the answer over on its next pass.
class FakeAuth final : public IClientAuthManager {
 public:
  enum Mode { kSuccess, kFail, kRequestFailed, kHold, kRefuse };
  bool IsAuthRequired(const std::string& path, bool* allow) override {
    if (allow != nullptr) *allow = allow_by_default;
    return path.find("playlist.m3u8") != std::string::npos;
  }
  uint64_t RequestAuth(const std::string&, const std::string&, const std::string& url, const std::string&,
                       const std::string&, const std::string&, uint32_t, int32_t, ClientAuthClient* client) override {
    if (mode == kRefuse) return 0;
    const uint64_t id = ++last_id;
    urls.push_back(url);
    pending.insert(id);
    if (mode == kSuccess) client->OnAuthSuccess(id);
    if (mode == kFail) client->OnAuthFail(id, 403, "https://x/y");
    if (mode == kRequestFailed) client->OnAuthRequestFailed(id);
    if (mode != kHold) pending.erase(id);
    return id;
  }
  void CancelRequest(uint64_t id) override {
    canceled.push_back(id);
    pending.erase(id);
  }
  Mode mode = kSuccess;
  bool allow_by_default = false;
  uint64_t last_id = 0;
  std::vector<std::string> urls;
  std::set<uint64_t> pending;
  std::vector<uint64_t> canceled;
};

class Http2AuthTest : public Http2RoutingTest {
 protected:
  void SetUp() override {
    Http2RoutingTest::SetUp();
    shared_.client_auth_manager = &auth_;
    worker_thread_ = std::make_unique<WorkerThread>(&server_, "work1", &queue_, shared_);
    worker_ = worker_thread_.get();
  }
  void TearDown() override { connection_.reset(); }
  // Lets the worker hand over queued answers, then writes what they made.
  Answer Deliver() {
    worker_->RunPass(0);
    for (int i = 0; i < 50 && connection_->WriteEventsOn(); ++i) connection_->ProcessEvent(77, OS::kEventOut, 1000);
    return Get("/unrouted");
  }

  FakeAuth auth_;
  WorkerSharedObjects shared_;
  Server server_;
  AcceptedClientsQueue queue_{100};
  std::unique_ptr<WorkerThread> worker_thread_;
};

// The dispatched request of a live stream the registry does not know
// shows as 404; a refusal is answered before it.
TEST_F(Http2AuthTest, AnswersOfTheHandler) {
  struct Case {
    FakeAuth::Mode mode;
    bool allow_by_default;
    const char* immediate;
    const char* later;
  };
  const Case cases[] = {
      {FakeAuth::kSuccess, false, "", "HEADERS 404"},
      {FakeAuth::kFail, false, "", "HEADERS 403"},
      {FakeAuth::kRequestFailed, true, "", "HEADERS 404"},
      {FakeAuth::kRequestFailed, false, "", "HEADERS 403"},
      {FakeAuth::kRefuse, false, "HEADERS 500", ""},
      {FakeAuth::kRefuse, true, "HEADERS 404", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.allow_by_default ? " allow" : ""));
    auth_.mode = c.mode;
    auth_.allow_by_default = c.allow_by_default;
    const uint32_t stream = next_stream_;
    const size_t sessions_before = sessions_.GetActiveCount() + sessions_.GetInactiveCount();
    EXPECT_EQ(Get("/live/s/playlist.m3u8").frame, c.immediate);
    if (c.later[0] == '\0') continue;
    EXPECT_EQ(connection_->PendingAuthCount(), 1u);
    worker_->RunPass(0);
    const uint32_t probe = next_stream_;
    const Answer later = Get("/nothing");
    EXPECT_EQ(connection_->PendingAuthCount(), 0u);
    EXPECT_EQ(later.all, (std::vector<std::string>{std::to_string(stream) + ":" + c.later,
                                                   std::to_string(probe) + ":HEADERS 404"}));
    // A refused viewer's session goes with the refusal.
    const size_t sessions_after = sessions_.GetActiveCount() + sessions_.GetInactiveCount();
    EXPECT_EQ(sessions_after, sessions_before + (std::string(c.later) == "HEADERS 403" ? 0u : 1u));
    // Only the refusal carries a location (the probe's 404 has none).
    EXPECT_EQ(later.fields.count("location"), c.mode == FakeAuth::kFail ? 1u : 0u);
  }
  // The requests were asked about by the path as requested.
  EXPECT_EQ(auth_.urls.front(), "/live/s/playlist.m3u8");
}

class TvAlias final : public IAppAliasResolver {
 public:
  bool ResolveHttp(const std::string& requested, std::string& resolved) const override {
    resolved = requested == "tv" ? "live" : std::string();
    return !resolved.empty();
  }
  bool ResolveRtmp(const std::string&, std::string& resolved) const override {
    resolved.clear();
    return false;
  }
  bool ResolveRtsp(const std::string&, std::string& resolved) const override {
    resolved.clear();
    return false;
  }
};

// With the alias tv of live the route is found for /live/..., while the
// authorisation handler is asked about the path as requested.
TEST_F(Http2AuthTest, AliasedPathIsMappedAsItsApplication) {
  TvAlias aliases;
  SetAppAliasResolver(&aliases);
  auth_.mode = FakeAuth::kSuccess;
  EXPECT_EQ(Get("/tv/s/playlist.m3u8").frame, "");
  worker_->RunPass(0);
  EXPECT_EQ(Get("/nothing").all.front(), "1:HEADERS 404") << "dispatched as live HLS of an unknown stream";
  SetAppAliasResolver(nullptr);
  EXPECT_EQ(mapper_.urls.front(), "/live/s/playlist.m3u8");
  ASSERT_EQ(auth_.urls.size(), 1u);
  EXPECT_EQ(auth_.urls[0], "/tv/s/playlist.m3u8");
}

// The client resets a request held for authorisation or closes: the
// request is canceled; a flood of such resets ends the connection.
TEST_F(Http2AuthTest, ResetsOfHeldRequests) {
  auth_.mode = FakeAuth::kHold;
  EXPECT_EQ(Get("/live/s/playlist.m3u8").frame, "");
  ASSERT_EQ(auth_.pending.size(), 1u);
  seam_.records.push_back(Frame(3, 0, 1, h2seam::U32(8)));
  connection_->ProcessEvent(77, OS::kEventIn, 1000);
  EXPECT_TRUE(auth_.pending.empty());
  EXPECT_EQ(auth_.canceled.size(), 1u);
  EXPECT_EQ(connection_->PendingAuthCount(), 0u);

  EXPECT_EQ(Get("/live/s/playlist.m3u8").frame, "");
  EXPECT_EQ(auth_.pending.size(), 1u);
  connection_.reset();
  EXPECT_TRUE(auth_.pending.empty()) << "closing cancels";

  // HEADERS then RST_STREAM, repeated: a burst of 1000 resets is taken.
  next_stream_ = 1;
  encoder_.Cleanup();
  encoder_.Init();
  decoder_.Cleanup();
  decoder_.Init();
  int answered = 0;
  for (int i = 0; i < 1100 && (!connection_ || !connection_->IsFinished()); ++i) {
    const uint32_t stream = next_stream_;
    Get("/live/s/playlist.m3u8");
    if (connection_->IsFinished()) break;
    seam_.records.push_back(Frame(3, 0, stream, h2seam::U32(8)));
    connection_->ProcessEvent(77, OS::kEventIn, 1000);
    if (connection_->GetState() >= Http2Connection::kGoawaySent) break;
    ++answered;
  }
  EXPECT_EQ(answered, 1000);
  EXPECT_NE(seam_.written.find(Frame(7, 0, 0, h2seam::U32(0x7fffffff) + h2seam::U32(11))), std::string::npos)
      << "GOAWAY 11";
  EXPECT_TRUE(auth_.pending.empty());
  EXPECT_TRUE(Logged("too many stream resets by s=77"));
}

// A WHIP offer's line: its own method and path, credentials masked.
TEST(Http2PostAccessLog, OfferLineMasksCredentials) {
  Http2Connection::PendingPostRequest post;
  post.bytes_received = 1234;
  post.path = "/live/whip?whipauth=user:secret&whipsign=abc&x=1";
  post.client_address = "10.0.0.7";
  post.user_agent = "obs";
  AccessLogEntry entry(true);
  Http2Connection::FillPostAccessLogEntry(entry, post);
  EXPECT_EQ(entry.GetRequestLine(), "POST /live/whip?whipauth=***&whipsign=***&x=1 HTTP/2");
  EXPECT_EQ(entry.GetStatus(), 200);
  EXPECT_EQ(entry.BytesReceived(), 1234u);
  EXPECT_EQ(entry.GetClientIp(), "10.0.0.7");
  EXPECT_EQ(entry.GetUserAgent(), "obs");
  EXPECT_EQ(entry.GetReferer(), "");
}

}  // namespace
