#include "panel/alias_manager.h"

#include <boost/regex.hpp>
#include <mutex>
#include <ostream>

#include "core/base/logger.h"
#include "core/base/string_utils.h"

AliasManager& AliasManager::Instance() {
  static AliasManager manager;
  return manager;
}

AliasManager::AliasManager() = default;
AliasManager::~AliasManager() = default;

void AliasManager::ApplySettings(const std::string& hash, std::vector<AliasEntry> entries) {
  std::unique_lock<std::shared_mutex> guard(lock_);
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
  std::shared_lock<std::shared_mutex> guard(lock_);
  return hash_;
}

std::vector<AliasEntry> AliasManager::GetEntries() const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return entries_;
}

void AliasManager::ToJson(std::ostream& out) const {
  std::shared_lock<std::shared_mutex> guard(lock_);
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
    std::shared_lock<std::shared_mutex> guard(lock_);
    const Cache& cache = caches_[protocol];
    auto found = cache.find(requested);
    if (found != cache.end()) {
      if (found->second.empty()) return false;
      resolved = found->second;
      return true;
    }
  }
  std::unique_lock<std::shared_mutex> guard(lock_);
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
  std::shared_lock<std::shared_mutex> guard(lock_);
  return protocol >= 0 && protocol <= 2 ? caches_[protocol].size() : 0;
}
