// Local VOD over HTTP/2 with the real server: a "file://" route on a
// directory made at test time, a TLS port with ssl_http2_enabled, and curl,
// nghttp and h2load as the HTTP/2 peers. Media is compared byte for byte
// with what HTTP/1.1 serves for the same viewer session (ffprobe reads it
// there); nothing outside the route's directory is ever answered.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Answer {
  std::string version;
  int status = 0;
  std::string headers;
  std::string body;
};

class LocalVodH2Test : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    root_ = dir_.File("root");
    std::filesystem::create_directories(root_);
    ASSERT_NO_FATAL_FAILURE(SetUpRtmpInterfaces());
    do ssl_port_ = test::FreeTcpPort();
    while (ssl_port_ == port_ || ssl_port_ == rtmp_plain_ || ssl_port_ == rtmp_tls_);
    ASSERT_NO_FATAL_FAILURE(MakeMedia());
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
  }

  static int Shell(const std::string& command, std::string* output = nullptr, std::chrono::seconds limit = 120s) {
    const test::RunResult run = test::Run("/bin/bash", {"-c", command + " 2>&1"}, limit);
    if (output != nullptr) *output = run.output;
    return run.exit_code;
  }

  void MakeMedia() {
    ASSERT_TRUE(test::MakeLongVodMovie(root_ + "/movie.mp4"));
    ASSERT_EQ(Shell("cd '" + root_ +
                    "' && cp movie.mp4 other.mp4 && mkdir pre && printf '#EXTM3U\\n#EXT-X-TARGETDURATION:2\\n"
                    "#EXTINF:2.0,\\nc0.ts\\n#EXTINF:2.0,\\nc1.ts\\n#EXT-X-ENDLIST\\n' > pre/playlist.m3u8"),
              0);
    canary_ = "CANARY-" + std::to_string(::getpid()) + "-local-vod-h2-bytes\n";
    test::WriteFile(dir_.File("canary.mp4"), canary_);
    test::WriteFile(dir_.File("canary.webvtt"), canary_);
    std::filesystem::create_symlink("../canary.mp4", root_ + "/link.mp4");
    test::WriteFile(root_ + "/movie.webvtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n");
    test::WriteFile(root_ + "/set.smil",
                    "<?xml version=\"1.0\"?>\n<smil><head/><body><switch>\n"
                    "<video src=\"mp4:other.mp4\"><param name=\"videoBitrate\" value=\"300000\"/>"
                    "<param name=\"audioBitrate\" value=\"64000\"/></video>\n"
                    "<video src=\"movie.mp4\"><param name=\"videoBitrate\" value=\"800000\"/>"
                    "<param name=\"audioBitrate\" value=\"64000\"/></video>\n"
                    "</switch></body></smil>\n");
  }

  void Start(const std::string& extra_config = std::string()) {
    h1_ = "http://127.0.0.1:" + std::to_string(port_);
    authority_ = "127.0.0.1:" + std::to_string(ssl_port_);
    h2_ = "https://" + authority_;
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"v1\",\"Routes\":[{\"path\":"
                           "\"/vod/\",\"origin\":\"file://" + root_ + "/\"}]}}\n");
    test::WriteFile(conf_ + "/tarvex.conf",
                    "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                        "\nmax_cache_size = 64\nmax_disk_cache_size = 64\nlogging = debug\nlog_access = true\n"
                        "ssl_port = " + std::to_string(ssl_port_) + "\nssl_http2_enabled = true\nssl_certificate = " +
                        rtmp_cert_ + ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n" + extra_config);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
    ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '*:" + std::to_string(ssl_port_) + "' (SSL)"); }, 20s))
        << MainLog();
  }

  Answer Fetch(const std::string& url, std::vector<std::string> extra) {
    const int n = ++fetches_;
    const std::string body = dir_.File("body" + std::to_string(n));
    const std::string headers = dir_.File("head" + std::to_string(n));
    std::vector<std::string> args = {"-sk", "--path-as-is", "-m", "30", "-o", body, "-D", headers,
                                     "-w", "%{http_version} %{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    const test::RunResult run = test::Run("/usr/bin/curl", args, 40s);
    Answer answer;
    std::istringstream in(run.output);
    in >> answer.version >> answer.status;
    answer.headers = test::FileExists(headers) ? test::ReadFile(headers) : std::string();
    answer.body = test::FileExists(body) ? test::ReadFile(body) : std::string();
    return answer;
  }
  Answer H2(const std::string& path, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--http2");
    return Fetch(h2_ + path, extra);
  }
  Answer H1(const std::string& path, std::vector<std::string> extra = {}) { return Fetch(h1_ + path, extra); }

  static std::string SessionOf(const std::string& text) {
    std::smatch match;
    static const std::regex id("tarvexsessionid=([0-9]+)");
    return std::regex_search(text, match, id) ? match[1].str() : std::string();
  }
  // The first URI line of a playlist, query removed.
  static std::string FirstUri(const std::string& playlist, const std::string& prefix) {
    std::istringstream in(playlist);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) == 0) return line.substr(0, line.find('?'));
    }
    return std::string();
  }
  // Where nghttp -v shows the last DATA frame of the answer to path.
  static size_t EndOfStream(const std::string& out, const std::string& path) {
    const std::regex request("send HEADERS frame <[^>]*stream_id=([0-9]+)>[^\\[]*:path: ([^\n]*)\n");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), request); it != std::sregex_iterator(); ++it) {
      if ((*it)[2] != path) continue;
      const std::regex last("recv DATA frame <length=[0-9]+, flags=0x01, stream_id=" + (*it)[1].str() + ">");
      std::smatch match;
      if (!std::regex_search(out, match, last)) return std::string::npos;
      return static_cast<size_t>(match.position(0));
    }
    return std::string::npos;
  }
  size_t TransmuxLines(const std::string& file, const std::string& chunk) {
    return test::CountOccurrences(MainLog(), "[TmxT::PR] f='" + root_ + "/" + file + "' ck=0 chunk='" + chunk + "'");
  }

  std::string root_;
  std::string canary_;
  std::string h1_, h2_, authority_;
  int ssl_port_ = 0;
  int fetches_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
};

