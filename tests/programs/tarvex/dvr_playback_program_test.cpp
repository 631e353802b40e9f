// The real server records an RTMP stream and plays it back time-shifted
// over HLS: masters and lists while the stream goes on and after it ends,
// the lists' windows against the full list's dates, stored segments byte
// for byte against the archive files, and ffprobe/ffmpeg reading the fMP4
// master.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  std::string type;
  std::string body;
};

struct ListEntry {
  uint64_t pdt_ms = 0;
  double seconds = 0;
  std::string uri;
};

struct MediaList {
  uint64_t sequence = 0;
  bool ended = false;
  std::vector<ListEntry> entries;
};

uint64_t ParsePdt(const std::string& text) {
  std::tm parts{};
  int ms = 0;
  if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
             &parts.tm_min, &parts.tm_sec, &ms) != 7) {
    return 0;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<uint64_t>(timegm(&parts)) * 1000 + static_cast<uint64_t>(ms);
}

MediaList ParseList(const std::string& text) {
  MediaList list;
  std::istringstream in(text);
  std::string line;
  uint64_t pdt = 0;
  double seconds = -1;
  while (std::getline(in, line)) {
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) list.sequence = std::stoull(line.substr(22));
    if (line == "#EXT-X-ENDLIST") list.ended = true;
    if (line.rfind("#EXT-X-PROGRAM-DATE-TIME:", 0) == 0) pdt = ParsePdt(line.substr(25));
    if (line.rfind("#EXTINF:", 0) == 0) seconds = std::stod(line.substr(8));
    if (!line.empty() && line[0] != '#' && seconds >= 0) {
      // Each request is its own viewer session: names compare without it.
      list.entries.push_back({pdt, seconds, line.substr(0, line.find('?'))});
      seconds = -1;
    }
  }
  return list;
}

class DvrPlaybackTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
    archive_ = dir_.File("dvr");
    base_ = "http://127.0.0.1:" + std::to_string(port_) + "/live/cam/";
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
                        "\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[{\"app\":\"live\",\"stream\":\"cam\",\"path\":"
                        "\"" + archive_ + "\",\"segment_duration\":2,\"iframe_playlist\":true}]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 128\n"
                                                "dvr_hls_add_program_date_time = true\ndvr_transmuxer_threads = 2\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
  }
  void Publish(int seconds) {
    publisher_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                                   "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-sc_threshold", "0", "-c:a",
                                   "aac", "-t", std::to_string(seconds)},
                                  {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/cam"}),
        dir_.File("ffmpeg.out"));
  }
  Answer Get(const std::string& name, const std::string& base = std::string()) {
    const std::string out = dir_.File("body.bin");
    std::filesystem::remove(out);
    const auto run = test::Run("/usr/bin/curl", {"-s", "-o", out, "-w", "%{http_code} %{content_type}",
                                                 (base.empty() ? base_ : base) + name},
                               20s);
    Answer answer;
    std::istringstream in(run.output);
    in >> answer.status >> answer.type;
    answer.body = test::FileExists(out) ? test::ReadFile(out) : std::string();
    return answer;
  }
  // The query the lists carry for this viewer ("?tarvexsessionid=N"):
  // segment names are requested as players request them.
  std::string SessionQuery(const std::string& list) {
    std::smatch match;
    static const std::regex kQuery(R"(\?tarvexsessionid=\d+)");
    return std::regex_search(list, match, kQuery) ? match.str() : std::string();
  }
  // The stored file of a segment, found by its byte content's size and
  // compared whole (format 1: one file per segment).
  bool ArchiveHolds(const std::string& bytes, const std::string& extension) const {
    std::error_code error;
    for (fs::recursive_directory_iterator it(archive_, error), end; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file() || it->path().extension() != extension) continue;
      if (it->file_size() == bytes.size() && test::ReadFile(it->path().string()) == bytes) return true;
    }
    return false;
  }

  std::string archive_;
  std::string base_;
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> publisher_;
};

