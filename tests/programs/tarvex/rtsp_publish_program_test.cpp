// Publishing into the real server over RTSP with Debian's ffmpeg (TCP
// interleaved, and RTP over UDP at its default), what the HLS and RTMP
// outputs then carry, the
// publish credentials (Digest and "rtspauth"), and raw conversations: the
// replies' exact lines, refusals and hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "raw_client.h"
#include "support/rtsp_reply.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class RtspPublishProgramTest : public test::RtspServerTest {
 protected:
  // credentials: extra members of RtmpSettings (login, password, apps).
  void Start(const std::string& credentials = std::string(),
             const std::string& protocols = "\"HLS\",\"RTMP\",\"RTSP\"") {
    StartServer(credentials, "", "", protocols);
  }
  std::string Url(const std::string& credentials = std::string(), const std::string& query = std::string()) const {
    return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(rtsp_) + "/live/cam" + query;
  }
  std::vector<std::string> PublishArgs(const std::string& url, int seconds, const std::string& transport = "tcp") {
    std::vector<std::string> output = {"-f", "rtsp"};
    // An empty transport leaves ffmpeg at its default (UDP first).
    if (!transport.empty()) output.insert(output.end(), {"-rtsp_transport", transport});
    output.push_back(url);
    return test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-re", "-f", "lavfi", "-i",
                                      "testsrc2=s=640x360:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-c:v", "libx264",
                                      "-g", "50", "-bf", "2", "-c:a", "aac", "-t", std::to_string(seconds)},
                                     output);
  }
  test::RunResult Publish(const std::string& url, int seconds = 2, const std::string& transport = "tcp") {
    std::vector<std::string> args = {"-c", "exec /usr/bin/ffmpeg \"$@\" 2>&1", "ffmpeg"};
    const std::vector<std::string> publish = PublishArgs(url, seconds, transport);
    args.insert(args.end(), publish.begin(), publish.end());
    return test::Run("/bin/sh", args, 60s);
  }
  size_t Count(const std::string& text) const { return test::CountOccurrences(MainLog(), text); }
  std::string Http(const std::string& path) const {
    return test::Run("/usr/bin/curl", {"-s", "-m", "10", "http://127.0.0.1:" + std::to_string(port_) + path}).output;
  }
  std::string Probe(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-v", "error"};
    all.insert(all.end(), args.begin(), args.end());
    return test::Run("/usr/bin/ffprobe", all, 30s).output;
  }
};

TEST_F(RtspPublishProgramTest, FfmpegPublishesOverTcpIntoHlsAndRtmp) {
  Start();
  // Long enough for every check below on a loaded machine; ffmpeg still
  // ends on its own.
  test::ChildProcess ffmpeg("/usr/bin/ffmpeg", PublishArgs(Url(), 25));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/cam' proto=1 publisher='127.0.0.1'"); }, 20s))
      << MainLog();
  // Wait for two chunks, then look at what the outputs carry.
  ASSERT_TRUE(
      test::WaitFor([&] { return test::CountOccurrences(Http("/live/cam/chunks.m3u8"), "#EXTINF") >= 2; }, 20s))
      << MainLog();
  const std::string playlist = "http://127.0.0.1:" + std::to_string(port_) + "/live/cam/playlist.m3u8";
  const std::string streams = "-show_entries";
  const std::string hls = Probe({streams, "stream=codec_name,width,height", "-of", "compact", playlist});
  EXPECT_NE(hls.find("codec_name=h264|width=640|height=360"), std::string::npos) << hls;
  EXPECT_NE(hls.find("codec_name=aac"), std::string::npos) << hls;
  const std::string rtmp = Probe({streams, "stream=codec_name,width,height", "-of", "compact",
                                  "rtmp://127.0.0.1:" + std::to_string(rtmp_) + "/live/cam"});
  EXPECT_NE(rtmp.find("codec_name=h264|width=640|height=360"), std::string::npos) << rtmp;
  EXPECT_NE(rtmp.find("codec_name=aac"), std::string::npos) << rtmp;

  // The B-frames come out with non-decreasing decode times.
  std::string chunk;
  std::istringstream lines(Http("/live/cam/chunks.m3u8"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') {
      chunk = line;
      break;
    }
  }
  ASSERT_FALSE(chunk.empty());
  const std::string packets = Probe({"-select_streams", "v", "-show_entries", "packet=pts,dts", "-of", "csv=p=0",
                                     "http://127.0.0.1:" + std::to_string(port_) + "/live/cam/" + chunk});
  std::istringstream rows(packets);
  long long last_dts = -1;
  size_t count = 0;
  size_t reordered = 0;
  long long last_pts = -1;
  for (std::string row; std::getline(rows, row);) {
    long long pts = 0;
    long long dts = 0;
    if (sscanf(row.c_str(), "%lld,%lld", &pts, &dts) != 2) continue;
    ++count;
    EXPECT_GE(dts, last_dts) << packets;
    EXPECT_GE(pts, dts) << packets;
    if (pts < last_pts) ++reordered;
    last_dts = dts;
    last_pts = pts;
  }
  EXPECT_GT(count, 20u) << packets;
  EXPECT_GT(reordered, 0u) << packets;

  // ffmpeg decodes the live playlist without a complaint.
  const test::RunResult decode = test::Run(
      "/bin/sh", {"-c", "exec /usr/bin/ffmpeg -v error -i \"$0\" -t 4 -f null - 2>&1", playlist}, 30s);
  EXPECT_EQ(decode.exit_code, 0) << decode.output;
  EXPECT_EQ(decode.output, "");

  EXPECT_EQ(ffmpeg.Wait(40s), 0);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("unregisterStream name='live/cam'"); }, 10s)) << MainLog();
}