// A header list past the announced 4096 bytes gets 431 on its stream; the
// decoder's table stays the peer's, so the next request on the same
// connection (which curl sends with the table's fields) is served.
TEST_F(LocalVodH2Test, OversizedHeaderListIsAnswered431AndTheConnectionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const size_t size : {size_t{5000}, size_t{15000}}) {
    const test::RunResult run = test::Run(
        "/usr/bin/curl",
        {"-sk", "--http2", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}\\n", "-H",
         "X-Big: " + std::string(size, 'a'), "-H", "X-Small: b", h2_ + "/vod/movie.mp4/playlist.m3u8", "--next",
         "-sk", "--http2", "-m", "30", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n", "-H",
         "X-Small: b", h2_ + "/vod/movie.mp4/playlist.m3u8"},
        40s);
    EXPECT_EQ(run.output, "431\n200 0\n") << size;
  }
  EXPECT_TRUE(Logged("h2 request header list over 4096 bytes")) << MainLog();
}

TEST_F(LocalVodH2Test, FilesWithRangesHeadAndTheSessionRedirect) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string file = test::ReadFile(root_ + "/movie.mp4");
  const std::string size = std::to_string(file.size());

  const Answer redirect = H2("/vod/movie.mp4");
  EXPECT_EQ(redirect.version + " " + std::to_string(redirect.status), "2 302");
  const std::string id = SessionOf(redirect.headers);
  ASSERT_FALSE(id.empty()) << redirect.headers;
  EXPECT_NE(redirect.headers.find("location: /vod/movie.mp4?tarvexsessionid=" + id + "\r\n"),
            std::string::npos)
      << redirect.headers;

  const std::string with_id = "/vod/movie.mp4?tarvexsessionid=" + id;
  const Answer whole = H2(with_id);
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.headers.find("content-type: video/mp4\r\n"), std::string::npos) << whole.headers;
  EXPECT_NE(whole.headers.find("content-length: " + size + "\r\n"), std::string::npos) << whole.headers;
  EXPECT_TRUE(whole.body == file) << whole.body.size() << " of " << file.size();

  const Answer tail = H2(with_id, {"-r", "100-"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_NE(tail.headers.find("content-range: bytes 100-" + std::to_string(file.size() - 1) + "/" + size + "\r\n"),
            std::string::npos)
      << tail.headers;
  EXPECT_TRUE(tail.body == file.substr(100));
  EXPECT_TRUE(H2(with_id, {"-r", "-500"}).body == file.substr(file.size() - 500));
  const Answer first = H2(with_id, {"-r", "0-0"});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, file.substr(0, 1));
  const Answer past = H2(with_id, {"-r", size + "-"});
  EXPECT_EQ(past.status, 416);
  EXPECT_NE(past.headers.find("content-range: bytes */" + size + "\r\n"), std::string::npos) << past.headers;
  const Answer head = H2(with_id, {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("content-length: " + size + "\r\n"), std::string::npos) << head.headers;
  EXPECT_EQ(head.body.find("ftyp"), std::string::npos);

  // The access log names the status that went out: 206 for a range.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return test::ReadFile(log_ + "/access.log").find("\"GET " + with_id + " HTTP/2\" 206") != std::string::npos;
      },
      10s))
      << test::ReadFile(log_ + "/access.log");

  // A small stream window: the whole file still arrives, and a playlist
  // asked on the same connection meanwhile is answered before it ends.
  std::string out;
  ASSERT_EQ(Shell("nghttp -w 10 -t 60 '" + h2_ + with_id + "' | sha256sum", &out, 90s), 0) << out;
  std::string expected;
  ASSERT_EQ(Shell("sha256sum < '" + root_ + "/movie.mp4'", &expected), 0);
  EXPECT_EQ(out, expected);
  ASSERT_EQ(Shell("nghttp -v -w 12 -t 60 '" + h2_ + with_id + "' '" + h2_ + "/vod/pre/playlist.m3u8'",
                  &out, 90s),
            0)
      << out.substr(0, 4000);
  const size_t file_end = EndOfStream(out, with_id);
  const size_t playlist_end = EndOfStream(out, "/vod/pre/playlist.m3u8");
  ASSERT_NE(file_end, std::string::npos) << out.substr(0, 4000);
  ASSERT_NE(playlist_end, std::string::npos) << out.substr(0, 4000);
  EXPECT_LT(playlist_end, file_end);
}

