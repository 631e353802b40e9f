// The real binary on the mistakes of an operator's first hour: each one
// shows its line where the operator looks (standard error, or tarvex.log)
// and the exit status says whether the server would run. Most cases go
// through "--check", which reads the files as start-up does and starts
// nothing; the RTMP publish lines need a running server and an encoder.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "programs/tarvex/program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

class OperatorMistakesProgramTest : public test::ProgramDirsTest {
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
  // The binary with args, standard error merged into the output.
  test::RunResult RunMerged(const std::vector<std::string>& args) {
    std::string command = "exec " + ShellQuote(test::TarvexBinary());
    for (const std::string& arg : args) command += " " + ShellQuote(arg);
    return test::Run("/bin/sh", {"-c", command + " 2>&1"}, 60s);
  }

  // What "--check" prints when it found nothing wrong.
  std::string PassedLine(const std::string& rules) const {
    return "tarvex: configuration check passed: '" + conf_ + "/tarvex.conf', the rules file '" + rules +
           "' read, no problem found\n";
  }

  // tarvex.conf as written passes "--check" with its one line, and the
  // server starts with it and stops cleanly.
  void CheckPassesAndStarts(const std::string& rules) {
    const std::vector<std::string> args = {"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules};
    std::vector<std::string> check_args = args;
    check_args.insert(check_args.begin(), "--check");
    const test::RunResult check = RunMerged(check_args);
    EXPECT_EQ(check.exit_code, 0) << check.output << "\n" << test::ReadFile(conf_ + "/tarvex.conf");
    EXPECT_EQ(check.output, PassedLine(rules));
    server_ = std::make_unique<test::ChildProcess>(test::TarvexBinary(), args);
    EXPECT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }, 30s)) << MainLog();
    server_->Signal(SIGINT);
    EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    server_.reset();
  }

  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(OperatorMistakesProgramTest, CheckNamesEachMistakeOnStandardError) {
  const std::string rules = dir_.File("rules.json");
  const std::string rtmp = R"("RtmpSettings":{"hash":"r1","interfaces":[{"ip":"127.0.0.1","port":1935}],)";
  const std::string ok = "{\"SyncResponse\":{\"status\":\"success\"," + rtmp + R"("protocols":["HLS"]}}})";
  struct Case {
    std::string name;
    std::string conf;   // after the base lines
    std::string rules;  // the rules file's text; "": no file
    int exit_code;
    std::vector<std::string> printed;  // in this order
  } cases[] = {
      {"nothing wrong", "", ok, 0, {}},
      {"typo in a key", "worker_thread = 2\n", ok, 1,
       {"E: invalid parameter name: worker_thread\n", "invalid line 3: 'worker_thread = 2'"}},
      {"a count far too large", "worker_threads = 99999999999\n", ok, 1,
       {"E: invalid parameter value: 99999999999 (from 1 to 1024)\n"}},
      {"documented defaults written out",
       "worker_threads = +2\nudp_so_send_buffer = -1\nfmp4_hls_pull_min_delay_ms = 0\n", ok, 0, {}},
      {"missing certificate",
       "ssl_port = " + std::to_string(test::FreeTcpPort()) +
           "\nssl_certificate = /nonexistent/server.crt\nssl_certificate_key = /nonexistent/server.key\n",
       ok, 1, {"failed to load SSL certificate"}},
      {"missing rules file", "", "", 1, {"E: failed to load rules file '" + rules + "': No such file or directory\n"}},
      {"misspelt section", "", R"({"SyncResponse":{"status":"success","RtmpSetings":{"hash":"r1"}}})", 1,
       {"E: rules file '" + rules + "': section 'SyncResponse.RtmpSetings' is unknown: nothing reads it (a misspelt "
        "name?)\n"}},
      {"misspelt field", "",
       "{\"SyncResponse\":{\"status\":\"success\"," + rtmp +
           R"("protocols":["HLS"],"apps":[{"app":"live","protocol":["HLS"]}]}}})",
       1, {"W: RtmpSettings.apps[0].protocol: unknown field (ignored)\n"}},
      {"protocols as one string", "", "{\"SyncResponse\":{\"status\":\"success\"," + rtmp + R"("protocols":"HLS"}}})",
       1, {"settings section 'RtmpSettings' key 'protocols'"}},
      {"a count out of range", "",
       "{\"SyncResponse\":{\"status\":\"success\"," + rtmp + R"("protocols":["HLS"],"chunk_count":5000}}})", 1,
       {"E: settings section 'RtmpSettings' key 'chunk_count': 5000 is not a number from 1 to 1024, read as the "
        "default 4\n"}},
      {"a share out of range", "",
       R"({"SyncResponse":{"status":"success","DvrSettings":{"hash":"d1","settings":[{"app":"live",)"
       R"("min_free_space_percents":150}]}}})",
       1, {"E: settings section 'DvrSettings' key 'settings[0].min_free_space_percents': 150 is not a number from 0 "
           "to 100, read as the default 0\n"}},
      {"a protocol name unknown", "",
       "{\"SyncResponse\":{\"status\":\"success\"," + rtmp + R"("protocols":["HLS","HSL"]}}})", 1,
       {"settings section 'RtmpSettings' key 'protocols[1]'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(rules);
    if (!c.rules.empty()) test::WriteFile(rules, c.rules + "\n");
    test::WriteFile(conf_ + "/tarvex.conf", BaseConf() + c.conf);
    const test::RunResult run = RunMerged({"--check", "--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    if (c.printed.empty()) {
      EXPECT_EQ(run.output, PassedLine(rules));
    } else {
      EXPECT_EQ(test::FirstMissingInOrder(run.output, c.printed), "") << run.output;
    }
  }
  // "--check" starts nothing and opens no log.
  EXPECT_FALSE(std::filesystem::exists(log_ + "/tarvex.log"));
}

TEST_F(OperatorMistakesProgramTest, CheckOfTheShippedSettingsPassesWithOneLine) {
  const std::string source = TARVEX_SOURCE_DIR;
  const test::RunResult run = RunMerged(
      {"--check", "--conf-dir=" + source + "/conf", "--log-dir=" + log_, "--rules=" + source + "/conf/default-rules.conf"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, "tarvex: configuration check passed: '" + source + "/conf/tarvex.conf', the rules file '" +
                            source + "/conf/default-rules.conf' read, no problem found\n");
}

// Each mistake through "--check" and then a start of the server: the line
// names it on standard error (and in tarvex.log at the start), and the
// exit status says whether the server runs. A start that runs is stopped
// once its line is logged.
TEST_F(OperatorMistakesProgramTest, EachMistakeThroughCheckAndStart) {
  const std::string rules = dir_.File("rules.json");
  int udp = test::FreeTcpPort();
  while (udp == port_) udp = test::FreeTcpPort();
  // Holds a UDP port as another program would.
  test::ChildProcess holder("/usr/bin/python3",
                            {"-c", "import socket,time\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                   "s.bind(('0.0.0.0'," + std::to_string(udp) + "))\ntime.sleep(300)"},
                            dir_.File("holder.out"));
  ASSERT_TRUE(test::WaitFor(
      [&] { return !test::Run("/usr/bin/ss", {"-lunH", "sport = :" + std::to_string(udp)}).output.empty(); }, 20s));
  const std::string empty_rules = R"({"SyncResponse":{"status":"success"}})";
  const std::string rtmp = R"("RtmpSettings":{"hash":"r1","interfaces":[],"protocols":["HLS"]})";
  auto camera = [&](const std::string& protocol) {
    return R"({"SyncResponse":{"status":"success","CamerasHash":"c1","Cameras":[{"id":"c1","protocol":")" + protocol +
           R"(","receive_mode":"listen","ip":"0.0.0.0","port":)" + std::to_string(udp) +
           R"(,"parameters":[{"name":"tarvex-srt-password-path","value":"none"}]}]}})";
  };
  const std::string taken = "0.0.0.0:" + std::to_string(udp) + ": ";
  struct Case {
    std::string name;
    std::string conf;   // after the base lines
    std::string rules;  // the rules file's text
    int check_exit;
    std::string checked;  // on standard error at "--check"; "": the passed line
    int start_exit;       // 0: the server runs
    std::string logged;   // at the start: in tarvex.log, and on standard error when it stops
    std::vector<std::string> also_checked = {};  // more lines of the same "--check"
  };
  std::vector<Case> cases = {
      {"nothing wrong", "", empty_rules, 0, "", 0, ListeningLine()},
      // A --rules section nothing applies.
      {"section without a hash", "",
       R"({"SyncResponse":{"status":"success","RtmpSettings":{"interfaces":[],"protocols":["HLS"]}}})", 1,
       "E: rules file '" + rules + "': section 'SyncResponse.RtmpSettings' has no \"hash\": its owner never applies "
       "it (give it one)\n",
       1, "tarvex not started: the rules file '" + rules + "' holds 1 section(s) nothing applies (lines above)"},
      {"section with an empty hash", "",
       R"({"SyncResponse":{"status":"success","DvrSettings":{"hash":"","settings":[]}}})", 1,
       "section 'SyncResponse.DvrSettings' has an empty \"hash\"", 1,
       "E: rules file '" + rules + "': section 'SyncResponse.DvrSettings' has an empty \"hash\""},
      {"misspelt section", "", R"({"SyncResponse":{"status":"success","RtmpSetings":{"hash":"r1"}}})", 1,
       "section 'SyncResponse.RtmpSetings' is unknown: nothing reads it", 1,
       "section 'SyncResponse.RtmpSetings' is unknown: nothing reads it"},
      // Booleans are read one way, here and in the rules.
      {"a misspelt yes/no word", "enable_ipv6 = ture\n", empty_rules, 1,
       "E: invalid value for enable_ipv6: 'ture' (one of true, yes, on, 1, false, no, off or 0, in any case)\n", 1,
       "E: invalid value for enable_ipv6: 'ture' (one of true, yes, on, 1, false, no, off or 0, in any case)\n"},
      {"yes/no words and levels in any case", "logging = INFO\nlog_access = YES\nlog_sessions = Off\nhttp_origin = ON\n",
       empty_rules, 0, "", 0, ListeningLine()},
      {"a log destination misspelt", "log_access = fiel\n", empty_rules, 1,
       "E: invalid value for log_access: 'fiel' (one of file (or true, yes, on, 1) and syslog, comma-separated, or off "
       "(false, no, 0) alone; in any case)\n",
       1, "E: invalid value for log_access: 'fiel'"},
      {"a log level that is none", "logging = warning\n", empty_rules, 1,
       "E: invalid value for logging: 'warning' (one of none, error, info, verbose or debug, in any case; file:LEVEL "
       "and syslog:LEVEL set one log, comma-separated)\n",
       1, "E: invalid value for logging: 'warning'"},
      // Words that select a mode: exactly one of those listed.
      {"a mode word in capitals", "hls_ad_marker_format = CUE\n", empty_rules, 1,
       "E: invalid value for hls_ad_marker_format: 'CUE' (one of none, splicepoint, cue or cue-short)\n", 1,
       "E: invalid value for hls_ad_marker_format: 'CUE' (one of none, splicepoint, cue or cue-short)\n"},
      {"a mode word unknown", "hls_ad_marker_format = bogus\nsessions_load_mode = all\n", empty_rules, 1,
       "E: invalid value for hls_ad_marker_format: 'bogus' (one of none, splicepoint, cue or cue-short)\n", 1,
       "E: invalid value for sessions_load_mode: 'all' (one of auto, partially or entirely)\n",
       {"E: invalid value for sessions_load_mode: 'all' (one of auto, partially or entirely)\n"}},
      // Integers out of their range, named with it instead of failing or
      // wrapping later.
      {"a port beyond 65535", "port = 70000\n", empty_rules, 1,
       "E: invalid value for port: '70000' (a port from 0 to 65535, 0: none; several comma-separated)\n", 1,
       "E: invalid value for port: '70000' (a port from 0 to 65535, 0: none; several comma-separated)\n"},
      {"a management port beyond 65535", "management_port = 70000\n", empty_rules, 1,
       "E: invalid parameter value: 70000 (a port up to 65535; 0 or below: off)\n", 1,
       "E: invalid parameter value: 70000 (a port up to 65535; 0 or below: off)\n"},
      {"a count beyond 32 bits", "max_sessions = 99999999999\n", empty_rules, 1,
       "E: invalid parameter value: 99999999999 (from 0 to 2147483647)\n", 1,
       "E: invalid parameter value: 99999999999 (from 0 to 2147483647)\n"},
      {"a status code that is none", "qorauth_geo_deny_error_code = 70000\nmin_dante_port = 0\n", empty_rules, 1,
       "E: invalid parameter value: 70000 (from 100 to 599)\n", 1, "E: invalid parameter value: 0 (from 1 to 65535)\n",
       {"E: invalid parameter value: 0 (from 1 to 65535)\n"}},
      // A key whose lines add to a list is no repeat.
      {"a key that adds to a list, twice",
       "access_control_allow_origin = https://a.example\naccess_control_allow_origin = https://b.example\n",
       empty_rules, 0, "", 0, ListeningLine()},
      // One run names every mistake: the certificate too.
      {"several mistakes and a missing certificate",
       "worker_threads = 0\nhls_ad_marker_format = bogus\nssl_port = " + std::to_string(test::FreeTcpPort()) +
           "\nssl_certificate = /nonexistent/server.crt\nssl_certificate_key = /nonexistent/server.key\n"
           "management_listen_interfaces = 127.0.0.1 192.0.2.2\n",
       empty_rules, 1, "E: invalid parameter value: 0 (from 1 to 1024)\n", 1,
       "E: invalid value for hls_ad_marker_format: 'bogus'",
       {"E: invalid value for hls_ad_marker_format: 'bogus'",
        "E: invalid value for management_listen_interfaces: '127.0.0.1 192.0.2.2' holds a blank: separate addresses "
        "with commas\n",
        "/nonexistent/server.crt", "failed to load SSL certificate"}},
      {"the usual yes-word", "http_origin = yes\nrestrict_session_ip = True\n", empty_rules, 0, "", 0,
       ListeningLine()},
      {"a misspelt yes/no word in the rules", "",
       "{\"SyncResponse\":{\"status\":\"success\"," + rtmp.substr(0, rtmp.size() - 1) +
           R"(,"apps":[{"app":"a","protocols":["HLS"],"generate_icecast_metadata":"ture"}]}}})",
       1, "\"ture\" is not true or false, read as false\n", 1, "\"ture\" is not true or false, read as false\n"},
      // What "--check" refuses in a --rules file stops the start, the line
      // saying what would be used.
      {"a rules value of the wrong type", "",
       "{\"SyncResponse\":{\"status\":\"success\"," + rtmp.substr(0, rtmp.size() - 1) + R"(,"duration":"two"}}})", 1,
       "E: settings section 'RtmpSettings' key 'duration': \"two\" is not a number of seconds of at least 1, read as "
       "the default 6\n",
       1, "tarvex not started: the rules file '" + rules + "' holds 1 value(s) it cannot use as written (lines above)"},
      {"a switch set to 2", "",
       R"({"SyncResponse":{"status":"success","DvrSettings":{"hash":"d1","settings":[{"app":"live","max_duration":60,)"
       R"("jpg_thumbnails":2}]}}})",
       1, "E: settings section 'DvrSettings' key 'settings[0].jpg_thumbnails': 2 is not true or false, read as true\n",
       1, "E: settings section 'DvrSettings' key 'settings[0].jpg_thumbnails': 2 is not true or false, read as true\n"},
      {"a route whose origin holds a path", "",
       R"({"SyncResponse":{"status":"success","RoutesHash":"r1","Routes":[{"host":"","path":"/live/",)"
       R"("origin":"127.0.0.1:8080/live/"}]}})",
       1, "E: route host='' path='/live/' refused: its origin '127.0.0.1:8080/live/' holds a path", 1,
       "tarvex not started: the rules file '" + rules + "' holds 1 value(s) it cannot use as written (lines above)"},
      {"a mode word unknown", "",
       "{\"SyncResponse\":{\"status\":\"success\"," + rtmp.substr(0, rtmp.size() - 1) +
           R"(,"dash_template":"number"}}})",
       1, "E: settings section 'RtmpSettings' key 'dash_template': \"number\" is not NUMBER or TIME, read as TIME\n", 1,
       "E: settings section 'RtmpSettings' key 'dash_template': \"number\" is not NUMBER or TIME, read as TIME\n"},
      // What the start would stop at or run crippled on.
      {"a cache directory two levels short", "cache_path = " + dir_.File("no/such/cache") + "\n", empty_rules, 1,
       "E: failed to create the cache directory '" + dir_.File("no/such/cache") + "': No such file or directory", 1,
       "failed to create the cache directory '" + dir_.File("no/such/cache") + "': No such file or directory"},
      // Supported (the cache stays in memory), but named.
      {"a cache directory not writable", "cache_path = /proc/\n", empty_rules, 1,
       "W: the cache directory '/proc/' is not writable", 0,
       "W: the cache directory '/proc/' is not writable (no file can be made in it: No such file or directory): the "
       "cache works in memory only\n"},
      // Unusable, not missing: a warning, and the cache works in memory.
      {"a cache path that is a file", "cache_path = " + dir_.File("afile") + "/\n", empty_rules, 1,
       "W: the cache directory '" + dir_.File("afile") + "/' cannot be made (a file of that name is in the way): the "
       "cache works in memory only\n",
       0,
       "W: the cache directory '" + dir_.File("afile") + "/' cannot be made (a file of that name is in the way): the "
       "cache works in memory only\n"},
      {"a cache path that cannot be made", "cache_path = /proc/x/\n", empty_rules, 1,
       "W: the cache directory '/proc/x/' cannot be made (", 0, "W: the cache directory '/proc/x/' cannot be made ("},
      {"a key written twice", "listen_interfaces = 0.0.0.0\nlisten_interfaces = 0.0.0.0\n", empty_rules, 1,
       "W: 'listen_interfaces' is set twice, at line 3 and line 4: the value of line 4 is read; remove one\n", 0,
       "listening '0.0.0.0:" + std::to_string(port_) + "' (plain)"},
      // Documented ranges.
      {"a fraction beyond 1", "ram_cache_for_vod_threshold = 1.5\n", empty_rules, 1,
       "E: invalid parameter value: 1.5 (from 0 to 1)\n", 1, "E: invalid parameter value: 1.5 (from 0 to 1)\n"},
      // Listeners whose port is taken stop the start as every other one.
      {"a UDP camera on a taken port", "", camera("udp"), 0, "", 1,
       "E: failed to bind UDP camera socket " + taken + "Address already in use; tarvex stops"},
      {"an SRT listener on a taken port", "", camera("srt"), 0, "", 1,
       "failed to bind srt socket " + taken},
      // A DVR entry without any retention limit.
      {"a recording without a limit", "",
       R"({"SyncResponse":{"status":"success","DvrSettings":{"hash":"d1","settings":[{"app":"live"}]}}})", 1,
       "W: DvrSettings.settings[0] (app='live') sets no retention limit: its archive grows for as long as it "
       "records, about 14 GB a day",
       0, "W: DvrSettings.settings[0] (app='live') sets no retention limit"},
      // The management API: off when meant off, never open beyond loopback.
      {"the management port 0", "management_listen_interfaces = 127.0.0.1\nmanagement_port = 0\n", empty_rules, 0,
       "", 0, "I: management API off: management_port and management_ssl_port are both 0 or below\n"},
      {"the management interfaces written empty", "management_listen_interfaces = \"\"\n", empty_rules, 0, "", 0,
       "I: management API off: management_listen_interfaces names no address\n"},
      {"the management interfaces bare", "management_listen_interfaces =\n", empty_rules, 0, "", 0,
       "I: management API off: management_listen_interfaces names no address\n"},
      {"the management API open without a token", "management_listen_interfaces = 0.0.0.0\n", empty_rules, 1,
       "E: management_listen_interfaces names '0.0.0.0' beyond loopback, and management_token is empty", 1,
       "E: management_listen_interfaces names '0.0.0.0' beyond loopback, and management_token is empty"},
  };
  // Every section whose owner needs a hash, without one and with an empty
  // one: its own "hash", or the member beside it.
  const std::pair<std::string, std::string> own_hash[] = {
      {"AuthHandlerSettings", "{}"},       {"HttpOriginApps", "{}"},       {"RtspSettings", "{}"},
      {"IcecastSettings", "{}"},           {"RtmpSettings", "{}"},         {"RtmpPublishSettings", "{}"},
      {"RtspPublishSettings", "{}"},       {"HlsPublishSettings", "{}"},   {"DvrSettings", "{}"},
      {"UDPSenderSettings", "{}"},         {"DataSlicesInfo", "{}"},       {"IcecastStreamSettings", "{}"},
      {"VideoEncodersInfo", "{}"},         {"AudioEncodersInfo", "{}"},    {"EncoderScenariosInfo", "{}"},
      {"StreamOverrideSettings", "{}"},
  };
  auto refused = [&](const std::string& name, const std::string& section, const std::string& line) {
    const std::string text = R"({"SyncResponse":{"status":"success",)" + section + "}}";
    const std::string named = "E: rules file '" + rules + "': section 'SyncResponse." + name + "' " + line +
                              ": its owner never applies it (give it one)\n";
    cases.push_back({name + " " + line, "", text, 1, named, 1, named});
  };
  for (const auto& [name, value] : own_hash) {
    refused(name, "\"" + name + "\":" + value, "has no \"hash\"");
    refused(name, "\"" + name + "\":" + value.substr(0, value.size() - 1) + R"("hash":""})", "has an empty \"hash\"");
  }
  const std::pair<std::string, std::string> hash_beside[] = {
      {"Routes", "[]"}, {"Cameras", "[]"}, {"Streams", "[]"}, {"Cea608Settings", "\"\""}};
  for (const auto& [name, value] : hash_beside) {
    refused(name, "\"" + name + "\":" + value, "has no \"" + name + "Hash\" beside it");
    refused(name, "\"" + name + "Hash\":\"\",\"" + name + "\":" + value, "has an empty \"" + name + "Hash\" beside it");
  }
  // Ports of the re-publish rules, as the management API takes them.
  for (const char* section : {"RtmpPublishSettings", "RtspPublishSettings"}) {
    for (const char* port : {"0", "65535", "70000", "\"x\""}) {
      const std::string text = R"({"SyncResponse":{"status":"success",")" + std::string(section) +
                               R"(":{"hash":"p1","settings":[{"id":"1","src_app":"live","dest_addr":"127.0.0.1",)"
                               R"("dest_port":)" + port + "}]}}}";
      const std::string named = "E: settings section '" + std::string(section) + "' key 'settings[0].dest_port': " +
                                port + " is not a port from 1 to 65534, read as no rule\n";
      cases.push_back({std::string(section) + " dest_port " + port, "", text, 1, named, 1, named});
    }
  }
  // An integer field of each section outside the range its user needs:
  // the field as the reader found it, the value and the range.
  struct Ranged {
    std::string members;  // inside "SyncResponse", the value marked "V"
    std::string section;
    std::string path;
    std::string value;
    std::string range;
  };
  const std::string rtmp_section = R"("RtmpSettings":{"hash":"r1","interfaces":[],"protocols":["HLS"],)";
  const std::string udp_output = R"("UDPSenderSettings":{"hash":"u1","settings":[{"id":"o","ip":"127.0.0.1","port":)" +
                                 std::to_string(udp) + R"(,"cam":"c",)";
  const std::string dvr_entry = R"("DvrSettings":{"hash":"d1","settings":[{"app":"live",)";
  const std::string encoder = R"("VideoEncodersInfo":{"hash":"v1","encoders":[{"id":"e","hash":"1",)"
                              R"("inputs":[{"id":"in","app":"live","stream":"cam"}],"outputs":[{"id":"o",)"
                              R"("stream":"x","codec":"h264","encoder":"x264",)";
  const Ranged ranged[] = {
      {rtmp_section + R"("hls_part_duration":V})", "RtmpSettings", "hls_part_duration", "-1", "of at least 0"},
      {rtmp_section + R"("apps":[{"app":"live","jpg_thumbnail_width":V}]})", "RtmpSettings",
       "apps[0].jpg_thumbnail_width", "70000", "from 0 to 65535"},
      {rtmp_section + R"("InterleavedCompensation":{"max_queue_items":V}})", "RtmpSettings",
       "InterleavedCompensation.max_queue_items", "0", "of at least 1"},
      {R"("CamerasHash":"c1","Cameras":[{"id":"c","protocol":"udp","port":V}])", "Cameras", "[0].port", "70000",
       "from 0 to 65535"},
      {R"("CamerasHash":"c1","Cameras":[{"id":"c","url":"http://127.0.0.1/a.ts","probe_interval":V}])", "Cameras",
       "[0].probe_interval", "-5", "of at least 0"},
      {udp_output + R"("ttl":V}]})", "UDPSenderSettings", "settings[0].ttl", "256", "from 1 to 255"},
      {udp_output + R"("ttl":V}]})", "UDPSenderSettings", "settings[0].ttl", "0", "from 1 to 255"},
      {udp_output + R"("local_port":V}]})", "UDPSenderSettings", "settings[0].local_port", "70000",
       "from 0 to 65535"},
      {dvr_entry + R"("segment_duration":V}]})", "DvrSettings", "settings[0].segment_duration", "0",
       "from 1 to 65535"},
      {dvr_entry + R"("max_duration":V}]})", "DvrSettings", "settings[0].max_duration", "-1", "of at least 0"},
      {dvr_entry + R"("storage_format":V}]})", "DvrSettings", "settings[0].storage_format", "3", "from 1 to 2"},
      {R"("LivePullSettings":{"hash":"l1","streams":[{"id":"p","protocol":"RTMP","url":"rtmp://127.0.0.1/a/b",)"
       R"("app":"pulled","stream":"b","idle_time":V}]})",
       "LivePullSettings", "streams[0].idle_time", "-1", "of at least 0"},
      {R"("ServerAuthorizationProperties":{"ServerAuthPropertiesHash":"a1","AuthRule":[{"AppName":"live",)"
       R"("MaxConnectionCount":V}]})",
       "ServerAuthorizationProperties", "AuthRule[0].MaxConnectionCount", "-1", "of at least 0"},
      {R"("ApiAuthorizationProperties":{"hash":"p1","ApiSyncInterval":V})", "ApiAuthorizationProperties",
       "ApiSyncInterval", "0", "of at least 1"},
      {R"("AuthHandlerSettings":{"hash":"h1","auth_handler_concurrency":V})", "AuthHandlerSettings",
       "auth_handler_concurrency", "-1", "of at least 0"},
      {R"("DataSlicesInfo":{"hash":"s1","data_slices":[{"id":"d","tz":V}]})", "DataSlicesInfo",
       "data_slices[0].tz", "900", "from -720 to 840"},
      {encoder + R"("key_frame_alignment_value":V}]}]})", "VideoEncodersInfo",
       "encoders[0].outputs[0].key_frame_alignment_value", "-1", "of at least 0"},
      {R"("RoutesHash":"t1","Routes":[{"path":"/vod/","origin":"127.0.0.1:1","playlist_caching_interval":V}])",
       "Routes", "[0].playlist_caching_interval", "-2", "of at least -1"},
      {R"("PanelSyncSettings":{"hash":"y1","SyncDomains":[{"domain":"panel.example","port":V}]})",
       "PanelSyncSettings", "SyncDomains[0].port", "70000", "from 0 to 65535"},
      {R"("ServerSettings":{"MaxCacheSize":V})", "ServerSettings", "MaxCacheSize", "-8", "of at least 0"},
  };
  for (const Ranged& r : ranged) {
    std::string members = r.members;
    members.replace(members.find(":V") + 1, 1, r.value);
    const std::string named = "E: settings section '" + r.section + "' key '" + r.path + "': " + r.value +
                              " is not a number " + r.range + ", read as the default ";
    cases.push_back({r.section + " " + r.path + " " + r.value, "",
                     R"({"SyncResponse":{"status":"success",)" + members + "}}", 1, named, 1, named});
  }
  test::WriteFile(dir_.File("afile"), "not a directory\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(rules, c.rules + "\n");
    test::WriteFile(conf_ + "/tarvex.conf", BaseConf() + c.conf);
    const std::vector<std::string> args = {"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules};
    std::vector<std::string> check_args = args;
    check_args.insert(check_args.begin(), "--check");
    const test::RunResult check = RunMerged(check_args);
    EXPECT_EQ(check.exit_code, c.check_exit) << check.output;
    if (c.checked.empty()) {
      EXPECT_EQ(check.output, PassedLine(rules));
    } else {
      EXPECT_NE(check.output.find(c.checked), std::string::npos) << check.output;
    }
    for (const std::string& line : c.also_checked) EXPECT_NE(check.output.find(line), std::string::npos) << check.output;
    std::filesystem::remove(log_ + "/tarvex.log");
    if (c.start_exit != 0) {
      const test::RunResult start = RunMerged(args);
      EXPECT_EQ(start.exit_code, c.start_exit) << start.output;
      EXPECT_NE(start.output.find(c.logged), std::string::npos) << start.output;
      EXPECT_TRUE(Logged(c.logged)) << MainLog();
      // One failure, one line.
      if (c.name == "an SRT listener on a taken port") {
        EXPECT_EQ(test::CountOccurrences(MainLog(), "failed to bind"), 1u) << MainLog();
      }
      continue;
    }
    server_ = std::make_unique<test::ChildProcess>(test::TarvexBinary(), args);
    const std::string listening = ":" + std::to_string(port_) + "' (plain)";
    EXPECT_TRUE(test::WaitFor([&] { return Logged(c.logged) && Logged(listening); }, 30s)) << MainLog();
    server_->Signal(SIGINT);
    EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
    server_.reset();
    // Start-up named the unwritable cache: nothing repeats it at error.
    if (c.name == "a cache directory not writable") {
      EXPECT_FALSE(Logged("cache version file")) << MainLog();
    }
    if (c.name == "nothing wrong") {
      // A start at the default level writes no internal line.
      for (const char* internal : {"panel_uuid is empty", "volmarekSyncThread stopped", "LoggerThread stopped",
                                   "items_list.size()", "service state=", "was not able to connect"}) {
        EXPECT_FALSE(Logged(internal)) << internal << "\n" << MainLog();
      }
    }
  }
  holder.Signal(SIGKILL);
  holder.Wait(10s);
}

// Without a log directory a start-up failure still reaches the terminal,
// and the directory is made (its last level only).
TEST_F(OperatorMistakesProgramTest, StartUpFailureReachesStandardErrorWithoutALogDirectory) {
  const std::string fresh = dir_.File("fresh-log");
  test::WriteFile(conf_ + "/tarvex.conf", BaseConf() + "max_cache_size = lots\n");
  const test::RunResult run = RunMerged({"--conf-dir=" + conf_, "--log-dir=" + fresh});
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(test::FirstMissingInOrder(run.output, {"E: invalid number for max_cache_size: 'lots'",
                                                   "tarvex not started: the configuration file"}),
            "")
      << run.output;
  EXPECT_TRUE(std::filesystem::is_directory(fresh));
  EXPECT_NE(test::ReadFile(fresh + "/tarvex.log").find("invalid number for max_cache_size"), std::string::npos);
  // Only the last level is made: a directory two levels short is named.
  const std::string deep = dir_.File("no/such/log");
  const test::RunResult deeper = RunMerged({"--conf-dir=" + conf_, "--log-dir=" + deep});
  EXPECT_EQ(deeper.exit_code, 3) << deeper.output;
  EXPECT_NE(deeper.output.find("E: failed to create the log directory '" + deep + "/': No such file or directory"),
            std::string::npos)
      << deeper.output;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("no")));
}

// RTMP publishes leave their trace: a wrong password refused with the
// client's address (a warning), none at all asked for (info), a right one
// started and ended (info). A publish into an
// application nothing takes (a typo) is refused and named; one that only a
// recording takes goes on.
TEST_F(OperatorMistakesProgramTest, RtmpPublishesAreLogged) {
  SetUpRtmpInterfaces();
  const std::string rules = dir_.File("rules.json");
  test::WriteFile(rules, R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"m1","interfaces":[{"ip":)"
                         R"("127.0.0.1","port":)" +
                             std::to_string(rtmp_plain_) +
                             R"(}],"protocols":["HLS"],"apps":[{"app":"live","login":"pub","password":"s3cret",)"
                             R"("protocols":["HLS"]},{"app":"dark","protocols":[]},{"app":"rec","protocols":[]}]},)"
                             R"("DvrSettings":{"hash":"d1","settings":[{"app":"rec","segment_duration":2}]}}})"
                             "\n");
  test::WriteFile(conf_ + "/tarvex.conf", BaseConf());
  server_ = std::make_unique<test::ChildProcess>(
      test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
  ASSERT_TRUE(test::WaitFor([&] { return ListeningWithRtmp(); }, 30s)) << MainLog();
  const std::string base = "rtmp://127.0.0.1:" + std::to_string(rtmp_plain_);
  auto publish = [&](const std::string& url) {
    return test::Run("/usr/bin/ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                         "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=r=48000",
                                         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-t",
                                         "3", "-f", "flv", url},
                     60s);
  };
  EXPECT_NE(publish("rtmp://pub:wrong@127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/cam").exit_code, 0);
  EXPECT_TRUE(test::WaitFor(
      [&] { return Logged("W: RTMP publish refused: app='live' client=127.0.0.1:") && Logged(": wrong login or password\n"); },
      20s))
      << MainLog();
  EXPECT_NE(publish(base + "/live/cam").exit_code, 0);
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return Logged("I: RTMP connect to app='live' from client=127.0.0.1:") &&
               Logged(" without credentials: the application needs a login and password");
      },
      20s))
      << MainLog();
  EXPECT_EQ(publish("rtmp://pub:s3cret@127.0.0.1:" + std::to_string(rtmp_plain_) + "/live/cam").exit_code, 0)
      << MainLog();
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return Logged("I: RTMP publish started: stream='live/cam' client=127.0.0.1:") &&
               Logged("I: RTMP publish ended: stream='live/cam' client=127.0.0.1:");
      },
      20s))
      << MainLog();
  EXPECT_NE(publish(base + "/dark/cam").exit_code, 0) << MainLog();
  EXPECT_TRUE(test::WaitFor(
      [&] { return Logged("W: RTMP publish refused: stream='dark/cam' client=127.0.0.1:") &&
                   Logged("application 'dark' has no outputs"); },
      20s))
      << MainLog();
  EXPECT_EQ(publish(base + "/rec/cam").exit_code, 0) << MainLog();
  EXPECT_TRUE(test::WaitFor([&] { return Logged("I: RTMP publish started: stream='rec/cam' client=127.0.0.1:"); },
                            20s))
      << MainLog();
  EXPECT_FALSE(Logged("application 'rec' has no outputs")) << MainLog();
  server_->Signal(SIGINT);
  EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
  server_.reset();
  EXPECT_EQ(MainLog().find("s3cret"), std::string::npos) << "the password stays out of the log";
}

}  // namespace

