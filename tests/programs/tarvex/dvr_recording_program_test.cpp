// The real server records a live RTMP stream into its DVR archive: the
// files on disk play back with ffmpeg, the segment database is valid JSON
// with continuous times, an interrupt stores the open segment, and a restart
// loads the archive and records on in a new period without touching the
// old files.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks every database of an archive with python3: the record lines'
// form, json.loads of the wrapped lines, and per period and track each
// start_time the previous one plus its duration. Prints the highest period
// and the number of video segments.
const char kDbCheck[] = R"PY(
import json, re, sys, glob, os
top = 0
videos = 0
for db in sorted(glob.glob(os.path.join(sys.argv[1], '*', 'tarvex-dvr-segments.db'))):
    text = open(db, 'rb').read().decode('latin-1')
    lines = [l.split('\0')[0].rstrip() for l in text.split('\n')]
    lines = [l for l in lines if l.strip()]
    for l in lines:
        if not re.match(r'^    \{.*\},$', l):
            sys.exit('bad line in %s: %r' % (db, l))
    records = json.loads('[' + '\n'.join(lines) + '{}]')[:-1]
    last = {}
    for r in records:
        top = max(top, r['period'])
        kind = r['type']
        if kind not in ('.m4v', '.m4a'):
            continue
        if kind == '.m4v':
            videos += 1
        key = (r['period'], kind)
        if key in last and last[key] != r['start_time']:
            sys.exit('gap in %s %s: %d != %d' % (db, key, last[key], r['start_time']))
        last[key] = r['start_time'] + r['duration']
print(top, videos)
)PY";

class DvrRecordingTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
    archive_ = cache_ + "/dvr/live/cam1";
  }
  void TearDown() override {
    if (publisher_) {
      publisher_->Signal(SIGKILL);
      publisher_->Wait(10s);
    }
    if (server_) {
      server_->Signal(SIGKILL);
      server_->Wait(30s);
    }
  }

  void Start() {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
                    "\"127.0.0.1\",\"port\":" +
                        std::to_string(rtmp_plain_) +
                        "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":["
                        "{\"app\":\"live\",\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"]}]},"
                        "\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[{\"app\":\"live\",\"segment_duration\":1}]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 128\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }
  void Publish(int seconds) {
    publisher_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                                 "-c:v", "libx264", "-g", "25", "-sc_threshold", "0", "-c:a", "aac", "-t",
                                 std::to_string(seconds), "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/cam1"},
        dir_.File("ffmpeg.out"));
  }
  // Every file of the archive with its size and modification time.
  std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> Files() const {
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(archive_, error), end; !error && it != end; it.increment(error)) {
      if (it->is_regular_file()) files[it->path().string()] = {it->file_size(), it->last_write_time()};
    }
    return files;
  }
  size_t Count(const std::string& extension) const {
    size_t count = 0;
    for (const auto& [path, info] : Files()) count += fs::path(path).extension() == extension ? 1 : 0;
    return count;
  }
  // "highest-period video-count" from the database check, or the failure.
  test::RunResult CheckDb() const { return test::Run("/usr/bin/python3", {"-c", kDbCheck, archive_}, 60s); }

  std::string archive_;
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> publisher_;
};

TEST_F(DvrRecordingTest, RecordsPlaysBackAndGoesOnAfterRestart) {
  Start();
  Publish(8);
  EXPECT_EQ(publisher_->Wait(60s), 0) << test::ReadFile(dir_.File("ffmpeg.out"));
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

}  // namespace
