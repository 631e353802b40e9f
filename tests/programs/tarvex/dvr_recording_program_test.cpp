// The real server records a live RTMP stream into its DVR archive: the
// files on disk play back with ffmpeg, the segment database is valid JSON
// with continuous times, an interrupt stores the open segment, and a restart
// loads the archive and records on in a new period without touching the
// old files. Started under umask 022, the server keeps its archive (at a
// path outside the cache) and its log from other local users.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "dvr_recording_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::DvrRecordingTest;

TEST_F(DvrRecordingTest, RecordsPlaysBackAndGoesOnAfterRestart) {
  Start();
  Publish(8);
  EXPECT_EQ(publisher_->Wait(60s), 0) << test::ReadFile(dir_.File("ffmpeg-cam1.out"));
  ASSERT_TRUE(test::WaitFor([&] { return Count(".m4v") >= 5 && Count(".m4a") >= 5; }, 30s)) << MainLog();
  EXPECT_EQ(Count(".m4mv"), 1u);
  EXPECT_EQ(Count(".m4ma"), 1u);
  EXPECT_GE(Count(".db"), 1u);
  const test::RunResult first_check = CheckDb();
  ASSERT_EQ(first_check.exit_code, 0) << first_check.output;

  // The init segment and the media segments in time order play back.
  std::vector<fs::path> buckets;
  for (const auto& entry : fs::directory_iterator(archive_)) buckets.push_back(entry.path());
  ASSERT_EQ(buckets.size(), 1u);
  const std::string bucket = buckets[0].string();
  const std::string joined = dir_.File("joined.sh");
  test::WriteFile(joined,
                  "cd '" + bucket + "' && cat *.m4mv $(ls *.m4v | sort -n) > '" + dir_.File("v.mp4") +
                      "' && cat *.m4ma $(ls *.m4a | sort -n) > '" + dir_.File("a.mp4") + "'\n");
  ASSERT_EQ(test::Run("/bin/sh", {joined}, 60s).exit_code, 0);
  const test::RunResult decoded =
      test::Run("/usr/bin/ffmpeg", {"-v", "error", "-i", dir_.File("v.mp4"), "-f", "null", "-"}, 120s);
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.output, "");
  const test::RunResult video = test::Run(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", dir_.File("v.mp4")}, 60s);
  EXPECT_EQ(video.output.substr(0, video.output.find_last_not_of("\r\n") + 1), "h264,640,360");
  const test::RunResult audio = test::Run(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_entries", "stream=codec_name,sample_rate", "-of", "csv=p=0", dir_.File("a.mp4")}, 60s);
  EXPECT_EQ(audio.output.substr(0, audio.output.find_last_not_of("\r\n") + 1), "aac,48000");

  // An interrupt while publishing ends the server cleanly.
  Publish(30);
  const size_t before = Count(".m4v");
  ASSERT_TRUE(test::WaitFor([&] { return Count(".m4v") >= before + 2; }, 40s)) << MainLog();
  server_->Signal(SIGINT);
  EXPECT_EQ(server_->Wait(60s), 0) << MainLog();
  server_.reset();
  publisher_->Signal(SIGKILL);
  publisher_->Wait(10s);
  const std::string log = MainLog();
  EXPECT_NE(log.find("[dvrmain] V: created dvr archive for stream='live/cam1'"), std::string::npos) << log;
  const test::RunResult second_check = CheckDb();
  ASSERT_EQ(second_check.exit_code, 0) << second_check.output;
  const int period_before = std::atoi(second_check.output.c_str());
  const auto old_files = Files();

  // Restart: the archive loads, recording goes on in a new period.
  Start();
  ASSERT_TRUE(test::WaitFor([&] {
    return Logged("DvrArchive::LoadArchive app='live' stream='cam1' path='" + archive_) && Logged("segments_loaded=");
  }, 30s)) << MainLog();
  Publish(4);
  EXPECT_EQ(publisher_->Wait(60s), 0);
  ASSERT_TRUE(test::WaitFor([&] { return std::atoi(CheckDb().output.c_str()) > period_before; }, 30s))
      << CheckDb().output << MainLog();
  const test::RunResult third_check = CheckDb();
  EXPECT_EQ(third_check.exit_code, 0) << third_check.output;
  const auto new_files = Files();
  for (const auto& [path, info] : old_files) {
    if (fs::path(path).filename() == "tarvex-dvr-segments.db") continue;  // appended to
    const auto found = new_files.find(path);
    ASSERT_NE(found, new_files.end()) << path;
    EXPECT_EQ(found->second, info) << path;
  }
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(60s), 0) << MainLog();
  server_.reset();
}

// The archive holds stream content and the log viewers' addresses: 0640
// files in 0750 folders, whatever umask the server was started with.
TEST_F(DvrRecordingTest, ArchiveOutsideTheCacheAndTheLogKeepOtherUsersOut) {
  const std::string path = dir_.File("archive");
  archive_ = path + "/cam1";
  const mode_t kept = umask(022);
  Start("{\"app\":\"live\",\"segment_duration\":1,\"path\":\"" + path + "\"}");
  umask(kept);
  Publish(5);
  EXPECT_EQ(publisher_->Wait(60s), 0) << test::ReadFile(dir_.File("ffmpeg-cam1.out"));
  ASSERT_TRUE(test::WaitFor([&] { return Count(".m4v") >= 3 && Count(".db") >= 1; }, 30s)) << MainLog();
  auto mode = [](const fs::path& at) {
    struct stat info {};
    return stat(at.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
  };
  size_t files = 0;
  EXPECT_EQ(mode(path), 0750) << path;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    SCOPED_TRACE(entry.path().string());
    if (entry.is_directory()) {
      EXPECT_EQ(mode(entry.path()), 0750);
    } else {
      ++files;
      EXPECT_EQ(mode(entry.path()), 0640);
    }
  }
  EXPECT_GE(files, 5u);
  for (const char* name : {"tarvex.log", "access.log"}) {
    const std::string log = log_ + "/" + name;
    if (name == std::string("tarvex.log") || fs::exists(log)) {
      EXPECT_EQ(mode(log), 0640) << log;
    }
  }
}

}  // namespace