namespace {

// The "| `key` | default | ..." rows of docs/configuration.md's tarvex.conf
// tables whose default is one value as it would be written in the file
// ("0 (no limit)" gives 0; "(none)", "-" and prose are left out).
std::vector<std::pair<std::string, std::string>> DocumentedDefaults() {
  std::string doc = test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/docs/configuration.md");
  // The tables of the settings sections that follow hold JSON fields.
  doc = doc.substr(0, doc.find("\n## Settings sections"));
  const std::regex row(R"(^\| `([a-z0-9_]+)` \| ([^|]*) \|)", std::regex::multiline);
  std::vector<std::pair<std::string, std::string>> defaults;
  for (std::sregex_iterator it(doc.begin(), doc.end(), row), end; it != end; ++it) {
    std::string value = (*it)[2];
    value.erase(std::remove(value.begin(), value.end(), '`'), value.end());
    const size_t note = value.find(" (");
    if (note != std::string::npos) value.resize(note);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    if (value.empty() || value == "-" || value[0] == '(' || value.find(' ') != std::string::npos ||
        value.find('\'') != std::string::npos) {
      continue;
    }
    defaults.emplace_back((*it)[1], value);
  }
  return defaults;
}

}  // namespace

// Every yes/no key takes every documented spelling, in any case, through
// "--check" and a start: the documented defaults written in each spelling
// (log_access and log_sessions, which also take "file" and "syslog", with
// them).
TEST_F(OperatorMistakesProgramTest, EveryBooleanKeyTakesEverySpelling) {
  std::vector<std::pair<std::string, bool>> booleans;
  for (const auto& [key, value] : DocumentedDefaults()) {
    if (value == "true" || value == "false") booleans.emplace_back(key, value == "true");
  }
  ASSERT_GE(booleans.size(), 60u) << "the tables of docs/configuration.md were not found";
  const std::string rules = dir_.File("rules.json");
  test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\"}}\n");
  const std::pair<const char*, const char*> spellings[] = {{"YES", "No"}, {"On", "OFF"}, {"1", "0"}, {"True", "FALSE"}};
  for (const auto& [yes, no] : spellings) {
    SCOPED_TRACE(std::string(yes) + "/" + no);
    std::string conf = BaseConf();
    for (const auto& [key, on] : booleans) conf += key + " = " + (on ? yes : no) + "\n";
    conf += std::string("log_access = ") + yes + ", SYSLOG\nlog_sessions = " + no + "\n";
    test::WriteFile(conf_ + "/tarvex.conf", conf);
    std::filesystem::remove(log_ + "/tarvex.log");
    CheckPassesAndStarts(rules);
  }
}