// Stored MP4 files named as the server names fMP4 segments and init
// sections are files: served by their names, whole and by ranges, over
// HTTP/1.1, HTTP/2 and through an edge (a second server whose route asks
// this one). A segment name is read as one under a source file's own path.
TEST_F(LocalVodH2Test, StoredFilesNamedLikeSegmentsAreServedByTheirNames) {
  const std::vector<std::string> names = {"video_1.mp4",        "audio_12.mp4",       "v_1_2.mp4",
                                          "a_0_1_2.mp4",        "season.1/video.mp4", "season.1/audio.mp4",
                                          "dvr_v_p1_2.mp4",     "ad_promo_1_v_0_1.mp4", "control.mp4"};
  std::filesystem::create_directories(root_ + "/season.1");
  std::map<std::string, std::string> stored;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string bytes;
    for (size_t n = 0; bytes.size() < 40000 + i * 1000; ++n) bytes += names[i] + ":" + std::to_string(n) + "\n";
    test::WriteFile(root_ + "/" + names[i], bytes);
    stored[names[i]] = bytes;
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  int edge_port = 0;
  do edge_port = test::FreeTcpPort();
  while (edge_port == port_ || edge_port == ssl_port_ || edge_port == rtmp_plain_ || edge_port == rtmp_tls_);
  const std::string edge_dir = dir_.File("edge");
  for (const char* sub : {"/conf", "/log", "/cache"}) std::filesystem::create_directories(edge_dir + sub);
  test::WriteFile(edge_dir + "/rules.json",
                  "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"e1\",\"Routes\":[{\"path\":\"/edge/\","
                  "\"origin\":\"127.0.0.1:" + std::to_string(port_) + "\",\"origin_path\":\"/vod/\"}]}}\n");
  test::WriteFile(edge_dir + "/conf/tarvex.conf", "port = " + std::to_string(edge_port) + "\ncache_path = " +
                                                      edge_dir + "/cache\nmax_cache_size = 64\nlogging = debug\n");
  test::ChildProcess edge(test::TarvexBinary(), {"--conf-dir=" + edge_dir + "/conf", "--log-dir=" + edge_dir + "/log",
                                                 "--rules=" + edge_dir + "/rules.json"});
  auto edge_log = [&] {
    const std::string path = edge_dir + "/log/tarvex.log";
    return test::FileExists(path) ? test::ReadFile(path) : std::string();
  };
  ASSERT_TRUE(test::WaitFor(
      [&] { return edge_log().find("listening '*:" + std::to_string(edge_port) + "' (plain)") != std::string::npos; },
      30s))
      << edge_log();
  const std::string edge_base = "http://127.0.0.1:" + std::to_string(edge_port);

  for (const std::string& name : names) {
    const std::string& file = stored[name];
    const std::string size = std::to_string(file.size());
    const struct {
      const char* peer;
      std::function<Answer(std::vector<std::string>)> get;
    } peers[] = {
        {"HTTP/1.1", [&](std::vector<std::string> extra) { return H1("/vod/" + name, extra); }},
        {"HTTP/2", [&](std::vector<std::string> extra) { return H2("/vod/" + name, extra); }},
        {"edge", [&](std::vector<std::string> extra) { return Fetch(edge_base + "/edge/" + name, extra); }},
    };
    for (const auto& peer : peers) {
      SCOPED_TRACE(name + " over " + peer.peer);
      // The session redirect is followed as a player follows it.
      const Answer whole = peer.get({"-L"});
      EXPECT_EQ(whole.status, 200) << MainLog() << edge_log();
      EXPECT_TRUE(whole.body == file) << whole.body.size() << " of " << file.size();
      const Answer middle = peer.get({"-L", "-r", "1000-1999"});
      EXPECT_EQ(middle.status, 206);
      EXPECT_NE(Lower(middle.headers).find("content-range: bytes 1000-1999/" + size + "\r\n"), std::string::npos)
          << middle.headers;
      EXPECT_TRUE(middle.body == file.substr(1000, 1000)) << middle.body.size();
      EXPECT_TRUE(peer.get({"-L", "-r", "-300"}).body == file.substr(file.size() - 300));
    }
  }
  // Under a source file's own path the names are segments the server makes;
  // under a folder, with no such file, they are missing files.
  const Answer master = H1("/vod/movie.mp4/playlist_fmp4.m3u8");
  ASSERT_EQ(master.status, 200);
  const std::string q = "?tarvexsessionid=" + SessionOf(master.body);
  for (const std::string& made : {"video.mp4", "v_1_0.mp4"}) {
    const Answer h1 = H1("/vod/movie.mp4/" + made + q);
    const Answer h2 = H2("/vod/movie.mp4/" + made + q);
    EXPECT_EQ(h1.status, 200) << made;
    EXPECT_EQ(h2.status, 200) << made;
    EXPECT_TRUE(h1.body == h2.body) << made;
    EXPECT_EQ(h1.body.substr(4, 4), made == "video.mp4" ? "ftyp" : "styp") << made;
  }
  EXPECT_EQ(H1("/vod/season.1/v_1_2.mp4", {"-L"}).status, 404);
  EXPECT_EQ(H2("/vod/season.1/video_3.mp4", {"-L"}).status, 404);
  edge.Signal(SIGTERM);
  EXPECT_EQ(edge.Wait(30s), 0) << edge_log();
}

