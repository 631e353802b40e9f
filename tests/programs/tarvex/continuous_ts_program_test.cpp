// Continuous live MPEG-TS over HTTP from the real server: an ffmpeg
// encoder publishes over RTMP, curl reads the endless response and
// ffprobe reads what curl got.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "continuous_live_fixture.h"

namespace {

using namespace std::chrono_literals;
using test::ContinuousTsProgramTest;

TEST_F(ContinuousTsProgramTest, EndlessResponsePlaysAndEndsWithThePublisher) {
  StartContinuous();
  EXPECT_EQ(Get("/live/none/mpeg.2ts").status, 404);
  test::ChildProcess& publisher = Publish("live");
  ASSERT_EQ(WaitFor200("/live/s1/playlist.m3u8", 60s).status, 200) << MainLog();

  // Cut by curl's time limit: 200, no length, TS packets from the first byte.
  Listen timed;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        timed = Read("/live/s1/mpeg.2ts", 8);
        return timed.run.output == "200" && !timed.body.empty();
      },
      60s))
      << timed.headers << MainLog();
  EXPECT_EQ(timed.run.exit_code, 28) << "curl should be stopped by its limit";
  EXPECT_EQ(timed.headers.find("Content-Length"), std::string::npos) << timed.headers;
  EXPECT_EQ(timed.headers.find("Accept-Ranges"), std::string::npos) << timed.headers;
  EXPECT_EQ(static_cast<uint8_t>(timed.body[0]), 0x47);
  // Several chunks of a 2-s stream in 8 s: the response followed the stream.
  const test::RunResult probe =
      test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                     last_body_file_},
                60s);
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;

  // The publisher stops while a listener reads: the response ends well
  // before curl's limit.
  Listen ended;
  std::thread reader([&] { ended = Read("/live/s1/mpeg.2ts", 40); });
  std::this_thread::sleep_for(3s);
  publisher.Signal(SIGKILL);
  publisher.Wait(10s);
  reader.join();
  EXPECT_EQ(ended.run.output, "200") << ended.headers;
  EXPECT_EQ(ended.run.exit_code, 0);
  EXPECT_LT(ended.took, 35s);
  EXPECT_FALSE(ended.body.empty());
}

TEST_F(ContinuousTsProgramTest, IcecastAudioOfAnAacOnlyPublish) {
  extra_conf_ = "icecast_chunk_duration_sec = 2\n";
  StartContinuous();
  // Audio alone, paced in real time.
  publishers_.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "sine", "-c:a", "aac", "-t", "60"},
                                {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/radio/s2"}),
      dir_.File("radio.out")));
  Listen timed;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        timed = Read("/radio/s2/icecast.audio", 8);
        return timed.run.output == "200" && timed.body.size() > 1000;
      },
      60s))
      << timed.headers << MainLog();
  EXPECT_EQ(timed.headers.find("Content-Length"), std::string::npos) << timed.headers;
  EXPECT_EQ(timed.run.exit_code, 28) << "curl should be stopped by its limit\n" << timed.headers << MainLog();
  EXPECT_EQ(timed.headers.find("icy-metaint"), std::string::npos) << timed.headers;
  const test::RunResult probe =
      test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                     last_body_file_},
                60s);
  EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
  EXPECT_EQ(probe.output.find("h264"), std::string::npos) << probe.output;
}

}  // namespace
