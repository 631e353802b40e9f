// The server's HLS and DASH outputs played by the players broadcasters
// embed: hls.js, Shaka and dash.js (npm, pinned in tests/browser) inside
// Debian's chromium, headless, driven by tests/browser/play.mjs (playwright
// core). One server per case group, fed by one ffmpeg encoder over RTMP
// (tee'd into every app the group plays); the Widevine key-server stand-in
// tests/drm/key_service_stub.py protects the CENC and CBCS apps, and the
// driver's ClearKey licence stand-in hands Shaka the same keys. A join
// passes when it played its seconds with no player error and no stall
// after start. Besides: ffprobe reads every TS part and every segment
// (fMP4 ones behind their init segment) alone, curl checks what the
// players rely on in the lists.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drm_program_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

const char kStub[] = "/tests/drm/key_service_stub.py";
const std::string kAesKey = "000102030405060708090a0b0c0d0e0f";
// The stand-in's Widevine keys: AUDIO (key id a0 00 ..., key 00 x 16) and SD,
// which the 640x360 video gets (a1 00 ..., 10 x 16).
const char kClearKeys[] =
    R"({"a0000000000000000000000000000000": "00000000000000000000000000000000", )"
    R"("a1000000000000000000000000000000": "10101010101010101010101010101010"})";

// A sanitized server (the builds where memory bounds do not apply) runs
// several times slower than real time asks of a live server: there a
// player's stalls and its distance to the live edge are counted, not
// failed, and the low-latency cases make fewer joins; errors and played
// seconds count everywhere.
constexpr bool kRealTimeServer = test::kMemoryBoundsApply;
constexpr int kLowLatencyJoins = kRealTimeServer ? 20 : 5;

std::string WidevineGroup(const std::string& app, const std::string& key_server, const std::string& extra = "") {
  return "drm {\napp = " + app + "\ntype = widevine\nkeyserver = " + key_server +
         "/wv\nwidevine_signer = tarvex\nwidevine_aes_signing_key = "
         "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
         "widevine_aes_signing_iv = 0f0e0d0c0b0a09080706050403020100\n" +
         extra + "}\n";
}

std::string App(const std::string& name, const std::string& protocols, const std::string& extra = "") {
  return "{\"app\":\"" + name + "\",\"duration\":2,\"chunk_count\":6,\"protocols\":[" + protocols + "]" + extra + "}";
}

struct PlayerCase {
  std::string name;
  std::string player;  // hls, shaka, dash
  std::string url;
  int seconds = 6;
  int joins = 1;
  bool low_latency = false;
  bool clear_keys = false;
  // A stall is counted, not failed, in a join where the player reset its
  // media buffer's parser mid-stream (a known player fault, see the case).
  bool stalls_counted = false;
  // Seconds from the live edge a join may play at (the median of what the
  // player reported), or 0 for no bound.
  double max_latency = 0;
  // Short stalls a join may have and still pass, when it played with no
  // error (see the case for why its player has them).
  int stalls_allowed = 0;
  // ClearKey keys (key id hex to key hex, JSON) other than the Widevine
  // stand-in's, and seconds the driver gives a join (0: its default).
  std::string keys;
  int timeout = 0;
};

struct JoinResult {
  std::string line;
  bool ok = false;
  // No player error, and the join played its seconds.
  bool played = false;
  int stalls = 0;
  double latency = -1;
  // SourceBuffer resets the page saw on a buffer holding media.
  int resets = 0;
  bool stalls_counted = false;
};

class BrowserPlayersTest : public test::DrmProgramTest {
 protected:
  void SetUp() override {
    DrmProgramTest::SetUp();
    driver_ = std::string(TARVEX_SOURCE_DIR) + "/tests/browser";
    ASSERT_TRUE(fs::exists(driver_ + "/node_modules/playwright-core"))
        << "the browser test tools are not installed: run make (npm ci in tests/browser)";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is not installed: run make deps";
  }

