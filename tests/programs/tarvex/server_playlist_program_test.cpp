// Server playlists with the real server: a document in a file or behind a
// python HTTP server lists a task that plays ffmpeg-made files into the
// live stream live/out, checked with ffprobe and ffmpeg over RTMP and HLS
// and with curl on the management API. Each case plays a few 2-s clips in
// real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "live_http_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class ServerPlaylistProgramTest : public test::LiveHttpTest {
 protected:
  void SetUp() override {
    LiveHttpTest::SetUp();
    do manage_ = test::FreeTcpPort();
    while (manage_ == port_ || manage_ == rtmp_plain_ || manage_ == rtmp_tls_);
    doc_ = dir_.File("doc.json");
  }
  void TearDown() override {
    if (http_) {
      http_->Signal(SIGKILL);
      http_->Wait(10s);
    }
    LiveHttpTest::TearDown();
  }

  // args end with the output file, whose extension names the container.
  static testing::AssertionResult Ffmpeg(std::vector<std::string> args) {
    const std::string output = args.back();
    args.pop_back();
    args.insert(args.begin(), {"-v", "error"});
    std::string error;
    if (test::FfmpegFixtureAt(args, output, &error))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << error;
  }
  // 2 s unless asked otherwise, 320x240 H.264 with a key frame every second, and AAC.
  std::string MakeClip(const std::string& name, const std::string& seconds = "2") {
    const std::string path = dir_.File(name);
    EXPECT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-t",
                        seconds, "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-shortest", path}));
    return path;
  }
  void StartWith(const std::string& sync_url) {
    extra_conf_ = "management_port = " + std::to_string(manage_) +
                  "\nmanagement_listen_interfaces = 127.0.0.1\nserver_playlist_sync_url = " + sync_url + "\n";
    Start("debug");
  }
  std::string Status() {
    return test::Run("/usr/bin/curl", {"-s", "-m", "5", "http://127.0.0.1:" + std::to_string(manage_) +
                                                             "/manage/server_playlist_status"},
                     10s)
        .output;
  }
  bool WaitLogged(const std::string& text, std::chrono::seconds limit = 15s) {
    return test::WaitFor([&] { return Logged(text); }, limit);
  }
  size_t CountLogged(const std::string& text) { return test::CountOccurrences(MainLog(), text); }
  std::string Rtmp() const { return "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/out"; }
  static std::string Doc(const std::string& entries, const std::string& block_extra = "\"MaxIterations\":3",
                         int inactivity = 2, const std::string& id = "b1") {
    return R"({"SyncInterval":1000,"Tasks":[{"Stream":"live/out","InactivityTimeout":)" + std::to_string(inactivity) +
           R"(,"Blocks":[{"Id":")" + id + R"(","Start":"2020-01-01 00:00:00",)" + block_extra +
           R"(,"Streams":[)" + entries + "]}]}]}";
  }
  static std::string Vod(const std::string& path, const std::string& extra = "") {
    return R"({"Type":"vod","Source":")" + path + "\"" + extra + "}";
  }

  int manage_ = 0;
  std::string doc_;
  std::unique_ptr<test::ChildProcess> http_;
};

