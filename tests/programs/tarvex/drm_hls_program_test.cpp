// HLS AES-128 with the real server: a drm.conf group for the app "live",
// ffmpeg publishing over RTMP, curl fetching the key over HTTP/1.1 and
// HTTP/2, openssl decrypting a chunk and ffprobe/ffmpeg reading the result;
// the management API re-reading drm.conf.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_http_fixture.h"
#include "program_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f";

std::string AesGroup(const std::string& key, const std::string& extra = "") {
  return "# the live app's fixed key\ndrm {\napp = live\ntype = hls_aes128\nkey = " + key + "\n" + extra + "}\n";
}

class DrmHlsTest : public test::LiveHttpTest {
 protected:
  void SetUp() override {
    LiveHttpTest::SetUp();
    do ssl_port_ = test::FreeTcpPort();
    while (ssl_port_ == port_ || ssl_port_ == rtmp_plain_ || ssl_port_ == rtmp_tls_);
    do manage_ = test::FreeTcpPort();
    while (manage_ == port_ || manage_ == rtmp_plain_ || manage_ == rtmp_tls_ || manage_ == ssl_port_);
    extra_conf_ = "ssl_port = " + std::to_string(ssl_port_) + "\nssl_http2_enabled = true\nssl_certificate = " +
                  rtmp_cert_ + ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\nmanagement_port = " +
                  std::to_string(manage_) + "\nmanagement_listen_interfaces = 127.0.0.1\n";
  }
  void StartAll() {
    ASSERT_NO_FATAL_FAILURE(Start("debug"));
    ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port_) + "' (SSL)"); }, 20s))
        << MainLog();
    const std::string line = "listening '127.0.0.1:" + std::to_string(manage_) + "' (plain)";
    ASSERT_TRUE(test::WaitFor([&] { return Logged(line); }, 30s)) << MainLog();
  }
  // "Ok" or "Failed" of POST /manage/reload_config?drm=true; the whole
  // answer into answer when given.
  std::string ReloadDrm(std::string* answer = nullptr) {
    const test::RunResult run = test::Run(
        "/usr/bin/curl",
        {"-s", "-m", "20", "-X", "POST", "http://127.0.0.1:" + std::to_string(manage_) + "/manage/reload_config?drm=true"},
        30s);
    if (answer != nullptr) *answer = run.output;
    std::smatch match;
    if (!std::regex_search(run.output, match, std::regex("\"status\": \"([A-Za-z]+)\""))) return run.output;
    return match[1];
  }
  // A GET over HTTP/1.1, or HTTP/2 on the TLS port: "status type" and the
  // body into out.
  std::string Fetch(const std::string& path, const std::string& out, bool http2) {
    std::vector<std::string> args = {"-s", "-m", "20", "-o", out, "-w", "%{http_code} %{content_type}"};
    if (http2) {
      args.insert(args.end(), {"-k", "--http2", "https://127.0.0.1:" + std::to_string(ssl_port_) + path});
    } else {
      args.push_back(base_ + path);
    }
    return test::Run("/usr/bin/curl", args, 30s).output;
  }
  // "?tarvexsessionid=N" of a new viewer session, as a player gets it from
  // the master playlist: the chunks and the key are served within one.
  std::string SessionQuery(bool http2 = false) {
    const std::string master = dir_.File("master" + std::to_string(++keys_));
    Fetch("/live/s1/playlist.m3u8", master, http2);
    std::smatch match;
    const std::string text = test::ReadFile(master);
    return std::regex_search(text, match, std::regex("tarvexsessionid=([0-9]+)")) ? "?" + match[0].str() : "";
  }
  // The key as a player fetches it: within the viewer session its master
  // playlist opened ("?tarvexsessionid=N").
  std::string KeyHex(const std::string& path, bool http2 = false) {
    const std::string query = SessionQuery(http2);
    const std::string out = dir_.File("key" + std::to_string(keys_));
    const std::string status = Fetch(path + query, out, http2);
    const std::string body = test::ReadFile(out);
    std::string hex;
    char digits[3];
    for (unsigned char c : body) {
      std::snprintf(digits, sizeof(digits), "%02x", c);
      hex += digits;
    }
    return status + " " + hex;
  }
  // The newest chunk of the list and its media sequence number.
  static bool LastChunk(const std::string& list, std::string& name, uint64_t& sequence) {
    std::smatch match;
    if (!std::regex_search(list, match, std::regex("#EXT-X-MEDIA-SEQUENCE:([0-9]+)"))) return false;
    uint64_t next = std::stoull(match[1]);
    std::istringstream lines(list);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
      if (!line.empty() && line[0] != '#') {
        name = line;
        sequence = next++;
        found = true;
      }
    }
    return found;
  }
  // Decrypts the newest chunk with key; the codecs ffprobe reads from the
  // clear bytes ("" when openssl refused them).
  std::string DecryptLastChunk(const std::string& key) {
    const std::string query = SessionQuery();
    const test::HttpAnswer list = Get("/live/s1/chunks.m3u8" + query);
    std::string name;
    uint64_t sequence = 0;
    if (!LastChunk(list.body, name, sequence)) return "no chunk in: " + list.body;
    const test::HttpAnswer chunk = Get("/live/s1/" + (name.find('?') == std::string::npos ? name + query : name));
    const std::string in = dir_.File("chunk" + std::to_string(++keys_) + ".enc");
    test::WriteFile(in, chunk.body);
    char iv[33];
    std::snprintf(iv, sizeof(iv), "%032llx", static_cast<unsigned long long>(sequence));
    const test::RunResult clear =
        test::Run("/usr/bin/openssl", {"aes-128-cbc", "-d", "-K", key, "-iv", iv, "-in", in, "-out", in + ".ts"}, 30s);
    if (clear.exit_code != 0) return "";
    const std::string codecs =
        test::Run("/usr/bin/ffprobe",
                  {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", in + ".ts"}, 30s)
            .output;
    // Listed once per program and once per stream.
    const bool av = codecs.find("h264") != std::string::npos && codecs.find("aac") != std::string::npos;
    return av ? "h264+aac" : codecs;
  }

  // Every chunk of one chunk list against the key its own EXT-X-KEY
  // names: the key fetched at that URI, the chunk decrypted with it
  // (openssl, the IV its media sequence number) and read by ffprobe. A
  // chunk after METHOD=NONE (or no key line) must be a clear transport
  // stream. "" when all hold; otherwise what failed. keys: "uri=hex" of
  // each key URI met.
  std::string ListedChunksProblems(std::set<std::string>* keys = nullptr) {
    const std::string query = SessionQuery();
    const test::HttpAnswer list = Get("/live/s1/chunks.m3u8" + query);
    std::smatch match;
    if (!std::regex_search(list.body, match, std::regex("#EXT-X-MEDIA-SEQUENCE:([0-9]+)"))) return list.body;
    uint64_t sequence = std::stoull(match[1]);
    const auto with_query = [&](const std::string& uri) {
      return "/live/s1/" + (uri.find('?') == std::string::npos ? uri + query : uri);
    };
    std::string problems;
    std::string key_hex;  // empty: clear
    std::string key_uri;
    std::istringstream lines(list.body);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("#EXT-X-KEY:METHOD=NONE", 0) == 0) {
        key_hex.clear();
        key_uri.clear();
      } else if (std::regex_search(line, match, std::regex("^#EXT-X-KEY:METHOD=AES-128,URI=\"([^\"]+)\""))) {
        key_uri = match[1];
        const std::string out = dir_.File("key" + std::to_string(++keys_));
        const std::string status = Fetch(with_query(key_uri), out, false);
        const std::string body = test::ReadFile(out);
        key_hex.clear();
        char digits[3];
        for (unsigned char c : body) {
          std::snprintf(digits, sizeof(digits), "%02x", c);
          key_hex += digits;
        }
        if (status.rfind("200 ", 0) != 0 || key_hex.size() != 32) {
          problems += "key " + key_uri + " answered " + status + "; ";
          key_hex = "-";
        }
        if (keys != nullptr) keys->insert(key_uri.substr(0, key_uri.find('?')) + "=" + key_hex);
      } else if (!line.empty() && line[0] != '#') {
        const uint64_t number = sequence++;
        const test::HttpAnswer chunk = Get(with_query(line));
        if (chunk.status != 200) continue;  // left the window meanwhile
        const std::string in = dir_.File("listed" + std::to_string(++keys_) + ".ts");
        test::WriteFile(in, chunk.body);
        std::string clear = in;
        if (!key_hex.empty()) {
          char iv[33];
          std::snprintf(iv, sizeof(iv), "%032llx", static_cast<unsigned long long>(number));
          clear = in + ".clear.ts";
          if (key_hex == "-" || test::Run("/usr/bin/openssl", {"aes-128-cbc", "-d", "-K", key_hex, "-iv", iv, "-in",
                                                               in, "-out", clear},
                                          30s)
                                        .exit_code != 0) {
            problems += "chunk " + std::to_string(number) + " does not decrypt with " + key_uri + "; ";
            continue;
          }
        }
        const std::string codecs =
            test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", clear},
                      30s)
                .output;
        if (codecs.find("h264") == std::string::npos || codecs.find("aac") == std::string::npos) {
          problems += "chunk " + std::to_string(number) + (key_hex.empty() ? " (clear)" : " under " + key_uri) +
                      " reads '" + codecs + "'; ";
        }
      }
    }
    return problems;
  }
  int ssl_port_ = 0;
  int manage_ = 0;
  int keys_ = 0;
};

