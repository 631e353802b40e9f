// CENC and CBCS protection with a CPIX key server, with the real server: a
// python3 key server stand-in (cpix_stub.py) on a run-time port, ffmpeg
// publishing dash/s1 over RTMP, curl fetching the MPD, the HLS fMP4 list and
// the segments, a python3 box walker reading the init segment, and ffmpeg
// decrypting init + segments fed one after another on its standard input.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_http_fixture.h"
#include "program_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

const char kKeyHex[] = "00112233445566778899aabbccddeeff";
const char kKidHex[] = "112233445566778899aabbccddeeff00";

// Prints what an init segment signals: "schm=cenc tenc=v0 pattern=00
// kid=<hex> iv=<hex or -> pssh=<system ids in order>".
const char* kInitWalker = R"PY(
import struct, sys

data = open(sys.argv[1], 'rb').read()

def boxes(start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        assert size >= 8 and pos + size <= end, 'box size at %d' % pos
        yield kind.decode('latin-1'), pos + 8, pos + size
        pos += size

found = {}
pssh = []
def walk(start, end):
    for kind, s, e in boxes(start, end):
        if kind == 'pssh':
            pssh.append(data[s + 4:s + 20].hex())
        if kind in ('schm', 'tenc'):
            found[kind] = (s, e)
        if kind in ('moov', 'trak', 'mdia', 'minf', 'stbl', 'sinf', 'schi'):
            walk(s, e)
        if kind == 'stsd':
            walk(s + 8, e)
        if kind in ('encv', 'enca'):
            walk(s + (78 if kind == 'encv' else 28), e)

walk(0, len(data))
s, e = found['schm']
scheme = data[s + 4:s + 8].decode()
s, e = found['tenc']
version = data[s]
pattern = data[s + 5]
kid = data[s + 8:s + 24].hex()
iv = data[s + 25:s + 41].hex() if version == 1 and data[s + 24] == 16 else '-'
print('schm=%s tenc=v%d pattern=%02x kid=%s iv=%s pssh=%s' % (scheme, version, pattern, kid, iv, ','.join(pssh)))
)PY";

// The sample count of the media segments given (trun sample counts).
const char* kSampleCounter = R"PY(
import struct, sys
total = 0
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    def boxes(start, end):
        pos = start
        while pos + 8 <= end:
            size, kind = struct.unpack('>I4s', data[pos:pos + 8])
            yield kind.decode('latin-1'), pos + 8, pos + size
            pos += size
    for kind, s, e in boxes(0, len(data)):
        if kind == 'moof':
            for k2, s2, e2 in boxes(s, e):
                if k2 == 'traf':
                    for k3, s3, e3 in boxes(s2, e2):
                        if k3 == 'trun':
                            total += struct.unpack('>I', data[s3 + 4:s3 + 8])[0]
print(total)
)PY";

std::string Script(test::TempDir& dir, const std::string& name, const char* text) {
  const std::string path = dir.File(name);
  test::WriteFile(path, text);
  return path;
}

