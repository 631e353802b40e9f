#pragma once
// The real server protected through a key server: a python3 key-server
// stand-in on a run-time port (each request logged as one JSON line, its
// body kept beside the log), ffmpeg publishing over RTMP, curl fetching the
// MPD and segments, a python3 box walker reading init segments, and ffmpeg
// decrypting init + segments fed one after another on its standard input.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "live_http_fixture.h"
#include "program_fixture.h"
#include "support/test_support.h"

namespace test {

using namespace std::chrono_literals;

// Prints what an init segment signals: "schm=cenc tenc=v0 pattern=00
// kid=<hex> iv=<hex or -> pssh=<system ids in order>".
inline const char* kInitWalker = R"PY(
import struct, sys

data = open(sys.argv[1], 'rb').read()

def boxes(start, end):
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        assert size >= 8 and pos + size <= end, 'box size at %d' % pos
        yield kind.decode('latin-1'), pos + 8, pos + size
        pos += size

found = {}
pssh = []
def walk(start, end):
    for kind, s, e in boxes(start, end):
        if kind == 'pssh':
            pssh.append(data[s + 4:s + 20].hex())
        if kind in ('schm', 'tenc'):
            found[kind] = (s, e)
        if kind in ('moov', 'trak', 'mdia', 'minf', 'stbl', 'sinf', 'schi'):
            walk(s, e)
        if kind == 'stsd':
            walk(s + 8, e)
        if kind in ('encv', 'enca'):
            walk(s + (78 if kind == 'encv' else 28), e)

walk(0, len(data))
s, e = found['schm']
scheme = data[s + 4:s + 8].decode()
s, e = found['tenc']
version = data[s]
pattern = data[s + 5]
kid = data[s + 8:s + 24].hex()
iv = data[s + 25:s + 41].hex() if version == 1 and data[s + 24] == 16 else '-'
print('schm=%s tenc=v%d pattern=%02x kid=%s iv=%s pssh=%s' % (scheme, version, pattern, kid, iv, ','.join(pssh)))
)PY";

// The sample count of the media segments given (trun sample counts).
inline const char* kSampleCounter = R"PY(
import struct, sys
total = 0
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    def boxes(start, end):
        pos = start
        while pos + 8 <= end:
            size, kind = struct.unpack('>I4s', data[pos:pos + 8])
            yield kind.decode('latin-1'), pos + 8, pos + size
            pos += size
    for kind, s, e in boxes(0, len(data)):
        if kind == 'moof':
            for k2, s2, e2 in boxes(s, e):
                if k2 == 'traf':
                    for k3, s3, e3 in boxes(s2, e2):
                        if k3 == 'trun':
                            total += struct.unpack('>I', data[s3 + 4:s3 + 8])[0]
print(total)
)PY";

inline std::string Script(test::TempDir& dir, const std::string& name, const char* text) {
  const std::string path = dir.File(name);
  test::WriteFile(path, text);
  return path;
}

