// RTSP with the peers broadcasters use, against the real server: GStreamer
// (rtspsrc, playbin, rtspclientsink, a GstRtspServer source) and ffmpeg.
// Multi-slice H.264 and H.265 decode without errors, GStreamer's AAC (in
// MP4A-LATM, from avenc_aac and voaacenc) is taken, an audio track the
// server cannot read leaves the video playing, HLS decode times of RTSP
// publishes strictly increase, and pulls that cannot start answer 404.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class RtspGstreamerProgramTest : public test::RtspServerTest {
 protected:
  void TearDown() override {
    for (auto& peer : peers_) peer->Signal(SIGTERM);
    peers_.clear();
    StopServer();
  }
  // members: extra sections of the rules file.
  void Start(const std::string& members = std::string()) { StartServer("", members); }
  std::string RtspUrl(const std::string& stream) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/live/" + stream;
  }
  std::string HlsUrl(const std::string& stream) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/live/" + stream + "/playlist.m3u8";
  }
  std::string RtmpUrl(const std::string& stream) const {
    return "rtmp://127.0.0.1:" + std::to_string(rtmp_) + "/live/" + stream;
  }
  static test::RunResult Shell(const std::string& script, std::chrono::milliseconds timeout = 90s) {
    return test::Run("/bin/sh", {"-c", script}, timeout);
  }
  // A peer that runs until the test ends (or Signal).
  test::ChildProcess& Peer(const std::string& script) {
    peers_.push_back(std::make_unique<test::ChildProcess>("/bin/sh", std::vector<std::string>{"-c", "exec " + script}));
    return *peers_.back();
  }
  // ffmpeg publishing testsrc2 (and a sine) over RTSP/TCP for a while,
  // encoded beforehand with video_codec.
  void PublishWithFfmpeg(const std::string& stream, const std::string& video_codec, bool audio = true) {
    Peer("/usr/bin/ffmpeg " +
         test::ShellWords(test::PreEncodedPublisher(
             test::SplitArguments("-hide_banner -nostdin -nostats -loglevel error -re -f lavfi -i "
                                  "testsrc2=s=640x360:r=25 " +
                                  std::string(audio ? "-f lavfi -i sine=r=44100 -c:a aac -ac 2 " : "") + video_codec +
                                  " -t 120"),
             {"-f", "rtsp", "-rtsp_transport", "tcp", RtspUrl(stream)})));
    ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/" + stream + "' proto=1"); }, 30s))
        << MainLog();
  }
  // The codec names ffprobe finds at url, waiting until it finds all of
  // wanted (or wait passed).
  static std::string ProbeUntil(const std::string& url, const std::vector<std::string>& wanted,
                                std::chrono::seconds wait) {
    std::string output;
    test::WaitFor(
        [&] {
          output = test::Run("/usr/bin/ffprobe",
                             {"-v", "error", "-rw_timeout", "15000000", "-show_entries", "stream=codec_name", "-of",
                              "compact", url},
                             30s)
                       .output;
          for (const std::string& codec : wanted) {
            if (output.find("codec_name=" + codec) == std::string::npos) return false;
          }
          return true;
        },
        wait);
    return output;
  }
  // Error lines of a GStreamer run with GST_DEBUG at warnings: the
  // decoder's complaints (libav's av_log) and element errors.
  static std::vector<std::string> DecodeErrors(const std::string& output) {
    std::vector<std::string> errors;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      const bool libav = line.find("libav") != std::string::npos &&
                         (line.find("ERROR") != std::string::npos || line.find("WARN") != std::string::npos);
      if (libav || line.find("ERROR: from element") != std::string::npos) errors.push_back(line);
    }
    return errors;
  }

  std::vector<std::unique_ptr<test::ChildProcess>> peers_;
};

// What gst-launch prints for 20 s of decoding url with decodebin (or
// playbin), libav's messages at warning level included.
test::RunResult DecodeWithGstreamer(const std::string& pipeline) {
  return test::Run("/bin/sh",
                   {"-c", "GST_DEBUG=libav:2,rtspsrc:2,GST_ELEMENT_FACTORY:1 timeout -s INT 20 gst-launch-1.0 -e " +
                              pipeline + " 2>&1; true"},
                   60s);
}