// ffmpeg's transports: at its default it asks for UDP and publishes over
// the port pairs the server opens; told TCP, it sends interleaved.
TEST_F(RtspPublishProgramTest, FfmpegAtItsDefaultTransportAndOverTcp) {
  Start();
  struct Case {
    const char* name;
    const char* transport;  // -rtsp_transport; "" for ffmpeg's default
    bool udp;
  };
  const Case cases[] = {{"default", "", true}, {"tcp", "tcp", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = std::string("cam") + c.name;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/live/" + stream;
    const std::string out = dir_.File(stream + ".out");
    test::ChildProcess ffmpeg("/usr/bin/ffmpeg", PublishArgs(url, 20, c.transport), out);
    ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/" + stream + "' proto=1"); }, 20s))
        << MainLog();
    for (const std::string& play : {"http://127.0.0.1:" + std::to_string(port_) + "/live/" + stream + "/playlist.m3u8",
                                    "rtmp://127.0.0.1:" + std::to_string(rtmp_) + "/live/" + stream}) {
      std::string probe;
      EXPECT_TRUE(test::WaitFor(
          [&] {
            probe = Probe({"-show_entries", "stream=codec_name", "-of", "compact", play});
            return probe.find("codec_name=h264") != std::string::npos &&
                   probe.find("codec_name=aac") != std::string::npos;
          },
          30s))
          << play << probe << MainLog();
    }
    // ffmpeg reads frames of both tracks from RTMP.
    const test::RunResult frames = test::Run(
        "/bin/sh",
        {"-c", "exec /usr/bin/ffmpeg -v error -i \"$0\" -t 3 -f null - 2>&1",
         "rtmp://127.0.0.1:" + std::to_string(rtmp_) + "/live/" + stream},
        30s);
    EXPECT_EQ(frames.exit_code, 0) << frames.output;
    EXPECT_EQ(Count("RTP over UDP of " + url + ": ports "), c.udp ? 2u : 0u) << MainLog();
    EXPECT_EQ(ffmpeg.Wait(40s), 0) << test::ReadFile(out);
    EXPECT_TRUE(test::WaitFor([&] { return Logged("unregisterStream name='live/" + stream + "'"); }, 10s))
        << MainLog();
  }
  EXPECT_FALSE(Logged("Unsupported transport")) << MainLog();
  EXPECT_FALSE(Logged("cannot go on")) << MainLog();
}

// Datagrams sent at a UDP publish by anybody but the publisher: 65,000-byte
// RTP packets (an oversized SPS in front) from the publisher's own address
// but other ports, and from another address, at every port of both tracks
// for 30 s. None reaches a track, each kind is logged as counted lines, not
// one per datagram, and the publish goes on and plays.
TEST_F(RtspPublishProgramTest, UdpPublishSurvivesDatagramsFromOtherPortsAndAddresses) {
  Start();
  const std::string movie = dir_.File("movie.mp4");
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=d=50:s=320x240:r=25", "-f", "lavfi",
                                   "-i", "sine=d=50", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a",
                                   "aac", "-shortest"},
                                  "mp4", movie, &error))
      << error;
  const std::string url = Url();
  const std::string out = dir_.File("ffmpeg.out");
  test::ChildProcess ffmpeg("/usr/bin/ffmpeg",
                            {"-hide_banner", "-nostdin", "-nostats", "-re", "-i", movie, "-c", "copy", "-f", "rtsp",
                             "-rtsp_transport", "udp", url},
                            out);
  // The server's port pairs, from its lines.
  std::vector<int> ports;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        ports.clear();
        const std::string text = MainLog();
        const std::regex line("RTP over UDP of " + url + ": ports ([0-9]+)-([0-9]+), from 127\\.0\\.0\\.1:");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
          ports.push_back(std::stoi((*it)[1]));
          ports.push_back(std::stoi((*it)[2]));
        }
        return ports.size() == 4;
      },
      20s))
      << MainLog();

  // From the moment the ports are known, before the publisher's first
  // packet most likely: a socket must not take its sender from the first
  // datagram that comes.
  auto bound = [](const char* ip) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &address.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  };
  const int same_address = bound("127.0.0.1");
  const int other_address = bound("127.0.0.2");
  // Payload type 96 as ffmpeg's video, an SPS NAL unit of 64,988 bytes.
  std::vector<uint8_t> big(65000, 0xAB);
  big[0] = 0x80;
  big[1] = 96;
  big[12] = 0x67;
  const std::vector<uint8_t> small = {0x80, 97, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x10, 0x20};
  const auto until = std::chrono::steady_clock::now() + 30s;
  size_t sent = 0;
  // About 40 datagrams a second: enough to show every kind many times over,
  // not a flood that fills the kernel's buffers in front of the publisher.
  for (uint16_t sequence = 0; std::chrono::steady_clock::now() < until && sequence < 2000; ++sequence) {
    big[2] = static_cast<uint8_t>(sequence >> 8);
    big[3] = static_cast<uint8_t>(sequence);
    big[7] = static_cast<uint8_t>(sequence);
    for (int port : ports) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const std::vector<uint8_t>& bytes = sequence % 2 == 0 ? big : small;
      for (int fd : {same_address, other_address}) {
        if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0) ++sent;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  ::close(same_address);
  ::close(other_address);
  EXPECT_GT(sent, 400u);

  // Still the one publish, and it plays.
  const std::string text = MainLog();
  EXPECT_EQ(test::CountOccurrences(text, "registerStream name='live/cam' proto=1"), 1u) << text;
  EXPECT_FALSE(Logged("unregisterStream name='live/cam'")) << text;
  EXPECT_FALSE(Logged("cannot go on")) << text;
  EXPECT_FALSE(Logged("cannot allocate memory")) << text;
  const size_t lines = test::CountOccurrences(text, " dropped, not the agreed 127.0.0.1:");
  // Four sockets, each a line at the first drop and then one per 10 s.
  EXPECT_GE(lines, 4u) << text;
  EXPECT_LE(lines, 4u * 6) << text;
  // The lines count what they stand for.
  size_t most = 0;
  const std::regex counted("not the agreed 127\\.0\\.0\\.1:[0-9]+ \\([0-9]+ dropped since the last line, ([0-9]+) in all\\)");
  for (std::sregex_iterator it(text.begin(), text.end(), counted), end; it != end; ++it) {
    most = std::max<size_t>(most, std::stoul((*it)[1]));
  }
  EXPECT_GT(most, 50u) << text;
  const test::RunResult frames = test::Run(
      "/bin/sh",
      {"-c", "exec /usr/bin/ffmpeg -v error -i \"$0\" -t 3 -f null - 2>&1", "rtmp://127.0.0.1:" + std::to_string(rtmp_) +
                                                                            "/live/cam"},
      30s);
  EXPECT_EQ(frames.exit_code, 0) << frames.output;
  const std::string probe = Probe({"-show_entries", "stream=codec_name,width,height", "-of", "compact",
                                   "http://127.0.0.1:" + std::to_string(port_) + "/live/cam/playlist.m3u8"});
  EXPECT_NE(probe.find("codec_name=h264|width=320|height=240"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_EQ(ffmpeg.Wait(60s), 0) << test::ReadFile(out);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("unregisterStream name='live/cam'"); }, 10s)) << MainLog();
}

