// The routes and IP-range sections through the settings processor: what is
// installed when, the rules file round trip, and the geo database thread
// that country routes start.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>

#include "access/geo_manager.h"
#include "access/ip_range_manager.h"
#include "access/url_mapper.h"
#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "core/server/server.h"
#include "core/server/server_thread.h"
#include "panel/settings_test_support.h"

namespace {

using paneltest::Directories;
using paneltest::Owners;

std::string Reply(const std::string& members) { return R"({"SyncResponse":{"status":"success",)" + members + "}}"; }

// What the geo lookup writes for the rules, and what the server starts.
struct AccessOwners {
  explicit AccessOwners(Owners& owners, const std::string& geo_dir)
      : geo(geo_dir), mapper(&ranges, &geo) {
    owners.managers.url_mapper = &mapper;
    owners.managers.ip_ranges = &ranges;
  }
  std::string Routes() {
    std::ostringstream out;
    mapper.ToJson(out);
    return out.str();
  }
  IPRangeManager ranges{true};
  GeoManager geo;
  UrlMapper mapper;
};

class CountingThread : public ServerThread {
 public:
  CountingThread(Server* server, std::atomic<int>& runs) : ServerThread(server, "gupd"), runs_(runs) {}
  int Run() override {
    ++runs_;
    return 0;
  }

 private:
  std::atomic<int>& runs_;
};

const char kRoutes[] =
    R"("RoutesHash":"r\"1","Routes":[{"path":"/r/","origin":"a.test,b.test","range":"lo"},)"
    R"({"host":"h","path":"/v/","origin":"o","fallback_origins":[{"origin":"f","origin_path":"/p/"}]},)"
    R"(["GEO_R_IP_R_of\"fice","/o/","office.test"]],)"
    R"("IpRanges":[["lo","127.0.0.0/8"],["IP_R_of\"fice","2001:db8::/32,10.0.0.0/8"]])";

TEST(RoutesSections, RulesFileRoundTrip) {
  Directories dirs;
  std::string file;
  {
    Owners owners;
    AccessOwners access(owners, dirs.path());
    EXPECT_TRUE(owners.Apply(Reply(kRoutes), true));
    EXPECT_FALSE(owners.error);
    EXPECT_EQ(access.mapper.GetRouteCount(), 3u);
    EXPECT_EQ(access.mapper.GetHash(), "r\"1");
    EXPECT_TRUE(access.ranges.IsInRange("10.2.3.4", "IP_R_of\"fice"));
    file = dirs.RulesFile();
    const std::string json = file.substr(file.find('\n') + 1);
    EXPECT_EQ(json, owners.processor.BuildRulesJson(owners.managers));
    EXPECT_NE(json.find(R"("UniqueVisitors":false,"RoutesHash":"r\"1","Routes":[{"host":"","path":"\/r\/")"),
              std::string::npos);
    EXPECT_NE(json.find(R"("IpRanges":[["IP_R_of\"fice","10.0.0.0\/8,2001:db8::\/32"],["lo","127.0.0.0\/8"]],)"),
              std::string::npos);
  }
  // Another server reads the file back and rebuilds the same bytes.
  Owners fresh;
  AccessOwners access(fresh, dirs.path());
  EXPECT_TRUE(fresh.Apply(file, false));
  EXPECT_FALSE(fresh.error);
  EXPECT_EQ(fresh.processor.BuildRulesJson(fresh.managers), file.substr(file.find('\n') + 1));
  std::string origin, origin_path;
  EXPECT_EQ(access.mapper.MapRequest("10.9.9.9", "x", "/o/a", origin, origin_path, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr),
            RouteKind::Redirect);
  EXPECT_EQ(origin, "office.test");
}

TEST(RoutesSections, WhatIsInstalledWhen) {
  Directories dirs;
  Owners owners;
  AccessOwners access(owners, dirs.path());
  EXPECT_TRUE(owners.Apply(Reply(kRoutes), true));
  ASSERT_EQ(access.mapper.GetRouteCount(), 3u);

  // Routes without a hash are read but not installed.
  EXPECT_TRUE(owners.Apply(Reply(R"("Routes":[{"path":"/x/","origin":"x"}])"), true));
  EXPECT_EQ(access.mapper.GetRouteCount(), 3u);
  // A hash without routes installs an empty set; so does a non-array.
  EXPECT_TRUE(owners.Apply(Reply(R"("RoutesHash":"r2")"), true));
  EXPECT_EQ(access.mapper.GetRouteCount(), 0u);
  EXPECT_EQ(access.mapper.GetHash(), "r2");
  EXPECT_TRUE(owners.Apply(Reply(R"("RoutesHash":"r3","Routes":[{"path":"/x/","origin":"x"}])"), true));
  EXPECT_TRUE(owners.Apply(Reply(R"("RoutesHash":"r4","Routes":{"path":"/x/"})"), true));
  EXPECT_EQ(access.mapper.GetRouteCount(), 0u);
  // A forced reload hands the counter to the routes as their hash.
  EXPECT_TRUE(owners.Apply(Reply(R"("RoutesHash":"r5","Routes":[])"), false, true));
  EXPECT_NE(access.mapper.GetHash(), "r5");
  EXPECT_FALSE(access.mapper.GetHash().empty());

  // An empty reply empties routes and ranges; the hash stays.
  EXPECT_TRUE(owners.Apply(Reply(kRoutes), true));
  EXPECT_TRUE(access.ranges.HasRange("lo"));
  EXPECT_TRUE(owners.Apply("", true));
  EXPECT_EQ(access.mapper.GetRouteCount(), 0u);
  EXPECT_EQ(access.mapper.GetHash(), "r\"1");
  EXPECT_FALSE(access.ranges.HasRange("lo"));
  // IpRanges that is not an array is skipped with the type line.
  EXPECT_TRUE(owners.Apply(Reply(R"("IpRanges":{"lo":"1.0.0.0/8"})"), true));
  EXPECT_NE(dirs.Log().find("invalid json object type=4"), std::string::npos);
}

TEST(RoutesSections, CountryRoutesStartTheGeoThread) {
  Directories dirs;
  struct Case {
    std::string setting;
    std::string routes;
    int starts;
  };
  // The setting only ever goes from unset to "false" here (one process).
  const Case cases[] = {
      {"", R"("RoutesHash":"g","Routes":[{"path":"/g/","origin":"a","geo":"DE"}])", 1},
      {"", R"("RoutesHash":"g","Routes":[{"path":"/g/","origin":"a","range":"lo"}])", 0},
      // Collected even when no hash installs them.
      {"", R"("Routes":[["GEO_R_DE","/g/","a"]])", 1},
      {"update_geoip_database = false\n", R"("RoutesHash":"g","Routes":[{"path":"/g/","origin":"a","geo":"DE"}])", 0},
  };
  for (const Case& c : cases) {
    std::istringstream config(c.setting);
    ASSERT_EQ(LoadConfigFile(config, GetConfig()), 0);
    Owners owners;
    AccessOwners access(owners, dirs.path());
    Server server;
    std::atomic<int> runs{0};
    server.SetGeoDbUpdateThreadFactory(
        [&runs](Server& owner) { return std::make_unique<CountingThread>(&owner, runs); });
    owners.managers.server = &server;
    EXPECT_TRUE(owners.Apply(Reply(c.routes), true));
    // Twice: at most one thread.
    EXPECT_TRUE(owners.Apply(Reply(c.routes), true));
    server.JoinGeoDbUpdateThread();
    EXPECT_EQ(runs.load(), c.starts) << c.setting << c.routes;
  }
}

}  // namespace
