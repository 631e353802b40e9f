// Playing live streams from the real server over RTSP while ffmpeg
// publishes over RTMP: Debian's ffprobe, ffmpeg and GStreamer as players,
// and raw conversations that read the replies and the interleaved RTP and
// RTCP frames byte by byte.
#include <gtest/gtest.h>

#include <csignal>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "raw_client.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class RtspPlayProgramTest : public test::RtspServerTest {
 protected:
  void TearDown() override {
    publishers_.clear();
    StopServer();
  }
  void Start(const std::string& conf = std::string()) { StartServer("", "", conf); }
  // The publisher: H.264 with B-frames and AAC 44.1 kHz stereo (or
  // video only), until the test ends.
  void Publish(const std::string& stream, bool audio = true) {
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error",
                                     "-re",          "-f",       "lavfi",    "-i",        "testsrc2=s=640x360:r=25"};
    if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=r=44100"});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-bf", "2"});
    if (audio) args.insert(args.end(), {"-c:a", "aac", "-ac", "2"});
    args.insert(args.end(), {"-t", "120"});
    args = test::PreEncodedPublisher(
        args, {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_) + "/live/" + stream});
    publishers_.push_back(std::make_unique<test::ChildProcess>("/usr/bin/ffmpeg", args));
    ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/" + stream + "' proto=0"); }, 30s))
        << MainLog();
  }
  std::string Url(const std::string& stream) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/live/" + stream;
  }
  static test::RunResult Shell(const std::string& script, std::chrono::milliseconds timeout = 60s) {
    return test::Run("/bin/sh", {"-c", script}, timeout);
  }
  static std::string Request(const std::string& method, const std::string& url, int cseq,
                             const std::string& headers = std::string()) {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
  }
  // A connection whose DESCRIBE was answered; the reply in describe.
  std::unique_ptr<test::RawClient> Described(const std::string& stream, std::string& describe) {
    auto client = std::make_unique<test::RawClient>(rtsp_);
    EXPECT_TRUE(client->Send(Request("DESCRIBE", Url(stream), 2)));
    describe = client->ReadUntil("a=control:streamid=");
    // The body ends with the last control line.
    std::string more = client->Read(300ms);
    describe += more;
    return client;
  }

  std::vector<std::unique_ptr<test::ChildProcess>> publishers_;
};

struct WireFrame {
  int channel;
  std::string bytes;
  uint32_t Be(size_t at, size_t n) const {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  }
};

// The "$" frames at the front of data, up to the first incomplete one.
std::vector<WireFrame> ParseFrames(const std::string& data, size_t start) {
  std::vector<WireFrame> frames;
  size_t at = start;
  while (data.size() - at >= 4 && data[at] == '$') {
    const size_t length = static_cast<uint8_t>(data[at + 2]) << 8 | static_cast<uint8_t>(data[at + 3]);
    if (data.size() - at - 4 < length) break;
    frames.push_back({static_cast<uint8_t>(data[at + 1]), data.substr(at + 4, length)});
    at += 4 + length;
  }
  return frames;
}