  // The server with these apps (and more SyncResponse sections, each
  // starting with ","), then one encoder publishing s1 into every
  // app/stream of publish.
  void StartServer(const std::vector<std::string>& apps, const std::vector<std::string>& publish,
                   const std::string& drm_conf = "", const std::string& sections = "",
                   const std::string& conf = "") {
    if (!drm_conf.empty()) test::WriteFile(conf_ + "/drm.conf", drm_conf);
    std::string list;
    for (const std::string& app : apps) list += (list.empty() ? "" : ",") + app;
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{"
                    "\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                        "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[" + list +
                        "]" + abr_ + "}" + sections + "}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 256\n" + conf);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
    std::string outputs;
    for (const std::string& target : publish) {
      if (!outputs.empty()) outputs += '|';
      outputs += "[f=flv]rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/" + target;
    }
    // One encoding for every app: the tee needs the codec headers global.
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine", "-c:v",
                                   "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-flags",
                                   "+global_header", "-t", "280", "-map", "0:v", "-map", "1:a"},
                                  {"-f", "tee", outputs}),
        dir_.File("publisher.out")));
  }

  // Polls until the list at path lists at least count segments.
  void WaitForListed(const std::string& path, size_t count, const std::string& marker = "#EXTINF") {
    ASSERT_TRUE(test::WaitFor(
        [&] {
          const test::HttpAnswer answer = Get(path, 10s);
          return answer.status == 200 && test::CountOccurrences(answer.body, marker) >= count;
        },
        60s))
        << path << "\n" << MainLog().substr(0, 4000);
  }

  // Every join of every case, in the order the driver reported them.
  std::vector<JoinResult> Play(const std::vector<PlayerCase>& cases) {
    std::string json = "{\"parallel\": 2, \"cases\": [";
    for (size_t i = 0; i < cases.size(); ++i) {
      const PlayerCase& c = cases[i];
      json += (i ? ",\n" : "\n") + std::string("{\"name\": \"") + c.name + "\", \"player\": \"" + c.player +
              "\", \"url\": \"" + c.url + "\", \"seconds\": " + std::to_string(c.seconds) +
              ", \"joins\": " + std::to_string(c.joins) + ", \"lowLatency\": " + (c.low_latency ? "true" : "false") +
              (c.clear_keys ? std::string(", \"keys\": ") + kClearKeys : "") +
              (c.keys.empty() ? "" : ", \"keys\": " + c.keys) +
              (c.timeout > 0 ? ", \"timeout\": " + std::to_string(c.timeout) : "") + "}";
    }
    json += "]}\n";
    const std::string spec = dir_.File("cases" + std::to_string(++plays_) + ".json");
    test::WriteFile(spec, json);
    const size_t joins = Joins(cases);
    // Two pages at once; a join is bounded by the driver (30 s).
    const auto limit = std::chrono::seconds(60 + 20 * joins);
    const std::string errors = dir_.File("driver" + std::to_string(plays_) + ".err");
    const test::RunResult run = test::Run(
        "/bin/sh", {"-c", "exec /usr/bin/node '" + driver_ + "/play.mjs' '" + spec + "' 2>'" + errors + "'"}, limit);
    std::vector<JoinResult> results;
    std::vector<bool> counted;
    for (const PlayerCase& c : cases) counted.insert(counted.end(), static_cast<size_t>(c.joins), c.stalls_counted);
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("RESULT ", 0) != 0) continue;
      JoinResult& result = results.emplace_back();
      result.line = line;
      result.ok = line.find("\"ok\":true") != std::string::npos;
      std::smatch found;
      if (std::regex_search(line, found, std::regex("\"stalls\":([0-9]+)"))) result.stalls = std::stoi(found[1]);
      if (std::regex_search(line, found, std::regex("\"resets\":([0-9]+)"))) result.resets = std::stoi(found[1]);
      result.played = line.find("\"errors\":[]") != std::string::npos && (result.ok || result.stalls > 0);
      result.stalls_counted = results.size() <= counted.size() && counted[results.size() - 1];
      std::smatch latency;
      if (std::regex_search(line, latency, std::regex("\"latency\":([0-9.]+)"))) result.latency = std::stod(latency[1]);
    }
    EXPECT_EQ(results.size(), joins) << run.output << test::ReadFile(errors);
    return results;
  }

  // What fails a join of c, or "" when it passed.
  static std::string JoinFault(const PlayerCase& c, const JoinResult& result) {
    if (result.stalls_counted || !kRealTimeServer) {
      if (!result.played) return "did not play";
      if (kRealTimeServer && !result.ok && result.resets == 0) return "stalled";
    } else if (!result.ok) {
      const bool allowed = c.stalls_allowed > 0 && result.played && result.stalls <= c.stalls_allowed &&
                           result.line.find("\"errors\":[]") != std::string::npos;
      if (!allowed) return "failed";
    }
    if (c.max_latency > 0) {
      if (result.latency < 0) return "no latency";
      if (kRealTimeServer && result.latency > c.max_latency) return "too far from the live edge";
    }
    return "";
  }

  // Plays the cases and expects every join to pass. A browser sharing a
  // loaded machine now and then misses a frame deadline of its own: a case
  // with a failed join is played once more, every join of it, and that
  // replay must pass (a fault of the server's shows in both).
  void PlayAll(const std::vector<PlayerCase>& cases) {
    std::vector<JoinResult> results = Play(cases);
    if (results.size() != Joins(cases)) return;
    std::vector<PlayerCase> failed;
    size_t at = 0;
    for (const PlayerCase& c : cases) {
      bool passed = true;
      for (int join = 0; join < c.joins; ++join, ++at) {
        const std::string fault = JoinFault(c, results[at]);
        if (!fault.empty()) {
          std::cout << "played again (" << fault << "): " << results[at].line << "\n";
          passed = false;
        }
      }
      if (!passed) failed.push_back(c);
    }
    RecordProperty("cases_played_again", static_cast<int>(failed.size()));
    std::vector<PlayerCase> judged = cases;
    if (!failed.empty()) {
      results = Play(failed);
      if (results.size() != Joins(failed)) return;
      judged = failed;
    }
    int counted_stalls = 0;
    at = 0;
    for (const PlayerCase& c : judged) {
      for (int join = 0; join < c.joins; ++join, ++at) {
        const JoinResult& result = results[at];
        EXPECT_EQ(JoinFault(c, result), "") << result.line;
        if (result.stalls_counted || !kRealTimeServer) {
          counted_stalls += result.stalls;
          if (result.stalls > 0) std::cout << "counted stall: " << result.line << "\n";
        }
      }
    }
    RecordProperty("counted_stalls", counted_stalls);
  }

  static size_t Joins(const std::vector<PlayerCase>& cases) {
    size_t joins = 0;
    for (const PlayerCase& c : cases) joins += static_cast<size_t>(c.joins);
    return joins;
  }

  std::string Url(const std::string& path) const { return base_ + path; }

  // ffprobe on one file: "codec,width,height" lines, sorted, deduplicated.
  std::string ProbeFile(const std::string& path) {
    return test::Run("/bin/sh",
                     {"-c", "ffprobe -v quiet -show_entries stream=codec_name,width,height -of csv=p=0 '" + path +
                                "' | grep -v '^$' | sort -u"},
                     60s)
        .output;
  }

  // The URIs of a media list: segments, and parts when asked, in order.
  static std::vector<std::string> ListUris(const std::string& body, bool parts) {
    std::vector<std::string> uris;
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line[0] != '#') {
        uris.push_back(line);
      } else if (parts && line.rfind("#EXT-X-PART:", 0) == 0) {
        std::smatch uri;
        if (std::regex_search(line, uri, std::regex("URI=\"([^\"]+)\""))) uris.push_back(uri[1]);
      }
    }
    return uris;
  }

  std::string driver_;
  std::string abr_;
  int plays_ = 0;
};

