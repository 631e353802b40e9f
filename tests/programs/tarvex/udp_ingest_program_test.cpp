// The real server receiving MPEG-TS over UDP from the Debian ffmpeg: the
// "Cameras" and "Streams" sections of the rules file map a camera to
// live/u1, which plays over HLS, DASH and RTMP; RTP framing, loss and
// reordering, garbage datagrams, idle streams and multicast; SCTE-35 cues
// (added by a relay) as HLS date ranges and DASH events.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "live_http_fixture.h"
#include "ts_cue_relay.h"

namespace {

using namespace std::chrono_literals;

using test::FreeUdpPort;

// Resident set of a process in KiB (0 when unknown).
long RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Whether 239.255.0.0/16 sent on 127.0.0.1 comes back to a member on
// 127.0.0.1 here (it depends on the routes, which a test never changes).
bool MulticastLoopsBack() {
  const int port = FreeUdpPort();
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ip_mreq request{};
  request.imr_multiaddr.s_addr = inet_addr("239.255.77.1");
  request.imr_interface.s_addr = inet_addr("127.0.0.1");
  ok = ok && setsockopt(receiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) == 0;
  in_addr iface{};
  iface.s_addr = inet_addr("127.0.0.1");
  ok = ok && setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) == 0;
  timeval timeout{1, 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  if (ok) {
    sockaddr_in to = address;
    to.sin_addr.s_addr = inet_addr("239.255.77.1");
    sendto(sender, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    char buffer[16];
    ok = recv(receiver, buffer, sizeof(buffer), 0) == 5;
  }
  close(receiver);
  close(sender);
  return ok;
}

class UdpIngestTest : public test::LiveHttpTest {
 protected:
  void SetUp() override {
    LiveHttpTest::SetUp();
    udp_ = FreeUdpPort();
  }

  // cameras: the elements of "Cameras".
  void StartWith(const std::string& cameras, const std::string& conf = "") {
    WriteSettings(cameras, conf);
    server_ = std::make_unique<test::ChildProcess>(test::TarvexBinary(), Args());
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }
  std::vector<std::string> Args() const {
    return {"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + dir_.File("rules.json")};
  }
  void WriteSettings(const std::string& cameras, const std::string& conf) {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":)"
                           R"("127.0.0.1","port":)" + std::to_string(rtmp_plain_) +
                               R"(}],"duration":2,"chunk_count":6,"protocols":)" + protocols_ + R"(},)"
                               R"("CamerasHash":"c1","Cameras":[)" + cameras + R"(],)"
                               R"("StreamsHash":"s1","Streams":[{"id":"s1","app":"live","stream":"u1",)"
                               R"("video":{"cam":"c1"},"audio":{"cam":"c1"}}]}})"
                               "\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 128\n"
                                                "mpegts_inactivity_check_interval = 1\n" + conf);
  }
  // The outputs of the camera's application, with what follows them in
  // its settings.
  std::string protocols_ = R"(["HLS","DASH","RTMP","MPEG2TS"])";
  void Start() { StartWith(R"({"id":"c1","protocol":"udp","ip":"127.0.0.1","port":)" + std::to_string(udp_) + "}"); }

  // ffmpeg sending MPEG-TS over UDP (or RTP) for `seconds`; output options
  // go before the format.
  test::ChildProcess& Send(const std::string& url, int seconds = 60, const std::string& format = "mpegts",
                           const std::vector<std::string>& output_options = {}) {
    std::vector<std::string> encode = {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re",
                                       "-f", "lavfi", "-i", "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i",
                                       "sine=r=48000", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                                       "-c:a", "aac", "-t", std::to_string(seconds)};
    encode.insert(encode.end(), output_options.begin(), output_options.end());
    const std::vector<std::string> args = test::PreEncodedPublisher(encode, {"-f", format, url});
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg", args, dir_.File("udp" + std::to_string(publishers_.size()) + ".out")));
    return *publishers_.back();
  }
  // Audio that leads its video by 15 s (the program lists both; ffmpeg's
  // default mapping would drop a video it cannot probe, hence "-map 0"),
  // sent until the video has joined its audio.
  void StartAudioLeadingItsVideo();
  std::string UdpUrl(int port) { return "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"; }

  void ExpectPlays(const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(WaitFor200("/live/u1/playlist.m3u8", 40s).status, 200) << MainLog();
    for (const std::string& path : {base_ + "/live/u1/playlist.m3u8", base_ + "/live/u1/manifest.mpd",
                                    "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/u1"}) {
      // A chunk cut before the encoder's first audio frame reached the
      // server (just after a restart) holds video only; a player joining
      // at the live edge then probes one such chunk. The next ones carry
      // both tracks: up to three probes, two seconds apart.
      test::RunResult probe;
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(2s);
        probe = test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                               "csv=p=0", path},
                          60s);
        if (probe.output.find("aac") != std::string::npos) break;
      }
      EXPECT_NE(probe.output.find("h264,640,360"), std::string::npos) << path << "\n" << probe.output;
      EXPECT_NE(probe.output.find("aac"), std::string::npos) << path << "\n" << probe.output;
    }
  }

  int udp_ = 0;
};

