// The per-address counts under the listener and several workers at once;
// also run in the thread-sanitizer build.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <thread>
#include <vector>

#include "core/server/connection_counts.h"

namespace {

ClientAddressKey V4(const std::string& text) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &address.sin_addr), 1) << text;
  ClientAddressKey key;
  EXPECT_TRUE(ClientAddressKey::FromSockaddr(reinterpret_cast<sockaddr*>(&address), &key));
  return key;
}

TEST(ConnectionCountsTest, ThreadsAddingAndRemovingKeepExactCounts) {
  ConnectionCounts counts;
  std::vector<ClientAddressKey> addresses;
  for (int i = 0; i < 200; ++i) addresses.push_back(V4("10.0.0." + std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (const ClientAddressKey& address : addresses) ASSERT_TRUE(counts.TryAdd(address, 0));
        for (const ClientAddressKey& address : addresses) counts.Remove(address);
        for (const ClientAddressKey& address : addresses) ASSERT_TRUE(counts.TryAdd(address, 0));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const ClientAddressKey& address : addresses) EXPECT_EQ(counts.Count(address), 200u);
}

// Listener and workers racing on one address never pass its limit.
TEST(ConnectionCountsTest, RacingAddsStopAtTheLimit) {
  ConnectionCounts counts;
  const ClientAddressKey address = V4("192.0.2.1");
  std::vector<int> taken(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) taken[t] += counts.TryAdd(address, 150) ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(taken[0] + taken[1] + taken[2] + taken[3], 150);
  EXPECT_EQ(counts.Count(address), 150u);
}

}  // namespace
