#pragma once
// The real server with app "live" published over RTMP and one MPEG-TS
// output from live/cam in its rules file ("UDPSenderSettings").
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "live_http_fixture.h"

namespace test {

class MpegtsOutProgramTest : public LiveHttpTest {
 protected:
  // One output u1 to 127.0.0.1:port from out_app_/out_stream_; extra: more members of
  // the output; conf: more configuration lines.
  void StartWithOutput(int port, const std::string& protocol, const std::string& extra,
                       const std::string& conf = "") {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(
        rules,
        R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":"127.0.0.1","port":)" +
            std::to_string(rtmp_plain_) +
            R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"],"apps":[)"
            R"({"app":"live","duration":2,"protocols":["HLS","RTMP"]}]},)"
            R"("UDPSenderSettings":{"hash":"o1","settings":[{"id":"u1","ip":")" + out_ip_ + R"(","port":)" +
            std::to_string(port) + R"(,"protocol":")" + protocol + "\"" + extra +
            R"(,"src":[{"app":")" + out_app_ + R"(","stream":")" + out_stream_ + R"(","pmt_pid":4096,"v_pid":256,"a_pid":257,"program_number":1,)"
            R"("service_type":1,"provider_name":"Prov","service_name":"Svc"}]}]}}}
)");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = debug\nmax_cache_size = 128\n" + conf);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(),
        std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
  }

  // The output's target address and its one source.
  std::string out_ip_ = "127.0.0.1";
  std::string out_app_ = "live";
  std::string out_stream_ = "cam";

  // ffprobe -show_programs -show_streams (flat) of url until it shows the
  // program with both streams, or the time is up.
  test::RunResult ProbeUntilProgram(const std::string& url, std::chrono::seconds within) {
    test::RunResult probe;
    test::WaitFor(
        [&] {
          probe = test::Run("/usr/bin/ffprobe",
                            {"-v", "error", "-show_programs", "-show_streams", "-of", "flat", url}, 30s);
          return probe.exit_code == 0 && probe.output.find("programs.program.0.program_num=1") != std::string::npos &&
                 probe.output.find("h264") != std::string::npos && probe.output.find("aac") != std::string::npos;
        },
        within);
    return probe;
  }
};

}  // namespace test
