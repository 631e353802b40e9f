// The "rtsp" thread in-process with the packager registry: ffmpeg
// publishing each codec it can send over RTSP, AC-3 and E-AC-3 publishers,
// an authorisation bound to its stream, idle expiry on a settable clock,
// and malformed interleaved RTP that ends a publish.
#include <gtest/gtest.h>

#include "formats/audio_frames.h"
#include "rtsp/rtsp_server_test_harness.h"
#include "support/main_log.h"

namespace {

using namespace std::chrono_literals;

const char kPcmuSdp[] = "v=0\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\na=control:streamid=0\r\n";

struct CodecCase {
  const char* name;
  std::vector<std::string> args;  // input and codec options
  bool video;
  uint8_t codec;       // LiveCodec of the expected track; 0: refused
  uint32_t timescale;  // of the track
  const char* refusal;
};

std::string Published(const std::vector<std::string>& args, const std::string& url) {
  std::string command = "exec /usr/bin/ffmpeg -hide_banner -nostdin -nostats -re";
  for (const std::string& a : args) command += " " + a;
  command += " -t 2 -f rtsp -rtsp_transport tcp " + url + " 2>&1";
  return test::Run("/bin/sh", {"-c", command}, 60s).output;
}

TEST(RtspServerInProcess, CodecMatrix) {
  test::MainLog log(kLogInfo);
  test::RtspHarness harness;
  const std::string video_in = "-f lavfi -i testsrc2=s=320x240:r=25";
  const std::string audio_in = "-f lavfi -i sine=r=48000";
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(harness.port) + "/live/cam";
  const CodecCase cases[] = {
      {"hevc", {video_in, "-c:v libx265 -x265-params log-level=error"}, true, LiveCodec::kHevc, 90000, nullptr},
      {"vp8", {video_in, "-c:v libvpx"}, true, LiveCodec::kVp8, 90000, nullptr},
      {"vp9", {video_in, "-c:v libvpx-vp9 -strict experimental -deadline realtime"}, true, LiveCodec::kVp9, 90000,
       nullptr},
      {"mp2", {audio_in, "-c:a mp2"}, false, LiveCodec::kMp3, 90000, nullptr},
      {"mp3", {audio_in, "-c:a libmp3lame"}, false, LiveCodec::kMp3, 90000, nullptr},
      {"mulaw", {audio_in, "-ar 8000 -c:a pcm_mulaw"}, false, LiveCodec::kMulaw, 8000, nullptr},
      {"alaw", {audio_in, "-ar 8000 -c:a pcm_alaw"}, false, LiveCodec::kAlaw, 8000, nullptr},
      {"latm", {audio_in, "-c:a aac -rtpflags latm"}, false, LiveCodec::kAac, 48000, nullptr},
      {"opus", {audio_in, "-c:a libopus"}, false, 0, 0, "unsupported audio codec='opus' stream url='"},
      {"mpeg2", {video_in, "-c:v mpeg2video"}, true, 0, 0, "unsupported video codec='' stream url='"},
  };
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a);
    // Hold the stream while ffmpeg runs, to read it after the publish.
    std::shared_ptr<LiveStreamInfo> stream;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done.load() && !stream) {
        stream = AsLiveStreamInfo(harness.Find("live/cam"));
        std::this_thread::sleep_for(5ms);
      }
    });
    const std::string output = Published(args, url);
    done.store(true);
    watcher.join();
    ASSERT_TRUE(test::WaitFor([&] { return !harness.Find("live/cam"); }, 10s));
    if (c.codec == 0) {
      EXPECT_NE(log.Text().find(c.refusal), std::string::npos) << log.Text();
      continue;
    }
    ASSERT_TRUE(stream) << output;
    EXPECT_EQ(c.video ? stream->GetVideoType() : stream->GetAudioType(), c.codec) << output;
    EXPECT_EQ(c.video ? stream->GetVideoTimescale() : stream->GetAudioTimescale(), c.timescale);
    // Two seconds of packets reached the ring (MPEG audio packets carry
    // several frames each).
    EXPECT_GT(stream->GetRing()->GetWriteCounter(), 8u) << output;
  }
  EXPECT_EQ(log.Text().find("rtp_parse_interleaved"), std::string::npos) << log.Text();
}

