// The real server records a camera (H.264 and AAC) and a radio (AAC only)
// from RTMP and plays them back time-shifted: DASH manifests while the
// recording goes on (dynamic, read by ffprobe) and after it ended (static,
// decoded by ffmpeg), MPEG-TS chunks that ffmpeg reads as one stream,
// packed-audio chunks of the radio, and single-frame previews (the MP4
// thumbnail and the fMP4 I-frame segments).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string type;
  std::string headers;
  std::string body;
};

// "PT[hH][mM]s.sssS" in milliseconds; -1 when it is no such duration.
int64_t ParseIsoDuration(const std::string& text) {
  static const std::regex kDuration(R"(PT(?:(\d+)H)?(?:(\d+)M)?(\d+)(?:\.(\d+))?S)");
  std::smatch m;
  if (!std::regex_match(text, m, kDuration)) return -1;
  int64_t ms = 0;
  if (m[1].matched) ms += std::stoll(m[1]) * 3600000;
  if (m[2].matched) ms += std::stoll(m[2]) * 60000;
  ms += std::stoll(m[3]) * 1000;
  if (m[4].matched) {
    std::string fraction = m[4].str().substr(0, 3);
    fraction.resize(3, '0');
    ms += std::stoll(fraction);
  }
  return ms;
}

// The URIs of a media list, with the viewer's query (segments are asked
// for as a player asks for them).
std::vector<std::string> ListNames(const std::string& list) {
  std::vector<std::string> names;
  std::istringstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

std::string WithoutQuery(const std::string& uri) { return uri.substr(0, uri.find('?')); }

// The EXTINF seconds of each entry of a media list, in order.
std::vector<double> ListDurations(const std::string& list) {
  std::vector<double> durations;
  std::istringstream in(list);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#EXTINF:", 0) == 0) durations.push_back(std::stod(line.substr(8)));
  }
  return durations;
}

std::vector<std::string> Attributes(const std::string& text, const std::string& element, const std::string& name) {
  std::vector<std::string> values;
  const std::regex pattern("<" + element + "\\b[^>]*?\\s" + name + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    values.push_back((*it)[1]);
  }
  return values;
}

class DvrDashProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
    archive_ = dir_.File("dvr");
    host_ = "http://127.0.0.1:" + std::to_string(port_) + "/live/";
  }
  void TearDown() override {
    for (auto* child : {&camera_, &radio_}) {
      if (*child) {
        (*child)->Signal(SIGKILL);
        (*child)->Wait(10s);
      }
    }
    if (server_) {
      server_->Signal(SIGKILL);
      server_->Wait(30s);
    }
  }

  void Start() {
    const std::string rules = dir_.File("rules.json");
    auto dvr_entry = [&](const char* stream) {
      return std::string("{\"app\":\"live\",\"stream\":\"") + stream + "\",\"path\":\"" + archive_ + "/" + stream +
             "\",\"segment_duration\":2,\"iframe_playlist\":true}";
    };
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
                    "\"127.0.0.1\",\"port\":" +
                        std::to_string(rtmp_plain_) +
                        "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":["
                        "{\"app\":\"live\",\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"]}]},"
                        "\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[" +
                        dvr_entry("cam") + "," + dvr_entry("radio") + "]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 128\n"
                                                "dvr_transmuxer_threads = 2\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
  }
  std::unique_ptr<test::ChildProcess> Publish(const std::string& stream, int seconds, bool video) {
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re"};
    if (video) {
      args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25"});
    }
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=sample_rate=48000"});
    if (video) {
      args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-sc_threshold", "0"});
    } else {
      args.push_back("-vn");
    }
    args.insert(args.end(), {"-c:a", "aac", "-t", std::to_string(seconds)});
    args = test::PreEncodedPublisher(
        args, {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/" + stream});
    return std::make_unique<test::ChildProcess>("/usr/bin/ffmpeg", args, dir_.File(stream + ".ffmpeg.out"));
  }
  Answer Get(const std::string& path) {
    const std::string out = dir_.File("body.bin");
    const std::string headers = dir_.File("headers.txt");
    std::filesystem::remove(out);
    std::filesystem::remove(headers);
    const auto run = test::Run("/usr/bin/curl", {"-s", "-D", headers, "-o", out, "-w", "%{http_code} %{content_type}",
                                                 host_ + path},
                               20s);
    Answer answer;
    std::istringstream in(run.output);
    in >> answer.status >> answer.type;
    answer.body = test::FileExists(out) ? test::ReadFile(out) : std::string();
    answer.headers = test::FileExists(headers) ? test::ReadFile(headers) : std::string();
    return answer;
  }
  // Runs a shell command line; its stdout and stderr together.
  test::RunResult Shell(const std::string& line, std::chrono::seconds limit = 120s) {
    return test::Run("/bin/sh", {"-c", line + " 2>&1"}, limit);
  }
  std::string Save(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.File(name);
    test::WriteFile(path, bytes);
    return path;
  }
  // The main log's lines that hold text.
  std::string LogLines(const std::string& text) const {
    std::istringstream in(MainLog());
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.find(text) != std::string::npos) out += line + "\n";
    }
    return out;
  }
  static uint64_t HeaderNumber(const std::string& headers, const std::string& name) {
    std::smatch m;
    const std::regex pattern(name + ": (\\d+)\r\n");
    return std::regex_search(headers, m, pattern) ? std::stoull(m[1]) : 0;
  }

  std::string archive_;
  std::string host_;
  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> camera_;
  std::unique_ptr<test::ChildProcess> radio_;
};

