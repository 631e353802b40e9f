// An audio-only RTMP publisher's onMetaData reaches HLS players as an
// ID3v2.4 tag: the real server, an ffmpeg encoder, curl following the
// playlists as a player does, and ffprobe reading the packed-audio chunk.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

class PackedAudioId3Test : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    if (publisher_) {
      publisher_->Signal(SIGKILL);
      publisher_->Wait(10s);
    }
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }

  // The body of a GET, and its status.
  std::string Get(const std::string& path, int& status) {
    const std::string body = dir_.File("b" + std::to_string(++fetches_));
    const test::RunResult run = test::Run(
        "/usr/bin/curl", {"-s", "-m", "20", "-o", body, "-w", "%{http_code}", base_ + path}, 30s);
    status = std::atoi(run.output.c_str());
    return test::ReadFile(body);
  }

  std::string base_;
  int fetches_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> publisher_;
};

// The first match of pattern's group 1 in text, or "".
std::string Find(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
}

TEST_F(PackedAudioId3Test, OnMetaDataBecomesTheChunksId3Tag) {
  const std::string rules = dir_.File("rules.json");
  test::WriteFile(rules,
                  "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
                  "\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                      "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\"]}}}\n");
  test::WriteFile(conf_ + "/tarvex.conf",
                  "port = " + std::to_string(port_) + "\ncache_path = " + cache_ + "\nmax_cache_size = 128\n");
  server_ = std::make_unique<test::ChildProcess>(
      test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
  ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s))
      << MainLog();

  publisher_ = std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "sine=r=48000", "-c:a", "aac", "-t", "60"},
                                {"-metadata", "title=Song A", "-metadata", "artist=Band B", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/a"}),
      dir_.File("publisher.out"));

  // As a player: the master playlist, its chunk list, then a chunk.
  int status = 0;
  std::string master;
  ASSERT_TRUE(test::WaitFor([&] {
    master = Get("/live/a/playlist.m3u8", status);
    return status == 200;
  }, 40s)) << MainLog();
  const std::string list_uri = Find(master, "\n(chunks\\.m3u8[^\n]*)\n");
  ASSERT_FALSE(list_uri.empty()) << master;
  std::string list;
  std::string chunk_uri;
  ASSERT_TRUE(test::WaitFor([&] {
    list = Get("/live/a/" + list_uri, status);
    chunk_uri = Find(list, "#EXTINF[^\n]*\n([^\n#]+\\.aac[^\n]*)\n");
    return status == 200 && !chunk_uri.empty();
  }, 40s)) << list;
  const std::string chunk = Get("/live/a/" + chunk_uri, status);
  ASSERT_EQ(status, 200);
  ASSERT_GT(chunk.size(), 200u);

  // The 73-byte timestamp tag, then the stream's own tag: TFLT first.
  EXPECT_EQ(chunk.substr(0, 14), std::string("ID3\x04\x00\x00\x00\x00\x00\x3F" "PRIV", 14));
  EXPECT_EQ(chunk.substr(73, 6), std::string("ID3\x04\x00\x00", 6));
  EXPECT_EQ(chunk.substr(83, 4), "TFLT");
  EXPECT_EQ(chunk.substr(93, 9), std::string("\x03MPG/AAC\0", 9));
  EXPECT_NE(chunk.find(std::string("TIT2\x00\x00\x00\x08\x00\x00\x03Song A\x00", 18)), std::string::npos);
  EXPECT_NE(chunk.find(std::string("TPE1\x00\x00\x00\x08\x00\x00\x03" "Band B\x00", 18)), std::string::npos);
  EXPECT_NE(chunk.find(std::string("TSSE")), std::string::npos);  // ffmpeg's "encoder"

  const std::string path = dir_.File("chunk.aac");
  test::WriteFile(path, chunk);
  const test::RunResult probe =
      test::Run("/bin/sh", {"-c", "/usr/bin/ffprobe -v error -show_entries format_tags '" + path + "' 2>&1"}, 60s);
  EXPECT_NE(probe.output.find("TAG:title=Song A\n"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("TAG:artist=Band B\n"), std::string::npos) << probe.output;
}

}  // namespace
