#pragma once
// A play session of a protocol whose play side is not served yet: it takes
// the connection it is handed, logs that it cannot serve it and closes it at
// the first writable event, so that the sender pools run and drain their
// queues. RTMPSender and RTSPSender stand on it until their protocols' play
// sessions replace them.
#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "core/net/base_session.h"
#include "core/net/peer_socket.h"

class UnservedPlaySession : public BaseSession {
 public:
  // protocol: the name the log lines give ("RTMP", ...).
  UnservedPlaySession(OS::ISelector* selector, const char* protocol, int fd, const char* label,
                      SSL_CTX* ssl_context = nullptr, SSL* ssl = nullptr, SslContextCache* cache = nullptr);
  ~UnservedPlaySession() override;

  const std::string& GetClientId() const { return client_id_; }
  uint32_t GetSessionId() const { return 0; }
  void OnSocketEvent(uint32_t events, int64_t now);
  bool IsClosed() const { return closed_; }
  // Armed from the start: the first writable event closes the session.
  bool IsWriteArmed() const { return !closed_; }
  bool IsPlaying() const { return false; }
  bool HasDataToSend() const { return false; }
  bool Process(int64_t) { return true; }
  // Whatever kept the writable event away, the idle tick ends the session.
  bool OnTimer() { return true; }

 private:
  PeerSocket socket_;
  const char* protocol_;
  std::string client_id_;
  bool closed_ = false;
};
