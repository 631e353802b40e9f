#pragma once
// The real server with live rules for four apps (live: MPEG-TS HLS and
// DASH, fmp4: fMP4 HLS, ll: low-latency HLS, slow: 6-s chunks), an ffmpeg
// encoder publishing over RTMP, and curl fetching over HTTP/1.1. Shared by
// the HTTP/1.x and HTTP/2 live checks.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace test {

using namespace std::chrono_literals;

struct HttpAnswer {
  int status = 0;
  std::string headers;
  std::string body;
  bool Has(const std::string& text) const { return body.find(text) != std::string::npos; }
  std::string Header(const std::string& name) const {
    std::smatch match;
    if (std::regex_search(headers, match, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) {
      return match[1];
    }
    return std::string();
  }
};

class LiveHttpTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    StopPublishers();
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }

  void Start(const std::string& logging = "verbose") {
    const std::string rules = dir_.File("rules.json");
    const std::string app_tail = ",\"chunk_count\":6";
    test::WriteFile(
        rules,
        "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
        "\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
            "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":["
            "{\"app\":\"live\",\"duration\":2,\"protocols\":[\"HLS\",\"DASH\",\"RTMP\"]" + app_tail + "},"
            "{\"app\":\"fmp4\",\"duration\":2,\"protocols\":[\"HLS_FMP4\",\"RTMP\"]" + app_tail + "},"
            "{\"app\":\"ll\",\"duration\":2,\"hls_part_duration\":500,\"protocols\":[\"HLS\",\"RTMP\"]" + app_tail + "},"
            "{\"app\":\"slow\",\"duration\":6,\"protocols\":[\"HLS\",\"DASH\",\"RTMP\"]" + app_tail + "}" +
            extra_apps_ + "]}" +
            extra_rules_ + "}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = " + logging + "\nmax_cache_size = 128\n" + extra_conf_);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s))
        << MainLog();
  }

  // A publisher of 60 s of pre-encoded video and audio in the background;
  // output options (encoder options, -t, -output_ts_offset) go before the
  // FLV output, read_rate (times real time) replaces -re.
  test::ChildProcess& Publish(const std::string& app, int gop = 50,
                              const std::vector<std::string>& output_options = {}, const std::string& read_rate = "",
                              const std::string& stream = "s1") {
    std::vector<std::string> encode = {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error"};
    if (read_rate.empty()) {
      encode.push_back("-re");
    } else {
      encode.insert(encode.end(), {"-readrate", read_rate});
    }
    encode.insert(encode.end(), {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine",
                                 "-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(gop), "-c:a", "aac",
                                 "-t", "60"});
    encode.insert(encode.end(), output_options.begin(), output_options.end());
    const std::vector<std::string> args = test::PreEncodedPublisher(
        encode, {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/" + app + "/" + stream});
    publishers_.push_back(
        std::make_unique<test::ChildProcess>("/usr/bin/ffmpeg", args, dir_.File(app + "-" + stream + ".out")));
    return *publishers_.back();
  }

  HttpAnswer Get(const std::string& path, std::chrono::seconds timeout = 30s) {
    const int n = ++fetches_;
    const std::string headers = dir_.File("h" + std::to_string(n));
    const std::string body = dir_.File("b" + std::to_string(n));
    const test::RunResult run =
        test::Run("/usr/bin/curl", {"-s", "-m", std::to_string(timeout.count()), "-D", headers, "-o", body, "-w",
                                    "%{http_code}", path.find("://") == std::string::npos ? base_ + path : path},
                  timeout + 10s);
    HttpAnswer answer;
    answer.status = std::atoi(run.output.c_str());
    answer.headers = "\r\n" + test::ReadFile(headers);
    answer.body = test::ReadFile(body);
    return answer;
  }

  // Polls until path answers 200 (a stream that is not published yet
  // answers 404).
  HttpAnswer WaitFor200(const std::string& path, std::chrono::seconds limit = 40s) {
    HttpAnswer answer;
    test::WaitFor([&] {
      answer = Get(path, 10s);
      return answer.status == 200;
    }, limit);
    return answer;
  }

  test::RunResult Probe(const std::string& path, const std::vector<std::string>& before = {}) {
    std::vector<std::string> args = {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0"};
    args.insert(args.end(), before.begin(), before.end());
    args.push_back(base_ + path);
    return test::Run("/usr/bin/ffprobe", args, 60s);
  }
  test::RunResult Play(const std::string& path, const std::vector<std::string>& before = {}) {
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error"};
    args.insert(args.end(), before.begin(), before.end());
    args.insert(args.end(), {"-i", base_ + path, "-t", "10", "-f", "null", "-"});
    return test::Run("/usr/bin/ffmpeg", args, 90s);
  }

  // A second server in edge mode under rules_json, with its conf, log and
  // cache under "edge/", listening on port.
  void StartEdgeServer(int port, const std::string& rules_json) {
    const std::string conf = dir_.File("edge/conf"), log = dir_.File("edge/log"), cache = dir_.File("edge/cache");
    for (const std::string& path : {conf, log, cache}) std::filesystem::create_directories(path);
    const std::string rules = dir_.File("edge/rules.json");
    test::WriteFile(rules, rules_json);
    test::WriteFile(conf + "/tarvex.conf", "port = " + std::to_string(port) + "\ncache_path = " + cache +
                                               "\nmax_cache_size = 64\nmax_disk_cache_size = 64\nlogging = debug\n");
    edge_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf, "--log-dir=" + log, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor(
        [&] { return EdgeLog().find("listening '*:" + std::to_string(port) + "' (plain)") != std::string::npos; },
        30s))
        << EdgeLog();
  }
  std::string EdgeLog() const {
    const std::string path = dir_.File("edge/log/tarvex.log");
    return test::FileExists(path) ? test::ReadFile(path) : std::string();
  }
  void StopPublishers() {
    for (auto& publisher : publishers_) {
      publisher->Signal(SIGKILL);
      publisher->Wait(10s);
    }
    publishers_.clear();
  }
  // Stops the publishers and the server, which must end cleanly, and
  // removes its log: a start after it writes a log of its own.
  // The server with the rules given (a --rules file) and the default
  // configuration at logging, once it listens.
  void StartWithRules(const std::string& rules_text, const std::string& logging = "debug") {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, rules_text);
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = " + logging + "\nmax_cache_size = 128\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }
  // 6 s of H.264 and AAC in MPEG-TS at path, as a camera sends it.
  static void MakeCameraTs(const std::string& path) {
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-t", "6", "-c:v",
                                     "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "mpegts"},
                                    "ts", path, &error))
        << error;
  }
  void StopServerAndLog() {
    StopPublishers();
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    server_.reset();
    std::filesystem::remove(log_ + "/tarvex.log");
  }
  // Stops the edge server, which must end cleanly.
  void StopEdgeServer() {
    if (!edge_) return;
    edge_->Signal(SIGTERM);
    EXPECT_EQ(edge_->Wait(30s), 0) << EdgeLog();
    edge_.reset();
  }

  std::string base_;
  // Appended to tarvex.conf by Start.
  std::string extra_conf_;
  // More sections of the rules' SyncResponse, each starting with ",".
  std::string extra_rules_;
  // More "apps" entries of RtmpSettings, each starting with ",".
  std::string extra_apps_;
  std::atomic<int> fetches_{0};  // Get runs on several threads in some tests
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> edge_;
  std::vector<std::unique_ptr<test::ChildProcess>> publishers_;
};

// The URI and numbers of the last "#EXT-X-PART": (segment, part).
inline bool LastPart(const std::string& list, std::string& uri, int64_t& segment, int64_t& part) {
  const std::regex part_line("#EXT-X-PART:[^\n]*URI=\"(l_[0-9_]*_([0-9]+)_([0-9]+)\\.ts[^\"]*)\"");
  bool found = false;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), part_line); it != std::sregex_iterator(); ++it) {
    uri = (*it)[1];
    segment = std::stoll((*it)[2]);
    part = std::stoll((*it)[3]);
    found = true;
  }
  return found;
}

}  // namespace test
