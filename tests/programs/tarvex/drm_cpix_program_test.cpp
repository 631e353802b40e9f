// CENC and CBCS protection with a CPIX key server, with the real server: a
// python3 key server stand-in (cpix_stub.py) on a run-time port, ffmpeg
// publishing dash/s1 over RTMP, curl fetching the MPD, the HLS fMP4 list and
// the segments, a python3 box walker reading the init segment, and ffmpeg
// decrypting init + segments fed one after another on its standard input.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drm_program_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

const char kKeyHex[] = "00112233445566778899aabbccddeeff";
const char kKidHex[] = "112233445566778899aabbccddeeff00";

class CpixDrmTest : public test::DrmProgramTest {
 protected:
  void SetUp() override {
    DrmProgramTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartStub("/tests/programs/tarvex/cpix_stub.py", {"PORT", "LOG", "MODE"}));
  }
};

std::string PallyConGroup(const std::string& keyserver, const std::string& extra = "") {
  return "drm {\napp = dash\ntype = pallycon\nkeyserver = " + keyserver +
         "\npallycon_kms_token = SeCrEtToKeN\n" + extra + "}\n";
}

TEST_F(CpixDrmTest, PallyConCencKeyProtectsLiveDash) {
  ASSERT_NO_FATAL_FAILURE(StartWith(PallyConGroup(KeyServer() + "/cpix")));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("[drm] added DRM key for 'dash/s1' from PallyCon"); }, 40s))
      << MainLog();
  const std::vector<std::string> requests = StubRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\"method\": \"POST\", \"path\": \"/cpix/SeCrEtToKeN\""), std::string::npos)
      << requests[0];
  EXPECT_NE(requests[0].find("\"content-type\": \"application/xml\""), std::string::npos) << requests[0];
  const std::string body = test::ReadFile(stub_log_ + ".1");
  std::smatch kid;
  ASSERT_TRUE(std::regex_search(body, kid, std::regex("kid=\"([0-9a-f-]{36})\""))) << body;
  const std::string u = kid[1];
  const std::string golden =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<cpix:CPIX id=\"dash/s1\" xmlns:cpix=\"urn:dashif:org:cpix\">\n"
      "    <cpix:ContentKeyList>\n"
      "        <cpix:ContentKey kid=\"" + u + "\" />\n"
      "    </cpix:ContentKeyList>\n"
      "    <cpix:DRMSystemList>\n"
      "        <cpix:DRMSystem kid=\"" + u + "\" systemId=\"edef8ba9-79d6-4ace-a3c8-27dcd51d21ed\" />\n"
      "        <cpix:DRMSystem kid=\"" + u + "\" systemId=\"9a04f079-9840-4286-ab92-e65be0885f95\" />\n"
      "        <cpix:DRMSystem kid=\"" + u + "\" systemId=\"94ce86fb-07ff-4f43-adb8-93d2fa968ca2\" />\n"
      "    </cpix:DRMSystemList>\n"
      "</cpix:CPIX>";
  EXPECT_EQ(body, golden);

  const std::vector<std::string> paths = WaitForSegments(3);
  ASSERT_EQ(paths.size(), 4u) << Get("/dash/s1/manifest.mpd").body << MainLog();
  EXPECT_EQ(Walk(paths[0]), std::string("schm=cenc tenc=v0 pattern=00 kid=") + kKidHex +
                                " iv=- pssh=edef8ba979d64acea3c827dcd51d21ed,9a04f07998404286ab92e65be0885f95\n");
  const std::vector<std::string> media(paths.begin() + 1, paths.end());
  const int samples = SampleCount(media);
  EXPECT_GT(samples, 100);
  const Decoded decoded = Decode(paths, kKeyHex);
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.errors, "");
  EXPECT_EQ(decoded.frames, samples);
  const Decoded without = Decode(paths, "");
  EXPECT_NE(without.errors, "");
  // Neither the key, its id nor the token reaches a log.
  EXPECT_EQ(SecretsInLogs({"ABEiM0RVZneImaq7zN3u/w==", kKeyHex, "SeCrEtToKeN", kKidHex, u,
                           "11223344-5566-7788-99aa-bbccddeeff00"}),
            "");
}

