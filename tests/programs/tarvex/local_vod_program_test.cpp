// Local VOD through the real server: a route whose origin is a directory
// serves HLS made on request from MP4 files (played by ffprobe/ffmpeg),
// progressive download with byte ranges, stored playlists rewritten per
// viewer, SMIL sets and DASH subtitle side files, and nothing outside the
// route's directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "programs/tarvex/program_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
};

class LocalVodProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_);
    MakeMedia();
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }

  static int Shell(const std::string& command, std::string* output = nullptr, std::chrono::seconds limit = 120s) {
    const test::RunResult run = test::Run("/bin/sh", {"-c", command + " 2>&1"}, limit);
    if (output != nullptr) *output = run.output;
    return run.exit_code;
  }

  void MakeMedia() {
    const std::string movie = root_ + "/movie.mp4";
    const std::vector<std::string> movie_args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
                                                 "-f", "lavfi", "-i", "sine=frequency=440", "-t", "4", "-c:v",
                                                 "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac",
                                                 "-shortest"};
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture(movie_args, "mp4", movie, &error)) << error;
    ASSERT_TRUE(test::FfmpegFixtureFrom(movie_args, "mp4",
                               {"-v", "error", "-vf", "scale=320:240", "-c:v", "libx264", "-preset", "ultrafast",
                                "-g", "50", "-c:a", "aac"},
                               "mp4", root_ + "/movie_320.mp4", &error))
        << error;
    ASSERT_EQ(Shell("cd '" + root_ +
                    "' && mkdir pre && ffmpeg -nostdin -v error -i movie.mp4 -c copy -f hls "
                    "-hls_time 2 -hls_playlist_type vod pre/playlist.m3u8 && head -c 5000 /dev/urandom > bad.mp4"),
              0);
    canary_ = "CANARY-" + std::to_string(::getpid()) + "-local-vod-bytes\n";
    test::WriteFile(dir_.File("canary.mp4"), canary_);
    std::filesystem::create_symlink("../canary.mp4", root_ + "/link.mp4");
    test::WriteFile(root_ + "/movie.webvtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n");
    test::WriteFile(root_ + "/set.smil",
                    "<?xml version=\"1.0\"?>\n<smil><head/><body><switch>\n"
                    "<video src=\"mp4:movie_320.mp4\"><param name=\"videoBitrate\" value=\"300000\"/>"
                    "<param name=\"audioBitrate\" value=\"64000\"/></video>\n"
                    "<video src=\"movie.mp4\"><param name=\"videoBitrate\" value=\"800000\"/>"
                    "<param name=\"audioBitrate\" value=\"64000\"/></video>\n"
                    "<video src=\"../canary.mp4\"/>\n</switch></body></smil>\n");
  }

  void Start(const std::string& extra_config = std::string()) {
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"v1\",\"Routes\":[{\"path\":"
                           "\"/vod/\",\"origin\":\"file://" + root_ + "/\"}]}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nmax_cache_size = 64\nmax_disk_cache_size = 64\nlogging = debug\n" +
                                                extra_config);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }

  Answer Get(const std::string& path, std::vector<std::string> extra = {}) {
    const int n = ++fetches_;
    const std::string body = dir_.File("body" + std::to_string(n));
    const std::string headers = dir_.File("head" + std::to_string(n));
    std::vector<std::string> args = {"-s", "--path-as-is", "-m", "20", "-o", body, "-D", headers, "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base_ + path);
    const test::RunResult run = test::Run("/usr/bin/curl", args, 30s);
    Answer answer;
    answer.status = std::atoi(run.output.c_str());
    answer.headers = test::FileExists(headers) ? test::ReadFile(headers) : std::string();
    answer.body = test::FileExists(body) ? test::ReadFile(body) : std::string();
    return answer;
  }

  static std::string SessionOf(const std::string& text) {
    std::smatch match;
    static const std::regex id("tarvexsessionid=([0-9]+)");
    return std::regex_search(text, match, id) ? match[1].str() : std::string();
  }

  size_t TransmuxLines(const std::string& chunk) {
    return test::CountOccurrences(MainLog(), "[TmxT::PR] f='" + root_ + "/movie.mp4' ck=0 chunk='" + chunk + "'");
  }

  std::string root_;
  std::string canary_;
  std::string base_;
  std::atomic<int> fetches_{0};  // Get runs on several threads in some tests
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(LocalVodProgramTest, HlsIsMadeOnRequestAndPlays) {
  Start();
  std::string output;
  ASSERT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name -of csv " + base_ + "/vod/movie.mp4/playlist.m3u8",
                  &output),
            0)
      << output;
  EXPECT_NE(output.find("h264"), std::string::npos) << output;
  EXPECT_NE(output.find("aac"), std::string::npos) << output;
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -i " + base_ + "/vod/movie.mp4/playlist.m3u8 -f null -", &output), 0);
  EXPECT_EQ(output, "");
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -i " + base_ +
                      "/vod/movie.mp4/playlist_fmp4.m3u8 -f null -",
                  &output),
            0)
      << output;

  const Answer master = Get("/vod/movie.mp4/playlist.m3u8");
  ASSERT_EQ(master.status, 200);
  const std::string id = SessionOf(master.body);
  ASSERT_FALSE(id.empty()) << master.body;
  EXPECT_NE(master.body.find("\nchunk.m3u8?tarvexsessionid=" + id + "\n"), std::string::npos) << master.body;
  const Answer list = Get("/vod/movie.mp4/chunk.m3u8?tarvexsessionid=" + id);
  ASSERT_EQ(list.status, 200);
  size_t uris = 0;
  for (size_t at = list.body.find("\nn_"); at != std::string::npos; at = list.body.find("\nn_", at + 1)) {
    ++uris;
    EXPECT_EQ(list.body.compare(list.body.find('?', at), 17 + id.size(), "?tarvexsessionid=" + id), 0) << list.body;
  }
  EXPECT_GT(uris, 0u) << list.body;

  // The "mp4:" form and explicit zero indices share one made item.
  const Answer prefixed = Get("/vod/mp4:movie.mp4/playlist.m3u8");
  EXPECT_EQ(prefixed.status, 200);
  EXPECT_EQ(std::regex_replace(prefixed.body, std::regex("[0-9]+\n"), "\n"),
            std::regex_replace(master.body, std::regex("[0-9]+\n"), "\n"));
  EXPECT_EQ(Get("/vod/movie.mp4/playlist.m3u8?tarvex_video_index=0&tarvex_audio_index=0").status, 200);
  EXPECT_EQ(TransmuxLines("playlist.m3u8"), 1u) << MainLog();
  EXPECT_NE(MainLog().find("key='" + root_ + "/movie.mp4/playlist.m3u8_0_0'"), std::string::npos);

  // A HEAD of a playlist: the whole length, no body.
  const Answer head = Get("/vod/movie.mp4/playlist.m3u8", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("Content-Length: " + std::to_string(master.body.size())), std::string::npos)
      << head.headers;
  // curl writes the header block of a HEAD where the body would go.
  EXPECT_EQ(head.body.find("#EXTM3U"), std::string::npos) << head.body;
}

