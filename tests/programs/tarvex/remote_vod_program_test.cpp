// Remote VOD through the real server: routes whose origin is S3-like
// storage (the python3 storage stub, checking every signature) serve
// progressive download from fragments fetched on demand and kept under
// cache_path across restarts, whole MP3 files, and clear errors for what
// the storage refuses or fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "programs/tarvex/program_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  int curl_exit = 0;
  std::string headers;
  std::string body;
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 8191) & 0xff);
  return bytes;
}

class RemoteVodProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_ + "/bucket");
    std::filesystem::create_directories(root_ + "/other");
    movie_ = Pattern(2621440);
    test::WriteFile(root_ + "/bucket/movie.mp4", movie_);
    test::WriteFile(root_ + "/bucket/song.mp3", Pattern(300001));
    test::WriteFile(root_ + "/bucket/quiet.mp3", Pattern(1000));
    test::WriteFile(root_ + "/other/x.mp3", "outside the route's prefix");
  }

  void TearDown() override {
    StopServer();
    stub_.reset();
  }

  void StartStub(std::vector<std::string> options = {}) {
    const std::string dir = dir_.File("stub" + std::to_string(++stubs_));
    std::filesystem::create_directories(dir);
    stub_log_ = dir + "/requests.log";
    std::vector<std::string> args = {std::string(TARVEX_SOURCE_DIR) + "/tests/core/server/storage_stub.py",
                                     "--root",      root_,
                                     "--port-file", dir + "/port",
                                     "--log",       stub_log_,
                                     "--access-key", "AK",
                                     "--secret",    "SK"};
    args.insert(args.end(), options.begin(), options.end());
    stub_ = std::make_unique<test::ChildProcess>("/usr/bin/python3", args, dir + "/out");
    ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(dir + "/port"); }, 20s));
    stub_port_ = std::stoi(test::ReadFile(dir + "/port"));
  }

  void StartServer(const std::string& extra_config = std::string()) {
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    const std::string storage = "127.0.0.1:" + std::to_string(stub_port_) + "/bucket";
    auto route = [&](const char* path, const char* secret, const char* version) {
      return std::string("{\"path\":\"") + path + "\",\"origin\":\"" + scheme_ + storage +
             "\",\"aws_access_key_id\":\"AK\",\"aws_secret_access_key\":\"" + secret +
             "\",\"aws_region\":\"us-east-1\",\"aws_signature_version\":\"" + version + "\"}";
    };
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"v1\",\"Routes\":[" +
                               route("/s3/", "SK", "v4") + "," + route("/s3v2/", "SK", "") + "," +
                               route("/wrong/", "not-the-secret", "v4") + ",{\"path\":\"/local/\",\"origin\":\"file://" +
                               root_ + "/bucket/\"}]}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nmax_cache_size = 64\nmax_disk_cache_size = 64\nlogging = debug\n" +
                                                extra_config);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }

  void StopServer() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    server_.reset();
  }

  Answer Get(const std::string& path, std::vector<std::string> extra = {}) {
    const int n = ++fetches_;
    const std::string body = dir_.File("body" + std::to_string(n));
    const std::string headers = dir_.File("head" + std::to_string(n));
    // A progressive download without a session id is sent to its session
    // URL first; curl follows as a player does (RedirectsToTheSessionUrl
    // checks the redirect itself).
    std::vector<std::string> args = {"-sL", "--path-as-is", "-m", "20", "-o", body, "-D", headers, "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base_ + path);
    const test::RunResult run = test::Run("/usr/bin/curl", args, 30s);
    Answer answer;
    answer.status = std::atoi(run.output.c_str());
    answer.curl_exit = run.exit_code;
    answer.headers = test::FileExists(headers) ? test::ReadFile(headers) : std::string();
    answer.body = test::FileExists(body) ? test::ReadFile(body) : std::string();
    return answer;
  }

  // What the storage saw: "METHOD path range/sig;" per request.
  std::string StubSaw() const {
    if (!test::FileExists(stub_log_)) return std::string();
    std::string out;
    const std::string text = test::ReadFile(stub_log_);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      auto field = [&](const std::string& name) {
        const std::string tag = "\"" + name + "\": \"";
        const size_t at = line.find(tag);
        if (at == std::string::npos) return std::string();
        const size_t from = at + tag.size();
        return line.substr(from, line.find('"', from) - from);
      };
      out += field("method") + " " + field("path") + (field("range").empty() ? "" : " " + field("range")) + " " +
             field("sig") + ";";
    }
    return out;
  }

  static int Shell(const std::string& command, std::string* output = nullptr) {
    const test::RunResult run = test::Run("/bin/sh", {"-c", command + " 2>&1"}, 120s);
    if (output != nullptr) *output = run.output;
    return run.exit_code;
  }

  // bucket/m.mp4: seconds of 640x360 at -crf 10, large enough to span
  // several of the server's 1 MB fragments.
  void MakeLargeMovie(const std::string& seconds) {
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-f",
                                     "lavfi", "-i", "sine=frequency=440", "-t", seconds, "-c:v", "libx264",
                                     "-preset", "ultrafast", "-crf", "10", "-g", "50", "-c:a", "aac", "-shortest"},
                                    "mp4", root_ + "/bucket/m.mp4", &error))
        << error;
  }

  // The SMIL cases' bucket/m.mp4 (4 s of 640x360) and, for each of
  // scales ("320:180"), its rendition m_<width>.mp4.
  void MakeSmilMovies(const std::vector<std::string>& scales) {
    const std::vector<std::string> movie_args = {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25",
                                                 "-f", "lavfi", "-i", "sine=frequency=440", "-t", "4", "-c:v",
                                                 "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac",
                                                 "-shortest"};
    const std::string movie = root_ + "/bucket/m.mp4";
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture(movie_args, "mp4", movie, &error)) << error;
    for (const std::string& scale : scales) {
      const std::string rendition = root_ + "/bucket/m_" + scale.substr(0, scale.find(':')) + ".mp4";
      ASSERT_TRUE(test::FfmpegFixtureFrom(movie_args, "mp4",
                                 {"-v", "error", "-vf", "scale=" + scale, "-c:v", "libx264", "-preset", "ultrafast",
                                  "-g", "50", "-c:a", "aac"},
                                 "mp4", rendition, &error))
          << error;
    }
  }

  static std::string SessionOf(const std::string& text) {
    const size_t at = text.find("tarvexsessionid=");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('"', at) - at);
  }

  static std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  }

  // The DASH manifest of a remote name against the same name on the local
  // route: equal documents (session ids aside), then every init and media
  // segment they list fetched from both and compared byte for byte.
  // Returns the number of segments compared.
  int CompareDashWithLocal(const std::string& remote_dir, const std::string& local_dir,
                           const std::string& manifest = "manifest.mpd") {
    const Answer remote = Get(remote_dir + "/" + manifest);
    const Answer local = Get(local_dir + "/" + manifest);
    EXPECT_EQ(remote.status, 200) << MainLog();
    EXPECT_EQ(local.status, 200);
    if (remote.status != 200 || local.status != 200) return 0;
    const std::string remote_session = SessionOf(remote.body);
    const std::string local_session = SessionOf(local.body);
    EXPECT_FALSE(remote_session.empty()) << remote.body;
    EXPECT_EQ(Replaced(remote.body, remote_session, local_session), local.body);
    const std::string mpd = dir_.File("compared" + std::to_string(++fetches_) + ".mpd");
    test::WriteFile(mpd, local.body);
    std::string summary;
    EXPECT_EQ(Shell("/usr/bin/python3 '" + std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/mpd_summary.py' '" +
                        mpd + "'",
                    &summary),
              0)
        << summary;
    std::istringstream lines(summary);
    int segments = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string kind, id, init, media, times;
      words >> kind >> id >> init >> media >> times;
      if (kind != "rep") continue;
      init = Replaced(init, "$RepresentationID$", id);
      media = Replaced(media, "$RepresentationID$", id);
      std::vector<std::string> names = {init};
      std::stringstream split(times);
      for (std::string t; std::getline(split, t, ',');) names.push_back(Replaced(media, "$Time$", t));
      for (const std::string& name : names) {
        const Answer a = Get(remote_dir + "/" + Replaced(name, local_session, remote_session));
        const Answer b = Get(local_dir + "/" + name);
        EXPECT_EQ(a.status, 200) << name;
        EXPECT_TRUE(a.body == b.body && !a.body.empty()) << name;
        ++segments;
      }
    }
    return segments;
  }

  std::string FragmentFile(const std::string& name, int index) const {
    return cache_ + "/pd/127.0.0.1%3A" + std::to_string(stub_port_) + "/bucket/" + name + ".tarvex-fragments/" +
           std::to_string(index);
  }

  std::string root_;
  std::string movie_;
  std::string base_;
  std::string stub_log_;
  int stub_port_ = 0;
  int stubs_ = 0;
  std::string scheme_ = "file_http://";
  std::atomic<int> fetches_{0};  // Get runs on several threads in some tests
  std::unique_ptr<test::ChildProcess> stub_;
  std::unique_ptr<test::ChildProcess> server_;
};