TEST_F(RtspGstreamerProgramTest, MultiSliceVideoDecodesWithoutErrorsInGstreamerAndFfmpeg) {
  Start();
  struct Case {
    const char* stream;
    const char* codec;
    const char* encoder;
    const char* depay;
  };
  const Case cases[] = {
      {"h264slices", "h264",
       "-c:v libx264 -preset veryfast -tune zerolatency -g 50 -x264-params slices=4", "rtph264depay ! avdec_h264"},
      {"h265slices", "hevc",
       "-c:v libx265 -preset ultrafast -tune zerolatency -g 50 -x265-params slices=4:log-level=error",
       "rtph265depay ! avdec_h265"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    PublishWithFfmpeg(c.stream, c.encoder);
    ASSERT_NE(ProbeUntil(HlsUrl(c.stream), {c.codec}, 40s).find(c.codec), std::string::npos) << MainLog();

    // rtspsrc (over TCP) into the decoder, then playbin with its own choice
    // of transport (UDP is refused with 461 and it goes on over TCP).
    const test::RunResult rtspsrc = DecodeWithGstreamer("rtspsrc location=" + RtspUrl(c.stream) +
                                                        " protocols=tcp ! " + c.depay + " ! fakesink sync=false");
    EXPECT_EQ(DecodeErrors(rtspsrc.output), std::vector<std::string>{}) << rtspsrc.output;
    // It ran until the interrupt, not into an error.
    EXPECT_NE(rtspsrc.output.find("handling interrupt"), std::string::npos) << rtspsrc.output;
    const test::RunResult playbin = DecodeWithGstreamer("playbin uri=" + RtspUrl(c.stream) +
                                                        " video-sink=fakesink audio-sink=fakesink");
    EXPECT_EQ(DecodeErrors(playbin.output), std::vector<std::string>{}) << playbin.output;

    // ffmpeg still decodes it all.
    const test::RunResult ffmpeg = Shell("ffmpeg -nostdin -v error -rtsp_transport tcp -i " + RtspUrl(c.stream) +
                                         " -t 10 -f null - 2>&1");
    EXPECT_EQ(ffmpeg.exit_code, 0) << ffmpeg.output;
    EXPECT_EQ(ffmpeg.output, "");
  }
  // Players ending with TEARDOWN are answered, quietly.
  EXPECT_FALSE(Logged("unsupported method TEARDOWN")) << MainLog();
}

// rtspclientsink at its defaults (GStreamer 1.22) asks for RTP over UDP and,
// refused, never reaches TCP: it publishes over UDP port pairs.
TEST_F(RtspGstreamerProgramTest, RtspclientsinkPublishesIntoHlsAndRtmp) {
  Start();
  struct Case {
    const char* stream;
    const char* audio;  // the GStreamer audio branch
    bool readable;      // its AAC reaches HLS and RTMP
  };
  const Case cases[] = {
      {"gavenc", "audiotestsrc is-live=true ! audio/x-raw,rate=44100,channels=2 ! avenc_aac", true},
      {"gvoaac", "audiotestsrc is-live=true ! audio/x-raw,rate=44100,channels=2 ! voaacenc", true},
      // Opus the server does not read: the video goes on without it.
      {"gopus", "audiotestsrc is-live=true ! opusenc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    test::ChildProcess& publisher =
        Peer("gst-launch-1.0 -e videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! "
             "x264enc tune=zerolatency key-int-max=50 speed-preset=veryfast ! s.sink_0 " +
             std::string(c.audio) + " ! s.sink_1 rtspclientsink name=s location=" + RtspUrl(c.stream));
    ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/" + std::string(c.stream) + "' proto=1"); }, 30s))
        << MainLog();
    // Both tracks came over UDP.
    EXPECT_TRUE(test::WaitFor(
        [&] {
          return test::CountOccurrences(MainLog(), "RTP over UDP of " + RtspUrl(c.stream) + ": ports ") == 2;
        },
        10s))
        << MainLog();
    std::vector<std::string> wanted = {"h264"};
    if (c.readable) wanted.push_back("aac");
    const std::string hls = ProbeUntil(HlsUrl(c.stream), wanted, 40s);
    const std::string rtmp = ProbeUntil(RtmpUrl(c.stream), wanted, 30s);
    for (const std::string& codec : wanted) {
      EXPECT_NE(hls.find("codec_name=" + codec), std::string::npos) << hls << MainLog();
      EXPECT_NE(rtmp.find("codec_name=" + codec), std::string::npos) << rtmp << MainLog();
    }
    // Frames of every track decode from a segment, and ffmpeg reads the
    // RTMP output without a complaint.
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/live/" + c.stream + "/";
    const test::RunResult segment = Shell(
        "list=$(curl -s -m 10 " + base + "playlist.m3u8 | grep -v '^#' | head -1); seg=$(curl -s -m 10 " + base +
        "$list | grep -v '^#' | tail -1); ffprobe -v error -count_frames -show_entries "
        "stream=codec_name,nb_read_frames -of csv=p=0 " + base + "$seg 2>&1");
    for (const std::string& codec : wanted) {
      const std::regex decoded(codec + ",([1-9][0-9]*)");
      EXPECT_TRUE(std::regex_search(segment.output, decoded)) << codec << ": " << segment.output;
    }
    const test::RunResult frames =
        Shell("ffmpeg -nostdin -v error -i " + RtmpUrl(c.stream) + " -t 3 -f null - 2>&1", 60s);
    EXPECT_EQ(frames.exit_code, 0) << frames.output;
    EXPECT_EQ(frames.output, "");
    if (!c.readable) {
      // One line names the track and the reason.
      EXPECT_TRUE(Logged(" (OPUS) of 'rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/live/" + c.stream +
                         "' left out, the video goes on: unsupported audio codec='OPUS'"))
          << MainLog();
    }
    // EOS: rtspclientsink ends with TEARDOWN, which ends the publish. A
    // pipeline that does not finish its EOS in time is stopped: its
    // connection's end ends the publish too.
    publisher.Signal(SIGINT);
    if (publisher.Wait(15s) == -1) publisher.Signal(SIGTERM);
    EXPECT_TRUE(test::WaitFor([&] { return Logged("unregisterStream name='live/" + std::string(c.stream) + "'"); },
                              20s))
        << MainLog();
  }
  const std::string log = MainLog();
  EXPECT_EQ(log.find("latm"), std::string::npos) << log;
  EXPECT_EQ(log.find("unhandled rtcp"), std::string::npos) << log;
  EXPECT_EQ(log.find("unsupported method TEARDOWN"), std::string::npos) << log;
  EXPECT_EQ(log.find("Unsupported transport"), std::string::npos) << log;
}

// The video DTS of every packet of the HLS segments fetched over a while,
// in order.
std::vector<long long> HlsVideoDecodeTimes(const std::string& playlist_url, const std::string& dir,
                                           std::chrono::seconds span) {
  const std::string script =
      "base=$(dirname " + playlist_url + "); list=$(curl -s -m 10 " + playlist_url +
      " | grep -v '^#' | head -1); seen=''; : > " + dir + "/all.ts; end=$(($(date +%s) + " +
      std::to_string(span.count()) +
      ")); while [ $(date +%s) -lt $end ]; do"
      "  for seg in $(curl -s -m 10 \"$base/$list\" | grep -v '^#'); do"
      "    case \" $seen \" in *\" $seg \"*) ;; *) curl -s -m 10 \"$base/$seg\" >> " +
      dir + "/all.ts; seen=\"$seen $seg\";; esac;"
            "  done; sleep 1; done;"
            " ffprobe -v error -select_streams v -show_entries packet=dts -of csv=p=0 " +
      dir + "/all.ts";
  const test::RunResult run = test::Run("/bin/sh", {"-c", script}, span + 60s);
  std::vector<long long> times;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) times.push_back(std::stoll(line));
  }
  return times;
}