TEST_F(LocalVodProgramTest, ParallelRequestsOfOneChunkShareOneTransmux) {
  Start();
  const std::string id = SessionOf(Get("/vod/movie.mp4/playlist.m3u8").body);
  ASSERT_FALSE(id.empty());
  const std::string url = base_ + "/vod/movie.mp4/n_0_0_0.ts?tarvexsessionid=" + id;
  std::vector<std::future<test::RunResult>> runs;
  for (int i = 0; i < 20; ++i) {
    const std::string out = dir_.File("par" + std::to_string(i));
    runs.push_back(std::async(std::launch::async, [url, out] {
      return test::Run("/usr/bin/curl", {"-s", "-m", "30", "-o", out, "-w", "%{http_code} %{content_type}", url}, 40s);
    }));
  }
  std::string first;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(runs[i].get().output, "200 video/mpegts") << i;
    const std::string body = test::ReadFile(dir_.File("par" + std::to_string(i)));
    if (i == 0) first = body;
    EXPECT_EQ(body, first) << i;
  }
  EXPECT_GT(first.size(), 188u);
  EXPECT_EQ(first[0], 0x47);
  EXPECT_EQ(TransmuxLines("n_0_0_0.ts"), 1u) << MainLog();
}

TEST_F(LocalVodProgramTest, ErrorsAreAnsweredAndTheServerGoesOn) {
  Start();
  EXPECT_EQ(Get("/vod/missing.mp4").status, 404);
  EXPECT_EQ(Get("/vod/missing.mp4/playlist.m3u8").status, 404);
  EXPECT_EQ(Get("/vod/movie.mp4/playlist.m3u8?tarvex_video_index=7").status, 404);
  EXPECT_EQ(Get("/vod/movie.mp4/playlist.m3u8?tarvex_video_index=x1").status, 404);
  EXPECT_EQ(Get("/vod/bad.mp4/playlist.m3u8").status, 500);
  EXPECT_TRUE(Logged("failed to load mp4 file structure for file='" + root_ + "/bad.mp4'")) << MainLog();
  EXPECT_EQ(Get("/vod/movie.mp4/subtitle_fmp4.m3u8").status, 404);
  EXPECT_EQ(Get("/vod/movie.mp4/playlist.m3u8").status, 200);
}

