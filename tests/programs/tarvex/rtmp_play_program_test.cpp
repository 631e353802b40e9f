// Playing live streams from the real server over RTMP and RTMPS with real
// players: Debian's ffprobe, ffmpeg and rtmpdump, and the fixture player
// rtmp_play_client.py, while ffmpeg publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class RtmpPlayProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
  }
  void TearDown() override {
    publishers_.clear();
    StopServer();
  }
  // conf: extra tarvex.conf lines; settings: extra members of RtmpSettings.
  void Start(const std::string& conf = std::string(), const std::string& settings = std::string()) {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":["
                           "{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                               "},{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_tls_) +
                               ",\"ssl\":true}],\"protocols\":[\"RTMP\"]" + settings + "}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 64\nssl_certificate = " +
                                                rtmp_cert_ + ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n" +
                                                conf);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s))
        << MainLog();
  }
  void StopServer() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
    server_.reset();
  }
  // The publish test's ffmpeg publisher (video only with audio false), or
  // input_args instead of the generated sources; runs until the test ends.
  void Publish(const std::string& stream, bool audio = true, std::vector<std::string> input_args = {}) {
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error"};
    if (input_args.empty()) {
      args.insert(args.end(), {"-re", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25"});
      if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=r=48000"});
      args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-sc_threshold", "0"});
      if (audio) args.insert(args.end(), {"-c:a", "aac", "-ac", "2"});
      args.insert(args.end(), {"-t", "120"});
    } else {
      args.insert(args.end(), input_args.begin(), input_args.end());
    }
    // What is encoded is encoded once, and sent at real time as a copy.
    if (std::find(args.begin(), args.end(), "libx264") != args.end()) {
      args = test::PreEncodedPublisher(args, {"-f", "flv", Url(stream)});
    } else {
      args.insert(args.end(), {"-f", "flv", Url(stream)});
    }
    publishers_.push_back(std::make_unique<test::ChildProcess>("/usr/bin/ffmpeg", args));
    ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/" + stream + "' proto=0"); }, 30s))
        << MainLog();
  }
  std::string Url(const std::string& stream, bool tls = false) const {
    return std::string(tls ? "rtmps" : "rtmp") + "://127.0.0.1:" + std::to_string(tls ? rtmp_tls_ : rtmp_plain_) +
           "/live/" + stream;
  }
  // A shell command line; its standard output (and whatever it redirects).
  static test::RunResult Shell(const std::string& script, std::chrono::milliseconds timeout = 60s) {
    return test::Run("/bin/sh", {"-c", script}, timeout);
  }
  test::RunResult Fixture(const std::string& mode, const std::string& stream, const std::string& arg = "",
                          std::chrono::milliseconds timeout = 60s) {
    return test::Run("/usr/bin/python3",
                     {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/rtmp_play_client.py", mode,
                      std::to_string(rtmp_plain_), stream, arg},
                     timeout);
  }
  static void ExpectAllOk(const test::RunResult& run) {
    EXPECT_EQ(run.output.find("FAIL"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("OK "), std::string::npos) << run.output;
  }
  size_t Count(const std::string& text, const std::string& in) const {
    size_t count = 0;
    for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++count;
    return count;
  }

  std::unique_ptr<test::ChildProcess> server_;
  std::vector<std::unique_ptr<test::ChildProcess>> publishers_;
};

TEST_F(RtmpPlayProgramTest, FfmpegFfprobeAndRtmpdumpPlay) {
  Start("log_sessions = file\n");
  Publish("t");
  // A key frame and the 3 s that ffmpeg players ask for.
  std::this_thread::sleep_for(3500ms);
  for (const bool tls : {false, true}) {
    const test::RunResult probe = Shell("ffprobe -v error -show_streams " + Url("t", tls) + " 2>&1");
    EXPECT_EQ(probe.exit_code, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << tls << probe.output;
    EXPECT_NE(probe.output.find("width=640"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("height=360"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
  }

  const std::string flv = dir_.File("o.flv");
  const test::RunResult copy =
      Shell("ffmpeg -nostdin -v error -i " + Url("t") + " -t 4 -c copy " + flv + " 2>&1", 60s);
  EXPECT_EQ(copy.exit_code, 0) << copy.output;
  const test::RunResult packets =
      Shell("ffprobe -v error -show_entries packet=codec_type,dts,flags -of csv=p=0 " + flv + " 2>&1");
  std::istringstream lines(packets.output);
  std::string line;
  bool first_video = true;
  long long last_video_dts = -1;
  int audio_packets = 0;
  int video_packets = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("video,", 0) == 0) {
      const size_t comma = line.find(',', 6);
      const long long dts = std::stoll(line.substr(6, comma - 6));
      if (first_video) {
        EXPECT_EQ(line.substr(comma + 1, 1), "K") << line;
      }
      first_video = false;
      EXPECT_GE(dts, last_video_dts) << line;
      last_video_dts = dts;
      ++video_packets;
    } else if (line.rfind("audio,", 0) == 0) {
      ++audio_packets;
    }
  }
  EXPECT_GT(video_packets, 50) << packets.output;
  EXPECT_GT(audio_packets, 50) << packets.output;

  const std::string dump = dir_.File("r.flv");
  Shell("timeout 8 rtmpdump --live -q -r " + Url("t") + " -o " + dump + " >/dev/null 2>&1", 30s);
  const test::RunResult dumped = Shell("ffprobe -v error -show_streams " + dump + " 2>&1");
  EXPECT_NE(dumped.output.find("codec_name=h264"), std::string::npos) << dumped.output;
  EXPECT_NE(dumped.output.find("codec_name=aac"), std::string::npos) << dumped.output;

  // The fixture: the replies in order, then metadata and the headers.
  ExpectAllOk(Fixture("order", "t", "0"));
  publishers_.clear();
  StopServer();
  // Each play ended with its sessions-log line.
  const std::string sessions = test::ReadFile(log_ + "/sessions.log");
  // Two ffprobe runs, ffmpeg, rtmpdump and the fixture.
  EXPECT_EQ(Count("PLAY /live/t RTMP", sessions), 5u) << sessions;
  EXPECT_EQ(MainLog().find(" E: "), std::string::npos) << MainLog();
}

TEST_F(RtmpPlayProgramTest, RefusedPlays) {
  Start("", ",\"apps\":[{\"app\":\"noplay\",\"protocols\":[\"HLS\"]}]");
  const test::RunResult probe = Shell("ffprobe -v error " + Url("none") + " 2>&1");
  EXPECT_NE(probe.exit_code, 0);
  EXPECT_NE(probe.output.find("Failed to play none; stream not found."), std::string::npos) << probe.output;
  ExpectAllOk(Fixture("notfound", "none"));
  // An application whose outputs lack RTMP: no status, closed.
  ExpectAllOk(Fixture("noreply", "t", "noplay"));
}

TEST_F(RtmpPlayProgramTest, SampleAccessAndAMonoStream) {
  Start("rtmp_sample_access = true\n");
  Publish("t");
  // Mono AAC: ffmpeg players see no parameter change.
  Publish("mono", true,
          {"-re", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=25", "-f", "lavfi", "-i", "sine=r=44100", "-c:v",
           "libx264", "-preset", "veryfast", "-g", "50", "-c:a", "aac", "-ac", "1", "-t", "120"});
  std::this_thread::sleep_for(2500ms);
  ExpectAllOk(Fixture("order", "t", "1"));
  const test::RunResult mono = Shell("ffmpeg -nostdin -v error -i " + Url("mono") + " -t 2 -c copy -f null - 2>&1");
  EXPECT_EQ(mono.exit_code, 0);
  EXPECT_EQ(mono.output, "");
}

TEST_F(RtmpPlayProgramTest, CloseStreamPausesAndPlayResumes) {
  Start();
  Publish("t");
  std::this_thread::sleep_for(2500ms);
  ExpectAllOk(Fixture("pause", "t", "0"));
}

TEST_F(RtmpPlayProgramTest, SlowPlayerStartsAgainFromTheNewestItems) {
  Start("rtmp_buffer_items = 500\n");
  // 8 Mbit/s (filler data), so that the socket buffers between the stalled
  // player and the server fill in a few seconds; 500 ring items are about
  // 7 s of this stream.
  Publish("t", true,
          {"-re", "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-c:v",
           "libx264", "-preset", "veryfast", "-g", "50", "-b:v", "8M", "-minrate", "8M", "-maxrate", "8M", "-bufsize",
           "2M", "-x264-params", "nal-hrd=cbr", "-c:a", "aac", "-ac", "2", "-t", "120"});
  std::this_thread::sleep_for(2500ms);
  ExpectAllOk(Fixture("slow", "t", "14", 90s));
  const std::string line =
      "failed to send stream in appropriate rate(start sending new items). s=";
  EXPECT_EQ(Count(line, MainLog()), 1u) << MainLog();
  EXPECT_NE(MainLog().find("ip=127.0.0.1 stream='live/t'"), std::string::npos) << MainLog();
}

TEST_F(RtmpPlayProgramTest, BufferLengthOnAnAvcOnlyStream) {
  Start("rtmp_avc_video_only_buflen_enabled = true\n");
  Publish("v", false);
  std::this_thread::sleep_for(9s);
  auto start = [&](const std::string& ms, long long& key, long long& newest) {
    const test::RunResult run = Fixture("buflen", "v", ms);
    ExpectAllOk(run);
    std::istringstream in(run.output.substr(run.output.find("START ")));
    std::string word;
    in >> word >> key >> newest;
  };
  long long key = 0, newest = 0;
  // The newest key frame at least 3000 ms older than the newest item (key
  // frames every 2 s).
  start("3000", key, newest);
  EXPECT_GE(newest - key, 3000);
  EXPECT_LT(newest - key, 5500);
  // 12000 ms: by time, from the oldest item a new player may reach.
  start("12000", key, newest);
  EXPECT_GE(newest - key, 5500);
}

TEST_F(RtmpPlayProgramTest, FramesLargerThanTheChunkSizeAreSplit) {
  // Lossless 1080p noise at 1 fps: frames of about 3 MB.
  const std::string clip = dir_.File("noise.flv");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i",
                                   "nullsrc=s=1920x1080:r=1,geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'",
                                   "-frames:v", "3", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "1",
                                   "-pix_fmt", "yuv420p"},
                                  "flv", clip, &error))
      << error;
  Start("rtmp_chunk_size = 1M\n");
  Publish("n", false, {"-re", "-stream_loop", "-1", "-i", clip, "-c", "copy"});
  std::this_thread::sleep_for(1500ms);
  ExpectAllOk(Fixture("chunks", "n"));
  const test::RunResult play =
      Shell("ffmpeg -nostdin -v error -i " + Url("n") + " -t 3 -c copy -f null - 2>&1", 60s);
  EXPECT_EQ(play.exit_code, 0) << play.output;
  EXPECT_EQ(play.output, "");
}

TEST_F(RtmpPlayProgramTest, FiftyPlayersAtOnce) {
  Start("log_sessions = file\n");
  Publish("t");
  std::this_thread::sleep_for(3500ms);
  const std::string out = dir_.File("players");
  const test::RunResult run = Shell("mkdir -p " + out + " && for i in $(seq 1 50); do (ffmpeg -nostdin -v error -i " +
                                        Url("t") + " -t 4 -c copy -f null - >/dev/null 2>" + out +
                                        "/e$i; echo $? >" + out + "/r$i) & done; wait",
                                    120s);
  ASSERT_EQ(run.exit_code, 0);
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(test::ReadFile(out + "/r" + std::to_string(i)), "0\n") << i;
    EXPECT_EQ(test::ReadFile(out + "/e" + std::to_string(i)), "") << i;
  }
  EXPECT_TRUE(test::WaitFor(
      [&] { return Count("PLAY /live/t RTMP", test::ReadFile(log_ + "/sessions.log")) >= 50; }, 20s));
  publishers_.clear();
  StopServer();
  EXPECT_EQ(Count("PLAY /live/t RTMP", test::ReadFile(log_ + "/sessions.log")), 50u);
}

}  // namespace