TEST_F(CpixDrmTest, CbcsWithFairPlaySignalling) {
  SetMode("fairplay");
  ASSERT_NO_FATAL_FAILURE(StartWith(PallyConGroup(KeyServer() + "/cpix", "cenc_scheme_type = cbcs\n")));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("[drm] added DRM key for 'dash/s1' from PallyCon"); }, 40s))
      << MainLog();
  const std::vector<std::string> paths = WaitForSegments(3);
  ASSERT_EQ(paths.size(), 4u) << MainLog();
  // The explicit IV is the constant IV of the DASH track too.
  EXPECT_EQ(Walk(paths[0]), std::string("schm=cbcs tenc=v1 pattern=19 kid=") + kKidHex +
                                " iv=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
                                " pssh=edef8ba979d64acea3c827dcd51d21ed,9a04f07998404286ab92e65be0885f95\n");
  const Decoded decoded = Decode(paths, kKeyHex);
  EXPECT_EQ(decoded.exit_code, 0);
  EXPECT_EQ(decoded.errors, "");
  EXPECT_EQ(decoded.frames, SampleCount(std::vector<std::string>(paths.begin() + 1, paths.end())));

  // HLS fMP4: FairPlay's key line and 'cbcs' segments with that IV.
  test::HttpAnswer list;
  ASSERT_TRUE(test::WaitFor([&] { return (list = Get("/dash/s1/video.m3u8")).Has("#EXTINF"); }, 30s)) << MainLog();
  EXPECT_TRUE(list.Has("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k1\",KEYFORMAT=\"com.apple.streamingkeydelivery\","
                       "KEYFORMATVERSIONS=\"1\""))
      << list.body;
  std::smatch map;
  ASSERT_TRUE(std::regex_search(list.body, map, std::regex("#EXT-X-MAP:URI=\"([^\"]+)\""))) << list.body;
  const test::HttpAnswer init = Get("/dash/s1/" + map[1].str());
  ASSERT_EQ(init.status, 200);
  const std::string init_path = dir_.File("hls-init.mp4");
  test::WriteFile(init_path, init.body);
  EXPECT_NE(Walk(init_path).find("schm=cbcs tenc=v1 pattern=19 kid=" + std::string(kKidHex) +
                                 " iv=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
            std::string::npos);
  std::vector<std::string> hls = {init_path};
  std::istringstream lines(list.body);
  std::string line;
  while (std::getline(lines, line) && hls.size() < 3) {
    if (line.empty() || line[0] == '#') continue;
    const test::HttpAnswer segment = Get("/dash/s1/" + line);
    ASSERT_EQ(segment.status, 200) << line;
    hls.push_back(dir_.File("hls" + std::to_string(hls.size())));
    test::WriteFile(hls.back(), segment.body);
  }
  ASSERT_EQ(hls.size(), 3u);
  const Decoded fmp4 = Decode(hls, kKeyHex);
  EXPECT_EQ(fmp4.errors, "");
  EXPECT_EQ(fmp4.frames, SampleCount(std::vector<std::string>(hls.begin() + 1, hls.end())));
}