TEST_F(LocalVodProgramTest, ProgressiveDownloadRedirectsAndServesRanges) {
  Start();
  const std::string file = test::ReadFile(root_ + "/movie.mp4");
  const std::string size = std::to_string(file.size());
  const Answer redirect = Get("/vod/movie.mp4", {"-I"});
  EXPECT_EQ(redirect.status, 302);
  const std::string id = SessionOf(redirect.headers);
  ASSERT_FALSE(id.empty()) << redirect.headers;
  EXPECT_NE(redirect.headers.find("Location: /vod/movie.mp4?tarvexsessionid=" + id + "\r\n"),
            std::string::npos)
      << redirect.headers;
  EXPECT_NE(redirect.headers.find("Content-Length: 0\r\n"), std::string::npos);

  const std::string with_id = "/vod/movie.mp4?tarvexsessionid=" + id;
  const Answer range = Get(with_id, {"-r", "100-199"});
  EXPECT_EQ(range.status, 206);
  EXPECT_NE(range.headers.find("Content-Range: bytes 100-199/" + size + "\r\n"), std::string::npos) << range.headers;
  EXPECT_NE(range.headers.find("Accept-Ranges: bytes\r\n"), std::string::npos);
  EXPECT_NE(range.headers.find("Content-Type: video/mp4\r\n"), std::string::npos);
  EXPECT_EQ(range.body, file.substr(100, 100));
  EXPECT_EQ(Get(with_id, {"-r", "-500"}).body, file.substr(file.size() - 500));
  // RFC 9110: "0-0" is one byte, not the whole object.
  EXPECT_EQ(Get(with_id, {"-r", "0-0"}).body, file.substr(0, 1));
  const Answer past = Get(with_id, {"-r", size + "-"});
  EXPECT_EQ(past.status, 416);
  EXPECT_NE(past.headers.find("Content-Range: bytes */" + size + "\r\n"), std::string::npos) << past.headers;
  EXPECT_EQ(Get(with_id).body, file);
}

// RFC 9110 §10.2.2: the Location is relative, so a viewer behind NAT, a
// container's port mapping or a proxy comes back the way it came; neither
// the socket's address, a server_name nor the client's Host is named.
TEST_F(LocalVodProgramTest, SessionRedirectIsRelative) {
  const char* settings[] = {"", "server_name = *.wild.example media.example other.example\n"};
  for (const char* setting : settings) {
    SCOPED_TRACE(setting);
    if (server_) {
      server_->Signal(SIGTERM);
      ASSERT_EQ(server_->Wait(30s), 0) << MainLog();
      // Start waits for the listening line of the next server's log.
      std::filesystem::remove(log_ + "/tarvex.log");
    }
    ASSERT_NO_FATAL_FAILURE(Start(setting));
    for (const std::string& host : {"127.0.0.1:" + std::to_string(port_), std::string("evil.example"),
                                   std::string("evil.example:80")}) {
      const Answer redirect = Get("/vod/movie.mp4?x=1", {"-I", "-H", "Host: " + host});
      EXPECT_EQ(redirect.status, 302);
      const std::string id = SessionOf(redirect.headers);
      EXPECT_NE(redirect.headers.find("\r\nLocation: /vod/movie.mp4?x=1&tarvexsessionid=" + id + "\r\n"),
                std::string::npos)
          << redirect.headers;
    }
  }
  // What a browser-like client does with it: follows to this same server.
  const test::RunResult run = test::Run(
      "/usr/bin/curl", {"-s", "-L", "-m", "20", "-o", "/dev/null", "-w", "%{http_code} %{num_redirects} %{url_effective}",
                        base_ + "/vod/movie.mp4"},
      30s);
  EXPECT_EQ(run.output.rfind("200 1 " + base_ + "/vod/movie.mp4?tarvexsessionid=", 0), 0u) << run.output;
}

