// The real server transcoding by the panel's scenarios (read from a
// --rules= file): a published 1280x720 stream becomes a 720p and a 360p
// rendition with AAC, served as live streams and as an ABR group, checked
// with curl, ffprobe and ffmpeg. Also: a publisher cannot take a
// rendition's name, renditions follow their source away and back, an
// output whose encoder cannot be made is rebuilt over and over while the
// server keeps serving, and a stream override feeds the renditions until
// the stream itself comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/media_fixtures.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kLadderVideo[] =
    "{\"hash\":\"v1\",\"encoders\":[{\"id\":\"ladder\",\"hash\":\"1\",\"inputs\":[{\"id\":\"in\",\"app\":\"live\","
    "\"stream\":\"cam\"}],\"filterchain\":\"[in]split=2[a][b];[a]scale=1280:720[o720];[b]scale=640:360[o360]\","
    "\"outputs\":[{\"id\":\"o720\",\"stream\":\"{STREAM}_720p\",\"codec\":\"h264\",\"encoder\":\"x264\",\"params\":"
    "[{\"name\":\"preset\",\"value\":\"ultrafast\"},{\"name\":\"bitrate\",\"value\":\"2000\"}]},{\"id\":\"o360\","
    "\"stream\":\"{STREAM}_360p\",\"codec\":\"h264\",\"encoder\":\"x264\",\"key_frame_alignment\":\"interval\","
    "\"key_frame_alignment_value\":2000,\"params\":[{\"name\":\"preset\",\"value\":\"ultrafast\"},{\"name\":"
    "\"bitrate\",\"value\":\"600\"}]}]}]}";

std::string AudioElement(const std::string& id, const std::string& output) {
  return "{\"id\":\"" + id +
         "\",\"hash\":\"1\",\"inputs\":[{\"id\":\"i\",\"app\":\"live\",\"stream\":\"cam\"}],\"outputs\":[{\"id\":\"o\","
         "\"stream\":\"" + output +
         "\",\"codec\":\"AAC\",\"encoder\":\"FFmpeg\",\"params\":[{\"name\":\"b\",\"value\":\"128000\"}]}]}";
}

const std::string kLadderAudio =
    "{\"hash\":\"a1\",\"encoders\":[" + AudioElement("a720", "cam_720p") + "," + AudioElement("a360", "cam_360p") + "]}";

// One chunk list entry.
struct Chunk {
  double duration = 0;
  std::string uri;
};