class DrmProgramTest : public test::LiveHttpTest {
 protected:
  // A port for a stand-in, none of the server's.
  int StubPort() const {
    int port = 0;
    do port = test::FreeTcpPort();
    while (port == port_ || port == rtmp_plain_ || port == rtmp_tls_);
    return port;
  }
  // The stand-in: python3 script followed by args, where "PORT", "LOG" and
  // "MODE" stand for the port, the request log and the mode file. It takes
  // key_port_ when one was chosen before (a key server the server found
  // down at first).
  void StartStub(const std::string& script, const std::vector<std::string>& args) {
    if (key_port_ == 0) key_port_ = StubPort();
    stub_log_ = dir_.File("stub.log");
    mode_ = dir_.File("stub.mode");
    if (!test::FileExists(mode_)) SetMode("key");
    std::vector<std::string> all = {std::string(TARVEX_SOURCE_DIR) + script};
    for (const std::string& arg : args) {
      all.push_back(arg == "PORT" ? std::to_string(key_port_) : arg == "LOG" ? stub_log_ : arg == "MODE" ? mode_ : arg);
    }
    stub_ = std::make_unique<test::ChildProcess>("/usr/bin/python3", all);
    ASSERT_TRUE(test::WaitFor(
        [&] {
          const std::vector<std::string> probe = {"-s", "-o", "/dev/null", "-m", "2", "-w", "%{http_code}",
                                                  KeyServer() + "/ping"};
          return test::Run("/usr/bin/curl", probe, 5s).output == "200";
        },
        10s));
  }
  void TearDown() override {
    LiveHttpTest::TearDown();
    if (stub_) {
      stub_->Signal(SIGTERM);
      stub_->Wait(10s);
    }
  }
  std::string KeyServer() const { return "http://127.0.0.1:" + std::to_string(key_port_); }
  void SetMode(const std::string& mode) { test::WriteFile(mode_, mode); }
  // The server with drm.conf and, by default, an app "dash" with DASH and
  // HLS fMP4; app (its rules entry) publishes.
  void StartWith(const std::string& drm_conf, const std::string& logging = "verbose",
                 const std::string& app = "dash",
                 const std::string& app_rules =
                     "{\"app\":\"dash\",\"duration\":2,\"protocols\":[\"DASH\",\"HLS_FMP4\",\"RTMP\"],"
                     "\"chunk_count\":6}") {
    test::WriteFile(conf_ + "/drm.conf", drm_conf);
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(
        rules,
        "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":"
        "\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
            "}],\"duration\":2,\"chunk_count\":6,\"protocols\":[\"HLS\",\"RTMP\"],\"apps\":[" + app_rules +
            "]}}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = " + logging + "\nmax_cache_size = 128\n");
    // A restarted server logs into the same file: its own listening lines
    // are the ones more than were there, or the publisher may dial too
    // early. The RTMP listener binds after the HTTP one, so both are
    // counted: a publisher started on the HTTP line alone found the RTMP
    // port still closed on a loaded sanitizer run, and never published.
    const size_t listening = test::CountOccurrences(MainLog(), ListeningLine());
    const size_t rtmp_listening = test::CountOccurrences(MainLog(), RtmpListeningLine());
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor(
        [&] {
          const std::string log = MainLog();
          return test::CountOccurrences(log, ListeningLine()) > listening &&
                 test::CountOccurrences(log, RtmpListeningLine()) > rtmp_listening;
        },
        30s))
        << MainLog();
    Publish(app);
  }
  // The stub's request lines (JSON), in arrival order.
  std::vector<std::string> StubRequests() const {
    std::vector<std::string> lines;
    std::string text = test::ReadFile(stub_log_);
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  // The video representation's init and first count media segments, each
  // written to a file; their paths, init first. Empty when the MPD has no
  // such segments yet.
  std::vector<std::string> DashVideoSegments(size_t count, const std::string& base = "/dash/s1/") {
    const test::HttpAnswer mpd = Get(base + "manifest.mpd");
    std::smatch rep;
    const std::regex video("<Representation id=\"v_[^\"]*\" mimeType=\"video/mp4\"[^>]*>.*?</Representation>");
    if (mpd.status != 200 || !std::regex_search(mpd.body, rep, video)) return {};
    const std::string text = rep[0];
    std::smatch media, init;
    if (!std::regex_search(text, media, std::regex("media=\"([^\"]*)\"")) ||
        !std::regex_search(text, init, std::regex("initialization=\"([^\"]*)\""))) {
      return {};
    }
    std::vector<std::string> names = {init[1]};
    std::string rest = text;
    std::smatch s;
    uint64_t t = 0;
    const std::regex element("<S (t=\"(\\d+)\" )?d=\"(\\d+)\"( r=\"(\\d+)\")?/>");
    while (names.size() < count + 1 && std::regex_search(rest, s, element)) {
      if (s[2].matched) t = std::stoull(s[2]);
      const uint64_t d = std::stoull(s[3]);
      const uint64_t r = s[5].matched ? std::stoull(s[5]) : 0;
      for (uint64_t i = 0; i <= r && names.size() < count + 1; ++i, t += d) {
        names.push_back(std::regex_replace(media[1].str(), std::regex("\\$Time\\$"), std::to_string(t)));
      }
      rest = s.suffix();
    }
    if (names.size() < count + 1) return {};
    std::vector<std::string> paths;
    for (const std::string& name : names) {
      const test::HttpAnswer fetched = Get(base + name);
      if (fetched.status != 200) return {};
      paths.push_back(dir_.File("seg" + std::to_string(++saved_)));
      test::WriteFile(paths.back(), fetched.body);
    }
    return paths;
  }
  // ffmpeg reading the files one after another on its standard input:
  // (exit code, error output, decoded frame count).
  struct Decoded {
    int exit_code = -1;
    std::string errors;
    int frames = 0;
  };
  Decoded Decode(const std::vector<std::string>& paths, const std::string& key) {
    std::string cat = "cat";
    for (const std::string& path : paths) cat += " " + path;
    const std::string errors = dir_.File("ffmpeg" + std::to_string(++saved_) + ".err");
    const test::RunResult run = test::Run(
        "/bin/sh",
        {"-c", cat + " | ffmpeg -nostdin -v error " + (key.empty() ? "" : "-decryption_key " + key) +
                   " -i - -map 0:v -f framemd5 - 2>" + errors},
        120s);
    Decoded decoded;
    decoded.exit_code = run.exit_code;
    decoded.errors = test::ReadFile(errors);
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) decoded.frames += !line.empty() && line[0] != '#';
    return decoded;
  }
  std::string Walk(const std::string& init) {
    return test::Run("/usr/bin/python3", {Script(dir_, "walker.py", kInitWalker), init}, 30s).output;
  }
  int SampleCount(const std::vector<std::string>& segments) {
    std::vector<std::string> args = {Script(dir_, "counter.py", kSampleCounter)};
    args.insert(args.end(), segments.begin(), segments.end());
    return std::atoi(test::Run("/usr/bin/python3", args, 30s).output.c_str());
  }
  std::vector<std::string> WaitForSegments(size_t count, const std::string& base = "/dash/s1/") {
    std::vector<std::string> paths;
    test::WaitFor([&] { return !(paths = DashVideoSegments(count, base)).empty(); }, 40s);
    return paths;
  }

  int key_port_ = 0;
  int saved_ = 0;
  std::string stub_log_;
  std::string mode_;
  std::unique_ptr<test::ChildProcess> stub_;
};

}  // namespace test
