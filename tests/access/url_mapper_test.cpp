#include "access/url_mapper.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "access/geo_manager.h"
#include "access/ip_range_manager.h"
#include "core/base/absolute_url_crypto.h"
#include "core/live/live_pull_requests.h"
#include "core/live/live_test_fakes.h"
#include "support/main_log.h"
#include "support/test_support.h"
#include "dvr/dvr_manager.h"

namespace {

// Countries by address, as the test sets them.
class FakeGeo : public GeoManager {
 public:
  explicit FakeGeo(const std::string& directory) : GeoManager(directory) {}
  std::string GetCountryCode(const std::string& address) const override {
    ++lookups;
    if (address == "192.0.2.7") return "DE";
    if (address == "198.51.100.7") return "FR";
    return "";
  }
  mutable int lookups = 0;
};

class FakePulls : public ILivePullRequests {
 public:
  bool IsPullStream(const std::string& app, const std::string& stream) const override {
    return app == "pull" || (app == "pullnohls" && !stream.empty());
  }
  void RequestOnDemandHttp(const std::string&, const std::string&, int64_t) override {}
};

struct Mapped {
  RouteKind kind = RouteKind::None;
  std::string origin;
  std::string origin_path;
  bool absolute = false;
  bool tls = false;
  bool pull = false;
  bool abr_dvr = false;
  uint64_t route_origin_id = 99;
  uint32_t origin_count = 99;
  OriginSettings settings;
};

class UrlMapperTest : public ::testing::Test {
 protected:
  UrlMapperTest() : geo_(dir_.path()), mapper_(&ranges_, &geo_, Sources()) {
    registry_.SetLiveStreamInfoFactory(factory_.Get());
    SetLivePullRequests(&pulls_);
    LiveStreamSettings global;
    global.protocols = LiveProtocolFlags::kHls | LiveProtocolFlags::kDash | LiveProtocolFlags::kKwiq;
    LiveStreamSettings no_hls;
    no_hls.protocols = LiveProtocolFlags::kRtmp;
    registry_.SetRtmpSettings("h", {}, global, {{"pullnohls", no_hls}}, AbrSettings());
  }
  ~UrlMapperTest() override {
    SetLivePullRequests(nullptr);
    DvrManager::Instance().DropArchives();
  }

  LocalStreamSources Sources() {
    LocalStreamSources sources;
    sources.live_streams = &registry_;
    return sources;
  }

  test::FakeStream& Publish(const std::string& app, const std::string& stream, bool pulled = false) {
    streams_.push_back(registry_.registerStream(app, stream, kLiveProtocolRtmp, false, pulled, "", "", ""));
    return test::AsFake(streams_.back());
  }

  void SetRoutes(const std::string& json, const std::string& hash = "h1") {
    json_object* section = json_tokener_parse(json.c_str());
    ASSERT_NE(section, nullptr) << json;
    bool geo_needed = false;
    std::vector<RouteRule> routes = ReadRoutesSection(section, geo_needed);
    json_object_put(section);
    mapper_.ReplaceRules(std::move(routes), hash);
  }

  Mapped Map(const std::string& url, const std::string& host = "h", const std::string& ip = "10.0.0.1",
             const uint8_t* key = nullptr) {
    Mapped m;
    m.kind = mapper_.MapRequest(ip, host, url, m.origin, m.origin_path, key, &m.absolute, &m.tls, &m.settings,
                                &m.pull, &m.abr_dvr, &m.route_origin_id, &m.origin_count);
    return m;
  }

  std::string Json() {
    std::ostringstream out;
    mapper_.ToJson(out);
    return out.str();
  }

