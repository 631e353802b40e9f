#include "access/client_auth_manager.h"

bool ClientAuthManager::IsAuthRequired(const std::string& /*path*/, bool* allow_by_default) {
  if (allow_by_default != nullptr) *allow_by_default = false;
  return false;
}

uint64_t ClientAuthManager::RequestAuth(const std::string& /*server_id*/, const std::string& /*host*/,
                                        const std::string& /*url*/, const std::string& /*client_ip*/,
                                        const std::string& /*user_agent*/, const std::string& /*referer*/,
                                        uint32_t /*session_id*/, int32_t /*session_type*/,
                                        ClientAuthClient* /*client*/) {
  return 0;
}

void ClientAuthManager::CancelRequest(uint64_t /*request_id*/) {}