TEST_F(UdpIngestTest, PlaysGoesIdleAndComesBack) {
  Start();
  // The camera's "ip" is the address it receives on: loopback only, not
  // every interface.
  const std::string filter = "sport = :" + std::to_string(udp_);
  ASSERT_TRUE(test::WaitFor([&] { return !test::Run("/usr/bin/ss", {"-lunH", filter}).output.empty(); }, 30s))
      << MainLog();
  const std::string bound = test::Run("/usr/bin/ss", {"-lunH", filter}).output;
  EXPECT_NE(bound.find("127.0.0.1:" + std::to_string(udp_)), std::string::npos) << bound;
  EXPECT_EQ(bound.find("0.0.0.0:" + std::to_string(udp_)), std::string::npos) << bound;
  test::ChildProcess& sender = Send(UdpUrl(udp_));
  // The first master answered names the video codec in RFC 6381's form
  // and a real rate (RFC 8216 4.3.4.2, not BANDWIDTH=0): the camera's
  // rate is known from its first chunk, which the master waits for.
  const test::HttpAnswer master = WaitFor200("/live/u1/playlist.m3u8", 40s);
  ASSERT_EQ(master.status, 200) << MainLog();
  EXPECT_TRUE(std::regex_search(master.body, std::regex("CODECS=\"avc1\\.[0-9a-f]{6}[,\"]"))) << master.body;
  EXPECT_TRUE(std::regex_search(master.body, std::regex("BANDWIDTH=[1-9][0-9]{4,}[,\n]"))) << master.body;
  ExpectPlays("plain UDP");
  EXPECT_TRUE(Logged("LiveStreamManager::registerStream name='live/u1' proto=3")) << MainLog();
  const test::RunResult play = test::Run(
      "/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", base_ + "/live/u1/playlist.m3u8", "-t", "4",
                          "-f", "null", "-"},
      90s);
  EXPECT_EQ(play.exit_code, 0);
  EXPECT_EQ(play.output, "");

  // Three idle ticks of one second after the encoder stops, the stream goes.
  sender.Signal(SIGKILL);
  sender.Wait(10s);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::WaitFor([&] { return Get("/live/u1/playlist.m3u8", 5s).status == 404; }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 8s) << "about 4 s expected, the machine may be loaded";
  EXPECT_TRUE(Logged("LiveStreamManager::unregisterStream name='live/u1'"));
  // The camera stays open: the next encoder plays again.
  Send(UdpUrl(udp_));
  ExpectPlays("after the idle removal");
}

TEST_F(UdpIngestTest, RtpFraming) {
  Start();
  Send("rtp://127.0.0.1:" + std::to_string(udp_), 60, "rtp_mpegts");
  ExpectPlays("RTP");
}

TEST_F(UdpIngestTest, LossReorderAndGarbage) {
  Start();
  const int relay_port = FreeUdpPort();
  test::ChildProcess relay("/usr/bin/python3",
                           {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/udp_lossy_relay.py",
                            std::to_string(relay_port), std::to_string(udp_), "60"},
                           dir_.File("relay.out"));
  Send(UdpUrl(relay_port));
  ExpectPlays("through a lossy relay");
  const long rss_playing = RssKib(server_->pid());
  // New chunks keep coming.
  const std::string first = Get("/live/u1/playlist.m3u8").body;
  ASSERT_TRUE(test::WaitFor([&] { return Get("/live/u1/playlist.m3u8").body != first; }, 15s));
  // Resynchronisation happens only where framing broke: far fewer resets
  // than datagrams (about 12 per second at this rate).
  const size_t resets = test::CountOccurrences(MainLog(), "camera stream reset");
  EXPECT_LT(resets, 200u);

  // Garbage at 20 Mbit/s for 3 s, on top of the stream.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(udp_));
  std::mt19937 random(58);
  std::vector<uint8_t> datagram(1316);
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  while (std::chrono::steady_clock::now() - start < 3s) {
    for (uint8_t& byte : datagram) byte = static_cast<uint8_t>(random());
    // Every other one starts like a transport packet, to reach the parsers.
    if (sent % 2 == 0) datagram[0] = 0x47;
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ++sent;
    // 20 Mbit/s: one datagram every 526 us.
    std::this_thread::sleep_until(start + std::chrono::microseconds(526) * sent);
  }
  close(fd);
  EXPECT_EQ(kill(server_->pid(), 0), 0) << "still running";
  const long rss_after = RssKib(server_->pid());
  EXPECT_LT(rss_after, rss_playing + 200 * 1024) << "RSS " << rss_playing << " -> " << rss_after << " KiB";
  ExpectPlays("after the garbage");
}