  test::MainLog log_;
  test::TempDir dir_;
  IPRangeManager ranges_{true};
  FakeGeo geo_;
  LiveStreamManager registry_;
  test::FakeStreamFactory factory_;
  FakePulls pulls_;
  std::vector<LiveStreamInfoPtr> streams_;
  UrlMapper mapper_;
};

TEST_F(UrlMapperTest, RoutesByHostAndPath) {
  SetRoutes(R"([
    {"host":"a.test","path":"/only-a/","origin":"oa"},
    {"path":"/live","origin":"o1","origin_path":"/"},
    {"path":"/vod/","origin":"o2","origin_path":"/","use_ssl":"true","aws_region":"eu","playlist_caching_interval":"5"},
    {"path":"/","origin":"fallthrough:8080","origin_path":"/x/"}
  ])");
  struct Case {
    std::string url, host;
    RouteKind kind;
    std::string origin, origin_path;
  };
  const Case cases[] = {
      // Key requests never reach the routes.
      {"/any/thing/hls.key?k=1", "h", RouteKind::HlsKey, "h", "/any/thing/hls.key?k=1"},
      {"/only-a/f.mp4", "a.test", RouteKind::Origin, "oa", "/f.mp4"},
      {"/only-a/f.mp4", "a.test:80", RouteKind::Origin, "oa", "/f.mp4"},
      {"/only-a/f.mp4", "a.test:8080", RouteKind::Origin, "fallthrough:8080", "/x/only-a/f.mp4"},
      {"/only-a/f.mp4", "A.test", RouteKind::Origin, "fallthrough:8080", "/x/only-a/f.mp4"},
      {"/only-a/f.mp4", "", RouteKind::Origin, "fallthrough:8080", "/x/only-a/f.mp4"},
      // A plain prefix test on the raw URL.
      {"/livestream/a.m3u8", "whatever", RouteKind::Origin, "o1", "/stream/a.m3u8"},
      {"/vod/a.mp4?x=1", "h", RouteKind::Origin, "o2", "/a.mp4?x=1"},
  };
  for (const Case& c : cases) {
    const Mapped m = Map(c.url, c.host);
    EXPECT_EQ(m.kind, c.kind) << c.url << " " << c.host;
    EXPECT_EQ(m.origin, c.origin) << c.url << " " << c.host;
    EXPECT_EQ(m.origin_path, c.origin_path) << c.url << " " << c.host;
  }
  const Mapped vod = Map("/vod/a.mp4");
  EXPECT_TRUE(vod.tls);
  EXPECT_EQ(vod.route_origin_id, 0u);
  EXPECT_EQ(vod.origin_count, 0u);
  EXPECT_EQ(vod.settings.aws_region, "eu");
  EXPECT_EQ(vod.settings.playlist_caching_interval, 5);
  EXPECT_FALSE(vod.absolute);

  mapper_.Clear();
  EXPECT_EQ(Map("/vod/a.mp4").kind, RouteKind::None);
  EXPECT_EQ(mapper_.GetHash(), "h1");
}

TEST_F(UrlMapperTest, LocalDirectories) {
  SetRoutes(R"([
    {"host":"w","path":"/vod/","origin":"file://C:\\media\\"},
    {"host":"d","path":"/vod/","origin":"file:///D:/m/"},
    {"host":"s","path":"/vod/","origin":"file:///srv/m/"},
    {"host":"n","path":"/vod/","origin":"file://C:\\media"}
  ])");
  struct Case {
    std::string host, url;
    RouteKind kind;
    std::string origin_path;
  };
  const Case cases[] = {
      {"w", "/vod/sub/a.mp4", RouteKind::Origin, "C:/media/sub/a.mp4"},
      {"d", "/vod/x.mp4", RouteKind::Origin, "D:/m/x.mp4"},
      {"s", "/vod/x.mp4", RouteKind::Origin, "/srv/m/x.mp4"},
      {"s", "/vod/x.mp4?vi=1&ai=2", RouteKind::Origin, "/srv/m/x.mp4?vi=1&ai=2"},
      {"n", "/vod/sub/a.mp4", RouteKind::Origin, "C:/mediasub/a.mp4"},
      {"s", "/vod/a..b/x.mp4", RouteKind::Origin, "/srv/m/a..b/x.mp4"},
      // The viewer's part may not climb out of the directory or hide bytes.
      {"s", "/vod/../etc/passwd", RouteKind::None, ""},
      {"s", "/vod/sub/%2e%2e/%2E%2E/etc/passwd", RouteKind::None, ""},
      {"s", "/vod/sub/..\\..\\x", RouteKind::None, ""},
      {"w", "/vod/..%5csecret.mp4", RouteKind::None, ""},
      {"s", "/vod/a%00.mp4", RouteKind::None, ""},
      {"s", "/vod/a%0a.mp4", RouteKind::None, ""},
      {"s", "/vod/a%zz.mp4", RouteKind::None, ""},
      {"s", "/vod/x.mp4?p=../../x", RouteKind::Origin, "/srv/m/x.mp4?p=../../x"},
  };
  for (const Case& c : cases) {
    const Mapped m = Map(c.url, c.host);
    EXPECT_EQ(m.kind, c.kind) << c.url;
    if (c.kind == RouteKind::Origin) {
      EXPECT_EQ(m.origin, "file://") << c.url;
      EXPECT_EQ(m.origin_path, c.origin_path) << c.url;
      // Nothing else is written for a directory.
      EXPECT_EQ(m.route_origin_id, 99u);
      EXPECT_FALSE(m.tls);
    }
  }
  EXPECT_NE(log_.Text().find("refused path='/vod/../etc/passwd' of local directory route path='/vod/'"),
            std::string::npos);
}

