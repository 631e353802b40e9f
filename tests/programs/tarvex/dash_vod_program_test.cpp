// DASH of local MP4 files through the real server: the manifest of a file
// in both forms (well-formed, parsed by the MPD parser, played by ffmpeg),
// every init + media segment probed by ffprobe against the file's own
// packets, the number form counting the file's segments (past them 404),
// SMIL sets as one video set of several representations, and bad input
// answered with 500 (a missing segment 404) while the server goes on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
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

// One representation as the MPD parser reads it.
struct Rep {
  std::string id, init, media;
  std::vector<std::string> times;
};

struct Summary {
  int periods = 0;
  int sets = 0;
  std::vector<std::string> set_lines;
  std::vector<Rep> reps;
};

class DashVodProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_);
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

  void Start() {
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"v1\",\"Routes\":[{\"path\":"
                           "\"/vod/\",\"origin\":\"file://" + root_ + "/\"}]}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nmax_cache_size = 64\nmax_disk_cache_size = 64\nlogging = debug\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }

  Answer Get(const std::string& path, const std::string& body_file = std::string()) {
    const int n = ++fetches_;
    const std::string body = body_file.empty() ? dir_.File("body" + std::to_string(n)) : body_file;
    const std::string headers = dir_.File("head" + std::to_string(n));
    const test::RunResult run = test::Run(
        "/usr/bin/curl", {"-s", "--path-as-is", "-m", "20", "-o", body, "-D", headers, "-w", "%{http_code}", base_ + path},
        30s);
    Answer answer;
    answer.status = std::atoi(run.output.c_str());
    answer.headers = test::FileExists(headers) ? test::ReadFile(headers) : std::string();
    answer.body = test::FileExists(body) ? test::ReadFile(body) : std::string();
    return answer;
  }

  Summary Parse(const std::string& text) {
    const std::string file = dir_.File("summary" + std::to_string(++fetches_) + ".mpd");
    test::WriteFile(file, text);
    std::string output;
    EXPECT_EQ(Shell("/usr/bin/python3 '" + std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/mpd_summary.py' '" +
                        file + "'",
                    &output),
              0)
        << output;
    Summary summary;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "periods") words >> summary.periods;
      if (kind == "sets") words >> summary.sets;
      if (kind == "set") summary.set_lines.push_back(line.substr(4));
      if (kind == "rep") {
        Rep rep;
        std::string times;
        words >> rep.id >> rep.init >> rep.media >> times;
        std::stringstream split(times);
        for (std::string t; std::getline(split, t, ',');) {
          if (t != "-") rep.times.push_back(t);
        }
        summary.reps.push_back(rep);
      }
    }
    return summary;
  }

  // ffprobe's packet count of each stream kind ("video", "audio"), for
  // inputs of one stream per kind (a DASH input lists each stream once
  // more under its program).
  static std::map<std::string, long> Packets(const std::string& input) {
    std::string output;
    EXPECT_EQ(Shell("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 '" +
                        input + "'",
                    &output),
              0)
        << output;
    std::map<std::string, long> counts;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
      const size_t comma = line.find(',');
      if (comma == std::string::npos) continue;
      long& count = counts[line.substr(0, comma)];
      count = std::max(count, std::atol(line.c_str() + comma + 1));
    }
    return counts;
  }

  std::string root_;
  std::string base_;
  int fetches_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(DashVodProgramTest, FileManifestIsParsedPlayedAndEverySegmentProbes) {
  // 12.5 s, key frames every 2 s: spans of 6 s end at 12 s, so the number
  // form's last segment is the one ffmpeg asks for last (it asks up to
  // the whole seconds of the duration divided by the target).
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=44100", "-t", "12.5", "-c:v", "libx264",
                                   "-preset", "ultrafast", "-g", "50", "-c:a", "aac"},
                                  "mp4", root_ + "/a.mp4", &error))
      << error;
  Start();
  const Answer manifest = Get("/vod/a.mp4/manifest.mpd");
  ASSERT_EQ(manifest.status, 200) << MainLog();
  EXPECT_NE(manifest.headers.find("Content-Type: application/dash+xml"), std::string::npos) << manifest.headers;
  EXPECT_EQ(manifest.body.find("<%Location%>"), std::string::npos) << manifest.body;
  EXPECT_EQ(manifest.body.find("tarvexsessionid=0"), std::string::npos) << manifest.body;
  test::WriteFile(dir_.File("served.mpd"), manifest.body);
  std::string output;
  EXPECT_EQ(Shell("xmllint --noout '" + dir_.File("served.mpd") + "'", &output), 0) << output;

  const Summary summary = Parse(manifest.body);
  EXPECT_EQ(summary.periods, 1);
  EXPECT_EQ(summary.sets, 2);
  ASSERT_EQ(summary.reps.size(), 2u);
  EXPECT_EQ(summary.reps[0].id, "a0");
  EXPECT_EQ(summary.reps[1].id, "v0");
  for (const Rep& rep : summary.reps) EXPECT_GE(rep.times.size(), 3u) << rep.id;

  for (const char* form : {"manifest.mpd", "manifest_number.mpd"}) {
    SCOPED_TRACE(form);
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -i " + base_ + "/vod/a.mp4/" + form + " -map 0 -f null -", &output), 0)
        << output;
    EXPECT_EQ(output, "");
  }

  // Every init + media segment of the timeline, probed alone: together
  // they hold every packet of the file but each track's last one.
  const std::map<std::string, long> file = Packets(root_ + "/a.mp4");
  std::map<std::string, long> served;
  for (const Rep& rep : summary.reps) {
    const std::string init = dir_.File(rep.id + "_init");
    ASSERT_EQ(Get("/vod/a.mp4/" + rep.init, init).status, 200) << rep.init;
    for (const std::string& t : rep.times) {
      std::string name = rep.media;
      name.replace(name.find("$Time$"), 6, t);
      const std::string segment = dir_.File(rep.id + "_" + t);
      const Answer got = Get("/vod/a.mp4/" + name, segment);
      ASSERT_EQ(got.status, 200) << name;
      EXPECT_NE(got.headers.find(rep.id == "v0" ? "Content-Type: video/mp4" : "Content-Type: audio/mp4"),
                std::string::npos);
      const std::string joined = segment + ".mp4";
      ASSERT_EQ(Shell("cat '" + init + "' '" + segment + "' > '" + joined + "'"), 0);
      for (const auto& [kind, count] : Packets(joined)) served[kind] += count;
    }
  }
  EXPECT_EQ(served["video"], file.at("video") - 1);
  EXPECT_EQ(served["audio"], file.at("audio") - 1);
  // The player's own view of the video stream agrees.
  EXPECT_EQ(Packets(base_ + "/vod/a.mp4/manifest.mpd")["video"], file.at("video") - 1);
}

