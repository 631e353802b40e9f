// Live output through a media cache far smaller than what the published
// streams' lists would hold, and through a cache directory that fills: the
// server must stay up, every stream's lists must keep answering (LL-HLS
// ones within their blocking-reload limit), and the log and the status API
// must say why segments are missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr int kStreams = 4;

class LiveCacheTest : public test::ProgramDirsTest {
 protected:
  void TearDown() override {
    for (auto& publisher : publishers_) {
      publisher->Signal(SIGKILL);
      publisher->Wait(10s);
    }
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
    if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
  }

  // The server with one RTMP interface and the app "live" (2-second
  // chunks, six a list) plus app_members, the cache settings in conf.
  void Start(const std::string& conf, const std::string& app_members = "") {
    do rtmp_ = test::FreeTcpPort();
    while (rtmp_ == port_);
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{"
                    "\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_) +
                        "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[{\"app\":"
                        "\"live\",\"duration\":2,\"chunk_count\":6" + app_members +
                        ",\"protocols\":[\"HLS\",\"DASH\",\"RTMP\"]}]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf",
                    "port = " + std::to_string(port_) + "\ncache_path = " + cache_ + "\n" + conf);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(),
        std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    // The publishers dial once the RTMP listener is up: the line logged as
    // the rules arrive comes before the bind.
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()) && Logged(RtmpListeningLine(rtmp_)); }, 30s))
        << MainLog();
  }

  // count publishers of one pre-encoded stream, /live/q1 ... /live/q<count>.
  void Publish(int count, const std::string& size, const std::string& rate, int seconds = 60) {
    for (int i = 1; i <= count; ++i) {
      const std::vector<std::string> args = test::PreEncodedPublisher(
          {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
           "testsrc2=size=" + size + ":rate=25", "-f", "lavfi", "-i", "sine", "-c:v", "libx264", "-preset",
           "ultrafast", "-g", "50", "-b:v", rate, "-maxrate", rate, "-bufsize", rate, "-c:a", "aac", "-t",
           std::to_string(seconds)},
          {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_) + "/live/q" + std::to_string(i)});
      publishers_.push_back(std::make_unique<test::ChildProcess>("/usr/bin/ffmpeg", args,
                                                                 dir_.File("q" + std::to_string(i) + ".out")));
    }
  }

  // The status (0: no answer within seconds) and the time it took.
  int Fetch(const std::string& path, std::string& body, int seconds = 10, double* took = nullptr,
            const std::string& base = std::string()) {
    const std::string file = dir_.File("b" + std::to_string(++fetches_));
    const test::RunResult run =
        test::Run("/usr/bin/curl", {"-s", "-m", std::to_string(seconds), "-o", file, "-w",
                                    "%{http_code} %{time_total}", (base.empty() ? base_ : base) + path},
                  std::chrono::seconds(seconds + 10));
    body = test::ReadFile(file);
    if (took != nullptr) *took = std::atof(run.output.c_str() + std::min(run.output.find(' '), run.output.size()));
    return std::atoi(run.output.c_str());
  }

  // The management API's /manage/server_status (Start with ManageConf()).
  std::string ServerStatus() {
    std::string body;
    Fetch("/manage/server_status", body, 10, nullptr, "http://127.0.0.1:" + std::to_string(manage_));
    return body;
  }
  std::string ManageConf() {
    do manage_ = test::FreeTcpPort();
    while (manage_ == port_);
    return "management_listen_interfaces = 127.0.0.1\nmanagement_port = " + std::to_string(manage_) + "\n";
  }
  // A number of the server status, or -1.
  static long long StatusNumber(const std::string& status, const std::string& name) {
    const size_t at = status.find("\"" + name + "\": ");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + name.size() + 4);
  }

  // Every stream's first chunk listed.
  void WaitForLists(int count) {
    for (int i = 1; i <= count; ++i) {
      ASSERT_TRUE(test::WaitFor([&] { return NewestSequence(i) >= 0; }, 40s)) << "q" << i << MainLog();
    }
  }

  // The newest chunk's sequence in a stream's chunk list, or -1.
  long long NewestSequence(int stream) {
    std::string body;
    if (Fetch("/live/q" + std::to_string(stream) + "/chunks.m3u8", body) != 200) return -1;
    return NewestSequenceIn(body);
  }
  static long long NewestSequenceIn(const std::string& list) {
    long long newest = -1;
    const std::regex name("\nl_[0-9]+_[0-9]+_([0-9]+)\\.ts");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it) {
      newest = std::max(newest, std::stoll((*it)[1]));
    }
    return newest;
  }

  // The chunk URIs of an HLS list (with the viewer's query), in its order.
  static std::vector<std::string> ChunkNamesIn(const std::string& list) {
    std::vector<std::string> names;
    const std::regex name("\nl_[0-9]+_[0-9]+_[0-9]+\\.ts[^\n]*");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it) {
      names.push_back(it->str().substr(1));
    }
    return names;
  }

  // The statuses of files under a path, asked one after the other on one
  // connection (0 for one with no answer).
  std::vector<int> FetchAll(const std::string& path, const std::vector<std::string>& files) {
    std::vector<std::string> args = {"-s", "-m", "10", "-w", "%{http_code}\\n"};
    for (const std::string& file : files) {
      args.insert(args.end(), {"-o", "/dev/null", base_ + path + file});
    }
    std::vector<int> statuses(files.size(), 0);
    if (files.empty()) return statuses;
    std::istringstream in(test::Run("/usr/bin/curl", args, 20s).output);
    for (int& status : statuses) in >> status;
    return statuses;
  }

  // How many times the main log holds text.
  size_t LoggedCount(const std::string& text) const { return test::CountOccurrences(MainLog(), text); }

  // The server's own memory: the pages of its binary and libraries (some
  // 45 MiB, more or fewer from one machine to the next) are no part of
  // what the cache limits.
  long long AnonRssKiB() const {
    std::ifstream status("/proc/" + std::to_string(server_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("RssAnon:", 0) == 0) return std::atoll(line.c_str() + 8);
    }
    return -1;
  }

  // Start with HTTP/2 on a TLS port too (ssl_port_), conf and app_members
  // as Start takes them.
  void StartWithHttp2(const std::string& conf, const std::string& app_members) {
    ASSERT_NO_FATAL_FAILURE(SetUpRtmpInterfaces());
    do ssl_port_ = test::FreeTcpPort();
    while (ssl_port_ == port_ || ssl_port_ == rtmp_plain_ || ssl_port_ == rtmp_tls_);
    ASSERT_NO_FATAL_FAILURE(Start(conf + "max_cache_size = 128\nssl_port = " + std::to_string(ssl_port_) +
                                      "\nssl_http2_enabled = true\nssl_certificate = " + rtmp_cert_ +
                                      ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n",
                                  app_members));
    ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port_) + "' (SSL)"); }, 20s))
        << MainLog();
  }

  // The status, seconds taken and HTTP version of one request for a
  // segment of /live/q1 (over HTTP/2 on ssl_port_ when h2); a 200 with
  // too few bytes for a segment is -1.
  int Segment(const std::string& name, bool h2, double& took, std::string& version) {
    const std::string out = dir_.File("segment");
    const std::vector<std::string> args =
        h2 ? std::vector<std::string>{"-sk", "--http2", "-m", "20", "-o", out, "-w",
                                      "%{http_code} %{time_total} %{http_version}",
                                      "https://127.0.0.1:" + std::to_string(ssl_port_) + "/live/q1/" + name}
           : std::vector<std::string>{"-s", "--http1.1", "-m", "20", "-o", out, "-w",
                                      "%{http_code} %{time_total} %{http_version}", base_ + "/live/q1/" + name};
    const test::RunResult run = test::Run("/usr/bin/curl", args, 30s);
    int status = 0;
    std::istringstream in(run.output);
    in >> status >> took >> version;
    if (status == 200 && test::ReadFile(out).size() < 100) status = -1;
    return status;
  }

  int rtmp_ = 0;
  int ssl_port_ = 0;
  int manage_ = 0;
  std::string base_;
  std::string mounted_;
  int fetches_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
  std::vector<std::unique_ptr<test::ChildProcess>> publishers_;
};

