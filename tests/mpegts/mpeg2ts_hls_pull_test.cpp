// The HLS pull player over real connections: ffmpeg's HLS output (MPEG-TS
// chunks, AES-128 with and without an IV, a master playlist) served by
// python3's http.server, and the scripted stub for what ffmpeg cannot make
// (packed audio, keep-alive, failing chunks, redirected keys, bodies whose
// length is wrong or missing).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/base/time_service.h"
#include "core/client/http_stub_fixture.h"
#include "formats/id3_timestamp.h"
#include "mpegts/mpeg2ts_camera_manager.h"
#include "mpegts/mpeg2ts_hls_player.h"
#include "pull_stub_support.h"

namespace {

using namespace pulltest;
using requestortest::HttpStub;

class FakeClock final : public ITimeService {
 public:
  int64_t Now() override { return now; }
  int64_t now = 1700000000;
};

UDPCameraInfo Camera(const std::string& url) {
  UDPCameraInfo c;
  c.id = "p1";
  c.protocol = CameraProtocol::kHls;
  c.url = url;
  return c;
}

// One request, one answer; the connection stays open.
std::string Answer(const std::string& reply) { return R"([{"read":1},{"send":)" + BinaryJson(reply) + "}]"; }

std::string Playlist(uint32_t first, const std::vector<std::string>& uris, const std::string& extra = "") {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n" + extra;
  for (const std::string& uri : uris) text += "#EXTINF:2.0,\n" + uri + "\n";
  return text;
}

Bytes Encrypt(const Bytes& plain, const uint8_t key[16], uint64_t sequence) {
  uint8_t iv[16] = {};
  for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<uint8_t>(sequence >> (8 * i));
  Bytes cipher(plain.size() + 16);
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int n = 0, last = 0;
  EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, key, iv);
  EVP_EncryptUpdate(context, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(context, cipher.data() + n, &last);
  EVP_CIPHER_CTX_free(context);
  cipher.resize(static_cast<size_t>(n + last));
  return cipher;
}

class HlsPullTest : public requestortest::StubTest {
 protected:
  void Play(const std::string& url) {
    const UDPCameraInfo camera = Camera(url);
    cameras_.SetCameras({camera}, "c1");
    std::vector<UDPCameraInfo> list;
    std::string hash;
    cameras_.GetCamerasByProtocol(list, hash, Mpeg2TsCameraThread::kProtocolMask, 0, 1);
    processor_.ApplyCameras(list, hash);
  }
  bool Until(const std::function<bool()>& done, int seconds = 20) {
    return Pump(processor_, done, std::chrono::seconds(seconds));
  }
  size_t PesOn(uint16_t pid) const {
    size_t n = 0;
    for (const auto& p : listener_.pes) n += p.pid == pid;
    return n;
  }
  void Configure(const std::string& lines) {
    std::istringstream in(lines);
    ASSERT_EQ(LoadConfigFile(in, GetConfig()), 0);
  }

  FakeClock clock_;
  Mpeg2TsCameraManager cameras_;
  tsdemux::RecordingListener listener_;
  Mpeg2TSProcessor processor_{&cameras_, &clock_, &listener_};
};

// ffmpeg's live HLS output of 6 s (no end tag) in dir, served by
// python3 -m http.server on a free port.
class FfmpegOrigin {
 public:
  FfmpegOrigin(const std::string& dir, const std::vector<std::string>& hls_args, const std::string& playlist)
      : dir_(dir) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=s=320x180:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-t", "6",
                                     "-c:v", "libx264", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1",
                                     "-hls_list_size", "6", "-hls_flags", "omit_endlist"};
    args.insert(args.end(), hls_args.begin(), hls_args.end());
    args.push_back(dir + "/" + playlist);
    made_ = test::Run("/usr/bin/ffmpeg", args, std::chrono::seconds(120)).exit_code == 0;
    port_ = test::FreeTcpPort();
    server_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{"-m", "http.server", "-b", "127.0.0.1", std::to_string(port_), "-d", dir},
        dir + "/server.out");
    // Ready once it answers.
    ready_ = test::WaitFor([&] {
      return test::Run("/usr/bin/curl", {"-sf", "-o", "/dev/null", Url(playlist)}, std::chrono::seconds(5))
                 .exit_code == 0;
    });
  }
  bool Ready() const { return made_ && ready_; }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  std::string dir_;
  int port_ = 0;
  bool made_ = false;
  bool ready_ = false;
  std::unique_ptr<test::ChildProcess> server_;
};

}  // namespace