TEST_F(RtspGstreamerProgramTest, HlsDecodeTimesOfRtspPublishesStrictlyIncrease) {
  Start();
  struct Case {
    const char* stream;
    const char* encoder;
  };
  const Case cases[] = {
      {"nobframes", "-c:v libx264 -preset veryfast -g 50 -bf 0"},
      {"bframes", "-c:v libx264 -preset veryfast -g 50 -bf 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    PublishWithFfmpeg(c.stream, c.encoder);
    ASSERT_NE(ProbeUntil(HlsUrl(c.stream), {"h264"}, 40s).find("h264"), std::string::npos) << MainLog();
    // Ten segments of 2 s: every key frame and segment start is crossed.
    const std::vector<long long> dts = HlsVideoDecodeTimes(HlsUrl(c.stream), dir_.path(), 20s);
    ASSERT_GT(dts.size(), 250u);
    for (size_t i = 1; i < dts.size(); ++i) {
      ASSERT_GT(dts[i], dts[i - 1]) << "packet " << i << " of " << dts.size();
    }
  }
}

TEST_F(RtspGstreamerProgramTest, PullsFromAGstRtspServerOverTcpAndUdp) {
  for (const char* mode : {"TCP", "UDP"}) {
    SCOPED_TRACE(mode);
    test::TempDir fixture_dir;
    const std::string port_file = fixture_dir.File("port");
    const std::string transports = std::string(mode) == "TCP" ? "tcp" : "udp";
    test::ChildProcess source("/usr/bin/python3",
                              {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/gst_rtsp_server_fixture.py",
                               port_file, transports});
    ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(port_file); }, 20s));
    const std::string url = "rtsp://127.0.0.1:" + test::ReadFile(port_file) + "/live/cam";
    Start(",\"LivePullSettings\":{\"hash\":\"l1\",\"streams\":[{\"id\":\"p\",\"protocol\":\"RTSP\",\"url\":\"" + url +
          "\",\"app\":\"live\",\"stream\":\"p\",\"idle_time\":20,\"RtspSettings\":{\"mode\":\"" + mode + "\"}}]}");
    // GStreamer's AAC is MP4A-LATM: the pull registers it, with the video.
    const std::string hls = ProbeUntil(HlsUrl("p"), {"h264", "aac"}, 60s);
    EXPECT_NE(hls.find("codec_name=h264"), std::string::npos) << hls << MainLog();
    EXPECT_NE(hls.find("codec_name=aac"), std::string::npos) << hls << MainLog();
    EXPECT_FALSE(Logged("left out")) << MainLog();
    // And what the pulled stream gives an RTSP player decodes cleanly.
    const test::RunResult play = DecodeWithGstreamer("rtspsrc location=" + RtspUrl("p") +
                                                     " protocols=tcp ! rtph264depay ! avdec_h264 ! fakesink");
    EXPECT_EQ(DecodeErrors(play.output), std::vector<std::string>{}) << play.output;
    StopServer();
    source.Signal(SIGTERM);
  }
}

