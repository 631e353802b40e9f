// The HTTP/2 connection against real peers over TLS on loopback: the exact
// bytes of the handshake (openssl s_client), nghttp and curl, the raw-frame
// client h2_client.py for every protocol error and for WHIP bodies, floods
// by a client that stops reading, and the memory a stream of skipped frames
// may cost.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/core/http2/h2_harness.h"

namespace {

using namespace std::chrono_literals;
using h2test::ClientRun;
using h2test::H2Test;

const char kServerSettings[] = "000018040000000000000100001000000300000020000600001000000400000000000000040100000000";
const char kServerSettingsWhip[] =
    "00001804000000000000010000100000030000002000060000100000040000ffff000000040100000000";
const char kPreface[] = "PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n";
const char kClientSettings[] = "\\x00\\x00\\x00\\x04\\x00\\x00\\x00\\x00\\x00";

// What the server writes to openssl s_client sending bytes (printf
// escapes) and holding the connection open for three seconds (the TLS
// handshake and the answer of a sanitized server on a busy machine did not
// always fit in one).
std::string ServerBytes(int port, const std::string& bytes) {
  const test::RunResult run = test::Run(
      "/bin/bash",
      {"-c", "(printf '" + bytes + "'; sleep 3) | openssl s_client -quiet -no_ign_eof -alpn h2 -connect 127.0.0.1:" +
                 std::to_string(port) + " 2>/dev/null | xxd -p | tr -d '\\n'"},
      30s);
  return run.output;
}

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(H2Test, HandshakeBytesArePinned) {
  StartServer();
  struct Case {
    const char* name;
    std::string sent;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"preface only: nothing before the client's SETTINGS", kPreface, ""},
      {"preface and SETTINGS", std::string(kPreface) + kClientSettings, kServerSettings},
      {"frame of 16385 bytes", std::string(kPreface) + kClientSettings + "\\x00\\x40\\x01\\x00\\x00\\x00\\x00\\x00\\x00",
       std::string(kServerSettings) + "0000080700000000007fffffff00000006"},
      {"PING", std::string(kPreface) + kClientSettings + "\\x00\\x00\\x08\\x06\\x00\\x00\\x00\\x00\\x0012345678",
       std::string(kServerSettings) + "0000080601000000003132333435363738"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServerBytes(Port(), c.sent), c.expected);
  }
}

TEST_F(H2Test, HandshakeWithWhipGrantsAStreamWindow) {
  StartServer("webrtc_whip_support = true\n");
  EXPECT_EQ(ServerBytes(Port(), std::string(kPreface) + kClientSettings), kServerSettingsWhip);
}

TEST_F(H2Test, NghttpSeesSettingsAndHttp11Required) {
  StartServer();
  const test::RunResult run = Bash("nghttp -nv " + Https("/crossdomain.xml") + " 2>&1", 30s);
  const std::string& out = run.output;
  for (const char* expected : {
           "recv SETTINGS frame <length=24, flags=0x00, stream_id=0>",
           "(niv=4)",
           "[SETTINGS_HEADER_TABLE_SIZE(0x01):4096]",
           "[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):32]",
           "[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):4096]",
           "[SETTINGS_INITIAL_WINDOW_SIZE(0x04):0]",
           "recv SETTINGS frame <length=0, flags=0x01, stream_id=0>",
           "(error_code=HTTP_1_1_REQUIRED(0x0d))",
       }) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
  }
  // The reset names the request's own stream.
  const size_t headers = out.find("send HEADERS frame <length=");
  ASSERT_NE(headers, std::string::npos) << out;
  const size_t id_at = out.find("stream_id=", headers);
  const std::string stream = out.substr(id_at + 10, out.find('>', id_at) - id_at - 10);
  EXPECT_NE(out.find("recv RST_STREAM frame <length=4, flags=0x00, stream_id=" + stream + ">"), std::string::npos)
      << out;
  EXPECT_EQ(test::CountOccurrences(out, "recv GOAWAY"), 0u) << out;
}

TEST_F(H2Test, CurlRepeatsOverHttp11AfterTheReset) {
  StartServer();
  const std::string body = dir_.File("body");
  const test::RunResult run =
      test::Run("/usr/bin/curl", {"-sk", "--http2", "--max-time", "20", "-o", body, "-w", "%{http_version}",
                                  Https("/crossdomain.xml")});
  EXPECT_EQ(run.output, "1.1");
  const std::string policy = test::ReadFile(body);
  EXPECT_EQ(policy.size(), 101u) << policy;
  EXPECT_NE(policy.find("cross-domain-policy"), std::string::npos) << policy;
}

struct ScenarioCase {
  const char* scenario;
  std::vector<std::string> tail;  // the last lines, in short form
  const char* logged = nullptr;   // a verbose line the server must have logged
};