TEST_F(ServerPlaylistProgramTest, FilePlaysThreeTimesOnOneTimelineThenGoes) {
  const std::string clip = MakeClip("a.mp4");
  test::WriteFile(doc_, Doc(Vod(clip)));
  StartWith(doc_);
  ASSERT_TRUE(WaitLogged("[live/out] server playlist started")) << MainLog();

  // Record over RTMP from the start (the loop points come at 2 and 4 s)
  // while HLS, the stream description and the status are checked.
  const std::string flv = dir_.File("o.flv");
  test::ChildProcess record("/bin/sh", {"-c", "/usr/bin/ffmpeg -nostdin -v error -i " + Rtmp() +
                                                  " -t 5 -c copy -y " + flv + " 2>" + dir_.File("record.err")});
  std::string status;
  ASSERT_TRUE(test::WaitFor([&] { return (status = Status()).find("live/out") != std::string::npos; }, 10s))
      << status << MainLog();
  const std::regex expected(R"(\[\{"stream":"live/out","block_id":"b1","block_duration":[0-9]+,"main_stream":")" +
                            clip + R"(","main_stream_type":"vod","main_stream_duration":[0-9]+\}\])");
  EXPECT_TRUE(std::regex_match(status, expected)) << status;

  const test::RunResult probe = test::Run(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", Rtmp()}, 60s);
  EXPECT_NE(probe.output.find("h264,320,240"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;

  ASSERT_EQ(WaitFor200("/live/out/playlist.m3u8", 10s).status, 200) << MainLog();
  const test::RunResult hls = test::Run(
      "/bin/sh", {"-c", "/usr/bin/ffmpeg -nostdin -v error -i " + base_ + "/live/out/playlist.m3u8 -t 3 -f null - 2>&1"},
      30s);
  EXPECT_EQ(hls.exit_code, 0);
  EXPECT_EQ(hls.output, "");

  EXPECT_EQ(record.Wait(30s), 0) << test::ReadFile(dir_.File("record.err"));
  const test::RunResult packets =
      test::Run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=dts_time",
                                     "-of", "csv=p=0", flv},
                20s);
  std::istringstream lines(packets.output);
  std::vector<double> dts;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) dts.push_back(std::stod(line));
  }
  ASSERT_GT(dts.size(), 75u) << packets.output;  // more than one pass: a loop point is inside
  for (size_t i = 1; i < dts.size(); ++i) {
    EXPECT_GT(dts[i], dts[i - 1]) << i;
    EXPECT_LE(dts[i] - dts[i - 1], 0.1 + 1e-6) << i;
  }

  // Three passes and the 2-s inactivity later the stream is gone.
  EXPECT_TRUE(test::WaitFor([&] { return Status() == "[]"; }, 15s)) << Status();
  EXPECT_NE(test::Run("/usr/bin/ffprobe", {"-v", "error", "-rw_timeout", "3000000", Rtmp()}, 15s).exit_code, 0);
  EXPECT_EQ(CountLogged("[live/out] server playlist started"), 1u);
}

TEST_F(ServerPlaylistProgramTest, DocumentEditsRestartOnlyWhatChanged) {
  const std::string clip = MakeClip("a.mp4");
  test::WriteFile(doc_, Doc(Vod(clip, R"(,"MaxIterations":0)"), "\"MaxIterations\":0", 30));
  StartWith(doc_);
  ASSERT_TRUE(WaitLogged("[live/out] server playlist started")) << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return Status().find(clip) != std::string::npos; }, 10s)) << MainLog();

  // Only the title: the next loads change nothing.
  test::WriteFile(doc_, Doc(Vod(clip, R"(,"MaxIterations":0,"StreamTitle":"Show")"), "\"MaxIterations\":0", 30));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(CountLogged("server playlist started"), 1u);
  EXPECT_EQ(CountLogged("server playlist stopped"), 0u);

  // b1 changed under the same Id while it plays: that thread ends, the
  // next load starts a new one.
  test::WriteFile(doc_, Doc(Vod(clip, R"(,"MaxIterations":0)"), "\"MaxIterations\":0,\"Duration\":60000", 30));
  ASSERT_TRUE(WaitLogged("[ServerPlaylistProcessor] hash changed('b1#")) << MainLog();
  EXPECT_TRUE(MainLog().find("') for block=[b1],stream=[live/out]") != std::string::npos);
  EXPECT_TRUE(test::WaitFor([&] { return CountLogged("[live/out] server playlist started") == 2; }, 10s))
      << MainLog();

  // The task removed.
  test::WriteFile(doc_, R"({"SyncInterval":1000,"Tasks":[]})");
  EXPECT_TRUE(test::WaitFor([&] { return CountLogged("[live/out] server playlist stopped") == 2; }, 10s))
      << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Status() == "[]"; }, 5s)) << Status();
}

