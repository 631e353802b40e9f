// Pushing live streams to other RTSP servers with the real server: instance
// A (fed by ffmpeg over RTMP) pushes by an "RtspPublishSettings" rule to
// instance B, which demands Digest publish credentials, and to ffmpeg
// listening as an RTSP receiver; the pushed streams are probed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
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
  // credentials: extra members of RtmpSettings; members: extra sections.
  void Start(const std::string& credentials, const std::string& members) {
    const std::string rules = dir.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":["
                    "{\"ip\":\"127.0.0.1\",\"port\":" +
                        std::to_string(rtmp) +
                        "}],\"duration\":2,\"chunk_count\":5,\"protocols\":[\"HLS\",\"RTMP\",\"RTSP\"]" + credentials +
                        "},\"RtspSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":\"127.0.0.1\",\"port\":" +
                        std::to_string(rtsp) + "}]}" + members + "}}\n");
    test::WriteFile(dir.File("conf") + "/tarvex.conf", "port = " + std::to_string(http) +
                                                           "\ncache_path = " + dir.File("cache") +
                                                           "\nlogging = debug\nmax_cache_size = 64\n");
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

// A rule that pushes A's live streams to port as app live2.
std::string PushRule(int port, const std::string& password) {
  return ",\"RtspPublishSettings\":{\"hash\":\"p1\",\"settings\":[{\"id\":\"r1\",\"src_app\":\"live\","
         "\"dest_addr\":\"127.0.0.1\",\"dest_port\":" +
         std::to_string(port) + ",\"dest_app\":\"live2\",\"dest_login\":\"u\",\"dest_password\":\"" + password +
         "\",\"auth_schema\":\"DIGEST\"}]}";
}

std::unique_ptr<test::ChildProcess> PublishRtmp(int port) {
  return std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i", "sine=r=44100", "-c:v",
                                 "libx264", "-preset", "veryfast", "-g", "50", "-bf", "2", "-c:a", "aac", "-ac", "2",
                                 "-t", "120"},
                                {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(port) + "/live/cam"}));
}

// ffprobe of source until it lists h264 and aac, or wait passed.
bool ShowsBoth(const std::string& source, std::chrono::seconds wait) {
  return test::WaitFor(
      [&] {
        const std::string output = test::Run("/usr/bin/ffprobe",
                                             {"-v", "error", "-show_entries", "stream=codec_name", "-of", "compact",
                                              source},
                                             30s)
                                       .output;
        return output.find("codec_name=h264") != std::string::npos &&
               output.find("codec_name=aac") != std::string::npos;
      },
      wait);
}

TEST(RtspPushProgramTest, PushesToAnotherServerWithDigestAndRetriesAWrongPassword) {
  Instance b;
  b.Start(",\"login\":\"u\",\"password\":\"p\"", "");
  Instance a;
  a.Start("", PushRule(b.rtsp, "p"));
  auto publisher = PublishRtmp(a.rtmp);
  ASSERT_TRUE(test::WaitFor([&] { return a.Logged("registerStream name='live/cam' proto=0"); }, 30s)) << a.Log();
  EXPECT_TRUE(ShowsBoth("http://127.0.0.1:" + std::to_string(b.http) + "/live2/cam/playlist.m3u8", 60s))
      << a.Log() << b.Log();
  EXPECT_TRUE(a.Logged("start publishing stream='live/cam' to 'rtsp://127.0.0.1:" + std::to_string(b.rtsp) +
                       "/live2/cam' (127.0.0.1)"))
      << a.Log();

  // Another source instance with a wrong password: refused, and tried
  // again on a new connection.
  Instance wrong;
  wrong.Start("", PushRule(b.rtsp, "nope"));
  auto second = PublishRtmp(wrong.rtmp);
  EXPECT_TRUE(
      test::WaitFor([&] { return test::CountOccurrences(b.Log(), "digest auth failed, client=") >= 2; }, 30s))
      << b.Log() << wrong.Log();
  EXPECT_FALSE(wrong.Logged("start publishing")) << wrong.Log();
}

// The file is MP4: ffmpeg leaves the pts of the first H.264 frame it takes
// from RTP unset, which its MPEG-TS muxer refuses (the same holds for
// ffmpeg playing from our own RTSP play side).
TEST(RtspPushProgramTest, FfmpegListeningAsReceiverGetsAPlayableFile) {
  const int port = test::FreeTcpPort();
  Instance a;
  a.Start("", PushRule(port, ""));
  test::TempDir out;
  const std::string file = out.File("o.mp4");
  test::ChildProcess receiver("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error",
                                                  "-rtsp_flags", "listen", "-rtsp_transport", "tcp", "-i",
                                                  "rtsp://127.0.0.1:" + std::to_string(port) + "/live2/cam", "-c",
                                                  "copy", "-t", "4", "-y", file});
  auto publisher = PublishRtmp(a.rtmp);
  EXPECT_EQ(receiver.Wait(90s), 0) << a.Log();
  EXPECT_TRUE(ShowsBoth(file, 5s)) << a.Log();
  // The first video packet is a key frame and decoding the whole file
  // raises no error.
  const std::string packets = test::Run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0",
                                                             "-show_entries", "packet=flags", "-of", "csv=p=0",
                                                             "-read_intervals", "%+#1", file},
                                        30s)
                                  .output;
  EXPECT_EQ(packets.rfind("K", 0), 0u) << packets;
  const test::RunResult decode =
      test::Run("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-i", file, "-f", "null", "-"}, 60s);
  EXPECT_EQ(decode.exit_code, 0) << decode.output;
}

}  // namespace