TEST_F(DrmHlsTest, FixedKeyEncryptsChunksAndIsServed) {
  test::WriteFile(conf_ + "/drm.conf", AesGroup(kKeyHex));
  ASSERT_NO_FATAL_FAILURE(StartAll());
  Publish("live");
  ASSERT_EQ(WaitFor200("/live/s1/playlist.m3u8").status, 200) << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return Get("/live/s1/chunks.m3u8").Has("#EXTINF"); }, 30s));
  EXPECT_TRUE(Get("/live/s1/chunks.m3u8").Has("#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key")) << MainLog();
  EXPECT_EQ(KeyHex("/live/s1/hls.key"), std::string("200 application/octet-stream ") + kKeyHex);
  EXPECT_EQ(KeyHex("/live/s1/hls.key", true), std::string("200 application/octet-stream ") + kKeyHex);
  EXPECT_EQ(DecryptLastChunk(kKeyHex), "h264+aac");
  const test::RunResult played = Play("/live/s1/playlist.m3u8", {});
  EXPECT_EQ(played.exit_code, 0) << played.output;
  EXPECT_EQ(played.output, "");
  // No key bytes in the log, at debug level either.
  EXPECT_EQ(MainLog().find(kKeyHex), std::string::npos);

  // A new key through the management API: the chunks cut from then on use
  // it, served at a key URI of its own; hls.key keeps the old one.
  const std::string next = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  test::WriteFile(conf_ + "/drm.conf", AesGroup(next));
  EXPECT_EQ(ReloadDrm(), "Ok");
  EXPECT_EQ(KeyHex("/live/s1/hls_1.key"), "200 application/octet-stream " + next);
  EXPECT_EQ(KeyHex("/live/s1/hls.key"), std::string("200 application/octet-stream ") + kKeyHex);
  // The next chunk cut is the first with the new key.
  bool decrypted = false;
  for (int attempt = 0; attempt < 10 && !decrypted; ++attempt) {
    decrypted = DecryptLastChunk(next) == "h264+aac";
    if (!decrypted) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(decrypted) << MainLog();

  // A bad file fails the reload and keeps the key in force.
  test::WriteFile(conf_ + "/drm.conf", AesGroup(kKeyHex, "key_rotation_interval = 29\n"));
  EXPECT_EQ(ReloadDrm(), "Failed");
  EXPECT_TRUE(Logged("invalid key rotation interval value=29 (must be >= 30)")) << MainLog();
  EXPECT_TRUE(Logged("failed to load drm.conf to apply DRM settings")) << MainLog();
  EXPECT_EQ(KeyHex("/live/s1/hls_1.key"), "200 application/octet-stream " + next);
  // The reload asks for the file: without it, Failed.
  std::filesystem::remove(conf_ + "/drm.conf");
  EXPECT_EQ(ReloadDrm(), "Failed");
  EXPECT_EQ(KeyHex("/live/s1/hls_1.key"), "200 application/octet-stream " + next);
}

