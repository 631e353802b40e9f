// The server as an operator runs it: listening ports, the pidfile, accepted
// connections and a clean stop by signal; start-up failures end it with
// exit code 1. Real clients: nc; sockets checked with ss.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>

#include "core/net/net_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

class ServerSpineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = dir_.File("conf");
    log_ = dir_.File("log");
    pidfile_ = dir_.File("tarvex.pid");
    std::filesystem::create_directories(conf_);
    std::filesystem::create_directories(log_);
    plain_ = test::FreeTcpPort();
    do {
      ssl_ = test::FreeTcpPort();
    } while (ssl_ == plain_);
  }
  std::vector<std::string> Args() const {
    return {"--conf-dir=" + conf_, "--log-dir=" + log_, "--pidfile=" + pidfile_};
  }
  void WriteConf(const std::string& text) const { test::WriteFile(conf_ + "/tarvex.conf", text); }
  std::string MainLog() const { return test::ReadFile(log_ + "/tarvex.log"); }
  bool Logged(const std::string& text) const { return MainLog().find(text) != std::string::npos; }
  size_t CountLogged(const std::string& text) const {
    const std::string log = MainLog();
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  std::string Listening(int port, const char* kind) const {
    return "listening '*:" + std::to_string(port) + "' (" + kind + ")";
  }
  // Lines of "ss -ltnH" whose local address ends with ":port".
  static int ListeningSockets(int port) {
    const test::RunResult ss = test::Run("/usr/bin/ss", {"-ltnH"}, 5s);
    std::istringstream lines(ss.output);
    int count = 0;
    const std::regex local(R"(^\S+\s+\d+\s+\d+\s+\S+:)" + std::to_string(port) + R"(\s)");
    for (std::string line; std::getline(lines, line);) {
      if (std::regex_search(line, local)) ++count;
    }
    return count;
  }
  static bool NcConnects(const std::string& host, int port) {
    return test::Run("/usr/bin/nc", {"-z", "-w", "5", host, std::to_string(port)}, 10s).exit_code == 0;
  }

  test::TempDir dir_;
  std::string conf_, log_, pidfile_;
  int plain_ = 0, ssl_ = 0;
};

TEST_F(ServerSpineTest, ListensAcceptsAndStopsCleanly) {
  const std::string cert = dir_.File("server");
  ASSERT_TRUE(nettest::MakeCertificate(cert, "localhost", ""));
  WriteConf("port = " + std::to_string(plain_) + "\nssl_port = " + std::to_string(ssl_) +
            "\nlogging = debug\nssl_certificate = " + cert + ".crt\nssl_certificate_key = " + cert + ".key\n");
  for (int sig : {SIGTERM, SIGINT}) {
    std::filesystem::remove(log_ + "/tarvex.log");
    test::ChildProcess server(test::TarvexBinary(), Args());
    ASSERT_TRUE(test::WaitFor([&] { return Logged(Listening(ssl_, "SSL")); }, 20s)) << MainLog();
    EXPECT_TRUE(Logged(Listening(plain_, "plain")));
    EXPECT_EQ(ListeningSockets(plain_), 1);
    EXPECT_EQ(ListeningSockets(ssl_), 1);
    EXPECT_EQ(test::ReadFile(pidfile_), std::to_string(server.pid()) + "\n");

    // Three clients that stay connected until the server closes them.
    std::vector<std::unique_ptr<test::ChildProcess>> clients;
    for (int port : {plain_, plain_, ssl_}) {
      clients.push_back(std::make_unique<test::ChildProcess>("/usr/bin/nc", std::vector<std::string>{"127.0.0.1", std::to_string(port)}));
    }
    ASSERT_TRUE(test::WaitFor([&] { return CountLogged("[list] D: accepted s=") == 3; }, 20s)) << MainLog();
    EXPECT_EQ(CountLogged(" ssl=1)"), 1u);

    server.Signal(sig);
    EXPECT_EQ(server.Wait(5s), 0) << MainLog();
    for (auto& client : clients) EXPECT_EQ(client->Wait(5s), 0) << "the client read the end of the stream";

    const std::string log = MainLog();
    for (const char* line : {"D: cleaning up accepted queue", "[list] D: exit requested", "[util] D: exit requested",
                             "[pipelogger] D: exit requested"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(CountLogged("D: client socket s="), 3u);
    const std::regex closed(R"(D: client socket s=\d+ closed\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), closed), std::sregex_iterator()), 3);
    EXPECT_EQ(log.find("failed to create"), std::string::npos);
    const std::string last = "I: server stopped\n";
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last);
    EXPECT_FALSE(test::FileExists(pidfile_));
  }
}

TEST_F(ServerSpineTest, InterfacesAndIpv6) {
  const bool has_ipv6 = nettest::HasIpv6Loopback();
  const struct {
    std::string settings;
    bool ipv6;
  } cases[] = {
      {"enable_ipv6 = true\n", true},
      {"listen_interfaces = 127.0.0.1, *\n", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_ + "/tarvex.log");
    WriteConf("port = " + std::to_string(plain_) + "\n" + c.settings);
    test::ChildProcess server(test::TarvexBinary(), Args());
    ASSERT_TRUE(test::WaitFor([&] { return Logged(Listening(plain_, "plain")); }, 20s)) << MainLog();
    EXPECT_EQ(ListeningSockets(plain_), 1) << c.settings;
    EXPECT_FALSE(Logged("listening '127.0.0.1")) << "\"*\" replaces the list";
    EXPECT_TRUE(NcConnects("127.0.0.1", plain_)) << c.settings;
    if (c.ipv6 && has_ipv6) {
      EXPECT_TRUE(NcConnects("::1", plain_)) << "one dual-stack socket";
    }
    if (!c.ipv6 && has_ipv6) {
      EXPECT_FALSE(NcConnects("::1", plain_)) << "IPv4 only";
    }
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(5s), 0);
  }
}

TEST_F(ServerSpineTest, ZeroPortIsSkippedSilently) {
  WriteConf("port = 0," + std::to_string(plain_) + "\n");
  test::ChildProcess server(test::TarvexBinary(), Args());
  ASSERT_TRUE(test::WaitFor([&] { return Logged(Listening(plain_, "plain")); }, 20s)) << MainLog();
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(5s), 0);
  EXPECT_EQ(CountLogged("listening '"), 1u);
  EXPECT_EQ(MainLog().find("E: "), std::string::npos) << MainLog();
}

