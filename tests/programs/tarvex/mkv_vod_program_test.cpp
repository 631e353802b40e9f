// Local Matroska files through the real server: a "file://" route plays
// ffmpeg's remux of an x264 + AAC movie as HLS, and refuses the files the
// reader cannot serve (live-written, laced, cut) as not found while it
// goes on answering.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "programs/tarvex/program_fixture.h"

namespace {

using namespace std::chrono_literals;

class MkvVodProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_);
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi",
                                     "-i", "sine", "-t", "10", "-c:v", "libx264", "-g", "50", "-c:a", "aac"},
                                    "mp4", root_ + "/a.mp4", &error))
        << error;
    // Remuxes of this case's copy, cheap enough to make in each case.
    std::string output;
    ASSERT_EQ(Shell("cd '" + root_ +
                        "' && ffmpeg -nostdin -v error -i a.mp4 -c copy a.mkv && "
                        "ffmpeg -nostdin -v error -i a.mp4 -t 2 -c copy -f matroska pipe:1 > live.mkv && "
                        "head -c 1000 a.mkv > cut.mkv",
                    &output),
              0)
        << output;
    // A copy whose first SimpleBlock (ID 0xA3, a child of the first
    // Cluster) says Xiph lacing: flags follow the size, the one-byte track
    // number and the two timecode bytes. The children are walked element by
    // element: a byte 0xA3 may sit in the cluster's size or timecode too.
    std::string laced = test::ReadFile(root_ + "/a.mkv");
    const size_t cluster = laced.find("\x1F\x43\xB6\x75");
    ASSERT_NE(cluster, std::string::npos);
    const auto length_of = [&](size_t at, unsigned widest) {
      const auto first = static_cast<unsigned char>(laced[at]);
      unsigned length = 1;
      while (length < widest && (first & (0x80 >> (length - 1))) == 0) ++length;
      return length;
    };
    const auto size_at = [&](size_t at) {
      const unsigned length = length_of(at, 8);
      uint64_t value = static_cast<unsigned char>(laced[at]) & (0xFF >> length);
      for (unsigned i = 1; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(laced[at + i]);
      return value;
    };
    size_t at = cluster + 4;
    at += length_of(at, 8);  // the cluster's own size
    size_t block = std::string::npos;
    while (at + 2 < laced.size()) {
      const bool simple_block = static_cast<unsigned char>(laced[at]) == 0xA3;
      const size_t size_field = at + length_of(at, 4);
      if (simple_block) {
        block = at;
        break;
      }
      at = size_field + length_of(size_field, 8) + size_at(size_field);
    }
    ASSERT_NE(block, std::string::npos);
    const size_t size_length = length_of(block + 1, 8);
    char& flags = laced[block + 1 + size_length + 3];
    flags = static_cast<char>((flags & ~0x06) | 0x02);
    test::WriteFile(root_ + "/laced.mkv", laced);
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }

  static int Shell(const std::string& command, std::string* output = nullptr, std::chrono::seconds limit = 180s) {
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

  int Status(const std::string& path) {
    const test::RunResult run =
        test::Run("/usr/bin/curl", {"-s", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}", base_ + path}, 40s);
    return std::atoi(run.output.c_str());
  }

  double Duration(const std::string& input) {
    std::string output;
    Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + input + "'", &output);
    return output.empty() ? -1 : std::atof(output.c_str());
  }

  std::string root_;
  std::string base_;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(MkvVodProgramTest, PlaysAsHlsAndRefusesWhatItCannotRead) {
  Start();
  std::string probe;
  ASSERT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + base_ +
                      "/vod/a.mkv/playlist.m3u8'",
                  &probe),
            0)
      << probe << MainLog();
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("aac"), std::string::npos) << probe;

  // x264's B-frames reorder the block times: a wrong decode time would
  // show as a DTS or continuity warning.
  const test::RunResult played = test::Run(
      "/bin/sh", {"-c", "/usr/bin/ffmpeg -nostdin -v warning -i '" + base_ + "/vod/a.mkv/playlist.m3u8' -f null - 2>&1"},
      180s);
  EXPECT_EQ(played.exit_code, 0);
  EXPECT_EQ(played.output, "") << "ffmpeg complained";
  EXPECT_NEAR(Duration(base_ + "/vod/a.mkv/playlist.m3u8"), Duration(root_ + "/a.mkv"), 0.1);

  // Chunks are asked for with the viewer's session, as the lists name them.
  const test::RunResult list =
      test::Run("/usr/bin/curl", {"-s", "-m", "30", base_ + "/vod/a.mkv/playlist.m3u8"}, 40s);
  const size_t at = list.output.find("tarvexsessionid=");
  ASSERT_NE(at, std::string::npos) << list.output;
  const std::string session = "?" + list.output.substr(at, list.output.find_first_of("\r\n&", at) - at);

  for (const std::string name : {"live.mkv", "laced.mkv", "cut.mkv"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Status("/vod/" + name + "/playlist.m3u8"), 404);
    EXPECT_TRUE(Logged("failed to open and map mkv file='" + root_ + "/" + name + "'")) << MainLog();
  }
  // ".fmp4" is always a chunk name (as older lists named them); a ".mp4"
  // not shaped as one is a file under the source, here none.
  EXPECT_EQ(Status("/vod/a.mkv/x.fmp4" + session), 404);
  EXPECT_TRUE(Logged("invalid video chunk requested name='x.fmp4'")) << MainLog();
  EXPECT_EQ(Status("/vod/a.mkv/x.mp4" + session), 404);
  EXPECT_EQ(Status("/vod/a.mkv/v_99_0.ts" + session), 500);
  EXPECT_TRUE(Logged("HLSProcessorException caught while processing file='" + root_ + "/a.mkv' chunk='v_99_0.ts'"))
      << MainLog();
  // Still answering.
  EXPECT_EQ(Status("/vod/a.mkv/n_0_0_0.ts" + session), 200);
}

}  // namespace
