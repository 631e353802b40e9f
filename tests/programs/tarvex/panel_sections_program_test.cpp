// The real server started with a rules file carrying the ingest, delivery
// and re-publishing sections: the RTSP interface it names is bound and
// takes an ffmpeg publish that ffprobe plays back over HLS, cameras without
// their hash bind nothing, the kept HLS push rule pushes nothing, and an
// Icecast listener gets the panel's header values, with control bytes
// dropped so that no line of the panel's choosing reaches the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

class PanelSectionsProgramTest : public test::LiveHttpTest {
 protected:
  void SetUp() override {
    LiveHttpTest::SetUp();
    do rtsp_ = test::FreeTcpPort();
    while (rtsp_ == port_ || rtsp_ == rtmp_plain_ || rtsp_ == rtmp_tls_);
    udp_ = test::FreeTcpPort();
    // A port of its own: the Icecast listener must bind, and tests run side
    // by side.
    do icecast_ = test::FreeTcpPort();
    while (icecast_ == port_ || icecast_ == rtsp_ || icecast_ == rtmp_plain_ || icecast_ == rtmp_tls_);
  }
  // The sections as a panel's reply kept in conf/rules.conf: a camera with
  // an empty hash is skipped with a line (a --rules file would stop the
  // start on it).
  void StartWithSections() {
    const std::string rules = conf_ + "/rules.conf";
    test::WriteFile(
        rules,
        R"({"SyncResponse":{"status":"success",)"
        R"("CamerasHash":"","Cameras":[{"id":"c1","protocol":"udp","ip":"127.0.0.1","port":)" +
            std::to_string(udp_) + R"(}],)"
            R"("RtspSettings":{"hash":"r1","interfaces":[{"ip":"127.0.0.1","port":)" + std::to_string(rtsp_) + R"(}]},)"
            R"("IcecastSettings":{"hash":"i1","interfaces":[{"ip":"127.0.0.1","port":)" + std::to_string(icecast_) +
            R"(}]},)"
            R"("RtmpSettings":{"hash":"t1","interfaces":[{"ip":"127.0.0.1","port":)" + std::to_string(rtmp_plain_) +
            R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"],"apps":[)"
            R"({"app":"radio","duration":2,"protocols":["ICECAST","RTMP"]}]},)"
            R"("HlsPublishSettings":{"hash":"h1","settings":[{"id":"h\"1","app":"live","stream":"r",)"
            R"("url":"http://127.0.0.1:1/push"}]},)"
            R"("ManagedTasks":[{"id":"t"}],)"
            R"("IcecastStreamSettings":{"hash":"s1","settings":[{"stream_name":"radio/s2","params":[)"
            R"({"name":"icy-name","value":"Panel \"Radio\"\r\nX-Injected: 1"},{"name":"icy-genre","value":"jazz"},)"
            R"({"name":"icy-pub","value":"0"},{"name":"ICY-DESCRIPTION","value":"ignored"}]}]}}}
)");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 128\n"
                                                "icecast_chunk_duration_sec = 2\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_});
    ASSERT_TRUE(test::WaitFor(
        [&] {
          return ListeningWithRtmp() && Logged(RtspListeningLine(rtsp_));
        },
        30s))
        << MainLog();
  }
  std::string Sockets(const std::string& flags, int port) const {
    return test::Run("/usr/bin/ss", {flags, "sport = :" + std::to_string(port)}, 10s).output;
  }

  int rtsp_ = 0;
  int udp_ = 0;
  int icecast_ = 0;
};

TEST_F(PanelSectionsProgramTest, RtspInterfaceTakesAPublishAndCamerasNeedTheirHash) {
  StartWithSections();
  EXPECT_NE(Sockets("-ltnH", rtsp_).find("127.0.0.1:" + std::to_string(rtsp_)), std::string::npos);
  EXPECT_EQ(Sockets("-lunH", udp_), "");
  EXPECT_TRUE(Logged("I: settings section 'Cameras' skipped: its hash is empty\n")) << MainLog();
  EXPECT_FALSE(Logged("invalid json object")) << MainLog();

  test::ChildProcess ffmpeg(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=s=320x180:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-c:v",
                                 "libx264", "-preset", "veryfast", "-g", "50", "-c:a", "aac", "-t", "25"},
                                {"-f", "rtsp", "-rtsp_transport", "tcp",
                                 "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/live/r"}),
      dir_.File("ffmpeg.out"));
  const std::string playlist = base_ + "/live/r/playlist.m3u8";
  std::string probe;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        probe = test::Run("/usr/bin/ffprobe",
                          {"-v", "error", "-show_entries", "stream=codec_name,width", "-of", "compact", playlist}, 30s)
                    .output;
        return probe.find("codec_name=h264|width=320") != std::string::npos &&
               probe.find("codec_name=aac") != std::string::npos;
      },
      40s))
      << probe << MainLog();
  // The HLS push rule's job runs while the stream does; its target refuses
  // connections, which is said once.
  const std::string failed = "hls push of [live/r] to 'http://127.0.0.1:1/push' failed";
  EXPECT_TRUE(test::WaitFor([&] { return Logged(failed); }, 15s)) << MainLog();
  ffmpeg.Signal(SIGKILL);
  ffmpeg.Wait(10s);
  EXPECT_EQ(test::CountOccurrences(MainLog(), failed), 1u) << MainLog();
}

TEST_F(PanelSectionsProgramTest, IcecastListenersGetThePanelHeaders) {
  StartWithSections();
  publishers_.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "sine", "-c:a", "aac", "-b:a", "128k", "-t", "60"},
                                // The copy's bit rate, which the stream names.
                                {"-b:a", "128k", "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/radio/s2"}),
      dir_.File("radio.out")));
  std::string headers;
  std::string code;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::string file = dir_.File("headers");
        code = test::Run("/usr/bin/curl", {"-sN", "--max-time", "4", "-D", file, "-o", "/dev/null", "-w",
                                           "%{http_code}", base_ + "/radio/s2/icecast.audio"},
                         20s)
                   .output;
        headers = test::ReadFile(file);
        return code == "200";
      },
      60s))
      << code << headers << MainLog();
  EXPECT_NE(headers.find("\r\nicy-name: Panel \"Radio\"X-Injected: 1\r\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("\r\nX-Injected"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nicy-genre: jazz\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nicy-pub: 0\r\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("ignored"), std::string::npos) << headers;
  // The stream's own values stay where the panel gave none.
  EXPECT_NE(headers.find("\r\nicy-br: "), std::string::npos) << headers;
  EXPECT_TRUE(Logged("control bytes dropped from Icecast header values")) << MainLog();
}

}  // namespace
