#include "core/base/config_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/base/config.h"
#include "core/base/file_locations.h"
#include "core/base/log_files.h"
#include "core/base/logger.h"
#include "support/test_support.h"
#include "tests/core/base/main_log_fixture.h"

namespace {

class ConfigLoaderTest : public MainLogTest {
 protected:

  int Load(const std::string& text) {
    std::istringstream in(text);
    return LoadConfigFile(in, config_);
  }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }

  Config config_;
};

TEST_F(ConfigLoaderTest, EmptyAndCommentOnlyFilesKeepDefaults) {
  EXPECT_EQ(Load(""), 0);
  EXPECT_EQ(Load("# comment\n\n   \t\n  # indented\n"), 0);
  EXPECT_EQ(config_.GetWorkerThreads(), 1);
  EXPECT_EQ(config_.GetLogLevel(), kLogInfo);
  ASSERT_EQ(config_.GetSslServers().size(), 1u);
  EXPECT_EQ(config_.GetSslServers()[0].disabled_protocols, 0x02000000u);
  EXPECT_EQ(config_.GetSslServers()[0].ecdh_curve, "prime256v1");
}

TEST_F(ConfigLoaderTest, LineSyntax) {
  struct Case {
    std::string line;
    bool ok;
    std::string key, value;
  } cases[] = {
      {"port=8080", true, "port", "8080"},
      {" \t port \t = \t 8080 \t", true, "port", "8080"},
      {"cache_path = a#b", true, "cache_path", "a"},
      {"   cache_path = a # note", true, "cache_path", "a"},
      {"cache_path = a\r", true, "cache_path", "a"},
      // A bare key or "" writes out an empty value.
      {"cache_path =", true, "cache_path", ""},
      {"cache_path = \"\"  # off", true, "cache_path", ""},
      {"= x", false, "", ""},
      {"no equals sign", false, "", ""},
      {"ssl_server {", true, "ssl_server {", ""},
      {"}", true, "}", ""},
      {"ssl_server{", false, "", ""},
      {"ssl_server { ", false, "", ""},
      {"# all comment", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string key, value;
    EXPECT_EQ(SplitConfigLine(c.line, key, value), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(key, c.key) << c.line;
      EXPECT_EQ(value, c.value) << c.line;
    }
  }
  EXPECT_TRUE(IsSkippableConfigLine(" \t "));
  EXPECT_TRUE(IsSkippableConfigLine("  # x"));
  EXPECT_FALSE(IsSkippableConfigLine("a = b"));
}

TEST_F(ConfigLoaderTest, SslServerBlocks) {
  EXPECT_EQ(Load("ssl_server {\n"
                 "server_name = a.example b.example\n"
                 "ssl_certificate = /c.pem\n"
                 "ssl_certificate_key = /k.pem\n"
                 "}\n"
                 "ssl_certificate = /default.pem\n"
                 "}\n"),
            0);
  const auto& blocks = config_.GetSslServers();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].certificate_file, "/default.pem");
  EXPECT_EQ(blocks[1].server_names, "a.example b.example");
  EXPECT_EQ(blocks[1].certificate_file, "/c.pem");
  EXPECT_EQ(blocks[1].key_file, "/k.pem");
  // A block left open and a block inside a block are accepted.
  Config other;
  std::istringstream in("ssl_server {\nssl_server {\nssl_certificate = /x\n");
  EXPECT_EQ(LoadConfigFile(in, other), 0);
  EXPECT_EQ(other.GetSslServers().size(), 3u);
  EXPECT_EQ(other.GetSslServers()[2].certificate_file, "/x");
}

TEST_F(ConfigLoaderTest, UnknownKeyReportsNameAndLine) {
  EXPECT_EQ(Load("# 1\n# 2\n#3\n\n\n# 6\nPort = 1\nworker_threads = 5\nPorts = 2\n"), 1);
  EXPECT_TRUE(Logged("E: invalid parameter name: Port"));
  EXPECT_TRUE(Logged("E: failed to load config file. invalid line 7: 'Port = 1'"));
  // The rest is read on, so that one run names every bad line.
  EXPECT_TRUE(Logged("E: failed to load config file. invalid line 9: 'Ports = 2'"));
}

TEST_F(ConfigLoaderTest, RejectedValueIsNotAnUnknownName) {
  EXPECT_EQ(Load("worker_threads = 0\n"), 1);
  EXPECT_TRUE(Logged("E: invalid parameter value: 0"));
  EXPECT_TRUE(Logged("invalid line 1: 'worker_threads = 0'"));
  EXPECT_FALSE(Logged("invalid parameter name"));
}

