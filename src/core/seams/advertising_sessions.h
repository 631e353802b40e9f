#pragma once
// Implemented in src/ads (AdvertisingRulesManager).
// What the session registry needs of advertising: a per-session context for
// an HLS stream, and the note that a viewer session has finished. The
// advertising subsystem implements it; the top-level program hands it over.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Who the advertisement log names for a break, and whether it was
// reported; one per scheduled break, shared by every chunk listed for it.
struct AdvertisingLoggerInfo {
  explicit AdvertisingLoggerInfo(std::string id) : rule_id(std::move(id)) {}
  std::atomic<bool> flag{false};
  const std::string rule_id;
};

// The advertising state of one HLS stream within one viewer session. The
// registry reads only the two names; the HTTP sessions read the ad chunk
// tables; everything else belongs to advertising.
class AdsHlsContext {
 public:
  AdsHlsContext(std::string app, std::string stream) : app_(std::move(app)), stream_(std::move(stream)) {}
  virtual ~AdsHlsContext() = default;
  AdsHlsContext(const AdsHlsContext&) = delete;
  AdsHlsContext& operator=(const AdsHlsContext&) = delete;

  const std::string& GetApp() const { return app_; }
  const std::string& GetStream() const { return stream_; }

  // The ad chunks listed to this viewer, by table (the live stream key
  // "app/stream", or "vod") and chunk name, with their break's report.
  // The viewer's renditions and connections share the context: every
  // table access takes its lock.
  void AddAdChunk(const std::string& table, const std::string& name, std::shared_ptr<AdvertisingLoggerInfo> info) {
    std::lock_guard<std::mutex> lock(tables_mutex_);
    AddAdChunkLocked(table, name, std::move(info));
  }
  std::shared_ptr<AdvertisingLoggerInfo> FindAdChunk(const std::string& table, const std::string& name) const {
    std::lock_guard<std::mutex> lock(tables_mutex_);
    const auto found = ad_chunks_.find(table);
    if (found == ad_chunks_.end()) return nullptr;
    const auto chunk = found->second.find(name);
    return chunk == found->second.end() ? nullptr : chunk->second;
  }

  // The context's one lock: the viewer's list renderings (on any worker or
  // HTTP/2 connection) hold it across preparing and writing, and the
  // tables are read under it.
  std::mutex& GetMutex() const { return tables_mutex_; }
  // With GetMutex held.
  void AddAdChunkLocked(const std::string& table, const std::string& name,
                        std::shared_ptr<AdvertisingLoggerInfo> info) {
    ad_chunks_[table][name] = std::move(info);
  }
  // Enters name unless the table has it already (a repeated list keeps
  // the break that first listed the chunk).
  void AddAdChunkIfAbsent(const std::string& table, const std::string& name,
                          const std::shared_ptr<AdvertisingLoggerInfo>& info) {
    std::lock_guard<std::mutex> lock(tables_mutex_);
    std::map<std::string, std::shared_ptr<AdvertisingLoggerInfo>>& chunks = ad_chunks_[table];
    if (chunks.find(name) == chunks.end()) chunks.emplace(name, info);
  }

  // The viewer's ads clock origin (UTC seconds): the first caller's now,
  // then always that value, so every playlist of the viewer shares it.
  uint64_t TakeTimeBase(uint64_t now) {
    uint64_t expected = 0;
    if (time_base_.compare_exchange_strong(expected, now, std::memory_order_acq_rel)) return now;
    return expected;
  }

  // The rules that apply to the viewer's VOD playlists, stored once: a
  // second store is refused and the caller takes the stored ones.
  bool StoreVodRules(const std::vector<std::string>& rules) {
    if (vod_rules_ready_.load()) return false;
    std::lock_guard<std::mutex> lock(vod_rules_mutex_);
    if (vod_rules_ready_.load()) return false;
    vod_rules_ = rules;
    vod_rules_ready_.store(true);
    return true;
  }
  // False while nothing was stored.
  bool GetVodRules(std::vector<std::string>& out) const {
    if (!vod_rules_ready_.load()) return false;
    std::lock_guard<std::mutex> lock(vod_rules_mutex_);
    out = vod_rules_;
    return true;
  }