// A drm.conf the server cannot take whole stops the start with exit 1 and
// the line that is wrong; given to a running server by the management
// API, it is refused with that line and the key in force stays: players
// go on decrypting.
TEST_F(DrmHlsTest, BrokenDrmConfStopsTheStartAndKeepsTheKeyOnReload) {
  const std::string path = conf_ + "/drm.conf";
  struct Case {
    std::string name;
    std::string text;  // empty: a directory in the file's place
    std::string named;
  };
  const Case cases[] = {
      {"unknown key", AesGroup(kKeyHex, "key_rotation = 60\n"), path + ":6: unknown parameter 'key_rotation'"},
      {"bad key hex", AesGroup("000102030405060708090a0b0c0d0e0g"), path + ":5: key must be 32 hexadecimal digits"},
      {"short key", AesGroup("000102030405060708090a0b0c0d0e"), path + ":5: key must be 32 hexadecimal digits"},
      {"bad switch", AesGroup(kKeyHex, "stream_name_to_content_id = yes\n"),
       path + ":6: stream_name_to_content_id must be 'true' or 'false'"},
      {"unclosed group", "# the live app's fixed key\ndrm {\napp = live\ntype = hls_aes128\nkey = " +
                             std::string(kKeyHex) + "\n",
       path + ":2: 'drm {' has no closing '}'"},
      {"unreadable", "", "cannot read '" + path + "': not a regular file"},
      {"group without app", "drm {\ntype = hls_aes128\nkey = " + std::string(kKeyHex) + "\n}\n",
       path + ":4: app must be provided: the group protects no application (group opened at line 1)"},
  };
  auto write = [&](const Case& c) {
    std::filesystem::remove_all(path);
    if (c.text.empty()) {
      std::filesystem::create_directory(path);
    } else {
      test::WriteFile(path, c.text);
    }
  };

  test::WriteFile(path, AesGroup(kKeyHex));
  ASSERT_NO_FATAL_FAILURE(StartAll());
  Publish("live");
  ASSERT_TRUE(test::WaitFor([&] { return Get("/live/s1/chunks.m3u8").Has("#EXTINF"); }, 40s)) << MainLog();
  ASSERT_EQ(DecryptLastChunk(kKeyHex), "h264+aac");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c);
    std::string answer;
    EXPECT_EQ(ReloadDrm(&answer), "Failed") << answer;
    EXPECT_NE(answer.find(c.named.substr(c.named.rfind('/') + 1)), std::string::npos) << answer;
    EXPECT_TRUE(Logged("DRM settings not loaded: " + c.named)) << MainLog();
    EXPECT_EQ(KeyHex("/live/s1/hls.key"), std::string("200 application/octet-stream ") + kKeyHex);
    EXPECT_EQ(DecryptLastChunk(kKeyHex), "h264+aac");
  }
  // Chunks cut after the refusals still carry the key line and play.
  EXPECT_TRUE(Get("/live/s1/chunks.m3u8").Has("#EXT-X-KEY:METHOD=AES-128,URI=\"hls.key")) << MainLog();
  const test::RunResult played = Play("/live/s1/playlist.m3u8", {});
  EXPECT_EQ(played.exit_code, 0) << played.output;
  for (auto& publisher : publishers_) {
    publisher->Signal(SIGKILL);
    publisher->Wait(10s);
  }
  publishers_.clear();
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(30s), 0) << MainLog();
  server_.reset();

  // The same files at start: exit 1 and the line named (the tarvex.conf
  // and rules of the run above).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c);
    std::filesystem::remove(log_ + "/tarvex.log");
    const test::RunResult run = test::Run(
        test::TarvexBinary(), {"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + dir_.File("rules.json")}, 60s);
    EXPECT_EQ(run.exit_code, 1) << MainLog();
    EXPECT_TRUE(Logged("DRM settings not loaded: " + c.named)) << MainLog();
    EXPECT_TRUE(Logged("failed to start: the DRM settings cannot be applied (" + c.named + ")")) << MainLog();
  }
  std::filesystem::remove_all(path);
}

