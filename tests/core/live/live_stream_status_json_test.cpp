// The live streams status JSON: grouping by application, member order and
// omissions, protocol names, hidden sources, escaping.
#include <gtest/gtest.h>

#include <string>

#include "core/live/live_stream_manager.h"
#include "live_test_fakes.h"
#include "support/test_support.h"

namespace {

using test::AsFake;

class StatusJsonTest : public ::testing::Test {
 protected:
  StatusJsonTest() { registry_.SetLiveStreamInfoFactory(factory_.Get()); }

  LiveStreamInfoPtr Register(const std::string& app, const std::string& stream, uint32_t protocol,
                             const std::string& publisher = "", const std::string& source = "") {
    LiveStreamInfoPtr info = registry_.registerStream(app, stream, protocol, false, false, "", publisher, source);
    if (info) AsFake(info).description.publish_time = 1700000000;
    return info;
  }

  std::string Status() const {
    std::string out = "garbage";
    registry_.WriteStatusJson(out);
    return out;
  }

  test::FakeStreamFactory factory_;
  LiveStreamManager registry_;
};

TEST_F(StatusJsonTest, NoStreams) { EXPECT_EQ(Status(), "[]"); }

TEST_F(StatusJsonTest, StreamsOfOneAppLaterKeyFirst) {
  LiveStreamInfoPtr a = Register("live", "a", kLiveProtocolRtmp, "127.0.0.1");
  LiveStreamInfoPtr b = Register("live", "b", kLiveProtocolRtsp);
  LiveStreamDescription& d = AsFake(a).description;
  d.bandwidth = "1500000";
  d.resolution = "640x360";
  d.video_codec = "avc1.64001e";
  d.audio_codec = "mp4a.40.2";
  EXPECT_EQ(Status(),
            R"([{"app":"live","streams":[{"strm":"b","publish_time":"1700000000","protocol":"RTSP"},)"
            R"({"strm":"a","publish_time":"1700000000","bandwidth":"1500000","resolution":"640x360",)"
            R"("vcodec":"avc1.64001e","acodec":"mp4a.40.2","protocol":"RTMP","publisher_ip":"127.0.0.1"}]}])");
}

TEST_F(StatusJsonTest, AppsProtocolsAndHiddenSources) {
  Register("zeta", "ndi", kLiveProtocolNdi);
  Register("zeta", "dante", kLiveProtocolDante);
  Register("beta", "ndi", kLiveProtocolNdi);
  Register("beta", "enc", kLiveProtocolEncoder, "", "rtmp://src/x");
  Register("alpha", "u", 99);
  Register("alpha", "w", kLiveProtocolWebrtc);
  Register("alpha", "t", kLiveProtocolMpegts);
  Register("alpha", "p", kLiveProtocolPlaylist);
  Register("alpha", "i", kLiveProtocolIcecast);
  EXPECT_EQ(Status(),
            R"([{"app":"alpha","streams":[)"
            R"({"strm":"w","publish_time":"1700000000","protocol":"WEBRTC"},)"
            R"({"strm":"u","publish_time":"1700000000","protocol":"RTMP"},)"
            R"({"strm":"t","publish_time":"1700000000","protocol":"MPEGTS"},)"
            R"({"strm":"p","publish_time":"1700000000","protocol":"PLAYLIST"},)"
            R"({"strm":"i","publish_time":"1700000000","protocol":"ICECAST"}]},)"
            R"({"app":"beta","streams":[{"strm":"enc","publish_time":"1700000000","protocol":"ENCODER",)"
            R"("source_url":"rtmp:\/\/src\/x"}]}])");
}

TEST_F(StatusJsonTest, TextsAreEscaped) {
  LiveStreamInfoPtr s = Register("live", "s", kLiveProtocolRtmp, "::1");
  LiveStreamDescription& d = AsFake(s).description;
  d.stream = "s\"1";
  d.video_codec = "avc\"1";
  d.resolution = "1\\2";
  const std::string status = Status();
  test::TempDir dir;
  test::WriteFile(dir.File("s.json"), status);
  EXPECT_EQ(test::Run("/bin/sh", {"-c", "python3 -m json.tool '" + dir.File("s.json") + "' >/dev/null"}).exit_code,
            0)
      << status;
  EXPECT_NE(status.find(R"("strm":"s\"1")"), std::string::npos);
  EXPECT_NE(status.find(R"("vcodec":"avc\"1")"), std::string::npos);
}

}  // namespace
