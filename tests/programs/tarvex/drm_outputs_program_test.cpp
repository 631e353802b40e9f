// Every DRM type against every output its application enables, with the
// real server: the key-server stand-ins cpix_stub.py (the CPIX kinds) and
// tests/drm/key_service_stub.py (Widevine, VCAS) on run-time ports, one
// ffmpeg encoder publishing into every application over RTMP, curl for the
// HTTP outputs, ffprobe for the media and for RTMP and RTSP playback. Each
// answer is protected (AES-128 over every TS chunk, ContentProtection over
// CENC segments that do not decode without the key), a wait (503) or a
// refusal; never clear media, nor thumbnails of it, nor its SRT output or
// a re-published copy; the DVR windows of four of them likewise. An
// application without DRM serves the same outputs, which shows the checks
// see clear media when it is there.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drm_program_fixture.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

const char kAesKey[] = "000102030405060708090a0b0c0d0e0f";

// How the application's HLS (MPEG-TS) and DASH outputs are protected.
enum class Cover { kAes128, kCenc, kNone };

struct TypeCase {
  std::string app;
  std::string group;  // the drm.conf lines inside "drm {" ... "}", app line added
  Cover cover;
};

class DrmOutputsTest : public test::DrmProgramTest {
 protected:
  void TearDown() override {
    DrmProgramTest::TearDown();
    if (second_stub_) {
      second_stub_->Signal(SIGTERM);
      second_stub_->Wait(10s);
    }
  }
  // ffprobe's streams of url ("" when it finds none).
  std::string ProbeUrl(const std::string& url, const std::vector<std::string>& before = {}) {
    std::vector<std::string> args = {"-v", "quiet", "-show_entries", "stream=codec_name", "-of", "csv=p=0"};
    args.insert(args.end(), before.begin(), before.end());
    args.push_back(url);
    return test::Run("/usr/bin/ffprobe", args, 40s).output;
  }
  std::string ProbeBytes(const std::string& bytes) {
    const std::string path = dir_.File("probe" + std::to_string(++probes_));
    test::WriteFile(path, bytes);
    return ProbeUrl(path);
  }
  // The HTTP status of an endless answer read for at most 3 s, and the
  // length of what came.
  std::pair<int, size_t> Continuous(const std::string& path) {
    const std::string body = dir_.File("continuous" + std::to_string(++probes_));
    const test::RunResult run =
        test::Run("/usr/bin/curl", {"-sN", "--max-time", "3", "-o", body, "-w", "%{http_code}", base_ + path}, 20s);
    return {std::atoi(run.output.c_str()), test::ReadFile(body).size()};
  }

  std::unique_ptr<test::ChildProcess> second_stub_;
  int probes_ = 0;
};