TEST_F(DvrPlaybackTest, RecordedStreamPlaysBackOverHls) {
  Start();
  // Long enough that the checks made while publishing still find the stream
  // live when a loaded machine took a while to store the first segments.
  Publish(20);
  // Three stored segments of 2 s give a list worth reading.
  ASSERT_TRUE(test::WaitFor([&] { return ParseList(Get("video_fmp4_dvr.m3u8").body).entries.size() >= 3; }, 40s))
      << MainLog();

  // While publishing.
  const Answer master = Get("playlist_fmp4_dvr.m3u8");
  EXPECT_EQ(master.status, 200);
  EXPECT_EQ(master.type, "application/vnd.apple.mpegurl");
  const std::regex fmp4_master(
      "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"English\",AUTOSELECT=YES,URI=\"audio_fmp4_dvr\\.m3u8[^\"]*\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=\\d+,RESOLUTION=640x360,CODECS=\"avc1\\.[0-9a-f]{6},mp4a\\.40\\.2\",AUDIO=\"audio\"\n"
      "video_fmp4_dvr\\.m3u8\\S*\n"
      "#EXT-X-I-FRAME-STREAM-INF:[^\n]*,URI=\"chunks_i_fmp4_dvr\\.m3u8[^\"]*\"\n");
  EXPECT_TRUE(std::regex_match(master.body, fmp4_master)) << master.body;
  const Answer ts_master = Get("playlist_dvr.m3u8");
  EXPECT_NE(ts_master.body.find("#EXT-X-VERSION:4\n"), std::string::npos) << ts_master.body;
  EXPECT_NE(ts_master.body.find("\nchunks_dvr.m3u8"), std::string::npos) << ts_master.body;

  const Answer live_list = Get("video_fmp4_dvr.m3u8");
  EXPECT_EQ(live_list.type, "application/vnd.apple.mpegurl");
  const std::string& text = live_list.body;
  EXPECT_EQ(text.rfind("#EXTM3U\n#EXT-X-VERSION:7\n", 0), 0u) << text;
  EXPECT_NE(text.find("#EXT-X-MAP:URI=\"dvr_iv_p1.mp4"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-TARGETDURATION:2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-MEDIA-SEQUENCE:1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;
  {
    // Every EXTINF follows its program date.
    std::istringstream in(text);
    std::string line, previous;
    const std::regex pdt(R"(^#EXT-X-PROGRAM-DATE-TIME:\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
    while (std::getline(in, line)) {
      if (line.rfind("#EXTINF:", 0) == 0) {
        EXPECT_TRUE(std::regex_match(previous, pdt)) << previous;
      }
      previous = line;
    }
  }
  const std::regex ts_name(R"(dvr_v_p1_\d+\.ts)");
  const MediaList chunks = ParseList(Get("chunks_dvr.m3u8").body);
  ASSERT_FALSE(chunks.entries.empty());
  EXPECT_TRUE(std::regex_search(chunks.entries[0].uri, ts_name)) << chunks.entries[0].uri;
  EXPECT_FALSE(ParseList(Get("chunks_dvr_timeshift-4.m3u8").body).ended);

  EXPECT_EQ(publisher_->Wait(60s), 0) << test::ReadFile(dir_.File("ffmpeg.out"));
  publisher_.reset();
  // The stream is gone once the list is closed.
  ASSERT_TRUE(test::WaitFor([&] { return ParseList(Get("video_fmp4_dvr.m3u8").body).ended; }, 30s)) << MainLog();

  // After the end.
  const auto probe = test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                                    "stream=codec_name", "-of", "csv=p=0", base_ + "playlist_fmp4_dvr.m3u8"},
                               60s);
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
  const auto decode = test::Run("/bin/sh", {"-c", "/usr/bin/ffmpeg -nostdin -v error -i '" + base_ +
                                                      "playlist_fmp4_dvr.m3u8' -f null - 2>&1"},
                                120s);
  EXPECT_EQ(decode.exit_code, 0);
  EXPECT_EQ(decode.output, "");
  EXPECT_FALSE(ParseList(Get("chunks_dvr_timeshift-4.m3u8").body).ended);

  // A range from the third segment's date, 4 s long, lists what the window
  // rule picks from the full list.
  const Answer full_answer = Get("video_fmp4_dvr.m3u8");
  const MediaList full = ParseList(full_answer.body);
  ASSERT_GE(full.entries.size(), 4u);
  const uint64_t s = full.entries[2].pdt_ms / 1000;
  std::vector<std::string> expected;
  uint64_t expected_sequence = 0;
  for (size_t i = 0; i < full.entries.size(); ++i) {
    const ListEntry& e = full.entries[i];
    if (e.pdt_ms >= (s + 4) * 1000) break;
    if (e.pdt_ms + static_cast<uint64_t>(e.seconds) * 1000 < s * 1000) continue;
    if (expected.empty()) expected_sequence = full.sequence + i;
    expected.push_back(e.uri);
  }
  const MediaList range = ParseList(Get("video_fmp4_dvr_range-" + std::to_string(s) + "-4.m3u8").body);
  std::vector<std::string> listed;
  for (const ListEntry& e : range.entries) listed.push_back(e.uri);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(range.sequence, expected_sequence);
  EXPECT_TRUE(range.ended);

  // Stored segments as the lists name them, byte for byte from the archive.
  const std::string query = SessionQuery(full_answer.body);
  ASSERT_FALSE(query.empty()) << full_answer.body;
  const std::string& first = full.entries[0].uri;
  const std::string dash_name = first.substr(0, first.size() - 5) + ".m4s";
  const struct {
    std::string name;
    const char* extension;
  } stored[] = {{"dvr_iv_p1.mp4", ".m4mv"}, {"dvr_i_p1.m4ma", ".m4ma"}, {first, ".m4v"}, {dash_name, ".m4v"}};
  for (const auto& item : stored) {
    SCOPED_TRACE(item.name);
    const Answer answer = Get(item.name + query);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.type, "application/octet-stream");
    EXPECT_TRUE(ArchiveHolds(answer.body, item.extension)) << answer.body.size();
  }
  for (const std::string name : {"dvr_v_p9_0.mp4", "dvr_v_p1_99999999999999999999.mp4", "dvr_x.m3u8",
                                 "dvr_v_p9_0.ts", "dvr_v_p1_999999999999.ts"}) {
    EXPECT_EQ(Get(name + query).status, 404) << name;
  }
  const std::string other = "http://127.0.0.1:" + std::to_string(port_) + "/live/other/";
  EXPECT_EQ(Get("playlist_dvr.m3u8", other).status, 404);
  EXPECT_EQ(Get("video_fmp4_dvr.m3u8", other).status, 404);

  const std::string log = MainLog();
  EXPECT_NE(log.find("[dvrtmux1]"), std::string::npos);
  EXPECT_NE(log.find("[dvrtmux2]"), std::string::npos);
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(60s), 0) << MainLog();
  server_.reset();
}