void ExpectScenarios(const std::function<ClientRun(const std::string&)>& run, const std::function<std::string()>& log,
                     const std::vector<ScenarioCase>& cases) {
  for (const ScenarioCase& c : cases) {
    SCOPED_TRACE(c.scenario);
    const ClientRun result = run(c.scenario);
    EXPECT_EQ(result.exit_code, 0) << result.Text();
    EXPECT_EQ(result.Tail(c.tail.size()), c.tail) << result.Text();
    if (c.logged != nullptr) {
      EXPECT_NE(log().find(c.logged), std::string::npos) << c.logged;
    }
  }
}

TEST_F(H2Test, EveryClientFrameErrorHasItsAnswer) {
  StartServer();
  const std::vector<ScenarioCase> cases = {
      {"unknown_16384", {"SETTINGS ACK", "PING ACK", "close open"}},
      {"continuation_skipped", {"SETTINGS ACK", "PING ACK", "close open"}},
      {"frame_16385", {"SETTINGS ACK", "GOAWAY 6", "close eof"}},
      {"push_promise", {"GOAWAY 1", "close eof"}},
      {"headers_stream_0", {"GOAWAY 1", "close eof"}},
      {"headers_stream_2", {"GOAWAY 1", "close eof"}},
      {"stream_3_after_5", {"RST_STREAM 13 s=5", "GOAWAY 11", "close eof"}, "stream id gap detected for s="},
      {"same_stream_twice", {"RST_STREAM 13 s=1", "GOAWAY 11", "close eof"}},
      {"headers_without_end_headers", {"SETTINGS ACK", "GOAWAY 2", "close eof"}},
      {"undecodable_hpack", {"SETTINGS ACK", "GOAWAY 9", "close eof"}},
      // Past the announced list size: 431 on the stream, the connection
      // goes on.
      {"recognised_over_4096", {"SETTINGS ACK", "HEADERS", "PING ACK", "close open"}, "h2 request header list over 4096 bytes"},
      {"fifty_unrecognised", {"RST_STREAM 13 s=1", "PING ACK", "close open"}},
      {"settings_length_5", {"SETTINGS ACK", "GOAWAY 6", "close eof"}},
      {"second_settings_ack", {"SETTINGS ACK", "GOAWAY 1", "close eof"}},
      {"initial_window_2_31", {"SETTINGS ACK", "GOAWAY 3", "close eof"}},
      {"window_update_0_stream_0", {"SETTINGS ACK", "GOAWAY 1", "close eof"}},
      {"window_overflow", {"SETTINGS ACK", "GOAWAY 3", "close eof"}},
      {"priority_length_4", {"SETTINGS ACK", "GOAWAY 6", "close eof"}},
      {"ping_length_7", {"SETTINGS ACK", "GOAWAY 6", "close eof"}},
      {"ping_with_ack", {"SETTINGS ACK", "GOAWAY 1", "close eof"}},
      {"ping_on_stream_1", {"SETTINGS ACK", "GOAWAY 1", "close eof"}},
      {"rst_never_opened", {"SETTINGS ACK", "GOAWAY 1", "close eof"}},
      {"rst_closed_100", {"RST_STREAM 13 s=1", "PING ACK", "close open"}},
      {"rst_closed_101", {"RST_STREAM 13 s=1", "GOAWAY 11", "close eof"}},
      {"data_whip_off", {"SETTINGS ACK", "GOAWAY 1", "close eof"}},
      {"client_goaway", {"SETTINGS ACK", "GOAWAY 0", "close eof"}},
      {"bad_preface", {"close eof"}, "invalid h2 preface by s="},
      {"preface_bytewise", {"SETTINGS", "SETTINGS ACK", "PING ACK", "close open"}},
      // A later SETTINGS frame is acknowledged as well.
      {"later_settings_acknowledged", {"SETTINGS ACK", "SETTINGS ACK", "PING ACK", "close open"}},
  };
  ExpectScenarios([this](const std::string& name) { return RunClient(name); }, [this] { return Log(); },
                  cases);
  // A bad preface gets no frame at all.
  EXPECT_EQ(RunClient("bad_preface").Shorts(), std::vector<std::string>{"close eof"});
}

TEST_F(H2Test, WhipBodiesAreTakenWithinTheirLimits) {
  StartServer("webrtc_whip_support = true\n");
  const std::vector<ScenarioCase> cases = {
      {"whip_32_streams", {"SETTINGS ACK", "PING ACK", "close open"}},
      {"whip_33_streams", {"SETTINGS ACK", "GOAWAY 1", "close eof"}, "max stream count reached for s="},
      // One WINDOW_UPDATE of 33000 after the 33rd DATA frame: the ninth of
      // the third body. Each whole body is answered (no WHIP ingest runs
      // here: refused).
      {"whip_bodies",
       {"SETTINGS ACK", "HEADERS", "HEADERS", "WINDOW_UPDATE 33000", "HEADERS", "PING ACK", "close open"}},
      {"whip_body_16385", {"SETTINGS ACK", "GOAWAY 2", "close eof"}},
      {"get_with_body", {"SETTINGS ACK", "GOAWAY 2", "close eof"}},
  };
  ExpectScenarios([this](const std::string& name) { return RunClient(name); }, [this] { return Log(); },
                  cases);
}

