// The real server taking MPEG-TS over SRT: a pull camera fed by the Debian
// ffmpeg as listener plays over HLS; a stream-id listener turns an
// srt-live-transmit publisher into a transient stream; and without libsrt
// the server runs on with its UDP cameras and RTMP.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <dirent.h>

#include <fstream>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

// The names of the server's threads (pthread names, as ps shows them).
std::set<std::string> ThreadNames(pid_t pid) {
  std::set<std::string> names;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(tasks);
  return names;
}

class SrtIngestProgramTest : public test::LiveHttpTest {
 protected:
  void TearDown() override {
    for (pid_t group : groups_) kill(-group, SIGKILL);
    LiveHttpTest::TearDown();
    unsetenv("TARVEX_SRT_PATH");
  }

  // credentials: the global publish login u / password p (RTMP publishers
  // then need them too).
  // apps: RtmpSettings members written before the rest ("apps":[...],).
  void StartWith(const std::string& cameras, const std::string& streams, bool credentials = true,
                 const std::string& apps = std::string()) {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":)"
                           R"("127.0.0.1","port":)" + std::to_string(rtmp_plain_) +
                               "}]," + apps + (credentials ? R"("login":"u","password":"p",)" : "") + R"("duration":2,"chunk_count":6,)"
                               R"("protocols":["HLS","RTMP","MPEG2TS"]},)"
                               R"("CamerasHash":"c1","Cameras":[)" + cameras + R"(],)"
                               R"("StreamsHash":"s1","Streams":[)" + streams + "]}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmax_cache_size = 128\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    // The SRT rows come after the listener's; RTMP publishers dial once the
    // RTMP listener is up.
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp() && Logged("[rtmppublisher1]"); }, 30s))
        << MainLog();
  }

  // ffmpeg encoding to a URL (an SRT listener or a UDP target) for a minute.
  void Encode(const std::string& url) {
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                   "-i", "testsrc2=s=320x240:r=25", "-f", "lavfi", "-i", "sine=r=48000", "-c:v",
                                   "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-t", "60"},
                                  {"-f", "mpegts", url}),
        dir_.File("encode" + std::to_string(publishers_.size()) + ".out")));
  }
  // ffmpeg | srt-live-transmit in a process group of its own.
  void Transmit(const std::string& url) {
    std::string command = "exec /usr/bin/ffmpeg";
    for (const std::string& word : test::PreEncodedPublisher(
             test::SplitArguments("-hide_banner -nostdin -nostats -loglevel error -re -f lavfi -i "
                                  "testsrc2=s=320x240:r=25 -f lavfi -i sine=r=48000 -c:v libx264 -preset ultrafast "
                                  "-g 50 -c:a aac -t 60"),
             {"-f", "mpegts", "-"})) {
      command += " '" + word + "'";
    }
    command += " | exec /usr/bin/srt-live-transmit -q file://con '" + url + "'";
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", command},
        dir_.File("transmit" + std::to_string(publishers_.size()) + ".out")));
    groups_.push_back(publishers_.back()->pid());
  }

  void ExpectHlsPlays(const std::string& path) {
    SCOPED_TRACE(path);
    ASSERT_EQ(WaitFor200(path, 40s).status, 200) << MainLog();
    // A stream joined between two key frames (UDP sent before the server
    // listened) starts with chunks of audio alone; the video's first key
    // frame comes within the GOP (2 s).
    test::RunResult probe;
    test::WaitFor(
        [&] {
          probe = Probe(path);
          return probe.output.find("h264") != std::string::npos && probe.output.find("aac") != std::string::npos;
        },
        30s);
    EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
  }

  std::vector<pid_t> groups_;
};

