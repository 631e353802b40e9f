// Smooth Streaming manifests from an origin, rewritten for one viewer.
#include "core/http/smooth_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string UrlsOf(const std::string& xml) {
  std::string urls;
  for (size_t at = xml.find("Url=\""); at != std::string::npos; at = xml.find("Url=\"", at + 1)) {
    const size_t from = at + 5;
    urls += xml.substr(from, xml.find('"', from) - from) + "|";
  }
  return urls;
}

TEST(RewriteSmoothManifest, MarkersByStreamIndex) {
  struct Case {
    const char* name;
    std::string manifest;
    std::string query;
    int result;
    std::string urls;
    int live;
    std::string foreign;
  } cases[] = {
      {"template gets the marker",
       "<SmoothStreamingMedia><StreamIndex Url=\"QualityLevels({bitrate})/Fragments(video={start time})\"/>"
       "</SmoothStreamingMedia>",
       "qorAuthSign=s", 0, "QualityLevels({bitrate})/Fragments(video={start time})/TarvexSession(77)|", 0, ""},
      {"foreign marker replaced, query kept",
       "<SmoothStreamingMedia IsLive=\"TRUE\"><StreamIndex Url=\"mp4:abc/WowzaSessions(42).isma?x=1\"/>"
       "<StreamIndex Url=\"mp4:abc/WowzaSessions(42).ismv\"/></SmoothStreamingMedia>",
       "qorAuthSign=s", 0,
       "mp4:abc/TarvexSession(77).isma?x=1&amp;qorAuthSign=s|mp4:abc/TarvexSession(77).ismv?qorAuthSign=s|", 1,
       "WowzaSessions(42)"},
      {"plain isma without foreign marker", "<SmoothStreamingMedia IsLive=\"true\"><StreamIndex Url=\"a/b.isma\"/>"
       "</SmoothStreamingMedia>",
       "", 0, "a/bTarvexSession(77).isma|", 0, ""},
      {"other root", "<MPD><StreamIndex Url=\"x\"/></MPD>", "", 1, "", 0, ""},
      {"no children", "<SmoothStreamingMedia/>", "", 1, "", 0, ""},
      {"not xml", "SmoothStreamingMedia", "", 1, "", 0, ""},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    SmoothManifestInfo info;
    const int result = RewriteSmoothManifest(c.manifest.data(), c.manifest.size(), 77, c.query, out, info);
    EXPECT_EQ(result, c.result) << c.name;
    if (result != 0) {
      EXPECT_EQ(out, "untouched") << c.name;
      continue;
    }
    EXPECT_EQ(UrlsOf(out), c.urls) << c.name << "\n" << out;
    EXPECT_EQ(info.live, c.live) << c.name;
    EXPECT_EQ(info.foreign_segment, c.foreign) << c.name;
  }
}

TEST(IsSmoothManifestRequest, PathAndContentType) {
  EXPECT_TRUE(IsSmoothManifestRequest("/v.isml/Manifest", "text/xml"));
  EXPECT_TRUE(IsSmoothManifestRequest("/v.isml/Manifest", "application/vnd.ms-sstr+xml"));
  EXPECT_FALSE(IsSmoothManifestRequest("/v.isml/manifest", "text/xml"));
  EXPECT_FALSE(IsSmoothManifestRequest("/v.isml/Manifest", "text/html"));
}

}  // namespace