TEST_F(LocalVodProgramTest, SettingsTurnTheRedirectOffAndIfModifiedSinceOn) {
  Start("self_redirect_pd_sessions = false\nenable_ims_processing = true\n");
  const std::string file = test::ReadFile(root_ + "/movie.mp4");
  const Answer whole = Get("/vod/movie.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, file);
  const std::string id = SessionOf(Get("/vod/movie.mp4/playlist.m3u8").body);
  ASSERT_FALSE(id.empty());
  const std::string vtt = "/vod/movie.mp4/dash.vtt?tarvexsessionid=" + id;
  EXPECT_EQ(Get(vtt, {"-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}).status, 304);
  EXPECT_EQ(Get(vtt, {"-H", "If-Modified-Since: Thu, 01 Jan 1970 00:00:10 GMT"}).status, 200);
  EXPECT_EQ(Get("/vod/movie.mp4/playlist.m3u8", {"-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}).status,
            304);
}

TEST_F(LocalVodProgramTest, StoredPlaylistsSmilSetsAndSideFiles) {
  Start();
  const Answer pre = Get("/vod/pre/playlist.m3u8");
  ASSERT_EQ(pre.status, 200);
  const std::string id = SessionOf(pre.body);
  ASSERT_FALSE(id.empty()) << pre.body;
  for (size_t at = pre.body.find(".ts"); at != std::string::npos; at = pre.body.find(".ts", at + 1)) {
    EXPECT_EQ(pre.body.compare(at, 20 + id.size(), ".ts?tarvexsessionid=" + id), 0) << pre.body;
  }
  std::string output;
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + base_ + "/vod/pre/playlist.m3u8 -f null -", &output), 0) << output;

  const Answer smil = Get("/vod/set.smil/playlist.m3u8");
  ASSERT_EQ(smil.status, 200);
  EXPECT_EQ(test::CountOccurrences(smil.body, "#EXT-X-STREAM-INF:"), 2u) << smil.body;
  EXPECT_NE(smil.body.find("BANDWIDTH=364000\nmovie__320.mp4_chunk.m3u8?tarvexsessionid="), std::string::npos)
      << smil.body;
  EXPECT_TRUE(Logged("dropped SMIL entry src='../canary.mp4'")) << MainLog();
  ASSERT_EQ(Shell("ffprobe -v error -show_entries stream=width -of csv " + base_ + "/vod/set.smil/playlist.m3u8",
                  &output),
            0)
      << output;
  EXPECT_NE(output.find("320"), std::string::npos) << output;
  EXPECT_NE(output.find("640"), std::string::npos) << output;
  const Answer fmp4 = Get("/vod/set.smil/playlist_fmp4.m3u8");
  EXPECT_EQ(fmp4.body.rfind("#EXTM3U\n#EXT-X-VERSION:6\n", 0), 0u) << fmp4.body;

  const std::string movie_id = SessionOf(Get("/vod/movie.mp4/playlist.m3u8").body);
  const Answer vtt = Get("/vod/movie.mp4/dash.vtt?tarvexsessionid=" + movie_id);
  EXPECT_EQ(vtt.status, 200);
  EXPECT_EQ(vtt.body, test::ReadFile(root_ + "/movie.webvtt"));
  const std::string small_id = SessionOf(Get("/vod/movie_320.mp4/playlist.m3u8").body);
  EXPECT_EQ(Get("/vod/movie_320.mp4/dash.vtt?tarvexsessionid=" + small_id).status, 404);
}

TEST_F(LocalVodProgramTest, NothingOutsideTheRouteDirectoryIsServed) {
  Start();
  const std::string smil_id = SessionOf(Get("/vod/set.smil/playlist.m3u8").body);
  const std::string movie_id = SessionOf(Get("/vod/movie.mp4/playlist.m3u8").body);
  ASSERT_FALSE(smil_id.empty());
  const std::vector<std::string> paths = {
      "/vod/../canary.mp4",
      "/vod/%2e%2e/canary.mp4",
      "/vod/..%5ccanary.mp4",
      "/vod/mp4:../canary.mp4/playlist.m3u8",
      "/vod/set.smil/.._canary.mp4-n_0_0_0.ts",
      "/vod/set.smil/.._canary.mp4-n_0_0_0.ts?tarvexsessionid=" + smil_id,
      "/vod/set.smil/.._canary.mp4_chunk.m3u8?tarvexsessionid=" + smil_id,
      "/vod/a%00.mp4",
      "/vod/link.mp4",
      "/vod/link.mp4/playlist.m3u8",
  };
  for (const std::string& path : paths) {
    const Answer answer = Get(path);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body.find("CANARY"), std::string::npos) << path;
  }
  // With another stream's session the session check may answer first:
  // either way no byte of the canary.
  for (const std::string path : {"/vod/link.mp4?tarvexsessionid=", "/vod/.._canary.mp4/dash.vtt?tarvexsessionid="}) {
    const Answer answer = Get(path + movie_id);
    EXPECT_NE(answer.status, 200) << path;
    EXPECT_EQ(answer.body.find("CANARY"), std::string::npos) << path;
  }
  EXPECT_TRUE(Logged("refused local VOD path='" + root_ + "/../canary.mp4/n_0_0_0.ts'")) << MainLog();
}

}  // namespace

// A B-frame MP4 as ffmpeg writes it (an edit list starting the video at the
// first frame's composition offset, the audio after its priming): segment 0
// of every VOD form starts video and audio where ffprobe, applying the
// edit lists, has the source start them.
TEST_F(LocalVodProgramTest, BFrameMp4StartsVideoAndAudioWhereTheSourceDoes) {
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000", "-t", "6", "-c:v", "libx264", "-bf",
                                   "2", "-g", "50", "-c:a", "aac", "-shortest"},
                                  "mp4", root_ + "/bframes.mp4", &error))
      << error;
  Start();
  // The earliest time of each stream type in ffprobe's "type,time" lines,
  // as "video" / "audio".
  auto earliest = [&](const std::string& probe_arguments) {
    std::string output;
    EXPECT_EQ(Shell("ffprobe -v error " + probe_arguments + " -of csv=p=0", &output), 0) << output;
    std::map<std::string, double> first;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      const size_t comma = line.find(',');
      if (comma == std::string::npos || line.compare(comma + 1, 3, "N/A") == 0) continue;
      const std::string type = line.substr(0, comma);
      const double time = std::stod(line.substr(comma + 1));
      if (first.count(type) == 0 || time < first[type]) first[type] = time;
    }
    return first;
  };
  // The source's start times; then the packets of each form's first second.
  const std::map<std::string, double> source =
      earliest("-show_entries stream=codec_type,start_time '" + root_ + "/bframes.mp4'");
  auto first_times = [&](const std::string& input, const std::string& options) {
    return earliest(options + " -read_intervals %+1 -show_entries packet=codec_type,pts_time '" + input + "'");
  };
  ASSERT_EQ(source.size(), 2u);
  // The MPEG-TS chunk 0 alone, then each form as a player opens it.
  const Answer master = Get("/vod/bframes.mp4/playlist.m3u8");
  ASSERT_EQ(master.status, 200);
  const std::string id = SessionOf(master.body);
  const Answer list = Get("/vod/bframes.mp4/chunk.m3u8?tarvexsessionid=" + id);
  ASSERT_EQ(list.status, 200);
  const size_t at = list.body.find("\nn_");
  ASSERT_NE(at, std::string::npos) << list.body;
  const std::string chunk = list.body.substr(at + 1, list.body.find('\n', at + 1) - at - 1);
  const Answer ts = Get("/vod/bframes.mp4/" + chunk);
  ASSERT_EQ(ts.status, 200) << chunk;
  test::WriteFile(dir_.File("chunk0.ts"), ts.body);
  // MPEG-TS starts 1.4 s in, as ffmpeg's muxer does, so that the frames
  // decoded before the edit's start carry small positive timestamps.
  const double ts_start = 1.4;
  const struct {
    const char* name;
    std::string input;
    const char* options;
    double start;
  } forms[] = {
      {"MPEG-TS chunk 0", dir_.File("chunk0.ts"), "", ts_start},
      {"HLS", base_ + "/vod/bframes.mp4/playlist.m3u8", "", ts_start},
      {"HLS fMP4", base_ + "/vod/bframes.mp4/playlist_fmp4.m3u8", "", 0},
      {"DASH", base_ + "/vod/bframes.mp4/manifest.mpd", "", 0},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    const std::map<std::string, double> first = first_times(form.input, form.options);
    ASSERT_EQ(first.count("video"), 1u);
    ASSERT_EQ(first.count("audio"), 1u);
    // The first frame exactly where the source has it (ffprobe prints
    // microseconds); audio within one AAC frame.
    EXPECT_NEAR(first.at("video"), form.start + source.at("video"), 0.0011);
    EXPECT_NEAR(first.at("audio"), form.start + source.at("audio"), 1024.0 / 48000);
  }
  // No timestamp of the MPEG-TS chunk wraps below 0 (2^33 ticks, 26.5 h):
  // every decode and presentation time lies in the chunk's first seconds.
  std::string times;
  ASSERT_EQ(Shell("ffprobe -v error -show_entries packet=dts,pts -of csv=p=0 '" + dir_.File("chunk0.ts") + "'", &times),
            0)
      << times;
  std::istringstream rows(times);
  size_t packets = 0;
  for (std::string row; std::getline(rows, row);) {
    for (size_t at = 0; at < row.size();) {
      const size_t end = std::min(row.find(',', at), row.size());
      const std::string field = row.substr(at, end - at);
      at = end + 1;
      if (field.empty() || field == "N/A") continue;
      const long long ticks = std::stoll(field);
      EXPECT_GT(ticks, 0) << row;
      EXPECT_LT(ticks, 90000 * 10) << row;
    }
    ++packets;
  }
  EXPECT_GT(packets, 50u);
}