class CpixDrmTest : public test::LiveHttpTest {
 protected:
  void SetUp() override {
    LiveHttpTest::SetUp();
    do key_port_ = test::FreeTcpPort();
    while (key_port_ == port_ || key_port_ == rtmp_plain_ || key_port_ == rtmp_tls_);
    stub_log_ = dir_.File("stub.log");
    mode_ = dir_.File("stub.mode");
    SetMode("key");
    stub_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) +
                                                         "/tests/programs/tarvex/cpix_stub.py",
                                                     std::to_string(key_port_), stub_log_, mode_});
    ASSERT_TRUE(test::WaitFor(
        [&] {
          const std::vector<std::string> args = {"-s", "-o", "/dev/null", "-m", "2", "-w", "%{http_code}",
                                                 KeyServer() + "/ping"};
          return test::Run("/usr/bin/curl", args, 5s).output == "200";
        },
        10s));
  }
  void TearDown() override {
    LiveHttpTest::TearDown();
    if (stub_) {
      stub_->Signal(SIGTERM);
      stub_->Wait(10s);
    }
  }
  std::string KeyServer() const { return "http://127.0.0.1:" + std::to_string(key_port_); }
  void SetMode(const std::string& mode) { test::WriteFile(mode_, mode); }
  // The server with drm.conf and an app "dash" with DASH and HLS fMP4.
  void StartWith(const std::string& drm_conf) {
    test::WriteFile(conf_ + "/drm.conf", drm_conf);
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(
        rules,
        "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
        "\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
            "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":["
            "{\"app\":\"dash\",\"duration\":2,\"protocols\":[\"DASH\",\"HLS_FMP4\",\"RTMP\"],\"chunk_count\":6}]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 128\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor(
        [&] { return Logged(ListeningLine()) && Logged("new interface information comes from panel"); }, 30s))
        << MainLog();
    Publish("dash");
  }
  // The stub's request lines (JSON), in arrival order.
  std::vector<std::string> StubRequests() const {
    std::vector<std::string> lines;
    std::string text = test::ReadFile(stub_log_);
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // The video representation's init and first count media segments, each
  // written to a file; their paths, init first. Empty when the MPD has no
  // such segments yet.
  std::vector<std::string> DashVideoSegments(size_t count) {
    const test::HttpAnswer mpd = Get("/dash/s1/manifest.mpd");
    std::smatch rep;
    const std::regex video("<Representation id=\"v_[^\"]*\" mimeType=\"video/mp4\"[^>]*>.*?</Representation>");
    if (mpd.status != 200 || !std::regex_search(mpd.body, rep, video)) return {};
    const std::string text = rep[0];
    std::smatch media, init;
    if (!std::regex_search(text, media, std::regex("media=\"([^\"]*)\"")) ||
        !std::regex_search(text, init, std::regex("initialization=\"([^\"]*)\""))) {
      return {};
    }
    std::vector<std::string> names = {init[1]};
    std::string rest = text;
    std::smatch s;
    uint64_t t = 0;
    const std::regex element("<S (t=\"(\\d+)\" )?d=\"(\\d+)\"( r=\"(\\d+)\")?/>");
    while (names.size() < count + 1 && std::regex_search(rest, s, element)) {
      if (s[2].matched) t = std::stoull(s[2]);
      const uint64_t d = std::stoull(s[3]);
      const uint64_t r = s[5].matched ? std::stoull(s[5]) : 0;
      for (uint64_t i = 0; i <= r && names.size() < count + 1; ++i, t += d) {
        names.push_back(std::regex_replace(media[1].str(), std::regex("\\$Time\\$"), std::to_string(t)));
      }
      rest = s.suffix();
    }
    if (names.size() < count + 1) return {};
    std::vector<std::string> paths;
    for (const std::string& name : names) {
      const test::HttpAnswer fetched = Get("/dash/s1/" + name);
      if (fetched.status != 200) return {};
      paths.push_back(dir_.File("seg" + std::to_string(++saved_)));
      test::WriteFile(paths.back(), fetched.body);
    }
    return paths;
  }
  // ffmpeg reading the files one after another on its standard input:
  // (exit code, error output, decoded frame count).
  struct Decoded {
    int exit_code = -1;
    std::string errors;
    int frames = 0;
  };
  Decoded Decode(const std::vector<std::string>& paths, const std::string& key) {
    std::string cat = "cat";
    for (const std::string& path : paths) cat += " " + path;
    const std::string errors = dir_.File("ffmpeg" + std::to_string(++saved_) + ".err");
    const test::RunResult run = test::Run(
        "/bin/sh",
        {"-c", cat + " | ffmpeg -nostdin -v error " + (key.empty() ? "" : "-decryption_key " + key) +
                   " -i - -map 0:v -f framemd5 - 2>" + errors},
        120s);
    Decoded decoded;
    decoded.exit_code = run.exit_code;
    decoded.errors = test::ReadFile(errors);
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) decoded.frames += !line.empty() && line[0] != '#';
    return decoded;
  }
  std::string Walk(const std::string& init) {
    return test::Run("/usr/bin/python3", {Script(dir_, "walker.py", kInitWalker), init}, 30s).output;
  }
  int SampleCount(const std::vector<std::string>& segments) {
    std::vector<std::string> args = {Script(dir_, "counter.py", kSampleCounter)};
    args.insert(args.end(), segments.begin(), segments.end());
    return std::atoi(test::Run("/usr/bin/python3", args, 30s).output.c_str());
  }
  std::vector<std::string> WaitForSegments(size_t count) {
    std::vector<std::string> paths;
    test::WaitFor([&] { return !(paths = DashVideoSegments(count)).empty(); }, 40s);
    return paths;
  }

  int key_port_ = 0;
  int saved_ = 0;
  std::string stub_log_;
  std::string mode_;
  std::unique_ptr<test::ChildProcess> stub_;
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
  // Neither the key nor the token reaches the log.
  EXPECT_EQ(MainLog().find("ABEiM0RVZneImaq7zN3u/w=="), std::string::npos);
  EXPECT_EQ(MainLog().find("SeCrEtToKeN"), std::string::npos);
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