TEST_F(ServerPlaylistProgramTest, DocumentOverHttpSkipsWhatCannotPlay) {
  const std::string clip = MakeClip("a.mp4");
  const std::string noise = dir_.File("noise.mp4");
  std::string bytes(20000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  test::WriteFile(noise, bytes);
  const std::string missing = dir_.File("missing.mp4");
  const std::string served = dir_.File("www");
  std::filesystem::create_directories(served);
  test::WriteFile(served + "/doc.json",
                  Doc(Vod(missing) + "," + Vod(noise) + "," + Vod(clip), "\"MaxIterations\":0", 30));
  const int http_port = test::FreeTcpPort();
  http_ = std::make_unique<test::ChildProcess>(
      "/usr/bin/python3", std::vector<std::string>{"-m", "http.server", "--bind", "127.0.0.1", "--directory", served,
                                                   std::to_string(http_port)},
      dir_.File("http.out"));
  ASSERT_TRUE(test::WaitFor([&] {
    return test::Run("/usr/bin/curl", {"-s", "-o", "/dev/null", "-m", "2",
                                       "http://127.0.0.1:" + std::to_string(http_port) + "/doc.json"},
                     5s)
               .exit_code == 0;
  }, 10s));
  // The scheme in capitals is still HTTP.
  StartWith("HTTP://127.0.0.1:" + std::to_string(http_port) + "/doc.json");
  ASSERT_TRUE(WaitLogged("[live/out] server playlist started")) << MainLog();
  EXPECT_TRUE(WaitLogged("ServerBlockProcessor: vod file url=[" + missing + "] doesn't exist")) << MainLog();
  EXPECT_TRUE(test::WaitFor([&] {
    return Logged("failed to open file " + noise) || Logged("no video/audio stream found, " + noise);
  }, 10s));
  ASSERT_TRUE(test::WaitFor([&] { return Status().find(clip) != std::string::npos; }, 10s)) << MainLog();

  // A reply that is no JSON leaves the running thread as it is.
  test::WriteFile(served + "/doc.json", "not json");
  EXPECT_TRUE(WaitLogged("failed to process response from server playlist handler body='not json")) << MainLog();
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(Status().find("\"stream\":\"live/out\""), std::string::npos);
  EXPECT_EQ(CountLogged("server playlist stopped"), 0u);
  EXPECT_EQ(Probe("/live/out/playlist.m3u8").exit_code, 0);
}

// The video decode times of an FLV recording, in seconds.
std::vector<double> VideoDts(const std::string& flv) {
  const test::RunResult packets =
      test::Run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=dts_time",
                                     "-of", "csv=p=0", flv},
                20s);
  std::istringstream lines(packets.output);
  std::vector<double> dts;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) dts.push_back(std::stod(line));
  }
  return dts;
}

TEST_F(ServerPlaylistProgramTest, SecondFileStartsWhereTheFirstEnded) {
  // 4 s each, recorded for 6 s: the recorder may connect a second or two
  // late on a loaded machine and must still cross the change of file.
  const std::string first = MakeClip("a.mp4", "4");
  const std::string second = MakeClip("a2.mp4", "4");
  test::WriteFile(doc_, Doc(Vod(first) + "," + Vod(second), "\"MaxIterations\":1"));
  StartWith(doc_);
  ASSERT_TRUE(WaitLogged("[live/out] server playlist started")) << MainLog();
  const std::string flv = dir_.File("o.flv");
  test::ChildProcess record("/bin/sh", {"-c", "/usr/bin/ffmpeg -nostdin -v error -i " + Rtmp() +
                                                  " -t 6 -c copy -y " + flv + " 2>" + dir_.File("record.err")});
  EXPECT_TRUE(test::WaitFor([&] { return Status().find(second) != std::string::npos; }, 10s)) << Status();
  EXPECT_EQ(record.Wait(30s), 0) << test::ReadFile(dir_.File("record.err"));
  const std::vector<double> dts = VideoDts(flv);
  // More than 4 s of it: the change of file is inside.
  ASSERT_GT(dts.size(), 100u);
  for (size_t i = 1; i < dts.size(); ++i) {
    EXPECT_GT(dts[i], dts[i - 1]) << i;
    EXPECT_LE(dts[i] - dts[i - 1], 0.1 + 1e-6) << i;
  }
  EXPECT_TRUE(test::WaitFor([&] { return Status() == "[]"; }, 10s)) << Status();
}