// MP3 and AC-3 audio: the Representation names its Initialization Segment
// (ISO/IEC 23009-1; without it ffmpeg stopped at "trun track id unknown"),
// whose sample entry the codecs describe (MP3: an 'mp4a' entry naming
// MPEG-1 audio, "mp4a.6B"), and ffmpeg decodes both manifest forms with no
// error line.
TEST_F(DashVodProgramTest, Mp3AndAc3AudioNameTheirInitSegments) {
  const struct {
    const char* file;
    const char* codec;
    const char* codecs;
    const char* probed;
  } cases[] = {{"mp3.mp4", "libmp3lame", "mp4a.6B", "mp3,mp4a"}, {"ac3.mp4", "ac3", "ac-3", "ac3,ac-3"}};
  for (const auto& c : cases) {
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f",
                                     "lavfi", "-i", "sine=sample_rate=48000", "-t", "12.5", "-c:v", "libx264", "-preset",
                                     "ultrafast", "-g", "50", "-c:a", c.codec},
                                    "mp4", root_ + "/" + c.file, &error))
        << error;
  }
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string("/vod/") + c.file + "/";
    const Answer manifest = Get(path + "manifest.mpd");
    ASSERT_EQ(manifest.status, 200) << MainLog();
    EXPECT_NE(manifest.body.find(std::string("codecs=\"") + c.codecs + "\""), std::string::npos) << manifest.body;
    const Summary summary = Parse(manifest.body);
    ASSERT_EQ(summary.reps.size(), 2u) << manifest.body;
    EXPECT_EQ(summary.reps[0].id, "a0");
    ASSERT_FALSE(summary.reps[0].init.empty() || summary.reps[0].init == "-") << manifest.body;
    const std::string init = dir_.File(std::string(c.file) + "_init");
    ASSERT_EQ(Get(path + summary.reps[0].init, init).status, 200) << summary.reps[0].init;
    std::string output;
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name,codec_tag_string -of csv=p=0 '" + init +
                        "' | grep -v '^$'",
                    &output),
              0);
    EXPECT_EQ(output.substr(0, std::string(c.probed).size()), c.probed) << output;
    for (const char* form : {"manifest.mpd", "manifest_number.mpd"}) {
      SCOPED_TRACE(form);
      EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + base_ + path + form + " -map 0 -f null -", &output), 0)
          << output;
      EXPECT_EQ(output, "");
    }
  }
}

