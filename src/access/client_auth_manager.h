#pragma once
// The process's external authorisation manager. No handler is configured
// yet (its settings come with the access-control rules), so no request
// needs the handler and none is made.
#include <cstdint>
#include <string>

#include "core/seams/client_auth.h"

class ClientAuthManager final : public IClientAuthManager {
 public:
  bool IsAuthRequired(const std::string& path, bool* allow_by_default) override;
  uint64_t RequestAuth(const std::string& server_id, const std::string& host, const std::string& url,
                       const std::string& client_ip, const std::string& user_agent, const std::string& referer,
                       uint32_t session_id, int32_t session_type, ClientAuthClient* client) override;
  void CancelRequest(uint64_t request_id) override;
};