TEST_F(SrtIngestProgramTest, PullCameraAndStreamIdPublishersPlayOverHls) {
  const int pull = test::FreeTcpPort();
  const int listen = test::FreeTcpPort();
  Encode("srt://127.0.0.1:" + std::to_string(pull) + "?mode=listener");
  StartWith(R"({"id":"s1","protocol":"srt","receive_mode":"pull","ip":"127.0.0.1","port":)" + std::to_string(pull) +
                R"(},{"id":"f1","protocol":"srt","receive_mode":"listen","ip":"127.0.0.1","port":)" +
                std::to_string(listen) + R"(,"parameters":[{"name":"tarvex-srt-password-path","value":"none"}]})",
            R"({"id":"st1","app":"live","stream":"s1","video":{"cam":"s1"},"audio":{"cam":"s1"}})");
  // Threads name themselves once running, which can trail the listening line on a busy machine.
  std::set<std::string> threads;
  test::WaitFor(
      [&] {
        threads = ThreadNames(server_->pid());
        return threads.count("srtpull") == 1 && threads.count("srtlisten") == 1;
      },
      10s);
  EXPECT_EQ(threads.count("srtpull"), 1u);
  EXPECT_EQ(threads.count("srtlisten"), 1u);
  ExpectHlsPlays("/live/s1/playlist.m3u8");

  const std::string url = "srt://127.0.0.1:" + std::to_string(listen) + "?streamid=";
  Transmit(url + "live/c1?srtauth=u:p");
  ExpectHlsPlays("/live/c1/playlist.m3u8");
  // Its start at info, as RTMP and Icecast publishes have theirs; the
  // refusal below a client's mistake (warning), not the server's.
  EXPECT_TRUE(Logged("I: SRT publish started: stream='live/c1' client=127.0.0.1:")) << MainLog();
  Transmit(url + "live/c3?srtauth=u:x");
  ASSERT_TRUE(test::WaitFor(
      [&] { return Logged("W: refused SRT publish from 127.0.0.1:") && Logged("streamid=[live/c3?srtauth=***]: url auth failed"); }, 20s))
      << MainLog();
  EXPECT_FALSE(Logged("u:x"));
  EXPECT_EQ(Get("/live/c3/playlist.m3u8", 5s).status, 404);
  // Admitted or refused, the stream id's credentials reach no log.
  EXPECT_EQ(SecretsInLogs({"u:p", "u:x"}), "");
}

// A listener with a password file: each refused publisher leaves one
// warning naming its address and the reason, however often srt-live-transmit
// retries in the seconds it runs, and no passphrase reaches a log.
TEST_F(SrtIngestProgramTest, EachRefusedPublisherOfAPasswordFileLeavesItsLine) {
  const int listen = test::FreeTcpPort();
  const std::string passwords = dir_.File("publishers.json");
  test::WriteFile(passwords, R"({"streams":{"live/cam":{"users":{"alice":{"passphrase":"alice-pass-0001"}}},)"
                             R"("live/other":{"users":{"bob":{"passphrase":"bob-pass-00002"}}}}})");
  StartWith(R"({"id":"f1","protocol":"srt","receive_mode":"listen","ip":"127.0.0.1","port":)" +
                std::to_string(listen) + R"(,"parameters":[{"name":"tarvex-srt-password-path","value":")" +
                passwords + R"("}]})",
            "");
  const std::string url = "srt://127.0.0.1:" + std::to_string(listen) + "?streamid=live/cam?srtauth=";
  const struct {
    const char* name;
    std::string caller;
    const char* reason;
  } refused[] = {
      {"no passphrase", url + "alice", "1011 - Password required or unexpected"},
      {"wrong passphrase", url + "alice&passphrase=wrong-pass-0003", "1010 - Incorrect passphrase"},
      {"unknown user", url + "mallory&passphrase=mallory-pass-04", "unknown user ('mallory' for [live/cam] in ["},
      {"another stream's credentials", url + "bob&passphrase=bob-pass-00002",
       "user of another stream ('bob' for [live/cam] in ["},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    test::Run("/bin/sh",
              {"-c", "sleep 3 | exec /usr/bin/timeout 4 /usr/bin/srt-live-transmit -q file://con '" + c.caller + "'"},
              20s);
    const std::string line = std::string("streamid=[live/cam?srtauth=***]: ") + c.reason;
    ASSERT_TRUE(test::WaitFor([&] { return Logged(line); }, 20s)) << MainLog();
    // Once, at warning, for the many handshakes of one caller's run.
    EXPECT_EQ(test::CountOccurrences(MainLog(), line), 1u) << MainLog();
    EXPECT_TRUE(Logged("W: refused SRT handshake from 127.0.0.1:")) << MainLog();
  }
  EXPECT_FALSE(Logged("1000 - Unknown or erroneous")) << MainLog();
  EXPECT_EQ(Get("/live/cam/playlist.m3u8", 5s).status, 404);
  // The publisher the file names plays.
  Transmit(url + "alice&passphrase=alice-pass-0001");
  ExpectHlsPlays("/live/cam/playlist.m3u8");
  EXPECT_EQ(SecretsInLogs({"alice-pass-0001", "wrong-pass-0003", "mallory-pass-04", "bob-pass-00002"}), "");
}