TEST_F(LocalVodH2Test, TransmuxedItemsMatchHttp11AndAreMadeOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const Answer master1 = H1("/vod/movie.mp4/playlist.m3u8");
  ASSERT_EQ(master1.status, 200) << MainLog();
  const std::string id = SessionOf(master1.body);
  ASSERT_FALSE(id.empty());
  const std::string q = "?tarvexsessionid=" + id;
  const Answer list = H2("/vod/movie.mp4/chunk.m3u8" + q);
  ASSERT_EQ(list.status, 200);
  const std::string chunk = FirstUri(list.body, "n_");
  ASSERT_FALSE(chunk.empty()) << list.body;
  const Answer video_list = H2("/vod/movie.mp4/video.m3u8" + q);
  ASSERT_EQ(video_list.status, 200);
  const std::string segment = FirstUri(video_list.body, "v_");
  ASSERT_FALSE(segment.empty()) << video_list.body;

  for (const std::string name : {"playlist.m3u8", "chunk.m3u8", chunk.c_str(), "playlist_fmp4.m3u8", "video.m3u8",
                                 "video.mp4", segment.c_str()}) {
    const std::string path = "/vod/movie.mp4/" + name + q;
    const Answer h2 = H2(path);
    const Answer h1 = H1(path);
    EXPECT_EQ(h2.version + " " + std::to_string(h2.status), "2 200") << path;
    EXPECT_EQ(h1.status, 200) << path;
    EXPECT_FALSE(h2.body.empty()) << path;
    EXPECT_TRUE(h2.body == h1.body) << path << ": " << h2.body.size() << " vs " << h1.body.size();
    if (name == chunk) {
      EXPECT_NE(h2.headers.find("content-type: video/mpegts\r\n"), std::string::npos) << h2.headers;
    }
  }
  std::string probe;
  EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name -of csv '" + h1_ + "/vod/movie.mp4/" + chunk + q +
                      "'",
                  &probe),
            0)
      << probe;
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
  // The "mp4:" form is the same title (its own viewer session).
  const Answer prefixed = H2("/vod/mp4:movie.mp4/playlist.m3u8");
  EXPECT_EQ(prefixed.status, 200);
  EXPECT_EQ(std::regex_replace(prefixed.body, std::regex("[0-9]+\n"), "\n"),
            std::regex_replace(master1.body, std::regex("[0-9]+\n"), "\n"));
  EXPECT_EQ(TransmuxLines("movie.mp4", "playlist.m3u8"), 1u) << MainLog();

  // Three streams on two connections ask a chunk list nobody made yet.
  const std::string url = h2_ + "/vod/other.mp4/chunk.m3u8";
  auto two = std::async(std::launch::async, [&] {
    std::string out;
    Shell("nghttp -nv -t 60 '" + url + "' '" + url + "?x=1'", &out, 90s);
    return out;
  });
  const Answer third = H2("/vod/other.mp4/chunk.m3u8");
  const std::string both = two.get();
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(test::CountOccurrences(both, ":status: 200"), 2u) << both;
  EXPECT_EQ(TransmuxLines("other.mp4", "chunk.m3u8"), 1u) << MainLog();
}

