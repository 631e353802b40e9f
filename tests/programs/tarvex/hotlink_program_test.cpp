// Hotlink protection in the real server: ffmpeg publishes live/t over RTMP,
// curl asks for the HLS playlist with and without signed links (made by
// hotlink_link.py as a web site would), from listed address ranges and
// countries, with user agents and referers of denied groups (HTTP viewers
// and ffmpeg RTMP players), and while an ffmpeg RTMP player holds the
// stream's only allowed connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// A signed link as hotlink_link.py makes it.
struct SignedLink {
  std::string key = "127.0.0.1";
  std::string password = "pw";
  int offset = 0;  // seconds from now
  std::string validminutes = "20";
  std::string prefix;
  std::string extra;
  std::string hash;  // replaces the computed one
};

struct Probe {
  const char* name;
  bool with_link;
  SignedLink link;
  std::vector<std::string> curl_args;
  int status;
  std::string logged;  // part of a main log line the answer must leave
};

class HotlinkProgramTest : public test::ProgramDirsTest {
 protected:
  void SetUp() override {
    ProgramDirsTest::SetUp();
    SetUpRtmpInterfaces();
  }
  void TearDown() override { Stop(); }

  // members: sections after "RtmpSettings" (each with a leading comma);
  // conf: extra tarvex.conf lines.
  void Start(const std::string& members, const std::string& conf = std::string()) {
    Stop();
    const std::string rules = dir_.File("rules.json");
    test::WriteFile(rules,
                    "{\"SyncResponse\":{\"status\":\"success\",\"RtmpSettings\":{\"hash\":\"t1\",\"interfaces\":[{"
                    "\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(rtmp_plain_) +
                        "}],\"duration\":1,\"chunk_count\":4," + rtmp_outputs_ + "}" + members + "}}\n");
    test::WriteFile(conf_ + "/tarvex.conf",
                    "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                        "\nlogging = verbose\nmax_cache_size = 64\nupdate_geoip_database = 0\n"
                        "qorauth_ip_range_deny_error_code = 451\nqorauth_geo_deny_error_code = 410\n" + conf);
    std::filesystem::remove(log_ + "/tarvex.log");
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s))
        << MainLog();
    const std::vector<std::string> args = test::PreEncodedPublisher(
        {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
         "testsrc2=size=320x180:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-t", "90"},
        {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/t"});
    publisher_ = std::make_unique<test::ChildProcess>("/usr/bin/ffmpeg", args, dir_.File("publisher.out"));
    ASSERT_TRUE(test::WaitFor([&] { return Logged("registerStream name='live/t'"); }, 30s)) << MainLog();
  }

  void Stop() {
    if (publisher_) {
      publisher_->Signal(SIGKILL);
      publisher_->Wait(10s);
      publisher_.reset();
    }
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
      server_.reset();
    }
  }

  std::string Query(const SignedLink& link) {
    std::vector<std::string> args = {std::string(TARVEX_SOURCE_DIR) + "/tests/programs/tarvex/hotlink_link.py",
                                     link.key,
                                     link.password,
                                     std::to_string(link.offset),
                                     link.validminutes,
                                     link.prefix,
                                     link.extra,
                                     link.hash};
    const test::RunResult run = test::Run("/usr/bin/python3", args, 30s);
    EXPECT_EQ(run.exit_code, 0);
    std::string query = run.output;
    while (!query.empty() && (query.back() == '\n' || query.back() == '\r')) query.pop_back();
    return "?" + query;
  }

  // The playlist's status code for curl.
  int Status(const std::string& query = std::string(), const std::vector<std::string>& extra = {}) {
    return StatusOf("playlist.m3u8", query, extra);
  }
  // The status code of the stream's file for curl (a continuous TS is cut
  // after a second: its status came first).
  int StatusOf(const std::string& file, const std::string& query = std::string(),
               const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-s", "-m", "2", "-o", "/dev/null", "-w", "%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + "/live/t/" + file + query);
    return std::atoi(test::Run("/usr/bin/curl", args, 40s).output.c_str());
  }

  // Until the stream answers something other than 404 (it has chunks).
  int WaitReady(const std::function<int()>& status, int wanted) {
    int last = 0;
    test::WaitFor([&] {
      last = status();
      return last == wanted;
    }, 40s);
    return last;
  }

  void RunProbes(const std::vector<Probe>& probes) {
    std::vector<std::string> signs;
    for (const Probe& probe : probes) {
      const std::string query = probe.with_link ? Query(probe.link) : std::string();
      EXPECT_EQ(Status(query, probe.curl_args), probe.status) << probe.name << " " << query;
      if (!probe.logged.empty()) {
        EXPECT_TRUE(Logged(probe.logged)) << probe.name << "\n" << MainLog();
      }
      for (const std::string& form : SignForms(query)) signs.push_back(form);
    }
    // Accepted or refused, a sign reaches no log (the access log masks it).
    EXPECT_EQ(SecretsInLogs(signs), "");
  }

  std::unique_ptr<test::ChildProcess> server_;
  std::unique_ptr<test::ChildProcess> publisher_;
  // The RtmpSettings members after "chunk_count".
  std::string rtmp_outputs_ = R"("protocols":["HLS","RTMP"])";
};