TEST_F(UrlMapperTest, RangeAndGeoRedirects) {
  ranges_.SetRanges({{"lo", "127.0.0.0/8"}, {"IP_R_office", "10.1.0.0/16"}});
  SetRoutes(R"([
    {"path":"/r/","origin":"a.test,,b.test","range":"lo","origin_path":"/"},
    {"path":"/g/","origin":"de.test","geo":"DE","use_ssl":"true"},
    {"path":"/g/","origin":"fr.test","geo":"FR"},
    {"path":"/e/","origin":",","range":"lo"},
    ["GEO_R_IP_R_office","/o/","office.test","/in/"],
    ["GEO_R_FR","/o/","fr2.test"],
    {"path":"/","origin":"plain"}
  ])");
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const Mapped m = Map("/r/a.mp4?s=1", "h", "127.0.0.5");
    EXPECT_EQ(m.kind, RouteKind::Redirect);
    EXPECT_EQ(m.origin_path, "/a.mp4?s=1");
    EXPECT_EQ(m.route_origin_id, 99u);  // redirects leave the route outputs alone
    seen.push_back(m.origin);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a.test", "b.test", "a.test"}));
  EXPECT_EQ(Map("/r/a.mp4", "h", "10.0.0.1").origin, "plain");  // outside the range: the next route

  const Mapped de = Map("/g/x", "h", "192.0.2.7");
  EXPECT_EQ(de.kind, RouteKind::Redirect);
  EXPECT_EQ(de.origin, "de.test");
  EXPECT_TRUE(de.tls);
  EXPECT_EQ(Map("/g/x", "h", "198.51.100.7").origin, "fr.test");
  EXPECT_EQ(Map("/g/x", "h", "203.0.113.1").origin, "plain");  // no country never matches
  EXPECT_NE(log_.Text().find("unable to detect country code for IP '203.0.113.1'"), std::string::npos);
  EXPECT_NE(log_.Text().find("country code for IP '198.51.100.7' is 'FR'"), std::string::npos);

  // A condition without targets is passed over.
  EXPECT_EQ(Map("/e/x", "h", "127.0.0.1").origin, "plain");
  // Array form: an "IP_R_" condition is a range name, any other a country.
  const Mapped office = Map("/o/f", "h", "10.1.2.3");
  EXPECT_EQ(office.origin, "office.test");
  EXPECT_EQ(office.origin_path, "/in/f");
  EXPECT_EQ(Map("/o/f", "h", "198.51.100.7").origin, "fr2.test");
}

TEST_F(UrlMapperTest, CountryLookedUpOncePerRequest) {
  SetRoutes(R"([{"path":"/","origin":"a","geo":"XX"},{"path":"/","origin":"b","geo":"YY"},{"path":"/","origin":"c"}])");
  EXPECT_EQ(Map("/f", "h", "192.0.2.7").origin, "c");
  EXPECT_EQ(geo_.lookups, 1);
  SetRoutes(R"([{"path":"/","origin":"c"}])");
  EXPECT_EQ(Map("/f", "h", "192.0.2.7").origin, "c");
  EXPECT_EQ(geo_.lookups, 1);  // no geo route, no lookup
}

