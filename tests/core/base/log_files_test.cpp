#include "core/base/log_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/base/access_log_entry.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/file_locations.h"
#include "core/base/gzip_log_writer.h"
#include "core/base/logger.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const char kTime[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
const char kStamp[] = R"(-\d{14})";

// Splits a log file into lines; every line must end with a bare LF.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "last line has no line end: " << text.substr(start, 200);
      break;
    }
    std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.find('\r'), std::string::npos) << line.substr(0, 200);
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// Reads a chain of gzip members: their start offsets and the text. False
// when the bytes do not end with a whole member.
bool ReadGzipMembers(const std::string& bytes, std::vector<size_t>* starts, std::string* text) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (starts != nullptr) starts->push_back(pos);
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + pos));
    stream.avail_in = static_cast<uInt>(bytes.size() - pos);
    int rc;
    do {
      char out[65536];
      stream.next_out = reinterpret_cast<Bytef*>(out);
      stream.avail_out = sizeof(out);
      rc = inflate(&stream, Z_NO_FLUSH);
      if (text != nullptr) text->append(out, sizeof(out) - stream.avail_out);
    } while (rc == Z_OK);
    const size_t used = bytes.size() - pos - stream.avail_in;
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) return false;
    pos += used;
  }
  return true;
}

AccessLogEntry MakeEntry(const std::string& ip, const std::string& request, int status,
                         const std::string& user_agent = "curl/7.88.1") {
  AccessLogEntry entry(true);
  entry.SetClientIp(ip);
  entry.SetRequestLine(request.data(), request.size());
  entry.SetUserAgent(user_agent.data(), user_agent.size());
  entry.SetStatus(status);
  entry.AddBytesReceived(112);
  entry.AddBytesSent(845);
  entry.Finish();
  entry.SetTimes(1000, 2500);
  return entry;
}

// Each test case runs in its own process: the logger, its writers' switches
// and Config are process-wide.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string option = "--log-dir=" + dir_.path();
    char prog[] = "tarvex";
    char* argv[] = {prog, option.data()};
    ASSERT_TRUE(ParseCommandLine(2, argv));
  }
  void TearDown() override { CloseLogFiles(); }

  // As the server starts: main log, settings, the other logs.
  void Start(const std::string& settings) {
    ASSERT_EQ(OpenMainLogFile(), 0);
    std::istringstream in(settings);
    ASSERT_EQ(LoadConfigFile(in), 0) << test::ReadFile(Path("tarvex.log"));
    OpenAuxiliaryLogFiles();
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  std::string Read(const std::string& name) const { return test::ReadFile(Path(name)); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir_.path())) {
      names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> NamesMatching(const std::string& pattern) const {
    std::vector<std::string> names;
    for (const std::string& name : Names()) {
      if (std::regex_match(name, std::regex(pattern))) names.push_back(name);
    }
    return names;
  }

  test::TempDir dir_;
};