class TranscoderLadderProgramTest : public test::ProgramDirsTest {
 protected:
  void TearDown() override {
    publishers_.clear();
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(20s), 0) << MainLog();
    }
  }

  // A server with the given transcoder sections (after "RtmpSettings").
  void StartServer(const std::string& sections) {
    SetUpRtmpInterfaces();
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
                    "\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                        "}],\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[{\"app\":\"live\",\"duration\":"
                        "2,\"protocols\":[\"HLS\",\"RTMP\"]}],\"abr\":[{\"app\":\"live\",\"stream\":\"cam_abr\","
                        "\"streams\":[{\"app\":\"live\",\"stream\":\"cam_720p\",\"bandwidth\":\"2200000\"},{\"app\":"
                        "\"live\",\"stream\":\"cam_360p\",\"bandwidth\":\"800000\"}]}]}," +
                        sections + "}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmax_cache_size = 256\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp() && Logged("TranscoderMainThread started"); }, 30s))
        << MainLog();
  }

  // Publishes 25 fps H.264 (a key frame every 37 frames) and AAC for 90 s,
  // longer than any test's checks on a slow sanitizer run; the test or its
  // TearDown stops it.
  test::ChildProcess* Publish(const std::string& stream, const std::string& picture = "testsrc2=size=1280x720:rate=25") {
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", picture, "-f", "lavfi", "-i", "sine=f=1000:r=48000", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-g", "37", "-c:a", "aac", "-t", "90", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/" + stream}));
    return publishers_.back().get();
  }
  // Stops a publisher the way a user does (ffmpeg closes its stream).
  static void StopPublisher(test::ChildProcess* publisher) {
    publisher->Signal(SIGINT);
    EXPECT_NE(publisher->Wait(10s), -1);
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Status(const std::string& path) {
    const test::RunResult result =
        test::Run("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", Url(path)}, 10s);
    return result.output.empty() ? 0 : std::atoi(result.output.c_str());
  }
  std::string Get(const std::string& path) {
    return test::Run("/usr/bin/curl", {"-s", "--max-time", "5", Url(path)}, 10s).output;
  }
  std::vector<Chunk> ChunkList(const std::string& stream) {
    std::vector<Chunk> chunks;
    std::istringstream lines(Get("/live/" + stream + "/chunks.m3u8"));
    std::string line;
    double duration = -1;
    while (std::getline(lines, line)) {
      if (line.rfind("#EXTINF:", 0) == 0) {
        duration = std::atof(line.c_str() + 8);
      } else if (!line.empty() && line[0] != '#' && duration >= 0) {
        chunks.push_back(Chunk{duration, line});
        duration = -1;
      }
    }
    return chunks;
  }
  // Downloads the listed chunks into one file; false when one fails.
  bool FetchChunks(const std::string& stream, const std::vector<Chunk>& chunks, const std::string& file,
                   uint64_t* bytes = nullptr) {
    std::string all;
    for (const Chunk& chunk : chunks) {
      const std::string part = dir_.File("part.ts");
      if (test::Run("/usr/bin/curl", {"-s", "-f", "--max-time", "10", "-o", part, Url("/live/" + stream + "/" + chunk.uri)},
                    15s)
              .exit_code != 0) {
        return false;
      }
      all += test::ReadFile(part);
    }
    test::WriteFile(file, all);
    if (bytes != nullptr) *bytes = all.size();
    return true;
  }
  // "codec,width,height" / "codec,rate" lines of ffprobe on a URL or file.
  std::vector<std::string> Streams(const std::string& source) {
    const test::RunResult probe = test::Shell("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate "
                                              "-of csv=p=0 " + test::Quote(source));
    std::vector<std::string> lines;
    std::istringstream in(probe.output);
    std::string line;
    while (std::getline(in, line)) {
      while (!line.empty() && line.back() == ',') line.pop_back();
      if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // Times of the video key frames of a file.
  std::vector<double> KeyFrameTimes(const std::string& file) {
    const test::RunResult probe = test::Shell("ffprobe -v error -select_streams v -show_frames -show_entries "
                                              "frame=key_frame,pts_time -of csv " + test::Quote(file));
    std::vector<double> times;
    std::istringstream in(probe.output);
    std::string line;
    std::regex key("^frame,1,([0-9.]+)");
    std::smatch match;
    while (std::getline(in, line)) {
      if (std::regex_search(line, match, key)) times.push_back(std::stod(match[1]));
    }
    return times;
  }
  // A rendition is served when its playlist shows both tracks.
  bool Serves(const std::string& stream, const std::string& video) {
    const std::vector<std::string> expected = {"aac,48000", video};
    return Streams(Url("/live/" + stream + "/playlist.m3u8")) == expected;
  }

  std::unique_ptr<test::ChildProcess> server_;
  std::vector<std::unique_ptr<test::ChildProcess>> publishers_;
};

TEST_F(TranscoderLadderProgramTest, ALadderOfTwoRenditionsIsServedFollowsItsSourceAndStopsCleanly) {
  ASSERT_NO_FATAL_FAILURE(
      StartServer("\"VideoEncodersInfo\":" + std::string(kLadderVideo) + ",\"AudioEncodersInfo\":" + kLadderAudio));
  test::ChildProcess* camera = Publish("cam");
  ASSERT_TRUE(test::WaitFor([&] { return ChunkList("cam_360p").size() >= 3 && ChunkList("cam_720p").size() >= 3; },
                            40s))
      << MainLog();

  // One decoder per kind for the one input key of two elements.
  std::string log = MainLog();
  for (const char* line : {"VideoFilterThread(ladder) started", "EncoderThread(live/cam_720p) started",
                           "EncoderThread(live/cam_360p) started"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(test::CountOccurrences(log, "VideoDecoderThread(live/cam) started"), 1u);
  EXPECT_EQ(test::CountOccurrences(log, "AudioDecoderThread(live/cam) started"), 1u);

  const std::string master = Get("/live/cam_abr/playlist.m3u8");
  EXPECT_TRUE(std::regex_search(master, std::regex("BANDWIDTH=2200000[^\n]*\nlive/cam_720p/chunks\\.m3u8"))) << master;
  EXPECT_TRUE(std::regex_search(master, std::regex("BANDWIDTH=800000[^\n]*\nlive/cam_360p/chunks\\.m3u8"))) << master;

  EXPECT_EQ(Streams(Url("/live/cam_720p/playlist.m3u8")), (std::vector<std::string>{"aac,48000", "h264,1280,720"}));
  EXPECT_EQ(Streams(Url("/live/cam_360p/playlist.m3u8")), (std::vector<std::string>{"aac,48000", "h264,640,360"}));

  struct Rendition {
    const char* stream;
    double kbit;        // x264 bitrate + AAC
    double key_period;  // seconds between key frames
  };
  for (const Rendition& rendition : {Rendition{"cam_720p", 2000 + 128, 1.48}, Rendition{"cam_360p", 600 + 128, 2.0}}) {
    SCOPED_TRACE(rendition.stream);
    const std::vector<Chunk> chunks = ChunkList(rendition.stream);
    ASSERT_GE(chunks.size(), 3u);
    const std::string file = dir_.File(std::string(rendition.stream) + ".ts");
    uint64_t bytes = 0;
    ASSERT_TRUE(FetchChunks(rendition.stream, chunks, file, &bytes));
    double seconds = 0;
    for (const Chunk& chunk : chunks) seconds += chunk.duration;
    const double kbit = bytes * 8 / seconds / 1000;
    EXPECT_GE(kbit, 0.6 * rendition.kbit);
    EXPECT_LE(kbit, 1.4 * rendition.kbit);
    const std::vector<double> keys = KeyFrameTimes(file);
    ASSERT_GE(keys.size(), 3u);
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_NEAR(keys[i] - keys[i - 1], rendition.key_period, 0.001) << i;
  }

  // The group plays. The 360p rendition starts each interval with a key
  // frame at the exact boundary, repeating the previous picture when no
  // frame falls on it; ffmpeg's FLV output puts the publisher's video 21 ms
  // after the grid, so that repeat lands 19 ms after its neighbour and the
  // null muxer, which rounds to 1/25 s, says so. Nothing else may show.
  const test::RunResult played =
      test::Shell("ffmpeg -nostdin -v error -i " + test::Quote(Url("/live/cam_abr/playlist.m3u8")) +
                  " -map 0 -t 6 -f null -");
  EXPECT_EQ(played.exit_code, 0);
  const std::string boundary_note =
      "^\\[null @ 0x[0-9a-f]+\\] Application provided invalid, non monotonically increasing dts to muxer in "
      "stream 2: ([0-9]+) >= \\1$";
  std::istringstream played_lines(played.output);
  std::string played_line;
  while (std::getline(played_lines, played_line)) {
    EXPECT_TRUE(std::regex_match(played_line, std::regex(boundary_note))) << played_line;
  }
  const test::RunResult played_720p =
      test::Shell("ffmpeg -nostdin -v error -i " + test::Quote(Url("/live/cam_720p/playlist.m3u8")) +
                  " -map 0 -t 6 -f null -");
  EXPECT_EQ(played_720p.exit_code, 0);
  EXPECT_EQ(played_720p.output, "");

  // A publisher cannot take a rendition's name.
  test::ChildProcess* intruder = Publish("cam_720p", "testsrc2=size=320x240:rate=25");
  ASSERT_TRUE(test::WaitFor(
      [&] { return Logged("stream already registered and not removable[live/cam_720p]. failed to register"); }, 15s))
      << MainLog();
  intruder->Wait(5s);
  EXPECT_EQ(Streams(Url("/live/cam_720p/playlist.m3u8")), (std::vector<std::string>{"aac,48000", "h264,1280,720"}));

  // The source goes: so do the renditions; it comes back: so do they.
  StopPublisher(camera);
  const Clock::time_point stopped = Clock::now();
  EXPECT_TRUE(test::WaitFor([&] { return Status("/live/cam_720p/playlist.m3u8") == 404 &&
                                         Status("/live/cam_360p/playlist.m3u8") == 404; },
                            3s))
      << MainLog();
  EXPECT_LT(Clock::now() - stopped, 4s);
  EXPECT_TRUE(Logged("LiveStreamManager::unregisterStream name='live/cam_720p'"));
  Publish("cam");
  const Clock::time_point republished = Clock::now();
  EXPECT_TRUE(test::WaitFor([&] { return Serves("cam_720p", "h264,1280,720") && Serves("cam_360p", "h264,640,360"); },
                            8s))
      << MainLog();
  EXPECT_LT(Clock::now() - republished, 9s);

  server_->Signal(SIGINT);
  EXPECT_EQ(server_->Wait(5s), 0);
  server_.reset();
  log = MainLog();
  EXPECT_NE(log.find("exit requested"), std::string::npos);
  EXPECT_NE(log.find("TranscoderMainThread stopped"), std::string::npos);
}

TEST_F(TranscoderLadderProgramTest, AnOutputWhoseEncoderCannotBeMadeIsRebuiltWhileTheServerServes) {
  const std::string video =
      "{\"hash\":\"v1\",\"encoders\":[{\"id\":\"hw\",\"hash\":\"1\",\"inputs\":[{\"id\":\"in\",\"app\":\"live\","
      "\"stream\":\"cam\"}],\"outputs\":[{\"id\":\"o\",\"stream\":\"cam_hw\",\"codec\":\"h264\",\"encoder\":"
      "\"vaapi\"}]}]}";
  ASSERT_NO_FATAL_FAILURE(StartServer("\"VideoEncodersInfo\":" + video));
  Publish("cam");
  ASSERT_TRUE(test::WaitFor([&] { return Logged("unsupported encoder: vaapi"); }, 30s)) << MainLog();
  const size_t before = test::CountOccurrences(MainLog(), "unsupported encoder: vaapi");
  std::this_thread::sleep_for(5s);
  EXPECT_GE(test::CountOccurrences(MainLog(), "unsupported encoder: vaapi"), before + 3);
  // The source itself is still served.
  EXPECT_EQ(Streams(Url("/live/cam/playlist.m3u8")), (std::vector<std::string>{"aac,48000", "h264,1280,720"}));
}

TEST_F(TranscoderLadderProgramTest, AnOverrideFeedsTheRenditionsUntilTheStreamComesWithoutTimeGoingBack) {
  ASSERT_NO_FATAL_FAILURE(StartServer(
      "\"VideoEncodersInfo\":" + std::string(kLadderVideo) + ",\"AudioEncodersInfo\":" + kLadderAudio +
      ",\"StreamOverrideSettings\":{\"hash\":\"o1\",\"settings\":[{\"app\":\"live\",\"stream\":\"cam\",\"over_app\":"
      "\"live\",\"over_stream\":\"backup\"}]}"));
  // Black from the backup, white from the camera: the rendition's picture
  // tells which one it shows.
  Publish("backup", "color=c=black:size=1280x720:rate=25");
  ASSERT_TRUE(test::WaitFor([&] { return ChunkList("cam_720p").size() >= 2; }, 40s)) << MainLog();
  EXPECT_TRUE(Serves("cam_720p", "h264,1280,720"));
  const test::RunResult played = test::Shell("ffmpeg -nostdin -v error -i " +
                                             test::Quote(Url("/live/cam_720p/playlist.m3u8")) + " -t 4 -f null -");
  EXPECT_EQ(played.exit_code, 0);
  EXPECT_EQ(played.output, "");

  auto brightness = [&](const std::string& file) {
    const test::RunResult probe = test::Shell(
        "ffprobe -v error -f lavfi -i " + test::Quote("movie=" + file + ",signalstats") +
        " -show_entries frame_tags=lavfi.signalstats.YAVG -of csv=p=0 | tail -n 1");
    return std::atof(probe.output.c_str());
  };
  const std::vector<Chunk> before = ChunkList("cam_720p");
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(FetchChunks("cam_720p", {before.back()}, dir_.File("before.ts")));
  EXPECT_LT(brightness(dir_.File("before.ts")), 50);

  Publish("cam", "color=c=white:size=1280x720:rate=25");
  // Timed from the camera's first media at the server (its metadata comes
  // with the first packets), not from its registration: the publisher's
  // own start came between the two, two seconds of it on a loaded
  // sanitizer run.
  ASSERT_TRUE(test::WaitFor([&] { return Logged("RtmpStreamBuffer::setMetadata for live/cam\n"); }, 20s))
      << MainLog();
  const Clock::time_point arrived = Clock::now();
  // When each chunk was first listed, seen by a thread that only reads the
  // list: fetching and probing a chunk took some four seconds a turn on a
  // loaded sanitizer run, and the switch is timed by the list that named
  // the white chunk, not by when the probe got to it. Chunk names carry
  // the session of the list that named them.
  auto name = [](const std::string& uri) { return uri.substr(0, uri.find('?')); };
  struct ListWatch {
    std::mutex lock;
    std::map<std::string, Clock::time_point> first;
    std::atomic<bool> on{true};
    std::thread thread;
    ~ListWatch() {
      on = false;
      if (thread.joinable()) thread.join();
    }
  } watch;
  watch.thread = std::thread([&] {
    const Clock::time_point end = Clock::now() + 60s;
    while (watch.on && Clock::now() < end) {
      const Clock::time_point asked = Clock::now();
      const std::vector<Chunk> chunks = ChunkList("cam_720p");
      {
        std::lock_guard<std::mutex> guard(watch.lock);
        for (const Chunk& chunk : chunks) watch.first.emplace(name(chunk.uri), asked);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // The decoders move within about a second; the packager shows it at the
  // next chunk or the one after.
  std::vector<Chunk> after;
  Clock::time_point listed = arrived;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        listed = Clock::now();
        after = ChunkList("cam_720p");
        return !after.empty() && FetchChunks("cam_720p", {after.back()}, dir_.File("after.ts")) &&
               brightness(dir_.File("after.ts")) > 200;
      },
      40s))
      << MainLog();
  {
    std::lock_guard<std::mutex> guard(watch.lock);
    const auto seen = watch.first.find(name(after.back().uri));
    if (seen != watch.first.end()) listed = std::min(listed, seen->second);
  }
  // Switch, the camera's next key frame, then up to two chunks of 2 s.
  EXPECT_LT(listed - arrived, 7s);
  // The listed chunks span the switch; their timestamps only go forward.
  ASSERT_TRUE(FetchChunks("cam_720p", after, dir_.File("span.ts")));
  const test::RunResult packets = test::Shell("ffprobe -v error -select_streams v -show_packets -show_entries "
                                              "packet=dts_time -of csv=p=0 " + test::Quote(dir_.File("span.ts")));
  std::istringstream lines(packets.output);
  std::string line;
  double previous = -1;
  size_t count = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line == "N/A") continue;
    const double dts = std::stod(line);
    EXPECT_GE(dts, previous) << "packet " << count;
    previous = dts;
    ++count;
  }
  EXPECT_GT(count, 50u);
  for (const auto& publisher : publishers_) StopPublisher(publisher.get());
}

}  // namespace
