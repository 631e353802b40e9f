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