TEST_F(ServerPlaylistProgramTest, HevcAndMp3Files) {
  const std::string hevc = dir_.File("h.mp4");
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-t", "2",
                      "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-tag:v", "hvc1",
                      "-g", "25", "-c:a", "aac", "-shortest", hevc}));
  const std::string mp3 = dir_.File("s.mp3");
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "sine=r=44100", "-t", "2", "-c:a", "libmp3lame", "-metadata",
                      "artist=Artist", "-metadata", "title=Title", mp3}));
  test::WriteFile(doc_, Doc(Vod(hevc), "\"MaxIterations\":3"));
  StartWith(doc_);
  ASSERT_TRUE(WaitLogged("[live/out] server playlist started")) << MainLog();
  ASSERT_EQ(WaitFor200("/live/out/playlist.m3u8", 10s).status, 200) << MainLog();
  const test::RunResult hls = Probe("/live/out/playlist.m3u8");
  EXPECT_NE(hls.output.find("hevc"), std::string::npos) << hls.output;

  // Then the MP3 file: audio alone, titled from its tags.
  test::WriteFile(doc_, R"({"SyncInterval":1000,"Tasks":[{"Stream":"live/mp3","InactivityTimeout":2,"Blocks":[)"
                        R"({"Id":"m","Start":"2020-01-01 00:00:00","MaxIterations":3,"Streams":[)" +
                            Vod(mp3) + "]}]}]}");
  ASSERT_TRUE(WaitLogged("[live/mp3] server playlist started")) << MainLog();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/mp3";
  const test::RunResult probe = test::Run(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_type,codec_name:format_tags=StreamTitle", "-of", "default", url},
      60s);
  EXPECT_NE(probe.output.find("codec_name=mp3"), std::string::npos) << probe.output;
  EXPECT_EQ(probe.output.find("codec_type=video"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("StreamTitle=Artist - Title"), std::string::npos) << probe.output;
}

// onMetaData with StreamTitle as RTMP players see it: the MP3 file's tags
// resent every ResendMetadaInterval seconds, and an entry's own StreamTitle
// in their place (sent once: its interval is the default minute).
TEST_F(ServerPlaylistProgramTest, Mp3TitleIsResentAtItsIntervalAndAnEntryTitleOverridesIt) {
  const std::string mp3 = dir_.File("s.mp3");
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "sine=r=44100", "-t", "2", "-c:a", "libmp3lame", "-metadata",
                      "artist=Artist", "-metadata", "title=Title", mp3}));
  auto task = [&](const std::string& stream, const std::string& extra) {
    return R"({"Stream":"live/)" + stream + R"(","InactivityTimeout":2,"Blocks":[{"Id":"m","Start":"2020-01-01 00:00:00",)"
           R"("MaxIterations":1,"Streams":[)" + Vod(mp3, R"(,"MaxIterations":5)" + extra) + "]}]}";
  };
  test::WriteFile(doc_, R"({"SyncInterval":1000,"Tasks":[)" + task("tags", R"(,"ResendMetadaInterval":1)") + "," +
                            task("show", R"(,"StreamTitle":"Show")") + "]}");
  StartWith(doc_);
  ASSERT_TRUE(WaitLogged("[live/tags] server playlist started")) << MainLog();
  ASSERT_TRUE(WaitLogged("[live/show] server playlist started")) << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return Status().find("live/show") != std::string::npos; }, 10s)) << Status();

  const std::string client = std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/rtmp_play_client.py";
  const std::string port = std::to_string(rtmp_plain_);
  test::ChildProcess tags_player("/usr/bin/python3", {client, "metadata", port, "tags", "5.5"}, dir_.File("tags.txt"));
  test::ChildProcess show_player("/usr/bin/python3", {client, "metadata", port, "show", "5.5"}, dir_.File("show.txt"));
  ASSERT_EQ(tags_player.Wait(30s), 0);
  ASSERT_EQ(show_player.Wait(30s), 0);

  struct Seen {
    std::vector<double> at;
    std::vector<std::string> titles;
    int media = -1;
  };
  auto read_seen = [&](const std::string& path) {
    Seen seen;
    std::istringstream lines(test::ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("META ", 0) == 0) {
        const size_t space = line.find(' ', 5);
        seen.at.push_back(std::stod(line.substr(5, space - 5)));
        seen.titles.push_back(space == std::string::npos ? "" : line.substr(space + 1));
      } else if (line.rfind("END ", 0) == 0) {
        seen.media = std::stoi(line.substr(4));
      }
    }
    return seen;
  };
  const std::string tags_text = test::ReadFile(dir_.File("tags.txt"));
  const Seen tags = read_seen(dir_.File("tags.txt"));
  EXPECT_GT(tags.media, 100) << tags_text;
  for (const std::string& title : tags.titles) EXPECT_EQ(title, "Artist - Title") << tags_text;
  // The one a player gets when it joins may come at any moment; from the
  // next on they follow the audio clock a second apart.
  ASSERT_GE(tags.at.size(), 5u) << tags_text;
  for (size_t i = 2; i < tags.at.size(); ++i) {
    EXPECT_GE(tags.at[i] - tags.at[i - 1], 0.6) << i << "\n" << tags_text;
    EXPECT_LE(tags.at[i] - tags.at[i - 1], 1.5) << i << "\n" << tags_text;
  }

  const std::string show_text = test::ReadFile(dir_.File("show.txt"));
  const Seen show = read_seen(dir_.File("show.txt"));
  EXPECT_GT(show.media, 100) << show_text;
  ASSERT_FALSE(show.titles.empty()) << show_text;
  EXPECT_LE(show.titles.size(), 2u) << show_text;
  for (const std::string& title : show.titles) EXPECT_EQ(title, "Show") << show_text;
}

}  // namespace