TEST_F(UdpIngestTest, Multicast) {
  if (!MulticastLoopsBack()) {
    GTEST_SKIP() << "239.255.0.0/16 sent on 127.0.0.1 does not loop back here (routes are left alone)";
  }
  const std::string port = std::to_string(udp_);
  const int other = FreeUdpPort();
  // c1 joins any-source; the pair on `other` has no reuse and cannot share.
  StartWith(R"({"id":"c1","ip":"239.255.1.1","port":)" + port + R"(,"miface":"127.0.0.1"},)"
            R"({"id":"m2","ip":"239.255.1.2","port":)" + port + R"(,"miface":"127.0.0.1","reuse":"true"},)"
            R"({"id":"m3","ip":"239.255.1.3","port":)" + std::to_string(other) + R"(,"miface":"127.0.0.1"},)"
            R"({"id":"m4","ip":"239.255.1.4","port":)" + std::to_string(other) + R"(,"miface":"127.0.0.1"})",
            "udp_socket_reuse = true\n");
  Send("udp://239.255.1.1:" + port + "?localaddr=127.0.0.1&pkt_size=1316");
  ExpectPlays("any-source multicast");
  // udp_socket_reuse covers c1 (no reuse text) and m2 says true; m3/m4
  // inherit it too, so nothing failed to bind.
  EXPECT_FALSE(Logged("failed to bind UDP camera socket")) << MainLog();
}

TEST_F(UdpIngestTest, MulticastSourceSpecificAndReuse) {
  if (!MulticastLoopsBack()) {
    GTEST_SKIP() << "239.255.0.0/16 sent on 127.0.0.1 does not loop back here (routes are left alone)";
  }
  const std::string port = std::to_string(udp_);
  const int other = FreeUdpPort();
  const std::string pair = R"({"id":"m3","ip":"239.255.1.3","port":)" + std::to_string(other) +
                           R"(,"miface":"127.0.0.1"},{"id":"m4","ip":"239.255.1.4","port":)" + std::to_string(other) +
                           R"(,"miface":"127.0.0.1"})";
  // Without reuse the second camera on a port cannot bind: a listener the
  // server starts with, so the start stops, naming it.
  WriteSettings(pair, "");
  EXPECT_EQ(test::Run(test::TarvexBinary(), Args(), 60s).exit_code, 1) << MainLog();
  EXPECT_TRUE(Logged("E: failed to bind UDP camera socket 239.255.1.")) << MainLog();
  EXPECT_TRUE(Logged(":" + std::to_string(other) + ": Address already in use; tarvex stops")) << MainLog();
  std::filesystem::remove(log_ + "/tarvex.log");
  StartWith(R"({"id":"c1","ip":"239.255.1.1","port":)" + port + R"(,"miface":"127.0.0.1","sourceaddr":"127.0.0.1"},)" +
            pair, "udp_socket_reuse = true\n");
  Send("udp://239.255.1.1:" + port + "?localaddr=127.0.0.1&pkt_size=1316");
  ExpectPlays("source-specific multicast");
  EXPECT_FALSE(Logged("failed to bind UDP camera socket")) << MainLog();
}