TEST_F(ServerSpineTest, StartUpFailuresExitWithOne) {
  // Another socket holds this port.
  const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(held, 1), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = std::to_string(ntohs(address.sin_port));
  const std::string p = std::to_string(plain_), q = std::to_string(ssl_);

  const struct {
    std::string conf;
    std::string pidfile;
    std::string logged;
  } cases[] = {
      {"port = " + p + "," + q + "\nssl_port = " + q + "\n", "", "port=" + q + " can not be used for both plain and SSL connections"},
      // Refused as the file is read, with the key, the word and what is taken.
      {"port = " + p + "\nlisten_interfaces = 300.1.1.1\n", "",
       "invalid value for listen_interfaces: '300.1.1.1' is not an address ("},
      {"port = abc\n", "", "invalid value for port: 'abc' (a port from 0 to 65535"},
      {"port = 70000\n", "", "invalid value for port: '70000' (a port from 0 to 65535"},
      {"port = " + taken + "\n", "", "failed to bind HTTP socket *:" + taken + ": "},
      {"port = " + p + "\nssl_certificate = /nonexistent\n", "", "failed to load SSL certificate(s)"},
      {"port = " + p + "\n", "/nonexistent/x", "failed to create pidfile='/nonexistent/x'"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log_ + "/tarvex.log");
    WriteConf(c.conf);
    std::vector<std::string> args = {"--conf-dir=" + conf_, "--log-dir=" + log_};
    if (!c.pidfile.empty()) args.push_back("--pidfile=" + c.pidfile);
    EXPECT_EQ(test::Run(test::TarvexBinary(), args, 20s).exit_code, 1) << c.conf;
    EXPECT_TRUE(Logged("E: " + c.logged)) << c.conf << MainLog();
  }
  // The bind failure names the error.
  WriteConf("port = " + taken + "\n");
  EXPECT_EQ(test::Run(test::TarvexBinary(), {"--conf-dir=" + conf_, "--log-dir=" + log_}, 20s).exit_code, 1);
  EXPECT_TRUE(std::regex_search(MainLog(), std::regex("failed to bind HTTP socket \\*:" + taken +
                                                      ": Address already in use \\(errno 98\\); tarvex stops \\(free "
                                                      "the port or change port, ssl_port or listen_interfaces\\)\n")))
      << MainLog();
  close(held);
}

}  // namespace
