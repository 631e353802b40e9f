// The real server on what an operator gets wrong in the first week: bad
// numbers in tarvex.conf and bad --rules files stop start-up with the key,
// value or reason named; settings it cannot use are named at load; and
// after refused SRT callers, RTSP garbage and management requests carrying
// credentials, the logs hold no secret and nothing but printable text.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "programs/tarvex/program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class OperatorChecksProgramTest : public test::ProgramDirsTest {
 protected:
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGKILL);
      server_->Wait(30s);
    }
  }
  std::string BaseConf() const {
    return "port = " + std::to_string(port_) + "\ncache_path = " + cache_ + "\n";
  }
  // fixed: rules given with --rules; else kept in conf/rules.conf as a
  // panel's reply is, which a start reads with a line for what is wrong.
  void Start(const std::string& conf, const std::string& rules, bool fixed = true) {
    test::WriteFile(conf_ + "/tarvex.conf", conf);
    const std::string path = fixed ? dir_.File("rules.json") : conf_ + "/rules.conf";
    test::WriteFile(path, rules);
    std::vector<std::string> args = {"--conf-dir=" + conf_, "--log-dir=" + log_};
    if (fixed) args.push_back("--rules=" + path);
    server_ = std::make_unique<test::ChildProcess>(test::TarvexBinary(), args);
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }
  void Stop() {
    server_->Signal(SIGINT);
    EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    server_.reset();
  }
  // Every file of the log folder read for the secrets (and, when asked,
  // for bytes that are no printable text); the number of files read.
  size_t ExpectNoSecretInAnyLog(const std::vector<std::string>& secrets, bool printable) const;
  int OtherPort() const {
    int port = test::FreeTcpPort();
    while (port == port_) port = test::FreeTcpPort();
    return port;
  }

  std::unique_ptr<test::ChildProcess> server_;
};

::testing::AssertionResult PrintableText(const std::string& name, const std::string& text);

size_t OperatorChecksProgramTest::ExpectNoSecretInAnyLog(const std::vector<std::string>& secrets,
                                                         bool printable) const {
  size_t logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log_)) {
    ++logs;
    const std::string name = entry.path().filename().string();
    const std::string text = test::ReadFile(entry.path().string());
    for (const std::string& secret : secrets) {
      const size_t at = text.find(secret);
      EXPECT_EQ(at, std::string::npos) << name << " shows " << secret << " in: "
                                       << text.substr(at < 200 ? 0 : at - 200, 400);
    }
    if (printable) EXPECT_TRUE(PrintableText(name, text));
  }
  return logs;
}