  // The variants of the viewer's VOD master playlist (URI without query
  // to width and height), stored once like the rules.
  using VariantMap = std::map<std::string, std::pair<uint32_t, uint32_t>>;
  bool StoreVodVariants(const VariantMap& variants, bool audio_only) {
    if (vod_variants_ready_.load()) return false;
    std::lock_guard<std::mutex> lock(vod_rules_mutex_);
    if (vod_variants_ready_.load()) return false;
    vod_variants_ = variants;
    vod_audio_only_ = audio_only;
    vod_variants_ready_.store(true);
    return true;
  }
  // The picture of the first variant, in key order, that path ends with,
  // and the master's audio-only flag; false while nothing was stored or
  // when no variant matches (the flag is set all the same).
  bool FindVodVariant(const std::string& path, uint32_t& width, uint32_t& height, bool& audio_only) const {
    if (!vod_variants_ready_.load()) return false;
    std::lock_guard<std::mutex> lock(vod_rules_mutex_);
    audio_only = vod_audio_only_;
    for (const auto& [uri, size] : vod_variants_) {
      if (path.size() >= uri.size() && path.compare(path.size() - uri.size(), uri.size(), uri) == 0) {
        width = size.first;
        height = size.second;
        return true;
      }
    }
    return false;
  }

  // The live times of MPEG-TS ad chunks placed on a stream's timeline
  // ("_t<ms>" names) listed to this viewer, by table: kept past the chunk
  // names (which leave with the list's window) for a player holding an
  // older list, the last kListedAdTimes of them. With GetMutex held.
  static constexpr size_t kListedAdTimes = 256;
  void NoteListedAdTimeLocked(const std::string& table, int64_t ms) {
    for (const auto& [listed_table, listed_ms] : listed_ad_times_) {
      if (listed_ms == ms && listed_table == table) return;
    }
    if (listed_ad_times_.size() >= kListedAdTimes) listed_ad_times_.pop_front();
    listed_ad_times_.emplace_back(table, ms);
  }
  bool WasAdTimeListed(const std::string& table, int64_t ms) const {
    std::lock_guard<std::mutex> lock(tables_mutex_);
    for (const auto& [listed_table, listed_ms] : listed_ad_times_) {
      if (listed_ms == ms && listed_table == table) return true;
    }
    return false;
  }

  void RemoveAdChunkLocked(const std::string& table, const std::string& name) {
    const auto found = ad_chunks_.find(table);
    if (found == ad_chunks_.end()) return;
    found->second.erase(name);
    if (found->second.empty()) ad_chunks_.erase(found);
  }

 private:
  const std::string app_;
  const std::string stream_;
  mutable std::mutex tables_mutex_;
  std::map<std::string, std::map<std::string, std::shared_ptr<AdvertisingLoggerInfo>>> ad_chunks_;
  std::deque<std::pair<std::string, int64_t>> listed_ad_times_;
  std::atomic<uint64_t> time_base_{0};
  mutable std::mutex vod_rules_mutex_;
  std::atomic<bool> vod_rules_ready_{false};
  std::vector<std::string> vod_rules_;
  std::atomic<bool> vod_variants_ready_{false};
  VariantMap vod_variants_;
  bool vod_audio_only_ = false;
};

class IAdvertisingSessions {
 public:
  virtual std::shared_ptr<AdsHlsContext> CreateHlsContext(const std::string& app, const std::string& stream) = 0;
  // One advertisement a viewer was shown, for the session handler's next
  // report.
  virtual void SetSessionInfo(uint32_t session_id, const std::string& app, const std::string& stream,
                              const std::string& user, const std::string& client_ip, const std::string& user_agent,
                              const std::string& content_id, const std::string& rule_id, const std::string& uri) = 0;
  // Called under the registry's lock: must not call back into it.
  virtual void AddFinishedSession(uint32_t session_id, const std::string& app, const std::string& stream,
                                  const std::string& ppv_client_id, const std::string& client_ip,
                                  const std::string& user_agent) = 0;

 protected:
  ~IAdvertisingSessions() = default;
};
