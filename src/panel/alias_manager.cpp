#include "panel/alias_manager.h"

#include <atomic>
#include <boost/regex.hpp>
#include <mutex>
#include <ostream>

#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

size_t StripeOfThisThread() {
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed);
  return stripe;
}

}  // namespace

class AliasManager::SharedLock {
 public:
  explicit SharedLock(const AliasManager& owner)
      : lock_(owner.stripes_[StripeOfThisThread() % kStripes].lock) {
    lock_.lock_shared();
  }
  ~SharedLock() { lock_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  std::shared_mutex& lock_;
};

class AliasManager::ExclusiveLock {
 public:
  explicit ExclusiveLock(const AliasManager& owner) : owner_(owner) {
    for (Stripe& stripe : owner_.stripes_) stripe.lock.lock();
  }
  ~ExclusiveLock() {
    for (size_t i = kStripes; i > 0; --i) owner_.stripes_[i - 1].lock.unlock();
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  const AliasManager& owner_;
};

AliasManager& AliasManager::Instance() {
  static AliasManager manager;
  return manager;
}

AliasManager::AliasManager() = default;
AliasManager::~AliasManager() = default;

void AliasManager::ApplySettings(const std::string& hash, std::vector<AliasEntry> entries) {
  ExclusiveLock guard(*this);
  hash_ = hash;
  entries_ = std::move(entries);
  compiled_.clear();
  for (const AliasEntry& entry : entries_) {
    for (const AliasMapping& mapping : entry.mappings) {
      CompiledMapping compiled{&entry.app, &mapping.pattern, nullptr, false};
      if (mapping.type != 0) {
        try {
          compiled.regex = std::make_shared<const boost::regex>(mapping.pattern, boost::regex::perl);
        } catch (const std::exception&) {
          // A pattern the engine refuses would otherwise fail every request
          // it is tried for.
          LogError("alias [%s] is wrong regex pattern", mapping.pattern.c_str());
          compiled.bad = true;
        }
      }
      compiled_.push_back(std::move(compiled));
    }
  }
  for (Cache& cache : caches_) cache.clear();
}

std::string AliasManager::GetHash() const {
  SharedLock guard(*this);
  return hash_;
}

std::vector<AliasEntry> AliasManager::GetEntries() const {
  SharedLock guard(*this);
  return entries_;
}

void AliasManager::ToJson(std::ostream& out) const {
  SharedLock guard(*this);
  out << "\"Aliases\":{\"hash\":\"";
  Utils::JsonEscapeTo(out, hash_);
  out << "\",\"settings\":[";
  bool first_entry = true;
  for (const AliasEntry& entry : entries_) {
    if (!first_entry) out << ',';
    first_entry = false;
    out << "{\"app\":\"";
    Utils::JsonEscapeTo(out, entry.app);
    out << "\",\"protocols\":[";
    bool first = true;
    for (auto [bit, name] : {std::pair{AliasProtocols::kHttp, "HTTP"}, std::pair{AliasProtocols::kRtmp, "RTMP"},
                             std::pair{AliasProtocols::kRtsp, "RTSP"}}) {
      if ((entry.protocols & bit) == 0) continue;
      if (!first) out << ',';
      first = false;
      out << '"' << name << '"';
    }
    out << "],\"mappings\":[";
    first = true;
    for (const AliasMapping& mapping : entry.mappings) {
      if (!first) out << ',';
      first = false;
      out << "{\"app\":\"";
      Utils::JsonEscapeTo(out, mapping.pattern);
      out << "\",\"type\":\"" << (mapping.type == 1 ? "regexp" : "string") << "\"}";
    }
    out << "]}";
  }
  out << "]}";
}

bool AliasManager::Lookup(const std::string& requested, std::string& app) const {
  for (const CompiledMapping& mapping : compiled_) {
    if (mapping.bad) continue;
    if (!mapping.regex) {
      if (requested == *mapping.pattern) {
        app = *mapping.app;
        return true;
      }
      continue;
    }
    try {
      if (boost::regex_search(requested, *mapping.regex)) {
        app = *mapping.app;
        return true;
      }
    } catch (const std::exception&) {
      // The engine gave up (its complexity limit): a name that costs that
      // much has no alias rather than an error on a play thread.
      return false;
    }
  }
  return false;
}

bool AliasManager::Resolve(int protocol, const std::string& requested, std::string& resolved) const {
  if (protocol < 0 || protocol > 2) return false;
  {
    SharedLock guard(*this);
    const Cache& cache = caches_[protocol];
    auto found = cache.find(requested);
    if (found != cache.end()) {
      if (found->second.empty()) return false;
      resolved = found->second;
      return true;
    }
  }
  ExclusiveLock guard(*this);
  Cache& cache = caches_[protocol];
  // Another thread may have resolved the name between the two locks.
  auto found = cache.find(requested);
  if (found != cache.end()) {
    if (found->second.empty()) return false;
    resolved = found->second;
    return true;
  }
  if (cache.size() >= kMaxCachedNames) cache.clear();
  std::string app;
  const bool matched = Lookup(requested, app);
  cache.emplace(requested, app);
  if (!matched) return false;
  resolved = std::move(app);
  return true;
}

bool AliasManager::ResolveHttp(const std::string& requested, std::string& resolved) const {
  return Resolve(0, requested, resolved);
}

bool AliasManager::ResolveRtmp(const std::string& requested, std::string& resolved) const {
  return Resolve(1, requested, resolved);
}

bool AliasManager::ResolveRtsp(const std::string& requested, std::string& resolved) const {
  return Resolve(2, requested, resolved);
}

size_t AliasManager::GetCachedCount(int protocol) const {
  SharedLock guard(*this);
  return protocol >= 0 && protocol <= 2 ? caches_[protocol].size() : 0;
}
