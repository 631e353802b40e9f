#include "access/ip_range_manager.h"

#include <arpa/inet.h>
#include <json-c/json.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "core/base/ip_address.h"
#include "core/base/json_values.h"
#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

using Uint128 = unsigned __int128;

// The address value of an IPv6 text, the first group most significant; 0
// when it does not parse.
Uint128 ParseIpv6Address(const std::string& text) {
  in6_addr address{};
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return 0;
  Uint128 value = 0;
  for (uint8_t byte : address.s6_addr) value = (value << 8) | byte;
  return value;
}

bool IsIpv6Text(const std::string& text) { return text.find(':') != std::string::npos; }

// The items of a comma-separated list, not trimmed; a trailing empty item
// is dropped.
std::vector<std::string> SplitItems(const std::string& text) {
  std::vector<std::string> items;
  size_t at = 0;
  while (true) {
    const size_t comma = text.find(',', at);
    if (comma == std::string::npos) {
      if (at < text.size()) items.push_back(text.substr(at));
      break;
    }
    items.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return items;
}

// Mask length read as strtol does (blanks and a sign, trailing text
// ignored); false when no digit can be read.
bool ReadMaskLength(const std::string& text, long& bits) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  bits = std::strtol(begin, &end, 10);
  return end != begin;
}

}  // namespace

IPRangeManager::IPRangeManager(bool locking) : ranges_(std::make_shared<const RangeSets>()), locking_(locking) {}

IPRangeManager::~IPRangeManager() = default;

IPRangeManager::RangeSet IPRangeManager::ParseSet(const std::string& text) {
  RangeSet set;
  for (const std::string& item : SplitItems(text)) {
    const bool ipv6 = IsIpv6Text(item);
    const size_t slash = item.find('/');
    const bool two_parts = slash != std::string::npos && item.find('/', slash + 1) == std::string::npos;
    long bits = 0;
    bool parsed = false;
    if (!two_parts) {
      LogError("failed to split range='%s' to netmask parts", item.c_str());
    } else if (!ReadMaskLength(item.substr(slash + 1), bits) || (ipv6 && bits > 128)) {
      // Above 128 no IPv6 mask exists; the item is refused like one
      // without a number instead of ending the whole settings reply.
      LogError("failed to get bit_num from range='%s'", item.c_str());
    } else {
      parsed = true;
    }
    const std::string address = two_parts ? item.substr(0, slash) : std::string();
    if (ipv6) {
      Range<Uint128> range{item, 0, 0};
      if (parsed) {
        const Uint128 mask = bits <= 0 ? Uint128(0) : ~Uint128(0) << (128 - bits);
        range.first = ParseIpv6Address(address) & mask;
        range.last = range.first | ~mask;
      }
      set.ipv6.push_back(std::move(range));
    } else {
      Range<uint32_t> range{item, 0, 0};
      if (parsed) {
        // Negative lengths give all ones, as 32 and above do.
        const uint32_t mask = bits < 0 ? ~uint32_t(0) : Utils::PrefixMask(bits > 32 ? 32 : int32_t(bits));
        range.first = Utils::ParseIpv4(address) & mask;
        range.last = range.first | ~mask;
      }
      set.ipv4.push_back(std::move(range));
    }
  }
  return set;
}

void IPRangeManager::SetRanges(const std::map<std::string, std::string>& ranges) {
  // Parsed before publishing: lookups go on with the old sets meanwhile.
  auto parsed = std::make_shared<RangeSets>();
  for (const auto& [name, text] : ranges) {
    RangeSet set = ParseSet(text);
    if (set.ipv4.empty() && set.ipv6.empty()) {
      LogError("range='%s' is invalid", text.c_str());
      continue;
    }
    parsed->emplace(name, std::move(set));
  }
  ranges_.Publish(std::move(parsed));
}

SnapshotView<IPRangeManager::RangeSets> IPRangeManager::Sets() const {
  if (locking_) return ranges_.Read();
  std::shared_ptr<const RangeSets> sets = ranges_.Get();
  const RangeSets* value = sets.get();
  return {value, std::move(sets)};
}

IPRangeManager::Address IPRangeManager::ParseAddress(const std::string& text) {
  Address address;
  address.ipv6 = IsIpv6Text(text);
  if (address.ipv6) {
    address.ipv6_value = ParseIpv6Address(text);
  } else {
    address.ipv4 = Utils::ParseIpv4(text);
  }
  return address;
}

IPRangeManager::Membership IPRangeManager::Find(const Address& address, const std::string& name) const {
  const SnapshotView<RangeSets> sets = Sets();
  const auto found = sets->find(name);
  if (found == sets->end()) return Membership::kNoSuchSet;
  if (address.ipv6) {
    for (const Range<Uint128>& range : found->second.ipv6) {
      if (range.first <= address.ipv6_value && address.ipv6_value <= range.last) return Membership::kInside;
    }
    return Membership::kOutside;
  }
  for (const Range<uint32_t>& range : found->second.ipv4) {
    if (range.first <= address.ipv4 && address.ipv4 <= range.last) return Membership::kInside;
  }
  return Membership::kOutside;
}

bool IPRangeManager::IsInRange(const std::string& address, const std::string& name) const {
  return Find(ParseAddress(address), name) == Membership::kInside;
}

bool IPRangeManager::HasRange(const std::string& name) const {
  const SnapshotView<RangeSets> sets = Sets();
  return sets->count(name) != 0;
}

void IPRangeManager::ToJson(std::ostream& out) const {
  const std::shared_ptr<const RangeSets> sets = ranges_.Get();
  out << "\"IpRanges\":[";
  bool first_set = true;
  for (const auto& [name, set] : *sets) {
    if (!first_set) out << ',';
    first_set = false;
    out << "[\"";
    Utils::JsonEscapeTo(out, name);
    out << "\",\"";
    bool first_item = true;
    auto write_item = [&](const std::string& text) {
      if (!first_item) out << ',';
      first_item = false;
      Utils::JsonEscapeTo(out, text);
    };
    for (const auto& range : set.ipv4) write_item(range.text);
    for (const auto& range : set.ipv6) write_item(range.text);
    out << "\"]";
  }
  out << ']';
}

void IPRangeManager::Clear() { ranges_.Publish(std::make_shared<const RangeSets>()); }

std::map<std::string, std::string> ReadIpRangesSection(json_object* section, const std::string& log_text) {
  std::map<std::string, std::string> ranges;
  if (!json_object_is_type(section, json_type_array)) return ranges;
  const size_t count = json_object_array_length(section);
  for (size_t i = 0; i < count; ++i) {
    json_object* element = json_object_array_get_idx(section, i);
    if (!json_object_is_type(element, json_type_array)) {
      LogError("invalid json object type=%d\n%s", Utils::JsonTypeNumber(element), log_text.c_str());
      continue;
    }
    const size_t length = json_object_array_length(element);
    const std::string name = length > 0 ? Utils::JsonGetString(json_object_array_get_idx(element, 0)) : "";
    const std::string items = length > 1 ? Utils::JsonGetString(json_object_array_get_idx(element, 1)) : "";
    ranges[name] = items;
  }
  return ranges;
}
