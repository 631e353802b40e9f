// Recording under faults, with the real server: a kill -9 leaves an archive
// that loads and records on in a new period; an archive path that cannot be
// created or a full disk costs the recording only, never live delivery, and
// recording comes back once space is freed; streams spread over the default
// writers by their key and a named writer records on its own thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "dvr_recording_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DvrRecordingFaultsTest : public test::DvrRecordingTest {
 protected:
  void TearDown() override {
    DvrRecordingTest::TearDown();
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
  }

  // The live chunk list's media sequence, or -1 when it cannot be read.
  long MediaSequence() {
    const test::RunResult run = test::Run(
        "/usr/bin/curl", {"-s", "-m", "10", "http://127.0.0.1:" + std::to_string(port_) + "/live/cam1/chunks.m3u8"},
        20s);
    std::smatch match;
    if (!std::regex_search(run.output, match, std::regex("#EXT-X-MEDIA-SEQUENCE:(\\d+)"))) return -1;
    return std::atol(match[1].str().c_str());
  }
  // True once the live chunk list's media sequence has grown twice in a row.
  bool LiveKeepsAdvancing() {
    long first = -1;
    if (!test::WaitFor([&] { return (first = MediaSequence()) >= 0; }, 30s)) return false;
    long second = -1;
    if (!test::WaitFor([&] { return (second = MediaSequence()) > first; }, 30s)) return false;
    return test::WaitFor([&] { return MediaSequence() > second; }, 30s);
  }

  std::string mounted_;
};

TEST_F(DvrRecordingFaultsTest, KillNineLeavesAnArchiveThatLoadsAndRecordsOn) {
  Start();
  Publish(40);
  ASSERT_TRUE(test::WaitFor([&] { return Count(".m4v") >= 3; }, 40s)) << MainLog();
  server_->Signal(SIGKILL);
  server_->Wait(30s);
  server_.reset();
  publisher_->Signal(SIGKILL);
  publisher_->Wait(10s);
  const test::RunResult killed = CheckDb();
  ASSERT_EQ(killed.exit_code, 0) << killed.output;
  const int period_before = std::atoi(killed.output.c_str());

  Start();
  ASSERT_TRUE(test::WaitFor([&] {
    return Logged("DvrArchive::LoadArchive app='live' stream='cam1' path='" + archive_) && Logged("segments_loaded=");
  }, 30s)) << MainLog();
  Publish(4);
  EXPECT_EQ(publisher_->Wait(60s), 0);
  ASSERT_TRUE(test::WaitFor([&] { return std::atoi(CheckDb().output.c_str()) > period_before; }, 30s))
      << CheckDb().output << MainLog();
  EXPECT_EQ(CheckDb().exit_code, 0) << CheckDb().output;
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(60s), 0) << MainLog();
  server_.reset();
}

// A regular file where the archive's directory should be: every segment
// fails to store with a logged reason, live HLS goes on.
TEST_F(DvrRecordingFaultsTest, PathUnderARegularFileCostsOnlyTheRecording) {
  const std::string blocker = dir_.File("blocker");
  test::WriteFile(blocker, "not a directory\n");
  Start("{\"app\":\"live\",\"segment_duration\":1,\"path\":\"" + blocker + "/dvr\"}");
  Publish(40);
  EXPECT_TRUE(LiveKeepsAdvancing()) << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("failed to create directory='" + blocker + "/dvr"); }, 30s))
      << MainLog();
  EXPECT_TRUE(fs::is_regular_file(blocker));
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(60s), 0) << MainLog();
  server_.reset();
}

// A 2-MB disk fills within seconds: storing fails with logged reasons, live
// HLS goes on, and segments are stored again once the disk has room.
TEST_F(DvrRecordingFaultsTest, FullDiskCostsOnlyTheRecordingUntilSpaceIsFreed) {
  const std::string disk = dir_.File("disk");
  fs::create_directories(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  mounted_ = disk;
  archive_ = disk + "/cam1";
  Start("{\"app\":\"live\",\"segment_duration\":1,\"path\":\"" + disk + "\"}");
  Publish(60);
  ASSERT_TRUE(test::WaitFor([&] {
    return Logged("failed to append data to file=") || Logged("failed to save dvr segment to file=");
  }, 50s)) << MainLog();
  EXPECT_TRUE(LiveKeepsAdvancing()) << MainLog();

  const size_t stored_when_full = Count(".m4v");
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0);
  EXPECT_TRUE(test::WaitFor([&] { return Count(".m4v") >= stored_when_full + 3; }, 30s))
      << stored_when_full << " " << Count(".m4v") << MainLog();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(60s), 0) << MainLog();
  server_.reset();
}

// With four default writers the stream key picks the writer; a stream
// naming its own writer gets a thread of that name.
TEST_F(DvrRecordingFaultsTest, StreamsSpreadOverDefaultWritersByKey) {
  logging_ = "debug";
  Start("{\"app\":\"live\",\"stream\":\"cam1\",\"segment_duration\":1,\"thread_name\":\"default\"},"
        "{\"app\":\"live\",\"stream\":\"cam2\",\"segment_duration\":1,\"thread_name\":\"default\"},"
        "{\"app\":\"live\",\"stream\":\"cam3\",\"segment_duration\":1,\"thread_name\":\"x\"}",
        "dvr_default_writer_threads = 4\n");
  for (const char* stream : {"cam1", "cam2", "cam3"}) Publish(6, stream, "320x240");
  for (const char* name : {"[dvr-default3]", "[dvr-default1]", "[dvr-x]"}) {
    EXPECT_TRUE(test::WaitFor([&] { return Logged(name); }, 40s)) << name << "\n" << MainLog();
  }
  EXPECT_TRUE(test::WaitFor([&] {
    return fs::exists(cache_ + "/dvr/live/cam2") && fs::exists(cache_ + "/dvr/live/cam3");
  }, 30s));
  EXPECT_FALSE(Logged("[dvr-default0]"));
  EXPECT_FALSE(Logged("[dvr-default2]"));
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(60s), 0) << MainLog();
  server_.reset();
}

}  // namespace