TEST_F(LogFilesTest, AccessLineLayout) {
  Start("log_access = true\n");
  WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET /live/s/playlist.m3u8 HTTP/1.1", 200));
  AccessLogEntry unfinished(true);
  unfinished.SetClientIp("10.0.0.2");
  unfinished.SetRequestLine("GET / HTTP/1.0", 14);
  unfinished.SetStatus(404);
  unfinished.MarkStarted();
  const std::string referer = "http://example.com/page";
  unfinished.SetReferer(referer.data(), referer.size());
  WriteAccessLogEntry(unfinished);
  // The wall clock went back between start and finish.
  AccessLogEntry backwards = MakeEntry("10.0.0.3", "HEAD /x HTTP/1.1", 200, "");
  backwards.SetTimes(5000, 4000);
  WriteAccessLogEntry(backwards);

  const std::vector<std::string> lines = LinesOf(Read("access.log"));
  ASSERT_EQ(lines.size(), 3u);
  const std::string t = kTime;
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(127\.0\.0\.1 - - \[)" + t +
          R"(\] "GET /live/s/playlist\.m3u8 HTTP/1\.1" 200 112 845 1500 "-" "curl/7\.88\.1")")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(10\.0\.0\.2 - - \[)" + t +
                           R"(\] "GET / HTTP/1\.0" 404 0 0 0 "http://example\.com/page" "-")")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(R"(10\.0\.0\.3 - - \[)" + t + R"(\] "HEAD /x HTTP/1\.1" 200 112 845 0 "-" "-")")))
      << lines[2];
}

// A line past the formatting buffer (a long user agent) comes whole.
TEST_F(LogFilesTest, AccessLineLongerThanTheStackBuffer) {
  Start("log_access = true\n");
  const std::string agent(9000, 'a');
  WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET /live/s/chunks.m3u8 HTTP/1.1", 200, agent));
  const std::vector<std::string> lines = LinesOf(Read("access.log"));
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail = "\" 200 112 845 1500 \"-\" \"" + agent + "\"";
  ASSERT_GE(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
  EXPECT_EQ(lines[0].rfind("127.0.0.1 - - [", 0), 0u);
}

// A batching thread (an HTTP worker) writes its lines at the flush, whole
// and in order; a batch that reaches the cap goes out at once; lines left
// when the thread ends are written then. Other threads write at once.
TEST_F(LogFilesTest, BatchedAccessLinesComeAtTheFlushCapOrThreadEnd) {
  Start("log_access = true\n");
  std::thread([&] {
    BatchAccessLogOnThisThread();
    WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET /a HTTP/1.1", 200));
    WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET /b HTTP/1.1", 200));
    EXPECT_EQ(Read("access.log"), "");
    // Not batching: written before the batch.
    std::thread([] { WriteAccessLogEntry(MakeEntry("10.0.0.9", "GET /other HTTP/1.1", 200)); }).join();
    FlushAccessLogBatch();
    std::vector<std::string> lines = LinesOf(Read("access.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("GET /other"), std::string::npos);
    EXPECT_NE(lines[1].find("GET /a"), std::string::npos);
    EXPECT_NE(lines[2].find("GET /b"), std::string::npos);

    const std::string path(200, 'p');
    size_t written_lines = 3;
    size_t batched = 0;
    while (LinesOf(Read("access.log")).size() == written_lines) {
      ASSERT_LT(batched, 2 * kAccessLogBatchBytes / path.size()) << "the cap never flushed";
      WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET /" + path + " HTTP/1.1", 200));
      ++batched;
    }
    EXPECT_EQ(LinesOf(Read("access.log")).size(), written_lines + batched);
    EXPECT_GE(batched * path.size(), kAccessLogBatchBytes / 2);
    WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET /last HTTP/1.1", 200));
  }).join();
  const std::vector<std::string> lines = LinesOf(Read("access.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("GET /last"), std::string::npos);
  for (const std::string& line : lines) EXPECT_EQ(line.rfind(" \"-\" \"curl/7.88.1\""), line.size() - 18) << line;
}

TEST_F(LogFilesTest, LogsThatAreOffWriteNothing) {
  // log_access to syslog only keeps the file closed; the other logs are off
  // by default.
  Start("log_access = syslog\n");
  WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET / HTTP/1.1", 200));
  SessionLogEntry{"10.0.0.1", "PLAY /live/cam RTMP", "", "", 0, 0}.Write(1, 2, 3, 4);
  WriteAdvertisementLogEntry("a", "b", "c", "d", "e", "f", "g");
  WriteManagementLogEntry(MakeEntry("127.0.0.1", "GET /manage/x HTTP/1.1", 200));
  RotateManagementAccessLog();
  EXPECT_EQ(Names(), std::vector<std::string>{"tarvex.log"});
}

TEST_F(LogFilesTest, SessionsAdvertisementsAndManagementLayouts) {
  Start("log_sessions = file\nlog_advertisements = true\nmanagement_log_access = text\n");
  // 2024-03-05 14:02:12 UTC
  const uint64_t start = 1709647332;
  SessionLogEntry{"10.0.0.1", "PLAY /live/cam RTMP", "", "", start, 0}.Write(7, 42, 0, 1048576);
  SessionLogEntry{"10.0.0.2", "GET /live/cam/playlist.m3u8", "http://r", "VLC/3.0", start, 200}
      .Write(4000000000u, -1, 18446744073709551615ull, 5);
  std::vector<std::string> lines = LinesOf(Read("sessions.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"(10.0.0.1 - - [2024-03-05 14:02:12] "PLAY /live/cam RTMP" - "-" "" - 42 7 0 1048576)");
  EXPECT_EQ(lines[1],
            R"(10.0.0.2 - - [2024-03-05 14:02:12] "GET /live/cam/playlist.m3u8" 200 "http://r" )"
            R"("VLC/3.0" - -1 4000000000 18446744073709551615 5)");

  WriteAdvertisementLogEntry("live/cam/playlist.m3u8", "c-1", "r-9", "https://ads.example/a.mp4",
                             "10.0.0.1", "", "VLC/3.0");
  lines = LinesOf(Read("advertisements.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(std::string(R"(\[)") + kTime +
                 R"(\] "live/cam/playlist\.m3u8" "c-1" "r-9" "https://ads\.example/a\.mp4" )"
                 R"(10\.0\.0\.1 "" "VLC/3\.0")")))
      << lines[0];

  AccessLogEntry management = MakeEntry("127.0.0.1", "GET /manage/server_status HTTP/1.1", -1);
  WriteManagementLogEntry(management);
  lines = LinesOf(Read("management_access.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          std::string(R"(127\.0\.0\.1 - - \[)") + kTime +
          R"(\] "GET /manage/server_status HTTP/1\.1" 4294967295 112 845 1500 "-" "curl/7\.88\.1")")))
      << lines[0];
}

TEST_F(LogFilesTest, WorkerLinesAreRelayedWhole) {
  ASSERT_EQ(OpenMainLogFile(), 0);
  const std::string payload = "[2024-03-05 14:02:12 P5120-T5124] I: text\n";
  RelogWorkerLines(payload.data(), payload.size());
  std::string big;
  for (int i = 0; big.size() < 200 * 1024; ++i) {
    big += "[2024-03-05 14:02:12 P5120-T5124] V: line " + std::to_string(i) + " " +
           std::string(100, 'x') + "\n";
  }
  RelogWorkerLines(big.data(), big.size());

  const std::string log = Read("tarvex.log");
  const std::string head = std::string(R"(\[)") + kTime + " P" + std::to_string(getpid()) + "-T" +
                           std::to_string(gettid()) + R"(\] <- )";
  // Every line behind the server's prefix, with one time stamp: the
  // worker's own time is dropped, its process and thread kept.
  const std::vector<std::string> lines = LinesOf(log);
  const std::vector<std::string> sent = LinesOf(big);
  ASSERT_EQ(lines.size(), sent.size() + 1);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(head + R"(P5120-T5124 I: text)"))) << lines[0];
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string& line = lines[i + 1];
    ASSERT_TRUE(std::regex_match(line.substr(0, 60), std::regex(head + R"(P5120-T5124 V: line .*)"))) << line;
    EXPECT_EQ(line.substr(line.find("<- ") + 3), "P5120-T5124" + sent[i].substr(sent[i].find(']') + 1));
  }

  // With the main log closed the relay is dropped without a fault.
  CloseLogFiles();
  RelogWorkerLines(payload.data(), payload.size());
  EXPECT_EQ(Read("tarvex.log"), log);
}

TEST_F(LogFilesTest, RotationKeepsTheNewestFiles) {
  for (const char* name : {"access-20200101000000.log", "access-20200101000001.log",
                           "access-old.log", "access-20200101000002.log.gz"}) {
    test::WriteFile(Path(name), "old\n");
  }
  Start("log_access = true\nmax_log_file_size = 1\nmax_log_files_to_keep = 2\n");
  // One line that alone takes the file past 1 MiB: written whole, then
  // rotated.
  const std::string request = "GET /" + std::string(1048576, 'a') + " HTTP/1.1";
  WriteAccessLogEntry(MakeEntry("127.0.0.1", request, 200));

  const std::vector<std::string> rotated =
      NamesMatching(std::string("access") + kStamp + R"(\.log)");
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_NE(rotated[0], "access-20200101000000.log");
  EXPECT_EQ(Names(), (std::vector<std::string>{"access-20200101000002.log.gz", rotated[0],
                                               "access-old.log", "access.log", "tarvex.log"}));
  const std::vector<std::string> lines = LinesOf(Read(rotated[0]));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(request), std::string::npos);
  EXPECT_EQ(Read("access.log"), "");

  WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET /next HTTP/1.1", 200));
  EXPECT_NE(Read("access.log").find("GET /next"), std::string::npos);
}

TEST_F(LogFilesTest, MainLogRotatesInsideItsWriter) {
  Start("max_log_file_size = 1\n");
  const std::string text(4000, 'm');
  for (int i = 0; i < 300; ++i) LogAlways("%d %s", i, text.c_str());
  LogAlways("after rotation");
  const std::vector<std::string> rotated =
      NamesMatching(std::string("tarvex") + kStamp + R"(\.log)");
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_GE(fs::file_size(Path(rotated[0])), 1048576u);
  const std::vector<std::string> lines = LinesOf(Read("tarvex.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("I: after rotation"), std::string::npos);
}

TEST_F(LogFilesTest, NothingRotatesWithRotationOff) {
  Start(
      "log_access = true\nrotate_log = false\nmax_log_file_size = 1\nmanagement_log_access = "
      "text\n");
  const std::string request = "GET /" + std::string(700000, 'a') + " HTTP/1.1";
  for (int i = 0; i < 3; ++i) {
    WriteAccessLogEntry(MakeEntry("127.0.0.1", request, 200));
    WriteManagementLogEntry(MakeEntry("127.0.0.1", request, 200));
  }
  const std::string text(4000, 'm');
  for (int i = 0; i < 300; ++i) LogAlways("%s", text.c_str());
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"access.log", "management_access.log", "tarvex.log"}));
  EXPECT_GT(fs::file_size(Path("access.log")), 2u * 1048576u);
  EXPECT_GT(fs::file_size(Path("tarvex.log")), 1048576u);
}

TEST_F(LogFilesTest, ConcurrentLinesStayWholeAcrossRotations) {
  Start("log_access = true\nmax_log_file_size = 1\n");
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string padding(120, 'p');
      for (int i = 0; i < kLines; ++i) {
        const std::string request =
            "GET /t" + std::to_string(t) + "/n" + std::to_string(i) + "/" + padding + " HTTP/1.1";
        WriteAccessLogEntry(MakeEntry("127.0.0.1", request, 200));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::vector<std::string> files = NamesMatching(R"(access(-\d{14})?\.log)");
  EXPECT_GE(files.size(), 2u);
  const std::regex line(
      std::string(R"(127\.0\.0\.1 - - \[)") + kTime +
      R"(\] "GET /t(\d)/n(\d+)/p{120} HTTP/1\.1" 200 112 845 1500 "-" "curl/7\.88\.1")");
  std::set<std::pair<int, int>> seen;
  for (const std::string& file : files) {
    for (const std::string& text : LinesOf(Read(file))) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(text, match, line)) << file << ": " << text.substr(0, 200);
      EXPECT_TRUE(seen.emplace(std::stoi(match[1]), std::stoi(match[2])).second) << text;
    }
  }
  // Rotations within one second wait for the next second instead of
  // replacing the earlier rotated file: no line is lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(LogFilesTest, GzipModeWritesWholeMembers) {
  Start("management_log_access = gzip\n");
  const std::string path = Path("management_access.log.gz");
  ASSERT_TRUE(test::FileExists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  RotateManagementAccessLog();
  EXPECT_EQ(fs::file_size(path), 0u) << "a timer call with nothing written adds no byte";

  // 200 KiB of text ends members by itself; between any two calls the file
  // is a chain of whole members.
  constexpr int kLines = 2000;  // about 230 KB of text
  size_t members_before_timer = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string request = "GET /manage/streams?n=" + std::to_string(i) + " HTTP/1.1";
    WriteManagementLogEntry(MakeEntry("127.0.0.1", request, 200));
    std::vector<size_t> starts;
    ASSERT_TRUE(ReadGzipMembers(test::ReadFile(path), &starts, nullptr)) << "after line " << i;
    members_before_timer = starts.size();
  }
  EXPECT_GE(members_before_timer, 3u);
  const uintmax_t size_before = fs::file_size(path);
  RotateManagementAccessLog();
  EXPECT_GT(fs::file_size(path), size_before);
  const uintmax_t size_after = fs::file_size(path);
  RotateManagementAccessLog();
  EXPECT_EQ(fs::file_size(path), size_after);

  const std::string bytes = test::ReadFile(path);
  std::vector<size_t> starts;
  std::string text;
  ASSERT_TRUE(ReadGzipMembers(bytes, &starts, &text));
  EXPECT_EQ(starts.size(), members_before_timer + 1);
  for (size_t start : starts) {
    ASSERT_LE(start + 10, bytes.size());
    EXPECT_EQ(static_cast<unsigned char>(bytes[start]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(bytes[start + 1]), 0x8b);
    EXPECT_EQ(bytes[start + 2], 8) << "deflate";
    EXPECT_EQ(bytes[start + 3], 0) << "FLG: no name, no comment";
    EXPECT_EQ(bytes.substr(start + 4, 4), std::string(4, '\0')) << "MTIME 0";
  }
  const std::vector<std::string> lines = LinesOf(text);
  const std::regex line(
      std::string(R"(127\.0\.0\.1 - - \[)") + kTime +
      R"(\] "GET /manage/streams\?n=(\d+) HTTP/1\.1" 200 112 845 1500 "-" "curl/7\.88\.1")");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, line)) << lines[i];
    EXPECT_EQ(std::stoul(match[1]), i);
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kLines));

  EXPECT_EQ(test::Run("/usr/bin/gzip", {"-t", path}).exit_code, 0);
  EXPECT_EQ(test::Run("/usr/bin/zcat", {path}).output, text);

  // Closing writes the member in progress.
  WriteManagementLogEntry(MakeEntry("127.0.0.1", "GET /manage/last HTTP/1.1", 200));
  CloseLogFiles();
  text.clear();
  ASSERT_TRUE(ReadGzipMembers(test::ReadFile(path), nullptr, &text));
  EXPECT_NE(text.find("GET /manage/last"), std::string::npos);
  EXPECT_EQ(test::Run("/usr/bin/gzip", {"-t", path}).exit_code, 0);
}

