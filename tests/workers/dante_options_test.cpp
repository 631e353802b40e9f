// The Dante companion's shared options and its port allocator: the option
// vector (one element per option, parameters in name order, "i" in hex,
// ports for the roles left open), the port layout of consecutive instances,
// short ranges, and the next-fit reuse of released ports.
#include "workers/dante_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/base/config.h"
#include "core/base/config_loader.h"
#include "support/main_log.h"

namespace {

using Options = std::vector<std::string>;

std::vector<uint16_t> Range(uint16_t first, uint16_t last) {
  std::vector<uint16_t> ports;
  for (uint32_t port = first; port <= last; ++port) ports.push_back(static_cast<uint16_t>(port));
  return ports;
}

Options DefaultPorts(uint16_t base) {
  return {"-arcp=" + std::to_string(base),
          "-arcplocal=" + std::to_string(base + 1),
          "-audiobase=" + std::to_string(base + 2),
          "-cmcp=" + std::to_string(base + 258),
          "-conmonchannel=" + std::to_string(base + 259),
          "-conmonclient=" + std::to_string(base + 269),
          "-dbcp=" + std::to_string(base + 270),
          "-domain=" + std::to_string(base + 271),
          "-mdns=" + std::to_string(base + 272)};
}

Options Concat(Options a, const Options& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void SetConfig(const std::string& key, const std::string& value) {
  SslServerSettings block;
  ASSERT_EQ(ApplyConfigParam(key, value, GetConfig(), block), ConfigParamResult::kApplied) << key;
}

class DanteOptionsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetConfig("min_dante_port", "10000");
    SetConfig("max_dante_port", "20000");
  }
  test::MainLog log{kLogInfo};
  DantePortAllocator allocator;
};

TEST_F(DanteOptionsTest, OptionTable) {
  const Options head = {"-id=1", "-n=0x64737263", "-tarvex-logging=info"};
  struct Case {
    const char* what;
    std::map<std::string, std::string> params;
    Options expected;  // after head
    size_t ports;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, DefaultPorts(10000), 273},
      {"next instance starts after the first", {}, DefaultPorts(10273), 273},
      {"i in hex, mdns given: not auto-assigned, both before the ports",
       {{"mdns", "5353"}, {"i", "eth0"}},
       Concat({"-i=0x65746830", "-mdns=5353"},
              {"-arcp=10546", "-arcplocal=10547", "-audiobase=10548", "-cmcp=10804", "-conmonchannel=10805",
               "-conmonclient=10815", "-dbcp=10816", "-domain=10817"}),
       272},
      {"empty i is written plainly; blanks stay inside their option",
       {{"i", ""},
        {"x", "a -type=sender b"},
        {"arcp", "1"},
        {"arcplocal", "2"},
        {"audiobase", "3"},
        {"cmcp", "4"},
        {"conmonchannel", "5"},
        {"conmonclient", "6"},
        {"dbcp", "7"},
        {"domain", "8"}},
       {"-arcp=1", "-arcplocal=2", "-audiobase=3", "-cmcp=4", "-conmonchannel=5", "-conmonclient=6", "-dbcp=7",
        "-domain=8", "-i=", "-x=a -type=sender b", "-mdns=10818"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options argv;
    std::vector<uint16_t> ports;
    ASSERT_TRUE(BuildDanteOptions(argv, 1, "dsrc", c.params, ports, &allocator));
    EXPECT_EQ(argv, Concat(head, c.expected));
    EXPECT_EQ(ports.size(), c.ports);
  }
}

TEST_F(DanteOptionsTest, EveryRoleGivenAllocatesNothing) {
  std::map<std::string, std::string> params;
  for (const std::string& role : DantePortRoles()) params[role] = "1";
  Options argv;
  std::vector<uint16_t> ports = {7};
  ASSERT_TRUE(BuildDanteOptions(argv, 3, "\xff", params, ports, &allocator));
  EXPECT_EQ(argv[1], "-n=0xff");
  EXPECT_EQ(argv.size(), 3u + 9u);
  EXPECT_EQ(ports, std::vector<uint16_t>{7});
  // The allocator was not touched: it still starts at the minimum.
  EXPECT_EQ(allocator.Allocate(1), std::vector<uint16_t>{10000});
}

TEST_F(DanteOptionsTest, ShortRangeFailsAndKeepsTheShortListUntilReleased) {
  SetConfig("max_dante_port", "10100");
  Options argv;
  std::vector<uint16_t> ports;
  EXPECT_FALSE(BuildDanteOptions(argv, 1, "dsrc", {}, ports, &allocator));
  EXPECT_EQ(ports, Range(10000, 10100));
  EXPECT_NE(log.Text().find("unable to auto assign 273 dante ports"), std::string::npos) << log.Text();
  // Still reserved: nothing left.
  EXPECT_TRUE(allocator.Allocate(1).empty());
  allocator.Release(ports);
  EXPECT_EQ(allocator.Allocate(3), Range(10000, 10002));
}

TEST_F(DanteOptionsTest, NextFitReuse) {
  // Allocate(0) neither takes nor moves anything.
  EXPECT_TRUE(allocator.Allocate(0, 100, 120).empty());
  EXPECT_EQ(allocator.Allocate(4, 100, 120), Range(100, 103));
  EXPECT_TRUE(allocator.Allocate(0, 100, 120).empty());
  const std::vector<uint16_t> second = allocator.Allocate(4, 100, 120);
  EXPECT_EQ(second, Range(104, 107));
  // Released ports before the cursor wait for the wrap; those after it come
  // back at once.
  allocator.Release(Range(100, 101));
  EXPECT_EQ(allocator.Allocate(2, 100, 120), Range(108, 109));
  allocator.Release(second);
  EXPECT_EQ(allocator.Allocate(7, 100, 120), (std::vector<uint16_t>{110, 111, 112, 113, 114, 115, 116}));
  // The scan reaches the end of the range, wraps and finds the released ones.
  EXPECT_EQ(allocator.Allocate(10, 100, 120),
            (std::vector<uint16_t>{117, 118, 119, 120, 100, 101, 104, 105, 106, 107}));
  EXPECT_TRUE(allocator.Allocate(1, 100, 120).empty());
  // A range that starts and ends inside a byte.
  DantePortAllocator odd;
  EXPECT_EQ(odd.Allocate(20, 13, 18), Range(13, 18));
  // The top of the port space.
  DantePortAllocator top;
  EXPECT_EQ(top.Allocate(3, 65534, 65535), Range(65534, 65535));
}

}  // namespace