TEST_F(UrlMapperTest, FallbackOrigins) {
  SetRoutes(R"([
    {"path":"/v/","origin":"own","origin_path":"/o/","aws_access_key_id":"k","fallback_origins":[
      {"origin":"f1","origin_path":"/p1/","use_ssl":true},
      {"origin":"","origin_path":"/dropped/"},
      {"origin":"f2","use_ssl":"true","other":5}]}
  ])");
  Mapped first = Map("/v/a.ts");
  EXPECT_EQ(first.kind, RouteKind::Origin);
  EXPECT_EQ(first.origin, "own");
  EXPECT_EQ(first.origin_path, "/o/a.ts");
  EXPECT_EQ(first.origin_count, 3u);
  EXPECT_EQ(first.settings.aws_access_key_id, "k");
  const uint64_t own_id = first.route_origin_id;

  // The own origin failed: the index moves to F1.
  uint64_t id = own_id;
  std::string origin, origin_path;
  bool tls = false;
  ASSERT_TRUE(mapper_.GetNextOrigin("/v/a.ts", id, origin, origin_path, tls));
  EXPECT_EQ(origin, "f1");
  EXPECT_EQ(origin_path, "/p1/a.ts");
  EXPECT_TRUE(tls);
  EXPECT_EQ(id >> 32, own_id >> 32);
  const uint64_t f1_id = id;
  // A second session reporting the own origin gets F1 without moving on.
  uint64_t second = own_id;
  ASSERT_TRUE(mapper_.GetNextOrigin("/v/b.ts", second, origin, origin_path, tls));
  EXPECT_EQ(origin, "f1");
  EXPECT_EQ(second, f1_id);
  EXPECT_EQ(Map("/v/c.ts").origin, "f1");  // later requests use F1
  // F1 fails: F2 (whose path defaulted to "/"); F2 fails: back to the own one.
  ASSERT_TRUE(mapper_.GetNextOrigin("/v/a.ts", id, origin, origin_path, tls));
  EXPECT_EQ(origin, "f2");
  EXPECT_EQ(origin_path, "/a.ts");
  ASSERT_TRUE(mapper_.GetNextOrigin("/v/a.ts", id, origin, origin_path, tls));
  EXPECT_EQ(origin, "own");
  EXPECT_FALSE(tls);
  EXPECT_EQ(id, own_id);
  // The URL must still belong to the route.
  EXPECT_FALSE(mapper_.GetNextOrigin("/w/a.ts", id, origin, origin_path, tls));

  // Ids of a replaced set never match the new one.
  SetRoutes(R"([{"path":"/v/","origin":"own","fallback_origins":[{"origin":"f1"}]}])", "h2");
  uint64_t old = own_id;
  EXPECT_FALSE(mapper_.GetNextOrigin("/v/a.ts", old, origin, origin_path, tls));
  EXPECT_NE(Map("/v/a.ts").route_origin_id, own_id);
  // A route with one origin has nothing to switch to.
  SetRoutes(R"([{"path":"/v/","origin":"own"}])", "h3");
  uint64_t single = Map("/v/a.ts").route_origin_id;
  EXPECT_EQ(single, 0u);
  EXPECT_FALSE(mapper_.GetNextOrigin("/v/a.ts", single, origin, origin_path, tls));
}

TEST_F(UrlMapperTest, RouteElements) {
  SetRoutes(R"([
    {"path":"/a/","origin":"a","use_ssl":true},
    {"path":"/b/","origin":"b","extra":1},
    {"path":"/c/","origin":"c","playlist_caching_interval":1.5},
    {"path":"/d/","origin":"d","fallback_origins":{"origin":"x"}},
    {"path":"/e/","origin":"e","fallback_origins":["x"]},
    {"path":"/f/","origin":"f","aws_secret_access_key":"s3cr3t","extra":[1]},
    null,
    7,
    "text",
    {"path":"/ok/","origin":"file_https://bucket/x","playlist_caching_interval":-1,"force_caching_as_vod":"true"},
    {}
  ])");
  EXPECT_EQ(mapper_.GetRouteCount(), 2u);
  const std::string text = log_.Text();
  EXPECT_NE(text.find(R"(failed to process route r='{"path":"\/a\/","origin":"a","use_ssl":true}', skipping it)"),
            std::string::npos);
  EXPECT_NE(text.find("failed to process route r='7', skipping it"), std::string::npos);
  EXPECT_NE(text.find("failed to process route r='\"text\"', skipping it"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);  // storage keys stay out of the log

  const Mapped ok = Map("/ok/y");
  EXPECT_TRUE(ok.tls);  // remote storage over https
  EXPECT_EQ(ok.settings.playlist_caching_interval, -1);
  EXPECT_TRUE(ok.settings.force_caching_as_vod);
  // {} is a catch-all route to an empty origin, as the panel sent it.
  EXPECT_EQ(Map("/zzz").origin, "");
  EXPECT_EQ(Map("/zzz").kind, RouteKind::Origin);
}

