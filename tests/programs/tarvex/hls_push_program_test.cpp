// HLS push on the real server: an "HlsPublishSettings" rule sends a live
// stream's chunks and lists by PUT to nginx's WebDAV module (Debian's
// nginx with dav_methods PUT DELETE), from which ffmpeg plays the stream;
// chunks that leave the list are deleted there; a target that goes away
// shows "disconnected" in the re-publishing status and is pushed to again
// once it is back, with what the window still held; when the stream ends
// the target's list gets EXT-X-ENDLIST (and the files go, when the rule
// says so); an AES-128 application's list carries its key.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "live_http_fixture.h"

namespace {

using namespace std::chrono_literals;

// One chunk of a media list as a player reads it.
struct ListedChunk {
  uint64_t sequence = 0;
  std::string name;
  // Its discontinuity sequence number: the list's EXT-X-DISCONTINUITY-
  // SEQUENCE and the EXT-X-DISCONTINUITY tags up to it (RFC 8216 6.2.1).
  uint64_t domain = 0;
  bool gap = false;    // EXT-X-GAP
  bool first = false;  // the oldest of its list
};

std::vector<ListedChunk> ReadMediaList(const std::string& list) {
  std::vector<ListedChunk> chunks;
  std::istringstream lines(list);
  std::string line;
  uint64_t sequence = 0;
  uint64_t domain = 0;
  ListedChunk next;
  while (std::getline(lines, line)) {
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) sequence = std::strtoull(line.c_str() + 22, nullptr, 10);
    if (line.rfind("#EXT-X-DISCONTINUITY-SEQUENCE:", 0) == 0) domain = std::strtoull(line.c_str() + 30, nullptr, 10);
    if (line == "#EXT-X-DISCONTINUITY") ++domain;
    if (line == "#EXT-X-GAP") next.gap = true;
    if (line.empty() || line[0] == '#') continue;
    next.sequence = sequence++;
    next.name = line;
    next.domain = domain;
    next.first = chunks.empty();
    chunks.push_back(next);
    next = ListedChunk();
  }
  return chunks;
}