// A range costs the HEAD, the first fragment and the fragment holding it;
// the whole object then only its missing fragments, each kept on disk; a
// restart on the same cache_path answers both with no new request.
TEST_F(RemoteVodProgramTest, ProgressiveDownloadFetchesFragmentsOnceAndKeepsThem) {
  StartStub();
  StartServer("enable_pd_for_remote_vod = true\n");
  const Answer range = Get("/s3/movie.mp4", {"-r", "1500000-1600000"});
  EXPECT_EQ(range.status, 206) << MainLog();
  EXPECT_TRUE(range.body == movie_.substr(1500000, 100001));
  EXPECT_NE(range.headers.find("Content-Range: bytes 1500000-1600000/2621440"), std::string::npos) << range.headers;
  EXPECT_EQ(StubSaw(),
            "HEAD /bucket/movie.mp4 v4;GET /bucket/movie.mp4 bytes=0-1048575 v4;"
            "GET /bucket/movie.mp4 bytes=1048576-2097151 v4;");

  const Answer whole = Get("/s3/movie.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == movie_) << whole.body.size();
  EXPECT_EQ(test::CountOccurrences(StubSaw(), ";"), 4u) << StubSaw();
  EXPECT_NE(StubSaw().find("GET /bucket/movie.mp4 bytes=2097152-2621439 v4;"), std::string::npos);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(test::FileExists(FragmentFile("movie.mp4", i))) << i;
  // Small ranges across the fragment borders come whole from both sides.
  for (const auto& [first, last] : {std::pair{1048000, 1049999}, {2097151, 2097152}, {2000000, 2621439}}) {
    const Answer part = Get("/s3/movie.mp4", {"-r", std::to_string(first) + "-" + std::to_string(last)});
    EXPECT_EQ(part.status, 206) << first;
    EXPECT_TRUE(part.body == movie_.substr(first, last - first + 1)) << first << " " << part.body.size();
  }
  EXPECT_EQ(test::CountOccurrences(StubSaw(), ";"), 4u) << StubSaw();

  // The Version 2 route signs the same object's requests its own way.
  const Answer v2 = Get("/s3v2/song.mp3");
  EXPECT_EQ(v2.status, 200);
  EXPECT_NE(StubSaw().find("HEAD /bucket/song.mp3 v2;GET /bucket/song.mp3 bytes=0-300000 v2;"), std::string::npos)
      << StubSaw();

  StopServer();
  std::filesystem::rename(log_ + "/tarvex.log", log_ + "/first-run.log");
  const std::string before = StubSaw();
  StartServer("enable_pd_for_remote_vod = true\n");
  const Answer again = Get("/s3/movie.mp4", {"-r", "1500000-1600000"});
  EXPECT_EQ(again.status, 206) << MainLog();
  EXPECT_TRUE(again.body == movie_.substr(1500000, 100001));
  EXPECT_TRUE(Get("/s3/movie.mp4").body == movie_);
  EXPECT_EQ(StubSaw(), before);
}

// A player's first request of a remote object learns its session id by a
// redirect, whether the object came whole (MP3) or in fragments (MP4), so
// its later ranges stay one viewer; with the id the ranges are answered.
TEST_F(RemoteVodProgramTest, ProgressiveDownloadIsRedirectedToItsSessionUrl) {
  StartStub();
  StartServer("enable_pd_for_remote_vod = true\n");
  for (const char* name : {"/s3/movie.mp4", "/s3/song.mp3"}) {
    SCOPED_TRACE(name);
    const int n = ++fetches_;
    const std::string headers = dir_.File("redirect" + std::to_string(n));
    const test::RunResult run = test::Run(
        "/usr/bin/curl", {"-s", "-m", "20", "-o", "/dev/null", "-D", headers, "-w", "%{http_code} %{redirect_url}",
                          "-r", "1000-1999", base_ + name},
        30s);
    const std::string expected = "302 " + base_ + name + "?tarvexsessionid=";
    ASSERT_EQ(run.output.compare(0, expected.size(), expected), 0) << run.output << MainLog();
    const std::string session_url = run.output.substr(4);
    const std::string id = session_url.substr(expected.size() - 4);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    const Answer range = Get(session_url.substr(base_.size()), {"-r", "1000-1999"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.headers.find("Location:"), std::string::npos) << range.headers;
    const std::string file = test::ReadFile(root_ + "/bucket/" + (std::string(name).substr(4)));
    EXPECT_TRUE(range.body == file.substr(1000, 1000)) << range.body.size();
  }
}

// With remote PD off only MP3 and AAC files are served (whole, one GET);
// every error the storage gives reaches the viewer as a clear status, and
// paths leaving the route's prefix reach no storage at all.
TEST_F(RemoteVodProgramTest, RefusalsAndStorageErrors) {
  StartStub();
  StartServer();
  struct Case {
    const char* path;
    int status;
    const char* stub_saw;  // what the storage saw for it
  };
  const Case cases[] = {
      {"/s3/song.mp3", 200, "HEAD /bucket/song.mp3 v4;GET /bucket/song.mp3 bytes=0-300000 v4;"},
      {"/s3/movie.mp4", 500, ""},
      {"/s3/missing.mp4/playlist.m3u8", 404, "HEAD /bucket/missing.mp4 v4;"},
      {"/wrong/quiet.mp3", 404, "HEAD /bucket/quiet.mp3 bad;"},
      {"/s3/../other/x.mp3", 404, ""},
      {"/s3/%2e%2e/other/x.mp3", 404, ""},
      {"/s3/a%2f..%2f..%2fother/x.mp3", 404, ""},
      // A SMIL rendition token naming "../other/x.mp3" once decoded.
      {"/s3/set.smil/.._other_x.mp3_chunk.m3u8", 404, ""},
      {"/s3/set.smil/.._other_x.mp3-n_0_0_0.ts", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string before = StubSaw();
    const Answer answer = Get(c.path);
    EXPECT_EQ(answer.status, c.status) << MainLog();
    EXPECT_EQ(StubSaw().substr(before.size()), c.stub_saw);
  }
  EXPECT_TRUE(Logged("PD sessions using remote VOD storage are not enabled"));
  EXPECT_TRUE(Logged("request failed status=403")) << MainLog();
}

// Stored files named as the server names its segments are files on remote
// storage too (nginx at its defaults as the storage here): each is asked of
// the storage and served whole and by ranges, and a range past its end is
// answered 416 with the length. A segment name is one the server makes only
// under a source file's own path.
TEST_F(RemoteVodProgramTest, StoredFilesNamedLikeSegmentsAreAskedOfTheStorage) {
  int nginx_port = 0;
  do nginx_port = test::FreeTcpPort();
  while (nginx_port == port_);
  const std::string prefix = dir_.File("nginx");
  std::filesystem::create_directories(prefix + "/logs");
  const std::string access_log = prefix + "/logs/access.log";
  // As root (how the suite runs) the workers read the test's private
  // directory as root too.
  const std::string user = geteuid() == 0 ? "user root;\n" : "";
  test::WriteFile(prefix + "/nginx.conf",
                  user + "worker_processes 1;\nerror_log " + prefix + "/logs/error.log;\npid " + prefix +
                      "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n  log_format names "
                      "'$request_method $uri';\n  access_log " + access_log + " names;\n  server {\n    listen "
                      "127.0.0.1:" + std::to_string(nginx_port) + ";\n    root " + root_ + ";\n  }\n}\n");
  test::ChildProcess nginx("/usr/sbin/nginx",
                           std::vector<std::string>{"-p", prefix, "-c", prefix + "/nginx.conf", "-g", "daemon off;"},
                           prefix + "/out.txt");
  ASSERT_TRUE(test::WaitFor([&] { return test::FileExists(prefix + "/nginx.pid"); }, 10s));
  const std::vector<std::string> names = {"video_1.mp4",        "audio_12.mp4", "v_1_2.mp4",  "a_0_1_2.mp4",
                                          "season.1/video.mp4", "dvr_v_p1_2.mp4", "n_0.mp3",  "control.mp4"};
  std::filesystem::create_directories(root_ + "/bucket/season.1");
  std::vector<std::string> stored;
  for (size_t i = 0; i < names.size(); ++i) {
    stored.push_back(Pattern(30000 + i * 1000));
    test::WriteFile(root_ + "/bucket/" + names[i], stored.back());
  }
  stub_port_ = nginx_port;
  StartServer("enable_pd_for_remote_vod = true\n");
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string size = std::to_string(stored[i].size());
    const Answer whole = Get("/s3/" + names[i]);
    EXPECT_EQ(whole.status, 200) << MainLog();
    EXPECT_TRUE(whole.body == stored[i]) << whole.body.size();
    const Answer part = Get("/s3v2/" + names[i], {"-r", "1000-1999"});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == stored[i].substr(1000, 1000)) << part.body.size();
    EXPECT_NE(part.headers.find("Content-Range: bytes 1000-1999/" + size + "\r\n"), std::string::npos)
        << part.headers;
    const Answer past = Get("/s3/" + names[i], {"-r", size + "-"});
    EXPECT_EQ(past.status, 416);
    EXPECT_NE(past.headers.find("Content-Range: bytes */" + size + "\r\n"), std::string::npos) << past.headers;
    EXPECT_NE(test::ReadFile(access_log).find("GET /bucket/" + names[i] + "\n"), std::string::npos)
        << test::ReadFile(access_log);
  }
  // Under a source file's path the name is a chunk to make, never asked
  // of the storage by its own name.
  EXPECT_EQ(Get("/s3/gone.mp4/v_1_2.mp4").status, 404);
  const std::string saw = test::ReadFile(access_log);
  EXPECT_EQ(saw.find("gone.mp4/"), std::string::npos) << saw;
  nginx.Signal(SIGTERM);
  EXPECT_EQ(nginx.Wait(10s), 0);
}

// A fragment the storage fails: a running answer ends after the bytes it
// had, an answer starting in it gets 500, and the object's next fragment
// is still fetched and served.
TEST_F(RemoteVodProgramTest, FailedFragmentEndsOnlyTheAnswersThatNeedIt) {
  StartStub({"--fail-range", "1048576-2097151"});
  StartServer("enable_pd_for_remote_vod = true\n");
  const Answer whole = Get("/s3/movie.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.curl_exit, 0);
  EXPECT_TRUE(whole.body == movie_.substr(0, 1048576)) << whole.body.size();
  EXPECT_EQ(Get("/s3/movie.mp4", {"-r", "1500000-1500999"}).status, 500);
  const Answer tail = Get("/s3/movie.mp4", {"-r", "2200000-2200999"});
  EXPECT_EQ(tail.status, 206) << MainLog();
  EXPECT_TRUE(tail.body == movie_.substr(2200000, 1000));
  EXPECT_NE(StubSaw().find("GET /bucket/movie.mp4 bytes=2097152-2621439 v4;"), std::string::npos) << StubSaw();
}

// HLS and DASH made from a remote MP4 whose movie box sits at its end: the
// players get the same bytes as from the file on local disk, and the
// storage sees one HEAD and then ranged GETs only, each fragment once,
// however many players read at once.
TEST_F(RemoteVodProgramTest, HlsAndDashFromARemoteMp4MatchTheLocalFile) {
  ASSERT_NO_FATAL_FAILURE(MakeLargeMovie("10"));
  StartStub();
  StartServer();
  auto probe = [&] {
    std::string out;
    Shell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + base_ + "/s3/m.mp4/playlist.m3u8'", &out);
    return out;
  };
  auto first = std::async(std::launch::async, probe);
  auto second = std::async(std::launch::async, probe);
  for (const std::string& out : {first.get(), second.get()}) {
    EXPECT_NE(out.find("h264"), std::string::npos) << out << MainLog();
    EXPECT_NE(out.find("aac"), std::string::npos) << out;
  }
  std::string decoded;
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + base_ + "/s3/m.mp4/playlist.m3u8' -f null -", &decoded), 0);
  EXPECT_EQ(decoded, "");
  EXPECT_TRUE(Logged("LoadNextChunkException item key='127.0.0.1:" + std::to_string(stub_port_) + "/bucket/m.mp4'"));

  // DASH: manifest and every segment byte for byte as the local route's.
  const int segments = CompareDashWithLocal("/s3/m.mp4", "/local/m.mp4");
  EXPECT_GT(segments, 4);

  // The storage: one HEAD, then each fragment once, all ranged and signed.
  const std::string saw = StubSaw();
  EXPECT_EQ(test::CountOccurrences(saw, "HEAD /bucket/m.mp4"), 1u) << saw;
  const uint64_t size = std::filesystem::file_size(root_ + "/bucket/m.mp4");
  const uint64_t fragments = (size + 1048575) / 1048576;
  EXPECT_GE(fragments, 4u);  // about 4 MB: the movie box is in a later fragment
  EXPECT_EQ(test::CountOccurrences(saw, "GET /bucket/m.mp4 bytes="), fragments) << saw;
  for (uint64_t i = 0; i < fragments; ++i) {
    const std::string range = "bytes=" + std::to_string(i * 1048576) + "-";
    EXPECT_EQ(test::CountOccurrences(saw, "GET /bucket/m.mp4 " + range), 1u) << range << saw;
  }
  EXPECT_EQ(test::CountOccurrences(saw, " bad;"), 0u);
}