// The segment names of the pulled stream's media playlist, one a line
// (empty while there is none).
std::string SegmentNames(int http_port) {
  const std::string base = "http://127.0.0.1:" + std::to_string(http_port) + "/live/p/";
  return test::Run("/bin/sh",
                   {"-c", "list=$(curl -s -m 5 " + base + "playlist.m3u8 | grep -v '^#' | head -1); [ -n \"$list\" ] &&"
                          " curl -s -m 5 \"" + base + "$list\" | grep -v '^#'; true"},
                   20s)
      .output;
}

// A camera (GstRtspServer) that stops for 10 s and comes back on its port:
// the pull plays it again, new segments within 5 s of its return.
TEST_F(RtspGstreamerProgramTest, CameraThatReturnsPlaysAgainWithinSeconds) {
  test::TempDir fixture_dir;
  const std::string port_file = fixture_dir.File("port");
  const std::string port = std::to_string(test::FreeTcpPort());
  const std::string fixture = std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/gst_rtsp_server_fixture.py";
  auto camera = std::make_unique<test::ChildProcess>("/usr/bin/python3",
                                                     std::vector<std::string>{fixture, port_file, "tcp", port});
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(port_file); }, 20s));
  Start(",\"LivePullSettings\":{\"hash\":\"l1\",\"streams\":[{\"id\":\"p\",\"protocol\":\"RTSP\",\"url\":"
        "\"rtsp://127.0.0.1:" + port + "/live/cam\",\"app\":\"live\",\"stream\":\"p\",\"idle_time\":300,"
        "\"RtspSettings\":{\"mode\":\"TCP\"}}]}");
  const std::string hls = ProbeUntil(HlsUrl("p"), {"h264"}, 60s);
  ASSERT_NE(hls.find("codec_name=h264"), std::string::npos) << hls << MainLog();
  camera->Signal(SIGTERM);
  camera->Wait(10s);
  camera.reset();
  std::filesystem::remove(port_file);
  // Ten seconds away, the viewers asking all along.
  std::string seen;
  const auto away = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < away) {
    seen += SegmentNames(port_);
    std::this_thread::sleep_for(500ms);
  }
  camera = std::make_unique<test::ChildProcess>("/usr/bin/python3",
                                                std::vector<std::string>{fixture, port_file, "tcp", port});
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(port_file); }, 20s));
  const auto back = std::chrono::steady_clock::now();
  std::string fresh;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        std::istringstream names(SegmentNames(port_));
        for (std::string name; std::getline(names, name);) {
          if (!name.empty() && seen.find(name) == std::string::npos) fresh = name;
        }
        return !fresh.empty();
      },
      30s))
      << MainLog();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  std::printf("camera back: new segment %s after %lld ms\n", fresh.c_str(), static_cast<long long>(waited.count()));
  EXPECT_LE(waited, 5s) << MainLog();
}