// An AAC (ADTS) file is served by its name as MP3 files are, whole and by
// ranges on both protocols, and its DASH (AAC in MP4) and HLS decode in
// ffmpeg at its defaults without a message.
TEST_F(LocalVodH2Test, AacFileDownloadsWithRangesAndPlaysAsDashAndHls) {
  std::string error;
  ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "sine=r=48000", "-t", "20", "-c:a", "aac",
                                   "-b:a", "128k"},
                                  "adts", root_ + "/song.aac", &error))
      << error;
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string file = test::ReadFile(root_ + "/song.aac");
  const std::string size = std::to_string(file.size());
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    auto get = [&](const std::string& path, std::vector<std::string> extra = {}) {
      return h2 ? H2(path, std::move(extra)) : H1(path, std::move(extra));
    };
    const Answer redirect = get("/vod/song.aac");
    EXPECT_EQ(redirect.status, 302) << redirect.headers << MainLog();
    const std::string with_id = "/vod/song.aac?tarvexsessionid=" + SessionOf(redirect.headers);
    const Answer whole = get(with_id);
    EXPECT_EQ(whole.status, 200);
    EXPECT_NE(Lower(whole.headers).find("content-type: audio/aac\r\n"), std::string::npos) << whole.headers;
    EXPECT_TRUE(whole.body == file) << whole.body.size() << " of " << file.size();
    const Answer part = get(with_id, {"-r", "100-199"});
    EXPECT_EQ(part.status, 206);
    EXPECT_NE(Lower(part.headers).find("content-range: bytes 100-199/" + size + "\r\n"), std::string::npos)
        << part.headers;
    EXPECT_EQ(part.body, file.substr(100, 100));
    const Answer past = get(with_id, {"-r", size + "-"});
    EXPECT_EQ(past.status, 416);
    EXPECT_NE(Lower(past.headers).find("content-range: bytes */" + size + "\r\n"), std::string::npos)
        << past.headers;
    const Answer manifest = get("/vod/song.aac/manifest.mpd");
    EXPECT_EQ(manifest.status, 200) << MainLog();
    EXPECT_NE(manifest.body.find("codecs=\"mp4a.40.2\""), std::string::npos) << manifest.body;
  }
  for (const std::string list : {"manifest.mpd", "playlist.m3u8"}) {
    SCOPED_TRACE(list);
    const std::string wav = dir_.File(list + ".wav");
    std::string output;
    EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i " + h1_ + "/vod/song.aac/" + list + " -y '" + wav + "'", &output), 0)
        << output << MainLog();
    EXPECT_EQ(output, "");
    std::string duration;
    ASSERT_EQ(Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + wav + "'", &duration), 0)
        << duration;
    EXPECT_NEAR(std::atof(duration.c_str()), 20.0, 0.2) << duration;
  }
}