// A viewer reading the HLS chunks of a remote MP4 in order finds each next
// chunk made ahead: the one after a chunk the transmuxer made for it, and
// the one after a chunk it found made. The chunks equal the local route's,
// reading ahead past the last one is no error, and each fragment is
// fetched once.
TEST_F(RemoteVodProgramTest, HlsChunksOfARemoteMp4AreMadeOneAhead) {
  ASSERT_NO_FATAL_FAILURE(MakeLargeMovie("8"));
  StartStub();
  StartServer("vod_chunk_duration = 2\n");
  const Answer list = Get("/s3/m.mp4/chunk.m3u8");
  ASSERT_EQ(list.status, 200) << MainLog();
  // The chunk names, and the URIs each list gives them.
  auto uris_of = [](const std::string& body) {
    std::vector<std::string> uris;
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') uris.push_back(line);
    }
    return uris;
  };
  const std::vector<std::string> uris = uris_of(list.body);
  const std::vector<std::string> local_uris = uris_of(Get("/local/m.mp4/chunk.m3u8").body);
  ASSERT_GE(uris.size(), 4u) << list.body;
  ASSERT_EQ(local_uris.size(), uris.size());
  std::vector<std::string> chunks;
  for (const std::string& uri : uris) chunks.push_back(uri.substr(0, uri.find('?')));
  const std::string source = "f='127.0.0.1:" + std::to_string(stub_port_) + "/bucket/m.mp4' ck=1 chunk='";
  auto made = [&](const std::string& chunk) { return Logged(source + chunk + "'"); };
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) {
      EXPECT_TRUE(test::WaitFor([&] { return made(chunks[i]); }, 20s)) << chunks[i] << " not made ahead";
    }
    const Answer remote = Get("/s3/m.mp4/" + uris[i]);
    const Answer local = Get("/local/m.mp4/" + local_uris[i]);
    EXPECT_EQ(remote.status, 200) << chunks[i] << MainLog();
    EXPECT_TRUE(remote.body == local.body && !remote.body.empty()) << chunks[i];
  }
  EXPECT_TRUE(test::WaitFor([&] { return made("n_" + std::to_string(chunks.size()) + "_0_0.ts"); }, 20s));
  EXPECT_FALSE(Logged("invalid video chunk requested")) << MainLog();
  const std::string saw = StubSaw();
  const uint64_t size = std::filesystem::file_size(root_ + "/bucket/m.mp4");
  EXPECT_EQ(test::CountOccurrences(saw, "GET /bucket/m.mp4 bytes="), (size + 1048575) / 1048576) << saw;
}

