#include "core/base/host_utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

TEST(HostUtilsTest, SplitHostName) {
  struct Case {
    const char* text;
    bool credentials;
    bool ok;
    const char* host;
    uint32_t port;
    const char* user;
    const char* password;
  } cases[] = {
      {"user:pw@host:8080", true, true, "host", 8080, "user", "pw"},
      {"user:pw@host:8080", false, true, "user:pw@host", 8080, "", ""},
      {"host", false, true, "host", 99, "", ""},
      {"host:0", false, true, "host", 99, "", ""},
      {"host:abc", false, true, "host", 99, "", ""},
      {"host:", false, true, "host", 99, "", ""},
      {"host:65535", false, true, "host", 65535, "", ""},
      {"host: 12x", false, true, "host", 12, "", ""},
      {"user@host", true, true, "user@host", 99, "", ""},
      {"user@", true, true, "user@", 99, "", ""},
      {"a:b:c@h:1", true, true, "h", 1, "a", "b:c"},
      {"[::1]:8080", false, true, "[::1]", 8080, "", ""},
      {"[::1]", false, true, "[::1]", 99, "", ""},
      {"u:p@[fe80::1]:81", true, true, "[fe80::1]", 81, "u", "p"},
      {":80", false, false, "", 0, "", ""},
      {"", false, false, "", 0, "", ""},
      {"host:65536", false, false, "", 0, "", ""},
      {"host:-1", false, false, "", 0, "", ""},
      {"host:99999999999999999999", false, false, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    std::string host = "unchanged", user = "u0", password = "p0";
    uint32_t port = 7;
    const bool ok = c.credentials ? Utils::SplitHostName(c.text, host, port, 99, &user, &password)
                                  : Utils::SplitHostName(c.text, host, port, 99);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (!ok) {
      EXPECT_EQ(host, "unchanged") << c.text;
      continue;
    }
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    if (c.credentials) {
      EXPECT_EQ(user, c.user) << c.text;
      EXPECT_EQ(password, c.password) << c.text;
    }
  }
  ProxySettings proxy;
  ASSERT_TRUE(Utils::ParseHostPortRecord("me:secret@proxy.local", proxy));
  EXPECT_EQ(proxy.host, "proxy.local");
  EXPECT_EQ(proxy.port, 80u);
  EXPECT_EQ(proxy.user, "me");
  EXPECT_EQ(proxy.password, "secret");
}

TEST(HostUtilsTest, ParseIPv4Address) {
  uint32_t address = 5;
  ASSERT_TRUE(ParseIPv4Address("10.1.2.3", &address));
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  EXPECT_EQ(bytes[0], 10);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 2);
  EXPECT_EQ(bytes[3], 3);
  // Network byte order: the bytes in memory read as written.
  ASSERT_TRUE(ParseIPv4Address("192.168.1.2", &address));
  EXPECT_EQ(bytes[0], 0xc0);
  EXPECT_EQ(bytes[1], 0xa8);
  EXPECT_EQ(bytes[2], 0x01);
  EXPECT_EQ(bytes[3], 0x02);
  for (const char* bad : {"0.0.0.0", "255.255.255.255", "x", "localhost", "1.2.3.4.5", "", "300.1.1.1"}) {
    address = 5;
    EXPECT_FALSE(ParseIPv4Address(bad, &address)) << bad;
    EXPECT_EQ(address, 5u) << bad;
  }
  EXPECT_FALSE(ParseIPv4Address(nullptr, &address));
  EXPECT_FALSE(ParseIPv4Address("1.2.3.4", nullptr));
}

}  // namespace