TEST_F(ConfigLoaderTest, IntegersAreReadWholeInDecimal) {
  // A count of threads has an upper bound, named when refused.
  EXPECT_EQ(Load("worker_threads = 99999999999\n"), 1);
  EXPECT_TRUE(Logged("E: invalid parameter value: 99999999999 (from 1 to 1024)\n"));
  EXPECT_EQ(Load("worker_threads = 012\n"), 0);
  EXPECT_EQ(config_.GetWorkerThreads(), 12);
  // A sign as strtol reads it.
  EXPECT_EQ(Load("worker_threads = +2\n"), 0);
  EXPECT_EQ(config_.GetWorkerThreads(), 2);
  // Whatever is not a whole decimal number stops loading, key and value
  // named, before the line itself is.
  for (const std::string value : {"12abc", "abc", "0x10", "+-3", "1.5", "1e3", "- 1", "--1", "+"}) {
    SCOPED_TRACE(value);
    Config config;
    std::istringstream in("max_cache_size = " + value + "\nworker_threads = 3\n");
    const size_t from = Log().size();
    EXPECT_EQ(LoadConfigFile(in, config), 1);
    const std::string logged = Log().substr(from);
    const size_t number =
        logged.find("E: invalid number for max_cache_size: '" + value + "' (whole decimal digits expected)\n");
    EXPECT_NE(number, std::string::npos) << logged;
    EXPECT_LT(number, logged.find("invalid line 1: 'max_cache_size = " + value + "'")) << logged;
    EXPECT_EQ(config.GetWorkerThreads(), 3) << "the rest of the file is read on";
  }
  int64_t n = 0;
  EXPECT_TRUE(ReadConfigDecimal("-9223372036854775808", n));
  EXPECT_EQ(n, INT64_MIN);
  EXPECT_TRUE(ReadConfigDecimal("99999999999999999999", n));
  EXPECT_EQ(n, INT64_MAX);
  EXPECT_FALSE(ReadConfigDecimal("-", n));
  EXPECT_FALSE(ReadConfigDecimal("", n));
  EXPECT_THROW(ParseConfigInt("7 "), ConfigNumberError);
}