TEST_F(LiveCacheTest, SmallCacheKeepsEveryStreamAdvancing) {
  Start("max_cache_size = 4\nmax_disk_cache_size = 4\n");
  Publish(kStreams, "1280x720", "3M");
  // The lists of all four together need several times the cache: it is
  // full well before the first round below.
  std::map<int, long long> last;
  for (int i = 1; i <= kStreams; ++i) {
    ASSERT_TRUE(test::WaitFor([&] { return (last[i] = NewestSequence(i)) >= 0; }, 40s)) << "q" << i << MainLog();
  }
  std::this_thread::sleep_for(6s);
  long long peak_rss = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::this_thread::sleep_for(6s);
    peak_rss = std::max(peak_rss, AnonRssKiB());
    for (int i = 1; i <= kStreams; ++i) {
      const long long newest = NewestSequence(i);
      EXPECT_GT(newest, last[i]) << "q" << i;
      last[i] = newest;
    }
    const auto asked = std::chrono::steady_clock::now();
    std::string mpd;
    EXPECT_EQ(Fetch("/live/q" + std::to_string(round + 1) + "/manifest.mpd", mpd, 10), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_NE(mpd.find("<MPD"), std::string::npos) << mpd;
  }
  // The server's own memory without a cache is some 50 MiB, most of it the
  // item rings (about 15 s of each stream, 4 x 3 Mbit/s); the cache adds at
  // most its 4 MiB of RAM.
  EXPECT_GT(peak_rss, 0);
  if (test::kMemoryBoundsApply) {
    EXPECT_LT(peak_rss, (4 + 56) * 1024) << "KiB";
  }
  // Refusals, if any, are logged per stream a minute, not per item.
  const std::string log = MainLog();
  size_t refusals = 0;
  for (size_t at = log.find("failed to allocate item"); at != std::string::npos;
       at = log.find("failed to allocate item", at + 1)) {
    ++refusals;
  }
  EXPECT_LE(refusals, static_cast<size_t>(kStreams * 2));
}