const char kSigningRule[] =
    R"(,"ServerAuthorizationProperties":{"ServerAuthPropertiesHash":"a1","AuthRule":[)"
    R"({"AppName":"live","QorAuth":{"Password":"pw","Protocols":["HLS"],"TimeTolerance":%d}}]})";

std::string SigningRule(int tolerance) {
  char text[512];
  std::snprintf(text, sizeof(text), kSigningRule, tolerance);
  return text;
}

TEST_F(HotlinkProgramTest, SignedLinks) {
  Start(SigningRule(0));
  EXPECT_EQ(WaitReady([&] { return Status(Query(SignedLink())); }, 200), 200) << MainLog();
  SignedLink other_address;
  other_address.key = "10.0.0.1";
  SignedLink changed;
  changed.hash = "AAAAAAAAAAAAAAAAAAAAAA==";
  SignedLink late;
  late.offset = -21 * 60;
  SignedLink ahead;
  ahead.offset = 5;
  SignedLink id;
  id.key = "v1";
  id.extra = "&id=v1";
  SignedLink id_and_address;
  id_and_address.key = "127.0.0.1v1";
  id_and_address.extra = "&id=v1&checkip=true";
  SignedLink prefix;
  prefix.prefix = "live/t";
  prefix.extra = "&strm_len=6";
  SignedLink long_prefix = prefix;
  long_prefix.extra = "&strm_len=7";
  SignedLink seven;
  seven.extra = "&a=1&b=2&c=3&d=4";
  SignedLink no_minute;
  no_minute.validminutes = "0";
  RunProbes({
      {"no link", false, {}, {}, 403,
       "TarvexTime, hashvalue or validminutes is null for 127.0.0.1, signature=[]"},
      {"valid", true, {}, {}, 200, ""},
      {"signed for another address", true, other_address, {}, 403, "cannot find hash match for 127.0.0.1 "},
      {"hash changed", true, changed, {}, 403, "cannot find hash match for 127.0.0.1 "},
      {"21 minutes old", true, late, {}, 403, "signature is correct but link expired "},
      {"5 s ahead", true, ahead, {}, 403, "signature is correct but (tarvex time + timetolerance) < signature time"},
      {"id", true, id, {}, 200, ""},
      {"id and address", true, id_and_address, {}, 200, ""},
      {"stream prefix", true, prefix, {}, 200, ""},
      {"prefix too long", true, long_prefix, {}, 403, "stream name less than signed stream len for 127.0.0.1"},
      {"seven pairs", true, seven, {}, 403, "qorAuthSign MUST have 3 or 4 params for 127.0.0.1"},
      {"valid for no minute", true, no_minute, {}, 403,
       "signature is correct but validminutes is not a number of at least 1 ValidMinutes=[0]"},
  });

  Start(SigningRule(5));
  EXPECT_EQ(WaitReady([&] { return Status(Query(SignedLink())); }, 200), 200) << MainLog();
  RunProbes({{"5 s ahead within the tolerance", true, ahead, {}, 200, ""}});

  // A rule that signs DASH only leaves the HLS playlist open.
  Start(R"(,"ServerAuthorizationProperties":{"ServerAuthPropertiesHash":"a2","AuthRule":[)"
        R"({"AppName":"live","QorAuth":{"Password":"pw","Protocols":["DASH"]}}]})");
  EXPECT_EQ(WaitReady([&] { return Status(); }, 200), 200) << MainLog();
}

