#pragma once
// The real server with the rules of the continuous-response checks: app
// "live" with MPEG-TS over HTTP and KWIQ, app "radio" with Icecast; curl
// reads endless responses with a time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "live_http_fixture.h"

namespace test {

using namespace std::chrono_literals;

class ContinuousTsProgramTest : public LiveHttpTest {
 protected:
  void StartContinuous() {
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"t1","interfaces":[{"ip":)"
                    R"("127.0.0.1","port":)" + std::to_string(rtmp_plain_) +
                        R"(}],"duration":2,"chunk_count":6,"protocols":["HLS","RTMP"],"apps":[)"
                        R"({"app":"live","duration":2,"protocols":["HLS","MPEG2TS","KWIQ","RTMP"]},)"
                        R"({"app":"radio","duration":2,"protocols":["ICECAST","RTMP"]}]}}}
)");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nlogging = verbose\nmax_cache_size = 128\n" + extra_conf_);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
  }
  struct Listen {
    test::RunResult run;
    std::string headers;
    std::string body;
    std::chrono::steady_clock::duration took{};
  };
  Listen Read(const std::string& path, int seconds) {
    const int n = ++fetches_;
    const std::string headers = dir_.File("h" + std::to_string(n));
    const std::string body = dir_.File("o" + std::to_string(n) + ".ts");
    Listen listen;
    const auto start = std::chrono::steady_clock::now();
    listen.run = test::Run("/usr/bin/curl", {"-sN", "--max-time", std::to_string(seconds), "-D", headers, "-o", body,
                                             "-w", "%{http_code}", base_ + path},
                           std::chrono::seconds(seconds + 20));
    listen.took = std::chrono::steady_clock::now() - start;
    listen.headers = test::ReadFile(headers);
    listen.body = test::ReadFile(body);
    last_body_file_ = body;
    return listen;
  }
  std::string last_body_file_;
};

}  // namespace test
