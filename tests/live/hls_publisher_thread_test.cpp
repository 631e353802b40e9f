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
  for (const Case& c : cases) EXPECT_EQ(ListWithoutChunks(kList, c.missing), c.expected) << c.what;
  // A key or map of a chunk taken off stays for the next; an existing
  // discontinuity sequence counts on; the end of the list stays.
  EXPECT_EQ(ListWithoutChunks("#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:2,\na.m4s\n#EXTINF:2,\nb.m4s\n", {"a.m4s"}),
            "#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:2,\nb.m4s\n");
  EXPECT_EQ(ListWithoutChunks("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-DISCONTINUITY-SEQUENCE:3\n"
                              "#EXT-X-DISCONTINUITY\n#EXTINF:2,\na.ts\n#EXTINF:2,\nb.ts\n#EXT-X-ENDLIST\n",
                              {"a.ts"}),
            "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:8\n#EXT-X-DISCONTINUITY-SEQUENCE:4\n#EXTINF:2,\nb.ts\n#EXT-X-ENDLIST\n");
}

}  // namespace