TEST_F(UrlMapperTest, WrittenBackAndReadAgain) {
  const std::string routes = R"([
    {"host":"h:81","path":"/v/","origin":"own","origin_path":"/o/","aws_access_key_id":"k","aws_secret_access_key":"s",
     "aws_region":"r","aws_signature_version":"4","playlist_caching_interval":7,"force_caching_as_vod":"true",
     "fallback_origins":[{"origin":"f1","origin_path":"/p1/","use_ssl":true}]},
    {"path":"/g/","origin":"a,b","geo":"D\"E"},
    ["GEO_R_IP_R_of\"fice","/o/","office.test"],
    {"origin":"file_https://bucket/x"}
  ])";
  SetRoutes(routes, "ha\"sh");
  const std::string json = Json();
  EXPECT_EQ(json,
            R"("RoutesHash":"ha\"sh","Routes":[)"
            R"({"host":"h:81","path":"\/v\/","origin":"own","origin_path":"\/o\/","use_ssl":"false","geo":"","range":"",)"
            R"("aws_access_key_id":"k","aws_secret_access_key":"s","aws_signature_version":"4","aws_region":"r",)"
            R"("playlist_caching_interval":"7","force_caching_as_vod":"true",)"
            R"("fallback_origins":[{"origin":"f1","origin_path":"\/p1\/","use_ssl":true}]},)"
            R"({"host":"","path":"\/g\/","origin":"a,b","origin_path":"\/","use_ssl":"false","geo":"D\"E","range":""},)"
            R"({"host":"","path":"\/o\/","origin":"office.test","origin_path":"\/","use_ssl":"false","geo":"",)"
            R"("range":"IP_R_of\"fice"},)"
            R"({"host":"","path":"\/","origin":"file_https:\/\/bucket\/x","origin_path":"\/","use_ssl":"true",)"
            R"("geo":"","range":""}])");
  // Read back, the written set writes the same bytes and maps the same.
  json_object* parsed = json_tokener_parse(("{" + json + "}").c_str());
  ASSERT_NE(parsed, nullptr);
  json_object* section = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(parsed, "Routes", &section));
  bool geo_needed = false;
  UrlMapper again(&ranges_, &geo_, Sources());
  again.ReplaceRules(ReadRoutesSection(section, geo_needed), "ha\"sh");
  json_object_put(parsed);
  EXPECT_TRUE(geo_needed);
  std::ostringstream out;
  again.ToJson(out);
  EXPECT_EQ(out.str(), json);
}