// A live entry whose source comes and goes, with a default stream in its
// place while it is missing: a file, or another published stream.
class ServerPlaylistLiveEntryTest : public ServerPlaylistProgramTest {
 protected:
  // The output's picture size over RTMP, as ffprobe gives it ("W,H").
  std::string OutSize() {
    return test::Run("/usr/bin/ffprobe", {"-v", "error", "-rw_timeout", "5000000", "-select_streams", "v",
                                          "-show_entries", "stream=width,height", "-of", "csv=p=0", Rtmp()},
                     15s)
        .output;
  }
  struct Case {
    const char* name;
    bool live_default;
  };
  void FallBackAndReturn(const Case& c) {
    const std::string clip = c.live_default ? std::string() : MakeClip("d.mp4");
    const std::string fallback = c.live_default ? "live/backup" : clip;
    const std::string default_stream = R"("DefaultStream":{"Type":")" + std::string(c.live_default ? "live" : "vod") +
                                       R"(","Source":")" + fallback + "\"}";
    test::WriteFile(doc_, Doc(R"({"Type":"live","Source":"live/src"})", default_stream));
    // Long enough for every wait of the case on a loaded machine. Made
    // before the server starts, so that a cold run encodes the fixtures
    // here and not between the switches the case times.
    auto publisher = [&](const std::string& stream, const std::string& size) {
      std::vector<std::string> args = {"-c", "exec /usr/bin/ffmpeg \"$@\" 2>/dev/null", "ffmpeg"};
      for (const std::string& word : test::PreEncodedPublisher(
               {"-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25", "-f",
                "lavfi", "-i", "sine", "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-t", "180"},
               {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/" + stream}))
        args.push_back(word);
      return args;
    };
    const std::vector<std::string> backup_args = publisher("live/backup", "320x240");
    const std::vector<std::string> source_args = publisher("live/src", "640x360");
    auto publish = [](const std::vector<std::string>& args) {
      return std::make_unique<test::ChildProcess>("/bin/sh", args);
    };
    StartWith(doc_);
    std::unique_ptr<test::ChildProcess> backup;
    if (c.live_default) backup = publish(backup_args);
    const std::string with_default = R"("default_stream":")" + fallback + R"(","default_stream_type":")" +
                                     (c.live_default ? "live" : "vod") + "\"";
    std::string status;
    ASSERT_TRUE(test::WaitFor([&] { return (status = Status()).find(with_default) != std::string::npos; }, 15s))
        << c.name << status << MainLog();
    EXPECT_EQ(test::CountOccurrences(status, "\":"), 9u) << status;
    EXPECT_NE(OutSize().find("320,240"), std::string::npos) << c.name;

    // Recorded across the switches.
    const std::string flv = dir_.File(std::string("o") + (c.live_default ? "1" : "0") + ".flv");
    test::ChildProcess record("/bin/sh", {"-c", "/usr/bin/ffmpeg -nostdin -v error -i " + Rtmp() +
                                                    " -t 12 -c copy -y " + flv + " 2>" + dir_.File("record.err")});
    std::this_thread::sleep_for(1s);
    std::unique_ptr<test::ChildProcess> source = publish(source_args);
    EXPECT_TRUE(test::WaitFor([&] { return Status().find("default_stream") == std::string::npos; }, 10s))
        << c.name << Status();
    EXPECT_TRUE(test::WaitFor([&] { return OutSize().find("640,360") != std::string::npos; }, 15s)) << c.name;
    const test::RunResult hls = test::Run(
        "/bin/sh",
        {"-c", "/usr/bin/ffmpeg -nostdin -v error -i " + base_ + "/live/out/playlist.m3u8 -t 4 -f null - 2>&1"}, 30s);
    EXPECT_EQ(hls.exit_code, 0) << c.name;
    EXPECT_EQ(hls.output, "") << c.name;

    // The source leaves: the default again; it comes back: the source again.
    source->Signal(SIGKILL);
    source->Wait(10s);
    EXPECT_TRUE(test::WaitFor([&] { return Status().find(with_default) != std::string::npos; }, 10s))
        << c.name << Status();
    source = publish(source_args);
    EXPECT_TRUE(test::WaitFor([&] { return Status().find("default_stream") == std::string::npos; }, 10s))
        << c.name << Status();

    EXPECT_EQ(record.Wait(40s), 0) << test::ReadFile(dir_.File("record.err"));
    const std::vector<double> dts = VideoDts(flv);
    ASSERT_GT(dts.size(), 150u) << c.name;
    for (size_t i = 1; i < dts.size(); ++i) EXPECT_GT(dts[i], dts[i - 1]) << c.name << " at " << i;
    source->Signal(SIGKILL);
    source->Wait(10s);
    if (backup) {
      backup->Signal(SIGKILL);
      backup->Wait(10s);
    }
  }
};

TEST_F(ServerPlaylistLiveEntryTest, FileDefaultWhileTheSourceIsMissing) { FallBackAndReturn({"file default", false}); }

TEST_F(ServerPlaylistLiveEntryTest, LiveDefaultWhileTheSourceIsMissing) { FallBackAndReturn({"live default", true}); }

// The source's stream title travels on: as onMetaData to RTMP players and
// as an ID3 title in the packed-audio chunks of an audio-only output.
TEST_F(ServerPlaylistLiveEntryTest, SourceTitleReachesPlayersOfTheOutput) {
  test::WriteFile(doc_, Doc(R"({"Type":"live","Source":"live/src"})", "\"MaxIterations\":1"));
  StartWith(doc_);
  test::ChildProcess source(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "sine=r=48000", "-c:a", "aac",
                                 "-t", "60"},
                                {"-metadata", "StreamTitle=Song", "-metadata", "StreamUrl=u", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/src"}),
      dir_.File("source.out"));
  std::string tags;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        tags = test::Run("/usr/bin/ffprobe", {"-v", "error", "-rw_timeout", "5000000", "-show_entries",
                                              "format_tags=StreamTitle,StreamUrl", "-of", "default=nw=1", Rtmp()},
                         15s)
                   .output;
        return tags.find("StreamTitle=Song") != std::string::npos;
      },
      20s))
      << tags << MainLog();
  EXPECT_NE(tags.find("StreamUrl=u"), std::string::npos) << tags;

  const auto master = WaitFor200("/live/out/playlist.m3u8", 20s);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(master.body, match, std::regex("\n(chunks\\.m3u8[^\n]*)\n"))) << master.body;
  const std::string list_uri = match[1].str();
  std::string chunk_uri;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const auto list = Get("/live/out/" + list_uri, 10s);
        std::smatch found;
        if (!std::regex_search(list.body, found, std::regex("#EXTINF[^\n]*\n([^\n#]+\\.aac[^\n]*)\n"))) return false;
        chunk_uri = found[1].str();
        return list.status == 200;
      },
      30s));
  const auto chunk = Get("/live/out/" + chunk_uri, 10s);
  ASSERT_EQ(chunk.status, 200);
  EXPECT_NE(chunk.body.find("TIT2"), std::string::npos);
  EXPECT_NE(chunk.body.find("Song"), std::string::npos);
  source.Signal(SIGKILL);
  source.Wait(10s);
}