TEST_F(HotlinkProgramTest, ConnectionLimit) {
  // The per-stream accounting behind the limits runs only for a server
  // with a panel; the sync itself stays off.
  ASSERT_EQ(setenv("TARVEX_DISABLE_SYNC", "1", 1), 0);
  Start(R"(,"ServerAuthorizationProperties":{"ServerAuthPropertiesHash":"l1","AuthRule":[)"
        R"({"AppName":"live","StreamName":"t","MaxConnectionCount":1}]})",
        "panel_uuid = 0f7c2a6e-hotlink-test\n");
  // The player holds the one connection; no HTTP viewer asks before it.
  const std::string progress = dir_.File("progress.txt");
  test::ChildProcess player("/usr/bin/ffmpeg",
                            {"-hide_banner", "-nostdin", "-loglevel", "error", "-progress", progress, "-i",
                             "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/t", "-t", "8", "-f", "null",
                             "-"},
                            dir_.File("player.out"));
  ASSERT_TRUE(test::WaitFor([&] {
    const std::string text = test::ReadFile(progress);
    return text.find("frame=") != std::string::npos && text.find("frame=0\n") == std::string::npos;
  }, 40s)) << MainLog();
  EXPECT_EQ(Status(), 403);
  EXPECT_TRUE(Logged("max connections count reached for stream='live/t' limit=1 current=1")) << MainLog();
  EXPECT_EQ(player.Wait(60s), 0);
  EXPECT_EQ(WaitReady([&] { return Status(); }, 200), 200) << MainLog();
}

TEST_F(HotlinkProgramTest, RangeAndCountryLists) {
  struct Case {
    const char* name;
    const char* rule;
    int status;
    const char* logged;
  };
  const Case cases[] = {
      {"range denied", R"({"AppName":"live","Auth":{"DenyRule":["lo"]}})", 451, "user [127.0.0.1] is in deny list"},
      {"allow preferred", R"({"AppName":"live","AllowPreferred":true,"Auth":{"AllowRule":["lo"],"DenyRule":["lo"]}})",
       200, ""},
      // Any status the HTTP layer has a status line for (it answers 500
      // for one it does not know).
      {"unknown country denied", R"({"AppName":"live","Auth":{"DenyRule":["--"]}})", 410,
       "user [127.0.0.1] is in geo-deny list"},
  };
  for (const Case& c : cases) {
    Start(std::string(R"(,"IpRanges":[["lo","127.0.0.0/8"]],"ServerAuthorizationProperties":{)"
                      R"("ServerAuthPropertiesHash":"r1","AuthRule":[)") +
          c.rule + "]}");
    EXPECT_EQ(WaitReady([&] { return Status(); }, c.status), c.status) << c.name << "\n" << MainLog();
    if (*c.logged != '\0') {
      EXPECT_TRUE(Logged(c.logged)) << c.name;
    }
  }
}

TEST_F(HotlinkProgramTest, UserAgentAndRefererGroups) {
  const std::string rule =
      R"(,"ServerAuthorizationProperties":{"ServerAuthPropertiesHash":"g","AuthRule":[)"
      R"({"AppName":"live","Auth":{"DeniedUserAgentGroups":["g1"],"DeniedRefererGroups":["g1"]}}]})";
  Start(rule + R"(,"UserAgentGroupSettings":{"hash":"1","settings":[{"id":"g1","rules":["bot","("]}]})"
               R"(,"RefererGroupSettings":{"hash":"1","settings":[{"id":"g1","rules":["evil\\.example"]}]})");
  EXPECT_EQ(WaitReady([&] { return Status({}, {"-A", "Mozilla"}); }, 200), 200) << MainLog();
  EXPECT_EQ(test::CountOccurrences(MainLog(), "UserAgentManager: [(] is wrong regex pattern"), 1u);
  RunProbes({
      {"denied agent", false, {}, {"-A", "mybot"}, 403, "useragent denied [mybot], user [127.0.0.1]"},
      {"other agent", false, {}, {"-A", "Mozilla"}, 200, ""},
      {"denied referer", false, {}, {"-A", "Mozilla", "-e", "http://evil.example/p"}, 403,
       "referer denied [http://evil.example/p], user [127.0.0.1]"},
      {"other referer", false, {}, {"-A", "Mozilla", "-e", "http://good.example/p"}, 200, ""},
      // Host names in any case (RFC 3986 3.2.2).
      {"denied referer in capitals", false, {}, {"-A", "Mozilla", "-e", "http://EVIL.Example/p"}, 403,
       "referer denied [http://EVIL.Example/p], user [127.0.0.1]"},
  });
  // RTMP players: connect's flashVer is their user agent and pageUrl
  // their referer, checked against the same groups.
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool plays;
    const char* logged;
  } players[] = {
      {"denied flashVer", {"-rtmp_flashver", "mybot 1.0"}, false, "useragent denied [mybot 1.0], user [127.0.0.1]"},
      {"denied pageUrl", {"-rtmp_pageurl", "http://EVIL.example/page"}, false,
       "referer denied [http://EVIL.example/page], user [127.0.0.1]"},
      {"other flashVer and pageUrl", {"-rtmp_flashver", "LNX 9,0,124,2", "-rtmp_pageurl", "http://good.example/"},
       true, ""},
  };
  for (const auto& player : players) {
    SCOPED_TRACE(player.name);
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-loglevel", "error"};
    args.insert(args.end(), player.args.begin(), player.args.end());
    for (const char* word : {"-i", "", "-t", "2", "-f", "null", "-"}) args.emplace_back(word);
    args[args.size() - 6] = "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/t";
    const test::RunResult run = test::Run("/usr/bin/ffmpeg", args, 40s);
    EXPECT_EQ(run.exit_code == 0, player.plays) << run.output << MainLog();
    if (*player.logged != '\0') {
      EXPECT_TRUE(Logged(player.logged)) << MainLog();
    }
  }
  // New groups without g1: the rule's ids no longer deny anybody.
  Start(rule + R"(,"UserAgentGroupSettings":{"hash":"2","settings":[{"id":"g2","rules":["bot"]}]})");
  EXPECT_EQ(WaitReady([&] { return Status({}, {"-A", "mybot"}); }, 200), 200) << MainLog();
}

