// MPEG-TS over SRT from the real server: an ffmpeg encoder publishes over
// RTMP and the Debian ffprobe meets the output, as a listener the output
// calls (push, with and without a passphrase) or as a caller of the
// output's own listening socket, which serves one caller at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "mpegts_out_fixture.h"

namespace {

using namespace std::chrono_literals;

class SrtOutProgramTest : public test::MpegtsOutProgramTest {
 protected:
  // Configuration lines opening the management API on a free port.
  std::string Management() {
    management_port_ = test::FreeTcpPort();
    return "management_listen_interfaces = 127.0.0.1\nmanagement_port = " + std::to_string(management_port_) + "\n";
  }
  std::string SenderStats() {
    return test::Run("/usr/bin/curl",
                     {"-s", "--max-time", "5",
                      "http://127.0.0.1:" + std::to_string(management_port_) + "/manage/srt_sender_stats"},
                     10s)
        .output;
  }
  int management_port_ = 0;
};

TEST_F(SrtOutProgramTest, PushReachesAListeningProberWithTheSamePassphraseOnly) {
  const int out = test::FreeTcpPort();
  StartWithOutput(out, "srt",
                  R"(,"send_mode":"push","parameters":[{"name":"passphrase","value":"0123456789abc"}])");
  Publish("live", 50, {}, "", "cam");
  const std::string base = "srt://127.0.0.1:" + std::to_string(out) + "?mode=listener";
  // A failed call is retried at the next settings pass, about 6 s later.
  const test::RunResult probe = ProbeUntilProgram(base + "&passphrase=0123456789abc", 60s);
  ASSERT_EQ(probe.exit_code, 0) << probe.output << MainLog();
  EXPECT_NE(probe.output.find("service_name=\"Svc\""), std::string::npos) << probe.output;

  // Another passphrase: the handshake fails and the prober gets nothing
  // within a few of the output's retries.
  const test::RunResult wrong = test::Run(
      "/usr/bin/timeout", {"20", "/usr/bin/ffprobe", "-v", "error", "-show_programs", base + "&passphrase=wrongwrongwrong"},
      30s);
  EXPECT_EQ(wrong.output.find("program_num"), std::string::npos) << wrong.output;
}

TEST_F(SrtOutProgramTest, ListenServesOneCallerAtATimeAndListensAgain) {
  const int out = test::FreeTcpPort();
  StartWithOutput(out, "srt", R"(,"send_mode":"listen")", Management());
  Publish("live", 50, {}, "", "cam");
  const std::string url = "srt://127.0.0.1:" + std::to_string(out) + "?mode=caller";
  const test::RunResult probe = ProbeUntilProgram(url, 60s);
  ASSERT_EQ(probe.exit_code, 0) << probe.output << MainLog();
  EXPECT_NE(probe.output.find("id=\"0x100\""), std::string::npos) << probe.output;

  // One caller holds the output for 12 s; a second one meanwhile gets no
  // stream.
  test::ChildProcess holder("/usr/bin/ffmpeg",
                            {"-hide_banner", "-nostdin", "-v", "error", "-i", url, "-t", "12", "-f", "null", "-"},
                            dir_.File("holder.out"));
  // While it is served the output's own entry is connected, with the
  // library's send counters.
  std::string stats;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        stats = SenderStats();
        return stats.find("{\"SrtSenders\":[{\"id\":\"127.0.0.1:" + std::to_string(out) + "\",\"state\":\"connected\"") !=
                   std::string::npos &&
               stats.find("\"packetsSent\":") != std::string::npos;
      },
      10s))
      << stats;
  const test::RunResult second = test::Run(
      "/usr/bin/timeout", {"4", "/usr/bin/ffprobe", "-v", "error", "-show_programs", url + "&connect_timeout=2000"},
      20s);
  EXPECT_EQ(second.output.find("program_num"), std::string::npos) << second.output;
  EXPECT_EQ(holder.Wait(30s), 0);
  // The output listens again at once after its caller left.
  const test::RunResult after = ProbeUntilProgram(url, 20s);
  EXPECT_EQ(after.exit_code, 0) << after.output << MainLog();
}

}  // namespace