// ffmpeg's RTP muxer sends neither AC-3 nor E-AC-3: a publisher of our own
// announces them and sends ffmpeg's frames behind the RFC 4184 / 4598
// payload header (one complete frame a packet).
TEST(RtspServerInProcess, Ac3AndEac3Publishers) {
  test::MainLog log(kLogInfo);
  test::RtspHarness harness;
  test::TempDir dir;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(harness.port) + "/live/cam";
  struct Case {
    const char* codec;
    const char* encoding;
    uint8_t expected;
  };
  for (const Case& c : {Case{"ac3", "ac3", LiveCodec::kAc3}, Case{"eac3", "eac3", LiveCodec::kEac3}}) {
    SCOPED_TRACE(c.codec);
    const std::string file = dir.File(std::string("in.") + c.codec);
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture({"-hide_banner", "-v", "error", "-f", "lavfi", "-i", "sine=r=48000", "-t", "1",
                                     "-c:a", c.codec, "-f", c.codec},
                                    c.codec, file, &error))
        << error;
    const std::string bytes = test::ReadFile(file);
    test::Client client(harness.port);
    const std::string sdp = std::string("v=0\r\ns=x\r\nt=0 0\r\nm=audio 0 RTP/AVP 100\r\na=rtpmap:100 ") +
                            c.encoding + "/48000/1\r\na=control:streamid=0\r\n";
    client.Send(test::Request("ANNOUNCE", url, 1, "", sdp));
    ASSERT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    client.Send(test::Request("SETUP", url + "/streamid=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    client.ReadUntil("\r\n\r\n");
    client.Send(test::Request("RECORD", url, 3));
    client.ReadUntil("\r\n\r\n");
    std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(harness.Find("live/cam"));
    ASSERT_TRUE(stream);
    // Frames by the sizes their sync headers give.
    size_t frames = 0;
    uint16_t sequence = 0;
    for (size_t at = 0; at + 6 < bytes.size();) {
      const auto* head = reinterpret_cast<const uint8_t*>(bytes.data() + at);
      const auto left = static_cast<uint32_t>(bytes.size() - at);
      uint32_t size = 0;
      uint32_t duration = 0;
      const bool parsed = std::string(c.codec) == "ac3" ? Ac3ParseFrame(head, left, size, duration)
                                                        : Eac3ParseFrame(head, left, size, duration);
      ASSERT_TRUE(parsed && size > 0 && size <= left) << at;
      const size_t next = at + size;
      const std::string frame = bytes.substr(at, next - at);
      const uint32_t time = static_cast<uint32_t>(frames * 1536);
      std::string rtp = {'\x80', 100, static_cast<char>(sequence >> 8), static_cast<char>(sequence & 0xFF),
                         static_cast<char>(time >> 24), static_cast<char>(time >> 16), static_cast<char>(time >> 8),
                         static_cast<char>(time), 0, 0, 0, 1, 0, 1};
      rtp += frame;
      ++sequence;
      std::string packet = "$";
      packet += '\0';
      packet += static_cast<char>(rtp.size() >> 8);
      packet += static_cast<char>(rtp.size() & 0xFF);
      ASSERT_TRUE(client.Send(packet + rtp));
      ++frames;
      at = next;
    }
    ASSERT_GT(frames, 20u);
    EXPECT_TRUE(test::WaitFor([&] { return stream->GetRing()->GetWriteCounter() >= frames; }, 5s))
        << stream->GetRing()->GetWriteCounter() << " of " << frames;
    EXPECT_EQ(stream->GetAudioType(), c.expected);
    EXPECT_EQ(stream->GetAudioTimescale(), 48000u);
  }
  EXPECT_EQ(log.Text().find("rtp_parse_interleaved"), std::string::npos) << log.Text();
}

TEST(RtspServerInProcess, AuthorisationHoldsForItsOwnStream) {
  test::MainLog log;
  test::RtspHarness harness("u", "p");
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(harness.port) + "/live/";
  test::Client client(harness.port);
  client.Send(test::Request("OPTIONS", base + "a", 1));
  const std::string options = client.ReadUntil("\r\n\r\n");
  const size_t at = options.find("Session: ");
  ASSERT_NE(at, std::string::npos);
  const std::string session = options.substr(at + 9, 32);
  client.Send(test::Request("ANNOUNCE", base + "a?rtspauth=u:p", 2, "Session: " + session + "\r\n", kPcmuSdp));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
  // Another stream on the same session is checked again.
  client.Send(test::Request("ANNOUNCE", base + "b", 3, "Session: " + session + "\r\n", kPcmuSdp));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 401 Unauthorized", 0), 0u);
  EXPECT_FALSE(harness.Find("live/b"));
}

TEST(RtspServerInProcess, IdlePublisherClosesAtTheThirdCheck) {
  test::MainLog log;
  test::RtspHarness harness;
  test::Client client(harness.port);
  client.Send(test::Request("OPTIONS", "rtsp://127.0.0.1/live/cam", 1));
  client.ReadUntil("\r\n\r\n");
  harness.Tick();
  harness.Tick();
  bool closed = false;
  client.ReadUntil("", &closed, 200ms);
  EXPECT_FALSE(closed);
  harness.Tick();
  client.ReadUntil("", &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(test::WaitFor([&] { return harness.thread->GetConnectionCount() == 0; }));
}

// Limits on what one connection can make the server hold.
TEST(RtspServerInProcess, TrackAndChannelLimits) {
  test::MainLog log;
  test::RtspHarness harness;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(harness.port) + "/live/cam";
  std::string many = "v=0\r\n";
  for (int i = 0; i < 17; ++i) many += "m=audio 0 RTP/AVP 0\r\na=control:streamid=" + std::to_string(i) + "\r\n";
  test::Client crowd(harness.port);
  crowd.Send(test::Request("ANNOUNCE", url, 1, "", many));
  bool closed = false;
  EXPECT_EQ(crowd.ReadUntil("", &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_NE(log.Text().find("too many streams (17) from s="), std::string::npos);
  EXPECT_FALSE(harness.Find("live/cam"));

  test::Client wide(harness.port);
  wide.Send(test::Request("ANNOUNCE", url, 1, "", kPcmuSdp));
  ASSERT_EQ(wide.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
  wide.Send(test::Request("SETUP", url + "/streamid=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=256-257\r\n"));
  EXPECT_EQ(wide.ReadUntil("", &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(test::WaitFor([&] { return !harness.Find("live/cam"); }));
}

TEST(RtspServerInProcess, MalformedRtpEndsThePublish) {
  test::MainLog log;
  test::RtspHarness harness;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(harness.port) + "/live/cam";
  struct Case {
    const char* name;
    std::string rtp;
  };
  const Case cases[] = {
      {"version 1", std::string("\x40\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\xAA", 13)},
      {"padding", std::string("\xA0\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\xAA\x05", 14)},
      {"extension", std::string("\x90\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\xBE\xDE\x00\x09\xAA", 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Client client(harness.port);
    client.Send(test::Request("ANNOUNCE", url, 1, "", kPcmuSdp));
    ASSERT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
    client.Send(test::Request("SETUP", url + "/streamid=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    ASSERT_NE(client.ReadUntil("\r\n\r\n").find("interleaved=0-1;mode=record"), std::string::npos);
    client.Send(test::Request("RECORD", url, 3));
    client.ReadUntil("\r\n\r\n");
    std::string frame = "$";
    frame += '\0';
    frame += static_cast<char>(c.rtp.size() >> 8);
    frame += static_cast<char>(c.rtp.size() & 0xFF);
    client.Send(frame + c.rtp);
    bool closed = false;
    client.ReadUntil("", &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(test::WaitFor([&] { return !harness.Find("live/cam"); }));
  }
  EXPECT_EQ(test::CountOccurrences(log.Text(), "rtp_parse_interleaved returns 1, stream=[live/cam]"), 3u);
}

}  // namespace