// As RTMP, RTSP and Icecast publishes are: a stream id naming an application
// nothing takes is refused in the handshake, with SRT's rejection reason.
TEST_F(SrtIngestProgramTest, StreamIdPublishToAnApplicationWithoutOutputsIsRefused) {
  const int listen = test::FreeTcpPort();
  StartWith(R"({"id":"f1","protocol":"srt","receive_mode":"listen","ip":"127.0.0.1","port":)" + std::to_string(listen) +
                R"(,"parameters":[{"name":"tarvex-srt-password-path","value":"none"}]})",
            "", false, R"("apps":[{"app":"dark","protocols":[]}],)");
  const std::string url = "srt://127.0.0.1:" + std::to_string(listen) + "?streamid=dark/x";
  struct Case {
    const char* name;
    std::string command;
  };
  const Case cases[] = {
      {"ffmpeg", "exec /usr/bin/ffmpeg -hide_banner -nostdin -nostats -f lavfi -i testsrc2=s=320x240:r=25 -c:v libx264 "
                 "-preset ultrafast -t 3 -f mpegts '" + url + "' 2>&1"},
      {"srt-live-transmit",
       "head -c 2000000 /dev/zero | /usr/bin/srt-live-transmit -a no file://con '" + url + "' 2>&1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::RunResult refused = test::Run("/bin/sh", {"-c", c.command}, 30s);
    // Both print libsrt's account of the rejection the listener gave.
    EXPECT_NE(refused.output.find("REJECT reported from HS processing: Application-defined rejection reason"),
              std::string::npos)
        << refused.output;
    if (std::string(c.name) == "ffmpeg") EXPECT_NE(refused.exit_code, 0) << refused.output;
  }
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return Logged("W: SRT publish refused: stream='dark/x' client=127.0.0.1:") &&
               Logged(": application 'dark' has no outputs (");
      },
      10s))
      << MainLog();
  // One line per refusal: libsrt's own account of the handshake is left out.
  EXPECT_FALSE(Logged("refused SRT handshake")) << MainLog();
  EXPECT_FALSE(Logged("SRT publish started")) << MainLog();
  EXPECT_EQ(Get("/dark/x/playlist.m3u8", 5s).status, 404);
}

TEST_F(SrtIngestProgramTest, WithoutTheLibraryUdpAndRtmpKeepWorking) {
  test::TempDir empty;
  setenv("TARVEX_SRT_PATH", empty.path().c_str(), 1);
  const int udp = test::FreeTcpPort();
  Encode("udp://127.0.0.1:" + std::to_string(udp) + "?pkt_size=1316");
  StartWith(R"({"id":"u1","protocol":"udp","ip":"127.0.0.1","port":)" + std::to_string(udp) +
                R"(},{"id":"s1","protocol":"srt","receive_mode":"listen","ip":"127.0.0.1","port":)" +
                std::to_string(test::FreeTcpPort()) + "}",
            R"({"id":"st1","app":"live","stream":"u1","video":{"cam":"u1"},"audio":{"cam":"u1"}})", false);
  EXPECT_TRUE(Logged("E: LoadSrtLibraries exception what()='failed to load lib='" + empty.path() +
                     "/lib/libsrt.so.1.5' e="))
      << MainLog();
  EXPECT_TRUE(Logged("cannot open shared object file"));
  const std::set<std::string> threads = ThreadNames(server_->pid());
  EXPECT_EQ(threads.count("srtpull"), 0u);
  EXPECT_EQ(threads.count("srtlisten"), 0u);
  ExpectHlsPlays("/live/u1/playlist.m3u8");
  Publish("live", 50, {}, "", "r1");
  ExpectHlsPlays("/live/r1/playlist.m3u8");
}

}  // namespace
