#pragma once
// The process-wide advertising rules manager. So far it only takes the
// finished viewer sessions from the session registry; without an
// advertisement session handler there is nothing to keep of them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/advertising_sessions.h"

class AdvertisingRulesManager {
 public:
  static AdvertisingRulesManager& Instance();

  // Forgets the session's advertisement rules; records the session for the
  // advertisement session handler when one is configured for the
  // application (none is, yet). Never calls back into the registry.
  void AddFinishedSession(uint32_t session_id, const std::string& app, const std::string& stream,
                          const std::string& ppv_client_id, const std::string& client_ip,
                          const std::string& user_agent);

 private:
  AdvertisingRulesManager() = default;

  std::mutex mutex_;
};

// The registry's advertising hooks, backed by the manager above and
// AdvertisingHlsContext; the top-level program hands them to the core.
IAdvertisingSessions& GetAdvertisingSessions();