// A camera whose 33-bit clock wraps 10 s in, with B-frames (a PTS wraps a
// few frames before its DTS) and overrun processing on: the HLS chunks go
// on without a discontinuity and their video DTS keep rising across the
// wrap (taken modulo 2^33, as MPEG-TS carries them).
TEST_F(UdpIngestTest, OverrunProcessingRunsOnAcrossTheTimestampWrap) {
  StartWith(R"({"id":"c1","protocol":"udp","ip":"127.0.0.1","port":)" + std::to_string(udp_) + "}",
            "mpeg2ts_timestamp_overrun_processing_enabled = true\n");
  // 2^33 / 90 kHz is 95443.717 s.
  Send(UdpUrl(udp_), 35, "mpegts", {"-bf", "2", "-output_ts_offset", "95433.7"});
  ASSERT_EQ(WaitFor200("/live/u1/playlist.m3u8", 40s).status, 200) << MainLog();
  const int64_t wrap = int64_t{1} << 33;
  std::map<uint64_t, std::vector<int64_t>> chunks;  // media sequence -> video DTS
  bool wrapped = false;
  std::string list;
  ASSERT_TRUE(test::WaitFor([&] {
    list = Get("/live/u1/chunks.m3u8", 10s).body;
    std::smatch match;
    if (!std::regex_search(list, match, std::regex("#EXT-X-MEDIA-SEQUENCE:([0-9]+)"))) return false;
    uint64_t sequence = std::stoull(match[1]);
    const std::regex entry("#EXTINF:[0-9.]+,\n([^#\n][^\n]*)");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), entry); it != std::sregex_iterator();
         ++it, ++sequence) {
      if (chunks.count(sequence) != 0) continue;
      const test::HttpAnswer chunk = Get("/live/u1/" + (*it)[1].str());
      if (chunk.status != 200) continue;
      const std::string path = dir_.File("wrap" + std::to_string(sequence) + ".ts");
      test::WriteFile(path, chunk.body);
      const test::RunResult probe = test::Run(
          "/usr/bin/ffprobe",
          {"-v", "error", "-select_streams", "v", "-show_entries", "packet=dts", "-of", "csv=p=0", path}, 30s);
      std::vector<int64_t> dts;
      std::istringstream in(probe.output);
      for (std::string line; std::getline(in, line);) {
        // ffprobe shows times before the wrap as negative: raw 33-bit values.
        if (!line.empty() && line != "N/A") dts.push_back((std::stoll(line) % wrap + wrap) % wrap);
      }
      if (dts.empty()) continue;
      for (size_t i = 1; i < dts.size(); ++i) wrapped = wrapped || dts[i] < dts[i - 1];
      if (!chunks.empty() && chunks.rbegin()->first + 1 == sequence && dts.front() < chunks.rbegin()->second.back()) {
        wrapped = true;
      }
      chunks[sequence] = dts;
    }
    // Ten seconds past the wrap.
    if (wrapped && chunks.size() >= 10) return true;
    std::this_thread::sleep_for(500ms);
    return false;
  }, 60s)) << chunks.size() << " chunks, wrapped " << wrapped << "\n" << list << MainLog();
  EXPECT_EQ(list.find("#EXT-X-DISCONTINUITY"), std::string::npos) << list;
  // Every step from frame to frame, within and between consecutive chunks,
  // goes forward by about a frame (modulo 2^33).
  int64_t previous = -1;
  uint64_t previous_sequence = 0;
  for (const auto& [sequence, dts] : chunks) {
    if (previous >= 0 && sequence != previous_sequence + 1) previous = -1;
    for (const int64_t d : dts) {
      if (previous >= 0) {
        const int64_t step = ((d - previous) % wrap + wrap) % wrap;
        EXPECT_GT(step, 0) << "chunk " << sequence;
        EXPECT_LT(step, 90000) << "chunk " << sequence << " from " << previous << " to " << d;
      }
      previous = d;
    }
    previous_sequence = sequence;
  }
}

// A camera whose audio starts 3 s before its first video key frame: from
// the first answer on, the master names both codecs and the list names
// transport stream chunks only (no packed audio that turns into .ts later
// without a discontinuity), and the chunks carry both tracks.
TEST_F(UdpIngestTest, AudioBeforeTheFirstKeyFrameWaitsForVideo) {
  const std::string source = dir_.File("audio_first.ts");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixtureAt({"-v", "error", "-itsoffset", "3", "-f", "lavfi", "-i",
                                     "testsrc2=d=30:s=640x360:r=25", "-f", "lavfi", "-i", "sine=d=33", "-c:v",
                                     "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac"},
                                    source, &error))
      << error;
  Start();
  publishers_.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      std::vector<std::string>{"-hide_banner", "-nostdin", "-v", "error", "-re", "-i", source, "-c", "copy", "-f",
                               "mpegts", UdpUrl(udp_)},
      dir_.File("sender.out")));
  int masters = 0;
  std::string list;
  std::vector<std::string> chunks;
  const std::regex chunk_line("\n([^#\n][^\n]*)");
  ASSERT_TRUE(test::WaitFor([&] {
    const test::HttpAnswer master = Get("/live/u1/playlist.m3u8", 10s);
    if (master.status == 200) {
      ++masters;
      EXPECT_TRUE(master.Has("avc1.")) << master.body;
      EXPECT_TRUE(master.Has("mp4a.40.2")) << master.body;
    }
    const test::HttpAnswer answer = Get("/live/u1/chunks.m3u8", 10s);
    if (answer.status == 200) {
      list = answer.body;
      chunks.clear();
      for (auto it = std::sregex_iterator(list.begin(), list.end(), chunk_line); it != std::sregex_iterator(); ++it) {
        chunks.push_back((*it)[1]);
      }
      EXPECT_EQ(list.find(".aac"), std::string::npos) << list;
    }
    if (chunks.size() >= 3) return true;
    std::this_thread::sleep_for(100ms);
    return false;
  }, 60s)) << list << MainLog();
  EXPECT_GT(masters, 0);
  for (const std::string& chunk : chunks) EXPECT_TRUE(chunk.find(".ts") != std::string::npos) << chunk;
  const test::RunResult probe = test::Run(
      "/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                           base_ + "/live/u1/" + chunks.front()},
      60s);
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
}