TEST_F(LogFilesTest, GzipRotationCountsOnlyGzipFiles) {
  for (const char* name :
       {"management_access-20200101000000.log", "management_access-20200101000000.log.gz",
        "management_access-20200101000001.log.gz"}) {
    test::WriteFile(Path(name), "old\n");
  }
  test::WriteFile(Path("management_access.log.gz"), std::string(1048576, 'z'));
  Start("management_log_access = gzip\nmax_log_file_size = 1\nmax_log_files_to_keep = 2\n");
  WriteManagementLogEntry(MakeEntry("127.0.0.1", "GET /manage/x HTTP/1.1", 200));

  const std::vector<std::string> rotated =
      NamesMatching(std::string("management_access") + kStamp + R"(\.log\.gz)");
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_EQ(rotated[0], "management_access-20200101000001.log.gz");
  EXPECT_EQ(fs::file_size(Path(rotated[1])), 1048576u);
  EXPECT_TRUE(test::FileExists(Path("management_access-20200101000000.log")));
  EXPECT_FALSE(test::FileExists(Path("management_access-20200101000000.log.gz")));

  // The member in progress went on to the new file.
  RotateManagementAccessLog();
  std::string text;
  ASSERT_TRUE(ReadGzipMembers(Read("management_access.log.gz"), nullptr, &text));
  EXPECT_NE(text.find("GET /manage/x"), std::string::npos);
}