TEST_F(RtspPublishProgramTest, DigestAndUrlCredentials) {
  Start(",\"login\":\"u\",\"password\":\"p\"");
  const test::RunResult digest = Publish(Url("u:p@"));
  EXPECT_EQ(digest.exit_code, 0) << digest.output << MainLog();
  const test::RunResult wrong = Publish(Url("u:x@"));
  EXPECT_NE(wrong.exit_code, 0);
  EXPECT_TRUE(Logged("digest auth failed, client=")) << MainLog();
  const test::RunResult query = Publish(Url("", "?rtspauth=u:p"));
  EXPECT_EQ(query.exit_code, 0) << query.output << MainLog();
  const test::RunResult bad_query = Publish(Url("", "?rtspauth=u:x"));
  EXPECT_NE(bad_query.exit_code, 0);
  EXPECT_TRUE(Logged("url auth failed, url=rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/live/cam?rtspauth=*** client="))
      << MainLog();
  // Secrets never reach the log.
  EXPECT_FALSE(Logged("u:x")) << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Count("unregisterStream name='live/cam'") == 2; }, 10s)) << MainLog();
  EXPECT_EQ(Count("registerStream name='live/cam' proto=1"), 2u);
}

TEST_F(RtspPublishProgramTest, ApplicationPairOverridesTheGlobalOne) {
  Start(",\"login\":\"u\",\"password\":\"p\",\"apps\":[{\"app\":\"live\",\"login\":\"a\",\"password\":\"b\",\"protocols\":[\"RTMP\"]}]");
  EXPECT_NE(Publish(Url("u:p@")).exit_code, 0);
  const test::RunResult own = Publish(Url("a:b@"));
  EXPECT_EQ(own.exit_code, 0) << own.output << MainLog();
}