void UdpIngestTest::StartAudioLeadingItsVideo() {
  const std::string audio = dir_.File("a30.ts");
  const std::string video = dir_.File("v15.mkv");
  const std::string source = dir_.File("alead15.ts");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixtureAt({"-v", "error", "-f", "lavfi", "-i", "sine=d=30", "-c:a", "aac"}, audio, &error))
      << error;
  ASSERT_TRUE(test::FfmpegFixtureAt({"-v", "error", "-f", "lavfi", "-i", "testsrc2=d=15:s=320x240:r=25", "-c:v",
                                     "libx264", "-preset", "ultrafast", "-g", "50"},
                                    video, &error))
      << error;
  ASSERT_TRUE(test::FfmpegFixtureAt({"-v", "error", "-i", audio, "-itsoffset", "15", "-i", video, "-map", "0:a", "-map",
                                     "1:v", "-c", "copy", "-f", "mpegts"},
                                    source, &error))
      << error;
  Start();
  publishers_.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      std::vector<std::string>{"-hide_banner", "-nostdin", "-v", "error", "-re", "-i", source, "-map", "0", "-c",
                               "copy", "-f", "mpegts", UdpUrl(udp_)},
      dir_.File("sender.out")));
  ASSERT_TRUE(test::WaitFor(
      [&] { return Logged("I: no video key frame within 10 s of audio for [live/u1]: its audio starts alone ("); }, 40s))
      << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return Logged("I: video of [live/u1] joins its audio at its first key frame"); }, 40s))
      << MainLog();
}

// Audio that leads its video by 15 s: the audio waits up to its bound,
// starts alone there with one line, and the video joins at its first key
// frame as a change of tracks: a discontinuity in the HLS list (RFC 8216
// 4.3.2.3), the master and the DASH manifest naming both, one line.
TEST_F(UdpIngestTest, AudioLeadingItsVideoStartsAloneAndTheVideoJoins) {
  ASSERT_NO_FATAL_FAILURE(StartAudioLeadingItsVideo());
  std::string list;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        list = Get("/live/u1/chunks.m3u8", 10s).body;
        const size_t video_chunk = list.find(".ts");
        return video_chunk != std::string::npos && list.find(".ts", video_chunk + 3) != std::string::npos;
      },
      30s))
      << list << MainLog();
  // The audio alone, then the change of tracks.
  const size_t first_ts = list.find(".ts");
  const size_t last_aac = list.rfind(".aac", first_ts);
  if (last_aac != std::string::npos) {
    const size_t discontinuity = list.find("#EXT-X-DISCONTINUITY\n", last_aac);
    EXPECT_TRUE(discontinuity != std::string::npos && discontinuity < first_ts) << list;
  }
  const test::HttpAnswer master = Get("/live/u1/playlist.m3u8", 10s);
  EXPECT_TRUE(master.Has("avc1.") && master.Has("mp4a.40.2")) << master.body;
  const test::HttpAnswer manifest = Get("/live/u1/manifest.mpd", 10s);
  EXPECT_TRUE(manifest.Has("avc1.") && manifest.Has("mp4a.40.2")) << manifest.body;
  const std::regex chunk_line("\n([^#\n][^\n]*\\.ts[^\n]*)");
  std::string newest;
  for (auto it = std::sregex_iterator(list.begin(), list.end(), chunk_line); it != std::sregex_iterator(); ++it) {
    newest = (*it)[1];
  }
  const test::RunResult probe = test::Run(
      "/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                           base_ + "/live/u1/" + newest},
      60s);
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << newest << "\n" << probe.output;
  EXPECT_NE(probe.output.find("aac"), std::string::npos) << newest << "\n" << probe.output;
  EXPECT_EQ(test::CountOccurrences(MainLog(), "joins its audio at its first key frame"), 1u) << MainLog();
  EXPECT_EQ(test::CountOccurrences(MainLog(), "no video key frame within"), 1u) << MainLog();
}

