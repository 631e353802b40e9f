// Machine facts of the sync request: the port list tidying, the zone
// offset text (from TZ through tzset) and the interface address list.
#include "core/base/machine_facts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(MachineFactsTest, NormalizeList) {
  const std::pair<const char*, const char*> cases[] = {
      {"443 ,, 8443", "443,8443"},
      {"8081, 8082", "8081,8082"},
      {"", ""},
      {" , ,", ""},
      {"\t80\r\n", "80"},
      {"1,2,3", "1,2,3"},
      {", a b ,", "a b"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Utils::NormalizeList(text), want) << text;
}

TEST(MachineFactsTest, TimeZoneOffsets) {
  const std::pair<long, const char*> values[] = {
      {0, "0000"}, {18000, "-0500"}, {-3600, "0100"}, {-19800, "0530"}, {12600, "-0330"}, {-45900, "1245"},
  };
  for (const auto& [west, want] : values) EXPECT_EQ(Utils::FormatTimeZoneOffset(west), want) << west;

  // POSIX TZ: the offset is west of UTC, so IST-5:30 is UTC+5:30.
  const std::pair<const char*, const char*> zones[] = {
      {"IST-5:30", "0530"}, {"NST3:30", "-0330"}, {"UTC0", "0000"}, {"EST5", "-0500"},
  };
  for (const auto& [zone, want] : zones) {
    setenv("TZ", zone, 1);
    EXPECT_EQ(Utils::LocalTimeZoneOffset(), want) << zone;
  }
  setenv("TZ", "UTC", 1);
}

TEST(MachineFactsTest, AddressListLeavesOutLoopback) {
  const std::string list = Utils::ListLocalIpv4Addresses();
  EXPECT_EQ(list.find("127.0.0."), std::string::npos) << list;
  EXPECT_EQ(list.find(' '), std::string::npos) << list;
  if (!list.empty()) {
    EXPECT_NE(list.front(), ',');
    EXPECT_NE(list.back(), ',');
    EXPECT_EQ(list.find(",,"), std::string::npos) << list;
  }
}

}  // namespace