TEST_F(RtspPlayProgramTest, PlayersFfprobeFfmpegAndGstreamer) {
  Start();
  Publish("cam");
  Publish("v", false);
  // A key frame in the ring and the time ffprobe wants for its analysis.
  std::this_thread::sleep_for(3500ms);

  const test::RunResult tcp = Shell("ffprobe -v error -rtsp_transport tcp -show_streams " + Url("cam") + " 2>&1");
  EXPECT_EQ(tcp.exit_code, 0) << tcp.output;
  EXPECT_NE(tcp.output.find("codec_name=h264"), std::string::npos) << tcp.output;
  EXPECT_NE(tcp.output.find("codec_name=aac"), std::string::npos) << tcp.output;
  EXPECT_NE(tcp.output.find("sample_rate=44100"), std::string::npos) << tcp.output;
  EXPECT_NE(tcp.output.find("channels=2"), std::string::npos) << tcp.output;
  // ffprobe's own choice, UDP, is refused with 461 and it goes on over TCP.
  const test::RunResult plain = Shell("ffprobe -v fatal -show_streams " + Url("cam") + " 2>&1");
  EXPECT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_NE(plain.output.find("codec_name=h264"), std::string::npos) << plain.output;

  const std::string mp4 = dir_.File("o.mp4");
  const test::RunResult copy =
      Shell("ffmpeg -nostdin -v error -rtsp_transport tcp -i " + Url("cam") + " -t 4 -c copy " + mp4 + " 2>&1", 60s);
  EXPECT_EQ(copy.exit_code, 0) << copy.output;
  EXPECT_EQ(copy.output, "");
  const test::RunResult packets =
      Shell("ffprobe -v error -select_streams v -show_entries packet=dts,flags -of csv=p=0 " + mp4 + " 2>&1");
  std::istringstream lines(packets.output);
  long long last_dts = std::numeric_limits<long long>::min();
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    if (count == 0) {
      EXPECT_EQ(line.substr(comma + 1, 1), "K") << line;
    }
    const long long dts = std::stoll(line.substr(0, comma));
    EXPECT_GE(dts, last_dts) << line;
    last_dts = dts;
    ++count;
  }
  EXPECT_GT(count, 50) << packets.output;

  const test::RunResult gst = Shell(
      "gst-launch-1.0 -q rtspsrc location=" + Url("v") + " protocols=tcp ! rtph264depay ! fakesink num-buffers=50 2>&1",
      60s);
  EXPECT_EQ(gst.exit_code, 0) << gst.output;

  const test::RunResult options = Shell("curl -s -i -m 10 " + Url("cam"));
  EXPECT_NE(options.output.find("Public: OPTIONS, ANNOUNCE, SETUP, RECORD, GET_PARAMETER, DESCRIBE, PLAY, TEARDOWN\r\n"),
            std::string::npos)
      << options.output;
}