TEST_F(OperatorMistakesProgramTest, EveryDocumentedDefaultIsAccepted) {
  const auto defaults = DocumentedDefaults();
  ASSERT_GE(defaults.size(), 150u) << "the tables of docs/configuration.md were not found";
  std::string conf = BaseConf();
  for (const auto& [key, value] : defaults) {
    // The base lines name this test's own port and cache.
    if (key == "port" || key == "cache_path") continue;
    conf += key + " = " + value + "\n";
  }
  test::WriteFile(conf_ + "/tarvex.conf", conf);
  const std::string rules = dir_.File("rules.json");
  test::WriteFile(rules, "{\"SyncResponse\":{\"status\":\"success\"}}\n");
  CheckPassesAndStarts(rules);
}

namespace {

class FaultFreeRunTest : public test::RtspServerTest {};

// Normal use without a fault: an RTMP publisher that ends, HLS over HTTP
// and HTTPS, an RTSP viewer that leaves, a stop. Nothing of it is an
// error: the log holds no error or warning line.
TEST_F(FaultFreeRunTest, NormalUseLogsNoErrorLine) {
  SetUpRtmpInterfaces();
  int ssl = test::FreeTcpPort();
  while (ssl == port_ || ssl == rtsp_ || ssl == rtmp_) ssl = test::FreeTcpPort();
  int srt = test::FreeTcpPort();
  while (srt == port_ || srt == rtsp_ || srt == rtmp_ || srt == ssl) srt = test::FreeTcpPort();
  // Also an SRT publisher that ends, and a recording of the RTMP stream.
  const std::string members =
      R"(,"CamerasHash":"c1","Cameras":[{"id":"s1","protocol":"srt","receive_mode":"listen","ip":"127.0.0.1",)"
      R"("port":)" + std::to_string(srt) +
      R"(}],"StreamsHash":"x1","Streams":[{"id":"x","app":"live","stream":"srt1","video":{"cam":"s1"},)"
      R"("audio":{"cam":"s1"}}],"DvrSettings":{"hash":"d1","settings":[{"app":"live","stream":"s",)"
      R"("segment_duration":2,"max_duration":60,"jpg_thumbnails":true}]})";
  ASSERT_NO_FATAL_FAILURE(StartServer("", members,
                                      "ssl_port = " + std::to_string(ssl) + "\nssl_certificate = " + rtmp_cert_ +
                                          ".crt\nssl_certificate_key = " + rtmp_cert_ + ".key\n"));
  test::ChildProcess srt_publisher(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
       "-f", "lavfi", "-i", "sine=r=48000", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-t",
       "8", "-f", "mpegts", "srt://127.0.0.1:" + std::to_string(srt) + "?pkt_size=1316"},
      dir_.File("srt_publisher.out"));
  test::ChildProcess publisher(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
       "-f", "lavfi", "-i", "sine=r=48000", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-t",
       "16", "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp_) + "/live/s"},
      dir_.File("publisher.out"));
  const std::string http = "http://127.0.0.1:" + std::to_string(port_) + "/live/s/playlist.m3u8";
  ASSERT_TRUE(test::WaitFor(
      [&] { return test::Run("/usr/bin/curl", {"-sf", "-o", "/dev/null", "--max-time", "5", http}, 10s).exit_code == 0; },
      40s))
      << MainLog();
  EXPECT_EQ(test::Run("/usr/bin/curl", {"-skf", "-o", "/dev/null", "--max-time", "10",
                                        "https://127.0.0.1:" + std::to_string(ssl) + "/live/s/playlist.m3u8"},
                      20s)
                .exit_code,
            0)
      << MainLog();
  EXPECT_EQ(test::Run("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                           "rtsp://127.0.0.1:" + std::to_string(rtsp_) + "/live/s"},
                      40s)
                .exit_code,
            0)
      << MainLog();
  EXPECT_EQ(publisher.Wait(60s), 0);
  EXPECT_EQ(srt_publisher.Wait(60s), 0);
  // The end line names what the start line named.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        return Logged("I: SRT publish started: camera 's1' on 127.0.0.1:" + std::to_string(srt) + " client=") &&
               Logged("I: SRT publish ended: camera 's1' on 127.0.0.1:" + std::to_string(srt) +
                      ": connection closed for [") &&
               Logged("the publisher ended (srterror=[Connection was broken])");
      },
      20s))
      << MainLog();
  // The stream's end is seen (idle ticks) before the stop.
  ASSERT_TRUE(test::WaitFor([&] { return Logged("RTMP publish ended: stream='live/s'"); }, 30s)) << MainLog();
  StopServer();
  std::istringstream lines(MainLog());
  std::string problems;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" E: ") != std::string::npos || line.find(" W: ") != std::string::npos) problems += line + "\n";
  }
  EXPECT_EQ(problems, "");
}

}  // namespace

