// The text side of edge proxying: what an origin receives, under which key
// its objects are shared, which names are playlists, the path markers, and
// the absolute-URL pass over rewritten playlists.
#include "core/http/origin_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/absolute_url_crypto.h"
#include "core/base/session_types.h"
#include "core/base/time_service.h"
#include "core/base/url_query.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/statistics.h"

namespace {

HttpView View(const std::string& text) { return HttpView{text.data(), text.size()}; }

TEST(RenderOriginRequest, ExactBytes) {
  const std::string name = "Accept-Language";
  const std::string value = "x";
  const std::vector<std::pair<HttpView, HttpView>> headers = {{View(name), View(value)}};
  struct Case {
    const char* name;
    OriginRequestFields fields;
    std::string expected;
  };
  OriginRequestFields plain;
  plain.user_agent = "UA/1";
  plain.forwarded_for = "127.0.0.1";
  OriginRequestFields ranged = plain;
  ranged.range = "bytes=100-199";
  ranged.forwarded_for.clear();
  OriginRequestFields passed = plain;
  passed.head = true;
  passed.passed_headers = &headers;
  passed.passed_prefix = "X-Peer-Header-";
  const Case cases[] = {
      {"get with forwarded", plain,
       "GET /x/seg1.ts HTTP/1.0\r\nHost: 127.0.0.1:81\r\nUser-Agent: UA/1\r\nX-Forwarded-For: 127.0.0.1\r\n"
       "Accept: */*\r\n\r\n"},
      {"range, no forwarded", ranged,
       "GET /x/seg1.ts HTTP/1.0\r\nHost: 127.0.0.1:81\r\nUser-Agent: UA/1\r\nRange: bytes=100-199\r\n"
       "Accept: */*\r\n\r\n"},
      {"head with passed headers", passed,
       "HEAD /x/seg1.ts HTTP/1.0\r\nHost: 127.0.0.1:81\r\nUser-Agent: UA/1\r\nX-Forwarded-For: 127.0.0.1\r\n"
       "X-Peer-Header-Accept-Language: x\r\nAccept: */*\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderOriginRequest("/x/seg1.ts", "127.0.0.1:81", c.fields), c.expected) << c.name;
  }
}

TEST(AdjustOriginUrl, ViewerParametersAndSignature) {
  struct Case {
    const char* url;
    uint32_t type;
    const char* stored;
    const char* expected;
  } cases[] = {
      {"/a/seg.ts?tarvexsessionid=5", 1, "", "/a/seg.ts"},
      {"/a/seg.ts?x=1&tarvexsessionid=5", 1, "", "/a/seg.ts"},
      {"/a/seg.ts?x=1&tarvexsessionid=5", 1, "token=9", "/a/seg.ts?x=1&token=9"},
      {"/a/seg.ts?x=1", 1, "token=9", "/a/seg.ts?x=1"},
      {"/a/seg.ts?qorAuthSign=abc&tarvexsessionid=5", 1, "", "/a/seg.ts"},
      // A viewer's LL-HLS blocking reload keeps its directives for the origin.
      {"/ll/chunks.m3u8?tarvexsessionid=5&_HLS_msn=12&_HLS_part=3", 1, "", "/ll/chunks.m3u8?_HLS_msn=12&_HLS_part=3"},
      {"/ll/chunks.m3u8?tarvexsessionid=5&_HLS_msn=12&_HLS_part=3&_HLS_skip=YES", 1, "token=9",
       "/ll/chunks.m3u8?token=9&_HLS_msn=12&_HLS_part=3&_HLS_skip=YES"},
      {"/a/movie.mp4?qorAuthSign=abc", 2, "", "/a/movie.mp4"},
      {"/a/movie.mp4?x=1&qorAuthSign=abc", 2, "", "/a/movie.mp4?x=1"},
      {"/s/v.isml/TarvexSession(77)/QualityLevels(1)/Fragments(video=0)", 3, "WowzaSessions(5)",
       "/s/v.isml/WowzaSessions(5)/QualityLevels(1)/Fragments(video=0)"},
      {"/s/v.isml/QualityLevels(1)/TarvexSession(77)", 3, "", "/s/v.isml/QualityLevels(1)"},
      // HDS: the viewer's tag gives way to the origin's own parameters.
      {"/h/stream0_tarvexsession42Seg1-Frag1", 4, "", "/h/stream0Seg1-Frag1"},
      {"/h/s_tarvexsession42_qYWJj_b800Seg1-Frag1", 4, "w123", "/h/s_w123_b800Seg1-Frag1"},
      {"/h/s_tarvexsession42_b800.abst?qorAuthSign=abc", 4, "$1", "/h/s_$1_b800.abst"},
  };
  for (const auto& c : cases) EXPECT_EQ(AdjustOriginUrl(c.url, c.type, c.stored), c.expected) << c.url;
}

TEST(BlockingReloadDirectives, OneSpellingWhateverTheOrder) {
  EXPECT_EQ(BlockingReloadDirectives("/ll/chunks.m3u8"), "");
  EXPECT_EQ(BlockingReloadDirectives("/ll/chunks.m3u8?tarvexsessionid=5"), "");
  EXPECT_EQ(BlockingReloadDirectives("/ll/chunks.m3u8?_HLS_part=2"), "");  // a part alone asks for nothing
  EXPECT_EQ(BlockingReloadDirectives("/ll/chunks.m3u8?_HLS_part=2&x=1&_HLS_msn=7"), "?_HLS_msn=7&_HLS_part=2");
  EXPECT_EQ(BlockingReloadDirectives("/ll/chunks.m3u8?_HLS_skip=v2&_HLS_msn=7"), "?_HLS_msn=7&_HLS_skip=v2");
}

TEST(MakeOriginCacheKey, ForeignMarkersLeaveTheKey) {
  struct Case {
    uint32_t type;
    bool playlist_caching;
    const char* path;
    const char* expected;
  } cases[] = {
      {1, false, "/live/stream/media_w123_45.ts?x=1", "o:8080/live/stream/media_45.ts"},
      {1, false, "/live/s/chunklist_w123.m3u8", "o:8080/live/s/chunklist_w123.m3u8"},
      {1, true, "/live/s/chunklist_w123.m3u8", "o:8080/live/s/chunklist.m3u8"},
      {7, false, "/live/s/chunk_w1234_qABC=.m4s", "o:8080/live/s/chunk.m4s"},
      {3, false, "/s/WowzaSessions(42)/x.ismv", "o:8080/s//x.ismv"},
      {2, false, "/vod/movie.mp4?tarvexsessionid=7", "o:8080/vod/movie.mp4"},
      // Every viewer of one HDS fragment shares its object.
      {4, false, "/h/s_tarvexsession42_b800Seg1-Frag1", "o:8080/h/s_b800Seg1-Frag1"},
      {4, false, "/h/s_w123_b800Seg1-Frag1", "o:8080/h/s_b800Seg1-Frag1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeOriginCacheKey("o:8080", c.path, c.type, c.playlist_caching), c.expected) << c.path;
  }
}

TEST(IsUnsafeOriginPath, DotSegmentsRawOrEncoded) {
  const struct {
    const char* path;
    bool unsafe;
  } cases[] = {
      {"/x/seg1.ts", false},       {"/x/..seg.ts", false},      {"/x/a.b/c.ts?p=../q", false},
      {"/x/../etc/passwd", true},  {"/x/./seg.ts", true},       {"/x/%2e%2E/y", true},
      {"/x/%2E/y", true},          {"/x/..", true},             {"/x/..%2fy", true},
      {"/x/..\\y", true},          {"/x/%zz", true},            {"/x/%41.ts", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnsafeOriginPath(c.path), c.unsafe) << c.path;
}

TEST(GetOriginPlaylistType, NamesAndContentTypes) {
  const struct {
    const char* url;
    const char* type;
    int expected;
  } cases[] = {
      {"/a/list.m3u8", "application/vnd.apple.mpegurl", 1},
      {"/a/list", "audio/mpegurl; charset=x", 1},
      {"/a/list.m3u8", "application/octet-stream", 1},
      {"/a/list.m3u8", "text/plain; charset=utf-8", 1},
      {"/a/list.m3u8", "video/mp2t", 0},
      {"/a/v.isml/Manifest(format=m3u8-aapl)", "text/xml", 1},
      {"/a/m.mpd", "video/mp4", 7},
      {"/a/v.isml/Manifest(format=mpd-time-csf)", "", 7},
      {"/a/v.isml/Manifest", "text/xml", 3},
      {"/a/v.isml/Manifest", "text/html", 0},
      {"/a/manifest.f4m", "video/f4m", 4},
      {"/a/seg.ts", "application/octet-stream", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(GetOriginPlaylistType(c.url, c.type), c.expected) << c.url << " " << c.type;
}

TEST(PathSessionMarkers, OwnAndForeign) {
  std::string path = "/s/v.isml/QualityLevels(1)/TarvexSession(77)";
  EXPECT_TRUE(ReplacePathSessionId(path, ""));
  EXPECT_EQ(path, "/s/v.isml/QualityLevels(1)");
  path = "/s/TarvexSession(7a)/x";
  EXPECT_FALSE(ReplacePathSessionId(path, ""));
  path = "/s/WowzaSessions(42)/x.ismv";
  EXPECT_TRUE(RemoveForeignPathSessions(path));
  EXPECT_EQ(path, "/s//x.ismv");
  path = "/s/WowzaSessions(4x)/x.ismv";
  EXPECT_FALSE(RemoveForeignPathSessions(path));
  uint32_t id = 0;
  EXPECT_TRUE(ParsePathSessionId("/a/TarvexSession(42)/b", id));
  EXPECT_EQ(id, 42u);
  for (const char* bad : {"/a/TarvexSession()/b", "/a/TarvexSession(4a)/b", "/a/TarvexSession(0)/b"}) {
    EXPECT_FALSE(ParsePathSessionId(bad, id)) << bad;
  }
  std::string chunk = "/live/s/chunk_w1234_qABC=.m4s";
  StripChunklistSessionMarker(chunk);
  EXPECT_EQ(chunk, "/live/s/chunk.m4s");
}

class FixedClock final : public ITimeService {
 public:
  int64_t Now() override { return 1700000000; }
};

// Decodes one "tarvex-absolute-url-" entry back to the URL it hides.
std::string DecodeEntry(const std::string& line, const SessionUrlKey& key) {
  auto field = [&](const std::string& name) {
    const size_t at = line.find("&" + name + "=");
    if (at == std::string::npos) return std::string();
    const size_t from = at + name.size() + 2;
    const size_t end = line.find('&', from);
    return UnescapeSlashes(line.substr(from, end == std::string::npos ? std::string::npos : end - from));
  };
  std::string url;
  if (!Utils::DecryptAbsoluteUrl(key.data(), field("tarvexabsoluteurl"), field("tarvexurliv"), field("tarvexurlhash"),
                                 url)) {
    return "<undecodable>";
  }
  return url;
}

TEST(PostProcessRemoteM3U8Playlist, AbsoluteEntriesFollowTheOriginScheme) {
  FixedClock clock;
  Statistics statistics(&clock);
  SessionManager sessions(&statistics, &clock, nullptr);
  int32_t status = 0;
  const uint32_t id = sessions.OpenSession(SessionTypes::kHls, "10.0.0.1", "h", "/edge/a/list.m3u8", "UA", "", "",
                                           status, "", false, nullptr, false);
  ASSERT_NE(id, 0u);
  for (const bool tls : {false, true}) {
    std::string playlist =
        "#EXTM3U\n#EXTINF:2,\nchunk1.ts?tarvexsessionid=1\n\n#EXTINF:2,\nhttp://cdn.example/z/chunk2.ts\n";
    ASSERT_TRUE(PostProcessRemoteM3U8Playlist(playlist, &sessions, "h:81", "/a/b/list.m3u8?t=1", true, tls, id, ""));
    SessionUrlKey key{};
    ASSERT_TRUE(sessions.GetSessionUrlKey(id, key));
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < playlist.size()) {
      const size_t end = playlist.find('\n', start);
      lines.push_back(playlist.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(lines.size(), 6u) << playlist;
    EXPECT_EQ(lines[0], "#EXTM3U");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[2].rfind("tarvex-absolute-url-chunk1.ts?tarvexsessionid=1&tarvexabsoluteurl=", 0), 0u)
        << lines[2];
    EXPECT_EQ(DecodeEntry(lines[2], key),
              std::string(tls ? "https" : "http") + "://h:81/a/b/chunk1.ts?tarvexsessionid=1");
    EXPECT_EQ(DecodeEntry(lines[5], key), "http://cdn.example/z/chunk2.ts");
  }
  // Without the absolute flag relative entries stay, behind the prefix.
  std::string relative = "#EXTM3U\nchunk1.ts\n";
  ASSERT_TRUE(PostProcessRemoteM3U8Playlist(relative, &sessions, "h:81", "/a/list.m3u8", false, false, id, "http://e"));
  EXPECT_EQ(relative, "#EXTM3U\nhttp://e/chunk1.ts\n");
}

}  // namespace