TEST_F(DrmOutputsTest, EveryTypeAndOutputIsProtectedOrRefused) {
  SetMode("key");
  ASSERT_NO_FATAL_FAILURE(StartStub("/tests/programs/tarvex/cpix_stub.py", {"PORT", "LOG", "MODE"}));
  int ks_port = 0;
  do ks_port = StubPort();
  while (ks_port == key_port_);
  const std::string ks = "http://127.0.0.1:" + std::to_string(ks_port);
  const std::string ks_mode = dir_.File("ks.mode");
  test::WriteFile(ks_mode, "any");
  second_stub_ = std::make_unique<test::ChildProcess>(
      "/usr/bin/python3", std::vector<std::string>{std::string(TARVEX_SOURCE_DIR) + "/tests/drm/key_service_stub.py",
                                                   "serve", std::to_string(ks_port), dir_.File("ks.log"), ks_mode});
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return test::Run("/usr/bin/curl", {"-s", "-o", "/dev/null", "-m", "2", "-w", "%{http_code}", ks + "/ping"}, 5s)
                   .output == "200";
      },
      10s));
  // KeyOS identities made now; the CPIX stand-in's unsigned answers fail
  // their check, so that application waits for good.
  const std::string keys = dir_.File("keys");
  ASSERT_EQ(test::Run("/bin/sh", {"-c", "mkdir -p '" + keys + "' && cd '" + keys +
                                            "' && for n in user partner server; do openssl req -x509 -newkey "
                                            "rsa:2048 -nodes -keyout $n.key -out $n.crt -days 2 -subj /CN=$n "
                                            "2>/dev/null || exit 1; done && echo ok"},
                      60s)
                .output,
            "ok\n");
  test::WriteFile(conf_ + "/keyos-cpix-signer.pem", test::ReadFile(keys + "/server.crt"));

  const std::string cpix = KeyServer();
  const TypeCase types[] = {
      {"aes", "type = hls_aes128\nkey = " + std::string(kAesKey) + "\n", Cover::kAes128},
      {"vei", "type = vcas_vei\nkeyserver = " + ks + "\n", Cover::kAes128},
      {"cei", "type = vcas\nkeyserver = " + ks + "\nvcas_site_id = S\nvcas_encoder_token = T0k3n\n", Cover::kAes128},
      {"wv", "type = widevine\nkeyserver = " + ks +
                 "/wv\nwidevine_signer = tarvex\nwidevine_aes_signing_key = "
                 "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n"
                 "widevine_aes_signing_iv = 0f0e0d0c0b0a09080706050403020100\n",
       Cover::kCenc},
      {"ez", "type = ezdrm\nkeyserver = " + cpix + "/gen\nuser = u\npassword = p\n", Cover::kCenc},
      {"pally", "type = pallycon\nkeyserver = " + cpix + "/cpix\npallycon_kms_token = SeCrEtToKeN\n", Cover::kCenc},
      {"vcpix", "type = vcas_cpix\nkeyserver = " + cpix + "/vcpix\n", Cover::kCenc},
      {"sigma", "type = sigma_drm\nkeyserver = " + cpix +
                    "/sigma\nsigma_drm_token = t\nsigma_drm_merchant_id = m\nsigma_drm_app_id = a\n",
       Cover::kCenc},
      {"keyos", "type = keyos\nkeyserver = " + cpix + "/keyos\nkeyos_user_certificate_file = " + keys +
                    "/user.crt\nkeyos_user_key_file = " + keys + "/user.key\nkeyos_partner_certificate_file = " +
                    keys + "/partner.crt\nkeyos_partner_key_file = " + keys + "/partner.key\n",
       Cover::kCenc},
      {"plain", "", Cover::kNone},
  };
  std::string drm_conf;
  std::string apps;
  std::string outputs;
  const std::string protocols = "[\"HLS\",\"DASH\",\"RTMP\",\"MPEG2TS\",\"ICECAST\",\"RTSP\",\"KWIQ\"]";
  for (const TypeCase& t : types) {
    if (!t.group.empty()) drm_conf += "drm {\napp = " + t.app + "\n" + t.group + "}\n";
    apps += std::string(apps.empty() ? "" : ",") + "{\"app\":\"" + t.app +
            "\",\"duration\":2,\"chunk_count\":6,\"mp4_thumbnails_interval\":2,\"protocols\":" + protocols + "}";
    outputs += std::string(outputs.empty() ? "" : "|") + "[f=flv]rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) +
               "/" + t.app + "/s1";
  }
  test::WriteFile(conf_ + "/drm.conf", drm_conf);
  int rtsp_port = 0;
  do rtsp_port = StubPort();
  while (rtsp_port == key_port_ || rtsp_port == ks_port);
  const std::string rules = dir_.File("rules.json");
  auto dvr = [&](const std::string& app) {
    return "{\"app\":\"" + app + "\",\"stream\":\"s1\",\"path\":\"" + dir_.File("dvr-" + app) +
           "\",\"segment_duration\":2,\"jpg_thumbnails\":true}";
  };
  // SRT outputs that wait for callers, of the AES-128 application and of
  // the control; a rule re-publishing the AES-128 application to this
  // server's RTMP port.
  int aes_srt = 0;
  do aes_srt = StubPort();
  while (aes_srt == key_port_ || aes_srt == ks_port || aes_srt == rtsp_port);
  int plain_srt = 0;
  do plain_srt = StubPort();
  while (plain_srt == key_port_ || plain_srt == ks_port || plain_srt == rtsp_port || plain_srt == aes_srt);
  auto srt_output = [&](const std::string& app, int port) {
    return "{\"id\":\"o-" + app + "\",\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           ",\"protocol\":\"srt\",\"send_mode\":\"listen\",\"src\":[{\"app\":\"" + app +
           "\",\"stream\":\"s1\",\"pmt_pid\":4096,\"v_pid\":256,\"a_pid\":257,\"program_number\":1}]}";
  };
  const std::string outputs_sections =
      ",\"UDPSenderSettings\":{\"hash\":\"u1\",\"settings\":[" + srt_output("aes", aes_srt) + "," +
      srt_output("plain", plain_srt) +
      "]},\"RtmpPublishSettings\":{\"hash\":\"p1\",\"settings\":[{\"id\":\"r1\",\"src_app\":\"aes\","
      "\"dest_addr\":\"127.0.0.1\",\"dest_port\":" +
      std::to_string(rtmp_plain_) + ",\"dest_app\":\"relay\"}]}";
  test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{"
                         "\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                             "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[" + apps +
                             "]},\"RtspSettings\":{\"hash\":\"r1\",\"interfaces\":[{\"ip\":\"127.0.0.1\",\"port\":" +
                             std::to_string(rtsp_port) + "}]},\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[" +
                             dvr("aes") + "," + dvr("wv") + "," + dvr("keyos") + "," + dvr("plain") + "]}" + outputs_sections + "}}\n");
  test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                              "\nlogging = verbose\nmax_cache_size = 256\n");
  server_ = std::make_unique<test::ChildProcess>(
      test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
  ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp() && Logged(RtspListeningLine(rtsp_port)); }, 30s))
      << MainLog();
  publishers_.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=size=640x360:rate=25", "-f", "lavfi", "-i", "sine", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-flags", "+global_header", "-t",
                                 "120", "-map", "0:v", "-map", "1:a"},
                                {"-f", "tee", outputs}),
      dir_.File("publisher.out")));
  // The control's outputs running and the protected lists past their first
  // segments (or their waits begun).
  ASSERT_TRUE(test::WaitFor([&] { return Get("/plain/s1/chunks.m3u8", 5s).Has("#EXTINF"); }, 40s)) << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return Get("/plain/s1/manifest.mpd", 5s).Has("<S "); }, 40s)) << MainLog();
  std::this_thread::sleep_for(6s);

  const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/";
  const std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(rtsp_port) + "/";
  for (const TypeCase& t : types) {
    SCOPED_TRACE(t.app);
    const std::string base = "/" + t.app + "/s1/";
    // MPEG-TS HLS: every chunk under an AES-128 key line, its bytes alone
    // decode to nothing; or refused.
    const test::HttpAnswer list = Get(base + "chunks.m3u8", 10s);
    if (t.cover == Cover::kCenc) {
      EXPECT_EQ(list.status, 404) << list.body;
      EXPECT_EQ(Get(base + "playlist.m3u8", 10s).status, 404);
    } else if (list.status == 200) {
      std::istringstream lines(list.body);
      std::string line;
      bool keyed = false;
      std::string last;
      size_t listed = 0;
      while (std::getline(lines, line)) {
        if (line.rfind("#EXT-X-KEY:METHOD=AES-128,", 0) == 0) keyed = true;
        if (!line.empty() && line[0] != '#') {
          EXPECT_EQ(keyed, t.cover == Cover::kAes128) << list.body;
          last = line;
          ++listed;
        }
      }
      ASSERT_GT(listed, 0u) << list.body;
      const test::HttpAnswer chunk = Get(base + last);
      ASSERT_EQ(chunk.status, 200) << last;
      const std::string streams = ProbeBytes(chunk.body);
      if (t.cover == Cover::kAes128) {
        EXPECT_EQ(streams, "") << last;
      } else {
        EXPECT_NE(streams, "") << "the control's clear chunk";
      }
    } else {
      EXPECT_EQ(list.status, 503) << list.body << MainLog().substr(0, 8000);
    }
    // DASH: ContentProtection over segments that do not decode without the
    // key, a wait, or refused.
    const test::HttpAnswer mpd = Get(base + "manifest.mpd", 10s);
    if (t.cover == Cover::kAes128) {
      EXPECT_EQ(mpd.status, 404) << mpd.body;
    } else if (mpd.status == 200) {
      EXPECT_EQ(mpd.Has("<ContentProtection"), t.cover == Cover::kCenc) << mpd.body;
      const std::vector<std::string> segments = DashVideoSegments(1, base);
      ASSERT_EQ(segments.size(), 2u) << mpd.body;
      const Decoded clear = Decode(segments, "");
      if (t.cover == Cover::kCenc) {
        EXPECT_NE(clear.errors, "");
      } else {
        EXPECT_EQ(clear.errors, "");
        EXPECT_GT(clear.frames, 0);
      }
    } else {
      EXPECT_EQ(mpd.status, 503) << mpd.body;
      EXPECT_EQ(mpd.Header("Retry-After"), "2");
    }
    // No DRM type encrypts these: refused for every protected application.
    const bool refused = t.cover != Cover::kNone;
    EXPECT_EQ(Continuous(base + "mpeg.2ts").first, refused ? 404 : 200);
    if (refused) EXPECT_EQ(Continuous(base + "icecast.audio").first, 404);
    const std::string played = ProbeUrl(rtmp + t.app + "/s1", {"-rw_timeout", "8000000"});
    EXPECT_EQ(played.empty(), refused) << "RTMP " << played;
    const std::string rtsp_played = ProbeUrl(rtsp + t.app + "/s1", {"-timeout", "8000000"});
    EXPECT_EQ(rtsp_played.empty(), refused) << "RTSP " << rtsp_played;
    // Thumbnails would show the pictures: none are made.
    const test::HttpAnswer thumbnail = Get(base + "thumbnail.mp4", 10s);
    EXPECT_EQ(thumbnail.status, refused ? 404 : 200);
  }
  // The DVR windows: DASH of the AES-128 application refused as its live
  // DASH is, MPEG-TS HLS of the CENC one refused; the control's served.
  EXPECT_EQ(Get("/aes/s1/manifest_dvr.mpd", 10s).status, 404);
  EXPECT_EQ(Get("/wv/s1/playlist_dvr.m3u8", 10s).status, 403);
  EXPECT_EQ(Get("/wv/s1/chunks_dvr.m3u8", 10s).status, 403);
  EXPECT_EQ(Get("/plain/s1/manifest_dvr.mpd", 10s).status, 200);
  // The DVR DASH of a key-server application whose key never came waits
  // as its live DASH does.
  const test::HttpAnswer waiting = Get("/keyos/s1/manifest_dvr.mpd", 10s);
  EXPECT_EQ(waiting.status, 503) << waiting.body;
  EXPECT_EQ(waiting.Header("Retry-After"), "2");
  // DVR thumbnails and the SRT output would show the pictures: refused for
  // the protected application; the control's served.
  EXPECT_EQ(Get("/aes/s1/dvr_thumbnail.jpg", 10s).status, 404);
  EXPECT_EQ(Get("/wv/s1/dvr_thumbnail.jpg", 10s).status, 404);
  test::HttpAnswer jpeg;
  EXPECT_TRUE(test::WaitFor([&] { return (jpeg = Get("/plain/s1/dvr_thumbnail.jpg", 10s)).status == 200; }, 30s));
  EXPECT_EQ(jpeg.Header("Content-Type"), "image/jpeg");
  auto srt = [&](int port) {
    return ProbeUrl("srt://127.0.0.1:" + std::to_string(port) + "?mode=caller&timeout=8000000");
  };
  EXPECT_EQ(srt(aes_srt), "");
  std::string control;
  EXPECT_TRUE(test::WaitFor([&] { return (control = srt(plain_srt)).find("h264") != std::string::npos; }, 60s))
      << control;
  // One line per application and refused output.
  const std::string log = MainLog();
  for (const TypeCase& t : types) {
    SCOPED_TRACE(t.app);
    const size_t expected = t.cover == Cover::kNone ? 0 : 1;
    for (const std::string output :
         {"RTMP playback", "RTSP playback", "continuous MPEG-TS", "Icecast", "KWIQ websocket", "Live thumbnails"}) {
      EXPECT_EQ(test::CountOccurrences(log, output + " of application '" + t.app + "' is not served"), expected)
          << output;
    }
    EXPECT_EQ(test::CountOccurrences(log, "MPEG-TS HLS of application '" + t.app + "' is not served"),
              t.cover == Cover::kCenc ? 1u : 0u);
    EXPECT_EQ(test::CountOccurrences(log, "DASH of application '" + t.app + "' is not served"),
              t.cover == Cover::kAes128 ? 1u : 0u);
  }
  for (const std::string output : {"DVR thumbnails", "MPEG-TS output (UDPSenderSettings)", "Re-publishing"}) {
    EXPECT_EQ(test::CountOccurrences(log, output + " of application 'aes' is not served"), 1u) << output;
    EXPECT_EQ(test::CountOccurrences(log, output + " of application 'plain' is not served"), 0u) << output;
  }
  EXPECT_FALSE(Logged("start publishing stream='aes/s1'")) << "no job runs for the protected application";
  // Tokens, keys and key ids of every type reach no log.
  EXPECT_EQ(SecretsInLogs({"SeCrEtToKeN", "T0k3n", kAesKey, "00112233445566778899aabbccddeeff",
                           "112233445566778899aabbccddeeff00", "11223344-5566-7788-99aa-bbccddeeff00",
                           "ABEiM0RVZneImaq7zN3u/w==", "0f0e0d0c0b0a09080706050403020100",
                           "EBAQEBAQEBAQEBAQEBAQEA==", "a1000000-0000-0000-0000-000000000000"}),
            "");
}