namespace {

class TakenPortTest : public test::ProgramDirsTest {};

// A listener the settings ask for whose port is taken stops start-up with
// the errno text on standard error, as the HTTP port does.
TEST_F(TakenPortTest, ListenerOnATakenPortStopsStartUp) {
  int taken = test::FreeTcpPort();
  while (taken == port_) taken = test::FreeTcpPort();
  // Holds the port for the cases, listening as another server would.
  test::ChildProcess holder("/usr/bin/python3",
                            {"-c", "import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,"
                                   "socket.SO_REUSEADDR,1)\ns.bind(('127.0.0.1'," +
                                       std::to_string(taken) + "))\ns.listen()\ntime.sleep(120)"},
                            dir_.File("holder.out"));
  ASSERT_TRUE(test::WaitFor(
      [&] { return !test::Run("/usr/bin/ss", {"-ltnH", "sport = :" + std::to_string(taken)}).output.empty(); }, 20s));
  const std::string base = "port = " + std::to_string(port_) + "\ncache_path = " + cache_ + "\n";
  const std::string rules = dir_.File("rules.json");
  struct Case {
    std::string name;
    std::string conf;
    std::string rules;
    std::string printed;
  } cases[] = {
      {"RTMP", base,
       R"({"SyncResponse":{"status":"success","RtmpSettings":{"hash":"r1","interfaces":[{"ip":"127.0.0.1","port":)" +
           std::to_string(taken) + R"(}],"protocols":["HLS"]}}})",
       "failed to bind rtmp socket 127.0.0.1:" + std::to_string(taken) + ": "},
      {"management", base + "management_listen_interfaces = 127.0.0.1\nmanagement_port = " + std::to_string(taken) + "\n",
       R"({"SyncResponse":{"status":"success"}})", std::to_string(taken)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(conf_ + "/tarvex.conf", c.conf);
    test::WriteFile(rules, c.rules + "\n");
    const std::string command = "exec '" + test::TarvexBinary() + "' --conf-dir='" + conf_ + "' --log-dir='" + log_ +
                                "' --rules='" + rules + "' 2>&1";
    const test::RunResult run = test::Run("/bin/sh", {"-c", command}, 60s);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(c.printed), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Address already in use"), std::string::npos) << run.output;
  }
  holder.Signal(SIGKILL);
  holder.Wait(10s);
}

}  // namespace

namespace {

class RendezvousCameraTest : public test::ProgramDirsTest {};

// An SRT rendezvous camera given only the documented ip and port is named
// once with what it lacks, instead of a line at every retry.
TEST_F(RendezvousCameraTest, MissingLocalAddressIsNamedOnce) {
  const std::string rules = dir_.File("rules.json");
  test::WriteFile(rules, R"({"SyncResponse":{"status":"success","CamerasHash":"c1","Cameras":[{"id":"rv",)"
                         R"("protocol":"srt","receive_mode":"rendezvous","ip":"127.0.0.1","port":9}]}})"
                         "\n");
  test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ + "\n");
  test::ChildProcess server(test::TarvexBinary(),
                            {"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules});
  const std::string line = "E: SRT rendezvous camera 'rv' (127.0.0.1:9) needs rendezvous_ip and rendezvous_port";
  EXPECT_TRUE(test::WaitFor([&] { return Logged(line); }, 30s)) << MainLog();
  // Several retries later.
  std::this_thread::sleep_for(8s);
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(30s), 0) << MainLog();
  const std::string log = MainLog();
  EXPECT_EQ(test::CountOccurrences(log, "needs rendezvous_ip and rendezvous_port"), 1u) << log;
  EXPECT_EQ(log.find("failed to get ip address from"), std::string::npos) << log;
}

}  // namespace

namespace {

// The parameter names the setting.
class ListenAddressesTest : public test::ProgramDirsTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGKILL);
      server_->Wait(30s);
    }
  }
  test::RunResult RunMerged(const std::vector<std::string>& args) {
    std::string command = "exec " + ShellQuote(test::TarvexBinary());
    for (const std::string& arg : args) command += " " + ShellQuote(arg);
    return test::Run("/bin/sh", {"-c", command + " 2>&1"}, 60s);
  }
  std::unique_ptr<test::ChildProcess> server_;
};