TEST_F(UrlMapperTest, AbsoluteUrls) {
  SetRoutes(R"([{"path":"/","origin":"routed"}])");
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string iv, check, cipher;
  ASSERT_TRUE(Utils::EncryptAbsoluteUrl(key, "https://cdn.test:8443/path/seg1.ts?token=a/b", iv, check, cipher));
  auto encode = [](std::string text) {
    for (size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at)) text.replace(at, 1, "%2F");
    return text;
  };
  const std::string query =
      "?tarvexabsoluteurl=" + encode(cipher) + "&tarvexurlhash=" + encode(check) + "&tarvexurliv=" + encode(iv);
  const std::string url = "/app/tarvex-absolute-url-seg1.ts" + query;

  const Mapped m = Map(url, "h", "10.0.0.1", key);
  EXPECT_EQ(m.kind, RouteKind::Origin);
  EXPECT_EQ(m.origin, "cdn.test:8443");
  EXPECT_EQ(m.origin_path, "/path/seg1.ts?token=a/b");  // nothing of the viewer's path is added
  EXPECT_TRUE(m.absolute);
  EXPECT_TRUE(m.tls);

  // No key, a missing parameter, another key or a changed check value: no
  // route at all (the routes are not asked).
  const uint8_t zero[16] = {};
  uint8_t other[16];
  for (int i = 0; i < 16; ++i) other[i] = static_cast<uint8_t>(i);
  std::string tampered = url;
  const size_t hash_at = tampered.find("tarvexurlhash=") + 14;
  tampered[hash_at] = tampered[hash_at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Map(url, "h", "10.0.0.1", nullptr).kind, RouteKind::None);
  EXPECT_EQ(Map(url, "h", "10.0.0.1", zero).kind, RouteKind::None);
  EXPECT_EQ(Map("/app/tarvex-absolute-url-seg1.ts?tarvexabsoluteurl=x", "h", "10.0.0.1", key).kind, RouteKind::None);
  EXPECT_EQ(Map(url, "h", "10.0.0.1", other).kind, RouteKind::None);
  const Mapped bad = Map(tampered, "h", "10.0.0.1", key);
  EXPECT_EQ(bad.kind, RouteKind::None);
  EXPECT_FALSE(bad.absolute);
  EXPECT_NE(log_.Text().find("failed to decrypt absolute url='/app/tarvex-absolute-url-seg1.ts?"), std::string::npos);

  // A decrypted text that is no URL with a path falls through to the routes.
  ASSERT_TRUE(Utils::EncryptAbsoluteUrl(key, "not a url", iv, check, cipher));
  const std::string odd = "/tarvex-absolute-url-x?tarvexabsoluteurl=" + encode(cipher) + "&tarvexurlhash=" +
                          encode(check) + "&tarvexurliv=" + encode(iv);
  EXPECT_EQ(Map(odd, "h", "10.0.0.1", key).origin, "routed");
}

TEST_F(UrlMapperTest, LocalStreams) {
  SetRoutes(R"([{"path":"/","origin":"routed"}])");
  test::FakeStream& cam = Publish("live", "cam");
  cam.dash_on = true;
  Publish("live", "nohls").hls_on = false;
  Publish("live", "pulled", true);
  test::FakeStream& thumbs = Publish("live", "thumbs");
  thumbs.mp4_thumbnail = std::make_shared<const LiveThumbnailImage>(LiveThumbnailImage{std::vector<uint8_t>(3, 1), 5});
  // A recorded archive of live/arch in a directory of its own.
  test::TempDir dvr_dir;
  DvrStreamSettings dvr;
  dvr.app = "live";
  dvr.stream = "arch";
  dvr.path = dvr_dir.path();
  DvrManager::Instance().SetSettings("url-mapper-" + dvr_dir.path(), {dvr});
  ASSERT_NE(DvrManager::Instance().CreateArchive("live", "arch"), nullptr);

  struct Case {
    std::string url;
    RouteKind kind;
    std::string origin;
    bool pull;
  };
  const Case cases[] = {
      {"/a.ts", RouteKind::None, "", false},                       // no stream part: never routed
      {"/vod/movie/seg.ts", RouteKind::Origin, "routed", false},   // unknown: the routes decide
      {"/live/nohls/playlist.m3u8", RouteKind::None, "", false},   // HLS off, despite the route
      {"/live/cam/playlist.m3u8?x=1", RouteKind::LiveHls, "cameras://", false},
      {"/live/cam/l_1_2.ts", RouteKind::LiveHls, "cameras://", false},
      // fMP4 HLS media by either name; another ".mp4" is a file the routes serve
      {"/live/cam/v_0_1000_4.mp4", RouteKind::LiveHls, "cameras://", false},
      {"/live/cam/video_1.mp4", RouteKind::LiveHls, "cameras://", false},
      {"/live/cam/video_1.fmp4", RouteKind::LiveHls, "cameras://", false},
      {"/live/cam/movie.mp4", RouteKind::Origin, "routed", false},
      {"/live/cam/manifest.mpd", RouteKind::LiveDash, "req.host", false},
      {"/live/%63am/manifest.mpd", RouteKind::LiveDash, "req.host", false},  // decoded before the lookup
      {"/live/nohls/manifest.mpd", RouteKind::None, "", false},    // DASH off
      {"/live/pulled/chunks.m3u8", RouteKind::LiveHls, "cameras://", true},
      {"/pull/s/playlist.m3u8", RouteKind::LiveHls, "cameras://", true},  // pullable, HLS enabled
      {"/pull/s/manifest.mpd", RouteKind::LiveDash, "req.host", true},
      {"/pullnohls/s/playlist.m3u8", RouteKind::None, "", false},  // pullable, HLS not enabled
      {"/pull/s/mpeg.2ts", RouteKind::None, "", false},            // MPEG-TS not enabled for pulls
      {"/live/none/mpeg.2ts", RouteKind::None, "", false},
      {"/live/none/icecast.audio", RouteKind::None, "", false},
      {"/live/thumbs/thumbnail.mp4", RouteKind::ThumbnailMp4, "cameras://", false},
      {"/live/thumbs/thumbnail.jpg", RouteKind::None, "", false},
      {"/live/arch/dvr_s_p3_720000.m4s", RouteKind::DvrDash, "req.host", false},
      {"/live/arch/manifest_dvr.mpd", RouteKind::DvrDash, "req.host", false},
      {"/live/arch/playlist_dvr.m3u8", RouteKind::DvrHls, "req.host", false},
      {"/live/cam/playlist_dvr.m3u8", RouteKind::Origin, "routed", false},  // no archive, no ABR set
      {"/live/cam/dvr_s_p3_720000.m4s", RouteKind::LiveDash, "req.host", false},
  };
  for (const Case& c : cases) {
    const Mapped m = Map(c.url, "req.host");
    EXPECT_EQ(m.kind, c.kind) << c.url;
    EXPECT_EQ(m.origin, c.origin) << c.url;
    EXPECT_EQ(m.pull, c.pull) << c.url;
    if (c.kind != RouteKind::None && c.kind != RouteKind::Origin) {
      EXPECT_EQ(m.origin_path, c.url) << c.url;
    }
  }
}