TEST_F(OperatorChecksProgramTest, BadSettingsStopStartUpNamingWhatIsWrong) {
  const std::string rules = dir_.File("bad-rules.json");
  struct Case {
    std::string name;
    std::string conf;         // after the base lines
    std::string rules_text;   // written to rules when rules_given
    bool rules_given;
    std::vector<std::string> logged;  // in this order
  } cases[] = {
      {"word for a number", "max_cache_size = lots\n", "", false,
       {"E: invalid number for max_cache_size: 'lots' (whole decimal digits expected)\n",
        "invalid line 3: 'max_cache_size = lots'"}},
      {"trailing letters", "max_cache_size = 12abc\n", "", false,
       {"E: invalid number for max_cache_size: '12abc' (whole decimal digits expected)\n"}},
      {"hexadecimal", "worker_threads = 0x10\n", "", false,
       {"E: invalid number for worker_threads: '0x10' (whole decimal digits expected)\n"}},
      {"timeout unit", "vod_cache_timeout = 30x\n", "", false,
       {"E: invalid timeout value='30x' (a whole number from 1 to 2147483647: hours, or with s or m seconds or "
        "minutes)\n"}},
      {"timeout beyond 32 bits", "vod_cache_timeout = 99999999999\n", "", false,
       {"E: invalid timeout value='99999999999' (a whole number from 1 to 2147483647"}},
      {"rules file missing", "", "", false, {"E: failed to load rules file '" + rules + "': No such file or directory\n"}},
      {"rules not JSON", "", "{\"SyncResponse\":{\"status\":", true,
       {"E: error parsing json=", "E: failed to load rules file '" + rules + "': its text is not a settings document"}},
      {"rules empty", "", "", true, {"E: failed to load rules file '" + rules + "': the file is empty\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_ + "/tarvex.log");
    std::filesystem::remove(rules);
    if (c.rules_given) test::WriteFile(rules, c.rules_text);
    test::WriteFile(conf_ + "/tarvex.conf", BaseConf() + c.conf);
    const test::RunResult run =
        test::Run(test::TarvexBinary(), {"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules}, 60s);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(test::FirstMissingInOrder(MainLog(), c.logged), "") << MainLog();
  }
}

// Settings the server can read but not use, as a panel sent them: each is
// named when loaded, and the server runs on with the rest. (In a --rules
// file they stop the start, as a section nothing applies or an API open
// beyond loopback does: operator_mistakes_program_test.)
TEST_F(OperatorChecksProgramTest, UnusableSettingsAreNamedAtLoad) {
  const int manage = OtherPort();
  Start(BaseConf(),
        R"({"SyncResponse":{"status":"success",)"
        R"("RtmpSettings":{"hash":"m1","interfaces":[{"ip":"127.0.0.1","port":"abc"}],"protocols":["HLS"]},)"
        R"("RoutesHash":"r1","Routes":[{"host":"","path":"/live/","origin":"127.0.0.1:8080/live/"},)"
        R"({"host":"","path":"/vod/","origin":"127.0.0.1:8080","origin_path":"/vod/"}],)"
        R"("ServerAuthorizationProperties":{"ServerAuthPropertiesHash":"a1","AuthRule":[)"
        R"({"AppName":"live","Auth":{"DenyRule":["FR"]}}]}}})"
        "\n",
        false);
  const std::vector<std::string> expected = {
      "E: settings section 'RtmpSettings' key 'interfaces[0].port': \"abc\" is not a number, read as 0\n",
      "E: route host='' path='/live/' refused: its origin '127.0.0.1:8080/live/' holds a path",
      "E: country rules are set (access rules) but no GeoIP database is installed in '" + cache_ + "'",
  };
  for (const std::string& text : expected) {
    EXPECT_TRUE(test::WaitFor([&] { return Logged(text); }, 20s)) << text << "\n" << MainLog();
  }
  // The route without a path in its origin stays.
  EXPECT_FALSE(Logged("path='/vod/' refused"));
  Stop();

  // Loopback only, or a token: no warning.
  const std::pair<std::string, std::string> quiet[] = {{"127.0.0.1", ""}, {"*", "management_token = t0ken\n"}};
  for (const auto& [interfaces, token] : quiet) {
    SCOPED_TRACE(interfaces);
    std::filesystem::remove(log_ + "/tarvex.log");
    Start(BaseConf() + "management_port = " + std::to_string(manage) + "\nmanagement_listen_interfaces = " +
              interfaces + "\n" + token,
          "{\"SyncResponse\":{\"status\":\"success\"}}\n");
    const std::string listening = "listening '" + interfaces + ":" + std::to_string(manage) + "'";
    ASSERT_TRUE(test::WaitFor([&] { return Logged(listening); }, 20s)) << MainLog();
    Stop();
    EXPECT_FALSE(Logged("beyond loopback")) << MainLog();
  }
}

// The NDI listing worker beside the server finds no NDI library (an empty
// runtime directory): its reason reaches tarvex.log, and the 500 says so.
TEST_F(OperatorChecksProgramTest, NdiListingFailureReachesTheMainLog) {
  const test::TempDir runtime;
  ASSERT_EQ(setenv("NDI_RUNTIME_DIR_V5", runtime.path().c_str(), 1), 0);
  const int manage = OtherPort();
  Start(BaseConf() + "management_port = " + std::to_string(manage) + "\nmanagement_listen_interfaces = 127.0.0.1\n",
        "{\"SyncResponse\":{\"status\":\"success\"}}\n");
  unsetenv("NDI_RUNTIME_DIR_V5");
  ASSERT_TRUE(test::WaitFor([&] { return Logged("listening '127.0.0.1:" + std::to_string(manage) + "'"); }, 20s))
      << MainLog();
  const test::RunResult reply =
      test::Run("/usr/bin/curl", {"-s", "--max-time", "20", "-w", "\n%{http_code}",
                                  "http://127.0.0.1:" + std::to_string(manage) + "/manage/ndi/list"},
                30s);
  EXPECT_EQ(reply.output.substr(reply.output.rfind('\n') + 1), "500") << reply.output;
  EXPECT_NE(reply.output.find("tarvex.log says why"), std::string::npos) << reply.output;
  // One warning with the loader's reason, behind one time stamp.
  EXPECT_TRUE(test::WaitFor([&] { return Logged("W: no NDI source can be listed: the NDI runtime did not load: "); }, 20s))
      << MainLog();
  EXPECT_FALSE(Logged("E: failed to load NDI library")) << MainLog();
  Stop();
  // The worker's line says why; the pipe it never connected is internal.
  EXPECT_FALSE(Logged("failed to connect ndi list pipe")) << MainLog();
}

// An RTMP publisher that announces itself properly, then sends audio of a
// format no parser takes (12).
const char kGarbagePublisher[] = R"PY(#!/usr/bin/python3
import socket, struct, sys, time
def amf_string(s):
    b = s.encode()
    return b'\x02' + struct.pack('>H', len(b)) + b
def amf_number(n):
    return b'\x00' + struct.pack('>d', n)
def amf_object(items):
    out = b'\x03'
    for k, v in items:
        kb = k.encode()
        out += struct.pack('>H', len(kb)) + kb + amf_string(v)
    return out + b'\x00\x00\x09'
def message(cs, mtype, body, stream=0):
    return bytes([cs]) + (0).to_bytes(3, 'big') + len(body).to_bytes(3, 'big') + bytes([mtype]) + \
        struct.pack('<I', stream) + body
port = int(sys.argv[1])
sock = socket.create_connection(('127.0.0.1', port), timeout=10)
sock.sendall(b'\x03' + bytes(1536))
got = b''
while len(got) < 3073:
    part = sock.recv(3073 - len(got))
    if not part:
        sys.exit(1)
    got += part
sock.sendall(got[1:1537])
sock.sendall(message(2, 1, struct.pack('>I', 4096)))
url = 'rtmp://127.0.0.1:%d/live' % port
sock.sendall(message(3, 20, amf_string('connect') + amf_number(1) +
                     amf_object([('app', 'live'), ('type', 'nonprivate'), ('tcUrl', url)])))
time.sleep(0.5)
sock.sendall(message(3, 20, amf_string('createStream') + amf_number(2) + b'\x05'))
time.sleep(0.5)
sock.sendall(message(4, 20, amf_string('publish') + amf_number(3) + b'\x05' + amf_string('garbage') +
                     amf_string('live'), 1))
time.sleep(1)
try:
    sock.sendall(message(4, 8, b'\xc0' + bytes(64), 1))
    time.sleep(2)
except OSError:
    pass
)PY";

TEST_F(OperatorChecksProgramTest, RefusedRtmpMediaNamesClientAndStream) {
  SetUpRtmpInterfaces();
  Start(BaseConf(), R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"m1","interfaces":[{"ip":)"
                    R"("127.0.0.1","port":)" +
                        std::to_string(rtmp_plain_) + R"(}],"protocols":["HLS","RTMP"]}}})" "\n");
  ASSERT_TRUE(test::WaitFor([&] { return Logged(RtmpListeningLine()); }, 30s)) << MainLog();
  const std::string script = dir_.File("publisher.py");
  test::WriteFile(script, kGarbagePublisher);
  EXPECT_EQ(test::Run("/usr/bin/python3", {script, std::to_string(rtmp_plain_)}, 30s).exit_code, 0);
  // The publisher's own mistake: a warning, as its refusal is.
  EXPECT_TRUE(test::WaitFor([&] { return Logged("W: [AM] format not supported 12"); }, 20s)) << MainLog();
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return Logged("W: refused RTMP audio message from client=127.0.0.1:") &&
               Logged(" stream='live/garbage', closing s=");
      },
      20s))
      << MainLog();
  Stop();
}

// Every byte of text is printable ASCII, a tab or a line end.
::testing::AssertionResult PrintableText(const std::string& name, const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) continue;
    const size_t line = text.rfind('\n', i);
    return ::testing::AssertionFailure() << name << ": byte " << static_cast<int>(c) << " at " << i << " in line: "
                                         << text.substr(line == std::string::npos ? 0 : line + 1, 200);
  }
  return ::testing::AssertionSuccess();
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Sends bytes to 127.0.0.1:port over TCP and closes.
void SendTcp(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_in address = Loopback(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // Time for the server to read before the close.
  usleep(300 * 1000);
  close(fd);
}

// UDP datagrams of at most 1316 bytes to 127.0.0.1:port.
// Sends the bytes as datagrams of one TS packet group each, from a
// loopback address of its own when from is given.
void SendUdp(int port, const std::string& bytes, const char* from = nullptr) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  if (from != nullptr) {
    sockaddr_in source = Loopback(0);
    inet_pton(AF_INET, from, &source.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)), 0);
  }
  const sockaddr_in address = Loopback(port);
  for (size_t at = 0; at < bytes.size(); at += 1316) {
    const std::string datagram = bytes.substr(at, 1316);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if ((at / 1316) % 64 == 63) usleep(1000);  // the loopback queue is finite
  }
  close(fd);
}

