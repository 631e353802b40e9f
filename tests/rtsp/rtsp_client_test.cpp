// The pull URL split: credentials percent-decoded and kept out of the
// request URL and log lines, the default port left out of requests.
#include "rtsp/rtsp_client.h"

#include <gtest/gtest.h>

#include "core/base/url_utils.h"

namespace {

TEST(RtspPullUrlTest, SplitsAndMasks) {
  struct Case {
    const char* url;
    bool ok;
    const char* user;
    const char* password;
    const char* host;
    uint32_t port;
    const char* request_url;
  };
  const Case cases[] = {
      {"rtsp://h/live/cam", true, "", "", "h", 554, "rtsp://h/live/cam"},
      {"rtsp://h:554/live/cam", true, "", "", "h", 554, "rtsp://h/live/cam"},
      {"rtsp://h:8554/live/cam", true, "", "", "h", 8554, "rtsp://h:8554/live/cam"},
      {"rtsp://u%40x:p%3Aw@10.0.0.1:8554/a/b?x=1", true, "u@x", "p:w", "10.0.0.1", 8554,
       "rtsp://10.0.0.1:8554/a/b?x=1"},
      {"rtsp://h:0/live", false, "", "", "", 0, ""},
      {"rtsp://h:99999/live", false, "", "", "", 0, ""},
      {"rtsp://h:12a/live", false, "", "", "", 0, ""},
      {"no-scheme", false, "", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    RtspPullUrl parts;
    ASSERT_EQ(ParseRtspPullUrl(c.url, parts), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts.user, c.user);
    EXPECT_EQ(parts.password, c.password);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.request_url, c.request_url);
  }
  EXPECT_EQ(Utils::MaskUrlUserinfo("rtsp://u:p@h:1/a/b"), "rtsp://***@h:1/a/b");
  EXPECT_EQ(Utils::MaskUrlUserinfo("rtsp://h/a@b"), "rtsp://h/a@b");
  EXPECT_EQ(Utils::MaskUrlUserinfo("rtsp://h/a"), "rtsp://h/a");
}

}  // namespace
