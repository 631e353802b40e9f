// The query and URL helpers the HTTP sessions share: parameter search and
// removal, slash escaping, the kept query parameters of origin requests,
// the session query of generated URLs, relative references, the manifest
// URL forms and the origin session tags.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/url_query.h"

namespace {

void Configure(const std::string& settings) {
  std::istringstream in(settings);
  ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
}

std::string Listed(const QueryParams& params) {
  std::string out;
  params.ForEach([&](const std::string& name, const std::string& value) { out += name + "=" + value + ";"; });
  return out;
}

TEST(UrlHelpers, GetUrlParameterSearchesPlainText) {
  struct Case {
    const char* url;
    const char* name;
    const char* value;
  } cases[] = {
      {"/a?a=1&id=2", "id", "2"},
      {"/a?xid=5&id=2", "id", "5"},  // the name may end a longer one
      {"/a?id=2", "id=", "2"},
      {"/a/id=3", "id", ""},         // no query
      {"/a?id=&b=1", "id", ""},
      {"/a?b=1&id=7", "", ""},
      {"/a?attachment=TRUE", "attachment", "TRUE"},
      {"/a?idx=1&id=2", "id", "2"},  // the name without "=" after it is passed
      {"/a?b=1&tarvexsessionid", "tarvexsessionid", ""},
      {"/a?tarvex_video_index=3&x=1", "tarvex_video_index", "3"},
  };
  for (const Case& c : cases) {
    std::string value = "stale";
    GetUrlParameter(c.url, c.name, value);
    EXPECT_EQ(value, c.value) << c.url << " " << c.name;
    EXPECT_EQ(GetUrlParameter(c.url, c.name), c.value) << c.url;
  }
}

TEST(UrlHelpers, RemoveQueryParameter) {
  struct Case {
    const char* url;
    const char* result;
  } cases[] = {
      {"/p.m3u8?qorAuthSign=abc", "/p.m3u8"},
      {"/p.m3u8?a=1&qorAuthSign=abc&b=2", "/p.m3u8?a=1&b=2"},
      {"/p.m3u8?a=1&qorAuthSign=abc", "/p.m3u8?a=1"},
      {"/p.m3u8?a=1", "/p.m3u8?a=1"},
      {"/qorAuthSign=x/p.m3u8", "/qorAuthSign=x/p.m3u8"},
  };
  for (const Case& c : cases) {
    std::string url = c.url;
    RemoveQueryParameter(url, "qorAuthSign=");
    EXPECT_EQ(url, c.result) << c.url;
  }
}

TEST(UrlHelpers, SlashEscapes) {
  EXPECT_EQ(EscapeSlashes("/a/b"), "%2Fa%2Fb");
  EXPECT_EQ(EscapeSlashes(""), "");
  EXPECT_EQ(UnescapeSlashes("%2Fa%2fb%2F"), "/a%2fb/");
  EXPECT_EQ(UnescapeSlashes(EscapeSlashes("x/y/z")), "x/y/z");
}

TEST(UrlHelpers, QueryParamsSortedOrInArrivalOrder) {
  QueryParams sorted(true);
  CollectQueryParams("/a?b=1&a=2&b=3", sorted, {});
  EXPECT_EQ(Listed(sorted), "a=2;b=1;");
  QueryParams arrival(false);
  CollectQueryParams("/a?b=1&a=2&b=3", arrival, {});
  EXPECT_EQ(Listed(arrival), "b=1;a=2;b=3;");
  arrival.Clear();
  EXPECT_TRUE(arrival.Empty());
}

TEST(UrlHelpers, FilterQueryForOriginDropsTheSystemsOwnParameters) {
  Configure("tarvex_video_index = vi\ntarvex_audio_index = ai\n");
  InitOriginQueryExclusions();
  QueryParams params(false);
  FilterQueryForOrigin(
      "/v.m3u8?tarvexsessionid=4&x=%2F1&qorAuthSign=s&vi=1&ai=2&_HLS_msn=3&&flag&=v&token=t&keep=a+b", params,
      "token=1&other");
  EXPECT_EQ(Listed(params), "x=%2F1;flag=;keep=a+b;");
  QueryParams plain(false);
  FilterQueryForOrigin("/v.m3u8?token=t&vi=1", plain, "");
  EXPECT_EQ(Listed(plain), "token=t;");
}

TEST(UrlHelpers, MakeSessionQuery) {
  Configure("tarvex_video_index = vi\ntarvex_audio_index = ai\n");
  QueryParams none(true);
  EXPECT_EQ(MakeSessionQuery(7, "", 0, 0, false, false, false, none), "tarvexsessionid=7");
  EXPECT_EQ(MakeSessionQuery(0, "", 0, 0, false, false, false, none), "tarvexsessionid=0");
  EXPECT_EQ(MakeSessionQuery(7, "sig", 0, 0, false, false, true, none), "qorAuthSign=sig");
  EXPECT_EQ(MakeSessionQuery(7, "sig", 2, 3, true, false, false, none),
            "tarvexsessionid=7&amp;qorAuthSign=sig&amp;vi=2&amp;ai=3");
  EXPECT_EQ(MakeSessionQuery(7, "", 2, 3, false, false, true, none), "");
  QueryParams kept(false);
  kept.Add("b", "1");
  kept.Add("flag", "");
  EXPECT_EQ(MakeSessionQuery(7, "", 0, 0, false, true, false, kept), "tarvexsessionid=7&b=1&flag");
  EXPECT_EQ(MakeSessionQuery(7, "", 0, 0, false, false, false, kept), "tarvexsessionid=7");
}

TEST(UrlHelpers, ResolveRelativeUrl) {
  struct Case {
    const char* base;
    const char* reference;
    bool ok;
    const char* result;
  } cases[] = {
      {"http://h:81/a/b/", "../c/d.m3u8", true, "http://h:81/a/c/d.m3u8"},
      {"http://h/a/b/", "/x/y.ts", true, "http://h/x/y.ts"},
      {"https://h/a/", "./c/./d.ts?x=1", true, "https://h/a/c/d.ts?x=1"},
      {"http://h/a/", "../../../..", true, "http://h"},
      {"http://h/a/", "/", true, "http://h"},
      {"http://h/a/", "b/", true, "http://h/a/b"},
      {"h/a/", "b", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(ResolveRelativeUrl(c.base, c.reference, out), c.ok) << c.base << " " << c.reference;
    if (c.ok) {
      EXPECT_EQ(out, c.result) << c.base << " " << c.reference;
    }
  }
}

TEST(UrlHelpers, AbsoluteStreamUrls) {
  std::string out = "x";
  EXPECT_TRUE(MakeAbsoluteUrl("", false, "live", "s", "", 1, out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(MakeAbsoluteUrl("cdn:8080", true, "live", "s", "", 1, out));
  EXPECT_EQ(out, "https://cdn:8080/live/s");
  EXPECT_TRUE(ResolveChunkUrl("cdn", false, "/alias/s/playlist.m3u8", "/live/s/playlist.m3u8", 1, out));
  EXPECT_EQ(out, "http://cdn/live/s") << "the client-visible application of the source path";
  EXPECT_FALSE(ResolveChunkUrl("cdn", false, "nopath", "", 1, out));
}

TEST(UrlHelpers, ManifestFormatUrls) {
  EXPECT_TRUE(IsHlsManifestFormatUrl("/v/x.ism/Manifest(format=m3u8-aapl)"));
  EXPECT_TRUE(IsHlsManifestFormatUrl("/v/x.ism/manifest(a,b,format=m3u8-aapl-v3,c,d)"));
  EXPECT_FALSE(IsHlsManifestFormatUrl("/v/x.ism/Manifest(format=mpd-time-csf)"));
  EXPECT_TRUE(IsDashManifestFormatUrl("/v/x.ism/Manifest(format=mpd-time-csf)"));
  EXPECT_TRUE(IsDashManifestFormatUrl("/v/x.ism/Manifest(q,format=mpd-time-csf,z)"));
  EXPECT_FALSE(IsDashManifestFormatUrl("/v/x.ism/Manifest(format=mpd-time-csf)/x"));
  // Thousands of comma items before a failing end: an answer, and no
  // exception from the engine.
  std::string hostile = "/Manifest(";
  for (int i = 0; i < 5000; ++i) hostile += "a,";
  hostile += "x";
  EXPECT_FALSE(IsHlsManifestFormatUrl(hostile));
  EXPECT_FALSE(IsDashManifestFormatUrl(hostile + ")"));
}

TEST(UrlHelpers, StripOriginSessionTag) {
  EXPECT_EQ(StripOriginSessionTag("/live/s/chunklist_w123.m3u8", true), "/live/s/chunklist.m3u8");
  EXPECT_EQ(StripOriginSessionTag("/live/s/media_w123_4.ts", true), "/live/s/media_4.ts");
  EXPECT_EQ(StripOriginSessionTag("/live/s/media_w123_4.ts", false), "/live/s/media_4.ts");
  EXPECT_EQ(StripOriginSessionTag("/live/s/chunklist_w123.m3u8", false), "/live/s/chunklist_w123.m3u8");
  EXPECT_EQ(StripOriginSessionTag("/live/s/other.ts", true), "/live/s/other.ts");
}

TEST(UrlHelpers, ParsePathSessionId) {
  struct Case {
    const char* path;
    bool found;
    uint32_t id;
  } cases[] = {
      {"/vod/TarvexSession(42)/Manifest", true, 42},
      {"/vod/TarvexSession(0)/Manifest", false, 0},
      {"/vod/TarvexSession()/Manifest", false, 0},
      {"/vod/TarvexSession(4x)/Manifest", false, 0},
      {"/vod/TarvexSession(99999999999)/Manifest", false, 0},
      {"/vod/TarvexSession(7", false, 0},
      {"/vod/TarvexSession(0)/TarvexSession(9)/x", true, 9},
  };
  for (const Case& c : cases) {
    uint32_t id = 0;
    EXPECT_EQ(ParsePathSessionId(c.path, id), c.found) << c.path;
    if (c.found) {
      EXPECT_EQ(id, c.id) << c.path;
    }
  }
}

}  // namespace