// The key line names key_url while hls.key still answers; without drm.conf
// chunks are clear and hls.key is 404; a CPIX-protected app, whose CENC keys
// cannot cover MPEG-TS, refuses its TS HLS (one line), never serving it
// clear.
TEST_F(DrmHlsTest, KeyUrlNoFileAndKeyServerApps) {
  struct Case {
    std::string conf;  // empty: no drm.conf
    std::string key_line;  // empty: none
    std::string key;
    bool refused = false;
  };
  const Case cases[] = {
      {AesGroup(kKeyHex, "key_url = https://keys.test/k1\n"),
       "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.test/k1", std::string("200 application/octet-stream ") + kKeyHex},
      {"", "", "404"},
      {"drm {\napp = live\ntype = pallycon\npallycon_kms_token = t\n}\n", "", "404", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    std::filesystem::remove(conf_ + "/drm.conf");
    if (!c.conf.empty()) test::WriteFile(conf_ + "/drm.conf", c.conf);
    ASSERT_NO_FATAL_FAILURE(StartAll());
    Publish("live");
    if (c.refused) {
      const std::string line =
          "MPEG-TS HLS of application 'live' is not served (first asked by [live/s1]): its DRM type 'pallycon' gives "
          "CENC/CBCS keys only";
      ASSERT_TRUE(test::WaitFor([&] { return Logged(line); }, 40s)) << MainLog();
      // Its DASH output waits for a key its unreachable key server never
      // gives: 503, a retry asked for.
      test::HttpAnswer mpd;
      EXPECT_TRUE(test::WaitFor([&] { return (mpd = Get("/live/s1/manifest.mpd", 10s)).status == 503; }, 30s))
          << mpd.status << mpd.body << MainLog();
      EXPECT_EQ(mpd.Header("Retry-After"), "2");
      for (const char* path : {"/live/s1/playlist.m3u8", "/live/s1/chunks.m3u8", "/live/s1/playlist.m3u8"}) {
        const test::HttpAnswer answer = Get(path, 10s);
        EXPECT_EQ(answer.status, 404) << path << answer.body;
        EXPECT_EQ(answer.body.find("#EXTINF"), std::string::npos);
      }
      EXPECT_EQ(test::CountOccurrences(MainLog(), "MPEG-TS HLS of application 'live' is not served"), 1u);
    } else {
      ASSERT_TRUE(test::WaitFor([&] { return Get("/live/s1/chunks.m3u8").Has("#EXTINF"); }, 40s)) << MainLog();
      const std::string query = SessionQuery();
      const test::HttpAnswer list = Get("/live/s1/chunks.m3u8" + query);
      if (c.key_line.empty()) {
        EXPECT_FALSE(list.Has("#EXT-X-KEY")) << list.body;
        std::string name;
        uint64_t sequence = 0;
        ASSERT_TRUE(LastChunk(list.body, name, sequence)) << list.body;
        const test::HttpAnswer chunk = Get("/live/s1/" + (name.find('?') == std::string::npos ? name + query : name));
        ASSERT_FALSE(chunk.body.empty());
        EXPECT_EQ(chunk.body[0], 0x47) << "a clear transport stream";
      } else {
        EXPECT_TRUE(list.Has(c.key_line)) << list.body;
      }
    }
    EXPECT_EQ(KeyHex("/live/s1/hls.key").substr(0, c.key.size()), c.key);
    StopServerAndLog();
  }
}

// A reload that changes the key while viewers watch: the chunks cut after
// it are listed under a new EXT-X-KEY with a URI of its own, and the old
// key still answers at its URI while its chunks are listed; at every point
// of the change each listed chunk decrypts with the key its own key line
// names.
TEST_F(DrmHlsTest, NewKeyOnReloadKeepsEveryListedChunkPlayable) {
  test::WriteFile(conf_ + "/drm.conf", AesGroup(kKeyHex));
  ASSERT_NO_FATAL_FAILURE(StartAll());
  Publish("live");
  ASSERT_TRUE(
      test::WaitFor([&] { return test::CountOccurrences(Get("/live/s1/chunks.m3u8").body, "#EXTINF") >= 4; }, 60s))
      << MainLog();
  ASSERT_EQ(ListedChunksProblems(), "");
  const std::string next = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  test::WriteFile(conf_ + "/drm.conf", AesGroup(next));
  ASSERT_EQ(ReloadDrm(), "Ok");
  std::set<std::string> keys;
  // The change goes through the whole window (6 chunks of 2 s).
  for (int round = 0; round < 10; ++round) {
    EXPECT_EQ(ListedChunksProblems(&keys), "") << "round " << round;
    std::this_thread::sleep_for(1500ms);
  }
  const std::set<std::string> both = {std::string("hls.key=") + kKeyHex, "hls_1.key=" + next};
  EXPECT_EQ(keys, both);
  // Once the old chunks left the window, the list names the new key only.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const std::string list = Get("/live/s1/chunks.m3u8").body;
        return list.find("URI=\"hls_1.key") != std::string::npos && list.find("URI=\"hls.key") == std::string::npos;
      },
      30s))
      << Get("/live/s1/chunks.m3u8").body;
}