TEST_F(CpixDrmTest, FailingKeyServerIsAskedFourTimesAndNothingIsServed) {
  SetMode("500");
  ASSERT_NO_FATAL_FAILURE(StartWith(PallyConGroup(KeyServer() + "/cpix")));
  const std::regex last("failed to get PallyCon DRM keys for='dash/s1' cpi=0/0 url='[^']*' retry=3 status=500");
  ASSERT_TRUE(test::WaitFor([&] { return std::regex_search(MainLog(), last); }, 40s)) << MainLog();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(StubRequests().size(), 4u);
  EXPECT_EQ(MainLog().find("retry=4"), std::string::npos);
  EXPECT_EQ(MainLog().find("SeCrEtToKeN"), std::string::npos);
  // Protected and without key: no segment, never a clear one (the lists
  // wait for a first segment that does not come).
  const test::HttpAnswer mpd = Get("/dash/s1/manifest.mpd", 8s);
  EXPECT_EQ(mpd.body.find("<S "), std::string::npos) << mpd.body;
  EXPECT_TRUE(Logged("failed to add cenc video init segment for [dash/s1]")) << MainLog();
  EXPECT_EQ(Get("/dash/s1/video.m3u8", 8s).body.find("#EXTINF"), std::string::npos);
}

TEST_F(CpixDrmTest, TwoContentKeysFailTheKey) {
  SetMode("two");
  ASSERT_NO_FATAL_FAILURE(StartWith(PallyConGroup(KeyServer() + "/cpix")));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("[drm] PallyCon response processing failed for='dash/s1'"); }, 40s))
      << MainLog();
  EXPECT_EQ(StubRequests().size(), 1u);
  EXPECT_EQ(MainLog().find("ABEiM0RVZneImaq7zN3u/w=="), std::string::npos);
}

TEST_F(CpixDrmTest, EzDrmGetsItsKeyWithAQuery) {
  ASSERT_NO_FATAL_FAILURE(
      StartWith("drm {\napp = dash\ntype = ezdrm\nkeyserver = " + KeyServer() + "/gen\nuser = u\npassword = p\n}\n"));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("[drm] added DRM key for 'dash/s1' from EzDRM"); }, 40s))
      << MainLog();
  const std::vector<std::string> requests = StubRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(std::regex_search(requests[0], std::regex("\"method\": \"GET\", \"path\": \"/gen\\?k=[0-9a-f-]{36}"
                                                        "&u=u&p=p&c=ZGFzaC9zMQ%3D%3D\"")))
      << requests[0];
  const std::vector<std::string> paths = WaitForSegments(1);
  ASSERT_EQ(paths.size(), 2u) << MainLog();
  EXPECT_EQ(Decode(paths, kKeyHex).errors, "");
  EXPECT_EQ(MainLog().find("&p=p"), std::string::npos);
}

// Local VOD on app "dash": HLS fMP4 made on request from movie.mp4 waits for
// the key server, then init and segment decrypt with the key.
class CpixVodTest : public CpixDrmTest {
 protected:
  void StartVod(const std::string& mode) {
    SetMode(mode);
    root_ = dir_.File("root");
    ASSERT_EQ(test::Run("/bin/sh",
                        {"-c", "mkdir -p '" + root_ + "' && cd '" + root_ +
                                   "' && ffmpeg -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                                   "-i sine=frequency=440 -t 4 -c:v libx264 -preset ultrafast -g 50 -c:a aac "
                                   "-shortest movie.mp4 && echo ok"},
                        60s)
                  .output,
              "ok\n");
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
  ASSERT_TRUE(std::regex_search(list.body, first, std::regex("\n(v_0_0\\.fmp4[^\n]*)\n"))) << list.body;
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
  EXPECT_TRUE(Logged("retry=3 status=500")) << MainLog();
  EXPECT_EQ(StubRequests().size(), 4u);
  // Later requests fail at once too, without asking the server again.
  const test::HttpAnswer chunk = Get("/dash/movie.mp4/v_0_0.fmp4", 20s);
  EXPECT_NE(chunk.status, 200);
  EXPECT_EQ(chunk.body.find("mdat"), std::string::npos);
  EXPECT_EQ(StubRequests().size(), 4u);
}

}  // namespace
