// "make install" (packaging/install.sh) as an operator uses it: a staged
// installation whose systemd unit systemd-analyze accepts, operator edits of
// conf/ surviving a second install and an uninstall, and the installed
// server started as the unit starts it, as the "tarvex" user, serving the
// shipped default rules to an ffmpeg publisher and an HLS client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string BuildDir() { return fs::path(test::TarvexBinary()).parent_path().string(); }

// packaging/install.sh ACTION with the variables make passes.
test::RunResult RunInstall(const std::string& action, const std::string& prefix, const std::string& destdir,
                           const std::string& unit_dir) {
  return test::Run("/usr/bin/env",
                   {"BUILD_DIR=" + BuildDir(), "PREFIX=" + prefix, "DESTDIR=" + destdir, "SYSTEMD_UNIT_DIR=" + unit_dir,
                    std::string(TARVEX_SOURCE_DIR) + "/packaging/install.sh", action},
                   120s);
}

std::string UnitLine(const std::string& unit, const std::string& key) {
  std::smatch match;
  if (std::regex_search(unit, match, std::regex("\n" + key + "=([^\n]*)"))) return match[1];
  return std::string();
}

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

TEST(Install, StagedUnitVerifiesAndEditedSettingsSurvive) {
  test::TempDir dir;
  const std::string destdir = dir.File("stage");
  const std::string prefix = "/opt/tarvex";
  const std::string root = destdir + prefix;
  const std::string unit_path = destdir + "/etc/systemd/system/tarvex.service";
  ASSERT_EQ(RunInstall("install", prefix, destdir, "/etc/systemd/system").exit_code, 0);

  for (const char* program : {"tarvex", "tarvex_encoder", "tarvex_ndi"}) {
    if (fs::exists(BuildDir() + "/" + program)) EXPECT_TRUE(IsExecutable(root + "/bin/" + program)) << program;
  }
  EXPECT_EQ(test::ReadFile(root + "/conf/tarvex.conf"),
            test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/conf/tarvex.conf"));
  EXPECT_TRUE(fs::exists(root + "/conf/default-rules.conf"));
  for (const char* empty : {"/log", "/cache"}) {
    EXPECT_TRUE(fs::is_directory(root + empty)) << empty;
    EXPECT_TRUE(fs::is_empty(root + empty)) << empty;
  }
  // Staged: the owners are left to the package that ships the tree.
  struct stat log_stat {};
  ASSERT_EQ(stat((root + "/log").c_str(), &log_stat), 0);
  EXPECT_EQ(log_stat.st_uid, getuid());

  const std::string unit = test::ReadFile(unit_path);
  EXPECT_EQ(UnitLine(unit, "ExecStart"), prefix + "/bin/tarvex -d --rules=" + prefix + "/conf/default-rules.conf");
  EXPECT_EQ(UnitLine(unit, "User"), "tarvex");
  EXPECT_EQ(UnitLine(unit, "NoNewPrivileges"), "yes");
  EXPECT_EQ(UnitLine(unit, "ProtectSystem"), "full");
  EXPECT_EQ(UnitLine(unit, "ReadWritePaths"), prefix + "/log " + prefix + "/cache " + prefix + "/conf");
  EXPECT_EQ(UnitLine(unit, "AmbientCapabilities"), "CAP_NET_BIND_SERVICE");
  EXPECT_EQ(UnitLine(unit, "Restart"), "on-failure");

  // systemd-analyze resolves the unit's dependencies and its ExecStart
  // inside --root: the stage gets the system's own units beside ours.
  fs::create_directories(destdir + "/usr/lib/systemd");
  ASSERT_EQ(test::Run("/bin/cp", {"-a", "/lib/systemd/system", destdir + "/usr/lib/systemd/"}).exit_code, 0);
  const std::string verify_out = dir.File("verify.out");
  auto verify = [&] {
    return test::Run("/bin/sh", {"-c", "systemd-analyze verify --root=" + destdir + " tarvex.service >" + verify_out +
                                           " 2>&1"},
                     60s)
        .exit_code;
  };
  EXPECT_EQ(verify(), 0) << test::ReadFile(verify_out);
  // The check sees the program itself: a staged tree without it fails.
  ASSERT_EQ(chmod((root + "/bin/tarvex").c_str(), 0644), 0);
  EXPECT_NE(verify(), 0);
  EXPECT_NE(test::ReadFile(verify_out).find("is not executable"), std::string::npos) << test::ReadFile(verify_out);

  // An operator's edit stays; the shipped file goes beside it.
  test::WriteFile(root + "/conf/tarvex.conf", "port = 80\n");
  const test::RunResult again = RunInstall("install", prefix, destdir, "/etc/systemd/system");
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_NE(again.output.find("tarvex.conf.dist"), std::string::npos) << again.output;
  EXPECT_EQ(test::ReadFile(root + "/conf/tarvex.conf"), "port = 80\n");
  EXPECT_EQ(test::ReadFile(root + "/conf/tarvex.conf.dist"),
            test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/conf/tarvex.conf"));
  EXPECT_TRUE(IsExecutable(root + "/bin/tarvex"));

  // Uninstall takes the programs, the unit and the settings as shipped;
  // the edited file and what the server wrote stay.
  test::WriteFile(root + "/log/tarvex.log", "a line\n");
  ASSERT_EQ(RunInstall("uninstall", prefix, destdir, "/etc/systemd/system").exit_code, 0);
  EXPECT_FALSE(fs::exists(root + "/bin"));
  EXPECT_FALSE(fs::exists(unit_path));
  EXPECT_FALSE(fs::exists(root + "/conf/default-rules.conf"));
  EXPECT_FALSE(fs::exists(root + "/conf/tarvex.conf.dist"));
  EXPECT_FALSE(fs::exists(root + "/cache"));
  EXPECT_EQ(test::ReadFile(root + "/conf/tarvex.conf"), "port = 80\n");
  EXPECT_TRUE(fs::exists(root + "/log/tarvex.log"));
}

// Replaces every "from" in the file with "to".
void ReplaceInFile(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = test::ReadFile(path);
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  test::WriteFile(path, text);
}

TEST(Install, InstalledServerRunsAsItsUserOnTheDefaultRules) {
  if (getuid() != 0) GTEST_SKIP() << "installing with a system user needs root";
  test::TempDir dir;
  // The tarvex user walks down to the installation.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string prefix = dir.File("opt/tarvex");
  const std::string unit_dir = dir.File("units");
  const test::RunResult installed = RunInstall("install", prefix, "", unit_dir);
  ASSERT_EQ(installed.exit_code, 0) << installed.output;
  ASSERT_EQ(test::Run("/usr/bin/id", {"-u", "tarvex"}).exit_code, 0);
  const test::RunResult owner = test::Run("/usr/bin/stat", {"-c", "%U", prefix + "/log", prefix + "/cache", prefix + "/conf"});
  EXPECT_EQ(owner.output, "tarvex\ntarvex\ntarvex\n");

  // The shipped settings on ports of the test's own (tests run side by side).
  const int http = test::FreeTcpPort();
  int management = 0, rtmp = 0;
  do management = test::FreeTcpPort();
  while (management == http);
  do rtmp = test::FreeTcpPort();
  while (rtmp == http || rtmp == management);
  const std::string conf = prefix + "/conf/tarvex.conf";
  test::WriteFile(conf, test::ReadFile(conf) + "port = " + std::to_string(http) +
                            "\nmanagement_port = " + std::to_string(management) + "\n");
  ReplaceInFile(prefix + "/conf/default-rules.conf", "\"port\": 1935", "\"port\": " + std::to_string(rtmp));

  // The unit's command line, as the unit's user, without new privileges.
  const std::string exec_start = UnitLine(test::ReadFile(unit_dir + "/tarvex.service"), "ExecStart");
  std::vector<std::string> args = {"--reuid=tarvex", "--regid=tarvex", "--init-groups", "--no-new-privs", "--"};
  for (const std::string& word : test::SplitArguments(exec_start)) args.push_back(word);
  test::ChildProcess server("/usr/bin/setpriv", args);
  const std::string log = prefix + "/log/tarvex.log";
  auto logged = [&](const std::string& text) { return test::ReadFile(log).find(text) != std::string::npos; };
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return logged("listening '*:" + std::to_string(http) + "' (plain)") &&
               logged(":" + std::to_string(rtmp) + "' (rtmp)");
      },
      60s))
      << test::ReadFile(log);

  test::ChildProcess publisher(
      "/usr/bin/ffmpeg",
      {"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine", "-c:v", "libx264", "-preset", "ultrafast", "-g",
       "50", "-c:a", "aac", "-t", "60", "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/s1"},
      dir.File("ffmpeg.out"));
  const std::string base = "http://127.0.0.1:" + std::to_string(http) + "/live/s1/";
  auto get = [&](const std::string& name) {
    return test::Run("/usr/bin/curl", {"-sf", "-m", "10", base + name}, 20s);
  };
  std::string chunks;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        chunks = get("chunks.m3u8").output;
        return chunks.find("#EXTINF") != std::string::npos;
      },
      60s))
      << test::ReadFile(log);
  EXPECT_EQ(get("playlist.m3u8").exit_code, 0);
  std::smatch chunk;
  if (std::regex_search(chunks, chunk, std::regex("\n([^#\n][^\n]*\\.ts[^\n]*)"))) {
    EXPECT_EQ(get(chunk[1]).exit_code, 0) << chunk[1];
  } else {
    ADD_FAILURE() << chunks;
  }
  publisher.Signal(SIGKILL);
  publisher.Wait(10s);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(30s), 0) << test::ReadFile(log);
  // What the server wrote belongs to its user.
  EXPECT_EQ(test::Run("/usr/bin/stat", {"-c", "%U", log}).output, "tarvex\n");

  EXPECT_EQ(RunInstall("uninstall", prefix, "", unit_dir).exit_code, 0);
  EXPECT_FALSE(fs::exists(prefix + "/bin/tarvex"));
}

}  // namespace