// The cache directory is a 1-MiB filesystem that fills within seconds while
// the disk limit says there is room: writes into its files must not kill the
// server (they did, with SIGBUS), every stream's HLS and DASH keep answering
// from RAM, and the log and the status API say the disk cache is full.
TEST_F(LiveCacheTest, FullCacheFilesystemLeavesLiveOutputInRam) {
  if (mount("tmpfs", cache_.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  mounted_ = cache_;
  Start(ManageConf() + "max_cache_size = 4\nmax_disk_cache_size = 64\n");
  constexpr int kPublishers = 3;
  Publish(kPublishers, "640x360", "900k");
  WaitForLists(kPublishers);
  ASSERT_TRUE(test::WaitFor([&] { return Logged("disk cache is full: path='" + cache_); }, 40s)) << MainLog();
  const auto until = std::chrono::steady_clock::now() + 25s;
  std::map<int, int> segments_served;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(server_->Wait(0ms), -1) << "the server ended" << MainLog();
    for (int i = 1; i <= kPublishers; ++i) {
      SCOPED_TRACE("q" + std::to_string(i));
      const std::string stream = "/live/q" + std::to_string(i) + "/";
      std::string list;
      ASSERT_EQ(Fetch(stream + "chunks.m3u8", list), 200);
      std::string mpd;
      EXPECT_EQ(Fetch(stream + "manifest.mpd", mpd), 200);
      EXPECT_NE(mpd.find("<MPD"), std::string::npos) << mpd;
      // The newest chunk has just been stored: from RAM it answers.
      const size_t name = list.rfind("\nl_");
      ASSERT_NE(name, std::string::npos) << list;
      std::string chunk;
      if (Fetch(stream + list.substr(name + 1, list.find('\n', name + 1) - name - 1), chunk) == 200) {
        ++segments_served[i];
      }
    }
    std::this_thread::sleep_for(2s);
  }
  for (int i = 1; i <= kPublishers; ++i) EXPECT_GT(segments_served[i], 0) << "q" << i;
  // Once per change, not per refused file.
  EXPECT_EQ(LoggedCount("disk cache is full:"), 1u) << MainLog();
  const std::string status = ServerStatus();
  EXPECT_NE(status.find("\"DiskCacheState\": \"full\""), std::string::npos) << status;
}

// Low-latency lists while the cache refuses parts and chunks and takes
// held ones back: each stream's chunk list answers, with its parts, within
// the blocking-reload limit (three target durations), asked plainly and as
// a blocking reload for the next chunk. Once a stream had its first refusal
// its list answered nothing any more: lists sampled after 30 s of refusals
// still name parts and chunks, most of them. A list fetched as a stream's
// chunk is stored, while the cache takes older ones back for it, names
// none for a moment, and the rounds above ask just then (after a blocking
// reload): three of eight named chunks on two busy cores, against 240 of
// 248 sampled evenly in time under ASan on the same cores.
TEST_F(LiveCacheTest, LowLatencyListsAnswerWithinTheirLimitWhileTheCacheRefuses) {
  Start("max_cache_size = 4\nmax_disk_cache_size = 4\n", ",\"hls_part_duration\":500");
  constexpr int kPublishers = 3;
  Publish(kPublishers, "1280x720", "3M", 90);
  WaitForLists(kPublishers);
  // Three 2-second target durations, and time for curl on a loaded machine.
  constexpr double kLimit = 6 + 3;
  auto until = std::chrono::steady_clock::now() + 30s;
  int rounds = 0;
  int older_named = 0, older_answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    SCOPED_TRACE("round " + std::to_string(++rounds));
    for (int i = 1; i <= kPublishers; ++i) {
      SCOPED_TRACE("q" + std::to_string(i));
      const std::string list_path = "/live/q" + std::to_string(i) + "/chunks.m3u8";
      std::string list;
      double took = 0;
      ASSERT_EQ(Fetch(list_path, list, 15, &took), 200) << MainLog();
      EXPECT_LT(took, kLimit);
      // Every chunk it named may have been taken back a moment ago: such a
      // list names none rather than chunks that answer 404.
      const long long newest = NewestSequenceIn(list);
      if (newest < 0) continue;
      std::string blocked;
      const int status = Fetch(list_path + "?_HLS_msn=" + std::to_string(newest + 1), blocked, 15, &took);
      EXPECT_TRUE(status == 200 || status == 503) << status;
      EXPECT_LT(took, kLimit);
      // What it names answers, asked at once: a chunk the cache took back
      // has left it. The one waited for is the newest, which the cache
      // takes back last; an older one may go to the next part stored in
      // the moment between (some every 100 ms here).
      if (status != 200) continue;
      const std::vector<std::string> chunks = ChunkNamesIn(blocked);
      if (chunks.empty()) continue;
      const std::vector<int> statuses = FetchAll("/live/q" + std::to_string(i) + "/", chunks);
      EXPECT_EQ(statuses.back(), 200) << chunks.back() << "\n" << blocked;
      for (size_t c = 0; c + 1 < chunks.size(); ++c) {
        ++older_named;
        if (statuses[c] == 200) ++older_answered;
      }
    }
  }
  // The cache did refuse or take back held items meanwhile (its lines, per
  // stream at most once a minute).
  const size_t pressure = LoggedCount("cache pressure: stream '/live/q") + LoggedCount("failed to allocate item");
  EXPECT_GT(pressure, 0u) << MainLog();
  EXPECT_LE(pressure, static_cast<size_t>(kPublishers * 4)) << MainLog();
  // How many older ones go depends on how busy the machine is (a slow
  // fetch leaves more parts stored in between): some must answer, not a
  // share that a loaded two-core runner cannot keep.
  if (older_named >= 10) EXPECT_GT(older_answered, 0) << older_answered << " of " << older_named;
  RecordProperty("older_chunks", std::to_string(older_answered) + " of " + std::to_string(older_named) + " answered");
  int samples = 0;
  int with_parts[kPublishers + 1] = {};
  int with_chunks[kPublishers + 1] = {};
  until = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < until) {
    ++samples;
    for (int i = 1; i <= kPublishers; ++i) {
      std::string list;
      ASSERT_EQ(Fetch("/live/q" + std::to_string(i) + "/chunks.m3u8", list), 200) << MainLog();
      if (list.find("#EXT-X-PART:") != std::string::npos) ++with_parts[i];
      if (NewestSequenceIn(list) >= 0) ++with_chunks[i];
    }
  }
  for (int i = 1; i <= kPublishers; ++i) {
    EXPECT_GT(2 * with_parts[i], samples) << "q" << i << " after " << rounds << " rounds";
    EXPECT_GT(2 * with_chunks[i], samples) << "q" << i << " after " << rounds << " rounds";
    RecordProperty("q" + std::to_string(i), std::to_string(with_chunks[i]) + " with chunks, " +
                                                std::to_string(with_parts[i]) + " with parts of " +
                                                std::to_string(samples));
  }
}