class HlsPushProgramTest : public test::LiveHttpTest {
 protected:
  void SetUp() override {
    LiveHttpTest::SetUp();
    do nginx_port_ = test::FreeTcpPort();
    while (nginx_port_ == port_ || nginx_port_ == rtmp_plain_ || nginx_port_ == rtmp_tls_);
    do manage_port_ = test::FreeTcpPort();
    while (manage_port_ == port_ || manage_port_ == rtmp_plain_ || manage_port_ == rtmp_tls_ ||
           manage_port_ == nginx_port_);
    extra_conf_ =
        "management_port = " + std::to_string(manage_port_) + "\nmanagement_listen_interfaces = 127.0.0.1\n";
  }
  void TearDown() override {
    StopNginx();
    LiveHttpTest::TearDown();
  }
  void StartNginx() {
    const std::string prefix = dir_.File("nginx");
    std::filesystem::create_directories(prefix + "/logs");
    std::filesystem::create_directories(prefix + "/root");
    // The workers write the pushed files: as root (how the suite runs) they
    // may be root too; otherwise they are this user anyway.
    const std::string user = geteuid() == 0 ? "user root;\n" : "";
    test::WriteFile(prefix + "/nginx.conf",
                    user + "worker_processes 1;\nerror_log " + prefix + "/logs/error.log;\npid " + prefix +
                        "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                        "  client_body_temp_path " + prefix + "/body;\n  server {\n    listen 127.0.0.1:" +
                        std::to_string(nginx_port_) + ";\n    root " + prefix +
                        "/root;\n    location / { dav_methods PUT DELETE; create_full_put_path on; "
                        "client_max_body_size 64m; }\n    location /nodav/ { }\n  }\n}\n");
    nginx_ = std::make_unique<test::ChildProcess>(
        "/usr/sbin/nginx", std::vector<std::string>{"-p", prefix, "-c", prefix + "/nginx.conf", "-g", "daemon off;"},
        prefix + "/out.txt");
    ASSERT_TRUE(test::WaitFor([&] { return Get(NginxUrl("/")).status != 0; }, 10s));
  }
  void StopNginx() {
    if (!nginx_) return;
    nginx_->Signal(SIGTERM);
    if (nginx_->Wait(10s) < 0) {
      nginx_->Signal(SIGKILL);
      nginx_->Wait(5s);
    }
    nginx_.reset();
  }
  std::string NginxUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_port_) + path;
  }
  // What nginx holds under /push/NAME/.
  std::string PushedDir(const std::string& name = "s1") const { return dir_.File("nginx") + "/root/push/" + name; }
  size_t PushedFiles(const std::string& extension, const std::string& name = "s1") const {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(PushedDir(name), error)) {
      if (entry.path().extension() == extension) ++count;
    }
    return count;
  }
  std::string PushedList(const std::string& name = "s1") const {
    const std::string path = PushedDir(name) + "/chunks.m3u8";
    return test::FileExists(path) ? test::ReadFile(path) : std::string();
  }
  std::string Status() {
    return Get("http://127.0.0.1:" + std::to_string(manage_port_) + "/manage/hls/republish/stats").body;
  }
  // A push rule of live/s1 to nginx's FOLDER/NAME/, with more members.
  std::string Rule(const std::string& id, const std::string& name, const std::string& more = "",
                   const std::string& folder = "/push/") const {
    return R"({"id":")" + id + R"(","rid":"r)" + id + R"(","app":"live","stream":"s1","url":")" +
           NginxUrl(folder + name + "/") + "\"" + more + "}";
  }
  void SetRules(const std::vector<std::string>& rules) {
    std::string list;
    for (const std::string& rule : rules) list += (list.empty() ? "" : ",") + rule;
    extra_rules_ = R"(,"HlsPublishSettings":{"hash":"h1","settings":[)" + list + "]}";
  }
  // live/s1 from a pre-encoded clip of the given length (H.264 with a key
  // frame every 2 s, AAC), sent once in real time.
  void PublishClip(int seconds) {
    const std::string clip = dir_.File("clip.flv");
    const std::string d = std::to_string(seconds);
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=d=" + d + ":s=640x360:r=25", "-f",
                                     "lavfi", "-i", "sine=d=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-g",
                                     "50", "-c:a", "aac", "-shortest"},
                                    "flv", clip, &error))
        << error;
    publishers_.push_back(std::make_unique<test::ChildProcess>(
        "/usr/bin/ffmpeg",
        std::vector<std::string>{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-i", clip,
                                 "-c", "copy", "-f", "flv",
                                 "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/s1"},
        dir_.File("publish.out")));
  }
  bool StoppedLogged(const std::string& name) const {
    return Logged("hls push to '" + NginxUrl("/push/" + name + "/") + "' for [live/s1] stopped");
  }
  // ffmpeg decodes 20 s of what nginx serves with no error.
  void ExpectPlaysFromNginx(const std::string& name = "s1") {
    const test::RunResult play =
        test::Run("/bin/sh", {"-c", "exec /usr/bin/ffmpeg -hide_banner -nostdin -v error -i '" +
                                        NginxUrl("/push/" + name + "/playlist.m3u8") + "' -t 20 -f null - 2>&1"},
                  90s);
    EXPECT_EQ(play.exit_code, 0) << play.output;
    EXPECT_EQ(play.output, "");
  }

  int nginx_port_ = 0;
  int manage_port_ = 0;
  std::unique_ptr<test::ChildProcess> nginx_;
};