namespace {

// An MP3 file as a viewer's ffmpeg takes it at its defaults: HLS of packed
// MP3 named ".mp3" (ffmpeg refuses packed audio behind a ".ts" name) and
// DASH of MP3 in MP4, both decoded whole without an error line.
TEST_F(LocalVodProgramTest, Mp3FilePlaysAsHlsAndDashAtFfmpegDefaults) {
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "sine=r=44100", "-t", "60", "-c:a", "libmp3lame",
                                   "-b:a", "128k"},
                                  "mp3", root_ + "/song.mp3", &error))
      << error;
  Start();
  for (const std::string list : {"playlist.m3u8", "manifest.mpd"}) {
    SCOPED_TRACE(list);
    const std::string wav = dir_.File(list + ".wav");
    std::string output;
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + base_ + "/vod/song.mp3/" + list + " -y '" + wav + "'", &output),
              0)
        << output << MainLog();
    EXPECT_EQ(output, "");
    std::string duration;
    ASSERT_EQ(Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + wav + "'", &duration), 0)
        << duration;
    EXPECT_NEAR(std::atof(duration.c_str()), 60.0, 0.2) << duration;
  }
  const Answer manifest = Get("/vod/song.mp3/manifest.mpd");
  EXPECT_NE(manifest.body.find("codecs=\"mp4a.6B\""), std::string::npos) << manifest.body;
  // The name earlier lists gave packed audio still answers, with the same
  // bytes.
  const std::string id = SessionOf(Get("/vod/song.mp3/playlist.m3u8").body);
  const Answer list = Get("/vod/song.mp3/chunk.m3u8?tarvexsessionid=" + id);
  EXPECT_NE(list.body.find("\nn_1.mp3?tarvexsessionid=" + id + "\n"), std::string::npos) << list.body;
  const Answer by_name = Get("/vod/song.mp3/n_1.mp3?tarvexsessionid=" + id);
  const Answer by_old_name = Get("/vod/song.mp3/n_1.ts?tarvexsessionid=" + id);
  EXPECT_EQ(by_name.status, 200);
  EXPECT_EQ(by_old_name.status, 200);
  EXPECT_NE(by_name.headers.find("Content-Type: audio/mpeg\r\n"), std::string::npos) << by_name.headers;
  EXPECT_TRUE(by_name.body == by_old_name.body) << by_name.body.size() << " vs " << by_old_name.body.size();
  EXPECT_EQ(by_name.body.substr(0, 3), "ID3");
}

}  // namespace