TEST_F(DashVodProgramTest, NumberManifestCountsTheFilesSegments) {
  // 12.04 s, key frames every 2 s: the key frame at 12 s is the last video
  // sample, so video has two spans of 6 s and a bit; a template of the 6-s
  // target would make a player count three.
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi",
                                   "-i", "sine=frequency=440:sample_rate=48000", "-t", "12.04", "-c:v", "libx264",
                                   "-preset", "ultrafast", "-g", "50", "-c:a", "aac"},
                                  "mp4", root_ + "/a.mp4", &error))
      << error;
  Start();
  const Answer manifest = Get("/vod/a.mp4/manifest_number.mpd");
  ASSERT_EQ(manifest.status, 200) << MainLog();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(manifest.body, match,
                                std::regex("mediaPresentationDuration=\"PT([0-9]+)\\.([0-9]{3})S\"")))
      << manifest.body;
  const double period = std::stod(match[1].str()) + std::stod(match[2].str()) / 1000.0;
  ASSERT_TRUE(std::regex_search(manifest.body, match, std::regex("tarvexsessionid=([0-9]+)"))) << manifest.body;
  const std::string query = "?tarvexsessionid=" + match[1].str();

  const std::regex templ("<SegmentTemplate timescale=\"([0-9]+)\" media=\"([^\"]*)_n\\$Number\\$\\.m4s[^\"]*\" "
                         "duration=\"([0-9]+)\"");
  int templates = 0;
  for (auto it = std::sregex_iterator(manifest.body.begin(), manifest.body.end(), templ); it != std::sregex_iterator();
       ++it) {
    ++templates;
    const std::string media = (*it)[2];
    const double duration = std::stod((*it)[3].str()) / std::stod((*it)[1].str());
    const long count = static_cast<long>(std::ceil(period / duration - 1e-9));
    SCOPED_TRACE(media + " counts " + std::to_string(count));
    EXPECT_GE(count, 2);
    for (long n = 0; n < count; ++n) {
      EXPECT_EQ(Get("/vod/a.mp4/" + media + "_n" + std::to_string(n) + ".m4s" + query).status, 200) << n;
    }
    EXPECT_EQ(Get("/vod/a.mp4/" + media + "_n" + std::to_string(count) + ".m4s" + query).status, 404);
  }
  EXPECT_EQ(templates, 2) << manifest.body;

  // ffmpeg reads the number form to its end: every video packet the spans
  // hold (all of the file's but its last). ffmpeg 5.1 counts
  // ceil(whole seconds / duration) + 1 segments, one more than DASH does
  // here, so it asks for the one past the end too and logs the 404.
  std::string output;
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + base_ + "/vod/a.mp4/manifest_number.mpd -map 0 -f null -", &output),
            0)
      << output;
  EXPECT_EQ(output.find("HTTP error 500"), std::string::npos) << output;
  EXPECT_EQ(Packets(base_ + "/vod/a.mp4/manifest_number.mpd")["video"], Packets(root_ + "/a.mp4")["video"] - 1);
}