// HTTP/2 viewers of the same routes get what HTTP/1.1 viewers get: the
// playlist and chunk bytes, progressive ranges, and the same refusals.
TEST_F(RemoteVodProgramTest, Http2AnswersAsHttp11) {
  ASSERT_NO_FATAL_FAILURE(SetUpRtmpInterfaces());
  int ssl_port = 0;
  do ssl_port = test::FreeTcpPort();
  while (ssl_port == port_ || ssl_port == rtmp_plain_ || ssl_port == rtmp_tls_);
  ASSERT_NO_FATAL_FAILURE(MakeLargeMovie("6"));
  StartStub();
  StartServer("enable_pd_for_remote_vod = true\nssl_port = " + std::to_string(ssl_port) +
              "\nssl_http2_enabled = true\nssl_certificate = " + rtmp_cert_ + ".crt\nssl_certificate_key = " +
              rtmp_cert_ + ".key\n");
  ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port) + "' (SSL)"); }, 20s));
  const std::string h2 = "https://127.0.0.1:" + std::to_string(ssl_port);
  auto fetch = [&](const std::string& url, std::vector<std::string> extra) {
    const int n = ++fetches_;
    const std::string body = dir_.File("h2body" + std::to_string(n));
    std::vector<std::string> args = {"-sk", "--http2", "--path-as-is", "-m", "30", "-o", body,
                                     "-w", "%{http_version} %{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    const test::RunResult run = test::Run("/usr/bin/curl", args, 40s);
    return std::make_pair(run.output, test::FileExists(body) ? test::ReadFile(body) : std::string());
  };
  auto first_uri = [](const std::string& playlist, const std::string& ending) {
    std::istringstream lines(playlist);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#' && line.find(ending) != std::string::npos) return line;
    }
    return std::string();
  };

  const auto master = fetch(h2 + "/s3/m.mp4/playlist.m3u8", {});
  ASSERT_EQ(master.first, "2 200") << MainLog();
  const std::string list_uri = first_uri(master.second, "chunk.m3u8");
  ASSERT_FALSE(list_uri.empty()) << master.second;
  const auto list = fetch(h2 + "/s3/m.mp4/" + list_uri, {});
  ASSERT_EQ(list.first, "2 200");
  const std::string chunk_uri = first_uri(list.second, ".ts");
  ASSERT_FALSE(chunk_uri.empty()) << list.second;
  const auto chunk = fetch(h2 + "/s3/m.mp4/" + chunk_uri, {});
  EXPECT_EQ(chunk.first, "2 200");
  const Answer h1_chunk = Get("/s3/m.mp4/" + chunk_uri);
  EXPECT_EQ(h1_chunk.status, 200);
  EXPECT_TRUE(chunk.second == h1_chunk.body && !chunk.second.empty()) << chunk.second.size();
  const Answer h1_list = Get("/s3/m.mp4/" + list_uri);
  EXPECT_EQ(h1_list.body, list.second);

  // HTTP/2 sends a progressive viewer to its session URL first.
  const auto range = fetch(h2 + "/s3/movie.mp4", {"-L", "-r", "1500000-1600000"});
  EXPECT_EQ(range.first, "2 206") << MainLog();
  EXPECT_TRUE(range.second == movie_.substr(1500000, 100001)) << range.second.size();
  EXPECT_EQ(fetch(h2 + "/s3/%2e%2e/other/x.mp3", {}).first, "2 404");
  EXPECT_EQ(fetch(h2 + "/s3/set.smil/.._other_x.mp3_chunk.m3u8", {}).first, "2 404");
  EXPECT_EQ(fetch(h2 + "/s3/missing.mp4", {}).first, "2 404");

  const std::string saw = StubSaw();
  EXPECT_EQ(test::CountOccurrences(saw, "HEAD /bucket/m.mp4"), 1u) << saw;
  EXPECT_EQ(saw.find("other"), std::string::npos) << saw;
}

