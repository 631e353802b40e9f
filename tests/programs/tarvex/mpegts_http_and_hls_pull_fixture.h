#pragma once
// The real server with one pull camera ("Cameras") mapped to live/p1
// ("Streams"), and the checks that live/p1 plays: ffprobe of its HLS shows
// H.264 and AAC, ffmpeg decodes 4 s of it without a message.
#include <gtest/gtest.h>

#include <string>

#include "live_http_fixture.h"

namespace test {

using namespace std::chrono_literals;

class PullCameraTest : public LiveHttpTest {
 protected:
  // cameras: the elements of "Cameras"; streams: extra elements of
  // "Streams" after the one of camera c1 (live/p1).
  void StartWith(const std::string& cameras, const std::string& conf = "", const std::string& streams = "") {
    const std::string rules = dir_.File("rules.json");
    WriteFile(rules, R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":)"
                     R"("127.0.0.1","port":)" + std::to_string(rtmp_plain_) +
                         R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP","MPEG2TS"]},)"
                         R"("CamerasHash":"c1","Cameras":[)" + cameras + R"(],)"
                         R"("StreamsHash":"s1","Streams":[{"id":"s1","app":"live","stream":"p1",)"
                         R"("video":{"cam":"c1"},"audio":{"cam":"c1"}})" + streams + "]}}\n");
    WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                          "\nlogging = verbose\nmax_cache_size = 128\n"
                                          "mpegts_inactivity_check_interval = 2\n" + conf);
    server_ = std::make_unique<ChildProcess>(
        TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }

  // An ffmpeg test source for seconds (pre-encoded, sent at real time);
  // output_args end with the output.
  void Source(const std::vector<std::string>& output_args, int seconds = 90) {
    publishers_.push_back(std::make_unique<ChildProcess>(
        "/usr/bin/ffmpeg",
        PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                             "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-c:v", "libx264",
                             "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-t", std::to_string(seconds)},
                            output_args),
        dir_.File("source" + std::to_string(publishers_.size()) + ".out")));
  }

  void ExpectPlays(const std::string& stream = "p1") {
    SCOPED_TRACE(stream);
    const std::string path = "/live/" + stream + "/playlist.m3u8";
    ASSERT_EQ(WaitFor200(path, 60s).status, 200) << MainLog();
    const RunResult probe =
        test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", base_ + path},
            60s);
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
    const RunResult play = test::Run("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", base_ + path,
                                                   "-t", "4", "-f", "null", "-"},
                               90s);
    EXPECT_EQ(play.exit_code, 0);
    EXPECT_EQ(play.output, "");
  }
};

}  // namespace test
