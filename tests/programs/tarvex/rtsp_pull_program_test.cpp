// Pulling RTSP sources into live streams with the real server: instance B
// pulls from instance A's RTSP play side (A is fed by ffmpeg over RTMP) and
// serves the stream over HLS; a Digest fixture checks the credentials the
// pull sends and its give-up after a second challenge.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct Instance {
  Instance() {
    for (const char* name : {"conf", "log", "cache"}) std::filesystem::create_directories(dir.File(name));
    http = test::FreeTcpPort();
    do rtmp = test::FreeTcpPort();
    while (rtmp == http);
    do rtsp = test::FreeTcpPort();
    while (rtsp == http || rtsp == rtmp);
  }
  ~Instance() { Stop(); }
  std::string Log() const { return test::ReadFile(dir.File("log") + "/tarvex.log"); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // members: extra sections of the rules file.
  void Start(const std::string& members = std::string()) {
    const std::string rules = dir.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":["
                    "{\"ip\":\"127.0.0.1\",\"port\":" +
                        std::to_string(rtmp) +
                        "}],\"duration\":2,\"chunk_count\":5,\"protocols\":[\"HLS\",\"RTMP\",\"RTSP\"]},"
                        "\"RtspSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":\"127.0.0.1\",\"port\":" +
                        std::to_string(rtsp) + "}]}" + members + "}}\n");
    test::WriteFile(dir.File("conf") + "/tarvex.conf", "port = " + std::to_string(http) +
                                                           "\ncache_path = " + dir.File("cache") +
                                                           "\nlogging = verbose\nmax_cache_size = 64\n");
    process = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(),
        std::vector<std::string>{"--conf-dir=" + dir.File("conf"), "--log-dir=" + dir.File("log"), "--rules=" + rules});
    // The RTMP listener, which the publishers dial, is bound by a thread of
    // its own, not by the RTSP one.
    ASSERT_TRUE(test::WaitFor(
        [&] {
          return Logged("listening '127.0.0.1:" + std::to_string(rtsp) + "'") &&
                 Logged("listening '127.0.0.1:" + std::to_string(rtmp) + "' (rtmp)");
        },
        30s))
        << Log();
  }
  void Stop() {
    if (!process) return;
    process->Signal(SIGTERM);
    EXPECT_EQ(process->Wait(20s), 0) << Log();
    process.reset();
  }

  test::TempDir dir;
  int http = 0;
  int rtmp = 0;
  int rtsp = 0;
  std::unique_ptr<test::ChildProcess> process;
};

std::string PullSection(const std::string& url, const std::string& mode) {
  return ",\"LivePullSettings\":{\"hash\":\"l1\",\"streams\":[{\"id\":\"p\",\"protocol\":\"RTSP\",\"url\":\"" + url +
         "\",\"app\":\"live\",\"stream\":\"p\",\"idle_time\":10,\"RtspSettings\":{\"mode\":\"" + mode + "\"}}]}";
}

// ffprobe of an HLS playlist until it lists both codecs or wait passed.
bool HlsShowsBoth(int port, std::chrono::seconds wait) {
  std::string output;
  return test::WaitFor(
      [&] {
        output = test::Run("/usr/bin/ffprobe",
                           {"-v", "error", "-show_entries", "stream=codec_name", "-of", "compact",
                            "http://127.0.0.1:" + std::to_string(port) + "/live/p/playlist.m3u8"},
                           30s)
                     .output;
        return output.find("codec_name=h264") != std::string::npos &&
               output.find("codec_name=aac") != std::string::npos;
      },
      wait);
}

TEST(RtspPullProgramTest, PullsFromAnotherServerIntoHls) {
  Instance a;
  a.Start();
  test::ChildProcess publisher(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i", "sine=r=44100", "-c:v", "libx264",
                                 "-preset", "veryfast", "-g", "50", "-bf", "2", "-c:a", "aac", "-ac", "2", "-t", "120"},
                                {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(a.rtmp) + "/live/cam"}));
  ASSERT_TRUE(test::WaitFor([&] { return a.Logged("registerStream name='live/cam' proto=0"); }, 30s)) << a.Log();
  {
    // Through an RTSP-over-HTTP tunnel relay in front of A: the requests
    // travel Base64-encoded on the POST connection, and no keep-alive
    // goes through the tunnel while playing.
    SCOPED_TRACE("HTTP");
    test::TempDir dir;
    const std::string port_file = dir.File("port");
    const std::string requests = dir.File("requests");
    test::ChildProcess relay("/usr/bin/python3",
                             {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/rtsp_tunnel_fixture.py",
                              port_file, requests, std::to_string(a.rtsp)});
    ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(port_file); }, 10s));
    const std::string relay_port = test::ReadFile(port_file);
    Instance b;
    b.Start(PullSection("rtsp://127.0.0.1:" + relay_port + "/live/cam", "HTTP"));
    EXPECT_TRUE(HlsShowsBoth(b.http, 40s)) << b.Log();
    const std::string sent = test::ReadFile(requests);
    const size_t play = sent.find("PLAY rtsp://127.0.0.1:" + relay_port + "/live/cam RTSP/1.0");
    ASSERT_NE(play, std::string::npos) << sent;
    // Past one idle round of the pull thread.
    std::this_thread::sleep_for(7s);
    const std::string after_play = test::ReadFile(requests).substr(play);
    EXPECT_EQ(after_play.find("GET_PARAMETER"), std::string::npos) << after_play;
    EXPECT_EQ(after_play.find("OPTIONS"), std::string::npos) << after_play;
    relay.Signal(SIGTERM);
  }
  // "UDP_TCP": A refuses the UDP SETUP with 461 and the track is set up
  // again over TCP.
  for (const char* mode : {"TCP", "TCP_UDP", "UDP_TCP"}) {
    SCOPED_TRACE(mode);
    Instance b;
    // Credentials in the URL never reach a log line.
    b.Start(PullSection("rtsp://u%40x:secret@127.0.0.1:" + std::to_string(a.rtsp) + "/live/cam", mode));
    EXPECT_TRUE(HlsShowsBoth(b.http, 40s)) << b.Log();
    EXPECT_TRUE(b.Logged(
        "registerStream name='live/p' proto=1 source_url=rtsp://***@127.0.0.1:" + std::to_string(a.rtsp) + "/live/cam"))
        << b.Log();
    EXPECT_FALSE(b.Logged("secret")) << b.Log();
  }
}