TEST_F(DashVodProgramTest, SmilSetIsOneVideoSetOfItsRenditions) {
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi",
                                   "-i", "sine=frequency=440", "-t", "6.5", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-g", "25", "-c:a", "aac", "-shortest"},
                                  "mp4", root_ + "/big.mp4", &error))
      << error;
  // The small rendition is scaled from this case's copy: at 320x240 it
  // costs little next to the source's encode.
  ASSERT_EQ(Shell("cd '" + root_ +
                  "' && mkdir sub && ffmpeg -nostdin -v error -i big.mp4 -vf scale=320:240 -c:v libx264 -preset "
                  "ultrafast -g 25 -c:a copy sub/small.mp4"),
            0);
  test::WriteFile(root_ + "/set.smil",
                  "<?xml version=\"1.0\"?>\n<smil><head/><body><switch>\n"
                  "<video src=\"mp4:sub/small.mp4\"><param name=\"videoBitrate\" value=\"300000\"/>"
                  "<param name=\"audioBitrate\" value=\"64000\"/></video>\n"
                  "<video src=\"big.mp4\"><param name=\"videoBitrate\" value=\"800000\"/>"
                  "<param name=\"audioBitrate\" value=\"64000\"/></video>\n</switch></body></smil>\n");
  Start();
  const Answer manifest = Get("/vod/set.smil/manifest.mpd");
  ASSERT_EQ(manifest.status, 200) << MainLog();
  EXPECT_EQ(manifest.body.find("tarvexsessionid=0"), std::string::npos) << manifest.body;
  const Summary summary = Parse(manifest.body);
  EXPECT_EQ(summary.periods, 1);
  ASSERT_EQ(summary.sets, 2) << manifest.body;
  // The two renditions' audio is the same track with the same declared
  // bitrate: one representation. The video set has both sizes.
  EXPECT_EQ(summary.set_lines[0], "audio/mp4 1 0 0");
  EXPECT_EQ(summary.set_lines[1], "video/mp4 2 640 360");
  std::string output;
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -i " + base_ + "/vod/set.smil/manifest.mpd -map 0 -f null -", &output), 0)
      << output;
  EXPECT_EQ(output, "");
  ASSERT_EQ(Shell("ffmpeg -nostdin -v error -i " + base_ + "/vod/set.smil/manifest_number.mpd -map 0 -f null -",
                  &output),
            0)
      << output;
}

TEST_F(DashVodProgramTest, BadInputIsAnsweredWithErrorsAndTheServerGoesOn) {
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi",
                                   "-i", "sine=frequency=440", "-t", "3", "-c:v", "libx264", "-preset", "ultrafast",
                                   "-g", "25", "-c:a", "aac", "-movflags", "+faststart"},
                                  "mp4", root_ + "/a.mp4", &error))
      << error;
  ASSERT_EQ(Shell("cd '" + root_ + "' && head -c 2000 a.mp4 > cut.mp4"), 0);
  Start();
  EXPECT_EQ(Get("/vod/cut.mp4/manifest.mpd").status, 500);
  EXPECT_TRUE(Logged("failed to load mp4 file structure for file='" + root_ + "/cut.mp4'") ||
              Logged("BaseMP4LoaderException caught while processing file='" + root_ + "/cut.mp4'"))
      << MainLog();

  const Answer manifest = Get("/vod/a.mp4/manifest.mpd");
  ASSERT_EQ(manifest.status, 200);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(manifest.body, match, std::regex("tarvexsessionid=([0-9]+)"))) << manifest.body;
  const std::string query = "?tarvexsessionid=" + match[1].str();
  // A segment the file does not have is not found; the file is sound.
  EXPECT_EQ(Get("/vod/a.mp4/v_0_12345.m4s" + query).status, 404);
  EXPECT_TRUE(Logged("DashTransmuxingException caught while processing file='" + root_ +
                     "/a.mp4' chunk_name='v_0_12345.m4s' msg='wrong segment index'"))
      << MainLog();
  EXPECT_EQ(Get("/vod/a.mp4/v_0_n99.m4s" + query).status, 404);
  EXPECT_EQ(Get("/vod/a.mp4/v_3_0.m4s" + query).status, 500);
  EXPECT_TRUE(Logged("msg='wrong video trak index'")) << MainLog();
  // The server goes on serving.
  EXPECT_EQ(Get("/vod/a.mp4/y_0.m4s" + query).status, 200);
  EXPECT_EQ(Get("/vod/a.mp4/v_0_0.m4s" + query).status, 200);
  EXPECT_EQ(Get("/vod/a.mp4/manifest_number.mpd").status, 200);
}

}  // namespace
