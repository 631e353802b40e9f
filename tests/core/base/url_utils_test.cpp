#include "core/base/url_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/ip_address.h"
#include "support/test_support.h"

namespace {

TEST(UrlUtils, SplitUrl) {
  struct Case {
    std::string url, default_scheme;
    bool host_only, ok;
    std::string scheme, host, path;
  };
  const Case cases[] = {
      {"rtmp://h:1935/a/b?x=1", "", false, true, "rtmp", "h:1935", "/a/b?x=1"},
      {"h:8080/live", "http", false, true, "http", "h:8080", "/live"},
      {"h:8080/live", "", false, false, "", "", ""},
      {"http://host", "", false, false, "", "", ""},
      {"http://host", "", true, true, "http", "host", ""},
      {"://host/x", "https", false, true, "https", ":", "//host/x"},
      {"HTTP://u:p@host/", "", false, true, "HTTP", "u:p@host", "/"},
      {"", "http", true, false, "", "", ""},
  };
  for (const Case& c : cases) {
    std::string scheme, host, path;
    EXPECT_EQ(Utils::SplitUrl(c.url, scheme, host, path, c.default_scheme, c.host_only), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(scheme, c.scheme) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
}

TEST(UrlUtils, SplitStreamPathByType) {
  struct Case {
    int type;
    std::string path;
    bool strip_query, application_only, ok;
    std::string application, stream, file;
  };
  const Case cases[] = {
      {1, "/live/stream/playlist.m3u8?a=1", true, false, true, "live", "stream", "playlist.m3u8"},
      {8, "/live/stream/playlist.m3u8?a=1", true, false, true, "live", "stream/playlist.m3u8", ""},
      {9, "/live/stream?a=1", false, false, true, "live", "stream?a=1", ""},
      {3, "/vod/movie.ism/QualityLevels(800000)/Fragments(video=0)", true, false, true, "vod", "movie.ism", ""},
      {3, "/vod/movie.ism/Manifest", true, false, true, "vod", "movie.ism", ""},
      {3, "/vod/movie.ism", true, false, false, "vod", "", ""},
      {1, "/live/stream", true, false, true, "live", "stream", ""},
      {7, "/a/b/c/manifest.mpd", true, false, true, "a", "b/c", "manifest.mpd"},
      {1, "/abc", true, false, false, "", "", ""},
      {1, "/abc", true, true, true, "abc", "", ""},
      {1, "/ab", true, false, false, "", "", ""},
      {1, "live/stream", true, false, false, "", "", ""},
      {12, "/ads/x/y", true, false, false, "ads", "", ""},
      {14, "/a/b/c", true, false, true, "a", "b", "c"},  // thumbnails split as HLS
      {15, "/a/b/c", true, false, false, "a", "", ""},
      {-1, "/a/b/c", true, false, false, "a", "", ""},
  };
  for (const Case& c : cases) {
    std::string application, stream, file;
    EXPECT_EQ(Utils::SplitStreamPath(c.type, c.path, application, stream, &file, c.strip_query, c.application_only),
              c.ok)
        << c.type << " " << c.path;
    EXPECT_EQ(application, c.application) << c.path;
    if (!c.ok) continue;
    EXPECT_EQ(stream, c.stream) << c.path;
    EXPECT_EQ(file, c.file) << c.path;
  }
}

TEST(UrlUtils, StreamUrlAppStreamAndSegments) {
  std::vector<std::string> parts;
  ASSERT_TRUE(Utils::SplitStreamUrl("rtsp://cam:554/app/s1?x", parts));
  EXPECT_EQ(parts, (std::vector<std::string>{"rtsp", "cam:554", "app", "s1?x"}));
  parts.clear();
  ASSERT_TRUE(Utils::SplitStreamUrl("rtmp://host", parts));
  EXPECT_EQ(parts, (std::vector<std::string>{"rtmp", "host", "", ""}));
  EXPECT_FALSE(Utils::SplitStreamUrl("host/app", parts));

  EXPECT_EQ(Utils::StripQuery("/a/b?x=1?y"), "/a/b");
  EXPECT_EQ(Utils::StripQuery("/a/b"), "/a/b");
  EXPECT_EQ(Utils::SplitAppStream("live/a/b"), std::make_pair(std::string("live"), std::string("a/b")));
  EXPECT_EQ(Utils::SplitAppStream("live"), std::make_pair(std::string("live"), std::string()));
  std::string application = "keep", stream = "keep";
  EXPECT_FALSE(Utils::SplitAppStream("live", application, stream));
  EXPECT_EQ(application, "keep");
  EXPECT_TRUE(Utils::SplitAppStream("live/s", application, stream));
  EXPECT_EQ(stream, "s");

  EXPECT_EQ(Utils::FirstPathSegment("/app/stream/x"), "app");
  EXPECT_EQ(Utils::FirstPathSegment("app/stream"), "app");
  EXPECT_EQ(Utils::FirstPathSegment("/app"), "");
  EXPECT_EQ(Utils::FirstPathSegment(""), "");

  std::string name = "seg.ts";
  Utils::InsertBeforeExtension(name, "_1");
  EXPECT_EQ(name, "seg_1.ts");
  name = "a.b/file";
  Utils::InsertBeforeExtension(name, "_1");
  EXPECT_EQ(name, "a_1.b/file");
  name = "file";
  Utils::InsertBeforeExtension(name, "_1");
  EXPECT_EQ(name, "file_1");
  Utils::InsertBeforeExtension(name, nullptr);
  Utils::InsertBeforeExtension(name, "");
  EXPECT_EQ(name, "file_1");
}

TEST(UrlUtils, ResolveUrlReference) {
  const std::string base = "http://h:8080/dir/sub/a?x=1#f";
  const std::pair<std::string, std::string> cases[] = {
      {"https://other/x?y", "https://other/x?y"},
      {"HTTP://Other", "HTTP://Other/"},
      {"http://o?q=1", "http://o/?q=1"},
      {"http://o/a/../b#frag", "http://o/b"},
      {"//cdn.test/p", "http://cdn.test/p"},
      {"/abs/./x", "http://h:8080/abs/x"},
      {"b?y=2", "http://h:8080/dir/sub/b?y=2"},
      {"../c", "http://h:8080/dir/c"},
      {"../../../../c", "http://h:8080/c"},
      {"./", "http://h:8080/dir/sub/"},
      {"..", "http://h:8080/dir/"},
      {"?z=3", "http://h:8080/dir/sub/a?z=3"},
      {"#only", "http://h:8080/dir/sub/a?x=1"},
      {"ftp://f/x", "ftp://f/x"},
      {"mailto:a@b", "mailto:a@b"},
      {"", ""},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(Utils::ResolveUrlReference(base, reference), expected) << reference;
  }
  EXPECT_EQ(Utils::ResolveUrlReference("http://h", "x"), "http://h/x");
  EXPECT_EQ(Utils::ResolveUrlReference("no-scheme/path", "x"), "");
  EXPECT_EQ(Utils::ResolveUrlReference("http:///path", "x"), "");
}

TEST(UrlUtils, SanitizePathLeavesNoParentSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/../../b", "/a/././b"},
      {"../x", "./x"},
      {"/a/..", "/a/."},
      {"..", "."},
      {"/a/..b/c../...", "/a/..b/c../..."},
      {"/a//../b", "/a//./b"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    std::string path = input;
    Utils::SanitizePath(path);
    EXPECT_EQ(path, expected) << input;
  }
}

TEST(UrlUtils, OutsideNamesAreCheckedBeforeBecomingPaths) {
  for (const char* good : {"live", "live/stream_1", "a.b/c-d", "..a", "a..", "x/.y"}) {
    EXPECT_TRUE(Utils::IsSafePathName(good)) << good;
  }
  for (const std::string& bad :
       {std::string(""), std::string(".."), std::string("a/../b"), std::string("a//b"), std::string("/a"),
        std::string("a/"), std::string("a\\b"), std::string("a\nb"), std::string("a\x7f"),
        std::string("a\0b", 3)}) {
    EXPECT_FALSE(Utils::IsSafePathName(bad)) << bad;
  }

  test::TempDir dir;
  const std::string root = dir.File("root");
  ASSERT_EQ(system(("mkdir -p " + root + "/sub && ln -s /etc " + root + "/escape").c_str()), 0);
  EXPECT_TRUE(Utils::IsPathUnderRoot(root, root + "/sub/file"));
  EXPECT_TRUE(Utils::IsPathUnderRoot(root + "/", root + "/missing/file"));
  EXPECT_TRUE(Utils::IsPathUnderRoot(root, root));
  EXPECT_FALSE(Utils::IsPathUnderRoot(root, root + "/../outside"));
  EXPECT_FALSE(Utils::IsPathUnderRoot(root, root + "/sub/../../root2/x"));
  EXPECT_FALSE(Utils::IsPathUnderRoot(root, root + "/escape/passwd"));
  EXPECT_FALSE(Utils::IsPathUnderRoot(root, root + "x/file"));
}

TEST(IpAddress, ParseIpv4AndMasks) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"10.0.0.1", 0x0A000001u},   {"255.255.255.255", 0xFFFFFFFFu}, {"10.0.1", 0},
      {"10.0.0.256", 0},           {"10.0.-1.1", 0},                  {"1.2.3.4:80", 0x01020304u},
      {"", 0},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Utils::ParseIpv4(text), expected) << text;
  EXPECT_EQ(Utils::PrefixMask(0), 0u);
  EXPECT_EQ(Utils::PrefixMask(8), 0xFF000000u);
  EXPECT_EQ(Utils::PrefixMask(31), 0xFFFFFFFEu);
  EXPECT_EQ(Utils::PrefixMask(32), 0xFFFFFFFFu);
  EXPECT_EQ(Utils::PrefixMask(40), 0xFFFFFFFFu);
  EXPECT_EQ(Utils::PrefixMask(-1), 0xFFFFFFFFu);
  EXPECT_EQ(Utils::Ipv4ToString(htonl(0x7F000001u)), "127.0.0.1");
}