// The local addresses listening on port, as the kernel shows them
// ("127.0.0.1", "[::1]", "0.0.0.0", "[::]", "*"), sorted.
std::string ListeningAddresses(int port, bool udp) {
  const test::RunResult run =
      test::Run("/usr/bin/ss", {udp ? "-lunH" : "-ltnH", "sport = :" + std::to_string(port)}, 10s);
  std::vector<std::string> addresses;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string state, receive, send, local;
    fields >> state >> receive >> send >> local;
    const size_t colon = local.rfind(':');
    if (colon != std::string::npos) addresses.push_back(local.substr(0, colon));
  }
  std::sort(addresses.begin(), addresses.end());
  std::string joined;
  for (const std::string& address : addresses) joined += (joined.empty() ? "" : " ") + address;
  return joined;
}

// A TCP connection to address:port is taken (from the source address, when
// given): curl says 7 only when the connection itself was refused, which on
// loopback is at once. A listener that waits for its own protocol's first
// bytes (RTMP) lets curl time out instead.
bool Connects(const std::string& source, const std::string& address, int port) {
  std::vector<std::string> args = {"-s", "-o", "/dev/null", "--max-time", "3"};
  if (!source.empty()) args.insert(args.end(), {"--interface", source});
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  args.push_back("http://" + host + ":" + std::to_string(port) + "/");
  const int code = test::Run("/usr/bin/curl", args, 10s).exit_code;
  return code != 7 && code != 45;
}