// A task reading a stream of an ingest-only application (no player output)
// is what takes its publishes: they go on, and the task plays them, while
// a publish to another such application is still refused as a typo.
TEST_F(ServerPlaylistLiveEntryTest, SourceFromAnIngestOnlyApplicationPlays) {
  extra_apps_ = R"(,{"app":"ingest","protocols":[]},{"app":"dark","protocols":[]})";
  test::WriteFile(doc_, Doc(R"({"Type":"live","Source":"ingest/cam"})", "\"MaxIterations\":1"));
  StartWith(doc_);
  ASSERT_TRUE(WaitLogged("[live/out] server playlist started")) << MainLog();
  Publish("ingest", 25, {}, "", "cam");
  ASSERT_TRUE(WaitLogged("RTMP publish started: stream='ingest/cam' client=127.0.0.1:")) << MainLog();
  std::string probe;
  EXPECT_TRUE(test::WaitFor(
      [&] { return (probe = OutSize()).find("640,360") != std::string::npos; },
      30s))
      << probe << Status() << MainLog();
  EXPECT_NE(Status().find(R"("main_stream":"ingest/cam","main_stream_type":"live")"), std::string::npos) << Status();
  const test::RunResult hls = test::Run(
      "/bin/sh",
      {"-c", "/usr/bin/ffmpeg -nostdin -v error -i " + base_ + "/live/out/playlist.m3u8 -t 4 -f null - 2>&1"}, 60s);
  EXPECT_EQ(hls.exit_code, 0) << hls.output;
  EXPECT_FALSE(Logged("application 'ingest' has no outputs")) << MainLog();

  const test::RunResult dark = test::Run(
      "/bin/sh", {"-c", "exec /usr/bin/ffmpeg -hide_banner -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 "
                        "-c:v libx264 -preset ultrafast -t 2 -f flv rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) +
                        "/dark/cam 2>&1"},
      60s);
  EXPECT_NE(dark.exit_code, 0) << dark.output;
  EXPECT_TRUE(WaitLogged("RTMP publish refused: stream='dark/cam'")) << MainLog();
}