// One segment of an fMP4 HLS media playlist: its URI, its init segment's and
// its discontinuity number (the list's EXT-X-DISCONTINUITY-SEQUENCE plus
// the marks before it).
struct Fmp4Listed {
  std::string uri;
  std::string map;
  uint64_t discontinuity = 0;
};

std::vector<Fmp4Listed> ReadFmp4List(const std::string& list) {
  std::vector<Fmp4Listed> segments;
  std::istringstream in(list);
  std::string line;
  std::string map;
  uint64_t discontinuity = 0;
  const std::string sequence_tag = "#EXT-X-DISCONTINUITY-SEQUENCE:";
  const std::string map_tag = "#EXT-X-MAP:URI=\"";
  while (std::getline(in, line)) {
    if (line.rfind(sequence_tag, 0) == 0) discontinuity = std::stoull(line.substr(sequence_tag.size()));
    if (line == "#EXT-X-DISCONTINUITY") ++discontinuity;
    if (line.rfind(map_tag, 0) == 0) map = line.substr(map_tag.size(), line.find('"', map_tag.size()) - map_tag.size());
    if (!line.empty() && line[0] != '#') segments.push_back({line, map, discontinuity});
  }
  return segments;
}

// The same audio lead to an application packaged as low-latency fMP4 HLS,
// whose renditions carry one track each: the audio list keeps its one init
// segment (its track never changes), and the video list begins at the
// first key frame with its own init segment in the discontinuity the audio
// beside it is in (players match renditions by it, RFC 8216 4.3.3.3),
// with no mark between its continuous segments and parts. Every init
// segment probes alone, every segment after its init, and the master names
// and plays both tracks.
TEST_F(UdpIngestTest, AudioLeadingItsVideoOverLowLatencyFmp4Hls) {
  protocols_ = R"(["HLS_FMP4","DASH","RTMP"],"hls_part_duration":500)";
  ASSERT_NO_FATAL_FAILURE(StartAudioLeadingItsVideo());
  std::string video_list, audio_list;
  std::vector<Fmp4Listed> video, audio;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        video_list = Get("/live/u1/video.m3u8", 10s).body;
        audio_list = Get("/live/u1/audio.m3u8", 10s).body;
        video = ReadFmp4List(video_list);
        audio = ReadFmp4List(audio_list);
        return video.size() >= 3 && !audio.empty();
      },
      40s))
      << video_list << audio_list << MainLog();
  EXPECT_EQ(video_list.find("#EXT-X-DISCONTINUITY\n"), std::string::npos) << video_list;
  EXPECT_NE(video_list.find("#EXT-X-PART:"), std::string::npos) << video_list;
  EXPECT_EQ(test::CountOccurrences(video_list, "#EXT-X-MAP:"), 1u) << video_list;
  for (const Fmp4Listed& segment : audio) EXPECT_EQ(segment.map, audio.front().map) << audio_list;

  // Probes each init alone and each segment after its init; answers the
  // segment's start time.
  const auto probe = [&](const std::string& what, const Fmp4Listed& segment, const std::string& codec) {
    SCOPED_TRACE(what + " " + segment.uri);
    const std::string init = Get("/live/u1/" + segment.map, 10s).body;
    const std::string init_file = dir_.File(what + "_init.mp4");
    test::WriteFile(init_file, init);
    const std::string joined = dir_.File(what + "_segment.mp4");
    test::WriteFile(joined, init + Get("/live/u1/" + segment.uri, 10s).body);
    const test::RunResult alone = test::Run(
        "/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", init_file}, 60s);
    EXPECT_EQ(alone.exit_code, 0);
    EXPECT_NE(alone.output.find(codec), std::string::npos) << alone.output;
    const test::RunResult decoded =
        test::Run("/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", joined, "-f", "null", "-"}, 60s);
    EXPECT_EQ(decoded.exit_code, 0);
    const test::RunResult read = test::Run(
        "/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", joined}, 60s);
    EXPECT_NE(read.output.find(codec), std::string::npos) << read.output;
    return std::atof(test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format=start_time", "-of",
                                                    "default=nw=1:nk=1", joined},
                               60s)
                         .output.c_str());
  };
  const double video_start = probe("video", video.front(), "h264");
  // The audio segment the first video segment begins in.
  const Fmp4Listed* beside = nullptr;
  for (size_t i = 0; i < audio.size(); ++i) {
    const double start = probe("audio" + std::to_string(i), audio[i], "aac");
    if (start <= video_start + 0.05) beside = &audio[i];
  }
  ASSERT_NE(beside, nullptr) << video_start << "\n" << audio_list;
  EXPECT_NE(beside, &audio.back()) << "no audio segment after the video's first\n" << audio_list;
  EXPECT_EQ(video.front().discontinuity, beside->discontinuity) << video_list << audio_list;

  const test::HttpAnswer master = Get("/live/u1/playlist.m3u8", 10s);
  EXPECT_TRUE(master.Has("avc1.") && master.Has("mp4a.40.2") && master.Has("audio.m3u8") && master.Has("video.m3u8"))
      << master.body;
  const test::RunResult both = Probe("/live/u1/playlist.m3u8");
  EXPECT_NE(both.output.find("h264"), std::string::npos) << both.output;
  EXPECT_NE(both.output.find("aac"), std::string::npos) << both.output;
  EXPECT_EQ(test::CountOccurrences(MainLog(), "joins its audio at its first key frame"), 1u) << MainLog();
}