TEST_F(UrlMapperTest, WebsocketRoutes) {
  Publish("live", "on").kwiq_on = true;
  Publish("live", "off");
  EXPECT_EQ(mapper_.GetWebsocketRoute("/live/on?x"), RouteKind::Websocket);
  EXPECT_EQ(mapper_.GetWebsocketRoute("/live/off"), RouteKind::None);
  EXPECT_EQ(mapper_.GetWebsocketRoute("/live/unknown"), RouteKind::None);
  EXPECT_EQ(mapper_.GetWebsocketRoute("/pull/some/deep"), RouteKind::Websocket);  // app enables KWIQ
  EXPECT_EQ(mapper_.GetWebsocketRoute("/pullnohls/s"), RouteKind::None);
  EXPECT_EQ(mapper_.GetWebsocketRoute("/live"), RouteKind::None);
  EXPECT_EQ(mapper_.GetWebsocketRoute("/live/%zz"), RouteKind::None);
}

}  // namespace

namespace {

// An HTTP origin is a host[:port]: one that holds a path (the route's own
// or a fallback's) is refused at load; local directories, remote storage
// and redirect routes keep theirs.
TEST(RouteOrigins, AnOriginHoldingAPathIsRefusedAtLoad) {
  struct Case {
    std::string route;
    bool kept;
  };
  const Case cases[] = {
      {R"({"path":"/live/","origin":"127.0.0.1:8080/live/"})", false},
      {R"({"path":"/a/","origin":"o:80","fallback_origins":[{"origin":"f:80/x"}]})", false},
      {R"(["", "/b/", "o:80/b/", "/"])", false},
      {R"({"path":"/c/","origin":"o:8080","origin_path":"/c/"})", true},
      {R"({"path":"/d/","origin":"file:///srv/vod"})", true},
      {R"({"path":"/e/","origin":"file_https://bucket.example/base"})", true},
      {R"({"geo":"FR","path":"/f/","origin":"a.example/x,b.example/y"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    json_object* section = json_tokener_parse(("[" + c.route + "]").c_str());
    ASSERT_NE(section, nullptr);
    bool geo_needed = false;
    EXPECT_EQ(ReadRoutesSection(section, geo_needed).size(), c.kept ? 1u : 0u);
    json_object_put(section);
  }
}

}  // namespace