// The panel's default key (HlsDRMSettings) keys the chunks of applications
// without a group. A new default key while such a stream lists chunks is
// refused with its line (the key in force stays, the chunks decrypt with
// it); once the stream is gone the same delivery is taken, and the next
// stream is keyed with it.
TEST_F(DrmHlsTest, DefaultKeyChangeWaitsForTheStreamsUsingIt) {
  const std::string next = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  const std::string first_section = ",\"HlsDRMSettings\":{\"hash\":\"k1\",\"url\":\"\",\"key\":\"AAECAwQFBgcICQoLDA0ODw==\"}";
  const std::string next_section = ",\"HlsDRMSettings\":{\"hash\":\"k2\",\"url\":\"\",\"key\":\"8PHy8/T19vf4+fr7/P3+/w==\"}";
  extra_rules_ = first_section;
  ASSERT_NO_FATAL_FAILURE(StartAll());
  Publish("live");
  ASSERT_TRUE(test::WaitFor([&] { return Get("/live/s1/chunks.m3u8").Has("#EXT-X-KEY:METHOD=AES-128"); }, 40s))
      << MainLog();
  EXPECT_EQ(KeyHex("/live/s1/hls.key"), std::string("200 application/octet-stream ") + kKeyHex);
  // The panel delivers a new key: POST /manage/reload_config reads the
  // rules file again.
  const std::string rules = dir_.File("rules.json");
  std::string text = test::ReadFile(rules);
  const size_t at = text.find(first_section);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, first_section.size(), next_section);
  test::WriteFile(rules, text);
  const auto reload_rules = [&] {
    return test::Run("/usr/bin/curl", {"-s", "-m", "20", "-X", "POST",
                                       "http://127.0.0.1:" + std::to_string(manage_) + "/manage/reload_config"},
                     30s)
        .output;
  };
  reload_rules();
  const std::string refused =
      "panel's default HLS key not changed: application 'live' uses it while it has live streams (stop them first)";
  ASSERT_TRUE(test::WaitFor([&] { return Logged(refused); }, 10s)) << MainLog();
  EXPECT_EQ(test::CountOccurrences(MainLog(), refused), 1u) << MainLog();
  EXPECT_EQ(KeyHex("/live/s1/hls.key"), std::string("200 application/octet-stream ") + kKeyHex);
  EXPECT_EQ(DecryptLastChunk(kKeyHex), "h264+aac");

  // The stream gone, the delivery is taken; the next stream has the new key.
  StopPublishers();
  ASSERT_TRUE(test::WaitFor([&] { return Get("/live/s1/chunks.m3u8").status == 404; }, 60s)) << MainLog();
  reload_rules();
  Publish("live");
  ASSERT_TRUE(test::WaitFor([&] { return Get("/live/s1/chunks.m3u8").Has("#EXT-X-KEY:METHOD=AES-128"); }, 40s))
      << MainLog();
  EXPECT_EQ(KeyHex("/live/s1/hls.key"), "200 application/octet-stream " + next);
  EXPECT_EQ(DecryptLastChunk(next), "h264+aac");
  EXPECT_EQ(test::CountOccurrences(MainLog(), refused), 1u);
}

