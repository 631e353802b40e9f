// The README's quick start, followed as a reader would: the fenced blocks
// marked "<!-- readme-test: KIND -->" are taken from README.md and run
// against the real server, on ports of the test's own in place of the
// README's. "background" blocks are publishers, left running; "run" blocks
// must succeed; the "rules" block is the example settings, under which every
// concrete URL of the outputs table must answer. The examples of
// docs/configuration.md's settings sections ("<!-- settings-example -->")
// are applied together and must all be taken without an error line.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <cctype>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "live_http_fixture.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct Block {
  std::string kind;
  std::string text;
};

std::string Readme() { return test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/README.md"); }

std::vector<Block> MarkedBlocks(const std::string& readme) {
  std::vector<Block> blocks;
  const std::regex marked(R"(<!-- readme-test: ([a-z]+) -->\n```[a-z]*\n([\s\S]*?)```)");
  for (std::sregex_iterator it(readme.begin(), readme.end(), marked), end; it != end; ++it) {
    blocks.push_back({(*it)[1], (*it)[2]});
  }
  return blocks;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The live HTTP fixture's server, publishers and clean-up, with the
// README's blocks and the shipped configuration.
class ReadmeProgramTest : public test::LiveHttpTest {
 protected:
  void SetUp() override {
    LiveHttpTest::SetUp();
    rtmp_ = rtmp_plain_;
    management_ = test::FreeTcpPort();
    blocks_ = MarkedBlocks(Readme());
  }

  // The README's ports and host become the test's.
  std::string Localize(std::string text) const {
    for (const char* host : {"localhost", "HOST"}) {
      text = ReplaceAll(text, std::string(host) + ":8081", "127.0.0.1:" + std::to_string(port_));
      text = ReplaceAll(text, std::string(host) + ":1935", "127.0.0.1:" + std::to_string(rtmp_));
      text = ReplaceAll(text, std::string(host) + ":554", "127.0.0.1:" + std::to_string(rtsp_));
    }
    return text;
  }

  // The shipped tarvex.conf on the test's ports, and rules_text as the
  // fixed settings, as "make run" starts the server.
  void StartWithRules(const std::string& rules_text) {
    const std::string shipped = test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/conf/tarvex.conf");
    ASSERT_FALSE(shipped.empty());
    test::WriteFile(conf_ + "/tarvex.conf", shipped + "\nport = " + std::to_string(port_) +
                                                "\nmanagement_port = " + std::to_string(management_) +
                                                "\nmanagement_listen_interfaces = 127.0.0.1\ncache_path = " + cache_ +
                                                "\n");
    const std::string rules = dir_.File("rules.conf");
    test::WriteFile(rules, rules_text);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()) && Logged(RtmpListeningPart()); }, 60s))
        << MainLog();
  }
  std::string RtmpListeningPart() const { return ":" + std::to_string(rtmp_) + "' (rtmp)"; }

  void RunBackgroundBlocks() {
    for (const Block& block : blocks_) {
      if (block.kind != "background") continue;
      // exec: the publisher is the process the test stops; quiet, and
      // never reading the test's input.
      std::string command = Localize(block.text);
      if (command.rfind("ffmpeg ", 0) == 0) command.insert(7, "-nostdin -loglevel error ");
      publishers_.push_back(std::make_unique<test::ChildProcess>(
          "/bin/bash", std::vector<std::string>{"-c", "exec " + command},
          dir_.File("background" + std::to_string(publishers_.size()) + ".out")));
    }
  }

  // A command that succeeds within the limit (a stream takes a few seconds
  // to have its first segments), with its last output.
  bool Succeeds(const std::string& command, std::string* output, std::chrono::seconds limit = 90s) {
    return test::WaitFor(
        [&] {
          const test::RunResult run = test::Run("/bin/bash", {"-c", command + " 2>&1"}, 60s);
          *output = run.output;
          return run.exit_code == 0 && !run.output.empty();
        },
        limit);
  }

  std::vector<Block> blocks_;
  int rtmp_ = 0, management_ = 0, rtsp_ = 0;
};

