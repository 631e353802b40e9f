#include "live/hls_publisher_thread.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

const char kList[] =
    "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:40\n"
    "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:2.000,\nc40.ts\n"
    "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc41.ts\n"
    "#EXTINF:2.000,\nc42.ts\n#EXTINF:2.000,\nc43.ts\n";

// What the target gets of a list some of whose chunks never reached it.
TEST(HlsPushListTest, ChunksThatNeverReachedTheTargetLeaveTheList) {
  struct Case {
    const char* what;
    std::set<std::string> missing;
    std::string expected;
  };
  const Case cases[] = {
      {"the oldest: the sequence counts on, the next has a key of its own", {"c40.ts"},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:41\n"
       "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc41.ts\n"
       "#EXTINF:2.000,\nc42.ts\n#EXTINF:2.000,\nc43.ts\n"},
      {"the two oldest: a discontinuity counted, the later key only", {"c40.ts", "c41.ts"},
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:42\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc42.ts\n"
       "#EXTINF:2.000,\nc43.ts\n"},
      {"one between present ones: a gap", {"c42.ts"},
       "#EXTM3U\n#EXT-X-VERSION:8\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:40\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:2.000,\nc40.ts\n"
       "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc41.ts\n"
       "#EXTINF:2.000,\n#EXT-X-GAP\nc42.ts\n#EXTINF:2.000,\nc43.ts\n"},
      {"every one: nothing to send", {"c40.ts", "c41.ts", "c42.ts", "c43.ts"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ListForTarget(kList, c.missing), c.expected) << c.what;
  // A key or map of a chunk taken off stays for the next; an existing
  // discontinuity sequence counts on; the end of the list stays.
  EXPECT_EQ(ListForTarget("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:2,\na.m4s\n#EXTINF:2,\nb.m4s\n", {"a.m4s"}),
            "#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:2,\nb.m4s\n");
  EXPECT_EQ(ListForTarget("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-DISCONTINUITY-SEQUENCE:3\n"
                              "#EXT-X-DISCONTINUITY\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n#EXT-X-ENDLIST\n",
                              {"a.ts"}),
            "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:8\n#EXT-X-DISCONTINUITY-SEQUENCE:4\n#EXTINF:2,\nb.ts\n#EXT-X-ENDLIST\n");
}

// Chunks that left the window before a target that was away took them:
// the first one pushed after the hole is marked, and the mark counts on in
// the discontinuity sequence once it left the list.
TEST(HlsPushListTest, AHoleLeftByTheWindowIsMarked) {
  struct Case {
    const char* what;
    std::set<std::string> missing;
    std::set<std::string> after_hole;
    uint64_t holes_gone;
    std::string expected;
  };
  const std::string head = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:40\n";
  const Case cases[] = {
      {"before a chunk between others", {}, {"c42.ts"}, 0,
       head + "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:2.000,\nc40.ts\n"
              "#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc41.ts\n"
              "#EXT-X-DISCONTINUITY\n#EXTINF:2.000,\nc42.ts\n#EXTINF:2.000,\nc43.ts\n"},
      {"a chunk with a discontinuity of its own gets no second one", {}, {"c41.ts"}, 0, kList},
      {"the first of the list, one mark gone before",
       {},
       {"c40.ts"},
       1,
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:40\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
       "#EXTINF:2.000,\nc40.ts\n#EXT-X-DISCONTINUITY\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\n"
       "c41.ts\n#EXTINF:2.000,\nc42.ts\n#EXTINF:2.000,\nc43.ts\n"},
      {"a gone mark and a missing oldest chunk count together",
       {"c40.ts", "c41.ts"},
       {"c43.ts"},
       2,
       "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:42\n"
       "#EXT-X-DISCONTINUITY-SEQUENCE:3\n#EXT-X-KEY:METHOD=AES-128,URI=\"k2\"\n#EXTINF:2.000,\nc42.ts\n"
       "#EXT-X-DISCONTINUITY\n#EXTINF:2.000,\nc43.ts\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListForTarget(kList, c.missing, c.after_hole, c.holes_gone), c.expected) << c.what;
  }
}

TEST(HlsPushListTest, RelativeKeyUris) {
  const struct {
    const char* list;
    const char* relative;
  } cases[] = {
      {"#EXTM3U\n#EXTINF:2,\na.ts\n", ""},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example/k?id=1\"\n#EXTINF:2,\na.ts\n", ""},
      {"#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key1\",KEYFORMAT=\"com.apple.streamingkeydelivery\"\n", ""},
      {"#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\na.ts\n", ""},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key\"\n#EXTINF:2,\na.ts\n", "hls.key"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"/live/s/hls.key\"\n", "/live/s/hls.key"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"//cdn.example/k\"\n", "//cdn.example/k"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"1http://x/k\"\n", "1http://x/k"},
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"\"\n", "\"\""},
      // The first relative one, after an absolute one.
      {"#EXT-X-KEY:METHOD=AES-128,URI=\"http://a/k\"\n#EXTINF:2,\na.ts\n"
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.key\"\n#EXTINF:2,\nb.ts\n",
       "k2.key"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeKeyUri(c.list), c.relative) << c.list;
}

}  // namespace
