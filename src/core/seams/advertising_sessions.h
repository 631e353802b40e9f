#pragma once
// Implemented in src/ads (AdvertisingRulesManager).
// What the session registry needs of advertising: a per-session context for
// an HLS stream, and the note that a viewer session has finished. The
// advertising subsystem implements it; the top-level program hands it over.
#include <cstdint>
#include <memory>
#include <string>

// The advertising state of one HLS stream within one viewer session. The
// registry reads only the two names; everything else belongs to advertising.
class AdsHlsContext {
 public:
  AdsHlsContext(std::string app, std::string stream) : app_(std::move(app)), stream_(std::move(stream)) {}
  virtual ~AdsHlsContext() = default;
  AdsHlsContext(const AdsHlsContext&) = delete;
  AdsHlsContext& operator=(const AdsHlsContext&) = delete;

  const std::string& GetApp() const { return app_; }
  const std::string& GetStream() const { return stream_; }

 private:
  const std::string app_;
  const std::string stream_;
};

class IAdvertisingSessions {
 public:
  virtual std::shared_ptr<AdsHlsContext> CreateHlsContext(const std::string& app, const std::string& stream) = 0;
  // Called under the registry's lock: must not call back into it.
  virtual void AddFinishedSession(uint32_t session_id, const std::string& app, const std::string& stream,
                                  const std::string& ppv_client_id, const std::string& client_ip,
                                  const std::string& user_agent) = 0;

 protected:
  ~IAdvertisingSessions() = default;
};