// Every yes/no key reads the same words; anything else stops loading with
// the key and the word, instead of reading as "false".
TEST_F(ConfigLoaderTest, BooleansReadOneWay) {
  const struct {
    const char* value;
    int read;  // 1 true, 0 false, -1 refused
  } cases[] = {{"true", 1}, {"True", 1}, {"yes", 1}, {"on", 1}, {"1", 1},      {"false", 0}, {"NO", 0},
               {"off", 0},  {"0", 0},    {"ture", -1}, {"2", -1}, {"enabled", -1}, {"", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (const std::string key : {"http_origin", "enable_ipv6", "keep_request_params_enabled"}) {
      Config config;
      std::istringstream in(key + " = " + c.value + "\n");
      const size_t from = Log().size();
      EXPECT_EQ(LoadConfigFile(in, config), c.read < 0 ? 1 : 0) << key;
      if (c.read < 0) {
        EXPECT_NE(Log().find("E: invalid value for " + key + ": '" + c.value + "' (one of ", from),
                  std::string::npos)
            << Log().substr(from);
        continue;
      }
      const bool read = key == "http_origin"   ? config.GetHttpOrigin()
                        : key == "enable_ipv6" ? config.GetEnableIpv6()
                                               : config.GetKeepRequestParamsEnabled();
      EXPECT_EQ(read, c.read == 1) << key;
    }
  }
  // A key's own words beside the yes/no ones.
  EXPECT_EQ(Load("keep_request_params_enabled = keep-order\n"), 0);
  EXPECT_TRUE(config_.GetKeepRequestParamsKeepOrder());
}

// A key written twice is read from its last line, and named; keys of
// separate TLS blocks are not repeats.
TEST_F(ConfigLoaderTest, RepeatedKeyIsNamed) {
  EXPECT_EQ(Load("worker_threads = 2\nssl_server {\nserver_name = a\n}\nssl_server {\nserver_name = b\n}\n"
                 "worker_threads = 3\n"),
            0);
  EXPECT_EQ(config_.GetWorkerThreads(), 3);
  EXPECT_TRUE(Logged("W: 'worker_threads' is set twice, at line 1 and line 8: the value of line 8 is read; remove "
                     "one\n"));
  EXPECT_FALSE(Logged("'server_name' is set twice"));
}

// Documented ranges are refused with the range, not clamped.
TEST_F(ConfigLoaderTest, FractionOutOfRangeIsRefused) {
  EXPECT_EQ(Load("ram_cache_for_vod_threshold = 1.5\n"), 1);
  EXPECT_TRUE(Logged("E: invalid parameter value: 1.5 (from 0 to 1)\n"));
  EXPECT_EQ(Load("ram_cache_for_vod_threshold = 0.25\n"), 0);
  EXPECT_DOUBLE_EQ(config_.GetRamCacheForVodThreshold(), 0.25);
}

// The API beyond loopback without a token is refused at load; an empty
// list (written out or not) keeps it off.
TEST_F(ConfigLoaderTest, ManagementBeyondLoopbackNeedsAToken) {
  const struct {
    const char* lines;
    int result;
  } cases[] = {
      {"management_listen_interfaces = *\n", 1},
      {"management_listen_interfaces = 127.0.0.1, 10.1.2.3\n", 1},
      {"management_listen_interfaces = *\nmanagement_token = t\n", 0},
      {"management_listen_interfaces = 127.0.0.1,localhost,::1\n", 0},
      {"management_listen_interfaces = \"\"\n", 0},
      {"management_listen_interfaces =\n", 0},
      {"management_listen_interfaces = *\nmanagement_port = 0\n", 0},
      // Loopback in every spelling, and nothing wider.
      {"management_listen_interfaces = ::1\n", 0},
      {"management_listen_interfaces = [::1]\n", 0},
      {"management_listen_interfaces = LocalHost\n", 0},
      {"management_listen_interfaces = ::\n", 1},
      {"management_listen_interfaces = fd00::2\n", 1},
      {"management_listen_interfaces = 127.0.0.1, 0.0.0.0\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    Config config;
    std::istringstream in(c.lines);
    EXPECT_EQ(LoadConfigFile(in, config), c.result);
  }
  EXPECT_TRUE(Logged("E: management_listen_interfaces names '10.1.2.3' beyond loopback, and management_token is "
                     "empty"));
  Config config;
  std::istringstream in("management_listen_interfaces = \"\"\n");
  ASSERT_EQ(LoadConfigFile(in, config), 0);
  EXPECT_TRUE(config.GetManagementInterfaceList().empty());
}

// Every address setting is read one way: the addresses a listener binds,
// or a refusal naming the key and the word.
TEST_F(ConfigLoaderTest, ListenAddressesAreReadAsWritten) {
  const struct {
    const char* value;
    const char* bound;  // the addresses, "|"-separated; nullptr: refused
  } cases[] = {
      {"*", "*"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"[::]", "::"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"localhost", "127.0.0.1|::1"},
      {"127.0.0.5", "127.0.0.5"},
      {"fd00::2", "fd00::2"},
      {"[FD00:0::2]", "fd00::2"},
      {"fe80::1%lo", "fe80::1%lo"},
      {"127.0.0.1, 127.0.0.2", "127.0.0.1|127.0.0.2"},
      {"127.0.0.1, 127.0.0.1, localhost", "127.0.0.1|::1"},
      // A wildcard takes the addresses of its family: one socket, no
      // collision on the port.
      {"127.0.0.1, 0.0.0.0", "0.0.0.0"},
      {"::1, ::, 127.0.0.1", ":: |127.0.0.1"},
      {"127.0.0.1, *", "*"},
      {"127.0.0.1 192.0.2.2", nullptr},
      {"0", nullptr},
      {"tv.example", nullptr},
      {"[127.0.0.1]", nullptr},
      {"::1]", nullptr},
      {"256.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (const std::string key : {"listen_interfaces", "management_listen_interfaces"}) {
      Config config;
      std::istringstream in(key + " = " + c.value + "\nmanagement_token = t\n");
      const size_t from = Log().size();
      EXPECT_EQ(LoadConfigFile(in, config), c.bound == nullptr ? 1 : 0) << key;
      if (c.bound == nullptr) {
        EXPECT_NE(Log().find("E: invalid value for " + key + ": '", from), std::string::npos) << Log().substr(from);
        continue;
      }
      const std::vector<std::string> list =
          key == "listen_interfaces" ? config.GetListenInterfaceList() : config.GetManagementInterfaceList();
      std::string bound;
      for (const std::string& address : list) bound += (bound.empty() ? "" : "|") + address;
      std::string expected = c.bound;
      expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
      EXPECT_EQ(bound, expected) << key;
    }
  }
  EXPECT_TRUE(Logged("E: invalid value for listen_interfaces: '127.0.0.1 192.0.2.2' holds a blank: separate "
                     "addresses with commas\n"));
}

TEST_F(ConfigLoaderTest, LoggingLevels) {
  EXPECT_EQ(Load("logging = file:debug,syslog:error\n"), 0);
  EXPECT_EQ(config_.GetLogLevel(), 4);
  EXPECT_EQ(config_.GetSyslogLevel(), 1);
  EXPECT_EQ(Load("logging = verbose\n"), 0);
  EXPECT_EQ(config_.GetLogLevel(), 3);
  EXPECT_EQ(Load("logging = loud\n"), 1);
  EXPECT_TRUE(Logged("invalid line 1: 'logging = loud'"));
  EXPECT_EQ(ParseLogLevel("none"), 0);
  EXPECT_EQ(ParseLogLevel("Debug"), 4);
  EXPECT_EQ(Load("logging = Warning\n"), 1);
  EXPECT_TRUE(Logged("E: invalid value for logging: 'Warning' (one of none, error, info, verbose or debug, in any "
                     "case; file:LEVEL and syslog:LEVEL set one log, comma-separated)\n"));
}

TEST_F(ConfigLoaderTest, MissingFileIsReported) {
  EXPECT_EQ(OpenConfigFile(dir_.File("absent.conf")), 1);
  EXPECT_TRUE(Logged("unable to open config file: '" + dir_.File("absent.conf") + "'"));
}

}  // namespace