TEST(IpAddress, Resolvers) {
  std::vector<uint32_t> addresses{42};
  ASSERT_TRUE(Utils::ResolveHostIpv4("localhost", addresses, 5));
  ASSERT_GE(addresses.size(), 2u) << "appended, not cleared";
  EXPECT_EQ(addresses[0], 42u);
  EXPECT_EQ(addresses[1], htonl(0x7F000001u));
  addresses.clear();
  EXPECT_TRUE(Utils::ResolveHostIpv4("localhost", addresses, 0));
  EXPECT_TRUE(addresses.empty());
  EXPECT_FALSE(Utils::ResolveHostIpv4("no-such-host.invalid", addresses, 5));

  sockaddr_in v4{};
  sockaddr_in6 v6{};
  bool is_ipv4 = false;
  ASSERT_TRUE(Utils::ResolveIpAddress("192.0.2.7", true, v4, v6, is_ipv4));
  EXPECT_TRUE(is_ipv4);
  EXPECT_EQ(v4.sin_addr.s_addr, htonl(0xC0000207u));
  EXPECT_EQ(v4.sin_port, 0) << "family and port stay the caller's";
  EXPECT_FALSE(Utils::ResolveIpAddress("::1", true, v4, v6, is_ipv4)) << "IPv6 is off by default";
  EXPECT_FALSE(Utils::ResolveIpAddress("localhost", true, v4, v6, is_ipv4));
  v4 = {};
  ASSERT_TRUE(Utils::ResolveIpAddress("localhost", false, v4, v6, is_ipv4));
  EXPECT_EQ(v4.sin_addr.s_addr, htonl(0x7F000001u));
}

}  // namespace
