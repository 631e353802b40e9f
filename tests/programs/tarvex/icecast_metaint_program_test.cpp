// Icecast listeners of an RTMP radio stream with generated metadata, on
// the real server: with "Icy-MetaData: 1" the answer announces
// "icy-metaint" and a reader finds exactly that many audio bytes between
// metadata blocks across chunks, the audio being whole ADTS frames; without
// the header the same stream is pure audio.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

class IcecastMetaintProgramTest : public test::LiveHttpTest {
 protected:
  void StartRadio() {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":)"
                           R"("127.0.0.1","port":)" + std::to_string(rtmp_plain_) +
                               R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"],"apps":[)"
                               R"({"app":"radio","duration":2,"generate_icecast_metadata":true,)"
                               R"("protocols":["ICECAST","RTMP"]}]}}}
)");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 128\n"
                                                "icecast_chunk_duration_sec = 2\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
    // Audio alone, paced in real time, with a stream title to carry.
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "sine", "-c:a", "aac", "-b:a", "128k", "-t", "60", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/radio/s2"},
        dir_.File("radio.out")));
  }
  struct Listen {
    test::RunResult run;
    std::string headers;
    std::string body_file;
  };
  Listen Read(bool metadata) {
    Listen listen;
    const std::string name = std::to_string(++reads_);
    listen.body_file = dir_.File("body" + name);
    std::vector<std::string> args = {"-sN", "--max-time", "8", "-D", dir_.File("h" + name), "-o", listen.body_file,
                                     "-w", "%{http_code}"};
    if (metadata) args.insert(args.end(), {"-H", "Icy-MetaData: 1"});
    args.push_back(base_ + "/radio/s2/icecast.audio");
    listen.run = test::Run("/usr/bin/curl", args, 30s);
    listen.headers = test::ReadFile(dir_.File("h" + name));
    return listen;
  }
  test::RunResult Reader(const Listen& listen, const std::string& metaint, const std::string& audio) {
    return test::Run("/usr/bin/python3",
                     {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/icy_reader.py", listen.body_file,
                      metaint, audio},
                     60s);
  }
  int reads_ = 0;
};

TEST_F(IcecastMetaintProgramTest, MetadataEveryIntervalOnRequestOnly) {
  StartRadio();
  Listen with;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        with = Read(true);
        return with.run.output == "200" && test::ReadFile(with.body_file).size() > 40000;
      },
      60s))
      << with.headers << MainLog();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(with.headers, match, std::regex("\r\nicy-metaint: (\\d+)\r\n"))) << with.headers;
  const std::string metaint = match[1].str();
  EXPECT_EQ(metaint, "8192");
  const test::RunResult read = Reader(with, metaint, dir_.File("audio.aac"));
  ASSERT_EQ(read.exit_code, 0) << read.output;
  // 8 s at 128 kbit/s is some 16 intervals, so blocks from several chunks.
  std::smatch counts;
  ASSERT_TRUE(std::regex_search(read.output, counts, std::regex("blocks=(\\d+) titled=(\\d+)"))) << read.output;
  EXPECT_GE(std::stoi(counts[1].str()), 8) << read.output;
  const test::RunResult probe = test::Run(
      "/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", dir_.File("audio.aac")},
      60s);
  EXPECT_EQ(probe.output, "aac\n") << probe.output;

  const Listen plain = Read(false);
  EXPECT_EQ(plain.run.output, "200") << MainLog();
  EXPECT_EQ(plain.headers.find("icy-metaint"), std::string::npos) << plain.headers;
  const test::RunResult pure = Reader(plain, "0", dir_.File("plain.aac"));
  EXPECT_EQ(pure.exit_code, 0) << pure.output;
}

}  // namespace
