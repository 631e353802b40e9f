#include "workers/dante_options.h"

#include <cstring>
#include <set>

#include "core/base/config.h"
#include "core/base/logger.h"

namespace {

struct Position {
  uint64_t byte;
  uint64_t bit;
};

Position PortPosition(uint16_t port) { return Position{static_cast<uint64_t>(port >> 3) & 0x1FFF, port & 7u}; }

bool Before(uint64_t byte, uint64_t bit, const Position& other) {
  return byte < other.byte || (byte == other.byte && bit < other.bit);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

size_t RolePorts(const std::string& role) {
  if (role == "audiobase") return 256;
  if (role == "conmonchannel") return 10;
  return 1;
}

}  // namespace

DantePortAllocator::DantePortAllocator() { std::memset(bitmap_, 0, sizeof(bitmap_)); }

DantePortAllocator& DantePortAllocator::Instance() {
  static DantePortAllocator allocator;
  return allocator;
}

std::vector<uint16_t> DantePortAllocator::Allocate(size_t n) {
  if (n == 0) return {};
  return Allocate(n, GetConfig().GetMinDantePort(), GetConfig().GetMaxDantePort());
}

std::vector<uint16_t> DantePortAllocator::Allocate(size_t n, uint16_t min_port, uint16_t max_port) {
  std::vector<uint16_t> ports;
  if (n == 0) return ports;
  const Position min = PortPosition(min_port);
  const Position max = PortPosition(max_port);
  std::lock_guard<std::mutex> guard(mutex_);
  for (int pass = 0; pass < 2; ++pass) {
    if (cursor_byte_ == kBytes) {
      cursor_byte_ = min.byte;
      cursor_bit_ = min.bit;
    }
    while (cursor_byte_ < kBytes) {
      if (Before(max.byte, max.bit, Position{cursor_byte_, cursor_bit_})) break;
      if (Before(cursor_byte_, 7, min)) {
        ++cursor_byte_;
        cursor_bit_ = 0;
        continue;
      }
      const uint8_t taken_before = bitmap_[cursor_byte_];
      uint8_t working = taken_before;
      for (; cursor_bit_ < 8; ++cursor_bit_) {
        const uint8_t mask = static_cast<uint8_t>(1u << cursor_bit_);
        if ((taken_before & mask) != 0) continue;
        if (Before(cursor_byte_, cursor_bit_, min) || Before(max.byte, max.bit, Position{cursor_byte_, cursor_bit_})) {
          continue;
        }
        working |= mask;
        ports.push_back(static_cast<uint16_t>(cursor_byte_ * 8 + cursor_bit_));
        if (ports.size() == n) {
          bitmap_[cursor_byte_] = working;
          if (++cursor_bit_ == 8) {
            ++cursor_byte_;
            cursor_bit_ = 0;
          }
          return ports;
        }
      }
      bitmap_[cursor_byte_] = working;
      ++cursor_byte_;
      cursor_bit_ = 0;
    }
    cursor_byte_ = kBytes;
  }
  return ports;
}

void DantePortAllocator::Release(const std::vector<uint16_t>& ports) {
  if (ports.empty()) return;
  std::vector<Position> positions;
  positions.reserve(ports.size());
  for (uint16_t port : ports) positions.push_back(PortPosition(port));
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Position& position : positions) {
    bitmap_[position.byte] &= static_cast<uint8_t>((1u << position.bit) ^ 0xFF);
  }
}

const std::vector<std::string>& DantePortRoles() {
  static const std::vector<std::string> roles = {"arcp",         "arcplocal", "audiobase", "cmcp", "conmonchannel",
                                                 "conmonclient", "dbcp",      "domain",    "mdns"};
  return roles;
}

bool BuildDanteOptions(std::vector<std::string>& argv, int32_t id, const std::string& name,
                       const std::map<std::string, std::string>& params, std::vector<uint16_t>& ports,
                       DantePortAllocator* allocator) {
  std::set<std::string> roles(DantePortRoles().begin(), DantePortRoles().end());
  argv.push_back("-id=" + std::to_string(id));
  argv.push_back("-n=0x" + Hex(name));
  argv.push_back("-tarvex-logging=" + GetLogLevelName());
  for (const auto& [key, value] : params) {
    if (key == "i" && !value.empty()) {
      argv.push_back("-" + key + "=0x" + Hex(value));
    } else {
      argv.push_back("-" + key + "=" + value);
    }
    roles.erase(key);
  }
  if (roles.empty()) return true;
  size_t count = 0;
  for (const std::string& role : roles) count += RolePorts(role);
  DantePortAllocator& from = allocator != nullptr ? *allocator : DantePortAllocator::Instance();
  ports = from.Allocate(count);
  if (ports.size() != count) {
    LogError("unable to auto assign %d dante ports", static_cast<int>(count));
    return false;
  }
  size_t p = 0;
  for (const std::string& role : roles) {
    argv.push_back("-" + role + "=" + std::to_string(ports[p]));
    p += RolePorts(role);
  }
  return true;
}
