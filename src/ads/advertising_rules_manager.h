#pragma once
// The process-wide advertising rules manager. So far it takes the finished
// viewer sessions from the session registry (without an advertisement
// session handler there is nothing to keep of them) and keeps the observers
// that wait for advertisement content and for viewer sessions' rules: the
// sender threads register there for their play sessions.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/seams/advertising_observers.h"
#include "core/seams/advertising_sessions.h"

class AdvertisingRulesManager final : public IAdvertisingObserverRegistry {
 public:
  static AdvertisingRulesManager& Instance();

  // Forgets the session's advertisement rules; records the session for the
  // advertisement session handler when one is configured for the
  // application (none is, yet). Never calls back into the registry.
  void AddFinishedSession(uint32_t session_id, const std::string& app, const std::string& stream,
                          const std::string& ppv_client_id, const std::string& client_ip,
                          const std::string& user_agent);

  // Observers of loaded content by content key, and of completed rules
  // requests by viewer session id; each under the manager's lock. The
  // advertising threads call them back without the lock held.
  bool AddContentObserver(const std::string& content_key, IAdvertisingContentObserver* observer) override;
  void RemoveContentObserver(const std::string& content_key, IAdvertisingContentObserver* observer) override;
  bool AddRulesRequestObserver(uint32_t session_id, IAdvertisingRulesRequestObserver* observer) override;
  void RemoveRulesRequestObserver(uint32_t session_id, IAdvertisingRulesRequestObserver* observer) override;

 private:
  AdvertisingRulesManager() = default;

  std::mutex mutex_;
  std::map<std::string, std::set<IAdvertisingContentObserver*>> content_observers_;
  std::map<uint32_t, std::set<IAdvertisingRulesRequestObserver*>> rules_observers_;
};

// The registry's advertising hooks, backed by the manager above and
// AdvertisingHlsContext; the top-level program hands them to the core.
IAdvertisingSessions& GetAdvertisingSessions();
// The manager's observer registrations, for the sender threads.
IAdvertisingObserverRegistry& GetAdvertisingObserverRegistry();
