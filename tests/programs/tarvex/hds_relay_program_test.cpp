// HDS relayed from an origin through the real server: python3's
// http.server serves ffmpeg's HDS output; the viewer's manifest names
// fragments and bootstraps that carry its session tag, and those come back
// byte for byte from the origin's own names.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "programs/tarvex/program_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
  std::string body_file;
};

class HdsRelayProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    test::ProgramDirsTest::SetUp();
    root_ = dir_.File("origin");
    // The route forwards what follows "/hds/".
    std::filesystem::create_directories(root_);
    const std::string source = dir_.File("source.mkv");
    std::string error;
    ASSERT_TRUE(test::FfmpegFixture({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                                     "-f", "lavfi", "-i", "sine", "-t", "6", "-c:v", "libx264", "-b:v", "500k", "-g",
                                     "50", "-c:a", "aac", "-b:a", "64k"},
                                    "mkv", source, &error))
        << error;
    // The HDS muxer wants each stream's bit rate, which a copy does not
    // carry on by itself.
    const test::RunResult made = test::Run(
        "/bin/sh", {"-c", "cd '" + root_ + "' && /usr/bin/ffmpeg -nostdin -v error -i '" + source +
                          "' -map 0 -c copy -b:v 500k -b:a 64k -f hds out 2>&1 && cp out/index.f4m out/manifest.f4m"},
        180s);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // Origin replies the manifest rewrite refuses.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"notxml", "#EXTM3U\n#EXT-X-ENDLIST\n"},
        {"otherroot", "<?xml version=\"1.0\"?>\n<SmoothStreamingMedia/>\n"},
        {"emptytype", "<?xml version=\"1.0\"?>\n<manifest><streamType></streamType><media url=\"m\"/></manifest>\n"},
    };
    for (const auto& [name, text] : bad) {
      std::filesystem::create_directories(root_ + "/" + name);
      test::WriteFile(root_ + "/" + name + "/manifest.f4m", text);
    }
    do origin_port_ = test::FreeTcpPort();
    while (origin_port_ == port_);
    origin_log_ = dir_.File("origin.log");
    origin_ = std::make_unique<test::ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "exec /usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory '" +
                                                      root_ + "' " + std::to_string(origin_port_) + " >'" + origin_log_ +
                                                      "' 2>&1"});
    const std::string probe = "http://127.0.0.1:" + std::to_string(origin_port_) + "/out/manifest.f4m";
    ASSERT_TRUE(test::WaitFor(
        [&] { return test::Run("/usr/bin/curl", {"-s", "-f", "-o", "/dev/null", probe}, 10s).exit_code == 0; }, 20s));

    base_ = "http://127.0.0.1:" + std::to_string(port_);
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\",\"RoutesHash\":\"v1\",\"Routes\":["
                           "{\"path\":\"/hds/\",\"origin\":\"127.0.0.1:" +
                               std::to_string(origin_port_) + "\"}]}}\n");
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\nmax_cache_size = 64\nmax_disk_cache_size = 64\nlogging = debug\n");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    }
    origin_.reset();
  }

  Answer Get(const std::string& path) {
    const int n = ++fetches_;
    Answer answer;
    answer.body_file = dir_.File("body" + std::to_string(n));
    const std::string headers = dir_.File("head" + std::to_string(n));
    const test::RunResult run = test::Run(
        "/usr/bin/curl",
        {"-s", "--path-as-is", "-m", "30", "-o", answer.body_file, "-D", headers, "-w", "%{http_code}", base_ + path},
        40s);
    answer.status = std::atoi(run.output.c_str());
    answer.headers = test::FileExists(headers) ? test::ReadFile(headers) : std::string();
    answer.body = test::FileExists(answer.body_file) ? test::ReadFile(answer.body_file) : std::string();
    return answer;
  }

  std::string OriginLog() const { return test::FileExists(origin_log_) ? test::ReadFile(origin_log_) : std::string(); }

  std::string root_;
  std::string base_;
  std::string origin_log_;
  int origin_port_ = 0;
  int fetches_ = 0;
  std::unique_ptr<test::ChildProcess> origin_;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(HdsRelayProgramTest, TaggedNamesLeadBackToTheOriginsOwn) {
  const Answer manifest = Get("/hds/out/manifest.f4m");
  ASSERT_EQ(manifest.status, 200) << OriginLog() << MainLog();
  EXPECT_NE(manifest.headers.find("Content-Type: text/xml"), std::string::npos) << manifest.headers;
  const test::RunResult lint = test::Run("/usr/bin/xmllint", {"--noout", manifest.body_file}, 20s);
  EXPECT_EQ(lint.exit_code, 0) << lint.output << manifest.body;

  std::smatch media;
  ASSERT_TRUE(std::regex_search(manifest.body, media, std::regex("media[^>]* url=\"stream0_tarvexsession([0-9]+)\"")))
      << manifest.body;
  const std::string session = media[1].str();
  EXPECT_NE(manifest.body.find("bootstrapInfo profile=\"named\" url=\"stream0_tarvexsession" + session + ".abst\""),
            std::string::npos)
      << manifest.body;

  const std::string out = root_ + "/out/";
  const Answer fragment = Get("/hds/out/stream0_tarvexsession" + session + "Seg1-Frag1");
  EXPECT_EQ(fragment.status, 200) << MainLog();
  EXPECT_TRUE(fragment.body == test::ReadFile(out + "stream0Seg1-Frag1")) << "fragment differs";
  const Answer bootstrap = Get("/hds/out/stream0_tarvexsession" + session + ".abst");
  EXPECT_EQ(bootstrap.status, 200) << MainLog();
  EXPECT_TRUE(bootstrap.body == test::ReadFile(out + "stream0.abst")) << "bootstrap differs";

  // The origin saw its own names only.
  const std::string log = OriginLog();
  EXPECT_NE(log.find("GET /out/stream0Seg1-Frag1 "), std::string::npos) << log;
  EXPECT_NE(log.find("GET /out/stream0.abst "), std::string::npos) << log;
  EXPECT_EQ(log.find("tarvexsession"), std::string::npos) << log;

  // A session nobody opened is refused like an unknown tarvexsessionid.
  EXPECT_EQ(Get("/hds/out/stream0_tarvexsession" + std::to_string(std::stoul(session) + 1000) + "Seg1-Frag2").status,
            403);
  for (const char* name : {"notxml", "otherroot", "emptytype"}) {
    EXPECT_EQ(Get(std::string("/hds/") + name + "/manifest.f4m").status, 500) << name;
  }
  // Still answering.
  EXPECT_EQ(Get("/hds/out/manifest.f4m").status, 200);
}

}  // namespace
