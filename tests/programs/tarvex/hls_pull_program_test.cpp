// The real server pulling live HLS (camera protocol "hls"): ffmpeg's HLS
// output served by python3's http.server, and the server's own HLS output
// of another stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "mpegts_http_and_hls_pull_fixture.h"

namespace {

using namespace std::chrono_literals;

class HlsPullProgramTest : public test::PullCameraTest {
 protected:
  // ffmpeg writing live HLS into a directory served on a free port.
  std::string HlsOrigin(const std::vector<std::string>& hls_args, const std::string& playlist) {
    const std::string dir = dir_.File("hls");
    EXPECT_EQ(test::Run("/bin/mkdir", {"-p", dir}).exit_code, 0);
    // A master playlist needs the streams' bit rates, which the copied
    // streams do not carry by themselves.
    std::vector<std::string> args = {"-b:v", "1M", "-b:a", "128k", "-f", "hls", "-hls_time", "1", "-hls_list_size",
                                     "6", "-hls_flags", "delete_segments"};
    args.insert(args.end(), hls_args.begin(), hls_args.end());
    const bool variants = std::find(hls_args.begin(), hls_args.end(), "-var_stream_map") != hls_args.end();
    args.push_back(dir + (variants ? "/i_%v.m3u8" : "/i.m3u8"));
    Source(args);
    const int port = test::FreeTcpPort();
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"-m", "http.server", "-b", "127.0.0.1", std::to_string(port), "-d", dir},
        dir_.File("origin.out")));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + playlist;
    EXPECT_TRUE(test::WaitFor(
        [&] { return test::Run("/usr/bin/curl", {"-sf", "-o", "/dev/null", url}, 5s).exit_code == 0; }, 30s));
    return url;
  }
};

}  // namespace

TEST_F(HlsPullProgramTest, PlaysFfmpegsLiveHls) {
  const std::string url = HlsOrigin({}, "i.m3u8");
  StartWith(R"({"id":"c1","protocol":"hls","url":")" + url + R"("})");
  ExpectPlays();
}

TEST_F(HlsPullProgramTest, PlaysEncryptedHlsBehindAMasterPlaylist) {
  const std::string keys = dir_.File("keys");
  ASSERT_EQ(test::Run("/bin/mkdir", {"-p", dir_.File("hls")}).exit_code, 0);
  test::WriteFile(dir_.File("hls/k.key"), "fedcba9876543210");
  test::WriteFile(dir_.File("k.info"), "k.key\n" + dir_.File("hls/k.key") + "\n");
  const std::string url = HlsOrigin({"-hls_key_info_file", dir_.File("k.info"), "-master_pl_name", "m.m3u8"}, "m.m3u8");
  StartWith(R"({"id":"c1","protocol":"hls","url":")" + url + R"("})");
  ExpectPlays();
  EXPECT_FALSE(Logged("failed to decrypt")) << MainLog();
}

TEST_F(HlsPullProgramTest, PullsTheServersOwnHlsOfAnotherStream) {
  // c2 is a UDP camera on live/p2; c1 pulls live/p2's HLS back into live/p1.
  const int udp = test::FreeTcpPort();
  StartWith(R"({"id":"c1","protocol":"hls","url":"http://127.0.0.1:)" + std::to_string(port_) +
                R"(/live/p2/playlist.m3u8"},{"id":"c2","protocol":"udp","ip":"127.0.0.1","port":)" +
                std::to_string(udp) + "}",
            "", R"(,{"id":"s2","app":"live","stream":"p2","video":{"cam":"c2"},"audio":{"cam":"c2"}})");
  Source({"-f", "mpegts", "udp://127.0.0.1:" + std::to_string(udp) + "?pkt_size=1316"});
  ExpectPlays("p2");
  ExpectPlays("p1");
}

TEST_F(HlsPullProgramTest, PlaysFfmpegsFmp4Renditions) {
  const std::string url =
      HlsOrigin({"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init_%v.mp4", "-master_pl_name", "m.m3u8",
                 "-var_stream_map", "v:0,agroup:aud a:0,agroup:aud"},
                "m.m3u8");
  StartWith(R"({"id":"c1","protocol":"hls","url":")" + url + R"("})");
  ExpectPlays();
}
