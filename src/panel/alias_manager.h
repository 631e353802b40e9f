#pragma once
// Application aliases: the panel's "Aliases" section maps other names,
// literal or regular expressions, to a real application. The HTTP, RTMP and
// RTSP play paths ask for every request, so answers are cached per protocol
// (positive and negative alike); patterns are compiled once per applied
// section, never on the request threads.
//
// Every thread keeps its own copy of the answers it was given, valid while
// the manager's generation stays the same: a cache hit reads only this
// thread's memory and one counter nobody writes between applications, so
// request threads resolving at once do not slow each other down. A name the
// thread has not asked before takes the manager's lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/regex_fwd.hpp>

#include "core/seams/app_alias_resolver.h"

namespace AliasProtocols {
inline constexpr uint32_t kHttp = 1;
inline constexpr uint32_t kRtmp = 2;
inline constexpr uint32_t kRtsp = 4;
}  // namespace AliasProtocols

struct AliasMapping {
  std::string pattern;
  // 0 a literal name, 1 a regular expression.
  int32_t type = 0;

  bool operator==(const AliasMapping&) const = default;
};

struct AliasEntry {
  std::string app;
  // AliasProtocols bits: stored and written back; resolution tries every
  // entry for every protocol.
  uint32_t protocols = 0;
  std::vector<AliasMapping> mappings;

  bool operator==(const AliasEntry&) const = default;
};

class AliasManager final : public IAppAliasResolver {
 public:
  // Names kept per protocol before the cache starts afresh: a stream of
  // distinct names cannot grow it without bound.
  static constexpr size_t kMaxCachedNames = 10000;

  static AliasManager& Instance();
  AliasManager();
  ~AliasManager();
  AliasManager(const AliasManager&) = delete;
  AliasManager& operator=(const AliasManager&) = delete;

  // Installs the entries whatever the hash and forgets every cached answer.
  // A regular expression that does not compile is logged and never matches;
  // it stays in the entries so the section is written back as it came.
  void ApplySettings(const std::string& hash, std::vector<AliasEntry> entries);
  std::string GetHash() const;
  std::vector<AliasEntry> GetEntries() const;
  // "Aliases":{"hash":..,"settings":[..]} without blanks, every text escaped.
  void ToJson(std::ostream& out) const;

  // protocol 0 HTTP, 1 RTMP, 2 RTSP. True with resolved set when an alias
  // matched; false with resolved untouched otherwise.
  bool Resolve(int protocol, const std::string& requested, std::string& resolved) const;

  bool ResolveHttp(const std::string& requested, std::string& resolved) const override;
  bool ResolveRtmp(const std::string& requested, std::string& resolved) const override;
  bool ResolveRtsp(const std::string& requested, std::string& resolved) const override;

  // Tests: names cached for a protocol.
  size_t GetCachedCount(int protocol) const;

 private:
  struct CompiledMapping {
    const std::string* app;  // the entry's application
    const std::string* pattern;
    // Null for a literal name and for a pattern that did not compile
    // (bad is then set).
    std::shared_ptr<const boost::regex> regex;
    bool bad = false;
  };
  using Cache = std::unordered_map<std::string, std::string>;

  // Under lock_.
  bool Lookup(const std::string& requested, std::string& app) const;
  // Under lock_: the installed entries or a shared cache were replaced, so
  // every thread's copy of the answers is out of date.
  void NewGenerationLocked() const;

  // Read on every resolution, written only under lock_ when the answers
  // change: kept off the cache line of the lock, which every miss writes.
  alignas(64) mutable std::atomic<uint64_t> generation_{0};
  alignas(64) mutable std::mutex lock_;
  std::string hash_;
  std::vector<AliasEntry> entries_;
  std::vector<CompiledMapping> compiled_;
  // Every answer given since the generation began, by protocol: what the
  // threads' copies are drawn from, and what the limit applies to.
  mutable std::array<Cache, 3> caches_;
};