// MPEG-TS and fMP4 HLS, DASH (close to the live edge with default
// settings; $Number$ templates too, whose time-shift window is the ring the
// server holds) and an fMP4 ABR group, live.
TEST_F(BrowserPlayersTest, LiveHlsDashAndAbrGroupPlayInEveryPlayer) {
  abr_ = ",\"abr\":[{\"app\":\"fmp4\",\"stream\":\"abr\",\"streams\":[{\"app\":\"fmp4\",\"stream\":\"hi\","
         "\"bandwidth\":\"2000000\"},{\"app\":\"fmp4\",\"stream\":\"lo\",\"bandwidth\":\"800000\"},{\"app\":\"fmp4\","
         "\"stream\":\"s1\",\"bandwidth\":\"1200000\"}]}]";
  ASSERT_NO_FATAL_FAILURE(StartServer({App("live", "\"HLS\",\"DASH\",\"RTMP\""), App("fmp4", "\"HLS_FMP4\",\"RTMP\""),
                                       App("num", "\"DASH\",\"RTMP\"", ",\"dash_template\":\"NUMBER\"")},
                                      {"live/s1", "fmp4/s1", "fmp4/hi", "fmp4/lo", "num/s1"}));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/live/s1/chunks.m3u8", 3));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/fmp4/hi/video.m3u8", 3));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/live/s1/manifest.mpd", 3, "<S "));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/num/s1/manifest.mpd", 2, "startNumber="));

  // The group master passes RFC 8216's rules: one audio rendition per name
  // in its group, enumerated strings unquoted.
  const test::HttpAnswer master = Get("/fmp4/abr/playlist.m3u8");
  ASSERT_EQ(master.status, 200) << master.body;
  std::set<std::string> names;
  std::istringstream lines(master.body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("#EXT-X-MEDIA:", 0) != 0) continue;
    std::smatch group, name;
    ASSERT_TRUE(std::regex_search(line, group, std::regex("GROUP-ID=\"([^\"]*)\""))) << line;
    ASSERT_TRUE(std::regex_search(line, name, std::regex("NAME=\"([^\"]*)\""))) << line;
    EXPECT_TRUE(names.insert(group[1].str() + "/" + name[1].str()).second) << master.body;
    EXPECT_EQ(line.find("=\"YES\""), std::string::npos) << line;
    EXPECT_EQ(line.find("=\"NO\""), std::string::npos) << line;
  }
  EXPECT_EQ(names.size(), 1u) << master.body;
  EXPECT_EQ(test::CountOccurrences(master.body, "#EXT-X-STREAM-INF:"), 3u) << master.body;

  // 2-s DASH segments play within 6 s of the live edge, default settings
  // (about 4.2 s in dash.js and 5.0-5.3 s in Shaka on an idle machine). A
  // player starting on a loaded machine starts late at the position it
  // chose and keeps that distance (Shaka read 6.03-6.7 s beside the whole
  // suite): half a second is allowed for that.
  PlayerCase dash = {"DASH", "dash", Url("/live/s1/manifest.mpd"), 10};
  dash.max_latency = 6.5;
  PlayerCase shaka_dash = dash;
  shaka_dash.player = "shaka";
  // Numbered segments become available by the clock, not by a list: the
  // case is about the window (no number that answers 404), not the
  // distance, which Shaka keeps longer there (7.0-7.7 s with the old 45-s
  // window as with the held one).
  PlayerCase numbered = dash;
  numbered.name = "numbered DASH";
  numbered.url = Url("/num/s1/manifest.mpd");
  numbered.max_latency = 0;
  PlayerCase shaka_numbered = numbered;
  shaka_numbered.player = "shaka";
  // Shaka reckons a numbered segment available from its clock (set by the
  // UTCTiming) and the window's start; in about half its joins
  // it waits once, under a second, for the segment after its first ones.
  // A join with an error still fails; that every number of the window
  // answers is checked on its own (the read-only cache test).
  shaka_numbered.stalls_allowed = 1;
  PlayAll({
      {"TS HLS", "hls", Url("/live/s1/playlist.m3u8")},
      {"TS HLS", "shaka", Url("/live/s1/playlist.m3u8")},
      {"fMP4 HLS", "hls", Url("/fmp4/s1/playlist.m3u8")},
      {"fMP4 HLS", "shaka", Url("/fmp4/s1/playlist.m3u8")},
      dash,
      shaka_dash,
      numbered,
      shaka_numbered,
      {"ABR group", "hls", Url("/fmp4/abr/playlist.m3u8")},
      {"ABR group", "shaka", Url("/fmp4/abr/playlist.m3u8")},
  });
}