// A cache directory the server cannot write (a read-only filesystem) under
// a small memory cache: live output goes to RAM, evicting the oldest held
// segments; the first DASH manifest comes no later than with a writable
// directory (within a chunk), and every segment the lists name answers
// (RFC 8216 6.2.2): one the cache took back leaves the list at once, not at
// the next chunk.
TEST_F(LiveCacheTest, ReadOnlyCacheDirectoryListsOnlySegmentsThatAnswer) {
  double first[2] = {0, 0};
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    if (read_only) {
      for (auto& publisher : publishers_) {
        publisher->Signal(SIGKILL);
        publisher->Wait(10s);
      }
      publishers_.clear();
      server_->Signal(SIGTERM);
      ASSERT_EQ(server_->Wait(30s), 0) << MainLog();
      server_.reset();
      if (mount("tmpfs", cache_.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a read-only tmpfs here";
      }
      mounted_ = cache_;
    }
    ASSERT_NO_FATAL_FAILURE(Start("max_cache_size = 2\nmax_disk_cache_size = 64\n"));
    Publish(1, "640x360", "900k");
    const auto published = std::chrono::steady_clock::now();
    std::string mpd;
    ASSERT_TRUE(test::WaitFor([&] { return Fetch("/live/q1/manifest.mpd", mpd, 30) == 200; }, 40s)) << MainLog();
    first[read_only] = std::chrono::duration<double>(std::chrono::steady_clock::now() - published).count();
    RecordProperty(read_only ? "first_manifest_read_only_ms" : "first_manifest_writable_ms",
                   static_cast<int>(first[read_only] * 1000));
    int refused = 0;
    for (int round = 0; round < 5; ++round) {
      std::string list;
      ASSERT_EQ(Fetch("/live/q1/chunks.m3u8", list), 200);
      std::istringstream lines(list);
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::string chunk;
        if (Fetch("/live/q1/" + line, chunk) != 200) {
          ++refused;
          ADD_FAILURE() << line << " is listed and not served, round " << round << "\n" << list;
        }
      }
      ASSERT_EQ(Fetch("/live/q1/manifest.mpd", mpd), 200);
      std::this_thread::sleep_for(2s);
    }
    EXPECT_EQ(refused, 0);
  }
  // The first manifest waits for the same segments either way.
  EXPECT_LT(first[1], first[0] + 2.5) << "writable " << first[0] << " s, read-only " << first[1] << " s";
}