// A subtitles file on the storage: its list and chunks carry the cues the
// same file gives from a local route.
TEST_F(RemoteVodProgramTest, SubtitlesFromTheStorageMatchTheLocalFile) {
  test::WriteFile(root_ + "/bucket/movie.srt",
                  "1\n00:00:00,500 --> 00:00:01,500\nFirst remote cue\n\n"
                  "2\n00:00:01,600 --> 00:00:01,900\nSecond cue\n");
  StartStub();
  StartServer();
  const Answer remote = Get("/s3/movie.srt/subtitle.m3u8");
  const Answer local = Get("/local/movie.srt/subtitle.m3u8");
  ASSERT_EQ(remote.status, 200) << MainLog();
  ASSERT_EQ(local.status, 200);
  auto strip = [](std::string text) {
    for (size_t at = text.find("tarvexsessionid="); at != std::string::npos; at = text.find("tarvexsessionid=", at)) {
      size_t end = at + 16;
      while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
      text.erase(at + 16, end - at - 16);
      at += 16;
    }
    return text;
  };
  EXPECT_EQ(strip(remote.body), strip(local.body));
  auto first_uri = [](const std::string& playlist) {
    std::istringstream lines(playlist);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') return line;
    }
    return std::string();
  };
  const Answer remote_chunk = Get("/s3/movie.srt/" + first_uri(remote.body));
  const Answer local_chunk = Get("/local/movie.srt/" + first_uri(local.body));
  EXPECT_EQ(remote_chunk.status, 200);
  EXPECT_NE(remote_chunk.body.find("First remote cue"), std::string::npos) << remote_chunk.body;
  EXPECT_EQ(remote_chunk.body, local_chunk.body);
  EXPECT_EQ(StubSaw(), "HEAD /bucket/movie.srt v4;GET /bucket/movie.srt bytes=0-92 v4;");
}

