// What the real server does with clients that never finish a request or
// send one it cannot parse: a header that trickles in is cut off one
// timeout after its first byte, and malformed requests are the client's
// fault (400, a verbose line), not the server's. Real peers: a python client
// sending a byte a second, raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "raw_client.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class HttpRequestLimitsTest : public test::ProgramDirsTest {
 protected:
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGINT);
      EXPECT_EQ(server_->Wait(10s), 0) << MainLog();
    }
  }
  void Start(const std::string& settings) {
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\n" + settings);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 20s)) << MainLog();
  }
  // Error lines written after offset of the main log.
  std::string ErrorLinesAfter(size_t offset) const {
    std::istringstream lines(MainLog().substr(offset));
    std::string errors;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("E: ") != std::string::npos) errors += line + "\n";
    }
    return errors;
  }

  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(HttpRequestLimitsTest, TrickledHeaderEndsOneTimeoutAfterItsFirstByte) {
  Start("client_inactivity_timeout = 3\n");
  const size_t log_start = MainLog().size();
  // Without one deadline per request each byte would keep these alive until
  // their 16 KB buffers filled (hours at this pace).
  const test::RunResult run = test::Run(
      "/usr/bin/python3",
      {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/http_trickle_client.py", std::to_string(port_), "100",
       "15"},
      60s);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::istringstream lines(run.output);
  int closed = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string what;
    int index = -1;
    double seconds = -1;
    words >> what >> index >> seconds;
    ASSERT_EQ(what, "closed") << line;
    // Whole wall-clock seconds: the third or fourth byte is the first past
    // the deadline.
    EXPECT_GE(seconds, 1.9) << line;
    EXPECT_LE(seconds, 6.5) << line;
    ++closed;
  }
  EXPECT_EQ(closed, 100) << run.output;
  // Bytes of an unfinished request are no activity, so the worker's
  // inactivity sweep (every 5 s) may find a client first when the byte that
  // meets its deadline comes late on a loaded machine; either way it ends
  // within the bounds above, and each end is a verbose line, not an error.
  const std::string log = MainLog();
  EXPECT_EQ(test::CountOccurrences(log, "request not complete") + test::CountOccurrences(log, "closing inactive session="),
            100u)
      << log;
  EXPECT_EQ(ErrorLinesAfter(log_start), "");
}

TEST_F(HttpRequestLimitsTest, DeadlineIsPerRequest) {
  Start("client_inactivity_timeout = 3\n");
  test::RawClient client(port_);
  ASSERT_TRUE(client.ok());
  // Slow but within the deadline: answered.
  ASSERT_TRUE(client.Send("GET /crossdomain.xml HTTP/1.1\r\n"));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(client.Send("Host: a\r\n\r\n"));
  EXPECT_NE(client.ReadUntil("</cross-domain-policy>\n").find("200 OK"), std::string::npos);
  // The kept connection waits for its next request past the first one's
  // deadline; that request gets a deadline of its own.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(client.Send("GET /crossdomain.xml HT"));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(client.Send("TP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_NE(client.ReadUntil("</cross-domain-policy>\n").find("200 OK"), std::string::npos);
}

TEST_F(HttpRequestLimitsTest, MalformedRequestsAreBadRequests) {
  Start("");
  const size_t log_start = MainLog().size();
  const std::vector<std::string> requests = {
      std::string("\x01\x02\x03 garbage\r\n\r\n"),
      "GET /x HTTP/1.1 extra\r\nHost: a\r\n\r\n",
      "GET /x HTTP/1.x\r\nHost: a\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost a\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\0b\r\n\r\n"s,
      "GET /a\0b HTTP/1.1\r\nHost: a\r\n\r\n"s,
      "GET /x HTTP/1.1\r\nHost: a\r\nX-\0: 1\r\n\r\n"s,
      // RFC 9112 §3.2: exactly one Host in HTTP/1.1; §2.3: major version 1.
      "GET /crossdomain.xml HTTP/1.1\r\n\r\n",
      "GET /crossdomain.xml HTTP/1.1\r\nUser-Agent: u\r\n\r\n",
      "GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /crossdomain.xml HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
      "GET /crossdomain.xml HTTP/9.9\r\nHost: a\r\n\r\n",
      "GET /crossdomain.xml HTTP/2.0\r\nHost: a\r\n\r\n",
      "GET /crossdomain.xml HTTP/0.9\r\nHost: a\r\n\r\n",
  };
  for (const std::string& request : requests) {
    test::RawClient client(port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(request));
    bool closed = false;
    const std::string answer = client.ReadUntil("\n\n\n", &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << testing::PrintToString(request) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(closed) << testing::PrintToString(request);
  }
  EXPECT_TRUE(test::WaitFor(
      [&] {
        const std::string log = MainLog();
        size_t count = 0;
        for (size_t at = log.find("V: malformed request from client s="); at != std::string::npos;
             at = log.find("V: malformed request from client s=", at + 1)) {
          ++count;
        }
        return count == requests.size();
      },
      5s))
      << MainLog();
  EXPECT_EQ(ErrorLinesAfter(log_start), "");
}


TEST_F(HttpRequestLimitsTest, OversizedHeaderIsTheClientsFault) {
  Start("");
  const size_t log_start = MainLog().size();
  // Over the 16 KB request buffer: no server error, and curl reads the
  // answer before the connection closes.
  const test::RunResult run =
      test::Run("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "20", "-H",
                                  "X-Big: " + std::string(20000, 'a'),
                                  "http://127.0.0.1:" + std::to_string(port_) + "/crossdomain.xml"},
                30s);
  EXPECT_EQ(run.output, "431");
  EXPECT_TRUE(test::WaitFor([&] { return Logged("request header over 16384 bytes"); }, 5s)) << MainLog();
  EXPECT_EQ(ErrorLinesAfter(log_start), "");
}

}  // namespace