// Video whose first key frame comes 28 s after its first frames: ffmpeg,
// copying it, drops the frames before that key frame and holds its audio
// back for up to 10 s while it waits for video (its muxer's interleaving),
// so nothing reaches the server for 10 s. The server then holds the audio
// for 10 s of its own time, starts it alone with one line, and the video
// joins at its key frame.
TEST_F(UdpIngestTest, VideoWithoutAKeyFrameLetsTheAudioStartAtItsBound) {
  const std::string whole = dir_.File("gop.ts");
  const std::string source = dir_.File("nokey.ts");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixtureAt({"-v", "error", "-f", "lavfi", "-i", "testsrc2=d=34:s=320x240:r=25", "-f", "lavfi",
                                     "-i", "sine=d=34", "-c:v", "libx264", "-preset", "ultrafast", "-x264-params",
                                     "keyint=2000:min-keyint=2000:scenecut=0", "-force_key_frames", "30", "-c:a", "aac"},
                                    whole, &error))
      << error;
  // From 2 s on, the frames before the next key frame kept (-copyinkf).
  ASSERT_TRUE(test::FfmpegFixtureAt({"-v", "quiet", "-i", whole, "-ss", "2", "-map", "0", "-c", "copy", "-copyinkf",
                                     "-f", "mpegts"},
                                    source, &error))
      << error;
  Start();
  publishers_.push_back(std::make_unique<test::ChildProcess>(
      "/usr/bin/ffmpeg",
      std::vector<std::string>{"-hide_banner", "-nostdin", "-v", "quiet", "-re", "-i", source, "-map", "0", "-c",
                               "copy", "-f", "mpegts", UdpUrl(udp_)},
      dir_.File("sender.out")));
  const std::string line = "I: no video key frame within 10 s of audio for [live/u1]: its audio starts alone (";
  ASSERT_TRUE(test::WaitFor([&] { return Logged(line); }, 40s)) << MainLog();
  // At the bound of the audio's own time, saying what of it was dropped.
  EXPECT_TRUE(Logged(line + "10.")) << MainLog();
  EXPECT_TRUE(Logged(" s of audio waited, the oldest ")) << MainLog();
  ASSERT_EQ(WaitFor200("/live/u1/playlist.m3u8", 20s).status, 200) << MainLog();
  // The key frame at 28 s: the video joins and the master names it.
  ASSERT_TRUE(test::WaitFor([&] { return Logged("I: video of [live/u1] joins its audio at its first key frame"); }, 40s))
      << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Get("/live/u1/playlist.m3u8", 10s).Has("avc1."); }, 20s))
      << Get("/live/u1/playlist.m3u8", 10s).body;
  EXPECT_EQ(test::CountOccurrences(MainLog(), "no video key frame within"), 1u) << MainLog();
}