// Low-latency HLS in each player's low-latency mode, 20 joins each (5 with
// a sanitized server), so a
// player's first fetch falls on every part position of a segment (four
// 500-ms parts in 2-s segments): MPEG-TS parts, then fMP4 parts.
class LowLatencyJoinsTest : public BrowserPlayersTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(LowLatencyJoinsTest, EveryJoinPlays) {
  const std::string protocol = GetParam();
  ASSERT_NO_FATAL_FAILURE(
      StartServer({App("ll", "\"" + protocol + "\",\"RTMP\"", ",\"hls_part_duration\":500")}, {"ll/s1"}));
  const std::string list = protocol == "HLS" ? "/ll/s1/chunks.m3u8" : "/ll/s1/video.m3u8";
  ASSERT_NO_FATAL_FAILURE(WaitForListed(list, 3));
  // Only the parts that open with a key frame are independent: here the
  // first of each segment (2-s GOPs).
  const test::HttpAnswer answer = Get(list);
  std::istringstream lines(answer.body);
  std::string line;
  size_t parts = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("#EXT-X-PART:", 0) != 0) continue;
    ++parts;
    std::smatch index;
    ASSERT_TRUE(std::regex_search(line, index, std::regex("_([0-9]+)\\.(ts|mp4)"))) << line;
    EXPECT_EQ(line.find("INDEPENDENT=YES") != std::string::npos, index[1] == "0") << answer.body;
  }
  EXPECT_GE(parts, 4u) << answer.body;
  // Shaka is pinned at 5.3, which no longer resets its SourceBuffer before
  // every part (5.2 did, by a 1-ms rounding of its timestamp offset, and
  // then dropped each part's frames up to the next key frame): a stall in
  // any join fails, MPEG-TS parts as fMP4 ones.
  PlayAll({{"LL-HLS " + protocol, "hls", Url("/ll/s1/playlist.m3u8"), 3, kLowLatencyJoins, true},
           {"LL-HLS " + protocol, "shaka", Url("/ll/s1/playlist.m3u8"), 3, kLowLatencyJoins, true}});
}

INSTANTIATE_TEST_SUITE_P(Parts, LowLatencyJoinsTest, ::testing::Values("HLS", "HLS_FMP4"),
                         [](const auto& info) { return std::string(info.param) == "HLS" ? "MpegtsParts" : "Fmp4Parts"; });