TEST_F(ReadmeProgramTest, QuickStartOnTheDefaultRulesPlaysHlsDashAndRtmp) {
  size_t runs = 0, backgrounds = 0;
  for (const Block& block : blocks_) {
    runs += block.kind == "run";
    backgrounds += block.kind == "background";
  }
  ASSERT_GE(backgrounds, 1u);
  ASSERT_GE(runs, 3u);
  const std::string rules = test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/conf/default-rules.conf");
  ASSERT_NE(rules.find("\"port\": 1935"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(StartWithRules(ReplaceAll(rules, "\"port\": 1935", "\"port\": " + std::to_string(rtmp_))));
  RunBackgroundBlocks();
  for (const Block& block : blocks_) {
    if (block.kind != "run") continue;
    std::string output;
    EXPECT_TRUE(Succeeds(Localize(block.text), &output)) << block.text << output << MainLog();
    // Each check names the stream's codecs.
    EXPECT_NE(output.find("h264"), std::string::npos) << block.text << output;
  }
}

TEST_F(ReadmeProgramTest, EveryOutputOfTheTableAnswersUnderTheExampleRules) {
  std::string rules;
  for (const Block& block : blocks_) {
    if (block.kind == "rules") rules = block.text;
  }
  ASSERT_FALSE(rules.empty());
  rtsp_ = test::FreeTcpPort();
  const int srt = test::FreeUdpPort();
  const std::string media = dir_.File("media");
  std::filesystem::create_directories(media);
  ASSERT_TRUE(test::MakeShortVodMovie(media + "/movie.mp4"));
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"port\": 1935", "\"port\": " + std::to_string(rtmp_)},
           {"\"port\": 554", "\"port\": " + std::to_string(rtsp_)},
           {"\"port\": 9000", "\"port\": " + std::to_string(srt)},
           {"file:///srv/media/", "file://" + media + "/"}}) {
    ASSERT_NE(rules.find(from), std::string::npos) << from;
    rules = ReplaceAll(rules, from, to);
  }
  ASSERT_NO_FATAL_FAILURE(StartWithRules(rules));
  RunBackgroundBlocks();
  // The SRT ingest the README describes, as a second stream of "live".
  publishers_.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                               "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine", "-c:v", "libx264",
                               "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-f", "mpegts",
                               "srt://127.0.0.1:" + std::to_string(srt) + "?streamid=live/mystream-srt"},
      dir_.File("srt.out")));
  // The fMP4 row's stream, published to its own application as the row
  // says, from a pre-encoded file.
  const std::string clip = dir_.File("clip.flv");
  ASSERT_TRUE(test::FfmpegFixtureAt({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                                     "sine=r=48000", "-t", "20", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                                     "-c:a", "aac"},
                                    clip));
  publishers_.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                               clip, "-c", "copy", "-f", "flv",
                               "rtmp://127.0.0.1:" + std::to_string(rtmp_) + "/fmp4/mystream"},
      dir_.File("fmp4.out")));

  // The table's URLs without placeholders, of the streams the quick start
  // and the fMP4 row publish and of the example VOD file (the LL-HLS app
  // would need a publisher of its own; the live HTTP tests cover it).
  const std::string readme = Readme();
  const std::regex url(R"(`((?:http|rtmp|rtsp)://HOST:\d+/(?:live/mystream|fmp4/mystream|vod/movie\.mp4)[^` ]*)`)");
  std::vector<std::string> urls;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("| ", 0) != 0) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), url), end; it != end; ++it) {
      const std::string found = (*it)[1];
      const std::string path = found.substr(found.find('/', found.find("//") + 2));
      if (!std::regex_search(path, std::regex("[A-Z]"))) urls.push_back(found);
    }
  }
  ASSERT_GE(urls.size(), 10u);
  urls.push_back("http://HOST:8081/live/mystream-srt/playlist.m3u8");
  for (const std::string& readme_url : urls) {
    const std::string target = Localize(readme_url);
    std::string command;
    if (target.rfind("http", 0) == 0) {
      // Continuous outputs never end: the status is what counts.
      command = "code=$(curl -sL -m 5 -o /dev/null -w '%{http_code}' '" + target + "'); echo $code; [ \"$code\" = 200 ]";
    } else {
      command = "ffprobe -v error " + std::string(target.rfind("rtsp", 0) == 0 ? "-rtsp_transport tcp " : "") +
                "-show_entries stream=codec_name -of csv=p=0 '" + target + "'";
    }
    std::string output;
    EXPECT_TRUE(Succeeds(command, &output)) << readme_url << " (" << target << "): " << output;
  }
}

TEST_F(ReadmeProgramTest, ConfigurationExamplesApplyWithoutErrors) {
  const std::string doc = test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/docs/configuration.md");
  const std::regex marked(R"(<!-- settings-example -->\n```json\n([\s\S]*?)```)");
  std::string members;
  size_t examples = 0;
  for (std::sregex_iterator it(doc.begin(), doc.end(), marked), end; it != end; ++it, ++examples) {
    std::string example = (*it)[1];
    while (!example.empty() && std::isspace(static_cast<unsigned char>(example.back()))) example.pop_back();
    members += (members.empty() ? "" : ",\n") + example;
  }
  ASSERT_GE(examples, 20u);
  // Every port the examples listen on becomes one of the test's own.
  for (const char* port : {"1935", "554", "8000", "9000", "9001", "5000"}) {
    const int free_port = test::FreeTcpPort();
    if (std::string(port) == "1935") rtmp_ = free_port;
    members = ReplaceAll(members, std::string("\"port\": ") + port + ",", "\"port\": " + std::to_string(free_port) + ",");
    members = ReplaceAll(members, std::string("\"port\": ") + port + "}", "\"port\": " + std::to_string(free_port) + "}");
  }
  ASSERT_NO_FATAL_FAILURE(StartWithRules("{\"SyncResponse\": {\n\"status\": \"success\",\n" + members + "\n}}\n"));
  // The settings are in force: the management API gives them back.
  std::string output;
  EXPECT_TRUE(Succeeds("curl -sf http://127.0.0.1:" + std::to_string(management_) + "/manage/rtmp_settings", &output,
                       30s));
  EXPECT_NE(output.find("\"hash\":\"rtmp-1\""), std::string::npos) << output;
  EXPECT_TRUE(Succeeds("curl -sf http://127.0.0.1:" + std::to_string(management_) + "/manage/mpeg2ts_settings",
                       &output, 30s));
  EXPECT_NE(output.find("\"CamerasHash\":\"cams-1\""), std::string::npos) << output;
  // Errors of the settings themselves; the example services (pay-per-view,
  // auth handlers) are not there to answer.
  std::istringstream lines(MainLog());
  for (std::string line; std::getline(lines, line);) {
    // A field or section the examples show that no reader takes is a
    // documentation mistake as well.
    if (line.find(" W: ") != std::string::npos && (line.find(": unknown field") != std::string::npos ||
                                                   line.find(": unknown section") != std::string::npos)) {
      ADD_FAILURE() << line;
      continue;
    }
    if (line.find(" E: ") == std::string::npos) continue;
    if (line.find("errno=111") != std::string::npos || line.find("cannot open socket to") != std::string::npos) continue;
    ADD_FAILURE() << line;
  }
}

}  // namespace