// A splice_insert cue-out and its cue-in in the camera's stream: every HLS
// DATERANGE has a START-DATE, with program dates in the list or without
// (the cue-in repeats its cue-out's, as one ID's attributes must agree),
// and the DASH EventStream gives each cue an id of its own, the cue-in no
// duration its section does not carry.
class UdpCueTest : public UdpIngestTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UdpCueTest, DateRangesHaveStartDatesAndEventsTheirOwnIds) {
  const bool dated = GetParam();
  StartWith(R"({"id":"c1","protocol":"udp","ip":"127.0.0.1","port":)" + std::to_string(udp_) + "}",
            std::string("scte35_processing_enabled = true\ndash_ad_marker_format = xml\n") +
                (dated ? "hls_add_program_date_time = true\n" : ""));
  const int relay_port = FreeUdpPort();
  test::TsCueRelay relay(relay_port, udp_);
  ASSERT_TRUE(relay.Bound());
  // Out at 8 s of video for 6 s, in at 14 s, each one second ahead.
  relay.Add({8 * 90000, 90000, 77, true, 6 * 90000, false});
  relay.Add({14 * 90000, 90000, 77, false, 0, false});
  Send(UdpUrl(relay_port), 45);
  ASSERT_EQ(WaitFor200("/live/u1/playlist.m3u8", 40s).status, 200) << MainLog();

  const std::regex daterange("#EXT-X-DATERANGE:([^\n]*)");
  const std::regex event("<Event presentationTime=\"[0-9]+\"( duration=\"[0-9]+\")? id=\"([0-9]+)\">"
                         "<scte35:SpliceInfoSection protocolVersion=\"0\"><scte35:SpliceInsert "
                         "spliceEventId=\"77\"( outOfNetworkIndicator=\"true\")?");
  std::string out_tag, in_tag, list_seen;
  std::map<std::string, bool> event_ids;  // id -> cue-out
  bool in_without_duration = true;
  ASSERT_TRUE(test::WaitFor([&] {
    const test::HttpAnswer list = Get("/live/u1/chunks.m3u8", 10s);
    for (auto it = std::sregex_iterator(list.body.begin(), list.body.end(), daterange); it != std::sregex_iterator();
         ++it) {
      const std::string tag = (*it)[1];
      if (tag.find("SCTE35-OUT=") != std::string::npos) out_tag = tag;
      if (tag.find("SCTE35-IN=") != std::string::npos) in_tag = tag;
      list_seen = list.body;
    }
    const test::HttpAnswer mpd = Get("/live/u1/manifest.mpd", 10s);
    std::set<std::string> ids;
    for (auto it = std::sregex_iterator(mpd.body.begin(), mpd.body.end(), event); it != std::sregex_iterator();
         ++it) {
      EXPECT_TRUE(ids.insert((*it)[2]).second) << "Event id " << (*it)[2] << " twice:\n" << mpd.body;
      const bool out = (*it)[3].matched;
      event_ids[(*it)[2]] = out;
      if (!out && (*it)[1].matched) in_without_duration = false;
    }
    if (!out_tag.empty() && !in_tag.empty() && event_ids.size() >= 2) return true;
    std::this_thread::sleep_for(500ms);
    return false;
  }, 60s)) << "out: " << out_tag << "\nin: " << in_tag << "\nevents: " << event_ids.size() << "\n" << MainLog();
  EXPECT_EQ(relay.Sent(), 2u);

  const std::regex start_date("START-DATE=\"([0-9T:.Z-]+)\"");
  std::smatch out_start, in_start;
  ASSERT_TRUE(std::regex_search(out_tag, out_start, start_date)) << out_tag;
  ASSERT_TRUE(std::regex_search(in_tag, in_start, start_date)) << in_tag;
  EXPECT_EQ(out_start[1], in_start[1]) << "one ID, one START-DATE";
  EXPECT_NE(in_tag.find(",END-DATE=\""), std::string::npos) << in_tag;
  EXPECT_EQ(out_tag.rfind("ID=\"77\"", 0), 0u) << out_tag;
  EXPECT_EQ(in_tag.rfind("ID=\"77\"", 0), 0u) << in_tag;
  EXPECT_EQ(list_seen.find("#EXT-X-PROGRAM-DATE-TIME") != std::string::npos, dated) << list_seen;

  // One cue-out and one cue-in Event, each with an id of its own.
  int outs = 0;
  for (const auto& [id, out] : event_ids) outs += out ? 1 : 0;
  EXPECT_EQ(outs, 1);
  EXPECT_EQ(event_ids.size(), 2u);
  EXPECT_TRUE(in_without_duration);
}

INSTANTIATE_TEST_SUITE_P(ProgramDates, UdpCueTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Dated") : std::string("Undated");
                         });

}  // namespace