// AES-128 (MPEG-TS and fMP4 HLS), CENC and CBCS DASH with Shaka's
// ClearKey; an output the protection cannot serve (FairPlay-less fMP4 HLS
// of the CENC app) is refused at once and logged once.
TEST_F(BrowserPlayersTest, ProtectedOutputsPlayAndUnprotectableOnesAreRefused) {
  SetMode("wv");
  ASSERT_NO_FATAL_FAILURE(StartStub(kStub, {"serve", "PORT", "LOG", "MODE", dir_.File("keys")}));
  const std::string drm = "drm {\napp = aes\ntype = hls_aes128\nkey = " + kAesKey + "\n}\n" +
                          "drm {\napp = aesf\ntype = hls_aes128\nkey = " + kAesKey + "\n}\n" +
                          WidevineGroup("cenc", KeyServer()) +
                          WidevineGroup("cbcs", KeyServer(), "cenc_scheme_type = cbcs\n");
  ASSERT_NO_FATAL_FAILURE(StartServer({App("aes", "\"HLS\",\"RTMP\""), App("aesf", "\"HLS_FMP4\",\"RTMP\""),
                                       App("cenc", "\"DASH\",\"HLS_FMP4\",\"RTMP\""), App("cbcs", "\"DASH\",\"RTMP\"")},
                                      {"aes/s1", "aesf/s1", "cenc/s1", "cbcs/s1"}, drm));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/aes/s1/chunks.m3u8", 3));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/aesf/s1/video.m3u8", 3));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/cenc/s1/manifest.mpd", 3, "<S "));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/cbcs/s1/manifest.mpd", 3, "<S "));

  // The init segment is listed before the key that would cover it.
  const test::HttpAnswer aesf = Get("/aesf/s1/video.m3u8");
  EXPECT_LT(aesf.body.find("#EXT-X-MAP:"), aesf.body.find("#EXT-X-KEY:METHOD=AES-128")) << aesf.body;
  // A CBCS manifest names its scheme and its key ids.
  const test::HttpAnswer cbcs = Get("/cbcs/s1/manifest.mpd");
  EXPECT_NE(cbcs.body.find("schemeIdUri=\"urn:mpeg:dash:mp4protection:2011\" value=\"cbcs\" "
                           "xmlns:cenc=\"urn:mpeg:cenc:2013\" cenc:default_KID=\"a1000000-0000-0000-0000-000000000000\""),
            std::string::npos)
      << cbcs.body;
  EXPECT_EQ(cbcs.body.find("value=\"cenc\""), std::string::npos) << cbcs.body;

  // The CENC app's fMP4 HLS has no FairPlay key: refused at once, the reason
  // logged once for the stream however often it is asked.
  for (const char* path : {"/cenc/s1/playlist.m3u8", "/cenc/s1/video.m3u8", "/cenc/s1/audio.m3u8",
                           "/cenc/s1/playlist.m3u8", "/cenc/s1/video.m3u8"}) {
    const auto asked = std::chrono::steady_clock::now();
    const test::HttpAnswer refused = Get(path, 10s);
    EXPECT_EQ(refused.status, 404) << path << refused.body;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << path;
  }
  const std::string log = MainLog();
  EXPECT_EQ(test::CountOccurrences(log, "FairPlay protection is not available for 'cenc/s1'"), 1u);
  EXPECT_EQ(test::CountOccurrences(log, "fMP4 HLS of [cenc/s1] is not served"), 1u);

  PlayAll({
      {"AES-128 TS", "hls", Url("/aes/s1/playlist.m3u8")},
      {"AES-128 TS", "shaka", Url("/aes/s1/playlist.m3u8")},
      {"AES-128 fMP4", "hls", Url("/aesf/s1/playlist.m3u8")},
      {"AES-128 fMP4", "shaka", Url("/aesf/s1/playlist.m3u8")},
      {"CENC DASH", "shaka", Url("/cenc/s1/manifest.mpd"), 6, 1, false, true},
      {"CBCS DASH", "shaka", Url("/cbcs/s1/manifest.mpd"), 6, 1, false, true},
  });
  // Still one line each after the players came and went.
  EXPECT_EQ(test::CountOccurrences(MainLog(), "FairPlay protection is not available for 'cenc/s1'"), 1u);
}

