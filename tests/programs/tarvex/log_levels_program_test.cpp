// The log levels table: what a line is written at, by what makes it. A
// client's mistake is a warning (its operator's to look at, never the
// server's failure), the server's own failures are errors, the ordinary
// course of a stream is info. Each row sends what makes its line on a
// connection of its own to the real server and reads the line's marker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_fixture.h"
#include "raw_client.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

struct LevelRow {
  const char* what;
  std::string request;  // sent as one piece; empty: the row's own steps
  std::string line;     // the line as written, marker first
};

std::string Rtsp(const std::string& method, const std::string& url, const std::string& headers = std::string()) {
  return method + " " + url + " RTSP/1.0\r\nCSeq: 1\r\n" + headers + "\r\n";
}

class LogLevelsProgramTest : public test::RtspServerTest {
 protected:
  // Sends one row's request on a new connection and reads what comes back.
  void Send(const LevelRow& row) {
    test::RawClient client(rtsp_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(row.request));
    client.ReadUntil("\r\n\r\n");
  }
};

// RTSP ingest and play: the client's mistakes, each kind once per interval
// on a connection, and the publish refusals naming the client by address
// and port as RTMP's do.
TEST_F(LogLevelsProgramTest, RtspClientMistakesAndRefusals) {
  StartServer(R"(,"apps":[{"app":"dark","protocols":[]}])");
  const std::string base = "rtsp://127.0.0.1:" + std::to_string(rtsp_);
  const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                          "a=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n";
  const std::string announce_dark =
      "ANNOUNCE " + base + "/dark/cam RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
      std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
  const std::vector<LevelRow> rows = {
      // Ingest and play: the client's mistakes.
      {"unsupported method", Rtsp("BREW", base + "/live/cam"), "W: unsupported method BREW from client=127.0.0.1:"},
      {"setup of a stream not there", Rtsp("SETUP", base + "/live/cam/streamid=0", "Transport: RTP/AVP/TCP\r\n"),
       "W: SETUP of a stream that is not there, url=" + base + "/live/cam/streamid=0 client=127.0.0.1:"},
      {"no numeric CSeq", "OPTIONS " + base + "/ RTSP/1.0\r\nCSeq: one\r\n\r\n",
       "W: request OPTIONS without a numeric CSeq from client=127.0.0.1:"},
      {"another version", "OPTIONS " + base + "/ RTSP/2.0\r\nCSeq: 1\r\n\r\n",
       "W: request OPTIONS of another RTSP version than 1.0 from client=127.0.0.1:"},
      {"stream not found", Rtsp("DESCRIBE", base + "/live/none"),
       "W: Stream Not Found " + base + "/live/none, client=127.0.0.1:"},
      {"unknown session", Rtsp("TEARDOWN", base + "/live/cam", "Session: nosuch\r\n"),
       "W: TEARDOWN for unknown session 'nosuch' from client=127.0.0.1:"},
      // A refused publish names the client with its port.
      {"publish to an application with no outputs", announce_dark,
       "W: RTSP publish refused: stream='dark/cam' client=127.0.0.1:"},
  };
  for (const LevelRow& row : rows) {
    SCOPED_TRACE(row.what);
    Send(row);
    EXPECT_TRUE(test::WaitFor([&] { return Logged(row.line); }, 10s)) << MainLog();
  }
  // The port follows the address: "client=127.0.0.1:" then digits.
  const std::string log = MainLog();
  const size_t refused = log.find("RTSP publish refused: stream='dark/cam' client=127.0.0.1:");
  ASSERT_NE(refused, std::string::npos);
  const char after = log[refused + std::string("RTSP publish refused: stream='dark/cam' client=127.0.0.1:").size()];
  EXPECT_TRUE(after >= '0' && after <= '9') << log.substr(refused, 120);

  // A client repeating one mistake on its connection: one line, the rest
  // counted into the next.
  test::RawClient repeating(rtsp_);
  ASSERT_TRUE(repeating.ok());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(repeating.Send(Rtsp("FROBNICATE", base + "/live/cam")));
    repeating.ReadUntil("\r\n\r\n");
  }
  EXPECT_EQ(test::CountOccurrences(MainLog(), "unsupported method FROBNICATE"), 1u) << MainLog();
  EXPECT_EQ(MainLog().find(" E: "), std::string::npos) << MainLog();
}

}  // namespace