// Seconds since 1970 of an MPD's YYYY-MM-DDTHH:MM:SS[.ffffff]Z, or -1.
double MpdTime(const std::string& text) {
  struct tm utc = {};
  const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
  if (rest == nullptr) return -1;
  return static_cast<double>(timegm(&utc)) + (*rest == '.' ? std::atof(rest) : 0.0);
}

// The same directory with $Number$ templates: no list names the segments,
// players take every number whose segment lies in the time-shift window as
// available (ISO/IEC 23009-1 5.3.9.5.3), so the window must end at the
// oldest segment the ring and the cache still hold: every such number of
// every Representation answers, up to the newest but one.
TEST_F(LiveCacheTest, ReadOnlyCacheDirectoryNumberedDashWindowOnlyHoldsSegmentsThatAnswer) {
  if (mount("tmpfs", cache_.c_str(), "tmpfs", MS_RDONLY, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a read-only tmpfs here";
  }
  mounted_ = cache_;
  ASSERT_NO_FATAL_FAILURE(Start("max_cache_size = 2\nmax_disk_cache_size = 64\n", ",\"dash_template\":\"NUMBER\""));
  Publish(1, "640x360", "900k");
  std::string mpd;
  ASSERT_TRUE(test::WaitFor([&] { return Fetch("/live/q1/manifest.mpd", mpd, 30) == 200; }, 40s)) << MainLog();
  // Long enough for the ring to turn and the cache to take segments back.
  std::this_thread::sleep_for(14s);
  const std::regex start_re("availabilityStartTime=\"([^\"]+)\"");
  const std::regex shift_re("timeShiftBufferDepth=\"PT([0-9.]+)S\"");
  const std::regex template_re(
      "<SegmentTemplate[^>]* timescale=\"([0-9]+)\" duration=\"([0-9]+)\" startNumber=\"([0-9]+)\" "
      "media=\"([^\"$]+)\\$Number\\$([^\"]*)\"");
  int refused = 0;
  int leaving = 0;
  int fetched = 0;
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(Fetch("/live/q1/manifest.mpd", mpd), 200);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::smatch start, shift;
    ASSERT_TRUE(std::regex_search(mpd, start, start_re)) << mpd;
    ASSERT_TRUE(std::regex_search(mpd, shift, shift_re)) << mpd;
    const double ast = MpdTime(start[1]);
    const double depth = std::atof(shift[1].str().c_str());
    ASSERT_GT(ast, 0) << mpd;
    EXPECT_LE(depth, 12.0 + 0.5) << "beyond the ring of six 2-s segments\n" << mpd;
    int representations = 0;
    for (auto it = std::sregex_iterator(mpd.begin(), mpd.end(), template_re); it != std::sregex_iterator(); ++it) {
      ++representations;
      const double d = std::stod((*it)[2]) / std::stod((*it)[1]);
      const long long first = std::stoll((*it)[3]);
      // Segment i (from the startNumber) is available from AST + (i + 1) d
      // for the time-shift depth; the newest one may still be closing.
      for (long long i = 0; ast + (i + 1) * d <= now - d; ++i) {
        if (ast + (i + 1) * d + depth < now) continue;
        const std::string name = (*it)[4].str() + std::to_string(first + i) + (*it)[5].str();
        std::string body;
        ++fetched;
        if (Fetch("/live/q1/" + std::regex_replace(name, std::regex("&amp;"), "&"), body) == 200) continue;
        // The cache, 2 MB here, may take back the oldest segment between
        // the rendering and this fetch: one leaving the window within a
        // segment's duration is counted, any other is a fault.
        const double fetched_at =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (ast + (i + 1) * d + depth < fetched_at + d) {
          ++leaving;
          continue;
        }
        ++refused;
        ADD_FAILURE() << name << " is in the window and not served, round " << round << "\n" << mpd;
      }
    }
    EXPECT_EQ(representations, 2) << mpd;
    std::this_thread::sleep_for(2s);
  }
  EXPECT_GT(fetched, 10);
  EXPECT_EQ(refused, 0);
  // At most the oldest of each Representation, per round.
  EXPECT_LE(leaving, 2 * 5) << leaving << " of " << fetched;
  RecordProperty("leaving", leaving);
}

// What a $Number$ manifest says of its segments: each Representation's
// media name before and after $Number$, the segment duration, the
// startNumber, availabilityStartTime, and the server's clock against ours
// (UTCTiming, as a player sets its own by it; asked and answered are our
// clock around the fetch).
struct NumberedDash {
  std::vector<std::pair<std::string, std::string>> media;
  double d = 0;
  long long first = 0;
  double ast = 0;
  double offset = 0;
  bool utc_fraction = false;

