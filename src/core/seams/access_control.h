#pragma once
// Implemented in src/access (PPVApiManager; installed by programs/tarvex).
// What the core asks of access control: the hotlink-protection check the
// session registry makes for viewers, and the pay-per-view deny list. The
// access-control subsystem implements both; the core works without them
// (every viewer is then allowed).
#include <cstdint>
#include <string>

namespace AccessResults {
inline constexpr int32_t kNoRules = 0;         // nothing configured
inline constexpr int32_t kAllowed = 1;
inline constexpr int32_t kExpired = 2;         // signature valid, link expired
inline constexpr int32_t kRefused = 3;         // rule, limit, signature or client id
inline constexpr int32_t kGeoRefused = 4;      // country deny list
inline constexpr int32_t kAddressRefused = 5;  // address deny list
}  // namespace AccessResults

class IAccessControl {
 public:
  // One of AccessResults. client_id receives the client id the signed link
  // carries (empty without one). Connection and bandwidth limits apply only
  // to a new viewer. Called without any registry lock held; never calls back
  // into the registry.
  virtual int32_t Authorize(const std::string& host, const std::string& app, const std::string& stream,
                            const std::string& client_ip, int32_t& session_type, const std::string& user_agent,
                            const std::string& referer, const std::string& signature, std::string& client_id,
                            bool new_viewer) = 0;

 protected:
  ~IAccessControl() = default;
};

// The pay-per-view deny list, asked by the play sessions and the sender
// threads; the access-control subsystem implements it. Called from many
// threads.
class IClientDenyList {
 public:
  // True when pay-per-view is on and the client id is on its deny list.
  virtual bool IsClientDenied(const std::string& client_id) = 0;

 protected:
  ~IClientDenyList() = default;
};