// A source that takes the pull's connection (the kernel completes it) and
// never answers: the attempt runs out while the viewer waits on it.
class SilentSource {
 public:
  SilentSource() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(socket_, 16) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentSource() {
    if (socket_ >= 0) ::close(socket_);
  }
  SilentSource(const SilentSource&) = delete;
  SilentSource& operator=(const SilentSource&) = delete;
  int GetPort() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

TEST_F(RtspGstreamerProgramTest, PullsThatCannotStartAnswer404Quickly) {
  const int closed_port = test::FreeTcpPort();
  SilentSource silent;
  ASSERT_GT(silent.GetPort(), 0);
  // Every viewer of every failing source gets its stream of its own, so each
  // waits on a pull that is just starting. The server's own RTSP play side
  // refuses UDP with 461: a source that refuses the pull's only transport.
  struct Source {
    const char* name;
    std::string url;
    const char* mode;
  };
  const std::vector<Source> sources = {
      {"unreachable", "rtsp://127.0.0.1:" + std::to_string(closed_port) + "/live/none", "TCP"},
      {"refusing", RtspUrl("cam"), "UDP"},
      {"silent", "rtsp://127.0.0.1:" + std::to_string(silent.GetPort()) + "/live/none", "TCP"},
  };
  // The viewers: the HLS one gets its 404 under the source's own name, the
  // others under name-rtsp and name-rtmp.
  const std::vector<std::string> viewers = {"hls", "rtsp", "rtmp"};
  std::string entries;
  for (const Source& source : sources) {
    for (const std::string& viewer : viewers) {
      const std::string stream = source.name + (viewer == "hls" ? std::string() : "-" + viewer);
      entries += std::string(entries.empty() ? "" : ",") + "{\"id\":\"" + stream +
                 "\",\"protocol\":\"RTSP\",\"url\":\"" + source.url + "\",\"app\":\"live\",\"stream\":\"" +
                 stream + "\",\"RtspSettings\":{\"mode\":\"" + source.mode + "\"}}";
    }
  }
  Start(",\"LivePullSettings\":{\"hash\":\"l1\",\"streams\":[" + entries + "]}");
  PublishWithFfmpeg("cam", "-c:v libx264 -preset veryfast -g 50");
  for (const Source& source : sources) {
    for (const std::string& viewer : viewers) {
      const std::string stream = source.name + (viewer == "hls" ? std::string() : "-" + viewer);
      SCOPED_TRACE(stream);
      const auto started = std::chrono::steady_clock::now();
      test::RunResult answer;
      if (viewer == "hls") {
        answer = Shell("curl -s -o /dev/null -w '%{http_code}' -m 30 " + HlsUrl(stream) + " 2>&1", 60s);
        EXPECT_EQ(answer.output, "404") << MainLog();
      } else if (viewer == "rtsp") {
        // The DESCRIBE is answered, not left to time out.
        answer = Shell("/usr/bin/ffprobe -v error -rtsp_transport tcp -timeout 30000000 " + RtspUrl(stream) + " 2>&1",
                       60s);
        EXPECT_NE(answer.exit_code, 0);
        EXPECT_NE(answer.output.find("404 Not Found"), std::string::npos) << answer.output;
      } else {
        // The player was told NetStream.Play.Start before the pull failed:
        // it is told the stream is not there and the play ends.
        answer = Shell("/usr/bin/ffprobe -v error -rw_timeout 30000000 " + RtmpUrl(stream) + " 2>&1", 60s);
        EXPECT_NE(answer.exit_code, 0);
        EXPECT_NE(answer.output.find("stream not found"), std::string::npos) << answer.output;
      }
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      EXPECT_TRUE(Logged("on-demand RTSP pull of live/" + stream + " from 'rtsp://127.0.0.1:")) << MainLog();
    }
  }
  EXPECT_TRUE(Logged("failed to set UDP transport, socket=")) << MainLog();
  EXPECT_FALSE(Logged("failed to set TCP transport")) << MainLog();
  EXPECT_FALSE(Logged("inactive rtmp socket removed")) << MainLog();
  // The retries back off: one line for the run of failures, however many
  // attempts a viewer's retries keep going.
  for (int i = 0; i < 3; ++i) {
    Shell("curl -s -o /dev/null -m 10 " + HlsUrl("refusing"), 30s);
    std::this_thread::sleep_for(2s);
  }
  EXPECT_EQ(test::CountOccurrences(MainLog(), "on-demand RTSP pull of live/refusing from"), 1u) << MainLog();
}

}  // namespace