  static double Wall() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // The first number not yet available by the server's clock, and when it
  // becomes so by ours.
  long long Upcoming() const { return first + static_cast<long long>(std::floor((Wall() + offset - ast) / d)); }
  double Due(long long n) const { return ast + static_cast<double>(n - first + 1) * d - offset; }
};

::testing::AssertionResult ReadNumberedDash(const std::string& mpd, double asked, double answered, NumberedDash& out) {
  static const std::regex start_re("availabilityStartTime=\"([^\"]+)Z\"");
  static const std::regex utc_re("<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" value=\"([^\"]+)Z\"");
  static const std::regex template_re(
      "<SegmentTemplate[^>]* timescale=\"([0-9]+)\" duration=\"([0-9]+)\" startNumber=\"([0-9]+)\" "
      "media=\"([^\"$]+)\\$Number\\$([^\"]*)\"");
  std::smatch start, utc;
  if (!std::regex_search(mpd, start, start_re) || !std::regex_search(mpd, utc, utc_re)) {
    return ::testing::AssertionFailure() << "no availabilityStartTime or UTCTiming in " << mpd;
  }
  out = NumberedDash();
  out.utc_fraction = utc[1].str().find('.') != std::string::npos;
  out.offset = MpdTime(utc[1]) - (asked + answered) / 2;
  out.ast = MpdTime(start[1]);
  for (auto it = std::sregex_iterator(mpd.begin(), mpd.end(), template_re); it != std::sregex_iterator(); ++it) {
    out.d = std::stod((*it)[2]) / std::stod((*it)[1]);
    out.first = std::stoll((*it)[3]);
    out.media.emplace_back((*it)[4], std::regex_replace((*it)[5].str(), std::regex("&amp;"), "&"));
  }
  if (out.media.size() != 2 || out.d <= 0) return ::testing::AssertionFailure() << "not two $Number$ templates: " << mpd;
  return ::testing::AssertionSuccess();
}

// A $Number$ segment is available from AST + (n - startNumber + 1) x d
// (ISO/IEC 23009-1 5.3.9.5): asked at that instant, by the clock the MPD's
// UTCTiming gives to the millisecond, each of 20 in a row answers 200 for
// both Representations.
TEST_F(LiveCacheTest, NumberedDashSegmentsAnswerAtTheirAvailabilityStart) {
  const std::string source = dir_.File("source.flv");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixtureAt({"-v", "error", "-f", "lavfi", "-i", "testsrc2=d=80:s=640x360:r=25", "-f",
                                     "lavfi", "-i", "sine=d=80", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                                     "50", "-c:a", "aac"},
                                    source, &error))
      << error;
  ASSERT_NO_FATAL_FAILURE(Start("max_cache_size = 128\n", ",\"dash_template\":\"NUMBER\""));
  publishers_.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      std::vector<std::string>{"-hide_banner", "-nostdin", "-v", "error", "-re", "-i", source, "-c", "copy", "-f",
                               "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_) + "/live/q1"},
      dir_.File("q1.out")));
  std::string mpd;
  ASSERT_TRUE(test::WaitFor([&] { return Fetch("/live/q1/manifest.mpd", mpd, 30) == 200; }, 40s))
      << test::ReadFile(dir_.File("q1.out")) << MainLog();
  int late = 0;
  int fractions = 0;
  for (int round = 0; round < 20; ++round) {
    const double asked = NumberedDash::Wall();
    ASSERT_EQ(Fetch("/live/q1/manifest.mpd", mpd), 200);
    NumberedDash dash;
    ASSERT_TRUE(ReadNumberedDash(mpd, asked, NumberedDash::Wall(), dash));
    if (dash.utc_fraction) ++fractions;
    // The first number not yet available, asked the instant it becomes so.
    const long long n = dash.Upcoming();
    const double due = dash.Due(n);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, due - NumberedDash::Wall())));
    for (const auto& [prefix, suffix] : dash.media) {
      std::string body;
      const int status = Fetch("/live/q1/" + prefix + std::to_string(n) + suffix, body);
      if (status != 200) {
        ++late;
        ADD_FAILURE() << prefix << n << " answered " << status << " at " << (NumberedDash::Wall() - due)
                      << " s past its time\n"
                      << mpd;
      }
    }
  }
  EXPECT_EQ(late, 0);
  // Sub-second digits are left out only at a whole second.
  EXPECT_GE(fractions, 15);
}