TEST_F(OperatorChecksProgramTest, LogsHoldNoSecretAndOnlyPrintableText) {
  const int manage = OtherPort();
  const int rtsp = OtherPort();
  const int srt = OtherPort();
  const std::string passphrase = "listener-secret-42";
  Start(BaseConf() + "logging = debug\nmanagement_port = " + std::to_string(manage) +
            "\nmanagement_listen_interfaces = 127.0.0.1\nmanagement_token = m4nage\nmanagement_log_access = true\n",
        R"({"SyncResponse":{"status":"success",)"
        R"("RtmpSettings":{"hash":"m1","interfaces":[],"protocols":["HLS","MPEG2TS"]},)"
        R"("RtspSettings":{"hash":"r1","interfaces":[{"ip":"127.0.0.1","port":)" +
            std::to_string(rtsp) + R"(}]},)"
            R"("CamerasHash":"c1","Cameras":[{"id":"f1","protocol":"srt","receive_mode":"listen","ip":"127.0.0.1",)"
            R"("port":)" +
            std::to_string(srt) + R"(,"parameters":[{"name":"passphrase","value":")" + passphrase +
            R"("},{"name":"tarvex-srt-password-path","value":"none"}]}]}})"
            "\n");
  ASSERT_TRUE(test::WaitFor([&] { return Logged(RtspListeningLine(rtsp)); }, 30s)) << MainLog();
  ASSERT_TRUE(test::WaitFor(
      [&] { return !test::Run("/usr/bin/ss", {"-lunH", "sport = :" + std::to_string(srt)}).output.empty(); }, 30s))
      << MainLog();

  // SRT callers libsrt itself refuses: a wrong passphrase (with a
  // percent-encoded password in the stream id), then none at all.
  const std::string url = "srt://127.0.0.1:" + std::to_string(srt) + "?streamid=live/c1%3Fsrtauth%3Du:pw-in-id";
  for (const std::string& caller : {url + "&passphrase=wrong-passphrase-7", url}) {
    test::Run("/bin/sh", {"-c", "sleep 3 | exec /usr/bin/timeout 4 /usr/bin/srt-live-transmit -q file://con '" + caller + "'"}, 20s);
  }
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return Logged("W: refused SRT handshake from 127.0.0.1:") &&
               Logged("streamid=[live/c1%3Fsrtauth%3D***]: 1010 - Incorrect passphrase");
      },
      20s))
      << MainLog();
  // A caller refused again within the window is counted, not logged.
  test::Run("/bin/sh", {"-c", "sleep 3 | exec /usr/bin/timeout 4 /usr/bin/srt-live-transmit -q file://con '" + url + "'"}, 20s);
  // Random datagrams name socket ids that do not exist, which libsrt drops
  // without a word; garbage addressed to the listener (socket id 0) is
  // refused, one line for its sender.
  SendUdp(srt, RandomBytes(4 << 20, 7));
  std::string to_listener = RandomBytes(64 * 1316, 13);
  for (size_t at = 0; at < to_listener.size(); at += 1316) {
    to_listener[at] = static_cast<char>(0x80);
    to_listener.replace(at + 12, 4, 4, '\0');
  }
  SendUdp(srt, to_listener, "127.0.0.2");
  EXPECT_TRUE(test::WaitFor(
      [&] { return Logged("W: refused SRT handshake from 127.0.0.2:"); }, 20s))
      << MainLog();

  // RTSP garbage: one line of bytes of every value.
  std::string garbage = RandomBytes(130, 11);
  for (char& c : garbage) {
    if (c == '\n' || c == '\r') c = 'x';
  }
  SendTcp(rtsp, garbage + "\r\n\r\n");
  EXPECT_TRUE(test::WaitFor([&] { return Logged("unable to parse request line for ["); }, 20s)) << MainLog();

  // Management requests carrying their hash, logged at verbose.
  const test::RunResult hashed =
      test::Run("/bin/sh", {"-c", "printf 'abc/%s' m4nage | openssl md5 -binary | base64"}, 30s);
  const std::string hash = hashed.output.substr(0, hashed.output.find_first_of("\r\n"));
  ASSERT_EQ(hash.size(), 24u);
  const std::string base = "http://127.0.0.1:" + std::to_string(manage);
  for (const std::string& path : {"/manage/server_status?salt=abc&hash=" + hash,
                                  "/manage/dvr/cleanup/live/s?salt=abc&hash=" + hash + "&target_depth=5"}) {
    test::Run("/usr/bin/curl", {"-s", "-o", "/dev/null", "--max-time", "10", base + path}, 20s);
  }
  ASSERT_TRUE(test::WaitFor([&] { return Logged("processing request url='/manage/server_status?salt=abc&hash=***'"); },
                            20s))
      << MainLog();
  Stop();

  ExpectNoSecretInAnyLog({passphrase, "wrong-passphrase-7", "pw-in-id", hash, "m4nage"}, true);
  const std::string log = MainLog();
  EXPECT_NE(log.find("\\x"), std::string::npos) << "the RTSP bytes are shown escaped";
  // Three refusals of one address, about 3 s apart, the last two for the
  // same reason: each reason has its line, and the window of 10 s keeps the
  // repeated one out of the log (unless the machine stalled between).
  EXPECT_EQ(test::CountOccurrences(log, "]: 1010 - Incorrect passphrase"), 1u) << log;
  const size_t again = test::CountOccurrences(log, "]: 1011 - Password required or unexpected");
  EXPECT_GE(again, 1u);
  EXPECT_LE(again, 2u) << log;
  EXPECT_EQ(test::CountOccurrences(log, "refused SRT handshake from 127.0.0.2:"), 1u) << log;
  EXPECT_NE(log.find("streamid=[(none)]: not an SRT handshake"), std::string::npos) << log;
}