std::string Request(const std::string& method, const std::string& url, int cseq, const std::string& headers = "",
                    const std::string& body = "") {
  std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
  if (!body.empty()) {
    text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

const char kSdp[] =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:streamid=0\r\n";

TEST_F(RtspPublishProgramTest, RawConversation) {
  Start(",\"login\":\"u\",\"password\":\"p\"");
  const std::string url = Url();
  test::RawClient client(rtsp_);
  ASSERT_TRUE(client.ok());
  client.Send(Request("OPTIONS", url, 1));
  const std::string options = client.ReadUntil("\r\n\r\n");
  EXPECT_EQ(options.rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer: Tarvex/", 0), 0u) << options;
  EXPECT_NE(options.find("\r\nPublic: OPTIONS, ANNOUNCE, SETUP, RECORD, GET_PARAMETER, DESCRIBE, PLAY, TEARDOWN\r\n"),
            std::string::npos);
  // No session before a SETUP makes one.
  EXPECT_EQ(options.find("Session:"), std::string::npos) << options;
  std::smatch match;

  client.Send(Request("ANNOUNCE", url, 2, "", kSdp));
  const std::string challenge = client.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(std::regex_search(challenge, match,
                                std::regex("^RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nServer: (Tarvex/[^\r]+)\r\n"
                                           "WWW-Authenticate: Digest realm=\"(Tarvex/[^\"]+)\", nonce=\"([A-Za-z0-9]{32})\"\r\n")))
      << challenge;
  EXPECT_EQ(match[1], match[2]);
  const std::string nonce = match[3];

  client.Send(Request("PAUSE", url, 3));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 501 Not Implemented\r\nCSeq: 3\r\n", 0), 0u);

  // The URL form of the credentials, then a SETUP on other channels.
  client.Send(Request("ANNOUNCE", url + "?rtspauth=u:p", 4, "", kSdp));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\n", 0), 0u) << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/cam' proto=1"); }, 10s));
  // A SETUP naming no track: 404, and the connection goes on.
  client.Send(Request("SETUP", url + "/streamid=9", 5, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 404 Not Found\r\nCSeq: 5\r\n", 0), 0u);
  client.Send(Request("SETUP", url + "?rtspauth=u:p/streamid=0", 6,
                      "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n"));
  const std::string setup = client.ReadUntil("\r\n\r\n");
  EXPECT_NE(setup.find("\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n"), std::string::npos)
      << setup;
  ASSERT_TRUE(std::regex_search(setup, match, std::regex("\r\nSession: ([A-Za-z0-9]{32})\r\n\r\n$"))) << setup;
  const std::string session = match[1];
  EXPECT_EQ(session.find('I'), std::string::npos);
  EXPECT_NE(nonce, session);
  client.Send(Request("RECORD", url, 7, "Session: " + session + "\r\n"));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\n", 0), 0u);

  // Interleaved RTP with version 1 is fatal for the publisher.
  std::string frame = "$";
  frame += '\x02';
  frame += std::string("\x00\x0D", 2);
  frame += std::string("\x40\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\xAA", 13);
  client.Send(frame);
  bool closed = false;
  client.Read(5s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Logged("rtp_parse_interleaved returns 1, stream=[live/cam]")) << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("unregisterStream name='live/cam'"); }, 10s)) << MainLog();

  // TEARDOWN, which every publisher sends when it stops: 200, the stream
  // goes and the connection closes, with no error line.
  const auto unregistered = [&] {
    const std::string text = MainLog();
    size_t count = 0;
    for (size_t at = text.find("unregisterStream name='live/cam'"); at != std::string::npos;
         at = text.find("unregisterStream name='live/cam'", at + 1)) {
      ++count;
    }
    return count;
  };
  test::RawClient leaving(rtsp_);
  leaving.Send(Request("ANNOUNCE", url + "?rtspauth=u:p", 1, "", kSdp));
  EXPECT_EQ(leaving.ReadUntil("\r\n\r\n").rfind("RTSP/1.0 200 OK\r\nCSeq: 1\r\n", 0), 0u) << MainLog();
  leaving.Send(Request("TEARDOWN", url, 2));
  bool left = false;
  const std::string bye = leaving.Read(10s, &left);
  EXPECT_EQ(bye.rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 0), 0u) << bye;
  EXPECT_TRUE(left);
  EXPECT_TRUE(test::WaitFor([&] { return unregistered() == 2; }, 10s)) << MainLog();
  EXPECT_FALSE(Logged("unsupported method TEARDOWN")) << MainLog();
}

