#include "ads/advertising_rules_manager.h"

#include "ads/advertising_hls_context.h"

AdvertisingRulesManager& AdvertisingRulesManager::Instance() {
  static AdvertisingRulesManager instance;
  return instance;
}

void AdvertisingRulesManager::AddFinishedSession(uint32_t, const std::string&, const std::string&,
                                                 const std::string&, const std::string&, const std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No per-session rules and no session handler exist yet: nothing to
  // forget, nothing to record.
}

namespace {

// Adds observer under key; false when it was there already.
template <class Map, class Key, class Observer>
bool AddObserver(Map& map, const Key& key, Observer* observer) {
  return map[key].insert(observer).second;
}

// The key goes with its last observer.
template <class Map, class Key, class Observer>
void RemoveObserver(Map& map, const Key& key, Observer* observer) {
  auto it = map.find(key);
  if (it == map.end()) return;
  it->second.erase(observer);
  if (it->second.empty()) map.erase(it);
}

}  // namespace

bool AdvertisingRulesManager::AddContentObserver(const std::string& content_key,
                                                 IAdvertisingContentObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  return AddObserver(content_observers_, content_key, observer);
}

void AdvertisingRulesManager::RemoveContentObserver(const std::string& content_key,
                                                    IAdvertisingContentObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  RemoveObserver(content_observers_, content_key, observer);
}

bool AdvertisingRulesManager::AddRulesRequestObserver(uint32_t session_id,
                                                      IAdvertisingRulesRequestObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  return AddObserver(rules_observers_, session_id, observer);
}

void AdvertisingRulesManager::RemoveRulesRequestObserver(uint32_t session_id,
                                                         IAdvertisingRulesRequestObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  RemoveObserver(rules_observers_, session_id, observer);
}

namespace {

class AdvertisingSessions final : public IAdvertisingSessions {
 public:
  std::shared_ptr<AdsHlsContext> CreateHlsContext(const std::string& app, const std::string& stream) override {
    return std::make_shared<AdvertisingHlsContext>(app, stream);
  }
  void AddFinishedSession(uint32_t session_id, const std::string& app, const std::string& stream,
                          const std::string& ppv_client_id, const std::string& client_ip,
                          const std::string& user_agent) override {
    AdvertisingRulesManager::Instance().AddFinishedSession(session_id, app, stream, ppv_client_id, client_ip,
                                                           user_agent);
  }
};

}  // namespace

IAdvertisingSessions& GetAdvertisingSessions() {
  static AdvertisingSessions sessions;
  return sessions;
}

IAdvertisingObserverRegistry& GetAdvertisingObserverRegistry() { return AdvertisingRulesManager::Instance(); }
