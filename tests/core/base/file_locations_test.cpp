#include "core/base/file_locations.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/base/config.h"

namespace {

struct Parsed {
  bool ok;
  std::string out;
  int exit_code;
};

Parsed Parse(Config& config, std::vector<std::string> args) {
  args.insert(args.begin(), "tarvex");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  std::ostringstream out;
  int exit_code = -1;
  bool ok = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), config, out, &exit_code);
  return {ok, out.str(), exit_code};
}

TEST(CommandLine, OptionsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string out;
    int exit_code;  // -1: left alone
  } cases[] = {
      {{}, true, "", -1},
      {{"--version"}, false, "4.0.1-4\n", 2},
      {{"--version=1"}, false, "Invalid option: --version=1\n", 2},
      {{"-debug"}, false, "Invalid option: -debug\n", 2},
      {{"-d", "--bogus", "--log-dir=/x"}, false, "Invalid option: --bogus\n", 2},
      {{"-d", "--log-dir=/x", "--rules=/r.conf"}, true, "", -1},
      {{"--help=1"}, false, "Invalid option: --help=1\n", 2},
      {{"-hd"}, false, "Invalid option: -hd\n", 2},
  };
  for (const Case& c : cases) {
    Config config;
    Parsed p = Parse(config, c.args);
    EXPECT_EQ(p.ok, c.ok);
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.exit_code, c.exit_code);
  }
}

// The usage names every option the parser takes, each of which parses.
TEST(CommandLine, HelpListsTheOptionsAndStops) {
  for (const char* help : {"--help", "-h"}) {
    Config config;
    Parsed p = Parse(config, {"--log-dir=/x", help, "--bogus"});
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.exit_code, 0);
    const std::string first_line = p.out.substr(0, p.out.find('\n'));
    EXPECT_EQ(first_line,
              "Usage: tarvex [--conf-dir=DIR] [--log-dir=DIR] [--config-file=FILE] [--rules=FILE] "
              "[--pidfile=FILE] [-d] [-t|--check] [--version] [--help]");
    for (const char* option : {"--conf-dir=DIR", "--log-dir=DIR", "--config-file=FILE", "--rules=FILE",
                               "--pidfile=FILE", "  -d ", "--version ", "-h, --help "}) {
      EXPECT_NE(p.out.find(option), std::string::npos) << option;
    }
  }
  Config config;
  EXPECT_TRUE(Parse(config, {"--conf-dir=/c", "--log-dir=/l", "--config-file=/f", "--rules=/r", "--pidfile=/p", "-d"})
                  .ok);
}

TEST(CommandLine, StoredValues) {
  Config config;
  ASSERT_TRUE(Parse(config, {"--log-dir=/x", "--conf-dir=/c/", "--pidfile=/p.pid", "-d"}).ok);
  EXPECT_EQ(config.GetLogDirOption(), "/x/");
  EXPECT_EQ(config.GetConfDirOption(), "/c//");
  EXPECT_EQ(config.GetPidfilePath(), "/p.pid");
  EXPECT_TRUE(config.GetRunAsService());

  Config empty_rules;
  ASSERT_TRUE(Parse(empty_rules, {"--rules="}).ok);
  EXPECT_FALSE(empty_rules.HasFixedRulesFile());
  Config fixed_rules;
  ASSERT_TRUE(Parse(fixed_rules, {"--rules=/a", "--rules=/b"}).ok);
  EXPECT_TRUE(fixed_rules.HasFixedRulesFile());
  EXPECT_EQ(fixed_rules.GetRulesFileOption(), "/b");
}

// The file functions read the process-wide Config: one test case per process.
TEST(FileLocations, DefaultsDeriveFromTheProgramsParent) {
  const std::string exe_dir = GetExecutableDir();
  ASSERT_FALSE(exe_dir.empty());
  EXPECT_EQ(exe_dir.back(), '/');
  const std::string install = GetInstallDir();
  EXPECT_EQ(exe_dir.rfind(install, 0), 0u);
  EXPECT_EQ(GetLogDir(), install + "log/");
  EXPECT_EQ(GetConfDir(), install + "conf/");
  EXPECT_EQ(GetConfigFilePath(), install + "conf/tarvex.conf");
  EXPECT_EQ(GetRulesFilePath(), install + "conf/rules.conf");
  EXPECT_EQ(GetDrmConfigFilePath(), install + "conf/drm.conf");
  EXPECT_EQ(GetMainLogFilePath(), install + "log/tarvex.log");
  EXPECT_EQ(GetConfig().GetCachePath(), install + "cache/");
  EXPECT_EQ(GetSessionsFilePath(), install + "cache/sessions.db");
  EXPECT_EQ(GetManagementAccessLogFilePath(), install + "log/management_access.log");
}

TEST(FileLocations, ConfigFileOptionMovesOnlyTheFile) {
  char prog[] = "tarvex";
  char conf_dir[] = "--conf-dir=/etc/t";
  char conf_file[] = "--config-file=/other/x.conf";
  char* argv[] = {prog, conf_dir, conf_file};
  ASSERT_TRUE(ParseCommandLine(3, argv));
  EXPECT_EQ(GetConfigFilePath(), "/other/x.conf");
  EXPECT_EQ(GetRulesFilePath(), "/etc/t/rules.conf");
  EXPECT_EQ(GetDrmConfigFilePath(), "");
  EXPECT_EQ(GetWhipInputFilePath(), "/etc/t/whip_input.json");
}

}  // namespace