// "file_https://" storage: its certificate is verified against the
// trusted CAs (SSL_CERT_FILE); one for another name gets nothing fetched.
TEST_F(RemoteVodProgramTest, TlsStorageCertificateIsVerified) {
  const std::string ca = dir_.File("ca");
  auto certificate = [&](const std::string& name, const std::string& cn, const std::string& san) {
    const std::string prefix = dir_.File(name);
    return Shell("printf 'subjectAltName=" + san + "\\n' > " + prefix + ".ext && openssl req -newkey rsa:2048 -subj '/CN=" +
                 cn + "' -noenc -keyout " + prefix + ".key -out " + prefix + ".csr && openssl x509 -req -in " + prefix +
                 ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAcreateserial -days 2 -extfile " + prefix +
                 ".ext -out " + prefix + ".crt");
  };
  ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -days 2 -subj '/CN=Tarvex Test CA' -noenc -keyout " + ca +
                  ".key -out " + ca + ".crt"),
            0);
  ASSERT_EQ(certificate("srv", "localhost", "DNS:localhost,IP:127.0.0.1"), 0);
  ASSERT_EQ(certificate("other", "other.example", "DNS:other.example"), 0);
  // Read by the server's TLS client context; the child inherits it.
  setenv("SSL_CERT_FILE", (ca + ".crt").c_str(), 1);
  unsetenv("SSL_CERT_DIR");
  scheme_ = "file_https://";

  StartStub({"--cert", dir_.File("srv.crt"), "--key", dir_.File("srv.key")});
  StartServer();
  const Answer good = Get("/s3/song.mp3");
  EXPECT_EQ(good.status, 200) << MainLog();
  EXPECT_EQ(StubSaw(), "HEAD /bucket/song.mp3 v4;GET /bucket/song.mp3 bytes=0-300000 v4;");
  StopServer();
  std::filesystem::rename(log_ + "/tarvex.log", log_ + "/first-run.log");

  StartStub({"--cert", dir_.File("other.crt"), "--key", dir_.File("other.key")});
  StartServer();
  EXPECT_EQ(Get("/s3/quiet.mp3").status, 404) << MainLog();
  EXPECT_EQ(StubSaw(), "");
}

