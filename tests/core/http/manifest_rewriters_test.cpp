// Per-viewer rewriting of stored HLS playlists and DASH manifests.
#include "core/http/manifest_rewriters.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/url_query.h"

namespace {

std::string Rewrite(const std::string& text, const std::string& query, bool keep, const std::string& prefix,
                    M3u8PlaylistInfo* info_out = nullptr, int* result = nullptr) {
  std::string out;
  M3u8PlaylistInfo info;
  const int r = RewriteM3u8Playlist(text, query, out, info, keep, prefix);
  if (info_out != nullptr) *info_out = info;
  if (result != nullptr) *result = r;
  return r == 0 ? out : "<failed>";
}

TEST(RewriteM3u8Playlist, EdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string query;
    bool keep;
    std::string prefix;
    std::string expected;
  } cases[] = {
      {"CR LF first line", "#EXTM3U\r\nseg.ts\r\n", "s=1", false, "", "#EXTM3U\nseg.ts?s=1\n"},
      {"trailing space", "#EXTM3U \nseg.ts\n", "s=1", false, "", "<failed>"},
      {"empty", "", "s=1", false, "", "<failed>"},
      {"lone CR", "#EXTM3U\nseg.ts\rnext.ts\n", "s=1", false, "", "<failed>"},
      {"query keep off", "#EXTM3U\nseg1.ts?a=b\n", "token=1", false, "", "#EXTM3U\nseg1.ts?token=1\n"},
      {"query keep on", "#EXTM3U\nseg1.ts?a=b\n", "token=1", true, "", "#EXTM3U\nseg1.ts?a=b&token=1\n"},
      {"key keep on drops own names", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key?a=b&x=y\"\n", "a=c", false, "",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key?x=y&a=c\"\n"},
      {"skd unchanged", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k1\"\n", "a=c", false, "http://h/",
       "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k1\"\n"},
      {"map gets prefix and query", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n", "s=2", false, "http://h/",
       "#EXTM3U\n#EXT-X-MAP:URI=\"http://h/init.mp4?s=2\"\n"},
      {"LL-HLS parts, hint and report get the query",
       "#EXTM3U\n#EXT-X-PART:DURATION=0.5,URI=\"p_4_0.ts\",INDEPENDENT=YES\n"
       "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"p_4_1.ts\"\n#EXT-X-RENDITION-REPORT:URI=\"../a/chunks.m3u8\",LAST-MSN=4\n",
       "s=3", false, "",
       "#EXTM3U\n#EXT-X-PART:DURATION=0.5,URI=\"p_4_0.ts?s=3\",INDEPENDENT=YES\n"
       "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"p_4_1.ts?s=3\"\n#EXT-X-RENDITION-REPORT:URI=\"../a/chunks.m3u8?s=3\",LAST-MSN=4\n"},
      {"digit tag copied", "#EXTM3U\n#EXT-X-SCTE35:CUE=\"x\"\n#EXT-OATCLS-SCTE35:abc\n", "s=1", false, "",
       "#EXTM3U\n#EXT-X-SCTE35:CUE=\"x\"\n#EXT-OATCLS-SCTE35:abc\n"},
      {"blank lines dropped", "#EXTM3U\n\n\nseg.ts\n\n", "", false, "", "#EXTM3U\nseg.ts\n"},
      {"prefix only", "#EXTM3U\nchunk.m3u8\n", "", false, "http://h/v/", "#EXTM3U\nhttp://h/v/chunk.m3u8\n"},
      {"query with its own ?", "#EXTM3U\nseg.ts\n", "?s=1", false, "", "#EXTM3U\nseg.ts?s=1\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Rewrite(c.text, c.query, c.keep, c.prefix), c.expected) << c.name;
  }
}

TEST(RewriteM3u8Playlist, ReportsWhatItSaw) {
  M3u8PlaylistInfo info;
  Rewrite("#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-PLAYLIST-TYPE:VOD\nseg1.ts?a=b\nseg2.ts?c=d\n#EXT-X-ENDLIST\n",
          "t=1", false, "", &info);
  EXPECT_EQ(info.target_duration, 6);
  EXPECT_EQ(info.playlist_type, 1);
  EXPECT_TRUE(info.end_list);
  EXPECT_EQ(info.first_query, "a=b");
  Rewrite("#EXTM3U\nseg1.ts?a=b\n", "t=1", true, "", &info);
  EXPECT_EQ(info.first_query, "a=b");

  // The last line without a line end is copied, but is not the tag.
  const std::string out = Rewrite("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\nseg.ts\n#EXT-X-ENDLIST", "", false, "", &info);
  EXPECT_EQ(out, "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\nseg.ts\n#EXT-X-ENDLIST\n");
  EXPECT_FALSE(info.end_list);
  EXPECT_EQ(info.playlist_type, 2);
}

const char kMpd[] =
    "<?xml version=\"1.0\"?>\n"
    "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\">"
    "<BaseURL>http://origin/</BaseURL>"
    "<Period><BaseURL>p/</BaseURL><AdaptationSet>"
    "<SegmentTemplate media=\"chunk_$Number$.m4s?x=1\" initialization=\"init.m4s\"/>"
    "<Representation id=\"1\"><SegmentTemplate media=\"r_$Number$.m4s\"/><BaseURL>r/?z=9</BaseURL></Representation>"
    "</AdaptationSet></Period></MPD>";

TEST(RewriteMpdManifest, SegmentTemplatesCarryTheQuery) {
  std::string out;
  MpdManifestInfo info;
  ASSERT_TRUE(RewriteMpdManifest(kMpd, sizeof(kMpd) - 1, "s=5", "", out, info));
  EXPECT_EQ(info.is_static, 1);
  EXPECT_EQ(info.media_query, "x=1");
  EXPECT_NE(out.find("media=\"chunk_$Number$.m4s?s=5\""), std::string::npos) << out;
  EXPECT_NE(out.find("initialization=\"init.m4s?s=5\""), std::string::npos) << out;
  EXPECT_NE(out.find("media=\"r_$Number$.m4s?s=5\""), std::string::npos) << out;
  EXPECT_NE(out.find("<BaseURL>r/?s=5</BaseURL>"), std::string::npos) << out;
  // The Period's BaseURL goes, the MPD's stays; no location, no element.
  EXPECT_EQ(out.find("p/"), std::string::npos) << out;
  EXPECT_NE(out.find("http://origin/"), std::string::npos) << out;
  EXPECT_EQ(out.find("<Location>"), std::string::npos) << out;

  // A location is inserted before the first Period, with "&amp;" escaping.
  ASSERT_TRUE(RewriteMpdManifest(kMpd, sizeof(kMpd) - 1, "s=5&q=1", "http://h/v/manifest.mpd", out, info));
  EXPECT_NE(out.find("<Location>http://h/v/manifest.mpd?s=5&amp;q=1</Location><Period>"), std::string::npos) << out;
}

TEST(RewriteMpdManifest, RefusesWhatIsNoUsableManifest) {
  const std::string cases[] = {
      "",
      "not xml",
      "<MPD type=\"static\"><Period><AdaptationSet/></Period></MPD>",
      "<MPD><Period><AdaptationSet><SegmentTemplate media=\"a\"/></AdaptationSet></Period></MPD>",
      "<MPD type=\"other\"><Period><AdaptationSet><SegmentTemplate media=\"a\"/></AdaptationSet></Period></MPD>",
      "<XPD type=\"static\"><Period><AdaptationSet><SegmentTemplate media=\"a\"/></AdaptationSet></Period></XPD>",
      "<!DOCTYPE MPD [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><MPD type=\"static\">&e;</MPD>",
  };
  for (const std::string& text : cases) {
    std::string out = "untouched";
    MpdManifestInfo info;
    EXPECT_FALSE(RewriteMpdManifest(text.data(), text.size(), "s=1", "", out, info)) << text;
    EXPECT_EQ(out, "untouched");
  }
  EXPECT_EQ(ReplaceQuery("a/b.m4s?x=1", "s=2"), "a/b.m4s?s=2");
  EXPECT_EQ(ReplaceQuery("a/b.m4s?x=1", ""), "a/b.m4s");
}

TEST(ExpandDashSessionMarkers, OnePassOverTheText) {
  const std::string text =
      "<MPD><%Location%><S media=\"a.m4s?tarvexsessionid=0\"/><S media=\"b.m4s?tarvexsessionid=0\"/>"
      "<S media=\"c.m4s?tarvexsessionid=0\"/></MPD>";
  EXPECT_EQ(ExpandDashSessionMarkers(text, "<Location>L</Location>", "?tarvexsessionid=7"),
            "<MPD><Location>L</Location><S media=\"a.m4s?tarvexsessionid=7\"/><S media=\"b.m4s?tarvexsessionid=7\"/>"
            "<S media=\"c.m4s?tarvexsessionid=7\"/></MPD>");
  // Untracked: no query at all.
  EXPECT_EQ(ExpandDashSessionMarkers(text, "", ""),
            "<MPD><S media=\"a.m4s\"/><S media=\"b.m4s\"/><S media=\"c.m4s\"/></MPD>");
  // A query that itself holds the marker ends (it would grow for ever if
  // replaced until none is left).
  const std::string out = ExpandDashSessionMarkers(text, "", "?tarvexsessionid=0&amp;k=1");
  size_t count = 0;
  for (size_t at = out.find("tarvexsessionid=0"); at != std::string::npos; at = out.find("tarvexsessionid=0", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
}

}  // namespace