namespace {

TEST_F(SrtOutProgramTest, MultipointListenerServesParallelCallersTheStreamTheyName) {
  const int out = test::FreeTcpPort();
  out_app_ = " {STREAM_ID}";
  out_stream_ = "{STREAM_ID}\t";
  StartWithOutput(out, "srt", R"(,"send_mode":"listen")", "srt_multipoint_listener_enabled = true\n" + Management());
  Publish("live", 50, {}, "", "cam");
  const std::string base = "srt://127.0.0.1:" + std::to_string(out) + "?mode=caller&streamid=";
  ASSERT_EQ(ProbeUntilProgram(base + "live/cam", 60s).exit_code, 0) << MainLog();

  // Two callers at once, each with its own sender.
  test::RunResult first, second;
  std::thread a([&] { first = ProbeUntilProgram(base + "live/cam", 30s); });
  std::thread b([&] { second = ProbeUntilProgram(base + "/live/cam?x=1", 30s); });
  a.join();
  b.join();
  EXPECT_EQ(first.exit_code, 0) << first.output;
  EXPECT_EQ(second.exit_code, 0) << second.output;

  // A caller held for a few seconds shows in the management API as the
  // listener's address, an arrow and the caller's address.
  {
    test::ChildProcess holder(
        "/usr/bin/ffmpeg",
        {"-hide_banner", "-nostdin", "-v", "error", "-i", base + "live/cam", "-t", "6", "-f", "null", "-"},
        dir_.File("holder.out"));
    std::string stats;
    EXPECT_TRUE(test::WaitFor(
        [&] {
          stats = SenderStats();
          return stats.find("\"id\":\"127.0.0.1:" + std::to_string(out) + "->127.0.0.1:") != std::string::npos &&
                 stats.find("\"packetsSent\":") != std::string::npos;
        },
        20s))
        << stats;
    EXPECT_EQ(holder.Wait(30s), 0);
  }

  test::Run("/usr/bin/timeout", {"6", "/usr/bin/ffprobe", "-v", "error", "-show_programs", base + "live/nope"}, 20s);
  EXPECT_TRUE(test::WaitFor([&] { return Logged("requested stream doesn't exist s="); }, 10s)) << MainLog();
  EXPECT_TRUE(Logged("streamid=/live/nope")) << MainLog();
}

}  // namespace

namespace {

TEST_F(SrtOutProgramTest, ReportedCallerIsAViewerSessionInTheSessionsLog) {
  const int out = test::FreeTcpPort();
  StartWithOutput(out, "srt",
                  R"(,"send_mode":"listen","parameters":[{"name":"tarvex-srt-report-stream-name","value":"/live/cam"}])",
                  "log_sessions = file\n");
  Publish("live", 50, {}, "", "cam");
  const std::string url = "srt://127.0.0.1:" + std::to_string(out) + "?mode=caller";
  ASSERT_EQ(ProbeUntilProgram(url, 60s).exit_code, 0) << MainLog();
  EXPECT_TRUE(Logged("report SRT session stats for ip='127.0.0.1' s='127.0.0.1:" + std::to_string(out) +
                     "/live/cam' sid="))
      << MainLog();
  // The session ends with the caller and is logged then.
  EXPECT_TRUE(test::WaitFor([&] { return test::ReadFile(log_ + "/sessions.log").find("/live/cam") != std::string::npos; },
                            20s))
      << test::ReadFile(log_ + "/sessions.log") << MainLog();
}

}  // namespace

namespace {

TEST_F(SrtOutProgramTest, RendezvousMeetsAPeerOnAnotherLoopbackAddress) {
  // Both rendezvous peers use one port number, so on one host they differ
  // by address: srt-live-transmit binds 127.0.0.2 and calls 127.0.0.1, the
  // output binds 127.0.0.1 and calls 127.0.0.2. (ffprobe's own rendezvous
  // binds every address and ends up meeting itself.) The peer is up first;
  // it keeps retrying until the output calls.
  const int port = test::FreeTcpPort();
  const std::string received = dir_.File("rendezvous.ts");
  test::ChildProcess peer("/bin/sh",
                          {"-c", "exec /usr/bin/srt-live-transmit -q 'srt://127.0.0.1:" +
                                     std::to_string(port) + "?mode=rendezvous&adapter=127.0.0.2' file://con > '" +
                                     received + "'"},
                          dir_.File("peer.out"));
  out_ip_ = "127.0.0.2";
  StartWithOutput(port, "srt",
                  R"(,"send_mode":"rendezvous","rendezvous_ip":"127.0.0.1","rendezvous_port":)" + std::to_string(port));
  Publish("live", 50, {}, "", "cam");
  EXPECT_TRUE(test::WaitFor([&] { return test::ReadFile(received).size() > 400u * 188; }, 60s))
      << test::ReadFile(dir_.File("peer.out")) << MainLog();
  EXPECT_TRUE(Logged("srt://127.0.0.2:" + std::to_string(port) + "' (127.0.0.2) mode='rendezvous'")) << MainLog();
  // A still copy: the peer goes on writing.
  const std::string copy = dir_.File("copy.ts");
  test::WriteFile(copy, test::ReadFile(received));
  const test::RunResult probe = test::Run(
      "/usr/bin/ffprobe", {"-v", "quiet", "-show_entries", "stream=codec_name", "-of", "csv=p=0", copy}, 30s);
  EXPECT_NE(probe.output.find("h264"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("aac"), std::string::npos) << probe.output;
}

}  // namespace