TEST_F(HlsPullTest, FfmpegMpegTsChunksGiveVideoAndAudio) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* playlist;  // written by ffmpeg
    const char* camera;    // what the camera pulls
    bool key;              // write k.info (with the IV line when iv is set)
    bool iv;
  };
  const Case cases[] = {
      {"plain", {}, "i.m3u8", "i.m3u8", false, false},
      {"aes-128 with iv", {}, "i.m3u8", "i.m3u8", true, true},
      {"aes-128 without iv", {}, "i.m3u8", "i.m3u8", true, false},
      {"master", {"-master_pl_name", "m.m3u8"}, "i.m3u8", "m.m3u8", false, false},
  };
  for (const Case& c : cases) {
    const std::string dir = StubDir(std::string("o") + std::to_string(&c - cases));
    std::vector<std::string> args = c.args;
    if (c.key) {
      test::WriteFile(dir + "/k.key", "0123456789abcdef");
      test::WriteFile(dir + "/k.info", "k.key\n" + dir + "/k.key\n" +
                                           (c.iv ? "0123456789abcdef0123456789abcdef\n" : std::string()));
      args.insert(args.end(), {"-hls_key_info_file", dir + "/k.info"});
    }
    FfmpegOrigin origin(dir, args, c.playlist);
    ASSERT_TRUE(origin.Ready()) << c.name;
    listener_.pes.clear();
    listener_.types.clear();
    Play(origin.Url(c.camera));
    ASSERT_TRUE(Until([&] { return PesOn(256) >= 10 && PesOn(257) >= 2; })) << c.name << "\n" << Log();
    EXPECT_EQ(listener_.types.at(256), 0x1B) << c.name;
    EXPECT_EQ(listener_.types.at(257), 0x0F) << c.name;
    // Whole H.264 access units: each starts with a start code.
    for (const auto& p : listener_.pes) {
      if (p.pid != 256) continue;
      ASSERT_GE(p.data.size(), 4u);
      EXPECT_EQ(p.data[0] | p.data[1], 0) << c.name;
    }
    EXPECT_EQ(Log().find("failed to decrypt"), std::string::npos) << c.name;
    processor_.ApplyCameras({}, std::string("none") + c.name);
  }
}

TEST_F(HlsPullTest, PackedAacChunkGivesOnePesWithTheId3Timestamp) {
  // ID3v2.4: the transportStreamTimestamp PRIV (900000) and a TIT2 frame.
  Bytes tag(kId3TimestampTagSize);
  WriteId3TimestampTag(tag.data());
  WriteId3TransportStreamTimestamp(tag.data() + kId3TimestampTemplateSize, 900000);
  const Bytes title = {'T', 'I', 'T', '2', 0, 0, 0, 3, 0, 0, 3, 'h', 'i'};
  tag.insert(tag.end(), title.begin(), title.end());
  WriteId3SynchsafeSize(static_cast<uint32_t>(tag.size() - 10), tag.data() + 6);
  const Bytes adts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC, 1, 2, 3, 4};
  Bytes chunk = tag;
  chunk.insert(chunk.end(), adts.begin(), adts.end());
  const std::string playlist = Ok(Playlist(3, {"a3.aac"}));
  HttpStub stub(StubDir("s"), "[" + Answer(playlist) + "," + Answer(Ok(Text(chunk))) + "," + Answer(playlist) + "]");
  Play("http://127.0.0.1:" + std::to_string(stub.port()) + "/live/i.m3u8");
  ASSERT_TRUE(Until([&] { return !listener_.pes.empty() && stub.Connections() >= 3; })) << Log();
  ASSERT_EQ(listener_.pes.size(), 1u);
  EXPECT_EQ(listener_.pes[0].pid, 257);
  EXPECT_EQ(listener_.pes[0].pts, 900000);
  EXPECT_EQ(listener_.pes[0].dts, -1);
  EXPECT_EQ(listener_.pes[0].data, adts);
  EXPECT_EQ(listener_.types, (Mpeg2tsTypeMap{{257, 0x0F}}));
  EXPECT_EQ(stub.Requests(1).rfind("GET /live/a3.aac HTTP/1.1\r\n", 0), 0u);
  Mpeg2tsProgramsInfo info;
  processor_.FindCamera("p1")->GetProgramsInfo(info);
  EXPECT_EQ(info.programs.at(4095).at(256), 0x0F);
}

