// The tarvex program as an operator starts it: command line, exit codes,
// the start banner and stopping by signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = dir_.File("conf");
    log_ = dir_.File("log");
    std::filesystem::create_directories(conf_);
    std::filesystem::create_directories(log_);
    // A port of its own: tests run side by side.
    port_ = test::FreeTcpPort();
    test::WriteFile(conf_ + "/tarvex.conf", PortLine());
  }
  std::string PortLine() const { return "port = " + std::to_string(port_) + "\n"; }
  // The server logs this once it is published and prepared: a stop request
  // before then ends the process with exit code 1 by design.
  std::string ListeningLine() const { return "listening '*:" + std::to_string(port_) + "' (plain)"; }
  std::vector<std::string> DirArgs() const { return {"--conf-dir=" + conf_, "--log-dir=" + log_}; }
  std::string MainLog() const { return test::ReadFile(log_ + "/tarvex.log"); }
  bool Logged(const std::string& text) const { return MainLog().find(text) != std::string::npos; }

  test::TempDir dir_;
  std::string conf_, log_;
  int port_ = 0;
};

TEST_F(ProgramTest, CommandLineExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string output;
  } cases[] = {
      {{"--version"}, 2, "4.0.1-4\n"},
      {{"-debug"}, 2, "Invalid option: -debug\n"},
      {{"--log-dir=/tmp", "-x"}, 2, "Invalid option: -x\n"},
      {{"--log-dir=/nonexistent/dir"}, 3, ""},  // the reason goes to standard error
  };
  for (const Case& c : cases) {
    test::RunResult r = test::Run(test::TarvexBinary(), c.args, 20s);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.output, c.output);
  }
  // The usage, and nothing started: no log opened in a directory that
  // does not exist.
  for (const char* help : {"--help", "-h"}) {
    test::RunResult r = test::Run(test::TarvexBinary(), {"--log-dir=/nonexistent/dir", help}, 20s);
    EXPECT_EQ(r.exit_code, 0) << help;
    EXPECT_EQ(r.output.rfind("Usage: tarvex [--conf-dir=DIR]", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("-h, --help"), std::string::npos) << r.output;
  }
}

TEST_F(ProgramTest, BannerAndStopOnSignals) {
  for (int sig : {SIGINT, SIGTERM}) {
    std::filesystem::remove(log_ + "/tarvex.log");
    test::ChildProcess server(test::TarvexBinary(), DirArgs());
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }));
    server.Signal(sig);
    EXPECT_EQ(server.Wait(5s), 0);
    const std::string log = MainLog();
    EXPECT_NE(log.find("I: *** Tarvex Streamer v4.0.1-4 started ***"), std::string::npos);
    EXPECT_NE(log.find("I: Using config file: " + conf_ + "/tarvex.conf"), std::string::npos);
    EXPECT_NE(log.find("I: Using rules file:  " + conf_ + "/rules.conf"), std::string::npos);
    EXPECT_NE(log.find("signal handler: (signal=" + std::to_string(sig) + ")"), std::string::npos);
    // "server stopped" is the last line.
    const std::string last = "I: server stopped\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
    const std::regex line(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P\d+-T\d+\] .*)");
    std::istringstream lines(log);
    for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
}

TEST_F(ProgramTest, ConfigurationErrorsExitWithOne) {
  struct Case {
    std::string conf;
    std::vector<std::string> logged;
    std::string not_logged;
  } cases[] = {
      {"Port = 1\n", {"invalid parameter name: Port", "failed to load config file. invalid line 1: 'Port = 1'"}, "started ***"},
      {"worker_threads = 0\n", {"invalid parameter value: 0", "invalid line 1: 'worker_threads = 0'"}, "invalid parameter name"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(log_ + "/tarvex.log");
    test::WriteFile(conf_ + "/tarvex.conf", c.conf);
    test::RunResult r = test::Run(test::TarvexBinary(), DirArgs(), 20s);
    EXPECT_EQ(r.exit_code, 1) << c.conf;
    for (const std::string& text : c.logged) EXPECT_TRUE(Logged(text)) << text;
    EXPECT_FALSE(Logged(c.not_logged)) << c.not_logged;
  }
  std::vector<std::string> args = DirArgs();
  args.push_back("--config-file=" + dir_.File("missing.conf"));
  EXPECT_EQ(test::Run(test::TarvexBinary(), args, 20s).exit_code, 1);
  EXPECT_TRUE(Logged("unable to open config file: '" + dir_.File("missing.conf") + "'"));
}

TEST_F(ProgramTest, ServiceModeStopsOnTerminate) {
  // The service states are logged below the default level.
  test::WriteFile(conf_ + "/tarvex.conf", PortLine() + "logging = verbose\n");
  std::vector<std::string> args = DirArgs();
  args.push_back("-d");
  test::ChildProcess server(test::TarvexBinary(), args);
  ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()); }));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(5s), 0);
  const std::string log = MainLog();
  for (const char* text : {"service state=START_PENDING", "service running", "service state=RUNNING",
                           "service state=STOP_PENDING", "server stopped", "service stopped",
                           "service state=STOPPED"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text;
  }
  EXPECT_LT(log.find("server stopped"), log.find("service stopped"));
}

}  // namespace