// The words of a rule's Protocols are the RtmpSettings names of the
// outputs (and THUMBNAIL): each signs the outputs it names; a word no
// output has is refused at --check and at start, with its path.
TEST_F(HotlinkProgramTest, ProtocolWords) {
  rtmp_outputs_ = R"("protocols":["HLS","RTMP","MPEG2TS"],"mp4_thumbnails_interval":1)";
  auto rule = [](const std::string& words) {
    return R"(,"ServerAuthorizationProperties":{"ServerAuthPropertiesHash":"p","AuthRule":[)"
           R"({"AppName":"live","QorAuth":{"Password":"pw","Protocols":[)" +
           words + "]}}]}";
  };
  const struct {
    const char* words;
    int playlist, mpegts, thumbnail;  // without a link
  } rows[] = {
      {R"("HLS","MPEG2TS")", 403, 403, 200},
      {R"("MPEGTS")", 200, 403, 200},  // the older name of the same output
      {R"("HLS_FMP4","THUMBNAIL")", 403, 200, 403},
  };
  for (const auto& row : rows) {
    Start(rule(row.words));
    ASSERT_EQ(WaitReady([&] { return StatusOf("thumbnail.mp4", Query(SignedLink())); }, 200), 200) << MainLog();
    // The continuous TS output has the stream once its first packets are cut.
    ASSERT_TRUE(test::WaitFor([&] { return StatusOf("mpeg.2ts", Query(SignedLink())) != 404; }, 30s)) << MainLog();
    EXPECT_EQ(Status(), row.playlist) << row.words;
    // The continuous TS is refused at once, or held until its first
    // packets (curl's 2 s pass first: 0).
    EXPECT_EQ(StatusOf("mpeg.2ts") == 403, row.mpegts == 403) << row.words;
    EXPECT_EQ(StatusOf("thumbnail.mp4"), row.thumbnail) << row.words;
    // A signed link opens whatever the rule signs.
    for (const char* file : {"playlist.m3u8", "thumbnail.mp4"}) {
      EXPECT_EQ(StatusOf(file, Query(SignedLink())), 200) << row.words << " " << file;
    }
    EXPECT_NE(StatusOf("mpeg.2ts", Query(SignedLink())), 403) << row.words;
  }
  Stop();

  // A word no output has: --check names it with its path, a start refuses
  // the rules file.
  const std::string rules = dir_.File("rules.json");
  test::WriteFile(rules, R"({"SyncResponse":{"status":"success")" + rule(R"("HLS","BOGUS")") + "}}\n");
  test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ + "\n");
  const test::RunResult check =
      test::Run("/bin/sh", {"-c", "exec '" + test::TarvexBinary() + "' --check '--conf-dir=" + conf_ +
                                      "' '--log-dir=" + log_ + "' '--rules=" + rules + "' 2>&1"},
                30s);
  EXPECT_EQ(check.exit_code, 1) << check.output;
  EXPECT_NE(check.output.find("settings section 'ServerAuthorizationProperties' key "
                              "'AuthRule[0].QorAuth.Protocols[1]': \"BOGUS\" is not a protocol name (HLS, "),
            std::string::npos)
      << check.output;
  std::filesystem::remove(log_ + "/tarvex.log");
  const test::RunResult start =
      test::Run(test::TarvexBinary(), {"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules}, 30s);
  EXPECT_NE(start.exit_code, 0);
  EXPECT_TRUE(Logged("section 'SyncResponse.ServerAuthorizationProperties' names 1 protocol word(s) no output has"))
      << MainLog();
  EXPECT_TRUE(Logged("tarvex not started: the rules file")) << MainLog();
}

}  // namespace