TEST_F(HlsPullTest, KeepAliveCarriesPlaylistAndChunksOnOneConnection) {
  Configure("hls_pull_in_keep_alive_mode_enabled = true\n");
  HttpStub other(StubDir("o"), "[" + Answer(Ok(Text(SmallStream(3)))) + "]");
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/s2.ts";
  const std::string first = Ok(Playlist(1, {"s1.ts"}));
  const std::string second = Ok(Playlist(1, {"s1.ts", elsewhere}));
  const std::string script = R"([[{"read":1},{"send":)" + BinaryJson(first) + R"(},{"read":1},{"send":)" +
                             BinaryJson(Ok(Text(SmallStream(3)))) + R"(},{"read":1},{"send":)" + BinaryJson(second) +
                             "}]," + Answer(second) + "]";
  HttpStub stub(StubDir("s"), script);
  Play("http://127.0.0.1:" + std::to_string(stub.port()) + "/i.m3u8");
  ASSERT_TRUE(Until([&] { return other.Connections() >= 1 && !other.Requests(0).empty() && listener_.pes.size() >= 4; }))
      << Log();
  const std::string kept = stub.Requests(0);
  EXPECT_EQ(test::CountOccurrences(kept, "GET /i.m3u8 HTTP/1.1\r\n"), 2u) << kept;
  EXPECT_EQ(test::CountOccurrences(kept, "GET /s1.ts HTTP/1.1\r\n"), 1u) << kept;
  EXPECT_EQ(test::CountOccurrences(kept, "Connection: Keep-Alive\r\n"), 3u) << kept;
  EXPECT_EQ(other.Requests(0).rfind("GET /s2.ts HTTP/1.1\r\nHost: localhost:" + std::to_string(other.port()), 0), 0u);
}

TEST_F(HlsPullTest, FailedChunkIsSkippedAndThePlaylistReloadedAtOnce) {
  const std::string playlist = Ok(Playlist(1, {"s1.ts"}));
  HttpStub stub(StubDir("s"), "[" + Answer(playlist) + "," +
                                  Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n") + "," +
                                  Answer(playlist) + "]");
  const std::string url = "http://user:pw@127.0.0.1:" + std::to_string(stub.port()) + "/i.m3u8";
  Play(url);
  ASSERT_TRUE(Until([&] { return stub.Connections() >= 3 && !stub.Requests(2).empty(); }, 10)) << Log();
  EXPECT_EQ(stub.Requests(2).rfind("GET /i.m3u8 HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(Log().find("http error code=404 for url='http://user:***@127.0.0.1:" + std::to_string(stub.port()) +
                       "/s1.ts' hls camera s="),
            std::string::npos)
      << Log();
  EXPECT_EQ(Log().find(":pw@"), std::string::npos);
}

