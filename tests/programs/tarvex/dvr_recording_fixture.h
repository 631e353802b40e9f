#pragma once
// The real server recording live RTMP streams into its DVR archive, an
// ffmpeg publisher, and checks of the archive on disk. Shared by the
// recording checks and the fault checks (kill -9, unwritable paths, a full
// disk, writer threads).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace test {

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
    if (publisher_) earlier_.push_back(std::move(publisher_));
    for (auto& publisher : earlier_) {
      publisher->Signal(SIGKILL);
      publisher->Wait(10s);
    }
    if (server_) {
      server_->Signal(SIGKILL);
      server_->Wait(30s);
    }
  }

  // dvr_entries: the "settings" array items of "DvrSettings"; extra_conf is
  // appended to tarvex.conf.
  void Start(const std::string& dvr_entries = "{\"app\":\"live\",\"segment_duration\":1}",
             const std::string& extra_conf = "") {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
                    "\"127.0.0.1\",\"port\":" +
                        std::to_string(rtmp_plain_) +
                        "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":["
                        "{\"app\":\"live\",\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"]}]},"
                        "\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[" + dvr_entries + "]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = " + logging_ + "\nmax_cache_size = 128\n" + extra_conf);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
  }
  // Starts a publisher in publisher_; one started before stays running
  // (and is killed at the end of the test).
  void Publish(int seconds, const std::string& stream = "cam1", const std::string& size = "640x360") {
    if (publisher_) earlier_.push_back(std::move(publisher_));
    publisher_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=size=" + size + ":rate=25", "-f", "lavfi", "-i",
                                   "sine=sample_rate=48000", "-c:v", "libx264", "-preset", "veryfast", "-g", "25",
                                   "-sc_threshold", "0", "-c:a", "aac", "-t", std::to_string(seconds)},
                                  {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/" + stream}),
        dir_.File("ffmpeg-" + stream + ".out"));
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
  std::string logging_ = "verbose";
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> publisher_;
  std::vector<std::unique_ptr<test::ChildProcess>> earlier_;
};

}  // namespace test
