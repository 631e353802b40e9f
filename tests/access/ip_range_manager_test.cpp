#include "access/ip_range_manager.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sstream>
#include <string>

#include "support/main_log.h"

namespace {

std::string Json(const IPRangeManager& ranges) {
  std::ostringstream out;
  ranges.ToJson(out);
  return out.str();
}

TEST(IPRangeManager, Membership) {
  test::MainLog log;
  IPRangeManager ranges(true);
  ranges.SetRanges({
      {"eight", "10.1.2.3/8"},  // bits below the mask do not matter
      {"all4", "0.0.0.0/0"},
      {"doc6", "2001:db8:1234::1/32"},
      {"single", "192.0.2.7/33"},
      {"neg", "192.0.2.9/-1"},
      {"blank", "198.51.100.0/ 24"},  // the number is read as strtol does
      {"trail", "198.51.100.0/24x"},
  });
  struct Case {
    const char* address;
    const char* name;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0", "eight", true},
      {"10.255.255.255", "eight", true},
      {"11.0.0.0", "eight", false},
      {"9.255.255.255", "eight", false},
      {"1.2.3.4", "all4", true},
      {"255.255.255.255", "all4", true},
      {"::1", "all4", false},
      {"2001:db8::", "doc6", true},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "doc6", true},
      {"2001:db9::1", "doc6", false},
      {"192.0.2.1", "doc6", false},  // an IPv4 address is never in an IPv6-only set
      {"::ffff:10.0.0.1", "eight", false},  // IPv4-mapped text matches IPv6 ranges only
      {"192.0.2.7", "single", true},
      {"192.0.2.8", "single", false},
      {"192.0.2.9", "neg", true},
      {"192.0.2.10", "neg", false},
      {"198.51.100.200", "blank", true},
      {"198.51.100.200", "trail", true},
      {"10.0.0.1", "missing", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ranges.IsInRange(c.address, c.name), c.in) << c.address << " " << c.name;
  EXPECT_TRUE(ranges.HasRange("eight"));
  EXPECT_FALSE(ranges.HasRange("missing"));
}

TEST(IPRangeManager, ItemsThatDoNotParse) {
  test::MainLog log;
  IPRangeManager ranges(false);
  ranges.SetRanges({
      {"noslash", "192.0.2.0"},
      {"empty", ""},
      {"wide6", "2001:db8::/129,192.0.2.0/24"},
      {"nonum", "192.0.2.0/x"},
      {"twice", "192.0.2.0/24/8"},
  });
  const std::string text = log.Text();
  EXPECT_NE(text.find("failed to split range='192.0.2.0' to netmask parts"), std::string::npos);
  EXPECT_NE(text.find("failed to split range='192.0.2.0/24/8' to netmask parts"), std::string::npos);
  EXPECT_NE(text.find("range='' is invalid"), std::string::npos);
  EXPECT_NE(text.find("failed to get bit_num from range='2001:db8::/129'"), std::string::npos);
  EXPECT_NE(text.find("failed to get bit_num from range='192.0.2.0/x'"), std::string::npos);

  // A failed item stays, holds only the all-zero address, and goes back as
  // it came; the rest of its list is applied.
  EXPECT_TRUE(ranges.HasRange("noslash"));
  EXPECT_FALSE(ranges.IsInRange("192.0.2.0", "noslash"));
  EXPECT_TRUE(ranges.IsInRange("0.0.0.0", "noslash"));
  EXPECT_FALSE(ranges.HasRange("empty"));
  EXPECT_TRUE(ranges.IsInRange("192.0.2.200", "wide6"));
  EXPECT_FALSE(ranges.IsInRange("2001:db8::1", "wide6"));
  EXPECT_EQ(Json(ranges),
            R"("IpRanges":[["nonum","192.0.2.0\/x"],["noslash","192.0.2.0"],["twice","192.0.2.0\/24\/8"],)"
            R"(["wide6","192.0.2.0\/24,2001:db8::\/129"]])");
}

TEST(IPRangeManager, WrittenBackIpv4FirstAndEscaped) {
  test::MainLog log;
  IPRangeManager ranges(true);
  ranges.SetRanges({{"o\"ffice", "2001:db8::/32,10.0.0.0/8,"}, {"a", "1.2.3.4/32"}});
  const std::string json = Json(ranges);
  EXPECT_EQ(json, R"("IpRanges":[["a","1.2.3.4\/32"],["o\"ffice","10.0.0.0\/8,2001:db8::\/32"]])");
  // The written member reads back into the same sets.
  json_object* parsed = json_tokener_parse(("{" + json + "}").c_str());
  ASSERT_NE(parsed, nullptr);
  json_object* section = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(parsed, "IpRanges", &section));
  IPRangeManager again(true);
  again.SetRanges(ReadIpRangesSection(section, ""));
  json_object_put(parsed);
  EXPECT_EQ(Json(again), json);
  EXPECT_TRUE(again.IsInRange("10.9.9.9", "o\"ffice"));
  again.Clear();
  EXPECT_EQ(Json(again), "\"IpRanges\":[]");
}

TEST(IPRangeManager, SectionElements) {
  test::MainLog log;
  json_object* section = json_tokener_parse(R"([["a","1.0.0.0/8"],5,["b"],[],["a","2.0.0.0/8",true]])");
  ASSERT_NE(section, nullptr);
  const auto ranges = ReadIpRangesSection(section, "the text");
  json_object_put(section);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges.at("a"), "2.0.0.0/8");  // a later element replaces an earlier one
  EXPECT_EQ(ranges.at("b"), "");
  EXPECT_EQ(ranges.at(""), "");
  EXPECT_NE(log.Text().find("invalid json object type=3\nthe text"), std::string::npos);
}

}  // namespace