// A client that half-closes right after its requests (OpenBSD netcat with
// -q, scripts) is answered every complete request it sent, then let go.
TEST_F(RtspPublishProgramTest, RequestsBeforeTheClientsEndOfInputAreAnswered) {
  Start();
  const std::string host = "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/";
  struct Case {
    const char* name;
    std::string requests;
    std::vector<const char*> answers;
  };
  const Case cases[] = {
      {"one", "OPTIONS " + host + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n"}},
      {"two at once",
       "OPTIONS " + host + " RTSP/1.0\r\nCSeq: 1\r\n\r\nOPTIONS " + host + " RTSP/1.0\r\nCSeq: 2\r\n\r\n",
       {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n"}},
  };
  const std::string request_file = dir_.File("requests.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(request_file, c.requests);
    const test::RunResult answered =
        test::Run("/bin/sh", {"-c", "exec /usr/bin/nc -q 2 127.0.0.1 " + std::to_string(rtsp_) + " < " + request_file},
                  20s);
    EXPECT_EQ(answered.exit_code, 0) << answered.output;
    size_t at = 0;
    for (const char* answer : c.answers) {
      at = answered.output.find(answer, at);
      EXPECT_NE(at, std::string::npos) << answer << " in:\n" << answered.output;
    }
  }
}

TEST_F(RtspPublishProgramTest, RefusalsAndHostileInput) {
  Start(",\"apps\":[{\"app\":\"dark\",\"protocols\":[]}]", "\"HLS\",\"RTMP\"");
  struct Case {
    std::string bytes;
    const char* reply;   // how the last answer starts
    const char* logged;  // may be null
  };
  const std::string url = Url();
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "RTSP/1.0 400 Bad Request\r\nServer: ",
       "unable to parse request line for [UNKNOWN]: GARBAGE"},
      {Request("ANNOUNCE", url, 1), "RTSP/1.0 400 Bad Request\r\nCSeq: 1\r\n", "unable to get streams from s="},
      // An application without RTSP output has nothing to describe.
      {Request("DESCRIBE", url, 1), "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n",
       "RTSP playback is off for application live"},
      {Request("SETUP", url + "/streamid=0", 1, "Transport: RTP/AVP/TCP;interleaved=0-1\r\n") +
           Request("ANNOUNCE", "rtsp://127.0.0.1/onlyapp", 2, "", kSdp),
       "RTSP/1.0 400 Bad Request\r\nCSeq: 2\r\n", "failed to parse url=rtsp://127.0.0.1/onlyapp client="},
      {Request("ANNOUNCE", url, 1, "", "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n"),
       "RTSP/1.0 415 Unsupported Media Type\r\nCSeq: 1\r\n", "unsupported audio codec='opus' stream url='"},
      // An application nothing takes: a mistyped one, most likely.
      {Request("ANNOUNCE", "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/dark/cam", 1, "", kSdp),
       "RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n", "RTSP publish refused: stream='dark/cam' client=127.0.0.1"},
  };
  for (const Case& c : cases) {
    test::RawClient client(rtsp_);
    ASSERT_TRUE(client.ok());
    client.Send(c.bytes);
    bool closed = false;
    const std::string reply = client.Read(5s, &closed);
    EXPECT_TRUE(closed) << c.bytes;
    EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
    EXPECT_EQ(reply.find("RTSP/1.0 200"), std::string::npos) << reply;
    if (c.logged) {
      EXPECT_TRUE(test::WaitFor([&] { return Logged(c.logged); }, 5s)) << c.logged << MainLog();
    }
  }
  // A body that never ends closes the connection at the 4 MiB input limit.
  test::RawClient big(rtsp_);
  big.Send(Request("ANNOUNCE", url, 1, "Content-Type: application/sdp\r\nContent-Length: 100000000\r\n"));
  const std::string chunk(65536, 'x');
  bool sent_all = true;
  for (int i = 0; i < 80 && sent_all; ++i) sent_all = big.Send(chunk);
  bool closed = false;
  // The kernel's buffers can take all of it before the server has read
  // much; a loaded machine needed more than 5 s to read 4 MiB of it.
  big.Read(20s, &closed);
  EXPECT_TRUE(!sent_all || closed);
}

// Requests in order on one connection (a new one after each close): the
// status each gets, its CSeq echoed when it had a number, and whether the
// connection stays open. "{S}" is the session the SETUP made.
TEST_F(RtspPublishProgramTest, RequestTable) {
  Start();
  const std::string url = Url();
  const std::string track = url + "/streamid=0";
  auto announce = [&](int cseq, const std::string& length) {
    return "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\nContent-Type: application/sdp\r\nContent-Length: " + length + "\r\n\r\n" + kSdp;
  };
  auto setup = [&](int cseq, const std::string& transport) {
    return Request("SETUP", track, cseq, "Transport: " + transport + "\r\n");
  };
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* cseq;  // echoed, or "" for none
    bool open;
  };
  const Case cases[] = {
      {"no CSeq", "OPTIONS " + url + " RTSP/1.0\r\n\r\n", "400 Bad Request", "", true},
      {"CSeq not a number", "OPTIONS " + url + " RTSP/1.0\r\nCSeq: x\r\n\r\n", "400 Bad Request", "", true},
      {"two CSeq headers", "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\nCSeq: 2\r\n\r\n", "400 Bad Request", "",
       true},
      {"version 2.0", "OPTIONS " + url + " RTSP/2.0\r\nCSeq: 1\r\n\r\n", "505 RTSP Version Not Supported", "1",
       true},
      {"options", Request("OPTIONS", url, 1), "200 OK", "1", true},
      {"setup of a stream that is not there", setup(2, "RTP/AVP/TCP;unicast;interleaved=0-1"), "404 Not Found", "2",
       true},
      {"teardown of an unknown session", Request("TEARDOWN", url, 2, "Session: 12345678\r\n"),
       "454 Session Not Found", "2", true},
      {"play of an unknown session", Request("PLAY", url, 3, "Session: 12345678\r\n"), "454 Session Not Found", "3",
       true},
      {"describe of a stream that is not there", Request("DESCRIBE", url, 4), "404 Not Found", "4", false},
      {"describe of an application that is not there",
       Request("DESCRIBE", "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/nothing/x", 5), "404 Not Found", "5",
       false},
      {"length 2^31", announce(6, "2147483648"), "400 Bad Request", "6", false},
      {"length 2^64+1", announce(7, "18446744073709551617"), "400 Bad Request", "7", false},
      {"length -5", announce(8, "-5"), "400 Bad Request", "8", false},
      {"length x", announce(9, "x"), "400 Bad Request", "9", false},
      {"transport of 10 KB", setup(10, "RTP/AVP/TCP;unicast;x=" + std::string(10240, 'a')), "400 Bad Request", "10",
       false},
      {"announce", Request("ANNOUNCE", url, 11, "", kSdp), "200 OK", "11", true},
      {"garbage transport", setup(12, "garbage"), "400 Bad Request", "12", true},
      {"client ports out of range", setup(13, "RTP/AVP;unicast;client_port=99999-100000;mode=record"),
       "400 Bad Request", "13", true},
      {"channels out of range", setup(14, "RTP/AVP/TCP;unicast;interleaved=300-301;mode=record"), "400 Bad Request",
       "14", true},
      {"multicast", setup(15, "RTP/AVP;multicast;client_port=5000-5001;mode=record"), "461 Unsupported Transport",
       "15", true},
      {"udp", setup(16, "RTP/AVP/UDP;unicast;client_port=5000-5001;mode=record"), "200 OK", "16", true},
      {"setup", setup(17, "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"), "200 OK", "17", true},
      {"teardown of another session", Request("TEARDOWN", url, 18, "Session: other\r\n"), "454 Session Not Found",
       "18", true},
      {"record", Request("RECORD", url, 18, "Session: {S}\r\n"), "200 OK", "18", true},
      {"teardown", Request("TEARDOWN", url, 19, "Session: {S}\r\n"), "200 OK", "19", false},
  };
  auto client = std::make_unique<test::RawClient>(rtsp_);
  std::string session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.request;
    for (size_t at = request.find("{S}"); at != std::string::npos; at = request.find("{S}")) {
      request.replace(at, 3, session);
    }
    ASSERT_TRUE(client->Send(request));
    const std::string reply = client->ReadUntil("\r\n\r\n");
    test::ExpectRtspReply(reply, std::string("RTSP/1.0 ") + c.status, c.cseq);
    const size_t at = reply.find("\r\nSession: ");
    if (at != std::string::npos) session = reply.substr(at + 11, 32);
    bool closed = false;
    client->Read(c.open ? 300ms : 5s, &closed);
    EXPECT_EQ(closed, !c.open) << reply;
    if (closed) client = std::make_unique<test::RawClient>(rtsp_);
  }
  EXPECT_TRUE(Logged("Unsupported transport RTP/AVP, client")) << MainLog();
}

TEST_F(RtspPublishProgramTest, DescribeOfAPlayableStream) {
  Start();
  test::RawClient missing(rtsp_);
  missing.Send(Request("DESCRIBE", Url(), 1));
  bool closed = false;
  EXPECT_EQ(missing.Read(5s, &closed).rfind("RTSP/1.0 404 Not Found\r\nCSeq: 1\r\n", 0), 0u);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("Stream Not Found " + Url()); }, 5s)) << MainLog();

  test::ChildProcess ffmpeg("/usr/bin/ffmpeg", PublishArgs(Url(), 6));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/cam' proto=1"); }, 20s)) << MainLog();
  // The handed-over player reaches the rtsp_sender pool.
  test::RawClient player(rtsp_);
  player.Send(Request("DESCRIBE", Url(), 1));
  player.Read(5s, &closed);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("[rtsp_sender1]"); }, 5s)) << MainLog();
  EXPECT_EQ(ffmpeg.Wait(40s), 0);
}

}  // namespace