// Key servers down when the server starts, then up: EzDRM (CPIX, DASH),
// Widevine (DASH) and VCAS VEI (AES-128 TS HLS, the key fetched by the
// player from the key server). While the keys are missing nothing of either app is served
// clear: lists and segments answer 503 with Retry-After (or list no
// segment), and ffprobe finds nothing to decode. Once the stand-ins
// answer, the lists have protected segments within 10 s, and hls.js and
// Shaka (ClearKey for the CENC app) each start and play within a 10-s join.
TEST_F(BrowserPlayersTest, KeyServersDownThenUpNeverServeClearAndThenPlay) {
  const std::string ez_key = "00112233445566778899aabbccddeeff";
  key_port_ = StubPort();
  int vei_port = 0;
  do vei_port = StubPort();
  while (vei_port == key_port_);
  const std::string vei_server = "http://127.0.0.1:" + std::to_string(vei_port);
  const std::string drm = "drm {\napp = ez\ntype = ezdrm\nkeyserver = " + KeyServer() +
                          "/gen\nuser = u\npassword = p\n}\ndrm {\napp = vei\ntype = vcas_vei\nkeyserver = " +
                          vei_server + "\n}\n" + WidevineGroup("wv", vei_server);
  ASSERT_NO_FATAL_FAILURE(StartServer(
      {App("ez", "\"DASH\",\"RTMP\""), App("vei", "\"HLS\",\"RTMP\""), App("wv", "\"DASH\",\"RTMP\"")},
      {"ez/s1", "vei/s1", "wv/s1"}, drm));

  // Down: every answer is a wait or a list without segments, never media.
  const char* watched[] = {"/ez/s1/manifest.mpd", "/wv/s1/manifest.mpd", "/vei/s1/playlist.m3u8",
                           "/vei/s1/chunks.m3u8"};
  std::map<std::string, int> waits;
  const auto down_until = std::chrono::steady_clock::now() + 14s;
  while (std::chrono::steady_clock::now() < down_until) {
    for (const char* path : watched) {
      const test::HttpAnswer answer = Get(path, 5s);
      if (answer.status == 503) {
        ++waits[path];
        EXPECT_EQ(answer.Header("Retry-After"), "2") << path;
      } else if (answer.status == 200) {
        EXPECT_EQ(answer.body.find("#EXTINF"), std::string::npos) << path << answer.body;
        EXPECT_EQ(answer.body.find("<S "), std::string::npos) << path << answer.body;
      } else {
        // Not published yet (404), or held for a first segment past the
        // 5 s curl waits (nothing came).
        EXPECT_TRUE(answer.status == 404 || (answer.status == 0 && answer.body.empty()))
            << path << " " << answer.status;
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  for (const char* path : watched) EXPECT_GT(waits[path], 0) << path << MainLog().substr(0, 6000);
  for (const char* path : {"/vei/s1/playlist.m3u8", "/ez/s1/manifest.mpd", "/wv/s1/manifest.mpd"}) {
    EXPECT_EQ(test::Run("/usr/bin/ffprobe", {"-v", "quiet", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                              Url(path)},
                        40s)
                  .output,
              "")
        << path;
  }
  // One line each when the wait starts, however often asked.
  const std::string down_log = MainLog();
  EXPECT_EQ(test::CountOccurrences(down_log, "[drm] no key for 'ez/s1' yet"), 1u) << down_log;
  EXPECT_EQ(test::CountOccurrences(down_log, "[drm] no key for 'vei/s1' yet"), 1u) << down_log;
  EXPECT_EQ(test::CountOccurrences(down_log, "[drm] no key for 'wv/s1' yet"), 1u) << down_log;

  // Up.
  SetMode("key");
  const auto up = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartStub("/tests/programs/tarvex/cpix_stub.py", {"PORT", "LOG", "MODE"}));
  const std::string vei_mode = dir_.File("vei.mode");
  test::WriteFile(vei_mode, "vei");
  test::ChildProcess vei_stub("/usr/bin/python3", {std::string(TARVEX_SOURCE_DIR) + kStub, "serve",
                                                   std::to_string(vei_port), dir_.File("vei.log"), vei_mode});
  test::HttpAnswer chunks, mpd;
  ASSERT_TRUE(test::WaitFor([&] { return (chunks = Get("/vei/s1/chunks.m3u8", 5s)).Has("#EXTINF"); }, 30s))
      << chunks.status << MainLog().substr(0, 6000);
  const double vei_ready = std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count();
  ASSERT_TRUE(test::WaitFor([&] { return (mpd = Get("/ez/s1/manifest.mpd", 5s)).Has("<S "); }, 30s))
      << mpd.status << MainLog().substr(0, 6000);
  const double ez_ready = std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count();
  test::HttpAnswer wv_mpd;
  ASSERT_TRUE(test::WaitFor([&] { return (wv_mpd = Get("/wv/s1/manifest.mpd", 5s)).Has("<S "); }, 30s))
      << wv_mpd.status << MainLog().substr(0, 6000);
  const double wv_ready = std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count();
  std::cout << "key server up to protected segments listed: VCAS VEI " << vei_ready << " s, EzDRM " << ez_ready
            << " s, Widevine " << wv_ready << " s\n";
  RecordProperty("vei_ready_ms", static_cast<int>(vei_ready * 1000));
  RecordProperty("ezdrm_ready_ms", static_cast<int>(ez_ready * 1000));
  RecordProperty("widevine_ready_ms", static_cast<int>(wv_ready * 1000));
  // A key that keeps failing is asked again every 10 s at the most (2, 4,
  // 8, then 10 s apart): once the key server is back, its next ask comes
  // within 10 s, and a segment under the key is listed a few seconds later.
  // A sanitized server runs slower than real time: there the figures are
  // recorded, not bounded.
  if (kRealTimeServer) {
    EXPECT_LE(vei_ready, 18.0);
    EXPECT_LE(ez_ready, 18.0);
    EXPECT_LE(wv_ready, 18.0);
  }
  EXPECT_EQ(test::CountOccurrences(MainLog(), "[drm] key for 'ez/s1' arrived"), 1u);
  EXPECT_EQ(test::CountOccurrences(MainLog(), "[drm] key for 'vei/s1' arrived"), 1u);

  // What is served now is protected: the key line and the key server's key
  // URL over every chunk, whose bytes alone decode to nothing.
  EXPECT_LT(chunks.body.find("#EXT-X-KEY:METHOD=AES-128,URI=\"" + vei_server + "/key0"), chunks.body.find("#EXTINF"))
      << chunks.body;
  const std::vector<std::string> uris = ListUris(chunks.body, false);
  ASSERT_FALSE(uris.empty());
  const test::HttpAnswer chunk = Get("/vei/s1/" + uris.back());
  ASSERT_EQ(chunk.status, 200);
  const std::string chunk_file = dir_.File("vei-chunk.ts");
  test::WriteFile(chunk_file, chunk.body);
  EXPECT_EQ(ProbeFile(chunk_file), "");
  EXPECT_NE(mpd.body.find("<ContentProtection"), std::string::npos) << mpd.body;
  const std::vector<std::string> dash = DashVideoSegments(1, "/ez/s1/");
  ASSERT_EQ(dash.size(), 2u) << mpd.body;
  EXPECT_NE(Decode(dash, "").errors, "");
  EXPECT_EQ(Decode(dash, ez_key).errors, "");

  const std::string ez_keys = "{\"112233445566778899aabbccddeeff00\": \"" + ez_key + "\"}";
  PlayerCase vei_hls = {"VCAS VEI TS after the key server came up", "hls", Url("/vei/s1/playlist.m3u8"), 4};
  vei_hls.timeout = 10;
  PlayerCase vei_shaka = vei_hls;
  vei_shaka.player = "shaka";
  PlayerCase ez_dash = {"EzDRM DASH after the key server came up", "shaka", Url("/ez/s1/manifest.mpd"), 4};
  ez_dash.keys = ez_keys;
  ez_dash.timeout = 10;
  PlayerCase wv_dash = {"Widevine DASH after the key server came up", "shaka", Url("/wv/s1/manifest.mpd"), 4};
  wv_dash.clear_keys = true;
  wv_dash.timeout = 10;
  PlayAll({vei_hls, vei_shaka, ez_dash, wv_dash});
  EXPECT_GE(test::CountOccurrences(test::ReadFile(dir_.File("vei.log")), "\"path\": \"/key0"), 1u)
      << "the players took the key from the key server";
  vei_stub.Signal(SIGTERM);
  vei_stub.Wait(10s);
}

// HTTP/2 over TLS (a self-signed certificate), VOD HLS and DASH of a
// stored movie, and the live and time-shifted windows of a DVR archive.
TEST_F(BrowserPlayersTest, TlsHttp2VodAndDvrWindowPlay) {
  int ssl_port = 0;
  do ssl_port = test::FreeTcpPort();
  while (ssl_port == port_ || ssl_port == rtmp_plain_ || ssl_port == rtmp_tls_);
  const std::string root = dir_.File("vod");
  fs::create_directories(root);
  ASSERT_TRUE(test::MakeLongVodMovie(root + "/movie.mp4"));
  const std::string archive = dir_.File("dvr");
  ASSERT_NO_FATAL_FAILURE(StartServer(
      {App("live", "\"HLS\",\"DASH\",\"RTMP\"")}, {"live/s1", "live/cam"}, "",
      ",\"RoutesHash\":\"v1\",\"Routes\":[{\"path\":\"/vod/\",\"origin\":\"file://" + root +
          "/\"}],\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[{\"app\":\"live\",\"stream\":\"cam\",\"path\":\"" +
          archive + "\",\"segment_duration\":2}]}",
      "ssl_port = " + std::to_string(ssl_port) + "\nssl_http2_enabled = true\nssl_certificate = " + rtmp_cert_ +
          ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n"));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port) + "' (SSL)"); }, 20s))
      << MainLog();
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/live/s1/chunks.m3u8", 3));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/live/s1/manifest.mpd", 3, "<S "));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/live/cam/chunks_dvr.m3u8", 3));
  // The time-shifted DASH window, played as soon as it holds three
  // segments, while the shift (20 s) is longer than the window: its
  // availability start moved by the shift puts its newest segment at the
  // wall-clock live edge (dvr_dash_manifest_test checks the attribute).
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/live/cam/chunks_dvr_timeshift-20.m3u8", 3));
  PlayAll({
      {"DVR time-shift DASH", "dash", Url("/live/cam/manifest_dvr_timeshift-20.mpd")},
      {"DVR time-shift DASH", "shaka", Url("/live/cam/manifest_dvr_timeshift-20.mpd")},
  });
  // The players reach the TLS port over HTTP/2 (curl checks the protocol).
  const std::string tls = "https://127.0.0.1:" + std::to_string(ssl_port);
  const test::RunResult h2 =
      test::Run("/usr/bin/curl", {"-sk", "--http2", "-o", "/dev/null", "-w", "%{http_version} %{http_code}",
                                  tls + "/live/s1/playlist.m3u8"},
                30s);
  EXPECT_EQ(h2.output, "2 200");

  PlayAll({
      {"HTTP/2 TLS HLS", "hls", tls + "/live/s1/playlist.m3u8"},
      {"HTTP/2 TLS DASH", "dash", tls + "/live/s1/manifest.mpd"},
      {"VOD HLS", "hls", Url("/vod/movie.mp4/playlist.m3u8")},
      {"VOD HLS", "shaka", Url("/vod/movie.mp4/playlist.m3u8")},
      {"VOD HLS fMP4", "hls", Url("/vod/movie.mp4/playlist_fmp4.m3u8")},
      {"VOD HLS fMP4", "shaka", Url("/vod/movie.mp4/playlist_fmp4.m3u8")},
      {"VOD DASH", "dash", Url("/vod/movie.mp4/manifest.mpd")},
      {"VOD DASH", "shaka", Url("/vod/movie.mp4/manifest.mpd")},
      {"DVR window", "hls", Url("/live/cam/playlist_dvr.m3u8")},
      {"DVR window", "shaka", Url("/live/cam/playlist_dvr.m3u8")},
  });
}

// Every TS part and every segment of TS HLS, fMP4 HLS (behind its init
// segment) and DASH, fetched alone as a joining player would, shows ffprobe
// the video with its picture size and the audio.
TEST_F(BrowserPlayersTest, EverySegmentAndPartDecodesAlone) {
  ASSERT_NO_FATAL_FAILURE(StartServer({App("live", "\"HLS\",\"DASH\",\"RTMP\"", ",\"hls_part_duration\":500"),
                                       App("fmp4", "\"HLS_FMP4\",\"RTMP\"")},
                                      {"live/s1", "fmp4/s1"}));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/live/s1/chunks.m3u8", 3));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/fmp4/s1/video.m3u8", 3));
  ASSERT_NO_FATAL_FAILURE(WaitForListed("/live/s1/manifest.mpd", 3, "<S "));

  size_t probed = 0;
  auto expect_alone = [&](const std::string& what, const std::string& bytes, const std::string& expected) {
    const std::string file = dir_.File("alone" + std::to_string(++probed));
    test::WriteFile(file, bytes);
    EXPECT_EQ(ProbeFile(file), expected) << what;
  };
  // MPEG-TS chunks and parts: both tracks.
  const std::vector<std::string> ts = ListUris(Get("/live/s1/chunks.m3u8").body, true);
  ASSERT_GE(ts.size(), 6u);
  size_t parts = 0;
  for (const std::string& uri : ts) {
    parts += std::regex_search(uri, std::regex("_[0-9]+_[0-9]+_[0-9]+_[0-9]+\\.ts"));
    const test::HttpAnswer got = Get("/live/s1/" + uri);
    ASSERT_EQ(got.status, 200) << uri;
    expect_alone(uri, got.body, "aac\nh264,640,360\n");
  }
  EXPECT_GE(parts, 3u);
  // fMP4 HLS segments behind the init segment their list names.
  for (const char* track : {"video", "audio"}) {
    const test::HttpAnswer list = Get(std::string("/fmp4/s1/") + track + ".m3u8");
    std::smatch map;
    ASSERT_TRUE(std::regex_search(list.body, map, std::regex("#EXT-X-MAP:URI=\"([^\"]+)\""))) << list.body;
    const std::string init = Get("/fmp4/s1/" + map[1].str()).body;
    const std::vector<std::string> segments = ListUris(list.body, false);
    ASSERT_GE(segments.size(), 3u) << list.body;
    for (const std::string& uri : segments) {
      expect_alone(uri, init + Get("/fmp4/s1/" + uri).body,
                   std::string(track) == "video" ? "h264,640,360\n" : "aac\n");
    }
  }
  // DASH video segments behind their init segment.
  const std::vector<std::string> dash = DashVideoSegments(3, "/live/s1/");
  ASSERT_EQ(dash.size(), 4u);
  const std::string dash_init = test::ReadFile(dash[0]);
  for (size_t i = 1; i < dash.size(); ++i) expect_alone(dash[i], dash_init + test::ReadFile(dash[i]), "h264,640,360\n");
}

}  // namespace
