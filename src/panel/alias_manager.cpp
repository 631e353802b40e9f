#include "panel/alias_manager.h"

#include <atomic>
#include <boost/regex.hpp>
#include <mutex>
#include <ostream>

#include "core/base/logger.h"
#include "core/base/string_utils.h"

namespace {

// Generations are unique over every manager of the process, so a thread's
// copy can never pass for the answers of a manager that took the place of
// a destroyed one.
std::atomic<uint64_t> g_alias_generation{0};

// One thread's copy of the answers of the manager it last asked.
struct ThreadAnswers {
  const void* owner = nullptr;
  uint64_t generation = 0;
  std::array<std::unordered_map<std::string, std::string>, 3> caches;
};
thread_local ThreadAnswers t_answers;

}  // namespace

AliasManager& AliasManager::Instance() {
  static AliasManager manager;
  return manager;
}

AliasManager::AliasManager() {
  std::lock_guard<std::mutex> guard(lock_);
  NewGenerationLocked();
}
AliasManager::~AliasManager() = default;

void AliasManager::NewGenerationLocked() const {
  generation_.store(g_alias_generation.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

void AliasManager::ApplySettings(const std::string& hash, std::vector<AliasEntry> entries) {
  std::lock_guard<std::mutex> guard(lock_);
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
  NewGenerationLocked();
}

std::string AliasManager::GetHash() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hash_;
}

std::vector<AliasEntry> AliasManager::GetEntries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_;
}

void AliasManager::ToJson(std::ostream& out) const {
  std::lock_guard<std::mutex> guard(lock_);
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
  ThreadAnswers& local = t_answers;
  if (local.owner == this && local.generation == generation_.load(std::memory_order_acquire)) {
    const Cache& cache = local.caches[protocol];
    auto found = cache.find(requested);
    if (found != cache.end()) {
      if (found->second.empty()) return false;
      resolved = found->second;
      return true;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t generation = generation_.load(std::memory_order_relaxed);
  if (local.owner != this || local.generation != generation) {
    for (Cache& cache : local.caches) cache.clear();
    local.owner = this;
    local.generation = generation;
  }
  Cache& cache = caches_[protocol];
  // Another thread may have resolved the name already.
  auto found = cache.find(requested);
  if (found == cache.end()) {
    if (cache.size() >= kMaxCachedNames) {
      cache.clear();
      // The threads' copies are drawn from this cache: they start afresh
      // with it, which bounds them too.
      NewGenerationLocked();
      for (Cache& mine : local.caches) mine.clear();
      local.generation = generation_.load(std::memory_order_relaxed);
    }
    std::string app;
    Lookup(requested, app);
    found = cache.emplace(requested, std::move(app)).first;
  }
  local.caches[protocol].emplace(requested, found->second);
  if (found->second.empty()) return false;
  resolved = found->second;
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
  std::lock_guard<std::mutex> guard(lock_);
  return protocol >= 0 && protocol <= 2 ? caches_[protocol].size() : 0;
}
