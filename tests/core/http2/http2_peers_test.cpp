// HTTP/2 answers to real clients over TLS on loopback: curl, nghttp and
// h2load against routed requests (OPTIONS, a 1 MiB live thumbnail, the
// references to HTTP/1.1).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/live/live_stream_manager.h"
#include "core/live/live_test_fakes.h"
#include "core/sessions/session_manager.h"
#include "core/sessions/session_test_support.h"
#include "core/sessions/statistics.h"
#include "tests/core/http2/h2_harness.h"
#include "tests/core/http2/h2_table_mapper.h"

namespace {

using namespace std::chrono_literals;
using h2test::H2Test;

class H2PeersTest : public H2Test {
 protected:
  void SetUp() override {
    H2Test::SetUp();
    mapper_.Add("/thumbs/", {RouteKind::ThumbnailMp4, "cameras://", "/ll/"});
    mapper_.Add("/vod/", {RouteKind::Origin, "file://", "/media/"});
    registry_.SetLiveStreamInfoFactory(factory_.Get());
    stream_ = registry_.registerStream("ll", "s1", kLiveProtocolRtmp, false, false, "", "", "");
    thumbnail_.resize(1 << 20);
    for (size_t i = 0; i < thumbnail_.size(); ++i) thumbnail_[i] = static_cast<char>(i * 7 + i / 999);
    test::AsFake(stream_).mp4_thumbnail = std::make_shared<const LiveThumbnailImage>(
        LiveThumbnailImage{std::vector<uint8_t>(thumbnail_.begin(), thumbnail_.end()), 1700000100});
    shared_objects_.url_mapper = &mapper_;
    shared_objects_.session_manager = &sessions_;
  }
  void TearDown() override {
    H2Test::TearDown();
    registry_.unregisterStream(stream_);
  }
  void Start() { StartServer(); }
  test::RunResult Curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-sk", "--http2", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    return test::Run("/usr/bin/curl", all, 30s);
  }

  sessiontest::FakeClock clock_;
  Statistics statistics_{&clock_};
  SessionManager sessions_{&statistics_, &clock_, nullptr};
  h2seam::TableMapper mapper_;
  test::FakeStreamFactory factory_;
  LiveStreamManager& registry_ = LiveStreamManager::GetInstance();
  LiveStreamInfoPtr stream_;
  std::string thumbnail_;
};

TEST_F(H2PeersTest, CurlGetsOptionsThumbnailAndRanges) {
  Start();
  const test::RunResult options = Curl({"-X", "OPTIONS", "-D", "-", "-o", "/dev/null", Https("/x")});
  EXPECT_NE(options.output.find("HTTP/2 200"), std::string::npos) << options.output;
  EXPECT_NE(options.output.find("allow: OPTIONS, GET, HEAD"), std::string::npos) << options.output;
  EXPECT_NE(options.output.find("access-control-allow-methods: OPTIONS, GET, HEAD"), std::string::npos);

  const std::string body = dir_.File("body");
  const test::RunResult whole = Curl({"-o", body, "-w", "%{http_code} %{content_type}", Https("/thumbs/s1/thumbnail.mp4")});
  EXPECT_EQ(whole.output, "200 mp4/video");
  EXPECT_TRUE(test::ReadFile(body) == thumbnail_);

  struct Case {
    const char* range;
    const char* code;
    size_t first, length;
  };
  for (const Case& c : {Case{"100-", "206", 100, 1048476}, Case{"-500", "206", 1048076, 500},
                        Case{"0-0", "206", 0, 1}, Case{"1048576-", "416", 0, 0}}) {
    SCOPED_TRACE(c.range);
    const test::RunResult part = Curl({"-r", c.range, "-o", body, "-w", "%{http_code}", Https("/thumbs/s1/thumbnail.mp4")});
    EXPECT_EQ(part.output, c.code);
    if (c.length != 0) EXPECT_TRUE(test::ReadFile(body) == thumbnail_.substr(c.first, c.length));
  }
  const test::RunResult range = Curl({"-r", "100-", "-D", "-", "-o", "/dev/null", Https("/thumbs/s1/thumbnail.mp4")});
  EXPECT_NE(range.output.find("content-range: bytes 100-1048575/1048576"), std::string::npos) << range.output;
  const test::RunResult head = Curl({"-I", Https("/thumbs/s1/thumbnail.mp4")});
  EXPECT_NE(head.output.find("content-length: 1048576"), std::string::npos) << head.output;

  // What only HTTP/1.1 serves is asked again over it.
  const test::RunResult vod = Bash("curl -skv --http2 --max-time 20 -o /dev/null " + Https("/vod/movie.mp4") + " 2>&1");
  EXPECT_NE(vod.output.find("HTTP_1_1_REQUIRED"), std::string::npos) << vod.output;
}

// A client header table of 0, ten streams at once, and h2load's load.
TEST_F(H2PeersTest, NghttpAndH2load) {
  Start();
  const test::RunResult small =
      Bash("nghttp -nv -c 0 -m 3 " + Https("/thumbs/s1/thumbnail.mp4") + " 2>&1", 60s);
  EXPECT_EQ(test::CountOccurrences(small.output, ":status: 200"), 3u) << small.output.substr(0, 4000);
  EXPECT_EQ(test::CountOccurrences(small.output, "recv RST_STREAM"), 0u);
  EXPECT_EQ(test::CountOccurrences(small.output, "recv GOAWAY"), 0u);

  const test::RunResult ten = Bash("nghttp -ns -m 10 " + Https("/thumbs/s1/thumbnail.mp4") + " 2>&1", 60s);
  EXPECT_EQ(test::CountOccurrences(ten.output, "  200   1M /thumbs/s1/thumbnail.mp4"), 10u) << ten.output;

  const test::RunResult load = Bash("h2load -n 200 -c 4 -m 10 " + Https("/thumbs/s1/thumbnail.mp4") + " 2>&1", 120s);
  EXPECT_NE(load.output.find("200 succeeded, 0 failed, 0 errored"), std::string::npos) << load.output;
  EXPECT_NE(load.output.find("status codes: 200 2xx"), std::string::npos) << load.output;
}

}  // namespace