// A client with a 4 KB receive buffer writes frames that each ask for an
// answer without reading any: once the socket's send buffer is full the
// output turns busy and the bound of each kind of waiting answer ends the
// connection long before 8 MB are written.
TEST_F(H2Test, FloodsOfAnswersEndTheConnection) {
  StartServer();
  struct Case {
    const char* scenario;
    const char* logged;
  };
  const Case cases[] = {
      {"flood_ping", "too many ping requests emitted by s="},
      {"flood_settings", "too many settings frames sent by s="},
      {"flood_window_update_0", "too many stream resets waiting for s="},
      {"flood_rst_closed", nullptr},
      {"flood_headers_rst", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // A small send buffer of its own keeps what the client counts as
    // written close to what reached the server, however slow the server is.
    const ClientRun run = RunClient(c.scenario, {"--rcvbuf", "4096", "--sndbuf", "65536"});
    const h2test::ClientLine* written = run.Find("written");
    ASSERT_NE(written, nullptr) << run.Text();
    EXPECT_EQ(written->Field("stopped"), "error") << run.Text();
    EXPECT_LT(std::stoll(written->Field("written")), 8ll * 1024 * 1024) << run.Text();
    const std::vector<std::string> tail = run.Tail(2);
    ASSERT_EQ(tail.size(), 2u);
    const bool goaway_then_close = (tail[0] == "GOAWAY 11" || tail[0] == "GOAWAY 1") && tail[1].rfind("close ", 0) == 0;
    const bool closed = tail[1] == "close eof" || tail[1] == "close reset";
    EXPECT_TRUE(goaway_then_close || closed) << run.Text();
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
  }
  EXPECT_TRUE(test::WaitFor([&] { return worker_->SessionCount() == 0; }, 20s));
}

TEST_F(H2Test, SkippedFramesCostNoMemory) {
  StartServer();
  // The first run warms what any connection allocates once.
  ASSERT_EQ(RunClient("unknown_16384").Tail(1), std::vector<std::string>{"close open"});
  const long before = RssKb();
  const ClientRun run = RunClient("skip_20mb", {}, 120s);
  const long after = RssKb();
  EXPECT_EQ(run.Tail(2), (std::vector<std::string>{"PING ACK", "close open"})) << run.Text();
  EXPECT_LT(after - before, 8 * 1024) << "RSS grew from " << before << " kB to " << after << " kB";
}

// The tail of a 16384-byte frame arrives in one TLS record with a PING: the
// read that completes the frame leaves the PING decrypted inside TLS, where
// no readiness event announces it.
TEST_F(H2Test, PingInTheTailOfATlsRecordIsAnswered) {
  StartServer();
  const ClientRun run = RunClient("ping_in_record_tail");
  EXPECT_EQ(run.Tail(2), (std::vector<std::string>{"PING ACK", "close open"})) << run.Text();
}

// Forty requests in forty TLS records, and a PING, arrive in one segment.
// The server reads TLS ahead, so they may all sit decrypted-to-be inside
// TLS after one receive, with nothing left for the socket to announce:
// every one is answered all the same, over as many events as it takes.
TEST_F(H2Test, RequestsReadAheadInOneReceiveAreAllAnswered) {
  StartServer();
  const ClientRun run = RunClient("records_40");
  const h2test::ClientLine* result = run.Find("answered");
  ASSERT_NE(result, nullptr) << run.Text();
  // Each stream ends (this worker routes nothing, so with a reset).
  EXPECT_EQ(result->Field("answered"), "40") << run.Text();
  EXPECT_EQ(result->Field("probe"), "true") << run.Text();
}

// The connection's last event time drives the worker's inactivity sweep.
TEST_F(H2Test, IdleConnectionIsEndedByTheInactivitySweep) {
  StartServer("client_inactivity_timeout = 1\n");
  const ClientRun run = RunClient("idle", {"--read-timeout", "30"});
  EXPECT_EQ(run.Tail(2), (std::vector<std::string>{"SETTINGS ACK", "close eof"})) << run.Text();
  EXPECT_TRUE(Logged("closing inactive session="));
  EXPECT_TRUE(test::WaitFor([&] { return worker_->SessionCount() == 0; }, 20s));
}

}  // namespace