// A camera's transport stream forwarded as it came (UDPSenderSettings
// "cam") is as clear as the streams made of it: the output forwarding the
// camera of a protected application's stream sends nothing, with its line,
// while the one forwarding the camera of an unprotected application sends
// the camera's packets.
TEST_F(DrmOutputsTest, CameraForwardingOfAProtectedApplicationSendsNothing) {
  std::vector<int> ports;
  while (ports.size() < 4) {
    const int port = test::FreeTcpPort();
    if (port != port_ && port != rtmp_plain_ && port != rtmp_tls_ &&
        std::find(ports.begin(), ports.end(), port) == ports.end()) {
      ports.push_back(port);
    }
  }
  const std::string cam_prot = std::to_string(ports[0]), cam_clear = std::to_string(ports[1]);
  const std::string out_prot = std::to_string(ports[2]), out_clear = std::to_string(ports[3]);
  test::WriteFile(conf_ + "/drm.conf", "drm {\napp = prot\ntype = hls_aes128\nkey = " + std::string(kAesKey) + "\n}\n");
  ASSERT_NO_FATAL_FAILURE(StartWithRules(
      R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":"127.0.0.1","port":)" +
          std::to_string(rtmp_plain_) +
          R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP","MPEG2TS"]},)"
          R"("CamerasHash":"c1","Cameras":[{"id":"cp","protocol":"udp","ip":"127.0.0.1","port":)" + cam_prot +
          R"(},{"id":"cc","protocol":"udp","ip":"127.0.0.1","port":)" + cam_clear +
          R"(}],"StreamsHash":"s1","Streams":[{"id":"s1","app":"prot","stream":"u1","video":{"cam":"cp"},)"
          R"("audio":{"cam":"cp"}},{"id":"s2","app":"live","stream":"u2","video":{"cam":"cc"},"audio":{"cam":"cc"}}],)"
          R"("UDPSenderSettings":{"hash":"o1","settings":[{"id":"r1","ip":"127.0.0.1","port":)" + out_prot +
          R"(,"protocol":"udp","cam":"cp"},{"id":"r2","ip":"127.0.0.1","port":)" + out_clear +
          R"(,"protocol":"udp","cam":"cc"}]}}})"
          "\n",
      "info"));

  const std::string ts = dir_.File("in.ts");
  ASSERT_NO_FATAL_FAILURE(MakeCameraTs(ts));
  // Both cameras get the file (looped, about 1.5 Mbit/s each) for 20 s;
  // each output's datagrams are counted, and the first 2 MB of each kept
  // for ffprobe.
  const std::string script = R"PY(
import socket, sys, threading, time
data = open(sys.argv[1], "rb").read()
data = data[:len(data) // 1316 * 1316]
cams = [int(sys.argv[2]), int(sys.argv[3])]
outs = [int(sys.argv[4]), int(sys.argv[5])]
stop = False
def send():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    i = 0
    while not stop:
        for cam in cams:
            s.sendto(data[i:i + 1316], ("127.0.0.1", cam))
        i = (i + 1316) % len(data)
        time.sleep(0.005)
threading.Thread(target=send, daemon=True).start()
receivers = []
for port in outs:
    r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    r.bind(("127.0.0.1", port))
    r.setblocking(False)
    receivers.append(r)
counts = [0, 0]
kept = [bytearray(), bytearray()]
deadline = time.time() + 20
while time.time() < deadline:
    for n, r in enumerate(receivers):
        try:
            while True:
                d = r.recv(65536)
                counts[n] += 1
                if len(kept[n]) < 2000000:
                    kept[n] += d
        except BlockingIOError:
            pass
    time.sleep(0.01)
stop = True
for n in range(2):
    open(sys.argv[6 + n], "wb").write(kept[n])
print("protected", counts[0], "clear", counts[1])
)PY";
  test::WriteFile(dir_.File("cams.py"), script);
  const std::string got_prot = dir_.File("out-prot.ts"), got_clear = dir_.File("out-clear.ts");
  const test::RunResult result = test::Run(
      "/usr/bin/python3", {dir_.File("cams.py"), ts, cam_prot, cam_clear, out_prot, out_clear, got_prot, got_clear},
      90s);
  ASSERT_EQ(result.exit_code, 0) << result.output << MainLog();
  int protected_count = -1, clear_count = -1;
  std::sscanf(result.output.c_str(), "protected %d clear %d", &protected_count, &clear_count);
  EXPECT_EQ(protected_count, 0) << result.output << MainLog();
  EXPECT_GE(clear_count, 100) << result.output << MainLog();
  EXPECT_EQ(ProbeUrl(got_prot), "");
  EXPECT_NE(ProbeUrl(got_clear).find("h264"), std::string::npos);
  EXPECT_EQ(test::CountOccurrences(MainLog(), "MPEG-TS output (UDPSenderSettings) of application 'prot' is not served"),
            1u)
      << MainLog();
  EXPECT_EQ(test::CountOccurrences(MainLog(), "of application 'live' is not served"), 0u) << MainLog();
}

}  // namespace