// A source that only offers UDP: the RTP arrives on the port pair the pull
// bound, from ffmpeg's RTP muxer.
TEST(RtspPullProgramTest, PullsOverUdp) {
  test::TempDir dir;
  const std::string port_file = dir.File("port");
  const std::string requests = dir.File("requests");
  // MPEG-TS keeps the parameter sets in the stream, as the description
  // (without sprop-parameter-sets) needs.
  const std::string media = dir.File("cam.ts");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25", "-t", "120", "-c:v",
                                   "libx264", "-preset", "veryfast", "-g", "25"},
                                  "ts", media, &error))
      << error;
  test::ChildProcess fixture(
      "/usr/bin/python3",
      {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/rtsp_udp_fixture.py", port_file, requests, media,
       std::to_string(test::FreeRtpPorts())});
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(port_file); }, 10s));
  const std::string port = test::ReadFile(port_file);
  Instance b;
  b.Start(PullSection("rtsp://127.0.0.1:" + port + "/live/cam", "UDP"));
  std::string output;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        output = test::Run("/usr/bin/ffprobe",
                           {"-v", "error", "-show_entries", "stream=codec_name", "-of", "compact",
                            "http://127.0.0.1:" + std::to_string(b.http) + "/live/p/playlist.m3u8"},
                           30s)
                     .output;
        return output.find("codec_name=h264") != std::string::npos;
      },
      60s))
      << output << b.Log() << test::ReadFile(requests);
  const std::string sent = test::ReadFile(requests);
  EXPECT_TRUE(std::regex_search(sent, std::regex("Transport: RTP/AVP/UDP;unicast;client_port=([0-9]+)-[0-9]+")))
      << sent;
  EXPECT_NE(sent.find("Session: 4711\r\n"), std::string::npos) << sent;
  fixture.Signal(SIGTERM);
}

TEST(RtspPullProgramTest, DigestCredentialsAndTheSecondChallenge) {
  test::TempDir dir;
  const std::string port_file = dir.File("port");
  const std::string requests = dir.File("requests");
  test::ChildProcess fixture(
      "/usr/bin/python3",
      {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/rtsp_digest_fixture.py", port_file, requests});
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(port_file); }, 10s));
  const std::string port = test::ReadFile(port_file);
  Instance b;
  const std::string url = "rtsp://127.0.0.1:" + port + "/live/cam";
  b.Start(PullSection("rtsp://u:p@127.0.0.1:" + port + "/live/cam", "TCP"));
  // A player starts the pull.
  test::Run("/usr/bin/curl", {"-s", "-m", "5", "-o", "/dev/null",
                              "http://127.0.0.1:" + std::to_string(b.http) + "/live/p/playlist.m3u8"});
  ASSERT_TRUE(test::WaitFor([&] { return b.Logged("auth issue on s="); }, 20s)) << b.Log();
  EXPECT_TRUE(std::regex_search(b.Log(), std::regex("auth issue on s=[0-9]+ stream='live/p'"))) << b.Log();
  const std::string sent = test::ReadFile(requests);
  const size_t second = sent.find("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 2\r\n");
  ASSERT_NE(second, std::string::npos) << sent;
  const std::string expected =
      test::Run("/usr/bin/python3", {"-c",
                                     "import hashlib,sys;m=lambda s:hashlib.md5(s.encode()).hexdigest();"
                                     "sys.stdout.write(m(m('u:fixture:p')+':abc123:'+m('OPTIONS:" +
                                         url + "')))"})
          .output;
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_NE(sent.find("Authorization: Digest username=\"u\", realm=\"fixture\", nonce=\"abc123\", uri=\"" + url +
                          "\", response=\"" + expected + "\"\r\n",
                      second),
            std::string::npos)
      << sent;
  EXPECT_EQ(sent.find("qop"), std::string::npos) << sent;
  fixture.Signal(SIGTERM);
}

}  // namespace