// Each kind of login, used: an RTMP publisher's rtmpauth, HTTP viewers
// whose URLs carry rtmpauth=, token= and hash= (players handed the
// publisher's URL), an RTMP player with rtmpauth in its app, and a signed
// management request. No log of the server holds one of the values.
TEST_F(OperatorChecksProgramTest, UsedLoginsLeaveNoCredentialInAnyLog) {
  SetUpRtmpInterfaces();
  int manage = OtherPort();
  while (manage == rtmp_plain_ || manage == rtmp_tls_) manage = OtherPort();
  const std::string token = "tok-M4NAGE-55";
  Start(BaseConf() + "logging = debug\nlog_access = true\nlog_sessions = true\nmanagement_port = " +
            std::to_string(manage) + "\nmanagement_listen_interfaces = 127.0.0.1\nmanagement_token = " + token +
            "\nmanagement_log_access = true\n",
        R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"m1","interfaces":[{"ip":"127.0.0.1","port":)" +
            std::to_string(rtmp_plain_) +
            R"(}],"login":"pub","password":"pub-PASS-91","duration":1,"chunk_count":4,"protocols":["HLS","RTMP"]}}})"
            "\n");
  ASSERT_TRUE(test::WaitFor([&] { return Logged(RtmpListeningLine()); }, 30s)) << MainLog();
  const std::string rtmp = "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/t";
  test::ChildProcess publisher(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=size=320x180:rate=25", "-c:v", "libx264", "-preset", "ultrafast",
                                 "-g", "25", "-t", "40"},
                                {"-rtmp_app", "live?rtmpauth=pub:pub-PASS-91", "-f", "flv", rtmp}),
      dir_.File("publisher.out"));
  ASSERT_TRUE(test::WaitFor([&] { return Logged("RTMP publish started: stream='live/t'"); }, 30s)) << MainLog();
  const std::string http = "http://127.0.0.1:" + std::to_string(port_) + "/live/t/playlist.m3u8";
  ASSERT_TRUE(test::WaitFor(
      [&] { return test::Run("/usr/bin/curl", {"-s", "-f", "-o", "/dev/null", "--max-time", "5", http}, 20s).exit_code == 0; },
      40s))
      << MainLog();
  for (const char* query : {"?rtmpauth=pub:view-PASS-92", "?token=view-TOKEN-93", "?salt=abc&hash=view-HASH-94"}) {
    test::Run("/usr/bin/curl", {"-s", "-o", "/dev/null", "--max-time", "5", http + query}, 20s);
  }
  test::Run("/usr/bin/ffmpeg",
            {"-hide_banner", "-nostdin", "-loglevel", "error", "-rtmp_app", "live?rtmpauth=pub:play-PASS-95", "-i",
             rtmp, "-t", "1", "-f", "null", "-"},
            40s);
  const test::RunResult hashed =
      test::Run("/bin/sh", {"-c", "printf 'salt77/%s' '" + token + "' | openssl md5 -binary | base64"}, 30s);
  const std::string hash = hashed.output.substr(0, hashed.output.find_first_of("\r\n"));
  ASSERT_EQ(hash.size(), 24u);
  const test::RunResult managed =
      test::Run("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                  "http://127.0.0.1:" + std::to_string(manage) + "/manage/server_status?salt=salt77&hash=" + hash},
                20s);
  EXPECT_EQ(managed.output, "200");
  publisher.Signal(SIGKILL);
  publisher.Wait(10s);
  Stop();

  // The viewers' requests were logged, masked.
  const std::string access = test::ReadFile(log_ + "/access.log");
  for (const char* masked : {"rtmpauth=***", "token=***", "hash=***"}) {
    EXPECT_NE(access.find(masked), std::string::npos) << masked << "\n" << access;
  }
  // tarvex.log, access.log, sessions.log, management_access.log at least.
  EXPECT_GE(ExpectNoSecretInAnyLog({"pub-PASS-91", "view-PASS-92", "view-TOKEN-93", "view-HASH-94", "play-PASS-95",
                                    hash, token},
                                   false),
            4u);
}

}  // namespace
