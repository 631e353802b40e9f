// URL routes of the real server, from a "--rules=" file: IP-range and
// country redirects answered over HTTP (curl), requests without a route, and
// whether country routes start the geo database updates.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "programs/tarvex/program_fixture.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

const char kRules[] =
    R"({"SyncResponse":{"status":"success","IpRanges":[["lo","127.0.0.0/8"]],"RoutesHash":"r1","Routes":[)"
    R"({"path":"/r/","origin":"a.test,b.test","range":"lo"},)"
    R"({"path":"/g/","origin":"de.test","geo":"DE"},)"
    R"({"path":"/g/","origin":"fr.test","geo":"FR"}]}})";

class UrlMappingProgramTest : public test::ProgramDirsTest {
 protected:
  void Start(const std::string& extra_config) {
    // A country database in the cache directory, as an update installs it.
    const std::string fixtures = std::string(TARVEX_SOURCE_DIR) + "/tests/access/fixtures/";
    ASSERT_EQ(test::Run("/usr/bin/perl",
                        {fixtures + "make_geo_db.pl", cache_ + "/GeoLite2-Country.mmdb", "192.0.2.0/24=DE",
                         "198.51.100.0/24=FR", "8.8.8.0/24=US"},
                        60s)
                  .exit_code,
              0);
    test::WriteFile(cache_ + "/GeoLite2-Country.mmdb.version", "1\n");
    closed_port_ = test::FreeTcpPort();
    test::WriteFile(conf_ + "/tarvex.conf", "port = " + std::to_string(port_) + "\ncache_path = " + cache_ +
                                                "\ncdn_origin = true\npanel_domain = localhost\npanel_port = " +
                                                std::to_string(closed_port_) + "\n" + extra_config);
    rules_ = dir_.File("rules.json");
    test::WriteFile(rules_, kRules);
    server_ = std::make_unique<test::ChildProcess>(
        test::TarvexBinary(), std::vector<std::string>{"--conf-dir=" + conf_, "--log-dir=" + log_, "--rules=" + rules_});
    ASSERT_TRUE(test::WaitFor([&] { return Logged(ListeningLine()) && Logged("sessions.db' does not exist"); }))
        << MainLog();
  }

  // "<status> <redirect URL>" of a GET.
  std::string Get(const std::string& path, const std::string& forwarded_for = std::string()) {
    std::vector<std::string> args = {"-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "--max-time", "20"};
    if (!forwarded_for.empty()) {
      args.push_back("-H");
      args.push_back("X-Forwarded-For: " + forwarded_for);
    }
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return test::Run("/usr/bin/curl", args, 30s).output;
  }

  void Stop() {
    server_->Signal(SIGINT);
    ASSERT_EQ(server_->Wait(30s), 0) << MainLog();
  }

  std::string rules_;
  int closed_port_ = 0;
  std::unique_ptr<test::ChildProcess> server_;
};

TEST_F(UrlMappingProgramTest, RangeAndCountryRedirects) {
  Start("update_geoip_database = false\n");
  EXPECT_EQ(Get("/r/a.mp4"), "302 http://a.test/a.mp4");
  EXPECT_EQ(Get("/r/a.mp4"), "302 http://b.test/a.mp4");
  EXPECT_EQ(Get("/r/a.mp4"), "302 http://a.test/a.mp4");
  EXPECT_EQ(Get("/g/x.mp4?t=1", "192.0.2.7"), "302 http://de.test/x.mp4?t=1");
  EXPECT_EQ(Get("/g/x.mp4", "198.51.100.7"), "302 http://fr.test/x.mp4");
  EXPECT_EQ(Get("/g/x.mp4", "203.0.113.1"), "404 ");
  EXPECT_EQ(Get("/none/x.mp4"), "404 ");
  Stop();
  // The country routes would start the updates, but the setting forbids it.
  EXPECT_FALSE(Logged("checking for GeoIP datebase update")) << MainLog();
  EXPECT_TRUE(Logged("opened GeoIP database='" + cache_ + "/GeoLite2-Country.mmdb' version='1'")) << MainLog();
}

TEST_F(UrlMappingProgramTest, CountryRoutesStartTheUpdates) {
  Start("");
  // Forced by the rules (the setting is unset); the panel is unreachable.
  EXPECT_TRUE(test::WaitFor([&] { return Logged("checking for GeoIP datebase update"); }, 20s)) << MainLog();
  Stop();
  EXPECT_TRUE(Logged("opened GeoIP database='" + cache_ + "/GeoLite2-Country.mmdb' version='1'")) << MainLog();
}

}  // namespace