TEST_F(RtspPlayProgramTest, RawDescribeRequestsAndRtpWire) {
  Start();
  Publish("cam");
  std::this_thread::sleep_for(1500ms);

  std::string describe;
  std::unique_ptr<test::RawClient> client = Described("cam", describe);
  ASSERT_NE(describe.find("RTSP/1.0 200 OK\r\nCSeq: 2\r\n"), std::string::npos) << describe;
  EXPECT_NE(describe.find("\r\nContent-length: "), std::string::npos) << describe;
  // The base "a=control:streamid=N" resolves against (RFC 2326 C.1.1).
  EXPECT_NE(describe.find("\r\nContent-Base: " + Url("cam") + "/\r\n"), std::string::npos) << describe;
  const size_t body = describe.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  const std::string sdp = describe.substr(body + 4);
  std::vector<std::string> sdp_lines;
  std::istringstream sdp_in(sdp);
  for (std::string line; std::getline(sdp_in, line);) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r') << line;
    line.pop_back();
    // The parameter sets vary per encoder run: their form is checked.
    if (line.rfind("a=fmtp:96 ", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, std::regex("a=fmtp:96 packetization-mode=1; sprop-parameter-sets="
                                                    "[A-Za-z0-9+/=]+,[A-Za-z0-9+/=]+; profile-level-id=[0-9a-f]{6}")))
          << line;
      line = "a=fmtp:96 <avc>";
    }
    if (line.rfind("a=fmtp:97 ", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, std::regex("a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;"
                                                    "indexlength=3;indexdeltalength=3;config=1210(56e500)?")))
          << line;
      line = "a=fmtp:97 <aac>";
    }
    sdp_lines.push_back(line);
  }
  EXPECT_EQ(sdp_lines,
            (std::vector<std::string>{"v=0", "o=- 0 0 IN IP4 0.0.0.0", "s=Tarvex Streamer", "c=IN IP4 0.0.0.0",
                                      "t=0 0", "m=video 0 RTP/AVP 96", "a=rtpmap:96 H264/90000", "a=fmtp:96 <avc>",
                                      "a=control:streamid=1", "m=audio 0 RTP/AVP 97",
                                      "a=rtpmap:97 mpeg4-generic/44100/2", "a=fmtp:97 <aac>", "a=control:streamid=2"}));

  // UDP is refused and the session stays; TCP interleaved is taken. A
  // player's SETUP answer has no mode=record; the first makes the session.
  ASSERT_TRUE(client->Send(
      Request("SETUP", Url("cam") + "/streamid=1", 3, "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n")));
  EXPECT_NE(client->ReadUntil("\r\n\r\n").find("RTSP/1.0 461 Unsupported Transport\r\nCSeq: 3\r\n"), std::string::npos);
  ASSERT_TRUE(client->Send(
      Request("SETUP", Url("cam") + "/streamid=1", 4, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
  const std::string first_setup = client->ReadUntil("\r\n\r\n");
  EXPECT_NE(first_setup.find("Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: "), std::string::npos)
      << first_setup;
  std::smatch session_match;
  ASSERT_TRUE(std::regex_search(first_setup, session_match, std::regex("\r\nSession: ([A-Za-z0-9]+)\r\n")))
      << first_setup;
  const std::string session = "Session: " + session_match[1].str() + "\r\n";
  ASSERT_TRUE(client->Send(Request("SETUP", Url("cam") + "/streamid=2", 5,
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n" + session)));
  EXPECT_NE(client->ReadUntil("\r\n\r\n").find("interleaved=2-3\r\n"), std::string::npos);
  ASSERT_TRUE(client->Send(Request("PAUSE", Url("cam"), 6)));
  EXPECT_NE(client->ReadUntil("\r\n\r\n").find("RTSP/1.0 501 Not Implemented\r\nCSeq: 6\r\n"), std::string::npos);
  ASSERT_TRUE(client->Send(Request("OPTIONS", Url("cam"), 6)));
  EXPECT_NE(client->ReadUntil("\r\n\r\n").find("RTSP/1.0 200 OK\r\nCSeq: 6\r\n"), std::string::npos);
  ASSERT_TRUE(client->Send(Request("GET_PARAMETER", Url("cam"), 7)));
  EXPECT_NE(client->ReadUntil("\r\n\r\n").find("RTSP/1.0 200 OK\r\nCSeq: 7\r\n"), std::string::npos);
  ASSERT_TRUE(client->Send(Request("PLAY", Url("cam"), 8, session)));
  std::string wire = client->ReadUntil("\r\n\r\n");
  ASSERT_EQ(wire.find("RTSP/1.0 200 OK\r\nCSeq: 8\r\n"), 0u) << wire;
  EXPECT_EQ(wire.find("Range:"), std::string::npos);
  // Where each track starts, under the URL its SETUP named: the sequence
  // number of its first packet, and the start's instant in the track's
  // clock, the same instant for both (the first packets are checked
  // against it below).
  std::smatch info;
  ASSERT_TRUE(std::regex_search(wire, info,
                                std::regex("\r\nRTP-Info: url=" + Url("cam") + "/streamid=1;seq=1;rtptime=([0-9]+),url=" +
                                           Url("cam") + "/streamid=2;seq=1;rtptime=([0-9]+)\r\n")))
      << wire;
  const std::map<int, uint32_t> start_times = {{0, static_cast<uint32_t>(std::stoul(info[1].str()))},
                                               {2, static_cast<uint32_t>(std::stoul(info[2].str()))}};
  EXPECT_NEAR(start_times.at(0) / 90000.0, start_times.at(2) / 44100.0, 0.002) << wire;
  const size_t media = wire.find("\r\n\r\n") + 4;
  // A little over 5 s of media: two rounds of sender reports.
  wire += client->ReadFor(7s);
  const std::vector<WireFrame> frames = ParseFrames(wire, media);
  ASSERT_GT(frames.size(), 100u);
  std::map<int, int> packets;
  std::map<int, uint32_t> last_sequence;
  bool first_video = true;
  const WireFrame* previous_video = nullptr;
  int markers = 0;
  std::string reports;  // channel:RTP time of each sender report
  for (const WireFrame& frame : frames) {
    EXPECT_LE(frame.bytes.size() + 4, 20000u);
    ASSERT_GE(frame.bytes.size(), 12u);
    if (frame.channel == 1 || frame.channel == 3) {
      EXPECT_EQ(frame.bytes.size(), 28u);
      EXPECT_EQ(static_cast<uint8_t>(frame.bytes[1]), 200);
      EXPECT_EQ(frame.Be(20, 4), 0u);
      EXPECT_EQ(frame.Be(24, 4), 0u);
      reports += std::to_string(frame.channel) + ":" + std::to_string(frame.Be(16, 4)) + " ";
      ++packets[frame.channel];
      continue;
    }
    ASSERT_TRUE(frame.channel == 0 || frame.channel == 2) << frame.channel;
    const uint32_t sequence = frame.Be(2, 2);
    if (packets[frame.channel] == 0) {
      EXPECT_EQ(sequence, 1u) << frame.channel;
      // Video waits for a key frame at or after the start; audio goes on
      // from it, give or take the interleaving of the tracks.
      const double clock = frame.channel == 0 ? 90000.0 : 44100.0;
      const double after = static_cast<int32_t>(frame.Be(4, 4) - start_times.at(frame.channel)) / clock;
      EXPECT_GE(after, frame.channel == 0 ? 0.0 : -1.0) << frame.channel;
      EXPECT_LT(after, 5.0) << frame.channel;
    } else {
      EXPECT_EQ(sequence, (last_sequence[frame.channel] + 1) & 0xFFFF);
    }
    last_sequence[frame.channel] = sequence;
    ++packets[frame.channel];
    if (frame.channel == 0) {
      EXPECT_EQ(static_cast<uint8_t>(frame.bytes[1]) & 0x7F, 96);
      // The marker ends an access unit (RFC 6184): the packet before one
      // of another time has it, one before the same time has not.
      const bool marker = (static_cast<uint8_t>(frame.bytes[1]) & 0x80) != 0;
      if (previous_video != nullptr) {
        EXPECT_EQ((static_cast<uint8_t>(previous_video->bytes[1]) & 0x80) != 0,
                  previous_video->Be(4, 4) != frame.Be(4, 4));
      }
      markers += marker ? 1 : 0;
      previous_video = &frame;
      // Video starts at a key frame: never with a plain slice.
      const uint8_t nal = static_cast<uint8_t>(frame.bytes[12]) & 0x1F;
      const uint8_t inner = static_cast<uint8_t>(frame.bytes[13]) & 0x1F;
      if (first_video) {
        EXPECT_NE(nal == 28 ? inner : nal, 1) << int(nal);
      }
      first_video = false;
    } else {
      EXPECT_EQ(static_cast<uint8_t>(frame.bytes[1]), 0x80 | 97);
    }
  }
  EXPECT_GT(packets[0], 100);
  // About 25 frames a second for 7 s, each ending in one marker.
  EXPECT_GT(markers, 100);
  EXPECT_LE(markers, packets[0]);
  EXPECT_GT(packets[2], 100);
  // The first reports and one about 5 s of media later, per track.
  EXPECT_GE(packets[1], 2);
  EXPECT_GE(packets[3], 2);
  EXPECT_LE(packets[1], 3) << reports;
  EXPECT_LE(packets[3], 3) << reports;
}

TEST_F(RtspPlayProgramTest, RefusedRequestsCloseOrLog) {
  Start();
  Publish("cam");
  std::this_thread::sleep_for(1500ms);
  // Each answered (RFC 2326), the connection kept for the player's next
  // try; "{S}" is the session the SETUP made.
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    const char* status;  // of the last answer
    const char* logged;
  };
  const std::string setup_video =
      Request("SETUP", Url("cam") + "/streamid=1", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
  const Case cases[] = {
      // The Content-Base, where ffmpeg and GStreamer send their PLAY.
      {"PLAY with a trailing slash", {setup_video, Request("PLAY", Url("cam") + "/", 4, "Session: {S}\r\n")},
       "200 OK", nullptr},
      {"PLAY of another url", {setup_video, Request("PLAY", Url("cam") + "x", 4, "Session: {S}\r\n")},
       "404 Not Found", "PLAY of another url"},
      {"PLAY before SETUP", {Request("PLAY", Url("cam"), 3)}, "454 Session Not Found", "PLAY for unknown session"},
      {"PLAY of another session", {setup_video, Request("PLAY", Url("cam"), 4, "Session: other\r\n")},
       "454 Session Not Found", "PLAY for unknown session 'other'"},
      {"SETUP of another track",
       {Request("SETUP", Url("cam") + "/streamid=3", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")},
       "404 Not Found", "SETUP of a track not described"},
      // The server picks the track's own pair.
      {"SETUP without channels",
       {Request("SETUP", Url("cam") + "/streamid=2", 3, "Transport: RTP/AVP/TCP;unicast\r\n")}, "200 OK", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string describe;
    std::unique_ptr<test::RawClient> client = Described("cam", describe);
    ASSERT_NE(describe.find("a=control:streamid=2"), std::string::npos) << describe;
    std::string reply;
    std::string session;
    for (std::string request : c.requests) {
      const size_t at = request.find("{S}");
      if (at != std::string::npos) request.replace(at, 3, session);
      ASSERT_TRUE(client->Send(request));
      reply = client->ReadUntil("\r\n\r\n");
      std::smatch match;
      if (std::regex_search(reply, match, std::regex("\r\nSession: ([A-Za-z0-9]+)\r\n"))) session = match[1];
    }
    EXPECT_EQ(reply.rfind(std::string("RTSP/1.0 ") + c.status + "\r\n", 0), 0u) << reply;
    if (std::string(c.name) == "SETUP without channels") {
      EXPECT_NE(reply.find("Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"), std::string::npos) << reply;
    }
    // A played session streams without a pause: read for a fixed time,
    // not until a pause.
    bool closed = false;
    client->ReadFor(300ms, &closed);
    EXPECT_FALSE(closed);
    if (c.logged != nullptr) {
      EXPECT_TRUE(test::WaitFor([&] { return Logged(c.logged); }, 10s)) << MainLog();
    }
  }

  // TEARDOWN is how players leave: 200, then the session ends.
  std::string describe;
  std::unique_ptr<test::RawClient> client = Described("cam", describe);
  ASSERT_TRUE(client->Send(setup_video + Request("TEARDOWN", Url("cam"), 4)));
  bool closed = false;
  const std::string rest = client->Read(10s, &closed);
  EXPECT_TRUE(closed) << rest;
  EXPECT_NE(rest.find("RTSP/1.0 200 OK\r\nCSeq: 4\r\n"), std::string::npos) << rest;
}

TEST_F(RtspPlayProgramTest, FiftyPlayersAtOnce) {
  Start("log_sessions = file\n");
  Publish("cam");
  std::this_thread::sleep_for(3500ms);
  const std::string out = dir_.File("players");
  const test::RunResult run =
      Shell("mkdir -p " + out + " && for i in $(seq 1 50); do (ffmpeg -nostdin -v error -rtsp_transport tcp -i " +
                Url("cam") + " -t 3 -f null - >/dev/null 2>" + out + "/e$i; echo $? >" + out + "/r$i) & done; wait",
            180s);
  ASSERT_EQ(run.exit_code, 0);
  for (int i = 1; i <= 50; ++i) {
    EXPECT_EQ(test::ReadFile(out + "/r" + std::to_string(i)), "0\n") << i;
    EXPECT_EQ(test::ReadFile(out + "/e" + std::to_string(i)), "") << i;
  }
  publishers_.clear();
  StopServer();
  EXPECT_EQ(test::CountOccurrences(test::ReadFile(log_ + "/sessions.log"), " RTSP"), 50u)
      << test::ReadFile(log_ + "/sessions.log");
}

}  // namespace