// A SMIL set kept on the storage: its HLS master is made from the SMIL
// file's first fragment, each rendition plays from its own object, and an
// entry naming an object outside the route's prefix is dropped unfetched.
TEST_F(RemoteVodProgramTest, SmilSetOnTheStoragePlays) {
  ASSERT_NO_FATAL_FAILURE(MakeSmilMovies({"320:180"}));
  test::WriteFile(root_ + "/bucket/set.smil",
                  "<?xml version=\"1.0\"?>\n<smil><head/><body><switch>\n"
                  "<video src=\"mp4:m_320.mp4\"><param name=\"videoBitrate\" value=\"300000\"/>"
                  "<param name=\"audioBitrate\" value=\"64000\"/></video>\n"
                  "<video src=\"m.mp4\"><param name=\"videoBitrate\" value=\"800000\"/>"
                  "<param name=\"audioBitrate\" value=\"64000\"/></video>\n"
                  "<video src=\"../other/x.mp3\"/>\n</switch></body></smil>\n");
  StartStub();
  StartServer();
  const Answer master = Get("/s3/set.smil/playlist.m3u8");
  ASSERT_EQ(master.status, 200) << MainLog();
  EXPECT_NE(master.body.find("BANDWIDTH=364000\nm__320.mp4_chunk.m3u8?tarvexsessionid="), std::string::npos)
      << master.body;
  EXPECT_NE(master.body.find("BANDWIDTH=864000\nm.mp4_chunk.m3u8?tarvexsessionid="), std::string::npos);
  EXPECT_EQ(master.body.find("other"), std::string::npos);
  std::string probed;
  EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=width -of csv=p=0 '" + base_ +
                      "/s3/set.smil/playlist.m3u8'",
                  &probed),
            0);
  EXPECT_NE(probed.find("320"), std::string::npos) << probed;
  EXPECT_NE(probed.find("640"), std::string::npos) << probed;
  const std::string saw = StubSaw();
  EXPECT_EQ(test::CountOccurrences(saw, "HEAD /bucket/set.smil v4;"), 1u) << saw;
  EXPECT_EQ(test::CountOccurrences(saw, "HEAD /bucket/m_320.mp4 v4;"), 1u) << saw;
  EXPECT_EQ(saw.find("other"), std::string::npos) << saw;
}