// A key server that keeps failing, in each way it can (refusing the
// request, erring, answering garbage, refusing the connection): nothing is
// served meanwhile, never a clear segment (the lists answer 503 with
// Retry-After); the server is asked again at most every 2 s, less often as
// it goes on; at the default level the first failure is one line with the
// address and the reason, and the key's arrival one more.
TEST_F(CpixDrmTest, FailingKeyServerIsAskedAtItsPaceAndToldOnce) {
  struct Case {
    std::string mode;  // "down": nothing listens
    std::string reason;
  };
  const Case cases[] = {
      {"403", "status 403"},
      {"500", "status 500"},
      {"garbage", "response processing failed: body_len=16"},
      {"down", "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const int down = StubPort();
    const std::string url = c.mode == "down" ? "http://127.0.0.1:" + std::to_string(down) + "/cpix"
                                              : KeyServer() + "/cpix";
    SetMode(c.mode == "down" ? "key" : c.mode);
    const size_t asked_before = StubRequests().size();
    ASSERT_NO_FATAL_FAILURE(StartWith(PallyConGroup(url), "info"));
    const std::regex first("E: \\[drm\\] PallyCon key server url='" + std::regex_replace(url, std::regex("\\."), "\\.") +
                           "/\\*\\*\\*' gives no key for 'dash/s1': [^\\n]*" + c.reason);
    ASSERT_TRUE(test::WaitFor([&] { return std::regex_search(MainLog(), first); }, 40s)) << MainLog();
    // The packager's first segment begins the wait.
    ASSERT_TRUE(test::WaitFor([&] { return Get("/dash/s1/manifest.mpd", 5s).status == 503; }, 30s)) << MainLog();
    const size_t lines_before = test::CountOccurrences(MainLog(), "\n");
    const auto started = std::chrono::steady_clock::now();
    // 500 ms apart for 20 s: no segment, never a clear one.
    for (int i = 0; i < 40; ++i) {
      const test::HttpAnswer mpd = Get("/dash/s1/manifest.mpd", 5s);
      EXPECT_EQ(mpd.status, 503) << mpd.body;
      EXPECT_EQ(mpd.Header("Retry-After"), "2");
      EXPECT_EQ(Get("/dash/s1/video.m3u8", 5s).body.find("#EXTINF"), std::string::npos);
      std::this_thread::sleep_for(500ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (c.mode != "down") {
      const size_t asked = StubRequests().size() - asked_before;
      RecordProperty("requests_" + c.mode, static_cast<int>(asked));
      EXPECT_GE(asked, 2u);
      // Every 2 s at most (one more for the first), fewer as it goes on.
      EXPECT_LE(asked, static_cast<size_t>(seconds / 2) + 2) << seconds;
    }
    const std::string log = MainLog();
    EXPECT_EQ(test::CountOccurrences(log, "gives no key for 'dash/s1'"), 1u) << log;
    EXPECT_EQ(test::CountOccurrences(log, "[drm] no key for 'dash/s1' yet"), 0u) << "told by the failure";
    EXPECT_LE(test::CountOccurrences(log, "\n") - lines_before, 2u) << log;
    if (c.mode != "down") {
      // The key server answers again: the key comes, one line says so.
      SetMode("key");
      EXPECT_TRUE(test::WaitFor([&] { return Logged("[drm] key for 'dash/s1' arrived after "); }, 30s)) << MainLog();
      EXPECT_TRUE(test::WaitFor([&] { return Get("/dash/s1/manifest.mpd", 5s).status == 200; }, 30s));
    }
    EXPECT_EQ(SecretsInLogs({"SeCrEtToKeN"}), "");
    StopServerAndLog();
  }
}

// A key server that is down (nothing listens on its port): at verbose
// level each refused connect names the address and the reason; at the
// default level most of a minute of it, players asking all along, writes
// the wait's line and hardly more, never a line per attempt.
TEST_F(CpixDrmTest, DownKeyServerLogsTheWaitNotEachAttempt) {
  const int down = StubPort();
  const std::string group = PallyConGroup("http://127.0.0.1:" + std::to_string(down) + "/cpix");
  ASSERT_NO_FATAL_FAILURE(StartWith(group, "verbose"));
  const std::regex named("failed to connect to [^\\n]*'127\\.0\\.0\\.1:" + std::to_string(down) +
                         "' s=[0-9]+: Connection refused \\(111\\)");
  EXPECT_TRUE(test::WaitFor([&] { return std::regex_search(MainLog(), named); }, 40s)) << MainLog();
  EXPECT_EQ(MainLog().find("opt_val"), std::string::npos);
  StopServerAndLog();

  ASSERT_NO_FATAL_FAILURE(StartWith(group, "info"));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("gives no key for 'dash/s1': cannot connect to"); }, 40s))
      << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return Get("/dash/s1/manifest.mpd", 5s).status == 503; }, 30s)) << MainLog();
  const size_t before = MainLog().size();
  // 45 s more (the publisher sends 60 s): the key server down for most of
  // a minute.
  for (int i = 0; i < 45; ++i) {
    EXPECT_EQ(Get("/dash/s1/manifest.mpd", 5s).status, 503);
    std::this_thread::sleep_for(1s);
  }
  const std::string during = MainLog().substr(before);
  const size_t lines = test::CountOccurrences(during, "\n");
  RecordProperty("lines_in_60_s", static_cast<int>(lines));
  EXPECT_LE(lines, 4u) << during;
}

TEST_F(CpixDrmTest, TwoContentKeysFailTheKey) {
  SetMode("two");
  ASSERT_NO_FATAL_FAILURE(StartWith(PallyConGroup(KeyServer() + "/cpix")));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("gives no key for 'dash/s1': keys received=2 expected=1") ||
                                          Logged("gives no key for 'dash/s1': response processing failed"); },
                            40s))
      << MainLog();
  EXPECT_EQ(MainLog().find("ABEiM0RVZneImaq7zN3u/w=="), std::string::npos);
}

