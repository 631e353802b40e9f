// The connections per client address that the listener and the HTTP
// workers share.
#include "core/server/connection_counts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

namespace {

// The key of an IPv4 or IPv6 address text, as the listener makes it from
// the accepted peer's address.
ClientAddressKey Key(int family, const char* text) {
  sockaddr_storage address{};
  address.ss_family = static_cast<sa_family_t>(family);
  void* bytes = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr)
                                  : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
  EXPECT_EQ(inet_pton(family, text, bytes), 1) << text;
  ClientAddressKey key;
  EXPECT_TRUE(ClientAddressKey::FromSockaddr(reinterpret_cast<sockaddr*>(&address), &key));
  return key;
}
ClientAddressKey V4(const char* text) { return Key(AF_INET, text); }
ClientAddressKey V6(const char* text) { return Key(AF_INET6, text); }

TEST(ConnectionCountsTest, OneAddressWhicheverFamilyAcceptedIt) {
  EXPECT_TRUE(V4("192.0.2.7") == V6("::ffff:192.0.2.7"));
  EXPECT_FALSE(V4("192.0.2.7") == V4("192.0.2.8"));
  EXPECT_FALSE(V6("2001:db8::1") == V6("2001:db8::2"));
  sockaddr other{};
  other.sa_family = AF_UNIX;
  ClientAddressKey key;
  EXPECT_FALSE(ClientAddressKey::FromSockaddr(&other, &key));
}

TEST(ConnectionCountsTest, RefusesAtTheLimitAndFreesOnRemove) {
  ConnectionCounts counts;
  const ClientAddressKey a = V4("192.0.2.7");
  const ClientAddressKey b = V6("2001:db8::1");
  EXPECT_TRUE(counts.TryAdd(a, 2));
  EXPECT_TRUE(counts.TryAdd(V6("::ffff:192.0.2.7"), 2));
  EXPECT_FALSE(counts.TryAdd(a, 2));
  EXPECT_EQ(counts.Count(a), 2u);
  // Another address has its own count.
  EXPECT_TRUE(counts.TryAdd(b, 2));
  EXPECT_EQ(counts.Count(b), 1u);
  counts.Remove(a);
  EXPECT_TRUE(counts.TryAdd(a, 2));
  // A limit of 0 counts without refusing.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(counts.TryAdd(b, 0));
  EXPECT_EQ(counts.Count(b), 11u);
  // Removing more than was added stops at none.
  for (int i = 0; i < 20; ++i) counts.Remove(b);
  EXPECT_EQ(counts.Count(b), 0u);
  EXPECT_TRUE(counts.TryAdd(b, 1));
  EXPECT_FALSE(counts.TryAdd(b, 1));
}

}  // namespace
