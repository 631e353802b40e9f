#pragma once
// Named sets of IPv4 and IPv6 address ranges in CIDR form ("IpRanges" of
// the panel's settings), asked by URL routes and hotlink-protection rules
// whether a viewer's address lies in a set. The sets are replaced whole by
// one writer (the settings processor) and read on every viewer thread
// through the thread's own reference (core/base/thread_snapshot.h), so
// viewers never write a shared lock; a short-lived instance of one thread
// reads without keeping slots for threads.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "core/base/thread_snapshot.h"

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
  // A viewer's address read once for several questions.
  struct Address {
    bool ipv6 = false;
    uint32_t ipv4 = 0;
    unsigned __int128 ipv6_value = 0;
  };
  // "a.b.c.d", or IPv6 text when it holds ':'; an address that does not
  // parse reads as 0 (::).
  static Address ParseAddress(const std::string& text);

  enum class Membership { kNoSuchSet, kOutside, kInside };
  // HasRange and IsInRange in one look-up.
  Membership Find(const Address& address, const std::string& name) const;

  // The address lies in one range of the set name.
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

  using RangeSets = std::map<std::string, RangeSet, std::less<>>;

  static RangeSet ParseSet(const std::string& text);
  SnapshotView<RangeSets> Sets() const;

  ThreadSnapshot<RangeSets> ranges_;
  const bool locking_;
};

// "IpRanges" of the settings: arrays of [name, items]; a later element of
// the same name replaces an earlier one. Elements that are not arrays are
// skipped (logged with log_text).
struct json_object;
std::map<std::string, std::string> ReadIpRangesSection(json_object* section, const std::string& log_text);