TEST_F(CpixDrmTest, EzDrmGetsItsKeyWithAQuery) {
  ASSERT_NO_FATAL_FAILURE(StartWith("drm {\napp = dash\ntype = ezdrm\nkeyserver = " + KeyServer() +
                                    "/gen\nuser = ezUser7\npassword = ezPassw0rd\n}\n"));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("[drm] added DRM key for 'dash/s1' from EzDRM"); }, 40s))
      << MainLog();
  const std::vector<std::string> requests = StubRequests();
  ASSERT_EQ(requests.size(), 1u);
  std::smatch kid;
  ASSERT_TRUE(std::regex_search(requests[0], kid, std::regex("\"method\": \"GET\", \"path\": \"/gen\\?k=([0-9a-f-]{36})"
                                                             "&u=ezUser7&p=ezPassw0rd&c=ZGFzaC9zMQ%3D%3D\"")))
      << requests[0];
  const std::vector<std::string> paths = WaitForSegments(1);
  ASSERT_EQ(paths.size(), 2u) << MainLog();
  EXPECT_EQ(Decode(paths, kKeyHex).errors, "");
  // The credentials, the key id asked for and the key reach no log.
  EXPECT_EQ(SecretsInLogs({"ezUser7", "ezPassw0rd", kid[1].str(), kKidHex, kKeyHex, "ABEiM0RVZneImaq7zN3u/w=="}), "");
}

// Local VOD on app "dash": HLS fMP4 made on request from movie.mp4 waits for
// the key server, then init and segment decrypt with the key.
class CpixVodTest : public CpixDrmTest {
 protected:
  void StartVod(const std::string& mode) {
    SetMode(mode);
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_);
    ASSERT_TRUE(test::MakeShortVodMovie(root_ + "/movie.mp4"));
    test::WriteFile(conf_ + "/drm.conf", PallyConGroup(KeyServer() + "/cpix"));
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"v1\",\"Routes\":[{\"path\":"
                           "\"/dash/\",\"origin\":\"file://" + root_ + "/\"}]}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nmax_cache_size = 64\nlogging = verbose\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }
  // The video list of the fMP4 master, fetched in the master's session.
  test::HttpAnswer VideoList(std::string& query) {
    const test::HttpAnswer master = Get("/dash/movie.mp4/playlist_fmp4.m3u8", 20s);
    std::smatch uri;
    if (master.status != 200 || !std::regex_search(master.body, uri, std::regex("\n([^#\n]*video[^\n]*)\n"))) {
      return master;
    }
    const std::string line = uri[1];
    const size_t q = line.find('?');
    query = q == std::string::npos ? "" : line.substr(q);
    return Get("/dash/movie.mp4/" + line, 20s);
  }
  std::string root_;
};

TEST_F(CpixVodTest, SegmentsWaitForTheKeyAndDecrypt) {
  ASSERT_NO_FATAL_FAILURE(StartVod("fairplay"));
  std::string query;
  const test::HttpAnswer list = VideoList(query);
  ASSERT_EQ(list.status, 200) << list.body << MainLog();
  EXPECT_TRUE(list.Has("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k1\"")) << list.body;
  std::smatch map;
  ASSERT_TRUE(std::regex_search(list.body, map, std::regex("#EXT-X-MAP:URI=\"([^\"]+)\""))) << list.body;
  std::smatch first;
  ASSERT_TRUE(std::regex_search(list.body, first, std::regex("\n(v_0_0\\.mp4[^\n]*)\n"))) << list.body;
  std::vector<std::string> paths;
  for (const std::string& name : {map[1].str(), first[1].str()}) {
    const test::HttpAnswer fetched = Get("/dash/movie.mp4/" + name, 20s);
    ASSERT_EQ(fetched.status, 200) << name << MainLog();
    paths.push_back(dir_.File("vod" + std::to_string(paths.size())));
    test::WriteFile(paths.back(), fetched.body);
  }
  EXPECT_NE(Walk(paths[0]).find("schm=cbcs tenc=v1 pattern=19 kid=" + std::string(kKidHex) +
                                " iv=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
            std::string::npos);
  const Decoded decoded = Decode(paths, kKeyHex);
  EXPECT_EQ(decoded.errors, "");
  EXPECT_EQ(decoded.frames, SampleCount({paths[1]}));
  EXPECT_GT(decoded.frames, 0);
  EXPECT_NE(Decode(paths, "").errors, "");
  EXPECT_EQ(StubRequests().size(), 1u);
}

TEST_F(CpixVodTest, FailingKeyServerFailsTheRequestsNeverClear) {
  ASSERT_NO_FATAL_FAILURE(StartVod("500"));
  std::string query;
  const test::HttpAnswer list = VideoList(query);
  EXPECT_NE(list.status, 200) << list.body;
  EXPECT_TRUE(Logged("gives no key for") && Logged("status 500")) << MainLog();
  const size_t asked = StubRequests().size();
  EXPECT_GE(asked, 1u);
  // Later requests fail at once too, without asking the server again.
  const test::HttpAnswer chunk = Get("/dash/movie.mp4/v_0_0.mp4", 20s);
  EXPECT_NE(chunk.status, 200);
  EXPECT_EQ(chunk.body.find("mdat"), std::string::npos);
  EXPECT_EQ(StubRequests().size(), asked);
}

}  // namespace
