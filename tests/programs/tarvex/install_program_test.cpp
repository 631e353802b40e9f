// "make install" (packaging/install.sh) as an operator uses it: a staged
// installation whose systemd unit systemd-analyze accepts, operator edits of
// conf/ surviving a second install and an uninstall, and the installed
// server started as the README starts it without systemd (as the unit does:
// its user, command line and umask), serving the shipped default rules to an
// ffmpeg publisher and an HLS client, its logs out of other users' reach.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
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

// The text of README.md's block marked "<!-- readme-test: KIND -->".
std::string ReadmeBlock(const std::string& kind) {
  const std::string readme = test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/README.md");
  std::smatch match;
  if (!std::regex_search(readme, match, std::regex("<!-- readme-test: " + kind + " -->\n```[a-z]*\n([^`]*)```"))) {
    return std::string();
  }
  return match[1];
}

// The pid of the process among pid's descendants whose program is path (0
// while there is none).
pid_t DescendantRunning(pid_t pid, const std::string& path) {
  std::istringstream children(
      test::ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  for (pid_t child = 0; children >> child;) {
    const std::string command = test::ReadFile("/proc/" + std::to_string(child) + "/cmdline");
    if (command.substr(0, command.find('\0')) == path) return child;
    if (const pid_t found = DescendantRunning(child, path)) return found;
  }
  return 0;
}

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// log/ and cache/ as the service keeps them: for its user and group only.
void ExpectServiceOnlyModes(const std::string& root) {
  for (const char* dir : {"/log", "/cache"}) EXPECT_EQ(ModeOf(root + dir), 0750u) << dir;
}

// conf/ as the service may see it: the directory 0750, every file 0640.
void ExpectConfModes(const std::string& conf) {
  EXPECT_EQ(ModeOf(conf), 0750u) << conf;
  for (const auto& entry : fs::directory_iterator(conf)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ModeOf(entry.path().string()), 0640u) << entry.path();
  }
}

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
  // Staged: the owners are left to the package that ships the tree; the
  // modes are not.
  struct stat log_stat {};
  ASSERT_EQ(stat((root + "/log").c_str(), &log_stat), 0);
  EXPECT_EQ(log_stat.st_uid, getuid());
  ExpectConfModes(root + "/conf");
  ExpectServiceOnlyModes(root);

  const std::string unit = test::ReadFile(unit_path);
  EXPECT_EQ(UnitLine(unit, "ExecStart"), prefix + "/bin/tarvex -d --rules=" + prefix + "/conf/default-rules.conf");
  EXPECT_EQ(UnitLine(unit, "User"), "tarvex");
  EXPECT_EQ(UnitLine(unit, "NoNewPrivileges"), "yes");
  EXPECT_EQ(UnitLine(unit, "UMask"), "0027");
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

  // A unit as an older install shipped it is replaced by the new one.
  ASSERT_EQ(chmod((root + "/bin/tarvex").c_str(), 0755), 0);
  const std::string older = "[Service]\nExecStart=" + prefix + "/bin/tarvex\n";
  test::WriteFile(unit_path, older);
  test::WriteFile(root + "/share/tarvex.service", older);
  ASSERT_EQ(RunInstall("install", prefix, destdir, "/etc/systemd/system").exit_code, 0);
  EXPECT_EQ(test::ReadFile(unit_path), unit);
  EXPECT_FALSE(fs::exists(unit_path + ".dist"));

  // An operator's edits stay, of the settings (whatever mode the editor
  // left) and of the unit (systemctl edit --full); the shipped files go
  // beside them.
  test::WriteFile(root + "/conf/tarvex.conf", "port = 80\n");
  ASSERT_EQ(chmod((root + "/conf/tarvex.conf").c_str(), 0666), 0);
  ASSERT_EQ(chmod((root + "/conf").c_str(), 0777), 0);
  std::string edited = unit;
  edited.replace(edited.find("LimitNOFILE=1048576"), std::string("LimitNOFILE=1048576").size(), "LimitNOFILE=4096");
  test::WriteFile(unit_path, edited);
  const test::RunResult again = RunInstall("install", prefix, destdir, "/etc/systemd/system");
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_NE(again.output.find("tarvex.conf.dist"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("tarvex.service.dist"), std::string::npos) << again.output;
  EXPECT_EQ(test::ReadFile(root + "/conf/tarvex.conf"), "port = 80\n");
  EXPECT_EQ(test::ReadFile(root + "/conf/tarvex.conf.dist"),
            test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/conf/tarvex.conf"));
  ExpectConfModes(root + "/conf");
  EXPECT_EQ(test::ReadFile(unit_path), edited);
  EXPECT_EQ(test::ReadFile(unit_path + ".dist"), unit);
  EXPECT_TRUE(IsExecutable(root + "/bin/tarvex"));
  // A third install still keeps the edit, and the mode the README gives
  // conf/ for a server that keeps the panel's settings.
  ASSERT_EQ(chmod((root + "/conf").c_str(), 01770), 0);
  ASSERT_EQ(RunInstall("install", prefix, destdir, "/etc/systemd/system").exit_code, 0);
  EXPECT_EQ(test::ReadFile(unit_path), edited);
  EXPECT_EQ(ModeOf(root + "/conf"), 01770u);
  // What a server of an older install (no umask) left for every user to
  // read is taken back by the next install, as the directories' modes are.
  test::WriteFile(root + "/log/tarvex.log", "client 192.0.2.1 GET /live/s1/chunks.m3u8\n");
  fs::create_directories(root + "/cache/live");
  test::WriteFile(root + "/cache/live/meta", "x");
  for (const std::string& path : {root + "/log", root + "/cache", root + "/cache/live"}) chmod(path.c_str(), 0755);
  for (const std::string& path : {root + "/log/tarvex.log", root + "/cache/live/meta"}) chmod(path.c_str(), 0644);
  ASSERT_EQ(RunInstall("install", prefix, destdir, "/etc/systemd/system").exit_code, 0);
  ExpectServiceOnlyModes(root);
  EXPECT_EQ(ModeOf(root + "/log/tarvex.log"), 0640u);
  EXPECT_EQ(ModeOf(root + "/cache/live"), 0750u);
  EXPECT_EQ(ModeOf(root + "/cache/live/meta"), 0640u);
  fs::remove_all(root + "/cache/live");

  // Uninstall takes the programs and what was installed as shipped; the
  // edited settings and unit and what the server wrote stay.
  test::WriteFile(root + "/log/tarvex.log", "a line\n");
  ASSERT_EQ(RunInstall("uninstall", prefix, destdir, "/etc/systemd/system").exit_code, 0);
  EXPECT_FALSE(fs::exists(root + "/bin"));
  EXPECT_FALSE(fs::exists(root + "/share"));
  EXPECT_EQ(test::ReadFile(unit_path), edited);
  EXPECT_FALSE(fs::exists(unit_path + ".dist"));
  EXPECT_FALSE(fs::exists(root + "/conf/default-rules.conf"));
  EXPECT_FALSE(fs::exists(root + "/conf/tarvex.conf.dist"));
  EXPECT_FALSE(fs::exists(root + "/cache"));
  EXPECT_EQ(test::ReadFile(root + "/conf/tarvex.conf"), "port = 80\n");
  EXPECT_TRUE(fs::exists(root + "/log/tarvex.log"));
}

// What "make run" would install on a fresh machine (apt's own resolution
// against an empty package database, simulated): the server's needs, and
// none of the test toolchain, whose nginx would serve port 80.
TEST(Install, RunPackagesBringNoBrowserCompilerOrWebServer) {
  if (!fs::exists("/usr/bin/apt-get")) GTEST_SKIP() << "no apt-get here";
  test::TempDir dir;
  const std::string status = dir.File("status");
  test::WriteFile(status, "");
  std::string names;
  std::istringstream list(test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/packaging/debian-packages.txt"));
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line[0] != '#') names += " " + line;
  }
  const test::RunResult plan = test::Run(
      "/bin/sh", {"-c", "apt-get -s -qq -o Dir::State::status=" + status + " install --no-install-recommends" + names +
                            " 2>&1"},
      120s);
  ASSERT_EQ(plan.exit_code, 0) << plan.output;
  static const std::regex kInstalled("(^|\n)Inst ([^ \n]+)");
  static const std::regex kTestOnly(
      "chromium.*|clang.*|nginx.*|libnginx.*|gstreamer1\\.0-.*|nodejs|npm|googletest|libgtest-dev|libgmock-dev|apache2.*|"
      "lighttpd.*");
  size_t count = 0;
  for (std::sregex_iterator it(plan.output.begin(), plan.output.end(), kInstalled), end; it != end; ++it) {
    ++count;
    EXPECT_FALSE(std::regex_match((*it)[2].str(), kTestOnly)) << (*it)[2].str();
  }
  // The plan is the whole set: the compiler and a library the server links.
  EXPECT_NE(plan.output.find("Inst g++ "), std::string::npos) << plan.output.substr(0, 2000);
  EXPECT_NE(plan.output.find("Inst libavcodec-dev "), std::string::npos);
  EXPECT_GT(count, 100u);
}

