// The "rtsp" thread in-process with the packager registry: ffmpeg
// publishing each codec it can send over RTSP, AC-3 and E-AC-3 publishers,
// an authorisation bound to its stream, idle expiry on a settable clock,
// malformed interleaved RTP that ends a publish, and publishers over UDP:
// their port pairs closed with the publish, and their silence ending it.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>

#include "formats/audio_frames.h"
#include "rtsp/rtsp_server_test_harness.h"
#include "support/main_log.h"
#include "support/rtsp_reply.h"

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
  client.Send(test::Request("ANNOUNCE", base + "a?rtspauth=u:p", 2, "", kPcmuSdp));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
  // The session exists from the SETUP on.
  client.Send(test::Request("SETUP", base + "a?rtspauth=u:p/streamid=0", 3,
                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
  const std::string setup = client.ReadUntil("\r\n\r\n");
  const size_t at = setup.find("Session: ");
  ASSERT_NE(at, std::string::npos) << setup;
  const std::string session = setup.substr(at + 9, 32);
  // Another stream on the same session is checked again.
  client.Send(test::Request("ANNOUNCE", base + "b", 4, "Session: " + session + "\r\n", kPcmuSdp));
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
  EXPECT_EQ(crowd.ReadUntil("", &closed).rfind("RTSP/1.0 400 Bad Request\r\nCSeq: 1\r\n", 0), 0u);
  EXPECT_TRUE(closed);
  EXPECT_NE(log.Text().find("too many streams (17) from s="), std::string::npos);
  EXPECT_FALSE(harness.Find("live/cam"));

  test::Client wide(harness.port);
  wide.Send(test::Request("ANNOUNCE", url, 1, "", kPcmuSdp));
  ASSERT_EQ(wide.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
  wide.Send(test::Request("SETUP", url + "/streamid=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=256-257\r\n"));
  EXPECT_EQ(wide.ReadUntil("\r\n\r\n", &closed).rfind("RTSP/1.0 400 Bad Request\r\nCSeq: 2\r\n", 0), 0u);
  EXPECT_FALSE(closed);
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

// Requests a publisher or a hostile client may send, in order on one
// connection (a new one after each close): the status each gets (RFC 2326),
// its CSeq echoed when it had one, and whether the connection stays open.
// "{S}" stands for the session the SETUP made.
TEST(RtspServerInProcess, RequestTable) {
  test::MainLog log;
  test::RtspHarness harness("", "", LiveProtocolFlags::kRtmp | LiveProtocolFlags::kRtsp);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(harness.port) + "/live/cam";
  const std::string track = url + "/streamid=0";
  auto announce = [&](int cseq, const std::string& length) {
    return "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\nContent-Type: application/sdp\r\nContent-Length: " + length + "\r\n\r\n" + kPcmuSdp;
  };
  auto setup = [&](int cseq, const std::string& transport) {
    return test::Request("SETUP", track, cseq, "Transport: " + transport + "\r\n");
  };
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* cseq;  // echoed, or "" for none
    bool open;
    const char* contains = nullptr;
    const char* absent = nullptr;
    // Sent on a connection of its own, which is closed after it.
    bool other_connection = false;
  };
  const Case cases[] = {
      {"no CSeq", "OPTIONS " + url + " RTSP/1.0\r\n\r\n", "400 Bad Request", "", true},
      {"CSeq not a number", "OPTIONS " + url + " RTSP/1.0\r\nCSeq: abc\r\n\r\n", "400 Bad Request", "", true},
      {"two CSeq headers", "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\nCSeq: 2\r\n\r\n", "400 Bad Request", "", true},
      {"version 2.0", "OPTIONS " + url + " RTSP/2.0\r\nCSeq: 1\r\n\r\n", "505 RTSP Version Not Supported", "1",
       true, nullptr, "Public:"},
      {"options", test::Request("OPTIONS", url, 1), "200 OK", "1", true, "Public: ", "Session:"},
      {"setup of a stream that is not there", setup(2, "RTP/AVP/TCP;unicast;interleaved=0-1"), "404 Not Found", "2",
       true},
      {"teardown of an unknown session", test::Request("TEARDOWN", url, 2, "Session: 12345678\r\n"),
       "454 Session Not Found", "2", true, nullptr, "Session:"},
      {"play of an unknown session", test::Request("PLAY", url, 3, "Session: 12345678\r\n"),
       "454 Session Not Found", "3", true, nullptr, "Session:"},
      {"describe of a stream that is not there", test::Request("DESCRIBE", url + "x", 4), "404 Not Found", "4",
       false},
      {"describe of an application that is not there", test::Request("DESCRIBE", "rtsp://127.0.0.1/nothing/x", 5),
       "404 Not Found", "5", false},
      {"length 2^31", announce(6, "2147483648"), "400 Bad Request", "6", false},
      {"length 2^64+1", announce(7, "18446744073709551617"), "400 Bad Request", "7", false},
      {"length -5", announce(8, "-5"), "400 Bad Request", "8", false},
      {"length x", announce(9, "x"), "400 Bad Request", "9", false},
      {"a header of 10 KB", setup(10, "RTP/AVP/TCP;unicast;interleaved=0-1;x=" + std::string(10240, 'a')),
       "400 Bad Request", "10", false},
      {"request line", "HELLO\r\n\r\n", "400 Bad Request", "", false},
      {"announce", test::Request("ANNOUNCE", url, 11, "", kPcmuSdp), "200 OK", "11", true, nullptr, "Session:"},
      {"garbage transport", setup(12, "garbage"), "400 Bad Request", "12", true},
      {"client ports out of range", setup(13, "RTP/AVP;unicast;client_port=99999-100000;mode=record"),
       "400 Bad Request", "13", true},
      {"channels out of range", setup(14, "RTP/AVP/TCP;unicast;interleaved=300-301;mode=record"), "400 Bad Request",
       "14", true},
      {"multicast", setup(15, "RTP/AVP;multicast;client_port=5000-5001;mode=record"), "461 Unsupported Transport",
       "15", true, "Transport: RTP/AVP/TCP;unicast\r\n"},
      {"another profile", setup(15, "RTP/SAVP;unicast;client_port=5000-5001;mode=record"),
       "461 Unsupported Transport", "15", true},
      {"udp without client ports", setup(15, "RTP/AVP;unicast;mode=record"), "461 Unsupported Transport", "15", true},
      {"udp with one client port", setup(24, "RTP/AVP/UDP;unicast;client_port=5000;mode=record"), "200 OK", "24", true,
       "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port="},
      // A list is judged by its first entry, whatever the others say.
      {"udp", setup(23, "RTP/AVP/UDP;unicast;client_port=5000-5001;mode=record,RTP/AVP;multicast"), "200 OK", "23",
       true, "Transport: RTP/AVP;unicast;client_port=5000-5001;server_port="},
      {"track not announced", test::Request("SETUP", url + "/streamid=7", 16,
                                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n"),
       "404 Not Found", "16", true},
      {"setup", setup(17, "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"), "200 OK", "17", true,
       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\nSession: "},
      // The stream is there now: a connection that announced nothing may
      // not set it up.
      {"setup on another connection before announce", setup(2, "RTP/AVP/TCP;unicast;interleaved=0-1"),
       "455 Method Not Valid in This State", "2", true, nullptr, nullptr, true},
      {"teardown of another session", test::Request("TEARDOWN", url, 17, "Session: other\r\n"),
       "454 Session Not Found", "17", true},
      {"play of a publish", test::Request("PLAY", url, 18, "Session: {S}\r\n"),
       "455 Method Not Valid in This State", "18", true},
      {"record of another session", test::Request("RECORD", url, 19, "Session: other\r\n"),
       "454 Session Not Found", "19", true},
      {"record", test::Request("RECORD", url, 20, "Session: {S}\r\n"), "200 OK", "20", true, "Session: "},
      {"keep-alive", test::Request("GET_PARAMETER", url, 21, "Session: {S}\r\n"), "200 OK", "21", true},
      {"teardown", test::Request("TEARDOWN", url, 22, "Session: {S}\r\n"), "200 OK", "22", false},
  };
  auto client = std::make_unique<test::Client>(harness.port);
  std::string session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.request;
    for (size_t at = request.find("{S}"); at != std::string::npos; at = request.find("{S}")) {
      request.replace(at, 3, session);
    }
    if (c.other_connection) {
      test::Client other(harness.port);
      ASSERT_TRUE(other.Send(request));
      test::ExpectRtspReply(other.ReadUntil("\r\n\r\n"), std::string("RTSP/1.0 ") + c.status, c.cseq, c.contains,
                            c.absent);
      continue;
    }
    ASSERT_TRUE(client->Send(request));
    bool closed = false;
    std::string reply = client->ReadUntil("\r\n\r\n", &closed);
    test::ExpectRtspReply(reply, std::string("RTSP/1.0 ") + c.status, c.cseq, c.contains, c.absent);
    const size_t at = reply.find("\r\nSession: ");
    if (at != std::string::npos) session = reply.substr(at + 11, 32);
    if (!closed) client->ReadUntil("", &closed, c.open ? 200ms : 5s);
    EXPECT_EQ(!closed, c.open) << reply;
    if (closed) client = std::make_unique<test::Client>(harness.port);
  }
  EXPECT_NE(log.Text().find("Stream Not Found rtsp://127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.Text().find("Unsupported transport RTP/AVP, client"), std::string::npos);
  EXPECT_TRUE(test::WaitFor([&] { return !harness.Find("live/cam"); }));
}

// A publisher's end of RTP over UDP: a socket on 127.0.0.1 whose port the
// SETUP names, sending PCMU packets to the server's port.
class UdpPublisher {
 public:
  UdpPublisher() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~UdpPublisher() { ::close(fd_); }
  int Port() const { return port_; }
  void SendRtp(int server_port) {
    std::string rtp = {'\x80', 0, static_cast<char>(sequence_ >> 8), static_cast<char>(sequence_ & 0xFF), 0, 0,
                       static_cast<char>(sequence_ >> 8), static_cast<char>(sequence_ & 0xFF), 0, 0, 0, 1};
    rtp += std::string(160, '\x55');
    ++sequence_;
    SendTo(server_port, rtp);
  }
  // An RTP packet of payload type 96 at time with payload.
  void SendVideo(int server_port, uint32_t time, const std::string& payload) {
    std::string rtp = {'\x80',
                       '\x60',
                       static_cast<char>(sequence_ >> 8),
                       static_cast<char>(sequence_ & 0xFF),
                       static_cast<char>(time >> 24),
                       static_cast<char>(time >> 16),
                       static_cast<char>(time >> 8),
                       static_cast<char>(time),
                       0,
                       0,
                       0,
                       2};
    ++sequence_;
    SendTo(server_port, rtp + payload);
  }
  void SendTo(int server_port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  uint16_t sequence_ = 1;
};

size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) ++count;
  if (dir != nullptr) closedir(dir);
  return count;
}

// A UDP port on 127.0.0.1 nobody holds.
bool PortIsFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return free;
}

// ANNOUNCE, SETUP over UDP and RECORD of one PCMU track: the server's RTP
// port from the SETUP's answer, or -1.
int RecordOverUdp(test::Client& client, const std::string& url, const UdpPublisher& publisher, int cseq = 1,
                  const char* sdp = kPcmuSdp) {
  client.Send(test::Request("ANNOUNCE", url, cseq, "", sdp));
  if (client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK", 0) != 0) return -1;
  const std::string ports = std::to_string(publisher.Port()) + "-" + std::to_string(publisher.Port() + 1);
  client.Send(test::Request("SETUP", url + "/streamid=0", cseq + 1,
                            "Transport: RTP/AVP;unicast;client_port=" + ports + ";mode=record\r\n"));
  const std::string setup = client.ReadUntil("\r\n\r\n");
  const std::string marker = "Transport: RTP/AVP;unicast;client_port=" + ports + ";server_port=";
  const size_t at = setup.find(marker);
  EXPECT_NE(at, std::string::npos) << setup;
  if (at == std::string::npos) return -1;
  const int rtp = std::atoi(setup.c_str() + at + marker.size());
  // An even RTP port and the one above it for RTCP.
  EXPECT_EQ(rtp % 2, 0);
  EXPECT_NE(setup.find(";server_port=" + std::to_string(rtp) + "-" + std::to_string(rtp + 1) + ";mode=record\r\n"),
            std::string::npos)
      << setup;
  client.Send(test::Request("RECORD", url, cseq + 2));
  if (client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK", 0) != 0) return -1;
  return rtp;
}

// The pairs go with the publish however it ends; nothing is left open.
TEST(RtspServerInProcess, UdpPortPairsCloseWithThePublish) {
  test::MainLog log;
  test::RtspHarness harness;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(harness.port) + "/live/cam";
  const size_t descriptors = OpenDescriptors();
  for (const char* end : {"teardown", "connection closed", "announce again"}) {
    SCOPED_TRACE(end);
    {
      UdpPublisher publisher;
      auto client = std::make_unique<test::Client>(harness.port);
      const int port = RecordOverUdp(*client, url, publisher);
      ASSERT_GT(port, 0);
      EXPECT_EQ(harness.thread->GetUdpSocketCount(), 2u);
      EXPECT_FALSE(PortIsFree(port));
      EXPECT_FALSE(PortIsFree(port + 1));
      std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(harness.Find("live/cam"));
      ASSERT_TRUE(stream);
      for (int i = 0; i < 5; ++i) publisher.SendRtp(port);
      EXPECT_TRUE(test::WaitFor([&] { return stream->GetRing()->GetWriteCounter() >= 5; }))
          << stream->GetRing()->GetWriteCounter();
      if (std::string(end) == "teardown") {
        client->Send(test::Request("TEARDOWN", url, 9));
        EXPECT_EQ(client->ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK\r\nCSeq: 9\r\n", 0), 0u);
      } else if (std::string(end) == "connection closed") {
        client.reset();
      } else {
        // A new publish on the connection: the old pair goes, the new one
        // has ports of its own.
        UdpPublisher next;
        const int again = RecordOverUdp(*client, url, next, 10);
        ASSERT_GT(again, 0);
        EXPECT_TRUE(test::WaitFor([&] { return PortIsFree(port) && PortIsFree(port + 1); }));
        EXPECT_EQ(harness.thread->GetUdpSocketCount(), 2u);
        client->Send(test::Request("TEARDOWN", url, 20));
        client->ReadUntil("\r\n\r\n");
      }
      EXPECT_TRUE(test::WaitFor([&] { return harness.thread->GetUdpSocketCount() == 0; }));
      EXPECT_TRUE(test::WaitFor([&] { return PortIsFree(port) && PortIsFree(port + 1); }));
      EXPECT_TRUE(test::WaitFor([&] { return !harness.Find("live/cam"); }));
    }
    EXPECT_TRUE(test::WaitFor([&] { return harness.thread->GetConnectionCount() == 0; }));
    EXPECT_TRUE(test::WaitFor([&] { return OpenDescriptors() == descriptors; })) << OpenDescriptors();
  }
}

// Only the client ports the SETUP named are heard. Another port of the
// publisher's own address that sends first, with an SPS too large for any
// stream, neither takes the track's place nor ends the publish: the
// publisher's own frames arrive after it.
TEST(RtspServerInProcess, DatagramsFromAnotherPortNeverReachTheTrack) {
  test::MainLog log;
  test::RtspHarness harness;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(harness.port) + "/live/cam";
  const char kH264Sdp[] =
      "v=0\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 packetization-mode=1\r\na=control:streamid=0\r\n";
  UdpPublisher publisher;
  UdpPublisher intruder;
  test::Client client(harness.port);
  const int port = RecordOverUdp(client, url, publisher, 1, kH264Sdp);
  ASSERT_GT(port, 0);
  std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(harness.Find("live/cam"));
  ASSERT_TRUE(stream);
  const std::string huge_sps = "\x67" + std::string(64987, '\xAB');
  for (uint32_t time : {0u, 3000u, 6000u}) {
    intruder.SendVideo(port, time, huge_sps);
    intruder.SendTo(port + 1, huge_sps);
  }
  const std::string sps("\x67\x42\x00\x1F\xAB\xCD\xEF\x01\x23\x45", 10);
  const std::string pps("\x68\xCE\x38\x80", 4);
  const std::string start_code("\x00\x00\x00\x01", 4);
  const uint64_t before = stream->GetRing()->GetWriteCounter();
  for (uint32_t frame = 0; frame < 5; ++frame) {
    const std::string idr("\x65\x88\x84\x00", 4);
    publisher.SendVideo(port, 9000 + 3000 * frame,
                        frame == 0 ? sps + start_code + pps + start_code + idr : std::string("\x41\x9A\x02", 3));
  }
  EXPECT_TRUE(test::WaitFor([&] { return stream->GetRing()->GetWriteCounter() >= before + 4; }))
      << stream->GetRing()->GetWriteCounter() << log.Text();
  bool closed = false;
  client.ReadUntil("", &closed, 300ms);
  EXPECT_FALSE(closed) << log.Text();
  EXPECT_EQ(AsLiveStreamInfo(harness.Find("live/cam")), stream);
  const std::string text = log.Text();
  EXPECT_NE(text.find("RTP over UDP of " + url + " (rtp): datagram from 127.0.0.1:" + std::to_string(intruder.Port()) +
                      " dropped, not the agreed 127.0.0.1:" + std::to_string(publisher.Port())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(rtcp): datagram from 127.0.0.1:" + std::to_string(intruder.Port())), std::string::npos) << text;
  EXPECT_EQ(text.find("cannot go on"), std::string::npos) << text;
  client.Send(test::Request("TEARDOWN", url, 9));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK\r\nCSeq: 9\r\n", 0), 0u);
}

// RTP keeps a publisher over UDP alive while its RTSP connection says
// nothing; three idle checks without RTP end it with a line.
TEST(RtspServerInProcess, SilentUdpPublisherEnds) {
  test::MainLog log;
  test::RtspHarness harness;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(harness.port) + "/live/cam";
  UdpPublisher publisher;
  test::Client client(harness.port);
  const int port = RecordOverUdp(client, url, publisher);
  ASSERT_GT(port, 0);
  std::shared_ptr<LiveStreamInfo> stream = AsLiveStreamInfo(harness.Find("live/cam"));
  ASSERT_TRUE(stream);
  for (uint64_t sent = 1; sent <= 4; ++sent) {
    publisher.SendRtp(port);
    ASSERT_TRUE(test::WaitFor([&] { return stream->GetRing()->GetWriteCounter() >= sent; }));
    harness.Tick();
  }
  bool closed = false;
  client.ReadUntil("", &closed, 200ms);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(harness.Find("live/cam"));
  harness.Tick();
  harness.Tick();
  client.ReadUntil("", &closed, 200ms);
  EXPECT_FALSE(closed);
  harness.Tick();
  client.ReadUntil("", &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(test::WaitFor([&] { return !harness.Find("live/cam"); }));
  EXPECT_TRUE(test::WaitFor([&] { return harness.thread->GetUdpSocketCount() == 0; }));
  EXPECT_TRUE(PortIsFree(port));
  EXPECT_NE(log.Text().find("no RTP over UDP from 127.0.0.1 for three idle checks (about 30 s): the publish of " + url +
                            " ends"),
            std::string::npos)
      << log.Text();

  // A track on the connection beside one over UDP: the connection's own
  // reads keep it, as for any interleaved publisher.
  const std::string two = std::string(kPcmuSdp) + "m=audio 0 RTP/AVP 8\r\na=control:streamid=1\r\n";
  test::Client mixed(harness.port);
  mixed.Send(test::Request("ANNOUNCE", url, 1, "", two));
  ASSERT_EQ(mixed.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
  mixed.Send(test::Request("SETUP", url + "/streamid=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
  ASSERT_EQ(mixed.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
  mixed.Send(test::Request("SETUP", url + "/streamid=1", 3,
                           "Transport: RTP/AVP;unicast;client_port=" + std::to_string(publisher.Port()) + "-" +
                               std::to_string(publisher.Port() + 1) + "\r\n"));
  ASSERT_NE(mixed.ReadUntil("\r\n\r\n").find(";server_port="), std::string::npos);
  mixed.Send(test::Request("RECORD", url, 4));
  ASSERT_EQ(mixed.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
  for (int check = 0; check < 4; ++check) {
    std::string rtp = {'\x80', 0, 0, static_cast<char>(check + 1), 0, 0, 0, static_cast<char>(check), 0, 0, 0, 1};
    rtp += std::string(160, '\x55');
    ASSERT_TRUE(mixed.Send(std::string("$") + '\0' + static_cast<char>(rtp.size() >> 8) +
                           static_cast<char>(rtp.size() & 0xFF) + rtp));
    std::this_thread::sleep_for(100ms);
    harness.Tick();
  }
  mixed.ReadUntil("", &closed, 200ms);
  EXPECT_FALSE(closed);
  EXPECT_TRUE(harness.Find("live/cam"));
}

}  // namespace
