// The real server records RTMP streams (video with audio, audio only, video
// only) and exports recorded ranges as progressive MP4 files on its
// management port: fetched with curl, walked box by box by python3 and read
// by ffprobe and ffmpeg; the refusals, the authorisation and the access log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Top-level boxes, per trak its handler, whether 'co64'/'stco' are there
// and the 'elst' entry count, then the last 'free' box's size and whether
// its body is all 0xFF. Exits non-zero on a box that does not fit.
const char kBoxWalker[] = R"PY(
import struct, sys
d = open(sys.argv[1], 'rb').read()
def boxes(b, e):
    out, p = [], b
    while p + 8 <= e:
        size, = struct.unpack('>I', d[p:p+4]); t = d[p+4:p+8].decode('latin-1'); h = 8
        if size == 1:
            size, = struct.unpack('>Q', d[p+8:p+16]); h = 16
        if size < h or p + size > e:
            sys.exit('bad box at %d' % p)
        out.append((t, p, size, h)); p += size
    if p != e:
        sys.exit('trailing bytes at %d' % p)
    return out
def find(parent, path):
    cur = [parent]
    for name in path:
        cur = [c for (t, p, s, h) in cur for c in boxes(p + h + (8 if t == 'stsd' else 0), p + s) if c[0] == name]
    return cur
top = boxes(0, len(d))
print('top=' + ','.join(b[0] for b in top))
moov = [b for b in top if b[0] == 'moov'][0]
for trak in [b for b in boxes(moov[1] + 8, moov[1] + moov[2]) if b[0] == 'trak']:
    hdlr = find(trak, ['mdia', 'hdlr'])[0]
    stbl = find(trak, ['mdia', 'minf', 'stbl'])[0]
    names = [c[0] for c in boxes(stbl[1] + 8, stbl[1] + stbl[2])]
    elst = find(trak, ['edts', 'elst'])[0]
    n, = struct.unpack('>I', d[elst[1] + 12:elst[1] + 16])
    print('trak=%s co64=%d stco=%d elst=%d' % (d[hdlr[1] + 16:hdlr[1] + 20].decode(), 'co64' in names,
                                              'stco' in names, n))
free = top[-1]
body = d[free[1] + 8:free[1] + free[2]]
print('free=%d ff=%d' % (free[2], body == b'\xff' * len(body)))
)PY";

// The first timeline start of an archive in the DVR status JSON, once
// its recording reaches argv[3] seconds.
const char kTimelineStart[] = R"PY(
import json, sys
for item in json.load(open(sys.argv[1])):
    if item.get('stream') == sys.argv[2] and item.get('timeline'):
        first = item['timeline'][0]
        if item['timeline'][-1]['end'] - first['start'] >= int(sys.argv[3]):
            print(first['start'])
        break
)PY";

struct Fetched {
  std::string head;
  std::string file;
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    const size_t begin = at + key.size();
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }
};

class DvrExportProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
    do manage_ = test::FreeTcpPort();
    while (manage_ == port_ || manage_ == rtmp_plain_);
  }
  void TearDown() override {
    for (auto& publisher : publishers_) {
      publisher->Signal(SIGKILL);
      publisher->Wait(10s);
    }
    if (server_) {
      server_->Signal(SIGKILL);
      server_->Wait(30s);
    }
  }

  void Start(const std::string& extra) {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
                    "\"127.0.0.1\",\"port\":" +
                        std::to_string(rtmp_plain_) +
                        "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":["
                        "{\"app\":\"live\",\"duration\":2,\"protocols\":[\"HLS\",\"RTMP\"]}]},"
                        "\"DvrSettings\":{\"hash\":\"d1\",\"settings\":[{\"app\":\"live\",\"segment_duration\":2}]}}}"
                        "\n");
    test::WriteFile(conf_ + "/tarvex.conf",
                    "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                        "\nlogging = verbose\nmax_cache_size = 128\nmanagement_listen_interfaces = 127.0.0.1\n"
                        "management_port = " + std::to_string(manage_) + "\nmanagement_log_access = true\n" + extra);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
    const std::string line = "listening '127.0.0.1:" + std::to_string(manage_) + "' (plain)";
    ASSERT_TRUE(test::WaitFor([&] { return Logged(line); }, 30s)) << MainLog();
  }
  // tracks: ffmpeg's options that drop a kind ("-vn", "-an") or nothing.
  void Publish(const std::string& stream, int seconds, const std::string& tracks = std::string()) {
    std::vector<std::string> args{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re",
                                  "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-re", "-f",
                                  "lavfi", "-i", "sine=sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast",
                                  "-g", "25", "-sc_threshold", "0", "-c:a", "aac"};
    if (!tracks.empty()) args.push_back(tracks);
    args.insert(args.end(), {"-t", std::to_string(seconds)});
    args = test::PreEncodedPublisher(
        args, {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/" + stream});
    publishers_.push_back(std::make_unique<test::ChildProcess>("/usr/bin/ffmpeg", args, dir_.File(stream + ".out")));
  }
  void WaitPublishers() {
    for (auto& publisher : publishers_) EXPECT_EQ(publisher->Wait(90s), 0);
    publishers_.clear();
  }
  std::string M(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(manage_) + path; }
  Fetched Fetch(const std::string& path) {
    const std::string head = dir_.File("h"), out = dir_.File("x.mp4");
    std::filesystem::remove(head);
    std::filesystem::remove(out);
    test::Run("/usr/bin/curl", {"-s", "--max-time", "60", "-D", head, "-o", out, M(path)}, 90s);
    Fetched fetched;
    fetched.head = test::FileExists(head) ? test::ReadFile(head) : std::string();
    fetched.file = test::FileExists(out) ? test::ReadFile(out) : std::string();
    return fetched;
  }
  uint64_t TimelineStart(const std::string& stream) {
    const std::string json = dir_.File("status.json");
    test::Run("/usr/bin/curl", {"-s", "--max-time", "20", "-o", json, M("/manage/dvr_status?timeline=true")}, 30s);
    // All of the range asked for below is stored by then.
    const auto run = test::Run("/usr/bin/python3", {"-c", kTimelineStart, json, stream, "9"}, 30s);
    return run.output.empty() ? 0 : std::stoull(run.output);
  }
  std::vector<std::string> Walk() {
    const auto run = test::Run("/usr/bin/python3", {"-c", kBoxWalker, dir_.File("x.mp4")}, 30s);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::vector<std::string> lines;
    std::istringstream in(run.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Probe() {
    return test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,duration", "-of",
                                          "csv=p=0", dir_.File("x.mp4")},
                     60s)
        .output;
  }
  std::string Range(uint64_t s, uint64_t e) const {
    return "?start=" + std::to_string(s) + "&end=" + std::to_string(e);
  }
  static std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
    return out;
  }

  int manage_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
  std::vector<std::unique_ptr<test::ChildProcess>> publishers_;
};