// Segments carry the time their pictures were captured: from the first
// on (the writer reads the ring's first seconds in a burst when recording
// starts) consecutive program dates lie their durations apart, audio and
// video alike, and a range from the first video segment's date starts both
// tracks together.
TEST_F(DvrPlaybackTest, ProgramDatesFollowTheMediaAndRangesStartBothTracks) {
  Start();
  Publish(20);
  MediaList video, audio;
  ASSERT_TRUE(test::WaitFor([&] {
    video = ParseList(Get("video_fmp4_dvr.m3u8").body);
    audio = ParseList(Get("audio_fmp4_dvr.m3u8").body);
    if (video.entries.size() >= 5 && audio.entries.size() >= 5) return true;
    std::this_thread::sleep_for(200ms);
    return false;
  }, 60s)) << MainLog();
  // The dates follow the stream's wall clock, which a loaded machine's late
  // arrivals move by tens of milliseconds (69 ms seen with three suites on
  // the machine); dates of a burst would lie a segment (2 s) off.
  for (const MediaList* list : {&video, &audio}) {
    SCOPED_TRACE(list == &video ? "video" : "audio");
    for (size_t i = 1; i < list->entries.size(); ++i) {
      const ListEntry& previous = list->entries[i - 1];
      EXPECT_NEAR(static_cast<double>(list->entries[i].pdt_ms - previous.pdt_ms), previous.seconds * 1000.0, 250.0)
          << "segment " << i;
    }
  }
  // The first video and audio segments of the archive begin together.
  EXPECT_NEAR(static_cast<double>(audio.entries[0].pdt_ms), static_cast<double>(video.entries[0].pdt_ms), 1000.0);

  const uint64_t from = video.entries[0].pdt_ms / 1000;
  const std::string window = "_range-" + std::to_string(from) + "-6.m3u8";
  const MediaList video_range = ParseList(Get("video_fmp4_dvr" + window).body);
  const MediaList audio_range = ParseList(Get("audio_fmp4_dvr" + window).body);
  ASSERT_FALSE(video_range.entries.empty()) << window;
  ASSERT_FALSE(audio_range.entries.empty()) << window;
  EXPECT_EQ(video_range.entries[0].uri, video.entries[0].uri);
  EXPECT_LT(std::llabs(static_cast<long long>(audio_range.entries[0].pdt_ms) -
                       static_cast<long long>(video_range.entries[0].pdt_ms)),
            static_cast<long long>(video_range.entries[0].seconds * 1000))
      << "video from " << video_range.entries[0].pdt_ms << ", audio from " << audio_range.entries[0].pdt_ms;
}

}  // namespace