// Every setting that names listen addresses, with each form an operator
// writes: the listener binds exactly what was written (checked with the
// kernel's socket list and connections from another loopback address), or
// "--check" and the start both refuse it with the key or path and the word.
TEST_P(ListenAddressesTest, EachFormBindsWhatWasWritten) {
  int other = test::FreeTcpPort();
  while (other == port_) other = test::FreeTcpPort();
  const std::string rules = dir_.File("rules.json");
  // The section or lines naming the address text (commas split a rules
  // list into elements, as the sections write lists).
  auto elements = [&](const std::string& words) {
    std::string list;
    std::istringstream parts(words);
    for (std::string word; std::getline(parts, word, ',');) {
      while (!word.empty() && word.front() == ' ') word.erase(0, 1);
      list += std::string(list.empty() ? "" : ",") + R"({"ip":")" + word + R"(","port":)" + std::to_string(other) +
              "}";
    }
    return list;
  };
  struct Setting {
    std::string name;
    bool in_conf;  // tarvex.conf, else the rules file
    bool udp;
    bool lists;    // takes several addresses
    std::function<std::string(const std::string&)> write;  // the conf lines or the rules' sections
  } settings[] = {
      {"listen_interfaces", true, false, true, [&](const std::string& w) { return "listen_interfaces = " + w + "\n"; }},
      {"management_listen_interfaces", true, false, true,
       [&](const std::string& w) {
         return "management_listen_interfaces = " + w + "\nmanagement_port = " + std::to_string(other) + "\n";
       }},
      {"RtmpSettings", false, false, true,
       [&](const std::string& w) {
         return R"("RtmpSettings":{"hash":"r1","protocols":["HLS"],"interfaces":[)" + elements(w) + "]}";
       }},
      {"RtspSettings", false, false, true,
       [&](const std::string& w) { return R"("RtspSettings":{"hash":"s1","interfaces":[)" + elements(w) + "]}"; }},
      {"IcecastSettings", false, false, true,
       [&](const std::string& w) { return R"("IcecastSettings":{"hash":"i1","interfaces":[)" + elements(w) + "]}"; }},
      {"SRT camera", false, true, false,
       [&](const std::string& w) {
         return R"("CamerasHash":"c1","Cameras":[{"id":"c1","protocol":"srt","receive_mode":"listen","ip":")" + w +
                R"(","port":)" + std::to_string(other) + "}]";
       }},
  };
  struct Form {
    std::string written;
    std::string bound;                   // ListeningAddresses; "": refused
    std::vector<std::string> reachable;  // addresses taken, from 127.0.0.9 (IPv4) or ::1
    std::vector<std::string> closed;     // addresses refused
    std::vector<std::string> refused_by;  // settings that refuse what others take
  } forms[] = {
      {"::1", "[::1]", {"::1"}, {"127.0.0.1"}, {}},
      {"[::1]", "[::1]", {"::1"}, {"127.0.0.1"}, {}},
      {"localhost", "127.0.0.1 [::1]", {"127.0.0.1", "::1"}, {"127.0.0.5"}, {"SRT camera"}},
      {"127.0.0.5", "127.0.0.5", {"127.0.0.5"}, {"127.0.0.9", "127.0.0.1"}, {}},
      {"127.0.0.1, 127.0.0.5", "127.0.0.1 127.0.0.5", {"127.0.0.1", "127.0.0.5"}, {"127.0.0.9"}, {}},
      {"::", "[::]", {"::1"}, {"127.0.0.1"}, {"management_listen_interfaces"}},
      // A wildcard and an address of its family: one socket.
      {"127.0.0.1, 0.0.0.0", "0.0.0.0", {"127.0.0.9"}, {}, {"management_listen_interfaces"}},
      {"127.0.0.1 127.0.0.5", "", {}, {}, {}},
      {"tv.example", "", {}, {}, {}},
      {"0", "", {}, {}, {}},
  };
  for (const Setting& setting : settings) {
    if (setting.name != GetParam()) continue;
    for (const Form& form : forms) {
      if (!setting.lists && form.written.find(',') != std::string::npos) continue;
      SCOPED_TRACE(setting.name + " = " + form.written);
      const bool refused =
          form.bound.empty() ||
          std::find(form.refused_by.begin(), form.refused_by.end(), setting.name) != form.refused_by.end();
      std::string conf = "port = " + std::to_string(port_) + "\ncache_path = " + cache_ + "\n";
      std::string sections;
      if (setting.in_conf) {
        conf += setting.write(form.written);
      } else {
        sections = "," + setting.write(form.written);
      }
      test::WriteFile(conf_ + "/tarvex.conf", conf);
      test::WriteFile(rules, R"({"SyncResponse":{"status":"success")" + sections + "}}\n");
      const std::vector<std::string> args = {"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules};
      std::vector<std::string> check_args = args;
      check_args.insert(check_args.begin(), "--check");
      const test::RunResult check = RunMerged(check_args);
      std::filesystem::remove(log_ + "/tarvex.log");
      // The word the refusal names: the one written, or the address
      // beyond loopback.
      const std::string word = form.written.find(',') == std::string::npos ? form.written : "0.0.0.0";
      if (refused) {
        EXPECT_EQ(check.exit_code, 1) << check.output;
        EXPECT_NE(check.output.find(word), std::string::npos) << check.output;
        const test::RunResult start = RunMerged(args);
        EXPECT_EQ(start.exit_code, 1) << start.output;
        EXPECT_NE(start.output.find(word), std::string::npos) << start.output;
        EXPECT_EQ(ListeningAddresses(other, setting.udp), "");
        continue;
      }
      EXPECT_EQ(check.exit_code, 0) << check.output;
      const int port = setting.name == "listen_interfaces" ? port_ : other;
      server_ = std::make_unique<test::ChildProcess>(test::TarvexBinary(), args);
      EXPECT_TRUE(test::WaitFor(
          [&] { return ListeningAddresses(port, setting.udp) == form.bound && Logged(":" + std::to_string(port_) + "' (plain)"); },
          30s))
          << ListeningAddresses(port, setting.udp) << "\n" << MainLog();
      // IPv4 from another loopback address; IPv6 from ::1.
      auto connects = [&](const std::string& address) {
        return Connects(address.find(':') == std::string::npos ? "127.0.0.9" : "", address, port);
      };
      if (!setting.udp) {
        for (const std::string& address : form.reachable) EXPECT_TRUE(connects(address)) << address;
        for (const std::string& address : form.closed) EXPECT_FALSE(connects(address)) << address;
      }
      server_->Signal(SIGINT);
      EXPECT_EQ(server_->Wait(30s), 0) << MainLog();
      server_.reset();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, ListenAddressesTest,
                         ::testing::Values("listen_interfaces", "management_listen_interfaces", "RtmpSettings",
                                           "RtspSettings", "IcecastSettings", "SRT camera"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