// A reload that would take the protection from a live stream (an empty or
// comments-only drm.conf, another DRM type), or serve a new key at the
// old key_url, is refused with its reason: the key in force stays, the
// chunks stay encrypted and playable. Once the stream is gone, the empty
// file is taken.
TEST_F(DrmHlsTest, ReloadThatWouldUnprotectALiveStreamIsRefused) {
  const std::string path = conf_ + "/drm.conf";
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  const std::string next = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
  const Case cases[] = {
      {"empty", "", "the new settings leave application 'live' unprotected while it has live streams"},
      {"comments only", "# nothing protected\n\n", "the new settings leave application 'live' unprotected"},
      {"other application", "drm {\napp = other\ntype = hls_aes128\nkey = " + next + "\n}\n",
       "the new settings leave application 'live' unprotected"},
      {"other type", "drm {\napp = live\ntype = pallycon\npallycon_kms_token = t\n}\n",
       "the new settings change the DRM type of application 'live' while it has live streams"},
      {"new key at the old key_url", AesGroup(next, "key_url = https://keys.test/k1\n"),
       "the new key of application 'live' needs a key_url of its own"},
  };
  test::WriteFile(path, AesGroup(kKeyHex, "key_url = https://keys.test/k1\n"));
  ASSERT_NO_FATAL_FAILURE(StartAll());
  Publish("live");
  ASSERT_TRUE(test::WaitFor([&] { return Get("/live/s1/chunks.m3u8").Has("#EXTINF"); }, 40s)) << MainLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(path, c.text);
    std::string answer;
    EXPECT_EQ(ReloadDrm(&answer), "Failed") << answer;
    EXPECT_TRUE(Logged("DRM settings not loaded: " + c.reason)) << MainLog();
    EXPECT_EQ(KeyHex("/live/s1/hls.key"), std::string("200 application/octet-stream ") + kKeyHex);
    EXPECT_EQ(DecryptLastChunk(kKeyHex), "h264+aac");
  }
  // Twelve seconds on (a whole window), the chunks are still under the key.
  std::this_thread::sleep_for(12s);
  const test::HttpAnswer list = Get("/live/s1/chunks.m3u8");
  EXPECT_TRUE(list.Has("#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.test/k1")) << list.body;
  EXPECT_EQ(DecryptLastChunk(kKeyHex), "h264+aac");

  // The stream gone, nothing is left to protect: the empty file is taken.
  StopPublishers();
  test::WriteFile(path, "");
  EXPECT_TRUE(test::WaitFor([&] { return ReloadDrm() == "Ok"; }, 90s)) << MainLog();
  EXPECT_EQ(KeyHex("/live/s1/hls.key").substr(0, 3), "404");
}