// Replaces every "from" in the file with "to".
void ReplaceInFile(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = test::ReadFile(path);
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  test::WriteFile(path, text);
}

// "NAME=value" for each sanitizer option variable set here, its
// suppression files copied into dir (mode 0644) and named there.
std::vector<std::string> SanitizerOptionsReadableFrom(const test::TempDir& dir) {
  std::vector<std::string> assignments;
  int copies = 0;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string options = value;
    // The sanitizers split options at spaces, commas and colons.
    static const std::regex kSuppressions("suppressions=([^ ,:\t\n]+)");
    std::string rewritten;
    auto from = options.cbegin();
    for (std::sregex_iterator it(options.begin(), options.end(), kSuppressions), end; it != end; ++it) {
      const std::string copy = dir.File("suppressions-" + std::to_string(++copies) + ".supp");
      std::error_code error;
      fs::copy_file((*it)[1].str(), copy, fs::copy_options::overwrite_existing, error);
      EXPECT_FALSE(error) << (*it)[1].str() << ": " << error.message();
      chmod(copy.c_str(), 0644);
      rewritten.append(from, (*it)[0].first);
      rewritten += "suppressions=" + copy;
      from = (*it)[0].second;
    }
    rewritten.append(from, options.cend());
    assignments.push_back(std::string(name) + "=" + rewritten);
  }
  return assignments;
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
  const test::RunResult owner = test::Run(
      "/usr/bin/stat", {"-c", "%U:%G %a", prefix + "/log", prefix + "/cache", prefix + "/conf",
                        prefix + "/conf/tarvex.conf", prefix + "/conf/default-rules.conf"});
  EXPECT_EQ(owner.output, "tarvex:tarvex 750\ntarvex:tarvex 750\nroot:tarvex 750\nroot:tarvex 640\nroot:tarvex 640\n");
  // The service reads its settings and cannot rewrite them.
  const std::string conf_file = prefix + "/conf/tarvex.conf";
  EXPECT_EQ(test::Run("/usr/bin/setpriv", {"--reuid=tarvex", "--regid=tarvex", "--init-groups", "--", "/bin/sh", "-c",
                                           "test -r '" + conf_file + "' && ! test -w '" + conf_file + "' && ! touch '" +
                                               prefix + "/conf/new' 2>/dev/null"})
                .exit_code,
            0);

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

  // The README's start without systemd, run as written (its paths made
  // the test's) from a shell at the usual umask: it must take the unit's
  // command line, user, right to bind ports below 1024 and umask itself.
  // A sanitized server reads its suppression files as that user: the
  // checkout may sit where it cannot enter (a 0700 home or mktemp folder),
  // so they are read from copies in the test's directory.
  const std::string shipped_unit = test::ReadFile(std::string(TARVEX_SOURCE_DIR) + "/packaging/tarvex.service");
  std::string start = ReadmeBlock("service");
  ASSERT_FALSE(start.empty()) << "README.md has no \"<!-- readme-test: service -->\" block";
  EXPECT_NE(start.find("-- " + UnitLine(shipped_unit, "ExecStart")), std::string::npos)
      << "the README's start is not the unit's command line:\n" << start;
  EXPECT_NE(start.find("umask " + UnitLine(shipped_unit, "UMask").substr(1)), std::string::npos)
      << "the README's start does not set the unit's umask:\n" << start;
  for (size_t at = start.find("/opt/tarvex"); at != std::string::npos;
       at = start.find("/opt/tarvex", at + prefix.size())) {
    start.replace(at, std::string("/opt/tarvex").size(), prefix);
  }
  std::vector<std::string> args = SanitizerOptionsReadableFrom(dir);
  args.insert(args.end(), {"/bin/sh", "-c", start});
  const mode_t test_umask = umask(022);
  test::ChildProcess shell("/usr/bin/env", args);
  umask(test_umask);
  pid_t server = 0;
  ASSERT_TRUE(test::WaitFor(
      [&] { return (server = DescendantRunning(shell.pid(), prefix + "/bin/tarvex")) != 0; }, 30s));
  const std::string log = prefix + "/log/tarvex.log";
  auto logged = [&](const std::string& text) { return test::ReadFile(log).find(text) != std::string::npos; };
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return logged("listening '*:" + std::to_string(http) + "' (plain)") &&
               logged(":" + std::to_string(rtmp) + "' (rtmp)");
      },
      60s))
      << test::ReadFile(log);
  // CAP_NET_BIND_SERVICE (bit 10) is the one capability the server holds.
  const std::string status = test::ReadFile("/proc/" + std::to_string(server) + "/status");
  for (const char* set : {"CapEff", "CapAmb"}) {
    std::smatch caps;
    ASSERT_TRUE(std::regex_search(status, caps, std::regex(std::string("\n") + set + ":\\s*([0-9a-f]+)"))) << status;
    EXPECT_EQ(std::stoull(caps[1], nullptr, 16), 1ull << 10) << set;
  }

  test::ChildProcess publisher(
      "/usr/bin/ffmpeg",
      test::PreEncodedPublisher({"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-re", "-f", "lavfi",
                                 "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine", "-c:v", "libx264",
                                 "-preset", "ultrafast", "-g", "50", "-c:a", "aac", "-t", "60"},
                                {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/s1"}),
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
  ASSERT_EQ(kill(server, SIGTERM), 0);
  EXPECT_EQ(shell.Wait(30s), 0) << test::ReadFile(log);
  // What the server wrote belongs to its user, and another local user
  // reads none of it, nor what log/ holds.
  EXPECT_EQ(test::Run("/usr/bin/stat", {"-c", "%U", log}).output, "tarvex\n");
  EXPECT_EQ(ModeOf(log), 0640u) << std::oct << ModeOf(log);
  EXPECT_EQ(test::Run("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "/bin/sh", "-c",
                                           "test -x '" + prefix + "/bin/tarvex' && ! cat '" + log + "' 2>/dev/null && " +
                                               "! ls '" + prefix + "/log' 2>/dev/null && " +
                                               "! ls '" + prefix + "/cache' 2>/dev/null"})
                .exit_code,
            0);

  EXPECT_EQ(RunInstall("uninstall", prefix, "", unit_dir).exit_code, 0);
  EXPECT_FALSE(fs::exists(prefix + "/bin/tarvex"));
}

}  // namespace
