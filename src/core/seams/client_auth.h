#pragma once
// Implemented in src/access (ClientAuthManager).
// External viewer authorisation: an outside handler is asked over HTTP
// whether a viewer may play. The manager that talks to the handler lives in
// the access-control layer above the core; the core sees it through
// IClientAuthManager, and whoever waits for an answer implements
// ClientAuthClient.
#include <cstdint>
#include <string>

class ClientAuthClient {
 public:
  virtual void OnAuthSuccess(uint64_t request_id) = 0;
  // status: the handler's refusal (403, or 301/302 with location).
  virtual void OnAuthFail(uint64_t request_id, uint16_t status, const std::string& location) = 0;
  // The handler could not be asked or gave no usable answer.
  virtual void OnAuthRequestFailed(uint64_t request_id) = 0;

 protected:
  ~ClientAuthClient() = default;
};

class IClientAuthManager {
 public:
  // Whether requests for path need the handler's answer; allow_by_default
  // (optional) receives what to do when the handler cannot be asked.
  virtual bool IsAuthRequired(const std::string& path, bool* allow_by_default) = 0;
  // The id of the request made for client, 0 when none was made. The
  // answer comes later through client, on the requests processor's thread
  // (or the thread that freed a slot for a queued request).
  virtual uint64_t RequestAuth(const std::string& server_id, const std::string& host, const std::string& url,
                               const std::string& client_ip, const std::string& user_agent,
                               const std::string& referer, uint32_t session_id, int32_t session_type,
                               ClientAuthClient* client) = 0;
  // Forgets a pending or queued request; its answer is never delivered.
  virtual void CancelRequest(uint64_t request_id) = 0;

 protected:
  ~IClientAuthManager() = default;
};