// A reader that asks for the next $Number$ as soon as it has the last one,
// before its time (ffmpeg's DASH demuxer, in mpv too, skips a 404 to the
// number after and so runs ahead of the stream for good): the segment
// being cut and the one after are held until stored and answer 200, on
// HTTP/1.1 and HTTP/2 alike; a number further ahead answers 404 at once.
// Each round asks for the one after the segment being cut (mpv's case
// below asks for that one), which comes between one and two durations on.
TEST_F(LiveCacheTest, NumberedDashSegmentAskedBeforeItsTimeIsHeldUntilStored) {
  ASSERT_NO_FATAL_FAILURE(StartWithHttp2("", ",\"dash_template\":\"NUMBER\""));
  Publish(1, "640x360", "900k");
  std::string mpd;
  ASSERT_TRUE(test::WaitFor([&] { return Fetch("/live/q1/manifest.mpd", mpd, 30) == 200; }, 40s)) << MainLog();
  for (int round = 0; round < 4; ++round) {
    const bool h2 = round % 2 == 1;
    const double asked = NumberedDash::Wall();
    ASSERT_EQ(Fetch("/live/q1/manifest.mpd", mpd), 200);
    NumberedDash dash;
    ASSERT_TRUE(ReadNumberedDash(mpd, asked, NumberedDash::Wall(), dash));
    const long long n = dash.Upcoming() + 1;
    const double due = dash.Due(n);
    for (const auto& [prefix, suffix] : dash.media) {
      double took = 0;
      std::string version;
      const std::string name = prefix + std::to_string(n) + suffix;
      EXPECT_EQ(Segment(name, h2, took, version), 200) << name << " h2=" << h2 << " after " << took << " s";
      EXPECT_EQ(version, h2 ? "2" : "1.1");
      // Answered about when it became available: neither before its cut
      // nor at the hold's limit (three durations).
      const double late = NumberedDash::Wall() - due;
      EXPECT_GT(late, -0.5 * dash.d) << name;
      EXPECT_LT(late, dash.d) << name;
      const std::string ahead = prefix + std::to_string(n + 3) + suffix;
      EXPECT_EQ(Segment(ahead, h2, took, version), 404) << ahead;
      EXPECT_LT(took, 1.0) << ahead;
    }
  }
}

// What a $Time$ manifest's Representations say of their next segment:
// the media name before and after $Time$ and the time its timeline ends
// at (that of the segment being cut), with the segment duration in
// seconds (the last S).
struct TimelineEnd {
  std::string prefix, suffix;
  unsigned long long end = 0;
  double d = 0;
};
std::vector<TimelineEnd> ReadTimelineEnds(const std::string& mpd) {
  static const std::regex template_re(
      "<SegmentTemplate timescale=\"([0-9]+)\" media=\"([^\"$]+)\\$Time\\$([^\"]*)\"[^>]*><SegmentTimeline>(.*?)"
      "</SegmentTimeline>");
  static const std::regex s_re("<S( t=\"([0-9]+)\")? d=\"([0-9]+)\"( r=\"([0-9]+)\")?/>");
  std::vector<TimelineEnd> out;
  for (auto it = std::sregex_iterator(mpd.begin(), mpd.end(), template_re); it != std::sregex_iterator(); ++it) {
    TimelineEnd track;
    track.prefix = (*it)[2];
    track.suffix = std::regex_replace((*it)[3].str(), std::regex("&amp;"), "&");
    const std::string timeline = (*it)[4];
    unsigned long long d = 0;
    for (auto s = std::sregex_iterator(timeline.begin(), timeline.end(), s_re); s != std::sregex_iterator(); ++s) {
      if ((*s)[2].matched) track.end = std::stoull((*s)[2]);
      d = std::stoull((*s)[3]);
      track.end += d * (1 + ((*s)[5].matched ? std::stoull((*s)[5]) : 0));
    }
    track.d = static_cast<double>(d) / std::stod((*it)[1]);
    out.push_back(track);
  }
  return out;
}