// A live entry of a pulled stream starts the pull on demand, plays it for
// its Duration and gives the pull back, which then stops when idle. The
// pull reads the server's own RTMP port.
TEST_F(ServerPlaylistLiveEntryTest, PulledSourcePlaysForItsDurationAndIsGivenBack) {
  const std::string clip = MakeClip("a.mp4");
  extra_rules_ = ",\"LivePullSettings\":{\"hash\":\"l1\",\"streams\":[{\"id\":\"p1\",\"protocol\":\"RTMP\","
                 "\"url\":\"rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) +
                 "/live/t\",\"app\":\"live\",\"stream\":\"remote\",\"idle_time\":3}]}";
  test::WriteFile(doc_, Doc(R"({"Type":"live","Source":"live/remote","Duration":4000},)" + Vod(clip),
                            "\"MaxIterations\":1"));
  StartWith(doc_);
  // The source publishes to the server's own port, so only once it listens;
  // the pull keeps trying until the stream is there.
  Publish("live", 25, {}, "", "t");
  ASSERT_TRUE(WaitLogged("on-demand pull of live/remote started", 20s)) << MainLog();
  std::string probe;
  EXPECT_TRUE(test::WaitFor(
      [&] { return (probe = OutSize()).find("640,360") != std::string::npos; },
      15s))
      << probe << Status() << MainLog();
  EXPECT_NE(Status().find(R"("main_stream":"live/remote","main_stream_type":"live")"), std::string::npos)
      << Status();
  // After its 4 s the file plays, and the pull ends after its idle time.
  EXPECT_TRUE(test::WaitFor([&] { return Status().find(clip) != std::string::npos; }, 15s)) << Status();
  EXPECT_TRUE(WaitLogged("on-demand pull of live/remote stopped: idle", 15s)) << MainLog();
}