TEST_F(HlsPullTest, KeyBehindARedirectIsFetchedOnce) {
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  HttpStub key_origin(StubDir("k"), "[" + Answer(Ok(std::string(key, key + 16))) + "]");
  const std::string key_line = "#EXT-X-KEY:METHOD=AES-128,URI=\"/key?id=1\"\n";
  const std::string target = "http://127.0.0.1:" + std::to_string(key_origin.port()) + "/real.key";
  const std::string script =
      "[" + Answer(Ok(Playlist(1, {"s1.ts", "s2.ts"}, key_line))) + "," +
      Answer("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n") + "," +
      Answer(Ok(Text(Encrypt(SmallStream(2), key, 2)))) + "," +
      Answer(Ok(Playlist(1, {"s1.ts", "s2.ts", "s3.ts"}, key_line))) + "," +
      Answer(Ok(Text(Encrypt(SmallStream(3), key, 3)))) + "," +
      Answer(Ok(Playlist(1, {"s1.ts", "s2.ts", "s3.ts"}, key_line))) + "]";
  HttpStub stub(StubDir("s"), script);
  Play("http://127.0.0.1:" + std::to_string(stub.port()) + "/live/i.m3u8");
  ASSERT_TRUE(Until([&] { return stub.Connections() >= 6 && !stub.Requests(5).empty(); })) << Log();
  EXPECT_EQ(stub.Requests(1).rfind("GET /key?id=1 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(stub.Requests(4).rfind("GET /live/s3.ts HTTP/1.1\r\n", 0), 0u) << stub.Requests(4);
  EXPECT_EQ(key_origin.Connections(), 1);
  EXPECT_EQ(Log().find("existing encryption key requested again"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("failed to decrypt"), std::string::npos) << Log();
  EXPECT_GE(listener_.pes.size(), 3u);
}

TEST_F(HlsPullTest, BodiesOfWrongOrMissingLength) {
  struct Case {
    const char* name;
    std::string chunk_reply;  // answer to the chunk request (second connection)
    std::string playlist_reply;
    std::string line;         // logged
    int connections;          // the player opens at least this many
  };
  const std::string playlist = Ok(Playlist(1, {"s1.ts"}));
  const Case cases[] = {
      // Complete at once: the playlist is loaded again without waiting.
      {"empty chunk", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", playlist, "downloaded chunk=", 3},
      {"longer than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + std::string(20, 'G'), playlist,
       "remained_chunk_body_size_=10 received=20", 2},
      {"playlist without a length", "", "HTTP/1.1 200 OK\r\n\r\n" + Playlist(1, {"s1.ts"}), "", 1},
      {"playlist over 10 MiB", "", "HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\n#EXTM3U\n",
       "cannot allocate buffer for s=", 1},
      {"playlist 404", "", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "http error code=404 for url='http://127.0.0.1:", 1},
  };
  for (const Case& c : cases) {
    const std::string dir = StubDir(std::string("c") + std::to_string(&c - cases));
    const std::string chunk = c.chunk_reply.empty() ? c.playlist_reply : c.chunk_reply;
    HttpStub stub(dir, "[" + Answer(c.playlist_reply) + "," + Answer(chunk) + "," + Answer(c.playlist_reply) + "]");
    Play("http://127.0.0.1:" + std::to_string(stub.port()) + "/i.m3u8");
    ASSERT_TRUE(Until([&] { return stub.Connections() >= c.connections && (c.line[0] == 0 || Logged(c.line)); }, 10))
        << c.name << "\n" << Log();
    if (c.connections == 1) {
      // The player is dropped, nothing else is asked for.
      ASSERT_TRUE(Until([&] { return processor_.GetCameraCount() == 0; }, 5)) << c.name;
      EXPECT_EQ(stub.Connections(), 1) << c.name;
    }
    if (c.connections == 2) {
      ASSERT_TRUE(Until([&] { return processor_.GetCameraCount() == 0; }, 5)) << c.name;
    }
    processor_.ApplyCameras({}, std::string("none") + c.name);
  }
}

TEST_F(HlsPullTest, KeptConnectionCarriesTheReloadAfterTheWait) {
  Configure("hls_pull_in_keep_alive_mode_enabled = true\n");
  const std::string playlist = BinaryJson(Ok(Playlist(1, {"s1.ts"})));
  const std::string script = R"([[{"read":1},{"send":)" + playlist + R"(},{"read":1},{"send":)" +
                             BinaryJson(Ok(Text(SmallStream(3)))) + R"(},{"read":1},{"send":)" + playlist +
                             R"(},{"read":1},{"send":)" + playlist + "}]]";
  HttpStub stub(StubDir("s"), script);
  Play("http://127.0.0.1:" + std::to_string(stub.port()) + "/i.m3u8");
  // Nothing new in the second load: the player waits with the connection.
  ASSERT_TRUE(Until([&] { return Logged("waiting for chunks url='http://127.0.0.1:"); })) << Log();
  auto camera = processor_.FindCamera("p1");
  ASSERT_TRUE(camera);
  EXPECT_TRUE(camera->IsWaiting());
  EXPECT_TRUE(camera->KeepsConnection());
  EXPECT_EQ(camera->GetWaitTime() - clock_.now, 1) << "TARGETDURATION 2";
  clock_.now += 2;
  ASSERT_TRUE(Until([&] { return test::CountOccurrences(stub.Requests(0), "GET /i.m3u8 ") == 3; })) << Log();
  EXPECT_EQ(stub.Connections(), 1);
}

TEST_F(HlsPullTest, RelativeRedirectResolvesAgainstTheRequestedUrl) {
  const std::string script = "[" + Answer("HTTP/1.1 302 Found\r\nLocation: ../other/p.m3u8?x=1\r\nContent-Length: 0\r\n\r\n") +
                             "," + Answer(Ok(Playlist(1, {"s1.ts"}))) + "," + Answer(Ok(Text(SmallStream(3)))) + "]";
  HttpStub stub(StubDir("s"), script);
  Play("http://127.0.0.1:" + std::to_string(stub.port()) + "/live/sub/i.m3u8");
  ASSERT_TRUE(Until([&] { return !stub.Requests(2).empty(); })) << Log();
  EXPECT_EQ(stub.Requests(1).rfind("GET /live/other/p.m3u8?x=1 HTTP/1.1\r\n", 0), 0u) << stub.Requests(1);
  // Chunks resolve against the playlist url that answered.
  EXPECT_EQ(stub.Requests(2).rfind("GET /live/other/s1.ts HTTP/1.1\r\n", 0), 0u) << stub.Requests(2);
}

TEST_F(HlsPullTest, HttpsOriginWithATrustedCertificate) {
  MakeCertificates();
  const std::string playlist = Ok(Playlist(1, {"s1.ts"}));
  HttpStub stub(StubDir("s"), "[" + Answer(playlist) + "," + Answer(Ok(Text(SmallStream(3)))) + "," +
                                  Answer(playlist) + "]",
                dir_.File("srv.crt"), dir_.File("srv.key"));
  Play("https://localhost:" + std::to_string(stub.port()) + "/i.m3u8");
  ASSERT_TRUE(Until([&] { return listener_.pes.size() >= 2; })) << Log();
  EXPECT_EQ(stub.Requests(1).rfind("GET /s1.ts HTTP/1.1\r\nHost: localhost:" + std::to_string(stub.port()) + "\r\n", 0),
            0u)
      << stub.Requests(1);
  EXPECT_NE(stub.Sni().find("localhost"), std::string::npos);
}

TEST_F(HlsPullTest, KeepAliveLeavesAConnectionWithAnUnreadErrorBody) {
  Configure("hls_pull_in_keep_alive_mode_enabled = true\n");
  const std::string playlist = BinaryJson(Ok(Playlist(1, {"s1.ts"})));
  const std::string script = R"([[{"read":1},{"send":)" + playlist + R"(},{"read":1},{"send":)" +
                             BinaryJson("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found") +
                             R"(},{"read":1},{"send":)" + playlist + "}]," + Answer(Ok(Playlist(1, {"s1.ts"}))) + "]";
  HttpStub stub(StubDir("s"), script);
  Play("http://127.0.0.1:" + std::to_string(stub.port()) + "/i.m3u8");
  // The reload after the failed chunk goes out on a new connection.
  ASSERT_TRUE(Until([&] { return !stub.Requests(1).empty(); }, 10)) << Log();
  EXPECT_EQ(stub.Requests(1).rfind("GET /i.m3u8 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(test::CountOccurrences(stub.Requests(0), "GET "), 2u);
  EXPECT_FALSE(Logged("failed to parse buffer")) << Log();
}