// Protection written into drm.conf for a live application that had none
// reaches what already runs: an RTMP player (ffmpeg), an RTSP player
// (ffmpeg) and an mpeg.2ts reader (curl) connected before the reload are
// ended, the thumbnails go, with one line naming what ends; so is the RTMP
// player of an application with RTMP only (no lists), named too. The DVR
// MP4 export is refused, for the application protected by the reload and
// for one protected from the start.
TEST_F(DrmHlsTest, ProtectionAddedByAReloadEndsTheClearSessions) {
  int rtsp = 0;
  do rtsp = test::FreeTcpPort();
  while (rtsp == port_ || rtsp == rtmp_plain_ || rtsp == rtmp_tls_ || rtsp == ssl_port_ || rtsp == manage_);
  const std::string protocols = "[\"HLS\",\"RTMP\",\"MPEG2TS\",\"RTSP\"]";
  extra_apps_ = ",{\"app\":\"prot\",\"duration\":2,\"chunk_count\":6,\"mp4_thumbnails_interval\":2,"
                "\"protocols\":" + protocols + "},{\"app\":\"bare\",\"protocols\":[\"RTMP\"]}";
  extra_rules_ = ",\"RtspSettings\":{\"hash\":\"r1\",\"interfaces\":[{\"ip\":\"127.0.0.1\",\"port\":" +
                 std::to_string(rtsp) + "}]},\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[{\"app\":\"prot\","
                 "\"stream\":\"s1\",\"path\":\"" + dir_.File("dvr") + "\",\"segment_duration\":2}]}";
  const std::string path = conf_ + "/drm.conf";
  const std::string aes = "type = hls_aes128\nkey = " + std::string(kKeyHex) + "\n}\n";
  test::WriteFile(path, "drm {\napp = early\n" + aes);
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_TRUE(test::WaitFor([&] { return Logged(RtspListeningLine(rtsp)); }, 30s)) << MainLog();
  const std::string manage = "http://127.0.0.1:" + std::to_string(manage_);
  auto export_status = [&](const std::string& app, std::string* body) {
    const std::string out = dir_.File("export-" + app);
    const test::RunResult run = test::Run(
        "/usr/bin/curl", {"-s", "-m", "20", "-o", out, "-w", "%{http_code}",
                          manage + "/manage/dvr/export_mp4/" + app + "/s1?start=0&end=4000000000"},
        30s);
    if (body != nullptr) *body = test::ReadFile(out);
    return std::atoi(run.output.c_str());
  };
  std::string body;
  EXPECT_EQ(export_status("early", &body), 403);
  EXPECT_NE(body.find("\"message\":\"application 'early' is protected by DRM"), std::string::npos) << body;

  Publish("prot");
  Publish("bare");
  ASSERT_TRUE(test::WaitFor([&] { return Get("/prot/s1/chunks.m3u8").Has("#EXTINF"); }, 40s)) << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return Get("/prot/s1/thumbnail.mp4").status == 200; }, 30s)) << MainLog();
  // The readers, each writing what it gets.
  const std::string rtmp_out = dir_.File("rtmp.ts");
  const std::string rtsp_out = dir_.File("rtsp.ts");
  const std::string mpegts_out = dir_.File("mpeg.ts");
  std::vector<std::unique_ptr<test::ChildProcess>> readers;
  auto ffmpeg_reader = [&](const std::vector<std::string>& input, const std::string& out) {
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error"};
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-c", "copy", "-f", "mpegts", "-y", out});
    readers.push_back(std::make_unique<test::ChildProcess>("/usr/bin/ffmpeg", args));
  };
  ffmpeg_reader({"-i", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/prot/s1"}, rtmp_out);
  ffmpeg_reader({"-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/prot/s1"}, rtsp_out);
  readers.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/curl", std::vector<std::string>{"-sN", "-m", "120", "-o", mpegts_out, base_ + "/prot/s1/mpeg.2ts"}));
  const std::string bare_out = dir_.File("bare.ts");
  ffmpeg_reader({"-i", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/bare/s1"}, bare_out);
  const std::string outs[] = {rtmp_out, rtsp_out, mpegts_out, bare_out};
  auto size = [](const std::string& file) { return test::ReadFile(file).size(); };
  for (const std::string& out : outs) {
    EXPECT_TRUE(test::WaitFor([&] { return size(out) > 100000; }, 30s)) << out << "\n" << MainLog();
  }

  test::WriteFile(path, "drm {\napp = early prot bare\n" + aes);
  std::string answer;
  ASSERT_EQ(ReloadDrm(&answer), "Ok") << answer << MainLog();
  // A bounded moment: the next item, chunk or picture of each.
  for (auto& reader : readers) EXPECT_GE(reader->Wait(15s), 0) << "a reader still running";
  std::vector<size_t> ended;
  for (const std::string& out : outs) ended.push_back(size(out));
  std::this_thread::sleep_for(4s);
  for (size_t i = 0; i < ended.size(); ++i) EXPECT_EQ(size(outs[i]), ended[i]) << outs[i];
  EXPECT_TRUE(test::WaitFor([&] { return Get("/prot/s1/thumbnail.mp4").status == 404; }, 10s));
  EXPECT_EQ(Get("/prot/s1/mpeg.2ts", 5s).status, 404);
  EXPECT_EQ(test::CountOccurrences(MainLog(), "DRM settings protect application 'prot' now (type 'hls_aes128')"), 1u)
      << MainLog();
  EXPECT_EQ(test::CountOccurrences(MainLog(), "DRM settings protect application 'bare' now (type 'hls_aes128')"), 1u)
      << MainLog();
  EXPECT_EQ(test::CountOccurrences(MainLog(), "DRM settings protect application 'early' now"), 0u);
  // Its HLS is keyed from now on; the archive is not exported.
  EXPECT_TRUE(test::WaitFor([&] { return Get("/prot/s1/chunks.m3u8").Has("#EXT-X-KEY:METHOD=AES-128"); }, 20s));
  EXPECT_EQ(export_status("prot", &body), 403);
  EXPECT_NE(body.find("application 'prot' is protected by DRM"), std::string::npos) << body;
  EXPECT_EQ(test::CountOccurrences(MainLog(), "DVR MP4 export of application 'prot' is not served"), 1u);
}

}  // namespace
