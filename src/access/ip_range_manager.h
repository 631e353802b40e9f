#pragma once
// Named sets of IPv4 and IPv6 address ranges in CIDR form ("IpRanges" of
// the panel's settings), asked by URL routes and hotlink-protection rules
// whether a viewer's address lies in a set. The server's instance locks (one
// writer, the settings processor; many readers, the viewer threads); a
// short-lived instance of one thread may skip the lock.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

class IPRangeManager {
 public:
  explicit IPRangeManager(bool locking = true);
  virtual ~IPRangeManager();
  IPRangeManager(const IPRangeManager&) = delete;
  IPRangeManager& operator=(const IPRangeManager&) = delete;

  // Replaces every set: name -> comma-separated CIDR items. A name whose
  // text gives no item is not stored; an item that does not parse stays in
  // its set (written back as it came) but contains no real address.
  void SetRanges(const std::map<std::string, std::string>& ranges);
  // The address ("a.b.c.d", or IPv6 text when it holds ':') lies in one
  // range of the set name.
  bool IsInRange(const std::string& address, const std::string& name) const;
  bool HasRange(const std::string& name) const;
  // The member "IpRanges" for the rules file: every IPv4 item of a set
  // before its IPv6 items.
  void ToJson(std::ostream& out) const;
  void Clear();

 private:
  template <typename T>
  struct Range {
    std::string text;
    T first = 0;
    T last = 0;
  };
  struct RangeSet {
    std::vector<Range<uint32_t>> ipv4;
    std::vector<Range<unsigned __int128>> ipv6;
  };

  static RangeSet ParseSet(const std::string& text);

  mutable std::shared_mutex lock_;
  std::map<std::string, RangeSet> ranges_;
  const bool locking_;
};

// "IpRanges" of the settings: arrays of [name, items]; a later element of
// the same name replaces an earlier one. Elements that are not arrays are
// skipped (logged with log_text).
struct json_object;
std::map<std::string, std::string> ReadIpRangesSection(json_object* section, const std::string& log_text);