TEST_F(HlsPushProgramTest, ChunksAndListsArePushedToWebDavAndPlay) {
  StartNginx();
  SetRules({Rule("1", "s1")});
  Start();
  PublishClip(70);
  ASSERT_EQ(WaitFor200(NginxUrl("/push/s1/playlist.m3u8"), 60s).status, 200) << MainLog();
  EXPECT_TRUE(Logged("hls push of [live/s1] to '" + NginxUrl("/push/s1/") + "'")) << MainLog();
  EXPECT_NE(Get(NginxUrl("/push/s1/playlist.m3u8")).body.find("chunks.m3u8"), std::string::npos);

  ExpectPlaysFromNginx();
  EXPECT_NE(Status().find(R"("rid":"r1","src_app":"live","src_stream":"s1",)"), std::string::npos) << Status();
  EXPECT_NE(Status().find(R"("state":"connected")"), std::string::npos) << Status();
  // The target holds the list's window (6 chunks) and what is on its way;
  // after 20 s of play more than that were pushed, so old ones were deleted.
  EXPECT_GE(PushedFiles(".ts"), 3u);
  EXPECT_LE(PushedFiles(".ts"), 8u);

  // The target goes away: the status says so; when it is back, new chunks
  // reach it again.
  StopNginx();
  EXPECT_TRUE(test::WaitFor([&] { return Status().find(R"("state":"disconnected")") != std::string::npos; }, 20s))
      << Status();
  // The line names what failed and how.
  EXPECT_TRUE(Logged("hls push of [live/s1] to '" + NginxUrl("/push/s1/") + "' failed: PUT of '")) << MainLog();
  EXPECT_TRUE(Logged("': no connection (retrying")) << MainLog();
  const std::string before = PushedList();
  StartNginx();
  EXPECT_TRUE(test::WaitFor([&] { return Status().find(R"("state":"connected")") != std::string::npos; }, 40s))
      << Status() << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return PushedList() != before; }, 20s));
  EXPECT_TRUE(Logged("connected again")) << MainLog();

  // The server stops while the stream runs: the target's list ends.
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
  server_.reset();
  const std::string last = PushedList();
  EXPECT_EQ(last.size() >= 16 ? last.substr(last.size() - 16) : last, "\n#EXT-X-ENDLIST\n") << last;
}

// A target that answers but refuses: its HTTP status is in the line.
TEST_F(HlsPushProgramTest, RefusedPutNamesTheStatus) {
  StartNginx();
  // nginx answers a PUT into a location without dav_methods 405.
  SetRules({Rule("1", "s1", "", "/nodav/")});
  Start();
  PublishClip(30);
  const std::string line = "hls push of [live/s1] to '" + NginxUrl("/nodav/s1/") + "' failed: PUT of '";
  EXPECT_TRUE(test::WaitFor([&] { return Logged(line); }, 40s)) << MainLog();
  EXPECT_TRUE(Logged("' answered 405 Method Not Allowed (retrying")) << MainLog();
}