// Timeline manifests ($Time$, the default): ffmpeg's DASH demuxer (in mpv
// too) asks for the time the timeline's last S ends at, the segment being
// cut, as soon as it has the last listed one; answered 404 it asked again
// at once with a fresh manifest, some 200 times a second. That time is
// held until stored, on HTTP/1.1 and HTTP/2, and answers 200 within a
// segment duration or so (the hold's limit is three); a time no segment is
// cut at answers 404 at once. ffmpeg at its defaults then reads a minute
// of the stream with a few manifest requests per segment duration and next
// to no 404 (counted from the access log).
TEST_F(LiveCacheTest, TimelineDashSegmentBeingCutIsHeldUntilStored) {
  ASSERT_NO_FATAL_FAILURE(StartWithHttp2("log_access = true\n", ""));
  Publish(1, "640x360", "900k", 150);
  std::string mpd;
  ASSERT_TRUE(test::WaitFor([&] { return Fetch("/live/q1/manifest.mpd", mpd, 30) == 200; }, 40s)) << MainLog();
  for (int round = 0; round < 4; ++round) {
    const bool h2 = round % 2 == 1;
    ASSERT_EQ(Fetch("/live/q1/manifest.mpd", mpd), 200);
    const std::vector<TimelineEnd> tracks = ReadTimelineEnds(mpd);
    ASSERT_EQ(tracks.size(), 2u) << mpd;
    for (const TimelineEnd& track : tracks) {
      double took = 0;
      std::string version;
      const std::string name = track.prefix + std::to_string(track.end) + track.suffix;
      EXPECT_EQ(Segment(name, h2, took, version), 200) << name << " h2=" << h2 << " after " << took << " s";
      EXPECT_EQ(version, h2 ? "2" : "1.1");
      EXPECT_LT(took, 2 * track.d) << name;
      const std::string other = track.prefix + std::to_string(track.end + 1) + track.suffix;
      EXPECT_EQ(Segment(other, h2, took, version), 404) << other;
      EXPECT_LT(took, 1.0) << other;
    }
  }

  const std::string access = log_ + "/access.log";
  const size_t before = test::ReadFile(access).size();
  const auto started = std::chrono::steady_clock::now();
  const test::RunResult ffmpeg =
      test::Run("/bin/sh", {"-c", "exec /usr/bin/ffmpeg -hide_banner -nostdin -nostats -loglevel error -i '" + base_ +
                                      "/live/q1/manifest.mpd' -t 70 -f null - 2>&1"},
                120s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(ffmpeg.exit_code, 0) << ffmpeg.output;
  std::this_thread::sleep_for(1s);
  const std::string lines = test::ReadFile(access).substr(before);
  size_t manifests = 0, not_found = 0, segments = 0;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"Lavf/") == std::string::npos) continue;
    if (line.find("\"GET /live/q1/manifest.mpd") != std::string::npos) ++manifests;
    if (line.find("\" 404 ") != std::string::npos) ++not_found;
    if (line.find(".m4s") != std::string::npos && line.find("\" 200 ") != std::string::npos) ++segments;
  }
  // 2-second segments; about two manifests a segment (one per track's
  // refresh), against hundreds a second before.
  const double durations = seconds / 2;
  RecordProperty("ffmpeg", std::to_string(manifests) + " manifests, " + std::to_string(not_found) + " 404, " +
                               std::to_string(segments) + " segments in " + std::to_string(seconds) + " s");
  EXPECT_GT(seconds, 45.0) << ffmpeg.output;
  EXPECT_LE(static_cast<double>(manifests), 4 * durations) << lines;
  EXPECT_LE(static_cast<double>(not_found), durations / 10) << lines;
  EXPECT_GE(static_cast<double>(segments), 2 * (durations - 5)) << lines;
  EXPECT_EQ(ffmpeg.output.find("Failed to open fragment"), std::string::npos) << ffmpeg.output;
}

// mpv plays numbered live DASH at its defaults: 500 frames (20 s of the
// stream's 25 fps), its position moving on throughout, no segment skipped.
TEST_F(LiveCacheTest, MpvPlaysNumberedLiveDash) {
  ASSERT_NO_FATAL_FAILURE(Start("max_cache_size = 128\n", ",\"dash_template\":\"NUMBER\""));
  Publish(1, "640x360", "900k", 90);
  std::string mpd;
  ASSERT_TRUE(test::WaitFor([&] { return Fetch("/live/q1/manifest.mpd", mpd, 30) == 200; }, 40s)) << MainLog();
  const test::RunResult mpv = test::Run(
      "/bin/sh", {"-c", "exec /usr/bin/mpv --no-config --vo=null --ao=null --frames=500 "
                        "'--term-status-msg=AV ${=time-pos}' '" + base_ + "/live/q1/manifest.mpd' 2>&1"},
      70s);
  EXPECT_EQ(mpv.exit_code, 0) << mpv.output;
  const std::vector<double> positions = test::StatusPositions(mpv.output);
  ASSERT_FALSE(positions.empty()) << mpv.output;
  EXPECT_GE(positions.back() - positions.front(), 18.0) << mpv.output;
  EXPECT_EQ(mpv.output.find("Failed to open fragment"), std::string::npos) << mpv.output;
}

// Seven streams in a 4-MiB cache: the lists keep answering, but segments
// they name are taken back before their time; the log says so, per stream
// at most once a minute, and the status API counts them.
TEST_F(LiveCacheTest, UndersizedCacheLogsPressure) {
  Start(ManageConf() + "max_cache_size = 4\nmax_disk_cache_size = 4\n");
  constexpr int kPublishers = 7;
  Publish(kPublishers, "640x360", "1500k");
  WaitForLists(kPublishers);
  ASSERT_TRUE(test::WaitFor([&] { return Logged("cache pressure: stream '/live/q"); }, 40s)) << MainLog();
  const std::string status = ServerStatus();
  EXPECT_GT(StatusNumber(status, "CacheEvictedLiveItems") + StatusNumber(status, "CacheRefusedItems"), 0) << status;
  for (int i = 1; i <= kPublishers; ++i) {
    EXPECT_LE(LoggedCount("cache pressure: stream '/live/q" + std::to_string(i) + "'"), 1u) << MainLog();
  }
}

}  // namespace