TEST_F(LogFilesTest, ReopenFollowsMovedFiles) {
  Start("log_access = true\n");
  LogAlways("before reopen");
  WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET /before HTTP/1.1", 200));
  fs::rename(Path("tarvex.log"), Path("tarvex.log.1"));
  fs::rename(Path("access.log"), Path("access.log.1"));
  ReopenLogFiles();
  LogAlways("after reopen");
  WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET /after HTTP/1.1", 200));

  EXPECT_NE(Read("tarvex.log.1").find("before reopen"), std::string::npos);
  EXPECT_EQ(Read("tarvex.log.1").find("after reopen"), std::string::npos);
  EXPECT_NE(Read("tarvex.log").find("after reopen"), std::string::npos);
  EXPECT_NE(Read("access.log.1").find("GET /before"), std::string::npos);
  EXPECT_EQ(Read("access.log.1").find("GET /after"), std::string::npos);
  EXPECT_EQ(LinesOf(Read("access.log")).size(), 1u);
  EXPECT_NE(Read("access.log").find("GET /after"), std::string::npos);
}

TEST_F(LogFilesTest, UnopenableFileWithoutRotationWritesNothing) {
  fs::create_directory(Path("access.log"));
  Start("log_access = true\nrotate_log = false\n");
  for (int i = 0; i < 3; ++i) WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET / HTTP/1.1", 200));
  EXPECT_TRUE(fs::is_directory(Path("access.log")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"access.log", "tarvex.log"}));
}