// nginx stopped for 10 s while a stream is pushed, then started again on
// its port: what the window still held when the target was back is pushed
// in order before the newest; a hole only where chunks left the window,
// and the target's list marks it. A recorder reads nginx's copy as a player
// would (every list it wrote, each chunk once) and ffmpeg copies what it
// read into one recording, whose video DTS run on except at a marked hole.
TEST_F(HlsPushProgramTest, TargetRestartGetsWhatTheWindowStillHeld) {
  StartNginx();
  SetRules({Rule("1", "s1")});
  Start();
  PublishClip(60);

  const std::string recording = dir_.File("rec");
  std::filesystem::create_directories(recording);
  std::vector<ListedChunk> recorded;
  std::vector<std::string> absent;  // listed without EXT-X-GAP but not there
  std::atomic<bool> ended{false};
  std::atomic<bool> stop{false};
  std::thread recorder([&] {
    const auto limit = std::chrono::steady_clock::now() + 150s;
    while (!stop && std::chrono::steady_clock::now() < limit) {
      const std::string list = PushedList();
      for (const ListedChunk& chunk : ReadMediaList(list)) {
        if (chunk.gap || (!recorded.empty() && chunk.sequence <= recorded.back().sequence)) continue;
        std::error_code error;
        if (!std::filesystem::copy_file(PushedDir() + "/" + chunk.name, recording + "/" + chunk.name, error)) {
          absent.push_back(chunk.name);
          continue;
        }
        recorded.push_back(chunk);
      }
      if (list.find("#EXT-X-ENDLIST") != std::string::npos) {
        ended = true;
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  struct Join {
    std::thread& thread;
    std::atomic<bool>& stop;
    ~Join() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join{recorder, stop};

  EXPECT_TRUE(test::WaitFor([&] { return ReadMediaList(PushedList()).size() >= 4; }, 60s)) << MainLog();
  StopNginx();
  std::this_thread::sleep_for(10s);
  StartNginx();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("connected again"); }, 60s)) << MainLog();
  // The clip ends: the last list the target gets says so.
  EXPECT_TRUE(test::WaitFor([&] { return ended.load(); }, 90s)) << PushedList() << MainLog();
  EXPECT_TRUE(StoppedLogged("s1")) << MainLog();
  stop = true;
  recorder.join();

  EXPECT_TRUE(absent.empty()) << absent.front();
  ASSERT_GE(recorded.size(), 20u);
  // A chunk after a hole is marked (in another discontinuity domain), and
  // it was the oldest of the window the target got when it was back
  // (nothing the window held was skipped).
  size_t marked = 0;
  for (size_t i = 1; i < recorded.size(); ++i) {
    const bool mark = recorded[i].domain != recorded[i - 1].domain;
    if (recorded[i].sequence != recorded[i - 1].sequence + 1) {
      EXPECT_TRUE(mark) << recorded[i].name << " after " << recorded[i - 1].name;
      EXPECT_TRUE(recorded[i].first) << recorded[i].name << " after " << recorded[i - 1].name;
    }
    if (mark) ++marked;
  }
  EXPECT_LE(marked, 1u);

  // ffmpeg copies the recorded chunks as listed; the video's DTS step by a
  // frame, a jump of a second or more only where a hole is marked.
  std::string local = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (size_t i = 0; i < recorded.size(); ++i) {
    if (i > 0 && recorded[i].domain != recorded[i - 1].domain) local += "#EXT-X-DISCONTINUITY\n";
    local += "#EXTINF:2,\n" + recorded[i].name + "\n";
  }
  test::WriteFile(recording + "/all.m3u8", local + "#EXT-X-ENDLIST\n");
  const test::RunResult copy =
      test::Run("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i", recording + "/all.m3u8", "-map",
                                    "0", "-c", "copy", "-f", "mpegts", recording + "/all.ts"},
                120s);
  ASSERT_EQ(copy.exit_code, 0) << copy.output;
  const test::RunResult dts =
      test::Run("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts_time",
                                     "-of", "csv=p=0", recording + "/all.ts"},
                120s);
  std::istringstream times(dts.output);
  std::string line;
  double last = -1;
  size_t packets = 0;
  size_t jumps = 0;
  while (std::getline(times, line)) {
    if (line.empty()) continue;
    const double time = std::atof(line.c_str());
    if (last >= 0 && time - last >= 1.0) ++jumps;
    EXPECT_GT(time, last) << "packet " << packets;
    last = time;
    ++packets;
  }
  EXPECT_GE(packets, recorded.size() * 40);
  EXPECT_LE(jumps, marked);
}

// When the stream ends, each target's list gets EXT-X-ENDLIST; a rule with
// "delete_on_stop" takes what it pushed back from its target.
TEST_F(HlsPushProgramTest, StreamEndPushesEndlistAndDeletesWhenAsked) {
  StartNginx();
  SetRules({Rule("1", "kept"), Rule("2", "gone", R"(,"delete_on_stop":true)")});
  Start();
  PublishClip(14);
  ASSERT_TRUE(test::WaitFor([&] { return PushedFiles(".ts", "kept") >= 2 && PushedFiles(".ts", "gone") >= 2; }, 60s))
      << MainLog();
  ASSERT_TRUE(test::WaitFor([&] { return StoppedLogged("kept") && StoppedLogged("gone"); }, 60s)) << MainLog();

  const std::string kept = PushedList("kept");
  EXPECT_EQ(kept.size() >= 16 ? kept.substr(kept.size() - 16) : kept, "\n#EXT-X-ENDLIST\n") << kept;
  for (const ListedChunk& chunk : ReadMediaList(kept)) {
    EXPECT_TRUE(test::FileExists(PushedDir("kept") + "/" + chunk.name)) << chunk.name;
  }
  EXPECT_TRUE(test::FileExists(PushedDir("kept") + "/playlist.m3u8"));
  // A finished list plays to its end.
  const test::RunResult play =
      test::Run("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-i",
                                    NginxUrl("/push/kept/playlist.m3u8"), "-f", "null", "-"},
                60s);
  EXPECT_EQ(play.exit_code, 0) << play.output;

  EXPECT_EQ(PushedFiles(".ts", "gone"), 0u);
  EXPECT_EQ(PushedFiles(".m3u8", "gone"), 0u);
  EXPECT_EQ(Get(NginxUrl("/push/gone/chunks.m3u8")).status, 404);
}