TEST_F(DvrDashProgramTest, RecordingPlaysOverDashTsAndPreviews) {
  Start();
  const uint64_t started = static_cast<uint64_t>(time(nullptr));
  // The publishers run far longer than a slow (sanitizer) run needs for
  // the checks made while recording, and are stopped after them: 16-s
  // publishers ended only some five seconds after those checks were done.
  camera_ = Publish("cam", 90, true);
  radio_ = Publish("radio", 90, false);
  ASSERT_TRUE(test::WaitFor([&] { return ListNames(Get("cam/chunks_dvr.m3u8").body).size() >= 3; }, 40s))
      << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return !ListNames(Get("radio/chunks_dvr.m3u8").body).empty(); }, 20s))
      << MainLog();

  // --- While recording: dynamic manifests.
  {
    const Answer live = Get("cam/manifest_dvr.mpd");
    EXPECT_EQ(live.status, 200);
    EXPECT_EQ(live.type, "application/dash+xml");
    const std::string& mpd = live.body;
    EXPECT_EQ(mpd.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><MPD type=\"dynamic\" "
                        "xmlns=\"urn:mpeg:dash:schema:mpd:2011\"",
                        0),
              0u)
        << mpd;
    EXPECT_EQ(mpd.find('\n'), std::string::npos);
    for (const char* part : {"availabilityStartTime=\"", "minimumUpdatePeriod=\"PT5S\"", "timeShiftBufferDepth=\"PT",
                             "minBufferTime=\"PT6.0S\""}) {
      EXPECT_NE(mpd.find(part), std::string::npos) << part;
    }
    EXPECT_TRUE(std::regex_search(mpd, std::regex("<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:direct:2014\" "
                                                  "value=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"/></MPD>$")))
        << mpd;
    EXPECT_EQ(mpd.find("<%Location%>"), std::string::npos);
    EXPECT_EQ(mpd.find("tarvexsessionid=0"), std::string::npos) << mpd;
    const size_t last_period = mpd.rfind("<Period ");
    ASSERT_NE(last_period, std::string::npos);
    EXPECT_EQ(mpd.substr(last_period, mpd.find('>', last_period) - last_period).find("duration="), std::string::npos);
    const auto lint = Shell("/usr/bin/xmllint --noout '" + Save("live.mpd", mpd) + "'");
    EXPECT_EQ(lint.exit_code, 0) << lint.output;
    const auto probe = Shell("/usr/bin/ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + host_ +
                             "cam/manifest_dvr.mpd'");
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
    const std::string s = std::to_string(started);
    for (const std::string& name : {std::string("manifest_dvr_timeshift-4.mpd"), "manifest_dvr_range-" + s + "-now.mpd"}) {
      EXPECT_EQ(Get("cam/" + name).body.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><MPD type=\"dynamic\"", 0),
                0u)
          << name;
    }
  }

  // --- Previews.
  {
    const Answer thumbnail = Get("cam/dvr_thumbnail.mp4");
    EXPECT_EQ(thumbnail.status, 200);
    EXPECT_EQ(thumbnail.type, "video/mp4");
    const uint64_t shown = HeaderNumber(thumbnail.headers, "Tarvex-Thumbnail-Utc-Time");
    EXPECT_GE(shown, started - 1) << thumbnail.headers;
    EXPECT_LE(shown, static_cast<uint64_t>(time(nullptr))) << thumbnail.headers;
    const auto frames = Shell("/usr/bin/ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
                              "-of csv=p=0 '" + Save("t.mp4", thumbnail.body) + "'");
    EXPECT_EQ(frames.output, "h264,1\n");
    // A time inside the recording: one second after the newest preview's.
    const uint64_t inside = shown + 1;
    const Answer at = Get("cam/dvr_thumbnail_" + std::to_string(inside) + ".mp4");
    EXPECT_EQ(at.status, 200) << LogLines("thumbnail");
    const uint64_t at_time = HeaderNumber(at.headers, "Tarvex-Thumbnail-Utc-Time");
    EXPECT_NE(at_time, 0u) << at.headers;
    EXPECT_LE(at_time, inside);
    EXPECT_EQ(Get("cam/dvr_thumbnail_" + std::to_string(time(nullptr) + 600) + ".mp4").status, 404);

    const std::string iframes = Get("cam/chunks_i_fmp4_dvr.m3u8").body;
    const std::vector<std::string> names = ListNames(iframes);
    const std::vector<double> seconds = ListDurations(iframes);
    ASSERT_FALSE(names.empty()) << iframes;
    ASSERT_EQ(names.size(), seconds.size());
    // I-frame previews keep ".fmp4": "_thumbnail.mp4" names the MP4 preview.
    EXPECT_TRUE(std::regex_match(WithoutQuery(names[0]), std::regex(R"(dvr_v_p1_\d+_thumbnail\.fmp4)"))) << names[0];
    const size_t query = names[0].find('?');
    const Answer init = Get("cam/dvr_iv_p1.mp4" + (query == std::string::npos ? "" : names[0].substr(query)));
    const Answer preview = Get("cam/" + names[0]);
    EXPECT_EQ(preview.status, 200) << LogLines("thumbnail");
    const std::string joined = Save("preview.mp4", init.body + preview.body);
    const auto one = Shell("/usr/bin/ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" +
                           joined + "'");
    EXPECT_EQ(one.output, "1\n");
    // The stream ends where its one sample ends.
    const auto span = Shell("/usr/bin/ffprobe -v error -show_entries stream=start_time,duration -of csv=p=0 '" +
                            joined + "'");
    double start = 0;
    double end = 0;
    ASSERT_EQ(sscanf(span.output.c_str(), "%lf,%lf", &start, &end), 2) << span.output;
    EXPECT_NEAR(end - start, seconds[0], 0.05) << span.output;
  }

  // --- The radio: packed audio.
  {
    const std::vector<std::string> chunks = ListNames(Get("radio/chunks_dvr.m3u8").body);
    ASSERT_FALSE(chunks.empty());
    EXPECT_TRUE(std::regex_match(WithoutQuery(chunks[0]), std::regex(R"(dvr_s_p1_\d+\.aac)"))) << chunks[0];
    const Answer chunk = Get("radio/" + chunks[0]);
    EXPECT_EQ(chunk.status, 200);
    EXPECT_EQ(chunk.body.substr(0, 4), std::string("ID3\x04", 4));
    const auto probe = Shell("/usr/bin/ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                             Save("radio.aac", chunk.body) + "'");
    EXPECT_EQ(probe.output, "aac\n");
  }

  // Recording ends here; what follows reads the finished archive.
  camera_->Signal(SIGTERM);
  radio_->Signal(SIGTERM);
  EXPECT_NE(camera_->Wait(20s), -1) << test::ReadFile(dir_.File("cam.ffmpeg.out"));
  EXPECT_NE(radio_->Wait(20s), -1) << test::ReadFile(dir_.File("radio.ffmpeg.out"));
  camera_.reset();
  radio_.reset();
  ASSERT_TRUE(test::WaitFor([&] { return Get("cam/chunks_dvr.m3u8").body.find("#EXT-X-ENDLIST") != std::string::npos; },
                            30s))
      << MainLog();

  // --- After the end: a static manifest that ffmpeg decodes.
  {
    const std::string mpd = Get("cam/manifest_dvr.mpd").body;
    EXPECT_EQ(mpd.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><MPD type=\"static\"", 0), 0u) << mpd;
    const std::vector<std::string> total = Attributes(mpd, "MPD", "mediaPresentationDuration");
    ASSERT_EQ(total.size(), 1u) << mpd;
    int64_t sum = 0;
    for (const std::string& d : Attributes(mpd, "Period", "duration")) sum += ParseIsoDuration(d);
    EXPECT_EQ(ParseIsoDuration(total[0]), sum) << mpd;
    const std::vector<std::string> starts = Attributes(mpd, "Period", "start");
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts[0], "PT0.0S");
    const auto decode = test::Run("/bin/sh", {"-c", "/usr/bin/ffmpeg -nostdin -v error -i '" + host_ +
                                                        "cam/manifest_dvr.mpd' -f null - 2>&1"},
                                  120s);
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.output, "");
  }

  // --- MPEG-TS chunks.
  {
    const auto decode = Shell("/usr/bin/ffmpeg -nostdin -v error -i '" + host_ + "cam/playlist_dvr.m3u8' -f null -");
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.output, "");
    const std::vector<std::string> chunks = ListNames(Get("cam/chunks_dvr.m3u8").body);
    ASSERT_GE(chunks.size(), 4u);
    const Answer one = Get("cam/" + chunks[1]);
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.type, "video/mpegts");
    const auto ids = Shell("/usr/bin/ffprobe -v error -show_entries program=program_id:stream=id,codec_name "
                           "-of compact=p=0 '" + Save("one.ts", one.body) + "'");
    EXPECT_EQ(ids.output.rfind("program_id=1|codec_name=h264|id=0x100\ncodec_name=aac|id=0x101\n\n", 0), 0u)
        << ids.output;
    const std::string joined = one.body + Get("cam/" + chunks[2]).body + Get("cam/" + chunks[3]).body;
    const auto warnings = Shell("/usr/bin/ffmpeg -nostdin -v warning -i '" + Save("c.ts", joined) + "' -f null -");
    EXPECT_EQ(warnings.exit_code, 0);
    EXPECT_EQ(warnings.output, "");
  }

  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(60s), 0) << MainLog();
  server_.reset();
}

}  // namespace
