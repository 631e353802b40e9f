#include "core/server/connection_counts.h"

#include <netinet/in.h>

bool ClientAddressKey::FromSockaddr(const sockaddr* address, ClientAddressKey* key) {
  *key = ClientAddressKey();
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(key->bytes.data(), &v6->sin6_addr, 16);
    return true;
  }
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    key->bytes[10] = 0xff;
    key->bytes[11] = 0xff;
    std::memcpy(key->bytes.data() + 12, &v4->sin_addr, 4);
    return true;
  }
  return false;
}

bool ConnectionCounts::TryAdd(const ClientAddressKey& address, uint32_t limit) {
  Shard& shard = ShardOf(address);
  std::lock_guard<std::mutex> lock(shard.mutex);
  uint32_t& count = shard.counts[address];
  if (limit != 0 && count >= limit) return false;
  ++count;
  return true;
}

void ConnectionCounts::Remove(const ClientAddressKey& address) {
  Shard& shard = ShardOf(address);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.counts.find(address);
  if (found == shard.counts.end()) return;
  // An address that left holds no entry: the map stays as large as the
  // addresses connected now.
  if (--found->second == 0) shard.counts.erase(found);
}

uint32_t ConnectionCounts::Count(const ClientAddressKey& address) const {
  const Shard& shard = ShardOf(address);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.counts.find(address);
  return found == shard.counts.end() ? 0 : found->second;
}