// An AES-128 application: the pushed list carries the key tag, and its
// URI must be one the viewers reach from wherever they play the copy.
class HlsPushAesProgramTest : public HlsPushProgramTest {
 protected:
  void Protect(const std::string& key_url_line) {
    test::WriteFile(conf_ + "/drm.conf", "drm {\napp = live\ntype = hls_aes128\nkey = "
                                         "000102030405060708090a0b0c0d0e0f\n" + key_url_line + "}\n");
  }
};

// With an absolute key URI (a key service, played here by nginx serving
// the key file) the copy on nginx plays with the key from there.
TEST_F(HlsPushAesProgramTest, ListCarriesAnAbsoluteKeyUriAndPlays) {
  const std::string key_url = NginxUrl("/keys/live.key");
  Protect("key_url = " + key_url + "\n");
  std::filesystem::create_directories(dir_.File("nginx") + "/root/keys");
  std::string key;
  for (int i = 0; i < 16; ++i) key += static_cast<char>(i);
  test::WriteFile(dir_.File("nginx") + "/root/keys/live.key", key);
  StartNginx();
  SetRules({Rule("1", "s1")});
  Start();
  PublishClip(40);
  ASSERT_EQ(WaitFor200(NginxUrl("/push/s1/playlist.m3u8"), 60s).status, 200) << MainLog();
  const std::string list = PushedList();
  EXPECT_NE(list.find("#EXT-X-KEY:METHOD=AES-128,URI=\"" + key_url + "\"\n"), std::string::npos) << list;
  // The key comes before the first chunk.
  EXPECT_LT(list.find("#EXT-X-KEY:"), list.find("#EXTINF:")) << list;
  // The chunks are not clear: an MPEG-TS chunk starts with 0x47.
  const std::vector<ListedChunk> chunks = ReadMediaList(list);
  ASSERT_FALSE(chunks.empty());
  const std::string chunk = test::ReadFile(PushedDir() + "/" + chunks.front().name);
  ASSERT_GE(chunk.size(), 3 * 188u);
  EXPECT_EQ(chunk.size() % 16, 0u);
  EXPECT_FALSE(chunk[0] == 0x47 && chunk[188] == 0x47 && chunk[376] == 0x47) << "a clear MPEG-TS chunk";
  ExpectPlaysFromNginx();
}

// With the key URI relative ("hls.key", the default: this server's key
// route, which answers viewers of its own sessions only) the copy would
// need the key at the target: the push is refused with one line, nothing
// is sent.
TEST_F(HlsPushAesProgramTest, RelativeKeyUriIsRefused) {
  Protect("");
  StartNginx();
  SetRules({Rule("1", "s1")});
  Start();
  PublishClip(20);
  const std::string line = "hls push of [live/s1] to '" + NginxUrl("/push/s1/") +
                           "' refused: its chunks are AES-128 encrypted under the key URI 'hls.key'";
  ASSERT_TRUE(test::WaitFor([&] { return Logged(line); }, 40s)) << MainLog();
  // The stream's own list works on; several chunks later there is still
  // one line and nothing at the target.
  ASSERT_EQ(WaitFor200("/live/s1/chunks.m3u8").status, 200);
  std::this_thread::sleep_for(6s);
  const std::string log = MainLog();
  EXPECT_EQ(log.find(line), log.rfind(line));
  EXPECT_FALSE(std::filesystem::exists(PushedDir()));
}

}  // namespace