TEST_F(LogFilesTest, UnopenableFileIsMovedAsideByRotation) {
  fs::create_directory(Path("access.log"));
  Start("log_access = true\n");
  WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET /first HTTP/1.1", 200));
  WriteAccessLogEntry(MakeEntry("127.0.0.1", "GET /second HTTP/1.1", 200));
  const std::vector<std::string> moved = NamesMatching(std::string("access") + kStamp + R"(\.log)");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(fs::is_directory(Path(moved[0])));
  ASSERT_TRUE(fs::is_regular_file(Path("access.log")));
  const std::vector<std::string> lines = LinesOf(Read("access.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("GET /second"), std::string::npos);
}

// A member that does not fit on the disk is cut off again, so the file
// stays a chain of whole members.
TEST(GzipLogWriterTest, MemberThatCannotBeWrittenIsCutOff) {
  test::TempDir dir;
  const std::string path = dir.File("m.log.gz");
  std::FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  GzipLogWriter writer;
  writer.Write(file, "first line\n");
  ASSERT_TRUE(writer.FinishMember(file));
  const uintmax_t whole = fs::file_size(path);

  // Text that does not compress: a member far larger than the room left.
  std::mt19937 random(7);
  std::string noise;
  for (int i = 0; i < 30000; ++i) noise += static_cast<char>('!' + random() % 90);
  writer.Write(file, noise);
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  limit.rlim_cur = whole + 1000;
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool written = writer.FinishMember(file);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_EQ(fs::file_size(path), whole);

  // The writer goes on with a fresh member.
  writer.Write(file, "next line\n");
  ASSERT_TRUE(writer.FinishMember(file));
  std::fclose(file);
  std::string text;
  ASSERT_TRUE(ReadGzipMembers(test::ReadFile(path), nullptr, &text));
  EXPECT_EQ(text, "first line\nnext line\n");
}

TEST(AccessLogEntryTest, DisabledEntriesKeepOnlyCounters) {
  AccessLogEntry entry(false);
  entry.SetClientIp("1.2.3.4");
  entry.SetRequestLine("GET / HTTP/1.1", 14);
  entry.SetStatus(200);
  entry.AddBytesSent(10);
  entry.MarkStarted();
  EXPECT_EQ(entry.MarkFinished(), 0u);
  entry.Finish();
  EXPECT_EQ(entry.GetClientIp(), "");
  EXPECT_EQ(entry.GetRequestLine(), "");
  EXPECT_EQ(entry.GetStatus(), 200);
  EXPECT_EQ(entry.BytesSent(), 10u);
  EXPECT_EQ(entry.Duration(), 0u);
  EXPECT_FALSE(entry.IsComplete());

  AccessLogEntry enabled(true);
  enabled.SetClientIp("1.2.3.4");
  enabled.MarkStarted();
  enabled.SetStatus(200);
  EXPECT_FALSE(enabled.IsComplete());
  enabled.Finish();
  EXPECT_TRUE(enabled.IsComplete());
  EXPECT_GE(enabled.GetFinishTime(), enabled.GetStartTime());
  enabled.Reset();
  EXPECT_FALSE(enabled.IsComplete());
  EXPECT_EQ(enabled.GetClientIp(), "");
  EXPECT_EQ(enabled.GetStartTime(), 0u);
  EXPECT_TRUE(enabled.IsEnabled());
}

class LoggingKeysTest : public LogFilesTest {
 protected:
  int Load(const std::string& text) {
    std::istringstream in(text);
    return LoadConfigFile(in, config_);
  }
  Config config_;
};

TEST_F(LoggingKeysTest, ValuesAndMessages) {
  ASSERT_EQ(OpenMainLogFile(), 0);
  SetLogLevel(kLogInfo);
  EXPECT_FALSE(config_.IsAccessLogEnabled());
  EXPECT_TRUE(config_.GetRotateLog());
  EXPECT_EQ(config_.GetMaxLogFileSize(), 134217728);
  EXPECT_EQ(config_.GetMaxLogFilesToKeep(), 10);
  EXPECT_EQ(config_.GetManagementLogAccess(), 0);

  ASSERT_EQ(Load("log_access = true, syslog\nlog_sessions = syslog\nlog_advertisements = true\n"
                 "rotate_log = false\nmax_log_file_size = 4096\nmax_log_files_to_keep = 2\n"),
            0);
  EXPECT_TRUE(config_.GetLogAccessToFile());
  EXPECT_TRUE(config_.GetLogAccessToSyslog());
  EXPECT_FALSE(config_.GetLogSessionsToFile());
  EXPECT_TRUE(config_.GetLogSessionsToSyslog());
  EXPECT_TRUE(config_.GetLogAdvertisements());
  EXPECT_FALSE(config_.GetRotateLog());
  EXPECT_EQ(config_.GetMaxLogFileSize(), int64_t{4096} * 1048576);  // past 2 GiB
  EXPECT_EQ(config_.GetMaxLogFilesToKeep(), 2);

  const struct {
    const char* value;
    int mode;
  } modes[] = {{"true", 1}, {"text", 1}, {"gzip", 2}, {"false", 0}, {"off", 0}};
  for (const auto& m : modes) {
    ASSERT_EQ(Load(std::string("management_log_access = ") + m.value + "\n"), 0);
    EXPECT_EQ(config_.GetManagementLogAccess(), m.mode) << m.value;
  }

  const struct {
    const char* line;
    const char* message;
  } rejected[] = {
      {"log_access = file,false", "E: invalid value for log_access: 'false' (one of file (or true, yes, on, 1) and "
                                  "syslog, comma-separated, or off (false, no, 0) alone; in any case)"},
      // A misspelt word no longer switches the log off unseen.
      {"management_log_access = zip", "E: invalid value for management_log_access: 'zip' (one of text, gzip or a "
                                      "yes/no word ("},
      {"log_sessions = file,mail", "E: invalid value for log_sessions: 'mail' (one of file"},
      {"max_log_file_size = 0", "E: invalid parameter value: 0 (should be >= 1)"},
      {"max_log_files_to_keep = 1", "E: invalid parameter value: 1 (should be > 1)"},
  };
  for (const auto& r : rejected) {
    EXPECT_EQ(Load(std::string(r.line) + "\n"), 1) << r.line;
    const std::string log = Read("tarvex.log");
    EXPECT_NE(log.find(r.message), std::string::npos) << r.line;
    EXPECT_NE(log.find(std::string("invalid line 1: '") + r.line + "'"), std::string::npos);
  }
  EXPECT_EQ(config_.GetMaxLogFilesToKeep(), 2);
}

}  // namespace