// The DASH manifest of a SMIL set kept on the storage, none of whose
// rendition files is cached yet: every one is fetched before the one
// manifest is made; it and every segment equal the local route's, over
// HTTP/1.1 and HTTP/2 alike, and a second viewer costs no storage request.
TEST_F(RemoteVodProgramTest, SmilSetDashManifestWaitsForEveryRendition) {
  ASSERT_NO_FATAL_FAILURE(SetUpRtmpInterfaces());
  int ssl_port = 0;
  do ssl_port = test::FreeTcpPort();
  while (ssl_port == port_ || ssl_port == rtmp_plain_ || ssl_port == rtmp_tls_);
  ASSERT_NO_FATAL_FAILURE(MakeSmilMovies({"320:180", "160:90"}));
  test::WriteFile(root_ + "/bucket/set.smil",
                  "<?xml version=\"1.0\"?>\n<smil><head/><body><switch>\n"
                  "<video src=\"m_160.mp4\"><param name=\"videoBitrate\" value=\"100000\"/></video>\n"
                  "<video src=\"mp4:m_320.mp4\"><param name=\"videoBitrate\" value=\"300000\"/></video>\n"
                  "<video src=\"m.mp4\"><param name=\"videoBitrate\" value=\"800000\"/></video>\n"
                  "<video src=\"../other/x.mp3\"/>\n</switch></body></smil>\n");
  StartStub();
  StartServer("ssl_port = " + std::to_string(ssl_port) + "\nssl_http2_enabled = true\nssl_certificate = " +
              rtmp_cert_ + ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n");

  EXPECT_GT(CompareDashWithLocal("/s3/set.smil", "/local/set.smil"), 6);
  EXPECT_TRUE(Logged("continue to RequestTransmux after fetching all required items"));
  std::string probed;
  EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=width -of csv=p=0 '" + base_ + "/s3/set.smil/manifest.mpd'",
                  &probed),
            0);
  for (const char* width : {"160", "320", "640"}) EXPECT_NE(probed.find(width), std::string::npos) << probed;
  std::string saw = StubSaw();
  for (const char* name : {"set.smil", "m_160.mp4", "m_320.mp4", "m.mp4"}) {
    EXPECT_EQ(test::CountOccurrences(saw, std::string("HEAD /bucket/") + name + " v4;"), 1u) << name << saw;
  }
  EXPECT_EQ(saw.find("other"), std::string::npos) << saw;
  EXPECT_EQ(test::CountOccurrences(saw, " bad;"), 0u);

  // Cached now: the manifest again, and over HTTP/2, with no new request.
  const size_t requests = test::CountOccurrences(saw, ";");
  const Answer again = Get("/s3/set.smil/manifest.mpd");
  EXPECT_EQ(again.status, 200);
  const std::string body = dir_.File("h2.mpd");
  const test::RunResult h2 = test::Run(
      "/usr/bin/curl", {"-sk", "--http2", "-m", "30", "-o", body, "-w", "%{http_version} %{http_code}",
                        "https://127.0.0.1:" + std::to_string(ssl_port) + "/s3/set.smil/manifest.mpd"},
      40s);
  EXPECT_EQ(h2.output, "2 200") << MainLog();
  const std::string h2_body = test::FileExists(body) ? test::ReadFile(body) : std::string();
  EXPECT_EQ(Replaced(h2_body, SessionOf(h2_body), SessionOf(again.body)), again.body);
  EXPECT_EQ(test::CountOccurrences(StubSaw(), ";"), requests);
}

// Over HTTP/2 a fresh remote SMIL set is fetched by the HTTP/2 viewer
// itself: the DASH manifest waits for every rendition, the HLS master for
// the SMIL file, and both equal what HTTP/1.1 then answers from the cache.
TEST_F(RemoteVodProgramTest, Http2FetchesRemoteSmilSetsItself) {
  ASSERT_NO_FATAL_FAILURE(SetUpRtmpInterfaces());
  int ssl_port = 0;
  do ssl_port = test::FreeTcpPort();
  while (ssl_port == port_ || ssl_port == rtmp_plain_ || ssl_port == rtmp_tls_);
  ASSERT_NO_FATAL_FAILURE(MakeSmilMovies({"320:180"}));
  const std::string smil = "<?xml version=\"1.0\"?>\n<smil><head/><body><switch>\n"
                           "<video src=\"m_320.mp4\"><param name=\"videoBitrate\" value=\"300000\"/></video>\n"
                           "<video src=\"m.mp4\"><param name=\"videoBitrate\" value=\"800000\"/></video>\n"
                           "</switch></body></smil>\n";
  test::WriteFile(root_ + "/bucket/dash.smil", smil);
  test::WriteFile(root_ + "/bucket/hls.smil", smil);
  StartStub();
  StartServer("ssl_port = " + std::to_string(ssl_port) + "\nssl_http2_enabled = true\nssl_certificate = " +
              rtmp_cert_ + ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n");
  const std::string h2 = "https://127.0.0.1:" + std::to_string(ssl_port);
  auto fetch = [&](const std::string& path) {
    const std::string body = dir_.File("h2smil" + std::to_string(++fetches_));
    const test::RunResult run = test::Run(
        "/usr/bin/curl", {"-sk", "--http2", "-m", "30", "-o", body, "-w", "%{http_version} %{http_code}", h2 + path},
        40s);
    return std::make_pair(run.output, test::FileExists(body) ? test::ReadFile(body) : std::string());
  };
  auto strip = [](std::string text) {
    for (size_t at = text.find("tarvexsessionid="); at != std::string::npos; at = text.find("tarvexsessionid=", at)) {
      size_t end = at + 16;
      while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
      text.erase(at + 16, end - at - 16);
      at += 16;
    }
    return text;
  };
  const auto manifest = fetch("/s3/dash.smil/manifest.mpd");
  ASSERT_EQ(manifest.first, "2 200") << MainLog();
  EXPECT_TRUE(Logged("continue to RequestTransmux after fetching all required items"));
  const auto master = fetch("/s3/hls.smil/playlist.m3u8");
  ASSERT_EQ(master.first, "2 200") << MainLog();
  EXPECT_NE(master.second.find("m__320.mp4_chunk.m3u8"), std::string::npos) << master.second;
  EXPECT_EQ(strip(manifest.second), strip(Get("/s3/dash.smil/manifest.mpd").body));
  EXPECT_EQ(strip(master.second), strip(Get("/s3/hls.smil/playlist.m3u8").body));
  EXPECT_EQ(strip(manifest.second), strip(Get("/local/dash.smil/manifest.mpd").body));
  const std::string saw = StubSaw();
  for (const char* name : {"dash.smil", "hls.smil", "m_320.mp4", "m.mp4"}) {
    EXPECT_EQ(test::CountOccurrences(saw, std::string("HEAD /bucket/") + name + " v4;"), 1u) << name << saw;
  }
}

}  // namespace
