#pragma once
// ConnectionCounts: the HTTP connections each client address holds open,
// so that one host cannot take every session a worker has. The listener
// adds a connection before it queues it (refused at the limit), the worker
// that owns it removes it when its session ends. The map is split into
// shards by a hash of the address, each behind its own mutex: an accept or
// a close locks one shard for a hash-map step, and workers closing
// connections of different addresses seldom meet.
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_map>

// A peer's IP address as 16 bytes: IPv6 as it is, IPv4 in its mapped form
// (::ffff:a.b.c.d), so that both reach one key whichever socket family
// accepted it.
struct ClientAddressKey {
  std::array<uint8_t, 16> bytes{};

  // False for a family other than IPv4 and IPv6 (key left zero).
  static bool FromSockaddr(const sockaddr* address, ClientAddressKey* key);
  bool operator==(const ClientAddressKey& other) const { return bytes == other.bytes; }
};

struct ClientAddressKeyHash {
  size_t operator()(const ClientAddressKey& key) const {
    uint64_t high = 0;
    uint64_t low = 0;
    std::memcpy(&high, key.bytes.data(), sizeof(high));
    std::memcpy(&low, key.bytes.data() + sizeof(high), sizeof(low));
    // A multiplicative mix: the low half (the IPv4 address) varies most.
    return static_cast<size_t>((low * 0x9E3779B97F4A7C15ULL) ^ (high + (low >> 29)));
  }
};

class ConnectionCounts {
 public:
  ConnectionCounts() = default;
  ConnectionCounts(const ConnectionCounts&) = delete;
  ConnectionCounts& operator=(const ConnectionCounts&) = delete;

  // Counts one more connection of address unless it already holds limit
  // (0: no limit); false when refused.
  bool TryAdd(const ClientAddressKey& address, uint32_t limit);
  // One connection of address ended; an address without any is ignored.
  void Remove(const ClientAddressKey& address);
  // Connections address holds now (statistics and tests).
  uint32_t Count(const ClientAddressKey& address) const;

 private:
  static constexpr size_t kShards = 64;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<ClientAddressKey, uint32_t, ClientAddressKeyHash> counts;
  };
  Shard& ShardOf(const ClientAddressKey& address) {
    return shards_[ClientAddressKeyHash()(address) % kShards];
  }
  const Shard& ShardOf(const ClientAddressKey& address) const {
    return shards_[ClientAddressKeyHash()(address) % kShards];
  }

  std::array<Shard, kShards> shards_;
};
