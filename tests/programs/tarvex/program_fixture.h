#pragma once
// A scratch installation for a test that runs the real server: its own
// configuration, log and cache directories and a port of its own (tests run
// side by side), and the main log to read.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace test {

class ProgramDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = dir_.File("conf");
    log_ = dir_.File("log");
    cache_ = dir_.File("cache");
    for (const std::string& path : {conf_, log_, cache_}) std::filesystem::create_directories(path);
    port_ = FreeTcpPort();
  }
  std::string MainLog() const { return ReadFile(log_ + "/tarvex.log"); }
  // Which of secrets (tokens, signs, key ids, passwords the test used) any
  // log of the server holds, with the file and the first line holding it:
  // "" when none does.
  std::string SecretsInLogs(const std::vector<std::string>& secrets) const {
    std::string found;
    for (const char* name : {"tarvex.log", "access.log", "sessions.log"}) {
      const std::string text = ReadFile(log_ + "/" + name);
      for (const std::string& secret : secrets) {
        const size_t at = secret.empty() ? std::string::npos : text.find(secret);
        if (at == std::string::npos) continue;
        const size_t start = text.rfind('\n', at);
        const size_t from = start == std::string::npos ? 0 : start + 1;
        found += "'" + secret + "' in " + name + ": " + text.substr(from, text.find('\n', at) - from) + "\n";
      }
    }
    return found;
  }
  // The value of "qorAuthSign=..." in query as sent and as the server
  // reads it (percent-decoded): both to look for in the logs.
  static std::vector<std::string> SignForms(const std::string& query) {
    const size_t at = query.find("qorAuthSign=");
    if (at == std::string::npos) return {};
    const size_t start = at + 12;
    const std::string sign = query.substr(start, query.find('&', start) - start);
    std::string decoded;
    for (size_t i = 0; i < sign.size(); ++i) {
      if (sign[i] == '%' && i + 2 < sign.size()) {
        decoded += static_cast<char>(std::stoi(sign.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += sign[i];
      }
    }
    return {sign, decoded};
  }
  bool Logged(const std::string& text) const { return MainLog().find(text) != std::string::npos; }
  // Logged once the server is published and prepared: a stop request before
  // then ends the process with exit code 1 by design.
  std::string ListeningLine() const { return "listening '*:" + std::to_string(port_) + "' (plain)"; }
  // Logged by the "rtmp" thread once the rules' RTMP interface (127.0.0.1,
  // rtmp_plain_) is bound. That comes after the HTTP line: a publisher
  // started on the HTTP line alone may find the port still closed (seen
  // with a sanitized server on a busy machine).
  std::string RtmpListeningLine() const { return RtmpListeningLine(rtmp_plain_); }
  // The same line for another RTMP port of the rules on 127.0.0.1.
  static std::string RtmpListeningLine(int port) {
    return "listening '127.0.0.1:" + std::to_string(port) + "' (rtmp)";
  }
  // Logged by the "rtsp" thread once an RTSP interface on 127.0.0.1 is bound.
  static std::string RtspListeningLine(int port) { return "listening '127.0.0.1:" + std::to_string(port) + "'"; }
  bool ListeningWithRtmp() const { return Logged(ListeningLine()) && Logged(RtmpListeningLine()); }

  // The two RTMP listening ports (plain, TLS) and a self-signed
  // certificate for the TLS one at rtmp_cert_ + ".crt" / ".key".
  void SetUpRtmpInterfaces() {
    do rtmp_plain_ = FreeTcpPort();
    while (rtmp_plain_ == port_);
    do rtmp_tls_ = FreeTcpPort();
    while (rtmp_tls_ == port_ || rtmp_tls_ == rtmp_plain_);
    rtmp_cert_ = dir_.File("rtmp");
    // The key is shared by every case; the certificate (valid two days) is
    // made fresh, which is cheap.
    ASSERT_TRUE(SharedRsaKey("rtmp localhost", rtmp_cert_ + ".key"));
    ASSERT_EQ(test::Run("/usr/bin/openssl", {"req", "-x509", "-key", rtmp_cert_ + ".key", "-days", "2", "-subj",
                                             "/CN=localhost", "-out", rtmp_cert_ + ".crt"},
                        std::chrono::seconds(60))
                  .exit_code,
              0);
  }

  TempDir dir_;
  std::string conf_, log_, cache_;
  int port_ = 0;
  int rtmp_plain_ = 0, rtmp_tls_ = 0;
  std::string rtmp_cert_;
};

// The movies the VOD tests serve (H.264 + AAC), each encoded once for all
// of them (FfmpegFixture) and copied to destination.
inline ::testing::AssertionResult MakeShortVodMovie(const std::string& destination) {  // 4 s of 320x240
  std::string error;
  if (FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                     "sine=frequency=440", "-t", "4", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a",
                     "aac", "-shortest"},
                    "mp4", destination, &error))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << error;
}

inline ::testing::AssertionResult MakeLongVodMovie(const std::string& destination) {  // 20 s of 640x360
  std::string error;
  if (FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=d=20:s=640x360:r=25", "-f", "lavfi", "-i",
                     "sine=d=20", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-shortest"},
                    "mp4", destination, &error))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << error;
}

// A server with one RTMP and one RTSP interface on 127.0.0.1 (ports of
// their own), for the RTSP tests.
class RtspServerTest : public ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    do rtsp_ = FreeTcpPort();
    while (rtsp_ == port_);
    do rtmp_ = FreeTcpPort();
    while (rtmp_ == port_ || rtmp_ == rtsp_);
  }
  void TearDown() override { StopServer(); }
  // rtmp_members: more members of RtmpSettings (credentials, apps);
  // members: more sections of the rules; conf: more lines of tarvex.conf.
  // Returns once the HTTP, RTSP and RTMP listeners are bound.
  void StartServer(const std::string& rtmp_members = std::string(), const std::string& members = std::string(),
                   const std::string& conf = std::string(),
                   const std::string& protocols = "\"HLS\",\"RTMP\",\"RTSP\"") {
    const std::string rules = dir_.File("rules.json");
    WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":["
                     "{\"ip\":\"127.0.0.1\",\"port\":" +
                         std::to_string(rtmp_) + "}],\"duration\":2,\"chunk_count\":5,\"protocols\":[" + protocols +
                         "]" + rtmp_members +
                         "},\"RtspSettings\":{\"hash\":\"t1\",\"interfaces\":[{\"ip\":\"127.0.0.1\",\"port\":" +
                         std::to_string(rtsp_) + "}]}" + members + "}}\n");
    WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                          "\nlogging = verbose\nmax_cache_size = 64\n" + conf);
    server_ = std::make_unique<ChildProcess>(
        TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    // The RTMP listener, which publishers dial, is bound by a thread of its
    // own, not by the RTSP one.
    ASSERT_TRUE(WaitFor(
        [&] {
          return Logged(ListeningLine()) && Logged(RtspListeningLine(rtsp_)) && Logged(RtmpListeningLine(rtmp_));
        },
        std::chrono::seconds(30)))
        << MainLog();
  }
  void StopServer() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(std::chrono::seconds(20)), 0) << MainLog();
    server_.reset();
  }

  int rtsp_ = 0;
  int rtmp_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace test