TEST_F(LocalVodH2Test, NamesSubtitlesStoredPlaylistsAndSmil) {
  ASSERT_NO_FATAL_FAILURE(Start("enable_ims_processing = true\n"));
  const std::string id = SessionOf(H2("/vod/movie.mp4/playlist.m3u8").body);
  ASSERT_FALSE(id.empty()) << MainLog();
  const std::string q = "?tarvexsessionid=" + id;

  const Answer vtt = H2("/vod/movie.mp4/dash.vtt" + q);
  EXPECT_EQ(vtt.status, 200);
  EXPECT_EQ(vtt.body, test::ReadFile(root_ + "/movie.webvtt"));
  EXPECT_EQ(H2("/vod/movie.mp4/dash.vtt" + q, {"-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}).status, 304);
  const std::string other = SessionOf(H2("/vod/other.mp4/playlist.m3u8").body);
  EXPECT_EQ(H2("/vod/other.mp4/dash.vtt?tarvexsessionid=" + other).status, 404);

  const Answer pre = H2("/vod/pre/playlist.m3u8");
  ASSERT_EQ(pre.status, 200);
  const std::string pre_id = SessionOf(pre.body);
  ASSERT_FALSE(pre_id.empty()) << pre.body;
  EXPECT_NE(pre.body.find("\nc0.ts?tarvexsessionid=" + pre_id + "\n"), std::string::npos) << pre.body;
  EXPECT_NE(pre.body.find("\nc1.ts?tarvexsessionid=" + pre_id + "\n"), std::string::npos) << pre.body;

  const Answer smil = H2("/vod/set.smil/playlist.m3u8");
  ASSERT_EQ(smil.status, 200);
  EXPECT_EQ(test::CountOccurrences(smil.body, "#EXT-X-STREAM-INF:"), 2u) << smil.body;

  EXPECT_EQ(H2("/vod/movie.mp4/subtitle_fmp4.m3u8" + q).status, 404);
  EXPECT_EQ(H2("/vod/none.mp4/playlist.m3u8").status, 404);
  EXPECT_EQ(H2("/vod/none.mp4/chunk.m3u8").status, 404);
  EXPECT_EQ(H2("/vod/none.mp4/n_0_0_0.ts").status, 404);
}

TEST_F(LocalVodH2Test, AnUntrackedAppGetsTheStoredPlaylistAsItIs) {
  ASSERT_NO_FATAL_FAILURE(Start("http_origin = true\n"));
  const Answer pre = H2("/vod/pre/playlist.m3u8");
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, test::ReadFile(root_ + "/pre/playlist.m3u8"));
}

TEST_F(LocalVodH2Test, NothingOutsideTheRouteDirectoryIsServed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<std::string> paths = {
      "/vod/../canary.mp4",
      "/vod/%2e%2e/canary.mp4",
      "/vod/..%5ccanary.mp4",
      "/vod/mp4:../canary.mp4/playlist.m3u8",
      "/vod/a%00.mp4",
      "/vod/canary.mp4/dash.vtt",
      "/vod/.._canary.mp4/dash.vtt",
      "/vod/link.mp4",
      "/vod/link.mp4/playlist.m3u8",
      "/vod/set.smil/.._canary.mp4_chunk.m3u8",
  };
  for (const std::string& path : paths) {
    const Answer answer = H2(path);
    EXPECT_EQ(answer.version, "2") << path;
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.body.find("CANARY"), std::string::npos) << path;
  }
  EXPECT_EQ(H2("/vod/movie.mp4/playlist.m3u8").status, 200) << MainLog();
}

TEST_F(LocalVodH2Test, ManyStreamsOfChunkListsAndChunksHaveNoErrors) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string id = SessionOf(H2("/vod/movie.mp4/playlist.m3u8").body);
  ASSERT_FALSE(id.empty());
  const std::string q = "?tarvexsessionid=" + id;
  const Answer list = H2("/vod/movie.mp4/chunk.m3u8" + q);
  const std::string chunk = FirstUri(list.body, "n_");
  ASSERT_FALSE(chunk.empty()) << list.body;
  for (const std::string& path : {"/vod/movie.mp4/chunk.m3u8" + q, "/vod/movie.mp4/" + chunk + q}) {
    std::string out;
    ASSERT_EQ(Shell("h2load -n 2000 -c 20 -m 10 -T 60 '" + h2_ + path + "'", &out, 120s), 0) << out;
    EXPECT_NE(out.find("2000 succeeded, 0 failed, 0 errored"), std::string::npos) << path << "\n" << out;
    EXPECT_NE(out.find("status codes: 2000 2xx"), std::string::npos) << path << "\n" << out;
  }
}

}  // namespace