TEST_F(DvrExportProgramTest, RecordedRangesExportAsProgressiveMp4) {
  // HTTPS as well: there the media goes out of the mapping, not by sendfile.
  const std::string cert = dir_.File("manage");
  ASSERT_EQ(test::Run("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                       "-keyout", cert + ".key", "-out", cert + ".crt"},
                      60s)
                .exit_code,
            0);
  int ssl_port = test::FreeTcpPort();
  while (ssl_port == port_ || ssl_port == manage_ || ssl_port == rtmp_plain_) ssl_port = test::FreeTcpPort();
  Start("management_ssl_port = " + std::to_string(ssl_port) +
        "\nssl_server {\n server_name = localhost\n ssl_certificate = " + cert +
        ".crt\n ssl_certificate_key = " + cert + ".key\n}\n");
  Publish("cam", 16);
  Publish("sound", 16, "-vn");
  Publish("picture", 16, "-an");
  WaitPublishers();
  // A loaded machine may still be storing what the publishers sent: the
  // archive is final once each stream is gone.
  for (const char* stream : {"cam", "sound", "picture"}) {
    const std::string gone = std::string("unregisterStream name='live/") + stream + "'";
    ASSERT_TRUE(test::WaitFor([&] { return Logged(gone); }, 60s)) << MainLog();
  }
  uint64_t start = 0;
  ASSERT_TRUE(test::WaitFor([&] { return (start = TimelineStart("live/cam")) != 0; }, 30s)) << MainLog();
  const uint64_t s = start + 2, e = s + 6;

  const Fetched mixed = Fetch("/manage/dvr/export_mp4/live/cam" + Range(s, e));
  ASSERT_EQ(mixed.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << mixed.head << MainLog();
  EXPECT_EQ(mixed.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(mixed.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(mixed.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(mixed.Header("Connection"), "close");
  EXPECT_EQ(mixed.Header("Content-Length"), std::to_string(mixed.file.size()));
  ASSERT_GT(mixed.file.size(), 40u);
  EXPECT_EQ(Hex(mixed.file.substr(0, 24)), "000000186674797069736f6d0000000069736f6d61766331");
  EXPECT_EQ(Hex(mixed.file.substr(24, 8)), "000000016d646174");
  {
    const std::vector<std::string> walk = Walk();
    ASSERT_EQ(walk.size(), 4u);
    EXPECT_EQ(walk[0], "top=ftyp,mdat,moov,free");
    EXPECT_EQ(walk[1].rfind("trak=vide co64=1 stco=0 elst=", 0), 0u) << walk[1];
    EXPECT_EQ(walk[2].rfind("trak=soun co64=1 stco=0 elst=", 0), 0u) << walk[2];
    EXPECT_EQ(walk[3].rfind("free=", 0), 0u);
    EXPECT_EQ(walk[3].substr(walk[3].size() - 5), " ff=1");
    // The mdat's largesize: 16 + the media up to the moov.
    const std::string mdat_size = mixed.file.substr(32, 8);
    uint64_t largesize = 0;
    for (unsigned char c : mdat_size) largesize = largesize << 8 | c;
    EXPECT_EQ(mixed.file.substr(24 + largesize + 4, 4), "moov");
  }
  {
    const std::string probe = Probe();
    double video = 0, audio = 0;
    ASSERT_EQ(std::sscanf(probe.c_str(), "h264,%lf\naac,%lf", &video, &audio), 2) << probe;
    EXPECT_NEAR(video, static_cast<double>(e - s), 2.0);
    EXPECT_NEAR(audio, video, 0.1);
    const auto decode =
        test::Run("/bin/sh", {"-c", "ffmpeg -nostdin -v error -i '" + dir_.File("x.mp4") + "' -f null - 2>&1"}, 60s);
    EXPECT_EQ(decode.exit_code, 0);
    EXPECT_EQ(decode.output, "");
  }

  {
    const std::string tls = dir_.File("tls.mp4");
    const auto run = test::Run("/usr/bin/curl",
                               {"-s", "-k", "--max-time", "60", "-o", tls, "-w", "%{http_code}",
                                "https://127.0.0.1:" + std::to_string(ssl_port) + "/manage/dvr/export_mp4/live/cam" +
                                    Range(s, e)},
                               90s);
    EXPECT_EQ(run.output, "200");
    EXPECT_EQ(run.exit_code, 0);
    const std::string bytes = test::FileExists(tls) ? test::ReadFile(tls) : std::string();
    EXPECT_EQ(bytes.size(), mixed.file.size());
    EXPECT_TRUE(bytes == mixed.file) << "the HTTPS export differs\n" << MainLog();
  }

  // Audio only: one aac track without an empty edit; video only: no
  // audio trak and the smallest 'free'.
  uint64_t sound = 0;
  ASSERT_TRUE(test::WaitFor([&] { return (sound = TimelineStart("live/sound")) != 0; }, 30s)) << MainLog();
  const Fetched audio = Fetch("/manage/dvr/export_mp4/live/sound" + Range(sound + 2, sound + 8));
  ASSERT_EQ(audio.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << audio.head << MainLog();
  EXPECT_EQ(audio.Header("Content-Type"), "audio/mp4");
  EXPECT_EQ(audio.Header("Content-Length"), std::to_string(audio.file.size()));
  {
    const std::vector<std::string> walk = Walk();
    ASSERT_EQ(walk.size(), 3u);
    EXPECT_EQ(walk[0], "top=ftyp,mdat,moov,free");
    EXPECT_EQ(walk[1], "trak=soun co64=1 stco=0 elst=1");
    EXPECT_EQ(walk[2].substr(walk[2].size() - 5), " ff=1");
  }
  EXPECT_EQ(Probe().rfind("aac,", 0), 0u);
  uint64_t picture = 0;
  ASSERT_TRUE(test::WaitFor([&] { return (picture = TimelineStart("live/picture")) != 0; }, 30s)) << MainLog();
  const Fetched video = Fetch("/manage/dvr/export_mp4/live/picture" + Range(picture + 2, picture + 8));
  ASSERT_EQ(video.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << video.head << MainLog();
  EXPECT_EQ(video.Header("Content-Type"), "video/mp4");
  {
    const std::vector<std::string> walk = Walk();
    ASSERT_EQ(walk.size(), 3u);
    EXPECT_EQ(walk[1].rfind("trak=vide co64=1 stco=0", 0), 0u);
    EXPECT_EQ(walk[2], "free=8 ff=1");
  }

  // Refusals: a JSON message that tells a range outside the timeline from
  // no archive at all, the connection closed.
  struct Refusal {
    std::string path;
    const char* status;
    std::string message;
  };
  const std::string outside = R"({"status": "Failed","message":"the archive 'live\/cam' has nothing recorded from )";
  const Refusal refusals[] = {
      {"/manage/dvr/export_mp4/live/cam" + Range(start - 1000, start - 900), "HTTP/1.1 404 Not Found", outside},
      {"/manage/dvr/export_mp4/live/cam" + Range(e + 1000, e + 1100), "HTTP/1.1 404 Not Found", outside},
      {"/manage/dvr/export_mp4/live/none" + Range(s, e), "HTTP/1.1 404 Not Found",
       R"({"status": "NotFound","message":"no DVR archive 'live\/none'"})"},
      {"/manage/dvr/export_mp4/ab", "HTTP/1.1 404 Not Found", R"({"status": "NotFound","message":"no DVR archive 'ab'"})"},
      {"/manage/dvr/export_mp4/live/cam?start=soon&end=" + std::to_string(e), "HTTP/1.1 400 Bad Request",
       R"({"status": "Failed","message":"start and end are Unix seconds: start='soon')"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.path);
    const Fetched answer = Fetch(refusal.path);
    EXPECT_EQ(answer.head.rfind(std::string(refusal.status) + "\r\n", 0), 0u) << answer.head;
    EXPECT_EQ(answer.file.rfind(refusal.message, 0), 0u) << answer.file;
  }
  EXPECT_TRUE(Logged("no segments to export for 'live/cam' start=" + std::to_string(start - 1000) +
                     " end=" + std::to_string(start - 900)))
      << MainLog();

  // The export's access-log line: its status, the request's bytes, then
  // every byte sent.
  const std::string access = log_ + "/management_access.log";
  const std::string request = "\"GET /manage/dvr/export_mp4/live/cam" + Range(s, e) + " HTTP/1.1\" 200 ";
  std::string text;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        text = test::FileExists(access) ? test::ReadFile(access) : std::string();
        return text.find(request) != std::string::npos;
      },
      70s))
      << text;
  unsigned long long received = 0, sent = 0;
  ASSERT_EQ(std::sscanf(text.c_str() + text.find(request) + request.size(), "%llu %llu", &received, &sent), 2);
  EXPECT_EQ(sent, mixed.head.size() + mixed.file.size());
}

TEST_F(DvrExportProgramTest, TokenRefusesAnExportWithoutSalt) {
  Start("management_token = s3cret\n");
  const Fetched answer = Fetch("/manage/dvr/export_mp4/live/cam?start=1&end=2");
  EXPECT_EQ(answer.head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << answer.head;
  // Nothing reached a DVR management thread.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(Logged("stream='live/cam'")) << MainLog();
  EXPECT_FALSE(Logged("export for 'live/cam'")) << MainLog();
}

}  // namespace
